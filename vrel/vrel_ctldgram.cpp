/*
 * vrel_ctldgram.cpp - port-open, probe and retransmission-request datagrams.
 */
#include "vrel_ctldgram.h"

#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "vrel_blocknum.h"
#include "vrel_mtu.h"
#include "vrel_rbt.h"
#include "vrel_rex.h"
#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "vrel_ticker.h"
#include "zv_endian.h"
#include "zv_log.h"
#include "zv_time.h"

namespace {

// Read from the monotonic clock, so differences between two readings are unaffected when the wall
// clock is set.
uint64_t mono_usec() {
    return zv_time_clock_usec(CLOCK_MONOTONIC);
}

// Zero-fills the whole field before copying at most VREL_CTL_UUID_FIELD - 1 characters. The last
// byte therefore stays zero, which gives uuid_matches the terminator it insists on, and no stale
// buffer bytes go out on the wire.
void put_uuid(uint8_t *field, const char *uuid) {
    memset(field, 0, VREL_CTL_UUID_FIELD);
    size_t n = strnlen(uuid, VREL_CTL_UUID_FIELD - 1);
    memcpy(field, uuid, n);
}

/* The UUID text of the field is the session's: terminated inside the field and equal. */
bool uuid_matches(const vrel_session_t *s, const uint8_t *field) {
    if (s->head.uuid == nullptr)
        return false;
    // The terminator must be found inside the field before strcmp runs, because strcmp would
    // otherwise read on into the bytes behind the field.
    const void *end = memchr(field, 0, VREL_CTL_UUID_FIELD);
    return end != nullptr && strcmp(reinterpret_cast<const char *>(field), s->head.uuid) == 0;
}

// Writes the first 8 bytes shared by the port-open and probe datagrams. A retransmission request
// lays out its own header, since its block count sits at offset 4 and its sequence number at
// offset 6.
void put_head(uint8_t *buf, const vrel_session_t *s, uint8_t type, uint16_t word2, uint32_t word4) {
    buf[0] = s->sess_id;
    buf[1] = type;
    zv_put_be16(buf + 2, word2);
    zv_put_be32(buf + 4, word4);
}

// Each parser calls this before it takes anything from the datagram into the session; a failure
// only raises the drop counter. The length is that of the signed part, without the trailer.
bool signature_ok(vrel_session_t *s, const uint8_t *msg, size_t len, const char *name) {
    if (vrel_msg_check_hash(&s->security, msg, len, name) == 0)
        return true;
    vrel_stat_add(&s->stats.ctl_dropped_sig, 1);
    return false;
}

// Selects the side that measures round-trip time and receives the path MTU conclusion in
// parse_pmtu_brtt_probe_msg. Where both role tests hold, the parser treats the session as prober,
// because it tests this one first.
bool is_prober(const vrel_session_t *s) {
    return s->def != nullptr && (s->def->direction == 1 || s->def->bwmeas_op == 1);
}

bool is_answerer(const vrel_session_t *s) {
    return s->def != nullptr && (s->def->direction == 2 || s->def->bwmeas_op == 2);
}

/* Filter of the retransmission table: the block arrived after all. */
int have_block(void *ctx, uint64_t block) {
    // The context is the session that build_sess_retransmit hands to rex_tick_if. Without a block
    // table the answer is 0, so the block stays eligible for a request.
    auto *s = static_cast<vrel_session_t *>(ctx);
    // What the block-received query of the session forwards to: the data-session layer's table.
    if (s->blockio.have_block == nullptr)
        return 0;
    return s->blockio.have_block(&s->blockio, block) != 0 ? 1 : 0;
}

/* FNV-1a over a request's bytes before its trailer: equal for an exact copy (and for another
   request by a chance of 2^-64). */
uint64_t fingerprint(const uint8_t *d, size_t len) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; i++) {
        h ^= d[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

/* Whether a request with |print| is one of the last VREL_REXREQ_TAKEN taken. */
bool taken_before(const vrel_session_t *s, uint64_t print) {
    // Until the ring has filled once, only the first rexreq_taken_count slots hold fingerprints,
    // so the search stops there and never compares against unused slots.
    uint32_t n =
        s->rexreq_taken_count < VREL_REXREQ_TAKEN ? s->rexreq_taken_count : VREL_REXREQ_TAKEN;
    for (uint32_t i = 0; i < n; i++)
        if (s->rexreq_taken[i] == print)
            return true;
    return false;
}

} // namespace

// The insertion loop in parse_sess_retransmission stops at VREL_REXREQ_TREE_LIMIT. Were the two
// constants to differ, it would either stop early or try to insert into a full tree.
static_assert(VREL_REXREQ_TREE_LIMIT == RBT_TX_NODES, "the parser fills the transmitter's tree");

// Every parser adds this to its minimum length, and the request parser also subtracts it to find
// the body. It covers sessions without a usable digest too, which have a trailer of
// VREL_HMAC_NONE_TRAILER bytes.
uint32_t vrel_ctl_trailer_len(const vrel_session_t *s) {
    if (s == nullptr || s->security.hmac == 0 || s->security.digest_len <= 0)
        return VREL_HMAC_NONE_TRAILER;
    return static_cast<uint32_t>(s->security.digest_len);
}

uint64_t vrel_session_setup_usec(const vrel_session_t *s) {
    if (s == nullptr)
        return 0;
    // The monotonic origin is preferred once it is set. The wall-clock start time is only the
    // fallback, and a result that would be negative becomes 0 in both cases.
    if (s->probe_origin != 0) {
        uint64_t now = mono_usec();
        return now > s->probe_origin ? now - s->probe_origin : 0;
    }
    if (s->start_time.tv_sec == 0 && s->start_time.tv_usec == 0)
        return 0;
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative and borrows from the seconds: from 10 s 900000 us to 12
    // s 100000 us gives 2000000 - 800000 = 1200000 us.
    int64_t d = (static_cast<int64_t>(now.tv_sec) - s->start_time.tv_sec) * 1000000 +
                (now.tv_usec - s->start_time.tv_usec);
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// The sequence number sent is the session's probe_seq, and the receiving parser accepts only 0
// there, so this message must be built before probing gives probe_seq another value. The buffer
// needs room for the trailer behind the VREL_PRTOPEN_LEN bytes.
int build_udp_prtopen_msg(vrel_session_t *s, uint8_t *buf, uint32_t *len) {
    if (s == nullptr || buf == nullptr || len == nullptr || s->head.uuid == nullptr)
        return -1;
    put_head(buf, s, VREL_CTL_PRTOPEN, 0, s->probe_seq);
    put_uuid(buf + 8, s->head.uuid);
    *len = VREL_PRTOPEN_LEN +
           static_cast<uint32_t>(vrel_msg_add_hash(&s->security, buf, VREL_PRTOPEN_LEN));
    return 0;
}

int parse_udp_prtopen_msg(vrel_session_t *s, const uint8_t *d, size_t len) {
    if (s == nullptr || d == nullptr)
        return -1;
    // Checked first, so that the reads at fixed offsets and the signature check below stay within
    // the received bytes.
    if (len < VREL_PRTOPEN_LEN + vrel_ctl_trailer_len(s)) {
        zv_err("UDP port open: truncated datagram (%zu bytes)", len);
        return -1;
    }
    if (d[0] != s->sess_id) {
        zv_err("UDP port open: invalid ID");
        return -1;
    }
    if (d[1] != VREL_CTL_PRTOPEN) {
        zv_err("UDP port open: expected packet, actual type %d", d[1]);
        return -1;
    }
    uint32_t seq = zv_get_be32(d + 4);
    if (seq != 0) {
        zv_err("UDP port open: invalid seq: %u", seq);
        return -1;
    }
    if (!uuid_matches(s, d + 8)) {
        zv_err("UDP port open: invalid UUID");
        return -1;
    }
    return signature_ok(s, d, VREL_PRTOPEN_LEN, "udp prtopen") ? 0 : -1;
}

// Sends the session's current probe_seq and probe_size, which the parser stores from the peer's
// datagram; an answer built after parsing thus echoes both. The reported length covers only the
// fixed part and trailer, not any padding up to the probed size.
int build_pmtu_brtt_probe_msg(vrel_session_t *s, uint8_t *buf, uint32_t ts, uint32_t *len) {
    if (s == nullptr || buf == nullptr || len == nullptr || s->head.uuid == nullptr)
        return -1;
    put_head(buf, s, VREL_CTL_PROBE, 0, s->probe_seq);
    zv_put_be32(buf + 8, s->probe_size);
    zv_put_be32(buf + 12, ts);
    zv_put_be32(buf + 16, s->pmtu);
    put_uuid(buf + 20, s->head.uuid);
    *len = VREL_PROBE_LEN +
           static_cast<uint32_t>(vrel_msg_add_hash(&s->security, buf, VREL_PROBE_LEN));
    return 0;
}

int parse_pmtu_brtt_probe_msg(vrel_session_t *s, const uint8_t *d, size_t len, uint32_t *conclusion,
                              uint32_t *time) {
    if (s == nullptr || d == nullptr)
        return -1;
    if (len < VREL_PROBE_LEN + vrel_ctl_trailer_len(s)) {
        zv_err("pmtu probe: truncated datagram (%zu bytes)", len);
        return -1;
    }
    if (d[0] != s->sess_id) {
        zv_err("pmtu probe: invalid ID");
        return -1;
    }
    if (d[1] != VREL_CTL_PROBE) {
        zv_err("pmtu probe: expected pmtu_brtt_probe packet, actual type %d", d[1]);
        return -1;
    }
    // Zero is reserved for the port-open message, so a probe must carry a non-zero number.
    uint32_t seq = zv_get_be32(d + 4);
    if (seq == 0) {
        zv_err("pmtu probe: invalid sequence number!");
        return -1;
    }
    if (!uuid_matches(s, d + 20)) {
        zv_err("pmtu probe: invalid UUID");
        return -1;
    }
    if (!signature_ok(s, d, VREL_PROBE_LEN, "pmtu brtt probe"))
        return -1;
    uint32_t size = zv_get_be32(d + 8);
    uint32_t ts = zv_get_be32(d + 12);
    uint32_t concluded = zv_get_be32(d + 16);
    /* The size names a probe of the table; a probe itself is as long as it says (the
       answering side concludes the path MTU from it), an answer echoes the size. */
    bool answering = !is_prober(s) && is_answerer(s);
    // The table lookup comes first, so the header size is subtracted only from a known probe size.
    // Only the answering side compares the length, as the prober receives an answer that may be
    // shorter than the size it names.
    if (find_idx_by_MTU(size) < 0 || (answering && len != size - VREL_PROBE_HDRS)) {
        zv_err("pmtu probe: size %u in a datagram of %zu bytes - possible malicious attack", size,
               len);
        return -1;
    }
    if (is_prober(s)) {
        if (concluded != 0 && concluded != 1492) {
            zv_err("invalid pmtu conclusion!");
            return -1;
        }
        s->probe_seq = seq;
        s->probe_size = size;
        if (conclusion != nullptr)
            *conclusion = concluded;
        if (time != nullptr) {
            // The timestamp is taken as microseconds on the same setup clock, and the result is in
            // milliseconds: with ts 1000000 and 1045900 elapsed, 45900 / 1000 gives 45. A zero
            // timestamp, or one not below the elapsed time, leaves VREL_PROBE_NO_RTT.
            uint64_t elapsed = vrel_session_setup_usec(s);
            *time = VREL_PROBE_NO_RTT;
            if (ts != 0 && ts < elapsed)
                *time = static_cast<uint32_t>((elapsed - ts) / 1000);
        }
    } else if (is_answerer(s)) {
        s->probe_seq = seq;
        s->probe_size = size;
        // A conclusion the caller already holds is kept, so a later probe of a smaller size cannot
        // reset it to 0.
        if (conclusion != nullptr && *conclusion == 0)
            *conclusion = size == 1492 ? 1 : 0;
        // The answering side hands the timestamp back untouched, as it belongs to the peer's clock
        // and is only meaningful when returned to it.
        if (time != nullptr)
            *time = ts;
    }
    return 0;
}

// On entry *count is the number of blocks wanted, on return the number written. A return of 0 with
// *len 0 means there is nothing to send, so the caller must look at the length as well as the
// result.
int build_sess_retransmit(vrel_session_t *s, uint8_t *buf, uint16_t *len, uint32_t *count,
                          int mode) {
    if (s == nullptr || buf == nullptr || len == nullptr || count == nullptr || s->rex == nullptr)
        return -1;
    // The cap protects the two local arrays, which hold VREL_REXREQ_MAX entries each.
    uint32_t want = *count > VREL_REXREQ_MAX ? VREL_REXREQ_MAX : *count;
    uint64_t blocks[VREL_REXREQ_MAX];
    uint32_t indexes[VREL_REXREQ_MAX];
    uint32_t got = rex_tick_if(s->rex, have_block, s, blocks, indexes, want, mode);
    *len = 0;
    *count = 0;
    if (got == 0)
        return 0;
    if (zv_dbg_level() >= 2)
        zv_dbg("Build rex req=%d total=%d", static_cast<int>(got),
               static_cast<int>(rex_elems(s->rex, nullptr)));
    uint32_t n = 0;
    for (uint32_t i = 0; i < got; i++) {
        // The position follows n, not i, so a block whose number cannot be encoded leaves no gap;
        // the next one overwrites its place and the count in the header stays right.
        uint8_t *e = buf + VREL_REXREQ_HDR_LEN + VREL_REXREQ_ENTRY_LEN * n;
        if (proto_encode_block_number(&s->blocknum, e, blocks[i]) != 0)
            continue;
        zv_put_be16(e + 4, indexes[i] & 0xffffu);
        if (zv_dbg_level() >= 2)
            zv_dbg("add to retransmits %llu idx %u", static_cast<unsigned long long>(blocks[i]),
                   indexes[i] & 0xffffu);
        n++;
    }
    if (n == 0)
        return 0;
    buf[0] = s->sess_id;
    buf[1] = VREL_CTL_REXREQ;
    zv_put_be16(buf + 2, static_cast<uint16_t>(ticker_get()));
    zv_put_be16(buf + 4, static_cast<uint16_t>(n));
    // The number is read here but not advanced, so building again without a change to rexreq_sent
    // yields the same sequence number.
    zv_put_be32(buf + 6, static_cast<uint32_t>(vrel_stat_get(&s->stats.rexreq_sent)));
    uint32_t body = VREL_REXREQ_HDR_LEN + VREL_REXREQ_ENTRY_LEN * n;
    *len = static_cast<uint16_t>(body + vrel_msg_add_hash(&s->security, buf, body));
    *count = n;
    return 0;
}

int parse_sess_retransmission(vrel_session_t *s, const uint8_t *d, size_t len) {
    if (s == nullptr || d == nullptr)
        return -1;
    uint32_t trailer = vrel_ctl_trailer_len(s);
    if (len < VREL_REXREQ_HDR_LEN + trailer) {
        zv_err("Parse rex: incorrect PDU (num_blocks=%hu, len=%hu)", static_cast<unsigned short>(0),
               static_cast<unsigned short>(len));
        return -1;
    }
    if (d[0] != s->sess_id) {
        zv_err("Retransmission sess ID mismatch %x != %x", d[0], s->sess_id);
        return -1;
    }
    uint32_t seq = zv_get_be32(d + 6);
    // The window is tested before the signature, but ctl_last_seq18 moves only after the signature
    // has passed, so a datagram with a bad signature cannot shift the window.
    if (vrel_msg_check_seqno(seq, s->stats.ctl_last_seq18) != 0) {
        vrel_stat_add(&s->stats.ctl_dropped_window, 1);
        return -1;
    }
    uint16_t n = static_cast<uint16_t>(zv_get_be16(d + 4));
    // Cannot wrap below zero, since the length check above guarantees at least a header and a
    // trailer. The body must then match the announced count exactly, which keeps every entry read
    // in the loop inside the datagram.
    size_t body = len - trailer;
    /* A receiver asks for at most VREL_REXREQ_MAX blocks in one request. */
    if (n > VREL_REXREQ_MAX ||
        body != VREL_REXREQ_HDR_LEN + static_cast<size_t>(VREL_REXREQ_ENTRY_LEN) * n) {
        zv_err("Parse rex: incorrect PDU (num_blocks=%hu, len=%hu)", n,
               static_cast<unsigned short>(body));
        return -1;
    }
    if (!signature_ok(s, d, body, "rex request"))
        return -1;
    /* The window keeps the last number open, as a receiver whose send failed uses it again,
       for other blocks. A copy of a request already taken only replays it: taken again, every
       copy would put its blocks back in front of new data. */
    const uint64_t print = fingerprint(d, body);
    if (seq == s->stats.ctl_last_seq18 && taken_before(s, print)) {
        vrel_stat_add(&s->stats.rexreq_repeats, 1);
        if (zv_dbg_level() >= 2)
            zv_dbg("Retransmission request %u repeated, dropped", seq);
        return -1;
    }
    __atomic_store_n(&s->stats.ctl_last_seq18, seq, __ATOMIC_RELAXED);
    // The running count modulo the ring size picks the slot, so the oldest fingerprint is
    // overwritten once the ring is full.
    s->rexreq_taken[s->rexreq_taken_count++ % VREL_REXREQ_TAKEN] = print;
    auto *tree = s->rex_tree;
    if (zv_dbg_level() >= 2)
        zv_dbg("Retransmission request: %hu blocks, rbtsz=%d", n,
               tree != nullptr ? static_cast<int>(tree->count) : 0);
    uint16_t tick = static_cast<uint16_t>(zv_get_be16(d + 2));
    // Entries beyond the tree's limit are dropped, and without a tree none are queued; the request
    // still counts as received and returns 0. An entry whose number cannot be decoded or lies
    // above blocknum.highest is skipped alone, without rejecting the others.
    for (uint32_t i = 0; i < n && tree != nullptr && tree->count < VREL_REXREQ_TREE_LIMIT; i++) {
        const uint8_t *e = d + VREL_REXREQ_HDR_LEN + VREL_REXREQ_ENTRY_LEN * i;
        uint64_t block = 0;
        if (proto_peek_block_number(&s->blocknum, zv_get_be32(e), &block) != 0 ||
            block > s->blocknum.highest)
            continue;
        int rc = rbt_insert(tree, block, static_cast<uint16_t>(zv_get_be16(e + 4)), tick);
        // Counts each entry offered to the tree, duplicates included, but not the ones skipped
        // above.
        vrel_stat_add(&s->stats.rex_entries_rcvd, 1);
        if (rc == RBT_PRESENT) {
            vrel_stat_add(&s->stats.rex_entries_dup, 1);
            if (zv_dbg_level() >= 2)
                zv_dbg("duplicate key %llu", static_cast<unsigned long long>(block));
        } else if (rc == RBT_BAD_KEY) {
            zv_err("Internal error: rbt_insert invalid key");
        } else if (rc != RBT_OK) {
            zv_err("Internal error: rbt_insert status=%d", rc);
        }
    }
    vrel_stat_add(&s->stats.rexreq_rcvd, 1);
    return 0;
}

/*
 * vrel_ctlopt.cpp - option components of control datagrams.
 */
#include "vrel_ctlopt.h"

#include "vrel_ctlsched.h"
#include "vrel_error.h"
#include "vrel_rateparams.h"
#include "vrel_rex.h"
#include "vrel_session_def.h"
#include "vrel_vlink.h"
#include "zv_endian.h"
#include "zv_log.h"

namespace {

using ull = unsigned long long;

// Without a definition the result is 0, neither the sender's 1 nor the receiver's 2, so the
// job-size builders write nothing and progress components take the branches of a non-receiver.
int direction_of(const vrel_session_t *s) {
    return s->def != nullptr ? s->def->direction : 0;
}

int jobsize_mode(const vrel_session_t *s) {
    return s->def != nullptr ? s->def->precalc : 0;
}

/* The lower of both ends' virtual-link protocol versions. */
int vlink_version(const vrel_session_t *s) {
    // No definition means version 0, whose virtual-link layout has a 32-bit swarm size and no
    // on/off byte.
    if (s->def == nullptr)
        return 0;
    // With 1 here and 0 at the peer the result is 0, so both ends settle on the same layout
    // without a further exchange.
    return s->def->vl_version < s->def->vl_peer_version ? s->def->vl_version
                                                        : s->def->vl_peer_version;
}

/* Least length a component of |type| needs on |s| to be read; 2 for unknown types. */
size_t layout_len(const vrel_session_t *s, const uint8_t *comp, size_t len) {
    // Reads the type byte at once, so the caller must already know that the component has at least
    // 2 bytes.
    switch (comp[0]) {
    case VREL_OPT_RATEPARAMS:
        return VREL_OPT_RATEPARAMS_LEN;
    case VREL_OPT_RATEPARAMS_ACK:
        return VREL_OPT_RATEPARAMS_ACK_LEN;
    case VREL_OPT_RATEADAPT:
        return VREL_OPT_RATEADAPT_LEN;
    case VREL_OPT_KEEPALIVE:
        return VREL_OPT_KEEPALIVE_LEN;
    case VREL_OPT_VLINK:
        return VREL_OPT_VLINK_LEN;
    case VREL_OPT_JOBSIZE:
        return VREL_OPT_JOBSIZE_LEN;
    case VREL_OPT_JOBSIZE_PROG:
        return VREL_OPT_JOBSIZE_PROG_LEN;
    case VREL_OPT_JOBSIZE_EXT:
        /* The nested type decides: an 'n' must be whole inside, anything else is ignored. */
        if (len < 3)
            return 3;
        // A whole extension is 2 bytes of outer head plus the 10-byte nested component, 12 in all.
        // The 3 bytes asked for otherwise cover just the nested type.
        return comp[2] == VREL_OPT_EXCLUDED ? VREL_OPT_JOBSIZE_EXT_LEN : 3;
    case VREL_OPT_NETTICK_HI:
        return VREL_OPT_NETTICK_HI_LEN;
    case VREL_OPT_PROG:
        // A receiver reads the sender's single 64-bit count (2 + 8 = 10 bytes). With rollover
        // forbidden a sender reads two 32-bit numbers (2 + 4 + 4 = 10), otherwise two 64-bit ones
        // (2 + 8 + 8 = 18).
        if (direction_of(s) == VREL_DIR_RECV || s->blocknum.rollover_forbidden)
            return VREL_OPT_PROG_SHORT_LEN;
        return VREL_OPT_PROG_LONG_LEN;
    default:
        // Two bytes also suit the job-size acknowledgement, which has no value and no case of its
        // own here.
        return 2;
    }
}

/* The policy word of a rate-parameters component is one a peer writes: a wire policy (0..2), or
   with policy changes on the fly an effective one (0, 3, 4, 5). Any other would leave a policy
   that no administrative cap knows, and so escapes it. */
bool policy_word_ok(const vrel_session_t *s, uint32_t word) {
    if (!s->peer_policy_change)
        return word <= VREL_POLICY_TRICKLE;
    // The effective codes are not one unbroken range, so they are compared one by one: 1 and 2 are
    // valid wire policies but are refused here.
    return word == VREL_EFF_POLICY_FIXED || word == VREL_EFF_POLICY_HIGH ||
           word == VREL_EFF_POLICY_FAIR || word == VREL_EFF_POLICY_LOW;
}

/* The job-size state of an 'l' component: 0 counting, 1 counted, 2 reported. */
constexpr uint8_t k_jobsize_state_max = VREL_PRE_STATE_REPORTED;

// Needs 40 readable bytes at |v|: that is offset 2 of an 'h' (2 + 40 = 42) and offset 3 of an 'l'
// (3 + 40 = 43). The order must match put_totals.
void store_totals(vrel_session_t *s, const uint8_t *v) {
    vrel_stat_set(&s->stats.pre_files, zv_get_be64(v));
    vrel_stat_set(&s->stats.pre_dirs, zv_get_be64(v + 8));
    vrel_stat_set(&s->stats.pre_special, zv_get_be64(v + 16));
    vrel_stat_set(&s->stats.pre_failed, zv_get_be64(v + 24));
    vrel_stat_set(&s->stats.pre_bytes, zv_get_be64(v + 32));
}

void put_totals(const vrel_session_t *s, uint8_t *v) {
    zv_put_be64(v, vrel_stat_get(&s->stats.pre_files));
    zv_put_be64(v + 8, vrel_stat_get(&s->stats.pre_dirs));
    zv_put_be64(v + 16, vrel_stat_get(&s->stats.pre_special));
    zv_put_be64(v + 24, vrel_stat_get(&s->stats.pre_failed));
    zv_put_be64(v + 32, vrel_stat_get(&s->stats.pre_bytes));
}

// Relies on process_vrel_tlv having checked the length and the policy word, and on
// process_vrel_opt holding the rate lock. The peer's numbers go to the rcvd_ fields; the session's
// own seqno and ackno are not touched.
void apply_rateparams(vrel_session_t *s, const uint8_t *c) {
    vrel_rate_params_t &r = s->rates;
    r.rcvd_seqno = zv_get_be32(c + 2);
    r.rcvd_ackno = zv_get_be32(c + 6);
    if (s->ctl != nullptr)
        s->ctl->rp_rcvd_phase = zv_get_be32(c + 10);
    vrel_rates_target_set(&r, zv_get_be64(c + 14));
    vrel_rates_min_set(&r, zv_get_be64(c + 22));
    uint32_t word = zv_get_be32(c + 30);
    // The narrowing loses nothing when the word is a wire policy, since policy_word_ok let through
    // at most 2. For an effective policy this value is replaced below.
    uint8_t policy = static_cast<uint8_t>(word);
    uint32_t priority = r.priority;
    if (s->peer_policy_change) {
        // Both outputs start from the session's current values, so one that the conversion does
        // not write keeps its present setting.
        policy = r.policy;
        vrel_session_convert_eff_policy(static_cast<int>(word), &policy, &priority);
    }
    vrel_rates_policy_set(&r, policy);
    vrel_rates_priority_set(&r, priority);
    /* A server's cap is its configuration's: the client learns it, never sets it. */
    if (!s->server)
        s->target_cap = zv_get_be64(c + 34);
}

void apply_vlink(vrel_session_t *s, const uint8_t *c) {
    int version = vlink_version(s);
    // Checked before the link is looked up, so a bad version is recorded even without a remote
    // link. The component still counts as processed: process_vrel_tlv returns 0 and the walk goes
    // on to the next one.
    if (version != 0 && version != 1) {
        zv_err("Invalid vlink protocol version %d - possible malicious attack", version);
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "Invalid vlink protocol");
        return;
    }
    vrel_vlink_t *link = s->vl_remote;
    if (link == nullptr)
        return;
    uint16_t id = static_cast<uint16_t>(zv_get_be16(c + 2));
    uint32_t swarm = version == 1 ? zv_get_be16(c + 6) : zv_get_be32(c + 4);
    uint64_t capacity = zv_get_be64(c + 8);
    {
        // The lock covers the id alone and is released at the end of this block, before the
        // setters below are called.
        zv::mutex_guard g(&link->lock);
        link->link_id = id;
    }
    // Version 0 carries no on/off byte (its byte 5 belongs to the swarm size), so the link's state
    // is left as it was.
    if (version == 1)
        vrel_vlink_set_enabled(link, c[5] != 0);
    // Version 0 can carry more than 16 bits. Clamping turns 70000 into 65535, where a bare cast
    // would wrap it to 4464.
    vrel_vlink_set_swarm_size(link, static_cast<uint16_t>(swarm > 0xffffu ? 0xffffu : swarm));
    vrel_vlink_set_speed(link, capacity);
}

void apply_prog(vrel_session_t *s, const uint8_t *c) {
    vrel_ctl_state_t *ctl = s->ctl;
    if (ctl == nullptr)
        return;
    // The component does not say which form it has; the reader infers it from its own direction
    // and rollover setting. Both ends must therefore agree on them, or the same bytes are split
    // into the wrong fields.
    if (direction_of(s) == VREL_DIR_RECV) {
        ctl->peer_blocks_sent = zv_get_be64(c + 2);
    } else if (s->blocknum.rollover_forbidden) {
        // In this form the second number is what the peer's build_tlv_sess_prog took from its
        // himark, not a lowest awaited block, although it lands in the same field.
        ctl->peer_next_block = zv_get_be32(c + 2);
        ctl->peer_low_block = zv_get_be32(c + 6);
    } else {
        ctl->peer_next_block = zv_get_be64(c + 2);
        ctl->peer_low_block = zv_get_be64(c + 10);
    }
}

} // namespace

int build_tlv_rateparams(vrel_session_t *s, uint8_t *p) {
    if (s == nullptr || p == nullptr)
        return 0;
    const vrel_rate_params_t &r = s->rates;
    p[0] = VREL_OPT_RATEPARAMS;
    p[1] = VREL_OPT_RATEPARAMS_LEN;
    zv_put_be32(p + 2, r.seqno);
    zv_put_be32(p + 6, r.ackno);
    zv_put_be32(p + 10, r.phase);
    zv_put_be64(p + 14, r.target_rate);
    zv_put_be64(p + 22, r.min_rate);
    uint32_t word = r.policy;
    // Must mirror apply_rateparams, so both ends need the same setting: a wire policy of 1 sent to
    // a peer that expects effective codes fails its policy_word_ok and with it the whole run.
    if (s->peer_policy_change) {
        int eff = 0;
        vrel_session_convert_to_eff_policy(r.policy, r.priority, &eff);
        word = static_cast<uint32_t>(eff);
    }
    zv_put_be32(p + 30, word);
    // Written by either role, but only a client stores it on arrival.
    zv_put_be64(p + 34, s->target_cap);
    return VREL_OPT_RATEPARAMS_LEN;
}

int build_tlv_rateparams_ack(vrel_session_t *s, uint8_t *p) {
    if (s == nullptr || p == nullptr)
        return 0;
    p[0] = VREL_OPT_RATEPARAMS_ACK;
    p[1] = VREL_OPT_RATEPARAMS_ACK_LEN;
    // The same number that 'c' carries at offset 6; the reader puts both in rcvd_ackno, so a
    // change can be acknowledged without sending the rates again.
    zv_put_be32(p + 2, s->rates.ackno);
    return VREL_OPT_RATEPARAMS_ACK_LEN;
}

int build_tlv_rateadapt(vrel_session_t *s, uint8_t *p) {
    if (s == nullptr || p == nullptr)
        return 0;
    p[0] = VREL_OPT_RATEADAPT;
    p[1] = VREL_OPT_RATEADAPT_LEN;
    zv_put_be64(p + 2, vrel_rate_calc_get(s));
    return VREL_OPT_RATEADAPT_LEN;
}

int build_tlv_keepalive(vrel_session_t *s, uint8_t *p) {
    if (s == nullptr || p == nullptr)
        return 0;
    p[0] = VREL_OPT_KEEPALIVE;
    p[1] = VREL_OPT_KEEPALIVE_LEN;
    zv_put_be32(p + 2, s->ctl != nullptr ? s->ctl->keepalive_seq : 0);
    return VREL_OPT_KEEPALIVE_LEN;
}

int build_tlv_jobsize(vrel_session_t *s, uint8_t *p) {
    if (s == nullptr || p == nullptr || direction_of(s) != VREL_DIR_SEND ||
        jobsize_mode(s) != VREL_PRECALC_YES)
        return 0;
    int n;
    // The definition exists here, because direction_of would have given 0 without one. The flag is
    // set by process_vrel_tlv when an 'l' arrives.
    if (s->def->peer_progress) {
        p[0] = VREL_OPT_JOBSIZE_PROG;
        p[1] = VREL_OPT_JOBSIZE_PROG_LEN;
        p[2] = static_cast<uint8_t>(vrel_stat_get32(&s->stats.pre_state));
        put_totals(s, p + 3);
        n = VREL_OPT_JOBSIZE_PROG_LEN;
    } else {
        p[0] = VREL_OPT_JOBSIZE;
        p[1] = VREL_OPT_JOBSIZE_LEN;
        put_totals(s, p + 2);
        n = VREL_OPT_JOBSIZE_LEN;
    }
    // The extension follows directly, giving 42 + 12 = 54 or 43 + 12 = 55 bytes; the latter is
    // exactly VREL_OPT_MAX_LEN, so a longer component here means raising that limit.
    uint8_t *m = p + n;
    m[0] = VREL_OPT_JOBSIZE_EXT;
    m[1] = VREL_OPT_JOBSIZE_EXT_LEN;
    m[2] = VREL_OPT_EXCLUDED;
    m[3] = VREL_OPT_EXCLUDED_LEN;
    zv_put_be64(m + 4, vrel_stat_get(&s->stats.pre_excluded));
    return n + VREL_OPT_JOBSIZE_EXT_LEN;
}

int build_tlv_jobsize_ack(vrel_session_t *s, uint8_t *p) {
    if (s == nullptr || p == nullptr || direction_of(s) != VREL_DIR_RECV ||
        jobsize_mode(s) != VREL_PRECALC_YES)
        return 0;
    p[0] = VREL_OPT_JOBSIZE_ACK;
    p[1] = VREL_OPT_JOBSIZE_ACK_LEN;
    return VREL_OPT_JOBSIZE_ACK_LEN;
}

int build_tlv_vlink_update(vrel_session_t *s, uint8_t *p) {
    if (s == nullptr || p == nullptr || s->vl_local == nullptr)
        return 0;
    int version = vlink_version(s);
    if (version != 0 && version != 1) {
        zv_err("Invalid vlink protocol version %d - possible malicious attack", version);
        return 0;
    }
    vrel_vlink_t *link = s->vl_local;
    vrel_vlink_rc_snap_t snap{};
    // The snapshot and the id are taken in two separate steps, so a change between them can show
    // in one and not in the other.
    vrel_vlink_rc_snapshot(&link->rc, &snap);
    uint16_t id;
    {
        zv::mutex_guard g(&link->lock);
        id = link->link_id;
    }
    p[0] = VREL_OPT_VLINK;
    p[1] = VREL_OPT_VLINK_LEN;
    zv_put_be16(p + 2, id);
    // The layout must match the one apply_vlink picks for the same version: a flag byte and 16-bit
    // swarm size for 1, a 32-bit swarm size over the same four bytes for 0.
    if (version == 1) {
        p[4] = 0;
        p[5] = snap.enabled ? 1 : 0;
        zv_put_be16(p + 6, snap.swarm_size);
    } else {
        zv_put_be32(p + 4, snap.swarm_size);
    }
    zv_put_be64(p + 8, snap.capacity);
    return VREL_OPT_VLINK_LEN;
}

int build_tlv_sess_prog(vrel_session_t *s, uint8_t *p) {
    if (s == nullptr || p == nullptr)
        return 0;
    p[0] = VREL_OPT_PROG;
    if (direction_of(s) == VREL_DIR_SEND) {
        p[1] = VREL_OPT_PROG_SHORT_LEN;
        zv_put_be64(p + 2, vrel_stat_get(&s->stats.blocks_total));
        return VREL_OPT_PROG_SHORT_LEN;
    }
    if (s->blocknum.rollover_forbidden) {
        p[1] = VREL_OPT_PROG_SHORT_LEN;
        // The casts keep the low 32 bits, so the peer sees the true numbers only while they stay
        // below 2^32.
        zv_put_be32(p + 2, static_cast<uint32_t>(s->rx_next_block));
        zv_put_be32(p + 6, static_cast<uint32_t>(s->ctl != nullptr ? s->ctl->himark : 0));
        return VREL_OPT_PROG_SHORT_LEN;
    }
    uint64_t low = s->rex != nullptr ? rex_get_min(s->rex) : 0;
    // A minimum of 0 is taken as nothing listed. With 900 expected next and 850 still missing the
    // pair is 900 and 850; with nothing missing it is 900 and 900.
    if (low == 0)
        low = s->rx_next_block;
    if (s->ctl != nullptr)
        s->ctl->lowest_awaited = low;
    p[1] = VREL_OPT_PROG_LONG_LEN;
    zv_put_be64(p + 2, s->rx_next_block);
    zv_put_be64(p + 10, low);
    return VREL_OPT_PROG_LONG_LEN;
}

int build_tlv_nettick_hi(uint8_t *p, uint32_t tick) {
    if (p == nullptr)
        return 0;
    p[0] = VREL_OPT_NETTICK_HI;
    p[1] = VREL_OPT_NETTICK_HI_LEN;
    // A tick of 0x00051234 is sent as 0x0005; the low half is dropped.
    zv_put_be16(p + 2, static_cast<uint16_t>(tick >> 16));
    return VREL_OPT_NETTICK_HI_LEN;
}

int process_vrel_tlv(const uint8_t *c, size_t len, vrel_session_t *s) {
    // The order matters: layout_len reads the type byte, so the 2-byte check must come first.
    // Lengths are minimums, and bytes beyond the known layout are ignored.
    if (c == nullptr || s == nullptr || len < 2 || len < layout_len(s, c, len))
        return -1;
    switch (c[0]) {
    case VREL_OPT_RATEPARAMS:
        // Tested before anything is stored, so a refused component leaves the rates as they were.
        if (!policy_word_ok(s, zv_get_be32(c + 30)))
            return -1;
        apply_rateparams(s, c);
        break;
    case VREL_OPT_RATEPARAMS_ACK:
        s->rates.rcvd_ackno = zv_get_be32(c + 2);
        break;
    case VREL_OPT_RATEADAPT:
        vrel_rate_calc_from_peer(s, zv_get_be64(c + 2));
        break;
    case VREL_OPT_KEEPALIVE:
        if (s->ctl != nullptr)
            s->ctl->peer_keepalive_seq = zv_get_be32(c + 2);
        break;
    case VREL_OPT_VLINK:
        apply_vlink(s, c);
        break;
    case VREL_OPT_JOBSIZE: {
        // Kept to detect a change: an 'h' repeating the same bytes total does not touch the state.
        // Once an 'l' has arrived, peer_progress is set and the state comes from 'l' alone.
        uint64_t before = vrel_stat_get(&s->stats.pre_bytes);
        store_totals(s, c + 2);
        if (s->def != nullptr && !s->def->peer_progress &&
            vrel_stat_get(&s->stats.pre_bytes) != before)
            vrel_word_set(&s->stats.pre_state, VREL_PRE_STATE_COMPLETE);
        break;
    }
    case VREL_OPT_JOBSIZE_PROG:
        // Refused before the state or any total is written.
        if (c[2] > k_jobsize_state_max)
            return -1;
        vrel_word_set(&s->stats.pre_state, c[2]);
        store_totals(s, c + 3);
        if (s->def != nullptr)
            s->def->peer_progress = 1;
        break;
    case VREL_OPT_JOBSIZE_EXT:
        // The test of the nested type must come first: for another type layout_len only guaranteed
        // 3 bytes, so c[3] may lie outside the component.
        if (c[2] == VREL_OPT_EXCLUDED && c[3] >= VREL_OPT_EXCLUDED_LEN)
            vrel_stat_set(&s->stats.pre_excluded, zv_get_be64(c + 4));
        break;
    case VREL_OPT_JOBSIZE_ACK:
        break;
    case VREL_OPT_NETTICK_HI:
        if (s->ctl != nullptr)
            s->ctl->peer_tick_hi = static_cast<uint16_t>(zv_get_be16(c + 2));
        break;
    case VREL_OPT_PROG:
        apply_prog(s, c);
        break;
    default:
        zv_dbg("Unrecognized optional VREL TLV option=0x%x len=%d", c[0], c[1]);
        break;
    }
    return 0;
}

int process_vrel_opt(vrel_session_t *s, const uint8_t *comps, size_t len) {
    if (s == nullptr)
        return -1;
    if (comps == nullptr || len < 3)
        return 0;
    // Held for the whole run; the loop leaves by break rather than return so that the unlock below
    // is reached on failure too.
    vrel_session_rate_lock(s);
    int rc = 0;
    size_t off = 0;
    // At least 3 bytes remain on entry, so the type and length bytes can be read, and |len| - 2
    // cannot wrap because shorter runs returned above. A tail of 1 or 2 bytes is not looked at:
    // after a 6-byte 'd' in a run of 8, the offset is 6 and the walk ends.
    while (off < len - 2) {
        const uint8_t *c = comps + off;
        size_t clen = c[1];
        // A length of 0 would keep the offset in place and loop forever. The bound against the
        // rest of the run must be tested before process_vrel_tlv, which trusts |clen|.
        if (clen < 2 || clen > len - off || process_vrel_tlv(c, clen, s) != 0) {
            vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "Invalid VREL TLV");
            zv_err("Invalid VREL TLV type=0x%x len=%d - possible malicious attack", c[0], c[1]);
            rc = -1;
            break;
        }
        off += clen;
    }
    vrel_session_rate_unlock(s);
    return rc;
}

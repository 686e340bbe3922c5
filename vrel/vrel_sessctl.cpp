/*
 * vrel_sessctl.cpp - statistics and session-control datagrams.
 */
#include "vrel_sessctl.h"

#include <string.h>

#include "vrel_ctldgram.h"
#include "vrel_ctlopt.h"
#include "vrel_ctlsched.h"
#include "vrel_dshooks.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_io.h"
#include "vrel_ott.h"
#include "vrel_rate.h"
#include "vrel_rateparams.h"
#include "vrel_security.h"
#include "vrel_session_def.h"
#include "vrel_ticker.h"
#include "vrel_vlink.h"
#include "zv_endian.h"
#include "zv_log.h"

namespace {

using ull = unsigned long long;

// Without a definition the direction is 0. The callers only compare it with VREL_DIR_SEND and
// VREL_DIR_RECV.
int direction_of(const vrel_session_t *s) {
    return s->def != nullptr ? s->def->direction : 0;
}

int jobsize_mode(const vrel_session_t *s) {
    return s->def != nullptr ? s->def->precalc : 0;
}

// The cipher header also carries a sequence number at offset 12. Builder and parser each choose
// the length from their own session's definition, so both ends must agree on having a cipher, or
// the components would be read at the wrong offset.
uint32_t header_len(const vrel_session_t *s) {
    return vrel_session_has_cipher(s) ? VREL_SESSCTL_HDR_LEN_CIPHER : VREL_SESSCTL_HDR_LEN;
}

/* One periodic component: due now? */
bool periodic_due(int immed, uint32_t period, uint64_t last, uint64_t now) {
    // A positive immediate count wins over the timer, and a period of 0 switches the timer off.
    // The test now >= last keeps the unsigned difference from wrapping when the clock reads behind
    // the last send: with last 1000 and period 100 the component is due at 1100, but not at 1099
    // or at 900.
    return immed > 0 || (period != 0 && now >= last && now - last >= period);
}

/* Writing a component: last sent := now; an immediate count goes down and keeps the schedule due
   while it stays above 0. */
void consume(vrelctl_ctlpdu_freq_t *f, uint64_t *last, int *immed, uint64_t now) {
    // Components that are sent by count alone have no timer and pass a null |last|.
    if (last != nullptr)
        *last = now;
    // build_sess_control clears due before it writes components, so due is set afterwards only if
    // repeats remain. A count of 3 puts the component in this datagram and two later ones: 3 to 2
    // and 2 to 1 set due, 1 to 0 does not.
    if (*immed > 0) {
        (*immed)--;
        if (*immed > 0)
            f->due = 1;
    }
}

/* The interval rule of the periodic components. */
void adjust_interval(uint32_t *interval, uint32_t period, bool first, bool zero_keeps) {
    // The first component written may only lengthen the base interval, later ones only shorten it.
    // With a base of 50, a first period of 200 gives 200 and a following period of 100 gives 100.
    // |zero_keeps| stops a later component without a timer (period 0) from pulling the interval
    // down to 0.
    if (first) {
        if (period > *interval)
            *interval = period;
    } else if (!(zero_keeps && period == 0)) {
        if (period < *interval)
            *interval = period;
    }
}

/* The remote virtual link's four values that a session-control datagram may change. */
struct vlink_saved {
    // Stays false when there was no remote link to copy; settle_vlink then changes nothing.
    bool have = false;
    uint16_t id = 0;
    uint8_t on = 0;
    uint64_t capacity = 0;
    uint16_t swarm = 0;
};

// Copies the four values under one hold of the link's lock, so that they belong together. It is
// used both before the options are parsed and afterwards, to see what they changed.
vlink_saved save_vlink(vrel_vlink_t *link) {
    vlink_saved v;
    if (link == nullptr)
        return v;
    zv::mutex_guard g(&link->lock);
    v.have = true;
    v.id = link->link_id;
    v.on = link->enabled;
    v.capacity = link->capacity;
    v.swarm = link->rc.swarm_size;
    return v;
}

// Runs after process_vrel_opt has written the peer's values into the link, and compares them with
// the snapshot taken before. A changed id means the update was for another link, so all four
// values go back; otherwise the new values stand and only their consequences are handled here.
void settle_vlink(vrel_session_t *s, const vlink_saved &before) {
    vrel_vlink_t *link = s->vl_remote;
    if (link == nullptr || !before.have)
        return;
    vlink_saved now = save_vlink(link);
    if (now.id != before.id) {
        if (zv_dbg_level() >= 1)
            zv_dbg("CTLMSG: received invalid vlink TLV, id=%hu", now.id);
        {
            zv::mutex_guard g(&link->lock);
            // The guard ends with this block, so the three setters below are called without the
            // link's lock held.
            link->link_id = before.id;
        }
        vrel_vlink_set_enabled(link, before.on);
        vrel_vlink_set_swarm_size(link, before.swarm);
        vrel_vlink_set_speed(link, before.capacity);
        return;
    }
    if (now.on != before.on) {
        zv_log("Changing remote virtual link %hu from %s to %s", now.id, before.on ? "On" : "Off",
               now.on ? "On" : "Off");
        // The session keeps its own copy of the on/off state, which has to follow the link's.
        s->vl_remote_on = now.on;
        vrel_rate_module_t *m;
        {
            // Only the pointer is read under the lock; the module is enabled after the lock is
            // released.
            zv::mutex_guard g(&link->lock);
            m = link->rate_module;
        }
        if (now.on && m != nullptr)
            vrel_enable_rate_module(m);
    }
    // Nothing is left to store here, since the new capacity was read back from the link itself.
    if (now.capacity != before.capacity)
        zv_log("Changing remote virtual link %hu from %llubps to %llubps", now.id,
               static_cast<ull>(before.capacity), static_cast<ull>(now.capacity));
}

/* The peer's rate parameters: the sequence decides whether they are new. */
void settle_rateparams(vrel_session_t *s, const vrel_rate_params_t &saved, uint64_t saved_cap) {
    // Called with the session's rate lock held, after the options have already overwritten
    // s->rates. |saved| and |saved_cap| are the values from before that, so refusing the peer's
    // parameters means copying them back.
    vrel_rate_params_t &r = s->rates;
    uint32_t phase = s->ctl != nullptr ? s->ctl->rp_rcvd_phase : 0;
    bool restore = false;
    if (r.rcvd_seqno == r.seqno) {
        /* A repeat of what was taken already carries nothing new; its values must not replace
           a change made here since (nor pass the locks). */
        r.unacked++;
        r.new_params = 0;
        restore = true;
    } else if (phase == VREL_NEG_SENT || phase == VREL_NEG_RESENT) {
        // The peer's number becomes both the current sequence and the one to acknowledge, so the
        // same datagram arriving again takes the repeat branch above. The state moves one past the
        // received phase: phase 2 leads to state 3, phase 5 to state 6.
        r.seqno = r.rcvd_seqno;
        r.ackno = r.rcvd_seqno;
        r.new_params = 1;
        r.unacked = 1;
        vrel_rates_neg_state_set(&r, phase + 1);
    } else {
        /* Only a first announcement (phase 2) or an answer (phase 5) moves the negotiation;
           another phase would drive it into a state that skips the checks of the peer's values. */
        zv_err("CTLMSG: rate parameters with an unknown phase %u ignored", phase);
        restore = true;
    }
    // Only the values are put back; the received sequence and acknowledgement numbers stay as
    // parsed. The target cap lives outside s->rates and therefore needs its own saved copy.
    if (restore) {
        vrel_rates_target_set(&r, saved.target_rate);
        vrel_rates_min_set(&r, saved.min_rate);
        vrel_rates_policy_set(&r, saved.policy);
        vrel_rates_priority_set(&r, saved.priority);
        s->target_cap = saved_cap;
    }
    // The negotiation also runs after a restore, with the earlier values at hand for comparison.
    vrel_session_rateparams_neg(s, &saved);
    // Compared only after the negotiation call, so that the session switches to the policy
    // s->rates holds at that point and not simply to what the datagram carried.
    if (saved.policy != r.policy)
        vrel_session_change_rate_policy(s, saved.policy, r.policy);
    // Scheduled in each of the three cases, a repeat included: a peer that missed the earlier
    // acknowledgement gets another one and can stop repeating.
    vrelctl_rateparams_ack_sched_immed(s->ctl_freq, 1);
    if (zv_dbg_level() >= 2)
        zv_dbg("CTLMSG: Recd RATEPARAMS phaseno %d seqno %d ackno %d una_cnt %d new neg_state %d",
               static_cast<int>(phase), static_cast<int>(r.rcvd_seqno),
               static_cast<int>(r.rcvd_ackno), static_cast<int>(r.unacked),
               static_cast<int>(r.neg_state));
}

/* The sequence, packet id and mask of an accepted datagram. */
void commit_hdr(vrel_session_t *s, const vrel_sessctl_hdr_t &h) {
    // take_control calls this only once the signature and the fixed components have passed, so a
    // dropped datagram moves neither the packet ids nor the sequence window.
    vrel_ctl_state_t *c = s->ctl;
    if (c != nullptr) {
        c->pktid_prev = c->pktid_last;
        c->pktid_last = h.pkt_id;
        c->comps_rcvd = h.comps;
    }
    vrel_stat_add(&s->stats.ctl_rcvd, 1);
    // Only the cipher header carries a sequence number. For the short header h.seqno is 0 and must
    // not overwrite the stored one.
    if (h.hdr_len == VREL_SESSCTL_HDR_LEN_CIPHER)
        __atomic_store_n(&s->stats.ctl_last_seq19, h.seqno, __ATOMIC_RELAXED);
    if (zv_dbg_level() >= 2) {
        zv_dbg("CTLMSG: comps_rcvd 0x%x pkt_id %d", h.comps, static_cast<int>(h.pkt_id));
        // A gap or a reordering is only logged. After packet 7, packet 9 is reported and still
        // processed.
        if (c != nullptr && h.pkt_id != c->pktid_prev + 1)
            zv_dbg("prev_pktid_rcvd %d recent_pktid_rcvd %d", static_cast<int>(c->pktid_prev),
                   static_cast<int>(h.pkt_id));
    }
}

/* Where an acknowledgement vector's sequence lies from the last one taken. */
enum class av_order { newer, stale, refused };

// Both differences are taken modulo 2^32, so the order survives the wrap: with last 0xFFFFFFFF,
// sequence 0 is one step ahead and newer. With last 10, 11 is newer and 9 is stale.
av_order av_classify(uint32_t seq, uint32_t last) {
    // Serial arithmetic: a vector moves one per file the receiver completes, so a genuine one
    // lies a bounded step ahead of the last taken (newer), or at or behind it (stale, late).
    if (seq != last && seq - last <= VREL_SESSCTL_AV_WINDOW)
        return av_order::newer;
    // An equal number gives a difference of 0, so a repeat counts as stale and is never refused.
    if (last - seq <= VREL_SESSCTL_AV_WINDOW)
        return av_order::stale;
    return av_order::refused;
}

/*
 * The fixed components of |len| bytes at |comps| can be applied: whole within the bytes, and an
 * acknowledgement vector within its window. A datagram that fails is dropped whole, before
 * anything of it counts ("CTLMSG runt components ..."; a vector outside its window counted in
 * ctl_dropped_window: taken as newer, a forged sequence half the space ahead would make every
 * later genuine vector look stale).
 */
bool fixed_components_ok(vrel_session_t *s, uint32_t mask, const uint8_t *comps, size_t len) {
    // These three components sit in front of the options in a fixed order and are located from the
    // mask alone, so their total size must be known to fit before any of them is read.
    size_t need = ((mask & VRELCTL_NETTICK) ? 4 : 0) +
                  ((mask & VRELCTL_ACKVEC) ? VREL_SESSCTL_AV_LEN : 0) +
                  ((mask & VRELCTL_ACKVEC_ACK) ? 6 : 0);
    if (need > len) {
        zv_err("CTLMSG runt components mask 0x%x len %zu", mask, len);
        return false;
    }
    if ((mask & VRELCTL_ACKVEC) && s->ctl != nullptr) {
        // The vector follows the tick when there is one. The 2 skips its tag and length bytes.
        const size_t at = (mask & VRELCTL_NETTICK) ? 4 : 0;
        const uint32_t seq = zv_get_be32(comps + at + 2);
        if (av_classify(seq, s->ctl->av_seq) == av_order::refused) {
            vrel_stat_add(&s->stats.ctl_dropped_window, 1);
            if (zv_dbg_level() >= 1)
                zv_dbg("CTLMSG: ack vector seqno %u outside the window of %u, dropped", seq,
                       s->ctl->av_seq);
            return false;
        }
    }
    return true;
}

/* Signature check, then commit and the components; |dgram| holds |len| bytes and the trailer. */
int take_control(vrel_session_t *s, const uint8_t *dgram, size_t len, const vrel_sessctl_hdr_t &h,
                 vrel_sessctl_rcvd_t *out) {
    // The header has been parsed before this check, but none of its fields has been stored in the
    // session. Session state follows the datagram only from commit_hdr on, so the order signature,
    // components, commit must be kept.
    if (vrel_msg_check_hash(&s->security, dgram, len, "control") != 0) {
        vrel_stat_add(&s->stats.ctl_dropped_sig, 1);
        return -1;
    }
    if (!fixed_components_ok(s, h.comps, dgram + h.hdr_len, len - h.hdr_len))
        return -1;
    commit_hdr(s, h);
    // Only an accepted datagram ends the peer's silence; one dropped above leaves the count
    // running.
    if (s->ctl != nullptr)
        s->ctl->silent_secs = 0;
    // A datagram without components is valid: it has moved the sequence and reset the silence
    // count, and there is nothing more to do.
    if (h.comps == 0)
        return 0;
    return parse_sess_control_comps(s, &h, dgram + h.hdr_len, len - h.hdr_len, out,
                                    vrel_ctl_now_usec(), nullptr);
}

} // namespace

int vrel_session_has_cipher(const vrel_session_t *s) {
    // A session without a definition counts as having no cipher and so uses the short header.
    return s != nullptr && s->def != nullptr && s->def->cipher != 0;
}

/* ---- Statistics datagram ---- */

int build_sess_progstats(vrel_session_t *s, uint8_t *b) {
    // Writes three 8-byte counters and a 4-byte delay in network byte order, at the offsets
    // parse_sess_progstats reads.
    if (s == nullptr || b == nullptr)
        return 0;
    zv_put_be64(b, vrel_stat_get(&s->stats.xfer_bytes));
    zv_put_be64(b + 8, vrel_stat_get(&s->stats.file_bytes));
    zv_put_be64(b + 16, vrel_stat_get(&s->stats.elapsed_usec));
    float delay = vrel_stat_getf(&s->stats.delay_ms);
    // A negative delay must not reach the conversion to unsigned, which is undefined for it, and
    // is sent as 0. Fractions are cut off: 12.7 is sent as 12.
    zv_put_be32(b + 24, delay > 0.0f ? static_cast<uint32_t>(delay) : 0u);
    return VREL_PROGSTATS_LEN;
}

int parse_sess_progstats(vrel_session_t *s, const uint8_t *b) {
    if (s == nullptr || b == nullptr)
        return 0;
    uint64_t xfer = zv_get_be64(b);
    uint64_t file = zv_get_be64(b + 8);
    uint64_t elapsed = zv_get_be64(b + 16);
    uint32_t delay = zv_get_be32(b + 24);
    // The figures are kept twice: in the control state, when there is one, and in the statistics,
    // from which vrel_session_take_receiver_progress reads them. The statistics must be set before
    // that call.
    if (s->ctl != nullptr) {
        s->ctl->peer_xfer_bytes = xfer;
        s->ctl->peer_file_bytes = file;
        s->ctl->peer_elapsed_usec = elapsed;
        s->ctl->peer_delay_ms = delay;
    }
    vrel_stat_set(&s->stats.rcv_progress[0], xfer);
    vrel_stat_set(&s->stats.rcv_progress[1], file);
    vrel_stat_set(&s->stats.rcv_progress[2], elapsed);
    vrel_session_take_receiver_progress(s);
    return VREL_PROGSTATS_LEN;
}

void vrel_session_take_receiver_progress(vrel_session_t *s) {
    // A receiver counts its own bytes, so its figures are left alone here.
    if (s == nullptr || direction_of(s) != VREL_DIR_SEND)
        return;
    // A sender's progress is what the receiver says it has: the hooks, the effective rate
    // and the session log read it from the session's own figures. They never go back (a
    // reading that arrives late, or a close without the block, says less).
    const uint64_t xfer = vrel_stat_get(&s->stats.rcv_progress[0]);
    const uint64_t file = vrel_stat_get(&s->stats.rcv_progress[1]);
    if (xfer > __atomic_load_n(&s->stats.xfer_bytes, __ATOMIC_RELAXED))
        __atomic_store_n(&s->stats.xfer_bytes, xfer, __ATOMIC_RELAXED);
    if (file > __atomic_load_n(&s->stats.file_bytes, __ATOMIC_RELAXED))
        __atomic_store_n(&s->stats.file_bytes, file, __ATOMIC_RELAXED);
}

// Called once per transfer by the xfer_foreach hook, with the cursor as |ctx|. Returns 1 when no
// further entry fits, else 0.
int build_sess_xferstats(vrel_xfer_t *x, void *ctx) {
    auto *cur = static_cast<vrel_xferstats_cursor_t *>(ctx);
    if (cur == nullptr || cur->budget == 0)
        return 1;
    // A transfer without progress takes neither an entry nor a part of the budget.
    if (x == nullptr || x->progress_counter == 0)
        return 0;
    // An entry is the transfer's id in 4 bytes followed by its progress in 8 bytes.
    zv_put_be32(cur->pos, x->ds_id);
    zv_put_be64(cur->pos + 4, x->progress_counter);
    cur->pos += VREL_STATS_ENTRY_LEN;
    cur->count++;
    cur->budget--;
    if (zv_dbg_level() >= 2)
        zv_dbg("STAT:[build_xferstats] dsid %d prog %llu starttime %lu.%06lu",
               static_cast<int>(x->ds_id), static_cast<ull>(x->progress_counter),
               static_cast<unsigned long>(x->start_time.tv_sec),
               static_cast<unsigned long>(x->start_time.tv_usec));
    return cur->budget == 0 ? 1 : 0;
}

// |buf| must hold the header, VREL_STATS_MAX_ENTRIES entries and 32 more bytes for the trailer;
// its size is not passed in and not checked. Returns the datagram's length with the trailer, or 0
// for a null argument.
int build_sess_statistics(vrel_session_t *s, uint8_t *buf, uint32_t *len) {
    if (s == nullptr || buf == nullptr || len == nullptr)
        return 0;
    // The counter is shared with the session-control datagrams of a cipher session. The peer
    // tracks the two types separately, so it sees gaps: if statistics take 5 and 7 and a control
    // datagram 6, the statistics step from 5 to 7, which the window allows.
    uint32_t seq = s->ctl != nullptr ? ++s->ctl->seq_out : 0;
    buf[0] = s->sess_id;
    buf[1] = VREL_CTL_STATS;
    zv_put_be32(buf + 2, seq);
    build_sess_progstats(s, buf + 6);
    memset(buf + VREL_STATS_HDR_LEN, 0, VREL_STATS_ENTRY_LEN * VREL_STATS_MAX_ENTRIES);
    vrel_xferstats_cursor_t cur{buf + VREL_STATS_HDR_LEN, VREL_STATS_MAX_ENTRIES, 0};
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    if (h->xfer_foreach != nullptr)
        h->xfer_foreach(s, build_sess_xferstats, &cur);
    // The number of entries is known only after the hook has run, so it is filled in behind the
    // progress block afterwards.
    zv_put_be16(buf + 34, static_cast<uint16_t>(cur.count));
    // Only the entries actually written are sent and signed, not the whole zeroed area.
    uint32_t body = VREL_STATS_HDR_LEN + VREL_STATS_ENTRY_LEN * cur.count;
    *len = body + static_cast<uint32_t>(vrel_msg_add_hash(&s->security, buf, body));
    return static_cast<int>(*len);
}

// |len| leaves out the trailer, which must follow directly behind it. Returns 0, or -1 for a
// datagram that is dropped or whose options fail.
int parse_sess_statistics(vrel_session_t *s, const uint8_t *d, size_t len) {
    if (s == nullptr || d == nullptr || len < VREL_STATS_HDR_LEN)
        return -1;
    uint32_t seq = zv_get_be32(d + 2);
    // The window check costs less than a digest and comes first. The number is stored only after
    // all checks below have passed, so a datagram that fails cannot move the window.
    if (vrel_msg_check_seqno(seq, s->stats.ctl_last_seq17) != 0) {
        vrel_stat_add(&s->stats.ctl_dropped_window, 1);
        return -1;
    }
    if (vrel_msg_check_hash(&s->security, d, len, "statistics") != 0) {
        vrel_stat_add(&s->stats.ctl_dropped_sig, 1);
        return -1;
    }
    if (d[0] != s->sess_id) {
        zv_err("Statistics sess ID mismatch %x != %x", d[0], s->sess_id);
        return -1;
    }
    uint32_t n = zv_get_be16(d + 34);
    // The loop below reads its entries without further checks, so all |n| of them must lie within
    // |len|.
    if (n > VREL_STATS_MAX_ENTRIES || VREL_STATS_HDR_LEN + VREL_STATS_ENTRY_LEN * n > len) {
        zv_err("STAT: malformed statistics len %zu entries %u", len, n);
        return -1;
    }
    __atomic_store_n(&s->stats.ctl_last_seq17, seq, __ATOMIC_RELAXED);
    parse_sess_progstats(s, d + 6);
    if (zv_dbg_level() >= 2)
        zv_dbg("STAT:[parse] bytes target_rate=%llu [seqno_in %3d] ",
               static_cast<ull>(vrel_rates_target_get(&s->rates)), static_cast<int>(seq));
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *e = d + VREL_STATS_HDR_LEN + VREL_STATS_ENTRY_LEN * i;
        uint32_t id = zv_get_be32(e);
        uint64_t prog = zv_get_be64(e + 4);
        vrel_xfer_t *x = h->xfer_by_id != nullptr ? h->xfer_by_id(s, id) : nullptr;
        // An id without a matching transfer is skipped and the remaining entries still count.
        if (x != nullptr) {
            x->progress_counter = prog;
            if (zv_dbg_level() >= 2)
                zv_dbg("STAT:[parse statvec] xfer id %d prog %llu", static_cast<int>(id),
                       static_cast<ull>(prog));
        }
    }
    // Whatever follows the entries is parsed as options. build_sess_statistics writes none, which
    // leaves a length of 0.
    size_t opt = VREL_STATS_HDR_LEN + VREL_STATS_ENTRY_LEN * n;
    if (zv_dbg_level() >= 2)
        zv_dbg("STAT:[parse] len=%hu opt_len=%hu", static_cast<unsigned short>(len),
               static_cast<unsigned short>(len - opt));
    // The progress figures have been taken by now, and a failure in the options does not undo
    // them.
    return process_vrel_opt(s, d + opt, len - opt) != 0 ? -1 : 0;
}

/* ---- Session-control datagram ---- */

int build_sess_control(vrel_session_t *s, uint8_t *buf, uint32_t size, uint32_t *len,
                       uint64_t now) {
    if (len != nullptr)
        *len = 0;
    // The components are written without bounds checks of their own, so a buffer smaller than
    // VREL_SESSCTL_BUF is refused at the start.
    if (s == nullptr || buf == nullptr || len == nullptr || s->ctl_freq == nullptr ||
        s->ctl == nullptr || size < VREL_SESSCTL_BUF)
        return 0;
    vrelctl_ctlpdu_freq_t *f = s->ctl_freq;
    vrel_ctl_state_t *c = s->ctl;
    /* Rate lock before the schedule's (the rate negotiation calls the setters under it). */
    vrel_session_rate_lock(s);
    // Held until the function returns, so the schedule cannot change between choosing the
    // components and numbering the datagram.
    zv::mutex_guard g(&f->lock);
    // Cleared first, because consume sets it again for each component that still has repeats to
    // send.
    f->due = 0;
    f->fresh = 0;
    uint32_t mask = 0;
    uint32_t interval = f->base_interval;
    // The components start behind the header, which is filled in last, once the mask is known. The
    // tick, the vector and its acknowledgement must stay in this order and in front of the others:
    // the parser finds them by position and hands the rest to the option parser.
    uint32_t pos = header_len(s);
    int ncomps = 0;
    uint32_t tick_pos = 0, tickhi_pos = 0;

    // Call it after the component's bytes are in place at buf + pos. It moves pos and raises
    // ncomps, so adjust_interval, which asks whether this is the first component, has to run
    // before it.
    auto wrote = [&](uint32_t bit, int idx, uint32_t n) {
        mask |= bit;
        pos += n;
        ncomps++;
        c->sent[idx]++;
    };

    if (periodic_due(f->nettick_req_immed, f->nettick_req_period, f->nettick_req_last, now)) {
        adjust_interval(&interval, f->nettick_req_period, ncomps == 0, false);
        consume(f, &f->nettick_req_last, &f->nettick_req_immed, now);
        // Only the place is reserved here; the tick itself is written at the very end, so that it
        // is as fresh as possible.
        tick_pos = pos;
        buf[pos] = VREL_SESSCTL_TAG_NETTICK;
        // The length counts the tag and length bytes too: 2 of them and a 2-byte tick make 4.
        buf[pos + 1] = 4;
        wrote(VRELCTL_NETTICK, VRELCTL_IDX_NETTICK, 4);
    }
    if (periodic_due(f->ackvec_immed, f->ackvec_period, f->ackvec_last, now)) {
        adjust_interval(&interval, f->ackvec_period, ncomps == 0, false);
        consume(f, &f->ackvec_last, &f->ackvec_immed, now);
        uint8_t *p = buf + pos;
        p[0] = VREL_SESSCTL_TAG_AV;
        p[1] = VREL_SESSCTL_AV_LEN;
        zv_put_be32(p + 2, s->dsack_seq);
        // The entries are already held in network byte order, so they are copied as they are.
        memcpy(p + 6, s->dsack_be, sizeof(s->dsack_be));
        wrote(VRELCTL_ACKVEC, VRELCTL_IDX_ACKVEC, VREL_SESSCTL_AV_LEN);
    }
    if (f->ackvec_ack_immed > 0) {
        consume(f, nullptr, &f->ackvec_ack_immed, now);
        uint8_t *p = buf + pos;
        p[0] = VREL_SESSCTL_TAG_AV_ACK;
        p[1] = 6;
        zv_put_be32(p + 2, c->av_ackno);
        // The parser counts repeated vectors here and asks for an acknowledgement at multiples of
        // three. Sending one starts that count again.
        c->av_stale = 0;
        if (zv_dbg_level() >= 2)
            zv_dbg("CTLMSG: Send DSID_AV_ACK ackno %d", static_cast<int>(c->av_ackno));
        wrote(VRELCTL_ACKVEC_ACK, VRELCTL_IDX_ACKVEC_ACK, 6);
    }
    if (periodic_due(f->rateparams_immed, f->rateparams_period, f->rateparams_last, now)) {
        adjust_interval(&interval, f->rateparams_period, ncomps == 0, false);
        int immed = f->rateparams_immed;
        consume(f, &f->rateparams_last, &f->rateparams_immed, now);
        uint32_t n = static_cast<uint32_t>(build_tlv_rateparams(s, buf + pos));
        if (zv_dbg_level() >= 2)
            zv_dbg("CTLMSG: Send RATEPARAMS phaseno %d seqno %d [count %d] immed %d period %d",
                   static_cast<int>(s->rates.phase), static_cast<int>(s->rates.seqno),
                   static_cast<int>(s->rates.unacked), immed,
                   static_cast<int>(f->rateparams_period));
        // Cleared after the log line, which still reports the count.
        s->rates.unacked = 0;
        wrote(VRELCTL_RATEPARAMS, VRELCTL_IDX_RATEPARAMS, n);
    }
    if (f->rateparams_ack_immed > 0) {
        int immed = f->rateparams_ack_immed;
        consume(f, nullptr, &f->rateparams_ack_immed, now);
        uint32_t n = static_cast<uint32_t>(build_tlv_rateparams_ack(s, buf + pos));
        if (zv_dbg_level() >= 2)
            zv_dbg("CTLMSG: Send RATEPARAMS_ACK ackno %d [count %d] immed %d ",
                   static_cast<int>(s->rates.ackno), static_cast<int>(s->rates.unacked), immed);
        s->rates.unacked = 0;
        wrote(VRELCTL_RATEPARAMS_ACK, VRELCTL_IDX_RATEPARAMS_ACK, n);
    }
    if (periodic_due(f->rateadapt_immed, f->rateadapt_period, f->rateadapt_last, now)) {
        adjust_interval(&interval, f->rateadapt_period, ncomps == 0, false);
        consume(f, &f->rateadapt_last, &f->rateadapt_immed, now);
        uint32_t n = static_cast<uint32_t>(build_tlv_rateadapt(s, buf + pos));
        wrote(VRELCTL_RATEADAPT, VRELCTL_IDX_RATEADAPT, n);
    }
    if (s->vl_local != nullptr && s->vl_local_on &&
        periodic_due(f->vlink_immed, f->vlink_period, f->vlink_last, now)) {
        // Built before the schedule is touched: when the builder writes nothing, the last-sent
        // time and the count stay as they are and the update is tried again in the next datagram.
        uint32_t n = static_cast<uint32_t>(build_tlv_vlink_update(s, buf + pos));
        if (n != 0) {
            adjust_interval(&interval, f->vlink_period, ncomps == 0, true);
            consume(f, &f->vlink_last, &f->vlink_immed, now);
            wrote(VRELCTL_VLINK, VRELCTL_IDX_VLINK, n);
        }
    }
    if (f->keepalive_immed > 0) {
        consume(f, nullptr, &f->keepalive_immed, now);
        c->keepalive_seq++;
        uint32_t n = static_cast<uint32_t>(build_tlv_keepalive(s, buf + pos));
        wrote(VRELCTL_KEEPALIVE, VRELCTL_IDX_KEEPALIVE, n);
    }
    // Sent a set number of times, at least one period apart, or once for an estimate. A count of 3
    // gives three sends and then silence until the schedule is set again. As with the link update,
    // an empty result uses up nothing.
    if (((f->jobsize_period != 0 && f->jobsize_count != 0) || f->jobsize_estimate) &&
        now >= f->jobsize_last && now - f->jobsize_last >= f->jobsize_period) {
        uint32_t n = static_cast<uint32_t>(build_tlv_jobsize(s, buf + pos));
        if (n != 0) {
            f->jobsize_last = now;
            if (f->jobsize_count > 0)
                f->jobsize_count--;
            f->jobsize_estimate = 0;
            wrote(VRELCTL_JOBSIZE, VRELCTL_IDX_JOBSIZE, n);
        }
    }
    if (f->jobsize_ack_immed > 0) {
        uint32_t n = static_cast<uint32_t>(build_tlv_jobsize_ack(s, buf + pos));
        // The count goes down even when the builder has written nothing, unlike the link and
        // job-size updates above.
        consume(f, nullptr, &f->jobsize_ack_immed, now);
        if (n != 0)
            wrote(VRELCTL_JOBSIZE_ACK, VRELCTL_IDX_JOBSIZE_ACK, n);
    }
    if (periodic_due(f->prog_immed, f->prog_period, f->prog_last, now)) {
        adjust_interval(&interval, f->prog_period, ncomps == 0, true);
        consume(f, &f->prog_last, &f->prog_immed, now);
        uint32_t n = static_cast<uint32_t>(build_tlv_sess_prog(s, buf + pos));
        wrote(VRELCTL_PROG, VRELCTL_IDX_PROG, n);
    }
    // The high half of the tick goes out only together with the low half. It is built with 0 to
    // fix its length and place, then rewritten below with the real tick.
    if ((mask & VRELCTL_NETTICK) && s->rtt_reverse_infer) {
        tickhi_pos = pos;
        uint32_t n = static_cast<uint32_t>(build_tlv_nettick_hi(buf + pos, 0));
        wrote(VRELCTL_NETTICK_HI, VRELCTL_IDX_NETTICK_HI, n);
    }
    f->next_send = now + interval;
    // What the immediate counts still hold repeats this datagram's news: not at once.
    if (f->due)
        f->repeat_at = now + VRELCTL_REPEAT_GAP;
    vrel_session_rate_unlock(s);
    // *len is still 0 here. The next send time has moved on all the same, so an empty build does
    // not come up again at once.
    if (mask == 0) {
        c->built_empty++;
        return 0;
    }
    // Taken only for a datagram that has components, so an empty build leaves no gap in the peer's
    // packet ids.
    uint32_t pkt_id =
        static_cast<uint32_t>(__atomic_add_fetch(&s->stats.ctl_sent, 1, __ATOMIC_RELAXED));
    buf[0] = s->sess_id;
    buf[1] = VREL_CTL_SESSCTL;
    zv_put_be16(buf + 2, 0);
    zv_put_be32(buf + 4, pkt_id);
    zv_put_be32(buf + 8, mask);
    // The same condition as in header_len, which reserved these 4 bytes.
    if (vrel_session_has_cipher(s))
        zv_put_be32(buf + 12, ++c->seq_out);
    if (zv_dbg_level() >= 2)
        zv_dbg("Built CTLMSG num_comps %d comps %x pkt_id %d", ncomps, mask,
               static_cast<int>(pkt_id));
    if (mask & VRELCTL_NETTICK) {
        // Both halves come from one reading; two readings could straddle a carry between the
        // 16-bit halves. This must come before vrel_msg_add_hash, because the digest covers these
        // bytes.
        uint32_t tick = ticker_get();
        c->tick_sent = static_cast<uint16_t>(tick);
        zv_put_be16(buf + tick_pos + 2, static_cast<uint16_t>(tick));
        if (mask & VRELCTL_NETTICK_HI)
            build_tlv_nettick_hi(buf + tickhi_pos, tick);
    }
    *len = pos + static_cast<uint32_t>(vrel_msg_add_hash(&s->security, buf, pos));
    return ncomps;
}

int parse_sess_control_hdr(vrel_session_t *s, const uint8_t *d, size_t len, vrel_sessctl_hdr_t *h,
                           uint32_t *hdr_len) {
    if (s == nullptr || d == nullptr || h == nullptr)
        return -1;
    // |len| leaves out the trailer. The function reads the header and, apart from the drop
    // counter, changes nothing in the session; commit_hdr stores the numbers later.
    bool cipher = vrel_session_has_cipher(s) != 0;
    if (cipher && len < VREL_SESSCTL_HDR_LEN_CIPHER) {
        zv_err("CTLMSG runt pdu (hdr w/security) len %d", static_cast<int>(len));
        return -1;
    }
    if (!cipher && len < VREL_SESSCTL_HDR_LEN) {
        zv_err("CTLMSG runt pdu (hdr generic) len %d", static_cast<int>(len));
        return -1;
    }
    if (d[1] != VREL_CTL_SESSCTL)
        return -1;
    h->sess_id = d[0];
    h->type = d[1];
    h->pkt_id = zv_get_be32(d + 4);
    h->comps = zv_get_be32(d + 8);
    h->seqno = 0;
    h->hdr_len = cipher ? VREL_SESSCTL_HDR_LEN_CIPHER : VREL_SESSCTL_HDR_LEN;
    if (cipher) {
        // Checked against the last accepted number but not recorded yet, since the signature has
        // still to be verified.
        h->seqno = zv_get_be32(d + 12);
        if (vrel_msg_check_seqno(h->seqno, s->stats.ctl_last_seq19) != 0) {
            vrel_stat_add(&s->stats.ctl_dropped_window, 1);
            return -1;
        }
    }
    if (d[0] != s->sess_id) {
        zv_err("CtlMsg sess ID mismatch %x != %x", d[0], s->sess_id);
        return -1;
    }
    if (hdr_len != nullptr)
        *hdr_len = h->hdr_len;
    return 0;
}

int parse_sess_control_comps(vrel_session_t *s, const vrel_sessctl_hdr_t *h, const uint8_t *comps,
                             size_t len, vrel_sessctl_rcvd_t *out, uint64_t rcvd_usec,
                             size_t *consumed) {
    // Cleared before any check, so a caller finds no results of an earlier datagram after a
    // failure.
    if (out != nullptr)
        *out = vrel_sessctl_rcvd_t{};
    if (consumed != nullptr)
        *consumed = 0;
    if (s == nullptr || h == nullptr || (comps == nullptr && len != 0))
        return -1;
    uint32_t mask = h->comps;
    vrel_ctl_state_t *c = s->ctl;
    vrelctl_ctlpdu_freq_t *f = s->ctl_freq;
    if (c == nullptr)
        return -1;

    // take_control has made this check already, before its commit; here it covers callers that
    // come in directly with a header and components.
    if (!fixed_components_ok(s, mask, comps, len))
        return -1;
    size_t p = 0;
    if (mask & VRELCTL_NETTICK) {
        // The low 16 bits of the peer's clock, kept with the local time of receipt. The high half,
        // when sent, comes as an option and is joined to it further down.
        c->peer_tick = static_cast<uint16_t>(zv_get_be16(comps + p + 2));
        c->peer_tick_usec = rcvd_usec;
        c->peer_tick_valid = 1;
        c->rcvd[VRELCTL_IDX_NETTICK]++;
        if (zv_dbg_level() >= 2)
            zv_dbg("CTLMSG: Rcvd NET tick %hu", c->peer_tick);
        p += 4;
    }
    if (mask & VRELCTL_ACKVEC) {
        c->rcvd[VRELCTL_IDX_ACKVEC]++;
        uint32_t seq = zv_get_be32(comps + p + 2);
        if (av_classify(seq, c->av_seq) == av_order::newer) {
            for (int i = 0; i < VREL_DSACK_ENTRIES; i++)
                c->av_rcvd[i] = zv_get_be32(comps + p + 6 + 4 * static_cast<size_t>(i));
            c->av_seq = seq;
            c->av_changed = 1;
            // The new vector itself counts as the first of the three that lead to an
            // acknowledgement.
            c->av_stale = 1;
            if (out != nullptr)
                out->av_new = 1;
            if (zv_dbg_level() >= 2) {
                char text[400];
                dsid_ackvec_sprintf(text, sizeof(text), c->av_rcvd);
                zv_dbg("CTLMSG: DSID AckVec rcvd [AV seqno %3d] ackvec[0:%d] %s",
                       static_cast<int>(seq), VREL_DSACK_ENTRIES - 1, text);
            }
        } else {
            // The same number again is a duplicate; an older one only arrived late. Both show that
            // the peer is still sending, so both raise av_stale.
            if (seq == c->av_seq)
                c->av_dups++;
            c->av_stale++;
            // A new vector sets the count to 1, so its second repeat makes 3 and schedules an
            // acknowledgement of the last vector taken. If none has gone out by then, 6 and 9
            // schedule it again.
            if (c->av_stale != 0 && c->av_stale % 3 == 0) {
                c->av_ackno = c->av_seq;
                vrelctl_dsid_ackvec_ack_sched_immed(f, 1);
                if (zv_dbg_level() >= 2)
                    zv_dbg("CTLMSG: una_cnt %d, send DSID ack ackno %d",
                           static_cast<int>(c->av_stale), static_cast<int>(c->av_ackno));
            }
        }
        p += VREL_SESSCTL_AV_LEN;
    }
    if (mask & VRELCTL_ACKVEC_ACK) {
        c->rcvd[VRELCTL_IDX_ACKVEC_ACK]++;
        uint32_t ackno = zv_get_be32(comps + p + 2);
        // Only an acknowledgement of the current vector stops the sending. If the vector has moved
        // from 4 to 5, an acknowledgement of 4 changes nothing and 5 goes on being sent.
        if (ackno == s->dsack_seq && f != nullptr) {
            {
                // The inner block releases the schedule's lock before the call that sets the
                // period.
                zv::mutex_guard g(&f->lock);
                f->ackvec_immed = 0;
            }
            vrelctl_dsid_ackvec_set_period(f, 0);
            if (zv_dbg_level() >= 2)
                zv_dbg("CTLMSG: Turning OFF dsid ackvecs seqno %d == ackno %d",
                       static_cast<int>(s->dsack_seq), static_cast<int>(ackno));
        }
        p += 6;
    }

    bool receiver = direction_of(s) == VREL_DIR_RECV;
    bool sender = direction_of(s) == VREL_DIR_SEND;
    bool rp = (mask & VRELCTL_RATEPARAMS) != 0;
    bool rp_ack = (mask & VRELCTL_RATEPARAMS_ACK) != 0;
    bool ra = (mask & VRELCTL_RATEADAPT) != 0;
    bool ka = (mask & VRELCTL_KEEPALIVE) != 0;
    // Link and job-size updates are acted on only by a receiver, the latter only with
    // precalculation switched on.
    bool vl = receiver && (mask & VRELCTL_VLINK) != 0;
    bool js = receiver && jobsize_mode(s) == VREL_PRECALC_YES && (mask & VRELCTL_JOBSIZE) != 0;
    bool js_ack = (mask & VRELCTL_JOBSIZE_ACK) != 0;
    bool tick_hi = s->rtt_reverse_infer && (mask & VRELCTL_NETTICK_HI) != 0;
    bool prog = (mask & VRELCTL_PROG) != 0;
    if (consumed != nullptr)
        *consumed = p;
    // None of the components left needs the option parser, so the rate lock is not taken. A
    // job-size acknowledgement can be handled from its mask bit alone.
    if (!(rp || rp_ack || ra || ka || vl || js || tick_hi || prog)) {
        // The repeats stop only once the precalculation has been reported. An acknowledgement that
        // comes earlier leaves the schedule running.
        if (js_ack && sender && jobsize_mode(s) == VREL_PRECALC_YES &&
            vrel_stat_get32(&s->stats.pre_state) == VREL_PRE_STATE_REPORTED)
            vrelctl_jobsize_set_period(f, 0, 0);
        if (out != nullptr)
            out->comps = mask;
        return 0;
    }

    vrel_session_rate_lock(s);
    // Taken under the rate lock and before the options are parsed, which write straight into the
    // session. The lock is held until settle_rateparams and settle_vlink have decided, so another
    // holder of it does not see values still under decision.
    vrel_rate_params_t saved = s->rates;
    uint64_t saved_cap = s->target_cap;
    vlink_saved vsaved = vl ? save_vlink(s->vl_remote) : vlink_saved{};
    if (rp && zv_dbg_level() >= 2)
        zv_dbg("CTLMSG: Parse rateparams comp (count %d)",
               static_cast<int>(c->rcvd[VRELCTL_IDX_RATEPARAMS]));
    if (rp_ack && zv_dbg_level() >= 2)
        zv_dbg("CTLMSG: Parse rateparams_ack comp (count %d)",
               static_cast<int>(c->rcvd[VRELCTL_IDX_RATEPARAMS_ACK]));
    if (ra && zv_dbg_level() >= 2)
        zv_dbg("CTLMSG: Parse rateadapt comp (count %d)",
               static_cast<int>(c->rcvd[VRELCTL_IDX_RATEADAPT]));
    if (ka && zv_dbg_level() >= 2)
        zv_dbg("CTLMSG: Parse keepalive comp (count %d)",
               static_cast<int>(c->rcvd[VRELCTL_IDX_KEEPALIVE]));
    if (vl && zv_dbg_level() >= 2)
        zv_dbg("CTLMSG: Parse vlink comp (count %d)", static_cast<int>(c->rcvd[VRELCTL_IDX_VLINK]));
    if (js)
        vrelctl_jobsize_ack_sched_immed(f, 1);
    if (js_ack && sender && jobsize_mode(s) == VREL_PRECALC_YES &&
        vrel_stat_get32(&s->stats.pre_state) == VREL_PRE_STATE_REPORTED)
        vrelctl_jobsize_set_period(f, 0, 0);

    if (process_vrel_opt(s, comps + p, len - p) != 0) {
        vrel_session_rate_unlock(s);
        return -1;
    }
    if (consumed != nullptr)
        *consumed = len;
    // Options are counted as received only after the whole option block has been parsed.
    if (rp)
        c->rcvd[VRELCTL_IDX_RATEPARAMS]++;
    if (rp_ack)
        c->rcvd[VRELCTL_IDX_RATEPARAMS_ACK]++;
    if (ra)
        c->rcvd[VRELCTL_IDX_RATEADAPT]++;
    if (ka)
        c->rcvd[VRELCTL_IDX_KEEPALIVE]++;
    if (vl)
        c->rcvd[VRELCTL_IDX_VLINK]++;
    if (js)
        c->rcvd[VRELCTL_IDX_JOBSIZE]++;
    if (prog)
        c->rcvd[VRELCTL_IDX_PROG]++;

    if (tick_hi) {
        c->rcvd[VRELCTL_IDX_NETTICK_HI]++;
        // Joins the two 16-bit halves: a high half of 1 and a low half of 2 give 0x00010002, or
        // 65538. It is paired with the local tick for the one-way time estimate.
        uint32_t full = static_cast<uint32_t>(c->peer_tick_hi) << 16 | c->peer_tick;
        r_ott_record_new(&s->ott, static_cast<int32_t>(full), static_cast<int32_t>(ticker_get()));
        r_ott_update(&s->ott);
    }
    // An acknowledgement of older parameters must not stop the updates, or the peer might never
    // get the current ones.
    if (rp_ack && s->rates.rcvd_ackno == s->rates.seqno)
        vrelctl_rateparams_update_set_period(f, 0);
    if (rp) {
        settle_rateparams(s, saved, saved_cap);
        if (out != nullptr)
            out->rp_taken = 1;
    }
    if (vl)
        settle_vlink(s, vsaved);
    // Released before the precalculation event is sent below.
    vrel_session_rate_unlock(s);

    if (ka && zv_dbg_level() >= 2 && c != nullptr)
        zv_dbg("CTLMSG: Recd KEEPALIVE seqno %u", c->peer_keepalive_seq);
    if (js) {
        if (zv_dbg_level() >= 2)
            zv_dbg("CTLMSG: Recd JOBSIZE msg");
        if (s->events != nullptr)
            vrel_event_snd(s->events, VREL_EVENT_PRECALC, s);
    }
    if (prog && zv_dbg_level() >= 2)
        zv_dbg("CTLMSG: Recd SESSION PROG msg [%llu-%llu]", static_cast<ull>(c->peer_next_block),
               static_cast<ull>(c->peer_low_block));
    if (out != nullptr)
        out->comps = mask;
    return 0;
}

// |len| leaves out the trailer, whose bytes must follow directly behind the message, because the
// signature check reads them there.
int parse_sess_control(vrel_session_t *s, const uint8_t *d, size_t len, vrel_sessctl_rcvd_t *out) {
    if (out != nullptr)
        *out = vrel_sessctl_rcvd_t{};
    vrel_sessctl_hdr_t h{};
    if (parse_sess_control_hdr(s, d, len, &h, nullptr) != 0)
        return -1;
    return take_control(s, d, len, h, out);
}

// Here |len| includes the trailer, unlike in parse_sess_control. The pieces are copied into one
// buffer because the header parser and the digest need contiguous bytes.
int parse_sess_control_dbuf(vrel_session_t *s, const struct iovec *vec, int count, size_t len,
                            vrel_sessctl_rcvd_t *out) {
    if (out != nullptr)
        *out = vrel_sessctl_rcvd_t{};
    if (s == nullptr)
        return -1;
    // The type byte is read from the first piece before anything is gathered, so that piece must
    // hold at least 2 bytes.
    if (vec == nullptr || count < 1 || vec[0].iov_base == nullptr || vec[0].iov_len < 2) {
        zv_err("CTLMSG runt dbuf (vec[0])");
        return -1;
    }
    const auto *first = static_cast<const uint8_t *>(vec[0].iov_base);
    if (len < 2 || first[1] != VREL_CTL_SESSCTL) {
        zv_err("discarding datagram invalid type %x", first[1]);
        return -1;
    }
    uint32_t trailer = vrel_ctl_trailer_len(s);
    // Also keeps len - trailer below from wrapping around.
    if (len < trailer + 2) {
        if (zv_dbg_level() >= 1)
            zv_dbg("runt control message len %u, packet discarded", static_cast<unsigned>(len));
        vrel_stat_add(&s->stats.ctl_dropped_sig, 1);
        return -1;
    }
    /* Control datagrams are small: gather the pieces into one buffer, within what they hold. */
    uint8_t buf[VREL_SESSCTL_MAX_RCV];
    if (len > sizeof(buf)) {
        zv_err("CTLMSG oversized control message len %zu", len);
        return -1;
    }
    size_t got = 0;
    for (int i = 0; i < count && got < len; i++) {
        if (vec[i].iov_base == nullptr)
            break;
        // Takes no more than is still missing: for a length of 40 and pieces of 16 and 100 bytes
        // it copies 16 and then 24.
        size_t n = vec[i].iov_len < len - got ? vec[i].iov_len : len - got;
        memcpy(buf + got, vec[i].iov_base, n);
        got += n;
    }
    // The pieces held fewer bytes than |len| claims. The rest of the buffer is uninitialised and
    // must not be parsed.
    if (got < len) {
        zv_err("CTLMSG runt dbuf (vec[1])");
        return -1;
    }
    vrel_sessctl_hdr_t h{};
    // Only the message length is passed on; the trailer stays behind it in the buffer, where
    // take_control looks for it.
    if (parse_sess_control_hdr(s, buf, len - trailer, &h, nullptr) != 0)
        return -1;
    return take_control(s, buf, len - trailer, h, out);
}

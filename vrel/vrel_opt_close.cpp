/*
 * vrel_opt_close.cpp - writer of the close-session TLV list.
 */
#include "vrel_opt_close.h"

#include <string.h>

#include "vrel_opt_sess.h"
#include "vrel_session_def.h"
#include "vrel_tlv.h"
#include "zv_log.h"

// Turns this side's own result of a session into the close-session TLV list at dst and returns its
// length. The session's direction picks which of the two side results is read and which side-only
// entries join the common ones: progress for a receiver, retransmitted blocks and data-session
// counters for a sender. Entries go out in one pass through a single encoder, so the bytes used so
// far are the only state carried between steps.
int build_tlv_sess_close(uint8_t *dst, vrel_session_t *s) {
    if (dst == nullptr || s == nullptr)
        return 0;
    bool sender = s->def != nullptr && s->def->direction == VREL_DIR_SEND;
    bool receiver = s->def != nullptr && s->def->direction == VREL_DIR_RECV;
    // A session without a definition, or with a direction other than send, reports the receiver's
    // result but gets neither side's extra entries.
    const vrel_sess_result_t *own = sender ? &s->sender_result : &s->receiver_result;

    vrel_tlv_enc_t enc;
    vrel_tlv_enc_init(&enc, dst, VREL_TLV_LIST_MAX);
    vrel_tlv_put_u32(&enc, VREL_SESS_ERRCODE, static_cast<uint32_t>(own->errcode));
    if (own->errtext_len != 0) {
        /* The field's own bound, whatever the recorded length says. */
        size_t n = strnlen(own->errtext, VREL_RESULT_TEXT_MAX);
        char text[VREL_RESULT_TEXT_SIZE];
        memcpy(text, own->errtext, n);
        text[n] = '\0';
        // The terminator counts in the length, so "abc" goes out as 4 bytes.
        vrel_tlv_put(&enc, VREL_SESS_ERRTEXT, static_cast<uint32_t>(n + 1), text);
    }
    vrel_tlv_put_u32(&enc, VREL_SESS_RTT, own->rtt_ms);
    vrel_tlv_put_u32(&enc, VREL_SESS_REX_RTT, own->rex_rtt_ms);
    if (sender)
        vrel_tlv_put_u64(&enc, VREL_SESS_REX_BLOCKS, own->rex_blocks);
    vrel_tlv_put_u64(&enc, VREL_SESS_TOTAL_BLOCKS, own->total_blocks);
    vrel_tlv_put_u64(&enc, VREL_SESS_CTL_SENT, own->ctl_sent);
    vrel_tlv_put_u64(&enc, VREL_SESS_CTL_RCVD, own->ctl_rcvd);
    vrel_tlv_put_u64(&enc, VREL_SESS_REXREQ_SENT, own->rexreq_sent);
    vrel_tlv_put_u64(&enc, VREL_SESS_REXREQ_RCVD, own->rexreq_rcvd);
    if (receiver) {
        // Its progress block as it stands at the end, the figures a statistics datagram
        // carries: the sender learns the last second's bytes only from here.
        vrel_tlv_put_u64(&enc, VREL_SESS_RCV_PROGRESS1, vrel_stat_get(&s->stats.xfer_bytes));
        vrel_tlv_put_u64(&enc, VREL_SESS_RCV_PROGRESS2, vrel_stat_get(&s->stats.file_bytes));
        vrel_tlv_put_u64(&enc, VREL_SESS_RCV_PROGRESS3, vrel_stat_get(&s->stats.elapsed_usec));
    }
    if (sender) {
        // Counter i takes the type i places after the first. The fifteenth stands outside this
        // run, because the type after the fourteenth belongs to the byte total.
        for (uint32_t i = 0; i < 14; i++)
            vrel_tlv_put_u32(&enc, VREL_SESS_DS_STATS_FIRST + i, own->ds_stats.counts[i]);
        vrel_tlv_put_u32(&enc, VREL_SESS_DS_STATS_15, own->ds_stats.counts[14]);
        vrel_tlv_put_u64(&enc, VREL_SESS_DS_STATS_BYTES, own->ds_stats.bytes);
    }
    zv_dbg("Close Session TLV: len=%d", static_cast<int>(enc.used));
    return static_cast<int>(enc.used);
}

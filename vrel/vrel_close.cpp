/*
 * vrel_close.cpp - AddPath sending, the CloseSession exchange and the end
 * of a session.
 */
#include "vrel_close.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "vrel_bwsched.h"
#include "vrel_drx.h"
#include "vrel_dthread.h"
#include "vrel_dtx.h"
#include "vrel_event.h"
#include "vrel_hs_internal.h"
#include "vrel_manifest.h"
#include "vrel_mem.h"
#include "vrel_pdu.h"
#include "vrel_rate.h"
#include "vrel_rex.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_sessctl.h"
#include "vrel_vlink.h"
#include "vrel_vlink_session.h"
#include "zv_log.h"
#include "zv_queue.h"

namespace {

std::atomic<const vrel_close_ops_t *> g_ops{nullptr};
vrel_close_ops_t g_ops_store;

/* The wait for the close of a peer found silent (ms). */
constexpr int32_t kSilentPeerCloseMs = 3000;

/*
 * The wait for the peer's CloseSession, ms: the larger of session_timeout_sec
 * and the close time-out once the session negotiated (the peer may still be
 * finishing its files), else session_timeout_sec alone: a peer whose session
 * never got that far has nothing to finish, and one that does not answer is
 * not waited for longer than any other message.
 */
int32_t close_timeout_ms(const vrel_session_t *s) {
    // A peer the data threads gave up on for its silence (nothing from it for the silence
    // limit) is not waited for another session time-out: a live one whose datagrams went
    // astray has timed out too by now, within a second or two, and sends its close.
    if (vrel_flag_get(&s->tx_abort) == VREL_TX_ABORT_SILENCE ||
        vrel_flag_get(&s->rx_abort) == VREL_RX_ABORT_SILENCE)
        return kSilentPeerCloseMs;
    int64_t ms = vrel_hs::timeout_ms();
    // The state word itself: a recorded error makes vrel_session_state_get say "failed".
    const uint16_t state = std::atomic_ref<uint16_t>(const_cast<uint16_t &>(s->state)).load();
    const bool negotiated = state >= VREL_SESSION_READY && state < VREL_SESSION_FAILED;
    int64_t close_ms = static_cast<int64_t>(s->close_timeout) * 1000;
    if (negotiated && close_ms > ms)
        ms = close_ms;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

/*
 * A cancelled session still takes the peer's close that comes within this time (ms) of the
 * cancel, or of the exchange's start when the cancel came first: a peer told of the cancel
 * answers at once, and its word is the session's verdict. Past it the wait ends.
 */
constexpr int32_t kCancelGraceMs = 500;
/* The slices in which the wait for the peer's next PDU looks for a cancel (ms). */
constexpr int32_t kCancelLookMs = 100;

bool cancelled(vrel_session_t *s) {
    return std::atomic_ref<uint8_t>(s->close_cancel).load() != 0;
}

/*
 * Reads |len| bytes of the peer's next PDU into |buf| (|*got| of them) in slices that look for
 * the application's cancel: before the PDU's first byte within what |wait| has left, from that
 * byte on within |clock|'s time (the caller gave it the session time-out); once the application
 * cancelled, within the grace as well (|grace|, started here when this exchange first sees the
 * cancel; |*graced| tells), also in the middle of a PDU the peer has begun. Returns 0 with
 * |*got| bytes (fewer than |len| when the data ended); ETIMEDOUT when the time ran out (|*got|
 * may be non-zero: a PDU the peer left unfinished); ECANCELED when the grace ran out first;
 * another error of the feed.
 */
int read_close_part(vrel_session_t *s, uint8_t *buf, size_t len, size_t *got,
                    const vrel_msg_clock_t *wait, vrel_msg_clock_t *grace, bool *graced,
                    vrel_msg_clock_t *clock) {
    *got = 0;
    while (*got < len) {
        if (!*graced && cancelled(s)) {
            zv_log("Session cancelled: its close waits at most %d ms more for the peer's",
                   kCancelGraceMs);
            vrel_msg_clock_init(grace, kCancelGraceMs);
            vrel_msg_clock_start(grace);
            *graced = true;
        }
        const bool begun = clock->first_ms != 0;
        const int32_t bound = vrel_msg_clock_left(begun ? clock : wait);
        int32_t left = bound;
        if (*graced && vrel_msg_clock_left(grace) < left)
            left = vrel_msg_clock_left(grace);
        if (left == 0)
            return *graced && bound > 0 ? ECANCELED : ETIMEDOUT;
        const int32_t slice = left < kCancelLookMs ? left : kCancelLookMs;
        // The slice bounds this read alone; the PDU's own time is |clock|'s.
        vrel_msg_clock_t piece;
        vrel_msg_clock_init(&piece, slice);
        if (begun)
            vrel_msg_clock_start(&piece);
        size_t n = 0;
        const int rc = vrel_hs::ctl_read_msg(s, buf + *got, len - *got, &n, slice, &piece);
        if (n > 0 && !begun)
            vrel_msg_clock_start(clock);
        *got += n;
        if (rc == ETIMEDOUT || (rc == 0 && n > 0))
            continue;
        return rc; // 0 without a byte: the data ended
    }
    return 0;
}

/*
 * The peer's CloseSession did not come whole: |rc| is how its read ended (ETIMEDOUT: the time,
 * |seconds|, ran out; else the connection ended or broke). The code names the cause, and its
 * message begins with that code's text, unless a cause is recorded already. Returns -1.
 */
int close_not_received(vrel_session_t *s, int rc, int32_t seconds) {
    if (rc == ETIMEDOUT)
        vrel_error_noclobber(&s->error, VREL_E_CONNECTION_TIMEOUT,
                             "%s: no Close Session from the peer within %d s",
                             vrel_errno2str(VREL_E_CONNECTION_TIMEOUT), static_cast<int>(seconds));
    else
        vrel_error_noclobber(&s->error, VREL_E_CONNECTION_LOST,
                             "%s: the connection ended before the peer's Close Session (%s)",
                             vrel_errno2str(VREL_E_CONNECTION_LOST), vrel_hs::feed_error(s));
    return -1;
}

/* The application's cancel ends the wait for the peer's close: 68 unless the session has a
   verdict already. Returns -1. */
int cancelled_close(vrel_session_t *s) {
    zv_log("Close Session of the peer not awaited: the session was cancelled");
    vrel_error_noclobber(&s->error, VREL_E_USER_ABORTED_SESSION,
                         "Session cancelled during its close");
    return -1;
}

bool feed_open(const vrel_session_t *s) {
    return s->feed != nullptr && s->feed->rfd >= 0 && s->feed->wfd >= 0;
}

/* Error 76 for failed transfers with different codes, else their one code unless it is 90, with
   the text the files gave when they all gave one (it names their cause: a source that changed
   while it was sent is a read failure of its own kind). */
void settle_transfer_failures(vrel_session_t *s) {
    if (s->error.code != 0)
        return;
    if (s->xfer_fail_marker == 2) {
        vrel_error(&s->error, VREL_E_TRANSFERS_FAILED, nullptr);
    } else if (s->xfer_fail_marker == 1 && s->xfer_fail_code != 0 &&
               s->xfer_fail_code != VREL_E_USER_ABORTED_TRANSFER) {
        s->xfer_fail_text[sizeof(s->xfer_fail_text) - 1] = '\0';
        if (s->xfer_fail_text[0] != '\0')
            vrel_error(&s->error, s->xfer_fail_code, "%s", s->xfer_fail_text);
        else
            vrel_error(&s->error, s->xfer_fail_code, nullptr);
    }
}

/* Closes a descriptor of the session, logging a failure. */
void close_udp(vrel_session_t *s, int32_t *fd) {
    if (*fd < 0)
        return;
    if (close(*fd) != 0)
        zv_log("VREL %s failed to close UDP socket, errno=%d", s->role != nullptr ? s->role : "-",
               errno);
    *fd = -1;
}

void teardown(vrel_session_t *s) {
    /* Manifest name, measurement record, scheduler, one-way transit. */
    free(s->manifest_buf);
    s->manifest_buf = nullptr;
    vrel_mem_free(s->bwmeas);
    s->bwmeas = nullptr;
    if (s->vl_local != nullptr)
        vrel_session_unschedule_bwevents(s->vl_local);
    if (s->bwsched_ref) {
        vrel_bw_scheduler_term();
        s->bwsched_ref = 0;
    }
    r_ott_fini(&s->ott);
    /* Virtual links, rate modules, autocorrection. */
    vrel_vlink_destroy(s->vl_local);
    vrel_vlink_destroy(s->vl_remote);
    s->vl_local = nullptr;
    s->vl_remote = nullptr;
    s->vl_local_on = 0;
    s->vl_remote_on = 0;
    vrel_rate_module_set_destroy(&s->rate_modules);
    s->net_module = nullptr;
    s->io_module = nullptr;
    vrel_brtt_autocorrect_destroy(&s->brtt_ac);
    const vrel_close_ops_t *ops = g_ops.load();
    if (s->head.ds_flag && ops != nullptr && ops->show_ds_stats != nullptr)
        ops->show_ds_stats(s->def != nullptr && s->def->direction == VREL_DIR_SEND);
    s->head.run_state = (s->head.run_state & ~VREL_RUNSTATE_MASK) | VREL_RUNSTATE_FINISHED;
    if (s->rex != nullptr) {
        rex_fini(s->rex);
        vrel_mem_free(s->rex);
        s->rex = nullptr;
    }
    vrel_mem_free(s->io_rtt);
    s->io_rtt = nullptr;
    cleanup_security_key_contexts(&s->security);
}

/* The remaining parts of the defaults: the add-path queue (its result), then the locks. */
int release_rest(vrel_session_t *s) {
    int rc = 0;
    if (s->addpath_q != nullptr) {
        zv_concurrent_queue_shutdown(s->addpath_q);
        rc = zv_concurrent_queue_destroy(&s->addpath_q);
        s->addpath_q = nullptr;
    }
    vrel_session_release(s);
    return rc < 0 ? rc : 0;
}

} // namespace

void vrel_close_set_ops(const vrel_close_ops_t *ops) {
    if (ops == nullptr) {
        g_ops.store(nullptr);
        return;
    }
    g_ops.store(nullptr);
    g_ops_store = *ops;
    g_ops.store(&g_ops_store);
}

int vrel_sess_addpath_msg_send(vrel_session_t *s) {
    if (s == nullptr || s->def == nullptr || s->feed == nullptr)
        return -1;
    vrel_session_def_t *def = s->def;
    if (def->addpath_state != VREL_ADDPATH_BUF_PACKED) {
        zv_dbg("Arg path chunk still being packed, deferring until next loop");
        return VREL_ADDPATH_NOT_READY;
    }
    size_t put = 0;
    int rc = vrel_hs::ctl_write(s, def->addpath_buf, def->addpath_len, &put, vrel_hs::timeout_ms());
    if (rc != 0 || put != def->addpath_len) {
        zv_err("Failed to send Add Path Session, %s (errno=%d)", vrel_hs::feed_error(s),
               rc != 0 ? rc : ETIMEDOUT);
        vrel_error_noclobber(&s->error, VREL_E_DATA_RECEPTION, "Add paths to session failed");
        return -1;
    }
    def->sources_sent += def->addpath_paths;
    def->addpath_paths = 0;
    const vrel_close_ops_t *ops = g_ops.load();
    if (ops != nullptr && ops->addpath_release != nullptr)
        ops->addpath_release(s);
    else
        def->addpath_state = VREL_ADDPATH_BUF_FREE;
    zv_dbg("Send Add Path Session PDU, rc %d", rc);
    return 0;
}

int vrel_sess_close_msg_send(vrel_session_t *s) {
    if (s == nullptr || s->feed == nullptr)
        return -1;
    uint16_t len = 0;
    int rc = build_close_session_msg(s, s->ctl_buf, &len);
    if (rc < 0) {
        zv_err("Failed to build Close Session PDU, rc %d", rc);
        return rc;
    }
    zv_dbg("Build Close Session PDU, rc %d", rc);
    s->ctl_len = len;
    size_t put = 0;
    rc = vrel_hs::ctl_write(s, s->ctl_buf, len, &put, vrel_hs::timeout_ms());
    if (rc == 0 && put == len) {
        zv_dbg("Send Close Session PDU, rc %d", rc);
        return 0;
    }
    zv_err("Failed to send Close Session, %s (errno=%d)", vrel_hs::feed_error(s),
           rc != 0 ? rc : ETIMEDOUT);
    // A write that did not go through in time, or a connection that broke under it.
    if (rc == 0 || rc == ETIMEDOUT)
        vrel_error_noclobber(&s->error, VREL_E_CONNECTION_TIMEOUT,
                             "%s: the Close Session could not be sent within %d s",
                             vrel_errno2str(VREL_E_CONNECTION_TIMEOUT),
                             static_cast<int>(vrel_hs::timeout_ms() / 1000));
    else
        vrel_error_noclobber(&s->error, VREL_E_CONNECTION_LOST,
                             "%s: the Close Session could not be sent (%s)",
                             vrel_errno2str(VREL_E_CONNECTION_LOST), vrel_hs::feed_error(s));
    return -1;
}

int vrel_sess_close_msg_recv(vrel_session_t *s) {
    if (s == nullptr || s->feed == nullptr)
        return -1;
    int32_t tmout = close_timeout_ms(s);
    // The close wait bounds the whole exchange, however many other PDUs the peer sends first;
    // each PDU, once begun, has the session time-out.
    vrel_msg_clock_t wait;
    vrel_msg_clock_init(&wait, tmout);
    vrel_msg_clock_start(&wait);
    vrel_msg_clock_t grace;
    bool graced = false;
    int ignored = 0;
    for (;;) {
        vrel_pdu_hdr_t hdr;
        vrel_msg_clock_t clock;
        vrel_msg_clock_init(&clock, vrel_hs::timeout_ms());
        int rc = 0;
        if (s->close_rcvd) {
            /* The data-session layer met the peer's CloseSession header first. */
            vrel_pdu_hdr_put(s->ctl_buf, VREL_PDU_CLOSE_SESSION, 0, s->close_hdr_len);
            s->close_rcvd = 0;
            vrel_msg_clock_start(&clock);
            zv_dbg("Already decoded close-session HDR (len %d)", s->close_hdr_len);
        } else {
            size_t got = 0;
            rc = read_close_part(s, s->ctl_buf, VREL_PDU_HDR_LEN, &got, &wait, &grace, &graced,
                                 &clock);
            if (rc == ECANCELED || ((rc != 0 || got != VREL_PDU_HDR_LEN) && cancelled(s)))
                return cancelled_close(s);
            if (rc != 0 || got != VREL_PDU_HDR_LEN) {
                zv_err("Failed to receive Close Session, %s (errno=%d) timeout:%d, rsize:%zu",
                       vrel_hs::feed_error(s), rc != 0 ? rc : ETIMEDOUT, tmout / 1000, got);
                return close_not_received(s, rc, (got > 0 ? vrel_hs::timeout_ms() : tmout) / 1000);
            }
        }
        vrel_pdu_hdr_get(s->ctl_buf, VREL_PDU_HDR_LEN, &hdr);
        if (hdr.len < VREL_PDU_HDR_LEN || hdr.len > VREL_PDU_MAX_LEN) {
            zv_err("Failed to receive Close Session, %s (errno=%d)", "invalid PDU length", EPROTO);
            vrel_error_noclobber(&s->error, VREL_E_DATA_RECEPTION,
                                 "%s: a PDU of the peer's close has an invalid length (%u)",
                                 vrel_errno2str(VREL_E_DATA_RECEPTION),
                                 static_cast<unsigned>(hdr.len));
            return -1;
        }
        size_t rest = hdr.len - VREL_PDU_HDR_LEN, got = 0;
        if (rest > 0) {
            rc = read_close_part(s, s->ctl_buf + VREL_PDU_HDR_LEN, rest, &got, &wait, &grace,
                                 &graced, &clock);
            if (rc == ECANCELED)
                return cancelled_close(s);
            if (rc != 0 || got != rest) {
                zv_err("Failed to receive Close Session, %s (errno=%d)", vrel_hs::feed_error(s),
                       rc != 0 ? rc : ETIMEDOUT);
                return close_not_received(s, rc, vrel_hs::timeout_ms() / 1000);
            }
        }
        s->ctl_len = hdr.len;
        if (hdr.type == VREL_PDU_CLOSE_SESSION) {
            if (ignored > 0)
                zv_dbg("Ignored %d non-close PDUs", ignored);
            rc = parse_close_session_msg(s, s->ctl_buf, hdr.len);
            if (rc < 0)
                zv_err("Failed to parse Close Session PDU, rc %d", rc);
            return rc;
        }
        if (ignored++ == 0)
            zv_dbg("Ignore non-close PDU, type %d", hdr.type);
    }
}

int vrel_session_close(vrel_session_t *s, int quiet, int code, const char *text, int fini) {
    if (s == nullptr)
        return -1;
    zv_dbg("vrel_session_close");
    std::atomic_ref<uint8_t>(s->closing).store(1);
    if (code != 0 && text != nullptr && text[0] != '\0')
        vrel_error(&s->error, code, "%s", text);

    if (!s->server && s->open_marker == 0) {
        /* Never opened: nothing went to the peer, so nothing is exchanged. */
        vrel_hs::client_rate_defaults(s);
        if (s->head.ds_flag) {
            vrel_event_snd(s->events, VREL_EVENT_SESSION_START, s);
            if (!quiet)
                vrel_event_snd(s->events, VREL_EVENT_SESSION_STOP, s);
        }
        cleanup_security_key_contexts(&s->security);
        vrel_event_stop(s);
        vrel_event_fini(s);
        if (fini)
            vrel_session_fini(s);
        release_rest(s);
        return 0;
    }

    settle_transfer_failures(s);
    vrel_session_role_init(s);
    s->own_result->errtext[0] = '\0';
    s->own_result->errtext_len = 0;

    if (s->error.code != VREL_E_BAD_PROTOCOL && feed_open(s)) {
        if (s->close_rcvd) {
            vrel_sess_close_msg_recv(s);
            vrel_sess_close_msg_send(s);
        } else {
            vrel_sess_close_msg_send(s);
            vrel_sess_close_msg_recv(s);
        }
    } else if (feed_open(s)) {
        // The stream is out of step: nothing more can be said on it, and the end of data tells
        // the peer at once instead of leaving it to wait for a close that never comes.
        (void)zv_feed_send_eof(s->feed);
    }
    // A sender's figures are the receiver's: its close carries its last count, the bytes of
    // the session's last second among them, which no statistics datagram reported.
    vrel_session_take_receiver_progress(s);

    const vrel_sess_result_t *peer = s->peer_result;
    int32_t own = s->error.code;
    bool sends = s->def != nullptr && s->def->direction == VREL_DIR_SEND;
    if (sends && peer->errcode == own && own >= VREL_E_VALIDATION_START &&
        own <= VREL_E_VALIDATION_THRESHOLD && peer->errtext[0] != '\0')
        vrel_error(&s->error, own, "%s", peer->errtext);
    if (s->error.code != 0)
        zv_log("VREL %s had error, errcode %d errstr [%s]", s->role, s->error.code,
               s->error.message);
    if (peer->errcode != 0)
        zv_log("Peer VREL %s had error, errcode %d errstr [%s]", s->peer_role, peer->errcode,
               peer->errtext);
    else
        zv_dbg("Peer VREL %s reports all OK", s->peer_role);
    /* Only a code this end knows replaces the peer abort (or the code its abort named by its
       message): the session never ends with a code that names nothing, or a negative one that
       callers take for a failed call. */
    if ((s->error.code == VREL_E_PEER_ABORTED || s->error_named_by_peer) &&
        vrel_error_code_known(peer->errcode) && peer->errcode != s->error.code)
        vrel_error(&s->error, peer->errcode, "%s", peer->errtext);

    close_udp(s, &s->udp_fd);
    close_udp(s, &s->listen_fd);
    if (s->def != nullptr && s->def->manifest &&
        (s->def->direction == VREL_DIR_SEND || s->def->direction == VREL_DIR_RECV) &&
        file_manifest_fini(s) != 0)
        zv_err("Failed to clean up file manifest");
    if (s->head.ds_flag)
        vrel_event_snd(s->events, VREL_EVENT_SESSION_STOP, s);
    vrel_event_stop(s);
    vrel_event_fini(s);

    teardown(s);
    if (fini)
        vrel_session_fini(s);
    return release_rest(s);
}

/*
 * vrel_dtx.cpp - the data transmitter.
 */
#include "vrel_dtx.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "vrel_bwsched.h"
#include "vrel_conf.h"
#include "vrel_ctldgram.h"
#include "vrel_ctlsched.h"
#include "vrel_dshooks.h"
#include "vrel_dthread.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_io.h"
#include "vrel_mem.h"
#include "vrel_ott.h"
#include "vrel_pace.h"
#include "vrel_protover.h"
#include "vrel_rateparams.h"
#include "vrel_rbt.h"
#include "vrel_sessctl.h"
#include "vrel_session_types.h"
#include "vrel_udp.h"
#include "vrel_udp_txq.h"
#include "vrel_vlink.h"
#include "vrel_vlink_session.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_time.h"

namespace {

using ull = unsigned long long;

/* Receive buffer of the transmitter (largest datagram). */
constexpr size_t k_rcv_buf = 65535;
constexpr int k_rcv_burst = 64; /* queued datagrams taken before the pace is looked at again */
/* Wait of an idle transmitter (us). */
constexpr uint32_t k_idle_wait = 100000;
/* A read stall longer than this resends the previous block (us). */
constexpr uint64_t k_stall_resend = 99999;

/* Results of one datagram of a batch. */
enum send_result { k_queued = 0, k_not_sent = 1 };

/* A datagram waiting in the send queue: what its send settles. */
struct queued_dgram {
    uint64_t block;    /* its block */
    bool rex;          /* a retransmission */
    bool stall_resend; /* a new block sent again in a read stall */
};

} // namespace

/* The transmitter's private state (|tx| of the session). */
struct vrel_dtx {
    uint64_t ref;          /* when the last batch was sent (monotonic us) */
    uint32_t target;       /* wait after |ref| before the next batch (us) */
    uint32_t debt;         /* lateness carried into later batches (us) */
    uint64_t sec_mark;     /* start of the current second */
    uint64_t eval_mark;    /* last bandwidth-schedule evaluation */
    int sent_this_sec;     /* something was sent in the current second */
    uint64_t rate_for_t;   /* calc_rate for which |target| was computed */
    uint64_t fixed_target; /* the fixed policy's target last paced at */
    int l1, l2;            /* tick kinds of the last two datagrams sent */
    int stalls;            /* read stalls in a row */
    uint64_t stall_start;
    int ctl_pending;      /* a session-control datagram is due */
    uint8_t timed_out;    /* the inactivity timer fired */
    uint64_t word_usec;   /* the receiver's last progress, or the last check that awaited none */
    uint64_t held_mark;   /* the most blocks the receiver said it holds, as its lowest block
                             lacked or its whole blocks of file bytes, never past what was sent:
                             only ever rises */
    uint64_t files_acked; /* files the receiver's acknowledgement vectors completed */
    uint64_t files_seen;  /* |files_acked| at the last check */
    int adaptive;         /* the policy varies the rate */
    int sched_trunk;      /* the outgoing trunk's capacity is a bandwidth schedule */
    uint64_t seconds;     /* seconds elapsed */
    uint64_t prog[3];     /* progress snapshot: the three live progress counters */
    uint64_t prog_elapsed;
    uint64_t start_usec, end_usec;
    struct timeval start_time, end_time;
    vrel_vlink_notify_t notify; /* the local link's hook into the schedule */
    vrel_udp_txq_t txq;         /* the batch's datagrams until they are sent together */
    queued_dgram queued[VREL_UDP_TXQ_MAX];
    uint8_t rbuf[k_rcv_buf]; /* the datagram received last */
    uint8_t cbuf[VREL_SESSCTL_BUF];
};

namespace {

vrel_dthread_desc_t desc_of(vrel_session_t *s) {
    return vrel_dthread_desc_t{"zv-dtx",       &s->tx_shutdown, &s->tx_abort,    &s->tx_running,
                               &s->tx_started, &s->tx_thread,   data_transmitter};
}

int finish(vrel_session_t *s, int set_shutdown, const char *what) {
    vrel_dthread_desc_t d = desc_of(s);
    zv_thread_t handle = s->tx_thread;
    int rc = vrel_dthread_stop(s, &d, set_shutdown);
    if (rc != 0) {
        zv_err("Error terminating data thread %lu, errno=%d", static_cast<unsigned long>(handle),
               rc);
        return -1;
    }
    if (zv_dbg_level() > 1)
        zv_dbg("%s_data_transfer: zv_thread_join returned %d", what, rc);
    return 0;
}

bool shutting_down(vrel_session_t *s) {
    return vrel_flag_get(&s->tx_shutdown) != 0;
}

void shut(vrel_session_t *s, vrel_tx_abort_reason_t reason) {
    if (reason != 0)
        vrel_flag_set(&s->tx_abort, reason);
    vrel_flag_set(&s->tx_shutdown, 1);
}

void vlink_immed(void *ctx, int count) {
    auto *s = static_cast<vrel_session_t *>(ctx);
    vrelctl_vlink_update_sched_immed(s->ctl_freq, count);
}

bool has_vlink(const vrel_session_t *s) {
    return s->vl_local != nullptr && s->vl_local_on;
}

/* The datagram's wire size as a virtual link counts it. */
uint32_t wire_size(const vrel_session_t *s) {
    return vrel_pace_wire_bytes(s->block_size, vrel_session_has_cipher(s), s->ipv6);
}

/* The length of the session's data datagrams. */
uint32_t dgram_size(const vrel_session_t *s) {
    return s->block_size +
           (vrel_session_has_cipher(s) ? VREL_DGRAM_OVERHEAD_CIPHER : VREL_DGRAM_OVERHEAD);
}

/* Computes whether the outgoing trunk's capacity is a bandwidth schedule. */
int trunk_is_schedule(vrel_session_t *s) {
    if (!has_vlink(s))
        return 0;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    int r = uos != nullptr &&
            vlink_trunk_capacity_is_schedule(vrel_vlink_trunk_of(uos, VREL_VLINK_DIR_SEND));
    conf_uos_release(uos);
    return r;
}

/* ---- Receiving while waiting ---- */

/* Handles one received datagram of |n| bytes in the receive buffer. */
void handle_datagram(vrel_session_t *s, vrel_dtx *t, size_t n) {
    const uint8_t *d = t->rbuf;
    if (n < 2)
        return;
    __atomic_fetch_add(&s->stats.other_bytes_in, n, __ATOMIC_RELAXED);
    if (d[0] != s->sess_id) {
        zv_log("Wrong session ID hdr.sess_id 0x%0x != sess->id 0x%0x", d[0], s->sess_id);
        return;
    }
    uint32_t trailer = vrel_ctl_trailer_len(s);
    int rc = -1;
    switch (d[1]) {
    case VREL_CTL_STATS:
        if (n >= trailer)
            rc = parse_sess_statistics(s, d, n - trailer);
        break;
    case VREL_CTL_REXREQ:
        rc = parse_sess_retransmission(s, d, n);
        break;
    case VREL_CTL_SESSCTL: {
        vrel_sessctl_rcvd_t got{};
        rc = n >= trailer ? parse_sess_control(s, d, n - trailer, &got) : -1;
        if (rc != 0) {
            if (zv_dbg_level() > 0)
                zv_dbg("PROTO_CONTROL: status %d", rc);
            break;
        }
        vrel_ctl_state_t *c = s->ctl;
        if (c->av_changed) {
            if (s->blockio.tx_dsack_new != nullptr) {
                const int done = s->blockio.tx_dsack_new(&s->blockio);
                if (done > 0)
                    t->files_acked += static_cast<uint64_t>(done);
            }
            c->av_changed = 0;
        }
        if (got.comps & VRELCTL_PROG)
            s->tx_progress_block =
                s->blocknum.rollover_forbidden ? c->peer_next_block : c->peer_low_block;
        break;
    }
    case VREL_CTL_PROBE:
        // A late reply to a probe of the path's set-up. Like any other datagram it tells that
        // the peer lives only once it passes its checks (UUID, signature, size): taken
        // unread, one forged datagram with the session's id kept a dead peer's session alive.
        rc = parse_pmtu_brtt_probe_msg(s, d, n, nullptr, nullptr);
        break;
    default:
        zv_log("Unknown VREL msg %d (datagram len %hu)", d[1], static_cast<unsigned short>(n));
        return;
    }
    if (rc == 0)
        s->ctl->silent_secs = 0;
}

/*
 * Waits until the next batch is due, taking datagrams meanwhile. Returns 0
 * when the batch may go; -1 after a fatal receive error (recorded).
 */
int recv_and_sleep(vrel_session_t *s, vrel_dtx *t) {
    int vl_fd = has_vlink(s) ? vlink_socket(s->vl_local) : -1;
    for (;;) {
        uint64_t now = vrel_ctl_now_usec();
        if (now < t->ref)
            return 0;
        uint64_t e = now - t->ref;
        uint64_t timeout;
        bool poll_once = false;
        if (e < t->target) {
            timeout = t->target - e;
        } else if (e - t->target <= 9999) {
            timeout = 0;
            poll_once = true;
        } else {
            return 0;
        }
        // A file's start posted quietly reaches the event thread in its time, also while the
        // pace has this thread sleep longer.
        if (const uint64_t kick_at = vrel_event_kick(s->events, now);
            kick_at != 0 && kick_at - now < timeout)
            timeout = kick_at > now ? kick_at - now : 0;
        int rd = 0, rd_vl = 0;
        int rc = vrel_dthread_wait(s->udp_fd, vl_fd, nullptr, timeout, &rd, &rd_vl);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            zv_err("ERROR: select status=%d, errno=%d", rc, errno);
            return 0;
        }
        if (rd_vl) {
            int vrc = vlink_check_and_update(s->vl_local, &t->notify);
            if (vrc != 0)
                vrel_error(&s->error, vrc, "virtual link receive failure");
        }
        // The peer's datagrams come in bursts: those already queued are taken one after
        // another, without a wait between them, up to a bound that keeps a flood from
        // holding the next batch back.
        int taken = 0;
        while (rd && taken < k_rcv_burst) {
            ssize_t n = recv(s->udp_fd, t->rbuf, sizeof(t->rbuf), MSG_DONTWAIT);
            if (n < 0) {
                int e2 = errno;
                if (e2 != EAGAIN && e2 != EWOULDBLOCK && vrel_udp_err_is_irrecoverable(e2)) {
                    if (vrel_error_code(&s->error) == 0 && !vrel_udp_peer_gone(s, e2, "recv"))
                        vrel_error(&s->error, syserrno2vrelerr(e2),
                                   "Sender network failure (UDP recv got \"%s\")", strerror(e2));
                    zv_err("data_transmitter: recv returned %d: %s", -1, strerror(e2));
                    zv_err("recv_one (sleep) error, status %d", -1);
                    return -1;
                }
                break;
            }
            taken++;
            handle_datagram(s, t, static_cast<size_t>(n));
            const uint64_t rate = vrel_rate_calc_get(s);
            if (rate != t->rate_for_t) {
                uint32_t ipd = 0, pkn = 0;
                calculate_ipd_r(s, &ipd, &pkn);
                t->rate_for_t = rate;
                if (ipd < t->target) {
                    calculate_ipd(s); // pacing keeps the session's interval and batch
                    t->target = ipd;
                    if (zv_dbg_level() > 0)
                        zv_dbg("recv_and_sleep_adjust_usec: applying new rate %llu "
                               "ipd_target=%u, ipd_pkn=%u",
                               static_cast<ull>(rate), ipd, pkn);
                }
            }
        }
        if (taken > 0)
            continue;
        if (poll_once)
            return 0;
    }
}

/* ---- Sending ---- */

/* The tick field of a new block. */
void new_block_tick(vrel_session_t *s, vrel_dtx *t, uint64_t now, uint8_t *kind, uint16_t *tick) {
    float ql = 0.0f;
    if (has_vlink(s) && t->l1 != VREL_DGRAM_KIND_VLQUEUE &&
        vlink_take_queue_tick(s->vl_local, &ql)) {
        *kind = VREL_DGRAM_KIND_VLQUEUE;
        *tick = static_cast<uint16_t>(ql);
        return;
    }
    if (t->adaptive) {
        uint16_t v = vrelctl_net_tick_rsp_set_val(s, now);
        if (v != 0) {
            *kind = VREL_DGRAM_KIND_NETTICK;
            *tick = v;
            return;
        }
    }
    *kind = 0;
    *tick = 0;
}

/* The tick field of a retransmission. */
void rex_tick(vrel_session_t *s, vrel_dtx *t, uint64_t now, uint16_t req_tick, uint8_t *kind,
              uint16_t *tick) {
    int plan = vrel_dtx_rex_tick_plan(t->l1, t->l2);
    float ql = 0.0f;
    if ((plan & VREL_DTX_TRY_VLQUEUE) && has_vlink(s) && vlink_take_queue_tick(s->vl_local, &ql)) {
        *kind = VREL_DGRAM_KIND_VLQUEUE;
        *tick = static_cast<uint16_t>(ql);
        return;
    }
    if ((plan & VREL_DTX_TRY_NETTICK) && t->adaptive) {
        uint16_t v = vrelctl_net_tick_rsp_set_val(s, now);
        if (v != 0) {
            *kind = VREL_DGRAM_KIND_NETTICK;
            *tick = v;
            return;
        }
    }
    *kind = VREL_DGRAM_KIND_REXECHO;
    *tick = req_tick;
}

/*
 * Sends the queued datagrams and settles each: counters and the virtual
 * link's byte count. A datagram the socket refused is counted as a failed
 * send and stays unsent (the receiver asks for it again). Returns the
 * datagrams sent.
 */
int flush_queue(vrel_session_t *s, vrel_dtx *t) {
    vrel_udp_txq_t *q = &t->txq;
    if (q->count == 0)
        return 0;
    if (vrel_session_has_cipher(s)) {
        // The queue's datagrams are encrypted together, side by side, just before they go.
        uint8_t *dgrams[VREL_UDP_TXQ_MAX];
        for (uint32_t i = 0; i < q->count; i++)
            dgrams[i] = q->buf + static_cast<size_t>(i) * q->slot;
        if (seal_datagrams(s, dgrams, q->count) != 0) {
            // Never send them in plain: the receiver asks for these blocks again.
            vrel_error_noclobber(&s->error, VREL_E_SESSION_INTERNAL,
                                 "Internal error: datagram encryption failed");
            vrel_stat_add(&s->stats.send_fail_new, q->count);
            vrel_udp_txq_reset(q);
            shut(s, VREL_TX_ABORT_SEND);
            return 0;
        }
    }
    vrel_udp_txq_flush(q, s->udp_fd);
    int sent_count = 0;
    for (uint32_t i = 0; i < q->count; i++) {
        const queued_dgram &d = t->queued[i];
        bool sent = q->result[i] == 0;
        if (sent) {
            sent_count++;
            vrel_stat_add(&s->stats.dgrams_sent, 1);
            vrel_stat_add(&s->stats.blocks_total, 1);
            __atomic_fetch_add(&s->stats.data_bytes_out, q->len[i], __ATOMIC_RELAXED);
            if (d.rex) {
                vrel_stat_add(&s->stats.blocks_rex, 1);
            } else {
                vrel_stat_add(&s->stats.blocks_first, 1);
                if (d.stall_resend)
                    vrel_stat_add(&s->stats.blocks_stall, 1);
            }
        } else if (d.rex) {
            vrel_stat_add(&s->stats.send_fail_rex, 1);
        } else {
            vrel_stat_add(&s->stats.send_fail_new, 1);
        }
        if (sent && has_vlink(s)) {
            vlink_add_bytes(s->vl_local, wire_size(s));
            vlink_check_bytes_and_broadcast(s->vl_local);
        }
    }
    vrel_udp_txq_reset(q);
    return sent_count;
}

/*
 * Reads one datagram's block and builds the datagram into the send queue
 * (the caller keeps a slot free). Returns k_queued or k_not_sent, or the
 * error that ends the batch (EBUSY, ENOXFER, EINPROGRESS end it normally;
 * EAGAIN skips to the next datagram; others fail it).
 *
 * The block's buffer goes back to the data-session layer as soon as its
 * bytes are in the queue, before the next block is read, as it would after
 * a send of its own: returning the last block of a file is what lets the
 * layer hand over the next file, so a return held back until the queue is
 * sent would stall the batch at every file's end. It goes back as sent: a
 * datagram the socket then refuses is a lost one, which the receiver asks
 * for again, so the file's bytes are counted once either way.
 */
int queue_one(vrel_session_t *s, vrel_dtx *t, uint64_t now) {
    vrel_ds_blockio_ops_t *ops = &s->blockio;
    if (ops->tx_read == nullptr)
        return EBUSY;
    vrel_blockio_buf_t buf{};
    uint64_t block = 0;
    uint16_t req_index = 0, req_tick = 0;
    bool rex = false, stall_resend = false;
    int err = 0;
    rbt_t *tree = s->rex_tree;
    while (tree != nullptr && tree->count != 0) {
        int rc = rbt_getmin(tree, &block, &req_index, &req_tick);
        if (rc != RBT_OK || block == 0) {
            vrel_error(&s->error, VREL_E_SESSION_INTERNAL,
                       "Internal error: rbt_getmin() status=%d block=%llu", rc,
                       static_cast<ull>(block));
            return EINTERNAL1;
        }
        err = 0;
        rc = ops->tx_read(ops, 1, &buf, block, &err);
        if (rc == 0 || err == EEND) {
            if (rc != 0 && (s->last_block == 0 || block < s->last_block))
                s->last_block = block;
            rex = true;
            break;
        }
        if (err != ENOXFER)
            return err != 0 ? err : EIO;
        /* The request's file is gone: serve the next request in this slot. */
        if (tree->count == 0)
            return k_not_sent;
    }
    if (!rex) {
        block = s->tx_block + 1;
        err = 0;
        int rc = ops->tx_read(ops, 0, &buf, block, &err);
        if (rc != 0 && err == EEND) {
            if (s->last_block == 0 || block < s->last_block)
                s->last_block = block;
            rc = 0;
        }
        if (rc != 0) {
            if (err != EBUSY && err != ENOXFER)
                return err != 0 ? err : EIO;
            if (block == 1)
                return err;
            if (t->stalls++ == 0) {
                t->stall_start = now;
                vrel_stat_add(&s->stats.stall_rounds, 1);
                return err;
            }
            if (now - t->stall_start <= k_stall_resend) {
                vrel_stat_add(&s->stats.stall_rounds, 1);
                return err;
            }
            /* A long stall: the previous block goes again, so the receiver keeps hearing. */
            t->stall_start = now;
            block = s->tx_block;
            int e2 = 0;
            rc = ops->tx_read(ops, 0, &buf, block, &e2);
            if (rc != 0 && e2 != EEND) {
                zv_dbg("Transmitter failed to read block-1=%llu, e=%d", static_cast<ull>(block),
                       e2);
                return err;
            }
            /* The end of data may have become known after the block first went out: it goes
               again as the last block, and both ends learn where the data ends. */
            if (rc != 0 && (s->last_block == 0 || block < s->last_block))
                s->last_block = block;
            stall_resend = true;
        } else {
            t->stalls = 0;
        }
    }

    uint8_t kind = 0;
    uint16_t tick = 0;
    if (rex)
        rex_tick(s, t, now, req_tick, &kind, &tick);
    else
        new_block_tick(s, t, now, &kind, &tick);
    vrel_udp_txq_t *q = &t->txq;
    int len = build_datagram_unsealed(s, vrel_udp_txq_slot(q), q->slot, buf.data,
                                      static_cast<uint32_t>(buf.len), 0, block, rex ? req_index : 0,
                                      kind, tick);
    if (len < 0) {
        vrel_error(&s->error, VREL_E_SESSION_INTERNAL,
                   rex ? "Protocol error, rex block number out of range; Terminating transfer."
                       : "Protocol error, block number out of range; Terminating transfer.");
        if (ops->tx_return != nullptr)
            ops->tx_return(ops, rex, 0, nullptr, block);
        return EINTERNAL1;
    }
    t->queued[q->count] = queued_dgram{block, rex, stall_resend};
    vrel_udp_txq_push(q, static_cast<uint32_t>(len));
    if (ops->tx_return != nullptr) {
        int rrc = ops->tx_return(ops, rex, 1, nullptr, block);
        if (rrc != 0 && !rex)
            vrel_error_noclobber(&s->error, VREL_E_DISK_READ, "block return indicated error");
    }
    // The next datagram's choices follow this one: its tick kind, the next new block.
    t->l2 = t->l1;
    t->l1 = kind;
    if (!rex) {
        s->tx_block = block;
        s->tx_next_block = block + 1;
    }
    return k_queued;
}

/*
 * One batch: its datagrams are built into the send queue and sent together
 * whenever the queue is full and at the end. Returns the number of
 * datagrams sent; -1 when the transmitter must end.
 */
int send_batch(vrel_session_t *s, vrel_dtx *t) {
    uint32_t pkn = s->ipd_pkn != 0 ? s->ipd_pkn : 1;
    int sent = 0;
    if (dgram_size(s) > t->txq.slot) {
        // The block size grew: slots for the new datagrams (the queue is empty between batches).
        int mode = t->txq.mode;
        vrel_udp_txq_fini(&t->txq);
        if (vrel_udp_txq_init(&t->txq, dgram_size(s), VREL_UDP_TXQ_MAX, mode) != 0) {
            vrel_error_noclobber(&s->error, VREL_E_MEMORY, "failed to allocate the send queue");
            shut(s, VREL_TX_ABORT_SEND);
            return -1;
        }
    }
    uint64_t now = vrel_ctl_now_usec();
    for (uint32_t i = 0; i < pkn; i++) {
        if (vrel_udp_txq_slot(&t->txq) == nullptr)
            sent += flush_queue(s, t);
        int r = queue_one(s, t, now);
        if (r == k_queued || r == k_not_sent || r == EAGAIN)
            continue;
        if (r == EINPROGRESS || r == ENOXFER || r == EBUSY)
            break;
        sent += flush_queue(s, t);
        zv_err("send_batch error. Abort Transmitter!");
        vrel_error_noclobber(&s->error, VREL_E_OTHER_SESSION, nullptr);
        shut(s, VREL_TX_ABORT_SEND);
        return -1;
    }
    return sent + flush_queue(s, t);
}

void next_target(vrel_session_t *s, vrel_dtx *t, int sent) {
    if (sent > 0)
        t->sent_this_sec = 1;
    calculate_ipd(s);
    t->rate_for_t = vrel_rate_calc_get(s);
    uint64_t now = vrel_ctl_now_usec();
    uint64_t e = now > t->ref ? now - t->ref : 0;
    t->ref = now;
    uint32_t e32 = e > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(e);
    t->target = vrel_dtx_next_target(e32, t->target, s->ipd_target, &t->debt);
}

void take_snapshot(vrel_session_t *s, vrel_dtx *t, uint64_t now) {
    for (int i = 0; i < 3; i++)
        t->prog[i] = vrel_stat_get(&s->stats.live_progress[i]);
    t->prog_elapsed = now - t->start_usec;
    vrel_stat_set(&s->stats.elapsed_usec, t->prog_elapsed);
}

/*
 * Whether the receiver acknowledged something it had not acknowledged before, since the last
 * call: blocks (its lowest block lacked, or its file bytes in whole blocks, from a receiver
 * that does not report its blocks, rose above the highest it ever gave) or files (an
 * acknowledgement vector completed files still awaiting one). A figure that only changes -
 * a vector renumbered, blocks or bytes that go back and forth, a count past the blocks sent -
 * is no progress, nor are its data bytes in, which count every datagram that reached it, one
 * it refused (again and again) too.
 */
bool receiver_moved(vrel_session_t *s, vrel_dtx *t) {
    const vrel_ctl_state_t *c = s->ctl;
    // What was sent bounds what can be held: a receiver cannot have more.
    const uint64_t sent = s->tx_block + 1;
    uint64_t held = s->tx_progress_block;
    if (s->block_size != 0) {
        const uint64_t sent_bytes = vrel_stat_get(&s->stats.blocks_first) * s->block_size;
        const uint64_t bytes = c->peer_file_bytes < sent_bytes ? c->peer_file_bytes : sent_bytes;
        if (bytes / s->block_size + 1 > held)
            held = bytes / s->block_size + 1;
    }
    if (held > sent)
        held = sent;
    bool moved = false;
    if (held > t->held_mark) {
        t->held_mark = held;
        moved = true;
    }
    if (t->files_acked != t->files_seen) {
        t->files_seen = t->files_acked;
        moved = true;
    }
    return moved;
}

/* Data sent awaits the receiver's word: a new block it has not confirmed yet, or requests being
   served, while the target rate is above 0. A receiver that says it holds blocks never sent is
   not taken at its word: its word is awaited still. */
bool awaiting_word(const vrel_session_t *s) {
    if (vrel_rates_target_get(&s->rates) == 0)
        return false;
    return (s->tx_block != 0 &&
            (s->tx_block >= s->tx_progress_block || s->tx_progress_block > s->tx_block + 1)) ||
           (s->rex_tree != nullptr && s->rex_tree->count != 0);
}

/* The once-a-second duties. Returns false when the transmitter must end. */
bool per_second(vrel_session_t *s, vrel_dtx *t, uint64_t now) {
    t->seconds++;
    take_snapshot(s, t, now);
    vrel_ctl_state_t *c = s->ctl;
    c->silent_secs++;
    if (c->silent_secs >= 3)
        zv_log("Sender has not received a packet for %d seconds!", c->silent_secs);
    if (c->silent_secs >= vrel_ctl_silence_limit()) {
        t->timed_out = 1;
        zv_err("Transmitter inactivity timer fired");
        vrel_error(&s->error, VREL_E_SESSION_DATA_TIMEOUT, nullptr);
        shut(s, VREL_TX_ABORT_SILENCE);
        return false;
    }
    /* Anyone can keep the silence check quiet with control datagrams into a plain session:
       while sent data awaits it, only the receiver's word that it took more counts. */
    if (receiver_moved(s, t) || !awaiting_word(s)) {
        t->word_usec = now;
    } else if (now - t->word_usec >= vrel_ctl_progress_limit_usec(s)) {
        t->timed_out = 1;
        const unsigned secs = static_cast<unsigned>((now - t->word_usec) / 1000000u);
        zv_err("Transmitter progress timer fired: the receiver confirmed no data for %u seconds",
               secs);
        vrel_error(&s->error, VREL_E_SESSION_DATA_TIMEOUT,
                   "No data progress for %u seconds: the receiver confirmed nothing", secs);
        shut(s, VREL_TX_ABORT_NO_PROGRESS);
        return false;
    }
    if (!t->sent_this_sec)
        vrelctl_keepalive_sched_immed(s->ctl_freq, 1);
    t->sec_mark = now;
    t->sent_this_sec = 0;
    return true;
}

/* The session-control datagram of a round. */
void control_datagram(vrel_session_t *s, vrel_dtx *t, uint64_t now) {
    vrelctl_ctlpdu_freq_t *f = s->ctl_freq;
    const int due = vrelctl_immed_due(f, now, nullptr);
    {
        zv::mutex_guard g(&f->lock);
        if (f->periodic_mask != 0 && now >= f->next_send)
            t->ctl_pending = 1;
    }
    if (!t->ctl_pending && !due)
        return;
    uint32_t len = 0;
    if (build_sess_control(s, t->cbuf, sizeof(t->cbuf), &len, now) > 0) {
        if (vrel_ctlpdu_send(s, t->cbuf, len) < 0) {
            int e = errno;
            if (vrel_udp_err_is_irrecoverable(e)) {
                zv_err("data_transmitter: vrelctl send returned %d, errno %d", -1, e);
                if (!vrel_udp_peer_gone(s, e, "send"))
                    vrel_error_noclobber(&s->error, syserrno2vrelerr(e), nullptr);
                vrel_flag_set(&s->tx_abort, VREL_TX_ABORT_CTL_SEND);
                return;
            }
        }
    }
    t->ctl_pending = 0;
}

/* The start of the thread. Returns false when the loop must not run. */
bool start(vrel_session_t *s, vrel_dtx *t) {
    int fl = fcntl(s->udp_fd, F_GETFL);
    if (fl < 0 || fcntl(s->udp_fd, F_SETFL, fl | O_NONBLOCK) != 0)
        zv_err("failed to set UDP socket non-blocking, errno=%d", errno);
    if (vrel_udp_txq_init(&t->txq, dgram_size(s), VREL_UDP_TXQ_MAX, VREL_UDP_TXQ_GSO) != 0) {
        vrel_error(&s->error, VREL_E_MEMORY, "failed to allocate the send queue");
        return false;
    }
    s->rex_tree = rbt_init(RBT_TX_NODES);
    if (s->rex_tree == nullptr) {
        zv_err("data transmitter failed to alloc RBT. cannot proceed.");
        vrel_error(&s->error, VREL_E_MEMORY, "failed to allocate rbt");
        return false;
    }
    uint64_t now = vrel_ctl_now_usec();
    t->ref = t->sec_mark = t->eval_mark = t->start_usec = t->word_usec = now;
    zv_time_gettimeofday(&t->start_time, nullptr);
    t->notify = vrel_vlink_notify_t{vlink_immed, s};
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    if (h->source_ds_events_instru_init != nullptr)
        h->source_ds_events_instru_init(s);

    // The application may change the rates while this thread starts: one consistent copy.
    vrel_rate_params_t rates;
    vrel_session_rates_get(s, &rates);
    t->adaptive = rates.policy != VREL_POLICY_FIXED && rates.policy != VREL_POLICY_UNSET;
    t->fixed_target = rates.target_rate;
    uint64_t r_est = s->bw_bottleneck != 0 ? s->bw_bottleneck : rates.target_rate;
    zv_dbg("setting r_est to %llu", static_cast<ull>(r_est));
    vrel_rate_calc_tx_start(s, &rates, r_est);
    if (t->adaptive)
        vrelctl_net_tick_rsp_sched_always(s->ctl_freq, 1);
    if (s->peer_features & VREL_PEER_SENDER_PROGRESS)
        vrelctl_prog_ack_set_period(s->ctl_freq, VRELCTL_RX_PROG_PERIOD);

    if (has_vlink(s)) {
        int rc = vlink_local_start(s->vl_local);
        if (rc != 0) {
            vrel_error(&s->error, rc, "Error starting vlink");
            zv_err("Error starting vlink: errno=%d, errstr=[%s]", rc, s->error.message);
            shut(s, VREL_TX_ABORT_INTERNAL);
        } else if (s->vl_local->change.pending &&
                   vlink_apply_pending(s->vl_local, &t->notify, t->adaptive) == 0) {
            vrelctl_vlink_update_sched_immed(s->ctl_freq, 1);
        }
    }
    t->sched_trunk = trunk_is_schedule(s);
    vrel_session_check_rate(s);
    /* A negotiation round begun before the schedule existed is announced now. */
    if (vrel_rates_neg_state_get(&s->rates) == VREL_NEG_SENT) {
        vrelctl_rateparams_update_sched_immed(s->ctl_freq, 1);
        vrelctl_rateparams_update_set_period(s->ctl_freq, VREL_RATEPARAMS_PERIOD_US);
    }
    calculate_ipd(s);
    t->rate_for_t = vrel_rate_calc_get(s);
    zv_dbg("data_transmitter: Data transmission start");
    return true;
}

void finish_thread(vrel_session_t *s, vrel_dtx *t) {
    uint64_t now = vrel_ctl_now_usec();
    t->seconds++;
    take_snapshot(s, t, now);
    t->end_usec = now;
    zv_time_gettimeofday(&t->end_time, nullptr);
    vrel_stat_set(&s->stats.duration_usec, now - t->start_usec);
    zv_dbg("Data transmission done (state: shutdown %d aborted %d)", vrel_flag_get(&s->tx_shutdown),
           vrel_flag_get(&s->tx_abort));
    if (s->blockio.tx_periodic_cb != nullptr)
        s->blockio.tx_periodic_cb(&s->blockio);
    vrel_flag_set(&s->tx_shutdown, 1);
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    if (zv_dbg_level() > 0) {
        if (h->show_stats != nullptr)
            h->show_stats(s, 1);
        zv_dbg("======= Transmitter statistics =======");
        zv_dbg("XMTR ctlpdu badmac       : %10u",
               static_cast<unsigned>(vrel_stat_get(&s->stats.ctl_dropped_sig)));
        zv_dbg("XMTR ctlpdu badseqnum    : %10u",
               static_cast<unsigned>(vrel_stat_get(&s->stats.ctl_dropped_window)));
        zv_dbg("XMTR send failures n/r   : %10llu/%llu",
               static_cast<ull>(vrel_stat_get(&s->stats.send_fail_new)),
               static_cast<ull>(vrel_stat_get(&s->stats.send_fail_rex)));
        zv_dbg("XMTR datagrams/calls     : %10llu/%llu (offload %d)", static_cast<ull>(t->txq.sent),
               static_cast<ull>(t->txq.calls), t->txq.mode);
        zv_dbg("======= end =======");
        zv_dbg("Returning from data_transmitter");
    }
}

} // namespace

uint32_t vrel_dtx_next_target(uint32_t e, uint32_t target, uint32_t ipd, uint32_t *debt) {
    uint32_t d = debt != nullptr ? *debt : 0;
    uint32_t next;
    if (e < target || e - target < ipd) {
        next = static_cast<uint32_t>(static_cast<uint64_t>(ipd) + target - e);
        if (d > 0) {
            if (d > next) {
                d -= next;
                next = 0;
            } else {
                next -= d;
                d = 0;
            }
        }
    } else {
        // The batch goes at once, paying back an interval; the debt keeps no more than the
        // path's queue can take on top of that.
        uint64_t nd = static_cast<uint64_t>(d) + (e - target - ipd);
        uint64_t cap = vrel_pace_debt_cap(ipd);
        d = static_cast<uint32_t>(nd > cap ? cap : nd);
        next = 0;
    }
    if (debt != nullptr)
        *debt = d;
    return next;
}

int vrel_dtx_rex_tick_plan(int l1, int l2) {
    if ((l1 == 2 && (l2 == 2 || l2 == 4)) || (l1 == 4 && l2 == 2))
        return VREL_DTX_TRY_NETTICK;
    if (l1 == 2 && l2 == 1)
        return VREL_DTX_TRY_VLQUEUE | VREL_DTX_TRY_NETTICK;
    if (l1 == 1 && l2 == 2)
        return VREL_DTX_TRY_VLQUEUE;
    return 0;
}

int vrel_session_tx_stats_to_str(vrel_session_t *s, char *buf, size_t size) {
    if (s == nullptr || buf == nullptr || size == 0)
        return 0;
    vrel_session_stats_t st;
    vrel_session_stats_read(s, &st);
    const vrel_dtx *t = s->tx;
    uint32_t pending = s->rex_tree != nullptr ? s->rex_tree->count : 0;
    int64_t q = r_ott_get_cur(&s->ott) - r_ott_get_min(&s->ott);
    return snprintf(
        buf, size,
        "Sender bl t/o/r/dl=%llu/%llu/%llu/%llu ctl bm/bs=%u/%u rex b/r/n=%u/%u/%u "
        "r_ott q/s/n=%llu/%llu/%llu rate t/m/c=%llu/%llu/%llu prog "
        "t/f/e=%llu/%llu/%llu xmtD=%llu",
        static_cast<ull>(st.dgrams_sent), static_cast<ull>(st.blocks_first),
        static_cast<ull>(st.blocks_rex), static_cast<ull>(st.blocks_stall),
        static_cast<unsigned>(st.ctl_dropped_sig), static_cast<unsigned>(st.ctl_dropped_window),
        static_cast<unsigned>(st.rex_entries_rcvd), static_cast<unsigned>(st.rexreq_rcvd), pending,
        static_cast<ull>(q > 0 ? q : 0), static_cast<ull>(r_ott_get_skew(&s->ott) * 10000.0f),
        static_cast<ull>(s->ott.count), static_cast<ull>(vrel_rates_target_get(&s->rates)),
        static_cast<ull>(vrel_rates_min_get(&s->rates)), static_cast<ull>(vrel_rate_calc_get(s)),
        static_cast<ull>(t != nullptr ? t->prog[0] : 0),
        static_cast<ull>(t != nullptr ? t->prog[1] : 0),
        static_cast<ull>(t != nullptr ? t->prog_elapsed : 0), static_cast<ull>(st.files_xmitted));
}

int start_data_transmitter(vrel_session_t *session) {
    if (session == nullptr)
        return 3;
    vrelctl_install_rateparams_ops();
    if (zv_dbg_level() > 1)
        zv_dbg("start_data_transmitter: sess %p", static_cast<void *>(session));
    zv_dbg("spawn data_transmitter");
    vrel_dthread_desc_t d = desc_of(session);
    int rc = vrel_dthread_start(session, &d, nullptr);
    if (zv_dbg_level() > 1)
        zv_dbg("start_data_transmitter: started transmitter ret %d", rc);
    return rc;
}

int stop_data_transmitter(vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    return finish(session, 1, "stop");
}

int join_data_transmitter(vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    return finish(session, 0, "join");
}

int data_transmitter(vrel_session_t *s) {
    if (s == nullptr)
        return 0;
    vrelctl_install_rateparams_ops();
    vrel_dthread_desc_t d = desc_of(s);
    int ctl_rc = vrel_session_ctl_create(s);
    if (ctl_rc == 0)
        vrelctl_transmitter_ctlpdu_freq_init(s->ctl_freq, 0);
    vrel_dthread_enter(s, &d);
    auto *t = static_cast<vrel_dtx *>(vrel_mem_calloc(1, sizeof(vrel_dtx)));
    if (ctl_rc != 0 || t == nullptr) {
        vrel_error(&s->error, VREL_E_MEMORY, "failed to allocate transmitter state");
        vrel_mem_free(t);
        vrel_dthread_leave(s, &d);
        return 0;
    }
    s->tx = t;
    if (!start(s, t)) {
        vrel_udp_txq_fini(&t->txq);
        s->tx = nullptr;
        vrel_mem_free(t);
        vrel_dthread_leave(s, &d);
        return 0;
    }
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    while (!shutting_down(s)) {
        if (const int32_t code = vrel_error_code(&s->error); code != 0) {
            zv_dbg("vrel_session_errored %d, sess->transmitter_shutdown = 1", code);
            shut(s, VREL_TX_ABORT_NONE);
            break;
        }
        if (s->head.ds_flag && h->source_drain_req_events != nullptr &&
            h->source_drain_req_events(s) < 0) {
            zv_dbg("vrel_session_ds_intermixed, sess->transmitter_shutdown = 1");
            shut(s, VREL_TX_ABORT_INTERNAL);
            break;
        }
        if (vrel_word_get(&s->stats.pre_state) == VREL_PRE_STATE_COMPLETE &&
            (h->precalc_queue_empty == nullptr || h->precalc_queue_empty(s))) {
            vrelctl_jobsize_set_period(s->ctl_freq, 1, 20);
            if (s->events != nullptr)
                vrel_event_snd(s->events, VREL_EVENT_PRECALC, s);
            vrel_word_set(&s->stats.pre_state, VREL_PRE_STATE_REPORTED);
        }
        int rs = recv_and_sleep(s, t);
        if (rs != 0) {
            zv_err("recv_and_sleep ret %d", rs);
            shut(s, VREL_TX_ABORT_RECV);
            continue;
        }
        uint64_t low[2] = {s->tx_progress_block, s->ctl->peer_next_block};
        if (s->blockio.tx_update_stats != nullptr)
            s->blockio.tx_update_stats(&s->blockio, low);
        // The receiver has every block up to the session's last; the data-session layer also
        // holds no file still waiting for its acknowledgement (which only this thread hears).
        if (s->last_block != 0 && s->tx_progress_block > s->last_block &&
            !vrel_ds_hooks_files_mapped(s)) {
            zv_dbg("vrel_session_last_is_done, sess->transmitter_shutdown = 1");
            vrel_flag_set(&s->tx_data_done, 1);
            shut(s, VREL_TX_ABORT_NONE);
            continue;
        }
        if (s->blockio.tx_periodic_cb != nullptr)
            s->blockio.tx_periodic_cb(&s->blockio);
        uint32_t src_state = vrel_word_get(&s->src_state);
        const uint64_t target = vrel_rates_target_get(&s->rates);
        // A fixed target changed while the data runs (the application's or the peer's) is
        // paced from the next batch on. Only a change: in between, the receiver's rate messages
        // (its disk or storage falling behind) may hold the pace below the target. The
        // adaptive policies take theirs from those messages alone.
        if (!t->adaptive && target != t->fixed_target) {
            t->fixed_target = target;
            if (target != 0 && target != VREL_RATE_UNSET)
                vrel_rate_calc_set(s, target);
        }
        if (target == 0 ||
            (s->xmitting_xfer == nullptr && s->rex_tree->count == 0 && src_state == 0x2)) {
            t->ref = vrel_ctl_now_usec();
            t->target = k_idle_wait;
            t->debt = 0;
        } else {
            int sent = send_batch(s, t);
            if (sent < 0)
                break;
            next_target(s, t, sent);
        }
        if (has_vlink(s)) {
            vlink_check_bytes_and_broadcast(s->vl_local);
            vlink_check_time_and_broadcast(s->vl_local, nullptr);
        }
        uint64_t now = vrel_ctl_now_usec();
        if (now - t->sec_mark > 1000000u && !per_second(s, t, now))
            break;
        if (has_vlink(s) && now - t->eval_mark > 1000000u) {
            t->eval_mark = now;
            if (t->sched_trunk && vrel_bw_scheduler_eval(nullptr) != 0)
                zv_err("Failed to evalaute scheduled jobs!");
            vlink_apply_pending(s->vl_local, &t->notify, t->adaptive);
        }
        control_datagram(s, t, now);
    }
    // No later round kicks what this thread posted quietly (a file's start).
    (void)vrel_event_kick(s->events, UINT64_MAX);
    finish_thread(s, t);
    rbt_free(s->rex_tree);
    s->rex_tree = nullptr;
    vrel_udp_txq_fini(&t->txq);
    s->tx = nullptr;
    vrel_mem_free(t);
    vrel_dthread_leave(s, &d);
    return 0;
}

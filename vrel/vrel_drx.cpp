/*
 * vrel_drx.cpp - the data receiver.
 */
#include "vrel_drx.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>

#include <openssl/evp.h>

#include "vrel_blockio.h"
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
#include "vrel_pace.h"
#include "vrel_rate.h"
#include "vrel_rateparams.h"
#include "vrel_rex.h"
#include "vrel_sessctl.h"
#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "vrel_ticker.h"
#include "vrel_udp.h"
#include "vrel_udp_rxq.h"
#include "vrel_vlink.h"
#include "vrel_vlink_session.h"
#include "vrel_xfer.h"
#include "zv_endian.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_time.h"

namespace {

using ull = unsigned long long;

/* The receiver ends this long after the last block's datagram once everything arrived (us). */
constexpr uint64_t k_end_linger = 300000;
/* Progress acknowledgement periods (us): while running, and at the end. */
constexpr uint32_t k_prog_period = 200000;
constexpr uint32_t k_prog_period_end = 20000;
/* Longest wait of a round (us). */
constexpr uint64_t k_max_wait = 100000;
/* Room behind the block piece for a control datagram longer than a block. */
constexpr size_t k_extra = VREL_SESSCTL_MAX_RCV;
/* Smallest data datagram (bytes). */
constexpr size_t k_min_data = 256;
/* Datagrams taken from the socket in one call. */
constexpr uint32_t k_rx_batch = 32;
/* Datagrams already taken from the socket that one round of the loop handles. */
constexpr uint32_t k_round_dgrams = 32;
/* Most request events taken in one round. */
constexpr uint32_t k_round_events = 64;
/* Latency histogram: 100 ms buckets. */
constexpr int k_hist_buckets = 64;
constexpr uint32_t k_hist_prints = 3;
/* An RTT sample above this switches its histogram on (ms). */
constexpr uint32_t k_large_rtt = 5000;

/* A small latency histogram of 100 ms buckets. */
struct latency_hist {
    uint8_t on;
    uint32_t prints_left;
    uint64_t buckets[k_hist_buckets];
};

void hist_add(latency_hist *h, uint64_t usec) {
    uint64_t b = usec / 100000u;
    h->buckets[b < k_hist_buckets ? b : k_hist_buckets - 1]++;
}

void hist_show(latency_hist *h, const char *label) {
    char text[1024];
    size_t pos = 0;
    text[0] = '\0';
    for (int i = 0; i < k_hist_buckets && pos < sizeof(text) - 32; i++)
        if (h->buckets[i] != 0)
            pos += static_cast<size_t>(snprintf(text + pos, sizeof(text) - pos, " %d00ms:%llu", i,
                                                static_cast<ull>(h->buckets[i])));
    zv_log("%s distribution:%s", label, text);
    memset(h->buckets, 0, sizeof(h->buckets));
}

/* Low and high of one kind of RTT sample since the last statistics line (ms). */
struct extremes {
    uint32_t lo = 0, hi = 0;
    void add(uint32_t v) {
        if (lo == 0 || v < lo)
            lo = v;
        if (v > hi)
            hi = v;
    }
};

/* The loss filter that tests install (vrel_drx_set_drop_filter); none in production. */
struct drop_filter {
    std::atomic<vrel_drx_drop_f> fn{nullptr};
    std::atomic<void *> ctx{nullptr};
};
drop_filter g_drop;

} // namespace

/* The receiver's private state (|rx| of the session). */
struct vrel_drx {
    uint64_t start_usec;
    uint64_t sec_mark;     /* per-second duties */
    uint64_t silence_mark; /* silence check */
    uint64_t rexgen_mark;  /* last retransmission-request generation */
    uint64_t rexidle_mark; /* last poll of the retransmission table that found nothing due */
    uint64_t sample_mark;  /* last rate and loss sample */
    uint64_t eval_mark;    /* last bandwidth-schedule evaluation */
    uint64_t last_rx_usec; /* last datagram accepted */
    uint64_t data_usec;    /* last block taken (stored, not a copy), or last check that awaited
                              none */
    /* |bad_last| and |not_stored| when |data_usec| last moved: what came since says why a
       session that awaits data made no progress. */
    uint64_t bad_last_at_data, not_stored_at_data;
    uint64_t last_block_usec;
    uint64_t complete_usec; /* when every block up to the last one was first in; 0 not yet */
    int wait_short;         /* this round waits at most 1 ms */
    int adaptive;           /* the policy varies the rate */
    int sched_trunk;        /* the incoming trunk's capacity is a bandwidth schedule */
    uint16_t rexflg;        /* flags for the retransmission table: 0x1 the high mark arrived */
    uint8_t lbrcvd;         /* the high-mark block arrived */
    int pending_stats;
    uint64_t stats_at; /* the next of them goes no sooner (us) */
    uint8_t timed_out;
    uint64_t rounds, seconds;
    /* Rate and loss sampling (per session: sessions one after another start afresh) */
    uint64_t send_elapsed, prev_peer_sent, prev_rcvd;
    uint64_t loss_elapsed, loss_base_rcvd, loss_base_lost;
    int loss_samples;
    uint64_t rate_sent, rate_sent_max, rate_rcv_max, rate_loss_max;
    float loss_max;
    vrel_rate_stats_t own_stats; /* used when no NET module supplies the record */
    uint16_t rex_full_events;
    /* Counters of this thread */
    uint64_t claim_dups, ooo, discarded, lost, not_stored;
    uint64_t unasked;     /* retransmissions that answer no waiting request (not taken) */
    uint64_t implausible; /* data datagrams whose block number lies too far ahead (not taken) */
    uint64_t bad_last;    /* last-block datagrams refused: a length of 0 or above a block, or not
                             a file's last block with the length its size leaves */
    /* Block bytes handed to rx_write. The session's file bytes are the block-I/O
       table's to count: it knows what reached the file, and counting here too
       doubled every progress figure. */
    uint64_t bytes_written;
    uint64_t rex_errors, rex_fulls, rex_dup_removed, rex_dgrams_sent;
    uint64_t ctl_nonempty, ctl_empty, ctl_checks_idle, files_rcvd;
    /* Ring */
    int64_t ring_units_seen;
    uint32_t disk_lo, disk_hi, disk_cur;
    /* RTT bookkeeping since the last statistics line */
    extremes rex_rtt, net_rtt, ooo_rtt;
    uint32_t brtt_validations;
    latency_hist rex_hist, net_hist;
    /* Progress snapshot */
    uint64_t prog[3];
    uint64_t prog_elapsed;
    struct timeval start_time;
    vrel_vlink_notify_t notify;
    /* Datagrams taken from the socket together; each slot is a receive vector:
       header, block, check value (with a cipher), room for a longer control datagram */
    vrel_udp_rxq_t rxq;
    /* The pieces of the datagram being handled (in its slot of |rxq|) */
    uint8_t *hdr;
    uint8_t *dbuf; /* also the default block buffer */
    uint8_t *check;
    uint8_t *extra;
    uint8_t no_check[VREL_DGRAM_CHECK_LEN]; /* |check| without a cipher */
    uint8_t cbuf[VREL_SESSCTL_BUF];
    uint8_t rexbuf[VREL_REXREQ_BUF];
    uint8_t statsbuf[VREL_STATS_BUF];
};

namespace {

vrel_dthread_desc_t desc_of(vrel_session_t *s) {
    return vrel_dthread_desc_t{"zv-drx",       &s->rx_shutdown, &s->rx_abort, &s->rx_running,
                               &s->rx_started, &s->rx_thread,   data_receiver};
}

const char *uuid_of(const vrel_session_t *s) {
    return s->head.uuid != nullptr ? s->head.uuid : "";
}

int finish(vrel_session_t *s, int set_shutdown) {
    zv_dbg("stop data receiver, session [%d %d %s]", s->sess_id, s->server, uuid_of(s));
    vrel_dthread_desc_t d = desc_of(s);
    zv_thread_t handle = s->rx_thread;
    int rc = vrel_dthread_stop(s, &d, set_shutdown);
    if (vrel_flag_get(&s->rx_abort) != 0) {
        zv_log("Receiver Aborted. Stopping data receiver");
        zv_log("Stopped data receiver");
    }
    if (rc != 0) {
        zv_err("Error terminating data receiver thread %lu, errno=%d",
               static_cast<unsigned long>(handle), rc);
        return -1;
    }
    zv_dbg("stop_data_receiver: zv_thread_join returned %d", rc);
    return 0;
}

/* The transfer made progress at |now| (or awaits none): the progress limit counts from here. */
void note_data(vrel_drx *r, uint64_t now) {
    r->data_usec = now;
    r->bad_last_at_data = r->bad_last;
    r->not_stored_at_data = r->not_stored;
}

void shut(vrel_session_t *s, vrel_rx_abort_reason_t reason) {
    if (reason != 0)
        vrel_flag_set(&s->rx_abort, reason);
    vrel_flag_set(&s->rx_shutdown, 1);
}

bool has_vlink(const vrel_session_t *s) {
    return s->vl_local != nullptr && s->vl_local_on;
}

void vlink_immed(void *ctx, int count) {
    auto *s = static_cast<vrel_session_t *>(ctx);
    vrelctl_vlink_update_sched_immed(s->ctl_freq, count);
}

vrel_rate_stats_t *rate_stats(vrel_session_t *s, vrel_drx *r) {
    if (s->net_module != nullptr && s->net_module->stats != nullptr)
        return s->net_module->stats;
    return &r->own_stats;
}

uint64_t cap_at(uint64_t v, uint64_t cap) {
    return cap != VREL_RATE_UNSET && cap != 0 && v > cap ? cap : v;
}

/* bits per second of |blocks| blocks in |usec|. */
uint64_t rate_of(uint64_t blocks, uint32_t block_size, uint64_t usec) {
    if (usec == 0)
        return 0;
    unsigned __int128 bits = static_cast<unsigned __int128>(blocks) * block_size * 8000000u;
    return static_cast<uint64_t>(bits / usec);
}

/* The lowest block still missing. */
uint64_t progress_block(const vrel_session_t *s) {
    uint64_t low = s->rex != nullptr ? rex_get_min(s->rex) : 0;
    return low != 0 ? low : s->rx_next_block;
}

/* A file of the map whose blocks are still awaited. */
int awaits_blocks(vrel_xfer_t *x, void *ctx) {
    if (x == nullptr || __atomic_load_n(&x->aborted, __ATOMIC_ACQUIRE) != 0 || x->blocks_left == 0)
        return 0;
    *static_cast<bool *>(ctx) = true;
    return 1;
}

/*
 * Whether the receiver awaits data now: some is due at a rate above 0, and blocks are known to
 * be missing, or a file of the map still lacks blocks (without the data-session layer's map:
 * unless the data-session layer says the receiver is idle, until the data is complete).
 */
bool awaiting_data(vrel_session_t *s) {
    if (vrel_rates_target_get(&s->rates) == 0)
        return false;
    if (s->rex != nullptr && rex_elems(s->rex, nullptr) != 0)
        return true;
    if (s->last_block != 0 && progress_block(s) > s->last_block)
        return false;
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    if (h->xfer_foreach == nullptr)
        return !vrel_flag_get(&s->rx_idle);
    bool awaited = false;
    h->xfer_foreach(s, awaits_blocks, &awaited);
    return awaited;
}

/* 16-bit tick comparison: |tick| lies before |now|. */
bool tick_before(uint16_t tick, uint16_t now) {
    return static_cast<int16_t>(static_cast<uint16_t>(now - tick)) > 0;
}

void rtt_sample_bookkeeping(vrel_session_t *s, latency_hist *h, extremes *x, uint32_t sample,
                            uint16_t now, uint16_t tick, const char *kind) {
    x->add(sample);
    if (sample > k_large_rtt && s->rtt_show_dist && !h->on && h->prints_left == 0) {
        h->on = 1;
        h->prints_left = k_hist_prints;
        zv_log("Large %s %hu received at %hu (tick val %hu), recording histogram", kind,
               static_cast<uint16_t>(sample), now, tick);
    }
    if (h->on)
        hist_add(h, static_cast<uint64_t>(sample) * 1000u);
}

/* ---- Rate and loss samples ---- */

void update_loss_info(vrel_session_t *s, vrel_drx *r, uint64_t now) {
    uint64_t x = now - r->sample_mark;
    r->sample_mark = now;
    if (x == 0)
        return;
    vrel_rate_stats_t *rs = rate_stats(s, r);
    uint32_t b = s->block_size;
    uint64_t target = vrel_rates_target_get(&s->rates);
    r->send_elapsed += x;
    uint64_t peer_sent = s->ctl->peer_blocks_sent;
    if (peer_sent > r->prev_peer_sent) {
        r->rate_sent = rate_of(peer_sent - r->prev_peer_sent, b, r->send_elapsed);
        if (r->rate_sent > r->rate_sent_max)
            r->rate_sent_max = r->rate_sent;
        if (zv_dbg_level() > 1)
            zv_dbg("bytes_s = %llu sending rate (un-desampled) = %llu elapsed = %llu",
                   static_cast<ull>((peer_sent - r->prev_peer_sent) * b),
                   static_cast<ull>(r->rate_sent), static_cast<ull>(r->send_elapsed));
        r->prev_peer_sent = peer_sent;
        r->send_elapsed = 0;
        vrel_stat_set(&s->stats.rate_sent, r->rate_sent);
    }
    uint64_t rcvd = vrel_stat_get(&s->stats.dgrams_rcvd);
    rs->rate_rcv_uns = cap_at(rate_of(rcvd - r->prev_rcvd, b, x), target);
    if (rs->rate_rcv_uns > rs->rate_rcv_uns_max)
        rs->rate_rcv_uns_max = rs->rate_rcv_uns;
    if (zv_dbg_level() > 1)
        zv_dbg("bytes_r = %llu received rate (un-desampled) = %llu elapsed = %llu",
               static_cast<ull>((rcvd - r->prev_rcvd) * b), static_cast<ull>(rs->rate_rcv_uns),
               static_cast<ull>(x));
    r->prev_rcvd = rcvd;
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    vrel_ds_ring_info_t ri{};
    if (h->ring_info != nullptr && h->ring_info(s, &ri) == 0) {
        r->disk_cur = ri.in_use;
        if (ri.in_use < r->disk_lo)
            r->disk_lo = ri.in_use;
        if (ri.in_use > r->disk_hi)
            r->disk_hi = ri.in_use;
    }
    rs->rex_pend_m = static_cast<float>(rex_elems(s->rex, nullptr)) / 1048576.0f;
    rs->store_ratio = rcvd != 0 ? static_cast<float>(vrel_stat_get(&s->stats.blocks_first)) /
                                      static_cast<float>(rcvd)
                                : 0.0f;
    rs->qos = rs->store_ratio;

    r->loss_elapsed += x;
    if (++r->loss_samples >= 4) {
        uint64_t l = r->loss_elapsed;
        uint64_t got = rcvd - r->loss_base_rcvd;
        uint64_t lost = vrel_stat_get(&s->stats.blocks_lost) - r->loss_base_lost;
        rs->rate_rcv = cap_at(rate_of(got, b, l), target);
        rs->rate_loss = cap_at(rate_of(lost, b, l), target);
        double rb = static_cast<double>(got) * b, lb = static_cast<double>(lost) * b;
        rs->loss_pct = rb + lb > 0.0 ? static_cast<float>(100.0 * lb / (rb + lb)) : 0.0f;
        if (rs->rate_rcv > r->rate_rcv_max)
            r->rate_rcv_max = rs->rate_rcv;
        if (rs->rate_loss > r->rate_loss_max)
            r->rate_loss_max = rs->rate_loss;
        if (rs->loss_pct > r->loss_max)
            r->loss_max = rs->loss_pct;
        if (zv_dbg_level() > 0)
            zv_dbg("bytes_r = %llu bytes_l = %llu elapsed = %llu Received rate = %llu Loss rate "
                   "= %llu Loss = %.2f",
                   static_cast<ull>(got * b), static_cast<ull>(lost * b), static_cast<ull>(l),
                   static_cast<ull>(rs->rate_rcv), static_cast<ull>(rs->rate_loss),
                   static_cast<double>(rs->loss_pct));
        r->loss_samples = 0;
        r->loss_elapsed = 0;
        r->loss_base_rcvd = rcvd;
        r->loss_base_lost = vrel_stat_get(&s->stats.blocks_lost);
        vrel_stat_set(&s->stats.rate_rcvd, rs->rate_rcv);
        __atomic_store(&s->stats.loss_pct, &rs->loss_pct, __ATOMIC_RELAXED);
    }
    rs->rate_rcv_smooth = (99 * rs->rate_rcv_smooth + rs->rate_rcv) / 100;
}

/* ---- Per round ---- */

/* The session-control datagram of a round. */
void control_datagram(vrel_session_t *s, vrel_drx *r, uint64_t now) {
    vrelctl_ctlpdu_freq_t *f = s->ctl_freq;
    bool build = vrelctl_immed_due(f, now, nullptr) != 0;
    if (!build) {
        zv::mutex_guard g(&f->lock);
        build = f->periodic_mask != 0 && now >= f->next_send;
        if (!build && f->periodic_mask != 0)
            r->ctl_checks_idle++;
    }
    if (!build)
        return;
    uint32_t len = 0;
    if (build_sess_control(s, r->cbuf, sizeof(r->cbuf), &len, now) == 0) {
        r->ctl_empty++;
        return;
    }
    r->ctl_nonempty++;
    if (vrel_ctlpdu_send(s, r->cbuf, len) < 0) {
        int e = errno;
        if (vrel_udp_err_is_irrecoverable(e) && !vrel_flag_get(&s->rx_idle)) {
            if (!vrel_udp_peer_gone(s, e, "send"))
                vrel_error_noclobber(&s->error, VREL_E_STATS_SEND,
                                     "data_receiver: vrelctl send returned, errno=%d, %s", e,
                                     strerror(e));
            vrel_flag_set(&s->rx_abort, VREL_RX_ABORT_CTL_SEND);
        } else {
            zv_log("data_receiver: vrelctl send returned %d, errno=%d, non-fatal", -1, e);
        }
    }
}

void take_snapshot(vrel_session_t *s, vrel_drx *r, uint64_t now) {
    r->prog_elapsed = now - r->start_usec;
    vrel_stat_set(&s->stats.elapsed_usec, r->prog_elapsed);
    vrel_stat_set(&s->stats.xfer_bytes, vrel_stat_get(&s->stats.data_bytes_in));
    // Read by the file actions on the event thread while the file runs.
    float delay = s->rtt.srtt;
    __atomic_store(&s->stats.delay_ms, &delay, __ATOMIC_RELAXED);
    r->prog[0] = vrel_stat_get(&s->stats.xfer_bytes);
    r->prog[1] = vrel_stat_get(&s->stats.file_bytes);
    r->prog[2] = vrel_stat_get(&s->stats.elapsed_usec);
}

void per_second(vrel_session_t *s, vrel_drx *r, uint64_t now) {
    r->sec_mark = now;
    r->seconds++;
    if (r->pending_stats > 0)
        r->pending_stats--;
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    vrel_ds_ring_info_t ri{};
    if (h->ring_info != nullptr && h->ring_info(s, &ri) == 0 &&
        static_cast<int64_t>(ri.units_written) != r->ring_units_seen) {
        r->ring_units_seen = static_cast<int64_t>(ri.units_written);
        int32_t index = -1, unit = -1;
        if (h->ring_wrbuf_info != nullptr && h->ring_wrbuf_info(s, &index, &unit) == 0)
            update_cont8blocks_rcvr(s, index, unit);
    }
    take_snapshot(s, r, now);
    if (s->blockio.rx_periodic_cb != nullptr)
        s->blockio.rx_periodic_cb(&s->blockio);
    send_sess_stats_pdu(s);
}

void rate_eval(vrel_session_t *s, vrel_drx *r) {
    if (!r->adaptive) {
        vrel_rate_calc_set(s, vrel_rates_target_get(&s->rates));
        return;
    }
    if (s->rate_modules == nullptr)
        return;
    // The modules bound their rate by the target, the minimum and the policy of one change.
    vrel_rate_params_t rates;
    vrel_session_rates_get(s, &rates);
    vrel_rate_module_params_t p{};
    p.policy = rates.policy;
    p.priority = rates.priority;
    p.aggressiveness = rates.aggressiveness;
    p.tcp_friendly = rates.tcp_friendly ? 1 : 0;
    p.target_rate = rates.target_rate;
    p.min_rate = rates.min_rate;
    p.r_est = s->bw_bottleneck != 0 ? s->bw_bottleneck : rates.target_rate;
    vrel_brtt_autocorrect_t *ac =
        s->def != nullptr && s->def->rtt_autocorrect ? s->brtt_ac : nullptr;
    uint32_t resets = 0;
    uint64_t rate = vrel_rate_calc_get(s);
    int changed = vrel_rate_module_set_eval(s->rate_modules, &p, &rate, ac, nullptr, &resets);
    vrel_rate_calc_set(s, rate);
    if (changed == 1)
        vrelctl_rateadapt_update_sched_immed(s->ctl_freq, 1);
    __atomic_fetch_add(&s->stats.brtt_resets, resets, __ATOMIC_RELAXED);
    r->brtt_validations += resets;
}

/* ---- One datagram ---- */

/* The receive vector's pieces for the session: header, block, [check value,] room. */
uint32_t rx_pieces(const vrel_session_t *s, bool cipher, uint32_t *len) {
    uint32_t n = 0;
    len[n++] = cipher ? VREL_DGRAM_HDR_LEN_CIPHER : VREL_DGRAM_HDR_LEN;
    len[n++] = s->block_size;
    if (cipher)
        len[n++] = VREL_DGRAM_CHECK_LEN;
    len[n++] = static_cast<uint32_t>(k_extra);
    return n;
}

/*
 * Makes the next datagram current (|hdr|, |dbuf|, |check|, |extra| point
 * into its slot). Returns its length, 0 when none is waiting, -1 on error
 * or for a datagram longer than the vector.
 */
ssize_t read_datagram(vrel_session_t *s, vrel_drx *r, bool cipher) {
    uint32_t slot = 0;
    int cut = 0;
    ssize_t got = vrel_udp_rxq_next(&r->rxq, s->udp_fd, &slot, &cut);
    if (got < 0) {
        zv_log("UDP non-fatal data reception error, errno=%d", errno);
        return -1;
    }
    if (got == 0)
        return 0;
    uint32_t p = 0;
    r->hdr = vrel_udp_rxq_piece(&r->rxq, slot, p++);
    r->dbuf = vrel_udp_rxq_piece(&r->rxq, slot, p++);
    r->check = cipher ? vrel_udp_rxq_piece(&r->rxq, slot, p++) : r->no_check;
    r->extra = vrel_udp_rxq_piece(&r->rxq, slot, p);
    if (cut)
        return -1;
    return got;
}

struct iovec_set {
    struct iovec v[4];
    int n;
};

iovec_set vector_of(vrel_session_t *s, vrel_drx *r, bool cipher) {
    iovec_set out{};
    out.v[out.n++] = {r->hdr,
                      static_cast<size_t>(cipher ? VREL_DGRAM_HDR_LEN_CIPHER : VREL_DGRAM_HDR_LEN)};
    out.v[out.n++] = {r->dbuf, s->block_size};
    if (cipher)
        out.v[out.n++] = {r->check, VREL_DGRAM_CHECK_LEN};
    out.v[out.n++] = {r->extra, k_extra};
    return out;
}

void add_losses(vrel_session_t *s, vrel_drx *r, uint64_t block, bool stored) {
    uint64_t end = stored ? block : block + 1;
    uint64_t b = s->rx_next_block;
    bool stopped = false;
    for (; b < end; b++) {
        int rc = rex_add(s->rex, b, r->rexflg & REX_ADD_NOW);
        if (rc == REX_OK) {
            vrel_stat_add(&s->stats.blocks_lost, 1);
            r->lost++;
            continue;
        }
        if (rc == REX_FULL) {
            if (r->rex_full_events++ == 0)
                zv_err("rex_add: rex buffer full");
            r->rex_fulls++;
        } else {
            vrel_error(&s->error, VREL_E_SESSION_INTERNAL,
                       "rex_add: fatal internal error %d rex_flag %d fblk %llu", rc, r->rexflg,
                       static_cast<ull>(b));
            r->rex_errors++;
            shut(s, VREL_RX_ABORT_REX);
        }
        stopped = true;
        break;
    }
    if (block < s->rx_next_block)
        return;
    s->rx_block = stopped ? b - 1 : block;
    s->rx_next_block = s->rx_block + 1;
}

/*
 * The body of an encrypted data datagram, opened where it was received: decrypted in place and
 * its check value compared. False when it fails (counted by the cipher layer). One cipher pass
 * over the block, as the one-call decryption a faster receiver would use.
 */
bool open_body(vrel_session_t *s, vrel_drx *r) {
    return vrel_datagram_decrypt_body(s, r->hdr, r->dbuf, r->dbuf, s->block_size, r->check) == 0;
}

/* Places the verified block from the receive buffer into the claimed one. */
void place(vrel_drx *r, vrel_blockio_buf_t *buf, uint32_t bs) {
    memcpy(buf->data, r->dbuf, buf->len < bs ? buf->len : bs);
}

void process_data(vrel_session_t *s, vrel_drx *r, size_t len, bool cipher, uint16_t now_tick,
                  uint64_t now) {
    uint32_t bs = s->block_size;
    /* The datagram is judged whole before anything it says counts (vrel_udp.h): its block number
       moves the codec, and one the peer may not send ends the session, only once it is
       accepted. */
    vrel_datagram_hdr_t ph{};
    int prc = parse_datagram_hdr(r->hdr, cipher ? VREL_DGRAM_HDR_LEN_CIPHER : VREL_DGRAM_HDR_LEN,
                                 &ph, &s->blocknum);
    /* Another session's datagram (a shared port, or a forger's) is none of this session's. */
    if (prc == -1 || ph.sess_id != s->sess_id) {
        r->discarded++;
        return;
    }
    if (!cipher && len != bs + VREL_DGRAM_OVERHEAD) {
        r->discarded++;
        return;
    }
    if (prc == VREL_DGRAM_IMPLAUSIBLE) {
        if (r->implausible++ < 10)
            zv_dbg("implausible block number %u in data datagram, dropped",
                   zv_get_be32(r->hdr + 4));
        return;
    }
    const bool out_of_range = prc == VREL_DGRAM_OUT_OF_RANGE;
    if (!out_of_range) {
        /* Blocks count from 1. */
        if (ph.block == 0) {
            r->discarded++;
            return;
        }
        vrel_drx_drop_f drop = g_drop.fn.load(std::memory_order_acquire);
        if (drop != nullptr &&
            drop(ph.block, ph.rex_index != 0, g_drop.ctx.load(std::memory_order_acquire)) != 0)
            return;
        /* A retransmission answers a request of ours: one that names no waiting request (a
           block and request index this receiver never asked for, or asked for and has) is not
           taken. */
        if (ph.rex_index != 0 && s->rex != nullptr &&
            !rex_pending(s->rex, ph.block, ph.rex_index)) {
            r->unasked++;
            return;
        }
    }
    /* Verify first, then place: the body is decrypted and its check value compared in the
       receive buffer, so a datagram that fails never touches the place its block number
       claims (a slot of a block that arrived and is not yet on disk, say), nor ends the
       session for the number its header seemed to hold. */
    if (cipher && !open_body(s, r))
        return;
    if (out_of_range) {
        zv_err("block number exceeds peer limit, abort session");
        vrel_error_noclobber(&s->error, VREL_E_SESSION_INTERNAL,
                             "Protocol error, block number out of range; Terminating transfer.");
        r->discarded++;
        return;
    }
    /* A datagram that says it ends the data carries its length in the tick: 1 to a block. One
       of 0 would mark its block received without a byte written (the file then never
       completes, and its resume record claims the hole). Whether it is a file's last block
       with the length the size leaves is the block-I/O table's to judge (VREL_BLOCKIO_RX_LAST);
       where the data ends is learned only from one it took. */
    const bool last = VREL_DGRAM_IS_LAST(ph.type);
    if (last && (ph.tick == 0 || ph.tick > bs)) {
        if (r->bad_last++ == 0)
            zv_err("Last-block datagram for block %llu with a length of %u refused - possible "
                   "malicious attack",
                   static_cast<ull>(ph.block), static_cast<unsigned>(ph.tick));
        return;
    }

    /* Accepted: from here on what the datagram says counts. */
    if (vrel_datagram_accept(s, r->hdr, &ph) != 0)
        return;
    r->last_rx_usec = now;
    s->ctl->silent_secs = 0;

    /* A buffer for the block: the data-session layer's, or the default one. */
    vrel_ds_blockio_ops_t *ops = &s->blockio;
    vrel_blockio_buf_t buf{r->dbuf, bs};
    bool claimed_dup = false;
    if (ops->rx_claim != nullptr) {
        int err = 0;
        if (ops->rx_claim(ops, &buf, ph.block, &err) != 0) {
            buf = vrel_blockio_buf_t{r->dbuf, bs};
            if (err == EEXIST) {
                r->claim_dups++;
                claimed_dup = true;
            } else if (err != EWOULDBLOCK && err != EAGAIN) {
                vrel_error_noclobber(&s->error, VREL_E_OUT_OF_DISK_BUFFERS,
                                     "Unable to acquire disk buffer space. Fatal error.");
                shut(s, VREL_RX_ABORT_NO_BUFFER);
                return;
            }
        }
    }
    bool in_default = buf.data == r->dbuf;
    if (!in_default)
        place(r, &buf, bs);
    if (buf.len > bs)
        buf.len = bs;
    if (last) {
        if (ph.tick > buf.len) {
            r->bad_last++;
            return;
        }
        buf.len = ph.tick;
    }
    // Only this thread writes the count (others read it): no locked add, which would wait for
    // the block just copied into the ring to leave the store buffer.
    __atomic_store_n(&s->stats.data_bytes_in,
                     __atomic_load_n(&s->stats.data_bytes_in, __ATOMIC_RELAXED) + len,
                     __ATOMIC_RELAXED);
    if (has_vlink(s))
        vlink_add_bytes(s->vl_local, static_cast<uint32_t>(len) + (s->ipv6 ? 48u : 28u));

    vrel_stat_add(&s->stats.dgrams_rcvd, 1);
    // The session's summary and effective rate are figured from this count (less the
    // duplicates the block-I/O layer counts).
    vrel_stat_add(&s->stats.blocks_total, 1);
    uint16_t sample = static_cast<uint16_t>(now_tick - ph.tick);
    bool nettick = VREL_DGRAM_IS_NETTICK(ph.type);
    bool rexecho = VREL_DGRAM_IS_REXECHO(ph.type) && !nettick;
    if (VREL_DGRAM_IS_VLQUEUE(ph.type)) {
        if (s->vl_remote != nullptr) {
            uint64_t cap = 0;
            {
                zv::mutex_guard g(&s->vl_remote->lock);
                cap = s->vl_remote->capacity;
            }
            uint64_t q = static_cast<uint64_t>(ph.tick) * cap / 8000u;
            vrel_vlink_set_queue(s->vl_remote, q, q);
        } else {
            zv_log("Received unexpected virtual queue tick");
        }
    }

    /* Store. */
    bool stored = false;
    bool last_taken = false;
    const uint64_t dups_before = vrel_stat_get(&s->stats.blocks_dup);
    if (!in_default) {
        int err = 0;
        const int flags =
            (ph.rex_index != 0 ? VREL_BLOCKIO_RX_REX : 0) | (last ? VREL_BLOCKIO_RX_LAST : 0);
        if (vrel_drx_detail::_rx_write_block(s, flags, &buf, ph.block, &err) == 0) {
            stored = true;
            r->bytes_written += bs;
        } else {
            vrel_stat_add(&s->stats.dgrams_dropped, 1);
            r->not_stored++;
            if (last && err == EINVAL)
                r->bad_last++;
        }
        // A second copy of the last block counts as taken: the end of the data can become
        // known only after the block first went out, and then it comes again flagged so.
        last_taken = last && (stored || claimed_dup || err == EEXIST);
    } else {
        vrel_stat_add(&s->stats.dgrams_dropped, 1);
        r->not_stored++;
        last_taken = last && claimed_dup;
    }
    if (last_taken) {
        r->last_block_usec = now;
        if (s->last_block == 0 || s->last_block > ph.block)
            s->last_block = ph.block;
    }
    /* Data progress is a block taken that the receiver did not hold: a datagram refused (a
       last-block claim that does not fit, a block no file owns, no buffer for it) or a copy of
       a block held is no more a sign that the transfer goes on than a control datagram is. A
       session without a block-I/O table takes nothing, and any data datagram counts. */
    if (ops->rx_claim == nullptr || (stored && vrel_stat_get(&s->stats.blocks_dup) == dups_before))
        note_data(r, now);

    vrel_ctl_state_t *c = s->ctl;
    if (c->himark != 0 && ph.block == c->himark) {
        r->rexflg |= 0x1;
        if (!r->lbrcvd) {
            r->lbrcvd = 1;
            zv_dbg("LastBlk: immed gen_rex_reqs, himark %llu rexflg %u lbrcvd %u",
                   static_cast<ull>(c->himark), r->rexflg, r->lbrcvd);
            r->rexgen_mark = now;
            gen_rex_reqs(s, r->rexflg, &r->rexgen_mark, now);
        }
    }
    bool ooo = ph.rex_index == 0 && ph.block < s->rx_block;
    if (ooo)
        r->ooo++;
    if (ph.rex_index != 0) {
        /* A block already stored needs no more requests either. */
        if (stored || claimed_dup) {
            int rc = rex_remove(s->rex, ph.block, ph.rex_index);
            if (rc == REX_INVALID) {
                r->rex_dup_removed++;
                if (zv_dbg_level() > 0)
                    zv_dbg("rex_remove: wrong block=%llud idx=%d (error %d)",
                           static_cast<ull>(ph.block), static_cast<int>(ph.rex_index), rc);
            }
            if (stored)
                vrel_stat_add(&s->stats.blocks_rex, 1);
        }
        if (rexecho && tick_before(ph.tick, now_tick)) {
            rex_update_rex_rtt(s->rex, sample);
            rtt_sample_bookkeeping(s, &r->rex_hist, &r->rex_rtt, sample, now_tick, ph.tick,
                                   "REX_RTT");
        }
    } else {
        if (stored)
            vrel_stat_add(&s->stats.blocks_first, 1);
        add_losses(s, r, ph.block, stored || claimed_dup);
    }
    if (nettick && tick_before(ph.tick, now_tick)) {
        if (ooo) {
            rex_update_ooo_rtt(s->rex, sample);
            r->ooo_rtt.add(sample);
        } else {
            rtt_update(&s->rtt, sample);
            rtt_sample_bookkeeping(s, &r->net_hist, &r->net_rtt, sample, now_tick, ph.tick,
                                   "NET_RTT");
        }
    }
}

/*
 * Tells the retransmission table that everything that reached the socket up to |at| (monotonic
 * us) has been handled, in the table's own milliseconds: the ticker's, unless the table runs on
 * a clock of its own (a test moves one by hand), whose present less how long ago |at| was is
 * then the time. Given in the ticker's milliseconds, such a table compared a time of one clock
 * with the times of another.
 */
void seen_up_to(rex_t *rex, uint64_t at) {
    if (rex == nullptr)
        return;
    if (rex->tick_source == ticker_get) {
        rex_set_seen(rex, ticker_at(at));
        return;
    }
    const uint64_t now = vrel_ctl_now_usec();
    const uint64_t ago_ms = now > at ? (now - at) / 1000u : 0;
    rex_set_seen(rex, rex->tick_source() - static_cast<uint32_t>(ago_ms));
}

/*
 * Takes one datagram if one is waiting. Returns true when one was read. |since| is a time
 * (monotonic us) before this call: when the socket turns out empty, everything that reached it
 * until then has been read.
 */
bool process_one(vrel_session_t *s, vrel_drx *r, uint64_t since) {
    bool cipher = vrel_session_has_cipher(s) != 0;
    ssize_t got = read_datagram(s, r, cipher);
    if (got <= 0) {
        if (got == 0)
            seen_up_to(s->rex, since);
        return got < 0;
    }
    auto len = static_cast<size_t>(got);
    uint64_t now = vrel_ctl_now_usec();
    uint16_t now_tick = static_cast<uint16_t>(ticker_at(now));
    /* How far the receiver has read: up to this datagram's arrival (the socket hands them out
       in that order). */
    uint64_t arrival = vrel_udp_rxq_arrival(&r->rxq);
    seen_up_to(s->rex, arrival != 0 && arrival <= now ? arrival : now);
    uint32_t bs = s->block_size;
    if (cipher && len == bs + VREL_DGRAM_OVERHEAD_CIPHER &&
        vrel_datagram_decrypt_hdr(s, r->hdr, r->check) != 0)
        return true;
    if (len < 2)
        return true;
    uint8_t type = r->hdr[1];
    if (!VREL_DGRAM_IS_DATA(type)) {
        __atomic_fetch_add(&s->stats.other_bytes_in, len, __ATOMIC_RELAXED);
        if (type == VREL_CTL_SESSCTL) {
            iovec_set v = vector_of(s, r, cipher);
            if (parse_sess_control_dbuf(s, v.v, v.n, len, nullptr) == 0) {
                r->last_rx_usec = now;
                s->ctl->silent_secs = 0;
            }
        } else {
            zv_log("discarding invalid datagram type %x, size %d", type, static_cast<int>(len));
            r->discarded++;
        }
        return true;
    }
    if (len < k_min_data) {
        zv_log("discarding invalid datagram type %x, size %d", type, static_cast<int>(len));
        r->discarded++;
        return true;
    }
    if (cipher ? len != bs + VREL_DGRAM_OVERHEAD_CIPHER : len < VREL_DGRAM_HDR_LEN)
        return true;
    process_data(s, r, len, cipher, now_tick, now);
    return true;
}

/* ---- Start and end ---- */

bool start(vrel_session_t *s, vrel_drx *r) {
    zv_dbg("data_receiver: (IN) session [%d %d %s]", s->sess_id, s->server, uuid_of(s));
    calc_rex_poll_int(s);
    s->rx_next_block = 1;
    s->dsack_index = 0;
    r->ring_units_seen = -1;
    uint64_t now = vrel_ctl_now_usec();
    r->start_usec = r->sec_mark = r->silence_mark = r->rexgen_mark = now;
    r->sample_mark = r->eval_mark = r->last_rx_usec = now;
    note_data(r, now);
    r->disk_lo = UINT32_MAX;
    zv_time_gettimeofday(&r->start_time, nullptr);
    r->notify = vrel_vlink_notify_t{vlink_immed, s};
    const uint8_t policy = vrel_rates_policy_get(&s->rates);
    r->adaptive = policy != VREL_POLICY_FIXED && policy != VREL_POLICY_UNSET;
    if (r->adaptive && s->net_module != nullptr)
        vrel_rate_calc_set(s, s->net_module->rate_current);
    if (vrel_rate_calc_get(s) == 0)
        vrel_rate_calc_set(s, vrel_rates_target_get(&s->rates));

    vrelctl_receiver_ctlpdu_freq_init(s->ctl_freq, now);
    vrelctl_prog_ack_set_period(s->ctl_freq, k_prog_period);
    if (r->adaptive) {
        vrelctl_rateadapt_update_sched_immed(s->ctl_freq, 1);
    } else {
        zv_dbg("Fixed rate policy, disable net tick reqs, rate update intvl of 1 sec");
        vrelctl_net_tick_req_set_period(s->ctl_freq, 0);
        vrelctl_rateadapt_update_set_period(s->ctl_freq, 0);
    }
    vrel_session_rate_lock(s);
    if (s->rates.neg_state == VREL_NEG_IDLE)
        s->rates.seqno = 0;
    vrel_session_rate_unlock(s);
    vrel_session_check_rate(s);
    if (vrel_rates_neg_state_get(&s->rates) == VREL_NEG_SENT) {
        vrelctl_rateparams_update_sched_immed(s->ctl_freq, 1);
        vrelctl_rateparams_update_set_period(s->ctl_freq, VREL_RATEPARAMS_PERIOD_US);
    }
    if (has_vlink(s)) {
        int rc = vlink_local_start(s->vl_local);
        if (rc != 0) {
            vrel_error(&s->error, rc, "Error starting vlink");
            zv_err("Error starting vlink: errno=%d, errstr=[%s]", rc, s->error.message);
            shut(s, VREL_RX_ABORT_VLINK);
        }
        zv_uac_user_option_set_t *uos = conf_uos_acquire();
        r->sched_trunk = uos != nullptr && vlink_trunk_capacity_is_schedule(
                                               vrel_vlink_trunk_of(uos, VREL_VLINK_DIR_RECV));
        conf_uos_release(uos);
    }
    uint32_t pieces[VREL_UDP_RXQ_PIECES];
    uint32_t npieces = rx_pieces(s, vrel_session_has_cipher(s) != 0, pieces);
    int qrc = s->block_size != 0 ? vrel_udp_rxq_init(&r->rxq, k_rx_batch, pieces, npieces) : EINVAL;
    // Runs of datagrams in one receive where the kernel coalesces them (a sender's offloaded
    // runs on the loopback); a socket that refuses it receives one datagram per slot.
    if (qrc == 0 && vrel_udp_rxq_offload(&r->rxq, s->udp_fd) != 0)
        zv_dbg("data_receiver: no receive offload, one datagram per slot");
    // When each datagram reached the socket: how far behind it the receiver reads.
    if (qrc == 0 && vrel_udp_rxq_stamp(&r->rxq, s->udp_fd) != 0)
        zv_dbg("data_receiver: no receive time stamps, timers run on the clock");
    r->hdr = vrel_udp_rxq_piece(&r->rxq, 0, 0);
    r->dbuf = vrel_udp_rxq_piece(&r->rxq, 0, 1);
    r->check = r->no_check;
    r->extra = vrel_udp_rxq_piece(&r->rxq, 0, npieces - 1);
    if (qrc != 0 || s->block_size == 0 || s->rex == nullptr) {
        vrel_error(&s->error, VREL_E_MEMORY,
                   s->rex == nullptr ? "no retransmission table" : "no receive buffer");
        return false;
    }
    zv_dbg("Data reception start: [%d %d %s]", s->sess_id, s->server, uuid_of(s));
    return true;
}

void finish_thread(vrel_session_t *s, vrel_drx *r) {
    uint64_t now = vrel_ctl_now_usec();
    vrel_stat_set(&s->stats.duration_usec, r->last_rx_usec - r->start_usec);
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    if (vrel_flag_get(&s->rx_abort) == 0 && h->sink_flush_req_events != nullptr)
        h->sink_flush_req_events(s);
    // No later round kicks what this thread posted quietly (a file's start or stop, those of
    // the last requests included).
    (void)vrel_event_kick(s->events, UINT64_MAX);
    take_snapshot(s, r, now);
    r->prog[2] = static_cast<uint64_t>(rex_get_rex_rto(s->rex));
    zv_dbg("Data reception done (state: shutdown %d aborted %d)", vrel_flag_get(&s->rx_shutdown),
           vrel_flag_get(&s->rx_abort));
    if (s->blockio.rx_periodic_cb != nullptr)
        s->blockio.rx_periodic_cb(&s->blockio);
    vrel_flag_set(&s->rx_shutdown, 1);
    if (zv_dbg_level() > 0) {
        zv_dbg("======= Receiver statistics =======");
        zv_dbg("RCVR blocks ooo          : %10u", static_cast<unsigned>(r->ooo));
        zv_dbg("RCVR blocks badmac       : %10u",
               static_cast<unsigned>(vrel_stat_get(&s->stats.bad_check)));
        zv_dbg("RCVR blocks badseqnum    : %10u",
               static_cast<unsigned>(vrel_stat_get(&s->stats.bad_seq)));
        zv_dbg("RCVR ctlpdu badmac       : %10u",
               static_cast<unsigned>(vrel_stat_get(&s->stats.ctl_dropped_sig)));
        zv_dbg("RCVR ctlpdu badseqnum    : %10u",
               static_cast<unsigned>(vrel_stat_get(&s->stats.ctl_dropped_window)));
        zv_dbg("======= end =======");
        zv_dbg("Rex: rex dup removed %u", static_cast<unsigned>(r->rex_dup_removed));
        zv_dbg("Rex: unasked retransmissions dropped %u", static_cast<unsigned>(r->unasked));
        zv_dbg("RCVR implausible block numbers dropped: %u", static_cast<unsigned>(r->implausible));
        zv_dbg("RCVR last-block datagrams refused: %u", static_cast<unsigned>(r->bad_last));
        zv_dbg("RCVR arrival stamps      : %10llu of %llu", static_cast<ull>(r->rxq.stamped),
               static_cast<ull>(r->rxq.received));
        vrel_ds_ring_info_t ri{};
        if (h->ring_info != nullptr && h->ring_info(s, &ri) == 0) {
            zv_dbg("RING: Num Blocks Written : %10llu", static_cast<ull>(ri.blocks_written));
            zv_dbg("RING: Num Write Ops      : %10llu", static_cast<ull>(ri.write_ops));
        }
        if (h->show_stats != nullptr)
            h->show_stats(s, 0);
        zv_dbg("nonzero_comps %d zero_comps %d zero_time_wasted %lld usec zero_check_time_wasted "
               "%lld usec zero_checks %lld",
               static_cast<int>(r->ctl_nonempty), static_cast<int>(r->ctl_empty), 0LL, 0LL,
               static_cast<long long>(r->ctl_checks_idle));
    }
}

/* When the next poll of the retransmission table counts from: the last requests sent, or a later
   poll that found no entry due yet. Counting only from requests sent would make every round after
   such a poll wait 0 until an entry falls due (a spin of one core for up to a round trip). */
uint64_t rex_poll_from(const vrel_drx *r) {
    return r->rexidle_mark > r->rexgen_mark ? r->rexidle_mark : r->rexgen_mark;
}

/* How long this round may wait (us). */
uint64_t round_wait(vrel_session_t *s, vrel_drx *r, int events, uint64_t now) {
    if (events >= 2)
        return 0;
    uint64_t wait = (events == 1 || r->wait_short) ? 1000 : k_max_wait;
    /* Never sleep through a due control datagram or retransmission poll, nor past the moment a
       file's start posted quietly must reach the event thread. */
    if (const uint64_t kick_at = vrel_event_kick(s->events, vrel_event_now_usec()); kick_at != 0) {
        const uint64_t t = vrel_event_now_usec();
        const uint64_t until = kick_at > t ? kick_at - t : 0;
        if (until < wait)
            wait = until;
    }
    vrelctl_ctlpdu_freq_t *f = s->ctl_freq;
    uint64_t repeat_at = 0;
    if (vrelctl_immed_due(f, now, &repeat_at))
        return 0;
    if (repeat_at != 0 && repeat_at - now < wait)
        wait = repeat_at - now;
    if (r->pending_stats > 0) {
        if (r->stats_at <= now)
            return 0;
        if (r->stats_at - now < wait)
            wait = r->stats_at - now;
    }
    {
        zv::mutex_guard g(&f->lock);
        if (f->periodic_mask != 0) {
            uint64_t until = f->next_send > now ? f->next_send - now : 0;
            if (until < wait)
                wait = until;
        }
    }
    if (rex_elems(s->rex, nullptr) != 0) {
        uint64_t poll_at = rex_poll_from(r) + s->rex_poll_usec;
        uint64_t until = poll_at > now ? poll_at - now : 0;
        if (until < wait)
            wait = until;
    }
    return wait;
}

} // namespace

int start_data_receiver(vrel_session_t *session) {
    if (session == nullptr)
        return 3;
    vrelctl_install_rateparams_ops();
    if (zv_dbg_level() > 1)
        zv_dbg("start_data_receiver: sess %p", static_cast<void *>(session));
    zv_dbg("spawn receiver, session [%d %d %s]", session->sess_id, session->server,
           uuid_of(session));
    vrel_dthread_desc_t d = desc_of(session);
    int spawn_rc = 0;
    int rc = vrel_dthread_start(session, &d, &spawn_rc);
    if (rc != 0)
        zv_err("start_data_receiver: ERROR zv_thread_spawn returns %d", spawn_rc);
    if (zv_dbg_level() > 1)
        zv_dbg("start_data_receiver: started receiver ret %d", rc);
    return rc;
}

int stop_data_receiver(vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    return finish(session, 1);
}

int join_data_receiver(vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    return finish(session, 0);
}

int data_receiver(vrel_session_t *s) {
    if (s == nullptr)
        return 0;
    vrelctl_install_rateparams_ops();
    vrel_dthread_desc_t d = desc_of(s);
    int ctl_rc = vrel_session_ctl_create(s);
    vrel_dthread_enter(s, &d);
    auto *r = static_cast<vrel_drx *>(vrel_mem_calloc(1, sizeof(vrel_drx)));
    if (ctl_rc != 0 || r == nullptr) {
        vrel_error(&s->error, VREL_E_MEMORY, "failed to allocate receiver state");
        vrel_mem_free(r);
        vrel_dthread_leave(s, &d);
        return 0;
    }
    s->rx = r;
    bool ok = start(s, r);
    // Without it the request events wait for the next datagram or the round's time-out.
    if (const int rc = vrel_dthread_wake_open(&s->rx_wake); ok && rc != 0)
        zv_log("Data receiver: no wake-up for request events (%d)", rc);
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    while (ok && !vrel_flag_get(&s->rx_shutdown)) {
        if (const int32_t code = vrel_error_code(&s->error); code != 0) {
            zv_dbg("vrel_session_errored %d! sess->receiver_shutdown = 1", code);
            shut(s, VREL_RX_ABORT_NONE);
            break;
        }
        // Armed before the look: a request posted from here on ends this round's wait.
        vrel_dthread_wake_arm(&s->rx_wake);
        int events = 0;
        if (h->sink_check_one_req_event != nullptr) {
            // Every request waiting, up to a bound: the files a disk unit finished come
            // together, and one a round would hold each one's acknowledgement for the rounds
            // before it.
            for (uint32_t k = 0; k < k_round_events; k++) {
                const int e = h->sink_check_one_req_event(s);
                events = e < 0 ? e : std::max(events, e);
                if (e != 2) // none handled, or an error
                    break;
            }
            if (events < 0) {
                zv_err("sink_check_one_req_event ERROR, SET sess->receiver_shutdown");
                shut(s, VREL_RX_ABORT_REQUESTS);
                break;
            }
        }
        vrel_ds_ring_info_t ri{};
        if (h->ring_info != nullptr && h->ring_info(s, &ri) == 0 && ri.shutdown) {
            zv_err("data_receiver, ring shutdown ERROR, SET sess->receiver_shutdown");
            shut(s, VREL_RX_ABORT_RING);
            break;
        }
        uint64_t now = vrel_ctl_now_usec();
        if (periodic_tmout_rcvr(s) != 0)
            break;
        control_datagram(s, r, now);
        r->wait_short = 0;
        if (s->last_block != 0 && progress_block(s) > s->last_block) {
            /* The linger also runs from the moment the data became complete: a last
               retransmission that arrives long after the last-block datagram would otherwise
               end the receiver before a single acknowledgement told the sender, which then
               waits for its inactivity time-out and fails a finished transfer. */
            if (r->complete_usec == 0)
                r->complete_usec = now;
            uint64_t since =
                r->complete_usec > r->last_block_usec ? r->complete_usec : r->last_block_usec;
            // Once the data-session layer is through with its files too (their last blocks
            // written and acknowledged), which this thread drives.
            if (now - since > k_end_linger && !vrel_ds_hooks_files_mapped(s)) {
                vrel_flag_set(&s->rx_data_done, 1);
                shut(s, VREL_RX_ABORT_NONE);
                break;
            }
            r->wait_short = 1;
            vrelctl_prog_ack_set_period(s->ctl_freq, k_prog_period_end);
        }
        if (has_vlink(s)) {
            vlink_check_bytes_and_broadcast(s->vl_local);
            vlink_check_time_and_broadcast(s->vl_local, nullptr);
        }
        if (now - rex_poll_from(r) > s->rex_poll_usec) {
            const int sent = gen_rex_reqs(s, r->rexflg, &r->rexgen_mark, now);
            if (sent < 0)
                break;
            /* The request budget keeps counting from the last requests sent. */
            if (sent == 0)
                r->rexidle_mark = now;
        }
        uint64_t srtt_us = static_cast<uint64_t>(s->rtt.srtt * 1000.0f);
        uint64_t sample_every = srtt_us < 1000000u ? srtt_us : 1000000u;
        if (now - r->sample_mark > sample_every)
            update_loss_info(s, r, now);
        rate_eval(s, r);
        r->rounds++;
        vrel_stat_add(&s->stats.rx_rounds, 1);
        if (now - r->sec_mark > 1000000u) {
            per_second(s, r, now);
        } else if (r->pending_stats > 0 && now >= r->stats_at) {
            send_sess_stats_pdu(s);
            r->pending_stats--;
            r->stats_at = now + VRELCTL_REPEAT_GAP;
        }
        if (has_vlink(s) && now - r->eval_mark > 1000000u) {
            r->eval_mark = now;
            if (r->sched_trunk && vrel_bw_scheduler_eval(nullptr) != 0)
                zv_err("Failed to eval scheduled vlink events!");
            vlink_apply_pending(s->vl_local, &r->notify, r->adaptive);
        }
        if (vrel_flag_get(&s->rx_shutdown))
            break;

        /* A datagram already waiting needs no wait; those taken from the socket with it
           follow in the same round, up to a bound that keeps the round's duties timely. */
        if (process_one(s, r, now)) {
            for (uint32_t k = 1; k < k_round_dgrams && vrel_udp_rxq_pending(&r->rxq) > 0 &&
                                 !vrel_flag_get(&s->rx_shutdown);
                 k++)
                process_one(s, r, now);
            continue;
        }
        // Nothing waits to be read: the files that ended in the ring's unit in hand go to disk
        // before this thread waits, together (a burst of small files shares the unit).
        if (h->ring_ci_ended != nullptr && h->ring_ci_ended(s) < 0) {
            zv_err("data_receiver, ring check-in ERROR, SET sess->receiver_shutdown");
            shut(s, VREL_RX_ABORT_RING);
            break;
        }
        int vl_fd = has_vlink(s) ? vlink_socket(s->vl_local) : -1;
        int rd = 0, rd_vl = 0;
        const uint64_t wait = round_wait(s, r, events, now);
        int rc = vrel_dthread_wait(s->udp_fd, vl_fd, &s->rx_wake, wait, &rd, &rd_vl);
        if (rc < 0 && errno != EINTR) {
            int e = errno;
            vrel_error(&s->error, VREL_E_DATA_RECEPTION,
                       "data_receiver: fatal select error ret=%d errno=%d: %s", rc, e, strerror(e));
            shut(s, VREL_RX_ABORT_WAIT);
            break;
        }
        if (rc <= 0) {
            if (rc == 0 && wait == 0 && events == 0)
                vrel_stat_add(&s->stats.rx_idle_spins, 1);
            periodic_tmout_rcvr(s);
            continue;
        }
        if (rd_vl) {
            int vrc = vlink_check_and_update(s->vl_local, &r->notify);
            if (vrc != 0)
                vrel_error(&s->error, vrc, "virtual link receive failure");
        }
        if (rd)
            process_one(s, r, now);
    }
    finish_thread(s, r);
    s->rx = nullptr;
    vrel_udp_rxq_fini(&r->rxq);
    vrel_mem_free(r);
    vrel_dthread_leave(s, &d);
    return 0;
}

/* ---- Entry points ---- */

int periodic_tmout_rcvr(vrel_session_t *s) {
    if (s == nullptr || s->rx == nullptr || s->ctl == nullptr)
        return 0;
    vrel_drx *r = s->rx;
    uint64_t now = vrel_ctl_now_usec();
    if (now - r->silence_mark <= 1000000u)
        return 0;
    r->silence_mark = now;
    if (vrel_rates_target_get(&s->rates) == 0 || vrel_flag_get(&s->rx_idle))
        vrelctl_keepalive_sched_immed(s->ctl_freq, 1);
    vrel_ctl_state_t *c = s->ctl;
    c->silent_secs++;
    if (c->silent_secs >= 2)
        zv_log("Receiver has not received a packet for %d seconds!", c->silent_secs);
    if (c->silent_secs >= vrel_ctl_silence_limit()) {
        r->timed_out = 1;
        zv_err("Timeout receiving data (%d sec)", 60);
        vrel_error(&s->error, VREL_E_SESSION_DATA_TIMEOUT, nullptr);
        shut(s, VREL_RX_ABORT_SILENCE);
        return -1;
    }
    /* Control datagrams keep the silence check quiet, and anyone can send those into a plain
       session: while blocks are awaited, only accepted data counts as the session going on. */
    if (!awaiting_data(s)) {
        note_data(r, now);
    } else if (now - r->data_usec >= vrel_ctl_progress_limit_usec(s)) {
        r->timed_out = 1;
        const unsigned secs = static_cast<unsigned>((now - r->data_usec) / 1000000u);
        const uint64_t refused_last = r->bad_last - r->bad_last_at_data;
        const uint64_t not_stored = r->not_stored - r->not_stored_at_data;
        zv_err("Timeout receiving data: no data accepted for %u seconds while blocks were awaited "
               "(%llu last-block datagrams refused, %llu data datagrams not stored)",
               secs, static_cast<ull>(refused_last), static_cast<ull>(not_stored));
        if (refused_last != 0)
            vrel_error(&s->error, VREL_E_SESSION_DATA_TIMEOUT,
                       "No data progress for %u seconds: the sender's last block was refused %llu "
                       "times (its length does not fit the file)",
                       secs, static_cast<ull>(refused_last));
        else if (not_stored != 0)
            vrel_error(&s->error, VREL_E_SESSION_DATA_TIMEOUT,
                       "No data progress for %u seconds: %llu data datagrams could not be stored",
                       secs, static_cast<ull>(not_stored));
        else
            vrel_error(&s->error, VREL_E_SESSION_DATA_TIMEOUT,
                       "No data progress for %u seconds: timeout receiving data", secs);
        shut(s, VREL_RX_ABORT_NO_PROGRESS);
        return -1;
    }
    return 0;
}

int vrel_drx_detail::_rx_write_block(vrel_session_t *s, int flags, vrel_blockio_buf_t *buf,
                                     uint64_t block, int *err) {
    if (s == nullptr || s->blockio.rx_write == nullptr) {
        if (err != nullptr)
            *err = ENOXFER;
        return -1;
    }
    vrel_blockio_rx_result_t res{};
    int rc = s->blockio.rx_write(&s->blockio, flags, buf, block, &res, err);
    if (res.progress)
        vrelctl_prog_ack_sched_immed(s->ctl_freq, 1);
    return rc;
}

void update_bytes_prog_rcvr(vrel_session_stats_t *stats, uint64_t value) {
    if (stats != nullptr)
        vrel_stat_set(&stats->xfer_bytes, value);
}

namespace {

struct cont8_ctx {
    int32_t index;
    int32_t unit;
};

int cont8_visit(vrel_xfer_t *x, void *ctx) {
    auto *c = static_cast<cont8_ctx *>(ctx);
    if (x != nullptr && c->index >= 0 && c->index < VREL_XFER_RING_SLOTS &&
        x->ring_slots[c->index].unit == static_cast<uint32_t>(c->unit))
        __atomic_store_n(&x->cont8block, x->ring_slots[c->index].cont8block, __ATOMIC_RELEASE);
    return 0;
}

} // namespace

void update_cont8blocks_rcvr(vrel_session_t *s, int32_t index, int32_t unit) {
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    if (s == nullptr || h->xfer_foreach == nullptr || index < 0)
        return;
    cont8_ctx c{index, unit};
    h->xfer_foreach(s, cont8_visit, &c);
}

int send_sess_stats_pdu(vrel_session_t *s) {
    if (s == nullptr || s->rx == nullptr)
        return 0;
    vrel_drx *r = s->rx;
    uint32_t len = 0;
    if (build_sess_statistics(s, r->statsbuf, &len) <= 0)
        return 0;
    if (vrel_ctlpdu_send(s, r->statsbuf, len) < 0) {
        int e = errno;
        if (vrel_udp_err_is_irrecoverable(e)) {
            if (!vrel_udp_peer_gone(s, e, "send"))
                vrel_error_noclobber(&s->error, VREL_E_STATS_SEND,
                                     "Send stats failed, udp sock %d errno=%d : %s", s->udp_fd, e,
                                     strerror(e));
            shut(s, VREL_RX_ABORT_STATS_SEND);
            return vrel_error_code(&s->error);
        }
        zv_log("Non-fatal send stats error=%d", e);
    }
    return 0;
}

int gen_rex_reqs(vrel_session_t *s, int rex_flags, uint64_t *last_gen, uint64_t now) {
    if (s == nullptr || s->rex == nullptr || last_gen == nullptr || s->rx == nullptr)
        return 0;
    vrel_drx *r = s->rx;
    uint64_t elapsed = now > *last_gen ? now - *last_gen : 0;
    uint32_t pending = rex_elems(s->rex, nullptr);
    calc_rex_num_int(s, elapsed);
    uint64_t rex_num = s->rex_num;
    uint32_t max = s->def != nullptr && s->def->max_rex != 0 ? s->def->max_rex : VREL_REXREQ_MAX;
    if (max > VREL_REXREQ_MAX)
        max = VREL_REXREQ_MAX;
    uint64_t dgrams = (rex_num + max - 1) / max;
    if (zv_dbg_level() > 1)
        zv_dbg("number of rex requests %d", static_cast<int>(dgrams));
    if (dgrams == 0 || pending == 0)
        return 0;
    int sent = 0;
    uint64_t asked = 0;
    for (uint64_t i = 0; i < dgrams; i++) {
        uint32_t want = max;
        if (i == dgrams - 1 && rex_num % max != 0)
            want = static_cast<uint32_t>(rex_num % max);
        uint32_t count = want;
        uint16_t len = 0;
        if (build_sess_retransmit(s, r->rexbuf, &len, &count, rex_flags) != 0 || count == 0)
            break;
        int rc = vrel_ctlpdu_send(s, r->rexbuf, len);
        int e = rc < 0 ? errno : 0;
        if (rc >= 0)
            vrel_stat_add(&s->stats.rexreq_sent, 1);
        if (zv_dbg_level() > 1)
            zv_dbg("Receiver send rexmit rex_count=%d, rc=%d, errno=%d", static_cast<int>(count),
                   rc, e);
        if (rc < 0) {
            if (vrel_udp_err_is_irrecoverable(e)) {
                if (!vrel_udp_peer_gone(s, e, "send"))
                    vrel_error_noclobber(&s->error, VREL_E_REX_SEND,
                                         "Re-transmit fatal error sending feedback len=%d (%d): %s",
                                         static_cast<int>(len), e, strerror(e));
                shut(s, VREL_RX_ABORT_REX_SEND);
                return -1;
            }
            zv_log("Non-fatal feedback sending error=%d len=%d", e, static_cast<int>(len));
        } else {
            vrel_stat_add(&s->stats.rex_entries_sent, count);
            r->rex_dgrams_sent++;
            sent++;
        }
        *last_gen = now;
        asked += want;
        if (asked >= pending)
            break;
    }
    return sent;
}

int data_reception_add_xfer(vrel_session_t *s, vrel_xfer_t *x) {
    if (s == nullptr) {
        zv_err("ERROR data_reception_add_xfer: null session");
        return -1;
    }
    if (x == nullptr) {
        zv_err("ERROR data_reception_add_xfer: null xfer");
        return -1;
    }
    free(x->bitmap);
    x->bitmap = static_cast<uint8_t *>(calloc(1, x->block_count / 8 + 2));
    if (x->bitmap == nullptr) {
        zv_err("Could not allocate received-data bitfield");
        x->state = VREL_XFER_FAILED;
        __atomic_store_n(&x->errcode, VREL_E_MEMORY, __ATOMIC_RELEASE);
        return VREL_E_MEMORY;
    }
    x->bitmap[0] = 1;
    x->cont8block = 0;
    x->cont8block_at_reg = 0;
    x->block = 0;
    if (!s->server && x->key_set && x->aes == nullptr) {
        x->aes = EVP_CIPHER_CTX_new();
        if (x->aes != nullptr) {
            EVP_EncryptInit_ex(x->aes, EVP_aes_128_ecb(), nullptr, x->key, nullptr);
            EVP_CIPHER_CTX_set_padding(x->aes, 0);
        }
    }
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    if (h->meta_init_xfer != nullptr)
        h->meta_init_xfer(s, x);
    x->cont8block_at_reg = x->cont8block;
    x->ev_rab = 0;
    zv_dbg("prepare_xfer: start_blk %llu blks_left %llu blk_count %llu",
           static_cast<ull>(x->start_block), static_cast<ull>(x->blocks_left),
           static_cast<ull>(x->block_count));
    x->blocks_handled = x->lost = x->requests = x->duplicates = 0;
    zv_time_gettimeofday(&x->start_time, nullptr);
    x->stop_time = {0, 0};
    x->state = VREL_XFER_RUNNING;
    if (s->rx != nullptr) {
        s->rx->rexflg &= static_cast<uint16_t>(~0x1u);
        s->rx->lbrcvd = 0;
    }
    if (s->ctl != nullptr)
        s->ctl->himark = x->last_block;
    return 0;
}

int check_xfer_recv_done(vrel_session_t *s, vrel_xfer_t *x) {
    if (s == nullptr || x == nullptr)
        return 0;
    if (x->blocks_left != 0) {
        zv_dbg("check recv done: NOT calling data_xfer_recv_done ds_id %d",
               static_cast<int>(x->ds_id));
        return 0;
    }
    x->stat_zerobl++;
    x->ev_rab++;
    const uint64_t wrleft = __atomic_load_n(&x->blocks_wrleft, __ATOMIC_ACQUIRE);
    if (wrleft != 0) {
        zv_log("Received all blocks, but not all written, ds_id %3d, blocks_left %llu, rab %2d "
               "blocks_wrleft %4llu #periodic [%d]",
               static_cast<int>(x->ds_id), static_cast<ull>(x->blocks_left),
               static_cast<int>(x->ev_rab), static_cast<ull>(wrleft),
               s->rx != nullptr ? static_cast<int>(s->rx->seconds) : 0);
        return 0;
    }
    // A file ends once. An abort once all its blocks were written reports
    // the end twice (the abort itself and the disk ring's completion); a
    // second stop event would finish and report the file again and leave
    // the peer waiting for an answer that was already given.
    if (x->done_count++ != 0) {
        zv_dbg("RECV done again for ds_id %d: ignored", static_cast<int>(x->ds_id));
        return 0;
    }
    if (__atomic_load_n(&x->errcode, __ATOMIC_ACQUIRE) == 0) {
        uint32_t i = s->dsack_index % VREL_DSACK_ENTRIES;
        s->dsack[i] = x->ds_id;
        s->dsack_be[i] = htonl(x->ds_id);
        s->dsack_index = (i + 1) % VREL_DSACK_ENTRIES;
        s->dsack_seq++;
        vrelctl_dsid_ackvec_sched_immed(s->ctl_freq, 3);
        vrelctl_dsid_ackvec_set_period(s->ctl_freq, VRELCTL_RX_ACKVEC_PERIOD);
        zv_dbg("DSID_ACKVEC: Add to dsid_ackvec ds_id %d", static_cast<int>(x->ds_id));
    } else {
        zv_dbg("DSID_ACKVEC: Skip add to dsid_ackvec ds_id %d, xfer->errcode %d",
               static_cast<int>(x->ds_id), __atomic_load_n(&x->errcode, __ATOMIC_ACQUIRE));
    }
    uint64_t contbytes = static_cast<uint64_t>(s->block_size) * 8 * x->cont8block;
    if (contbytes > x->fsize)
        contbytes = x->fsize;
    zv_dbg("RECV done: cont8block %llu contbytes %lld blocks_wrleft %llu byteswrote %llu "
           "progress_counter %llu fsize %llu bl_left %llu %s ds_id %d ev_rab %d stat_zerobl %d",
           static_cast<ull>(x->cont8block), static_cast<long long>(contbytes),
           static_cast<ull>(wrleft), static_cast<ull>(x->progress_counter),
           static_cast<ull>(x->progress_counter), static_cast<ull>(x->fsize),
           static_cast<ull>(x->blocks_left),
           x->progress_counter == x->fsize ? " EQUAL " : "NOT EQUAL!!", static_cast<int>(x->ds_id),
           static_cast<int>(x->ev_rab), static_cast<int>(x->stat_zerobl));
    zv_time_gettimeofday(&x->stop_time, nullptr);
    int64_t usec = zv_time_get_usec_diff(&x->stop_time, &x->start_time);
    double secs = static_cast<double>(usec) / 1e6;
    double mbps = usec > 0 ? static_cast<double>(x->fsize - x->resumed_bytes) * 8.0 /
                                 static_cast<double>(usec)
                           : 0.0;
    char resumed[64] = "";
    if (x->start_block > 1)
        snprintf(resumed, sizeof(resumed), " (resumed at %llu bytes)",
                 static_cast<ull>(x->resumed_bytes));
    char peer[ZV_SOCK_IPADDRSTR_LEN] = "";
    zv_sock_get_ipaddrstr(&s->peer_addr, peer, sizeof(peer));
    zv_dbg("Stop %s, %llu bytes%s in %.2f seconds (%.2f Mbps) from %s%s",
           x->name != nullptr ? x->name : "", static_cast<ull>(x->fsize), resumed, secs, mbps, peer,
           "Hectic User");
    // The event thread reads the state of a file it reports while this thread finishes it.
    __atomic_store_n(&x->state,
                     __atomic_load_n(&x->errcode, __ATOMIC_ACQUIRE) != 0 ? VREL_XFER_FAILED
                                                                         : VREL_XFER_DONE,
                     __ATOMIC_RELEASE);
    if (zv_dbg_level() > 0) {
        double blocks = x->block_count != 0 ? static_cast<double>(x->block_count) : 1.0;
        char delay[32];
        snprintf(delay, sizeof(delay), "delay=%dms",
                 s->rex != nullptr ? rex_get_rex_rto(s->rex) : 0);
        zv_dbg("VREL Stats: network roundtrip %s, forward packet loss=%.2f%%, retransmissions "
               "requested=%.2f%% (%u packets), protocol overhead=%.2f%% (%u packets)",
               delay, 100.0 * static_cast<double>(x->lost) / blocks,
               100.0 * static_cast<double>(x->requests) / blocks,
               static_cast<unsigned>(x->requests),
               100.0 * static_cast<double>(x->duplicates) / blocks,
               static_cast<unsigned>(x->duplicates));
    }
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    if (h->sink_data_reception_stopped != nullptr && h->sink_data_reception_stopped(s, x) < 0) {
        zv_err("Error posting reception stopped event. Abort receiver!");
        vrel_flag_set(&s->rx_shutdown, 1);
    }
    if (s->rx != nullptr)
        s->rx->files_rcvd++;
    if (h->sink_ds_data_reception_stopped != nullptr)
        h->sink_ds_data_reception_stopped(s, x);
    // The stop may wait a moment for the next event or this thread's kick: the files that end
    // together then cost the event thread one wake-up. Nothing here waits for it (the file is
    // off the running queue, and its acknowledgement is this thread's).
    if (s->events != nullptr && x->ds != nullptr)
        vrel_event_snd_quiet(s->events, VREL_EVENT_FILE_STOP, x->ds);
    send_sess_stats_pdu(s);
    if (s->rx != nullptr) {
        // Repeated against loss, apart in time (the files that end meanwhile share them).
        s->rx->pending_stats = 3;
        s->rx->stats_at = vrel_ctl_now_usec() + VRELCTL_REPEAT_GAP;
    }
    return 0;
}

namespace {

void abort_common(vrel_session_t *s, vrel_xfer_t *x, const char *how) {
    __atomic_store_n(&x->aborted, 1, __ATOMIC_RELEASE);
    // The disk writer compares its count of blocks still to write with this one, and the ring
    // decides under its lock which of the writer and this abort announces the file's end: one
    // of them, never both (the writer may still be flushing the file when its count falls).
    __atomic_store_n(&x->blocks_aborted, x->blocks_left, __ATOMIC_SEQ_CST);
    zv_log("ABORT: [%sternal] xfer %d has blocks_left %llu blocks_wrleft %llu blocks_aborted %llu",
           how, static_cast<int>(x->ds_id), static_cast<ull>(x->blocks_left),
           // The disk writer counts its blocks down meanwhile.
           static_cast<ull>(__atomic_load_n(&x->blocks_wrleft, __ATOMIC_ACQUIRE)),
           static_cast<ull>(__atomic_load_n(&x->blocks_aborted, __ATOMIC_ACQUIRE)));
    uint32_t removed =
        s->rex != nullptr ? rex_remove_range(s->rex, x->first_block, x->last_block) : 0;
    zv_log("ABORT: [%sternal] xfer %d removed rex reqs (1st) for %d blocks", how,
           static_cast<int>(x->ds_id), static_cast<int>(removed));
    zv_dbg("data_rcvr_xfer_abort() sess->block:%llu, xfer->start_block:%llu, xfer->block:%llu, "
           "xfer->block_count:%llu",
           static_cast<ull>(s->rx_block), static_cast<ull>(x->start_block),
           static_cast<ull>(x->block), static_cast<ull>(x->block_count));
    if (s->rx_next_block >= x->first_block && s->rx_next_block <= x->last_block) {
        zv_log("ABORT: [%sternal] xfer %d expect to see one more rex removal for %lld blocks", how,
               static_cast<int>(x->ds_id),
               static_cast<long long>(x->last_block - s->rx_next_block + 1));
        s->rx_next_block = x->last_block + 1;
        s->rx_block = x->last_block;
        zv_log("ABORT: [%sternal] xfer %d moved the sess_next_block to %llu", how,
               static_cast<int>(x->ds_id), static_cast<ull>(s->rx_next_block));
    }
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    if (h->ring_force_buf_ci != nullptr)
        h->ring_force_buf_ci(s);
    // The disk writer counts the blocks still to write down once it is done with them (their
    // digest and record included), and claims the file's end when its count reaches it: only
    // an end it left unclaimed is this abort's, and then the file's descriptor may close.
    // Without a ring the counts are this thread's own.
    const int ring_end = h->ring_abort_end != nullptr ? h->ring_abort_end(s, x) : -1;
    if (ring_end > 0 ||
        (ring_end < 0 && x->blocks_left == __atomic_load_n(&x->blocks_wrleft, __ATOMIC_SEQ_CST))) {
        zv_log("ABORT: [%sternal] no pending writes on xfer %d [FN %s]", how,
               static_cast<int>(x->ds_id), x->name != nullptr ? x->name : "");
        if (h->sink_data_allblocks_written != nullptr)
            h->sink_data_allblocks_written(s, x);
    }
}

struct cancel_ctx {
    vrel_session_t *s;
    const char *name;
    int found;
};

int cancel_visit(vrel_xfer_t *x, void *ctx) {
    auto *c = static_cast<cancel_ctx *>(ctx);
    if (x == nullptr || x->name == nullptr || strstr(x->name, c->name) == nullptr)
        return 0;
    __atomic_store_n(&x->errcode, VREL_E_USER_ABORTED_TRANSFER, __ATOMIC_RELEASE);
    data_rcvr_xfer_abort_extnl(c->s, x);
    c->found = 1;
    return 0;
}

} // namespace

int data_rcvr_xfer_abort_extnl(vrel_session_t *s, vrel_xfer_t *x) {
    if (s == nullptr || x == nullptr)
        return -1;
    zv_log("ABORT: Receiver external abort on xfer #%d dst : %s", static_cast<int>(x->ds_id),
           x->name != nullptr ? x->name : "");
    abort_common(s, x, "Ex");
    return 0;
}

int data_rcvr_xfer_abort_allblkswritten(vrel_session_t *s, vrel_xfer_t *x) {
    if (s == nullptr || x == nullptr)
        return -1;
    zv_log("ABORT: allblks written, do abort clearing blocks_left %llu -> 0 blocks_wrleft %llu "
           "-> 0 [FN %s]",
           static_cast<ull>(x->blocks_left),
           static_cast<ull>(__atomic_load_n(&x->blocks_wrleft, __ATOMIC_ACQUIRE)),
           x->name != nullptr ? x->name : "");
    x->blocks_left = 0;
    __atomic_store_n(&x->blocks_wrleft, 0, __ATOMIC_RELEASE);
    uint32_t removed =
        s->rex != nullptr ? rex_remove_range(s->rex, x->first_block, x->last_block) : 0;
    zv_log("ABORT: allblks written, xfer %d removed rex reqs (2nd) for %d blocks",
           static_cast<int>(x->ds_id), static_cast<int>(removed));
    return 0;
}

int data_rcvr_cancel_running_xfer(vrel_session_t *s, const char *name, int *found) {
    if (found != nullptr)
        *found = 0;
    if (s == nullptr || name == nullptr)
        return -1;
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    cancel_ctx c{s, name, 0};
    if (h->xfer_foreach != nullptr)
        h->xfer_foreach(s, cancel_visit, &c);
    if (found != nullptr)
        *found = c.found;
    return 0;
}

int vrel_session_rx_stats_to_str(vrel_session_t *s, char *buf, size_t size) {
    if (s == nullptr || buf == nullptr || size == 0)
        return 0;
    vrel_drx *r = s->rx;
    vrel_session_stats_t st;
    vrel_session_stats_read(s, &st);
    vrel_drx zero{};
    const vrel_drx &x = r != nullptr ? *r : zero;
    auto module_rate = [&](vrel_rate_module_t *m) -> ull {
        if (m == nullptr || !x.adaptive)
            return static_cast<ull>(vrel_rates_target_get(&s->rates));
        return static_cast<ull>(m->rate_current);
    };
    vrel_rate_module_t *vl_local = nullptr, *vl_remote = nullptr;
    if (s->vl_local != nullptr) {
        zv::mutex_guard g(&s->vl_local->lock);
        vl_local = s->vl_local->rate_module;
    }
    if (s->vl_remote != nullptr) {
        zv::mutex_guard g(&s->vl_remote->lock);
        vl_remote = s->vl_remote->rate_module;
    }
    vrel_vlink_rc_snap_t lq{}, rq{};
    if (s->vl_local != nullptr)
        vrel_vlink_rc_snapshot(&s->vl_local->rc, &lq);
    if (s->vl_remote != nullptr)
        vrel_vlink_rc_snapshot(&s->vl_remote->rc, &rq);
    const rex_t *rex = s->rex;
    int n = snprintf(
        buf, size,
        "Receiver bl t/o/r/d/ts=%llu/%llu/%llu/%llu/%llu rex_rtt l/h/s/o=%u/%u/%u/%u "
        "ooo_rtt l/h/s/o=%u/%u/%u/%u rate_rtt b/l/h/s/r/f=%u/%u/%u/%u/%u/%d ctl bm/bs=%u/%u "
        "rex n/s/q/v/a/r=%d/%u/%u/%u/%u/%u bl l/d/o/r/a/x/dl/df/dm/ds=%llu/%llu/%u/%u/%u/%llu/"
        "%llu/%u/%u/%u disk l/h/b=%u/%u/%u vlink lq/lo/rq/ro=%u/%u/%u/%u rate "
        "t/m/c/n/vl/vr/r=%llu/%llu/%llu/%llu/%llu/%llu/%llu prog t/f/e=%llu/%llu/%llu rcvD=%llu",
        static_cast<ull>(st.dgrams_rcvd), static_cast<ull>(st.blocks_first),
        static_cast<ull>(st.blocks_rex), static_cast<ull>(st.dgrams_dropped),
        static_cast<ull>(s->ctl != nullptr ? s->ctl->peer_blocks_sent : 0), x.rex_rtt.lo,
        x.rex_rtt.hi, rex != nullptr ? static_cast<unsigned>(rex->rex_rtt.srtt) : 0u,
        rex != nullptr ? static_cast<unsigned>(rex_get_rex_rto(rex)) : 0u, x.ooo_rtt.lo,
        x.ooo_rtt.hi, rex != nullptr ? static_cast<unsigned>(rex->ooo_rtt.srtt) : 0u,
        rex != nullptr ? static_cast<unsigned>(rex_get_ooo_rto(rex)) : 0u,
        static_cast<unsigned>(s->rtt.brtt), x.net_rtt.lo, x.net_rtt.hi,
        static_cast<unsigned>(s->rtt.srtt), x.brtt_validations, 0,
        static_cast<unsigned>(st.ctl_dropped_sig), static_cast<unsigned>(st.ctl_dropped_window),
        static_cast<int>(rex_elems(rex, nullptr)), static_cast<unsigned>(st.rex_entries_sent),
        static_cast<unsigned>(x.rex_dgrams_sent), static_cast<unsigned>(x.rex_errors),
        static_cast<unsigned>(x.rex_fulls), static_cast<unsigned>(x.rex_dup_removed),
        static_cast<ull>(st.blocks_lost), static_cast<ull>(x.claim_dups),
        static_cast<unsigned>(x.ooo), 0u, 0u, 0ULL, 0ULL, static_cast<unsigned>(x.discarded),
        static_cast<unsigned>(st.bad_check), static_cast<unsigned>(st.bad_seq),
        x.disk_lo == UINT32_MAX ? 0u : x.disk_lo, x.disk_hi, x.disk_cur,
        static_cast<unsigned>(lq.ql), static_cast<unsigned>(lq.x * 100.0f),
        static_cast<unsigned>(rq.ql), static_cast<unsigned>(rq.x * 100.0f),
        static_cast<ull>(vrel_rates_target_get(&s->rates)),
        static_cast<ull>(vrel_rates_min_get(&s->rates)), static_cast<ull>(vrel_rate_calc_get(s)),
        module_rate(s->net_module), module_rate(vl_local), module_rate(vl_remote),
        module_rate(s->io_module), static_cast<ull>(x.prog[0]), static_cast<ull>(x.prog[1]),
        static_cast<ull>(x.prog_elapsed), static_cast<ull>(x.files_rcvd));
    if (r != nullptr) {
        latency_hist *hs[] = {&r->rex_hist, &r->net_hist};
        const char *labels[] = {"REX RTT", "NET RTT"};
        for (int i = 0; i < 2; i++) {
            if (!hs[i]->on)
                continue;
            hist_show(hs[i], labels[i]);
            if (--hs[i]->prints_left == 0)
                hs[i]->on = 0;
        }
        r->rex_rtt = extremes{};
        r->net_rtt = extremes{};
        r->ooo_rtt = extremes{};
        r->brtt_validations = 0;
        r->disk_lo = r->disk_hi = r->disk_cur;
    }
    return n;
}

void vrel_drx_set_drop_filter(vrel_drx_drop_f fn, void *ctx) {
    g_drop.fn.store(nullptr, std::memory_order_release);
    g_drop.ctx.store(ctx, std::memory_order_release);
    g_drop.fn.store(fn, std::memory_order_release);
}

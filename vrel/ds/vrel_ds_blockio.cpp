/*
 * vrel_ds_blockio.cpp - the block-I/O callbacks (see vrel_ds_blockio.h).
 */
#include "vrel_ds_blockio.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <vector>

#include "dbfmap.h"
#include "f3_chunker.h"
#include "multaio.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ctlsched.h"
#include "vrel_drx.h"
#include "vrel_ds_filecache.h"
#include "vrel_ds_item.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_ring.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_srcstate.h"
#include "vrel_ds_srcxmit.h"
#include "vrel_ds_txsum.h"
#include "vrel_ds_vlf.h"
#include "vrel_dthread.h"
#include "vrel_dtx.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_meta.h"
#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "vrelcrypto.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

const char *const kCursorNames[4] = {"TRANSMITTER", "RECEIVER", "RCVR_RING", "RECV_REX"};

/* The statistics lines of the data threads fit this text. */
constexpr size_t kStatsLineSize = 4096;

vrel_session_t *sess_of(vrel_ds_blockio_ops_t *ops) {
    return ops != nullptr ? ops->session : nullptr;
}

dbfmap_fastlookup_ctx_t *cursor(vrel_session_t *s, int which) {
    return static_cast<dbfmap_fastlookup_ctx_t *>(s->fastlookup[which]);
}

vrel_xfer_t *lookup(vrel_session_t *s, int which, uint64_t block) {
    if (s == nullptr || s->dbfmap == nullptr)
        return nullptr;
    return dbfmap_fastlookup_block2xfer(s->dbfmap, cursor(s, which), block);
}

datasess_t *item_of(vrel_xfer_t *x) {
    return static_cast<datasess_t *>(x->ds);
}

/* The file's own block of session block |block| (1-based). */
uint64_t own_block(const vrel_xfer_t *x, uint64_t block) {
    return block + x->start_block - x->first_block;
}

/*
 * A block written through the file's chunk mapper is received and handed to storage in one
 * step: one block fewer to receive and to write. Returns whether it was the last block left
 * to write. The counts change before the caller posts the all-blocks-written event, whose
 * handler reads them on the event thread.
 */
bool count_mapped_block(vrel_xfer_t *x) {
    const bool last = x->blocks_wrleft <= 1;
    if (x->blocks_left > 0)
        x->blocks_left--;
    if (x->blocks_wrleft > 0)
        x->blocks_wrleft--;
    return last;
}

bool csum_on(const vrel_session_t *s) {
    return s->csum_mode == VREL_CSUM_MD5 || s->csum_mode == VREL_CSUM_SHA1;
}

/* The session's spare block buffer (made on first use by the data thread). */
uint8_t *spare(vrel_session_t *s) {
    if (s->spare_block == nullptr && s->block_size != 0)
        s->spare_block = static_cast<uint8_t *>(calloc(1, s->block_size + 16));
    return s->spare_block;
}

/* The 65-byte checksum record from the 32 hexadecimal characters of a resume checksum. */
void record_from_hex(uint8_t *rec, const char *hex) {
    memset(rec, 0, VREL_XFER_CSUM_SIZE);
    rec[0] = VREL_CSUM_MD5;
    size_t n = 0;
    (void)zv_str_base16_to_buf(hex, 32, rec + 1, 16, &n);
}

void post_event(vrel_session_t *s, uint32_t type, void *data) {
    if (s->events != nullptr)
        (void)vrel_event_snd(s->events, type, data);
}

/*
 * A file's start: a report that may wait a moment. The event thread takes it with the next event,
 * or the data thread's loop wakes it within VREL_EVENT_QUIET_USEC (vrel_event_kick): a small file
 * would wake it for its start and again for its stop.
 */
void post_start(vrel_session_t *s, datasess_t *ds) {
    if (s->events != nullptr)
        (void)vrel_event_snd_quiet(s->events, VREL_EVENT_FILE_START, ds);
}

/* Signals the data session's task condition (a loop waiting there wakes). */
void wake_loop(vrel_session_t *s) {
    vrel_ds_session_t *d = vrel_ds_session_of(s);
    if (d == nullptr)
        return;
    zv::mutex_guard g(&d->ds_mutex);
    vrel_ds_task_wake(d);
}

/* The periodic callbacks' clock, as the data session's timers take it. */
vrel_ds_time_t tick_time() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return vrel_ds_time_t{static_cast<int64_t>(now.tv_sec), static_cast<int32_t>(now.tv_usec)};
}

/* Statistics at the end of a data thread come with the periodic ones: a session that logs none
 * logs no final ones either. */
bool final_stats_asked(const vrel_ds_session_t *d) {
    return d->log_stats_interval != 0;
}

/* The mapped transfer records (copied: completing a file changes the map). */
std::vector<vrel_xfer_t *> mapped(vrel_session_t *s) {
    std::vector<vrel_xfer_t *> out;
    if (s->dbfmap == nullptr)
        return out;
    datasess_t *items[DBFMAP_SIZE];
    uint32_t n = dbfmap_ds_list(s->dbfmap, items);
    for (uint32_t i = 0; i < n; i++)
        if (items[i] != nullptr)
            out.push_back(items[i]->xfer);
    return out;
}

void release_read_ahead(vrel_xfer_t *x) {
    datasess_t *ds = item_of(x);
    multaio_t *ra = static_cast<multaio_t *>(x->read_ahead);
    if (ds != nullptr && ds->ra == ra) {
        ds->ra = nullptr;
        ds->ra_active = 0;
    }
    x->read_ahead = nullptr;
    if (ra != nullptr)
        (void)multaio_delete(ra);
}

/*
 * A large local file whose digest would be taken inline has it taken on a thread of its own
 * from the first block to send (vrel_ds_txsum.h); a digest left from an earlier start of the
 * file goes first. Files kept encrypted at rest, with an at-rest blob, sent from storage or as a
 * range, or with a digest copied from the resume record stay inline (or without one).
 */
void start_digest(vrel_session_t *s, vrel_xfer_t *x, datasess_t *ds) {
    if (ds == nullptr)
        return;
    vrel_ds_txsum_release(ds->txsum);
    ds->txsum = nullptr;
    const uint8_t policy = s->def != nullptr ? s->def->resume : 0;
    const bool csum_copied = s->csum_mode == VREL_CSUM_MD5 && policy == policy_full_csum;
    if (!csum_on(s) || csum_copied || s->ear_encrypt || ds->arg.range || ds->chunker != nullptr ||
        ds->req.attr.ear_stored_len != 0 || x->csum.ctx == nullptr || ds->file[0] == nullptr ||
        ds->file[0]->fd < 0 || x->fsize < x->start_bytes ||
        x->fsize - x->start_bytes < VREL_DS_TXSUM_MIN_SIZE)
        return;
    ds->txsum = vrel_ds_txsum_start(x->csum.ctx, ds->file[0]->fd, x->start_bytes, x->fsize);
}

/* The file's last-block step, once. */
void lastblock_step(vrel_session_t *s, vrel_xfer_t *x) {
    if (x->last_block_sent != 0)
        return;
    x->last_block_sent++;
    if (source_data_transmitted_lastblock(s, x) != 0) {
        zv_err("Failed to post xmitted_lastblock event, shutting down transmitter!");
        vrel_flag_set(&s->tx_shutdown, 1);
    }
}

/* Counts |last| as the highest new block sent, so that new blocks go on after it. */
void skip_to(vrel_session_t *s, uint64_t last) {
    s->tx_block = last;
    s->tx_next_block = last + 1;
}

/* Aborts a sending file (external: from the glue; else a read failure here). */
void tx_abort(vrel_session_t *s, vrel_xfer_t *x, bool external) {
    datasess_t *ds = item_of(x);
    if (external)
        zv_log("ABORT: Transmitter external abort on xfer #%d (%s) src : %s",
               static_cast<int>(x->ds_id),
               s->xmitting_xfer == x ? "xmitting_xfer" : "non-xmitting-xfer",
               ds != nullptr && ds->arg.src != nullptr ? ds->arg.src : "");
    x->aborted = 1;
    if (s->xmitting_xfer == x && x->last_block_sent == 0) {
        zv_log("ABORT: [%sternal] do lastblock event xfer %d [FN %s]", external ? "ex" : "in",
               static_cast<int>(x->ds_id), x->name != nullptr ? x->name : "");
        lastblock_step(s, x);
    }
    // The transmitter's next new block is the one after |tx_block|: when that lies in this
    // file, the rest of the file is skipped so the next file's first block goes next. The
    // receiver skips the same range on its side; moving only |tx_next_block| left the
    // transmitter stalled on blocks that no file owns any more.
    if (s->tx_block + 1 >= x->first_block && s->tx_block + 1 <= x->last_block)
        skip_to(s, x->last_block);
    vrel_ds_blockio_tx_complete(s, x);
}

/* A read of the file failed: it ends with engine error 59 and the session goes on. */
int read_failed(vrel_session_t *s, vrel_xfer_t *x, int *err) {
    // The event thread reads the code of a running file (its progress events) meanwhile.
    __atomic_store_n(&x->errcode, VREL_E_DISK_READ, __ATOMIC_RELEASE);
    x->read_failed = 1;
    *err = ENOXFER;
    if (s->tx_block < x->last_block)
        skip_to(s, x->last_block);
    x->bytes_left = 0;
    zv_log("file transmit read error, canceling this file");
    zv_log("ABORT: Transmitter internal abort on xfer %d [%s]", static_cast<int>(x->ds_id),
           x->name != nullptr ? x->name : "");
    tx_abort(s, x, false);
    return -1;
}

/*
 * The file is no longer the one the sender started with: it fails with 59 as a read error does
 * (the receiver settles it as a file given up), and its report says why.
 */
int source_changed(vrel_session_t *s, vrel_xfer_t *x, const char *what, int *err) {
    const char *name = x->name != nullptr ? x->name : "";
    zv_log("Source %s changed while it was sent: %s", name, what);
    zv_log("file modified or truncated: %s", vrel_errno2str(VREL_E_DISK_READ));
    if (datasess_t *ds = item_of(x)) {
        // The code's own text first, then the cause: the file was read, it was not the same.
        snprintf(ds->err_text, sizeof(ds->err_text), "%s: %s (%s)",
                 vrel_errno2str(VREL_E_DISK_READ), VREL_SOURCE_CHANGED_TEXT, what);
        x->errtext = ds->err_text;
    }
    return read_failed(s, x, err);
}

/*
 * Whether the file moved since the sender opened it (vrel_ds_srcstate.h), looked at when the
 * transfer's last block is first read, so that every block read before it (and the digest
 * taken beside the transmitter) is of the file the request announced. Once that look found it
 * unchanged, a block read from the file again (|reread|: a retransmission or a resend that did
 * not come from memory; through a storage instance, one whose chunk had gone back and is read
 * from storage again) is looked at as well: the receiver has not got it, and a block of a
 * changed file would make its copy one the source never was. At most once per read; a block
 * the transmitter takes again from memory (the read-ahead's, a chunk still in hand) is not
 * looked at.
 */
bool source_moved(vrel_session_t *s, vrel_xfer_t *x, datasess_t *ds, bool last_first_read,
                  bool reread, char *what, size_t what_size) {
    if (ds == nullptr || (!last_first_read && !(reread && ds->src_state.checked)))
        return false;
    if (vrel_ds_srcstate_moved(vrel_ds_session_of(s), ds, x->fsize, what, what_size) != 0)
        return true;
    if (last_first_read)
        ds->src_state.checked = 1;
    return false;
}

/* The work loop fails a file on the peer's verdict while the transmitter runs. */
bool running(vrel_xfer_t *x) {
    return __atomic_load_n(&x->state, __ATOMIC_ACQUIRE) == VREL_XFER_RUNNING;
}

/* The transfer timed out: every running file ends with error 35. */
void tx_timeout_running(vrel_session_t *s) {
    for (vrel_xfer_t *x : mapped(s)) {
        if (!running(x))
            continue;
        __atomic_store_n(&x->errcode, VREL_E_DATA_TIMEOUT, __ATOMIC_RELEASE);
        datasess_t *ds = item_of(x);
        if (ds != nullptr) {
            if (ds->err_text[0] == '\0')
                (void)zv_str_ncpy(ds->err_text, vrel_errno2str(VREL_E_DATA_TIMEOUT),
                                  sizeof(ds->err_text));
            x->errtext = ds->err_text;
        }
        vrel_ds_blockio_tx_complete(s, x);
    }
}

/* The at-rest record that travels with a file, into |out| (8,192 bytes); its length. */
size_t ear_blob(const datasess_t *ds, uint8_t *out) {
    const vrel_ds_file_attr_t *a = &ds->req.attr;
    if (ds->role == DATASESS_ROLE_RECEIVER && ds->rsp.attr.ear_stored_len != 0) {
        memcpy(out, ds->rsp.attr.ear_stored, ds->rsp.attr.ear_stored_len);
        return ds->rsp.attr.ear_stored_len;
    }
    if (a->ear_stored_len != 0) {
        memcpy(out, a->ear_stored, a->ear_stored_len);
        return a->ear_stored_len;
    }
    if (a->ear.present)
        return vrel_ds_vlf_ear_build(a, out);
    return 0;
}

/*
 * A block read for sending: the session's last block says so (EEND with the buffer filled), so
 * that it travels as the last-block datagram and both data threads can end at the end of data.
 */
int read_done(vrel_session_t *s, uint64_t block, int *err) {
    vrel_ds_session_t *d = vrel_ds_session_of(s);
    if (d == nullptr || block != source_final_block(d))
        return 0;
    *err = EEND;
    return -1;
}

/* The receiving file that owns |block|; a block no file owns is counted as dropped. */
vrel_xfer_t *rx_lookup(vrel_session_t *s, uint64_t block) {
    vrel_xfer_t *x = lookup(s, DBFMAP_CURSOR_RECEIVER, block);
    if (x == nullptr) {
        __atomic_fetch_add(&s->stats.dgrams_dropped, 1u, __ATOMIC_RELAXED);
        if (zv_dbg_level() >= 2)
            zv_dbg("RCVD XFERNOTFOUND! [vrel block %3llu]", static_cast<unsigned long long>(block));
    }
    return x;
}

/*
 * The steps of vrel_ds_blockio_rx_write (the receive path's store of one block), in the order it
 * takes them. Static in this file so that the compiler can fold them back into the hot path.
 */

/*
 * A datagram that says it ends the data is looked at before anything counts it: only a file's
 * last block, with the length the size leaves, is taken so. False (the datagram counted as
 * dropped) when the claim does not fit.
 */
bool rx_last_claim_fits(vrel_session_t *s, const vrel_xfer_t *x, int flags, uint64_t block,
                        uint64_t len) {
    if ((flags & VREL_BLOCKIO_RX_LAST) == 0 || vrel_ds_blockio_last_fits(s, x, block, len))
        return true;
    __atomic_fetch_add(&s->stats.dgrams_dropped, 1u, __ATOMIC_RELAXED);
    if (zv_dbg_level() >= 1)
        zv_dbg("Last-block datagram refused: vrel block %llu of %llu bytes, the file's last "
               "is %llu",
               static_cast<unsigned long long>(block), static_cast<unsigned long long>(len),
               static_cast<unsigned long long>(x->last_block));
    return false;
}

/*
 * The file cache a receiving file without a mapper writes through, made with its first block; a
 * receiver that discards what it receives drops any.
 */
void rx_open_file_cache(vrel_session_t *s, vrel_xfer_t *x, datasess_t *ds, uint32_t b) {
    auto *fc = static_cast<fc_t *>(x->file_cache);
    if (g_vrel != nullptr && (g_vrel->xopts & VREL_XOPT_DISCARD)) {
        fc_destroy(fc);
        x->file_cache = nullptr;
    } else if (fc == nullptr && zv_get_usefilecache()) {
        uint64_t first_byte = ds->rcv != nullptr && ds->rcv->range ? ds->rcv->range_first : 0;
        fc = fc_create(x->fsize, first_byte, b, vrel_rates_target_get(&s->rates), s, s->rex, x);
        if (fc != nullptr) {
            fc->fh.fd = ds->file[0] != nullptr ? ds->file[0]->fd : -1;
            if (x->start_block > 1)
                fc_set_start(fc, x->start_block);
            x->file_cache = fc;
        }
    }
}

/*
 * The file starts with its first block. The receiver stamps |start_time| when it takes the file
 * on, so a flag of its own says whether the start went out. Looked at first: a locked update for
 * every block held up the receiver's stores.
 */
void rx_post_start_once(vrel_session_t *s, vrel_xfer_t *x, datasess_t *ds, const f3_chunker_t *m,
                        uint32_t b) {
    if ((__atomic_load_n(&x->flags, __ATOMIC_ACQUIRE) & VREL_DS_XFER_F_START_POSTED) != 0 ||
        (__atomic_fetch_or(&x->flags, VREL_DS_XFER_F_START_POSTED, __ATOMIC_ACQ_REL) &
         VREL_DS_XFER_F_START_POSTED) != 0)
        return;
    if (x->start_time.tv_sec == 0 && x->start_time.tv_usec == 0)
        gettimeofday(&x->start_time, nullptr);
    post_start(s, ds);
    if (m == nullptr && ds != nullptr)
        rx_open_file_cache(s, x, ds, b);
}

/* An aborted transfer takes no more blocks: true (the datagram counted as dropped) when so. */
bool rx_transfer_stopped(vrel_session_t *s, vrel_xfer_t *x) {
    if (__atomic_load_n(&x->aborted, __ATOMIC_ACQUIRE) == 0 &&
        __atomic_load_n(&x->errcode, __ATOMIC_ACQUIRE) != VREL_E_USER_ABORTED_TRANSFER)
        return false;
    __atomic_fetch_add(&s->stats.dgrams_dropped, 1u, __ATOMIC_RELAXED);
    return true;
}

/* The event thread logs these counts when it reports the file. */
void rx_count_arrival(vrel_session_t *s, vrel_xfer_t *x, uint64_t e, bool rex) {
    if (rex)
        __atomic_fetch_add(&x->requests, 1u, __ATOMIC_RELAXED);
    else if (e < x->block)
        __atomic_fetch_add(&s->stats.ooo_blocks, 1u, __ATOMIC_RELAXED);
}

/* What is left to do with a block once rx_take_last_block has looked at it. */
enum class RxLast {
    kStore,         /* not the last block, or its first copy with data: store it */
    kDuplicate,     /* the last block came before: discarded */
    kChecksumTaken, /* the mapped file's checksum block: its record has it, nothing to store */
};

/*
 * The transfer's last block is taken once; with checksums on, a mapped file's last block is its
 * checksum, which goes to the file's record (rx_claim pointed the buffer there), never to the
 * mapper.
 */
RxLast rx_take_last_block(vrel_session_t *s, vrel_xfer_t *x, const f3_chunker_t *m, uint64_t block,
                          uint64_t e, bool cs, vrel_blockio_rx_result_t *result) {
    if (block != x->last_block)
        return RxLast::kStore;
    if (x->last_block_sent != 0) {
        __atomic_fetch_add(&x->duplicates, 1u, __ATOMIC_RELAXED);
        __atomic_fetch_add(&s->stats.blocks_dup, 1u, __ATOMIC_RELAXED);
        if (zv_dbg_level() >= 2)
            zv_dbg("Discard dup for xfer, vrel_bl %llu this_bl %llu",
                   static_cast<unsigned long long>(block), static_cast<unsigned long long>(e));
        return RxLast::kDuplicate;
    }
    x->last_block_sent++;
    if (!cs || m == nullptr)
        return RxLast::kStore;
    if (e > x->block)
        x->block = e;
    if (count_mapped_block(x))
        (void)sink_data_allblocks_written(s, x);
    if (result != nullptr)
        result->next_block = m->position + 1;
    return RxLast::kChecksumTaken;
}

/*
 * The transfer's last data block is the file's last only when the data ends within it: a share
 * of a file split among sessions ends on a whole block inside the file, a byte range may end
 * anywhere in it. Only where the data ends is the block short.
 */
void rx_cut_to_data_end(const vrel_xfer_t *x, vrel_blockio_buf_t *buf, uint32_t b, uint64_t e) {
    const uint64_t before = static_cast<uint64_t>(b) * (e - 1);
    const uint64_t end = ring_data_end(x);
    if (end > before)
        buf->len = std::min<uint64_t>(b, end - before);
}

/* Transit decryption in place; whole cipher blocks: a short last block goes through the spare
 * buffer. */
void rx_decrypt_in_place(vrel_session_t *s, vrel_xfer_t *x, vrel_blockio_buf_t *buf, uint32_t b,
                         uint64_t e) {
    uint32_t n = static_cast<uint32_t>(buf->len);
    uint32_t rounded = (n + 15) & ~15u;
    if (rounded != n) {
        uint8_t *sp = spare(s);
        if (sp != nullptr) {
            memset(sp, 0, rounded);
            memcpy(sp, buf->data, n);
            (void)file_decrypt_block(x->aes, x->nonce, static_cast<uint64_t>(b) * (e - 1), sp, sp,
                                     rounded);
            memcpy(buf->data, sp, n);
        }
    } else {
        (void)file_decrypt_block(x->aes, x->nonce, static_cast<uint64_t>(b) * (e - 1), buf->data,
                                 buf->data, n);
    }
}

/*
 * A file kept encrypted at rest ends with its at-rest record: the record follows the last data
 * block's bytes in the same block as far as it goes, and fills blocks of its own after it. The
 * mapper's result (0 or EEND, else its error); |progress| the mapper's progress bits.
 */
int rx_write_last_with_ear(f3_chunker_t *m, const datasess_t *ds, vrel_blockio_buf_t *buf,
                           uint32_t b, uint64_t e, uint32_t *progress) {
    uint8_t blob[VREL_DS_EAR_STORED_MAX];
    size_t n = ear_blob(ds, blob);
    size_t put = 0;
    size_t room = b > buf->len ? b - buf->len : 0;
    size_t first = n < room ? n : room;
    memcpy(buf->data + buf->len, blob, first);
    buf->len += first;
    put = first;
    uint64_t idx = e - 1;
    if (put == n)
        m->last_block = idx;
    int rc = f3_chunker_rx_write(m, buf, idx, progress);
    while (put < n && (rc == 0 || rc == EEND)) {
        idx++;
        vrel_blockio_buf_t more = {nullptr, 0};
        rc = f3_chunker_rx_claim(m, &more, idx, 0);
        if (rc != 0)
            break;
        size_t k = n - put < b ? n - put : b;
        memcpy(more.data, blob + put, k);
        more.len = k;
        put += k;
        if (put == n)
            m->last_block = idx;
        uint32_t p2 = 0;
        rc = f3_chunker_rx_write(m, &more, idx, &p2);
        *progress |= p2;
    }
    return rc;
}

/*
 * The block stored through the file's mapper (a block held already is left alone). Each block
 * counts down once, as on the ring path; without that the file is never found received and the
 * session waits.
 */
int rx_store_mapped(vrel_session_t *s, vrel_xfer_t *x, const datasess_t *ds, f3_chunker_t *m,
                    vrel_blockio_buf_t *buf, uint64_t e, bool last_data,
                    vrel_blockio_rx_result_t *result) {
    if (f3_chunker_rx_has_block(m, e - 1))
        return 0;
    uint32_t progress = 0;
    int rc = 0;
    // A file kept encrypted (stored so, or delivered as it came when no key was unlocked).
    const bool keeps_record =
        ds != nullptr && ((s->ear_encrypt && !x->decrypt) ||
                          (ds->rcv != nullptr && ds->rcv->ear_state == VREL_DS_SINK_EAR_MISMATCH));
    if (last_data && keeps_record) {
        rc = rx_write_last_with_ear(m, ds, buf, s->block_size, e, &progress);
    } else {
        if (last_data)
            m->last_block = e - 1;
        rc = f3_chunker_rx_write(m, buf, e - 1, &progress);
    }
    __atomic_fetch_add(&x->progress_counter, buf->len, __ATOMIC_RELAXED);
    __atomic_fetch_add(&s->stats.file_bytes, buf->len, __ATOMIC_RELAXED);
    if (e > x->block)
        x->block = e;
    if (rc != 0 && rc != EEND) {
        vrel_error_noclobber(&s->error, VREL_E_DISK_WRITE, nullptr);
        return rc;
    }
    if (count_mapped_block(x) && rc == EEND)
        (void)sink_data_allblocks_written(s, x);
    if (result != nullptr) {
        result->next_block = m->position + 1;
        result->progress = progress;
    }
    return 0;
}

/* The block handed to the ring, for the disk writer. */
int rx_store_in_ring(vrel_session_t *s, vrel_xfer_t *x, vrel_blockio_buf_t *buf, uint64_t block,
                     uint64_t e, int *err) {
    if (buf->data == nullptr)
        return -1;
    auto *ring = reinterpret_cast<ring_buf_t *>(s->ring);
    int rc = ring != nullptr ? ring_slot_buf_ci(ring, block, e, x, buf) : -1;
    if (rc != 0) {
        *err = EINTERNAL1;
        return -1;
    }
    if (e > x->block)
        x->block = e;
    return 0;
}

} // namespace

extern "C" {

int vrel_ds_blockio_install(vrel_ds_session_t *session) {
    if (session == nullptr)
        return EINVAL;
    vrel_session_t *s = &session->sess;
    vrel_ds_blockio_ops_t *t = &s->blockio;
    t->rx_periodic_cb = vrel_ds_blockio_rx_periodic_cb;
    t->tx_periodic_cb = vrel_ds_blockio_tx_periodic_cb;
    t->tx_update_stats = vrel_ds_blockio_tx_update_stats;
    t->tx_dsack_new = vrel_ds_blockio_tx_dsack_new;
    t->unused = nullptr;
    t->have_block = vrel_ds_blockio_have_block;
    t->tx_read = vrel_ds_blockio_tx_read;
    t->tx_return = vrel_ds_blockio_tx_return;
    t->rx_claim = vrel_ds_blockio_rx_claim;
    t->rx_write = vrel_ds_blockio_rx_write;
    t->session = s;
    if (!session->dbfmap_rec.lock_ready) {
        int rc = dbfmap_init(&session->dbfmap_rec);
        if (rc != 0)
            return rc;
    }
    s->dbfmap = &session->dbfmap_rec;
    for (int i = 0; i < 4; i++) {
        dbfmap_fastlookup_ctx_init(&session->fastlookup_rec[i], kCursorNames[i]);
        s->fastlookup[i] = &session->fastlookup_rec[i];
    }
    return 0;
}

void vrel_ds_blockio_release(vrel_ds_session_t *session) {
    if (session == nullptr)
        return;
    free(session->sess.spare_block);
    session->sess.spare_block = nullptr;
}

void vrel_ds_blockio_glue_fill(vrel_ds_glue_ops_t *ops) {
    if (ops == nullptr)
        return;
    ops->tx_add_xfer = vrel_ds_blockio_tx_add_xfer;
    ops->tx_xfer_abort_extnl = vrel_ds_blockio_tx_xfer_abort_extnl;
    ops->data_xmtr_cancel_running_xfer = data_xmtr_cancel_running_xfer;
}

/* ---- The sender ------------------------------------------------------------------ */

int vrel_ds_blockio_tx_add_xfer(vrel_session_t *session, vrel_xfer_t *xfer) {
    if (session == nullptr) {
        if (zv_dbg_level() >= 1)
            zv_dbg("vrel_ds_blockio_tx_add_xfer: ERROR session is NULL");
        return -1;
    }
    if (xfer == nullptr) {
        if (zv_dbg_level() >= 1)
            zv_dbg("vrel_ds_blockio_tx_add_xfer: ERROR xfer is NULL");
        return -1;
    }
    if (xfer->fsize == 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("vrel_ds_blockio_tx_add_xfer: SKIP xfer file_size is 0");
        return -1;
    }
    datasess_t *ds = item_of(xfer);
    vrel_ds_session_t *d = vrel_ds_session_of(session);
    const uint32_t b = session->block_size;
    memset(&xfer->start_time, 0, sizeof(xfer->start_time));
    memset(&xfer->stop_time, 0, sizeof(xfer->stop_time));
    xfer->blocks_handled = 0;
    xfer->bytes_sent = 0;
    xfer->last_block_sent = 0;
    xfer->aborted = 0;
    xfer->read_failed = 0;
    if (ds != nullptr)
        ds->progress_seen = 0;
    const uint64_t start = xfer->start_block != 0 ? xfer->start_block : 1;
    xfer->block = start - 1;
    xfer->start_bytes = (start - 1) * b;
    xfer->bytes_left = xfer->fsize > xfer->start_bytes ? xfer->fsize - xfer->start_bytes : 0;
    // The part a resume found in place is not counted: the session's transfer bytes are the
    // receiver's, which count only what arrived.
    start_digest(session, xfer, ds);

    if (ds != nullptr && ds->ra != nullptr && ds->ra_active) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Picking multaio from ds, ds_id %d readyq_ra %d ds_bl_issued %d",
                   static_cast<int>(ds->ds_id),
                   d != nullptr ? static_cast<int>(d->maio.readyq_blocks) : 0,
                   static_cast<int>(ds->ra_issued));
        xfer->read_ahead = ds->ra;
        if (d != nullptr) {
            uint32_t cur = __atomic_load_n(&d->maio.readyq_blocks, __ATOMIC_RELAXED);
            uint32_t next;
            do {
                next = cur > ds->ra_issued ? cur - ds->ra_issued : 0;
            } while (!__atomic_compare_exchange_n(&d->maio.readyq_blocks, &cur, next, false,
                                                  __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
        }
    } else if (ds != nullptr && ds->chunker == nullptr) {
        uint64_t count = ds->ds_blocks[1] >= start ? ds->ds_blocks[1] - start + 1 : 0;
        if (csum_on(session) && count > 0)
            count--;
        uint32_t rd_size = 0;
        if (session->def != nullptr && session->def->read_block_size_set)
            rd_size = session->def->read_block_size;
        multaio_t *ra = multaio_new(b, rd_size, session->read_buf_len, count, start, ds->file[0]);
        int64_t issued = ra != nullptr ? multaio_read_start(ra, session->batch_size) : -1;
        if (ra == nullptr || issued < 0) {
            multaio_delete(ra);
            xfer->state = VREL_XFER_FAILED;
            xfer->errcode = VREL_E_DISK_READ;
            zv_err("Disk read failed: %s", xfer->name != nullptr ? xfer->name : "");
            return -1;
        }
        ds->ra = ra;
        ds->ra_active = 1;
        ds->ra_issued = static_cast<uint32_t>(issued);
        xfer->read_ahead = ra;
    }
    gettimeofday(&xfer->start_time, nullptr);
    xfer->state = VREL_XFER_RUNNING;
    __atomic_fetch_add(&session->stats.files_xmitted, 1u, __ATOMIC_RELAXED);
    session->xmitting_xfer = xfer;
    if (zv_dbg_level() >= 1)
        zv_dbg("XMIT: data_xfer add: setting xmitting_xfer = %p xmitter_num %d (ds_id %d)",
               static_cast<void *>(xfer),
               static_cast<int>(vrel_stat_get32(&session->stats.files_xmitted)),
               static_cast<int>(xfer->ds_id));
    post_start(session, ds);
    return 0;
}

int vrel_ds_blockio_tx_xfer_abort_extnl(vrel_session_t *session, vrel_xfer_t *xfer) {
    if (session == nullptr || xfer == nullptr)
        return 0;
    tx_abort(session, xfer, true);
    return 0;
}

int data_xmtr_cancel_running_xfer(vrel_session_t *session, const char *name, int *found) {
    if (found != nullptr)
        *found = 0;
    if (session == nullptr || name == nullptr)
        return 0;
    for (vrel_xfer_t *x : mapped(session)) {
        if (x->name == nullptr || strstr(x->name, name) == nullptr)
            continue;
        __atomic_store_n(&x->errcode, VREL_E_USER_ABORTED_TRANSFER, __ATOMIC_RELEASE);
        tx_abort(session, x, true);
        if (found != nullptr)
            *found = 1;
    }
    return 0;
}

void vrel_ds_blockio_tx_complete(vrel_session_t *s, vrel_xfer_t *x) {
    datasess_t *ds = item_of(x);
    gettimeofday(&x->stop_time, nullptr);
    release_read_ahead(x);
    // The work loop records the peer's verdict on the file (errcode, the item's error) and
    // the event thread reads the state while this thread finishes the file.
    int code = __atomic_load_n(&x->errcode, __ATOMIC_ACQUIRE);
    if (code != 0 && vrel_ds_item_abort_errcode(code) != code && ds != nullptr &&
        __atomic_load_n(&ds->err, __ATOMIC_ACQUIRE) != 0) {
        // The file carries an error of its own (the peer's verdict, a
        // data-session code): it fails alone, as an external abort.
        __atomic_store_n(&x->errcode2, code, __ATOMIC_RELEASE);
        code = VREL_E_EXTERNAL_ABORT;
        __atomic_store_n(&x->errcode, code, __ATOMIC_RELEASE);
    }
    const int serr = vrel_error_code(&s->error);
    switch (code) {
    case 0: {
        // The work loop may fail the file on the peer's verdict meanwhile: that stays.
        int32_t was = VREL_XFER_RUNNING;
        (void)__atomic_compare_exchange_n(&x->state, &was, VREL_XFER_DONE, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE);
        break;
    }
    case VREL_E_EXTERNAL_ABORT:
        __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
        zv_log("External abort connection closed, xfer errcode %d sess errcode %d", code, serr);
        break;
    case VREL_E_DATA_TIMEOUT:
        __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
        zv_log("Data transfer timeout ds_id %d (%d sec) xfer errcode %d",
               static_cast<int>(x->ds_id), 60, code);
        vrel_error_noclobber(&s->error, VREL_E_SESSION_DATA_TIMEOUT, nullptr);
        break;
    case VREL_E_SESSION_INTERNAL_ABORT:
        __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
        zv_log("ABORT: TEST_INTERNAL error, ds_id %d errcode %d", static_cast<int>(x->ds_id), code);
        break;
    case VREL_E_DISK_READ:
        __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
        zv_log("File block read error, skipping to next file, xfer errcode %d sess errcode %d",
               code, serr);
        break;
    case VREL_E_USER_ABORTED_SESSION:
    case VREL_E_USER_ABORTED_TRANSFER:
        __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
        zv_log("User cancelled xfer, xfer errcode %d sess errcode %d", code, serr);
        break;
    case VREL_E_READLINK:
        __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
        zv_log("Sink side cannot readlink, ds_id %d", static_cast<int>(x->ds_id));
        break;
    case VREL_E_PARTIAL_RENAME:
        __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
        zv_log("Sink side cannot rename partial file, ds_id %d", static_cast<int>(x->ds_id));
        break;
    case VREL_E_DISK_WRITE:
    case VREL_E_VALIDATION_START:
    case VREL_E_VALIDATION_STOP:
    case VREL_E_VALIDATION_THRESHOLD:
        __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
        zv_log("Threshold validation error, skipping to next file, xfer errcode %d sess errcode %d",
               code, serr);
        break;
    default:
        __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
        __atomic_store_n(&x->errcode, VREL_E_OTHER_TRANSFER, __ATOMIC_RELEASE);
        vrel_error_noclobber(&s->error, VREL_E_OTHER_SESSION,
                             "Data transfer internal error, connection closed, ds_id %d xfer "
                             "errcode %d",
                             static_cast<int>(x->ds_id), code);
        break;
    }
    if (s->xmitting_xfer == x)
        s->xmitting_xfer = nullptr;
    // The mark the loop retires the file on goes with the stop, not through the event thread: a
    // small file would wake that thread for it, and the thread the loop, on top of the stop's
    // own wake-up. Whatever the event thread still holds of the file (its start, its progress)
    // it handles before the file's stop, which the loop posts behind them.
    __atomic_store_n(&x->xmit_done, 1, __ATOMIC_RELEASE);
    if (source_data_transmission_stopped(s, x) != 0) {
        zv_err("Failed to post xmit_stopped event, shutting down transmitter!");
        vrel_flag_set(&s->tx_shutdown, 1);
    }
}

int vrel_ds_blockio_tx_read(vrel_ds_blockio_ops_t *ops, int rex, vrel_blockio_buf_t *out,
                            uint64_t block, int *err) {
    vrel_session_t *s = sess_of(ops);
    int dummy = 0;
    if (err == nullptr)
        err = &dummy;
    if (s == nullptr || out == nullptr) {
        *err = EINVAL;
        return -1;
    }
    vrel_xfer_t *x = lookup(s, DBFMAP_CURSOR_TRANSMITTER, block);
    if (x == nullptr) {
        *err = ENOXFER;
        if (rex) {
            if (zv_dbg_level() >= 1)
                zv_dbg("Could not find xfer (%p) for vrel_rblock %llu using fastlookup, rbt_size "
                       "%d",
                       static_cast<void *>(nullptr), static_cast<unsigned long long>(block), 0);
        } else if (zv_dbg_level() >= 2) {
            zv_dbg("vrel_ds_blockio_tx_read() num_no_xmitter:%d, sess_last_block:%llu, "
                   "sess_block:%llu, sess_next_block_rx:%llu, err:%d, blocknum:%llu",
                   0, static_cast<unsigned long long>(s->last_block),
                   static_cast<unsigned long long>(s->tx_block),
                   static_cast<unsigned long long>(s->tx_next_block), ENOXFER,
                   static_cast<unsigned long long>(block));
        }
        return -1;
    }
    datasess_t *ds = item_of(x);
    const uint32_t b = s->block_size;
    const uint64_t e = own_block(x, block);
    const bool cs = csum_on(s);
    const bool last_data = e == (cs ? x->block_count - 1 : x->block_count);
    const bool ear =
        s->ear_encrypt && ds != nullptr && ds->ear_on[0] && ds->ear_on[1] && x->aes != nullptr;
    const bool range = ds != nullptr && ds->arg.range;
    const uint8_t policy = s->def != nullptr ? s->def->resume : 0;
    const bool csum_copied =
        cs && s->csum_mode == VREL_CSUM_MD5 && policy == policy_full_csum && !s->ear_encrypt;

    // The transfer's last block, read for the first time: every block before it was read.
    const bool last_first_read = !rex && e == x->block_count && e > x->block;
    char what[96];
    if (cs && e == x->block_count) {
        uint8_t *sp = spare(s);
        if (sp == nullptr) {
            *err = ENOMEM;
            return -1;
        }
        // The digest taken beside the transmitter read the file too: the look at the file waits
        // until it is done.
        if (!rex && ds != nullptr && ds->txsum != nullptr &&
            vrel_ds_txsum_result(ds->txsum, nullptr, 0, nullptr) == EBUSY) {
            *err = EBUSY;
            return -1;
        }
        if (source_moved(s, x, ds, last_first_read, false, what, sizeof(what)))
            return source_changed(s, x, what, err);
        if (!rex && ds != nullptr && ds->txsum != nullptr) {
            // The digest taken beside the transmitter: the block waits until it is done.
            uint8_t digest[VREL_XFER_CSUM_SIZE];
            size_t n = 0;
            const int rc = vrel_ds_txsum_result(ds->txsum, digest, sizeof(digest), &n);
            if (rc == EBUSY) {
                *err = EBUSY;
                return -1;
            }
            vrel_ds_txsum_release(ds->txsum);
            ds->txsum = nullptr;
            if (rc != 0)
                return read_failed(s, x, err);
            (void)vrel_set_file_csum(x, s->csum_mode, digest, n);
            x->blocks_handled++;
        } else if (!rex) {
            if (s->ear_encrypt && ds != nullptr && !csum_copied) {
                uint8_t blob[VREL_DS_EAR_STORED_MAX];
                size_t n = ear_blob(ds, blob);
                if (n != 0)
                    (void)vrel_update_file_csum(x, blob, n, s->csum_mode);
            }
            if (range) {
                zv_log("no file checksum on '-@' range transfers");
                memset(x->csum.value, 0, VREL_XFER_CSUM_SIZE);
            } else if (csum_copied && ds != nullptr) {
                record_from_hex(x->csum.value, ds->req.attr.resume_csum);
                zv_log("whole-file md5 checksum copied from meta record");
            } else {
                (void)vrel_extract_file_csum(x, s->csum_mode);
            }
            x->blocks_handled++;
        }
        memset(sp, 0, b);
        memcpy(sp, x->csum.value, VREL_XFER_CSUM_SIZE);
        out->data = sp;
        out->len = VREL_XFER_CSUM_SIZE;
        if (e > x->block)
            x->block = e;
        return read_done(s, block, err);
    }

    uint64_t len = b;
    uint64_t got = b;    // what the read brought of the block
    bool reread = false; // the block was read from the file again, not taken from memory
    if (ds != nullptr && ds->chunker != nullptr) {
        const uint64_t obtained = ds->chunker->obtained;
        int rc = f3_chunker_tx_read(ds->chunker, out, e - 1, 0);
        if (rc == EBUSY) {
            *err = EBUSY;
            return -1;
        }
        if (rc != 0 && rc != EEND)
            return -1;
        len = out->len;
        got = out->len;
        // A chunk given back once the receiver had it, read from storage again.
        reread = e <= x->block && ds->chunker->obtained != obtained;
    } else {
        auto *ra = static_cast<multaio_t *>(x->read_ahead);
        uint8_t *data = nullptr;
        int rerr = 0;
        int64_t n = ra != nullptr ? multaio_readv(ra, s, x, &data, e, &rerr) : -1;
        if (ra == nullptr)
            rerr = EIO;
        if (n < 0 && (rerr == EAGAIN || rerr == EINPROGRESS)) {
            *err = EBUSY;
            return -1;
        }
        if (n < 0) {
            if (zv_dbg_level() >= 1)
                zv_dbg("readv failed, result %d (%s)", static_cast<int>(n), zv_errno2str(rerr));
            return read_failed(s, x, err);
        }
        if (n == 0) {
            zv_log("readv got EOF, result %d, ds_id %u xblk %llu", 0, x->ds_id,
                   static_cast<unsigned long long>(e));
            return source_changed(s, x, "its end came early", err);
        }
        out->data = data;
        len = b;
        got = static_cast<uint64_t>(n);
        reread = e <= x->block && data == ra->block_buf;
    }
    uint64_t tail = b;
    if (last_data && x->fsize > (e - 1) * b)
        tail = x->fsize - (e - 1) * b;
    if (tail > b)
        tail = b;
    if (ds == nullptr || ds->chunker == nullptr)
        len = last_data ? tail : b;
    // A block shorter than the size taken at the file's start says the file lost bytes: sent as
    // it is, with zeros for what is missing, it would make a copy the source never was. Only
    // past the file's true end is a block padded. A stream is taken as it comes.
    const uint64_t want = last_data ? tail : b;
    if (got < want && !vrel_ds_source_is_stream(vrel_ds_session_of(s))) {
        zv_log("block read short: %llu of %llu bytes, ds_id %u xblk %llu",
               static_cast<unsigned long long>(got), static_cast<unsigned long long>(want),
               x->ds_id, static_cast<unsigned long long>(e));
        return source_changed(s, x, "a block came back short", err);
    }
    if (source_moved(s, x, ds, last_first_read, reread, what, sizeof(what)))
        return source_changed(s, x, what, err);

    if (ear) {
        uint8_t *sp = spare(s);
        if (sp == nullptr) {
            *err = ENOMEM;
            return -1;
        }
        if (sp != out->data)
            memcpy(sp, out->data, len);
        if (len < b)
            memset(sp + len, 0, b - len);
        if (file_encrypt_block(x->aes, x->nonce, (e - 1) * b, sp, sp, static_cast<int32_t>(b)) !=
            0) {
            zv_err("At-rest encryption of block %llu of %s failed",
                   static_cast<unsigned long long>(e), x->name != nullptr ? x->name : "");
            return read_failed(s, x, err);
        }
        out->data = sp;
        out->len = b;
    } else {
        out->len = len;
    }
    if (!rex) {
        // Only a block's first read goes into the checksum: the transmitter also reads the
        // previous block again, as a new block, to send it once more while a read stalls.
        if (cs && !csum_copied && !range && e > x->block &&
            (ds == nullptr || ds->txsum == nullptr)) {
            (void)vrel_update_file_csum(x, out->data, last_data ? tail : b, s->csum_mode);
            if (last_data && ds != nullptr && !s->ear_encrypt && ds->req.attr.ear_stored_len != 0) {
                (void)vrel_update_file_csum(x, ds->req.attr.ear_stored, ds->req.attr.ear_stored_len,
                                            s->csum_mode);
                if (zv_dbg_level() >= 2)
                    zv_dbg("blob added to checksum.  %u bytes", ds->req.attr.ear_stored_len);
            }
        }
        x->blocks_handled++;
    }
    if (e > x->block)
        x->block = e;
    return read_done(s, block, err);
}

int vrel_ds_blockio_tx_return(vrel_ds_blockio_ops_t *ops, int rex, int sent, void *ignored,
                              uint64_t block) {
    (void)ignored;
    vrel_session_t *s = sess_of(ops);
    vrel_xfer_t *x = lookup(s, DBFMAP_CURSOR_TRANSMITTER, block);
    if (x == nullptr)
        return 0;
    datasess_t *ds = item_of(x);
    if (ds != nullptr && ds->chunker != nullptr)
        f3_chunker_tx_return(ds->chunker);
    const uint64_t e = own_block(x, block);
    const bool last = e == x->block_count;
    if (!rex) {
        if ((ds == nullptr || ds->chunker == nullptr) && x->read_ahead != nullptr) {
            int rerr = 0;
            if (multaio_readahead(static_cast<multaio_t *>(x->read_ahead), s->batch_size, &rerr) !=
                    0 &&
                zv_dbg_level() >= 1)
                zv_dbg("could not issue readahead after reading block %llu, %s",
                       static_cast<unsigned long long>(e), zv_errno2str(rerr));
        }
        if (sent) {
            if (e > x->block)
                x->block = e;
            uint64_t b = s->block_size;
            uint64_t bytes = last && x->fsize > (e - 1) * b ? x->fsize - (e - 1) * b : b;
            x->bytes_sent += bytes > b ? b : bytes;
            __atomic_fetch_add(&x->progress_counter, bytes > b ? b : bytes, __ATOMIC_RELAXED);
        }
        if (last)
            lastblock_step(s, x);
    } else if (sent) {
        // The event thread logs the count when it reports the file.
        __atomic_fetch_add(&x->requests, 1u, __ATOMIC_RELAXED);
        if (last && zv_dbg_level() >= 1)
            zv_dbg("XMIT: REXmitted last_block ds_id %d (dbfmap_count %d)",
                   static_cast<int>(x->ds_id), static_cast<int>(dbfmap_count(s->dbfmap)));
    }
    return 0;
}

int vrel_ds_blockio_tx_update_stats(vrel_ds_blockio_ops_t *ops, const uint64_t *low_water) {
    vrel_session_t *s = sess_of(ops);
    if (s == nullptr || low_water == nullptr || *low_water == 0)
        return 0;
    const uint64_t low = *low_water;
    for (vrel_xfer_t *x : mapped(s)) {
        datasess_t *ds = item_of(x);
        if (ds == nullptr || ds->chunker == nullptr || x->first_block > low)
            continue;
        uint64_t own = own_block(x, low);
        uint64_t below = own > 0 ? own - 1 : 0;
        if (below > x->block_count)
            below = x->block_count;
        f3_chunker_tx_update(ds->chunker, below);
    }
    return 0;
}

int vrel_ds_blockio_tx_dsack_new(vrel_ds_blockio_ops_t *ops) {
    vrel_session_t *s = sess_of(ops);
    if (s == nullptr)
        return 0;
    // The receiver's vector as the transmitter last took it from a session-control datagram;
    // a session without the control state (driven through this table alone) keeps its own.
    const uint32_t *vec = s->ctl != nullptr ? s->ctl->av_rcvd : s->dsack;
    int completed = 0;
    for (vrel_xfer_t *x : mapped(s)) {
        bool acked = false;
        for (int i = 0; i < VREL_DSACK_ENTRIES && !acked; i++)
            acked = vec[i] != 0 && vec[i] == x->ds_id;
        if (!acked)
            continue;
        __atomic_store_n(&x->progress_counter, x->fsize, __ATOMIC_RELAXED);
        // Every block arrived, but the receiver may have refused the file already: a stop
        // validation's verdict comes over the control connection and this ack over the data
        // path, in either order. A verdict the work loop recorded on the item stands; only a
        // file without one is cleared to complete as done.
        datasess_t *ds = item_of(x);
        const int32_t verdict = ds != nullptr ? __atomic_load_n(&ds->err, __ATOMIC_ACQUIRE) : 0;
        if (verdict == 0) {
            __atomic_store_n(&x->errcode, 0, __ATOMIC_RELEASE);
        } else if (__atomic_load_n(&x->errcode, __ATOMIC_ACQUIRE) == 0) {
            const int32_t code = vrel_ds_item_abort_errcode(verdict);
            if (code != verdict)
                __atomic_store_n(&x->errcode2, verdict, __ATOMIC_RELEASE);
            __atomic_store_n(&x->errcode, code, __ATOMIC_RELEASE);
        }
        vrel_ds_blockio_tx_complete(s, x);
        completed++;
    }
    return completed;
}

int vrel_ds_blockio_tx_periodic_cb(vrel_ds_blockio_ops_t *ops) {
    vrel_session_t *s = sess_of(ops);
    vrel_ds_session_t *d = vrel_ds_session_of(s);
    if (d == nullptr)
        return 0;
    const vrel_ds_time_t now = tick_time();
    const bool shutting = vrel_flag_get(&s->tx_shutdown) != 0;
    const bool stats =
        vrel_ds_session_log_stats_timer(d, now) != 0 || (shutting && final_stats_asked(d));
    const bool progress = vrel_ds_session_progress_check_timer(d, now) != 0;
    if (vrel_flag_get(&s->tx_abort) == VREL_TX_ABORT_SILENCE)
        tx_timeout_running(s);
    if (stats) {
        char line[kStatsLineSize];
        if (vrel_session_tx_stats_to_str(s, line, sizeof(line)) > 0)
            zv_log("%s", line);
        source_sess_stats_log(d);
    }
    if (progress) {
        std::vector<vrel_xfer_t *> files = mapped(s);
        uint32_t stalled = 0;
        for (vrel_xfer_t *x : files) {
            if (!running(x))
                continue;
            datasess_t *ds = item_of(x);
            const uint64_t written = __atomic_load_n(&x->progress_counter, __ATOMIC_RELAXED);
            if (ds != nullptr) {
                if (written == ds->progress_seen)
                    stalled++;
                else
                    ds->progress_seen = written;
            }
            post_event(s, VREL_EVENT_FILE_STAT, x->ds);
        }
        __atomic_store_n(&d->no_progress, stalled, __ATOMIC_RELAXED);
        if (files.empty())
            post_event(s, VREL_EVENT_MGMT_CHECK2, s);
    }
    if (shutting)
        wake_loop(s);
    return 0;
}

/* ---- The receiver -------------------------------------------------------------- */

int vrel_ds_blockio_rx_periodic_cb(vrel_ds_blockio_ops_t *ops) {
    vrel_session_t *s = sess_of(ops);
    vrel_ds_session_t *d = vrel_ds_session_of(s);
    if (d == nullptr)
        return 0;
    const bool shutting = vrel_flag_get(&s->rx_shutdown) != 0 || vrel_session_state_get(s) == 258;
    const bool stats =
        vrel_ds_session_log_stats_timer(d, tick_time()) != 0 || (shutting && final_stats_asked(d));
    if (stats) {
        char line[kStatsLineSize];
        if (vrel_session_rx_stats_to_str(s, line, sizeof(line)) > 0)
            zv_log("%s", line);
        sink_sess_stats_log(d);
    }
    if (shutting) {
        wake_loop(s);
        return 0;
    }
    int posted = 0;
    for (vrel_xfer_t *x : mapped(s)) {
        if (stats && zv_dbg_level() >= 1)
            zv_dbg("Receiver xfer t/o/r/f/l=%llu/%llu/%llu/%llu/%llu rex s/q/a/r=%u/%u/%u/%u bl "
                   "l/f/d/dl/x=%u/%llu/%u/%u/%u disk c/w=%llu/%llu",
                   static_cast<unsigned long long>(x->blocks_handled),
                   static_cast<unsigned long long>(x->block),
                   static_cast<unsigned long long>(x->requests),
                   static_cast<unsigned long long>(x->first_block),
                   static_cast<unsigned long long>(x->last_block), 0u, 0u, 0u, 0u,
                   static_cast<unsigned>(x->lost), static_cast<unsigned long long>(x->blocks_left),
                   static_cast<unsigned>(x->duplicates), 0u, 0u,
                   static_cast<unsigned long long>(x->cont8block),
                   static_cast<unsigned long long>(x->progress_counter));
        if (x->start_time.tv_sec != 0) {
            post_event(s, VREL_EVENT_FILE_STAT, x->ds);
            posted++;
        }
        (void)meta_update_zevx(x);
    }
    if (posted == 0)
        post_event(s, VREL_EVENT_MGMT_CHECK2, s);
    return 0;
}

int vrel_ds_blockio_have_block(vrel_ds_blockio_ops_t *ops, uint64_t block) {
    vrel_session_t *s = sess_of(ops);
    if (s == nullptr || s->def == nullptr || s->def->direction != VREL_DIR_RECV ||
        block > s->rx_block)
        return 0;
    vrel_xfer_t *x = lookup(s, DBFMAP_CURSOR_RECV_REX, block);
    if (x == nullptr) {
        // No file holds the block. One whose file ended has all it will get; one beyond every
        // file the receiver has taken on so far came before its file was registered, was
        // dropped, and must still be asked for (taking it as received lost it for good).
        const uint64_t registered = s->ctl != nullptr ? s->ctl->himark : UINT64_MAX;
        return block <= registered ? 1 : 0;
    }
    datasess_t *ds = item_of(x);
    const uint64_t e = own_block(x, block);
    if (ds != nullptr && ds->chunker != nullptr) {
        // The checksum block goes to the file's record, never to the mapper.
        if (csum_on(s) && block == x->last_block)
            return x->last_block_sent != 0;
        return e > 0 && f3_chunker_rx_has_block(ds->chunker, e - 1);
    }
    if (x->bitmap == nullptr || e / 8 > x->block_count / 8 + 1)
        return 0;
    return (x->bitmap[e / 8] >> (e % 8)) & 1;
}

int vrel_ds_blockio_rx_claim(vrel_ds_blockio_ops_t *ops, vrel_blockio_buf_t *out, uint64_t block,
                             int *err) {
    vrel_session_t *s = sess_of(ops);
    int dummy = 0;
    if (err == nullptr)
        err = &dummy;
    if (s == nullptr || out == nullptr) {
        *err = EINVAL;
        return -1;
    }
    vrel_xfer_t *x = rx_lookup(s, block);
    if (x == nullptr) {
        *err = EAGAIN;
        return -1;
    }
    datasess_t *ds = item_of(x);
    if (ds != nullptr && ds->chunker != nullptr) {
        if (csum_on(s) && block == x->last_block) {
            out->data = x->csum.value;
            out->len = VREL_XFER_CSUM_SIZE;
            return 0;
        }
        const uint64_t e = own_block(x, block);
        if (e - 1 < ds->chunker->position) {
            *err = EEXIST;
            return -1;
        }
        int rc = f3_chunker_rx_claim(ds->chunker, out, e - 1, 0);
        if (rc == EBUSY) {
            *err = EAGAIN;
            return -1;
        }
        return rc;
    }
    auto *ring = reinterpret_cast<ring_buf_t *>(s->ring);
    int rc = ring != nullptr ? ring_slot_buf_co(ring, out) : RING_CO_FAILED;
    if (rc == RING_CO_NO_UNIT) {
        *err = EAGAIN;
        return -1;
    }
    if (rc != 0) {
        *err = EINTERNAL1;
        return -1;
    }
    return 0;
}

int vrel_ds_blockio_last_fits(const vrel_session_t *s, const vrel_xfer_t *x, uint64_t block,
                              uint64_t len) {
    if (s == nullptr || x == nullptr || block != x->last_block || len == 0)
        return 0;
    if (csum_on(s))
        return len == VREL_XFER_CSUM_SIZE ? 1 : 0;
    // The length says where the sender's bytes end. Short of what the size leaves, the file's
    // tail would be taken from the zeros that pad the datagram; past it, the receiver cuts the
    // block where its data ends (rx_cut_to_data_end) and loses nothing. Senders go past it for
    // good reasons: one that encrypts at rest pads the block whole, and one that sends a file
    // stored encrypted to a receiver that decrypts it (or keeps it, its key not unlocked) sends
    // the stored data's tail followed by as much of the stored at-rest record as the block holds,
    // where this end counts only the data.
    const uint64_t b = s->block_size;
    const uint64_t before = (own_block(x, block) - 1) * b;
    const uint64_t leave = x->fsize > before ? std::min<uint64_t>(b, x->fsize - before) : 0;
    return leave != 0 && len >= leave && len <= b ? 1 : 0;
}

/*
 * The receive path's store of one block, in its steps: the file that owns the block, a
 * last-block claim checked, the file's start posted once, the arrival counted, the last block
 * taken once, the final block cut to where the data ends, decrypted in place, and stored through
 * the file's mapper or into the ring. Each step is a static helper above, for the compiler to
 * fold back in.
 */
int vrel_ds_blockio_rx_write(vrel_ds_blockio_ops_t *ops, int flags, vrel_blockio_buf_t *buf,
                             uint64_t block, vrel_blockio_rx_result_t *result, int *err) {
    vrel_session_t *s = sess_of(ops);
    int dummy = 0;
    if (err == nullptr)
        err = &dummy;
    if (s == nullptr || buf == nullptr) {
        *err = EINVAL;
        return -1;
    }
    vrel_xfer_t *x = rx_lookup(s, block);
    if (x == nullptr) {
        *err = ENOXFER;
        return -1;
    }
    if (!rx_last_claim_fits(s, x, flags, block, buf->len)) {
        *err = EINVAL;
        return -1;
    }
    datasess_t *ds = item_of(x);
    const uint32_t b = s->block_size;
    f3_chunker_t *m = ds != nullptr ? ds->chunker : nullptr;
    rx_post_start_once(s, x, ds, m, b);
    x->blocks_handled++;
    if (rx_transfer_stopped(s, x))
        return -1;
    const uint64_t e = own_block(x, block);
    rx_count_arrival(s, x, e, (flags & VREL_BLOCKIO_RX_REX) != 0);
    const bool cs = csum_on(s);
    switch (rx_take_last_block(s, x, m, block, e, cs, result)) {
    case RxLast::kDuplicate:
        *err = EEXIST;
        return -1;
    case RxLast::kChecksumTaken:
        return 0;
    case RxLast::kStore:
        break;
    }
    const uint64_t data_blocks = cs ? x->block_count - 1 : x->block_count;
    const bool last_data = e == data_blocks;
    if (last_data)
        rx_cut_to_data_end(x, buf, b, e);
    if (s->inline_decrypt && x->decrypt && x->aes != nullptr && buf->data != nullptr)
        rx_decrypt_in_place(s, x, buf, b, e);
    if (m != nullptr)
        return rx_store_mapped(s, x, ds, m, buf, e, last_data, result);
    return rx_store_in_ring(s, x, buf, block, e, err);
}

int vrel_ds_session_log_stats_timer(vrel_ds_session_t *s, vrel_ds_time_t now) {
    if (s == nullptr || s->log_stats_interval == 0)
        return 0;
    int64_t secs = now.sec - s->log_stats_last.sec;
    if (now.usec < s->log_stats_last.usec)
        secs--;
    if (secs < static_cast<int64_t>(s->log_stats_interval))
        return 0;
    s->log_stats_last = now;
    return 1;
}

int vrel_ds_session_progress_check_timer(vrel_ds_session_t *s, vrel_ds_time_t now) {
    if (s == nullptr)
        return 0;
    int64_t d = now.sec - s->progress_check_last.sec;
    if (d >= 2 || (d == 1 && now.usec > s->progress_check_last.usec)) {
        s->progress_check_last = now;
        return 1;
    }
    return 0;
}

} // extern "C"

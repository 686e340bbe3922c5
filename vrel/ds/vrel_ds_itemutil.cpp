/*
 * vrel_ds_itemutil.cpp - data-session item utilities (see vrel_ds_itemutil.h).
 */
#include "vrel_ds_itemutil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <openssl/evp.h>

#include "f3_chunker.h"
#include "multaio.h"
#include "pvclntl.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_rxsum.h"
#include "vrel_ds_txsum.h"
#include "vrel_ds_vlf.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_meta.h"
#include "zv_csum.h"
#include "zv_log.h"

namespace {

// Held through the whole of init_log, write_log and close_log, so a line's timestamp, text and
// line feed stay together and the file cannot be closed under a writer.
zv_mutex_t g_log_lock = ZV_MUTEX_INITIALIZER;
FILE *g_log_file = nullptr; /* guarded by g_log_lock */

// The item_count slot may be empty; the event is then dropped.
void count_item(datasess_t *ds, int event) {
    const vrel_ds_glue_ops_t *ops = vrel_ds_glue_get_ops();
    if (ops->item_count != nullptr)
        ops->item_count(ds->session, ds->role, event);
}

// Clearing the fields makes a second call do nothing, so datasess_cleanup and datasess_free can
// both call it on one item.
void stop_read_ahead(datasess_t *ds) {
    if (ds->ra == nullptr)
        return;
    multaio_delete(ds->ra);
    ds->ra = nullptr;
    ds->ra_active = 0;
    ds->xfer_rec.read_ahead = nullptr;
}

/* Finishes the mapper and closes the storage handle; the close's result. */
int close_storage(datasess_t *ds, bool *closed) {
    *closed = false;
    // The mapper goes before the handle is closed. Both fields end up null, so a repeated call
    // returns 0 with |closed| false and the close is not counted twice.
    f3_chunker_destroy(ds->chunker);
    ds->chunker = nullptr;
    if (ds->vio.lv == nullptr)
        return 0;
    // The handle knows its instance: the session's own or the direct one.
    pvcl_t *pvcl = ds->vio.lv->ntl != nullptr ? ds->vio.lv->ntl->pvcl : nullptr;
    *closed = true;
    // |closed| is already true here: a close that fails still counts as a close, and its code goes
    // back to the caller.
    int rc = pvcl_vio_close(pvcl, &ds->vio, DATASESS_VIO_CLOSE_FLAGS);
    ds->vio.lv = nullptr;
    return rc;
}

// A file that was never opened gives 0. A failed flush is not reported; only the close's result
// is.
int close_file(zv_file_t *f, bool flush) {
    if (f == nullptr || !zv_file_valid(f))
        return 0;
    if (flush)
        (void)zv_file_flush(f);
    return zv_file_close(f);
}

// A null result means "no inline checksum" to the callers, not an error: they return 0 without
// touching a digest.
const EVP_MD *digest_of(int kind) {
    const zv_csum_method_t *m = nullptr;
    if (kind != VREL_CSUM_MD5 && kind != VREL_CSUM_SHA1)
        return nullptr;
    // The cast needs the VREL_CSUM_* kinds and zv_csum_type_t to number the methods alike.
    if (zv_csum_info(static_cast<zv_csum_type_t>(kind), nullptr, &m, nullptr) != 0 || m == nullptr)
        return nullptr;
    return m->md;
}

// EVP_MD_CTX_free accepts NULL, so this may run with no digest started. The cleared pointer turns
// later updates into no-ops.
void release_csum(vrel_xfer_t *xfer) {
    EVP_MD_CTX_free(xfer->csum.ctx);
    xfer->csum.ctx = nullptr;
}

} // namespace

extern "C" {

vrel_ds_rcv_t *vrel_ds_rcv_attach(datasess_t *ds) {
    if (ds == nullptr)
        return nullptr;
    // An item that already has its state keeps it, contents included; only the first call
    // allocates.
    if (ds->rcv == nullptr)
        ds->rcv = static_cast<vrel_ds_rcv_t *>(calloc(1, sizeof(vrel_ds_rcv_t)));
    return ds->rcv;
}

// Close results are dropped here, unlike in datasess_cleanup, which returns one. |ds| must not be
// used after the call.
void datasess_free(datasess_t *ds) {
    if (ds == nullptr)
        return;
    if (zv_dbg_level() >= 1)
        zv_dbg("datasess_free(ds=%p ds_id=%d)", static_cast<void *>(ds),
               static_cast<int>(ds->ds_id));
    // Set before the first release, so the item reads as freed during the whole teardown.
    ds->marker = DATASESS_MARKER_FREED;
    // Reads still running write into the read-ahead's buffers from the
    // file's descriptor: they end before the file is closed.
    stop_read_ahead(ds);
    bool closed = false;
    switch (ds->role) {
    case DATASESS_ROLE_RECEIVER:
        vrel_ds_vlf_meta_clear(&ds->req.comp);
        (void)close_file(ds->file[0], true);
        (void)close_file(ds->file[1], true);
        (void)close_storage(ds, &closed);
        meta_ctx_free(ds->meta_ctx);
        ds->meta_ctx = nullptr;
        // Counted once per receiver, whether or not a storage handle was closed; |closed| matters
        // only to the sender's branch.
        count_item(ds, VREL_DS_ITEM_RECEIVER_GONE);
        // The places and the cipher context hang on this block, so they are released before it is
        // freed.
        if (ds->rcv != nullptr) {
            vrel_ds_place_release(&ds->rcv->via);
            vrel_ds_place_release(&ds->rcv->at);
            EVP_CIPHER_CTX_free(ds->rcv->aes);
            free(ds->rcv);
            ds->rcv = nullptr;
        }
        // The flag tells whether the mutex was ever made; one that was not must be neither locked
        // nor destroyed.
        if (ds->rcv_mutex_ready) {
            // A validation worker publishes its verdict under this mutex and may still be inside
            // the unlock when the loop, seeing the verdict, frees the item: taking it once more
            // waits that worker out.
            { zv::mutex_guard wait_out(&ds->rcv_mutex); }
            zv_mutex_destroy(&ds->rcv_mutex);
            ds->rcv_mutex_ready = 0;
        }
        free(ds->xfer_rec.bitmap);
        ds->xfer_rec.bitmap = nullptr;
        vrel_ds_rxsum_destroy(ds->rxsum);
        ds->rxsum = nullptr;
        // A file stopped before its end (an abort) still holds its write-behind cache.
        if (ds->xfer_rec.file_cache != nullptr) {
            const vrel_ds_glue_ops_t *ops = vrel_ds_glue_get_ops();
            if (ops->fcache_destroy != nullptr)
                ops->fcache_destroy(&ds->xfer_rec);
            ds->xfer_rec.file_cache = nullptr;
        }
        break;
    case DATASESS_ROLE_SENDER: {
        vrel_ds_vlf_meta_clear(&ds->req.comp);
        // Worked out before close_storage clears both fields. A mapper whose handle never opened
        // takes this path too: |closed| stays false and the item counts as never opened.
        bool storage = ds->chunker != nullptr || ds->vio.lv != nullptr;
        if (storage) {
            (void)close_storage(ds, &closed);
            count_item(ds, closed ? VREL_DS_ITEM_CLOSED : VREL_DS_ITEM_NEVER_OPENED);
        } else if (ds->file[0] != nullptr && zv_file_valid(ds->file[0])) {
            count_item(ds, VREL_DS_ITEM_CLOSED);
            (void)close_file(ds->file[0], false);
        } else {
            count_item(ds, VREL_DS_ITEM_NEVER_OPENED);
        }
        // Without the flag the cipher context belongs to someone else and is left alone.
        if (ds->xfer_rec.flags & VREL_DS_XFER_F_OWN_AES) {
            EVP_CIPHER_CTX_free(ds->xfer_rec.aes);
            ds->xfer_rec.aes = nullptr;
            ds->xfer_rec.flags &= ~VREL_DS_XFER_F_OWN_AES;
        }
        vrel_ds_txsum_release(ds->txsum);
        ds->txsum = nullptr;
        count_item(ds, VREL_DS_ITEM_SENDER_GONE);
        break;
    }
    default:
        zv_err("DS xfer role not either SENDER or RECEIVER");
        break;
    }
    // Runs for any role, after the branches and before the item module frees what it owns.
    release_csum(&ds->xfer_rec);
    vrel_ds_item_free(ds);
}

int datasess_cleanup(datasess_t *ds) {
    if (ds == nullptr)
        return 0;
    stop_read_ahead(ds);
    bool closed = false;
    int rc = close_storage(ds, &closed);
    // The flag decides, not |rc|, since 0 can also mean that there was no handle to close.
    if (closed)
        count_item(ds, VREL_DS_ITEM_CLOSED);
    // Only a sender's file is closed here; a receiver's two files stay open until datasess_free
    // flushes and closes them.
    if (ds->role == DATASESS_ROLE_SENDER && ds->file[0] != nullptr && zv_file_valid(ds->file[0])) {
        count_item(ds, VREL_DS_ITEM_CLOSED);
        rc = close_file(ds->file[0], false);
    }
    return rc;
}

// The result is never 0, so an item that takes it cannot look as if it had no error.
int32_t datasess_end_code(int32_t session_code) {
    if (session_code == VREL_E_USER_ABORTED_SESSION)
        return VREL_E_USER_ABORTED_TRANSFER;
    return session_code != 0 ? session_code : VREL_E_SESSION_INTERNAL_ABORT;
}

void datasess_fail_unsettled(datasess_t *ds, int32_t session_code, const char *side) {
    vrel_xfer_t *x = ds->xfer;
    // An item that already failed for a reason of its own (the peer's error notice, which can
    // come after the file's last data and before the session ends) keeps it: the session's
    // end only settles it, and its record reports that reason, not the end's.
    if (ds->err == 0)
        ds->err = datasess_end_code(session_code);
    // Read back from the item rather than from |session_code|, so the text and the record match a
    // reason the item already had.
    const int32_t code = ds->err;
    if (ds->err_text[0] == '\0')
        snprintf(ds->err_text, sizeof(ds->err_text), "%s%s", side, vrel_errno2str(code));
    // Exchanges only a 0, atomically: a code another thread has already put in the record wins and
    // stays.
    int32_t none = 0;
    (void)__atomic_compare_exchange_n(&x->errcode, &none, code, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE);
    // The record borrows the item's buffer instead of copying it, so this text lasts only as long
    // as the item.
    if (x->errtext == nullptr)
        x->errtext = ds->err_text;
    // Stored last, with release order: a thread that reads the failed state with acquire order
    // also sees the code and text written above.
    __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
}

size_t datasess_report_stops(vrel_session_t *session, datasess_t *const *items, size_t count) {
    size_t posted = 0;
    if (session->events == nullptr)
        return 0; // a session without events reports nothing
    for (size_t i = 0; i < count; i++) {
        if (vrel_event_snd(session->events, VREL_EVENT_FILE_STOP, items[i]) == 0) {
            posted++;
            continue;
        }
        zv_err("Stop of ds_id %u not reported: the session's events have stopped",
               static_cast<unsigned>(items[i]->ds_id));
    }
    // One wait after the loop covers all the posted items; with none posted there is nothing to
    // wait for.
    if (posted > 0)
        (void)vrel_event_wait(session);
    return posted;
}

int compare_ds_id(void *item, void *ds_id, void *) {
    auto *ds = static_cast<const datasess_t *>(item);
    // The id travels in the pointer value itself and is cut back to 32 bits; |ds_id| is never
    // dereferenced. A null item matches nothing.
    return ds != nullptr && ds->ds_id == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ds_id));
}

int64_t vrel_ds_age(const datasess_t *ds) {
    if (ds == nullptr || ds->t_created == 0)
        return 0;
    // Wall-clock time, so setting the system clock changes the age.
    return static_cast<int64_t>(time(nullptr) - ds->t_created);
}

void vrel_ds_enable_qdumps(vrel_ds_session_t *session) {
    const vrel_ds_glue_ops_t *ops = vrel_ds_glue_get_ops();
    if (ops->set_qdumps != nullptr)
        ops->set_qdumps(session, 1);
}

void vrel_ds_disable_qdumps(vrel_ds_session_t *session) {
    const vrel_ds_glue_ops_t *ops = vrel_ds_glue_get_ops();
    if (ops->set_qdumps != nullptr)
        ops->set_qdumps(session, 0);
}

int vrel_init_file_csum(vrel_xfer_t *xfer, int kind) {
    if (xfer == nullptr)
        return EINVAL;
    // Dropped before the kind is looked at, so a kind without a digest leaves no old context that
    // a later update could feed.
    release_csum(xfer);
    const EVP_MD *md = digest_of(kind);
    if (md == nullptr)
        return 0;
    xfer->csum.ctx = EVP_MD_CTX_new();
    if (xfer->csum.ctx == nullptr)
        return ENOMEM;
    if (EVP_DigestInit_ex(xfer->csum.ctx, md, nullptr) != 1) {
        release_csum(xfer);
        return EINVAL;
    }
    return 0;
}

int vrel_update_file_csum(vrel_xfer_t *xfer, const void *data, size_t len, int kind) {
    if (xfer == nullptr)
        return EINVAL;
    // |kind| is only checked for having a digest; the algorithm is the one init started, so
    // callers pass the same kind throughout. A zero |len| returns before |data| is tested, so NULL
    // is fine then.
    if (digest_of(kind) == nullptr || xfer->csum.ctx == nullptr || len == 0)
        return 0;
    if (data == nullptr || EVP_DigestUpdate(xfer->csum.ctx, data, len) != 1) {
        // After this failure further updates return 0 and extract records only the kind, so this
        // EINVAL is the one sign that the digest was lost.
        release_csum(xfer);
        return EINVAL;
    }
    return 0;
}

int vrel_extract_file_csum(vrel_xfer_t *xfer, int kind) {
    if (xfer == nullptr)
        return EINVAL;
    // Written before any test, so the kind is recorded even without a digest; the bytes after it
    // are then left as they were.
    xfer->csum.value[0] = static_cast<uint8_t>(kind);
    if (digest_of(kind) == nullptr || xfer->csum.ctx == nullptr)
        return 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    int ok = EVP_DigestFinal_ex(xfer->csum.ctx, digest, &n);
    // Released whether or not the final step worked. A second extract finds no context and keeps
    // the digest already stored.
    release_csum(xfer);
    if (ok != 1)
        return EINVAL;
    memset(xfer->csum.value + 1, 0, VREL_XFER_CSUM_SIZE - 1);
    // Byte 0 holds the kind, so an MD5 digest's 16 bytes start at value[1]; a digest longer than
    // the remaining room is cut.
    memcpy(xfer->csum.value + 1, digest, n < VREL_XFER_CSUM_SIZE - 1 ? n : VREL_XFER_CSUM_SIZE - 1);
    return 0;
}

// The kind is stored unchecked, and |digest| must hold |len| bytes, up to the room after the kind
// byte.
int vrel_set_file_csum(vrel_xfer_t *xfer, int kind, const uint8_t *digest, size_t len) {
    if (xfer == nullptr || digest == nullptr)
        return EINVAL;
    release_csum(xfer);
    memset(xfer->csum.value, 0, VREL_XFER_CSUM_SIZE);
    xfer->csum.value[0] = static_cast<uint8_t>(kind);
    memcpy(xfer->csum.value + 1, digest,
           len < VREL_XFER_CSUM_SIZE - 1 ? len : VREL_XFER_CSUM_SIZE - 1);
    return 0;
}

int vrel_ds_gen_vrel_file_id_string(char *out, size_t size, const uint8_t *id) {
    if (out == nullptr || size == 0 || id == nullptr) {
        if (out != nullptr && size > 0)
            out[0] = '\0';
        // The full length comes back even when nothing or only part was printed, so it does not
        // show truncation. A whole id needs 45 bytes: 40 digits, 4 dashes and the terminator.
        return VREL_DS_FILE_ID_TEXT_LEN;
    }
    snprintf(out, size,
             "%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x",
             id[19], id[18], id[17], id[16], id[15], id[14], id[13], id[12], id[11], id[10], id[9],
             id[8], id[7], id[6], id[5], id[4], id[3], id[2], id[1], id[0]);
    return VREL_DS_FILE_ID_TEXT_LEN;
}

int vrel_tickle_feed(zv_feed_t *feed) {
    if (feed == nullptr || feed->readv == nullptr)
        return EINVAL;
    size_t n = 0;
    // The byte count is required by the hook's signature and ignored here.
    return feed->readv(feed, nullptr, 0, &n);
}

int vrel_feed_nonblocking(const zv_feed_t *feed) {
    const int fl = feed != nullptr && feed->rfd >= 0 ? fcntl(feed->rfd, F_GETFL) : -1;
    // The sign is tested first because -1 has every bit set and would pass the O_NONBLOCK mask. A
    // null feed, a negative descriptor and a failed fcntl thus all give 0.
    return fl >= 0 && (fl & O_NONBLOCK) != 0 ? 1 : 0;
}

int init_log(const char *path) {
    // A null path leaves a log that is already open untouched.
    if (path == nullptr)
        return -1;
    zv::mutex_guard g(&g_log_lock);
    if (g_log_file != nullptr) {
        fclose(g_log_file);
        g_log_file = nullptr;
    }
    // The old file is closed by now, so a failed open leaves no log and write_log does nothing.
    // The "e" closes the descriptor on exec, keeping it out of programs the process starts.
    g_log_file = fopen(path, "a+e");
    return g_log_file != nullptr ? 0 : -1;
}

void write_log(const char *fmt, ...) {
    zv::mutex_guard g(&g_log_lock);
    // Tested under the lock, since another thread may close or replace the file at any moment.
    if (g_log_file == nullptr || fmt == nullptr)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm tm;
    time_t secs = now.tv_sec;
    localtime_r(&secs, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01. Microseconds are
    // padded to six digits: 1500 prints as .001500.
    fprintf(g_log_file, "%04d-%02d-%02d %02d:%02d:%02d.%06lu ", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned long>(now.tv_usec));
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_log_file, fmt, ap);
    va_end(ap);
    fputc('\n', g_log_file);
    // Flushed line by line, so lines already written survive a crash of the process.
    fflush(g_log_file);
}

void close_log(void) {
    zv::mutex_guard g(&g_log_lock);
    if (g_log_file != nullptr) {
        fclose(g_log_file);
        g_log_file = nullptr;
    }
}

} // extern "C"

/*
 * pvclntl.cpp - the threaded chunked I/O layer: opening and closing files,
 * chunk buffers, the work queue and its workers, and the provider callback.
 */
#include "pvclntl.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "parse_config_options_user.h"
#include "pvcl.h"
#include "uac.h"
#include "zv_log.h"
#include "zv_platform.h"
#include "zv_str.h"
#include "zv_time.h"

/* A worker thread of a layer. */
struct pvclntl_worker {
    pvclntl_t *ntl;         /* the layer */
    uint32_t number;        /* from 0, in start order */
    zv_thread_t thread;     /* joinable */
    zv_sem_t started;       /* posted once the thread runs */
    pvclntl_worker_t *next; /* next worker of the layer */
};

namespace {

const char *errtext(int rc, char *buf, size_t size) {
    return zv_platform_errstr_inline(rc, buf, size);
}

/* How often a close that gave up looks whether a flush report under way has ended (ms). */
constexpr int64_t kFlushSliceMs = 10;

uint64_t self_id() {
    return static_cast<uint64_t>(pthread_self());
}

/*
 * The instance mutex, with its holder recorded: a provider setting that
 * arrives from a slot which runs under the mutex must not lock it again.
 */
void lock(pvclntl_t *ntl) {
    zv_mutex_acquire(&ntl->mutex);
    __atomic_store_n(&ntl->mutex_owner, self_id(), __ATOMIC_RELAXED);
}

void unlock(pvclntl_t *ntl) {
    __atomic_store_n(&ntl->mutex_owner, 0, __ATOMIC_RELAXED);
    zv_mutex_release(&ntl->mutex);
}

bool held_by_me(pvclntl_t *ntl) {
    return __atomic_load_n(&ntl->mutex_owner, __ATOMIC_RELAXED) == self_id();
}

/* Waiting on a condition bound to the mutex gives it up meanwhile. */
int cond_wait(pvclntl_t *ntl, zv_cond_t *cond, int64_t ms) {
    __atomic_store_n(&ntl->mutex_owner, 0, __ATOMIC_RELAXED);
    int rc = ms < 0 ? zv_cond_wait(cond) : zv_cond_timedwait_ms(cond, ms);
    __atomic_store_n(&ntl->mutex_owner, self_id(), __ATOMIC_RELAXED);
    return rc;
}

/*
 * The chunks this thread has taken and is not done with, innermost first (more than one when a
 * handler does work itself). A close on this thread never waits for these: it would wait for
 * itself.
 */
struct work_frame {
    const pvclntl_vio_t *lv; /* the chunk's file */
    bool writing;            /* still in the provider's write, holding the file's lock */
    work_frame *up;          /* the frame below */
};
thread_local work_frame *tl_frames = nullptr;

/* This thread's frames on |lv|: those in the provider's write, and those being reported. */
struct own_work {
    int32_t writing = 0;
    int32_t reporting = 0;
};

own_work own_frames(const pvclntl_vio_t *lv) {
    own_work own;
    for (const work_frame *f = tl_frames; f; f = f->up) {
        if (f->lv != lv)
            continue;
        if (f->writing)
            own.writing++;
        else
            own.reporting++;
    }
    return own;
}

/* Milliseconds left until |deadline| (at least 0). */
int64_t ms_left(std::chrono::steady_clock::time_point deadline) {
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count();
    return left > 0 ? left : 0;
}

/*
 * Waits (the instance mutex held, given up meanwhile) until no other thread has a chunk of |lv|
 * in work. A chunk in the provider's write is waited for at most the close bound: a storage
 * write that hangs must not hang the close, nor every caller behind the instance mutex. Past
 * the bound the vio goes silent and ETIMEDOUT is returned: the writes still running will not
 * be reported, since the close returns and the caller may free the token a report carries.
 * A report under way (a chunk's, or the flushed word of a write past the bound) runs the
 * application's handler with the caller's token, which must outlive the handler: it is waited
 * for, but a handler that does not return must not hang the close either, so at most the
 * report bound from when the close first finds it. Past that the vio goes silent too and
 * ETIMEDOUT is returned; the file's memory stays until the report is over (its thread frees it
 * once the close has let it go).
 */
int wait_workers(pvclntl_t *ntl, pvclntl_vio_t *lv) {
    const own_work own = own_frames(lv);
    const int64_t bound = ntl->close_wait_ms;
    const int64_t report_bound = ntl->report_wait_ms;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
    bool report_seen = false;
    std::chrono::steady_clock::time_point report_deadline;
    int rc = 0;
    for (;;) {
        int32_t reporting = lv->in_work - lv->writing - own.reporting;
        int32_t writing = lv->writing - own.writing;
        // A flush report that began before the file went silent carries the token: the close
        // returns only after it. It ends without the mutex (inside the provider's write, under
        // the vio lock), so its signal may come between the look and the wait: short slices.
        const bool flushing = rc != 0 && __atomic_load_n(&lv->flushing, __ATOMIC_SEQ_CST) > 0;
        if (reporting > 0 || flushing) {
            if (!report_seen) {
                report_seen = true;
                report_deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(report_bound);
            }
            int64_t left = report_bound >= 0 ? ms_left(report_deadline) : -1;
            if (left == 0) {
                zv_err("vio_close() \"%s\": a report of it still runs in the event handler after "
                       "%lld ms; the file is closed without waiting for it",
                       lv->name, static_cast<long long>(report_bound));
                __atomic_store_n(&lv->silent, 1, __ATOMIC_SEQ_CST);
                return ETIMEDOUT;
            }
            if (reporting == 0 && (left < 0 || left > kFlushSliceMs))
                left = kFlushSliceMs;
            cond_wait(ntl, lv->cond, left);
            continue;
        }
        if (writing == 0 || rc != 0)
            return rc;
        int64_t left = -1;
        if (bound >= 0) {
            left = ms_left(deadline);
            if (left <= 0) {
                zv_err("vio_close() \"%s\": %d chunk write(s) still running after %lld ms; the "
                       "file is closed without them and they go unreported",
                       lv->name, static_cast<int>(writing), static_cast<long long>(bound));
                // Seen by a flush report before it reports (report_flushed), or its count is
                // seen above: one of the two always sees the other.
                __atomic_store_n(&lv->silent, 1, __ATOMIC_SEQ_CST);
                rc = ETIMEDOUT;
                continue;
            }
        }
        cond_wait(ntl, lv->cond, left);
    }
}

pvcl_event_handler_t handler_of(pvclntl_t *ntl) {
    return __atomic_load_n(&ntl->handler, __ATOMIC_ACQUIRE);
}

uint32_t chunk_size_of(pvcl_t *pvcl) {
    return __atomic_load_n(&pvcl->chunk_size, __ATOMIC_ACQUIRE);
}

/* ---- Lists --------------------------------------------------------------- */

void queue_push(pvclntl_t *ntl, pvclntl_chunk_t *c) {
    c->q_next = nullptr;
    c->q_prev = ntl->q_tail;
    if (ntl->q_tail)
        ntl->q_tail->q_next = c;
    else
        ntl->q_head = c;
    ntl->q_tail = c;
    c->queued = 1;
}

void queue_remove(pvclntl_t *ntl, pvclntl_chunk_t *c) {
    if (!c->queued)
        return;
    if (c->q_prev)
        c->q_prev->q_next = c->q_next;
    else
        ntl->q_head = c->q_next;
    if (c->q_next)
        c->q_next->q_prev = c->q_prev;
    else
        ntl->q_tail = c->q_prev;
    c->q_prev = c->q_next = nullptr;
    c->queued = 0;
    ntl->queued_chunks--;
    ntl->queued_bytes -= c->qlen;
}

void chunk_link(pvclntl_vio_t *lv, pvclntl_chunk_t *c) {
    c->c_prev = nullptr;
    c->c_next = lv->chunks;
    if (lv->chunks)
        lv->chunks->c_prev = c;
    lv->chunks = c;
}

bool chunk_linked(pvclntl_vio_t *lv, pvclntl_chunk_t *c) {
    return c->c_prev || c->c_next || lv->chunks == c;
}

void chunk_unlink(pvclntl_vio_t *lv, pvclntl_chunk_t *c) {
    if (!chunk_linked(lv, c))
        return;
    if (c->c_prev)
        c->c_prev->c_next = c->c_next;
    else
        lv->chunks = c->c_next;
    if (c->c_next)
        c->c_next->c_prev = c->c_prev;
    c->c_prev = c->c_next = nullptr;
}

void vio_link(pvclntl_t *ntl, pvclntl_vio_t *lv) {
    lv->v_prev = nullptr;
    lv->v_next = ntl->vios;
    if (ntl->vios)
        ntl->vios->v_prev = lv;
    ntl->vios = lv;
    lv->listed = 1;
    if (lv->direction == PVCLNTL_VIO_WRITE)
        ntl->write_vios++;
}

void vio_unlink(pvclntl_t *ntl, pvclntl_vio_t *lv) {
    if (!lv->listed)
        return;
    if (lv->v_prev)
        lv->v_prev->v_next = lv->v_next;
    else
        ntl->vios = lv->v_next;
    if (lv->v_next)
        lv->v_next->v_prev = lv->v_prev;
    lv->v_prev = lv->v_next = nullptr;
    lv->listed = 0;
    if (lv->direction == PVCLNTL_VIO_WRITE)
        ntl->write_vios--;
}

/* ---- Chunks and vios ----------------------------------------------------- */

/*
 * A tree of small files claims a whole chunk for each file. A fresh buffer of a chunk's size is
 * mapped, faulted in a page at a time and unmapped again for every one of them, which costs more
 * than the file's data; so the buffers of freed chunks are kept for the next claims.
 */
bool keep_spare(pvclntl_t *ntl, void *buf, uint64_t capacity) {
    zv_mutex_acquire(&ntl->spare_mutex);
    uint64_t bytes = capacity;
    for (uint32_t i = 0; i < ntl->spare_count; i++)
        bytes += ntl->spares[i].capacity;
    const bool kept = ntl->spare_count < PVCLNTL_SPARE_SLOTS &&
                      (ntl->spare_count == 0 || bytes <= PVCLNTL_SPARE_BYTES);
    if (kept)
        ntl->spares[ntl->spare_count++] = {buf, capacity};
    zv_mutex_release(&ntl->spare_mutex);
    return kept;
}

/* A kept buffer of |capacity| bytes, zeroed as a new one is, or NULL. */
void *take_spare(pvclntl_t *ntl, uint64_t capacity) {
    void *buf = nullptr;
    zv_mutex_acquire(&ntl->spare_mutex);
    for (uint32_t i = 0; i < ntl->spare_count; i++) {
        if (ntl->spares[i].capacity == capacity) {
            buf = ntl->spares[i].buf;
            ntl->spares[i] = ntl->spares[--ntl->spare_count];
            break;
        }
    }
    zv_mutex_release(&ntl->spare_mutex);
    // What the last file left in it must reach neither the padding of an uncached write nor
    // the next reader.
    if (buf)
        memset(buf, 0, capacity);
    return buf;
}

void free_spares(pvclntl_t *ntl) {
    for (uint32_t i = 0; i < ntl->spare_count; i++)
        zv_aligned_free(ntl->spares[i].buf);
    ntl->spare_count = 0;
}

void chunk_free(pvclntl_chunk_t *c) {
    if (c->owned && c->iov.iov_base && !keep_spare(c->ntl, c->iov.iov_base, c->capacity))
        zv_aligned_free(c->iov.iov_base);
    free(c);
}

/* A chunk with a layer buffer able to hold a chunk of |size| bytes, or NULL. */
pvclntl_chunk_t *chunk_with_buffer(pvclntl_t *ntl, pvclntl_vio_t *lv, uint32_t size, int *err) {
    pvclntl_chunk_t *c = static_cast<pvclntl_chunk_t *>(calloc(1, sizeof *c));
    if (!c) {
        *err = ENOMEM;
        return nullptr;
    }
    c->ntl = ntl;
    c->lv = lv;
    // Sized for the padded length, so that a provider padding the last
    // chunk for uncached I/O stays inside the buffer.
    const uint64_t capacity = PVCL_BUFFER_CAPACITY(size);
    void *buf = take_spare(ntl, capacity);
    *err = buf ? 0 : zv_memalign(&buf, PVCL_BUFFER_ALIGN, capacity);
    if (*err != 0) {
        free(c);
        return nullptr;
    }
    c->owned = 1;
    c->capacity = capacity;
    c->iov.iov_base = buf;
    c->iov.iov_len = size;
    return c;
}

void vio_free(pvclntl_vio_t *lv) {
    pvcl_ear_fini(&lv->ear);
    zv_cond_dispose(&lv->cond);
    zv_rwlock_dispose(&lv->lock);
    free(lv->open_message);
    free(lv->close_message);
    free(lv);
}

char *dup_message(const char *message) {
    return message ? strdup(message) : nullptr;
}

void notify(pvclntl_t *ntl, pvcl_event_t event, int status, const char *message, void *token,
            const void *extra) {
    pvcl_event_handler_t h = handler_of(ntl);
    if (h)
        h(ntl->pvcl, event, status, message, token, extra);
}

/*
 * The provider's word that |lv|'s data reached storage, from inside its write of the file's end
 * (the vio lock held, so the instance mutex is not taken). A close that gave up waiting for
 * that write has returned and the caller may have freed the token: the word is dropped then,
 * like the chunk reports. Otherwise it counts as a report under way, which the close waits for.
 */
void report_flushed(pvclntl_t *ntl, pvclntl_vio_t *lv, int status, const char *message) {
    __atomic_add_fetch(&lv->flushing, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&lv->silent, __ATOMIC_SEQ_CST)) {
        zv_log("write_flushed() \"%s\" not reported: its close gave up waiting for the write",
               lv->name);
    } else {
        zv_dbg("write_flushed() \"%s\"", lv->name);
        notify(ntl, pvcl_event_write_flushed, status, message, lv->token, nullptr);
    }
    __atomic_sub_fetch(&lv->flushing, 1, __ATOMIC_SEQ_CST);
    zv_cond_signal_all(lv->cond);
}

/*
 * Gives back a chunk of a closing vio (the instance mutex and the vio's
 * write lock held): a provider buffer goes back to the provider unwritten.
 */
void discard_chunk(pvclntl_t *ntl, pvclntl_vio_t *lv, pvclntl_chunk_t *c) {
    pvcl_t *pvcl = ntl->pvcl;
    chunk_unlink(lv, c);
    queue_remove(ntl, c);
    if (c == &lv->eof)
        return;
    if (!c->owned) {
        c->iov.iov_len = 0;
        if (lv->direction == PVCLNTL_VIO_READ) {
            if (pvcl->ops.release)
                pvcl->ops.release(pvcl, lv, lv->handle, c->token, c->offset, &c->iov, 1);
        } else if (pvcl->ops.write) {
            pvcl->ops.write(pvcl, lv, lv->handle, c->token, c->offset, &c->iov, 1);
        }
    }
    if (lv->direction == PVCLNTL_VIO_WRITE)
        ntl->claimed -= c->length;
    chunk_free(c);
}

/*
 * The provider's close of |lv| (the instance mutex held), waiting for a completion that comes
 * later when |lv->close_wait| is set. Returns the provider's result, EINPROGRESS when it
 * completes later without a waiter.
 */
int provider_close(pvclntl_t *ntl, pvclntl_vio_t *lv) {
    pvcl_t *pvcl = ntl->pvcl;
    int rc = pvcl->ops.close ? pvcl->ops.close(pvcl, lv, lv->handle) : 0;
    if (rc == EINPROGRESS && lv->close_wait) {
        while (!lv->close_done)
            cond_wait(ntl, lv->cond, -1);
        rc = lv->close_status;
    }
    return rc;
}

/*
 * The close is over with |lv| (the instance mutex held): true when it is to be freed now; false
 * when this thread still has a chunk of it in work, whose end frees it (finish_chunk).
 */
bool release_closed(pvclntl_vio_t *lv) {
    if (lv->in_work == 0)
        return true;
    lv->orphaned = 1;
    return false;
}

/* A close on the thread that holds |lv| through the provider's write would wait for itself. */
int refuse_close_in_write(const pvclntl_vio_t *lv) {
    zv_err("vio_close() \"%s\" refused: called from inside the provider's write of one of its "
           "chunks",
           lv->name);
    return EDEADLK;
}

/*
 * Closes |lv| (the instance mutex held, released on return): see pvcl_vio_close. |*gone| tells
 * whether the caller's vio lost its layer vio.
 */
int close_locked(pvclntl_t *ntl, pvclntl_vio_t *lv, int flags, bool *gone) {
    *gone = false;
    if (lv->refs <= 0) {
        zv_err("Attempt to double-close!");
        unlock(ntl);
        return EINVAL;
    }
    if (lv->refs > 1 && !(flags & PVCL_CLOSE_FORCE)) {
        lv->refs--;
        unlock(ntl);
        return 0;
    }
    if (own_frames(lv).writing > 0) {
        unlock(ntl);
        return refuse_close_in_write(lv);
    }
    lv->refs = 0;
    *gone = true;
    if (zv_dbg_level() > 0)
        zv_dbg("vio_close() \"%s\"", lv->name);
    // Off the work queue first: while the close waits below, no worker takes more of the file.
    for (pvclntl_chunk_t *c = lv->chunks; c; c = c->c_next)
        queue_remove(ntl, c);
    int waited = wait_workers(ntl, lv);
    // A write past the bound still holds the vio lock; nothing else takes it now.
    bool stuck = lv->writing > 0;
    if (!stuck)
        zv_rwlock_write_acquire(lv->lock);
    while (lv->chunks)
        discard_chunk(ntl, lv, lv->chunks);
    vio_unlink(ntl, lv);
    if (!stuck)
        zv_rwlock_write_release(lv->lock);
    if (stuck) {
        // The provider's close must not run under its own write: the last of the writes still
        // running closes the file and frees it (finish_chunk). The caller hears no more of it.
        lv->handed_over = 1;
        unlock(ntl);
        return waited;
    }

    if (lv->open_later && !lv->open_done) {
        // The provider has not answered the open yet and still holds |lv|: its completion
        // closes the file and frees it (open_done). The caller hears no more of it.
        lv->closed_opening = 1;
        lv->open_notify = 0;
        unlock(ntl);
        return waited;
    }
    bool has_handler = handler_of(ntl) != nullptr;
    lv->close_wait = (flags & PVCL_CLOSE_WAIT) || !has_handler;
    // A close that left writes unreported fails: no event tells of it as a success.
    lv->close_notify =
        !(flags & (PVCL_CLOSE_NO_EVENT | PVCL_CLOSE_FORCE)) && has_handler && !waited;
    int rc = provider_close(ntl, lv);
    if (rc == EINPROGRESS) {
        // Freed by the completion (close_done).
        unlock(ntl);
        return waited ? waited : EINPROGRESS;
    }
    if (rc == 0 && !lv->close_wait && lv->close_notify)
        notify(ntl, pvcl_event_close, 0, nullptr, lv->token, nullptr);
    if (waited)
        rc = waited;
    if (release_closed(lv))
        vio_free(lv);
    unlock(ntl);
    return rc;
}

/* ---- Chunk operations of the caller's vio -------------------------------- */

int vio_claim(pvcl_vio_t *vio, pvcl_vio_req_t *req) {
    pvclntl_vio_t *lv = vio ? vio->lv : nullptr;
    pvclntl_t *ntl = lv ? lv->ntl : nullptr;
    if (!req || !lv || !ntl || !ntl->pvcl) {
        zv_err("Invalid parameter to pvclntl_vio_claim()");
        return EINVAL;
    }
    pvcl_t *pvcl = ntl->pvcl;
    lock(ntl);
    uint32_t len = ntl->conf.chunk_size;
    if (ntl->conf.max_mem != 0 && ntl->claimed >= ntl->conf.max_mem) {
        unlock(ntl);
        return EBUSY;
    }
    ntl->claimed += len;
    unlock(ntl);

    uint64_t offset = req->index * static_cast<uint64_t>(len);
    int rc = 0;
    pvclntl_chunk_t *c = nullptr;
    if (!pvcl->ops.claim) {
        c = chunk_with_buffer(ntl, lv, len, &rc);
    } else {
        c = static_cast<pvclntl_chunk_t *>(calloc(1, sizeof *c));
        if (!c) {
            rc = ENOMEM;
        } else {
            c->ntl = ntl;
            c->lv = lv;
            rc = pvcl->ops.claim(pvcl, lv, lv->handle, &c->token, offset, len, &c->iov, 1);
            if (rc != 0) {
                free(c);
                c = nullptr;
            }
        }
    }
    lock(ntl);
    if (!c) {
        ntl->claimed -= len;
        unlock(ntl);
        return rc;
    }
    c->length = len;
    if (!c->owned) {
        if (c->iov.iov_len > len)
            c->iov.iov_len = len;
        if (c->iov.iov_len < len) {
            ntl->claimed -= len - c->iov.iov_len;
            c->length = c->iov.iov_len;
        }
    }
    c->offset = offset;
    chunk_link(lv, c);
    unlock(ntl);
    req->iov = &c->iov;
    req->count = 1;
    req->chunk = c;
    return 0;
}

int vio_write(pvcl_vio_t *vio, pvcl_vio_req_t *req) {
    pvclntl_vio_t *lv = vio ? vio->lv : nullptr;
    if (!lv || (req && !req->chunk)) {
        zv_err("Invalid parameter to pvclntl_vio_write()");
        return EINVAL;
    }
    pvclntl_t *ntl = lv->ntl;
    pvclntl_chunk_t *c = req ? static_cast<pvclntl_chunk_t *>(req->chunk) : &lv->eof;
    lock(ntl);
    // A chunk is written once; its data may not outgrow what was lent.
    if (c->queued || c->lv != lv || (c != &lv->eof && c->iov.iov_len > c->length) ||
        !chunk_linked(lv, c)) {
        unlock(ntl);
        zv_err("Invalid parameter to pvclntl_vio_write()");
        return EINVAL;
    }
    struct timeval now;
    zv_time_gettimeofday(&now, nullptr);
    c->enq_sec = static_cast<uint64_t>(now.tv_sec);
    c->enq_usec = static_cast<int32_t>(now.tv_usec);
    c->qlen = c == &lv->eof ? 0 : c->iov.iov_len;
    ntl->queued_bytes += c->qlen;
    ntl->queued_chunks++;
    c->enq_bytes = ntl->queued_bytes;
    c->enq_claimed = ntl->claimed;
    c->enq_length = ntl->queued_chunks;
    queue_push(ntl, c);
    zv_cond_signal_all(&ntl->cond);
    unlock(ntl);
    return c == &lv->eof ? EEND : 0;
}

int vio_read(pvcl_vio_t *vio, pvcl_vio_req_t *req) {
    pvclntl_vio_t *lv = vio ? vio->lv : nullptr;
    pvclntl_t *ntl = lv ? lv->ntl : nullptr;
    if (!req || !lv || !ntl || !ntl->pvcl) {
        zv_err("Invalid parameter to pvclntl_vio_read()");
        return EINVAL;
    }
    pvcl_t *pvcl = ntl->pvcl;
    uint32_t size = chunk_size_of(pvcl);
    uint64_t offset = static_cast<uint64_t>(size) * req->index;
    int rc = 0;
    pvclntl_chunk_t *c;
    void **token = nullptr;
    if (!pvcl->ops.release) {
        c = chunk_with_buffer(ntl, lv, size, &rc);
    } else {
        c = static_cast<pvclntl_chunk_t *>(calloc(1, sizeof *c));
        rc = c ? 0 : ENOMEM;
        if (c) {
            c->ntl = ntl;
            c->lv = lv;
            token = &c->token;
        }
    }
    if (!c)
        return rc;
    c->offset = offset;
    rc = pvcl->ops.read(pvcl, lv, lv->handle, token, offset, size, &c->iov, 1);
    if (rc == EEND)
        rc = 0;
    if (rc == 0) {
        rc = pvcl_ear_decrypt(&lv->ear, offset, &c->iov, 1);
        if (rc != 0)
            zv_err("Error performing EAR decryption.");
    }
    if (rc != 0) {
        if (!c->owned && c->token && pvcl->ops.release)
            pvcl->ops.release(pvcl, lv, lv->handle, c->token, offset, &c->iov, 1);
        chunk_free(c);
        return rc;
    }
    c->length = c->iov.iov_len;
    zv_rwlock_write_acquire(lv->lock);
    chunk_link(lv, c);
    zv_rwlock_write_release(lv->lock);
    req->iov = &c->iov;
    req->count = 1;
    req->chunk = c;
    return 0;
}

int vio_release(pvcl_vio_t *vio, pvcl_vio_req_t *req) {
    pvclntl_vio_t *lv = vio ? vio->lv : nullptr;
    pvclntl_chunk_t *c = req ? static_cast<pvclntl_chunk_t *>(req->chunk) : nullptr;
    if (!lv || !c || c->lv != lv) {
        zv_err("Invalid parameter to pvclntl_vio_release()");
        return EINVAL;
    }
    pvcl_t *pvcl = lv->ntl->pvcl;
    int rc = 0;
    if (!c->owned && pvcl->ops.release)
        rc = pvcl->ops.release(pvcl, lv, lv->handle, c->token, c->offset, &c->iov, 1);
    zv_rwlock_write_acquire(lv->lock);
    chunk_unlink(lv, c);
    zv_rwlock_write_release(lv->lock);
    chunk_free(c);
    req->chunk = nullptr;
    req->iov = nullptr;
    return rc;
}

/* ---- Opening ----------------------------------------------------------------- */

struct open_args {
    const char *fn;       /* name for the messages: "vio_openread" or "vio_openwrite" */
    int direction;        /* PVCLNTL_VIO_READ or PVCLNTL_VIO_WRITE */
    uint64_t size;        /* expected length (read) or size (write) */
    uint32_t resume;      /* write: resume flag */
    uint64_t *low_contig; /* write: the caller's out, or NULL */
    const pvcl_file_times_t *times;
    void *value;
    int flags; /* PVCLNTL_OPEN_* */
};

/* The provider's one chance to change the chunk size (the instance mutex held). */
int negotiate_locked(pvclntl_t *ntl, int direction) {
    pvcl_t *pvcl = ntl->pvcl;
    if (!pvcl->ops.io_negotiate || ntl->negotiated)
        return 0;
    zv_dbg("pvcl_set_vio_data_sizes(): Calling PVCL I/O negotiation function.");
    uint32_t proposed = ntl->conf.chunk_size;
    int rc = pvcl->ops.io_negotiate(pvcl, direction,
                                    ntl->conf.chunk_origin != PVCLNTL_ORIGIN_DEFAULT ? 1 : 0,
                                    &proposed, ntl->conf.block_size);
    if (rc != 0)
        return rc;
    rc = pvclntl_conf_io_configure(&ntl->conf, proposed, 0, PVCLNTL_ORIGIN_PROVIDER);
    ntl->negotiated = 1;
    if (rc == 0)
        __atomic_store_n(&pvcl->chunk_size, ntl->conf.chunk_size, __ATOMIC_RELEASE);
    return rc;
}

int vio_open(pvcl_t *pvcl, pvcl_vio_t *vio, const char *path, const open_args &a) {
    pvclntl_t *ntl = pvcl ? pvcl->ntl : nullptr;
    if (!pvcl || !ntl || !vio || !path) {
        zv_err("%s() called with bad param", a.fn);
        return EINVAL;
    }
    if (zv_dbg_level() > 0)
        zv_dbg("%s() \"%s\"", a.fn, path);
    bool writing = a.direction == PVCLNTL_VIO_WRITE;
    char resolved[PVCL_PATH_MAX];
    int rc = 0;
    if (!writing) {
        rc = pvcl_resolve_path(pvcl, path, -1, resolved, sizeof resolved);
        if (rc != 0)
            return rc;
    }
    lock(ntl);
    if (writing)
        rc = pvcl_resolve_path(pvcl, path, -1, resolved, sizeof resolved);
    if (rc == 0)
        rc = negotiate_locked(ntl, a.direction);
    if (rc == 0 && writing && ntl->conf.max_wfd != 0 && ntl->write_vios >= ntl->conf.max_wfd)
        rc = ENFILE;
    pvclntl_vio_t *lv = nullptr;
    if (rc == 0) {
        size_t nlen = strlen(path);
        lv = static_cast<pvclntl_vio_t *>(calloc(1, sizeof *lv + nlen + 1));
        if (!lv)
            rc = ENOMEM;
    }
    if (rc == 0) {
        lv->name = reinterpret_cast<char *>(lv + 1);
        memcpy(lv->name, path, strlen(path) + 1);
        rc = zv_rwlock_create(&lv->lock);
        if (rc == 0)
            rc = zv_cond_create(&lv->cond, &ntl->mutex);
        if (rc != 0) {
            vio_free(lv);
            lv = nullptr;
        }
    }
    if (rc != 0) {
        unlock(ntl);
        return rc;
    }
    lv->ntl = ntl;
    lv->direction = a.direction;
    lv->refs = 1;
    lv->token = vio->token;
    lv->eof.ntl = ntl;
    lv->eof.lv = lv;
    chunk_link(lv, &lv->eof);
    vio_link(ntl, lv);
    if (writing) {
        vio->get = vio_claim;
        vio->put = vio_write;
        uint32_t chunk = ntl->conf.chunk_size ? ntl->conf.chunk_size : PVCLNTL_DEFAULT_CHUNK;
        lv->last_chunk = a.size ? static_cast<int64_t>((a.size - 1) / chunk) : -1;
    } else {
        vio->get = vio_read;
        vio->put = vio_release;
    }
    bool has_handler = handler_of(ntl) != nullptr;
    lv->open_wait = (a.flags & PVCLNTL_OPEN_SYNC) || !has_handler;
    lv->open_notify = !(a.flags & PVCLNTL_OPEN_NO_EVENT) && has_handler;

    uint32_t resume = a.resume;
    rc = writing ? pvcl_ear_openwrite(&lv->ear, pvcl, resolved, nullptr, nullptr, &resume, a.size)
                 : pvcl_ear_openread(&lv->ear, pvcl, resolved, a.size);
    if (rc != 0)
        zv_err("Error querying EAR operation.");
    uint64_t *low = a.low_contig ? a.low_contig : &lv->low_contig;
    if (rc == 0) {
        rc = writing ? pvcl->ops.openwrite(pvcl, lv, &lv->handle, resolved, a.size, resume, low,
                                           a.times, a.value)
                     : pvcl->ops.openread(pvcl, lv, &lv->handle, resolved, a.size);
    }
    if (rc == 0 || rc == EINPROGRESS) {
        vio->lv = lv;
        vio->chunk_size = ntl->conf.chunk_size;
        if (rc == EINPROGRESS && lv->open_wait) {
            while (!lv->open_done)
                cond_wait(ntl, lv->cond, 100);
            rc = lv->open_status;
            if (writing && a.low_contig)
                *a.low_contig = lv->low_contig;
            if (rc == EINPROGRESS) {
                zv_err("PVCL provider callback gave error \"EINPROGRESS\"");
                rc = ESTORAGEINACCESSIBLE;
            }
        } else if (rc == EINPROGRESS) {
            lv->open_later = 1;
        } else if (rc == 0 && !lv->open_wait && lv->open_notify) {
            notify(ntl, writing ? pvcl_event_openwrite : pvcl_event_openread, 0, nullptr, lv->token,
                   writing ? low : nullptr);
        }
    }
    if (rc != 0 && rc != EINPROGRESS) {
        vio_unlink(ntl, lv);
        vio_free(lv);
        vio->lv = nullptr;
        vio->get = vio->put = nullptr;
    }
    unlock(ntl);
    if (rc == EUNIMPL)
        zv_err("No pvcl implementation for %s()",
               writing ? "pvclntl_vio_openwrite" : "pvclntl_vio_openread");
    return rc;
}

/* What the public open functions log about a result. */
int open_result(int rc, const char *fn) {
    if (rc == EUNIMPL) {
        zv_err("No pvcl implementation for %s()", fn);
    } else if (rc != 0 && rc != EINPROGRESS) {
        char text[256];
        zv_err("%s() error, errno:%d, err desc:%s", fn, rc, errtext(rc, text, sizeof text));
    }
    return rc;
}

/* ---- Completions from the provider ------------------------------------------ */

void open_done(pvclntl_t *ntl, pvclntl_vio_t *lv, int status, const char *message, uint64_t low,
               bool writing) {
    lock(ntl);
    zv_dbg("%s() \"%s\"", writing ? "openwrite_cb" : "openread_cb", lv->name);
    if (lv->closed_opening) {
        // Closed while it opened: an open that succeeded leaves a handle to close (a failed one
        // none); a close that completes later frees the vio then (close_done).
        lv->open_done = 1;
        if (status == 0) {
            lv->close_wait = 0;
            lv->close_notify = 0;
            if (provider_close(ntl, lv) == EINPROGRESS) {
                unlock(ntl);
                return;
            }
        }
        const bool free_now = release_closed(lv);
        unlock(ntl);
        if (free_now)
            vio_free(lv);
        return;
    }
    bool waiter = lv->open_wait;
    if (status != 0) {
        vio_unlink(ntl, lv);
        free(lv->open_message);
        lv->open_message = dup_message(message);
    }
    lv->open_status = status;
    if (writing)
        lv->low_contig = low;
    lv->open_done = 1;
    if (lv->open_notify)
        notify(ntl, writing ? pvcl_event_openwrite : pvcl_event_openread, status, message,
               lv->token, writing ? &lv->low_contig : nullptr);
    zv_cond_signal(lv->cond);
    unlock(ntl);
    if (status != 0 && !waiter)
        vio_free(lv);
}

void close_done(pvclntl_t *ntl, pvclntl_vio_t *lv, int status, const char *message) {
    lock(ntl);
    zv_dbg("close_cb() \"%s\"", lv->name);
    bool waiter = lv->close_wait;
    lv->close_status = status;
    if (waiter) {
        free(lv->close_message);
        lv->close_message = dup_message(message);
    }
    lv->close_done = 1;
    zv_cond_signal_all(lv->cond);
    // The close waited for the file's writes before the provider's close ran; what may be left
    // are reports, which come before the close event.
    if (!waiter)
        (void)wait_workers(ntl, lv);
    if (lv->close_notify)
        notify(ntl, pvcl_event_close, status, message, lv->token, nullptr);
    bool free_now = !waiter && release_closed(lv);
    unlock(ntl);
    if (free_now)
        vio_free(lv);
}

int setopt(pvclntl_t *ntl, const char *name, uint32_t *value) {
    if (!name || !value) {
        zv_err("Unhandled setopt('%s') from provider.", name ? name : "");
        return EINVAL;
    }
    bool mine = held_by_me(ntl);
    if (strcmp(name, "MAX_MB") == 0) {
        zv_dbg("Received updated maximum memory from provider: %uMB", *value);
        if (!mine)
            lock(ntl);
        pvclntl_conf_set_max_mem(&ntl->conf, static_cast<uint64_t>(*value) * 1048576u,
                                 PVCLNTL_ORIGIN_PROVIDER);
        if (!mine)
            unlock(ntl);
        return 0;
    }
    if (strcmp(name, "MAX_WFILES") == 0) {
        zv_dbg("Received updated maximum write file limit from provider: %u", *value);
        if (!mine)
            lock(ntl);
        pvclntl_conf_set_max_wfd(&ntl->conf, *value, PVCLNTL_ORIGIN_PROVIDER);
        if (!mine)
            unlock(ntl);
        return 0;
    }
    if (ntl->setopt)
        return ntl->setopt(ntl->pvcl, name, value);
    zv_err("Unhandled setopt('%s') from provider.", name);
    return EUNIMPL;
}

/* ---- Work ----------------------------------------------------------------------- */

/*
 * A thread is done with a chunk of |lv| (the instance mutex held, its frame gone). Returns true
 * when |lv| is to be freed now: it was closed while the chunk was in work and this was the last
 * chunk. A close that gave up on a write left the provider's close to the last write too.
 */
bool finish_chunk(pvclntl_t *ntl, pvclntl_vio_t *lv) {
    lv->in_work--;
    zv_cond_signal_all(lv->cond);
    if (lv->in_work > 0)
        return false;
    if (lv->handed_over) {
        // Waiting for a completion that comes later: it must not outlive the layer, and a
        // halt joins this thread.
        lv->close_wait = 1;
        lv->close_notify = 0;
        int rc = provider_close(ntl, lv);
        if (rc != 0) {
            char text[256];
            zv_err("vio_close() \"%s\" after its last write, errno:%d, err desc:%s", lv->name, rc,
                   errtext(rc, text, sizeof text));
        } else {
            zv_log("vio_close() \"%s\" done after its last write", lv->name);
        }
        return true;
    }
    return lv->orphaned != 0;
}

/* One unit of work; see pvcl_do_work. */
int do_work(pvclntl_t *ntl) {
    pvcl_t *pvcl = ntl->pvcl;
    lock(ntl);
    if (ntl->shutdown) {
        unlock(ntl);
        return EEND;
    }
    pvclntl_chunk_t *c = ntl->q_head;
    if (!c) {
        unlock(ntl);
        return 0;
    }
    queue_remove(ntl, c);
    // Level k of the stopwatch counts time with at least k chunks in work;
    // starts happen only here, under the mutex, so the test cannot race.
    bool timed =
        zv_conc_stopwatch_level(ntl->sw) < static_cast<int>(zv_conc_stopwatch_size(ntl->sw));
    if (timed)
        timed = zv_conc_stopwatch_start(ntl->sw) == 0;
    ntl->work_bytes += c->qlen;
    ntl->work_chunks++;
    pvclntl_vio_t *lv = c->lv;
    chunk_unlink(lv, c);

    int64_t rate = ntl->conf.uos ? ntl->conf.uos->pvcl_max_thr_wbps : 0;
    int64_t target = 0;
    if (rate > 0) {
        target = static_cast<int32_t>(c->qlen * 8000000ull / static_cast<uint64_t>(rate));
        for (int i = 0; i < PVCLNTL_CARRY_SLOTS; i++) {
            if (ntl->carry[i] != 0) {
                target -= ntl->carry[i];
                ntl->carry[i] = 0;
                break;
            }
        }
    }
    bool eof = c == &lv->eof;
    uint32_t chunk = chunk_size_of(pvcl);
    int64_t index = eof ? -1 : (chunk ? static_cast<int64_t>(c->offset / chunk) : 0);
    if (eof)
        zv_rwlock_write_acquire(lv->lock);
    else
        zv_rwlock_read_acquire(lv->lock);
    lv->in_work++;
    lv->writing++;
    work_frame frame{lv, true, tl_frames};
    tl_frames = &frame;
    unlock(ntl);

    // What the report needs is copied now: the vio's memory stays until this thread is done with
    // the chunk (finish_chunk), but a close may change its fields meanwhile.
    pvcl_chunk_report_t report;
    memset(&report, 0, sizeof report);
    report.enqueue_sec = c->enq_sec;
    report.enqueue_usec = c->enq_usec;
    report.queued_bytes = c->enq_bytes;
    report.claimed_bytes = c->enq_claimed;
    report.queue_length = c->enq_length;
    report.index = index;
    void *token = lv->token;
    uint64_t qlen = c->qlen;
    uint64_t claimed = eof ? 0 : c->length;

    struct timeval start, end;
    zv_time_gettimeofday(&start, nullptr);
    int rc = 0;
    if (!eof) {
        if (pvcl_ear_active(&lv->ear)) {
            // Past the last chunk of a file of known size the filter would
            // drop the data; it must not reach storage in clear either.
            if (lv->last_chunk >= 0 && index > lv->last_chunk) {
                zv_err("Chunk %lld of \"%s\" lies past the file's size; not written.",
                       (long long)index, lv->name);
                rc = ERANGE;
            } else {
                uint64_t capacity = c->owned ? c->capacity : c->length;
                rc = pvcl_ear_encrypt_chunk(&lv->ear, c->offset, &c->iov, capacity);
                if (rc != 0)
                    zv_err("Error performing EAR encryption of \"%s\", errno:%d", lv->name, rc);
            }
        }
        if (rc == 0)
            rc = pvcl->ops.write(pvcl, lv, lv->handle, c->token, c->offset, &c->iov, 1);
        report.length = c->iov.iov_len;
    } else {
        rc = pvcl->ops.write(pvcl, lv, lv->handle, nullptr, 0, nullptr, 0);
        // What only the end tells (the true size of a file opened with size
        // 0) goes into the key record now; its failure is the file's.
        int erc = pvcl_ear_end_of_file(&lv->ear);
        if (erc != 0 && (rc == 0 || rc == EEND))
            rc = erc;
        pvcl_ear_fini(&lv->ear);
    }
    zv_time_gettimeofday(&end, nullptr);

    int64_t paced = 0;
    if (target != 0) {
        int64_t elapsed = zv_time_get_usec_diff(&end, &start);
        if (target - elapsed > 0) {
            zv_thread_sleep((target - elapsed) / 1000);
            zv_time_gettimeofday(&end, nullptr);
            paced = target - elapsed;
        } else {
            paced = target;
        }
    }
    if (eof)
        zv_rwlock_write_release(lv->lock);
    else
        zv_rwlock_read_release(lv->lock);
    if (!eof)
        chunk_free(c);

    lock(ntl);
    ntl->claimed -= claimed;
    ntl->work_bytes -= qlen;
    ntl->work_chunks--;
    ntl->written_chunks++;
    ntl->written_bytes += report.length;
    if (rate > 0) {
        for (int i = 0; i < PVCLNTL_CARRY_SLOTS; i++) {
            if (ntl->carry[i] == 0) {
                ntl->carry[i] = static_cast<int32_t>(zv_time_get_usec_diff(&end, &start) - paced);
                break;
            }
        }
    }
    lv->writing--;
    frame.writing = false;
    // A close that gave up waiting for this write has returned: the token may be gone.
    bool report_it = !lv->silent;
    zv_cond_signal_all(lv->cond);
    unlock(ntl);

    if (report_it) {
        report.start_sec = static_cast<uint64_t>(start.tv_sec);
        report.start_usec = static_cast<int32_t>(start.tv_usec);
        report.end_sec = static_cast<uint64_t>(end.tv_sec);
        report.end_usec = static_cast<int32_t>(end.tv_usec);
        notify(ntl, pvcl_event_write_complete, rc, nullptr, token, &report);
    }
    lock(ntl);
    tl_frames = frame.up;
    bool free_now = finish_chunk(ntl, lv);
    unlock(ntl);
    if (free_now)
        vio_free(lv);
    if (timed)
        zv_conc_stopwatch_stop(ntl->sw);
    return 0;
}

void *worker_main(void *arg) {
    pvclntl_worker_t *w = static_cast<pvclntl_worker_t *>(arg);
    pvclntl_t *ntl = w->ntl;
    uint32_t number = w->number;
    char name[16];
    snprintf(name, sizeof name, "pvcl-worker-%u", number % 1000);
    zv_thread_setname(name);
    zv_sem_post(&w->started);
    if (zv_dbg_level() > 0)
        zv_dbg("pvcl_thread() started %u", number);
    for (;;) {
        lock(ntl);
        int rc = 0;
        while (!ntl->shutdown && !ntl->q_head && rc == 0)
            rc = cond_wait(ntl, &ntl->cond, -1);
        bool stop = ntl->shutdown || rc != 0;
        unlock(ntl);
        if (stop || do_work(ntl) != 0)
            break;
    }
    if (zv_dbg_level() > 0)
        zv_dbg("pvcl_thread() exiting %u", number);
    return nullptr;
}

/* Sets the shutdown flag, wakes every worker and joins them. */
void halt(pvclntl_t *ntl) {
    lock(ntl);
    ntl->shutdown = 1;
    zv_cond_signal_all(&ntl->cond);
    unlock(ntl);
    while (ntl->workers) {
        pvclntl_worker_t *w = ntl->workers;
        ntl->workers = w->next;
        zv_thread_join(&w->thread);
        zv_sem_destroy(&w->started);
        free(w);
    }
}

/* Closes every open vio by force. */
void close_all(pvclntl_t *ntl) {
    for (;;) {
        lock(ntl);
        pvclntl_vio_t *lv = ntl->vios;
        if (!lv) {
            unlock(ntl);
            return;
        }
        // Waiting: a close completed later must not outlive the layer.
        bool gone;
        close_locked(ntl, lv, PVCL_CLOSE_FORCE | PVCL_CLOSE_WAIT, &gone);
    }
}

} // namespace

extern "C" {

const char *pvcl_event_str(int event) {
    static const char *const names[] = {"pvcl_event_invalid",       "pvcl_event_write_complete",
                                        "pvcl_event_write_flushed", "pvcl_event_openread",
                                        "pvcl_event_openwrite",     "pvcl_event_close"};
    return event >= 0 && event <= 5 ? names[event] : "pvcl_event_UNKNOWN";
}

const char *pvclp_cb_str(int request) {
    static const char *const names[] = {
        "pvclp_cb_invalid",  "pvclp_cb_write_complete", "pvclp_cb_write_flushed",
        "pvclp_cb_openread", "pvclp_cb_openwrite",      "pvclp_cb_close",
        "pvclp_cb_getenv",   "pvclp_cb_name",           "pvclp_cb_setopt"};
    return request >= 0 && request <= 8 ? names[request] : "pvclp_cb_UNKNOWN";
}

int pvclntl_create(pvcl_t *pvcl, const pvcl_init_params_t *params, const char *conf_text) {
    if (!pvcl || !params)
        return EINVAL;
    int started = zv_uac_initialize();
    if (started < 0)
        return -started;
    pvclntl_t *ntl = static_cast<pvclntl_t *>(calloc(1, sizeof *ntl));
    if (!ntl) {
        zv_uac_deinitialize();
        return ENOMEM;
    }
    ntl->uac_started = 1;
    ntl->pvcl = pvcl;
    ntl->token = params->token;
    ntl->setopt = params->setopt;
    ntl->close_wait_ms = PVCLNTL_CLOSE_WAIT_MS;
    ntl->report_wait_ms = PVCLNTL_REPORT_WAIT_MS;
    int rc = zv_mutex_init(&ntl->mutex);
    if (rc == 0) {
        rc = zv_cond_init(&ntl->cond, &ntl->mutex);
        if (rc != 0)
            zv_mutex_destroy(&ntl->mutex);
    }
    if (rc == 0) {
        rc = zv_mutex_init(&ntl->spare_mutex);
        if (rc != 0) {
            zv_cond_destroy(&ntl->cond);
            zv_mutex_destroy(&ntl->mutex);
        }
    }
    if (rc != 0) {
        free(ntl);
        zv_uac_deinitialize();
        return rc;
    }
    pvcl->ntl = ntl;
    rc = pvclntl_conf_init(&ntl->conf, params);
    if (rc == 0)
        rc = pvcl_env_init(&ntl->env, pvcl, &ntl->conf, params, conf_text);
    if (rc == 0)
        rc = zv_conc_stopwatch_create(&ntl->sw, PVCLNTL_STOPWATCH_LEVELS);
    if (rc == 0)
        rc = zv_conc_stopwatch_start(ntl->sw);
    if (rc == 0) {
        ntl->carry = static_cast<int32_t *>(calloc(PVCLNTL_CARRY_SLOTS, sizeof *ntl->carry));
        if (!ntl->carry)
            rc = ENOMEM;
    }
    if (rc != 0) {
        pvclntl_dispose(pvcl);
        return rc;
    }
    pvcl->cb = pvclntl_cb_handler;
    pvcl->chunk_size = ntl->conf.chunk_size;
    return 0;
}

void pvclntl_shutdown(pvcl_t *pvcl) {
    if (!pvcl || !pvcl->ntl)
        return;
    halt(pvcl->ntl);
    close_all(pvcl->ntl);
    zv_conc_stopwatch_stop(pvcl->ntl->sw);
}

void pvclntl_dispose(pvcl_t *pvcl) {
    if (!pvcl || !pvcl->ntl)
        return;
    pvclntl_t *ntl = pvcl->ntl;
    halt(ntl);
    close_all(ntl);
    if (ntl->sw && zv_conc_stopwatch_level(ntl->sw) > 0)
        zv_conc_stopwatch_stop(ntl->sw);
    free(ntl->carry);
    zv_conc_stopwatch_dispose(&ntl->sw);
    pvcl_env_fini(&ntl->env);
    pvclntl_conf_fini(&ntl->conf);
    free_spares(ntl);
    zv_mutex_destroy(&ntl->spare_mutex);
    zv_cond_destroy(&ntl->cond);
    zv_mutex_destroy(&ntl->mutex);
    if (ntl->uac_started)
        zv_uac_deinitialize();
    free(ntl);
    pvcl->ntl = nullptr;
}

int pvclntl_cb_handler(pvcl_t *pvcl, int request, int status, const char *message, ...) {
    if (request <= pvclp_cb_invalid || request > pvclp_cb_setopt) {
        zv_err("pvclntl_cb_handler() called with invalid event");
        zv_log_btrace();
        return ERANGE;
    }
    const char *name = pvclp_cb_str(request);
    if (status != 0)
        zv_err("pvclntl_cb_handler() %s ERROR %d %s", name, status, message ? message : "");
    else
        zv_dbg("pvclntl_cb_handler() %s", name);
    pvclntl_t *ntl = pvcl ? pvcl->ntl : nullptr;

    va_list ap;
    va_start(ap, message);
    int rc = 0;
    switch (request) {
    case pvclp_cb_write_complete:
        zv_log("unhandled event %s", "pvclp_cb_write_complete");
        break;
    case pvclp_cb_write_flushed: {
        pvclntl_vio_t *lv = va_arg(ap, pvclntl_vio_t *);
        if (!ntl || !lv) {
            rc = EINVAL;
            break;
        }
        report_flushed(ntl, lv, status, message);
        break;
    }
    case pvclp_cb_openread:
    case pvclp_cb_openwrite: {
        pvclntl_vio_t *lv = va_arg(ap, pvclntl_vio_t *);
        uint64_t low = request == pvclp_cb_openwrite ? va_arg(ap, uint64_t) : 0;
        if (!ntl || !lv) {
            rc = EINVAL;
            break;
        }
        open_done(ntl, lv, status, message, low, request == pvclp_cb_openwrite);
        break;
    }
    case pvclp_cb_close: {
        pvclntl_vio_t *lv = va_arg(ap, pvclntl_vio_t *);
        if (!ntl || !lv) {
            rc = EINVAL;
            break;
        }
        close_done(ntl, lv, status, message);
        break;
    }
    case pvclp_cb_getenv: {
        pvclntl_vio_t *lv = va_arg(ap, pvclntl_vio_t *);
        const char *key = va_arg(ap, const char *);
        char *buf = va_arg(ap, char *);
        size_t size = va_arg(ap, size_t);
        size_t *len = va_arg(ap, size_t *);
        if (!ntl || !key || !buf) {
            zv_err("PVCL provider called getenv with bad paramter.");
            rc = EINVAL;
            break;
        }
        rc = pvcl_env_get_to(&ntl->env, lv, key, buf, size, len);
        break;
    }
    case pvclp_cb_name: {
        pvclntl_vio_t *lv = va_arg(ap, pvclntl_vio_t *);
        const char **out = va_arg(ap, const char **);
        if (!lv || !out) {
            zv_err("Provider requested vio name with bad argument.");
            rc = EINVAL;
            break;
        }
        *out = lv->name;
        break;
    }
    case pvclp_cb_setopt: {
        const char *key = va_arg(ap, const char *);
        uint32_t *value = va_arg(ap, uint32_t *);
        rc = ntl ? setopt(ntl, key, value) : EINVAL;
        break;
    }
    default:
        break;
    }
    va_end(ap);
    return rc;
}

int pvclntl_set_close_wait(pvcl_t *pvcl, int64_t ms) {
    if (!pvcl || !pvcl->ntl)
        return EINVAL;
    lock(pvcl->ntl);
    pvcl->ntl->close_wait_ms = ms;
    unlock(pvcl->ntl);
    return 0;
}

int pvclntl_set_report_wait(pvcl_t *pvcl, int64_t ms) {
    if (!pvcl || !pvcl->ntl)
        return EINVAL;
    lock(pvcl->ntl);
    pvcl->ntl->report_wait_ms = ms;
    unlock(pvcl->ntl);
    return 0;
}

int pvcl_start(pvcl_t *pvcl) {
    if (!pvcl || !pvcl->ntl)
        return EINVAL;
    pvclntl_t *ntl = pvcl->ntl;
    pvclntl_worker_t *w = static_cast<pvclntl_worker_t *>(calloc(1, sizeof *w));
    if (!w)
        return ENOMEM;
    w->ntl = ntl;
    int rc = zv_sem_init(&w->started, 0);
    if (rc != 0) {
        free(w);
        return rc;
    }
    w->number = ntl->next_worker++;
    rc = zv_thread_spawn(&w->thread, worker_main, w);
    if (rc != 0) {
        zv_sem_destroy(&w->started);
        free(w);
        return rc;
    }
    zv_sem_wait(&w->started);
    pvclntl_worker_t **tail = &ntl->workers;
    while (*tail)
        tail = &(*tail)->next;
    *tail = w;
    return 0;
}

void pvcl_stop(pvcl_t *pvcl) {
    if (pvcl && pvcl->ntl)
        halt(pvcl->ntl);
}

int pvcl_set_event_handler(pvcl_t *pvcl, pvcl_event_handler_t handler) {
    if (!pvcl || !pvcl->ntl) {
        zv_err("pvcl_set_event_handler(): NULL argument passed.");
        return EINVAL;
    }
    // Taken around the change: a report under way under the mutex ends before it returns.
    pvclntl_t *ntl = pvcl->ntl;
    const bool mine = held_by_me(ntl);
    if (!mine)
        lock(ntl);
    __atomic_store_n(&ntl->handler, handler, __ATOMIC_RELEASE);
    if (!mine)
        unlock(ntl);
    if (zv_dbg_level() > 0)
        zv_dbg("%s", handler ? "pvcl event handler set" : "pvcl event handler set to NULL");
    return 0;
}

int pvcl_vio_openread(pvcl_t *pvcl, pvcl_vio_t *vio, const char *path, uint64_t length) {
    open_args a = {"vio_openread", PVCLNTL_VIO_READ, length, 0, nullptr, nullptr, nullptr, 0};
    return open_result(vio_open(pvcl, vio, path, a), "pvcl_vio_openread");
}

int pvcl_vio_openread_synchronous(pvcl_t *pvcl, pvcl_vio_t *vio, const char *path,
                                  uint64_t length) {
    open_args a = {"vio_openread", PVCLNTL_VIO_READ, length,  0,
                   nullptr,        nullptr,          nullptr, PVCLNTL_OPEN_SYNC};
    return open_result(vio_open(pvcl, vio, path, a), "pvcl_vio_openread_synchronous");
}

int pvcl_vio_openwrite(pvcl_t *pvcl, pvcl_vio_t *vio, const char *path, uint64_t size,
                       uint32_t resume, const pvcl_file_times_t *times, void *value) {
    open_args a = {"vio_openwrite", PVCLNTL_VIO_WRITE, size, resume, nullptr, times, value, 0};
    return open_result(vio_open(pvcl, vio, path, a), "pvcl_vio_openwrite");
}

int pvcl_vio_openwrite_synchronous(pvcl_t *pvcl, pvcl_vio_t *vio, const char *path, uint64_t size,
                                   uint32_t resume, uint64_t *low_contig,
                                   const pvcl_file_times_t *times, void *value) {
    open_args a = {"vio_openwrite", PVCLNTL_VIO_WRITE, size, resume, low_contig, times,
                   value,           PVCLNTL_OPEN_SYNC};
    return open_result(vio_open(pvcl, vio, path, a), "pvcl_vio_openwrite_synchronous");
}

int pvcl_vio_startread(pvcl_t *pvcl, pvcl_vio_t *vio, uint64_t offset, uint64_t length) {
    if (!pvcl || !vio || !vio->lv)
        return EINVAL;
    if (zv_dbg_level() > 0)
        zv_dbg("vio_startread() \"%s\"", vio->lv->name);
    int rc = pvcl->ops.startread
                 ? pvcl->ops.startread(pvcl, vio->lv, vio->lv->handle, offset, length)
                 : EUNIMPL;
    if (rc == EUNIMPL)
        zv_err("No pvcl implementation for %s()", "pvcl_vio_startread");
    return rc;
}

int pvcl_vio_startwrite(pvcl_t *pvcl, pvcl_vio_t *vio, uint64_t offset) {
    if (!pvcl || !vio || !vio->lv)
        return EINVAL;
    if (zv_dbg_level() > 0)
        zv_dbg("vio_startwrite() \"%s\"", vio->lv->name);
    int rc = pvcl->ops.startwrite ? pvcl->ops.startwrite(pvcl, vio->lv, vio->lv->handle, offset)
                                  : EUNIMPL;
    if (rc == EUNIMPL)
        zv_err("No pvcl implementation for %s()", "pvcl_vio_startwrite");
    return rc;
}

int pvcl_vio_close(pvcl_t *pvcl, pvcl_vio_t *vio, int flags) {
    if (!pvcl || !pvcl->ntl || !vio || !vio->lv)
        return EINVAL;
    pvclntl_t *ntl = pvcl->ntl;
    pvclntl_vio_t *lv = vio->lv;
    // Judged before the instance mutex too: this thread holds the file's lock through the
    // provider's write, and the mutex comes first in the lock order.
    if (own_frames(lv).writing > 0)
        return refuse_close_in_write(lv);
    lock(ntl);
    bool gone = false;
    int rc = close_locked(ntl, lv, flags, &gone);
    if (gone) {
        vio->lv = nullptr;
        vio->get = vio->put = nullptr;
    }
    return rc;
}

int pvcl_vio_dup(pvcl_t *pvcl, pvcl_vio_t *vio) {
    if (!pvcl || !pvcl->ntl || !vio || !vio->lv)
        return EINVAL;
    pvclntl_t *ntl = pvcl->ntl;
    lock(ntl);
    vio->lv->refs++;
    unlock(ntl);
    return 0;
}

const char *pvcl_vio_name(pvcl_t *pvcl, pvcl_vio_t *vio) {
    (void)pvcl;
    return vio && vio->lv ? vio->lv->name : nullptr;
}

int pvcl_wait_work(pvcl_t *pvcl, int64_t ms) {
    if (!pvcl || !pvcl->ntl)
        return EINVAL;
    pvclntl_t *ntl = pvcl->ntl;
    lock(ntl);
    int rc;
    if (ntl->shutdown)
        rc = EEND;
    else if (ntl->q_head)
        rc = 0;
    else
        rc = cond_wait(ntl, &ntl->cond, ms);
    unlock(ntl);
    return rc;
}

int pvcl_do_work(pvcl_t *pvcl) {
    if (!pvcl || !pvcl->ntl)
        return EINVAL;
    return do_work(pvcl->ntl);
}

int pvcl_has_work(pvcl_t *pvcl) {
    if (!pvcl || !pvcl->ntl)
        return EINVAL;
    lock(pvcl->ntl);
    int rc = pvcl->ntl->shutdown || pvcl->ntl->q_head ? 1 : 0;
    unlock(pvcl->ntl);
    return rc;
}

int pvcl_get_state(pvcl_t *pvcl, pvcl_state_t *state) {
    if (!pvcl || !pvcl->ntl || !state)
        return EINVAL;
    pvclntl_t *ntl = pvcl->ntl;
    lock(ntl);
    state->queued_chunks = ntl->queued_chunks;
    state->queued_bytes = ntl->queued_bytes;
    state->claimed_bytes = ntl->claimed;
    state->memory_limit = ntl->conf.max_mem;
    state->write_files = ntl->write_vios;
    unlock(ntl);
    return 0;
}

} // extern "C"

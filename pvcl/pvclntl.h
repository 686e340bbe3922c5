/*
 * pvclntl.h - the threaded chunked I/O layer of a storage instance.
 *
 * Each instance owns one layer. The layer opens files for chunked reading
 * or writing (vios), lends the caller chunk buffers, and moves written
 * chunks through a work queue to worker threads that encrypt them at rest
 * when asked (pvcl_ear.h), write them through the provider at a paced rate
 * and report each completion to the application's event handler. Reading
 * is done in the caller's thread, one chunk per call. The layer bounds the
 * memory lent out for writing (EBUSY from claim) and the number of files
 * open for writing (ENFILE from an open), settles the chunk size with the
 * provider once (pvclntl_conf.h), and turns the provider's callback requests
 * into completions, environment answers and setting changes.
 *
 * Writing a file: open (pvcl_vio_openwrite), then for each chunk
 * vio->get (claim: a buffer of the chunk size) and vio->put (write: queued
 * for a worker), then vio->put with no request (the end-of-file marker),
 * then pvcl_vio_close. Reading: pvcl_vio_openread, vio->get (read) and
 * vio->put (release) per chunk, pvcl_vio_close.
 *
 * Threads and locks. Callers' threads open, claim, write, read, release and
 * close; one worker thread per pvcl_start ("pvcl-worker-N") writes chunks;
 * a provider may call back from threads of its own.
 *   Lock order: instance mutex before a vio's read-write lock; the vio lock
 *   is never held while waiting for the mutex (read and release take only
 *   the vio lock). The concurrent stopwatch's mutex is a leaf.
 *   The instance mutex guards the queue, every counter, the open-vio list,
 *   the open and close status fields, the pacing carry and a write vio's
 *   chunk list and a vio's reference count; a vio's lock guards a read
 *   vio's chunk list and keeps a chunk's data stable while a worker writes
 *   it (shared) or writes the end of file (exclusive); the last close takes
 *   it exclusively once no worker writes a chunk of the vio.
 *   The provider's openread, openwrite and close slots run with the
 *   instance mutex held; claim, write, read and release without it.
 *   Open and close events reach the application's handler with the mutex
 *   held; write_complete and write_flushed without it.
 * The last close of a file and the workers. It first takes the file's
 * queued chunks off the work queue, then waits (the instance mutex given up)
 * for the chunks other threads have in work:
 *   - a chunk in the provider's write is waited for at most the layer's
 *     close bound (PVCLNTL_CLOSE_WAIT_MS, pvclntl_set_close_wait). Past it
 *     the close logs the file, discards what is not in work and returns
 *     ETIMEDOUT; the chunks still being written are then never reported
 *     (the caller may free its token), and the last of those writes closes
 *     the file with the provider and frees it;
 *   - a chunk being reported is waited for: its report runs the
 *     application's handler with the caller's token, which the caller may
 *     free once its close returned. So a handler of write_complete must not
 *     wait for a thread that is closing that vio.
 * The provider's word that a file reached storage (write_flushed) comes from
 * inside its write of the end of file and is reported to the handler there,
 * as part of that write: a close past its bound waits for such a report
 * under way to end, and once the close gave up (the file went silent) the
 * word is dropped, like the chunk reports.
 * The wait for a report under way has its own bound (PVCLNTL_REPORT_WAIT_MS,
 * pvclntl_set_report_wait), from when the close first finds it: a handler
 * that does not return must not hang the close either. Past it the close
 * logs the file ("a report of it still runs in the event handler after %lld
 * ms"), reports nothing more of it and returns ETIMEDOUT; the handler still
 * holding a report then holds the caller's token past the close, and the
 * file's memory lives until that report is over.
 * A close on a thread that is itself reporting a chunk of the file (a
 * write_complete handler closing it) does not wait for that report: the
 * file's memory lives until the report is over, and the last thread to
 * finish with it frees it. A close from inside the provider's write of
 * one of the file's chunks (a handler called back by the provider on the
 * worker's thread) is refused with EDEADLK: that write holds the file. Such
 * a handler should not call the layer's locked operations at all: they take
 * the instance mutex under the vio lock, against the lock order above.
 * Workers are started and halted from one controlling thread; a halt joins
 * every worker, so it waits for a provider write that does not return.
 */
#ifndef PVCLNTL_H
#define PVCLNTL_H

#include <stdint.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "pvcl_ear.h"
#include "pvcl_env.h"
#include "pvcl_types.h"
#include "pvclntl_conf.h"
#include "zv_conc_stopwatch.h"
#include "zv_defs.h"
#include "zv_sync.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Levels of the layer's concurrent stopwatch; slots of the pacing carry. */
#define PVCLNTL_STOPWATCH_LEVELS 10
#define PVCLNTL_CARRY_SLOTS 10

/* Open flags of the layer's open. */
#define PVCLNTL_OPEN_SYNC 0x1     /* wait for the provider's completion */
#define PVCLNTL_OPEN_NO_EVENT 0x2 /* report no open event */

/* Close flags of pvcl_vio_close. */
#define PVCL_CLOSE_WAIT 0x1     /* wait for the provider's completion */
#define PVCL_CLOSE_NO_EVENT 0x2 /* report no close event */
#define PVCL_CLOSE_FORCE 0x4    /* close whatever the other references (and report no event) */

/* Default bound of a close's wait for the chunks of its file in the provider's write (ms). */
#define PVCLNTL_CLOSE_WAIT_MS 30000
/* Default bound of a close's wait for a report of its file under way in the handler (ms). */
#define PVCLNTL_REPORT_WAIT_MS 30000

/*
 * Buffers of freed chunks a layer keeps for later claims: at most this many, and no more bytes
 * than PVCLNTL_SPARE_BYTES unless a single buffer is larger.
 */
#define PVCLNTL_SPARE_SLOTS 8
#define PVCLNTL_SPARE_BYTES (8u << 20)

/* Directions of a vio. */
#define PVCLNTL_VIO_READ 1
#define PVCLNTL_VIO_WRITE 2

typedef struct pvclntl_chunk pvclntl_chunk_t;
typedef struct pvclntl_worker pvclntl_worker_t;

/* One chunk (heap). */
struct pvclntl_chunk {
    pvclntl_t *ntl;          /* owner layer */
    pvclntl_vio_t *lv;       /* owning file */
    uint64_t enq_sec;        /* enqueue time: seconds */
    int32_t enq_usec;        /* and microseconds */
    uint64_t enq_bytes;      /* bytes queued at enqueue, this chunk included */
    uint64_t enq_claimed;    /* memory claimed at enqueue (bytes) */
    uint32_t enq_length;     /* queue length at enqueue, this chunk included */
    uint64_t length;         /* bytes counted against the memory claimed */
    uint8_t owned;           /* 1 when the layer allocated the buffer */
    uint64_t offset;         /* file offset */
    struct iovec iov;        /* the buffer {data, length} */
    void *token;             /* the provider's buffer token */
    uint8_t queued;          /* 1 while on the work queue */
    uint64_t qlen;           /* data bytes when queued (counted in the queue and work figures) */
    pvclntl_chunk_t *q_prev; /* work-queue links */
    pvclntl_chunk_t *q_next;
    pvclntl_chunk_t *c_prev; /* the file's chunk-list links */
    pvclntl_chunk_t *c_next;
    uint64_t capacity; /* bytes of the buffer when the layer allocated it */
};

/* A buffer of a freed chunk, kept for a later claim. */
typedef struct {
    void *buf;
    uint64_t capacity;
} pvclntl_spare_t;

/* One open file (heap; its name follows the record). */
struct pvclntl_vio {
    pvclntl_t *ntl;          /* owner layer */
    void *handle;            /* provider handle (written by openread / openwrite) */
    void *token;             /* the caller's token, copied at open */
    char *name;              /* the path the caller gave to the open */
    int32_t refs;            /* references (1 at open) */
    pvclntl_chunk_t eof;     /* end-of-file marker: on the chunk list until written */
    int32_t open_status;     /* status of an open completed later */
    char *open_message;      /* its message (heap) or NULL */
    int32_t open_notify;     /* report the open to the handler */
    int32_t open_wait;       /* a caller waits for the open */
    int32_t open_done;       /* the open has completed */
    int32_t open_later;      /* the open answered EINPROGRESS with no caller waiting */
    int32_t closed_opening;  /* closed before its open completed: the completion closes it
                                with the provider and frees it, reporting nothing */
    int32_t close_status;    /* status of a close completed later */
    char *close_message;     /* its message (heap) or NULL */
    int32_t close_notify;    /* report the close to the handler */
    int32_t close_wait;      /* a caller waits for the close */
    int32_t close_done;      /* the close has completed */
    pvclntl_chunk_t *chunks; /* chunks lent out or queued for this file (head) */
    zv_rwlock_t *lock;       /* after the instance mutex in lock order (top of file) */
    zv_cond_t *cond;         /* bound to the instance mutex */
    int32_t direction;       /* PVCLNTL_VIO_READ or PVCLNTL_VIO_WRITE */
    uint64_t low_contig;     /* low contiguous byte of an openwrite completed later */
    pvcl_ear_state_t ear;    /* at-rest state (side file, filter, front pad) */
    int64_t last_chunk;      /* write vios: (size - 1) / chunk size, -1 for size 0 */
    int32_t listed;          /* 1 while on the open-vio list */
    int32_t in_work;         /* chunks a thread took and is not done with (instance mutex) */
    int32_t writing;         /* of those, the ones still in the provider's write (instance mutex) */
    int32_t silent;          /* 1: a close returned without waiting for the chunks in the
                                provider's write; they are not reported (set under the instance
                                mutex, atomic: a flush report reads it without) */
    int32_t handed_over;     /* 1: the last of those writes closes and frees the vio */
    int32_t orphaned;        /* 1: closed; the last thread done with a chunk of it frees it */
    int32_t flushing;        /* write_flushed reports under way (atomic): a close that reached
                                its bound waits for them before it gives up */
    pvclntl_vio_t *v_prev;   /* open-vio list links */
    pvclntl_vio_t *v_next;
};

/* The I/O layer of one instance (heap). */
struct pvclntl {
    pvcl_t *pvcl;            /* owner instance */
    void *token;             /* application token (pvcl_token) */
    int32_t shutdown;        /* set once by halt, never cleared (read under the mutex) */
    zv_mutex_t mutex;        /* instance mutex; taken before any vio lock */
    zv_cond_t cond;          /* signals work to the workers */
    pvclntl_conf_t conf;     /* I/O configuration */
    int32_t negotiated;      /* the provider has had its chance to change the chunk size */
    pvcl_env_t env;          /* provider environment */
    uint64_t claimed;        /* bytes lent for writing and not yet written */
    uint64_t work_bytes;     /* bytes taken by workers, not finished */
    uint32_t work_chunks;    /* chunks taken by workers, not finished */
    uint32_t queued_chunks;  /* chunks on the work queue */
    uint64_t queued_bytes;   /* their bytes */
    pvclntl_chunk_t *q_head; /* work queue, FIFO */
    pvclntl_chunk_t *q_tail;
    uint64_t written_chunks;      /* chunks written by the workers */
    uint64_t written_bytes;       /* bytes written by the workers */
    pvclntl_vio_t *vios;          /* every open vio (head) */
    uint32_t write_vios;          /* open write vios */
    uint32_t next_worker;         /* number of the next worker, from 0 */
    pvclntl_worker_t *workers;    /* worker list (changed by one controlling thread) */
    zv_conc_stopwatch_t *sw;      /* level 0 runs for the layer's life */
    pvcl_event_handler_t handler; /* the application's event handler, or NULL */
    pvcl_setopt_fn_t setopt;      /* the application's setopt callback, or NULL */
    int32_t *carry;               /* PVCLNTL_CARRY_SLOTS pacing slots (microseconds) */
    int32_t uac_started;          /* the layer started the configuration framework */
    uint64_t mutex_owner;         /* thread holding |mutex|, 0 when none (atomic access) */
    int64_t close_wait_ms;  /* bound of a close's wait for chunks in the provider's write (ms) */
    int64_t report_wait_ms; /* bound of a close's wait for a report under way (ms) */
    zv_mutex_t spare_mutex; /* guards the spares; taken last: nothing is taken under it */
    pvclntl_spare_t spares[PVCLNTL_SPARE_SLOTS];
    uint32_t spare_count;
};

/* ---- The layer's own operations, used by the front ---------------------- */

/*
 * Creates the layer of |pvcl| (before the provider's init): starts the
 * configuration framework, builds the configuration (pvclntl_conf_init)
 * and the provider environment (with |conf_text|), the stopwatch (level 0
 * started) and the pacing carry, and installs the provider callback in
 * |pvcl|. Returns 0 or the first error (nothing is left behind).
 */
ZV_EXPORT int pvclntl_create(pvcl_t *pvcl, const pvcl_init_params_t *params, const char *conf_text);

/*
 * First step of teardown: halts the workers, closes every vio by force and
 * stops the stopwatch's lifetime level. NULL is ignored.
 */
ZV_EXPORT void pvclntl_shutdown(pvcl_t *pvcl);

/*
 * Halts, closes every vio by force, releases everything the layer holds and
 * clears the instance's pointer to it. NULL is ignored.
 */
ZV_EXPORT void pvclntl_dispose(pvcl_t *pvcl);

/*
 * The provider callback of every instance (pvclp_cb_fn_t): answers the
 * requests listed at pvclp_cb_t. Every request first logs its name (an
 * error line for a non-zero |status|). Returns 0; EINVAL for a missing
 * argument; ERANGE for an unknown request (logged with the call stack);
 * the results of getenv and of the application's setopt; EUNIMPL for a
 * setting nobody handles.
 */
ZV_EXPORT int pvclntl_cb_handler(pvcl_t *pvcl, int request, int status, const char *message, ...);

/*
 * Sets how long a close of |pvcl| waits for chunks of its file that are in
 * the provider's write (|ms| milliseconds; negative: without a bound), in
 * place of PVCLNTL_CLOSE_WAIT_MS. Returns 0; EINVAL for a NULL instance or
 * layer.
 */
int pvclntl_set_close_wait(pvcl_t *pvcl, int64_t ms);

/*
 * Sets how long a close of |pvcl| waits for a report of its file under way
 * in the application's handler (|ms| milliseconds; negative: without a
 * bound), in place of PVCLNTL_REPORT_WAIT_MS. Returns 0; EINVAL for a NULL
 * instance or layer.
 */
int pvclntl_set_report_wait(pvcl_t *pvcl, int64_t ms);

/* Printed names of events and requests ("pvcl_event_UNKNOWN", "pvclp_cb_UNKNOWN"). */
ZV_EXPORT const char *pvcl_event_str(int event);
const char *pvclp_cb_str(int request);

/* ---- Public operations -------------------------------------------------- */

/*
 * Starts one worker thread of |pvcl|. Returns 0; EINVAL for a NULL instance
 * or layer; the error of starting the thread.
 */
ZV_EXPORT int pvcl_start(pvcl_t *pvcl);

/* Halts every worker (final: the layer accepts no more work). NULL is ignored. */
ZV_EXPORT void pvcl_stop(pvcl_t *pvcl);

/*
 * Installs the application's event handler (NULL removes it). Open and
 * close events are reported under the instance mutex, which the change
 * takes: once it returns, no such report of the old handler is under way
 * (except one of this thread's own, which is calling it), and none follows.
 * So a handler is removed before the records it reaches go, by a thread
 * that holds none of the locks the handler takes.
 * Returns 0; EINVAL for a NULL instance or layer ("pvcl_set_event_handler():
 * NULL argument passed.").
 */
ZV_EXPORT int pvcl_set_event_handler(pvcl_t *pvcl, pvcl_event_handler_t handler);

/*
 * Opens |path| for chunked reading into the caller's |vio| (its token filled
 * before), expecting |length| bytes (0 = not known), without waiting.
 * Returns 0 (open: an openread event follows when a handler is set);
 * EINPROGRESS (the open completes later through the event handler); EINVAL
 * for a bad argument; the errors of path resolution, negotiation, at-rest
 * preparation and the provider (logged "%s() error, errno:%d, err desc:%s";
 * EUNIMPL logged "No pvcl implementation for %s()").
 */
ZV_EXPORT int pvcl_vio_openread(pvcl_t *pvcl, pvcl_vio_t *vio, const char *path, uint64_t length);

/* As pvcl_vio_openread, waiting for an open that completes later. */
ZV_EXPORT int pvcl_vio_openread_synchronous(pvcl_t *pvcl, pvcl_vio_t *vio, const char *path,
                                            uint64_t length);

/*
 * Opens |path| for chunked writing of |size| bytes (0 = not known), without
 * waiting; with |resume| the provider reports where writing must start (it
 * arrives with the openwrite event). |times| and |value| are handed to the
 * provider. Returns as pvcl_vio_openread, and ENFILE when the
 * open-write-file limit is reached.
 */
ZV_EXPORT int pvcl_vio_openwrite(pvcl_t *pvcl, pvcl_vio_t *vio, const char *path, uint64_t size,
                                 uint32_t resume, const pvcl_file_times_t *times, void *value);

/*
 * As pvcl_vio_openwrite, waiting; |low_contig| (may be NULL) receives the
 * offset from which writing must start.
 */
ZV_EXPORT int pvcl_vio_openwrite_synchronous(pvcl_t *pvcl, pvcl_vio_t *vio, const char *path,
                                             uint64_t size, uint32_t resume, uint64_t *low_contig,
                                             const pvcl_file_times_t *times, void *value);

/* Readies the open |vio| for reading |length| bytes from |offset| (provider's startread). */
ZV_EXPORT int pvcl_vio_startread(pvcl_t *pvcl, pvcl_vio_t *vio, uint64_t offset, uint64_t length);

/*
 * Readies the open |vio| for writing from |offset| (provider's startwrite).
 * EUNIMPL (logged) when the provider has no startwrite.
 */
ZV_EXPORT int pvcl_vio_startwrite(pvcl_t *pvcl, pvcl_vio_t *vio, uint64_t offset);

/*
 * Drops one reference of |vio|; the last one (or PVCL_CLOSE_FORCE) closes
 * the file: chunks still queued are discarded unwritten, the chunks in work
 * are waited for (see the top of this file), the provider's close runs and,
 * unless PVCL_CLOSE_NO_EVENT or PVCL_CLOSE_FORCE, the close is reported. A
 * file whose open answered EINPROGRESS and has not completed is left to that
 * completion, which closes it with the provider and frees it: neither the
 * open nor the close is reported, and the caller may free its token.
 * Returns 0; EINPROGRESS when the close completes later (without
 * PVCL_CLOSE_WAIT); the provider's close result; ETIMEDOUT when a chunk's
 * write outlasted the close bound (logged; the file is closed later, with no
 * event and no report of those chunks), or a report under way in the
 * handler outlasted the report bound (logged; no event, no more reports);
 * EDEADLK for a close from inside
 * the provider's write of one of the file's chunks (logged; the vio stays
 * open); EINVAL for a missing vio or layer vio, or one closed already
 * ("Attempt to double-close!"). Except for EDEADLK and EINVAL, the last
 * close leaves |vio| without its layer vio.
 */
ZV_EXPORT int pvcl_vio_close(pvcl_t *pvcl, pvcl_vio_t *vio, int flags);

/* Adds a reference to the open |vio|. Returns 0; EINVAL for a bad argument. */
ZV_EXPORT int pvcl_vio_dup(pvcl_t *pvcl, pvcl_vio_t *vio);

/* The name |vio| was opened with, or NULL. */
ZV_EXPORT const char *pvcl_vio_name(pvcl_t *pvcl, pvcl_vio_t *vio);

/*
 * Waits at most |ms| milliseconds (negative: without limit) for queued work.
 * Returns 0 when work is queued; EEND after halt; ETIMEDOUT; EINVAL for a
 * NULL instance or layer.
 */
ZV_EXPORT int pvcl_wait_work(pvcl_t *pvcl, int64_t ms);

/*
 * Does one unit of work (one queued chunk) in the caller's thread.
 * Returns 0 (also when nothing was queued); EEND after halt; EINVAL.
 */
ZV_EXPORT int pvcl_do_work(pvcl_t *pvcl);

/* 1 when halted or when work is queued, else 0; EINVAL for a NULL instance or layer. */
ZV_EXPORT int pvcl_has_work(pvcl_t *pvcl);

/* Fills |state| under the instance mutex. Returns 0; EINVAL for a NULL argument. */
ZV_EXPORT int pvcl_get_state(pvcl_t *pvcl, pvcl_state_t *state);

ZV_END_DECLS

#endif /* PVCLNTL_H */

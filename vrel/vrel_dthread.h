/*
 * vrel_dthread.h - what the two data threads share: starting a data thread
 * and waiting until it has started, stopping and joining it, and the
 * prologue and epilogue of a thread body.
 *
 * Protocol: the starter holds the session's |thread_mutex|, spawns the
 * thread and waits on |thread_cond| until the thread has set its started
 * flag (which the thread does under the same mutex in vrel_dthread_enter).
 * The running flag is 1 from vrel_dthread_enter to vrel_dthread_leave. The
 * flags are read and written atomically; the thread handle only by the
 * control thread.
 */
#ifndef VREL_DTHREAD_H
#define VREL_DTHREAD_H

#include <stdint.h>

#include "zv_defs.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

struct vrel_session;

/* The fields of one data thread in the session record, and its body. */
typedef struct vrel_dthread_desc {
    const char *name;                          /* thread name (at most 15 characters) */
    int32_t *shutdown;                         /* the thread's shutdown flag */
    int32_t *abort;                            /* its abort reason */
    int32_t *running;                          /* its running flag */
    int32_t *started;                          /* its started flag */
    zv_thread_t *thread;                       /* its handle; 0 none */
    int (*body)(struct vrel_session *session); /* the thread body */
} vrel_dthread_desc_t;

/*
 * Under the thread mutex: 0 at once when the thread runs; otherwise spawns
 * it and waits until it has started. Returns 0, or 3 when the spawn fails
 * (its error in |*spawn_rc| when not NULL).
 */
ZV_EXPORT int vrel_dthread_start(struct vrel_session *session, const vrel_dthread_desc_t *desc,
                                 int *spawn_rc);

/*
 * Sets the shutdown flag when |set_shutdown|, joins the thread when a handle
 * is held and clears the handle. Returns 0, or the join's error (> 0).
 */
ZV_EXPORT int vrel_dthread_stop(struct vrel_session *session, const vrel_dthread_desc_t *desc,
                                int set_shutdown);

/* Thread prologue (the spawned thread is named already): running := 1, started := 1 under the
 * mutex, signal. */
ZV_EXPORT void vrel_dthread_enter(struct vrel_session *session, const vrel_dthread_desc_t *desc);

/* Thread epilogue: running := 0. */
ZV_EXPORT void vrel_dthread_leave(struct vrel_session *session, const vrel_dthread_desc_t *desc);

/* Atomic access to the int flags of the session record. */
ZV_EXPORT int32_t vrel_flag_get(const int32_t *flag);
ZV_EXPORT void vrel_flag_set(int32_t *flag, int32_t value);
/* Atomic access to the 32-bit words other threads write (source state, job-size state). */
ZV_EXPORT uint32_t vrel_word_get(const uint32_t *word);
ZV_EXPORT void vrel_word_set(uint32_t *word, uint32_t value);

/*
 * A data thread's wake-up for the work that other threads hand it outside
 * its sockets (the receiver's request events: a file to start, a file whose
 * blocks are all written). The data thread waits on its socket with a
 * time-out; without a wake-up such work would wait for the next datagram or
 * for the time-out, and at the end of a burst of small files no datagram
 * comes until the work is done. A wake-up costs a system call only when
 * the data thread armed it and no one has woken it since: one write per
 * wait, whatever the number of posts.
 *
 * Protocol: the data thread opens it before it first arms it and arms it
 * before it looks for work (vrel_dthread_wake_arm); a thread that hands it
 * work makes the work visible first (under the lock the data thread takes
 * to look) and then calls vrel_dthread_wake. Either the data thread's look
 * finds the work, or the wake finds it armed and makes its wait return.
 * The descriptor is closed only when no thread can hand it work any more
 * (the session's release). |fd| is written before the thread first arms it
 * and read by wakers only after they found it armed; |armed| is atomic.
 */
typedef struct vrel_dthread_wake {
    int32_t fd;     /* the event descriptor; -1 before the data thread opens it */
    uint32_t armed; /* 1 from the data thread's arming to the first wake after it */
} vrel_dthread_wake_t;

/* A closed wake-up, for a record's defaults. */
#define VREL_DTHREAD_WAKE_INIT                                                                     \
    { -1, 0 }

/*
 * Opens the descriptor of |wake| when it is not open (non-blocking,
 * close-on-exec). Returns 0, or the system's error: the data thread then
 * goes on with its time-outs alone.
 */
ZV_EXPORT int vrel_dthread_wake_open(vrel_dthread_wake_t *wake);

/* Closes the descriptor of |wake| (none open: nothing); NULL is ignored. */
ZV_EXPORT void vrel_dthread_wake_close(vrel_dthread_wake_t *wake);

/* The data thread, before it looks for work: the next vrel_dthread_wake makes its wait return. */
ZV_EXPORT void vrel_dthread_wake_arm(vrel_dthread_wake_t *wake);

/*
 * Any thread, after it made work for the data thread visible: wakes the data
 * thread's wait when it is armed (and disarms it). NULL is ignored.
 */
ZV_EXPORT void vrel_dthread_wake(vrel_dthread_wake_t *wake);

/*
 * The armed thread, after a wait of its own on |wake|'s descriptor: disarms
 * it and takes the wake-up that came meanwhile (reads its count), so that the
 * next wait does not return for it. NULL or a closed wake-up is ignored.
 */
ZV_EXPORT void vrel_dthread_wake_take(vrel_dthread_wake_t *wake);

/*
 * Waits until |fd| or |fd2| (-1: none) is readable, or |wake| (NULL: none)
 * is woken, at most |usec| microseconds (0: only looks), on the monotonic
 * clock. |*readable| and |*readable2| (may be NULL) tell which descriptor is
 * readable; a wake-up is taken here (its count read) and counts among the
 * readable. Returns the number of readable descriptors and wake-ups, 0 on a
 * time-out, or -1 with errno set (EINTR included).
 */
ZV_EXPORT int vrel_dthread_wait(int fd, int fd2, vrel_dthread_wake_t *wake, uint64_t usec,
                                int *readable, int *readable2);

/*
 * Frees what the data threads keep in |session| beyond their run: the
 * session-control schedule and state (each thread's private state goes with
 * its end). For session fini, once no data thread runs. NULL is ignored.
 */
ZV_EXPORT void vrel_dthread_release(struct vrel_session *session);

ZV_END_DECLS

#endif /* VREL_DTHREAD_H */

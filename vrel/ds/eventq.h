/*
 * eventq.h - the pair of event queues between a data-session work loop and
 * its data thread.
 *
 * Requests go from the work loop (the sender's source loop or the
 * receiver's sink loop, on the task thread) to the data thread (transmitter
 * or receiver): start this file, abort that one, cancel by name. Responses
 * come back from the data thread and from the session's event handler to
 * the work loop: this file stopped, this file needed no data. One pair per
 * session, in the data-session record (vrel_ds_session_t |evq_rec|); the
 * session part's |req_q| and |rsp_q| both point at it while it is set up
 * (vrel_ds_eventq_attach).
 *
 * An event (eventq_event_t, heap) is stamped with the pair's next id when it
 * is posted; one id counter serves both directions, so ids are unique and
 * increasing per session. Its data is, by type, a data-session item, a
 * data-session id carried in the pointer, or a heap copy of a name (the
 * cancel requests, type 5 in both roles), which the event owns.
 *
 * Threads and locks: |lock| orders every post and fetch. It is a leaf,
 * taken last: nothing is taken under it, and a post may be made with the
 * data session's ds_mutex held (a response from the glue or the session
 * services, the sender's cancel by name) or with a work loop's queue mutex
 * held (the requests to start or abort a file), both of which come first.
 * Request events are taken only by the data thread, response events only
 * by the work loop. The tentative lengths and the
 * emptiness test of check_req_event and check_rsp_event read a mirror of
 * the lengths without the lock and may be stale.
 */
#ifndef EVENTQ_H
#define EVENTQ_H

#include <stdint.h>
#include <sys/time.h>

#include "vrel_dthread.h"
#include "vrel_ds_queue.h"
#include "zv_defs.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Sender event types (eventq_source_evname). */
enum {
    EVQ_SOURCE_INVALID = 0,
    EVQ_SOURCE_XMIT = 1,                 /* request: start transmitting this item */
    EVQ_SOURCE_XMIT_ABORT = 2,           /* request: abort the file with this ds id */
    EVQ_SOURCE_XMITTED_LASTBLOCK = 3,    /* named only: the last-block step runs directly */
    EVQ_SOURCE_XMIT_STOPPED = 4,         /* response: the transmitter is done with this item */
    EVQ_SOURCE_XMIT_CANCEL = 5,          /* request: cancel running files whose name holds this */
    EVQ_SOURCE_XMIT_NOXFER_DISP_DONE = 6 /* response: the event handler is done with this item */
};

/* Receiver event types (eventq_sink_evname). */
enum {
    EVQ_SINK_INVALID = 0,
    EVQ_SINK_RECV = 1,                   /* request: start receiving this item */
    EVQ_SINK_RECV_ABORT = 2,             /* request: abort the file with this ds id */
    EVQ_SINK_RECV_ALLBLOCKS_WRITTEN = 3, /* request: every block of the file with this ds id
                                            is written */
    EVQ_SINK_RECV_STOPPED = 4,           /* response: a file with blocks stopped */
    EVQ_SINK_RECV_CANCEL = 5,            /* request: cancel running files whose name holds this */
    EVQ_SINK_RECV_CANCEL2 = 6, /* request: abort the file with this ds id unless its download
                                  is complete */
    EVQ_SINK_RECV_NOXFER_DISP_DONE = 7 /* response: a file without blocks stopped */
};

/* One event (heap). */
typedef struct eventq_event {
    queue_elem_t elem; /* its place in a queue (embedded) */
    uint32_t type;     /* EVQ_SOURCE_* or EVQ_SINK_* */
    uint32_t id;       /* stamped when posted */
    void *data;        /* item, ds id, or heap name (type 5; owned) */
} eventq_event_t;

/* The queue pair. */
typedef struct eventq {
    zv_mutex_t lock;               /* orders posts and fetches */
    uint32_t next_id;              /* id of the next event posted (from 1) */
    queue_t req;                   /* requests to the data thread (unbounded) */
    queue_t rsp;                   /* responses to the work loop (unbounded) */
    uint32_t req_len;              /* mirror of req.len for the lock-free tests (atomic) */
    uint32_t rsp_len;              /* mirror of rsp.len (atomic) */
    uint32_t ready;                /* 1 between eventq_init and eventq_destroy */
    vrel_dthread_wake_t *req_wake; /* the data thread's wake-up, woken after each request
                                      posted; NULL: none (set by the owner after eventq_init) */
} eventq_t;

/*
 * What the receiver's glue keeps per session besides the queues (in the
 * data-session record, |evq_glue|). |rcv_events| is set by the sink loop to
 * a non-zero value once the data receiver may take request events;
 * |flush_mode| is set when the receiver ends and discards what is left.
 * Both are read and written atomically. |instru| holds the two event-timing
 * start times of the sender.
 */
typedef struct eventq_glue_state {
    int32_t rcv_events;       /* 0: the receiver takes no request events yet */
    uint32_t flush_mode;      /* 1: request events are discarded */
    struct timeval instru[2]; /* sender event timing: start times */
} eventq_glue_state_t;

/*
 * Makes both queues and the lock of |q| (ids from 1). Returns 0; EINVAL for
 * NULL; the lock's error.
 */
int eventq_init(eventq_t *q);

/* Frees every event still queued (eventq_event_free) and the lock. NULL or not set up: nothing. */
void eventq_destroy(eventq_t *q);

/* The data of a request naming a file by its ds id (types 2, 3 and 6; never 0, which would read
 * as no data): the file may end, and its item go, before the request is taken. */
static inline void *eventq_ds_id_data(uint32_t ds_id) {
    return (void *)(uintptr_t)ds_id;
}

/* A zeroed event of |type| with |data|; NULL when memory runs out. */
eventq_event_t *eventq_event_new(uint32_t type, void *data);

/* Frees |ev| and, for type 5, its name. NULL ignored. */
void eventq_event_free(eventq_event_t *ev);

/*
 * Posts |ev| (in no queue) to the request or response queue: under the
 * lock stamps it with the next id and appends it; a request then wakes the
 * data thread's wait (|req_wake|, vrel_dthread.h) when it is armed. Returns
 * the id; -1 when |q| or |ev| is NULL, |q| is not set up or |ev| is queued
 * already.
 */
int eventq_req_post(eventq_t *q, eventq_event_t *ev);
int eventq_rsp_post(eventq_t *q, eventq_event_t *ev);

/* The first event, removed under the lock; NULL when empty or for NULL |q|. */
eventq_event_t *eventq_req_fetch(eventq_t *q);
eventq_event_t *eventq_rsp_fetch(eventq_t *q);

/* NULL when the queue looks empty (length read without the lock), else as the fetch. */
eventq_event_t *check_req_event(eventq_t *q);
eventq_event_t *check_rsp_event(eventq_t *q);

/* Length under the lock; the tentative forms without it (may be stale). 0 for NULL. */
uint32_t eventq_req_qlen(eventq_t *q);
uint32_t eventq_rsp_qlen(eventq_t *q);
uint32_t eventq_tentative_req_qlen(const eventq_t *q);
uint32_t eventq_tentative_rsp_qlen(const eventq_t *q);

/*
 * Names: "**Invalid**", "Source XMIT", ... (7 sender types), "**Invalid**",
 * "Sink RECV", ... (8 receiver types); NULL beyond.
 */
const char *eventq_source_evname(uint32_t type);
const char *eventq_sink_evname(uint32_t type);

ZV_END_DECLS

#endif /* EVENTQ_H */

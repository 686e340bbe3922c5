/*
 * vrel_event.h - a session's event queue and event thread.
 *
 * Every session has one event queue and one event thread. Any thread of the
 * session posts small events (vrel_event_snd); the event thread takes them
 * in posting order and runs the session's event handler on each, so that
 * management messages, transfer actions, the activity log and the
 * application's progress hooks all run on one thread, one event at a time.
 *
 * The handler sits in a slot of the session record (a heap cell holding its
 * address). Session set-up installs the process's default handler: the
 * basic handler of this module (management authorization states, other
 * events logged) until a layer above installs its own with
 * vrel_event_set_default_handler; vrel_event_set_handler replaces the
 * handler of one session.
 *
 * Idle waits. The queue counts pending events: the count rises when an
 * event is posted and falls after the handler has returned for it, both
 * under the queue's lock. vrel_event_wait therefore returns only when every
 * event posted before the call has been fully handled, even while the
 * handler is still busy with the last event taken from an empty queue.
 *
 * Locks: the queue's mutex is a leaf lock (held only for list and counter
 * updates, never while the handler runs), so any thread may post while
 * holding its own locks. The handler must not call vrel_event_wait or
 * vrel_event_stop (it would wait for itself).
 *
 * Lifecycle: init (queue and slot) -> start (thread "zv-event") -> posts ->
 * stop (waits until idle, shuts the queue down, joins the thread) -> fini
 * (frees queue and slot). Posting after stop is refused with -EBUSY (-16)
 * and leaks nothing.
 */
#ifndef VREL_EVENT_H
#define VREL_EVENT_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;

/* Event codes, with the data they carry. */
typedef enum vrel_event_type {
    VREL_EVENT_SESSION_INIT = 0,   /* session */
    VREL_EVENT_SESSION_START = 1,  /* session */
    VREL_EVENT_SESSION_STOP = 2,   /* session */
    VREL_EVENT_FILE_START = 3,     /* data-session item */
    VREL_EVENT_FILE_XMIT_DONE = 4, /* data-session item */
    VREL_EVENT_FILE_STOP = 5,      /* data-session item */
    VREL_EVENT_FILE_STAT = 6,      /* data-session item */
    VREL_EVENT_RATE_STAT = 7,      /* session */
    VREL_EVENT_PRECALC = 8,        /* session: pre-transfer totals */
    VREL_EVENT_AUTH_QUERY = 9,     /* session: management authorization query */
    VREL_EVENT_MGMT_CHECK = 10,    /* session: management check */
    VREL_EVENT_MGMT_CHECK2 = 16    /* session: management check of the periodic callbacks */
} vrel_event_type_t;

/* One queued event (heap record, freed by the event thread after handling). */
typedef struct vrel_event {
    uint32_t type;           /* vrel_event_type_t; other codes are handled as nothing */
    void *data;              /* the session or the data-session item; never freed here */
    struct vrel_event *next; /* queue link */
} vrel_event_t;

/* An event handler: called on the event thread with the event's code and data. */
typedef int (*vrel_event_handler_t)(uint32_t type, void *data);

/* A session's event queue (opaque). */
typedef struct vrel_event_queue vrel_event_queue_t;

/*
 * Installs |handler| (NULL: the process's default handler) in a new heap
 * slot of |session| and creates its unbounded queue. Returns 0; 12 after
 * "Could not initialize vrel event handler!" (no memory for the slot) or
 * "Could not initialize event queue!" (the slot is freed again); EINVAL for
 * a NULL |session|.
 */
ZV_EXPORT int vrel_event_init(struct vrel_session *session, vrel_event_handler_t handler);

/*
 * Starts the event thread of |session|. Returns 0; -1 after "Could not init
 * event thread, errno %d"; -1 without a queue.
 */
ZV_EXPORT int vrel_event_start(struct vrel_session *session);

/* Events queued from which a report of the session's state (rate statistics,
 * pre-transfer totals) is not queued again while one of its type waits. */
#define VREL_EVENT_REPORTS_HELD 64

/*
 * Posts an event of |type| with |data| to |queue|. Returns 0; 12 when the
 * record cannot be allocated; -EINVAL for a NULL queue; -EBUSY (-16) once
 * the queue is shut down (nothing queued, nothing leaked). With
 * VREL_EVENT_REPORTS_HELD events queued, a rate-statistics or pre-transfer
 * totals event is not queued while one of its type waits (0: the waiting
 * one reports the state as it is when handled). Logs
 * "vrel_event_snd() rc:%d, event:%d" at debug level 2.
 */
ZV_EXPORT int vrel_event_snd(vrel_event_queue_t *queue, uint32_t type, void *data);

/*
 * Posts as vrel_event_snd, but without waking the event thread: the event
 * waits in the queue, in its order, for the next event posted with
 * vrel_event_snd, for the event thread to look at the queue on its own (it
 * takes every queued event before it sleeps), or for vrel_event_kick. For a
 * report that may wait a moment (a file's start: the event thread was woken
 * twice for each small file) from a thread that calls vrel_event_kick in its
 * loop. vrel_event_wait and vrel_event_stop wake the thread for such events.
 */
ZV_EXPORT int vrel_event_snd_quiet(vrel_event_queue_t *queue, uint32_t type, void *data);

/* How long an event posted quietly waits at most for a wake-up of its own (microseconds). */
#define VREL_EVENT_QUIET_USEC 1000u

/*
 * Wakes the event thread for the events posted quietly when the oldest of
 * them has waited VREL_EVENT_QUIET_USEC by |now| (monotonic microseconds,
 * vrel_event_now_usec; UINT64_MAX: at once, as a thread that posts quietly
 * does when it ends, and whoever waits for the queue's pending count to
 * fall). Returns 0, or when it will be due (so that a caller that sleeps can
 * wake by then). Cheap when nothing waits (one atomic load). NULL is ignored
 * (0).
 */
ZV_EXPORT uint64_t vrel_event_kick(vrel_event_queue_t *queue, uint64_t now);

/* The clock of vrel_event_kick: monotonic microseconds (zv_time_clock_usec, the clock the data
 * threads' loops read as vrel_ctl_now_usec). */
ZV_EXPORT uint64_t vrel_event_now_usec(void);

/*
 * Waits until every event posted to |session|'s queue has been handled
 * (no event queued and none being handled). Returns 0 (also without a
 * queue). Not from the event thread.
 */
ZV_EXPORT int vrel_event_wait(struct vrel_session *session);

/*
 * Waits like vrel_event_wait, shuts the queue down and joins the event
 * thread. Returns 0; at once when the queue is already shut down (a second
 * stop is harmless) or there is none. Not from the event thread.
 */
ZV_EXPORT int vrel_event_stop(struct vrel_session *session);

/*
 * Destroys the queue (events still queued are freed unhandled) and frees
 * the handler slot, clearing both pointers. A running thread is stopped
 * first. Returns 0.
 */
ZV_EXPORT int vrel_event_fini(struct vrel_session *session);

/* Replaces the handler of |session| (NULL: the default handler). No effect without a slot. */
ZV_EXPORT void vrel_event_set_handler(struct vrel_session *session, vrel_event_handler_t handler);

/*
 * Sets the handler that sessions get at set-up from now on (NULL: the basic
 * handler of this module). A layer above installs its full handler here
 * once, before sessions are made.
 */
ZV_EXPORT void vrel_event_set_default_handler(vrel_event_handler_t handler);

/* The handler sessions get at set-up. */
ZV_EXPORT vrel_event_handler_t vrel_event_default_handler(void);

/*
 * The basic handler. Event 9 (authorization query): when the management
 * context has an active channel, writes "VRELMGR 2\nType: QUERY\nQuery:
 * AUTHORIZATION\nSessionId: %.36s\nUserStr: %s\n\n" (the UserStr line only
 * with a user string) and sets the state word to 32; a write that leaves the
 * management context failed records engine error 74. Events 10 and 16
 * (management check): when active, flushes the channels and reads the
 * answers, applying QUERYRSP answers with vrel_event_authorization_msg (an
 * answer counts only from a channel that was open when the query was
 * written, and is still the same connection). Every other event is logged at debug
 * level ("Event: %s") and otherwise left alone. Returns 0.
 */
ZV_EXPORT int vrel_event_basic_handler(uint32_t type, void *data);

/*
 * Applies a management answer to an authorization query of |session|:
 * "Allowed" or "Yes" sets the state word to 48 (granted); "Denied" or "No"
 * records engine error 73; any other answer logs "unknown management
 * QUERYRSP AUTHORIZATION response \"%s\", expect Allowed or Denied.", sets
 * the state word to VREL_SESSION_FAILED and also records error 73, so that a failed
 * authorization can never pass for a granted one. An answer that comes
 * when the session already has an error or its state is not 32 logs "got
 * unexpected management AUTHORIZATION query response \"%s\"" and is
 * ignored. Returns 0 when applied, -1 when ignored.
 */
ZV_EXPORT int vrel_event_authorization_reply(struct vrel_session *session, const char *answer);

struct zv_mgmt_msg;

/*
 * Applies a management QUERYRSP message |msg| to |session| as the answer to its authorization
 * query, after the checks every reader of the management channels makes, in this order: the
 * query it answers is AUTHORIZATION (else "got unexpected management query response \"%s\""
 * is logged); the session waits for the answer (else vrel_event_authorization_reply logs it as
 * unexpected); it came from a channel the query went to, |from_query| nonzero as the caller
 * knows its channels (else "management AUTHORIZATION query response \"%s\" from channel
 * |channel| ignored: ..." names |query_channel|, the channel the query went to, or -1 when the
 * caller has none to name); its SessionId, when it has one, is the first 36 characters of the
 * session's UUID (else "... for session %.36s ignored"). An answer that passes goes to
 * vrel_event_authorization_reply. Returns 0 when it was applied, -1 when not.
 */
int vrel_event_authorization_msg(struct vrel_session *session, const struct zv_mgmt_msg *msg,
                                 int from_query, int channel, int query_channel);

/* Events queued and not yet taken; 0 for NULL. */
ZV_EXPORT size_t vrel_event_queue_size(vrel_event_queue_t *queue);

/* Events posted and not yet fully handled (queued or being handled); 0 for NULL. */
ZV_EXPORT uint64_t vrel_event_queue_pending(vrel_event_queue_t *queue);

/* What vrel_event_queue_take_unhandled hands over: one event's code and data, and its |arg|. */
typedef void (*vrel_event_unhandled_fn_t)(uint32_t type, void *data, void *arg);

/*
 * Once |queue| is shut down, its thread takes no more events: takes off every
 * event still queued, lowers the pending count by them and hands each to
 * |fn| (outside the queue's lock) before freeing its record, so that the
 * owner of its data can settle what the handler would have. An event the
 * thread is still handling stays pending until it is done. Returns the
 * number of events taken; 0 (nothing taken) while the queue is open, or for
 * a NULL |queue| or |fn|.
 */
size_t vrel_event_queue_take_unhandled(vrel_event_queue_t *queue, vrel_event_unhandled_fn_t fn,
                                       void *arg);

/* The name of an event code for log lines ("Session Init", ..., "Unknown"). */
ZV_EXPORT const char *vrel_event_name(uint32_t type);

ZV_END_DECLS

#endif /* VREL_EVENT_H */

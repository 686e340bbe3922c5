/*
 * vrel_event.cpp - a session's event queue and event thread, and the basic
 * event handler.
 */
#include "vrel_event.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "vrel_mem.h"
#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "zv_log.h"
#include "zv_thread.h"
#include "zv_time.h"
#include "zvmgmt.h"

/*
 * The queue: a singly linked FIFO, its size and the pending count under
 * one leaf mutex. |ready| wakes the event thread (an event arrived, or the
 * queue was shut down); |idle| wakes waiters when the pending count drops
 * to 0 or the queue shuts down.
 */
struct vrel_event_queue {
    zv_mutex_t lock;
    zv_cond_t ready;
    zv_cond_t idle;
    // Oldest event, the next one taken. head and tail are both null when the list is empty; post()
    // tells an empty list by tail alone, so whoever removes the last node must reset tail as well.
    vrel_event_t *head;
    vrel_event_t *tail;
    size_t size;          /* events queued */
    // Counts the queued events plus the one in the handler. With three posted and the first being
    // handled, size is 2 and pending is 3, so an empty queue does not yet mean that the work is
    // finished.
    uint64_t pending;     /* events posted and not fully handled */
    // Goes from 0 to 1 once and is not reset. From then on post() refuses events and queue_take()
    // hands out none, even if some are still linked.
    int shutdown;         /* 1 once shut down */
    uint32_t reports[2];  /* rate-statistics and pre-transfer-totals events queued */
    uint64_t quiet_since; /* when the oldest event posted without a wake-up was (us), 0 none;
                             written under the lock, read without it (atomic) */
};

namespace {

// Null stands for vrel_event_basic_handler. Atomic because it is read and written with no lock.
std::atomic<vrel_event_handler_t> g_default_handler{nullptr};

/* Longest single wait of vrel_event_wait before it looks again (ms). */
const int64_t k_wait_step_ms = 100;

/*
 * The slot of a report of the session's current state (rate parameters, pre-transfer totals),
 * or -1. The handler reads the state when it runs, so a second one queued behind the first
 * tells nothing more: with VREL_EVENT_REPORTS_HELD events queued, one is not queued again (a
 * peer's control datagrams post them, as many as it sends).
 */
int report_slot(uint32_t type) {
    return type == VREL_EVENT_RATE_STAT ? 0 : type == VREL_EVENT_PRECALC ? 1 : -1;
}

// The zeroed allocation is already a valid open, empty queue. Each failure branch undoes just the
// steps that succeeded before it, in reverse order.
vrel_event_queue_t *queue_create() {
    auto *q = static_cast<vrel_event_queue_t *>(calloc(1, sizeof(vrel_event_queue_t)));
    if (q == nullptr)
        return nullptr;
    if (zv_mutex_init(&q->lock) != 0) {
        free(q);
        return nullptr;
    }
    if (zv_cond_init(&q->ready, &q->lock) != 0) {
        zv_mutex_destroy(&q->lock);
        free(q);
        return nullptr;
    }
    if (zv_cond_init(&q->idle, &q->lock) != 0) {
        zv_cond_destroy(&q->ready);
        zv_mutex_destroy(&q->lock);
        free(q);
        return nullptr;
    }
    return q;
}

// Takes no lock, so the event thread must have been joined and no other thread may still use the
// queue. Frees the nodes of events left over, but not the data they point to; a caller who needs
// that data collects it first with vrel_event_queue_take_unhandled().
void queue_destroy(vrel_event_queue_t *q) {
    vrel_event_t *e = q->head;
    while (e != nullptr) {
        vrel_event_t *next = e->next;
        free(e);
        e = next;
    }
    zv_cond_destroy(&q->idle);
    zv_cond_destroy(&q->ready);
    zv_mutex_destroy(&q->lock);
    free(q);
}

// The flag is set under the lock, so a thread that has just found it 0 is already waiting when the
// signal comes and cannot miss it. The event thread sleeps without a timeout and depends on this
// signal to end.
void queue_shutdown(vrel_event_queue_t *q) {
    zv_mutex_acquire(&q->lock);
    q->shutdown = 1;
    zv_cond_signal_all(&q->ready);
    zv_cond_signal_all(&q->idle);
    zv_mutex_release(&q->lock);
}

int queue_is_shutdown(vrel_event_queue_t *q) {
    zv_mutex_acquire(&q->lock);
    int down = q->shutdown;
    zv_mutex_release(&q->lock);
    return down;
}

// Every access to quiet_since after creation goes through this atomic view, because
// vrel_event_kick() reads the field before it takes the lock.
std::atomic_ref<uint64_t> quiet_of(vrel_event_queue_t *q) {
    return std::atomic_ref<uint64_t>(q->quiet_since);
}

/* Takes the next event, waiting while the queue is empty and open; -EBUSY once shut down. */
int queue_take(vrel_event_queue_t *q, vrel_event_t **out) {
    zv_mutex_acquire(&q->lock);
    // Everything queued, quiet events too, is taken before the thread sleeps again.
    if (q->head == nullptr)
        quiet_of(q).store(0);
    // The condition is tested again after each wake-up, as a condition variable may return without
    // a signal.
    while (q->head == nullptr && !q->shutdown)
        zv_cond_wait(&q->ready);
    // Shutdown is tested before the list, so events still queued at that moment are left in place
    // and not handled.
    if (q->shutdown) {
        zv_mutex_release(&q->lock);
        return -EBUSY;
    }
    vrel_event_t *e = q->head;
    q->head = e->next;
    if (q->head == nullptr)
        q->tail = nullptr;
    q->size--;
    // The report is uncounted when it is taken, not when its handler returns. A state change
    // during the handler can therefore queue a fresh report, which matters because the running
    // handler may already have read the old state.
    if (int slot = report_slot(e->type); slot >= 0 && q->reports[slot] > 0)
        q->reports[slot]--;
    zv_mutex_release(&q->lock);
    e->next = nullptr;
    *out = e;
    return 0;
}

/* The handler has returned for one event. */
void queue_done(vrel_event_queue_t *q) {
    zv_mutex_acquire(&q->lock);
    // The test keeps the unsigned count from wrapping below 0.
    if (q->pending > 0)
        q->pending--;
    if (q->pending == 0)
        zv_cond_signal_all(&q->idle);
    zv_mutex_release(&q->lock);
}

// Returns when each posted event has been handled, or at shutdown with events possibly still
// pending. It must not run on the event thread: the event being handled there counts as pending
// until its handler returns, so the wait would not end by itself.
void queue_wait_idle(vrel_event_queue_t *q) {
    zv_mutex_acquire(&q->lock);
    // Without this signal the event thread could sleep on while the loop below waits for events it
    // was never told about. The exchange makes sure that only one of this function and
    // vrel_event_kick() signals for the same quiet period.
    if (quiet_of(q).exchange(0) != 0)
        zv_cond_signal(&q->ready); // events posted quietly: the thread may sleep on them
    while (q->pending > 0 && !q->shutdown)
        zv_cond_timedwait_ms(&q->idle, k_wait_step_ms);
    zv_mutex_release(&q->lock);
}

// Handles one event at a time in posting order until the queue is shut down. It uses the session's
// queue and handler slot throughout, so both must stay allocated until the thread is joined. The
// handler's return value is ignored, and the event's data is not freed here.
void *event_thread(void *arg) {
    auto *s = static_cast<vrel_session_t *>(arg);
    vrel_event_queue_t *q = s->events;
    zv_thread_setname("zv-event");
    if (zv_dbg_level() >= 2)
        zv_dbg("Starting event thread");
    for (;;) {
        vrel_event_t *e = nullptr;
        int rc = queue_take(q, &e);
        // The normal way out: vrel_event_stop() or vrel_event_fini() has shut the queue down.
        if (rc == -EBUSY) {
            if (zv_dbg_level() >= 1)
                zv_dbg("event_thread() event queue was shutdown, stopping the thread.");
            break;
        }
        if (rc != 0) {
            zv_err("event_thread() internal event queue err:%d, stopping the thread", rc);
            break;
        }
        std::atomic_ref<vrel_event_t *>(s->event_current).store(e);
        if (zv_dbg_level() >= 2)
            zv_dbg("got event:%u", e->type);
        // The slot is loaded anew for each event, so a handler installed by
        // vrel_event_set_handler() takes effect with the next event while one already running
        // finishes undisturbed.
        vrel_event_handler_t handler =
            s->handler_slot != nullptr
                ? std::atomic_ref<vrel_event_handler_t>(*s->handler_slot).load()
                : nullptr;
        if (handler != nullptr)
            handler(e->type, e->data);
        free(e);
        std::atomic_ref<vrel_event_t *>(s->event_current).store(nullptr);
        // Comes last, so that a waiter released by the falling count finds the handler finished
        // and the node already freed.
        queue_done(q);
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("Exiting event thread, event queue size:%zu", vrel_event_queue_size(q));
    return nullptr;
}

/*
 * The channels the basic handler's authorization query went to (it writes to every channel),
 * each known by its socket and port as well, so that a channel dropped and replaced at the same
 * index does not inherit the query. Kept on the session's event thread, which writes the query
 * and reads the answers.
 */
struct BasicAuthQuery {
    const vrel_session_t *session = nullptr;
    // -1 can never match, since basic_from_query() accepts only channels whose socket is 0 or
    // higher.
    int socket[ZV_MGMT_MAX_CHANNELS]; /* -1: channel i was not written to */
    uint16_t port[ZV_MGMT_MAX_CHANNELS];
    BasicAuthQuery() {
        for (int i = 0; i < ZV_MGMT_MAX_CHANNELS; ++i) {
            socket[i] = -1;
            port[i] = 0;
        }
    }
};
// One copy per thread, hence no lock. It has to outlive a single handler call: the query is
// written during VREL_EVENT_AUTH_QUERY and the answers are read during a later management check.
thread_local BasicAuthQuery t_basic_auth;

/* |channel| is one the query of |s| went to, and still the same connection. */
bool basic_from_query(const vrel_session_t *s, int channel) {
    // The index is checked against both the array bound and the current channel count before it is
    // used. As an example, if the query went to channel 1 with socket 9 and port 5000, and index 1
    // now holds socket 9 with port 5001, the answer does not count as coming from the query.
    if (t_basic_auth.session != s || channel < 0 || channel >= ZV_MGMT_MAX_CHANNELS ||
        mgmt_context.channels == nullptr || channel >= mgmt_context.channel_count)
        return false;
    const zv_mgmt_channel_t *ch = &mgmt_context.channels[channel];
    return ch->socket >= 0 && ch->socket == t_basic_auth.socket[channel] &&
           ch->port == t_basic_auth.port[channel];
}

// Handed through zv_mgmt_process_host_msgs() as the user pointer, so that the callback knows which
// channel the message came from.
struct MgmtSpan {
    vrel_session_t *s;
    int channel;
};

/* Management answers seen by the basic handler. */
int on_mgmt_message(void *user, zv_mgmt_msg_t *msg) {
    const auto *span = static_cast<const MgmtSpan *>(user);
    vrel_session_t *s = span->s;
    if (msg->command == ZV_MGMT_CMD_QUERYRSP) {
        // The query is forgotten once an answer is consumed (result 0), whether it granted or
        // refused. A rejected message returns -1 and leaves the record as it is, so the proper
        // channel can still answer.
        if (vrel_event_authorization_msg(s, msg, basic_from_query(s, span->channel) ? 1 : 0,
                                         span->channel, -1) == 0)
            t_basic_auth = BasicAuthQuery{};
    } else {
        zv_dbg("management command %d left for the session services", msg->command);
    }
    return 0;
}

/* Reads what the management channels sent and applies the authorization answers. */
void check_mgmt_messages(vrel_session_t *s) {
    const int cap = ZV_MGMT_MSG_MAX;
    char *buf = static_cast<char *>(malloc(cap));
    auto *msg = static_cast<zv_mgmt_msg_t *>(calloc(1, sizeof(zv_mgmt_msg_t)));
    // Nothing has been read from the channels at this point, so giving up here loses no message.
    // free() accepts the null pointer of whichever allocation failed.
    if (buf == nullptr || msg == nullptr) {
        free(buf);
        free(msg);
        return;
    }
    zv_mgmt_span_t spans[ZV_MGMT_MAX_CHANNELS];
    int count = 0;
    // One buffer receives the input of several channels; each span gives the offset, length and
    // channel of one piece.
    int n = zv_mgmt_read_spans(&mgmt_context, buf, cap, spans, &count);
    if (n < 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("closing management socket.");
        vrel_error(&s->error, VREL_E_MGMT_CONNECTION_LOST, "%s", mgmt_context.error_text);
    }
    // The test of n skips the loop after a read error or when nothing arrived.
    for (int k = 0; n > 0 && k < count; ++k) {
        MgmtSpan span = {s, spans[k].channel};
        zv_mgmt_process_host_msgs(buf + spans[k].offset, static_cast<size_t>(spans[k].length), msg,
                                  on_mgmt_message, &span);
    }
    free(msg);
    free(buf);
}

void write_auth_query(vrel_session_t *s) {
    char text[ZV_MGMT_MSG_MAX];
    const char *id = s->head.uuid != nullptr ? s->head.uuid : "";
    const char *user_str = s->def != nullptr ? s->def->user_str : nullptr;
    int n;
    if (user_str != nullptr && user_str[0] != '\0')
        n = snprintf(text, sizeof(text),
                     "VRELMGR 2\nType: QUERY\nQuery: %s\nSessionId: %.36s\nUserStr: %s\n\n",
                     "AUTHORIZATION", id, user_str);
    else
        n = snprintf(text, sizeof(text), "VRELMGR 2\nType: QUERY\nQuery: %s\nSessionId: %.36s\n\n",
                     "AUTHORIZATION", id);
    // snprintf returns the length the full text needs, so a result equal to the buffer size
    // already means that the last character was cut. A cut query would lack its closing blank line
    // and is refused instead of sent.
    if (n < 0 || n >= static_cast<int>(sizeof(text))) {
        vrel_error(&s->error, VREL_E_MGMT_AUTH_REFUSED, "Authorization query too long");
        return;
    }
    zv_mgmt_write(&mgmt_context, text, n);
    if (mgmt_context.error != 0) {
        vrel_error(&s->error, VREL_E_MGMT_CONNECTION_LOST, "%s", mgmt_context.error_text);
        return;
    }
    // Every open channel took the query (or holds it in its backlog).
    t_basic_auth = BasicAuthQuery{};
    // The record was reset just above, so channels skipped in the loop keep -1 and an answer from
    // them is not accepted.
    t_basic_auth.session = s;
    for (int i = 0; mgmt_context.channels != nullptr && i < mgmt_context.channel_count &&
                    i < ZV_MGMT_MAX_CHANNELS;
         ++i) {
        const zv_mgmt_channel_t *ch = &mgmt_context.channels[i];
        if (ch->socket < 0 || ch->closed)
            continue;
        t_basic_auth.socket[i] = ch->socket;
        t_basic_auth.port[i] = ch->port;
    }
    // Set only after the write succeeded and the channels are recorded, because
    // vrel_event_authorization_reply() accepts an answer in this state alone.
    vrel_session_state_set(s, VREL_SESSION_AUTH_SENT);
}

} // namespace

const char *vrel_event_name(uint32_t type) {
    switch (type) {
    case VREL_EVENT_SESSION_INIT:
        return "Session Init";
    case VREL_EVENT_SESSION_START:
        return "Session Start";
    case VREL_EVENT_SESSION_STOP:
        return "Session Stop";
    case VREL_EVENT_FILE_START:
        return "File Start";
    case VREL_EVENT_FILE_XMIT_DONE:
        return "File Transmit Done";
    case VREL_EVENT_FILE_STOP:
        return "File Stop";
    case VREL_EVENT_FILE_STAT:
        return "File Stat";
    case VREL_EVENT_RATE_STAT:
        return "Rate Stat";
    case VREL_EVENT_PRECALC:
        return "Pre-transfer Totals";
    case VREL_EVENT_AUTH_QUERY:
        return "Authorization Query";
    case VREL_EVENT_MGMT_CHECK:
    case VREL_EVENT_MGMT_CHECK2:
        return "Management Check";
    default:
        return "Unknown";
    }
}

// Returns 0 or a positive errno value. The session is changed only after both allocations
// succeeded, so a failure leaves its fields as they were. A null handler is resolved to the
// default here, and a later vrel_event_set_default_handler() does not reach this session. Events
// may be posted before vrel_event_start(); they wait in the queue.
int vrel_event_init(vrel_session_t *session, vrel_event_handler_t handler) {
    if (session == nullptr)
        return EINVAL;
    auto *slot = static_cast<vrel_event_handler_t *>(malloc(sizeof(vrel_event_handler_t)));
    if (slot == nullptr) {
        zv_err("Could not initialize vrel event handler!");
        return ENOMEM;
    }
    *slot = handler != nullptr ? handler : vrel_event_default_handler();
    vrel_event_queue_t *q = queue_create();
    if (q == nullptr) {
        zv_err("Could not initialize event queue!");
        free(slot);
        return ENOMEM;
    }
    session->handler_slot = slot;
    session->events = q;
    session->event_current = nullptr;
    return 0;
}

int vrel_event_start(vrel_session_t *session) {
    if (session == nullptr || session->events == nullptr)
        return -1;
    int rc = zv_thread_spawn(&session->event_thread, event_thread, session);
    if (rc != 0) {
        // 0 means that there is no thread; vrel_event_stop() and vrel_event_fini() rely on it to
        // decide whether to join.
        session->event_thread = 0;
        zv_err("Could not init event thread, errno %d", rc);
        return -1;
    }
    return 0;
}

namespace {

// Shared body of both send functions. Returns 0, -EINVAL for a null queue, -EBUSY after shutdown
// or a positive ENOMEM, so callers must test for non-zero and not for negative. On failure the
// data stays with the caller. A merged report also returns 0, though no handler call will be made
// for this particular event.
int post(vrel_event_queue_t *queue, uint32_t type, void *data, bool wake) {
    if (queue == nullptr)
        return -EINVAL;
    // Allocated before the lock is taken and, if unused, freed after its release, which keeps the
    // time under the lock short.
    auto *e = static_cast<vrel_event_t *>(malloc(sizeof(vrel_event_t)));
    if (e == nullptr)
        return ENOMEM;
    e->type = type;
    e->data = data;
    e->next = nullptr;
    int rc = 0;
    bool merged = false;
    const int slot = report_slot(type);
    zv_mutex_acquire(&queue->lock);
    if (queue->shutdown) {
        rc = -EBUSY;
    } else if (slot >= 0 && queue->reports[slot] > 0 && queue->size >= VREL_EVENT_REPORTS_HELD) {
        merged = true; // the one queued reports the state as it is when handled
    } else {
        if (slot >= 0)
            queue->reports[slot]++;
        if (queue->tail != nullptr)
            queue->tail->next = e;
        else
            queue->head = e;
        queue->tail = e;
        queue->size++;
        queue->pending++;
        // Only the first quiet event sets the time; later ones leave it, so a steady stream cannot
        // push the wake-up back. Quiet posts at 1000 and 1500 us leave quiet_since at 1000.
        if (wake) {
            zv_cond_signal(&queue->ready);
            quiet_of(queue).store(0); // the thread takes the quiet ones with this one
        } else if (quiet_of(queue).load() == 0) {
            quiet_of(queue).store(vrel_event_now_usec());
        }
    }
    zv_mutex_release(&queue->lock);
    if (rc != 0 || merged)
        free(e);
    if (zv_dbg_level() >= 2)
        zv_dbg("vrel_event_snd() rc:%d, event:%u", rc, type);
    return rc;
}

} // namespace

int vrel_event_snd(vrel_event_queue_t *queue, uint32_t type, void *data) {
    return post(queue, type, data, true);
}

// Does not wake a sleeping event thread. The event is handled when the thread next looks at the
// queue, so the caller must see to it that vrel_event_kick(), a normal post or vrel_event_wait()
// follows.
int vrel_event_snd_quiet(vrel_event_queue_t *queue, uint32_t type, void *data) {
    return post(queue, type, data, false);
}

uint64_t vrel_event_now_usec(void) {
    // The monotonic clock is not moved by changes to the system time, which would otherwise
    // stretch or cut the quiet period.
    return zv_time_clock_usec(CLOCK_MONOTONIC);
}

// Returns 0 when no wake-up is outstanding, else the time at which to call again. With quiet_since
// 1000, a call before 1000 + VREL_EVENT_QUIET_USEC returns that sum, and a call at or after it
// wakes the thread. Passing UINT64_MAX as now wakes it without regard to the time.
uint64_t vrel_event_kick(vrel_event_queue_t *queue, uint64_t now) {
    if (queue == nullptr)
        return 0;
    const uint64_t since = quiet_of(queue).load();
    if (since == 0)
        return 0;
    if (now != UINT64_MAX && now < since + VREL_EVENT_QUIET_USEC)
        return since + VREL_EVENT_QUIET_USEC;
    zv_mutex_acquire(&queue->lock);
    // Looked at again under the lock, as the event thread or a normal post may have cleared it
    // since the unlocked read; the signal is then not needed.
    if (quiet_of(queue).exchange(0) != 0)
        zv_cond_signal(&queue->ready);
    zv_mutex_release(&queue->lock);
    return 0;
}

// Always returns 0, also when a shutdown ended the wait early. Must not be called from an event
// handler.
int vrel_event_wait(vrel_session_t *session) {
    if (session == nullptr || session->events == nullptr)
        return 0;
    queue_wait_idle(session->events);
    return 0;
}

// Orderly end: first drain, then shut down, then join. An event posted between the drain and the
// shutdown stays queued for vrel_event_queue_take_unhandled(). The queue itself remains allocated
// until vrel_event_fini(). As it waits for the event thread, a handler must not call it.
int vrel_event_stop(vrel_session_t *session) {
    if (session == nullptr || session->events == nullptr)
        return 0;
    vrel_event_queue_t *q = session->events;
    if (queue_is_shutdown(q))
        return 0;
    // Without a thread nothing would lower the pending count, and the wait would not end.
    if (session->event_thread != 0)
        queue_wait_idle(q);
    queue_shutdown(q);
    if (session->event_thread != 0) {
        zv_thread_join(&session->event_thread);
        session->event_thread = 0;
    }
    return 0;
}

// Does not drain: events still queued are dropped unhandled. The join must precede the frees,
// since the thread uses the queue's lock and reads the handler slot. The pointers are cleared, so
// a second call finds nothing to do.
int vrel_event_fini(vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    if (session->events != nullptr) {
        if (session->event_thread != 0) {
            queue_shutdown(session->events);
            zv_thread_join(&session->event_thread);
            session->event_thread = 0;
        }
        queue_destroy(session->events);
        session->events = nullptr;
    }
    free(session->handler_slot);
    session->handler_slot = nullptr;
    return 0;
}

void vrel_event_set_handler(vrel_session_t *session, vrel_event_handler_t handler) {
    if (session == nullptr || session->handler_slot == nullptr)
        return;
    // A null handler selects the default in force at this moment. The atomic store pairs with the
    // load in event_thread().
    std::atomic_ref<vrel_event_handler_t>(*session->handler_slot)
        .store(handler != nullptr ? handler : vrel_event_default_handler());
}

void vrel_event_set_default_handler(vrel_event_handler_t handler) {
    g_default_handler.store(handler);
}

vrel_event_handler_t vrel_event_default_handler(void) {
    vrel_event_handler_t h = g_default_handler.load();
    return h != nullptr ? h : vrel_event_basic_handler;
}

// Only the authorization and management cases use the data as a session; for other types the
// pointer is not followed, so it may be something else.
int vrel_event_basic_handler(uint32_t type, void *data) {
    auto *s = static_cast<vrel_session_t *>(data);
    switch (type) {
    case VREL_EVENT_AUTH_QUERY:
        if (s != nullptr && zv_mgmt_is_active(&mgmt_context))
            write_auth_query(s);
        break;
    case VREL_EVENT_MGMT_CHECK:
    case VREL_EVENT_MGMT_CHECK2:
        if (s != nullptr && zv_mgmt_is_active(&mgmt_context)) {
            // Output held back is pushed out before reading, because an answer can only come once
            // the query has left.
            zv_mgmt_flush_within(&mgmt_context, ZV_MGMT_STOP_FLUSH_MS);
            check_mgmt_messages(s);
        }
        break;
    default:
        zv_dbg("Event: %s", vrel_event_name(type));
        break;
    }
    return 0;
}

// Returns 0 when the answer was consumed, a refusal included, and -1 when none was awaited. The
// comparison is case-sensitive, so "allowed" counts as an unknown answer and fails the session.
int vrel_event_authorization_reply(vrel_session_t *session, const char *answer) {
    if (session == nullptr)
        return -1;
    const char *a = answer != nullptr ? answer : "";
    if (session->error.code != 0 || vrel_session_state_get(session) != VREL_SESSION_AUTH_SENT) {
        zv_log("got unexpected management AUTHORIZATION query response \"%s\"", a);
        return -1;
    }
    if (strcmp(a, "Allowed") == 0 || strcmp(a, "Yes") == 0) {
        vrel_session_state_set(session, VREL_SESSION_AUTH_GRANTED);
    } else if (strcmp(a, "Denied") == 0 || strcmp(a, "No") == 0) {
        // A refusal is recorded as an error alone and the state is not touched here. The error
        // code makes the test above reject any further answer. The null format stores the code's
        // own message, "Management authorization refused".
        vrel_error(&session->error, VREL_E_MGMT_AUTH_REFUSED, nullptr);
    } else {
        zv_err("unknown management QUERYRSP AUTHORIZATION response \"%s\", expect Allowed or "
               "Denied.",
               a);
        vrel_session_state_set(session, VREL_SESSION_FAILED);
        vrel_error(&session->error, VREL_E_MGMT_AUTH_REFUSED, nullptr);
    }
    return 0;
}

// Filters a message before its answer is applied: the query name, then whether an answer is
// awaited, then the channel, then the session id. A message turned away by the channel or id test
// returns -1 and leaves the session waiting. The two channel numbers serve only the log text;
// from_query alone decides.
int vrel_event_authorization_msg(vrel_session_t *session, const zv_mgmt_msg_t *msg, int from_query,
                                 int channel, int query_channel) {
    if (session == nullptr || msg == nullptr)
        return -1;
    const char *query = msg->values[ZV_MGMT_ARG_Query];
    const char *answer = msg->values[ZV_MGMT_ARG_QueryResponse];
    if (strcmp(query, "AUTHORIZATION") != 0) {
        zv_log("got unexpected management query response \"%s\"", query);
        return -1;
    }
    // Outside the wait the answer is a late or stray one, whatever its channel.
    if (session->error.code != 0 || vrel_session_state_get(session) != VREL_SESSION_AUTH_SENT)
        return vrel_event_authorization_reply(session, answer); // logs it as unexpected
    if (!from_query) {
        if (query_channel >= 0)
            zv_err("management AUTHORIZATION query response \"%s\" from channel %d ignored: the "
                   "query went to channel %d",
                   answer, channel, query_channel);
        else
            zv_err("management AUTHORIZATION query response \"%s\" from channel %d ignored: the "
                   "query did not go there",
                   answer, channel);
        return -1;
    }
    const char *sid = msg->values[ZV_MGMT_ARG_SessionId];
    const char *uuid = session->head.uuid != nullptr ? session->head.uuid : "";
    // A message without a session id is accepted. Otherwise the first 36 characters must agree,
    // the same length that write_auth_query() sends. For a session without a uuid, any id given is
    // a mismatch.
    if (sid[0] != '\0' && strncmp(sid, uuid, 36) != 0) {
        zv_err("management AUTHORIZATION query response for session %.36s ignored", sid);
        return -1;
    }
    return vrel_event_authorization_reply(session, answer);
}

// Leaves out the event being handled, which vrel_event_queue_pending() includes. Either number may
// be out of date by the time the caller uses it.
size_t vrel_event_queue_size(vrel_event_queue_t *queue) {
    if (queue == nullptr)
        return 0;
    zv_mutex_acquire(&queue->lock);
    size_t n = queue->size;
    zv_mutex_release(&queue->lock);
    return n;
}

uint64_t vrel_event_queue_pending(vrel_event_queue_t *queue) {
    if (queue == nullptr)
        return 0;
    zv_mutex_acquire(&queue->lock);
    uint64_t n = queue->pending;
    zv_mutex_release(&queue->lock);
    return n;
}

// Passes the events left after shutdown to fn in posting order, for instance to release their
// data, and returns their number. On a queue still open it takes nothing and returns 0. The list
// is detached under the lock but fn runs without it, so fn may call the queue's functions. The
// nodes are freed here, the data is up to fn.
size_t vrel_event_queue_take_unhandled(vrel_event_queue_t *queue, vrel_event_unhandled_fn_t fn,
                                       void *arg) {
    if (queue == nullptr || fn == nullptr)
        return 0;
    zv_mutex_acquire(&queue->lock);
    vrel_event_t *taken = nullptr;
    size_t n = 0;
    if (queue->shutdown) {
        taken = queue->head;
        n = queue->size;
        queue->head = queue->tail = nullptr;
        queue->size = 0;
        queue->reports[0] = queue->reports[1] = 0;
        // An event still in its handler stays counted. With three queued and one being handled,
        // pending goes from 4 to 1, and queue_done() later brings it to 0.
        queue->pending = queue->pending > n ? queue->pending - n : 0;
        if (queue->pending == 0)
            zv_cond_signal_all(&queue->idle);
    }
    zv_mutex_release(&queue->lock);
    while (taken != nullptr) {
        vrel_event_t *next = taken->next;
        fn(taken->type, taken->data, arg);
        free(taken);
        taken = next;
    }
    return n;
}

/*
 * eventq.cpp - the work loop's event queue pair (see eventq.h).
 */
#include "eventq.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Indexed directly by event type, so the order must follow the EVQ_SOURCE_* values; a new type
// needs its name at the same position.
const char *const kSourceNames[] = {"**Invalid**",
                                    "Source XMIT",
                                    "Source XMIT_ABORT",
                                    "Source XMITTED_LASTBLOCK",
                                    "Source XMIT_STOPPED",
                                    "Source XMIT_CANCEL",
                                    "Source XMIT_NOXFER_DISP_DONE"};

const char *const kSinkNames[] = {
    "**Invalid**",       "Sink RECV",        "Sink RECV_ABORT",   "Sink RECV_ALLBLOCKS_WRITTEN",
    "Sink RECV_STOPPED", "Sink RECV_CANCEL", "Sink RECV_CANCEL2", "Sink RECV_NOXFER_DISP_DONE"};

/* Both cancel requests carry a heap name. */
constexpr uint32_t kNameType = 5;

// Adapter that lets the queues free leftover events, with any name they own, when eventq_destroy
// finishes them.
void destroy_event(void *data) {
    eventq_event_free(static_cast<eventq_event_t *>(data));
}

// On -1 the event is not freed, so it still belongs to the caller.
int post(eventq_t *q, queue_t *queue, uint32_t *mirror, eventq_event_t *ev) {
    if (q == nullptr || ev == nullptr || !q->ready)
        return -1;
    zv::mutex_guard g(&q->lock);
    // The add comes before the stamping, so a refused event uses up no id and one that is already
    // queued keeps the id it has.
    if (queue_add_data(queue, ev, &ev->elem) != 0)
        return -1;
    ev->id = q->next_id++;
    // Stored while the lock is held, so mirror updates happen in the same order as the queue
    // changes they reflect.
    __atomic_store_n(mirror, queue->len, __ATOMIC_RELEASE);
    return static_cast<int>(ev->id);
}

// A fetched event has left the queue, so eventq_destroy will no longer free it; that falls to the
// caller.
eventq_event_t *fetch(eventq_t *q, queue_t *queue, uint32_t *mirror) {
    if (q == nullptr || !q->ready)
        return nullptr;
    zv::mutex_guard g(&q->lock);
    auto *ev = static_cast<eventq_event_t *>(queue_deque_data(queue));
    __atomic_store_n(mirror, queue->len, __ATOMIC_RELEASE);
    return ev;
}

uint32_t qlen(eventq_t *q, const queue_t *queue) {
    if (q == nullptr || !q->ready)
        return 0;
    zv::mutex_guard g(&q->lock);
    return queue_len(queue);
}

} // namespace

extern "C" {

int eventq_init(eventq_t *q) {
    if (q == nullptr)
        return EINVAL;
    memset(q, 0, sizeof(*q));
    // If this fails, ready is still 0 from the memset, so later calls on the pair return early
    // without touching the lock.
    int rc = zv_mutex_init(&q->lock);
    if (rc != 0)
        return rc;
    queue_init(&q->req, destroy_event);
    queue_init(&q->rsp, destroy_event);
    q->next_id = 1;
    q->ready = 1;
    return 0;
}

void eventq_destroy(eventq_t *q) {
    if (q == nullptr || !q->ready)
        return;
    {
        // The inner scope releases the guard before the mutex is destroyed below; a mutex must not
        // be destroyed while held.
        zv::mutex_guard g(&q->lock);
        queue_fini(&q->req);
        queue_fini(&q->rsp);
        __atomic_store_n(&q->req_len, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&q->rsp_len, 0u, __ATOMIC_RELEASE);
        q->ready = 0;
    }
    zv_mutex_destroy(&q->lock);
}

eventq_event_t *eventq_event_new(uint32_t type, void *data) {
    auto *ev = static_cast<eventq_event_t *>(calloc(1, sizeof(eventq_event_t)));
    if (ev != nullptr) {
        ev->type = type;
        ev->data = data;
    }
    return ev;
}

void eventq_event_free(eventq_event_t *ev) {
    if (ev == nullptr)
        return;
    // Other types carry an item the event does not own or an id stored in the pointer, neither of
    // which may be freed here.
    if (ev->type == kNameType)
        free(ev->data);
    free(ev);
}

int eventq_req_post(eventq_t *q, eventq_event_t *ev) {
    if (q == nullptr)
        return -1;
    const int id = post(q, &q->req, &q->req_len, ev);
    // After the lock: the data thread looks under it, so it either saw this request or is
    // armed now and its wait returns.
    if (id >= 0)
        vrel_dthread_wake(q->req_wake);
    return id;
}

int eventq_rsp_post(eventq_t *q, eventq_event_t *ev) {
    return q != nullptr ? post(q, &q->rsp, &q->rsp_len, ev) : -1;
}

eventq_event_t *eventq_req_fetch(eventq_t *q) {
    return q != nullptr ? fetch(q, &q->req, &q->req_len) : nullptr;
}

eventq_event_t *eventq_rsp_fetch(eventq_t *q) {
    return q != nullptr ? fetch(q, &q->rsp, &q->rsp_len) : nullptr;
}

// A post that has not yet stored the mirror is missed by this call and found by a later one, so
// callers must keep polling.
eventq_event_t *check_req_event(eventq_t *q) {
    return eventq_tentative_req_qlen(q) == 0 ? nullptr : eventq_req_fetch(q);
}

eventq_event_t *check_rsp_event(eventq_t *q) {
    return eventq_tentative_rsp_qlen(q) == 0 ? nullptr : eventq_rsp_fetch(q);
}

uint32_t eventq_req_qlen(eventq_t *q) {
    return q != nullptr ? qlen(q, &q->req) : 0;
}

uint32_t eventq_rsp_qlen(eventq_t *q) {
    return q != nullptr ? qlen(q, &q->rsp) : 0;
}

uint32_t eventq_tentative_req_qlen(const eventq_t *q) {
    return q != nullptr ? __atomic_load_n(&q->req_len, __ATOMIC_ACQUIRE) : 0;
}

uint32_t eventq_tentative_rsp_qlen(const eventq_t *q) {
    return q != nullptr ? __atomic_load_n(&q->rsp_len, __ATOMIC_ACQUIRE) : 0;
}

const char *eventq_source_evname(uint32_t type) {
    // The table has 7 names: type 6 gives the last one and type 7 gives NULL.
    return type < sizeof(kSourceNames) / sizeof(kSourceNames[0]) ? kSourceNames[type] : nullptr;
}

const char *eventq_sink_evname(uint32_t type) {
    return type < sizeof(kSinkNames) / sizeof(kSinkNames[0]) ? kSinkNames[type] : nullptr;
}

} // extern "C"

/*
 * zv_queue.cpp - blocking FIFO queue of pointers.
 */
#include "zv_queue.h"

#include <errno.h>
#include <stdlib.h>

#include "zv_log.h"

namespace {

/*
 * Counts the calling thread as inside a call on |q| for its whole lifetime,
 * from before the lock is touched until after it is let go; destroy waits
 * for the count to drop so that it never destroys a lock in use.
 */
class queue_user {
public:
    explicit queue_user(zv_concurrent_queue_t *q) : q_(q) {
        __atomic_add_fetch(&q_->users, 1, __ATOMIC_SEQ_CST);
    }
    ~queue_user() { __atomic_sub_fetch(&q_->users, 1, __ATOMIC_SEQ_CST); }
    queue_user(const queue_user &) = delete;
    queue_user &operator=(const queue_user &) = delete;

private:
    zv_concurrent_queue_t *q_;
};

/* Takes the queue lock, waiting or not; the guard holds it on success. */
int take(zv::mutex_guard &lock, bool wait) {
    return wait ? lock.lock() : lock.try_lock();
}

bool bounded(const zv_concurrent_queue_t *q) {
    return q->capacity != 0;
}

bool full(const zv_concurrent_queue_t *q) {
    return bounded(q) && zv_list_size(q->items) >= q->capacity;
}

bool empty(const zv_concurrent_queue_t *q) {
    return zv_list_size(q->items) == 0;
}

/* A busy lock is a passing state: say "try again", never "shut down". */
int try_lock_result(int err) {
    return err == EBUSY ? -EAGAIN : -err;
}

/* Waits on |cond| at most |usec| (|timed|) or without limit. */
int wait_on(zv_cond_t *cond, bool timed, uint64_t usec) {
    if (!timed)
        return zv_cond_wait(cond);
    struct timeval rel;
    rel.tv_sec = static_cast<time_t>(usec / 1000000);
    rel.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return zv_cond_timedwait(cond, &rel);
}

/*
 * Waits with the lock held until the queue holds an item or is shut down.
 * Returns 0 when an item is there, -EBUSY when shut down and empty,
 * -ETIMEDOUT when a timed wait ran out with the queue empty, or the wait's
 * error negated.
 */
int wait_for_item(zv_concurrent_queue_t *q, bool timed, uint64_t usec) {
    while (empty(q) && !q->shutdown) {
        int rc = wait_on(&q->not_empty, timed, usec);
        if (rc == ETIMEDOUT) {
            if (empty(q) && !q->shutdown)
                return -ETIMEDOUT;
        } else if (rc != 0) {
            return -rc;
        }
    }
    return empty(q) ? -EBUSY : 0;
}

/* Appends up to |count| items under the lock; see zv_concurrent_batch_enqueue. */
int append_batch(zv_concurrent_queue_t *q, void **items, int count) {
    int appended = 0;
    int err = 0;
    while (appended < count && !full(q)) {
        err = zv_list_push_back(q->items, items[appended]);
        if (err != 0)
            break;
        appended++;
    }
    if (appended > 0) {
        /* Several items may feed several waiting consumers. */
        if (appended > 1)
            zv_cond_signal_all(&q->not_empty);
        else
            zv_cond_signal(&q->not_empty);
        return appended;
    }
    return err != 0 ? -err : -EAGAIN;
}

/* Takes up to |count| items under the lock and wakes producers. */
int take_batch(zv_concurrent_queue_t *q, void **items, int count) {
    int taken = 0;
    while (taken < count && !empty(q))
        items[taken++] = zv_list_pop_front(q->items);
    if (taken > 0 && bounded(q)) {
        if (taken > 1)
            zv_cond_signal_all(&q->not_full);
        else
            zv_cond_signal(&q->not_full);
    }
    return taken;
}

// With the queue locked: when |wait|, waits while the queue is full. 0 when
// the caller may add (the queue may still be full when not waiting), -EBUSY
// once shut down, or the negated wait error.
int wait_for_room(zv_concurrent_queue_t *q, bool wait) {
    while (wait && full(q) && !q->shutdown) {
        int rc = zv_cond_wait(&q->not_full);
        if (rc != 0)
            return -rc;
    }
    return q->shutdown ? -EBUSY : 0;
}

int enqueue(zv_concurrent_queue_t *q, void *item, bool wait) {
    if (q == nullptr || item == nullptr)
        return -EINVAL;
    queue_user user(q);
    zv::mutex_guard lock(&q->lock, std::defer_lock);
    if (take(lock, wait) != 0)
        return wait ? -lock.error() : try_lock_result(lock.error());
    int room = wait_for_room(q, wait);
    if (room != 0)
        return room;
    if (full(q))
        return -EAGAIN;
    int rc = zv_list_push_back(q->items, item);
    if (rc != 0)
        return -rc;
    zv_cond_signal(&q->not_empty);
    return 0;
}

int batch_enqueue(zv_concurrent_queue_t *q, void **items, int count, bool wait) {
    if (q == nullptr || items == nullptr || count <= 0)
        return -EINVAL;
    queue_user user(q);
    zv::mutex_guard lock(&q->lock, std::defer_lock);
    if (take(lock, wait) != 0)
        return wait ? -lock.error() : try_lock_result(lock.error());
    int room = wait_for_room(q, wait);
    if (room != 0)
        return room;
    if (!wait && full(q))
        return 0;
    return append_batch(q, items, count);
}

int dequeue(zv_concurrent_queue_t *q, void **item, bool timed, uint64_t usec) {
    if (q == nullptr || item == nullptr)
        return -EINVAL;
    *item = nullptr;
    queue_user user(q);
    zv::mutex_guard lock(&q->lock);
    if (lock.error() != 0)
        return -lock.error();
    int rc = wait_for_item(q, timed, usec);
    if (rc != 0)
        return rc;
    take_batch(q, item, 1);
    return 0;
}

int batch_dequeue(zv_concurrent_queue_t *q, void **items, int count, bool timed, uint64_t usec) {
    if (q == nullptr || (items == nullptr && count > 0))
        return -EINVAL;
    queue_user user(q);
    zv::mutex_guard lock(&q->lock);
    if (lock.error() != 0)
        return -lock.error();
    int rc = wait_for_item(q, timed, usec);
    if (rc != 0)
        return rc;
    return count > 0 ? take_batch(q, items, count) : 0;
}

} // namespace

extern "C" {

zv_concurrent_queue_t *zv_concurrent_queue_create(zv_list_free_func_t free_cb, uint64_t capacity) {
    auto *q = static_cast<zv_concurrent_queue_t *>(calloc(1, sizeof(zv_concurrent_queue_t)));
    if (q == nullptr)
        return nullptr;
    if (zv_list_create(&q->items, free_cb) != 0) {
        free(q);
        return nullptr;
    }
    zv_mutex_init(&q->lock);
    if (zv_cond_init(&q->not_empty, &q->lock) != 0) {
        zv_mutex_destroy(&q->lock);
        zv_list_destroy(q->items);
        free(q);
        return nullptr;
    }
    if (zv_cond_init(&q->not_full, &q->lock) != 0) {
        zv_cond_destroy(&q->not_empty);
        zv_mutex_destroy(&q->lock);
        zv_list_destroy(q->items);
        free(q);
        return nullptr;
    }
    q->capacity = capacity;
    return q;
}

int zv_concurrent_enqueue(zv_concurrent_queue_t *queue, void *item) {
    return enqueue(queue, item, true);
}

int zv_concurrent_try_enqueue(zv_concurrent_queue_t *queue, void *item) {
    return enqueue(queue, item, false);
}

int zv_concurrent_batch_enqueue(zv_concurrent_queue_t *queue, void **items, int count) {
    return batch_enqueue(queue, items, count, true);
}

int zv_concurrent_batch_try_enqueue(zv_concurrent_queue_t *queue, void **items, int count) {
    return batch_enqueue(queue, items, count, false);
}

int zv_concurrent_dequeue(zv_concurrent_queue_t *queue, void **item) {
    return dequeue(queue, item, false, 0);
}

int zv_concurrent_dequeue_timed(zv_concurrent_queue_t *queue, void **item, uint64_t usec) {
    return dequeue(queue, item, true, usec);
}

int zv_concurrent_batch_dequeue(zv_concurrent_queue_t *queue, void **items, int count) {
    return batch_dequeue(queue, items, count, false, 0);
}

int zv_concurrent_batch_dequeue_timed(zv_concurrent_queue_t *queue, void **items, int count,
                                      uint64_t usec) {
    return batch_dequeue(queue, items, count, true, usec);
}

uint64_t zv_concurrent_queue_size(zv_concurrent_queue_t *queue) {
    if (queue == nullptr)
        return 0;
    queue_user user(queue);
    zv::mutex_guard lock(&queue->lock);
    return zv_list_size(queue->items);
}

int zv_concurrent_queue_isfull(zv_concurrent_queue_t *queue) {
    if (queue == nullptr)
        return 1;
    if (!bounded(queue))
        return 0;
    queue_user user(queue);
    zv::mutex_guard lock(&queue->lock);
    return full(queue) ? 1 : 0;
}

int zv_concurrent_queue_shutdown(zv_concurrent_queue_t *queue) {
    if (queue == nullptr)
        return -EINVAL;
    queue_user user(queue);
    zv::mutex_guard lock(&queue->lock);
    if (lock.error() != 0)
        return -lock.error();
    queue->shutdown = 1;
    zv_cond_signal_all(&queue->not_empty);
    zv_cond_signal_all(&queue->not_full);
    return 0;
}

int zv_concurrent_queue_is_shutdown(zv_concurrent_queue_t *queue) {
    if (queue == nullptr)
        return 1;
    queue_user user(queue);
    zv::mutex_guard lock(&queue->lock);
    return queue->shutdown;
}

int zv_concurrent_queue_destroy(zv_concurrent_queue_t **pqueue) {
    if (pqueue == nullptr || *pqueue == nullptr)
        return -EINVAL;
    zv_concurrent_queue_t *q = *pqueue;
    {
        queue_user user(q);
        zv::mutex_guard lock(&q->lock);
        if (lock.error() != 0)
            return -lock.error();
        if (!q->shutdown || q->destroying)
            return -EBUSY;
        q->destroying = 1;
    }
    /*
     * Threads still inside a call were woken by the shut-down and leave
     * without waiting again; only once the last of them has let go of the
     * lock may the lock and the record go.
     */
    while (__atomic_load_n(&q->users, __ATOMIC_SEQ_CST) != 0)
        zv_thread_sleep(1);

    zv_cond_destroy(&q->not_empty);
    zv_cond_destroy(&q->not_full);
    zv_mutex_destroy(&q->lock);
    zv_list_destroy(q->items);
    free(q);
    *pqueue = nullptr;
    return 0;
}

} // extern "C"

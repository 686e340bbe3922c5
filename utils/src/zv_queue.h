/*
 * zv_queue.h - blocking FIFO queue of pointers for handing work between
 * threads.
 *
 * A queue is optionally bounded (capacity 0 means unbounded). Producers wait
 * while a bounded queue is full; consumers wait while it is empty. Shutting a
 * queue down is final: it wakes every waiter, producers get -EBUSY from then
 * on, and consumers drain what is left before they get -EBUSY too.
 *
 * Results: 0 or a positive count for success; otherwise a negated errno
 * value: -EINVAL bad arguments, -EBUSY shut down, -ENOMEM, -EAGAIN full
 * queue / busy lock / nothing taken, -ETIMEDOUT time-out. Every failure is
 * negative.
 *
 * Ownership: queued items are non-NULL pointers owned by the queue; the
 * queue's item-free callback (free() when none) releases the items still
 * queued when the queue is destroyed. A dequeued item is the caller's. An
 * item whose enqueue fails stays the caller's.
 *
 * Every operation runs under the queue's own lock; any thread may call any
 * operation, except that zv_concurrent_queue_destroy must be the last call
 * anyone makes on the queue.
 */
#ifndef ZV_QUEUE_H
#define ZV_QUEUE_H

#include <stdint.h>

#include "zv_defs.h"
#include "zv_list.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Blocking FIFO queue (heap record). */
typedef struct zv_concurrent_queue {
    zv_list_t *items;    /* the queued pointers, owned by the queue */
    zv_mutex_t lock;     /* guards every field */
    zv_cond_t not_empty; /* signalled when items arrive or on shut-down */
    zv_cond_t not_full;  /* signalled when a bounded queue frees room or on shut-down */
    int shutdown;        /* 1 once shut down */
    uint64_t capacity;   /* most items queued at once (items); 0 unbounded */
    int users;           /* threads inside a queue call (atomic); destroy waits for them */
    int destroying;      /* 1 once zv_concurrent_queue_destroy has begun */
} zv_concurrent_queue_t;

/*
 * Creates an open queue holding at most |capacity| items (0: unbounded).
 * |free_cb| releases items still queued at destroy (NULL: free()).
 * Returns the queue, released with zv_concurrent_queue_destroy, or NULL when
 * memory runs out.
 */
ZV_EXPORT zv_concurrent_queue_t *zv_concurrent_queue_create(zv_list_free_func_t free_cb,
                                                            uint64_t capacity);

/*
 * Appends |item|, waiting while a bounded queue is full, and wakes a
 * consumer. Returns 0 (the queue owns |item|); -EINVAL for a NULL queue or
 * item; -EBUSY once shut down (also when the shut-down happens during the
 * wait); -ENOMEM. On failure |item| stays the caller's.
 */
ZV_EXPORT int zv_concurrent_enqueue(zv_concurrent_queue_t *queue, void *item);

/*
 * Appends |item| without ever waiting. Returns 0 (the queue owns |item|);
 * -EINVAL for a NULL queue or item; -EAGAIN when another thread holds the
 * queue's lock at that moment (logged at LOG) or the bounded queue is full;
 * -EBUSY once shut down; -ENOMEM. On failure |item| stays the caller's.
 */
ZV_EXPORT int zv_concurrent_try_enqueue(zv_concurrent_queue_t *queue, void *item);

/*
 * Appends items[0..count-1] in order, first waiting while the bounded queue
 * is full, until all are in, the queue is full again or an append fails (a
 * NULL item fails with EINVAL); wakes consumers once. Returns the number
 * appended (those items belong to the queue, the rest stay the caller's);
 * when none could be appended, the negated error of the failed append, or
 * -EAGAIN. -EINVAL for a NULL queue or array or a |count| of 0 or less;
 * -EBUSY once shut down.
 */
ZV_EXPORT int zv_concurrent_batch_enqueue(zv_concurrent_queue_t *queue, void **items, int count);

/*
 * As zv_concurrent_batch_enqueue without waiting: -EAGAIN when another thread
 * holds the lock at that moment (logged at LOG); -EBUSY once shut down;
 * otherwise the number appended, 0 when the queue is full.
 */
ZV_EXPORT int zv_concurrent_batch_try_enqueue(zv_concurrent_queue_t *queue, void **items,
                                              int count);

/*
 * Takes the front item into |*item|, waiting while the queue is empty and
 * open, and wakes a producer of a bounded queue. Returns 0 (the caller owns
 * the item); -EINVAL for a NULL queue or |item|; -EBUSY when the queue is
 * shut down and empty (a shut-down queue still hands out what it holds).
 */
ZV_EXPORT int zv_concurrent_dequeue(zv_concurrent_queue_t *queue, void **item);

/*
 * As zv_concurrent_dequeue, but each wait lasts at most |usec| microseconds.
 * When a wait times out with the queue still empty, returns -ETIMEDOUT with
 * |*item| NULL. A wake-up that finds the queue still empty (another consumer
 * was faster) waits again for the full time.
 */
ZV_EXPORT int zv_concurrent_dequeue_timed(zv_concurrent_queue_t *queue, void **item, uint64_t usec);

/*
 * Waits as zv_concurrent_dequeue, then takes up to |count| front items into
 * items[0..], in order. Returns the number taken (0 for a |count| of 0 or
 * less, after the wait); -EINVAL for a NULL queue, or a NULL |items| with a
 * positive |count|; -EBUSY when shut down and empty.
 */
ZV_EXPORT int zv_concurrent_batch_dequeue(zv_concurrent_queue_t *queue, void **items, int count);

/*
 * As zv_concurrent_batch_dequeue with the timed waits of
 * zv_concurrent_dequeue_timed: the number taken, or -ETIMEDOUT when a wait
 * timed out with nothing taken.
 */
ZV_EXPORT int zv_concurrent_batch_dequeue_timed(zv_concurrent_queue_t *queue, void **items,
                                                int count, uint64_t usec);

/* Number of queued items, read under the lock; 0 for NULL. */
ZV_EXPORT uint64_t zv_concurrent_queue_size(zv_concurrent_queue_t *queue);

/* 1 when the queue is bounded and at capacity; 0 when unbounded; 1 for NULL. */
ZV_EXPORT int zv_concurrent_queue_isfull(zv_concurrent_queue_t *queue);

/*
 * Shuts the queue down for good and wakes every waiter. Returns 0 (also when
 * already shut down); -EINVAL for NULL.
 */
ZV_EXPORT int zv_concurrent_queue_shutdown(zv_concurrent_queue_t *queue);

/* 1 once shut down, else 0; 1 for NULL. */
ZV_EXPORT int zv_concurrent_queue_is_shutdown(zv_concurrent_queue_t *queue);

/*
 * Destroys a shut-down queue: waits until no other thread is inside a call on
 * it (after shut-down none of them waits, so this is brief), frees the items
 * still queued through the item-free callback, releases the lock, conditions
 * and record, and clears |*pqueue|. Returns 0; -EINVAL for a NULL |pqueue| or
 * |*pqueue|; -EBUSY when the queue is not shut down (it stays usable) or
 * another thread is already destroying it.
 */
ZV_EXPORT int zv_concurrent_queue_destroy(zv_concurrent_queue_t **pqueue);

ZV_END_DECLS

#endif /* ZV_QUEUE_H */

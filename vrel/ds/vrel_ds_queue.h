/*
 * vrel_ds_queue.h - the work loops' item queue: a doubly linked queue whose
 * elements may be embedded in the queued record, and the table of named
 * queues with admission thresholds that each work loop keeps.
 *
 * An element is either allocated by the queue (kind 1, freed when it is
 * removed) or supplied by the caller (kind 2, embedded in the queued
 * record, never freed by the queue). An element is in at most one queue at
 * a time and its |parent| names that queue; a removed element has its four
 * links cleared. A record that embeds its element at its start passes
 * itself both as the datum and as the element.
 *
 * Ownership: a queued datum belongs to the queue it is in; queue_destroy
 * hands each non-null datum to the queue's destroy callback (which may do
 * nothing, for data owned elsewhere). Moving an embedded element between
 * queues allocates nothing.
 *
 * Threads: a queue has no lock. The work loop's queue mutex guards the
 * queues that other threads touch (lock order: the data session's ds_mutex
 * before the queue mutex); the loop's own queues are used on its task
 * thread only. queue_foreach_data reads an element's |next| after the
 * callback returns, so the callback must not remove the element it is
 * given.
 */
#ifndef VREL_DS_QUEUE_H
#define VREL_DS_QUEUE_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Element kinds. */
#define QUEUE_ELEM_ALLOCATED 1u /* made by the queue; freed on removal */
#define QUEUE_ELEM_EMBEDDED 2u  /* the caller's; never freed by the queue */

typedef struct queue queue_t;
typedef struct queue_elem queue_elem_t;

/* A datum's destroy callback. */
typedef void (*queue_destroy_fn)(void *data);
/* A match test: non-zero when |data| matches |a| and |b|. */
typedef int (*queue_match_fn)(void *data, void *a, void *b);
/* A visitor. */
typedef void (*queue_visit_fn)(void *data, void *a, void *b);

/* A queue element. */
struct queue_elem {
    queue_elem_t *next; /* towards the tail */
    queue_elem_t *prev; /* towards the head */
    void *data;         /* the queued datum */
    queue_t *parent;    /* the queue the element is in; NULL when in none */
    uint32_t kind;      /* QUEUE_ELEM_* */
};

/* A queue (heap or embedded in an owner's record). */
struct queue {
    uint32_t len;             /* elements between head and tail; changed and read atomically
                                 (relaxed): statistics read it from other threads */
    queue_elem_t *head;       /* first element, NULL when empty */
    queue_elem_t *tail;       /* last element, NULL when empty */
    queue_destroy_fn destroy; /* called by queue_destroy for each non-null datum */
};

/* A zeroed heap queue with |destroy| (may be NULL); NULL when memory is short. */
queue_t *queue_create(queue_destroy_fn destroy);

/* Empties a caller-held queue (nothing freed) and sets its callback. */
void queue_init(queue_t *q, queue_destroy_fn destroy);

/*
 * Appends |data| at the tail. With |elem| the caller's element becomes kind
 * 2 (it must be in no queue); without one an element is allocated (kind 1).
 * Returns 0; -1 when no element can be allocated, |q| is NULL, or |elem| is
 * already in a queue (nothing changes).
 */
int queue_add_data(queue_t *q, void *data, queue_elem_t *elem);

/* As queue_add_data, at the head. */
int queue_insert_data(queue_t *q, void *data, queue_elem_t *elem);

/* Removes the head and returns its datum; NULL for an empty or NULL queue. */
void *queue_deque_data(queue_t *q);

/*
 * Removes |elem| from |q| and returns its datum; NULL when |q| or |elem| is
 * NULL, the queue is empty, or the element is not in |q| (nothing changes).
 */
void *queue_rem_elem(queue_t *q, queue_elem_t *elem);

/* Removes the first element (head to tail) whose non-null datum matches; its datum or NULL. */
void *queue_rem_data(queue_t *q, queue_match_fn match, void *a, void *b);

/* As queue_rem_data without removing. */
void *queue_search_data(queue_t *q, queue_match_fn match, void *a, void *b);

/* 1 when |elem|'s parent is |q|, else 0. */
int queue_member(const queue_t *q, const queue_elem_t *elem);

/* Number of elements; 0 for NULL. */
uint32_t queue_len(const queue_t *q);

/* Datum at the head or the tail, or NULL. */
void *queue_head_data_ref(const queue_t *q);
void *queue_tail_data_ref(const queue_t *q);

/* Datum of the |n|-th element counting from 1; NULL when |n| is 0 or above the length. */
void *queue_pos_data_ref(const queue_t *q, uint32_t n);

/* Calls |fn| for each non-null datum, head to tail. */
void queue_foreach_data(queue_t *q, queue_visit_fn fn, void *a, void *b);

/* The queue |elem| is in, or NULL. */
queue_t *queue_elem_parent_q(const queue_elem_t *elem);

/*
 * Removes every element head to tail, calling |destroy| on each non-null
 * datum after unlinking it, then frees |q| itself. Only for heap queues
 * (queue_create); NULL is ignored.
 */
void queue_destroy(queue_t *q);

/* As queue_destroy for a caller-held queue: emptied, not freed. */
void queue_fini(queue_t *q);

/* ---- Named queue tables ------------------------------------------------ */

/*
 * One row of a work loop's queue table. The loops keep their rows in a
 * table in queue-id order (source_que_table, sink_que_table); the
 * thresholds are read from the table at run time.
 */
typedef struct vrel_ds_qtab_row {
    uint64_t id;              /* queue id (the row's index) */
    const char *name;         /* "SOURCE_NEW_Q", ... */
    queue_t *q;               /* the queue, made by vrel_ds_qtab_create */
    uint32_t threshold;       /* admission threshold; 0 none */
    queue_destroy_fn destroy; /* the queue's datum destroy callback */
} vrel_ds_qtab_row_t;

/*
 * Makes the queue of each of the |n| rows with the row's callback.
 * Returns 0; ENOMEM (the queues made so far are destroyed again, every
 * |q| NULL).
 */
ZV_EXPORT int vrel_ds_qtab_create(vrel_ds_qtab_row_t *rows, uint32_t n);

/* Destroys the queues of the |n| rows in table order (data to their callbacks); |q| cleared. */
ZV_EXPORT void vrel_ds_qtab_destroy(vrel_ds_qtab_row_t *rows, uint32_t n);

/* 1 when the row's queue admits another datum: no threshold, or its length below it. */
ZV_EXPORT int vrel_ds_qtab_admits(const vrel_ds_qtab_row_t *row);

/* The row whose queue holds |elem|, or NULL (an element in none, or in a foreign queue). */
ZV_EXPORT const vrel_ds_qtab_row_t *vrel_ds_qtab_row_of(const vrel_ds_qtab_row_t *rows, uint32_t n,
                                                        const queue_elem_t *elem);

/*
 * Moves the embedded element |elem| from the queue it is in to the tail of
 * |to| (no allocation). Returns 0; -1 when |elem| is in no queue or |to| is
 * NULL (nothing changes).
 */
ZV_EXPORT int vrel_ds_queue_move(queue_elem_t *elem, queue_t *to);

ZV_END_DECLS

#endif /* VREL_DS_QUEUE_H */

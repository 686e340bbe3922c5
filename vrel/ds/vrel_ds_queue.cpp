/*
 * vrel_ds_queue.cpp - the work loops' item queue (see vrel_ds_queue.h).
 */
#include "vrel_ds_queue.h"

#include <errno.h>
#include <stdlib.h>

namespace {

// Expects an element that is in no queue, which make_elem has checked, and overwrites its links
// without looking. In an empty queue the element becomes both head and tail.
void link_tail(queue_t *q, queue_elem_t *e) {
    e->next = nullptr;
    e->prev = q->tail;
    if (q->tail != nullptr)
        q->tail->next = e;
    else
        q->head = e;
    q->tail = e;
    e->parent = q;
    // Relaxed order is enough because the count publishes nothing: a thread that follows the links
    // needs the owner's mutex anyway.
    __atomic_fetch_add(&q->len, 1u, __ATOMIC_RELAXED);
}

void link_head(queue_t *q, queue_elem_t *e) {
    e->prev = nullptr;
    e->next = q->head;
    if (q->head != nullptr)
        q->head->prev = e;
    else
        q->tail = e;
    q->head = e;
    e->parent = q;
    __atomic_fetch_add(&q->len, 1u, __ATOMIC_RELAXED);
}

/* Unlinks |e| from |q|, clears its links and frees a queue-made element; its datum. */
void *unlink(queue_t *q, queue_elem_t *e) {
    // A missing neighbour means |e| is at that end, so the queue's own pointer moves instead. |e|
    // must be in |q|; this is not checked here.
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        q->head = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        q->tail = e->prev;
    __atomic_fetch_sub(&q->len, 1u, __ATOMIC_RELAXED);
    // Read before the fields are cleared and the element is possibly freed.
    void *data = e->data;
    e->next = nullptr;
    e->prev = nullptr;
    e->data = nullptr;
    // A NULL parent is what lets make_elem accept an embedded element again.
    e->parent = nullptr;
    if (e->kind == QUEUE_ELEM_ALLOCATED)
        free(e);
    return data;
}

queue_elem_t *make_elem(void *data, queue_elem_t *elem) {
    if (elem != nullptr) {
        // An element still in a queue is refused, since relinking it would break that queue's
        // chain. A new record must therefore start with |parent| NULL, as zeroed memory does.
        if (elem->parent != nullptr)
            return nullptr;
        elem->kind = QUEUE_ELEM_EMBEDDED;
    } else {
        elem = static_cast<queue_elem_t *>(calloc(1, sizeof(queue_elem_t)));
        if (elem == nullptr)
            return nullptr;
        elem->kind = QUEUE_ELEM_ALLOCATED;
    }
    elem->data = data;
    return elem;
}

queue_elem_t *find(const queue_t *q, queue_match_fn match, void *a, void *b) {
    if (q == nullptr || match == nullptr)
        return nullptr;
    // Elements with a NULL datum are skipped, so |match| is never called with NULL.
    for (queue_elem_t *e = q->head; e != nullptr; e = e->next)
        if (e->data != nullptr && match(e->data, a, b))
            return e;
    return nullptr;
}

void drain(queue_t *q) {
    // Takes the head afresh on each turn and unlinks before calling |destroy|, so the callback may
    // free a record that embeds its own element.
    while (q->head != nullptr) {
        void *data = unlink(q, q->head);
        if (data != nullptr && q->destroy != nullptr)
            q->destroy(data);
    }
}

} // namespace

queue_t *queue_create(queue_destroy_fn destroy) {
    auto *q = static_cast<queue_t *>(calloc(1, sizeof(queue_t)));
    if (q != nullptr)
        q->destroy = destroy;
    return q;
}

void queue_init(queue_t *q, queue_destroy_fn destroy) {
    if (q == nullptr)
        return;
    // Elements from earlier use are dropped without being unlinked, so this suits only a new or
    // already emptied queue.
    q->len = 0;
    q->head = nullptr;
    q->tail = nullptr;
    q->destroy = destroy;
}

int queue_add_data(queue_t *q, void *data, queue_elem_t *elem) {
    if (q == nullptr)
        return -1;
    queue_elem_t *e = make_elem(data, elem);
    if (e == nullptr)
        return -1;
    link_tail(q, e);
    return 0;
}

int queue_insert_data(queue_t *q, void *data, queue_elem_t *elem) {
    if (q == nullptr)
        return -1;
    queue_elem_t *e = make_elem(data, elem);
    if (e == nullptr)
        return -1;
    link_head(q, e);
    return 0;
}

void *queue_deque_data(queue_t *q) {
    if (q == nullptr || q->head == nullptr)
        return nullptr;
    // A NULL result can also be a queued NULL datum; queue_len tells the two apart.
    return unlink(q, q->head);
}

void *queue_rem_elem(queue_t *q, queue_elem_t *elem) {
    // The parent test matters most: unlinking through the wrong queue would change that queue's
    // ends and length while the element's real queue kept stale ones.
    if (q == nullptr || elem == nullptr || queue_len(q) == 0 || elem->parent != q)
        return nullptr;
    return unlink(q, elem);
}

void *queue_rem_data(queue_t *q, queue_match_fn match, void *a, void *b) {
    queue_elem_t *e = find(q, match, a, b);
    return e != nullptr ? unlink(q, e) : nullptr;
}

void *queue_search_data(queue_t *q, queue_match_fn match, void *a, void *b) {
    // The datum stays queued and still belongs to the queue.
    queue_elem_t *e = find(q, match, a, b);
    return e != nullptr ? e->data : nullptr;
}

int queue_member(const queue_t *q, const queue_elem_t *elem) {
    return q != nullptr && elem != nullptr && elem->parent == q;
}

uint32_t queue_len(const queue_t *q) {
    return q != nullptr ? __atomic_load_n(&q->len, __ATOMIC_RELAXED) : 0;
}

void *queue_head_data_ref(const queue_t *q) {
    return q != nullptr && q->head != nullptr ? q->head->data : nullptr;
}

void *queue_tail_data_ref(const queue_t *q) {
    return q != nullptr && q->tail != nullptr ? q->tail->data : nullptr;
}

void *queue_pos_data_ref(const queue_t *q, uint32_t n) {
    if (q == nullptr || n == 0 || n > queue_len(q))
        return nullptr;
    queue_elem_t *e = q->head;
    // Starts at 1 because the head is already the first element: n = 3 takes two steps.
    for (uint32_t i = 1; i < n && e != nullptr; i++)
        e = e->next;
    return e != nullptr ? e->data : nullptr;
}

void queue_foreach_data(queue_t *q, queue_visit_fn fn, void *a, void *b) {
    if (q == nullptr || fn == nullptr)
        return;
    for (queue_elem_t *e = q->head; e != nullptr; e = e->next)
        if (e->data != nullptr)
            fn(e->data, a, b);
}

queue_t *queue_elem_parent_q(const queue_elem_t *elem) {
    // As |parent| is cleared on removal, this also tells whether an embedded element is free to be
    // queued.
    return elem != nullptr ? elem->parent : nullptr;
}

void queue_destroy(queue_t *q) {
    if (q == nullptr)
        return;
    drain(q);
    free(q);
}

void queue_fini(queue_t *q) {
    if (q != nullptr)
        drain(q);
}

int vrel_ds_qtab_create(vrel_ds_qtab_row_t *rows, uint32_t n) {
    if (rows == nullptr)
        return EINVAL;
    for (uint32_t i = 0; i < n; i++) {
        rows[i].q = queue_create(rows[i].destroy);
        if (rows[i].q == nullptr) {
            // A failure at row i undoes only the rows before it; at i = 2 these are rows 0 and 1.
            // Row i's own pointer is already NULL.
            vrel_ds_qtab_destroy(rows, i);
            return ENOMEM;
        }
    }
    return 0;
}

void vrel_ds_qtab_destroy(vrel_ds_qtab_row_t *rows, uint32_t n) {
    if (rows == nullptr)
        return;
    for (uint32_t i = 0; i < n; i++) {
        queue_destroy(rows[i].q);
        // With the pointer cleared, a second call finds NULL, which queue_destroy ignores.
        rows[i].q = nullptr;
    }
}

int vrel_ds_qtab_admits(const vrel_ds_qtab_row_t *row) {
    if (row == nullptr || row->q == nullptr)
        return 0;
    // A threshold of 4 admits at lengths 0 to 3. This only tests and reserves nothing, so where
    // several threads add, the queue mutex must cover both this call and the add.
    return row->threshold == 0 || queue_len(row->q) < row->threshold;
}

const vrel_ds_qtab_row_t *vrel_ds_qtab_row_of(const vrel_ds_qtab_row_t *rows, uint32_t n,
                                              const queue_elem_t *elem) {
    if (rows == nullptr || elem == nullptr || elem->parent == nullptr)
        return nullptr;
    // Matches by queue address, so neither |id| nor the row order matters.
    for (uint32_t i = 0; i < n; i++)
        if (rows[i].q == elem->parent)
            return &rows[i];
    return nullptr;
}

int vrel_ds_queue_move(queue_elem_t *elem, queue_t *to) {
    if (elem == nullptr || to == nullptr || elem->parent == nullptr)
        return -1;
    queue_t *from = elem->parent;
    uint32_t kind = elem->kind;
    // Saved first, since unlink clears the element's datum.
    void *data = elem->data;
    // A queue-made element would be freed by unlink and then used again below, so it is refused
    // while still linked.
    if (kind != QUEUE_ELEM_EMBEDDED)
        return -1;
    unlink(from, elem);
    // Cannot fail at this point: |to| is not NULL, the element has just lost its parent and
    // nothing is allocated. When |to| is the queue it came from, the element simply goes to the
    // tail.
    return queue_add_data(to, data, elem);
}

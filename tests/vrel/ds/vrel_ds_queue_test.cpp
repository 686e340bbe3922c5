#include "vrel_ds_queue.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

namespace {

/* A record that embeds its element at its start, as items do. */
struct rec {
    queue_elem_t link;
    int id;
};

std::vector<int> g_destroyed;

void destroy_rec(void *p) {
    g_destroyed.push_back(static_cast<rec *>(p)->id);
    free(p);
}

void destroy_nothing(void *) {}

rec *new_rec(int id) {
    auto *r = static_cast<rec *>(calloc(1, sizeof(rec)));
    r->id = id;
    return r;
}

int match_id(void *data, void *a, void *) {
    return static_cast<rec *>(data)->id == *static_cast<int *>(a);
}

std::vector<int> ids(const queue_t *q) {
    std::vector<int> out;
    for (queue_elem_t *e = q->head; e != nullptr; e = e->next)
        out.push_back(e->data ? static_cast<rec *>(e->data)->id : -1);
    return out;
}

/* The invariants of a queue: len, head/tail ends, parents. */
void check(const queue_t *q) {
    uint32_t n = 0;
    const queue_elem_t *prev = nullptr;
    for (const queue_elem_t *e = q->head; e != nullptr; e = e->next) {
        EXPECT_EQ(prev, e->prev);
        EXPECT_EQ(q, e->parent);
        prev = e;
        n++;
    }
    EXPECT_EQ(prev, q->tail);
    EXPECT_EQ(q->len, n);
}

} // namespace

/* The positional edges, and the head/removal sequence of the edge cases. */
TEST(VrelDsQueue, PositionsAndRemovals) {
    queue_t *q = queue_create(destroy_rec);
    ASSERT_NE(nullptr, q);
    rec *r[3];
    for (int i = 0; i < 3; i++) {
        r[i] = new_rec(i + 1);
        ASSERT_EQ(0, queue_add_data(q, r[i], &r[i]->link));
    }
    check(q);
    EXPECT_EQ(nullptr, queue_pos_data_ref(q, 0));
    EXPECT_EQ(nullptr, queue_pos_data_ref(q, 4));
    EXPECT_EQ(r[2], queue_pos_data_ref(q, 3));
    EXPECT_EQ(r[2], queue_tail_data_ref(q));
    EXPECT_EQ(r[0], queue_head_data_ref(q));

    /* Take the head, then remove the new head by element and by match. */
    EXPECT_EQ(r[0], queue_deque_data(q));
    EXPECT_EQ(r[1], queue_rem_elem(q, &r[1]->link));
    int three = 3;
    EXPECT_EQ(r[2], queue_rem_data(q, match_id, &three, nullptr));
    EXPECT_EQ(0u, queue_len(q));
    EXPECT_EQ(nullptr, q->head);
    EXPECT_EQ(nullptr, q->tail);
    ASSERT_EQ(0, queue_add_data(q, r[0], &r[0]->link));
    EXPECT_EQ(r[0], queue_deque_data(q));
    EXPECT_EQ(nullptr, queue_deque_data(q));
    EXPECT_EQ(nullptr, queue_rem_elem(q, &r[0]->link));
    for (rec *x : r)
        free(x);
    queue_destroy(q);
}

/* Insert at the head, search, foreach, and an element that is in another queue. */
TEST(VrelDsQueue, InsertSearchForeach) {
    queue_t a, b;
    queue_init(&a, destroy_rec);
    queue_init(&b, destroy_rec);
    rec *x = new_rec(1), *y = new_rec(2);
    ASSERT_EQ(0, queue_add_data(&a, x, &x->link));
    ASSERT_EQ(0, queue_insert_data(&a, y, &y->link));
    EXPECT_EQ((std::vector<int>{2, 1}), ids(&a));
    /* An element already in a queue cannot be appended to another. */
    EXPECT_EQ(-1, queue_add_data(&b, x, &x->link));
    EXPECT_EQ(1, queue_member(&a, &x->link));
    EXPECT_EQ(0, queue_member(&b, &x->link));
    EXPECT_EQ(&a, queue_elem_parent_q(&x->link));
    int one = 1;
    EXPECT_EQ(x, queue_search_data(&a, match_id, &one, nullptr));
    EXPECT_EQ(2u, queue_len(&a));
    int sum = 0;
    queue_foreach_data(
        &a, [](void *d, void *s, void *) { *static_cast<int *>(s) += static_cast<rec *>(d)->id; },
        &sum, nullptr);
    EXPECT_EQ(3, sum);
    g_destroyed.clear();
    queue_fini(&a);
    EXPECT_EQ((std::vector<int>{2, 1}), g_destroyed);
    EXPECT_EQ(0u, queue_len(&a));
    queue_fini(&b);
}

/*
 * Queue-made elements are freed on removal; embedded ones never are and can
 * go to another queue at once; destroy skips a null datum.
 */
TEST(VrelDsQueue, ElementKindsAndDestroy) {
    queue_t *q = queue_create(destroy_rec);
    rec *x = new_rec(7);
    ASSERT_EQ(0, queue_add_data(q, x, nullptr)); /* queue-made element */
    EXPECT_EQ(QUEUE_ELEM_ALLOCATED, q->head->kind);
    EXPECT_EQ(x, queue_deque_data(q));
    ASSERT_EQ(0, queue_add_data(q, x, &x->link));
    EXPECT_EQ(QUEUE_ELEM_EMBEDDED, x->link.kind);
    EXPECT_EQ(x, queue_deque_data(q));
    EXPECT_EQ(nullptr, x->link.parent);
    queue_t *other = queue_create(destroy_rec);
    EXPECT_EQ(0, queue_add_data(other, x, &x->link));
    ASSERT_EQ(0, queue_add_data(q, nullptr, nullptr)); /* a NULL datum (an end mark) */
    g_destroyed.clear();
    queue_destroy(q);
    EXPECT_TRUE(g_destroyed.empty());
    queue_destroy(other);
    EXPECT_EQ((std::vector<int>{7}), g_destroyed);
    EXPECT_EQ(0u, queue_len(nullptr));
    EXPECT_EQ(nullptr, queue_deque_data(nullptr));
}

namespace {

/* A work loop's queue table, as the source loop lays out its first rows. */
vrel_ds_qtab_row_t make_rows(std::vector<vrel_ds_qtab_row_t> &rows) {
    rows = {
        {0, "ARG_Q", nullptr, 0, destroy_nothing}, {1, "NEW_Q", nullptr, 2, destroy_rec},
        {2, "READY_Q", nullptr, 0, destroy_rec},   {3, "RUNNING_Q", nullptr, 1, destroy_rec},
        {4, "DONE_Q", nullptr, 0, destroy_rec},
    };
    return rows[0];
}

struct Move {
    int item;
    int to; /* row */
    int rc;
};

} // namespace

/*
 * A table of moves between named queues: admission follows the thresholds,
 * every move keeps each item in exactly one queue, nothing is allocated for
 * a move, and at the end each queue's destroy callback owns what it holds.
 */
TEST(VrelDsQueue, TableOfMovesWithAdmissionAndOwnership) {
    std::vector<vrel_ds_qtab_row_t> rows;
    make_rows(rows);
    ASSERT_EQ(0, vrel_ds_qtab_create(rows.data(), static_cast<uint32_t>(rows.size())));
    rec *items[4];
    for (int i = 0; i < 4; i++)
        items[i] = new_rec(i + 1);

    /* NEW_Q admits two, then refuses. */
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(vrel_ds_qtab_admits(&rows[1]));
        ASSERT_EQ(0, queue_add_data(rows[1].q, items[i], &items[i]->link));
    }
    EXPECT_FALSE(vrel_ds_qtab_admits(&rows[1]));
    EXPECT_TRUE(vrel_ds_qtab_admits(&rows[2])); /* no threshold */

    const Move moves[] = {
        {1, 2, 0}, /* NEW -> READY */
        {2, 2, 0}, /* NEW -> READY */
        {1, 3, 0}, /* READY -> RUNNING (threshold 1) */
        {1, 4, 0}, /* RUNNING -> DONE */
        {2, 3, 0}, /* READY -> RUNNING */
    };
    for (const Move &m : moves) {
        rec *r = items[m.item - 1];
        const vrel_ds_qtab_row_t *from =
            vrel_ds_qtab_row_of(rows.data(), static_cast<uint32_t>(rows.size()), &r->link);
        ASSERT_NE(nullptr, from);
        ASSERT_TRUE(vrel_ds_qtab_admits(&rows[m.to])) << rows[m.to].name;
        queue_elem_t *before = &r->link;
        EXPECT_EQ(m.rc, vrel_ds_queue_move(&r->link, rows[m.to].q));
        EXPECT_EQ(before, rows[m.to].q->tail); /* the embedded element, no allocation */
        EXPECT_EQ(rows[m.to].q, r->link.parent);
        for (auto &row : rows)
            check(row.q);
    }
    /* RUNNING_Q is full now; NEW_Q admits again. */
    EXPECT_FALSE(vrel_ds_qtab_admits(&rows[3]));
    EXPECT_TRUE(vrel_ds_qtab_admits(&rows[1]));
    /* An item in no queue cannot be moved, and no row claims it. */
    EXPECT_EQ(-1, vrel_ds_queue_move(&items[2]->link, rows[1].q));
    EXPECT_EQ(nullptr, vrel_ds_qtab_row_of(rows.data(), 5, &items[2]->link));

    /* Arguments in ARG_Q are not the queue's to free. */
    ASSERT_EQ(0, queue_add_data(rows[0].q, items[3], nullptr));
    ASSERT_EQ(0, queue_add_data(rows[0].q, nullptr, nullptr)); /* the end mark */

    g_destroyed.clear();
    vrel_ds_qtab_destroy(rows.data(), static_cast<uint32_t>(rows.size()));
    EXPECT_EQ((std::vector<int>{2, 1}), g_destroyed); /* RUNNING_Q's, then DONE_Q's */
    for (auto &row : rows)
        EXPECT_EQ(nullptr, row.q);
    free(items[2]);
    free(items[3]);
}

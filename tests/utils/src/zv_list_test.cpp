/*
 * Exercises the linked list of zv_list.h, walking it in both directions after changes so that a
 * broken next or prev link shows up. The fixture creates a list without a free callback, fills it
 * with heap ints and destroys it in TearDown; an item taken out no longer belongs to the list, so
 * the test frees it. Tests outside the fixture cover null arguments and what destroy does with the
 * items still held, with and without a callback.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zv_list.h"

namespace {

// Uses malloc rather than new because the ints are released with free(), either by take() or by a
// list that has no callback.
int *new_int(int v) {
    int *p = static_cast<int *>(malloc(sizeof(int)));
    *p = v;
    return p;
}

// A list of heap ints, destroyed at the end of the test.
class ListTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // list_ for null.
    void SetUp() override { ASSERT_EQ(zv_list_create(&list_, nullptr), 0); }
    void TearDown() override {
        if (list_ != nullptr) {
            EXPECT_EQ(zv_list_destroy(list_), 0);
        }
    }

    // Values from front to back, walking forwards.
    std::vector<int> forward() const {
        std::vector<int> out;
        for (zv_list_node_t *n = zv_list_begin(list_); n != nullptr; n = zv_list_iterator_next(n))
            out.push_back(*static_cast<int *>(zv_list_iterator_data(n)));
        return out;
    }
    // Values from front to back, collected walking backwards.
    std::vector<int> backward() const {
        std::vector<int> out;
        for (zv_list_node_t *n = zv_list_end(list_); n != nullptr; n = zv_list_iterator_prev(n))
            out.insert(out.begin(), *static_cast<int *>(zv_list_iterator_data(n)));
        return out;
    }
    // Compares both walks with the same vector, so a node that is linked in one direction only
    // fails here.
    void expect_values(const std::vector<int> &want) const {
        EXPECT_EQ(forward(), want);
        EXPECT_EQ(backward(), want);
        EXPECT_EQ(zv_list_size(list_), want.size());
    }
    // Pops and frees the data returned by a removal.
    static int take(void *p) {
        EXPECT_NE(p, nullptr);
        // A null pointer is recorded as a failure but the test goes on: the value becomes -1,
        // which no test stores, and free(nullptr) does nothing.
        int v = p ? *static_cast<int *>(p) : -1;
        free(p);
        return v;
    }

    zv_list_t *list_ = nullptr;
};

TEST_F(ListTest, PushAndPopAtBothEnds) {
    ASSERT_EQ(zv_list_push_back(list_, new_int(2)), 0);
    ASSERT_EQ(zv_list_push_front(list_, new_int(1)), 0);
    ASSERT_EQ(zv_list_push_back(list_, new_int(3)), 0);
    expect_values({1, 2, 3});
    // front and back only look at an item; it stays in the list, so it is not freed here.
    EXPECT_EQ(*static_cast<int *>(zv_list_front(list_)), 1);
    EXPECT_EQ(*static_cast<int *>(zv_list_back(list_)), 3);

    EXPECT_EQ(take(zv_list_pop_back(list_)), 3);
    EXPECT_EQ(take(zv_list_pop_front(list_)), 1);
    expect_values({2});
    // Takes the only node left, so both ends of the list must become empty, not just the front.
    EXPECT_EQ(take(zv_list_pop_front(list_)), 2);
    expect_values({});
    EXPECT_EQ(zv_list_pop_front(list_), nullptr);
    EXPECT_EQ(zv_list_pop_back(list_), nullptr);
    EXPECT_EQ(zv_list_front(list_), nullptr);
    EXPECT_EQ(zv_list_back(list_), nullptr);
}

TEST_F(ListTest, IndexedAccessAndRemoval) {
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(zv_list_push_back(list_, new_int(i)), 0);
    // Indexes on both halves, since the walk starts at the nearer end.
    for (uint64_t i = 0; i < 7; i++)
        EXPECT_EQ(*static_cast<int *>(zv_list_at(list_, i)), static_cast<int>(i));
    // Valid indexes run from 0 to size - 1, so 7 is the first one out of range for seven items.
    EXPECT_EQ(zv_list_at(list_, 7), nullptr);
    EXPECT_EQ(zv_list_remove_at(list_, 7), nullptr);

    // Indexes shift after each removal: 0 to 6 loses 5, then 0, which leaves 1 2 3 4 6, where
    // index 4 holds the 6.
    EXPECT_EQ(take(zv_list_remove_at(list_, 5)), 5);
    EXPECT_EQ(take(zv_list_remove_at(list_, 0)), 0);
    EXPECT_EQ(take(zv_list_remove_at(list_, 4)), 6);
    expect_values({1, 2, 3, 4});
}

TEST_F(ListTest, RemovingTheOnlyNodeEmptiesTheList) {
    ASSERT_EQ(zv_list_push_back(list_, new_int(9)), 0);
    // The call gets the node alone, so the list has to be found from the node for its ends and
    // size to be updated.
    EXPECT_EQ(take(zv_list_remove(zv_list_begin(list_))), 9);
    EXPECT_EQ(list_->first, nullptr);
    EXPECT_EQ(list_->last, nullptr);
    EXPECT_EQ(zv_list_size(list_), 0u);
}

TEST_F(ListTest, AddInsertsAfterTheNode) {
    ASSERT_EQ(zv_list_push_back(list_, new_int(1)), 0);
    ASSERT_EQ(zv_list_push_back(list_, new_int(3)), 0);
    zv_list_node_t *two = zv_list_add(zv_list_begin(list_), new_int(2));
    ASSERT_NE(two, nullptr);
    // Adding after the last node must also move the end of the list, not just link the new node.
    zv_list_node_t *four = zv_list_add(zv_list_end(list_), new_int(4));
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(zv_list_end(list_), four);
    expect_values({1, 2, 3, 4});

    // Removing from the middle through a held iterator.
    EXPECT_EQ(take(zv_list_remove(two)), 2);
    expect_values({1, 3, 4});
}

TEST_F(ListTest, ContainsIteratorTellsListsApart) {
    zv_list_t *other = nullptr;
    ASSERT_EQ(zv_list_create(&other, nullptr), 0);
    ASSERT_EQ(zv_list_push_back(list_, new_int(1)), 0);
    ASSERT_EQ(zv_list_push_back(other, new_int(2)), 0);
    EXPECT_EQ(zv_list_contains_iterator(list_, zv_list_begin(list_)), 1);
    EXPECT_EQ(zv_list_contains_iterator(list_, zv_list_begin(other)), 0);
    // Null in either argument counts as "not contained" and gives 0, not an error code.
    EXPECT_EQ(zv_list_contains_iterator(list_, nullptr), 0);
    EXPECT_EQ(zv_list_contains_iterator(nullptr, zv_list_begin(list_)), 0);
    // TearDown knows only list_, so the second list is released here.
    EXPECT_EQ(zv_list_destroy(other), 0);
}

TEST(ZvList, BadArguments) {
    int value = 0;
    zv_list_t *list = nullptr;
    EXPECT_EQ(zv_list_create(nullptr, nullptr), EINVAL);
    ASSERT_EQ(zv_list_create(&list, nullptr), 0);
    // The item is a stack variable, so a refused push must not keep it: a stored &value would be
    // passed to free() when the list is destroyed below.
    EXPECT_EQ(zv_list_push_back(nullptr, &value), EINVAL);
    EXPECT_EQ(zv_list_push_front(nullptr, &value), EINVAL);
    EXPECT_EQ(zv_list_push_back(list, nullptr), EINVAL);
    EXPECT_EQ(zv_list_push_front(list, nullptr), EINVAL);
    EXPECT_EQ(zv_list_add(nullptr, &value), nullptr);
    EXPECT_EQ(zv_list_remove(nullptr), nullptr);
    EXPECT_EQ(zv_list_at(nullptr, 0), nullptr);
    EXPECT_EQ(zv_list_remove_at(nullptr, 0), nullptr);
    EXPECT_EQ(zv_list_size(nullptr), 0u);
    EXPECT_EQ(zv_list_begin(nullptr), nullptr);
    EXPECT_EQ(zv_list_end(nullptr), nullptr);
    EXPECT_EQ(zv_list_iterator_next(nullptr), nullptr);
    EXPECT_EQ(zv_list_iterator_prev(nullptr), nullptr);
    EXPECT_EQ(zv_list_iterator_data(nullptr), nullptr);
    EXPECT_EQ(zv_list_pop_front(nullptr), nullptr);
    EXPECT_EQ(zv_list_destroy(nullptr), EINVAL);
    EXPECT_EQ(zv_list_size(list), 0u);
    EXPECT_EQ(zv_list_destroy(list), 0);
}

// The callback receives every item still held, exactly once.
std::vector<std::string> *g_freed;
// The callback receives nothing but the data, so the record goes through g_freed, which must point
// to a live vector before the list is destroyed. The text is copied before its memory is released.
void record_free(void *data) {
    g_freed->emplace_back(static_cast<char *>(data));
    free(data);
}

TEST(ZvList, DestroyHandsRemainingItemsToTheCallback) {
    std::vector<std::string> freed;
    g_freed = &freed;
    zv_list_t *list = nullptr;
    ASSERT_EQ(zv_list_create(&list, record_free), 0);
    // The items must be heap copies, since record_free passes them to free() and a string literal
    // cannot be freed.
    for (const char *s : {"a", "b", "c"})
        ASSERT_EQ(zv_list_push_back(list, strdup(s)), 0);
    free(zv_list_pop_front(list)); // taken out: the caller's, not the callback's
    EXPECT_EQ(zv_list_destroy(list), 0);
    // Also fixes the order: the remaining items are handed over from front to back.
    EXPECT_EQ(freed, (std::vector<std::string>{"b", "c"}));
}

// Without a callback the data goes to free(); the leak checker of the
// sanitizer build reports any item that is not released.
TEST(ZvList, DestroyWithoutCallbackFreesTheData) {
    zv_list_t *list = nullptr;
    ASSERT_EQ(zv_list_create(&list, nullptr), 0);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(zv_list_push_back(list, new_int(i)), 0);
    EXPECT_EQ(zv_list_destroy(list), 0);
}

} // namespace

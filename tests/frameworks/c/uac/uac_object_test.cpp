/*
 * Tests class tables that inherit from a parent table at run time, and the destructor chain that
 * runs over them. Preparing a class calls its table's child constructor, which first completes the
 * parent and then combines the parent's header and slots into its own table. Destruction goes the
 * other way, from the object's class towards the root, moving the object's table pointer up as it
 * goes. The tables are shared globals that completion changes in place, so each test resets them
 * before it prepares a class.
 */
#include "uac_object.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

// A three-level family below the root: A (own bit 0x100) -> B (0x200) -> C (0x400).
struct test_vftbl {
    // The header comes first so that a pointer to it also stands for the whole table, with the
    // slots following it.
    object_vftbl_t head;
    void *slots[3];
};

std::string g_trace;
void a_m0() {}
void a_m1() {}
void b_m0() {}

test_vftbl a_vftbl;
test_vftbl b_vftbl;
test_vftbl c_vftbl;
// Counts the runs of ctor_a, to show that a finished table is not completed again.
int g_a_combines = 0;

void ctor_a() {
    ++g_a_combines;
    object_base_vftbl.child_constructor();
    // The count is 0 because A introduces the slots itself and takes none from the root.
    VFTBL_combine(&object_base_vftbl, &a_vftbl.head, 0);
}
void ctor_b() {
    // The parent must be complete first: B's placeholder in slot 1 has to become a_m1 before C
    // copies it.
    a_vftbl.head.child_constructor();
    VFTBL_combine(&a_vftbl.head, &b_vftbl.head, 3);
}
void ctor_c() {
    b_vftbl.head.child_constructor();
    VFTBL_combine(&b_vftbl.head, &c_vftbl.head, 3);
}

// The table pointer is the first member, as the object functions reach it through a plain object
// pointer.
struct obj_a {
    object_vftbl_t *vftbl;
    int *owned;
};

void dtor_a(void *self, int free_flag) {
    g_trace += "A";
    auto *o = static_cast<obj_a *>(self);
    free(o->owned);
    o->owned = nullptr;
    // Relies on the table pointer naming A by now. Stepping to the parent hands the object to the
    // root's destructor, which gets the same free flag.
    o->vftbl = o->vftbl->parent;
    o->vftbl->destructor(self, free_flag);
}
void dtor_c(void *self, int free_flag) {
    // The table pointer still names C while C's destructor runs.
    g_trace += static_cast<object_t *>(self)->vftbl == &c_vftbl.head ? "C" : "?";
    object_skip_destructor(self, free_flag);
}

void reset_tables() {
    a_vftbl = {{0x100, nullptr, dtor_a, ctor_a}, {(void *)a_m0, (void *)a_m1, nullptr}};
    b_vftbl = {{0x200, nullptr, object_skip_destructor, ctor_b},
               {(void *)b_m0, VFTBL_INHERIT, VFTBL_INHERIT}};
    c_vftbl = {{0x400, nullptr, dtor_c, ctor_c}, {VFTBL_INHERIT, VFTBL_INHERIT, nullptr}};
    g_a_combines = 0;
    g_trace.clear();
}

TEST(ObjectModel, CompletionInheritsThroughTwoLevels) {
    reset_tables();
    object_prepare_class(&c_vftbl.head);
    EXPECT_EQ(c_vftbl.head.class_mask, 0x400u | 0x200u | 0x100u | OBJECT_CLASS_BASE);
    EXPECT_EQ(c_vftbl.head.parent, &b_vftbl.head);
    EXPECT_EQ(b_vftbl.head.parent, &a_vftbl.head);
    EXPECT_EQ(a_vftbl.head.parent, &object_base_vftbl);
    EXPECT_EQ(c_vftbl.slots[0], (void *)b_m0); // from B, its own function
    EXPECT_EQ(c_vftbl.slots[1], (void *)a_m1); // placeholder in B resolved to A's before C combined
    EXPECT_EQ(c_vftbl.slots[2], nullptr);      // null stays null
    EXPECT_EQ(b_vftbl.slots[0], (void *)b_m0); // own function never overwritten
    EXPECT_EQ(b_vftbl.slots[2], nullptr); // placeholder over an abstract parent slot becomes null
    EXPECT_EQ(c_vftbl.head.child_constructor, &VFTBL_child_constructor_NULL);
}

TEST(ObjectModel, NullSlotIsNotThePlaceholder) {
    reset_tables();
    // A has a_m1 in this slot, yet a null in the child is a deliberate value and is not filled
    // from the parent.
    b_vftbl.slots[1] = nullptr;
    object_prepare_class(&b_vftbl.head);
    EXPECT_EQ(b_vftbl.slots[1], nullptr);
}

TEST(ObjectModel, CombineWithCountZeroStillCompletesHeader) {
    reset_tables();
    object_prepare_class(&a_vftbl.head);
    // With a count of 0 the mask, parent and constructor are set, but slot 1 keeps its
    // placeholder.
    VFTBL_combine(&a_vftbl.head, &b_vftbl.head, 0);
    EXPECT_EQ(b_vftbl.head.class_mask, 0x200u | 0x100u | OBJECT_CLASS_BASE);
    EXPECT_EQ(b_vftbl.head.parent, &a_vftbl.head);
    EXPECT_EQ(b_vftbl.slots[1], VFTBL_INHERIT);
    EXPECT_EQ(b_vftbl.head.child_constructor, &VFTBL_child_constructor_NULL);
}

TEST(ObjectModel, TablesCompleteOnlyOnce) {
    reset_tables();
    object_prepare_class(&b_vftbl.head);
    object_prepare_class(&c_vftbl.head); // A is already complete through B
    object_prepare_class(&c_vftbl.head);
    EXPECT_EQ(g_a_combines, 1);
}

// Returns an object that owns a second allocation, so that both the storage and the owned memory
// have to be released.
obj_a *make_c() {
    object_prepare_class(&c_vftbl.head);
    auto *o = static_cast<obj_a *>(malloc(sizeof(obj_a)));
    o->vftbl = &c_vftbl.head;
    o->owned = static_cast<int *>(malloc(sizeof(int)));
    return o;
}

TEST(ObjectModel, DestructionRunsDownTheChainAndFrees) {
    reset_tables();
    obj_a *o = make_c();
    EXPECT_TRUE(object_is_a(o, 0x100));
    EXPECT_FALSE(object_is_a(o, 0x800));
    object_destroy(o); // ASan reports a leak if storage or owned memory stayed
    // B adds no letter because its destructor only passes the object on.
    EXPECT_EQ(g_trace, "CA");
}

TEST(ObjectModel, FreeFlagZeroLeavesStorageToOwner) {
    reset_tables();
    obj_a *o = make_c();
    o->vftbl->destructor(o, 0);
    EXPECT_EQ(g_trace, "CA");
    // With the flag at 0 the members are torn down but the storage remains, so its fields can
    // still be read here.
    EXPECT_EQ(o->owned, nullptr);
    EXPECT_EQ(o->vftbl, &object_base_vftbl);
    free(o);
}

} // namespace

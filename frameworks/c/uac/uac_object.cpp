/*
 * uac_object.cpp - class-table completion and the chained destructors.
 */
#include "uac_object.h"

#include <stdlib.h>
#include <string.h>

#include "zv_thread.h"

const uint64_t zv_uac_detail::_uac_inheritance_placeholder = 0x5541435048ull;

object_vftbl_t object_base_vftbl = {OBJECT_CLASS_BASE, nullptr, object_base_destructor,
                                    VFTBL_child_constructor_NULL};

namespace {

// Serialises the first completion of every class table; a completed table
// is read without the lock.
zv_mutex_t g_completion_lock = ZV_MUTEX_INITIALIZER;

// Goes through memcpy because slots are declared with differing pointer types, and a direct load
// as a void pointer would break the aliasing rules. The slot number is not checked against the
// table's size.
void *read_word(const object_vftbl_t *table, int slot) {
    void *word;
    memcpy(&word,
           reinterpret_cast<const char *>(table) + sizeof(void *) * static_cast<size_t>(slot),
           sizeof(word));
    return word;
}

void write_word(object_vftbl_t *table, int slot, void *word) {
    memcpy(reinterpret_cast<char *>(table) + sizeof(void *) * static_cast<size_t>(slot), &word,
           sizeof(word));
}

} // namespace

void VFTBL_child_constructor_NULL(void) {}

void VFTBL_combine(object_vftbl_t *parent, object_vftbl_t *child, int count) {
    if (!parent || !child)
        return;
    // Only the parent's present mask and slots are taken over, so the parent has to be completed
    // first. A class bit of 0x4 under a parent mask of 0x3 gives 0x7.
    child->class_mask |= parent->class_mask;
    child->parent = parent;
    for (int i = 0; i < count; ++i) {
        int slot = VFTBL_FIRST_METHOD_SLOT + i;
        if (read_word(child, slot) == VFTBL_INHERIT)
            write_word(child, slot, read_word(parent, slot));
    }
    // Published last, so a reader that sees the no-op sees a complete table.
    __atomic_store_n(&child->child_constructor, &VFTBL_child_constructor_NULL, __ATOMIC_RELEASE);
}

void object_prepare_class(object_vftbl_t *table) {
    if (!table)
        return;
    // This acquire read pairs with the release store in VFTBL_combine, so whoever sees the no-op
    // also sees the filled slots.
    if (__atomic_load_n(&table->child_constructor, __ATOMIC_ACQUIRE) ==
        &VFTBL_child_constructor_NULL)
        return;
    zv::mutex_guard guard(&g_completion_lock);
    // Read again under the lock: a thread that waited here finds the no-op left by the first one,
    // and calling it changes nothing.
    object_child_constructor_t ctor = __atomic_load_n(&table->child_constructor, __ATOMIC_ACQUIRE);
    if (ctor)
        ctor();
}

void object_base_destructor(void *self, int free_flag) {
    if (free_flag)
        free(self);
}

void object_skip_destructor(void *self, int free_flag) {
    ZV_ASSERT_ARG(self != nullptr);
    if (!self)
        return;
    auto *obj = static_cast<object_t *>(self);
    ZV_ASSERT_ARG(obj->vftbl != nullptr);
    if (!obj->vftbl)
        return;
    // The table pointer moves up before the call. A parent that also uses this destructor would
    // otherwise read the same level again and recurse without end.
    object_vftbl_t *parent = obj->vftbl->parent;
    obj->vftbl = parent;
    if (parent && parent->destructor)
        parent->destructor(self, free_flag);
}

void object_destroy(void *self) {
    auto *obj = static_cast<object_t *>(self);
    if (!obj || !obj->vftbl || !obj->vftbl->destructor)
        return;
    obj->vftbl->destructor(self, 1);
}

int object_is_a(const void *self, uint64_t mask) {
    const auto *obj = static_cast<const object_t *>(self);
    if (!obj || !obj->vftbl)
        return 0;
    // All bits of the mask must be present: a class mask of 0x7 passes for 0x4 but not for 0xC.
    return (obj->vftbl->class_mask & mask) == mask;
}

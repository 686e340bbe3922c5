/*
 * zv_list.cpp - doubly linked list that owns its items.
 */
#include "zv_list.h"

#include <errno.h>
#include <stdlib.h>

namespace {

// Implements the list on zeroed heap nodes that each carry a pointer back to their list, so
// inserting after a node or removing it needs no list argument and no search. The pop and remove
// calls, and destruction through the front pop, end in unlink_node, while access by index goes
// through node_at. The first and last pointers are either both null or both set, and size changes
// together with the links, which node_at relies on for its bounds.
zv_list_node_t *new_node(zv_list_t *list, void *data) {
    auto *node = static_cast<zv_list_node_t *>(calloc(1, sizeof(zv_list_node_t)));
    if (node != nullptr) {
        node->list = list;
        node->data = data;
    }
    return node;
}

/* Unlinks |node| from its list and frees it; returns the data. */
void *unlink_node(zv_list_node_t *node) {
    zv_list_t *list = node->list;
    // A missing neighbour means the node sits at that end, so the list's own end pointer moves
    // instead. For a sole node both else branches run, leaving first and last null.
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    list->size--;
    void *data = node->data;
    free(node);
    return data;
}

zv_list_node_t *node_at(const zv_list_t *list, uint64_t index) {
    // This also rejects any index on an empty list, so the walks below start from a real node and
    // size - 1 cannot wrap.
    if (list == nullptr || index >= list->size)
        return nullptr;
    /* Walk from whichever end is nearer. */
    zv_list_node_t *node;
    // With size 5 the split is at 2: index 1 takes one step from the front, index 3 starts at i =
    // 4 and takes one step back.
    if (index < list->size / 2) {
        node = list->first;
        for (uint64_t i = 0; i < index; i++)
            node = node->next;
    } else {
        node = list->last;
        for (uint64_t i = list->size - 1; i > index; i--)
            node = node->prev;
    }
    return node;
}

} // namespace

extern "C" {

int zv_list_create(zv_list_t **list, zv_list_free_func_t free_cb) {
    if (list == nullptr)
        return EINVAL;
    *list = static_cast<zv_list_t *>(calloc(1, sizeof(zv_list_t)));
    if (*list == nullptr)
        return ENOMEM;
    (*list)->free_cb = free_cb;
    return 0;
}

int zv_list_destroy(zv_list_t *list) {
    if (list == nullptr)
        return EINVAL;
    // Each item is unlinked before its release, so the callback runs when the list no longer
    // refers to it.
    while (list->first != nullptr) {
        void *data = zv_list_pop_front(list);
        if (list->free_cb != nullptr)
            list->free_cb(data);
        else
            free(data);
    }
    free(list);
    return 0;
}

int zv_list_push_front(zv_list_t *list, void *data) {
    // Null data is refused because the pop and lookup calls return null to mean that there is no
    // item.
    if (list == nullptr || data == nullptr)
        return EINVAL;
    zv_list_node_t *node = new_node(list, data);
    if (node == nullptr)
        return ENOMEM;
    node->next = list->first;
    if (list->first != nullptr)
        list->first->prev = node;
    else
        list->last = node;
    list->first = node;
    list->size++;
    return 0;
}

int zv_list_push_back(zv_list_t *list, void *data) {
    if (list == nullptr || data == nullptr)
        return EINVAL;
    zv_list_node_t *node = new_node(list, data);
    if (node == nullptr)
        return ENOMEM;
    node->prev = list->last;
    // On an empty list the new node becomes first as well; its next is already null from calloc.
    if (list->last != nullptr)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    list->size++;
    return 0;
}

void *zv_list_pop_front(zv_list_t *list) {
    if (list == nullptr || list->first == nullptr)
        return nullptr;
    return unlink_node(list->first);
}

void *zv_list_pop_back(zv_list_t *list) {
    if (list == nullptr || list->last == nullptr)
        return nullptr;
    return unlink_node(list->last);
}

void *zv_list_front(const zv_list_t *list) {
    return (list != nullptr && list->first != nullptr) ? list->first->data : nullptr;
}

void *zv_list_back(const zv_list_t *list) {
    return (list != nullptr && list->last != nullptr) ? list->last->data : nullptr;
}

void *zv_list_at(const zv_list_t *list, uint64_t index) {
    zv_list_node_t *node = node_at(list, index);
    return node != nullptr ? node->data : nullptr;
}

zv_list_node_t *zv_list_add(zv_list_node_t *node, void *data) {
    if (node == nullptr || data == nullptr || node->list == nullptr)
        return nullptr;
    zv_list_t *list = node->list;
    zv_list_node_t *added = new_node(list, data);
    if (added == nullptr)
        return nullptr;
    added->prev = node;
    // The old successor must be copied before node->next is overwritten below, or the rest of the
    // list would be lost.
    added->next = node->next;
    if (node->next != nullptr)
        node->next->prev = added;
    else
        list->last = added;
    node->next = added;
    list->size++;
    return added;
}

void *zv_list_remove(zv_list_node_t *node) {
    if (node == nullptr || node->list == nullptr)
        return nullptr;
    return unlink_node(node);
}

void *zv_list_remove_at(zv_list_t *list, uint64_t index) {
    zv_list_node_t *node = node_at(list, index);
    return node != nullptr ? unlink_node(node) : nullptr;
}

uint64_t zv_list_size(const zv_list_t *list) {
    return list != nullptr ? list->size : 0;
}

zv_list_node_t *zv_list_begin(const zv_list_t *list) {
    return list != nullptr ? list->first : nullptr;
}

zv_list_node_t *zv_list_end(const zv_list_t *list) {
    return list != nullptr ? list->last : nullptr;
}

// When removing during a walk, fetch the next node first, since removal frees the current one.
zv_list_node_t *zv_list_iterator_next(const zv_list_node_t *node) {
    return node != nullptr ? node->next : nullptr;
}

zv_list_node_t *zv_list_iterator_prev(const zv_list_node_t *node) {
    return node != nullptr ? node->prev : nullptr;
}

void *zv_list_iterator_data(const zv_list_node_t *node) {
    return node != nullptr ? node->data : nullptr;
}

int zv_list_contains_iterator(const zv_list_t *list, const zv_list_node_t *node) {
    // Membership is read from the node's back pointer without a walk, so the node must still be
    // allocated.
    return (list != nullptr && node != nullptr && node->list == list) ? 1 : 0;
}

} // extern "C"

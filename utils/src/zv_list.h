/*
 * zv_list.h - doubly linked list that owns its items.
 *
 * Each node holds one non-NULL data pointer. The list owns the data it holds:
 * zv_list_destroy hands every remaining item to the list's free callback (or
 * to free() when there is none). Items taken out with the pop and remove
 * operations become the caller's again.
 *
 * A node doubles as the iterator: walk from zv_list_begin with
 * zv_list_iterator_next until NULL, or from zv_list_end backwards with
 * zv_list_iterator_prev. zv_list_end is the last real node, not a position
 * past the end.
 *
 * Lists take no lock; callers serialise access to one list.
 */
#ifndef ZV_LIST_H
#define ZV_LIST_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Releases one item's data when the list is destroyed. */
typedef void (*zv_list_free_func_t)(void *data);

struct zv_list;

/* One node of a list; also the iterator the operations hand out. */
typedef struct zv_list_node {
    struct zv_list_node *prev; /* previous node, NULL at the front */
    struct zv_list_node *next; /* next node, NULL at the back */
    struct zv_list *list;      /* owning list, NULL once unlinked */
    void *data;                /* the item (never NULL) */
} zv_list_node_t;

/* The list. */
typedef struct zv_list {
    zv_list_node_t *first;       /* front node, NULL when empty */
    zv_list_node_t *last;        /* back node, NULL when empty */
    uint64_t size;               /* number of nodes */
    zv_list_free_func_t free_cb; /* releases data on destroy; NULL means free() */
} zv_list_t;

/*
 * Allocates an empty list and stores it at |*list|. |free_cb| releases the
 * data still held when the list is destroyed (NULL: free()).
 * Returns 0; EINVAL for a NULL |list|; ENOMEM (|*list| is then NULL).
 * The caller releases the list with zv_list_destroy.
 */
ZV_EXPORT int zv_list_create(zv_list_t **list, zv_list_free_func_t free_cb);

/*
 * Pops every node from the front, passes its data to the free callback (or
 * free()), then frees the list itself. Returns 0; EINVAL for NULL.
 */
ZV_EXPORT int zv_list_destroy(zv_list_t *list);

/*
 * Adds |data| in a new node at the front / back of |list|; the list owns
 * |data| from then on. Returns 0; EINVAL for a NULL |list| or |data|;
 * ENOMEM (|data| then stays the caller's).
 */
ZV_EXPORT int zv_list_push_front(zv_list_t *list, void *data);
ZV_EXPORT int zv_list_push_back(zv_list_t *list, void *data);

/*
 * Unlinks the front / back node, frees it and returns its data, which is the
 * caller's again. NULL for an empty or NULL list.
 */
ZV_EXPORT void *zv_list_pop_front(zv_list_t *list);
ZV_EXPORT void *zv_list_pop_back(zv_list_t *list);

/* Data of the front / back node (still owned by the list), or NULL. */
ZV_EXPORT void *zv_list_front(const zv_list_t *list);
ZV_EXPORT void *zv_list_back(const zv_list_t *list);

/*
 * Data of the node at |index| counted from the front (still owned by the
 * list); NULL for a NULL list or when |index| >= size.
 */
ZV_EXPORT void *zv_list_at(const zv_list_t *list, uint64_t index);

/*
 * Inserts |data| in a new node right after |node| (in |node|'s list, which
 * then owns |data|) and returns the new node. NULL for a NULL |node| or
 * |data|, a node that belongs to no list, or no memory (|data| then stays the
 * caller's).
 */
ZV_EXPORT zv_list_node_t *zv_list_add(zv_list_node_t *node, void *data);

/*
 * Unlinks |node| from its list, frees the node and returns its data, which is
 * the caller's again. NULL for a NULL node or a node that has no list.
 * |node| is invalid afterwards.
 */
ZV_EXPORT void *zv_list_remove(zv_list_node_t *node);

/*
 * As zv_list_remove for the node at |index|; NULL for a NULL list or when
 * |index| >= size.
 */
ZV_EXPORT void *zv_list_remove_at(zv_list_t *list, uint64_t index);

/* Number of nodes; 0 for NULL. */
ZV_EXPORT uint64_t zv_list_size(const zv_list_t *list);

/* First / last node of |list| (the last is a real node); NULL when empty or NULL. */
ZV_EXPORT zv_list_node_t *zv_list_begin(const zv_list_t *list);
ZV_EXPORT zv_list_node_t *zv_list_end(const zv_list_t *list);

/* Next / previous node, or NULL at the end or for a NULL |node|. */
ZV_EXPORT zv_list_node_t *zv_list_iterator_next(const zv_list_node_t *node);
ZV_EXPORT zv_list_node_t *zv_list_iterator_prev(const zv_list_node_t *node);

/* Data of |node| (still owned by the list); NULL for a NULL node. */
ZV_EXPORT void *zv_list_iterator_data(const zv_list_node_t *node);

/* 1 when |node| is a node of |list|, else 0 (also for NULL arguments). */
ZV_EXPORT int zv_list_contains_iterator(const zv_list_t *list, const zv_list_node_t *node);

ZV_END_DECLS

#endif /* ZV_LIST_H */

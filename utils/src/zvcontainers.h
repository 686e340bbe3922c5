/*
 * zvcontainers.h - binary search trees over memory pools, string trees, and
 * $(name) variable substitution from a string tree.
 *
 * A zv_binary_tree_t is an unbalanced binary search tree: its shape follows
 * the insertion order. Nodes come from a pool of the tree (32 per chunk) and
 * payloads from a payload pool handed to the payload callbacks. The string
 * tree maps text keys to heap texts; it holds the variables that texts refer
 * to as $(name).
 *
 * Results are 0 or a system code; absent keys are ENOENT (2) and never
 * logged. No locks: the owner of a tree serialises access to it.
 */
#ifndef ZVCONTAINERS_H
#define ZVCONTAINERS_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"
#include "zv_mempool.h"

ZV_BEGIN_DECLS

/* Allocates a payload from |pool|; NULL on failure. */
typedef void *(*zv_binary_tree_payload_alloc_t)(zv_memory_pool_t *pool);
/* Releases |payload| (and what it holds) back to |pool|; 0 or an error. */
typedef int (*zv_binary_tree_payload_free_t)(zv_memory_pool_t *pool, void *payload);
/* Returns the key to store for |key| (a copy, or |key| itself); NULL on failure. */
typedef void *(*zv_binary_tree_key_dup_t)(const void *key);
/* Releases a stored key. */
typedef void (*zv_binary_tree_key_free_t)(void *key);
/* Orders |key| against |stored|: negative goes left, 0 found, positive right. */
typedef int (*zv_binary_tree_compare_t)(const void *key, const void *stored);

/* Node flag: the node's text came from outside (see
 * zv_binary_tree_set_node_string_external). */
#define ZV_BINARY_TREE_NODE_EXTERNAL 0x1

/* A node of the tree. */
typedef struct zv_binary_tree_node {
    void *key;                         /* stored key */
    void *payload;                     /* payload from the payload pool, or NULL */
    struct zv_binary_tree_node *left;  /* subtree of smaller keys */
    struct zv_binary_tree_node *right; /* subtree of larger keys */
    uint32_t flags;                    /* ZV_BINARY_TREE_NODE_* bits */
} zv_binary_tree_node_t;

/* The tree record (heap, from a constructor). */
typedef struct zv_binary_tree {
    zv_binary_tree_payload_alloc_t payload_alloc; /* makes a payload */
    zv_binary_tree_payload_free_t payload_free;   /* releases a payload */
    zv_binary_tree_key_dup_t key_dup;             /* makes the stored key */
    zv_binary_tree_key_free_t key_free;           /* releases a stored key */
    zv_binary_tree_compare_t compare;             /* orders keys */
    zv_memory_pool_t *node_pool;                  /* nodes: 32 per chunk, tracked */
    int owns_payload_pool;                        /* 1 when destroy releases payload_pool */
    zv_memory_pool_t *payload_pool;               /* handed to the payload callbacks */
    zv_binary_tree_node_t *root;                  /* NULL when empty */
} zv_binary_tree_t;

/* ---- Construction and release -------------------------------------------- */

/*
 * Creates a tree with the given callbacks into |*tree|; the caller keeps
 * |payload_pool| (may be NULL when |payload_alloc| is NULL: nodes then have
 * no payload). 0; EINVAL for a NULL |tree| or |compare|; ENOMEM ("Unable to
 * allocate memory for binary tree") or the node pool's error ("Unable to
 * allocate pool memory for binary tree: %d"), logged.
 */
ZV_EXPORT int
zv_binary_tree_create(zv_binary_tree_t **tree, zv_binary_tree_payload_alloc_t payload_alloc,
                      zv_binary_tree_payload_free_t payload_free, zv_binary_tree_key_dup_t key_dup,
                      zv_binary_tree_key_free_t key_free, zv_binary_tree_compare_t compare,
                      zv_memory_pool_t *payload_pool);

/*
 * Creates a string tree: text keys copied (strdup) and freed, strcmp order,
 * payload a pointer-sized slot holding a heap text that the tree frees. The
 * tree owns its payload pool. 0 or an error as zv_binary_tree_create ("Unable
 * to allocate pool for binary tree: %d" when the payload pool fails).
 */
ZV_EXPORT int zv_binary_tree_create_string_key_char_ptr_payload(zv_binary_tree_t **tree);

/*
 * As the string tree with zero-filled payloads of |payload_size| bytes; a
 * payload is released through |payload_free|, or only returned to the pool
 * when it is NULL.
 */
ZV_EXPORT int
zv_binary_tree_create_string_key_blank_payload(zv_binary_tree_t **tree, size_t payload_size,
                                               zv_binary_tree_payload_free_t payload_free);

/*
 * As the string tree, but keys are stored as given (they must outlive the
 * tree) and a payload's text stays the caller's: releasing a payload only
 * returns its slot. Store texts by writing the slot from
 * zv_binary_tree_find_node; the string setters' copies are not freed here.
 */
ZV_EXPORT int zv_binary_tree_create_static_string_key_char_ptr_payload(zv_binary_tree_t **tree);

/*
 * Releases every node (payloads and keys through the callbacks; children
 * before the parents they hang from on the left),
 * counting them into |*count| (may be NULL), then the node pool, the payload
 * pool when owned, and the record. NULL is ignored. Returns 0.
 */
ZV_EXPORT int zv_binary_tree_destroy(zv_binary_tree_t *tree, int *count);

/* Payload free callbacks: return the slot to |pool|; the second first frees
 * the text the slot holds. 0 or the pool's error. */
ZV_EXPORT int zv_binary_tree_free_pool_memory(zv_memory_pool_t *pool, void *payload);
ZV_EXPORT int zv_binary_tree_free_pool_memory_string(zv_memory_pool_t *pool, void *payload);

/* ---- Node access ------------------------------------------------------------ */

/*
 * Finds |key| and stores its node's payload in |*payload|. When absent and
 * |create| is set, a new leaf is made (key duplicated, payload allocated).
 * 0; ENOENT when absent without |create|; ENOMEM when a node cannot be made;
 * EINVAL for a NULL |tree| or |payload|.
 */
ZV_EXPORT int zv_binary_tree_find_node(zv_binary_tree_t *tree, const void *key, int create,
                                       void **payload);

/* Stores the heap pointer |ptr| in the slot of |key| (made when absent),
 * freeing the pointer held before with free(). The tree owns |ptr|.
 * 0; ENOENT when no node can be made. */
ZV_EXPORT int zv_binary_tree_set_node_pointer(zv_binary_tree_t *tree, const char *key, void *ptr);

/*
 * Stores a copy of |text| for |key| (node made when absent); an equal text
 * already there is kept. The value counts as configured: later references in
 * it are expanded by zv_parse_variables_into_string. 0; ENOMEM when the copy
 * fails; ENOENT when no node can be made.
 */
ZV_EXPORT int zv_binary_tree_set_node_string(zv_binary_tree_t *tree, const char *key,
                                             const char *text);

/*
 * As zv_binary_tree_set_node_string for a value that comes from outside the
 * configuration (a peer's user name, for instance): substitution inserts it
 * literally and refuses it when it could add references or path segments
 * (see zv_parse_variables_into_string).
 */
ZV_EXPORT int zv_binary_tree_set_node_string_external(zv_binary_tree_t *tree, const char *key,
                                                      const char *text);

/* As zv_binary_tree_set_node_string, but a slot that already holds a text is
 * left alone and ENOTEMPTY returned. */
ZV_EXPORT int zv_binary_tree_set_node_string_once(zv_binary_tree_t *tree, const char *key,
                                                  const char *text);

/*
 * Sets |*text| to the text stored for |key| (owned by the tree; NULL first).
 * 0; ENOENT when the key is absent or its slot holds no text (a node without
 * payload gives 0 with NULL); EINVAL for a NULL |text|.
 */
ZV_EXPORT int zv_binary_tree_get_node_string(zv_binary_tree_t *tree, const char *key,
                                             const char **text);

/* Removes the node of |key| (payload and key released through the
 * callbacks). 0 or ENOENT. */
ZV_EXPORT int zv_binary_tree_delete_node_by_key_value(zv_binary_tree_t *tree, const void *key);

/*
 * Serialises a string tree into a new heap block |*block| (free it): for
 * every node in pre-order the key, a zero byte, the text (empty when none),
 * a zero byte; then one more zero byte. Its length is the sum of key length
 * + text length + 2 over the nodes, plus 1. 0; EINVAL; ENOMEM.
 */
ZV_EXPORT int zv_binary_tree_string_serialize(zv_binary_tree_t *tree, char **block);

/*
 * Sets every key of |src| (pre-order) in |dest| with its text: existing keys
 * take the source's value, new keys are added; values from outside stay
 * marked as such. 0, or the first error of a set (ENOMEM, ENOENT); EINVAL for
 * a NULL tree.
 */
ZV_EXPORT int zv_binary_tree_string_combine(zv_binary_tree_t *dest, zv_binary_tree_t *src);

/* ---- Variable substitution -------------------------------------------------- */

/*
 * Replaces every $(name) in |text| by its value from |tree| (may be NULL)
 * and writes the result into |out| (|size| bytes, terminator included; |out|
 * may be NULL to measure only). |*length| (may be NULL) receives the
 * result's length + 1.
 *
 * "|" escapes the next character, also inside a name; the escape is dropped
 * once and the character stays literal for good ("a|$(user)" gives
 * "a$(user)"). A configured value that holds references is expanded in turn
 * (at most 5 levels). A value from outside (a node set with
 * zv_binary_tree_set_node_string_external, and always the variables "user"
 * and "name" in any letter case) is inserted literally, never expanded, and
 * refused (EINVAL, logged) when empty, "." or "..", or when it holds "/", a
 * backslash, "$(" or a control character. "home" (any case), when not in the
 * tree, is the home directory of the tree's "user", or of the process.
 *
 * Returns 0; EINVAL for a NULL |text|, an unterminated name ("Unterminated
 * internal string var: ..."), a refused outside value or more than 5 levels
 * ("Possible uncontrolled recursion in zv_parse_variables_into_string.  5
 * recursions exceeded"); ENOENT for an unknown name or a home directory that
 * cannot be found (logged at DBG while zv_dbg_level() > 0); ERANGE when the
 * result does not fit |size| ("Unable to parse variable string.  Dest too
 * small."); ENOMEM. |out| is untouched on failure.
 */
ZV_EXPORT int zv_parse_variables_into_string(const char *text, char *out, size_t size,
                                             zv_binary_tree_t *tree, size_t *length);

ZV_END_DECLS

#endif /* ZVCONTAINERS_H */

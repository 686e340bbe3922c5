/*
 * zv_json.h - JSON access over yajl: generation with the program's result
 * codes, typed lookups in a parsed tree by key path, edits of arrays and
 * objects, deep copies and re-generation of a tree as text.
 *
 * Trees are yajl's value trees (yajl_tree_parse / yajl_tree_free); nodes
 * made or copied here are allocated so that zv_json_free (yajl_tree_free)
 * releases them with the rest of the tree. A tree or generator belongs to
 * one thread at a time; nothing here has shared state.
 *
 * Generator results: yajl's "ok" and "generation complete" give 0; "keys
 * must be strings", "in error state", "invalid number" and "invalid string"
 * give EINVAL; "maximum depth exceeded" EEND; "no buffer" EBUFFER; anything
 * else EINTERNAL1.
 */
#ifndef ZV_JSON_H
#define ZV_JSON_H

#include <stddef.h>
#include <stdint.h>

#include <yajl/yajl_gen.h>
#include <yajl/yajl_tree.h>

#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* A lookup: where to look, what type is wanted, and what was found. */
typedef struct zv_json_query {
    const char **path; /* NULL-terminated key names, walked from the root through objects */
    yajl_val node;     /* the node found by the last lookup, NULL when nothing matched */
    yajl_type type;    /* type the node must have; yajl_t_any accepts every node */
} zv_json_query_t;

/* ---- Generation ------------------------------------------------------- */

/* A new generator with the default allocator, or NULL when memory runs out. */
ZV_EXPORT yajl_gen zv_json_gen_alloc(void);

/* Releases |gen| and its text. NULL is ignored. */
ZV_EXPORT void zv_json_gen_free(yajl_gen gen);

/* Open or close an object or an array. Results: see the top of this file. */
ZV_EXPORT int zv_json_gen_map_open(yajl_gen gen);
ZV_EXPORT int zv_json_gen_map_close(yajl_gen gen);
ZV_EXPORT int zv_json_gen_array_open(yajl_gen gen);
ZV_EXPORT int zv_json_gen_array_close(yajl_gen gen);

/* A key, or a string value, of |len| bytes at |text|. */
ZV_EXPORT int zv_json_gen_map_key(yajl_gen gen, const char *text, size_t len);
ZV_EXPORT int zv_json_gen_string(yajl_gen gen, const char *text, size_t len);

/* Scalar values; a NaN or infinite double gives EINVAL. */
ZV_EXPORT int zv_json_gen_integer(yajl_gen gen, long long value);
ZV_EXPORT int zv_json_gen_double(yajl_gen gen, double value);
ZV_EXPORT int zv_json_gen_bool(yajl_gen gen, int value);
ZV_EXPORT int zv_json_gen_null(yajl_gen gen);

/*
 * The text generated so far (|*buf|, not terminated by contract) and its
 * length; it belongs to |gen| and lives until the generator is freed.
 */
ZV_EXPORT int zv_json_gen_get_buf(yajl_gen gen, const unsigned char **buf, size_t *len);

/*
 * Generates the whole tree |node|: strings with their length (NULL as
 * empty), numbers as integer when that is valid, else as double, else from
 * their raw text; objects and arrays in order. Returns 0; EINVAL for NULL
 * or a node of no JSON type; the first generator error.
 */
ZV_EXPORT int zv_json_val_gen(yajl_gen gen, yajl_val node);

/* ---- Parsing and lookup ----------------------------------------------- */

/*
 * Parses the terminated |text| into a tree (free it with zv_json_free).
 * Returns the root, or NULL with yajl's message in |errbuf| (|errsize|
 * bytes; may be NULL/0).
 */
ZV_EXPORT yajl_val zv_json_parse(const char *text, char *errbuf, size_t errsize);

/* Releases |node| and everything under it. NULL is ignored. */
ZV_EXPORT void zv_json_free(yajl_val node);

/*
 * Looks up the node at |query|->path with |query|->type and stores it in
 * |query|->node (NULL when nothing matches), then checks it by the requested
 * type; |expected| and |out| are optional and typed by it:
 *  - yajl_t_string: |expected| const char * (strcmp), |out| char ** that
 *    receives a heap copy (the caller frees it);
 *  - yajl_t_number: a node with a valid integer compares with |expected| as
 *    const int64_t * and is stored to |out| as int64_t *; otherwise one with
 *    a valid double uses const double * / double *;
 *  - yajl_t_object: |expected| is ignored (debug line), |out| yajl_val *;
 *  - yajl_t_array: |expected| const size_t * length, |out| size_t * length;
 *  - yajl_t_true or yajl_t_false: the node may be either; |expected| const
 *    int * truth value, |out| int * (1 true, 0 false);
 *  - yajl_t_null: |expected| must be NULL; |out| void ** receives NULL;
 *  - yajl_t_any: any node.
 * Returns 0; EINVAL for a NULL argument, a missing node, a wrong type, a
 * different expected value, or an unknown requested type.
 */
ZV_EXPORT int zv_json_get(yajl_val root, zv_json_query_t *query, const void *expected, void *out);

/*
 * Typed checks: each sets |query|->type, looks the node up as zv_json_get
 * and leaves it in |query|->node for the caller to read. Each returns 0
 * when the node has the type (and equals the optional expected value), else
 * EINVAL.
 * zv_json_get_int: a number with a valid integer.
 * zv_json_get_double: a number with a valid double (a NaN never equals).
 * zv_json_get_str: a string (compared by strcmp).
 * zv_json_get_object: an object.
 * zv_json_get_array: an array (of |*expected_len| elements when given).
 * zv_json_get_bool: true or false (matching the truth of |*expected|).
 */
ZV_EXPORT int zv_json_get_int(yajl_val root, zv_json_query_t *query, const int64_t *expected);
ZV_EXPORT int zv_json_get_double(yajl_val root, zv_json_query_t *query, const double *expected);
ZV_EXPORT int zv_json_get_str(yajl_val root, zv_json_query_t *query, const char *expected);
ZV_EXPORT int zv_json_get_object(yajl_val root, zv_json_query_t *query);
ZV_EXPORT int zv_json_get_array(yajl_val root, zv_json_query_t *query, const size_t *expected_len);
ZV_EXPORT int zv_json_get_bool(yajl_val root, zv_json_query_t *query, const int *expected);

/*
 * Checks the element |index| of the array |array|: 0 with its type at
 * |*type| (may be NULL) when it exists and, when |expected| is given, has
 * that type; else EINVAL.
 */
ZV_EXPORT int zv_json_get_array_elem_type(yajl_val array, size_t index, const yajl_type *expected,
                                          yajl_type *type);

/*
 * zv_json_get applied to the element |index| of |array|, which must have
 * exactly the type |type| (yajl_t_any is not accepted); for an array element
 * |out| (yajl_val *) receives the element node itself.
 */
ZV_EXPORT int zv_json_get_array_elem(yajl_val array, yajl_type type, size_t index,
                                     const void *expected, void *out);

/* ---- Tree edits ------------------------------------------------------- */

/*
 * Deep copy of |node| (free it with zv_json_free). A number keeps one form:
 * its integer when valid, else its double, else its raw text. NULL copies
 * to a node without type (type 0). Returns NULL when memory runs out
 * (nothing is left allocated).
 */
ZV_EXPORT yajl_val zv_json_val_dup(yajl_val node);

/*
 * Appends a deep copy of |value| to |array| (the caller keeps |value|).
 * Returns 0; EINVAL for a NULL argument or a node that is no array; ENOMEM
 * (|array| unchanged).
 */
ZV_EXPORT int zv_json_val_array_push(yajl_val array, yajl_val value);

/*
 * Appends |value| itself; on success |array| owns it, on failure the caller
 * still does. Errors as zv_json_val_array_push.
 */
ZV_EXPORT int zv_json_val_array_push_nocopy(yajl_val array, yajl_val value);

/* The element at |index| (owned by the array), or NULL. */
ZV_EXPORT yajl_val zv_json_val_array_get(yajl_val array, size_t index);

/*
 * Removes the element at |index|, closing the gap, and returns it (the
 * caller owns it now); NULL for a node that is no array or an index outside
 * it.
 */
ZV_EXPORT yajl_val zv_json_val_array_pop(yajl_val array, size_t index);

/*
 * Removes the element at |index|, closing the gap, and frees it.
 * Returns 0; EINVAL for a node that is no array, an index outside it, or a
 * slot that held NULL (the slot is still removed).
 */
ZV_EXPORT int zv_json_val_array_remove(yajl_val array, size_t index);

/*
 * Sets |key| of |object| to a deep copy of |value| (the caller keeps
 * |value|). Errors as zv_json_val_object_set_nocopy.
 */
ZV_EXPORT int zv_json_val_object_set(yajl_val object, const char *key, yajl_val value);

/*
 * Sets |key| of |object| to |value| itself: the first key equal by strcmp
 * gets the new value and its old value is freed; a new key is appended
 * (copied). On success |object| owns |value|, on failure the caller still
 * does. Returns 0; EINVAL for a NULL argument or a node that is no object;
 * ENOMEM (|object| unchanged).
 */
ZV_EXPORT int zv_json_val_object_set_nocopy(yajl_val object, const char *key, yajl_val value);

/* The value of the first key equal to |key| (owned by the object), or NULL. */
ZV_EXPORT yajl_val zv_json_val_object_get(yajl_val object, const char *key);

/* The value at |index| of |object| (owned by the object), or NULL. */
ZV_EXPORT yajl_val zv_json_val_object_get_at_index(yajl_val object, size_t index);

ZV_END_DECLS

#endif /* ZV_JSON_H */

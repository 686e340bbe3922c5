/*
 * zv_json.cpp - JSON access over yajl.
 *
 * Nodes are allocated with malloc/calloc and texts with strdup because
 * yajl_tree_free releases every part of a tree with free().
 */
#include "zv_json.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_log.h"

namespace {

int gen_result(yajl_gen_status st) {
    switch (st) {
    case yajl_gen_status_ok:
    case yajl_gen_generation_complete:
        return 0;
    case yajl_gen_keys_must_be_strings:
    case yajl_gen_in_error_state:
    case yajl_gen_invalid_number:
    case yajl_gen_invalid_string:
        return EINVAL;
    case yajl_max_depth_exceeded:
        return EEND;
    case yajl_gen_no_buf:
        return EBUFFER;
    default:
        return EINTERNAL1;
    }
}

// Relies on the order of yajl's type values, where string comes first, null last of the real
// types, and any after it. Type 0, which zv_json_val_dup gives to a copy of NULL, is refused.
bool valid_type(int t, bool any_allowed) {
    return t >= yajl_t_string && t <= (any_allowed ? yajl_t_any : yajl_t_null);
}

/*
 * Checks |node| against the requested |type| with the optional |expected|
 * value and stores into |out|; |in_array| selects the element form (an array
 * element hands out the node itself).
 */
int check_node(yajl_val node, int type, const void *expected, void *out, bool in_array) {
    // The typed getters pass on the result of lookup() unchecked, so a missing node is turned into
    // EINVAL here. In the cases below |out| is written only after the type and the expected value
    // have matched, so a failed check leaves it untouched.
    if (!node)
        return EINVAL;
    switch (type) {
    case yajl_t_string: {
        if (node->type != yajl_t_string || !node->u.string)
            return EINVAL;
        if (expected && strcmp(node->u.string, static_cast<const char *>(expected)) != 0)
            return EINVAL;
        if (out) {
            char *copy = strdup(node->u.string);
            if (!copy)
                return ENOMEM;
            *static_cast<char **>(out) = copy;
        }
        return 0;
    }
    case yajl_t_number:
        if (node->type != yajl_t_number)
            return EINVAL;
        // The integer form wins when both are valid, as for a parsed 5, while 5.5 has only the
        // double. The node thus decides whether |expected| and |out| are read as int64_t or
        // double; a caller that can meet both must look at the node's flags.
        if (node->u.number.flags & YAJL_NUMBER_INT_VALID) {
            if (expected && node->u.number.i != *static_cast<const int64_t *>(expected))
                return EINVAL;
            if (out)
                *static_cast<int64_t *>(out) = node->u.number.i;
            return 0;
        }
        if (node->u.number.flags & YAJL_NUMBER_DOUBLE_VALID) {
            if (expected && !(node->u.number.d == *static_cast<const double *>(expected)))
                return EINVAL;
            if (out)
                *static_cast<double *>(out) = node->u.number.d;
            return 0;
        }
        // A number with neither form valid, such as 1e400, which overflows a double, is kept only
        // as raw text and cannot be fetched this way.
        return EINVAL;
    case yajl_t_object:
        if (node->type != yajl_t_object)
            return EINVAL;
        if (expected && zv_dbg_level() > 0)
            zv_dbg("zv_json_get: 'expected' not supported for json_t_object");
        if (out)
            *static_cast<yajl_val *>(out) = node;
        return 0;
    case yajl_t_array:
        if (node->type != yajl_t_array)
            return EINVAL;
        // An element is fetched without a query that could hold its node, so |out| hands out the
        // node itself. A lookup by path already leaves the node in the query and reports the
        // length instead.
        if (in_array) {
            if (expected && zv_dbg_level() > 0)
                zv_dbg("zv_json_get: 'expected' not supported for json_t_array");
            if (out)
                *static_cast<yajl_val *>(out) = node;
            return 0;
        }
        if (expected && node->u.array.len != *static_cast<const size_t *>(expected))
            return EINVAL;
        if (out)
            *static_cast<size_t *>(out) = node->u.array.len;
        return 0;
    case yajl_t_true:
    case yajl_t_false: {
        if (node->type != yajl_t_true && node->type != yajl_t_false)
            return EINVAL;
        int truth = node->type == yajl_t_true;
        // Both sides are reduced to a truth value first, so an expected 5 matches true just as 1
        // does.
        if (expected && (*static_cast<const int *>(expected) != 0) != (truth != 0))
            return EINVAL;
        if (out)
            *static_cast<int *>(out) = truth;
        return 0;
    }
    case yajl_t_null:
        if (expected || node->type != yajl_t_null)
            return EINVAL;
        if (out)
            *static_cast<void **>(out) = nullptr;
        return 0;
    case yajl_t_any:
        // Nothing is stored to |out| for this type; the caller reads the node from the query.
        // zv_json_get_array_elem turns the type away before it gets here.
        return in_array ? EINVAL : 0;
    default:
        return EINVAL;
    }
}

yajl_val lookup(yajl_val root, zv_json_query_t *q) {
    if (!root || !q->path)
        return nullptr;
    // true and false are one kind for lookups: either satisfies a boolean query.
    yajl_type t = (q->type == yajl_t_true || q->type == yajl_t_false) ? yajl_t_any : q->type;
    yajl_val node = yajl_tree_get(root, q->path, t);
    // The two types differ only for a boolean query, which was searched as "any" above; this
    // filter then drops a node found at the path that is neither true nor false.
    if (node && t != q->type && node->type != yajl_t_true && node->type != yajl_t_false)
        node = nullptr;
    return node;
}

yajl_val new_node(yajl_type type) {
    // Zeroed memory makes the node a valid empty array or object at once: length 0 and NULL
    // pointers, which realloc can grow and yajl_tree_free can release even when a copy is
    // abandoned halfway.
    yajl_val v = static_cast<yajl_val>(calloc(1, sizeof *v));
    if (v)
        v->type = type;
    return v;
}

int push(yajl_val array, yajl_val value) {
    size_t n = array->u.array.len;
    // Kept in a local until it is known to have worked: on failure the old block is still attached
    // to the array. |value| may be NULL here, because zv_json_val_dup keeps empty slots.
    yajl_val *values =
        static_cast<yajl_val *>(realloc(array->u.array.values, (n + 1) * sizeof *values));
    if (!values)
        return ENOMEM;
    values[n] = value;
    array->u.array.values = values;
    array->u.array.len = n + 1;
    return 0;
}

/* Appends |key| -> |value| (key copied); the object is unchanged on failure. */
int append_pair(yajl_val object, const char *key, yajl_val value) {
    size_t n = object->u.object.len;
    // Copied before either array grows, so that running out of memory here needs no undoing.
    char *k = strdup(key);
    if (!k)
        return ENOMEM;
    const char **keys =
        static_cast<const char **>(realloc(object->u.object.keys, (n + 1) * sizeof *keys));
    if (!keys) {
        free(k);
        return ENOMEM;
    }
    // Stored at once because realloc may have moved the block and freed the old one. If growing
    // the values then fails, the keys only have a spare slot beyond the length, which is not read.
    object->u.object.keys = keys;
    yajl_val *values =
        static_cast<yajl_val *>(realloc(object->u.object.values, (n + 1) * sizeof *values));
    if (!values) {
        free(k);
        return ENOMEM;
    }
    object->u.object.values = values;
    keys[n] = k;
    values[n] = value;
    // Raised last, when both slots are filled, so that keys and values stay paired at every index
    // below the length.
    object->u.object.len = n + 1;
    return 0;
}

} // namespace

extern "C" {

/* ---- Generation --------------------------------------------------------- */

yajl_gen zv_json_gen_alloc(void) {
    return yajl_gen_alloc(nullptr);
}

void zv_json_gen_free(yajl_gen gen) {
    if (gen)
        yajl_gen_free(gen);
}

int zv_json_gen_map_open(yajl_gen gen) {
    return gen ? gen_result(yajl_gen_map_open(gen)) : EINVAL;
}

int zv_json_gen_map_close(yajl_gen gen) {
    return gen ? gen_result(yajl_gen_map_close(gen)) : EINVAL;
}

int zv_json_gen_array_open(yajl_gen gen) {
    return gen ? gen_result(yajl_gen_array_open(gen)) : EINVAL;
}

int zv_json_gen_array_close(yajl_gen gen) {
    return gen ? gen_result(yajl_gen_array_close(gen)) : EINVAL;
}

int zv_json_gen_map_key(yajl_gen gen, const char *text, size_t len) {
    // yajl has no separate call for keys: the generator tells a key from a value by its position
    // in the open map.
    return zv_json_gen_string(gen, text, len);
}

int zv_json_gen_string(yajl_gen gen, const char *text, size_t len) {
    // NULL is accepted only together with length 0, and is then replaced by an empty literal so
    // that yajl gets a valid pointer.
    if (!gen || (!text && len > 0))
        return EINVAL;
    return gen_result(
        yajl_gen_string(gen, reinterpret_cast<const unsigned char *>(text ? text : ""), len));
}

int zv_json_gen_integer(yajl_gen gen, long long value) {
    return gen ? gen_result(yajl_gen_integer(gen, value)) : EINVAL;
}

int zv_json_gen_double(yajl_gen gen, double value) {
    return gen ? gen_result(yajl_gen_double(gen, value)) : EINVAL;
}

int zv_json_gen_bool(yajl_gen gen, int value) {
    return gen ? gen_result(yajl_gen_bool(gen, value)) : EINVAL;
}

int zv_json_gen_null(yajl_gen gen) {
    return gen ? gen_result(yajl_gen_null(gen)) : EINVAL;
}

int zv_json_gen_get_buf(yajl_gen gen, const unsigned char **buf, size_t *len) {
    if (!gen || !buf || !len)
        return EINVAL;
    return gen_result(yajl_gen_get_buf(gen, buf, len));
}

int zv_json_val_gen(yajl_gen gen, yajl_val node) {
    if (!gen || !node || !valid_type(node->type, false))
        return EINVAL;
    switch (node->type) {
    case yajl_t_string: {
        const char *s = node->u.string ? node->u.string : "";
        return zv_json_gen_string(gen, s, strlen(s));
    }
    case yajl_t_number:
        // Integer goes first because a parsed integer usually has a valid double as well, and a
        // double cannot hold every 64-bit integer: 9007199254740993 would come out as
        // 9007199254740992.
        if (node->u.number.flags & YAJL_NUMBER_INT_VALID)
            return zv_json_gen_integer(gen, node->u.number.i);
        if (node->u.number.flags & YAJL_NUMBER_DOUBLE_VALID)
            return zv_json_gen_double(gen, node->u.number.d);
        if (!node->u.number.r)
            return EINVAL;
        // Written back as the digits that were parsed, which keeps a value such as 1e400 that fits
        // neither form.
        return gen_result(yajl_gen_number(gen, node->u.number.r, strlen(node->u.number.r)));
    case yajl_t_object: {
        int rc = zv_json_gen_map_open(gen);
        // The first error ends the loop and is returned without closing the map, so the text in
        // the generator is then incomplete.
        for (size_t i = 0; rc == 0 && i < node->u.object.len; i++) {
            const char *k = node->u.object.keys[i] ? node->u.object.keys[i] : "";
            rc = zv_json_gen_map_key(gen, k, strlen(k));
            // A NULL value is written as null, since a key without a value would not be valid
            // JSON.
            if (rc == 0)
                rc = node->u.object.values[i] ? zv_json_val_gen(gen, node->u.object.values[i])
                                              : zv_json_gen_null(gen);
        }
        return rc == 0 ? zv_json_gen_map_close(gen) : rc;
    }
    case yajl_t_array: {
        int rc = zv_json_gen_array_open(gen);
        for (size_t i = 0; rc == 0 && i < node->u.array.len; i++)
            rc = node->u.array.values[i] ? zv_json_val_gen(gen, node->u.array.values[i])
                                         : zv_json_gen_null(gen);
        return rc == 0 ? zv_json_gen_array_close(gen) : rc;
    }
    case yajl_t_true:
        return zv_json_gen_bool(gen, 1);
    case yajl_t_false:
        return zv_json_gen_bool(gen, 0);
    default:
        // Only yajl_t_null arrives here; the check at the top has refused the types outside the
        // enum's range and yajl_t_any.
        return zv_json_gen_null(gen);
    }
}

/* ---- Parsing and lookup ------------------------------------------------- */

yajl_val zv_json_parse(const char *text, char *errbuf, size_t errsize) {
    // Cleared first so that the caller finds an empty message, not old bytes, after a successful
    // parse.
    if (errbuf && errsize > 0)
        errbuf[0] = '\0';
    if (!text) {
        if (errbuf && errsize > 0)
            snprintf(errbuf, errsize, "no input");
        return nullptr;
    }
    // Buffer and size are passed as a pair: if either is missing, yajl gets NULL and 0 and writes
    // no message.
    return yajl_tree_parse(text, errbuf && errsize > 0 ? errbuf : nullptr, errbuf ? errsize : 0);
}

void zv_json_free(yajl_val node) {
    yajl_tree_free(node);
}

int zv_json_get(yajl_val root, zv_json_query_t *query, const void *expected, void *out) {
    if (!query)
        return EINVAL;
    // Reset before the type check, so that a query used earlier does not keep its old node when
    // this call fails.
    query->node = nullptr;
    if (!valid_type(query->type, true)) {
        if (zv_dbg_level() > 0)
            zv_dbg("zv_json_get: unknown yajl val type %d", static_cast<int>(query->type));
        return EINVAL;
    }
    query->node = lookup(root, query);
    if (!query->node)
        return EINVAL;
    // A failed check leaves the node in the query. After EINVAL the caller can therefore tell a
    // missing node (NULL) from one whose value differs.
    return check_node(query->node, query->type, expected, out, false);
}

int zv_json_get_int(yajl_val root, zv_json_query_t *query, const int64_t *expected) {
    if (!query)
        return EINVAL;
    // The type is overwritten, so the caller needs to fill in only the path and can reuse one
    // query for several typed getters. The same holds for the getters below.
    query->type = yajl_t_number;
    query->node = lookup(root, query);
    // The macro tests for NULL as well, so a failed lookup needs no check of its own. A number
    // such as 1.5 is found but refused here.
    if (!YAJL_IS_INTEGER(query->node))
        return EINVAL;
    return expected && query->node->u.number.i != *expected ? EINVAL : 0;
}

int zv_json_get_double(yajl_val root, zv_json_query_t *query, const double *expected) {
    if (!query)
        return EINVAL;
    query->type = yajl_t_number;
    query->node = lookup(root, query);
    // Unlike zv_json_get, which prefers the integer form, this looks at the double alone, so a
    // parsed 5 passes and compares as 5.0.
    if (!YAJL_IS_DOUBLE(query->node))
        return EINVAL;
    return expected && !(query->node->u.number.d == *expected) ? EINVAL : 0;
}

int zv_json_get_str(yajl_val root, zv_json_query_t *query, const char *expected) {
    if (!query)
        return EINVAL;
    query->type = yajl_t_string;
    query->node = lookup(root, query);
    // Without an |out| no copy of the string is made, so ENOMEM cannot occur; the caller reads the
    // text from the node in the query.
    return check_node(query->node, yajl_t_string, expected, nullptr, false);
}

int zv_json_get_object(yajl_val root, zv_json_query_t *query) {
    if (!query)
        return EINVAL;
    query->type = yajl_t_object;
    query->node = lookup(root, query);
    return YAJL_IS_OBJECT(query->node) ? 0 : EINVAL;
}

int zv_json_get_array(yajl_val root, zv_json_query_t *query, const size_t *expected_len) {
    if (!query)
        return EINVAL;
    query->type = yajl_t_array;
    query->node = lookup(root, query);
    return check_node(query->node, yajl_t_array, expected_len, nullptr, false);
}

int zv_json_get_bool(yajl_val root, zv_json_query_t *query, const int *expected) {
    if (!query)
        return EINVAL;
    // Stands for both booleans: lookup() and check_node() treat true and false as one kind.
    query->type = yajl_t_true;
    query->node = lookup(root, query);
    return check_node(query->node, yajl_t_true, expected, nullptr, false);
}

int zv_json_get_array_elem_type(yajl_val array, size_t index, const yajl_type *expected,
                                yajl_type *type) {
    // A slot of an array may hold NULL, so the element is tested before its type is read.
    if (!YAJL_IS_ARRAY(array) || index >= array->u.array.len || !array->u.array.values[index])
        return EINVAL;
    yajl_type t = array->u.array.values[index]->type;
    // The comparison is exact: true and false count as different types here.
    if (expected && *expected != t)
        return EINVAL;
    if (type)
        *type = t;
    return 0;
}

int zv_json_get_array_elem(yajl_val array, yajl_type type, size_t index, const void *expected,
                           void *out) {
    if (!valid_type(type, false)) {
        if (zv_dbg_level() > 0)
            zv_dbg("zv_json_get: unknown yajl val type %d", static_cast<int>(type));
        return EINVAL;
    }
    if (!YAJL_IS_ARRAY(array) || index >= array->u.array.len)
        return EINVAL;
    yajl_val elem = array->u.array.values[index];
    // Also exact, and stricter than check_node(), which takes either boolean: asking for
    // yajl_t_true at an element that is false gives EINVAL.
    if (!elem || elem->type != type)
        return EINVAL;
    return check_node(elem, type, expected, out, true);
}

/* ---- Tree edits ----------------------------------------------------------- */

yajl_val zv_json_val_dup(yajl_val node) {
    if (!node)
        return new_node(static_cast<yajl_type>(0));
    yajl_val copy = new_node(node->type);
    if (!copy)
        return nullptr;
    switch (node->type) {
    case yajl_t_string:
        // The copy owns nothing yet when strdup fails, so a plain free() releases it completely.
        if (node->u.string && !(copy->u.string = strdup(node->u.string))) {
            free(copy);
            return nullptr;
        }
        break;
    case yajl_t_number:
        if (node->u.number.flags & YAJL_NUMBER_INT_VALID) {
            copy->u.number.i = node->u.number.i;
            // Only one flag is set, so the copy of a parsed 5 is an integer and no longer counts
            // as a double for YAJL_IS_DOUBLE.
            copy->u.number.flags = YAJL_NUMBER_INT_VALID;
        } else if (node->u.number.flags & YAJL_NUMBER_DOUBLE_VALID) {
            copy->u.number.d = node->u.number.d;
            copy->u.number.flags = YAJL_NUMBER_DOUBLE_VALID;
        } else if (node->u.number.r && !(copy->u.number.r = strdup(node->u.number.r))) {
            free(copy);
            return nullptr;
        }
        break;
    case yajl_t_object:
        for (size_t i = 0; i < node->u.object.len; i++) {
            yajl_val v = zv_json_val_dup(node->u.object.values[i]);
            const char *k = node->u.object.keys[i] ? node->u.object.keys[i] : "";
            // When the append fails, |v| is not yet part of |copy|, so the two are released
            // separately without freeing anything twice. When the nested copy failed, |v| is NULL,
            // which yajl_tree_free ignores.
            if (!v || append_pair(copy, k, v) != 0) {
                yajl_tree_free(v);
                yajl_tree_free(copy);
                return nullptr;
            }
        }
        break;
    case yajl_t_array:
        for (size_t i = 0; i < node->u.array.len; i++) {
            // An empty slot stays NULL in the copy. A NULL |v| therefore means a failed copy only
            // if the source slot held a node, which the test below checks.
            yajl_val v =
                node->u.array.values[i] ? zv_json_val_dup(node->u.array.values[i]) : nullptr;
            if ((node->u.array.values[i] && !v) || push(copy, v) != 0) {
                yajl_tree_free(v);
                yajl_tree_free(copy);
                return nullptr;
            }
        }
        break;
    default:
        // For true, false and null the type is the whole value, and new_node() has already set it.
        break;
    }
    return copy;
}

int zv_json_val_array_push(yajl_val array, yajl_val value) {
    if (!YAJL_IS_ARRAY(array) || !value)
        return EINVAL;
    // The copy is complete before the array is touched, so |value| may even be |array| itself or
    // one of its elements.
    yajl_val copy = zv_json_val_dup(value);
    if (!copy)
        return ENOMEM;
    int rc = push(array, copy);
    if (rc != 0)
        yajl_tree_free(copy);
    return rc;
}

int zv_json_val_array_push_nocopy(yajl_val array, yajl_val value) {
    if (!YAJL_IS_ARRAY(array) || !value)
        return EINVAL;
    // The node is linked in as it is. It must not remain part of another tree, or both trees would
    // free it.
    return push(array, value);
}

yajl_val zv_json_val_array_get(yajl_val array, size_t index) {
    if (!YAJL_IS_ARRAY(array) || index >= array->u.array.len)
        return nullptr;
    return array->u.array.values[index];
}

yajl_val zv_json_val_array_pop(yajl_val array, size_t index) {
    if (!YAJL_IS_ARRAY(array) || index >= array->u.array.len)
        return nullptr;
    yajl_val *values = array->u.array.values;
    yajl_val v = values[index];
    // Moves the elements after the gap: with 4 elements and index 1 that is 4 - 1 - 1 = 2, and for
    // the last element 0. The block is not shrunk; a later push() resizes it to the new length.
    memmove(values + index, values + index + 1, (array->u.array.len - index - 1) * sizeof *values);
    array->u.array.len--;
    return v;
}

int zv_json_val_array_remove(yajl_val array, size_t index) {
    if (!YAJL_IS_ARRAY(array) || index >= array->u.array.len)
        return EINVAL;
    yajl_val v = zv_json_val_array_pop(array, index);
    // The index was checked above, so NULL can only mean that the slot itself was empty.
    if (!v)
        return EINVAL;
    yajl_tree_free(v);
    return 0;
}

int zv_json_val_object_set(yajl_val object, const char *key, yajl_val value) {
    if (!YAJL_IS_OBJECT(object) || !key || !value)
        return EINVAL;
    yajl_val copy = zv_json_val_dup(value);
    if (!copy)
        return ENOMEM;
    int rc = zv_json_val_object_set_nocopy(object, key, copy);
    // A failed set has not taken ownership, so the copy made here must be released here.
    if (rc != 0)
        yajl_tree_free(copy);
    return rc;
}

int zv_json_val_object_set_nocopy(yajl_val object, const char *key, yajl_val value) {
    if (!YAJL_IS_OBJECT(object) || !key || !value)
        return EINVAL;
    // A parsed object can hold the same key more than once. Only the first one is replaced, which
    // is also the one zv_json_val_object_get finds.
    for (size_t i = 0; i < object->u.object.len; i++) {
        if (object->u.object.keys[i] && strcmp(object->u.object.keys[i], key) == 0) {
            // Setting the value that is already there must not free it, or the object would keep a
            // dangling pointer.
            if (object->u.object.values[i] != value)
                yajl_tree_free(object->u.object.values[i]);
            object->u.object.values[i] = value;
            return 0;
        }
    }
    return append_pair(object, key, value);
}

yajl_val zv_json_val_object_get(yajl_val object, const char *key) {
    if (!YAJL_IS_OBJECT(object) || !key)
        return nullptr;
    for (size_t i = 0; i < object->u.object.len; i++) {
        if (object->u.object.keys[i] && strcmp(object->u.object.keys[i], key) == 0)
            return object->u.object.values[i];
    }
    return nullptr;
}

yajl_val zv_json_val_object_get_at_index(yajl_val object, size_t index) {
    if (!YAJL_IS_OBJECT(object) || index >= object->u.object.len)
        return nullptr;
    // Pairs stand in the order they were parsed or appended, and replacing a value keeps its
    // position, so the key of this value is at the same index in the object's keys.
    return object->u.object.values[index];
}

} // extern "C"

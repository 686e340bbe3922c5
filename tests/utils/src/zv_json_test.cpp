/*
 * Checks the JSON layer over yajl: parsing text into a tree, looking values up by path or index,
 * editing and copying trees, and generating text again. Most edits are judged by generating the
 * tree and comparing the text, so the inputs are written in the generator's compact form. Results
 * are 0 or an error code such as EINVAL. Ownership is the thread through the tests: a Tree frees
 * its root, and each node taken out, copied or handed over has exactly one owner.
 */
#include "zv_json.h"

#include <math.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Parses |text|, failing the test when it does not parse.
yajl_val parse(const char *text) {
    // A failure is reported with EXPECT, as ASSERT cannot be used in a function that returns a
    // value. The caller then carries on with a null tree.
    char err[256];
    yajl_val v = zv_json_parse(text, err, sizeof err);
    EXPECT_NE(v, nullptr) << text << ": " << err;
    return v;
}

// Generates |node| and returns the text ("<error N>" on failure).
std::string gen(yajl_val node) {
    yajl_gen g = zv_json_gen_alloc();
    int rc = zv_json_val_gen(g, node);
    std::string out;
    if (rc == 0) {
        const unsigned char *buf = nullptr;
        size_t len = 0;
        EXPECT_EQ(zv_json_gen_get_buf(g, &buf, &len), 0);
        // The buffer belongs to the generator, so the text is copied out before the generator is
        // freed.
        out.assign(reinterpret_cast<const char *>(buf), len);
    } else {
        // Putting the code into the text lets a test compare an expected failure the same way as
        // normal output.
        out = "<error " + std::to_string(rc) + ">";
    }
    zv_json_gen_free(g);
    return out;
}

// Owns the parsed tree for one scope. Copying a Tree would free the root twice, and its root must
// not be given to a nocopy call, which would create a second owner.
struct Tree {
    explicit Tree(const char *text) : root(parse(text)) {}
    ~Tree() { zv_json_free(root); }
    yajl_val root;
};

TEST(JsonTest, RoundTrips) {
    // The output is compared byte for byte, so the texts have no optional spaces.
    const char *texts[] = {
        "{\"a\":{\"b\":5},\"s\":\"x\\\"y\",\"l\":[1,2.5,true,false,null],\"e\":{},\"n\":[]}",
        "[1.5,7,-3,\"\",{\"k\":[[]]}]",
        "\"just a string\"",
        "123456789012",
        "{\"big\":1e999}", // too big for either form: kept as raw text
        "{\"utf8\":\"caf\xC3\xA9\"}",
    };
    for (const char *text : texts) {
        Tree t(text);
        EXPECT_EQ(gen(t.root), text);
        // A deep copy generates the same text.
        yajl_val copy = zv_json_val_dup(t.root);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(gen(copy), text);
        zv_json_free(copy);
    }
}

TEST(JsonTest, ParseErrors) {
    char err[128] = "";
    EXPECT_EQ(zv_json_parse("{\"a\":", err, sizeof err), nullptr);
    EXPECT_NE(err[0], '\0');
    // The error buffer is optional: null with size 0 still reports the failure through the return
    // value.
    EXPECT_EQ(zv_json_parse("[1,]", nullptr, 0), nullptr);
    EXPECT_EQ(zv_json_parse(nullptr, err, sizeof err), nullptr);
}

TEST(JsonTest, TypedLookups) {
    Tree t("{\"a\":{\"b\":5,\"d\":2.5,\"s\":\"txt\",\"t\":true,\"f\":false,\"z\":null,\"arr\":[1,2,"
           "3]}}");
    // A path lists object keys from the root down and must end with a null pointer.
    const char *ab[] = {"a", "b", nullptr};
    zv_json_query_t q{ab, nullptr, yajl_t_number};
    int64_t five = 5, six = 6;
    // The last argument is an expected value: the call succeeds only if the number found equals
    // it, and null skips the comparison. The node found is left in q.node.
    EXPECT_EQ(zv_json_get_int(t.root, &q, &five), 0);
    ASSERT_NE(q.node, nullptr);
    EXPECT_EQ(q.node->u.number.i, 5);
    // q.node tells two failures apart: a wrong value leaves the node set, while the missing key
    // below leaves it null.
    EXPECT_EQ(zv_json_get_int(t.root, &q, &six), EINVAL);
    EXPECT_NE(q.node, nullptr); // found, but not the expected value
    EXPECT_EQ(zv_json_get_int(t.root, &q, nullptr), 0);

    const char *ac[] = {"a", "c", nullptr};
    zv_json_query_t missing{ac, nullptr, yajl_t_number};
    EXPECT_EQ(zv_json_get_int(t.root, &missing, nullptr), EINVAL);
    EXPECT_EQ(missing.node, nullptr);

    const char *ad[] = {"a", "d", nullptr};
    zv_json_query_t qd{ad, nullptr, yajl_t_any};
    double d = 2.5, nan_value = NAN;
    EXPECT_EQ(zv_json_get_double(t.root, &qd, &d), 0);
    // NaN compares unequal to everything, so it can never match as an expected value.
    EXPECT_EQ(zv_json_get_double(t.root, &qd, &nan_value), EINVAL);
    EXPECT_EQ(zv_json_get_int(t.root, &qd, nullptr), EINVAL); // 2.5 has no integer form

    const char *as[] = {"a", "s", nullptr};
    zv_json_query_t qs{as, nullptr, yajl_t_any};
    EXPECT_EQ(zv_json_get_str(t.root, &qs, "txt"), 0);
    EXPECT_EQ(zv_json_get_str(t.root, &qs, "other"), EINVAL);
    EXPECT_EQ(zv_json_get_str(t.root, &q, nullptr), EINVAL); // a number is no string

    const char *a[] = {"a", nullptr};
    zv_json_query_t qa{a, nullptr, yajl_t_any};
    EXPECT_EQ(zv_json_get_object(t.root, &qa), 0);
    EXPECT_EQ(zv_json_get_object(t.root, &qs), EINVAL);

    const char *aarr[] = {"a", "arr", nullptr};
    zv_json_query_t qarr{aarr, nullptr, yajl_t_any};
    size_t three = 3, two = 2;
    // For arrays the expected value is the number of elements, passed as a size_t.
    EXPECT_EQ(zv_json_get_array(t.root, &qarr, &three), 0);
    EXPECT_EQ(zv_json_get_array(t.root, &qarr, &two), EINVAL);

    const char *at[] = {"a", "t", nullptr};
    const char *af[] = {"a", "f", nullptr};
    zv_json_query_t qt{at, nullptr, yajl_t_any}, qf{af, nullptr, yajl_t_any};
    int yes = 1, no = 0;
    // Expected truth values are ints. JSON true and false are distinct yajl types, and this call
    // accepts either one.
    EXPECT_EQ(zv_json_get_bool(t.root, &qt, &yes), 0);
    EXPECT_EQ(zv_json_get_bool(t.root, &qt, &no), EINVAL);
    EXPECT_EQ(zv_json_get_bool(t.root, &qf, &no), 0);
    EXPECT_EQ(zv_json_get_bool(t.root, &qf, nullptr), 0);
    EXPECT_EQ(zv_json_get_bool(t.root, &qs, nullptr), EINVAL);
}

TEST(JsonTest, GeneralLookup) {
    Tree t("{\"n\":7,\"d\":1.5,\"s\":\"txt\",\"arr\":[1,2,3],\"t\":true,\"z\":null,\"o\":{}}");
    const char *n[] = {"n", nullptr};
    zv_json_query_t q{n, nullptr, yajl_t_number};
    int64_t i = 0, seven = 7;
    // The third argument is an optional expected value and the fourth an optional output. What
    // both must point to follows from the kind of value: here it is int64_t.
    EXPECT_EQ(zv_json_get(t.root, &q, &seven, &i), 0);
    EXPECT_EQ(i, 7);

    const char *dp[] = {"d", nullptr};
    zv_json_query_t qd{dp, nullptr, yajl_t_number};
    double d = 0;
    // The same query type needs a double here because 1.5 has no integer form. The caller has to
    // know which form to expect.
    EXPECT_EQ(zv_json_get(t.root, &qd, nullptr, &d), 0);
    EXPECT_EQ(d, 1.5);

    const char *sp[] = {"s", nullptr};
    zv_json_query_t qs{sp, nullptr, yajl_t_string};
    char *copy = nullptr;
    // A string comes out as a separate copy that the caller frees, not as a pointer into the tree.
    EXPECT_EQ(zv_json_get(t.root, &qs, "txt", &copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "txt");
    EXPECT_NE(copy, qs.node->u.string);
    free(copy);
    // This time the wrong type fails the search itself, so no node is recorded, unlike the value
    // mismatches in the typed lookups.
    qs.type = yajl_t_number;
    EXPECT_EQ(zv_json_get(t.root, &qs, nullptr, nullptr), EINVAL);
    EXPECT_EQ(qs.node, nullptr); // the lookup itself wants a number

    const char *ap[] = {"arr", nullptr};
    zv_json_query_t qa{ap, nullptr, yajl_t_array};
    size_t len = 0, three = 3;
    EXPECT_EQ(zv_json_get(t.root, &qa, &three, &len), 0);
    EXPECT_EQ(len, 3u);

    const char *tp[] = {"t", nullptr};
    // Asking for yajl_t_false also finds true; the output, not the query type, says which one it
    // was.
    zv_json_query_t qt{tp, nullptr, yajl_t_false};
    int truth = -1;
    EXPECT_EQ(zv_json_get(t.root, &qt, nullptr, &truth), 0);
    EXPECT_EQ(truth, 1);

    const char *zp[] = {"z", nullptr};
    zv_json_query_t qz{zp, nullptr, yajl_t_null};
    int something = 1;
    // Starts non-null so that the check can show that a JSON null was written out as a null
    // pointer.
    void *out = &something;
    EXPECT_EQ(zv_json_get(t.root, &qz, nullptr, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zv_json_get(t.root, &qz, &something, nullptr), EINVAL); // no expected value for null

    const char *op[] = {"o", nullptr};
    zv_json_query_t qo{op, nullptr, yajl_t_object};
    yajl_val node = nullptr;
    // An expected value has no meaning for an object and is ignored. The output is the node inside
    // the tree, so it must not be freed separately.
    EXPECT_EQ(zv_json_get(t.root, &qo, "ignored", &node), 0);
    EXPECT_EQ(node, qo.node);

    // With yajl_t_any the call only looks the node up.
    zv_json_query_t qany{op, nullptr, yajl_t_any};
    EXPECT_EQ(zv_json_get(t.root, &qany, nullptr, nullptr), 0);
    EXPECT_EQ(qany.node, qo.node);

    // 9 is one past yajl_t_any, the last type yajl defines.
    zv_json_query_t bad{op, nullptr, static_cast<yajl_type>(9)};
    EXPECT_EQ(zv_json_get(t.root, &bad, nullptr, nullptr), EINVAL);
    EXPECT_EQ(zv_json_get(t.root, nullptr, nullptr, nullptr), EINVAL);
    EXPECT_EQ(zv_json_get(nullptr, &qo, nullptr, nullptr), EINVAL);
}

TEST(JsonTest, ArrayElements) {
    Tree t("[\"a\",2,[9,9],true,null]");
    yajl_type type = yajl_t_any;
    // The first type pointer is an optional expectation and the second an optional output. Indexes
    // start at 0.
    EXPECT_EQ(zv_json_get_array_elem_type(t.root, 1, nullptr, &type), 0);
    EXPECT_EQ(type, yajl_t_number);
    yajl_type want = yajl_t_string;
    EXPECT_EQ(zv_json_get_array_elem_type(t.root, 0, &want, nullptr), 0);
    EXPECT_EQ(zv_json_get_array_elem_type(t.root, 1, &want, nullptr), EINVAL);
    // The array has five elements, so index 5 is one past the end.
    EXPECT_EQ(zv_json_get_array_elem_type(t.root, 5, nullptr, nullptr), EINVAL);

    int64_t two = 2, got = 0;
    EXPECT_EQ(zv_json_get_array_elem(t.root, yajl_t_number, 1, &two, &got), 0);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(zv_json_get_array_elem(t.root, yajl_t_string, 1, nullptr, nullptr), EINVAL);
    yajl_val inner = nullptr;
    EXPECT_EQ(zv_json_get_array_elem(t.root, yajl_t_array, 2, nullptr, &inner), 0);
    // The output is the array's own element, not a copy.
    EXPECT_EQ(inner, t.root->u.array.values[2]);
    EXPECT_EQ(zv_json_get_array_elem(t.root, yajl_t_true, 3, nullptr, nullptr), 0);
    EXPECT_EQ(zv_json_get_array_elem(t.root, yajl_t_false, 3, nullptr, nullptr),
              EINVAL); // exact type
    // Unlike the path lookup, this call needs a concrete type and refuses yajl_t_any even though
    // element 0 exists.
    EXPECT_EQ(zv_json_get_array_elem(t.root, yajl_t_any, 0, nullptr, nullptr), EINVAL);
    EXPECT_EQ(zv_json_get_array_elem(t.root, yajl_t_null, 9, nullptr, nullptr), EINVAL);
}

TEST(JsonTest, ArrayEdits) {
    Tree t("[1,2,3]");
    // Pop detaches the element without freeing it, so the test owns first until it gives it away
    // again.
    yajl_val first = zv_json_val_array_pop(t.root, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->u.number.i, 1);
    EXPECT_EQ(gen(t.root), "[2,3]");

    EXPECT_EQ(zv_json_val_array_push(t.root, first), 0); // a copy: |first| stays ours
    EXPECT_EQ(gen(t.root), "[2,3,1]");
    EXPECT_EQ(zv_json_val_array_push_nocopy(t.root, first), 0); // now the array owns it
    EXPECT_EQ(gen(t.root), "[2,3,1,1]");
    // The same address proves that the node itself was stored. It is freed together with the tree
    // now, so the test must not free it.
    EXPECT_EQ(zv_json_val_array_get(t.root, 3), first);
    EXPECT_EQ(zv_json_val_array_get(t.root, 4), nullptr);

    EXPECT_EQ(zv_json_val_array_remove(t.root, 1), 0);
    EXPECT_EQ(gen(t.root), "[2,1,1]");
    // Three elements are left, so index 3 is just past the end for both remove and pop.
    EXPECT_EQ(zv_json_val_array_remove(t.root, 3), EINVAL);
    EXPECT_EQ(zv_json_val_array_pop(t.root, 3), nullptr);

    // A tree of the wrong kind: array edits on an object must fail and take nothing over.
    Tree obj("{}");
    EXPECT_EQ(zv_json_val_array_push(obj.root, t.root), EINVAL);
    EXPECT_EQ(zv_json_val_array_push(t.root, nullptr), EINVAL);
    EXPECT_EQ(zv_json_val_array_remove(obj.root, 0), EINVAL);
}

TEST(JsonTest, ObjectEdits) {
    Tree t("{\"a\":1,\"b\":{\"x\":[1]},\"c\":3}");
    Tree v("\"new\"");
    // Replacing an existing key frees the old value (ASan would report a
    // leak otherwise) and keeps the key order.
    EXPECT_EQ(zv_json_val_object_set(t.root, "b", v.root), 0);
    EXPECT_EQ(gen(t.root), "{\"a\":1,\"b\":\"new\",\"c\":3}");
    // v.root can be used again because set stores a copy. A new key goes to the end.
    EXPECT_EQ(zv_json_val_object_set(t.root, "d", v.root), 0);
    EXPECT_EQ(gen(t.root), "{\"a\":1,\"b\":\"new\",\"c\":3,\"d\":\"new\"}");
    EXPECT_EQ(gen(v.root), "\"new\""); // the caller's value is untouched

    // The nocopy call takes ownership, so it needs a node of its own: v.root will still be freed
    // by v.
    yajl_val mine = zv_json_val_dup(v.root);
    EXPECT_EQ(zv_json_val_object_set_nocopy(t.root, "a", mine), 0);
    EXPECT_EQ(zv_json_val_object_get(t.root, "a"), mine);
    EXPECT_EQ(zv_json_val_object_get(t.root, "zz"), nullptr);
    // Still "c": replacing "a" and "b" did not move any key. Four keys exist, so index 4 is past
    // the end.
    EXPECT_EQ(zv_json_val_object_get_at_index(t.root, 2)->u.number.i, 3);
    EXPECT_EQ(zv_json_val_object_get_at_index(t.root, 4), nullptr);

    EXPECT_EQ(zv_json_val_object_set(v.root, "k", t.root), EINVAL); // not an object
    EXPECT_EQ(zv_json_val_object_set(t.root, nullptr, v.root), EINVAL);
}

TEST(JsonTest, DeepCopyIsIndependent) {
    Tree t("{\"n\":2.5,\"i\":-4,\"l\":[\"x\",{\"y\":null}]}");
    yajl_val copy = zv_json_val_dup(t.root);
    ASSERT_NE(copy, nullptr);
    // Different addresses for a nested value and a key show that the copy shares neither with the
    // original.
    EXPECT_NE(copy->u.object.values[2], t.root->u.object.values[2]);
    EXPECT_NE(copy->u.object.keys[0], t.root->u.object.keys[0]);
    // Each number in the copy carries the flag of one form only: double for 2.5, integer for -4.
    EXPECT_EQ(copy->u.object.values[0]->u.number.flags,
              static_cast<unsigned>(YAJL_NUMBER_DOUBLE_VALID));
    EXPECT_EQ(copy->u.object.values[1]->u.number.flags,
              static_cast<unsigned>(YAJL_NUMBER_INT_VALID));
    // Editing the copy leaves the original alone.
    EXPECT_EQ(zv_json_val_array_remove(copy->u.object.values[2], 0), 0);
    EXPECT_EQ(gen(t.root), "{\"n\":2.5,\"i\":-4,\"l\":[\"x\",{\"y\":null}]}");
    EXPECT_EQ(gen(copy), "{\"n\":2.5,\"i\":-4,\"l\":[{\"y\":null}]}");
    zv_json_free(copy);

    // Copying nothing still gives a real node, of type 0, which is no yajl type. Generating it
    // fails, and the caller has to free it.
    yajl_val none = zv_json_val_dup(nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(static_cast<int>(none->type), 0);
    EXPECT_EQ(gen(none), "<error " + std::to_string(EINVAL) + ">");
    zv_json_free(none);
}

TEST(JsonTest, GeneratorResults) {
    yajl_gen g = zv_json_gen_alloc();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(zv_json_gen_map_open(g), 0);
    EXPECT_EQ(zv_json_gen_integer(g, 1), EINVAL); // keys must be strings
    zv_json_gen_free(g);

    // Starts afresh because the first generator still has an open map in its output.
    g = zv_json_gen_alloc();
    EXPECT_EQ(zv_json_gen_map_open(g), 0);
    EXPECT_EQ(zv_json_gen_map_key(g, "k", 1), 0);
    EXPECT_EQ(zv_json_gen_array_open(g), 0);
    EXPECT_EQ(zv_json_gen_double(g, 0.25), 0);
    EXPECT_EQ(zv_json_gen_bool(g, 0), 0);
    EXPECT_EQ(zv_json_gen_null(g), 0);
    EXPECT_EQ(zv_json_gen_string(g, "s", 1), 0);
    // JSON has no infinity. The refused call must write nothing and leave the array open, as the
    // text checked below shows.
    EXPECT_EQ(zv_json_gen_double(g, INFINITY), EINVAL);
    EXPECT_EQ(zv_json_gen_array_close(g), 0);
    EXPECT_EQ(zv_json_gen_map_close(g), 0);
    const unsigned char *buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(zv_json_gen_get_buf(g, &buf, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf), len),
              "{\"k\":[0.25,false,null,\"s\"]}");
    // After the top-level value is closed, yajl's own status is mapped,
    // never passed on raw.
    int rc = zv_json_gen_integer(g, 5);
    EXPECT_TRUE(rc == 0 || rc == EINVAL) << rc;
    zv_json_gen_free(g);

    // Deeper than yajl's maximum depth.
    g = zv_json_gen_alloc();
    int depth_rc = 0;
    // Stops at the first failure, so depth_rc keeps that code. If no limit were met it would stay
    // 0 and the check would fail.
    for (int i = 0; i < 200 && depth_rc == 0; i++)
        depth_rc = zv_json_gen_array_open(g);
    EXPECT_EQ(depth_rc, EEND);
    zv_json_gen_free(g);

    EXPECT_EQ(zv_json_gen_map_open(nullptr), EINVAL);
    EXPECT_EQ(zv_json_val_gen(nullptr, nullptr), EINVAL);
}

} // namespace

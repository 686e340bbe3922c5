/*
 * Tests a binary tree keyed by strings, whose payload is usually a char pointer, and the $(name)
 * substitution that takes its variables from such a tree. The fixture gives each test a fresh tree
 * and destroys it afterwards. Its two helpers return plain strings and show a failed call as its
 * return code in angle brackets, so "<2>" is ENOENT, "<22>" is EINVAL and "<34>" is ERANGE. A test
 * that destroys the fixture's tree itself must set the pointer to null, or teardown would release
 * it a second time.
 */
#include "zvcontainers.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "zv_errors.h"
#include "zv_path.h"

namespace {

/* A string tree released at the end of the test. */
class ZvTree : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here skips the test body but teardown still runs, with tree still null if
        // nothing was created; destroying null is a valid call that returns 0.
        ASSERT_EQ(0, zv_binary_tree_create_string_key_char_ptr_payload(&tree));
    }
    void TearDown() override { zv_binary_tree_destroy(tree, nullptr); }
    // The text is copied into a std::string, so the result stays usable after the node is
    // overwritten or deleted. A call that returns 0 but delivers no text would show up as "<0>".
    std::string get(const char *key) {
        const char *v = nullptr;
        int rc = zv_binary_tree_get_node_string(tree, key, &v);
        return rc == 0 && v != nullptr ? std::string(v) : "<" + std::to_string(rc) + ">";
    }
    /* Substitutes |text|; "<rc>" on failure. */
    std::string subst(const char *text, size_t size = 256) {
        // The filler is not zero, so the length check below holds only if the call wrote its own
        // terminator.
        std::string out(size, '#');
        size_t len = 0;
        int rc = zv_parse_variables_into_string(text, out.data(), size, tree, &len);
        if (rc != 0)
            return "<" + std::to_string(rc) + ">";
        // The reported length counts the terminator: "a12345" has six characters and reports 7.
        EXPECT_EQ(strlen(out.c_str()) + 1, len);
        return out.c_str();
    }
    zv_binary_tree_t *tree = nullptr;
};

} // namespace

TEST_F(ZvTree, SetGetAndOnce) {
    EXPECT_EQ("<2>", get("k"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "k", "v1"));
    EXPECT_EQ("v1", get("k"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "k", "v2"));
    EXPECT_EQ("v2", get("k"));
    // The once variant refuses a key that already has a value and leaves that value alone; it
    // stores only where there was none.
    EXPECT_EQ(ENOTEMPTY, zv_binary_tree_set_node_string_once(tree, "k", "v3"));
    EXPECT_EQ("v2", get("k"));
    EXPECT_EQ(0, zv_binary_tree_set_node_string_once(tree, "fresh", "x"));
    EXPECT_EQ("x", get("fresh"));

    void *payload = nullptr;
    // With 0 as third argument the lookup only searches; with 1 it adds the missing node. What
    // comes back is the address of the node's payload slot, hence the char ** cast, and a new slot
    // holds null.
    EXPECT_EQ(ENOENT, zv_binary_tree_find_node(tree, "absent", 0, &payload));
    ASSERT_EQ(0, zv_binary_tree_find_node(tree, "made", 1, &payload));
    ASSERT_NE(nullptr, payload);
    EXPECT_EQ(nullptr, *(char **)payload);
    EXPECT_EQ("<2>", get("made")); /* a node whose slot holds no text */

    // Neither copy is freed here, because the tree takes over the pointer it is given. The second
    // call replaces the first string, which the tree then has to release.
    ASSERT_EQ(0, zv_binary_tree_set_node_pointer(tree, "p", strdup("heap")));
    ASSERT_EQ(0, zv_binary_tree_set_node_pointer(tree, "p", strdup("heap2")));
    EXPECT_EQ("heap2", get("p"));
}

TEST_F(ZvTree, SerializeInPreOrder) {
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "b", "1"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "a", "2"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "c", "3"));
    char *block = nullptr;
    ASSERT_EQ(0, zv_binary_tree_string_serialize(tree, &block));
    // "b" went in first and is the root, so it precedes its left child "a" and right child "c";
    // sorted output would start with "a". Each key and value ends in a NUL, and one more NUL
    // closes the block, which the caller frees.
    const char want[] = {'b', 0, '1', 0, 'a', 0, '2', 0, 'c', 0, '3', 0, 0};
    EXPECT_EQ(0, memcmp(want, block, sizeof(want)));
    free(block);

    zv_binary_tree_t *empty = nullptr;
    ASSERT_EQ(0, zv_binary_tree_create_string_key_char_ptr_payload(&empty));
    // With no nodes only the closing NUL is left, so even an empty tree yields a block to free.
    ASSERT_EQ(0, zv_binary_tree_string_serialize(empty, &block));
    EXPECT_EQ(0, block[0]);
    free(block);
    zv_binary_tree_destroy(empty, nullptr);
}

TEST_F(ZvTree, DeleteKeepsOrderAndUsesPredecessor) {
    // The insertion order fixes the shape: "m" at the root, "f" and "t" below it, "c" and "h"
    // under "f", "p" and "x" under "t", and "g" as left child of "h". Moving "h" to the root
    // therefore also has to reattach "g".
    for (const char *k : {"m", "f", "t", "c", "h", "p", "x", "g"})
        ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, k, k));
    ASSERT_EQ(0, zv_binary_tree_delete_node_by_key_value(tree, "m"));
    /* The in-order predecessor of "m" (rightmost of its left subtree) is "h". */
    EXPECT_STREQ("h", (const char *)tree->root->key);
    EXPECT_EQ("h", get("h"));
    EXPECT_EQ("<2>", get("m"));
    // The order of these deletions matters: once "c" is gone, "f" keeps only its right child "g",
    // which makes its own removal the one-child case.
    ASSERT_EQ(0, zv_binary_tree_delete_node_by_key_value(tree, "c")); /* a leaf */
    ASSERT_EQ(0, zv_binary_tree_delete_node_by_key_value(tree, "t")); /* two children */
    ASSERT_EQ(0, zv_binary_tree_delete_node_by_key_value(tree, "f")); /* one child */
    EXPECT_EQ(ENOENT, zv_binary_tree_delete_node_by_key_value(tree, "m"));
    for (const char *k : {"g", "h", "p", "x"})
        EXPECT_EQ(k, get(k));
    int count = 0;
    // Destroying reports how many nodes it released: eight inserted less four deleted leaves 4.
    zv_binary_tree_destroy(tree, &count);
    tree = nullptr;
    EXPECT_EQ(4, count);
}

TEST_F(ZvTree, DeepUnbalancedTreeIsReleased) {
    /* Sorted insertion makes a list-shaped tree (as deep as it is large). */
    char key[16];
    for (int i = 0; i < 3000; i++) {
        // Zero padding makes string order equal to numeric order, so each key lands to the right
        // of the one before. The buffer is reused on every pass, so the tree has to keep its own
        // copy of the key.
        snprintf(key, sizeof(key), "%08d", i);
        ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, key, "v"));
    }
    char *block = nullptr;
    ASSERT_EQ(0, zv_binary_tree_string_serialize(tree, &block));
    free(block);
    int count = 0;
    zv_binary_tree_destroy(tree, &count);
    tree = nullptr;
    EXPECT_EQ(3000, count);
}

TEST_F(ZvTree, CombineOverwritesAndAdds) {
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "a", "old"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "keep", "k"));
    zv_binary_tree_t *src = nullptr;
    ASSERT_EQ(0, zv_binary_tree_create_string_key_char_ptr_payload(&src));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(src, "a", "new"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(src, "b", "added"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string_external(src, "peer", "x/y"));
    ASSERT_EQ(0, zv_binary_tree_string_combine(tree, src));
    // The source goes away before the results are read, so the combined tree must not share text
    // with it.
    zv_binary_tree_destroy(src, nullptr);
    EXPECT_EQ("new", get("a"));
    EXPECT_EQ("added", get("b"));
    EXPECT_EQ("k", get("keep"));
    /* The outside mark travels with the value. */
    EXPECT_EQ("<22>", subst("$(peer)"));
}

TEST_F(ZvTree, StaticAndBlankTrees) {
    zv_binary_tree_t *st = nullptr;
    ASSERT_EQ(0, zv_binary_tree_create_static_string_key_char_ptr_payload(&st));
    static const char key[] = "k";
    static char value[] = "caller's";
    void *payload = nullptr;
    // A static tree stores the pointers it is given, so key and value must outlive it. The value
    // is written straight into the slot.
    ASSERT_EQ(0, zv_binary_tree_find_node(st, key, 1, &payload));
    *(char **)payload = value;
    const char *got = nullptr;
    ASSERT_EQ(0, zv_binary_tree_get_node_string(st, "k", &got));
    // Both sides are char pointers, so this compares addresses: the tree must hand back the
    // caller's own buffer, not a copy.
    EXPECT_EQ(value, got);
    zv_binary_tree_destroy(st, nullptr); /* must not free the caller's text */

    zv_binary_tree_t *blank = nullptr;
    ASSERT_EQ(0, zv_binary_tree_create_string_key_blank_payload(&blank, 64, nullptr));
    ASSERT_EQ(0, zv_binary_tree_find_node(blank, "k", 1, &payload));
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(0, ((unsigned char *)payload)[i]);
    int count = 0;
    zv_binary_tree_destroy(blank, &count);
    EXPECT_EQ(1, count);
    // Destroying null succeeds and also resets the count, which still held 1 from the previous
    // call.
    EXPECT_EQ(0, zv_binary_tree_destroy(nullptr, &count));
    EXPECT_EQ(0, count);
}

TEST_F(ZvTree, SubstitutionOfConfiguredVariables) {
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "user", "alice"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "dir", "/data/$(user)"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "top", "$(dir)/in"));
    // Values are expanded again after insertion: "$(top)" becomes "$(dir)/in", then
    // "/data/$(user)/in", then "/data/alice/in". An escape inside a value counts too, and "self"
    // can never finish, so it ends in EINVAL.
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "esc", "a|$(user)"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "self", "x$(self)"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "we|ird", "w"));
    struct {
        const char *in, *want;
    } cases[] = {
        {"x$(dir)y", "x/data/alicey"},
        {"$(top)", "/data/alice/in"},
        {"a|$(user)", "a$(user)"},
        {"a|$(user) $(user)", "a$(user) alice"}, /* the escape holds on every level */
        {"$(esc)", "a$(user)"},
        {"||", "|"},
        {"end|", "end|"},
        {"cost $5 $", "cost $5 $"},
        {"$(we||ird)", "w"},
        {"$(nope)", "<2>"},
        {"$(user", "<22>"},
        {"$(user|", "<22>"},
        {"$(self)", "<22>"},
    };
    // A bar makes a following dollar sign or bar literal and stays as it is at the end of the
    // text. A dollar sign without an opening parenthesis is plain text. An unknown name gives
    // ENOENT, an unclosed reference EINVAL.
    for (const auto &c : cases)
        EXPECT_EQ(c.want, subst(c.in)) << c.in;
}

TEST_F(ZvTree, OutsideValuesCannotInject) {
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "secret", "s3cr3t"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "docroot", "/data/$(user)"));
    struct {
        const char *user, *want;
    } cases[] = {
        {"alice", "/data/alice"}, {"a|b", "/data/a|b"},   {"a..b", "/data/a..b"},
        {"$(secret)", "<22>"},    {"|$(secret)", "<22>"}, {"../../etc", "<22>"},
        {"..", "<22>"},           {".", "<22>"},          {"", "<22>"},
        {"a/b", "<22>"},          {"a\\..\\..", "<22>"},  {"a\nb", "<22>"},
    };
    // These names are held to the rules for outside values even when set by the ordinary call.
    // Path separators, "$", line breaks, an empty value and a bare "." or ".." are refused; "a..b"
    // and "a|b" pass unchanged, the bar being no escape here.
    for (const char *var : {"user", "USER", "name"}) {
        for (const auto &c : cases) {
            ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, var, c.user));
            std::string text = std::string("/data/$(") + var + ")";
            EXPECT_EQ(c.want, subst(text.c_str())) << var << "=" << c.user;
        }
        // Removed so that the next spelling cannot be answered by a value left over from this one.
        zv_binary_tree_delete_node_by_key_value(tree, var);
    }
    /* Through a configured docroot as well, and for any variable marked as
     * coming from outside. */
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "user", "../x"));
    EXPECT_EQ("<22>", subst("$(docroot)"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string_external(tree, "peer", "$(secret)"));
    EXPECT_EQ("<22>", subst("$(peer)"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string_external(tree, "peer", "host-1"));
    EXPECT_EQ("host-1", subst("$(peer)"));
    /* Set again as configuration, the value expands as usual. */
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "peer", "$(secret)"));
    EXPECT_EQ("s3cr3t", subst("$(peer)"));
}

TEST_F(ZvTree, SubstitutionBoundsAndHome) {
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "v", "12345"));
    // Six characters and the terminator need exactly 7 bytes, so 7 is enough and 6 gives ERANGE.
    EXPECT_EQ("a12345", subst("a$(v)", 7));
    EXPECT_EQ("<34>", subst("a$(v)", 6));
    std::string out(8, 'z');
    EXPECT_EQ(ERANGE, zv_parse_variables_into_string("a$(v)", out.data(), 6, tree, nullptr));
    EXPECT_EQ(std::string(8, 'z'), out); /* untouched by a failed call */
    size_t len = 0;
    // A null output buffer asks for the length only; the size limit is still passed.
    EXPECT_EQ(0, zv_parse_variables_into_string("a$(v)", nullptr, 64, tree, &len));
    EXPECT_EQ(7u, len);
    EXPECT_EQ(EINVAL, zv_parse_variables_into_string(nullptr, nullptr, 64, tree, &len));

    // HOME belongs to the whole process, so it is kept as a copy and put back at the end; the
    // pointer from getenv may not survive setenv.
    std::string saved = getenv("HOME") != nullptr ? getenv("HOME") : "";
    setenv("HOME", "/home/zv//x/", 1);
    char buf[64];
    // HOME needs no tree. Its doubled and trailing slashes are folded, so "/home/zv//x/" followed
    // by "/f" gives "/home/zv/x/f".
    ASSERT_EQ(0, zv_parse_variables_into_string("$(HOME)/f", buf, sizeof(buf), nullptr, nullptr));
    EXPECT_STREQ("/home/zv/x/f", buf);
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "user", "root"));
    // With a user in the tree the result is that account's home directory, although HOME still
    // holds the other path. An account that does not exist gives ENOENT.
    EXPECT_EQ("/root", subst("$(home)"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(tree, "user", "no_such_user_zv"));
    EXPECT_EQ("<2>", subst("$(Home)"));
    setenv("HOME", saved.c_str(), 1);
}

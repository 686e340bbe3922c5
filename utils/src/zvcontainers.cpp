/*
 * zvcontainers.cpp - binary trees over memory pools and variable
 * substitution.
 */
#include "zvcontainers.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "zv_errors.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_product.h"

namespace {

// Passed as the granularity of both the node pool and the payload pool that this code creates.
constexpr uint64_t k_granularity = 32;
// Expansion depth at which a further reference is refused. The caller's text is depth 0, so
// references are followed at depths 0 to 4. A variable x holding '$(x)' is expanded down to depth
// 5 and fails there with EINVAL.
constexpr int k_max_depth = 5;

// Adapts the pool allocator to the payload callback. A NULL from it makes find_or_make undo the
// new node and report ENOMEM.
void *alloc_from_pool(zv_memory_pool_t *pool) {
    return zv_memory_pool_allocate(pool, nullptr);
}

void *dup_string_key(const void *key) {
    return strdup((const char *)key);
}

// Stores the caller's own pointer as the key, so the key text must outlive the node and stay
// unchanged. It is paired with no_key_free, because the tree must not free what it did not
// allocate.
void *static_key(const void *key) {
    return (void *)key;
}

void no_key_free(void *) {}

// The sought key comes first and the stored one second. A negative result therefore sends search
// to the left child, and swapping the arguments would mirror the order.
int compare_string_keys(const void *key, const void *stored) {
    return strcmp((const char *)key, (const char *)stored);
}

/* Finds |key|; |*link| receives the link that points (or would point) at it. */
zv_binary_tree_node_t *search(zv_binary_tree_t *tree, const void *key,
                              zv_binary_tree_node_t ***link) {
    // Walks by the address of the link rather than by node, so the root and the child fields are
    // handled alike. When the key is missing, the loop ends on the NULL link where a new node
    // belongs. find_or_make stores through that link and deletion redirects it. The link is valid
    // only until the shape of the tree changes.
    zv_binary_tree_node_t **at = &tree->root;
    while (*at != nullptr) {
        int c = tree->compare(key, (*at)->key);
        if (c == 0)
            break;
        at = c < 0 ? &(*at)->left : &(*at)->right;
    }
    if (link != nullptr)
        *link = at;
    return *at;
}

/* Finds or makes the node of |key|; NULL when it cannot be made. */
zv_binary_tree_node_t *find_or_make(zv_binary_tree_t *tree, const void *key, int *err) {
    zv_binary_tree_node_t **link = nullptr;
    zv_binary_tree_node_t *node = search(tree, key, &link);
    if (node != nullptr)
        return node;
    node = (zv_binary_tree_node_t *)zv_memory_pool_allocate(tree->node_pool, nullptr);
    if (node == nullptr) {
        *err = ENOMEM;
        return nullptr;
    }
    // The node pool is created without the zero-fill flag, so the child links, the payload and the
    // flags have to be cleared here.
    memset(node, 0, sizeof(*node));
    // Without a key_dup callback the caller's pointer is stored as it is. A NULL key from either
    // route is treated as an allocation failure.
    node->key = tree->key_dup != nullptr ? tree->key_dup(key) : (void *)key;
    if (node->key == nullptr) {
        zv_memory_pool_free_item(tree->node_pool, node);
        *err = ENOMEM;
        return nullptr;
    }
    // The node is linked into the tree only after its key and payload both exist. A failure here
    // can thus release the key and the node and leave the tree as it was. A tree without
    // payload_alloc gets nodes whose payload stays NULL.
    if (tree->payload_alloc != nullptr) {
        node->payload = tree->payload_alloc(tree->payload_pool);
        if (node->payload == nullptr) {
            if (tree->key_free != nullptr)
                tree->key_free(node->key);
            zv_memory_pool_free_item(tree->node_pool, node);
            *err = ENOMEM;
            return nullptr;
        }
    }
    *link = node;
    return node;
}

// Gives back the payload and the key but not the node itself, since deletion may reuse the node
// for its predecessor's contents. Both fields end up NULL.
void release_contents(zv_binary_tree_t *tree, zv_binary_tree_node_t *node) {
    if (node->payload != nullptr && tree->payload_free != nullptr)
        tree->payload_free(tree->payload_pool, node->payload);
    node->payload = nullptr;
    if (tree->key_free != nullptr)
        tree->key_free(node->key);
    node->key = nullptr;
}

/* Visits every node in pre-order (node, left subtree, right subtree). */
template <typename F> bool preorder(zv_binary_tree_node_t *root, F &&visit) {
    // An explicit stack keeps a deep, unbalanced tree from exhausting the call stack. Growing it
    // can throw, so callers wrap the walk in a try block.
    std::vector<zv_binary_tree_node_t *> stack;
    if (root != nullptr)
        stack.push_back(root);
    while (!stack.empty()) {
        zv_binary_tree_node_t *n = stack.back();
        stack.pop_back();
        if (!visit(n))
            return false;
        // The right child is pushed first so that the left one is popped first. A root 2 with
        // children 1 and 3 is visited as 2, 1, 3.
        if (n->right != nullptr)
            stack.push_back(n->right);
        if (n->left != nullptr)
            stack.push_back(n->left);
    }
    return true;
}

// Shared builder of the string-keyed trees. It creates the payload pool, hands it to
// zv_binary_tree_create and then marks the tree as its owner. With static_keys the keys are
// borrowed, otherwise they are copied with strdup and released with free.
int make_string_tree(zv_binary_tree_t **tree, size_t payload_size,
                     zv_binary_tree_payload_free_t payload_free, bool static_keys) {
    if (tree == nullptr)
        return EINVAL;
    *tree = nullptr;
    int err = 0;
    // Payloads under 8 bytes are rounded up (1 becomes 8, 24 stays 24). Zero fill matters because
    // text_slot reads the payload as a char pointer, and a new slot must read as NULL, meaning no
    // value yet.
    zv_memory_pool_t *pool = zv_memory_pool_create(payload_size < 8 ? 8 : payload_size,
                                                   k_granularity, ZV_MEMORY_POOL_ZERO_FILL, &err);
    if (pool == nullptr) {
        zv_err("Unable to allocate pool for binary tree: %d", err);
        return err != 0 ? err : ENOMEM;
    }
    int rc = zv_binary_tree_create(tree, alloc_from_pool, payload_free,
                                   static_keys ? static_key : dup_string_key,
                                   static_keys ? no_key_free : free, compare_string_keys, pool);
    // Until the ownership flag is set, the pool belongs to this function, so a failed creation has
    // to destroy it here.
    if (rc != 0) {
        zv_memory_pool_destroy(pool);
        return rc;
    }
    (*tree)->owns_payload_pool = 1;
    return 0;
}

// Returns the payload of the key viewed as a char pointer slot, creating the node when it is
// missing. It suits only trees whose payload begins with such a pointer. A lookup through here can
// therefore add a key with a NULL value.
char **text_slot(zv_binary_tree_t *tree, const char *key, int *rc) {
    if (tree == nullptr || key == nullptr) {
        *rc = EINVAL;
        return nullptr;
    }
    int err = 0;
    zv_binary_tree_node_t *node = find_or_make(tree, key, &err);
    if (node == nullptr || node->payload == nullptr) {
        *rc = ENOENT;
        return nullptr;
    }
    *rc = 0;
    return (char **)node->payload;
}

// Common body of the string setters. The flags record whether the value came from outside, which
// later decides how variable substitution treats it.
int set_string(zv_binary_tree_t *tree, const char *key, const char *text, bool once,
               uint32_t flags) {
    int rc = 0;
    char **slot = text_slot(tree, key, &rc);
    if (slot == nullptr)
        return rc;
    zv_binary_tree_node_t *node = search(tree, key, nullptr);
    // A node that exists with a NULL value still counts as unset, so a set-once call may fill it.
    if (once && *slot != nullptr)
        return ENOTEMPTY;
    // Set before the equality test, so storing the same text again can still turn an internal
    // value into an external one or back.
    node->flags = flags;
    if (*slot != nullptr && text != nullptr && strcmp(*slot, text) == 0)
        return 0;
    char *copy = nullptr;
    if (text != nullptr) {
        // The copy is made before the old value is freed. The new text may point into the old
        // value, and a failed copy leaves that value in place.
        copy = strdup(text);
        if (copy == nullptr)
            return ENOMEM;
    }
    free(*slot);
    *slot = copy;
    return 0;
}

} // namespace

/* ---- Construction and release ---------------------------------------------- */

int zv_binary_tree_create(zv_binary_tree_t **tree, zv_binary_tree_payload_alloc_t payload_alloc,
                          zv_binary_tree_payload_free_t payload_free,
                          zv_binary_tree_key_dup_t key_dup, zv_binary_tree_key_free_t key_free,
                          zv_binary_tree_compare_t compare, zv_memory_pool_t *payload_pool) {
    if (tree == nullptr || compare == nullptr)
        return EINVAL;
    *tree = nullptr;
    zv_binary_tree_t *t = (zv_binary_tree_t *)calloc(1, sizeof(*t));
    if (t == nullptr) {
        zv_err("Unable to allocate memory for binary tree");
        return ENOMEM;
    }
    // The node pool always belongs to the tree. The payload pool is only borrowed unless
    // make_string_tree later sets owns_payload_pool, so a caller passing its own pool must keep it
    // alive until the tree is destroyed.
    int err = 0;
    t->node_pool = zv_memory_pool_create(sizeof(zv_binary_tree_node_t), k_granularity, 0, &err);
    if (t->node_pool == nullptr) {
        zv_err("Unable to allocate pool memory for binary tree: %d", err);
        free(t);
        return err != 0 ? err : ENOMEM;
    }
    t->payload_alloc = payload_alloc;
    t->payload_free = payload_free;
    t->key_dup = key_dup;
    t->key_free = key_free;
    t->compare = compare;
    t->payload_pool = payload_pool;
    *tree = t;
    return 0;
}

int zv_binary_tree_create_string_key_char_ptr_payload(zv_binary_tree_t **tree) {
    return make_string_tree(tree, sizeof(char *), zv_binary_tree_free_pool_memory_string, false);
}

int zv_binary_tree_create_string_key_blank_payload(zv_binary_tree_t **tree, size_t payload_size,
                                                   zv_binary_tree_payload_free_t payload_free) {
    return make_string_tree(
        tree, payload_size,
        payload_free != nullptr ? payload_free : zv_binary_tree_free_pool_memory, false);
}

int zv_binary_tree_create_static_string_key_char_ptr_payload(zv_binary_tree_t **tree) {
    return make_string_tree(tree, sizeof(char *), zv_binary_tree_free_pool_memory, true);
}

int zv_binary_tree_destroy(zv_binary_tree_t *tree, int *count) {
    int n = 0;
    if (tree != nullptr) {
        /* Without recursion or a stack: an unbalanced tree can be as deep as
         * it has nodes, and release must not fail for want of memory. Each
         * left child is rotated up until the node at hand has none; then the
         * node goes and its right subtree follows. */
        zv_binary_tree_node_t *node = tree->root;
        while (node != nullptr) {
            // With root 2 and children 1 and 3, node 1 is rotated above 2, so the contents are
            // released in the order 1, 2, 3. Each rotation moves one node onto the right-hand
            // chain for good, which keeps the total work linear.
            if (node->left != nullptr) {
                zv_binary_tree_node_t *l = node->left;
                node->left = l->right;
                l->right = node;
                node = l;
                continue;
            }
            zv_binary_tree_node_t *next = node->right;
            release_contents(tree, node);
            n++;
            node = next;
        }
        tree->root = nullptr;
        // The pools go last, because payload_free is handed the payload pool for each node. The
        // nodes are not freed singly; their memory goes with the node pool.
        zv_memory_pool_destroy(tree->node_pool);
        if (tree->owns_payload_pool)
            zv_memory_pool_destroy(tree->payload_pool);
        free(tree);
    }
    if (count != nullptr)
        *count = n;
    return 0;
}

int zv_binary_tree_free_pool_memory(zv_memory_pool_t *pool, void *payload) {
    return zv_memory_pool_free_item(pool, payload);
}

// For payloads that hold one heap string: the string is freed before the slot that points to it
// goes back to the pool.
int zv_binary_tree_free_pool_memory_string(zv_memory_pool_t *pool, void *payload) {
    if (payload != nullptr) {
        char **slot = (char **)payload;
        free(*slot);
        *slot = nullptr;
    }
    return zv_memory_pool_free_item(pool, payload);
}

/* ---- Node access -------------------------------------------------------------- */

int zv_binary_tree_find_node(zv_binary_tree_t *tree, const void *key, int create, void **payload) {
    if (tree == nullptr || payload == nullptr)
        return EINVAL;
    *payload = nullptr;
    zv_binary_tree_node_t *node = search(tree, key, nullptr);
    // A missing key gives ENOENT unless create is set. In a tree without payload_alloc, success
    // can come with a NULL payload.
    if (node == nullptr) {
        if (!create)
            return ENOENT;
        int err = 0;
        node = find_or_make(tree, key, &err);
        if (node == nullptr)
            return err;
    }
    *payload = node->payload;
    return 0;
}

// Stores the pointer itself instead of a copy. A later setter call releases it with free, so it
// must come from malloc or strdup, and the caller gives up ownership.
int zv_binary_tree_set_node_pointer(zv_binary_tree_t *tree, const char *key, void *ptr) {
    int rc = 0;
    char **slot = text_slot(tree, key, &rc);
    if (slot == nullptr)
        return rc;
    // Setting the pointer that is already stored must not free it, or the slot would be left
    // dangling.
    if (*slot != ptr)
        free(*slot);
    *slot = (char *)ptr;
    // Clears the external mark, so references inside this value are expanded. The search cannot
    // miss, since text_slot has just found or made the node.
    search(tree, key, nullptr)->flags = 0;
    return 0;
}

int zv_binary_tree_set_node_string(zv_binary_tree_t *tree, const char *key, const char *text) {
    return set_string(tree, key, text, false, 0);
}

// Marks the value as coming from outside. Substitution then inserts it literally, and only if
// acceptable_outside admits it.
int zv_binary_tree_set_node_string_external(zv_binary_tree_t *tree, const char *key,
                                            const char *text) {
    return set_string(tree, key, text, false, ZV_BINARY_TREE_NODE_EXTERNAL);
}

int zv_binary_tree_set_node_string_once(zv_binary_tree_t *tree, const char *key, const char *text) {
    return set_string(tree, key, text, true, 0);
}

int zv_binary_tree_get_node_string(zv_binary_tree_t *tree, const char *key, const char **text) {
    if (text == nullptr)
        return EINVAL;
    *text = nullptr;
    if (tree == nullptr || key == nullptr)
        return ENOENT;
    zv_binary_tree_node_t *node = search(tree, key, nullptr);
    if (node == nullptr)
        return ENOENT;
    // Two kinds of emptiness differ here: a node without a payload gives 0 with a NULL text, while
    // a payload holding a NULL pointer gives ENOENT. Callers therefore test both the result and
    // the text. The returned text still belongs to the tree and lasts until the value is replaced
    // or deleted.
    if (node->payload == nullptr)
        return 0;
    const char *value = *(char **)node->payload;
    if (value == nullptr)
        return ENOENT;
    *text = value;
    return 0;
}

int zv_binary_tree_delete_node_by_key_value(zv_binary_tree_t *tree, const void *key) {
    if (tree == nullptr)
        return ENOENT;
    zv_binary_tree_node_t **link = nullptr;
    zv_binary_tree_node_t *node = search(tree, key, &link);
    if (node == nullptr)
        return ENOENT;
    // The contents are released before relinking, because with two children this node survives and
    // receives the predecessor's key, payload and flags.
    release_contents(tree, node);
    if (node->left == nullptr) {
        *link = node->right;
    } else if (node->right == nullptr) {
        *link = node->left;
    } else {
        /* Two children: take over the in-order predecessor's contents and
         * remove that node (it has no right child) in this one's place. */
        zv_binary_tree_node_t **plink = &node->left;
        // The predecessor is the rightmost node of the left subtree. Deleting 5 from a tree with 5
        // at the root, 2 and 8 below it and 3 right of 2 moves 3 into the root, and the right link
        // of 2 takes over the left subtree of 3.
        while ((*plink)->right != nullptr)
            plink = &(*plink)->right;
        zv_binary_tree_node_t *pred = *plink;
        node->key = pred->key;
        node->payload = pred->payload;
        node->flags = pred->flags;
        *plink = pred->left;
        node = pred;
    }
    zv_memory_pool_free_item(tree->node_pool, node);
    return 0;
}

// Builds one heap block of key, NUL, value, NUL for each node, closed by one more NUL. A single
// entry a=1 gives the bytes 'a', 0, '1', 0, 0. A NULL value is written like an empty one. No
// length is returned, so a reader has to stop at the empty key. The caller frees the block.
int zv_binary_tree_string_serialize(zv_binary_tree_t *tree, char **block) {
    if (tree == nullptr || block == nullptr)
        return EINVAL;
    *block = nullptr;
    std::string out;
    try {
        preorder(tree->root, [&out](zv_binary_tree_node_t *n) {
            const char *value = n->payload != nullptr ? *(char **)n->payload : nullptr;
            out.append((const char *)n->key);
            out.push_back('\0');
            if (value != nullptr)
                out.append(value);
            out.push_back('\0');
            return true;
        });
        out.push_back('\0');
    } catch (...) {
        return ENOMEM;
    }
    char *b = (char *)malloc(out.size());
    if (b == nullptr)
        return ENOMEM;
    memcpy(b, out.data(), out.size());
    *block = b;
    return 0;
}

// Copies each entry of src over dest, flags included, so external values stay external. It stops
// at the first failure, and entries already copied remain in dest. Pre-order insertion into an
// empty dest reproduces the shape of src, where sorted order would build a chain.
int zv_binary_tree_string_combine(zv_binary_tree_t *dest, zv_binary_tree_t *src) {
    if (dest == nullptr || src == nullptr)
        return EINVAL;
    int rc = 0;
    try {
        preorder(src->root, [&](zv_binary_tree_node_t *n) {
            const char *value = n->payload != nullptr ? *(char **)n->payload : nullptr;
            rc = set_string(dest, (const char *)n->key, value, false, n->flags);
            return rc == 0;
        });
    } catch (...) {
        rc = ENOMEM;
    }
    return rc;
}

/* ---- Variable substitution ------------------------------------------------------ */

namespace {

// State of one substitution. The output collects in a string of its own, so the caller's buffer is
// not touched until the whole text has been expanded.
struct Expander {
    zv_binary_tree_t *tree;
    size_t size;
    std::string out;

    /* Appends and keeps the result within the caller's size. */
    int add(const char *text, size_t len) {
        // The extra byte is for the terminator: with a size of 4, 'abc' fits (3 + 1) but 'abcd'
        // gives ERANGE.
        if (out.size() + len + 1 > size) {
            zv_err("Unable to parse variable string.  Dest too small.");
            return ERANGE;
        }
        out.append(text, len);
        return 0;
    }

    // Values under these names are treated as external whatever their flags say. Case is ignored
    // here although the tree lookup is exact, so a key stored as 'USER' is covered too.
    static bool outside_name(const std::string &name) {
        return strcasecmp(name.c_str(), "user") == 0 || strcasecmp(name.c_str(), "name") == 0;
    }

    /* A value from outside must stay one plain path component and bring no
     * references of its own. */
    static bool acceptable_outside(const char *v) {
        if (v[0] == 0 || strcmp(v, ".") == 0 || strcmp(v, "..") == 0)
            return false;
        // Refuses control characters, both slashes and the opening of a reference. 'bob' and 'a$b'
        // pass, while 'a/b' and 'a$(b' do not. Reading p[1] stays in bounds because the terminator
        // follows the last character.
        for (const char *p = v; *p != 0; p++) {
            unsigned char c = (unsigned char)*p;
            if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || (c == '$' && p[1] == '('))
                return false;
        }
        return true;
    }

    // Uses the home directory of the tree's 'user' variable when that has a value, otherwise the
    // one from zv_path_home_dir. The two calls signal failure differently, nonzero for the first
    // and negative for the second. Either failure becomes ENOENT, and expand then reports the
    // variable as unmatched.
    int home(std::string &value) {
        char dir[ZV_PATH_MAX];
        const char *user = nullptr;
        if (tree != nullptr && zv_binary_tree_get_node_string(tree, "user", &user) == 0 &&
            user != nullptr) {
            if (zv_path_user_home_dir(user, dir, sizeof(dir)) != 0)
                return ENOENT;
        } else if (zv_path_home_dir(dir, sizeof(dir)) < 0) {
            return ENOENT;
        }
        value = dir;
        return 0;
    }

    // Copies plain characters, resolves '|' escapes and replaces each reference, calling itself on
    // values that may hold references of their own. All levels append to the same output, so the
    // size limit applies to the total.
    int expand(const char *text, int depth) {
        const char *p = text;
        while (*p != 0) {
            if (*p == '|') {
                // A '|' makes the next character literal, so '|$(x)' yields '$(x)'. A '|' at the
                // very end stands for itself.
                int rc = p[1] != 0 ? add(p + 1, 1) : add(p, 1);
                if (rc != 0)
                    return rc;
                p += p[1] != 0 ? 2 : 1;
                continue;
            }
            if (!(p[0] == '$' && p[1] == '(')) {
                int rc = add(p, 1);
                if (rc != 0)
                    return rc;
                p++;
                continue;
            }
            std::string name;
            const char *q = p + 2;
            bool closed = false;
            while (*q != 0) {
                if (*q == ')') {
                    closed = true;
                    break;
                }
                // The escape works inside a name as well: '$(a|)b)' names the variable 'a)b'. A
                // '|' right before the end of the text leaves the name unclosed and gives EINVAL.
                if (*q == '|') {
                    if (q[1] == 0)
                        break;
                    q++;
                }
                name.push_back(*q++);
            }
            if (!closed) {
                zv_err("Unterminated internal string var: \"%s\"", name.c_str());
                return EINVAL;
            }
            p = q + 1;
            // Tested before the lookup, so at this depth even a reference whose value would be
            // inserted literally is refused.
            if (depth >= k_max_depth) {
                zv_err("Possible uncontrolled recursion in zv_parse_variables_into_string.  5 "
                       "recursions exceeded");
                return EINVAL;
            }

            const char *value = nullptr;
            bool literal = false;
            // Declared outside the branches because value may point into it, and it has to live
            // until the text is appended below.
            std::string home_dir;
            zv_binary_tree_node_t *node =
                tree != nullptr ? search(tree, name.c_str(), nullptr) : nullptr;
            // A tree entry wins over the built-in home directory. An entry with a NULL value
            // counts as absent, so for 'home' the directory is still tried.
            if (node != nullptr &&
                zv_binary_tree_get_node_string(tree, name.c_str(), &value) == 0 &&
                value != nullptr) {
                literal = (node->flags & ZV_BINARY_TREE_NODE_EXTERNAL) || outside_name(name);
                if (literal && !acceptable_outside(value)) {
                    zv_err("Refused the value of variable \"%s\": it would add references or path "
                           "segments",
                           name.c_str());
                    return EINVAL;
                }
            } else if (strcasecmp(name.c_str(), "home") == 0 && home(home_dir) == 0) {
                value = home_dir.c_str();
                literal = true;
            } else {
                if (zv_dbg_level() > 0)
                    zv_dbg("Unmatched var in string translation: %s.", name.c_str());
                return ENOENT;
            }
            // Literal values are appended unscanned, so a '|' or '$' in them stays as it is. Other
            // values are expanded one level deeper.
            int rc = literal ? add(value, strlen(value)) : expand(value, depth + 1);
            if (rc != 0)
                return rc;
        }
        return 0;
    }
};

} // namespace

int zv_parse_variables_into_string(const char *text, char *out, size_t size, zv_binary_tree_t *tree,
                                   size_t *length) {
    if (text == nullptr)
        return EINVAL;
    Expander ex{tree, size, std::string()};
    int rc = 0;
    // Growing the strings can throw, and the exception is turned into ENOMEM here so that it does
    // not reach the caller.
    try {
        rc = ex.expand(text, 0);
    } catch (...) {
        rc = ENOMEM;
    }
    // On failure neither out nor length is written.
    if (rc != 0)
        return rc;
    // A NULL out allows measuring alone, though size still limits the result. The reported length
    // includes the terminator, so 'abc' gives 4.
    if (out != nullptr)
        memcpy(out, ex.out.c_str(), ex.out.size() + 1);
    if (length != nullptr)
        *length = ex.out.size() + 1;
    return 0;
}

/*
 * vrel_rbt.cpp - red-black tree of retransmission requests over a node pool.
 *
 * The classic sentinel form: every absent child and the root's parent is
 * the tree's own black leaf |nil|. Removal transplants nodes (never copies a
 * successor's key into the removed node), so |min| and any other node
 * pointer stay valid across removals of other nodes.
 */
#include "vrel_rbt.h"

#include <string.h>

#include "vrel_mem.h"
#include "zv_log.h"

namespace {

// Keeps requested blocks in ascending order, in nodes handed out from one fixed array. Insertion
// descends from the root, links a red node and lets insert_fixup restore the colour rules. Removal
// by key or of the minimum first finds a node, then goes through rbt_delete_node, which repairs
// the tree and puts the node back on the free list. The root, cached minimum, free list and
// counters change together in these two paths. rbt_init must come first: an absent link is
// recognised by the address of the leaf inside the header, so a header must not be copied or
// moved.
rbt_node_t *minimum(rbt_t *t, rbt_node_t *x) {
    while (x->left != &t->nil)
        x = x->left;
    return x;
}

// Without a right subtree, the next larger block is the first ancestor reached from its left side.
// The greatest node climbs past the root and yields the leaf, which is also the empty value of the
// cached minimum.
rbt_node_t *successor(rbt_t *t, rbt_node_t *x) {
    if (x->right != &t->nil)
        return minimum(t, x->right);
    rbt_node_t *y = x->parent;
    while (y != &t->nil && x == y->right) {
        x = y;
        y = y->parent;
    }
    return y;
}

void rotate_left(rbt_t *t, rbt_node_t *x) {
    rbt_node_t *y = x->right;
    x->right = y->left;
    // The leaf's parent is left alone here because delete_fixup may be standing on the leaf and
    // climbing through that link.
    if (y->left != &t->nil)
        y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == &t->nil)
        t->root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(rbt_t *t, rbt_node_t *x) {
    rbt_node_t *y = x->left;
    x->left = y->right;
    if (y->right != &t->nil)
        y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == &t->nil)
        t->root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// The only rule that can be broken on entry is a red z under a red parent. The root is black
// between calls, so a red parent has a real grandparent.
void insert_fixup(rbt_t *t, rbt_node_t *z) {
    while (z->parent->colour == RBT_RED) {
        rbt_node_t *gp = z->parent->parent;
        if (z->parent == gp->left) {
            rbt_node_t *uncle = gp->right;
            if (uncle->colour == RBT_RED) {
                // Moving the grandparent's black down to both children keeps the black count of
                // each path, but may clash two levels higher, so the loop goes on from there.
                z->parent->colour = RBT_BLACK;
                uncle->colour = RBT_BLACK;
                gp->colour = RBT_RED;
                z = gp;
            } else {
                // An inner grandchild is first turned to the outside. With grandparent 30, parent
                // 10 and z 20, this gives 30-20-10, and the rotation below then puts 20 above 10
                // and 30.
                if (z == z->parent->right) {
                    z = z->parent;
                    rotate_left(t, z);
                }
                z->parent->colour = RBT_BLACK;
                z->parent->parent->colour = RBT_RED;
                rotate_right(t, z->parent->parent);
            }
        } else {
            rbt_node_t *uncle = gp->left;
            if (uncle->colour == RBT_RED) {
                z->parent->colour = RBT_BLACK;
                uncle->colour = RBT_BLACK;
                gp->colour = RBT_RED;
                z = gp;
            } else {
                if (z == z->parent->left) {
                    z = z->parent;
                    rotate_right(t, z);
                }
                z->parent->colour = RBT_BLACK;
                z->parent->parent->colour = RBT_RED;
                rotate_left(t, z->parent->parent);
            }
        }
    }
    t->root->colour = RBT_BLACK;
}

// The children of u are not moved; that is the caller's task. The parent of v is set even when v
// is the leaf, since delete_fixup starts climbing from it.
void transplant(rbt_t *t, rbt_node_t *u, rbt_node_t *v) {
    if (u->parent == &t->nil)
        t->root = v;
    else if (u == u->parent->left)
        u->parent->left = v;
    else
        u->parent->right = v;
    v->parent = u->parent;
}

// Paths through x are one black node short. The loop moves that shortage up or settles it by
// rotation; a red x simply turns black at the end.
void delete_fixup(rbt_t *t, rbt_node_t *x) {
    while (x != t->root && x->colour == RBT_BLACK) {
        if (x == x->parent->left) {
            rbt_node_t *w = x->parent->right;
            // Rotating a red sibling up gives x a black sibling, which the cases below require.
            if (w->colour == RBT_RED) {
                w->colour = RBT_BLACK;
                x->parent->colour = RBT_RED;
                rotate_left(t, x->parent);
                w = x->parent->right;
            }
            // Reddening the sibling makes both sides equally short, so the shortage passes to the
            // parent.
            if (w->left->colour == RBT_BLACK && w->right->colour == RBT_BLACK) {
                w->colour = RBT_RED;
                x = x->parent;
            } else {
                // The last rotation needs a red far child, so a red near child is first rotated
                // into the sibling's place.
                if (w->right->colour == RBT_BLACK) {
                    w->left->colour = RBT_BLACK;
                    w->colour = RBT_RED;
                    rotate_right(t, w);
                    w = x->parent->right;
                }
                w->colour = x->parent->colour;
                x->parent->colour = RBT_BLACK;
                w->right->colour = RBT_BLACK;
                rotate_left(t, x->parent);
                // The shortage is settled; moving to the root ends the loop.
                x = t->root;
            }
        } else {
            rbt_node_t *w = x->parent->left;
            if (w->colour == RBT_RED) {
                w->colour = RBT_BLACK;
                x->parent->colour = RBT_RED;
                rotate_right(t, x->parent);
                w = x->parent->left;
            }
            if (w->right->colour == RBT_BLACK && w->left->colour == RBT_BLACK) {
                w->colour = RBT_RED;
                x = x->parent;
            } else {
                if (w->left->colour == RBT_BLACK) {
                    w->right->colour = RBT_BLACK;
                    w->colour = RBT_RED;
                    rotate_left(t, w);
                    w = x->parent->left;
                }
                w->colour = x->parent->colour;
                x->parent->colour = RBT_BLACK;
                w->left->colour = RBT_BLACK;
                rotate_right(t, x->parent);
                x = t->root;
            }
        }
    }
    x->colour = RBT_BLACK;
}

rbt_node_t *lookup(rbt_t *t, uint64_t block) {
    rbt_node_t *x = t->root;
    while (x != &t->nil && x->block != block)
        x = block < x->block ? x->left : x->right;
    return x;
}

} // namespace

rbt_t *rbt_init(uint32_t n) {
    if (n == 0)
        return nullptr;
    auto *t = static_cast<rbt_t *>(vrel_mem_calloc(1, sizeof(rbt_t)));
    if (t == nullptr) {
        zv_err("RBT cannot allocate memory");
        return nullptr;
    }
    t->pool = static_cast<rbt_node_t *>(vrel_mem_calloc(n, sizeof(rbt_node_t)));
    if (t->pool == nullptr) {
        zv_err("RBT memory allocation failure");
        vrel_mem_free(t);
        return nullptr;
    }
    t->pool_size = n;
    t->nil.colour = RBT_BLACK;
    t->nil.left = t->nil.right = t->nil.parent = &t->nil;
    t->root = &t->nil;
    t->min = &t->nil;
    // With n = 3 the list runs 0, 1, 2 and ends in a null pointer, not the leaf; rbt_insert tests
    // for that null.
    for (uint32_t i = 0; i < n; i++)
        t->pool[i].right = i + 1 < n ? &t->pool[i + 1] : nullptr;
    t->free = &t->pool[0];
    return t;
}

void rbt_free(rbt_t *tree) {
    if (tree == nullptr)
        return;
    vrel_mem_free(tree->pool);
    vrel_mem_free(tree);
}

int rbt_insert(rbt_t *tree, uint64_t block, uint16_t index, uint16_t tick) {
    if (tree == nullptr || block == 0)
        return RBT_BAD_KEY;
    rbt_node_t *parent = &tree->nil;
    rbt_node_t *x = tree->root;
    while (x != &tree->nil) {
        if (block == x->block) {
            x->req_tick = tick;
            return RBT_PRESENT;
        }
        parent = x;
        x = block < x->block ? x->left : x->right;
    }
    // A node is taken only after the search fails, so a repeated block can refresh its tick even
    // with an exhausted pool.
    rbt_node_t *z = tree->free;
    if (z == nullptr)
        return RBT_NO_NODE;
    // The free link shares the right field, so it must be read before the node's children are set.
    tree->free = z->right;
    tree->used++;
    z->block = block;
    z->req_index = index;
    z->req_tick = tick;
    z->n = 1;
    z->left = z->right = &tree->nil;
    z->parent = parent;
    z->colour = RBT_RED;
    if (parent == &tree->nil)
        tree->root = z;
    else if (block < parent->block)
        parent->left = z;
    else
        parent->right = z;
    insert_fixup(tree, z);
    tree->count++;
    if (tree->min == &tree->nil || block < tree->min->block)
        tree->min = z;
    return RBT_OK;
}

void rbt_delete_node(rbt_t *tree, rbt_node_t *z) {
    if (tree == nullptr || z == nullptr || z == &tree->nil)
        return;
    // The successor must be found while z is still linked. Removing 10 from 10, 20, 30 makes 20
    // the minimum.
    if (z == tree->min)
        tree->min = successor(tree, z);
    rbt_node_t *y = z;
    int32_t y_colour = y->colour;
    rbt_node_t *x;
    if (z->left == &tree->nil) {
        x = z->right;
        transplant(tree, z, z->right);
    } else if (z->right == &tree->nil) {
        x = z->left;
        transplant(tree, z, z->left);
    } else {
        y = minimum(tree, z->right);
        // y will take over z's colour, so the colour lost from the tree is the one y had in its
        // old place.
        y_colour = y->colour;
        x = y->right;
        if (y->parent == z) {
            // x may be the leaf, whose parent is not yet y; without this the fix-up would climb
            // from the wrong node.
            x->parent = y;
        } else {
            transplant(tree, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(tree, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->colour = z->colour;
    }
    // Losing a red node changes no black count, so only a black one needs repair.
    if (y_colour == RBT_BLACK)
        delete_fixup(tree, x);
    /* The leaf's links were borrowed by the fix-up; leave it as it started. */
    tree->nil.parent = tree->nil.left = tree->nil.right = &tree->nil;
    tree->nil.colour = RBT_BLACK;
    memset(z, 0, sizeof(*z));
    z->right = tree->free;
    tree->free = z;
    tree->used--;
    tree->count--;
}

int rbt_getmin(rbt_t *tree, uint64_t *block, uint16_t *index, uint16_t *tick) {
    if (tree == nullptr || tree->root == &tree->nil)
        return RBT_ABSENT;
    rbt_node_t *m = tree->min;
    // The least node cannot have a left child, which makes this a cheap test of the cached
    // pointer.
    if (m == &tree->nil || m->left != &tree->nil) {
        zv_err("Internal error: rbt_getmin failed to find minimum");
        m = minimum(tree, tree->root);
        tree->min = m;
    }
    if (block != nullptr)
        *block = m->block;
    if (index != nullptr)
        *index = m->req_index;
    if (tick != nullptr)
        *tick = m->req_tick;
    // Removal zeroes the node, so its values are copied out first.
    rbt_delete_node(tree, m);
    return RBT_OK;
}

int rbt_delete(rbt_t *tree, uint64_t block) {
    if (tree == nullptr)
        return RBT_ABSENT;
    rbt_node_t *z = lookup(tree, block);
    if (z == &tree->nil)
        return RBT_ABSENT;
    rbt_delete_node(tree, z);
    return RBT_OK;
}

int rbt_find(rbt_t *tree, uint64_t block, int32_t *n) {
    if (tree == nullptr)
        return RBT_ABSENT;
    rbt_node_t *z = lookup(tree, block);
    if (z == &tree->nil)
        return RBT_ABSENT;
    if (n != nullptr)
        *n = z->n;
    return RBT_OK;
}

int rbt_find_min(rbt_t *tree, uint64_t *block, int32_t *n) {
    if (tree == nullptr || tree->root == &tree->nil)
        return RBT_ABSENT;
    // Walks down from the root instead of using the cached minimum, so the cost grows with the
    // tree's height.
    rbt_node_t *m = minimum(tree, tree->root);
    if (block != nullptr)
        *block = m->block;
    if (n != nullptr)
        *n = m->n;
    return RBT_OK;
}

int rbt_find_min_node(rbt_t *tree, rbt_node_t *node, rbt_node_t **out) {
    if (tree == nullptr || node == nullptr || node == &tree->nil)
        return RBT_ABSENT;
    // The node must still be in the tree: a freed node's left link is null, which the walk does
    // not take for the leaf.
    rbt_node_t *m = minimum(tree, node);
    if (out != nullptr)
        *out = m;
    return RBT_OK;
}

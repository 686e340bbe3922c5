/*
 * vrel_rbt.h - the sender's tree of received retransmission requests.
 *
 * Retransmission requests from the receiver land in a red-black tree keyed
 * by block number over a fixed node pool; the transmitter always takes the
 * lowest requested block first (rbt_getmin), found without a search
 * through the cached minimum. A request for a block already in the tree
 * only refreshes its tick. The transmitter's tree has RBT_TX_NODES nodes;
 * the request parser inserts only while the tree holds fewer than that, so
 * the pool never runs out in practice.
 *
 * Each tree has its own black leaf node (sentinel), so trees of different
 * threads share nothing. Removal relinks nodes instead of copying keys, so
 * a node keeps its block for as long as it is in the tree.
 *
 * A tree belongs to the transmitter thread (the parser of requests runs on
 * it too) and has no lock.
 */
#ifndef VREL_RBT_H
#define VREL_RBT_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Nodes of the transmitter's tree; the parser inserts while it holds at most RBT_TX_NODES - 1. */
#define RBT_TX_NODES 5760

/* Results. */
#define RBT_OK 0
#define RBT_NO_NODE 17 /* rbt_insert: the pool is exhausted */
#define RBT_PRESENT 18 /* rbt_insert: the block is already requested (its tick was replaced) */
#define RBT_ABSENT 19  /* the block is not in the tree, or the tree is empty */
#define RBT_BAD_KEY 20 /* rbt_insert: block 0 */

/* Node colours. */
#define RBT_BLACK 0
#define RBT_RED 1

typedef struct rbt_node {
    struct rbt_node *left;
    struct rbt_node *right;
    struct rbt_node *parent;
    int32_t colour;     /* RBT_RED or RBT_BLACK */
    uint64_t block;     /* key: the requested block */
    uint16_t req_index; /* the request's index of the block (given by the caller) */
    uint16_t req_tick;  /* the request's tick (given by the caller) */
    int32_t n;          /* 1 */
} rbt_node_t;

typedef struct rbt {
    uint32_t count;     /* requests in the tree */
    int32_t used;       /* nodes taken from the pool */
    rbt_node_t *min;    /* node with the least block; &nil when empty */
    rbt_node_t *root;   /* &nil when empty */
    rbt_node_t *free;   /* free-node list (linked through right) */
    rbt_node_t *pool;   /* the node array (owned) */
    rbt_node_t nil;     /* this tree's black leaf */
    uint32_t pool_size; /* nodes in the pool */
} rbt_t;

/*
 * A new empty tree with |n| pooled nodes (free it with rbt_free). NULL when
 * memory runs out ("RBT cannot allocate memory" for the header, "RBT memory
 * allocation failure" for the pool) or |n| is 0.
 */
rbt_t *rbt_init(uint32_t n);

/* Frees the pool and the header. NULL is ignored. */
void rbt_free(rbt_t *tree);

/*
 * Inserts a request for |block| with its |index| and |tick|. Returns
 * RBT_OK; RBT_PRESENT when the block is already there (only its tick is
 * replaced); RBT_NO_NODE when no node is free; RBT_BAD_KEY for block 0 or
 * a NULL |tree|.
 */
int rbt_insert(rbt_t *tree, uint64_t block, uint16_t index, uint16_t tick);

/*
 * Takes the least block out of the tree with its index and tick (each out
 * pointer may be NULL) and moves the cached minimum to its successor.
 * Returns RBT_OK, or RBT_ABSENT for an empty tree. Logs "Internal error:
 * rbt_getmin failed to find minimum" (and searches) when the cached minimum
 * is not the least node.
 */
int rbt_getmin(rbt_t *tree, uint64_t *block, uint16_t *index, uint16_t *tick);

/* Removes |block|. RBT_OK or RBT_ABSENT. */
int rbt_delete(rbt_t *tree, uint64_t block);

/* Looks |block| up; its node's n goes to |n| (may be NULL). RBT_OK or RBT_ABSENT. */
int rbt_find(rbt_t *tree, uint64_t block, int32_t *n);

/* The least block and its n, without removing it. RBT_OK or RBT_ABSENT. */
int rbt_find_min(rbt_t *tree, uint64_t *block, int32_t *n);

/*
 * The least node of the subtree at |node| of |tree| into |out|. RBT_OK, or
 * RBT_ABSENT when |node| is the tree's leaf (or NULL).
 */
int rbt_find_min_node(rbt_t *tree, rbt_node_t *node, rbt_node_t **out);

/* Removes |node| (a node of |tree|) and returns it to the free list. */
void rbt_delete_node(rbt_t *tree, rbt_node_t *node);

ZV_END_DECLS

#endif /* VREL_RBT_H */

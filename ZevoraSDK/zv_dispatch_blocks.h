/*
 * zv_dispatch_blocks.h - the work queues of zv_dispatch.h for blocks.
 *
 * The classes hand blocks to the queues; these functions copy a block
 * (Block_copy), run it on the queue and release the copy. A queued block
 * runs on a thread known to GNUstep, inside its own autorelease pool, and
 * an Objective-C exception it raises is caught and logged (component GNRL,
 * level 0: "Uncaught exception in a queued block: <name>: <reason>"), so
 * the queue's workers go on.
 *
 * Link order: GNUstep base carries block functions of its own that do not
 * copy the blocks clang makes; libBlocksRuntime must come before
 * gnustep-base in the link of every program that uses these functions.
 * When Block_copy is found not to copy (checked once per process), queued
 * blocks are refused with ENOTSUP and the reason is logged (GNRL, level 0).
 *
 * Captured objects: on this runtime Block_copy does not retain the objects
 * a block captures. A block that may run after its creator has let go of
 * an object must hold that object itself (retain it before submitting,
 * release it at the end of the block).
 */
#ifndef ZV_DISPATCH_BLOCKS_H
#define ZV_DISPATCH_BLOCKS_H

#import <Foundation/Foundation.h>

#include "zv_defs.h"
#include "zv_dispatch.h"

/* A queued block: no arguments, no result. */
typedef void (^zv_dispatch_block_t)(void);

ZV_BEGIN_DECLS

/*
 * Submits |block| to |queue| (zv_dispatch_async_f); returns at once.
 * Returns 0; EINVAL for a NULL |queue| or |block|; ENOTSUP when this
 * process's Block_copy does not copy (see above); the errors of
 * zv_dispatch_async_f (the block is then not run).
 */
ZV_EXPORT int zv_dispatch_async(zv_dispatch_queue_t *queue, zv_dispatch_block_t block);

/*
 * Submits |block| to |queue| once the monotonic clock reaches |when|
 * (zv_dispatch_time, zv_dispatch_after_f). Returns as zv_dispatch_async.
 */
ZV_EXPORT int zv_dispatch_after(uint64_t when, zv_dispatch_queue_t *queue,
                                zv_dispatch_block_t block);

/*
 * Runs |block| on the calling thread when no call on |*predicate| has run
 * it yet; concurrent callers wait until it has returned
 * (zv_dispatch_once_f). The block must not raise: its callers would wait
 * for ever. Nothing for a NULL |predicate| or |block|.
 */
ZV_EXPORT void zv_dispatch_once(zv_dispatch_once_t *predicate, zv_dispatch_block_t block);

ZV_END_DECLS

#endif /* ZV_DISPATCH_BLOCKS_H */

/*
 * zv_dispatch_blocks.mm - the work queues of zv_dispatch.h for blocks.
 */
#import "zv_dispatch_blocks.h"

#include <Block.h>
#include <errno.h>

#import "ZVLog.h"

namespace {

zv_dispatch_once_t g_runtime_checked = 0;
bool g_runtime_copies = false;

/*
 * GNUstep base carries block functions of its own whose copy hands back the
 * caller's stack block unchanged; when a process finds them before
 * libBlocksRuntime's, a queued block would run on a dead stack frame.
 */
void check_blocks_runtime(void *) {
    int captured = 1;
    zv_dispatch_block_t on_stack = ^{
      (void)captured;
    };
    zv_dispatch_block_t copy = Block_copy(on_stack);
    g_runtime_copies = (void *)copy != (void *)on_stack;
    Block_release(copy);
    if (!g_runtime_copies)
        [[ZVLog defaultLog]
            component:&ZL_GNRL
                level:ZVLogLevelError
                  log:@"zv_dispatch: Block_copy does not copy blocks in this process "
                      @"(libBlocksRuntime must come before gnustep-base in the link); "
                      @"queued blocks are refused"];
}

/* Whether blocks can be queued here; checked once per process. */
bool blocks_runtime_usable() {
    zv_dispatch_once_f(&g_runtime_checked, nullptr, check_blocks_runtime);
    return g_runtime_copies;
}

/* Task of zv_dispatch_async and zv_dispatch_after: runs and releases a copied block. */
void run_block(void *ctx) {
    zv_dispatch_block_t block = (zv_dispatch_block_t)ctx;
    /* Worker threads are not GNUstep's own; it must know them before Foundation runs there. */
    GSRegisterCurrentThread();
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    @try {
        block();
    } @catch (NSException *exception) {
        [[ZVLog defaultLog] component:&ZL_GNRL
                                level:ZVLogLevelError
                                  log:@"Uncaught exception in a queued block: %@: %@",
                                      [exception name], [exception reason]];
    } @catch (id other) {
        [[ZVLog defaultLog] component:&ZL_GNRL
                                level:ZVLogLevelError
                                  log:@"Uncaught exception in a queued block: %@", other];
    }
    [pool release];
    Block_release(block);
}

void call_block(void *ctx) {
    ((zv_dispatch_block_t)ctx)();
}

} // namespace

int zv_dispatch_async(zv_dispatch_queue_t *queue, zv_dispatch_block_t block) {
    if (queue == nullptr || block == nil)
        return EINVAL;
    if (!blocks_runtime_usable())
        return ENOTSUP;
    zv_dispatch_block_t copy = Block_copy(block);
    int rc = zv_dispatch_async_f(queue, (void *)copy, run_block);
    if (rc != 0)
        Block_release(copy);
    return rc;
}

int zv_dispatch_after(uint64_t when, zv_dispatch_queue_t *queue, zv_dispatch_block_t block) {
    if (queue == nullptr || block == nil)
        return EINVAL;
    if (!blocks_runtime_usable())
        return ENOTSUP;
    zv_dispatch_block_t copy = Block_copy(block);
    int rc = zv_dispatch_after_f(when, queue, (void *)copy, run_block);
    if (rc != 0)
        Block_release(copy);
    return rc;
}

void zv_dispatch_once(zv_dispatch_once_t *predicate, zv_dispatch_block_t block) {
    if (predicate == nullptr || block == nil)
        return;
    zv_dispatch_once_f(predicate, (void *)block, call_block);
}

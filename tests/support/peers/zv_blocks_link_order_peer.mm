// Test peer linked with gnustep-base ahead of libBlocksRuntime (see
// tests/CMakeLists.txt), so that GNUstep's block functions win: prints what
// zv_dispatch_async returns in such a process.
#import "zv_dispatch_blocks.h"

#include <stdio.h>

int main() {
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    int captured = 42;
    int rc = zv_dispatch_async(zv_dispatch_get_global_queue(), ^{
      printf("ran %d\n", captured);
    });
    printf("rc=%d\n", rc);
    fflush(stdout);
    [pool release];
    return 0;
}

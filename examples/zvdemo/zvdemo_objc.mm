/*
 * zvdemo-objc - the README's main job through the SDK's classes: test the
 * login, upload a folder to a transfer server, download it again, and
 * print progress, the effective rate and the result of each transfer.
 *
 *   zvdemo-objc -h <host> -p <ssh port> -u <user> -i <private key>
 *               -s <local folder> -r <remote folder> -o <local download folder>
 *
 * As zvdemo (the C example), except that the server's host key is always
 * checked against ~/.ssh/known_hosts: the classes take no fingerprint.
 * Exit status 0 when both transfers succeeded.
 */
#import <Foundation/Foundation.h>

#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#import "ZVLog.h"
#import "ZVParametersConnectionTest.h"
#import "ZVTransferEngine.h"
#import "ZVTransferStatsFormatter.h"
#import "ZVVrelSession.h"
#import "ZVVrelSessionParameters.h"
#import "ZVVrelSessionStats.h"

/* Prints what a session reports; the engine calls it on several threads. */
@interface DemoReporter : NSObject <ZVVrelSessionDelegate>
@end

@implementation DemoReporter

- (void)sessionWillStartData:(ZVAbstractVrelSession *)session {
    printf("  session %s started\n", [[[session transferUUID] UUIDString] UTF8String]);
}

- (void)sessionWillStopFile:(ZVAbstractVrelSession *)session {
    ZVVrelSessionStats *s = [session stats];
    printf("  files done: %llu, failed: %llu\n", (unsigned long long)[s filesCompleted],
           (unsigned long long)[s filesFailed]);
}

- (void)sessionProgressDidChange:(ZVAbstractVrelSession *)session {
    ZVVrelSessionStats *s = [session stats];
    printf("  %6.1f%%  %s of %s  %s, %s left\n", [s progress] * 100.0,
           [[ZVTransferStatsFormatter metricBytesFromULL:[s bytesWritten] label:@"B"] UTF8String],
           [[s formattedSizeTotal] UTF8String], [[s formattedAverageRate] UTF8String],
           [[s formattedTimeRemaining] UTF8String]);
}

- (void)sessionDidEnd:(ZVAbstractVrelSession *)session state:(NSInteger)state {
    ZVVrelSessionStats *s = [session stats];
    printf("  effective rate: %s in %s\n", [[s formattedEffectiveRate] UTF8String],
           [[s formattedTimeElapsed] UTF8String]);
    if (state == 0)
        printf("  result: success\n");
    else
        printf("  result: failed (code %ld): %s\n", (long)[[session lastError] code],
               [[[session lastError] localizedDescription] UTF8String]);
}

@end

namespace {

struct Options {
    const char *host = nullptr, *user = nullptr, *key = nullptr;
    const char *src = nullptr, *remote = nullptr, *out = nullptr;
    int port = 22;
};

ZVVrelSessionParameters *parameters(const Options &o, NSInteger direction, NSString *dest) {
    ZVVrelSessionParameters *p =
        [ZVVrelSessionParameters sessionWithDirection:direction
                                                 host:[NSString stringWithUTF8String:o.host]
                                                 user:[NSString stringWithUTF8String:o.user]];
    [p setSshPort:o.port];
    if (o.key != nullptr)
        [p setPrivateKeyFilename:[NSString stringWithUTF8String:o.key]];
    [p setDestinationPath:dest];
    [p setInitialTargetRate:100000000ULL]; // 100 Mbit/s
    [p setRatePolicy:1];                   // adaptive
    [p setCreatePolicy:8];                 // create the destination folder
    return p;
}

/* One transfer of |path| into |dest|; true when it succeeded. */
bool transfer(const Options &o, NSInteger direction, NSString *path, NSString *dest) {
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    ZVVrelSession *session = [ZVVrelSession sessionWithParameters:parameters(o, direction, dest)
                                                             path:path];
    DemoReporter *reporter = [[[DemoReporter alloc] init] autorelease];
    [[session delegates] addObject:reporter];
    [session start]; // returns when the session has ended
    const bool ok = [session lastError] == nil;
    [pool release];
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    int ch;
    while ((ch = getopt(argc, argv, "h:p:u:i:s:r:o:")) != -1) {
        switch (ch) {
        case 'h':
            o.host = optarg;
            break;
        case 'p':
            o.port = atoi(optarg);
            break;
        case 'u':
            o.user = optarg;
            break;
        case 'i':
            o.key = optarg;
            break;
        case 's':
            o.src = optarg;
            break;
        case 'r':
            o.remote = optarg;
            break;
        case 'o':
            o.out = optarg;
            break;
        default:
            return 2;
        }
    }
    if (o.host == nullptr || o.user == nullptr || o.src == nullptr || o.remote == nullptr ||
        o.out == nullptr) {
        fprintf(stderr, "usage: zvdemo-objc -h host -p port -u user -i key -s folder "
                        "-r remote-folder -o download-folder\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0); // progress lines as they come
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    // Only errors of the library reach the terminal.
    ZVLogSetLevel(&ZL_GNRL, ZVLogLevelError);
    ZVLogSetLevel(&ZL_VREL, ZVLogLevelError);
    ZVLogSetLevel(&ZL_XFER, ZVLogLevelError);
    ZVTransferEngine *engine = [ZVTransferEngine sharedTransferEngine];
    if (![engine initializationSucceeded]) {
        fprintf(stderr, "zvdemo-objc: the library did not start (%d)\n", [engine initResultCode]);
        [pool release];
        return 1;
    }
    printf("SDK %s\n", [[ZVTransferEngine sdkVersion] UTF8String]);

    NSString *src = [NSString stringWithUTF8String:o.src];
    NSString *remote = [NSString stringWithUTF8String:o.remote];
    NSString *out = [NSString stringWithUTF8String:o.out];

    printf("login test %s@%s:%d\n", o.user, o.host, o.port);
    ZVParametersConnectionTest *test = [[[ZVParametersConnectionTest alloc]
        initWithParameters:parameters(o, 1, remote)] autorelease];
    NSError *error = nil;
    if (![test testWithError:&error]) {
        printf("  result: failed (code %ld): %s\n", (long)[error code],
               [[error localizedDescription] UTF8String]);
        [pool release];
        return 1;
    }
    printf("  result: success\n");

    printf("upload %s -> %s:%s\n", o.src, o.host, o.remote);
    bool ok = transfer(o, 1, src, remote);
    if (ok) {
        NSString *remotePath = [remote stringByAppendingPathComponent:[src lastPathComponent]];
        printf("download %s:%s -> %s\n", o.host, [remotePath UTF8String], o.out);
        ok = transfer(o, 2, remotePath, out);
    }
    [pool release];
    return ok ? 0 : 1;
}

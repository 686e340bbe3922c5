/*
 * The classes' stop while a session waits on a server that stopped
 * answering, built against the installed SDK (Objective-C, GNUstep) and run
 * against the installed zvcp behind a private sshd. The server's zvcp is
 * frozen (SIGSTOP) as the session's data starts; the session uploads a FIFO
 * alone, which fails on this end without data, so the session waits in its
 * close for the frozen server's word (or in the rest of its open), up to the
 * session time-out (60 s). [session stop] answers YES there as anywhere while
 * the session runs, and start ends stopped (end state 2) within a generous
 * bound. A server that got its word out before it froze lets the session end
 * by itself; that attempt tells nothing and is made again.
 *
 *   app_class_stop <host> <ssh port> <user> <key file> <fingerprint> <server's zvcp>
 *                  <work folder>
 *
 * The work folder holds the FIFO "fifo" and is the session's home (no
 * known_hosts: the classes let an unlisted host in with a warning).
 * The case runs in a process of its own. Exit status 0 when it holds; each
 * failure is printed.
 */
#define _GNU_SOURCE
#import <Foundation/Foundation.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#import "ZVAbstractVrelSession.h"
#import "ZVVrelSession.h"
#import "ZVVrelSessionParameters.h"
#include "app_util.h"

#define BOUND_S 600
/* Generous, and well short of the session time-out the stop cuts short (60 s). */
#define STOP_BOUND_S 20
#define ATTEMPTS 5

static char fifo[4096]; /* what the session uploads */

/* ---- One attempt ------------------------------------------------------------------------------
 */

static volatile int frozen;        /* 1 the server is frozen, -1 there was no zvcp to freeze */
static volatile int ended;         /* start has returned */
static volatile int stop_said;     /* -1 not asked, else what stop answered */
static volatile long end_state;    /* the end block's state */
static volatile double stopped_at; /* when stop was asked */

@interface Freezer : NSObject <ZVVrelSessionDelegate>
@end

@implementation Freezer
- (void)sessionWillStartData:(ZVAbstractVrelSession *)session {
    (void)session;
    frozen = signal_server_zvcp(SIGSTOP) > 0 ? 1 : -1;
}
@end

static void *stopper(void *arg) {
    ZVAbstractVrelSession *session = (ZVAbstractVrelSession *)arg;
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    while (frozen == 0 && !ended)
        usleep(1000);
    /* Time for the session to reach the wait the frozen server holds it in. */
    usleep(300000);
    if (frozen == 1 && !ended) {
        stopped_at = now_s();
        stop_said = [session stop] ? 1 : 0;
    }
    [pool release];
    return NULL;
}

static void *starter(void *arg) {
    ZVAbstractVrelSession *session = (ZVAbstractVrelSession *)arg;
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    [session startAsyncWithSessionEnd:^(ZVAbstractVrelSession *s, NSInteger state) {
      (void)s;
      end_state = (long)state;
      ended = 1;
    }];
    [pool release];
    return NULL;
}

/* 1 when the attempt told something (the session was still running when stopped). */
static int attempt(void) {
    frozen = 0;
    ended = 0;
    stop_said = -1;
    end_state = -1;
    ZVVrelSessionParameters *p =
        [ZVVrelSessionParameters uploadSessionWithHost:[NSString stringWithUTF8String:server.host]
                                                  user:[NSString stringWithUTF8String:server.user]];
    [p setSshPort:server.port];
    [p setUdpPort:free_udp_port()];
    [p setPrivateKeyFilename:[NSString stringWithUTF8String:server.key]];
    [p setDestinationPath:@"stopped"];
    [p setInitialTargetRate:100000000];
    ZVVrelSession *session =
        [ZVVrelSession sessionWithParameters:p path:[NSString stringWithUTF8String:fifo]];
    Freezer *freezer = [[[Freezer alloc] init] autorelease];
    [[session delegates] addObject:freezer];

    pthread_t s, t;
    pthread_create(&t, NULL, starter, session);
    pthread_create(&s, NULL, stopper, session);
    pthread_join(s, NULL);
    pthread_join(t, NULL);
    const double bound = now_s() + STOP_BOUND_S;
    while (!ended && now_s() < bound)
        usleep(10000);
    const int in_time = ended;
    const double took = stop_said != -1 ? now_s() - stopped_at : 0;
    signal_server_zvcp(SIGCONT);
    while (!ended)
        usleep(10000);
    signal_server_zvcp(SIGKILL);
    if (frozen != 1) {
        fail("no zvcp of the server to freeze");
        return 1;
    }
    if (stop_said == -1 && end_state == 0)
        return 0; /* the server answered before it froze: the session ended by itself */
    if (stop_said != 1)
        fail("the stop was refused while the session ran (end state %ld)", end_state);
    if (!in_time)
        fail("start went on for more than %d s after the stop", STOP_BOUND_S);
    else if (end_state != 2)
        fail("the session ended in state %ld, %.1f s after the stop", end_state, took);
    return 1;
}

static void stop_while_the_server_is_frozen(void) {
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    int told = 0;
    for (int i = 0; i < ATTEMPTS && !told; i++)
        told = attempt();
    if (!told)
        fail("the server answered before it froze, every time");
    [pool release];
}

int main(int argc, char **argv) {
    if (!check_from_args(argc, argv, "zw", "<server's zvcp> <work folder>"))
        return 2;
    snprintf(fifo, sizeof(fifo), "%s/fifo", g.work);
    setenv("HOME", g.work, 1);
    int failed = run_case("the classes' stop while the server stopped answering",
                          stop_while_the_server_is_frozen, BOUND_S, "holds");
    if (failed == 0)
        printf("check: the classes' stop ended the session's wait\n");
    return failed == 0 ? 0 : 1;
}

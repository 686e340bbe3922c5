// The transfer engine through the session classes: delegate sequences for
// the failures that need no data (a refused path set, init, open against a
// closed port and against the real sshd with a wrong password), an illegal
// second start, stop of a finished and of a not yet transferring session,
// and the parameters record. Successful, stopped and persistent transfers
// run through the real sshd and our zvcp; a failed open leaves no thread or
// descriptor behind.
#import "ZVTransferEngine.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#import "ZVLog.h"
#import "ZVPersistentVrelSession.h"
#import "ZVSessionStartNotifier.h"
#import "ZVVrelSession.h"
#import "ZVVrelSessionParameters.h"
#import "ZVVrelSessionStats.h"
#include "support/ds_peer.h"
#include "support/loopback_port.h"
#include "support/objc_session_delegate.h"
#include "support/objc_test_support.h"
#include "support/resume_record.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/thread_names.h"
#include "support/vrelapi_server.h"
#include "vrelapi_session.h"
#include "vrelapi_unprotect.h"
#include "vrelapi_xfer.h"

using zvtest::str;

namespace {

NSString *ns(const std::string &s) {
    return [NSString stringWithUTF8String:s.c_str()];
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ZVVrelSessionParameters *upload_params(int port) {
    ZVVrelSessionParameters *p = [ZVVrelSessionParameters uploadSessionWithHost:@"127.0.0.1"
                                                                           user:@"nobody"];
    [p setSshPort:port];
    [p setPassword:@"pw"];
    [p setDestinationPath:@"/tmp"];
    return p;
}

class ZVTransferEngineTest : public zvtest::ObjCTest {
protected:
    void SetUp() override {
        zvtest::ObjCTest::SetUp();
        engine = [ZVTransferEngine sharedTransferEngine];
        ASSERT_TRUE([engine initializationSucceeded]) << [engine initResultCode];
        logs = [[ZVTestLogBackend alloc] init];
        saved = [[[ZVLog defaultLog] logBackend] retain];
        [[ZVLog defaultLog] setLogBackend:logs];
    }
    void TearDown() override {
        [[ZVLog defaultLog] setLogBackend:saved];
        [saved release];
        [logs release];
        zvtest::ObjCTest::TearDown();
    }

    // Runs |session| on this thread with a recording delegate and an end block.
    ZVRecordingDelegate *run(ZVAbstractVrelSession *session, NSInteger *state) {
        ZVRecordingDelegate *d = [[[ZVRecordingDelegate alloc] init] autorelease];
        [[session delegates] addObject:d];
        __block NSInteger end = -1;
        __block bool slot_empty = false;
        __block size_t did_end_before_block = 0;
        [engine startSession:session
                  sessionEnd:^(ZVAbstractVrelSession *s, NSInteger st) {
                    (void)s;
                    end = st;
                    slot_empty = [engine currentSession] == nil;
                    did_end_before_block = [d countOf:"didEnd:" + std::to_string(st)];
                  }];
        EXPECT_TRUE(slot_empty) << "the end block runs with the slot already empty";
        EXPECT_EQ(0u, did_end_before_block) << "the end block runs before sessionDidEnd:state:";
        *state = end;
        return d;
    }

    ZVTransferEngine *engine = nil;
    ZVTestLogBackend *logs = nil;
    id<ZVLogBackend> saved = nil;
};

} // namespace

TEST_F(ZVTransferEngineTest, VersionIsOneConstantText) {
    NSString *v = [ZVTransferEngine sdkVersion];
    EXPECT_TRUE(std::regex_match(str(v), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+-[0-9a-z]{7}")))
        << str(v);
    EXPECT_EQ(str(v), str([ZVTransferEngine sdkVersion]));
    EXPECT_EQ(engine, [ZVTransferEngine sharedTransferEngine]);
}

TEST_F(ZVTransferEngineTest, ParametersRecordFromASession) {
    ZVVrelSessionParameters *p = upload_params(2222);
    [p setEarEnabled:YES];
    [p setEarPassphrase:@"secret"];
    [p setMinTargetRate:5000000000ULL];
    [p setBandwidthCap:77];
    [p setCookie:(NSString *)[NSNumber numberWithInt:42]]; // its description travels
    struct Case {
        ZVAbstractVrelSession *session;
        NSInteger direction;
        uint64_t paths;
        int paired, persistent, encrypt, decrypt;
        std::vector<std::string> texts;
    } cases[] = {
        {[ZVVrelSession sessionWithParameters : p sources :
          [NSArray arrayWithObjects:@"/a", @"/b", nil]],
         1,
         2,
         0,
         0,
         1,
         0,
         { "/a", "/b" }},
        {[ZVVrelSession sessionWithParameters : p sources :
          [NSArray arrayWithObjects:@"/a", @"/b", nil] destinations :
          [NSArray arrayWithObjects:@"x", @"y", nil]],
         2,
         4,
         1,
         0,
         0,
         1,
         { "/a", "x", "/b", "y" }},
        {[ZVPersistentVrelSession sessionWithParameters : p], 1, 0, 0, 1, 1, 0, {}},
    };
    for (const Case &c : cases) {
        [p setDirection:c.direction];
        [c.session setTargetRate:20000000000ULL];
        vrelapi_session_params_t *r = [engine lowlevelParametersForSession:c.session];
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.direction, r->direction);
        EXPECT_EQ(c.paths, r->path_count);
        EXPECT_EQ(c.paired, r->paired);
        EXPECT_EQ(c.persistent, r->persistent);
        EXPECT_EQ(c.encrypt, r->encrypt_at_rest);
        EXPECT_EQ(c.decrypt, r->decrypt_at_rest);
        EXPECT_EQ(20000000000ULL, r->target_rate);
        EXPECT_EQ(5000000000ULL, r->min_rate);
        EXPECT_STREQ("42", r->cookie);
        EXPECT_STREQ("{}", r->tags);
        EXPECT_STREQ("", r->token);
        EXPECT_EQ(2222, r->ssh_port);
        EXPECT_EQ(0, r->flags);
        for (size_t i = 0; i < c.texts.size(); i++)
            EXPECT_STREQ(c.texts[i].c_str(), r->paths[i]);
        vrelapi_session_parameters_destroy(r);
    }
}

TEST_F(ZVTransferEngineTest, EventDispatchToStatisticsAndDelegates) {
    ZVPersistentVrelSession *s = [ZVPersistentVrelSession sessionWithParameters:nil];
    ZVRecordingDelegate *d = [[[ZVRecordingDelegate alloc] init] autorelease];
    [[s delegates] addObject:d];
    vrelapi_session_state_t st;
    memset(&st, 0, sizeof(st));
    st.files_completed = 5000000000ULL;
    st.files_failed = 2;
    st.files_skipped = 3;
    st.stats.file_bytes = 6000000000ULL;
    st.stats.xfer_bytes = 7000000000ULL;
    st.stats.bytes_total = 8000000000ULL;
    st.stats.bytes_remaining = 2000000000ULL;
    st.stats.usec_elapsed = 9000000000ULL;
    st.stats.secs_elapsed = 9000.0;
    st.stats.progress = 0.75;
    st.stats.inst_bps = 12e9;
    st.stats.avg_bps = 11e9;
    st.stats.avg_secs_remaining = 1.5;

    // Without a running session events change nothing (a parameter test's own).
    [engine vrelSessionCallbackForEvent:VRELAPI_EVENT_PROGRESS sessionState:&st];
    EXPECT_EQ(0u, [[s stats] bytesWritten]);

    [engine setCurrentSession:s];
    [[engine startNotifier] resetForRun];
    const int events[] = {VRELAPI_EVENT_SESSION_START, VRELAPI_EVENT_FILE_START,
                          VRELAPI_EVENT_PROGRESS,      VRELAPI_EVENT_RESERVED,
                          VRELAPI_EVENT_FILE_STOP,     VRELAPI_EVENT_SESSION_STOP};
    for (int e : events)
        vrelapi_session_callback(e, &st);
    vrelapi_session_callback(VRELAPI_EVENT_PROGRESS, NULL); // no record: delegates only
    [[engine startNotifier] abortIfWaiting];
    [engine setCurrentSession:nil];

    // A persistent session is not notified by the start event alone.
    EXPECT_EQ((std::vector<std::string>{"willStartFile", "progress", "willStopFile", "didEndData",
                                        "progress"}),
              [d calls]);
    ZVVrelSessionStats *x = [s stats];
    EXPECT_EQ(6000000000ULL, [x bytesWritten]);
    EXPECT_EQ(7000000000ULL, [x bytesTransferred]);
    EXPECT_EQ(8000000000ULL, [x bytesTotal]);
    EXPECT_EQ(2000000000ULL, [x bytesRemaining]);
    EXPECT_EQ(9000000000ULL, [x microsecondsElapsed]);
    EXPECT_EQ(9000.0, [x secondsElapsed]);
    EXPECT_EQ(0.75, [x progress]);
    EXPECT_EQ(12e9, [x instantaneousBitsPerSecond]);
    EXPECT_EQ(11e9, [x averageBitsPerSecond]);
    EXPECT_EQ(1.5, [x averageSecondsRemaining]);
    EXPECT_EQ(0.0, [x effectiveRate]);
    EXPECT_EQ(5000000000ULL, [x filesCompleted]);
    EXPECT_EQ(2u, [x filesFailed]);
    EXPECT_EQ(3u, [x filesSkipped]);
}

TEST_F(ZVTransferEngineTest, UnfitPathSetsAreRefusedBeforeInit) {
    ZVVrelSessionParameters *p = upload_params(1);
    ZVVrelSession *sessions[] = {
        [ZVVrelSession sessionWithParameters:p
                                     sources:[NSArray arrayWithObjects:@"/a", @"/b", nil]
                                destinations:[NSArray arrayWithObject:@"x"]],
        [ZVVrelSession sessionWithParameters:p sources:[NSArray arrayWithObject:@""]],
        [ZVVrelSession sessionWithParameters:p
                                     sources:[NSArray arrayWithObject:[NSNumber numberWithInt:1]]],
    };
    for (ZVVrelSession *s : sessions) {
        NSInteger state = -1;
        ZVRecordingDelegate *d = run(s, &state);
        EXPECT_EQ(1, state);
        EXPECT_EQ(EINVAL, [[s lastError] code]);
        EXPECT_EQ((std::vector<std::string>{"willStart", "didEnd:1"}), [d calls]);
    }
}

TEST_F(ZVTransferEngineTest, InitFailureSequence) {
    // Encryption at rest without a pass phrase: the conversion refuses it.
    ZVVrelSessionParameters *p = upload_params(1);
    [p setEarEnabled:YES];
    ZVVrelSession *s = [ZVVrelSession sessionWithParameters:p path:@"/etc/hostname"];
    ZVEndOnlyDelegate *only = [[[ZVEndOnlyDelegate alloc] init] autorelease];
    [[s delegates] addObject:only];
    NSInteger state = -1;
    ZVRecordingDelegate *d = run(s, &state);
    EXPECT_EQ(1, state);
    EXPECT_EQ((std::vector<std::string>{"willStart", "didEnd:1"}), [d calls]);
    EXPECT_TRUE([d onCaller:"willStart"]);
    EXPECT_TRUE([d onCaller:"didEnd:1"]);
    EXPECT_EQ(1, [only ends]);
    NSError *e = [s lastError];
    ASSERT_NE(nil, e);
    EXPECT_EQ("ZVVrelSessionError", str([e domain]));
    EXPECT_EQ(83, [e code]);
    EXPECT_EQ("Failed to initialize session", str([e localizedDescription]));
    EXPECT_EQ("Failed to initialize session", str([e localizedFailureReason]));
    EXPECT_EQ(0.0, [[s stats] effectiveRate]);
    EXPECT_NE(nil, [s transferUUID]);
}

TEST_F(ZVTransferEngineTest, OpenFailureAgainstAClosedPort) {
    zvtest::LoopbackPort refusing(zvtest::LoopbackPort::refusing);
    ASSERT_GT(refusing.port, 0);
    ZVVrelSession *s = [ZVVrelSession sessionWithParameters:upload_params(refusing.port)
                                                       path:@"/etc/hostname"];
    NSInteger state = -1;
    ZVRecordingDelegate *d = run(s, &state);
    EXPECT_EQ(1, state);
    EXPECT_EQ((std::vector<std::string>{"willStart", "didEnd:1"}), [d names]);
    EXPECT_EQ(1, [[s lastError] code]);
    EXPECT_EQ("failed to connect to remote host", str([[s lastError] localizedDescription]));

    // The same session object runs again, with a fresh run identity; a
    // stop of the finished session is refused without sessionWillStop:.
    NSUUID *first = [[[s transferUUID] retain] autorelease];
    d = run(s, &state);
    EXPECT_EQ(1, state);
    EXPECT_FALSE([first isEqual:[s transferUUID]]);
    EXPECT_FALSE([s stop]);
    EXPECT_EQ(0u, [d countOf:"willStop"]);
    EXPECT_EQ(1u, [logs countContaining:"Cannot stop a session that isn't running"]);
}

TEST_F(ZVTransferEngineTest, SecondStartWhileOneRuns) {
    zvtest::LoopbackPort silent(zvtest::LoopbackPort::silent);
    ASSERT_GT(silent.port, 0);
    ZVVrelSession *first = [ZVVrelSession sessionWithParameters:upload_params(silent.port)
                                                           path:@"/etc/hostname"];
    ZVRecordingDelegate *d = [[[ZVRecordingDelegate alloc] init] autorelease];
    [[first delegates] addObject:d];
    std::atomic<NSInteger> first_end{-1};
    std::atomic<NSInteger> *p_first_end = &first_end;
    [first startAsyncWithSessionEnd:^(ZVAbstractVrelSession *s, NSInteger st) {
      (void)s;
      *p_first_end = st;
    }];
    ASSERT_TRUE(silent.accept_one()); // the first session is in its login now
    ASSERT_EQ(first, [engine currentSession]);

    // A second start on this thread raises.
    ZVVrelSession *second = [ZVVrelSession sessionWithParameters:upload_params(silent.port)
                                                            path:@"/etc/hostname"];
    NSString *raised = nil;
    @try {
        [second start];
    } @catch (NSException *e) {
        raised = [[[e name] retain] autorelease];
    }
    EXPECT_EQ("IllegalState", str(raised));
    EXPECT_EQ(1u, [logs countContaining:"Cannot run more than one session at a time"]);

    // On a background queue it is reported, never raised: the end block gets state 1.
    std::atomic<NSInteger> second_end{-1};
    std::atomic<NSInteger> *p_second_end = &second_end;
    [second startAsyncWithSessionEnd:^(ZVAbstractVrelSession *s, NSInteger st) {
      (void)s;
      *p_second_end = st;
    }];
    ASSERT_TRUE(zvtest::eventually([&] { return second_end.load() != -1; }));
    EXPECT_EQ(1, second_end.load());
    EXPECT_EQ(EBUSY, [[second lastError] code]);
    EXPECT_EQ(1, first_end.load() == -1 ? 1 : 0) << "the first session is unaffected";
    // The same object started again while it runs keeps its own (empty) error.
    std::atomic<NSInteger> again_end{-1};
    std::atomic<NSInteger> *p_again_end = &again_end;
    [first startAsyncWithSessionEnd:^(ZVAbstractVrelSession *s, NSInteger st) {
      (void)s;
      *p_again_end = st;
    }];
    ASSERT_TRUE(zvtest::eventually([&] { return again_end.load() != -1; }));
    EXPECT_EQ(nil, [first lastError]);

    // A connection test would replace the running session's handles: refused.
    NSError *busy = [engine testParameters:upload_params(silent.port)];
    EXPECT_EQ(EBUSY, [busy code]);
    EXPECT_EQ(first, [engine currentSession]);

    // In its login (the port never answers): the stop is taken after sessionWillStop: and ends
    // the login at once, where the login's own time-out is 15 s.
    EXPECT_TRUE([first stop]);
    EXPECT_EQ(1u, [d countOf:"willStop"]);
    EXPECT_TRUE([d onCaller:"willStop"]);
    // Generous, and well short of the login's time-out.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (first_end.load() == -1 && std::chrono::steady_clock::now() < bound)
        usleep(10000);
    EXPECT_EQ(2, first_end.load()) << "the stopped login went on";
    silent.hang_up(); // whatever the stop did, the first session ends now
    ASSERT_TRUE(zvtest::eventually([&] { return first_end.load() != -1; }));
    EXPECT_EQ(VRELAPI_E_USER_ABORTED_SESSION, [[first lastError] code]);
    // The end block runs before the delegates hear of the end, on the session's
    // background queue: the delegate's call may still be on its way.
    ASSERT_TRUE(zvtest::eventually([&] { return [d countOf:"didEnd:2"] == 1u; }));
    EXPECT_EQ((std::vector<std::string>{"willStart", "willStop", "didEnd:2"}), [d names]);
    ASSERT_TRUE(zvtest::eventually([&] { return [engine currentSession] == nil; }));
    EXPECT_EQ(0u, [logs countContaining:"Cannot stop a session"]);
}

// ---- Through the real sshd ------------------------------------------------------------

namespace {

class ZVTransferEngineSshd : public ZVTransferEngineTest {
protected:
    void SetUp() override {
        ZVTransferEngineTest::SetUp();
        // Each session asks for a data port free a moment ago, which the server takes: on the
        // default port, sessions of cases run side by side took each other's datagrams.
        ASSERT_NO_FATAL_FAILURE(srv.start());
        if (IsSkipped())
            return;
        home.write(".ssh/known_hosts", sshd->known_hosts_line() + "\n");
    }

    ZVVrelSessionParameters *params(NSInteger direction, const std::string &dest) {
        ZVVrelSessionParameters *p =
            [ZVVrelSessionParameters sessionWithDirection:direction
                                                     host:@"127.0.0.1"
                                                     user:ns(sshd->user())];
        [p setSshPort:sshd->port()];
        [p setUdpPort:zvtest::free_loopback_udp_port()];
        [p setPrivateKeyFilename:ns(sshd->key_path())];
        [p setDestinationPath:ns(dest)];
        [p setRatePolicy:0];
        [p setInitialTargetRate:100000000];
        return p;
    }

    // A small tree below |root|/tree; returns its files (relative) with contents.
    std::vector<std::pair<std::string, std::string>> sample(const std::string &root,
                                                            size_t big = 200000) {
        std::vector<std::pair<std::string, std::string>> files = {
            {"tree/a.txt", "alpha\n"},
            {"tree/sub/b.bin", std::string(big, '\x5a')},
        };
        mkdir((root + "/tree").c_str(), 0755);
        mkdir((root + "/tree/sub").c_str(), 0755);
        for (const auto &f : files)
            std::ofstream(root + "/" + f.first, std::ios::binary) << f.second;
        return files;
    }

    bool arrived(const std::vector<std::pair<std::string, std::string>> &files,
                 const std::string &into) {
        for (const auto &f : files)
            if (read_file(into + "/" + f.first) != f.second)
                return false;
        return true;
    }

    zvtest::VrelapiServer srv;
    zvtest::TempDir &home = srv.home, local;
    std::string &docroot = srv.docroot;
    std::unique_ptr<zvtest::SshdServer> &sshd = srv.sshd;
};

} // namespace

TEST_F(ZVTransferEngineSshd, OpenFailureWithAWrongPassword) {
    ZVVrelSessionParameters *p = params(1, "up");
    [p setPrivateKeyFilename:@""];
    [p setPassword:@"not-the-password"];
    ZVVrelSession *s = [ZVVrelSession sessionWithParameters:p path:ns(local.path())];
    NSInteger state = -1;
    ZVRecordingDelegate *d = run(s, &state);
    EXPECT_EQ(1, state);
    EXPECT_EQ(0u, [d countOf:"didEndData"]);
    EXPECT_EQ("willStart", [d names].front());
    EXPECT_EQ("didEnd:1", [d names].back());
    EXPECT_EQ(2, [[s lastError] code]);
    EXPECT_EQ("SSH authentication failed", str([[s lastError] localizedDescription]));
}

// Open descriptors of this process.
static int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A failed open releases at once what it made: the session's event thread and its control
// connection are gone when the start returns, before any next start or clean-up, and the
// delegates hear nothing of that release. Each of three failed opens in a row leaves the
// process as it found it.
TEST_F(ZVTransferEngineSshd, FailedOpenLeavesNoThreadOrDescriptor) {
    ZVVrelSessionParameters *p = params(1, "up");
    [p setPrivateKeyFilename:@""];
    [p setPassword:@"not-the-password"];
    ZVVrelSession *s = [ZVVrelSession sessionWithParameters:p path:ns(local.path())];
    ASSERT_EQ(0, zvtest::threads_named("zv-event"));
    const int fds = open_descriptors();
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        NSInteger state = -1;
        ZVRecordingDelegate *d = run(s, &state);
        ASSERT_EQ(1, state);
        EXPECT_EQ(2, [[s lastError] code]);
        EXPECT_EQ(0, zvtest::threads_named_settled("zv-event", 0));
        int now = open_descriptors();
        for (int k = 0; k < 5000 && now != fds; k++) {
            usleep(1000);
            now = open_descriptors();
        }
        EXPECT_EQ(fds, now);
        EXPECT_EQ(0u, [d countOf:"didEndData"]);
        EXPECT_EQ("didEnd:1", [d names].back());
    }
}

TEST_F(ZVTransferEngineSshd, SuccessfulUploadSequence) {
    auto files = sample(local.path());
    ZVVrelSession *s = [ZVVrelSession sessionWithParameters:params(1, "up")
                                                       path:ns(local.join("tree"))];
    NSInteger state = -1;
    ZVRecordingDelegate *d = run(s, &state);
    const bool ok = arrived(files, docroot + "/up");
    ASSERT_EQ(0, state) << str([[s lastError] description]);
    EXPECT_TRUE(ok);
    std::vector<std::string> n = [d names];
    ASSERT_GE(n.size(), 4u);
    EXPECT_EQ("willStart", n[0]);
    EXPECT_EQ("willStartData", n[1]);
    EXPECT_EQ("didEndData", n[n.size() - 2]);
    EXPECT_EQ("didEnd:0", n.back());
    EXPECT_EQ(1u, [d countOf:"willStartData"]);
    EXPECT_GE([d countOf:"willStopFile"], files.size());
    EXPECT_EQ([d countOf:"willStartFile"], [d countOf:"willStopFile"]);
    EXPECT_TRUE([d onCaller:"willStart"]);
    EXPECT_TRUE([d onCaller:"didEnd:0"]);
    EXPECT_TRUE([d offCaller:"willStartData"]);
    EXPECT_TRUE([d offCaller:"didEndData"]);
    EXPECT_EQ(nil, [s lastError]);
    EXPECT_GE([[s stats] bytesWritten], 200000u);
}

// A transfer whose files all fail is an error, whichever call reports it first: run now
// returns the verdict cleanup used to report alone. Every file and folder that failed stopped
// (willStopFile) before the data's end.
TEST_F(ZVTransferEngineSshd, FailedFilesEndWithTheErrorState) {
    auto files = sample(local.path());
    ASSERT_EQ(mkdir((docroot + "/ro").c_str(), 0555), 0);
    sshd->give_to_user(docroot + "/ro");
    ZVVrelSessionParameters *p = params(1, "ro");
    [p setCreatePolicy:0];
    ZVVrelSession *s = [ZVVrelSession sessionWithParameters:p path:ns(local.join("tree"))];
    NSInteger state = -1;
    ZVRecordingDelegate *d = run(s, &state);
    EXPECT_EQ(1, state);
    // Every entry fails for the one cause, the folder refused: its code, not 76 for several.
    EXPECT_EQ(51, [[s lastError] code]);
    EXPECT_EQ("Insufficient permissions", str([[s lastError] localizedDescription]));
    EXPECT_EQ(4u, [d countOf:"willStopFile"]); // the two files, the tree and its folder
    std::vector<std::string> n = [d names];
    ASSERT_GE(n.size(), 2u);
    EXPECT_EQ("didEndData", n[n.size() - 2]);
    EXPECT_EQ("didEnd:1", n.back());
}

// A source that changes while it is sent fails the run with 59, and the session's lastError
// names the cause, as the flat API's result and the stop event do (both directions are tried
// through the flat API, tests/vrelapi/vrelapi_transfer_test.cpp). 1 MiB at 4 Mbit/s; the file
// grows as it starts (its sender opened it before).
TEST_F(ZVTransferEngineSshd, AChangedSourceIsNamedInLastError) {
    const std::string source = local.join("subject.bin");
    std::ofstream(source, std::ios::binary) << std::string(1u << 20, '\x33');
    ZVVrelSessionParameters *p = params(1, "up");
    [p setInitialTargetRate:4000000];
    ZVVrelSession *s = [ZVVrelSession sessionWithParameters:p path:ns(source)];
    ZVRecordingDelegate *d = [[[ZVRecordingDelegate alloc] init] autorelease];
    [[s delegates] addObject:d];
    std::atomic<bool> done{false};
    std::atomic<int> changed{-1};
    std::thread changer([&] {
        while (!done && changed < 0) {
            if ([d countOf:"willStartFile"] > 0)
                changed = zvtest::peer_change_file("grow", source, 0);
            else
                usleep(2000);
        }
    });
    NSInteger state = -1;
    (void)run(s, &state);
    done = true;
    changer.join();
    ASSERT_EQ(0, changed.load()) << "the source was not changed";
    EXPECT_EQ(1, state);
    EXPECT_EQ(59, [[s lastError] code]);
    const std::string text = str([[s lastError] localizedDescription]);
    EXPECT_EQ(0u, text.find("Disk read failed: the source changed while it was sent")) << text;
}

TEST_F(ZVTransferEngineSshd, StopsAnUploadAndADownload) {
    // Slow enough to be stopped mid-way: 8 MB at 2 Mbit/s.
    auto files = sample(local.path(), 8 << 20);
    auto remote = sample(docroot, 8 << 20);
    for (const char *p : {"/tree", "/tree/sub", "/tree/a.txt", "/tree/sub/b.bin"})
        sshd->give_to_user(docroot + p);
    const std::string into = local.join("down");
    ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
    struct Case {
        NSInteger direction;
        std::string source, dest;
    } cases[] = {{1, local.join("tree"), "up"}, {2, "tree", into}};
    for (const Case &c : cases) {
        ZVVrelSessionParameters *p = params(c.direction, c.dest);
        [p setInitialTargetRate:2000000];
        ZVVrelSession *s = [ZVVrelSession sessionWithParameters:p path:ns(c.source)];
        ZVAbstractVrelSession *target = s;
        std::atomic<bool> stopped{false};
        ZVRecordingDelegate *d = [[[ZVRecordingDelegate alloc] init] autorelease];
        [[s delegates] addObject:d];
        // Asked from another thread until the session is transferring.
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
            while (!done && !stopped) {
                if ([d countOf:"willStartFile"] > 0 && [target stop])
                    stopped = true;
                usleep(20000);
            }
            [pool release];
        });
        __block NSInteger state = -1;
        [engine startSession:s
                  sessionEnd:^(ZVAbstractVrelSession *x, NSInteger st) {
                    (void)x;
                    state = st;
                  }];
        done = true;
        stopper.join();
        ASSERT_TRUE(stopped.load()) << c.direction;
        EXPECT_EQ(2, state) << c.direction;
        EXPECT_GE([d countOf:"willStop"], 1u);
        EXPECT_EQ(1u, [d countOf:"didEndData"]);
        EXPECT_EQ("didEnd:2", [d names].back());
    }
}

// The classes' defaults (resume policy 4) with encryption at rest: an upload stopped once the
// server's record claims part of the file and started again goes on from there under the key of
// that part, and the stored file decrypts to the source.
TEST_F(ZVTransferEngineSshd, StoppedEncryptedUploadResumesUnderOneKey) {
    std::string data(16 << 20, '\0'); // 32 s at the first rate
    uint32_t x = 29;
    for (char &c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    std::ofstream(local.join("secret.bin"), std::ios::binary) << data;
    auto upload = [&](uint64_t rate) {
        ZVVrelSessionParameters *p = params(1, "vault");
        [p setEarEnabled:YES];
        [p setEarPassphrase:@"the vault's pass phrase"];
        [p setInitialTargetRate:rate];
        return [ZVVrelSession sessionWithParameters:p path:ns(local.join("secret.bin"))];
    };
    ZVVrelSession *first = upload(4000000);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> claimed{0};
    std::thread stopper([&] {
        NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            claimed = zvtest::record_claims(docroot + "/vault");
            if (claimed > 0 && [first stop])
                break;
            usleep(10000);
        }
        [pool release];
    });
    NSInteger state = -1;
    run(first, &state);
    done = true;
    stopper.join();
    ASSERT_GT(claimed.load(), 0u) << "the stopped upload left nothing to resume";
    ASSERT_EQ(2, state) << "the upload ended before it was stopped";

    ZVVrelSession *again = upload(100000000);
    run(again, &state);
    ASSERT_EQ(0, state) << str([[again lastError] description]);
    EXPECT_LT([[again stats] bytesWritten], data.size()) << "the second run did not resume";
    const std::string opened = local.join("opened.bin");
    ASSERT_EQ(VRELAPI_UNPROTECT_OK,
              vrelapi_unprotect((docroot + "/vault/secret.bin.zevora-env").c_str(), opened.c_str(),
                                "the vault's pass phrase"));
    EXPECT_TRUE(read_file(opened) == data) << "the stored file decrypts to other bytes";
}

// The classes' defaults (AES-128 in transit) with encryption at rest, both ways: a file stored
// encrypted by an upload arrives decrypted by a download with the pass phrase. The stored
// file's last block travels with the start of its at-rest record behind the data, and the
// session used to wait for it for ever.
TEST_F(ZVTransferEngineSshd, EncryptedAtRestDownloadDecryptsUnderTheDefaultCipher) {
    for (size_t size : {size_t{16}, size_t{3000000}}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        uint32_t x = 31;
        for (char &c : data) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        const std::string name = "secret" + std::to_string(size) + ".bin";
        std::ofstream(local.join(name), std::ios::binary) << data;
        ZVVrelSessionParameters *up = params(1, "vault");
        EXPECT_EQ(1, [up encryptionCipher]);
        [up setEarEnabled:YES];
        [up setEarPassphrase:@"the vault's pass phrase"];
        NSInteger state = -1;
        ZVVrelSession *upload = [ZVVrelSession sessionWithParameters:up path:ns(local.join(name))];
        run(upload, &state);
        ASSERT_EQ(0, state) << str([[upload lastError] description]);

        const std::string into = local.join("down" + std::to_string(size));
        ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
        ZVVrelSessionParameters *down = params(2, into);
        [down setEarEnabled:YES];
        [down setEarPassphrase:@"the vault's pass phrase"];
        ZVVrelSession *download =
            [ZVVrelSession sessionWithParameters:down path:ns("vault/" + name + ".zevora-env")];
        run(download, &state);
        ASSERT_EQ(0, state) << str([[download lastError] description]);
        EXPECT_TRUE(read_file(into + "/" + name) == data) << "the download is not the source";
    }
}

TEST_F(ZVTransferEngineSshd, PersistentUploadWithAddedPaths) {
    auto files = sample(local.path());
    ZVPersistentVrelSession *s = [ZVPersistentVrelSession sessionWithParameters:params(1, "up")];
    ZVRecordingDelegate *d = [[[ZVRecordingDelegate alloc] init] autorelease];
    [[s delegates] addObject:d];
    const std::string a = local.join("tree/a.txt"), b = local.join("tree/sub/b.bin");
    // The session is ready for paths from the data-start notification on.
    [d setDataStartHook:^(ZVAbstractVrelSession *session) {
      [(ZVPersistentVrelSession *)session addPathWithSource:ns(a) destination:@"a.txt"];
      [(ZVPersistentVrelSession *)session addPathWithSource:ns(b) destination:@"b.bin"];
    }];
    std::atomic<bool> done{false}, stopped{false};
    const std::string up = docroot + "/up";
    std::thread stopper([&] {
        NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
        while (!done && !stopped) {
            if (read_file(up + "/a.txt") == "alpha\n" &&
                read_file(up + "/b.bin") == files[1].second && [s stop])
                stopped = true;
            usleep(20000);
        }
        [pool release];
    });
    __block NSInteger state = -1;
    [engine startSession:s
              sessionEnd:^(ZVAbstractVrelSession *x, NSInteger st) {
                (void)x;
                state = st;
              }];
    done = true;
    stopper.join();
    ASSERT_TRUE(stopped.load());
    EXPECT_EQ(2, state);
    EXPECT_EQ(1u, [d countOf:"willStartData"]);
    EXPECT_TRUE([d offCaller:"willStartData"]);
    EXPECT_EQ("willStart", [d names].front());
    EXPECT_EQ("didEnd:2", [d names].back());
}

// A server that stops answering (its zvcp frozen once the session has started) holds the session
// in a wait: the rest of its open, or its close, which waits up to the session time-out for the
// server's word - here an upload of a FIFO alone, which fails on this end without data. A stop
// is taken there as anywhere while the session runs, and the start ends stopped, its clean-up
// saying its goodbye to the frozen server within the short goodbye's bound: that bound is
// lengthened here, so that a start that waited for the server at each step of the goodbye (two
// or three time out) would take twice as long and the second the stop's own waits take, or more,
// while one that bounds the whole goodbye returns well before (a slow machine's own delays, a
// sanitizer's on two loaded cores, stay far inside that margin). A
// server that got its word out before it froze lets the session end by itself; that attempt
// tells nothing and is made again.
TEST_F(ZVTransferEngineSshd, StopsASessionWhoseServerStoppedAnswering) {
    ASSERT_EQ(0, mkfifo(local.join("fifo").c_str(), 0644));
    constexpr int kGoodbyeMs = 8000;
    struct Restore {
        ~Restore() { vrelapi_xfer_set_short_goodbye_ms(0); }
    } restore;
    vrelapi_xfer_set_short_goodbye_ms(kGoodbyeMs);
    bool tried = false;
    for (int attempt = 0; attempt < 5 && !tried; attempt++) {
        SCOPED_TRACE(attempt);
        ZVVrelSession *s = [ZVVrelSession sessionWithParameters:params(1, "up")
                                                           path:ns(local.join("fifo"))];
        ZVRecordingDelegate *d = [[[ZVRecordingDelegate alloc] init] autorelease];
        [[s delegates] addObject:d];
        std::atomic<int> frozen{0};
        std::atomic<int> *p_frozen = &frozen;
        zvtest::VrelapiServer *server = &srv;
        [d setDataStartHook:^(ZVAbstractVrelSession *session) {
          (void)session;
          *p_frozen = server->signal_zvcp(SIGSTOP) > 0 ? 1 : -1;
        }];
        std::atomic<bool> ended{false};
        std::atomic<int> stop_said{-1};
        std::thread stopper([&] {
            NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
            while (frozen.load() == 0 && !ended)
                usleep(1000);
            // Time for the session to reach the wait the frozen server holds it in.
            usleep(300000);
            if (frozen.load() == 1 && !ended)
                stop_said = [s stop] ? 1 : 0;
            [pool release];
        });
        std::atomic<NSInteger> end_state{-1};
        std::atomic<NSInteger> *p_state = &end_state;
        std::thread starter([&] {
            NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
            [engine startSession:s
                      sessionEnd:^(ZVAbstractVrelSession *x, NSInteger st) {
                        (void)x;
                        *p_state = st;
                      }];
            ended = true;
            [pool release];
        });
        stopper.join();
        // The stop's own waits are about a second; the goodbye's bound comes on top.
        const auto bound =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kGoodbyeMs);
        while (!ended && std::chrono::steady_clock::now() < bound)
            usleep(10000);
        const bool in_time = ended.load();
        srv.signal_zvcp(SIGCONT);
        starter.join();
        srv.kill_zvcp();
        ASSERT_EQ(1, frozen.load()) << "no zvcp of the server to freeze";
        const NSInteger state = end_state.load();
        if (stop_said.load() == -1 && state == 0)
            continue; // the server answered before it froze: the session ended by itself
        tried = true;
        EXPECT_EQ(1, stop_said.load()) << "the stop was refused while the session ran";
        EXPECT_TRUE(in_time) << "the start went on after the stop";
        EXPECT_EQ(2, state);
        EXPECT_EQ("didEnd:2", [d names].back());
    }
    EXPECT_TRUE(tried) << "the server answered before it froze, every time";
}

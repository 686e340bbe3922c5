#import "ZVLogBackendFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "support/objc_test_support.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

// A file handle that counts closes and says when it is deallocated.
@interface ZVProbeFileHandle : NSFileHandle {
    std::atomic<bool> *_gone;
    std::atomic<int> *_closes;
}
- (id)initWithGone:(std::atomic<bool> *)gone closes:(std::atomic<int> *)closes;
@end

@implementation ZVProbeFileHandle
- (id)initWithGone:(std::atomic<bool> *)gone closes:(std::atomic<int> *)closes {
    self = [super init];
    if (self != nil) {
        _gone = gone;
        _closes = closes;
    }
    return self;
}
- (void)closeFile {
    _closes->fetch_add(1);
}
- (void)writeData:(NSData *)data {
    (void)data;
}
- (void)dealloc {
    _gone->store(true);
    [super dealloc];
}
@end

namespace {

using zvtest::str;

const std::string kHeaderRule = "\n------------------------------\n\n";
const char *const kTimePattern = "\\[[A-Za-z]{3} [0-9]{2}, [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\]";

bool matches(const std::string &text, const std::string &pattern) {
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

NSString *ns(const std::string &s) {
    return [NSString stringWithUTF8String:s.c_str()];
}

class ZVLogBackendFileTest : public zvtest::ObjCTest {
protected:
    void SetUp() override {
        zvtest::ObjCTest::SetUp();
        backend_ = [[ZVLogBackendFile alloc] init];
        backend_.logToStdout = NO;
    }
    void TearDown() override {
        [backend_ release];
        zvtest::ObjCTest::TearDown();
    }
    void log(const char *text) { [backend_ component:&ZL_XFER level:1 log:@(text)]; }

    zvtest::TempDir dir_;
    ZVLogBackendFile *backend_ = nil;
};

TEST_F(ZVLogBackendFileTest, Defaults) {
    ZVLogBackendFile *fresh = [[ZVLogBackendFile alloc] init];
    EXPECT_EQ(fresh.logSizeBytesThreshold, 1048576ULL);
    EXPECT_TRUE(fresh.logToStdout);
    EXPECT_EQ(fresh.logPath, nil);
    EXPECT_EQ(fresh.logFile, nil);
    ASSERT_NE(fresh.logFormatter, nil);
    EXPECT_EQ(str([fresh.logFormatter dateFormat]), "[MMM dd, yyyy HH:mm:ss]");
    EXPECT_TRUE(matches(str([fresh currentTimeAsString]), std::string("^") + kTimePattern + "$"))
        << str([fresh currentTimeAsString]);
    EXPECT_EQ([fresh sizeForFileAtPath:ns(dir_.join("none"))], 0ULL);
    [fresh release];
}

TEST_F(ZVLogBackendFileTest, NewFileStartsWithTheHeaderAndTakesTimedLines) {
    std::string path = dir_.join("sdk.log");
    [backend_ openLogAtPath:ns(path)];
    EXPECT_EQ(str(backend_.logPath), path);
    EXPECT_NE(backend_.logFile, nil);
    log("(XFER/W) first");
    log("(XFER/W) second");
    std::string text = dir_.read("sdk.log");
    std::string time = kTimePattern;
    EXPECT_TRUE(matches(text, "^Log created " + time + "\n-{30}\n\n\n\n" + time +
                                  ": \\(XFER/W\\) first\n" + time + ": \\(XFER/W\\) second\n$"))
        << text;
    EXPECT_FALSE(exists(path + ".0"));
}

// The log's descriptor is close-on-exec: a program the application starts does not hold it.
TEST_F(ZVLogBackendFileTest, TheLogIsCloseOnExec) {
    [backend_ openLogAtPath:ns(dir_.join("sdk.log"))];
    ASSERT_NE(backend_.logFile, nil);
    EXPECT_EQ(FD_CLOEXEC, fcntl([backend_.logFile fileDescriptor], F_GETFD) & FD_CLOEXEC);
}

TEST_F(ZVLogBackendFileTest, RotatesOnlyAtOpenAndFromTheThreshold) {
    struct Row {
        const char *what;
        size_t existing;              // bytes already in the file
        unsigned long long threshold; // 0: the default
        bool rotated;
    };
    const Row rows[] = {
        {"2 MiB", 2u << 20, 0, true},
        {"exactly 1 MiB", 1u << 20, 0, true},
        {"1 MiB less one byte", (1u << 20) - 1, 0, false},
        {"10 KiB", 10u << 10, 0, false},
        {"empty", 0, 0, false},
        {"at a small threshold", 100, 100, true},
        {"below a small threshold", 99, 100, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        zvtest::TempDir dir;
        std::string path = dir.join("app.log");
        std::string old(r.existing, 'o');
        dir.write("app.log", old);
        dir.write("app.log.0", "an older rotated file");
        ZVLogBackendFile *b = [[ZVLogBackendFile alloc] init];
        b.logToStdout = NO;
        if (r.threshold != 0)
            b.logSizeBytesThreshold = r.threshold;
        [b openLogAtPath:ns(path)];
        [b component:&ZL_XFER level:1 log:@"after open"];
        [b release];

        std::string now = dir.read("app.log");
        if (r.rotated) {
            EXPECT_EQ(dir.read("app.log.0"), old);
            EXPECT_EQ(now.rfind("Log created ", 0), 0u);
            EXPECT_NE(now.find(kHeaderRule + "\n\n"), std::string::npos);
        } else {
            EXPECT_EQ(dir.read("app.log.0"), "an older rotated file");
            ASSERT_GE(now.size(), old.size() + 2);
            EXPECT_TRUE(now.compare(0, old.size(), old) == 0);
            EXPECT_EQ(now.substr(old.size(), 2), "\n\n");
            EXPECT_EQ(now.find("Log created "), std::string::npos);
        }
        EXPECT_NE(now.find(": after open\n"), std::string::npos);
    }
}

TEST_F(ZVLogBackendFileTest, AnOpenLogGrowsBeyondTheThreshold) {
    std::string path = dir_.join("grow.log");
    backend_.logSizeBytesThreshold = 64;
    [backend_ openLogAtPath:ns(path)];
    for (int i = 0; i < 20; i++)
        log("a line long enough to pass the threshold soon");
    EXPECT_GT([backend_ sizeForFileAtPath:ns(path)], 64ULL);
    EXPECT_FALSE(exists(path + ".0"));
}

TEST_F(ZVLogBackendFileTest, OpeningAgainTakesEffect) {
    // The same path past the threshold: rotated, and new lines go to the new file.
    std::string path = dir_.join("again.log");
    backend_.logSizeBytesThreshold = 16;
    [backend_ openLogAtPath:ns(path)];
    log("before reopening");
    [backend_ openLogAtPath:ns(path)];
    log("after reopening");
    EXPECT_NE(dir_.read("again.log.0").find("before reopening"), std::string::npos);
    EXPECT_EQ(dir_.read("again.log.0").find("after reopening"), std::string::npos);
    EXPECT_NE(dir_.read("again.log").find("after reopening"), std::string::npos);

    // Another path: lines follow it.
    std::string other = dir_.join("other.log");
    [backend_ openLogAtPath:ns(other)];
    log("to the other file");
    EXPECT_EQ(str(backend_.logPath), other);
    EXPECT_NE(dir_.read("other.log").find("to the other file"), std::string::npos);
    EXPECT_EQ(dir_.read("again.log").find("to the other file"), std::string::npos);
}

TEST_F(ZVLogBackendFileTest, EchoesTheBareMessageThroughNSLog) {
    struct Row {
        BOOL echo;
        bool seen;
    };
    const Row rows[] = {{YES, true}, {NO, false}};
    for (const Row &r : rows) {
        ZVLogBackendFile *b = [[ZVLogBackendFile alloc] init];
        b.logToStdout = r.echo;
        zvtest::StderrCapture err;
        [b component:&ZL_XFER level:1 log:@"(XFER/W) echoed"];
        std::string said = err.stop();
        EXPECT_EQ(said.find("(XFER/W) echoed") != std::string::npos, r.seen) << said;
        EXPECT_EQ(said.find("]: (XFER/W) echoed"), std::string::npos) << "the time is for the file";
        [b release];
    }
}

TEST_F(ZVLogBackendFileTest, AFileThatCannotBeMadeIsReportedAndNSLogGoesOn) {
    std::string path = dir_.join("missing-folder/sdk.log");
    backend_.logToStdout = YES;
    zvtest::StderrCapture err;
    [backend_ openLogAtPath:ns(path)];
    log("(XFER/W) still visible");
    std::string said = err.stop();
    EXPECT_NE(said.find("ZVLogBackendFile: error creating file at " + path), std::string::npos);
    EXPECT_NE(said.find("ZVLogBackendFile: error opening log file at \"" + path + "\" for writing"),
              std::string::npos);
    EXPECT_NE(said.find("(XFER/W) still visible"), std::string::npos);
    EXPECT_EQ(backend_.logFile, nil);
}

TEST_F(ZVLogBackendFileTest, AFailedWriteIsReportedOnceAndNeverRaises) {
    if (!exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    backend_.logToStdout = YES;
    zvtest::StderrCapture err;
    @try {
        [backend_ openLogAtPath:@"/dev/full"];
        log("(XFER/W) one");
        log("(XFER/W) two");
    } @catch (id e) {
        ADD_FAILURE() << "raised: " << str([e description]);
    }
    std::string said = err.stop();
    const std::string report = "ZVLogBackendFile: error writing log file at \"/dev/full\"";
    size_t first = said.find(report);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(report, first + 1), std::string::npos) << said;
    EXPECT_NE(said.find("(XFER/W) two"), std::string::npos);
    EXPECT_EQ(backend_.logFile, nil);
}

TEST_F(ZVLogBackendFileTest, ARotationThatFailsKeepsTheLog) {
    // The rotated name outgrows the longest file name the system allows.
    std::string name(254, 'n');
    std::string path = dir_.join(name);
    std::string old(200, 'o');
    dir_.write(name, old);
    backend_.logSizeBytesThreshold = 100;
    zvtest::StderrCapture err;
    [backend_ openLogAtPath:ns(path)];
    log("(XFER/W) appended");
    std::string said = err.stop();
    EXPECT_NE(said.find("ZVLogBackendFile: error rotating log file at \"" + path + "\""),
              std::string::npos)
        << said;
    std::string now = dir_.read(name);
    EXPECT_EQ(now.compare(0, old.size(), old), 0);
    EXPECT_NE(now.find("(XFER/W) appended"), std::string::npos);
}

TEST_F(ZVLogBackendFileTest, AfterFinalizationOnlyNSLogRemains) {
    std::string path = dir_.join("final.log");
    [backend_ openLogAtPath:ns(path)];
    [backend_ finalization];
    EXPECT_EQ(backend_.logFile, nil);
    EXPECT_EQ(backend_.logFormatter, nil);
    backend_.logToStdout = YES;
    zvtest::StderrCapture err;
    log("(XFER/W) late");
    EXPECT_NE(err.stop().find("(XFER/W) late"), std::string::npos);
    EXPECT_EQ(dir_.read("final.log").find("late"), std::string::npos);
}

TEST_F(ZVLogBackendFileTest, FinalizationClosesAndReleasesTheFileOnce) {
    std::atomic<bool> gone{false};
    std::atomic<int> closes{0};
    ZVProbeFileHandle *probe = [[ZVProbeFileHandle alloc] initWithGone:&gone closes:&closes];
    ZVLogBackendFile *b = [[ZVLogBackendFile alloc] init];
    b.logFile = probe;
    [probe release];
    [b finalization];
    EXPECT_EQ(closes.load(), 1);
    EXPECT_TRUE(gone.load());
    [b release]; // finalization again, with nothing left to close
    EXPECT_EQ(closes.load(), 1);
}

TEST_F(ZVLogBackendFileTest, ThroughALog) {
    std::string path = dir_.join("through.log");
    [backend_ openLogAtPath:ns(path)];
    ZVLog *log = [[ZVLog alloc] initWithLogBackend:backend_];
    ZVLogComponent c = {-1, "FILE", 2};
    [log component:&c level:2 log:@"%d bytes", 42];
    [log component:&c level:3 log:@"filtered"];
    [log release];
    std::string text = dir_.read("through.log");
    EXPECT_TRUE(matches(text, std::string(kTimePattern) + ": \\(FILE/I\\) 42 bytes\n$")) << text;
    EXPECT_EQ(text.find("filtered"), std::string::npos);
}

} // namespace

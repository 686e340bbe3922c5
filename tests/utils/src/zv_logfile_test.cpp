/*
 * Tests how the logger names, limits and rotates its files, using real files in a scratch folder.
 * Logging to app.log writes to a numbered live file such as app.0.log, with the plain name linked
 * to it; past the size limit the logger moves to the next digit, from 9 back to 0, and deletes the
 * file after the new live one. Rotation tests write enough lines to force such moves, stop the
 * logger and then inspect names, inodes, sizes and contents. Cases that depend on HOME or on
 * missing rights run in a forked child.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_logfile.h"
#include "zv_thread.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// stat follows links, so a symbolic link whose target is gone counts as missing.
bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Equal numbers mean that two names lead to the same file. A missing file gives 0, so two missing
// files also compare equal; a test must check as well that one of them exists.
ino_t inode(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// -1 keeps a missing file apart from an empty one, which gives 0.
off_t fsize(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ZvLogFile : public ::testing::Test {
protected:
    void TearDown() override {
        zv_log_cleanup();
        // The limit outlives the logger, so a ":1" suffix or a small size set by one test would
        // carry over to the next.
        zv_log_set_logfile_size(10);
    }
    // Writes |bytes| of distinct log lines (about 1 KiB each).
    void write_bytes(uint64_t bytes, const char *tag) {
        std::string pad(1000, 'p');
        // 1050 estimates one record: 1000 characters of padding plus header, tag and number. The
        // number makes each line differ from the one before; equal lines would be counted as
        // repeats and the file would not grow.
        for (uint64_t i = 0; i * 1050 < bytes; i++)
            zv_log("%s %llu %s", tag, (unsigned long long)i, pad.c_str());
    }
    zvtest::TempDir dir_;
};

// Runs |fn| in a child process without root rights (when the tests run as
// root) and returns its exit status; the child's HOME and XDG_STATE_HOME are
// set by |fn| itself.
int run_unprivileged(const std::string &owned_dir, const std::function<int()> &fn) {
    // The child gives up root, so the folder must belong to its new user or it could create
    // nothing there. The codes 200 to 202 report a failure of this helper, apart from the small
    // numbers that the callers' functions return.
    if (geteuid() == 0 && chown(owned_dir.c_str(), 65534, 65534) != 0)
        return 200;
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first: after setuid the process no longer has the right to
        // change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(201);
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise be run and written twice. Test failures noted in the child would be lost, so
        // fn reports through its return value.
        _exit(fn());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 202;
    return WEXITSTATUS(status);
}

// ---- Names ----

struct SuffixCase {
    const char *name;     // relative to the scratch folder
    const char *expected; // stored plain name, relative
    uint64_t limit;       // expected limit after resolving
};

TEST_F(ZvLogFile, SizeSuffixTable) {
    // The suffix is a size in MiB. 4294967297 is 2^32 + 1, so 1 is left and the limit becomes 1
    // MiB; 536870912 is below 2^32 and stays as it is, far above the largest accepted size of
    // 4095.
    const SuffixCase cases[] = {
        {"zevora.log:20", "zevora.log", 20 * kMiB},
        {"zevora:20.log", "zevora.log", 20 * kMiB},
        {"zevora.log:0", "zevora.log", 10 * kMiB}, // removed, no change
        {"a:b.log", "a:b.log", 10 * kMiB},         // no digits: part of the name
        {"x.log:", "x.log:", 10 * kMiB},
        {"big.log:536870912", "big.log", 10 * kMiB},   // out of range: ignored
        {"wrap.log:4294967297", "wrap.log", 1 * kMiB}, // taken modulo 2^32
    };
    for (const auto &c : cases) {
        // A row with a valid suffix changes the limit for the rows after it, so each one starts
        // again from 10.
        zv_log_set_logfile_size(10);
        std::string name = dir_.join(c.name);
        ASSERT_EQ(zv_logfile_resolve(name.c_str()), 0) << c.name;
        EXPECT_EQ(std::string(g_log_file_basename), dir_.join(c.expected)) << c.name;
        EXPECT_EQ(zv_log_get_logfile_size(), c.limit) << c.name;
    }
    zv_logfile_close();
}

TEST_F(ZvLogFile, SetSizeBounds) {
    zv_log_set_logfile_size(4095);
    // 4095 * 1048576 = 4293918720. One step more, 4096 MiB, would be 2^32 and no longer fit in 32
    // bits.
    EXPECT_EQ(zv_log_get_logfile_size(), 4293918720ULL);
    for (int ignored : {4096, 0, -1, -4096}) {
        zv_log_set_logfile_size(ignored);
        EXPECT_EQ(zv_log_get_logfile_size(), 4293918720ULL) << ignored;
    }
    zv_log_set_logfile_size(1);
    EXPECT_EQ(zv_log_get_logfile_size(), kMiB);
}

TEST_F(ZvLogFile, OverlongNamesAreRefused) {
    // The live name is two characters longer than the plain path.
    std::string prefix = dir_.path() + "/";
    // Makes the whole path 2046 characters long. With ".0" added the live name has 2048, one too
    // many; the 2045 tried next gives 2047, which is accepted.
    std::string near(2046 - prefix.size(), 'n');
    EXPECT_EQ(zv_log_init(ZV_LOGTYPE_FILE, (prefix + near).c_str()), EPATHMAX);
    std::string fits(2045 - prefix.size(), 'n');
    // Resolved but not started: common file systems limit a single name to 255 bytes, so opening
    // this one would fail for another reason.
    EXPECT_EQ(zv_logfile_resolve((prefix + fits).c_str()), 0);
    zv_logfile_close();
    std::string huge(3000, 'h');
    EXPECT_EQ(zv_logfile_resolve(huge.c_str()), EPATHMAX);
    EXPECT_EQ(zv_logfile_resolve(nullptr), EINVAL);
    EXPECT_EQ(zv_log_init(ZV_LOGTYPE_FILE, ""), EINVAL);
    // A path that ends in a slash names a folder and leaves no file name, so it is refused like
    // the empty one.
    EXPECT_EQ(zv_log_init(ZV_LOGTYPE_FILE, (prefix + "folder/").c_str()), EINVAL);
}

TEST_F(ZvLogFile, BareNameUsesStateFolder) {
    std::string home = dir_.join("home");
    std::string state = dir_.join("state");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
    // run_unprivileged hands over the scratch folder alone, not what is in it, so these two need
    // their own change of owner.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
    }
    std::string d = dir_.path();
    // The child keeps the changes to umask, HOME and XDG_STATE_HOME away from the other tests.
    // Each step returns its own number, so the value of rc tells which one failed.
    int rc = run_unprivileged(d, [&] {
        // Fixes the mode checked below: 0750 has no bit in common with 022, so it comes through
        // whole whatever the caller's umask was.
        umask(022);
        // The slashes at the end must not reach the stored name, which is compared below with a
        // single slash after the home folder.
        setenv("HOME", (home + "//").c_str(), 1);
        unsetenv("XDG_STATE_HOME");
        if (zv_log_init(ZV_LOGTYPE_FILE, "zevora.log") != 0)
            return 1;
        zv_log("into the home folder");
        zv_log_cleanup();
        std::string folder = home + "/.local/state/zevora/logs";
        struct stat st;
        if (stat(folder.c_str(), &st) != 0 || (st.st_mode & 0777) != 0750)
            return 2;
        // Without the test for 0 two missing files would pass as linked.
        if (inode(folder + "/zevora.0.log") == 0 ||
            inode(folder + "/zevora.0.log") != inode(folder + "/zevora.log"))
            return 3;
        if (std::string(g_log_file_basename) != folder + "/zevora.log")
            return 4;

        // HOME is still set, so this also shows that an absolute XDG_STATE_HOME comes first.
        setenv("XDG_STATE_HOME", state.c_str(), 1);
        if (zv_log_init(ZV_LOGTYPE_FILE, "other.log") != 0)
            return 5;
        zv_log_cleanup();
        if (!exists(state + "/zevora/logs/other.0.log"))
            return 6;

        // A relative XDG value is invalid and ignored.
        setenv("XDG_STATE_HOME", "relative/state", 1);
        if (zv_logfile_resolve("third.log") != 0 ||
            std::string(g_log_file_basename) != home + "/.local/state/zevora/logs/third.log")
            return 7;
        zv_logfile_close();

        unsetenv("XDG_STATE_HOME");
        unsetenv("HOME");
        // A bare name needs a base folder. With neither variable set the start is refused; the
        // current folder is not used instead. An empty HOME, tried next, counts as unset.
        if (zv_log_init(ZV_LOGTYPE_FILE, "zevora.log") != EINVAL)
            return 8;
        setenv("HOME", "", 1);
        if (zv_log_init(ZV_LOGTYPE_FILE, "zevora.log") != EINVAL)
            return 9;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(ZvLogFile, RootHomeMeansSystemFolder) {
    // If the folder is already there nothing has to be created, and the EACCES expected below
    // might not come.
    if (exists("/var/log/zevora"))
        GTEST_SKIP() << "/var/log/zevora exists on this machine";
    int rc = run_unprivileged(dir_.path(), [] {
        setenv("HOME", "/root", 1);
        // An unprivileged user cannot create the system folder.
        int err = zv_logfile_resolve("zevora.log");
        return err == EACCES ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

// ---- Numbered files ----

struct LiveCase {
    const char *plain;
    const char *live0;
};

TEST_F(ZvLogFile, LiveNames) {
    // The digit goes before the last extension, so a.b.txt becomes a.b.0.txt; a name without one
    // gets it at the end.
    const LiveCase cases[] = {
        {"zevora.log", "zevora.0.log"},
        {"a.b.txt", "a.b.0.txt"},
        {"x", "x.0"},
    };
    // The mask can only be read by setting it, so it is put back at once. It decides the mode
    // expected below: with 022, 0660 becomes 0640.
    mode_t mask = umask(0);
    umask(mask);
    for (const auto &c : cases) {
        std::string plain = dir_.join(c.plain);
        ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, plain.c_str()), 0) << c.plain;
        zv_log("live name %s", c.plain);
        // Each row must stop its logger, since the next start would otherwise return 0 and keep
        // this file.
        zv_log_cleanup();
        EXPECT_TRUE(exists(dir_.join(c.live0))) << c.live0;
        EXPECT_EQ(inode(plain), inode(dir_.join(c.live0))) << c.plain;
        struct stat st;
        ASSERT_EQ(stat(dir_.join(c.live0).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660 & ~mask) << c.live0;
    }
}

struct DigitCase {
    std::vector<int> present;
    int live;
};

TEST_F(ZvLogFile, ContinuesNewestDigit) {
    // The live file is the end of an unbroken run of digits, not the highest digit: 7 8 9 0 1 2
    // passes 9 and ends at 2, before the gap at 3. In the last row there are two runs, and the one
    // from 0 is continued: 2 rather than 8, although 8 was written last.
    const DigitCase cases[] = {
        {{3, 4}, 4},
        {{7, 8, 9, 0, 1, 2}, 2},
        {{0, 1, 2, 7, 8}, 2},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each row gets its own folder, so that the digits of one do not fill the gaps of another.
        std::string sub = "case" + std::to_string(n++);
        for (int dg : c.present)
            dir_.write(sub + "/app." + std::to_string(dg) + ".log", "old\n");
        // Entries of other logs do not count.
        dir_.write(sub + "/app.5.txt", "");
        dir_.write(sub + "/bpp.6.log", "");
        std::string plain = dir_.join(sub + "/app.log");
        ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, plain.c_str()), 0);
        zv_log("continued %s", sub.c_str());
        zv_log_cleanup();
        std::string live = dir_.join(sub + "/app." + std::to_string(c.live) + ".log");
        EXPECT_NE(slurp(live).find("continued " + sub), std::string::npos) << live;
        // The plain name is not re-linked when continuing.
        EXPECT_FALSE(exists(plain)) << sub;
    }
}

TEST_F(ZvLogFile, FullFileAtStartMovesOn) {
    zv_log_set_logfile_size(1);
    // Exactly as large as the limit, which already counts as full: nothing more may be appended,
    // so the size must be unchanged at the end.
    dir_.write("app.0.log", std::string(kMiB, 'o'));
    // The file after the new live one goes away to leave a gap. The next start finds the end of
    // the run by that gap, as in ContinuesNewestDigit.
    dir_.write("app.2.log", "to be deleted\n");
    std::string plain = dir_.join("app.log");
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, plain.c_str()), 0);
    zv_log("moved on");
    zv_log_cleanup();
    EXPECT_EQ(fsize(dir_.join("app.0.log")), (off_t)kMiB);
    EXPECT_NE(slurp(dir_.join("app.1.log")).find("moved on"), std::string::npos);
    EXPECT_FALSE(exists(dir_.join("app.2.log")));
    EXPECT_EQ(inode(plain), inode(dir_.join("app.1.log")));
}

TEST_F(ZvLogFile, RotatesAfterLimit) {
    std::string plain = dir_.join("app.log");
    // The stale app.2.log is written after this start on purpose: found at the start, it would be
    // taken as the file to continue.
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, (plain + ":1").c_str()), 0);
    // Left over from an older run; the file after the new live one goes.
    dir_.write("app.2.log", "stale\n");
    EXPECT_EQ(zv_log_get_logfile_size(), kMiB);
    // The size is not compared with the limit on every line but about every ZV_LOGFILE_CHECK_BYTES
    // written, so the file may run past it. Two such steps on top are enough to reach a check
    // beyond the limit.
    write_bytes(kMiB + 2 * ZV_LOGFILE_CHECK_BYTES, "rot");
    zv_log("after rotation");
    zv_log_cleanup();
    off_t s0 = fsize(dir_.join("app.0.log"));
    EXPECT_GE(s0, (off_t)kMiB);
    // Allows one check step of overshoot and a margin on top.
    EXPECT_LE(s0, (off_t)(kMiB + ZV_LOGFILE_CHECK_BYTES + 4400));
    EXPECT_NE(slurp(dir_.join("app.1.log")).find("after rotation"), std::string::npos);
    EXPECT_FALSE(exists(dir_.join("app.2.log")));
    EXPECT_EQ(inode(plain), inode(dir_.join("app.1.log")));
}

TEST_F(ZvLogFile, WrapsAroundAndKeepsNineFiles) {
    std::string plain = dir_.join("app.log");
    zv_log_set_logfile_size(1);
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, plain.c_str()), 0);
    // Eleven files' worth: the digit wraps past 9.
    for (int f = 0; f < 11; f++)
        write_bytes(kMiB + ZV_LOGFILE_CHECK_BYTES, ("wrap" + std::to_string(f)).c_str());
    zv_log("final wrap line");
    zv_log_cleanup();
    int present = 0;
    for (int d = 0; d < 10; d++)
        present += exists(dir_.join("app." + std::to_string(d) + ".log"));
    // Nine rather than ten, because each move deletes the file after the new live one and so keeps
    // one digit free.
    EXPECT_EQ(present, 9);
    // Eleven moves from digit 0: the live digit wrapped to 1, and 2 is free.
    ino_t linked = inode(plain);
    ASSERT_NE(linked, 0u);
    EXPECT_EQ(linked, inode(dir_.join("app.1.log")));
    EXPECT_FALSE(exists(dir_.join("app.2.log")));
    std::string newest = slurp(plain);
    EXPECT_NE(newest.find("final wrap line"), std::string::npos);
    // A restart continues the file the plain name points to.
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, plain.c_str()), 0);
    zv_log("restarted line");
    zv_log_cleanup();
    EXPECT_NE(slurp(plain).find("restarted line"), std::string::npos);
}

// ---- Faults ----

TEST_F(ZvLogFile, FailedReopenFallsBackToStderrAndRetries) {
    std::string plain = dir_.join("app.log");
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, (plain + ":1").c_str()), 0);
    // The next live name cannot be opened for writing.
    ASSERT_EQ(mkdir(dir_.join("app.1.log").c_str(), 0755), 0);
    {
        // The folder in place of app.1.log blocks the open even for root, whom missing access
        // rights would not stop. Capturing starts before the fill, because the move fails in the
        // middle of it and the rest of the lines go to standard error.
        zvtest::StderrCapture err;
        write_bytes(kMiB + 2 * ZV_LOGFILE_CHECK_BYTES, "fill");
        EXPECT_FALSE(zv_logfile_is_open());
        zv_log("while broken");
        std::string text = err.stop();
        EXPECT_NE(text.find("Cannot open log file: " + dir_.join("app.1.log")), std::string::npos);
        EXPECT_NE(text.find("LOG while broken\n"), std::string::npos);
        // The open error is reported once per failing run, not per line.
        size_t first = text.find("Cannot open log file");
        EXPECT_EQ(text.find("Cannot open log file", first + 1), std::string::npos);
    }
    ASSERT_EQ(rmdir(dir_.join("app.1.log").c_str()), 0);
    // This line must retry the open by itself, with no restart or call to rotate, and must land in
    // the file it has just opened.
    zv_log("after repair");
    EXPECT_TRUE(zv_logfile_is_open());
    zv_log_cleanup();
    EXPECT_NE(slurp(dir_.join("app.1.log")).find("after repair"), std::string::npos);
}

void *rotate_writer(void *arg) {
    long id = (long)arg;
    std::string pad(500, 'c');
    // 4 writers with 1500 lines of over 500 characters make more than 3 MB, enough for several
    // moves at a limit of 1 MiB while the writers compete.
    for (int i = 0; i < 1500; i++)
        zv_log("writer %ld line %d %s", id, i, pad.c_str());
    return nullptr;
}

TEST_F(ZvLogFile, ConcurrentWritersAcrossRotation) {
    std::string plain = dir_.join("app.log");
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, (plain + ":1").c_str()), 0);
    constexpr int kWriters = 4;
    zv_thread_t t[kWriters];
    for (long i = 0; i < kWriters; i++)
        ASSERT_EQ(zv_thread_spawn(&t[i], rotate_writer, (void *)i), 0);
    for (auto &th : t)
        ASSERT_EQ(zv_thread_join(&th), 0);
    zv_log_cleanup();
    // Every line is whole and none is lost across the files.
    size_t total = 0;
    for (int d = 0; d < 10; d++) {
        // A digit that was not used reads as an empty text and adds no lines.
        std::string text = slurp(dir_.join("app." + std::to_string(d) + ".log"));
        std::stringstream ss(text);
        std::string line;
        while (std::getline(ss, line)) {
            // With the padding check below this pins both ends of a line, so a record torn by a
            // move or mixed with another fails.
            ASSERT_NE(line.find("] LOG writer "), std::string::npos) << line.substr(0, 80);
            ASSERT_EQ(line.substr(line.size() - 500), std::string(500, 'c'));
            total++;
        }
    }
    // All 6000 lines can be asked for because the output fills only a few of the ten digits, so no
    // file of this run is deleted by going round.
    EXPECT_EQ(total, (size_t)kWriters * 1500);
    EXPECT_TRUE(exists(dir_.join("app.2.log")));
}

TEST_F(ZvLogFile, RotateWithoutFileIsRefused) {
    // No logger has been started, so there is no file to move on from.
    EXPECT_EQ(zv_log_rotate(), EINVAL);
    // A name left from an earlier file logger is not reopened in "-" mode.
    std::string plain = dir_.join("app.log");
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, plain.c_str()), 0);
    zv_log_cleanup();
    // With the file gone, a logger that wrongly opened the old name again would create it anew,
    // and the exists check below would see it.
    ASSERT_EQ(unlink(dir_.join("app.0.log").c_str()), 0);
    zvtest::StderrCapture err;
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, "-"), 0);
    EXPECT_EQ(zv_log_rotate(), EINVAL);
    zv_log("dash only");
    EXPECT_FALSE(zv_logfile_is_open());
    EXPECT_FALSE(exists(dir_.join("app.0.log")));
    EXPECT_EQ(err.stop(), "LOG dash only\n");
}

} // namespace

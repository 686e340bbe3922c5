/*
 * Runs vrelapi_unprotect on real files and checks what a caller can observe: the return code, the
 * bytes and mode of the destination, the names left in the directory and the lines logged. The
 * tests build protected sources with the zvtest helpers inside a temporary directory, decrypt them
 * with a pass phrase, then compare against the plain text they started from. Failure cases record
 * the state first and demand the same state afterwards, so a leftover scratch file or a
 * half-written destination shows up as a difference. The last test decrypts from several threads
 * at once.
 */
#include "vrelapi_unprotect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/protected_files.h"
#include "support/temp_dir.h"
#include "support/vrelcrypto_fixture.h"
#include "support/zv_log_fixture.h"

using zvtest::bytes;

namespace {

// GoogleTest builds a new fixture object for every test, so files and captured log lines from one
// test are not seen through the members of the next.
class UnprotectTest : public ::testing::Test {
protected:
    zvtest::TempDir dir;
    zvtest::LogCapture logs;

    std::string path(const std::string &name) const { return dir.join(name); }

    // A failed read is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The test therefore carries on with whatever was read, and the file name in
    // the message tells which read failed.
    bytes contents(const std::string &name) const {
        bytes b;
        EXPECT_TRUE(zvtest::read_file(path(name), &b)) << name;
        return b;
    }
};

// The process mask must not shape the plain file's mode.
class Umask {
public:
    // umask() installs the new mask and returns the previous one, which is kept for the
    // destructor. The mask belongs to the whole process, so it also affects files created by other
    // threads during this object's lifetime.
    explicit Umask(mode_t mask) : old_(umask(mask)) {}
    // Restoring in the destructor also covers the early return that a failed ASSERT makes.
    ~Umask() { umask(old_); }

private:
    mode_t old_;
};

} // namespace

TEST_F(UnprotectTest, DecryptsToThePlainTextWithTheSourceMode) {
    // With this mask a file merely created with mode 0644 would end up as 0644 & ~077 = 0600.
    // Expecting 0644 below proves that the mode is set regardless of the mask.
    Umask mask(077);
    // The sizes cover empty and one-byte files, then one below, exactly at and one above 65536,
    // and finally several multiples plus a remainder of 17.
    struct Case {
        size_t size;
        mode_t mode;
        mode_t expected; // set-id and sticky bits are not carried over
    } cases[] = {
        {0, 0644, 0644},     {1, 0600, 0600},     {65535, 0640, 0640},
        {65536, 0755, 0755}, {65537, 0400, 0400}, {3 * 65536 + 17, 0666, 0666},
        {1000, 04755, 0755}, {1000, 01777, 0777},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, mode " << std::oct << c.mode);
        std::string src = "f" + std::to_string(i) + ".zevora-env", dst = "f" + std::to_string(i);
        i++;
        // Seeding with the size gives files of different sizes different contents.
        bytes plain = zvtest::pattern(c.size, static_cast<uint32_t>(c.size) + 5);
        ASSERT_TRUE(zvtest::write_protected(path(src), plain, "pass word", c.mode));
        bytes stored = contents(src);

        // ASSERT leaves the whole test, not just this round, since the checks below need a
        // decrypted file.
        ASSERT_EQ(vrelapi_unprotect(path(src).c_str(), path(dst).c_str(), "pass word"),
                  VRELAPI_UNPROTECT_OK);
        EXPECT_EQ(contents(dst), plain);
        EXPECT_EQ(zvtest::file_mode(path(dst)), static_cast<int>(c.expected));
        // The source is the caller's to remove.
        EXPECT_EQ(contents(src), stored);
    }
    // Nothing but sources and plain files: no scratch file stays behind.
    EXPECT_EQ(zvtest::list_dir(dir.path()).size(), 2 * std::size(cases));
}

// The chain is stored beside the source instead of within it, and the caller passes the same
// arguments and expects the same result.
TEST_F(UnprotectTest, ChainInTheSideFile) {
    bytes plain = zvtest::pattern(70000, 3);
    ASSERT_TRUE(zvtest::write_protected(path("s.zevora-env"), plain, "pw", 0640,
                                        zvtest::chain_at::side_file));
    ASSERT_EQ(vrelapi_unprotect(path("s.zevora-env").c_str(), path("s").c_str(), "pw"), 0);
    EXPECT_EQ(contents("s"), plain);
    EXPECT_EQ(zvtest::file_mode(path("s")), 0640);
}

TEST_F(UnprotectTest, ReplacesAnExistingPlainFileOnlyWhenDone) {
    bytes plain = zvtest::pattern(200000, 4);
    ASSERT_TRUE(zvtest::write_protected(path("r.zevora-env"), plain, "pw", 0600));
    // The older file has mode 0644 and the source 0600, so the mode check below tells whether the
    // mode came from the source or was kept from the file being replaced.
    ASSERT_TRUE(zvtest::write_file(path("r"), zvtest::to_bytes("older plain text"), 0644));
    ASSERT_EQ(vrelapi_unprotect(path("r.zevora-env").c_str(), path("r").c_str(), "pw"), 0);
    EXPECT_EQ(contents("r"), plain);
    EXPECT_EQ(zvtest::file_mode(path("r")), 0600);
    EXPECT_EQ(zvtest::list_dir(dir.path()), (std::vector<std::string>{"r", "r.zevora-env"}));
}

// Every failure of the source leaves the destination as it was (missing,
// or an earlier plain file) and the source unchanged, with no scratch file.
TEST_F(UnprotectTest, SourceFailuresChangeNothing) {
    bytes plain = zvtest::pattern(300000, 6);
    // The cases below run in subfolders of their own, so a file made here cannot disturb their
    // listings.
    bytes stream = zvtest::protect_bytes(plain, "right", path("scratch"));
    // The cut-short case relies on this layout: 300000 bytes of data followed by 120 more, 300120
    // in total.
    ASSERT_EQ(stream.size(), plain.size() + 120);
    bytes corrupt = stream;
    // XOR with 0xFF flips every bit, so the byte is sure to differ whatever its value was.
    corrupt.back() ^= 0xFF; // the magic of the trailer

    struct Case {
        const char *name;
        std::function<bool(const std::string &)> make; // writes the source
        const char *pass;
        int code;
        std::string log;
    } cases[] = {
        {"wrong pass phrase", [&](const std::string &p) { return zvtest::write_file(p, stream); },
         "wrong", VRELAPI_UNPROTECT_BAD_PASS, "ERR vrelapi: Passphrase doesn't match"},
        {"damaged trailer", [&](const std::string &p) { return zvtest::write_file(p, corrupt); },
         "right", VRELAPI_UNPROTECT_CORRUPT, "ERR vrelapi: File is corrupt "},
        {"plain file", [&](const std::string &p) { return zvtest::write_file(p, plain); }, "right",
         VRELAPI_UNPROTECT_CORRUPT, "ERR vrelapi: File is corrupt "},
        {"missing", [](const std::string &) { return true; }, "right", VRELAPI_UNPROTECT_SRC_FAIL,
         "ERR vrelapi: File "},
        // The chain beside a data area cut short: the failure comes only
        // after much of the plain text was written.
        {"data area cut short",
         [&](const std::string &p) {
             // The source keeps 200000 of its 300000 data bytes, while the side file gets the
             // intact last 120 bytes. The chain is thus readable and the pass phrase right, and
             // only reading the data runs short.
             return zvtest::write_file(p, bytes(stream.begin(), stream.begin() + 200000)) &&
                    zvtest::write_file(p + ".zev-meta",
                                       bytes(stream.begin() + 300000, stream.end()));
         },
         "right", VRELAPI_UNPROTECT_SRC_FAIL, "ERR vrelapi: Read failed"},
    };
    const bytes earlier = zvtest::to_bytes("an earlier, good plain file");
    int n = 0;
    for (const Case &c : cases) {
        // Each failure runs twice, first with no destination and then with an earlier file there,
        // each time in a fresh subfolder (c0, c1 and so on).
        for (bool counterpart : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (counterpart ? ", counterpart" : ""));
            std::string sub = dir.join("c" + std::to_string(n++));
            ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
            std::string src = sub + "/x.zevora-env", dst = sub + "/x";
            ASSERT_TRUE(c.make(src));
            if (counterpart) {
                ASSERT_TRUE(zvtest::write_file(dst, earlier, 0640));
            }
            // Taken after the setup, so it includes the side file and the earlier plain file where
            // the case has them.
            std::vector<std::string> before = zvtest::list_dir(sub);
            bytes source_before;
            // The result is not asserted because the "missing" case has no source to read.
            zvtest::read_file(src, &source_before);
            // Clearing here makes the count of one below refer to this run alone.
            logs.clear();

            // EXPECT lets the checks of the files run even when the code is wrong, which shows
            // whether the failure also did damage.
            EXPECT_EQ(vrelapi_unprotect(src.c_str(), dst.c_str(), c.pass), c.code);
            EXPECT_EQ(zvtest::list_dir(sub), before);
            bytes now;
            if (counterpart) {
                ASSERT_TRUE(zvtest::read_file(dst, &now));
                EXPECT_EQ(now, earlier);
                EXPECT_EQ(zvtest::file_mode(dst), 0640);
            }
            zvtest::read_file(src, &now);
            EXPECT_EQ(now, source_before);
            EXPECT_EQ(logs.count(c.log), 1u);
        }
    }
    // The pass phrase never reaches the log.
    for (const std::string &line : logs.lines())
        EXPECT_EQ(line.find("right"), std::string::npos) << line;
}

TEST_F(UnprotectTest, AFailedWriteKeepsTheEarlierPlainFile) {
    bytes plain = zvtest::pattern(300000, 7);
    ASSERT_TRUE(zvtest::write_protected(path("w.zevora-env"), plain, "pw"));
    const bytes earlier = zvtest::to_bytes("good plain text");
    ASSERT_TRUE(zvtest::write_file(path("w"), earlier, 0644));
    int rc;
    {
        // As on a full disk: the first piece fits, the second does not.
        zvtest::FileSizeLimit limit(100000);
        // Without a working limit the decryption would succeed and the test would prove nothing.
        // The setup files are written before the limit starts, and the block ends it before the
        // second decryption, which has to write all 300000 bytes.
        ASSERT_TRUE(limit.ok());
        rc = vrelapi_unprotect(path("w.zevora-env").c_str(), path("w").c_str(), "pw");
    }
    EXPECT_EQ(rc, VRELAPI_UNPROTECT_DST_FAIL);
    EXPECT_EQ(logs.count("ERR vrelapi: Write failed"), 1u);
    EXPECT_EQ(contents("w"), earlier);
    EXPECT_EQ(zvtest::list_dir(dir.path()), (std::vector<std::string>{"w", "w.zevora-env"}));
    // Once the space is back it decrypts.
    ASSERT_EQ(vrelapi_unprotect(path("w.zevora-env").c_str(), path("w").c_str(), "pw"), 0);
    EXPECT_EQ(contents("w"), plain);
}

TEST_F(UnprotectTest, DestinationsThatCannotBeWritten) {
    bytes plain = zvtest::pattern(5000, 8);
    std::string src = path("d.zevora-env");
    ASSERT_TRUE(zvtest::write_protected(src, plain, "pw"));
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    // Gives the folder known contents, so the loop can tell that a refused destination was neither
    // emptied nor added to.
    ASSERT_TRUE(zvtest::write_file(path("folder/inside"), zvtest::to_bytes("x")));
    // A hard link is the same file under an unrelated name, so comparing path strings could not
    // reveal that it is the source.
    ASSERT_EQ(link(src.c_str(), path("hard").c_str()), 0);
    ASSERT_EQ(symlink("d.zevora-env", path("soft").c_str()), 0);
    bytes stored = contents("d.zevora-env");

    struct Case {
        std::string dst;
        const char *log;
    } cases[] = {
        {path("missing/d"), "ERR vrelapi: Cannot open file "},
        {path("folder"), "ERR vrelapi: Cannot open file "},
        {path("folder/"), "ERR vrelapi: Cannot open file "},
        {"", "ERR vrelapi: Cannot open file "},
        // The source itself, under any of its names.
        {src, "for writing: it is the source"},
        {dir.path() + "/./d.zevora-env", "for writing: it is the source"},
        {path("hard"), "for writing: it is the source"},
        {path("soft"), "for writing: it is the source"},
    };
    // Listed after the links are made, so "hard" and "soft" must survive every refused call too.
    std::vector<std::string> before = zvtest::list_dir(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dst);
        logs.clear();
        EXPECT_EQ(vrelapi_unprotect(src.c_str(), c.dst.c_str(), "pw"), VRELAPI_UNPROTECT_DST_FAIL);
        EXPECT_EQ(logs.count(c.log), 1u);
        EXPECT_EQ(contents("d.zevora-env"), stored);
        EXPECT_EQ(zvtest::list_dir(dir.path()), before);
        EXPECT_EQ(zvtest::list_dir(path("folder")), std::vector<std::string>{"inside"});
    }
    // Kept out of the table because a std::string cannot hold a null pointer.
    EXPECT_EQ(vrelapi_unprotect(src.c_str(), nullptr, "pw"), VRELAPI_UNPROTECT_DST_FAIL);
}

// Unlike a link to the source, which is refused, a link to some other file is accepted as a
// destination: the link itself gives way to a regular file and its target keeps its bytes.
TEST_F(UnprotectTest, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
    bytes plain = zvtest::pattern(1000, 9);
    ASSERT_TRUE(zvtest::write_protected(path("l.zevora-env"), plain, "pw"));
    const bytes elsewhere = zvtest::to_bytes("a file the link points at");
    ASSERT_TRUE(zvtest::write_file(path("elsewhere"), elsewhere));
    ASSERT_EQ(symlink("elsewhere", path("l").c_str()), 0);
    ASSERT_EQ(vrelapi_unprotect(path("l.zevora-env").c_str(), path("l").c_str(), "pw"), 0);
    struct stat st;
    // lstat() examines the name itself. stat() would follow a surviving link and report a regular
    // file either way.
    ASSERT_EQ(lstat(path("l").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(contents("l"), plain);
    EXPECT_EQ(contents("elsewhere"), elsewhere);
}

TEST_F(UnprotectTest, MissingArguments) {
    // The source is valid and "pw" is its pass phrase, so in each call below only the one null or
    // empty argument can cause the failure.
    ASSERT_TRUE(zvtest::write_protected(path("m.zevora-env"), zvtest::pattern(10), "pw"));
    EXPECT_EQ(vrelapi_unprotect(nullptr, path("m").c_str(), "pw"), VRELAPI_UNPROTECT_SRC_FAIL);
    EXPECT_EQ(vrelapi_unprotect("", path("m").c_str(), "pw"), VRELAPI_UNPROTECT_SRC_FAIL);
    EXPECT_EQ(vrelapi_unprotect(path("m.zevora-env").c_str(), path("m").c_str(), nullptr),
              VRELAPI_UNPROTECT_BAD_PASS);
    EXPECT_FALSE(zvtest::exists(path("m")));
}

// Each decryption has its own buffers: decryptions running at once never
// mix their plain texts.
TEST_F(UnprotectTest, ConcurrentDecryptionsStayApart) {
    constexpr int kThreads = 4, kRounds = 3;
    std::vector<bytes> plains;
    for (int t = 0; t < kThreads; t++) {
        // Both length and seed depend on t, giving 327680, 327780, 327880 and 327980 bytes, so a
        // mixed-up buffer would show in the content or the size.
        plains.push_back(zvtest::pattern(5 * 65536 + 100 * t, 20 + t));
        std::string pass = "pass " + std::to_string(t);
        ASSERT_TRUE(zvtest::write_protected(path("t" + std::to_string(t) + ".zevora-env"),
                                            plains[t], pass.c_str()));
    }
    // Sized before the threads start and never resized. Each thread touches only its own element,
    // so no lock is needed.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is copied because the loop goes on changing it while the thread runs; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            std::string pass = "pass " + std::to_string(t);
            std::string src = path("t" + std::to_string(t) + ".zevora-env");
            for (int r = 0; r < kRounds; r++) {
                std::string dst = path("t" + std::to_string(t) + "." + std::to_string(r));
                // Adds 1 for each failed round, so the main thread can check the result after the
                // join.
                failures[t] += vrelapi_unprotect(src.c_str(), dst.c_str(), pass.c_str()) != 0;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    // Runs after all joins, so the counters and the twelve output files are final.
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(failures[t], 0) << t;
        for (int r = 0; r < kRounds; r++)
            EXPECT_EQ(contents("t" + std::to_string(t) + "." + std::to_string(r)), plains[t])
                << t << "/" << r;
    }
}

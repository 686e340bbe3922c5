// Tests of the file layer: open flags, handles, stat record, path texts,
// links, copy, ownership contexts and times.
#include "zv_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/close_interpose.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

namespace {

// The descriptor whose close fails (EIO, the descriptor released): -1 none.
std::atomic<int> g_fail_close_fd{-1};

using zvtest::TempDir;

// Returns the number of directory entries, not the exact number of descriptors: ".", ".." and the
// descriptor that opendir itself holds are counted too. That surplus is the same on each call, so
// two results can be compared to detect a leak, but a single result means little. When /proc
// cannot be opened the result is -1.
int count_open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

// gtest builds a new fixture object for each test, so no test sees the files or the handle of
// another.
class FileTest : public ::testing::Test {
protected:
    TempDir tmp;
    // -1 is the closed state, so the close in TearDown has nothing to release when a test never
    // opened the handle.
    zv_file_t fh{-1};
    // Runs even when a failed ASSERT has left the test body early, and before the members are
    // destroyed, so the file is closed while the directory object still exists. A test may close
    // the handle itself, because closing a closed handle returns 0.
    void TearDown() override { zv_file_close(&fh); }
};

// ---- Opening ------------------------------------------------------------

// Every open is also close-on-exec: a program the application starts never holds the file.
TEST_F(FileTest, OpenFlagsMapToAccessModes) {
    tmp.write("f", "data");
    struct Case {
        zv_file_flags_t flags;
        int access;
        bool append;
    } cases[] = {
        {0x0, O_RDONLY, false},
        {ZV_FILE_READ, O_RDONLY, false},
        {ZV_FILE_WRITE, O_WRONLY, false},
        {ZV_FILE_READ | ZV_FILE_WRITE, O_RDWR, false},
        {ZV_FILE_WRITE | ZV_FILE_APPEND, O_WRONLY, true},
        {ZV_FILE_READ | 0x10 | 0x20, O_RDONLY, false}, // unknown bits ignored
    };
    // The one handle serves all the rows, so each round has to end with it closed or the
    // descriptor of the previous row would be lost.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(0, zv_file_open(tmp.join("f").c_str(), &fh, c.flags, 0));
        int fl = fcntl(zv_file_desc(&fh), F_GETFL);
        // The access mode is a field rather than a set of bits, O_RDONLY being 0, so it has to be
        // masked out and compared as a whole.
        EXPECT_EQ(c.access, fl & O_ACCMODE);
        EXPECT_EQ(c.append, (fl & O_APPEND) != 0);
        // Close-on-exec is a descriptor flag, read with F_GETFD; the F_GETFL value above does not
        // contain it.
        EXPECT_EQ(FD_CLOEXEC, fcntl(zv_file_desc(&fh), F_GETFD) & FD_CLOEXEC);
        ASSERT_EQ(0, zv_file_close(&fh));
    }
}

TEST_F(FileTest, CreateAndTruncate) {
    std::string p = tmp.join("new");
    // Write access alone does not create the file; the mode argument changes nothing here.
    ASSERT_EQ(ENOENT, zv_file_open(p.c_str(), &fh, ZV_FILE_WRITE, 0644));
    // The umask is applied to the mode on creation. 0600 comes through unchanged under the usual
    // masks such as 022 or 077, so the exact comparison below holds.
    ASSERT_EQ(0, zv_file_open(p.c_str(), &fh, ZV_FILE_WRITE | ZV_FILE_CREATE, 0600));
    struct stat sb;
    ASSERT_EQ(0, stat(p.c_str(), &sb));
    EXPECT_EQ(0600u, sb.st_mode & 0777);
    zv_file_close(&fh);

    // Same file as p. Ten bytes are put in place first so that the empty content afterwards can
    // only come from the truncation in zv_file_openwrite.
    tmp.write("new", "0123456789");
    ASSERT_EQ(0, zv_file_openwrite(p.c_str(), &fh, 0644));
    zv_file_close(&fh);
    EXPECT_EQ("", tmp.read("new"));

    tmp.write("new", "abc");
    // Opening for append keeps the three bytes present, and the write lands behind them: "abc" and
    // "def" give "abcdef".
    ASSERT_EQ(0, zv_file_openappend(p.c_str(), &fh, 0660));
    size_t n = 0;
    ASSERT_EQ(0, zv_file_write(&fh, "def", 3, &n));
    zv_file_close(&fh);
    EXPECT_EQ("abcdef", tmp.read("new"));
}

TEST_F(FileTest, FailedOpenLeavesHandleClosed) {
    // A made-up number stands in the handle beforehand, so the -1 below shows that a failed open
    // overwrites it. Were it left in place, a later close would go to a descriptor this handle
    // does not own.
    fh.fd = 1234;
    EXPECT_EQ(ENOENT,
              zv_file_open(tmp.join("missing").c_str(), &fh, ZV_FILE_READ | ZV_FILE_NOCACHE, 0));
    EXPECT_EQ(-1, fh.fd);
    EXPECT_EQ(0, zv_file_valid(&fh));
}

TEST_F(FileTest, UncachedAndFullSyncOpenRegularFile) {
    tmp.write("f", "data");
    // On a regular file both extra steps succeed, which is the counterpart to the FIFO test that
    // follows.
    ASSERT_EQ(0,
              zv_file_open(tmp.join("f").c_str(), &fh,
                           ZV_FILE_READ | ZV_FILE_WRITE | ZV_FILE_NOCACHE | ZV_FILE_FULLSYNC, 0));
    EXPECT_EQ(1, zv_file_valid(&fh));
}

// Each of the two bits must be able to fail the open, and the failed open
// must not leave a descriptor behind. A FIFO refuses both cache advice and
// fsync.
TEST_F(FileTest, UncachedOrFullSyncStepFailureFailsTheOpen) {
    std::string fifo = tmp.join("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    // One bit per round, so that a failure caused by one step cannot hide that the other is
    // ignored. The casts give the braced list a single element type.
    for (zv_file_flags_t bit :
         {(zv_file_flags_t)ZV_FILE_NOCACHE, (zv_file_flags_t)ZV_FILE_FULLSYNC}) {
        SCOPED_TRACE(bit);
        int before = count_open_fds();
        // Read and write together matter here: on Linux such an open of a FIFO returns at once,
        // while a read-only open would block until a writer appears. The open therefore succeeds
        // and it is the extra step that fails.
        int rc = zv_file_open(fifo.c_str(), &fh, ZV_FILE_READ | ZV_FILE_WRITE | bit, 0);
        // Only non-zero is asked for, because the two steps fail with different error numbers on a
        // FIFO.
        EXPECT_NE(0, rc);
        EXPECT_EQ(-1, fh.fd);
        EXPECT_EQ(before, count_open_fds());
    }
}

TEST_F(FileTest, OpenRwSentinelModeNeverCreates) {
    std::string p = tmp.join("rw");
    // ZV_FILE_OPENRW_EXISTING is passed in place of the permission mode and turns creation off, so
    // a missing file gives ENOENT. With a real mode such as 0644 the same call creates the file.
    EXPECT_EQ(ENOENT, zv_file_openrw(p.c_str(), &fh, ZV_FILE_OPENRW_EXISTING));
    // The expression is 1 if the file exists, so the expected 0 means the refused open left no
    // file behind.
    EXPECT_EQ(0, access(p.c_str(), F_OK) == 0 ? 1 : 0);
    ASSERT_EQ(0, zv_file_openrw(p.c_str(), &fh, 0644));
    EXPECT_EQ(O_RDWR, fcntl(fh.fd, F_GETFL) & O_ACCMODE);
    zv_file_close(&fh);
    EXPECT_EQ(0, zv_file_openrw(p.c_str(), &fh, ZV_FILE_OPENRW_EXISTING));
}

TEST_F(FileTest, CloseStates) {
    EXPECT_EQ(EINVAL, zv_file_close(nullptr));
    zv_file_init(&fh);
    EXPECT_EQ(0, zv_file_close(&fh));
    tmp.write("f", "x");
    ASSERT_EQ(0, zv_file_openread(tmp.join("f").c_str(), &fh));
    int fd = fh.fd;
    EXPECT_EQ(0, zv_file_close(&fh));
    EXPECT_EQ(-1, fh.fd);
    // F_GETFD fails on a number that is not open, which proves that the descriptor was really
    // closed and not just dropped from the handle.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(0, zv_file_valid(nullptr));
}

// A close that fails (a delayed write error) still releases the handle: a second close must not
// reach the number, which the system may have handed out again meanwhile.
TEST_F(FileTest, AFailedCloseReleasesTheHandle) {
    tmp.write("f", "x");
    ASSERT_EQ(0, zv_file_openread(tmp.join("f").c_str(), &fh));
    // Arms zvtest_close_hook at the end of the file: the close of this one number is carried out
    // but reported as EIO.
    g_fail_close_fd.store(fh.fd);
    EXPECT_EQ(EIO, zv_file_close(&fh));
    // Disarmed before the next open, since that open is likely to get the same number and its own
    // close must work normally.
    g_fail_close_fd.store(-1);
    EXPECT_EQ(-1, fh.fd);
    EXPECT_EQ(0, zv_file_valid(&fh));
    // The system hands out the lowest free number, so this is expected to be the one just
    // released. If the handle still held it, the second zv_file_close would close this unrelated
    // descriptor.
    const int reused = open(tmp.join("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reused, 0);
    EXPECT_EQ(0, zv_file_close(&fh));
    EXPECT_NE(-1, fcntl(reused, F_GETFD)) << "a second close closed another file";
    close(reused);
}

TEST_F(FileTest, FileStream) {
    tmp.write("s", "line\n");
    FILE *fp = nullptr;
    ASSERT_EQ(0, zv_filestream_openread(tmp.join("s").c_str(), &fp));
    EXPECT_EQ(FD_CLOEXEC, fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
    char buf[16] = {};
    ASSERT_NE(nullptr, fgets(buf, sizeof(buf), fp));
    EXPECT_STREQ("line\n", buf);
    // A successful close also sets the caller's pointer to null. That is why the second close can
    // answer EBADF instead of touching a freed stream; a null address for the pointer itself is
    // EINVAL.
    EXPECT_EQ(0, zv_filestream_close(&fp));
    EXPECT_EQ(nullptr, fp);
    EXPECT_EQ(EBADF, zv_filestream_close(&fp));
    EXPECT_EQ(EINVAL, zv_filestream_close(nullptr));
    EXPECT_EQ(ENOENT, zv_filestream_openread(tmp.join("none").c_str(), &fp));
}

// ---- Data ---------------------------------------------------------------

TEST_F(FileTest, ReadWriteSeekTruncate) {
    std::string p = tmp.join("d");
    ASSERT_EQ(0, zv_file_openrw(p.c_str(), &fh, 0644));
    size_t n = 0;
    ASSERT_EQ(0, zv_file_write(&fh, "hello world", 11, &n));
    EXPECT_EQ(11u, n);
    // Replaces the "w" at offset 6. The sequential offset stays at 11, so the "!" written next
    // becomes byte 12 and the file reads "hello World!".
    ASSERT_EQ(0, zv_file_pwrite(&fh, "W", 1, 6, &n));
    EXPECT_EQ(1u, n);
    // A positional write leaves the offset where the sequential write left it.
    ASSERT_EQ(0, zv_file_write(&fh, "!", 1, &n));
    EXPECT_EQ(1u, n);
    ASSERT_EQ(0, zv_file_seek(&fh, 0, SEEK_SET));
    char buf[32] = {};
    // Asking for 32 bytes with only 12 in the file is a success with n = 12; callers must use n
    // and not the size they asked for.
    ASSERT_EQ(0, zv_file_read(&fh, buf, sizeof(buf), &n));
    EXPECT_EQ(12u, n);
    EXPECT_EQ("hello World!", std::string(buf, n));
    // End of file is not an error: the result is 0 and the count is 0.
    ASSERT_EQ(0, zv_file_read(&fh, buf, sizeof(buf), &n));
    EXPECT_EQ(0u, n); // end of file
    ASSERT_EQ(0, zv_file_truncate(&fh, 5));
    ASSERT_EQ(0, zv_file_flush(&fh));
    EXPECT_EQ("hello", tmp.read("d"));
}

TEST_F(FileTest, ReadAndSeekFailuresAreLoggedAndReturned) {
    zvtest::LogCapture logs(false);
    ASSERT_EQ(0, logs.init_rc());
    tmp.write("w", "abc");
    // Opened for writing only, so that the read below fails with EBADF on a handle that is itself
    // valid.
    ASSERT_EQ(0, zv_file_open(tmp.join("w").c_str(), &fh, ZV_FILE_WRITE, 0));
    char buf[4];
    // A value no read into this buffer could produce, so the 0 checked below shows that the count
    // is reset on failure.
    size_t n = 99;
    EXPECT_EQ(EBADF, zv_file_read(&fh, buf, sizeof(buf), &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(EINVAL, zv_file_seek(&fh, -5, SEEK_SET));
    const std::vector<std::string> lines = logs.lines();
    // Exactly one line for each of the two failures.
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("zv_fileread: read failed. error=9"));
    // The offset is logged as an unsigned 64-bit number, so -5 appears as 2^64 - 5 =
    // 18446744073709551611. Error 22 is EINVAL, and the 9 in the first line is EBADF.
    EXPECT_NE(std::string::npos,
              lines[1].find("zv_file_seek: seek to 18446744073709551611 failed. error=22"));
    zv_file_t closed{-1};
    EXPECT_EQ(EINVAL, zv_file_flush(&closed));
    EXPECT_EQ(EINVAL, zv_file_flush(nullptr));
}

// ---- Status -------------------------------------------------------------

TEST_F(FileTest, StatRecordAndLinks) {
    tmp.write("f", "12345");
    std::string f = tmp.join("f"), l = tmp.join("l");
    // The target is relative and is resolved from the directory of the link, so it names the file
    // f next to it.
    ASSERT_EQ(0, symlink("f", l.c_str()));
    ASSERT_EQ(0, utimes(f.c_str(), nullptr));

    zv_stat_t st;
    ASSERT_EQ(0, zv_file_stat(f.c_str(), &st, 0));
    // The system's own stat of the same file supplies the expected values for the fields below.
    struct stat sb;
    ASSERT_EQ(0, stat(f.c_str(), &sb));
    EXPECT_EQ((uint64_t)sb.st_ino, st.inode);
    EXPECT_EQ(5, st.size);
    EXPECT_EQ((uint32_t)ZV_FILE_TYPE_REG, st.type);
    EXPECT_EQ((uint16_t)sb.st_mode, st.mode);
    EXPECT_EQ(sb.st_uid, st.uid);
    EXPECT_EQ(sb.st_gid, st.gid);
    EXPECT_EQ(sb.st_mtim.tv_sec, st.mtime);
    EXPECT_EQ(sb.st_atim.tv_sec, st.atime);
    EXPECT_EQ(sb.st_ctim.tv_sec, st.ctime);
    EXPECT_EQ(1u, st.nlink);

    ASSERT_EQ(0, zv_file_stat(l.c_str(), &st, ZV_STAT_NOFOLLOW));
    EXPECT_EQ((uint32_t)ZV_FILE_TYPE_LNK, st.type);
    // The path is absolute, so the directory argument plays no part. With flags 0 the link is
    // followed, hence a regular file where the previous call reported a link.
    ASSERT_EQ(0, zv_file_stat_from_dir(l.c_str(), "/ignored", &st, 0));
    EXPECT_EQ((uint32_t)ZV_FILE_TYPE_REG, st.type);
    ASSERT_EQ(0, zv_file_stat(tmp.path().c_str(), &st, 0));
    EXPECT_EQ((uint32_t)ZV_FILE_TYPE_DIR, st.type);

    zv_stat_t untouched;
    // Filling the record with a pattern lets the memcmp below notice a write to any of its bytes:
    // a failed stat must leave the caller's record as it was.
    memset(&untouched, 0xAB, sizeof(untouched));
    zv_stat_t copy = untouched;
    EXPECT_EQ(ENOENT, zv_file_stat(tmp.join("none").c_str(), &copy, 0));
    EXPECT_EQ(0, memcmp(&untouched, &copy, sizeof(copy)));

    ASSERT_EQ(0, zv_file_openread(f.c_str(), &fh));
    ASSERT_EQ(0, zv_file_fstat(&fh, &st));
    EXPECT_EQ(5, st.size);

    ASSERT_EQ(0, symlink("none", tmp.join("dangling").c_str()));
    // A link without a target exists as a link but not when followed, so the two flags give
    // opposite answers for the same path.
    EXPECT_EQ(1, zv_file_exist(tmp.join("dangling").c_str(), ZV_STAT_NOFOLLOW));
    EXPECT_EQ(0, zv_file_exist(tmp.join("dangling").c_str(), 0));
}

TEST(FileModeTest, ModeTestsLookOnlyAtTypeBits) {
    struct Case {
        unsigned int mode;
        int (*test)(unsigned int);
    } cases[] = {{0x4000, zv_isdir}, {0x8000, zv_isreg},  {0xA000, zv_islnk}, {0x6000, zv_isblk},
                 {0x2000, zv_ischr}, {0x1000, zv_isfifo}, {0xC000, zv_issock}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // 07777 sets all the permission, set-id and sticky bits, none of which may change the
        // answer. The result must be exactly 1, not just non-zero.
        EXPECT_EQ(1, c.test(c.mode | 07777));
        for (const auto &other : cases) {
            if (other.mode != c.mode) {
                // The types share bits: 0x6000 contains both 0x4000 and 0x2000. A test of a single
                // bit would take a block device for a directory, so the whole type field has to be
                // compared.
                EXPECT_EQ(0, c.test(other.mode));
            }
        }
    }
}

TEST(FileModeTest, PermissionsText) {
    // The text is one type letter followed by nine characters for the low nine mode bits. For
    // 04751 the leading 4 is left out and 751 gives rwxr-x--x.
    struct Case {
        uint32_t type;
        uint16_t mode;
        const char *text;
    } cases[] = {
        {ZV_FILE_TYPE_FIFO, 0x1000 | 0644, "frw-r--r--"},
        {ZV_FILE_TYPE_DIR, 0x4000 | 0755, "drwxr-xr-x"},
        {ZV_FILE_TYPE_REG, 0x8000 | 04751, "-rwxr-x--x"}, // set-id not shown
        {ZV_FILE_TYPE_LNK, 0xA000 | 0777, "lrwxrwxrwx"},
        {ZV_FILE_TYPE_SOCK, 0xC000 | 0600, "srw-------"},
        {ZV_FILE_TYPE_CHR, 0x2000 | 0, "c---------"},
        {ZV_FILE_TYPE_BLK, 0x6000 | 0060, "b---rw----"},
        {ZV_FILE_TYPE_OTHER, 01002, "--------w-"}, // sticky not shown
    };
    for (const auto &c : cases) {
        zv_stat_t st = {};
        st.type = c.type;
        st.mode = c.mode;
        // Ten characters and the terminator.
        char text[11];
        ASSERT_EQ(0, zv_file_permissions(&st, text, sizeof(text)));
        EXPECT_STREQ(c.text, text);
    }
    zv_stat_t st = {};
    // One byte short of the 11 needed. The call must refuse before writing anything, so the old
    // text is still there.
    char small[10] = "untouched";
    EXPECT_EQ(EBUFFER, zv_file_permissions(&st, small, sizeof(small)));
    EXPECT_STREQ("untouched", small);
}

// ---- Path texts ---------------------------------------------------------

TEST(FilePathTest, AppendPath) {
    // A slash is put between the parts unless the directory already ends in one. A slash at the
    // start of the name is not merged, so "dir" and "/a" give "dir//a"; only with an empty
    // directory does it take the place of the separator.
    struct Case {
        const char *dir, *name, *out;
    } cases[] = {
        {"dir/", "a", "dir/a"}, {"", "a", "/a"},  {"dir", "/a", "dir//a"}, {"dir", "a", "dir/a"},
        {"", "/a", "/a"},       {"/", "a", "/a"}, {"dir", "", "dir/"},
    };
    for (const auto &c : cases) {
        char buf[64];
        ASSERT_EQ(0, zv_file_append_path(c.dir, c.name, buf, sizeof(buf)));
        EXPECT_STREQ(c.out, buf) << c.dir << " + " << c.name;
    }
    char exact[6] = "xxxxx"; // "dir/a" needs 6
    EXPECT_EQ(0, zv_file_append_path("dir", "a", exact, sizeof(exact)));
    char short_buf[5] = "keep";
    EXPECT_EQ(EBUFFER, zv_file_append_path("dir", "a", short_buf, sizeof(short_buf)));
    EXPECT_STREQ("keep", short_buf);
    // A size of 0 counts as success and writes nothing, unlike a buffer that is merely too small.
    EXPECT_EQ(0, zv_file_append_path("dir", "a", short_buf, 0));
    EXPECT_STREQ("keep", short_buf);

    char inplace[32] = "/base";
    // Directory and output may be the same buffer, so the function must not overwrite the
    // directory text before it has used it.
    ASSERT_EQ(0, zv_file_append_path(inplace, "name", inplace, sizeof(inplace)));
    EXPECT_STREQ("/base/name", inplace);
}

TEST(FilePathTest, Basename) {
    struct Case {
        const char *path, *name;
        int rc;
    } cases[] = {{"a/b", "b", 0},
                 {"abc", "abc", 0},
                 {"/x/y/z.txt", "z.txt", 0},
                 {"a/", nullptr, EBASENAME},
                 {"", nullptr, EBASENAME},
                 {"/", nullptr, EBASENAME}};
    for (const auto &c : cases) {
        // Starts as non-null, so the null checked below shows that a failure clears the output.
        const char *name = "sentinel";
        EXPECT_EQ(c.rc, zv_file_basename(c.path, &name)) << c.path;
        if (c.name) {
            EXPECT_STREQ(c.name, name);
            // No copy is made, so the name is only valid as long as the path is.
            EXPECT_GE(name, c.path); // a pointer into the path
        } else {
            EXPECT_EQ(nullptr, name);
        }
    }
}

// These results differ in places from POSIX dirname: "a/" and "" give an empty text instead of
// ".", "./b" keeps its slash, and "//a/b/" loses only the last one. Callers that need the standard
// results cannot swap one for the other.
TEST(FilePathTest, Dirname) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"a", "."},      {".", "."},      {"..", "."},         {"/", "/"},     {"/a", "/"},
        {"/a/b/", "/a"}, {"/a//b", "/a"}, {"a/b", "a"},        {"../a", ".."}, {"./b", "./"},
        {"a/", ""},      {"//a", "/"},    {"//a/b/", "//a/b"}, {"", ""},
    };
    for (const auto &c : cases) {
        char buf[32];
        // The function shortens the text in place, so it needs a writable copy of the literal.
        strcpy(buf, c.in);
        EXPECT_EQ(0, zv_file_dirname(buf));
        EXPECT_STREQ(c.out, buf) << "dirname of '" << c.in << "'";
    }
    EXPECT_EQ(0, zv_file_dirname(nullptr));
}

// The parent must match in whole path components: "/a" covers "/a/b" but not "/ab", although the
// text is a prefix of both. An empty parent matches only an empty path.
TEST(FilePathTest, PathCompare) {
    struct Case {
        const char *parent, *path;
        int rc;
    } cases[] = {
        {"/a", "/a", 0},
        {"/a", "/a/b", 0},
        {"/a/", "/a/b", 0},
        {"/a", "/ab", EPATHMATCH},
        {"/a/b", "/a", EPATHMATCH},
        {"/b", "/a/b", EPATHMATCH},
        {"", "", 0},
        {"", "/a", EPATHMATCH},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.rc, zv_file_path_compare(c.parent, c.path)) << c.parent << " vs " << c.path;
}

// ---- Links ----------------------------------------------------------------

TEST_F(FileTest, ReadlinkBoundsAndErrors) {
    std::string l = tmp.join("l");
    // The target text is stored as given and need not exist.
    ASSERT_EQ(0, zv_file_symlink("some/target", l.c_str()));
    char buf[64];
    ASSERT_EQ(0, zv_file_readlink(l.c_str(), buf, sizeof(buf)));
    EXPECT_STREQ("some/target", buf);
    EXPECT_EQ(EBUFFER, zv_file_readlink(l.c_str(), buf, 0));

    // A target that does not fit is an error, never a shorter (and
    // different) path.
    char exact[12];
    ASSERT_EQ(0, zv_file_readlink(l.c_str(), exact, sizeof(exact)));
    EXPECT_STREQ("some/target", exact);
    // Room for the characters but not for the terminator. The result is EBUFFER and an empty text,
    // so a caller that ignores the error does not get a cut-off path.
    char small[11];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(EBUFFER, zv_file_readlink(l.c_str(), small, sizeof(small)));
    EXPECT_STREQ("", small);

    tmp.write("plain", "x");
    EXPECT_EQ(EINVAL, zv_file_readlink(tmp.join("plain").c_str(), buf, sizeof(buf)));
    EXPECT_EQ(ENOENT, zv_file_readlink(tmp.join("none").c_str(), buf, sizeof(buf)));
}

TEST_F(FileTest, ReadlinkSourceChains) {
    tmp.write("end", "x");
    // link19 -> link18 -> ... -> link0 -> end: 20 links, followed to the end.
    std::string prev = tmp.join("end");
    // Makes link0 to link20, each pointing at the one before. Starting at link19 takes 20 steps,
    // which is still accepted; link20 needs 21 and is refused with EPATHMAX, the limit that also
    // stops a loop of links.
    for (int i = 0; i < 21; ++i) {
        std::string name = tmp.join("link" + std::to_string(i));
        ASSERT_EQ(0, symlink(prev.c_str(), name.c_str()));
        prev = name;
    }
    char buf[ZV_FILE_PATH_MAX];
    ASSERT_EQ(0, zv_file_readlink_source(tmp.join("link19").c_str(), buf, sizeof(buf)));
    EXPECT_EQ(tmp.join("end"), buf);
    EXPECT_EQ(EPATHMAX, zv_file_readlink_source(tmp.join("link20").c_str(), buf, sizeof(buf)));

    ASSERT_EQ(0, symlink(tmp.join("missing").c_str(), tmp.join("dangling").c_str()));
    // The chain may end at a name that does not exist; that name is the result, not ENOENT.
    ASSERT_EQ(0, zv_file_readlink_source(tmp.join("dangling").c_str(), buf, sizeof(buf)));
    EXPECT_EQ(tmp.join("missing"), buf);

    EXPECT_EQ(EBUFFER, zv_file_readlink_source(tmp.join("dangling").c_str(), buf, 0));
    char small[8];
    EXPECT_EQ(EBUFFER, zv_file_readlink_source(tmp.join("dangling").c_str(), small, sizeof(small)));
    // The starting path has to be a link itself. A regular file is accepted only as the end of a
    // chain.
    EXPECT_EQ(EINVAL, zv_file_readlink_source(tmp.join("end").c_str(), buf, sizeof(buf)));
    EXPECT_EQ(EPATHMAX, zv_file_readlink_source(std::string(3000, 'a').c_str(), buf, sizeof(buf)));
}

// A relative target names a file beside the link; the working directory
// (which holds a decoy of the same name here) must not matter.
TEST_F(FileTest, ReadlinkSourceResolvesRelativeTargetsAgainstTheLink) {
    tmp.write("d/sub/f", "real");
    tmp.write("cwd/sub/f", "decoy");
    // The chain is d/l1 to l2 to sub/f, and each step is taken from the directory d. Resolved from
    // the working directory instead, l2 would be cwd/l2 and the result the decoy.
    ASSERT_EQ(0, symlink("l2", tmp.join("d/l1").c_str()));
    ASSERT_EQ(0, symlink("sub/f", tmp.join("d/l2").c_str()));
    ASSERT_EQ(0, symlink("sub/f", tmp.join("cwd/l2").c_str()));

    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof(old)));
    // The working directory belongs to the whole process, so it is restored right after the call
    // and before rc is checked; a failed ASSERT on rc would otherwise leave the later tests in a
    // directory of this one.
    ASSERT_EQ(0, chdir(tmp.join("cwd").c_str()));
    char buf[ZV_FILE_PATH_MAX];
    int rc = zv_file_readlink_source(tmp.join("d/l1").c_str(), buf, sizeof(buf));
    ASSERT_EQ(0, chdir(old));
    ASSERT_EQ(0, rc);
    EXPECT_EQ(tmp.join("d/sub/f"), buf);
}

TEST_F(FileTest, RealpathNeedsAFullPathBuffer) {
    tmp.write("f", "x");
    ASSERT_EQ(0, symlink("f", tmp.join("l").c_str()));
    // The size is refused with ERANGE up front; a buffer of ZV_FILE_PATH_MAX is accepted for the
    // same link.
    char small[100];
    EXPECT_EQ(ERANGE, zv_file_realpath(tmp.join("l").c_str(), small, sizeof(small)));
    char buf[ZV_FILE_PATH_MAX];
    char expected[PATH_MAX];
    // The expected text comes from realpath too, because the path of the temporary directory may
    // itself contain links.
    ASSERT_NE(nullptr, realpath(tmp.join("f").c_str(), expected));
    ASSERT_EQ(0, zv_file_realpath(tmp.join("l").c_str(), buf, sizeof(buf)));
    EXPECT_STREQ(expected, buf);
    EXPECT_EQ(ENOENT, zv_file_realpath(tmp.join("none").c_str(), buf, sizeof(buf)));
}

TEST_F(FileTest, NamesAndChmodReportSystemErrors) {
    tmp.write("a", "x");
    ASSERT_EQ(0, zv_file_rename(tmp.join("a").c_str(), tmp.join("b").c_str()));
    ASSERT_EQ(0, zv_file_hardlink(tmp.join("b").c_str(), tmp.join("c").c_str()));
    zv_stat_t st;
    ASSERT_EQ(0, zv_file_stat(tmp.join("c").c_str(), &st, 0));
    // b and c are now two names of one file, so the link count is 2.
    EXPECT_EQ(2u, st.nlink);
    ASSERT_EQ(0, zv_chmod(tmp.join("b").c_str(), 0600));
    ASSERT_EQ(0, zv_file_stat(tmp.join("b").c_str(), &st, 0));
    EXPECT_EQ(0600, st.mode & 0777);
    EXPECT_EQ(ENOENT, zv_chmod(tmp.join("none").c_str(), 0600));
    EXPECT_EQ(0, zv_file_delete(tmp.join("c").c_str()));
    EXPECT_EQ(ENOENT, zv_file_delete(tmp.join("c").c_str()));
    // An existing name is not replaced by the new link.
    EXPECT_EQ(EEXIST, zv_file_symlink("x", tmp.join("b").c_str()));
    EXPECT_EQ(1, zv_file_support_symlinks());
}

TEST_F(FileTest, CopyMovesAllBlocks) {
    // The pattern repeats every 26 bytes, which does not divide a power of two, so a lost or
    // repeated block of such a size shifts the letters and shows in the comparison.
    std::string data;
    for (int i = 0; i < 10000; ++i)
        data += (char)('a' + i % 26);
    tmp.write("src", data);
    ASSERT_EQ(0, zv_file_copy(tmp.join("src").c_str(), tmp.join("dst").c_str(), 0600));
    EXPECT_EQ(data, tmp.read("dst"));
    zv_stat_t st;
    ASSERT_EQ(0, zv_file_stat(tmp.join("dst").c_str(), &st, 0));
    EXPECT_EQ(0600, st.mode & 0777);

    tmp.write("empty", "");
    // dst still holds the 10000 bytes of the first copy, so the empty result also shows that the
    // target is truncated.
    ASSERT_EQ(0, zv_file_copy(tmp.join("empty").c_str(), tmp.join("dst").c_str(), 0600));
    EXPECT_EQ("", tmp.read("dst"));

    EXPECT_EQ(ENOENT, zv_file_copy(tmp.join("none").c_str(), tmp.join("dst2").c_str(), 0600));
    // The source is opened before the target is created, or the target is removed again: either
    // way a missing source leaves no empty file behind.
    EXPECT_EQ(0, zv_file_exist(tmp.join("dst2").c_str(), 0));
    EXPECT_EQ(ENOENT, zv_file_copy(tmp.join("src").c_str(), tmp.join("no/dir").c_str(), 0600));
}

TEST(FileMaskTest, DefaultMask) {
    mode_t prev = 0;
    ASSERT_EQ(0, zv_file_default_mask(027, &prev));
    mode_t mine = 0;
    // Setting a mask returns the previous one, so this call both puts the process-wide mask back
    // and reads the 027 set above.
    ASSERT_EQ(0, zv_file_default_mask(prev, &mine));
    EXPECT_EQ(027u, mine);
    EXPECT_EQ(0, zv_file_default_mask(prev, nullptr));
}

// ---- Ownership and times --------------------------------------------------

TEST(FileChownTest, Contexts) {
    zv_chown_context_t *ctx = nullptr;
    // -1 in a context means that id is to be left alone, as for chown. A null user and the group
    // "-" both lead to it.
    ASSERT_EQ(0, zv_file_chown_create_context(nullptr, "-", &ctx));
    EXPECT_EQ(-1, ctx->uid);
    EXPECT_EQ(-1, ctx->gid);
    EXPECT_EQ(0, zv_file_chown_release_context(&ctx));
    EXPECT_EQ(nullptr, ctx);

    // With a user given and no group, the group id is filled in, here 0 for root. The "-" in the
    // next case is how a caller asks for the user alone.
    ASSERT_EQ(0, zv_file_chown_create_context("root", nullptr, &ctx));
    EXPECT_EQ(0, ctx->uid);
    EXPECT_EQ(0, ctx->gid);
    zv_file_chown_release_context(&ctx);

    ASSERT_EQ(0, zv_file_chown_create_context("root", "-", &ctx));
    EXPECT_EQ(0, ctx->uid);
    EXPECT_EQ(-1, ctx->gid);
    zv_file_chown_release_context(&ctx);

    ASSERT_EQ(0, zv_file_chown_create_context(nullptr, "nogroup", &ctx));
    EXPECT_EQ(-1, ctx->uid);
    // Holds on systems whose group database gives nogroup this id.
    EXPECT_EQ(65534, ctx->gid);
    zv_file_chown_release_context(&ctx);

    // A junk pointer that is not null, so the check below shows that a failed create clears the
    // output and leaves nothing to release.
    ctx = reinterpret_cast<zv_chown_context_t *>(0x1);
    EXPECT_EQ(EUNAME, zv_file_chown_create_context("no-such-user-zv", nullptr, &ctx));
    EXPECT_EQ(nullptr, ctx);
    // An unknown group is reported as ENOENT, while an unknown user has its own code, EUNAME.
    EXPECT_EQ(ENOENT, zv_file_chown_create_context("root", "no-such-group-zv", &ctx));
    EXPECT_EQ(nullptr, ctx);
}

TEST(FileChownTest, ApplyingOwnIdsIsANoOpForAnyUser) {
    TempDir tmp;
    tmp.write("f", "x");
    // The owner of a file may set the ids it already has without being root, so the successful
    // path can be tested under any account.
    zv_chown_context_t ctx = {(int32_t)geteuid(), (int32_t)getegid()};
    EXPECT_EQ(0, zv_file_chown_context(&ctx, tmp.join("f").c_str()));
    EXPECT_EQ(EINVAL, zv_file_chown_context(nullptr, tmp.join("f").c_str()));
    EXPECT_EQ(EINVAL, zv_file_chown_context(&ctx, nullptr));
    EXPECT_EQ(EINVAL, zv_file_chown(nullptr, nullptr, nullptr));
}

TEST(FileChownTest, ChownsFileAndLinkSeparately) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    TempDir tmp;
    tmp.write("f", "x");
    ASSERT_EQ(0, symlink("f", tmp.join("l").c_str()));
    ASSERT_EQ(0, zv_file_chown(tmp.join("f").c_str(), "nobody", "nogroup"));
    struct stat sb;
    ASSERT_EQ(0, stat(tmp.join("f").c_str(), &sb));
    EXPECT_EQ(65534u, sb.st_uid);
    EXPECT_EQ(65534u, sb.st_gid);

    // Changes the user to 1 and leaves the group alone.
    zv_chown_context_t ctx = {1, -1};
    ASSERT_EQ(0, zv_file_lchown_context(&ctx, tmp.join("l").c_str()));
    // lstat looks at the link itself and the stat after it at the target; only the two together
    // show which of them was changed.
    ASSERT_EQ(0, lstat(tmp.join("l").c_str(), &sb));
    EXPECT_EQ(1u, sb.st_uid);
    ASSERT_EQ(0, stat(tmp.join("f").c_str(), &sb));
    EXPECT_EQ(65534u, sb.st_uid); // the target kept its owner

    EXPECT_EQ(EUNAME, zv_file_chown(tmp.join("f").c_str(), "no-such-user-zv", nullptr));
}

TEST(FileTimeTest, Utime3KeepsAndSets) {
    TempDir tmp;
    tmp.write("f", "x");
    std::string p = tmp.join("f");
    // The modification time comes first and the access time second, the reverse of the order in
    // utimes.
    ASSERT_EQ(0, zv_file_utime3(p.c_str(), 5000, 6000));
    zv_stat_t st;
    ASSERT_EQ(0, zv_file_stat(p.c_str(), &st, 0));
    EXPECT_EQ(5000, st.mtime);
    EXPECT_EQ(6000, st.atime);

    // The rows build on each other and on the 5000 and 6000 set above, so their order matters: the
    // third expects the 1000 that the second one stored.
    struct Case {
        int64_t mtime, atime, want_m, want_a;
    } cases[] = {
        {ZV_UTIME_KEEP, ZV_UTIME_KEEP, 5000, 6000},
        {1000, ZV_UTIME_KEEP, 1000, 6000},
        {ZV_UTIME_KEEP, 2000, 1000, 2000},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(0, zv_file_utime3(p.c_str(), c.mtime, c.atime));
        ASSERT_EQ(0, zv_file_stat(p.c_str(), &st, 0));
        EXPECT_EQ(c.want_m, st.mtime);
        EXPECT_EQ(c.want_a, st.atime);
    }
    // ZV_UTIME_NOW for the modification time sets both times to the present, and the 7 is ignored.
    // The bound of 1000000000 lies in 2001, far above 7 and the earlier values.
    ASSERT_EQ(0, zv_file_utime3(p.c_str(), ZV_UTIME_NOW, 7));
    ASSERT_EQ(0, zv_file_stat(p.c_str(), &st, 0));
    EXPECT_GT(st.mtime, 1000000000);
    EXPECT_GT(st.atime, 1000000000);

    // The call with a single time uses it for both.
    ASSERT_EQ(0, zv_file_utime(p.c_str(), 3000));
    ASSERT_EQ(0, zv_file_stat(p.c_str(), &st, 0));
    EXPECT_EQ(3000, st.mtime);
    EXPECT_EQ(3000, st.atime);
    EXPECT_EQ(ENOENT, zv_file_utime3(tmp.join("none").c_str(), 1, ZV_UTIME_KEEP));
}

} // namespace

// Every close of this executable (support/close_interpose.h) comes here.
int zvtest_close_hook(int fd) {
    // The check for a non-negative number is needed because -1 also means that nothing is armed;
    // without it close(-1) would match and give EIO instead of the system's own error.
    if (fd >= 0 && fd == g_fail_close_fd.load()) {
        (void)zvtest_real_close(fd);
        // Set after the real close, which may change errno itself.
        errno = EIO;
        return -1;
    }
    return zvtest_real_close(fd);
}

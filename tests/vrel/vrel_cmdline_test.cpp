/*
 * Checks how argument vectors are built from command files and standard input, then how ports,
 * program names and environment variables are read. The fixture keeps one growing vector and the
 * storage behind its text; its helper writes a file to a temporary directory, has the entries
 * added and copies them for comparison. Entries from a file go with that storage, while entries
 * from standard input are separate allocations freed one by one. The vector carries over between
 * reads, so tests comparing several files release the storage and set the count to 0 in between.
 */
#include "vrel_cmdline.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"

namespace {

/* UTF-16 bytes of the UTF-8 |text| (BMP and surrogate pairs), little or big endian. */
std::string utf16(const std::u16string &text, bool big_endian) {
    std::string out;
    // Shifting and masking make the byte order independent of the host: U+00E9 gives E9 00 in
    // little endian and 00 E9 in big endian. No byte order mark is added; callers prefix one where
    // they want it.
    for (char16_t c : text) {
        char hi = static_cast<char>(c >> 8);
        char lo = static_cast<char>(c & 0xFF);
        out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

const std::string kBomLE = "\xFF\xFE";
const std::string kBomBE = "\xFE\xFF";
const std::string kBom8 = "\xEF\xBB\xBF";

/* The entries of a vector from |from| on. */
std::vector<std::string> entries(char **argv, int count, int from = 0) {
    std::vector<std::string> out;
    // Copies the strings, so the result stays usable after the storage behind |argv| is released.
    // With a count of 0 |argv| is not read and may be null.
    for (int i = from; i < count; i++)
        out.emplace_back(argv[i]);
    return out;
}

/* Standard input read from |path| for the fixture's lifetime. */
class StdinFrom {
public:
    explicit StdinFrom(const std::string &path) {
        // The duplicate keeps the old input open while descriptor 0 is pointed at the file; |fd|
        // can be closed at once because descriptor 0 then refers to the same open file.
        saved_ = dup(STDIN_FILENO);
        int fd = open(path.c_str(), O_RDONLY);
        dup2(fd, STDIN_FILENO);
        close(fd);
        clearerr(stdin);
    }
    ~StdinFrom() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        // Reading to the end leaves the end-of-file mark set on stdin, and the next reader would
        // stop at once. Buffered bytes are not dropped by this, so a test should consume its whole
        // input.
        clearerr(stdin);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StdinFrom(const StdinFrom &) = delete;
    StdinFrom &operator=(const StdinFrom &) = delete;

private:
    int saved_ = -1;
};

class VrelArgFile : public ::testing::Test {
protected:
    void SetUp() override { zv_set_progname("zvcp"); }
    void TearDown() override {
        // Two releases are needed: the storage holds the text of the entries, and the array of
        // pointers is an allocation of its own.
        zv_free_argv_from_storage(&storage_);
        free(argv_);
        zv_set_progname(nullptr);
    }
    /* Reads the argument file |name| holding |bytes|; the entries go to |got_|. */
    int read(const std::string &name, const std::string &bytes) {
        dir_.write(name, bytes);
        int rc = zv_add_argv_from_file(dir_.join(name).c_str(), &argv_, &cap_, &count_, &storage_);
        // Filled on failure too, so a test can see which entries arrived before the error.
        got_ = entries(argv_, count_);
        return rc;
    }
    zvtest::TempDir dir_;
    char **argv_ = nullptr;
    int cap_ = 0;
    int count_ = 0;
    char **storage_ = nullptr;
    std::vector<std::string> got_;
};

} // namespace

TEST_F(VrelArgFile, EncodingsByNameAndByteOrderMark) {
    // Covers a CRLF ending, blanks around a line, an empty line, a line of blanks and a last line
    // without a newline; three entries remain.
    const std::u16string text16 = u"caf\u00e9 one\r\n  two words  \n\n   \n\U0001F600end";
    // The last literal is split because a hex escape takes in as many hex digits as follow:
    // "\x80end" would swallow the e.
    const std::vector<std::string> want = {"caf\xC3\xA9 one", "two words",
                                           "\xF0\x9F\x98\x80"
                                           "end"};
    const std::string text8 = "caf\xC3\xA9 one\r\n  two words  \n\n   \n\xF0\x9F\x98\x80"
                              "end";
    struct Case {
        const char *name;
        std::string bytes;
    };
    // A mark outranks the file name: marked.utf8 is read as UTF-16 and eight.unicode as UTF-8.
    // Without a mark the name decides, so args.unicode is taken as little endian UTF-16 and the
    // other unmarked names as UTF-8.
    const Case cases[] = {
        {"plain.txt", text8},
        {"marked.txt", kBom8 + text8},
        {"args.utf8", text8},
        {"list.txt", kBomLE + utf16(text16, false)},
        {"list-be.txt", kBomBE + utf16(text16, true)},
        {"args.unicode", utf16(text16, false)},
        {"marked.unicode", kBomLE + utf16(text16, false)},
        {"marked.utf8", kBomLE + utf16(text16, false)},
        {"eight.unicode", kBom8 + text8},
    };
    for (const Case &c : cases) {
        zv_free_argv_from_storage(&storage_);
        count_ = 0;
        EXPECT_EQ(0, read(c.name, c.bytes)) << c.name;
        EXPECT_EQ(want, got_) << c.name;
        ASSERT_NE(nullptr, argv_);
        // The vector ends with a null pointer that the count leaves out.
        EXPECT_EQ(nullptr, argv_[count_]) << c.name;
    }
}

TEST_F(VrelArgFile, ShortFilesAndEmptyOnes) {
    struct Case {
        std::string bytes;
        std::vector<std::string> want;
    };
    // Files of 0, 1 and 2 bytes are shorter than the 3-byte UTF-8 mark, so looking for a mark must
    // not lose or invent bytes. A file with nothing but a mark has no entries and is no error.
    const Case cases[] = {
        {"", {}}, {"x", {"x"}}, {"ab", {"ab"}}, {kBom8, {}}, {kBomLE, {}}, {" \t \n", {}},
    };
    for (const Case &c : cases) {
        zv_free_argv_from_storage(&storage_);
        count_ = 0;
        EXPECT_EQ(0, read("short.txt", c.bytes)) << c.bytes;
        EXPECT_EQ(c.want, got_) << c.bytes;
    }
}

TEST_F(VrelArgFile, LinesAcrossManyBlocksStayWhole) {
    std::string bytes;
    std::vector<std::string> want;
    // The lines come to 46,890 bytes, far more than one block of 4,095, so block ends fall inside
    // lines.
    for (int i = 0; i < 3000; i++) {
        want.push_back("/data/file-" + std::to_string(i));
        bytes += want.back() + "\n";
    }
    EXPECT_EQ(0, read("many.txt", bytes));
    EXPECT_EQ(want, got_);
    // One slot beyond the entries is needed for the closing null.
    EXPECT_GE(cap_, count_ + 1);

    /* The same in UTF-16 with a surrogate pair split by the reads: after the 2-byte mark the
       first read of 4,096 bytes holds data units 0 to 2,047, so the pair takes units 2,047
       and 2,048. */
    std::u16string text;
    std::vector<std::string> want16;
    // 227 lines of 9 units make 2,043, and "wxyz" brings that to 2,047, the index where the pair's
    // first half must land. Changing either text moves the pair off the boundary.
    for (int i = 0; i < 227; i++) {
        text += u"abcdefgh\n";
        want16.push_back("abcdefgh");
    }
    text += u"wxyz\U0001F600tail\n";
    want16.push_back("wxyz\xF0\x9F\x98\x80tail");
    ASSERT_EQ(0xD83D, text[2047]);
    count_ = 0;
    zv_free_argv_from_storage(&storage_);
    EXPECT_EQ(0, read("split.unicode", kBomLE + utf16(text, false)));
    EXPECT_EQ(want16, got_);
}

TEST_F(VrelArgFile, RefusedFilesAreReportedWithTheProgramName) {
    zvtest::StderrCapture err;
    EXPECT_EQ(ENOENT, zv_add_argv_from_file(dir_.join("no-such-file").c_str(), &argv_, &cap_,
                                            &count_, &storage_));
    // The lengths are passed because a plain literal would end at its NUL. Here three bytes follow
    // the mark, which cannot form whole 2-byte units.
    EXPECT_EQ(EINVAL, read("odd.txt", kBomLE + std::string("a\0b", 3)));
    EXPECT_EQ(EINVAL, read("nul.txt", std::string("one\ntw\0 o\n", 10)));
    EXPECT_EQ(EBUFFER, read("long.txt", "ok\n" + std::string(5000, 'x') + "\nlater\n"));
    // The count was not reset after the refused reads, so a single entry also shows that they
    // added none. The line before the overlong one is kept; the one after it is not reached.
    EXPECT_EQ(std::vector<std::string>{"ok"}, got_);
    /* An unpaired surrogate does not convert. */
    std::string lone = utf16(u"a\n", false);
    lone += std::string("\x00\xD8", 2); /* U+D800 alone */
    // The unit after D800 is 0x0062, outside the DC00 to DFFF range that would complete a pair.
    lone += utf16(u"b\n", false);
    EXPECT_EQ(EINVAL, read("lone.unicode", lone));
    std::string text = err.stop();
    EXPECT_NE(std::string::npos,
              text.find("zvcp: failed to open command file " + dir_.join("no-such-file")));
    EXPECT_NE(std::string::npos, text.find("zvcp: failed to read from command file " +
                                           dir_.join("odd.txt") + " (invalid UTF-16 format)"));
    EXPECT_NE(std::string::npos,
              text.find("zvcp: failed to parse command file (command too long)"));
    EXPECT_NE(std::string::npos, text.find("zvcp: failed to convert " + dir_.join("lone.unicode") +
                                           " from Unicode to UTF-8"));
}

TEST_F(VrelArgFile, MoreThanTheBlockStorageHolds) {
    /* Each block takes at most 4,095 bytes: lines of 4,000 fill one block each. */
    std::string line(3999, 'y');
    std::string bytes;
    for (int i = 0; i < 1030; i++)
        bytes += line + "\n";
    zvtest::StderrCapture err;
    EXPECT_EQ(ENOBUFS, read("huge.txt", bytes));
    // Two lines need 8,000 bytes and cannot share a block, so 1,024 entries mean 1,024 blocks.
    // They stay counted although the call fails.
    EXPECT_EQ(1024, count_);
}

TEST_F(VrelArgFile, VectorsBuiltFromFilesAndStandardInput) {
    dir_.write("srcs.txt", "/a\n/b\n");
    dir_.write("stdin.txt", "/x\n\n/y\n");
    char prog[] = "/usr/bin/zvcp", one[] = "/first", dest[] = "/dest";

    /* The program name is kept, then the file's entries. */
    zv_set_progname(nullptr);
    char *v1[] = {prog, nullptr};
    char **argv = v1;
    int argc = 1;
    ASSERT_EQ(0, zv_make_argv_from_file(dir_.join("srcs.txt").c_str(), &argv, &argc, &storage_));
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/zvcp", "/a", "/b"}), entries(argv, argc));
    // Just the new array is freed: its first entry is a local buffer and the others belong to
    // |storage_|.
    free(argv);
    {
        zvtest::StderrCapture err;
        char **again = v1;
        int n = 1;
        EXPECT_NE(0, zv_make_argv_from_file(dir_.join("none").c_str(), &again, &n, &storage_));
        EXPECT_NE(std::string::npos, err.stop().find("zvcp: failed to open command file"));
        // After a failure the caller still has its old vector, so there is no new array to free.
        EXPECT_EQ(v1, again);
    }

    /* Sources: the old entries but the last, the file's, then the old last. */
    char *v2[] = {one, dest, nullptr};
    argv = v2;
    argc = 2;
    ASSERT_EQ(0, zv_make_srcs_from_file(dir_.join("srcs.txt").c_str(), &argv, &argc, &storage_));
    EXPECT_EQ((std::vector<std::string>{"/first", "/a", "/b", "/dest"}), entries(argv, argc));
    free(argv);

    {
        StdinFrom in(dir_.join("stdin.txt"));
        argv = v2;
        argc = 2;
        ASSERT_EQ(0, zv_make_srcs_from_file("-", &argv, &argc, &storage_));
        EXPECT_EQ((std::vector<std::string>{"/first", "/x", "/y", "/dest"}), entries(argv, argc));
        // With "-" the lines come from standard input and are owned one by one. Entries 0 and 3
        // are the local buffers and must not be freed.
        free(argv[1]);
        free(argv[2]);
        free(argv);
    }
    {
        StdinFrom in(dir_.join("stdin.txt"));
        argv = v1;
        argc = 1;
        ASSERT_EQ(0, zv_make_argv_from_stdin(&argv, &argc));
        EXPECT_EQ((std::vector<std::string>{"/usr/bin/zvcp", "/x", "/y"}), entries(argv, argc));
        free(argv[1]);
        free(argv[2]);
        free(argv);
    }
    {
        /* The lines as sources, followed by the old vector's second entry. */
        StdinFrom in(dir_.join("stdin.txt"));
        char *v3[] = {prog, dest, nullptr};
        argv = v3;
        argc = 2;
        ASSERT_EQ(0, zv_make_srcs_from_stdin(&argv, &argc));
        EXPECT_EQ((std::vector<std::string>{"/x", "/y", "/dest"}), entries(argv, argc));
        free(argv[0]);
        free(argv[1]);
        free(argv);
    }
    {
        dir_.write("empty.txt", "\n\n");
        StdinFrom in(dir_.join("empty.txt"));
        zvtest::StderrCapture err;
        char *v3[] = {prog, dest, nullptr};
        argv = v3;
        argc = 2;
        EXPECT_EQ(EINVAL, zv_make_srcs_from_stdin(&argv, &argc));
        EXPECT_EQ(v3, argv);
        EXPECT_NE(std::string::npos, err.stop().find("zvcp: no source file arguments."));
    }
    char **empty = nullptr;
    int none = 0;
    // An empty vector has no last entry to put behind the sources, so the call is refused.
    EXPECT_EQ(EINVAL,
              zv_make_srcs_from_file(dir_.join("srcs.txt").c_str(), &empty, &none, &storage_));
}

TEST(VrelCmdline, StandardInputLinesArriveInPieces) {
    zvtest::TempDir dir;
    std::string longline(5000, 'L');
    dir.write("in.txt", "first\n\n" + longline + "\nlast");
    StdinFrom in(dir.join("in.txt"));
    char **argv = nullptr;
    int cap = 0;
    int count = 0;
    ASSERT_EQ(0, zv_add_argv_from_stdin(&argv, &cap, &count));
    ASSERT_EQ(4, count);
    EXPECT_STREQ("first", argv[0]);
    // A 5,000-byte line is cut into entries of 4,095 and 905 bytes instead of being refused as in
    // a command file. With the blank line skipped, that makes four entries.
    EXPECT_EQ(std::string(4095, 'L'), argv[1]);
    EXPECT_EQ(std::string(905, 'L'), argv[2]);
    EXPECT_STREQ("last", argv[3]);
    EXPECT_EQ(32, cap);
    for (int i = 0; i < count; i++)
        free(argv[i]);
    free(argv);
}

TEST(VrelCmdline, PortsAndProgramNames) {
    struct Case {
        const char *text;
        int port;
    };
    // A port is 1 to 65535, ending at the end of the text or at a colon. Anything else gives 0,
    // including "0" itself, a null pointer and a number too large for 64 bits.
    const Case cases[] = {
        {"22", 22},         {"22:x", 22},
        {"65535", 65535},   {"65536", 0},
        {"22x", 0},         {"", 0},
        {":22", 0},         {"-1", 0},
        {"0", 0},           {"99999999999999999999", 0},
        {"65535:8", 65535}, {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.port, zv_get_port_from_string(c.text)) << (c.text ? c.text : "(null)");
    EXPECT_STREQ("zvcp", zv_get_progname("/usr/local/bin/zvcp"));
    EXPECT_STREQ("zvcp", zv_get_progname("zvcp"));
    EXPECT_STREQ("", zv_get_progname("/dir/"));
    EXPECT_EQ(nullptr, zv_get_progname(nullptr));
    zv_arg_to_utf8();
}

TEST(VrelCmdline, GetenvReportsFailuresAndKeepsTheProcess) {
    zv_set_progname("zvcp");
    // Starts as a non-null marker, so the null seen afterwards must have been written by the call.
    // An unset variable counts as success.
    char *value = reinterpret_cast<char *>(1);
    unsetenv("ZV_TEST_GETENV");
    EXPECT_EQ(0, zv_getenv("ZV_TEST_GETENV", &value));
    EXPECT_EQ(nullptr, value);

    // 4,095 characters and the closing NUL make 4,096 bytes, the longest value accepted; one more
    // character gives EBUFFER.
    std::string fits(4095, 'v');
    setenv("ZV_TEST_GETENV", fits.c_str(), 1);
    ASSERT_EQ(0, zv_getenv("ZV_TEST_GETENV", &value));
    EXPECT_EQ(fits, value);
    free(value);

    std::string too_long(4096, 'w');
    setenv("ZV_TEST_GETENV", too_long.c_str(), 1);
    zvtest::StderrCapture err;
    value = reinterpret_cast<char *>(1);
    EXPECT_EQ(EBUFFER, zv_getenv("ZV_TEST_GETENV", &value));
    EXPECT_EQ(nullptr, value);
    EXPECT_NE(std::string::npos,
              err.stop().find("zvcp: failed extracting environment variable ZV_TEST_GETENV"));
    unsetenv("ZV_TEST_GETENV");
    EXPECT_EQ(EINVAL, zv_getenv(nullptr, &value));
    zv_set_progname(nullptr);
}

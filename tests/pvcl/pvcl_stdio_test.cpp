// The standard-stream provider: its docroot texts, the slots that answer
// without a stream, and reading standard input and writing standard output
// through the I/O layer in child processes fed and drained by pipes.
#include "pvcl_stdio.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pvcl.h"
#include "pvcl_stdstream.h"
#include "support/case_name.h"
#include "support/stdio_child.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

namespace {

// Byte i is i * 37 + seed * 11, kept to eight bits: seed 3 starts with 33, 70, 107. As 37 is odd,
// the sequence runs through all 256 values before it repeats.
std::string pattern(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 37 + static_cast<size_t>(seed) * 11) & 0xff);
    return s;
}

// ---- Configuration ------------------------------------------------------------------------

struct DocrootCase {
    // The path and the length are compared for accepted texts only; the refused rows carry
    // placeholders.
    const char *docroot;
    int rc;
    const char *path;
    int64_t length;
};

class PvclStdioConf : public ::testing::TestWithParam<DocrootCase> {};

TEST_P(PvclStdioConf, ReadsPathAndLength) {
    const DocrootCase &c = GetParam();
    pvcl_init_params_t p = {};
    p.docroot = c.docroot;
    pvcl_stdio_config_t cfg;
    // The structure starts uninitialised, so this must come before the read and before the release
    // at the end.
    pvcl_stdio_config_init(&cfg);
    EXPECT_EQ(pvcl_stdio_config_read(&cfg, &p, nullptr), c.rc);
    if (c.rc == 0) {
        EXPECT_STREQ(cfg.path, c.path);
        EXPECT_EQ(cfg.st.size, c.length);
        EXPECT_EQ(cfg.path_given, 1);
    }
    // Reached after refused texts too, because the checks above are EXPECTs and do not leave the
    // test.
    zv_file_chown_release_context(&cfg.owner);
}

INSTANTIATE_TEST_SUITE_P(
    Docroots, PvclStdioConf,
    ::testing::Values(DocrootCase{"stdio:///in/data?10", 0, "/in/data", 10},
                      DocrootCase{"stdio:///data/in.bin?1048576", 0, "/data/in.bin", 1048576},
                      DocrootCase{"stdio:///a%20b", 0, "/a b", 0},
                      DocrootCase{"/plain/name", 0, "/plain/name", 0},
                      DocrootCase{"plain?10", 0, "plain?10", 0},
                      DocrootCase{"stdio:///in?10abc", EINVAL, "", 0},
                      DocrootCase{"stdio:///in?-5", EINVAL, "", 0},
                      DocrootCase{"stdio:///in?99999999999999999999", EINVAL, "", 0}),
    [](const ::testing::TestParamInfo<DocrootCase> &i) {
        // gtest allows only letters, digits and underscores in these names, so the docroot cannot
        // be used as it is.
        return zvtest::case_name(i.param.docroot);
    });

TEST(PvclStdioConfText, BadLengthIsLoggedAndPathsTooLongAreRefused) {
    zvtest::LogCapture logs;
    pvcl_init_params_t p = {};
    p.docroot = "stdio:///in?10abc";
    pvcl_t *pvcl = nullptr;
    EXPECT_EQ(pvcl_create(&pvcl, pvcl_stdio_init, &p, nullptr), EINVAL);
    EXPECT_EQ(pvcl, nullptr);
    // The message gives both the whole parameter and the place where the number stopped: "10" was
    // read and "abc" was left over.
    EXPECT_TRUE(logs.contains("Invalid stdio stdin file length parameter 10abc, eptr = abc"));
    // A path over the limit has its own code, so a caller can tell it from a malformed length.
    std::string long_path(3000, 'x');
    p.docroot = long_path.c_str();
    EXPECT_EQ(pvcl_create(&pvcl, pvcl_stdio_init, &p, nullptr), ENAMETOOLONG);
    pvcl_stdio_config_t cfg;
    pvcl_stdio_config_init(&cfg);
    // The string parser also takes a text with nothing before the question mark and reads the
    // length from it.
    EXPECT_EQ(pvcl_stdstream::_pvcl_stdio_config_readstr(&cfg, "?42"), 0);
    EXPECT_EQ(cfg.st.size, 42);
}

// ---- Slots without a stream ---------------------------------------------------------------

class PvclStdio : public ::testing::Test {
protected:
    // Also runs when pvcl_create failed or was never called; pvcl_ is then still null.
    void TearDown() override { pvcl_dispose(&pvcl_); }
    pvcl_t *make(const std::string &docroot) {
        // The parameters hold a plain pointer into this string. Keeping the string in the fixture
        // makes the pointer last as long as the instance.
        docroot_ = docroot;
        pvcl_init_params_t p = {};
        p.docroot = docroot_.c_str();
        EXPECT_EQ(pvcl_create(&pvcl_, pvcl_stdio_init, &p, nullptr), 0);
        return pvcl_;
    }
    zvtest::TempDir dir_;
    std::string docroot_;
    pvcl_t *pvcl_ = nullptr;
};

TEST_F(PvclStdio, StatReportsTheDeclaredFileBelowThePath) {
    make("stdio://" + dir_.path() + "?10");
    // None of these names exist in the directory. The answer is made up from the docroot, so size
    // 10 comes from "?10" even for a file in a missing subdirectory.
    for (const char *name : {"", "x", "sub/dir/file"}) {
        zv_stat_t st = {};
        ASSERT_EQ(pvcl_file_stat(pvcl_, name, &st, 0, 0), 0) << name;
        EXPECT_EQ(st.size, 10);
        EXPECT_EQ(st.type, uint32_t{ZV_FILE_TYPE_REG});
        EXPECT_EQ(st.mode, 33206);
        EXPECT_GT(st.mtime, 0);
    }
    zv_stat_t st;
    // The name is still checked although no file is looked up: leaving the docroot gives EDOCROOT,
    // and an overlong name gives EBADPATHNAME.
    EXPECT_EQ(pvcl_file_stat(pvcl_, "../outside", &st, 0, 0), EDOCROOT);
    EXPECT_EQ(pvcl_file_stat(pvcl_, std::string(3000, 'n').c_str(), &st, 0, 0), EBADPATHNAME);
}

TEST_F(PvclStdio, DirectoriesAndItemsAnswerEnoent) {
    // The directory does exist, so ENOENT here is the provider's fixed answer and not the result
    // of a search.
    make("stdio://" + dir_.path() + "?10");
    pvcl_dir_t *d = nullptr;
    EXPECT_EQ(pvcl_dir_open(pvcl_, "", &d, 0), ENOENT);
    EXPECT_EQ(pvcl_dir_create(pvcl_, "d", nullptr, 0, nullptr), ENOENT);
    EXPECT_EQ(pvcl_item_delete(pvcl_, "f", 0), ENOENT);
    EXPECT_EQ(pvcl_item_rename(pvcl_, "f", "g"), ENOENT);
    EXPECT_EQ(pvcl_file_create(pvcl_, "f", nullptr, "x", 1, nullptr), ENOENT);
}

TEST_F(PvclStdio, SmallFilesAndVolumesComeFromTheFileSystem) {
    dir_.write("real.txt", "0123456789");
    dir_.write("sub/keep", "k");
    make(dir_.path());
    char buf[8] = {};
    // The length works both ways: on entry the number of bytes wanted, on return the number read.
    // It is therefore set again before each call.
    size_t len = 4;
    ASSERT_EQ(pvcl_file_contents(pvcl_, "real.txt", &len, buf, 3), 0);
    // Four bytes from offset 3 of "0123456789" are "3456". The string is built from the returned
    // length and does not depend on a terminator.
    EXPECT_EQ(std::string(buf, len), "3456");
    len = 4;
    // Offset 50 lies beyond the ten bytes of the file, which is a success with length 0 and not an
    // error.
    ASSERT_EQ(pvcl_file_contents(pvcl_, "real.txt", &len, buf, 50), 0);
    EXPECT_EQ(len, 0u);
    len = 4;
    EXPECT_EQ(pvcl_file_contents(pvcl_, "sub", &len, buf, 0), EISDIR);
    len = 4;
    EXPECT_EQ(pvcl_file_contents(pvcl_, "../etc/passwd", &len, buf, 0), EDOCROOT);
    uint64_t total = 0, free_bytes = 0, avail = 0;
    // The name of a file is enough to ask about the volume that holds it.
    ASSERT_EQ(pvcl_volume_info(pvcl_, "real.txt", &total, &free_bytes, &avail), 0);
    EXPECT_GT(total, 0u);
}

// ---- Standard input ----------------------------------------------------------------------

// Reads one file from standard input through the layer; reports the open,
// every read result and whether the bytes were |want|.
void read_stdin(zvtest::Report &rep, const std::string &docroot, uint32_t chunk,
                const std::string &want) {
    pvcl_init_params_t p = {};
    p.docroot = docroot.c_str();
    pvcl_t *pvcl = nullptr;
    rep.put("create", pvcl_create(&pvcl, pvcl_stdio_init, &p, nullptr));
    if (!pvcl)
        return;
    // With negotiation off the chunk size is the one given here. The read loop relies on that when
    // it takes a shorter block as the end of the file.
    pvcl_io_configure(pvcl, PVCL_DIR_NO_NEGOTIATION, chunk, 1);
    pvcl_vio_t vio = {};
    int rc = pvcl_vio_openread_synchronous(pvcl, &vio, "in.bin", 0);
    rep.put("open", rc);
    std::string got;
    int last = 0;
    // Asks for blocks by ascending index until an error or a block shorter than the chunk. For 3 *
    // 4096 + 5 bytes that means three full blocks and one of 5; for 2 * 4096 a third, empty block
    // marks the end.
    for (uint64_t i = 0; rc == 0; i++) {
        pvcl_vio_req_t req = {};
        req.index = i;
        last = vio.get(&vio, &req);
        if (last != 0)
            break;
        size_t len = req.iov->iov_len;
        // The bytes are copied before put, which gives the block back to the layer.
        got.append(static_cast<char *>(req.iov->iov_base), len);
        vio.put(&vio, &req);
        if (len < chunk)
            break;
    }
    rep.put("read", last);
    rep.put("bytes", static_cast<long long>(got.size()));
    rep.put("match", got == want);
    // One file per instance.
    pvcl_vio_t second = {};
    // Tried while the first file is still open. Standard input can be read just once, so a second
    // name on the same instance is refused with EINVAL.
    rep.put("second", pvcl_vio_openread_synchronous(pvcl, &second, "other", 0));
    // Only a file that was opened is closed; a failed open leaves nothing to close.
    if (rc == 0)
        pvcl_vio_close(pvcl, &vio, PVCL_CLOSE_WAIT);
    pvcl_dispose(&pvcl);
}

struct StdinCase {
    size_t declared;
    size_t sent;
    uint32_t chunk;
    int read; // result of the last read
};

class PvclStdioStdin : public ::testing::TestWithParam<StdinCase> {};

TEST_P(PvclStdioStdin, TakesExactlyTheDeclaredLength) {
    const StdinCase &c = GetParam();
    // The data has the length actually sent, while the docroot states the declared one; the cases
    // differ in whether the two agree.
    const std::string data = pattern(c.sent, 3);
    const std::string docroot = "stdio:///in?" + std::to_string(c.declared);
    // Runs in a child because standard input belongs to the whole process. The log is captured
    // there as well, since the parent cannot see the child's memory, and the findings travel back
    // as report entries.
    zvtest::ChildRun r = zvtest::run_child(data, [&](zvtest::Report &rep) {
        zvtest::LogCapture logs;
        read_stdin(rep, docroot, c.chunk, data);
        rep.put("mismatch_logged",
                logs.contains("read() stdio input length did not match length specified"));
        rep.put("second_logged", logs.contains("multiple requests from stdin specified"));
    });
    ASSERT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.report["done"], "1") << r.raw;
    EXPECT_EQ(r.report["open"], "0");
    EXPECT_EQ(r.report["read"], std::to_string(c.read));
    // Contents are compared only when the lengths agree. After a mismatch the last read fails and
    // the log must say why.
    if (c.read == 0) {
        EXPECT_EQ(r.report["match"], "1");
        EXPECT_EQ(r.report["bytes"], std::to_string(c.sent));
    } else {
        EXPECT_EQ(r.report["mismatch_logged"], "1");
    }
    EXPECT_EQ(r.report["second"], std::to_string(EINVAL));
    EXPECT_EQ(r.report["second_logged"], "1");
}

// One byte too few and one too many both end in EINVAL. The other rows cover a short last block, a
// length that ends exactly on a chunk boundary, and an empty input with and without an unexpected
// byte.
INSTANTIATE_TEST_SUITE_P(Lengths, PvclStdioStdin,
                         ::testing::Values(StdinCase{10, 10, 4096, 0},
                                           StdinCase{10, 9, 4096, EINVAL},
                                           StdinCase{10, 11, 4096, EINVAL},
                                           StdinCase{3 * 4096 + 5, 3 * 4096 + 5, 4096, 0},
                                           StdinCase{2 * 4096, 2 * 4096, 4096, 0},
                                           StdinCase{0, 0, 4096, 0}, StdinCase{0, 1, 4096, EINVAL}),
                         [](const ::testing::TestParamInfo<StdinCase> &i) {
                             // Builds names such as Declared10Sent9Chunk4096.
                             return "Declared" + std::to_string(i.param.declared) + "Sent" +
                                    std::to_string(i.param.sent) + "Chunk" +
                                    std::to_string(i.param.chunk);
                         });

// ---- Standard output ----------------------------------------------------------------------

// Statuses of the write completions in the child.
std::vector<int> g_statuses;
// Collects the write completions in the order they arrive and ignores other events. The list is
// filled in the child, so one run does not see the statuses of another.
void record(pvcl_t *, pvcl_event_t ev, int status, const char *, void *, const void *) {
    if (ev == pvcl_event_write_complete)
        g_statuses.push_back(status);
}

// Writes |data| to standard output through the layer in chunks at |order|
// (chunk indexes; empty: ascending), then the end of file; reports the
// first failed completion ("status", 0 when all went well).
void write_stdout(zvtest::Report &rep, const std::string &data, uint32_t chunk,
                  std::vector<uint64_t> order = {}) {
    pvcl_init_params_t p = {};
    p.docroot = "stdio:///out";
    pvcl_t *pvcl = nullptr;
    rep.put("create", pvcl_create(&pvcl, pvcl_stdio_init, &p, nullptr));
    if (!pvcl)
        return;
    pvcl_set_event_handler(pvcl, record);
    pvcl_io_configure(pvcl, PVCL_DIR_NO_NEGOTIATION, chunk, 1);
    pvcl_vio_t vio = {};
    // Preset to 99 so that a reported 0 must have been stored by the open.
    uint64_t low = 99;
    rep.put("open", pvcl_vio_openwrite_synchronous(pvcl, &vio, "out.bin", data.size(), 1, &low,
                                                   nullptr, nullptr));
    rep.put("low", static_cast<long long>(low));
    // One index for each started chunk: 3 * 4096 + 100 bytes give 0 to 3.
    if (order.empty())
        for (uint64_t i = 0; i * chunk < data.size(); i++)
            order.push_back(i);
    for (uint64_t i : order) {
        pvcl_vio_req_t req = {};
        req.index = i;
        vio.get(&vio, &req);
        // The last chunk may be short: with 12388 bytes, chunk 3 starts at 12288 and holds 100.
        // The vector length is then set to match, so put writes no more than that.
        size_t len = std::min<size_t>(chunk, data.size() - i * chunk);
        memcpy(req.iov->iov_base, data.data() + i * chunk, len);
        req.iov->iov_len = len;
        vio.put(&vio, &req);
    }
    // A put without a request announces the end of the file. Its result is reported separately
    // from the statuses of the writes.
    rep.put("eof", vio.put(&vio, nullptr));
    // Completions are delivered while work is being done, so the queue is emptied before the
    // collected statuses are read.
    while (pvcl_has_work(pvcl) == 1)
        pvcl_do_work(pvcl);
    int status = 0;
    // Looks for the first failure. EEND in the last place is the normal completion of the end of
    // file and is passed over; anywhere else it counts. Thus 0, 0, EEND reports 0, while EPIPE
    // followed by EEND reports EPIPE.
    for (size_t i = 0; i < g_statuses.size(); i++)
        if (g_statuses[i] != 0 && !(i + 1 == g_statuses.size() && g_statuses[i] == EEND)) {
            status = g_statuses[i];
            break;
        }
    rep.put("status", status);
    // -1 stands for no completion at all, which differs from a last status of 0.
    rep.put("eof_status", g_statuses.empty() ? -1 : g_statuses.back());
    pvcl_vio_close(pvcl, &vio, PVCL_CLOSE_WAIT);
    pvcl_dispose(&pvcl);
}

TEST(PvclStdioStdout, ChunksInOrderReachTheStreamWhichEndsWithTheFile) {
    // Three full chunks and a short one of 100 bytes, so the test covers both sizes in one run.
    const std::string data = pattern(3 * 4096 + 100, 5);
    zvtest::ChildRun r = zvtest::run_child(
        "", [&](zvtest::Report &rep) { write_stdout(rep, data, 4096); }, /*hold=*/true);
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.report["open"], "0");
    EXPECT_EQ(r.report["low"], "0"); // a stream is never resumed
    // Both the put that announces the end of the file and its later completion give EEND, which
    // here means success.
    EXPECT_EQ(r.report["eof"], std::to_string(EEND));
    EXPECT_EQ(r.report["status"], "0");
    EXPECT_EQ(r.report["eof_status"], std::to_string(EEND));
    EXPECT_EQ(r.out, data);
    // The end of file ended standard output, not the end of the process.
    EXPECT_TRUE(r.out_ended_before_exit);
}

TEST(PvclStdioStdout, AChunkOutOfOrderCannotBePlacedOnAPipe) {
    const std::string data = pattern(2 * 4096, 6);
    // Chunk 1 is sent first and belongs at offset 4096. Nothing has been written yet, and a pipe
    // cannot seek there, hence ESPIPE.
    zvtest::ChildRun r = zvtest::run_child("", [&](zvtest::Report &rep) {
        write_stdout(rep, data, 4096, {1, 0});
    });
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.report["status"], std::to_string(ESPIPE));
    // The pattern repeats every 256 bytes, so the 64 bytes at 4096 equal those at 0. Their absence
    // shows that neither chunk reached the pipe.
    EXPECT_EQ(r.out.find(data.substr(4096, 64)), std::string::npos);
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. A normal
// exit together with EPIPE in the completion shows that the failure came back as an error code.
TEST(PvclStdioStdout, AReaderThatWentAwayIsAnErrorNotASignal) {
    const std::string data = pattern(4096, 7);
    zvtest::ChildRun r = zvtest::run_child(
        "", [&](zvtest::Report &rep) { write_stdout(rep, data, 4096); }, false,
        /*close_out_early=*/true);
    EXPECT_EQ(r.exit_status, 0); // not killed by SIGPIPE
    EXPECT_EQ(r.report["status"], std::to_string(EPIPE));
}

} // namespace

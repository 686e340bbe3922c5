// The streamed-tar provider: the header reader on its own (well-formed and
// refused headers), streams of several files read from standard input and
// written to standard output in child processes, a written stream read back,
// and the writer's refusals.
#include "pvcl_stdiotar.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pvcl.h"
#include "support/stdio_child.h"
#include "support/zv_log_fixture.h"

namespace {

// Builds test data that can be recomputed from the length and seed. The step of 7 shares no factor
// with 26, so the letters repeat only after 26 bytes and a dropped or swapped 4-byte chunk shows
// in a comparison. With seed 1 the text starts 'b', 'i', 'p', from (0 + 1), (7 + 1) and (14 + 1).
std::string pattern(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
    return s;
}

// ---- The header reader --------------------------------------------------------------------

struct Source {
    std::string data;
    size_t pos = 0;
    // Byte source in the form the header reader calls: 1 with a byte stored in *c, 0 at the end of
    // the input. A negative errno is the third possible answer, used by the failing source further
    // down.
    static int getc(void *ctx, char *c) {
        Source *s = static_cast<Source *>(ctx);
        // pos moves only when a byte is handed out, so after a call it is exactly the number of
        // bytes the reader took.
        if (s->pos >= s->data.size())
            return 0;
        *c = s->data[s->pos++];
        return 1;
    }
};

// One row of the header table. A refused row sets only what, input and rc, because the test stops
// after comparing the code and the remaining defaults are not looked at.
struct HeaderCase {
    const char *what;
    std::string input;
    int rc;
    int end = 0;
    // Not owned, so it must point to text that outlives the case. String literals do, and so does
    // the namespace-scope kLongest.
    const char *name = "";
    int64_t size = 0;
    int64_t offset = 0;
    size_t consumed = 0; // bytes the reader took (well-formed headers)
};

class PvclStdiotarHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PvclStdiotarHeader, Reads) {
    const HeaderCase &c = GetParam();
    Source src{c.input};
    pvcl_stdiotar_header_t h = {};
    // Starts at a value that is neither 0 nor 1, so a reader that forgot to set it on success
    // would fail the comparison below.
    int end = -1;
    ASSERT_EQ(pvcl_stdiotar_read_header(Source::getc, &src, &h, &end), c.rc);
    if (c.rc != 0)
        return;
    EXPECT_EQ(end, c.end);
    // At a regular end of the stream there is no header, so name, size and offset have nothing to
    // be compared with.
    if (c.end)
        return;
    EXPECT_STREQ(h.name, c.name);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.offset, c.offset);
    EXPECT_EQ(src.pos, c.consumed); // nothing of the data is taken
}

// Far above the line limit, whereas the "LongestLine" and "LineOf2048" rows sit on either side of
// it.
const std::string kLongName(2100, 'n');
const std::string kLongest(2040, 'n'); // "File: " + 2040 + "\n": 2047 bytes

// The accepted rows also show what is tolerated: carriage returns before line ends, and blank
// lines ahead of a header, which count as consumed (1 + 2 + 8 + 8 + 1 = 20). Input holding nothing
// but blank lines is an end, not an error. "OffsetPastRange" has two numbers that are each valid,
// but their sum exceeds a signed 64-bit integer. "NulInName" passes its length explicitly, since a
// plain literal would stop at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Headers, PvclStdiotarHeader,
    ::testing::Values(
        HeaderCase{"Plain", "File: a\nSize: 3\n\nabc", 0, 0, "a", 3, 0, 17},
        HeaderCase{"WithOffset", "File: d/b\nSize: 2\nOffset: 5\n\nxy", 0, 0, "d/b", 2, 5, 29},
        HeaderCase{"CarriageReturns", "File: a b\r\nSize: 3\r\n\r\nabc", 0, 0, "a b", 3, 0, 22},
        HeaderCase{"BlankLinesBefore", "\n\r\nFile: a\nSize: 0\n\n", 0, 0, "a", 0, 0, 20},
        HeaderCase{"EmptyInput", "", 0, 1, "", 0, 0, 0},
        HeaderCase{"OnlyBlankLines", "\n\n\r\n", 0, 1, "", 0, 0, 0},
        HeaderCase{"PathTooLong", "File: " + kLongName + "\nSize: 1\n\nx", EINVAL},
        HeaderCase{"LongestLine", "File: " + kLongest + "\nSize: 0\n\n", 0, 0, kLongest.c_str(), 0,
                   0, 2047 + 9},
        HeaderCase{"LineOf2048", "File: " + std::string(2041, 'n') + "\nSize: 0\n\n", EINVAL},
        HeaderCase{"NegativeSize", "File: a\nSize: -1\n\n", EINVAL},
        HeaderCase{"SignedSize", "File: a\nSize: +1\n\n", EINVAL},
        HeaderCase{"TextSize", "File: a\nSize: abc\n\n", EINVAL},
        HeaderCase{"TrailingSize", "File: a\nSize: 12x\n\n", EINVAL},
        HeaderCase{"EmptySize", "File: a\nSize: \n\n", EINVAL},
        HeaderCase{"HugeSize", "File: a\nSize: 99999999999999999999\n\n", EINVAL},
        HeaderCase{"NegativeOffset", "File: a\nSize: 1\nOffset: -5\n\n", EINVAL},
        HeaderCase{"TextOffset", "File: a\nSize: 1\nOffset: five\n\n", EINVAL},
        HeaderCase{"OffsetPastRange", "File: a\nSize: 9223372036854775807\nOffset: 1\n\n", EINVAL},
        HeaderCase{"NoEmptyLineAfterOffset", "File: a\nSize: 1\nOffset: 5\nx\n", EINVAL},
        HeaderCase{"OtherLine", "File: a\nSize: 1\nMode: 5\n\n", EINVAL},
        HeaderCase{"NotAFileLine", "Name: a\nSize: 1\n\n", EINVAL},
        HeaderCase{"SizeWithoutBlank", "File: a\nSize:1\n\n", EINVAL},
        HeaderCase{"EmptyName", "File: \nSize: 1\n\n", EINVAL},
        HeaderCase{"CarriageReturnInName", "File: a\rb\nSize: 1\n\n", EINVAL},
        HeaderCase{"NulInName", std::string("File: a\0b\nSize: 1\n\n", 20), EINVAL},
        HeaderCase{"EndsInsideHeader", "File: a\nSize: 1\n", EINVAL},
        HeaderCase{"EndsAfterFileLine", "File: a\n", EINVAL}),
    [](const ::testing::TestParamInfo<HeaderCase> &i) { return std::string(i.param.what); });

// The source reports a failure as a negative errno and the reader hands it on as a positive one:
// -EIO becomes EIO, not the EINVAL of a malformed header.
TEST(PvclStdiotarHeaderSource, ReadErrorsAreReturned) {
    auto failing = [](void *, char *) { return -EIO; };
    pvcl_stdiotar_header_t h;
    int end = 0;
    EXPECT_EQ(pvcl_stdiotar_read_header(failing, nullptr, &h, &end), EIO);
}

// ---- Reading a stream from standard input -------------------------------------------------

// Reads every file of the stream on standard input; reports each header as
// "file<i>" = "name,size,offset,state" and each file's data as "data<i>",
// then the final state; "stat_before" / "stat_after" give the docroot's type.
void read_stream(zvtest::Report &rep, const std::string &docroot) {
    // Zeroed so that the parameters this test does not set reach creation as null or 0.
    pvcl_init_params_t p = {};
    p.docroot = docroot.c_str();
    pvcl_t *pvcl = nullptr;
    rep.put("create", pvcl_create(&pvcl, pvcl_stdiotar_init, &p, nullptr));
    // Without a handle nothing more can be reported, and the parent's checks then fail on the
    // absent keys.
    if (!pvcl)
        return;
    // Chunks of 4 bytes make even short files span several requests: nine bytes arrive as 4, 4 and
    // 1.
    pvcl_io_configure(pvcl, PVCL_DIR_NO_NEGOTIATION, 4, 1);
    zv_stat_t st = {};
    pvcl_file_stat(pvcl, "", &st, 0, 0);
    rep.put("stat_before", st.type);
    // The bound ends the child even if the provider never reported an end. The longest stream used
    // here has four files, so the fifth round should already see the final state.
    for (int i = 0; i < 10; i++) {
        char name[PVCL_STDIOTAR_PATH_MAX] = {};
        // Declared inside the loop so that a round cannot report values left over from the one
        // before.
        uint64_t size = 0, offset = 0;
        int32_t state = -1;
        // Moves the stream on to its next header. The stream cannot be rewound, so the previous
        // file's data has to be read and its vio closed before this call comes round again.
        int rc = pvcl_stdiotar_file_parameters(pvcl, name, sizeof name, &size, &offset, &state);
        if (rc != 0) {
            // The key carries the index of the refused header, which the parent compares with
            // refused_at.
            rep.put("error" + std::to_string(i), rc);
            // The stream cannot be taken up again.
            rep.put("again",
                    pvcl_stdiotar_file_parameters(pvcl, name, sizeof name, &size, &offset, &state));
            break;
        }
        // Success alone does not mean that a file follows; the state tells a new header from the
        // end of the stream.
        if (state != PVCL_STDIOTAR_HEADER) {
            rep.put("final", state);
            break;
        }
        rep.put("file" + std::to_string(i),
                std::string(name) + "," + std::to_string(size) + "," + std::to_string(offset));
        // Done for the first file only. The stat calls show that the provider answers with the
        // current header's type and size, and the second parameter call passes null for the
        // outputs it does not want.
        if (i == 0) {
            pvcl_file_stat(pvcl, name, &st, 0, 0);
            rep.put("stat_after", st.type);
            rep.put("stat_size", static_cast<long long>(st.size));
            // Asked again before the data are read: nothing new.
            rep.put("pending",
                    pvcl_stdiotar_file_parameters(pvcl, nullptr, 0, nullptr, nullptr, &state) == 0
                        ? state
                        : -1);
        }
        pvcl_vio_t vio = {};
        // Opened with the size from the header, because a stream has no other source for it.
        rc = pvcl_vio_openread_synchronous(pvcl, &vio, name, size);
        std::string data;
        // Each round asks for the next chunk by index. The loop ends on an error, on the full size
        // or on an empty chunk.
        for (uint64_t k = 0; rc == 0; k++) {
            pvcl_vio_req_t req = {};
            req.index = k;
            rc = vio.get(&vio, &req);
            if (rc != 0)
                break;
            // Holds the bytes actually delivered, which may be fewer than the chunk size.
            size_t len = req.iov->iov_len;
            data.append(static_cast<char *>(req.iov->iov_base), len);
            // The bytes were copied into data first; once the request is handed back its buffer is
            // no longer used here.
            vio.put(&vio, &req);
            // For nine bytes data grows to 4, 8 and 9 and the third round stops. An empty file
            // stops after its first request, as 0 >= 0. The len test catches a stream that dries
            // up before the promised size.
            if (data.size() >= size || len == 0)
                break;
        }
        // Reported even after a failed read, so the parent can see how much arrived.
        rep.put("data" + std::to_string(i), data);
        rep.put("read" + std::to_string(i), rc);
        // Closed before the next round asks for another header.
        pvcl_vio_close(pvcl, &vio, PVCL_CLOSE_WAIT);
    }
    pvcl_dispose(&pvcl);
}

TEST(PvclStdiotarStdin, ReadsEveryFileOfTheStream) {
    // One stream mixes the permitted forms: a stray line end before the second header, carriage
    // returns, an offset, a path with a folder and a file without data.
    const std::string stream = "File: a\nSize: 3\n\nabc"
                               "\nFile: b\r\nSize: 2\r\nOffset: 5\r\n\r\nxy"
                               "File: dir/c\nSize: 9\n\n123456789"
                               "File: empty\nSize: 0\n\n";
    // The provider reads the process's own standard input, so the reading runs in a child that
    // gets the stream there. Results come back as text, which is why the numbers below are
    // compared as strings.
    zvtest::ChildRun r =
        zvtest::run_child(stream, [](zvtest::Report &rep) { read_stream(rep, "stdio-tar:///in"); });
    // Checked first, because a child that died early would leave the report incomplete and the
    // later failures misleading.
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.report["stat_before"], "1"); // a folder until headers are asked for
    EXPECT_EQ(r.report["stat_after"], "2");
    EXPECT_EQ(r.report["stat_size"], "3");
    EXPECT_EQ(r.report["pending"], std::to_string(PVCL_STDIOTAR_PENDING));
    EXPECT_EQ(r.report["file0"], "a,3,0");
    EXPECT_EQ(r.report["data0"], "abc");
    // Size 2 and offset 5 are independent: the two bytes that follow belong at position 5 of the
    // file.
    EXPECT_EQ(r.report["file1"], "b,2,5");
    EXPECT_EQ(r.report["data1"], "xy");
    EXPECT_EQ(r.report["file2"], "dir/c,9,0");
    EXPECT_EQ(r.report["data2"], "123456789"); // across chunks of 4 bytes
    EXPECT_EQ(r.report["file3"], "empty,0,0");
    EXPECT_EQ(r.report["data3"], "");
    EXPECT_EQ(r.report["final"], std::to_string(PVCL_STDIOTAR_END));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(r.report["read" + std::to_string(i)], "0");
}

// A header's path that does not fit the caller's buffer fails the stream (EBUFFER), for good,
// rather than being cut: a cut name would be another file. 7 characters fit 8 bytes, 8 do not.
TEST(PvclStdiotarStdin, PathLongerThanTheCallersBufferIsRefused) {
    // The two names differ by one character and so sit on both sides of the limit set by the
    // terminating zero.
    for (const std::string name : {"abcdefg", "abcdefgh"}) {
        SCOPED_TRACE(name);
        zvtest::ChildRun r =
            zvtest::run_child("File: " + name + "\nSize: 1\n\nx", [](zvtest::Report &rep) {
                pvcl_init_params_t p = {};
                p.docroot = "stdio-tar:///in";
                pvcl_t *pvcl = nullptr;
                rep.put("create", pvcl_create(&pvcl, pvcl_stdiotar_init, &p, nullptr));
                if (!pvcl)
                    return;
                // Zeroed so that the name can be reported as a string even when the call fails.
                char buf[8] = {};
                uint64_t size = 0, offset = 0;
                int32_t state = -1;
                rep.put("rc", pvcl_stdiotar_file_parameters(pvcl, buf, sizeof buf, &size, &offset,
                                                            &state));
                rep.put("name", buf);
                // For the name that fits, the second call also succeeds, because the first file's
                // data is still waiting. For the other it must repeat the first error.
                rep.put("again", pvcl_stdiotar_file_parameters(pvcl, buf, sizeof buf, &size,
                                                               &offset, &state));
                pvcl_dispose(&pvcl);
            });
        ASSERT_EQ(r.exit_status, 0);
        const bool fits = name.size() < 8;
        EXPECT_EQ(r.report["rc"], std::to_string(fits ? 0 : EBUFFER)) << r.raw;
        EXPECT_EQ(r.report["again"], std::to_string(fits ? 0 : EBUFFER));
        // After a refusal the buffer's content is not part of what is tested.
        if (fits) {
            EXPECT_EQ(r.report["name"], name);
        }
    }
}

// One row for a stream that breaks off. Headers before refused_at must be read normally, so the
// row also fixes where the error shows up.
struct BadStream {
    const char *what;
    std::string stream;
    int error;      // of the refused header
    int refused_at; // index of the refused header
    const char *docroot = "stdio-tar:///in/root";
};

class PvclStdiotarBadStream : public ::testing::TestWithParam<BadStream> {};

TEST_P(PvclStdiotarBadStream, IsRefusedForGood) {
    const BadStream &c = GetParam();
    zvtest::ChildRun r = zvtest::run_child(c.stream, [&c](zvtest::Report &rep) {
        // Created inside the child, because that is the process in which the log lines are
        // written.
        zvtest::LogCapture logs;
        read_stream(rep, c.docroot);
        rep.put("logged", logs.contains("Error reading file header from stdin, err = "));
    });
    ASSERT_EQ(r.exit_status, 0);
    const std::string at = std::to_string(c.refused_at);
    EXPECT_EQ(r.report["error" + at], std::to_string(c.error)) << r.raw;
    EXPECT_EQ(r.report["again"], std::to_string(c.error));
    EXPECT_EQ(r.report["logged"], "1");
    // Looked up with count because indexing the map would create the key.
    EXPECT_EQ(r.report.count("file" + at), 0u);
}

// "LeavesTheDocrootLater" accepts "ok" and then refuses "a/../../x", which goes down one level and
// up two. In "DataShorterThanSize" the header itself is fine; 3 of the promised 30 bytes arrive,
// so the error belongs to the request for header 1.
INSTANTIATE_TEST_SUITE_P(
    Streams, PvclStdiotarBadStream,
    ::testing::Values(
        BadStream{"LeavesTheDocroot", "File: ../../etc/passwd\nSize: 3\n\nabc", EDOCROOT, 0},
        BadStream{"LeavesTheDocrootLater", "File: ok\nSize: 1\n\nxFile: a/../../x\nSize: 1\n\ny",
                  EDOCROOT, 1},
        /* Below an empty root every path is admitted, but none climbs out of it. */
        BadStream{"ClimbsOutOfAnEmptyRoot", "File: ../../etc/passwd\nSize: 3\n\nabc", EDOCROOT, 0,
                  "stdio-tar://"},
        BadStream{"PathTooLong", "File: " + std::string(3000, 'p') + "\nSize: 1\n\nx", EINVAL, 0},
        BadStream{"NegativeSize", "File: a\nSize: -3\n\nabc", EINVAL, 0},
        BadStream{"TextOffset", "File: a\nSize: 3\nOffset: x\n\nabc", EINVAL, 0},
        BadStream{"DataShorterThanSize", "File: a\nSize: 30\n\nabc", EINVAL, 1}),
    [](const ::testing::TestParamInfo<BadStream> &i) { return std::string(i.param.what); });

// ---- Writing a stream to standard output --------------------------------------------------

struct OutFile {
    std::string name;
    std::string data;     // the whole file
    uint64_t start;       // first byte written
    bool startwrite;      // the start is announced with startwrite (else by the first chunk)
    // The default exceeds what the files here need, since 10 bytes take three chunks. A value of 2
    // stops after 8 bytes and imitates a writer that gives up.
    uint64_t chunks = 99; // data chunks to write at most
};

std::vector<int> g_statuses;
// Keeps write completions in order of arrival. write_stream relies on that order, taking the last
// one as the answer to the end marker.
void record(pvcl_t *, pvcl_event_t ev, int status, const char *, void *, const void *) {
    if (ev == pvcl_event_write_complete)
        g_statuses.push_back(status);
}

// Writes |files| one after the other; reports "open<i>", "start<i>" and the
// completions "status<i>" (first failure, else 0) and "eof<i>".
void write_stream(zvtest::Report &rep, const std::vector<OutFile> &files) {
    pvcl_init_params_t p = {};
    p.docroot = "stdio-tar:///out";
    pvcl_t *pvcl = nullptr;
    rep.put("create", pvcl_create(&pvcl, pvcl_stdiotar_init, &p, nullptr));
    if (!pvcl)
        return;
    pvcl_set_event_handler(pvcl, record);
    const uint32_t chunk = 4;
    pvcl_io_configure(pvcl, PVCL_DIR_NO_NEGOTIATION, chunk, 1);
    for (size_t f = 0; f < files.size(); f++) {
        const OutFile &o = files[f];
        const std::string i = std::to_string(f);
        pvcl_vio_t vio = {};
        // Receives the size of the whole file, even when writing starts later. The header's Size
        // is what remains: 10 bytes from offset 4 are announced as 6.
        int rc = pvcl_vio_openwrite_synchronous(pvcl, &vio, o.name.c_str(), o.data.size(), 0,
                                                nullptr, nullptr, nullptr);
        rep.put("open" + i, rc);
        // A refused open leaves nothing to close. Going on with the next file shows that the
        // refusal did not spoil the stream.
        if (rc != 0)
            continue;
        if (o.startwrite)
            rep.put("start" + i, pvcl_vio_startwrite(pvcl, &vio, o.start));
        // Drops the completions of the previous file, so the statuses below belong to this one
        // alone.
        g_statuses.clear();
        uint64_t n = 0;
        // Begins at the chunk that holds the start, so start has to be a multiple of 4: 8 gives
        // index 2. A start of 12 in a 10-byte file gives index 3, and no chunk is sent.
        for (uint64_t k = o.start / chunk; k * chunk < o.data.size() && n < o.chunks; k++, n++) {
            pvcl_vio_req_t req = {};
            req.index = k;
            vio.get(&vio, &req);
            // The last chunk is shorter: with 10 bytes, index 2 begins at 8 and carries 2.
            size_t len = std::min<size_t>(chunk, o.data.size() - k * chunk);
            memcpy(req.iov->iov_base, o.data.data() + k * chunk, len);
            // Set to the real length, otherwise the last chunk would not say how many of its bytes
            // count.
            req.iov->iov_len = len;
            vio.put(&vio, &req);
        }
        // A null request marks the end of the data. For an empty file it is the only thing sent,
        // and it still has to bring out the header.
        vio.put(&vio, nullptr);
        // Drives the outstanding work so that the completions have been recorded before they are
        // evaluated.
        while (pvcl_has_work(pvcl) == 1)
            pvcl_do_work(pvcl);
        int status = 0;
        // Leaves out the last entry, which answers the end marker. Writing k + 1 on the left keeps
        // an empty vector from wrapping around, as size() - 1 would.
        for (size_t k = 0; k + 1 < g_statuses.size(); k++)
            if (g_statuses[k] != 0 && status == 0)
                status = g_statuses[k];
        rep.put("status" + i, status);
        // -1 stands for no completion at all, which none of the expected codes can be mistaken
        // for.
        rep.put("eof" + i, g_statuses.empty() ? -1 : g_statuses.back());
        pvcl_vio_close(pvcl, &vio, PVCL_CLOSE_WAIT);
    }
    pvcl_dispose(&pvcl);
}

TEST(PvclStdiotarStdout, WritesEachFileWithItsHeaderAndReadsBack) {
    const std::string a = pattern(10, 1), b = pattern(10, 2), c = pattern(9, 3);
    // Covers the ways a start can be given: none, announced beforehand, or implied by the index of
    // the first chunk (8 / 4 = 2).
    const std::vector<OutFile> files = {
        {"a.txt", a, 0, false},
        {"dir/b.txt", b, 4, true}, // resumed from offset 4
        {"empty", "", 0, false},
        {"c", c, 8, false}, // the first chunk tells where the data start
    };
    zvtest::ChildRun w =
        zvtest::run_child("", [&](zvtest::Report &rep) { write_stream(rep, files); });
    ASSERT_EQ(w.exit_status, 0);
    for (int i = 0; i < 4; i++) {
        const std::string k = std::to_string(i);
        EXPECT_EQ(w.report["open" + k], "0");
        EXPECT_EQ(w.report["status" + k], "0");
        EXPECT_EQ(w.report["eof" + k], std::to_string(EEND));
    }
    // Only the second file announces its start, so only this key exists.
    EXPECT_EQ(w.report["start1"], "0");
    // Size counts the bytes that follow the header.
    const std::string want =
        "File: a.txt\nSize: 10\n\n" + a + "File: dir/b.txt\nSize: 6\nOffset: 4\n\n" + b.substr(4) +
        "File: empty\nSize: 0\n\n" + "File: c\nSize: 1\nOffset: 8\n\n" + c.substr(8);
    // Compared as a whole, so a stray byte between two files or a header in the wrong place fails
    // too.
    EXPECT_EQ(w.out, want);

    // The child's raw output becomes the next child's input, which checks that the reader accepts
    // what the writer produces.
    zvtest::ChildRun r =
        zvtest::run_child(w.out, [](zvtest::Report &rep) { read_stream(rep, "stdio-tar:///in"); });
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.report["file0"], "a.txt,10,0");
    EXPECT_EQ(r.report["data0"], a);
    EXPECT_EQ(r.report["file1"], "dir/b.txt,6,4");
    EXPECT_EQ(r.report["data1"], b.substr(4));
    EXPECT_EQ(r.report["file2"], "empty,0,0");
    EXPECT_EQ(r.report["file3"], "c,1,8");
    EXPECT_EQ(r.report["data3"], c.substr(8));
    EXPECT_EQ(r.report["final"], std::to_string(PVCL_STDIOTAR_END));
}

TEST(PvclStdiotarStdout, RefusesWhatWouldDamageTheStream) {
    const std::string data = pattern(10, 4);
    const std::vector<OutFile> files = {
        {"line\nFile: forged", data, 0, false},   // 0: a line end in the path
        {std::string(2040, 'p'), data, 0, false}, // 1: too long for its header
        {"short", data, 0, false, 2},             // 2: ends before its size
        {"late", data, 12, true},                 // 3: starts past its size
        {"after", data, 0, false},                // 4: the stream goes on undamaged
    };
    zvtest::ChildRun w = zvtest::run_child("", [&](zvtest::Report &rep) {
        zvtest::LogCapture logs;
        write_stream(rep, files);
        rep.put("damaged_logged", logs.contains("the stream is damaged"));
    });
    ASSERT_EQ(w.exit_status, 0);
    // Refused when opening, before a header could be written; otherwise the line end in the name
    // would start a second header line.
    EXPECT_EQ(w.report["open0"], std::to_string(EINVAL));
    EXPECT_EQ(w.report["open1"], std::to_string(ENAMETOOLONG));
    // The chunks themselves may succeed. The shortfall is known only when the end marker arrives
    // after 8 of 10 bytes.
    EXPECT_EQ(w.report["eof2"], std::to_string(EIO));
    EXPECT_EQ(w.report["damaged_logged"], "1");
    // Byte 12 lies beyond the 10 bytes of the file, and the checks below show that no header for
    // it reached the output.
    EXPECT_EQ(w.report["start3"], std::to_string(EINVAL));
    EXPECT_EQ(w.report["eof4"], std::to_string(EEND));
    EXPECT_EQ(w.out.find("forged"), std::string::npos);
    EXPECT_EQ(w.out.find("File: late"), std::string::npos);
    // The short file's header went out with 8 of its 10 bytes; the last file follows.
    EXPECT_EQ(w.out,
              "File: short\nSize: 10\n\n" + data.substr(0, 8) + "File: after\nSize: 10\n\n" + data);
}

} // namespace

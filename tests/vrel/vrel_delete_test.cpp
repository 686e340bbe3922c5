/*
 * Tests the remote-delete protocol from path joining and message framing up to whole runs in which
 * a source makes a sink remove what the source lacks. Most tests play one end by hand: they queue
 * raw bytes on one side of a Link, run the code under test on a Ctx at the other side, then decode
 * what came back. Requests are written in full, termination included, before the code runs, so one
 * thread is enough. The last tests fork the peer program as the sink and run the source here. Two
 * globals are shared: g_swap arms the realpath wrapper, and g_vrel is replaced for one test.
 */
#include "vrel_delete.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "vrel.h"
#include "vrel_error.h"
#include "zv_errors.h"
#include "zv_feed.h"
#include "zv_queue.h"

namespace fs = std::filesystem;

// ---- A link swapped in once the sink checked a path --------------------------------------

namespace {

// Armed, the first resolution that yields |dir| (the sink's check of a path below its root)
// replaces that folder with a link to |to| as soon as it returns: what the sink does next
// meets the link. One thread (the sink's) resolves while a case runs.
struct Swap {
    // An empty dir means disarmed. The text is compared with the result of realpath, so it has to
    // be a fully resolved path or the swap does not happen.
    std::string dir, to;
    bool done = false;
};
Swap g_swap;

} // namespace

// Every realpath of this executable comes here.
extern "C" char *zvtest_realpath(const char *, char *) __asm__("realpath");
// The assembler name given in the declaration above makes this function the program's realpath
// symbol, while the C++ code keeps another name for it and does not clash with the declaration in
// stdlib.h.
extern "C" char *zvtest_realpath(const char *path, char *resolved) {
    using Fn = char *(*)(const char *, char *);
    // RTLD_NEXT finds the definition that comes after this one, the C library's; calling realpath
    // by name here would come straight back to this function.
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "realpath"));
    // The real call goes first, so the caller receives an answer that was true of the folder
    // before the swap.
    char *out = next(path, resolved);
    // The folder is moved aside, not removed, since it still has contents, and the link then takes
    // its name. The done flag is set once both steps succeed, which limits the swap to one per
    // arming.
    if (out != nullptr && !g_swap.done && !g_swap.dir.empty() && g_swap.dir == out)
        g_swap.done = rename(g_swap.dir.c_str(), (g_swap.dir + ".moved").c_str()) == 0 &&
                      symlink(g_swap.to.c_str(), g_swap.dir.c_str()) == 0;
    return out;
}

namespace {

using Bytes = std::vector<uint8_t>;

// A non-blocking local stream socket pair with a feed on each end: end 0 for the code under
// test, end 1 for the peer the test plays. Buffers are large enough that a whole exchange can
// be written before the other end reads it.
class Link {
public:
    Link() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_));
        for (int i = 0; i < 2; ++i) {
            // One MiB each way. A test writes a whole exchange before the other end runs, and on a
            // non-blocking socket a full buffer would cut that write short.
            int size = 1 << 20;
            setsockopt(fd_[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            setsockopt(fd_[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            // Non-blocking mode is also what lets take() return when nothing more is queued, where
            // a blocking read would hang.
            fcntl(fd_[i], F_SETFL, fcntl(fd_[i], F_GETFL) | O_NONBLOCK);
            zv_feed_init_from_sockets(&feed_[i], fd_[i], fd_[i]);
        }
    }
    ~Link() {
        // An end that a test already closed is skipped by close_end, so the destructor does not
        // close a descriptor twice.
        for (int i = 0; i < 2; ++i)
            close_end(i);
    }
    // A copy would hold the same two descriptors and close them a second time.
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    zv_feed_t *feed(int i) { return &feed_[i]; }
    int fd(int i) const { return fd_[i]; }
    void close_end(int i) {
        // The value -1 marks a closed end. The feed is finished while its descriptor is still
        // open, and the descriptor is closed after that.
        if (fd_[i] >= 0) {
            zv_feed_fini(&feed_[i]);
            close(fd_[i]);
            fd_[i] = -1;
        }
    }
    // Writes raw bytes on end |i|.
    void put(int i, const Bytes &b) {
        // One write has to take all the bytes; a short write would leave the reader with half a
        // message and a misleading failure later.
        ASSERT_EQ(static_cast<ssize_t>(b.size()), write(fd_[i], b.data(), b.size()));
    }
    // Everything end |i| can read now.
    Bytes take(int i) {
        Bytes out;
        uint8_t buf[65536];
        ssize_t n;
        // The loop ends on 0 when the other end is closed and on -1 when the socket has no more
        // data for now.
        while ((n = read(fd_[i], buf, sizeof(buf))) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }

private:
    int fd_[2] = {-1, -1};
    zv_feed_t feed_[2];
};

// A context on one end of a link.
class Ctx {
public:
    // The context borrows the feed from a Link. The tests declare the Link first, so it is
    // destroyed after the context that points into it.
    explicit Ctx(zv_feed_t *feed) {
        EXPECT_EQ(0, vrel_delete_ctx_init(&c));
        c.feed = feed;
    }
    ~Ctx() { vrel_delete_ctx_fini(&c); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
    vrel_delete_ctx_t c;
};

// ---- The test's own encoder and decoder, written from the wire format ----

Bytes tlv(uint16_t type, const Bytes &value) {
    Bytes out;
    // The short form has one type byte with the high bit clear and one length byte. The length
    // counts the two header bytes, hence the limit of 253: 253 + 2 is 255, the most a byte holds.
    if (type < 128 && value.size() <= 253) {
        out = {static_cast<uint8_t>(type), static_cast<uint8_t>(value.size() + 2)};
    } else {
        // The long form sets the high bit of the first byte and uses two bytes each for type and
        // length, again counting its own header. A value of 300 bytes under type 4 gives a total
        // of 304 and the header 0x80, 0x04, 0x01, 0x30.
        size_t total = value.size() + 4;
        out = {static_cast<uint8_t>(0x80 | (type >> 8)), static_cast<uint8_t>(type & 0xFF),
               static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total & 0xFF)};
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes text(uint16_t type, const std::string &s) {
    Bytes v(s.begin(), s.end());
    // The terminating NUL travels on the wire and is counted: "f" under type 7 becomes 7, 4, 'f',
    // 0.
    v.push_back(0);
    return tlv(type, v);
}

Bytes byte(uint16_t type, uint8_t b) {
    return tlv(type, Bytes{b});
}

Bytes code(uint16_t type, int32_t c) {
    // Shifting an unsigned copy keeps the byte split well defined for negative codes; the result
    // is big-endian.
    uint32_t u = static_cast<uint32_t>(c);
    return tlv(type, Bytes{static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                           static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)});
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes missive(uint8_t subtype, const Bytes &body, uint8_t type = 6) {
    // The header's length field covers the four header bytes as well, so an empty body with
    // subtype 1 encodes as 6, 1, 0, 4.
    size_t total = body.size() + 4;
    Bytes out = {type, subtype, static_cast<uint8_t>(total >> 8),
                 static_cast<uint8_t>(total & 0xFF)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Entry {
    uint16_t type;
    Bytes value;
    std::string str() const {
        // Drops the trailing NUL that text values carry. The check for an empty value keeps the
        // end from moving before the beginning.
        return std::string(value.begin(), value.end() - (value.empty() ? 0 : 1));
    }
    int32_t code() const {
        // Needs a value of at least four bytes. Each byte is widened to 32 unsigned bits before
        // its shift, so a high first byte does not overflow an int.
        return static_cast<int32_t>(uint32_t(value[0]) << 24 | uint32_t(value[1]) << 16 |
                                    uint32_t(value[2]) << 8 | value[3]);
    }
};

struct Msg {
    uint8_t type = 0;
    uint8_t subtype = 0;
    std::vector<Entry> entries;
};

// Walks complete messages and splits their bodies into entries, the reverse of missive() and
// tlv(). It reports problems as test failures, so a wrong reply shows up even where the caller
// looks at just a few fields.
std::vector<Msg> parse(const Bytes &wire) {
    std::vector<Msg> out;
    size_t pos = 0;
    while (pos + 4 <= wire.size()) {
        Msg m;
        m.type = wire[pos];
        m.subtype = wire[pos + 1];
        size_t len = size_t(wire[pos + 2]) << 8 | wire[pos + 3];
        size_t end = pos + len;
        EXPECT_LE(end, wire.size());
        EXPECT_GE(len, 4u);
        // The expectations above record a bad length but do not stop the function, so the loop has
        // to be left here before the length is used as a bound.
        if (end > wire.size() || len < 4)
            break;
        pos += 4;
        while (pos < end) {
            Entry e;
            // Assumes the short form first, where the second byte is the total; the high bit of
            // the first byte then switches to the four-byte header and its 16-bit total.
            size_t hdr = 2, total = wire[pos + 1];
            e.type = wire[pos];
            if (wire[pos] & 0x80) {
                hdr = 4;
                e.type = static_cast<uint16_t>((wire[pos] & 0x7F) << 8 | wire[pos + 1]);
                total = size_t(wire[pos + 2]) << 8 | wire[pos + 3];
            }
            e.value.assign(wire.begin() + static_cast<long>(pos + hdr),
                           wire.begin() + static_cast<long>(pos + total));
            m.entries.push_back(e);
            // The total includes the entry's own header, so adding it lands on the next entry.
            pos += total;
        }
        out.push_back(m);
    }
    // Bytes left over after the last complete message are a failure too.
    EXPECT_EQ(pos, wire.size());
    return out;
}

// ---- Trees on disk ----

// Creates |entries| below |root|: "name/" a directory, anything else a file.
void make_tree(const fs::path &root, const std::vector<std::string> &entries) {
    // The root is created even when the list is empty or names only files, so a listing of it has
    // something to open.
    fs::create_directories(root);
    for (const std::string &e : entries) {
        if (!e.empty() && e.back() == '/') {
            fs::create_directories(root / e.substr(0, e.size() - 1));
        } else {
            // Parents come into being with the file: "root/dst/sub/in" alone creates three folders
            // below the root.
            fs::create_directories((root / e).parent_path());
            FILE *f = fopen((root / e).c_str(), "w");
            ASSERT_NE(nullptr, f);
            fputs("x", f);
            fclose(f);
        }
    }
}

// What lies below |root|, directories with a trailing "/".
std::set<std::string> list_tree(const fs::path &root) {
    // A set makes the comparison independent of the order in which the file system returns names.
    std::set<std::string> out;
    std::error_code ec;
    // With the error code, a missing root gives an empty set, not an exception. The iterator does
    // not descend into links by default, so a link leading elsewhere appears as one name and its
    // target is not listed.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::string rel = it->path().lexically_relative(root).string();
        // is_directory() follows links, so without the second test a link to a folder would be
        // listed with a slash as if it were a real one.
        out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    return out;
}

} // namespace

// ---- Context -------------------------------------------------------------------

TEST(VrelDelete, ContextLifecycleAndSetters) {
    vrel_delete_ctx_t ctx;
    // Filling the structure with a pattern first means that a field init leaves alone shows up as
    // garbage and not as a lucky zero.
    memset(&ctx, 0x5A, sizeof(ctx));
    ASSERT_EQ(0, vrel_delete_ctx_init(&ctx));
    EXPECT_EQ(VREL_DELETE_IO_TIMEOUT_MS, ctx.io_timeout_ms);
    EXPECT_EQ(VREL_DELETE_IO_TIMEOUT_LIMIT, ctx.io_timeout_limit);
    EXPECT_EQ(nullptr, ctx.docroot);
    ASSERT_NE(nullptr, ctx.scan_q);
    ASSERT_NE(nullptr, ctx.rmdir_q);
    ASSERT_NE(nullptr, ctx.rmfile_q);
    // Left on the queue on purpose, so that the release below has a heap item to free.
    EXPECT_EQ(0, zv_concurrent_enqueue(ctx.scan_q, strdup("/left/over")));

    using Setter = int (*)(vrel_delete_ctx_t *, const char *);
    struct Case {
        Setter set;
        char *vrel_delete_ctx_t::*field;
    };
    const Case cases[] = {{vrel_delete_set_docroot, &vrel_delete_ctx_t::docroot},
                          {vrel_delete_set_srcdir, &vrel_delete_ctx_t::srcdir},
                          {vrel_delete_set_dstdir, &vrel_delete_ctx_t::dstdir},
                          {vrel_delete_set_errstr, &vrel_delete_ctx_t::errstr}};
    for (const Case &c : cases) {
        // Setting twice covers replacing an earlier text, and a null text clears the field, while
        // a null context is refused.
        EXPECT_EQ(0, c.set(&ctx, "one"));
        EXPECT_EQ(0, c.set(&ctx, "two"));
        EXPECT_STREQ("two", ctx.*c.field);
        EXPECT_EQ(0, c.set(&ctx, nullptr));
        EXPECT_EQ(nullptr, ctx.*c.field);
        EXPECT_EQ(EINVAL, c.set(nullptr, "x"));
    }
    vrel_delete_set_srcdir(&ctx, "/src");
    vrel_delete_set_errval(&ctx, 77);
    EXPECT_EQ(77, ctx.errval);

    /* Release frees the texts and what the queues still hold; twice is harmless. */
    vrel_delete_ctx_fini(&ctx);
    EXPECT_EQ(nullptr, ctx.srcdir);
    EXPECT_EQ(nullptr, ctx.scan_q);
    vrel_delete_ctx_fini(&ctx);
}

TEST(VrelDelete, DispatchOnlyLogs) {
    zvtest::LogCapture logs;
    vrel_pdu_hdr_t hdr = {6, 7, 40};
    // The context and the body may both be null; the call logs the header's three numbers and
    // returns 0.
    EXPECT_EQ(0, vrel_delete_dispatch(nullptr, &hdr, nullptr));
    EXPECT_TRUE(logs.contains("): {6 7 40}"));
}

TEST(VrelDelete, Splice3JoinsWithOneSlash) {
    struct Case {
        const char *a, *b, *c, *want;
    };
    // Runs of slashes shrink to one, within a part as well as at the joins. An empty or null first
    // part adds no leading slash, giving "dst/x", while a null last part leaves the trailing one,
    // giving "/d/dst/".
    const Case cases[] = {
        {"/d", "dst", "x/y", "/d/dst/x/y"},
        {"/d/", "/dst/", "/x", "/d/dst/x"},
        {"", "", "/", "/"},
        {nullptr, "dst", "x", "dst/x"},
        {"/d", nullptr, "x", "/d/x"},
        {"/d", "dst", nullptr, "/d/dst/"},
        {"/d//e", "a///b", "c", "/d/e/a/b/c"},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        char out[VREL_DELETE_PATH_MAX];
        EXPECT_EQ(0, vrel_delete_detail::_splice3(out, c.a, c.b, c.c)) << c.want;
        EXPECT_STREQ(c.want, out);
    }
    // A join past 2047 characters is reported, so that no cut path is ever used.
    std::string long_part(2040, 'a');
    char out[VREL_DELETE_PATH_MAX];
    EXPECT_EQ(EBUFFER, vrel_delete_detail::_splice3(out, "/d", long_part.c_str(), "name"));
    // Even on failure the buffer holds a terminated string, so strlen stays inside it.
    EXPECT_LT(strlen(out), static_cast<size_t>(VREL_DELETE_PATH_MAX));
}

// ---- Wire -----------------------------------------------------------------------

TEST(VrelDelete, ProtocolHeaderIsWrittenAndChecked) {
    {
        Link l;
        Ctx a(l.feed(0));
        ASSERT_EQ(0, vrel_delete_send_proto(&a.c));
        // Eight bytes: four of magic, the major revision 1, the minor revision 2 and two reserved
        // zeros.
        EXPECT_EQ((Bytes{0xa4, 0xa1, 0xa1, 0xa4, 1, 2, 0, 0}), l.take(1));
    }
    struct Case {
        Bytes hdr;
        int want;
        const char *line;
    };
    // Both revisions have to match exactly: a higher minor number is refused just like a higher
    // major one. Only the reserved bytes may differ.
    const Case cases[] = {
        {{0xa4, 0xa1, 0xa1, 0xa4, 1, 2, 0x55, 0xAA}, 0, nullptr}, // reserved bytes ignored
        {{0xa4, 0xa1, 0xa1, 0xa5, 1, 2, 0, 0},
         EINVAL,
         "Unexpected protocol magic (0xa4a1a1a5 != 0xa4a1a1a4)"},
        {{0xa4, 0xa1, 0xa1, 0xa4, 2, 2, 0, 0}, EINVAL, "Unexpected major revision (2 != 1)"},
        {{0xa4, 0xa1, 0xa1, 0xa4, 1, 3, 0, 0}, EINVAL, "Unexpected minor revision (3 != 2)"},
    };
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        Link l;
        Ctx a(l.feed(0));
        l.put(1, c.hdr);
        EXPECT_EQ(c.want, vrel_delete_recv_proto(&a.c));
        if (c.line != nullptr) {
            EXPECT_TRUE(logs.contains(c.line)) << c.line;
        }
    }
}

TEST(VrelDelete, MissiveLengthsOutsideTheBodyBoundAreRefused) {
    struct Case {
        uint16_t len;
        int want;
    };
    // The length includes the four header bytes, so 4 means an empty body and 4100 a body of 4096.
    // With 3, subtracting the header would go below zero, and 4101 is one byte too many.
    const Case cases[] = {{3, ENOMEM}, {4101, ENOMEM}, {0xFFFF, ENOMEM}, {4, 0}, {4100, 0}};
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        Link l;
        Ctx a(l.feed(0));
        Bytes wire = {6, 5, static_cast<uint8_t>(c.len >> 8), static_cast<uint8_t>(c.len & 0xFF)};
        // Refused lengths are sent as a bare header. The refusal must therefore come from the
        // length field, before the reader waits for a body that is not there.
        if (c.len > 4 && c.len <= 4100)
            wire.resize(c.len, 0x41);
        l.put(1, wire);
        vrel_pdu_hdr_t hdr;
        uint8_t body[VREL_DELETE_BODY_MAX];
        EXPECT_EQ(c.want, vrel_delete_recv_missive(&a.c, &hdr, body)) << c.len;
        // The header is filled in even when the message is refused, so a caller can still report
        // the length.
        EXPECT_EQ(c.len, hdr.len);
        if (c.want != 0) {
            EXPECT_TRUE(logs.contains("vrel_recv_missive: Insufficient data buffer"));
            EXPECT_TRUE(logs.contains("- possible malicious attack"));
        }
    }
    // A writer never puts an oversized body on the wire.
    Link l;
    Ctx a(l.feed(0));
    // One byte over the bound: the call has to fail before the header goes out, or the peer would
    // wait for a body.
    Bytes big(VREL_DELETE_BODY_MAX + 1, 0);
    EXPECT_EQ(EINVAL,
              vrel_delete_send_missive(&a.c, 5, static_cast<uint32_t>(big.size()), big.data()));
    EXPECT_TRUE(l.take(1).empty());
}

TEST(VrelDelete, SetupExchangeCarriesTheSettings) {
    Link l;
    Ctx a(l.feed(0)), b(l.feed(1));
    // Nothing set: an empty request.
    ASSERT_EQ(0, vrel_delete_send_setup_req(&a.c));
    EXPECT_EQ(missive(1, {}), l.take(1));

    a.c.debug = 1;
    a.c.logdir = strdup("/var/log/x");
    vrel_delete_set_srcdir(&a.c, "/data/src");
    vrel_delete_set_dstdir(&a.c, "incoming");
    a.c.mode = 3;
    a.c.dry_run = 1;
    ASSERT_EQ(0, vrel_delete_send_setup_req(&a.c));
    // The reader starts with a srcdir of its own; the request carries one, so the stored text has
    // to be replaced.
    vrel_delete_set_srcdir(&b.c, "kept-when-absent");
    ASSERT_EQ(0, vrel_delete_recv_setup_req(&b.c));
    EXPECT_EQ(1, b.c.debug);
    EXPECT_STREQ("/var/log/x", b.c.logdir);
    EXPECT_STREQ("/data/src", b.c.srcdir);
    EXPECT_STREQ("incoming", b.c.dstdir);
    EXPECT_EQ(3, b.c.mode);
    EXPECT_EQ(1, b.c.dry_run);

    // The exchange now runs the other way, b answering a over the same link, with both the code
    // and its text reaching the source's context.
    ASSERT_EQ(0, vrel_delete_send_setup_rsp(&b.c, VREL_E_OUTSIDE_DOCROOT, "no such root"));
    ASSERT_EQ(0, vrel_delete_recv_setup_rsp(&a.c));
    EXPECT_EQ(VREL_E_OUTSIDE_DOCROOT, a.c.errval);
    EXPECT_STREQ("no such root", a.c.errstr);
    // A response without an error clears what the last one said.
    ASSERT_EQ(0, vrel_delete_send_setup_rsp(&b.c, 0, nullptr));
    // A code of zero and no text add no entries, so a success is the bare header. These bytes are
    // taken off end 0 to be compared, which is why the same message is put back on end 1 for the
    // reader.
    EXPECT_EQ(missive(2, {}), l.take(0));
    l.put(1, missive(2, {}));
    ASSERT_EQ(0, vrel_delete_recv_setup_rsp(&a.c));
    EXPECT_EQ(0, a.c.errval);
    EXPECT_EQ(nullptr, a.c.errstr);
}

TEST(VrelDelete, SetupAndTerminationRefuseOtherMessages) {
    using Reader = int (*)(vrel_delete_ctx_t *);
    struct Case {
        const char *name;
        Reader read;
        Bytes wire;
    };
    // These messages are well formed with empty bodies, so the type or the subtype is the one
    // thing that can get them refused.
    const Case cases[] = {
        {"setup request, wrong subtype", vrel_delete_recv_setup_req, missive(2, {})},
        {"setup request, wrong type", vrel_delete_recv_setup_req, missive(1, {}, 5)},
        {"setup response, wrong subtype", vrel_delete_recv_setup_rsp, missive(1, {})},
        {"termination response, wrong subtype", vrel_delete_recv_term_rsp, missive(3, {})},
        {"termination response, wrong type", vrel_delete_recv_term_rsp, missive(4, {}, 2)},
    };
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        Link l;
        Ctx a(l.feed(0));
        l.put(1, c.wire);
        // A message of the wrong kind gives EABORTSESSION; a message of the right kind with a
        // broken body gives EINVAL, as the next test shows.
        EXPECT_EQ(EABORTSESSION, c.read(&a.c)) << c.name;
        EXPECT_TRUE(logs.contains("- possible malicious attack")) << c.name;
    }
}

// Bodies that break the length rules are refused as a whole: nothing is copied or stored.
TEST(VrelDelete, MalformedBodiesAreRefusedWhole) {
    enum Reader { SETUP_REQ, SETUP_RSP, SINK };
    // 3000 characters fit in a message body of 4096 but exceed the 2047 allowed for a path, so it
    // is the check on the text that has to refuse them.
    std::string huge(3000, 'p');
    Bytes no_nul = tlv(4, Bytes{'a', 'b'});
    Bytes inner_nul = tlv(4, Bytes{'a', 0, 'b', 0});
    struct Case {
        const char *name;
        Reader reader;
        Bytes wire;
    };
    // In the overrunning entry the length byte claims 10 bytes where the body has 4. In the
    // truncated one, 0x84 announces a four-byte header and the body ends after its first byte.
    const Case cases[] = {
        {"directory without terminator", SETUP_REQ, missive(1, no_nul)},
        {"directory with an inner NUL", SETUP_REQ, missive(1, inner_nul)},
        {"directory beyond 2047 characters", SETUP_REQ, missive(1, text(4, huge))},
        {"debug flag of two bytes", SETUP_REQ, missive(1, tlv(1, Bytes{1, 1}))},
        {"entry running past the body", SETUP_REQ, missive(1, Bytes{4, 10, 'a', 0})},
        {"truncated entry header", SETUP_REQ, missive(1, Bytes{0x84})},
        {"error value of three bytes", SETUP_RSP, missive(2, tlv(10, Bytes{0, 0, 1}))},
        {"error text without terminator", SETUP_RSP, missive(2, tlv(11, Bytes{'e'}))},
        {"file type of two bytes", SINK, missive(7, cat({tlv(9, Bytes{0, 2}), text(7, "f")}))},
        {"delete path without file type", SINK, missive(7, text(7, "f"))},
        {"delete path beyond 2047 characters", SINK, missive(7, cat({byte(9, 2), text(7, huge)}))},
        {"scan without path", SINK, missive(5, {})},
        {"scan path without terminator", SINK, missive(5, tlv(7, Bytes{'/'}))},
    };
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        zvtest::TempDir tmp;
        make_tree(tmp.path(), {"dst/f"});
        Link l;
        Ctx a(l.feed(0));
        vrel_delete_set_docroot(&a.c, tmp.path().c_str());
        // Known values are stored beforehand, so that a reader which had kept part of a bad
        // message would be seen to have changed them.
        vrel_delete_set_dstdir(&a.c, "dst");
        vrel_delete_set_errstr(&a.c, "kept");
        l.put(1, c.wire);
        int rc = c.reader == SETUP_REQ   ? vrel_delete_recv_setup_req(&a.c)
                 : c.reader == SETUP_RSP ? vrel_delete_recv_setup_rsp(&a.c)
                                         : vrel_delete_sink(&a.c);
        EXPECT_EQ(EINVAL, rc) << c.name;
        EXPECT_STREQ("dst", a.c.dstdir) << c.name;
        EXPECT_STREQ("kept", a.c.errstr) << c.name;
        EXPECT_TRUE(fs::exists(tmp.join("dst/f"))) << c.name;
        EXPECT_TRUE(l.take(1).empty()) << c.name; // no answer to a malformed request
        EXPECT_TRUE(logs.contains("possible malicious attack")) << c.name;
    }
}

// ---- Waiting ------------------------------------------------------------------------

TEST(VrelDelete, PeerThatClosesEndsTheWait) {
    zvtest::LogCapture logs;
    Link l;
    Ctx a(l.feed(0));
    l.put(1, Bytes{6, 5}); // half a header, then the peer goes away
    l.close_end(1);
    // The end of the stream in the middle of a header is reported as EEND at once, without waiting
    // for the timeout.
    EXPECT_EQ(EEND, vrel_delete_sink(&a.c));
    EXPECT_TRUE(logs.contains("vrel_delete_sink: Unable to receive missive (EEND)"));
}

TEST(VrelDelete, SilentPeerEndsTheWaitAfterTheLimit) {
    zvtest::LogCapture logs;
    Link l;
    Ctx a(l.feed(0));
    // Short periods keep the test quick: two silent periods of 200 ms make about 400 ms.
    a.c.io_timeout_ms = 200;
    a.c.io_timeout_limit = 2;
    // One byte of the four asked for arrives, so the read has begun but cannot finish.
    l.put(1, Bytes{6}); // progress first: the count starts after it
    uint8_t buf[4];
    EXPECT_EQ(ETIMEDOUT, vrel_delete_recv(&a.c, buf, sizeof(buf)));
    EXPECT_TRUE(logs.contains("vrel_delete_recv: peer silent for 2 periods of 200 ms"));
}

// ---- Sink ----------------------------------------------------------------------------

// A hostile source: every request below goes to a sink whose root is <tmp>/root/dst, next to
// files outside it that must survive. Refused deletes answer 77, refused scans list nothing.
TEST(VrelDelete, SinkKeepsPeerPathsInsideItsRoot) {
    zvtest::TempDir tmp;
    make_tree(tmp.path(), {"root/dst/keep", "root/dst/gone", "root/dst/sub/in", "root/secret",
                           "outside/victim", "outside/dir/deep"});
    // Three links to the same outside folder: one directly in the destination, one a level deeper,
    // and one beside the destination that a case names as the destination itself.
    fs::create_directory_symlink(tmp.join("outside"), tmp.join("root/dst/escape"));
    fs::create_directory_symlink(tmp.join("outside"), tmp.join("root/dst/sub/up"));
    fs::create_directory_symlink(tmp.join("outside"), tmp.join("root/out"));

    struct Case {
        const char *dstdir;
        uint8_t op; // 5 scan, 7 delete
        uint8_t ftype;
        const char *relpath;
        int32_t want; // delete: the response's code; scan: the number of entries listed
    };
    // The cases share one tree and run in order, so "escape" is scanned and walked through before
    // it is removed. "./gone" is refused although it would stay inside, because dot segments are
    // not accepted, while plain "gone" works. An empty path and "/" mean the root itself, which
    // may not be deleted.
    const Case cases[] = {
        {"dst", 7, 2, "../secret", VREL_E_OUTSIDE_DOCROOT},
        {"dst", 7, 2, "/../../outside/victim", VREL_E_OUTSIDE_DOCROOT},
        {"dst", 7, 2, "sub/../../secret", VREL_E_OUTSIDE_DOCROOT},
        {"dst", 7, 2, "./gone", VREL_E_OUTSIDE_DOCROOT},
        {"dst", 7, 2, "escape/victim", VREL_E_OUTSIDE_DOCROOT},
        {"dst", 7, 1, "sub/up/dir", VREL_E_OUTSIDE_DOCROOT},
        {"dst", 7, 1, "/", VREL_E_OUTSIDE_DOCROOT},
        {"dst", 7, 1, "", VREL_E_OUTSIDE_DOCROOT},
        {"../outside", 7, 2, "victim", VREL_E_OUTSIDE_DOCROOT},
        {"/../outside", 7, 2, "victim", VREL_E_OUTSIDE_DOCROOT},
        {"out", 7, 2, "victim", VREL_E_OUTSIDE_DOCROOT}, // a destination through a link out
        {"dst", 5, 0, "../", 0},
        {"dst", 5, 0, "escape", 0},
        {"dst", 5, 0, "sub/up", 0},
        {"../outside", 5, 0, "/", 0},
        {"out", 5, 0, "/", 0},
        // Inside the root: a link is removed as a name, never followed.
        {"dst", 7, 1, "escape", 0},
        {"dst", 7, 2, "gone", 0},
        {"dst", 7, 2, "missing", VREL_E_NO_SUCH_FILE},
        {"dst", 5, 0, "/", 2}, // keep and sub, nothing else
    };
    for (const Case &c : cases) {
        std::string what = std::string(c.dstdir) + " " + c.relpath;
        Link l;
        Ctx a(l.feed(0));
        vrel_delete_set_docroot(&a.c, tmp.join("root").c_str());
        vrel_delete_set_dstdir(&a.c, c.dstdir);
        Bytes body = c.op == 5 ? text(7, c.relpath) : cat({byte(9, c.ftype), text(7, c.relpath)});
        // The termination request is queued right behind the request, so the sink answers both and
        // returns without waiting for more input.
        l.put(1, cat({missive(c.op, body), missive(3, {})}));
        ASSERT_EQ(0, vrel_delete_sink(&a.c)) << what;
        std::vector<Msg> rsp = parse(l.take(1));
        ASSERT_EQ(2u, rsp.size()) << what;
        EXPECT_EQ(4, rsp[1].subtype) << what;
        const Msg &m = rsp[0];
        // A response's subtype is the request's plus one: 6 answers a scan, 8 a delete.
        ASSERT_EQ(c.op + 1, m.subtype) << what;
        ASSERT_GE(m.entries.size(), 2u) << what;
        EXPECT_EQ(7, m.entries[0].type);
        // The path comes back exactly as it was sent, even when it was refused.
        EXPECT_EQ(c.relpath, m.entries[0].str()) << what;
        if (c.op == 7) {
            ASSERT_EQ(10, m.entries[1].type);
            EXPECT_EQ(c.want, m.entries[1].code()) << what;
        } else {
            // A listing holds the directory's name, a type and a name for each item, and a closing
            // zero byte. Two items make 1 + 4 + 1 = 6 entries; a refused scan has 2 and looks like
            // an empty folder.
            EXPECT_EQ(static_cast<size_t>(1 + 2 * c.want + 1), m.entries.size()) << what;
            EXPECT_EQ(Bytes{0}, m.entries.back().value) << what;
        }
    }
    EXPECT_EQ((std::set<std::string>{"victim", "dir/", "dir/deep"}),
              list_tree(tmp.join("outside")));
    EXPECT_TRUE(fs::exists(tmp.join("root/secret")));
    // "gone" and the link "escape" have been removed, the link without harm to its target.
    // "sub/up" is still there because no case deleted it by its own name.
    EXPECT_EQ((std::set<std::string>{"keep", "sub/", "sub/in", "sub/up"}),
              list_tree(tmp.join("root/dst")));
}

// Without a docroot of its own the sink still stays inside the engine's docroot.
TEST(VrelDelete, SinkStaysInsideTheEngineDocroot) {
    zvtest::TempDir tmp;
    make_tree(tmp.path(), {"home/dst/a", "other/b"});
    vrel_t engine;
    memset(&engine, 0, sizeof(engine));
    std::string home = tmp.join("home");
    // The engine holds a pointer into this string, so the string has to live for as long as the
    // engine is installed.
    engine.docroot = home.data();
    vrel_t *saved = g_vrel;
    g_vrel = &engine;

    struct Case {
        std::string dstdir;
        const char *relpath;
        int32_t want;
    };
    // No docroot is set on the context, so the destination is an absolute path. Both files exist,
    // which means the different answers come from the location alone.
    const Case cases[] = {{tmp.join("other"), "b", VREL_E_OUTSIDE_DOCROOT},
                          {tmp.join("home/dst"), "a", 0}};
    for (const Case &c : cases) {
        Link l;
        Ctx a(l.feed(0));
        vrel_delete_set_dstdir(&a.c, c.dstdir.c_str());
        l.put(1, cat({missive(7, cat({byte(9, 2), text(7, c.relpath)})), missive(3, {})}));
        EXPECT_EQ(0, vrel_delete_sink(&a.c));
        std::vector<Msg> rsp = parse(l.take(1));
        ASSERT_EQ(2u, rsp.size());
        EXPECT_EQ(c.want, rsp[0].entries[1].code()) << c.dstdir;
    }
    // The engine is a local object; the global has to stop pointing at it before the test returns.
    g_vrel = saved;
    EXPECT_TRUE(fs::exists(tmp.join("other/b")));
    EXPECT_FALSE(fs::exists(tmp.join("home/dst/a")));
}

// A folder on the way swapped for a link out of the root between the sink's check of a path
// and its act (at once after the check): the sink deletes and lists nothing outside.
TEST(VrelDelete, SinkIsNotSteeredOutByALinkSwappedInAfterItsCheck) {
    struct Case {
        const char *name;
        uint8_t op; // 5 scan, 7 delete
        uint8_t ftype;
        const char *relpath;
    };
    const Case cases[] = {{"file delete", 7, 2, "sub/victim"},
                          {"folder delete", 7, 1, "sub/dir"},
                          {"listing", 5, 0, "sub"}};
    for (const Case &c : cases) {
        // The swap renames a folder, so each case needs a tree of its own.
        zvtest::TempDir tmp;
        // The outside folder has the same names as "sub": if the sink followed the link, it would
        // find real entries to delete or list.
        make_tree(tmp.path(), {"root/dst/sub/victim", "root/dst/sub/dir/deep", "outside/victim",
                               "outside/dir/deep"});
        char real[PATH_MAX];
        // The temporary directory is resolved before the swap is armed, since the wrapper compares
        // against resolved paths and a link higher up would otherwise keep them from matching.
        ASSERT_NE(nullptr, realpath(tmp.path().c_str(), real)) << c.name;
        g_swap.dir = std::string(real) + "/root/dst/sub";
        g_swap.to = std::string(real) + "/outside";
        g_swap.done = false;
        Link l;
        Ctx a(l.feed(0));
        vrel_delete_set_docroot(&a.c, tmp.join("root").c_str());
        vrel_delete_set_dstdir(&a.c, "dst");
        Bytes body = c.op == 5 ? text(7, c.relpath) : cat({byte(9, c.ftype), text(7, c.relpath)});
        l.put(1, cat({missive(c.op, body), missive(3, {})}));
        EXPECT_EQ(0, vrel_delete_sink(&a.c)) << c.name;
        const bool swapped = g_swap.done;
        // Disarmed before the checks, so that a later realpath in this process cannot set off
        // another swap.
        g_swap.dir.clear();
        // Without this check the case could pass although the sink never met the link.
        EXPECT_TRUE(swapped) << c.name << ": the link was never swapped in";
        std::vector<Msg> rsp = parse(l.take(1));
        ASSERT_EQ(2u, rsp.size()) << c.name;
        const Msg &m = rsp[0];
        ASSERT_EQ(c.op + 1, m.subtype) << c.name;
        if (c.op == 7) {
            ASSERT_EQ(2u, m.entries.size()) << c.name;
            // The delete is refused although the path was inside the root when it was checked, so
            // the sink cannot be acting on the checked path text alone.
            EXPECT_EQ(VREL_E_OUTSIDE_DOCROOT, m.entries[1].code()) << c.name;
        } else {
            // The directory's name and the end of the listing: no entry of the folder outside.
            EXPECT_EQ(2u, m.entries.size()) << c.name;
        }
        EXPECT_EQ((std::set<std::string>{"victim", "dir/", "dir/deep"}),
                  list_tree(tmp.join("outside")))
            << c.name;
    }
}

TEST(VrelDelete, SinkRefusesUnexpectedMessages) {
    struct Case {
        const char *name;
        Bytes wire;
    };
    // No termination follows these messages: the sink has to give up on the first one it does not
    // expect. Subtype 8 is a delete response, which belongs to the other direction.
    const Case cases[] = {{"another PDU type", missive(5, text(7, "/"), 2)},
                          {"a setup request in the middle", missive(1, {})},
                          {"a response subtype", missive(8, {})}};
    for (const Case &c : cases) {
        Link l;
        Ctx a(l.feed(0));
        l.put(1, c.wire);
        EXPECT_EQ(EINVAL, vrel_delete_sink(&a.c)) << c.name;
    }
}

// ---- Source -----------------------------------------------------------------------------

// A hostile or broken sink: the source stops its walk, still terminates, and reports the error.
TEST(VrelDelete, SourceRefusesHostileListings) {
    zvtest::TempDir tmp;
    make_tree(tmp.path(), {"src/a"});
    struct Case {
        const char *name;
        Bytes wire;
    };
    // Builds a complete scan response: the directory, the given entries and the zero byte that
    // closes a listing.
    auto listing = [](const char *dir, Bytes entries) {
        return missive(6, cat({text(7, dir), entries, byte(9, 0)}));
    };
    // A listed name has to be a single path component, as the source joins it to the directory it
    // is walking. A delete response is refused here because no delete was requested.
    const Case cases[] = {
        {"entry named ..", listing("/", cat({byte(9, 1), text(8, "..")}))},
        {"entry with a slash", listing("/", cat({byte(9, 2), text(8, "x/y")}))},
        {"directory leaving the tree", listing("../up", {})},
        {"delete response nobody asked for", missive(8, cat({text(7, "a"), code(10, 0)}))},
        {"another PDU type", missive(6, {}, 2)},
        {"a request subtype", missive(5, text(7, "/"))},
    };
    for (const Case &c : cases) {
        Link l;
        Ctx a(l.feed(0));
        vrel_delete_set_docroot(&a.c, tmp.path().c_str());
        vrel_delete_set_srcdir(&a.c, "src");
        // The termination response is already waiting behind the bad message, so the source can
        // finish its exchange. The orderly end must not hide the error, hence EINVAL below.
        l.put(1, cat({c.wire, missive(4, {})}));
        EXPECT_EQ(EINVAL, vrel_delete_source(&a.c)) << c.name;
        EXPECT_EQ(0, a.c.del_req_sent) << c.name;
        // The first messages sent may vary with the walk; what matters is that the last one asks
        // for the termination.
        std::vector<Msg> sent = parse(l.take(1));
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(3, sent.back().subtype) << c.name; // the termination request
    }
}

// ---- Both ends in two processes --------------------------------------------------------

namespace {

struct RunResult {
    // The value -1 stands for an end that did not get as far as a result: a failed setup here, or
    // a peer that did not exit normally.
    int source_rc = -1;
    int peer_status = -1;
    std::map<std::string, std::string> peer;
    vrel_delete_ctx_t ctx_copy{};
};

// Runs the source end here and the sink end in the peer program, over a socket pair.
RunResult run_pair(const std::string &docroot, const std::string &srcdir,
                   const std::string &peer_docroot, const std::string &dstdir, uint8_t dry_run) {
    RunResult r;
    int sv[2], out[2];
    // All four descriptors close on exec by default, so the peer inherits none but those the child
    // hands over on purpose.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        // Clears the close-on-exec flag on the peer's end of the socket. The dup2 below needs no
        // such step, because a duplicated descriptor starts without the flag.
        fcntl(sv[1], F_SETFD, 0);
        dup2(out[1], 1);
        std::string fd = std::to_string(sv[1]);
        execl(ZV_TEST_PEER_PATH, ZV_TEST_PEER_PATH, fd.c_str(), peer_docroot.c_str(),
              static_cast<char *>(nullptr));
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 then shows up as the peer's status.
        _exit(127);
    }
    close(sv[1]);
    // The parent must drop its copy of the pipe's write end, or the read loop below would wait for
    // an end of file that cannot come.
    close(out[1]);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, sv[0], sv[0]);
    vrel_delete_ctx_t ctx;
    vrel_delete_ctx_init(&ctx);
    ctx.feed = &feed;
    vrel_delete_set_docroot(&ctx, docroot.c_str());
    vrel_delete_set_srcdir(&ctx, srcdir.c_str());
    vrel_delete_set_dstdir(&ctx, dstdir.c_str());
    ctx.dry_run = dry_run;
    // The order is fixed by the protocol: header, setup request, setup response, then the walk.
    // Each step runs only if the one before it succeeded, and an error code inside the setup
    // response becomes the result of the run.
    int rc = vrel_delete_send_proto(&ctx);
    if (rc == 0)
        rc = vrel_delete_send_setup_req(&ctx);
    if (rc == 0)
        rc = vrel_delete_recv_setup_rsp(&ctx);
    if (rc == 0)
        rc = ctx.errval != 0 ? ctx.errval : vrel_delete_source(&ctx);
    r.source_rc = rc;
    // A plain copy of the structure, taken just before the release. Its counters stay valid, but
    // its pointers refer to memory that the next line frees, so callers must not follow them.
    r.ctx_copy = ctx;
    vrel_delete_ctx_fini(&ctx);
    zv_feed_fini(&feed);
    // The socket is closed before the pipe is read: a peer still waiting for input then sees the
    // end of the stream and can exit, which ends the loop below.
    close(sv[0]);

    std::string text;
    char buf[4096];
    ssize_t n;
    // Reads until the peer's end of the pipe is closed and goes on after an interrupted call; only
    // then is the child waited for.
    while ((n = read(out[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.peer_status = WEXITSTATUS(status);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        // Without a final newline eol is npos, and the length computed here still covers the rest
        // of the text; the position update below then ends the loop.
        std::string line = text.substr(pos, eol - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            r.peer[line.substr(0, eq)] = line.substr(eq + 1);
        pos = eol == std::string::npos ? text.size() : eol + 1;
    }
    return r;
}

std::vector<std::string> many_files(const std::string &dir, int count) {
    std::vector<std::string> out;
    // The fixed part of a name has 46 characters, so 120 of them need over 5500 bytes, more than
    // the 4096 a message body can carry.
    for (int i = 0; i < count; ++i)
        out.push_back(dir + "/file-with-a-rather-long-name-to-fill-listings-" + std::to_string(i));
    return out;
}

} // namespace

TEST(VrelDelete, TwoProcessesDeleteWhatTheSourceLacks) {
    std::vector<std::string> big = many_files("big", 120);
    std::vector<std::string> big_dst = big;
    big_dst.push_back("big/stale");
    // The sink should end up with exactly the source's files: "big/stale" is the only extra one it
    // starts with.
    std::set<std::string> big_left = {"big/"};
    for (const std::string &b : big)
        big_left.insert(b);

    struct Case {
        const char *name;
        std::vector<std::string> src, dst;
        uint8_t dry_run;
        std::set<std::string> left; // what the sink's tree holds afterwards
        int scans, deletes;
    };
    // Scans count the folders present on both ends, the root included. In the second case these
    // are the root and "d", while "d/extra", "x.txt" and "old" make three deletes, "old" going as
    // a whole without a scan. A dry run still sends its delete requests and gets them answered.
    // Where one end has a file and the other a folder, the source neither descends nor deletes.
    const Case cases[] = {
        {"identical trees", {"d/", "d/f", "g"}, {"d/", "d/f", "g"}, 0, {"d/", "d/f", "g"}, 2, 0},
        {"sink-only entries deleted, a missing directory with its contents and unscanned",
         {"d/", "d/f", "g"},
         {"d/", "d/f", "d/extra", "g", "x.txt", "old/", "old/in/", "old/in/deep"},
         0,
         {"d/", "d/f", "g"},
         2,
         3},
        {"dry run deletes nothing",
         {"g"},
         {"g", "x.txt", "old/", "old/in"},
         1,
         {"g", "x.txt", "old/", "old/in"},
         1,
         2},
        {"a type mismatch is left alone",
         {"m", "n/"},
         {"m/", "m/in", "n"},
         0,
         {"m/", "m/in", "n"},
         1,
         0},
        {"a listing longer than one body", big, big_dst, 0, big_left, 2, 1},
    };
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        zvtest::TempDir tmp;
        make_tree(tmp.join("src"), c.src);
        make_tree(tmp.join("peer/dst"), c.dst);
        RunResult r = run_pair(tmp.path(), "src", tmp.join("peer"), "dst", c.dry_run);
        EXPECT_EQ(0, r.source_rc) << c.name;
        EXPECT_EQ(0, r.peer_status) << c.name;
        EXPECT_EQ("0", r.peer["sink"]) << c.name;
        EXPECT_EQ(c.left, list_tree(tmp.join("peer/dst"))) << c.name;
        EXPECT_EQ(c.scans, r.ctx_copy.scan_req_sent) << c.name;
        // This counter goes up once per finished listing and not per message, since it equals the
        // requests sent even for the folder whose listing is split.
        EXPECT_EQ(c.scans, r.ctx_copy.scan_rsp_rcvd) << c.name;
        EXPECT_EQ(c.deletes, r.ctx_copy.del_req_sent) << c.name;
        EXPECT_EQ(c.deletes, r.ctx_copy.del_rsp_rcvd) << c.name;
        // The peer's own counters are compared too, so a request lost or answered twice between
        // the two processes would show.
        EXPECT_EQ(std::to_string(c.scans), r.peer["scan_req_rcvd"]) << c.name;
        EXPECT_EQ(std::to_string(c.deletes), r.peer["del_rsp_sent"]) << c.name;
        EXPECT_EQ(std::to_string(c.dry_run), r.peer["dry_run"]) << c.name;
        EXPECT_FALSE(logs.contains("Unable to delete")) << c.name;
    }
    // The long listing arrived in several scan responses.
    zvtest::LogCapture logs;
    zvtest::TempDir tmp;
    make_tree(tmp.join("src"), big);
    make_tree(tmp.join("peer/dst"), big);
    RunResult r = run_pair(tmp.path(), "src", tmp.join("peer"), "dst", 0);
    EXPECT_EQ(0, r.source_rc);
    // Two folders are scanned, so more than two received responses means that at least one listing
    // came in pieces.
    EXPECT_GT(logs.count("vrel_delete_source: Received scan response"), 2u);
}

// A destination directory from the setup request that leads out of the peer's docroot makes
// every listing empty: nothing out there is touched.
TEST(VrelDelete, TwoProcessesRefuseADestinationOutsideTheDocroot) {
    zvtest::TempDir tmp;
    make_tree(tmp.join("src"), {"keep"});
    // "keep" exists on both sides, while "precious" and "dir" are missing from the source: a sink
    // that accepted this destination would be asked to delete them.
    make_tree(tmp.join("victims"), {"keep", "precious", "dir/x"});
    make_tree(tmp.join("peer"), {"dst/"});
    // The path climbs from the peer's docroot to a folder that really exists, so an empty listing
    // cannot be put down to a missing directory.
    RunResult r = run_pair(tmp.path(), "src", tmp.join("peer"), "../victims", 0);
    // The setup is accepted and both ends finish normally; the protection lies in the empty
    // listing, which gives the source nothing to delete.
    EXPECT_EQ(0, r.source_rc);
    EXPECT_EQ(0, r.peer_status);
    EXPECT_EQ("../victims", r.peer["dstdir"]);
    EXPECT_EQ(0, r.ctx_copy.del_req_sent);
    EXPECT_EQ((std::set<std::string>{"keep", "precious", "dir/", "dir/x"}),
              list_tree(tmp.join("victims")));
}

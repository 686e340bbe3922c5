// HTTP header readers and the header parameter splitter, on socket pairs.
#include "http_headers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "support/http_socket_fixture.h"
#include "support/tls_fixture.h"

namespace {

using zvtest::PairSocket;
using zvtest::T;

// Feeds fixed bytes into one end of a socket pair and checks what the header readers return, store
// and leave unread at the other end. One reader must stop right after the blank line, while the
// other may take in body bytes and then reports where they start. The splitter and the length
// lookup work on plain strings and need no socket. The discard test ties in with them, since a
// body has to be dropped to the byte before the next header can be read.
TEST(HttpHeaderClean, ReadsExactlyOneHeader) {
    struct Case {
        const char *name;
        std::string wire;
        size_t size;
        int result;
        std::string header; // on success
        std::string rest;   // bytes left on the socket
    } cases[] = {
        {"reply", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY", 512, 0, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n",
         "BODY"},
        {"request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 512, 0,
         "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"interim skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No\r\n\r\nZ", 512, 0,
         "HTTP/1.1 204 No\r\n\r\n", "Z"},
        {"interim with body",
         "HTTP/1.1 102 P\r\nContent-Length: 007\r\n\r\n1234567HTTP/1.1 200 OK\r\n\r\n", 512, 0,
         "HTTP/1.1 200 OK\r\n\r\n", ""},
        {"not http", "HELLO WORLD\r\n\r\n", 512, EINVAL, "", ""},
        {"too long", "HTTP/1.1 200 OK\r\nX-Long: aaaaaaaaaaaaaaaaaaaa\r\n\r\n", 24, ERANGE, "", ""},
        {"peer closes", "HTTP/1.1 200", 512, ETIMEDOUT, "", ""},
    };
    // In the interim case with a body, the length 007 covers "1234567", so exactly those seven
    // bytes have to go before the 200 reply can be recognised. Only the final reply may show up in
    // the buffer.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PairSocket p;
        p.feed(c.wire);
        // Closing just the sending side keeps the queued bytes readable but ends the stream after
        // them. Without it the drain loop below would wait for a timeout, and the unfinished
        // "HTTP/1.1 200" would never meet a closed peer.
        shutdown(p.peer(), SHUT_WR);
        std::vector<char> buf(c.size);
        EXPECT_EQ(read_http_header_clean(p.sock, buf.data(), buf.size()), c.result);
        if (c.result != 0)
            continue;
        EXPECT_EQ(std::string(buf.data()), c.header);
        char rest[64];
        size_t n = 0;
        std::string left;
        // Whatever the reader did not consume comes out here. A reader that fetched larger blocks
        // would return the right header yet lose part of "BODY".
        while (T(p.sock)->read(p.sock, rest, sizeof(rest), &n) == 0)
            left.append(rest, n);
        EXPECT_EQ(left, c.rest);
    }
}

// With no caller storage the header is still consumed and judged, but only the result code comes
// back. A null socket is an argument error.
TEST(HttpHeaderClean, NullBufferUsesItsOwn) {
    PairSocket p;
    p.feed("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(read_http_header_clean(p.sock, nullptr, 0), 0);
    EXPECT_EQ(read_http_header_clean(nullptr, nullptr, 0), EINVAL);
}

TEST(HttpHeader, SplitsHeaderFromBodyStart) {
    PairSocket p;
    p.feed("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody");
    char buf[256];
    size_t header = 0, start = 0, body = 0;
    // The whole reply arrives in one read, body included.
    ASSERT_TRUE(zvtest::wait_readable(p.fds[0], 5000));
    // Readable means only that the first bytes are there; the pause gives the rest time to arrive,
    // because the body count below depends on a single read.
    usleep(20000);
    ASSERT_EQ(read_http_header(p.sock, buf, sizeof(buf), &header, &start, &body), 1);
    // The blank line is cut off the text: 15 characters, a line break of 2 and "A: b" make 21. The
    // 4 bytes of the final break put the body at 25.
    EXPECT_STREQ(buf, "HTTP/1.1 200 OK\r\nA: b");
    EXPECT_EQ(header, 21u);
    EXPECT_EQ(start, 25u);
    EXPECT_EQ(body, 4u);
    EXPECT_EQ(std::string(buf + start, body), "body");

    PairSocket small;
    small.feed("HTTP/1.1 200 OK\r\nno end of header here");
    char tiny[16];
    // Sixteen bytes fill up before a blank line is seen, which gives 0 rather than 1. The three
    // output pointers may be null.
    EXPECT_EQ(read_http_header(small.sock, tiny, sizeof(tiny), nullptr, nullptr, nullptr), 0);
}

// Runs of separators count as one, and those at either end produce no empty piece. The result is
// the number of slots filled, so four words with two slots give 2.
TEST(SplitHeadParams, StoresPiecesUpToTheGivenSlots) {
    struct Case {
        const char *text;
        int result;
        const char *a;
        const char *b;
    } cases[] = {
        {"HTTP/1.1 200 Connection established", 2, "HTTP/1.1", "200"},
        {"  lead  trail", 2, "lead", "trail"},
        {"single", 1, "single", nullptr},
        {"", 0, nullptr, nullptr},
        {"tail   ", 1, "tail", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The pieces point into the text itself and are terminated there, so the splitter needs a
        // writable copy.
        std::string copy = c.text;
        char *a = nullptr, *b = nullptr;
        // A null slot ends the list; the cast gives it the same pointer type as the real slots.
        EXPECT_EQ(split_head_params(copy.data(), ' ', &a, &b, static_cast<char **>(nullptr)),
                  c.result);
        if (c.a) {
            EXPECT_STREQ(a, c.a);
        }
        if (c.b) {
            EXPECT_STREQ(b, c.b);
        }
    }
}

// A NUL separator once found the terminator and walked on past the text.
TEST(SplitHeadParams, NulSeparatorSplitsNothing) {
    char text[] = "one piece";
    char *a = nullptr, *b = nullptr;
    EXPECT_EQ(split_head_params(text, '\0', &a, &b, static_cast<char **>(nullptr)), 1);
    // The piece starts at the text's own first byte and nothing in the text is overwritten.
    EXPECT_EQ(a, text);
    EXPECT_EQ(b, nullptr);
    EXPECT_STREQ(text, "one piece");
    char empty[] = "";
    EXPECT_EQ(split_head_params(empty, '\0', &a, static_cast<char **>(nullptr)), 0);
}

// The name matches in either case but only at the start of a line, so X-Content-Length does not
// count. A number too large for the type is held at LLONG_MAX, and -1 means no length, which keeps
// it apart from a real 0.
TEST(HttpHeaderContentLength, ReadsTheFirstLengthField) {
    struct Case {
        const char *header;
        long long length;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 12},
        {"HTTP/1.1 200 OK\r\ncontent-length:\t0007\r\n", 7},
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 0\r\n", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n", LLONG_MAX},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n", -1},
        {"Content-Length: 5\r\n", -1}, // not after a line break: the status line
        {"HTTP/1.1 200 OK\r\n\r\n", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(http_header_content_length(c.header), c.length);
    }
    EXPECT_EQ(http_header_content_length(nullptr), -1);
}

TEST(HttpHeaderDiscard, DropsExactlyTheBody) {
    PairSocket p;
    p.feed("0123456789NEXT");
    // Ten is not a multiple of 3, so dropping whole pieces of 3 would reach 12 and swallow "NE".
    // Finding "NEXT" intact shows that the count is exact.
    EXPECT_EQ(http_header_discard(p.sock, 10, 3), 0);
    char rest[8] = {};
    size_t n = 0;
    ASSERT_EQ(T(p.sock)->read(p.sock, rest, 4, &n), 0);
    EXPECT_EQ(std::string(rest, n), "NEXT");
    p.close_peer();
    EXPECT_EQ(http_header_discard(p.sock, 5, 1024), ETIMEDOUT) << "the peer closed early";
}

} // namespace

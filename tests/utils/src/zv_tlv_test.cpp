/*
 * Checks the entry codec byte by byte against literal wire images, in both directions. An entry is
 * a header followed by its value, and the header's length counts the header itself: two bytes for
 * types below 128 with up to 253 value bytes, otherwise four. A record carries a buffer, a
 * position, a state and a message. The first failure stays in the state and blocks later calls, so
 * the tests start a fresh record for nearly every error they provoke. Piecewise entries must run
 * header, then data, then end, and the last test mixes them with whole-entry writes and reads
 * everything back.
 */
#include "zv_tlv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zv_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes only the bytes before the current position, so the untouched tail of a larger buffer does
// not enter the comparison.
Bytes bytes_of(const zv_tlv_t &t) {
    return Bytes(t.buf, t.buf + t.pos);
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The values wrap modulo 256, so a long value repeats its pattern every 256 bytes.
Bytes filled(size_t n, uint8_t first = 0) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// A codec record over its own buffer of |size| bytes.
struct Tlv {
    // The record points into this vector, so resizing the vector or copying the struct would leave
    // t aimed at the wrong storage.
    Bytes buf;
    zv_tlv_t t;
    // The 0xEE fill makes a stray write visible: a byte the codec should not touch must still read
    // 0xEE.
    explicit Tlv(size_t size) : buf(size, 0xEE) { EXPECT_EQ(zv_tlv_init(&t, buf.data(), size), 0); }
    // Works on a copy of the wire bytes. An empty wire gives a record of size 0, which init must
    // accept too; reading from it then reports EEND.
    explicit Tlv(const Bytes &wire) : buf(wire) {
        EXPECT_EQ(zv_tlv_init(&t, buf.data(), static_cast<uint32_t>(buf.size())), 0);
    }
};

struct WriteCase {
    uint32_t type;
    size_t len;
    Bytes header;
};

TEST(ZvTlvWrite, HeaderVectors) {
    // The rows sit on the limits of both header forms. Type 127 with 253 bytes totals 255, the
    // most a one-byte length can hold. One byte more needs the long form: 254 + 4 = 258, written
    // 0x01 0x02. In the long form the top bit of the first byte is a flag and 15 bits remain for
    // the type, so 300 (0x012C) becomes 0x81 0x2C. The largest value is 65531, because 65531 + 4 =
    // 65535.
    const WriteCase cases[] = {
        {1, 3, {0x01, 0x05}},
        {0, 0, {0x00, 0x02}},
        {127, 253, {0x7F, 0xFF}},
        {1, 254, {0x80, 0x01, 0x01, 0x02}},
        {128, 0, {0x80, 0x80, 0x00, 0x04}},
        {300, 1, {0x81, 0x2C, 0x00, 0x05}},
        {32767, 2, {0xFF, 0xFF, 0x00, 0x06}},
        {2, 65531, {0x80, 0x02, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        // With no spare byte, a space check that is off by one would refuse an entry that fits.
        Tlv w(c.header.size() + c.len);
        Bytes value = filled(c.len, 0x30);
        ASSERT_EQ(zv_tlv_write(&w.t, c.type, "T", static_cast<uint32_t>(c.len), value.data()), 0)
            << c.type << "/" << c.len << ": " << w.t.msg;
        EXPECT_EQ(bytes_of(w.t), cat(c.header, value)) << c.type << "/" << c.len;
        EXPECT_EQ(w.t.pos, w.t.size); // exactly to the last byte
    }
}

TEST(ZvTlvWrite, AbcIsFiveBytes) {
    Tlv w(16);
    ASSERT_EQ(zv_tlv_write(&w.t, 1, "name", 3, "abc"), 0);
    EXPECT_EQ(bytes_of(w.t), (Bytes{0x01, 0x05, 'a', 'b', 'c'}));
}

TEST(ZvTlvWrite, RangeErrors) {
    Tlv a(16);
    // 32768 needs a sixteenth bit, which the header uses as its flag. The message shows the type
    // in hex, hence 8000.
    EXPECT_EQ(zv_tlv_write(&a.t, 32768, "big", 0, nullptr), ERANGE);
    EXPECT_STREQ(a.t.msg, "TLV Error (ERANGE) writing invalid type big:8000");
    Tlv b(16);
    // 65532 + 4 no longer fits the 16-bit total. The value argument is only two bytes long, so the
    // range must be refused before the value is read.
    EXPECT_EQ(zv_tlv_write(&b.t, 1, "long", 65532, "x"), ERANGE);
    EXPECT_STREQ(b.t.msg, "TLV Error (ERANGE) writing type long:1 with invalid len 65532");
    EXPECT_EQ(b.t.pos, 0u);
}

TEST(ZvTlvWrite, OverflowIsStickyAndWritesNothing) {
    Tlv w(5);
    ASSERT_EQ(zv_tlv_write(&w.t, 1, "a", 2, "ab"), 0); // 4 bytes
    // One byte is left and even an empty entry needs two, so nothing may be written, not even half
    // a header.
    EXPECT_EQ(zv_tlv_write(&w.t, 1, "b", 0, nullptr), EBUFFER);
    EXPECT_STREQ(w.t.msg, "TLV Error (EBUFFER) insufficient space to write type b:1 with len 0 at "
                          "offset 4/5");
    EXPECT_EQ(w.t.pos, 4u);
    EXPECT_EQ(w.buf[4], 0xEE);
    // Every later call returns the first failure and does nothing.
    EXPECT_EQ(zv_tlv_write(&w.t, 2, "c", 0, nullptr), EBUFFER);
    EXPECT_EQ(zv_tlv_write_hdr(&w.t, 2, "c", 0), EBUFFER);
    uint16_t type = 0;
    EXPECT_EQ(zv_tlv_peek(&w.t, &type, nullptr), EBUFFER);
    EXPECT_EQ(w.t.pos, 4u);

    // A completely full buffer is reported with a different text than one that has a few bytes
    // left but too few.
    Tlv full(4);
    ASSERT_EQ(zv_tlv_write(&full.t, 1, "a", 2, "ab"), 0);
    EXPECT_EQ(zv_tlv_write(&full.t, 1, "b", 0, nullptr), EBUFFER);
    EXPECT_STREQ(full.t.msg, "TLV Error (EBUFFER) attempt to write type b:1 with len 0 at past end "
                             "of buffer at offset 4/4");
}

TEST(ZvTlvWriteStr, CutsToFitAndContinuesWithoutLoss) {
    // 5 bytes left: header and "he" and a zero byte.
    Tlv w(5);
    // On input pos is the offset in the text to start from; on return it is the offset to go on
    // from.
    size_t pos = 0;
    ASSERT_EQ(zv_tlv_writestr_to(&w.t, 1, "s", "hello", &pos), 0);
    EXPECT_EQ(bytes_of(w.t), (Bytes{0x01, 0x05, 'h', 'e', 0x00}));
    // The next entry starts at the first byte not written.
    EXPECT_EQ(pos, 2u);

    // Writing on in small buffers gives back the whole text.
    std::string joined = "he";
    // Each round carries two characters: pos goes 2, 4, 6. The terminating zero counts as written
    // once it is reached, so the end shows as 6, one more than strlen, and that stops the loop.
    // The pos > 0 test keeps the index pos - 1 in range.
    while (pos <= strlen("hello") && pos > 0 && "hello"[pos - 1] != '\0') {
        Tlv more(5);
        ASSERT_EQ(zv_tlv_writestr_to(&more.t, 1, "s", "hello", &pos), 0);
        // Reading the value as a C string works because each piece ends in its own zero byte, even
        // when the text was cut.
        joined += reinterpret_cast<const char *>(more.buf.data() + 2);
    }
    EXPECT_EQ(joined, "hello");
    EXPECT_EQ(pos, 6u);
}

TEST(ZvTlvWriteStr, Vectors) {
    Tlv w(10);
    size_t pos = 0;
    ASSERT_EQ(zv_tlv_writestr_to(&w.t, 1, "s", "hello", &pos), 0);
    EXPECT_EQ(bytes_of(w.t), (Bytes{0x01, 0x08, 'h', 'e', 'l', 'l', 'o', 0x00}));
    EXPECT_EQ(pos, 6u);

    Tlv from(16);
    // Starting at offset 3 leaves "lo" and the zero: 2 + 3 = 5 bytes in all.
    size_t mid = 3;
    ASSERT_EQ(zv_tlv_writestr_to(&from.t, 2, "s", "hello", &mid), 0);
    EXPECT_EQ(bytes_of(from.t), (Bytes{0x02, 0x05, 'l', 'o', 0x00}));

    Tlv big(16);
    // Type 200 forces the long header although the value is short. A null position means the text
    // is written from its start.
    ASSERT_EQ(zv_tlv_writestr_to(&big.t, 200, "s", "ab", nullptr), 0);
    EXPECT_EQ(bytes_of(big.t), (Bytes{0x80, 0xC8, 0x00, 0x07, 'a', 'b', 0x00}));

    std::string text(300, 'x');
    Tlv lng(400);
    pos = 0;
    ASSERT_EQ(zv_tlv_writestr_to(&lng.t, 1, "s", text.c_str(), &pos), 0);
    // 300 characters and the zero make 301 value bytes; with the long header that is 305, or
    // 0x0131.
    EXPECT_EQ(lng.t.pos, 4u + 301u);
    EXPECT_EQ(Bytes(lng.buf.begin(), lng.buf.begin() + 4), (Bytes{0x80, 0x01, 0x01, 0x31}));
    EXPECT_EQ(pos, 301u);

    // A long text in a room of at most 257 bytes takes a short header.
    Tlv mid_room(200);
    pos = 0;
    ASSERT_EQ(zv_tlv_writestr_to(&mid_room.t, 1, "s", text.c_str(), &pos), 0);
    EXPECT_EQ(mid_room.buf[0], 0x01);
    EXPECT_EQ(mid_room.buf[1], 200);
    EXPECT_EQ(mid_room.buf[199], 0x00);
    EXPECT_EQ(pos, 197u);
}

TEST(ZvTlvWriteStr, ValueNeverExceedsMaximum) {
    std::string text(70000, 'y');
    // The buffer is larger than any entry can be, so the 16-bit total sets the cut: 65535 - 4 =
    // 65531 value bytes, of which the last is the zero and 65530 are text.
    Tlv w(70010);
    size_t pos = 0;
    ASSERT_EQ(zv_tlv_writestr_to(&w.t, 1, "s", text.c_str(), &pos), 0);
    EXPECT_EQ(w.t.pos, 65535u);
    EXPECT_EQ(w.buf[65534], 0x00);
    EXPECT_EQ(pos, 65530u);
}

TEST(ZvTlvWriteStr, Errors) {
    // A header alone is not enough; there must be room for the zero byte as well. Two bytes fail
    // for a short header and four for a long one.
    Tlv tiny(2);
    EXPECT_EQ(zv_tlv_writestr_to(&tiny.t, 1, "s", "x", nullptr), EBUFFER);
    Tlv four(4);
    EXPECT_EQ(zv_tlv_writestr_to(&four.t, 128, "s", "x", nullptr), EBUFFER);
    // Room for the zero but for no character still counts as success, so a return of 0 does not
    // prove that any text was written.
    Tlv three(3);
    EXPECT_EQ(zv_tlv_writestr_to(&three.t, 1, "s", "xyz", nullptr), 0);
    EXPECT_EQ(bytes_of(three.t), (Bytes{0x01, 0x03, 0x00}));
    Tlv range(8);
    EXPECT_EQ(zv_tlv_writestr_to(&range.t, 40000, "s", "x", nullptr), ERANGE);
    Tlv past(8);
    // Offset 9 lies beyond both the single character and its terminator.
    size_t pos = 9;
    EXPECT_EQ(zv_tlv_writestr_to(&past.t, 1, "s", "x", &pos), EINVAL);
}

TEST(ZvTlvPiecewiseWrite, AppendsMakeOneEntry) {
    Tlv w(16);
    // The length is fixed here, before any data arrives; the appends must add up to exactly 4
    // bytes.
    ASSERT_EQ(zv_tlv_write_hdr(&w.t, 1, "p", 4), 0);
    EXPECT_EQ(w.t.state, EINPROGRESS);
    // An open entry blocks whole-entry writes.
    EXPECT_EQ(zv_tlv_write(&w.t, 2, "q", 0, nullptr), EINPROGRESS);
    EXPECT_EQ(zv_tlv_append(&w.t, "ab", 2), 0);
    EXPECT_EQ(zv_tlv_append(&w.t, "cd", 2), 0);
    EXPECT_EQ(zv_tlv_write_end(&w.t), 0);
    EXPECT_EQ(bytes_of(w.t), (Bytes{0x01, 0x06, 'a', 'b', 'c', 'd'}));
    // Closing clears EINPROGRESS, and the refused write above has left no lasting error behind.
    EXPECT_EQ(zv_tlv_write(&w.t, 2, "q", 1, "z"), 0);
}

TEST(ZvTlvPiecewiseWrite, Errors) {
    Tlv shortw(16);
    ASSERT_EQ(zv_tlv_write_hdr(&shortw.t, 1, "p", 4), 0);
    EXPECT_EQ(zv_tlv_append(&shortw.t, "ab", 2), 0);
    // Only 2 of the 4 announced bytes were appended, so the entry cannot be closed.
    EXPECT_EQ(zv_tlv_write_end(&shortw.t), EINVAL);

    Tlv over(16);
    ASSERT_EQ(zv_tlv_write_hdr(&over.t, 1, "p", 3), 0);
    EXPECT_EQ(zv_tlv_append(&over.t, "ab", 2), 0);
    // The limit is the end of the entry, 2 + 3 = 5, and not the 16 bytes of the buffer; the
    // message therefore says 4/5.
    EXPECT_EQ(zv_tlv_append(&over.t, "cd", 2), EBUFFER);
    EXPECT_STREQ(over.t.msg,
                 "TLV Error (EBUFFER) insufficient space to append with len 2 at offset 4/5");

    Tlv nohdr(16);
    EXPECT_EQ(zv_tlv_append(&nohdr.t, "ab", 2), EINVAL);
    Tlv noopen(16);
    EXPECT_EQ(zv_tlv_write_end(&noopen.t), EINVAL);
    EXPECT_STREQ(noopen.t.msg,
                 "TLV Error (EINVAL) Trying to close a tlv entry when not in progress.");

    Tlv hdrfit(5);
    // Room for the whole entry is checked when the header is written: 2 + 4 = 6 does not fit in 5.
    EXPECT_EQ(zv_tlv_write_hdr(&hdrfit.t, 1, "p", 4), EBUFFER);
}

TEST(ZvTlvPiecewiseWrite, ClosingDoesNotHideAnEarlierFailure) {
    Tlv w(8);
    ASSERT_EQ(zv_tlv_write_hdr(&w.t, 1, "p", 2), 0);
    ASSERT_EQ(zv_tlv_append(&w.t, "ab", 2), 0);
    ASSERT_EQ(zv_tlv_write_end(&w.t), 0);
    // This write is lost: the record must keep saying so.
    EXPECT_EQ(zv_tlv_write(&w.t, 1, "big", 100, filled(100).data()), EBUFFER);
    EXPECT_EQ(zv_tlv_write_hdr(&w.t, 1, "p", 0), EBUFFER);
    // No entry is open, which alone would give EINVAL, but the earlier failure takes precedence.
    EXPECT_EQ(zv_tlv_write_end(&w.t), EBUFFER);
    EXPECT_EQ(w.t.state, EBUFFER);
}

TEST(ZvTlvRead, LongHeaderForSmallType) {
    // The writer would pick the short form here, but a reader must accept the long one for a small
    // type too: total 5 - 4 leaves one value byte.
    Tlv r(Bytes{0x80, 0x01, 0x00, 0x05, 0x42});
    uint16_t type = 0, len = 0;
    const uint8_t *value = nullptr;
    ASSERT_EQ(zv_tlv_readp(&r.t, &type, &len, &value), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(*value, 0x42);
    EXPECT_EQ(zv_tlv_peek(&r.t, &type, &len), EEND);
}

TEST(ZvTlvRead, MalformedHeaders) {
    const struct {
        const char *what;
        Bytes wire;
    } cases[] = {
        {"short total 1", {0x01, 0x01}},
        {"short total 0", {0x01, 0x00, 0x00}},
        {"long total 3", {0x80, 0x01, 0x00, 0x03}},
        {"short header cut", {0x01}},
        {"long header cut", {0x80, 0x01, 0x00}},
        {"short value past end", {0x01, 0x06, 'a', 'b'}},
        {"long value past end", {0x80, 0x01, 0x01, 0x00, 'a'}},
    };
    // Every reader gets its own record, since after one failure a shared record would just repeat
    // the stored error.
    for (const auto &c : cases) {
        Tlv r(c.wire);
        uint16_t type, len;
        EXPECT_EQ(zv_tlv_readp(&r.t, &type, &len, nullptr), EINVAL) << c.what;
        // A refused entry is not consumed; the position still marks where the bad header begins.
        EXPECT_EQ(r.t.pos, 0u) << c.what;
        EXPECT_NE(r.t.msg[0], '\0') << c.what;
        Tlv s(c.wire);
        EXPECT_EQ(zv_tlv_skip(&s.t), EINVAL) << c.what;
        Tlv h(c.wire);
        EXPECT_EQ(zv_tlv_read_hdr(&h.t, &type, &len), EINVAL) << c.what;
    }
    Tlv s(Bytes{0x80, 0x01, 0x00, 0x03});
    EXPECT_EQ(zv_tlv_skip(&s.t), EINVAL);
    EXPECT_STREQ(s.t.msg, "TLV Error (EINVAL) invalid length in tlv header 3<4 at offset 0/4");
    // Peek does not look at the value.
    Tlv p(Bytes{0x01, 0x06, 'a'});
    uint16_t type = 0, len = 0;
    EXPECT_EQ(zv_tlv_peek(&p.t, &type, &len), 0);
    // The length comes from the header alone: 6 - 2 = 4, although a single value byte follows.
    EXPECT_EQ(len, 4);
}

// A peek that hands out a pointer to the value hands out only a value that
// lies wholly inside the buffer.
TEST(ZvTlvPeek, ValuePointerOnlyForAWholeValue) {
    struct Case {
        const char *what;
        Bytes wire;
        int rc;
        uint16_t len; // when accepted
    } cases[] = {
        {"short header, value cut", {0x01, 0x06, 'a'}, ERANGE, 0},
        {"long header, value cut", {0x80, 0x01, 0x00, 0x08, 'a', 'b', 'c'}, ERANGE, 0},
        {"long header, value missing", {0x81, 0x2C, 0xFF, 0xFF}, ERANGE, 0},
        {"value ends at the buffer's end", {0x01, 0x05, 'a', 'b', 'c'}, 0, 3},
        {"empty value", {0x01, 0x02}, 0, 0},
        {"header cut", {0x80, 0x01, 0x00}, EINVAL, 0},
        {"total below the header", {0x01, 0x01}, EINVAL, 0},
        {"nothing left", {}, EEND, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Tlv r(c.wire);
        uint16_t type = 0, len = 0;
        // Starts as some non-null address, so the null check below can only pass if the peek
        // cleared the pointer itself.
        const uint8_t *value = reinterpret_cast<const uint8_t *>(&r);
        // A cut value gives ERANGE here, whereas zv_tlv_readp answers EINVAL for the same kind of
        // input.
        EXPECT_EQ(zv_tlv_peek2(&r.t, &type, &len, &value), c.rc);
        EXPECT_EQ(r.t.pos, 0u);
        if (c.rc == 0) {
            EXPECT_EQ(len, c.len);
            // The top bit of the first byte tells the header size, 4 with it and 2 without.
            EXPECT_EQ(value, r.buf.data() + (r.buf[0] & 0x80 ? 4 : 2));
            ASSERT_LE(value + len, r.buf.data() + r.buf.size());
        } else if (c.rc == ERANGE) {
            EXPECT_EQ(value, nullptr);
            EXPECT_NE(std::string(r.t.msg).find("ERANGE"), std::string::npos) << r.t.msg;
            // Sticky, as every failed peek.
            EXPECT_EQ(zv_tlv_peek(&r.t, &type, &len), ERANGE);
        }
    }
}

TEST(ZvTlvRead, ExactSizeOnly) {
    Tlv r(Bytes{0x07, 0x04, 0xAA, 0xBB, 0x08, 0x03, 0xCC});
    uint8_t dst[4] = {0, 0, 0, 0};
    // The size passed in must equal the value length. Neither a larger nor a smaller one copies
    // part of the value or moves the position.
    EXPECT_EQ(zv_tlv_read(&r.t, dst, 4), EINVAL);
    EXPECT_STREQ(r.t.msg, "TLV Error (EINVAL) buffer supplied to large (4>2) at offset 0/7 for "
                          "type 7");
    EXPECT_EQ(r.t.pos, 0u);
    EXPECT_EQ(dst[0], 0);

    Tlv small(Bytes{0x07, 0x04, 0xAA, 0xBB});
    EXPECT_EQ(zv_tlv_read(&small.t, dst, 1), EINVAL);
    EXPECT_EQ(small.t.pos, 0u);
    EXPECT_EQ(dst[1], 0);

    Tlv ok(Bytes{0x07, 0x04, 0xAA, 0xBB, 0x08, 0x03, 0xCC});
    ASSERT_EQ(zv_tlv_read(&ok.t, dst, 2), 0);
    EXPECT_EQ(dst[0], 0xAA);
    EXPECT_EQ(dst[1], 0xBB);
    EXPECT_EQ(dst[2], 0);
    ASSERT_EQ(zv_tlv_read(&ok.t, dst, 1), 0);
    EXPECT_EQ(dst[0], 0xCC);
    EXPECT_EQ(zv_tlv_read(&ok.t, dst, 1), EEND);
}

TEST(ZvTlvRead, EndIsSticky) {
    Tlv r(Bytes{0x01, 0x02});
    // The 9s differ from what the entry holds, so the checks show that peek really stored both
    // results, including the zero length.
    uint16_t type = 9, len = 9;
    ASSERT_EQ(zv_tlv_peek(&r.t, &type, &len), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(len, 0);
    ASSERT_EQ(zv_tlv_skip(&r.t), 0);
    EXPECT_EQ(zv_tlv_peek(&r.t, &type, &len), EEND);
    EXPECT_EQ(zv_tlv_peek(&r.t, &type, &len), EEND);
    EXPECT_EQ(zv_tlv_readp(&r.t, &type, &len, nullptr), EEND);
    uint8_t d;
    EXPECT_EQ(zv_tlv_read(&r.t, &d, 1), EEND);
}

TEST(ZvTlvPiecewiseRead, ExtractsAndCloses) {
    Tlv r(Bytes{0x05, 0x07, 'a', 'b', 'c', 'd', 'e', 0x06, 0x03, 'z'});
    uint16_t type = 0, len = 0;
    ASSERT_EQ(zv_tlv_read_hdr(&r.t, &type, &len), 0);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(len, 5);
    // The open entry must be closed first. The error sticks, so the rest of the test uses a second
    // record over the same bytes.
    EXPECT_EQ(zv_tlv_read_hdr(&r.t, &type, &len), EINVAL);
    EXPECT_STREQ(r.t.msg, "TLV Error (EINVAL) Double header read.");

    Tlv q(Bytes{0x05, 0x07, 'a', 'b', 'c', 'd', 'e', 0x06, 0x03, 'z'});
    ASSERT_EQ(zv_tlv_read_hdr(&q.t, &type, &len), 0);
    // The zero fill terminates the two extracted bytes, as extract adds no terminator that the
    // test could count on.
    char part[4] = {};
    EXPECT_EQ(zv_tlv_extract(&q.t, part, 0), 0);
    ASSERT_EQ(zv_tlv_extract(&q.t, part, 2), 0);
    EXPECT_STREQ(part, "ab");
    // Leaving the rest unread: closing moves to the next entry.
    ASSERT_EQ(zv_tlv_read_end(&q.t), 0);
    ASSERT_EQ(zv_tlv_read_hdr(&q.t, &type, &len), 0);
    EXPECT_EQ(type, 6);
    ASSERT_EQ(zv_tlv_extract(&q.t, part, 1), 0);
    EXPECT_EQ(part[0], 'z');
    // EEND here means the end of the entry, not of the buffer. It is stored in the state, and a
    // further extract returns EINVAL without replacing it.
    EXPECT_EQ(zv_tlv_extract(&q.t, part, 1), EEND);
    EXPECT_EQ(q.t.state, EEND);
    EXPECT_EQ(zv_tlv_extract(&q.t, part, 1), EINVAL);
    EXPECT_EQ(q.t.state, EEND); // unchanged
    // Closing clears the EEND left by the used-up entry, so the next header read judges the buffer
    // afresh.
    ASSERT_EQ(zv_tlv_read_end(&q.t), 0);
    EXPECT_EQ(zv_tlv_read_hdr(&q.t, &type, &len), EEND);
    // EEND at the buffer's end has no entry to move to: closing must not rewind.
    EXPECT_EQ(zv_tlv_read_end(&q.t), 0);
    EXPECT_EQ(q.t.pos, 10u);
    EXPECT_EQ(zv_tlv_peek(&q.t, &type, &len), EEND);
}

TEST(ZvTlvPiecewiseRead, Errors) {
    Tlv r(Bytes{0x05, 0x04, 'a', 'b'});
    char part[4];
    EXPECT_EQ(zv_tlv_extract(&r.t, part, 1), EINVAL);
    // Extracting without an open entry is refused but not remembered, so the header read below
    // still works on this record.
    EXPECT_EQ(r.t.state, 0);
    uint16_t type, len;
    ASSERT_EQ(zv_tlv_read_hdr(&r.t, &type, &len), 0);
    // Asking for more than the entry has left fails as a whole instead of returning the 2 bytes
    // that exist.
    EXPECT_EQ(zv_tlv_extract(&r.t, part, 3), EINVAL);
    EXPECT_STREQ(r.t.msg,
                 "TLV Error (EINVAL) insufficient space to read value (3>2) at offset 2/4");

    Tlv closed(Bytes{0x05, 0x02});
    EXPECT_EQ(zv_tlv_read_end(&closed.t), EINVAL);
}

TEST(ZvTlvRoundTrip, RandomEntries) {
    // The fixed seed gives the same entries in every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::vector<std::pair<uint16_t, Bytes>> entries;
    // 400 entries of at most 1999 + 4 bytes need 801200 bytes, so one MiB cannot run out.
    Bytes buf(1 << 20);
    zv_tlv_t w;
    zv_tlv_init(&w, buf.data(), static_cast<uint32_t>(buf.size()));
    for (int i = 0; i < 400; ++i) {
        // Half of the draws stay below 128, so both header forms occur often; the lengths fall on
        // both sides of 253 for the same reason.
        uint16_t type = static_cast<uint16_t>(rng() % 2 ? rng() % 128 : rng() % 32768);
        size_t len = rng() % 4 == 0 ? rng() % 2000 : rng() % 300;
        Bytes v = filled(len, static_cast<uint8_t>(rng()));
        if (i % 3 == 0) {
            ASSERT_EQ(zv_tlv_write_hdr(&w, type, "h", static_cast<uint32_t>(len)), 0);
            // For lengths 0 and 1 the first half is empty, so appends of zero bytes are covered as
            // well.
            size_t half = len / 2;
            ASSERT_EQ(zv_tlv_append(&w, v.data(), static_cast<uint32_t>(half)), 0);
            ASSERT_EQ(zv_tlv_append(&w, v.data() + half, static_cast<uint32_t>(len - half)), 0);
            ASSERT_EQ(zv_tlv_write_end(&w), 0);
        } else {
            ASSERT_EQ(zv_tlv_write(&w, type, "w", static_cast<uint32_t>(len), v.data()), 0);
        }
        entries.emplace_back(type, v);
    }
    zv_tlv_t r;
    // The reader is bounded by what was written, not by the buffer size; otherwise the zero bytes
    // behind the last entry would be read as a bad header.
    zv_tlv_init(&r, buf.data(), w.pos);
    for (const auto &[type, value] : entries) {
        uint16_t t = 0, l = 0;
        // A peek must not move the position: the readp that follows has to return the same entry.
        ASSERT_EQ(zv_tlv_peek(&r, &t, &l), 0);
        EXPECT_EQ(t, type);
        const uint8_t *p = nullptr;
        ASSERT_EQ(zv_tlv_readp(&r, &t, &l, &p), 0);
        ASSERT_EQ(l, value.size());
        EXPECT_EQ(Bytes(p, p + l), value);
    }
    EXPECT_EQ(zv_tlv_peek(&r, nullptr, nullptr), EEND);
}

} // namespace

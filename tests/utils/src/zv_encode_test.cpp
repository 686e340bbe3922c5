/*
 * Checks the zv text helpers by their results: Base16 and Base64 coding, UTF-8 checking and
 * repair, UTF-16 conversion, UUID text and wildcard matching. Encoders are held against fixed
 * vectors and then fed back through the matching decoders, while edge cases sit in tables that
 * pair an input and its output room with a return code and the expected text. The tests don't
 * depend on each other's order or data. Those built on EncodeTest also look at captured log lines,
 * and googletest makes a new fixture for each of them, so lines from one test can't satisfy
 * another.
 */
#include "zv_encode_internal.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/zv_log_fixture.h"

namespace {

// Routes the logger to a callback so that error lines can be checked.
class EncodeTest : public ::testing::Test {
protected:
    zvtest::LogCapture logs_;

    bool logged(const std::string &needle) { return logs_.count(needle) > 0; }
    bool nothing_logged() { return logs_.lines().empty(); }
};

// Builds the string from an explicit length, so zero bytes in decoded data are kept and count in
// comparisons. A decoder that emits a stray zero byte then fails the match instead of being hidden
// by C string rules.
std::string bytes_of(const unsigned char *p, size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

// RFC 4648 section 10 test vectors.
const struct {
    const char *plain;
    const char *b16;
    const char *b64;
    // Same text as b64 without the "=" padding. None of these inputs yields the two characters in
    // which the alphabets differ, so Base64AlphabetEnds covers that difference.
    const char *b64url;
} k_rfc4648[] = {
    {"", "", "", ""},
    {"f", "66", "Zg==", "Zg"},
    {"fo", "666F", "Zm8=", "Zm8"},
    {"foo", "666F6F", "Zm9v", "Zm9v"},
    {"foob", "666F6F62", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "666F6F6261", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "666F6F626172", "Zm9vYmFy", "Zm9vYmFy"},
};

/* ---- Base16 ------------------------------------------------------------ */

TEST_F(EncodeTest, Base16Vectors) {
    for (const auto &v : k_rfc4648) {
        SCOPED_TRACE(v.plain);
        char text[32];
        size_t n = strlen(v.plain);
        ASSERT_EQ(0, zv_str_buf_to_base16(v.plain, n, text, sizeof text));
        EXPECT_STREQ(v.b16, text);
        unsigned char out[16];
        // The preset 99 is a length no vector has. For the empty vector the expected length is 0,
        // so a decoder that forgot to store it would be caught here.
        size_t out_len = 99;
        // SIZE_MAX as input length means "up to the terminator", so the caller needs no strlen.
        ASSERT_EQ(0, zv_str_base16_to_buf(v.b16, SIZE_MAX, out, sizeof out, &out_len));
        EXPECT_EQ(n, out_len);
        EXPECT_EQ(v.plain, bytes_of(out, out_len));
    }
}

TEST_F(EncodeTest, Base16EdgesAndErrors) {
    const unsigned char in[] = {0x00, 0xAB};
    // Two bytes give four digits plus the terminator, so 5 is the exact fit and the call with 4
    // below has to fail.
    char text[5];
    EXPECT_EQ(0, zv_str_buf_to_base16(in, 2, text, 5));
    EXPECT_STREQ("00AB", text);
    EXPECT_EQ(EBUFFER, zv_str_buf_to_base16(in, 2, text, 4));

    unsigned char out[4] = {0, 0, 0, 0};
    size_t out_len = 0;
    EXPECT_EQ(0, zv_str_base16_to_buf("ab", 2, out, sizeof out, &out_len));
    EXPECT_EQ(0xAB, out[0]);
    EXPECT_EQ(0, zv_str_base16_to_buf("AB", 2, out, sizeof out, nullptr));
    EXPECT_EQ(0xAB, out[0]);
    // The out length is reported before the checks.
    EXPECT_EQ(EINVAL, zv_str_base16_to_buf("abc", SIZE_MAX, out, sizeof out, &out_len));
    // Three digits hold one whole byte (3 / 2 = 1), and that count is stored even though the odd
    // length is refused.
    EXPECT_EQ(1u, out_len);
    EXPECT_EQ(EBUFFER, zv_str_base16_to_buf("00112233AA", SIZE_MAX, out, sizeof out, &out_len));
    // Ten digits need 5 bytes and out has 4. The stored length tells the caller how much room a
    // second attempt needs.
    EXPECT_EQ(5u, out_len);
    // Only the given length is read.
    EXPECT_EQ(0, zv_str_base16_to_buf("12zz", 2, out, sizeof out, &out_len));
    EXPECT_EQ(0x12, out[0]);
    // Must stay ahead of the bad-digit call below, which does log. It shows that odd lengths and
    // short buffers are reported through the return code alone.
    EXPECT_TRUE(nothing_logged());

    EXPECT_EQ(EINVAL, zv_str_base16_to_buf("zz", 2, out, sizeof out, &out_len));
    EXPECT_TRUE(logged("ERR Invalid char in hex string: 'z' (0x7A)"));
    EXPECT_EQ(EINVAL, zv_str_base16_to_buf(nullptr, 2, out, sizeof out, &out_len));
}

TEST(Encode, Base16LookupAgreesWithDigitValue) {
    // Every byte, so a sign-extended index (bytes above 0x7F) would show.
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        // Works the value out independently of the table: 'B' is lowered to 'b' and gives 1 + 10 =
        // 11, '7' gives 7, and a byte that is no hex digit gives -1. The loop variable stays an
        // int from 0 to 255, which the ctype functions require.
        int want = isxdigit(c) ? (isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10)) : -1;
        EXPECT_EQ(want, zv_str_base16_lookup[c]);
        // Where char is signed, the cast turns 0x80 and above into negative values, so the
        // function has to convert back to unsigned before it uses the byte as an index.
        EXPECT_EQ(want, zv_base16_digit_value(static_cast<char>(c)));
    }
    EXPECT_STREQ("0123456789abcdef", zv_str_hex_lc_chars);
    // The lower-case digits read back through the table.
    for (int v = 0; v < 16; v++)
        EXPECT_EQ(v, zv_str_base16_lookup[static_cast<unsigned char>(zv_str_hex_lc_chars[v])]);
}

/* ---- Base64 encoding ---------------------------------------------------- */

TEST_F(EncodeTest, Base64Vectors) {
    for (const auto &v : k_rfc4648) {
        SCOPED_TRACE(v.plain);
        size_t n = strlen(v.plain);
        char text[32];
        ASSERT_EQ(0, zv_str_buf_to_base64(v.plain, n, text, sizeof text));
        EXPECT_STREQ(v.b64, text);
        // Reuses the buffer that still holds the padded text, so a missing terminator in the
        // shorter URL-safe form would leave old characters visible.
        ASSERT_EQ(0, zv_str_buf_to_base64url(v.plain, n, text, sizeof text));
        EXPECT_STREQ(v.b64url, text);

        unsigned char out[16];
        size_t out_len = 99;
        ASSERT_EQ(0, zv_str_base64_to_buf(v.b64, strlen(v.b64), out, sizeof out, &out_len));
        EXPECT_EQ(v.plain, bytes_of(out, out_len));
        // Reset before each decoder so that a length left by the previous one can't pass for its
        // result.
        out_len = 99;
        ASSERT_EQ(0, zv_str_mime_base64_to_buf(v.b64, strlen(v.b64), out, sizeof out, &out_len));
        EXPECT_EQ(v.plain, bytes_of(out, out_len));
        out_len = 99;
        ASSERT_EQ(0,
                  zv_str_base64url_to_buf(v.b64url, strlen(v.b64url), out, sizeof out, &out_len));
        EXPECT_EQ(v.plain, bytes_of(out, out_len));
    }
}

TEST(Encode, Base64AlphabetEnds) {
    // The bits regroup into sixes as 111110 111111 111110 111111, that is 62, 63, 62, 63: the last
    // two alphabet entries, where the standard form has "+/" and the URL-safe form "-_".
    const unsigned char in[] = {0xFB, 0xFF, 0xBF};
    char text[8];
    ASSERT_EQ(0, zv_str_buf_to_base64(in, 3, text, sizeof text));
    EXPECT_STREQ("+/+/", text);
    ASSERT_EQ(0, zv_str_buf_to_base64url(in, 3, text, sizeof text));
    EXPECT_STREQ("-_-_", text);
    // Two bytes leave the final group with 4 data bits, 1111, filled up with zeros to 111100 = 60,
    // which is '8'. No "=" follows in this form.
    ASSERT_EQ(0, zv_str_buf_to_base64url(in, 2, text, sizeof text));
    EXPECT_STREQ("-_8", text);

    unsigned char out[8];
    size_t out_len = 0;
    ASSERT_EQ(0, zv_str_base64url_to_buf("-_-_", 4, out, sizeof out, &out_len));
    EXPECT_EQ(bytes_of(in, 3), bytes_of(out, out_len));
    // Each decoder sticks to its own alphabet: the standard characters are an error here, not an
    // alias for "-_".
    EXPECT_EQ(EINVAL, zv_str_base64url_to_buf("+/+/", 4, out, sizeof out, &out_len));
    ASSERT_EQ(0, zv_str_base64_to_buf("+/+/", 4, out, sizeof out, &out_len));
    EXPECT_EQ(bytes_of(in, 3), bytes_of(out, out_len));
}

TEST(Encode, Base64EncodeSizes) {
    char text[8];
    EXPECT_EQ(EBUFFER, zv_str_buf_to_base64("abc", 3, text, 4)); // terminator needs a fifth
    // The room needed is 4 characters per started group of 3 bytes, plus the terminator. One, two
    // and three input bytes therefore all need 5.
    EXPECT_EQ(0, zv_str_buf_to_base64("abc", 3, text, 5));
    EXPECT_STREQ("YWJj", text);
    EXPECT_EQ(0, zv_str_buf_to_base64("ab", 2, text, 5));
    EXPECT_STREQ("YWI=", text);
    EXPECT_EQ(0, zv_str_buf_to_base64("a", 1, text, 5));
    EXPECT_STREQ("YQ==", text);
    // The URL-safe form checks the padded size too.
    EXPECT_EQ(EBUFFER, zv_str_buf_to_base64url("a", 1, text, 4));
    EXPECT_EQ(0, zv_str_buf_to_base64url("ab", 2, text, 5));
    EXPECT_STREQ("YWI", text);

    // Zero room can't even hold the terminator and counts as a bad argument, EINVAL, rather than
    // as a short buffer, EBUFFER.
    EXPECT_EQ(EINVAL, zv_str_buf_to_base64("", 0, text, 0));
    // Plants a visible character so that the empty result proves the terminator was really
    // written.
    text[0] = 'X';
    EXPECT_EQ(0, zv_str_buf_to_base64("", 0, text, 1));
    EXPECT_STREQ("", text);
    EXPECT_EQ(EINVAL, zv_str_buf_to_base64url("", 0, text, 0));
    EXPECT_EQ(EINVAL, zv_str_buf_to_base64(nullptr, 1, text, sizeof text));
    EXPECT_EQ(EINVAL, zv_str_buf_to_base64("a", 1, nullptr, 8));
}

// Every byte value, every tail length: what is encoded decodes back.
TEST(Encode, RoundTripAllBytes) {
    // Since 7 is odd, i * 7 + 3 runs through all 256 byte values before it repeats. The two extra
    // bytes let the full set appear with each tail length: 256, 257 and 258 leave remainders 1, 2
    // and 0 modulo 3.
    std::vector<unsigned char> in(256 + 2);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<unsigned char>(i * 7 + 3);
    for (size_t n = 1; n <= in.size(); n += 1) {
        SCOPED_TRACE(n);
        // Room for n / 3 + 1 groups covers a partial last group. For n = 4 that is 4 * 2 + 1 = 9,
        // exactly "xxxx" twice and the terminator; multiples of 3 get one group to spare.
        std::vector<char> text(4 * (n / 3 + 1) + 1);
        // Strict decoding wants more than 3 bytes per group of room.
        std::vector<unsigned char> out(3 * (n / 3 + 1) + 1);
        size_t out_len = 0;

        ASSERT_EQ(0, zv_str_buf_to_base64(in.data(), n, text.data(), text.size()));
        ASSERT_EQ(0, zv_str_base64_to_buf(text.data(), strlen(text.data()), out.data(), out.size(),
                                          &out_len));
        // ASSERT rather than EXPECT ends the loop at the first bad length, which SCOPED_TRACE
        // names, instead of repeating one fault for the longer inputs.
        ASSERT_EQ(n, out_len);
        ASSERT_EQ(0, memcmp(in.data(), out.data(), n));
        // The MIME decoder stops at the zero byte, so it can take SIZE_MAX where the strict call
        // above is given the true length.
        ASSERT_EQ(
            0, zv_str_mime_base64_to_buf(text.data(), SIZE_MAX, out.data(), out.size(), &out_len));
        ASSERT_EQ(n, out_len);
        ASSERT_EQ(0, memcmp(in.data(), out.data(), n));

        ASSERT_EQ(0, zv_str_buf_to_base64url(in.data(), n, text.data(), text.size()));
        ASSERT_EQ(0, zv_str_base64url_to_buf(text.data(), strlen(text.data()), out.data(),
                                             out.size(), &out_len));
        ASSERT_EQ(n, out_len);
        ASSERT_EQ(0, memcmp(in.data(), out.data(), n));

        std::vector<char> hex(2 * n + 1);
        ASSERT_EQ(0, zv_str_buf_to_base16(in.data(), n, hex.data(), hex.size()));
        // The output room is given as exactly n: Base16 decoding accepts an exact fit, unlike the
        // strict Base64 decoder.
        ASSERT_EQ(0, zv_str_base16_to_buf(hex.data(), SIZE_MAX, out.data(), n, &out_len));
        ASSERT_EQ(0, memcmp(in.data(), out.data(), n));
    }
}

/* ---- Base64 decoding ---------------------------------------------------- */

TEST_F(EncodeTest, StrictDecode) {
    // size is the output room passed to the decoder, not the length of the text, and a null want
    // marks a case that must fail. White space may split a group, but other foreign characters are
    // errors. So are an unpadded tail such as "YWJ" and a group with a single data character,
    // whose 6 bits don't make a byte.
    struct Case {
        const char *text;
        size_t size;
        int rc;
        const char *want;
    } cases[] = {
        {"YW Jj", 8, 0, "abc"},
        {"YW\r\nJj\t", 8, 0, "abc"},
        {"YQ==YWJj", 8, 0, "aabc"},     // decoding goes on after a padded group
        {"YWJj====YWJj", 16, 0, "abc"}, // a group starting with "=" ends the data
        {"", 1, 0, ""},
        {"YWJj", 4, 0, "abc"},
        {"YWJj", 3, EBUFFER, nullptr}, // the size must exceed 3 per group
        {"YWJj!", 8, EINVAL, nullptr},
        {"YWJ", 8, EINVAL, nullptr},
        {"Y===", 8, EINVAL, nullptr},
        {"YW-j", 8, EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[16];
        size_t out_len = 99;
        EXPECT_EQ(c.rc, zv_str_base64_to_buf(c.text, strlen(c.text), out, c.size, &out_len));
        if (c.want)
            EXPECT_EQ(c.want, bytes_of(out, out_len));
        else
            EXPECT_EQ(99u, out_len); // written only on success
    }
    // Stems from the "YWJj!" row. It is checked after the loop because the captured lines pile up
    // over the whole table.
    EXPECT_TRUE(logged("ERR zv_str_base64_to_buf(): illegal input char !"));

    // A zero byte inside the given length is an illegal character.
    unsigned char out[8];
    // The length is written out as 4 because strlen would stop at the embedded zero and pass 2,
    // hiding the byte under test.
    EXPECT_EQ(EINVAL, zv_str_base64_to_buf("YW\0j", 4, out, sizeof out, nullptr));
    EXPECT_EQ(EINVAL, zv_str_base64_to_buf(nullptr, 4, out, sizeof out, nullptr));
}

TEST(Encode, MimeDecode) {
    // Read this against the table in StrictDecode: the MIME form drops foreign bytes where strict
    // decoding fails, completes a short last group by itself and needs no spare byte of output.
    // One leftover character is still an error, as 6 bits are too few for a byte.
    struct Case {
        const char *text;
        size_t size;
        int rc;
        const char *want;
    } cases[] = {
        {"YW=Jj", 8, 0, "abc"}, // "=" is skipped like any other foreign byte
        {"Zm9v\r\nYmFy", 8, 0, "foobar"},
        {"Zm9v!@#YmFy", 8, 0, "foobar"},
        {"YQ", 8, 0, "a"}, // short final group is padded
        {"YWI", 8, 0, "ab"},
        {"YWJj", 3, 0, "abc"}, // exact fit is fine here
        {"YWJj", 2, EBUFFER, nullptr},
        {"YWJjYQ==", 3, EBUFFER, nullptr}, // data beyond a full output
        {"YWJjY", 8, EINVAL, nullptr},     // a lone final character
        {"====", 8, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[8];
        size_t out_len = 99;
        EXPECT_EQ(c.rc, zv_str_mime_base64_to_buf(c.text, strlen(c.text), out, c.size, &out_len));
        if (c.want)
            EXPECT_EQ(c.want, bytes_of(out, out_len));
        else
            EXPECT_EQ(99u, out_len);
    }
    // Input ends at a zero byte even when the length goes on.
    unsigned char out[8];
    size_t out_len = 0;
    // The length 9 spans both groups and the zero between them; a decoder that ran on would report
    // 6 bytes instead of 3.
    EXPECT_EQ(0, zv_str_mime_base64_to_buf("YWJj\0YWJj", 9, out, sizeof out, &out_len));
    EXPECT_EQ(3u, out_len);
}

TEST(Encode, UrlDecode) {
    // The strictest of the three decoders: white space, padding and foreign characters are all
    // errors. The room check counts started groups, so "YWI" with room for 3 is refused although
    // it yields 2 bytes; one group needs at least 4.
    struct Case {
        const char *text;
        size_t size;
        int rc;
        const char *want;
    } cases[] = {
        {"YWI", 4, 0, "ab"},           {"YQ", 4, 0, "a"},
        {"YWJj", 4, 0, "abc"},         {"YWJj", 3, EBUFFER, nullptr},
        {"YWI", 3, EBUFFER, nullptr},  {"Y", 8, EINVAL, nullptr},
        {"YWJjY", 8, EINVAL, nullptr}, {"YWI=", 8, EINVAL, nullptr},
        {"YW I", 8, EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[8];
        size_t out_len = 99;
        EXPECT_EQ(c.rc, zv_str_base64url_to_buf(c.text, strlen(c.text), out, c.size, &out_len));
        if (c.want)
            EXPECT_EQ(c.want, bytes_of(out, out_len));
        else
            EXPECT_EQ(99u, out_len);
    }
    size_t out_len = 99;
    // With no input, a null output and zero room are accepted, so callers needn't special-case
    // empty data.
    EXPECT_EQ(0, zv_str_base64url_to_buf("", 0, nullptr, 0, &out_len));
    EXPECT_EQ(0u, out_len);
}

TEST(Encode, CursorReaderAndGroups) {
    const char *text = "a!b";
    const char *cur = text;
    char c = 0;
    // The last argument 1 makes the reader skip characters outside the alphabet: the second call
    // steps over '!' and returns 'b'. The cursor moves with each call, so the order of these calls
    // matters.
    EXPECT_EQ(1, zv_str_base64_next_char(&c, &cur, text + 3, 1));
    EXPECT_EQ('a', c);
    EXPECT_EQ(1, zv_str_base64_next_char(&c, &cur, text + 3, 1));
    EXPECT_EQ('b', c);
    // At the end of input the return is 0 and the character is set to '=', the same padding that
    // fills the fourth place of the group read below.
    EXPECT_EQ(0, zv_str_base64_next_char(&c, &cur, text + 3, 1));
    EXPECT_EQ('=', c);

    cur = text;
    char group[4];
    // With 0 as the last argument nothing is skipped, so '!' takes a place in the group. The
    // result 3 counts characters really read, not the added "=". The group has no terminator,
    // hence the memcmp.
    EXPECT_EQ(3, zv_str_base64_next_chars(group, &cur, text + 3, 0));
    EXPECT_EQ(0, memcmp(group, "a!b=", 4));

    EXPECT_EQ(1, zv_str_base64_valid_char('+'));
    // The zero byte passes this check and '=' doesn't, so callers must deal with both themselves;
    // StrictDecode shows a zero byte inside the given length being refused.
    EXPECT_EQ(1, zv_str_base64_valid_char('\0'));
    EXPECT_EQ(0, zv_str_base64_valid_char('='));
    EXPECT_EQ(0, zv_str_base64_valid_char('-'));

    unsigned char out[3];
    // The function advances this write cursor by the bytes it stores, so it's set back to the
    // start of out before each new group.
    unsigned char *w = out;
    EXPECT_EQ(0, zv_str_base64_chars_to_buf("YWI=", &w, out + 3));
    EXPECT_EQ(2, w - out);
    w = out;
    EXPECT_EQ(EBUFFER, zv_str_base64_chars_to_buf("YWJj", &w, out + 2));
    // A full output isn't rolled back: two bytes are already stored and the cursor stands behind
    // them when EBUFFER is returned.
    EXPECT_EQ(2, w - out);
    w = out;
    // A leading "=" is the end-of-data mark. It succeeds without writing, so a caller has to
    // compare the cursor to notice that nothing came.
    EXPECT_EQ(0, zv_str_base64_chars_to_buf("=AAA", &w, out + 3));
    EXPECT_EQ(out, w);
    EXPECT_EQ(EINVAL, zv_str_base64_chars_to_buf("A=AA", &w, out + 3));
}

/* ---- UTF-8 checks ------------------------------------------------------- */

TEST(Utf8, FindInvalidByte) {
    // where is the offset of the returned pointer, which isn't always the offending byte. A fault
    // in the lead or second byte points at the lead; a later one points at the last good
    // continuation, so F0 9F 98 41 gives 2, not 3. Empty input returns the start, not null, so
    // callers must handle length 0 before reading null as "well-formed".
    struct Case {
        const char *bytes;
        size_t len;
        int where; // -1: well-formed
    } cases[] = {
        {"a", 1, -1},
        {"\xC3\xA9", 2, -1},
        {"\xE2\x82\xAC", 3, -1},
        {"\xF0\x9F\x98\x80", 4, -1},
        {"\xF4\x8F\xBF\xBF", 4, -1}, // U+10FFFF
        {"\xFF", 1, 0},              // never a lead byte
        {"\x80", 1, 0},              // continuation without a lead
        {"\xC0\x80", 2, 0},          // overlong
        {"\xC1\xBF", 2, 0},          // overlong
        {"\xE0\x80\x80", 3, 0},      // overlong three-byte
        {"\xED\xA0\x80", 3, 0},      // surrogate
        {"\xF0\x80\x80\x80", 4, 0},  // overlong four-byte
        {"\xF4\x90\x80\x80", 4, 0},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 4, 0},
        {"\xC3\xA9", 1, 0},     // length ends after the lead byte
        {"\xE2\x41", 2, 0},     // bad second byte
        {"\xE2\x82\x41", 3, 1}, // bad third byte: last good continuation
        {"\xE2\x82\xAC", 2, 1}, // third byte missing
        {"\xF0\x9F\x98\x41", 4, 2},
        {"\xF0\x9F\x98", 3, 2},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        // Passes the length explicitly so the trace shows just the bytes under test; some rows
        // stop short of the end of their literal.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes, c.len)));
        const char *got = zv_utf8c_find_invalid_byte(c.bytes, c.len);
        if (c.where < 0)
            EXPECT_EQ(nullptr, got);
        else
            EXPECT_EQ(c.bytes + c.where, got);
    }
}

TEST(Utf8, LengthsAndValidity) {
    // The length 10 goes past the literal, so the scan has to end at the terminator: C3 is
    // followed by the zero byte and isn't counted. A length that cuts a character, as in the next
    // line, drops that character whole.
    EXPECT_EQ(2u, zv_utf8_well_formed_length("ab\xC3", 10));
    EXPECT_EQ(0u, zv_utf8_well_formed_length("\xC3\xA9", 1));
    EXPECT_EQ(2u, zv_utf8_well_formed_length("\xC3\xA9", 2));
    EXPECT_EQ(1u, zv_utf8_well_formed_length("a\xED\xA0\x80", 10));
    EXPECT_EQ(3u, zv_utf8_well_formed_length("abcdef", 3));
    EXPECT_EQ(0u, zv_utf8_well_formed_length(nullptr, 3));

    EXPECT_EQ(1, zv_utf8_is_valid("", 0));
    EXPECT_EQ(1, zv_utf8_is_valid("a\xC3\xA9\xF0\x9F\x98\x80", SIZE_MAX));
    EXPECT_EQ(1, zv_utf8_is_valid("abc", 3));
    // The text must end at the given length, so 2 fails for "abc" while 3 passes. This call can't
    // be used to check a prefix of a longer string; SIZE_MAX means up to the terminator.
    EXPECT_EQ(0, zv_utf8_is_valid("abc", 2));
    EXPECT_EQ(0, zv_utf8_is_valid("a\xC0\x80", SIZE_MAX));
    EXPECT_EQ(0, zv_utf8_is_valid("a\xE2\x82", SIZE_MAX));
    EXPECT_EQ(0, zv_utf8_is_valid(nullptr, 10));

    EXPECT_EQ(0u, zv_utf8_len(nullptr));
    // Counts bytes, not characters; zv_utf16_len below likewise counts 16-bit units, so a
    // surrogate pair adds 2.
    EXPECT_EQ(3u, zv_utf8_len("a\xC3\xA9"));
    const uint16_t u16[] = {0x61, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(3u, zv_utf16_len(u16));
    EXPECT_EQ(0u, zv_utf16_len(nullptr));
}

TEST(Utf8, CharCountAndJumpStopAtTerminator) {
    // Characters of 1, 2, 3, 4 and 1 bytes start at offsets 0, 1, 3, 6 and 10, with the terminator
    // at 11. Jumping too far lands on that terminator, but an empty string gives null.
    const char *t = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    EXPECT_EQ(5u, zv_utf8_charlength(t));
    EXPECT_EQ(t, zv_utf8_jump_to_char(t, 0));
    EXPECT_EQ(t + 3, zv_utf8_jump_to_char(t, 2));
    EXPECT_EQ(t + 10, zv_utf8_jump_to_char(t, 4));
    EXPECT_EQ(t + 11, zv_utf8_jump_to_char(t, 50));
    EXPECT_EQ(nullptr, zv_utf8_jump_to_char("", 1));
    EXPECT_EQ(nullptr, zv_utf8_jump_to_char(nullptr, 1));
    EXPECT_EQ(0u, zv_utf8_charlength(nullptr));

    // A lead byte announcing more bytes than the text holds must not carry
    // the walk past the terminator (heap copies make ASan see any overrun).
    struct Case {
        const char *text;
        size_t chars;
    } cases[] = {{"\xF0", 1}, {"a\xFC\x80", 2}, {"\xE2\x82", 1}};
    for (const auto &c : cases) {
        // strdup allocates just the text and its terminator, so one byte read too far leaves the
        // block.
        char *heap = strdup(c.text);
        EXPECT_EQ(c.chars, zv_utf8_charlength(heap));
        EXPECT_EQ(heap + strlen(heap), zv_utf8_jump_to_char(heap, 10));
        free(heap);
    }
}

/* ---- UTF conversion ----------------------------------------------------- */

TEST(Utf, Utf8ToUtf16) {
    const char *src = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // U+1F600 lies above 0xFFFF and becomes a pair: minus 0x10000 it is 0xF600, whose upper ten
    // bits 0x3D give D83D and lower ten bits 0x200 give DE00.
    const uint16_t want[] = {0x0061, 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
    // Size query: with a null output and size 0 the call returns ERANGE and stores the room
    // needed. That is in bytes and includes the terminator, here 6 units * 2 = 12. The second call
    // then does the conversion.
    size_t size = 0;
    EXPECT_EQ(ERANGE, zv_utf8_to_utf16(src, 0, nullptr, &size));
    EXPECT_EQ(sizeof want, size);
    uint16_t out[8];
    size = sizeof out;
    ASSERT_EQ(0, zv_utf8_to_utf16(src, 0, out, &size));
    EXPECT_EQ(0, memcmp(want, out, sizeof want));

    size = 0;
    EXPECT_EQ(ERANGE, zv_utf8_to_utf16("a", 0, nullptr, &size));
    EXPECT_EQ(4u, size);
    size = 3;
    EXPECT_EQ(ERANGE, zv_utf8_to_utf16("a", 0, out, &size));
    EXPECT_EQ(4u, size);
    size = 2;
    ASSERT_EQ(0, zv_utf8_to_utf16("", 0, out, &size));
    EXPECT_EQ(0, out[0]);

    // The lenient flag changes nothing in this direction: malformed UTF-8 is refused either way,
    // even an encoded surrogate, which the lenient UTF-16 conversion can produce.
    for (const char *bad :
         {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82", "\x80", "\xFF"}) {
        for (int lenient : {0, 1}) {
            // size is both input and output, so it's restored before each call.
            size = sizeof out;
            EXPECT_EQ(EINVAL, zv_utf8_to_utf16(bad, lenient, out, &size));
        }
    }
    // A null output is accepted as a query just with size 0; claiming 4 bytes behind a null
    // pointer is an argument error.
    size = 4;
    EXPECT_EQ(EINVAL, zv_utf8_to_utf16("a", 0, nullptr, &size));
    EXPECT_EQ(EINVAL, zv_utf8_to_utf16(nullptr, 0, out, &size));
    EXPECT_EQ(EINVAL, zv_utf8_to_utf16("a", 0, out, nullptr));
}

TEST(Utf, Utf16ToUtf8) {
    // Strict mode refuses a surrogate without its partner, while lenient mode writes it as a
    // three-byte sequence of its own, D800 as ED A0 80. The literal before "a" is split because a
    // hex escape would otherwise take in the 'a' as another digit.
    struct Case {
        std::vector<uint16_t> src; // without the terminator
        int lenient;
        int rc;
        const char *want;
    } cases[] = {
        {{0x61, 0xE9, 0x20AC, 0xD83D, 0xDE00}, 0, 0, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {{0xDBFF, 0xDFFF}, 0, 0, "\xF4\x8F\xBF\xBF"},
        {{0xD800}, 0, EINVAL, nullptr},
        {{0xD800}, 1, 0, "\xED\xA0\x80"},
        {{0xD800, 0x61},
         1,
         0,
         "\xED\xA0\x80"
         "a"},
        {{0xDC00, 0xD800}, 0, EINVAL, nullptr}, // reversed pair
        {{0xDC00, 0xD800}, 1, 0, "\xED\xB0\x80\xED\xA0\x80"},
        {{}, 0, 0, ""},
    };
    for (const auto &c : cases) {
        std::vector<uint16_t> src = c.src;
        src.push_back(0);
        SCOPED_TRACE(src.size());
        size_t size = 0;
        // The size query already checks the text, so a bad sequence yields EINVAL here instead of
        // ERANGE.
        int rc = zv_utf16_to_utf8(src.data(), c.lenient, nullptr, &size);
        if (c.rc) {
            EXPECT_EQ(c.rc, rc);
            continue;
        }
        EXPECT_EQ(ERANGE, rc);
        EXPECT_EQ(strlen(c.want) + 1, size);
        std::vector<char> out(size);
        ASSERT_EQ(0, zv_utf16_to_utf8(src.data(), c.lenient, out.data(), &size));
        EXPECT_STREQ(c.want, out.data());
        // One byte short, room for the text but not for its terminator, must fail again.
        size = strlen(c.want);
        EXPECT_EQ(ERANGE, zv_utf16_to_utf8(src.data(), c.lenient, out.data(), &size));
    }
}

/* ---- Repair and ellipsis ------------------------------------------------ */

TEST(Utf8, ReplaceInvalidSequence) {
    // size goes in as the room including the terminator and comes back as the text length without
    // it. EILLUTFSTR isn't a failure to produce output: the repaired text is complete. EBUFFER
    // leaves the longest run of whole characters that fits and takes precedence, as with "a\xFF"
    // in 4 bytes, where 1 + 3 + 1 = 5 are needed. A null repl selects U+FFFD, EF BF BD.
    struct Case {
        const char *in;
        size_t size;
        const char *repl;
        int rc;
        const char *want;
    } cases[] = {
        {"a\xFF"
         "b",
         16, nullptr, EILLUTFSTR,
         "a\xEF\xBF\xBD"
         "b"},
        {"a\xE2\x82", 16, nullptr, EILLUTFSTR, "a\xEF\xBF\xBD"}, // cut character: one mark
        {"\xE2\x41", 16, nullptr, EILLUTFSTR,
         "\xEF\xBF\xBD"
         "A"},
        {"a\xC3\xA9", 16, nullptr, 0, "a\xC3\xA9"},
        {"a\xFF\xFE", 16, "?", EILLUTFSTR, "a??"},
        {"abc", 3, nullptr, EBUFFER, "ab"},
        {"a\xFF", 4, nullptr, EBUFFER, "a"},   // the mark plus terminator do not fit
        {"\xC3\xA9", 2, nullptr, EBUFFER, ""}, // a character is never split
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
        char out[16];
        // Filled with a visible character so that a result without its own terminator can't
        // compare equal by luck.
        memset(out, 'X', sizeof out);
        size_t size = c.size;
        EXPECT_EQ(c.rc, zv_utf8_replace_invalid_sequence(out, c.in, &size, c.repl,
                                                         c.repl ? strlen(c.repl) : 0));
        EXPECT_STREQ(c.want, out);
        EXPECT_EQ(strlen(c.want), size);
    }
    char out[4];
    size_t size = 0;
    EXPECT_EQ(EINVAL, zv_utf8_replace_invalid_sequence(out, "a", &size, nullptr, 0));
    size = 4;
    EXPECT_EQ(EINVAL, zv_utf8_replace_invalid_sequence(nullptr, "a", &size, nullptr, 0));
    EXPECT_EQ(EINVAL, zv_utf8_replace_invalid_sequence(out, nullptr, &size, nullptr, 0));
}

TEST(Utf8, Ellipsis) {
    // n limits characters, not bytes: the accented text with n = 4 keeps one two-byte character
    // and three dots. mode 1 puts the dots last, -1 first and 0 in the middle, where the tail gets
    // the odd character: n = 8 leaves 5, split 2 and 3. Below 3 the dots don't fit and the result
    // is null.
    struct Case {
        const char *text;
        size_t n;
        int mode;
        const char *want; // nullptr: no result
    } cases[] = {
        {"abcdefghij", 8, 1, "abcde..."},
        {"abcdefghij", 8, -1, "...fghij"},
        {"abcdefghij", 8, 0, "ab...hij"},
        {"abcdefghij", 9, 0, "abc...hij"},
        {"abcdefghij", 3, 0, "..."},
        {"abcdefghij", 10, 1, "abcdefghij"},
        {"abcdefghij", 20, 0, "abcdefghij"},
        {"abcdefghij", 2, 1, nullptr},
        {"", 5, 1, nullptr},
        {"ab\xFF", 5, 1, nullptr},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, 1, "\xC3\xA9..."},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, -1, "...\xC3\xA9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) + " n=" + std::to_string(c.n) +
                     " mode=" + std::to_string(c.mode));
        // A null buffer makes the function allocate the result, which the caller must free. With a
        // buffer it returns that same pointer, and since no buffer size is passed, the caller has
        // to provide enough room.
        char *copy = zv_utf8_compress_string_with_ellipsis(c.text, nullptr, c.n, c.mode);
        char out[32];
        char *into = zv_utf8_compress_string_with_ellipsis(c.text, out, c.n, c.mode);
        if (!c.want) {
            EXPECT_EQ(nullptr, copy);
            EXPECT_EQ(nullptr, into);
            continue;
        }
        ASSERT_NE(nullptr, copy);
        EXPECT_STREQ(c.want, copy);
        EXPECT_EQ(out, into);
        EXPECT_STREQ(c.want, out);
        free(copy);
    }
    EXPECT_EQ(nullptr, zv_utf8_compress_string_with_ellipsis(nullptr, nullptr, 5, 0));
}

/* ---- UUIDs and matching -------------------------------------------------- */

bool is_uuid_text(const char *t) {
    // Checked first so that the loop below can index all positions without running past the
    // terminator.
    if (strlen(t) != ZV_UUID_TEXT_LEN)
        return false;
    for (int i = 0; i < ZV_UUID_TEXT_LEN; i++) {
        // The groups of 8, 4, 4, 4 and 12 digits put the dashes at these four offsets; digits must
        // be lower case.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !(isdigit(t[i]) || (t[i] >= 'a' && t[i] <= 'f')))
            return false;
    }
    return true;
}

TEST(Uuid, GenerateFormatAndParse) {
    zv_uuid_t a;
    zv_uuid_t b;
    ASSERT_EQ(0, zv_uuid_init(a));
    ASSERT_EQ(0, zv_uuid_init(b));
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    // The upper half of byte 6 holds the UUID version; the lower half is random and is masked off.
    EXPECT_EQ(0x40, a[6] & 0xF0); // random (version 4)

    char text[ZV_UUID_TEXT_LEN + 1];
    ASSERT_EQ(0, zv_uuid_string(a, text));
    EXPECT_TRUE(is_uuid_text(text)) << text;

    unsigned char raw[16];
    ASSERT_EQ(0, zv_uuid_extract_raw(text, raw));
    EXPECT_EQ(0, memcmp(a, raw, 16));

    // Destroying overwrites the bytes with zeros, so the comparison with raw has to come before
    // it.
    ASSERT_EQ(0, zv_uuid_destroy(a));
    const unsigned char zero[16] = {};
    EXPECT_EQ(0, memcmp(zero, a, 16));
}

TEST(Uuid, ExtractRaw) {
    const unsigned char want[16] = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                    0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    // Parsing collects 32 hex digits and then stops, which is why trailing text passes. Too few
    // digits give ERANGE, but a bad character met before the 32nd gives EINVAL, as in the row with
    // 31 digits followed by 'g'.
    struct Case {
        const char *text;
        int rc;
    } cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", 0},
        {"123E4567E89B12D3A456426614174000", 0},
        {"1-23e4567e89b12d3a456426614174000", 0},        // '-' anywhere is skipped
        {"123e4567e89b12d3a456426614174000trailing", 0}, // rest not looked at
        {"123e4567e89b12d3a4564266141740", ERANGE},      // 30 digits
        {"", ERANGE},
        {"123e4567-e89b-12d3-a456-42661417400g", EINVAL},
        {"g", EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char raw[16] = {};
        EXPECT_EQ(c.rc, zv_uuid_extract_raw(c.text, raw));
        if (c.rc == 0) {
            EXPECT_EQ(0, memcmp(want, raw, 16));
        }
    }
    unsigned char raw[16];
    EXPECT_EQ(EINVAL, zv_uuid_extract_raw(nullptr, raw));
}

TEST(Uuid, ToBoundedBuffer) {
    char buf[48];
    size_t pos = 0;
    // 36 characters and the terminator fit 37 exactly. The position moves on by 36 and so rests on
    // the terminator, ready for appending.
    ASSERT_EQ(0, zv_uuid_to(buf, 37, &pos));
    EXPECT_EQ(36u, pos);
    EXPECT_TRUE(is_uuid_text(buf)) << buf;

    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(EBUFFER, zv_uuid_to(buf, 36, nullptr));
    // The room is checked before anything is written, so a refused call leaves the buffer as it
    // was.
    EXPECT_EQ('X', buf[0]);

    strcpy(buf, "id:");
    // Appends behind the prefix: 3 + 36 + 1 = 40 just fits, while starting at 4 needs 41 and fails
    // with the position unchanged.
    pos = 3;
    ASSERT_EQ(0, zv_uuid_to(buf, 40, &pos));
    EXPECT_EQ(39u, pos);
    EXPECT_EQ(0, strncmp(buf, "id:", 3));
    EXPECT_TRUE(is_uuid_text(buf + 3));
    pos = 4;
    EXPECT_EQ(EBUFFER, zv_uuid_to(buf, 40, &pos));
    EXPECT_EQ(4u, pos);
    // A position already beyond the size must be refused too; in unsigned arithmetic 40 - 50 would
    // wrap to a huge amount of free room.
    pos = 50;
    EXPECT_EQ(EBUFFER, zv_uuid_to(buf, 40, &pos));
    EXPECT_EQ(EINVAL, zv_uuid_to(nullptr, 40, nullptr));
}

TEST(Match, ShellWildcards) {
    // 0 means a match, as with fnmatch, so the result mustn't be used as a truth value. '*' also
    // crosses '/', so paths get no special treatment here.
    EXPECT_EQ(0, zv_match("a/b", "*"));
    EXPECT_EQ(0, zv_match("abc", "a?c"));
    EXPECT_EQ(0, zv_match("bx", "[a-c]x"));
    EXPECT_NE(0, zv_match("dx", "[a-c]x"));
    // The backslash, doubled for the C++ literal, makes the star an ordinary character, so it
    // matches '*' but not 'b'.
    EXPECT_EQ(0, zv_match("a*", "a\\*"));
    EXPECT_NE(0, zv_match("ab", "a\\*"));
    // A null text or pattern counts as no match, even against "*".
    EXPECT_EQ(1, zv_match(nullptr, "*"));
    EXPECT_EQ(1, zv_match("a", nullptr));
}

} // namespace

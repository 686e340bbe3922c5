/*
 * Checks bounded text appending, UTF-8 trimming, number conversion, wildcard matching and
 * tokenizing, mostly with tables of inputs and expected results. The append calls share one
 * contract: size counts the whole buffer with its terminator, the position is where the next text
 * goes, and a cut returns EBUFFER while leaving valid, terminated text. Tests therefore compare
 * the code, the text and the position together, and fill outputs with marker values beforehand to
 * see what a failed call touched. Tests that look at log lines use the StrTest fixture, which
 * captures them for the length of one test.
 */
#include "zv_str.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/zv_log_fixture.h"

namespace {

// Routes the logger to a callback so that warning lines can be checked.
class StrTest : public ::testing::Test {
protected:
    zvtest::LogCapture logs_;

    bool logged(const std::string &needle) { return logs_.count(needle) > 0; }
    bool nothing_logged() { return logs_.lines().empty(); }
};

// Buffer filled with a marker so that writes past the contract show.
struct Buf {
    // Larger than the sizes used with it, so the byte just after the stated size can be inspected
    // without leaving the array.
    char b[64];
    Buf() { memset(b, 'X', sizeof b); }
};

/* ---- Bounded append ---------------------------------------------------- */

TEST_F(StrTest, AppendFitsOrCutsAtSize) {
    // A size of 4 has room for 3 bytes and the terminator. With "a\xC3\xA9" and size 3 there is
    // room for 2 bytes: 'a' and the lead byte would fit, but the lead byte is dropped, so the
    // position is 1 and not 2.
    struct Case {
        const char *text;
        size_t size;
        const char *want;
        size_t pos;
        int rc;
    } cases[] = {
        {"abc", 4, "abc", 3, 0},
        {"abc", 3, "ab", 2, EBUFFER},
        {"abc", 1, "", 0, EBUFFER},
        {"", 1, "", 0, 0},
        // U+00E9 with one byte of room: the lead byte must not stay alone.
        {"a\xC3\xA9", 3, "a", 1, EBUFFER},
        {"a\xC3\xA9", 4, "a\xC3\xA9", 3, 0},
        // Three-byte character cut after two of its bytes.
        {"\xE2\x82\xAC", 3, "", 0, EBUFFER},
        // Four-byte character ending exactly at the room stays whole.
        {"\xF0\x9F\x98\x80z", 5, "\xF0\x9F\x98\x80", 4, EBUFFER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        Buf buf;
        size_t pos = 0;
        EXPECT_EQ(c.rc, zv_str_to(buf.b, c.text, c.size, &pos));
        EXPECT_STREQ(c.want, buf.b);
        EXPECT_EQ(c.pos, pos);
        EXPECT_EQ('X', buf.b[c.size]); // nothing written past the size
    }
}

TEST_F(StrTest, AppendAdvancesPosition) {
    char buf[16];
    size_t pos = 0;
    EXPECT_EQ(0, zv_str_to(buf, "abc", sizeof buf, &pos));
    EXPECT_EQ(0, zv_str_to(buf, "def", sizeof buf, &pos));
    EXPECT_STREQ("abcdef", buf);
    EXPECT_EQ(6u, pos);
    // Six bytes are held and the limit is 15, so 9 of the 10 digits fit and the '9' is lost.
    EXPECT_EQ(EBUFFER, zv_str_to(buf, "0123456789", sizeof buf, &pos));
    EXPECT_STREQ("abcdef012345678", buf);
    EXPECT_EQ(15u, pos);
    // Full buffer: the position equals size - 1, nothing more fits.
    EXPECT_EQ(EBUFFER, zv_str_to(buf, "z", sizeof buf, &pos));
    EXPECT_EQ(15u, pos);
    // An empty text succeeds even in a full buffer, because nothing had to be cut.
    EXPECT_EQ(0, zv_str_to(buf, "", sizeof buf, &pos));
}

TEST_F(StrTest, AppendCutLeadsBackOverContinuationBytes) {
    // Earlier text ending in a whole character stays; only the new cut goes.
    char buf[8];
    size_t pos = 0;
    ASSERT_EQ(0, zv_str_to(buf, "ab\xC3\xA9", sizeof buf, &pos));
    // Four bytes are held, which leaves room for 3: 'c' and two bytes of the three-byte character.
    // Those two are removed again, so the position ends at 4 + 1 = 5.
    EXPECT_EQ(EBUFFER, zv_str_to(buf, "c\xE2\x82\xAC", sizeof buf, &pos));
    // The literal is split because 'c' is a hex digit and would otherwise be read as part of the
    // \xA9 escape.
    EXPECT_STREQ("ab\xC3\xA9"
                 "c",
                 buf);
    EXPECT_EQ(5u, pos);
}

TEST_F(StrTest, BadArgumentsEmptyBufferAndLog) {
    char buf[8] = "keep";
    // A position equal to the size is out of range, since the last valid one is size - 1. The call
    // empties the buffer but leaves the position as it was, so a caller must not go on using it.
    size_t pos = 8;
    EXPECT_EQ(EINVAL, zv_str_to(buf, "x", sizeof buf, &pos));
    EXPECT_EQ('\0', buf[0]);
    EXPECT_EQ(8u, pos);
    // Checked in two parts, so that the test does not depend on what the line prints between them.
    EXPECT_TRUE(logged("LOG Warning: zv_str_to failure, args "));
    EXPECT_TRUE(logged(" 8 8 'x'"));

    logs_.clear();
    strcpy(buf, "keep");
    pos = 2;
    // Here the position is valid and only the text is null, yet the buffer is emptied just the
    // same.
    EXPECT_EQ(EINVAL, zv_str_to(buf, nullptr, sizeof buf, &pos));
    EXPECT_EQ('\0', buf[0]);
    EXPECT_EQ(2u, pos);
    EXPECT_TRUE(logged("'(nil)'"));

    EXPECT_EQ(EINVAL, zv_str_to(nullptr, "x", 8, nullptr));
    // With a size of 0 there is no room even for a terminator, so the call is refused.
    EXPECT_EQ(EINVAL, zv_str_ncpy(buf, "x", 0));
    EXPECT_EQ(EINVAL, zv_str_nto(buf, "x", 1, 0, nullptr));
}

TEST_F(StrTest, OverlappingSourceIsMoved) {
    char buf[16] = "abcdef";
    // Source and destination share the array, so a plain forward copy with no care for overlap
    // would not be a valid way to do this.
    EXPECT_EQ(0, zv_str_ncpy(buf, buf + 2, sizeof buf));
    EXPECT_STREQ("cdef", buf);
}

TEST_F(StrTest, NtoLimitsBytesAndNcpyStartsAtZero) {
    char buf[16];
    size_t pos = 0;
    // The limit of 3 counts bytes taken from the source. Stopping there is what was asked for, so
    // it returns 0 and not EBUFFER.
    EXPECT_EQ(0, zv_str_nto(buf, "abcdef", 3, sizeof buf, &pos));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(3u, pos);
    // A limit above the text length appends the whole text.
    EXPECT_EQ(0, zv_str_nto(buf, "xyz", 10, sizeof buf, &pos));
    EXPECT_STREQ("abcxyz", buf);
    EXPECT_EQ(0, zv_str_ncpy(buf, "new", sizeof buf));
    EXPECT_STREQ("new", buf);
    // 15 of the 20 characters fit beside the terminator. The old text is replaced, not extended.
    EXPECT_EQ(EBUFFER, zv_str_ncpy(buf, "0123456789abcdefghij", sizeof buf));
    EXPECT_STREQ("0123456789abcde", buf);
}

TEST_F(StrTest, Ncat) {
    char buf[8] = "abc";
    EXPECT_EQ(0, zv_str_ncat(buf, "de", sizeof buf));
    EXPECT_STREQ("abcde", buf);
    // Five characters are held and 7 is the limit, so only "fg" is added.
    EXPECT_EQ(EBUFFER, zv_str_ncat(buf, "fghij", sizeof buf));
    EXPECT_STREQ("abcdefg", buf);
    // Full buffer: an empty text changes nothing and succeeds.
    EXPECT_EQ(0, zv_str_ncat(buf, "", sizeof buf));
    EXPECT_EQ(EBUFFER, zv_str_ncat(buf, "h", sizeof buf));
    EXPECT_STREQ("abcdefg", buf);
    // No terminator within size: refuse, touch nothing.
    char raw[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(EBUFFER, zv_str_ncat(raw, "a", sizeof raw));
    EXPECT_EQ(0, memcmp(raw, "wxyz", 4));
    EXPECT_EQ(EINVAL, zv_str_ncat(nullptr, "a", 4));
    EXPECT_EQ(EINVAL, zv_str_ncat(buf, nullptr, 4));
    // These failures are silent, unlike those of zv_str_to, which log a warning.
    EXPECT_TRUE(nothing_logged());
}

// Blanks at both ends are left out before the size is applied: "  abcdef  " with size 4 gives
// "abc", not two blanks and an 'a'. Text made only of blanks gives an empty result and success.
TEST_F(StrTest, TrimmedAppend) {
    struct Case {
        const char *text;
        size_t size;
        const char *want;
        int rc;
    } cases[] = {
        {"  a b  ", 16, "a b", 0},
        {"   ", 16, "", 0},
        {"\t\nx\r\n", 16, "x", 0},
        {"  abcdef  ", 4, "abc", EBUFFER},
        {"  \xC3\xA9\xC3\xA9 ", 4, "\xC3\xA9", EBUFFER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[16];
        size_t pos = 0;
        EXPECT_EQ(c.rc, zv_trimmed_str_to(buf, c.text, c.size, &pos));
        EXPECT_STREQ(c.want, buf);
        // Each case starts at position 0, so the final position equals the length of the text.
        EXPECT_EQ(strlen(c.want), pos);
    }
    char buf[4] = "abc";
    size_t pos = 4;
    EXPECT_EQ(EINVAL, zv_trimmed_str_to(buf, "x", sizeof buf, &pos));
    EXPECT_EQ('\0', buf[0]);
    EXPECT_TRUE(logged("LOG zv_trimmed_str_to failure, args "));
}

/* ---- Formatted append -------------------------------------------------- */

TEST_F(StrTest, PrintfFitsExactlyOrCuts) {
    char buf[8];
    size_t pos = 0;
    EXPECT_EQ(0, zv_str_printf_to(buf, sizeof buf, &pos, "%s-%d", "abc", 123));
    EXPECT_STREQ("abc-123", buf);
    EXPECT_EQ(7u, pos); // exactly size - 1

    pos = 0;
    // The position reports the 7 characters stored, not the 9 that the full number would need.
    EXPECT_EQ(EBUFFER, zv_str_printf_to(buf, sizeof buf, &pos, "%d", 123456789));
    EXPECT_STREQ("1234567", buf);
    EXPECT_EQ(7u, pos);

    // A cut inside a two-byte character drops the lead byte too.
    pos = 0;
    // The full text needs 8 bytes and 7 fit. The seventh would be a lone lead byte, so 6 remain.
    EXPECT_EQ(EBUFFER, zv_str_printf_to(buf, sizeof buf, &pos, "abcdef%s", "\xC3\xA9"));
    EXPECT_STREQ("abcdef", buf);
    EXPECT_EQ(6u, pos);

    // The buffer still holds "abcdef". Writing at position 3 replaces the 'd', and the new
    // terminator cuts off the rest.
    pos = 3;
    EXPECT_EQ(0, zv_str_printf_to(buf, sizeof buf, &pos, "%c", 'z'));
    EXPECT_STREQ("abcz", buf);
    EXPECT_EQ(4u, pos);
}

TEST_F(StrTest, PrintfFormattingFailureKeepsTextBefore) {
    // A wide character that the C locale cannot convert makes vsnprintf fail.
    char buf[16] = "abc";
    size_t pos = 3;
    const wchar_t bad[] = {0x20AC, 0};
    // The 'x' before the failing conversion is not kept either: the text ends at the old position
    // again.
    EXPECT_EQ(EILSEQ, zv_str_printf_to(buf, sizeof buf, &pos, "x%ls", bad));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(3u, pos);
}

// Reaches the va_list form with a format the compiler cannot check.
int vprintf_to(char *buf, size_t size, size_t *pos, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = zv_str_vprintf_to(buf, size, pos, fmt, ap);
    va_end(ap);
    return rc;
}

TEST_F(StrTest, PrintfBadArguments) {
    char buf[8] = "keep";
    size_t pos = 8;
    EXPECT_EQ(EINVAL, zv_str_printf_to(buf, sizeof buf, &pos, "x"));
    EXPECT_EQ('\0', buf[0]);
    EXPECT_EQ(8u, pos);
    strcpy(buf, "keep");
    // A null position and a null format together still leave an empty string in the buffer.
    EXPECT_EQ(EINVAL, vprintf_to(buf, sizeof buf, nullptr, nullptr));
    EXPECT_EQ('\0', buf[0]);
    EXPECT_TRUE(nothing_logged());
}

/* ---- Resizing variants ------------------------------------------------- */

TEST_F(StrTest, ToResizeDoublesFromStartSize) {
    std::string text(3000, 'a');
    // A null buffer with size 0 is a valid start: the call allocates the memory, and the caller
    // frees it.
    char *buf = nullptr;
    size_t size = 0;
    size_t pos = 0;
    EXPECT_EQ(0, zv_str_to_resize(&buf, text.c_str(), &size, &pos));
    // 3000 characters and the terminator need 3001 bytes, which 2048 could not hold.
    EXPECT_EQ(4096u, size);
    EXPECT_EQ(3000u, pos);
    EXPECT_EQ(text, buf);
    // Appending keeps what is there.
    EXPECT_EQ(0, zv_str_to_resize(&buf, "tail", &size, &pos));
    EXPECT_EQ(3004u, pos);
    EXPECT_STREQ("tail", buf + 3000);
    free(buf);

    // The buffer has to come from malloc, since the call may replace it with a larger one and free
    // is used on the result.
    buf = static_cast<char *>(malloc(4));
    size = 4;
    pos = 0;
    // Six bytes and the terminator need 7, so the size doubles once, from 4 to 8.
    EXPECT_EQ(0, zv_str_nto_resize(&buf, "abcdefghij", 6, &size, &pos));
    EXPECT_EQ(8u, size);
    EXPECT_STREQ("abcdef", buf);
    free(buf);
}

TEST_F(StrTest, PrintfResizeGrowsUntilFits) {
    char *buf = nullptr;
    size_t size = 0;
    size_t pos = 0;
    std::string big(2500, 'q');
    EXPECT_EQ(0, zv_str_printf_to_resize(&buf, &size, &pos, "<%s>", big.c_str()));
    EXPECT_EQ(4096u, size);
    // 2500 characters and the two brackets make 2502. The next call appends at that position, so
    // the '7' lands at index 2502.
    EXPECT_EQ(2502u, pos);
    EXPECT_EQ("<" + big + ">", buf);
    EXPECT_EQ(0, zv_str_printf_to_resize(&buf, &size, &pos, "%d", 7));
    EXPECT_EQ(2503u, pos);
    EXPECT_EQ('7', buf[2502]);
    free(buf);
}

TEST_F(StrTest, ResizeBadArguments) {
    char *buf = nullptr;
    size_t size = 0;
    EXPECT_EQ(EINVAL, zv_str_to_resize(&buf, "x", &size, nullptr));
    EXPECT_EQ(EINVAL, zv_str_printf_to_resize(&buf, &size, nullptr, "x"));
    size_t pos = 0;
    EXPECT_EQ(EINVAL, zv_str_to_resize(&buf, nullptr, &size, &pos));
    // Freeing a null pointer does nothing, so this is right whether or not a refused call
    // allocated something.
    free(buf);
}

/* ---- Trailing partial character ---------------------------------------- */

TEST_F(StrTest, TrimTrailingPartial) {
    // Only an incomplete character at the very end is removed: "a\xE2\x82" has two of three bytes
    // and shrinks to "a". Continuation bytes with no lead byte before them give EINVAL and the
    // text stays unchanged.
    struct Case {
        const char *in;
        const char *want;
        int rc;
    } cases[] = {
        {"abc", "abc", 0},
        {"ab\xC3", "ab", 0},
        {"ab\xC3\xA9", "ab\xC3\xA9", 0},
        {"a\xE2\x82", "a", 0},
        {"a\xF0\x9F\x98", "a", 0},
        {"\xF8\x80\x80\x80\x80", "\xF8\x80\x80\x80\x80", 0}, // five-byte lead, whole
        {"\x80\x80", "\x80\x80", EINVAL},
        {"a\x80", "a\x80", EINVAL},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char buf[16];
        strcpy(buf, c.in);
        // The length goes in as the current size and comes back as the trimmed one.
        size_t len = strlen(buf);
        EXPECT_EQ(c.rc, zv_utf8_trim_trailing_partial(buf, &len));
        EXPECT_STREQ(c.want, buf);
        EXPECT_EQ(strlen(c.want), len);
    }
    char buf[8] = "x\xC3";
    // Without a length the text is measured up to its terminator.
    EXPECT_EQ(0, zv_utf8_trim_trailing_partial(buf, nullptr));
    EXPECT_STREQ("x", buf);
    EXPECT_EQ(EINVAL, zv_utf8_trim_trailing_partial(nullptr, nullptr));
}

/* ---- Number parsing ---------------------------------------------------- */

TEST(StrNumber, AhtollErr) {
    // The prefix picks the base: 0x is hexadecimal, % binary and a leading 0 octal, so "%101" is 5
    // and "017" is 15. In "08" the 8 is no octal digit, so parsing stops at offset 1 with EINVAL.
    // Numbers that are too large give ERANGE, with the end still placed after the last digit.
    struct Case {
        const char *text;
        int rc;
        int64_t value;
        size_t end; // offset where parsing stopped
    } cases[] = {
        {"  -0x10", 0, -16, 7},
        {"%101", 0, 5, 4},
        {"017", 0, 15, 3},
        {"0", 0, 0, 1},
        {"0x1F", 0, 31, 4},
        {"0XfF", 0, 255, 4},
        {"12abc", 0, 12, 2},
        {"-12 ", 0, -12, 3},
        {"9223372036854775807", 0, INT64_MAX, 19},
        {"-9223372036854775808", 0, INT64_MIN, 20},
        {"0x7fffffffffffffff", 0, INT64_MAX, 18},
        {"08", EINVAL, 0, 1},
        {"", EINVAL, 0, 0},
        {"-", EINVAL, 0, 1},
        {"0x", EINVAL, 0, 2},
        {"+5", EINVAL, 0, 0},
        {"%2", EINVAL, 0, 1},
        {"9223372036854775808", ERANGE, 0, 19},
        {"-9223372036854775809", ERANGE, 0, 20},
        {"99999999999999999999999", ERANGE, 0, 23},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t v = 4242;
        const char *end = nullptr;
        EXPECT_EQ(c.rc, zv_str_ahtoll_err(c.text, &v, &end));
        EXPECT_EQ(c.rc ? 4242 : c.value, v); // out written only on success
        // Compares addresses, not text: the end must point into the input string itself. It is set
        // on failure too.
        EXPECT_EQ(c.text + c.end, end);
    }
    int64_t v;
    EXPECT_EQ(EINVAL, zv_str_ahtoll_err(nullptr, &v, nullptr));
    EXPECT_EQ(0, zv_str_ahtoll_err("5", &v, nullptr));
}

TEST(StrNumber, NarrowingForms) {
    int32_t i = 7;
    EXPECT_EQ(0, zv_str_ahtoi_err("-2147483648", &i, nullptr));
    EXPECT_EQ(INT32_MIN, i);
    i = 7;
    // One above INT32_MAX. The value fits the 64-bit parser but not the target, and the 7 stays in
    // place.
    EXPECT_EQ(ERANGE, zv_str_ahtoi_err("2147483648", &i, nullptr));
    EXPECT_EQ(7, i);

    uint32_t u = 7;
    EXPECT_EQ(0, zv_str_ahtou_err("0xFFFFFFFF", &u, nullptr));
    EXPECT_EQ(UINT32_MAX, u);
    u = 7;
    // A negative number is out of range here, where the standard strtoul would wrap it to a large
    // value.
    EXPECT_EQ(ERANGE, zv_str_ahtou_err("-1", &u, nullptr));
    EXPECT_EQ(ERANGE, zv_str_ahtou_err("4294967296", &u, nullptr));
    EXPECT_EQ(EINVAL, zv_str_ahtou_err("x", &u, nullptr));
    EXPECT_EQ(7u, u);

    EXPECT_EQ(-16, zv_str_ahtoll("-0x10"));
    // The forms without an error code return 0 on failure, so a caller cannot tell that from a
    // parsed zero.
    EXPECT_EQ(0, zv_str_ahtoll("9223372036854775808"));
    EXPECT_EQ(0, zv_str_ahtoi("4294967296"));
    EXPECT_EQ(8, zv_str_ahtoi("010"));
    EXPECT_EQ(0, zv_str_ahtoi("junk"));
}

TEST(StrNumber, StandardConversionsAndPrinting) {
    EXPECT_EQ(-12, zv_str_atoi("  -12x"));
    EXPECT_EQ(0, zv_str_atoi("x"));
    EXPECT_EQ(10, zv_str_atoi("010")); // decimal, unlike the prefixed parser
    EXPECT_EQ(123456789012LL, zv_str_atoll("123456789012"));
    EXPECT_EQ(5L, zv_str_atol("5"));
    EXPECT_DOUBLE_EQ(1.5, zv_str_atof("1.5e0"));

    // One buffer serves all the conversions in turn, so each result is compared before the next
    // one overwrites it.
    char b[ZV_STR_DOUBLE_BUF];
    EXPECT_STREQ("-2147483648", zv_str_itoa(INT32_MIN, b));
    EXPECT_STREQ("4294967295", zv_str_uitoa(UINT32_MAX, b));
    EXPECT_STREQ("-9223372036854775808", zv_str_lltoa(INT64_MIN, b));
    EXPECT_STREQ("18446744073709551615", zv_str_ulltoa(UINT64_MAX, b));
    EXPECT_STREQ("1.250000", zv_str_ftoa(1.25, b));
    // The documented minimum sizes hold the widest values.
    EXPECT_LT(strlen(zv_str_ftoa(-1.7976931348623157e308, b)), sizeof b);
    EXPECT_LT(strlen(zv_str_lltoa(INT64_MIN, b)), size_t{ZV_STR_INT64_BUF});
    EXPECT_LT(strlen(zv_str_itoa(INT32_MIN, b)), size_t{ZV_STR_INT32_BUF});
}

/* ---- Small operations -------------------------------------------------- */

TEST_F(StrTest, SmallOperations) {
    EXPECT_EQ(3u, zv_str_nlen("abc", 10));
    EXPECT_EQ(2u, zv_str_nlen("abc", 2));

    char *d = zv_str_ndup("abcdef", 3);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("abc", d);
    free(d);
    EXPECT_EQ(nullptr, zv_str_ndup(nullptr, 3));
    EXPECT_TRUE(logged("ERR zv_str_ndup() called with null string"));

    const char data[] = {'a', 'b', '\0', 'a', 'c'};
    // The terminator inside the data counts as a match and does not end the scan: 'a', 'b', '\0'
    // and 'a' give 4, and 'c' stops it.
    EXPECT_EQ(4u, zv_str_nspn(data, sizeof data, "ab"));
    EXPECT_EQ(2u, zv_str_nspn("abab", 2, "ab"));
    EXPECT_EQ(0u, zv_str_nspn("x", 1, "ab"));

    EXPECT_EQ(3u, zv_str_cntchr("a/b/c/", '/'));
    EXPECT_EQ(0u, zv_str_cntchr(nullptr, '/'));

    // An array and not a pointer to a literal, because the characters are replaced in place.
    char rep[] = "a/b/c";
    zv_str_repchr(rep, '/', '\\');
    EXPECT_STREQ("a\\b\\c", rep);
    zv_str_repchr(nullptr, 'a', 'b');

    char tok[] = "a,b,,c";
    char *state = nullptr;
    std::vector<std::string> parts;
    // The text is passed only to the first call; null afterwards continues from the saved state.
    // Neighbouring commas count as one separator, so "b,,c" yields no empty part.
    for (char *t = zv_str_tok(tok, ",", &state); t; t = zv_str_tok(nullptr, ",", &state))
        parts.emplace_back(t);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), parts);

    // 0 means that the first text ends with the second, and 1 covers everything else, null
    // arguments included. The result gives no sort order.
    EXPECT_EQ(0, zv_str_tail_cmp("abc", ""));
    EXPECT_EQ(0, zv_str_tail_cmp("abc", "bc"));
    EXPECT_EQ(0, zv_str_tail_cmp("abc", "abc"));
    EXPECT_EQ(1, zv_str_tail_cmp("c", "abc"));
    EXPECT_EQ(1, zv_str_tail_cmp("abc", "b"));
    EXPECT_EQ(1, zv_str_tail_cmp(nullptr, ""));
    EXPECT_EQ(1, zv_str_tail_cmp("abc", nullptr));
}

/* ---- Wildcards --------------------------------------------------------- */

TEST(StrWildcard, Compare) {
    // The whole text must match. "*a*b" against "xaxbxb" needs the second star to pass over the
    // first 'b', or an 'x' and a 'b' would be left over. A pattern ending in a lone backslash does
    // not match even a text with that backslash, and "a**" needs at least one character after the
    // 'a', while "a*" does not.
    struct Case {
        const char *pattern;
        const char *text;
        int rc;
    } cases[] = {
        {"*.txt", "a.txt", 0}, {"*.txt", "a.txt.bak", 1},
        {"a?c", "abc", 0},     {"a?c", "ac", 1},
        {"a\\*", "a*", 0},     {"a\\*", "ab", 1},
        {"a*", "a", 0},        {"a**", "a", 1},
        {"a**", "ab", 0},      {"", "", 0},
        {"", "a", 1},          {"*", "", 0},
        {"a\\", "a", 1},       {"a\\", "a\\", 1},
        {"*b*d", "abcbd", 0},  {"A*", "abc", 1},
        {"*a*b", "xaxbxb", 0}, {"*?", "a", 0},
        {"a*b*", "ab", 0},     {"?", "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
        EXPECT_EQ(c.rc, zv_str_wildcard_strcmp(c.pattern, c.text));
    }
    EXPECT_EQ(1, zv_str_wildcard_strcmp(nullptr, "a"));
    EXPECT_EQ(1, zv_str_wildcard_strcmp("a", nullptr));
}

TEST(StrWildcard, Present) {
    EXPECT_EQ(1, zv_str_wildcards_present("a*b"));
    EXPECT_EQ(1, zv_str_wildcards_present("a?"));
    // Escaped wildcards do not count, as the matcher takes them literally.
    EXPECT_EQ(0, zv_str_wildcards_present("a\\*b\\?"));
    EXPECT_EQ(1, zv_str_wildcards_present("a\\\\*")); // escaped backslash, bare star
    EXPECT_EQ(0, zv_str_wildcards_present("plain\\"));
    EXPECT_EQ(0, zv_str_wildcards_present(nullptr));
}

/* ---- Tokenizer --------------------------------------------------------- */

TEST(StrTokenize, QuotesAndBlanks) {
    // Only the space separates tokens, so a tab stays inside one. A quote is special only where a
    // token begins: x"y keeps it as a plain character. A closing quote ends the token even without
    // a space, so "ab"cd gives two, and '' gives an empty one.
    struct Case {
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        {"ab \"c d\" 'e'", {"ab", "c d", "e"}},
        {"\"ab\"cd", {"ab", "cd"}},
        {"a\tb  c", {"a\tb", "c"}},
        {"x\"y z", {"x\"y", "z"}},
        {"'' a", {"", "a"}},
        {"  lead trail  ", {"lead", "trail"}},
        {"\"it's\"", {"it's"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char **vec = nullptr;
        int count = -1;
        ASSERT_EQ(0, zv_str_tokenize(c.text, &vec, &count));
        // Has to stop the test on a mismatch, since the loop below uses the count as index into
        // both lists.
        ASSERT_EQ(static_cast<int>(c.want.size()), count);
        for (int i = 0; i < count; i++)
            EXPECT_EQ(c.want[static_cast<size_t>(i)], vec[i]);
        zv_str_tokcleanup(vec);
    }
}

TEST(StrTokenize, EmptyAndErrors) {
    // An invalid non-null pointer that is never followed. It shows that the call really writes
    // null when there are no tokens.
    char **vec = reinterpret_cast<char **>(1);
    int count = 5;
    EXPECT_EQ(0, zv_str_tokenize("   ", &vec, &count));
    EXPECT_EQ(nullptr, vec);
    EXPECT_EQ(0, count);

    vec = reinterpret_cast<char **>(1);
    count = 5;
    // The quote is never closed. The token 'a' before it is not returned either: the result is
    // null and 0, with nothing for the caller to free.
    EXPECT_EQ(ETOKENIZER, zv_str_tokenize("a \"b c", &vec, &count));
    EXPECT_EQ(nullptr, vec);
    EXPECT_EQ(0, count);

    EXPECT_EQ(EINVAL, zv_str_tokenize(nullptr, &vec, &count));
    EXPECT_EQ(EINVAL, zv_str_tokenize("a", nullptr, &count));
    EXPECT_EQ(EINVAL, zv_str_tokenize("a", &vec, nullptr));
    zv_str_tokcleanup(nullptr);
}

TEST(StrTokenize, TokenLimit) {
    std::string text;
    // The text ends in a space, which adds no token, so the count is exactly the limit.
    for (int i = 0; i < ZV_STR_TOKENS_MAX; i++)
        text += "x ";
    char **vec = nullptr;
    int count = 0;
    ASSERT_EQ(0, zv_str_tokenize(text.c_str(), &vec, &count));
    EXPECT_EQ(ZV_STR_TOKENS_MAX, count);
    EXPECT_STREQ("x", vec[count - 1]);
    zv_str_tokcleanup(vec);

    // Follows that last space and so forms one token more than allowed.
    text += "x";
    // vec still holds the pointer released above. The failing call replaces it with null, so it
    // cannot be released a second time by mistake.
    EXPECT_EQ(ETOKENIZER, zv_str_tokenize(text.c_str(), &vec, &count));
    EXPECT_EQ(nullptr, vec);
    EXPECT_EQ(0, count);
}

} // namespace

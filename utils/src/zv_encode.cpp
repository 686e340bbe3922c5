/*
 * Encodes bytes as Base16, Base64 and UUID text, decodes them back, and checks, repairs, shortens
 * and converts UTF-8. Both Base64 encoders run through encode_b64 with different alphabets, while
 * the strict and the tolerant decoder each cut their input into groups of four for
 * zv_str_base64_chars_to_buf. All UTF-8 validity rests on zv_utf8c_find_invalid_byte, which
 * utf8_valid_char wraps for the scanning functions. The two UTF converters walk their input twice,
 * first to validate and measure, then to write, so a refused call leaves the output buffer
 * untouched. The tables are constant and no state is kept between calls.
 */
#include "zv_encode.h"

#include <errno.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <uuid/uuid.h>

#include "zv_encode_internal.h"
#include "zv_log.h"

namespace {

const char k_hex_digits[] = "0123456789ABCDEF";
const char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from k_b64 only at indices 62 and 63, which is why b64url_value can leave every other
// character to b64_value.
const char k_b64url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a standard Base64 character, -1 for anything else ("=" included).
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Settles the two URL-safe characters itself and refuses '+' and '/' before delegating, because
// b64_value would accept those two.
int b64url_value(char c) {
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    if (c == '+' || c == '/')
        return -1;
    return b64_value(c);
}

// Encoded length with padding, or SIZE_MAX when it would not be addressable.
size_t padded_b64_length(size_t count) {
    // The remainder is tested instead of computing (count + 2) / 3, which would wrap for a count
    // near SIZE_MAX. Four bytes give 1 + 1 = 2 groups, so 8 characters.
    size_t groups = count / 3 + (count % 3 ? 1 : 0);
    if (groups > SIZE_MAX / 4)
        return SIZE_MAX;
    return groups * 4;
}

// Common core of the padded and the URL-safe encoder; |alphabet| must hold 64 characters, since
// each is picked by a 6-bit index.
int encode_b64(const void *bytes, size_t count, char *buf, size_t size, const char *alphabet,
               bool pad) {
    if (!buf || (!bytes && count))
        return EINVAL;
    // Answered before the general size check so that empty input gives an empty text, and a buffer
    // without room for the terminator gives EINVAL rather than EBUFFER.
    if (count == 0) {
        if (size == 0)
            return EINVAL;
        buf[0] = '\0';
        return 0;
    }
    // Using >= keeps one byte for the terminator, and the SIZE_MAX result is refused for any
    // |size|. The padded length counts even without |pad|: one byte needs a |size| of 5, although
    // the unpadded form writes only 2 characters and the terminator.
    if (padded_b64_length(count) >= size)
        return EBUFFER;
    const auto *in = static_cast<const unsigned char *>(bytes);
    char *w = buf;
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        // Three bytes become one 24-bit number that is read back as four 6-bit indices: 4D 61 6E
        // gives 19, 22, 5, 46, which is "TWFu".
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *w++ = alphabet[(v >> 18) & 63];
        *w++ = alphabet[(v >> 12) & 63];
        *w++ = alphabet[(v >> 6) & 63];
        *w++ = alphabet[v & 63];
    }
    size_t left = count - i;
    if (left) {
        // Missing bytes count as zero bits. A single 4D gives indices 19 and 16, so "TQ", followed
        // by "==" when padding is wanted.
        uint32_t v = uint32_t(in[i]) << 16;
        if (left == 2)
            v |= uint32_t(in[i + 1]) << 8;
        *w++ = alphabet[(v >> 18) & 63];
        *w++ = alphabet[(v >> 12) & 63];
        if (left == 2)
            *w++ = alphabet[(v >> 6) & 63];
        else if (pad)
            *w++ = '=';
        // Last position of the group: the second "=" after one leftover byte, the only one after
        // two.
        if (pad)
            *w++ = '=';
    }
    *w = '\0';
    return 0;
}

// Bytes the character at |p| occupies by its lead byte, not past the
// terminator.
size_t utf8_step(const unsigned char *p) {
    // Nothing is validated here: a stray continuation byte counts as a character of its own, and
    // the old 5 and 6 byte lead bytes are stepped over whole.
    unsigned char c = *p;
    size_t n;
    if (c < 0xC0)
        n = 1;
    else if (c < 0xE0)
        n = 2;
    else if (c < 0xF0)
        n = 3;
    else if (c < 0xF8)
        n = 4;
    else if (c < 0xFC)
        n = 5;
    else
        n = 6;
    // Starts at 1, so the caller must have checked that |p| is not at the terminator. Testing each
    // further byte for zero keeps a character cut off by the end of the text from carrying the
    // step past it.
    size_t i = 1;
    while (i < n && p[i] != '\0')
        i++;
    return i;
}

// Length of the well-formed character at |p|, or 0 when it is not one
// within |len| bytes.
size_t utf8_valid_char(const char *p, size_t len) {
    if (len == 0 || zv_utf8c_find_invalid_byte(p, len))
        return 0;
    unsigned char c = static_cast<unsigned char>(*p);
    // After validation the lead byte lies below 0x80 or within 0xC2-0xF4, so it alone settles the
    // length.
    return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

// Code point of a character already known to be well-formed.
uint32_t utf8_decode(const unsigned char *p, size_t n) {
    // The masks strip the length marker from the lead byte and the 10 prefix from the others. E2
    // 82 AC gives 2 << 12 | 2 << 6 | 0x2C = U+20AC.
    switch (n) {
    case 1:
        return p[0];
    case 2:
        return (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
        return (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
        return (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
               (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
}

// Writes no terminator and checks neither room nor range. A lone surrogate takes the three-byte
// branch (0xD800 becomes ED A0 80), which the lenient UTF-16 conversion relies on.
size_t utf8_encode(uint32_t cp, char *out) {
    auto *o = reinterpret_cast<unsigned char *>(out);
    if (cp < 0x80) {
        o[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// Must use the same limits as utf8_encode: zv_utf16_to_utf8 sizes the buffer with this function
// and fills it with the other.
size_t utf8_size_of(uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

inline bool is_high_surrogate(uint16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
inline bool is_low_surrogate(uint16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Code point at |src|[i] and the units it takes; 0 units for an unpaired
// surrogate in strict mode.
size_t utf16_next(const uint16_t *src, size_t i, int lenient, uint32_t *cp) {
    uint16_t u = src[i];
    // Reading src[i + 1] stays inside the text: |u| is non-zero here, so the next unit is at worst
    // the terminator, which is no low surrogate. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // U+1F600.
    if (is_high_surrogate(u) && is_low_surrogate(src[i + 1])) {
        *cp = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(src[i + 1]) - 0xDC00);
        return 2;
    }
    if ((is_high_surrogate(u) || is_low_surrogate(u)) && !lenient)
        return 0;
    *cp = u;
    return 1;
}

} // namespace

/* ---- Base16 ------------------------------------------------------------ */

int zv_str_buf_to_base16(const void *bytes, size_t count, char *buf, size_t size) {
    if (!buf || (!bytes && count))
        return EINVAL;
    // The first test keeps 2 * count + 1 from wrapping in the second.
    if (count > (SIZE_MAX - 1) / 2 || size < 2 * count + 1)
        return EBUFFER;
    const auto *in = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < count; i++) {
        buf[2 * i] = k_hex_digits[in[i] >> 4];
        buf[2 * i + 1] = k_hex_digits[in[i] & 0x0F];
    }
    buf[2 * count] = '\0';
    return 0;
}

int zv_str_base16_to_buf(const char *text, size_t len, void *buf, size_t size, size_t *out_len) {
    if (!text || !buf)
        return EINVAL;
    if (len == SIZE_MAX)
        len = strlen(text);
    // Set ahead of the size check, so a caller that gets EBUFFER can read the size it needs here.
    if (out_len)
        *out_len = len / 2;
    if (len % 2)
        return EINVAL;
    if (size < len / 2)
        return EBUFFER;
    auto *out = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < len; i += 2) {
        // Both digits are checked before they are combined, so a -1 never reaches the shift below.
        for (size_t k = 0; k < 2; k++) {
            if (zv_base16_digit_value(text[i + k]) < 0) {
                // Without the unsigned type, a byte above 0x7F could be sign-extended and print as
                // more than two hex digits.
                unsigned char bad = static_cast<unsigned char>(text[i + k]);
                zv_err("Invalid char in hex string: '%c' (0x%02X)", bad, bad);
                return EINVAL;
            }
        }
        out[i / 2] = static_cast<unsigned char>(zv_base16_digit_value(text[i]) << 4 |
                                                zv_base16_digit_value(text[i + 1]));
    }
    return 0;
}

/* ---- Base64 ------------------------------------------------------------ */

int zv_str_buf_to_base64(const void *bytes, size_t count, char *buf, size_t size) {
    return encode_b64(bytes, count, buf, size, k_b64, true);
}

int zv_str_buf_to_base64url(const void *bytes, size_t count, char *buf, size_t size) {
    return encode_b64(bytes, count, buf, size, k_b64url, false);
}

int zv_str_base64_valid_char(char c) {
    return (c == '\0' || b64_value(c) >= 0) ? 1 : 0;
}

// Decodes one group for both Base64 decoders. |*out| moves with each byte written, so successive
// calls append and the caller gets the total by subtracting its start address.
int zv_str_base64_chars_to_buf(const char *chars, unsigned char **out,
                               const unsigned char *out_end) {
    if (!chars || !out || !*out || !out_end)
        return EINVAL;
    if (chars[0] == '=')
        return 0;
    // One character carries only 6 bits, too few for a byte.
    if (chars[1] == '=')
        return EINVAL;
    int v0 = b64_value(chars[0]);
    int v1 = b64_value(chars[1]);
    if (v0 < 0 || v1 < 0)
        return EINVAL;
    // |n| is the number of bytes the group yields; v2 and v3 stay 0 for padded positions and so
    // add no bits.
    size_t n = 3;
    int v2 = 0;
    int v3 = 0;
    if (chars[2] == '=') {
        n = 1;
    } else {
        v2 = b64_value(chars[2]);
        if (v2 < 0)
            return EINVAL;
        if (chars[3] == '=') {
            n = 2;
        } else {
            v3 = b64_value(chars[3]);
            if (v3 < 0)
                return EINVAL;
        }
    }
    // Reverses the packing of encode_b64. "TWE=" gives 4D 61 00, of which n = 2 bytes are kept.
    uint32_t v = uint32_t(v0) << 18 | uint32_t(v1) << 12 | uint32_t(v2) << 6 | uint32_t(v3);
    unsigned char bytes[3] = {static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    for (size_t i = 0; i < n; i++) {
        if (*out >= out_end)
            return EBUFFER;
        *(*out)++ = bytes[i];
    }
    return 0;
}

int zv_str_base64_next_char(char *out, const char **cursor, const char *end, int skip) {
    if (!out || !cursor || !*cursor || !end)
        return 0;
    // The cursor also moves over skipped bytes, so the next call carries on behind them.
    while (*cursor < end && **cursor != '\0') {
        char c = *(*cursor)++;
        if (skip && b64_value(c) < 0)
            continue;
        *out = c;
        return 1;
    }
    *out = '=';
    return 0;
}

int zv_str_base64_next_chars(char *out, const char **cursor, const char *end, int skip) {
    if (!out)
        return 0;
    int n = 0;
    // Keeps going at the end of the input, where each further call stores "=" and adds 0. A
    // remaining "TQ" thus becomes the group "TQ==" with a count of 2.
    for (int i = 0; i < 4; i++)
        n += zv_str_base64_next_char(&out[i], cursor, end, skip);
    return n;
}

int zv_str_base64_to_buf(const char *text, size_t len, void *buf, size_t size, size_t *out_len) {
    // SIZE_MAX is refused because len + 1 would wrap to 0 in the allocation; unlike in
    // zv_str_base16_to_buf it does not mean "up to the terminator".
    if (!text || !buf || len == SIZE_MAX)
        return EINVAL;
    // White space may fall inside a group, so the text is first compacted into a scratch copy
    // whose groups are contiguous.
    char *kept = static_cast<char *>(malloc(len + 1));
    if (!kept) {
        zv_err("zv_str_base64_to_buf(): malloc failed");
        return ENOMEM;
    }
    size_t k = 0;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
            continue;
        // A zero byte within |len| is illegal as well, as it has no Base64 value.
        if (c != '=' && b64_value(c) < 0) {
            zv_err("zv_str_base64_to_buf(): illegal input char %c", c);
            free(kept);
            return EINVAL;
        }
        kept[k++] = c;
    }
    int rc = 0;
    // From here on errors go through |rc|, so that the scratch copy is freed at the single exit.
    // The size test ignores padding: "TQ==" needs a |size| of 4 although it decodes to one byte.
    if (k % 4) {
        rc = EINVAL;
    } else if (size <= 3 * (k / 4)) {
        rc = EBUFFER;
    } else {
        auto *out = static_cast<unsigned char *>(buf);
        const unsigned char *out_end = out + size;
        for (size_t g = 0; g < k; g += 4) {
            if (kept[g] == '=')
                break;
            // A padded group does not end the loop; a full group after it is decoded too and its
            // bytes follow on.
            rc = zv_str_base64_chars_to_buf(kept + g, &out, out_end);
            if (rc)
                break;
        }
        if (rc == 0 && out_len)
            *out_len = static_cast<size_t>(out - static_cast<unsigned char *>(buf));
    }
    free(kept);
    return rc;
}

int zv_str_mime_base64_to_buf(const char *text, size_t len, void *buf, size_t size,
                              size_t *out_len) {
    if (!text || !buf)
        return EINVAL;
    const char *cursor = text;
    // strnlen stops at |len| or the terminator, whichever comes first, so SIZE_MAX is usable here.
    // No scratch copy is needed, since the cursor skips foreign bytes in place.
    const char *end = text + strnlen(text, len);
    auto *out = static_cast<unsigned char *>(buf);
    const unsigned char *out_end = out + size;
    for (;;) {
        char group[4];
        int n = zv_str_base64_next_chars(group, &cursor, end, 1);
        // Input whose length is a multiple of four ends here, on an empty read, and not at the
        // short-group test below.
        if (n == 0)
            break;
        // Data left over once the output is full is an error rather than a
        // silent cut: the caller would otherwise take a prefix for the whole.
        int rc = zv_str_base64_chars_to_buf(group, &out, out_end);
        if (rc)
            return rc;
        // A short group means the input is used up. A lone character never gets this far: its
        // group has "=" second, which the group decoder refuses.
        if (n < 4)
            break;
    }
    if (out_len)
        *out_len = static_cast<size_t>(out - static_cast<unsigned char *>(buf));
    return 0;
}

int zv_str_base64url_to_buf(const char *text, size_t len, void *buf, size_t size, size_t *out_len) {
    if (!text)
        return EINVAL;
    // Tested before |buf|, so a NULL |buf| is accepted for empty text.
    if (len == 0) {
        if (out_len)
            *out_len = 0;
        return 0;
    }
    if (!buf || len == SIZE_MAX)
        return EINVAL;
    if (len % 4 == 1)
        return EINVAL;
    // With a remainder of 1 already refused, (len + 2) / 4 is the number of groups rounded up: 1
    // for 2 to 4 characters, 2 for 6 to 8. The size must exceed three bytes per group, even when
    // the last one is short.
    if (size <= 3 * ((len + 2) / 4))
        return EBUFFER;
    auto *out = static_cast<unsigned char *>(buf);
    size_t w = 0;
    for (size_t i = 0; i < len; i += 4) {
        size_t n = len - i < 4 ? len - i : 4;
        uint32_t v = 0;
        // All four positions are shifted in, absent ones as zero, so the first byte sits at bit 16
        // whatever the group's length. A group of n characters yields n - 1 bytes.
        for (size_t j = 0; j < 4; j++) {
            int d = 0;
            if (j < n) {
                d = b64url_value(text[i + j]);
                if (d < 0)
                    return EINVAL;
            }
            v = v << 6 | uint32_t(d);
        }
        out[w++] = static_cast<unsigned char>(v >> 16);
        if (n > 2)
            out[w++] = static_cast<unsigned char>(v >> 8);
        if (n > 3)
            out[w++] = static_cast<unsigned char>(v);
    }
    if (out_len)
        *out_len = w;
    return 0;
}

/* ---- UTF-8 and UTF-16 --------------------------------------------------- */

size_t zv_utf8_len(const char *text) {
    return text ? strlen(text) : 0;
}

size_t zv_utf16_len(const uint16_t *text) {
    if (!text)
        return 0;
    size_t n = 0;
    while (text[n])
        n++;
    return n;
}

size_t zv_utf8_charlength(const char *text) {
    if (!text)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = 0;
    while (*p) {
        p += utf8_step(p);
        n++;
    }
    return n;
}

const char *zv_utf8_jump_to_char(const char *text, size_t n) {
    if (!text || !*text)
        return nullptr;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    // Stops at the terminator, so a large |n| is harmless to the walk.
    for (size_t i = 0; i < n && *p; i++)
        p += utf8_step(p);
    return reinterpret_cast<const char *>(p);
}

const char *zv_utf8c_find_invalid_byte(const char *bytes, size_t len) {
    if (!bytes || len == 0)
        return bytes;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    unsigned char c = b[0];
    if (c < 0x80)
        return nullptr;
    // 0x80-0xBF cannot lead a character, 0xC0 and 0xC1 could only start overlong forms, and
    // anything above 0xF4 would exceed U+10FFFF.
    if (c < 0xC2 || c > 0xF4)
        return bytes;
    size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len < 2)
        return bytes;
    // Four lead bytes narrow the range of the second byte: E0 and F0 to rule out overlong forms,
    // ED to rule out surrogates (ED A0 80 would be U+D800), F4 to stay within U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c == 0xE0)
        lo = 0xA0;
    else if (c == 0xED)
        hi = 0x9F;
    else if (c == 0xF0)
        lo = 0x90;
    else if (c == 0xF4)
        hi = 0x8F;
    if (b[1] < lo || b[1] > hi)
        return bytes;
    for (size_t i = 2; i < need; i++) {
        // The length is tested first, so no byte beyond |len| is read. Pointing at the last good
        // byte lets zv_utf8_replace_invalid_sequence resume one further on: for E2 82 41 it
        // replaces E2 82 once and keeps the 'A'.
        if (i >= len || b[i] < 0x80 || b[i] > 0xBF)
            return bytes + i - 1;
    }
    return nullptr;
}

size_t zv_utf8_well_formed_length(const char *text, size_t max) {
    if (!text)
        return 0;
    size_t i = 0;
    while (i < max && text[i] != '\0') {
        size_t n = utf8_valid_char(text + i, max - i);
        if (n == 0)
            break;
        i += n;
    }
    return i;
}

int zv_utf8_is_valid(const char *text, size_t max) {
    if (!text)
        return 0;
    // Valid when the scan stopped at the terminator, not at a bad byte or at |max|. "abc" passes
    // with a |max| of 3 and fails with 2. The byte at |max| may be read, so the text must be
    // terminated.
    return text[zv_utf8_well_formed_length(text, max)] == '\0' ? 1 : 0;
}

int zv_utf8_replace_invalid_sequence(char *out, const char *text, size_t *size, const char *repl,
                                     size_t repl_len) {
    if (!out || !text || !size || *size == 0)
        return EINVAL;
    static const char k_fffd[] = "\xEF\xBF\xBD";
    if (!repl) {
        repl = k_fffd;
        repl_len = 3;
    }
    size_t cap = *size;
    size_t w = 0;
    // Bytes left from |p| to the terminator, lowered in step with |p|, so that the validator sees
    // a truncated last character as such.
    size_t rest = strlen(text);
    const char *p = text;
    bool replaced = false;
    while (*p) {
        const char *bad = zv_utf8c_find_invalid_byte(p, rest);
        const char *piece;
        size_t plen;
        const char *next;
        if (!bad) {
            piece = p;
            plen = utf8_valid_char(p, rest);
            next = p + plen;
        } else {
            // |repl| is copied as given, without validation. A |repl_len| of 0 drops the bad
            // bytes, and the result is still EILLUTFSTR.
            piece = repl;
            plen = repl_len;
            next = bad + 1;
            replaced = true;
        }
        // Each piece goes in whole or not at all, with one byte kept for the terminator. That also
        // keeps |w| below |cap|, so the subtraction cannot wrap.
        if (plen + 1 > cap - w) {
            out[w] = '\0';
            *size = w;
            return EBUFFER;
        }
        memcpy(out + w, piece, plen);
        w += plen;
        rest -= static_cast<size_t>(next - p);
        p = next;
    }
    out[w] = '\0';
    *size = w;
    return replaced ? EILLUTFSTR : 0;
}

char *zv_utf8_compress_string_with_ellipsis(const char *text, char *out, size_t n, int mode) {
    if (!text || !*text || n < 3 || !zv_utf8_is_valid(text, SIZE_MAX))
        return nullptr;
    size_t len = strlen(text);
    size_t chars = zv_utf8_charlength(text);
    if (chars <= n) {
        char *dst = out ? out : static_cast<char *>(malloc(len + 1));
        if (dst)
            memcpy(dst, text, len + 1);
        return dst;
    }
    size_t head_chars;
    size_t tail_chars;
    if (mode > 0) {
        head_chars = n - 3;
        tail_chars = 0;
    } else if (mode < 0) {
        head_chars = 0;
        tail_chars = n - 3;
    } else {
        // When n - 3 is odd the tail gets the extra character: n = 10 keeps 3 + 4, n = 9 keeps 3 +
        // 3.
        head_chars = (n - 3) / 2;
        tail_chars = (n - 2) / 2;
    }
    // Characters differ in byte length, so both cuts are found by stepping. With no tail, the
    // second jump lands on the terminator and tail_len is 0.
    size_t head = static_cast<size_t>(zv_utf8_jump_to_char(text, head_chars) - text);
    const char *tail = zv_utf8_jump_to_char(text, chars - tail_chars);
    size_t tail_len = len - static_cast<size_t>(tail - text);
    // At least four characters are dropped here, since chars > n and only n - 3 are kept. The
    // result with dots and terminator therefore takes no more than |len| bytes.
    size_t need = head + 3 + tail_len + 1;
    char *dst = out ? out : static_cast<char *>(malloc(need));
    if (!dst)
        return nullptr;
    // |tail| may lie inside |out| only when the caller passes the text as its
    // own output; memmove keeps that case right.
    memmove(dst + head + 3, tail, tail_len);
    // The tail has to move before the dots are written. When the text is its own output, the head
    // is already in place.
    if (dst != text)
        memmove(dst, text, head);
    memcpy(dst + head, "...", 3);
    dst[need - 1] = '\0';
    return dst;
}

int zv_utf8_to_utf16(const char *src, int lenient, uint16_t *buf, size_t *size) {
    (void)lenient; // ill-formed UTF-8 is refused in either mode
    if (!src || !size || (!buf && *size))
        return EINVAL;
    size_t rest = strlen(src);
    size_t units = 0;
    // First pass: validates the whole text and counts units, which is why the second pass need not
    // test |n| again.
    for (size_t i = 0; i < rest;) {
        size_t n = utf8_valid_char(src + i, rest - i);
        if (n == 0)
            return EINVAL;
        uint32_t cp = utf8_decode(reinterpret_cast<const unsigned char *>(src + i), n);
        units += cp > 0xFFFF ? 2 : 1;
        i += n;
    }
    // |*size| is in bytes, while |units| and |w| count 16-bit units. The need is at least 2, so a
    // size query with a NULL |buf| returns below before anything is written.
    size_t need = (units + 1) * sizeof(uint16_t);
    if (*size < need) {
        *size = need;
        return ERANGE;
    }
    size_t w = 0;
    for (size_t i = 0; i < rest;) {
        size_t n = utf8_valid_char(src + i, rest - i);
        uint32_t cp = utf8_decode(reinterpret_cast<const unsigned char *>(src + i), n);
        if (cp > 0xFFFF) {
            // Splits the 20 bits left after the subtraction into two halves of ten: U+10FFFF
            // becomes 0xFFFFF and then DBFF DFFF.
            cp -= 0x10000;
            buf[w++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
            buf[w++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            buf[w++] = static_cast<uint16_t>(cp);
        }
        i += n;
    }
    buf[w] = 0;
    return 0;
}

int zv_utf16_to_utf8(const uint16_t *src, int lenient, char *buf, size_t *size) {
    if (!src || !size || (!buf && *size))
        return EINVAL;
    // Starts at 1 for the terminator, so a |*size| of 0 always ends in ERANGE, even for empty
    // text.
    size_t need = 1;
    for (size_t i = 0; src[i];) {
        uint32_t cp = 0;
        size_t n = utf16_next(src, i, lenient, &cp);
        if (n == 0)
            return EINVAL;
        need += utf8_size_of(cp);
        i += n;
    }
    if (*size < need) {
        *size = need;
        return ERANGE;
    }
    size_t w = 0;
    for (size_t i = 0; src[i];) {
        uint32_t cp = 0;
        // Must be given the same |lenient| as the first pass, or the units taken and the bytes
        // written could differ from the measured need. Lone surrogates written in lenient mode are
        // refused by zv_utf8_to_utf16 on the way back.
        size_t n = utf16_next(src, i, lenient, &cp);
        w += utf8_encode(cp, buf + w);
        i += n;
    }
    buf[w] = '\0';
    return 0;
}

/* ---- UUIDs and matching ------------------------------------------------- */

int zv_uuid_init(zv_uuid_t uuid) {
    if (!uuid)
        return EINVAL;
    uuid_generate_random(uuid);
    return 0;
}

int zv_uuid_string(const zv_uuid_t uuid, char *buf) {
    if (!uuid || !buf)
        return EINVAL;
    uuid_unparse_lower(uuid, buf);
    return 0;
}

int zv_uuid_destroy(zv_uuid_t uuid) {
    if (!uuid)
        return EINVAL;
    uuid_clear(uuid);
    return 0;
}

int zv_uuid_to(char *buf, size_t size, size_t *pos) {
    if (!buf)
        return EINVAL;
    size_t at = pos ? *pos : 0;
    // The first test keeps size - at from wrapping when the position lies beyond the buffer.
    if (at >= size || size - at < ZV_UUID_TEXT_LEN + 1)
        return EBUFFER;
    uuid_t u;
    uuid_generate_random(u);
    uuid_unparse_lower(u, buf + at);
    // The new position is that of the terminator, so text appended there continues the string.
    if (pos)
        *pos = at + ZV_UUID_TEXT_LEN;
    return 0;
}

int zv_uuid_extract_raw(const char *text, unsigned char *out) {
    if (!text || !out)
        return EINVAL;
    size_t got = 0;
    // Holds the first digit of a pair, -1 when none is pending. It survives a '-', so a pair may
    // be split by one.
    int high = -1;
    for (const char *p = text; got < 16; p++) {
        // On this and the next error, bytes already completed remain in |out|.
        if (*p == '\0')
            return ERANGE;
        if (*p == '-')
            continue;
        int v = zv_base16_digit_value(*p);
        if (v < 0)
            return EINVAL;
        if (high < 0) {
            high = v;
        } else {
            out[got++] = static_cast<unsigned char>(high << 4 | v);
            high = -1;
        }
    }
    return 0;
}

int zv_match(const char *text, const char *pattern) {
    if (!text || !pattern)
        return 1;
    // fnmatch takes the pattern first, the reverse of this function's order.
    return fnmatch(pattern, text, 0);
}

// clang-format off
/* One row per 16 bytes; only '0'-'9' (0x30), 'A'-'F' (0x41) and 'a'-'f' (0x61) have values. */
const int8_t zv_str_base16_lookup[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x00 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x10 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x20 */
     0,  1,  2,  3,  4,  5,  6,  7,  8,  9, -1, -1, -1, -1, -1, -1, /* 0x30 */
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x40 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x50 */
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x60 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x70 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x80 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0x90 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xA0 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xB0 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xC0 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xD0 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xE0 */
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, /* 0xF0 */
};
// clang-format on

const char zv_str_hex_lc_chars[17] = "0123456789abcdef";

// char may be signed; without the cast a byte above 0x7F could index before the table. Its 256
// entries cover every byte value.
int zv_base16_digit_value(char c) {
    return zv_str_base16_lookup[static_cast<unsigned char>(c)];
}

/*
 * Builds text in fixed or growing buffers, and compares, splits and parses strings. Plain appends
 * end in bounded_append, which measures, moves and terminates the text; formatted appends let
 * vsnprintf write straight into the buffer. Both pass a cut result to
 * zv_utf8_trim_trailing_partial to drop a split last character. The resizing forms wrap the
 * bounded ones in a loop: on EBUFFER they double the buffer, put the position back and try again.
 * Checked number parsing goes through zv_str_ahtoll_err, whose 64-bit result the 32-bit forms
 * narrow.
 */
#include "zv_str.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_logsink.h"

namespace {

// isspace is defined only for EOF and unsigned char values; a byte such as 0xE9 is negative where
// char is signed, hence the cast.
inline bool is_space(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Bytes a character occupies according to its lead byte alone.
inline size_t utf8_lead_length(unsigned char c) {
    // Continuation bytes would land here too, but the trim function passes in only bytes from 0xC0
    // up.
    if (c < 0xC0)
        return 1;
    if (c < 0xE0)
        return 2;
    if (c < 0xF0)
        return 3;
    if (c < 0xF8)
        return 4;
    // UTF-8 now ends at four bytes; the five and six byte forms come from its older definition.
    if (c < 0xFC)
        return 5;
    return 6;
}

// Copy into the buffer without logging; the public forms log themselves
// because each has its own warning line.
int bounded_append(char *buf, const char *text, size_t max, size_t size, size_t *pos) {
    size_t at = pos ? *pos : 0;
    // The caller must have checked that the position is below size, or this subtraction wraps. One
    // byte is kept for the terminator: size 8 at position 3 leaves room for 4.
    size_t room = size - at - 1;
    // Measuring one byte past the room is enough to know whether the text
    // fits; a long text is not read to its end only to be cut.
    size_t len = strnlen(text, max <= room ? max : room + 1);
    // With room 4 and the text "hello" the measured length is 5, so n is 4, "hell" is stored and
    // the call ends in EBUFFER.
    size_t n = len < room ? len : room;
    // The text may lie inside buf, so memcpy would not do. Its length is taken beforehand because
    // the move can overwrite its terminator.
    memmove(buf + at, text, n);
    at += n;
    buf[at] = '\0';
    if (n == len) {
        if (pos)
            *pos = at;
        return 0;
    }
    // A text of only continuation bytes has no character to trim; the cut
    // text stays as it is.
    (void)zv_utf8_trim_trailing_partial(buf, &at);
    if (pos)
        *pos = at;
    return EBUFFER;
}

// On false, buffer and size are both as before: realloc keeps the old block when it fails, and the
// two are updated together only after it succeeds.
bool grow(char **buf, size_t *size) {
    // Without this test the doubled size could wrap to a small number and realloc would shrink the
    // buffer.
    if (*size > SIZE_MAX / 2)
        return false;
    size_t bigger = *size * 2;
    char *p = static_cast<char *>(realloc(*buf, bigger));
    if (!p)
        return false;
    *buf = p;
    *size = bigger;
    return true;
}

// Settles the size before malloc uses it. grow also depends on a non-zero size, since doubling 0
// would never make room.
int prepare_resizable(char **buf, size_t *size) {
    if (*size == 0)
        *size = ZV_STR_RESIZE_START;
    if (!*buf) {
        *buf = static_cast<char *>(malloc(*size));
        if (!*buf)
            return ENOMEM;
        (*buf)[0] = '\0';
    }
    return 0;
}

} // namespace

size_t zv_str_nlen(const char *text, size_t max) {
    return strnlen(text, max);
}

char *zv_str_ndup(const char *text, size_t max) {
    if (!text) {
        zv_logsink_err("zv_str_ndup() called with null string");
        return nullptr;
    }
    return strndup(text, max);
}

// The data needs no terminator, as len alone bounds the scan. The four bytes a, b, 0, c with the
// set "ab" give 3.
size_t zv_str_nspn(const char *data, size_t len, const char *accept) {
    if (!data || !accept)
        return 0;
    size_t i = 0;
    for (; i < len; i++) {
        if (data[i] != '\0' && !strchr(accept, data[i]))
            break;
    }
    return i;
}

// The loop ends at the terminator before comparing it, so counting '\0' gives 0.
size_t zv_str_cntchr(const char *text, char c) {
    if (!text)
        return 0;
    size_t n = 0;
    for (; *text; text++)
        if (*text == c)
            n++;
    return n;
}

// When the replacement is '\0' the loop still runs to the original end, because text advances past
// the zero just written before the next test.
void zv_str_repchr(char *text, char from, char to) {
    if (!text)
        return;
    for (; *text; text++)
        if (*text == from)
            *text = to;
}

// strtok_r overwrites delimiters with zero bytes, so the text must be writable, and the tokens
// point into it.
char *zv_str_tok(char *text, const char *delim, char **state) {
    return strtok_r(text, delim, state);
}

int zv_str_tail_cmp(const char *text, const char *suffix) {
    if (!text || !suffix)
        return 1;
    size_t tl = strlen(text);
    size_t sl = strlen(suffix);
    // Keeps text + tl - sl from pointing before the start of the text.
    if (sl > tl)
        return 1;
    return memcmp(text + tl - sl, suffix, sl) == 0 ? 0 : 1;
}

// Walks pattern and text in step and recurses only at a '*' with more pattern behind it. For "a*c"
// on "abc" the rest "c" is tried at "bc", then at "c", where it matches.
int zv_str_wildcard_strcmp(const char *pattern, const char *text) {
    if (!pattern || !text)
        return 1;
    for (;;) {
        if (*pattern == '\0')
            return *text == '\0' ? 0 : 1;
        // Must come before the switch: a '?' would otherwise accept the terminator and step past
        // the end of the text.
        if (*text == '\0')
            return (pattern[0] == '*' && pattern[1] == '\0') ? 0 : 1;
        switch (*pattern) {
        case '?':
            break;
        case '\\':
            pattern++;
            if (*pattern == '\0' || *pattern != *text)
                return 1;
            break;
        case '*': {
            const char *rest = pattern + 1;
            if (*rest == '\0')
                return 0;
            // Starting at the current character lets '*' stand for an empty run. The loop stops
            // before the terminator, so the rest is not tried against an empty remainder.
            for (const char *t = text; *t; t++)
                if (zv_str_wildcard_strcmp(rest, t) == 0)
                    return 0;
            return 1;
        }
        default:
            if (*pattern != *text)
                return 1;
            break;
        }
        pattern++;
        text++;
    }
}

int zv_str_wildcards_present(const char *text) {
    if (!text)
        return 0;
    for (; *text; text++) {
        if (*text == '\\') {
            // Stops here because skipping an escaped pair would carry the scan past the
            // terminator.
            if (text[1] == '\0')
                return 0;
            text++;
        } else if (*text == '*' || *text == '?') {
            return 1;
        }
    }
    return 0;
}

int zv_str_atoi(const char *text) {
    return text ? atoi(text) : 0;
}
long zv_str_atol(const char *text) {
    return text ? atol(text) : 0;
}
long long zv_str_atoll(const char *text) {
    return text ? atoll(text) : 0;
}
double zv_str_atof(const char *text) {
    return text ? atof(text) : 0.0;
}

// The longest result, "-2147483648", has 11 characters and fills ZV_STR_INT32_BUF with its
// terminator.
char *zv_str_itoa(int value, char *buf) {
    sprintf(buf, "%d", value);
    return buf;
}

char *zv_str_uitoa(unsigned int value, char *buf) {
    sprintf(buf, "%u", value);
    return buf;
}

char *zv_str_lltoa(long long value, char *buf) {
    sprintf(buf, "%lld", value);
    return buf;
}

char *zv_str_ulltoa(unsigned long long value, char *buf) {
    sprintf(buf, "%llu", value);
    return buf;
}

// "%f" writes out all integer digits: 309 for the largest double, plus sign, point, six decimals
// and terminator make 318.
char *zv_str_ftoa(double value, char *buf) {
    sprintf(buf, "%f", value);
    return buf;
}

int zv_str_ahtoll_err(const char *text, int64_t *out, const char **end) {
    if (!text || !out) {
        if (end)
            *end = text;
        return EINVAL;
    }
    const char *p = text;
    while (is_space(*p))
        p++;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    // The sign is already consumed, so "-0x1F" gives -31. A lone "0" matches no prefix and is read
    // as a decimal digit.
    int base = 10;
    if (*p == '%') {
        base = 2;
        p++;
    } else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') {
        base = 8;
        p++;
    }
    // Accumulate as a negative number so that INT64_MIN is representable.
    int64_t value = 0;
    bool any = false;
    bool overflow = false;
    // Division truncates toward zero, so base 10 gives -922337203685477580. Any value below the
    // limit would overflow when multiplied.
    const int64_t limit = INT64_MIN / base;
    for (;; p++) {
        int digit;
        char c = *p;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        else
            break;
        // A digit too large for the base ends the number like any other character: "0128" gives
        // 10, with the end at the '8'.
        if (digit >= base)
            break;
        any = true;
        // After an overflow the digits are still read, so that the end address lies behind the
        // whole number.
        if (overflow)
            continue;
        // The left test runs first and keeps the product in range. At the decimal limit the
        // product is -9223372036854775800: digit 8 reaches INT64_MIN exactly, digit 9 overflows.
        if (value < limit || value * base < INT64_MIN + digit)
            overflow = true;
        else
            value = value * base - digit;
    }
    if (end)
        *end = p;
    if (!any)
        return EINVAL;
    // Plus 2^63 has no int64_t value, and negating INT64_MIN is undefined, so this case must leave
    // before the negation.
    if (overflow || (!negative && value == INT64_MIN))
        return ERANGE;
    *out = negative ? value : -value;
    return 0;
}

int zv_str_ahtoi_err(const char *text, int32_t *out, const char **end) {
    int64_t v;
    // A null result pointer is passed on as null, so the 64-bit parser answers EINVAL and v is not
    // read unset.
    int rc = zv_str_ahtoll_err(text, out ? &v : nullptr, end);
    if (rc)
        return rc;
    if (v < INT32_MIN || v > INT32_MAX)
        return ERANGE;
    *out = static_cast<int32_t>(v);
    return 0;
}

int zv_str_ahtou_err(const char *text, uint32_t *out, const char **end) {
    int64_t v;
    int rc = zv_str_ahtoll_err(text, out ? &v : nullptr, end);
    if (rc)
        return rc;
    // "-1" parses well but is refused here instead of wrapping to 4294967295.
    if (v < 0 || v > static_cast<int64_t>(UINT32_MAX))
        return ERANGE;
    *out = static_cast<uint32_t>(v);
    return 0;
}

// A result of 0 can mean the number zero or an error; only the _err form tells them apart.
int64_t zv_str_ahtoll(const char *text) {
    int64_t v;
    return zv_str_ahtoll_err(text, &v, nullptr) == 0 ? v : 0;
}

int32_t zv_str_ahtoi(const char *text) {
    int32_t v;
    return zv_str_ahtoi_err(text, &v, nullptr) == 0 ? v : 0;
}

// Copies the tokens into one block while noting their addresses in a table on the stack, then
// allocates the vector at its exact size. The outputs are filled last, so a failure leaves them
// empty.
int zv_str_tokenize(const char *text, char ***vec, int *count) {
    if (!text || !vec || !count)
        return EINVAL;
    *vec = nullptr;
    *count = 0;
    size_t len = strlen(text);
    // This is enough for all terminators: a plain token is followed by a blank or the end, and a
    // quoted one gives up two quotes. The 7 characters of a "b c" need 6 bytes.
    char *block = static_cast<char *>(malloc(len + 1));
    if (!block)
        return ENOMEM;
    char *table[ZV_STR_TOKENS_MAX + 1];
    int n = 0;
    char *w = block;
    const char *p = text;
    for (;;) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        const char *start;
        size_t tlen;
        // A quote counts only at the start of a token: ab"c d" splits into ab"c and d". After a
        // closing quote the next token may follow without a blank.
        if (*p == '"' || *p == '\'') {
            const char *close = strchr(p + 1, *p);
            if (!close) {
                free(block);
                return ETOKENIZER;
            }
            start = p + 1;
            tlen = static_cast<size_t>(close - start);
            p = close + 1;
        } else {
            start = p;
            while (*p && *p != ' ')
                p++;
            tlen = static_cast<size_t>(p - start);
        }
        if (n == ZV_STR_TOKENS_MAX) {
            free(block);
            return ETOKENIZER;
        }
        memcpy(w, start, tlen);
        w[tlen] = '\0';
        table[n++] = w;
        w += tlen + 1;
    }
    // With no vector there would be no vec[0] through which zv_str_tokcleanup could free the
    // block.
    if (n == 0) {
        free(block);
        return 0;
    }
    char **v = static_cast<char **>(malloc(sizeof(char *) * static_cast<size_t>(n)));
    if (!v) {
        int rc = errno ? errno : ENOMEM;
        free(block);
        return rc;
    }
    memcpy(v, table, sizeof(char *) * static_cast<size_t>(n));
    *vec = v;
    *count = n;
    return 0;
}

void zv_str_tokcleanup(char **vec) {
    if (!vec)
        return;
    // The first token starts the block, so vec[0] is the address malloc returned. Callers must
    // leave that entry unchanged.
    free(vec[0]);
    free(vec);
}

int zv_str_nto(char *buf, const char *text, size_t max, size_t size, size_t *pos) {
    size_t at = pos ? *pos : 0;
    if (!buf || !text || at >= size) {
        zv_logsink_log("Warning: zv_str_to failure, args %p %p %zu %zu '%s'",
                       static_cast<void *>(buf), static_cast<const void *>(text), size, at,
                       text ? text : "(nil)");
        if (buf)
            buf[0] = '\0';
        return EINVAL;
    }
    return bounded_append(buf, text, max, size, pos);
}

int zv_str_to(char *buf, const char *text, size_t size, size_t *pos) {
    return zv_str_nto(buf, text, SIZE_MAX, size, pos);
}

int zv_str_ncpy(char *buf, const char *text, size_t size) {
    return zv_str_nto(buf, text, SIZE_MAX, size, nullptr);
}

int zv_str_ncat(char *buf, const char *text, size_t size) {
    if (!buf || !text)
        return EINVAL;
    if (*text == '\0')
        return 0;
    // Bounding the search by size keeps it inside a buffer that has no terminator.
    size_t at = strnlen(buf, size);
    if (at >= size)
        return EBUFFER;
    return bounded_append(buf, text, SIZE_MAX, size, &at);
}

int zv_trimmed_str_to(char *buf, const char *text, size_t size, size_t *pos) {
    size_t at = pos ? *pos : 0;
    if (!buf || !text || at >= size) {
        zv_logsink_log("zv_trimmed_str_to failure, args %p %p %zu %zu %p", static_cast<void *>(buf),
                       static_cast<const void *>(text), size, at, static_cast<const void *>(text));
        if (buf)
            buf[0] = '\0';
        return EINVAL;
    }
    while (is_space(*text))
        text++;
    size_t len = strlen(text);
    while (len > 0 && is_space(text[len - 1]))
        len--;
    // The trimmed length goes in as the maximum, so the source is not modified: "  ab  " is passed
    // as "ab  " with length 2.
    return bounded_append(buf, text, len, size, pos);
}

int zv_str_nto_resize(char **buf, const char *text, size_t max, size_t *size, size_t *pos) {
    if (!buf || !size || !pos) {
        zv_logsink_log("Warning: zv_str_to failure, args %p %p %zu %zu '%s'",
                       static_cast<void *>(buf ? *buf : nullptr), static_cast<const void *>(text),
                       size ? *size : 0, pos ? *pos : 0, text ? text : "(nil)");
        return EINVAL;
    }
    int rc = prepare_resizable(buf, size);
    if (rc)
        return rc;
    // A cut attempt moves the position over what fitted, so each retry must restart here or the
    // text would be doubled up. From 1024 bytes, a 3000-byte text at position 0 ends in a buffer
    // of 4096.
    size_t start = *pos;
    for (;;) {
        *pos = start;
        rc = zv_str_nto(*buf, text, max, *size, pos);
        if (rc != EBUFFER)
            return rc;
        if (!grow(buf, size))
            return ENOMEM;
    }
}

int zv_str_to_resize(char **buf, const char *text, size_t *size, size_t *pos) {
    return zv_str_nto_resize(buf, text, SIZE_MAX, size, pos);
}

int zv_str_printf_to(char *buf, size_t size, size_t *pos, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = zv_str_vprintf_to(buf, size, pos, fmt, ap);
    va_end(ap);
    return rc;
}

int zv_str_vprintf_to(char *buf, size_t size, size_t *pos, const char *fmt, va_list ap) {
    size_t at = pos ? *pos : 0;
    if (!buf || !fmt || at >= size) {
        if (buf)
            buf[0] = '\0';
        return EINVAL;
    }
    // Unlike in bounded_append, this room includes the terminator, as vsnprintf expects: with 5
    // bytes a length of 4 fits and 5 is cut.
    size_t room = size - at;
    va_list copy;
    // Formatting uses up an argument list; working on a copy leaves the caller's list usable for
    // another attempt.
    va_copy(copy, ap);
    // Cleared so that an older error number is not reported when vsnprintf fails without setting
    // one.
    errno = 0;
    int n = vsnprintf(buf + at, room, fmt, copy);
    int saved = errno;
    va_end(copy);
    if (n < 0) {
        buf[at] = '\0';
        return saved ? saved : EINVAL;
    }
    size_t len = static_cast<size_t>(n);
    if (len < room) {
        if (pos)
            *pos = at + len;
        return 0;
    }
    // vsnprintf already left the first room - 1 bytes of the text in place,
    // terminated; only a character split by the cut has to go. This gives
    // the same text as formatting into a scratch copy and appending it,
    // without the allocation.
    size_t cut = size - 1;
    (void)zv_utf8_trim_trailing_partial(buf, &cut);
    if (pos)
        *pos = cut;
    return EBUFFER;
}

int zv_str_printf_to_resize(char **buf, size_t *size, size_t *pos, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = zv_str_vprintf_to_resize(buf, size, pos, fmt, ap);
    va_end(ap);
    return rc;
}

int zv_str_vprintf_to_resize(char **buf, size_t *size, size_t *pos, const char *fmt, va_list ap) {
    if (!buf || !size || !pos)
        return EINVAL;
    int rc = prepare_resizable(buf, size);
    if (rc)
        return rc;
    // As in zv_str_nto_resize, every attempt writes again from this offset, with a fresh copy of
    // the arguments.
    size_t start = *pos;
    for (;;) {
        *pos = start;
        va_list copy;
        va_copy(copy, ap);
        rc = zv_str_vprintf_to(*buf, *size, pos, fmt, copy);
        va_end(copy);
        if (rc != EBUFFER)
            return rc;
        if (!grow(buf, size))
            return ENOMEM;
    }
}

// Steps back from the end over continuation bytes to the lead byte and compares the distance with
// the length it announces. For 'a', 0xE2, 0x82 the lead is at 1 and two of three bytes are there,
// so the text becomes "a".
int zv_utf8_trim_trailing_partial(char *buf, size_t *len) {
    if (!buf)
        return EINVAL;
    size_t n = len ? *len : strlen(buf);
    if (n == 0)
        return 0;
    auto *u = reinterpret_cast<unsigned char *>(buf);
    size_t last = n - 1;
    if (u[last] < 0x80)
        return 0;
    size_t lead = last;
    while ((u[lead] & 0xC0) == 0x80) {
        // Tested before the decrement, since lead is unsigned and would wrap below 0.
        if (lead == 0)
            return EINVAL;
        lead--;
    }
    if (u[lead] < 0x80)
        return EINVAL;
    if (n - lead == utf8_lead_length(u[lead]))
        return 0;
    u[lead] = '\0';
    if (len)
        *len = lead;
    return 0;
}

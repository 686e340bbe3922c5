/*
 * http_headers.cpp - HTTP header readers over the socket classes.
 */
#include "http_headers.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <climits>

#include "zv_log.h"
#include "zv_str.h"

namespace {

// The read method of the socket's class (slot 4).
auto read_method(object_socket_t *sock) {
    return reinterpret_cast<object_socket_vftbl_t *>(sock->vftbl)->read;
}

// How many bytes may be read without passing the blank line that ends a
// header, given the |len| bytes in |buf|. No valid header is shorter than
// eight bytes, so the first eight are always safe.
size_t safe_read_size(const char *buf, size_t len) {
    if (len < 8)
        return 8 - len;
    // The longest ending is tested first. "\r\n\r" also ends in '\r', so testing for the lone '\r'
    // earlier would ask for three bytes when one is missing, and take two bytes that follow the
    // header.
    if (memcmp(buf + len - 3, "\r\n\r", 3) == 0)
        return 1;
    if (memcmp(buf + len - 2, "\r\n", 2) == 0)
        return 2;
    if (buf[len - 1] == '\r')
        return 3;
    return 4;
}

bool looks_like_http(const char *text) {
    static const char *const k_patterns[] = {"GET *",    "HEAD *",    "POST *",
                                             "PUT *",    "CONNECT *", "OPTIONS *",
                                             "DELETE *", "TRACE *",   "HTTP*"};
    for (const char *p : k_patterns)
        if (zv_str_wildcard_strcmp(p, text) == 0)
            return true;
    return false;
}

// The space after each code keeps longer numbers from matching. Other 1xx replies, 101 included,
// count as final and go back to the caller.
bool is_interim(const char *text) {
    static const char *const k_prefixes[] = {"HTTP 100 ", "HTTP 102 ", "HTTP/1.1 100 ",
                                             "HTTP/1.1 102 "};
    for (const char *p : k_prefixes)
        if (strncmp(text, p, strlen(p)) == 0)
            return true;
    return false;
}

} // namespace

int read_http_header_clean(object_socket_t *sock, char *buf, size_t size) {
    char local[512];
    if (!buf) {
        buf = local;
        size = sizeof(local);
    }
    ZV_ASSERT_ARG(sock && size >= 2);
    if (!sock || !sock->vftbl || size < 2)
        return EINVAL;
    size_t room = size - 1;
    size_t len = 0;
    bool checked = false;
    buf[0] = '\0';
    for (;;) {
        size_t want = safe_read_size(buf, len);
        // From eight bytes on, |want| is never more than a header still needs, so a piece that
        // does not fit proves that the header does not fit either. A |size| below 9 fails on the
        // first round, which asks for eight bytes.
        if (len + want > room)
            return ERANGE;
        size_t got = 0;
        int r = read_method(sock)(sock, buf + len, want, &got);
        if (r != 0) {
            zv_log("Error %d received while reading an HTTP header", r);
            return r;
        }
        len += got;
        buf[len] = '\0';
        // Ten bytes cover the longest fixed part of the patterns ("OPTIONS " has eight), so a peer
        // that speaks something else is turned away before it fills the buffer.
        if (!checked && len > 9) {
            if (!looks_like_http(buf))
                return EINVAL;
            checked = true;
        }
        if (len < 4 || memcmp(buf + len - 4, "\r\n\r\n", 4) != 0)
            continue;
        if (!is_interim(buf))
            return 0;
        long long body = http_header_content_length(buf);
        // The body of an interim reply lies between this header and the next one. Left unread, its
        // bytes would be taken for the start of the final reply.
        if (body > 0) {
            r = http_header_discard(sock, body, 2048);
            if (r != 0) {
                zv_log("Error %d received while reading an HTTP header", r);
                return r;
            }
        }
        // Starting again at offset 0 gives the next header the whole buffer and a start check of
        // its own.
        len = 0;
        checked = false;
        buf[0] = '\0';
    }
}

int read_http_header(object_socket_t *sock, char *buf, size_t size, size_t *header_length,
                     size_t *body_start, size_t *body_length) {
    ZV_ASSERT_ARG(sock && buf && size >= 2);
    if (!sock || !sock->vftbl || !buf || size < 2)
        return 0;
    size_t room = size - 1;
    size_t len = 0;
    buf[0] = '\0';
    while (len < room) {
        size_t got = 0;
        int r = read_method(sock)(sock, buf + len, room - len, &got);
        if (r != 0) {
            zv_log("Error %d received while reading an HTTP header", r);
            return 0;
        }
        // The blank line may be split between two reads, so the search steps back three bytes.
        // With 100 bytes held that end in "\r\n\r", it starts at 97 and succeeds as soon as "\n"
        // arrives.
        size_t from = len > 3 ? len - 3 : 0;
        len += got;
        buf[len] = '\0';
        char *end = static_cast<char *>(memmem(buf + from, len - from, "\r\n\r\n", 4));
        if (end) {
            // For "HTTP/1.1 200 OK\r\n\r\nabc" (22 bytes), |at| is 15, the body starts at 19 and 3
            // bytes of it are already here. The caller must use those before it reads the socket
            // again.
            size_t at = (size_t)(end - buf);
            *end = '\0';
            if (header_length)
                *header_length = at;
            if (body_start)
                *body_start = at + 4;
            if (body_length)
                *body_length = len - (at + 4);
            return 1;
        }
    }
    return 0;
}

int split_head_params(char *text, int separator, ...) {
    if (!text)
        return 0;
    // The separator is a character; a NUL one would find the terminator as
    // a separator and walk on past the end of |text|, so it splits nothing.
    const char sep = static_cast<char>(separator);
    va_list ap;
    va_start(ap, separator);
    int stored = 0;
    char *p = text;
    for (;;) {
        // The list must end in a null of type char **. Slots past the last piece keep their old
        // values, so callers go by the returned count.
        char **slot = va_arg(ap, char **);
        if (!slot)
            break;
        while (sep && *p == sep)
            ++p;
        if (!*p)
            break;
        *slot = p;
        ++stored;
        char *end = sep ? strchr(p, sep) : nullptr;
        if (!end)
            break;
        *end = '\0';
        p = end + 1;
    }
    va_end(ap);
    return stored;
}

long long http_header_content_length(const char *header) {
    static const char *const k_names[] = {
        "\r\nContent-Length:", "\r\ncontent-length:", "\r\nCONTENT-LENGTH:"};
    if (!header)
        return -1;
    for (const char *name : k_names) {
        const char *p = strstr(header, name);
        if (!p)
            continue;
        p += strlen(name);
        while (*p == ' ' || *p == '\t')
            ++p;
        while (*p == '0' && p[1] >= '0' && p[1] <= '9')
            ++p;
        long long value = 0;
        while (*p >= '0' && *p <= '9') {
            // The bound leaves room for the worst next digit: |value| times 10 plus 9 must stay
            // within LLONG_MAX. Testing before the multiplication avoids signed overflow.
            if (value > (LLONG_MAX - 9) / 10)
                return LLONG_MAX;
            value = value * 10 + (*p - '0');
            ++p;
        }
        // A field without digits gives 0, which tells it from a missing field.
        return value;
    }
    return -1;
}

int http_header_discard(object_socket_t *sock, long long length, size_t piece) {
    char buf[2048];
    if (piece > sizeof(buf))
        piece = sizeof(buf);
    while (length > 0) {
        // No request goes past |length|, so the stream is left at the first byte after the body.
        // With full reads, 5000 bytes in pieces of 2048 go as 2048, 2048 and 904.
        size_t want = length < (long long)piece ? (size_t)length : piece;
        size_t got = 0;
        int r = read_method(sock)(sock, buf, want, &got);
        if (r != 0)
            return r;
        length -= (long long)got;
    }
    return 0;
}

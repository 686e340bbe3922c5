/*
 * http_headers.h - the readers that take an HTTP header off a socket of the
 * socket classes, and the in-place splitter of header parameters.
 *
 * The readers only call the read method of the socket's class table
 * (http_socket_types.h); the proxy tunnel of the socket classes uses them to
 * read the proxy's reply. Everything read comes from a peer: the readers
 * never write past the buffer they are given and never read past the blank
 * line that ends a header unless told to (read_http_header).
 */
#ifndef HTTP_HEADERS_H
#define HTTP_HEADERS_H

#include <stddef.h>

#include "http_socket_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * Reads one HTTP header from |sock| into |buf| (|size| bytes; NULL uses a
 * local 512-byte buffer) without consuming any byte after its blank line.
 * Interim replies (100 and 102) and their bodies are skipped. On success the
 * buffer holds the header with its final "\r\n\r\n", terminated.
 * Returns 0; EINVAL for a NULL |sock|, a |size| below 2, or a text that does
 * not start like an HTTP request or reply; ERANGE when the header does not
 * fit; the socket's read error (logged as "Error %d received while reading an
 * HTTP header"; ETIMEDOUT when the peer closed).
 */
int read_http_header_clean(object_socket_t *sock, char *buf, size_t size);

/*
 * Reads from |sock| into |buf| (|size| bytes) until the data holds
 * "\r\n\r\n". The header is terminated where its blank line starts;
 * |*header_length| gets its length, |*body_start| the offset after the blank
 * line and |*body_length| the number of bytes read beyond it (the start of
 * the body, still in |buf|). Any of the three pointers may be NULL.
 * Returns 1; 0 on a read error (logged) or when the buffer fills first.
 */
int read_http_header(object_socket_t *sock, char *buf, size_t size, size_t *header_length,
                     size_t *body_start, size_t *body_length);

/*
 * Splits |text| in place at |separator| (a character; an int because the
 * variable arguments follow it): for each following argument (a char **
 * ended by NULL) skips separators, stores the position and ends the piece
 * at the next separator; stops when no separator remains. A NUL
 * |separator| splits nothing: a non-empty |text| is one piece. Returns the
 * number of positions stored; 0 for a NULL |text|.
 */
int split_head_params(char *text, int separator, ...);

/*
 * The value of the first "Content-Length:" field of |header| (the field
 * name in exactly one of the cases "Content-Length", "content-length" or
 * "CONTENT-LENGTH", at the start of a line after the first): leading blanks
 * and zeros skipped, the digits read; LLONG_MAX when it does not fit; -1
 * when there is no such field. For the socket classes (not exported).
 */
long long http_header_content_length(const char *header);

/*
 * Reads |length| bytes from |sock| and drops them, at most |piece| (up to
 * 2048) at a time. Returns 0 or the socket's read error. For the socket
 * classes (not exported).
 */
int http_header_discard(object_socket_t *sock, long long length, size_t piece);

ZV_END_DECLS

#endif /* HTTP_HEADERS_H */

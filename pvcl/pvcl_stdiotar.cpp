/*
 * pvcl_stdiotar.cpp - the streamed-tar provider: the header reader, the
 * header writer, configuration and slots.
 */
#include "pvcl_stdiotar.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <algorithm>

#include "pvcl_stdstream.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"

namespace {

using pvcl_stdstream::handle_of;
using pvcl_stdstream::new_handle;
using pvcl_stdstream::plog;

// The provider data of |pvcl|. It carries the state of the input stream from one file to the next:
// the current header's size, whether its data is still to be read, and whether the stream has
// ended or is damaged.
pvcl_stdiotar_config_t *cfg(pvcl_t *pvcl) {
    return pvcl_stdstream::config_of<pvcl_stdiotar_config_t>(pvcl);
}

/* ---- Reading headers ---------------------------------------------------------------- */

/*
 * One line, its line end kept, into |buf| (PVCL_STDIOTAR_LINE_MAX bytes);
 * |*len| 0 at the end of the input. A last line may lack its line end.
 */
int read_line(pvcl_stdiotar_getc_fn getc, void *ctx, char *buf, size_t *len) {
    size_t n = 0;
    for (;;) {
        char c;
        int r = getc(ctx, &c);
        if (r < 0)
            return -r;
        if (r == 0)
            break;
        // A zero byte would cut the line short for the string functions used on it later. The
        // length test keeps one byte for the terminator, so the longest line, its line end
        // included, is PVCL_STDIOTAR_LINE_MAX - 1 bytes.
        if (c == 0 || n + 1 >= PVCL_STDIOTAR_LINE_MAX)
            return EINVAL;
        buf[n++] = c;
        if (c == '\n')
            break;
    }
    buf[n] = 0;
    *len = n;
    return 0;
}

/* Removes the line end ("\n", "\r\n", or a lone "\r" at the end). */
void strip_end(char *line) {
    // One line end at most is removed: "a\r\r\n" becomes "a\r", which the header reader then
    // refuses as a name.
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n')
        line[--n] = 0;
    if (n && line[n - 1] == '\r')
        line[--n] = 0;
}

/* A whole decimal number: digits only, at least one, within 63 bits. */
bool parse_number(const char *text, int64_t *out) {
    if (!*text)
        return false;
    int64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        int d = *p - '0';
        // Tests before multiplying, so |v| cannot overflow. INT64_MAX ends in 7: with |v| at
        // 922337203685477580 a digit 7 still passes, while for 8 the limit drops to
        // 922337203685477579 and the number is refused.
        if (v > (INT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

/* A line "<key><number>" with its line end. */
bool number_line(char *line, const char *key, int64_t *out) {
    // The key includes its blank, and the digits must follow at once: "Size: 12" gives 12, "Size:
    // 12" with two blanks is refused. The line loses its line end only when the key matches.
    size_t k = strlen(key);
    if (strncmp(line, key, k) != 0)
        return false;
    strip_end(line);
    return parse_number(line + k, out);
}

// Takes a single byte per call, because slot_read reads file data straight from descriptor 0.
// Reading ahead here would swallow the start of the data that follows a header.
int stdin_getc(void *, char *c) {
    return static_cast<int>(pvcl_stdstream::read_some(0, c, 1));
}

/* Whether |name| may be used below the configured path |root|: 0 or EDOCROOT. */
int check_name(const char *root, const char *name) {
    char canon[pvcl_stdstream::kPathMax];
    if (zv_path_canonical_path(name, canon, sizeof canon) != 0)
        return EDOCROOT;
    const char *p = canon;
    while (*p == '/')
        p++;
    // Below an empty root every path is admitted; ".." must still not climb.
    if (strcmp(p, "..") == 0 || strncmp(p, "../", 3) == 0)
        return EDOCROOT;
    char full[pvcl_stdstream::kPathMax];
    int rc = pvcl_stdstream::full_path(root, name, full, sizeof full);
    return rc == 0 ? 0 : EDOCROOT;
}

/* ---- Writing headers ------------------------------------------------------------------ */

/* Writes the header of |h| for data starting at |offset|. */
int write_header(pvcl_t *pvcl, pvcl_stdio_handle_t *h, const char *name, uint64_t offset) {
    // |offset| may equal the size, which gives a header for 0 bytes; a larger one would make the
    // subtraction below wrap around.
    if (offset > h->size) {
        plog(pvcl, PVCL_LOG_ERR,
             "write() ERROR relpath:\"%s\" error:%d (offset %llu lies past the size %llu)", name,
             EINVAL, (unsigned long long)offset, (unsigned long long)h->size);
        return EINVAL;
    }
    char text[PVCL_STDIOTAR_LINE_MAX + 64];
    // The size line gives the bytes that follow in the stream, not the size of the file: for 100
    // bytes starting at offset 40 it says 60, followed by "Offset: 40". The limit is the one
    // slot_openwrite tested with the full size, which never has fewer digits than this difference.
    int n = snprintf(text, PVCL_STDIOTAR_LINE_MAX, "File: %s\nSize: %lld\n", h->name,
                     (long long)(h->size - offset));
    if (n < 0 || n >= PVCL_STDIOTAR_LINE_MAX)
        return ENAMETOOLONG; // refused at open already
    // The 64 bytes added to |text| are for this part: the key, at most 19 digits, two line feeds
    // and the terminator come to 30. The blank line ends the header in both forms.
    int m = offset ? snprintf(text + n, sizeof text - n, "Offset: %lld\n\n", (long long)offset)
                   : snprintf(text + n, sizeof text - n, "\n");
    int rc = pvcl_stdstream::write_all(1, text, static_cast<size_t>(n + m));
    if (rc != 0) {
        plog(pvcl, PVCL_LOG_ERR, "write() ERROR relpath:\"%s\" error:%d", name, rc);
        h->expected = -1;
        return rc;
    }
    // Set once the complete header is out. |expected| starts at |offset|, not at 0, so that it
    // reaches |size| when the announced bytes have been written.
    h->header_out = 1;
    h->expected = static_cast<int64_t>(offset);
    return 0;
}

/* ---- Slots ------------------------------------------------------------------------------ */

int slot_file_stat(pvcl_t *pvcl, const char *path, zv_stat_t *st, int flags, char *link,
                   size_t link_size, zv_stat_t *target, int *link_result, int32_t option) {
    (void)flags;
    (void)target;
    (void)option;
    pvcl_stdiotar_config_t *c = cfg(pvcl);
    char full[pvcl_stdstream::kPathMax];
    int rc = pvcl_stdstream::full_path(c->path, path, full, sizeof full);
    if (rc != 0)
        return rc;
    pvcl_stdstream::stamp_times(&c->stamped, &c->st);
    // Works on a copy, so the type and mode chosen for this answer do not alter the shared record.
    // The size is that of the last header accepted, or the one from the configuration before that.
    zv_stat_t now = c->st;
    // Until headers are asked for, a receiving side sees the docroot as a folder.
    bool files = __atomic_load_n(&c->params_read, __ATOMIC_ACQUIRE) != 0;
    now.type = files ? ZV_FILE_TYPE_REG : ZV_FILE_TYPE_DIR;
    now.mode = files ? pvcl_stdstream::kFileMode : pvcl_stdstream::kDirMode;
    pvcl_stdstream::report_stat(&now, st, link, link_size, link_result);
    return 0;
}

int slot_openread(pvcl_t *pvcl, pvclntl_vio_t *lv, void **handle, const char *path,
                  uint64_t length) {
    (void)lv;
    (void)length;
    if (!handle)
        return EINVAL;
    const char *rel = path ? path : "";
    pvcl_stdiotar_config_t *c = cfg(pvcl);
    plog(pvcl, PVCL_LOG_DBG, "openread() file:\"%s\"", rel);
    // Once the position in the stream is lost, data cannot be told from headers, so further opens
    // return the first error.
    if (c->broken) {
        plog(pvcl, PVCL_LOG_ERR, "openread() file:\"%s\" FAILED, the input stream is damaged", rel);
        return c->broken;
    }
    // Joined only to refuse a path outside the docroot and for the log; the data comes from
    // standard input whatever the path is.
    char full[pvcl_stdstream::kPathMax];
    int rc = pvcl_stdstream::full_path(c->path, rel, full, sizeof full);
    if (rc != 0)
        return rc;
    plog(pvcl, PVCL_LOG_DBG, "openread() fullpath:%s", full);
    // Unlike "stdio", this provider allows one open after another, one for each file in the
    // stream. If no header has been asked for, the length from the configuration is what may be
    // read.
    pvcl_stdio_handle_t *h = new_handle(0, rel);
    if (!h)
        return ENOMEM;
    h->expected = -1;
    // Once headers are read, only a pending header's data may be taken:
    // the next header must never be read as data.
    h->remaining = c->params_read && !c->header_read ? 0 : c->st.size;
    *handle = h;
    plog(pvcl, PVCL_LOG_DBG, "OK openread() file:\"%s\" succeeded", rel);
    return 0;
}

int slot_read(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, void **token, uint64_t offset,
              uint32_t chunk_size, struct iovec *iov, uint32_t count) {
    (void)token;
    (void)offset;
    (void)chunk_size;
    pvcl_stdio_handle_t *h = handle_of(handle);
    if (!h || !iov || count == 0 || !iov->iov_base)
        return EINVAL;
    pvcl_stdiotar_config_t *c = cfg(pvcl);
    const char *name = pvcl_stdstream::vio_name(pvcl, lv, h->name);
    char *buf = static_cast<char *>(iov->iov_base);
    size_t cap = iov->iov_len;
    size_t placed = 0;
    // Stops at the file's last byte without looking for the end of the input. For a file of 10
    // bytes and buffers of 4, the calls place 4, 4 and 2 bytes, and the third returns EEND. For 8
    // bytes the second call already returns EEND, together with its 4 bytes.
    while (placed < cap && h->remaining > 0) {
        // Never more than the file has left: the next header follows it.
        size_t want = std::min<uint64_t>(cap - placed, static_cast<uint64_t>(h->remaining));
        ssize_t n = pvcl_stdstream::read_some(h->file.fd, buf + placed, want);
        if (n < 0) {
            int rc = static_cast<int>(-n);
            plog(pvcl, PVCL_LOG_ERR, "read() path=\"%s\" error:%d %zu/%zu", name, rc, placed, cap);
            return rc;
        }
        // The input ended inside the file's data, so no further header can follow; |broken| makes
        // later opens and header requests fail too.
        if (n == 0) {
            iov->iov_len = static_cast<uint32_t>(placed);
            plog(pvcl, PVCL_LOG_ERR, "read() stdiotar input length did not match length specified");
            c->broken = EINVAL;
            return EINVAL;
        }
        placed += static_cast<size_t>(n);
        h->remaining -= n;
    }
    // The buffer is full and the file has more to come; the buffer length is left as it was.
    if (h->remaining > 0)
        return 0;
    iov->iov_len = static_cast<uint32_t>(placed);
    // The data is used up, so the stream stands at the next header and
    // pvcl_stdiotar_file_parameters may read it.
    c->header_read = 0;
    return EEND;
}

int slot_openwrite(pvcl_t *pvcl, pvclntl_vio_t *lv, void **handle, const char *path, uint64_t size,
                   uint32_t resume, uint64_t *low_contig, const pvcl_file_times_t *times,
                   void *value) {
    (void)lv;
    (void)resume;
    (void)times;
    (void)value;
    if (!handle || !path)
        return EINVAL;
    // The name takes up one line of the header, so a line end in it would split the header and
    // make the rest of the name look like another field.
    if (strpbrk(path, "\r\n")) {
        plog(pvcl, PVCL_LOG_ERR, "openwrite() relpath:\"%s\" cannot be carried in a file header",
             path);
        return EINVAL;
    }
    // The reader accepts sizes within 63 bits only, and the header prints the size as a signed
    // number.
    if (size > static_cast<uint64_t>(INT64_MAX))
        return EINVAL;
    char probe[PVCL_STDIOTAR_LINE_MAX];
    // Formats the header on trial, so that a path too long for it is refused before anything is on
    // standard output. The header itself is written by startwrite or by the first data chunk.
    int n = snprintf(probe, sizeof probe, "File: %s\nSize: %lld\n", path, (long long)size);
    if (n < 0 || n >= static_cast<int>(sizeof probe)) {
        plog(pvcl, PVCL_LOG_ERR, "openwrite() relpath:\"%s\" is too long for a file header", path);
        return ENAMETOOLONG;
    }
    pvcl_stdio_handle_t *h = new_handle(1, path);
    if (!h)
        return ENOMEM;
    h->size = size;
    // No header has been written yet; write_header replaces this with the offset the data really
    // starts at.
    h->expected = 0;
    if (low_contig)
        *low_contig = 0;
    *handle = h;
    return 0;
}

int slot_startwrite(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, uint64_t offset) {
    pvcl_stdio_handle_t *h = handle_of(handle);
    if (!h)
        return EINVAL;
    const char *name = pvcl_stdstream::vio_name(pvcl, lv, h->name);
    // A second header would land among the file's data and be taken by the reader for part of it.
    if (h->header_out) {
        plog(pvcl, PVCL_LOG_ERR, "startwrite() relpath:\"%s\" the header is written already", name);
        return EINVAL;
    }
    return write_header(pvcl, h, name, offset);
}

int slot_write(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, void *token, uint64_t offset,
               struct iovec *iov, uint32_t count) {
    (void)token;
    pvcl_stdio_handle_t *h = handle_of(handle);
    if (!h)
        return EINVAL;
    const char *name = pvcl_stdstream::vio_name(pvcl, lv, h->name);
    if (!iov || count == 0) {
        // An empty file gets no data chunk, so its header may still be due here. Otherwise the
        // header must be out and |expected| must have reached the size: with 100 bytes announced
        // and 60 written, the result is EIO. If no header was written for a file that is not
        // empty, nothing of it is in the stream, and later files are unaffected.
        int rc = 0;
        if (!h->header_out && h->size == 0)
            rc = write_header(pvcl, h, name, 0);
        else if (!h->header_out || h->expected != static_cast<int64_t>(h->size))
            rc = EIO;
        if (rc == EIO)
            // Without all its bytes the file would swallow the next header.
            plog(pvcl, PVCL_LOG_ERR, "write() relpath:\"%s\" ended after %lld of %llu bytes; %s",
                 name, (long long)(h->header_out ? h->expected : 0), (unsigned long long)h->size,
                 h->header_out ? "the stream is damaged" : "the file is left out");
        // On failure the flush is not reported, so the callback runs only for a file that is
        // complete in the stream.
        if (rc != 0)
            return rc;
        plog(pvcl, PVCL_LOG_DBG, "write() relpath:\"%s\" Received EOF, closing.", name);
        if (pvcl->cb)
            pvcl->cb(pvcl, pvclp_cb_write_flushed, 0, nullptr, lv);
        return EEND;
    }
    size_t len = iov->iov_len;
    if (len == 0)
        return 0;
    int rc = 0;
    // Comparing with the difference avoids an overflow of |offset| + |len|. For a size of 100 and
    // an offset of 90, 10 bytes pass and 11 are refused. It also runs before the header is
    // written, so a chunk refused here leaves the stream untouched.
    if (offset > h->size || len > h->size - offset) {
        rc = EINVAL;
        plog(pvcl, PVCL_LOG_ERR,
             "write() ERROR relpath:\"%s\" error:%d (data past the size in the header)", name, rc);
        return rc;
    }
    // Without a startwrite, the first chunk decides where the data starts: at offset 40 of 100 the
    // header announces 60 bytes. write_header then sets |expected| to 40, so this chunk passes the
    // order test below.
    if (!h->header_out && (rc = write_header(pvcl, h, name, offset)) != 0)
        return rc;
    if (h->expected < 0 || offset != static_cast<uint64_t>(h->expected)) {
        // The stream has no file positions: a chunk out of order cannot be placed.
        plog(pvcl, PVCL_LOG_ERR,
             "write() ERROR relpath:\"%s\" error:%d (chunk at %llu, the stream is at %lld)", name,
             EINVAL, (unsigned long long)offset, (long long)h->expected);
        return EINVAL;
    }
    plog(pvcl, PVCL_LOG_DBG, "write() relpath:\"%s\" off:%llu, len:%zu", name,
         (unsigned long long)offset, len);
    rc = pvcl_stdstream::write_all(1, iov->iov_base, len);
    if (rc != 0) {
        plog(pvcl, PVCL_LOG_ERR, "write() ERROR relpath:\"%s\" error:%d", name, rc);
        // Part of the chunk may be in the stream already. With -1 the order test refuses later
        // chunks, and the end-of-file write returns EIO.
        h->expected = -1;
        return rc;
    }
    plog(pvcl, PVCL_LOG_DBG, "write() SUCCESS relpath:\"%s\" off:%llu, len:%zu", name,
         (unsigned long long)offset, len);
    h->expected = static_cast<int64_t>(offset + len);
    return 0;
}

int slot_close(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle) {
    pvcl_stdio_handle_t *h = handle_of(handle);
    if (!h)
        return 0;
    // The streams stay open: the next file follows.
    plog(pvcl, PVCL_LOG_DBG, "close() relpath:\"%s\"", pvcl_stdstream::vio_name(pvcl, lv, h->name));
    free(h);
    return 0;
}

} // namespace

extern "C" {

// Reads one header: a "File: " line, a "Size: " line, an optional "Offset: " line and a blank
// line. |*header| is written only when all of it is valid. |*end| is set to 1 only if the input
// ends before a header begins; an end further on is an error.
int pvcl_stdiotar_read_header(pvcl_stdiotar_getc_fn getc, void *ctx, pvcl_stdiotar_header_t *header,
                              int *end) {
    if (!getc || !header || !end)
        return EINVAL;
    *end = 0;
    char line[PVCL_STDIOTAR_LINE_MAX];
    size_t len = 0;
    int rc;
    // Blank lines before a header are skipped, so separators between one file's data and the next
    // header do no harm.
    do {
        if ((rc = read_line(getc, ctx, line, &len)) != 0)
            return rc;
        if (len == 0) {
            *end = 1;
            return 0;
        }
    } while (line[0] == '\n' || line[0] == '\r');

    pvcl_stdiotar_header_t h;
    if (strncmp(line, "File: ", 6) != 0)
        return EINVAL;
    strip_end(line);
    // A carriage return inside a name is none a writer can carry.
    if (!line[6] || strchr(line + 6, '\r') || zv_str_ncpy(h.name, line + 6, sizeof h.name) != 0)
        return EINVAL;

    // An input that ends here gives an empty line, which fails the key test below and so needs no
    // test of its own.
    if ((rc = read_line(getc, ctx, line, &len)) != 0)
        return rc;
    if (!number_line(line, "Size: ", &h.size))
        return EINVAL;

    h.offset = 0;
    if ((rc = read_line(getc, ctx, line, &len)) != 0)
        return rc;
    if (len == 0)
        return EINVAL; // the stream ended inside the header
    if (line[0] != '\n' && line[0] != '\r') {
        if (!number_line(line, "Offset: ", &h.offset))
            return EINVAL;
        if ((rc = read_line(getc, ctx, line, &len)) != 0)
            return rc;
        // Needed because an ended input also leaves an empty string, which would pass the test
        // below as the blank line.
        if (len == 0)
            return EINVAL;
    }
    // Looking at the first character alone is not enough: a line such as "\rabc" starts like a
    // blank one, but is refused here.
    strip_end(line);
    if (line[0] != 0)
        return EINVAL;
    // Keeps the end of the file's data, |offset| + |size|, within 63 bits for those who add the
    // two.
    if (h.offset > INT64_MAX - h.size)
        return EINVAL;
    *header = h;
    return 0;
}

// Moves the stream on to the next file and returns its name, size and offset; each output may be
// NULL. The caller has to read a file's data up to EEND before the next call gives a new header.
// Until then it answers PVCL_STDIOTAR_PENDING, and at the end PVCL_STDIOTAR_END; both return 0 and
// leave the name, size and offset unset, so |state| has to be looked at as well.
int pvcl_stdiotar_file_parameters(pvcl_t *pvcl, char *name, size_t name_size, uint64_t *size,
                                  uint64_t *offset, int32_t *state) {
    pvcl_stdiotar_config_t *c = pvcl ? cfg(pvcl) : nullptr;
    if (!c)
        return EINVAL;
    // Set before any result is known, so even a failed call switches file_stat from a folder to a
    // regular file. The release store pairs with the acquire load there.
    __atomic_store_n(&c->params_read, 1, __ATOMIC_RELEASE);
    if (state)
        *state = PVCL_STDIOTAR_HEADER;
    if (c->broken) {
        plog(pvcl, PVCL_LOG_ERR, "Error reading file header from stdin, err = %d", c->broken);
        return c->broken;
    }
    if (c->header_read) {
        if (state)
            *state = PVCL_STDIOTAR_PENDING;
        return 0;
    }
    // The end is remembered, so standard input is not read again after it.
    if (c->end_of_input) {
        if (state)
            *state = PVCL_STDIOTAR_END;
        return 0;
    }
    pvcl_stdiotar_header_t h;
    int end = 0;
    int rc = pvcl_stdiotar_read_header(stdin_getc, nullptr, &h, &end);
    if (rc == 0 && end) {
        c->end_of_input = 1;
        if (state)
            *state = PVCL_STDIOTAR_END;
        return 0;
    }
    if (rc == 0 && (rc = check_name(c->path, h.name)) != 0)
        plog(pvcl, PVCL_LOG_ERR, "File header names a path outside the docroot: \"%s\"", h.name);
    // The terminator needs a byte too: a name of 10 characters requires a buffer of 11.
    if (rc == 0 && name && name_size && strlen(h.name) >= name_size) {
        plog(pvcl, PVCL_LOG_ERR, "File header path does not fit %zu bytes: \"%s\"", name_size,
             h.name);
        rc = EBUFFER;
    }
    if (rc != 0) {
        plog(pvcl, PVCL_LOG_ERR, "Error reading file header from stdin, err = %d", rc);
        // The header's bytes are consumed and cannot be read again, so an error is final for the
        // stream, even one caused by a small name buffer.
        c->broken = rc;
        return rc;
    }
    memcpy(c->name, h.name, sizeof c->name);
    c->st.size = h.size;
    c->offset = h.offset;
    // An empty file has no data to wait for, so the next call goes straight on to the following
    // header. Such a file can still be opened: openread then allows 0 bytes, and the first read
    // returns EEND.
    c->header_read = h.size > 0;
    if (name && name_size)
        zv_str_ncpy(name, h.name, name_size);
    if (size)
        *size = static_cast<uint64_t>(h.size);
    if (offset)
        *offset = static_cast<uint64_t>(h.offset);
    return 0;
}

// Starts as a directory, unlike the "stdio" provider, because the docroot here stands for a folder
// that receives the files named by the headers.
int pvcl_stdiotar_config_init(pvcl_stdiotar_config_t *c) {
    if (!c)
        return EINVAL;
    memset(c, 0, sizeof *c);
    c->st.type = ZV_FILE_TYPE_DIR;
    c->st.mode = pvcl_stdstream::kDirMode;
    return 0;
}

int pvcl_stdiotar_config_read(pvcl_stdiotar_config_t *c, const pvcl_init_params_t *params,
                              const char *text) {
    return pvcl_stdstream::read_config(c, params, text, "stdio-tar://", "stdiotar");
}

// The slots are assigned only after the shared start has returned 0. Reading depends on
// pvcl_stdiotar_file_parameters being called between files, which is a function of its own and not
// a slot.
int pvcl_stdiotar_init(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params,
                       const char *conf, size_t conf_len) {
    (void)size;
    (void)conf; // the docroot says everything
    (void)conf_len;
    int rc =
        pvcl_stdstream::start(pvcl, params, pvcl_stdiotar_config_init, pvcl_stdiotar_config_read);
    if (rc != 0)
        return rc;
    pvcl_ops_t &o = pvcl->ops;
    o.file_stat = slot_file_stat;
    o.openread = slot_openread;
    o.openwrite = slot_openwrite;
    o.close = slot_close;
    o.startwrite = slot_startwrite;
    o.write = slot_write;
    o.read = slot_read;
    return 0;
}

} // extern "C"

/*
 * pvcl_stdio.cpp - the standard-stream provider: configuration and slots.
 */
#include "pvcl_stdio.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "pvcl_stdstream.h"
#include "zv_log.h"

namespace {

using pvcl_stdstream::handle_of;
using pvcl_stdstream::new_handle;
using pvcl_stdstream::plog;

// The provider data of |pvcl|, shared by all its handles: file_stat and openread both take the
// declared length from its |st|.
pvcl_stdio_config_t *cfg(pvcl_t *pvcl) {
    return pvcl_stdstream::config_of<pvcl_stdio_config_t>(pvcl);
}

int slot_file_stat(pvcl_t *pvcl, const char *path, zv_stat_t *st, int flags, char *link,
                   size_t link_size, zv_stat_t *target, int *link_result, int32_t option) {
    (void)flags;
    (void)target;
    (void)option;
    pvcl_stdio_config_t *c = cfg(pvcl);
    char full[pvcl_stdstream::kPathMax];
    // The joined path is not used further; the call is made for its check, so that a path leaving
    // the docroot or too long is refused although no file is looked up.
    int rc = pvcl_stdstream::full_path(c->path, path, full, sizeof full);
    if (rc != 0)
        return rc;
    // Must come before the report, which copies the times out of |st|.
    pvcl_stdstream::stamp_times(&c->stamped, &c->st);
    pvcl_stdstream::report_stat(&c->st, st, link, link_size, link_result);
    return 0;
}

int slot_openread(pvcl_t *pvcl, pvclntl_vio_t *lv, void **handle, const char *path,
                  uint64_t length) {
    (void)lv;
    (void)length;
    if (!handle)
        return EINVAL;
    const char *rel = path ? path : "";
    pvcl_stdio_config_t *c = cfg(pvcl);
    plog(pvcl, PVCL_LOG_DBG, "openread() relpath:\"%s\"", rel);
    // Exchanging instead of testing and then setting lets exactly one of two concurrent opens see
    // 0. A second reader would take bytes away from the first.
    if (__atomic_exchange_n(&c->read_opened, 1, __ATOMIC_ACQ_REL) != 0) {
        plog(pvcl, PVCL_LOG_ERR,
             "openread() relpath:\"%s\" FAILED, multiple requests from stdin specified", rel);
        return EINVAL;
    }
    char full[pvcl_stdstream::kPathMax];
    int rc = pvcl_stdstream::full_path(c->path, rel, full, sizeof full);
    if (rc != 0)
        return rc;
    plog(pvcl, PVCL_LOG_DBG, "openread() fullpath:%s", full);
    pvcl_stdio_handle_t *h = new_handle(0, rel);
    if (!h)
        return ENOMEM;
    h->expected = -1;
    // Counts down from the declared length. Without a length in the docroot it starts at 0, so
    // only an empty input is accepted.
    h->remaining = c->st.size;
    *handle = h;
    plog(pvcl, PVCL_LOG_DBG, "OK openread() relpath:\"%s\" succeeded", rel);
    return 0;
}

int slot_openwrite(pvcl_t *pvcl, pvclntl_vio_t *lv, void **handle, const char *path, uint64_t size,
                   uint32_t resume, uint64_t *low_contig, const pvcl_file_times_t *times,
                   void *value) {
    (void)pvcl;
    (void)lv;
    (void)path;
    (void)size;
    (void)resume;
    (void)times;
    (void)value;
    if (!handle)
        return EINVAL;
    // The handle gets no name of its own, because the requested path has no effect on where the
    // bytes go.
    pvcl_stdio_handle_t *h = new_handle(1, nullptr);
    if (!h)
        return ENOMEM;
    // A stream is written from its start: nothing can be resumed.
    if (low_contig)
        *low_contig = 0;
    *handle = h;
    return 0;
}

int slot_close(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle) {
    pvcl_stdio_handle_t *h = handle_of(handle);
    if (!h)
        return 0;
    plog(pvcl, PVCL_LOG_DBG, "close() relpath:\"%s\"", pvcl_stdstream::vio_name(pvcl, lv, h->name));
    // The end-of-file write may have ended the stream already and set the descriptor to -1; this
    // covers a transfer that is closed without it.
    if (h->file.fd >= 0)
        pvcl_stdstream::end_stream(h->file.fd);
    free(h);
    return 0;
}

int slot_startwrite(pvcl_t *, pvclntl_vio_t *, void *, uint64_t) {
    return 0;
}

// Fills the first buffer of |iov| completely unless the input ends. With 10 bytes declared and
// buffers of 4, the calls place 4, 4 and 2 bytes; the third finds the end with nothing remaining,
// sets the buffer length to 2 and returns EEND. With 8 declared, the second call returns 0 and a
// third returns EEND with length 0, since only a further read can tell that the input has ended.
int slot_read(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, void **token, uint64_t offset,
              uint32_t chunk_size, struct iovec *iov, uint32_t count) {
    (void)token;
    (void)offset;
    (void)chunk_size;
    pvcl_stdio_handle_t *h = handle_of(handle);
    if (!h || !iov || count == 0 || !iov->iov_base || h->file.fd < 0)
        return EINVAL;
    const char *name = pvcl_stdstream::vio_name(pvcl, lv, h->name);
    char *buf = static_cast<char *>(iov->iov_base);
    size_t cap = iov->iov_len;
    size_t placed = 0;
    while (placed < cap) {
        // The whole unfilled part is asked for, so that input beyond the
        // declared length shows.
        ssize_t n = pvcl_stdstream::read_some(h->file.fd, buf + placed, cap - placed);
        if (n < 0) {
            int rc = static_cast<int>(-n);
            plog(pvcl, PVCL_LOG_ERR, "read() path=\"%s\" error:%d %zu/%zu", name, rc, placed, cap);
            return rc;
        }
        placed += static_cast<size_t>(n);
        h->remaining -= n;
        // |remaining| below 0 means that more than the declared length arrived; an end of input
        // with |remaining| above 0 means that less did. Just the end at exactly 0 is a success.
        if (n == 0 || h->remaining < 0) {
            iov->iov_len = static_cast<uint32_t>(placed);
            if (h->remaining == 0)
                return EEND;
            plog(pvcl, PVCL_LOG_ERR, "read() stdio input length did not match length specified");
            return EINVAL;
        }
    }
    return 0;
}

int slot_write(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, void *token, uint64_t offset,
               struct iovec *iov, uint32_t count) {
    (void)token;
    pvcl_stdio_handle_t *h = handle_of(handle);
    if (!h)
        return EINVAL;
    const char *name = pvcl_stdstream::vio_name(pvcl, lv, h->name);
    if (!iov || count == 0) {
        plog(pvcl, PVCL_LOG_DBG, "write() path:\"%s\" Received EOF, closing.", name);
        // Marking the descriptor as ended keeps slot_close from ending the stream a second time,
        // and makes a later data write fail with EBADF.
        if (h->file.fd >= 0) {
            pvcl_stdstream::end_stream(h->file.fd);
            h->file.fd = -1;
        }
        if (pvcl->cb)
            pvcl->cb(pvcl, pvclp_cb_write_flushed, 0, nullptr, lv);
        return EEND;
    }
    size_t len = iov->iov_len;
    if (len == 0)
        return 0;
    if (h->file.fd < 0)
        return EBADF;
    int rc = 0;
    // A chunk that continues where the last one stopped needs no seek, which is what lets output
    // to a pipe work. An offset above INT64_MAX is refused because the cast would make it
    // negative.
    if (h->expected < 0 || offset != static_cast<uint64_t>(h->expected))
        rc = offset > static_cast<uint64_t>(INT64_MAX)
                 ? EINVAL
                 : zv_file_seek(&h->file, static_cast<int64_t>(offset), SEEK_SET);
    if (rc == 0) {
        plog(pvcl, PVCL_LOG_DBG, "write() path:\"%s\" off:%llu, len:%zu", name,
             (unsigned long long)offset, len);
        rc = pvcl_stdstream::write_all(h->file.fd, iov->iov_base, len);
        if (rc != 0)
            plog(pvcl, PVCL_LOG_ERR, "write() ERROR path:\"%s\" error:%d", name, rc);
    }
    if (rc != 0) {
        // After a failure it is unknown how many bytes went out, so the position is forgotten and
        // the next chunk has to seek first.
        h->expected = -1;
        return rc;
    }
    plog(pvcl, PVCL_LOG_DBG, "write() SUCCESS path:\"%s\" off:%llu, len:%zu", name,
         (unsigned long long)offset, len);
    h->expected = static_cast<int64_t>(offset + len);
    return 0;
}

} // namespace

extern "C" {

// Presents the docroot as a regular file from the start; the size stays 0 until a length is read
// from the configuration.
int pvcl_stdio_config_init(pvcl_stdio_config_t *c) {
    if (!c)
        return EINVAL;
    memset(c, 0, sizeof *c);
    c->st.type = ZV_FILE_TYPE_REG;
    c->st.mode = pvcl_stdstream::kFileMode;
    return 0;
}

int pvcl_stdio_config_read(pvcl_stdio_config_t *c, const pvcl_init_params_t *params,
                           const char *text) {
    return pvcl_stdstream::read_config(c, params, text, "stdio://", "stdio");
}

// Both configuration functions are handed to the shared start routine, which is told apart per
// provider only by them. The slots are assigned after it has succeeded, so a failed start returns
// before any of these is set.
int pvcl_stdio_init(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params, const char *conf,
                    size_t conf_len) {
    (void)size;
    (void)conf; // the docroot says everything
    (void)conf_len;
    int rc = pvcl_stdstream::start(pvcl, params, pvcl_stdio_config_init, pvcl_stdio_config_read);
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

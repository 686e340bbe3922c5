/*
 * multaio.cpp - read-ahead of a sending file (see multaio.h).
 */
#include "multaio.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "vrel.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_session.h"
#include "vrel_error.h"
#include "vrel_xfer.h"
#include "zv_log.h"
#include "zv_poison.h"
#include "zv_thread.h"

namespace {

bool no_aio() {
    return g_vrel != nullptr && (g_vrel->xopts & MULTAIO_XOPT_NO_AIO) != 0;
}

multaio_counters_t *counters_of(vrel_session_t *session) {
    vrel_ds_session_t *ds = vrel_ds_session_of(session);
    return ds != nullptr ? &ds->maio : nullptr;
}

template <typename T> void count(T *field, T n) {
    __atomic_add_fetch(field, n, __ATOMIC_RELAXED);
}

uint64_t round_up(uint64_t n, uint64_t to) {
    return (n + to - 1) / to * to;
}

/*
 * Read buffers kept for the next files. A tree of small files makes and frees a read buffer a
 * file on the transmitter's thread; the allocator hands such blocks back to the system, and the
 * next file's read then faults every page in again (on some virtual machines a fault costs more
 * than reading the page). Buffers of up to MULTAIO_CACHED_READ_MAX bytes are kept by power-of-two
 * size, a few of each, and all go when a work loop ends.
 */
constexpr int k_keep_classes = 6; /* 4 KiB ... 128 KiB */
constexpr uint32_t k_keep_each = 16;
static_assert((MULTAIO_RDALIGN << (k_keep_classes - 1)) == MULTAIO_CACHED_READ_MAX,
              "the largest kept size is the largest read done at once");
zv_mutex_t g_keep_mutex = ZV_MUTEX_INITIALIZER;
uint8_t *g_keep[k_keep_classes][k_keep_each];
uint32_t g_keep_count[k_keep_classes];

/* The kept size class of a buffer of |size| bytes, or -1 when such buffers are not kept. */
int keep_class(uint64_t size) {
    // A read of no bytes still gets the smallest buffer.
    for (int c = 0; c < k_keep_classes; c++)
        if (size <= (uint64_t{MULTAIO_RDALIGN} << c))
            return c;
    return -1;
}

/* The bytes a buffer of class |c| takes. */
size_t class_room(int c) {
    return size_t{MULTAIO_RDALIGN} << c;
}

uint8_t *take_buf(uint64_t size) {
    const int c = keep_class(size);
    if (c >= 0) {
        zv::mutex_guard g(&g_keep_mutex);
        if (g_keep_count[c] > 0) {
            uint8_t *buf = g_keep[c][--g_keep_count[c]];
            ZV_UNPOISON(buf, class_room(c));
            return buf;
        }
    }
    void *buf = nullptr;
    if (posix_memalign(&buf, MULTAIO_RDALIGN, c >= 0 ? class_room(c) : size) != 0)
        return nullptr;
    return static_cast<uint8_t *>(buf);
}

void give_buf(uint8_t *buf, uint64_t size) {
    if (buf == nullptr)
        return;
    const int c = keep_class(size);
    if (c >= 0) {
        zv::mutex_guard g(&g_keep_mutex);
        if (g_keep_count[c] < k_keep_each) {
            ZV_POISON(buf, class_room(c));
            g_keep[c][g_keep_count[c]++] = buf;
            return;
        }
    }
    free(buf);
}

void free_req(multaio_req_t *req) {
    if (req == nullptr)
        return;
    give_buf(req->buf, req->buf_size);
    free(req);
}

/* A request for reads of |size| bytes; its buffer is made when it is first read into. */
multaio_req_t *alloc_req(uint64_t size) {
    auto *req = static_cast<multaio_req_t *>(calloc(1, sizeof(multaio_req_t)));
    if (req == nullptr)
        return nullptr;
    req->buf_size = size;
    req->aio.fd = -1;
    return req;
}

/* Gives |req| its buffer when it has none yet. False when memory is short. */
bool ensure_buf(multaio_req_t *req) {
    if (req->buf == nullptr)
        req->buf = take_buf(req->buf_size);
    return req->buf != nullptr;
}

/* Clears a request for its next read, keeping its buffer. */
void clear_req(multaio_req_t *req) {
    uint8_t *buf = req->buf;
    uint64_t size = req->buf_size;
    memset(req, 0, sizeof(*req));
    req->buf = buf;
    req->buf_size = size;
    req->aio.fd = -1;
}

/*
 * Waits until the started read of |req| has ended and collects it, so that
 * neither its control block nor its buffer is in use by the system any more.
 */
void settle(multaio_req_t *req) {
    if (!req->issued || !req->in_flight)
        return;
    while (zv_aio_error(&req->aio) == EINPROGRESS) {
        const struct aiocb *list[1] = {&req->aio.cb};
        struct timespec slice = {0, 50 * 1000 * 1000};
        (void)aio_suspend(list, 1, &slice);
    }
    int64_t bytes = 0;
    (void)zv_aio_return(&req->aio, &bytes);
    req->in_flight = 0;
}

/*
 * Reads |len| bytes at |offset| of |fd| into |req|'s buffer at once when the page cache holds
 * them all (or holds the file up to its end), without waiting for the disk. False when it does
 * not, or when the descriptor cannot be read so (a pipe, a file system without the means, an
 * error): the read then goes to the system's helper threads as before, which also report any
 * error.
 */
bool read_cached(multaio_req_t *req, int fd, int64_t offset, uint64_t len) {
    uint64_t got = 0;
    while (got < len) {
        struct iovec v = {req->buf + got, static_cast<size_t>(len - got)};
        const ssize_t n = preadv2(fd, &v, 1, static_cast<off_t>(offset + got), RWF_NOWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break; // the end of the file
        got += static_cast<uint64_t>(n);
    }
    req->aio.result = static_cast<int64_t>(got);
    if (got < req->buf_size)
        memset(req->buf + got, 0, req->buf_size - got);
    return true;
}

/*
 * Starts one read into |req| at the context's next block. Returns the
 * blocks it covers; -1 with |*err| (EAGAIN leaves the request unissued).
 */
int64_t issue(multaio_t *ctx, multaio_req_t *req, uint32_t batch, int *err) {
    clear_req(req);
    // A small file's whole range is one read: its other two requests never get a buffer.
    if (!ensure_buf(req)) {
        *err = ENOMEM;
        req->failed = 1;
        req->error = ENOMEM;
        zv_err("multaio_alloc_read_ctxs failed (errno %d)", ENOMEM);
        return -1;
    }
    uint64_t n = ctx->blocks_per_read;
    if (batch > 0 && batch < n)
        n = batch;
    if (n >= ctx->blocks_left) {
        n = ctx->blocks_left;
        req->last_read = 1;
    }
    req->first = ctx->next_block;
    req->last = n > 0 ? ctx->next_block + n - 1 : ctx->next_block;
    req->block_count = static_cast<uint32_t>(n);
    uint64_t len = round_up(n * ctx->block_size, MULTAIO_RDALIGN);
    if (ctx->explicit_size || len >= req->buf_size)
        len = req->buf_size;
    int64_t offset = static_cast<int64_t>((ctx->next_block - 1) * ctx->block_size);
    zv_aio_init(&req->aio, ctx->file->fd, offset, req->buf, len);
    // A small read the page cache can serve costs less done here than handed to a helper
    // thread and collected later (two wake-ups and often a wait, for every small file); a
    // large one stays off the transmitter's thread.
    if (len <= MULTAIO_CACHED_READ_MAX && read_cached(req, ctx->file->fd, offset, len)) {
        req->issued = 1;
        req->cached = 1;
        req->done = 1;
        ctx->next_block += n;
        ctx->blocks_left -= n;
        ctx->reads_issued++;
        ctx->reads_completed++;
        return static_cast<int64_t>(n);
    }
    int rc = zv_aio_read(&req->aio);
    if (rc != 0) {
        *err = rc;
        if (rc != EAGAIN) {
            zv_err("aio_read failed rc %d (errno %d)", -1, rc);
            req->failed = 1;
            req->error = static_cast<uint32_t>(rc);
        }
        return -1;
    }
    req->issued = 1;
    req->in_flight = 1;
    ctx->next_block += n;
    ctx->blocks_in_flight += static_cast<uint32_t>(n);
    ctx->blocks_left -= n;
    ctx->reads_issued++;
    return static_cast<int64_t>(n);
}

/* Issues next and next-next while blocks remain. 0, or -1 with |*err|. */
int refill(multaio_t *ctx, uint32_t batch, int *err) {
    int e = 0;
    if (ctx->blocks_left > 0 && !ctx->next->issued) {
        if (issue(ctx, ctx->next, batch, &e) < 0) {
            if (e != EAGAIN)
                zv_err("Error issuing read for swapped next ctx rc %d (errno %d)", -1, e);
            *err = e;
            return -1;
        }
    }
    if (ctx->blocks_left > 0 && !ctx->nextnext->issued) {
        if (issue(ctx, ctx->nextnext, batch, &e) < 0) {
            if (e != EAGAIN)
                zv_err("Error issuing read for swapped nextnext ctx rc %d (errno %d)", -1, e);
            *err = e;
            return -1;
        }
    }
    return 0;
}

bool inited(const multaio_t *ctx) {
    return ctx != nullptr && ctx->marker == MULTAIO_MARKER;
}

void fail_file(vrel_xfer_t *xfer, int err) {
    if (xfer == nullptr)
        return;
    xfer->state = VREL_XFER_FAILED;
    xfer->errcode = VREL_E_DISK_READ;
    xfer->sys_errno = err;
    xfer->read_failed = 1;
}

/* Collects the finished read of |req|. 0 (done, maybe with no bytes), or -1 with |*err|. */
int collect(multaio_t *ctx, multaio_counters_t *cnt, vrel_xfer_t *xfer, multaio_req_t *req,
            int *err) {
    req->in_flight = 0;
    if (cnt != nullptr) {
        count(&cnt->completions, UINT64_C(1));
        count(&cnt->blocks_read, static_cast<uint64_t>(req->block_count));
        if (req->wait_count == 0)
            count(&cnt->first_look, UINT64_C(1));
    }
    int64_t bytes = 0;
    int rc = zv_aio_return(&req->aio, &bytes);
    if (rc != 0) {
        *err = rc;
        req->failed = 1;
        req->error = static_cast<uint32_t>(rc);
        fail_file(xfer, rc);
        zv_err("Error return from AIO disk read (%d) : %s", rc, strerror(rc));
        return -1;
    }
    req->done = 1;
    if (bytes == 0)
        return 0;
    // Bytes past the end of the read are stale: whoever pads a short last
    // block must see zeros, not an earlier part of the file.
    if (static_cast<uint64_t>(bytes) < req->buf_size)
        memset(req->buf + bytes, 0, req->buf_size - static_cast<uint64_t>(bytes));
    ctx->blocks_in_flight -= req->block_count;
    ctx->reads_completed++;
    return 0;
}

/* The blocking path: one block into the block buffer. */
int64_t read_blocking(multaio_t *ctx, multaio_counters_t *cnt, uint8_t **buf, uint64_t block,
                      int *err) {
    if (cnt != nullptr)
        count(&cnt->blocking_reads, UINT64_C(1));
    // Without disk reads the zeroed block buffer goes out as it is.
    if (!no_aio()) {
        int rc =
            zv_file_seek(ctx->file, static_cast<int64_t>((block - 1) * ctx->block_size), SEEK_SET);
        if (rc != 0) {
            zv_err("Could not seek to block %llu", static_cast<unsigned long long>(block));
            *err = rc;
            return -1;
        }
        size_t got = 0;
        while (got < ctx->block_size) {
            size_t n = 0;
            rc = zv_file_read(ctx->file, ctx->block_buf + got, ctx->block_size - got, &n);
            if (rc != 0) {
                zv_err("Could not read block #%llu", static_cast<unsigned long long>(block));
                *err = rc;
                return -1;
            }
            if (n == 0)
                break;
            got += n;
        }
        if (got == 0)
            return 0;
        if (got < ctx->block_size)
            memset(ctx->block_buf + got, 0, ctx->block_size - got);
        *buf = ctx->block_buf;
        return static_cast<int64_t>(got);
    }
    *buf = ctx->block_buf;
    return ctx->block_size;
}

} // namespace

extern "C" {

int multaio_read_ctx_init(multaio_t *ctx, uint32_t block_size, uint32_t cfg_size,
                          uint32_t sess_size, uint64_t blocks, uint64_t first, zv_file_t *file) {
    if (ctx == nullptr || file == nullptr || block_size == 0)
        return -1;
    if (ctx->marker == MULTAIO_MARKER) {
        zv_err("multaio_read_ctx_init failed (already inited)");
        return -1;
    }
    memset(ctx, 0, sizeof(*ctx));
    uint32_t rdsize = cfg_size != 0    ? cfg_size
                      : sess_size != 0 ? sess_size
                                       : MULTAIO_DEFAULT_RDSIZE;
    ctx->explicit_size = cfg_size != 0;
    if (zv_dbg_level() >= 1)
        zv_dbg("io_read_siz %u (chosen from %u %u %u)", rdsize, cfg_size, sess_size,
               MULTAIO_DEFAULT_RDSIZE);
    ctx->block_size = block_size;
    ctx->next_block = first;
    ctx->blocks_left = blocks;
    ctx->file = file;
    ctx->blocking = no_aio() || block_size >= rdsize;
    if (!ctx->blocking) {
        uint64_t bytes_left = blocks * block_size;
        if (bytes_left < rdsize) {
            ctx->blocks_per_read = static_cast<uint32_t>(blocks);
            ctx->buf_size = bytes_left;
            if (zv_dbg_level() >= 2)
                zv_dbg("Bytes_rdleft smaller then io_read_siz, bytes_rdleft < io_read_siz %u < %u "
                       "(blocks_rdleft %llu blocks_rdcontig %u)",
                       static_cast<unsigned>(bytes_left), rdsize,
                       static_cast<unsigned long long>(blocks), ctx->blocks_per_read);
        } else {
            ctx->blocks_per_read = rdsize / block_size;
            ctx->buf_size = rdsize;
            if (zv_dbg_level() >= 2)
                zv_dbg("Bytes_rdleft larger then io_read_siz, bytes_rdleft >= io_read_siz %llu >= "
                       "%u (blocks_rdleft %llu blocks_rdcontig %u)",
                       static_cast<unsigned long long>(bytes_left), rdsize,
                       static_cast<unsigned long long>(blocks), ctx->blocks_per_read);
        }
        if (zv_dbg_level() >= 2)
            zv_dbg("read_ctx_init rdleft %llu rdoff %llu rdcontig %u bufsiz %u ",
                   static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(first),
                   ctx->blocks_per_read, static_cast<unsigned>(ctx->buf_size));
    }
    ctx->block_buf = static_cast<uint8_t *>(calloc(1, block_size));
    if (ctx->block_buf == nullptr) {
        zv_err("multaio_read_ctx_init failed (errno %d)", ENOMEM);
        memset(ctx, 0, sizeof(*ctx));
        return -1;
    }
    if (!ctx->blocking) {
        ctx->curr = alloc_req(ctx->buf_size);
        ctx->next = alloc_req(ctx->buf_size);
        ctx->nextnext = alloc_req(ctx->buf_size);
        if (ctx->curr == nullptr || ctx->next == nullptr || ctx->nextnext == nullptr ||
            !ensure_buf(ctx->curr)) {
            zv_err("multaio_alloc_read_ctxs failed (errno %d)", ENOMEM);
            zv_err("multaio_read_ctx_init failed (errno %d)", ENOMEM);
            free_req(ctx->curr);
            free_req(ctx->next);
            free_req(ctx->nextnext);
            free(ctx->block_buf);
            memset(ctx, 0, sizeof(*ctx));
            return -1;
        }
    }
    ctx->marker = MULTAIO_MARKER;
    return 0;
}

void multaio_read_ctx_destroy(multaio_t *ctx) {
    if (!inited(ctx))
        return;
    multaio_req_t *reqs[3] = {ctx->curr, ctx->next, ctx->nextnext};
    for (multaio_req_t *req : reqs) {
        if (req != nullptr && req->issued && req->in_flight)
            (void)zv_aio_cancel(&req->aio);
    }
    // glibc cannot cancel a read its helper thread already runs: the buffer
    // is written until the read ends, so wait for every one before freeing.
    for (multaio_req_t *req : reqs) {
        if (req != nullptr)
            settle(req);
        free_req(req);
    }
    free(ctx->block_buf);
    memset(ctx, 0, sizeof(*ctx));
}

void multaio_keep_trim(void) {
    std::pair<uint8_t *, size_t> kept[k_keep_classes * k_keep_each];
    uint32_t n = 0;
    {
        zv::mutex_guard g(&g_keep_mutex);
        for (int c = 0; c < k_keep_classes; c++) {
            for (uint32_t i = 0; i < g_keep_count[c]; i++)
                kept[n++] = {g_keep[c][i], class_room(c)};
            g_keep_count[c] = 0;
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        // The allocator's own checks must see the whole buffer as it handed it out.
        ZV_UNPOISON(kept[i].first, kept[i].second);
        free(kept[i].first);
    }
}

multaio_t *multaio_new(uint32_t block_size, uint32_t cfg_size, uint32_t sess_size, uint64_t blocks,
                       uint64_t first, zv_file_t *file) {
    auto *ctx = static_cast<multaio_t *>(calloc(1, sizeof(multaio_t)));
    if (ctx == nullptr)
        return nullptr;
    if (multaio_read_ctx_init(ctx, block_size, cfg_size, sess_size, blocks, first, file) != 0) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

int multaio_delete(multaio_t *ctx) {
    if (ctx == nullptr)
        return 0;
    multaio_read_ctx_destroy(ctx);
    free(ctx);
    return 0;
}

void multaio_calc_rdbuf(uint32_t *len, uint32_t batch, uint32_t block_size) {
    if (len == nullptr)
        return;
    uint64_t n = batch == 0 ? MULTAIO_DEFAULT_RDSIZE
                            : round_up(static_cast<uint64_t>(batch) * block_size, MULTAIO_RDALIGN);
    *len = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    if (zv_dbg_level() >= 2)
        zv_dbg("max_rdbuf_len %u", *len);
}

int64_t multaio_read_start(multaio_t *ctx, uint32_t batch) {
    if (!inited(ctx))
        return -EINVAL;
    if (ctx->blocking || ctx->blocks_left == 0)
        return 0;
    if (ctx->explicit_size)
        batch = 0;
    multaio_req_t *reqs[3] = {ctx->curr, ctx->next, ctx->nextnext};
    static const char *const names[3] = {"curr", "next", "nextnext"};
    int64_t total = 0;
    for (int i = 0; i < 3 && ctx->blocks_left > 0; i++) {
        int err = 0;
        int64_t n = issue(ctx, reqs[i], batch, &err);
        if (n < 0) {
            if (err == EAGAIN) {
                zv_dbg("multaio_read_start (%s) resource temporarily unavailable (errno %d)",
                       names[i], err);
                return total;
            }
            zv_err("multaio_read_start (%s) failed rc %d (errno %d)", names[i], -1, err);
            return -err;
        }
        total += n;
    }
    return total;
}

int multaio_readahead(multaio_t *ctx, uint32_t batch, int *err) {
    int e = 0;
    if (err != nullptr)
        *err = 0;
    if (!inited(ctx) || ctx->blocking || !ctx->ra_pending)
        return 0;
    if (ctx->explicit_size)
        batch = 0;
    ctx->ra_pending = 0;
    if (refill(ctx, batch, &e) != 0) {
        if (e == EAGAIN)
            ctx->ra_pending = 1;
        if (err != nullptr)
            *err = e;
        return -1;
    }
    return 0;
}

int64_t multaio_readv(multaio_t *ctx, vrel_session_t *session, vrel_xfer_t *xfer, uint8_t **buf,
                      uint64_t block, int *err) {
    if (err != nullptr)
        *err = 0;
    if (!inited(ctx) || buf == nullptr || err == nullptr || block == 0) {
        if (err != nullptr)
            *err = EINVAL;
        return -1;
    }
    ctx->ra_pending = 0;
    multaio_counters_t *cnt = counters_of(session);
    if (ctx->blocking)
        return read_blocking(ctx, cnt, buf, block, err);

    uint32_t batch = 0;
    if (!ctx->explicit_size && session != nullptr)
        batch = session->batch_size;
    int e = 0;
    // A current request the start could not issue is the first to read.
    if (!ctx->curr->issued && ctx->blocks_left > 0) {
        if (issue(ctx, ctx->curr, batch, &e) < 0) {
            *err = e;
            return -1;
        }
    }
    if (!ctx->next->issued && ctx->blocks_left > 0 && refill(ctx, batch, &e) != 0 && e != EAGAIN) {
        zv_err("Error issuing readahead in readv when reading block %llu,  rc %d (errno %d)",
               static_cast<unsigned long long>(block), -1, e);
        *err = e;
        return -1;
    }
    multaio_req_t *cur = ctx->curr;
    if (!cur->issued) {
        *err = EAGAIN;
        return -1;
    }
    if (block < cur->first || block > cur->last || cur->block_count == 0)
        return read_blocking(ctx, cnt, buf, block, err);

    if (cur->in_flight) {
        int st = zv_aio_error(&cur->aio);
        if (st == EINPROGRESS) {
            sched_yield();
            st = zv_aio_error(&cur->aio);
        }
        if (st == EINPROGRESS) {
            zv_thread_sleep(1);
            st = zv_aio_error(&cur->aio);
        }
        if (st == EINPROGRESS) {
            if (cnt != nullptr)
                count(&cnt->waits, UINT64_C(1));
            cur->wait_count++;
            cur->error = EINPROGRESS;
            *err = EINPROGRESS;
            return -1;
        }
        if (collect(ctx, cnt, xfer, cur, err) < 0)
            return -1;
    } else if (cur->cached && cur->served == 0 && cnt != nullptr) {
        count(&cnt->completions, UINT64_C(1));
        count(&cnt->blocks_read, static_cast<uint64_t>(cur->block_count));
        count(&cnt->first_look, UINT64_C(1));
    } else if (cur->failed) {
        zv_err("Current aio read has failure (errno %d)", static_cast<int>(cur->error));
        *err = cur->error != 0 ? static_cast<int>(cur->error) : EIO;
        return -1;
    }
    if (!cur->done) {
        *err = EIO;
        return -1;
    }
    uint64_t off = (block - cur->first) * ctx->block_size;
    // A read that brought fewer bytes than the block's start: the file shrank.
    const uint64_t got = static_cast<uint64_t>(cur->aio.result);
    if (off >= got)
        return 0;
    *buf = cur->buf + off;
    cur->served++;
    // What the read brought of this block: the caller tells a short block that ends the file
    // from one the file lost since its size was taken.
    const int64_t len = static_cast<int64_t>(std::min<uint64_t>(ctx->block_size, got - off));

    if (block == cur->last && !cur->last_read) {
        clear_req(cur);
        ctx->curr = ctx->next;
        ctx->next = ctx->nextnext;
        ctx->nextnext = cur;
        if (ctx->blocks_left > 0) {
            ctx->ra_pending = 1;
        } else if (session != nullptr && cnt != nullptr) {
            const vrel_ds_glue_ops_t *ops = vrel_ds_glue_get_ops();
            uint32_t used = __atomic_load_n(&cnt->readyq_blocks, __ATOMIC_RELAXED);
            if (ops->source_readyq_maio_rd_issue != nullptr && used < MULTAIO_READYQ_BUDGET) {
                uint32_t issued = ops->source_readyq_maio_rd_issue(vrel_ds_session_of(session),
                                                                   MULTAIO_READYQ_BUDGET - used);
                count(&cnt->readyq_blocks, issued);
            }
        }
    }
    return len;
}

int multaio_read_cancel(multaio_t *ctx) {
    if (!inited(ctx) || ctx->blocking)
        return 0;
    int rc = 0;
    multaio_req_t *reqs[3] = {ctx->curr, ctx->next, ctx->nextnext};
    for (multaio_req_t *req : reqs) {
        if (req != nullptr && req->issued && req->in_flight)
            rc = zv_aio_cancel(&req->aio);
    }
    return rc;
}

} // extern "C"

/*
 * vrel_ds_txsum.cpp - the sender's digest of a file beside the transmitter
 * (see the header).
 */
#include "vrel_ds_txsum.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include <openssl/evp.h>

#include "zv_log.h"
#include "zv_thread.h"

// Computes the digest of a file range on a separate thread and hands the finished value back
// through a polled state. Start copies the running digest, duplicates the descriptor and spawns
// run(), which alone uses |ctx| from then on. Run() leaves the outcome in |value| and |len|, or in
// |err|, and only then moves |state| with a release store, which the result call reads with an
// acquire load. Release comes last and once: it joins the thread before freeing what the thread
// works on.
struct vrel_ds_txsum {
    EVP_MD_CTX *ctx;        /* the digest; the thread's until |state| leaves k_running */
    int fd;                 /* the digest's own descriptor */
    uint64_t from;          /* first byte to read */
    uint64_t size;          /* the file's size: where the reads end */
    zv_thread_t thread;     /* the digest's thread */
    std::atomic<int> state; /* k_running, then k_done or k_failed */
    std::atomic<int> stop;  /* 1: the thread ends at its next piece */
    int err;                /* the failure's errno; set before |state| becomes k_failed */
    unsigned int len;       /* the digest's length; set before |state| becomes k_done */
    uint8_t value[EVP_MAX_MD_SIZE];
};

namespace {

constexpr int k_running = 0;
constexpr int k_done = 1;
constexpr int k_failed = 2;

/* Bytes one read asks for. */
constexpr size_t k_piece = 1024 * 1024;

void *run(void *arg) {
    auto *sum = static_cast<vrel_ds_txsum_t *>(arg);
    zv_thread_setname("zv-txsum");
    int err = 0;
    auto *buf = static_cast<uint8_t *>(malloc(k_piece));
    if (buf == nullptr)
        err = ENOMEM;
    uint64_t at = sum->from;
    while (err == 0 && at < sum->size) {
        if (sum->stop.load(std::memory_order_acquire) != 0) {
            err = ECANCELED;
            break;
        }
        // The last piece is cut to what remains: 2.5 MiB from byte 0 asks for 1 MiB, 1 MiB and 0.5
        // MiB. A short read only advances |at| by what came.
        size_t want = sum->size - at < k_piece ? static_cast<size_t>(sum->size - at) : k_piece;
        // A duplicated descriptor shares its file offset with the original, so the read names its
        // position and leaves that offset alone.
        ssize_t n = pread(sum->fd, buf, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            zv_err("File checksum: cannot read byte %llu of the file being sent (%s)",
                   static_cast<unsigned long long>(at), strerror(err));
            break;
        }
        if (EVP_DigestUpdate(sum->ctx, buf, static_cast<size_t>(n)) != 1)
            err = EINVAL;
        at += static_cast<uint64_t>(n);
    }
    free(buf);
    // With |from| equal to |size| nothing is read, and the copied digest is simply finished.
    if (err == 0 && EVP_DigestFinal_ex(sum->ctx, sum->value, &sum->len) != 1)
        err = EINVAL;
    if (err != 0) {
        sum->err = err;
        sum->state.store(k_failed, std::memory_order_release);
    } else {
        sum->state.store(k_done, std::memory_order_release);
    }
    return nullptr;
}

// Must run only when no thread uses |sum|; it also takes a half-built one, with a negative
// descriptor or a null context.
void free_sum(vrel_ds_txsum_t *sum) {
    if (sum->fd >= 0)
        close(sum->fd);
    EVP_MD_CTX_free(sum->ctx);
    delete sum;
}

} // namespace

extern "C" {

vrel_ds_txsum_t *vrel_ds_txsum_start(const void *running, int fd, uint64_t from, uint64_t size) {
    if (running == nullptr || fd < 0 || from > size)
        return nullptr;
    auto *sum = new (std::nothrow) vrel_ds_txsum_t();
    if (sum == nullptr)
        return nullptr;
    sum->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    sum->from = from;
    sum->size = size;
    sum->ctx = EVP_MD_CTX_new();
    // All that run() reads is set before the spawn, since the thread may begin at once.
    bool ok = sum->fd >= 0 && sum->ctx != nullptr &&
              EVP_MD_CTX_copy_ex(sum->ctx, static_cast<const EVP_MD_CTX *>(running)) == 1;
    int rc = ok ? zv_thread_spawn(&sum->thread, run, sum) : -1;
    if (rc != 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("File checksum: no digest thread (%d), digesting on the transmitter", rc);
        free_sum(sum);
        return nullptr;
    }
    return sum;
}

int vrel_ds_txsum_result(vrel_ds_txsum_t *sum, uint8_t *out, size_t out_size, size_t *len) {
    if (sum == nullptr)
        return EINVAL;
    const int st = sum->state.load(std::memory_order_acquire);
    if (st == k_running)
        return EBUSY;
    if (st == k_failed)
        return sum->err != 0 ? sum->err : EIO;
    // |*len| gets the count copied, so a 20-byte SHA-1 digest asked for with room for 16 reports
    // 16.
    const size_t n = sum->len < out_size ? sum->len : out_size;
    if (out != nullptr)
        memcpy(out, sum->value, n);
    if (len != nullptr)
        *len = n;
    return 0;
}

void vrel_ds_txsum_release(vrel_ds_txsum_t *sum) {
    if (sum == nullptr)
        return;
    // The flag is looked at between reads, so the join can last as long as one read.
    sum->stop.store(1, std::memory_order_release);
    zv_thread_join(&sum->thread);
    free_sum(sum);
}

} // extern "C"

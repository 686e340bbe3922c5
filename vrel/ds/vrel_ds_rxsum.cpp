/*
 * vrel_ds_rxsum.cpp - the receiver's own digest of a file (see the header).
 */
#include "vrel_ds_rxsum.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "zv_csum.h"
#include "zv_log.h"

// Keeps a running OpenSSL digest over a file's bytes in strict offset order, then packs the result
// into a record that can be compared with the sender's. Written runs and read-backs both go
// through one feeding step, which advances the position the next call starts from. A live context
// means more bytes can be taken; once it is gone, either the result is ready or an error code is
// kept. Finishing has to come before the verdict, which otherwise reports a mismatch.
struct vrel_ds_rxsum {
    int kind;                           /* VREL_CSUM_MD5 or VREL_CSUM_SHA1 */
    EVP_MD_CTX *ctx;                    /* the digest in progress; NULL once finished or spoilt */
    uint64_t size;                      /* the file's size (bytes) */
    uint64_t fed;                       /* bytes fed: the digest's position */
    int err;                            /* the read error that spoilt it; 0 none */
    int finished;                       /* 1 once |value| holds the result */
    uint8_t value[VREL_XFER_CSUM_SIZE]; /* type byte, digest (zero-filled) */
};

namespace {

/* Bytes one read-back asks for. */
constexpr size_t k_read_piece = 256 * 1024;

const EVP_MD *digest_of(int kind) {
    const zv_csum_method_t *m = nullptr;
    if (kind != VREL_CSUM_MD5 && kind != VREL_CSUM_SHA1)
        return nullptr;
    if (zv_csum_info(static_cast<zv_csum_type_t>(kind), nullptr, &m, nullptr) != 0 || m == nullptr)
        return nullptr;
    return m->md;
}

// Turns a zero |err| into EIO, so a spoilt digest can be told from a finished one: both have no
// context, but the finished one has err 0.
void spoil(vrel_ds_rxsum_t *sum, int err) {
    sum->err = err != 0 ? err : EIO;
    EVP_MD_CTX_free(sum->ctx);
    sum->ctx = nullptr;
}

// The position moves after a successful update, so |fed| stays equal to the number of bytes
// hashed.
void feed(vrel_ds_rxsum_t *sum, const uint8_t *data, uint64_t len) {
    if (sum->ctx == nullptr || len == 0)
        return;
    if (EVP_DigestUpdate(sum->ctx, data, len) != 1) {
        spoil(sum, EINVAL);
        return;
    }
    sum->fed += len;
}

} // namespace

extern "C" {

vrel_ds_rxsum_t *vrel_ds_rxsum_create(int kind, uint64_t size) {
    const EVP_MD *md = digest_of(kind);
    if (md == nullptr)
        return nullptr;
    auto *sum = static_cast<vrel_ds_rxsum_t *>(calloc(1, sizeof(vrel_ds_rxsum_t)));
    if (sum == nullptr)
        return nullptr;
    sum->kind = kind;
    sum->size = size;
    sum->ctx = EVP_MD_CTX_new();
    if (sum->ctx == nullptr || EVP_DigestInit_ex(sum->ctx, md, nullptr) != 1) {
        zv_err("File checksum: the receiver's digest could not be started");
        // Serves both failures, since freeing a NULL context does nothing.
        EVP_MD_CTX_free(sum->ctx);
        free(sum);
        return nullptr;
    }
    return sum;
}

void vrel_ds_rxsum_destroy(vrel_ds_rxsum_t *sum) {
    if (sum == nullptr)
        return;
    EVP_MD_CTX_free(sum->ctx);
    free(sum);
}

uint64_t vrel_ds_rxsum_position(const vrel_ds_rxsum_t *sum) {
    return sum != nullptr ? sum->fed : 0;
}

void vrel_ds_rxsum_run(vrel_ds_rxsum_t *sum, uint64_t off, const uint8_t *data, uint64_t len) {
    if (sum == nullptr || sum->ctx == nullptr || data == nullptr)
        return;
    uint64_t end = off + len;
    if (end > sum->size)
        end = sum->size;
    // With 100 bytes fed, a run of 50 at offset 80 ends at 130: its first 20 bytes are skipped and
    // 30 are fed. A run at 120 would leave a gap, and one ending at 100 adds nothing new; both are
    // dropped.
    if (off > sum->fed || end <= sum->fed)
        return;
    feed(sum, data + (sum->fed - off), end - sum->fed);
}

int vrel_ds_rxsum_catch_up(vrel_ds_rxsum_t *sum, int fd, uint64_t upto) {
    if (sum == nullptr)
        return 0;
    // Gives 0 after a finish and the stored error after a spoil.
    if (sum->ctx == nullptr)
        return sum->err;
    if (upto > sum->size)
        upto = sum->size;
    if (sum->fed >= upto)
        return 0;
    uint8_t *buf = static_cast<uint8_t *>(malloc(k_read_piece));
    if (buf == nullptr) {
        spoil(sum, ENOMEM);
        return ENOMEM;
    }
    // The context is tested on each pass because feed() can spoil the digest. A short read is
    // fine: the next pass asks from the new position.
    while (sum->ctx != nullptr && sum->fed < upto) {
        uint64_t want = upto - sum->fed;
        if (want > k_read_piece)
            want = k_read_piece;
        // pread takes its own offset, so the descriptor's file position is left alone.
        ssize_t n = pread(fd, buf, static_cast<size_t>(want), static_cast<off_t>(sum->fed));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // errno is saved before the logging call can change it. A read of 0 bytes sets no
            // errno, so a file ending before |upto| becomes EIO.
            int e = n < 0 ? errno : EIO;
            zv_err("File checksum: cannot read back byte %llu of the received file (%s)",
                   static_cast<unsigned long long>(sum->fed), strerror(e));
            spoil(sum, e);
            break;
        }
        feed(sum, buf, static_cast<uint64_t>(n));
    }
    free(buf);
    return sum->ctx != nullptr ? 0 : sum->err;
}

int vrel_ds_rxsum_finish(vrel_ds_rxsum_t *sum, int fd) {
    if (sum == nullptr)
        return 0;
    if (sum->finished)
        return 0;
    int rc = vrel_ds_rxsum_catch_up(sum, fd, sum->size);
    if (rc != 0)
        return rc;
    if (sum->ctx == nullptr)
        return sum->err;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    int ok = EVP_DigestFinal_ex(sum->ctx, digest, &n);
    // Released whether or not the final step worked; later runs then find no context and are
    // ignored.
    EVP_MD_CTX_free(sum->ctx);
    sum->ctx = nullptr;
    if (ok != 1) {
        sum->err = EINVAL;
        return EINVAL;
    }
    // The verdict compares the whole record, so the bytes after a shorter digest must have a fixed
    // value: MD5 fills 16 bytes after the type, SHA-1 20.
    memset(sum->value, 0, sizeof(sum->value));
    sum->value[0] = static_cast<uint8_t>(sum->kind);
    memcpy(sum->value + 1, digest, n < VREL_XFER_CSUM_SIZE - 1 ? n : VREL_XFER_CSUM_SIZE - 1);
    sum->finished = 1;
    return 0;
}

int vrel_ds_rxsum_verdict(const vrel_ds_rxsum_t *sum, const uint8_t *sent,
                          uint8_t mine[VREL_XFER_CSUM_SIZE]) {
    // Cleared first, so the early returns below leave zeros in |mine|.
    if (mine != nullptr)
        memset(mine, 0, VREL_XFER_CSUM_SIZE);
    if (sum == nullptr)
        return VREL_DS_RXSUM_UNCHECKED;
    if (sent == nullptr || !sum->finished)
        return VREL_DS_RXSUM_MISMATCH;
    if (mine != nullptr)
        memcpy(mine, sum->value, VREL_XFER_CSUM_SIZE);
    if (sent[0] != sum->value[0])
        return VREL_DS_RXSUM_MISMATCH;
    // CRYPTO_memcmp takes the same time wherever the records differ; its result tells equality,
    // not order.
    return CRYPTO_memcmp(sent, sum->value, VREL_XFER_CSUM_SIZE) == 0 ? VREL_DS_RXSUM_MATCH
                                                                     : VREL_DS_RXSUM_MISMATCH;
}

} // extern "C"

/*
 * zv_crypto.cpp - digests, SHA-1 objects, the sampled file checksum and
 * salted secret hashes over OpenSSL.
 */
#include "zv_crypto.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "zv_csum.h"
#include "zv_encode.h"
#include "zv_log.h"

// The routines here turn bytes into digests and text through OpenSSL's EVP interface. The SHA-1
// objects and the salted hashes go through one shared digest routine, while the file checksum
// feeds its own MD5 context sample by sample. Digest handles are looked up by small helpers, and a
// failed lookup surfaces as a failed digest in the caller. OpenSSL failures are turned into text
// in a per-thread buffer, which also empties the error queue. A generated salt must be kept with
// its hash, because verification recomputes the digest from both.
const char salt_chars[] = "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace {

const char k_hex_lc[] = "0123456789abcdef";

// Lets a unique_ptr own a digest context, so the many early returns below release it without
// cleanup code of their own.
struct md_ctx_free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

// Writes 2 * n characters, high nibble first, and no terminator: the byte 0xA3 becomes 'a' then
// '3'. The caller provides the room and adds a terminator if it needs one.
void to_hex_lc(const unsigned char *bytes, size_t n, char *out) {
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = k_hex_lc[bytes[i] >> 4];
        out[2 * i + 1] = k_hex_lc[bytes[i] & 0xF];
    }
}

const EVP_MD *sha1_md() {
    // The function-local static is initialised once even when several threads arrive together, and
    // the handle is kept for the life of the process. A failed fetch is kept as well;
    // zv_digest_hash then refuses the NULL method.
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

const EVP_MD *sha512_md() {
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
    return md;
}

/* MD5 as the checksum layer fetches it: usable when the host runs FIPS-only providers. */
const EVP_MD *md5_md() {
    const zv_csum_method_t *m = nullptr;
    if (zv_csum_info(ZV_CSUM_MD5, nullptr, &m, nullptr) != 0 || m == nullptr)
        return nullptr;
    // The method belongs to the checksum layer and is not released here. It may still be NULL,
    // which vrelcrypto_calc_csum checks before starting.
    return m->md;
}

/* SHA-512 over secret || salt into |out| (64 bytes). */
int salted_sha512(const void *secret, size_t secret_len, const void *salt, size_t salt_len,
                  unsigned char *out) {
    return zv_digest_hash(secret, secret_len, salt, salt_len, sha512_md(), out, nullptr);
}

} // namespace

const char *zv_crypto_error_text(const char *fallback) {
    static thread_local char text[256];
    // This takes the oldest queued error, usually the one nearest the cause. The rest is dropped
    // below, so a later failure on this thread can't report a leftover from this one.
    unsigned long e = ERR_get_error();
    if (e == 0) {
        snprintf(text, sizeof(text), "%s", fallback ? fallback : "unknown crypto failure");
    } else {
        ERR_error_string_n(e, text, sizeof(text));
    }
    ERR_clear_error();
    return text;
}

int zv_digest_hash(const void *data, size_t len, const void *extra, size_t extra_len,
                   const EVP_MD *md, unsigned char *out, const char **err) {
    // The text is built even when the caller passed no err, because that call also empties
    // OpenSSL's queue.
    auto fail = [err](const char *why) {
        const char *t = zv_crypto_error_text(why);
        if (err)
            *err = t;
        return EINVAL;
    };
    if (md == nullptr || out == nullptr || (data == nullptr && len != 0))
        return fail("invalid digest arguments");
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx)
        return fail("cannot allocate a digest context");
    unsigned int outlen = 0;
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return fail("digest init failed");
    // Updating twice gives the same digest as one update over the joined bytes, so no temporary
    // buffer has to hold data and extra together. With both empty, the result is the digest of the
    // empty input, not an error.
    if (len != 0 && EVP_DigestUpdate(ctx.get(), data, len) != 1)
        return fail("digest update failed");
    if (extra != nullptr && extra_len != 0 && EVP_DigestUpdate(ctx.get(), extra, extra_len) != 1)
        return fail("digest update failed");
    if (EVP_DigestFinal_ex(ctx.get(), out, &outlen) != 1)
        return fail("digest final failed");
    return 0;
}

/* ---- SHA-1 digest objects ------------------------------------------------- */

zv_sha1_digest_t *zv_sha1_digest_alloc(void) {
    return static_cast<zv_sha1_digest_t *>(calloc(1, sizeof(zv_sha1_digest_t)));
}

zv_sha1_digest_t *zv_sha1_digest_zero(zv_sha1_digest_t *digest) {
    if (digest)
        memset(digest, 0, sizeof(*digest));
    return digest;
}

zv_sha1_digest_t *zv_sha1_digest_dup(const zv_sha1_digest_t *digest) {
    if (!digest)
        return nullptr;
    zv_sha1_digest_t *copy = zv_sha1_digest_alloc();
    if (copy)
        *copy = *digest;
    return copy;
}

void zv_sha1_digest_free(zv_sha1_digest_t *digest) {
    free(digest);
}

uint32_t zv_sha1_digest_hash(const zv_sha1_digest_t *digest) {
    if (!digest)
        return 0;
    uint32_t h;
    // The digest bytes are already evenly spread, so four of them serve as a hash without more
    // mixing. memcpy avoids an unaligned or aliased read. The value depends on byte order: 01 02
    // 03 04 gives 0x04030201 on a little-endian host, so it suits tables in memory, not stored
    // data.
    memcpy(&h, digest->bytes, sizeof(h));
    return h;
}

int zv_sha1_digest_cmp(const zv_sha1_digest_t *a, const zv_sha1_digest_t *b) {
    if (!a || !b) {
        // The addresses are compared as integers because C++ leaves the order of unrelated
        // pointers unspecified. Two NULLs compare equal.
        uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return memcmp(a->bytes, b->bytes, ZV_SHA1_DIGEST_SIZE);
}

zv_sha1_digest_t *zv_sha1_digest_calc2(zv_sha1_digest_t *digest, const void *data, size_t len) {
    // NULL data with a zero length is accepted and yields the SHA-1 of the empty input.
    if (!digest || (!data && len))
        return nullptr;
    if (zv_digest_hash(data, len, nullptr, 0, sha1_md(), digest->bytes, nullptr) != 0)
        return nullptr;
    return digest;
}

zv_sha1_digest_t *zv_sha1_digest_calc(zv_sha1_digest_t *digest, const char *text) {
    if (!digest || !text)
        return nullptr;
    return zv_sha1_digest_calc2(digest, text, strlen(text));
}

zv_sha1_digest_t *zv_sha1_digest_from_str(zv_sha1_digest_t *digest, const char *text) {
    if (!digest || !text)
        return nullptr;
    for (size_t i = 0; i < ZV_SHA1_DIGEST_SIZE; i++) {
        // The second digit is only read when the first was one, so a short
        // text stops at its terminator.
        int hi = zv_base16_digit_value(text[2 * i]);
        if (hi < 0)
            return nullptr;
        int lo = zv_base16_digit_value(text[2 * i + 1]);
        if (lo < 0)
            return nullptr;
        // The first digit is the high nibble: "a3" gives 10 << 4 | 3 = 163, which is 0xA3.
        // Characters after the fortieth are not looked at.
        digest->bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return digest;
}

char *zv_sha1_digest_to_str(char *text, const zv_sha1_digest_t *digest) {
    if (!text || !digest)
        return nullptr;
    to_hex_lc(digest->bytes, ZV_SHA1_DIGEST_SIZE, text);
    return text;
}

const char *zv_sha1_digest_str_calc(const char *text, char *out) {
    static const char k_marker[] = "";
    if (!text)
        return nullptr;
    zv_sha1_digest_t d;
    if (!zv_sha1_digest_calc(&d, text))
        return nullptr;
    if (out) {
        to_hex_lc(d.bytes, ZV_SHA1_DIGEST_SIZE, out);
        return out;
    }
    // The digest is a local, so without a buffer there is no text to hand back; the static marker
    // only tells success from the NULL of a failure.
    return k_marker;
}

/* ---- Sampled checksum ------------------------------------------------------ */

int vrelcrypto_has_aesni(void) {
    return 0;
}

namespace {

// These three values belong together: 80 samples of 65536 bytes are exactly 5242880 bytes. A file
// up to that limit is therefore covered in full before the sample count ends the loop.
constexpr uint64_t k_csum_sample = 65536;
constexpr uint64_t k_csum_sparse_limit = 5242880;
constexpr int k_csum_sparse_samples = 80;

/* Reads exactly |n| bytes; a short file is EIO, a failed read its errno. */
int read_full(zv_file_t *fh, unsigned char *buf, size_t n, size_t *got) {
    *got = 0;
    // One read may deliver less than asked, so the loop continues behind the bytes already stored.
    // An interrupted read is repeated, and got stays correct on failure, which the caller uses in
    // its log line.
    while (*got < n) {
        size_t c = 0;
        int rc = zv_file_read(fh, buf + *got, n - *got, &c);
        if (rc == EINTR)
            continue;
        if (rc != 0)
            return rc;
        if (c == 0)
            return EIO;
        *got += c;
    }
    return 0;
}

} // namespace

int vrelcrypto_calc_csum(zv_file_t *fh, uint64_t size, int mode, char *text, int *err_no) {
    auto fail = [err_no](int e) {
        if (err_no)
            *err_no = e;
        return -1;
    };
    if (!fh || !text)
        return fail(EINVAL);
    // Failures after this point leave the zeros in place, since the real digits are written only
    // once the digest is complete.
    memset(text, '0', VRELCRYPTO_CSUM_TEXT);

    const EVP_MD *md = md5_md();
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        zv_err("Checksum error: can't start MD5 (%s)", zv_crypto_error_text(nullptr));
        return fail(EINVAL);
    }
    int rc = zv_file_seek(fh, 0, SEEK_SET);
    if (rc != 0) {
        zv_err("Checksum error: can't seek to beginning of file (error=%d)", rc);
        return fail(rc);
    }
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[2 * k_csum_sample]);
    if (!work) {
        zv_err("Checksum error: can't allocate workspace ");
        return fail(ENOMEM);
    }

    // There are 79 gaps between 80 samples. For a size of 5321880 the sparse gap is (5321880 -
    // 5242880) / 79 = 1000, so samples start every 66536 bytes; the 80th starts at 5256344 and
    // ends exactly at the file's end. A gap of 0 means contiguous reading. Changing the rounding
    // or the divisor changes the checksum of existing files.
    uint64_t gap = 0;
    if (mode == VRELCRYPTO_CSUM_SPARSE && size > k_csum_sparse_limit)
        gap = (size - k_csum_sparse_limit) / 79;
    else if (mode == VRELCRYPTO_CSUM_OLD_SPARSE)
        gap = size / 79;

    uint64_t off = 0;
    int samples = 0;
    while (off < size) {
        uint64_t n = size - off < k_csum_sample ? size - off : k_csum_sample;
        size_t got = 0;
        rc = read_full(fh, work.get(), static_cast<size_t>(n), &got);
        if (rc == EIO) {
            // The file is shorter than announced: the digest would cover
            // partial data, so there is no checksum at all.
            zv_err("Checksum calculation error: requested size is larger than the file %llu>%llu",
                   static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(off + got));
            return fail(EIO);
        }
        if (rc != 0) {
            zv_err("Checksum error: can't read file (error=%d)", rc);
            return fail(rc);
        }
        if (EVP_DigestUpdate(ctx.get(), work.get(), got) != 1) {
            zv_err("Checksum error: digest failed (%s)", zv_crypto_error_text(nullptr));
            return fail(EINVAL);
        }
        ++samples;
        if (mode == VRELCRYPTO_CSUM_SPARSE && samples >= k_csum_sparse_samples)
            break;
        uint64_t end = off + n;
        // Without a gap the read has already left the file position at the next sample, so no seek
        // is needed.
        if (gap == 0) {
            off = end;
            continue;
        }
        uint64_t next = end + gap;
        // A gap reaching past the end is replaced by a final sample. With the old mode and size
        // 7900000 the gap is 100000 and the 48th sample ends at 7845728; only 54272 bytes remain,
        // so they are read directly. Had 65536 or more remained, the last 65536 would be taken.
        // After that final sample, end equals size, next becomes size too, and the loop ends.
        if (next >= size)
            next = size - end < k_csum_sample ? end : size - k_csum_sample;
        if (next >= size)
            break;
        rc = zv_file_seek(fh, static_cast<int64_t>(next), SEEK_SET);
        if (rc != 0) {
            zv_err("Checksum error: can't seek to %llu (error=%d)",
                   static_cast<unsigned long long>(next), rc);
            return fail(rc);
        }
        off = next;
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    // The length check guards the fixed 16 bytes converted below: they fill the 32 characters of
    // the text.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &dlen) != 1 || dlen != 16) {
        zv_err("Checksum error: digest failed (%s)", zv_crypto_error_text(nullptr));
        return fail(EINVAL);
    }
    to_hex_lc(digest, 16, text);
    return 0;
}

/* ---- Salted secret hashes ------------------------------------------------- */

int vrelcrypto_hash_generate(const void *secret, size_t secret_len, char *salt, size_t salt_len,
                             int use_given_salt, char *hash) {
    if (!hash || !salt || (!secret && secret_len))
        return EINVAL;
    if (!use_given_salt) {
        if (salt_len == 0)
            salt_len = VRELCRYPTO_SALT_DEFAULT;
        if (salt_len > VRELCRYPTO_SALT_MAX)
            return EINVAL;
        // The buffer has the maximum salt length, so the length check above has to come before the
        // random draw.
        unsigned char rnd[VRELCRYPTO_SALT_MAX];
        if (RAND_bytes(rnd, static_cast<int>(salt_len)) != 1)
            return EINVAL;
        for (size_t i = 0; i < salt_len; i++)
            salt[i] = salt_chars[rnd[i] % 62];
        salt[salt_len] = '\0';
        // OPENSSL_cleanse is used because a plain memset of a buffer that is about to go out of
        // scope may be optimised away.
        OPENSSL_cleanse(rnd, sizeof(rnd));
    }
    unsigned char digest[64];
    if (salted_sha512(secret, secret_len, salt, salt_len, digest) != 0)
        return EINVAL;
    // 64 bytes make 22 groups of three, the last one padded, hence 88 characters plus the
    // terminator.
    if (zv_str_buf_to_base64(digest, sizeof(digest), hash, VRELCRYPTO_HASH_TEXT_SIZE) != 0)
        return EINVAL;
    return 0;
}

int vrelcrypto_hash_verify(const void *secret, size_t secret_len, const char *salt, size_t salt_len,
                           const char *hash, int *match) {
    if (!secret || !hash || !match || (!salt && salt_len))
        return EINVAL;
    *match = 0;
    // The match flag is already 0 here, so an undecodable hash or a failed digest leaves it at no
    // match beside the error code.
    unsigned char stored[72];
    size_t stored_len = 0;
    if (zv_str_base64_to_buf(hash, strlen(hash), stored, sizeof(stored), &stored_len) != 0 ||
        stored_len != 64)
        return EINVAL;
    unsigned char digest[64];
    int rc = salted_sha512(secret, secret_len, salt, salt_len, digest);
    if (rc != 0)
        return rc;
    *match = CRYPTO_memcmp(digest, stored, 64) == 0 ? 1 : 0;
    return 0;
}

/*
 * vrelcrypto.cpp - the at-rest cipher: feedback mode, units, keys, random pool.
 */
#include "vrelcrypto.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "zv_crypto.h"
#include "zv_csum.h"
#include "zv_encode.h"
#include "zv_endian.h"
#include "zv_log.h"

namespace {

constexpr size_t B = VRELCRYPTO_BLOCK_SIZE;
constexpr size_t U = VRELCRYPTO_UNIT_SIZE;

std::atomic<bool> g_unaligned_noted{false};

const EVP_CIPHER *aes128_ecb() {
    static EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return c;
}

struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;

inline bool aes_block(EVP_CIPHER_CTX *aes, const uint8_t *in, uint8_t *out) {
    int outl = 0;
    return EVP_EncryptUpdate(aes, out, &outl, in, static_cast<int>(B)) == 1 &&
           outl == static_cast<int>(B);
}

inline void xor16(uint8_t *dst, const uint8_t *a, const uint8_t *b) {
    uint64_t x[2], y[2];
    memcpy(x, a, B);
    memcpy(y, b, B);
    x[0] ^= y[0];
    x[1] ^= y[1];
    memcpy(dst, x, B);
}

/* The mask's step: 0x5A added to each byte on its own (no carry between bytes). */
inline uint64_t add5a(uint64_t x) {
    constexpr uint64_t k = 0x5A5A5A5A5A5A5A5Aull, low = 0x7F7F7F7F7F7F7F7Full;
    return ((x & low) + (k & low)) ^ ((x ^ k) & ~low);
}

/* Blocks whose keystream one AES call makes when decrypting: 4 KiB, a whole datagram's body. */
constexpr size_t k_decrypt_run = 256;

/*
 * Decryption of |nblocks| blocks. Unlike encryption, no block waits on the
 * one before: the AES inputs are the chaining block and the ciphertext
 * itself, so the keystream of a whole run comes from one AES call (the
 * cipher's set-up paid once, its rounds pipelined) and only the cheap mask
 * walk stays serial. |in| == |out| works: a run's inputs are copied aside
 * before any of its bytes are written, and |chain| may point into |out|.
 */
bool cfb_decrypt(const uint8_t *in, uint8_t *out, const uint8_t *chain, uint8_t *mask,
                 size_t nblocks, EVP_CIPHER_CTX *aes) {
    alignas(16) uint8_t st[k_decrypt_run * B];
    alignas(16) uint8_t ks[k_decrypt_run * B];
    uint64_t m[2];
    memcpy(m, mask, B);
    memcpy(st, chain, B);
    bool ok = true;
    for (size_t at = 0; at < nblocks && ok; at += k_decrypt_run) {
        const size_t n = nblocks - at < k_decrypt_run ? nblocks - at : k_decrypt_run;
        if (n > 1)
            memcpy(st + B, in + at * B, (n - 1) * B);
        const int all = static_cast<int>(n * B);
        int outl = 0;
        ok = EVP_EncryptUpdate(aes, ks, &outl, st, all) == 1 && outl == all;
        if (!ok)
            break;
        // The next run's first input, read before this run's output may overwrite it.
        memcpy(st, in + (at + n - 1) * B, B);
        for (size_t i = 0; i < n; i++) {
            uint64_t k[2], x[2];
            memcpy(k, ks + i * B, B);
            memcpy(x, in + (at + i) * B, B);
            const uint64_t t0 = k[0] ^ m[0], t1 = k[1] ^ m[1];
            x[0] ^= t0;
            x[1] ^= t1;
            memcpy(out + (at + i) * B, x, B);
            m[0] = add5a(t0);
            m[1] = add5a(t1);
        }
    }
    if (ok)
        memcpy(mask, m, B);
    OPENSSL_cleanse(ks, (nblocks < k_decrypt_run ? nblocks : k_decrypt_run) * B);
    OPENSSL_cleanse(m, sizeof(m));
    return ok;
}

/*
 * Encryption in the feedback mode over |nblocks| whole blocks: each block's
 * AES input is the ciphertext before it, so the blocks go one by one (the
 * sender runs many streams side by side instead, aes_encrypt_cfbc_lanes).
 * The chaining state and the mask live in locals, so |in| == |out| works and
 * |chain| may point into |out|.
 */
bool cfb_encrypt(const uint8_t *in, uint8_t *out, const uint8_t *chain, uint8_t *mask,
                 size_t nblocks, EVP_CIPHER_CTX *aes) {
    uint8_t s[B], m[B], k[B], t[B];
    memcpy(s, chain, B);
    memcpy(m, mask, B);
    for (size_t i = 0; i < nblocks; i++) {
        if (!aes_block(aes, s, k))
            return false;
        xor16(t, k, m);
        xor16(s, in + i * B, t);
        memcpy(out + i * B, s, B);
        for (size_t j = 0; j < B; j++)
            m[j] = static_cast<uint8_t>(t[j] + 0x5A);
    }
    memcpy(mask, m, B);
    OPENSSL_cleanse(k, sizeof(k));
    OPENSSL_cleanse(t, sizeof(t));
    return true;
}

/* Runs |nblocks| (at most 8) blocks of unit |unit| from their unit start. */
bool unit_run(EVP_CIPHER_CTX *aes, const uint8_t *nonce, uint64_t unit, const uint8_t *in,
              uint8_t *out, size_t nblocks, bool decrypt) {
    uint8_t state[B], mask[B] = {0};
    uint8_t be[8];
    zv_put_be64(be, unit);
    for (size_t i = 0; i < 8; i++)
        state[i] = static_cast<uint8_t>(nonce[i] ^ be[i]);
    memcpy(state + 8, nonce + 8, 8);
    return decrypt ? cfb_decrypt(in, out, state, mask, nblocks, aes)
                   : cfb_encrypt(in, out, state, mask, nblocks, aes);
}

const EVP_MD *md5() {
    const zv_csum_method_t *m = nullptr;
    if (zv_csum_info(ZV_CSUM_MD5, nullptr, &m, nullptr) != 0 || m == nullptr)
        return nullptr;
    return m->md;
}

uint32_t time_word() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(tv.tv_usec) ^ (static_cast<uint32_t>(tv.tv_sec) << 24);
}

} // namespace

const uint8_t *aes_encrypt_cfbc(const uint8_t *in, uint8_t *out, const uint8_t *chain,
                                uint8_t *mask, uint32_t length, EVP_CIPHER_CTX *aes) {
    if (!in || !out || !chain || !mask || !aes)
        return nullptr;
    size_t n = length / B;
    if (n == 0)
        return chain;
    if (!cfb_encrypt(in, out, chain, mask, n, aes))
        return nullptr;
    return out + (n - 1) * B;
}

const uint8_t *aes_decrypt_cfbc(const uint8_t *in, uint8_t *out, const uint8_t *chain,
                                uint8_t *mask, uint32_t length, EVP_CIPHER_CTX *aes) {
    if (!in || !out || !chain || !mask || !aes)
        return nullptr;
    size_t n = length / B;
    if (n == 0)
        return chain;
    if (!cfb_decrypt(in, out, chain, mask, n, aes))
        return nullptr;
    return in + (n - 1) * B;
}

int aes_encrypt_cfbc_lanes(uint8_t *const *bufs, const uint8_t *const *chains, uint8_t *masks,
                           uint32_t lanes, uint32_t length, EVP_CIPHER_CTX *aes) {
    if (bufs == nullptr || chains == nullptr || aes == nullptr || lanes == 0 ||
        lanes > VRELCRYPTO_MAX_LANES)
        return EINVAL;
    for (uint32_t i = 0; i < lanes; i++)
        if (bufs[i] == nullptr || chains[i] == nullptr)
            return EINVAL;
    // The state of lane i is the 16 bytes at 16 i: what the next AES call encrypts.
    alignas(16) uint8_t st[VRELCRYPTO_MAX_LANES * B];
    alignas(16) uint8_t ks[VRELCRYPTO_MAX_LANES * B];
    uint64_t m[VRELCRYPTO_MAX_LANES * 2];
    for (uint32_t i = 0; i < lanes; i++)
        memcpy(st + i * B, chains[i], B);
    if (masks != nullptr)
        memcpy(m, masks, static_cast<size_t>(lanes) * B);
    else
        memset(m, 0, static_cast<size_t>(lanes) * B);
    const size_t n = length / B;
    const int all = static_cast<int>(lanes * B);
    bool ok = true;
    for (size_t j = 0; j < n && ok; j++) {
        int outl = 0;
        ok = EVP_EncryptUpdate(aes, ks, &outl, st, all) == 1 && outl == all;
        for (uint32_t i = 0; i < lanes && ok; i++) {
            uint8_t *p = bufs[i] + j * B;
            uint64_t k[2], x[2];
            memcpy(k, ks + i * B, B);
            memcpy(x, p, B);
            uint64_t t0 = k[0] ^ m[2 * i], t1 = k[1] ^ m[2 * i + 1];
            x[0] ^= t0;
            x[1] ^= t1;
            memcpy(p, x, B);
            memcpy(st + i * B, x, B);
            m[2 * i] = add5a(t0);
            m[2 * i + 1] = add5a(t1);
        }
    }
    if (masks != nullptr && ok)
        memcpy(masks, m, static_cast<size_t>(lanes) * B);
    OPENSSL_cleanse(ks, sizeof(ks));
    OPENSSL_cleanse(m, sizeof(m));
    return ok ? 0 : EINVAL;
}

int file_encrypt_block(EVP_CIPHER_CTX *aes, const uint8_t *nonce, uint64_t offset,
                       const uint8_t *in, uint8_t *out, int32_t length) {
    if (!aes || !nonce || !in || !out || length < 0 || offset % U != 0)
        return EINVAL;
    uint64_t unit = offset / U;
    size_t len = static_cast<size_t>(length);
    size_t pos = 0;
    for (; len - pos >= U; pos += U, ++unit) {
        if (!unit_run(aes, nonce, unit, in + pos, out + pos, U / B, false))
            return EINVAL;
    }
    if (pos < len) {
        // The last unit is partial: encrypt it in a scratch unit so that no
        // byte behind |length| is read or written. The ciphertext of the
        // first r bytes does not depend on what follows them.
        size_t r = len - pos;
        uint8_t scratch[U] = {0};
        memcpy(scratch, in + pos, r);
        if (!unit_run(aes, nonce, unit, scratch, scratch, (r + B - 1) / B, false))
            return EINVAL;
        memcpy(out + pos, scratch, r);
        OPENSSL_cleanse(scratch, sizeof(scratch));
    }
    return 0;
}

int file_decrypt_block(EVP_CIPHER_CTX *aes, const uint8_t *nonce, uint64_t offset,
                       const uint8_t *in, uint8_t *out, uint32_t length) {
    if (!aes || !nonce || !in || !out)
        return EINVAL;
    if (reinterpret_cast<uintptr_t>(in) % 8 != 0 && !g_unaligned_noted.exchange(true))
        zv_log("Efficiency warning: non-aligned decryption");
    uint64_t unit = offset / U;
    for (size_t pos = 0; pos < length; pos += U, ++unit) {
        size_t nblocks = (length - pos) / B;
        if (nblocks > U / B)
            nblocks = U / B;
        if (nblocks == 0)
            break;
        if (!unit_run(aes, nonce, unit, in + pos, out + pos, nblocks, true))
            return EINVAL;
    }
    return 0;
}

int vrelcrypto_salted_md5(const uint8_t *salt, const void *data, size_t len, uint8_t *out) {
    if (!salt || !out || (!data && len))
        return EINVAL;
    const EVP_MD *md = md5();
    if (!md)
        return EINVAL;
    // The salt goes first, then the data; "extra" is only digested when
    // non-empty, which matches MD5(salt) for an empty pass phrase.
    return zv_digest_hash(salt, VRELCRYPTO_KEY_SIZE, data, len, md, out, nullptr);
}

int vrelcrypto_aes_new(const uint8_t *key, EVP_CIPHER_CTX **aes) {
    if (!key || !aes)
        return EINVAL;
    *aes = nullptr;
    const EVP_CIPHER *c = aes128_ecb();
    if (!c)
        return EINVAL;
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return ENOMEM;
    if (EVP_EncryptInit_ex2(ctx.get(), c, key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return EINVAL;
    *aes = ctx.release();
    return 0;
}

int lock_key(const char *pass_phrase, const uint8_t *salt, const uint8_t *key, uint8_t *locked) {
    if (!pass_phrase || !salt || !key || !locked)
        return EINVAL;
    uint8_t kek[VRELCRYPTO_KEY_SIZE];
    int rc = vrelcrypto_salted_md5(salt, pass_phrase, strlen(pass_phrase), kek);
    EVP_CIPHER_CTX *aes = nullptr;
    if (rc == 0)
        rc = vrelcrypto_aes_new(kek, &aes);
    OPENSSL_cleanse(kek, sizeof(kek));
    if (rc != 0)
        return rc;
    bool ok = aes_block(aes, key, locked);
    EVP_CIPHER_CTX_free(aes);
    return ok ? 0 : EINVAL;
}

int file_extract_key(const char *pass_phrase, const uint8_t *salt, const uint8_t *locked,
                     const uint8_t *key_check, uint8_t *key_out) {
    if (!pass_phrase || !salt || !locked || !key_check || !key_out)
        return -1;
    uint8_t kek[VRELCRYPTO_KEY_SIZE];
    if (vrelcrypto_salted_md5(salt, pass_phrase, strlen(pass_phrase), kek) != 0)
        return -1;
    const EVP_CIPHER *c = aes128_ecb();
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    int outl = 0;
    bool ok = c && ctx && EVP_DecryptInit_ex2(ctx.get(), c, kek, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), key_out, &outl, locked, VRELCRYPTO_KEY_SIZE) == 1 &&
              outl == VRELCRYPTO_KEY_SIZE;
    OPENSSL_cleanse(kek, sizeof(kek));
    if (!ok)
        return -1;
    uint8_t check[VRELCRYPTO_KEY_SIZE];
    if (vrelcrypto_salted_md5(salt, key_out, VRELCRYPTO_KEY_SIZE, check) != 0)
        return -1;
    return CRYPTO_memcmp(check, key_check, VRELCRYPTO_KEY_SIZE) == 0 ? 0 : -1;
}

int file_encryption_init(const char *pass_phrase, const uint8_t *salt,
                         vrelcrypto_enc_state_t *state, const uint8_t *key) {
    if (!pass_phrase || !salt || !state)
        return EINVAL;
    memset(state, 0, sizeof(*state));
    if (key) {
        memcpy(state->key, key, VRELCRYPTO_KEY_SIZE);
    } else if (RAND_bytes(state->key, VRELCRYPTO_KEY_SIZE) != 1) {
        zv_err("Cannot draw a file key: %s", zv_crypto_error_text(nullptr));
        return EINVAL;
    }
    memcpy(state->salt, salt, VRELCRYPTO_KEY_SIZE);
    int rc = vrelcrypto_aes_new(state->key, &state->aes);
    if (rc == 0)
        rc = vrelcrypto_salted_md5(state->salt, state->key, VRELCRYPTO_KEY_SIZE, state->key_check);
    if (rc == 0)
        rc = lock_key(pass_phrase, state->salt, state->key, state->locked_key);
    if (rc != 0) {
        file_encryption_cleanup(state);
        return rc;
    }
    return 0;
}

void file_encryption_cleanup(vrelcrypto_enc_state_t *state) {
    if (!state)
        return;
    EVP_CIPHER_CTX_free(state->aes);
    state->aes = nullptr;
    OPENSSL_cleanse(state->key, sizeof(state->key));
}

void vrelcrypto_fold_nonce(const uint8_t *salt, const char *text, uint8_t *nonce) {
    if (!salt || !nonce)
        return;
    memmove(nonce, salt, VRELCRYPTO_KEY_SIZE);
    if (!text)
        return;
    for (size_t i = 0; text[i] != '\0'; i++)
        nonce[i % VRELCRYPTO_KEY_SIZE] ^= static_cast<uint8_t>(text[i]);
}

int vrelcrypto_new_salt(uint8_t *salt) {
    if (!salt)
        return EINVAL;
    zv_uuid_t u;
    int rc = zv_uuid_init(u);
    if (rc != 0)
        return rc;
    memcpy(salt, u, VRELCRYPTO_KEY_SIZE);
    return 0;
}

void vrelcrypto_seed_random(const void *data, size_t length) {
    if (data && length) {
        RAND_add(data, static_cast<int>(length), static_cast<double>(length / 2));
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t usec = static_cast<uint32_t>(tv.tv_usec);
    RAND_add(&usec, sizeof(usec), 2.0);
}

void vrelcrypto_init_rand(const char *text1, const char *text2) {
    uint32_t w = time_word();
    RAND_add(&w, sizeof(w), 2.0);
    uint32_t pid = static_cast<uint32_t>(getpid());
    RAND_add(&pid, sizeof(pid), 0.5);
    if (text1 && *text1)
        RAND_add(text1, static_cast<int>(strlen(text1)), 4.0);
    if (text2 && *text2)
        RAND_add(text2, static_cast<int>(strlen(text2)), 4.0);
}

void vrelcrypto_poke_rand(void) {
    uint32_t w = time_word();
    RAND_add(&w, sizeof(w), 1.0);
}

/*
 * vrel_security.cpp - session keys, key schedules and the control HMAC.
 */
#include "vrel_security.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "vrel.h"
#include "zv_log.h"
#include "zv_time.h"

namespace {

// Makes session keys, expands them into AES contexts and signs control messages.
// create_security_keys draws the raw keys, build_security_key_schedules turns them into contexts,
// and vrel_security_fit_keys adapts the data key to a cipher before building them. Separately,
// negotiate_control_hmac settles the digest that vrel_msg_hash uses, and the add and check
// functions rest on that one. Key and HMAC state lives in the caller's vrel_security_t; this
// pointer is process-wide, has no lock, and replaces RAND_bytes while it is set.
vrel_security_rand_f g_rand = nullptr;

// Callers test for 0, so a replacement source must return 0 on success; RAND_bytes reports success
// as 1 and is mapped to that.
int draw(uint8_t *out, size_t n) {
    if (g_rand != nullptr)
        return g_rand(out, n);
    return RAND_bytes(out, static_cast<int>(n)) == 1 ? 0 : -1;
}

// An unknown code falls through to AES-128 instead of failing, so a NULL check on the result
// cannot detect a bad code. A caller that must refuse one has to compare the codes itself, as
// vrel_security_fit_keys does.
const EVP_CIPHER *cipher_for(int32_t code, int32_t *key_len) {
    switch (code) {
    case VREL_CIPHER_AES192:
        *key_len = 24;
        return EVP_aes_192_ecb();
    case VREL_CIPHER_AES256:
        *key_len = 32;
        return EVP_aes_256_ecb();
    default:
        *key_len = 16;
        return EVP_aes_128_ecb();
    }
}

/* A fresh encryption context for |key|; NULL when the library refuses. */
EVP_CIPHER_CTX *make_ctx(const EVP_CIPHER *cipher, const uint8_t *key) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return nullptr;
    // With padding off, whole-block input yields output of equal length; left on, the final call
    // would append a block.
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        // Empties the thread's OpenSSL error queue, so that a later call on this thread does not
        // report this failure as its own.
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

} // namespace

void vrel_security_set_rand_source(vrel_security_rand_f fn) {
    g_rand = fn;
}

int init_security(void) {
    struct timeval tv;
    zv_time_gettimeofday(&tv, nullptr);
    // Microseconds stay below 1,000,000 and so fit in the low 20 bits, while the shift keeps only
    // the low 8 bits of the seconds, in the top byte; the two never overlap. RAND_add mixes this
    // into the generator's state and does not replace its own seeding.
    uint32_t mix = static_cast<uint32_t>(tv.tv_usec) ^ (static_cast<uint32_t>(tv.tv_sec) << 24);
    RAND_add(&mix, sizeof(mix), 2.0);
    return 0;
}

int create_security_keys(vrel_security_t *sec) {
    if (sec == nullptr)
        return EINVAL;
    init_security();
    int32_t key_len = 16;
    cipher_for(sec->cipher, &key_len);
    sec->key_len = key_len;
    uint8_t seq[8];
    // The chain stops at the first failed draw, which may leave some keys filled and others not;
    // the failure branch therefore wipes all three whole arrays, not just key_len bytes. The MAC
    // key has a fixed length, whatever the cipher.
    bool ok = draw(sec->data_key, static_cast<size_t>(key_len)) == 0 &&
              draw(sec->hdr_key, static_cast<size_t>(key_len)) == 0 &&
              draw(sec->mac_key, VREL_MAC_KEY_LEN) == 0 && draw(seq, sizeof(seq)) == 0;
    if (!ok) {
        ERR_clear_error();
        OPENSSL_cleanse(sec->data_key, sizeof(sec->data_key));
        OPENSSL_cleanse(sec->hdr_key, sizeof(sec->hdr_key));
        OPENSSL_cleanse(sec->mac_key, sizeof(sec->mac_key));
        OPENSSL_cleanse(seq, sizeof(seq));
        sec->tx_seq = 0;
        sec->rx_seq = 0;
        zv_err("Random generator failed to produce session keys");
        return EIO;
    }
    memcpy(&sec->tx_seq, seq, 4);
    memcpy(&sec->rx_seq, seq + 4, 4);
    OPENSSL_cleanse(seq, sizeof(seq));
    return 0;
}

// Fits the data key to the cipher and builds the contexts. With key_len 16 and AES-256, want is
// 32: when extend is set, 16 random bytes are added behind the 16 already there, otherwise the
// result is EKEYREJECTED. A key longer than wanted is rejected even with extend.
int vrel_security_fit_keys(vrel_security_t *sec, int32_t cipher_code, int32_t made_len,
                           int extend) {
    int32_t want = 0;
    if (sec == nullptr ||
        (cipher_code != VREL_CIPHER_AES128 && cipher_code != VREL_CIPHER_AES192 &&
         cipher_code != VREL_CIPHER_AES256) ||
        cipher_for(cipher_code, &want) == nullptr)
        return EINVAL;
    // A key_len out of range counts as no key, which keeps the offset and length of the draw below
    // inside data_key.
    int32_t have = sec->key_len > 0 && sec->key_len <= VREL_KEY_MAX ? sec->key_len : 0;
    if (extend && have < want) {
        if (draw(sec->data_key + have, static_cast<size_t>(want - have)) != 0) {
            zv_err("Random generator failed to produce session keys");
            return EIO;
        }
        have = want;
    }
    if (have != want)
        return EKEYREJECTED;
    if (made_len > 0 && made_len < want)
        memset(sec->hdr_key + made_len, 0, static_cast<size_t>(want - made_len));
    // Must come before the build, which derives key_len from sec->cipher.
    sec->cipher = cipher_code;
    if (build_security_key_schedules(sec) != 0 || sec->data_ctx == nullptr ||
        sec->hdr_ctx == nullptr || sec->key_len != want)
        return EIO;
    return 0;
}

int build_security_key_schedules(vrel_security_t *sec) {
    if (sec == nullptr)
        return EINVAL;
    int32_t key_len = 16;
    const EVP_CIPHER *cipher = cipher_for(sec->cipher, &key_len);
    sec->key_len = key_len;
    sec->block_size = VREL_AES_BLOCK;
    // Frees the contexts of an earlier build, which would leak otherwise. The pointers must thus
    // be NULL or valid even on the first call.
    cleanup_security_key_contexts(sec);
    int rc = 0;
    sec->data_ctx = make_ctx(cipher, sec->data_key);
    if (sec->data_ctx == nullptr) {
        zv_err("Failed to initialize AES EVP cipher context");
        // The header context is still tried after this failure, so EIO can leave one of the two
        // set; cleanup_security_key_contexts frees whichever exists.
        rc = EIO;
    }
    sec->hdr_ctx = make_ctx(cipher, sec->hdr_key);
    if (sec->hdr_ctx == nullptr) {
        zv_err("Failed to initialize header AES EVP cipher context");
        rc = EIO;
    }
    sec->mac_key_len = VREL_MAC_KEY_LEN;
    return rc;
}

void cleanup_security_key_contexts(vrel_security_t *sec) {
    if (sec == nullptr)
        return;
    /* Freeing a context also cleanses its key schedule. */
    EVP_CIPHER_CTX_free(sec->data_ctx);
    sec->data_ctx = nullptr;
    EVP_CIPHER_CTX_free(sec->hdr_ctx);
    sec->hdr_ctx = nullptr;
}

void vrel_security_wipe(vrel_security_t *sec) {
    if (sec == nullptr)
        return;
    cleanup_security_key_contexts(sec);
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
    // read again.
    OPENSSL_cleanse(sec->data_key, sizeof(sec->data_key));
    OPENSSL_cleanse(sec->hdr_key, sizeof(sec->hdr_key));
    OPENSSL_cleanse(sec->mac_key, sizeof(sec->mac_key));
    sec->tx_seq = 0;
    sec->rx_seq = 0;
    sec->tx_last_block = 0;
}

int32_t vrel_security_hmac_proposal(void) {
    // MD5 is not a FIPS-approved digest, so SHA-1 is proposed in that mode.
    return vrel_fips_mode() ? VREL_HMAC_SHA1 : VREL_HMAC_MD5;
}

int32_t negotiate_control_hmac(vrel_security_t *sec, int cipher) {
    if (sec == nullptr)
        return 0;
    sec->digest_len = 16;
    int32_t use = 0;
    // The HMAC stays off without a cipher or when the peer proposes 0. Otherwise the larger code
    // wins, which gives both ends the same answer when both proposals are non-zero.
    if (cipher != 0 && sec->peer_hmac != 0)
        use = sec->hmac > sec->peer_hmac ? sec->hmac : sec->peer_hmac;
    if (use > VREL_HMAC_SHA256 || use < 0) {
        zv_err("Unsupported peer control HMAC algorithm (%d). Disabling control HMAC.",
               sec->peer_hmac);
        use = 0;
    }
    sec->digest = nullptr;
    switch (use) {
    case VREL_HMAC_MD5:
        sec->digest = EVP_md5();
        sec->digest_len = 16;
        break;
    case VREL_HMAC_SHA1:
        sec->digest = EVP_sha1();
        sec->digest_len = 20;
        break;
    case VREL_HMAC_SHA256:
        sec->digest = EVP_sha256();
        sec->digest_len = 32;
        break;
    default:
        break;
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("Negotiate control-message checksums: local %u, remote %d, %scrypto, use %d",
               static_cast<unsigned>(sec->hmac), sec->peer_hmac, cipher != 0 ? "" : "no ", use);
    // The result overwrites the local proposal, so it has to follow the debug line that prints
    // that proposal. From here on, 0 tells the message functions that no HMAC is in use.
    sec->hmac = use;
    return use;
}

int vrel_msg_hash(const vrel_security_t *sec, const void *data, size_t len, uint8_t *out,
                  uint32_t *out_len) {
    if (sec == nullptr || sec->hmac == 0 || sec->digest == nullptr || out == nullptr)
        return -1;
    unsigned int n = 0;
    if (HMAC(sec->digest, sec->mac_key, VREL_MAC_KEY_LEN, static_cast<const uint8_t *>(data), len,
             out, &n) == nullptr) {
        ERR_clear_error();
        return -1;
    }
    if (out_len != nullptr)
        *out_len = n;
    return 0;
}

// Writes the trailer straight behind the message and returns its size, so buf needs room beyond
// len for digest_len bytes, or VREL_HMAC_NONE_TRAILER without an HMAC. A failed digest still
// returns digest_len, which keeps the message layout unchanged.
int vrel_msg_add_hash(const vrel_security_t *sec, uint8_t *buf, size_t len) {
    if (sec != nullptr && sec->hmac != 0 && buf != nullptr) {
        uint32_t n = 0;
        if (vrel_msg_hash(sec, buf, len, buf + len, &n) == 0)
            return static_cast<int>(n);
        /* A digest that cannot be made must not go out as a valid-looking one. */
        memset(buf + len, 0, static_cast<size_t>(sec->digest_len));
        return sec->digest_len;
    }
    if (buf != nullptr)
        memset(buf + len, 0, VREL_HMAC_NONE_TRAILER);
    return VREL_HMAC_NONE_TRAILER;
}

// The received digest is read at msg + len, and the total size is not passed in, so the caller
// must already know that digest_len bytes follow. With no HMAC negotiated the message is accepted
// unread.
int vrel_msg_check_hash(const vrel_security_t *sec, const uint8_t *msg, size_t len,
                        const char *name) {
    if (sec == nullptr || sec->hmac == 0)
        return 0;
    uint8_t mac[EVP_MAX_MD_SIZE];
    uint32_t n = 0;
    // The length is compared first, so n is the expected size when CRYPTO_memcmp runs; that call
    // takes the same time wherever the bytes differ.
    if (msg == nullptr || vrel_msg_hash(sec, msg, len, mac, &n) != 0 ||
        n != static_cast<uint32_t>(sec->digest_len) || CRYPTO_memcmp(mac, msg + len, n) != 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("bad %s message signature, message discarded", name != nullptr ? name : "");
        return -1;
    }
    return 0;
}

int vrel_msg_check_seqno(uint32_t seqno, uint32_t last) {
    // Unsigned subtraction carries the window across the 32-bit wrap: last 4294967295 and seqno 1
    // differ by 2, just as 10 and 12 do. A seqno equal to last gives 0 and passes, while one just
    // behind gives 4294967295.
    return seqno - last <= VREL_SEQNO_WINDOW ? 0 : -1;
}

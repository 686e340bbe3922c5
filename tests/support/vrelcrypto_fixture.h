// Helpers for the at-rest crypto suites: deterministic content, a reference
// AES-128 block, at-rest streams and chains made through the library, and
// files in a scratch directory.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "vrelcrypto.h"
#include "vrelcrypto_blob.h"
#include "vrelcrypto_filter.h"

namespace zvtest {

using bytes = std::vector<uint8_t>;

// Deterministic, position-dependent content.
inline bytes pattern(size_t n, uint32_t seed = 1) {
    bytes b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

inline bytes to_bytes(const std::string &s) {
    return bytes(s.begin(), s.end());
}
inline std::string to_string(const bytes &b) {
    return std::string(b.begin(), b.end());
}

inline std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline bytes unhex(const std::string &s) {
    bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// One AES-128 block encryption straight from OpenSSL, for reference values.
inline void ref_aes(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    ASSERT_EQ(EVP_EncryptUpdate(c, out, &n, in, 16), 1);
    EVP_CIPHER_CTX_free(c);
}

// MD5(a || b) straight from OpenSSL.
inline bytes ref_md5(const bytes &a, const bytes &b) {
    bytes in(a);
    in.insert(in.end(), b.begin(), b.end());
    uint8_t out[16];
    unsigned int n = 0;
    EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", "-fips");
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out, &n, md, nullptr), 1);
    EVP_MD_free(md);
    return bytes(out, out + 16);
}

// Runs a whole buffer through a filter of |action|; fails the test on error.
inline bytes run_action(int action, const bytes &in, const char *pass1, const char *pass2,
                        int64_t position = 0) {
    uint8_t *out = nullptr;
    size_t out_len = 0;
    int rc = vrelcrypto_filter_buffer_with_action(action, position, pass1, pass2, in.data(),
                                                  in.size(), &out, &out_len, nullptr, nullptr);
    EXPECT_EQ(rc, 0) << "action " << action;
    bytes r(out, out + out_len);
    vrelcrypto_buffer_filter_release_dst(&out);
    return r;
}

// An at-rest stream (data area + main blob) of |plain| under |pass|.
inline bytes encrypt_stream(const bytes &plain, const char *pass) {
    return run_action(VRELCRYPTO_ENCRYPT, plain, pass, nullptr);
}

// A lone main blob for a file of |true_size| bytes under |pass|, and its file key.
struct Chain {
    bytes data;
    uint8_t key[16];
    uint8_t salt[16];
};

inline Chain make_chain(const char *pass, uint64_t true_size = 0) {
    Chain c;
    vrelcrypto_enc_state_t st;
    EXPECT_EQ(vrelcrypto_new_salt(c.salt), 0);
    EXPECT_EQ(file_encryption_init(pass, c.salt, &st, nullptr), 0);
    memcpy(c.key, st.key, 16);
    vrelcrypto_blob_info_t info{};
    info.true_size = true_size;
    vrelcrypto_fold_nonce(c.salt, pass, info.nonce);
    memcpy(info.locked_key, st.locked_key, 16);
    memcpy(info.key_check, st.key_check, 16);
    memcpy(info.salt, c.salt, 16);
    memset(info.checksum, '0', 32);
    info.words[2] = info.words[3] = 1;
    file_encryption_cleanup(&st);
    c.data.resize(VRELCRYPTO_BLOB_SIZE);
    vrelcrypto_blob_encode(&info, c.data.data());
    return c;
}

// Appends an extra record locking |key| under |pass| (salt |salt|).
inline void add_record(bytes &chain, const uint8_t *salt, const uint8_t *key, const char *pass) {
    uint8_t locked[16], rec[VRELCRYPTO_XREC_SIZE];
    ASSERT_EQ(lock_key(pass, salt, key, locked), 0);
    ASSERT_EQ(vrelcrypto_xrec_encode(locked, 1, rec), 0);
    chain.insert(chain.end(), rec, rec + sizeof(rec));
}

} // namespace zvtest

#include "vrelcrypto.h"

#include <string.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/vrelcrypto_fixture.h"
#include "support/zv_log_fixture.h"

using zvtest::bytes;

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

ctx_ptr make_ctx(const uint8_t *key) {
    EVP_CIPHER_CTX *c = nullptr;
    EXPECT_EQ(vrelcrypto_aes_new(key, &c), 0);
    return ctx_ptr(c);
}

// The mode written out from its definition, with plain OpenSSL AES: each
// 128-byte unit starts from (nonce[0..8] xor be64(unit)) || nonce[8..16]
// and a zero mask; per block K = AES(S), T = K ^ M, Z = P ^ T, S = Z,
// M = T + 0x5A per byte. A partial block is computed over zero padding.
bytes reference_encrypt(const uint8_t *key, const uint8_t *nonce, uint64_t offset,
                        const bytes &plain) {
    bytes out(plain.size());
    for (size_t u = 0; u * 128 < plain.size(); u++) {
        uint64_t unit = offset / 128 + u;
        uint8_t s[16], m[16] = {0};
        memcpy(s, nonce, 16);
        for (int i = 0; i < 8; i++)
            s[i] ^= static_cast<uint8_t>(unit >> (56 - 8 * i));
        for (size_t b = 0; b < 8; b++) {
            size_t at = u * 128 + b * 16;
            if (at >= plain.size())
                break;
            uint8_t p[16] = {0}, k[16], t[16], z[16];
            memcpy(p, plain.data() + at, std::min<size_t>(16, plain.size() - at));
            zvtest::ref_aes(key, s, k);
            for (int i = 0; i < 16; i++) {
                t[i] = k[i] ^ m[i];
                z[i] = p[i] ^ t[i];
                m[i] = static_cast<uint8_t>(t[i] + 0x5A);
            }
            memcpy(s, z, 16);
            memcpy(out.data() + at, z, std::min<size_t>(16, plain.size() - at));
        }
    }
    return out;
}

const uint8_t k_key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                           0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t k_nonce[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

} // namespace

// AES-128 with the all-zero key maps the zero block to 66e94bd4...2b2e (the
// standard known answer); with a zero chaining block, a zero mask and a zero
// plain block the ciphertext is that keystream, and the mask moves on by
// 0x5A per byte.
TEST(CfbcTest, KnownAnswerForOneZeroBlock) {
    uint8_t zero_key[16] = {0}, chain[16] = {0}, mask[16] = {0}, buf[16] = {0};
    ctx_ptr aes = make_ctx(zero_key);
    const uint8_t *last = aes_encrypt_cfbc(buf, buf, chain, mask, 16, aes.get());
    EXPECT_EQ(last, buf);
    EXPECT_EQ(zvtest::hex(buf, 16), "66e94bd4ef8a2c3b884cfa59ca342b2e");
    EXPECT_EQ(zvtest::hex(mask, 16), "c043a52e49e48695e2a654b3248e8588");

    uint8_t mask2[16] = {0};
    const uint8_t *last2 = aes_decrypt_cfbc(buf, buf, chain, mask2, 16, aes.get());
    EXPECT_EQ(last2, buf);
    EXPECT_EQ(zvtest::hex(buf, 16), std::string(32, '0'));
    EXPECT_EQ(memcmp(mask, mask2, 16), 0);
}

TEST(CfbcTest, ChainedCallsEqualOneCallAndShortInputIsLeftAlone) {
    ctx_ptr aes = make_ctx(k_key);
    bytes plain = zvtest::pattern(64);
    uint8_t chain[16], mask[16];
    memcpy(chain, k_nonce, 16);
    memset(mask, 0x11, 16);

    bytes whole(64);
    uint8_t m1[16];
    memcpy(m1, mask, 16);
    aes_encrypt_cfbc(plain.data(), whole.data(), chain, m1, 64, aes.get());

    bytes parts(64);
    uint8_t m2[16];
    memcpy(m2, mask, 16);
    const uint8_t *c = aes_encrypt_cfbc(plain.data(), parts.data(), chain, m2, 16, aes.get());
    c = aes_encrypt_cfbc(plain.data() + 16, parts.data() + 16, c, m2, 48 + 7, aes.get());
    EXPECT_EQ(c, parts.data() + 48);
    EXPECT_EQ(whole, parts);
    EXPECT_EQ(memcmp(m1, m2, 16), 0);

    // Fewer than 16 bytes: nothing happens and the chain comes back.
    uint8_t small[15] = {0}, m3[16];
    memcpy(m3, mask, 16);
    EXPECT_EQ(aes_encrypt_cfbc(small, small, chain, m3, 15, aes.get()), chain);
    EXPECT_EQ(memcmp(m3, mask, 16), 0);
}

// Decryption takes the keystream of many blocks from one AES call: lengths around the run it
// takes at once, in place and apart, and split over two chained calls, must all give the plain
// text back and leave the mask where encryption left it.
TEST(CfbcTest, DecryptionRestoresEveryLengthInPlaceApartAndChained) {
    ctx_ptr aes = make_ctx(k_key);
    for (uint32_t blocks : {1u, 2u, 90u, 255u, 256u, 257u, 600u}) {
        SCOPED_TRACE(blocks);
        const uint32_t len = blocks * 16;
        bytes plain = zvtest::pattern(len + 7);
        uint8_t chain[16], enc_mask[16];
        memcpy(chain, k_nonce, 16);
        memset(enc_mask, 0x33, 16);
        bytes cipher(plain.size());
        aes_encrypt_cfbc(plain.data(), cipher.data(), chain, enc_mask, len + 7, aes.get());
        memcpy(cipher.data() + len, plain.data() + len, 7); // the partial tail stays as it is

        bytes apart(cipher.size(), 0xEE);
        memcpy(apart.data() + len, cipher.data() + len, 7);
        uint8_t m1[16];
        memset(m1, 0x33, 16);
        EXPECT_EQ(aes_decrypt_cfbc(cipher.data(), apart.data(), chain, m1, len + 7, aes.get()),
                  cipher.data() + len - 16);
        EXPECT_EQ(plain, apart);
        EXPECT_EQ(0, memcmp(m1, enc_mask, 16));

        bytes in_place = cipher;
        uint8_t m2[16];
        memset(m2, 0x33, 16);
        ASSERT_NE(nullptr, aes_decrypt_cfbc(in_place.data(), in_place.data(), chain, m2, len + 7,
                                            aes.get()));
        EXPECT_EQ(plain, in_place);
        EXPECT_EQ(0, memcmp(m2, enc_mask, 16));

        // Two calls, the second chained on the first's last ciphertext block (kept aside, as a
        // caller decrypting in place must).
        bytes chained = cipher;
        uint8_t m3[16], keep[16];
        memset(m3, 0x33, 16);
        const uint32_t first = (blocks / 2) * 16;
        const uint8_t *c = chain;
        if (first > 0) {
            c = aes_decrypt_cfbc(chained.data(), chained.data(), chain, m3, first, aes.get());
            ASSERT_NE(nullptr, c);
            memcpy(keep, cipher.data() + first - 16, 16);
            c = keep;
        }
        ASSERT_NE(nullptr, aes_decrypt_cfbc(chained.data() + first, chained.data() + first, c, m3,
                                            len - first, aes.get()));
        EXPECT_EQ(plain, chained);
        EXPECT_EQ(0, memcmp(m3, enc_mask, 16));
    }
}

TEST(CfbcTest, LanesGiveWhatEachStreamGivesAlone) {
    // Streams with their own chaining blocks and masks (one starts at zero), a length with a
    // partial block left alone, and the most lanes one call takes: each comes out as
    // aes_encrypt_cfbc makes it, masks included.
    ctx_ptr aes = make_ctx(k_key);
    for (uint32_t lanes : {1u, 3u, static_cast<uint32_t>(VRELCRYPTO_MAX_LANES)}) {
        SCOPED_TRACE(lanes);
        const uint32_t len = 1408 + 16 + 5;
        std::vector<bytes> bufs, want;
        std::vector<uint8_t> chains(lanes * 16), masks(lanes * 16);
        for (uint32_t i = 0; i < lanes; i++) {
            bytes b = zvtest::pattern(len);
            for (auto &c : b)
                c = static_cast<uint8_t>(c ^ i);
            bufs.push_back(b);
            for (int k = 0; k < 16; k++) {
                chains[i * 16 + k] = static_cast<uint8_t>(k_nonce[k] + i);
                masks[i * 16 + k] = i == 1 ? 0 : static_cast<uint8_t>(0x11 * k + i);
            }
            bytes w(len);
            memcpy(w.data(), b.data(), len);
            uint8_t m[16];
            memcpy(m, &masks[i * 16], 16);
            aes_encrypt_cfbc(b.data(), w.data(), &chains[i * 16], m, len, aes.get());
            want.push_back(w);
            // The mask each stream ends with, kept beside its output.
            want.back().insert(want.back().end(), m, m + 16);
        }
        std::vector<uint8_t *> p;
        std::vector<const uint8_t *> c;
        for (uint32_t i = 0; i < lanes; i++) {
            p.push_back(bufs[i].data());
            c.push_back(&chains[i * 16]);
        }
        ASSERT_EQ(0,
                  aes_encrypt_cfbc_lanes(p.data(), c.data(), masks.data(), lanes, len, aes.get()));
        for (uint32_t i = 0; i < lanes; i++) {
            bufs[i].insert(bufs[i].end(), &masks[i * 16], &masks[i * 16] + 16);
            EXPECT_EQ(want[i], bufs[i]) << "lane " << i;
        }
    }
    // NULL masks start at zero; a chain may lie in the buffer behind the stream.
    bytes b = zvtest::pattern(48);
    bytes w = b;
    uint8_t zero[16] = {0};
    aes_encrypt_cfbc(w.data(), w.data(), b.data() + 32, zero, 32, aes.get());
    uint8_t *pb = b.data();
    const uint8_t *cb = b.data() + 32;
    ASSERT_EQ(0, aes_encrypt_cfbc_lanes(&pb, &cb, nullptr, 1, 32, aes.get()));
    EXPECT_EQ(w, b);

    uint8_t *none = nullptr;
    EXPECT_EQ(EINVAL, aes_encrypt_cfbc_lanes(&pb, &cb, nullptr, 0, 32, aes.get()));
    EXPECT_EQ(EINVAL,
              aes_encrypt_cfbc_lanes(&pb, &cb, nullptr, VRELCRYPTO_MAX_LANES + 1, 32, aes.get()));
    EXPECT_EQ(EINVAL, aes_encrypt_cfbc_lanes(&none, &cb, nullptr, 1, 32, aes.get()));
    EXPECT_EQ(EINVAL, aes_encrypt_cfbc_lanes(&pb, &cb, nullptr, 1, 32, nullptr));
}

TEST(FileBlockTest, MatchesTheModeDefinitionAcrossUnitBoundaries) {
    ctx_ptr aes = make_ctx(k_key);
    const size_t lengths[] = {0, 1, 15, 16, 17, 100, 127, 128, 129, 255, 256, 1000, 4096};
    const uint64_t offsets[] = {0, 128, 49152, 128ull * 1000003};
    for (uint64_t off : offsets) {
        for (size_t len : lengths) {
            bytes plain = zvtest::pattern(len, static_cast<uint32_t>(len + off));
            // Exactly |len| bytes on both sides: the sanitizer build catches
            // any access behind them.
            std::unique_ptr<uint8_t[]> in(new uint8_t[len]), out(new uint8_t[len]);
            if (len)
                memcpy(in.get(), plain.data(), len);
            ASSERT_EQ(file_encrypt_block(aes.get(), k_nonce, off, in.get(), out.get(),
                                         static_cast<int32_t>(len)),
                      0);
            bytes got(out.get(), out.get() + len);
            EXPECT_EQ(got, reference_encrypt(k_key, k_nonce, off, plain))
                << "offset " << off << " length " << len;
        }
    }
}

TEST(FileBlockTest, EncryptNeverTouchesBytesBehindTheLength) {
    ctx_ptr aes = make_ctx(k_key);
    for (size_t len : {1u, 100u, 129u, 300u}) {
        bytes in = zvtest::pattern(len + 64, 3);
        bytes out(len + 64, 0xEE);
        ASSERT_EQ(file_encrypt_block(aes.get(), k_nonce, 0, in.data(), out.data(),
                                     static_cast<int32_t>(len)),
                  0);
        for (size_t i = len; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xEE) << "length " << len << " byte " << i;
        // In place gives the same ciphertext.
        bytes inplace(in.begin(), in.begin() + len);
        ASSERT_EQ(file_encrypt_block(aes.get(), k_nonce, 0, inplace.data(), inplace.data(),
                                     static_cast<int32_t>(len)),
                  0);
        EXPECT_EQ(inplace, bytes(out.begin(), out.begin() + len));
    }
}

TEST(FileBlockTest, UnitsAreIndependent) {
    ctx_ptr aes = make_ctx(k_key);
    bytes plain(512, 0x41); // four units of the same plain text
    bytes whole(512);
    ASSERT_EQ(file_encrypt_block(aes.get(), k_nonce, 0, plain.data(), whole.data(), 512), 0);
    for (int k = 1; k < 4; k++)
        EXPECT_NE(memcmp(whole.data(), whole.data() + 128 * k, 128), 0) << "unit " << k;
    for (int k = 0; k < 4; k++) {
        bytes unit(128);
        ASSERT_EQ(file_encrypt_block(aes.get(), k_nonce, 128u * k, plain.data(), unit.data(), 128),
                  0);
        EXPECT_EQ(memcmp(unit.data(), whole.data() + 128 * k, 128), 0) << "unit " << k;
    }
}

TEST(FileBlockTest, UnalignedEncryptOffsetIsRefused) {
    ctx_ptr aes = make_ctx(k_key);
    bytes in(128, 1), out(128, 0xEE);
    EXPECT_EQ(file_encrypt_block(aes.get(), k_nonce, 200, in.data(), out.data(), 128), EINVAL);
    EXPECT_EQ(out, bytes(128, 0xEE));
    EXPECT_EQ(file_encrypt_block(aes.get(), k_nonce, 0, in.data(), out.data(), -1), EINVAL);
}

TEST(FileBlockTest, DecryptRestoresWholeBlocksAndLeavesAPartialOneAlone) {
    ctx_ptr aes = make_ctx(k_key);
    bytes plain = zvtest::pattern(1000, 9);
    bytes cipher(1000);
    ASSERT_EQ(file_encrypt_block(aes.get(), k_nonce, 256, plain.data(), cipher.data(), 1000), 0);

    // Whole range, rounded up to 16 with real ciphertext behind it.
    bytes padded = plain;
    padded.resize(1008, 0);
    bytes cpad = reference_encrypt(k_key, k_nonce, 256, padded);
    bytes back(1008);
    ASSERT_EQ(file_decrypt_block(aes.get(), k_nonce, 256, cpad.data(), back.data(), 1008), 0);
    EXPECT_EQ(bytes(back.begin(), back.begin() + 1000), plain);

    // 100 bytes at a unit start: 6 blocks (96 bytes) decrypt, 4 stay.
    bytes part(cipher.begin(), cipher.begin() + 100);
    bytes orig = part;
    ASSERT_EQ(file_decrypt_block(aes.get(), k_nonce, 256, part.data(), part.data(), 100), 0);
    EXPECT_EQ(bytes(part.begin(), part.begin() + 96), bytes(plain.begin(), plain.begin() + 96));
    EXPECT_EQ(bytes(part.begin() + 96, part.end()), bytes(orig.begin() + 96, orig.end()));
}

TEST(FileBlockTest, UnalignedInputDecryptsAndIsNotedOnce) {
    zvtest::LogCapture logs;
    ctx_ptr aes = make_ctx(k_key);
    bytes plain = zvtest::pattern(256, 4);
    bytes cipher(257);
    ASSERT_EQ(file_encrypt_block(aes.get(), k_nonce, 0, plain.data(), cipher.data() + 1, 256), 0);
    bytes out(256);
    ASSERT_EQ(file_decrypt_block(aes.get(), k_nonce, 0, cipher.data() + 1, out.data(), 256), 0);
    ASSERT_EQ(file_decrypt_block(aes.get(), k_nonce, 0, cipher.data() + 1, out.data(), 256), 0);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(logs.count("Efficiency warning: non-aligned decryption"), 1u);
}

TEST(KeyTest, LockAndUnlockFollowTheFormat) {
    const uint8_t salt[16] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                              0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0x01};
    const char *pass = "correct horse";
    uint8_t locked[16];
    ASSERT_EQ(lock_key(pass, salt, k_key, locked), 0);

    // Independently: locked = AES-ECB(key) under MD5(salt || pass).
    bytes kek = zvtest::ref_md5(bytes(salt, salt + 16), zvtest::to_bytes(pass));
    uint8_t expect[16];
    zvtest::ref_aes(kek.data(), k_key, expect);
    EXPECT_EQ(zvtest::hex(locked, 16), zvtest::hex(expect, 16));

    bytes check = zvtest::ref_md5(bytes(salt, salt + 16), bytes(k_key, k_key + 16));
    uint8_t out[16];
    EXPECT_EQ(file_extract_key(pass, salt, locked, check.data(), out), 0);
    EXPECT_EQ(memcmp(out, k_key, 16), 0);
    EXPECT_EQ(file_extract_key("wrong horse", salt, locked, check.data(), out), -1);
    EXPECT_EQ(file_extract_key(nullptr, salt, locked, check.data(), out), -1);
}

TEST(KeyTest, EncryptionInitFillsTheState) {
    const uint8_t salt[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    vrelcrypto_enc_state_t st;
    ASSERT_EQ(file_encryption_init("p", salt, &st, k_key), 0);
    EXPECT_EQ(memcmp(st.key, k_key, 16), 0);
    EXPECT_EQ(memcmp(st.salt, salt, 16), 0);
    bytes check = zvtest::ref_md5(bytes(salt, salt + 16), bytes(k_key, k_key + 16));
    EXPECT_EQ(zvtest::hex(st.key_check, 16), zvtest::hex(check.data(), 16));
    uint8_t out[16];
    EXPECT_EQ(file_extract_key("p", salt, st.locked_key, st.key_check, out), 0);
    ASSERT_NE(st.aes, nullptr);
    file_encryption_cleanup(&st);
    EXPECT_EQ(st.aes, nullptr);

    // Without a key a random one is drawn.
    vrelcrypto_enc_state_t a, b;
    ASSERT_EQ(file_encryption_init("p", salt, &a, nullptr), 0);
    ASSERT_EQ(file_encryption_init("p", salt, &b, nullptr), 0);
    EXPECT_NE(memcmp(a.key, b.key, 16), 0);
    file_encryption_cleanup(&a);
    file_encryption_cleanup(&b);
    EXPECT_EQ(file_encryption_init(nullptr, salt, &a, nullptr), EINVAL);
}

TEST(KeyTest, NonceFoldsTheTextIntoTheSalt) {
    uint8_t salt[16] = {0}, nonce[16];
    // 18 characters: the 17th and 18th wrap onto bytes 0 and 1.
    vrelcrypto_fold_nonce(salt, "ABCDEFGHIJKLMNOPQR", nonce);
    EXPECT_EQ(nonce[0], 'A' ^ 'Q');
    EXPECT_EQ(nonce[1], 'B' ^ 'R');
    EXPECT_EQ(nonce[15], 'P');
    uint8_t a[16], b[16];
    EXPECT_EQ(vrelcrypto_new_salt(a), 0);
    EXPECT_EQ(vrelcrypto_new_salt(b), 0);
    EXPECT_NE(memcmp(a, b, 16), 0);
}

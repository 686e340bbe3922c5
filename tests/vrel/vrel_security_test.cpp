/*
 * Tests a session's keys, its control-message digests and its sequence check. Most tests zero a
 * vrel_security_t, set the few fields the call reads, run it and compare what it left in the
 * record, with direct OpenSSL calls supplying the expected ciphertext and digests. Keys are drawn
 * before their schedules are built, and a digest is negotiated before a trailer is added or
 * checked, because negotiation sets hmac and digest_len. The random source and the debug level are
 * shared by the whole process, so tests that change them put them back.
 */
#include "vrel_security.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "support/zv_log_fixture.h"
#include "zv_log.h"

namespace {

// Also true when n is 0, since no byte is looked at.
bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

/* A generator that fails after |budget| bytes (a short read of the system's generator). */
size_t g_budget = 0;
// Each request is all or nothing: one larger than the remaining budget fails and takes nothing
// from it, so a later, smaller request could still succeed.
int limited_rand(uint8_t *out, size_t n) {
    if (n > g_budget)
        return -1;
    g_budget -= n;
    memset(out, 0x5A, n);
    return 0;
}

class VrelSecurityRand : public ::testing::Test {
protected:
    // Runs even when a failed assertion ends the test early, so limited_rand does not stay
    // installed for the tests that follow.
    void TearDown() override { vrel_security_set_rand_source(nullptr); }
};

} // namespace

TEST(VrelSecurity, KeysFollowTheCipherCode) {
    struct Case {
        int32_t cipher;
        int32_t key_len;
        const EVP_CIPHER *aes;
    };
    const Case cases[] = {{VREL_CIPHER_AES128, 16, EVP_aes_128_ecb()},
                          {VREL_CIPHER_AES192, 24, EVP_aes_192_ecb()},
                          {VREL_CIPHER_AES256, 32, EVP_aes_256_ecb()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cipher);
        vrel_security_t sec;
        // The zero fill gives the check beyond key_len its meaning: a byte drawn there would stand
        // out against it.
        memset(&sec, 0, sizeof(sec));
        sec.cipher = c.cipher;
        ASSERT_EQ(0, create_security_keys(&sec));
        EXPECT_EQ(c.key_len, sec.key_len);
        EXPECT_FALSE(all_zero(sec.data_key, static_cast<size_t>(c.key_len)));
        EXPECT_FALSE(all_zero(sec.hdr_key, static_cast<size_t>(c.key_len)));
        // Sixteen random bytes match by chance once in 2^128 draws, so this comparison does not
        // fail at random.
        EXPECT_NE(0, memcmp(sec.data_key, sec.hdr_key, static_cast<size_t>(c.key_len)));
        /* Bytes beyond the key length are never drawn. */
        EXPECT_TRUE(all_zero(sec.data_key + c.key_len, VREL_KEY_MAX - c.key_len));
        ASSERT_EQ(0, build_security_key_schedules(&sec));
        EXPECT_EQ(16, sec.block_size);
        EXPECT_EQ(VREL_MAC_KEY_LEN, sec.mac_key_len);
        ASSERT_NE(nullptr, sec.data_ctx);
        ASSERT_NE(nullptr, sec.hdr_ctx);
        EXPECT_EQ(EVP_CIPHER_CTX_get_key_length(sec.data_ctx), c.key_len);

        /* The data context encrypts one block as plain AES-ECB with the data key. */
        uint8_t in[16] = {1, 2, 3}, out[32], want[32];
        int n = 0;
        ASSERT_EQ(1, EVP_EncryptUpdate(sec.data_ctx, out, &n, in, sizeof(in)));
        EXPECT_EQ(16, n);
        EVP_CIPHER_CTX *ref = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ref, c.aes, nullptr, sec.data_key, nullptr);
        EVP_CIPHER_CTX_set_padding(ref, 0);
        int m = 0;
        EVP_EncryptUpdate(ref, want, &m, in, sizeof(in));
        EVP_CIPHER_CTX_free(ref);
        EXPECT_EQ(0, memcmp(out, want, 16));

        // Comes after the last use of the contexts and of data_key, which the reference cipher
        // above also reads.
        vrel_security_wipe(&sec);
        EXPECT_EQ(nullptr, sec.data_ctx);
        EXPECT_TRUE(all_zero(sec.data_key, VREL_KEY_MAX));
        EXPECT_TRUE(all_zero(sec.mac_key, VREL_MAC_KEY_LEN));
    }
}

/* A generator that fails part-way leaves no key behind and refuses the session. */
TEST_F(VrelSecurityRand, AFailingGeneratorLeavesNoKeys) {
    zvtest::LogCapture logs;
    // A full AES-128 draw takes 48 bytes, so each of these budgets runs short at some request: 0
    // at the very first, 40 only after most of the material could be served.
    const size_t budgets[] = {0, 16, 32, 40};
    for (size_t budget : budgets) {
        SCOPED_TRACE(budget);
        vrel_security_t sec;
        memset(&sec, 0, sizeof(sec));
        sec.cipher = VREL_CIPHER_AES128;
        g_budget = budget;
        vrel_security_set_rand_source(limited_rand);
        EXPECT_EQ(EIO, create_security_keys(&sec));
        EXPECT_TRUE(all_zero(sec.data_key, VREL_KEY_MAX));
        EXPECT_TRUE(all_zero(sec.hdr_key, VREL_KEY_MAX));
        EXPECT_TRUE(all_zero(sec.mac_key, VREL_MAC_KEY_LEN));
        EXPECT_EQ(0u, sec.tx_seq);
        EXPECT_EQ(0u, sec.rx_seq);
    }
    // Counted after the loop: one line for each of the four budgets.
    EXPECT_EQ(4u, logs.count("ERR Random generator failed to produce session keys"));

    /* Enough bytes for every draw: keys, MAC key and both sequence starts. */
    vrel_security_t sec;
    memset(&sec, 0, sizeof(sec));
    sec.cipher = VREL_CIPHER_AES128;
    g_budget = 16 + 16 + 8 + 8;
    EXPECT_EQ(0, create_security_keys(&sec));
    EXPECT_EQ(0u, g_budget);
    // Four fill bytes of 0x5A read as one integer, the same in either byte order.
    EXPECT_EQ(0x5A5A5A5Au, sec.tx_seq);
}

TEST(VrelSecurity, HmacNegotiation) {
    struct Case {
        int32_t local;
        int32_t peer;
        int cipher;
        int32_t use;
        int32_t trailer;
    };
    // In these rows the larger code wins: 1 against 3 gives SHA-256, 2 against 1 gives SHA-1, and
    // a peer's -4 leaves the local 1. A peer code of 0, an unknown 7 or a cipher of 0 turns the
    // HMAC off, yet the trailer keeps a length of 16.
    const Case cases[] = {
        {1, 1, 1, VREL_HMAC_MD5, 16},  {1, 3, 1, VREL_HMAC_SHA256, 32},
        {2, 1, 3, VREL_HMAC_SHA1, 20}, {2, 0, 1, VREL_HMAC_NONE, 16},
        {2, 2, 0, VREL_HMAC_NONE, 16}, {1, 7, 1, VREL_HMAC_NONE, 16},
        {1, -4, 1, VREL_HMAC_MD5, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.local << "/" << c.peer << "/" << c.cipher);
        // A fresh capture for each row, so the count below covers that row's warning alone.
        zvtest::LogCapture logs;
        vrel_security_t sec;
        memset(&sec, 0, sizeof(sec));
        sec.hmac = c.local;
        sec.peer_hmac = c.peer;
        EXPECT_EQ(c.use, negotiate_control_hmac(&sec, c.cipher));
        // The agreed code overwrites the local proposal in the same field.
        EXPECT_EQ(c.use, sec.hmac);
        EXPECT_EQ(c.trailer, sec.digest_len);
        EXPECT_EQ(c.peer == 7 ? 1u : 0u,
                  logs.count("Unsupported peer control HMAC algorithm (7). Disabling control "
                             "HMAC."));
    }
}

TEST(VrelSecurity, NegotiationLineAtDebugLevelOne) {
    zvtest::LogCapture logs;
    int saved = g_dbg_level;
    zv_dbg_set_all(1);
    vrel_security_t sec;
    memset(&sec, 0, sizeof(sec));
    sec.hmac = 1;
    sec.peer_hmac = 3;
    // Cipher 0 is logged as "no crypto" and forces the result to 0, although 3 would win with a
    // cipher.
    negotiate_control_hmac(&sec, 0);
    zv_dbg_set_all(saved);
    EXPECT_EQ(1u, logs.count("Negotiate control-message checksums: local 1, remote 3, no crypto, "
                             "use 0"));
}

TEST(VrelSecurity, TrailersSignAndCheck) {
    const int32_t algs[] = {VREL_HMAC_MD5, VREL_HMAC_SHA1, VREL_HMAC_SHA256};
    const EVP_MD *mds[] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(algs[i]);
        vrel_security_t sec;
        memset(&sec, 0, sizeof(sec));
        memcpy(sec.mac_key, "8bytekey", VREL_MAC_KEY_LEN);
        sec.hmac = algs[i];
        // Equal codes on both sides make negotiation settle on this algorithm and set its
        // digest_len.
        sec.peer_hmac = algs[i];
        negotiate_control_hmac(&sec, 1);
        uint8_t msg[64 + VREL_HMAC_MAX_TRAILER];
        memset(msg, 0x42, 64);
        int n = vrel_msg_add_hash(&sec, msg, 64);
        EXPECT_EQ(sec.digest_len, n);
        uint8_t want[EVP_MAX_MD_SIZE];
        unsigned int wl = 0;
        HMAC(mds[i], "8bytekey", 8, msg, 64, want, &wl);
        ASSERT_EQ(static_cast<unsigned>(n), wl);
        EXPECT_EQ(0, memcmp(msg + 64, want, wl));
        EXPECT_EQ(0, vrel_msg_check_hash(&sec, msg, 64, "test"));

        /* One changed byte of message or trailer is refused. */
        zvtest::LogCapture logs;
        int saved = g_dbg_level;
        zv_dbg_set_all(1);
        msg[3] ^= 1;
        EXPECT_EQ(-1, vrel_msg_check_hash(&sec, msg, 64, "bw probe"));
        // The message is restored first, so the next refusal can come only from the trailer. The
        // byte changed there is the digest's last, which a comparison of just a prefix would miss.
        msg[3] ^= 1;
        msg[64 + n - 1] ^= 0x80;
        EXPECT_EQ(-1, vrel_msg_check_hash(&sec, msg, 64, "bw probe"));
        zv_dbg_set_all(saved);
        EXPECT_EQ(2u, logs.count("bad bw probe message signature, message discarded"));
    }
}

TEST(VrelSecurity, WithoutHmacTheTrailerIsZerosAndNotChecked) {
    vrel_security_t sec;
    memset(&sec, 0, sizeof(sec));
    sec.hmac = 1;
    sec.peer_hmac = 0;
    negotiate_control_hmac(&sec, 1);
    uint8_t msg[20 + VREL_HMAC_MAX_TRAILER];
    // Filled with ones so that the zeros found in the trailer must have been written by the call.
    memset(msg, 0xFF, sizeof(msg));
    EXPECT_EQ(16, vrel_msg_add_hash(&sec, msg, 20));
    EXPECT_TRUE(all_zero(msg + 20, 16));
    // Byte 25 lies in the trailer, which spans 20 to 35, so acceptance shows that the trailer is
    // not compared.
    msg[25] = 9;
    EXPECT_EQ(0, vrel_msg_check_hash(&sec, msg, 20, "any"));
    uint8_t out[32];
    EXPECT_EQ(-1, vrel_msg_hash(&sec, msg, 20, out, nullptr));
}

TEST(VrelSecurity, SequenceWindow) {
    struct Case {
        uint32_t last;
        uint32_t seqno;
        int result;
    };
    // The distance is seqno minus last in 32 bits, and up to 1,000,000 is accepted. From 10,
    // 1000010 is exactly that far and passes, while 1000011 does not. A repeat has distance 0 and
    // passes; 9 after 10 wraps to 4,294,967,295 and is refused.
    const Case cases[] = {
        {4294967000u, 999000u, 0}, /* ahead across the wrap by 999,296 */
        {10, 1000011, -1},
        {10, 1000010, 0},
        {10, 9, -1},
        {10, 10, 0},
        {0xFFFFFFFFu, 0, 0},
        {5, 5 + VREL_SEQNO_WINDOW + 1, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result, vrel_msg_check_seqno(c.seqno, c.last)) << c.last << " " << c.seqno;
}

TEST(VrelSecurity, ProposalWithoutFips) {
    /* This platform's library runs without a FIPS provider. */
    EXPECT_EQ(VREL_HMAC_MD5, vrel_security_hmac_proposal());
}

namespace {

/* One zero block through |ctx|. */
std::vector<uint8_t> encrypt_block(EVP_CIPHER_CTX *ctx) {
    std::vector<uint8_t> out(32);
    const uint8_t zero[16] = {0};
    int n = 0;
    // A null context or a failed call gives an empty vector.
    if (ctx == nullptr || EVP_EncryptUpdate(ctx, out.data(), &n, zero, 16) != 1)
        return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace

TEST(VrelSecurity, SubstitutedCipherGivesBothEndsOneKey) {
    struct Case {
        int32_t client_code; /* the cipher the client made its keys for */
        int32_t agreed;      /* the cipher the server settled on */
        int32_t key_len;
    };
    const Case cases[] = {
        {VREL_CIPHER_AES128, VREL_CIPHER_AES128, 16},
        {VREL_CIPHER_AES128, VREL_CIPHER_AES192, 24},
        {VREL_CIPHER_AES128, VREL_CIPHER_AES256, 32},
        {VREL_CIPHER_AES192, VREL_CIPHER_AES256, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.client_code) + " -> " + std::to_string(c.agreed));
        vrel_security_t client{}, server{};
        client.cipher = c.client_code;
        ASSERT_EQ(0, create_security_keys(&client));
        // Kept apart because client.key_len is overwritten by the answer, while
        // vrel_security_fit_keys still needs the length first drawn.
        int32_t made = client.key_len;
        /* The server takes the client's keys, then lengthens them for its cipher. */
        server.key_len = made;
        memcpy(server.data_key, client.data_key, static_cast<size_t>(made));
        memcpy(server.hdr_key, client.hdr_key, static_cast<size_t>(made));
        // Junk in the server's tail, against zeros in the client's, shows that the fitted header
        // key does not depend on what lay beyond the made length.
        memset(server.hdr_key + made, 0xEE, VREL_KEY_MAX - made);
        ASSERT_EQ(0, vrel_security_fit_keys(&server, c.agreed, made, 1));
        EXPECT_EQ(c.key_len, server.key_len);
        EXPECT_EQ(c.agreed, server.cipher);
        /* The client takes the longer data key of the answer. */
        memcpy(client.data_key, server.data_key, VREL_KEY_MAX);
        client.key_len = server.key_len;
        // Only the data key came back in the answer, so the client has to reach the server's
        // longer header key from the bytes it already holds.
        ASSERT_EQ(0, vrel_security_fit_keys(&client, c.agreed, made, 0));
        EXPECT_EQ(0, memcmp(client.data_key, server.data_key, static_cast<size_t>(c.key_len)));
        EXPECT_EQ(0, memcmp(client.hdr_key, server.hdr_key, static_cast<size_t>(c.key_len)));
        std::vector<uint8_t> a = encrypt_block(client.data_ctx);
        // Two failed encryptions would compare equal as empty vectors; the size shows that a real
        // block was produced.
        EXPECT_EQ(16u, a.size());
        EXPECT_EQ(a, encrypt_block(server.data_ctx));
        EXPECT_EQ(encrypt_block(client.hdr_ctx), encrypt_block(server.hdr_ctx));
        vrel_security_wipe(&client);
        vrel_security_wipe(&server);
    }
}

TEST(VrelSecurity, KeysOfAnotherLengthAreRefused) {
    vrel_security_t sec{};
    sec.cipher = VREL_CIPHER_AES128;
    ASSERT_EQ(0, create_security_keys(&sec));
    /* A client holding 16 bytes cannot run AES-256; one holding 32 cannot run AES-192. */
    EXPECT_EQ(EKEYREJECTED, vrel_security_fit_keys(&sec, VREL_CIPHER_AES256, 16, 0));
    // Only the recorded length changes, not the key bytes: 32 does not match the 24 that AES-192
    // needs.
    sec.key_len = 32;
    EXPECT_EQ(EKEYREJECTED, vrel_security_fit_keys(&sec, VREL_CIPHER_AES192, 16, 0));
    EXPECT_EQ(EINVAL, vrel_security_fit_keys(&sec, 0, 16, 0));
    EXPECT_EQ(EINVAL, vrel_security_fit_keys(nullptr, VREL_CIPHER_AES128, 16, 0));
    vrel_security_wipe(&sec);
}

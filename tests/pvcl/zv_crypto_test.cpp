#include "zv_crypto.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/temp_dir.h"
#include "support/vrelcrypto_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_encode.h"

using zvtest::bytes;

TEST(DigestTest, OneShotDigestWithExtraBytes) {
    unsigned char out[64];
    // SHA-256("abc"), the standard test vector, fed as "ab" + "c".
    ASSERT_EQ(zv_digest_hash("ab", 2, "c", 1, EVP_sha256(), out, nullptr), 0);
    EXPECT_EQ(zvtest::hex(out, 32),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Extra bytes are ignored unless both pointer and length are given.
    ASSERT_EQ(zv_digest_hash("abc", 3, "zz", 0, EVP_sha256(), out, nullptr), 0);
    EXPECT_EQ(zvtest::hex(out, 4), "ba7816bf");
    const char *err = nullptr;
    EXPECT_EQ(zv_digest_hash("abc", 3, nullptr, 0, nullptr, out, &err), EINVAL);
    EXPECT_NE(err, nullptr);
}

TEST(Sha1DigestTest, ObjectsTextAndOrdering) {
    zv_sha1_digest_t *a = zv_sha1_digest_alloc();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(zv_sha1_digest_calc(a, "abc"), a);
    char text[41] = {0};
    ASSERT_EQ(zv_sha1_digest_to_str(text, a), text);
    EXPECT_STREQ(text, "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(zv_sha1_digest_hash(a), [&] {
        uint32_t h;
        memcpy(&h, a->bytes, 4);
        return h;
    }());

    char out[41] = {0};
    EXPECT_EQ(zv_sha1_digest_str_calc("abc", out), out);
    EXPECT_STREQ(out, text);
    EXPECT_NE(zv_sha1_digest_str_calc("abc", nullptr), nullptr);
    EXPECT_EQ(zv_sha1_digest_str_calc(nullptr, out), nullptr);

    zv_sha1_digest_t *b = zv_sha1_digest_alloc();
    ASSERT_EQ(zv_sha1_digest_from_str(b, "A9993E364706816ABA3E25717850C26C9CD0D89D"), b);
    EXPECT_EQ(zv_sha1_digest_cmp(a, b), 0);
    EXPECT_EQ(zv_sha1_digest_from_str(b, "a9993e36"), nullptr); // too short
    EXPECT_EQ(zv_sha1_digest_from_str(b, "g9993e364706816aba3e25717850c26c9cd0d89d"), nullptr);

    zv_sha1_digest_t *c = zv_sha1_digest_dup(a);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zv_sha1_digest_cmp(a, c), 0);
    zv_sha1_digest_zero(c);
    EXPECT_GT(zv_sha1_digest_cmp(a, c), 0);
    EXPECT_LT(zv_sha1_digest_cmp(nullptr, a), 0);
    EXPECT_GT(zv_sha1_digest_cmp(a, nullptr), 0);
    EXPECT_EQ(zv_sha1_digest_hash(nullptr), 0u);

    bytes raw = zvtest::to_bytes("abc");
    ASSERT_EQ(zv_sha1_digest_calc2(c, raw.data(), raw.size()), c);
    EXPECT_EQ(zv_sha1_digest_cmp(a, c), 0);
    zv_sha1_digest_free(a);
    zv_sha1_digest_free(b);
    zv_sha1_digest_free(c);
    zv_sha1_digest_free(nullptr);
}

TEST(SaltedHashTest, GeneratedSaltAndVerification) {
    char salt[17] = {0}, hash[VRELCRYPTO_HASH_TEXT_SIZE];
    ASSERT_EQ(vrelcrypto_hash_generate("secret", 6, salt, 0, 0, hash), 0);
    EXPECT_EQ(strlen(salt), 16u);
    for (char ch : std::string(salt))
        EXPECT_NE(strchr(salt_chars, ch), nullptr);
    EXPECT_EQ(strlen(hash), 88u);

    int match = -1;
    EXPECT_EQ(vrelcrypto_hash_verify("secret", 6, salt, 16, hash, &match), 0);
    EXPECT_EQ(match, 1);
    EXPECT_EQ(vrelcrypto_hash_verify("Secret", 6, salt, 16, hash, &match), 0);
    EXPECT_EQ(match, 0);
    EXPECT_EQ(vrelcrypto_hash_verify("secret", 6, "other-salt", 10, hash, &match), 0);
    EXPECT_EQ(match, 0);
    EXPECT_EQ(vrelcrypto_hash_verify("secret", 6, salt, 16, "not base64!", &match), EINVAL);
    EXPECT_EQ(vrelcrypto_hash_verify(nullptr, 0, salt, 16, hash, &match), EINVAL);

    char big[140];
    EXPECT_EQ(vrelcrypto_hash_generate("s", 1, big, 129, 0, hash), EINVAL);
    EXPECT_EQ(vrelcrypto_hash_generate("s", 1, big, 128, 0, hash), 0);
    EXPECT_EQ(strlen(big), 128u);
}

TEST(SaltedHashTest, GivenSaltGivesTheStandardDigest) {
    // SHA-512("abc") is the standard test vector; secret "ab" with salt "c".
    char salt[] = "c";
    char hash[VRELCRYPTO_HASH_TEXT_SIZE];
    ASSERT_EQ(vrelcrypto_hash_generate("ab", 2, salt, 1, 1, hash), 0);
    bytes digest =
        zvtest::unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    char expect[VRELCRYPTO_HASH_TEXT_SIZE];
    ASSERT_EQ(zv_str_buf_to_base64(digest.data(), digest.size(), expect, sizeof(expect)), 0);
    EXPECT_STREQ(hash, expect);
}

class CsumTest : public ::testing::Test {
protected:
    zvtest::TempDir dir;

    // A sparse file of |size| bytes with a marker every MiB, so that every
    // sampled region has its own content.
    std::string sparse_file(const std::string &name, uint64_t size) {
        std::string path = dir.join(name);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        for (uint64_t off = 0; off < size; off += 1 << 20) {
            bytes mark = zvtest::pattern(1000, static_cast<uint32_t>(off >> 20));
            size_t n = static_cast<size_t>(std::min<uint64_t>(mark.size(), size - off));
            EXPECT_EQ(pwrite(fd, mark.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
        }
        close(fd);
        return path;
    }

    static std::string md5_of_ranges(const std::string &path,
                                     const std::vector<std::pair<uint64_t, uint64_t>> &ranges) {
        EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", "-fips");
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, md, nullptr);
        int fd = open(path.c_str(), O_RDONLY);
        std::vector<uint8_t> buf(65536);
        for (auto [off, len] : ranges) {
            EXPECT_EQ(pread(fd, buf.data(), len, static_cast<off_t>(off)),
                      static_cast<ssize_t>(len));
            EVP_DigestUpdate(ctx, buf.data(), len);
        }
        close(fd);
        uint8_t out[16];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, out, &n);
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        return zvtest::hex(out, 16);
    }

    std::string csum(const std::string &path, uint64_t size, int mode, int *rc_out = nullptr,
                     int *err_out = nullptr) {
        zv_file_t f;
        zv_file_init(&f);
        EXPECT_EQ(zv_file_openread(path.c_str(), &f), 0);
        char text[33] = {0};
        int err = 0;
        int rc = vrelcrypto_calc_csum(&f, size, mode, text, &err);
        zv_file_close(&f);
        if (rc_out)
            *rc_out = rc;
        if (err_out)
            *err_out = err;
        return text;
    }
};

TEST_F(CsumTest, SparseModeReadsSmallFilesWhole) {
    const uint64_t size = 4 << 20;
    std::string path = sparse_file("four", size);
    std::vector<std::pair<uint64_t, uint64_t>> all;
    for (uint64_t off = 0; off < size; off += 65536)
        all.push_back({off, 65536});
    EXPECT_EQ(csum(path, size, VRELCRYPTO_CSUM_SPARSE), md5_of_ranges(path, all));
    // Any other mode (here: whole file) agrees for such a file.
    EXPECT_EQ(csum(path, size, 0), md5_of_ranges(path, all));
}

TEST_F(CsumTest, SparseModeTakesEightySamplesOfALargeFile) {
    const uint64_t size = 100ull << 20;
    std::string path = sparse_file("hundred", size);
    uint64_t gap = (size - 5242880) / 79;
    std::vector<std::pair<uint64_t, uint64_t>> samples;
    for (int i = 0; i < 80; i++)
        samples.push_back({i * (65536 + gap), 65536});
    EXPECT_EQ(samples.front().first, 0u);
    EXPECT_EQ(csum(path, size, VRELCRYPTO_CSUM_SPARSE), md5_of_ranges(path, samples));
}

TEST_F(CsumTest, OldSparseModeEndsWithTheLastSample) {
    const uint64_t size = 3 * 1000 * 1000 + 17;
    std::string path = sparse_file("old", size);
    uint64_t gap = size / 79;
    std::vector<std::pair<uint64_t, uint64_t>> samples;
    uint64_t off = 0;
    while (off < size) {
        uint64_t len = std::min<uint64_t>(65536, size - off);
        samples.push_back({off, len});
        uint64_t end = off + len, next = end + gap;
        if (next >= size)
            next = size - end < 65536 ? end : size - 65536;
        off = next;
    }
    EXPECT_EQ(csum(path, size, VRELCRYPTO_CSUM_OLD_SPARSE), md5_of_ranges(path, samples));
}

// A file shorter than the size asked for has no checksum: an error, never
// the digest of the bytes that happen to be there.
TEST_F(CsumTest, FileShorterThanTheSizeIsAnError) {
    zvtest::LogCapture logs;
    dir.write("short", std::string(1000, 'a'));
    int rc = 0, err = 0;
    std::string text = csum(dir.join("short"), 5000, VRELCRYPTO_CSUM_SPARSE, &rc, &err);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(text, std::string(32, '0'));
    EXPECT_TRUE(logs.contains("requested size is larger than the file 5000>1000"));
}

TEST_F(CsumTest, ReadFailureIsReported) {
    zvtest::LogCapture logs;
    zv_file_t f;
    zv_file_init(&f);
    ASSERT_EQ(zv_file_openread(dir.path().c_str(), &f), 0); // a directory cannot be read
    char text[33] = {0};
    int err = 0;
    EXPECT_EQ(vrelcrypto_calc_csum(&f, 100, VRELCRYPTO_CSUM_SPARSE, text, &err), -1);
    EXPECT_EQ(err, EISDIR);
    zv_file_close(&f);
    EXPECT_TRUE(logs.contains("Checksum error: can't read file (error=21)"));
}

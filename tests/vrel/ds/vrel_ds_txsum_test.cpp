// The sender's digest beside the transmitter: what it reads, from where, what it does when the
// file ends early, and that the file's own descriptor and digest may go while it runs.
#include "vrel_ds_txsum.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "support/temp_dir.h"

namespace {

std::string content(size_t n) {
    std::string d(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        d[i] = static_cast<char>(x >> 24);
    }
    return d;
}

std::string sha1(const std::string &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char *>(md), n);
}

/* The result once the thread is done (waiting generously): its code, the digest in |out|. */
int wait_result(vrel_ds_txsum_t *sum, std::string *out) {
    uint8_t d[64];
    size_t n = 0;
    int rc = EBUSY;
    for (int i = 0; i < 60000 && rc == EBUSY; i++) {
        rc = vrel_ds_txsum_result(sum, d, sizeof(d), &n);
        if (rc == EBUSY)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (rc == 0)
        out->assign(reinterpret_cast<char *>(d), n);
    return rc;
}

struct TxsumCase {
    const char *name;
    size_t file; // bytes in the file
    size_t size; // the size the digest reads to
    size_t from; // where the thread starts; the bytes before it are digested by the caller
    int want;    // the result
};

void PrintTo(const TxsumCase &c, std::ostream *os) {
    *os << c.name;
}

class DsTxsum : public ::testing::TestWithParam<TxsumCase> {};

} // namespace

/*
 * The digest continues the caller's (the part of a resumed file that is not sent) from |from| to
 * the size, whatever the piece boundaries; a file that ends before its size fails it (the last
 * block then fails the file instead of carrying a digest of fewer bytes).
 */
TEST_P(DsTxsum, DigestOfTheFileFromItsStart) {
    const TxsumCase &c = GetParam();
    zvtest::TempDir tmp;
    const std::string data = content(c.file);
    tmp.write("f", data);
    int fd = open(tmp.join("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EVP_MD_CTX *running = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestInit_ex(running, EVP_sha1(), nullptr));
    ASSERT_EQ(1, EVP_DigestUpdate(running, data.data(), c.from));
    vrel_ds_txsum_t *sum = vrel_ds_txsum_start(running, fd, c.from, c.size);
    ASSERT_NE(nullptr, sum);
    // Its own descriptor and its own copy of the digest: the file's may go meanwhile.
    close(fd);
    EVP_MD_CTX_free(running);
    std::string got;
    EXPECT_EQ(c.want, wait_result(sum, &got));
    if (c.want == 0) {
        EXPECT_EQ(sha1(data.substr(0, c.size)), got);
    }
    vrel_ds_txsum_release(sum);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DsTxsum,
    ::testing::Values(TxsumCase{"WholeFile", 5u << 20, 5u << 20, 0, 0},
                      TxsumCase{"NotAPieceMultiple", (3u << 20) + 12345, (3u << 20) + 12345, 0, 0},
                      TxsumCase{"Resumed", (5u << 20) + 7, (5u << 20) + 7, 1234567, 0},
                      TxsumCase{"NothingLeftToRead", 4096, 4096, 4096, 0},
                      TxsumCase{"FileEndsEarly", 1u << 20, 2u << 20, 0, EIO}),
    [](const ::testing::TestParamInfo<TxsumCase> &i) { return std::string(i.param.name); });

/* Released while it reads: the thread stops and everything goes; a NULL digest is ignored. */
TEST(DsTxsumLife, ReleasedWhileItReads) {
    zvtest::TempDir tmp;
    const std::string path = tmp.join("sparse");
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 1ll << 30)); // a gigabyte of holes: long enough to be running
    EVP_MD_CTX *running = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestInit_ex(running, EVP_md5(), nullptr));
    for (int i = 0; i < 3; i++) {
        vrel_ds_txsum_t *sum = vrel_ds_txsum_start(running, fd, 0, 1ull << 30);
        ASSERT_NE(nullptr, sum);
        vrel_ds_txsum_release(sum);
    }
    vrel_ds_txsum_release(nullptr);
    EXPECT_EQ(EINVAL, vrel_ds_txsum_result(nullptr, nullptr, 0, nullptr));
    // Nothing to start from: the caller digests inline.
    EXPECT_EQ(nullptr, vrel_ds_txsum_start(nullptr, fd, 0, 10));
    EXPECT_EQ(nullptr, vrel_ds_txsum_start(running, -1, 0, 10));
    EXPECT_EQ(nullptr, vrel_ds_txsum_start(running, fd, 11, 10));
    EVP_MD_CTX_free(running);
    close(fd);
}

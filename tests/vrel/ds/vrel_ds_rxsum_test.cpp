// The receiver's own digest of a file: fed from the writer's runs in file order, read back from
// the file for what it skipped (a resumed file's first part, bytes written ahead of a gap), and
// compared with the sender's checksum record.
#include "vrel_ds_rxsum.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

std::string data_of(size_t n) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<char>((i * 131 + 17) & 0xff);
    return d;
}

// The sender's record of |data|: type byte, digest, zeros.
std::vector<uint8_t> record(int kind, const std::string &data) {
    std::vector<uint8_t> rec(VREL_XFER_CSUM_SIZE, 0);
    rec[0] = static_cast<uint8_t>(kind);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), rec.data() + 1, &n,
               kind == VREL_CSUM_MD5 ? EVP_md5() : EVP_sha1(), nullptr);
    return rec;
}

const uint8_t *bytes(const std::string &s, size_t off = 0) {
    return reinterpret_cast<const uint8_t *>(s.data()) + off;
}

class RxSum : public ::testing::Test {
protected:
    // The received file holds |disk| (what the writer put there so far).
    int open_file(const std::string &disk) {
        tmp.write("f", disk);
        fd = open(tmp.join("f").c_str(), O_RDONLY);
        return fd;
    }
    void TearDown() override {
        if (fd >= 0)
            close(fd);
    }
    zvtest::TempDir tmp;
    int fd = -1;
};

} // namespace

// Runs written in order feed the digest from memory; the result matches the sender's for either
// kind, and the finish reads nothing.
TEST_F(RxSum, InOrderRunsMatch) {
    for (int kind : {VREL_CSUM_MD5, VREL_CSUM_SHA1}) {
        SCOPED_TRACE(kind);
        const std::string d = data_of(10000);
        vrel_ds_rxsum_t *sum = vrel_ds_rxsum_create(kind, d.size());
        ASSERT_NE(nullptr, sum);
        for (size_t off = 0; off < d.size(); off += 3000)
            vrel_ds_rxsum_run(sum, off, bytes(d, off), std::min<size_t>(3000, d.size() - off));
        EXPECT_EQ(d.size(), vrel_ds_rxsum_position(sum));
        EXPECT_EQ(0, vrel_ds_rxsum_finish(sum, -1)); // nothing left to read: no file needed
        uint8_t mine[VREL_XFER_CSUM_SIZE];
        EXPECT_EQ(VREL_DS_RXSUM_MATCH, vrel_ds_rxsum_verdict(sum, record(kind, d).data(), mine));
        EXPECT_EQ(record(kind, d), std::vector<uint8_t>(mine, mine + VREL_XFER_CSUM_SIZE));
        vrel_ds_rxsum_destroy(sum);
    }
}

// Out of order: a run ahead of the position waits; once the gap's run comes, the rest is read
// back from the file up to what is on disk, and the finish reads the tail.
TEST_F(RxSum, RunsAheadOfAGapAreReadBack) {
    const std::string d = data_of(9000);
    ASSERT_GE(open_file(d), 0);
    vrel_ds_rxsum_t *sum = vrel_ds_rxsum_create(VREL_CSUM_SHA1, d.size());
    vrel_ds_rxsum_run(sum, 0, bytes(d), 1000);
    vrel_ds_rxsum_run(sum, 2000, bytes(d, 2000), 3000); // ahead: not fed
    EXPECT_EQ(1000u, vrel_ds_rxsum_position(sum));
    vrel_ds_rxsum_run(sum, 1000, bytes(d, 1000), 1000); // the gap
    EXPECT_EQ(2000u, vrel_ds_rxsum_position(sum));
    EXPECT_EQ(0, vrel_ds_rxsum_catch_up(sum, fd, 5000));
    EXPECT_EQ(5000u, vrel_ds_rxsum_position(sum));
    EXPECT_EQ(0, vrel_ds_rxsum_finish(sum, fd));
    EXPECT_EQ(VREL_DS_RXSUM_MATCH,
              vrel_ds_rxsum_verdict(sum, record(VREL_CSUM_SHA1, d).data(), nullptr));
    vrel_ds_rxsum_destroy(sum);
}

// What the receiver checks, case by case: the bytes on disk, not what the sender meant.
struct VerdictCase {
    const char *name;
    std::string disk; // the file as written (the resumed part first)
    uint64_t resumed; // bytes an earlier run left (read back, never fed from memory)
    std::string sent; // the data the sender's checksum covers ("" = no digest in the record)
    int sent_kind;    // the record's type
    bool readable;    // the file can be read back
    int want;
};

// Parameters print as their case's name.
void PrintTo(const VerdictCase &c, std::ostream *os) {
    *os << c.name;
}

class RxSumVerdict : public RxSum, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(RxSumVerdict, Case) {
    const VerdictCase &c = GetParam();
    ASSERT_GE(open_file(c.disk), 0);
    vrel_ds_rxsum_t *sum = vrel_ds_rxsum_create(VREL_CSUM_SHA1, c.disk.size());
    ASSERT_NE(nullptr, sum);
    // This run writes everything after the resumed part, in order.
    vrel_ds_rxsum_run(sum, c.resumed, bytes(c.disk, c.resumed), c.disk.size() - c.resumed);
    int rfd = c.readable ? fd : -1;
    (void)vrel_ds_rxsum_catch_up(sum, rfd, c.disk.size());
    (void)vrel_ds_rxsum_finish(sum, rfd);
    std::vector<uint8_t> rec(VREL_XFER_CSUM_SIZE, 0);
    if (!c.sent.empty())
        rec = record(c.sent_kind, c.sent);
    else
        rec[0] = static_cast<uint8_t>(c.sent_kind);
    EXPECT_EQ(c.want, vrel_ds_rxsum_verdict(sum, rec.data(), nullptr));
    vrel_ds_rxsum_destroy(sum);
}

namespace {

std::string with_byte(std::string s, size_t at, char c) {
    s[at] = c;
    return s;
}

const std::string kData = data_of(20000);

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, RxSumVerdict,
    ::testing::Values(
        VerdictCase{"WholeFile", kData, 0, kData, VREL_CSUM_SHA1, true, VREL_DS_RXSUM_MATCH},
        VerdictCase{"ResumedPartReadBack", kData, 8000, kData, VREL_CSUM_SHA1, true,
                    VREL_DS_RXSUM_MATCH},
        // A forged block landed in this run's part.
        VerdictCase{"ForgedByte", with_byte(kData, 15000, 'x'), 0, kData, VREL_CSUM_SHA1, true,
                    VREL_DS_RXSUM_MISMATCH},
        // The earlier run claimed bytes it never wrote: a hole of zeros.
        VerdictCase{"HoleInResumedPart",
                    kData.substr(0, 4000) + std::string(4000, '\0') + kData.substr(8000), 8000,
                    kData, VREL_CSUM_SHA1, true, VREL_DS_RXSUM_MISMATCH},
        VerdictCase{"UnreadableResumedPart", kData, 8000, kData, VREL_CSUM_SHA1, false,
                    VREL_DS_RXSUM_MISMATCH},
        VerdictCase{"OtherKind", kData, 0, kData, VREL_CSUM_MD5, true, VREL_DS_RXSUM_MISMATCH},
        // With a digest kept the sender owes one: a record of no kind (none sent, or a checksum
        // block that came empty and left the record zeroed) does not switch the check off.
        VerdictCase{"NoneSent", kData, 0, "", VREL_CSUM_NONE, true, VREL_DS_RXSUM_MISMATCH},
        VerdictCase{"NoneSentOverForgedBytes", with_byte(kData, 15000, 'x'), 0, "", VREL_CSUM_NONE,
                    true, VREL_DS_RXSUM_MISMATCH},
        VerdictCase{"KindWithoutDigest", kData, 0, "", VREL_CSUM_SHA1, true,
                    VREL_DS_RXSUM_MISMATCH},
        VerdictCase{"UnknownKind", kData, 0, "", 7, true, VREL_DS_RXSUM_MISMATCH}),
    [](const ::testing::TestParamInfo<VerdictCase> &i) { return std::string(i.param.name); });

// Only MD5 and SHA-1 are digests a session carries.
TEST(RxSumKinds, OnlyTheSessionKinds) {
    EXPECT_EQ(nullptr, vrel_ds_rxsum_create(0, 10));
    EXPECT_EQ(nullptr, vrel_ds_rxsum_create(3, 10));
    // Without a digest kept nothing is checked, whatever the sender's record holds.
    EXPECT_EQ(VREL_DS_RXSUM_UNCHECKED, vrel_ds_rxsum_verdict(nullptr, nullptr, nullptr));
    const std::vector<uint8_t> none(VREL_XFER_CSUM_SIZE, 0);
    EXPECT_EQ(VREL_DS_RXSUM_UNCHECKED, vrel_ds_rxsum_verdict(nullptr, none.data(), nullptr));
    EXPECT_EQ(VREL_DS_RXSUM_UNCHECKED,
              vrel_ds_rxsum_verdict(nullptr, record(VREL_CSUM_MD5, "x").data(), nullptr));
    // A digest never finished is no match.
    vrel_ds_rxsum_t *sum = vrel_ds_rxsum_create(VREL_CSUM_MD5, 10);
    std::vector<uint8_t> rec = record(VREL_CSUM_MD5, std::string(10, 'a'));
    EXPECT_EQ(VREL_DS_RXSUM_MISMATCH, vrel_ds_rxsum_verdict(sum, rec.data(), nullptr));
    vrel_ds_rxsum_destroy(sum);
    // A kept digest with no record at all is no match either.
    sum = vrel_ds_rxsum_create(VREL_CSUM_MD5, 0);
    ASSERT_NE(nullptr, sum);
    EXPECT_EQ(0, vrel_ds_rxsum_finish(sum, -1));
    EXPECT_EQ(VREL_DS_RXSUM_MATCH,
              vrel_ds_rxsum_verdict(sum, record(VREL_CSUM_MD5, "").data(), nullptr));
    EXPECT_EQ(VREL_DS_RXSUM_MISMATCH, vrel_ds_rxsum_verdict(sum, nullptr, nullptr));
    vrel_ds_rxsum_destroy(sum);
}

/*
 * Checks the file checksum functions against two independent sources: fixed digests of known
 * input, and digests that OpenSSL computes directly over the same bytes. Most tests write a file
 * into the fixture's temporary directory, take a method from zv_csum_info and compare the returned
 * record with the expected hex. In the by-name call the fourth argument selects reading the whole
 * range (1) or sampling it (2), and the last two bound the range, with an end of -1 standing for
 * the end of the file. Other tests pin down name parsing, refused arguments and what the result
 * record holds after a failure.
 */
#include "zv_csum.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// Writes the high nibble first and in upper case, so 0xBA becomes "BA" and the result compares
// directly with the hex field of zv_checksum_t.
std::string hex_upper(const unsigned char *d, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 0xF];
    }
    return s;
}

// Digest of |data| computed with OpenSSL directly, cut to |size| bytes.
std::string reference_hex(const char *algorithm, const std::string &data, size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The fetched object belongs to this function and has to be freed after use; the name must be
    // one OpenSSL knows, such as "SHA2-256".
    EVP_MD *md = EVP_MD_fetch(nullptr, algorithm, nullptr);
    EXPECT_NE(md, nullptr);
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
    EVP_MD_free(md);
    // size must not exceed the digest length of the algorithm, because the bytes of out beyond it
    // were never written.
    return hex_upper(out, size);
}

// Deterministic, position-dependent content so that reading the wrong
// offset changes the digest.
std::string pattern_bytes(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same bytes on each run and
    // a failure can be reproduced.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat quickly: the lowest
        // eight have a period of only 256, which would make blocks at different offsets look
        // alike.
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

class CsumTest : public ::testing::Test {
protected:
    zvtest::TempDir dir;

    std::string make(const std::string &name, const std::string &content) {
        dir.write(name, content);
        return dir.join(name);
    }

    // Asks only for the method and passes null for the outputs it does not need. It uses EXPECT
    // because ASSERT cannot be used in a function that returns a value, so after a failed lookup
    // the caller still gets whatever m holds.
    static const zv_csum_method_t *method(zv_csum_type_t t) {
        const zv_csum_method_t *m = nullptr;
        EXPECT_EQ(zv_csum_info(t, nullptr, &m, nullptr), 0);
        return m;
    }
};

struct Vector {
    zv_csum_type_t type;
    const char *hex_of_abc;
};

TEST_F(CsumTest, DigestVectorsOfEachKind) {
    // The SHA2_256_128 row is the first 16 bytes of the SHA2_256 row, which shows that this kind
    // is a cut SHA-256 and not a separate algorithm.
    const Vector vectors[] = {
        {ZV_CSUM_MD5, "900150983CD24FB0D6963F7D28E17F72"},
        {ZV_CSUM_SHA1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {ZV_CSUM_SHA2_256_128, "BA7816BF8F01CFEA414140DE5DAE2223"},
        {ZV_CSUM_SHA2_256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {ZV_CSUM_SHA2_384, "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED"
                           "8086072BA1E7CC2358BAECA134C825A7"},
        {ZV_CSUM_SHA2_512, "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
                           "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F"},
    };
    std::string path = make("abc", "abc");
    for (const Vector &v : vectors) {
        SCOPED_TRACE(zv_csum_name_inline(v.type));
        zv_checksum_t r;
        ASSERT_EQ(zv_file_checksum_by_name(path.c_str(), method(v.type), &r, 1, 0, -1), 0);
        EXPECT_STREQ(r.hex, v.hex_of_abc);
        // Two hex digits per byte: MD5 has length 16 and 32 digits. This also catches a cut kind
        // that reports its full length.
        EXPECT_EQ(r.length * 2, strlen(v.hex_of_abc));
        EXPECT_EQ(hex_upper(r.digest, r.length), v.hex_of_abc);
    }
}

TEST_F(CsumTest, InfoDescribesKinds) {
    const char *name = nullptr;
    const zv_csum_method_t *m = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(zv_csum_info(ZV_CSUM_SHA2_256_128, &name, &m, &size), 0);
    EXPECT_STREQ(name, "SHA2_256_128");
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(m, EVP_sha256_128());
    EXPECT_EQ(m->size, 16u);

    // NONE is a known kind, so the call succeeds, yet it overwrites the method with null. Callers
    // have to check the method and not just the return code.
    ASSERT_EQ(zv_csum_info(ZV_CSUM_NONE, &name, &m, &size), 0);
    EXPECT_STREQ(name, "NONE");
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(size, 0u);

    // The value 7 is no kind. The marker string shows that a failed lookup leaves the caller's
    // output alone.
    name = "untouched";
    EXPECT_EQ(zv_csum_info(static_cast<zv_csum_type_t>(7), &name, nullptr, nullptr), ENOENT);
    EXPECT_STREQ(name, "untouched");

    // Every kind with a digest must actually be computable here.
    for (int t = ZV_CSUM_MD5; t <= ZV_CSUM_SHA2_512; t++)
        EXPECT_NE(method(static_cast<zv_csum_type_t>(t))->md, nullptr) << t;
}

TEST_F(CsumTest, Names) {
    EXPECT_STREQ(zv_csum_name_inline(ZV_CSUM_SHA2_512), "SHA2_512");
    EXPECT_STREQ(zv_csum_name_inline(static_cast<zv_csum_type_t>(7)), "Unknown");
    EXPECT_STREQ(zv_csum_name_inline_lwr(ZV_CSUM_SHA2_384), "sha2_384");
    EXPECT_STREQ(zv_csum_name_inline_lwr(ZV_CSUM_SHA2_256_128), "sha2_256_128");
    EXPECT_STREQ(zv_csum_name_inline_lwr(static_cast<zv_csum_type_t>(7)), "unknown");
}

TEST_F(CsumTest, TypeParsesLenientNames) {
    // Case, "-" and "_" do not matter, and "sha256" without a family number means SHA2_256. A bare
    // "sha" is refused because it does not say which digest is meant.
    struct Case {
        const char *name;
        int want; // -1: ENOENT
    } cases[] = {
        {"none", ZV_CSUM_NONE},
        {"md5", ZV_CSUM_MD5},
        {"MD-5", ZV_CSUM_MD5},
        {"sha-1", ZV_CSUM_SHA1},
        {"SHA1", ZV_CSUM_SHA1},
        {"sha-256", ZV_CSUM_SHA2_256},
        {"SHA256", ZV_CSUM_SHA2_256},
        {"sha2-256", ZV_CSUM_SHA2_256},
        {"Sha2_256", ZV_CSUM_SHA2_256},
        {"SHA2-256-128", ZV_CSUM_SHA2_256_128},
        {"sha256-128", ZV_CSUM_SHA2_256_128},
        {"sha384", ZV_CSUM_SHA2_384},
        {"sha512", ZV_CSUM_SHA2_512},
        {"crc32", -1},
        {"", -1},
        {"sha", -1},
    };
    for (const Case &c : cases) {
        // Reset for each name, so that a refused name can be checked for leaving the output as it
        // was.
        zv_csum_type_t t = ZV_CSUM_SHA2_512;
        int rc = zv_csum_type(c.name, &t);
        if (c.want < 0) {
            EXPECT_EQ(rc, ENOENT) << c.name;
            EXPECT_EQ(t, ZV_CSUM_SHA2_512) << c.name; // untouched
        } else {
            EXPECT_EQ(rc, 0) << c.name;
            EXPECT_EQ(t, c.want) << c.name;
        }
    }
    // A name longer than the normalisation buffers is refused, not overrun.
    std::string huge = "sha" + std::string(300, '-') + "256";
    zv_csum_type_t t = ZV_CSUM_NONE;
    // Without its 300 dashes this name would read "sha256", a valid one, so the refusal comes from
    // its length of 306 characters.
    EXPECT_EQ(zv_csum_type(huge.c_str(), &t), ENOENT);
    EXPECT_EQ(zv_csum_type(nullptr, &t), ENOENT);
}

TEST_F(CsumTest, RangeOfTheFile) {
    std::string data = pattern_bytes(200000);
    std::string path = make("f", data);
    const zv_csum_method_t *m = method(ZV_CSUM_SHA2_256);

    // The end is exclusive: {1, 70000} covers 69999 bytes. {65536, 131072} is exactly one 64 KiB
    // block that does not begin at the file's start, and {199999, 200000} is the last byte alone.
    struct Case {
        int64_t start, end;
    } cases[] = {{0, -1}, {0, 200000}, {1, 70000}, {65536, 131072}, {199999, 200000}};
    for (const Case &c : cases) {
        // Only the expected value needs -1 turned into 200000; the call under test still receives
        // -1 and must find the end itself.
        int64_t end = c.end < 0 ? static_cast<int64_t>(data.size()) : c.end;
        zv_checksum_t r;
        ASSERT_EQ(zv_file_checksum_by_name(path.c_str(), m, &r, 1, c.start, c.end), 0);
        EXPECT_EQ(r.hex, reference_hex("SHA2-256", data.substr(c.start, end - c.start), 32))
            << c.start << ".." << c.end;
    }
}

TEST_F(CsumTest, EmptyRangeIsDigestOfNothing) {
    std::string path = make("f", "some bytes");
    zv_checksum_t r;
    // A start equal to the end is a valid range and gives the SHA-256 of zero bytes. A start
    // beyond the end is EINVAL instead, as BadArgumentsZeroTheResult shows.
    ASSERT_EQ(zv_file_checksum_by_name(path.c_str(), method(ZV_CSUM_SHA2_256), &r, 1, 4, 4), 0);
    EXPECT_STREQ(r.hex, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(r.length, 32u);
}

TEST_F(CsumTest, RangePastEndOfFileIsAnError) {
    std::string path = make("f", pattern_bytes(1000));
    zv_checksum_t r;
    // The nonzero fill makes the comparison below meaningful: the whole record must be cleared, so
    // that no partial digest of the 1000 readable bytes can pass for a result.
    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(zv_file_checksum_by_name(path.c_str(), method(ZV_CSUM_MD5), &r, 1, 0, 5000), ERANGE);
    zv_checksum_t zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);

    // Also when the range starts beyond the end.
    EXPECT_EQ(zv_file_checksum_by_name(path.c_str(), method(ZV_CSUM_MD5), &r, 1, 2000, 3000),
              ERANGE);
}

TEST_F(CsumTest, BadArgumentsZeroTheResult) {
    std::string path = make("f", "abc");
    zv_checksum_t r;
    memset(&r, 0x5A, sizeof r);
    // Start 2 lies after end 1. The fill above proves that the record is zeroed even when the
    // arguments are refused before any reading.
    EXPECT_EQ(zv_file_checksum_by_name(path.c_str(), method(ZV_CSUM_MD5), &r, 1, 2, 1), EINVAL);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(r.hex[0], '\0');
    EXPECT_EQ(zv_file_checksum_by_name(path.c_str(), nullptr, &r, 1, 0, -1), EINVAL);
    // Only the end may be -1; a negative start has no special meaning and is refused.
    EXPECT_EQ(zv_file_checksum_by_name(path.c_str(), method(ZV_CSUM_MD5), &r, 1, -1, 2), EINVAL);
    EXPECT_EQ(zv_file_checksum(nullptr, method(ZV_CSUM_MD5), &r, 1, 0, -1), EINVAL);
    EXPECT_EQ(
        zv_file_checksum_by_name(dir.join("missing").c_str(), method(ZV_CSUM_MD5), &r, 1, 0, -1),
        ENOENT);
    EXPECT_EQ(r.length, 0u);
}

TEST_F(CsumTest, FullChecksumByHandleAndByPath) {
    // 70000 bytes is more than one 64 KiB chunk, so the digest must continue correctly from one
    // chunk to the next.
    std::string data = pattern_bytes(70000, 7);
    std::string path = make("f", data);
    const zv_csum_method_t *m = method(ZV_CSUM_SHA1);
    std::string want = reference_hex("SHA1", data, 20);

    zv_checksum_t r;
    ASSERT_EQ(zv_file_checksum_full(nullptr, path.c_str(), m, &r), 0);
    EXPECT_EQ(r.hex, want);

    zv_file_t fh;
    zv_file_init(&fh);
    ASSERT_EQ(zv_file_openread(path.c_str(), &fh), 0);
    ASSERT_EQ(zv_file_seek(&fh, 500, SEEK_SET), 0); // the whole file, wherever the position is
    ASSERT_EQ(zv_file_checksum_full(&fh, nullptr, m, &r), 0);
    EXPECT_EQ(r.hex, want);
    // The checksum call does not take over a handle passed to it, so the test closes it.
    zv_file_close(&fh);

    EXPECT_EQ(zv_file_checksum_full(nullptr, dir.join("missing").c_str(), m, &r), ENOENT);
}

// Sampling: ranges up to 5 MiB are read whole; above, 80 chunks of 64 KiB.
TEST_F(CsumTest, SparseUpToFiveMiBEqualsWholeRange) {
    // The limit is 5 MiB, which is exactly 80 chunks of 65536 bytes. The gap is the excess divided
    // by 79 in integers, so 10 extra bytes give 10 / 79 = 0.
    std::string data = pattern_bytes(ZV_CSUM_SPARSE_LIMIT + 10, 3);
    std::string path = make("f", data);
    const zv_csum_method_t *m = method(ZV_CSUM_SHA2_256);

    zv_checksum_t whole, sparse;
    ASSERT_EQ(zv_file_checksum_by_name(path.c_str(), m, &whole, 1, 0, ZV_CSUM_SPARSE_LIMIT), 0);
    ASSERT_EQ(zv_file_checksum_by_name(path.c_str(), m, &sparse, 2, 0, ZV_CSUM_SPARSE_LIMIT), 0);
    EXPECT_STREQ(whole.hex, sparse.hex);

    // 10 bytes more: the gap is still 0, so only the first 5 MiB are read.
    ASSERT_EQ(zv_file_checksum_by_name(path.c_str(), m, &sparse, 2, 0, -1), 0);
    EXPECT_STREQ(whole.hex, sparse.hex);
    ASSERT_EQ(zv_file_checksum_by_name(path.c_str(), m, &whole, 1, 0, -1), 0);
    // Reading the whole range includes the last 10 bytes and sampling does not, so here the two
    // must part.
    EXPECT_STRNE(whole.hex, sparse.hex);
}

TEST_F(CsumTest, SparseSamplesEightyChunksOfALargeFile) {
    const int64_t size = 100LL * 1024 * 1024;
    // 80 chunks have 79 gaps between them: (104857600 - 5242880) / 79 is 1260945 with 65 left
    // over, so the last sample ends 65 bytes before the end of the file.
    const int64_t gap = (size - ZV_CSUM_SPARSE_LIMIT) / 79;
    ASSERT_EQ(gap, 1260945);
    std::string path = dir.join("big");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block = pattern_bytes(1024 * 1024, 11);
    for (int64_t off = 0; off < size; off += block.size()) {
        // Vary each MiB so that chunks at different offsets differ.
        block[0] = static_cast<char>(off >> 20);
        ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    close(fd);

    // The expected digest: the 80 samples read independently.
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string samples;
    std::vector<char> chunk(ZV_CSUM_CHUNK);
    for (int k = 0; k < 80; k++) {
        // Samples start 65536 + 1260945 = 1326481 bytes apart; the last one, k = 79, begins at
        // 104791999.
        off_t off = static_cast<off_t>(k) * (ZV_CSUM_CHUNK + gap);
        ASSERT_EQ(pread(fd, chunk.data(), chunk.size(), off), ZV_CSUM_CHUNK);
        samples.append(chunk.data(), chunk.size());
    }
    close(fd);

    zv_checksum_t r;
    ASSERT_EQ(zv_file_checksum_by_name(path.c_str(), method(ZV_CSUM_SHA2_512), &r, 2, 0, -1), 0);
    // The result is one digest over all samples joined in file order, not a digest of separate
    // digests.
    EXPECT_EQ(r.hex, reference_hex("SHA2-512", samples, 64));
}

TEST_F(CsumTest, Md5OfWholeFile) {
    std::string empty = make("empty", "");
    zv_md5sum_t r;
    ASSERT_EQ(zv_file_md5(nullptr, empty.c_str(), &r), 0);
    EXPECT_STREQ(r.hex, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(r.terminator, 0);
    // Pins the size of the record, so an added field or padding shows up here.
    EXPECT_EQ(sizeof r, 50u);

    std::string data = pattern_bytes(10000, 5);
    std::string path = make("data", data);
    std::string want = reference_hex("MD5", data, 16);
    // zv_file_md5 writes lower-case hex, unlike zv_checksum_t. The cast to unsigned char is needed
    // because tolower is undefined for negative values other than EOF.
    for (char &c : want)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));

    ASSERT_EQ(zv_file_md5(nullptr, path.c_str(), &r), 0);
    EXPECT_EQ(r.hex, want);

    // From a handle: the whole file, whatever the handle's position.
    zv_file_t fh;
    zv_file_init(&fh);
    ASSERT_EQ(zv_file_openread(path.c_str(), &fh), 0);
    ASSERT_EQ(zv_file_seek(&fh, 0, SEEK_END), 0);
    ASSERT_EQ(zv_file_md5(&fh, nullptr, &r), 0);
    EXPECT_EQ(r.hex, want);
    EXPECT_TRUE(zv_file_valid(&fh)); // the caller's handle stays open
    zv_file_close(&fh);

    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(zv_file_md5(nullptr, dir.join("missing").c_str(), &r), ENOENT);
    EXPECT_EQ(static_cast<unsigned char>(r.hex[0]), 0x5A); // an open failure leaves it untouched
}

TEST_F(CsumTest, Md5ReadErrorZeroesTheRecord) {
    zv_file_t fh;
    zv_file_init(&fh);
    // Opening a directory for reading succeeds and only the read fails, which reaches the read
    // error path. There the record is zeroed, whereas a failed open in the test above leaves it as
    // it was.
    ASSERT_EQ(zv_file_open(dir.path().c_str(), &fh, ZV_FILE_READ, 0),
              0); // a directory: read gives EISDIR
    zv_md5sum_t r;
    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(zv_file_md5(&fh, nullptr, &r), EISDIR);
    zv_md5sum_t zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
    zv_file_close(&fh);
}

} // namespace

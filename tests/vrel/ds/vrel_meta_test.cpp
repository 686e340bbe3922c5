// Resume records and checksums: the record's bytes, records written, read,
// compared (every comparison result) and removed, the comparison with the
// target itself (also an encrypted one), the block arithmetic and the
// receiver's bitmap, and the full and sparse resume checksums against
// digests computed here from the sample ranges.
#include "vrel_meta.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "support/case_name.h"
#include "support/temp_dir.h"
#include "uac.h"
#include "vrel_conf.h"
#include "vrel_ds_item.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_vlf.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_xfer.h"
#include "vrelcrypto_blob.h"
#include "zv_endian.h"

namespace {

std::string pattern(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + i / 4093 + static_cast<size_t>(seed)) & 0xff);
    return s;
}

/* MD5 of the concatenated ranges [start, end) of |data|, as 32 hexadecimal characters. */
std::string md5_of(const std::string &data, const std::vector<std::pair<size_t, size_t>> &ranges) {
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", "-fips");
    EVP_DigestInit_ex(c, md, nullptr);
    for (const auto &r : ranges)
        EVP_DigestUpdate(c, data.data() + r.first, r.second - r.first);
    unsigned char d[16];
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, d, &n);
    EVP_MD_CTX_free(c);
    EVP_MD_free(md);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 32);
}

std::string csum_of(const std::string &path, uint64_t size, int policy) {
    char out[META_CSUM_LEN];
    int err = -1;
    EXPECT_EQ(meta_fcalc_csum(path.c_str(), size, policy, out, &err), 0);
    EXPECT_EQ(err, 0);
    return std::string(out, META_CSUM_LEN);
}

/* A receiving item's resume context over a target in a scratch folder. */
struct Receiver {
    zvtest::TempDir &dir;
    meta_src_mdata_t src = {};
    meta_ctx_t *ctx = meta_ctx_new();
    zv_file_t target{-1};
    zv_file_t zevx{-1};

    Receiver(zvtest::TempDir &d, int policy, uint64_t size, uint64_t mtime, const std::string &csum)
        : dir(d) {
        src.size = size;
        src.mtime = mtime;
        src.ctime = UINT64_MAX;
        src.csum_a = 4;
        src.csum_b = 9;
        memcpy(src.csum, csum.data(), std::min<size_t>(csum.size(), META_CSUM_LEN));
        meta_set_params(ctx, policy, 1000);
        meta_set_src_mdata(ctx, &src);
    }
    ~Receiver() {
        meta_close_zevx(ctx);
        meta_ctx_free(ctx);
        if (target.fd >= 0)
            close(target.fd);
    }
    int bind(const std::string &name = "report.pdf") {
        return meta_set_sink_mdata(ctx, dir.join(name).c_str(), &target, &zevx, 0640, 0, nullptr, 0,
                                   0, 0, 0, 0);
    }
    int compare(int inline_csum = 0, int file_cache = 0, int *err = nullptr) {
        return meta_cmp_srcsink_mdata(nullptr, ctx, inline_csum, file_cache, err);
    }
};

/* The identity block of the file at |path| (named |leaf| in the record) claiming |held| bytes;
 * empty when there is no such file. */
std::string ident_block(const std::string &path, const std::string &leaf, uint64_t held) {
    std::string block;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    meta_ident_t id = {};
    if (fd < 0 || meta_ident_of_fd(fd, &id) != 0) {
        if (fd >= 0)
            close(fd);
        return block;
    }
    close(fd);
    memcpy(id.leaf, leaf.c_str(), leaf.size() + 1);
    uint8_t raw[META_IDENT_MAX];
    const size_t n = meta_ident_encode(&id, held, raw);
    return std::string(reinterpret_cast<char *>(raw), n);
}

/*
 * Writes a record file at |path| (the target's name and ".zevx") with the fields of |z|, the
 * encryption record |ear|, and the identity block of the data file |data| beside it (""
 * vouches for the target itself, NULL writes none: a record of an earlier version), cut to its
 * first |cut| bytes.
 */
void put_record(const std::string &path, const meta_zevx_t &z, size_t cut = SIZE_MAX,
                const std::vector<uint8_t> &ear = {}, const char *data = "") {
    uint8_t head[META_ZEVX_SIZE];
    meta_zevx_encode(&z, head);
    std::string raw(reinterpret_cast<char *>(head), sizeof(head));
    raw.append(ear.begin(), ear.end());
    if (data != nullptr) {
        const std::string target = path.substr(0, path.size() - 5);
        const size_t slash = target.rfind('/');
        const std::string file =
            data[0] == '\0' ? target : target.substr(0, slash + 1) + std::string(data);
        raw += ident_block(file, data, z.contbytes);
    }
    raw = raw.substr(0, std::min(cut, raw.size()));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    close(fd);
}

/* ---- The record ------------------------------------------------------------ */

TEST(VrelMeta, RecordBytes) {
    meta_zevx_t z = {};
    z.version = 3;
    z.ear_len = 0x0102;
    z.size = 0x1122334455667788ull;
    z.contbytes = 95000;
    z.mtime = 0xA1B2C3D4u;
    z.csum_a = 4;
    z.csum_b = 0x0302;
    memcpy(z.csum, "0123456789abcdef0123456789abcdef", 32);
    uint8_t raw[META_ZEVX_SIZE];
    memset(raw, 0xEE, sizeof(raw));
    meta_zevx_encode(&z, raw);
    const uint8_t head[32] = {3,    0,    0x02, 0x01, 0,    0,    0,    0,    0x88, 0x77, 0x66,
                              0x55, 0x44, 0x33, 0x22, 0x11, 0x18, 0x73, 0x01, 0,    0,    0,
                              0,    0,    0xD4, 0xC3, 0xB2, 0xA1, 4,    0,    0x02, 0x03};
    EXPECT_EQ(memcmp(raw, head, sizeof(head)), 0);
    EXPECT_EQ(memcmp(raw + 32, z.csum, 32), 0);
    meta_zevx_t back;
    meta_zevx_decode(raw, &back);
    EXPECT_EQ(back.size, z.size);
    EXPECT_EQ(back.contbytes, z.contbytes);
    EXPECT_EQ(back.mtime, z.mtime);
    EXPECT_EQ(back.ear_len, z.ear_len);
    EXPECT_EQ(back.csum_b, z.csum_b);
}

/*
 * A record is created beside the target, kept current from the file's progress, and removed. It
 * names the file its item writes (here the target itself, in place) by identity, and carries its
 * claim there: the fixed part's claim stays 0, so that a reader that does not know the identity
 * block resumes nothing.
 */
TEST(VrelMeta, RecordWrittenReadAndRemoved) {
    zvtest::TempDir dir;
    std::string csum(32, 'a');
    {
        Receiver r(dir, policy_attrs, 200000, 1700000000, csum);
        ASSERT_EQ(r.bind(), 0);
        EXPECT_STREQ(r.ctx->zevx_path, dir.join("report.pdf.zevx").c_str());
        EXPECT_EQ(r.ctx->zevx_mode, 0600u);
        /* Nothing there yet: the target decides, and the record is made, the receiver's alone
         * whatever the target's mode (0640 here). */
        EXPECT_EQ(r.compare(), META_CMP_WHOLE);
        struct stat st;
        ASSERT_EQ(stat(dir.join("report.pdf.zevx").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(r.ctx->blks_left, 200u);
        /* The receiver writes the target in place. */
        dir.write("report.pdf", pattern(95000, 1));
        const int data = open(dir.join("report.pdf").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(data, 0);
        ASSERT_EQ(meta_set_ident(r.ctx, data, ""), 0);
        close(data);

        /* Received blocks count only once the disk writer has written them. */
        datasess_t ds = {};
        ds.meta_ctx = r.ctx;
        vrel_xfer_t xfer = {};
        xfer.ds = &ds;
        xfer.cont8block = 20;
        ASSERT_EQ(meta_update_zevx(&xfer), 0);
        const std::string first = dir.read("report.pdf.zevx");
        ASSERT_EQ(first.size(), 64u + META_IDENT_SIZE);
        uint64_t held = 1;
        char leaf[256] = "x";
        ASSERT_EQ(meta_record_ident(reinterpret_cast<const uint8_t *>(first.data()), first.size(),
                                    &held, leaf),
                  1);
        EXPECT_EQ(held, 0u);
        EXPECT_STREQ(leaf, "");
        /* 12 whole bitmap bytes of 1,000-byte blocks on disk: 95,000 contiguous bytes. */
        xfer.disk_cont8block = 12;
        ASSERT_EQ(meta_update_zevx(&xfer), 0);
        std::string raw = dir.read("report.pdf.zevx");
        ASSERT_EQ(raw.size(), 64u + META_IDENT_SIZE);
        meta_zevx_t z;
        meta_zevx_decode(reinterpret_cast<const uint8_t *>(raw.data()), &z);
        EXPECT_EQ(z.version, 3);
        EXPECT_EQ(z.size, 200000u);
        EXPECT_EQ(z.contbytes, 0u) << "a reader of the fixed part alone must resume nothing";
        EXPECT_EQ(z.mtime, 1700000000u);
        EXPECT_EQ(z.csum_a, 4);
        EXPECT_EQ(z.csum_b, 9);
        EXPECT_EQ(std::string(z.csum, 32), csum);
        ASSERT_EQ(meta_record_ident(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(),
                                    &held, leaf),
                  1);
        EXPECT_EQ(held, 95000u);
    }
    /* The target holds the first 95,000 bytes and is the file the record names: the same
       offer resumes there. */
    Receiver r(dir, policy_attrs, 200000, 1700000000, csum);
    ASSERT_EQ(r.bind(), 0);
    EXPECT_EQ(r.compare(), META_CMP_PARTIAL);
    EXPECT_EQ(r.ctx->disk_size, 95000u);
    EXPECT_EQ(r.ctx->wr_zevx.contbytes, 95000u);
    EXPECT_EQ(r.ctx->blks_held, 95u);
    EXPECT_EQ(r.ctx->blk_first, 96u);
    EXPECT_EQ(r.ctx->blk_last, 200u);
    EXPECT_GE(r.ctx->vouched_fd, 0);
    meta_rm_zevx(r.ctx);
    EXPECT_FALSE(zv_file_valid(&r.zevx));
    EXPECT_NE(access(dir.join("report.pdf.zevx").c_str(), F_OK), 0);
}

constexpr size_t kWhole = SIZE_MAX; /* a record written whole */

struct RecordCase {
    const char *name;
    int policy;
    meta_zevx_t rec;      /* record beside the target */
    size_t rec_bytes;     /* bytes of it written */
    uint64_t src_mtime;   /* the offer's time */
    const char *src_csum; /* the offer's checksum ("" none) */
    uint64_t disk;        /* target bytes */
    int file_cache;
    int result;
    uint64_t held;          /* contiguous bytes after the comparison */
    bool names_file = true; /* the record names the target by identity (else an earlier
                               version's record, without) */
};

meta_zevx_t rec(uint64_t size, uint64_t cont, uint32_t mtime, const char *csum, uint8_t ver = 3) {
    meta_zevx_t z = {};
    z.version = ver;
    z.size = size;
    z.contbytes = cont;
    z.mtime = mtime;
    memcpy(z.csum, csum, 32);
    return z;
}

/* An at-rest record of 120 bytes for a plain file of |plain| bytes (its size first, big-endian);
 * |fill| stands for its key fields. */
std::vector<uint8_t> at_rest_record(uint64_t plain, uint8_t fill) {
    std::vector<uint8_t> r(120, fill);
    zv_put_be64(r.data(), plain);
    return r;
}

/* |r| with a binding sub-record whose identity is 32 bytes of |id| (none for 0). */
std::vector<uint8_t> bound_to(std::vector<uint8_t> r, uint8_t id) {
    if (id == 0)
        return r;
    r.insert(r.end(), VREL_DS_EAR_BIND_ID_SIZE, id);
    r.insert(r.end(), VREL_DS_EAR_BIND_MAC_SIZE, 0x33);
    const uint8_t tail[] = {0x81, 0x08, 0x80, VREL_DS_EAR_BIND_SIZE, 0xB1, 0x0B, 0xB1, 0x0B};
    r.insert(r.end(), tail, tail + sizeof(tail));
    return r;
}

const char kA[] = "0123456789abcdef0123456789abcdef";
const char kB[] = "fedcba9876543210fedcba9876543210";

class RecordCompare : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordCompare, Result) {
    const RecordCase &c = GetParam();
    zvtest::TempDir dir;
    dir.write("t", pattern(c.disk, 2));
    put_record(dir.join("t.zevx"), c.rec, c.rec_bytes, {}, c.names_file ? "" : nullptr);
    Receiver r(dir, c.policy, 50000, c.src_mtime, c.src_csum);
    ASSERT_EQ(r.bind("t"), 0);
    EXPECT_EQ(r.compare(0, c.file_cache), c.result) << c.name;
    EXPECT_EQ(r.ctx->wr_zevx.contbytes, c.held) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordCompare,
    ::testing::Values(
        RecordCase{"attrs match", 1, rec(50000, 20000, 77, kA), kWhole, 77, kA, 30000, 0, 1, 20000},
        RecordCase{"source changed, same size", 1, rec(50000, 20000, 77, kA), kWhole, 78, kA, 30000,
                   0, 0, 0},
        RecordCase{"source size differs", 1, rec(60000, 20000, 77, kA), kWhole, 77, kA, 30000, 0, 0,
                   0},
        RecordCase{"more held than the target has", 1, rec(50000, 40000, 77, kA), kWhole, 77, kA,
                   30000, 0, 0, 0},
        // A target longer than the source: a claim past the source's size is still refused.
        RecordCase{"more held than the source's size", 1, rec(50000, 50001, 77, kA), kWhole, 77, kA,
                   60000, 0, 0, 0},
        // The file lost bytes its record claims: nothing of it is trusted, file cache or not.
        RecordCase{"file cache, more held than the target has", 1, rec(50000, 40000, 77, kA),
                   kWhole, 77, kA, 30000, 1, 0, 0},
        RecordCase{"sparse checksum equal", 4, rec(50000, 20000, 77, kA), kWhole, 77, kA, 30000, 0,
                   1, 20000},
        RecordCase{"sparse checksum differs", 4, rec(50000, 20000, 77, kA), kWhole, 77, kB, 30000,
                   0, 0, 0},
        RecordCase{"no source checksum", 3, rec(50000, 20000, 77, kA), kWhole, 77, "", 30000, 0, 0,
                   0},
        RecordCase{"unknown policy", 7, rec(50000, 20000, 77, kA), kWhole, 77, kA, 30000, 0, 0, 0},
        /* Records that count as none: the target (30,000 of 50,000 bytes) decides. */
        RecordCase{"version 2", 1, rec(50000, 20000, 77, kA, 2), kWhole, 77, kA, 30000, 0, 0, 0},
        RecordCase{"short record", 1, rec(50000, 20000, 77, kA), 40, 77, kA, 30000, 0, 0, 0},
        RecordCase{"empty record", 1, rec(50000, 20000, 77, kA), 0, 77, kA, 30000, 0, 0, 0},
        RecordCase{"version 2, complete target", 1, rec(50000, 20000, 77, kA, 2), kWhole, 77, kA,
                   50000, 0, 2, 50000},
        // A record of an earlier version names no file: it vouches for none, whatever it says.
        RecordCase{"earlier version's record", 1, rec(50000, 20000, 77, kA), kWhole, 77, kA, 30000,
                   0, 0, 0, false},
        RecordCase{"earlier version's record, cut identity", 1, rec(50000, 20000, 77, kA),
                   META_ZEVX_SIZE + 20, 77, kA, 30000, 0, 0, 0},
        RecordCase{"no resume", 0, rec(50000, 20000, 77, kA), kWhole, 77, kA, 30000, 0, 0, 0}),
    zvtest::CaseName());

/*
 * Without a record the target itself is compared; an unreadable one is a read failure. The
 * attributes policy takes size and time: a source written after the target (the target was
 * just written, the source is an hour ahead) is another version; checksums need no time.
 */
TEST(VrelMeta, CompareWithTarget) {
    zvtest::TempDir dir;
    std::string data = pattern(300000, 3);
    dir.write("t", data);
    std::string sparse = csum_of(dir.join("t"), data.size(), policy_sparse_csum);
    const uint64_t later = static_cast<uint64_t>(time(nullptr)) + 3600;

    struct Row {
        int policy;
        uint64_t size;
        uint64_t mtime; /* the source's */
        std::string csum;
        int result;
    } rows[] = {
        {policy_attrs, data.size(), 5, "", META_CMP_NOT_NEEDED}, /* no read needed */
        {policy_attrs, data.size(), later, "", META_CMP_WHOLE},
        {policy_sparse_csum, data.size(), 5, sparse, META_CMP_NOT_NEEDED},
        {policy_sparse_csum, data.size(), later, sparse, META_CMP_NOT_NEEDED},
        {policy_sparse_csum, data.size(), 5, std::string(kB, 32), META_CMP_WHOLE},
        {policy_full_csum, data.size(), 5, csum_of(dir.join("t"), data.size(), policy_full_csum),
         META_CMP_NOT_NEEDED},
        {policy_attrs, data.size() + 1, 5, "", META_CMP_WHOLE},
    };
    for (const Row &row : rows) {
        Receiver r(dir, row.policy, row.size, row.mtime, row.csum);
        r.ctx->flags |= META_F_MULTISESSION; /* no record: the target decides */
        ASSERT_EQ(r.bind("t"), 0);
        EXPECT_EQ(r.compare(), row.result) << row.policy;
        EXPECT_NE(access(dir.join("t.zevx").c_str(), F_OK), 0);
    }

    /* The target's handle cannot be read: a read failure, never "not needed". */
    Receiver r(dir, policy_sparse_csum, data.size(), 5, sparse);
    r.target.fd = open(dir.join("t").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(r.target.fd, 0);
    ASSERT_EQ(r.bind("t"), 0);
    int err = 0;
    EXPECT_EQ(r.compare(0, 0, &err), META_CMP_READ_FAILED);
    EXPECT_EQ(err, EBADF);
    EXPECT_EQ(r.ctx->blk_count, 0u); /* no block arithmetic */
    EXPECT_EQ(meta_cmp_res2str(META_CMP_READ_FAILED), nullptr);
    EXPECT_STREQ(meta_cmp_res2str(META_CMP_PARTIAL), "Transfer partial file");
}

/* An item kept encrypted compares with the at-rest trailer of the stored file. */
TEST(VrelMeta, EncryptedTargetUsesItsTrailer) {
    ASSERT_EQ(vrel_ds_init_direct_pvcl(0), 0);
    zvtest::TempDir dir;
    vrelcrypto_blob_info_t info = {};
    info.true_size = 123456;
    memcpy(info.checksum, kA, 32);
    info.words[3] = 1;
    uint8_t blob[VRELCRYPTO_BLOB_SIZE];
    ASSERT_EQ(vrelcrypto_blob_encode(&info, blob), 0);
    uint8_t xrec[VRELCRYPTO_XREC_SIZE];
    uint8_t locked[16] = {1};
    ASSERT_EQ(vrelcrypto_xrec_encode(locked, 1, xrec), 0);
    std::string file = pattern(123456 + 12, 4) + std::string(reinterpret_cast<char *>(blob), 120) +
                       std::string(reinterpret_cast<char *>(xrec), 26);
    dir.write("e", file);

    uint8_t out[META_ZEVX_EAR_MAX];
    uint32_t len = 0;
    ASSERT_EQ(meta_extract_crypto(nullptr, dir.join("e").c_str(), file.size(), out, &len), 1);
    EXPECT_EQ(len, 146u);
    EXPECT_EQ(memcmp(out, blob, 120), 0);

    const uint64_t later = static_cast<uint64_t>(time(nullptr)) + 3600;
    struct Row {
        int policy;
        uint64_t size;
        uint64_t mtime; /* the source's */
        const char *csum;
        int result;
    } rows[] = {
        {policy_sparse_csum, 123456, 5, kA, META_CMP_NOT_NEEDED},
        {policy_sparse_csum, 123456, 5, kB, META_CMP_WHOLE},
        {policy_attrs, 123456, 5, kB, META_CMP_NOT_NEEDED},
        {policy_attrs, 123456, later, kA, META_CMP_WHOLE},
        {policy_attrs, 123457, 5, kA, META_CMP_WHOLE},
    };
    for (const Row &row : rows) {
        Receiver r(dir, row.policy, row.size, row.mtime, row.csum);
        r.ctx->flags |= META_F_MULTISESSION;
        ASSERT_EQ(meta_set_sink_mdata(r.ctx, dir.join("e").c_str(), nullptr, nullptr, 0600, 1, out,
                                      len, 0, 0, 0, 0),
                  0);
        EXPECT_EQ(r.compare(), row.result) << row.policy << " " << row.size;
    }

    /* Trailers that cannot be used. */
    dir.write("plain", pattern(5000, 5));
    EXPECT_EQ(meta_extract_crypto(nullptr, dir.join("plain").c_str(), 5000, out, &len), 0);
    dir.write("short", std::string(reinterpret_cast<char *>(blob), 100));
    EXPECT_EQ(meta_extract_crypto(nullptr, dir.join("short").c_str(), 100, out, &len), 0);
    std::string bad = file;
    bad[bad.size() - 6] = 0x7f; /* a record length beyond the bytes read */
    dir.write("bad", bad);
    EXPECT_EQ(meta_extract_crypto(nullptr, dir.join("bad").c_str(), bad.size(), out, &len), 0);
    bad = file;
    bad[bad.size() - 6] = 0;
    bad[bad.size() - 5] = 0; /* a record of length 0 would never move the walk */
    dir.write("zero", bad);
    EXPECT_EQ(meta_extract_crypto(nullptr, dir.join("zero").c_str(), bad.size(), out, &len), 0);
    vrel_ds_fini_direct_pvcl();
}

/* A record of an encrypted item carries its encryption record after the fixed part, and its
 * identity block after that. */
TEST(VrelMeta, EncryptedRecordKeepsItsTrailer) {
    zvtest::TempDir dir;
    std::vector<uint8_t> ear(146, 0x5a);
    dir.write("x", "stored bytes");
    {
        Receiver r(dir, policy_attrs, 10000, 1, kA);
        r.src.ear_len = 146;
        ASSERT_EQ(meta_set_sink_mdata(r.ctx, dir.join("x").c_str(), &r.target, &r.zevx, 0600, 1,
                                      ear.data(), 146, 0, 0, 0, 0),
                  0);
        ASSERT_EQ(meta_open_zevx(r.ctx), 0); /* created empty */
        meta_cmp_srcsink_mdata(nullptr, r.ctx, 0, 0, nullptr);
        const int data = open(dir.join("x").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(data, 0);
        ASSERT_EQ(meta_set_ident(r.ctx, data, ""), 0);
        close(data);
        datasess_t ds = {};
        ds.meta_ctx = r.ctx;
        vrel_xfer_t xfer = {};
        xfer.ds = &ds;
        ASSERT_EQ(meta_update_zevx(&xfer), 0);
    }
    std::string raw = dir.read("x.zevx");
    ASSERT_EQ(raw.size(), 64u + 146u + META_IDENT_SIZE);
    EXPECT_EQ(raw.substr(64, 146), std::string(146, 0x5a));
    EXPECT_EQ(raw.substr(64 + 146, 4), "ZVIP");
    Receiver r(dir, policy_attrs, 10000, 1, kA);
    ASSERT_EQ(meta_set_sink_mdata(r.ctx, dir.join("x").c_str(), &r.target, &r.zevx, 0600, 1,
                                  nullptr, 0, 0, 0, 0, 0),
              0);
    ASSERT_EQ(meta_open_zevx(r.ctx), 1);
    EXPECT_EQ(r.ctx->ear_len, 146u);
    EXPECT_EQ(r.ctx->ear[145], 0x5a);

    /* A record claiming more than the trailer bytes it holds counts as none, within the
       trailer's bound or past it. */
    meta_zevx_t z = rec(10000, 0, 1, kA);
    for (uint16_t claimed : {uint16_t{100}, uint16_t{9000}}) {
        SCOPED_TRACE(claimed);
        meta_close_zevx(r.ctx);
        z.ear_len = claimed;
        put_record(dir.join("x.zevx"), z, kWhole, {}, nullptr);
        EXPECT_EQ(meta_open_zevx(r.ctx), 0);
    }
    /* The trailer is at most 8,192 bytes: one that long is taken, one a byte longer counts as
       none even with all its bytes there. */
    for (size_t len : {size_t{META_ZEVX_EAR_MAX}, size_t{META_ZEVX_EAR_MAX} + 1}) {
        SCOPED_TRACE(len);
        meta_close_zevx(r.ctx);
        z.ear_len = static_cast<uint16_t>(len);
        put_record(dir.join("x.zevx"), z, kWhole, std::vector<uint8_t>(len, 'e'));
        EXPECT_EQ(len <= META_ZEVX_EAR_MAX ? 1 : 0, meta_open_zevx(r.ctx));
    }
    std::vector<uint8_t> big(9000);
    EXPECT_EQ(meta_set_sink_mdata(r.ctx, dir.join("x").c_str(), nullptr, nullptr, 0600, 1,
                                  big.data(), 9000, 0, 0, 0, 0),
              -1);
}

/*
 * A record beside a file kept encrypted carries the encryption record; one beside a file
 * written in clear (received so, or decrypted as it arrived) does not. Neither resumes a file
 * of the other form: its bytes are not the item's.
 */
TEST(VrelMeta, RecordOfTheOtherFormResumesNothing) {
    struct Case {
        const char *name;
        bool item_encrypted, record_encrypted;
        int result;
        uint64_t held;
    } const cases[] = {
        {"clear item, clear record", false, false, META_CMP_PARTIAL, 20000},
        {"encrypted item, encrypted record", true, true, META_CMP_PARTIAL, 20000},
        {"clear item, encrypted record", false, true, META_CMP_WHOLE, 0},
        {"encrypted item, clear record", true, false, META_CMP_WHOLE, 0},
    };
    const std::vector<uint8_t> ear = at_rest_record(50000, 0x5a);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::TempDir dir;
        dir.write("t", pattern(30000, 2));
        meta_zevx_t z = rec(50000, 20000, 77, kA);
        z.ear_len = c.record_encrypted ? static_cast<uint16_t>(ear.size()) : 0;
        put_record(dir.join("t.zevx"), z, kWhole,
                   c.record_encrypted ? ear : std::vector<uint8_t>());
        Receiver r(dir, policy_attrs, 50000, 77, kA);
        r.src.ear_len = c.item_encrypted ? static_cast<uint16_t>(ear.size()) : 0;
        ASSERT_EQ(meta_set_sink_mdata(r.ctx, dir.join("t").c_str(), &r.target, &r.zevx, 0600,
                                      c.item_encrypted ? 1 : 0,
                                      c.item_encrypted ? ear.data() : nullptr,
                                      c.item_encrypted ? 120 : 0, 0, 0, 0, 0),
                  0);
        EXPECT_EQ(r.compare(), c.result);
        EXPECT_EQ(r.ctx->wr_zevx.contbytes, c.held);
    }
}

/*
 * A partial file kept encrypted is continued only under the key its bytes were written with.
 * The record's encryption record (key A) against the item's (key B): continued when the sender
 * takes the record's key from the response (META_F_KEY_HANDBACK, meta_resumed_ear hands it
 * out), never otherwise; a record that is no whole at-rest record of this source resumes
 * nothing. The sender takes back only a record bound to the same file as the item's: a partial
 * file of another file's record, of one bound to none (an earlier version's), or handed to a
 * sender that binds none (whose record names no bytes) starts again under the sender's key.
 * Whatever resumes nothing leaves the item's
 * own record in the context, so the record written from then on names the key of the bytes that
 * follow.
 */
TEST(VrelMeta, PartialFileOfAnotherKey) {
    struct Case {
        const char *name;
        bool handback;
        bool same_key;         // the record's encryption record is the item's
        uint64_t record_plain; // the plaintext size the record's encryption record names
        uint32_t source_mtime; // the record's is 77
        int result;
        uint64_t held;
        bool record_key_kept;  // the context holds (and hands back) the record's key
        uint8_t item_bind = 0; // the identity the item's record is bound to (0: none)
        uint8_t part_bind = 0; // the identity the record's encryption record is bound to
    } const cases[] = {
        {"own key", false, true, 50000, 77, META_CMP_PARTIAL, 20000, false},
        {"another key, not handed back", false, false, 50000, 77, META_CMP_WHOLE, 0, false},
        {"another key, handed back to a sender that binds none", true, false, 50000, 77,
         META_CMP_WHOLE, 0, false},
        {"another file's key, handed back", true, false, 40000, 77, META_CMP_WHOLE, 0, false},
        {"another key, source changed", true, false, 50000, 78, META_CMP_WHOLE, 0, false},
        {"another key bound to this file, handed back", true, false, 50000, 77, META_CMP_PARTIAL,
         20000, true, 0x11, 0x11},
        {"another key bound to another file, handed back", true, false, 50000, 77, META_CMP_WHOLE,
         0, false, 0x11, 0x22},
        {"another key bound to no file, handed back", true, false, 50000, 77, META_CMP_WHOLE, 0,
         false, 0x11, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> mine = bound_to(at_rest_record(50000, 0xbb), c.item_bind);
        zvtest::TempDir dir;
        dir.write("t", pattern(30000, 2));
        const std::vector<uint8_t> theirs =
            c.same_key ? mine : bound_to(at_rest_record(c.record_plain, 0xaa), c.part_bind);
        meta_zevx_t z = rec(50000, 20000, 77, kA);
        z.ear_len = static_cast<uint16_t>(theirs.size());
        put_record(dir.join("t.zevx"), z, kWhole, theirs);

        Receiver r(dir, policy_sparse_csum, 50000, c.source_mtime, kA);
        r.src.ear_len = static_cast<uint16_t>(mine.size());
        ASSERT_EQ(meta_set_sink_mdata(r.ctx, dir.join("t").c_str(), &r.target, &r.zevx, 0600, 1,
                                      mine.data(), static_cast<uint32_t>(mine.size()), 0, 0, 0, 0),
                  0);
        if (c.handback)
            r.ctx->flags |= META_F_KEY_HANDBACK;
        EXPECT_EQ(r.compare(), c.result);
        EXPECT_EQ(r.ctx->wr_zevx.contbytes, c.held);
        const uint8_t *ear = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(meta_resumed_ear(r.ctx, &ear, &len), c.record_key_kept ? 1 : 0);
        if (c.record_key_kept) {
            EXPECT_EQ(std::vector<uint8_t>(ear, ear + len), theirs);
        }

        // The record as rewritten now carries the key of the bytes that follow.
        datasess_t ds = {};
        ds.meta_ctx = r.ctx;
        vrel_xfer_t xfer = {};
        xfer.ds = &ds;
        ASSERT_EQ(meta_update_zevx(&xfer), 0);
        const std::string raw = dir.read("t.zevx");
        const std::vector<uint8_t> &key = c.record_key_kept || c.same_key ? theirs : mine;
        ASSERT_EQ(raw.size(), 64u + key.size() + META_IDENT_SIZE);
        EXPECT_TRUE(raw.substr(64, key.size()) == std::string(key.begin(), key.end()))
            << "the record names the key of bytes it does not hold";
    }
}

/*
 * What stands at the record's name and is not a record of this receiver's - a link, a second
 * name of a file, a user's own file whose bytes are no record - is never written through, read
 * as a record, rewritten or removed: the item goes without one.
 */
TEST(VrelMeta, RecordNameHeldByAnotherFileIsLeftAlone) {
    enum Plant { SYMLINK, HARDLINK, USERS_FILE };
    for (Plant plant : {SYMLINK, HARDLINK, USERS_FILE}) {
        SCOPED_TRACE(plant == SYMLINK ? "link" : plant == HARDLINK ? "second name" : "user's file");
        zvtest::TempDir dir;
        dir.write("elsewhere", "keep");
        if (plant == SYMLINK)
            ASSERT_EQ(symlink(dir.join("elsewhere").c_str(), dir.join("t.zevx").c_str()), 0);
        else if (plant == HARDLINK)
            ASSERT_EQ(link(dir.join("elsewhere").c_str(), dir.join("t.zevx").c_str()), 0);
        else
            dir.write("t.zevx", "the user's notes on t, not a record at all\n"
                                "with more than sixty-four bytes of text in them\n");
        const std::string before = dir.read("t.zevx");
        Receiver r(dir, policy_attrs, 100, 1, kA);
        ASSERT_EQ(r.bind("t"), 0);
        EXPECT_EQ(r.compare(), META_CMP_WHOLE);
        EXPECT_FALSE(zv_file_valid(&r.zevx));
        datasess_t ds = {};
        ds.meta_ctx = r.ctx;
        vrel_xfer_t xfer = {};
        xfer.ds = &ds;
        EXPECT_EQ(meta_update_zevx(&xfer), 0); /* no open record: nothing written */
        meta_rm_zevx(r.ctx);
        EXPECT_EQ(dir.read("elsewhere"), "keep");
        struct stat st;
        ASSERT_EQ(lstat(dir.join("t.zevx").c_str(), &st), 0) << "the planted name was removed";
        EXPECT_EQ(plant == SYMLINK, S_ISLNK(st.st_mode));
        EXPECT_EQ(dir.read("t.zevx"), before);
    }
    /* Only a record (or none yet written) is taken for one. */
    const uint8_t empty[1] = {0};
    EXPECT_EQ(meta_looks_like_record(empty, 0), 1);
    meta_zevx_t z = rec(10, 0, 1, kA);
    uint8_t raw[META_ZEVX_SIZE];
    meta_zevx_encode(&z, raw);
    EXPECT_EQ(meta_looks_like_record(raw, sizeof(raw)), 1);
    EXPECT_EQ(meta_looks_like_record(raw, 40), 0);
    raw[5] = 1; /* a field that is always zero */
    EXPECT_EQ(meta_looks_like_record(raw, sizeof(raw)), 0);
}

/*
 * A record vouches only for the file it names, as it named it: the file written in its run,
 * found under that name beside the target with its device, inode and birth time. Whatever else
 * stands there - another file planted under the name (the in-progress file replaced), a link to
 * the file, a second name of it, nothing - is not gone on with, and stays as it is.
 */
TEST(VrelMeta, RecordVouchesOnlyForTheFileItNames) {
    enum Change { KEPT, REPLACED, LINKED, SECOND_NAME, GONE, OUT_OF_THE_FOLDER };
    struct Case {
        const char *name;
        Change change;
        int result;
        uint64_t held;
    } const cases[] = {
        {"the file as written", KEPT, META_CMP_PARTIAL, 20000},
        {"another file planted at its name", REPLACED, META_CMP_WHOLE, 0},
        {"a link at its name", LINKED, META_CMP_WHOLE, 0},
        {"the file with a second name", SECOND_NAME, META_CMP_WHOLE, 0},
        {"nothing at its name", GONE, META_CMP_WHOLE, 0},
        {"a name that leads out of the target's folder", OUT_OF_THE_FOLDER, META_CMP_WHOLE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::TempDir dir;
        const std::string part = pattern(20000, 7);
        dir.write(".zevpart.00112233aabbccdd", part);
        put_record(dir.join("f.bin.zevx"), rec(50000, 20000, 77, kA), kWhole, {},
                   ".zevpart.00112233aabbccdd");
        if (c.change == OUT_OF_THE_FOLDER) {
            // The record names the file by its identity, through the folder above.
            ASSERT_EQ(mkdir(dir.join("in").c_str(), 0755), 0);
            put_record(dir.join("in/f.bin.zevx"), rec(50000, 20000, 77, kA), kWhole, {},
                       "../.zevpart.00112233aabbccdd");
        }
        const std::string named = dir.join(".zevpart.00112233aabbccdd");
        const std::string planted = pattern(20000, 8);
        switch (c.change) {
        case KEPT:
        case OUT_OF_THE_FOLDER:
            break;
        case REPLACED: /* what another client's upload of that name, or a local user, leaves */
            dir.write("planted", planted);
            ASSERT_EQ(rename(dir.join("planted").c_str(), named.c_str()), 0);
            break;
        case LINKED:
            ASSERT_EQ(rename(named.c_str(), dir.join("moved").c_str()), 0);
            ASSERT_EQ(symlink(dir.join("moved").c_str(), named.c_str()), 0);
            break;
        case SECOND_NAME:
            ASSERT_EQ(link(named.c_str(), dir.join("second").c_str()), 0);
            break;
        case GONE:
            ASSERT_EQ(unlink(named.c_str()), 0);
            break;
        }
        Receiver r(dir, policy_attrs, 50000, 77, kA);
        ASSERT_EQ(r.bind(c.change == OUT_OF_THE_FOLDER ? "in/f.bin" : "f.bin"), 0);
        r.ctx->flags |= META_F_NO_TARGET;
        EXPECT_EQ(r.compare(), c.result);
        EXPECT_EQ(r.ctx->wr_zevx.contbytes, c.held);
        EXPECT_EQ(r.ctx->vouched_fd >= 0, c.result == META_CMP_PARTIAL);
        struct stat st;
        EXPECT_EQ(lstat(named.c_str(), &st) == 0, c.change != GONE) << "the named file was removed";
        if (c.change == REPLACED) {
            EXPECT_EQ(dir.read(".zevpart.00112233aabbccdd"), planted);
        }
    }
}

/*
 * One writer per target: the item whose comparison opened the record holds it locked until it
 * lets it go; another item of the same target - here a second context, as a second session or
 * process would have - is told the target is busy and changes nothing. Once the first has
 * removed the record, the second makes one of its own.
 */
TEST(VrelMeta, ATargetsRecordHasOneWriterAtATime) {
    zvtest::TempDir dir;
    Receiver first(dir, policy_attrs, 50000, 77, kA);
    ASSERT_EQ(first.bind("t"), 0);
    first.ctx->flags |= META_F_NO_TARGET;
    EXPECT_EQ(first.compare(), META_CMP_WHOLE);
    ASSERT_TRUE(zv_file_valid(&first.zevx));

    Receiver second(dir, policy_attrs, 50000, 77, kA);
    ASSERT_EQ(second.bind("t"), 0);
    second.ctx->flags |= META_F_NO_TARGET;
    EXPECT_EQ(second.compare(), META_CMP_BUSY);
    EXPECT_NE(second.ctx->flags & META_F_BUSY, 0u);
    EXPECT_FALSE(zv_file_valid(&second.zevx));

    meta_rm_zevx(first.ctx);
    EXPECT_EQ(second.compare(), META_CMP_WHOLE);
    EXPECT_TRUE(zv_file_valid(&second.zevx));
    struct stat st;
    EXPECT_EQ(stat(dir.join("t.zevx").c_str(), &st), 0);
}

/*
 * A target whose record name would pass the system's 255 bytes gets none: its comparison still
 * runs (the whole file travels), and nothing is left at any name.
 */
TEST(VrelMeta, NameTooLongForARecordGetsNone) {
    for (size_t n : {size_t{250}, size_t{251}, size_t{255}}) {
        SCOPED_TRACE(n);
        zvtest::TempDir dir;
        Receiver r(dir, policy_attrs, 50000, 77, kA);
        const std::string name(n, 'n');
        ASSERT_EQ(r.bind(name), 0);
        EXPECT_EQ(r.ctx->zevx_path[0] == '\0', n + 5 > 255);
        r.ctx->flags |= META_F_NO_TARGET;
        EXPECT_EQ(r.compare(), META_CMP_WHOLE);
        meta_rm_zevx(r.ctx);
        EXPECT_TRUE(zvtest::names_in(dir.path()).empty());
    }
}

/* The hidden in-progress names: made new each time, never over a name already there, and
 * told apart from names that merely look like one. */
TEST(VrelMeta, HiddenInProgressNames) {
    zvtest::TempDir dir;
    const int d = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(d, 0);
    char a[META_HIDDEN_LEN + 1], b[META_HIDDEN_LEN + 1];
    const int fa = meta_make_hidden(d, 0600, a);
    const int fb = meta_make_hidden(d, 0600, b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(strlen(a), size_t{META_HIDDEN_LEN});
    EXPECT_EQ(meta_is_hidden_name(a), 1);
    close(fa);
    close(fb);
    close(d);
    struct Row {
        const char *name;
        int hidden;
    } const rows[] = {
        {".zevpart.0123456789abcdef", 1},  {"x.zevpart", 0},
        {".zevpart.0123456789ABCDEF", 0},  {".zevpart.0123456789abcde", 0},
        {".zevpart.0123456789abcdef0", 0}, {"a.zevpart.0123456789abcde", 0},
    };
    for (const Row &row : rows)
        EXPECT_EQ(meta_is_hidden_name(row.name), row.hidden) << row.name;
}

/* ---- Block arithmetic -------------------------------------------------------- */

TEST(VrelMeta, BlockArithmetic) {
    struct Row {
        uint64_t size, held;
        int range;
        uint64_t rstart, rend;
        int inline_csum;
        uint64_t count, blks_held, left, first, last, held_after;
    } rows[] = {
        {10000, 10000, 0, 0, 0, 0, 10, 10, 0, 0, 0, 10000},   /* complete */
        {10000, 10000, 0, 0, 0, 1, 11, 11, 0, 0, 0, 10000},   /* complete, checksum block */
        {10500, 0, 0, 0, 0, 0, 11, 0, 11, 1, 11, 0},          /* whole */
        {10500, 4321, 0, 0, 0, 0, 11, 4, 7, 5, 11, 4000},     /* held rounds down */
        {10500, 4321, 0, 0, 0, 1, 12, 4, 8, 5, 12, 4000},     /* and the checksum block */
        {10500, 0, 1, 2500, 6000, 0, 6, 2, 4, 3, 6, 2000},    /* a range */
        {10500, 0, 1, 2500, 99999, 0, 11, 2, 9, 3, 11, 2000}, /* a range past the end */
        {10500, 0, 1, 9000, 4000, 0, 4, 4, 0, 0, 0, 10500},   /* a range that ends early */
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                 /* empty file */
    };
    for (const Row &r : rows) {
        meta_src_mdata_t src = {};
        src.size = r.size;
        meta_ctx_t *ctx = meta_ctx_new();
        meta_set_params(ctx, policy_attrs, 1000);
        meta_set_src_mdata(ctx, &src);
        ctx->wr_zevx.contbytes = r.held;
        ctx->range = static_cast<uint32_t>(r.range);
        ctx->range_start = r.rstart;
        ctx->range_end = r.rend;
        meta_calc_blocks(ctx, r.inline_csum);
        EXPECT_EQ(ctx->blk_count, r.count) << r.size << "/" << r.held;
        EXPECT_EQ(ctx->blks_held, r.blks_held) << r.size << "/" << r.held;
        EXPECT_EQ(ctx->blks_left, r.left) << r.size << "/" << r.held;
        EXPECT_EQ(ctx->blk_first, r.first) << r.size << "/" << r.held;
        EXPECT_EQ(ctx->blk_last, r.last) << r.size << "/" << r.held;
        EXPECT_EQ(ctx->wr_zevx.contbytes, r.held_after) << r.size << "/" << r.held;
        meta_ctx_free(ctx);
    }
}

/* The receiver's record gets the blocks in place marked in its bitmap. */
TEST(VrelMeta, InitXferMarksHeldBlocks) {
    meta_src_mdata_t src = {};
    src.size = 100000;
    meta_ctx_t *ctx = meta_ctx_new();
    meta_set_params(ctx, policy_attrs, 1000);
    meta_set_src_mdata(ctx, &src);
    ctx->wr_zevx.contbytes = 21000;
    meta_calc_blocks(ctx, 0);
    vrel_xfer_t xfer = {};
    xfer.block_count = 100;
    std::vector<uint8_t> bitmap(100 / 8 + 2, 0);
    bitmap[0] = 1;
    xfer.bitmap = bitmap.data();
    ASSERT_EQ(meta_init_xfer(&xfer, ctx), 0);
    EXPECT_EQ(xfer.start_block, 22u);
    EXPECT_EQ(xfer.blocks_left, 79u);
    EXPECT_EQ(xfer.blocks_wrleft, 79u);
    EXPECT_EQ(xfer.resumed_bytes, 21000u);
    EXPECT_EQ(xfer.progress_counter, 21000u);
    EXPECT_EQ(xfer.cont8block, 2u);      /* bits 0..21: two whole bytes and 6 bits */
    EXPECT_EQ(xfer.disk_cont8block, 2u); /* held blocks are on disk already */
    EXPECT_EQ(bitmap[0], 0xFF);
    EXPECT_EQ(bitmap[1], 0xFF);
    EXPECT_EQ(bitmap[2], 0x3F);
    EXPECT_EQ(bitmap[3], 0);
    meta_ctx_free(ctx);
}

/* ---- Checksums --------------------------------------------------------------- */

/* The sample ranges of each policy, spelled out, give the digest the module computes. */
TEST(VrelMeta, ResumeChecksums) {
    zvtest::TempDir dir;
    const size_t K = 65536;
    struct Row {
        size_t size;
        int policy;
        std::vector<std::pair<size_t, size_t>> ranges;
    };
    const size_t S10 = 10 * 1048576, G10 = (S10 - 5242880) / 79;
    std::vector<std::pair<size_t, size_t>> sparse10;
    for (size_t i = 0; i < 79; i++)
        sparse10.emplace_back(i * (K + G10), i * (K + G10) + K);
    sparse10.emplace_back(S10 - K, S10); /* the last sample ends at the last byte */
    const size_t S3 = 3 * 1048576, G3 = S3 / 79;
    std::vector<std::pair<size_t, size_t>> old3;
    size_t pos = 0;
    while (pos + K + G3 < S3) {
        old3.emplace_back(pos, pos + K);
        pos += K + G3;
    }
    old3.emplace_back(S3 - K, S3);
    const size_t S1 = 100000, G1 = S1 / 79;
    std::vector<Row> rows = {
        {S10, policy_sparse_csum, sparse10},
        {S3, policy_sparse_csum, {{0, S3}}}, /* up to 5 MiB: whole */
        {5242880, policy_sparse_csum, {{0, 5242880}}},
        {S3, policy_sparse_csum_old, old3},
        {S1, policy_sparse_csum_old, {{0, K}, {K + G1, S1}}}, /* less than 64 KiB left */
        {78, policy_sparse_csum_old, {{0, 78}}},
        {S3 + 17, policy_full_csum, {{0, S3 + 17}}},
        {0, policy_full_csum, {}},
    };
    for (const Row &r : rows) {
        std::string data = pattern(r.size, static_cast<int>(r.size % 97));
        dir.write("f", data);
        EXPECT_EQ(csum_of(dir.join("f"), r.size, r.policy), md5_of(data, r.ranges))
            << r.size << " policy " << r.policy;
    }
    EXPECT_EQ(sparse10.size(), 80u);

    /* Policies without a checksum; a file shorter than announced; the sender's entry. */
    std::string data = pattern(1000, 1);
    dir.write("g", data);
    char out[META_CSUM_LEN];
    int err = 0;
    ASSERT_EQ(meta_fcalc_csum(dir.join("g").c_str(), 1000, policy_attrs, out, &err), 0);
    EXPECT_EQ(std::string(out, 32), std::string(32, '0'));
    ASSERT_EQ(meta_fcalc_csum(dir.join("g").c_str(), 5000, policy_full_csum, out, &err), 0);
    EXPECT_EQ(std::string(out, 32), md5_of(data, {{0, 1000}}));
    EXPECT_EQ(meta_fcalc_csum(dir.join("none").c_str(), 10, policy_full_csum, out, &err), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(std::string(out, 32), std::string(32, '0'));

    vrel_session_def_t def = {};
    vrel_session_t sess = {};
    sess.def = &def;
    for (int policy : {0, 1, 2, 3, 4, 5}) {
        def.resume = static_cast<uint8_t>(policy);
        memset(out, 'x', sizeof(out));
        ASSERT_EQ(meta_calc_file_csum(dir.join("g").c_str(), nullptr, 1000, &sess, out, &err), 0);
        if (policy < 2)
            EXPECT_EQ(std::string(out, 32), std::string(32, '\0'));
        else if (policy > 4)
            EXPECT_EQ(std::string(out, 32), std::string(32, 'x'));
        else
            EXPECT_EQ(std::string(out, 32), md5_of(data, {{0, 1000}}));
    }
}

/* The configured resume suffix names the record; an empty one never makes it the target. */
TEST(VrelMeta, ConfiguredResumeSuffix) {
    ASSERT_GE(zv_uac_initialize(), 0);
    struct Row {
        const char *value;
        const char *suffix;
    } rows[] = {{".rs", ".rs"}, {" ", ".zevx"}, {"", ".zevx"}};
    for (const Row &r : rows) {
        std::string text =
            std::string("<CONF version=\"2\"><default><file_system><resume_suffix>") + r.value +
            "</resume_suffix></file_system></default></CONF>";
        ASSERT_EQ(conf_init(text.c_str(), nullptr), 0);
        meta_ctx_t *ctx = meta_ctx_new();
        ASSERT_EQ(meta_set_sink_mdata(ctx, "/d/report.pdf", nullptr, nullptr, 0600, 0, nullptr, 0,
                                      0, 0, 0, 0),
                  0);
        EXPECT_EQ(std::string(ctx->zevx_path), std::string("/d/report.pdf") + r.suffix)
            << "'" << r.value << "'";
        meta_ctx_free(ctx);
        conf_fini();
    }
    zv_uac_deinitialize();
}

TEST(VrelMeta, Names) {
    char buf[16];
    EXPECT_EQ(vrel_make_inprogress_filename(buf, "report", sizeof(buf), ".part"), 0);
    EXPECT_STREQ(buf, "report.part");
    EXPECT_EQ(vrel_make_inprogress_filename(buf, "a-much-longer-name", sizeof(buf), ".part"), -1);
    EXPECT_EQ(vrel_make_inprogress_filename(nullptr, "x", 4, ""), -1);
    /* A last component the system cannot hold: the receiver takes a hidden name instead. */
    char room[600];
    const std::string name = "d/" + std::string(250, 'n');
    EXPECT_EQ(vrel_make_inprogress_filename(room, name.c_str(), sizeof(room), ".part"), 0);
    EXPECT_EQ(vrel_make_inprogress_filename(room, name.c_str(), sizeof(room), ".parts"), -1);

    meta_ctx_t *ctx = meta_ctx_new();
    std::string longname(META_PATH_SIZE - 4, 'n');
    EXPECT_EQ(meta_set_sink_mdata(ctx, longname.c_str(), nullptr, nullptr, 0600, 0, nullptr, 0, 0,
                                  0, 0, 0),
              -1); /* no room for ".zevx" */
    EXPECT_EQ(meta_set_sink_mdata(ctx, std::string(META_PATH_SIZE, 'n').c_str(), nullptr, nullptr,
                                  0600, 0, nullptr, 0, 0, 0, 0, 0),
              -1);
    meta_ctx_free(ctx);

    uint8_t d[16];
    for (int i = 0; i < 16; i++)
        d[i] = static_cast<uint8_t>(i * 17);
    char hex[32];
    meta_md5_to_text(d, hex);
    EXPECT_EQ(std::string(hex, 32), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(meta_csum_compare(kA, kA), 0);
    EXPECT_NE(meta_csum_compare(kA, kB), 0);
}

} // namespace

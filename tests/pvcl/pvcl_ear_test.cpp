// Encryption at rest in the storage layer, on real files of the local-file
// provider with the pass phrase of the user option set: chunked writes and
// reads through the I/O layer (known and unknown sizes, aligned and
// unaligned chunk sizes, several workers), resumed writes, the key record in
// the side file, wrong and unusable pass phrases, small files of the front.
#include "pvcl_ear.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pvcl.h"
#include "pvcl_direct.h"
#include "pvclntl.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "vrelcrypto_blob.h"
#include "vrelcrypto_filter.h"

namespace {

constexpr const char *kSecret = "transfer_encryption_content_protection_secret";
constexpr const char *kRequired = "transfer_encryption_content_protection_required";

std::string pattern(size_t n, int seed) {
    std::string s(n, 0);
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Equal contents; on a mismatch the sizes and the first differing offset.
::testing::AssertionResult same(const std::string &got, const std::string &want) {
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << i;
}

// Decrypts a stored file and its key record without the storage layer.
int decrypt_stored(const std::string &data, const std::string &chain, const char *pass,
                   std::string *plain) {
    std::vector<uint8_t> ctx(chain.begin(), chain.end());
    size_t ctx_len = ctx.size();
    uint8_t *out = nullptr;
    size_t out_len = 0;
    int rc = vrelcrypto_filter_buffer_with_action(
        VRELCRYPTO_DECRYPT, 0, nullptr, pass, reinterpret_cast<const uint8_t *>(data.data()),
        data.size(), &out, &out_len, ctx.data(), &ctx_len);
    if (rc == 0)
        plain->assign(reinterpret_cast<char *>(out), out_len);
    vrelcrypto_buffer_filter_release_dst(&out);
    return rc;
}

// The true size recorded in a key record, or -1.
int64_t recorded_size(const std::string &chain) {
    uint64_t len = 0, size = 0;
    if (vrelcrypto_get_blob_size(reinterpret_cast<const uint8_t *>(chain.data()), chain.size(),
                                 &len, &size) != VRELCRYPTO_OK)
        return -1;
    return static_cast<int64_t>(size);
}

// Statuses of the write_complete events of an instance (its token points here).
class Completions {
public:
    static void handler(pvcl_t *pvcl, pvcl_event_t ev, int status, const char *, void *,
                        const void *extra) {
        if (ev != pvcl_event_write_complete)
            return;
        Completions *self = static_cast<Completions *>(pvcl_token(pvcl));
        const pvcl_chunk_report_t *r = static_cast<const pvcl_chunk_report_t *>(extra);
        std::lock_guard<std::mutex> g(self->m_);
        self->list_.push_back({r ? r->index : -2, status});
        self->cv_.notify_all();
    }
    bool wait(size_t n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(120), [&] { return list_.size() >= n; });
    }
    std::vector<std::pair<int64_t, int>> take() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::pair<int64_t, int>> out;
        out.swap(list_);
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<int64_t, int>> list_;
};

class PvclEar : public ::testing::Test {
protected:
    void TearDown() override {
        for (pvcl_t *&p : made_)
            pvcl_dispose(&p);
    }
    // A local-file instance on the scratch directory whose user settings are
    // |settings| (name, value, ...), with chunks of |chunk| bytes.
    pvcl_t *make(const std::vector<std::string> &settings, uint32_t chunk = 4096) {
        keep_.push_back(settings);
        const std::vector<std::string> &kept = keep_.back();
        std::vector<const char *> over;
        for (const std::string &s : kept)
            over.push_back(s.c_str());
        over.push_back(nullptr);
        lists_.push_back(over);
        pvcl_init_params_t p = {};
        p.docroot = dir_.path().c_str();
        p.token = &done_;
        p.overrides = lists_.back().data();
        pvcl_t *pvcl = nullptr;
        EXPECT_EQ(pvcl_create(&pvcl, pvcl_direct_init, &p, nullptr), 0);
        if (!pvcl)
            return nullptr;
        made_.push_back(pvcl);
        EXPECT_EQ(pvcl_set_event_handler(pvcl, Completions::handler), 0);
        EXPECT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_NO_NEGOTIATION, chunk, 1), 0);
        return pvcl;
    }
    pvcl_t *secret(const char *pass = "correct horse", uint32_t chunk = 4096) {
        return make({kSecret, pass}, chunk);
    }

    // Runs queued chunks in this thread until none is left.
    static void drain(pvcl_t *pvcl) {
        while (pvcl_has_work(pvcl) == 1)
            ASSERT_EQ(pvcl_do_work(pvcl), 0);
    }

    struct WriteOpts {
        uint64_t declared = 0;         // size given at open (0: not known)
        uint32_t resume = 0;           // resume flag
        bool eof = true;               // write the end of file
        size_t chunks = SIZE_MAX;      // data chunks to write at most
        std::vector<uint64_t> order{}; // chunk indexes in this order (empty: ascending)
        uint64_t low = UINT64_MAX;     // out: where writing started
    };
    // Writes |data| as |name| through the layer; returns the open's result or
    // the first failed chunk's status.
    int write(pvcl_t *pvcl, const std::string &name, const std::string &data, WriteOpts &o) {
        uint32_t chunk = 0;
        pvcl_get_io_configuration(pvcl, &chunk, nullptr);
        pvcl_vio_t vio = {};
        uint64_t low = 0;
        int rc = pvcl_vio_openwrite_synchronous(pvcl, &vio, name.c_str(), o.declared, o.resume,
                                                &low, nullptr, nullptr);
        if (rc != 0)
            return rc;
        o.low = low;
        std::vector<uint64_t> order = o.order;
        if (order.empty())
            for (uint64_t i = low / chunk; i * chunk < data.size(); i++)
                order.push_back(i);
        size_t n = 0;
        for (uint64_t i : order) {
            if (n++ == o.chunks)
                break;
            pvcl_vio_req_t req = {};
            req.index = i;
            EXPECT_EQ(vio.get(&vio, &req), 0);
            size_t len = std::min<size_t>(chunk, data.size() - i * chunk);
            memcpy(req.iov->iov_base, data.data() + i * chunk, len);
            req.iov->iov_len = len;
            EXPECT_EQ(vio.put(&vio, &req), 0);
        }
        if (o.eof) {
            EXPECT_EQ(vio.put(&vio, nullptr), EEND);
        }
        drain(pvcl);
        for (const auto &c : done_.take())
            if (c.second != 0 && !(c.first == -1 && c.second == EEND) && rc == 0)
                rc = c.second;
        pvcl_vio_close(pvcl, &vio, PVCL_CLOSE_WAIT);
        return rc;
    }
    int write(pvcl_t *pvcl, const std::string &name, const std::string &data,
              uint64_t declared = 0) {
        WriteOpts o;
        o.declared = declared;
        return write(pvcl, name, data, o);
    }

    // Reads |name| whole through the layer, announcing |length| (0: not known).
    int read(pvcl_t *pvcl, const std::string &name, uint64_t length, std::string *out) {
        uint32_t chunk = 0;
        pvcl_get_io_configuration(pvcl, &chunk, nullptr);
        pvcl_vio_t vio = {};
        int rc = pvcl_vio_openread_synchronous(pvcl, &vio, name.c_str(), length);
        if (rc != 0)
            return rc;
        out->clear();
        for (uint64_t i = 0;; i++) {
            pvcl_vio_req_t req = {};
            req.index = i;
            rc = vio.get(&vio, &req);
            if (rc != 0)
                break;
            size_t len = req.iov->iov_len;
            out->append(static_cast<char *>(req.iov->iov_base), len);
            vio.put(&vio, &req);
            if (len < chunk)
                break;
        }
        pvcl_vio_close(pvcl, &vio, PVCL_CLOSE_WAIT);
        return rc;
    }

    std::string side(const std::string &name) { return dir_.read(name + ".zev-meta"); }
    bool exists(const std::string &rel) { return access(dir_.join(rel).c_str(), F_OK) == 0; }

    zvtest::TempDir dir_;
    Completions done_;
    std::vector<pvcl_t *> made_;
    std::vector<std::vector<std::string>> keep_;
    std::vector<std::vector<const char *>> lists_;
};

// ---- Chunked writes and reads --------------------------------------------------------------

struct RoundTrip {
    size_t size;
    uint32_t chunk;
    bool declared; // the size is given at open (else 0: known only at the end)
};

class PvclEarRoundTrip : public PvclEar, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(PvclEarRoundTrip, StoresCiphertextAndReadsItBack) {
    const RoundTrip &c = GetParam();
    pvcl_t *pvcl = secret("correct horse", c.chunk);
    ASSERT_NE(pvcl, nullptr);
    const std::string plain = pattern(c.size, static_cast<int>(c.size + c.chunk));
    ASSERT_EQ(write(pvcl, "f.bin", plain, c.declared ? c.size : 0), 0);

    // On disk: as many bytes as the plain text, none of them in clear, and a
    // key record recording the true size even when it was not given.
    std::string stored = dir_.read("f.bin");
    ASSERT_EQ(stored.size(), c.size);
    if (c.size >= 16) {
        EXPECT_NE(stored, plain);
    }
    std::string chain = side("f.bin");
    ASSERT_EQ(chain.size(), size_t{VRELCRYPTO_BLOB_SIZE});
    EXPECT_EQ(recorded_size(chain), static_cast<int64_t>(c.size));
    std::string plain_again;
    ASSERT_EQ(decrypt_stored(stored, chain, "correct horse", &plain_again), 0);
    EXPECT_TRUE(same(plain_again, plain));

    // Through the layer, with and without the length announced.
    std::string got;
    ASSERT_EQ(read(pvcl, "f.bin", c.size, &got), 0);
    EXPECT_TRUE(same(got, plain));
    ASSERT_EQ(read(pvcl, "f.bin", 0, &got), 0);
    EXPECT_TRUE(same(got, plain));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PvclEarRoundTrip,
    ::testing::Values(RoundTrip{0, 4096, false}, RoundTrip{1, 4096, true},
                      RoundTrip{1, 4096, false}, RoundTrip{300, 4096, true},
                      RoundTrip{300, 4096, false}, RoundTrip{3 * 4096, 4096, true},
                      RoundTrip{3 * 4096, 4096, false}, RoundTrip{3 * 4096 + 77, 4096, true},
                      RoundTrip{3 * 4096 + 77, 4096, false},
                      // Chunk sizes off the cipher's unit: chunks carry their last partial
                      // unit to the next one.
                      RoundTrip{5000, 1000, true}, RoundTrip{4321, 1000, false},
                      RoundTrip{4050, 1000, true}, RoundTrip{4050, 1000, false},
                      RoundTrip{700, 100, false}),
    [](const ::testing::TestParamInfo<RoundTrip> &i) {
        return "Size" + std::to_string(i.param.size) + "Chunk" + std::to_string(i.param.chunk) +
               (i.param.declared ? "Declared" : "Undeclared");
    });

TEST_F(PvclEar, SeveralWorkersEncryptChunksOfOneFileAtOnce) {
    pvcl_t *pvcl = secret();
    ASSERT_NE(pvcl, nullptr);
    ASSERT_EQ(pvcl_start(pvcl), 0);
    ASSERT_EQ(pvcl_start(pvcl), 0);
    const std::string plain = pattern(64 * 4096 + 1000, 7);
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl, &vio, "par.bin", plain.size(), 0, nullptr,
                                             nullptr, nullptr),
              0);
    size_t chunks = 0;
    for (uint64_t i = 0; i * 4096 < plain.size(); i++, chunks++) {
        pvcl_vio_req_t req = {};
        req.index = i;
        int rc;
        // The memory limit may be reached while the workers catch up.
        while ((rc = vio.get(&vio, &req)) == EBUSY)
            std::this_thread::yield();
        ASSERT_EQ(rc, 0);
        size_t len = std::min<size_t>(4096, plain.size() - i * 4096);
        memcpy(req.iov->iov_base, plain.data() + i * 4096, len);
        req.iov->iov_len = len;
        ASSERT_EQ(vio.put(&vio, &req), 0);
    }
    ASSERT_EQ(vio.put(&vio, nullptr), EEND);
    ASSERT_TRUE(done_.wait(chunks + 1));
    for (const auto &c : done_.take())
        EXPECT_TRUE(c.second == 0 || (c.first == -1 && c.second == EEND)) << c.first;
    pvcl_vio_close(pvcl, &vio, PVCL_CLOSE_WAIT);
    pvcl_stop(pvcl);
    std::string plain_again;
    ASSERT_EQ(decrypt_stored(dir_.read("par.bin"), side("par.bin"), "correct horse", &plain_again),
              0);
    EXPECT_TRUE(same(plain_again, plain));
}

TEST_F(PvclEar, UnalignedChunksOutOfOrderNeverReachStorageInClear) {
    pvcl_t *pvcl = secret("correct horse", 1000);
    ASSERT_NE(pvcl, nullptr);
    const std::string plain = pattern(2000, 3);
    WriteOpts o;
    o.declared = plain.size();
    o.order = {1, 0};
    zvtest::LogCapture logs;
    EXPECT_EQ(write(pvcl, "o.bin", plain, o), EINVAL);
    // Only the first chunk made it, encrypted.
    std::string stored = dir_.read("o.bin");
    EXPECT_EQ(stored.size(), 1000u);
    EXPECT_EQ(stored.find(plain.substr(1000, 64)), std::string::npos);
    EXPECT_NE(stored, plain.substr(0, 1000));
}

TEST_F(PvclEar, UnalignedChunksCanBeReadFromAnywhere) {
    pvcl_t *pvcl = secret("correct horse", 1000);
    ASSERT_NE(pvcl, nullptr);
    const std::string plain = pattern(4500, 8);
    ASSERT_EQ(write(pvcl, "any.bin", plain, plain.size()), 0);
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openread_synchronous(pvcl, &vio, "any.bin", plain.size()), 0);
    for (uint64_t i : {3u, 1u, 4u, 0u, 2u}) {
        pvcl_vio_req_t req = {};
        req.index = i;
        ASSERT_EQ(vio.get(&vio, &req), 0) << i;
        std::string got(static_cast<char *>(req.iov->iov_base), req.iov->iov_len);
        EXPECT_TRUE(same(got, plain.substr(i * 1000, 1000))) << "chunk " << i;
        vio.put(&vio, &req);
    }
    pvcl_vio_close(pvcl, &vio, PVCL_CLOSE_WAIT);
}

TEST_F(PvclEar, UnalignedChunksResumeByStartingOver) {
    pvcl_t *pvcl = secret("correct horse", 1000);
    ASSERT_NE(pvcl, nullptr);
    const std::string plain = pattern(4500, 9);
    WriteOpts first;
    first.declared = plain.size();
    first.chunks = 3;
    first.eof = false;
    ASSERT_EQ(write(pvcl, "again.bin", plain, first), 0);
    WriteOpts rest;
    rest.declared = plain.size();
    rest.resume = 1;
    ASSERT_EQ(write(pvcl, "again.bin", plain, rest), 0);
    EXPECT_EQ(rest.low, 0u);
    std::string got;
    ASSERT_EQ(read(pvcl, "again.bin", 0, &got), 0);
    EXPECT_TRUE(same(got, plain));
}

// ---- The key record -------------------------------------------------------------------------

TEST_F(PvclEar, NewKeyRecordsAreOwnerOnly) {
    pvcl_t *pvcl = secret();
    ASSERT_EQ(write(pvcl, "m.bin", pattern(10, 1), 10), 0);
    struct stat st;
    ASSERT_EQ(stat(dir_.join("m.bin.zev-meta").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PvclEar, ResumedWritesKeepTheirKeyRecord) {
    for (bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "size given" : "size not given");
        pvcl_t *pvcl = secret();
        const std::string plain = pattern(5 * 4096 + 100, declared);
        const std::string name = declared ? "r1.bin" : "r2.bin";
        WriteOpts first;
        first.declared = declared ? plain.size() : 0;
        first.chunks = 3;
        first.eof = false; // the transfer breaks off
        ASSERT_EQ(write(pvcl, name, plain, first), 0);
        const std::string chain = side(name);
        ASSERT_EQ(chain.size(), size_t{VRELCRYPTO_BLOB_SIZE});

        WriteOpts rest;
        rest.declared = first.declared;
        rest.resume = 1;
        ASSERT_EQ(write(pvcl, name, plain, rest), 0);
        // The local-file provider resumes only files whose size it is told.
        EXPECT_EQ(rest.low, declared ? 3u * 4096 : 0u);
        std::string now = side(name);
        // Same salt and file key: only the true size may have been settled.
        ASSERT_EQ(now.size(), chain.size());
        EXPECT_EQ(now.substr(8), chain.substr(8));
        EXPECT_EQ(recorded_size(now), static_cast<int64_t>(plain.size()));
        std::string got;
        ASSERT_EQ(read(pvcl, name, 0, &got), 0);
        EXPECT_TRUE(same(got, plain));
    }
}

TEST_F(PvclEar, ResumeOfAFinishedFileOfUnknownSizeKeepsItsSize) {
    pvcl_t *pvcl = secret();
    const std::string plain = pattern(2 * 4096, 5);
    ASSERT_EQ(write(pvcl, "done.bin", plain), 0);
    WriteOpts again; // nothing left to write: only the end of file
    again.resume = 1;
    ASSERT_EQ(write(pvcl, "done.bin", plain, again), 0);
    EXPECT_EQ(recorded_size(side("done.bin")), static_cast<int64_t>(plain.size()));
}

TEST_F(PvclEar, AWriteWithoutResumeMakesANewKeyRecord) {
    pvcl_t *pvcl = secret();
    ASSERT_EQ(write(pvcl, "n.bin", pattern(500, 1), 500), 0);
    std::string before = side("n.bin");
    ASSERT_EQ(write(pvcl, "n.bin", pattern(500, 1), 500), 0);
    EXPECT_NE(side("n.bin"), before);
    std::string got;
    ASSERT_EQ(read(pvcl, "n.bin", 500, &got), 0);
    EXPECT_TRUE(same(got, pattern(500, 1)));
}

TEST_F(PvclEar, AResumeWithoutKeyRecordStartsOver) {
    pvcl_t *pvcl = secret();
    dir_.write("half.bin", std::string(3 * 4096, 'x')); // no key record beside it
    const std::string plain = pattern(4 * 4096, 2);
    WriteOpts o;
    o.declared = plain.size();
    o.resume = 1;
    ASSERT_EQ(write(pvcl, "half.bin", plain, o), 0);
    EXPECT_EQ(o.low, 0u);
    std::string got;
    ASSERT_EQ(read(pvcl, "half.bin", plain.size(), &got), 0);
    EXPECT_TRUE(same(got, plain));
}

// ---- Refusals ----------------------------------------------------------------------------------

TEST_F(PvclEar, AWrongPassPhraseIsRefused) {
    ASSERT_EQ(write(secret("first"), "w.bin", pattern(1000, 4), 1000), 0);
    const std::string stored = dir_.read("w.bin");
    pvcl_t *other = secret("second");
    std::string got;
    EXPECT_EQ(read(other, "w.bin", 1000, &got), EINVAL);
    WriteOpts o;
    o.declared = 1000;
    o.resume = 1;
    EXPECT_EQ(write(other, "w.bin", pattern(1000, 4), o), EINVAL);
    EXPECT_EQ(dir_.read("w.bin"), stored);
}

TEST_F(PvclEar, AFileWithoutKeyRecordCannotBeRead) {
    pvcl_t *pvcl = secret();
    dir_.write("plain.txt", "not encrypted");
    std::string got;
    EXPECT_EQ(read(pvcl, "plain.txt", 13, &got), ENOENT);
    EXPECT_EQ(read(pvcl, "plain.txt", 0, &got), ENOENT);
}

// An empty file has nothing to decrypt: one that the layer stores without a key record (the
// front's small-file write of 0 bytes) reads back empty through the chunked reader, with its
// size given (0) or not known (0), and through the small-file read; one written through the
// chunked writer with its key record reads back empty too.
TEST_F(PvclEar, EmptyFilesReadBackWithOrWithoutKeyRecord) {
    pvcl_t *pvcl = secret();
    ASSERT_EQ(pvcl_file_create(pvcl, "made-empty", nullptr, "", 0, nullptr), 0);
    EXPECT_FALSE(exists("made-empty.zev-meta"));
    ASSERT_EQ(write(pvcl, "written-empty", ""), 0);
    EXPECT_TRUE(exists("written-empty.zev-meta"));
    for (const char *name : {"made-empty", "written-empty"}) {
        SCOPED_TRACE(name);
        std::string got = "left over";
        EXPECT_EQ(read(pvcl, name, 0, &got), 0);
        EXPECT_EQ(got, "");
        char buf[8];
        size_t len = sizeof buf;
        EXPECT_EQ(pvcl_file_contents(pvcl, name, &len, buf, 0), 0);
        EXPECT_EQ(len, 0u);
    }
    // Only an empty stored file goes without: data without its key record stays unreadable.
    dir_.write("grown", "data");
    std::string got;
    EXPECT_EQ(read(pvcl, "grown", 0, &got), ENOENT);
}

struct BadSetting {
    const char *what;
    std::vector<std::string> settings;
    int error;
};

class PvclEarBadSetting : public PvclEar, public ::testing::WithParamInterface<BadSetting> {};

// A pass phrase that cannot be had fails every open and small-file call: no
// file is written or read in clear because of it.
TEST_P(PvclEarBadSetting, FailsTheOperationInsteadOfGoingClear) {
    const BadSetting &c = GetParam();
    dir_.write("old.txt", "existing clear text");
    zvtest::LogCapture logs;
    pvcl_t *pvcl = make(c.settings);
    ASSERT_NE(pvcl, nullptr);
    EXPECT_EQ(write(pvcl, "new.bin", "secret data", 11), c.error);
    EXPECT_FALSE(exists("new.bin"));
    EXPECT_EQ(write(pvcl, "empty.bin", ""), c.error);
    EXPECT_FALSE(exists("empty.bin"));
    std::string got;
    EXPECT_EQ(read(pvcl, "old.txt", 19, &got), c.error);
    EXPECT_EQ(read(pvcl, "old.txt", 0, &got), c.error);
    EXPECT_EQ(pvcl_file_create(pvcl, "small.bin", nullptr, "secret", 6, nullptr), c.error);
    EXPECT_FALSE(exists("small.bin"));
    char buf[32];
    size_t len = sizeof buf;
    EXPECT_EQ(pvcl_file_contents(pvcl, "old.txt", &len, buf, 0), c.error);
    EXPECT_TRUE(logs.contains("Error retrieving EAR password."));
}

INSTANTIATE_TEST_SUITE_P(
    PassPhrases, PvclEarBadSetting,
    ::testing::Values(BadSetting{"RequiredButEmpty", {kRequired, "true"}, EINVAL},
                      BadSetting{"TooLong", {kSecret, std::string(300, 'p')}, EBUFFER}),
    [](const ::testing::TestParamInfo<BadSetting> &i) { return std::string(i.param.what); });

TEST_F(PvclEar, WithoutAPassPhraseFilesStayAsTheyAre) {
    pvcl_t *pvcl = make({});
    ASSERT_EQ(write(pvcl, "c.txt", "clear", 5), 0);
    EXPECT_EQ(dir_.read("c.txt"), "clear");
    EXPECT_FALSE(exists("c.txt.zev-meta"));
}

// ---- Decrypting one read -------------------------------------------------------------------

TEST_F(PvclEar, ABufferWhereThePlainTextEndsShortensTheRest) {
    pvcl_t *pvcl = secret();
    const std::string plain = pattern(300, 9);
    ASSERT_EQ(write(pvcl, "t.bin", plain, 300), 0);
    std::string cipher = dir_.read("t.bin") + std::string(212, 'z'); // bytes past the end
    pvcl_ear_state_t st = {};
    uint32_t resume = 1;
    ASSERT_EQ(pvcl_detail::_pvclntl_open_crypto_handle(pvcl, "t.bin", VRELCRYPTO_DECRYPT, &st,
                                                       "correct horse", 300, &resume),
              0);
    EXPECT_STREQ(st.side_file, "t.bin.zev-meta");
    struct iovec iov[3] = {{&cipher[0], 128}, {&cipher[128], 256}, {&cipher[384], 128}};
    ASSERT_EQ(pvcl_ear_decrypt(&st, 0, iov, 3), 0);
    EXPECT_EQ(iov[0].iov_len, 128u);
    EXPECT_EQ(iov[1].iov_len, 172u);
    EXPECT_EQ(iov[2].iov_len, 0u);
    EXPECT_TRUE(same(cipher.substr(0, 300), plain));
    EXPECT_EQ(pvcl_ear_fini(&st), 0);
    EXPECT_EQ(pvcl_ear_fini(&st), ENOENT);
}

// ---- Small files of the front and listings -------------------------------------------------

TEST_F(PvclEar, SmallFilesAreEncryptedWhole) {
    pvcl_t *pvcl = secret();
    const std::string plain = pattern(1000, 11);
    ASSERT_EQ(pvcl_file_create(pvcl, "s.bin", nullptr, plain.data(), plain.size(), nullptr), 0);
    std::string stored = dir_.read("s.bin");
    ASSERT_EQ(stored.size(), plain.size());
    EXPECT_NE(stored, plain);
    std::string again;
    ASSERT_EQ(decrypt_stored(stored, side("s.bin"), "correct horse", &again), 0);
    EXPECT_TRUE(same(again, plain));
    char buf[100];
    size_t len = sizeof buf;
    ASSERT_EQ(pvcl_file_contents(pvcl, "s.bin", &len, buf, 300), 0);
    ASSERT_EQ(len, 100u);
    EXPECT_TRUE(same(std::string(buf, len), plain.substr(300, 100)));
    // A chunked read of the same file.
    std::string got;
    ASSERT_EQ(read(pvcl, "s.bin", 0, &got), 0);
    EXPECT_TRUE(same(got, plain));
}

TEST_F(PvclEar, ListingsHideKeyRecordsUnderAPassPhrase) {
    dir_.write("a.txt", "a");
    dir_.write("a.txt.zev-meta", "m");
    auto names = [](pvcl_t *pvcl) {
        std::vector<std::string> out;
        pvcl_dir_t *d = nullptr;
        EXPECT_EQ(pvcl_dir_open(pvcl, "", &d, 0), 0);
        char name[PVCL_PATH_MAX];
        while (pvcl_dir_next(pvcl, &d, name) == 0)
            out.push_back(name);
        pvcl_dir_close(pvcl, &d);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(secret()), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(names(make({})), (std::vector<std::string>{"a.txt", "a.txt.zev-meta"}));
}

} // namespace

/*
 * Checks the encryption session, which reads a plain file and hands out its encrypted stream in
 * reads of any size. A session is opened on a path and a passphrase and read until the result is
 * nonzero: EAGAIN at the regular end, EIO when the file turned out too short. It is then closed.
 * The streams are decrypted again in file mode and compared with the source, so both directions
 * have to agree on the layout.
 */
#include "vrelcrypto_enc.h"

#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/vrelcrypto_fixture.h"
#include "support/zv_log_fixture.h"
#include "vrelcrypto_blob.h"
#include "vrelcrypto_decrypt.h"
#include "zv_csum.h"

using zvtest::bytes;

namespace {

class EncSessionTest : public ::testing::Test {
protected:
    zvtest::TempDir dir;

    // Reads the whole stream in reads of |step| bytes; |rc| the last result.
    bytes read_all(vrelcrypto_enc_session_t *s, size_t step, int *rc) {
        bytes out;
        std::vector<uint8_t> buf(step);
        for (;;) {
            size_t got = 0;
            *rc = vrelcrypto_enc_read_data(s, buf.data(), step, &got);
            // The bytes are taken before the result is examined, so whatever a call delivers
            // together with its final code is kept.
            out.insert(out.end(), buf.begin(), buf.begin() + got);
            if (*rc != 0)
                return out;
        }
    }

    // A read that fails just ends the loop; the plain text is then too short, and the caller's
    // comparison shows it.
    bytes decrypt(const bytes &stream, const char *pass) {
        dir.write("stream", zvtest::to_string(stream));
        vrelcrypto_decrypt_t *h = vrelcrypto_file_decrypt_init();
        bytes plain;
        EXPECT_EQ(vrelcrypto_file_decrypt_open(pass, dir.join("stream").c_str(), h, nullptr), 0);
        uint8_t buf[65536];
        size_t n = 0;
        while (vrelcrypto_file_decrypt_some(h, buf, sizeof(buf), &n) == 0 && n > 0)
            plain.insert(plain.end(), buf, buf + n);
        vrelcrypto_file_decrypt_close(&h);
        return plain;
    }
};

} // namespace

TEST_F(EncSessionTest, StreamOfAThousandBytes) {
    bytes plain = zvtest::pattern(1000, 1);
    dir.write("p", zvtest::to_string(plain));
    std::string path = dir.join("p");
    vrelcrypto_enc_session_t *s = nullptr;
    char msg[256] = {0};
    ASSERT_EQ(vrelcrypto_enc_open_session(path.c_str(), "pw", &s, msg, sizeof(msg)), 0);
    uint64_t size = 0;
    ASSERT_EQ(vrelcrypto_enc_final_size(s, &size), 0);
    EXPECT_EQ(size, 1120u); // exactly what the stream delivers
    EXPECT_EQ(vrelcrypto_enc_final_size(s, nullptr), EINVAL);

    int rc = 0;
    bytes stream = read_all(s, 333, &rc);
    EXPECT_EQ(rc, EAGAIN);
    ASSERT_EQ(stream.size(), size);
    size_t got = 9;
    uint8_t b[8];
    // The end is lasting: another read gives EAGAIN again and sets the count from 9 to 0.
    EXPECT_EQ(vrelcrypto_enc_read_data(s, b, sizeof(b), &got), EAGAIN);
    EXPECT_EQ(got, 0u);

    vrelcrypto_blob_info_t info{};
    // The blob starts right behind the 1000 data bytes and repeats their number as the true size.
    ASSERT_EQ(vrelcrypto_blob_decode(stream.data() + 1000, &info), 0);
    EXPECT_EQ(info.true_size, 1000u);
    EXPECT_EQ(info.words[0], 0);
    EXPECT_EQ(info.words[1], 4);
    EXPECT_EQ(info.words[2], 1);
    EXPECT_EQ(info.words[3], 1);
    zv_md5sum_t md5;
    ASSERT_EQ(zv_file_md5(nullptr, path.c_str(), &md5), 0);
    // The blob carries the MD5 of the plain file as 32 hex digits; they are taken by count.
    EXPECT_EQ(std::string(info.checksum, 32), std::string(md5.hex));
    uint8_t nonce[16];
    // The nonce can be derived again from the stored salt and the path, provided the path is the
    // very string the session was opened with.
    vrelcrypto_fold_nonce(info.salt, path.c_str(), nonce);
    EXPECT_EQ(memcmp(nonce, info.nonce, 16), 0);

    EXPECT_EQ(decrypt(stream, "pw"), plain);
    EXPECT_EQ(vrelcrypto_enc_close_session(&s), 0);
    EXPECT_EQ(s, nullptr);
}

TEST_F(EncSessionTest, RoundTripsAcrossChunkAndUnitBoundaries) {
    const size_t sizes[] = {0, 1, 127, 128, 129, 49152, 49153, (3u << 20) + 5};
    // Reads of 7 bytes split every full unit and the blob; reads of 100000 take more than most of
    // these streams hold.
    const size_t steps[] = {7, 4096, 100000};
    for (size_t n : sizes) {
        bytes plain = zvtest::pattern(n, static_cast<uint32_t>(n) + 3);
        dir.write("p", zvtest::to_string(plain));
        for (size_t step : steps) {
            vrelcrypto_enc_session_t *s = nullptr;
            ASSERT_EQ(vrelcrypto_enc_open_session(dir.join("p").c_str(), "pw", &s, nullptr, 0), 0);
            int rc = 0;
            bytes stream = read_all(s, step, &rc);
            EXPECT_EQ(rc, EAGAIN);
            EXPECT_EQ(stream.size(), n + 120) << n << "/" << step;
            EXPECT_EQ(decrypt(stream, "pw"), plain) << n << "/" << step;
            vrelcrypto_enc_close_session(&s);
        }
    }
}

// A file that shrinks under the session: the stream fails and never
// delivers a blob that claims the missing bytes.
TEST_F(EncSessionTest, FileEndingEarlyBreaksTheStream) {
    zvtest::LogCapture logs;
    bytes plain = zvtest::pattern(200000, 2);
    dir.write("p", zvtest::to_string(plain));
    vrelcrypto_enc_session_t *s = nullptr;
    ASSERT_EQ(vrelcrypto_enc_open_session(dir.join("p").c_str(), "pw", &s, nullptr, 0), 0);
    // The file is cut after the open, when the session has already taken its length as 200000.
    // 60000 bytes remain, hence the 140000 in the log.
    ASSERT_EQ(truncate(dir.join("p").c_str(), 60000), 0);
    int rc = 0;
    bytes stream = read_all(s, 65536, &rc);
    EXPECT_EQ(rc, EIO);
    EXPECT_LT(stream.size(), 60000u);
    uint64_t c = 0;
    EXPECT_EQ(vrelcrypto_get_blob_size(stream.data(), stream.size(), &c, nullptr),
              VRELCRYPTO_CORRUPT);
    uint8_t b[16];
    size_t got = 0;
    // The failure sticks: a later read repeats EIO and delivers nothing, so a caller can't run on
    // into a blob.
    EXPECT_EQ(vrelcrypto_enc_read_data(s, b, sizeof(b), &got), EIO);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(logs.contains("ended 140000 bytes early"));
    vrelcrypto_enc_close_session(&s);
}

TEST_F(EncSessionTest, OpenFailures) {
    vrelcrypto_enc_session_t *s = nullptr;
    char msg[64];
    std::string missing = dir.join("missing");
    EXPECT_EQ(vrelcrypto_enc_open_session(missing.c_str(), "pw", &s, msg, sizeof(msg)), ENOENT);
    // The message is cut to the buffer: at most 63 characters and the terminating zero. The
    // expected text is cut in the same way because the directory's path may be long.
    EXPECT_EQ(std::string(msg), ("Cannot open file " + missing).substr(0, sizeof(msg) - 1));
    EXPECT_EQ(s, nullptr);
    dir.write("p", "x");
    EXPECT_EQ(vrelcrypto_enc_open_session(dir.join("p").c_str(), "", &s, msg, sizeof(msg)), EINVAL);
    // A directory fails at the checksum step, as the message shows, and the session pointer stays
    // null.
    EXPECT_EQ(vrelcrypto_enc_open_session(dir.path().c_str(), "pw", &s, msg, sizeof(msg)), EISDIR);
    EXPECT_EQ(std::string(msg).rfind("Cannot checksum file ", 0), 0u);
    EXPECT_EQ(s, nullptr);
}

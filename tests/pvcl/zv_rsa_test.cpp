#include "zv_rsa.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_encode.h"

namespace {

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, KeyFree>;

key_ptr new_key(char *pem) {
    EVP_PKEY *k = nullptr;
    EXPECT_EQ(zv_rsa_generate_key(&k, 1024, pem, nullptr), 0);
    return key_ptr(k);
}

// Verifies a Base64 signature of |text| with |pem|.
int verify(const char *text, const char *pem, const char *sig_b64) {
    unsigned char raw[1024];
    size_t n = 0;
    EXPECT_EQ(zv_str_base64_to_buf(sig_b64, strlen(sig_b64), raw, sizeof(raw), &n), 0);
    const char *err = nullptr;
    return zv_rsa_verify_signature(text, strlen(text), pem, raw, n, EVP_sha256(), &err);
}

// Feeds |answers| to standard input for the object's lifetime.
class StdinFeed {
public:
    explicit StdinFeed(const std::string &answers) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], answers.data(), answers.size()),
                  static_cast<ssize_t>(answers.size()));
        close(fds[1]);
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        clearerr(stdin);
    }
    ~StdinFeed() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        clearerr(stdin);
    }

private:
    int saved_ = -1;
};

mode_t mode_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

} // namespace

TEST(RsaTest, SignAndVerify) {
    char pem[ZV_RSA_PEM_SIZE];
    key_ptr key = new_key(pem);
    ASSERT_TRUE(key);
    EXPECT_EQ(std::string(pem).rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);

    char *pub = nullptr, *sig = nullptr;
    const char *err = nullptr;
    ASSERT_EQ(zv_rsa_sign("token body", key.get(), &pub, &sig, 1024, EVP_sha256(), &err), 0);
    ASSERT_NE(sig, nullptr);
    ASSERT_NE(pub, nullptr);
    EXPECT_STREQ(pub, pem);
    EXPECT_EQ(verify("token body", pem, sig), 0);
    EXPECT_EQ(verify("token bodY", pem, sig), EINVAL);

    // Another key does not verify it.
    char other[ZV_RSA_PEM_SIZE];
    key_ptr key2 = new_key(other);
    EXPECT_EQ(verify("token body", other, sig), EINVAL);

    const char *verr = nullptr;
    unsigned char junk[4] = {1, 2, 3, 4};
    EXPECT_EQ(zv_rsa_verify_signature("x", 1, "not a key", junk, 4, EVP_sha256(), &verr), EINVAL);
    EXPECT_NE(verr, nullptr);
    EXPECT_EQ(zv_rsa_verify_signature("x", 1, pem, junk, 4, nullptr, &verr), EINVAL);
    free(pub);
    free(sig);
}

TEST(RsaTest, KeyLengthsOutsideTheListAreRefused) {
    zvtest::StderrCapture err;
    char pem[ZV_RSA_PEM_SIZE];
    key_ptr key = new_key(pem);
    char *pub = nullptr, *sig = nullptr;
    EXPECT_EQ(zv_rsa_sign("x", key.get(), &pub, &sig, 3000, EVP_sha256(), nullptr), EINVAL);
    EXPECT_EQ(sig, nullptr);
    EVP_PKEY *k = nullptr;
    EXPECT_EQ(zv_rsa_generate_key(&k, 0, pem, nullptr), EINVAL);
    EXPECT_EQ(k, nullptr);
    std::string text = err.stop();
    EXPECT_NE(text.find("Key length must be a power of 2 and greater than 128 bytes."),
              std::string::npos);
    EXPECT_NE(text.find("Key length must be a power of 2 and greater than 512 bytes."),
              std::string::npos);
}

// The private key file is created 0600 from the start, whatever the umask.
TEST(RsaTest, PemFilesAndPermissions) {
    zvtest::TempDir dir;
    char pem[ZV_RSA_PEM_SIZE];
    key_ptr key = new_key(pem);
    std::string path = dir.join("key.pem");
    mode_t old = umask(0);
    dir.write("key.pem", "stale content that must go");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    int rc = zv_rsa_write_pem_files(key.get(), path.c_str(), 1, 1, 0);
    umask(old);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(dir.read("key.pem").rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

    char found[ZV_RSA_PEM_SIZE];
    ASSERT_EQ(zv_rsa_find_public_key(path.c_str(), found), 0);
    EXPECT_STREQ(found, pem);
    EVP_PKEY *back = nullptr;
    ASSERT_EQ(zv_rsa_read_private_key(path.c_str(), &back), 0);
    EXPECT_EQ(EVP_PKEY_eq(back, key.get()), 1);
    EVP_PKEY_free(back);

    EXPECT_EQ(zv_rsa_find_public_key(dir.join("none").c_str(), found), EINVAL);
    dir.write("bad.pem.pub", "garbage");
    EXPECT_EQ(zv_rsa_find_public_key(dir.join("bad.pem").c_str(), found), EINVAL);

    // A symbolic link in place of the key file is replaced, not followed.
    dir.write("target", "keep");
    ASSERT_EQ(symlink(dir.join("target").c_str(), dir.join("link.pem").c_str()), 0);
    ASSERT_EQ(zv_rsa_write_pem_files(key.get(), dir.join("link.pem").c_str(), 0, 1, 0), 0);
    EXPECT_EQ(dir.read("target"), "keep");
}

TEST(RsaBearerTest, NewKeyPairIsMadeWrittenAndUsed) {
    zvtest::TempDir dir;
    zvtest::StderrCapture err;
    StdinFeed in("");
    std::string path = dir.join("ak.pem");
    int create = 0, write_pub = 0;
    char *sig = nullptr, *pub = nullptr;
    ASSERT_EQ(zv_rsa_bearer_sign("payload", "ak1", path.c_str(), nullptr, 0, &create, &write_pub,
                                 &sig, &pub, 1024, EVP_sha256(), nullptr),
              0);
    EXPECT_EQ(create, 1);
    EXPECT_EQ(write_pub, 1);
    ASSERT_NE(sig, nullptr);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(verify("payload", pub, sig), 0);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(dir.read("ak.pem.pub"), std::string(pub));
    EXPECT_NE(err.stop().find("Generating new keypair."), std::string::npos);
    free(sig);
    free(pub);
}

TEST(RsaBearerTest, ExistingMatchingPairSignsWithoutQuestions) {
    zvtest::TempDir dir;
    char pem[ZV_RSA_PEM_SIZE];
    key_ptr key = new_key(pem);
    std::string path = dir.join("ak.pem");
    ASSERT_EQ(zv_rsa_write_pem_files(key.get(), path.c_str(), 1, 1, 0), 0);

    zvtest::StderrCapture err;
    StdinFeed in("");
    int create = 0, write_pub = 1;
    char *sig = nullptr, *pub = nullptr;
    ASSERT_EQ(zv_rsa_bearer_sign("payload", "ak1", path.c_str(), pem, strlen(pem), &create,
                                 &write_pub, &sig, &pub, 1024, EVP_sha256(), nullptr),
              0);
    EXPECT_EQ(create, 0);
    EXPECT_EQ(write_pub, 0);
    EXPECT_EQ(verify("payload", pem, sig), 0);
    std::string text = err.stop();
    EXPECT_NE(text.find("Using private key: " + path), std::string::npos);
    EXPECT_EQ(text.find("Y/N"), std::string::npos);
    free(sig);
    free(pub);
}

TEST(RsaBearerTest, AnswersDecide) {
    zvtest::TempDir dir;
    char pem[ZV_RSA_PEM_SIZE], other[ZV_RSA_PEM_SIZE];
    key_ptr key = new_key(pem);
    key_ptr key2 = new_key(other);
    std::string path = dir.join("ak.pem");
    ASSERT_EQ(zv_rsa_write_pem_files(key.get(), path.c_str(), 1, 1, 0), 0);

    struct Case {
        const char *what;
        const char *given;   // public key text the caller holds
        bool remove_private; // sign without a private key file
        const char *answer;
        int rc;
        const char *question;
    } cases[] = {
        {"mismatching public key, refused", other, false, "n\n", EINVAL,
         "The stored public key is invalid. Do you want to overwrite? Y/N: "},
        {"mismatching public key, accepted", other, false, "Y\n", 0,
         "The stored public key is invalid."},
        {"public key but no private key, refused", pem, true, "no\n", EINVAL,
         "A public key exists for access-key ak1, are you sure"},
    };
    for (const Case &k : cases) {
        if (k.remove_private)
            unlink(path.c_str());
        zvtest::StderrCapture err;
        StdinFeed in(k.answer);
        int create = 0, write_pub = 0;
        char *sig = nullptr, *pub = nullptr;
        EXPECT_EQ(zv_rsa_bearer_sign("payload", "ak1", path.c_str(), k.given, strlen(k.given),
                                     &create, &write_pub, &sig, &pub, 1024, EVP_sha256(), nullptr),
                  k.rc)
            << k.what;
        std::string text = err.stop();
        EXPECT_NE(text.find(k.question), std::string::npos) << k.what << ": " << text;
        if (k.rc == 0) {
            // The private key signed; the stored public key now matches it.
            EXPECT_EQ(verify("payload", pem, sig), 0) << k.what;
            EXPECT_EQ(dir.read("ak.pem.pub"), std::string(pem)) << k.what;
        } else {
            EXPECT_EQ(sig, nullptr) << k.what;
        }
        if (k.remove_private) {
            EXPECT_NE(text.find("Will not regenerate a new keypair."), std::string::npos);
        }
        free(sig);
        free(pub);
    }
}

TEST(RsaBearerTest, InvalidPrivateKeyFileSignsNothing) {
    zvtest::TempDir dir;
    dir.write("ak.pem", "not a key");
    zvtest::StderrCapture err;
    StdinFeed in("");
    int create = 0, write_pub = 0;
    char *sig = nullptr, *pub = nullptr;
    EXPECT_EQ(zv_rsa_bearer_sign("payload", "ak1", dir.join("ak.pem").c_str(), nullptr, 0, &create,
                                 &write_pub, &sig, &pub, 1024, EVP_sha256(), nullptr),
              0);
    EXPECT_EQ(sig, nullptr);
    EXPECT_NE(err.stop().find("contains an invalid key."), std::string::npos);
}

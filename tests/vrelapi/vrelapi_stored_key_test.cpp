#include "vrelapi_stored_key.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"
#include "zv_path.h"
#include "zv_product.h"

namespace {

// The process mask must not shape a key file's mode.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(umask(mask)) {}
    ~Umask() { umask(old_); }

private:
    mode_t old_;
};

mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using zvtest::names_in;

std::string load(const std::string &path, int *rc) {
    char *pem = nullptr;
    *rc = vrelapi_stored_key_load(path.c_str(), &pem);
    std::string text = pem != nullptr ? pem : "";
    vrelapi_stored_key_free(pem);
    return text;
}

// Bits of the DSA key in |pem|, 0 when it is none.
int dsa_bits(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char *>(""));
    int bits =
        key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA ? EVP_PKEY_get_bits(key) : 0;
    EVP_PKEY_free(key);
    BIO_free(bio);
    return bits;
}

std::string pem_of(EVP_PKEY *key, const char *cipher_pass) {
    BIO *bio = BIO_new(BIO_s_mem());
    const EVP_CIPHER *cipher = cipher_pass != nullptr ? EVP_aes_128_cbc() : nullptr;
    PEM_write_bio_PrivateKey_traditional(
        bio, key, cipher, reinterpret_cast<unsigned char *>(const_cast<char *>(cipher_pass)),
        cipher_pass != nullptr ? static_cast<int>(strlen(cipher_pass)) : 0, nullptr, nullptr);
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(len));
    BIO_free(bio);
    return text;
}

class StoredKey : public ::testing::Test {
protected:
    zvtest::TempDir dir;
    zvtest::LogCapture logs;
    std::string key_path() const { return dir.join(VRELAPI_STORED_KEY_FILE); }
};

} // namespace

TEST_F(StoredKey, FirstUseInstallsAnOwnerOnlyDsaKeyOfTheStoredForm) {
    Umask mask(0);
    int rc = -1;
    std::string pem = load(key_path(), &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(0600, mode_of(key_path()));
    EXPECT_EQ(0u, pem.rfind("-----BEGIN DSA PRIVATE KEY-----\n", 0));
    const std::string end = "\n-----END DSA PRIVATE KEY-----";
    ASSERT_GT(pem.size(), end.size());
    EXPECT_EQ(end, pem.substr(pem.size() - end.size()));
    EXPECT_EQ(11, std::count(pem.begin(), pem.end(), '\n')); // 12 lines, no final line end
    EXPECT_NEAR(667.0, static_cast<double>(pem.size()), 8.0);
    EXPECT_EQ(1024, dsa_bits(pem));
    EXPECT_TRUE(logs.contains("Stored a new key in " + key_path()));
    // Nothing but the key is left in the folder.
    EXPECT_EQ(std::vector<std::string>{VRELAPI_STORED_KEY_FILE}, names_in(dir.path()));
}

TEST_F(StoredKey, AnInstalledKeyStaysAndEachInstallationHasItsOwn) {
    ASSERT_EQ(0, vrelapi_stored_key_install(key_path().c_str()));
    int rc = -1;
    std::string first = load(key_path(), &rc);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, vrelapi_stored_key_install(key_path().c_str()));
    EXPECT_EQ(first, load(key_path(), &rc));

    zvtest::TempDir other;
    std::string elsewhere = load(other.join(VRELAPI_STORED_KEY_FILE), &rc);
    ASSERT_EQ(0, rc);
    EXPECT_NE(first, elsewhere);
}

TEST_F(StoredKey, ConcurrentFirstUsesAgreeOnOneKey) {
    std::vector<std::string> seen(6);
    std::vector<int> codes(seen.size(), -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); i++)
        threads.emplace_back([&, i] { seen[i] = load(key_path(), &codes[i]); });
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(0, codes[i]) << i;
        EXPECT_EQ(seen[0], seen[i]) << i;
    }
    EXPECT_EQ(std::vector<std::string>{VRELAPI_STORED_KEY_FILE}, names_in(dir.path()));
}

TEST_F(StoredKey, KeyFilesThatHoldNoUsableKeyAreRefused) {
    EVP_PKEY *rsa = EVP_RSA_gen(1024);
    ASSERT_NE(nullptr, rsa);
    std::string rsa_pem = pem_of(rsa, nullptr);
    EVP_PKEY_free(rsa);
    ASSERT_EQ(0, vrelapi_stored_key_install(dir.join("dsa").c_str()));
    int rc = -1;
    std::string dsa_pem = load(dir.join("dsa"), &rc);
    ASSERT_EQ(0, rc);
    BIO *bio = BIO_new_mem_buf(dsa_pem.data(), static_cast<int>(dsa_pem.size()));
    EVP_PKEY *dsa = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char *>(""));
    BIO_free(bio);
    ASSERT_NE(nullptr, dsa);
    std::string encrypted_pem = pem_of(dsa, "a pass phrase");
    EVP_PKEY_free(dsa);

    struct Case {
        const char *name;
        std::string content;
        int rc;
    } cases[] = {
        {"empty", "", EINVAL},
        {"garbage", "not a key\n", EINVAL},
        {"an RSA key", rsa_pem, EINVAL},
        {"an encrypted DSA key", encrypted_pem, EINVAL},
        {"a NUL inside", dsa_pem.substr(0, 40) + std::string(1, '\0') + dsa_pem.substr(40), EINVAL},
        {"too big", std::string(VRELAPI_STORED_KEY_MAX_FILE + 1, 'k'), EFBIG},
    };
    for (const Case &c : cases) {
        dir.write(c.name, c.content);
        EXPECT_EQ(c.rc, (load(dir.join(c.name), &rc), rc)) << c.name;
        EXPECT_EQ(c.content, dir.read(c.name)) << c.name; // never replaced
    }
    EXPECT_EQ(EISDIR, (load(dir.path(), &rc), rc));
    EXPECT_EQ(ENOENT, (load(dir.join("missing/" VRELAPI_STORED_KEY_FILE), &rc), rc));
    dir.write("plain", "x");
    EXPECT_EQ(ENOTDIR, (load(dir.join("plain/" VRELAPI_STORED_KEY_FILE), &rc), rc));
    char *pem = nullptr;
    EXPECT_EQ(EINVAL, vrelapi_stored_key_load(nullptr, &pem));
    EXPECT_EQ(EINVAL, vrelapi_stored_key_load("", &pem));
    EXPECT_EQ(EINVAL, vrelapi_stored_key_load(key_path().c_str(), nullptr));
    EXPECT_EQ(nullptr, pem);
}

TEST_F(StoredKey, WritesAreOwnerOnlyFromTheStartAndReplaceWhole) {
    Umask mask(0);
    struct Case {
        const char *name;
        const char *before;      // nullptr: nothing there
        const char *link_target; // a symbolic link to this file instead
    } cases[] = {
        {"new", nullptr, nullptr},
        {"replaces a world-readable file", "old contents that are longer than the key", nullptr},
        {"replaces a link", nullptr, "target"},
    };
    for (const Case &c : cases) {
        std::string path = dir.join(c.name);
        if (c.before != nullptr) {
            dir.write(c.name, c.before);
            chmod(path.c_str(), 0666);
        }
        if (c.link_target != nullptr) {
            dir.write(c.link_target, "untouched");
            ASSERT_EQ(0, symlink(dir.join(c.link_target).c_str(), path.c_str()));
        }
        ASSERT_EQ(0, vrelapi_stored_key_write(path.c_str(), "KEY TEXT")) << c.name;
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st)) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(0600u, st.st_mode & 07777u) << c.name;
        EXPECT_EQ("KEY TEXT", dir.read(c.name)) << c.name;
        if (c.link_target != nullptr) {
            EXPECT_EQ("untouched", dir.read(c.link_target));
        }
    }
    std::vector<std::string> expected = {"new", "replaces a link", "replaces a world-readable file",
                                         "target"};
    EXPECT_EQ(expected, names_in(dir.path()));
}

TEST_F(StoredKey, AFailedWriteLeavesNothingBehind) {
    EXPECT_EQ(ENOENT, vrelapi_stored_key_write(dir.join("missing/key").c_str(), "K"));
    ASSERT_EQ(0, mkdir(dir.join("folder").c_str(), 0700));
    ASSERT_EQ(0, mkdir(dir.join("folder/sub").c_str(), 0700));
    // A folder in the way cannot be replaced by a file.
    EXPECT_NE(0, vrelapi_stored_key_write(dir.join("folder/sub").c_str(), "K"));
    EXPECT_EQ(std::vector<std::string>{"sub"}, names_in(dir.join("folder")));
    EXPECT_EQ(EINVAL, vrelapi_stored_key_write(nullptr, "K"));
    EXPECT_EQ(EINVAL, vrelapi_stored_key_write("", "K"));
    EXPECT_EQ(EINVAL, vrelapi_stored_key_write(dir.join("k").c_str(), nullptr));
}

TEST(StoredKeyPath, TheKeyFileLivesInTheProductTreesEtcFolder) {
    char path[ZV_PATH_MAX];
    ASSERT_EQ(0, vrelapi_stored_key_path(path, sizeof(path)));
    char exe[ZV_PATH_MAX], etc[ZV_PATH_MAX], want[ZV_PATH_MAX];
    ASSERT_GE(zv_path_executable_path(exe, sizeof(exe)), 0);
    ASSERT_GE(zv_path_etc_dir(exe, etc, sizeof(etc)), 0);
    ASSERT_EQ(0, zv_path_append(etc, VRELAPI_STORED_KEY_FILE, want, sizeof(want)));
    EXPECT_STREQ(want, path);
    char small[8];
    EXPECT_EQ(EBUFFER, vrelapi_stored_key_path(small, sizeof(small)));
    EXPECT_STREQ("", small);
    EXPECT_EQ(EINVAL, vrelapi_stored_key_path(nullptr, 10));
}

#import "ZVPlinxPrivateKey.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/objc_test_support.h"
#include "support/temp_dir.h"
#include "vrelapi_stored_key.h"
#include "zv_path.h"

using zvtest::str;

namespace {

NSString *ns(const std::string &s) {
    return [NSString stringWithUTF8String:s.c_str()];
}

// The process mask must not shape a written key's mode.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(umask(mask)) {}
    ~Umask() { umask(old_); }

private:
    mode_t old_;
};

class ZVPlinxPrivateKeyTest : public zvtest::ObjCTest {
protected:
    zvtest::TempDir dir;

    ZVPlinxPrivateKey *key() {
        return [[[ZVPlinxPrivateKey alloc] initWithKeyFile:ns(dir.join("install/key.pem"))]
            autorelease];
    }
    void SetUp() override {
        zvtest::ObjCTest::SetUp();
        ASSERT_EQ(0, mkdir(dir.join("install").c_str(), 0700));
    }
};

} // namespace

TEST_F(ZVPlinxPrivateKeyTest, SharedInstanceAndInitialState) {
    ZVPlinxPrivateKey *shared = [ZVPlinxPrivateKey sharedKey];
    ASSERT_NE(nil, shared);
    EXPECT_EQ(shared, [ZVPlinxPrivateKey sharedKey]);
    EXPECT_EQ(nil, [shared path]);
    EXPECT_EQ("", str([shared passphrase]));
    char installation[ZV_PATH_MAX];
    ASSERT_EQ(0, vrelapi_stored_key_path(installation, sizeof(installation)));
    EXPECT_EQ(installation, str([shared keyFile]));

    ZVPlinxPrivateKey *own = key();
    EXPECT_EQ(nil, [own path]);
    EXPECT_EQ("", str([own passphrase]));
    EXPECT_EQ(dir.join("install/key.pem"), str([own keyFile]));
}

TEST_F(ZVPlinxPrivateKeyTest, WritesTheInstallationsKeyOwnerOnly) {
    Umask mask(0);
    ZVPlinxPrivateKey *k = key();
    struct Case {
        const char *name;
        bool existing; // a world-readable file stands there already
    } cases[] = {{"first.pem", false}, {"again.pem", true}};
    for (const Case &c : cases) {
        std::string target = dir.join(c.name);
        if (c.existing) {
            dir.write(c.name, "old");
            chmod(target.c_str(), 0644);
        }
        NSError *error = nil;
        EXPECT_TRUE([k writeToDisk:ns(target) error:&error]) << c.name;
        EXPECT_EQ(nil, error) << c.name;
        EXPECT_EQ(target, str([k path])) << c.name;
        struct stat st;
        ASSERT_EQ(0, stat(target.c_str(), &st)) << c.name;
        EXPECT_EQ(0600u, st.st_mode & 07777u) << c.name;

        // What was written is the installation's key, in its stored form.
        char *pem = nullptr;
        ASSERT_EQ(0, vrelapi_stored_key_load(dir.join("install/key.pem").c_str(), &pem));
        EXPECT_EQ(std::string(pem), dir.read(c.name)) << c.name;
        vrelapi_stored_key_free(pem);
        std::string text = dir.read(c.name);
        EXPECT_EQ(0u, text.rfind("-----BEGIN DSA PRIVATE KEY-----\n", 0)) << c.name;
        EXPECT_NE('\n', text.back()) << c.name;
    }
    struct stat st;
    ASSERT_EQ(0, stat(dir.join("install/key.pem").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777u);
}

TEST_F(ZVPlinxPrivateKeyTest, FailuresReportTheSystemsError) {
    struct Case {
        const char *name;
        std::string target;
        NSString *keyFile; // nil: the fixture's
        long code;
    } cases[] = {
        {"missing folder", dir.join("no/such/key.pem"), nil, ENOENT},
        {"key file in a missing folder", dir.join("out.pem"), ns(dir.join("gone/key.pem")), ENOENT},
        {"key file without a key", dir.join("out2.pem"), ns(dir.join("garbage")), EINVAL},
    };
    dir.write("garbage", "no key here");
    for (const Case &c : cases) {
        ZVPlinxPrivateKey *k =
            c.keyFile != nil ? [[[ZVPlinxPrivateKey alloc] initWithKeyFile:c.keyFile] autorelease]
                             : key();
        NSError *error = nil;
        EXPECT_FALSE([k writeToDisk:ns(c.target) error:&error]) << c.name;
        ASSERT_NE(nil, error) << c.name;
        EXPECT_EQ(NSPOSIXErrorDomain, [error domain]) << c.name;
        EXPECT_EQ(c.code, [error code]) << c.name;
        EXPECT_GT([[error localizedDescription] length], 0u) << c.name;
        EXPECT_EQ(c.target, str([k path])) << c.name;
        EXPECT_FALSE(access(c.target.c_str(), F_OK) == 0) << c.name;
        EXPECT_FALSE([k writeToDisk:ns(c.target) error:NULL]) << c.name;
    }
    EXPECT_EQ("no key here", dir.read("garbage"));
}

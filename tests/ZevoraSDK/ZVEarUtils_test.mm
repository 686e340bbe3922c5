#import "ZVEarUtils.h"

#include <Block.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#import "ZVLog.h"
#include "support/objc_test_support.h"
#include "support/protected_files.h"
#include "support/temp_dir.h"
#include "support/vrelcrypto_fixture.h"

using zvtest::bytes;
using zvtest::str;

namespace {

NSString *ns(const std::string &s) {
    return [NSString stringWithUTF8String:s.c_str()];
}

// Collects the paths a did-decrypt block is called with.
class Calls {
public:
    Calls() {
        std::vector<std::string> *into = &paths;
        block_ = Block_copy(^(NSString *p) {
          into->push_back(zvtest::str(p));
        });
    }
    ~Calls() { Block_release(block_); }
    Calls(const Calls &) = delete;
    Calls &operator=(const Calls &) = delete;

    ZVEarUtilsDidDecryptBlock block() const { return block_; }
    std::vector<std::string> sorted() const {
        std::vector<std::string> s = paths;
        std::sort(s.begin(), s.end());
        return s;
    }

    std::vector<std::string> paths;

private:
    ZVEarUtilsDidDecryptBlock block_ = nil;
};

class ZVEarUtilsTest : public zvtest::ObjCTest {
protected:
    void SetUp() override {
        zvtest::ObjCTest::SetUp();
        logs_ = [[ZVTestLogBackend alloc] init];
        saved_backend_ = [[[ZVLog defaultLog] logBackend] retain];
        [[ZVLog defaultLog] setLogBackend:logs_];
        saved_level_ = ZL_EARU.level;
        ZVLogSetLevel(&ZL_EARU, ZVLogLevelDebug);
    }
    void TearDown() override {
        ZVLogSetLevel(&ZL_EARU, saved_level_);
        [[ZVLog defaultLog] setLogBackend:saved_backend_];
        [saved_backend_ release];
        [logs_ release];
        zvtest::ObjCTest::TearDown();
    }

    std::string path(const std::string &rel) const { return dir_.join(rel); }
    NSString *nspath(const std::string &rel) const { return ns(dir_.join(rel)); }
    bytes contents(const std::string &rel) const {
        bytes b;
        zvtest::read_file(path(rel), &b);
        return b;
    }
    void make_dir(const std::string &rel) const { mkdir(path(rel).c_str(), 0755); }
    size_t logged(const std::string &needle) const { return [logs_ countContaining:needle]; }

    zvtest::TempDir dir_;
    ZVTestLogBackend *logs_ = nil;

private:
    id<ZVLogBackend> saved_backend_ = nil;
    int saved_level_ = 1;
};

// The error's domain, code and description.
void expect_error(NSError *error, int code, const std::string &description) {
    ASSERT_TRUE(error != nil);
    EXPECT_EQ(str([error domain]), str(ZVEarUtilsErrorDomain));
    EXPECT_EQ([error code], code);
    EXPECT_EQ(str([error localizedDescription]), description);
}

} // namespace

// ---- One file ----

TEST_F(ZVEarUtilsTest, DecryptsAFileNextToItselfAndRemovesTheEncryptedOne) {
    const mode_t modes[] = {0644, 0600, 0640, 0755};
    int i = 0;
    for (mode_t mode : modes) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << mode);
        std::string plain_name = "report" + std::to_string(i++) + ".txt";
        std::string enc_name = plain_name + ".zevora-env";
        bytes plain = zvtest::pattern(100000 + i, 30 + i);
        ASSERT_TRUE(zvtest::write_protected(path(enc_name), plain, "pass word", mode));
        Calls calls;
        NSError *error = nil;
        EXPECT_TRUE([ZVEarUtils decryptFile:nspath(enc_name)
                                 passphrase:@"pass word"
                                      error:&error
                            didDecryptBlock:calls.block()]);
        EXPECT_TRUE(error == nil);
        EXPECT_EQ(contents(plain_name), plain);
        EXPECT_EQ(zvtest::file_mode(path(plain_name)), static_cast<int>(mode));
        EXPECT_FALSE(zvtest::exists(path(enc_name)));
        EXPECT_EQ(calls.paths, std::vector<std::string>{path(enc_name)});
        EXPECT_EQ(logged("(EARU/I) Decrypting '" + path(enc_name) + "' to '" + path(plain_name) +
                         "'...."),
                  1u);
    }
    EXPECT_EQ(logged("(EARU/I) Success"), std::size(modes));
    EXPECT_EQ(zvtest::list_dir(dir_.path()).size(), std::size(modes));
}

TEST_F(ZVEarUtilsTest, DecryptPathTakesAFileOrADirectory) {
    bytes one = zvtest::pattern(1000, 1), two = zvtest::pattern(2000, 2);
    ASSERT_TRUE(zvtest::write_protected(path("one.zevora-env"), one, "pw"));
    make_dir("tree");
    ASSERT_TRUE(zvtest::write_protected(path("tree/two.zevora-env"), two, "pw"));
    Calls calls;
    NSError *error = nil;
    EXPECT_TRUE([ZVEarUtils decryptPath:nspath("one.zevora-env")
                             passphrase:@"pw"
                                  error:&error
                        didDecryptBlock:calls.block()]);
    EXPECT_TRUE([ZVEarUtils decryptPath:nspath("tree")
                             passphrase:@"pw"
                                  error:&error
                        didDecryptBlock:calls.block()]);
    EXPECT_TRUE(error == nil);
    EXPECT_EQ(contents("one"), one);
    EXPECT_EQ(contents("tree/two"), two);
    EXPECT_EQ(calls.sorted(),
              (std::vector<std::string>{path("one.zevora-env"), path("tree/two.zevora-env")}));
}

// A failure returns NO with its error; the encrypted file and whatever stood
// at the plain name stay as they were.
TEST_F(ZVEarUtilsTest, FailuresReturnTheirErrorAndChangeNothing) {
    bytes plain = zvtest::pattern(300000, 5);
    bytes stream = zvtest::protect_bytes(plain, "right", path("scratch"));
    ASSERT_EQ(stream.size(), plain.size() + 120);
    bytes corrupt = stream;
    corrupt[corrupt.size() - 3] ^= 0x40; // inside the magic

    struct Case {
        const char *name;
        bytes data;      // the encrypted file
        bytes side_file; // its chain beside it, when not empty
        NSString *pass;
        int code;
        const char *description;
    } cases[] = {
        {"wrong pass phrase", stream, {}, @"wrong", 5, "bad passphrase"},
        {"corrupt", corrupt, {}, @"right", 4, "file corrupt"},
        {"not encrypted", plain, {}, @"right", 4, "file corrupt"},
        {"data area cut short", bytes(stream.begin(), stream.begin() + 150000),
         bytes(stream.begin() + 300000, stream.end()), @"right", 3, "could not open source file"},
    };
    const bytes earlier = zvtest::to_bytes("the plain file from before");
    int n = 0;
    for (const Case &c : cases) {
        for (bool counterpart : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (counterpart ? ", counterpart" : ""));
            std::string sub = "c" + std::to_string(n++);
            make_dir(sub);
            std::string enc = sub + "/data.bin.zevora-env", dst = sub + "/data.bin";
            ASSERT_TRUE(zvtest::write_file(path(enc), c.data, 0640));
            if (!c.side_file.empty()) {
                ASSERT_TRUE(zvtest::write_file(path(enc) + ".zev-meta", c.side_file));
            }
            if (counterpart) {
                ASSERT_TRUE(zvtest::write_file(path(dst), earlier, 0600));
            }
            std::vector<std::string> before = zvtest::list_dir(path(sub));
            Calls calls;
            NSError *error = nil;
            // With a counterpart only a direct call reaches the file: the walk skips it.
            EXPECT_FALSE([ZVEarUtils decryptFile:nspath(enc)
                                      passphrase:c.pass
                                           error:&error
                                 didDecryptBlock:calls.block()]);
            expect_error(error, c.code, c.description);
            EXPECT_TRUE(calls.paths.empty());
            EXPECT_EQ(zvtest::list_dir(path(sub)), before);
            EXPECT_EQ(contents(enc), c.data);
            if (counterpart) {
                EXPECT_EQ(contents(dst), earlier);
                EXPECT_EQ(zvtest::file_mode(path(dst)), 0600);
            }
        }
    }
    EXPECT_EQ(logged("(EARU/E) Decrypt failed: "), 2 * std::size(cases));
}

TEST_F(ZVEarUtilsTest, AFailedWriteKeepsBothFiles) {
    bytes plain = zvtest::pattern(400000, 6);
    ASSERT_TRUE(zvtest::write_protected(path("big.zevora-env"), plain, "pw"));
    bytes stored = contents("big.zevora-env");
    const bytes earlier = zvtest::to_bytes("plain file to keep");
    ASSERT_TRUE(zvtest::write_file(path("big"), earlier));
    NSError *error = nil;
    BOOL ok;
    {
        // As on a full disk: only part of the plain text fits.
        zvtest::FileSizeLimit limit(150000);
        ASSERT_TRUE(limit.ok());
        ok = [ZVEarUtils decryptFile:nspath("big.zevora-env")
                          passphrase:@"pw"
                               error:&error
                     didDecryptBlock:nil];
    }
    EXPECT_FALSE(ok);
    expect_error(error, 2, "could not open destination file for writing");
    EXPECT_EQ(contents("big.zevora-env"), stored);
    EXPECT_EQ(contents("big"), earlier);
    EXPECT_EQ(zvtest::list_dir(dir_.path()), (std::vector<std::string>{"big", "big.zevora-env"}));
}

TEST_F(ZVEarUtilsTest, DestinationsThatCannotBeWritten) {
    bytes plain = zvtest::pattern(3000, 7);
    ASSERT_TRUE(zvtest::write_protected(path("s.zevora-env"), plain, "pw"));
    bytes stored = contents("s.zevora-env");
    // The source itself: decrypting over it and then removing it would lose both.
    const std::string destinations[] = {path("missing/s"), path("s.zevora-env")};
    for (const std::string &dst : destinations) {
        SCOPED_TRACE(dst);
        NSError *error = nil;
        EXPECT_FALSE([ZVEarUtils decryptFile:nspath("s.zevora-env")
                                 destination:ns(dst)
                                  passphrase:@"pw"
                                       error:&error
                             didDecryptBlock:nil]);
        expect_error(error, 2, "could not open destination file for writing");
        EXPECT_EQ(contents("s.zevora-env"), stored);
    }
    EXPECT_EQ(zvtest::list_dir(dir_.path()), std::vector<std::string>{"s.zevora-env"});
}

TEST_F(ZVEarUtilsTest, APathWithoutTheSuffixIsRefused) {
    ASSERT_TRUE(zvtest::write_file(path("notes.txt"), zvtest::to_bytes("plain notes")));
    ASSERT_TRUE(zvtest::write_protected(path("archive.zevora"), zvtest::pattern(500), "pw"));
    ASSERT_TRUE(zvtest::write_protected(path("x.zevora-env.bak"), zvtest::pattern(500), "pw"));
    std::vector<std::string> before = zvtest::list_dir(dir_.path());
    const char *names[] = {"notes.txt", "archive.zevora", "x.zevora-env.bak", "absent"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const std::string description = "File '" + path(name) + "' does not end in '.zevora-env'";
        Calls calls;
        NSError *error = nil;
        EXPECT_FALSE([ZVEarUtils decryptFile:nspath(name)
                                  passphrase:@"pw"
                                       error:&error
                             didDecryptBlock:calls.block()]);
        expect_error(error, 1, description);
        error = nil;
        EXPECT_FALSE([ZVEarUtils decryptPath:nspath(name)
                                  passphrase:@"pw"
                                       error:&error
                             didDecryptBlock:calls.block()]);
        expect_error(error, 1, description);
        EXPECT_TRUE(calls.paths.empty());
    }
    EXPECT_EQ(zvtest::list_dir(dir_.path()), before);
    EXPECT_EQ(contents("notes.txt"), zvtest::to_bytes("plain notes"));
}

TEST_F(ZVEarUtilsTest, NoErrorPointerIsFine) {
    ASSERT_TRUE(zvtest::write_protected(path("n.zevora-env"), zvtest::pattern(500), "pw"));
    EXPECT_FALSE([ZVEarUtils decryptFile:nspath("n.zevora-env")
                              passphrase:@"other"
                                   error:NULL
                         didDecryptBlock:nil]);
    EXPECT_EQ(logged("(EARU/E) Decrypt failed: "), 1u);
    EXPECT_FALSE([ZVEarUtils decryptFile:nspath("n.txt")
                              passphrase:@"pw"
                                   error:NULL
                         didDecryptBlock:nil]);
    EXPECT_TRUE(zvtest::exists(path("n.zevora-env")));
}

// ---- Directory trees ----

TEST_F(ZVEarUtilsTest, DecryptsATreeAndLeavesFilesWithCounterpartsAlone) {
    make_dir("top");
    make_dir("top/sub");
    make_dir("top/sub/deeper");
    make_dir("top/odd.zevora-env"); // a directory, whatever its name
    struct File {
        const char *encrypted;
        const char *plain;
        mode_t mode;
    } files[] = {
        {"top/a.txt.zevora-env", "top/a.txt", 0644},
        {"top/sub/b.bin.zevora-env", "top/sub/b.bin", 0600},
        {"top/sub/deeper/c.zevora-env", "top/sub/deeper/c", 0755},
        {"top/odd.zevora-env/e.zevora-env", "top/odd.zevora-env/e", 0640},
    };
    std::vector<bytes> plains;
    int i = 0;
    for (const File &f : files) {
        plains.push_back(zvtest::pattern(70000 + 1000 * i, 40 + i));
        ASSERT_TRUE(zvtest::write_protected(path(f.encrypted), plains.back(), "tree pw", f.mode));
        i++;
    }
    // Left alone: a plain file, and an encrypted file whose counterpart exists.
    const bytes notes = zvtest::to_bytes("notes"), kept = zvtest::to_bytes("decrypted before");
    ASSERT_TRUE(zvtest::write_file(path("top/notes.txt"), notes));
    ASSERT_TRUE(
        zvtest::write_protected(path("top/sub/d.txt.zevora-env"), zvtest::pattern(900), "tree pw"));
    ASSERT_TRUE(zvtest::write_file(path("top/sub/d.txt"), kept));
    bytes d_stored = contents("top/sub/d.txt.zevora-env");
    // A link back up the tree is not walked into.
    ASSERT_EQ(symlink("..", path("top/sub/loop").c_str()), 0);

    EXPECT_TRUE([ZVEarUtils directoryHasEncryptedContent:nspath("top")]);
    Calls calls;
    NSError *error = nil;
    EXPECT_TRUE([ZVEarUtils decryptDirectory:nspath("top")
                                  passphrase:@"tree pw"
                                       error:&error
                             didDecryptBlock:calls.block()]);
    EXPECT_TRUE(error == nil);

    std::vector<std::string> expected_calls;
    i = 0;
    for (const File &f : files) {
        SCOPED_TRACE(f.encrypted);
        EXPECT_EQ(contents(f.plain), plains[i++]);
        EXPECT_EQ(zvtest::file_mode(path(f.plain)), static_cast<int>(f.mode));
        EXPECT_FALSE(zvtest::exists(path(f.encrypted)));
        expected_calls.push_back(path(f.encrypted));
    }
    std::sort(expected_calls.begin(), expected_calls.end());
    EXPECT_EQ(calls.sorted(), expected_calls);
    EXPECT_EQ(contents("top/notes.txt"), notes);
    EXPECT_EQ(contents("top/sub/d.txt"), kept);
    EXPECT_EQ(contents("top/sub/d.txt.zevora-env"), d_stored);
    EXPECT_EQ(logged("(EARU/D) Enumerating directory: " + path("top")), 1u);
    EXPECT_EQ(logged("(EARU/D) Skipping '" + path("top/sub/d.txt.zevora-env") +
                     "', decrypted counterpart is present"),
              1u);
    EXPECT_EQ(logged("(EARU/D) Skipping '" + path("top/odd.zevora-env") + "', path is a directory"),
              1u);
    EXPECT_EQ(logged("(EARU/D) Skipping '" + path("top/notes.txt") + "', path is not encrypted"),
              1u);

    // What is left has its counterpart everywhere.
    EXPECT_FALSE([ZVEarUtils directoryHasEncryptedContent:nspath("top")]);
    EXPECT_TRUE([ZVEarUtils decryptDirectory:nspath("top") passphrase:@"tree pw" error:&error]);
    EXPECT_EQ(contents("top/sub/d.txt"), kept);
}

// The first failure ends the walk with its error; each other file is either
// decrypted completely or untouched.
TEST_F(ZVEarUtilsTest, AWalkStopsAtTheFirstFailure) {
    make_dir("w");
    make_dir("w/sub");
    const char *good[] = {"w/g1.zevora-env", "w/sub/g2.zevora-env", "w/sub/g3.zevora-env"};
    std::vector<bytes> plains;
    int i = 0;
    for (const char *g : good) {
        plains.push_back(zvtest::pattern(5000, 50 + i++));
        ASSERT_TRUE(zvtest::write_protected(path(g), plains.back(), "pw"));
    }
    ASSERT_TRUE(
        zvtest::write_protected(path("w/sub/bad.zevora-env"), zvtest::pattern(700), "another pw"));
    bytes bad_stored = contents("w/sub/bad.zevora-env");

    Calls calls;
    NSError *error = nil;
    EXPECT_FALSE([ZVEarUtils decryptDirectory:nspath("w")
                                   passphrase:@"pw"
                                        error:&error
                              didDecryptBlock:calls.block()]);
    expect_error(error, 5, "bad passphrase");
    EXPECT_EQ(contents("w/sub/bad.zevora-env"), bad_stored);
    EXPECT_FALSE(zvtest::exists(path("w/sub/bad")));
    size_t decrypted = 0;
    i = 0;
    for (const char *g : good) {
        SCOPED_TRACE(g);
        std::string enc = g, plain = enc.substr(0, enc.size() - strlen(".zevora-env"));
        if (zvtest::exists(path(plain))) {
            decrypted++;
            EXPECT_EQ(contents(plain), plains[i]);
            EXPECT_FALSE(zvtest::exists(path(enc)));
        } else {
            EXPECT_TRUE(zvtest::exists(path(enc)));
        }
        i++;
    }
    EXPECT_EQ(calls.paths.size(), decrypted);
}

TEST_F(ZVEarUtilsTest, ADirectoryThatCannotBeWalkedIsAnError) {
    ASSERT_TRUE(zvtest::write_file(path("file"), zvtest::to_bytes("x")));
    const char *names[] = {"missing", "file"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        NSError *error = nil;
        EXPECT_FALSE([ZVEarUtils decryptDirectory:nspath(name) passphrase:@"pw" error:&error]);
        expect_error(error, 3, "could not open source file");
    }
}

TEST_F(ZVEarUtilsTest, DirectoryHasEncryptedContent) {
    struct Case {
        const char *name;
        std::vector<const char *> plain_files;
        std::vector<const char *> encrypted_files;
        bool expected;
    } cases[] = {
        {"empty", {}, {}, false},
        {"plain only", {"p/a.txt", "p/b"}, {}, false},
        {"every counterpart present",
         {"p/a.txt", "p/q/b"},
         {"p/a.txt.zevora-env", "p/q/b.zevora-env"},
         false},
        {"one without counterpart",
         {"p/a.txt"},
         {"p/a.txt.zevora-env", "p/q/r/c.zevora-env"},
         true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string top = "h" + std::to_string(n++);
        make_dir(top);
        make_dir(top + "/p");
        make_dir(top + "/p/q");
        make_dir(top + "/p/q/r");
        for (const char *f : c.plain_files)
            ASSERT_TRUE(zvtest::write_file(path(top + "/" + f), zvtest::to_bytes("plain")));
        for (const char *f : c.encrypted_files)
            ASSERT_TRUE(zvtest::write_protected(path(top + "/" + f), zvtest::pattern(64), "pw"));
        EXPECT_EQ(bool([ZVEarUtils directoryHasEncryptedContent:nspath(top)]), c.expected);
        EXPECT_EQ(logged("(EARU/D) Checking path for encrypted content: " + path(top)), 1u);
    }
}

TEST_F(ZVEarUtilsTest, SkipRulesAndEncryptedContent) {
    make_dir("d");
    make_dir("d.zevora-env");
    ASSERT_TRUE(zvtest::write_file(path("plain.txt"), zvtest::to_bytes("p")));
    ASSERT_TRUE(zvtest::write_protected(path("alone.zevora-env"), zvtest::pattern(10), "pw"));
    ASSERT_TRUE(zvtest::write_protected(path("paired.zevora-env"), zvtest::pattern(10), "pw"));
    ASSERT_TRUE(zvtest::write_file(path("paired"), zvtest::to_bytes("p")));
    // A counterpart that is a dangling link still stands in the way.
    ASSERT_TRUE(zvtest::write_protected(path("linked.zevora-env"), zvtest::pattern(10), "pw"));
    ASSERT_EQ(symlink("nowhere", path("linked").c_str()), 0);

    struct Case {
        const char *name;
        bool skip;
        bool encrypted;
        const char *reason; // the skip's log line, when skipped
    } cases[] = {
        {"d", true, false, "path is a directory"},
        {"d.zevora-env", true, false, "path is a directory"},
        {"plain.txt", true, false, "path is not encrypted"},
        {"alone.zevora-env", false, true, nullptr},
        {"paired.zevora-env", true, false, "decrypted counterpart is present"},
        {"linked.zevora-env", true, false, "decrypted counterpart is present"},
        {"absent.zevora-env", false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bool([ZVEarUtils shouldSkipFile:nspath(c.name)]), c.skip);
        EXPECT_EQ(bool([ZVEarUtils fileIsEncryptedContent:nspath(c.name)]), c.encrypted);
        EXPECT_EQ(bool([ZVEarUtils fileIsEncryptedWithNoDecryptedCounterpart:nspath(c.name)]),
                  c.encrypted);
        if (c.reason) {
            EXPECT_EQ(logged("(EARU/D) Skipping '" + path(c.name) + "', " + c.reason), 1u);
        } else {
            EXPECT_EQ(logged("Skipping '" + path(c.name) + "'"), 0u);
        }
    }
}

// ---- Errors ----

TEST_F(ZVEarUtilsTest, ErrorsForCodes) {
    struct Case {
        int code;
        const char *description;
    } cases[] = {
        {1, "internal error"},
        {2, "could not open destination file for writing"},
        {3, "could not open source file"},
        {4, "file corrupt"},
        {5, "bad passphrase"},
        {6, "internal error"},
        {7, "internal error"},
        {-1, "internal error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        NSError *error = nil;
        EXPECT_TRUE([ZVEarUtils populateError:&error forCode:c.code]);
        expect_error(error, c.code, c.description);
        EXPECT_FALSE([ZVEarUtils populateError:NULL forCode:c.code]);
    }
    NSError *untouched = (NSError *)@"sentinel";
    EXPECT_FALSE([ZVEarUtils populateError:&untouched forCode:0]);
    EXPECT_TRUE(untouched == (NSError *)@"sentinel");

    NSError *error = nil;
    EXPECT_TRUE([ZVEarUtils populateInvalidZevoraEnvError:&error forSrc:@"/x/y.txt"]);
    expect_error(error, 1, "File '/x/y.txt' does not end in '.zevora-env'");
    EXPECT_FALSE([ZVEarUtils populateInvalidZevoraEnvError:NULL forSrc:@"/x/y.txt"]);
}

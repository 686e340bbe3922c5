// The local-file provider on real temporary trees: configuration, paths kept
// inside the docroot (symbolic links included), every slot, resume offsets,
// read limits, chunked I/O through the layer, uncached and synchronous I/O.
#include "pvcl_direct.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pvcl.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

namespace {

namespace fs = std::filesystem;

// Returns n repeatable bytes in which position i holds (31 * i + seed) % 251. Because 251 is prime
// and shares no factor with a power of two, chunks do not start alike: 65536 % 251 is 25, so the
// second chunk of 65536 bytes starts 25 * 31 % 251 = 22 steps further on than the first. A chunk
// written to the wrong place therefore shows up in the comparison.
std::string pattern(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) % 251);
    return s;
}

// Environment answers of the application for IO_DIRECT and IO_SYNC.
const char *g_io_direct = nullptr;
// A null pointer stands for a variable that is not set. Tests assign both globals before make(),
// because the provider picks the flags up while the instance is created.
const char *g_io_sync = nullptr;
// Answers through the callback that make() puts into the parameters. An unset or unknown key gives
// ERANGE and leaves buf and *len untouched, and BooleanEnvironmentValues uses that to show that a
// missing variable keeps the flag as it was.
int app_getenv(pvcl_t *, void *, const char *key, char *buf, size_t size, size_t *len) {
    const char *v = strcmp(key, "IO_DIRECT") == 0 ? g_io_direct
                    : strcmp(key, "IO_SYNC") == 0 ? g_io_sync
                                                  : nullptr;
    if (!v)
        return ERANGE;
    // snprintf cuts the value to size - 1 characters if it must, whereas *len below reports the
    // length of the uncut value.
    snprintf(buf, size, "%s", v);
    if (len)
        *len = strlen(v);
    return 0;
}

// Equal contents; on a mismatch the sizes and the first differing offset, not the bytes.
::testing::AssertionResult same(const std::string &got, const std::string &want) {
    if (got == want)
        return ::testing::AssertionSuccess();
    // Where one string is the beginning of the other, the loop stops at the shorter length, so
    // "abc" against "abcd" reports a first difference at 3. The binary contents stay out of the
    // message because they run to megabytes in some tests.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << i;
}

// Holds one provider instance whose docroot is a temporary tree. A test prepares files with dir_,
// calls make(), works through pvcl_ and then checks the result on disk without the provider.
// TearDown runs before the members are destroyed, so the instance is gone before its tree is
// removed.
class PvclDirect : public ::testing::Test {
protected:
    // The two globals outlive a test, so a value left by one test would otherwise turn on direct
    // or synchronous I/O in the next one run by the same process.
    void SetUp() override {
        g_io_direct = nullptr;
        g_io_sync = nullptr;
    }
    // This also runs when a test was skipped before make() or has already disposed of its
    // instance, so it may be handed a null pvcl_.
    void TearDown() override { pvcl_dispose(&pvcl_); }
    // Creates the instance over dir_ unless another root is given. It overwrites pvcl_ without
    // releasing what was there, so a test that wants a second instance calls pvcl_dispose first.
    // The docroot string is local, which leaves p.docroot valid only until make() returns. EXPECT
    // is used because an ASSERT cannot leave a function that returns a value.
    pvcl_t *make(const char *conf = nullptr, const std::string &root = "") {
        pvcl_init_params_t p = {};
        std::string docroot = root.empty() ? dir_.path() : root;
        p.docroot = docroot.c_str();
        p.getenv = app_getenv;
        EXPECT_EQ(pvcl_create(&pvcl_, pvcl_direct_init, &p, conf), 0);
        return pvcl_;
    }
    // The cast holds only for an instance created with pvcl_direct_init, and only after make().
    pvcl_direct_config_t *cfg() { return static_cast<pvcl_direct_config_t *>(pvcl_impl(pvcl_)); }
    // lstat looks at the name itself, so a dangling link counts as existing. fs::exists, which
    // some tests use instead, follows links and would report such a link as absent.
    bool exists(const std::string &rel) {
        struct stat st;
        return lstat(dir_.join(rel).c_str(), &st) == 0;
    }
    // Every name of a listing of |path|, in listing order.
    std::vector<std::string> list(const char *path, int flags) {
        std::vector<std::string> out;
        pvcl_dir_t *d = nullptr;
        int rc = pvcl_dir_open(pvcl_, path, &d, flags);
        EXPECT_EQ(rc, 0) << path;
        if (rc != 0)
            return out;
        char name[PVCL_PATH_MAX];
        // Any nonzero result ends the loop, and the check after it tells the regular end, EDIREND,
        // from a real error. Names gathered before an error are still returned, so the caller's
        // comparison shows how far the listing came.
        while ((rc = pvcl_dir_next(pvcl_, &d, name)) == 0)
            out.push_back(name);
        EXPECT_EQ(rc, EDIREND);
        EXPECT_EQ(pvcl_dir_close(pvcl_, &d), 0);
        return out;
    }
    // Writes |data| as |path| through the I/O layer, chunk by chunk in |order|.
    void write_file(const char *path, const std::string &data, bool reverse = false) {
        // Runs the whole write sequence: open, start at offset 0, then get a buffer, fill it and
        // put it back for each chunk, put a null request as the end mark, and close. A failing
        // ASSERT leaves only this helper and the calling test goes on, so callers compare the file
        // afterwards.
        pvcl_vio_t vio = {};
        ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, path, data.size(), 0, nullptr,
                                                 nullptr, nullptr),
                  0);
        ASSERT_EQ(pvcl_vio_startwrite(pvcl_, &vio, 0), 0);
        uint64_t chunk = vio.chunk_size;
        // Rounds up so that a partial last chunk counts: 327803 bytes in chunks of 65536 give
        // (327803 + 65535) / 65536 = 6. Empty data gives 0, the loop is skipped, and only the end
        // mark is put.
        uint64_t n = (data.size() + chunk - 1) / chunk;
        for (uint64_t k = 0; k < n; k++) {
            // In reverse order k = 0 selects n - 1, so the short last chunk is the first to be
            // written and the file has a hole until the others follow.
            uint64_t i = reverse ? n - 1 - k : k;
            pvcl_vio_req_t req = {};
            req.index = i;
            ASSERT_EQ(vio.get(&vio, &req), 0);
            // Only the last chunk is shorter: with 327803 bytes, index 5 starts at 327680 and
            // leaves 123. The template argument is spelled out because size_t and uint64_t need
            // not be the same type.
            size_t len = std::min<uint64_t>(chunk, data.size() - i * chunk);
            memcpy(req.iov->iov_base, data.data() + i * chunk, len);
            req.iov->iov_len = len;
            ASSERT_EQ(vio.put(&vio, &req), 0);
            // The tests that use this helper start no workers, so this thread has to carry out the
            // queued write itself before it asks for the next buffer.
            ASSERT_EQ(pvcl_do_work(pvcl_), 0);
        }
        // A null request marks the end of the data. EEND is the expected answer here, not a
        // failure.
        ASSERT_EQ(vio.put(&vio, nullptr), EEND);
        ASSERT_EQ(pvcl_do_work(pvcl_), 0);
        ASSERT_EQ(pvcl_vio_close(pvcl_, &vio, 0), 0);
    }
    // Reads |path| back through the I/O layer.
    std::string read_file(const char *path, uint64_t length = 0) {
        // Reads chunk after chunk until one comes back short or get fails. A length of 0 sets no
        // limit. A read error is not reported by itself; it yields a shorter string, which the
        // caller's comparison then catches.
        pvcl_vio_t vio = {};
        EXPECT_EQ(pvcl_vio_openread_synchronous(pvcl_, &vio, path, length), 0);
        std::string got;
        for (uint64_t i = 0; vio.lv; i++) {
            pvcl_vio_req_t req = {};
            req.index = i;
            // This is the regular way out when the file size is an exact multiple of the chunk
            // size, since no short chunk tells the loop to stop.
            if (vio.get(&vio, &req) != 0)
                break;
            size_t n = req.iov->iov_len;
            got.append(static_cast<char *>(req.iov->iov_base), n);
            vio.put(&vio, &req);
            // A chunk that is not full is the last one: 200000 bytes in chunks of 65536 end with
            // index 3, which holds 3392 bytes. The check uses n, saved earlier, because the buffer
            // has already been handed back by put.
            if (n < vio.chunk_size)
                break;
        }
        pvcl_vio_close(pvcl_, &vio, 0);
        return got;
    }
    // dir_ is the docroot of most instances. outside_ is a separate tree that links lead to, where
    // tests check that the provider has neither created nor removed anything.
    zvtest::TempDir dir_;
    zvtest::TempDir outside_;
    pvcl_t *pvcl_ = nullptr;
};

// ---- Configuration ---------------------------------------------------------------

struct ConfCase {
    const char *text;
    int rc;
    uint32_t dir_mode; // 0: the default
    // Works like dir_mode: 0 means that the default derived from the umask is expected.
    uint32_t file_mode;
    int exit_on_error;
    int fail_on_attr_error;
    const char *docroot;
    // Part of a message that has to be logged. The check is skipped for an empty text, so such a
    // row does not claim that the log stayed silent.
    const char *log;
};

// Modes in the text are decimal, so 493 is 0755 and 384 is 0600. Both '&' and ';' separate pairs,
// and %20 is decoded in values. Boolean values here are case sensitive, so "YES" leaves
// exit_on_error at 0, unlike the environment variables, which accept "Yes". An unknown key only
// warns, whereas malformed text or an unknown user fails the read.
TEST(PvclDirectConf, ConfigurationTexts) {
    const ConfCase cases[] = {
        {"dir_creation_mode=493&exit_on_error=yes", 0, 493, 0, 1, 0, "", ""},
        {"file_creation_mode=384;fail_on_attr_error=true", 0, 0, 384, 0, 1, "", ""},
        {"exit_on_error=YES", 0, 0, 0, 0, 0, "", ""},
        {"docroot=/srv/in%20box", 0, 0, 0, 0, 0, "/srv/in box", ""},
        {"speed=3", 0, 0, 0, 0, 0, "", "Warning: Unsupported key in config: speed"},
        {"a&b=1", EINVAL, 0, 0, 0, 0, "", "Malformed config string"},
        {"a=1&", EINVAL, 0, 0, 0, 0, "", "Malformed config string"},
        {"a b=1", EINVAL, 0, 0, 0, 0, "", ""},
        {"user=no_such_user_zv", EUNAME, 0, 0, 0, 0, "", ""},
    };
    // umask can only be read by setting it, so it is changed and put back at once. With a mask of
    // 022 the expected default is 0777 & ~022 = 0755, for files as well as directories.
    mode_t mask = umask(022);
    umask(mask);
    for (const ConfCase &c : cases) {
        zvtest::LogCapture logs;
        pvcl_direct_config_t cfg;
        pvcl_direct_config_init(&cfg);
        EXPECT_EQ(pvcl_direct_config_read(&cfg, nullptr, c.text, strlen(c.text)), c.rc) << c.text;
        // The fields are compared only after a successful read. pvcl_direct_config_fini still runs
        // for the failing rows.
        if (c.rc == 0) {
            EXPECT_EQ(cfg.dir_mode, c.dir_mode ? c.dir_mode : (0777 & ~mask)) << c.text;
            EXPECT_EQ(cfg.file_mode, c.file_mode ? c.file_mode : (0777 & ~mask)) << c.text;
            EXPECT_EQ(cfg.exit_on_error, c.exit_on_error) << c.text;
            EXPECT_EQ(cfg.fail_on_attr_error, c.fail_on_attr_error) << c.text;
            EXPECT_STREQ(cfg.docroot, c.docroot) << c.text;
        }
        if (*c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << c.text;
        }
        pvcl_direct_config_fini(&cfg);
    }
}

// Shows which source wins. A docroot from the parameters beats one in the configuration text, but
// a docroot key in the URL's own query beats the URL's path, as /other does over /data. In the
// last row the URL has a query and the configuration text is not applied, so exit_on_error stays
// 0.
TEST(PvclDirectConf, DocrootParameters) {
    struct Case {
        const char *docroot;
        const char *text;
        const char *expect;
        int exit_on_error;
    } cases[] = {
        {"file:///data/in%20box", nullptr, "/data/in box", 0},
        {"file:///data?exit_on_error=true", nullptr, "/data", 1},
        {"file:///data?docroot=/other", nullptr, "/other", 0},
        {"/plain/name", "docroot=/configured&exit_on_error=yes", "/plain/name", 1},
        {"file:///q?dir_creation_mode=448", "exit_on_error=yes", "/q", 0},
    };
    for (const Case &c : cases) {
        pvcl_direct_config_t cfg;
        pvcl_direct_config_init(&cfg);
        pvcl_init_params_t p = {};
        p.docroot = c.docroot;
        ASSERT_EQ(pvcl_direct_config_read(&cfg, &p, c.text, c.text ? strlen(c.text) : 0), 0)
            << c.docroot;
        EXPECT_STREQ(cfg.docroot, c.expect);
        EXPECT_EQ(cfg.exit_on_error, c.exit_on_error) << c.docroot;
        EXPECT_EQ(cfg.docroot_given, 1);
        EXPECT_EQ(cfg.docroot_len, strlen(c.expect));
        pvcl_direct_config_fini(&cfg);
    }
    pvcl_direct_config_t cfg;
    pvcl_direct_config_init(&cfg);
    // The leading slash makes this a plain path, so its length is the only thing wrong with it.
    // The read must fail instead of cutting the path, as a shortened docroot would name another
    // directory.
    std::string longer = "/" + std::string(PVCL_DIRECT_PATH_MAX + 1000, 'd');
    pvcl_init_params_t p = {};
    p.docroot = longer.c_str();
    EXPECT_EQ(pvcl_direct_config_read(&cfg, &p, nullptr, 0), ENAMETOOLONG);
    pvcl_direct_config_fini(&cfg);
}

// Each recognised value starts from the opposite flag, so a call that did nothing would fail the
// test. "maybe" starts at 1 and has to stay there, and it is the one value that may log the
// warning.
TEST_F(PvclDirect, BooleanEnvironmentValues) {
    make();
    struct Case {
        const char *value;
        int32_t start;
        int32_t expect;
    } cases[] = {{"Yes", 0, 1}, {"t", 0, 1}, {"1", 0, 1},    {"FALSE", 1, 0},
                 {"n", 1, 0},   {"0", 1, 0}, {"maybe", 1, 1}};
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        g_io_direct = c.value;
        int32_t flag = c.start;
        pvclp_getenv_bool(pvcl_, "IO_DIRECT", &flag);
        EXPECT_EQ(flag, c.expect) << c.value;
        EXPECT_EQ(logs.contains("Unrecognized boolean string value for variable \"IO_DIRECT\""),
                  std::string(c.value) == "maybe");
    }
    // 5 is neither of the two boolean results, so finding it again proves that the flag was not
    // written at all.
    int32_t flag = 5;
    pvclp_getenv_bool(pvcl_, "NOT_SET", &flag);
    EXPECT_EQ(flag, 5);
}

TEST_F(PvclDirect, InitReadsTheIoFlagsFromTheEnvironment) {
    g_io_direct = "yes";
    g_io_sync = "true";
    zvtest::LogCapture logs;
    // The messages checked below appear only at a raised debug level. It is raised around make()
    // alone and then restored, because the level is global and would carry over into later tests.
    int saved = g_dbg_level;
    zv_dbg_set_all(1);
    make();
    zv_dbg_set_all(saved);
    EXPECT_EQ(cfg()->direct_io, 1);
    EXPECT_EQ(cfg()->sync_io, 1);
    EXPECT_TRUE(logs.contains("pvcl:file Direct I/O enabled"));
    EXPECT_TRUE(logs.contains("pvcl:file Synchronous I/O enabled"));
    EXPECT_EQ(pvcl_support_symlink(pvcl_), 1);
    // Comparing the masked value with the full mask requires both flags; a test for nonzero would
    // accept either one.
    EXPECT_EQ(pvcl_->flags & (PVCL_FLAG_NO_CLAIM | PVCL_FLAG_NO_RELEASE),
              uint32_t{PVCL_FLAG_NO_CLAIM | PVCL_FLAG_NO_RELEASE});
}

// ---- Paths and symbolic links -----------------------------------------------------

TEST_F(PvclDirect, PathsAreJoinedBelowTheDocroot) {
    // Doubled and leading slashes are harmless: "a//b" is a/b, and "/a/c" starts at the docroot,
    // not at the root of the file system. A path that climbs out gives EDOCROOT even though no
    // such item exists, so the refusal does not depend on what lies there. "a/../../x" goes one
    // level down and two up.
    make();
    ASSERT_EQ(pvcl_dir_create(pvcl_, "a", nullptr, 0, nullptr), 0);
    ASSERT_EQ(pvcl_file_create(pvcl_, "a//b", nullptr, "x", 1, nullptr), 0);
    EXPECT_EQ(dir_.read("a/b"), "x");
    ASSERT_EQ(pvcl_file_create(pvcl_, "/a/c", nullptr, "y", 1, nullptr), 0);
    EXPECT_EQ(dir_.read("a/c"), "y");
    zv_stat_t st;
    EXPECT_EQ(pvcl_file_stat(pvcl_, "../x", &st, 0, 0), EDOCROOT);
    EXPECT_EQ(pvcl_file_stat(pvcl_, "a/../../x", &st, 0, 0), EDOCROOT);
    std::string longer(PVCL_PATH_MAX + 1000, 'p');
    EXPECT_EQ(pvcl_file_stat(pvcl_, longer.c_str(), &st, 0, 0), EBADPATHNAME);
    EXPECT_EQ(pvcl_item_delete(pvcl_, "..", 1), EDOCROOT);
}

TEST_F(PvclDirect, LinksOutOfTheDocrootAreNotFollowed) {
    // Three links cover the cases: esc leads to an existing directory outside, dangling to an
    // outside file that does not exist yet, and inlink to a directory inside. The dangling one
    // matters for writes, since following it while creating would make the file outside the
    // docroot.
    outside_.write("secret", "s3cret");
    make();
    ASSERT_EQ(symlink(outside_.path().c_str(), dir_.join("esc").c_str()), 0);
    ASSERT_EQ(symlink((outside_.path() + "/new").c_str(), dir_.join("dangling").c_str()), 0);
    dir_.write("sub/in", "inside");
    ASSERT_EQ(symlink("sub", dir_.join("inlink").c_str()), 0);

    zv_stat_t st;
    EXPECT_EQ(pvcl_file_stat(pvcl_, "esc/secret", &st, 0, 0), EDOCROOT);
    EXPECT_EQ(pvcl_file_stat(pvcl_, "esc", &st, 0, 0), EDOCROOT);
    // With ZV_STAT_NOFOLLOW the link itself is examined, and that lies inside the docroot, so the
    // same name that was refused above is accepted.
    ASSERT_EQ(pvcl_file_stat(pvcl_, "esc", &st, ZV_STAT_NOFOLLOW, 0), 0);
    EXPECT_EQ(st.type, uint32_t{ZV_FILE_TYPE_LNK});
    pvcl_vio_t vio = {};
    EXPECT_EQ(pvcl_vio_openread_synchronous(pvcl_, &vio, "esc/secret", 0), EDOCROOT);
    EXPECT_EQ(
        pvcl_vio_openwrite_synchronous(pvcl_, &vio, "dangling", 0, 0, nullptr, nullptr, nullptr),
        EDOCROOT);
    EXPECT_EQ(pvcl_file_create(pvcl_, "dangling", nullptr, "x", 1, nullptr), EDOCROOT);
    EXPECT_EQ(pvcl_dir_create(pvcl_, "esc/sub", nullptr, 1, nullptr), EDOCROOT);
    EXPECT_FALSE(fs::exists(outside_.join("new")));
    EXPECT_FALSE(fs::exists(outside_.join("sub")));
    // One variable serves all three outputs because only the return code matters.
    uint64_t u;
    EXPECT_EQ(pvcl_volume_info(pvcl_, "esc", &u, &u, &u), EDOCROOT);
    char buf[8];
    size_t len = sizeof buf;
    EXPECT_EQ(pvcl_file_contents(pvcl_, "esc/secret", &len, buf, 0), EDOCROOT);
    // A link that stays inside is followed.
    EXPECT_EQ(read_file("inlink/in"), "inside");
    // The link itself may go.
    EXPECT_EQ(pvcl_item_rename(pvcl_, "esc", "esc2"), 0);
    // Deleting the link without recursion must remove the link and leave its target alone; the
    // next check confirms that the outside file is still there.
    EXPECT_EQ(pvcl_item_delete(pvcl_, "esc2", 0), 0);
    EXPECT_TRUE(fs::exists(outside_.join("secret")));
    // A recursive listing shows a link out but does not walk it.
    ASSERT_EQ(symlink(outside_.path().c_str(), dir_.join("sub/out").c_str()), 0);
    std::vector<std::string> names = list("sub", PVCL_DIR_RECURSIVE);
    // A directory is listed in whatever order the file system gives, so names are sorted before
    // they are compared as a whole.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in", "out"}));
}

// An instance narrowed to a folder below its docroot (a receiver's destination folder) acts only
// beneath it, by descriptor: a path that climbs out of it, or runs through a link that leads out
// of it (into the docroot or not), is refused for every operation that makes, opens, changes or
// looks at an item; what lies beneath is reached as before, links that stay there included.
TEST_F(PvclDirect, AConfinedInstanceActsOnlyBeneathItsFolder) {
    dir_.write("dest/in/f", "f");
    dir_.write("other/theirs", "theirs");
    make();
    ASSERT_EQ(symlink(dir_.join("other").c_str(), dir_.join("dest/away").c_str()), 0);
    ASSERT_EQ(symlink("../other", dir_.join("dest/up").c_str()), 0);
    ASSERT_EQ(symlink("in", dir_.join("dest/inlink").c_str()), 0);
    zv_stat_t st;
    // The same path works before the instance is narrowed, which shows that the refusals below
    // come from pvcl_direct_confine and not from a wrong path.
    ASSERT_EQ(pvcl_file_stat(pvcl_, "dest/away/theirs", &st, 0, 0), 0); // inside the docroot
    ASSERT_EQ(pvcl_direct_confine(pvcl_, "dest"), 0);

    pvcl_vio_t vio = {};
    mode_t mode = 0755;
    char buf[8];
    size_t len = sizeof buf;
    // The four paths leave dest in different ways: through an absolute link, through a relative
    // link, by "..", and by never entering dest at all. All of them end at the same existing file
    // inside the docroot, so a missing file cannot be the reason for a failure.
    for (const char *p :
         {"dest/away/theirs", "dest/up/theirs", "dest/../other/theirs", "other/theirs"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(pvcl_file_stat(pvcl_, p, &st, 0, 0), EDOCROOT);
        EXPECT_EQ(pvcl_file_contents(pvcl_, p, &len, buf, 0), EDOCROOT);
        EXPECT_EQ(pvcl_vio_openread_synchronous(pvcl_, &vio, p, 0), EDOCROOT);
        EXPECT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, p, 0, 0, nullptr, nullptr, nullptr),
                  EDOCROOT);
        EXPECT_EQ(pvcl_file_create(pvcl_, p, nullptr, "x", 1, nullptr), EDOCROOT);
        EXPECT_EQ(pvcl_item_delete(pvcl_, p, 0), EDOCROOT);
        EXPECT_EQ(pvcl_item_rename(pvcl_, "dest/in/f", p), EDOCROOT);
    }
    // With parents to be made as well, a walk that checked only the final name would leave
    // other/made behind. That is why its absence is checked below.
    EXPECT_EQ(pvcl_dir_create(pvcl_, "dest/up/made/deeper", &mode, 1, nullptr), EDOCROOT);
    // Once narrowed, the instance cannot be moved to a folder beside the first one.
    EXPECT_EQ(pvcl_direct_confine(pvcl_, "other"), EDOCROOT);
    EXPECT_EQ(dir_.read("other/theirs"), "theirs");
    EXPECT_FALSE(exists("other/made"));
    // Beneath the folder: a link that stays there, a folder made, a file written and renamed.
    write_file("dest/inlink/g", "gee");
    EXPECT_EQ(dir_.read("dest/in/g"), "gee");
    EXPECT_EQ(pvcl_dir_create(pvcl_, "dest/new/a", &mode, 1, nullptr), 0);
    EXPECT_EQ(pvcl_item_rename(pvcl_, "dest/in/g", "dest/new/a/g"), 0);
    EXPECT_EQ(read_file("dest/new/a/g"), "gee");
    EXPECT_EQ(pvcl_item_delete(pvcl_, "dest/new", 1), 0);
    EXPECT_FALSE(exists("dest/new"));
    EXPECT_EQ(pvcl_item_delete(pvcl_, "dest", 0), EINVAL); // the folder itself stays
}

TEST_F(PvclDirect, SymbolicLinksAreMadeInside) {
    // A relative target is stored as given. An absolute one counts from the docroot and is stored
    // with the docroot in front, so that the link also works for programs that know nothing of the
    // docroot. Refused targets must leave no link behind, which exists() would notice even if it
    // were dangling.
    dir_.write("d/target", "t");
    make();
    ASSERT_EQ(pvcl_file_symlink(pvcl_, "d/rel", "target"), 0);
    EXPECT_EQ(fs::read_symlink(dir_.join("d/rel")).string(), "target");
    EXPECT_EQ(dir_.read("d/rel"), "t");
    ASSERT_EQ(pvcl_file_symlink(pvcl_, "abs", "/d/target"), 0);
    EXPECT_EQ(fs::read_symlink(dir_.join("abs")).string(), dir_.join("d/target"));
    EXPECT_EQ(pvcl_file_symlink(pvcl_, "up", "../../etc/passwd"), EDOCROOT);
    // Relative to the link's own directory this would leave the docroot.
    EXPECT_EQ(pvcl_file_symlink(pvcl_, "d/up", "../.."), EDOCROOT);
    EXPECT_FALSE(exists("up") || exists("d/up"));
}

// ---- Listings ----------------------------------------------------------------------------

TEST_F(PvclDirect, PlainAndRecursiveListings) {
    dir_.write("top/a.txt", "aa");
    dir_.write("top/sub/file", "ff");
    dir_.write("top/sub/deeper/z", "z");
    make();
    std::vector<std::string> plain = list("top", 0);
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(plain, (std::vector<std::string>{"a.txt", "sub"}));
    std::vector<std::string> rec = list("top", PVCL_DIR_RECURSIVE);
    // Depth first, a directory before its contents.
    auto pos = [&](const std::string &n) {
        // A name that is not in the listing yields rec.size(), which is 5 here. The a.txt check
        // below relies on this to show that the entry is present.
        return std::find(rec.begin(), rec.end(), n) - rec.begin();
    };
    ASSERT_EQ(rec.size(), 5u);
    EXPECT_LT(pos("sub"), pos("sub/file"));
    EXPECT_LT(pos("sub"), pos("sub/deeper"));
    EXPECT_LT(pos("sub/deeper"), pos("sub/deeper/z"));
    EXPECT_NE(pos("a.txt"), static_cast<long>(rec.size()));

    pvcl_dir_t *d = nullptr;
    ASSERT_EQ(pvcl_dir_open(pvcl_, "top/sub", &d, PVCL_DIR_RECURSIVE), 0);
    zv_stat_t st;
    EXPECT_EQ(pvcl_dir_stat(pvcl_, &d, &st, 0), EINVAL); // no entry yet
    char name[PVCL_PATH_MAX];
    // Names are relative to the opened directory, so they read "file" and "deeper" without
    // "top/sub" in front. pvcl_dir_stat describes the entry that the last pvcl_dir_next returned,
    // which is why it is refused before the first one.
    while (pvcl_dir_next(pvcl_, &d, name) == 0) {
        ASSERT_EQ(pvcl_dir_stat(pvcl_, &d, &st, 0), 0);
        if (std::string(name) == "file") {
            EXPECT_EQ(st.size, 2);
        }
        if (std::string(name) == "deeper") {
            EXPECT_EQ(st.type, uint32_t{ZV_FILE_TYPE_DIR});
        }
    }
    pvcl_dir_close(pvcl_, &d);
    EXPECT_EQ(pvcl_dir_open(pvcl_, "missing", &d, 0), ENOENT);
}

TEST_F(PvclDirect, LinkTextAndTargetStatus) {
    dir_.write("t/file", "12345");
    make();
    ASSERT_EQ(symlink("t/file", dir_.join("l").c_str()), 0);
    ASSERT_EQ(symlink("gone", dir_.join("broken").c_str()), 0);
    zv_stat_t st, target;
    char link[PVCL_PATH_MAX];
    // Starts at -1 so that a result of 0 proves it was written. It carries the outcome for the
    // link's target apart from the return value: for the broken link the call succeeds and lr
    // alone reports ENOENT.
    int lr = -1;
    ASSERT_EQ(
        pvcl_file_stat_ex(pvcl_, "l", &st, ZV_STAT_NOFOLLOW, link, sizeof link, nullptr, &lr, 0),
        0);
    EXPECT_STREQ(link, "t/file");
    EXPECT_EQ(lr, 0);
    ASSERT_EQ(
        pvcl_file_stat_ex(pvcl_, "l", &st, ZV_STAT_NOFOLLOW, link, sizeof link, &target, &lr, 0),
        0);
    // Asking for the target's status changes the link text as well: it comes back as the full path
    // below the docroot, whereas the call without a target returned the stored "t/file".
    EXPECT_EQ(std::string(link), dir_.join("t/file"));
    EXPECT_EQ(target.size, 5);
    zvtest::LogCapture logs;
    ASSERT_EQ(pvcl_file_stat_ex(pvcl_, "broken", &st, ZV_STAT_NOFOLLOW, link, sizeof link, &target,
                                &lr, 0),
              0);
    EXPECT_EQ(lr, ENOENT);
    EXPECT_TRUE(logs.contains("Failed to retrieve symlink target info"));
    // The same through a listing of the directory.
    pvcl_dir_t *d = nullptr;
    ASSERT_EQ(pvcl_dir_open(pvcl_, "", &d, 0), 0);
    char name[PVCL_PATH_MAX];
    // Without this flag the test would pass if the listing never returned the link.
    bool seen = false;
    while (pvcl_dir_next(pvcl_, &d, name) == 0) {
        if (std::string(name) != "l")
            continue;
        lr = -1;
        ASSERT_EQ(
            pvcl_dir_stat_ex(pvcl_, &d, &st, ZV_STAT_NOFOLLOW, link, sizeof link, nullptr, &lr), 0);
        EXPECT_STREQ(link, "t/file");
        seen = true;
    }
    pvcl_dir_close(pvcl_, &d);
    EXPECT_TRUE(seen);
}

TEST_F(PvclDirect, BrowseListingWithStatusAndPatterns) {
    dir_.write("d/one.txt", "1");
    dir_.write("d/two.bin", "22");
    dir_.write("d/sub/x", "x");
    make();
    ASSERT_EQ(symlink("sub", dir_.join("d/lnk").c_str()), 0);
    pvcl_lsstat_t **items = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(pvcl_browse_ls(pvcl_, "d", 0, nullptr, 0, &items, &n), 0);
    // The directory itself comes first as ".", followed by one.txt, two.bin, sub and lnk.
    ASSERT_EQ(n, 5u);
    EXPECT_STREQ(items[0]->name, ".");
    EXPECT_EQ(items[0]->type, uint32_t{ZV_FILE_TYPE_DIR});
    bool link_seen = false;
    for (uint32_t i = 1; i < n; i++) {
        EXPECT_NE(items[i]->owner, nullptr);
        EXPECT_NE(items[i]->group, nullptr);
        if (std::string(items[i]->name) == "lnk") {
            EXPECT_EQ(items[i]->type, uint32_t{ZV_FILE_TYPE_LNK});
            // The stored link text is "sub"; the listing adds a slash because the target is a
            // directory.
            EXPECT_STREQ(items[i]->link, "sub/");
            link_seen = true;
        }
        if (std::string(items[i]->name) == "two.bin") {
            EXPECT_EQ(items[i]->size, 2);
        }
    }
    EXPECT_TRUE(link_seen);
    pvcl_lsstata_dispose(&items, n);

    const char *pat[] = {"*.txt"};
    ASSERT_EQ(pvcl_browse_ls(pvcl_, "d", 0, pat, 1, &items, &n), 0);
    // Patterns do not apply to the "." entry, so one matching file still gives two items.
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(items[1]->name, "one.txt");
    pvcl_lsstata_dispose(&items, n);

    // A single file that no pattern admits.
    ASSERT_EQ(pvcl_browse_ls(pvcl_, "d/two.bin", 0, pat, 1, &items, &n), 0);
    // The call succeeds and the single entry carries the error. With exit_on_error the same
    // request fails as a whole, which the end of this test checks.
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(items[0]->name, "two.bin");
    EXPECT_EQ(items[0]->error, ENOENT);
    pvcl_lsstata_dispose(&items, n);
    EXPECT_EQ(pvcl_browse_ls(pvcl_, "missing", 0, nullptr, 0, &items, &n), ENOENT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(items, nullptr);

    pvcl_dispose(&pvcl_);
    make("exit_on_error=yes");
    EXPECT_EQ(pvcl_browse_ls(pvcl_, "d/two.bin", 0, pat, 1, &items, &n), ENOENT);
}

// ---- Usage totals ------------------------------------------------------------------------

TEST_F(PvclDirect, UsageTotals) {
    dir_.write("t/a.dat", "aaaa");
    dir_.write("t/skip.tmp", "ssssss");
    dir_.write("t/part.partial", "pp");
    dir_.write("t/sub/b.dat", "bb");
    dir_.write("t/other/c.dat", "c");
    make();
    ASSERT_EQ(symlink("a.dat", dir_.join("t/l").c_str()), 0);
    ASSERT_EQ(mkfifo(dir_.join("t/fifo").c_str(), 0600), 0);
    struct Case {
        const char *name;
        int follow;
        std::vector<const char *> patterns;
        const char *base;
        pvcl_du_totals_t expect; // bytes, files, dirs, other, stat_failed, excluded
    };
    // With "patterns", skip.tmp and the directory other are left out, two exclusions, which leaves
    // a.dat 4, part.partial 2, b.dat 2 and the link 5 = 13 bytes. With a base, t itself still
    // counts as a directory and the fifo as another item, while the five remaining entries outside
    // the base are excluded.
    const Case cases[] = {
        // l (a link) counts as a file of its own size; fifo as another item.
        {"everything", 0, {}, nullptr, {4 + 6 + 2 + 2 + 1 + 5, 6, 3, 1, 0, 0}},
        {"followed links", 1, {}, nullptr, {4 + 6 + 2 + 2 + 1 + 4, 6, 3, 1, 0, 0}},
        {"patterns", 0, {"*.tmp", "other"}, nullptr, {4 + 2 + 2 + 5, 4, 2, 1, 0, 2}},
        {"base directory", 0, {}, "t/sub", {2, 1, 2, 1, 0, 5}},
        {"base file", 0, {}, "t/a.dat", {4, 1, 1, 1, 0, 5}},
    };
    for (const Case &c : cases) {
        pvcl_du_totals_t t = {};
        ASSERT_EQ(pvcl_browse_du(pvcl_, "t", 0, c.follow, c.patterns.data(),
                                 static_cast<uint32_t>(c.patterns.size()), nullptr, nullptr, c.base,
                                 &t),
                  0)
            << c.name;
        EXPECT_EQ(t.bytes, c.expect.bytes) << c.name;
        EXPECT_EQ(t.files, c.expect.files) << c.name;
        EXPECT_EQ(t.dirs, c.expect.dirs) << c.name;
        EXPECT_EQ(t.other, c.expect.other) << c.name;
        EXPECT_EQ(t.excluded, c.expect.excluded) << c.name;
    }
    // Partial-file suffixes, and totals that add up across calls.
    pvcl_du_totals_t t = {};
    // Starting from 10 shows that the call adds to the totals instead of resetting them. The four
    // files added are a.dat, b.dat, c.dat and the link; the two suffixes exclude one file each.
    t.files = 10;
    ASSERT_EQ(pvcl_browse_du(pvcl_, "t", 0, 0, nullptr, 0, ".partial", ".tmp", nullptr, &t), 0);
    EXPECT_EQ(t.files, 10u + 4u);
    EXPECT_EQ(t.excluded, 2u);
    pvcl_du_totals_t missing = {};
    EXPECT_EQ(pvcl_browse_du(pvcl_, "nope", 0, 0, nullptr, 0, nullptr, nullptr, nullptr, &missing),
              ENOENT);
    // A starting path that cannot be read is counted too, so the totals are filled in even though
    // the call fails.
    EXPECT_EQ(missing.stat_failed, 1u);
}

// ---- Copies, renames, deletes ----------------------------------------------------------------

TEST_F(PvclDirect, CopiesFilesAndTrees) {
    dir_.write("src/f", "file");
    dir_.write("src/sub/g", "gee");
    dir_.write("dest/keep", "k");
    make();
    ASSERT_EQ(symlink("f", dir_.join("src/lf").c_str()), 0);
    // Missing parent directories of the destination are created. If the destination is an existing
    // directory, the item goes into it under its own name, so copying src/f to src would land on
    // src/f itself and is refused. The fourth argument keeps links as links when 1 and copies what
    // they point to when 0.
    ASSERT_EQ(pvcl_item_copy(pvcl_, "src/f", "new/dir/f2", 0, nullptr), 0);
    EXPECT_EQ(dir_.read("new/dir/f2"), "file");
    ASSERT_EQ(pvcl_item_copy(pvcl_, "src/f", "dest", 0, nullptr), 0);
    EXPECT_EQ(dir_.read("dest/f"), "file");
    EXPECT_EQ(pvcl_item_copy(pvcl_, "src/f", "src/f", 0, nullptr), EINVAL);
    EXPECT_EQ(pvcl_item_copy(pvcl_, "src/f", "src", 0, nullptr), EINVAL); // onto itself
    // A tree to a new place, and into an existing directory.
    ASSERT_EQ(pvcl_item_copy(pvcl_, "src", "copy", 1, nullptr), 0);
    EXPECT_EQ(dir_.read("copy/sub/g"), "gee");
    EXPECT_TRUE(fs::is_symlink(dir_.join("copy/lf")));
    ASSERT_EQ(pvcl_item_copy(pvcl_, "src", "dest", 0, nullptr), 0);
    EXPECT_EQ(dir_.read("dest/src/sub/g"), "gee");
    EXPECT_FALSE(fs::is_symlink(dir_.join("dest/src/lf"))); // followed
    EXPECT_EQ(dir_.read("dest/src/lf"), "file");
    zvtest::LogCapture logs;
    // The destination lies inside the source, so the copy would keep meeting its own output.
    EXPECT_EQ(pvcl_item_copy(pvcl_, "src", "src/sub/inner", 0, nullptr), EINVAL);
    EXPECT_TRUE(logs.contains("Cannot copy a directory"));
    EXPECT_EQ(pvcl_item_copy(pvcl_, "src", "dest/keep", 0, nullptr), EINVAL);
}

TEST_F(PvclDirect, CopyOfALinkLoopEnds) {
    dir_.write("loop/f", "x");
    make();
    // loop/up leads to the docroot, which contains loop again, so following links gives
    // loop/up/loop/up and so on without end. The copy has to give up with ELOOP. Keeping links as
    // links never enters them, so the second copy completes.
    ASSERT_EQ(symlink("..", dir_.join("loop/up").c_str()), 0);
    EXPECT_EQ(pvcl_item_copy(pvcl_, "loop", "out", 0, nullptr), ELOOP);
    ASSERT_EQ(pvcl_item_copy(pvcl_, "loop", "kept", 1, nullptr), 0);
    EXPECT_TRUE(fs::is_symlink(dir_.join("kept/up")));
}

TEST_F(PvclDirect, RenamesAndDeletes) {
    dir_.write("a/b/c", "c");
    make();
    zvtest::LogCapture logs;
    // A directory cannot move into its own subtree. The tree has to survive the refusal, because
    // the following calls still work on a/b/c.
    EXPECT_EQ(pvcl_item_rename(pvcl_, "a", "a/b/moved"), EINVAL);
    EXPECT_TRUE(logs.contains("Cannot move '"));
    ASSERT_EQ(pvcl_item_rename(pvcl_, "a/b/c", "a/c2"), 0);
    EXPECT_EQ(dir_.read("a/c2"), "c");
    EXPECT_EQ(pvcl_item_delete(pvcl_, "a", 0), ENOTEMPTY);
    ASSERT_EQ(pvcl_item_delete(pvcl_, "a/c2", 0), 0);
    ASSERT_EQ(pvcl_item_delete(pvcl_, "a", 1), 0);
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(pvcl_item_delete(pvcl_, "a", 1), ENOENT);
    EXPECT_TRUE(fs::exists(dir_.path()));
}

TEST_F(PvclDirect, TheProviderKeepsItsOwnDocrootToo) {
    // The docroot comes from the configuration text: the front knows none.
    std::string conf = "docroot=" + dir_.path();
    // p.docroot stays null, so only the provider knows which directory is its root. The refusal to
    // delete or rename "." therefore has to come from the provider itself.
    pvcl_init_params_t p = {};
    ASSERT_EQ(pvcl_create(&pvcl_, pvcl_direct_init, &p, conf.c_str()), 0);
    EXPECT_EQ(pvcl_item_delete(pvcl_, ".", 1), EINVAL);
    EXPECT_EQ(pvcl_item_rename(pvcl_, ".", "x"), EINVAL);
    EXPECT_TRUE(fs::exists(dir_.path()));
}

// ---- Small files, checksums, space ------------------------------------------------------

TEST_F(PvclDirect, SmallFilesAndChecksums) {
    make();
    mode_t mode = 0600;
    ASSERT_EQ(pvcl_file_create(pvcl_, "abc", &mode, "abc", 3, nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(dir_.join("abc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char buf[8] = {};
    // len is the room in buf on entry and the number of bytes read on return: offset 1 with room
    // for 2 gives "bc". Reading at offset 3, the end of the file, succeeds with 0 bytes, whereas
    // UINT64_MAX does not fit a signed file offset and gives ERANGE.
    size_t len = 2;
    ASSERT_EQ(pvcl_file_contents(pvcl_, "abc", &len, buf, 1), 0);
    EXPECT_EQ(std::string(buf, len), "bc");
    len = 5;
    ASSERT_EQ(pvcl_file_contents(pvcl_, "abc", &len, buf, 3), 0);
    EXPECT_EQ(len, 0u);
    len = 5;
    EXPECT_EQ(pvcl_file_contents(pvcl_, "abc", &len, buf, UINT64_MAX), ERANGE);
    ASSERT_EQ(pvcl_dir_create(pvcl_, "d", nullptr, 0, nullptr), 0);
    len = 5;
    EXPECT_EQ(pvcl_file_contents(pvcl_, "d", &len, buf, 0), EISDIR);
    EXPECT_EQ(pvcl_file_create(pvcl_, "nodir/x", nullptr, "x", 1, nullptr), ENOENT);

    char **sums = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(pvcl_browse_checksum(pvcl_, "abc", 0, &sums, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(sums[0], "900150983cd24fb0d6963f7d28e17f72");
    // The strings and the array holding them are separate allocations, and the caller releases
    // both, the strings first.
    free(sums[0]);
    free(sums);
    EXPECT_EQ(pvcl_browse_checksum(pvcl_, "abc", 1, &sums, &n), EINVAL);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(sums, nullptr);
}

TEST_F(PvclDirect, HostAndVolumeInformation) {
    make();
    uint64_t total = 0, free_bytes = 0, avail = 0;
    ASSERT_EQ(pvcl_volume_info(pvcl_, "", &total, &free_bytes, &avail), 0);
    EXPECT_GT(total, 0u);
    EXPECT_LE(avail, total);
    EXPECT_EQ(pvcl_volume_info(pvcl_, "missing", &total, &free_bytes, &avail), ENOENT);
    pvcl_info_t info;
    ASSERT_EQ(pvcl_browse_info(pvcl_, &info), 0);
    ASSERT_EQ(info.nroots, 1u);
    EXPECT_STREQ(info.roots[0], "/");
    EXPECT_NE(info.os, nullptr);
    pvcl_free_info(&info);
    pvcl_mnt_t **mounts = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(pvcl_browse_df(pvcl_, "", &mounts, &n), 0);
    EXPECT_GT(n, 0u);
    pvcl_free_mnt_array(mounts, n);
    EXPECT_EQ(pvcl_browse_df(pvcl_, "../x", &mounts, &n), EDOCROOT);
}

TEST_F(PvclDirect, OwnerOfCreatedItems) {
    // Naming the current user makes the owner change one that succeeds without privileges. The
    // name is copied into conf at once, as getpwuid returns storage that a later call may
    // overwrite.
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string conf = std::string("user=") + pw->pw_name;
    make(conf.c_str());
    ASSERT_EQ(pvcl_dir_create(pvcl_, "o/p", nullptr, 1, nullptr), 0);
    ASSERT_EQ(pvcl_file_create(pvcl_, "o/p/f", nullptr, "x", 1, nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(dir_.join("o/p/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    if (geteuid() == 0)
        GTEST_SKIP() << "as root every owner change succeeds";
    // Another user cannot be given the file: a warning, unless it must fail.
    pvcl_dispose(&pvcl_);
    zvtest::LogCapture logs;
    make("user=root");
    EXPECT_EQ(pvcl_file_create(pvcl_, "w", nullptr, "x", 1, nullptr), 0);
    EXPECT_TRUE(logs.contains("Warning: Failed to set owner for path"));
    pvcl_dispose(&pvcl_);
    // With fail_on_attr_error the failed owner change becomes the result of the call, and the file
    // that had already been created is taken away again.
    make("user=root&fail_on_attr_error=yes");
    EXPECT_EQ(pvcl_file_create(pvcl_, "v", nullptr, "x", 1, nullptr), EPERM);
    EXPECT_FALSE(exists("v"));
}

// ---- Chunked I/O ------------------------------------------------------------------------------

TEST_F(PvclDirect, ChunksWrittenOutOfOrderAndReadBack) {
    make();
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, 65536, 0), 0);
    // Five full chunks and 123 bytes. They are written last chunk first, so each position has to
    // come from the request's index and not from the order of arrival.
    std::string data = pattern(65536 * 5 + 123, 1);
    write_file("io_f", data, true);
    EXPECT_TRUE(same(read_file("io_f"), data));
    EXPECT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, nullptr, "x", 0, 0, nullptr, nullptr, nullptr),
              EINVAL);
}

TEST_F(PvclDirect, ManyFilesThroughSeveralWorkers) {
    make();
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, 65536, 0), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(pvcl_start(pvcl_), 0);
    const int kFiles = 6;
    // Sized once, before the first open. Pointers to the elements are handed to the layer, and
    // growing the vector later would move them.
    std::vector<pvcl_vio_t> vios(kFiles);
    for (int f = 0; f < kFiles; f++) {
        std::string name = "w" + std::to_string(f);
        ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vios[f], name.c_str(), 0, 0, nullptr,
                                                 nullptr, nullptr),
                  0);
    }
    // The outer loop runs over chunks and the inner one over files, so work for all six files is
    // queued side by side and the workers have to keep the files apart.
    for (uint64_t c = 0; c < 6; c++) {
        for (int f = 0; f < kFiles; f++) {
            pvcl_vio_req_t req = {};
            req.index = c;
            int rc;
            // EBUSY is no failure here but a request to try again later; yielding lets the workers
            // get on in the meantime.
            while ((rc = vios[f].get(&vios[f], &req)) == EBUSY)
                std::this_thread::yield();
            ASSERT_EQ(rc, 0);
            // The seed differs for each file and chunk, as c stays below 10: file 2, chunk 3 uses
            // 23. Mixing up two chunks or two files therefore changes the contents.
            std::string part = pattern(65536, f * 10 + static_cast<int>(c));
            memcpy(req.iov->iov_base, part.data(), part.size());
            ASSERT_EQ(vios[f].put(&vios[f], &req), 0);
        }
    }
    for (int f = 0; f < kFiles; f++)
        ASSERT_EQ(vios[f].put(&vios[f], nullptr), EEND);
    // This thread helps until the queue is empty; halting then lets each
    // worker finish the chunk it holds.
    for (;;) {
        pvcl_state_t st;
        pvcl_get_state(pvcl_, &st);
        if (st.queued_chunks == 0)
            break;
        ASSERT_EQ(pvcl_do_work(pvcl_), 0);
    }
    pvcl_stop(pvcl_);
    for (int f = 0; f < kFiles; f++)
        pvcl_vio_close(pvcl_, &vios[f], PVCL_CLOSE_WAIT);
    // The files are compared only after every handle has been closed with PVCL_CLOSE_WAIT, since a
    // worker could still be writing before that.
    for (int f = 0; f < kFiles; f++) {
        std::string expect;
        for (int c = 0; c < 6; c++)
            expect += pattern(65536, f * 10 + c);
        EXPECT_TRUE(same(dir_.read("w" + std::to_string(f)), expect)) << f;
    }
}

struct ResumeCase {
    int64_t existing; // bytes already in the file (-1: none)
    uint64_t size;    // size asked
    uint32_t chunk;
    uint64_t expect; // low contiguous byte
    bool warned;
};

TEST_F(PvclDirect, ResumeOffsetsRoundDownToTheChunk) {
    // The offset is the existing size rounded down to a whole chunk: 5000000 / 1048576 is 4 and a
    // remainder, so writing resumes at 4 * 1048576 = 4194304; 300000 in chunks of 65536 gives
    // 262144. A file already longer than the size asked for starts over at 0 with a warning, and a
    // missing file starts at 0 without one.
    const ResumeCase cases[] = {
        {5000000, 10000000, 1048576, 4194304, false}, {5000000, 4000000, 1048576, 0, true},
        {1048576, 2097152, 1048576, 1048576, false},  {-1, 100, 1048576, 0, false},
        {300000, 400000, 65536, 262144, false},
    };
    int i = 0;
    for (const ResumeCase &c : cases) {
        pvcl_dispose(&pvcl_);
        make();
        ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, c.chunk, 0), 0);
        std::string name = "r" + std::to_string(i++);
        if (c.existing >= 0) {
            dir_.write(name, "");
            // truncate gives the empty file its length without writing any data; only the size
            // matters for the offset.
            ASSERT_EQ(truncate(dir_.join(name).c_str(), c.existing), 0);
        }
        zvtest::LogCapture logs;
        pvcl_vio_t vio = {};
        // 77 is not an expected offset in any row, so a provider that left the output alone would
        // be noticed.
        uint64_t low = 77;
        ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, name.c_str(), c.size, 1, &low,
                                                 nullptr, nullptr),
                  0);
        EXPECT_EQ(low, c.expect) << name;
        EXPECT_EQ(logs.contains("can't be resumed from offset"), c.warned) << name;
        // Writing resumes where the provider said; the file is cut there.
        ASSERT_EQ(pvcl_vio_startwrite(pvcl_, &vio, low), 0);
        pvcl_vio_close(pvcl_, &vio, 0);
        EXPECT_EQ(fs::file_size(dir_.join(name)), c.expect) << name;
    }
}

TEST_F(PvclDirect, ExistingFilesOnlyAndBadResumeArguments) {
    // With this mode a write open does not create a missing file: "absent" gives ENOENT, whereas
    // ManyFilesThroughSeveralWorkers opens new names with the same size and resume arguments under
    // the default configuration and gets them created.
    make("file_creation_mode=7");
    pvcl_vio_t vio = {};
    EXPECT_EQ(
        pvcl_vio_openwrite_synchronous(pvcl_, &vio, "absent", 0, 0, nullptr, nullptr, nullptr),
        ENOENT);
    EXPECT_FALSE(exists("absent"));
    dir_.write("present", "p");
    EXPECT_EQ(
        pvcl_vio_openwrite_synchronous(pvcl_, &vio, "present", 0, 0, nullptr, nullptr, nullptr), 0);
    pvcl_vio_close(pvcl_, &vio, 0);
    // The slot itself refuses a resume with nowhere to report the offset.
    zvtest::LogCapture logs;
    void *h = nullptr;
    // Calls the provider's slot directly, passing by the layer's front function, with resume set
    // to 1 and no pointer for the offset.
    EXPECT_EQ(pvcl_->ops.openwrite(pvcl_, nullptr, &h, "present", 0, 1, nullptr, nullptr, nullptr),
              EINVAL);
    EXPECT_TRUE(logs.contains("Bad arguments: resume requested but no low_contig pointer."));
}

TEST_F(PvclDirect, ReadLimitShortensTheLastChunk) {
    dir_.write("big", pattern(2000000, 5));
    make();
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openread_synchronous(pvcl_, &vio, "big", 1500000), 0);
    pvcl_vio_req_t req = {};
    req.index = 1;
    ASSERT_EQ(vio.get(&vio, &req), 0);
    // The limit cuts the second chunk short: 1500000 - 1048576 = 451424, although the file itself
    // has 951424 bytes left at that point. Index 2 would start beyond the limit and is refused.
    EXPECT_EQ(req.iov->iov_len, 451424u);
    EXPECT_TRUE(same(std::string(static_cast<char *>(req.iov->iov_base), req.iov->iov_len),
                     pattern(2000000, 5).substr(1048576, 451424)));
    vio.put(&vio, &req);
    req = {};
    req.index = 2; // beyond the limit
    EXPECT_EQ(vio.get(&vio, &req), EINVAL);
    pvcl_vio_close(pvcl_, &vio, 0);
}

// ---- Uncached and synchronous I/O -------------------------------------------------------

TEST_F(PvclDirect, UncachedLastChunkIsPaddedAndCutBack) {
    g_io_direct = "yes";
    zvtest::LogCapture logs;
    make();
    // One full chunk and 1000 bytes. Direct writes need aligned lengths, so the tail is written
    // padded, and the exact size checked below shows that the padding was cut off again.
    std::string data = pattern(1048576 + 1000, 9);
    write_file("d.bin", data);
    EXPECT_EQ(fs::file_size(dir_.join("d.bin")), 1049576u);
    EXPECT_TRUE(same(dir_.read("d.bin"), data));
    EXPECT_TRUE(same(read_file("d.bin"), data));
    EXPECT_FALSE(logs.contains("Direct I/O refused")) << "this file system takes O_DIRECT";
}

TEST_F(PvclDirect, UncachedPaddingStaysInsideBuffersOfSmallerChunks) {
    // The last chunk is padded to 65536 bytes, more than a whole chunk of
    // 12288: the layer's buffers hold the padded length.
    g_io_direct = "yes";
    make();
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, 12288, 0), 0);
    std::string data = pattern(12288 * 2 + 1000, 6);
    write_file("small", data);
    EXPECT_EQ(fs::file_size(dir_.join("small")), data.size());
    EXPECT_TRUE(same(dir_.read("small"), data));
    EXPECT_TRUE(same(read_file("small"), data));
}

TEST_F(PvclDirect, UncachedIoRefusedFallsBackOnce) {
    g_io_direct = "yes";
    zvtest::LogCapture logs;
    make();
    // A block of 1000 bytes makes chunks of 1048000: no file system takes
    // direct writes of that length.
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, 0, 1000), 0);
    // The chunk size becomes the largest multiple of the block that fits into 1048576: 1048 * 1000
    // = 1048000.
    ASSERT_EQ(pvcl_->chunk_size, 1048000u);
    std::string data = pattern(1048000 * 3 + 777, 4);
    write_file("u1", data);
    write_file("u2", data, true);
    EXPECT_TRUE(same(dir_.read("u1"), data));
    EXPECT_TRUE(same(dir_.read("u2"), data));
    EXPECT_TRUE(same(read_file("u1"), data));
    // Two files are written and one is read through the same instance, yet the refusal is logged
    // once, so the instance must remember it and not try again for every chunk or file.
    EXPECT_EQ(logs.count("Direct I/O refused"), 1u);
}

TEST_F(PvclDirect, UncachedIoOnMemoryFileSystem) {
    if (access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no /dev/shm here";
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/dev/shm/zvpvcl.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    // Whether this kernel's tmpfs takes O_DIRECT decides the log, never the data.
    int fd = open((root + "/probe").c_str(), O_CREAT | O_WRONLY | O_DIRECT, 0600);
    bool takes_direct = fd >= 0;
    if (fd >= 0)
        close(fd);
    unlink((root + "/probe").c_str());
    g_io_direct = "yes";
    zvtest::LogCapture logs;
    make(nullptr, root);
    std::string data = pattern(1048576 * 2 + 4096 + 5, 7);
    write_file("m", data);
    EXPECT_TRUE(same(read_file("m"), data));
    EXPECT_EQ(logs.contains("Direct I/O refused"), !takes_direct);
    // The instance is released before its root is removed. This tree is not a TempDir, so nothing
    // else would clean it up.
    pvcl_dispose(&pvcl_);
    fs::remove_all(root);
}

TEST_F(PvclDirect, SynchronousIo) {
    g_io_sync = "1";
    make();
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, 65536, 0), 0);
    // Three full chunks of 65536 and a last one of 3392 bytes, so synchronous writing is tried on
    // a partial chunk as well.
    std::string data = pattern(200000, 2);
    write_file("s", data);
    EXPECT_TRUE(same(read_file("s"), data));
}

} // namespace

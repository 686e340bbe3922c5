// The storage front: creation and the provider table, schemes, path
// resolution, dispatch of every slot with its "not implemented" answer,
// docroot protection, side files of files encrypted at rest, provider log,
// directory handles, release functions.
#include "pvcl.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pvcl_direct.h"
#include "support/pvcl_mem_provider.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

namespace {

// ---- A provider whose every slot answers g_rc and records its path -----------

int g_rc = 0;
// Path or slot name of the most recent call that was recorded.
std::string g_path;
// Calls that went through rec. The open, close, read and write slots do not count here.
int g_calls = 0;

// Common body of most slots below. A null path is stored as "<null>", so a test can tell it from
// an empty one.
int rec(const char *path) {
    g_path = path ? path : "<null>";
    g_calls++;
    return g_rc;
}
// The handle is an arbitrary non-null value. The directory slots below never dereference it, so
// nothing has to be freed on close.
int r_dir_open(pvcl_t *, const char *p, void **h, int) {
    *h = reinterpret_cast<void *>(1);
    return rec(p);
}
int r_dir_close(pvcl_t *, void *) {
    return rec("dir_close");
}
// Writes six bytes including the zero, and never reports an end of the listing while g_rc is 0.
int r_dir_next(pvcl_t *, void *, char *name) {
    if (name)
        strcpy(name, "entry");
    return rec("dir_next");
}
int r_dir_create(pvcl_t *, const char *p, const mode_t *, int, const pvcl_file_times_t *) {
    return rec(p);
}
int r_dir_stat(pvcl_t *, void *, zv_stat_t *, int, char *, size_t, zv_stat_t *, int *) {
    return rec("dir_stat");
}
// Clears the result even when g_rc is an error, so callers do not read leftovers; st must
// therefore not be null.
int r_file_stat(pvcl_t *, const char *p, zv_stat_t *st, int, char *, size_t, zv_stat_t *, int *,
                int32_t) {
    memset(st, 0, sizeof *st);
    return rec(p);
}
int r_item_delete(pvcl_t *, const char *p, int) {
    return rec(p);
}
int r_file_create(pvcl_t *, const char *p, const mode_t *, const void *, size_t, void *) {
    return rec(p);
}
int r_file_contents(pvcl_t *, const char *p, size_t *, void *, uint64_t) {
    return rec(p);
}
int r_browse_info(pvcl_t *, pvcl_info_t *) {
    return rec("browse_info");
}
int r_browse_ls(pvcl_t *, const char *p, uint64_t, const char *const *, uint32_t, pvcl_lsstat_t ***,
                uint32_t *) {
    return rec(p);
}
int r_browse_du(pvcl_t *, const char *p, uint64_t, int, const char *const *, uint32_t, const char *,
                const char *, const char *, pvcl_du_totals_t *) {
    return rec(p);
}
// Joins both paths with '>', so one comparison shows the two values and their order.
int r_item_copy(pvcl_t *, const char *s, const char *d, int, const mode_t *) {
    return rec((std::string(s) + ">" + d).c_str());
}
int r_item_rename(pvcl_t *, const char *s, const char *d) {
    return rec((std::string(s) + ">" + d).c_str());
}
int r_startread(pvcl_t *, pvclntl_vio_t *, void *, uint64_t, uint64_t) {
    return rec("startread");
}
int r_startwrite(pvcl_t *, pvclntl_vio_t *, void *, uint64_t) {
    return rec("startwrite");
}
// Succeeds whatever g_rc holds and records nothing, so closing a vio does not disturb g_path or
// g_calls.
int r_close(pvcl_t *, pvclntl_vio_t *, void *) {
    return 0;
}
// Keeps the path but ignores g_rc and leaves g_calls alone, so a vio can be opened whatever answer
// the other slots are set to.
int r_openread(pvcl_t *, pvclntl_vio_t *, void **, const char *p, uint64_t) {
    g_path = p;
    return 0;
}
int r_openwrite(pvcl_t *, pvclntl_vio_t *, void **, const char *p, uint64_t, uint32_t, uint64_t *,
                const pvcl_file_times_t *, void *) {
    g_path = p;
    return 0;
}
// Data slots that only have to exist, because creation checks for them. No test here moves data
// through the recording provider.
int r_write(pvcl_t *, pvclntl_vio_t *, void *, void *, uint64_t, struct iovec *, uint32_t) {
    return 0;
}
int r_read(pvcl_t *, pvclntl_vio_t *, void *, void **, uint64_t, uint32_t, struct iovec *,
           uint32_t) {
    return 0;
}

int r_file_symlink(pvcl_t *, const char *l, const char *t) {
    return rec((std::string(l) + ">" + t).c_str());
}
int r_browse_df(pvcl_t *, const char *p, pvcl_mnt_t ***, uint32_t *) {
    return rec(p);
}
int r_browse_checksum(pvcl_t *, const char *p, int, char ***, uint32_t *) {
    return rec(p);
}
int r_volume_info(pvcl_t *, const char *p, uint64_t *, uint64_t *, uint64_t *) {
    return rec(p);
}
int r_low_contig(pvcl_t *, const char *p, uint64_t *, int32_t *) {
    return rec(p);
}

// Slots a provider may leave empty. The dispatch test installs a table without them and checks
// what the front answers in their place.
void fill_optional(pvcl_ops_t &o) {
    o.file_symlink = r_file_symlink;
    o.browse_df = r_browse_df;
    o.browse_checksum = r_browse_checksum;
    o.volume_info = r_volume_info;
    o.get_low_contiguous_byte = r_low_contig;
}

// Fills the slots that every recording provider here needs for creation. Leaving one out makes
// pvcl_create fail, as init_missing_two shows.
void fill_required(pvcl_ops_t &o) {
    o.dir_open = r_dir_open;
    o.dir_close = r_dir_close;
    o.dir_next = r_dir_next;
    o.dir_create = r_dir_create;
    o.dir_stat = r_dir_stat;
    o.file_stat = r_file_stat;
    o.item_delete = r_item_delete;
    o.file_create = r_file_create;
    o.file_contents = r_file_contents;
    o.browse_info = r_browse_info;
    o.browse_ls = r_browse_ls;
    o.browse_du = r_browse_du;
    o.item_copy = r_item_copy;
    o.item_rename = r_item_rename;
    o.startread = r_startread;
    o.startwrite = r_startwrite;
    o.close = r_close;
    o.openread = r_openread;
    o.openwrite = r_openwrite;
    o.write = r_write;
    o.read = r_read;
}

int init_recording(pvcl_t *pvcl, size_t, const pvcl_init_params_t *, const char *conf, size_t) {
    fill_required(pvcl->ops);
    fill_optional(pvcl->ops);
    // The configuration string selects the path mode: "joined" has the front resolve paths against
    // the docroot first, while anything else, null included, leaves them as the caller gave them.
    if (conf && strcmp(conf, "joined") == 0)
        pvcl->path_mode = PVCL_PATH_JOINED;
    return 0;
}

// Reports success in spite of the two gaps, so the failure seen by the test comes from the front's
// own check of the table.
int init_missing_two(pvcl_t *pvcl, size_t, const pvcl_init_params_t *, const char *, size_t) {
    fill_required(pvcl->ops);
    pvcl->ops.dir_open = nullptr;
    pvcl->ops.read = nullptr;
    return 0;
}

int init_clears_record(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *, const char *,
                       size_t) {
    // Some providers clear the whole record; the front's fields come back.
    memset(pvcl, 0, size);
    // The slots and flags are set after the clearing, which would otherwise wipe them.
    fill_required(pvcl->ops);
    pvcl->flags = PVCL_FLAG_NO_SYMLINKS | 0x100;
    return 0;
}

class PvclFront : public ::testing::Test {
protected:
    // The recording state is global and survives from one test to the next, so it is reset here.
    void SetUp() override {
        g_rc = 0;
        g_path.clear();
        g_calls = 0;
    }
    // Also runs for tests that created nothing or have already disposed, where pvcl_ is null.
    void TearDown() override { pvcl_dispose(&pvcl_); }
    // Overwrites pvcl_ without releasing it, so a test that calls this twice has to dispose of the
    // first handle itself.
    pvcl_t *make(const char *docroot, const char *conf = nullptr,
                 pvcl_init_fn_t init = init_recording) {
        pvcl_init_params_t p = {};
        p.docroot = docroot;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return the handle.
        EXPECT_EQ(pvcl_create(&pvcl_, init, &p, conf), 0);
        return pvcl_;
    }
    pvcl_t *pvcl_ = nullptr;
};

// ---- Creation ----------------------------------------------------------------

TEST_F(PvclFront, MissingRequiredSlotsFailCreation) {
    zvtest::LogCapture logs;
    // A made-up address that is never dereferenced. It shows that a failed creation leaves the
    // caller's pointer as it was.
    pvcl_t *keep = reinterpret_cast<pvcl_t *>(0x1234);
    pvcl_init_params_t p = {};
    EXPECT_EQ(pvcl_create(&keep, init_missing_two, &p, nullptr), EINVAL);
    EXPECT_EQ(keep, reinterpret_cast<pvcl_t *>(0x1234));
    // Two gaps give two lines, so the check goes through the whole table and does not stop at the
    // first empty slot.
    EXPECT_EQ(logs.count("PVCL missing "), 2u);
    EXPECT_TRUE(logs.contains("PVCL missing dir_open() function."));
    EXPECT_TRUE(logs.contains("PVCL missing read() function."));
    EXPECT_EQ(pvcl_create(nullptr, init_recording, &p, nullptr), EINVAL);
    EXPECT_EQ(pvcl_create(&keep, nullptr, &p, nullptr), EINVAL);
}

TEST_F(PvclFront, FrontFieldsSurviveTheProvidersInit) {
    pvcl_init_params_t p = {};
    p.docroot = "mem://bucket/dir";
    // Split at the first colon only and then percent-decoded: the user becomes "us er", and the
    // password keeps its own colon as "pa:ss".
    p.userinfo = "us%20er:pa:ss";
    // Only the address is used; the value is never read.
    int token;
    p.token = &token;
    ASSERT_EQ(pvcl_create(&pvcl_, init_clears_record, &p, nullptr), 0);
    // These were all zeroed by the provider's init, so being set here means that the front put
    // them back afterwards.
    EXPECT_NE(pvcl_->ntl, nullptr);
    EXPECT_NE(pvcl_->cb, nullptr);
    EXPECT_NE(pvcl_->log, nullptr);
    EXPECT_STREQ(pvcl_->scheme, "mem");
    EXPECT_STREQ(pvcl_->docroot, "mem://bucket/dir");
    EXPECT_STREQ(pvcl_->uri_user, "us er");
    EXPECT_STREQ(pvcl_->uri_password, "pa:ss");
    EXPECT_EQ(pvcl_token(pvcl_), &token);
    // Nothing in this test configures a chunk size, so this is the default, 1 MiB.
    EXPECT_EQ(pvcl_->chunk_size, 1048576u);
    // The provider's own flag stays; the front adds the missing claim and release.
    EXPECT_EQ(pvcl_->flags,
              uint32_t{PVCL_FLAG_NO_SYMLINKS | PVCL_FLAG_NO_CLAIM | PVCL_FLAG_NO_RELEASE});
    // Follows from the provider's flag: with PVCL_FLAG_NO_SYMLINKS set the front answers that
    // links are not supported.
    EXPECT_EQ(pvcl_support_symlink(pvcl_), 0);
}

TEST_F(PvclFront, EnvironmentListIsLoggedAtDebugLevelTwo) {
    zvtest::LogCapture logs;
    // The level applies to the whole process, so it is saved here and put back after creation for
    // the tests that follow.
    int saved = g_dbg_level;
    zv_dbg_set_all(2);
    // The list ends with a null pointer, as an environment array does.
    const char *env[] = {"ZV_A=1", nullptr};
    pvcl_init_params_t p = {};
    p.env = env;
    ASSERT_EQ(pvcl_create(&pvcl_, init_recording, &p, nullptr), 0);
    zv_dbg_set_all(saved);
    EXPECT_TRUE(logs.contains("PVCL_INIT ENV: ZV_A=1"));
    // 2 * 2 + 1 = 5.
    EXPECT_EQ(pvcl_->debug, 5); // twice the process level, plus one for debug lines
}

// A refused docroot has a null scheme, which tells the loop to skip the name comparison.
struct SchemeCase {
    const char *docroot;
    int rc;
    const char *scheme;
};

// A docroot without a scheme, or none at all, counts as a local file, and an upper-case scheme
// comes back in lower case. An empty scheme and one with a space in it are refused.
TEST(PvclScheme, OfDocroots) {
    const SchemeCase cases[] = {
        {"/data/in", 0, "file"},      {nullptr, 0, "file"},       {"stdio://x", 0, "stdio"},
        {"FILE:///x", 0, "file"},     {"obj://bucket", 0, "obj"}, {"://x", EINVAL, nullptr},
        {"a b://x", EINVAL, nullptr},
    };
    zvtest::LogCapture logs;
    for (const SchemeCase &c : cases) {
        // Starts as null, so the free below is harmless for rows where no name was stored. Where
        // one was, it belongs to the caller.
        char *scheme = nullptr;
        EXPECT_EQ(pvcl_docroot2name(&scheme, c.docroot), c.rc) << (c.docroot ? c.docroot : "NULL");
        if (c.scheme) {
            EXPECT_STREQ(scheme, c.scheme);
        }
        free(scheme);
    }
    // One line for each of the two refused rows and none for the accepted ones.
    EXPECT_EQ(logs.count("pvcl_docroot2name() error parsing docroot"), 2u);
    EXPECT_EQ(pvcl_docroot2name(nullptr, "/x"), EINVAL);
}

// ---- Path resolution -------------------------------------------------------------

struct PathCase {
    const char *docroot;
    const char *path;
    int rc;
    const char *out;
};

TEST_F(PvclFront, JoinedPathsStayInsideTheDocroot) {
    const PathCase cases[] = {
        {"/data", "a//b", 0, "/data/a/b"},
        {"/data", "", 0, "/data"},
        {"/data", "/x/y", 0, "/data/x/y"},
        {"/data", "../etc", EDOCROOT, ""},
        {"/data", "a/../../etc", EDOCROOT, ""},
        {"file:///data/in%20box", "f", 0, "/data/in box/f"},
        {"mem://bucket/root?x=1", "k", 0, "/root/k"},
        {"", "any/where", 0, "any/where"},
    };
    zvtest::LogCapture logs;
    for (const PathCase &c : cases) {
        // Releases the previous row's handle before make overwrites it; in the first round there
        // is none.
        pvcl_dispose(&pvcl_);
        make(c.docroot, "joined");
        // Left uninitialised on purpose of the comparison below: a refused row expects an empty
        // string, so the resolver has to write one even when it fails.
        char out[PVCL_PATH_MAX];
        EXPECT_EQ(pvcl_resolve_path(pvcl_, c.path, -1, out, sizeof out), c.rc) << c.path;
        EXPECT_STREQ(out, c.out) << c.path;
    }
    EXPECT_TRUE(logs.contains("Result out of docroot : \"/data\" + \"../etc\""));
    // Longer than the output buffer whatever the docroot, so this has to end in an error and not
    // in a shortened path, which would name another file.
    std::string longer(PVCL_PATH_MAX + 1000, 'x');
    char out[PVCL_PATH_MAX];
    EXPECT_EQ(pvcl_resolve_path(pvcl_, longer.c_str(), -1, out, sizeof out), EBADPATHNAME);
    EXPECT_TRUE(logs.contains("Error appending paths"));
    EXPECT_EQ(pvcl_resolve_path(pvcl_, "x", -1, nullptr, 0), EINVAL);
}

TEST_F(PvclFront, SlotsGetResolvedPathsInJoinedModeAndGivenOnesOtherwise) {
    make("/data", "joined");
    zv_stat_t st;
    ASSERT_EQ(pvcl_file_stat(pvcl_, "a//b", &st, 0, 0), 0);
    EXPECT_EQ(g_path, "/data/a/b");
    // The refusal comes from the front's path resolution, as the slot itself would answer 0.
    EXPECT_EQ(pvcl_file_stat(pvcl_, "../x", &st, 0, 0), EDOCROOT);
    // Source and destination are resolved separately, and the provider gets both in full.
    ASSERT_EQ(pvcl_item_copy(pvcl_, "s", "d", 0, nullptr), 0);
    EXPECT_EQ(g_path, "/data/s>/data/d");
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openread_synchronous(pvcl_, &vio, "r/f", 0), 0);
    EXPECT_EQ(g_path, "/data/r/f");
    EXPECT_STREQ(pvcl_vio_name(pvcl_, &vio), "r/f"); // the name stays the caller's
    pvcl_vio_close(pvcl_, &vio, 0);

    // Recreated without the configuration string. The provider now gets the path byte for byte,
    // with even the double slash left in.
    pvcl_dispose(&pvcl_);
    make("/data");
    ASSERT_EQ(pvcl_file_stat(pvcl_, "a//b", &st, 0, 0), 0);
    EXPECT_EQ(g_path, "a//b");
}

// ---- Dispatch of every slot -------------------------------------------------------------

// A slot that is empty or answers EUNIMPL: the front's result and log line.
struct DispatchCase {
    // Also builds the expected log line and picks out the rows that need special treatment, so it
    // has to match the function's name exactly.
    const char *name; // public function
    bool logged;      // "No pvcl implementation for <name>()" expected
    // Used only when the slots are empty or answer EUNIMPL. The symlink row expects 0 there,
    // because the front treats a provider without links as success.
    int rc;           // expected result
    std::function<int(pvcl_t *)> call;
};

std::vector<DispatchCase> dispatch_cases() {
    // Static because the lambdas run after this function has returned. Static locals also need no
    // capture.
    static pvcl_lsstat_t **ls;
    static pvcl_mnt_t **mnt;
    static char **sums;
    static uint32_t n;
    static zv_stat_t st;
    static char buf[16];
    static size_t len;
    static pvcl_du_totals_t du;
    static pvcl_info_t info;
    static uint64_t u;
    static int32_t flag;
    return {
        {"pvcl_dir_create", false, EUNIMPL,
         [](pvcl_t *p) { return pvcl_dir_create(p, "d", nullptr, 0, nullptr); }},
        {"pvcl_file_stat", true, EUNIMPL,
         [](pvcl_t *p) { return pvcl_file_stat(p, "f", &st, 0, 0); }},
        {"pvcl_file_stat_ex", true, EUNIMPL,
         [](pvcl_t *p) {
             return pvcl_file_stat_ex(p, "f", &st, 0, buf, sizeof buf, nullptr, nullptr, 0);
         }},
        {"pvcl_item_delete", false, EUNIMPL, [](pvcl_t *p) { return pvcl_item_delete(p, "f", 0); }},
        {"pvcl_file_symlink", false, 0, [](pvcl_t *p) { return pvcl_file_symlink(p, "l", "t"); }},
        {"pvcl_file_create", true, EUNIMPL,
         [](pvcl_t *p) { return pvcl_file_create(p, "f", nullptr, "x", 1, nullptr); }},
        {"pvcl_file_contents", true, EUNIMPL,
         [](pvcl_t *p) {
             // Holds the buffer size on entry and may be changed by the call, so it is set again
             // each time the row runs.
             len = sizeof buf;
             return pvcl_file_contents(p, "f", &len, buf, 0);
         }},
        {"pvcl_browse_info", false, EUNIMPL, [](pvcl_t *p) { return pvcl_browse_info(p, &info); }},
        {"pvcl_browse_ls", true, EUNIMPL,
         [](pvcl_t *p) { return pvcl_browse_ls(p, "d", 0, nullptr, 0, &ls, &n); }},
        {"pvcl_browse_du", true, EUNIMPL,
         [](pvcl_t *p) {
             return pvcl_browse_du(p, "d", 0, 0, nullptr, 0, nullptr, nullptr, nullptr, &du);
         }},
        {"pvcl_browse_df", true, EUNIMPL,
         [](pvcl_t *p) { return pvcl_browse_df(p, "d", &mnt, &n); }},
        {"pvcl_browse_checksum", true, EUNIMPL,
         [](pvcl_t *p) { return pvcl_browse_checksum(p, "f", 0, &sums, &n); }},
        {"pvcl_item_copy", true, EUNIMPL,
         [](pvcl_t *p) { return pvcl_item_copy(p, "a", "b", 0, nullptr); }},
        {"pvcl_item_rename", true, EUNIMPL,
         [](pvcl_t *p) { return pvcl_item_rename(p, "a", "b"); }},
        {"pvcl_volume_info", false, EUNIMPL,
         [](pvcl_t *p) { return pvcl_volume_info(p, "v", &u, &u, &u); }},
        {"pvcl_file_get_low_contiguous_byte", true, EUNIMPL,
         [](pvcl_t *p) { return pvcl_file_get_low_contiguous_byte(p, "f", &u, &flag); }},
        {"pvcl_dir_close", true, EUNIMPL,
         [](pvcl_t *p) {
             // Closing needs a valid handle, so this row opens a directory first and returns the
             // open's error if that fails.
             pvcl_dir_t *d = nullptr;
             int rc = pvcl_dir_open(p, "d", &d, 0);
             return rc != 0 ? rc : pvcl_dir_close(p, &d);
         }},
    };
}

TEST_F(PvclFront, EverySlotAnswersNotImplementedWithItsLogLine) {
    make("");
    // Required slots answer EUNIMPL; optional ones stay empty.
    g_rc = EUNIMPL;
    // Zeroed and then given only the required slots, which leaves the optional ones null. The
    // table is exchanged after creation, so the handle itself is an ordinary one.
    pvcl_ops_t none = {};
    fill_required(none);
    pvcl_->ops = none;
    for (const DispatchCase &c : dispatch_cases()) {
        // One capture for each row, so that a line logged by an earlier function cannot satisfy a
        // later check.
        zvtest::LogCapture logs;
        // volume_info takes the status first: let it pass for that row.
        g_rc = std::string(c.name) == "pvcl_volume_info" || std::string(c.name) == "pvcl_dir_close"
                   ? 0
                   : EUNIMPL;
        // With g_rc at 0 the open succeeds, so the close gets its own slot that answers EUNIMPL.
        // The row is the last one, so the exchanged slot affects no other.
        if (std::string(c.name) == "pvcl_dir_close")
            pvcl_->ops.dir_close = [](pvcl_t *, void *) { return int{EUNIMPL}; };
        EXPECT_EQ(c.call(pvcl_), c.rc) << c.name;
        std::string line = std::string("No pvcl implementation for ") + c.name + "()";
        // Works in both directions: rows with logged set to false must not produce the line.
        EXPECT_EQ(logs.contains(line), c.logged) << c.name;
    }
}

// Here the slots answer 0, so each row has to succeed whatever its rc field says.
TEST_F(PvclFront, EverySlotIsReachedWithItsArguments) {
    make("");
    g_rc = 0;
    for (const DispatchCase &c : dispatch_cases()) {
        int before = g_calls;
        EXPECT_EQ(c.call(pvcl_), 0) << c.name;
        // Greater than, not plus one, because some rows reach more than one slot: the dir_close
        // row opens before it closes, and volume_info takes the status first.
        EXPECT_GT(g_calls, before) << c.name;
    }
    // The remaining functions need an open directory or vio and so have no row in the table.
    pvcl_dir_t *d = nullptr;
    ASSERT_EQ(pvcl_dir_open(pvcl_, "x", &d, 0), 0);
    char name[PVCL_PATH_MAX];
    EXPECT_EQ(pvcl_dir_next(pvcl_, &d, name), 0);
    EXPECT_STREQ(name, "entry");
    zv_stat_t st;
    EXPECT_EQ(pvcl_dir_stat(pvcl_, &d, &st, 0), 0);
    EXPECT_EQ(g_path, "dir_stat");
    EXPECT_EQ(pvcl_dir_close(pvcl_, &d), 0);
    pvcl_vio_t vio = {};
    // The same vio serves for both start calls, as the recording slots do not look at its
    // direction.
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "w", 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pvcl_vio_startwrite(pvcl_, &vio, 0), 0);
    EXPECT_EQ(g_path, "startwrite");
    EXPECT_EQ(pvcl_vio_startread(pvcl_, &vio, 0, 0), 0);
    EXPECT_EQ(g_path, "startread");
    // Switched only once the vio is open, so just the start call gets the error.
    g_rc = EUNIMPL;
    zvtest::LogCapture logs;
    EXPECT_EQ(pvcl_vio_startwrite(pvcl_, &vio, 0), EUNIMPL);
    EXPECT_TRUE(logs.contains("No pvcl implementation for pvcl_vio_startwrite()"));
    pvcl_vio_close(pvcl_, &vio, 0);
}

// Checks that the front itself refuses these arguments. Every slot would answer 0, so each EINVAL
// can only come from before the dispatch.
TEST_F(PvclFront, NullAndEmptyPathsAreRefused) {
    zvtest::LogCapture logs;
    make("");
    zv_stat_t st;
    uint64_t u;
    EXPECT_EQ(pvcl_file_stat(pvcl_, nullptr, &st, 0, 0), EINVAL);
    EXPECT_TRUE(logs.contains("pvcl_file_stat(): Null pointer passed as path argument."));
    // Null is refused before the status call that this function makes ahead of its own slot.
    EXPECT_EQ(pvcl_volume_info(pvcl_, nullptr, &u, &u, &u), EINVAL);
    EXPECT_EQ(pvcl_file_create(pvcl_, "", nullptr, "x", 1, nullptr), EINVAL);
    EXPECT_TRUE(logs.contains("pvcl_file_create(): Empty string or NULL passed as path argument."));
    size_t len = 1;
    char c;
    EXPECT_EQ(pvcl_file_contents(pvcl_, nullptr, &len, &c, 0), EINVAL);
    // No refused call got as far as a counting slot.
    EXPECT_EQ(g_calls, 0);
}

// ---- Docroot protection -----------------------------------------------------------------

TEST_F(PvclFront, TheDocrootItselfIsNeitherDeletedNorRenamed) {
    zvtest::LogCapture logs;
    make("/data");
    // The empty path, "/" and "." all name the docroot, and the calls below use each of them. A
    // rename is refused whether the docroot is the source or the destination.
    EXPECT_EQ(pvcl_item_delete(pvcl_, "", 1), EINVAL);
    EXPECT_TRUE(logs.contains("pvcl_item_delete() Cannot delete pvcl docroot."));
    EXPECT_EQ(pvcl_item_delete(pvcl_, "/", 1), EINVAL);
    EXPECT_EQ(pvcl_item_rename(pvcl_, "a", ""), EINVAL);
    EXPECT_TRUE(logs.contains("pvcl_item_rename() Cannot rename pvcl docroot."));
    EXPECT_EQ(pvcl_item_rename(pvcl_, ".", "b"), EINVAL);
    EXPECT_EQ(pvcl_item_delete(pvcl_, nullptr, 0), EINVAL);
    EXPECT_TRUE(logs.contains("pvcl_item_delete(): NULL path argument."));
    EXPECT_EQ(pvcl_item_rename(pvcl_, nullptr, "b"), EINVAL);
    EXPECT_TRUE(logs.contains("pvcl_item_rename(): NULL src path argument."));
    EXPECT_EQ(pvcl_item_rename(pvcl_, "a", nullptr), EINVAL);
    EXPECT_TRUE(logs.contains("pvcl_item_rename(): NULL dst path argument."));
    // The refusals above happened before any provider call, so nothing could have been deleted or
    // moved halfway.
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(pvcl_item_delete(pvcl_, "a", 0), 0);
    // An ordinary path goes through and reaches the provider exactly once. No password hooks are
    // installed here, so no side file is deleted along with it.
    EXPECT_EQ(g_calls, 1);
}

// ---- Directory handles ----------------------------------------------------------------------

TEST_F(PvclFront, DirectoryHandlesAreChecked) {
    // The fake handle below is a local object that pvcl_dir_open never returned, which is why the
    // calls on it have to fail.
    make("");
    pvcl_dir_t *d = nullptr;
    ASSERT_EQ(pvcl_dir_open(pvcl_, "x", &d, 0), 0);
    EXPECT_EQ(pvcl_dir_valid(&d), 1);
    pvcl_dir_t fake = {"validity magic", nullptr}; // same text, not the mark
    pvcl_dir_t *pf = &fake;
    // Comparing the text alone would accept this handle.
    EXPECT_EQ(pvcl_dir_valid(&pf), 0);
    char name[PVCL_PATH_MAX];
    // The handle is checked before it is used; the fake one has no directory behind it.
    EXPECT_EQ(pvcl_dir_next(pvcl_, &pf, name), EINVAL);
    EXPECT_EQ(pvcl_dir_close(pvcl_, &pf), EINVAL);
    EXPECT_EQ(pvcl_dir_close(pvcl_, &d), 0);
    // Closing clears the caller's pointer, so the three later calls see null and are refused
    // instead of touching released memory.
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(pvcl_dir_next(pvcl_, &d, name), EINVAL);
    zv_stat_t st;
    EXPECT_EQ(pvcl_dir_stat(pvcl_, &d, &st, 0), EINVAL);
    EXPECT_EQ(pvcl_dir_close(pvcl_, &d), EINVAL);
    // Without a place for the handle the caller could never close the directory.
    EXPECT_EQ(pvcl_dir_open(pvcl_, "x", nullptr, 0), EINVAL);
}

// ---- Provider log -----------------------------------------------------------------------------

std::vector<std::string> g_app_lines;
// Stores the level, the raw format and the expanded text, so a test can see what was passed as
// format and what as argument. Text beyond 511 characters is cut.
int app_log(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char text[512];
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_app_lines.push_back(std::to_string(level) + " " + fmt + " " + text);
    return 0;
}

TEST_F(PvclFront, ProviderLinesCarryTheSchemeToTheApplicationsLog) {
    g_app_lines.clear();
    pvcl_init_params_t p = {};
    p.docroot = "obj://bucket";
    p.log = app_log;
    ASSERT_EQ(pvcl_create(&pvcl_, init_recording, &p, nullptr), 0);
    // Called through the handle, the way a provider logs.
    pvcl_->plog(pvcl_, 1, "hello %d", 7);
    ASSERT_EQ(g_app_lines.size(), 1u);
    // The format that arrives is "%s" and the finished line is its argument. A percent sign in the
    // provider's expanded text is therefore not interpreted a second time.
    EXPECT_EQ(g_app_lines[0], "1 %s pvcl:obj hello 7");
}

// ---- Side files of files encrypted at rest ---------------------------------------------------

// A trivial at-rest encryption for the test: a password applies to every path;
// a small file's "encryption" adds 1 to every byte and appends a 3-byte key
// record "KEY".
int pw_always(pvcl_env_t *, const char *, char *buf, size_t size) {
    // buf may be null when the caller only wants to know whether a password applies to the path.
    if (buf)
        snprintf(buf, size, "pw");
    return 0;
}
// Returns one malloc'ed block that passes to the caller: the changed bytes, then the key record.
// For "hello" that is "ifmmp" followed by "KEY", 8 bytes in total.
int enc_buffer(const char *, const void *data, size_t len, void **out, size_t *out_len) {
    char *b = static_cast<char *>(malloc(len + 3));
    for (size_t i = 0; i < len; i++)
        b[i] = static_cast<char>(static_cast<const char *>(data)[i] + 1);
    memcpy(b + len, "KEY", 3);
    *out = b;
    *out_len = len + 3;
    return 0;
}
// Offset and length of each decryption, stored as pairs, so two entries mean one call.
std::vector<uint64_t> g_asked;
int dec_buffer(const char *, void *data, size_t *len, uint64_t offset, const void *keyrec,
               size_t keylen) {
    // Noted before the key record is checked, so refused calls leave a trace as well.
    g_asked.push_back(offset);
    g_asked.push_back(*len);
    if (keylen != 3 || memcmp(keyrec, "KEY", 3) != 0)
        return EINVAL;
    // Works in place and leaves the length unchanged. The offset plays no part in this simple
    // scheme.
    for (size_t i = 0; i < *len; i++)
        static_cast<char *>(data)[i] = static_cast<char>(static_cast<char *>(data)[i] - 1);
    return 0;
}

class PvclSideFiles : public ::testing::Test {
protected:
    // Only fills the hook table. Each test installs it at the point where the password is to take
    // effect.
    void SetUp() override {
        hooks_.password = pw_always;
        hooks_.encrypt_buffer = enc_buffer;
        hooks_.decrypt_buffer = dec_buffer;
        g_asked.clear();
    }
    // The hooks apply to the whole process, not to one handle, so they are removed here before
    // another test runs.
    void TearDown() override {
        pvcl_dispose(&pvcl_);
        pvcl_ear_set_hooks(nullptr);
    }
    pvcl_t *local() {
        pvcl_init_params_t p = {};
        p.docroot = dir_.path().c_str();
        EXPECT_EQ(pvcl_create(&pvcl_, pvcl_direct_init, &p, nullptr), 0);
        return pvcl_;
    }
    // Lists the docroot through the front, so hidden names stay hidden. Any non-zero answer ends
    // the loop, an error as well as the end.
    std::vector<std::string> list() {
        std::vector<std::string> names;
        pvcl_dir_t *d = nullptr;
        EXPECT_EQ(pvcl_dir_open(pvcl_, "", &d, 0), 0);
        char name[PVCL_PATH_MAX];
        while (pvcl_dir_next(pvcl_, &d, name) == 0)
            names.push_back(name);
        pvcl_dir_close(pvcl_, &d);
        // The file system returns names in no fixed order, so they are sorted before being
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Asks the file system directly, which also finds side files that a listing through pvcl would
    // leave out.
    bool exists(const std::string &rel) { return access(dir_.join(rel).c_str(), F_OK) == 0; }
    zvtest::TempDir dir_;
    pvcl_ear_hooks_t hooks_ = {};
    pvcl_t *pvcl_ = nullptr;
};

TEST_F(PvclSideFiles, ListingHidesThemOnlyUnderAPassword) {
    dir_.write("a.txt", "a");
    dir_.write("a.txt.zev-meta", "m");
    local();
    EXPECT_EQ(list(), (std::vector<std::string>{"a.txt", "a.txt.zev-meta"}));
    // Installed between two listings on the same handle, so the hiding is decided at the time of
    // the call, not at creation.
    pvcl_ear_set_hooks(&hooks_);
    EXPECT_EQ(list(), (std::vector<std::string>{"a.txt"}));
}

// A rename onto a free name only (the move into an archive) replaces nothing that stands at the
// name: through the local-file provider's own no-replace rename, and through a provider without
// one (a look first). A side file follows its file under a password, and stays where its file
// stays.
TEST_F(PvclSideFiles, ARenameOntoAFreeNameReplacesNothing) {
    // Runs the same expectations twice, with and without a rename slot that refuses an existing
    // target.
    for (bool own_slot : {true, false}) {
        const char *what = own_slot ? "local-file provider" : "provider without the slot";
        zvtest::MemStore store;
        pvcl_t *p = nullptr;
        // Hides where the content lives, so the checks below can be shared by both rounds.
        std::function<std::string(const std::string &)> read;
        if (own_slot) {
            dir_.write("a", "a");
            dir_.write("a.zev-meta", "m");
            dir_.write("taken", "old");
            // Makes p an alias of pvcl_, which is why this round releases pvcl_ at its end and the
            // other releases p.
            p = local();
            pvcl_ear_set_hooks(&hooks_);
            read = [&](const std::string &n) { return exists(n) ? dir_.read(n) : "(none)"; };
        } else {
            store.files["a"] = "a";
            store.files["taken"] = "old";
            p = store.create();
            read = [&](const std::string &n) {
                // The lock guards the store's map while it is searched and read.
                std::lock_guard<std::mutex> g(store.lock);
                return store.files.count(n) != 0 ? store.files[n] : "(none)";
            };
        }
        ASSERT_NE(nullptr, p) << what;
        // The two checks after this one show that the refused rename changed neither the source
        // nor the target.
        EXPECT_EQ(EEXIST, pvcl_item_rename_new(p, "a", "taken")) << what;
        EXPECT_EQ("a", read("a")) << what;
        EXPECT_EQ("old", read("taken")) << what;
        EXPECT_EQ(0, pvcl_item_rename_new(p, "a", "free")) << what;
        EXPECT_EQ("(none)", read("a")) << what;
        EXPECT_EQ("a", read("free")) << what;
        if (own_slot) {
            EXPECT_EQ("m", read("free.zev-meta"));
            // The second half covers the refused attempt: had the side file moved before the
            // refusal, taken.zev-meta would exist.
            EXPECT_FALSE(exists("a.zev-meta") || exists("taken.zev-meta"));
            pvcl_dispose(&pvcl_);
            // The second round has no side files and runs without a password.
            pvcl_ear_set_hooks(nullptr);
        } else {
            pvcl_dispose(&p);
        }
    }
}

TEST_F(PvclSideFiles, FollowTheirFilesOnDeleteRenameAndCopy) {
    // Written straight to disk, so the side file exists before any password applies.
    dir_.write("a.txt", "a");
    dir_.write("a.txt.zev-meta", "m");
    dir_.write("sub/keep", "k");
    local();
    pvcl_ear_set_hooks(&hooks_);
    // Copied first, because the rename takes a.txt away. The copy and its side file are also what
    // remains for the count at the end.
    ASSERT_EQ(pvcl_item_copy(pvcl_, "a.txt", "c.txt", 0, nullptr), 0);
    EXPECT_EQ(dir_.read("c.txt.zev-meta"), "m");
    ASSERT_EQ(pvcl_item_rename(pvcl_, "a.txt", "b.txt"), 0);
    EXPECT_TRUE(exists("b.txt") && exists("b.txt.zev-meta"));
    // The side file was moved, not copied; one left behind would be taken for the key record of a
    // later a.txt.
    EXPECT_FALSE(exists("a.txt.zev-meta"));
    ASSERT_EQ(pvcl_item_delete(pvcl_, "b.txt", 0), 0);
    EXPECT_FALSE(exists("b.txt") || exists("b.txt.zev-meta"));
    pvcl_du_totals_t t = {};
    // The side file is counted as excluded rather than dropped silently, and keep in the subfolder
    // shows that the count goes below the top level.
    ASSERT_EQ(pvcl_browse_du(pvcl_, "", 0, 0, nullptr, 0, nullptr, nullptr, nullptr, &t), 0);
    EXPECT_EQ(t.files, 2u);    // c.txt and sub/keep
    EXPECT_EQ(t.excluded, 1u); // c.txt.zev-meta
}

TEST_F(PvclSideFiles, SmallFilesAreWrittenWithTheirKeyRecordFirst) {
    local();
    pvcl_ear_set_hooks(&hooks_);
    ASSERT_EQ(pvcl_file_create(pvcl_, "s.bin", nullptr, "hello", 5, nullptr), 0);
    // What is on disk is the encrypted text, each letter moved on by one, without the key record
    // that enc_buffer appended. That part went to the side file.
    EXPECT_EQ(dir_.read("s.bin"), "ifmmp");
    EXPECT_EQ(dir_.read("s.bin.zev-meta"), "KEY");
    // Zeroed and longer than the 3 bytes read, so the result ends with a zero and can be compared
    // as a string.
    char buf[8] = {};
    size_t len = 3;
    // Three bytes from offset 1 of "hello" give "ell", already decrypted.
    ASSERT_EQ(pvcl_file_contents(pvcl_, "s.bin", &len, buf, 1), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_STREQ(buf, "ell");
    // Without the key record the contents cannot be read.
    ASSERT_EQ(unlink(dir_.join("s.bin.zev-meta").c_str()), 0);
    // Set again because the previous call may have changed it.
    len = 3;
    EXPECT_EQ(pvcl_file_contents(pvcl_, "s.bin", &len, buf, 0), ENOENT);
}

TEST_F(PvclSideFiles, AnUnusablePasswordNeverLeadsToClearText) {
    local();
    // A hook that fails instead of saying whether a password applies. The front must not treat
    // that as no password.
    hooks_.password = [](pvcl_env_t *, const char *, char *, size_t) { return int{EINVAL}; };
    pvcl_ear_set_hooks(&hooks_);
    zvtest::LogCapture logs;
    EXPECT_EQ(pvcl_file_create(pvcl_, "s.bin", nullptr, "hello", 5, nullptr), EINVAL);
    // The check comes before the file is made, so not even an empty one is left behind.
    EXPECT_FALSE(exists("s.bin"));
    EXPECT_TRUE(logs.contains("Error retrieving EAR password."));
    // Written past the front, so the file is there and readable. The refusal below is due to the
    // password alone.
    dir_.write("plain", "p");
    char buf[4];
    size_t len = sizeof buf;
    EXPECT_EQ(pvcl_file_contents(pvcl_, "plain", &len, buf, 0), EINVAL);
}

TEST_F(PvclSideFiles, ReadsStartOnTheCiphersUnitBoundary) {
    // The stored letter 'b' decrypts to 'a', so the comparison at the end also proves that the
    // bytes went through the decryption.
    dir_.write("big", std::string(1000, 'b'));
    dir_.write("big.zev-meta", "KEY");
    local();
    pvcl_ear_set_hooks(&hooks_);
    char buf[100];
    size_t len = sizeof buf;
    // Offset 300 is moved back to 256, which puts 44 extra bytes in front: 44 + 100 = 144. The
    // caller still gets exactly the 100 bytes it asked for.
    ASSERT_EQ(pvcl_file_contents(pvcl_, "big", &len, buf, 300), 0);
    EXPECT_EQ(len, 100u);
    // One pair, so the range was decrypted in a single call.
    ASSERT_EQ(g_asked.size(), 2u);
    EXPECT_EQ(g_asked[0], 256u); // the provider was asked from offset 256
    EXPECT_EQ(g_asked[1], 144u); // for 144 bytes
    EXPECT_EQ(std::string(buf, 100), std::string(100, 'a'));
}

TEST_F(PvclSideFiles, NothingToResumeWithoutAKeyRecord) {
    // 500 bytes are present but have no side file. Without the key record they cannot be
    // continued, so the transfer has to start again from 0.
    dir_.write("part", std::string(500, 'p'));
    local();
    pvcl_ear_set_hooks(&hooks_);
    // Starts at a value that is not the expected one, as flag does, so the call has to write both
    // outputs.
    uint64_t low = 99;
    int32_t flag = 9;
    EXPECT_EQ(pvcl_file_get_low_contiguous_byte(pvcl_, "part", &low, &flag), 0);
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(flag, 0);
}

// ---- Release functions ------------------------------------------------------------------------

TEST(PvclRelease, FreesAndClears) {
    // Allocated with calloc and strdup because the release function frees the array, its entries
    // and their strings.
    pvcl_lsstat_t **a = static_cast<pvcl_lsstat_t **>(calloc(2, sizeof *a));
    a[0] = static_cast<pvcl_lsstat_t *>(calloc(1, sizeof **a));
    a[0]->name = strdup("n");
    a[0]->link = strdup("l");
    // This entry keeps a null name and link, so releasing it has to cope with absent strings.
    a[1] = static_cast<pvcl_lsstat_t *>(calloc(1, sizeof **a));
    pvcl_lsstata_dispose(&a, 2);
    EXPECT_EQ(a, nullptr);
    // The structure itself is on the stack. Only what its members point to is released, and the
    // members are cleared afterwards.
    pvcl_info_t info = {};
    info.os = strdup("os");
    info.roots = static_cast<char **>(calloc(1, sizeof(char *)));
    info.roots[0] = strdup("/");
    info.nroots = 1;
    pvcl_free_info(&info);
    EXPECT_EQ(info.os, nullptr);
    EXPECT_EQ(info.nroots, 0u);
    // With a null array the count must be ignored; walking three entries would dereference null.
    pvcl_free_mnt_array(nullptr, 3);
    pvcl_lsstat_free(nullptr);
}

} // namespace

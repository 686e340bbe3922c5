// Tests of the file database against a real redis-server: schema,
// enumerations, ids (atomic under concurrent writers), paths, summaries,
// refreshes from a real storage instance, renames and deletion of subtrees.
#include "ovra_db_fp.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ovra_db_fp_link.h"
#include "ovra_db_fp_perm.h"
#include "support/ovra_db_fixture.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_db_reply.h"

namespace {

using zvtest::LogCapture;
using zvtest::TempDir;

// A heap text from the library as a string ("<null>" for NULL), freed.
std::string take(char *p) {
    // The text is copied before the buffer is freed, so the caller has nothing left to release.
    // The null case gets a visible text of its own, so a test can tell "no result" from an empty
    // string.
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// The helpers check return codes with EXPECT, not ASSERT: after a failure they still return a text
// and the test goes on. They pass "0" as the second argument, which appears as the ":0:" part of
// the keys read back below.
class OvraDbFp : public zvtest::OvraDbTest {
protected:
    // Not a pure lookup: asking for the id of a path that is not stored yet creates it. For "/a/b"
    // the folders "/" and "/a" get summaries, while "b" gets just an id.
    std::string id_of(zv_db_ctx_t *ctx, const char *path) {
        char *id = nullptr;
        EXPECT_EQ(ovra_db_fp_get_fnid_from_file_path(ctx, "0", path, &id, nullptr), 0) << path;
        return take(id);
    }
    // The id of the folder |path|, with summaries for it and the folders above.
    std::string folder(zv_db_ctx_t *ctx, const char *path) {
        char *id = nullptr;
        EXPECT_EQ(ovra_db_fp_get_fnid_from_file_path_with_set(ctx, "0", path, &id), 0) << path;
        return take(id);
    }
    // Gives "<null>" when the library succeeds without a path, as it does for a record that has no
    // filename. An error code fails the test here, so error cases call the library directly.
    std::string path_of(zv_db_ctx_t *ctx, const std::string &id) {
        char *p = nullptr;
        EXPECT_EQ(ovra_db_fp_get_file_path(ctx, "0", id.c_str(), &p), 0);
        return take(p);
    }
    // Records a file or folder |name| below |parent| with a summary.
    std::string entry(zv_db_ctx_t *ctx, const std::string &parent, const char *name, int type) {
        // The id has to come first, because the summary is stored under it. The size 3 and the
        // mtime 100 are fixed filler; for a folder the 3 is stored as 0.
        char *id = nullptr;
        EXPECT_EQ(ovra_db_fp_get_fnid(ctx, "0", parent.c_str(), name, &id), 0);
        std::string s = take(id);
        EXPECT_EQ(ovra_db_fp_set_file_summary(ctx, "0", s.c_str(), parent.c_str(), name, 3, type,
                                              100, nullptr, nullptr, 0),
                  0);
        return s;
    }
};

// Printing and parsing are not exact inverses. "(NULL)" and "none" are texts that the printers
// return, yet the parsers shown here refuse them with code 0 and a log line. A null pointer also
// gives 0, but silently.
TEST(OvraDbFpEnums, NamesAndCodes) {
    EXPECT_STREQ(ovra_db_fp_get_file_type_str(OVRA_DB_FP_FILE_TYPE_FOLDER), "folder");
    EXPECT_STREQ(ovra_db_fp_get_rc_type_str(OVRA_DB_FP_RC_TYPE_INVALIDATE), "invalidate");
    EXPECT_STREQ(ovra_db_fp_get_access_type_str(OVRA_DB_FP_ACCESS_TYPE_NULL), "(NULL)");
    EXPECT_STREQ(ovra_db_fp_get_access_level_str(OVRA_DB_FP_ACCESS_LEVEL_NONE), "none");
    EXPECT_EQ(ovra_db_fp_get_access_type_char(OVRA_DB_FP_ACCESS_TYPE_USER), 'u');
    EXPECT_EQ(ovra_db_fp_get_access_type_char(OVRA_DB_FP_ACCESS_TYPE_GROUP), 'g');
    EXPECT_EQ(ovra_db_fp_get_access_type_char(OVRA_DB_FP_ACCESS_TYPE_NULL), 0);
    const struct {
        int (*parse)(const char *);
        const char *text;
        int code;
        const char *logged; // nullptr: nothing logged
    } cases[] = {
        {ovra_db_fp_get_file_type_from_str, "link", 3, nullptr},
        {ovra_db_fp_get_file_type_from_str, "dir", 0, "Invalid file_type('dir')."},
        {ovra_db_fp_get_file_type_from_str, nullptr, 0, nullptr},
        {ovra_db_fp_get_rc_type_from_str, "calculate", 1, nullptr},
        {ovra_db_fp_get_rc_type_from_str, "(NULL)", 0, "Invalid rc_type('(NULL)')."},
        {ovra_db_fp_get_access_type_from_str, "group", 2, nullptr},
        {ovra_db_fp_get_access_type_from_str, "other", 0, "Invalid access_type('other')."},
        {ovra_db_fp_get_access_level_from_str, "edit", 3, nullptr},
        {ovra_db_fp_get_access_level_from_str, "none", 0, "Invalid access_level('none')."},
    };
    for (const auto &c : cases) {
        // A new capture for each case keeps a message of one case from satisfying or spoiling the
        // check of the next.
        LogCapture logs;
        EXPECT_EQ(c.parse(c.text), c.code) << (c.text ? c.text : "NULL");
        if (c.logged)
            EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
        else
            EXPECT_TRUE(logs.lines().empty());
    }
}

// A context from the fixture already finds version "2" stored. The test then sets the version back
// to "1" by hand to get something to migrate.
TEST_F(OvraDbFp, SchemaVersions) {
    zv_db_ctx_t *ctx = fp();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->table, ZV_DB_TABLE_FP);
    EXPECT_EQ(link().str({"GET", "fp:ver:str"}), "2");

    // One key is planted for each kind of record. Plain strings are enough, since the test just
    // looks at which keys survive the migration.
    for (const char *k :
         {"file:rcnid:incr:0", "file:rcnid_act:{zset}:0", "fcs:0:1", "fpc:0", "ffc:0:1", "ffs:0:1"})
        link().str({"SET", k, "v"});
    link().str({"SET", "fp:ver:str", "1"});
    // The last argument says whether migrating is allowed. With 0, the stored "1" against the
    // expected "2" is an error and nothing is upgraded.
    EXPECT_EQ(ovra_db_fp_check_schema_version(ctx, "2", 0), EINVAL);
    // Stored "1" and expected "01" are equal as numbers but differ as texts. There is no step to
    // run between them, so the call fails although migrating is allowed.
    EXPECT_EQ(ovra_db_fp_check_schema_version(ctx, "01", 1), EINVAL); // 1 under another text
    // The step from 1 to 2 drops the counter, job and cache keys and keeps the summary "ffs:0:1".
    // Removing a summary here would lose the record of a file.
    ASSERT_EQ(ovra_db_fp_check_schema_version(ctx, "2", 1), 0);
    EXPECT_EQ(link().str({"GET", "fp:ver:str"}), "2");
    const auto left = link().list({"KEYS", "*"});
    EXPECT_EQ(std::count(left.begin(), left.end(), "ffs:0:1"), 1);
    for (const char *k :
         {"file:rcnid:incr:0", "file:rcnid_act:{zset}:0", "fcs:0:1", "fpc:0", "ffc:0:1"})
        EXPECT_EQ(link().integer({"EXISTS", k}), 0) << k;

    // A stored version above the expected one is refused even with migrating allowed: 3 cannot be
    // taken back to 2.
    link().str({"SET", "fp:ver:str", "3"});
    LogCapture logs;
    EXPECT_EQ(ovra_db_fp_check_schema_version(ctx, "2", 1), EINVAL);
    EXPECT_TRUE(
        logs.contains("ovra_db_fp: unable to update schema from version='3' to expected='2'"));
}

TEST_F(OvraDbFp, NameRules) {
    zv_db_ctx_t *ctx = fp();
    // The root has to be created first, because the cases below use its id "1" as the parent.
    const std::string root = id_of(ctx, "/");
    EXPECT_EQ(root, OVRA_DB_FP_ROOT_FNID);
    // The name "/" is accepted just where there is no parent, given as a null pointer or as the
    // text "(NULL)". Below a real parent, one trailing slash is allowed ("a/"), while a slash
    // inside the name, a backslash, "." and "..", an empty name and a null name give EINVAL.
    const struct {
        const char *parent;
        const char *name;
        int rc;
    } cases[] = {
        {nullptr, "/", 0},   {"(NULL)", "/", 0}, {nullptr, "a", EINVAL}, {"1", "a/b", EINVAL},
        {"1", "..", EINVAL}, {"1", ".", EINVAL}, {"1", "a\\b", EINVAL},  {"1", "/", EINVAL},
        {"1", "a", 0},       {"1", "a/", 0},     {"1", "", EINVAL},      {"1", nullptr, EINVAL},
    };
    for (const auto &c : cases) {
        // Starting from null makes the free below harmless for the cases that fail without handing
        // out a text.
        char *id = nullptr;
        EXPECT_EQ(ovra_db_fp_get_fnid(ctx, "0", c.parent, c.name, &id), c.rc)
            << (c.parent ? c.parent : "NULL") << " " << (c.name ? c.name : "NULL");
        free(id);
    }
    char *a = nullptr, *a_slash = nullptr;
    ASSERT_EQ(ovra_db_fp_get_fnid(ctx, "0", "1", "a", &a), 0);
    ASSERT_EQ(ovra_db_fp_get_fnid(ctx, "0", "1", "a/", &a_slash), 0);
    // The trailing slash is not part of the stored name, so "a" and "a/" are one entry with one
    // id.
    EXPECT_STREQ(a, a_slash);
    int exists = 0;
    EXPECT_EQ(ovra_db_fp_fnid_exists(ctx, "0", a, &exists), 0);
    EXPECT_EQ(exists, 1);
    // An unknown id is not an error: the call returns 0 and the answer is in the output. That
    // output still holds 1 from the call before, so the 0 must have been written by this one.
    EXPECT_EQ(ovra_db_fp_fnid_exists(ctx, "0", "999", &exists), 0);
    EXPECT_EQ(exists, 0);
    free(a);
    free(a_slash);
}

TEST_F(OvraDbFp, IdsFromAPathCreateTheFoldersOnTheWay) {
    zv_db_ctx_t *ctx = fp();
    char *id = nullptr, *parent = nullptr;
    // Three entries come out of one call: the root, "a" and "b". The trailing slash does not add
    // an empty component after "b".
    ASSERT_EQ(ovra_db_fp_get_fnid_from_file_path(ctx, "0", "/a/b/", &id, &parent), 0);
    const std::string b = take(id), a = take(parent);
    EXPECT_EQ(link().str({"HGET", "ffs:0:1", "filename"}), "/");
    // The root has no parent, which the hash stores as the text "(NULL)" and not as a missing
    // field.
    EXPECT_EQ(link().str({"HGET", "ffs:0:1", "parent_nid"}), "(NULL)");
    EXPECT_EQ(link().str({"HGET", "ffs:0:" + a, "type"}), "folder");
    EXPECT_EQ(link().str({"HGET", "ffs:0:" + a, "parent_nid"}), "1");
    EXPECT_EQ(link().str({"HGET", "ffs:0:" + a, "size"}), "0");
    EXPECT_EQ(link().integer({"EXISTS", "ffs:0:" + b}), 0); // the entry itself: an id only
    // The names below a folder are a sorted set with the name as member and the id as score, so a
    // name leads to its id in one lookup. The root is filed in the same way, under parent "0".
    EXPECT_EQ(link().str({"ZSCORE", "file:files:{zset}:0:" + a, "b"}), b);
    EXPECT_EQ(link().str({"ZSCORE", "file:files:{zset}:0:0", "/"}), "1");
    // One id each for "/", "a" and "b". A higher count would mean that an id was drawn without
    // need.
    EXPECT_EQ(link().integer({"ZCARD", "file:fnid:{zset}:0"}), 3);
    EXPECT_EQ(path_of(ctx, a), "/a");

    // The second call finds the stored entries and returns the same two ids, now without the
    // trailing slash.
    ASSERT_EQ(ovra_db_fp_get_fnid_from_file_path(ctx, "0", "/a/b", &id, &parent), 0);
    EXPECT_EQ(take(id), b);
    EXPECT_EQ(take(parent), a);
    ASSERT_EQ(ovra_db_fp_get_fnid_from_file_path(ctx, "0", "/", &id, &parent), 0);
    EXPECT_EQ(take(id), "1");
    // take() freed the earlier text but left the pointer as it was, so a null here shows that the
    // call itself clears the parent output for the root.
    EXPECT_EQ(parent, nullptr);
    // Refused are an empty path, a relative one, one with "..", and paths with an empty component
    // at the start or in the middle. The id output is null after each failure, so a caller may
    // free it without checking.
    for (const char *bad : {"", "a/b", "/a/../b", "//a", "/a//b"}) {
        EXPECT_EQ(ovra_db_fp_get_fnid_from_file_path(ctx, "0", bad, &id, nullptr), EINVAL) << bad;
        EXPECT_EQ(id, nullptr);
    }
}

// Each writer has a context of its own, so agreement on the ids has to come from the server and
// not from a lock inside one shared context.
TEST_F(OvraDbFp, ConcurrentWritersAgreeOnOneIdPerName) {
    constexpr int kWriters = 8;
    constexpr int kNames = 20;
    std::vector<zv_db_ctx_t *> ctxs;
    for (int i = 0; i < kWriters; ++i)
        ctxs.push_back(fp());
    // Creating the root before the race makes the parent "1" valid and leaves the counter at 1,
    // which the total at the end relies on.
    ASSERT_EQ(id_of(ctxs[0], "/"), "1");
    // The table gets its full size before the threads start, and each thread writes just its own
    // row, so no lock is needed around it.
    std::vector<std::vector<std::string>> got(kWriters, std::vector<std::string>(kNames));
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            // A start gate: each thread counts itself in and spins until all 8 have arrived.
            // Without it the first thread could finish its 20 names before the last one starts,
            // and nothing would compete.
            ++ready;
            while (ready.load() < kWriters)
                std::this_thread::yield();
            // The writers go through the same names in the same order, so up to 8 calls ask for
            // one new name at about the same time.
            for (int n = 0; n < kNames; ++n) {
                char *id = nullptr;
                const std::string name = "f" + std::to_string(n);
                EXPECT_EQ(ovra_db_fp_get_fnid(ctxs[w], "0", "1", name.c_str(), &id), 0);
                got[w][n] = take(id);
            }
        });
    // The results may be read once the threads are joined; reading them earlier would be a data
    // race.
    for (auto &t : writers)
        t.join();
    std::set<std::string> distinct;
    // Two things are checked: the writers agree on each name, and no two names share an id. A
    // shared id would leave fewer than 20 entries in the set.
    for (int n = 0; n < kNames; ++n) {
        for (int w = 1; w < kWriters; ++w)
            EXPECT_EQ(got[w][n], got[0][n]) << "name f" << n;
        distinct.insert(got[0][n]);
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kNames));
    // Exactly one id was drawn per name (plus the root's).
    EXPECT_EQ(link().str({"GET", "file:fnid:incr:0"}), std::to_string(kNames + 1));
}

TEST_F(OvraDbFp, SummariesAndSortingNames) {
    zv_db_ctx_t *ctx = fp();
    const std::string root = id_of(ctx, "/");
    char *id = nullptr;
    ASSERT_EQ(ovra_db_fp_get_fnid(ctx, "0", root.c_str(), ".rep.zev-lnk", &id), 0);
    const std::string l = take(id);
    // The mtime of -5 checks that the value survives as a signed number on its way through the
    // text in the database.
    ASSERT_EQ(ovra_db_fp_set_file_summary(ctx, "0", l.c_str(), root.c_str(), ".rep.zev-lnk", 9,
                                          OVRA_DB_FP_FILE_TYPE_LINK, -5, "77", "node-b", 0),
              0);
    // The sorting name is derived from the file name: ".rep.zev-lnk" loses its leading dot and its
    // link ending and becomes "rep". The plain folder name "dir" below stays as it is.
    EXPECT_EQ(link().str({"GET", "ffn:{c}:0:" + l}), "rep");
    char *parent = nullptr, *name = nullptr, *tn = nullptr, *tnn = nullptr;
    uint64_t size = 0;
    int type = 0;
    int64_t mtime = 0;
    ASSERT_EQ(ovra_db_fp_get_file_summary(ctx, "0", l.c_str(), &parent, &name, &size, &type, &mtime,
                                          &tn, &tnn),
              0);
    // The reader hands out heap texts that the caller owns, so each one goes through take().
    EXPECT_EQ(take(parent), root);
    EXPECT_EQ(take(name), ".rep.zev-lnk");
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(type, OVRA_DB_FP_FILE_TYPE_LINK);
    EXPECT_EQ(mtime, -5);
    EXPECT_EQ(take(tn), "77");
    EXPECT_EQ(take(tnn), "node-b");

    // A folder's size is stored as 0; absent texts as "(NULL)".
    const std::string f = entry(ctx, root, "dir", OVRA_DB_FP_FILE_TYPE_FOLDER);
    // entry() passed a size of 3, so the 0 shows that the library replaced it because of the type.
    EXPECT_EQ(link().str({"HGET", "ffs:0:" + f, "size"}), "0");
    EXPECT_EQ(link().str({"HGET", "ffs:0:" + f, "target_nid"}), "(NULL)");
    EXPECT_EQ(link().str({"GET", "ffn:{c}:0:" + f}), "dir");

    // No summary: outputs cleared, success.
    ASSERT_EQ(ovra_db_fp_get_file_summary(ctx, "0", "404", &parent, &name, &size, &type, &mtime,
                                          nullptr, nullptr),
              0);
    // The variables still hold results of the first read, among them a size of 9, so these checks
    // show that the outputs are really written when no summary exists.
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(size, 0u);
    ovra_db_fp_file_t rec{};
    // For the same missing id this call gives ENOENT where the summary reader gives success. Code
    // that must tell a missing entry from an empty one needs this call.
    EXPECT_EQ(ovra_db_fp_get_file_from_fnid(ctx, "0", "404", &rec), ENOENT);
    // The name rules hold for summaries too, so a name with a slash cannot get into a stored path
    // this way.
    EXPECT_EQ(ovra_db_fp_set_file_summary(ctx, "0", f.c_str(), root.c_str(), "a/b", 0, 1, 0,
                                          nullptr, nullptr, 0),
              EINVAL);
}

TEST_F(OvraDbFp, PathsFromIds) {
    zv_db_ctx_t *ctx = fp();
    const std::string c = id_of(ctx, "/a/b/c");
    // id_of() gave "c" an id but no summary, so one is added here. The id text of "/a/b" is a
    // temporary string; its c_str() stays valid until the whole call has returned.
    ASSERT_EQ(ovra_db_fp_set_file_summary(ctx, "0", c.c_str(), id_of(ctx, "/a/b").c_str(), "c", 1,
                                          1, 0, nullptr, nullptr, 0),
              0);
    EXPECT_EQ(path_of(ctx, c), "/a/b/c");
    EXPECT_EQ(path_of(ctx, "1"), "/");
    // This record and the ones below are written by hand, with numbers well above the four ids
    // drawn so far, so they cannot meet a real entry.
    link().str({"HSET", "ffs:0:50", "parent_nid", "1"}); // no filename
    // A record without a filename is no error: the call succeeds and there is no path. A missing
    // parent summary, tested next, is an error.
    EXPECT_EQ(path_of(ctx, "50"), "<null>");
    link().str({"HSET", "ffs:0:51", "parent_nid", "52", "filename", "x"});
    char *p = nullptr;
    EXPECT_EQ(ovra_db_fp_get_file_path(ctx, "0", "51", &p), EINVAL); // its parent has no summary
    EXPECT_EQ(p, nullptr);
    // 60 names 61 as its parent and 61 names 60, so a climb towards the root would never arrive.
    // The call has to notice this and give ELOOP.
    link().str({"HSET", "ffs:0:60", "parent_nid", "61", "filename", "x"});
    link().str({"HSET", "ffs:0:61", "parent_nid", "60", "filename", "y"});
    LogCapture logs;
    EXPECT_EQ(ovra_db_fp_get_file_path(ctx, "0", "60", &p), ELOOP);
    EXPECT_TRUE(logs.contains("form a cycle"));
}

TEST_F(OvraDbFp, RecordsRefreshedFromStorage) {
    TempDir dir;
    // The contents fix the sizes expected below: "hello" has 5 bytes and the link file 6 + 1 + 2 +
    // 1 = 10.
    dir.write("a.txt", "hello");
    dir.write("sub/x", "1");
    // A link file holds the target's node on its first line and the target's id on the second. The
    // next file has a single line and therefore must be refused.
    dir.write(".rep.zev-lnk", "node-b\n77\n");
    dir.write(".bad.zev-lnk", "one line");
    pvcl_t *pvcl = storage(dir.path());
    zv_db_ctx_t *ctx = fp();
    // The root needs a summary here, because path_of() climbs through it and a parent without one
    // gives EINVAL.
    const std::string root = folder(ctx, "/");
    // "sub/" is asked for with a slash, but its path comes back as "/sub". The target fields of a
    // file or folder are the text "(NULL)", not null pointers, so they can be compared as strings.
    const struct {
        const char *name;
        int type;
        uint64_t size;
        const char *path, *target, *node;
    } cases[] = {
        {"a.txt", OVRA_DB_FP_FILE_TYPE_FILE, 5, "/a.txt", "(NULL)", "(NULL)"},
        {"sub/", OVRA_DB_FP_FILE_TYPE_FOLDER, 0, "/sub", "(NULL)", "(NULL)"},
        {".rep.zev-lnk", OVRA_DB_FP_FILE_TYPE_LINK, 10, "/.rep.zev-lnk", "77", "node-b"},
    };
    for (const auto &c : cases) {
        ovra_db_fp_file_t rec{};
        ASSERT_EQ(ovra_db_fp_get_file(ctx, pvcl, "0", root.c_str(), "/", c.name, &rec), 0)
            << c.name;
        EXPECT_EQ(rec.type, c.type) << c.name;
        EXPECT_EQ(rec.size, c.size) << c.name;
        EXPECT_STREQ(rec.path, c.path);
        EXPECT_STREQ(rec.target_nid, c.target);
        EXPECT_STREQ(rec.target_node_nid, c.node);
        // The time comes from a file written a moment ago, so no exact value can be expected.
        EXPECT_GT(rec.mtime, 0);
        EXPECT_EQ(path_of(ctx, rec.id), c.path);
        // Freeing the record also clears its pointers, as the check of the id shows.
        ovra_db_fp_free_file(&rec);
        EXPECT_EQ(rec.id, nullptr);
    }
    ovra_db_fp_file_t rec{};
    // Three different failures: a link file without a second line (EINVAL), a name that is not in
    // the storage (ENOENT), and a folder path that is not absolute (EINVAL), although "a.txt"
    // itself exists.
    EXPECT_EQ(ovra_db_fp_get_file(ctx, pvcl, "0", root.c_str(), "/", ".bad.zev-lnk", &rec), EINVAL);
    EXPECT_EQ(ovra_db_fp_get_file(ctx, pvcl, "0", root.c_str(), "/", "missing", &rec), ENOENT);
    EXPECT_EQ(ovra_db_fp_get_file(ctx, pvcl, "0", root.c_str(), "rel", "a.txt", &rec), EINVAL);

    // An existing id refreshed from a new stat record.
    const std::string a = id_of(ctx, "/a.txt");
    // The file grows from 5 to 11 bytes while the database still holds 5, so a stale answer would
    // be noticed.
    dir.write("a.txt", "hello world");
    zv_stat_t st{};
    ASSERT_EQ(pvcl_file_stat(pvcl, "/a.txt", &st, 0, 1), 0);
    // The caller supplies the stat record, and the new size must show up both in the returned
    // record and in the stored hash.
    ASSERT_EQ(ovra_db_fp_update_file_with_stat(ctx, pvcl, "0", a.c_str(), &st, &rec), 0);
    EXPECT_EQ(rec.size, 11u);
    EXPECT_STREQ(rec.path, "/a.txt");
    EXPECT_EQ(link().str({"HGET", "ffs:0:" + a, "size"}), "11");
    ovra_db_fp_free_file(&rec);
    // The stat record is valid, but the id 404 has no stored summary that could be updated.
    EXPECT_EQ(ovra_db_fp_update_file_with_stat(ctx, pvcl, "0", "404", &st, &rec), EINVAL);
}

TEST_F(OvraDbFp, RenameQueuesAnInvalidationAtTheOldPath) {
    zv_db_ctx_t *ctx = fp();
    const std::string d = folder(ctx, "/d");
    char *id = nullptr;
    ASSERT_EQ(ovra_db_fp_get_fnid(ctx, "0", d.c_str(), "old", &id), 0);
    const std::string e = take(id);
    ASSERT_EQ(ovra_db_fp_set_file_summary(ctx, "0", e.c_str(), d.c_str(), "old", 1, 1, 0, nullptr,
                                          nullptr, 0),
              0);
    // A rename has to change three places together: the filename in the summary, the sorting name,
    // and the parent's set of names, where "new" takes over the id and "old" disappears.
    ASSERT_EQ(ovra_db_fp_update_filename(ctx, "0", e.c_str(), d.c_str(), "new"), 0);
    EXPECT_EQ(link().str({"HGET", "ffs:0:" + e, "filename"}), "new");
    EXPECT_EQ(link().str({"GET", "ffn:{c}:0:" + e}), "new");
    EXPECT_EQ(link().str({"ZSCORE", "file:files:{zset}:0:" + d, "new"}), e);
    EXPECT_EQ(link().str({"ZSCORE", "file:files:{zset}:0:" + d, "old"}), "(nil)");
    // The queue holds items such as "0:5". The size is asserted first, because queue[0] must not
    // be read on an empty list.
    const auto queue = link().list({"LRANGE", "file:rcnid:list", "0", "-1"});
    ASSERT_EQ(queue.size(), 1u);
    // Dropping the two characters "0:" leaves the job's id, which names the hash "ffc:0:<id>" with
    // its details.
    const std::string job = queue[0].substr(2);
    EXPECT_EQ(queue[0].substr(0, 2), "0:");
    EXPECT_EQ(link().str({"HGET", "ffc:0:" + job, "type"}), "invalidate");
    // The job carries the old path although the summary already says "new": what was computed
    // under "/d/old" is what has gone stale.
    EXPECT_EQ(link().str({"HGET", "ffc:0:" + job, "base_path"}), "/d/old");
    EXPECT_EQ(ovra_db_fp_update_filename(ctx, "0", e.c_str(), d.c_str(), "a/b"), EINVAL);
}

TEST_F(OvraDbFp, DeletingAFolderDeletesItsSubtree) {
    zv_db_ctx_t *ctx = fp();
    const std::string root = folder(ctx, "/");
    // The tree is /d with the file x and the folder e, which holds y, and /keep beside it.
    // Deleting d must reach y two levels down and leave keep alone.
    const std::string d = entry(ctx, root, "d", OVRA_DB_FP_FILE_TYPE_FOLDER);
    const std::string x = entry(ctx, d, "x", OVRA_DB_FP_FILE_TYPE_FILE);
    const std::string e = entry(ctx, d, "e", OVRA_DB_FP_FILE_TYPE_FOLDER);
    const std::string y = entry(ctx, e, "y", OVRA_DB_FP_FILE_TYPE_FILE);
    const std::string keep_id = entry(ctx, root, "keep", OVRA_DB_FP_FILE_TYPE_FILE);
    char *pnid = nullptr;
    // The permission sits on y, the deepest entry, so it disappears just when the deletion cleans
    // up each entry it visits and not d alone.
    ASSERT_EQ(ovra_db_fp_create_permission(
                  ctx, "0", y.c_str(), "alice", OVRA_DB_FP_ACCESS_TYPE_USER,
                  OVRA_DB_FP_ACCESS_LEVEL_VIEW, nullptr, "admin", &pnid, nullptr),
              0);
    const std::string p = take(pnid);
    // Two live caches of the root listing, a sorted set and a list, hold d.
    const std::string now = std::to_string(time(nullptr));
    link().str({"ZADD", "file:caches:{zset}:0:1", now, "K1"});
    link().str({"ZADD", "file:caches:{zset}:0:1", now, "K2"});
    // The two caches have different types and need different commands to remove an id. The list
    // holds d twice, so removing a single occurrence would not be enough.
    link().str({"ZADD", "K1", "1", d, "2", keep_id});
    link().str({"RPUSH", "K2", d, keep_id, d});
    // A stored cycle: e's names lead back to d.
    link().str({"ZADD", "file:files:{zset}:0:" + e, d, "loop"});

    // Because of the planted loop, a walk that simply followed the names would go from d to e and
    // back to d for ever. The call must end and still remove each entry.
    ASSERT_EQ(ovra_db_fp_delete_file_summary(ctx, "0", d.c_str()), 0);
    // An entry has traces in three places: its summary, its sorting name and its member in the set
    // of ids. Each must be gone for the four entries.
    for (const std::string &gone : {d, x, e, y}) {
        EXPECT_EQ(link().integer({"EXISTS", "ffs:0:" + gone}), 0) << gone;
        EXPECT_EQ(link().integer({"EXISTS", "ffn:{c}:0:" + gone}), 0) << gone;
        EXPECT_EQ(link().str({"ZSCORE", "file:fnid:{zset}:0", gone}), "(nil)") << gone;
    }
    EXPECT_EQ(link().integer({"EXISTS", "ffs:0:" + keep_id}), 1);
    EXPECT_EQ(link().str({"ZSCORE", "file:files:{zset}:0:1", "d"}), "(nil)");
    EXPECT_EQ(link().integer({"EXISTS", "file:files:{zset}:0:" + d}), 0);
    EXPECT_EQ(link().integer({"EXISTS", "pps:0:" + p}), 0);
    EXPECT_EQ(link().integer({"EXISTS", "perm:fnid:pnid:{zset}:0:" + y}), 0);
    // The caches themselves stay and keep their other entry; just the deleted id is taken out.
    EXPECT_EQ(link().list({"ZRANGE", "K1", "0", "-1"}), std::vector<std::string>{keep_id});
    EXPECT_EQ(link().list({"LRANGE", "K2", "0", "-1"}), std::vector<std::string>{keep_id});
    // Invalidation jobs for the paths that went away.
    std::set<std::string> bases;
    // Each queue item is turned into its job's base path by cutting off "0:". The set is then
    // asked for "/d" alone, so further jobs would not fail the test.
    for (const auto &item : link().list({"LRANGE", "file:rcnid:list", "0", "-1"}))
        bases.insert(link().str({"HGET", "ffc:0:" + item.substr(2), "base_path"}));
    EXPECT_TRUE(bases.count("/d"));
    EXPECT_EQ(ovra_db_fp_delete_file_summary(ctx, "0", nullptr), EINVAL);
}

} // namespace

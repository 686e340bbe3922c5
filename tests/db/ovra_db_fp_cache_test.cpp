// Tests of the listing caches against a real redis-server and a real
// local-file storage instance: filters and skipped names, builds, paging
// and prefetch, sorting, lifetimes, in-place updates and invalidation.
#include "ovra_db_fp_cache.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovra_db_fp_link.h"
#include "support/ovra_db_fixture.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_db_reply.h"
#include "zv_encode.h"

namespace {

using zvtest::LogCapture;
using zvtest::RedisMonitor;
using zvtest::TempDir;

// The sort letter sits in the low bits and the direction in bit 32, so the two are combined with a
// plain OR, as in 'm' | kDesc.
constexpr uint64_t kDesc = 1ull << 32;

// True when the recorded commands wrote a cache's creation time (a build).
bool rebuilt(const std::vector<std::string> &commands) {
    // rfind with position 0 can match at the start alone, which makes it a prefix test. The
    // recorded commands carry their words in quotes, so the quotes are part of the prefix.
    for (const auto &c : commands)
        if (c.rfind("\"HSET\"", 0) == 0 && c.find("created_time") != std::string::npos)
            return true;
    return false;
}

// The text is duplicated on the heap because ovra_db_fp_free_filters releases it; a literal must
// not be put there directly. The filter therefore has to reach that function once.
ovra_db_fp_filter_t text_filter(char kind, const char *text) {
    ovra_db_fp_filter_t f{};
    f.kind = kind;
    f.value.text = strdup(text);
    return f;
}
// Sizes go into the unsigned member of the value union, times into the signed one and types into
// the 32-bit one. The kind character tells the reader which member is valid, so the two must
// match.
ovra_db_fp_filter_t size_filter(char kind, uint64_t v) {
    ovra_db_fp_filter_t f{};
    f.kind = kind;
    f.value.u = v;
    return f;
}
ovra_db_fp_filter_t time_filter(char kind, int64_t v) {
    ovra_db_fp_filter_t f{};
    f.kind = kind;
    f.value.i = v;
    return f;
}
ovra_db_fp_filter_t type_filter(int32_t v) {
    ovra_db_fp_filter_t f{};
    f.kind = 't';
    f.value.n = v;
    return f;
}

// Owns a filter list for the duration of a test.
struct Filters {
    // Assigning a braced list copies the filter structs but not their texts, so the vector ends up
    // as the single owner. Copying a Filters object would release the same texts twice.
    std::vector<ovra_db_fp_filter_t> v;
    ~Filters() { ovra_db_fp_free_filters(v.data(), v.size()); }
};

TEST(OvraDbFpFilters, EntriesPassEveryFilter) {
    ovra_db_fp_file_t file{};
    file.filename = const_cast<char *>("report.txt");
    file.size = 100;
    file.mtime = 50;
    file.type = OVRA_DB_FP_FILE_TYPE_FILE;
    file.target_nid = const_cast<char *>("(NULL)");
    file.target_node_nid = const_cast<char *>("(NULL)");
    // A shallow copy: link shares the size and time of file, and the fields set below are the ones
    // that differ.
    ovra_db_fp_file_t link = file;
    link.filename = const_cast<char *>(".go.zev-lnk");
    link.type = OVRA_DB_FP_FILE_TYPE_LINK;
    link.target_nid = const_cast<char *>("42");
    link.target_node_nid = const_cast<char *>("node-b");
    // Round brackets bound the size and square ones the time: the opening one is a lower bound,
    // the closing one an upper bound. Bounds are inclusive for size, since 100 passes both '(' 100
    // and ')' 100. A link is matched by the name inside its file name, so ".go.zev-lnk" answers to
    // "go" and not to its full name.
    const struct {
        const ovra_db_fp_file_t *file;
        ovra_db_fp_filter_t filter;
        int pass;
    } cases[] = {
        {&file, size_filter('(', 100), 1},
        {&file, size_filter('(', 101), 0},
        {&file, size_filter(')', 100), 1},
        {&file, size_filter(')', 99), 0},
        {&file, time_filter('[', 50), 1},
        {&file, time_filter('[', 51), 0},
        {&file, time_filter(']', 49), 0},
        {&file, text_filter('g', "*.txt"), 1},
        {&file, text_filter('g', "*.dat"), 0},
        {&file, text_filter('n', "report.txt"), 1},
        {&file, text_filter('n', "report"), 0},
        {&file, text_filter('l', "42"), 0},
        {&file, type_filter(1), 1},
        {&file, type_filter(3), 0},
        {&link, text_filter('g', "g*"), 1},
        {&link, text_filter('n', "go"), 1},
        {&link, text_filter('n', ".go.zev-lnk"), 0},
        {&link, text_filter('l', "42"), 1},
        {&link, text_filter('m', "node-b"), 1},
        {&link, text_filter('m', "node-c"), 0},
        {&link, type_filter(3), 1},
        {&file, size_filter('?', 0), 1}, // unknown kinds are ignored
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        // f shares its text with the table entry, so freeing f leaves that entry's pointer
        // dangling. This works because the loop visits each case once.
        ovra_db_fp_filter_t f = cases[i].filter;
        EXPECT_EQ(ovra_db_fp_filter_file(&f, 1, cases[i].file), cases[i].pass) << "case " << i;
        ovra_db_fp_free_filters(&f, 1);
        // Freeing also clears the struct, which the zero kind shows.
        EXPECT_EQ(f.kind, 0);
    }
    EXPECT_EQ(ovra_db_fp_filter_file(nullptr, 0, &file), 1);
    Filters both;
    // The file's 100 bytes satisfy the lower bound of 10 but its name does not match "*.dat"; one
    // failing filter is enough to reject it.
    both.v = {size_filter('(', 10), text_filter('g', "*.dat")};
    EXPECT_EQ(ovra_db_fp_filter_file(both.v.data(), both.v.size(), &file), 0);
}

TEST(OvraDbFpFilters, SkippedNames) {
    // The suffix is a setting: with ".part", or with an empty one, "a.zevx" counts as an ordinary
    // file. The side files, "..", a name with a backslash and a null name are skipped regardless
    // of that suffix's match.
    const struct {
        const char *suffix, *name;
        int skipped;
    } cases[] = {
        {".zevx", "a.txt", 0},
        {".zevx", "a.txt.zevx", 1},
        {"", "a.txt", 0},
        {"", "a.zevx", 0},
        {nullptr, "a.txt", 0},
        {".zevx", "x.zev-meta", 1},
        {".zevx", "x.zev-preview", 1},
        {".zevx", "..", 1},
        {".zevx", "a\\b", 1},
        {".zevx", ".zevx", 1},
        {".zevx", nullptr, 1},
        {".part", "a.zevx", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ovra_db_fp_ignore_file(c.suffix, c.name), c.skipped)
            << (c.suffix ? c.suffix : "NULL") << " " << (c.name ? c.name : "NULL");
}

// Fixture with a temporary folder behind a storage instance and the database id of its root. The
// tests put real files on disk, ask for pages as user alice in tenant "0", and inspect the cache
// keys behind the returned cache id.
class OvraDbFpCache : public zvtest::OvraDbTest {
protected:
    void SetUp() override {
        OvraDbTest::SetUp();
        ctx_ = fp();
        char *id = nullptr;
        ASSERT_EQ(ovra_db_fp_get_fnid_from_file_path_with_set(ctx_, "0", "/", &id), 0);
        root_ = id;
        free(id);
    }
    // The storage instance is made on first use and then reused, so the pages of one test go
    // through the same instance.
    pvcl_t *pvcl() {
        if (!pvcl_)
            pvcl_ = storage(dir_.path());
        return pvcl_;
    }
    // An mtime of 0 means the time of writing is left alone. Tests that sort by time pass explicit
    // values, because files written in quick succession could share a timestamp.
    void file(const std::string &name, size_t size, time_t mtime = 0) {
        dir_.write(name, std::string(size, 'x'));
        if (mtime) {
            struct utimbuf t = {mtime, mtime};
            ASSERT_EQ(utime(dir_.join(name).c_str(), &t), 0);
        }
    }
    // Age and remaining lifetime start at -1, so a call that leaves them unset cannot be mistaken
    // for one that reports 0.
    struct Page {
        int rc = 0;
        std::vector<std::string> names;
        uint64_t size = 0;
        std::string id;
        int64_t created = 0, age = -1, left = -1;
    };
    // first and last are positions counted from 0 and both are included, so 0 and 9 ask for ten
    // entries. The filters stay owned by the caller. The return code is handed back in rc for the
    // test to check.
    Page page(uint64_t sort, const std::vector<ovra_db_fp_filter_t> &filters, uint64_t first,
              uint64_t last, int refresh = 0) {
        Page p;
        char **entries = nullptr;
        size_t count = 0;
        char *cache_id = nullptr;
        p.rc = ovra_db_fp_get_file_cache(
            ctx_, pvcl(), "alice", "0", root_.c_str(), sort, filters.data(), filters.size(), first,
            last, refresh, &entries, &count, &p.size, &cache_id, &p.created, &p.age, &p.left);
        // The cache returns file ids, not names, so each id is resolved through its record before
        // the array is released.
        for (size_t i = 0; i < count; ++i)
            p.names.push_back(name_of(entries[i]));
        zv_db_free_values(&entries, count);
        if (cache_id)
            p.id = cache_id;
        free(cache_id);
        return p;
    }
    std::string name_of(const std::string &id) {
        return link().str({"HGET", "ffs:0:" + id, "filename"});
    }
    // The cache key behind a cache id.
    std::string key_of(const std::string &cache_id) {
        // Decoded base64 is shorter than its encoded form, so a buffer of the input's length plus
        // one is enough. The key is built from the reported length n, not from a terminator.
        std::vector<char> out(cache_id.size() + 1);
        size_t n = 0;
        EXPECT_EQ(
            zv_str_base64_to_buf(cache_id.data(), cache_id.size(), out.data(), out.size(), &n), 0);
        return std::string(out.data(), n);
    }
    zv_db_ctx_t *ctx_ = nullptr;
    std::string root_;
    TempDir dir_;
    pvcl_t *pvcl_ = nullptr;
};

TEST_F(OvraDbFpCache, APageOfASortedListing) {
    // Sizes and times are chosen to give different orders: by time c, b, a and by size a, c, b. A
    // sort by the wrong field would therefore be noticed.
    file("b.txt", 30, 2000);
    file("a.txt", 10, 3000);
    file("c.txt", 20, 1000);
    file("skip.zevx", 5);
    file("skip.zev-meta", 5);
    Page p = page('m', {}, 0, 9);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.names, (std::vector<std::string>{"c.txt", "b.txt", "a.txt"}));
    EXPECT_EQ(p.size, 3u);
    const std::string k = key_of(p.id);
    // The key spells out what the cache holds: the redis type, the tenant, the folder id, the
    // direction and sort letter, and the filters, with "-" for none.
    EXPECT_EQ(k, "file:cache:zset:{c}:0:" + root_ + ":+m:-");
    EXPECT_EQ(p.age, 0);
    EXPECT_EQ(p.left, 300); // files_cache_ttl defaults to 5 minutes
    EXPECT_GT(p.created, 0);
    EXPECT_EQ(link().str({"GET", k + ":sort"}), "+m");
    // Redis cannot hold an empty list, so "no filters" is stored as the single element "-".
    EXPECT_EQ(link().list({"LRANGE", k + ":filters", "0", "-1"}), std::vector<std::string>{"-"});
    // Three entries do not fill the ten asked for, so the build ran to the end of the folder and
    // noted it.
    EXPECT_EQ(link().str({"HGET", k + ":info", "end_reached"}), "true");
    EXPECT_GT(link().integer({"TTL", k}), 0);
    EXPECT_EQ(link().str({"ZSCORE", "file:caches:{zset}:0:" + root_, k}) != "(nil)", true);
    // The build leaves no temporary key behind once the finished cache is in place.
    EXPECT_TRUE(link().list({"KEYS", "file:temp_cache:*"}).empty());

    Page desc = page('m' | kDesc, {}, 0, 1);
    EXPECT_EQ(desc.names, (std::vector<std::string>{"a.txt", "b.txt"})); // newest first
    // Positions 1 and 2 of the order by size, so a.txt at position 0 is left out.
    Page by_size = page('s', {}, 1, 2);
    EXPECT_EQ(by_size.names, (std::vector<std::string>{"c.txt", "b.txt"}));
}

TEST_F(OvraDbFpCache, NameSortShowsLinksByTheirOwnName) {
    file("b", 1);
    file("d", 1);
    // As raw text the leading dot would put this name before "a". The expected place between "b"
    // and "d" shows that the link is sorted as "c", while its record keeps the full file name.
    ASSERT_EQ(ovra_dp_fp_create_link(pvcl(), nullptr, "/.c.zev-lnk", "node", "9"), 0);
    mkdir(dir_.join("a").c_str(), 0755);
    Page up = page('n', {}, 0, 9);
    ASSERT_EQ(up.rc, 0);
    EXPECT_EQ(up.names, (std::vector<std::string>{"a", "b", ".c.zev-lnk", "d"}));
    // A listing by name is kept as a list, where the position is the order; sorts by time and size
    // use a sorted set with the value as score.
    EXPECT_EQ(link().str({"TYPE", key_of(up.id)}), "list");
    Page down = page('n' | kDesc, {}, 0, 1);
    EXPECT_EQ(down.names, (std::vector<std::string>{"d", ".c.zev-lnk"}));
    Filters links;
    links.v = {type_filter(OVRA_DB_FP_FILE_TYPE_LINK)};
    EXPECT_EQ(page('n', links.v, 0, 9).names, std::vector<std::string>{".c.zev-lnk"});
}

TEST_F(OvraDbFpCache, BoundsAreNormalisedForTheIdentityButAllApply) {
    file("big", 150);
    file("mid", 70);
    file("small", 10);
    Filters f;
    f.v = {size_filter('(', 100), size_filter('(', 50)};
    Page p = page('s', f.v, 0, 9);
    ASSERT_EQ(p.rc, 0);
    // mid has 70 bytes, which meets the bound of 50 but not that of 100, so it is left out
    // although the key names just the bound of 50.
    EXPECT_EQ(p.names, std::vector<std::string>{"big"});
    EXPECT_EQ(key_of(p.id), "file:cache:zset:{c}:0:" + root_ + ":+s:(50");
}

TEST_F(OvraDbFpCache, FiltersThatDifferOnlyInTheirTailsGetCachesOfTheirOwn) {
    // The two names are 33 characters long and differ in the 29th, so a cache identity built from
    // a shortened filter text would mix them up.
    const std::string a = "quarterly-report-final-2024-a.txt";
    const std::string b = "quarterly-report-final-2024-b.txt";
    file(a, 1);
    file(b, 1);
    Filters fa, fb;
    fa.v = {text_filter('n', a.c_str())};
    fb.v = {text_filter('n', b.c_str())};
    Page pa = page('n', fa.v, 0, 9);
    Page pb = page('n', fb.v, 0, 9);
    EXPECT_EQ(pa.names, std::vector<std::string>{a});
    EXPECT_EQ(pb.names, std::vector<std::string>{b});
    EXPECT_NE(pa.id, pb.id);
    // A stored filter is its kind character followed directly by its text.
    EXPECT_EQ(link().list({"LRANGE", key_of(pb.id) + ":filters", "0", "-1"}),
              std::vector<std::string>{"n" + b});
}

TEST_F(OvraDbFpCache, PrefetchInMultiplesUpToWhatThePageNeeds) {
    load_conf("<files_prefetch_count>25</files_prefetch_count>");
    // Starting at 100 keeps the numbers at three digits, so order by name equals order by number.
    for (int i = 0; i < 60; ++i)
        file("f" + std::to_string(100 + i), 1);
    Page first = page('n', {}, 0, 9);
    ASSERT_EQ(first.rc, 0);
    // Ten entries are asked for and the cache is filled in steps of 25, so one step is enough.
    // With 60 files the end is not reached, and end_reached stays absent.
    EXPECT_EQ(first.size, 25u);
    EXPECT_EQ(first.names.size(), 10u);
    const std::string k = key_of(first.id);
    EXPECT_EQ(link().integer({"LLEN", k}), 25);
    EXPECT_EQ(link().integer({"HEXISTS", k + ":info", "end_reached"}), 0);
    // Position 39 needs 40 entries, more than the 25 cached. The cache is rebuilt with the next
    // multiple of 25, which is 50.
    Page later = page('n', {}, 30, 39);
    ASSERT_EQ(later.rc, 0);
    EXPECT_EQ(later.size, 50u);
    EXPECT_EQ(later.names.size(), 10u);
    EXPECT_EQ(link().integer({"LLEN", k}), 50);
    // Within what is cached: served without a rebuild.
    RedisMonitor monitor(server());
    // Positions 40 to 49 end exactly on the last of the 50 cached entries, the tightest page that
    // can still be served.
    Page inside = page('n', {}, 40, 49);
    EXPECT_EQ(inside.names.size(), 10u);
    EXPECT_FALSE(rebuilt(monitor.collect()));
    // Reading does not extend the lifetime: age and time left still add up to the 300 seconds set
    // at the build.
    EXPECT_EQ(inside.age + inside.left, 300);
}

TEST_F(OvraDbFpCache, AnEmptyFolderIsRememberedWithoutACacheKey) {
    Page p = page('m', {}, 0, 9);
    ASSERT_EQ(p.rc, 0);
    EXPECT_TRUE(p.names.empty());
    const std::string k = key_of(p.id);
    // Redis has no empty sorted set, so a missing key alone cannot tell an empty folder from an
    // unbuilt cache. The end_reached mark in the info hash makes the difference and spares the
    // second page a build.
    EXPECT_EQ(link().integer({"EXISTS", k}), 0);
    EXPECT_EQ(link().str({"HGET", k + ":info", "end_reached"}), "true");
    RedisMonitor monitor(server());
    Page again = page('m', {}, 0, 9);
    EXPECT_EQ(again.rc, 0);
    EXPECT_FALSE(rebuilt(monitor.collect()));
}

TEST_F(OvraDbFpCache, ALifetimeOfZeroRebuildsEveryTimeAndLeavesNothing) {
    load_conf("<files_cache_ttl>0</files_cache_ttl>");
    file("a", 1);
    // The second round shows that the first left nothing to reuse. The monitor is new in each
    // round, so a build seen in round one cannot satisfy the check in round two.
    for (int round = 0; round < 2; ++round) {
        RedisMonitor monitor(server());
        Page p = page('m', {}, 0, 9);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.names, std::vector<std::string>{"a"});
        EXPECT_EQ(p.left, 0);
        EXPECT_TRUE(rebuilt(monitor.collect()));
        EXPECT_TRUE(link().list({"KEYS", "file:cache:*"}).empty());
    }
}

TEST_F(OvraDbFpCache, SummaryWritesUpdateTheFolderCachesInPlace) {
    file("a.txt", 1);
    file("b.txt", 2);
    Filters f;
    f.v = {text_filter('g', "*.txt")};
    Page p = page('s', f.v, 0, 9);
    ASSERT_EQ(p.names, (std::vector<std::string>{"a.txt", "b.txt"}));
    const std::string k = key_of(p.id);
    // The folder's index maps file names to file ids through the score, so ZSCORE with a name
    // yields the id.
    const std::string a = link().str({"ZSCORE", "file:files:{zset}:0:" + root_, "a.txt"});
    // The entry's new name no longer matches: it leaves the cache.
    ASSERT_EQ(ovra_db_fp_set_file_summary(ctx_, "0", a.c_str(), root_.c_str(), "a.dat", 1,
                                          OVRA_DB_FP_FILE_TYPE_FILE, 0, nullptr, nullptr, 1),
              0);
    // The value -999999 is how a missing member shows up through integer(), where str() would give
    // "(nil)".
    EXPECT_EQ(link().integer({"ZSCORE", k, a}), -999999);
    // A new matching entry joins at its score; the cache keeps its lifetime.
    char *c = nullptr;
    // c.txt does not exist on disk. Its id and summary alone bring it into the cache, so the entry
    // comes from the update and not from a fresh listing.
    ASSERT_EQ(ovra_db_fp_get_fnid(ctx_, "0", root_.c_str(), "c.txt", &c), 0);
    ASSERT_EQ(ovra_db_fp_set_file_summary(ctx_, "0", c, root_.c_str(), "c.txt", 7,
                                          OVRA_DB_FP_FILE_TYPE_FILE, 0, nullptr, nullptr, 1),
              0);
    // The cache is sorted by size, so the score is the 7 bytes given in the summary.
    EXPECT_EQ(link().str({"ZSCORE", k, c}), "7");
    free(c);
    EXPECT_GT(link().integer({"TTL", k}), 0);
}

TEST_F(OvraDbFpCache, InPlaceUpdatesRefuseBrokenCaches) {
    file("a", 1);
    Page p = page('m', {}, 0, 9);
    const std::string k = key_of(p.id);
    ovra_db_fp_file_t rec{};
    ASSERT_EQ(
        ovra_db_fp_get_file_from_fnid(
            ctx_, "0", link().str({"ZSCORE", "file:files:{zset}:0:" + root_, "a"}).c_str(), &rec),
        0);
    // No sort goes by the letter x, so the entry's score cannot be worked out and the update is
    // refused.
    link().str({"SET", k + ":sort", "+x"});
    EXPECT_EQ(ovra_db_fp_add_file_to_file_cache(ctx_, "0", root_.c_str(), k.c_str(), &rec), EINVAL);
    link().str({"SET", k + ":sort", "+m"});
    // The filter check by itself ignores an unknown kind, but here the stored filter list has to
    // be understood in full, so the same kind is refused.
    link().str({"RPUSH", k + ":filters", "?odd"});
    EXPECT_EQ(ovra_db_fp_add_file_to_file_cache(ctx_, "0", root_.c_str(), k.c_str(), &rec), EINVAL);
    // The filters are put back to "-" so that the missing expiration set up next is the sole thing
    // wrong with the cache.
    link().str({"DEL", k + ":filters"});
    link().str({"RPUSH", k + ":filters", "-"});
    link().str({"PERSIST", k});
    LogCapture logs;
    // A cache that would not expire is dropped with its side keys instead of being updated, and
    // the call still reports success.
    EXPECT_EQ(ovra_db_fp_add_file_to_file_cache(ctx_, "0", root_.c_str(), k.c_str(), &rec), 0);
    EXPECT_TRUE(
        logs.contains("ovra_db_fp: no expiration set for cache='" + k + "'; invalidating cache"));
    EXPECT_EQ(link().integer({"EXISTS", k}), 0);
    EXPECT_EQ(link().integer({"EXISTS", k + ":sort"}), 0);
    // A cache that is gone: nothing to do.
    EXPECT_EQ(ovra_db_fp_add_file_to_file_cache(ctx_, "0", root_.c_str(), k.c_str(), &rec), 0);
    ovra_db_fp_free_file(&rec);
}

TEST_F(OvraDbFpCache, RegistryAndInvalidation) {
    file("a", 1);
    Page m = page('m', {}, 0, 9);
    Page n = page('n', {}, 0, 9);
    const std::string registry = "file:caches:{zset}:0:" + root_;
    // The registry's score is an expiry time, and 100 lies far in the past.
    link().str({"ZADD", registry, "100", "file:cache:zset:{c}:0:old"});
    char **keys = nullptr;
    size_t count = 0;
    ASSERT_EQ(ovra_db_fp_get_file_caches(ctx_, "0", root_.c_str(), &keys, &count), 0);
    // The names are copied before the array is released, and sorted because the order of the
    // registry is not what is tested.
    std::vector<std::string> live(keys, keys + count);
    zv_db_free_values(&keys, count);
    std::sort(live.begin(), live.end());
    std::vector<std::string> want = {key_of(m.id), key_of(n.id)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(live, want); // the expired entry is dropped
    ASSERT_EQ(ovra_db_fp_invalidate_file_caches(ctx_, "0", root_.c_str()), 0);
    EXPECT_EQ(link().integer({"EXISTS", registry}), 0);
    // The empty suffix stands for the cache key itself, so the cache and its three side keys are
    // checked together.
    for (const auto &k : want)
        for (const char *side : {"", ":info", ":sort", ":filters"})
            EXPECT_EQ(link().integer({"EXISTS", k + side}), 0) << k << side;
}

TEST_F(OvraDbFpCache, Arguments) {
    char **entries = nullptr;
    size_t count = 0;
    // The first call has no storage instance; the second claims two filters but passes no array.
    // Both are refused before a listing is made.
    EXPECT_EQ(ovra_db_fp_get_file_cache(ctx_, nullptr, "alice", "0", root_.c_str(), 0, nullptr, 0,
                                        0, 9, 0, &entries, &count, nullptr, nullptr, nullptr,
                                        nullptr, nullptr),
              EINVAL);
    EXPECT_EQ(ovra_db_fp_get_file_cache(ctx_, pvcl(), "alice", "0", root_.c_str(), 0, nullptr, 2, 0,
                                        9, 0, &entries, &count, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
              EINVAL);
    // A folder without a path lists nothing.
    EXPECT_EQ(ovra_db_fp_get_file_cache(ctx_, pvcl(), "alice", "0", "404", 0, nullptr, 0, 0, 9, 0,
                                        &entries, &count, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
              0);
    EXPECT_EQ(count, 0u);
}

} // namespace

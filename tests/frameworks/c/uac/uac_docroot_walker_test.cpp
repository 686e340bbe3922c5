// Docroot walker: listings across docroots, shadowing, wildcards,
// conversion off, restrictions, custom walk tables, and links that would
// lead out of a docroot or around in a cycle.
#include "uac_docroot_walker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/uac_user_fixture.h"
#include "uac_object.h"
#include "zv_dir.h"
#include "zv_errors.h"

namespace {

// Holds copies of one walker entry, because the walker reuses its buffers on each call. Ordering
// by user path and then kind makes comparisons independent of the order in which a directory
// happens to be read.
struct Seen {
    int kind;
    std::string user;
    std::string real;
    int write_allowed;
    bool operator<(const Seen &o) const { return std::tie(user, kind) < std::tie(o.user, o.kind); }
};

// Adds a scratch folder and ownership of docroot lists to the user-set fixture. Tests build a list
// with list() and path(), open a walker over it, and hand the walker to drain(), which also closes
// it.
class DocrootWalker : public zvtest::UserSetTest {
protected:
    // Lists are destroyed before the base teardown runs, so none outlives what the base fixture
    // holds. Entries can be null because list() records its result before the caller has checked
    // it.
    void TearDown() override {
        for (auto *l : lists_)
            if (l)
                object_destroy(l);
        lists_.clear();
        UserSetTest::TearDown();
    }

    // The docroot list of |paths| (XML <path> elements), $(root) being the scratch folder.
    zv_uac_docroot_option_set_t *list(const std::string &paths) {
        // A failed load gives null, which callers catch with ASSERT_NE before they open a walker.
        zv_uac_conf_file_set_t *set =
            load("<file_system><access><paths>" + paths + "</paths></access></file_system>");
        if (!set)
            return nullptr;
        // The tree supplies the value for $(root), so "$(root)/home/u" in a test becomes the
        // home/u folder below the scratch directory.
        auto *head = create_object_zv_uac_docroot_option_set_list_from_user_node(
            nullptr, zv_uac_conf_file_set_get_root_set(set), tree({{"root", dir_.path()}}),
            nullptr);
        lists_.push_back(head);
        return head;
    }
    // |more| goes inside the same path element after show_as, which is how a test adds permissions
    // or restrictions to a single docroot.
    static std::string path(const char *absolute, const char *show_as,
                            const std::string &more = "") {
        return std::string("<path><absolute>") + absolute + "</absolute><show_as>" + show_as +
               "</show_as>" + more + "</path>";
    }
    // The ASSERT leaves only this helper, so the calling test carries on after a failure, which is
    // recorded together with |rel|.
    void mkdir_p(const std::string &rel) {
        ASSERT_EQ(zv_dir_create(dir_.join(rel).c_str(), 0755, 1), 0) << rel;
    }
    // |target| is stored as given, not joined to the scratch folder. A relative target is
    // therefore resolved from the folder that holds the link: "../../outside/leak.txt" in home/u
    // leads to outside/leak.txt.
    void link(const std::string &target, const std::string &rel) {
        ASSERT_EQ(symlink(target.c_str(), dir_.join(rel).c_str()), 0) << rel;
    }

    // Every entry of |w| in the order given; the walker is closed.
    static std::vector<Seen> drain(zv_uac_docroot_walker_t *w, bool with_real = true) {
        std::vector<Seen> out;
        // A fatal ASSERT cannot be used in a function that returns a value, so the null case is
        // reported here and then left by hand.
        EXPECT_NE(w, nullptr);
        if (!w)
            return out;
        char real[ZV_PATH_MAX];
        char user[ZV_PATH_MAX];
        // The caller owns both buffers, and they must live as long as the loop. With |with_real|
        // false the real-path pointer is null, and Seen::real is left empty.
        zv_uac_docroot_walk_entry_t e = {with_real ? real : nullptr, user, 0, 0, 0, 0, 0};
        int rc;
        // The guard stops a walk that never ends. After 10000 entries the loop leaves with rc
        // still 1, so the check below fails instead of the test hanging. Both normal ends, 0 and
        // -1, pass it.
        for (int guard = 0; (rc = zv_uac_docroot_walker_get(w, &e)) == 1 && guard < 10000; guard++)
            out.push_back({e.kind, user, with_real ? real : "", e.write_allowed});
        EXPECT_LE(rc, 0);
        zv_uac_docroot_walker_close(w);
        return out;
    }
    // Takes a copy, so the caller keeps the walk order. The result is sorted by user path first
    // although the kind comes first in each pair; a plain sort of the expected pairs would give a
    // different order.
    static std::vector<std::pair<int, std::string>> kinds_and_users(std::vector<Seen> v) {
        std::sort(v.begin(), v.end());
        std::vector<std::pair<int, std::string>> out;
        for (const Seen &s : v)
            out.emplace_back(s.kind, s.user);
        return out;
    }

    zvtest::TempDir dir_;

private:
    std::vector<zv_uac_docroot_option_set_t *> lists_;
};

// Short names keep the expected tables readable.
constexpr int F = ZV_DIR_WALK_FILE;
constexpr int D = ZV_DIR_WALK_DIR;
// An end entry carries the path of the directory it closes, so a directory that is walked in full
// appears twice, once as D and once as E.
constexpr int E = ZV_DIR_WALK_END;

TEST_F(DocrootWalker, ListsLongerDocrootsFirstAndHidesWhatTheyShadow) {
    dir_.write("mnt/data/a.txt", "a");
    dir_.write("mnt/data/sub/b.txt", "b");
    dir_.write("home/u/data/hidden.txt", "h"); // shadowed by the /data docroot
    dir_.write("home/u/database/c.txt", "c");  // a different name: listed
    dir_.write("home/u/top.txt", "t");
    // Two docroots overlap: /data is served from mnt/data, and / from home/u, which has a data
    // folder of its own. Only the second one turns writing off.
    auto *l = list(path("$(root)/mnt/data", "/data") +
                   path("$(root)/home/u", "/", "<write_allowed>false</write_allowed>"));
    ASSERT_NE(l, nullptr);

    std::vector<Seen> seen = drain(zv_uac_docroot_walker_open("/", l));
    std::vector<std::pair<int, std::string>> expected = {
        {D, "/data/sub"}, {E, "/data/sub"}, {F, "/data/a.txt"},     {F, "/data/sub/b.txt"},
        {D, "/database"}, {E, "/database"}, {F, "/database/c.txt"}, {F, "/top.txt"},
    };
    // The same order as Seen::operator<, which kinds_and_users() sorts by.
    std::sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) {
        return std::tie(a.second, a.first) < std::tie(b.second, b.first);
    });
    EXPECT_EQ(kinds_and_users(seen), expected);

    // The first docroot's entries come first, with their real paths and flags.
    ASSERT_EQ(seen.size(), expected.size());
    // The sizes were asserted equal first, so the split at index 4 is meaningful: /data gives a D
    // and an E for sub plus the files a.txt and b.txt, four entries in all.
    for (size_t i = 0; i < seen.size(); i++) {
        // rfind with position 0 is a prefix test. The trailing slash matters: without it
        // /database/c.txt would count as part of /data.
        bool first_docroot = seen[i].user.rfind("/data/", 0) == 0;
        EXPECT_EQ(first_docroot, i < 4) << seen[i].user;
        // /data has no write_allowed element and is expected to be writable; the / docroot sets it
        // to false.
        EXPECT_EQ(seen[i].write_allowed, first_docroot ? 1 : 0) << seen[i].user;
        // User paths keep their docroot prefix, so the base for the first docroot is mnt and not
        // mnt/data: mnt plus "/data/a.txt" is the real file.
        std::string storage = first_docroot ? dir_.join("mnt") : dir_.join("home/u");
        EXPECT_EQ(seen[i].real, storage + seen[i].user) << seen[i].user;
    }
}

// The same tree is walked with different lists and start paths. A start directory is not listed
// itself, only its content, while a start that is a file is listed as the single entry.
TEST_F(DocrootWalker, RequestedPathsAndDocrootPermissions) {
    dir_.write("mnt/data/a.txt", "a");
    dir_.write("home/u/data/hidden.txt", "h");
    dir_.write("home/u/logs/l.txt", "l");
    dir_.write("home/u/secret.txt", "s");
    mkdir_p("home/u/empty");
    // In the restrictions case only the / docroot exists, so nothing shadows /data. Its absence
    // must come from the patterns: one hides the directory entry and another hides what lies below
    // it.
    struct Case {
        const char *what;
        std::string paths;
        const char *requested;
        std::vector<std::pair<int, std::string>> expected;
    } cases[] = {
        {"unreadable docroot lists nothing but still shadows",
         path("$(root)/mnt/data", "/data", "<read_allowed>false</read_allowed>") +
             path("$(root)/home/u", "/"),
         "/",
         {{D, "/empty"},
          {E, "/empty"},
          {D, "/logs"},
          {E, "/logs"},
          {F, "/logs/l.txt"},
          {F, "/secret.txt"}}},
        {"a path below one docroot",
         path("$(root)/mnt/data", "/data") + path("$(root)/home/u", "/"),
         "/logs",
         {{F, "/logs/l.txt"}}},
        {"a single file",
         path("$(root)/mnt/data", "/data") + path("$(root)/home/u", "/"),
         "/data/a.txt",
         {{F, "/data/a.txt"}}},
        {"restrictions hold without a real-path buffer",
         path("$(root)/home/u", "/",
              "<restrictions><restriction>!*secret*</restriction><restriction>!*/data</restriction>"
              "<restriction>!*/data/*</restriction></restrictions>"),
         "/",
         {{D, "/empty"}, {E, "/empty"}, {D, "/logs"}, {E, "/logs"}, {F, "/logs/l.txt"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto *l = list(c.paths);
        ASSERT_NE(l, nullptr);
        std::vector<std::pair<int, std::string>> expected = c.expected;
        std::sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) {
            return std::tie(a.second, a.first) < std::tie(b.second, b.first);
        });
        // Passing false leaves the walker without a real-path buffer, so these cases also show
        // that permissions and restrictions do not depend on the caller asking for real paths.
        EXPECT_EQ(kinds_and_users(drain(zv_uac_docroot_walker_open(c.requested, l), false)),
                  expected);
    }
}

// Pins down the two end values. -1 tells the caller that the walk just opened had nothing to give,
// and 0 says there is nothing further.
TEST_F(DocrootWalker, EndResults) {
    mkdir_p("home/u/empty");
    dir_.write("home/u/f.txt", "f");
    auto *l = list(path("$(root)/home/u", "/"));
    ASSERT_NE(l, nullptr);
    char user[ZV_PATH_MAX];
    zv_uac_docroot_walk_entry_t e = {nullptr, user, 0, 0, 0, 0, 0};

    // A walk opened by this call that yields nothing: -1, then 0 for good.
    zv_uac_docroot_walker_t *w = zv_uac_docroot_walker_open("/empty", l);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zv_uac_docroot_walker_get(w, &e), -1);
    EXPECT_EQ(zv_uac_docroot_walker_get(w, &e), 0);
    zv_uac_docroot_walker_close(w);

    // The call after the last entry did not open a walk: 0.
    w = zv_uac_docroot_walker_open("/f.txt", l);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(zv_uac_docroot_walker_get(w, &e), 1);
    EXPECT_EQ(zv_uac_docroot_walker_get(w, &e), 0);
    zv_uac_docroot_walker_close(w);

    // Opening succeeds in both cases, and the first get already returns 0. That differs from
    // /empty above, which exists and gives -1 first.
    struct Case {
        const char *what;
        zv_uac_docroot_option_set_t *list;
        const char *requested;
    } cases[] = {
        {"no docroot list", nullptr, "/"},
        {"a path that does not exist", l, "/missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        w = zv_uac_docroot_walker_open(c.requested, c.list);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(zv_uac_docroot_walker_get(w, &e), 0);
        zv_uac_docroot_walker_close(w);
    }
    // A null request is refused at open, whereas a null list is not. Get and close accept a null
    // walker, so a caller may pass on the result of a failed open.
    EXPECT_EQ(zv_uac_docroot_walker_open(nullptr, l), nullptr);
    EXPECT_EQ(zv_uac_docroot_walker_get(nullptr, &e), 0);
    zv_uac_docroot_walker_close(nullptr);
}

TEST_F(DocrootWalker, WildcardsMatchTheUserPathAndRecursionIsOptional) {
    dir_.write("home/u/logs/a.txt", "a");
    dir_.write("home/u/logs/b.doc", "b");
    // A directory whose name also matches *.txt. It shows the effect of recursion: without it only
    // the D entry appears, and with it the content and the end entry follow.
    dir_.write("home/u/logs/x.txt/inner.txt", "i");
    dir_.write("home/u/other/c.txt", "c");
    auto *l = list(path("$(root)/home/u", "/"));
    ASSERT_NE(l, nullptr);
    struct Case {
        const char *requested;
        int recurse;
        std::vector<std::pair<int, std::string>> expected;
    } cases[] = {
        {"/logs/*.txt", 0, {{F, "/logs/a.txt"}, {D, "/logs/x.txt"}}},
        {"/logs/*.txt",
         1,
         {{F, "/logs/a.txt"},
          {D, "/logs/x.txt"},
          {E, "/logs/x.txt"},
          {F, "/logs/x.txt/inner.txt"}}},
        {"/logs/?.doc", 1, {{F, "/logs/b.doc"}}},
        {"/*", 0, {{D, "/logs"}, {D, "/other"}}},
        {"/logs", 0, {{F, "/logs/a.txt"}, {F, "/logs/b.doc"}, {D, "/logs/x.txt"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.requested) + (c.recurse ? " recursive" : ""));
        std::vector<std::pair<int, std::string>> expected = c.expected;
        std::sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) {
            return std::tie(a.second, a.first) < std::tie(b.second, b.first);
        });
        EXPECT_EQ(kinds_and_users(
                      drain(zv_uac_docroot_walker_open_wildcardable(c.requested, l, c.recurse))),
                  expected);
    }
}

// With conversion off the request is a file system path, not a user path: the walk starts at the
// scratch folder's home/u/logs although the list maps / to home/u.
TEST_F(DocrootWalker, ConversionOffWalksTheRequestedPathItself) {
    dir_.write("home/u/logs/a.txt", "a");
    dir_.write("home/u/logs/d/b.txt", "b");
    auto *l = list(path("$(root)/home/u", "/"));
    ASSERT_NE(l, nullptr);
    std::string start = dir_.join("home/u/logs");
    zv_uac_docroot_walker_t *w = zv_uac_docroot_walker_open(start.c_str(), l);
    ASSERT_NE(w, nullptr);
    // Set before drain() makes the first get, since that call begins the walk.
    EXPECT_EQ(zv_uac_docroot_walker_set_conversion(w, 0), 0);
    std::vector<std::string> reals;
    // End entries are left out so that each directory counts once, through its D entry.
    for (const Seen &s : drain(w))
        if (s.kind != E)
            reals.push_back(s.real);
    std::sort(reals.begin(), reals.end());
    EXPECT_EQ(reals,
              (std::vector<std::string>{start + "/a.txt", start + "/d", start + "/d/b.txt"}));
    // A null walker is reported as an error code here, unlike in get and close.
    EXPECT_EQ(zv_uac_docroot_walker_set_conversion(nullptr, 0), EINVAL);
}

// A storage that is no local directory: a fixed list of results.
struct FakeStorage {
    // Path and kind of each result, in the order a depth-first walk reports them.
    std::vector<std::pair<std::string, int>> results;
    // Index of the next result. Both fake_iterate and fake_pop advance it.
    size_t next = 0;
    // The start path the walker passed to fake_init, kept so the test can check the conversion.
    std::string started;
    int pops = 0;
    bool released = false;
};

// |source| is the pointer given to set_source. The storage serves as its own walk handle, so
// nothing is allocated and the test can inspect its state afterwards.
int fake_init(void *source, void **walk, const char *start) {
    auto *s = static_cast<FakeStorage *>(source);
    s->started = start;
    *walk = s;
    return 0;
}
int fake_pop(void *walk) {
    auto *s = static_cast<FakeStorage *>(walk);
    s->pops++;
    // Skip the popped directory's content up to and including its end.
    int depth = 1;
    // Nested directories raise the depth and their ends lower it. With /store/d just returned,
    // next is 2: the file x leaves the depth at 1, the following end brings it to 0, and next
    // stops at 4, leaving the end of the start directory unread.
    while (s->next < s->results.size() && depth > 0) {
        int k = s->results[s->next++].second;
        depth += k == ZV_DIR_WALK_DIR ? 1 : k == ZV_DIR_WALK_END ? -1 : 0;
    }
    return 0;
}
// EDIREND marks the end of the results, and neither output is written then. snprintf keeps the
// path within |size|.
int fake_iterate(void *walk, char *buf, size_t size, int32_t *kind) {
    auto *s = static_cast<FakeStorage *>(walk);
    if (s->next >= s->results.size())
        return EDIREND;
    snprintf(buf, size, "%s", s->results[s->next].first.c_str());
    *kind = s->results[s->next].second;
    s->next++;
    return 0;
}
// Clears the caller's handle and only sets a flag, because the storage belongs to the test's stack
// frame.
int fake_release(void **walk) {
    static_cast<FakeStorage *>(*walk)->released = true;
    *walk = nullptr;
    return 0;
}
// The initialiser is positional, so the functions must stand in the member order of the table
// type.
const zv_uac_docroot_walk_vtbl_t kFakeTable = {fake_init, fake_pop, fake_iterate, fake_release};

TEST_F(DocrootWalker, CustomWalkTables) {
    // /store need not exist on disk, as the fake table answers in place of the local file system.
    auto *l = list(path("/store", "/"));
    ASSERT_NE(l, nullptr);
    for (int recurse : {1, 0}) {
        SCOPED_TRACE(recurse ? "recursive" : "not recursive");
        FakeStorage storage;
        // The first ".." closes /store/d and the second closes the start directory. The walker has
        // to work out the directory's path itself, since the end results do not carry it, and it
        // does not report the second end.
        storage.results = {
            {"/store/a", F}, {"/store/d", D}, {"/store/d/x", F}, {"..", E}, {"..", E}};
        zv_uac_docroot_walker_t *w = zv_uac_docroot_walker_open_wildcardable("/", l, recurse);
        ASSERT_NE(w, nullptr);
        // The table is installed before the first get, so the fake is used from the start of the
        // walk.
        EXPECT_EQ(zv_uac_docroot_walker_set_source(w, &kFakeTable, &storage), 0);
        std::vector<Seen> seen = drain(w);
        // The request "/" reached the table as the docroot's absolute path.
        EXPECT_EQ(storage.started, "/store");
        EXPECT_TRUE(storage.released);
        // Not sorted: the storage has a fixed order, so the sequence itself is checked.
        std::vector<std::pair<int, std::string>> got;
        for (const Seen &s : seen)
            got.emplace_back(s.kind, s.user + " " + s.real);
        if (recurse) {
            EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{F, "/a /store/a"},
                                                                     {D, "/d /store/d"},
                                                                     {F, "/d/x /store/d/x"},
                                                                     {E, "/d /store/d"}}));
        } else {
            EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{F, "/a /store/a"},
                                                                     {D, "/d /store/d"}}));
            // The walker skipped the content of /store/d through one pop, not by reading and
            // discarding the entries.
            EXPECT_EQ(storage.pops, 1);
        }
    }
    EXPECT_EQ(zv_uac_docroot_walker_set_source(nullptr, &kFakeTable, nullptr), EINVAL);
}

// Links never take a listing out of its docroot, and a link cycle ends.
TEST_F(DocrootWalker, LinksOutOfTheDocrootAndLinkCyclesAreNotFollowed) {
    dir_.write("outside/leak.txt", "secret");
    dir_.write("home/u/logs/l.txt", "l");
    dir_.write("home/u/sub/s.txt", "s");
    link(dir_.join("outside"), "home/u/out_dir");         // absolute link out
    link("../../outside/leak.txt", "home/u/out_file");    // relative link out
    link("logs", "home/u/in_link");                       // stays inside: listed
    link("..", "home/u/sub/loop");                        // cycle back to the root
    link("../sub", "home/u/sub/self");                    // cycle to itself
    link(dir_.join("home/u/missing"), "home/u/dangling"); // leads nowhere
    auto *l = list(path("$(root)/home/u", "/"));
    ASSERT_NE(l, nullptr);

    // out_dir, out_file, loop, self and dangling are missing on purpose. in_link is listed under
    // its own name with its content, although the same file also appears under /logs.
    std::vector<std::pair<int, std::string>> expected = {
        {D, "/in_link"},    {E, "/in_link"}, {F, "/in_link/l.txt"}, {D, "/logs"},      {E, "/logs"},
        {F, "/logs/l.txt"}, {D, "/sub"},     {E, "/sub"},           {F, "/sub/s.txt"},
    };
    std::sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) {
        return std::tie(a.second, a.first) < std::tie(b.second, b.first);
    });
    std::vector<Seen> seen = drain(zv_uac_docroot_walker_open("/", l));
    EXPECT_EQ(kinds_and_users(seen), expected);
    // Even entries reached through in_link must report a real path beginning with the docroot.
    for (const Seen &s : seen)
        EXPECT_EQ(s.real.rfind(dir_.join("home/u"), 0), 0u) << s.real;

    struct Case {
        const char *what;
        const char *requested;
    } starts[] = {
        {"a start that is a link out", "/out_dir"},
        {"a start below a link out", "/out_dir/leak.txt"},
        {"a file link out", "/out_file"},
    };
    // Naming the link in the request must not help either. drain() still expects a walker from
    // open, so the refusal shows as an empty walk.
    for (const Case &c : starts) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(drain(zv_uac_docroot_walker_open(c.requested, l)).empty());
    }

    // The local table on its own stays inside its start path as well.
    void *walk = nullptr;
    // Starts at home/u/sub, where loop leads to home/u. That is inside the docroot but above this
    // start path, so it must not be followed here.
    ASSERT_EQ(zv_uac_detail::_native_dir_walk_init(nullptr, &walk, dir_.join("home/u/sub").c_str()),
              0);
    char buf[ZV_PATH_MAX];
    int32_t kind = 0;
    std::vector<std::string> names;
    // The buffer is overwritten by each call, and push_back stores a copy. Any nonzero result ends
    // the loop.
    while (zv_uac_detail::_native_dir_walk_iterate(walk, buf, sizeof(buf), &kind) == 0)
        if (kind != E)
            names.push_back(buf);
    EXPECT_EQ(names, std::vector<std::string>{dir_.join("home/u/sub/s.txt")});
    // Release takes the address of the handle so that it can reset it to null.
    EXPECT_EQ(zv_uac_detail::_native_dir_walk_release(&walk), 0);
    EXPECT_EQ(walk, nullptr);
}

} // namespace

/*
 * Runs the zv_dir functions on real trees under /tmp: listing, creating with callbacks, recursive
 * deletion and walking. Each test builds its tree with the fixture's helpers, then checks the
 * errno-style return code and often the state on disk as well. The listing and walking calls
 * return 0 for each entry and EDIREND at the end, so the loops run until the code is nonzero and
 * look at that code afterwards.
 */
#include "zv_dir.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zv_errors.h"
#include "zv_path.h"

namespace {

/* A fresh temporary directory, removed with everything in it afterwards. */
class ZvDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zv_dir_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
    }
    void TearDown() override {
        // Permissions are restored first because a directory without write or search permission
        // cannot be emptied by an ordinary user.
        std::string cmd = "chmod -R u+rwx '" + root + "' 2>/dev/null; rm -rf '" + root + "'";
        (void)system(cmd.c_str());
    }
    std::string p(const std::string &rel) const { return root + "/" + rel; }
    // An ASSERT in a helper leaves only the helper; the test that called it goes on, with the
    // failure recorded.
    void touch(const std::string &rel) const {
        FILE *f = fopen(p(rel).c_str(), "w");
        ASSERT_NE(nullptr, f);
        fclose(f);
    }
    void mkd(const std::string &rel) const { ASSERT_EQ(0, mkdir(p(rel).c_str(), 0755)); }
    std::string root;
};

using Calls = std::vector<std::pair<std::string, int>>;

// Stores a copy of each path, so it does not depend on how long the caller's buffer lives, and
// returns 0 to let the creation continue.
int record(const char *path, int created, void *ctx) {
    static_cast<Calls *>(ctx)->emplace_back(path, created);
    return 0;
}

int refuse(const char *, int, void *) {
    return EACCES;
}

} // namespace

TEST_F(ZvDir, ListingYieldsDotsThenEnd) {
    zv_dir_t d;
    ASSERT_EQ(0, zv_dir_init(&d));
    EXPECT_EQ(0, zv_dir_valid(&d));
    ASSERT_EQ(0, zv_dir_open(root.c_str(), &d));
    EXPECT_EQ(1, zv_dir_valid(&d));
    // A set, because the order in which a directory yields its names is not fixed.
    std::set<std::string> names;
    char name[ZV_DIR_NAME_MAX];
    int rc;
    while ((rc = zv_dir_next(&d, name)) == 0)
        names.insert(name);
    EXPECT_EQ(EDIREND, rc);
    EXPECT_EQ((std::set<std::string>{".", ".."}), names);
    EXPECT_EQ(0, zv_dir_close(&d));
    EXPECT_EQ(0, zv_dir_valid(&d));
    // The first close made the handle invalid, so a second one is reported as EBADF.
    EXPECT_EQ(EBADF, zv_dir_close(&d));
    EXPECT_EQ(EINVAL, zv_dir_close(nullptr));
    // EINVAL is nonzero too, so callers must compare the result with 1 and not just test it for
    // truth.
    EXPECT_EQ(EINVAL, zv_dir_valid(nullptr));
    EXPECT_EQ(ENOENT, zv_dir_open(p("missing").c_str(), &d));
}

TEST_F(ZvDir, RecursiveCreateCallsBackOutermostFirst) {
    mkd("x");
    Calls calls;
    ASSERT_EQ(0, zv_dir_create_callback(p("x/y/z").c_str(), 0755, 1, record, &calls));
    ASSERT_GE(calls.size(), 3u);
    // The callback may also be told of the directories above the test root, so only the last three
    // calls are compared. x existed already and is reported with 0.
    Calls tail(calls.end() - 3, calls.end());
    EXPECT_EQ((Calls{{p("x"), 0}, {p("x/y"), 1}, {p("x/y/z"), 1}}), tail);
    struct stat st;
    EXPECT_EQ(0, stat(p("x/y/z").c_str(), &st));

    /* A trailing "/" names the target, not one more prefix. */
    EXPECT_EQ(0, zv_dir_create(p("q/r/").c_str(), 0755, 1));
    EXPECT_EQ(0, stat(p("q/r").c_str(), &st));
}

TEST_F(ZvDir, CreateErrors) {
    touch("f");
    EXPECT_EQ(ENOTDIR, zv_dir_create(p("f").c_str(), 0755, 0));
    // Without the recursive flag a missing parent, here "a", is an error and is not created.
    EXPECT_EQ(ENOENT, zv_dir_create(p("a/b").c_str(), 0755, 0));
    EXPECT_EQ(ENOTDIR, zv_dir_create(p("f/sub").c_str(), 0755, 1));

    mkd("real");
    ASSERT_EQ(0, symlink(p("real").c_str(), p("link").c_str()));
    Calls calls;
    EXPECT_EQ(0, zv_dir_create_callback(p("link").c_str(), 0755, 0, record, &calls));
    // A link to a directory counts as an existing directory: success, reported with 0.
    EXPECT_EQ((Calls{{p("link"), 0}}), calls);

    /* The callback's result is the call's result and stops the recursion. */
    EXPECT_EQ(EACCES, zv_dir_create_callback(p("n/m").c_str(), 0755, 1, refuse, nullptr));
    struct stat st;
    EXPECT_NE(0, stat(p("n/m").c_str(), &st));
}

TEST_F(ZvDir, CreateSecondFormReportsOnlyMadeDirectories) {
    mkd("x");
    Calls calls;
    ASSERT_EQ(0, zv_dir_create_callback2(p("x/y/z").c_str(), 0755, record, &calls));
    EXPECT_EQ((Calls{{p("x/y"), 1}, {p("x/y/z"), 1}}), calls);
    calls.clear();
    touch("f");
    // An existing plain file gives 0 here and no callback, while zv_dir_create answers ENOTDIR for
    // it. Success of this form therefore does not prove that the path is a directory.
    EXPECT_EQ(0, zv_dir_create_callback2(p("f").c_str(), 0755, record, &calls));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(EINVAL, zv_dir_create_callback2("", 0755, nullptr, nullptr));
    // The name alone has ZV_PATH_MAX characters, so with the root in front the path is sure to be
    // too long.
    std::string longp = p(std::string(ZV_PATH_MAX, 'a'));
    EXPECT_NE(0, zv_dir_create_callback2(longp.c_str(), 0755, nullptr, nullptr));
}

TEST_F(ZvDir, DeleteTreeWithoutFollowingLinks) {
    mkd("t");
    mkd("t/sub");
    mkd("t/sub/deeper");
    touch("t/a");
    touch("t/sub/b");
    mkd("outside");
    touch("outside/keep");
    ASSERT_EQ(0, symlink(p("outside").c_str(), p("t/sub/link").c_str()));

    // Without the recursive flag nothing is removed, which leaves the tree intact for the next
    // call.
    EXPECT_EQ(ENOTEMPTY, zv_dir_delete(p("t").c_str(), 0));
    EXPECT_EQ(0, zv_dir_delete(p("t").c_str(), 1));
    struct stat st;
    EXPECT_NE(0, lstat(p("t").c_str(), &st));
    // The link inside the tree is gone, but the file behind it survives: links are removed, not
    // entered.
    EXPECT_EQ(0, stat(p("outside/keep").c_str(), &st));
    EXPECT_EQ(ENOENT, zv_dir_delete(p("t").c_str(), 1));

    /* A link to a directory given as the tree itself: the tree it points at stays whole. */
    ASSERT_EQ(0, symlink(p("outside").c_str(), p("top-link").c_str()));
    EXPECT_EQ(ENOTDIR, zv_dir_delete(p("top-link").c_str(), 1));
    EXPECT_EQ(0, stat(p("outside/keep").c_str(), &st));
}

TEST_F(ZvDir, DeleteRefusesBackslashNames) {
    mkd("t");
    // The literal holds a single backslash, so the directory is named a\b, which is legal on POSIX
    // systems.
    mkd("t/a\\b");
    EXPECT_EQ(EINVAL, zv_dir_delete(p("t").c_str(), 1));
    struct stat st;
    EXPECT_EQ(0, stat(p("t").c_str(), &st));
}

TEST_F(ZvDir, WalkIsDepthFirstPreOrder) {
    mkd("r");
    touch("r/a");
    mkd("r/d");
    touch("r/d/b");
    ASSERT_EQ(0, mkfifo(p("r/fifo").c_str(), 0600));
    zv_dir_walk_t *w = nullptr;
    ASSERT_EQ(0, zv_dir_walk_init(&w, p("r").c_str()));
    std::vector<std::pair<std::string, int>> seen;
    char buf[ZV_DIR_NAME_MAX];
    int kind = 0, rc;
    while ((rc = zv_dir_walk_iterate(w, buf, sizeof(buf), &kind)) == 0)
        seen.emplace_back(buf, kind);
    EXPECT_EQ(EDIREND, rc);
    EXPECT_EQ(EDIREND, zv_dir_walk_iterate(w, buf, sizeof(buf), &kind));
    // Six entries: a, d, d/b and fifo, plus one end each for d and r. The order of siblings is not
    // fixed, so the checks search for them and compare positions only around d.
    ASSERT_EQ(6u, seen.size());
    /* The directory comes before its content, and its end right after it. */
    auto d = std::find(seen.begin(), seen.end(), std::make_pair(p("r/d"), ZV_DIR_WALK_DIR));
    ASSERT_NE(seen.end(), d);
    EXPECT_EQ(std::make_pair(p("r/d/b"), ZV_DIR_WALK_FILE), *(d + 1));
    // An end entry carries ".." instead of a path, so a caller must look at the kind before using
    // the name.
    EXPECT_EQ(std::make_pair(std::string(".."), ZV_DIR_WALK_END), *(d + 2));
    EXPECT_EQ(std::make_pair(std::string(".."), ZV_DIR_WALK_END), seen.back());
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), std::make_pair(p("r/a"), 1)));
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), std::make_pair(p("r/fifo"), 6)));
    EXPECT_EQ(0, zv_dir_walk_release(&w));
    EXPECT_EQ(nullptr, w);
    // The first release set w to null, and releasing a null walk is EINVAL.
    EXPECT_EQ(EINVAL, zv_dir_walk_release(&w));
}

TEST_F(ZvDir, WalkOfFileAndOfFifo) {
    touch("f");
    zv_dir_walk_t *w = nullptr;
    ASSERT_EQ(0, zv_dir_walk_init(&w, p("f").c_str()));
    char buf[ZV_DIR_NAME_MAX];
    int kind = 0;
    ASSERT_EQ(0, zv_dir_walk_iterate(w, buf, sizeof(buf), &kind));
    EXPECT_EQ(p("f"), buf);
    EXPECT_EQ(ZV_DIR_WALK_FILE, kind);
    // A walk that starts at a file yields just that file, with no end entry after it.
    EXPECT_EQ(EDIREND, zv_dir_walk_iterate(w, buf, sizeof(buf), nullptr));
    zv_dir_walk_release(&w);

    ASSERT_EQ(0, mkfifo(p("fifo").c_str(), 0600));
    // An arbitrary non-null value, never to be dereferenced, that shows a failed init sets the
    // pointer to null.
    w = reinterpret_cast<zv_dir_walk_t *>(1);
    EXPECT_EQ(ENOTDIR, zv_dir_walk_init(&w, p("fifo").c_str()));
    EXPECT_EQ(nullptr, w);
    EXPECT_EQ(ENOENT, zv_dir_walk_init(&w, p("missing").c_str()));
    EXPECT_EQ(EINVAL, zv_dir_walk_iterate(nullptr, buf, sizeof(buf), nullptr));
}

TEST_F(ZvDir, WalkPopAndShortBuffer) {
    mkd("r");
    mkd("r/d");
    touch("r/d/x");
    touch("r/d/y");
    zv_dir_walk_t *w = nullptr;
    ASSERT_EQ(0, zv_dir_walk_init(&w, p("r").c_str()));
    char small[4];
    // Four bytes cannot hold a path that starts with "/tmp/". The entry lost here is the directory
    // r/d, and since it is not entered, x and y never appear either.
    EXPECT_EQ(EBUFFER, zv_dir_walk_iterate(w, small, sizeof(small), nullptr));
    char buf[ZV_DIR_NAME_MAX];
    int kind = 0;
    /* The entry that did not fit was skipped; only the end remains. */
    ASSERT_EQ(0, zv_dir_walk_iterate(w, buf, sizeof(buf), &kind));
    EXPECT_EQ(ZV_DIR_WALK_END, kind);
    zv_dir_walk_release(&w);

    ASSERT_EQ(0, zv_dir_walk_init(&w, p("r").c_str()));
    ASSERT_EQ(0, zv_dir_walk_iterate(w, buf, sizeof(buf), &kind));
    EXPECT_EQ(ZV_DIR_WALK_DIR, kind);
    ASSERT_EQ(0, zv_dir_walk_pop(w)); /* leave r/d without reading it */
    ASSERT_EQ(0, zv_dir_walk_iterate(w, buf, sizeof(buf), &kind));
    // This is the end of r. A directory left by zv_dir_walk_pop gets no end entry of its own, so
    // code that counts depth must allow for that.
    EXPECT_EQ(ZV_DIR_WALK_END, kind);
    EXPECT_EQ(EDIREND, zv_dir_walk_iterate(w, buf, sizeof(buf), &kind));
    EXPECT_EQ(EINVAL, zv_dir_walk_pop(w));
    zv_dir_walk_release(&w);
}

TEST_F(ZvDir, WalkEndsLinkCycles) {
    mkd("r");
    // The link leads back to r itself, so following it gives r/loop, r/loop/loop and so on.
    ASSERT_EQ(0, symlink(".", p("r/loop").c_str()));
    zv_dir_walk_t *w = nullptr;
    ASSERT_EQ(0, zv_dir_walk_init(&w, p("r").c_str()));
    char buf[ZV_DIR_NAME_MAX];
    int rc = 0, steps = 0;
    // The cap keeps an endless walk from hanging the test: at 10000 steps rc is still 0 and both
    // checks below fail. Which nonzero code ends the walk is left open.
    while ((rc = zv_dir_walk_iterate(w, buf, sizeof(buf), nullptr)) == 0 && steps < 10000)
        steps++;
    EXPECT_NE(0, rc);
    EXPECT_LT(steps, 10000);
    zv_dir_walk_release(&w);
}

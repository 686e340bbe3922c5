// The receiver's folder table: items in one folder share its descriptor, idle folders are kept
// up to their bound, a folder whose name leads elsewhere now is not taken again, a name the session
// relinks drops what was kept by it and is busy while items are placed below it, targets outside
// the root are refused, and a root closed while places are still held goes with the last of them.
#include "vrel_ds_sink_place.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "zv_errors.h"

namespace {

class SinkPlace : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *d : {"root", "root/a", "root/a/b", "root/c", "outside"})
            ASSERT_EQ(0, mkdir(tmp.join(d).c_str(), 0755)) << d;
        ASSERT_EQ(0, vrel_ds_sink_root_open(tmp.join("root").c_str(), &root));
    }
    void TearDown() override { vrel_ds_sink_root_close(root); }

    std::string at(const std::string &rel) const { return tmp.join("root/" + rel); }

    static bool same(int fd, const std::string &path) {
        struct stat a, b;
        return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino;
    }

    zvtest::TempDir tmp;
    vrel_ds_sink_root_t *root = nullptr;
};

TEST_F(SinkPlace, ItemsInOneFolderShareItsDescriptor) {
    vrel_ds_place_t x, y, z;
    ASSERT_EQ(0, vrel_ds_sink_place(root, at("a/b/x").c_str(), nullptr, &x));
    ASSERT_EQ(0, vrel_ds_sink_place(root, at("a/b/y").c_str(), nullptr, &y));
    ASSERT_EQ(0, vrel_ds_sink_place(root, at("a/z").c_str(), nullptr, &z));
    EXPECT_EQ(vrel_ds_place_fd(&x), vrel_ds_place_fd(&y));
    EXPECT_NE(vrel_ds_place_fd(&x), vrel_ds_place_fd(&z));
    EXPECT_TRUE(same(vrel_ds_place_fd(&x), at("a/b")));
    EXPECT_STREQ("y", y.leaf);
    EXPECT_EQ(2u, vrel_ds_sink_root_dirs(root));
    for (vrel_ds_place_t *p : {&x, &y, &z})
        vrel_ds_place_release(p);
    EXPECT_EQ(-1, vrel_ds_place_fd(&x));
    // Kept idle: the next item in the folder takes it again.
    EXPECT_EQ(2u, vrel_ds_sink_root_dirs(root));
    ASSERT_EQ(0, vrel_ds_sink_place(root, at("a/b/w").c_str(), nullptr, &x));
    EXPECT_EQ(2u, vrel_ds_sink_root_dirs(root));
    vrel_ds_place_release(&x);
}

TEST_F(SinkPlace, IdleFoldersAreKeptUpToTheirBound) {
    std::vector<vrel_ds_place_t> held(VREL_DS_SINK_IDLE_DIRS + 20);
    for (size_t i = 0; i < held.size(); i++) {
        const std::string d = "c/" + std::to_string(i);
        ASSERT_EQ(0, mkdir(at(d).c_str(), 0755));
        ASSERT_EQ(0, vrel_ds_sink_place(root, at(d + "/f").c_str(), nullptr, &held[i]));
    }
    // Every folder an item acts in stays open while it does.
    EXPECT_EQ(held.size(), vrel_ds_sink_root_dirs(root));
    for (vrel_ds_place_t &p : held)
        vrel_ds_place_release(&p);
    EXPECT_EQ(static_cast<size_t>(VREL_DS_SINK_IDLE_DIRS), vrel_ds_sink_root_dirs(root));
}

TEST_F(SinkPlace, ANameIsBusyWhileItemsArePlacedBelowIt) {
    vrel_ds_place_t x;
    ASSERT_EQ(0, vrel_ds_sink_place(root, at("a/b/x").c_str(), nullptr, &x));
    for (const char *name : {"a", "a/b", ""})
        EXPECT_EQ(1, vrel_ds_sink_root_busy(root, at(name).c_str())) << name;
    for (const char *name : {"a/bc", "c", "a/b/x", "a/b/x/y"})
        EXPECT_EQ(0, vrel_ds_sink_root_busy(root, at(name).c_str())) << name;
    vrel_ds_place_release(&x);
    EXPECT_EQ(0, vrel_ds_sink_root_busy(root, at("a").c_str()));
}

// The session replaces "a" by a link to "c": a folder kept by the name "a/b" is dropped, and the
// next item by that name is placed where the name leads now.
TEST_F(SinkPlace, AFolderKeptByARelinkedNameIsForgotten) {
    vrel_ds_place_t x;
    ASSERT_EQ(0, mkdir(at("c/b").c_str(), 0755));
    ASSERT_EQ(0, vrel_ds_sink_place(root, at("a/b/x").c_str(), nullptr, &x));
    vrel_ds_place_release(&x);
    ASSERT_EQ(0, rename(at("a").c_str(), at("old").c_str()));
    ASSERT_EQ(0, symlink("c", at("a").c_str()));
    vrel_ds_sink_root_forget(root, at("a").c_str());
    ASSERT_EQ(0, vrel_ds_sink_place(root, at("a/b/x").c_str(), nullptr, &x));
    EXPECT_TRUE(same(vrel_ds_place_fd(&x), at("c/b")));
    vrel_ds_place_release(&x);
}

// Someone else moves "a/b" away between two items in it (the first one still in flight, or done
// and its folder idle): the next item by that name goes where the name leads now, or fails,
// never into the folder that moved.
TEST_F(SinkPlace, AFolderWhoseNameLeadsElsewhereIsNotTaken) {
    struct Case {
        const char *what;
        const char *shell; // what happens to root/a/b meanwhile (run in the temp folder)
        bool make;         // the item makes missing folders
        int rc;            // of the next item's placement
    };
    const Case cases[] = {
        {"renamed, remade", "mv root/a/b root/a/old && mkdir root/a/b", false, 0},
        {"removed, remade", "rmdir root/a/b && mkdir root/a/b", false, 0},
        {"moved out", "mv root/a/b outside/b", false, ENOENT},
        {"moved out, the item makes its folders", "mv root/a/b outside/b", true, 0},
        {"replaced by a link out", "mv root/a/b outside/b && ln -s ../../outside/b root/a/b", false,
         EDOCROOT},
    };
    for (const Case &c : cases) {
        for (bool in_flight : {true, false}) {
            const std::string what = std::string(c.what) + (in_flight ? ", in flight" : ", idle");
            ASSERT_EQ(0, system(("cd " + tmp.path() +
                                 " && rm -rf root/a/b root/a/old outside/b && mkdir root/a/b")
                                    .c_str()));
            vrel_ds_place_t first, next;
            ASSERT_EQ(0, vrel_ds_sink_place(root, at("a/b/x").c_str(), nullptr, &first)) << what;
            if (!in_flight)
                vrel_ds_place_release(&first);
            ASSERT_EQ(0, system(("cd " + tmp.path() + " && " + c.shell).c_str())) << what;
            zv_beneath_mk_t mk = {0755, nullptr, nullptr, 0};
            EXPECT_EQ(c.rc,
                      vrel_ds_sink_place(root, at("a/b/y").c_str(), c.make ? &mk : nullptr, &next))
                << what;
            if (c.rc == 0) {
                EXPECT_TRUE(same(vrel_ds_place_fd(&next), at("a/b"))) << what;
                if (in_flight) {
                    EXPECT_NE(vrel_ds_place_fd(&first), vrel_ds_place_fd(&next)) << what;
                }
            }
            // The item in flight keeps acting in the folder it was decided in.
            if (in_flight) {
                struct stat st;
                EXPECT_EQ(0, fstat(vrel_ds_place_fd(&first), &st)) << what;
                vrel_ds_place_release(&first);
            }
            vrel_ds_place_release(&next);
            // And the name, taken once more, still leads where it leads now.
            vrel_ds_place_t again;
            EXPECT_EQ(c.rc, vrel_ds_sink_place(root, at("a/b/z").c_str(), nullptr, &again)) << what;
            if (c.rc == 0) {
                EXPECT_TRUE(same(vrel_ds_place_fd(&again), at("a/b"))) << what;
            }
            vrel_ds_place_release(&again);
        }
    }
}

TEST_F(SinkPlace, TargetsOutsideTheRootAreRefused) {
    vrel_ds_place_t x;
    ASSERT_EQ(0, symlink(tmp.join("outside").c_str(), at("out").c_str()));
    EXPECT_EQ(EDOCROOT, vrel_ds_sink_place(root, tmp.join("outside/x").c_str(), nullptr, &x));
    EXPECT_EQ(EDOCROOT, vrel_ds_sink_place(root, at("../outside/x").c_str(), nullptr, &x));
    EXPECT_EQ(EDOCROOT, vrel_ds_sink_place(root, at("out/x").c_str(), nullptr, &x));
    EXPECT_EQ(nullptr, x.dir);
    zv_beneath_mk_t mk = {0755, nullptr, nullptr, 0};
    EXPECT_EQ(EDOCROOT, vrel_ds_sink_place(root, at("out/new/x").c_str(), &mk, &x));
    EXPECT_NE(0, access(tmp.join("outside/new").c_str(), F_OK));
    EXPECT_EQ(0u, vrel_ds_sink_root_dirs(root));
    // The root itself is its own place.
    ASSERT_EQ(0, vrel_ds_sink_place(root, at("").c_str(), nullptr, &x));
    EXPECT_STREQ(".", x.leaf);
    EXPECT_TRUE(same(vrel_ds_place_fd(&x), at("")));
    vrel_ds_place_release(&x);
}

TEST_F(SinkPlace, FollowedLinkHoldsItsOwnFolder) {
    tmp.write("root/c/real", "real");
    ASSERT_EQ(0, symlink("../c/real", at("a/link").c_str()));
    vrel_ds_place_t via;
    ASSERT_EQ(0, vrel_ds_sink_place_follow(root, at("a/link").c_str(), &via));
    EXPECT_TRUE(same(vrel_ds_place_fd(&via), at("c")));
    EXPECT_STREQ("real", via.leaf);
    EXPECT_EQ(1u, vrel_ds_sink_root_dirs(root));
    vrel_ds_place_release(&via);
    EXPECT_EQ(0u, vrel_ds_sink_root_dirs(root));
}

// Names relative to the current folder, as a receiver without a destination takes them, or one
// whose destination the user named relative to it.
TEST(SinkPlaceRoot, RelativeNamesBelowTheCurrentFolder) {
    zvtest::TempDir tmp;
    tmp.write("sub/x/f", "f");
    char was[4096];
    ASSERT_NE(nullptr, getcwd(was, sizeof(was)));
    ASSERT_EQ(0, chdir(tmp.path().c_str()));
    vrel_ds_sink_root_t *dot = nullptr;
    ASSERT_EQ(0, vrel_ds_sink_root_open(".", &dot));
    vrel_ds_place_t y;
    EXPECT_EQ(0, vrel_ds_sink_place(dot, "sub/f", nullptr, &y));
    EXPECT_STREQ("f", y.leaf);
    vrel_ds_place_release(&y);
    vrel_ds_sink_root_close(dot);
    vrel_ds_sink_root_t *root = nullptr;
    ASSERT_EQ(0, vrel_ds_sink_root_open("sub", &root));
    vrel_ds_place_t x;
    EXPECT_EQ(0, vrel_ds_sink_place(root, "sub/x/f", nullptr, &x));
    EXPECT_STREQ("f", x.leaf);
    struct stat a, b;
    ASSERT_EQ(0, fstat(vrel_ds_place_fd(&x), &a));
    ASSERT_EQ(0, stat("sub/x", &b));
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(EDOCROOT, vrel_ds_sink_place(root, "other/f", nullptr, &y));
    ASSERT_EQ(0, chdir(was));
    // Closed while a place is held: the root goes with it.
    vrel_ds_sink_root_close(root);
    EXPECT_GE(vrel_ds_place_fd(&x), 0);
    vrel_ds_place_release(&x);
}

} // namespace

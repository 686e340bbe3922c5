// The receiver's in-progress files: a file is one only where its mark names it under the name
// it stands at; a writer's lock tells a live one from a leftover; the next making for a target
// takes its leftover back and removes the others, and never touches a user's file, another
// target's file or one a writer holds.
#include "vrel_ds_inprog.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vrel_meta.h"

namespace {

class InProg : public ::testing::Test {
protected:
    void SetUp() override {
        dir = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
    }
    void TearDown() override { close(dir); }

    // Makes the in-progress file of |target|: its descriptor (the item's, locked) and name.
    int make(const char *target, std::string *name, int *taken = nullptr) {
        char leaf[META_HIDDEN_LEN + 1];
        int t = 0;
        const int fd = vrel_ds_inprog_make(dir, target, 0600, leaf, &t);
        if (name != nullptr)
            *name = fd >= 0 ? leaf : "";
        if (taken != nullptr)
            *taken = t;
        return fd;
    }
    std::string path(const std::string &leaf) const { return tmp.join(leaf); }
    int look(const std::string &leaf) const {
        return vrel_ds_inprog_look(dir, leaf.c_str(), nullptr, nullptr);
    }
    bool there(const std::string &leaf) const { return access(path(leaf).c_str(), F_OK) == 0; }

    zvtest::TempDir tmp;
    int dir = -1;
};

// Only the very file, under the very name it was made as, is an in-progress file: a copy that
// kept its attributes, a second name and a renamed file are a user's, as is an unmarked file of
// the hidden form.
TEST_F(InProg, TheMarkNamesTheFileUnderItsName) {
    std::string name;
    const int fd = make("x", &name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, meta_is_hidden_name(name.c_str()));
    ASSERT_EQ(write(fd, "data", 4), 4);
    EXPECT_EQ(1, vrel_ds_inprog_at_path(path(name).c_str()));
    EXPECT_EQ(VREL_DS_INPROG_LIVE, look(name));

    char mark[VREL_DS_INPROG_MARK_SIZE];
    ASSERT_EQ(fgetxattr(fd, VREL_DS_INPROG_ATTR, mark, sizeof(mark)),
              ssize_t{VREL_DS_INPROG_MARK_SIZE});
    tmp.write("copy", "data");
    ASSERT_EQ(setxattr(path("copy").c_str(), VREL_DS_INPROG_ATTR, mark, sizeof(mark), 0), 0);
    ASSERT_EQ(link(path(name).c_str(), path("second").c_str()), 0);
    tmp.write(".zevpart.0123456789abcdef", "the user's");
    for (const char *users : {"copy", "second", ".zevpart.0123456789abcdef"}) {
        EXPECT_EQ(0, vrel_ds_inprog_at_path(path(users).c_str())) << users;
        EXPECT_EQ(VREL_DS_INPROG_NONE, look(users)) << users;
    }
    ASSERT_EQ(unlink(path("second").c_str()), 0);
    close(fd);
    EXPECT_EQ(VREL_DS_INPROG_LEFT, look(name));
    ASSERT_EQ(rename(path(name).c_str(), path("renamed").c_str()), 0);
    EXPECT_EQ(0, vrel_ds_inprog_at_path(path("renamed").c_str()));
    EXPECT_EQ(VREL_DS_INPROG_NONE, look("renamed"));

    // Unmarked, the file goes in place as the user's.
    std::string placed;
    const int again = make("y", &placed);
    ASSERT_GE(again, 0);
    vrel_ds_inprog_unmark(again);
    EXPECT_EQ(0, vrel_ds_inprog_at_path(path(placed).c_str()));
    close(again);
}

// One writer per target: while one holds a file of the target, a second making of the target
// is refused (EBUSY), and one made meanwhile under another of its names sees the first in its
// sweep (EBUSY). The next making after the writers ended takes the first leftover back
// (emptied), and the sweep removes the other - but never the item's own, a user's file at one
// of the target's names, another target's leftover or a file a writer holds.
TEST_F(InProg, LeftoversAreTakenBackOrRemoved) {
    std::string first;
    const int a = make("x", &first);
    ASSERT_GE(a, 0);
    EXPECT_EQ(-1, make("x", nullptr));
    EXPECT_EQ(EBUSY, errno);
    // Under a name the make did not look at (the partial-file name): the sweep sees the writer.
    int taken = 0;
    const int b = vrel_ds_inprog_take(dir, "x.part", "x", 0600, &taken);
    ASSERT_GE(b, 0);
    EXPECT_EQ(-1, vrel_ds_inprog_sweep(dir, "x", "x.part", "x.part"));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ(1, vrel_ds_inprog_drop(dir, "x.part", b));
    EXPECT_FALSE(there("x.part"));
    ASSERT_EQ(write(a, "partial data", 12), 12);
    close(a);
    // A leftover of the target at its second name as well.
    char slot1[META_HIDDEN_LEN + 1];
    vrel_ds_inprog_slot_name("x", 1, slot1);
    const std::string second = slot1;
    const int c1 = vrel_ds_inprog_take(dir, slot1, "x", 0600, &taken);
    ASSERT_GE(c1, 0);
    close(c1);

    std::string other;
    const int live = make("z", &other); // another target's, written now
    ASSERT_GE(live, 0);
    char slot2[META_HIDDEN_LEN + 1];
    vrel_ds_inprog_slot_name("x", 2, slot2);
    tmp.write(slot2, "the user's own");

    std::string again;
    const int c = make("x", &again, &taken);
    ASSERT_GE(c, 0);
    EXPECT_EQ(first, again);
    EXPECT_EQ(1, taken);
    struct stat st;
    ASSERT_EQ(fstat(c, &st), 0);
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(VREL_DS_INPROG_LIVE, look(again));

    EXPECT_EQ(1, vrel_ds_inprog_sweep(dir, "x", nullptr, again.c_str()));
    EXPECT_FALSE(there(second));
    EXPECT_TRUE(there(again));
    EXPECT_EQ("the user's own", tmp.read(slot2));
    EXPECT_EQ(0, vrel_ds_inprog_sweep(dir, "z", nullptr, other.c_str()));
    EXPECT_TRUE(there(other));
    close(c);
    close(live);
}

// The partial-file name: made when free, taken back from a leftover of its own target, refused
// with EBUSY while a writer of its own target holds it, and with EEXIST when a user's file,
// another target's leftover or another target's live file stands there.
// A name an item claims gives up a leftover of any target, never a user's or a live file; a
// transfer under way of a target named so claims the name.
TEST_F(InProg, ThePartialFileName) {
    int taken = 0;
    int fd = vrel_ds_inprog_take(dir, "x.part", "x", 0600, &taken);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, taken);
    EXPECT_EQ(1, vrel_ds_inprog_at_path(path("x.part").c_str()));
    EXPECT_EQ(-1, vrel_ds_inprog_take(dir, "x.part", "x", 0600, &taken));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ(-1, vrel_ds_inprog_take(dir, "x.part", "w", 0600, &taken));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(VREL_DS_INPROG_LIVE, vrel_ds_inprog_remove_left(dir, "x.part"));
    close(fd);
    EXPECT_EQ(-1, vrel_ds_inprog_take(dir, "x.part", "w", 0600, &taken));
    EXPECT_EQ(EEXIST, errno);
    fd = vrel_ds_inprog_take(dir, "x.part", "x", 0600, &taken);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, taken);
    close(fd);
    EXPECT_EQ(VREL_DS_INPROG_LEFT, vrel_ds_inprog_remove_left(dir, "x.part"));
    EXPECT_FALSE(there("x.part"));

    // A transfer of the target "x.part" under way claims that name: under a hidden name of the
    // target's, or its own partial-file name.
    EXPECT_EQ(0, vrel_ds_inprog_written(dir, "x.part", ".part"));
    std::string hidden;
    fd = make("x.part", &hidden);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, vrel_ds_inprog_written(dir, "x.part", ".part"));
    EXPECT_EQ(0, vrel_ds_inprog_written(dir, "x", ".part"));
    close(fd);
    EXPECT_EQ(0, vrel_ds_inprog_written(dir, "x.part", ".part"));
    fd = vrel_ds_inprog_take(dir, "x.part.part", "x.part", 0600, &taken);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, vrel_ds_inprog_written(dir, "x.part", ".part"));
    close(fd);

    tmp.write("y.part", "the user's");
    EXPECT_EQ(-1, vrel_ds_inprog_take(dir, "y.part", "y", 0600, &taken));
    EXPECT_EQ(VREL_DS_INPROG_NONE, vrel_ds_inprog_remove_left(dir, "y.part"));
    EXPECT_EQ(0, vrel_ds_inprog_sweep(dir, "y", "y.part", nullptr));
    EXPECT_EQ("the user's", tmp.read("y.part"));
}

} // namespace

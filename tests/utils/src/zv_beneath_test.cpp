// Names resolved beneath a root held open: each case runs with the kernel's resolution (openat2)
// and with the walk of a kernel without it. Links that stay inside are followed (relative,
// absolute, through ".."), links out, ".." above the root, loops and absolute names are
// refused, missing folders are made only below the root, and a link flipped in and out by
// another thread never lets a resolution end outside.
#include "zv_beneath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "zv_errors.h"

namespace {

enum class Mode { kKernel, kWalk };

class Beneath : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        // On a kernel without openat2 the kernel mode is what the library does there: the walk.
        zv_beneath_force_walk(GetParam() == Mode::kWalk ? 1 : 0);
        root_path = tmp.join("root");
        outside = tmp.join("outside");
        for (const std::string &d : {root_path, outside, root_path + "/inner",
                                     root_path + "/inner/deep", outside + "/deep"})
            ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d;
        tmp.write("root/file", "file");
        tmp.write("root/inner/f", "f");
        tmp.write("outside/theirs", "theirs");
        const std::pair<std::string, std::string> links[] = {
            {"in", "inner"},
            {"abs_in", root_path + "/inner"},
            {"out", outside},
            {"up", "../outside"},
            {"loop", "loop"},
            {"inner/back", "../inner"},
            {"inner/esc", "../../outside"},
            {"dangling", "nowhere"},
            {"chain", "in"},
            {"abs_file", root_path + "/inner/f"},
            {"out_file", outside + "/theirs"},
            {"inner/rel_file", "../file"},
        };
        for (const auto &l : links)
            ASSERT_EQ(0, symlink(l.second.c_str(), (root_path + "/" + l.first).c_str())) << l.first;
        ASSERT_EQ(0, zv_beneath_root_open(&root, root_path.c_str()));
    }
    void TearDown() override {
        zv_beneath_root_close(&root);
        zv_beneath_force_walk(0);
    }

    // True when |fd| is open on the file system object at |path|.
    static bool same(int fd, const std::string &path) {
        struct stat a, b;
        return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino;
    }

    zvtest::TempDir tmp;
    std::string root_path, outside;
    zv_beneath_root_t root = {-1, ""};
};

TEST_P(Beneath, FoldersInsideAreOpenedAndNothingOutside) {
    struct Case {
        const char *rel;
        int rc;
        const char *is; // the folder below the root it opens (rc 0)
    } const cases[] = {
        {"", 0, ""},
        {"inner", 0, "inner"},
        {"in", 0, "inner"},
        {"in/deep", 0, "inner/deep"},
        {"abs_in/deep", 0, "inner/deep"},
        {"inner/back/deep", 0, "inner/deep"},
        {"inner/../inner", 0, "inner"},
        {"chain/deep", 0, "inner/deep"},
        {"out", EDOCROOT, nullptr},
        {"out/deep", EDOCROOT, nullptr},
        {"up", EDOCROOT, nullptr},
        {"inner/esc", EDOCROOT, nullptr},
        {"..", EDOCROOT, nullptr},
        {"inner/../..", EDOCROOT, nullptr},
        {"/etc", EDOCROOT, nullptr},
        {"loop", ELOOP, nullptr},
        {"dangling", ENOENT, nullptr},
        {"missing/x", ENOENT, nullptr},
        {"file", ENOTDIR, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rel);
        int fd = -1;
        EXPECT_EQ(c.rc, zv_beneath_open_dir(&root, c.rel, nullptr, &fd));
        if (c.rc == 0) {
            EXPECT_TRUE(same(fd, root_path + "/" + c.is));
            close(fd);
        } else {
            EXPECT_EQ(-1, fd);
        }
    }
}

TEST_P(Beneath, PlacesAndFollowedLinks) {
    struct Case {
        const char *rel;
        bool follow;
        int rc;
        const char *dir; // the folder of the place (rc 0), below the root
        const char *leaf;
    } const cases[] = {
        {"in/x", false, 0, "inner", "x"},
        {"inner/deep/", false, 0, "inner", "deep"},
        {"", false, 0, "", "."},
        {"x", false, 0, "", "x"},
        {"out/x", false, EDOCROOT, nullptr, nullptr},
        {"in", true, 0, "", "inner"},
        {"chain", true, 0, "", "inner"},
        {"abs_file", true, 0, "inner", "f"},
        {"inner/rel_file", true, 0, "", "file"},
        {"file", true, 0, "", "file"},
        {"out_file", true, EDOCROOT, nullptr, nullptr},
        {"out", true, EDOCROOT, nullptr, nullptr},
        {"loop", true, ELOOP, nullptr, nullptr},
        {"dangling", true, ENOENT, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rel) + (c.follow ? " (followed)" : ""));
        int fd = -1;
        char leaf[ZV_BENEATH_NAME_SIZE] = "";
        const int rc = c.follow ? zv_beneath_follow(&root, c.rel, &fd, leaf, sizeof(leaf))
                                : zv_beneath_place(&root, c.rel, nullptr, &fd, leaf, sizeof(leaf));
        EXPECT_EQ(c.rc, rc);
        if (c.rc == 0) {
            EXPECT_TRUE(same(fd, root_path + "/" + c.dir));
            EXPECT_STREQ(c.leaf, leaf);
            close(fd);
        }
    }
    int fd = -1;
    char small[4];
    EXPECT_EQ(ENAMETOOLONG,
              zv_beneath_place(&root, "inner/longer", nullptr, &fd, small, sizeof(small)));
}

int g_made_calls = 0;

int count_made(int dir_fd, const char *name, void *) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        g_made_calls++;
    return 0;
}

TEST_P(Beneath, MissingFoldersAreMadeOnlyBelowTheRoot) {
    g_made_calls = 0;
    zv_beneath_mk_t mk = {0750, count_made, nullptr, 0};
    int fd = -1;
    ASSERT_EQ(0, zv_beneath_open_dir(&root, "new/a/b", &mk, &fd));
    EXPECT_TRUE(same(fd, root_path + "/new/a/b"));
    close(fd);
    EXPECT_EQ(3, mk.count);
    EXPECT_EQ(3, g_made_calls);
    mk.count = 0;
    ASSERT_EQ(0, zv_beneath_open_dir(&root, "in/made", &mk, &fd));
    close(fd);
    EXPECT_EQ(1, mk.count);
    EXPECT_EQ(0, access((root_path + "/inner/made").c_str(), F_OK));
    for (const char *rel : {"out/new", "up/new", "inner/esc/new"}) {
        mk.count = 0;
        EXPECT_EQ(EDOCROOT, zv_beneath_open_dir(&root, rel, &mk, &fd)) << rel;
        EXPECT_EQ(0, mk.count) << rel;
    }
    EXPECT_NE(0, access((outside + "/new").c_str(), F_OK));
    // A name made by the callback's refusal stops there.
    mk = {0750, [](int, const char *, void *) { return EPERM; }, nullptr, 0};
    EXPECT_EQ(EPERM, zv_beneath_open_dir(&root, "other/x", &mk, &fd));
    EXPECT_EQ(1, mk.count);
}

// Another local user swaps a link between a folder inside and one outside as fast as it can:
// every resolution through it ends inside, or is refused; none opens the folder outside.
TEST_P(Beneath, ALinkFlippedMeanwhileNeverLeadsOut) {
    const std::string flip = root_path + "/flip";
    const std::string tmp_link = root_path + "/flip.new";
    std::atomic<bool> stop{false};
    ASSERT_EQ(0, symlink("inner", flip.c_str()));
    std::thread flipper([&] {
        bool out = false;
        while (!stop.load()) {
            out = !out;
            (void)unlink(tmp_link.c_str());
            if (symlink(out ? outside.c_str() : "inner", tmp_link.c_str()) == 0)
                (void)rename(tmp_link.c_str(), flip.c_str());
        }
    });
    int inside = 0, refused = 0, other = 0;
    for (int i = 0; i < 4000; i++) {
        int fd = -1;
        const int rc = zv_beneath_open_dir(&root, "flip/deep", nullptr, &fd);
        if (rc == 0) {
            if (same(fd, root_path + "/inner/deep"))
                inside++;
            else
                other++;
            close(fd);
        } else if (rc == EDOCROOT) {
            refused++;
        } else {
            other++;
        }
    }
    stop.store(true);
    flipper.join();
    EXPECT_EQ(0, other);
    EXPECT_EQ(4000, inside + refused);
}

// Another local user moves a folder of the name while the walk makes the folders below it (here
// from the callback that hears of each folder made). Moved out of the root: nothing is made below
// it, and no folder is handed back that no longer lies beneath the root. Renamed in its own
// folder it still lies beneath: the walk goes on. Moved below another folder of the root: the
// walk raced a rename and says so.
struct MoveAt {
    const char *after; // the folder made after which |from| is renamed to |to|
    std::string from, to;
};

int move_at(int, const char *name, void *arg) {
    const auto *m = static_cast<const MoveAt *>(arg);
    if (strcmp(name, m->after) == 0 && rename(m->from.c_str(), m->to.c_str()) != 0)
        return errno;
    return 0;
}

TEST_P(Beneath, AFolderMovedMidWalkIsNeitherMadeInNorHandedBack) {
    enum To { kOut, kRenamed, kElsewhere };
    struct Case {
        const char *after;
        To to;
        int rc;
        int made; // folders made
    } const cases[] = {
        {"new1", kOut, EDOCROOT, 1},     {"new2", kOut, EDOCROOT, 2},     {"new1", kRenamed, 0, 2},
        {"new1", kElsewhere, EAGAIN, 1}, {"new2", kElsewhere, EAGAIN, 2},
    };
    int i = 0;
    for (const Case &c : cases) {
        const std::string w = "w" + std::to_string(i++);
        const std::string to = (c.to == kOut       ? outside
                                : c.to == kRenamed ? root_path
                                                   : root_path + "/inner") +
                               "/moved_" + w;
        SCOPED_TRACE(w + " moved to " + to + " after " + c.after);
        ASSERT_EQ(0, mkdir((root_path + "/" + w).c_str(), 0755));
        ASSERT_EQ(0, mkdir((root_path + "/" + w + "/mid").c_str(), 0755));
        const MoveAt m = {c.after, root_path + "/" + w, to};
        zv_beneath_mk_t mk = {0755, move_at, const_cast<MoveAt *>(&m), 0};
        int fd = -1;
        EXPECT_EQ(c.rc, zv_beneath_open_dir(&root, (w + "/mid/new1/new2").c_str(), &mk, &fd));
        EXPECT_EQ(c.made, mk.count);
        EXPECT_EQ(0, access((to + "/mid/new1").c_str(), F_OK));
        EXPECT_EQ(c.made == 2, access((to + "/mid/new1/new2").c_str(), F_OK) == 0);
        if (c.rc == 0) {
            EXPECT_TRUE(same(fd, to + "/mid/new1/new2"));
            close(fd);
        } else {
            EXPECT_EQ(-1, fd);
        }
    }
}

// A name far deeper than the descriptors the process may open, made and then opened through an
// absolute link (always walked): a resolution holds a few descriptors whatever the depth.
TEST_P(Beneath, DeepNamesNeedFewDescriptors) {
    const int levels = 150;
    std::string deep;
    for (int i = 0; i < levels; i++)
        deep += i == 0 ? "d" : "/d";
    ASSERT_EQ(0, symlink((root_path + "/d").c_str(), (root_path + "/abs_d").c_str()));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit lim;
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
            _exit(10);
        lim.rlim_cur = 128;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            _exit(11);
        zv_beneath_mk_t mk = {0755, nullptr, nullptr, 0};
        int fd = -1;
        if (zv_beneath_open_dir(&root, deep.c_str(), &mk, &fd) != 0 || mk.count != levels)
            _exit(12);
        close(fd);
        fd = -1;
        // The link stands for the first level.
        if (zv_beneath_open_dir(&root, ("abs_d/" + deep.substr(2)).c_str(), nullptr, &fd) != 0 ||
            !same(fd, root_path + "/" + deep))
            _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: getrlimit, 11: setrlimit, 12: made, 14: opened "
                                         "through the link";
}

TEST_P(Beneath, TimesOfAFolderOpenedAsAPath) {
    const int fd = open((root_path + "/inner").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct timespec ts[2] = {{1000000000, 0}, {1100000000, 0}};
    EXPECT_EQ(0, zv_beneath_futimens(fd, ts));
    close(fd);
    struct stat st;
    ASSERT_EQ(0, stat((root_path + "/inner").c_str(), &st));
    EXPECT_EQ(1100000000, st.st_mtime);
    EXPECT_EQ(1000000000, st.st_atime);
}

INSTANTIATE_TEST_SUITE_P(Resolution, Beneath, ::testing::Values(Mode::kKernel, Mode::kWalk),
                         [](const ::testing::TestParamInfo<Mode> &i) {
                             return std::string(i.param == Mode::kKernel ? "Kernel" : "Walk");
                         });

TEST(BeneathRoot, NamesBelowAFolder) {
    struct Case {
        const char *base, *path, *cwd;
        int rc;
        const char *rel;
    } const cases[] = {
        {"/d", "/d/a/b", nullptr, 0, "a/b"},      {"/d", "/d", nullptr, 0, ""},
        {"/d/", "/d//a/./b/", nullptr, 0, "a/b"}, {"/", "/a", nullptr, 0, "a"},
        {"/d", "/dx/a", nullptr, EDOCROOT, ""},   {"/d", "/d/../e", nullptr, EDOCROOT, ""},
        {"dest", "dest/a", "/w", 0, "a"},         {"/w/dest", "dest/a", "/w", 0, "a"},
        {"dest", "/w/dest/a/b", "/w", 0, "a/b"},  {".", "a", "/w", 0, "a"},
        {"dest", "other/a", "/w", EDOCROOT, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.path);
        char rel[64] = "unset";
        EXPECT_EQ(c.rc, zv_beneath_rel(c.base, c.path, c.cwd, rel, sizeof(rel)));
        if (c.rc == 0) {
            EXPECT_STREQ(c.rel, rel);
        }
    }
}

TEST(BeneathRoot, OpenedThroughALinkTheUserMade) {
    zvtest::TempDir tmp;
    ASSERT_EQ(0, mkdir(tmp.join("real").c_str(), 0755));
    ASSERT_EQ(0, symlink(tmp.join("real").c_str(), tmp.join("alias").c_str()));
    zv_beneath_root_t root;
    ASSERT_EQ(0, zv_beneath_root_open(&root, tmp.join("alias").c_str()));
    char real[ZV_FILE_PATH_MAX];
    ASSERT_EQ(0, zv_file_realpath(tmp.join("real").c_str(), real, sizeof(real)));
    EXPECT_STREQ(real, root.real);
    zv_beneath_root_close(&root);
    EXPECT_EQ(-1, root.fd);
    EXPECT_EQ(ENOENT, zv_beneath_root_open(&root, tmp.join("none").c_str()));
    tmp.write("plain", "x");
    EXPECT_EQ(ENOTDIR, zv_beneath_root_open(&root, tmp.join("plain").c_str()));
}

} // namespace

// Whether a source is still the file the sender started with: each way a local file or a file
// behind a storage instance can change is seen, a file that did not change is never taken as
// changed, and a standard stream is not looked at.
#include "vrel_ds_srcstate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "pvcl.h"
#include "pvcl_direct.h"
#include "support/case_name.h"
#include "support/temp_dir.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "zv_file.h"

namespace {

constexpr size_t kSize = 3000;

// Whether a change is seen: yes, no, or either (only the change time moved, and a clock of
// coarse grain may give it the value it had).
enum Seen { kNo = 0, kYes = 1, kEither = -1 };

struct Change {
    const char *name;
    std::function<void(const std::string &)> make; // what happens to the file meanwhile
    Seen moved;                                    // seen locally (descriptor)
    Seen moved_in_storage;                         // seen through a storage instance
};

void PrintTo(const Change &c, std::ostream *os) {
    *os << c.name;
}

void rewrite(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, pwrite(fd, "X", 1, 100));
    close(fd);
}

const Change kChanges[] = {
    {"Unchanged", [](const std::string &) {}, kNo, kNo},
    // Reading leaves a file as it was.
    {"OnlyRead",
     [](const std::string &p) {
         char buf[kSize];
         const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(static_cast<ssize_t>(kSize), read(fd, buf, sizeof(buf)));
         close(fd);
     },
     kNo, kNo},
    {"RewrittenInPlace", rewrite, kYes, kYes},
    {"TrimmedByOne", [](const std::string &p) { ASSERT_EQ(0, truncate(p.c_str(), kSize - 1)); },
     kYes, kYes},
    {"Grown",
     [](const std::string &p) {
         const int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(1, write(fd, "g", 1));
         close(fd);
     },
     kYes, kYes},
    // Replaced under its name by a rename: the open file still reads the one it replaced, whole
    // (its change time moves as it loses its name); the path names another object.
    {"ReplacedByRename",
     [](const std::string &p) {
         const std::string other = p + ".new";
         FILE *f = fopen(other.c_str(), "w");
         ASSERT_NE(nullptr, f);
         ASSERT_EQ(kSize, fwrite(std::string(kSize, 'n').data(), 1, kSize, f));
         fclose(f);
         ASSERT_TRUE(zvtest::set_times_back(other));
         ASSERT_EQ(0, rename(other.c_str(), p.c_str()));
     },
     kEither, kYes},
};

// The result of a look against what the row expects.
void expect_seen(Seen want, int moved, const char *what) {
    if (want == kEither)
        return;
    EXPECT_EQ(want == kYes ? 1 : 0, moved);
    EXPECT_EQ(want == kYes, what[0] != '\0') << what;
}

struct Item {
    vrel_ds_session_t *d = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
    datasess_t *ds = static_cast<datasess_t *>(calloc(1, sizeof(datasess_t)));
    ~Item() {
        if (ds->fd_store[0].fd > 0)
            close(ds->fd_store[0].fd);
        free(ds);
        free(d);
    }
};

class SourceState : public ::testing::TestWithParam<Change> {};

// A local file: its open descriptor against what it showed when it was opened.
TEST_P(SourceState, LocalFileSeenThroughItsDescriptor) {
    const Change &c = GetParam();
    zvtest::TempDir tmp;
    tmp.write("f", std::string(kSize, 'o'));
    const std::string path = tmp.join("f");
    ASSERT_TRUE(zvtest::set_times_back(path));
    Item it;
    it.ds->fd_store[0].fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(it.ds->fd_store[0].fd, 0);
    it.ds->file[0] = &it.ds->fd_store[0];
    ASSERT_EQ(0, vrel_ds_srcstate_take(&it.ds->src_state, it.ds->fd_store[0].fd));
    c.make(path);
    char what[96] = "unset";
    expect_seen(c.moved, vrel_ds_srcstate_moved(it.d, it.ds, kSize, what, sizeof(what)), what);

    // A standard stream is never looked at, whatever happened to the file.
    for (const char *root : {"stdio:///", "stdio-tar:///"}) {
        it.d->docroot_uri = const_cast<char *>(root);
        EXPECT_EQ(0, vrel_ds_srcstate_moved(it.d, it.ds, kSize + 1, what, sizeof(what))) << root;
    }
}

// Through a storage instance: the provider's stat of the path against the scan's.
TEST_P(SourceState, StoredFileSeenThroughTheProvidersStat) {
    const Change &c = GetParam();
    zvtest::TempDir tmp;
    tmp.write("store/f", std::string(kSize, 'o'));
    const std::string path = tmp.join("store/f");
    ASSERT_TRUE(zvtest::set_times_back(path));
    pvcl_init_params_t p = {};
    const std::string root = tmp.join("store");
    p.docroot = root.c_str();
    pvcl_t *pvcl = nullptr;
    ASSERT_EQ(0, pvcl_create(&pvcl, pvcl_direct_init, &p, nullptr));
    Item it;
    it.d->storage_pvcl = pvcl;
    char src[] = "/f";
    it.ds->arg.src = src;
    zv_stat_t st;
    ASSERT_EQ(0, pvcl_file_stat(pvcl, src, &st, 0, 0));
    it.ds->stat.size = static_cast<uint64_t>(st.size);
    it.ds->stat.inode = st.inode;
    it.ds->stat.mtime = static_cast<uint64_t>(st.mtime);
    it.ds->stat.ctime = static_cast<uint64_t>(st.ctime);
    c.make(path);
    char what[96] = "unset";
    expect_seen(c.moved_in_storage, vrel_ds_srcstate_moved(it.d, it.ds, kSize, what, sizeof(what)),
                what);
    // A file gone from under its name counts as moved.
    ASSERT_EQ(0, unlink(path.c_str()));
    EXPECT_EQ(1, vrel_ds_srcstate_moved(it.d, it.ds, kSize, what, sizeof(what)));
    pvcl_dispose(&pvcl);
}

INSTANTIATE_TEST_SUITE_P(Changes, SourceState, ::testing::ValuesIn(kChanges), zvtest::CaseName());

// An item with nothing open to look at, and a state not taken: nothing to compare but the size.
TEST(SourceStateEdges, NothingToLookAtIsNoChange) {
    Item it;
    char what[96];
    EXPECT_EQ(0, vrel_ds_srcstate_moved(it.d, it.ds, kSize, what, sizeof(what)));
    EXPECT_EQ(0, vrel_ds_srcstate_moved(nullptr, it.ds, kSize, what, sizeof(what)));
    EXPECT_EQ(EINVAL, vrel_ds_srcstate_take(&it.ds->src_state, -1));
    EXPECT_EQ(0u, it.ds->src_state.taken);

    zvtest::TempDir tmp;
    tmp.write("f", std::string(kSize, 'o'));
    it.ds->fd_store[0].fd = open(tmp.join("f").c_str(), O_RDONLY | O_CLOEXEC);
    it.ds->file[0] = &it.ds->fd_store[0];
    EXPECT_EQ(0, vrel_ds_srcstate_moved(it.d, it.ds, kSize, what, sizeof(what)));
    EXPECT_EQ(1, vrel_ds_srcstate_moved(it.d, it.ds, kSize - 1, what, sizeof(what)));
    EXPECT_STREQ("size 2999 -> 3000", what);
}

} // namespace

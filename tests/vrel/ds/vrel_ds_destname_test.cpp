#include "vrel_ds_destname.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "datasess_pdu.h"
#include "support/zv_log_fixture.h"

namespace {

struct OffsetCase {
    const char *path;
    const char *docroot;
    uint64_t offset;
};

struct PathCase {
    const char *what;
    const char *dpath;
    int must_ftype;
    int exists;
    int ftype;
    int mk_hierarchy;
    int create_dir;
    int pairs;
    const char *name;
    const char *expect;
};

struct NameCase {
    std::string name;
    int rc;
    const char *canonical; /* when accepted */
};

} // namespace

/* Where the destination name starts in a source path. */
TEST(VrelDsDestname, LocateOffset) {
    const OffsetCase cases[] = {
        {"/data/dir/", nullptr, 6},
        {"/data", nullptr, 0},
        {"file", nullptr, 0},
        {"/", nullptr, 0},
        {"a/b/c", nullptr, 4},
        {"/srv/docroot", "/srv/docroot", 12},
        {"/srv/docroot/a/b", "/srv/docroot", 15},
        {"/srv/docroot/a", "/srv/docroot", 13},
        {"/x/a/b", "s3://bucket/base", 5},
        {"Q:/", nullptr, 2},
        {"Q:x", nullptr, 1},
    };
    for (const OffsetCase &c : cases)
        EXPECT_EQ(c.offset, vrel_ds_destname_offset(c.path, c.docroot)) << c.path;
    EXPECT_EQ(0u, locate_destname_offset(nullptr));

    char name[VREL_DS_PATH_SIZE];
    ASSERT_EQ(0, make_destname(name, "/data/dir/", 6));
    EXPECT_STREQ("dir/", name);
    ASSERT_EQ(0, make_destname(name, "/data", 0));
    EXPECT_STREQ("/data", name);
    ASSERT_EQ(0, make_destname(name, "/a", 10));
    EXPECT_STREQ("", name);
}

/* Target paths of files, directories and renames, by what the destination is. */
TEST(VrelDsDestname, MakeDestpath) {
    const PathCase cases[] = {
        {"into an existing directory", "/in", 0, 1, 2, 0, 0, 0, "/x/y", "/in/x/y"},
        {"into a directory with a slash", "/in/", 0, 1, 2, 0, 0, 0, "x", "/in/x"},
        {"rename onto an existing file", "/in/f", 0, 1, 1, 0, 0, 0, "anything", "/in/f"},
        {"rename to a new name", "/in/new", 0, 0, 0, 0, 0, 0, "x", "/in/new"},
        {"no destination", "", 0, 0, 0, 0, 0, 0, "x/y", "x/y"},
        {"existing other type", "/in/fifo", 0, 1, 3, 0, 0, 0, "n", "n"},
        {"must be a directory, created", "/in/d", 2, 0, 0, 1, 0, 0, "a", "/in/d/a"},
        {"must be a directory, single created", "/in/d", 2, 0, 0, 0, 1, 0, "a", "/in/d/a"},
        {"must be a directory, not there", "/in/d", 2, 0, 0, 0, 0, 0, "a", "a"},
        {"file pairs", "/base", 0, 1, 2, 0, 0, 1, "x/y", "/base/x/y"},
        {"file pairs under /", "/", 0, 1, 2, 0, 0, 1, "/p/q", "/p/q"},
        {"URI destination loses its user information", "s3://user:pw@bucket/d", 0, 1, 2, 0, 0, 0,
         "f", "s3://bucket/d/f"},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.what);
        vrel_ds_destinfo_t info{};
        info.dpath = const_cast<char *>(c.dpath);
        info.must_ftype = c.must_ftype;
        info.dpath_exists = c.exists;
        info.dpath_ftype = c.ftype;
        info.mk_hierarchy = c.mk_hierarchy;
        info.create_dir = c.create_dir;
        char out[VREL_DS_PATH_SIZE];
        zvtest::LogCapture logs;
        ASSERT_EQ(0, make_destpath(out, c.name, &info, c.pairs));
        EXPECT_STREQ(c.expect, out);
    }
    /* A path that does not fit gives EBUFFER and an empty result. */
    std::string longdir(VREL_DS_PATH_SIZE - 8, 'd');
    vrel_ds_destinfo_t info{};
    info.dpath = longdir.data();
    info.dpath_exists = 1;
    info.dpath_ftype = 2;
    char out[VREL_DS_PATH_SIZE];
    EXPECT_NE(0, make_destpath(out, "0123456789", &info, 0));
    EXPECT_STREQ("", out);
}

/* Names from the peer: hostile ones refused, good ones made relative. */
TEST(VrelDsDestname, CheckPeerNames) {
    zvtest::LogCapture logs;
    std::string nul("a\0b", 3);
    const NameCase cases[] = {
        {"dir/file", 0, "dir/file"},
        {"/data", 0, "data"},
        {"/data/dir/", 0, "data/dir"},
        {"a/./b//c", 0, "a/b/c"},
        {"win\\style\\name", 0, "win/style/name"},
        {"..hidden/x..", 0, "..hidden/x.."},
        {"a/../../x", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {"a/../b", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {"..", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {"/../etc/passwd", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {"a\\..\\..\\x", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {"//server/share/x", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {"\\\\server\\share", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {"C:/Windows/x", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {"c:x", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {"file:///etc/passwd", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {nul, VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {"a\nb", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {"a\rb", VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {std::string(VREL_DS_PATH_SIZE, 'x'), VREL_ERR_ILLEGAL_PATH_CHARS, nullptr},
        {std::string(VREL_DS_PATH_SIZE - 1, 'x'), 0, nullptr},
        {std::string(2048, 'x'), 0, nullptr},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        char out[VREL_DS_PATH_SIZE];
        int rc = vrel_ds_destname_check(c.name.c_str(), c.name.size(), out, sizeof(out));
        EXPECT_EQ(c.rc, rc);
        if (rc == 0 && c.canonical != nullptr) {
            EXPECT_STREQ(c.canonical, out);
        }
        if (rc != 0) {
            EXPECT_STREQ("", out);
        }
    }
    EXPECT_EQ(EINVAL, vrel_ds_destname_check(nullptr, 0, nullptr, 0));
}

/* A checked name never leaves the destination directory it is placed in. */
TEST(VrelDsDestname, CheckedNamesStayUnderTheDestination) {
    zvtest::LogCapture logs;
    const char *names[] = {"/x", "a/b", "/a/./b/", "x/../../y", "../y", "/../y"};
    vrel_ds_destinfo_t info{};
    info.dpath = const_cast<char *>("/in");
    info.dpath_exists = 1;
    info.dpath_ftype = 2;
    for (const char *n : names) {
        char rel[VREL_DS_PATH_SIZE];
        if (vrel_ds_destname_check(n, strlen(n), rel, sizeof(rel)) != 0)
            continue;
        char out[VREL_DS_PATH_SIZE];
        ASSERT_EQ(0, make_destpath(out, rel, &info, 0));
        EXPECT_EQ(0, strncmp(out, "/in/", 4)) << n << " -> " << out;
        EXPECT_EQ(nullptr, strstr(out, "..")) << n;
    }
}

// Tests of link files: their contents written and read through a real
// local-file storage instance, and the conversions between link paths and
// link file paths.
#include "ovra_db_fp_link.h"

#include <errno.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "pvcl_direct.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

namespace {

using zvtest::LogCapture;
using zvtest::TempDir;

// The storage instance has its document root in the temporary directory, so link paths beginning
// with "/" resolve inside it. TearDown runs before the members are destroyed, so the instance is
// disposed while the directory still exists.
class OvraDbFpLink : public ::testing::Test {
protected:
    void SetUp() override {
        pvcl_init_params_t p = {};
        p.docroot = dir_.path().c_str();
        ASSERT_EQ(pvcl_create(&pvcl_, pvcl_direct_init, &p, nullptr), 0);
    }
    void TearDown() override { pvcl_dispose(&pvcl_); }
    TempDir dir_;
    pvcl_t *pvcl_ = nullptr;
};

TEST(OvraDbFpLinkNames, Conversions) {
    // Each row is checked in both directions, so the mapping must lose nothing. Only the last path
    // component changes: "/a/b/x.y" becomes "/a/b/.x.y.zev-lnk", and the dot inside the name
    // stays.
    const struct {
        const char *file_path, *link_path;
    } cases[] = {
        {"/d/.report.zev-lnk", "/d/report"},
        {".report.zev-lnk", "report"},
        {"/.top.zev-lnk", "/top"},
        {"/a/b/.x.y.zev-lnk", "/a/b/x.y"},
    };
    for (const auto &c : cases) {
        char out[OVRA_DB_FP_LINK_PATH_SIZE];
        ASSERT_EQ(ovra_db_fp_get_link_path_from_file_path(c.file_path, out), 0) << c.file_path;
        EXPECT_STREQ(out, c.link_path);
        ASSERT_EQ(ovra_db_fp_get_file_path_from_link_path(c.link_path, out), 0) << c.link_path;
        EXPECT_STREQ(out, c.file_path);
        EXPECT_EQ(ovra_db_fp_is_link(c.file_path), 1) << c.file_path;
        EXPECT_EQ(ovra_db_fp_is_link(c.link_path), 0) << c.link_path;
    }
    EXPECT_EQ(ovra_db_fp_is_link("/d/report.zev-lnk"), 0); // no leading dot
    // Dot and suffix are both there, but no name is left between them.
    EXPECT_EQ(ovra_db_fp_is_link("/d/.zev-lnk"), 0);
    EXPECT_EQ(ovra_db_fp_is_link(nullptr), 0);

    LogCapture logs;
    char out[OVRA_DB_FP_LINK_PATH_SIZE];
    // A path that is not a link file is copied through unchanged with a result of 0, so the log
    // message is the only sign of the mistake.
    ASSERT_EQ(ovra_db_fp_get_link_path_from_file_path("/d/plain.txt", out), 0);
    EXPECT_STREQ(out, "/d/plain.txt");
    EXPECT_TRUE(logs.contains(
        "ovra_db_fp: expected link but got file_path='/d/plain.txt', should not happen"));
    // A path ending in a slash has no last component to turn into a file name.
    EXPECT_EQ(ovra_db_fp_get_file_path_from_link_path("/d/", out), EINVAL);
    // The leading dot and the eight characters of ".zev-lnk" would make this 2109 characters, more
    // than the output buffer takes.
    EXPECT_EQ(ovra_db_fp_get_file_path_from_link_path(std::string(2100, 'a').c_str(), out),
              EBUFFER);
}

TEST_F(OvraDbFpLink, ContentsRoundTrip) {
    ASSERT_EQ(ovra_dp_fp_create_link(pvcl_, nullptr, "/.rep.zev-lnk", "node-7", "42"), 0);
    EXPECT_EQ(dir_.read(".rep.zev-lnk"), "node-7\n42\n");
    char *node = nullptr, *fnid = nullptr;
    ASSERT_EQ(ovra_db_fp_read_link(pvcl_, "/.rep.zev-lnk", &node, &fnid), 0);
    EXPECT_STREQ(node, "node-7");
    EXPECT_STREQ(fnid, "42");
    free(node);
    free(fnid);
    // The format is line based: "a\nb" with "1" would be stored as three lines and read back as
    // node "a" and id "b".
    EXPECT_EQ(ovra_dp_fp_create_link(pvcl_, nullptr, "/.x.zev-lnk", "a\nb", "1"), EINVAL);
    // The contents would be 4090 + 1 + 5 + 1 = 4097 bytes, one more than 4096.
    EXPECT_EQ(ovra_dp_fp_create_link(pvcl_, nullptr, "/.x.zev-lnk", std::string(4090, 'n').c_str(),
                                     "12345"),
              ENAMETOOLONG);
}

TEST_F(OvraDbFpLink, ContentsThatAreNotTwoLines) {
    using namespace std::string_literals;
    // The two lines differ when empty: an empty first line reads as a null node, an empty second
    // line as an empty string.
    const struct {
        std::string contents;
        int rc;
        const char *node, *fnid;
    } cases[] = {
        {"\n42\n", 0, nullptr, "42"},
        {"n\n\n", 0, "n", ""},
        {"n\n42\nextra", 0, "n", "42"},
        {"one line", EINVAL, nullptr, nullptr},
        {"n\n42", EINVAL, nullptr, nullptr},
        {"", EINVAL, nullptr, nullptr},
        // A NUL byte in a line would cut its value short: an empty node id.
        {"\0\0node\n42\n"s, EINVAL, nullptr, nullptr},
        {"node\n4\0"s + "2\n", EINVAL, nullptr, nullptr},
        // Past the second line the contents are not read.
        {"n\n42\n\0"s, 0, "n", "42"},
    };
    for (const auto &c : cases) {
        dir_.write(".c.zev-lnk", c.contents);
        // The outputs start as a non-null dummy, so a failing read passes only if it sets both to
        // null. That also makes the free() calls below valid on the EINVAL rows.
        char *node = reinterpret_cast<char *>(1), *fnid = reinterpret_cast<char *>(1);
        EXPECT_EQ(ovra_db_fp_read_link(pvcl_, "/.c.zev-lnk", &node, &fnid), c.rc)
            << testing::PrintToString(c.contents);
        EXPECT_STREQ(node, c.node) << testing::PrintToString(c.contents);
        EXPECT_STREQ(fnid, c.fnid) << testing::PrintToString(c.contents);
        free(node);
        free(fnid);
    }
    char *fnid = nullptr;
    EXPECT_EQ(ovra_db_fp_read_link(pvcl_, "/missing.zev-lnk", nullptr, &fnid), ENOENT);
}

} // namespace

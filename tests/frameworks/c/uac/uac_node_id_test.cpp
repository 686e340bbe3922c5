// Node and cluster identity files: created once, kept, and never readable by others.
#include "uac_node_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"
#include "uac.h"
#include "zv_errors.h"

namespace {

class NodeId : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zv_uac_initialize(), 0); }
    void TearDown() override {
        for (auto *s : sets_)
            zv_uac_release_conf_file_set(s);
        zv_uac_unlock();
        zv_uac_deinitialize();
    }
    // A file set of the main file |xml| under the temporary root.
    zv_uac_conf_file_set_t *load(const std::string &xml) {
        dir_.write("etc/zevora.conf", xml);
        zv_uac_conf_file_set_t *s =
            zv_uac_load_single_conf_file_ex(dir_.join("etc/zevora.conf").c_str(), 0);
        EXPECT_NE(s, nullptr);
        sets_.push_back(s);
        return s;
    }
    zvtest::TempDir dir_;
    std::vector<zv_uac_conf_file_set_t *> sets_;
};

const char kEmpty[] = "<CONF version=\"2\"><server><workers>2</workers></server></CONF>";

TEST_F(NodeId, CreatedOnceAndKept) {
    for (int entity : {ZV_UAC_ENTITY_NODE_ID, ZV_UAC_ENTITY_CLUSTER_ID}) {
        const std::string file = g_entity_entries[entity].file;
        char first[64];
        ASSERT_EQ(
            zv_uac_load_entity(dir_.path().c_str(), entity, first, sizeof first, load(kEmpty)), 0);
        EXPECT_EQ(strlen(first), 36u);
        std::string content = dir_.read(file);
        EXPECT_EQ(content, "<CONF version=\"2\"><server><" +
                               std::string(g_entity_entries[entity].tag) + ">" + first + "</" +
                               g_entity_entries[entity].tag + "></server></CONF>");
        struct stat st;
        ASSERT_EQ(stat(dir_.join(file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0007, 0u) << "identity file readable by others";

        // A later start (a fresh file set) finds the same value and writes nothing.
        char again[64];
        ASSERT_EQ(
            zv_uac_load_entity(dir_.path().c_str(), entity, again, sizeof again, load(kEmpty)), 0);
        EXPECT_STREQ(again, first);
        struct stat st2;
        ASSERT_EQ(stat(dir_.join(file).c_str(), &st2), 0);
        EXPECT_EQ(st2.st_ino, st.st_ino);
        EXPECT_EQ(st2.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    }
    char node[64], cluster[64];
    ASSERT_EQ(zv_uac_get_entity(dir_.path().c_str(), 0, node, sizeof node, load(kEmpty)), 0);
    ASSERT_EQ(zv_uac_get_entity(dir_.path().c_str(), 1, cluster, sizeof cluster, sets_.back()), 0);
    EXPECT_STRNE(node, cluster);
}

TEST_F(NodeId, ConfiguredValueWinsAndNoFileIsWritten) {
    char out[64];
    ASSERT_EQ(zv_uac_load_entity(
                  dir_.path().c_str(), 0, out, sizeof out,
                  load("<CONF version=\"2\"><server><node_id> n-1 </node_id></server></CONF>")),
              0);
    EXPECT_STREQ(out, "n-1");
    struct stat st;
    EXPECT_NE(stat(dir_.join(g_entity_entries[0].file).c_str(), &st), 0);
}

TEST_F(NodeId, ExistingFileIsRead) {
    dir_.write(g_entity_entries[1].file,
               "<CONF version=\"2\"><server><cluster_id>c-9</cluster_id></server></CONF>");
    char out[64];
    ASSERT_EQ(zv_uac_get_entity(dir_.path().c_str(), 1, out, sizeof out, load(kEmpty)), 0);
    EXPECT_STREQ(out, "c-9");
}

TEST_F(NodeId, Errors) {
    char out[64];
    // No such entity: nothing to read, so loading cannot produce a value.
    EXPECT_EQ(zv_uac_get_entity(dir_.path().c_str(), 2, out, sizeof out, load(kEmpty)), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(zv_uac_load_entity(dir_.path().c_str(), 2, out, sizeof out, sets_.back()), EINVAL);
    // A root too long for a path.
    std::string long_root(3000, 'r');
    EXPECT_EQ(zv_uac_get_entity(long_root.c_str(), 0, out, sizeof out, sets_.back()), EINVAL);
    // A value that does not fit the caller's buffer is refused, not cut.
    char small[8];
    EXPECT_EQ(
        zv_uac_load_entity(
            dir_.path().c_str(), 0, small, sizeof small,
            load("<CONF version=\"2\"><server><node_id>0123456789</node_id></server></CONF>")),
        EBUFFER);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(zv_uac_get_entity(nullptr, 0, out, sizeof out, sets_.back()), EINVAL);
    EXPECT_EQ(zv_uac_get_entity(dir_.path().c_str(), 0, nullptr, 0, sets_.back()), EINVAL);
}

TEST_F(NodeId, FileSystemErrorsAreReported) {
    // "etc" is a file, so the identity folder cannot be made under it.
    zvtest::TempDir other;
    other.write("etc", "not a folder");
    char out[64];
    EXPECT_EQ(zv_uac_load_entity(other.path().c_str(), 0, out, sizeof out, load(kEmpty)), ENOTDIR);
    struct stat st;
    EXPECT_NE(stat(other.join(g_entity_entries[0].file).c_str(), &st), 0);
}

} // namespace

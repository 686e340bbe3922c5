/*
 * Checks the two-way mapping between names and the integers used as path steps, and the parser
 * that turns a written path into such integers. Tags are numbered from 1 to PHCN_MAX_TAG_INDEX,
 * attributes have a separate range, and 0 stands for a step up to the parent.
 */
#include "uac_tag_index.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "support/zv_log_fixture.h"

namespace {

// Numbers follow the position in the table, not the alphabet: action_export_credentials comes
// right after appendfsync. Inserting a name in the middle would shift the later ones and fail
// here.
TEST(TagIndex, NumberingFollowsTheNameTable) {
    EXPECT_EQ(phcn_find_index_from_name("absolute"), 1);
    EXPECT_EQ(phcn_find_index_from_name("appendfsync"), 351);
    EXPECT_EQ(phcn_find_index_from_name("action_export_credentials"), 352);
    EXPECT_EQ(phcn_find_index_from_name("ring_buf_process_mem"), PHCN_MAX_TAG_INDEX);
    EXPECT_EQ(PHCN_MAX_TAG_INDEX, 354);
    EXPECT_EQ(phcn_find_index_from_name("user"), PHCN_TAG_user);
    EXPECT_EQ(phcn_find_attribute_index("AuthorizationRequired"), PHCN_FIRST_ATTRIBUTE_INDEX);
    EXPECT_EQ(phcn_find_attribute_index("level"), PHCN_MAX_ATTRIBUTE_INDEX);
    EXPECT_EQ(PHCN_ATTR_Port, phcn_find_attribute_index("Port"));
}

// Holds only if the text of an index is its main name and no two indexes share one.
TEST(TagIndex, NamesRoundTrip) {
    for (int i = 1; i <= PHCN_MAX_TAG_INDEX; ++i)
        EXPECT_EQ(phcn_find_index_from_name(phcn_get_index_text(i)), i);
    for (int i = PHCN_FIRST_ATTRIBUTE_INDEX; i <= PHCN_MAX_ATTRIBUTE_INDEX; ++i)
        EXPECT_EQ(phcn_find_attribute_index(phcn_get_index_text(i)), i);
    EXPECT_STREQ(phcn_get_index_text(0), "Move_Up_to_Parent");
}

TEST(TagIndex, SynonymCaseAndUnknown) {
    EXPECT_EQ(phcn_find_index_from_name("plexbase"), phcn_find_index_from_name("plexstore"));
    EXPECT_STREQ(phcn_map_name("plexbase"), "plexstore");
    EXPECT_STREQ(phcn_map_name("user"), "user");
    EXPECT_NE(phcn_find_index_from_name("CONF"), phcn_find_index_from_name("conf"));
    EXPECT_EQ(phcn_find_index_from_name("User"), PHCN_UNKNOWN_TAG);
    EXPECT_EQ(phcn_find_index_from_name("nosuchtag"), PHCN_UNKNOWN_TAG);
    EXPECT_EQ(phcn_find_index_from_name(nullptr), PHCN_UNKNOWN_TAG);
    // Only the first four characters count, so "username" is looked up as "user".
    EXPECT_EQ(phcn_find_index_from_name_len("username", 4), PHCN_TAG_user);
}

TEST(TagIndex, InvalidIndexesLog) {
    zvtest::LogCapture logs;
    EXPECT_EQ(phcn_get_index_text(-1), nullptr);
    EXPECT_EQ(phcn_get_index_text(PHCN_MAX_TAG_INDEX + 1), nullptr);
    EXPECT_EQ(logs.count("UAC XML Tag indexer: Invalid index: -1"), 1u);
    EXPECT_EQ(phcn_get_attribute_text(65536), nullptr);
    EXPECT_EQ(phcn_get_index_text(PHCN_MAX_ATTRIBUTE_INDEX + 1), nullptr);
    // Both calls above end in the attribute message, though the second entered through
    // phcn_get_index_text.
    EXPECT_EQ(logs.count("UAC XML Attribute indexer: Invalid attribute index:"), 2u);
}

TEST(TagIndex, ParseWrittenPaths) {
    int32_t out[40];
    ASSERT_EQ(phcn_parse_query_path("transfer/in/bandwidth/flow/target_rate/cap", out, 40), 0);
    const int32_t expect[] = {PHCN_TAG_transfer,    PHCN_TAG_in,  PHCN_TAG_bandwidth, PHCN_TAG_flow,
                              PHCN_TAG_target_rate, PHCN_TAG_cap, PHCN_PATH_END};
    for (size_t i = 0; i < sizeof(expect) / sizeof(expect[0]); ++i)
        EXPECT_EQ(out[i], expect[i]) << i;
    ASSERT_EQ(phcn_parse_query_path("../../name", out, 40), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], PHCN_TAG_name);
    EXPECT_EQ(out[3], PHCN_PATH_END);
    ASSERT_EQ(phcn_parse_query_path("server/@Port", out, 40), 0);
    EXPECT_EQ(out[1], PHCN_ATTR_Port);

    // An empty step, an unknown name and an attribute that is not the last step are all refused.
    const struct {
        const char *path;
        int err;
    } bad[] = {{"", EINVAL},
               {"users//user", EINVAL},
               {"users/nosuch", EINVAL},
               {"@Port/user", EINVAL},
               {"users/@Nope", EINVAL}};
    for (const auto &b : bad)
        EXPECT_EQ(phcn_parse_query_path(b.path, out, 40), b.err) << b.path;
    std::string deep;
    // With 33 steps the depth limit of 32 is hit while out still has room, so this is E2BIG.
    for (int i = 0; i < 33; ++i)
        deep += i ? "/user" : "user";
    EXPECT_EQ(phcn_parse_query_path(deep.c_str(), out, 40), E2BIG);
    // Two steps and the end mark need three slots; with two the buffer is what falls short.
    EXPECT_EQ(phcn_parse_query_path("users/user", out, 2), ERANGE);
}

} // namespace

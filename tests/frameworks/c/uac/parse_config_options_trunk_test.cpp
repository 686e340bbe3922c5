// Trunk option sets: selection by id, defaults, the disabled id 0 and
// repeated definitions.
#include "parse_config_options_trunk.h"

#include <string>

#include <gtest/gtest.h>

#include "support/uac_user_fixture.h"

namespace {

using Trunk = zvtest::UserSetTest;

// Checks a trunk set that took no values from a document. Capacity defaults to a list holding one
// point, "50000". The two ASSERT lines guard the read of points[0], but they return from this
// helper alone, so the calling test still goes on to destroy its object.
void expect_defaults(const zv_uac_trunk_option_set_t *t) {
    EXPECT_EQ(t->trunk_name, nullptr);
    EXPECT_EQ(t->trunk_id_string_INTERNAL, nullptr);
    EXPECT_EQ(t->trunk_id, 0u);
    EXPECT_EQ(t->trunk_on, 0);
    EXPECT_EQ(t->trunk_ignore_direction, 0);
    ASSERT_NE(t->trunk_capacity, nullptr);
    ASSERT_EQ(t->trunk_capacity->count, 1);
    EXPECT_STREQ(t->trunk_capacity->points[0].value, "50000");
    EXPECT_EQ(t->trunk_mcast_iface_address, nullptr);
    EXPECT_EQ(t->trunk_mcast_group_address, nullptr);
    EXPECT_EQ(t->trunk_mcast_port, 0u);
    EXPECT_EQ(t->trunk_mcast_ttl, 0u);
    EXPECT_EQ(t->trunk_target_queue, 0u);
    EXPECT_EQ(t->trunk_min_queue, 0u);
    EXPECT_EQ(t->trunk_tightness_in, 0.0);
    EXPECT_EQ(t->trunk_tightness_out, 0.0);
    EXPECT_EQ(t->trunk_qb_over_qmax, 0.0);
}

// Two separate trunks blocks define id 7, so the merge has to reach across blocks. The spaces
// around the first 7 exercise trimming. The trunk with id 0 is switched on, so picking it by
// mistake would show up as trunk_on being 1.
const char *kTrunks =
    "<trunks>"
    "<trunk><name>zero</name><id>0</id><on>true</on></trunk>"
    "<trunk><name>seven</name><id> 7 </id><on>true</on><capacity><value>100000</value></capacity>"
    "<mcast_port>55002</mcast_port><tightness_in>0.75</tightness_in></trunk>"
    "</trunks>"
    "<trunks><trunk><name>seven-again</name><id>7</id><mcast_ttl>9</mcast_ttl></trunk></trunks>";

TEST_F(Trunk, SelectsByIdAndMergesRepeatedDefinitions) {
    zv_uac_conf_file_set_t *set = load(kTrunks);
    auto *t = create_object_zv_uac_trunk_option_set_by_id(nullptr, set, 7);
    ASSERT_NE(t, nullptr);
    // Both definitions give a name and the first one wins, so "seven-again" is dropped. The clash
    // raises no warning, as the check on the warning list below confirms.
    EXPECT_STREQ(t->trunk_name, "seven");
    EXPECT_STREQ(t->trunk_id_string_INTERNAL, "7");
    EXPECT_EQ(t->trunk_id, 7u);
    EXPECT_EQ(t->trunk_on, 1);
    ASSERT_NE(t->trunk_capacity, nullptr);
    ASSERT_EQ(t->trunk_capacity->count, 1);
    EXPECT_STREQ(t->trunk_capacity->points[0].value, "100000");
    EXPECT_EQ(t->trunk_mcast_port, 55002u);
    EXPECT_EQ(t->trunk_tightness_in, 0.75);
    // Only the second definition sets the time to live.
    EXPECT_EQ(t->trunk_mcast_ttl, 9u);
    EXPECT_EQ(t->base.warnings, nullptr);
    object_destroy(t);
}

TEST_F(Trunk, UnknownDisabledOrMissingIdsGiveDefaults) {
    zv_uac_conf_file_set_t *set = load(kTrunks);
    struct id_case {
        zv_uac_conf_file_set_t *set;
        int32_t id;
    };
    // Id 0 is "Disabled": it must not select the trunk that carries id 0.
    const id_case cases[] = {{set, 0}, {set, 8}, {set, -7}, {nullptr, 7}, {nullptr, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // A miss gives a new object that holds the defaults, not null, and a null document set
        // counts as a miss. The test owns the object and destroys it.
        auto *t = create_object_zv_uac_trunk_option_set_by_id(nullptr, c.set, c.id);
        ASSERT_NE(t, nullptr);
        expect_defaults(t);
        object_destroy(t);
    }
    // The class default is borrowed through the vftbl and is not destroyed here, unlike the
    // objects from the create calls.
    auto *def = static_cast<zv_uac_trunk_option_set_t *>(
        object_zv_uac_trunk_option_set_vftbl.get_global_default(nullptr));
    expect_defaults(def);
}

TEST_F(Trunk, FromNodeAndBadValues) {
    zv_uac_conf_file_set_t *set =
        load("<trunks><trunk><id>x1</id><mcast_port>many</mcast_port></trunk></trunks>");
    xmlNodePtr trunk = zv_uac_get_first_matching_node(set, nullptr, PHCN_TAG_trunks, PHCN_TAG_trunk,
                                                      PHCN_PATH_END);
    ASSERT_NE(trunk, nullptr);
    // The node list ends with a null entry, so a single trunk needs an array of two.
    xmlNodePtr one[2] = {trunk, nullptr};
    auto *t = create_object_zv_uac_trunk_option_set_from_node(nullptr, one);
    ASSERT_NE(t, nullptr);
    // The id text is kept even though "x1" is not a number, while the numeric id stays at 0, the
    // disabled id.
    EXPECT_STREQ(t->trunk_id_string_INTERNAL, "x1");
    EXPECT_EQ(t->trunk_id, 0u);
    EXPECT_EQ(t->trunk_mcast_port, 0u);
    EXPECT_EQ(warnings_with(t->base.warnings, "mcast_port"), 1u);
    // Conversion trouble is recorded on the object when it is built and does not make
    // cross-validation fail, even at strictness 0.
    EXPECT_EQ(object_zv_uac_trunk_option_set_vftbl.cross_validate_ex(t, nullptr, 0), 0);
    char *xml =
        object_zv_uac_trunk_option_set_vftbl.serialize_to_xml(t, "", "", 1, nullptr, nullptr);
    // Stops before a std::string is built from a null pointer, which is undefined. The returned
    // text is released with free.
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(std::string(xml).find("x1"), std::string::npos)
        << "the internal id text is never written";
    free(xml);
    object_destroy(t);
}

} // namespace

// Logging option sets: selection of elements by logging class, order of
// user and global elements, the 63-element limit.
#include "parse_config_options_logging.h"

#include <string>

#include <gtest/gtest.h>

#include "support/uac_user_fixture.h"

namespace {

using Logging = zvtest::UserSetTest;

// Builds one log_setting element. A null argument leaves its child out, so a test can tell a
// missing option from an empty one. The texts are inserted without escaping and must not contain
// markup characters.
std::string log_setting(const char *classes, const char *level, const char *dir = nullptr) {
    std::string s = "<log_setting>";
    if (classes)
        s += std::string("<classes>") + classes + "</classes>";
    if (level)
        s += std::string("<level>") + level + "</level>";
    if (dir)
        s += std::string("<directory>") + dir + "</directory>";
    return s + "</log_setting>";
}

TEST_F(Logging, DefaultsWithoutElements) {
    auto *l =
        create_object_zv_uac_logging_option_set_param(nullptr, nullptr, "any", nullptr, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->classes, "*");
    EXPECT_EQ(l->level, 1);
    EXPECT_EQ(l->directory, nullptr);
    EXPECT_EQ(l->stats_interval.tv_sec, 120);
    // The lookup returns a fixed index for each option name. The two values pin the spacing as
    // well: stats_interval lies three places after classes.
    int32_t meta = object_zv_uac_logging_option_set_vftbl.get_meta_index_by_name(l, "classes");
    EXPECT_EQ(meta, 363);
    EXPECT_EQ(object_zv_uac_logging_option_set_vftbl.get_meta_index_by_name(l, "stats_interval"),
              366);
    object_destroy(l);
}

TEST_F(Logging, ClassListsAdmitByWildcardPieces) {
    // The list is split at the semicolon and an element applies if one piece admits the name.
    // "store*" admits "store" and "stores" but not "storage", which has an a where the e is
    // needed; "engine" has no wildcard and so refuses "engines". An admitted name gets level 2
    // from dbg1, and others keep the default 1.
    zv_uac_conf_file_set_t *set =
        load("<logging>" + log_setting("engine;store*", "dbg1", "/var/log/a") + "</logging>");
    struct class_case {
        const char *name;
        int level;
    };
    const class_case cases[] = {
        {"engine", 2},  {"store", 2},  {"stores", 2}, {"storage", 1},
        {"engines", 1}, {"Engine", 1}, {"", 1},       {"xstore", 1},
    };
    for (const auto &c : cases) {
        auto *l =
            create_object_zv_uac_logging_option_set_param(nullptr, set, c.name, nullptr, nullptr);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->level, c.level) << c.name;
        object_destroy(l);
    }
    // Pieces are used as written: " store*" does not admit "store".
    zv_uac_conf_file_set_t *blank =
        load("<logging>" + log_setting("engine; store*", "dbg2") + "</logging>");
    auto *l =
        create_object_zv_uac_logging_option_set_param(nullptr, blank, "store", nullptr, nullptr);
    EXPECT_EQ(l->level, 1);
    object_destroy(l);
}

TEST_F(Logging, UserElementsComeBeforeGlobalOnes) {
    zv_uac_conf_file_set_t *set =
        load("<logging>" + log_setting("*", "disable", "/global") +
             "</logging><user><logging><level>dbg2</level></logging></user>");
    xmlNodePtr user = zv_uac_get_first_matching_node(set, nullptr, PHCN_TAG_user, PHCN_PATH_END);
    ASSERT_NE(user, nullptr);
    // The user nodes are passed as a list that ends in a null pointer.
    xmlNodePtr nodes[2] = {user, nullptr};
    auto *l =
        create_object_zv_uac_logging_option_set_param(nullptr, set, "x", tree({{"k", "v"}}), nodes);
    ASSERT_NE(l, nullptr);
    // Options are merged one by one: the user element supplies dbg2, which is level 3 and beats
    // the global disable, but it has no directory, so that one comes from the global element.
    EXPECT_EQ(l->level, 3);
    EXPECT_STREQ(l->directory, "/global");
    object_destroy(l);
}

TEST_F(Logging, ClassNameFromVariablesOrEmpty) {
    zv_uac_conf_file_set_t *set = load("<logging>" + log_setting("audit", "dbg1") +
                                       log_setting(nullptr, "dbg2") + "</logging>");
    // With a null name the class is taken from the logging_class variable. Both elements admit
    // "audit", the second through its default "*", and the earlier one decides the level.
    auto *named = create_object_zv_uac_logging_option_set_param(
        nullptr, set, nullptr, tree({{"logging_class", "audit"}}), nullptr);
    EXPECT_EQ(named->level, 2);
    object_destroy(named);
    // No name: only the element without classes ("*") admits the empty name.
    auto *empty =
        create_object_zv_uac_logging_option_set_param(nullptr, set, nullptr, nullptr, nullptr);
    EXPECT_EQ(empty->level, 3);
    object_destroy(empty);
}

TEST_F(Logging, ReadsAtMost63Elements) {
    // The first 63 elements match but set no level, so they use up the limit. Seven more with dbg2
    // follow; reading even one of them would give level 3 in place of the default 1.
    std::string body = "<logging>";
    for (int i = 0; i < 63; i++)
        body += log_setting("c", nullptr);
    body += log_setting("c", "dbg2") + log_setting("c", "dbg2");
    for (int i = 0; i < 5; i++)
        body += log_setting("c", "dbg2");
    body += "</logging>";
    zv_uac_conf_file_set_t *set = load(body);
    auto *l = create_object_zv_uac_logging_option_set_param(nullptr, set, "c", nullptr, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->level, 1) << "elements past the 63rd are ignored";
    object_destroy(l);
}

} // namespace

/*
 * Checks the option set built from a <central_server> element: its defaults, keyword lookups, path
 * expansion and duplication. Each test builds a set through the plain constructor or the _ex one,
 * which also takes a variable tree, then compares fields and releases the set with object_destroy.
 * XML text reaches the constructors as the file set returned by the fixture's load. Bad input
 * surfaces in two places, the warnings list of the set and the log, and which one applies depends
 * on the option.
 */
#include "parse_config_options_central.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "support/parse_config_options_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"

namespace {

// Adds a variable tree in which home is /srv/zv. The base fixture is set up first and torn down
// last, so the tree lives entirely inside the base fixture's lifetime.
class PcoCentral : public zvtest::OptionSetTest {
protected:
    void SetUp() override {
        zvtest::OptionSetTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use vars_
        // without checking it.
        ASSERT_EQ(zv_binary_tree_create_string_key_char_ptr_payload(&vars_), 0);
        ASSERT_EQ(zv_binary_tree_set_node_string(vars_, "home", "/srv/zv"), 0);
    }
    void TearDown() override {
        zv_binary_tree_destroy(vars_, nullptr);
        zvtest::OptionSetTest::TearDown();
    }
    zv_binary_tree_t *vars_ = nullptr;
};

TEST_F(PcoCentral, DefaultsWithoutElement) {
    auto *s = create_object_zv_uac_central_server_option_set(nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->address, "127.0.0.1");
    EXPECT_EQ(s->port, 40001u);
    EXPECT_EQ(s->backlog, 200);
    EXPECT_EQ(s->mgmt_backlog, 200);
    EXPECT_EQ(s->mgmt_port, 0u);
    EXPECT_STREQ(s->transfer_list_path, "");
    EXPECT_STREQ(s->persistent_store_path, "");
    EXPECT_EQ(s->persistent_store_max_age, 86400u);
    EXPECT_EQ(s->event_buffer_capacity, 1000u);
    EXPECT_EQ(s->files_per_session, 1000000u);
    // Order matters: entry i is compared with expect[i], and a failure prints only the index.
    // Index 4, for example, is compact_on_startup. A new field needs an entry in both arrays and a
    // higher loop bound.
    const int32_t lookups[] = {s->schema_validation,
                               s->persistent_store,
                               s->persistent_store_on_error,
                               s->event_buffer_overrun,
                               s->compact_on_startup,
                               s->db_synchronous,
                               s->db_journal};
    const int32_t expect[] = {1, 1, 0, 1, 1, 0, 0};
    for (size_t i = 0; i < 7; i++)
        EXPECT_EQ(lookups[i], expect[i]) << i;
    EXPECT_EQ(s->file_errors + s->ignore_empty_files + s->ignore_skipped_files +
                  s->ignore_no_transfer_files,
              4);
    EXPECT_STREQ(s->persistent_store_path_expanded, "");
    EXPECT_STREQ(s->transfer_list_path_expanded, "");
    object_destroy(s);
}

// The pointer to member lets one table cover different int32_t fields: s->*c.field reads whichever
// field the row names.
struct lookup_case {
    const char *body;
    int32_t zv_uac_central_server_option_set_t::*field;
    int32_t expect;
    bool warns;
};

// A recognised word is stored as its number, so TRUNCATE gives 2. An unrecognised value keeps the
// default and adds a warning: "50x" leaves backlog at 200 and is not cut down to 50.
TEST_F(PcoCentral, LookupsAndAlternates) {
    using T = zv_uac_central_server_option_set_t;
    const lookup_case cases[] = {
        {"<db_journal>TRUNCATE</db_journal>", &T::db_journal, 2, false},
        {"<db_synchronous>full</db_synchronous>", &T::db_synchronous, 2, false},
        {"<persistent_store_on_error>exit</persistent_store_on_error>",
         &T::persistent_store_on_error, 1, false},
        {"<event_buffer_overrun>drop</event_buffer_overrun>", &T::event_buffer_overrun, 0, false},
        {"<schema_validation>sometimes</schema_validation>", &T::schema_validation, 1, true},
        {"<backlog>50x</backlog>", &T::backlog, 200, true},
    };
    for (const auto &c : cases) {
        auto *s = create_object_zv_uac_central_server_option_set(
            nullptr, load(std::string("<central_server>") + c.body + "</central_server>"));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->*c.field, c.expect) << c.body;
        // The warnings pointer stays null while there is nothing to report, so a null test is
        // enough to detect a warning.
        EXPECT_EQ(s->base.warnings != nullptr, c.warns) << c.body;
        object_destroy(s);
    }
    auto *s = create_object_zv_uac_central_server_option_set(
        nullptr, load("<central_server><persistent_store_max_age>Unlimited</"
                      "persistent_store_max_age></central_server>"));
    // "Unlimited" is stored as the largest uint32_t, so code that reads this age must not add to
    // it without checking for wraparound.
    EXPECT_EQ(s->persistent_store_max_age, 4294967295u);
    object_destroy(s);
}

TEST_F(PcoCentral, PathsExpandedOnlyWithCallerVariables) {
    zv_uac_conf_file_set_t *set =
        load("<central_server><persistent_store_path>$(home)/store</persistent_store_path>"
             "<transfer_list_path>$(home)/list</transfer_list_path></central_server>");
    // Only this constructor receives vars_, which turns $(home)/store into /srv/zv/store. The
    // configured text is kept beside the expanded one.
    auto *s = create_object_zv_uac_central_server_option_set_ex(nullptr, set, vars_);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->persistent_store_path_expanded, "/srv/zv/store");
    EXPECT_STREQ(s->transfer_list_path_expanded, "/srv/zv/list");
    EXPECT_STREQ(s->persistent_store_path, "$(home)/store");
    // The caller's variables are not merged into the set's own.
    const char *home = nullptr;
    // A nonzero result means that the name was not found.
    EXPECT_NE(zv_binary_tree_get_node_string(s->base.variables, "home", &home), 0);
    object_destroy(s);

    // The same file set is used again, so building an option set must not consume it. Without
    // caller variables the expanded fields stay empty although the paths are configured.
    auto *plain = create_object_zv_uac_central_server_option_set(nullptr, set);
    EXPECT_STREQ(plain->persistent_store_path_expanded, "");
    // The copy is a separate object with its own object_destroy, and it keeps the unexpanded text.
    auto *copy =
        static_cast<zv_uac_central_server_option_set_t *>(plain->base.vftbl->duplicate(plain));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->persistent_store_path, "$(home)/store");
    EXPECT_STREQ(copy->persistent_store_path_expanded, "");
    object_destroy(copy);
    object_destroy(plain);
}

// The second path lacks its closing parenthesis. Its expanded field stays empty, while the first
// path still becomes /srv/zv/s: one failure neither stops the other expansion nor fails the
// construction.
TEST_F(PcoCentral, BadReferenceLogsAndLeavesTheOtherPathExpanded) {
    // The capture has to exist before the constructor runs, because the message is logged during
    // construction.
    zvtest::LogCapture logs;
    auto *s = create_object_zv_uac_central_server_option_set_ex(
        nullptr,
        load("<central_server><persistent_store_path>$(home)/s</persistent_store_path>"
             "<transfer_list_path>$(home/list</transfer_list_path></central_server>"),
        vars_);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->persistent_store_path_expanded, "/srv/zv/s");
    EXPECT_STREQ(s->transfer_list_path_expanded, "");
    EXPECT_EQ(logs.count("Unable to parse transfer list path $(home/list."), 1u);
    // This failure goes to the log alone, unlike a bad keyword or number, which is recorded in the
    // warnings.
    EXPECT_EQ(s->base.warnings, nullptr);
    object_destroy(s);
}

} // namespace

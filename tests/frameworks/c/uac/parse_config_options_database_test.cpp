/*
 * Checks the option set built from a <database> element: defaults, the word accepted in place of a
 * buffer capacity, the scope of the element search, and duplication. Configured sets come from XML
 * passed through the fixture's load, and each set is released with object_destroy.
 */
#include "parse_config_options_database.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "support/parse_config_options_fixture.h"
#include "zv_errors.h"

namespace {

using PcoDatabase = zvtest::OptionSetTest;

TEST_F(PcoDatabase, DefaultsWithoutElement) {
    auto *s = create_object_zv_uac_database_option_set(nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->adapter, "mysql");
    EXPECT_STREQ(s->server, "127.0.0.1");
    EXPECT_EQ(s->port, 4406u);
    // User, password and database name have no default and stay null, so code that uses them must
    // test for null. Cross validation below accepts the set all the same.
    EXPECT_EQ(s->user, nullptr);
    EXPECT_EQ(s->password, nullptr);
    EXPECT_EQ(s->database_name, nullptr);
    EXPECT_EQ(s->threads, 1u);
    EXPECT_EQ(s->exit_on_database_error, 0);
    EXPECT_EQ(s->session_progress, 1);
    EXPECT_EQ(s->session_progress_interval, 1u);
    EXPECT_EQ(s->file_events, 1);
    EXPECT_EQ(s->file_progress, 1);
    EXPECT_EQ(s->file_errors, 1);
    EXPECT_EQ(s->file_progress_interval, 1u);
    EXPECT_EQ(s->files_per_session, 0u);
    EXPECT_EQ(s->ignore_empty_files, 0);
    EXPECT_EQ(s->ignore_skipped_files, 0);
    EXPECT_EQ(s->ignore_no_transfer_files, 0);
    EXPECT_EQ(s->rate_events, 1);
    EXPECT_EQ(s->node_registration, 1);
    EXPECT_EQ(s->buffer_capacity, 150000u);
    EXPECT_EQ(zv_uac_cross_validate(s, nullptr), 0);
    object_destroy(s);
}

struct capacity_case {
    const char *text;
    uint32_t expect;
    bool warns;
};

// "Unlimited" is matched without regard to case and gives 4294967295. "-1" must not wrap around to
// that same number: like "lots", it warns and leaves the default 150000.
TEST_F(PcoDatabase, BufferCapacityAlternates) {
    const capacity_case cases[] = {
        {"Unlimited", 4294967295u, false}, {"UNLIMITED", 4294967295u, false},
        {"unlimited", 4294967295u, false}, {"500", 500u, false},
        {"lots", 150000u, true},           {"-1", 150000u, true},
    };
    for (const auto &c : cases) {
        auto *s = create_object_zv_uac_database_option_set(
            nullptr, load(std::string("<database><buffer_capacity>") + c.text +
                          "</buffer_capacity></database>"));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->buffer_capacity, c.expect) << c.text;
        EXPECT_EQ(s->base.warnings != nullptr, c.warns) << c.text;
        object_destroy(s);
    }
}

// The XML holds a second <database> and other user data nested under <aaa>. Only the top-level
// element counts, so the port is 3306 and not 1.
TEST_F(PcoDatabase, TopLevelElementsOnly) {
    auto *s = create_object_zv_uac_database_option_set(
        nullptr,
        load("<database><user>u</user><password>p&lt;w</password><port>3306</port>"
             "<ignore_empty_files>yes</ignore_empty_files></database>"
             "<aaa><realms><realm><users><user><name>x</name><database><port>1</port></database>"
             "</user></users></realm></realms></aaa>"));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->user, "u");
    // The parser turns &lt; into <.
    EXPECT_STREQ(s->password, "p<w");
    EXPECT_EQ(s->port, 3306u);
    EXPECT_EQ(s->ignore_empty_files, 1);
    // Round trip through serialisation.
    auto *copy = static_cast<zv_uac_database_option_set_t *>(s->base.vftbl->duplicate(s));
    ASSERT_NE(copy, nullptr);
    // The < must be escaped again when the set is serialised, or the copy could not be parsed
    // back.
    EXPECT_STREQ(copy->password, "p<w");
    EXPECT_EQ(copy->port, 3306u);
    // The adapter is not in the XML, so this shows that a default survives the copy.
    EXPECT_STREQ(copy->adapter, "mysql");
    object_destroy(copy);
    object_destroy(s);
}

} // namespace

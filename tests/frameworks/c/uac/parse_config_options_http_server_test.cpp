/*
 * Exercises the option set built from the http_server element: defaults, conversion of values, the
 * port check, the backlog limit, variables and serialisation. Sets are created from XML passed
 * through the fixture's load() or from a null file set, then their fields, warnings or log lines
 * are compared, and object_destroy ends them. Operations that belong to the class, such as
 * duplicate, override_member and cross_validate_ex, are reached through s->base.vftbl.
 */
#include "parse_config_options_http_server.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "support/parse_config_options_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"

namespace {

using PcoHttpServer = zvtest::OptionSetTest;

TEST_F(PcoHttpServer, DefaultsWithoutElement) {
    auto *s = create_object_zv_uac_http_server_option_set(nullptr, load("<client/>"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cert_file, nullptr);
    EXPECT_EQ(s->key_file, nullptr);
    EXPECT_STREQ(s->bind_address, "0.0.0.0");
    EXPECT_EQ(s->mgmt_address, nullptr);
    EXPECT_EQ(s->restartable_transfers, 1);
    EXPECT_EQ(s->session_activity_timeout, 20u);
    EXPECT_EQ(s->http_port, 8080u);
    EXPECT_EQ(s->https_port, 8443u);
    EXPECT_EQ(s->enable_http, 0);
    EXPECT_EQ(s->enable_https, 0);
    EXPECT_EQ(s->persistent_connection, 0);
    EXPECT_EQ(s->listen_backlog, 20);
    EXPECT_EQ(s->base.warnings, nullptr);
    // The default ports differ (8080 and 8443), so the port rule finds nothing; the warning list
    // argument may be null here.
    EXPECT_EQ(zv_uac_cross_validate(s, nullptr), 0);
    size_t count = 0;
    ASSERT_NE(s->base.vftbl->get_generic_form(s, &count), nullptr);
    // One entry for each of the twelve value fields compared above, so a new option must raise
    // this count.
    EXPECT_EQ(count, 12u);
    EXPECT_STREQ(s->base.vftbl->class_name, "http_server");
    object_destroy(s);
}

TEST_F(PcoHttpServer, ValuesOverridesAndBadValues) {
    // The blanks around the path check trimming. The -1 and abc check that a value that cannot be
    // converted leaves the default in place and does not make the creation fail.
    auto *s = create_object_zv_uac_http_server_option_set(
        nullptr,
        load("<http_server><cert_file> /etc/c.pem </cert_file><bind_address>10.0.0.1</bind_address>"
             "<restartable_transfers>no</restartable_transfers><http_port>80</http_port>"
             "<https_port>-1</https_port><enable_https>true</enable_https>"
             "<session_activity_timeout>abc</session_activity_timeout></http_server>"
             "<users><user><http_server><http_port>81</http_port></http_server></user></users>"));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->cert_file, "/etc/c.pem");
    EXPECT_STREQ(s->bind_address, "10.0.0.1");
    EXPECT_EQ(s->restartable_transfers, 0);
    EXPECT_EQ(s->http_port, 80u);    // only top-level elements count
    EXPECT_EQ(s->https_port, 8443u); // negative: warning, default kept
    EXPECT_EQ(s->enable_https, 1);
    EXPECT_EQ(s->session_activity_timeout, 20u);
    int parse_warnings = 0;
    for (zv_uac_warning_t *w = s->base.warnings; w; w = w->next)
        parse_warnings += w->code == EUACPARSE;
    // One warning is for https_port -1 and one for session_activity_timeout abc; the remaining
    // values convert without complaint.
    EXPECT_EQ(parse_warnings, 2);
    object_destroy(s);
}

TEST_F(PcoHttpServer, PortRuleByLevel) {
    auto *s = create_object_zv_uac_http_server_option_set(
        nullptr,
        load("<http_server><http_port>443</http_port><https_port>443</https_port></http_server>"));
    ASSERT_NE(s, nullptr);
    zv_uac_warning_t *w = nullptr;
    // The clash is an error even though neither enable_http nor enable_https is set in the
    // element, so both are still 0.
    EXPECT_EQ(zv_uac_cross_validate(s, &w), EINVAL);
    EXPECT_EQ(warnings_with(w, "HTTP and HTTPS port are the same (443)"), 1u);
    zv_uac_release_warning(&w);
    {
        zvtest::LogCapture logs;
        // With level 4 the same finding goes to the log and the result is 0, where the plain call
        // above returned EINVAL and filled the list.
        EXPECT_EQ(s->base.vftbl->cross_validate_ex(s, &w, 4), 0);
        EXPECT_EQ(logs.count("Configuration: HTTP and HTTPS port are the same (443)"), 1u);
    }
    EXPECT_EQ(s->base.vftbl->cross_validate_ex(s, &w, -1), 0);
    // Nothing assigns w in this test after the release, so this shows both that the release reset
    // the pointer and that neither cross_validate_ex call added a warning.
    EXPECT_EQ(w, nullptr);
    object_destroy(s);
}

// One backlog text, the value the set must hold after reading it, and whether the restriction must
// be logged.
struct backlog_case {
    const char *text;
    int32_t expect;
    bool logged;
};

TEST_F(PcoHttpServer, ListenBacklogIsRestricted) {
    // The limit is an upper bound only: 128 passes unlogged, 129 becomes 128 with a log line, and
    // -5 is kept as it is.
    const backlog_case cases[] = {
        {"128", 128, false}, {"129", 128, true}, {"5000", 128, true},
        {"-5", -5, false},   {"20", 20, false},
    };
    for (const auto &c : cases) {
        zvtest::LogCapture logs;
        std::string body = std::string("<http_server><listen_backlog>") + c.text +
                           "</listen_backlog></http_server>";
        auto *s = create_object_zv_uac_http_server_option_set(nullptr, load(body));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->listen_backlog, c.expect) << c.text;
        // The message quotes the configured number, not the restricted one, so 5000 must give a
        // line ending in "(from 5000)".
        std::string line =
            std::string("Listen backlog will be restricted to 128 (from ") + c.text + ")";
        EXPECT_EQ(logs.count(line), c.logged ? 1u : 0u) << c.text;
        object_destroy(s);
    }
    // An override is restricted the same way.
    auto *s = create_object_zv_uac_http_server_option_set(nullptr, nullptr);
    EXPECT_EQ(s->base.vftbl->override_member(s, "listen_backlog", "700", nullptr), 0);
    EXPECT_EQ(s->listen_backlog, 128);
    object_destroy(s);
}

TEST_F(PcoHttpServer, ParamVariablesReplaceGlobalOnes) {
    ASSERT_EQ(zv_uac_register_global_tag("role", "client"), 0);
    zv_binary_tree_t *vars = nullptr;
    ASSERT_EQ(zv_binary_tree_create_string_key_char_ptr_payload(&vars), 0);
    ASSERT_EQ(zv_binary_tree_set_node_string(vars, "role", "server"), 0);
    // Both the registry and vars define role. The value from vars must win inside this set.
    auto *s = create_object_zv_uac_http_server_option_set_param(nullptr, nullptr, vars);
    ASSERT_NE(s, nullptr);
    const char *role = nullptr;
    EXPECT_EQ(zv_binary_tree_get_node_string(s->base.variables, "role", &role), 0);
    EXPECT_STREQ(role, "server");
    // Building the set must leave the caller's tree as it was. The test still owns vars and
    // destroys it itself, before the set.
    EXPECT_EQ(zv_binary_tree_get_node_string(vars, "role", &role), 0);
    EXPECT_STREQ(role, "server");
    zv_binary_tree_destroy(vars, nullptr);
    object_destroy(s);
    // A set created without vars sees "client" again, so the replacement stayed within the first
    // set and did not reach the registered tag.
    auto *plain = create_object_zv_uac_http_server_option_set(nullptr, nullptr);
    EXPECT_EQ(zv_binary_tree_get_node_string(plain->base.variables, "role", &role), 0);
    EXPECT_STREQ(role, "client");
    object_destroy(plain);
}

TEST_F(PcoHttpServer, SerialiseAndReadBack) {
    auto *s = create_object_zv_uac_http_server_option_set(
        nullptr,
        load("<http_server><key_file>/k&amp;ey</key_file><http_port>81</http_port>"
             "<enable_http>1</enable_http><listen_backlog>64</listen_backlog></http_server>"));
    ASSERT_NE(s, nullptr);
    auto *copy = static_cast<zv_uac_http_server_option_set_t *>(s->base.vftbl->duplicate(s));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->key_file, "/k&ey");
    EXPECT_EQ(copy->http_port, 81u);
    EXPECT_EQ(copy->enable_http, 1);
    EXPECT_EQ(copy->listen_backlog, 64);
    // Options absent from the XML must come out of the copy with their defaults, just like the
    // ones that were set.
    EXPECT_STREQ(copy->bind_address, "0.0.0.0");
    EXPECT_EQ(copy->https_port, 8443u);
    // Serialising everything and reading it back gives the same values.
    char *xml = zv_uac_base_serialize_to_xml(copy, "", "  ", 1, nullptr, nullptr);
    ASSERT_NE(xml, nullptr);
    auto *back = create_object_zv_uac_http_server_option_set(
        nullptr, load(std::string("<http_server>") + xml + "</http_server>"));
    // The text belongs to the caller. It can be freed here because the string handed to load() was
    // built as a separate copy.
    free(xml);
    EXPECT_STREQ(back->key_file, "/k&ey");
    // An option that was NULL must still be NULL after being written by the all form, and no
    // written default may cause a parse warning.
    EXPECT_EQ(back->cert_file, nullptr);
    EXPECT_EQ(back->http_port, 81u);
    EXPECT_EQ(back->base.warnings, nullptr);
    object_destroy(back);
    object_destroy(copy);
    object_destroy(s);
}

} // namespace

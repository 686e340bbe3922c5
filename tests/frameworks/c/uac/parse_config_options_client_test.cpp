/*
 * Checks the option set built from a <client> element, above all the rule that picks the TLS
 * cipher list from the protocol when nobody has chosen a list. The rule runs at construction and
 * again after a member override, so the tests look at ssl_ciphers after both. The remaining tests
 * cover expansion of the SSH key path and duplication. Overrides and copies go through the
 * function table in base.vftbl, with the object itself as first argument.
 */
#include "parse_config_options_client.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "support/parse_config_options_fixture.h"
#include "zv_errors.h"

namespace {

using PcoClient = zvtest::OptionSetTest;

TEST_F(PcoClient, DefaultsWithoutElement) {
    auto *s = create_object_zv_uac_client_option_set(nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->ssl_ciphers, zv_uac_detail::_uac_default_ssl_ciphers);
    zv_uac_generic_member_t *e = nullptr;
    ASSERT_EQ(zv_uac_get_member_by_name(s, "ssl_ciphers", &e), 0);
    EXPECT_EQ(e->set, 1); // marked set by the cipher rule
    EXPECT_EQ(s->transport_cipher, 1);
    EXPECT_EQ(s->ssl_protocol, 3);
    EXPECT_EQ(s->kerno_management_activity_logging, 0);
    // The two fields differ when no key is configured: the raw value is null, the expanded one an
    // empty string.
    EXPECT_EQ(s->ssh_key, nullptr);
    EXPECT_STREQ(s->ssh_key_path_expanded, "");
    // The global default is borrowed from the option set code, so it is not destroyed here.
    auto *def = static_cast<zv_uac_client_option_set_t *>(s->base.vftbl->get_global_default(s));
    EXPECT_STREQ(def->ssl_ciphers, zv_uac_detail::_uac_default_ssl_ciphers);
    object_destroy(s);
}

// A row pairs the inner XML of <client> with the three values that the rule and the lookups should
// produce.
struct cipher_case {
    const char *body;
    const char *ciphers; // NULL: the default list; "loose": the loose list
    int32_t protocol;
    int32_t transport;
};

// Protocol 2 selects the loose list unless the element names its own, as the HIGH row does.
// "tlsv1.2" is stored as 5 and keeps the default list. The unknown cipher "rot13" falls back to
// the default transport value 1.
TEST_F(PcoClient, CipherRuleAndLookups) {
    const cipher_case cases[] = {
        {"<ssl_protocol>2</ssl_protocol>", "loose", 2, 1},
        {"<ssl_protocol>2</ssl_protocol><ssl_ciphers>HIGH</ssl_ciphers>", "HIGH", 2, 1},
        {"<ssl_protocol>tlsv1.2</ssl_protocol>", nullptr, 5, 1},
        {"<encryption_cipher>AES256</encryption_cipher>", nullptr, 3, 3},
        {"<encryption_cipher>none</encryption_cipher>", nullptr, 3, 0},
        {"<encryption_cipher>rot13</encryption_cipher>", nullptr, 3, 1},
    };
    for (const auto &c : cases) {
        auto *s = create_object_zv_uac_client_option_set(
            nullptr, load(std::string("<client>") + c.body + "</client>"));
        ASSERT_NE(s, nullptr);
        // The null test must come first, since building a std::string from a null pointer is
        // undefined.
        const char *want = !c.ciphers ? zv_uac_detail::_uac_default_ssl_ciphers
                           : std::string(c.ciphers) == "loose"
                               ? zv_uac_detail::_uac_loose_ssl_ciphers
                               : c.ciphers;
        EXPECT_STREQ(s->ssl_ciphers, want) << c.body;
        EXPECT_EQ(s->ssl_protocol, c.protocol) << c.body;
        EXPECT_EQ(s->transport_cipher, c.transport) << c.body;
        object_destroy(s);
    }
}

// The list follows the protocol in both directions, from default to loose and back, until somebody
// names a list. The member's set flag cannot decide this by itself: the rule marks its own choice
// as set too, as the defaults test shows.
TEST_F(PcoClient, OverridesRerunTheRuleButKeepExplicitLists) {
    auto *s = create_object_zv_uac_client_option_set(nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->base.vftbl->override_member(s, "ssl_protocol", "2", nullptr), 0);
    EXPECT_STREQ(s->ssl_ciphers, zv_uac_detail::_uac_loose_ssl_ciphers);
    EXPECT_EQ(s->base.vftbl->override_member(s, "ssl_protocol", "tlsv1.2", nullptr), 0);
    EXPECT_STREQ(s->ssl_ciphers, zv_uac_detail::_uac_default_ssl_ciphers);
    // An explicit override of the list is the caller's choice and stays.
    EXPECT_EQ(s->base.vftbl->override_member(s, "ssl_ciphers", "ECDHE+AESGCM", nullptr), 0);
    EXPECT_STREQ(s->ssl_ciphers, "ECDHE+AESGCM");
    // Protocol 2 would select the loose list here if the explicit list did not take precedence.
    EXPECT_EQ(s->base.vftbl->override_member(s, "ssl_protocol", "2", nullptr), 0);
    EXPECT_STREQ(s->ssl_ciphers, "ECDHE+AESGCM");
    object_destroy(s);

    // A configured list is never replaced.
    auto *c = create_object_zv_uac_client_option_set(
        nullptr, load("<client><ssl_ciphers>HIGH</ssl_ciphers></client>"));
    EXPECT_EQ(c->base.vftbl->override_member(c, "ssl_protocol", "2", nullptr), 0);
    EXPECT_STREQ(c->ssl_ciphers, "HIGH");
    object_destroy(c);
}

// The <default_ssh_key> element fills the ssh_key member. A leading ~ is replaced by the home
// variable, so ~/.ssh/id_rsa becomes /home/op/.ssh/id_rsa.
TEST_F(PcoClient, SshKeyPathExpansion) {
    zv_binary_tree_t *vars = nullptr;
    ASSERT_EQ(zv_binary_tree_create_string_key_char_ptr_payload(&vars), 0);
    ASSERT_EQ(zv_binary_tree_set_node_string(vars, "home", "/home/op"), 0);
    zv_uac_conf_file_set_t *set =
        load("<client><default_ssh_key>~/.ssh/id_rsa</default_ssh_key></client>");
    auto *s = create_object_zv_uac_client_option_set_param(nullptr, set, vars);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->ssh_key, "~/.ssh/id_rsa");
    EXPECT_STREQ(s->ssh_key_path_expanded, "/home/op/.ssh/id_rsa");
    EXPECT_EQ(s->base.vftbl->override_member(s, "ssh_key", "/keys/k", nullptr), 0);
    // Overriding the raw member also refreshes the expanded one.
    EXPECT_STREQ(s->ssh_key_path_expanded, "/keys/k");
    // A reference that cannot be expanded warns and keeps the field.
    EXPECT_EQ(s->base.vftbl->override_member(s, "ssh_key", "$(nope", nullptr), 0);
    EXPECT_STREQ(s->ssh_key_path_expanded, "/keys/k");
    EXPECT_EQ(warnings_with(s->base.warnings, "Unable to parse path string"), 1u);
    // The caller owns the tree and releases it before the set, so the set's destructor must not
    // touch it.
    zv_binary_tree_destroy(vars, nullptr);
    object_destroy(s);
}

TEST_F(PcoClient, DuplicateCarriesTheCipherList) {
    auto *s = create_object_zv_uac_client_option_set(
        nullptr,
        load("<client><ssl_protocol>2</ssl_protocol><vrel_ciphers>aes</vrel_ciphers></client>"));
    ASSERT_NE(s, nullptr);
    auto *copy = static_cast<zv_uac_client_option_set_t *>(s->base.vftbl->duplicate(s));
    ASSERT_NE(copy, nullptr);
    // The loose list was chosen by the rule and is absent from the XML, yet the copy must have it.
    EXPECT_STREQ(copy->ssl_ciphers, zv_uac_detail::_uac_loose_ssl_ciphers);
    EXPECT_STREQ(copy->vrel_ciphers, "aes");
    EXPECT_EQ(copy->ssl_protocol, 2);
    object_destroy(copy);
    object_destroy(s);
}

} // namespace

// Building user sets by name and by element: variables, trunks, docroots,
// logging set, warnings of the sub-sets and hostile user names.
#include "uac_user_lookup.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "support/uac_user_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"
#include "uac_resolve.h"

namespace {

// Users alice (two docroots without a root, trunk 7 in, logging class
// "audit"), bob (root docroot, bad token type) and carol (hostile name
// test), a group named after alice, a default element, trunks and a global
// logging setting.
const char *kConf =
    "<aaa><realms><realm><name>main</name><users>"
    "<user><name>alice</name>"
    "<variable>color=red</variable><variable>user=guest</variable><variable>novalue</variable>"
    "<connection_timeout_sec>11</connection_timeout_sec>"
    "<transfer><in><bandwidth><aggregate><trunk_id>7</trunk_id></aggregate>"
    "<flow><target_rate><cap>1000</cap></target_rate></flow></bandwidth></in></transfer>"
    "<file_system><access><paths>"
    "<path><absolute>/srv/$(user)/$(color)</absolute><show_as>/a</show_as></path>"
    "<path><absolute>/srv/b</absolute><show_as>/b</show_as></path>"
    "</paths></access></file_system>"
    "<logging_class>audit</logging_class>"
    "</user>"
    "<user><name>bob</name>"
    "<authorization><token><encryption_key>k</encryption_key><encryption_type>8</encryption_type></"
    "token>"
    "</authorization>"
    "<file_system><access><paths><path><absolute>/home/$(user)</absolute><show_as>/</show_as></"
    "path>"
    "</paths></access></file_system>"
    "</user>"
    "<user><name>dave</name>"
    "<authorization><token><encryption_key>k</encryption_key><encryption_type>aes-192</"
    "encryption_type>"
    "</token></authorization></user>"
    "</users><groups>"
    "<group><name>alice</name><variable>color=blue</variable><variable>size=L</variable>"
    "<transfer><protocol_options><chunk_size>65536</chunk_size></protocol_options></transfer></"
    "group>"
    "</groups></realm></realms></aaa>"
    "<default><session_timeout_sec>99</session_timeout_sec><connection_timeout_sec>33</"
    "connection_timeout_sec>"
    "<variable>shade=dark</variable></default>"
    "<trunks><trunk><id>7</id><name>t7</name><on>true</on><mcast_port>bad</mcast_port></trunk></"
    "trunks>"
    "<logging><log_setting><classes>audit</classes><level>dbg1</level></log_setting></logging>";

using UserLookup = zvtest::UserSetTest;

// Walks one user through all the layers of the settings. A value in the user element beats the
// same one in the group or the default element, and values set in just one layer still reach the
// user.
TEST_F(UserLookup, AliceGetsVariablesTrunksDocrootsAndLogging) {
    zv_uac_conf_file_set_t *set = load(kConf);
    // The realm is left null, and the lookup fills in "main" from where it found alice.
    zv_uac_user_option_set_t *u =
        create_object_zv_uac_user_option_set_by_name(nullptr, set, "alice", nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->user_name, "alice");
    EXPECT_STREQ(u->realm, "main");
    struct var_case {
        const char *key;
        const char *value;
    };
    const var_case vars[] = {
        {"realm", "main"}, {"name", "alice"}, {"user", "alice"},     {"NAME", "alice"},
        {"USER", "alice"}, {"domain", ""},    {"DOMAIN", ""},        {"color", "red"},
        {"size", "L"},     {"shade", "dark"}, {"novalue", "<none>"},
    };
    for (const auto &v : vars)
        EXPECT_EQ(var(u->base.variables, v.key), v.value) << v.key;

    // The user's 11 beats the default's 33. The next two values have one source each: 99 from the
    // default element and 65536 from the group.
    EXPECT_EQ(u->connection_timeout_sec, 11u);
    EXPECT_EQ(u->session_timeout_sec, 99u);
    EXPECT_EQ(u->pvcl_chunk_size, 65536u);

    // The trunk_id 7 under alice's incoming bandwidth is resolved to the trunk with id 7, which
    // supplies the name and the on state.
    ASSERT_NE(u->in_trunk, nullptr);
    EXPECT_STREQ(u->in_trunk->trunk_name, "t7");
    EXPECT_EQ(u->in_trunk->trunk_on, 1);
    // Alice names no outgoing trunk, but the object exists all the same with a null name. Code
    // that needs to know whether a trunk is configured has to test the name, not the pointer.
    ASSERT_NE(u->out_trunk, nullptr);
    EXPECT_EQ(u->out_trunk->trunk_name, nullptr);
    // Trunk 7 has "bad" as its mcast_port. The trunk's warning is carried into the user's own list
    // with a prefix telling which sub-set it came from.
    EXPECT_EQ(warnings_with(u->base.warnings, "(In Trunk) "), 1u);
    EXPECT_EQ(warnings_with(u->base.warnings, "(Out Trunk) "), 0u);

    ASSERT_NE(u->docroots, nullptr);
    // /srv/$(user)/$(color) expands with the values checked above, so $(user) gives alice and not
    // guest, and $(color) gives red and not blue.
    EXPECT_STREQ(u->docroots->absolute_path, "/srv/alice/red");
    char out[ZV_PATH_MAX];
    // The show_as prefix /a is replaced by the absolute path and the rest is kept, so /a/f becomes
    // /srv/alice/red/f.
    ASSERT_NE(zv_uac_docroot_show_as_to_absolute("/a/f", u->docroots, out, sizeof(out)), nullptr);
    EXPECT_STREQ(out, "/srv/alice/red/f");
    // Alice's docroots show as /a and /b, so neither covers "/". This is reported twice: once for
    // the user with its own code, and once by the docroot list under its prefix.
    EXPECT_EQ(
        warning_code(u->base.warnings, "Docroot for alice has no root (\"/\") show_as member"),
        EDOCROOT);
    EXPECT_EQ(warnings_with(u->base.warnings, "(Docroot 1) Docroot list has no root"), 1u);

    ASSERT_NE(u->logging, nullptr);
    // Alice's logging class picks the global setting for "audit", whose dbg1 reads as level 2. Bob
    // has no class and gets 1 in the next test.
    EXPECT_EQ(u->logging->level, 2);

    zv_uac_warning_t *w = nullptr;
    // The cross check runs on a finished set and puts its findings in a separate list that the
    // caller releases. Alice's target rate cap of 1000 is enough for EINVAL, although creating the
    // set succeeded.
    EXPECT_EQ(zv_uac_cross_validate(u, &w), EINVAL);
    EXPECT_EQ(warnings_with(w, "Input bandwidth cap is less than the default"), 1u);
    zv_uac_release_warning(&w);
    object_destroy(u);
}

// Takes away more of the settings at each step: bob lacks some sub-sets, zed has no user element,
// and the last user has neither elements nor a conf file set. A usable set comes back each time.
TEST_F(UserLookup, UsersWithoutSubsetsOrElements) {
    zv_uac_conf_file_set_t *set = load(kConf);
    zv_uac_user_option_set_t *bob =
        create_object_zv_uac_user_option_set_by_name(nullptr, set, "bob", "main");
    ASSERT_NE(bob, nullptr);
    // Bob's docroot shows as "/", so the missing root warning must not appear. The next check is
    // wider and rules out any warning that mentions a docroot.
    EXPECT_EQ(warnings_with(bob->base.warnings, "has no root"), 0u);
    EXPECT_EQ(warnings_with(bob->base.warnings, "Docroot"), 0u);
    ASSERT_NE(bob->docroots, nullptr);
    EXPECT_STREQ(bob->docroots->absolute_path, "/home/bob");
    EXPECT_EQ(bob->logging->level, 1);
    object_destroy(bob);

    // A name found in no realm still gets a set, filled from the default element, hence the 99.
    // With no realm to report, the variable reads "Unknown", and docroots is null because the
    // default element has none.
    zv_uac_user_option_set_t *zed =
        create_object_zv_uac_user_option_set_by_name(nullptr, set, "zed", "*");
    ASSERT_NE(zed, nullptr);
    EXPECT_STREQ(zed->user_name, "zed");
    EXPECT_EQ(zed->docroots, nullptr);
    EXPECT_EQ(zed->session_timeout_sec, 99u);
    EXPECT_EQ(var(zed->base.variables, "realm"), "Unknown");
    object_destroy(zed);

    zv_uac_user_option_set_t *none =
        create_object_zv_uac_user_option_set_by_node(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none->user_name, "Unknown");
    const char *keys[] = {"name", "user", "NAME", "USER", "realm"};
    for (const char *k : keys)
        EXPECT_EQ(var(none->base.variables, k), "Unknown") << k;
    // Without a default element to supply 99, the built-in value of 60 shows through.
    EXPECT_EQ(none->session_timeout_sec, 60u);
    object_destroy(none);
}

// The by_node form takes the name apart from the elements, so bob's docroot /home/$(user) can be
// tried with names that bob's element does not hold.
TEST_F(UserLookup, HostileUserNamesNeverShapeADocroot) {
    zv_uac_conf_file_set_t *set = load(kConf);
    zv_uac_node_array_t nodes = zv_uac_get_user(set, "bob", nullptr);
    ASSERT_NE(nodes, nullptr);
    // Plain substitution would let each name steer the path: ../alice leaves /home, x/y adds a
    // level, and $(shade) would become /home/dark if the result were expanded again.
    const char *names[] = {"../alice", "x/y", "..", "$(shade)"};
    for (const char *name : names) {
        zv_uac_user_option_set_t *u =
            create_object_zv_uac_user_option_set_by_node(nullptr, set, nodes, name);
        ASSERT_NE(u, nullptr) << name;
        // The name itself is kept as given; the refusal is confined to the docroot.
        EXPECT_STREQ(u->user_name, name);
        ASSERT_NE(u->docroots, nullptr);
        // The docroot stays in the list, marked unusable. Code walking the list has to honour that
        // flag, as the path translation below does by returning null.
        EXPECT_EQ(u->docroots->unusable, 1) << name;
        EXPECT_EQ(
            warnings_with(u->base.warnings, "(Docroot 1) Unable to parse docroot absolute path"),
            1u)
            << name;
        char out[ZV_PATH_MAX];
        EXPECT_EQ(zv_uac_docroot_show_as_to_absolute("/x", u->docroots, out, sizeof(out)), nullptr)
            << name;
        object_destroy(u);
    }
    // One node array serves all four names, so it is released after the last user built from it is
    // gone.
    zv_uac_release_conf_node(nodes);
}

TEST_F(UserLookup, TokenTypeCheckLogsOnlyInvalidTypes) {
    zv_uac_conf_file_set_t *set = load(kConf);
    struct token_case {
        const char *user;
        size_t lines;
    };
    // Bob's type 8 is invalid and logs one line. Dave's aes-192 is valid and alice has no token
    // settings, so both stay silent.
    const token_case cases[] = {{"bob", 1}, {"dave", 0}, {"alice", 0}};
    for (const auto &c : cases) {
        // The capture must exist before the user is created, because the line is logged during
        // creation. A new one for each row keeps the counts apart.
        zvtest::LogCapture logs;
        zv_uac_user_option_set_t *u =
            create_object_zv_uac_user_option_set_by_name(nullptr, set, c.user, nullptr);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(logs.count(std::string("User settings: Invalid token encryption type for user ") +
                             c.user + "!"),
                  c.lines)
            << c.user;
        object_destroy(u);
    }
}

TEST_F(UserLookup, TaggedAndExtraVariables) {
    zv_uac_conf_file_set_t *set = load(kConf);
    // The variables are name and value pairs ended by a null name. The first null is a value, so
    // reading goes on to "role". The casts matter because variadic arguments are not converted to
    // a parameter type.
    zv_uac_user_option_set_t *u = create_object_zv_uac_user_option_set_by_name_tagged(
        nullptr, set, "alice", nullptr, "pvcl_provider", (const char *)nullptr, "role", "admin",
        (const char *)nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(var(u->base.variables, "role"), "admin");
    EXPECT_EQ(var(u->base.variables, "pvcl_provider"), "<none>");
    object_destroy(u);

    // The 1 asks for the alternates to be kept. The extra color=green competes with red in alice's
    // element and blue in her group.
    zv_uac_user_option_set_t *ex = create_object_zv_uac_user_option_set_by_name_ex(
        nullptr, set, "alice", nullptr, 1, tree({{"pvcl_provider", "local"}, {"color", "green"}}));
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(var(ex->base.variables, "pvcl_provider"), "local");
    // The extra value was merged before the elements' variables are read.
    EXPECT_EQ(var(ex->base.variables, "color"), "green");
    // Alternates: alice's and the default's connection_timeout_sec.
    size_t n = 0;
    // The list ends in a null pointer. Testing the list itself first turns missing alternates into
    // a count of 0 and a failed check instead of a crash.
    for (xmlNodePtr *a = ex->alternates[5]; a && *a; a++)
        n++;
    EXPECT_EQ(n, 2u);
    object_destroy(ex);
}

// Each option comes from the best-fitting element; a set that keeps the
// alternates takes it from the first element in precedence order instead.
TEST_F(UserLookup, KeptAlternatesTakeTheFirstElement) {
    zv_uac_conf_file_set_t *set =
        load("<aaa><realms><realm><name>main</name><users><user><name>erin</name>"
             "<connection_timeout_sec peer_domain=\"*.other\">11</connection_timeout_sec>"
             "</user></users></realm></realms></aaa>"
             "<default><connection_timeout_sec peer_domain=\"*.example\">33"
             "</connection_timeout_sec></default>");
    // The peer domain a.example matches the default's *.example but not erin's *.other. Without
    // alternates the matching element wins and gives 33; with them erin's element comes first in
    // precedence and gives 11 despite the mismatch.
    struct Case {
        int keep_alternates;
        uint32_t timeout;
    } cases[] = {{0, 33}, {1, 11}};
    for (const auto &c : cases) {
        zv_uac_user_option_set_t *u = create_object_zv_uac_user_option_set_by_name_ex(
            nullptr, set, "erin", nullptr, c.keep_alternates, tree({{"peer_domain", "a.example"}}));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->connection_timeout_sec, c.timeout) << c.keep_alternates;
        zv_uac_generic_member_t *m = nullptr;
        ASSERT_EQ(zv_uac_get_member_by_name(u, "connection_timeout_sec", &m), 0);
        if (c.keep_alternates) {
            ASSERT_NE(m->alternates, nullptr);
            EXPECT_EQ(m->alternates[0], m->source); // the value's element leads
            size_t n = 0;
            while (m->alternates[n])
                n++;
            // Both elements are listed, so alternates are not filtered by peer domain.
            EXPECT_EQ(n, 2u);
        }
        object_destroy(u);
    }
}

// The set already has its sub-sets when it comes from the by_node call. Finalizing it again must
// return the same pointer and end with the same docroot and trunk.
TEST_F(UserLookup, FinalizeReattachesSubsets) {
    zv_uac_conf_file_set_t *set = load(kConf);
    zv_uac_node_array_t nodes = zv_uac_get_user(set, "alice", nullptr);
    zv_uac_user_option_set_t *u =
        create_object_zv_uac_user_option_set_by_node(nullptr, set, nodes, "alice");
    ASSERT_NE(u, nullptr);
    zv_uac_user_context_t ctx = {"alice", nullptr};
    EXPECT_EQ(zv_uac_user_option_set_finalize(set, nodes, &ctx, u), u);
    ASSERT_NE(u->docroots, nullptr);
    EXPECT_STREQ(u->docroots->absolute_path, "/srv/alice/red");
    ASSERT_NE(u->in_trunk, nullptr);
    EXPECT_STREQ(u->in_trunk->trunk_name, "t7");
    // A null user set is passed through as null.
    EXPECT_EQ(zv_uac_user_option_set_finalize(set, nodes, &ctx, nullptr), nullptr);
    object_destroy(u);
    zv_uac_release_conf_node(nodes);
}

// Fills a bare tree directly. The arguments run user, domain, realm, and the upper-case names are
// set along with the lower-case realm. A null tree is refused with EINVAL.
TEST_F(UserLookup, PopulateVariables) {
    zv_binary_tree_t *t = tree({});
    EXPECT_EQ(zv_uac_populate_zv_uac_user_option_set_variables(t, "u1", "d1", "r1"), 0);
    EXPECT_EQ(var(t, "realm"), "r1");
    EXPECT_EQ(var(t, "USER"), "u1");
    EXPECT_EQ(var(t, "DOMAIN"), "d1");
    EXPECT_EQ(zv_uac_populate_zv_uac_user_option_set_variables(nullptr, "u", "d", "r"), EINVAL);
}

} // namespace

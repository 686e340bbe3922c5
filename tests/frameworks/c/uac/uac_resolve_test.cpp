// User resolution: user entries, pattern entries, operating-system groups in
// precedence order, groups named after entries, defaults; the group table.
// Membership here comes from a scripted enumerator so that the order rules
// are tested apart from the system's databases (see
// linux_groups/uac_linux_groups_test.cpp for those).
#include "uac_resolve.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/zv_log_fixture.h"
#include "uac.h"
#include "uac_tag_index.h"

namespace {

// Scripted membership: user name -> configured group names.
std::map<std::string, std::set<std::string>> g_members;
// The table most recently declared by the resolver. It is borrowed, not owned, and becomes null
// when the master set is cleared.
const zv_uac_master_group_set_t *g_declared = nullptr;
int g_declare_calls = 0;
int g_find_calls = 0;

int fake_declare(const zv_uac_master_group_set_t *table, zv_uac_group_enumerator_t *) {
    g_declared = table;
    ++g_declare_calls;
    return 0;
}

// Sets one bit for each row of the declared table whose group name the user belongs to, and
// returns nonzero if there was one. Names alone are compared, so a group that exists in two realms
// sets both bits. With the fixture's table, alice is in ops (rows 0 and 1) and staff (row 2),
// which gives the bits 0, 1 and 2, or 7 in the first word.
int32_t fake_find(const char *, const char *user, uint32_t *bitmap, zv_uac_group_enumerator_t *) {
    ++g_find_calls;
    int32_t any = 0;
    auto it = g_members.find(user);
    if (it == g_members.end() || !g_declared)
        return 0;
    for (int32_t i = 0; i < g_declared->count; ++i)
        if (it->second.count(g_declared->groups[i].name)) {
            // Each word holds 32 rows: row 33 would be bit 1 of word 1.
            bitmap[i / 32] |= 1u << (i % 32);
            any = 1;
        }
    return any;
}

void fake_release(zv_uac_group_enumerator_t *) {}

zv_uac_group_enumerator_t g_fake = {fake_declare, fake_find, fake_release, nullptr};

// Links the enumerator in at the tail of the list and returns the address of its next field as the
// new tail. The next field is cleared first because g_fake is static and is registered again for
// every test.
zv_uac_group_enumerator_t **register_fake(zv_uac_group_enumerator_t **tail) {
    g_fake.next = nullptr;
    *tail = &g_fake;
    return &g_fake.next;
}

std::string fixture_main() {
    return std::string(ZV_TEST_SOURCE_DIR) + "/frameworks/c/uac/fixtures/fileset/etc/zevora.conf";
}

// The description of each element of |array| ("" when absent).
std::vector<std::string> describe(zv_uac_node_array_t array) {
    std::vector<std::string> out;
    // A null array, the answer when nothing applies, gives an empty list.
    for (int i = 0; array && array[i]; ++i) {
        // The lookup takes a null-terminated array, so each element is wrapped alone to keep its
        // neighbours out of the search.
        xmlNodePtr one[2] = {array[i], nullptr};
        const char *t = parse_xml_get_string_value(one, PHCN_TAG_description, PHCN_PATH_END);
        out.emplace_back(t ? t : "");
    }
    return out;
}

// Loads the fixture configuration with the scripted enumerator registered. It does not select a
// master set, so a test that needs group membership must do that itself before resolving.
class UacResolve : public ::testing::Test {
protected:
    void SetUp() override {
        // The user "ops" is made a member of staff on purpose: a group lookup of "ops" that
        // wrongly asked for membership would then show a staff element.
        g_members = {{"alice", {"staff", "ops"}}, {"carol", {"plain", "late"}}, {"ops", {"staff"}}};
        g_declared = nullptr;
        g_declare_calls = 0;
        g_find_calls = 0;
        ASSERT_EQ(zv_uac_initialize_ex(register_fake), 0);
        set_ = zv_uac_load_single_conf_file(fixture_main().c_str(), 0);
        ASSERT_NE(set_, nullptr);
    }
    void TearDown() override {
        // The master selection goes first, because the group table is built from the set released
        // on the next line.
        zv_uac_select_master_conf_file_set(nullptr);
        zv_uac_release_conf_file_set(set_);
        // The hook is global and would otherwise change the precedence in later tests.
        g_zv_uac_default_precedence_source = nullptr;
        zv_uac_unlock();
        zv_uac_deinitialize();
    }
    // The descriptions are copied into strings before the node array is released, so the result
    // outlives it.
    std::vector<std::string> resolve(const char *name, const char *realm, int mode) {
        zv_uac_node_array_t a = zv_uac_get_user_or_group(set_, name, realm, mode);
        std::vector<std::string> d = describe(a);
        zv_uac_release_conf_node(a);
        return d;
    }
    zv_uac_conf_file_set_t *set_ = nullptr;
};

TEST_F(UacResolve, PrecedenceOrderOfEntriesGroupsAndDefaults) {
    // Builds the group table; without it no system groups would appear in the results.
    ASSERT_EQ(zv_uac_select_master_conf_file_set(set_), 0);
    const std::string dm = "default@main", dc = "default@conf.d";
    struct Case {
        const char *name;
        const char *realm;
        int mode;
        std::vector<std::string> expected;
    };
    // The realm pattern filters entries and groups alike, but not the defaults, and a null realm
    // acts like "*". For alice in realm beta the staff element drops out because it belongs to
    // alpha, which leaves alice@beta, ops@beta and the two defaults.
    const Case cases[] = {
        // Exact entries of every realm in document order, then the system's
        // groups by precedence (1, 2, 5), then groups named like an entry.
        {"alice",
         "*",
         ZV_UAC_RESOLVE_USER,
         {"alice@alpha", "alice@beta", "ops@alpha", "ops@beta", "staff@alpha", "alice-group@alpha",
          dm, dc}},
        {"alice",
         nullptr,
         ZV_UAC_RESOLVE_USER,
         {"alice@alpha", "alice@beta", "ops@alpha", "ops@beta", "staff@alpha", "alice-group@alpha",
          dm, dc}},
        {"alice", "beta", ZV_UAC_RESOLVE_USER, {"alice@beta", "ops@beta", dm, dc}},
        {"alice",
         "al*",
         ZV_UAC_RESOLVE_USER,
         {"alice@alpha", "ops@alpha", "staff@alpha", "alice-group@alpha", dm, dc}},
        {"alice", "gamma", ZV_UAC_RESOLVE_USER, {dm, dc}},
        // Without an exact entry only the first matching pattern entry; a
        // pattern entry's name pulls in no group ("a*" would match "alice").
        {"andy", "*", ZV_UAC_RESOLVE_USER, {"a-pattern@alpha", dm, dc}},
        {"bob", "*", ZV_UAC_RESOLVE_USER, {"b-pattern@alpha", dm, dc}},
        {"bob", "beta", ZV_UAC_RESOLVE_USER, {"bob-pattern@beta", dm, dc}},
        // The catch-all entry "*" must not make the user a member of every group.
        {"zed", "*", ZV_UAC_RESOLVE_USER, {"any@alpha", dm, dc}},
        // A group without precedence counts 1000: before 2000, after 5.
        {"carol", "*", ZV_UAC_RESOLVE_USER, {"any@alpha", "plain@alpha", "late@alpha", dm, dc}},
        {nullptr, "*", ZV_UAC_RESOLVE_USER, {dm, dc}},
        // Group mode: entries and defaults only, no membership, no named groups.
        {"ops", "*", ZV_UAC_RESOLVE_GROUP, {"ops@alpha", "ops@beta", dm, dc}},
        {"ops", "b*", ZV_UAC_RESOLVE_GROUP, {"ops@beta", dm, dc}},
        {"alice", "*", ZV_UAC_RESOLVE_GROUP, {"alice-group@alpha", dm, dc}},
        {"nobody-here", "*", ZV_UAC_RESOLVE_GROUP, {dm, dc}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " realm " +
                     (c.realm ? c.realm : "(null)") + " mode " + std::to_string(c.mode));
        EXPECT_EQ(resolve(c.name, c.realm, c.mode), c.expected);
    }
    // A null file set resolves to nothing, which describe turns into an empty list.
    EXPECT_EQ(describe(zv_uac_get_user(nullptr, "alice", "*")), std::vector<std::string>{});
}

TEST_F(UacResolve, GroupModeNeverAsksTheEnumerators) {
    ASSERT_EQ(zv_uac_select_master_conf_file_set(set_), 0);
    zv_uac_node_array_t a = zv_uac_get_group(set_, "ops", "*");
    zv_uac_release_conf_node(a);
    // The fake counts each query, so 0 proves that group mode did not reach it; the user lookup of
    // the same name below adds exactly one.
    EXPECT_EQ(g_find_calls, 0);
    a = zv_uac_get_user(set_, "ops", "*");
    zv_uac_release_conf_node(a);
    EXPECT_EQ(g_find_calls, 1);
}

TEST_F(UacResolve, NothingAppliesGivesNull) {
    // This configuration has one user and no default element, so an unmatched name really has
    // nothing that applies.
    zv_uac_conf_file_set_t *bare = zv_uac_load_single_conf_file(
        "<CONF "
        "version=\"1\"><aaa><realms><realm><name>r</name><users><user><name>u</name></user></users>"
        "</realm></realms></aaa></CONF>",
        0);
    ASSERT_NE(bare, nullptr);
    // The answer is a null pointer and not an empty array, so callers have to test it before
    // indexing.
    EXPECT_EQ(zv_uac_get_user(bare, "other", "*"), nullptr);
    EXPECT_EQ(zv_uac_get_user(bare, nullptr, "*"), nullptr);
    zv_uac_node_array_t a = zv_uac_get_user(bare, "u", "*");
    EXPECT_NE(a, nullptr);
    zv_uac_release_conf_node(a);
    zv_uac_release_conf_file_set(bare);
}

// Of the 70 defaults the first 63 are kept, numbered 0 to 62, and the last seven are dropped. They
// are kept in document order, and the overflow is logged once rather than once for each dropped
// element.
TEST_F(UacResolve, ArrayStopsAtItsCapacity) {
    std::string text = "<CONF version=\"1\">";
    for (int i = 0; i < 70; ++i)
        text += "<default><description>" + std::to_string(i) + "</description></default>";
    text += "</CONF>";
    zv_uac_conf_file_set_t *many = zv_uac_load_single_conf_file(text.c_str(), 0);
    ASSERT_NE(many, nullptr);
    zvtest::LogCapture logs;
    zv_uac_node_array_t a = zv_uac_get_user(many, "u", "*");
    std::vector<std::string> d = describe(a);
    ASSERT_EQ(d.size(), static_cast<size_t>(ZV_UAC_NODE_ARRAY_MAX));
    EXPECT_EQ(d.front(), "0");
    EXPECT_EQ(d.back(), "62");
    // The terminator has a place beyond the capacity, so a full array can still be walked to its
    // null.
    EXPECT_EQ(a[ZV_UAC_NODE_ARRAY_MAX], nullptr);
    EXPECT_EQ(logs.count("configuration elements apply to one user or group"), 1u);
    zv_uac_release_conf_node(a);
    zv_uac_release_conf_file_set(many);
}

TEST_F(UacResolve, GroupsOfAnotherConfigurationAreNotMixedIn) {
    // The table follows the master set; resolving in a second copy of the
    // configuration must give that copy's elements only.
    ASSERT_EQ(zv_uac_select_master_conf_file_set(set_), 0);
    zv_uac_conf_file_set_t *copy = zv_uac_load_single_conf_file(fixture_main().c_str(), 0);
    ASSERT_NE(copy, nullptr);
    // In the master set carol also gets plain@alpha and late@alpha through her groups. Those nodes
    // belong to the master's documents, so resolving in the copy must leave them out.
    zv_uac_node_array_t a = zv_uac_get_user(copy, "carol", "*");
    ASSERT_NE(a, nullptr);
    for (int i = 0; a[i]; ++i) {
        // Each node must come from one of the copy's own documents; comparing descriptions alone
        // could not show this, since both sets hold the same text.
        bool in_copy = false;
        for (int d = 0; copy->documents[d]; ++d)
            in_copy |= a[i]->doc == copy->documents[d];
        EXPECT_TRUE(in_copy) << describe(a)[i];
    }
    EXPECT_EQ(describe(a),
              (std::vector<std::string>{"any@alpha", "default@main", "default@conf.d"}));
    zv_uac_release_conf_node(a);
    zv_uac_release_conf_file_set(copy);
}

// The table is sorted by rising precedence, whatever the realm, and a group without one counts as
// 1000. The nameless group is reported once and gets no row. Each selection of a master set
// rebuilds the table and declares it to the enumerators again.
TEST_F(UacResolve, GroupTableIsRebuiltFromTheMasterSet) {
    zvtest::LogCapture logs;
    ASSERT_EQ(zv_uac_select_master_conf_file_set(set_), 0);
    EXPECT_EQ(logs.count("Nameless group found in conf file.  Can not possibly have any members!"),
              1u);
    ASSERT_NE(master_group_set, nullptr);
    // The enumerators receive the very table the resolver uses, so their bit numbers match its
    // rows.
    EXPECT_EQ(g_declared, master_group_set);
    struct Row {
        std::string name, realm;
        double precedence;
    };
    std::vector<Row> rows;
    for (int i = 0; i < master_group_set->count; ++i)
        rows.push_back({master_group_set->groups[i].name, master_group_set->groups[i].realm,
                        master_group_set->groups[i].precedence});
    const std::vector<std::pair<std::string, double>> expected = {
        {"ops", 1}, {"ops", 2}, {"staff", 5}, {"alice", 1000}, {"plain", 1000}, {"late", 2000}};
    // Fatal on a mismatch, because the loop below indexes both lists by the same position.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, expected[i].first) << i;
        EXPECT_DOUBLE_EQ(rows[i].precedence, expected[i].second) << i;
    }
    EXPECT_EQ(rows[0].realm, "alpha");
    EXPECT_EQ(rows[1].realm, "beta");

    // The user option set may supply its own default precedence.
    g_zv_uac_default_precedence_source = [] { return 3000.0; };
    // The default precedence is applied while the table is built, so the new hook takes effect
    // only after selecting again. plain then counts 3000 instead of 1000 and moves behind late
    // with its 2000.
    ASSERT_EQ(zv_uac_select_master_conf_file_set(set_), 0);
    EXPECT_EQ(resolve("carol", "*", ZV_UAC_RESOLVE_USER),
              (std::vector<std::string>{"any@alpha", "late@alpha", "plain@alpha", "default@main",
                                        "default@conf.d"}));

    // Clearing tells the enumerators and leaves no system groups.
    int calls = g_declare_calls;
    ASSERT_EQ(zv_uac_select_master_conf_file_set(nullptr), 0);
    EXPECT_EQ(master_group_set, nullptr);
    EXPECT_EQ(g_declared, nullptr);
    EXPECT_EQ(g_declare_calls, calls + 1);
    // The exact entry and the defaults come straight from the file set and remain; ops@beta came
    // from membership and is gone.
    EXPECT_EQ(resolve("alice", "beta", ZV_UAC_RESOLVE_USER),
              (std::vector<std::string>{"alice@beta", "default@main", "default@conf.d"}));
}

// Names are compared literally and patterns are not applied: "a*" is present because an entry
// bears that name, while "andy", which that pattern would match, is not. The two questions are
// separate, so "alice" can be both a user and a group. A null name or a null set counts as absent.
TEST_F(UacResolve, PresenceOfUsersAndGroups) {
    struct Case {
        const char *name;
        int user;
        int group;
    };
    const Case cases[] = {
        {"alice", 1, 1}, {"ops", 0, 1},  {"a*", 1, 0},    {"andy", 0, 0},
        {"bob*", 1, 0},  {"late", 0, 1}, {nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(zv_uac_is_user_in_conf(set_, c.name), c.user);
        EXPECT_EQ(zv_uac_is_group_in_conf(set_, c.name), c.group);
    }
    EXPECT_EQ(zv_uac_is_user_in_conf(nullptr, "alice"), 0);
}

// Needs neither the fixture nor a loaded configuration: with no hook set, the built-in constant is
// returned.
TEST(UacResolveDefaults, DefaultPrecedenceWithoutHook) {
    g_zv_uac_default_precedence_source = nullptr;
    EXPECT_DOUBLE_EQ(zv_uac_default_group_precedence(), ZV_UAC_DEFAULT_GROUP_PRECEDENCE);
    EXPECT_DOUBLE_EQ(ZV_UAC_DEFAULT_GROUP_PRECEDENCE, 1000.0);
}

} // namespace

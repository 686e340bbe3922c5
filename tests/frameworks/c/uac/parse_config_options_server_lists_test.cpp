// The four lists inside server elements: providers, processes, watches and
// reverse-proxy rules.
#include "parse_config_options_server_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uac.h"
#include "zv_errors.h"
#include "zvcontainers.h"

namespace {

// Gives a test an initialised library and one slot, set_, for the configuration it loads. Option
// lists built from that configuration are not tracked here, so a test destroys those itself.
class ServerLists : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zv_uac_initialize(), 0); }
    // The configuration is released first, while the library is still initialised, and only then
    // come unlock and deinitialize. set_ is still null when a test never calls load, as in
    // DefaultProviderWithoutConfiguration, so the release is also called with null.
    void TearDown() override {
        zv_uac_release_conf_file_set(set_);
        zv_uac_unlock();
        zv_uac_deinitialize();
    }
    // Puts server_body inside one server element and extra after it as a sibling, which lets a
    // test add a second server element. set_ is overwritten without being released, so a second
    // call in the same test must release the old set first, as RuleCrossValidation does. The
    // return type has to be void because ASSERT_NE returns without a value.
    void load(const std::string &server_body, const std::string &extra = "") {
        std::string xml =
            "<CONF version=\"2\"><server>" + server_body + "</server>" + extra + "</CONF>";
        set_ = zv_uac_load_single_conf_file_ex(xml.c_str(), 0);
        ASSERT_NE(set_, nullptr);
    }
    zv_uac_conf_file_set_t *set_ = nullptr;
};

// Works on any option set linked through next; a null head counts as 0, so an absent list needs no
// special case.
template <typename T> size_t length(T *list) {
    size_t n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

// A server element that holds none of the four lists yields null from each reader, so null here
// means an empty list and not an error.
TEST_F(ServerLists, EmptyConfigurationGivesNoLists) {
    load("<workers>3</workers>");
    EXPECT_EQ(create_object_zv_uac_provider_option_set(nullptr, set_), nullptr);
    EXPECT_EQ(create_object_zv_uac_process_option_set(nullptr, set_), nullptr);
    EXPECT_EQ(create_object_zv_uac_watch_option_set(nullptr, set_), nullptr);
    EXPECT_EQ(create_object_zv_uac_rproxy_option_set(nullptr, set_), nullptr);
    EXPECT_EQ(create_object_zv_uac_process_option_set(nullptr, nullptr), nullptr);
}

// Two server elements feed one list: a and b come from the first in document order, then c from
// the second, which load receives through extra.
TEST_F(ServerLists, ProcessesOfSeveralElementsInSearchOrder) {
    load("<initd><processes><process><start>a</start></process><process><start>b</start>"
         "<stop>sb</stop></process></processes></initd>",
         "<server><initd><processes><process><start>c</start></process></processes></initd></"
         "server>");
    zv_uac_process_option_set_t *list = create_object_zv_uac_process_option_set(nullptr, set_);
    ASSERT_EQ(length(list), 3u);
    EXPECT_STREQ(list->start, "a");
    // An option missing from an element stays null in its node; it is not filled in from the
    // neighbour that has a stop value.
    EXPECT_EQ(list->stop, nullptr);
    EXPECT_STREQ(list->next->start, "b");
    EXPECT_STREQ(list->next->stop, "sb");
    EXPECT_STREQ(list->next->next->start, "c");
    object_destroy(list); // ends all three (the sanitizer reports a leak otherwise)
}

TEST_F(ServerLists, WatchListIsReleasedWhole) {
    load("<watchd><watches><watch><path>/a</path></watch><watch><path>/b</path></watch></watches></"
         "watchd>");
    zv_uac_watch_option_set_t *list = create_object_zv_uac_watch_option_set(nullptr, set_);
    ASSERT_EQ(length(list), 2u);
    EXPECT_STREQ(list->next->path, "/b");
    object_destroy(list);
}

// The last argument filters providers by a pattern on their type. Null takes all three, even s3,
// which has no type; "*" gives only s1 and s2, because an absent type does not match it. When
// nothing matches, as with radius, one default provider comes back instead of an empty list.
TEST_F(ServerLists, ProviderTypeFilter) {
    load(
        "<authentication><provider><type>ldap</type><spec>s1</spec></provider>"
        "<provider><type>local</type><spec>s2</spec></provider><provider><spec>s3</spec></provider>"
        "</authentication>");
    struct Case {
        const char *type;
        std::vector<std::string> specs; // "-" for a default provider
    } cases[] = {
        {nullptr, {"s1", "s2", "s3"}},
        {"ld*", {"s1"}},
        {"*", {"s1", "s2"}},
        {"radius", {"-"}},
    };
    for (const auto &c : cases) {
        zv_uac_provider_option_set_t *list =
            create_object_zv_uac_provider_option_set_param(nullptr, set_, nullptr, c.type);
        // A null spec is recorded as "-", so a default provider gives {"-"} while an empty list
        // would give {}. The two outcomes therefore cannot be mistaken for each other.
        std::vector<std::string> got;
        for (auto *p = list; p; p = p->next)
            got.push_back(p->spec ? p->spec : "-");
        EXPECT_EQ(got, c.specs) << (c.type ? c.type : "(null)");
        // The null check comes first because c.type is compared as a string below. A row that has
        // a type must list at least one spec, since specs[0] is read here.
        if (c.type && c.specs[0] == "-") {
            ASSERT_NE(list, nullptr);
            EXPECT_STREQ(list->type, c.type);
            EXPECT_EQ(list->squash_user, nullptr);
        }
        object_destroy(list);
    }
}

// Asking for a type yields the default provider even without any configuration, whereas the
// process reader returns null for a null set.
TEST_F(ServerLists, DefaultProviderWithoutConfiguration) {
    zv_uac_provider_option_set_t *p =
        create_object_zv_uac_provider_option_set_param(nullptr, nullptr, nullptr, "x");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->type, "x");
    EXPECT_EQ(p->next, nullptr);
    object_destroy(p);
}

// The first rule gives no port and gets 33001; the second gives 22 and keeps it, so defaults are
// applied rule by rule.
TEST_F(ServerLists, RuleDefaultsAndBestRule) {
    load("<rproxy><rules><rule><host>h1</host></rule><rule><host>h2</host><proxy_port>22</"
         "proxy_port>"
         "</rule></rules></rproxy>");
    zv_uac_rproxy_option_set_t *all = create_object_zv_uac_rproxy_option_set(nullptr, set_);
    ASSERT_EQ(length(all), 2u);
    EXPECT_EQ(all->proxy_port, 33001u);
    EXPECT_EQ(all->udp_port_reuse, 1);
    EXPECT_EQ(all->src_port_filtering, 0);
    EXPECT_EQ(all->next->proxy_port, 22u);
    object_destroy(all);

    // The variable tree is a copy that belongs to the test. Passing it changes the result from the
    // whole list to a single rule, the one that fits best.
    zv_binary_tree_t *vars = nullptr;
    ASSERT_EQ(zv_uac_get_global_param_tree_copy(&vars), 0);
    zv_uac_rproxy_option_set_t *best =
        create_object_zv_uac_rproxy_option_set_param(nullptr, set_, vars);
    ASSERT_EQ(length(best), 1u);
    EXPECT_STREQ(best->host, "h1"); // equal scores: the first wins
    object_destroy(best);
    zv_binary_tree_destroy(vars, nullptr);
}

// A rule needs a host, or balancing together with a hosts list. Hosts without balancing fails, and
// so does balancing without hosts; the three failing rows expect the same warning text.
TEST_F(ServerLists, RuleCrossValidation) {
    struct Case {
        const char *rule;
        int rc;
    } cases[] = {
        {"<proxy_port>1</proxy_port>", EINVAL},
        {"<balancing>rr</balancing><hosts><host>a</host><host>b</host></hosts>", 0},
        {"<balancing>rr</balancing>", EINVAL},
        {"<host>a</host>", 0},
        {"<hosts><host>a</host></hosts>", EINVAL},
    };
    for (const auto &c : cases) {
        // The previous row's configuration has to go before load overwrites set_. On the first
        // pass set_ is still null.
        zv_uac_release_conf_file_set(set_);
        set_ = nullptr;
        load(std::string("<rproxy><rules><rule>") + c.rule + "</rule></rules></rproxy>");
        zv_uac_rproxy_option_set_t *r = create_object_zv_uac_rproxy_option_set(nullptr, set_);
        ASSERT_NE(r, nullptr) << c.rule;
        zv_uac_warning_t *w = nullptr;
        EXPECT_EQ(r->base.vftbl->cross_validate(r, &w), c.rc) << c.rule;
        if (c.rc) {
            ASSERT_NE(w, nullptr);
            EXPECT_STREQ(w->text, "if load balancing is off then host has to be valid");
            EXPECT_EQ(w->next, nullptr);
        } else {
            EXPECT_EQ(w, nullptr);
        }
        // In the failing rows w still holds the warning from the call before, so it is released
        // only after this one.
        EXPECT_EQ(r->base.vftbl->cross_validate_ex(r, &w, -1),
                  0); // negative strictness checks nothing
        zv_uac_release_warning(&w);
        object_destroy(r);
    }
}

// Uses TEST and not the fixture, so neither initialisation nor a configuration comes before these
// lookups. The numbers run on from class to class, for example squash_user 357 and start 358, and
// a shift in the numbering fails here.
TEST(ServerListClasses, MetaIndexesAndNames) {
    struct Case {
        zv_uac_option_set_vftbl_t *table;
        const char *option;
        int32_t meta;
        const char *class_name;
    } cases[] = {
        {&object_zv_uac_provider_option_set_vftbl, "type", 355, "provider"},
        {&object_zv_uac_provider_option_set_vftbl, "squash_user", 357, "provider"},
        {&object_zv_uac_process_option_set_vftbl, "start", 358, "process"},
        {&object_zv_uac_process_option_set_vftbl, "setup", 361, "process"},
        {&object_zv_uac_watch_option_set_vftbl, "path", 362, "watch"},
        {&object_zv_uac_rproxy_option_set_vftbl, "proxy_port", 225, "rproxy"},
        {&object_zv_uac_rproxy_option_set_vftbl, "hosts", 229, "rproxy"},
        {&object_zv_uac_rproxy_option_set_vftbl, "balancing", 239, "rproxy"},
    };
    for (const auto &c : cases) {
        // The default object is obtained without an existing set, by passing null. It belongs to
        // the class, so the test does not destroy it.
        void *def = c.table->get_global_default(nullptr);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(c.table->get_meta_index_by_name(def, c.option), c.meta)
            << c.class_name << "." << c.option;
        EXPECT_STREQ(c.table->class_name, c.class_name);
    }
    auto *def = static_cast<zv_uac_rproxy_option_set_t *>(
        object_zv_uac_rproxy_option_set_vftbl.get_global_default(nullptr));
    EXPECT_EQ(def->next, nullptr);
    EXPECT_EQ(def->proxy_port, 33001u);
    EXPECT_TRUE(object_is_a(def, OBJECT_CLASS_BASE_OPTION_SET));
}

} // namespace

// The server option set: defaults, derived db_port and cipher list,
// cross-validation, the lists it owns and its serialisation.
#include "parse_config_options_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/zv_log_fixture.h"
#include "uac.h"
#include "zv_errors.h"
#include "zv_log.h"

namespace {

// Collects the option sets and configurations a test creates and ends them in TearDown, so a test
// that stops at a failed ASSERT still cleans up what was registered.
class ServerSet : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zv_uac_initialize(), 0); }
    // Option sets go before the configurations they were read from, so no registered set outlives
    // its source. Unlocking and deinitialising come last because the releases above still use the
    // library.
    void TearDown() override {
        for (auto *s : sets_)
            object_destroy(s);
        for (auto *f : files_)
            zv_uac_release_conf_file_set(f);
        zv_uac_unlock();
        zv_uac_deinitialize();
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
    // null result goes back to the caller and is not registered.
    zv_uac_conf_file_set_t *load_xml(const std::string &xml) {
        zv_uac_conf_file_set_t *f = zv_uac_load_single_conf_file_ex(xml.c_str(), 0);
        EXPECT_NE(f, nullptr) << xml;
        if (f)
            files_.push_back(f);
        return f;
    }
    // A server set read from one server element holding |body| (no server element when |body| is
    // NULL).
    zv_uac_server_option_set_t *make(const char *body, const std::string &extra = "") {
        // An empty string and null differ: "" writes an empty server element, null writes none.
        // extra is placed after the server element, inside CONF.
        std::string xml = "<CONF version=\"2\">";
        if (body)
            xml += std::string("<server>") + body + "</server>";
        xml += extra + "</CONF>";
        zv_uac_server_option_set_t *s =
            create_object_zv_uac_server_option_set(nullptr, load_xml(xml));
        EXPECT_NE(s, nullptr);
        // Only a set that exists is registered. A test must not destroy a set obtained from make,
        // because TearDown does so.
        if (s)
            sets_.push_back(s);
        return s;
    }
    // With all at 0 only options that count as set are written, so an untouched workers does not
    // appear. The text is copied into a std::string before the library's buffer goes back through
    // zv_uac_release_memory, so callers have nothing to free.
    std::string serialize(zv_uac_server_option_set_t *s, int all = 0) {
        char *text = s->base.vftbl->serialize_to_xml(s, "", "  ", all, nullptr, nullptr);
        EXPECT_NE(text, nullptr);
        std::string out = text ? text : "";
        zv_uac_release_memory(text);
        return out;
    }
    // Sets owned by the fixture. A set created without make is either pushed here or destroyed by
    // its test, never both.
    std::vector<zv_uac_server_option_set_t *> sets_;
    // Configurations in load order; OwnsItsLists relies on back() being the one its make call
    // loaded.
    std::vector<zv_uac_conf_file_set_t *> files_;
};

// Covers two ways of having no server options: a configuration without a server element, and no
// configuration at all. Both must give the same values.
TEST_F(ServerSet, DefaultsWithoutServerElement) {
    for (bool null_set : {false, true}) {
        zv_uac_server_option_set_t *s =
            null_set ? create_object_zv_uac_server_option_set(nullptr, nullptr) : make(nullptr);
        ASSERT_NE(s, nullptr);
        // The port and the cipher list are derived values; with nothing configured they come out
        // as the redis port and the default cipher list.
        EXPECT_EQ(s->db_port, 31415u);
        EXPECT_STREQ(s->ssl_ciphers, zv_uac_detail::_uac_default_ssl_ciphers);
        EXPECT_EQ(s->http_port, 9091u);
        EXPECT_EQ(s->https_port, 9092u);
        EXPECT_STREQ(s->db_host, "localhost");
        EXPECT_EQ(s->db_connection_timeout.tv_sec, 20);
        // Durations are compared in seconds: 20 minutes is 1200, 120 minutes is 7200 and 36 hours
        // is 129600.
        EXPECT_EQ(s->transfers_retry_duration.tv_sec, 20 * 60);
        EXPECT_EQ(s->retain_storage_root_expiration.tv_sec, 120 * 60);
        EXPECT_EQ(s->activity_retention.tv_sec, 36 * 3600);
        EXPECT_EQ(s->files_prefetch_count, 10000u);
        EXPECT_EQ(s->enable_https, 1);
        // Options without a default stay null, and so do the lists. No default provider is made up
        // here, unlike the filtered provider reader when it is given a type.
        EXPECT_EQ(s->node_id, nullptr);
        EXPECT_EQ(s->provider_list, nullptr);
        EXPECT_EQ(s->process_list, nullptr);
        EXPECT_EQ(s->watch_list, nullptr);
        EXPECT_EQ(s->rproxy_list, nullptr);
        zv_uac_warning_t *w = nullptr;
        // The defaults must pass their own cross-validation, otherwise a set without any
        // configuration would be rejected.
        EXPECT_EQ(s->base.vftbl->cross_validate(s, &w), 0);
        EXPECT_EQ(w, nullptr);
        // Only the set made without a configuration is destroyed here; the other came from make
        // and is registered.
        if (null_set)
            object_destroy(s);
    }
}

// Without a port the database type decides: plexstore and plexbase give 36001, redis gives 31415.
// A number wins over the type, and so do the worded values: plexstore with "redis default" gives
// 31415.
TEST_F(ServerSet, DerivedDbPort) {
    struct Case {
        const char *body;
        uint32_t port;
    } cases[] = {
        {"<db_type>plexstore</db_type>", 36001},
        {"<db_type>plexbase</db_type>", 36001},
        {"<db_type>redis</db_type>", 31415},
        {"<db_type>plexstore</db_type><db_port>6379</db_port>", 6379},
        {"<db_type>plexstore</db_type><db_port>redis default</db_port>", 31415},
        {"<db_type>redis</db_type><db_port>plexbase default</db_port>", 36001},
    };
    for (const auto &c : cases) {
        zv_uac_server_option_set_t *s = make(c.body);
        EXPECT_EQ(s->db_port, c.port) << c.body;
    }
}

// Protocol 2 selects the loose cipher list and tlsv1.2 the default one. A configured list such as
// HIGH stays even with protocol 2, so the derivation only fills a gap.
TEST_F(ServerSet, DerivedCipherList) {
    struct Case {
        const char *body;
        const char *ciphers;
    } cases[] = {
        {"<ssl_protocol>2</ssl_protocol>", zv_uac_detail::_uac_loose_ssl_ciphers},
        {"<ssl_protocol>tlsv1.2</ssl_protocol>", zv_uac_detail::_uac_default_ssl_ciphers},
        {"<ssl_protocol>2</ssl_protocol><ssl_ciphers>HIGH</ssl_ciphers>", "HIGH"},
    };
    for (const auto &c : cases) {
        zv_uac_server_option_set_t *s = make(c.body);
        EXPECT_STREQ(s->ssl_ciphers, c.ciphers) << c.body;
    }
}

TEST_F(ServerSet, OverridesAreKeptAndRulesFollowTheType) {
    zv_uac_server_option_set_t *s = make("");
    // An explicit override stays (the rule only replaces values it chose itself).
    EXPECT_EQ(s->base.vftbl->override_member(s, "db_port", "6379", nullptr), 0);
    // The derivation must not put 31415 back after the override, although the type alone would
    // give that port.
    EXPECT_EQ(s->db_port, 6379u);
    EXPECT_EQ(s->base.vftbl->override_member(s, "ssl_ciphers", "HIGH", nullptr), 0);
    EXPECT_STREQ(s->ssl_ciphers, "HIGH");

    // A derived value follows a later change of what it is derived from.
    zv_uac_server_option_set_t *t = make("");
    // Needs a fresh set, because s now holds explicit values that no longer follow the type. Here
    // the port moves from 31415 to 36001 as soon as the type is overridden.
    EXPECT_EQ(t->base.vftbl->override_member(t, "db_type", "plexstore", nullptr), 0);
    EXPECT_EQ(t->db_port, 36001u);
    EXPECT_EQ(t->base.vftbl->override_member(t, "ssl_protocol", "2", nullptr), 0);
    EXPECT_STREQ(t->ssl_ciphers, zv_uac_detail::_uac_loose_ssl_ciphers);
}

// The second row breaks two rules and expects both warnings, so the check does not stop at the
// first failure. The prefetch warning is last in the list and was therefore raised first. The
// third row passes because port 1 differs from the https default 9092.
TEST_F(ServerSet, CrossValidation) {
    struct Case {
        const char *body;
        std::vector<std::string> warnings; // newest first
    } cases[] = {
        {"<http_port>9091</http_port><https_port>9091</https_port>",
         {"HTTP and HTTPS port are the same (9091)"}},
        {"<files_prefetch_count>0</files_prefetch_count><files_max_count>0</files_max_count>",
         {"files_max_count must be greater than 0", "files_prefetch_count must be greater than 0"}},
        {"<http_port>1</http_port>", {}},
    };
    for (const auto &c : cases) {
        zv_uac_server_option_set_t *s = make(c.body);
        zv_uac_warning_t *w = nullptr;
        // The result is one EINVAL however many warnings were added; the list carries the detail.
        EXPECT_EQ(s->base.vftbl->cross_validate(s, &w), c.warnings.empty() ? 0 : EINVAL) << c.body;
        std::vector<std::string> got;
        for (auto *x = w; x; x = x->next) {
            got.push_back(x->text);
            EXPECT_EQ(x->code, EINVAL);
        }
        EXPECT_EQ(got, c.warnings) << c.body;
        zv_uac_release_warning(&w);
    }
}

// The same port clash that gives EINVAL in CrossValidation returns 0 at strictness 4: the message
// goes to the log and w stays null. At -1 the call also returns 0.
TEST_F(ServerSet, LenientStrictnessOnlyLogs) {
    zv_uac_server_option_set_t *s =
        make("<http_port>9091</http_port><https_port>9091</https_port>");
    // Must exist before the validation call, since it collects what is logged from then on.
    zvtest::LogCapture logs;
    zv_uac_warning_t *w = nullptr;
    EXPECT_EQ(s->base.vftbl->cross_validate_ex(s, &w, 4), 0);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(logs.count("Configuration: HTTP and HTTPS port are the same (9091)"), 1u);
    EXPECT_EQ(s->base.vftbl->cross_validate_ex(s, &w, -1), 0);
}

// One body fills the four lists, and the test never destroys them on their own: they end together
// with the set in TearDown.
TEST_F(ServerSet, OwnsItsLists) {
    zv_uac_server_option_set_t *s = make(
        "<authentication><provider><type>a</type></provider><provider><type>b</type></provider></"
        "authentication>"
        "<initd><processes><process><start>go</start></process></processes></initd>"
        "<watchd><watches><watch><path>/w</path></watch></watches></watchd>"
        "<rproxy><rules><rule><host>h1</host></rule><rule><host>h2</host></rule></rules></rproxy>");
    ASSERT_NE(s->provider_list, nullptr);
    ASSERT_NE(s->provider_list->next, nullptr);
    EXPECT_STREQ(s->provider_list->next->type, "b");
    ASSERT_NE(s->process_list, nullptr);
    EXPECT_STREQ(s->process_list->start, "go");
    ASSERT_NE(s->watch_list, nullptr);
    ASSERT_NE(s->rproxy_list, nullptr);
    EXPECT_NE(s->rproxy_list->next, nullptr);
    // Besides the list, the set holds a flat copy of the rule options. Without variables it is
    // filled from the first rule, hence h1.
    EXPECT_STREQ(s->rproxy_rules_rule_host, "h1"); // the first of equal scores
    // With variables the set keeps only the best-fitting rule.
    zv_binary_tree_t *vars = nullptr;
    ASSERT_EQ(zv_uac_get_global_param_tree_copy(&vars), 0);
    // files_.back() is the configuration make loaded above, so p is read from the same XML as s.
    // Loading another one in between would change what is compared.
    zv_uac_server_option_set_t *p =
        create_object_zv_uac_server_option_set_param(nullptr, files_.back(), vars);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->rproxy_list, nullptr);
    // The same XML gave s two rules; with variables one is left.
    EXPECT_EQ(p->rproxy_list->next, nullptr);
    // p is not in sets_, so it is destroyed here. The variable tree is a copy owned by the test
    // and goes after it.
    object_destroy(p);
    zv_binary_tree_destroy(vars, nullptr);
}

// Derived values are written although the XML never gave them. The port appears as the words
// "redis default" and not as 31415, a form the reader accepts, as DerivedDbPort shows. An option
// left at its plain default, such as workers, is left out.
TEST_F(ServerSet, SerialisationOfSetOptionsCarriesDerivedValues) {
    std::string text = serialize(make(""));
    EXPECT_NE(text.find("<db_port>redis default</db_port>"), std::string::npos) << text;
    EXPECT_NE(text.find("<ssl_ciphers>"), std::string::npos) << text;
    EXPECT_EQ(text.find("<workers>"), std::string::npos) << text;
}

// Each list must appear inside the elements it is read from, and the enclosing element of an empty
// list must not appear. The newline in some expected strings checks that such a tag ends its line.
TEST_F(ServerSet, SerialisationWritesEveryListWhereItIsRead) {
    struct Case {
        const char *body;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"<authentication><provider><type>a</type></provider><provider><type>b</type></provider>"
         "</authentication>",
         {"<authentication>\n", "<provider>\n", "<type>a</type>", "<type>b</type>",
          "</authentication>\n"},
         {"<initd>", "<watchd>", "<rules>"}},
        {"<initd><processes><process><start>go</start></process></processes></initd>"
         "<rproxy><enabled>true</enabled><rules><rule><host>h1</host></rule></rules></rproxy>",
         {"<initd>\n", "<start>go</start>", "<rproxy>\n", "<rules>\n", "<rule>\n",
          "<host>h1</host>"},
         {"<authentication>", "<proxy>"}},
        {"<watchd><watches><watch><path>/w</path></watch></watches></watchd>",
         {"<watchd>\n", "<watches>\n", "<watch>\n", "<path>/w</path>"},
         {"<authentication>", "<rules>"}},
    };
    for (const auto &c : cases) {
        std::string text = serialize(make(c.body));
        // These are plain substring searches, so they show presence but not order or nesting; the
        // read-back test that follows covers the structure.
        for (const auto &p : c.present)
            EXPECT_NE(text.find(p), std::string::npos) << c.body << "\nmissing " << p << " in\n"
                                                       << text;
        for (const auto &a : c.absent)
            EXPECT_EQ(text.find(a), std::string::npos) << c.body << "\nunexpected " << a << " in\n"
                                                       << text;
    }
}

// Writes a set out, reads the text back and compares the lists. The second rule uses balancing
// with a hosts list and the first a plain host, so both forms of a rule make the trip.
TEST_F(ServerSet, SerialisationReadsBackToTheSameLists) {
    zv_uac_server_option_set_t *s = make(
        "<workers>7</workers>"
        "<initd><processes><process><start>p1</start></process><process><start>p2</start></process>"
        "</processes></initd>"
        "<rproxy><enabled>true</enabled><rules><rule><host>h1</host><proxy_port>1</proxy_port></"
        "rule>"
        "<rule><balancing>rr</balancing><hosts><host>x</host><host>y</host></hosts></rule></"
        "rules></rproxy>");
    std::string text = serialize(s);
    // The serialised text holds only the content of the server element, so it has to be wrapped
    // again before loading.
    zv_uac_server_option_set_t *back = create_object_zv_uac_server_option_set(
        nullptr, load_xml("<CONF version=\"2\"><server>" + text + "</server></CONF>"));
    ASSERT_NE(back, nullptr) << text;
    // This set was not created by make, so it has to be registered by hand.
    sets_.push_back(back);
    EXPECT_EQ(back->workers, 7u);
    EXPECT_EQ(back->rproxy_enabled, 1);
    // No providers were written, and reading back must not add a default one.
    EXPECT_EQ(back->provider_list, nullptr);
    ASSERT_NE(back->process_list, nullptr);
    ASSERT_NE(back->process_list->next, nullptr);
    EXPECT_STREQ(back->process_list->next->start, "p2");
    ASSERT_NE(back->rproxy_list, nullptr) << text;
    ASSERT_NE(back->rproxy_list->next, nullptr) << text;
    EXPECT_EQ(back->rproxy_list->next->next, nullptr) << text; // no extra rule from the option part
    EXPECT_STREQ(back->rproxy_list->host, "h1");
    EXPECT_EQ(back->rproxy_list->proxy_port, 1u);
    EXPECT_STREQ(back->rproxy_list->next->balancing, "rr");
}

// A filter can drop or rewrite single options but leaves the list elements in place: workers
// disappears, server_name changes from n to V, and the rule element is still written.
TEST_F(ServerSet, SerialisationFilterStillApplies) {
    zv_uac_server_option_set_t *s =
        make("<workers>7</workers><server_name>n</server_name>"
             "<rproxy><rules><rule><host>h1</host></rule></rules></rproxy>");
    // A result of -1 leaves the option out; 0 writes whatever is now in the value buffer. The
    // lambda captures nothing so that it converts to a plain function pointer, which is why the
    // counter travels through arg.
    auto filter = [](zv_uac_generic_member_t *entry, char *value, char *, const char *,
                     const char *, int, void *arg) -> int {
        ++*static_cast<int *>(arg);
        if (strcmp(entry->name, "workers") == 0)
            return -1;
        strcpy(value, "V");
        return 0;
    };
    int calls = 0;
    char *text = s->base.vftbl->serialize_to_xml(s, "", " ", 0, filter, &calls);
    ASSERT_NE(text, nullptr);
    std::string t = text;
    zv_uac_release_memory(text);
    // Shows that the filter ran at all; otherwise a missing workers could have another cause.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(t.find("<workers>"), std::string::npos) << t;
    EXPECT_NE(t.find("<server_name>V</server_name>"), std::string::npos) << t;
    EXPECT_NE(t.find("<rule>"), std::string::npos) << t;
}

// Pins the server's option numbers. Its flat copy of the rule options is numbered separately from
// the rule class: proxy_port is 226 here and 225 there, balancing 240 and 239.
TEST_F(ServerSet, ClassTableAndMetaIndexes) {
    zv_uac_server_option_set_t *s = make("");
    EXPECT_STREQ(s->base.vftbl->class_name, "server");
    EXPECT_TRUE(object_is_a(s, OBJECT_CLASS_SERVER));
    struct Case {
        const char *option;
        int32_t meta;
    } cases[] = {
        {"rproxy_rules_rule_proxy_port", 226},
        {"rproxy_rules_rule_balancing", 240},
        {"server_name", 241},
        {"files_recursive_counts_workers", 292},
        {"retain_storage_root", 297},
        {"ssl_protocol", 332},
    };
    for (const auto &c : cases)
        EXPECT_EQ(s->base.vftbl->get_meta_index_by_name(s, c.option), c.meta) << c.option;
}

// The copy carries a derived value as well as a configured one: 36001 was never in the XML but
// follows from plexstore. The caller owns the copy, so it is registered for TearDown.
TEST_F(ServerSet, DuplicateCarriesValues) {
    zv_uac_server_option_set_t *s = make("<workers>5</workers><db_type>plexstore</db_type>");
    auto *d = static_cast<zv_uac_server_option_set_t *>(s->base.vftbl->duplicate(s));
    ASSERT_NE(d, nullptr);
    sets_.push_back(d);
    EXPECT_EQ(d->workers, 5u);
    EXPECT_EQ(d->db_port, 36001u);
}

} // namespace

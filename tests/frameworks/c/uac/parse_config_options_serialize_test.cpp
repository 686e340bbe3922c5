/*
 * Checks how option sets are turned into XML and how a single setting is enforced by writing it to
 * a file under conf.d. The serialisation tests compare the exact text, including indentation,
 * merged parent elements and values supplied by a callback. The enforcement tests start from a
 * main file in a temporary directory, call zv_uac_enforce_setting, and then look at the option
 * set, the written file and, where a file set is given, a second option set built from it. Refused
 * settings must leave conf.d without files.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "parse_config_options.h"
#include "parse_config_options_database.h"
#include "parse_config_options_http_server.h"
#include "support/parse_config_options_fixture.h"
#include "support/temp_dir.h"
#include "zv_errors.h"

namespace {

class PcoSerialize : public zvtest::OptionSetTest {
protected:
    // Copies the text and frees the original, so the serialiser's result can be used inside an
    // expectation. A null result becomes "(null)", which keeps it distinct from an empty text.
    static std::string take(char *text) {
        std::string out = text ? text : "(null)";
        free(text);
        return out;
    }
};

TEST_F(PcoSerialize, SetOptionsMergeAlongSharedPaths) {
    test_set_t *s =
        make_test_set(load("<trunk><listen><address>a&lt;b</address><port>42</port></listen>"
                           "<value>9</value></trunk>"));
    ASSERT_NE(s, nullptr);
    // Children follow the order in which their tags first occur in the paths
    // (port before address), whatever the document said; the internal option
    // is never written.
    EXPECT_EQ(take(zv_uac_base_serialize_to_xml(s, "", "   ", 0, nullptr, nullptr)),
              "<listen>\n"
              "   <port>42</port>\n"
              "   <address>a&lt;b</address>\n"
              "</listen>\n");
    // The second argument is put before the element on every line, and the indentation unit goes
    // in front of it: a child line starts with the tab, then the two blanks.
    EXPECT_EQ(take(zv_uac_base_serialize_to_xml(s, "  ", "\t", 0, nullptr, nullptr)),
              "  <listen>\n"
              "\t  <port>42</port>\n"
              "\t  <address>a&lt;b</address>\n"
              "  </listen>\n");
    object_destroy(s);
}

TEST_F(PcoSerialize, AllFlagWritesDefaultsButNeverInternalParentOrAttributeOptions) {
    test_set_t *s = make_test_set(nullptr);
    ASSERT_NE(s, nullptr);
    // With no option set and the flag at 0, the result is an empty text and not a null pointer.
    EXPECT_EQ(take(zv_uac_base_serialize_to_xml(s, "", "  ", 0, nullptr, nullptr)), "");
    std::string all = take(zv_uac_base_serialize_to_xml(s, "", "  ", 1, nullptr, nullptr));
    EXPECT_NE(all.find("<port>1</port>"), std::string::npos) << all;
    EXPECT_NE(all.find("<address>ZV_NULL</address>"), std::string::npos) << all;
    EXPECT_NE(all.find("<name>plain</name>"), std::string::npos) << all;
    EXPECT_NE(all.find("<capacity>low</capacity>"), std::string::npos) << all;
    EXPECT_EQ(all.find("<value>"), std::string::npos) << all; // gamma_INTERNAL
    EXPECT_EQ(all.find("Port"), std::string::npos) << all;    // zeta ends on an attribute
    EXPECT_EQ(all.find("<server>"), std::string::npos) << all;
    object_destroy(s);
}

// Returning 0 writes the text left in value in place of the stored one; returning -1 drops the
// option. A text put in comment follows the element as an XML comment. The counter goes up before
// the name is tested, so dropped options count too.
int callback(zv_uac_generic_member_t *entry, char *value, char *comment, const char *, const char *,
             int steps, void *arg) {
    ++*static_cast<int *>(arg);
    if (strcmp(entry->name, "beta") == 0)
        return -1;
    if (strcmp(entry->name, "alpha") == 0) {
        strcpy(comment, "two steps");
        // The path of alpha is listen, then port, which makes two steps.
        EXPECT_EQ(steps, 2);
    }
    strcpy(value, "V");
    return 0;
}

TEST_F(PcoSerialize, CallbackSuppliesValuesAndComments) {
    test_set_t *s =
        make_test_set(load("<trunk><listen><address>a</address><port>42</port></listen></trunk>"));
    ASSERT_NE(s, nullptr);
    int calls = 0;
    // Only port appears, with V instead of 42, because the callback refused beta, the address.
    // Both options were offered, hence two calls.
    EXPECT_EQ(take(zv_uac_base_serialize_to_xml(s, "", " ", 0, callback, &calls)),
              "<listen>\n"
              " <port>V</port> <!-- two steps -->\n"
              "</listen>\n");
    EXPECT_EQ(calls, 2);
    object_destroy(s);
}

/* ---- Enforced settings ---- */

class PcoEnforce : public PcoSerialize {
protected:
    void SetUp() override {
        // The base fixture is set up first. The main file sets bind_address and https_port but not
        // http_port, and later tests depend on that difference to tell old, new and shadowed
        // values apart.
        PcoSerialize::SetUp();
        dir_.write("etc/zevora.conf",
                   "<CONF version=\"2\"><http_server><bind_address>1.2.3.4</bind_address>"
                   "<https_port>1234</https_port></http_server></CONF>");
        main_ = dir_.join("etc/zevora.conf");
    }
    std::string conf_d(const std::string &name) const { return dir_.join("etc/conf.d/" + name); }
    static mode_t mode_of(const std::string &path) {
        struct stat st;
        // Gives the permission bits without the file type, or 0 if the file cannot be examined, so
        // a missing file fails a comparison with 0644 or 0600.
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    size_t conf_d_files() const {
        std::error_code ec;
        size_t n = 0;
        // The error_code form keeps a missing conf.d from throwing; it simply counts as no files.
        for (auto it = std::filesystem::directory_iterator(dir_.join("etc/conf.d"), ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            n++;
        return n;
    }
    zvtest::TempDir dir_;
    std::string main_;
};

TEST_F(PcoEnforce, WritesTheSettingFileWithoutReload) {
    auto *s = create_object_zv_uac_http_server_option_set(nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // With a null file set pointer the value is written and applied to s, but nothing is reloaded.
    // The file name is built from the class and option names: http_server and http_port give
    // http_server_http_port.conf.
    EXPECT_EQ(zv_uac_enforce_setting(s, nullptr, nullptr, "http_port", "9090", main_.c_str()), 0);
    EXPECT_EQ(s->http_port, 9090u);
    EXPECT_EQ(dir_.read("etc/conf.d/http_server_http_port.conf"),
              "<CONF version=\"2\">\n"
              "   <http_server>\n"
              "      <http_port>9090</http_port>\n"
              "   </http_server>\n"
              "</CONF>\n");
    EXPECT_EQ(mode_of(conf_d("http_server_http_port.conf")), 0644u);
    EXPECT_EQ(conf_d_files(), 1u); // no temporary file left behind
    object_destroy(s);
}

TEST_F(PcoEnforce, AddedToLoadedSetAndReadBack) {
    zv_uac_conf_file_set_t *set = zv_uac_load_single_conf_file(main_.c_str(), 0);
    ASSERT_NE(set, nullptr);
    adopt(set);
    auto *s = create_object_zv_uac_http_server_option_set(nullptr, set);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zv_uac_enforce_setting(s, &set, nullptr, "http_port", "9090", main_.c_str()), 0);
    // A new set built from the same file set must see the enforced port together with the address
    // that the main file had already supplied.
    auto *again = create_object_zv_uac_http_server_option_set(nullptr, set);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->http_port, 9090u);
    EXPECT_STREQ(again->bind_address, "1.2.3.4");
    object_destroy(again);
    object_destroy(s);
}

TEST_F(PcoEnforce, ReloadsTheMainFileWhenNoSetIsLoaded) {
    zv_uac_conf_file_set_t *set = nullptr;
    auto *s = create_object_zv_uac_http_server_option_set(nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // The pointer is given but holds no set yet, so the call has to load one from the main file
    // and hand it back through set.
    EXPECT_EQ(zv_uac_enforce_setting(s, &set, nullptr, "enable_https", "yes", main_.c_str()), 0);
    ASSERT_NE(set, nullptr);
    adopt(set);
    auto *again = create_object_zv_uac_http_server_option_set(nullptr, set);
    EXPECT_EQ(again->enable_https, 1);
    // 1234 appears only in the main file, so this proves that it was loaded along with the new
    // setting.
    EXPECT_EQ(again->https_port, 1234u);
    object_destroy(again);
    object_destroy(s);
}

TEST_F(PcoEnforce, ShadowedSettingIsReportedNotInEffect) {
    zv_uac_conf_file_set_t *set = zv_uac_load_single_conf_file(main_.c_str(), 0);
    ASSERT_NE(set, nullptr);
    adopt(set);
    auto *s = create_object_zv_uac_http_server_option_set(nullptr, set);
    zv_uac_warning_t *w = nullptr;
    // The main file already sets https_port: it keeps precedence over conf.d.
    EXPECT_EQ(zv_uac_enforce_setting(s, &set, &w, "https_port", "4443", main_.c_str()),
              ZV_UAC_ENFORCE_NOT_IN_EFFECT);
    EXPECT_EQ(warnings_with(w, "is not in effect"), 1u);
    // The outcome concerns precedence only: the file is written all the same, with the requested
    // value.
    EXPECT_NE(
        dir_.read("etc/conf.d/http_server_https_port.conf").find("<https_port>4443</https_port>"),
        std::string::npos);
    zv_uac_release_warning(&w);
    object_destroy(s);
}

TEST_F(PcoEnforce, ValuesCannotInjectElements) {
    zv_uac_conf_file_set_t *set = zv_uac_load_single_conf_file(main_.c_str(), 0);
    ASSERT_NE(set, nullptr);
    adopt(set);
    auto *s = create_object_zv_uac_http_server_option_set(nullptr, set);
    // The text closes its own element and opens another, and it also holds a literal &amp; that
    // must survive as those five characters and not shrink to a single &.
    const char *evil = "x</cert_file><key_file>/tmp/evil</key_file><cert_file>\"&amp;";
    EXPECT_EQ(zv_uac_enforce_setting(s, &set, nullptr, "cert_file", evil, main_.c_str()), 0);
    EXPECT_STREQ(s->cert_file, evil);
    std::string file = dir_.read("etc/conf.d/http_server_cert_file.conf");
    // The markup must have been escaped when written, so no key_file tag may occur in the raw
    // file.
    EXPECT_EQ(file.find("<key_file>"), std::string::npos) << file;
    auto *again = create_object_zv_uac_http_server_option_set(nullptr, set);
    // Reading the file back must restore the exact text, and key_file must stay unset.
    EXPECT_STREQ(again->cert_file, evil);
    EXPECT_EQ(again->key_file, nullptr);
    object_destroy(again);
    object_destroy(s);
}

// One option name and value, with the error that enforcing them must return.
struct refused_case {
    const char *name;
    const char *value;
    int expect;
};

TEST_F(PcoEnforce, RefusedSettingsWriteNothing) {
    // The table below keeps a pointer into this string, so it has to live as long as the table is
    // used.
    static const std::string too_long(5000, 'x');
    const refused_case cases[] = {
        {"no_such_option", "1", EINVAL},
        {"http_port", "?8080:1", EINVAL},         // a condition has no form in a file
        {"cert_file", "a]]>b", EINVAL},           // does not parse even escaped
        {"cert_file", too_long.c_str(), EBUFFER}, // longer than the file may be
    };
    for (const auto &c : cases) {
        // A fresh set for each case keeps one refusal from influencing the next.
        auto *s = create_object_zv_uac_http_server_option_set(nullptr, nullptr);
        EXPECT_EQ(zv_uac_enforce_setting(s, nullptr, nullptr, c.name, c.value, main_.c_str()),
                  c.expect)
            << c.name;
        object_destroy(s);
    }
    EXPECT_EQ(conf_d_files(), 0u);
    // Parent steps and attributes have no form in the file either; structured
    // values must be balanced content.
    test_set_t *t = make_test_set(nullptr);
    EXPECT_EQ(zv_uac_enforce_setting(t, nullptr, nullptr, "delta", "x", main_.c_str()), EINVAL);
    EXPECT_EQ(zv_uac_enforce_setting(t, nullptr, nullptr, "zeta", "x", main_.c_str()), EINVAL);
    // The value closes the surrounding excludes element too early and leaves x open. Only failure
    // is required here, not a particular code.
    EXPECT_NE(zv_uac_enforce_setting(t, nullptr, nullptr, "epsilon",
                                     "<exclude>a</exclude></excludes><x>", main_.c_str()),
              0);
    EXPECT_EQ(conf_d_files(), 0u);
    // A structured option takes its value as markup, so balanced children are written as they are,
    // unlike the plain text of cert_file, which is escaped.
    EXPECT_EQ(zv_uac_enforce_setting(t, nullptr, nullptr, "epsilon",
                                     "<exclude>a</exclude><exclude>b</exclude>", main_.c_str()),
              0);
    EXPECT_EQ(dir_.read("etc/conf.d/test_epsilon.conf"),
              "<CONF version=\"2\">\n   <test>\n      "
              "<excludes><exclude>a</exclude><exclude>b</exclude></excludes>\n"
              "   </test>\n</CONF>\n");
    object_destroy(t);
}

TEST_F(PcoEnforce, SecretsAreReadableByTheOwnerOnly) {
    auto *db = create_object_zv_uac_database_option_set(nullptr, nullptr);
    ASSERT_NE(db, nullptr);
    // The file mode depends on the option and not on the class: within the same database set the
    // password file gets 0600, while the port file gets the usual 0644.
    EXPECT_EQ(zv_uac_enforce_setting(db, nullptr, nullptr, "password", "s3cret", main_.c_str()), 0);
    EXPECT_EQ(zv_uac_enforce_setting(db, nullptr, nullptr, "port", "3306", main_.c_str()), 0);
    EXPECT_EQ(mode_of(conf_d("database_password.conf")), 0600u);
    EXPECT_EQ(mode_of(conf_d("database_port.conf")), 0644u);
    object_destroy(db);
}

} // namespace

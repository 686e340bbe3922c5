/*
 * Drives the dispatch layer that picks a type handler from a numeric type code, so one set of
 * calls can print, override, normalize and release values of different types. The tests build
 * zv_uac_generic_member_t rows that point at local variables, call the generic function and then
 * look at the variable itself. The XML layer has to be running for overrides, since their text is
 * parsed as element content; the fixture takes care of that. The last test covers the expansion of
 * "~" and "$(name)" in paths.
 */
#include "type_handlers/impl/zv_uac_type_impl_generic.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <string>

#include "support/zv_uac_type_impl_fixture.h"
#include "type_handlers/impl/zv_uac_type_impl.h"
#include "uac_document.h"
#include "zv_errors.h"

namespace {

/* Starts and stops the XML layer around each test. */
class UacGeneric : public ::testing::Test {
protected:
    void SetUp() override { parse_xml_initialize(); }
    // The string list code's empty tree is dropped before the XML layer stops, so that neither
    // carries over into the next test. gtest also runs this after a failed assertion.
    void TearDown() override {
        zv_uac_detail::_uac_stringlist_destroy_empty_tree();
        parse_xml_deinitialize();
    }
};

// Builds a row that refers to the caller's variables and owns nothing, so value and def must
// outlive it. The memset leaves set at 0, which makes the row count as not set until a test
// changes it. For pointer types, value and def are addresses of the pointers, not the pointers
// themselves.
zv_uac_generic_member_t row_of(int32_t type, void *value, const void *def,
                               const char *format_text = nullptr) {
    zv_uac_generic_member_t row;
    memset(&row, 0, sizeof(row));
    row.type = type;
    row.name = "opt";
    row.format_text = format_text;
    row.null_text = ZV_UAC_NULL_STRING;
    row.value = value;
    row.default_value = def;
    return row;
}

TEST_F(UacGeneric, StringizeIndirectOverEveryType) {
    int32_t i32 = 5;
    uint32_t mode = 0644;
    int64_t bps = 1500000000;
    double d = 2.5;
    struct timeval tv = {5400, 0};
    const char *str = "a<b";
    // Items are separated by NUL bytes inside one block, so the string is assembled in parts; a
    // plain literal assignment would stop at the first NUL. The block holds the item x and then an
    // entry with the single byte \x1A, which does not come out as an item.
    std::string list_block = std::string("x") + '\0' + "\x1A" + '\0';
    const char *list = list_block.c_str();
    zv_uac_cron_t *cron = nullptr;
    // The same variable can print differently by type and format: bps is 1500000 with a scale of
    // 1000 (1500000000 / 1000) and "1G 500M" as BPS. The timeval of 5400 seconds gives "1h 30m".
    // CSV output is quoted, leaves "<" as it is and puts \x1E before a list item.
    struct {
        int32_t type;
        const void *value;
        const char *format_text;
        const char *xml;
        const char *csv;
    } cases[] = {
        {ZV_UAC_TYPE_LOOKUP, &i32, "five:5", "five", "\"five\""},
        {ZV_UAC_TYPE_BOOLEAN, &i32, nullptr, "true", "\"true\""},
        {ZV_UAC_TYPE_INT32, &i32, nullptr, "5", "\"5\""},
        {ZV_UAC_TYPE_OCTAL32, &mode, nullptr, "644", "\"644\""},
        {ZV_UAC_TYPE_INT64, &bps, "1000", "1500000", "\"1500000\""},
        {ZV_UAC_TYPE_DOUBLE, &d, nullptr, "2.5", "\"2.5\""},
        {ZV_UAC_TYPE_TIME, &tv, nullptr, "1h 30m", "\"1h 30m\""},
        {ZV_UAC_TYPE_BPS, &bps, nullptr, "1G 500M", "\"1G 500M\""},
        {ZV_UAC_TYPE_CHAR_PTR, &str, nullptr, "a&lt;b", "\"a<b\""},
        {ZV_UAC_TYPE_STRING_LIST, &list, nullptr, "<item>x</item>", "\"\x1Ex\""},
        {ZV_UAC_TYPE_CRON, &cron, nullptr, "<undefined />", "\"ZV_NULL\""},
    };
    for (const auto &c : cases) {
        char buf[ZV_UAC_TYPE_BUFFER_SIZE];
        EXPECT_STREQ(c.xml, zv_uac_xml_stringize_indirect(c.type, c.value, 0, buf, c.format_text))
            << c.type;
        EXPECT_STREQ(c.csv, zv_uac_csv_stringize_indirect(c.type, c.value, 0, buf, c.format_text))
            << c.type;
        // With the third argument at 1 the null marker is printed whatever the variable holds.
        EXPECT_STREQ("ZV_NULL",
                     zv_uac_xml_stringize_indirect(c.type, c.value, 1, buf, c.format_text));
        EXPECT_STREQ("\"ZV_NULL\"",
                     zv_uac_csv_stringize_indirect(c.type, c.value, 1, buf, c.format_text));
    }
    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    // Codes without a handler, 15 and -1 here, give a null pointer and not an empty string, so a
    // caller has to test the result before printing it.
    EXPECT_EQ(nullptr, zv_uac_xml_stringize_indirect(15, &i32, 0, buf, nullptr));
    EXPECT_EQ(nullptr, zv_uac_csv_stringize_indirect(-1, &i32, 0, buf, nullptr));
}

TEST_F(UacGeneric, StringizeGenericHonoursSetAndForce) {
    int32_t value = 7;
    const int32_t def = 1;
    zv_uac_generic_member_t row = row_of(ZV_UAC_TYPE_INT32, &value, &def);
    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    // The row is not set yet, so its value 7 stays hidden behind the null marker. A last argument
    // of 1 forces it out, and so does setting row.set below.
    EXPECT_STREQ("ZV_NULL", zv_uac_xml_stringize_generic(&row, buf, 0));
    EXPECT_STREQ("\"ZV_NULL\"", zv_uac_csv_stringize_generic(&row, buf, 0));
    EXPECT_STREQ("7", zv_uac_xml_stringize_generic(&row, buf, 1));
    row.set = 1;
    EXPECT_STREQ("\"7\"", zv_uac_csv_stringize_generic(&row, buf, 0));
    // A null row gives the null marker even when output is forced.
    EXPECT_STREQ("ZV_NULL", zv_uac_xml_stringize_generic(nullptr, buf, 1));
}

TEST_F(UacGeneric, OverrideFromXmlContent) {
    int32_t port = 0;
    const int32_t port_default = 22;
    struct timeval tv = {0, 0};
    const struct timeval tv_default = {60, 0};
    char *path = nullptr;
    const char *path_default = "/default";
    char *list = nullptr;
    const char *list_default = nullptr;

    struct {
        int32_t type;
        void *value;
        const void *def;
        const char *text;
        int rc;
    } cases[] = {
        {ZV_UAC_TYPE_INT32, &port, &port_default, "5", 0},
        {ZV_UAC_TYPE_TIME, &tv, &tv_default, "1H30M", 0},
        {ZV_UAC_TYPE_CHAR_PTR, &path, &path_default, "/srv/data", 0},
        {ZV_UAC_TYPE_STRING_LIST, &list, &list_default, "<item>a</item><item>b</item>", 0},
    };
    for (const auto &c : cases) {
        // A fresh row for each case is enough, because the results land in the variables outside
        // the loop, where they are examined afterwards.
        zv_uac_generic_member_t row = row_of(c.type, c.value, c.def);
        ZvUacWarnings w;
        EXPECT_EQ(c.rc, zv_uac_override_generic(&row, c.text, &w.list)) << c.text;
        EXPECT_EQ(0, w.count()) << c.text << ": " << w.newest();
    }
    EXPECT_EQ(5, port);
    // "1H30M" is read without regard to case: 3600 + 1800 = 5400 seconds.
    EXPECT_EQ(5400, tv.tv_sec);
    EXPECT_STREQ("/srv/data", path);
    ASSERT_EQ(2, zv_uac_string_list_item_count(list));
    // Given the start of the block, the call steps over the first item, a, and returns the second.
    EXPECT_STREQ("b", zv_uac_next_string_list_item(list));

    // The snapshot follows a successful override.
    zv_uac_generic_member_t row = row_of(ZV_UAC_TYPE_INT32, &port, &port_default);
    ASSERT_EQ(0, zv_uac_override_generic(&row, "6", nullptr));
    EXPECT_EQ(6, row.read_value.i32);

    // "ZV_NULL" puts the default back.
    EXPECT_EQ(0, zv_uac_override_generic(&row, "ZV_NULL", nullptr));
    EXPECT_EQ(22, port);

    // These rows exist only to carry the type and the address of the pointer. Releasing through
    // them frees the text or list made by the override and sets the variable to null.
    zv_uac_generic_member_t path_row = row_of(ZV_UAC_TYPE_CHAR_PTR, &path, &path_default);
    EXPECT_EQ(0, zv_uac_release_generic_subdata(&path_row));
    EXPECT_EQ(nullptr, path);
    zv_uac_generic_member_t list_row = row_of(ZV_UAC_TYPE_STRING_LIST, &list, &list_default);
    EXPECT_EQ(0, zv_uac_release_generic_subdata(&list_row));
    EXPECT_EQ(nullptr, list);
}

TEST_F(UacGeneric, OverrideFailuresKeepTheDefault) {
    int32_t port = 0;
    const int32_t port_default = 22;
    zv_uac_generic_member_t row = row_of(ZV_UAC_TYPE_INT32, &port, &port_default);

    ZvUacWarnings w;
    // Text that is sound XML but no number fails in the conversion, after the default has been put
    // in place: port goes from 0 to 22, not back to 0.
    EXPECT_EQ(EUACPARSE, zv_uac_override_generic(&row, "abc", &w.list));
    EXPECT_EQ(22, port);
    EXPECT_EQ(1, w.count());

    // An older warning in the list does not make a good override fail.
    EXPECT_EQ(0, zv_uac_override_generic(&row, "23", &w.list));
    EXPECT_EQ(23, port);

    // Broken XML is refused before the variable is touched, so the current value 30 stays and the
    // default 22 is not applied. A non-default value is needed to tell the two cases apart.
    port = 30;
    EXPECT_EQ(EINVAL, zv_uac_override_generic(&row, "<item>a", &w.list));
    EXPECT_STREQ("Override string \"<item>a\" breaks XML", w.newest());
    EXPECT_EQ(30, port);

    // Entities are never expanded from override texts.
    char *text = nullptr;
    const char *text_default = nullptr;
    zv_uac_generic_member_t text_row = row_of(ZV_UAC_TYPE_CHAR_PTR, &text, &text_default);
    zv_uac_override_generic(&text_row,
                            "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>&e;", &w.list);
    // A null result and a text without the file's content both pass; the null test comes first
    // because strstr needs a valid string.
    EXPECT_TRUE(text == nullptr || strstr(text, "root") == nullptr);
    zv_uac_release_generic_subdata(&text_row);

    zv_uac_generic_member_t bad = row_of(15, &port, &port_default);
    EXPECT_EQ(EINVAL, zv_uac_override_generic(&bad, "1", nullptr));
    EXPECT_EQ(EINVAL, zv_uac_release_generic_subdata(&bad));
}

TEST_F(UacGeneric, NormalizeGivesTheCsvField) {
    // The list literal is split because a hex escape takes in every hex digit after it: "\x1Ea"
    // would be read as one escape. The null marker comes back without quotes, unlike the converted
    // values. A failed conversion returns EUACPARSE and still fills the output, here with "0".
    struct {
        int32_t type;
        const char *text;
        const char *format_text;
        int rc;
        const char *csv;
    } cases[] = {
        {ZV_UAC_TYPE_TIME, "90", nullptr, 0, "\"1m 30s\""},
        {ZV_UAC_TYPE_BPS, "1024", "power2", 0, "\"1K\""},
        {ZV_UAC_TYPE_BOOLEAN, "yes", nullptr, 0, "\"true\""},
        {ZV_UAC_TYPE_TRIMMED_CHAR_PTR, "  x  ", nullptr, 0, "\"x\""},
        {ZV_UAC_TYPE_STRING_LIST, "<item>a</item><item>bc</item>", nullptr, 0,
         "\"\x1E"
         "a\x1E"
         "bc\""},
        {ZV_UAC_TYPE_CRON, "<schedule format=\"ranges\">capacity=5</schedule>", nullptr, 0,
         "\"capacity=5\""},
        {ZV_UAC_TYPE_INT32, "ZV_NULL", nullptr, 0, "ZV_NULL"},
        {ZV_UAC_TYPE_INT32, "nope", nullptr, EUACPARSE, "\"0\""},
    };
    for (const auto &c : cases) {
        char out[ZV_UAC_TYPE_BUFFER_SIZE];
        ZvUacWarnings w;
        EXPECT_EQ(c.rc, zv_uac_normalize_value(c.type, c.text, out, c.format_text, &w.list))
            << c.text;
        EXPECT_STREQ(c.csv, out) << c.text;
    }
}

TEST_F(UacGeneric, FinalizePath) {
    // Takes the place of a config set, which the function receives as an untyped pointer. It looks
    // up variables and adds warnings through that pointer, so the order and types of these members
    // must match the layout it expects.
    struct fake_set {
        void *vftbl;
        zv_uac_warning_t *warnings;
        void *generic_form;
        zv_binary_tree_t *variables;
        void *owned;
    } set = {};
    ASSERT_EQ(0, zv_binary_tree_create_string_key_char_ptr_payload(&set.variables));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(set.variables, "home", "/home/u"));
    ASSERT_EQ(0, zv_binary_tree_set_node_string(set.variables, "role", "server"));

    struct {
        const char *path;
        int rc;
        const char *dest;
    } cases[] = {
        {"~/keys/id", 0, "/home/u/keys/id"},
        {"/etc/$(role)/conf", 0, "/etc/server/conf"},
        {"/plain", 0, "/plain"},
        {nullptr, 0, ""},
        {"/x/$(missing)", ENOENT, ""},
    };
    // "~" is replaced by the variable home, and "$(role)" by the variable of that name. A null
    // path is no error and gives an empty string. An unknown variable gives ENOENT and an empty
    // destination, so no half-expanded path is left behind.
    for (const auto &c : cases) {
        char dest[ZV_UAC_PATH_SIZE];
        EXPECT_EQ(c.rc, zv_uac_finalize_path(dest, c.path, &set)) << (c.path ? c.path : "NULL");
        EXPECT_STREQ(c.dest, dest);
    }
    // The warning comes from the "$(missing)" case. The ASSERT stops the test before the null
    // pointer would be read.
    ASSERT_NE(nullptr, set.warnings);
    EXPECT_STREQ("Unable to parse path string", set.warnings->text);
    EXPECT_EQ(ENOENT, set.warnings->code);
    zv_uac_release_warning(&set.warnings);
    zv_binary_tree_destroy(set.variables, nullptr);
}

} // namespace

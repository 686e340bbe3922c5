/*
 * Checks the helpers of the type handlers, from the type table up to dispatch by option name.
 * Tables of inputs give the expected return codes, texts and messages. The last test joins the
 * pieces: kTable ties a name to its format text and handlers, and the dispatch calls find the row
 * and run them.
 */
#include "type_handlers/impl/zv_uac_type_impl_support.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "type_handlers/impl/zv_uac_type_impl_numeric.h"
#include "zv_errors.h"
#include "zv_str.h"

namespace {

// A master type groups related types: u_int64_t (3) and bps (9) lead to 2, blankable_char_ptr (12)
// to 10, while cron leads to itself. The numbers just outside 0 to 14 have no name or description
// but come back unchanged as their own master, so that result does not prove a type is known.
TEST(UacTypeTable, NamesDescriptionsAndMasters) {
    struct {
        int32_t type;
        const char *name;
        const char *desc;
        int32_t master;
    } cases[] = {
        {0, "lookup", "Lookup", 4},
        {1, "boolean", "Boolean", 4},
        {2, "int64_t", "64 bit signed int", 2},
        {3, "u_int64_t", "64 bit unsigned int", 2},
        {6, "octal_32", "32 bit octal value", 4},
        {7, "double", "Double precision float", 7},
        {8, "time", "Time value (01:00:00 for instance)", 8},
        {9, "bps", "Bits per second (100K for instance)", 2},
        {12, "blankable_char_ptr", "Character string", 10},
        {13, "cron", "Cron entry", 13},
        {14, "string_list", "Set of string values", 14},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.name, zv_uac_text_type_name(&c.type));
        EXPECT_STREQ(c.desc, zv_uac_text_type_desc(&c.type));
        EXPECT_EQ(c.master, zv_uac_master_type(c.type)) << c.type;
    }
    int32_t bad[] = {-1, 15};
    for (int32_t b : bad) {
        EXPECT_EQ(nullptr, zv_uac_text_type_name(&b));
        EXPECT_EQ(nullptr, zv_uac_text_type_desc(&b));
        EXPECT_EQ(b, zv_uac_master_type(b));
    }
    EXPECT_EQ(nullptr, zv_uac_text_type_name(nullptr));
}

// The scale is the number before the first semicolon. Null, zero and text that is no number fall
// back to 1. For "0.5;x:1" the two functions differ: 1 as an integer, 0.5 as a double.
TEST(UacFormatText, Scales) {
    struct {
        const char *format_text;
        int64_t scale;
        double dscale;
    } cases[] = {
        {nullptr, 1, 1.0},
        {"1000", 1000, 1000.0},
        {"1000;Unlimited:0xFFFFFFFFFFFFF", 1000, 1000.0},
        {"0;Unlimited:0xFFFFFFFF", 1, 1.0},
        {"abc", 1, 1.0},
        {"0.5;x:1", 1, 0.5},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.scale, zv_uac_extract_scale(c.format_text))
            << (c.format_text ? c.format_text : "NULL");
        EXPECT_DOUBLE_EQ(c.dscale, zv_uac_extract_scale_double(c.format_text));
    }
    EXPECT_STREQ("b", zv_uac_first_of("a;b", ';'));
    EXPECT_EQ(nullptr, zv_uac_first_of("ab", ';'));
    EXPECT_EQ(nullptr, zv_uac_first_of(nullptr, ';'));
}

// Names match whole and without regard to case: able is not found inside enable, and tlsv1.1 is
// not taken for tlsv1. Quotes around the whole list are dropped, so on gives 1 with no quote
// attached. A null list is ENOENT, an unknown name EINVAL.
TEST(UacLookup, FindAndSubstitute) {
    struct {
        const char *text;
        const char *list;
        int rc;
        const char *value;
    } cases[] = {
        {"ENABLE", "disable:0;enable:1", 0, "1"},
        {"disable", "disable:0;enable:1", 0, "0"},
        {"aes128", "any:-1;none:0;aes-128:1;aes128:1", 0, "1"},
        {"tlsv1.1", "tlsv1:3;tlsv1.1:4;tlsv1.2:5;", 0, "4"},
        {"on", "\"off:0;on:1\"", 0, "1"},
        {"off", "\"off:0;on:1\"", 0, "0"},
        {"maybe", "disable:0;enable:1", EINVAL, nullptr},
        {"able", "disable:0;enable:1", EINVAL, nullptr},
        {"x", nullptr, ENOENT, nullptr},
    };
    for (const auto &c : cases) {
        char work[ZV_UAC_TYPE_BUFFER_SIZE];
        const char *t = c.text;
        EXPECT_EQ(c.rc, zv_uac_substitute_lookup(&t, c.list, work, nullptr)) << c.text;
        if (c.value) {
            EXPECT_STREQ(c.value, t);
        } else {
            // On failure the pointer must still be the caller's own, so addresses are compared and
            // not content.
            EXPECT_EQ(c.text, t);
        }
    }
}

TEST(UacLookup, ComplaintListsNamesAndStaysBounded) {
    const char *message = nullptr;
    EXPECT_EQ(EINVAL, zv_uac_xml_find_lookup("maybe", "disable:0;enable:1", &message, nullptr));
    EXPECT_STREQ("Lookup value not in list.  Acceptable values are:  disable, enable", message);

    std::string list;
    for (int i = 0; i < 100; ++i)
        list += "name" + std::to_string(i) + ":" + std::to_string(i) + ";";
    EXPECT_EQ(EINVAL, zv_uac_xml_find_lookup("zzz", list.c_str(), &message, nullptr));
    // The names alone come to 590 characters (10 of five, 90 of six), so the list in the message
    // has to be cut to stay within 508.
    EXPECT_LE(strlen(message), 508u);

    std::string long_text(300, 'a');
    EXPECT_EQ(EBUFFER, zv_uac_xml_find_lookup(long_text.c_str(), "a:1", nullptr, nullptr));
}

// A decimal entry wins over a hex one: 16 gives a although b:0x10 also fits. The second format
// lets 4294967295 find 0xFFFFFFFF. A value with no entry, such as 160 against a:16, is printed as
// a number.
TEST(UacLookup, ReverseLookupPrefersDecimal) {
    char out[ZV_UAC_TYPE_BUFFER_SIZE];
    struct {
        int64_t value;
        const char *list;
        const char *format2;
        const char *expect;
    } cases[] = {
        {16, "a:16;b:0x10", "0x%llX", "a"},
        {16, "b:0x10", "0x%llX", "b"},
        {160, "a:16", "0x%llX", "160"},
        {4294967295LL, "Unlimited:0xFFFFFFFF", "0x%llX", "Unlimited"},
        {7, nullptr, nullptr, "7"},
        {1, "disable:0;enable:1", nullptr, "enable"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.expect, zv_uac_stringize_64(c.value, out, c.list, "%lld", c.format2));
}

TEST(UacValidate, Messages) {
    struct {
        const char *text;
        char allowed;
        int rc;
        const char *message;
    } cases[] = {
        {"12", 0, 0, nullptr},
        {"12  ", 0, 0, nullptr},
        {"12;", ';', 0, nullptr},
        {"12;", 0, EINVAL, "Malformed numeric.  Invalid characters after the number"},
        {"12abc", ';', EINVAL, "Malformed numeric.  Invalid characters after the number"},
        {"99999999999999999999", 0, ERANGE, "Malformed numeric.  Out of range"},
        {"x", 0, EINVAL,
         "Malformed numeric.  1234, 0x12FF (hex), 0X12FF (hex), 0777 (octal) or %101010 (binary) "
         "are OK"},
    };
    for (const auto &c : cases) {
        int64_t v;
        const char *end = c.text;
        int parse = zv_str_ahtoll_err(c.text, &v, &end);
        const char *message = nullptr;
        // The parser's return code and end pointer are judged together. The allowed character
        // excuses only a stop at that character, so 12; passes with ';' and fails with 0.
        EXPECT_EQ(c.rc, zv_uac_validate_int_conversion(parse, &end, &message, c.allowed)) << c.text;
        if (c.message) {
            EXPECT_STREQ(c.message, message) << c.text;
        }
    }
}

TEST(UacEscape, XmlAndCsv) {
    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    EXPECT_EQ(0, zv_uac_escape_string_for_xml(buf, "a<b & \"c\" > 'd'", sizeof(buf)));
    EXPECT_STREQ("a&lt;b &amp; &quot;c&quot; > 'd'", buf);
    strcpy(buf, "<&");
    // Source and destination are the same buffer, so the growing output must not overwrite input
    // still to be read.
    EXPECT_EQ(0, zv_uac_escape_string_for_xml(buf, buf, sizeof(buf)));
    EXPECT_STREQ("&lt;&amp;", buf);
    char small[6] = "keep";
    // Escaped, && needs 11 bytes, five for each & and one for the zero. That does not fit into 6,
    // and the old content stays whole.
    EXPECT_EQ(EBUFFER, zv_uac_escape_string_for_xml(small, "&&", sizeof(small)));
    EXPECT_STREQ("keep", small);

    strcpy(buf, "say \"x\"");
    EXPECT_STREQ("\"say \"\"x\"\"\"", zv_uac_csv_escape(buf, buf));
    char other[8] = "same";
    // Escaping happens when the text already sits in the output buffer; given this other source,
    // the buffer is returned as it was.
    EXPECT_EQ(other, zv_uac_csv_escape(other, "text"));
    EXPECT_STREQ("same", other);

    const char *text = "a<b";
    EXPECT_STREQ("a<b", zv_uac_csv_to_xml_do_nothing(&text, buf, nullptr));
}

TEST(UacCompare, IgnoringCase) {
    EXPECT_EQ(0, memcmp_ignore("AbC", "aBc", 3));
    EXPECT_NE(0, memcmp_ignore("abd", "abc", 3));
    EXPECT_EQ(0, memcmp_ignore("abX", "abY", 2));
    const char *hay = "one;TWO:2";
    EXPECT_EQ(hay + 4, strstr_ignore(hay, "two:"));
    EXPECT_EQ(hay, strstr_ignore(hay, ""));
    EXPECT_EQ(nullptr, strstr_ignore(hay, "three"));
}

// Each row ties a name to its format text, its check and its CSV converter. The row with a null
// name ends the table.
const zv_uac_name_check_t kTable[] = {
    {"mode", "disable:0;enable:1", zv_uac_xml_check_lookup, zv_uac_csv_to_xml_do_nothing},
    {"count", "1", zv_uac_xml_check_int32_t, zv_uac_csv_to_xml_do_nothing},
    {nullptr, nullptr, nullptr, nullptr},
};

// ZV_NULL passes for both options although it is neither in the lookup list nor a number. An
// unknown name is EINVAL from the check and a null pointer from the conversion.
TEST(UacNameCheck, Dispatch) {
    struct {
        const char *name;
        const char *text;
        int rc;
    } cases[] = {
        {"mode", "enable", 0},    {"mode", "maybe", EINVAL}, {"mode", "ZV_NULL", 0},
        {"count", "12", 0},       {"count", "12x", EINVAL},  {"count", "ZV_NULL", 0},
        {"missing", "1", EINVAL},
    };
    for (const auto &c : cases) {
        const char *message = nullptr;
        EXPECT_EQ(c.rc, zv_uac_xml_check_incoming(kTable, c.name, c.text, &message))
            << c.name << " " << c.text;
    }
    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    const char *text = "5";
    EXPECT_STREQ("5", zv_uac_xml_convert_csv_to_xml(kTable, "count", &text, buf));
    EXPECT_EQ(nullptr, zv_uac_xml_convert_csv_to_xml(kTable, "missing", &text, buf));
}

} // namespace

/*
 * Tests how bandwidth values move between text and a 64-bit integer. The parser and the formatter
 * are checked first, including a round trip between them, and then the type's converter, checker
 * and XML element reader. Scale letters count in steps of 1000, or of 1024 when power2 is set, and
 * -1 stands for infinite. Both directions must use the same scaling, or the number changes.
 */
#include "type_handlers/impl/zv_uac_type_impl_bps.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include "support/zv_uac_type_impl_fixture.h"
#include "zv_errors.h"

namespace {

TEST(UacToBps, Texts) {
    // A bare number counts as units, so "5B 3" repeats that field. Overflow is caught per field
    // and in the sum: 10000000T is 10^19, above the 64-bit limit of about 9.22 * 10^18, while
    // 9000000T and 900000000G each fit but add up to 9.9 * 10^18.
    struct {
        const char *text;
        int power2;
        int rc;
        int64_t value;
        const char *message;
    } cases[] = {
        {"100K", 0, 0, 100000, nullptr},
        {"100K", 1, 0, 102400, nullptr},
        {"100k", 0, 0, 100000, nullptr},
        {"1T2G3M4K5B", 0, 0, 1002003004005LL, nullptr},
        {"1T 2G 3M 4K 5B", 1, 0, 1101662261253LL, nullptr},
        {"1500", 0, 0, 1500, nullptr},
        {" 20 M ", 0, 0, 20000000, nullptr},
        {"infinite", 0, 0, -1, nullptr},
        {"100Kbps", 0, EINVAL, 42,
         "unrecognized scale type.  Should be T, G, M, K, or B (case insensitive)."},
        {"1.5G", 0, EINVAL, 42,
         "unrecognized scale type.  Should be T, G, M, K, or B (case insensitive)."},
        {"1K 2K", 0, EINVAL, 42, "more than one kilo field"},
        {"5B 3", 0, EINVAL, 42, "more than one units field"},
        {"", 0, ENOENT, 42, "Empty value"},
        {"99999999999999999999", 0, EINVAL, 42, "overflow"},
        {"10000000T", 0, EINVAL, 42, "overflow"},
        {"9000000T 900000000G", 0, EINVAL, 42, "overflow"},
    };
    for (const auto &c : cases) {
        // The failing rows expect 42 back, which shows that an error leaves the output untouched.
        int64_t value = 42;
        const char *message = nullptr;
        EXPECT_EQ(c.rc, zv_str_to_bps(c.text, &value, &message, c.power2)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
        if (c.message) {
            EXPECT_STREQ(c.message, message) << c.text;
        }
    }
}

TEST(UacStringizeBps, Forms) {
    // Fields run from the largest unit down and zero fields are left out, except that zero itself
    // is written as "0B".
    struct {
        int64_t value;
        int power2;
        const char *text;
    } cases[] = {
        {1500000000, 0, "1G 500M"},
        {1234, 0, "1K 234B"},
        {0, 0, "0B"},
        {1002003004005LL, 0, "1T 2G 3M 4K 5B"},
        {1101662261253LL, 1, "1T 2G 3M 4K 5B"},
        {1024, 1, "1K"},
        {-1, 0, "infinite"},
    };
    for (const auto &c : cases) {
        char buf[ZV_UAC_TYPE_BUFFER_SIZE];
        EXPECT_STREQ(c.text, zv_uac_stringize_bps(c.value, buf, c.power2));
        int64_t back = 0;
        ASSERT_EQ(0, zv_str_to_bps(buf, &back, nullptr, c.power2)) << buf;
        EXPECT_EQ(c.value, back) << buf;
    }
    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    EXPECT_STREQ("1K", zv_uac_xml_stringize_bps(1024, buf, "power2"));
    // A null format means steps of 1000, so 1024 becomes 1K 24B, and the CSV form adds quotes.
    EXPECT_STREQ("\"1K 24B\"", zv_uac_csv_stringize_bps(1024, buf, nullptr));
}

TEST(UacBpsType, ConverterKeepsDefaultAndWarns) {
    // The format text can select power2 or map a word to another, as "unlimited" to "infinite".
    // Bad text keeps the preset 7 and warns, while ZV_NULL keeps it silently.
    struct {
        const char *text;
        const char *format_text;
        int64_t expect;
        bool warns;
    } cases[] = {
        {"100K", "power2", 102400, false},
        {"100K", nullptr, 100000, false},
        {"unlimited", "0;unlimited:infinite", -1, false},
        {"100Kbps", nullptr, 7, true},
        {"1K 2K", nullptr, 7, true},
        {"ZV_NULL", nullptr, 7, false},
    };
    for (const auto &c : cases) {
        ZvUacWarnings w;
        int64_t value = 7;
        zv_uac_convert_string_value_to_bps(c.text, "cap", c.format_text, &value, &w.list);
        EXPECT_EQ(c.expect, value) << c.text;
        EXPECT_EQ(c.warns ? 1 : 0, w.count()) << c.text;
    }
    ZvUacWarnings w;
    int64_t value = 7;
    zv_uac_convert_string_value_to_bps("1K 2K", "cap", nullptr, &value, &w.list);
    EXPECT_STREQ("Error converting \"1K 2K\" to cap.  more than one kilo field", w.newest());
}

TEST(UacBpsType, CheckAndElement) {
    const char *message = nullptr;
    EXPECT_EQ(0, zv_uac_xml_check_bps("infinite", nullptr, &message));
    EXPECT_EQ(0, zv_uac_xml_check_bps("10M", "power2", &message));
    EXPECT_EQ(EINVAL, zv_uac_xml_check_bps("10X", nullptr, &message));

    ZvUacXmlDoc doc("<CONF><rate> 10M </rate></CONF>");
    ZvUacWarnings w;
    int64_t rate = 0;
    zv_uac_convert_xml_node_to_bps(doc.child("rate"), "power2", &rate, &w.list, nullptr);
    // The spaces around the element text are ignored, and 10 * 1048576 gives 10485760.
    EXPECT_EQ(10485760, rate);
    EXPECT_EQ(0, w.count());
}

} // namespace

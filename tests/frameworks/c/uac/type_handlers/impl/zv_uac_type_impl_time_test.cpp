/*
 * Checks how time values held in a struct timeval are read, written and validated. The parser
 * zv_str_atotime() is run on good and bad text, and the stringize test feeds its output back
 * through it. The converter tests add defaults, lookup names and warnings on top. Output variables
 * start with marker values where it matters whether a call wrote them or left them alone.
 */
#include "type_handlers/impl/zv_uac_type_impl_time.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include "support/zv_uac_type_impl_fixture.h"
#include "zv_errors.h"

namespace {

struct GoodTime {
    const char *text;
    int64_t sec;
    int64_t usec;
};

// Units add up: 1h 30m 15s 250ms is 3600 + 1800 + 15 seconds and 250000 microseconds. Clock fields
// count from the right, so 02:00 is two minutes, and 2d 01:00:00 is 172800 + 3600 = 176400. A d
// with no number adds no days.
TEST(UacAtotime, GoodTexts) {
    const GoodTime cases[] = {
        // unit form, as used by class defaults
        {"20M", 1200, 0},
        {"20S", 20, 0},
        {"10M", 600, 0},
        {"36H", 129600, 0},
        {"1H", 3600, 0},
        {"120m", 7200, 0},
        {"24H", 86400, 0},
        {"1H30M", 5400, 0},
        {"1h 30m 15s 250ms", 5415, 250000},
        {"5h 30s", 18030, 0},
        {"2w", 1209600, 0},
        {"1500ms", 1, 500000},
        {"2500000us", 2, 500000},
        {"  1d  ", 86400, 0},
        // clock form
        {"90", 90, 0},
        {"02:00", 120, 0},
        {"01:00:00", 3600, 0},
        {"00:00:01.500", 1, 500000},
        {"1.500", 1, 500000},
        {"2d 01:00:00", 176400, 0},
        {"d 01:00:00", 3600, 0},
        {"infinite", -1, -1},
    };
    for (const auto &c : cases) {
        // No expected result contains 99, so both fields must have been written, zeros included.
        struct timeval tv = {99, 99};
        const char *message = nullptr;
        EXPECT_EQ(0, zv_str_atotime(c.text, &tv, &message))
            << c.text << ": " << (message ? message : "");
        EXPECT_EQ(c.sec, tv.tv_sec) << c.text;
        EXPECT_EQ(c.usec, tv.tv_usec) << c.text;
    }
}

struct BadTime {
    const char *text;
    int rc;
    const char *message;
};

// Blank text is ENOENT, the other faults are EINVAL. In 99999999999999w the number itself fits in
// 64 bits, but multiplied by 604800 it passes 6 * 10^19 and overflows. The caller's 7 and 8
// survive each fault, so a default can be set before parsing.
TEST(UacAtotime, BadTextsLeaveTheValue) {
    const BadTime cases[] = {
        {"", ENOENT, "Empty value"},
        {"   ", ENOENT, "Empty value"},
        {"5x", EINVAL,
         "unrecognized scale type.  Should be us, ms, s, m, h, d or w (case insensitive)."},
        {"5h 3x", EINVAL,
         "unrecognized scale type.  Should be us, ms, s, m, h, d or w (case insensitive)."},
        {"1h 2h", EINVAL, "more than one hours field"},
        {"1s 2s", EINVAL, "more than one seconds field"},
        {"1:00:00", EINVAL, "hours field wrong size"},
        {"1:30", EINVAL, "minutes field wrong size"},
        {"5 01:00:00", EINVAL, "malformed day field"},
        {"22 01:00:00", EINVAL, "malformed day field"},
        {"x2d 01:00:00", EINVAL, "unknown characters before date string"},
        {"12.5", EINVAL, "msecs field wrong size"},
        {"5h 30", EINVAL, "invalid delimiter before the seconds field"},
        {"01:60", EINVAL, "seconds field greater than 59"},
        {"60:00", EINVAL, "minutes field greater than 59"},
        {"24:00:00", EINVAL, "hours field greater than 23"},
        {"00-00:00", EINVAL, "invalid delimiter before the minutes field"},
        {"99999999999999999999999", EINVAL, "overflow"},
        {"99999999999999w", EINVAL, "overflow"},
    };
    for (const auto &c : cases) {
        struct timeval tv = {7, 8};
        const char *message = nullptr;
        EXPECT_EQ(c.rc, zv_str_atotime(c.text, &tv, &message)) << c.text;
        EXPECT_STREQ(c.message, message) << c.text;
        EXPECT_EQ(7, tv.tv_sec) << c.text;
        EXPECT_EQ(8, tv.tv_usec) << c.text;
    }
}

// Units with a zero count are left out, but a zero time still needs text and becomes 0s. 93784 is
// 86400 + 2 * 3600 + 3 * 60 + 4, hence 1d 2h 3m 4s.
TEST(UacStringizeTime, UnitForm) {
    struct {
        int64_t sec;
        int64_t usec;
        const char *text;
    } cases[] = {
        {93784, 0, "1d 2h 3m 4s"}, {0, 0, "0s"},        {1, 500000, "1s 500ms"},
        {0, 1500, "1ms 500us"},    {1209600, 0, "2w"},  {604800 + 60, 0, "1w 1m"},
        {-1, -1, "infinite"},      {5400, 0, "1h 30m"},
    };
    for (const auto &c : cases) {
        char buf[ZV_UAC_TYPE_BUFFER_SIZE];
        EXPECT_STREQ(c.text, zv_uac_stringize_time(c.sec, c.usec, buf));
        // What is written reads back as the same value.
        struct timeval tv;
        // ASSERT is used because tv has no starting value: after a failed parse the comparisons
        // below would read uninitialised fields.
        ASSERT_EQ(0, zv_str_atotime(buf, &tv, nullptr)) << buf;
        EXPECT_EQ(c.sec, tv.tv_sec) << buf;
        EXPECT_EQ(c.usec, tv.tv_usec) << buf;
    }
    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    EXPECT_STREQ("\"1h\"", zv_uac_csv_stringize_time(3600, 0, buf, nullptr));
}

// The starting 60 is the default that must survive bad text. Null and ZV_NULL keep it silently,
// while an empty text keeps it with a warning. A name from the format text is replaced by its
// value, so never becomes infinite and then -1.
TEST(UacTimeType, ConverterKeepsDefaultAndWarns) {
    struct {
        const char *text;
        const char *format_text;
        int64_t sec;
        bool warns;
        const char *warning;
    } cases[] = {
        {"1H30M", nullptr, 5400, false, nullptr},
        {"never", "0;never:infinite", -1, false, nullptr},
        {"5x", nullptr, 60, true,
         "Error converting \"5x\" to opt.  unrecognized scale type.  Should be us, ms, s, m, h, d "
         "or w (case "
         "insensitive)."},
        {"5h 3x", nullptr, 60, true, nullptr},
        {"1h 2h", nullptr, 60, true,
         "Error converting \"1h 2h\" to opt.  more than one hours field"},
        {"", nullptr, 60, true, "Error converting \"\" to opt.  Empty value"},
        {"ZV_NULL", nullptr, 60, false, nullptr},
        {nullptr, nullptr, 60, false, nullptr},
    };
    for (const auto &c : cases) {
        // Made anew for each row, so the count covers that row alone.
        ZvUacWarnings w;
        struct timeval tv = {60, 0};
        zv_uac_convert_string_value_to_time(c.text, "opt", c.format_text, &tv, &w.list);
        EXPECT_EQ(c.sec, tv.tv_sec) << (c.text ? c.text : "NULL");
        EXPECT_EQ(c.warns ? 1 : 0, w.count()) << (c.text ? c.text : "NULL");
        if (c.warning) {
            EXPECT_STREQ(c.warning, w.newest());
            EXPECT_EQ(EUACPARSE, w.list->code);
        }
    }
}

TEST(UacTimeType, CheckAndElement) {
    const char *message = nullptr;
    EXPECT_EQ(0, zv_uac_xml_check_time("infinite", nullptr, &message));
    EXPECT_EQ(0, zv_uac_xml_check_time("02:00", nullptr, &message));
    EXPECT_EQ(EINVAL, zv_uac_xml_check_time("1:00:00", nullptr, &message));
    EXPECT_STREQ("hours field wrong size", message);
    // Off matches the name off without regard to case and is checked as 0s.
    EXPECT_EQ(0, zv_uac_xml_check_time("Off", "0;off:0s", &message));

    ZvUacXmlDoc doc("<CONF><timeout>  2d 01:00:00  </timeout><blank>   </blank><none/></CONF>");
    ZvUacWarnings w;
    // The same tv runs through all three conversions. The first sets 176400; the empty element
    // keeps it with no warning; the blank one keeps it too but reports Empty value under the
    // element's name.
    struct timeval tv = {1, 0};
    zv_uac_convert_xml_node_to_time(doc.child("timeout"), nullptr, &tv, &w.list, nullptr);
    EXPECT_EQ(176400, tv.tv_sec);
    zv_uac_convert_xml_node_to_time(doc.child("none"), nullptr, &tv, &w.list, nullptr);
    EXPECT_EQ(176400, tv.tv_sec);
    EXPECT_EQ(0, w.count());
    zv_uac_convert_xml_node_to_time(doc.child("blank"), nullptr, &tv, &w.list, nullptr);
    EXPECT_EQ(176400, tv.tv_sec);
    ASSERT_EQ(1, w.count());
    EXPECT_STREQ("Error converting \"\" to blank.  Empty value", w.newest());
}

} // namespace

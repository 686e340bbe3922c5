/*
 * Exercises the capacity schedules of the UAC layer, from text or XML to compiled change points
 * and back to XML or CSV text. Several tests compile a schedule into a zv_uac_cron_t, compare its
 * points and warnings with expected values and release it with zv_uac_free_cron. One test goes
 * further and loads the points into zv_cron, to show that the compiled strings fire at the
 * intended minutes. The default cron string is shared state outside the cron objects, so the tests
 * that set it put it back to null at their end.
 */
#include "type_handlers/impl/zv_uac_type_impl_cron.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "support/zv_uac_type_impl_fixture.h"
#include "zv_cron.h"
#include "zv_errors.h"

namespace {

using Points = std::vector<std::pair<std::string, std::string>>;

// Copies only the first count entries, since the array can hold more than a schedule uses. The
// char arrays become std::string, so a vector comparison goes by text and not by address.
Points points_of(const zv_uac_cron_t *cron) {
    Points out;
    for (int i = 0; i < cron->count; ++i)
        out.emplace_back(cron->points[i].cron, cron->points[i].value);
    return out;
}

// warnings is an exact number of list entries and not a flag: "capacity=5;;" keeps its one point
// but costs two warnings, one for each empty piece.
struct CompileCase {
    const char *text;
    Points points;
    int warnings;
};

// End hours are exclusive, so start=8 end=17 becomes 8-16, and a one-hour window is written as the
// single hour 5. When end is not later than start, the piece becomes two points: 22 to 6 on
// sat,sun gives 22-23 on days 6,0 and 0-5 on days 0,1, with each weekday moved on by one and 6
// wrapping to 0. Equal hours take the same path and cover 24 hours: 5-23 on day 7, then 0-4 on day
// 1.
TEST(UacCronCompile, RangesTexts) {
    // A bare number such as 50000 takes this default as its cron part, so it has to be set before
    // the first case is compiled.
    uac_set_default_cron_string("* * * * *");
    const CompileCase cases[] = {
        {"start=8 end=17 days=mon-fri capacity=1000000", {{"* 8-16 * * 1-5", "1000000"}}, 0},
        {"50000", {{"* * * * *", "50000"}}, 0},
        {"capacity=100", {{"* * * * *", "100"}}, 0},
        {"start=5 end=6 days=mon capacity=1", {{"* 5 * * 1", "1"}}, 0},
        {"start=0 end=24 days=SUN capacity=2", {{"* 0-23 * * 0", "2"}}, 0},
        {"start=22 end=24 days=fri capacity=3", {{"* 22-23 * * 5", "3"}}, 0},
        // Overnight: the evening on the given days, the morning on the days after.
        {"start=22 end=6 days=sat,sun capacity=500",
         {{"* 22-23 * * 6,0", "500"}, {"* 0-5 * * 0,1", "500"}},
         0},
        {"start=23 end=1 days=fri-sun capacity=7",
         {{"* 23 * * 5-0", "7"}, {"* 0 * * 6-1", "7"}},
         0},
        {"start=20 end=8 days=* capacity=9", {{"* 20-23 * * *", "9"}, {"* 0-7 * * *", "9"}}, 0},
        {"start=5 end=5 days=7 capacity=4", {{"* 5-23 * * 7", "4"}, {"* 0-4 * * 1", "4"}}, 0},
        {"capacity=10;start=8 end=9 days=tue capacity=20",
         {{"* * * * *", "10"}, {"* 8 * * 2", "20"}},
         0},
        {"start=8 capacity=1", {}, 1},
        {"nonsense", {}, 1},
        {"0", {}, 1},
        {"capacity=5;;", {{"* * * * *", "5"}}, 2},
    };
    for (const auto &c : cases) {
        zv_uac_cron_t *cron = (zv_uac_cron_t *)calloc(1, sizeof(zv_uac_cron_t));
        ZvUacWarnings w;
        // Unusable text is reported through the warnings and an empty point list, not through the
        // return code, which is 0 even for "nonsense".
        EXPECT_EQ(0, zv_uac_compile_cron_from_range_string(cron, c.text, 1, &w.list));
        EXPECT_EQ(c.points, points_of(cron)) << c.text;
        EXPECT_EQ(c.warnings, w.count()) << c.text;
        EXPECT_STREQ(c.text, cron->source);
        EXPECT_EQ(1, cron->owns_source);
        zv_uac_free_cron(&cron, nullptr);
        EXPECT_EQ(nullptr, cron);
    }
    uac_set_default_cron_string(nullptr);
}

TEST(UacCronCompile, WarningsAndLimits) {
    // One object serves three compiles. The first two pass 0 as the ownership argument and leave
    // owns_source at 0, so the third can take an owned text without leaving an earlier one
    // unreleased.
    zv_uac_cron_t *cron = (zv_uac_cron_t *)calloc(1, sizeof(zv_uac_cron_t));
    ZvUacWarnings w;
    zv_uac_compile_cron_from_range_string(cron, "start=1 capacity=2", 0, &w.list);
    EXPECT_STREQ("Either all of start, end and days must be present or none", w.newest());
    zv_uac_compile_cron_from_range_string(cron, "abc", 0, &w.list);
    EXPECT_STREQ("Missing capacity.  Value provided is abc", w.newest());
    EXPECT_EQ(0, cron->owns_source);

    // Room for 256 change points; further pieces are refused with a warning.
    std::string many = "capacity=1";
    // The string already holds one piece, so the loop brings it to ZV_UAC_CRON_MAX_POINTS + 3.
    // With room for 256 that makes 259 pieces: 256 are stored and 3 refused, one warning each.
    for (int i = 1; i < ZV_UAC_CRON_MAX_POINTS + 3; ++i)
        many += ";capacity=1";
    ZvUacWarnings w2;
    zv_uac_compile_cron_from_range_string(cron, many.c_str(), 1, &w2.list);
    EXPECT_EQ(ZV_UAC_CRON_MAX_POINTS, cron->count);
    EXPECT_EQ(3, w2.count());
    EXPECT_NE(nullptr, strstr(w2.newest(), "Too many change points"));
    zv_uac_free_cron(&cron, nullptr);
}

/* Counts the firings of each change point's value. */
int count_fire(void *context, const char *arg) {
    (void)arg;
    // The context is the address of the counter given to zv_cron_add, so the entries of one
    // schedule add to the same number.
    ++*(int *)context;
    return 0;
}

// struct tm counts years from 1900 and months from 0, hence the two subtractions. A tm_isdst of -1
// lets mktime work out daylight saving itself. The result depends on the time zone in force, which
// the caller must set first.
time_t local_time(int year, int month, int day, int hour, int minute) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST(UacCronCompile, OvernightScheduleFiresThroughTheNight) {
    // mktime follows TZ, so the zone is fixed before any time is built. UTC has no clock changes
    // that could skip or repeat one of the tested hours.
    setenv("TZ", "UTC", 1);
    tzset();
    zv_uac_cron_t *cron = (zv_uac_cron_t *)calloc(1, sizeof(zv_uac_cron_t));
    ASSERT_EQ(0, zv_uac_compile_cron_from_range_string(
                     cron, "start=22 end=6 days=sat,sun capacity=500", 0, nullptr));
    ASSERT_EQ(0, zv_cron_init());
    int fired = 0;
    for (int i = 0; i < cron->count; ++i) {
        // A cron line is the five time fields followed by the argument for the callback, for
        // example "* 22-23 * * 6,0 500".
        std::string line = std::string(cron->points[i].cron) + " " + cron->points[i].value;
        ASSERT_EQ(0, zv_cron_add(line.c_str(), &fired, count_fire)) << line;
    }
    // 2026-12-12 is a Saturday.
    struct {
        int day;
        int hour;
        int minute;
        bool fires;
    } cases[] = {
        {12, 22, 0, true},  // Saturday evening
        {12, 23, 59, true}, //
        {13, 0, 0, true},   // Sunday morning, the same night
        {13, 5, 59, true},  //
        {13, 6, 0, false},  // the night is over
        {13, 12, 0, false}, // Sunday noon
        {13, 22, 30, true}, // Sunday evening
        {14, 3, 0, true},   // Monday morning ends Sunday's night
        {14, 22, 0, false}, // Monday evening
        {12, 3, 0, false},  // Saturday morning belongs to Friday night
        {11, 23, 0, false}, // Friday evening
    };
    for (const auto &c : cases) {
        // The counter is shared by all cases, so it starts again from 0 before each evaluation.
        fired = 0;
        time_t when = local_time(2026, 12, c.day, c.hour, c.minute);
        EXPECT_EQ(0, zv_cron_eval(&when));
        // Exactly one firing is expected inside the night. A count of 2 would mean that the
        // evening and the morning point overlap, which would apply the capacity twice.
        EXPECT_EQ(c.fires ? 1 : 0, fired) << "day " << c.day << " " << c.hour << ":" << c.minute;
    }
    // The entries hold the address of fired, so they are dropped while that variable is still
    // alive.
    zv_cron_term();
    zv_uac_free_cron(&cron, nullptr);
}

// The check is stricter than the compiler. It refuses "Mon", the digit weekday 1 and the empty
// piece after "capacity=1;", although the compiler takes "SUN" and 7 and merely warns about empty
// pieces. It also accepts a whole schedule element in place of the bare text.
TEST(UacCronCheck, Texts) {
    struct {
        const char *text;
        int rc;
        const char *message;
    } cases[] = {
        {"50000", 0, nullptr},
        {"0050000", 0, nullptr},
        {"start=8 end=17 days=mon-fri capacity=1000", 0, nullptr},
        {"start=22 end=6 days=sat,sun capacity=500", 0, nullptr},
        {"<schedule format=\"ranges\">capacity=5;100</schedule>", 0, nullptr},
        {"start=8 end=30 days=mon capacity=1", EINVAL,
         "Invalid numeric in end field (must from 0 to 24)"},
        {"start=-1 end=3 days=mon capacity=1", EINVAL,
         "Invalid numeric in start field (must from 0 to 24)"},
        {"start=8 capacity=1", EINVAL, "Must have all of start, end and days or none"},
        {"days=mon-tue-wed capacity=1 start=1 end=2", EINVAL, "Two consecutive \"-\" separators"},
        {"start = 8", EINVAL,
         "Field with no equal sign (whitespace before and after equal signs is forbidden)"},
        {"start=8 end=9 days=Mon capacity=1", EINVAL,
         "Invalid weekday.  Must be sun, mon, tue, wed, thu, fri or sat"},
        {"start=8 end=9 days=1 capacity=1", EINVAL,
         "Invalid weekday.  Must be sun, mon, tue, wed, thu, fri or sat"},
        {"start=8 end=9 days=mon", EINVAL, "No capacity field"},
        {"capacity=1 speed=2", EINVAL, "Unrecognized cron tag"},
        {"capacity=1;", EINVAL, "Empty field"},
        {"capacity=x", EINVAL, nullptr},
        {"abc", EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        const char *message = nullptr;
        EXPECT_EQ(c.rc, zv_uac_xml_check_cron(c.text, nullptr, &message)) << c.text;
        if (c.message) {
            EXPECT_STREQ(c.message, message) << c.text;
        } else if (c.rc) {
            // Cases without a listed message fix only that a failure explains itself, so the
            // wording of number errors can change without touching this table.
            EXPECT_NE(nullptr, message) << c.text;
        }
    }
}

TEST(UacCronElement, Forms) {
    // The default differs from "* * * * *" here, which shows where it is used: the bare number in
    // a and the value child in c come out as "0 0 * * *", while capacity=1 in e still gets "* * *
    // * *".
    uac_set_default_cron_string("0 0 * * *");
    ZvUacXmlDoc doc(
        "<CONF>"
        "<a><schedule format=\"ranges\">start=8 end=17 days=mon-fri "
        "capacity=1000000;50000</schedule></a>"
        "<b><schedule format=\"cron\"><change_points>"
        "<change_point><epoch>* 8-16 * * 1-5</epoch><value>100</value></change_point>"
        "<change_point><epoch>* * * * *</epoch></change_point>"
        "<change_point><epoch/><value>7</value></change_point>"
        "</change_points></schedule></b>"
        "<c><value>50000</value></c>"
        "<d>50000</d>"
        "<e><schedule format=\"ranges\">capacity=1</schedule>"
        "<schedule format=\"cron\">capacity=2</schedule><schedule>capacity=3</schedule></e>"
        "</CONF>");
    // In b, the change point without a value is dropped silently, and the one with an empty epoch
    // keeps an empty cron string instead of the default. In e, the first two schedules give one
    // point each, even the one marked cron that holds plain text, and the third, which has no
    // format attribute, adds nothing.
    struct {
        const char *element;
        Points points;
        bool has_source;
    } cases[] = {
        {"a", {{"* 8-16 * * 1-5", "1000000"}, {"0 0 * * *", "50000"}}, true},
        {"b", {{"* 8-16 * * 1-5", "100"}, {"", "7"}}, false},
        {"c", {{"0 0 * * *", "50000"}}, false},
        {"e", {{"* * * * *", "1"}, {"* * * * *", "2"}}, true},
    };
    for (const auto &c : cases) {
        ZvUacWarnings w;
        // Starting from null makes the converter supply the object itself. The ASSERT below guards
        // points_of, which dereferences it.
        zv_uac_cron_t *cron = nullptr;
        EXPECT_EQ(0, zv_uac_convert_xml_node_to_cron(doc.child(c.element), nullptr, &cron, &w.list,
                                                     nullptr));
        ASSERT_NE(nullptr, cron) << c.element;
        EXPECT_EQ(c.points, points_of(cron)) << c.element;
        EXPECT_EQ(c.has_source, cron->source != nullptr) << c.element;
        EXPECT_EQ(0, w.count()) << c.element;
        zv_uac_free_cron(&cron, nullptr);
    }

    // No schedule and no value child: the present value (the class default) stays, with a warning.
    zv_uac_cron_t class_default = {};
    zv_uac_compile_cron_from_range_string(&class_default, "50000", 0, nullptr);
    // value points at a stack object, as a member that still shares its class default would. The
    // failed conversion must leave that pointer alone.
    zv_uac_cron_t *value = &class_default;
    ZvUacWarnings w;
    EXPECT_EQ(EINVAL,
              zv_uac_convert_xml_node_to_cron(doc.child("d"), nullptr, &value, &w.list, nullptr));
    EXPECT_EQ(&class_default, value);
    EXPECT_STREQ("No capacity schedule or value in d.  Using default instead", w.newest());
    // Passing the class default as second argument protects it: the pointers are equal, so nothing
    // is released and value is not set to null.
    zv_uac_free_cron(&value, &class_default);
    EXPECT_EQ(&class_default, value);
    uac_set_default_cron_string(nullptr);
}

TEST(UacCronStringize, XmlAndCsv) {
    char buf[ZV_UAC_TYPE_BUFFER_SIZE];
    EXPECT_STREQ("<undefined />", zv_uac_xml_stringize_cron(nullptr, buf, nullptr));
    EXPECT_STREQ("\"ZV_NULL\"", zv_uac_csv_stringize_cron(nullptr, buf, nullptr));

    // A cron compiled from text is written back from its stored source, so the wording returns
    // unchanged instead of as change points.
    zv_uac_cron_t *ranges = (zv_uac_cron_t *)calloc(1, sizeof(zv_uac_cron_t));
    zv_uac_compile_cron_from_range_string(ranges, "start=8 end=17 days=mon-fri capacity=1000", 1,
                                          nullptr);
    EXPECT_STREQ("<schedule format=\"ranges\">start=8 end=17 days=mon-fri capacity=1000</schedule>",
                 zv_uac_xml_stringize_cron(ranges, buf, nullptr));
    EXPECT_STREQ("\"start=8 end=17 days=mon-fri capacity=1000\"",
                 zv_uac_csv_stringize_cron(ranges, buf, nullptr));
    zv_uac_free_cron(&ranges, nullptr);

    // calloc leaves source null, so the output has to be built from the points filled in by hand.
    zv_uac_cron_t *points = (zv_uac_cron_t *)calloc(1, sizeof(zv_uac_cron_t));
    strcpy(points->points[0].cron, "* 8-16 * * 1-5");
    strcpy(points->points[0].value, "100");
    strcpy(points->points[1].cron, "");
    strcpy(points->points[1].value, "a<b");
    points->count = 2;
    EXPECT_STREQ("<schedule format=\"cron\"><change_points>"
                 "<change_point><epoch>* 8-16 * * 1-5</epoch><value>100</value></change_point>"
                 "<change_point><epoch></epoch><value>a&lt;b</value></change_point>"
                 "</change_points></schedule>",
                 zv_uac_xml_stringize_cron(points, buf, nullptr));
    // CSV turns the weekday numbers 1-5 into mon-fri, joins the points with ";" and leaves "<"
    // unescaped, where the XML form writes "&lt;". An empty cron part prints the value alone.
    EXPECT_STREQ("\"* 8-16 * * mon-fri 100;a<b\"", zv_uac_csv_stringize_cron(points, buf, nullptr));
    points->count = 0;
    EXPECT_STREQ("\"ZV_NULL\"", zv_uac_csv_stringize_cron(points, buf, nullptr));
    zv_uac_free_cron(&points, nullptr);

    const char *text = "  capacity=5";
    EXPECT_STREQ("<schedule format=\"ranges\">capacity=5</schedule>",
                 zv_uac_csv_to_xml_cron(&text, buf, nullptr));
    // The null marker passes through without a schedule element around it, so it is not mistaken
    // for a capacity text.
    text = "ZV_NULL";
    EXPECT_STREQ("ZV_NULL", zv_uac_csv_to_xml_cron(&text, buf, nullptr));
}

// A cron value cannot be set from a plain string: the call fails, leaves value null and says so in
// a warning.
TEST(UacCronText, OverrideNotAvailable) {
    ZvUacWarnings w;
    zv_uac_cron_t *value = nullptr;
    EXPECT_NE(0,
              zv_uac_convert_string_value_to_cron("50000", "capacity", nullptr, &value, &w.list));
    EXPECT_EQ(nullptr, value);
    EXPECT_STREQ("zv_uac_convert_string_value_to_cron() not implemented.  Override not possible",
                 w.newest());
}

} // namespace

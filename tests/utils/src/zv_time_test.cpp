/*
 * Checks time arithmetic, calendar conversion, formatting, parsing and a stopwatch, with positive
 * errno values for errors. Much of it is built around one fixed instant, 1700000000 seconds, which
 * is 2023-11-14 22:13:20 UTC, so that expected texts can be written out. Formatting and parsing
 * share %L, an added directive for three digits of milliseconds. The main stopwatch test replaces
 * the clock with a variable, which makes its times exact.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "zv_time.h"

namespace {

// ---- Arithmetic ----

TEST(ZvTimeArith, IncrAndDec) {
    // 10.7 s plus 2.5 s: the microseconds add up to 3200000, of which three whole seconds are
    // carried, giving 13.2 s.
    struct timeval tv = {10, 700000};
    zv_time_tv_incr(&tv, 2500000);
    EXPECT_EQ(tv.tv_sec, 13);
    EXPECT_EQ(tv.tv_usec, 200000);

    // A larger amount counts as one second.
    tv = {10, 200000};
    zv_time_tv_dec(&tv, 5000000);
    EXPECT_EQ(tv.tv_sec, 9);
    EXPECT_EQ(tv.tv_usec, 200000);

    tv = {10, 200000};
    // 200000 is less than 300000, so a second is borrowed: 1200000 - 300000 = 900000, and the
    // seconds fall to 9.
    zv_time_tv_dec(&tv, 300000);
    EXPECT_EQ(tv.tv_sec, 9);
    EXPECT_EQ(tv.tv_usec, 900000);
}

TEST(ZvTimeArith, AddCarriesOnce) {
    struct timeval tv = {5, 999999};
    // 999999 + 1 reaches exactly one million, which must become a carry and not stay as 1000000
    // microseconds: 5 + 1 + 1 = 7.
    struct timeval rel = {1, 1};
    zv_time_tv_add(&tv, &rel);
    EXPECT_EQ(tv.tv_sec, 7);
    EXPECT_EQ(tv.tv_usec, 0);
}

TEST(ZvTimeArith, DiffAndSubtract) {
    struct timeval a = {100, 250000}, b = {98, 750000};
    // 100.25 s less 98.75 s is 1.5 s. Swapping the arguments changes the sign, so the order
    // matters.
    EXPECT_EQ(zv_time_get_usec_diff(&a, &b), 1500000);
    EXPECT_EQ(zv_time_get_usec_diff(&b, &a), -1500000);

    struct SubCase {
        struct timeval x, y, want;
        int negative;
    };
    // A negative difference keeps its microseconds positive: -1.5 s is stored as -2 s plus 500000,
    // and the return value 1 marks it as negative. In the last row 2000000 microseconds make y
    // three seconds, so 5 - 3 leaves 2.
    const SubCase cases[] = {
        {{100, 250000}, {98, 750000}, {1, 500000}, 0},
        {{98, 750000}, {100, 250000}, {-2, 500000}, 1},
        {{5, 0}, {5, 0}, {0, 0}, 0},
        // Unnormalised microseconds of y are carried into whole seconds.
        {{5, 100}, {1, 2000000}, {2, 100}, 0},
    };
    for (const auto &c : cases) {
        struct timeval x = c.x, y = c.y, r;
        EXPECT_EQ(zv_time_val_subtract(&r, &x, &y), c.negative);
        EXPECT_EQ(r.tv_sec, c.want.tv_sec);
        EXPECT_EQ(r.tv_usec, c.want.tv_usec);
        // Inputs unchanged.
        EXPECT_EQ(y.tv_sec, c.y.tv_sec);
        // The carry for an unnormalised y must therefore not be written back to the caller's
        // value.
        EXPECT_EQ(y.tv_usec, c.y.tv_usec);
    }
}

TEST(ZvTimeArith, UsecSinceRefusesFuture) {
    struct timeval now;
    ASSERT_EQ(zv_time_gettimeofday(&now, nullptr), 0);
    struct timeval future = now;
    future.tv_sec += 100;
    // A non-zero start value shows that a refused call still sets the result to 0.
    uint64_t us = 12345;
    EXPECT_EQ(zv_time_get_usec_since(&future, &us), EINVAL);
    EXPECT_EQ(us, 0u);
    us = 12345;
    EXPECT_EQ(zv_time_get_usec_since_small(&future, &us), EINVAL);
    EXPECT_EQ(us, 0u);
    struct timeval stored = {0, 0};
    // The current time is stored even though the difference is refused.
    EXPECT_EQ(zv_time_getnstore_usec_since(&future, &stored, &us), EINVAL);
    EXPECT_NE(stored.tv_sec, 0);

    struct timeval past = now;
    past.tv_sec -= 2;
    ASSERT_EQ(zv_time_get_usec_since(&past, &us), 0);
    // The lower bound is the two seconds taken off above. The wide upper bound lets a slow machine
    // pass but still catches a wrapped or wrongly scaled result.
    EXPECT_GE(us, 2000000u);
    EXPECT_LT(us, 600000000u);

    EXPECT_EQ(zv_time_get_usec_since(nullptr, &us), EINVAL);
    EXPECT_EQ(zv_time_get_usec_since(&past, nullptr), EINVAL);
    EXPECT_EQ(zv_time_gettimeofday(nullptr, nullptr), EINVAL);
}

TEST(ZvTimeClock, GmtimeAndTimegmRoundTrip) {
    int64_t secs = 1700000000;
    struct tm tm;
    ASSERT_EQ(zv_time_gmtime(&secs, &tm), 0);
    // tm_year counts from 1900, so 123 is 2023.
    EXPECT_EQ(tm.tm_year, 123);
    EXPECT_EQ(tm.tm_hour, 22);
    int64_t back = 0;
    ASSERT_EQ(zv_time_timegm(&tm, &back), 0);
    EXPECT_EQ(back, secs);
    EXPECT_EQ(zv_time_gmtime(nullptr, &tm), EINVAL);

    // The one valid second that the platform reports as -1 is refused.
    struct tm edge = {};
    // This is 1969-12-31 23:59:59 UTC, one second before the epoch. Its value, -1, is also
    // timegm's error return, so the two cannot be told apart.
    edge.tm_year = 69;
    edge.tm_mon = 11;
    edge.tm_mday = 31;
    edge.tm_hour = 23;
    edge.tm_min = 59;
    edge.tm_sec = 59;
    EXPECT_EQ(zv_time_timegm(&edge, &back), EINVAL);
}

// ---- Formatting ----

TEST(ZvTimeFormat, MillisecondsDirective) {
    char buf[64];
    int64_t secs = 1700000000;
    // A time in whole seconds has no fraction, so %L prints 000.
    ASSERT_EQ(zv_time_strftime_sec(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S.%LZ", &secs), 0);
    EXPECT_STREQ(buf, "2023-11-14T22:13:20.000Z");

    struct timeval tv = {1700000000, 123456};
    // 123456 microseconds become 123: the rest is cut off, not rounded.
    ASSERT_EQ(zv_time_strftime_usec(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S.%LZ", &tv), 0);
    EXPECT_STREQ(buf, "2023-11-14T22:13:20.123Z");

    // 7 ms must be padded to three digits, and the directive may appear more than once in a
    // format.
    tv.tv_usec = 7000;
    ASSERT_EQ(zv_time_strftime_usec(buf, sizeof(buf), "%L|%L", &tv), 0);
    EXPECT_STREQ(buf, "007|007");

    // "%%L" is the literal text "%L", not the directive.
    ASSERT_EQ(zv_time_strftime_usec(buf, sizeof(buf), "%%L", &tv), 0);
    EXPECT_STREQ(buf, "%L");
}

TEST(ZvTimeFormat, Errors) {
    char buf[8];
    int64_t secs = 1700000000;
    struct timeval tv = {1700000000, 0};
    // The text needs 19 characters and a terminator, while the buffer has 8 bytes. That gives
    // ERANGE, whereas a size of 0 or a null pointer is a bad argument, EINVAL.
    EXPECT_EQ(zv_time_strftime_sec(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &secs), ERANGE);
    EXPECT_EQ(zv_time_strftime_sec(buf, sizeof(buf), "", &secs), ERANGE);
    EXPECT_EQ(zv_time_strftime_sec(nullptr, sizeof(buf), "%Y", &secs), EINVAL);
    EXPECT_EQ(zv_time_strftime_sec(buf, 0, "%Y", &secs), EINVAL);
    EXPECT_EQ(zv_time_strftime_sec(buf, sizeof(buf), "%Y", nullptr), EINVAL);
    EXPECT_EQ(zv_time_strftime_usec(buf, 0, "%Y", &tv), EINVAL);
    EXPECT_EQ(zv_time_strftime_usec_local(nullptr, 8, "%Y", &tv), EINVAL);
}

TEST(ZvTimeFormat, LocalFollowsTimeZone) {
    // POSIX zone strings count westwards, so "UTC-2" is two hours ahead of UTC and 22:13 becomes
    // 00:13 of the next day. The setting applies to the whole process and is not restored here.
    setenv("TZ", "UTC-2", 1);
    tzset();
    char buf[32];
    int64_t secs = 1700000000;
    ASSERT_EQ(zv_time_strftime_sec_local(buf, sizeof(buf), "%H:%M", &secs), 0);
    EXPECT_STREQ(buf, "00:13");
    // The last microsecond before the next second must print as 999 and not round up into it.
    struct timeval tv = {1700000000, 999999};
    ASSERT_EQ(zv_time_strftime_usec_local(buf, sizeof(buf), "%H:%M.%L", &tv), 0);
    EXPECT_STREQ(buf, "00:13.999");
}

// ---- Parsing ----

struct ParseCase {
    const char *text;
    const char *fmt;
    int result;
    // This and the microseconds are compared only in rows whose result is 0.
    int64_t secs;
    long usec;
};

TEST(ZvTimeParse, UsecTable) {
    const ParseCase cases[] = {
        {"2023-11-14T22:13:20.123Z", "%Y-%m-%dT%H:%M:%S.%LZ", 0, 1700000000, 123000},
        {"2023-11-14T22:13:20Z", "%Y-%m-%dT%H:%M:%SZ", 0, 1700000000, 0},
        {"2023-11-14T22:13:20.123Z", "%Y-%m-%dT%H:%M:%SZ", EINVAL, 0, 0},
        // Exactly three digits: the other three must match the format.
        {"2023-11-14T22:13:20.123456Z", "%Y-%m-%dT%H:%M:%S.%LZ", EINVAL, 0, 0},
        {"2023-11-14T22:13:20.12Z", "%Y-%m-%dT%H:%M:%S.%LZ", EINVAL, 0, 0},
        // The offset is checked and skipped; the digits are read as UTC.
        {"2023-11-14T22:13:20+02:00", "%Y-%m-%dT%H:%M:%S%z", 0, 1700000000, 0},
        {"2023-11-14T22:13:20-0530", "%Y-%m-%dT%H:%M:%S%z", 0, 1700000000, 0},
        {"2023-11-14T22:13:20+2:00", "%Y-%m-%dT%H:%M:%S%z", EINVAL, 0, 0},
        {"2023-11-14T22:13:20.045+02:00", "%Y-%m-%dT%H:%M:%S.%L%z", 0, 1700000000, 45000},
        {"045 2023-11-14 22:13:20", "%L %Y-%m-%d %H:%M:%S", 0, 1700000000, 45000},
        {"garbage", "%Y-%m-%d", EINVAL, 0, 0},
    };
    for (const auto &c : cases) {
        // Both fields start at -1, so a successful parse that left one unset would fail the
        // comparison, even where 0 is expected.
        struct timeval tv = {-1, -1};
        EXPECT_EQ(zv_time_strptime_usec(c.text, c.fmt, nullptr, &tv), c.result)
            << c.text << " / " << c.fmt;
        if (c.result == 0) {
            EXPECT_EQ(tv.tv_sec, c.secs) << c.text;
            EXPECT_EQ(tv.tv_usec, c.usec) << c.text;
        }
    }
}

TEST(ZvTimeParse, CursorPointsIntoCallersText) {
    const char *text = "2023-11-14T22:13:20.123Z rest";
    const char *end = nullptr;
    int64_t secs = 0;
    // This format contains %L and the one below does not. Either way the cursor must point into
    // the caller's own string, right behind the matched part.
    ASSERT_EQ(zv_time_strptime_sec(text, "%Y-%m-%dT%H:%M:%S.%LZ", &end, &secs), 0);
    EXPECT_EQ(secs, 1700000000);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(end, " rest");

    const char *text2 = "2023-11-14 22:13:20 tail";
    ASSERT_EQ(zv_time_strptime_sec(text2, "%Y-%m-%d %H:%M:%S", &end, &secs), 0);
    EXPECT_STREQ(end, " tail");

    struct tm tm = {};
    EXPECT_EQ(zv_time_strptime(nullptr, "%Y", &end, &tm), EINVAL);
    EXPECT_EQ(zv_time_strptime("2023", nullptr, &end, &tm), EINVAL);
}

// ---- Stopwatch ----

TEST(ZvStopwatch, MockSourceLapsAndReport) {
    // The mock source reads its time from this variable, so time moves only when the test assigns
    // a new value.
    uint64_t clock = 100;
    zv_stopwatch_t sw;
    ASSERT_EQ(zv_stopwatch_init_ex(&sw, &clock, zv_stopwatch_mock_function), 0);

    zv_stopwatch_report_t rep;
    // A stopwatch that was not started reports zeros instead of an error.
    ASSERT_EQ(zv_stopwatch_report(&sw, &rep), 0);
    EXPECT_EQ(rep.laps, 0u);
    EXPECT_EQ(rep.total, 0u);
    uint64_t era = 1;
    ASSERT_EQ(zv_stopwatch_era(&sw, &era), 0);
    EXPECT_EQ(era, 0u);

    uint64_t start = 0;
    ASSERT_EQ(zv_stopwatch_start_ex(&sw, &start), 0);
    EXPECT_EQ(start, 100u);
    // Starting a running stopwatch is refused, as is stopping a stopped one further down, so
    // starts and stops must alternate.
    EXPECT_EQ(zv_stopwatch_start_ex(&sw, nullptr), EINVAL);
    clock = 150;
    uint64_t elapsed = 0, s = 0, e = 0;
    // 150 - 100 gives a lap of 50.
    ASSERT_EQ(zv_stopwatch_stop_ex(&sw, &elapsed, &s, &e), 0);
    EXPECT_EQ(elapsed, 50u);
    EXPECT_EQ(s, 100u);
    EXPECT_EQ(e, 150u);
    EXPECT_EQ(zv_stopwatch_stop_ex(&sw, nullptr, nullptr, nullptr), EINVAL);

    uint64_t total = 0, lap = 0;
    ASSERT_EQ(zv_stopwatch_read(&sw, &total, &lap), 0);
    EXPECT_EQ(total, 50u);
    EXPECT_EQ(lap, 50u);

    clock = 200;
    ASSERT_EQ(zv_stopwatch_start_ex(&sw, nullptr), 0);
    clock = 260;
    // The stopwatch is still running here, so the open lap counts: 260 - 200 = 60, and 50 + 60 =
    // 110.
    ASSERT_EQ(zv_stopwatch_read(&sw, &total, &lap), 0);
    EXPECT_EQ(total, 110u);
    EXPECT_EQ(lap, 60u);

    // The open lap is included, giving two laps with a mean of 110 / 2 = 55. The span runs from
    // the first start to now, 260 - 100 = 160, and so contains the pause of 50 that the total
    // leaves out.
    ASSERT_EQ(zv_stopwatch_report(&sw, &rep), 0);
    EXPECT_EQ(rep.first_start, 100u);
    EXPECT_EQ(rep.last_start, 200u);
    EXPECT_EQ(rep.last_time, 260u);
    EXPECT_EQ(rep.total, 110u);
    EXPECT_EQ(rep.laps, 2u);
    EXPECT_EQ(rep.mean_lap, 55u);
    EXPECT_EQ(rep.span, 160u);

    uint64_t epoch = 0;
    ASSERT_EQ(zv_stopwatch_epoch(&sw, &epoch), 0);
    EXPECT_EQ(epoch, 100u);
    ASSERT_EQ(zv_stopwatch_era(&sw, &era), 0);
    EXPECT_EQ(era, 160u);
    int count = 0;
    ASSERT_EQ(zv_stopwatch_count(&sw, &count), 0);
    EXPECT_EQ(count, 2);

    uint64_t rs = 0, rn = 0;
    // Returns the start of the current lap and the time of this reading along with the total.
    ASSERT_EQ(zv_stopwatch_read_ex(&sw, &total, &rs, &rn), 0);
    EXPECT_EQ(total, 110u);
    EXPECT_EQ(rs, 200u);
    EXPECT_EQ(rn, 260u);

    // Reset keeps the source.
    ASSERT_EQ(zv_stopwatch_reset(&sw), 0);
    // After a reset there is no first start to report, so the epoch is refused, while era answers
    // 0 on an unstarted stopwatch.
    EXPECT_EQ(zv_stopwatch_epoch(&sw, &epoch), EINVAL);
    ASSERT_EQ(zv_stopwatch_start_ex(&sw, &start), 0);
    // The variable still holds 260; reading it back proves that the mock source survived the
    // reset.
    EXPECT_EQ(start, 260u);

    zv_stopwatch_fini(&sw);
    // Unlike a reset, fini leaves the stopwatch unusable until it is initialised again.
    EXPECT_EQ(zv_stopwatch_count(&sw, &count), EINVAL);
    EXPECT_EQ(zv_stopwatch_report(&sw, &rep), EINVAL);
}

// Reports an error without writing a time, to show how the stopwatch handles a clock that fails.
int failing_source(void *, uint64_t *) {
    return EIO;
}

TEST(ZvStopwatch, SourceErrorsAndBadArguments) {
    zv_stopwatch_t sw;
    ASSERT_EQ(zv_stopwatch_init_ex(&sw, nullptr, failing_source), 0);
    // Start ignores the source's error; stop and read pass it through.
    EXPECT_EQ(zv_stopwatch_start_ex(&sw, nullptr), 0);
    uint64_t total = 0;
    EXPECT_EQ(zv_stopwatch_stop_ex(&sw, nullptr, nullptr, nullptr), EIO);
    // The failed stop must not change the state, so that the lap stays open and a later stop can
    // still end it.
    EXPECT_EQ(sw.state, ZV_STOPWATCH_RUNNING);
    EXPECT_EQ(zv_stopwatch_read(&sw, &total, nullptr), EIO);
    zv_stopwatch_report_t rep;
    EXPECT_EQ(zv_stopwatch_report(&sw, &rep), EIO);

    EXPECT_EQ(zv_stopwatch_init(nullptr), EINVAL);
    EXPECT_EQ(zv_stopwatch_reset(nullptr), EINVAL);
    EXPECT_EQ(zv_stopwatch_read(&sw, nullptr, nullptr), EINVAL);
    EXPECT_EQ(zv_stopwatch_read_ex(&sw, nullptr, nullptr, nullptr), EINVAL);
}

TEST(ZvStopwatch, DefaultSourceAdvances) {
    zv_stopwatch_t sw;
    ASSERT_EQ(zv_stopwatch_init(&sw), 0);
    ASSERT_EQ(zv_stopwatch_start_ex(&sw, nullptr), 0);
    // Two million nanoseconds, or 2 ms.
    struct timespec ts = {0, 2000000};
    nanosleep(&ts, nullptr);
    uint64_t elapsed = 0;
    ASSERT_EQ(zv_stopwatch_stop_ex(&sw, &elapsed, nullptr, nullptr), 0);
    // A lower bound is enough, since a sleep may last longer than requested.
    EXPECT_GE(elapsed, 1000u);
}

} // namespace

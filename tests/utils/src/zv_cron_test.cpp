#include "zv_cron.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

time_t g_now = 0;
time_t fake_clock() {
    return g_now;
}

// A UTC time; the tests run with TZ=UTC so local time is UTC.
time_t at(int y, int mon, int d, int h, int m) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = 30;
    return timegm(&tm);
}

std::vector<std::string> g_fired;
int record(void *context, const char *arg) {
    g_fired.push_back(arg);
    return context ? *static_cast<int *>(context) : 0;
}

class CronTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        g_now = at(2026, 1, 7, 15, 0); // a Wednesday
        zv_cron_set_clock(fake_clock);
        g_fired.clear();
        ASSERT_EQ(zv_cron_init(), 0);
    }
    void TearDown() override {
        zv_cron_term();
        zv_cron_set_clock(nullptr);
    }

    // Entries fired at |when|, in order.
    std::vector<std::string> eval_at(time_t when) {
        g_fired.clear();
        EXPECT_EQ(zv_cron_eval(&when), 0);
        return g_fired;
    }
};

TEST_F(CronTest, CalendarSanity) {
    struct tm tm;
    time_t t = at(2026, 1, 4, 0, 0);
    gmtime_r(&t, &tm);
    ASSERT_EQ(tm.tm_wday, 0); // 2026-01-04 is a Sunday: the cases below rely on it
}

struct FireCase {
    const char *line;
    time_t when;
    bool fires;
};

TEST_F(CronTest, LinesAgainstTimes) {
    const time_t sun = at(2026, 1, 4, 0, 0);
    const FireCase cases[] = {
        {"*/15 * * * * x", at(2026, 1, 7, 10, 0), true},
        {"*/15 * * * * x", at(2026, 1, 7, 10, 15), true},
        {"*/15 * * * * x", at(2026, 1, 7, 10, 45), true},
        {"*/15 * * * * x", at(2026, 1, 7, 10, 7), false},
        {"0 9 * * mon-fri x", at(2026, 1, 5, 9, 0), true},  // Monday
        {"0 9 * * mon-fri x", at(2026, 1, 9, 9, 0), true},  // Friday
        {"0 9 * * mon-fri x", at(2026, 1, 4, 9, 0), false}, // Sunday
        {"0 9 * * MON-FRI x", at(2026, 1, 5, 9, 1), false},
        {"0 9 * * 1-5 x", at(2026, 1, 6, 9, 0), true},
        {"0 9 * * 1-5 x", at(2026, 1, 10, 9, 0), false}, // Saturday
        // Neither day field "*": either day matches.
        {"0 0 1 * 0 x", at(2026, 1, 1, 0, 0), true}, // the 1st, a Thursday
        {"0 0 1 * 0 x", sun, true},                  // a Sunday, the 4th
        {"0 0 1 * 0 x", at(2026, 1, 5, 0, 0), false},
        {"0 0 1 * * x", at(2026, 1, 1, 0, 0), true},
        {"0 0 1 * * x", sun, false},
        {"0 0 * * 7 x", sun, true},
        {"0 0 * * 7 x", at(2026, 1, 5, 0, 0), false},
        // Specials.
        {"@daily x", at(2026, 1, 7, 0, 0), true},
        {"@midnight x", at(2026, 1, 7, 0, 0), true},
        {"@DAILY x", at(2026, 1, 7, 0, 1), false},
        {"@hourly x", at(2026, 1, 7, 13, 0), true},
        {"@hourly x", at(2026, 1, 7, 13, 30), false},
        {"@weekly x", sun, true},
        {"@weekly x", at(2026, 1, 7, 0, 0), false},
        {"@monthly x", at(2026, 2, 1, 0, 0), true},
        {"@yearly x", at(2026, 1, 1, 0, 0), true},
        {"@annually x", at(2026, 2, 1, 0, 0), false},
        {"@reboot x", at(2026, 1, 1, 0, 0), false},
        // Out-of-range values set nothing.
        {"75 * * * * x", at(2026, 1, 7, 10, 15), false},
        {"0 * * * 8 x", at(2026, 1, 7, 10, 0), false},
        {"50-70/5 * * * * x", at(2026, 1, 7, 10, 55), true},
        {"50-70/5 * * * * x", at(2026, 1, 7, 10, 5), false},
        {"50-70 * * * * x", at(2026, 1, 7, 10, 55), false},
        // Ranges that wrap around (overnight schedules).
        {"0 22-5 * * * x", at(2026, 1, 7, 23, 0), true},
        {"0 22-5 * * * x", at(2026, 1, 7, 2, 0), true},
        {"0 22-5 * * * x", at(2026, 1, 7, 5, 0), true},
        {"0 22-5 * * * x", at(2026, 1, 7, 6, 0), false},
        {"0 22-5 * * * x", at(2026, 1, 7, 21, 0), false},
        {"0 22-5/2 * * * x", at(2026, 1, 7, 0, 0), true},
        {"0 22-5/2 * * * x", at(2026, 1, 7, 1, 0), false},
        {"0 6-5 * * * x", at(2026, 1, 7, 5, 0), true},        // start = end + 1: the whole day
        {"0 12 * * fri-mon x", at(2026, 1, 4, 12, 0), true},  // Sunday
        {"0 12 * * fri-mon x", at(2026, 1, 7, 12, 0), false}, // Wednesday
        {"0 0 30-2 * * x", at(2026, 2, 1, 0, 0), true},
        {"0 0 * nov-feb * x", at(2026, 1, 7, 0, 0), true},
        {"0 0 * nov-feb * x", at(2026, 3, 7, 0, 0), false},
        // Names, lists, 'a/n'.
        {"0 0 1 jan * x", at(2026, 1, 1, 0, 0), true},
        {"0 0 1 FEB * x", at(2026, 1, 1, 0, 0), false},
        {"0,30 8,20 * * * x", at(2026, 1, 7, 20, 30), true},
        {"0,30 8,20 * * * x", at(2026, 1, 7, 20, 15), false},
        {"5/10 * * * * x", at(2026, 1, 7, 20, 5), true},
        {"5/10 * * * * x", at(2026, 1, 7, 20, 15), false},
        // Fewer than five fields: accepted, never fires.
        {"0 9 ", at(2026, 1, 7, 9, 0), false},
    };
    for (const FireCase &c : cases) {
        ASSERT_EQ(zv_cron_init(), 0);
        ASSERT_EQ(zv_cron_add(c.line, nullptr, record), 0) << c.line;
        std::vector<std::string> fired = eval_at(c.when);
        EXPECT_EQ(fired.size(), c.fires ? 1u : 0u) << c.line << " at " << ctime(&c.when);
        if (c.fires && !fired.empty()) {
            EXPECT_EQ(fired[0], "x") << c.line;
        }
    }
}

// The days of one week (Sunday 2026-01-04 to Saturday the 10th) on which a
// day-of-week field fires at noon.
TEST_F(CronTest, DayOfWeekRanges) {
    struct Case {
        const char *field;
        const char *days; // fired days in week order, by their first two letters
    } cases[] = {
        {"fri-mon", "SuMoFrSa"},
        {"5-1", "SuMoFrSa"},
        // Stepped: Sunday is one day, whether it is written 0 or 7.
        {"fri-mon/2", "SuFr"},
        {"5-1/2", "SuFr"},
        {"sat-tue/3", "TuSa"},
        {"7-2", "SuMoTu"},
        {"7-2/2", "SuTu"},
        {"sat-sun", "SuSa"},
        {"6-0", "SuSa"},
        {"6-5", "SuMoTuWeThFrSa"}, // start = end + 1: the whole week
        {"0-7/2", "SuTuThSa"},
        {"1-7/3", "SuMoTh"},
        {"*/3", "SuWeSa"},
    };
    const char *const names[] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
    for (const auto &c : cases) {
        std::string line = std::string("0 12 * * ") + c.field + " x";
        std::string days;
        for (int d = 0; d < 7; d++) {
            ASSERT_EQ(zv_cron_init(), 0);
            ASSERT_EQ(zv_cron_add(line.c_str(), nullptr, record), 0) << line;
            if (!eval_at(at(2026, 1, 4 + d, 12, 0)).empty())
                days += names[d];
        }
        EXPECT_EQ(days, c.days) << line;
    }
}

TEST_F(CronTest, ParseErrors) {
    const char *bad[] = {
        "* * * * *",     // the fifth field must be followed by a space
        "*\t* * * * x",  // only spaces separate fields
        "*/0 * * * * x", // step 0
        "1-2-3 * * * * x",
        "abc * * * * x",
        "mon * * * * x", // names only in the month and day-of-week fields
        "0 0 1 jan-foo * x",
        "*, * * * * x",
        "0 0 * * monday x",
        "@weekly",
        "@sometimes x",
        "5",
        "",
        "1x * * * * x",
    };
    for (const char *line : bad)
        EXPECT_EQ(zv_cron_add(line, nullptr, record), -1) << line;
    EXPECT_EQ(zv_cron_add(nullptr, nullptr, record), -1);
    EXPECT_EQ(zv_cron_last(nullptr), -1); // nothing was queued

    EXPECT_EQ(zv_cron_add("* * * * * ", nullptr, record), 0);
    EXPECT_EQ(zv_cron_add("   0 0 * * *    spaced arg ", nullptr, record), 0);
    EXPECT_EQ(eval_at(at(2026, 1, 7, 0, 0)), (std::vector<std::string>{"", "spaced arg "}));
}

TEST_F(CronTest, LastFiresTheScheduleInForce) {
    g_now = at(2026, 1, 7, 15, 0);
    ASSERT_EQ(zv_cron_add("0 0 * * * a", nullptr, record), 0);
    ASSERT_EQ(zv_cron_add("0 12 * * * b", nullptr, record), 0);
    ASSERT_EQ(zv_cron_add("0 12 * * * c", nullptr, record), 0);
    ASSERT_EQ(zv_cron_add("@reboot r", nullptr, record), 0);
    EXPECT_EQ(zv_cron_last(nullptr), 0);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"b", "c"}));

    // Through the caller's function instead of the entries' callbacks.
    static std::vector<std::string> seen;
    seen.clear();
    auto fn = [](void *, const char *arg) {
        seen.push_back(arg);
        return 0;
    };
    g_fired.clear();
    EXPECT_EQ(zv_cron_last(fn), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(g_fired.empty());

    // Firing "a" at midnight makes it the newest.
    EXPECT_EQ(eval_at(at(2026, 1, 8, 0, 0)), std::vector<std::string>{"a"});
    g_fired.clear();
    EXPECT_EQ(zv_cron_last(nullptr), 0);
    EXPECT_EQ(g_fired, std::vector<std::string>{"a"});

    // A non-zero result ends the pass and is returned.
    int seven = 7;
    ASSERT_EQ(zv_cron_init(), 0);
    ASSERT_EQ(zv_cron_add("0 12 * * * first", &seven, record), 0);
    ASSERT_EQ(zv_cron_add("0 12 * * * second", nullptr, record), 0);
    g_fired.clear();
    EXPECT_EQ(zv_cron_last(nullptr), 7);
    EXPECT_EQ(g_fired, std::vector<std::string>{"first"});
}

TEST_F(CronTest, CurrentMinuteCountsAsLastMatch) {
    g_now = at(2026, 1, 7, 12, 0);
    ASSERT_EQ(zv_cron_add("0 11 * * * eleven", nullptr, record), 0);
    ASSERT_EQ(zv_cron_add("0 12 * * * noon", nullptr, record), 0);
    EXPECT_EQ(zv_cron_last(nullptr), 0);
    EXPECT_EQ(g_fired, std::vector<std::string>{"noon"});
}

TEST_F(CronTest, CallbackResultEndsEvaluation) {
    int five = 5;
    ASSERT_EQ(zv_cron_add("* * * * * one", &five, record), 0);
    ASSERT_EQ(zv_cron_add("* * * * * two", nullptr, record), 0);
    time_t t = at(2026, 1, 7, 15, 1);
    EXPECT_EQ(zv_cron_eval(&t), 5);
    EXPECT_EQ(g_fired, std::vector<std::string>{"one"});
}

TEST_F(CronTest, CallbackMaySubmitEntries) {
    auto adder = [](void *, const char *arg) {
        g_fired.push_back(arg);
        return zv_cron_add("* * * * * added", nullptr, record);
    };
    ASSERT_EQ(zv_cron_add("* * * * * adder", nullptr, adder), 0);
    EXPECT_EQ(eval_at(at(2026, 1, 7, 15, 1)), std::vector<std::string>{"adder"});
    EXPECT_EQ(eval_at(at(2026, 1, 7, 15, 2)), (std::vector<std::string>{"adder", "added"}));
}

TEST_F(CronTest, QueuesHoldAtMost1024Entries) {
    for (int i = 0; i < ZV_CRON_QUEUE_MAX; i++)
        ASSERT_EQ(zv_cron_add("0 0 * * * e", nullptr, nullptr), 0) << i;
    EXPECT_EQ(zv_cron_add("0 0 * * * extra", nullptr, nullptr), -1);
    time_t t = at(2026, 1, 7, 15, 3);
    EXPECT_EQ(zv_cron_eval(&t), 0); // moves them all into the job queue
    EXPECT_EQ(zv_cron_add("0 0 * * * extra", nullptr, nullptr), -1);
    EXPECT_EQ(zv_cron_delete("e", nullptr, nullptr), 0);
    EXPECT_EQ(zv_cron_add("0 0 * * * extra", nullptr, nullptr), 0);
}

TEST_F(CronTest, DeleteFromEitherQueue) {
    ASSERT_EQ(zv_cron_add("* * * * * a", nullptr, record), 0);
    ASSERT_EQ(zv_cron_add("* * * * * b", nullptr, record), 0);
    ASSERT_EQ(zv_cron_add("* * * * * bb", nullptr, record), 0);
    EXPECT_EQ(zv_cron_delete("b", nullptr, nullptr), 0); // submit queue: the first "b..."
    EXPECT_EQ(eval_at(at(2026, 1, 7, 15, 5)), (std::vector<std::string>{"a", "bb"}));
    EXPECT_EQ(zv_cron_delete("bb", nullptr, nullptr), 0); // now in the job queue
    EXPECT_EQ(zv_cron_delete("zz", nullptr, nullptr), -1);
    EXPECT_EQ(zv_cron_delete(nullptr, nullptr, nullptr), -1);

    // By match function: the line copy and context are offered.
    int tag = 1;
    ASSERT_EQ(zv_cron_add("* * * * * tagged", &tag, record), 0);
    auto by_context = [](const char *line, void *context, void *datum) {
        return context == datum && strstr(line, "tagged") ? 0 : 1;
    };
    int other = 2;
    EXPECT_EQ(zv_cron_delete(nullptr, &other, by_context), -1);
    EXPECT_EQ(zv_cron_delete(nullptr, &tag, by_context), 0);
    EXPECT_EQ(eval_at(at(2026, 1, 7, 15, 6)), std::vector<std::string>{"a"});
}

TEST_F(CronTest, CallsNeedAnInitialisedScheduler) {
    zv_cron_term();
    time_t t = at(2026, 1, 7, 15, 0);
    EXPECT_EQ(zv_cron_eval(&t), -1);
    EXPECT_EQ(zv_cron_add("* * * * * x", nullptr, record), -1);
    EXPECT_EQ(zv_cron_delete("x", nullptr, nullptr), -1);
    EXPECT_EQ(zv_cron_last(nullptr), -1);
    zv_cron_term(); // twice is harmless
}

TEST_F(CronTest, SortOrderIsNewestFirst) {
    zv_cron_entry_t a{}, b{};
    a.last = 200;
    b.last = 100;
    EXPECT_LT(zv_cron_sortfunc(&a, &b), 0);
    EXPECT_GT(zv_cron_sortfunc(&b, &a), 0);
    b.last = 200;
    EXPECT_EQ(zv_cron_sortfunc(&a, &b), 0);
}

// Deletion from another thread waits for a firing pass that uses the entry.
TEST_F(CronTest, DeleteWaitsForFiringPass) {
    static std::atomic<bool> in_callback{false};
    static std::atomic<bool> callback_done{false};
    auto slow = [](void *, const char *) {
        in_callback = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        callback_done = true;
        return 0;
    };
    ASSERT_EQ(zv_cron_add("* * * * * slow", nullptr, slow), 0);
    time_t t = at(2026, 1, 7, 15, 9);
    std::thread evaluator([&] { EXPECT_EQ(zv_cron_eval(&t), 0); });
    while (!in_callback)
        std::this_thread::yield();
    EXPECT_EQ(zv_cron_delete("slow", nullptr, nullptr), 0);
    EXPECT_TRUE(callback_done.load()); // the delete could only run after the pass
    evaluator.join();
}

// The scheduler thread fires a due entry by itself. Its clock here runs a
// minute per reading, always at second 59, so every pass sleeps one second
// and meets a new minute.
std::atomic<time_t> g_minute_clock{0};
time_t minute_per_reading() {
    return g_minute_clock.fetch_add(60);
}

struct Firings {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> args;    // guarded by |lock|
    std::vector<std::string> threads; // name of the thread of each firing
};

int note_firing(void *context, const char *arg) {
    auto *f = static_cast<Firings *>(context);
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> guard(f->lock);
    f->args.push_back(arg);
    f->threads.push_back(name);
    f->changed.notify_all();
    return 0;
}

TEST(CronThreadTest, ThreadFiresDueEntries) {
    g_minute_clock = time(nullptr) / 60 * 60 + 59;
    zv_cron_set_clock(minute_per_reading);
    Firings f;
    ASSERT_EQ(zv_cron_start(), 0);
    ASSERT_EQ(zv_cron_add("* * * * * tick", &f, note_firing), 0);
    {
        std::unique_lock<std::mutex> guard(f.lock);
        // Generous: each pass takes a second of the scheduler's own sleep.
        EXPECT_TRUE(f.changed.wait_for(guard, std::chrono::seconds(120),
                                       [&] { return f.args.size() >= 2; }));
    }
    EXPECT_EQ(zv_cron_stop(), 0);
    zv_cron_set_clock(nullptr);
    ASSERT_GE(f.args.size(), 2u);
    for (size_t i = 0; i < f.args.size(); i++) {
        EXPECT_EQ(f.args[i], "tick");
        EXPECT_EQ(f.threads[i], "zv_cron"); // fired by the scheduler thread, not by a call
    }
}

TEST(CronThreadTest, StopsPromptlyAndLeavesOtherChildrenAlone) {
    // A child of the process that is not the scheduler's: its status must
    // stay for the code that started it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(42);

    ASSERT_EQ(zv_cron_start(), 0);
    EXPECT_EQ(zv_cron_start(), -1);
    EXPECT_EQ(zv_cron_init(), -1);
    EXPECT_EQ(zv_cron_add("* * * * * x", nullptr, nullptr), 0);
    time_t t = time(nullptr);
    EXPECT_EQ(zv_cron_eval(&t), -1); // evaluation belongs to the thread now
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let it run a pass

    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(zv_cron_stop(), 0);
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(waited, std::chrono::seconds(30)); // woken, not left to sleep out its minute

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);

    EXPECT_EQ(zv_cron_stop(), 0); // nothing runs any more
    EXPECT_EQ(zv_cron_add("* * * * * x", nullptr, nullptr), -1);
    // It can be started again.
    ASSERT_EQ(zv_cron_start(), 0);
    EXPECT_EQ(zv_cron_stop(), 0);
}

} // namespace

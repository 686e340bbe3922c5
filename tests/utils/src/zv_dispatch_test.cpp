/*
 * Tests the task queues of zv_dispatch: serial queues, the global queue with its parallel workers,
 * timed tasks and one-time calls. Tasks run on other threads, so they report through a Journal or
 * a Gate, and the test thread waits on these, for a bounded time, before it reads any results. A
 * task's context is either allocated per task and deleted by the task itself, or owned by the
 * test, which must then keep it alive until the task has finished. Releasing a queue does not wait
 * for its tasks, so that waiting is what keeps the test's locals valid.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_log_fixture.h"
#include "zv_dispatch.h"

namespace {

// Generous upper bound for anything the tests wait for; never a speed target.
constexpr auto kPatience = std::chrono::seconds(60);

// Uses the monotonic clock so that changes to the wall clock cannot disturb the timing checks. 3 s
// and 4500 ns become 3000004; the fraction of a microsecond is dropped.
uint64_t now_usec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// What the tasks of one test record, and a way to wait for them.
class Journal {
public:
    // Notifies while holding the lock: a woken test cannot go on, and perhaps destroy the journal,
    // before notify_all has returned.
    void add(int v) {
        std::lock_guard<std::mutex> g(mu_);
        values_.push_back(v);
        cv_.notify_all();
    }
    // Waits until |n| values were added; false when that took unreasonably long.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> g(mu_);
        // The predicate covers values added before the wait began as well as spurious wakeups.
        return cv_.wait_for(g, kPatience, [&] { return values_.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can walk it while tasks are still adding.
    std::vector<int> values() {
        std::lock_guard<std::mutex> g(mu_);
        return values_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> values_;
};

// A gate that opens once; waiting on it is bounded.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> g(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> g(mu_);
        // A gate that is already open returns at once, so it does not matter whether open or wait
        // comes first. The result is false only on a timeout.
        return cv_.wait_for(g, kPatience, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Releases the queue on each way out of a test, including the early return of a failed ASSERT.
struct QueueGuard {
    zv_dispatch_queue_t *q = nullptr;
    ~QueueGuard() { zv_dispatch_queue_release(&q); }
};

// ---- Serial queues ----

struct OrderCtx {
    Journal *journal;
    std::atomic<int> *in_flight;
    std::atomic<int> *max_in_flight;
    int value;
};

void ordered_task(void *arg) {
    auto *c = static_cast<OrderCtx *>(arg);
    // fetch_add returns the old count, so adding 1 includes this task. Any value above 1 means
    // that two tasks overlapped.
    int now = c->in_flight->fetch_add(1) + 1;
    int seen = c->max_in_flight->load();
    // Raises the shared maximum without a lock. A failed exchange reloads seen, and the loop stops
    // once the stored maximum is at least now, so a larger value from another task is never
    // overwritten.
    while (now > seen && !c->max_in_flight->compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield(); // give an overlapping task the chance to show itself
    c->in_flight->fetch_sub(1);
    // Has to come after the last use of the counters: once the final value is in the journal, the
    // test may return and its locals are gone.
    c->journal->add(c->value);
    delete c;
}

TEST(ZvDispatchSerial, RunsTasksOneAtATimeInSubmissionOrder) {
    QueueGuard g;
    ASSERT_EQ(zv_dispatch_queue_create(&g.q, "order"), 0);
    EXPECT_STREQ(zv_dispatch_queue_label(g.q), "order");
    Journal journal;
    std::atomic<int> in_flight{0}, max_in_flight{0};
    constexpr int kTasks = 500;
    for (int i = 0; i < kTasks; i++)
        ASSERT_EQ(zv_dispatch_async_f(g.q, new OrderCtx{&journal, &in_flight, &max_in_flight, i},
                                      ordered_task),
                  0);
    ASSERT_TRUE(journal.wait_for(kTasks));
    std::vector<int> got = journal.values();
    for (int i = 0; i < kTasks; i++)
        ASSERT_EQ(got[i], i) << "task " << i << " ran out of order";
    EXPECT_EQ(max_in_flight.load(), 1);
}

TEST(ZvDispatchSerial, KeepsEachSubmittersOrderUnderContention) {
    QueueGuard g;
    ASSERT_EQ(zv_dispatch_queue_create(&g.q, "contended"), 0);
    Journal journal;
    std::atomic<int> in_flight{0}, max_in_flight{0};
    constexpr int kThreads = 4, kPerThread = 200;
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; t++)
        submitters.emplace_back([&, t] {
            // Each value encodes submitter and index as t * 1000 + i, so kPerThread must not
            // exceed 1000. 3199 decodes to submitter 3, index 199.
            for (int i = 0; i < kPerThread; i++)
                zv_dispatch_async_f(
                    g.q, new OrderCtx{&journal, &in_flight, &max_in_flight, t * 1000 + i},
                    ordered_task);
        });
    for (auto &s : submitters)
        s.join();
    ASSERT_TRUE(journal.wait_for(kThreads * kPerThread));
    std::vector<int> last(kThreads, -1);
    for (int v : journal.values()) {
        int t = v / 1000, i = v % 1000;
        // Submitters may interleave freely, but each one's own indexes must come without gaps or
        // swaps. last starts at -1, so the first expected index is 0.
        EXPECT_EQ(i, last[t] + 1) << "submitter " << t;
        last[t] = i;
    }
    EXPECT_EQ(max_in_flight.load(), 1);
}

struct BlockCtx {
    Gate *started;
    Gate *release;
    std::atomic<bool> released{false};
};

void blocking_task(void *arg) {
    auto *c = static_cast<BlockCtx *>(arg);
    c->started->open();
    // Keeps the result of the wait, so a timeout leaves released false and does not look like a
    // proper opening.
    c->released = c->release->wait();
}

void open_gate(void *arg) {
    static_cast<Gate *>(arg)->open();
}

TEST(ZvDispatchSerial, ABlockedQueueDoesNotHoldUpAnother) {
    QueueGuard a, b;
    ASSERT_EQ(zv_dispatch_queue_create(&a.q, "a"), 0);
    ASSERT_EQ(zv_dispatch_queue_create(&b.q, "b"), 0);
    Gate started, release;
    BlockCtx ctx{&started, &release};
    ASSERT_EQ(zv_dispatch_async_f(a.q, &ctx, blocking_task), 0);
    // Ensures that a is really occupied before b gets its task.
    ASSERT_TRUE(started.wait());
    // Only b's task can open the gate a's task is waiting on.
    ASSERT_EQ(zv_dispatch_async_f(b.q, &release, open_gate), 0);
    Gate done;
    // Queue a is serial, so this gate opens only after blocking_task has returned. By then
    // released has its final value and ctx is no longer in use.
    ASSERT_EQ(zv_dispatch_async_f(a.q, &done, open_gate), 0);
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(ctx.released.load());
}

struct CountCtx {
    Journal *journal;
    int value;
};

void journal_task(void *arg) {
    auto *c = static_cast<CountCtx *>(arg);
    c->journal->add(c->value);
    delete c;
}

TEST(ZvDispatchSerial, ReleasedQueueStillRunsWhatWasSubmitted) {
    zv_dispatch_queue_t *q = nullptr;
    ASSERT_EQ(zv_dispatch_queue_create(&q, nullptr), 0);
    EXPECT_STREQ(zv_dispatch_queue_label(q), "");
    Gate started, release;
    BlockCtx ctx{&started, &release};
    ASSERT_EQ(zv_dispatch_async_f(q, &ctx, blocking_task), 0);
    Journal journal;
    // These queue up behind the blocked task, so none of them can have run when the queue is
    // released below.
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(zv_dispatch_async_f(q, new CountCtx{&journal, i}, journal_task), 0);
    ASSERT_TRUE(started.wait());
    zv_dispatch_queue_release(&q);
    EXPECT_EQ(q, nullptr);
    // Opened only after the release, so all 50 tasks run on a queue to which the caller no longer
    // holds a pointer.
    release.open();
    ASSERT_TRUE(journal.wait_for(50));
    EXPECT_EQ(journal.values().back(), 49);
}

// ---- The global queue ----

struct MeetCtx {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int total = 0;
    Journal journal;
};

// Waits until every task of the group has started: only possible when they run side by side.
void meeting_task(void *arg) {
    auto *c = static_cast<MeetCtx *>(arg);
    bool all;
    {
        std::unique_lock<std::mutex> g(c->mu);
        c->arrived++;
        c->cv.notify_all();
        // With fewer than 12 tasks running at once this condition is never met in time, and the
        // waiting tasks record 0 after the timeout.
        all = c->cv.wait_for(g, kPatience, [&] { return c->arrived == c->total; });
    }
    // The lock on mu is already given up here. The test may destroy the context as soon as the
    // last value arrives, so nothing in it may be touched after this.
    c->journal.add(all ? 1 : 0);
}

TEST(ZvDispatchGlobal, RunsTasksSideBySide) {
    zv_dispatch_queue_t *global = zv_dispatch_get_global_queue();
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global, zv_dispatch_get_global_queue());
    EXPECT_STREQ(zv_dispatch_queue_label(global), "zv-global");
    MeetCtx ctx;
    // Set before the first submission, because the tasks compare against it as soon as they start.
    ctx.total = 12;
    for (int i = 0; i < ctx.total; i++)
        ASSERT_EQ(zv_dispatch_async_f(global, &ctx, meeting_task), 0);
    ASSERT_TRUE(ctx.journal.wait_for(ctx.total));
    for (int met : ctx.journal.values())
        EXPECT_EQ(met, 1) << "a task never saw all the others start";
}

void record_thread_name(void *arg) {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    auto *p = static_cast<std::pair<std::string, Gate> *>(arg);
    p->first = name;
    // Opened last: the gate's mutex makes the stored name visible to the test thread, which reads
    // it only after waiting.
    p->second.open();
}

TEST(ZvDispatchGlobal, WorkersAreNamed) {
    std::pair<std::string, Gate> seen;
    ASSERT_EQ(zv_dispatch_async_f(zv_dispatch_get_global_queue(), &seen, record_thread_name), 0);
    ASSERT_TRUE(seen.second.wait());
    EXPECT_EQ(seen.first, "zv-dispatch");
}

void throwing_task(void *) {
    throw std::runtime_error("task fault");
}

TEST(ZvDispatchGlobal, ATaskThatThrowsIsLoggedAndTheWorkersGoOn) {
    zvtest::LogCapture logs;
    zv_dispatch_queue_t *global = zv_dispatch_get_global_queue();
    QueueGuard serial;
    ASSERT_EQ(zv_dispatch_queue_create(&serial.q, "faulty"), 0);
    ASSERT_EQ(zv_dispatch_async_f(serial.q, nullptr, throwing_task), 0);
    ASSERT_EQ(zv_dispatch_async_f(global, nullptr, throwing_task), 0);
    Gate after_serial, after_global;
    // On the serial queue this runs after the throwing task, which shows that the exception did
    // not stop the queue.
    ASSERT_EQ(zv_dispatch_async_f(serial.q, &after_serial, open_gate), 0);
    ASSERT_EQ(zv_dispatch_async_f(global, &after_global, open_gate), 0);
    EXPECT_TRUE(after_serial.wait());
    EXPECT_TRUE(after_global.wait());
    // The global queue gives no order between its tasks, so the gates do not prove that both log
    // lines are written. This polls for up to 600 * 100 ms, one minute.
    for (int i = 0; i < 600 && logs.count("ended with an exception") < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(logs.count("ERR zv_dispatch: a task ended with an exception"), 2u);
}

// ---- Timed tasks ----

struct TimedCtx {
    Journal *journal;
    uint64_t when;
    int id;
    std::atomic<uint64_t> ran_at{0};
};

void timed_task(void *arg) {
    auto *c = static_cast<TimedCtx *>(arg);
    // Stored before the journal entry, so the time is in place when the test's wait returns.
    c->ran_at = now_usec();
    c->journal->add(c->id);
}

TEST(ZvDispatchAfter, TasksRunInDueOrderAndNeverEarly) {
    // Due points relative to one base, so the order does not depend on how
    // fast the submissions themselves go. Equal points keep submission order.
    struct Row {
        int id;
        uint64_t offset_ms;
    };
    const Row rows[] = {{0, 300}, {1, 100}, {2, 200}, {3, 100}, {4, 0}, {5, 200}};
    // Sorted by offset: 4 at 0 ms, 1 and 3 at 100, 2 and 5 at 200, 0 at 300. Within a pair the one
    // submitted first comes first.
    const std::vector<int> expected = {4, 1, 3, 2, 5, 0};

    QueueGuard g;
    ASSERT_EQ(zv_dispatch_queue_create(&g.q, "timed"), 0);
    Journal journal;
    // The tasks keep raw pointers, so each context is allocated on its own; elements stored
    // directly in the vector would move when it grows.
    std::vector<std::unique_ptr<TimedCtx>> ctxs;
    uint64_t base = zv_dispatch_time(0);
    for (const Row &r : rows) {
        ctxs.emplace_back(new TimedCtx{&journal, base + r.offset_ms * 1000, r.id});
        // The first argument is an absolute time in microseconds and not a delay, hence base + 300
        // * 1000 for the 300 ms row.
        ASSERT_EQ(zv_dispatch_after_f(ctxs.back()->when, g.q, ctxs.back().get(), timed_task), 0);
    }
    ASSERT_TRUE(journal.wait_for(ctxs.size()));
    EXPECT_EQ(journal.values(), expected);
    for (const auto &c : ctxs)
        EXPECT_GE(c->ran_at.load(), c->when) << "task " << c->id << " ran before it was due";
}

TEST(ZvDispatchAfter, OnTheGlobalQueueAndWithAPassedTime) {
    Journal journal;
    TimedCtx late{&journal, zv_dispatch_time(50000), 1};
    // Time 0 has long passed, so the task is due at once. The order of the two tasks is not
    // checked.
    TimedCtx past{&journal, 0, 2};
    ASSERT_EQ(zv_dispatch_after_f(late.when, zv_dispatch_get_global_queue(), &late, timed_task), 0);
    ASSERT_EQ(zv_dispatch_after_f(past.when, zv_dispatch_get_global_queue(), &past, timed_task), 0);
    ASSERT_TRUE(journal.wait_for(2));
    EXPECT_GE(late.ran_at.load(), late.when);
}

TEST(ZvDispatchAfter, KeepsAReleasedQueueAliveUntilHandedOver) {
    zv_dispatch_queue_t *q = nullptr;
    ASSERT_EQ(zv_dispatch_queue_create(&q, "short-lived"), 0);
    Journal journal;
    // Due in 100 ms, which leaves time to release the queue first. The pending timed task must
    // then keep the queue alive.
    TimedCtx c{&journal, zv_dispatch_time(100000), 7};
    ASSERT_EQ(zv_dispatch_after_f(c.when, q, &c, timed_task), 0);
    zv_dispatch_queue_release(&q);
    ASSERT_TRUE(journal.wait_for(1));
    EXPECT_EQ(journal.values(), std::vector<int>{7});
}

TEST(ZvDispatchAfter, TimeSaturates) {
    // Adding the largest value to the current time would wrap around to a moment in the past; the
    // result is clamped instead.
    EXPECT_EQ(zv_dispatch_time(UINT64_MAX), UINT64_MAX);
    // Read before the call, so the clock can only have moved on in between. That is why only a
    // lower bound is checked.
    uint64_t before = now_usec();
    EXPECT_GE(zv_dispatch_time(1000), before + 1000);
}

// ---- One-time calls ----

struct OnceCtx {
    std::atomic<int> calls{0};
    std::atomic<int> entered{0};
    std::atomic<bool> done{false};
    int callers = 0;
};

void once_body(void *arg) {
    auto *c = static_cast<OnceCtx *>(arg);
    c->calls++;
    // Hold the others back (bounded) so that they reach the waiting path.
    for (int i = 0; i < 2000 && c->entered.load() < c->callers; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set last, so a caller that returned before the body had finished would find it false and not
    // be counted in saw_done.
    c->done = true;
}

TEST(ZvDispatchOnce, RunsOnceAndEveryCallerSeesItFinished) {
    static zv_dispatch_once_t pred = 0;
    OnceCtx ctx;
    ctx.callers = 16;
    std::atomic<int> saw_done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < ctx.callers; i++)
        threads.emplace_back([&] {
            // Counted just before the call, so the body goes on when all 16 threads are at the
            // call, or after about two seconds.
            ctx.entered++;
            zv_dispatch_once_f(&pred, &ctx, once_body);
            if (ctx.done.load())
                saw_done++;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ctx.calls.load(), 1);
    EXPECT_EQ(saw_done.load(), ctx.callers);
    // A call made long after completion takes the finished path and must not run the body again.
    zv_dispatch_once_f(&pred, &ctx, once_body);
    EXPECT_EQ(ctx.calls.load(), 1);
}

// ---- Argument errors ----

void never_task(void *) {
    ADD_FAILURE() << "a refused task ran";
}

TEST(ZvDispatchArgs, RefusedWithEinval) {
    QueueGuard g;
    ASSERT_EQ(zv_dispatch_queue_create(&g.q, "args"), 0);
    EXPECT_EQ(zv_dispatch_queue_create(nullptr, "x"), EINVAL);
    EXPECT_EQ(zv_dispatch_async_f(nullptr, nullptr, never_task), EINVAL);
    EXPECT_EQ(zv_dispatch_async_f(g.q, nullptr, nullptr), EINVAL);
    EXPECT_EQ(zv_dispatch_after_f(0, nullptr, nullptr, never_task), EINVAL);
    EXPECT_EQ(zv_dispatch_after_f(0, g.q, nullptr, nullptr), EINVAL);
    // This call returns nothing, so never_task is what would report a wrongly accepted argument.
    zv_dispatch_once_f(nullptr, nullptr, never_task);
    zv_dispatch_once_t pred = 0;
    zv_dispatch_once_f(&pred, nullptr, nullptr);
    // A refused call must not mark the predicate as done, or a later valid call would be skipped.
    EXPECT_EQ(pred, 0);
    EXPECT_STREQ(zv_dispatch_queue_label(nullptr), "");

    // Releasing the global queue only clears the caller's pointer.
    zv_dispatch_queue_t *global = zv_dispatch_get_global_queue();
    zv_dispatch_queue_release(&global);
    EXPECT_EQ(global, nullptr);
    // The pointer is null by now: both a null queue and a null address are accepted without
    // effect.
    zv_dispatch_queue_release(&global);
    zv_dispatch_queue_release(nullptr);
    Gate still_works;
    ASSERT_EQ(zv_dispatch_async_f(zv_dispatch_get_global_queue(), &still_works, open_gate), 0);
    EXPECT_TRUE(still_works.wait());
}

} // namespace

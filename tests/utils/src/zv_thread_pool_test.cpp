/*
 * Drives a real thread pool from creation to destruction and checks its return codes: 0 for
 * success, a negative errno value for a refusal. The fourth argument of the create call decides
 * whether finished jobs are kept in a completion queue (1) or not (0). Jobs get their state
 * through the argument pointer, so what it points to must live until the job has run. Shutdown
 * runs what is still queued before it returns, so many tests call it first and then read counters
 * without further waiting. Destroy has to follow shutdown.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_queue_fixture.h"
#include "zv_thread_pool.h"

namespace {

using zvtest::Latch;

// Shuts the pool down and destroys it at scope end.
struct PoolGuard {
    // Stays null if creation fails, so a test that stops at its creation check has nothing to tear
    // down.
    zv_thread_pool_t *p = nullptr;
    // Shutdown comes first because destroy answers -EBUSY for a running pool. Tests that have
    // already shut their pool down rely on a second shutdown being accepted here.
    ~PoolGuard() {
        if (p != nullptr) {
            zv_thread_pool_shutdown(p);
            zv_thread_pool_destroy(&p);
        }
    }
};

// The counter is atomic because several workers may run this job at the same moment.
int count_job(void *arg) {
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return 0;
}

// Returns the value behind |arg|: 0 is success, anything else a failure.
int value_job(void *arg) {
    return *static_cast<int *>(arg);
}

// The duration is read when the job runs, not when it is submitted, so the caller's variable must
// still exist then.
int sleep_job(void *arg) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<int *>(arg)));
    return 0;
}

// Parks a worker until the test opens the latch, which keeps later jobs in the queue for as long
// as the test needs.
int wait_job(void *arg) {
    static_cast<Latch *>(arg)->wait();
    return 0;
}

// Waits (bounded) until |pred| holds.
template <typename Pred> bool eventually(Pred pred) {
    // Up to 10000 rounds with a sleep of 1 ms make a limit of at least ten seconds. The condition
    // is tested before the first sleep, so one that already holds costs no wait.
    for (int i = 0; i < 10000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Giving up lets the caller's assertion fail instead of hanging the test run.
    return false;
}

// A missing result pointer and a count of zero threads are refused, but too many threads are not
// an error: 600 are asked for and 512 are started.
TEST(ZvThreadPool, CreateChecksArgumentsAndCapsThreads) {
    zv_thread_pool_t *pool = nullptr;
    EXPECT_EQ(zv_thread_pool_create(nullptr, "p", 1, 0, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(zv_thread_pool_create(&pool, "p", 0, 0, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(pool, nullptr);

    PoolGuard g;
    ASSERT_EQ(zv_thread_pool_create(&g.p, "big", 600, 0, nullptr, nullptr), 0);
    EXPECT_EQ(g.p->thread_count, 512u);
    // Nothing waits here for threads to come up, so the count must be complete when create
    // returns.
    EXPECT_EQ(zv_thread_pool_active_threads(g.p), 512);
}

TEST(ZvThreadPool, NameIsKeptAndGivenToThreads) {
    // Of these 200 characters the pool keeps the first 127.
    const std::string long_name(200, 'n');
    PoolGuard cut;
    ASSERT_EQ(zv_thread_pool_create(&cut.p, long_name.c_str(), 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(cut.p->name), long_name.substr(0, 127));

    PoolGuard g;
    ASSERT_EQ(zv_thread_pool_create(&g.p, "Validator Thread Pool", 2, 1, nullptr, nullptr), 0);
    // Static storage lets the lambda below use the buffer without a capture; a lambda with
    // captures would not convert to the plain function pointer that submit takes.
    static char seen[32];
    auto name_job = [](void *) -> int {
        // The return code becomes the job's result, so a failed name query shows up in the check
        // of job->result.
        return pthread_getname_np(pthread_self(), seen, sizeof(seen));
    };
    ASSERT_EQ(zv_thread_pool_submit(g.p, name_job, nullptr), 0);
    zv_thread_pool_job_t *job = nullptr;
    // The 0 asks the call to wait for a finished job, so the buffer has been written before it is
    // compared.
    ASSERT_EQ(zv_thread_pool_completed(g.p, 0, &job), 0);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->result, 0);
    // A job taken from the completion queue belongs to the taker, who releases it with free().
    free(job);
    EXPECT_STREQ(seen, "Validator Threa")
        << "the pool's name, cut to the 15 bytes a thread name holds";
}

// Submits 200 jobs and shuts down at once, without waiting for them. Whatever is still queued at
// that moment must be run rather than dropped, so the counter has to read exactly 200.
TEST(ZvThreadPool, ShutdownRunsQueuedJobsFirst) {
    PoolGuard g;
    ASSERT_EQ(zv_thread_pool_create(&g.p, "drain", 2, 0, nullptr, nullptr), 0);
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(zv_thread_pool_submit(g.p, count_job, &ran), 0);
    ASSERT_EQ(zv_thread_pool_shutdown(g.p), 0);
    EXPECT_EQ(ran, 200);
    EXPECT_EQ(zv_thread_pool_active_threads(g.p), 0);
    EXPECT_EQ(zv_thread_pool_outstanding_jobs(g.p), 0u);
    zv_thread_pool_stats_t st;
    // Statistics stay readable after shutdown, until the pool is destroyed.
    ASSERT_EQ(zv_thread_pool_stats(g.p, &st), 0);
    EXPECT_EQ(st.jobs_ok, 200u);
    EXPECT_EQ(st.jobs_failed, 0u);
    EXPECT_EQ(zv_thread_pool_shutdown(g.p), 0) << "a second shut-down is harmless";
}

// Uses a single worker so that finishing order equals queue order and each result can be checked
// by its index.
TEST(ZvThreadPool, CompletionQueueReturnsJobsInFinishingOrder) {
    PoolGuard g;
    ASSERT_EQ(zv_thread_pool_create(&g.p, "done", 1, 1, nullptr, nullptr), 0);
    // A non-null dummy that is not dereferenced. If the call left the pointer untouched, the null
    // check below would fail.
    zv_thread_pool_job_t *job = reinterpret_cast<zv_thread_pool_job_t *>(&g);
    EXPECT_EQ(zv_thread_pool_completed(g.p, 1, &job), 0);
    EXPECT_EQ(job, nullptr) << "no-wait on an empty completion queue";

    // The jobs hold pointers into this vector, so it must not grow or be destroyed while they are
    // outstanding.
    std::vector<int> values = {0, 5, 0, -1, 0, 2};
    for (int &v : values)
        ASSERT_EQ(zv_thread_pool_submit(g.p, value_job, &v), 0);
    for (size_t i = 0; i < values.size(); i++) {
        ASSERT_EQ(zv_thread_pool_completed(g.p, 0, &job), 0);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->arg, &values[i]) << "one thread finishes jobs in queue order";
        EXPECT_EQ(job->result, values[i]);
        EXPECT_NE(job->queued_time.tv_sec, 0);
        EXPECT_NE(job->start_time.tv_sec, 0);
        // The two durations are compared with each other and not with fixed values, since those
        // depend on scheduling.
        EXPECT_LE(job->exec_usec, job->run_usec);
        free(job);
    }
    zv_thread_pool_stats_t st;
    ASSERT_EQ(zv_thread_pool_stats(g.p, &st), 0);
    // The three zeros count as successes; 5, -1 and 2 count as failures, so the sign of a non-zero
    // result does not matter.
    EXPECT_EQ(st.jobs_ok, 3u);
    EXPECT_EQ(st.jobs_failed, 3u);
    EXPECT_LE(st.longest_exec_usec, st.total_exec_usec);
    EXPECT_LE(st.longest_run_usec, st.total_run_usec);
    ASSERT_EQ(zv_thread_pool_reset_stats(g.p), 0);
    ASSERT_EQ(zv_thread_pool_stats(g.p, &st), 0);
    EXPECT_EQ(st.jobs_ok + st.jobs_failed + st.total_run_usec, 0u);

    // Once the pool is shut down and the completion queue is empty.
    zvtest::LogCapture logs;
    ASSERT_EQ(zv_thread_pool_shutdown(g.p), 0);
    // This is the waiting mode, yet it must return: no worker is left that could deliver a job, so
    // blocking would not end.
    EXPECT_EQ(zv_thread_pool_completed(g.p, 0, &job), -EBUSY);
    EXPECT_EQ(
        logs.count(
            "zv_thread_pool_completed() thread pool was shutdown, there is no completed job."),
        1u);
}

// Without a completion queue there is nothing to wait for, so the waiting and the no-wait mode
// both give -EBUSY. Null arguments are told apart from that by -EINVAL.
TEST(ZvThreadPool, CompletedWithoutCompletionQueueIsBusy) {
    PoolGuard g;
    ASSERT_EQ(zv_thread_pool_create(&g.p, "none", 1, 0, nullptr, nullptr), 0);
    zv_thread_pool_job_t *job = nullptr;
    EXPECT_EQ(zv_thread_pool_completed(g.p, 0, &job), -EBUSY);
    EXPECT_EQ(zv_thread_pool_completed(g.p, 1, &job), -EBUSY);
    EXPECT_EQ(zv_thread_pool_completed(nullptr, 0, &job), -EINVAL);
    EXPECT_EQ(zv_thread_pool_completed(g.p, 0, nullptr), -EINVAL);
    EXPECT_EQ(zv_thread_pool_outstanding_responses(g.p), 0u);
}

// The free callback receives nothing but the argument, so its count lives at file level. Tests
// that use it reset it before they create their pool.
std::atomic<int> g_args_freed;
void free_arg(void *arg) {
    g_args_freed++;
    free(arg);
}

TEST(ZvThreadPool, FinishedJobArgumentsGoToTheFreeCallback) {
    g_args_freed = 0;
    PoolGuard g;
    ASSERT_EQ(zv_thread_pool_create(&g.p, "free", 3, 0, free_arg, nullptr), 0);
    for (int i = 0; i < 50; i++) {
        // One allocation per job, because the callback frees the argument of each finished job; a
        // shared one would be freed more than once.
        int *v = static_cast<int *>(malloc(sizeof(int)));
        *v = 0;
        ASSERT_EQ(zv_thread_pool_submit(g.p, value_job, v), 0);
    }
    ASSERT_EQ(zv_thread_pool_shutdown(g.p), 0);
    EXPECT_EQ(g_args_freed, 50);
}

// A job that cannot be queued does not run; its record is released (the
// sanitizer build reports a leak otherwise) and its argument stays the caller's.
TEST(ZvThreadPool, SubmitAfterShutdownLosesNothing) {
    g_args_freed = 0;
    PoolGuard g;
    ASSERT_EQ(zv_thread_pool_create(&g.p, "late", 1, 0, free_arg, nullptr), 0);
    ASSERT_EQ(zv_thread_pool_shutdown(g.p), 0);
    int *arg = static_cast<int *>(malloc(sizeof(int)));
    *arg = 0;
    // The pool has a free callback, which must not run for a refused job; otherwise the free at
    // the end of this test would be a second one.
    EXPECT_EQ(zv_thread_pool_submit(g.p, value_job, arg), -EBUSY);
    EXPECT_EQ(g_args_freed, 0) << "the argument is still the caller's";

    // Built by hand because execute takes a complete record, where submit makes its own. The
    // zeroed memory leaves the remaining fields empty.
    auto *job = static_cast<zv_thread_pool_job_t *>(calloc(1, sizeof(zv_thread_pool_job_t)));
    job->func = value_job;
    job->arg = arg;
    EXPECT_EQ(zv_thread_pool_execute(g.p, job), -EBUSY);
    free(job); // execute leaves a refused job with the caller
    free(arg);
}

TEST(ZvThreadPool, BadArguments) {
    PoolGuard g;
    ASSERT_EQ(zv_thread_pool_create(&g.p, "args", 1, 0, nullptr, nullptr), 0);
    // The empty braces leave the function pointer null, which is what execute refuses. A record on
    // the stack will do because it does not enter the queue.
    zv_thread_pool_job_t job{};
    zv_thread_pool_stats_t st;
    EXPECT_EQ(zv_thread_pool_submit(nullptr, value_job, nullptr), -EINVAL);
    EXPECT_EQ(zv_thread_pool_submit(g.p, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(zv_thread_pool_execute(g.p, nullptr), -EINVAL);
    EXPECT_EQ(zv_thread_pool_execute(g.p, &job), -EINVAL) << "a job without function";
    EXPECT_EQ(zv_thread_pool_stats(nullptr, &st), -EINVAL);
    EXPECT_EQ(zv_thread_pool_stats(g.p, nullptr), -EINVAL);
    EXPECT_EQ(zv_thread_pool_reset_stats(nullptr), -EINVAL);
    EXPECT_EQ(zv_thread_pool_shutdown(nullptr), -EINVAL);
    EXPECT_EQ(zv_thread_pool_destroy(nullptr), -EINVAL);
    // These three return a count and have no room for an error code, so a null pool reads as zero.
    EXPECT_EQ(zv_thread_pool_active_threads(nullptr), 0);
    EXPECT_EQ(zv_thread_pool_outstanding_jobs(nullptr), 0u);
    EXPECT_EQ(zv_thread_pool_outstanding_responses(nullptr), 0u);
}

TEST(ZvThreadPool, DestroyBeforeShutdownIsRefused) {
    zv_thread_pool_t *pool = nullptr;
    ASSERT_EQ(zv_thread_pool_create(&pool, "order", 2, 1, nullptr, nullptr), 0);
    // Destroy clears the pointer it is given when it succeeds. Trying it on a copy shows that a
    // refusal leaves the pointer alone and keeps the original usable for the rest of the test.
    zv_thread_pool_t *copy = pool;
    EXPECT_EQ(zv_thread_pool_destroy(&copy), -EBUSY);
    EXPECT_EQ(copy, pool);
    std::atomic<int> ran{0};
    EXPECT_EQ(zv_thread_pool_submit(pool, count_job, &ran), 0) << "still usable";
    ASSERT_EQ(zv_thread_pool_shutdown(pool), 0);
    // Shutdown ran the one submitted job, and nobody has collected it, so it counts as one
    // outstanding response.
    EXPECT_EQ(zv_thread_pool_outstanding_responses(pool), 1u);
    // The finished job left in the completion queue is freed with the pool.
    EXPECT_EQ(zv_thread_pool_destroy(&pool), 0);
    EXPECT_EQ(pool, nullptr);
}

TEST(ZvThreadPool, OutstandingJobsWhileThreadsAreBusy) {
    PoolGuard g;
    ASSERT_EQ(zv_thread_pool_create(&g.p, "busy", 1, 0, nullptr, nullptr), 0);
    Latch release;
    std::atomic<int> ran{0};
    ASSERT_EQ(zv_thread_pool_submit(g.p, wait_job, &release), 0);
    // The count falls to 0 once the worker has taken the blocking job, because it covers queued
    // jobs and not running ones. Without this wait the check below could see 4 instead of 3.
    ASSERT_TRUE(eventually([&] { return zv_thread_pool_outstanding_jobs(g.p) == 0; }));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(zv_thread_pool_submit(g.p, count_job, &ran), 0);
    EXPECT_EQ(zv_thread_pool_outstanding_jobs(g.p), 3u);
    EXPECT_EQ(ran, 0);
    // Must come before shutdown, which waits for the running job and would otherwise block for
    // good.
    release.open();
    ASSERT_EQ(zv_thread_pool_shutdown(g.p), 0);
    EXPECT_EQ(ran, 3);
}

TEST(ZvThreadPool, SlowJobLogsOneWarning) {
    // Declared before the guard and so destroyed after it, which keeps the capture in place while
    // the pool is torn down.
    zvtest::LogCapture logs;
    PoolGuard g;
    zv_thread_pool_thresholds_t th{100000, 0};
    ASSERT_EQ(zv_thread_pool_create(&g.p, "slowpool", 1, 0, nullptr, &th), 0);
    // The job sleeps 150 ms, or 150000 microseconds, which is past the first threshold of 100000.
    int ms = 150;
    ASSERT_EQ(zv_thread_pool_submit(g.p, sleep_job, &ms), 0);
    ASSERT_EQ(zv_thread_pool_shutdown(g.p), 0);

    std::vector<std::string> warnings;
    for (const auto &l : logs.lines())
        if (l.find("WARNING: thread pool") != std::string::npos)
            warnings.push_back(l);
    ASSERT_EQ(warnings.size(), 1u);
    unsigned long exe = 0, rt = 0;
    int end = 0;
    // %n stores how many characters were read but is not counted in the return value, hence 2 and
    // not 3. Comparing that position with the line's length proves that nothing follows the
    // expected text.
    ASSERT_EQ(sscanf(warnings[0].c_str(),
                     "LOG WARNING: thread pool slowpool, a job took (exe:%lu,rt:%lu) msec to run%n",
                     &exe, &rt, &end),
              2)
        << warnings[0];
    EXPECT_EQ(static_cast<size_t>(end), warnings[0].size()) << warnings[0];
    EXPECT_GE(exe, 150u);
    EXPECT_GE(rt, exe);
    EXPECT_EQ(logs.count("zv_thread_pool_func() thread pool was shutdown, stopping the thread."),
              1u);
}

// A pool thread that ends (here on a job without function planted straight
// into the job queue) is joined and replaced when the next job is queued.
TEST(ZvThreadPool, EndedThreadIsReplacedOnNextSubmit) {
    zvtest::LogCapture logs;
    PoolGuard g;
    ASSERT_EQ(zv_thread_pool_create(&g.p, "mend", 2, 0, nullptr, nullptr), 0);
    auto *bad = static_cast<zv_thread_pool_job_t *>(calloc(1, sizeof(zv_thread_pool_job_t)));
    // Goes directly to the queue because execute would reject a job without function before a
    // worker could see it.
    ASSERT_EQ(zv_concurrent_enqueue(g.p->jobs, bad), 0);
    ASSERT_TRUE(eventually([&] { return zv_thread_pool_active_threads(g.p) == 1; }));
    EXPECT_EQ(
        logs.count("zv_thread_pool_func() internal queue error (invalid job), stopping the thread"),
        1u);

    std::atomic<int> ran{0};
    ASSERT_EQ(zv_thread_pool_submit(g.p, count_job, &ran), 0);
    // Checked without waiting: submit itself must have started the replacement by the time it
    // returns.
    EXPECT_EQ(zv_thread_pool_active_threads(g.p), 2);
    ASSERT_EQ(zv_thread_pool_shutdown(g.p), 0);
    EXPECT_EQ(ran, 1);
}

// Several submitters feed a pool with a completion queue while a collector
// drains it; every job runs once and comes back once.
TEST(ZvThreadPool, SubmittersWorkersAndCollectorUnderLoad) {
    constexpr int kSubmitters = 4;
    constexpr int kPerSubmitter = 2500;
    constexpr int kTotal = kSubmitters * kPerSubmitter;
    PoolGuard g;
    ASSERT_EQ(zv_thread_pool_create(&g.p, "load", 8, 1, nullptr, nullptr), 0);

    std::vector<int> values(kTotal);
    // One counter per job, found by its index. The vector is sized once, since atomics cannot be
    // moved to a larger block.
    std::vector<std::atomic<int>> returned(kTotal);
    std::atomic<int> submit_errors{0};
    // Started before the submitters, so it first has to wait on an empty completion queue. It ends
    // after 10000 jobs, or early on an error, which leaves some counters at 0 for the check below.
    std::thread collector([&] {
        for (int n = 0; n < kTotal; n++) {
            zv_thread_pool_job_t *job = nullptr;
            if (zv_thread_pool_completed(g.p, 0, &job) != 0 || job == nullptr)
                return;
            // The distance of the argument from the start of the vector gives the job's index, so
            // no separate id is needed.
            returned[static_cast<size_t>(static_cast<int *>(job->arg) - values.data())]++;
            free(job);
        }
    });
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; s++) {
        submitters.emplace_back([&, s] {
            for (int i = 0; i < kPerSubmitter; i++) {
                // Submitters write to separate ranges, for example 2500 to 4999 for s = 1, so they
                // need no lock. The value is stored before the submit that lets a worker read it.
                int idx = s * kPerSubmitter + i;
                values[static_cast<size_t>(idx)] = idx % 7 == 0 ? 1 : 0;
                if (zv_thread_pool_submit(g.p, value_job, &values[static_cast<size_t>(idx)]) != 0)
                    submit_errors++;
            }
        });
    }
    for (auto &t : submitters)
        t.join();
    collector.join();
    EXPECT_EQ(submit_errors, 0);
    // Counts entries other than 1, which catches both a lost job (0) and one returned twice (2).
    int wrong = 0;
    for (auto &r : returned)
        wrong += r != 1;
    EXPECT_EQ(wrong, 0);
    zv_thread_pool_stats_t st;
    // Read without a shutdown, so the totals are right only if a job is counted before it is
    // handed to the completion queue.
    ASSERT_EQ(zv_thread_pool_stats(g.p, &st), 0);
    EXPECT_EQ(st.jobs_ok + st.jobs_failed, static_cast<uint64_t>(kTotal));
    // Indexes divisible by 7 fail, starting with 0. That is 10000 / 7 rounded up: 10006 / 7 gives
    // 1429.
    EXPECT_EQ(st.jobs_failed, static_cast<uint64_t>((kTotal + 6) / 7));
    EXPECT_EQ(zv_thread_pool_outstanding_responses(g.p), 0u);
}

} // namespace

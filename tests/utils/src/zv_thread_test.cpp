/*
 * Checks thin wrappers around POSIX threads: mutexes, a scope guard, conditions, threads and
 * counters, whose failures are positive errno values. Whether a mutex is held is observed from a
 * second thread, and results are read after that thread is joined, which also makes its writes
 * visible. The handler for relocking a mutex is shared by the whole process, so a test that
 * installs one has to put null back. Checks that misuse a mutex on purpose are skipped under
 * ThreadSanitizer.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizer.h"
#include "support/zv_log_fixture.h"
#include "zv_log.h"
#include "zv_thread.h"

namespace {

// Collects the lines of a callback logger (DBG lines off).
class ZvThreadLog : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test counts log lines without a
    // working capture.
    void SetUp() override { ASSERT_EQ(logs_.init_rc(), 0); }
    zvtest::LogCapture logs_{false};
};

// ---- Mutexes ----

std::atomic<int> g_handler_calls{0};
// Returning from the handler is what turns a relock into an EDEADLK result; with no handler
// installed the process aborts.
void count_handler() {
    g_handler_calls++;
}

TEST_F(ZvThreadLog, RelockWithHandlerReturnsEdeadlk) {
    zv_mutex_t m;
    ASSERT_EQ(zv_mutex_init(&m), 0);
    g_handler_calls = 0;
    // The setter returns the handler it replaces. Null is expected here, which holds as long as
    // other tests restore it.
    zv_mutex_reacquire_handler_t old = zv_set_mutex_reaquire_handler(count_handler);
    EXPECT_EQ(old, nullptr);
    ASSERT_EQ(zv_mutex_acquire(&m), 0);
    EXPECT_EQ(zv_mutex_acquire(&m), EDEADLK);
    EXPECT_EQ(g_handler_calls.load(), 1);
    // Held once: one release frees it, a second is refused (a misuse that
    // ThreadSanitizer reports by design, so not tried under it).
    EXPECT_EQ(zv_mutex_release(&m), 0);
    if (!zvtest::kThreadSanitizer) {
        EXPECT_EQ(zv_mutex_release(&m), EPERM);
        // The 1 in the message is EPERM as Linux numbers it.
        EXPECT_EQ(logs_.count("zv_mutex_release failed. err=1"), 1u);
    }
    // Puts the default back for later tests and shows that the setter hands out the handler
    // installed above.
    EXPECT_EQ(zv_set_mutex_reaquire_handler(nullptr), count_handler);
    EXPECT_EQ(zv_mutex_destroy(&m), 0);
}

TEST(ZvMutexDeathTest, RelockWithoutHandlerAborts) {
    // This style starts the test program afresh for the child instead of just forking, which
    // matters because a fork copies only the calling thread and may leave locks held by others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, so the mutex needs no clean-up here. The expected text
    // is matched against the child's standard error, where the log therefore has to go.
    EXPECT_DEATH(
        {
            zv_log_init(ZV_LOGTYPE_FILE, "-");
            zv_mutex_t m;
            zv_mutex_init(&m);
            zv_mutex_acquire(&m);
            zv_mutex_acquire(&m);
        },
        "attempt to reacquire non-recursive mutex.  Aborting.");
}

// Two acquires need two releases. After the first one the mutex must still look taken to other
// threads.
TEST(ZvMutex, RecursiveNeedsTwoReleases) {
    zv_mutex_t m;
    ASSERT_EQ(zv_mutex_init_recursive(&m), 0);
    ASSERT_EQ(zv_mutex_acquire(&m), 0);
    ASSERT_EQ(zv_mutex_acquire(&m), 0);
    ASSERT_EQ(zv_mutex_release(&m), 0);
    // Still held by this thread: another thread cannot take it.
    std::atomic<int> other{-1};
    zv_thread_t t;
    // A thread function takes a single pointer, so the mutex and the place for the result travel
    // together. The struct lives on this stack and stays valid because the thread is joined below.
    struct Arg {
        zv_mutex_t *m;
        std::atomic<int> *res;
    } arg{&m, &other};
    ASSERT_EQ(zv_thread_spawn(
                  &t,
                  [](void *p) -> void * {
                      auto *a = static_cast<Arg *>(p);
                      // Uses the raw call to look at the lock without the wrapper's logging. If
                      // the lock is obtained, this same thread has to give it back.
                      int r = pthread_mutex_trylock(a->m);
                      if (r == 0)
                          pthread_mutex_unlock(a->m);
                      a->res->store(r);
                      return nullptr;
                  },
                  &arg),
              0);
    ASSERT_EQ(zv_thread_join(&t), 0);
    EXPECT_EQ(other.load(), EBUSY);
    ASSERT_EQ(zv_mutex_release(&m), 0);
    if (!zvtest::kThreadSanitizer) { // a deliberate misuse that it reports
        EXPECT_EQ(zv_mutex_release(&m), EPERM);
    }
    EXPECT_EQ(zv_mutex_destroy(&m), 0);
}

TEST_F(ZvThreadLog, TryLockHeldElsewhereGivesEbusyAndOneLine) {
    zv_mutex_t *m = nullptr;
    ASSERT_EQ(zv_mutex_create(&m), 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(zv_mutex_acquire(m), 0);
    // Starts at -1, which is neither success nor an errno value, so a thread that did not store
    // its result would be noticed.
    std::atomic<int> res{-1};
    struct Arg {
        zv_mutex_t *m;
        std::atomic<int> *res;
    } arg{m, &res};
    zv_thread_t t;
    ASSERT_EQ(zv_thread_spawn(
                  &t,
                  [](void *p) -> void * {
                      auto *a = static_cast<Arg *>(p);
                      a->res->store(zv_mutex_acquire_nb(a->m));
                      return nullptr;
                  },
                  &arg),
              0);
    ASSERT_EQ(zv_thread_join(&t), 0);
    EXPECT_EQ(res.load(), EBUSY);
    // 16 is EBUSY on Linux. The line is counted before the caller's own failing try below, which
    // could add another.
    EXPECT_EQ(logs_.count("zv_mutex_acquire_nb: err=16"), 1u);
    // Held by the caller itself: refused without waiting or aborting.
    EXPECT_EQ(zv_mutex_acquire_nb(m), EBUSY);
    ASSERT_EQ(zv_mutex_release(m), 0);
    EXPECT_EQ(zv_mutex_acquire_nb(m), 0);
    ASSERT_EQ(zv_mutex_release(m), 0);
    // Dispose clears the caller's pointer, so calling it again on the same variable does nothing.
    zv_mutex_dispose(&m);
    EXPECT_EQ(m, nullptr);
    zv_mutex_dispose(&m); // NULL: nothing
    zv_mutex_dispose(nullptr);
}

// ---- The mutex guard ----

// What pthread_mutex_trylock gives on another thread (the mutex is given back when taken).
int try_elsewhere(zv_mutex_t *m) {
    // The lambda writes to this local by reference, which is sound because the thread is joined
    // before the value is returned. Asking from another thread matters: the owner of a recursive
    // mutex would succeed and hide the hold.
    int r = -1;
    std::thread t([&] {
        r = pthread_mutex_trylock(m);
        if (r == 0)
            pthread_mutex_unlock(m);
    });
    t.join();
    return r;
}

TEST(ZvMutexGuard, HoldsForItsScopeOnEveryWayOut) {
    zv_mutex_t m = ZV_MUTEX_INITIALIZER;
    {
        zv::mutex_guard g(&m);
        EXPECT_TRUE(g.owns_lock());
        EXPECT_EQ(g.error(), 0);
        EXPECT_EQ(try_elsewhere(&m), EBUSY);
        // The guard can be released and locked again inside its scope. Its destructor then has to
        // give back the second hold, which the check after the block confirms.
        EXPECT_EQ(g.unlock(), 0) << "early release";
        EXPECT_EQ(try_elsewhere(&m), 0);
        EXPECT_EQ(g.lock(), 0);
        EXPECT_EQ(try_elsewhere(&m), EBUSY);
    }
    EXPECT_EQ(try_elsewhere(&m), 0);
    try {
        zv::mutex_guard g(&m);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(try_elsewhere(&m), 0) << "given back when an exception leaves the scope";

    // Locked outside the guard, which then takes over the hold without locking again; a second
    // lock by the same thread would be a relock.
    ASSERT_EQ(pthread_mutex_lock(&m), 0);
    { zv::mutex_guard adopted(&m, std::adopt_lock); }
    EXPECT_EQ(try_elsewhere(&m), 0) << "an adopted hold is given back";

    // A guard without a mutex owns nothing, yet reports no error. Code must therefore not read
    // error() == 0 as proof that a lock is held.
    zv::mutex_guard none(nullptr);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.error(), 0);
    EXPECT_EQ(none.unlock(), 0);
}

TEST(ZvMutexGuard, TryLockOnAHeldMutexHoldsNothing) {
    zv_mutex_t m = ZV_MUTEX_INITIALIZER;
    zvtest::LogCapture logs(false);
    // Both results start at values the test does not expect, so a thread that failed to set them
    // cannot pass.
    int result = -1;
    bool owned = true;
    zv::mutex_guard outer(&m);
    std::thread t([&] {
        zv::mutex_guard g(&m, std::try_to_lock);
        result = g.error();
        owned = g.owns_lock();
    });
    t.join();
    EXPECT_EQ(result, EBUSY);
    EXPECT_FALSE(owned);
    EXPECT_TRUE(outer.owns_lock()) << "the failed try gave nothing back";
    // The failed guard's destructor must skip the release; a release by a thread that is not the
    // owner would be logged as a failure.
    EXPECT_EQ(logs.count("zv_mutex_release failed"), 0u);
}

TEST_F(ZvThreadLog, GuardOfARelockLeavesTheOuterHoldAlone) {
    zv_mutex_t m = ZV_MUTEX_INITIALIZER;
    g_handler_calls = 0;
    // Without a handler the inner guard's relock would abort the process instead of reporting
    // EDEADLK.
    zv_set_mutex_reaquire_handler(count_handler);
    {
        zv::mutex_guard outer(&m);
        {
            zv::mutex_guard inner(&m);
            EXPECT_FALSE(inner.owns_lock());
            EXPECT_EQ(inner.error(), EDEADLK);
        }
        EXPECT_EQ(try_elsewhere(&m), EBUSY) << "the inner guard must not release the outer hold";
    }
    EXPECT_EQ(try_elsewhere(&m), 0);
    EXPECT_EQ(g_handler_calls.load(), 1);
    EXPECT_EQ(logs_.count("zv_mutex_release failed"), 0u);
    // Removes the handler again, because the first mutex test expects to find none.
    zv_set_mutex_reaquire_handler(nullptr);
}

// ---- Conditions ----

struct CondFixture {
    zv_mutex_t m;
    zv_cond_t c;
    // Guarded by the mutex above; waiters test it in a loop.
    bool flag = false;
    // The mutex is set up first because the condition keeps a pointer to it. For the same reason
    // the object must stay where it was built. Destruction goes the other way round.
    CondFixture() {
        zv_mutex_init(&m);
        zv_cond_init(&c, &m);
    }
    ~CondFixture() {
        zv_cond_destroy(&c);
        zv_mutex_destroy(&m);
    }
};

TEST(ZvCond, TimedWaitTimesOut) {
    CondFixture f;
    EXPECT_EQ(f.c.mutex, &f.m);
    ASSERT_EQ(zv_mutex_acquire(&f.m), 0);
    auto t0 = std::chrono::steady_clock::now();
    // The mutex must be held on entry. The wait gives it up while blocked and takes it back before
    // returning, also on a timeout, which is why a second wait and the release below are valid.
    EXPECT_EQ(zv_cond_timedwait_ms(&f.c, 150), ETIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - t0;
    // Asks for 140 of the 150 ms, to leave room for differences between clocks.
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    // A relative time of 1500 microseconds, not a point in time.
    struct timeval rel = {0, 1500};
    EXPECT_EQ(zv_cond_timedwait(&f.c, &rel), ETIMEDOUT);
    ASSERT_EQ(zv_mutex_release(&f.m), 0);
}

TEST(ZvCond, UnlimitedWaitEndsWhenSignalled) {
    CondFixture f;
    zv_thread_t t;
    ASSERT_EQ(zv_thread_spawn(
                  &t,
                  [](void *p) -> void * {
                      auto *fx = static_cast<CondFixture *>(p);
                      // Makes it likely that the main thread is already waiting. The test does not
                      // depend on it, since the flag covers a signal that comes first.
                      zv_thread_sleep(50);
                      zv_mutex_acquire(&fx->m);
                      // Set with the mutex held, so the change cannot slip in between the waiter's
                      // test of the flag and its wait.
                      fx->flag = true;
                      zv_cond_signal_all(&fx->c);
                      zv_mutex_release(&fx->m);
                      return nullptr;
                  },
                  &f),
              0);
    ASSERT_EQ(zv_mutex_acquire(&f.m), 0);
    // The loop is needed because a condition wait may wake without a signal. A limit of -1 means
    // no timeout.
    while (!f.flag)
        ASSERT_EQ(zv_cond_timedwait_ms(&f.c, -1), 0);
    ASSERT_EQ(zv_mutex_release(&f.m), 0);
    ASSERT_EQ(zv_thread_join(&t), 0);
}

TEST(ZvCond, InitRefusesNull) {
    zv_cond_t c;
    EXPECT_EQ(zv_cond_init(&c, nullptr), EINVAL);
    zv_mutex_t m;
    EXPECT_EQ(zv_cond_init(nullptr, &m), EINVAL);
}

// ---- Threads ----

void *gate_thread(void *p) {
    // The gate holds 0 while the thread must wait, 1 to let it go, and 2 once it has passed. After
    // storing 2 the thread no longer touches it, so the owner may then drop it.
    auto *gate = static_cast<std::atomic<int> *>(p);
    while (gate->load() == 0)
        zv_thread_sleep(1);
    gate->store(2);
    return nullptr;
}

TEST(ZvThread, AliveFollowsTheThreadsLife) {
    std::atomic<int> gate{0};
    zv_thread_t t;
    ASSERT_EQ(zv_thread_spawn(&t, gate_thread, &gate), 0);
    // The closed gate keeps the thread running, so this check does not race with its end.
    EXPECT_EQ(zv_thread_alive(&t), 1);
    // The id is the thread handle itself, converted to an integer.
    EXPECT_EQ(zv_thread_getid(&t), (uint64_t)t);
    gate.store(1);
    ASSERT_EQ(zv_thread_join(&t), 0);
    // Safe on a joined handle, and reports it ended.
    EXPECT_EQ(zv_thread_alive(&t), 0);

    zv_thread_t self = zv_thread_self();
    EXPECT_EQ(zv_thread_alive(&self), 1);
    EXPECT_EQ(zv_thread_alive(nullptr), 0);
    EXPECT_EQ(zv_thread_getid(nullptr), 0u);
}

TEST(ZvThread, AliveIsZeroAfterThreadExit) {
    zv_thread_t t;
    // The thread ends through the exit call instead of a return, so the lambda has to state its
    // return type.
    ASSERT_EQ(zv_thread_spawn(
                  &t, [](void *) -> void * { zv_thread_exit(7); }, nullptr),
              0);
    ASSERT_EQ(zv_thread_join(&t), 0);
    EXPECT_EQ(zv_thread_alive(&t), 0);
}

TEST(ZvThread, DetachedThreadCannotBeJoined) {
    std::atomic<int> gate{0};
    // Without a place for the handle the thread cannot be joined, so the gate's value 2 is the
    // sign that it ran. The loop below waits for that for at most 5000 rounds of 1 ms.
    ASSERT_EQ(zv_thread_spawn(nullptr, gate_thread, &gate), 0);
    gate.store(1);
    for (int i = 0; i < 5000 && gate.load() != 2; i++)
        zv_thread_sleep(1);
    EXPECT_EQ(gate.load(), 2);
}

// Filled in by the probe thread and read by the test after the join, so it needs no lock.
struct StackProbe {
    size_t stack = 0;
    // Starts at -1 so that a failed attribute query is not taken for the joinable state.
    int detached = -1;
    char name[16] = {};
};

void *probe_thread(void *p) {
    auto *sp = static_cast<StackProbe *>(p);
    pthread_attr_t attr;
    // Reads the attributes the running thread really has, not those asked for. A successful call
    // may allocate memory, hence the destroy.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &sp->stack);
        pthread_attr_getdetachstate(&attr, &sp->detached);
        pthread_attr_destroy(&attr);
    }
    // The name has 26 characters, and Linux keeps 15 plus the terminator. The system call refuses
    // longer names, so the wrapper has to cut it to "zv-probe-name-t".
    zv_thread_setname("zv-probe-name-that-is-long");
    pthread_getname_np(pthread_self(), sp->name, sizeof(sp->name));
    return nullptr;
}

TEST(ZvThread, JoinableThreadKeepsDefaultStackAndTakesName) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    size_t def = 0;
    pthread_attr_getstacksize(&attr, &def);
    pthread_attr_destroy(&attr);

    StackProbe sp;
    zv_thread_t t;
    ASSERT_EQ(zv_thread_spawn(&t, probe_thread, &sp), 0);
    ASSERT_EQ(zv_thread_join(&t), 0);
    EXPECT_EQ(sp.detached, PTHREAD_CREATE_JOINABLE);
    // The expected size is the larger of the system default and the library's minimum. The
    // comparison allows more, since the system may round up.
    EXPECT_GE(sp.stack, def < ZV_THREAD_MIN_STACK ? (size_t)ZV_THREAD_MIN_STACK : def);
    EXPECT_STREQ(sp.name, "zv-probe-name-t");
}

TEST(ZvThread, SpawnRefusesNullFunction) {
    zv_thread_t t;
    EXPECT_EQ(zv_thread_spawn(&t, nullptr, nullptr), EINVAL);
    EXPECT_EQ(zv_thread_join(nullptr), EINVAL);
    EXPECT_EQ(zv_thread_setname(nullptr), EINVAL);
}

TEST(ZvThread, SleepWaitsAtLeastTheTime) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zv_thread_sleep(20), 0);
    // Checks one millisecond less than requested, to tolerate rounding between clocks.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(19));
}

// ---- Counters ----

TEST(ZvAtomic, OperationsAndResults) {
    zv_atomic_t c;
    EXPECT_EQ(zv_atomic_init(nullptr, 0), EINVAL);
    ASSERT_EQ(zv_atomic_init(&c, 10), 0);
    EXPECT_EQ(zv_atomic_inc(&c), 11);
    EXPECT_EQ(zv_atomic_dec(&c), 10);
    EXPECT_EQ(zv_atomic_add(&c, 5), 15);
    // 15 - 20 gives -5: the counter is signed and does not stop at zero.
    EXPECT_EQ(zv_atomic_sub(&c, 20), -5);
    EXPECT_EQ(zv_atomic_write(&c, 42), -5); // the old value
    EXPECT_EQ(zv_atomic_read(&c), 42);
    EXPECT_EQ(zv_atomic_val(&c), 42);

    zv_mutex_t m;
    zv_mutex_init(&m);
    // This second family works on a plain integer, protected by a mutex that the caller supplies,
    // so users of the same variable must pass the same mutex.
    int64_t v = 1;
    EXPECT_EQ(zv_atomically_inc(&m, &v), 2);
    EXPECT_EQ(zv_atomically_dec(&m, &v), 1);
    EXPECT_EQ(zv_atomically_add(&m, &v, 9), 10);
    EXPECT_EQ(zv_atomically_sub(&m, &v, 3), 7);
    EXPECT_EQ(zv_atomically_write(&m, &v, 99), 99); // the new value
    EXPECT_EQ(v, 99);
    zv_mutex_destroy(&m);
    EXPECT_EQ(zv_atomic_fini(&c), 0);
}

TEST(ZvAtomic, ConcurrentIncrementsAreNotLost) {
    zv_atomic_t c;
    ASSERT_EQ(zv_atomic_init(&c, 0), 0);
    constexpr int kThreads = 4, kIters = 5000;
    zv_thread_t t[kThreads];
    for (auto &th : t)
        ASSERT_EQ(zv_thread_spawn(
                      &th,
                      [](void *p) -> void * {
                          // Four threads increment one counter with nothing else to order them; a
                          // lost update would leave the sum below 4 * 5000 = 20000.
                          for (int i = 0; i < kIters; i++)
                              zv_atomic_inc(static_cast<zv_atomic_t *>(p));
                          return nullptr;
                      },
                      &c),
                  0);
    for (auto &th : t)
        ASSERT_EQ(zv_thread_join(&th), 0);
    EXPECT_EQ(zv_atomic_read(&c), (int64_t)kThreads * kIters);
    zv_atomic_fini(&c);
}

} // namespace

/*
 * Checks blocking and error behaviour of the locking layer against real kernel objects: counted
 * semaphores, read-write locks with their scope guards, mutexes shared between processes by name,
 * and the counted start and stop of crypto-library locking. Contention comes from real threads
 * and, for named mutexes, a forked child, so timing checks use wide bounds. Semaphore and
 * read-write lock tests own their objects, while the fixture for named mutexes collects ids
 * because System V semaphores stay in the system after the process ends. Threads are joined before
 * the objects they use are disposed.
 */
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "zv_errors.h"
#include "zv_sync.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, on a clock that never steps back, so changing the system time
// cannot upset the bounds.
int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Looks inside the wrapper at the POSIX semaphore. If the read fails the result stays -1, which
// matches no count a test expects.
int sem_value(zv_sem_t *sem) {
    int v = -1;
    sem_getvalue(&sem->sem, &v);
    return v;
}

// A semaphore from zv_sem_create, disposed at scope end.
struct SemGuard {
    zv_sem_t *s = nullptr;
    // Runs on the early return of a failed ASSERT as well. If creation left the pointer null,
    // dispose has nothing to do.
    ~SemGuard() { zv_sem_dispose(&s); }
};

// ---- Semaphores -------------------------------------------------------------

TEST(ZvSem, CountsUnits) {
    // The count goes 2, 1, 0, then the third take fails with EAGAIN. One post brings it to 1, and
    // asking for zero units must succeed without changing that.
    SemGuard g;
    ASSERT_EQ(zv_sem_create(&g.s, 2), 0);
    EXPECT_EQ(zv_sem_trywait(g.s, 0), 0);
    EXPECT_EQ(zv_sem_wait(g.s), 0);
    EXPECT_EQ(zv_sem_trywait(g.s, 0), EAGAIN);
    EXPECT_EQ(zv_sem_post(g.s), 0);
    EXPECT_EQ(sem_value(g.s), 1);
    EXPECT_EQ(zv_sem_ntrywait(g.s, 0, 0), 0) << "no unit asked for";
    EXPECT_EQ(sem_value(g.s), 1);
}

TEST(ZvSem, LifecycleAndBadArguments) {
    // Zeroed but not initialised: calls must answer EINVAL, the same as after destroy, rather than
    // work on a semaphore that is not there.
    zv_sem_t sem{};
    EXPECT_EQ(zv_sem_post(&sem), EINVAL) << "never initialised";
    ASSERT_EQ(zv_sem_init(&sem, 0), 0);
    EXPECT_EQ(zv_sem_destroy(&sem), 0);
    EXPECT_EQ(zv_sem_post(&sem), EINVAL) << "destroyed";
    EXPECT_EQ(zv_sem_wait(&sem), EINVAL);
    EXPECT_EQ(zv_sem_trywait(&sem, 0), EINVAL);
    EXPECT_EQ(zv_sem_ntrywait(&sem, 1, 0), EINVAL);
    EXPECT_EQ(zv_sem_destroy(&sem), EINVAL);
    EXPECT_EQ(zv_sem_init(nullptr, 0), EINVAL);
    // The cast comes before the addition so that the sum is computed unsigned. In int, adding 1 to
    // the largest value could overflow.
    EXPECT_EQ(zv_sem_init(&sem, static_cast<unsigned int>(SEM_VALUE_MAX) + 1u), EINVAL);
    EXPECT_EQ(zv_sem_create(nullptr, 0), EINVAL);

    zv_sem_t *s = nullptr;
    ASSERT_EQ(zv_sem_create(&s, 1), 0);
    zv_sem_dispose(&s);
    EXPECT_EQ(s, nullptr);
    zv_sem_dispose(&s); // nothing for a cleared pointer
    zv_sem_dispose(nullptr);
}

TEST(ZvSem, TrywaitPollsUntilItsLimit) {
    SemGuard g;
    ASSERT_EQ(zv_sem_create(&g.s, 0), 0);
    EXPECT_EQ(zv_sem_trywait(g.s, 499), EAGAIN) << "below one polling interval: a single try";
    // 1200 ms: two pauses of 500 ms.
    auto t0 = Clock::now();
    EXPECT_EQ(zv_sem_trywait(g.s, 1200), EAGAIN);
    // 1200 ms holds two whole 500 ms pauses, so about 1000 ms must pass; 10 ms are allowed for
    // rounding. The upper bound is loose for busy machines.
    EXPECT_GE(ms_since(t0), 990);
    EXPECT_LT(ms_since(t0), 10000);
}

TEST(ZvSem, TrywaitTakesAUnitPostedDuringItsPauses) {
    SemGuard g;
    ASSERT_EQ(zv_sem_create(&g.s, 0), 0);
    // The unit arrives after 100 ms, normally once the first try has already failed, so a later
    // try has to find it. The 30 second limit is only headroom.
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        zv_sem_post(g.s);
    });
    // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
    // ends the whole program.
    EXPECT_EQ(zv_sem_trywait(g.s, 30000), 0);
    poster.join();
}

TEST(ZvSem, NtrywaitKeepsUnitsTakenBeforeTheLimit) {
    SemGuard g;
    ASSERT_EQ(zv_sem_create(&g.s, 2), 0);
    auto t0 = Clock::now();
    // Two of the three units are free and are taken; the wait is for the third. On EAGAIN those
    // two are not given back, so a caller cannot treat the timeout as if nothing had happened.
    EXPECT_EQ(zv_sem_ntrywait(g.s, 3, 1000), EAGAIN);
    EXPECT_GE(ms_since(t0), 490);
    EXPECT_EQ(sem_value(g.s), 0) << "the two free units were taken";

    ASSERT_EQ(zv_sem_post(g.s), 0);
    ASSERT_EQ(zv_sem_post(g.s), 0);
    ASSERT_EQ(zv_sem_post(g.s), 0);
    // Needs all three new units. Were the two from the failed call still credited, this call would
    // take one and leave a count of 2 instead of 0.
    EXPECT_EQ(zv_sem_ntrywait(g.s, 3, 1000), 0);
    EXPECT_EQ(sem_value(g.s), 0);
}

// Producers post one unit per item, consumers wait for them: every unit is
// taken exactly once.
TEST(ZvSem, HandsUnitsBetweenThreads) {
    SemGuard g;
    ASSERT_EQ(zv_sem_create(&g.s, 0), 0);
    constexpr int kPerThread = 5000;
    // Atomic because three consumers add to it at once; the semaphore counts units but does not
    // keep the consumers apart.
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++) {
        threads.emplace_back([&] {
            for (int k = 0; k < kPerThread; k++)
                zv_sem_post(g.s);
        });
        threads.emplace_back([&] {
            for (int k = 0; k < kPerThread; k++)
                if (zv_sem_wait(g.s) == 0)
                    taken++;
        });
    }
    // The joins can finish only because posts and waits balance: 3 * 5000 of each. A lost unit
    // would leave a consumer blocked and the test hanging, not failing.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(taken, 3 * kPerThread);
    EXPECT_EQ(sem_value(g.s), 0);
}

// ---- Read-write locks -------------------------------------------------------

TEST(ZvRwlock, ReadersShareWritersExclude) {
    zv_rwlock_t *lock = nullptr;
    ASSERT_EQ(zv_rwlock_create(&lock), 0);
    ASSERT_EQ(zv_rwlock_read_acquire(lock), 0);
    ASSERT_EQ(zv_rwlock_read_acquire(lock), 0) << "two readers at once";
    // The try form reports EBUSY at once, where a blocking write request from the thread holding
    // the read locks could never be granted.
    EXPECT_EQ(pthread_rwlock_trywrlock(lock), EBUSY);
    EXPECT_EQ(zv_rwlock_read_release(lock), 0);
    EXPECT_EQ(zv_rwlock_read_release(lock), 0);

    // Writers increment a plain counter; readers check it never moves under them.
    int64_t counter = 0;
    // Readers hold the lock together, so they may count at the same moment and need an atomic. The
    // counter itself is plain on purpose: only the lock protects it.
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++) {
        threads.emplace_back([&] {
            for (int k = 0; k < 2000; k++) {
                zv_rwlock_write_acquire(lock);
                counter++;
                zv_rwlock_write_release(lock);
            }
        });
        threads.emplace_back([&] {
            for (int k = 0; k < 2000; k++) {
                zv_rwlock_read_acquire(lock);
                int64_t a = counter;
                // Invites a writer to run between the two reads, which makes a lock that fails to
                // exclude more likely to show.
                std::this_thread::yield();
                if (counter != a)
                    torn++;
                zv_rwlock_read_release(lock);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    // 3 writers * 2000 steps. Reading without the lock is fine here since all threads have been
    // joined.
    EXPECT_EQ(counter, 6000);
    EXPECT_EQ(torn, 0);

    zv_rwlock_dispose(&lock);
    EXPECT_EQ(lock, nullptr);
    zv_rwlock_dispose(&lock);
    EXPECT_EQ(zv_rwlock_create(nullptr), EINVAL);
    EXPECT_EQ(zv_rwlock_read_acquire(nullptr), EINVAL);
    EXPECT_EQ(zv_rwlock_write_acquire(nullptr), EINVAL);
}

TEST(ZvRwlockGuard, ReadersShareAndAWriterExcludesForTheScope) {
    zv_rwlock_t *lock = nullptr;
    ASSERT_EQ(zv_rwlock_create(&lock), 0);
    // What another thread's try gives: 0 when it got the lock (given back at once).
    auto other = [&](bool write) {
        // The try runs on a thread of its own, because the question is what somebody other than
        // the holder gets. That thread also unlocks, as the one that locked must. The join
        // completes before r is read.
        int r = -1;
        std::thread t([&] {
            r = write ? pthread_rwlock_trywrlock(lock) : pthread_rwlock_tryrdlock(lock);
            if (r == 0)
                pthread_rwlock_unlock(lock);
        });
        t.join();
        return r;
    };
    {
        zv::read_guard r(lock);
        ASSERT_TRUE(r.owns_lock());
        EXPECT_EQ(other(false), 0) << "readers share";
        EXPECT_EQ(other(true), EBUSY);
    }
    EXPECT_EQ(other(true), 0);
    {
        zv::write_guard w(lock);
        ASSERT_TRUE(w.owns_lock());
        EXPECT_EQ(other(false), EBUSY);
        // Released early and taken again inside the scope. The guard must follow both steps, so
        // that its destructor releases exactly the hold taken last.
        EXPECT_EQ(w.unlock(), 0);
        EXPECT_EQ(other(false), 0);
        EXPECT_EQ(w.lock(), 0);
        EXPECT_EQ(other(true), EBUSY);
    }
    EXPECT_EQ(other(true), 0);

    // A guard without a lock owns nothing, yet this does not count as an error.
    zv::write_guard none(nullptr);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.error(), 0);
    zv_rwlock_dispose(&lock);
}

// ---- Named mutexes ----------------------------------------------------------

// Ids opened in a test, removed from the system at the end.
class NamedMutexTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too. An id opened twice is listed twice; the result of its second
    // removal is ignored.
    void TearDown() override {
        for (int id : ids_)
            zv_named_mutex_force_destroy(id);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
    int open(const std::string &name) {
        int id = 0;
        EXPECT_EQ(zv_named_mutex_init(&id, name.c_str()), 0) << name;
        ids_.push_back(id);
        return id;
    }
    std::vector<int> ids_;
    zvtest::TempDir dir_;
};

TEST_F(NamedMutexTest, AcquireAndRelease) {
    dir_.write("lock", "");
    int id = open(dir_.join("lock"));
    EXPECT_EQ(zv_named_mutex_acquire_nb(id), 0);
    // Not recursive: the holder itself is refused a second hold.
    EXPECT_EQ(zv_named_mutex_acquire_nb(id), EAGAIN);
    EXPECT_EQ(zv_named_mutex_release(id), 0);
    EXPECT_EQ(zv_named_mutex_acquire(id), 0);
    EXPECT_EQ(zv_named_mutex_release(id), 0);
    EXPECT_EQ(zv_named_mutex_destroy(id), 0);
    EXPECT_EQ(zv_named_mutex_acquire_nb(id), 0) << "destroy leaves the mutex in the system";
    EXPECT_EQ(zv_named_mutex_release(id), 0);
}

TEST_F(NamedMutexTest, OnlyItsOwnerMayUseIt) {
    int id = open(dir_.path());
    struct semid_ds ds {};
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    // The mask keeps the nine permission bits: read and write for the owner, nothing for group and
    // others.
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
}

// Opening an existing mutex must not release a hold already taken.
TEST_F(NamedMutexTest, OpeningAgainKeepsAHoldInForce) {
    dir_.write("lock", "");
    int id = open(dir_.join("lock"));
    ASSERT_EQ(zv_named_mutex_acquire(id), 0);
    int again = open(dir_.join("lock"));
    EXPECT_EQ(again, id);
    EXPECT_EQ(zv_named_mutex_acquire_nb(again), EAGAIN);
    EXPECT_EQ(zv_named_mutex_release(id), 0);
}

// Another process opening the same name shares the mutex, cannot take it
// while this process holds it, and its own hold ends with it.
TEST_F(NamedMutexTest, SharedAcrossProcesses) {
    dir_.write("lock", "");
    const std::string name = dir_.join("lock");
    int id = open(name);
    ASSERT_EQ(zv_named_mutex_acquire(id), 0);

    // One pipe per direction fixes the order: the child reports while the parent still holds the
    // mutex, the parent releases it, then sends the go byte.
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Child: report what it sees, then take the mutex once the parent lets go.
        int cid = -1;
        char code = 0;
        // Results are gathered as bits because a failed EXPECT in the child would not reach the
        // parent's test run. Both failures together give 3.
        if (zv_named_local_mutex_init(&cid, name.c_str()) != 0 || cid != id)
            code |= 1;
        if (zv_named_mutex_acquire_nb(cid) != EAGAIN)
            code |= 2;
        // Exit codes 10, 11 and 12 tell which step failed. _exit skips destructors and exit
        // handlers, so the child does not clean up what belongs to the parent.
        if (write(from_child[1], &code, 1) != 1)
            _exit(10);
        char go;
        if (read(to_child[0], &go, 1) != 1)
            _exit(11);
        if (zv_named_mutex_acquire(cid) != 0)
            _exit(12);
        _exit(0); // dies holding it: the system gives it back
    }
    char code = -1;
    ASSERT_EQ(read(from_child[0], &code, 1), 1);
    EXPECT_EQ(code, 0) << "bit 1: other id, bit 2: the child could take a held mutex";
    ASSERT_EQ(zv_named_mutex_release(id), 0);
    char go = 1;
    ASSERT_EQ(write(to_child[1], &go, 1), 1);
    int status = 0;
    // The child must be gone before the next try, since its hold is given back only as it exits.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(zv_named_mutex_acquire_nb(id), 0) << "released when its holder died";
    EXPECT_EQ(zv_named_mutex_release(id), 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
        close(fd);
}

TEST_F(NamedMutexTest, NamesThatAreNoPathAreFolded) {
    // The process id keeps test runs going on at the same time from sharing a mutex.
    const std::string name = "zv-named-mutex-test-" + std::to_string(getpid());
    int a = open(name);
    int b = open(name);
    EXPECT_EQ(a, b);
    struct semid_ds ds {};
    ASSERT_EQ(semctl(a, 0, IPC_STAT, &ds), 0);
    uint8_t key[4] = {0, 0, 0, 0};
    // Every fourth byte is XORed into the same slot, the first slot being the lowest byte of the
    // key. For "abcde", slot 0 is 0x61 ^ 0x65 = 0x04, giving 0x64636204.
    for (size_t i = 0; i < name.size(); i++)
        key[i % 4] ^= static_cast<uint8_t>(name[i]);
    // The top byte is widened to unsigned first; as a promoted int, a value from 0x80 up would be
    // shifted into the sign bit.
    uint32_t want = key[0] | key[1] << 8 | key[2] << 16 | static_cast<uint32_t>(key[3]) << 24;
    EXPECT_EQ(static_cast<uint32_t>(ds.sem_perm.__key), want);

    // The empty name gives a new private mutex every time.
    int p = open("");
    int q = open("");
    EXPECT_NE(p, q);
}

TEST_F(NamedMutexTest, RemovedMutexIsGone) {
    int id = open(dir_.path());
    // The test removes the mutex itself, so TearDown must not try the same id again.
    ids_.clear();
    EXPECT_EQ(zv_named_mutex_force_destroy(id), 0);
    EXPECT_NE(zv_named_mutex_acquire_nb(id), 0);
    EXPECT_NE(zv_named_mutex_force_destroy(id), 0);
    int out = 5;
    EXPECT_EQ(zv_named_mutex_init(&out, nullptr), EINVAL);
    EXPECT_EQ(zv_named_mutex_init(nullptr, "x"), EINVAL);
}

// ---- Crypto-library locking -------------------------------------------------

TEST(ZvOpensslLocking, StartsAndStopsAreCounted) {
    // The calls take no handle, so the count belongs to the whole process. This line needs it at
    // zero, and the balanced stops below leave it there.
    EXPECT_EQ(zv_openssl_locking_fini(), EEND) << "stop without start";
    EXPECT_EQ(zv_openssl_locking_init(), 0);
    EXPECT_EQ(zv_openssl_locking_init(), 0);
    EXPECT_EQ(zv_openssl_locking_count(), 2u);
    EXPECT_EQ(zv_openssl_locking_fini(), 0);
    EXPECT_EQ(zv_openssl_locking_count(), 1u);
    EXPECT_EQ(zv_openssl_locking_fini(), 0);
    EXPECT_EQ(zv_openssl_locking_count(), 0u);
    EXPECT_EQ(zv_openssl_locking_fini(), EEND);
}

} // namespace

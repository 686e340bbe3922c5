/*
 * zv_sync.cpp - semaphores, read-write locks, named mutexes and the crypto
 * library's lock set.
 */
#include "zv_sync.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <atomic>

#include "zv_errors.h"
#include "zv_log.h"

namespace {

// The valid flag is set only after sem_init succeeds and cleared by zv_sem_destroy, so a destroyed
// semaphore is answered with EINVAL instead of reaching the system call.
bool usable(const zv_sem_t *sem) {
    return sem != nullptr && sem->valid;
}

/* Sleeps one polling interval; false when a signal cut it short. */
bool poll_pause() {
    struct timespec ts;
    // Split into seconds and a remainder because nanosleep rejects a nanosecond part of a full
    // second or more.
    ts.tv_sec = ZV_SEM_POLL_MS / 1000;
    ts.tv_nsec = static_cast<long>(ZV_SEM_POLL_MS % 1000) * 1000000L;
    return nanosleep(&ts, nullptr) == 0;
}

/*
 * One try, then one more after each of |polls| pauses. Returns 0, EAGAIN,
 * or another error (logged).
 */
int poll_take(zv_sem_t *sem, uint64_t polls) {
    for (;;) {
        if (sem_trywait(&sem->sem) == 0)
            return 0;
        int err = errno;
        // An interrupted try is repeated at once and does not use up a poll.
        if (err == EINTR)
            continue;
        if (err != EAGAIN) {
            zv_log("zv_sem_trywait failed, err=%d", err);
            return err;
        }
        // With polls at 2 there are three tries and two pauses. A signal during a pause ends the
        // wait early, and the caller sees the same EAGAIN as for a timeout.
        if (polls == 0 || !poll_pause())
            return EAGAIN;
        polls--;
    }
}

int monotonic_ms(uint64_t *out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return errno;
    *out = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    return 0;
}

/* Named-mutex key of a name that is not an existing path. */
key_t fold_name(const char *name) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    // Bytes four places apart share one key byte: for "abcde" the first is 'a' xor 'e', 0x04, and
    // the key becomes 0x64636204.
    for (size_t i = 0; name[i] != '\0'; i++)
        bytes[i % 4] ^= static_cast<uint8_t>(name[i]);
    uint32_t key = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                   static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return static_cast<key_t>(key);
}

/* semop on the single semaphore of set |id|, restarted after signals when waiting. */
int named_op(int id, short delta, short flags) {
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = flags;
    for (;;) {
        if (semop(id, &op, 1) == 0)
            return 0;
        int err = errno;
        // A waiting call starts over after a signal; a call with IPC_NOWAIT hands EINTR back to
        // its caller.
        if (err != EINTR || (flags & IPC_NOWAIT))
            return err;
    }
}

/*
 * Waits (at most about a second) until the creator of set |id| has given it
 * its first unit: the set exists from semget on, but starts at 0 and its
 * last-operation time stays 0 until the first semop.
 */
void wait_initialised(int id) {
    // 100 rounds of 10 ms. Nothing is reported back: the caller goes on in the same way after a
    // timeout, a semctl error or success.
    for (int i = 0; i < 100; i++) {
        struct semid_ds ds;
        memset(&ds, 0, sizeof(ds));
        if (semctl(id, 0, IPC_STAT, &ds) != 0 || ds.sem_otime != 0)
            return;
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

// Number of starts not yet matched by a stop. Atomic, so the calls below need no lock of their
// own.
std::atomic<uint64_t> g_openssl_starts{0};

} // namespace

extern "C" {

/* ---- Semaphores ---- */

int zv_sem_init(zv_sem_t *sem, unsigned int value) {
    if (sem == nullptr)
        return EINVAL;
    // Cleared first, so that a failed init leaves a semaphore the other calls reject.
    sem->valid = 0;
    if (value > static_cast<unsigned int>(SEM_VALUE_MAX))
        return EINVAL;
    // The 0 makes the semaphore private to the threads of this process.
    if (sem_init(&sem->sem, 0, value) != 0) {
        int err = errno;
        zv_err("zv_sem_init failed, err=%d", err);
        return err;
    }
    sem->valid = 1;
    return 0;
}

int zv_sem_create(zv_sem_t **out, unsigned int value) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    auto *sem = static_cast<zv_sem_t *>(calloc(1, sizeof(zv_sem_t)));
    if (sem == nullptr)
        return ENOMEM;
    int rc = zv_sem_init(sem, value);
    if (rc != 0) {
        free(sem);
        return rc;
    }
    *out = sem;
    return 0;
}

// The flag falls only after sem_destroy succeeds; on an error the semaphore still counts as
// usable. No thread may be waiting on it.
int zv_sem_destroy(zv_sem_t *sem) {
    if (!usable(sem))
        return EINVAL;
    if (sem_destroy(&sem->sem) != 0) {
        int err = errno;
        zv_err("zv_sem_destroy failed, err=%d", err);
        return err;
    }
    sem->valid = 0;
    return 0;
}

void zv_sem_dispose(zv_sem_t **psem) {
    if (psem == nullptr || *psem == nullptr)
        return;
    // A semaphore already taken down with zv_sem_destroy skips this step and only has its memory
    // freed. The pointer must come from the heap, as from zv_sem_create.
    if ((*psem)->valid)
        zv_sem_destroy(*psem);
    free(*psem);
    *psem = nullptr;
}

int zv_sem_post(zv_sem_t *sem) {
    if (!usable(sem))
        return EINVAL;
    if (sem_post(&sem->sem) != 0) {
        int err = errno;
        zv_err("zv_sem_post failed, err=%d", err);
        return err;
    }
    return 0;
}

int zv_sem_wait(zv_sem_t *sem) {
    if (!usable(sem))
        return EINVAL;
    while (sem_wait(&sem->sem) != 0) {
        int err = errno;
        if (err == EINTR)
            continue;
        zv_err("zv_sem_wait failed, err=%d", err);
        return err;
    }
    return 0;
}

int zv_sem_trywait(zv_sem_t *sem, uint32_t ms) {
    if (!usable(sem))
        return EINVAL;
    // The division rounds down, so a limit shorter than one polling interval means a single try
    // without a pause.
    return poll_take(sem, ms / ZV_SEM_POLL_MS);
}

// Takes the units one by one under a common time limit, giving each poll_take only the time still
// left. With ms 500 and 120 ms gone, the next unit may poll for 380 ms.
int zv_sem_ntrywait(zv_sem_t *sem, uint32_t count, uint32_t ms) {
    if (!usable(sem))
        return EINVAL;
    /* Elapsed time is measured on the monotonic clock: a clock change must not stretch the limit.
     */
    uint64_t start = 0;
    int rc = monotonic_ms(&start);
    if (rc != 0) {
        zv_err("zv_sem_ntrywait get current time failed, err%d", rc);
        return rc;
    }
    for (uint32_t taken = 0; taken < count; taken++) {
        uint64_t now = 0;
        rc = monotonic_ms(&now);
        if (rc != 0) {
            zv_err("zv_sem_ntrywait get time diff failed, err%d", rc);
            return rc;
        }
        uint64_t elapsed = now - start;
        // Also keeps the subtraction below from wrapping. With ms 0 and a non-zero count this
        // returns before any try, unlike zv_sem_trywait.
        if (elapsed >= ms)
            return EAGAIN;
        rc = poll_take(sem, (ms - elapsed) / ZV_SEM_POLL_MS);
        if (rc != 0)
            return rc;
    }
    return 0;
}

/* ---- Read-write locks ---- */

int zv_rwlock_create(zv_rwlock_t **out) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    auto *lock = static_cast<zv_rwlock_t *>(calloc(1, sizeof(zv_rwlock_t)));
    if (lock == nullptr)
        return ENOMEM;
    // The pthread calls return their error number directly, so errno is not consulted here or in
    // the lock functions below.
    int rc = pthread_rwlock_init(lock, nullptr);
    if (rc != 0) {
        free(lock);
        return rc;
    }
    *out = lock;
    return 0;
}

// No thread may hold or wait for the lock at this point. Only the caller's pointer is cleared;
// other copies of it dangle.
void zv_rwlock_dispose(zv_rwlock_t **plock) {
    if (plock == nullptr || *plock == nullptr)
        return;
    pthread_rwlock_destroy(*plock);
    free(*plock);
    *plock = nullptr;
}

int zv_rwlock_read_acquire(zv_rwlock_t *lock) {
    return lock != nullptr ? pthread_rwlock_rdlock(lock) : EINVAL;
}

// pthread_rwlock_unlock gives up whichever mode the calling thread holds, so both release
// functions make the same call.
int zv_rwlock_read_release(zv_rwlock_t *lock) {
    return lock != nullptr ? pthread_rwlock_unlock(lock) : EINVAL;
}

int zv_rwlock_write_acquire(zv_rwlock_t *lock) {
    return lock != nullptr ? pthread_rwlock_wrlock(lock) : EINVAL;
}

int zv_rwlock_write_release(zv_rwlock_t *lock) {
    return lock != nullptr ? pthread_rwlock_unlock(lock) : EINVAL;
}

/* ---- Named mutexes ---- */

int zv_named_mutex_init(int *id, const char *name) {
    if (id == nullptr || name == nullptr)
        return EINVAL;
    *id = -1;
    // ftok builds the key from the identity of an existing file, not from the spelling of its
    // path, and returns -1 when the file cannot be examined. Processes must therefore agree on
    // whether the path exists to reach the same set.
    key_t key = ftok(name, 1);
    if (key == static_cast<key_t>(-1))
        key = fold_name(name);

    /*
     * Only the process that creates the set gives it its unit. Resetting an
     * existing set would hand a second holder a mutex someone else holds.
     */
    int set = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    // The semop below does two jobs: it adds the unit and sets the last-operation time that other
    // processes watch in wait_initialised. If it fails, the set is removed so that a later call
    // can create it anew.
    if (set >= 0) {
        /* No undo: the unit must outlive its creator. */
        int rc = named_op(set, 1, 0);
        if (rc != 0) {
            semctl(set, 0, IPC_RMID);
            return rc;
        }
        *id = set;
        return 0;
    }
    // EEXIST alone means that another process made the set first; other errors end the call with
    // the id still -1.
    if (errno != EEXIST)
        return errno;
    // Opened without IPC_CREAT: if the set has been removed in between, this fails rather than
    // making one without a unit.
    set = semget(key, 1, 0);
    if (set < 0)
        return errno;
    wait_initialised(set);
    *id = set;
    return 0;
}

// The same kernel object as above, so other processes using the same name share this mutex too.
int zv_named_local_mutex_init(int *id, const char *name) {
    return zv_named_mutex_init(id, name);
}

// SEM_UNDO makes the kernel give the unit back if the process ends while holding it.
int zv_named_mutex_acquire(int id) {
    return named_op(id, -1, SEM_UNDO);
}

// Returns EAGAIN at once when another holder has the unit.
int zv_named_mutex_acquire_nb(int id) {
    return named_op(id, -1, SEM_UNDO | IPC_NOWAIT);
}

// SEM_UNDO here cancels the adjustment recorded by the acquire; without it the kernel would add a
// second unit at process exit. Each release must pair with one acquire in the same process.
int zv_named_mutex_release(int id) {
    return named_op(id, 1, SEM_UNDO);
}

// The set stays in the kernel for other processes; zv_named_mutex_force_destroy is what removes
// it.
int zv_named_mutex_destroy(int id) {
    (void)id;
    return 0;
}

// Removal takes effect at once for all processes: blocked acquires wake up and return EIDRM.
int zv_named_mutex_force_destroy(int id) {
    if (semctl(id, 0, IPC_RMID) != 0)
        return errno;
    return 0;
}

/* ---- Crypto-library locking ---- */

int zv_openssl_locking_init(void) {
    // The incremented value is taken in one atomic step, so of several threads starting together
    // just one sees 1 and logs.
    uint64_t starts = ++g_openssl_starts;
    if (starts == 1 && zv_dbg_level() > 0)
        zv_dbg("Open SSL locking successfully started (Lock count: %d)", 0);
    return 0;
}

// Lowers the count with a compare-and-swap loop. With a count of 1 and two threads stopping at
// once, one succeeds, while the other's failed exchange reloads 0 and returns EEND; a plain
// decrement would wrap the unsigned count.
int zv_openssl_locking_fini(void) {
    uint64_t starts = g_openssl_starts.load();
    do {
        if (starts == 0) {
            if (zv_dbg_level() > 0)
                zv_dbg("Attempt made to stop OpenSSL locking before it has started");
            return EEND;
        }
    } while (!g_openssl_starts.compare_exchange_weak(starts, starts - 1));
    // After a successful exchange starts still holds the old value, so starts - 1 is what remains.
    if (starts - 1 > 0) {
        if (zv_dbg_level() > 1)
            zv_dbg("OpenSSL locking release waiting for %zu more calls",
                   static_cast<size_t>(starts - 1));
        return 0;
    }
    if (zv_dbg_level() > 0) {
        zv_dbg("Stopping OpenSSL locking");
        zv_dbg("OpenSSL locking stopped");
    }
    return 0;
}

// A snapshot: other threads may change the count before the caller uses it.
uint64_t zv_openssl_locking_count(void) {
    return g_openssl_starts.load();
}

} // extern "C"

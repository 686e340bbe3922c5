/*
 * zv_sync.h - synchronisers beside the plain mutex: counting semaphores with
 * polled time-outs, read-write locks, system-wide named mutexes, and the
 * crypto library's lock set.
 *
 * Semaphores are private to the process (unnamed POSIX semaphores).
 * Named mutexes are System V semaphore sets of one semaphore, shared by every
 * process of the same user that uses the same name; a holder that dies
 * releases its hold automatically.
 * The crypto library (OpenSSL 3) locks itself: zv_openssl_locking_init and
 * zv_openssl_locking_fini only keep their start count and install nothing.
 *
 * Results are 0 or an errno value (EEND from zv_errors.h where said).
 */
#ifndef ZV_SYNC_H
#define ZV_SYNC_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Polling interval of the semaphore time-outs (ms). */
#define ZV_SEM_POLL_MS 500

/* A counting semaphore private to the process. */
typedef struct zv_sem {
    sem_t sem; /* the platform semaphore */
    int valid; /* 1 between zv_sem_init and zv_sem_destroy */
} zv_sem_t;

/* A read-write lock (heap storage from zv_rwlock_create). */
typedef pthread_rwlock_t zv_rwlock_t;

/* ---- Semaphores ---- */

/*
 * Initialises the semaphore |sem| (caller storage) with |value| units.
 * Returns 0; EINVAL for a NULL |sem| or a |value| above SEM_VALUE_MAX; the
 * platform's error, logged at ERR ("zv_sem_init failed, err=%d"), with
 * |sem| left unusable.
 */
ZV_EXPORT int zv_sem_init(zv_sem_t *sem, unsigned int value);

/*
 * Allocates a semaphore with |value| units and stores it at |*out|; release
 * it with zv_sem_dispose. Returns 0; EINVAL for a NULL |out|; ENOMEM; the
 * errors of zv_sem_init (nothing is left allocated).
 */
ZV_EXPORT int zv_sem_create(zv_sem_t **out, unsigned int value);

/*
 * Destroys |sem| (storage stays the caller's); it is unusable afterwards.
 * No thread may be waiting on it. Returns 0; EINVAL for NULL or a
 * semaphore that is not initialised; the platform's error, logged at ERR
 * ("zv_sem_destroy failed, err=%d").
 */
ZV_EXPORT int zv_sem_destroy(zv_sem_t *sem);

/*
 * Destroys and frees a semaphore from zv_sem_create and clears |*psem| (also
 * when destroying fails, which is logged as zv_sem_destroy does). Nothing
 * for a NULL |psem| or |*psem|.
 */
ZV_EXPORT void zv_sem_dispose(zv_sem_t **psem);

/*
 * Adds one unit. Returns 0; EINVAL for NULL or an uninitialised semaphore;
 * the platform's error (EOVERFLOW), logged at ERR ("zv_sem_post failed,
 * err=%d").
 */
ZV_EXPORT int zv_sem_post(zv_sem_t *sem);

/*
 * Takes one unit, waiting without limit (signals do not end the wait).
 * Returns 0; EINVAL for NULL or an uninitialised semaphore; another error of
 * the platform, logged at ERR ("zv_sem_wait failed, err=%d").
 */
ZV_EXPORT int zv_sem_wait(zv_sem_t *sem);

/*
 * Takes one unit, trying at once and then once more after each 500 ms pause,
 * |ms| / 500 pauses at most (under 500 ms: a single try). Returns 0; EAGAIN
 * when no unit became free in time or a pause was interrupted by a signal;
 * EINVAL for NULL or an uninitialised semaphore; another error of the
 * platform, logged at LOG ("zv_sem_trywait failed, err=%d").
 */
ZV_EXPORT int zv_sem_trywait(zv_sem_t *sem, uint32_t ms);

/*
 * Takes |count| units within one overall limit of |ms| milliseconds, each
 * unit polled as zv_sem_trywait does with the time left. Units taken before
 * the limit passed stay taken. Returns 0 (at once for a |count| of 0);
 * EAGAIN when the limit passed; EINVAL for NULL or an uninitialised
 * semaphore; a clock error, logged at ERR; another error of the platform,
 * logged at LOG.
 */
ZV_EXPORT int zv_sem_ntrywait(zv_sem_t *sem, uint32_t count, uint32_t ms);

/* ---- Read-write locks ---- */

/*
 * Allocates and initialises a read-write lock and stores it at |*out|;
 * release it with zv_rwlock_dispose. Returns 0; EINVAL for a NULL |out|;
 * ENOMEM; the platform's error (nothing is left allocated).
 */
ZV_EXPORT int zv_rwlock_create(zv_rwlock_t **out);

/*
 * Destroys and frees a lock from zv_rwlock_create and clears |*plock|.
 * Nothing for a NULL |plock| or |*plock|.
 */
ZV_EXPORT void zv_rwlock_dispose(zv_rwlock_t **plock);

/* Take / give back |lock| for reading or writing. Return the platform's result (EINVAL for NULL),
 * unlogged. */
ZV_EXPORT int zv_rwlock_read_acquire(zv_rwlock_t *lock);
ZV_EXPORT int zv_rwlock_read_release(zv_rwlock_t *lock);
ZV_EXPORT int zv_rwlock_write_acquire(zv_rwlock_t *lock);
ZV_EXPORT int zv_rwlock_write_release(zv_rwlock_t *lock);

/* ---- Named mutexes ---- */

/*
 * Opens the system-wide mutex called |name| and stores its id at |*id|.
 * The key is ftok(|name|, 1) when |name| is an existing path, else |name|
 * folded into four bytes (byte i of the name XORed into byte i mod 4 of the
 * key, little-endian); an empty name gives a new private mutex every time.
 * A mutex created here starts released and is readable and writable by its
 * owner only (mode 0600); opening an existing one leaves its state alone,
 * so a hold by another process stays in force. The mutex outlives the
 * process until zv_named_mutex_force_destroy.
 * Returns 0; EINVAL for a NULL argument; the platform's error (EACCES when
 * another user owns the mutex), with |*id| set to -1.
 */
ZV_EXPORT int zv_named_mutex_init(int *id, const char *name);

/* The same as zv_named_mutex_init. */
ZV_EXPORT int zv_named_local_mutex_init(int *id, const char *name);

/*
 * Takes the mutex |id|, waiting as long as another holder has it (signals do
 * not end the wait). The system gives it back if the process dies holding
 * it. Returns 0 or the platform's error (EINVAL for a bad id, EIDRM when the
 * mutex was removed meanwhile).
 */
ZV_EXPORT int zv_named_mutex_acquire(int id);

/* As zv_named_mutex_acquire without waiting: EAGAIN when it is held. */
ZV_EXPORT int zv_named_mutex_acquire_nb(int id);

/* Gives the mutex |id| back. Returns 0 or the platform's error. */
ZV_EXPORT int zv_named_mutex_release(int id);

/*
 * The close of a named mutex by one of its users. The mutex is shared by
 * every process that opened its name and must outlive any one of them, so
 * it stays in the system: does nothing and returns 0. zv_named_mutex_force_destroy
 * removes it.
 */
ZV_EXPORT int zv_named_mutex_destroy(int id);

/* Removes the mutex |id| from the system. Returns 0 or the platform's error. */
ZV_EXPORT int zv_named_mutex_force_destroy(int id);

/* ---- Crypto-library locking ---- */

/*
 * Counts one start of crypto-library locking. The library locks itself, so
 * nothing is installed. Returns 0.
 */
ZV_EXPORT int zv_openssl_locking_init(void);

/*
 * Counts one stop. Returns 0; EEND when there was no start left to stop.
 */
ZV_EXPORT int zv_openssl_locking_fini(void);

/* Number of starts not yet stopped. */
ZV_EXPORT uint64_t zv_openssl_locking_count(void);

ZV_END_DECLS

#ifdef __cplusplus
namespace zv {

/*
 * Scope guards of zv_rwlock_t, for reading and for writing; they behave as
 * zv::mutex_guard of zv_thread.h (error(), owns_lock(), unlock(), lock(); a
 * NULL lock makes an empty guard):
 *
 *   zv::read_guard r(lock);   // zv_rwlock_read_acquire
 *   zv::write_guard w(lock);  // zv_rwlock_write_acquire
 */
namespace detail {

template <int (*Acquire)(zv_rwlock_t *), int (*Release)(zv_rwlock_t *)> class rwlock_guard {
public:
    explicit rwlock_guard(zv_rwlock_t *lock) noexcept : lock_(lock) { this->lock(); }
    ~rwlock_guard() { unlock(); }
    rwlock_guard(const rwlock_guard &) = delete;
    rwlock_guard &operator=(const rwlock_guard &) = delete;

    int lock() noexcept {
        if (lock_ && !held_) {
            err_ = Acquire(lock_);
            held_ = err_ == 0;
        }
        return err_;
    }
    int unlock() noexcept {
        if (!held_)
            return 0;
        held_ = false;
        return Release(lock_);
    }
    bool owns_lock() const noexcept { return held_; }
    explicit operator bool() const noexcept { return held_; }
    int error() const noexcept { return err_; }

private:
    zv_rwlock_t *lock_;
    int err_ = 0;
    bool held_ = false;
};

} // namespace detail

using read_guard = detail::rwlock_guard<zv_rwlock_read_acquire, zv_rwlock_read_release>;
using write_guard = detail::rwlock_guard<zv_rwlock_write_acquire, zv_rwlock_write_release>;

} // namespace zv
#endif /* __cplusplus */

#endif /* ZV_SYNC_H */

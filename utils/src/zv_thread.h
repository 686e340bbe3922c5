/*
 * zv_thread.h - mutexes, conditions, threads and guarded counters.
 *
 * zv_mutex_t is error-checking: a second lock by its owner is a program error
 * (logged with the call stack, then abort) unless a re-acquire handler is
 * installed; an unlock by a non-owner fails with EPERM. Conditions are bound
 * to one mutex at init; their time-outs are measured on the monotonic clock,
 * so changes of the system clock neither stretch nor shorten them.
 */
#ifndef ZV_THREAD_H
#define ZV_THREAD_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* A platform mutex in caller storage. */
typedef pthread_mutex_t zv_mutex_t;

/* A condition variable bound to one mutex. */
typedef struct zv_cond {
    zv_mutex_t *mutex;   /* the bound mutex: set at init, never changed */
    pthread_cond_t cond; /* the platform condition (monotonic clock) */
} zv_cond_t;

/* Platform thread handle (pointer-sized); its numeric id is its value. */
typedef pthread_t zv_thread_t;

/* Thread function: its result is the thread's exit value. */
typedef void *(*zv_thread_func_t)(void *arg);

/* A 64-bit counter guarded by its own mutex. */
typedef struct zv_atomic {
    zv_mutex_t lock; /* guards value */
    int64_t value;   /* the counter */
} zv_atomic_t;

/* Handler called on a re-lock of a non-recursive mutex by its owner. */
typedef void (*zv_mutex_reacquire_handler_t)(void);

/*
 * Static initialiser of an error-checking zv_mutex_t, for locks at file
 * scope (the same kind zv_mutex_init makes).
 */
#define ZV_MUTEX_INITIALIZER PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP
/* Static initialiser of a recursive zv_mutex_t (as zv_mutex_init_recursive). */
#define ZV_MUTEX_RECURSIVE_INITIALIZER PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP

/* Smallest stack given to threads started by zv_thread_spawn (bytes). */
#define ZV_THREAD_MIN_STACK 262144

/* ---- Mutexes ---- */

/* Initialises an error-checking mutex in |mutex|. Returns 0. */
ZV_EXPORT int zv_mutex_init(zv_mutex_t *mutex);

/* Initialises a recursive mutex in |mutex|. Returns 0. */
ZV_EXPORT int zv_mutex_init_recursive(zv_mutex_t *mutex);

/*
 * Allocates zeroed storage, initialises an error-checking mutex in it and
 * stores the pointer at |out|; release it with zv_mutex_dispose.
 * Returns 0; EINVAL for a NULL |out|; ENOMEM.
 */
ZV_EXPORT int zv_mutex_create(zv_mutex_t **out);

/*
 * Destroys |mutex| (storage stays the caller's). Returns 0 or the platform's
 * error, logged at LOG ("zv_mutex_destroy failed. err=%d").
 */
ZV_EXPORT int zv_mutex_destroy(zv_mutex_t *mutex);

/*
 * Destroys and frees a mutex from zv_mutex_create and clears |*pmutex|, also
 * when destroying fails (logged as zv_mutex_destroy does). Nothing for a
 * NULL |pmutex| or a NULL |*pmutex|.
 */
ZV_EXPORT void zv_mutex_dispose(zv_mutex_t **pmutex);

/*
 * Locks |mutex|. Returns 0 when locked. A re-lock by the owner of a
 * non-recursive mutex calls the re-acquire handler and returns EDEADLK (the
 * mutex stays held once); without a handler it logs "zv_mutex_acquire:
 * attempt to reacquire non-recursive mutex.  Aborting.", logs the call stack
 * and aborts the process. EINVAL and other platform errors are logged at LOG
 * and returned.
 */
ZV_EXPORT int zv_mutex_acquire(zv_mutex_t *mutex);

/*
 * Tries to lock |mutex| without waiting. Returns 0 when taken; otherwise the
 * platform's error (EBUSY when it is held, also when the caller itself
 * holds it), each failure logged at LOG.
 */
ZV_EXPORT int zv_mutex_acquire_nb(zv_mutex_t *mutex);

/*
 * Unlocks |mutex|. Returns 0 or the platform's error (EPERM when the caller
 * does not hold it), logged at LOG ("zv_mutex_release failed. err=%d").
 */
ZV_EXPORT int zv_mutex_release(zv_mutex_t *mutex);

/*
 * Turns a shared hold of |mutex| into an exclusive one, for code that reads
 * under a lock and then writes under it. A zv_mutex_t is only ever held
 * exclusively, so its holder already has what an upgrade gives and may go
 * on writing: does nothing and returns 0.
 */
ZV_EXPORT int zv_mutex_upgrade(zv_mutex_t *mutex);

/*
 * Installs |handler| for re-locks (NULL removes it) and returns the previous
 * handler. Meant to be set once at start-up.
 */
ZV_EXPORT zv_mutex_reacquire_handler_t
zv_set_mutex_reaquire_handler(zv_mutex_reacquire_handler_t handler);

/* ---- Conditions ---- */

/*
 * Binds |cond| to |mutex| and initialises it (time-outs on the monotonic
 * clock). Returns 0; EINVAL for a NULL argument; the platform's error, logged
 * at LOG ("zv_cond_init failed. err=%d").
 */
ZV_EXPORT int zv_cond_init(zv_cond_t *cond, zv_mutex_t *mutex);

/*
 * Destroys |cond|. Returns 0 or the platform's error, logged at LOG
 * ("zv_cond_destroy failed. err=%d").
 */
ZV_EXPORT int zv_cond_destroy(zv_cond_t *cond);

/*
 * Waits without limit; the caller must hold the bound mutex, which is
 * released while waiting and held again on return. Spurious wake-ups are
 * possible: re-check the predicate. Returns the platform's result.
 */
ZV_EXPORT int zv_cond_wait(zv_cond_t *cond);

/*
 * Waits at most the relative time |rel| (seconds and microseconds, from the
 * call); a NULL |rel| waits without limit. The caller must hold the bound
 * mutex. Returns 0 when woken, ETIMEDOUT when the time passed, or the
 * platform's error.
 */
ZV_EXPORT int zv_cond_timedwait(zv_cond_t *cond, const struct timeval *rel);

/*
 * Waits at most |ms| milliseconds; a negative |ms| waits without limit.
 * Results as zv_cond_timedwait.
 */
ZV_EXPORT int zv_cond_timedwait_ms(zv_cond_t *cond, int64_t ms);

/* Wakes one waiter. Returns the platform's result. */
ZV_EXPORT int zv_cond_signal(zv_cond_t *cond);
/* Wakes every waiter. Returns the platform's result. */
ZV_EXPORT int zv_cond_signal_all(zv_cond_t *cond);

/* ---- Threads ---- */

/*
 * Starts a thread running |fn|(|arg|) with a stack of at least 256 KiB.
 * With a non-NULL |out| the handle is stored there and the thread must be
 * joined (zv_thread_join); with a NULL |out| the thread is detached.
 * Returns 0; EINVAL for a NULL |fn| (no thread started); ENOMEM; the
 * platform's error of the attributes or of thread creation (logged at ERR
 * for the attributes).
 */
ZV_EXPORT int zv_thread_spawn(zv_thread_t *out, zv_thread_func_t fn, void *arg);

/*
 * Waits for the thread |*thread| to end; its exit value is discarded.
 * Returns 0, EINVAL for a NULL |thread|, or the platform's error.
 */
ZV_EXPORT int zv_thread_join(zv_thread_t *thread);

/*
 * Sleeps |ms| milliseconds. Returns 0, EINTR when a signal ended the sleep
 * early, or the platform's error.
 */
ZV_EXPORT int zv_thread_sleep(int64_t ms);

/* Returns the handle of the calling thread. */
ZV_EXPORT zv_thread_t zv_thread_self(void);

/* Returns the value of |*thread| as a number; 0 for a NULL |thread|. */
ZV_EXPORT uint64_t zv_thread_getid(const zv_thread_t *thread);

/* Ends the calling thread; |code| does not reach a joiner. */
ZV_EXPORT void zv_thread_exit(int code) __attribute__((noreturn));

/*
 * Returns 1 when |*thread| is the calling thread or a thread started by
 * zv_thread_spawn that has not yet ended, else 0 (also for NULL and for
 * threads started by other means). Safe on handles of ended threads.
 */
ZV_EXPORT int zv_thread_alive(const zv_thread_t *thread);

/*
 * Names the calling thread for debuggers and ps (cut to 15 bytes).
 * Returns 0, EINVAL for a NULL |name|, or the platform's error.
 */
ZV_EXPORT int zv_thread_setname(const char *name);

/* ---- Counters ---- */

/* Initialises |counter| with |value|. Returns 0; EINVAL for NULL. */
ZV_EXPORT int zv_atomic_init(zv_atomic_t *counter, int64_t value);
/* Destroys the counter's mutex. Returns 0. */
ZV_EXPORT int zv_atomic_fini(zv_atomic_t *counter);
/* Returns the value read without the lock (may be stale). */
ZV_EXPORT int64_t zv_atomic_val(zv_atomic_t *counter);
/* Returns the value read under the lock. */
ZV_EXPORT int64_t zv_atomic_read(zv_atomic_t *counter);
/* Add one / subtract one / add |amount| / subtract |amount|; return the new value. */
ZV_EXPORT int64_t zv_atomic_inc(zv_atomic_t *counter);
ZV_EXPORT int64_t zv_atomic_dec(zv_atomic_t *counter);
ZV_EXPORT int64_t zv_atomic_add(zv_atomic_t *counter, int64_t amount);
ZV_EXPORT int64_t zv_atomic_sub(zv_atomic_t *counter, int64_t amount);
/* Stores |value|; returns the OLD value. */
ZV_EXPORT int64_t zv_atomic_write(zv_atomic_t *counter, int64_t value);

/*
 * The same operations on the caller's variable |*var| under the caller's
 * |mutex| (which the caller must not hold); return the new value.
 */
ZV_EXPORT int64_t zv_atomically_inc(zv_mutex_t *mutex, int64_t *var);
ZV_EXPORT int64_t zv_atomically_dec(zv_mutex_t *mutex, int64_t *var);
ZV_EXPORT int64_t zv_atomically_add(zv_mutex_t *mutex, int64_t *var, int64_t amount);
ZV_EXPORT int64_t zv_atomically_sub(zv_mutex_t *mutex, int64_t *var, int64_t amount);
/* Stores |value| in |*var| under |mutex|; returns |value| (not the old one). */
ZV_EXPORT int64_t zv_atomically_write(zv_mutex_t *mutex, int64_t *var, int64_t value);

ZV_END_DECLS

#ifdef __cplusplus
#include <mutex>

namespace zv {

/*
 * The scope guard of zv_mutex_t; C++ code takes every zv_mutex_t through it
 * (the read-write lock's guards are in zv_sync.h):
 *
 *   zv::mutex_guard g(&obj->lock);                   // zv_mutex_acquire, waits
 *   if (!g) return g.error();                        // not held: the acquire's error
 *   zv::mutex_guard t(&q->lock, std::try_to_lock);   // zv_mutex_acquire_nb
 *   zv::mutex_guard a(&m, std::adopt_lock);          // taken by the caller already
 *   zv::mutex_guard d(&m, std::defer_lock);          // not yet: d.lock() / d.try_lock()
 *
 * The guard gives the mutex back when its scope ends, on every path out.
 * It holds the mutex only when taking it succeeded: after an error (EINVAL,
 * or EDEADLK from a re-lock by the owner with a re-acquire handler
 * installed, where the outer hold stays the only one) it holds nothing and
 * gives nothing back. A NULL mutex makes an empty guard (error 0), for
 * objects that lock only when they are shared. unlock() gives the mutex
 * back early, for a call that must run without it; lock() takes it again.
 */
class mutex_guard {
public:
    explicit mutex_guard(zv_mutex_t *mutex) noexcept : mutex_(mutex) { lock(); }
    mutex_guard(zv_mutex_t *mutex, std::try_to_lock_t) noexcept : mutex_(mutex) { try_lock(); }
    mutex_guard(zv_mutex_t *mutex, std::adopt_lock_t) noexcept
        : mutex_(mutex), held_(mutex != nullptr) {}
    mutex_guard(zv_mutex_t *mutex, std::defer_lock_t) noexcept : mutex_(mutex) {}
    ~mutex_guard() { unlock(); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

    /* Takes the mutex, waiting (zv_mutex_acquire). Returns its result. */
    int lock() noexcept {
        if (mutex_ && !held_) {
            err_ = zv_mutex_acquire(mutex_);
            held_ = err_ == 0;
        }
        return err_;
    }
    /* Takes the mutex if it is free (zv_mutex_acquire_nb). Returns its result. */
    int try_lock() noexcept {
        if (mutex_ && !held_) {
            err_ = zv_mutex_acquire_nb(mutex_);
            held_ = err_ == 0;
        }
        return err_;
    }
    /* Gives the mutex back if held. Returns zv_mutex_release's result, else 0. */
    int unlock() noexcept {
        if (!held_)
            return 0;
        held_ = false;
        return zv_mutex_release(mutex_);
    }

    bool owns_lock() const noexcept { return held_; }
    explicit operator bool() const noexcept { return held_; }
    /* Result of the last lock() or try_lock(): 0 when taken or not tried. */
    int error() const noexcept { return err_; }

private:
    zv_mutex_t *mutex_;
    int err_ = 0;
    bool held_ = false;
};

} // namespace zv
#endif /* __cplusplus */

#endif /* ZV_THREAD_H */

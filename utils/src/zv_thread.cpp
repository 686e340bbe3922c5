#include "zv_thread.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <new>
#include <unordered_map>

#include "zv_btrace.h"
#include "zv_logsink.h"

namespace {

std::atomic<zv_mutex_reacquire_handler_t> g_reacquire_handler{nullptr};
std::atomic<bool> g_stacksize_logged{false};

// Liveness of spawned threads is kept here rather than probed with a null
// signal: pthread_kill on the handle of an ended (or joined) thread is
// undefined and can crash. The record is shared by the spawner and the
// thread so that either side may finish first.
struct SpawnRecord {
    zv_thread_func_t fn;
    void *arg;
    bool ended = false;      // guarded by g_registry_lock
    bool registered = false; // guarded by g_registry_lock
};

zv_mutex_t g_registry_lock = ZV_MUTEX_INITIALIZER;
std::unordered_map<pthread_t, std::shared_ptr<SpawnRecord>> *g_registry = nullptr; // guarded

std::unordered_map<pthread_t, std::shared_ptr<SpawnRecord>> &registry() {
    // Never freed: detached threads may still end during process exit.
    if (!g_registry)
        g_registry = new std::unordered_map<pthread_t, std::shared_ptr<SpawnRecord>>();
    return *g_registry;
}

struct SpawnStart {
    std::shared_ptr<SpawnRecord> rec;
};

// Runs on the new thread; the guard also runs when the thread leaves through
// zv_thread_exit or cancellation (forced unwinding runs destructors).
void *spawn_trampoline(void *p) {
    std::shared_ptr<SpawnRecord> rec = std::move(static_cast<SpawnStart *>(p)->rec);
    delete static_cast<SpawnStart *>(p);
    struct EndGuard {
        SpawnRecord *rec;
        ~EndGuard() {
            zv::mutex_guard g(&g_registry_lock);
            rec->ended = true;
            if (rec->registered) {
                auto &reg = registry();
                auto it = reg.find(pthread_self());
                if (it != reg.end() && it->second.get() == rec)
                    reg.erase(it);
                rec->registered = false;
            }
        }
    } guard{rec.get()};
    return rec->fn(rec->arg);
}

void reacquire_abort() {
    zv_logsink_err("zv_mutex_acquire: attempt to reacquire non-recursive mutex.  Aborting.");
    zv_btrace_log();
    zv_logsink_flush();
    abort();
}

int init_kind(zv_mutex_t *mutex, int kind) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        // Without attributes the mutex would still be usable, only not
        // error-checking; the contract reports no platform errors here.
        pthread_mutex_init(mutex, nullptr);
        return 0;
    }
    pthread_mutexattr_settype(&attr, kind);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return 0;
}

/*
 * Calls the installed re-acquire handler; with none installed, logs the
 * abort line and the call stack and aborts the process.
 */
void _zv_mutex_call_reacquire_handler(void) {
    zv_mutex_reacquire_handler_t h = g_reacquire_handler.load();
    if (h) {
        h();
        return;
    }
    reacquire_abort();
}

} // namespace

/* ---- Mutexes ---- */

int zv_mutex_init(zv_mutex_t *mutex) {
    ZV_ASSERT_ARG(mutex != nullptr);
    if (!mutex)
        return 0;
    return init_kind(mutex, PTHREAD_MUTEX_ERRORCHECK);
}

int zv_mutex_init_recursive(zv_mutex_t *mutex) {
    ZV_ASSERT_ARG(mutex != nullptr);
    if (!mutex)
        return 0;
    return init_kind(mutex, PTHREAD_MUTEX_RECURSIVE);
}

int zv_mutex_create(zv_mutex_t **out) {
    ZV_ASSERT_ARG(out != nullptr);
    if (!out)
        return EINVAL;
    auto *m = static_cast<zv_mutex_t *>(calloc(1, sizeof(zv_mutex_t)));
    if (!m)
        return ENOMEM;
    zv_mutex_init(m);
    *out = m;
    return 0;
}

int zv_mutex_destroy(zv_mutex_t *mutex) {
    ZV_ASSERT_ARG(mutex != nullptr);
    if (!mutex)
        return EINVAL;
    int err = pthread_mutex_destroy(mutex);
    if (err != 0)
        zv_logsink_log("zv_mutex_destroy failed. err=%d", err);
    return err;
}

void zv_mutex_dispose(zv_mutex_t **pmutex) {
    if (!pmutex || !*pmutex)
        return;
    int err = pthread_mutex_destroy(*pmutex);
    if (err != 0)
        zv_logsink_log("zv_mutex_destroy failed. err=%d", err);
    free(*pmutex);
    *pmutex = nullptr;
}

int zv_mutex_acquire(zv_mutex_t *mutex) {
    ZV_ASSERT_ARG(mutex != nullptr);
    if (!mutex)
        return EINVAL;
    int err = pthread_mutex_lock(mutex);
    switch (err) {
    case 0:
        return 0;
    case EDEADLK:
        _zv_mutex_call_reacquire_handler();
        return EDEADLK;
    case EINVAL:
        zv_logsink_log("zv_mutex_acquire: err=%d", err);
        return err;
    default:
        zv_logsink_log("zv_mutex_acquire: unknown err=%d:", err);
        return err;
    }
}

int zv_mutex_acquire_nb(zv_mutex_t *mutex) {
    ZV_ASSERT_ARG(mutex != nullptr);
    if (!mutex)
        return EINVAL;
    int err = pthread_mutex_trylock(mutex);
    if (err == 0)
        return 0;
    if (err == EDEADLK || err == EBUSY || err == EINVAL)
        zv_logsink_log("zv_mutex_acquire_nb: err=%d", err);
    else
        zv_logsink_log("zv_mutex_acquire_nb: unknown err=%d: ", err);
    return err;
}

int zv_mutex_release(zv_mutex_t *mutex) {
    ZV_ASSERT_ARG(mutex != nullptr);
    if (!mutex)
        return EINVAL;
    int err = pthread_mutex_unlock(mutex);
    if (err != 0)
        zv_logsink_log("zv_mutex_release failed. err=%d", err);
    return err;
}

int zv_mutex_upgrade(zv_mutex_t *mutex) {
    (void)mutex;
    return 0;
}

zv_mutex_reacquire_handler_t zv_set_mutex_reaquire_handler(zv_mutex_reacquire_handler_t handler) {
    return g_reacquire_handler.exchange(handler);
}

/* ---- Conditions ---- */

int zv_cond_init(zv_cond_t *cond, zv_mutex_t *mutex) {
    ZV_ASSERT_ARG(cond != nullptr && mutex != nullptr);
    if (!cond || !mutex)
        return EINVAL;
    cond->mutex = mutex;
    pthread_condattr_t attr;
    int err = pthread_condattr_init(&attr);
    if (err == 0) {
        err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (err == 0)
            err = pthread_cond_init(&cond->cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (err != 0)
        zv_logsink_log("zv_cond_init failed. err=%d", err);
    return err;
}

int zv_cond_destroy(zv_cond_t *cond) {
    ZV_ASSERT_ARG(cond != nullptr);
    if (!cond)
        return EINVAL;
    int err = pthread_cond_destroy(&cond->cond);
    if (err != 0)
        zv_logsink_log("zv_cond_destroy failed. err=%d", err);
    return err;
}

int zv_cond_wait(zv_cond_t *cond) {
    ZV_ASSERT_ARG(cond != nullptr);
    if (!cond)
        return EINVAL;
    return pthread_cond_wait(&cond->cond, cond->mutex);
}

int zv_cond_timedwait(zv_cond_t *cond, const struct timeval *rel) {
    ZV_ASSERT_ARG(cond != nullptr);
    if (!cond)
        return EINVAL;
    if (!rel)
        return pthread_cond_wait(&cond->cond, cond->mutex);
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
        return errno;
    // Carry the microseconds into the seconds, then build nanoseconds.
    int64_t sec = (int64_t)deadline.tv_sec + (int64_t)rel->tv_sec;
    int64_t nsec = (int64_t)deadline.tv_nsec + (int64_t)rel->tv_usec * 1000;
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        sec -= 1;
    }
    deadline.tv_sec = (time_t)sec;
    deadline.tv_nsec = (long)nsec;
    return pthread_cond_timedwait(&cond->cond, cond->mutex, &deadline);
}

int zv_cond_timedwait_ms(zv_cond_t *cond, int64_t ms) {
    if (ms < 0)
        return zv_cond_timedwait(cond, nullptr);
    struct timeval rel;
    rel.tv_sec = (time_t)(ms / 1000);
    rel.tv_usec = (suseconds_t)((ms % 1000) * 1000);
    return zv_cond_timedwait(cond, &rel);
}

int zv_cond_signal(zv_cond_t *cond) {
    ZV_ASSERT_ARG(cond != nullptr);
    if (!cond)
        return EINVAL;
    return pthread_cond_signal(&cond->cond);
}

int zv_cond_signal_all(zv_cond_t *cond) {
    ZV_ASSERT_ARG(cond != nullptr);
    if (!cond)
        return EINVAL;
    return pthread_cond_broadcast(&cond->cond);
}

/* ---- Threads ---- */

int zv_thread_spawn(zv_thread_t *out, zv_thread_func_t fn, void *arg) {
    ZV_ASSERT_ARG(fn != nullptr);
    if (!fn)
        return EINVAL;

    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) {
        zv_logsink_err("zv_thread_spawn: pthread_attr_init() error %d", err);
        return err;
    }
    size_t stack = 0;
    if (pthread_attr_getstacksize(&attr, &stack) == 0 && stack < ZV_THREAD_MIN_STACK) {
        int serr = pthread_attr_setstacksize(&attr, ZV_THREAD_MIN_STACK);
        if (serr != 0 && !g_stacksize_logged.exchange(true))
            zv_logsink_log("zv_thread_spawn: pthread_attr_setstacksize(%zu) error %d",
                           (size_t)ZV_THREAD_MIN_STACK, serr);
    }
    if (!out) {
        err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (err != 0) {
            pthread_attr_destroy(&attr);
            return err;
        }
    }

    std::shared_ptr<SpawnRecord> rec;
    SpawnStart *start = nullptr;
    try {
        rec = std::make_shared<SpawnRecord>();
        start = new SpawnStart{rec};
        // Make sure the registry exists before any thread can look at it.
        zv::mutex_guard g(&g_registry_lock);
        registry().reserve(8);
    } catch (const std::bad_alloc &) {
        delete start;
        pthread_attr_destroy(&attr);
        return ENOMEM;
    }
    rec->fn = fn;
    rec->arg = arg;

    pthread_t tid;
    err = pthread_create(&tid, &attr, spawn_trampoline, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete start;
        return err;
    }
    {
        // The thread may already have ended; then it must not be recorded
        // as alive. The trampoline marks the end under the same lock.
        zv::mutex_guard g(&g_registry_lock);
        if (!rec->ended) {
            try {
                registry()[tid] = rec;
                rec->registered = true;
            } catch (const std::bad_alloc &) {
                // Liveness then reads 0 for this thread; the thread itself runs.
            }
        }
    }
    if (out)
        *out = tid;
    return 0;
}

int zv_thread_join(zv_thread_t *thread) {
    ZV_ASSERT_ARG(thread != nullptr);
    if (!thread)
        return EINVAL;
    return pthread_join(*thread, nullptr);
}

int zv_thread_sleep(int64_t ms) {
    if (ms <= 0)
        return 0;
    struct timespec req;
    req.tv_sec = (time_t)(ms / 1000);
    req.tv_nsec = (long)((ms % 1000) * 1000000);
    if (nanosleep(&req, nullptr) != 0)
        return errno;
    return 0;
}

zv_thread_t zv_thread_self(void) {
    return pthread_self();
}

uint64_t zv_thread_getid(const zv_thread_t *thread) {
    if (!thread)
        return 0;
    return (uint64_t)*thread;
}

void zv_thread_exit(int code) {
    (void)code;
    pthread_exit(nullptr);
}

int zv_thread_alive(const zv_thread_t *thread) {
    if (!thread)
        return 0;
    if (pthread_equal(*thread, pthread_self()))
        return 1;
    zv::mutex_guard g(&g_registry_lock);
    if (!g_registry)
        return 0;
    auto it = g_registry->find(*thread);
    return (it != g_registry->end() && !it->second->ended) ? 1 : 0;
}

int zv_thread_setname(const char *name) {
    ZV_ASSERT_ARG(name != nullptr);
    if (!name)
        return EINVAL;
    char buf[16];
    // The kernel keeps 15 bytes; cut at a byte boundary is fine for names.
    strncpy(buf, name, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    return pthread_setname_np(pthread_self(), buf);
}

/* ---- Counters ---- */
// Lock errors are ignored here by contract: the counters have no error path.

int zv_atomic_init(zv_atomic_t *counter, int64_t value) {
    ZV_ASSERT_ARG(counter != nullptr);
    if (!counter)
        return EINVAL;
    zv_mutex_init(&counter->lock);
    counter->value = value;
    return 0;
}

int zv_atomic_fini(zv_atomic_t *counter) {
    if (counter)
        pthread_mutex_destroy(&counter->lock);
    return 0;
}

int64_t zv_atomic_val(zv_atomic_t *counter) {
    // Deliberately unlocked (a cheap snapshot); read as a relaxed atomic so
    // that a concurrent update is not a data race.
    return std::atomic_ref<int64_t>(counter->value).load(std::memory_order_relaxed);
}

namespace {
template <typename F> int64_t locked(zv_mutex_t *m, F f) {
    zv::mutex_guard g(m);
    return f();
}
// Stores through an atomic reference so that the unlocked zv_atomic_val
// reader never sees a torn or racing value.
inline void store(int64_t *var, int64_t v) {
    std::atomic_ref<int64_t>(*var).store(v, std::memory_order_relaxed);
}
} // namespace

int64_t zv_atomic_read(zv_atomic_t *c) {
    return locked(&c->lock, [&] { return c->value; });
}
int64_t zv_atomic_inc(zv_atomic_t *c) {
    return zv_atomically_add(&c->lock, &c->value, 1);
}
int64_t zv_atomic_dec(zv_atomic_t *c) {
    return zv_atomically_sub(&c->lock, &c->value, 1);
}
int64_t zv_atomic_add(zv_atomic_t *c, int64_t amount) {
    return zv_atomically_add(&c->lock, &c->value, amount);
}
int64_t zv_atomic_sub(zv_atomic_t *c, int64_t amount) {
    return zv_atomically_sub(&c->lock, &c->value, amount);
}
int64_t zv_atomic_write(zv_atomic_t *c, int64_t value) {
    return locked(&c->lock, [&] {
        int64_t old = c->value;
        store(&c->value, value);
        return old;
    });
}

int64_t zv_atomically_inc(zv_mutex_t *mutex, int64_t *var) {
    return zv_atomically_add(mutex, var, 1);
}
int64_t zv_atomically_dec(zv_mutex_t *mutex, int64_t *var) {
    return zv_atomically_sub(mutex, var, 1);
}
int64_t zv_atomically_add(zv_mutex_t *mutex, int64_t *var, int64_t amount) {
    return locked(mutex, [&] {
        // Wrap like the platform's unsigned arithmetic instead of overflowing.
        int64_t v = (int64_t)((uint64_t)*var + (uint64_t)amount);
        store(var, v);
        return v;
    });
}
int64_t zv_atomically_sub(zv_mutex_t *mutex, int64_t *var, int64_t amount) {
    return locked(mutex, [&] {
        int64_t v = (int64_t)((uint64_t)*var - (uint64_t)amount);
        store(var, v);
        return v;
    });
}
int64_t zv_atomically_write(zv_mutex_t *mutex, int64_t *var, int64_t value) {
    return locked(mutex, [&] {
        store(var, value);
        return value;
    });
}

/*
 * zv_dispatch.cpp - work queues for the application-facing classes.
 *
 * The runtime's thread pool has a fixed number of threads; the tasks queued
 * here may block for a whole session (an asynchronous start runs the session
 * on its task), so the global queue grows a worker per task that finds no
 * idle one instead, and workers end again when idle.
 *
 * Lock order (see the header): timer lock -> serial queue lock -> worker
 * lock. No lock is held while a task runs.
 */
#include "zv_dispatch.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <new>
#include <queue>
#include <vector>

#include "zv_log.h"
#include "zv_str.h"
#include "zv_thread.h"
#include "zv_time.h"

namespace {

struct task {
    zv_dispatch_func_t fn;
    void *ctx;
};

} // namespace

struct zv_dispatch_queue {
    bool global;                        /* the global queue, else serial */
    char label[ZV_DISPATCH_LABEL_SIZE]; /* label, terminated */
    /* Serial queues only. */
    zv_mutex_t lock;        /* guards the fields below */
    std::deque<task> tasks; /* waiting tasks, in submission order */
    bool scheduled;         /* a drain job is queued on or running in the workers */
    int refs;               /* the creator's reference + one per submitted task */
};

namespace {

constexpr const char *kWorkerName = "zv-dispatch";
constexpr const char *kTimerName = "zv-dispatch-tmr";

struct timed_task {
    uint64_t when; /* monotonic µs */
    uint64_t seq;  /* submission order among equal |when| */
    zv_dispatch_queue_t *queue;
    task t;
};

struct later_first {
    bool operator()(const timed_task &a, const timed_task &b) const {
        return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
};

struct service {
    /* Workers of the global queue. */
    zv_mutex_t wlock;      /* guards jobs, threads, idle */
    zv_cond_t wcond;       /* a job was queued */
    std::deque<task> jobs; /* jobs waiting for a worker */
    int threads = 0;       /* workers alive */
    int idle = 0;          /* workers waiting for a job */

    /* Timer. */
    zv_mutex_t tlock; /* guards pending, next_seq, timer_started */
    zv_cond_t tcond;  /* the earliest pending task may have changed */
    std::priority_queue<timed_task, std::vector<timed_task>, later_first> pending;
    uint64_t next_seq = 0;
    bool timer_started = false;

    /* One-time calls. */
    zv_mutex_t olock; /* pairs with ocond */
    zv_cond_t ocond;  /* some predicate reached its final state */

    zv_dispatch_queue_t global_queue;
};

service *g_service = nullptr;
pthread_once_t g_service_once = PTHREAD_ONCE_INIT;

void service_init() {
    /* Never freed: workers and the timer may outlive any caller. */
    auto *s = new (std::nothrow) service();
    if (s == nullptr)
        return;
    zv_mutex_init(&s->wlock);
    zv_cond_init(&s->wcond, &s->wlock);
    zv_mutex_init(&s->tlock);
    zv_cond_init(&s->tcond, &s->tlock);
    zv_mutex_init(&s->olock);
    zv_cond_init(&s->ocond, &s->olock);
    s->global_queue.global = true;
    zv_str_ncpy(s->global_queue.label, "zv-global", sizeof(s->global_queue.label));
    s->global_queue.scheduled = false;
    s->global_queue.refs = 1;
    g_service = s;
}

service *svc() {
    pthread_once(&g_service_once, service_init);
    return g_service;
}

class locked {
public:
    explicit locked(zv_mutex_t *m) : m_(m) { zv_mutex_acquire(m_); }
    ~locked() { zv_mutex_release(m_); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    zv_mutex_t *m_;
};

uint64_t monotonic_usec() {
    return zv_time_clock_usec(CLOCK_MONOTONIC);
}

void run_task(const task &t) {
    try {
        t.fn(t.ctx);
    } catch (...) {
        /* The contract forbids it; keep the worker (and its count) intact. */
        zv_err("zv_dispatch: a task ended with an exception; it was dropped");
    }
}

void *worker_main(void *arg) {
    auto *s = static_cast<service *>(arg);
    zv_thread_setname(kWorkerName);
    zv_mutex_acquire(&s->wlock);
    for (;;) {
        if (!s->jobs.empty()) {
            task t = s->jobs.front();
            s->jobs.pop_front();
            zv_mutex_release(&s->wlock);
            run_task(t);
            zv_mutex_acquire(&s->wlock);
            continue;
        }
        s->idle++;
        int rc = zv_cond_timedwait_ms(&s->wcond, ZV_DISPATCH_IDLE_MS);
        s->idle--;
        if (rc == ETIMEDOUT && s->jobs.empty())
            break;
    }
    s->threads--;
    zv_mutex_release(&s->wlock);
    return nullptr;
}

/*
 * Queues a job for the workers, starting one when more jobs wait than
 * workers are idle. Fails (job not queued) only when no worker exists and
 * none can be started, or on memory shortage.
 */
int submit_job(service *s, const task &t) {
    locked l(&s->wlock);
    try {
        s->jobs.push_back(t);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    if (static_cast<int>(s->jobs.size()) > s->idle && s->threads < ZV_DISPATCH_MAX_WORKERS) {
        int rc = zv_thread_spawn(nullptr, worker_main, s);
        if (rc == 0) {
            s->threads++;
        } else if (s->threads == 0) {
            s->jobs.pop_back(); /* still ours: the lock was held throughout */
            zv_err("zv_dispatch: cannot start a worker thread (err:%d)", rc);
            return rc;
        } else {
            zv_log("zv_dispatch: cannot start another worker thread (err:%d); the task waits", rc);
        }
    }
    zv_cond_signal(&s->wcond);
    return 0;
}

void queue_free(zv_dispatch_queue_t *q) {
    zv_mutex_destroy(&q->lock);
    delete q;
}

/* Drops one reference of a serial queue; frees it with the last. */
void queue_unref(zv_dispatch_queue_t *q) {
    zv_mutex_acquire(&q->lock);
    bool last = --q->refs == 0;
    zv_mutex_release(&q->lock);
    if (last)
        queue_free(q);
}

/* Worker job of a serial queue: runs its tasks one after the other. */
void drain(void *arg) {
    auto *q = static_cast<zv_dispatch_queue_t *>(arg);
    for (;;) {
        zv_mutex_acquire(&q->lock);
        if (q->tasks.empty()) {
            q->scheduled = false;
            zv_mutex_release(&q->lock);
            return;
        }
        task t = q->tasks.front();
        q->tasks.pop_front();
        zv_mutex_release(&q->lock);
        run_task(t);
        zv_mutex_acquire(&q->lock);
        bool last = --q->refs == 0;
        zv_mutex_release(&q->lock);
        if (last) {
            /* Released meanwhile and nothing more can arrive: no reference is left. */
            queue_free(q);
            return;
        }
    }
}

int serial_async(service *s, zv_dispatch_queue_t *q, const task &t) {
    locked l(&q->lock);
    try {
        q->tasks.push_back(t);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    if (!q->scheduled) {
        int rc = submit_job(s, task{drain, q});
        if (rc != 0) {
            q->tasks.pop_back(); /* still ours: the lock was held throughout */
            return rc;
        }
        q->scheduled = true;
    }
    q->refs++;
    return 0;
}

void *timer_main(void *arg) {
    auto *s = static_cast<service *>(arg);
    zv_thread_setname(kTimerName);
    zv_mutex_acquire(&s->tlock);
    for (;;) {
        if (s->pending.empty()) {
            zv_cond_wait(&s->tcond);
            continue;
        }
        uint64_t now = monotonic_usec();
        timed_task next = s->pending.top();
        if (next.when > now) {
            uint64_t wait = next.when - now;
            struct timeval rel;
            rel.tv_sec = static_cast<time_t>(wait / 1000000u);
            rel.tv_usec = static_cast<suseconds_t>(wait % 1000000u);
            zv_cond_timedwait(&s->tcond, &rel);
            continue;
        }
        s->pending.pop();
        /*
         * Handed over under the timer lock so that tasks due together reach
         * their queue in order; the lock order allows it.
         */
        int rc = zv_dispatch_async_f(next.queue, next.t.ctx, next.t.fn);
        if (rc != 0) {
            /* Never lose a task: try again a little later. */
            zv_err("zv_dispatch: cannot hand a timed task to queue %s (err:%d); retrying",
                   next.queue->label, rc);
            next.when = now + 100000u;
            try {
                s->pending.push(next);
            } catch (const std::bad_alloc &) {
                zv_err("zv_dispatch: timed task for queue %s lost for lack of memory",
                       next.queue->label);
            }
            zv_mutex_release(&s->tlock);
            zv_thread_sleep(100);
            zv_mutex_acquire(&s->tlock);
            continue;
        }
        if (!next.queue->global)
            queue_unref(next.queue); /* the timer's own reference */
    }
    return nullptr;
}

} // namespace

zv_dispatch_queue_t *zv_dispatch_get_global_queue(void) {
    service *s = svc();
    return s != nullptr ? &s->global_queue : nullptr;
}

int zv_dispatch_queue_create(zv_dispatch_queue_t **out, const char *label) {
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    auto *q = new (std::nothrow) zv_dispatch_queue_t();
    if (q == nullptr)
        return ENOMEM;
    q->global = false;
    zv_str_ncpy(q->label, label != nullptr ? label : "", sizeof(q->label));
    zv_mutex_init(&q->lock);
    q->scheduled = false;
    q->refs = 1;
    *out = q;
    return 0;
}

void zv_dispatch_queue_release(zv_dispatch_queue_t **queue) {
    if (queue == nullptr || *queue == nullptr)
        return;
    zv_dispatch_queue_t *q = *queue;
    *queue = nullptr;
    if (!q->global)
        queue_unref(q);
}

const char *zv_dispatch_queue_label(const zv_dispatch_queue_t *queue) {
    return queue != nullptr ? queue->label : "";
}

int zv_dispatch_async_f(zv_dispatch_queue_t *queue, void *ctx, zv_dispatch_func_t fn) {
    if (queue == nullptr || fn == nullptr)
        return EINVAL;
    service *s = svc();
    if (s == nullptr)
        return ENOMEM;
    task t{fn, ctx};
    return queue->global ? submit_job(s, t) : serial_async(s, queue, t);
}

uint64_t zv_dispatch_time(uint64_t delta_usec) {
    uint64_t now = monotonic_usec();
    return delta_usec > UINT64_MAX - now ? UINT64_MAX : now + delta_usec;
}

int zv_dispatch_after_f(uint64_t when, zv_dispatch_queue_t *queue, void *ctx,
                        zv_dispatch_func_t fn) {
    if (queue == nullptr || fn == nullptr)
        return EINVAL;
    service *s = svc();
    if (s == nullptr)
        return ENOMEM;
    locked l(&s->tlock);
    if (!s->timer_started) {
        int rc = zv_thread_spawn(nullptr, timer_main, s);
        if (rc != 0) {
            zv_err("zv_dispatch: cannot start the timer thread (err:%d)", rc);
            return rc;
        }
        s->timer_started = true;
    }
    try {
        s->pending.push(timed_task{when, s->next_seq++, queue, task{fn, ctx}});
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    if (!queue->global) {
        /* Kept alive until the timer has handed the task over. */
        locked ql(&queue->lock);
        queue->refs++;
    }
    zv_cond_signal(&s->tcond);
    return 0;
}

void zv_dispatch_once_f(zv_dispatch_once_t *predicate, void *ctx, zv_dispatch_func_t fn) {
    constexpr long kIdle = 0, kRunning = 1, kDone = 2;
    if (predicate == nullptr || fn == nullptr)
        return;
    if (__atomic_load_n(predicate, __ATOMIC_ACQUIRE) == kDone)
        return;
    service *s = svc();
    long expected = kIdle;
    if (__atomic_compare_exchange_n(predicate, &expected, kRunning, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        fn(ctx);
        if (s == nullptr) {
            __atomic_store_n(predicate, kDone, __ATOMIC_RELEASE);
            return;
        }
        locked l(&s->olock);
        __atomic_store_n(predicate, kDone, __ATOMIC_RELEASE);
        zv_cond_signal_all(&s->ocond);
        return;
    }
    if (s == nullptr) {
        /* No waiting primitive without the service: spin politely. */
        while (__atomic_load_n(predicate, __ATOMIC_ACQUIRE) != kDone)
            zv_thread_sleep(1);
        return;
    }
    locked l(&s->olock);
    while (__atomic_load_n(predicate, __ATOMIC_ACQUIRE) != kDone)
        zv_cond_wait(&s->ocond);
}

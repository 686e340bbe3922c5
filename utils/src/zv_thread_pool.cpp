/*
 * zv_thread_pool.cpp - named pool of worker threads fed by a job queue.
 *
 * Lock order: the pool lock may be held while taking a queue's lock (never
 * the reverse); no pool thread holds the pool lock while it runs a job.
 */
#include "zv_thread_pool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zv_log.h"
#include "zv_str.h"
#include "zv_time.h"

namespace {

// Runs callers' jobs on a fixed number of threads that all take from one queue, times each job
// that ran, and passes it to a completion queue or frees it. Each thread has a slot whose state
// says whether there is a thread to join; an ended thread keeps its slot until someone joins it.
// Submitting a job is also the moment when one ended thread may be replaced. The pool lock guards
// the statistics, the stopping flag and thread replacement. The calls must come in the order
// create, submit and collect, shutdown, destroy, because destroy refuses a pool whose shutdown has
// not finished.
constexpr int kSlotEmpty = 0;
constexpr int kSlotRunning = 1;
constexpr int kSlotEnded = 2;

/* Name given to the threads of a pool without a name. */
constexpr const char *kDefaultThreadName = "zv_thread_pool";

// Atomic because join_all reads the states without the pool lock while threads may still be
// ending.
int slot_state(const zv_thread_pool_slot_t *slot) {
    return __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE);
}

void set_slot_state(zv_thread_pool_slot_t *slot, int state) {
    __atomic_store_n(&slot->state, state, __ATOMIC_RELEASE);
}

// restart_ended_thread reads this without the lock as a quick first check, hence the atomic
// access.
int32_t active_count(const zv_thread_pool_t *pool) {
    return __atomic_load_n(&pool->active_threads, __ATOMIC_ACQUIRE);
}

void add_active(zv_thread_pool_t *pool, int32_t delta) {
    __atomic_add_fetch(&pool->active_threads, delta, __ATOMIC_ACQ_REL);
}

/* The thread leaves its loop: it no longer counts, and its slot may be reused once joined. */
void thread_ended(zv_thread_pool_slot_t *slot) {
    zv_thread_pool_t *pool = slot->pool;
    // The count and the slot state change under one hold of the lock, so restart_ended_thread,
    // which decides under the same lock, never sees a lowered count with the slot still marked
    // running.
    zv::mutex_guard lock(&pool->lock);
    add_active(pool, -1);
    set_slot_state(slot, kSlotEnded);
}

// A job counts as successful only when its function returned 0. The maxima and totals cover failed
// jobs too.
void record_job(zv_thread_pool_t *pool, const zv_thread_pool_job_t *job) {
    zv::mutex_guard lock(&pool->lock);
    if (job->result == 0)
        pool->jobs_ok++;
    else
        pool->jobs_failed++;
    if (job->exec_usec > pool->longest_exec_usec)
        pool->longest_exec_usec = job->exec_usec;
    if (job->run_usec > pool->longest_run_usec)
        pool->longest_run_usec = job->run_usec;
    pool->total_exec_usec += job->exec_usec;
    pool->total_run_usec += job->run_usec;
}

void warn_if_slow(const zv_thread_pool_t *pool, const zv_thread_pool_job_t *job) {
    // A threshold of 0 switches its check off, and a time equal to the threshold is not slow. The
    // thresholds are read without the lock because they are set in zv_thread_pool_create before
    // any thread starts. The log divides down to whole milliseconds, so 1999 usec shows as 1.
    bool slow = (pool->exec_threshold_usec != 0 && job->exec_usec > pool->exec_threshold_usec) ||
                (pool->run_threshold_usec != 0 && job->run_usec > pool->run_threshold_usec);
    if (slow)
        zv_log("WARNING: thread pool %s, a job took (exe:%llu,rt:%llu) msec to run", pool->name,
               static_cast<unsigned long long>(job->exec_usec / 1000),
               static_cast<unsigned long long>(job->run_usec / 1000));
}

// Gives up the worker's ownership of the job. Once it is queued, a collector may take and free it
// at any moment, so nothing may touch it afterwards. Without a completion queue the pool releases
// the argument through job_data_free, if one was given, and then the job itself, which must
// therefore come from malloc or calloc.
void hand_on(zv_thread_pool_t *pool, zv_thread_pool_job_t *job) {
    if (pool->completed != nullptr) {
        int rc = zv_concurrent_enqueue(pool->completed, job);
        if (rc == 0)
            return;
        /* Nobody can collect it any more: release it here rather than lose it. */
        zv_err("thread pool %s: could not queue a finished job (err:%d), dropping it", pool->name,
               rc);
    }
    if (pool->job_data_free != nullptr && job->arg != nullptr)
        pool->job_data_free(job->arg);
    free(job);
}

void *pool_thread(void *arg) {
    auto *slot = static_cast<zv_thread_pool_slot_t *>(arg);
    zv_thread_pool_t *pool = slot->pool;
    zv_thread_setname(pool->name[0] != '\0' ? pool->name : kDefaultThreadName);

    int rc;
    for (;;) {
        void *item = nullptr;
        rc = zv_concurrent_dequeue(pool->jobs, &item);
        if (rc != 0)
            break;
        auto *job = static_cast<zv_thread_pool_job_t *>(item);
        // A bad item ends this thread, not the pool: the slot is marked ended, and a later
        // zv_thread_pool_execute can start a new thread in it.
        if (job == nullptr || job->func == nullptr) {
            zv_err("zv_thread_pool_func() internal queue error (invalid job), stopping the thread");
            free(job);
            thread_ended(slot);
            return nullptr;
        }

        zv_time_gettimeofday(&job->start_time, nullptr);
        job->result = job->func(job->arg);
        struct timeval now;
        uint64_t usec = 0;
        // Two spans with the same end are measured: exec_usec from the start of the function,
        // run_usec from queueing, so the second includes the wait. A job queued at 1.0 s, started
        // at 1.2 s and done at 1.5 s gets 300000 and 500000.
        zv_time_getnstore_usec_since(&job->start_time, &now, &usec);
        job->exec_usec = usec;
        usec = 0;
        zv_time_getnstore_usec_since(&job->queued_time, &now, &usec);
        job->run_usec = usec;

        // Statistics and the warning read the job, so both must come before hand_on gives it away.
        record_job(pool, job);
        warn_if_slow(pool, job);
        hand_on(pool, job);
    }

    // The queue reports its shutdown as -EBUSY, which is the normal way out; other errors also end
    // the thread but are logged as errors.
    if (rc == -EBUSY)
        zv_log("zv_thread_pool_func() thread pool was shutdown, stopping the thread.");
    else
        zv_err("zv_thread_pool_func() internal queue err:%d, stopping the thread", rc);
    thread_ended(slot);
    return nullptr;
}

/* Starts a pool thread in slot |i|. Returns 0 or the spawn error. */
int start_thread(zv_thread_pool_t *pool, uint32_t i) {
    zv_thread_pool_slot_t *slot = &pool->slots[i];
    slot->pool = pool;
    // Marked running before the spawn, since the new thread could otherwise end first and have its
    // ended state overwritten, and nobody would replace it.
    set_slot_state(slot, kSlotRunning);
    int rc = zv_thread_spawn(&pool->threads[i], pool_thread, slot);
    if (rc != 0)
        set_slot_state(slot, kSlotEmpty);
    return rc;
}

/* Joins every thread that was started and clears its slot. */
void join_all(zv_thread_pool_t *pool) {
    for (uint32_t i = 0; i < ZV_THREAD_POOL_MAX_THREADS; i++) {
        if (slot_state(&pool->slots[i]) != kSlotEmpty) {
            zv_thread_join(&pool->threads[i]);
            set_slot_state(&pool->slots[i], kSlotEmpty);
        }
    }
}

/*
 * Replaces an ended pool thread while fewer threads are active than the pool
 * started. The ended thread is joined first, so its resources are not lost.
 */
void restart_ended_thread(zv_thread_pool_t *pool) {
    if (static_cast<uint32_t>(active_count(pool)) >= pool->thread_count)
        return;
    // The unlocked test above spares submitters the lock while all threads are alive. It is
    // repeated here because another submitter may have replaced the thread, or a shutdown begun,
    // in the meantime.
    zv::mutex_guard lock(&pool->lock);
    if (pool->stopping || static_cast<uint32_t>(active_count(pool)) >= pool->thread_count)
        return;
    // Fills at most one slot per call. An empty slot here is left from an earlier failed start and
    // is tried again without a join.
    for (uint32_t i = 0; i < pool->thread_count; i++) {
        int state = slot_state(&pool->slots[i]);
        if (state == kSlotRunning)
            continue;
        /* An ended thread set its state under this lock as its last step; the join is short. */
        if (state == kSlotEnded) {
            zv_thread_join(&pool->threads[i]);
            set_slot_state(&pool->slots[i], kSlotEmpty);
        }
        // Counted before the start and taken back if it fails, so a failed restart leaves the
        // count as it was and the next submission tries again.
        add_active(pool, 1);
        if (start_thread(pool, i) != 0)
            add_active(pool, -1);
        return;
    }
}

} // namespace

extern "C" {

int zv_thread_pool_create(zv_thread_pool_t **out, const char *name, uint32_t thread_count,
                          int want_completion, zv_thread_pool_free_func_t job_data_free,
                          const zv_thread_pool_thresholds_t *thresholds) {
    if (out == nullptr || thread_count == 0)
        return -EINVAL;
    *out = nullptr;
    auto *pool = static_cast<zv_thread_pool_t *>(calloc(1, sizeof(zv_thread_pool_t)));
    if (pool == nullptr)
        return -ENOMEM;
    if (name != nullptr)
        zv_str_ncpy(pool->name, name, sizeof(pool->name));

    pool->jobs = zv_concurrent_queue_create(nullptr, 0);
    if (pool->jobs == nullptr) {
        free(pool);
        return -ENOMEM;
    }
    if (want_completion) {
        pool->completed = zv_concurrent_queue_create(nullptr, 0);
        if (pool->completed == nullptr) {
            zv_concurrent_queue_shutdown(pool->jobs);
            zv_concurrent_queue_destroy(&pool->jobs);
            free(pool);
            return -ENOMEM;
        }
    }
    zv_mutex_init(&pool->lock);
    pool->job_data_free = job_data_free;
    if (thresholds != nullptr) {
        pool->exec_threshold_usec = thresholds->exec_usec;
        pool->run_threshold_usec = thresholds->run_usec;
    }

    // A request above the maximum is cut down silently, not refused; the reduced number is also
    // the target for later restarts.
    uint32_t count =
        thread_count > ZV_THREAD_POOL_MAX_THREADS ? ZV_THREAD_POOL_MAX_THREADS : thread_count;
    pool->thread_count = count;
    // Set to the full count before the first start, because a thread that ends early subtracts
    // itself at once.
    __atomic_store_n(&pool->active_threads, static_cast<int32_t>(count), __ATOMIC_RELEASE);
    for (uint32_t i = 0; i < count; i++) {
        int rc = start_thread(pool, i);
        if (rc != 0) {
            // Threads already started may be waiting in the queue. Shutting it down makes them
            // leave, the join waits for them, and only then may the queues and the lock they use
            // be destroyed.
            zv_concurrent_queue_shutdown(pool->jobs);
            if (pool->completed != nullptr)
                zv_concurrent_queue_shutdown(pool->completed);
            join_all(pool);
            zv_concurrent_queue_destroy(&pool->jobs);
            if (pool->completed != nullptr)
                zv_concurrent_queue_destroy(&pool->completed);
            zv_mutex_destroy(&pool->lock);
            free(pool);
            // zv_thread_spawn returns positive error numbers, while this interface reports
            // negative ones.
            return -rc;
        }
    }
    *out = pool;
    return 0;
}

// Wraps the function and argument in a job and queues it. On failure just the job is freed: the
// argument stays with the caller, and job_data_free is not called.
int zv_thread_pool_submit(zv_thread_pool_t *pool, zv_thread_pool_func_t func, void *arg) {
    if (pool == nullptr || func == nullptr)
        return -EINVAL;
    auto *job = static_cast<zv_thread_pool_job_t *>(calloc(1, sizeof(zv_thread_pool_job_t)));
    if (job == nullptr)
        return -ENOMEM;
    job->func = func;
    job->arg = arg;
    int rc = zv_thread_pool_execute(pool, job);
    if (rc != 0)
        free(job);
    return rc;
}

// On success the job belongs to the pool and may already be finished and freed when this returns,
// so the caller must not touch it. On failure it is still the caller's.
int zv_thread_pool_execute(zv_thread_pool_t *pool, zv_thread_pool_job_t *job) {
    if (pool == nullptr || job == nullptr || job->func == nullptr)
        return -EINVAL;
    // A failed restart is not reported; the job is queued anyway for the threads that remain.
    restart_ended_thread(pool);
    // Stamped before queueing, because a worker may take the job at once and measure from this
    // time.
    zv_time_gettimeofday(&job->queued_time, nullptr);
    return zv_concurrent_enqueue(pool->jobs, job);
}

int zv_thread_pool_completed(zv_thread_pool_t *pool, int nowait, zv_thread_pool_job_t **job) {
    if (pool == nullptr || job == nullptr)
        return -EINVAL;
    *job = nullptr;
    if (pool->completed == nullptr)
        return -EBUSY;
    void *item = nullptr;
    if (nowait) {
        int rc = zv_concurrent_dequeue_timed(pool->completed, &item, 0);
        // Without waiting, an empty queue and a shut-down one both give 0 with a null job, so
        // callers must test the job and not just the result. The waiting path below returns -EBUSY
        // after shutdown.
        if (rc == -ETIMEDOUT || rc == -EBUSY)
            return 0;
        if (rc != 0)
            return rc;
        *job = static_cast<zv_thread_pool_job_t *>(item);
        return 0;
    }
    int rc = zv_concurrent_dequeue(pool->completed, &item);
    if (rc == -EBUSY) {
        zv_log("zv_thread_pool_completed() thread pool was shutdown, there is no completed job.");
        return rc;
    }
    if (rc != 0)
        return rc;
    *job = static_cast<zv_thread_pool_job_t *>(item);
    return 0;
}

// Counts jobs still waiting; one that is running has already left the queue.
uint64_t zv_thread_pool_outstanding_jobs(zv_thread_pool_t *pool) {
    return pool != nullptr ? zv_concurrent_queue_size(pool->jobs) : 0;
}

uint64_t zv_thread_pool_outstanding_responses(zv_thread_pool_t *pool) {
    return (pool != nullptr && pool->completed != nullptr)
               ? zv_concurrent_queue_size(pool->completed)
               : 0;
}

int32_t zv_thread_pool_active_threads(zv_thread_pool_t *pool) {
    if (pool == nullptr)
        return 0;
    // The lock hides the brief raise and drop of the count during a failed restart.
    zv::mutex_guard lock(&pool->lock);
    return active_count(pool);
}

int zv_thread_pool_stats(zv_thread_pool_t *pool, zv_thread_pool_stats_t *stats) {
    if (pool == nullptr || stats == nullptr)
        return -EINVAL;
    // record_job updates these fields under the same lock, so the copy is consistent:
    // total_exec_usec divided by jobs_ok plus jobs_failed is a true mean, provided that sum is not
    // 0.
    zv::mutex_guard lock(&pool->lock);
    stats->longest_exec_usec = pool->longest_exec_usec;
    stats->total_exec_usec = pool->total_exec_usec;
    stats->longest_run_usec = pool->longest_run_usec;
    stats->total_run_usec = pool->total_run_usec;
    stats->jobs_ok = pool->jobs_ok;
    stats->jobs_failed = pool->jobs_failed;
    return 0;
}

// A job still running at the reset is counted afterwards with its full times, including the part
// before the reset.
int zv_thread_pool_reset_stats(zv_thread_pool_t *pool) {
    if (pool == nullptr)
        return -EINVAL;
    zv::mutex_guard lock(&pool->lock);
    pool->longest_exec_usec = 0;
    pool->total_exec_usec = 0;
    pool->longest_run_usec = 0;
    pool->total_run_usec = 0;
    pool->jobs_ok = 0;
    pool->jobs_failed = 0;
    return 0;
}

// Must not be called from a job, since it joins the pool's own threads. A repeated call returns 0
// at once, without waiting for the first to finish.
int zv_thread_pool_shutdown(zv_thread_pool_t *pool) {
    if (pool == nullptr)
        return -EINVAL;
    {
        // The lock is released before the joins because workers need it in record_job and
        // thread_ended; holding it would block both sides forever.
        zv::mutex_guard lock(&pool->lock);
        if (pool->stopping)
            return 0;
        /* From here on no thread is (re)started, so the joins below see every one. */
        pool->stopping = 1;
    }
    zv_concurrent_queue_shutdown(pool->jobs);
    // The completion queue stays open until the workers are gone, so jobs finishing during the
    // shutdown can still be queued there.
    join_all(pool);
    if (pool->completed != nullptr)
        zv_concurrent_queue_shutdown(pool->completed);
    // Set last: it tells zv_thread_pool_destroy that no worker is left, which the stopping flag
    // alone does not.
    __atomic_store_n(&pool->shutdown, 1, __ATOMIC_RELEASE);
    return 0;
}

// Frees the pool and clears the caller's pointer. No other call on the pool may be in progress, as
// its lock and queues go too.
int zv_thread_pool_destroy(zv_thread_pool_t **ppool) {
    if (ppool == nullptr || *ppool == nullptr)
        return -EINVAL;
    zv_thread_pool_t *pool = *ppool;
    if (!__atomic_load_n(&pool->shutdown, __ATOMIC_ACQUIRE))
        return -EBUSY;
    zv_concurrent_queue_destroy(&pool->jobs);
    if (pool->completed != nullptr)
        zv_concurrent_queue_destroy(&pool->completed);
    zv_mutex_destroy(&pool->lock);
    free(pool);
    *ppool = nullptr;
    return 0;
}

} // extern "C"

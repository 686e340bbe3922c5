/*
 * Exercises a blocking queue of pointers shared between threads: order, capacity, time-outs,
 * batches, shut-down and destruction. An item belongs to the queue once an enqueue accepts it and
 * to the consumer once it is dequeued; a refused item stays with the caller, who must free it or
 * try again. Failures are negative errno values. A queue must be shut down before it is destroyed:
 * shut-down refuses new items, lets the remaining ones be taken and releases waiting threads.
 * Tests that need threads inside a call watch the queue's users counter before they go on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/zv_queue_fixture.h"
#include "zv_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
using zvtest::Latch;

// Each value gets its own malloc block because the queue carries bare pointers. It must be malloc
// and not new, since take and count_free release items with free.
int *new_int(int v) {
    int *p = static_cast<int *>(malloc(sizeof(int)));
    *p = v;
    return p;
}

// Frees a dequeued item and returns its value.
int take(void *item) {
    int v = *static_cast<int *>(item);
    free(item);
    return v;
}

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Waits (bounded) until |n| threads are inside calls on |q|.
bool wait_for_users(zv_concurrent_queue_t *q, int n) {
    // The counter is read atomically because other threads change it meanwhile. It shows that they
    // have entered a call, not that they are already asleep in it.
    for (int i = 0; i < 10000; i++) {
        if (__atomic_load_n(&q->users, __ATOMIC_SEQ_CST) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A queue that is shut down and destroyed at the end of the test.
class QueueTest : public ::testing::Test {
protected:
    // A capacity of 0 means no limit. Call this once per test, since a second call would lose the
    // first queue.
    void make(uint64_t capacity) { q_ = zv_concurrent_queue_create(nullptr, capacity); }
    void TearDown() override {
        if (q_ != nullptr) {
            // Destroy answers -EBUSY for an open queue, so the shut-down has to come first; tests
            // that have already done it simply repeat it.
            zv_concurrent_queue_shutdown(q_);
            EXPECT_EQ(zv_concurrent_queue_destroy(&q_), 0);
        }
    }
    zv_concurrent_queue_t *q_ = nullptr;
};

TEST_F(QueueTest, FifoOrder) {
    make(0);
    ASSERT_NE(q_, nullptr);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(zv_concurrent_enqueue(q_, new_int(i)), 0);
    EXPECT_EQ(zv_concurrent_queue_size(q_), 5u);
    EXPECT_EQ(zv_concurrent_queue_isfull(q_), 0) << "unbounded";
    for (int i = 0; i < 5; i++) {
        void *item = nullptr;
        ASSERT_EQ(zv_concurrent_dequeue(q_, &item), 0);
        EXPECT_EQ(take(item), i);
    }
}

TEST_F(QueueTest, BoundedQueueBlocksProducerUntilConsumerTakes) {
    make(2);
    ASSERT_EQ(zv_concurrent_enqueue(q_, new_int(1)), 0);
    ASSERT_EQ(zv_concurrent_enqueue(q_, new_int(2)), 0);
    EXPECT_EQ(zv_concurrent_queue_isfull(q_), 1);

    int *third = new_int(3);
    EXPECT_EQ(zv_concurrent_try_enqueue(q_, third), -EAGAIN) << "full: never waits";

    std::atomic<bool> done{false};
    // Starts at 1, so that a 0 read later must have come from the enqueue.
    std::atomic<int> rc{1};
    std::thread producer([&] {
        rc = zv_concurrent_enqueue(q_, third);
        done = true;
    });
    // The counter shows that the producer is inside the call. The further 50 ms give one that
    // wrongly does not wait the time to finish and set done.
    ASSERT_TRUE(wait_for_users(q_, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "the producer must wait while the queue is full";

    void *item = nullptr;
    ASSERT_EQ(zv_concurrent_dequeue(q_, &item), 0);
    EXPECT_EQ(take(item), 1);
    // Joined before rc and the size are read. The third item has then taken the slot of the first,
    // which brings the size back to 2.
    producer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(zv_concurrent_queue_size(q_), 2u);
}

TEST_F(QueueTest, ShutdownDrainsThenRefuses) {
    make(0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(zv_concurrent_enqueue(q_, new_int(i)), 0);
    ASSERT_EQ(zv_concurrent_queue_shutdown(q_), 0);
    EXPECT_EQ(zv_concurrent_queue_is_shutdown(q_), 1);

    int *late = new_int(99);
    EXPECT_EQ(zv_concurrent_enqueue(q_, late), -EBUSY);
    EXPECT_EQ(zv_concurrent_try_enqueue(q_, late), -EBUSY);
    void *batch[1] = {late};
    EXPECT_EQ(zv_concurrent_batch_enqueue(q_, batch, 1), -EBUSY);
    EXPECT_EQ(zv_concurrent_batch_try_enqueue(q_, batch, 1), -EBUSY);
    free(late); // refused items stay the caller's

    for (int i = 0; i < 3; i++) {
        void *item = nullptr;
        ASSERT_EQ(zv_concurrent_dequeue(q_, &item), 0);
        EXPECT_EQ(take(item), i);
    }
    // The variable's own address serves as a value that is not null, to show that a failed dequeue
    // stores null.
    void *item = &item;
    EXPECT_EQ(zv_concurrent_dequeue(q_, &item), -EBUSY);
    EXPECT_EQ(item, nullptr);
    void *items[2];
    EXPECT_EQ(zv_concurrent_batch_dequeue(q_, items, 2), -EBUSY);
    EXPECT_EQ(zv_concurrent_dequeue_timed(q_, &item, 1000000), -EBUSY) << "no wait once shut down";
}

TEST_F(QueueTest, ShutdownWakesEveryWaiter) {
    make(1);
    ASSERT_EQ(zv_concurrent_enqueue(q_, new_int(0)), 0);
    // Two queues give two kinds of waiter: consumers sleep on this empty one, producers on q_,
    // whose single slot is taken.
    zv_concurrent_queue_t *empty = zv_concurrent_queue_create(nullptr, 0);
    ASSERT_NE(empty, nullptr);

    std::vector<std::thread> threads;
    std::atomic<int> busy{0};
    for (int i = 0; i < 3; i++) {
        threads.emplace_back([&] {
            void *item = nullptr;
            if (zv_concurrent_dequeue(empty, &item) == -EBUSY)
                busy++;
        });
        // i is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, i] {
            int *p = new_int(i);
            if (zv_concurrent_enqueue(q_, p) == -EBUSY)
                busy++;
            // Nobody takes anything from q_, so it is full until the shut-down and the enqueue
            // cannot succeed; the item therefore still belongs to this thread.
            free(p);
        });
    }
    ASSERT_TRUE(wait_for_users(empty, 3));
    ASSERT_TRUE(wait_for_users(q_, 3));
    zv_concurrent_queue_shutdown(empty);
    zv_concurrent_queue_shutdown(q_);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(busy, 6);
    EXPECT_EQ(zv_concurrent_queue_destroy(&empty), 0);
}

TEST_F(QueueTest, TimedDequeueTimesOut) {
    make(0);
    void *item = &item;
    auto t0 = Clock::now();
    // The time-out is in microseconds, so this waits 250 ms. The lower bound of 240 leaves some
    // room for timer and rounding differences.
    EXPECT_EQ(zv_concurrent_dequeue_timed(q_, &item, 250000), -ETIMEDOUT);
    EXPECT_EQ(item, nullptr);
    EXPECT_GE(ms_since(t0), 240);

    // An item that arrives during the wait is taken.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        zv_concurrent_enqueue(q_, new_int(7));
    });
    // Thirty seconds is only a ceiling that turns a lost wake-up into a failure instead of a hang;
    // the item arrives after about 50 ms.
    ASSERT_EQ(zv_concurrent_dequeue_timed(q_, &item, 30000000), 0);
    EXPECT_EQ(take(item), 7);
    producer.join();
}

TEST_F(QueueTest, BatchDequeue) {
    make(0);
    void *items[5];
    auto t0 = Clock::now();
    // Even a request for no items waits out its 100 ms on an empty queue and reports a time-out.
    EXPECT_EQ(zv_concurrent_batch_dequeue_timed(q_, items, 0, 100000), -ETIMEDOUT);
    EXPECT_GE(ms_since(t0), 90);

    for (int i = 0; i < 5; i++)
        ASSERT_EQ(zv_concurrent_enqueue(q_, new_int(i)), 0);
    // A batch takes what is there up to its limit and does not wait to be filled: 3 of the 5 items
    // now, then the remaining 2 although 5 are asked for.
    ASSERT_EQ(zv_concurrent_batch_dequeue_timed(q_, items, 3, 30000000), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(take(items[i]), i);
    ASSERT_EQ(zv_concurrent_batch_dequeue(q_, items, 5), 2);
    EXPECT_EQ(take(items[0]), 3);
    EXPECT_EQ(take(items[1]), 4);
}

TEST_F(QueueTest, BatchEnqueueStopsWhenFull) {
    make(3);
    int *v[5];
    for (int i = 0; i < 5; i++)
        v[i] = new_int(i);
    // Only three slots exist, so 0, 1 and 2 go in and the count 3 comes back without waiting for
    // room. The pointers from v + 3 on are still the caller's.
    EXPECT_EQ(zv_concurrent_batch_enqueue(q_, reinterpret_cast<void **>(v), 5), 3);
    EXPECT_EQ(zv_concurrent_batch_try_enqueue(q_, reinterpret_cast<void **>(v + 3), 2), 0)
        << "full: none taken";
    void *items[3];
    ASSERT_EQ(zv_concurrent_batch_dequeue(q_, items, 3), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(take(items[i]), i);
    // The slots are free again and the same two pointers now go in, so the earlier refusal left
    // them usable.
    EXPECT_EQ(zv_concurrent_batch_try_enqueue(q_, reinterpret_cast<void **>(v + 3), 2), 2);

    // A NULL item ends the batch; what went in before it stays queued.
    int *w = new_int(5);
    void *with_null[2] = {w, nullptr};
    ASSERT_EQ(zv_concurrent_batch_dequeue(q_, items, 3), 2);
    EXPECT_EQ(take(items[0]), 3);
    EXPECT_EQ(take(items[1]), 4);
    // A count of 1 says that the first item went in before the null stopped the batch. With the
    // null in front nothing is queued, so that call is an error and the size stays at 1.
    EXPECT_EQ(zv_concurrent_batch_enqueue(q_, with_null, 2), 1);
    void *only_null[1] = {nullptr};
    EXPECT_EQ(zv_concurrent_batch_enqueue(q_, only_null, 1), -EINVAL);
    EXPECT_EQ(zv_concurrent_queue_size(q_), 1u);
}

// A momentarily busy lock must read as "try again" (negative), never as a
// positive code a caller would take for success; the item stays the caller's.
TEST_F(QueueTest, TryEnqueueOnABusyLockIsANegativeRetry) {
    zvtest::LogCapture logs;
    make(0);
    // The latches fix the order: the other thread owns the lock before the first attempt and keeps
    // it until both attempts are over.
    Latch locked, unlock;
    std::thread holder([&] {
        zv_mutex_acquire(&q_->lock);
        locked.open();
        unlock.wait();
        zv_mutex_release(&q_->lock);
    });
    locked.wait();
    int *item = new_int(1);
    void *batch[1] = {item};
    EXPECT_EQ(zv_concurrent_try_enqueue(q_, item), -EAGAIN);
    EXPECT_EQ(zv_concurrent_batch_try_enqueue(q_, batch, 1), -EAGAIN);
    // A full queue would also give -EAGAIN. The logged lock attempt shows that here the cause was
    // the busy lock.
    EXPECT_GE(logs.count("zv_mutex_acquire_nb"), 1u);
    unlock.open();
    // The lock is free for certain once the holder has been joined, so the calls below cannot meet
    // it busy.
    holder.join();
    EXPECT_EQ(zv_concurrent_queue_size(q_), 0u) << "nothing was queued";
    ASSERT_EQ(zv_concurrent_try_enqueue(q_, item), 0) << "the caller still owns it and can retry";
    EXPECT_EQ(zv_concurrent_queue_size(q_), 1u);
}

TEST_F(QueueTest, DestroyRefusesAnOpenQueue) {
    make(0);
    ASSERT_EQ(zv_concurrent_enqueue(q_, new_int(1)), 0);
    // A copy is handed over, so TearDown still has the queue in q_ whatever happens to this
    // pointer.
    zv_concurrent_queue_t *q = q_;
    EXPECT_EQ(zv_concurrent_queue_destroy(&q), -EBUSY);
    EXPECT_EQ(q, q_) << "the caller's pointer stays";
    void *item = nullptr;
    ASSERT_EQ(zv_concurrent_dequeue(q_, &item), 0) << "still usable";
    EXPECT_EQ(take(item), 1);
}

// A global because the callback receives nothing but the item; a test must reset it before use.
int g_freed_items;
void count_free(void *item) {
    g_freed_items++;
    free(item);
}

TEST(ZvConcurrentQueue, DestroyFreesRemainingItemsThroughTheCallback) {
    g_freed_items = 0;
    zv_concurrent_queue_t *q = zv_concurrent_queue_create(count_free, 0);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(zv_concurrent_enqueue(q, new_int(i)), 0);
    ASSERT_EQ(zv_concurrent_queue_shutdown(q), 0);
    ASSERT_EQ(zv_concurrent_queue_destroy(&q), 0);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(g_freed_items, 4);
}

TEST(ZvConcurrentQueue, NullArguments) {
    int v = 0;
    void *item = nullptr;
    zv_concurrent_queue_t *q = zv_concurrent_queue_create(nullptr, 0);
    ASSERT_NE(q, nullptr);
    // The bad calls each have one wrong argument, so the error can be traced to it. v lives on the
    // stack and must never be queued, which the size check at the end confirms.
    void *batch[1] = {&v};
    EXPECT_EQ(zv_concurrent_enqueue(nullptr, &v), -EINVAL);
    EXPECT_EQ(zv_concurrent_enqueue(q, nullptr), -EINVAL);
    EXPECT_EQ(zv_concurrent_try_enqueue(nullptr, &v), -EINVAL);
    EXPECT_EQ(zv_concurrent_try_enqueue(q, nullptr), -EINVAL);
    EXPECT_EQ(zv_concurrent_batch_enqueue(nullptr, batch, 1), -EINVAL);
    EXPECT_EQ(zv_concurrent_batch_enqueue(q, nullptr, 1), -EINVAL);
    EXPECT_EQ(zv_concurrent_batch_enqueue(q, batch, 0), -EINVAL);
    EXPECT_EQ(zv_concurrent_batch_try_enqueue(q, batch, -1), -EINVAL);
    EXPECT_EQ(zv_concurrent_dequeue(nullptr, &item), -EINVAL);
    EXPECT_EQ(zv_concurrent_dequeue(q, nullptr), -EINVAL);
    EXPECT_EQ(zv_concurrent_dequeue_timed(nullptr, &item, 1), -EINVAL);
    EXPECT_EQ(zv_concurrent_batch_dequeue(nullptr, batch, 1), -EINVAL);
    EXPECT_EQ(zv_concurrent_batch_dequeue(q, nullptr, 1), -EINVAL);
    // These queries have no way to report an error. A null queue reads as empty, full and shut
    // down, answers that keep a caller from trying to use it.
    EXPECT_EQ(zv_concurrent_queue_size(nullptr), 0u);
    EXPECT_EQ(zv_concurrent_queue_isfull(nullptr), 1);
    EXPECT_EQ(zv_concurrent_queue_is_shutdown(nullptr), 1);
    EXPECT_EQ(zv_concurrent_queue_shutdown(nullptr), -EINVAL);
    EXPECT_EQ(zv_concurrent_queue_destroy(nullptr), -EINVAL);
    // A null queue behind a valid pointer is the state a successful destroy leaves, so this also
    // covers destroying twice.
    zv_concurrent_queue_t *none = nullptr;
    EXPECT_EQ(zv_concurrent_queue_destroy(&none), -EINVAL);
    EXPECT_EQ(zv_concurrent_queue_size(q), 0u) << "bad calls queued nothing";
    zv_concurrent_queue_shutdown(q);
    EXPECT_EQ(zv_concurrent_queue_destroy(&q), 0);
}

// Threads woken by the shut-down are still inside their calls (retaking the
// lock to return) when destroy starts: destroy must wait for them instead of
// destroying a lock they use and freeing the record under them. The sanitizer
// build reports a use after free if it does not.
TEST(ZvConcurrentQueue, DestroyWaitsForThreadsStillInsideCalls) {
    // Whether a woken thread is still inside its call when destroy begins depends on scheduling;
    // many rounds make the overlap likely to occur.
    for (int round = 0; round < 50; round++) {
        zv_concurrent_queue_t *q = zv_concurrent_queue_create(nullptr, 1);
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(zv_concurrent_enqueue(q, new_int(0)), 0); // full: producers wait
        zv_concurrent_queue_t *empty = zv_concurrent_queue_create(nullptr, 0);
        ASSERT_NE(empty, nullptr);

        std::atomic<int> results{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; i++) {
            threads.emplace_back([&] {
                int *p = new_int(1);
                if (zv_concurrent_enqueue(q, p) == -EBUSY)
                    results++;
                free(p);
            });
            threads.emplace_back([&] {
                void *item = nullptr;
                if (zv_concurrent_dequeue(empty, &item) == -EBUSY)
                    results++;
            });
        }
        ASSERT_TRUE(wait_for_users(q, 4));
        ASSERT_TRUE(wait_for_users(empty, 4));
        ASSERT_EQ(zv_concurrent_queue_shutdown(q), 0);
        ASSERT_EQ(zv_concurrent_queue_shutdown(empty), 0);
        // The threads are joined only afterwards. Joining them before this call would remove the
        // very overlap the test is about.
        EXPECT_EQ(zv_concurrent_queue_destroy(&q), 0);
        EXPECT_EQ(zv_concurrent_queue_destroy(&empty), 0);
        EXPECT_EQ(q, nullptr);
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(results, 8);
    }
}

// Producers and consumers hand 40000 items through a small bounded queue with
// every enqueue and dequeue form; each item arrives exactly once.
TEST(ZvConcurrentQueue, ProducersAndConsumersUnderLoad) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 10000;
    // A capacity of 8 is tiny next to the total, so both sides keep running into a full or an
    // empty queue.
    zv_concurrent_queue_t *q = zv_concurrent_queue_create(nullptr, 8);
    ASSERT_NE(q, nullptr);

    // One counter per value. Producer p sends p * 10000 + i, so item 5 of producer 2 is 20005; the
    // values are unique and serve directly as indexes.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> errors{0};
    std::vector<std::thread> producers, consumers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
            int i = 0;
            while (i < kPerProducer) {
                int base = p * kPerProducer + i;
                int rc;
                // i = 0 uses the blocking form, 1 the trying form and 2 a batch of five, which
                // moves i to 7. As 7 % 3 is 1, trying and batch forms alternate from there.
                switch (i % 3) {
                case 0:
                    rc = zv_concurrent_enqueue(q, new_int(base));
                    if (rc != 0)
                        errors++;
                    i++;
                    break;
                case 1: {
                    int *v = new_int(base);
                    // -EAGAIN means a full queue or a busy lock. The pointer is still ours in both
                    // cases, so the same one is offered again.
                    while ((rc = zv_concurrent_try_enqueue(q, v)) == -EAGAIN)
                        std::this_thread::yield();
                    if (rc != 0) {
                        errors++;
                        free(v);
                    }
                    i++;
                    break;
                }
                default: {
                    // The last batch is cut to what is left: at i = 9998 it holds 2 items.
                    int n = std::min(5, kPerProducer - i);
                    std::vector<void *> batch;
                    for (int k = 0; k < n; k++)
                        batch.push_back(new_int(base + k));
                    size_t off = 0;
                    // A batch may be accepted in part. If 3 of 5 go in, off becomes 3 and the next
                    // call offers the remaining 2.
                    while (off < batch.size()) {
                        rc = zv_concurrent_batch_enqueue(q, batch.data() + off,
                                                         static_cast<int>(batch.size() - off));
                        if (rc <= 0) {
                            errors++;
                            break;
                        }
                        off += static_cast<size_t>(rc);
                    }
                    // Items from off on were never accepted, so they are freed here; after a
                    // complete batch there are none.
                    for (size_t k = off; k < batch.size(); k++)
                        free(batch[k]);
                    i += n;
                }
                }
            }
        });
    }
    for (int c = 0; c < kConsumers; c++) {
        consumers.emplace_back([&, c] {
            for (;;) {
                void *items[4];
                int n;
                // Consumers 0 and 3 take single items, 1 takes batches of up to four, and 2 waits
                // at most 1 ms at a time.
                if (c % 3 == 0) {
                    n = zv_concurrent_dequeue(q, items) == 0 ? 1 : -1;
                } else if (c % 3 == 1) {
                    n = zv_concurrent_batch_dequeue(q, items, 4);
                } else {
                    int rc = zv_concurrent_dequeue_timed(q, items, 1000);
                    // A time-out only says that nothing came within that millisecond. The consumer
                    // goes on until the shut-down gives it -EBUSY.
                    if (rc == -ETIMEDOUT)
                        continue;
                    n = rc == 0 ? 1 : rc;
                }
                if (n < 0)
                    break; // shut down and drained
                for (int k = 0; k < n; k++)
                    seen[static_cast<size_t>(take(items[k]))]++;
            }
        });
    }
    // Producers are joined before the shut-down, which would refuse items still to be sent.
    // Consumers are joined after it, because they leave their loop only when the queue is shut
    // down and drained.
    for (auto &t : producers)
        t.join();
    ASSERT_EQ(zv_concurrent_queue_shutdown(q), 0);
    for (auto &t : consumers)
        t.join();
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(zv_concurrent_queue_size(q), 0u);
    int missing = 0, doubled = 0;
    for (auto &s : seen) {
        // Each comparison adds 0 or 1, so the sums are the numbers of values that never arrived
        // and that arrived more than once.
        missing += s == 0;
        doubled += s > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(zv_concurrent_queue_destroy(&q), 0);
}

} // namespace

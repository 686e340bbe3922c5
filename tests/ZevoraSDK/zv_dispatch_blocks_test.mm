#import "zv_dispatch_blocks.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <stdio.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/objc_test_support.h"

namespace {

using zvtest::eventually;

uint64_t now_usec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Values appended by blocks on any thread.
class Journal {
public:
    void add(int v) {
        pthread_mutex_lock(&lock_);
        values_.push_back(v);
        pthread_mutex_unlock(&lock_);
    }
    std::vector<int> values() {
        pthread_mutex_lock(&lock_);
        std::vector<int> copy = values_;
        pthread_mutex_unlock(&lock_);
        return copy;
    }
    size_t size() { return values().size(); }

private:
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    std::vector<int> values_;
};

class ZvDispatchBlocksTest : public zvtest::ObjCTest {};

TEST_F(ZvDispatchBlocksTest, ABlockRunsOnAWorkerKnownToGNUstepInItsOwnPool) {
    // Blocks capture plain pointers: atomics cannot live in __block storage.
    std::atomic<bool> ran{false}, registered_before{true}, on_main{true}, probe_gone{false};
    std::atomic<bool> *ran_p = &ran, *registered_p = &registered_before, *main_p = &on_main,
                      *probe_p = &probe_gone;
    ASSERT_EQ(zv_dispatch_async(zv_dispatch_get_global_queue(),
                                ^{
                                  // Already registered: a second registration is refused.
                                  registered_p->store(!GSRegisterCurrentThread());
                                  main_p->store([NSThread isMainThread]);
                                  [[[ZVDeallocProbe alloc] initWithFlag:probe_p] autorelease];
                                  ran_p->store(true);
                                }),
              0);
    ASSERT_TRUE(eventually([&] { return probe_gone.load(); }));
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(registered_before.load());
    EXPECT_FALSE(on_main.load());
}

TEST_F(ZvDispatchBlocksTest, SerialQueueRunsBlocksInOrder) {
    zv_dispatch_queue_t *q = nullptr;
    ASSERT_EQ(zv_dispatch_queue_create(&q, "blocks"), 0);
    Journal *journal = new Journal();
    constexpr int kBlocks = 200;
    for (int i = 0; i < kBlocks; i++)
        ASSERT_EQ(zv_dispatch_async(q,
                                    ^{
                                      journal->add(i);
                                    }),
                  0);
    zv_dispatch_queue_release(&q);
    ASSERT_TRUE(eventually([&] { return journal->size() == kBlocks; }));
    std::vector<int> got = journal->values();
    for (int i = 0; i < kBlocks; i++)
        EXPECT_EQ(got[i], i);
    delete journal;
}

TEST_F(ZvDispatchBlocksTest, AfterRunsBlocksInDueOrderAndNeverEarly) {
    zv_dispatch_queue_t *q = nullptr;
    ASSERT_EQ(zv_dispatch_queue_create(&q, "timed blocks"), 0);
    Journal *journal = new Journal();
    const uint64_t offsets_ms[] = {200, 50, 100};
    std::atomic<uint64_t> ran_at[3] = {0, 0, 0};
    std::atomic<uint64_t> *ran_at_p = ran_at;
    uint64_t when[3];
    uint64_t base = zv_dispatch_time(0);
    for (int i = 0; i < 3; i++) {
        when[i] = base + offsets_ms[i] * 1000;
        ASSERT_EQ(zv_dispatch_after(when[i], q,
                                    ^{
                                      ran_at_p[i] = now_usec();
                                      journal->add(i);
                                    }),
                  0);
    }
    zv_dispatch_queue_release(&q);
    ASSERT_TRUE(eventually([&] { return journal->size() == 3; }));
    EXPECT_EQ(journal->values(), (std::vector<int>{1, 2, 0}));
    for (int i = 0; i < 3; i++)
        EXPECT_GE(ran_at[i].load(), when[i]);
    delete journal;
}

TEST_F(ZvDispatchBlocksTest, AnExceptionInABlockIsLoggedAndTheQueueGoesOn) {
    ZVTestLogBackend *logs = [[ZVTestLogBackend alloc] init];
    [[ZVLog defaultLog] setLogBackend:logs];
    zv_dispatch_queue_t *q = nullptr;
    ASSERT_EQ(zv_dispatch_queue_create(&q, "faulty blocks"), 0);
    std::atomic<bool> next_ran{false};
    std::atomic<bool> *next_ran_p = &next_ran;
    ASSERT_EQ(zv_dispatch_async(q,
                                ^{
                                  [NSException raise:@"TestFault" format:@"bad %d", 7];
                                }),
              0);
    ASSERT_EQ(zv_dispatch_async(q,
                                ^{
                                  @throw @"not an exception object";
                                }),
              0);
    ASSERT_EQ(zv_dispatch_async(q,
                                ^{
                                  next_ran_p->store(true);
                                }),
              0);
    zv_dispatch_queue_release(&q);
    ASSERT_TRUE(eventually([&] { return next_ran.load(); }));
    ASSERT_EQ([logs count], 2u);
    EXPECT_EQ([logs messageAt:0],
              "(GNRL/E) Uncaught exception in a queued block: TestFault: bad 7");
    EXPECT_EQ([logs messageAt:1],
              "(GNRL/E) Uncaught exception in a queued block: not an exception object");
    EXPECT_EQ([logs componentAt:0], &ZL_GNRL);
    [logs release];
}

struct OnceRace {
    zv_dispatch_once_t *predicate;
    std::atomic<int> *calls;
    std::atomic<int> *finished_before_return;
};

void *call_once_block(void *arg) {
    auto *r = static_cast<OnceRace *>(arg);
    std::atomic<int> *calls = r->calls;
    zv_dispatch_once(r->predicate, ^{
      usleep(1000); // let the other callers arrive while it runs
      calls->fetch_add(1);
    });
    if (r->calls->load() == 1)
        r->finished_before_return->fetch_add(1);
    return nullptr;
}

TEST_F(ZvDispatchBlocksTest, OnceRunsTheBlockOnce) {
    static zv_dispatch_once_t predicate = 0;
    std::atomic<int> calls{0}, finished{0};
    OnceRace race{&predicate, &calls, &finished};
    constexpr int kThreads = 8;
    pthread_t threads[kThreads];
    for (pthread_t &t : threads)
        ASSERT_EQ(pthread_create(&t, nullptr, call_once_block, &race), 0);
    for (pthread_t &t : threads)
        pthread_join(t, nullptr);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(finished.load(), kThreads);
}

TEST_F(ZvDispatchBlocksTest, RefusesMissingArguments) {
    zv_dispatch_queue_t *global = zv_dispatch_get_global_queue();
    EXPECT_EQ(zv_dispatch_async(global, nil), EINVAL);
    EXPECT_EQ(zv_dispatch_async(nullptr,
                                ^{
                                  ADD_FAILURE() << "ran";
                                }),
              EINVAL);
    EXPECT_EQ(zv_dispatch_after(0, global, nil), EINVAL);
    EXPECT_EQ(zv_dispatch_after(0, nullptr,
                                ^{
                                  ADD_FAILURE() << "ran";
                                }),
              EINVAL);
    zv_dispatch_once_t predicate = 0;
    zv_dispatch_once(&predicate, nil);
    zv_dispatch_once(nullptr, ^{
      ADD_FAILURE() << "ran";
    });
    EXPECT_EQ(predicate, 0);
}

// Output (standard output and error) of |command|.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(ZvDispatchBlocksLinkOrder, RefusedWhereBlockCopyDoesNotCopy) {
    std::string out = run(ZV_BLOCKS_LINK_ORDER_PEER);
    EXPECT_NE(out.find("rc=" + std::to_string(ENOTSUP)), std::string::npos) << out;
    EXPECT_NE(out.find("(GNRL/E) zv_dispatch: Block_copy does not copy blocks"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("ran "), std::string::npos) << out;
}

} // namespace

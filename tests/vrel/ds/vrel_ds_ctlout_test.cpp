#include "vrel_ds_ctlout.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>

#include <string>
#include <time.h>

#include "support/zv_feed_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_time.h"

namespace {

using zvtest::FeedPair;

std::string msg(char fill, size_t len) {
    return std::string(len, fill);
}

vrel_ds_ctlout_result_t put(vrel_ds_ctlout_t *o, FeedPair &p, const std::string &m) {
    return vrel_ds_ctlout_put(o, nullptr, &p.feed, reinterpret_cast<const uint8_t *>(m.data()),
                              static_cast<uint32_t>(m.size()));
}

struct Gathered : ::testing::Test {
    void TearDown() override { vrel_ds_ctlout_release(&out); }
    // The oldest message's stamp moved, so that its age does not hang on how fast this runs:
    // put an hour from now it is never old enough; put twice the limit ago it is.
    void stamp_young() { out.first_usec = zv_time_clock_usec(CLOCK_MONOTONIC) + 3600000000u; }
    void stamp_aged() {
        out.first_usec = zv_time_clock_usec(CLOCK_MONOTONIC) - 2 * VREL_DS_CTLOUT_AGE_USEC;
    }
    vrel_ds_ctlout_t out{};
    FeedPair pair;
};

TEST_F(Gathered, MessagesWaitForOneWriteInTheirOrder) {
    const std::string a = msg('a', 40), b = msg('b', 300), c = msg('c', 7);
    for (const std::string *m : {&a, &b, &c})
        EXPECT_TRUE(vrel_ds_ctlout_ok(put(&out, pair, *m)));
    EXPECT_EQ(3u, vrel_ds_ctlout_pending(&out));
    EXPECT_EQ("", pair.peer_read_all());

    vrel_ds_ctlout_result_t r = vrel_ds_ctlout_flush(&out, nullptr, &pair.feed);
    EXPECT_EQ(347, r.written);
    EXPECT_EQ(347u, r.wanted);
    EXPECT_EQ(0u, vrel_ds_ctlout_pending(&out));
    EXPECT_EQ(a + b + c, pair.peer_read_all());

    // Nothing gathered: nothing written, and that is no failure.
    r = vrel_ds_ctlout_flush(&out, nullptr, &pair.feed);
    EXPECT_EQ(0, r.written);
    EXPECT_TRUE(vrel_ds_ctlout_ok(r));
}

TEST_F(Gathered, ARoomFullGoesOutBeforeTheMessageThatDoesNotFit) {
    const std::string first = msg('x', VREL_DS_CTLOUT_BYTES - 100), second = msg('y', 200);
    EXPECT_TRUE(vrel_ds_ctlout_ok(put(&out, pair, first)));
    vrel_ds_ctlout_result_t r = put(&out, pair, second);
    EXPECT_TRUE(vrel_ds_ctlout_ok(r));
    EXPECT_EQ(first.size(), r.wanted);
    EXPECT_EQ(first, pair.peer_read_all());
    EXPECT_EQ(1u, vrel_ds_ctlout_pending(&out));
    EXPECT_TRUE(vrel_ds_ctlout_ok(vrel_ds_ctlout_flush(&out, nullptr, &pair.feed)));
    EXPECT_EQ(second, pair.peer_read_all());
}

TEST_F(Gathered, AMessageLargerThanTheRoomGoesOutAloneAfterTheGathered) {
    const std::string small = msg('s', 10), big = msg('B', VREL_DS_CTLOUT_BYTES + 1);
    EXPECT_TRUE(vrel_ds_ctlout_ok(put(&out, pair, small)));
    std::string wire;
    vrel_ds_ctlout_result_t r = put(&out, pair, big);
    EXPECT_TRUE(vrel_ds_ctlout_ok(r));
    EXPECT_EQ(big.size(), r.wanted);
    EXPECT_EQ(0u, vrel_ds_ctlout_pending(&out));
    EXPECT_EQ(small + big, pair.peer_read_all());
}

TEST_F(Gathered, EnoughMessagesAreDueWithoutWaiting) {
    EXPECT_EQ(0, vrel_ds_ctlout_due(&out));
    for (uint32_t i = 1; i < VREL_DS_CTLOUT_MSGS; i++)
        ASSERT_TRUE(vrel_ds_ctlout_ok(put(&out, pair, msg('m', 5))));
    stamp_young();
    EXPECT_EQ(0, vrel_ds_ctlout_due(&out));
    ASSERT_TRUE(vrel_ds_ctlout_ok(put(&out, pair, msg('m', 5))));
    EXPECT_EQ(1, vrel_ds_ctlout_due(&out)) << "enough of them";
}

TEST_F(Gathered, AnOldEnoughMessageIsDueAlone) {
    ASSERT_TRUE(vrel_ds_ctlout_ok(put(&out, pair, msg('o', 5))));
    stamp_young();
    EXPECT_EQ(0, vrel_ds_ctlout_due(&out));
    stamp_aged();
    EXPECT_EQ(1, vrel_ds_ctlout_due(&out));
}

/* Before a loop waits: gathered messages go when due, or when the loop has nothing else. */
TEST_F(Gathered, TheyGoBeforeAWaitOnlyWhenTheLoopHasNothingElse) {
    zv_mutex_t mutex = ZV_MUTEX_INITIALIZER;
    struct Loop {
        int busy = 1;
        int asked = 0;
    } loop;
    auto quiet = [](void *arg) {
        auto *l = static_cast<Loop *>(arg);
        l->asked++;
        return l->busy ? 0 : 1;
    };
    EXPECT_EQ(0, vrel_ds_ctlout_send_before_wait(&out, &mutex, quiet, &loop));
    EXPECT_EQ(0, loop.asked) << "nothing gathered: nothing to ask";
    ASSERT_TRUE(vrel_ds_ctlout_ok(put(&out, pair, msg('r', 9))));
    stamp_young();
    EXPECT_EQ(0, vrel_ds_ctlout_send_before_wait(&out, &mutex, quiet, &loop));
    loop.busy = 0;
    EXPECT_EQ(1, vrel_ds_ctlout_send_before_wait(&out, &mutex, quiet, &loop));
    EXPECT_EQ(2, loop.asked);
    loop.busy = 1;
    for (uint32_t i = 1; i < VREL_DS_CTLOUT_MSGS; i++)
        ASSERT_TRUE(vrel_ds_ctlout_ok(put(&out, pair, msg('r', 9))));
    EXPECT_EQ(1, vrel_ds_ctlout_send_before_wait(&out, &mutex, quiet, &loop)) << "due";
    EXPECT_EQ(2, loop.asked);
    vrel_ds_ctlout_release(&out);
    ASSERT_TRUE(vrel_ds_ctlout_ok(put(&out, pair, msg('r', 9))));
    stamp_aged();
    EXPECT_EQ(1, vrel_ds_ctlout_send_before_wait(&out, &mutex, quiet, &loop)) << "old enough";
    EXPECT_EQ(2, loop.asked);
}

TEST_F(Gathered, AFailedWriteIsReportedAndNothingStaysGathered) {
    zvtest::LogCapture log;
    signal(SIGPIPE, SIG_IGN);
    EXPECT_TRUE(vrel_ds_ctlout_ok(put(&out, pair, msg('q', 64))));
    pair.close_peer();
    vrel_ds_ctlout_result_t r = vrel_ds_ctlout_flush(&out, nullptr, &pair.feed);
    EXPECT_FALSE(vrel_ds_ctlout_ok(r));
    EXPECT_LT(r.written, 0);
    EXPECT_EQ(64u, r.wanted);
    EXPECT_EQ(0u, vrel_ds_ctlout_pending(&out));
}

TEST(GatheredArgs, NullsAreRefused) {
    vrel_ds_ctlout_t out{};
    uint8_t b = 0;
    EXPECT_EQ(-EINVAL, vrel_ds_ctlout_put(&out, nullptr, nullptr, &b, 1).written);
    EXPECT_EQ(-EINVAL, vrel_ds_ctlout_flush(nullptr, nullptr, nullptr).written);
    EXPECT_EQ(0u, vrel_ds_ctlout_pending(nullptr));
    vrel_ds_ctlout_release(nullptr);
}

} // namespace

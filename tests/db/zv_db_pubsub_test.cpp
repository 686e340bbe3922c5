// Tests of publish and subscribe, with and without a time-out.
#include "zv_db_pubsub.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "support/redis_fixture.h"
#include "zv_db_reply.h"
#include "zv_db_script.h"

namespace {

// Two contexts are needed because a subscribed link is taken up with receiving messages, so
// publishing goes over a second one.
class DbPubsubTest : public zvtest::RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        sub_ = open();
        pub_ = open();
        ASSERT_NE(nullptr, sub_);
        ASSERT_NE(nullptr, pub_);
    }
    zv_db_ctx_t *sub_ = nullptr;
    zv_db_ctx_t *pub_ = nullptr;
};

TEST_F(DbPubsubTest, PublishedMessagesArrive) {
    // The server does not keep messages for later subscribers, so the subscription must be in
    // place before anything is published.
    ASSERT_EQ(0, zv_db_subscribe(sub_, "chan"));
    ASSERT_EQ(0, zv_db_publish(pub_, "chan", "hello there"));
    const char bin[] = {'b', '\0', 'n'};
    ASSERT_EQ(0, zv_db_xpublish(pub_, "chan", bin, sizeof(bin)));
    // Nobody listens on this channel. If its message were delivered, the third read below would
    // return a length of 10 instead of 7.
    ASSERT_EQ(0, zv_db_publish(pub_, "other", "not for us"));
    ASSERT_EQ(0, zv_db_publish(pub_, "chan", "dropped"));

    char *message = nullptr;
    ASSERT_EQ(0, zv_db_get_message(sub_, &message));
    EXPECT_STREQ("hello there", message);
    zv_db_free_value(&message);
    uint64_t length = 0;
    ASSERT_EQ(0, zv_db_xget_message(sub_, &message, &length));
    ASSERT_EQ(3u, length);
    EXPECT_EQ(0, memcmp(bin, message, 3));
    zv_db_free_value(&message);
    // A null message pointer still consumes the message and reports its length, the 7 bytes of
    // "dropped".
    EXPECT_EQ(0, zv_db_xget_message(sub_, nullptr, &length)) << "taken and dropped";
    EXPECT_EQ(7u, length);

    ASSERT_EQ(0, zv_db_unsubscribe(sub_, "chan"));
    EXPECT_EQ(0, zv_db_ping(sub_)) << "a plain link again";
}

TEST_F(DbPubsubTest, WaitWithTimeOut) {
    ASSERT_EQ(0, zv_db_subscribe(sub_, "chan"));
    // The second field is in microseconds, so this waits 0.2 seconds.
    const struct timeval shortly = {0, 200000};
    // A marker address that is never read through: finding NULL afterwards shows that the time-out
    // wrote the output.
    char *message = reinterpret_cast<char *>(0x1);
    uint64_t length = 9;
    ASSERT_EQ(0, zv_db_xbget_message(sub_, &shortly, &message, &length));
    EXPECT_EQ(nullptr, message);
    EXPECT_EQ(0u, length);

    // Two messages: the second may already sit in the link's buffer once the
    // first is read; either way each arrives once, in order.
    ASSERT_EQ(0, zv_db_publish(pub_, "chan", "first"));
    ASSERT_EQ(0, zv_db_publish(pub_, "chan", "second"));
    const struct timeval generous = {30, 0};
    for (const char *expected : {"first", "second"}) {
        ASSERT_EQ(0, zv_db_xbget_message(sub_, &generous, &message, &length));
        EXPECT_STREQ(expected, message);
        EXPECT_EQ(strlen(expected), length);
        zv_db_free_value(&message);
    }
    // A missing time-out is refused rather than taken as a wait without end.
    EXPECT_EQ(EINVAL, zv_db_xbget_message(sub_, nullptr, &message, &length));
    EXPECT_EQ(EINVAL, zv_db_xbget_message(nullptr, &generous, &message, &length));
}

// Queued output is written before the wait; a reply that is not a message
// is refused.
TEST_F(DbPubsubTest, WaitWritesQueuedCommandsAndRefusesOtherReplies) {
    // In pipeline mode the PING is only queued, and turning the mode off leaves its reply unread.
    // The wait below is then what sends it and meets the PONG.
    ASSERT_EQ(0, zv_db_pipeline_turnon(sub_));
    ASSERT_EQ(0, zv_db_ping(sub_));
    ASSERT_EQ(0, zv_db_pipeline_turnoff(sub_));
    const struct timeval generous = {30, 0};
    char *message = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(EINVAL, zv_db_xbget_message(sub_, &generous, &message, &length)) << "PONG";
    EXPECT_EQ(nullptr, message);
    // The refused PONG was consumed, so this ping reads its own reply and not the earlier one.
    EXPECT_EQ(0, zv_db_ping(sub_)) << "the link stays in step";
}

TEST_F(DbPubsubTest, SubscribedLinkDropped) {
    ASSERT_EQ(0, zv_db_subscribe(sub_, "chan"));
    zvtest::RedisLink &l = link();
    // The server answers with the number of connections it closed, and at least the subscriber's
    // must be among them.
    ASSERT_GE(l.integer({"CLIENT", "KILL", "TYPE", "pubsub"}), 1);
    char *message = nullptr;
    EXPECT_EQ(EINVAL, zv_db_get_message(sub_, &message));
    const struct timeval shortly = {1, 0};
    // A lost link is told apart from a quiet one: a mere time-out would return 0 with a null
    // message.
    EXPECT_EQ(EINVAL, zv_db_xbget_message(sub_, &shortly, &message, nullptr));
}

} // namespace

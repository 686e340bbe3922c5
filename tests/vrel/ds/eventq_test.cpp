// The event queue pair: ids shared by both directions, the wake-up of the
// data thread by requests, the NULL and empty cases, the names, and events
// left queued at destroy.
#include "eventq.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Each test gets its own queue from SetUp, so the shared id counter starts afresh and tests can
// expect exact ids from 1.
class EventQ : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(eventq_init(&q_), 0); }
    // Destroy frees whatever is still queued, so a test must fetch an event before freeing it
    // itself, or it would be freed twice.
    void TearDown() override { eventq_destroy(&q_); }
    eventq_t q_;
};

TEST_F(EventQ, PostsAndFetchesInOrderWithSharedIds) {
    // These live on the stack: freeing an XMIT or XMIT_STOPPED event must leave its data pointer
    // alone.
    int item1 = 0, item2 = 0;
    eventq_event_t *a = eventq_event_new(EVQ_SOURCE_XMIT, &item1);
    eventq_event_t *b = eventq_event_new(EVQ_SOURCE_XMIT_STOPPED, &item1);
    eventq_event_t *c = eventq_event_new(EVQ_SOURCE_XMIT, &item2);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(eventq_req_post(&q_, a), 1);
    EXPECT_EQ(eventq_rsp_post(&q_, b), 2); /* one counter for both directions */
    EXPECT_EQ(eventq_req_post(&q_, c), 3);
    // The refused post leaves c queued once, in its old place: the length stays 2 and c is fetched
    // once below.
    EXPECT_EQ(eventq_req_post(&q_, c), -1); /* already queued */
    EXPECT_EQ(eventq_req_qlen(&q_), 2u);
    EXPECT_EQ(eventq_tentative_req_qlen(&q_), 2u);
    EXPECT_EQ(eventq_rsp_qlen(&q_), 1u);

    // The check also takes the event off the queue, which is why the fetch after it returns c and
    // not a.
    EXPECT_EQ(check_req_event(&q_), a);
    EXPECT_EQ(eventq_req_fetch(&q_), c);
    EXPECT_EQ(eventq_req_fetch(&q_), nullptr);
    EXPECT_EQ(check_req_event(&q_), nullptr);
    EXPECT_EQ(check_rsp_event(&q_), b);
    EXPECT_EQ(eventq_tentative_rsp_qlen(&q_), 0u);
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(c->data, &item2);
    eventq_event_free(a);
    eventq_event_free(b);
    eventq_event_free(c);
}

/* A request wakes the data thread's armed wait; a response does not, nor a queue without one. */
TEST_F(EventQ, RequestsWakeTheDataThread) {
    vrel_dthread_wake_t wake = VREL_DTHREAD_WAKE_INIT;
    ASSERT_EQ(vrel_dthread_wake_open(&wake), 0);
    q_.req_wake = &wake;
    int item = 0;
    eventq_event_t *rsp = eventq_event_new(EVQ_SINK_RECV_STOPPED, &item);
    eventq_event_t *req = eventq_event_new(EVQ_SINK_RECV_ALLBLOCKS_WRITTEN, &item);
    ASSERT_TRUE(rsp && req);
    // Arm before posting; this one arming serves both waits below.
    vrel_dthread_wake_arm(&wake);
    EXPECT_EQ(eventq_rsp_post(&q_, rsp), 1);
    // With a limit of 0 the wait only polls, and 0 means that the response raised no wake-up.
    EXPECT_EQ(vrel_dthread_wait(-1, -1, &wake, 0, nullptr, nullptr), 0);
    EXPECT_EQ(eventq_req_post(&q_, req), 2);
    // The long limit is only a ceiling: the pending wake-up ends the wait with 1.
    EXPECT_EQ(vrel_dthread_wait(-1, -1, &wake, 60u * 1000 * 1000, nullptr, nullptr), 1);
    eventq_event_free(eventq_rsp_fetch(&q_));
    eventq_event_free(eventq_req_fetch(&q_));
    // The queue outlives this local wake object, so detach it before it is closed and goes out of
    // scope.
    q_.req_wake = nullptr;
    vrel_dthread_wake_close(&wake);
}

TEST_F(EventQ, NullQueuesAndEvents) {
    // No post below succeeds, so the event stays with the test, which has to free it.
    eventq_event_t *ev = eventq_event_new(EVQ_SINK_RECV, nullptr);
    EXPECT_EQ(eventq_req_post(nullptr, ev), -1);
    EXPECT_EQ(eventq_rsp_post(nullptr, ev), -1);
    EXPECT_EQ(eventq_req_post(&q_, nullptr), -1);
    EXPECT_EQ(eventq_req_fetch(nullptr), nullptr);
    EXPECT_EQ(eventq_rsp_fetch(nullptr), nullptr);
    EXPECT_EQ(check_req_event(nullptr), nullptr);
    EXPECT_EQ(eventq_req_qlen(nullptr), 0u);
    EXPECT_EQ(eventq_tentative_rsp_qlen(nullptr), 0u);
    eventq_event_free(ev);
    eventq_event_free(nullptr);
    EXPECT_EQ(eventq_init(nullptr), EINVAL);
    eventq_destroy(nullptr);
}

/* Destroy frees what is still queued, cancel names included (the leak check sees it). */
TEST(EventQDestroy, FreesQueuedEvents) {
    // A local queue, not the fixture's, because the test destroys it itself.
    eventq_t q;
    ASSERT_EQ(eventq_init(&q), 0);
    // A successful post hands the event and its strdup'd name to the queue; an id above 0 confirms
    // that it was taken.
    ASSERT_GT(eventq_req_post(&q, eventq_event_new(EVQ_SINK_RECV_CANCEL, strdup("/a/b"))), 0);
    // Destroy must not free data for every type: this one carries a plain number, and the next the
    // address of a stack object.
    ASSERT_GT(eventq_req_post(&q, eventq_event_new(EVQ_SINK_RECV_ABORT, (void *)(uintptr_t)7)), 0);
    ASSERT_GT(eventq_rsp_post(&q, eventq_event_new(EVQ_SINK_RECV_STOPPED, &q)), 0);
    eventq_destroy(&q);
    EXPECT_EQ(q.ready, 0u);
    eventq_event_t *ev = eventq_event_new(EVQ_SINK_RECV, nullptr);
    EXPECT_EQ(eventq_req_post(&q, ev), -1); /* destroyed */
    eventq_event_free(ev);
}

TEST(EventQNames, Tables) {
    struct Row {
        uint32_t type;
        const char *source;
        const char *sink;
    } rows[] = {
        {0, "**Invalid**", "**Invalid**"},
        {1, "Source XMIT", "Sink RECV"},
        {2, "Source XMIT_ABORT", "Sink RECV_ABORT"},
        {3, "Source XMITTED_LASTBLOCK", "Sink RECV_ALLBLOCKS_WRITTEN"},
        {4, "Source XMIT_STOPPED", "Sink RECV_STOPPED"},
        {5, "Source XMIT_CANCEL", "Sink RECV_CANCEL"},
        {6, "Source XMIT_NOXFER_DISP_DONE", "Sink RECV_CANCEL2"},
        {7, nullptr, "Sink RECV_NOXFER_DISP_DONE"},
        {8, nullptr, nullptr},
    };
    // The tables end at different types: 7 has only a sink name and 8 has neither, giving NULL,
    // while 0 gives a string.
    for (const Row &r : rows) {
        const char *src = eventq_source_evname(r.type);
        const char *snk = eventq_sink_evname(r.type);
        // EXPECT_STREQ accepts two NULLs as equal, so rows without a name need no special case.
        EXPECT_STREQ(src, r.source) << r.type;
        EXPECT_STREQ(snk, r.sink) << r.type;
    }
}

} // namespace

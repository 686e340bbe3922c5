#include "vrel_event.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/mgmt_peer.h"
#include "support/zv_log_fixture.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "zvmgmt.h"

namespace {

/* What the recording handler saw, in handling order. */
struct Seen {
    std::mutex lock;
    std::vector<std::pair<uint32_t, uintptr_t>> events;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
};
Seen *g_seen = nullptr;

int recording_handler(uint32_t type, void *data) {
    if (g_seen->inside.fetch_add(1) != 0)
        g_seen->overlaps++;
    {
        std::lock_guard<std::mutex> g(g_seen->lock);
        g_seen->events.emplace_back(type, reinterpret_cast<uintptr_t>(data));
    }
    g_seen->inside.fetch_sub(1);
    return 0;
}

/*
 * Holds the event thread inside a handler until released, so that nothing a test checks depends
 * on when the thread would have taken the next event. The handlers are plain functions: one gate
 * at a time, through |g_gate| (the test's session, made after its gate, stops first).
 */
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool entered = false, open = false;
    void hold() {
        std::unique_lock<std::mutex> g(lock);
        entered = true;
        cv.notify_all();
        cv.wait(g, [this] { return open; });
    }
    bool wait_entered() {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(30), [this] { return entered; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(lock);
            open = true;
        }
        cv.notify_all();
    }
};
Gate *g_gate = nullptr;

/* A session record with only its event queue and thread. */
struct EventSession {
    explicit EventSession(vrel_event_handler_t handler) {
        s = static_cast<vrel_session_t *>(calloc(1, sizeof(vrel_session_t)));
        init_rc = vrel_event_init(s, handler);
        start_rc = init_rc == 0 ? vrel_event_start(s) : -1;
    }
    ~EventSession() {
        vrel_event_stop(s);
        vrel_event_fini(s);
        free(s->head.uuid);
        free(s);
    }
    vrel_session_t *s;
    int init_rc;
    int start_rc;
};

class VrelEvent : public ::testing::Test {
protected:
    void SetUp() override { g_seen = &seen_; }
    void TearDown() override {
        g_seen = nullptr;
        g_gate = nullptr;
    }
    Seen seen_;
};

} // namespace

/* Events from several threads are handled one at a time, each thread's in its posting order. */
TEST_F(VrelEvent, PostingOrderFromSeveralThreads) {
    EventSession es(recording_handler);
    ASSERT_EQ(0, es.init_rc);
    ASSERT_EQ(0, es.start_rc);
    const int threads = 4, per_thread = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; t++)
        posters.emplace_back([&es, t] {
            for (int i = 0; i < per_thread; i++)
                EXPECT_EQ(0, vrel_event_snd(es.s->events, static_cast<uint32_t>(t),
                                            reinterpret_cast<void *>(static_cast<uintptr_t>(i))));
        });
    for (auto &p : posters)
        p.join();
    EXPECT_EQ(0, vrel_event_wait(es.s));
    EXPECT_EQ(0u, vrel_event_queue_pending(es.s->events));
    ASSERT_EQ(static_cast<size_t>(threads * per_thread), seen_.events.size());
    std::map<uint32_t, uintptr_t> next;
    for (const auto &e : seen_.events) {
        EXPECT_EQ(next[e.first], e.second) << "thread " << e.first;
        next[e.first] = e.second + 1;
    }
    EXPECT_EQ(0, seen_.overlaps.load());
}

/* A wait returns only after the handler has returned for the last event. */
TEST_F(VrelEvent, WaitCoversTheEventBeingHandled) {
    Gate gate;
    g_gate = &gate;
    static std::atomic<bool> finished{false};
    finished = false;
    auto slow = [](uint32_t, void *) -> int {
        g_gate->hold();
        finished = true;
        return 0;
    };
    EventSession es(slow);
    ASSERT_EQ(0, vrel_event_snd(es.s->events, 1, nullptr));
    ASSERT_TRUE(gate.wait_entered());
    /* The queue is empty now, but its one event is still being handled. */
    EXPECT_EQ(0u, vrel_event_queue_size(es.s->events));
    EXPECT_EQ(1u, vrel_event_queue_pending(es.s->events));
    std::atomic<bool> done_at_return{false};
    std::thread waiter([&] {
        vrel_event_wait(es.s);
        done_at_return = finished.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.release();
    waiter.join();
    EXPECT_TRUE(done_at_return.load());
}

/*
 * An event posted quietly waits in its place in the queue: the next event posted with a wake-up
 * takes it along, or vrel_event_kick wakes the thread once it has waited VREL_EVENT_QUIET_USEC;
 * a wait (and so a stop) never waits on one. The thread is held in the handler of the first event
 * meanwhile, so that nothing depends on when it would have slept.
 */
TEST_F(VrelEvent, QuietPostsWaitForAWakeUpInTheirOrder) {
    Gate gate;
    g_gate = &gate;
    auto gated = [](uint32_t type, void *data) -> int {
        if (type == 1)
            g_gate->hold();
        return recording_handler(type, data);
    };
    EventSession es(gated);
    ASSERT_EQ(0, es.start_rc);
    vrel_event_queue_t *q = es.s->events;
    EXPECT_EQ(0u, vrel_event_kick(q, vrel_event_now_usec())); // nothing waits
    ASSERT_EQ(0, vrel_event_snd(q, 1, nullptr));
    ASSERT_TRUE(gate.wait_entered());
    const uint64_t before = vrel_event_now_usec();
    ASSERT_EQ(0, vrel_event_snd_quiet(q, 2, nullptr));
    const uint64_t posted = vrel_event_now_usec();
    ASSERT_EQ(0, vrel_event_snd_quiet(q, 3, nullptr));
    // Not due yet: the kick says when (the oldest one counts). The queue stamps the post with
    // the same clock, between |before| and |posted|, and adds its own delay: a bracket that
    // holds however slowly the lines between them run.
    const uint64_t due = vrel_event_kick(q, before);
    EXPECT_GE(due, before + VREL_EVENT_QUIET_USEC);
    EXPECT_LE(due, posted + VREL_EVENT_QUIET_USEC);
    EXPECT_EQ(2u, vrel_event_queue_size(q));
    EXPECT_EQ(0u, vrel_event_kick(q, due)); // due: the thread is woken for them
    EXPECT_EQ(0u, vrel_event_kick(q, due)); // and nothing waits any more
    // A wake-up of an event of its own takes a quiet one along.
    ASSERT_EQ(0, vrel_event_snd_quiet(q, 4, nullptr));
    EXPECT_NE(0u, vrel_event_kick(q, before));
    ASSERT_EQ(0, vrel_event_snd(q, 5, nullptr));
    EXPECT_EQ(0u, vrel_event_kick(q, before));
    ASSERT_EQ(0, vrel_event_snd_quiet(q, 6, nullptr));
    gate.release();
    EXPECT_EQ(0, vrel_event_wait(es.s));
    // Idle now: a quiet event nobody kicks is still seen to by a wait, whether the thread slept
    // already (the wait wakes it) or had not yet (it takes the event before it sleeps).
    ASSERT_EQ(0, vrel_event_snd_quiet(q, 7, nullptr));
    std::promise<void> waited;
    std::future<void> returned = waited.get_future();
    std::thread waiter([&] {
        vrel_event_wait(es.s);
        waited.set_value();
    });
    const bool back = returned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(back) << "a wait slept on an event posted quietly";
    if (!back)
        (void)vrel_event_snd(q, 99, nullptr); // lets it return, so that the test can end
    waiter.join();
    // A thread that posts quietly kicks at once when it ends: nothing is left waiting.
    ASSERT_EQ(0, vrel_event_snd_quiet(q, 8, nullptr));
    EXPECT_EQ(0u, vrel_event_kick(q, UINT64_MAX));
    EXPECT_EQ(0u, vrel_event_kick(q, before));
    EXPECT_EQ(0, vrel_event_wait(es.s));
    std::vector<uint32_t> types;
    {
        std::lock_guard<std::mutex> g(seen_.lock);
        for (const auto &e : seen_.events)
            types.push_back(e.first);
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}), types);
    EXPECT_EQ(0u, vrel_event_kick(nullptr, before));
}

/*
 * Reports of the session's state (rate statistics, pre-transfer totals) are posted as often as
 * the peer's control datagrams say so. While the event thread lags with VREL_EVENT_REPORTS_HELD
 * events queued, a report whose kind already waits is not queued again (the waiting one reports
 * the state as it is when handled); below that every report is queued, and no other event is
 * ever merged.
 */
TEST_F(VrelEvent, ReportsOfTheStateWaitOnceEachWhileTheThreadLags) {
    Gate gate;
    g_gate = &gate;
    auto gated = [](uint32_t type, void *data) -> int {
        g_gate->hold();
        return recording_handler(type, data);
    };
    EventSession es(gated);
    ASSERT_EQ(0, es.start_rc);
    vrel_event_queue_t *q = es.s->events;
    ASSERT_EQ(0, vrel_event_snd(q, VREL_EVENT_SESSION_START, es.s));
    ASSERT_TRUE(gate.wait_entered());
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, vrel_event_snd(q, VREL_EVENT_RATE_STAT, es.s));
    EXPECT_EQ(3u, vrel_event_queue_size(q));
    const uintptr_t stops = VREL_EVENT_REPORTS_HELD + 36;
    for (uintptr_t i = 0; i < stops; i++)
        ASSERT_EQ(0, vrel_event_snd(q, VREL_EVENT_FILE_STOP, reinterpret_cast<void *>(i + 1)));
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(0, vrel_event_snd(q, VREL_EVENT_RATE_STAT, es.s));
        ASSERT_EQ(0, vrel_event_snd(q, VREL_EVENT_PRECALC, es.s));
    }
    // The three rate reports and every stop, and one totals report.
    EXPECT_EQ(3u + stops + 1u, vrel_event_queue_size(q));
    gate.release();
    EXPECT_EQ(0, vrel_event_wait(es.s));
    std::vector<uintptr_t> stop_order;
    int rates = 0, totals = 0;
    for (const auto &e : seen_.events) {
        if (e.first == VREL_EVENT_FILE_STOP)
            stop_order.push_back(e.second);
        rates += e.first == VREL_EVENT_RATE_STAT;
        totals += e.first == VREL_EVENT_PRECALC;
    }
    EXPECT_EQ(3, rates);
    EXPECT_EQ(1, totals);
    ASSERT_EQ(stops, stop_order.size());
    for (uintptr_t i = 0; i < stops; i++)
        EXPECT_EQ(i + 1, stop_order[i]);
    // A flowing queue again takes each report.
    ASSERT_EQ(0, vrel_event_snd(q, VREL_EVENT_PRECALC, es.s));
    ASSERT_EQ(0, vrel_event_snd(q, VREL_EVENT_PRECALC, es.s));
    EXPECT_EQ(0, vrel_event_wait(es.s));
    totals = 0;
    for (const auto &e : seen_.events)
        totals += e.first == VREL_EVENT_PRECALC;
    EXPECT_EQ(3, totals);
}

/* Stop handles everything posted before it; posting afterwards is refused and leaks nothing. */
TEST_F(VrelEvent, StopDrainsThenRefuses) {
    EventSession es(recording_handler);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(0, vrel_event_snd(es.s->events, VREL_EVENT_FILE_STAT, nullptr));
    EXPECT_EQ(0, vrel_event_stop(es.s));
    EXPECT_EQ(200u, seen_.events.size());
    EXPECT_EQ(static_cast<zv_thread_t>(0), es.s->event_thread);
    EXPECT_EQ(-EBUSY, vrel_event_snd(es.s->events, VREL_EVENT_FILE_STAT, nullptr));
    EXPECT_EQ(-16, vrel_event_snd(es.s->events, VREL_EVENT_FILE_STAT, nullptr));
    EXPECT_EQ(0, vrel_event_stop(es.s)); /* a second stop is harmless */
    EXPECT_EQ(200u, seen_.events.size());
    EXPECT_EQ(-EINVAL, vrel_event_snd(nullptr, 0, nullptr));
}

/*
 * After a shut-down the thread takes nothing more: the events still queued are handed back in
 * posting order, out of the pending count, while the one being handled stays pending until its
 * handler returns. An open queue hands nothing back.
 */
TEST_F(VrelEvent, EventsLeftBehindAShutDownAreHandedBack) {
    static std::mutex gate_lock;
    static std::condition_variable gate_cv;
    static bool entered = false, open = false;
    entered = open = false;
    auto slow = [](uint32_t, void *) -> int {
        std::unique_lock<std::mutex> g(gate_lock);
        entered = true;
        gate_cv.notify_all();
        gate_cv.wait(g, [] { return open; });
        return 0;
    };
    EventSession es(slow);
    vrel_event_queue_t *q = es.s->events;
    auto data = [](uintptr_t n) { return reinterpret_cast<void *>(n); };
    ASSERT_EQ(0, vrel_event_snd(q, VREL_EVENT_FILE_STOP, data(1)));
    {
        std::unique_lock<std::mutex> g(gate_lock);
        ASSERT_TRUE(gate_cv.wait_for(g, std::chrono::seconds(30), [] { return entered; }));
    }
    ASSERT_EQ(0, vrel_event_snd(q, VREL_EVENT_FILE_STAT, data(2)));
    ASSERT_EQ(0, vrel_event_snd(q, VREL_EVENT_FILE_STOP, data(3)));
    std::vector<std::pair<uint32_t, uintptr_t>> back;
    auto keep = [](uint32_t type, void *d, void *arg) {
        static_cast<std::vector<std::pair<uint32_t, uintptr_t>> *>(arg)->emplace_back(
            type, reinterpret_cast<uintptr_t>(d));
    };
    EXPECT_EQ(0u, vrel_event_queue_take_unhandled(q, keep, &back));
    EXPECT_EQ(3u, vrel_event_queue_pending(q));

    // The finish shuts the queue down, then joins the thread stuck in its handler.
    std::thread finisher([&] { vrel_event_fini(es.s); });
    size_t n = 0;
    for (int i = 0; i < 30000 && n == 0; i++) {
        n = vrel_event_queue_take_unhandled(q, keep, &back);
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(2u, n);
    std::vector<std::pair<uint32_t, uintptr_t>> want = {{VREL_EVENT_FILE_STAT, 2},
                                                        {VREL_EVENT_FILE_STOP, 3}};
    EXPECT_EQ(want, back);
    EXPECT_EQ(0u, vrel_event_queue_size(q));
    EXPECT_EQ(1u, vrel_event_queue_pending(q));
    {
        std::lock_guard<std::mutex> g(gate_lock);
        open = true;
    }
    gate_cv.notify_all();
    finisher.join();
    EXPECT_EQ(0u, vrel_event_queue_take_unhandled(nullptr, keep, &back));
}

TEST_F(VrelEvent, HandlerCanBeReplacedAndDefaults) {
    EventSession es(nullptr);
    ASSERT_NE(nullptr, es.s->handler_slot);
    EXPECT_EQ(vrel_event_basic_handler, *es.s->handler_slot);
    vrel_event_set_handler(es.s, recording_handler);
    vrel_event_snd(es.s->events, 17, es.s);
    vrel_event_wait(es.s);
    ASSERT_EQ(1u, seen_.events.size());
    EXPECT_EQ(17u, seen_.events[0].first);

    vrel_event_set_default_handler(recording_handler);
    EXPECT_EQ(recording_handler, vrel_event_default_handler());
    vrel_event_set_default_handler(nullptr);
    EXPECT_EQ(vrel_event_basic_handler, vrel_event_default_handler());
}

TEST_F(VrelEvent, BasicHandlerLogsEventsItDoesNotHandle) {
    zvtest::LogCapture logs;
    EventSession es(nullptr);
    for (uint32_t code : {0u, 5u, 12u, 18u})
        vrel_event_snd(es.s->events, code, es.s);
    /* Without a management channel the authorization query writes nothing. */
    vrel_event_snd(es.s->events, VREL_EVENT_AUTH_QUERY, es.s);
    vrel_event_wait(es.s);
    EXPECT_EQ(1u, logs.count("Event: Session Init"));
    EXPECT_EQ(1u, logs.count("Event: File Stop"));
    EXPECT_EQ(2u, logs.count("Event: Unknown"));
    EXPECT_EQ(VREL_SESSION_NEW, vrel_session_state_get(es.s));
}

namespace {

/* Reads from |fd| until |text| holds an empty line (the end of a message). */
bool read_message(int fd, std::string *text) {
    char buf[4096];
    while (text->find("\n\n") == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, zvtest::kPeerWaitMs) != 1)
            return false;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return false;
        text->append(buf, static_cast<size_t>(n));
    }
    return true;
}

class VrelEventAuthorization : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, zv_mgmt_init(&mgmt_context));
        ASSERT_GE(zv_mgmt_connect(&mgmt_context, nullptr, listener_.port(), 0, 0), 0);
        peer_ = listener_.accept_one();
        ASSERT_GE(peer_, 0);
    }
    void TearDown() override {
        zv_mgmt_close(&mgmt_context);
        if (peer_ >= 0)
            close(peer_);
    }
    /* Posts the query and the check with |answer| in between; returns the query text. */
    std::string ask(vrel_session_t *s, const std::string &answer) {
        vrel_session_state_set(s, VREL_SESSION_AUTH_PENDING);
        vrel_event_snd(s->events, VREL_EVENT_AUTH_QUERY, s);
        std::string query;
        EXPECT_TRUE(read_message(peer_, &query));
        vrel_event_wait(s);
        std::string reply =
            "VRELMGR 2\nType: QUERYRSP\nQuery: AUTHORIZATION\nQueryResponse: " + answer + "\n\n";
        EXPECT_EQ(static_cast<ssize_t>(reply.size()), write(peer_, reply.data(), reply.size()));
        /* Checks until the answer has been read (the socket may deliver it late). */
        for (int i = 0; i < 3000 && vrel_session_state_get(s) == VREL_SESSION_AUTH_SENT; i++) {
            vrel_event_snd(s->events, VREL_EVENT_MGMT_CHECK, s);
            vrel_event_wait(s);
            if (vrel_session_state_get(s) == VREL_SESSION_AUTH_SENT)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return query;
    }
    zvtest::MgmtListener listener_;
    int peer_ = -1;
};

} // namespace

TEST_F(VrelEventAuthorization, AnswersSetTheStateWord) {
    struct Case {
        const char *answer;
        uint16_t state; /* the word itself */
        int32_t code;   /* the error recorded */
    };
    const Case cases[] = {
        {"Allowed", VREL_SESSION_AUTH_GRANTED, 0},
        {"Yes", VREL_SESSION_AUTH_GRANTED, 0},
        {"Denied", VREL_SESSION_AUTH_SENT, VREL_E_MGMT_AUTH_REFUSED},
        {"No", VREL_SESSION_AUTH_SENT, VREL_E_MGMT_AUTH_REFUSED},
        /* An unusable answer fails the session outright, never as a grant. */
        {"Perhaps", VREL_SESSION_FAILED, VREL_E_MGMT_AUTH_REFUSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        zvtest::LogCapture logs;
        EventSession es(nullptr);
        es.s->head.uuid = strdup("0123456789abcdef0123456789abcdef0123");
        std::string query = ask(es.s, c.answer);
        EXPECT_EQ("VRELMGR 2\nType: QUERY\nQuery: AUTHORIZATION\nSessionId: "
                  "0123456789abcdef0123456789abcdef0123\n\n",
                  query);
        EXPECT_EQ(c.state, es.s->state);
        EXPECT_EQ(c.code, es.s->error.code);
        if (c.code != 0) {
            EXPECT_EQ(VREL_SESSION_FAILED, vrel_session_state_get(es.s));
        }
    }
}

/*
 * The basic handler holds an answer to the checks of every reader of the channels: an answer to
 * another query, one for another session, or one from a channel the query never went to (one
 * connected after it was written) is ignored; the session's own, from the channel it went to,
 * is taken.
 */
TEST_F(VrelEventAuthorization, AnswersFromElsewhereAreIgnored) {
    zvtest::LogCapture logs;
    EventSession es(nullptr);
    es.s->head.uuid = strdup("11111111-2222-3333-4444-555555555555");
    vrel_session_state_set(es.s, VREL_SESSION_AUTH_PENDING);
    vrel_event_snd(es.s->events, VREL_EVENT_AUTH_QUERY, es.s);
    std::string query;
    ASSERT_TRUE(read_message(peer_, &query));
    vrel_event_wait(es.s);
    ASSERT_EQ(VREL_SESSION_AUTH_SENT, vrel_session_state_get(es.s));
    zvtest::MgmtListener later_listener;
    ASSERT_GE(zv_mgmt_connect(&mgmt_context, nullptr, later_listener.port(), 1, 0), 0);
    const int later = later_listener.accept_one();
    ASSERT_GE(later, 0);

    /* Writes |fields| as a QUERYRSP to |fd| and checks until |seen| (the socket may deliver
     * it late). */
    auto answer = [&](int fd, const std::string &fields, const std::function<bool()> &seen) {
        const std::string reply = "VRELMGR 2\nType: QUERYRSP\n" + fields + "\n";
        EXPECT_EQ(static_cast<ssize_t>(reply.size()), write(fd, reply.data(), reply.size()));
        for (int i = 0; i < 3000 && !seen(); i++) {
            vrel_event_snd(es.s->events, VREL_EVENT_MGMT_CHECK, es.s);
            vrel_event_wait(es.s);
            if (!seen())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(seen()) << fields;
    };
    struct Case {
        bool later; /* from the channel connected after the query */
        const char *fields;
        const char *log;
    };
    const Case cases[] = {
        {false, "Query: SOMETHING\nQueryResponse: Allowed\n",
         "got unexpected management query response \"SOMETHING\""},
        {false,
         "Query: AUTHORIZATION\nQueryResponse: Allowed\n"
         "SessionId: 99999999-2222-3333-4444-555555555555\n",
         "for session 99999999-2222-3333-4444-555555555555 ignored"},
        {true, "Query: AUTHORIZATION\nQueryResponse: Allowed\n",
         "\"Allowed\" from channel 1 ignored: the query did not go there"},
    };
    for (const Case &c : cases) {
        answer(c.later ? later : peer_, c.fields, [&] { return logs.contains(c.log); });
        EXPECT_EQ(VREL_SESSION_AUTH_SENT, vrel_session_state_get(es.s)) << c.fields;
        EXPECT_EQ(0, es.s->error.code) << c.fields;
    }
    answer(peer_,
           "Query: AUTHORIZATION\nQueryResponse: Yes\n"
           "SessionId: 11111111-2222-3333-4444-555555555555\n",
           [&] { return vrel_session_state_get(es.s) != VREL_SESSION_AUTH_SENT; });
    EXPECT_EQ(VREL_SESSION_AUTH_GRANTED, vrel_session_state_get(es.s));
    close(later);
}

TEST_F(VrelEventAuthorization, UserStringAndLateAnswers) {
    zvtest::LogCapture logs;
    EventSession es(nullptr);
    es.s->head.uuid = strdup("11111111-2222-3333-4444-555555555555");
    vrel_session_def_t def;
    vrel_session_def_init(&def);
    def.user_str = strdup("u1");
    es.s->def = &def;
    std::string query = ask(es.s, "Yes");
    EXPECT_NE(std::string::npos, query.find("UserStr: u1\n\n"));
    EXPECT_EQ(VREL_SESSION_AUTH_GRANTED, es.s->state);
    /* A second answer after the grant is logged and ignored. */
    EXPECT_EQ(-1, vrel_event_authorization_reply(es.s, "No"));
    EXPECT_EQ(0, es.s->error.code);
    EXPECT_TRUE(logs.contains("got unexpected management AUTHORIZATION query response \"No\""));
    es.s->def = nullptr;
    vrel_session_def_release(&def);
}

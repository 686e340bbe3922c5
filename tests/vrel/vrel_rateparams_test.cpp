/*
 * Rate negotiation is tested here without a network. A table of recording operations notes what
 * the code under test asks for in g_calls, and the sessions it wants to send from in g_sends;
 * deliver() then plays the peer by copying one session's rates into another. Sess builds a ready
 * session with known rates, and the event handler counts statistics events per session. These
 * records are global, so the VrelRateParams fixture empties the two call logs before a test, and a
 * test that runs several cases has to clear or account for them in between. VrelRateCaps adds a
 * loaded configuration for the administrative limits.
 */
#include "vrel_event.h"
#include "vrel_rateparams.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel_conf.h"
#include "vrel_mem.h"
#include "vrel_rate.h"
#include "vrel_session.h"
#include "vrel_session_def.h"

namespace {

/* What the installed operations were asked to do, in order. */
struct Calls {
    std::mutex lock;
    std::vector<std::string> log;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> g(lock);
        log.push_back(s);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        // The swap empties the log under the lock, so a take returns what was recorded since the
        // previous one. Tests also call it just to discard earlier entries.
        out.swap(log);
        return out;
    }
};
Calls g_calls;
/* Sessions whose rate-parameters component was scheduled, oldest first. */
std::vector<vrel_session_t *> g_sends;

// The initialisers are positional and must follow the member order of vrel_rateparams_ops_t.
// Several entries share a signature, tick_req and rateadapt among them, so swapping two of those
// would still compile and merely record the wrong name.
const vrel_rateparams_ops_t kOps = {
    [](vrel_session_t *s, uint32_t immediate, uint32_t period) {
        // Only the pointer is kept. An entry must be used before its Sess goes out of scope, since
        // the destructor frees the session.
        g_sends.push_back(s);
        g_calls.add("schedule " + std::to_string(immediate) + " " + std::to_string(period));
    },
    [](vrel_session_t *, int on) { g_calls.add("rsp_always " + std::to_string(on)); },
    [](vrel_session_t *, uint32_t period) { g_calls.add("tick_req " + std::to_string(period)); },
    [](vrel_session_t *, uint32_t period) { g_calls.add("rateadapt " + std::to_string(period)); },
    [](vrel_session_t *) { g_calls.add("rex_poll"); },
    [](vrel_session_t *, uint64_t target) { g_calls.add("freshen " + std::to_string(target)); },
};

/* Rate-statistics events by session. */
std::mutex g_events_lock;
std::map<void *, int> g_rate_events;
// Counts are keyed by the data pointer, which has to be the session itself because Sess::events()
// looks them up by that address. The lock allows the handler to run on a thread other than the
// test's.
int count_events(uint32_t type, void *data) {
    std::lock_guard<std::mutex> g(g_events_lock);
    if (type == VREL_EVENT_RATE_STAT)
        g_rate_events[data]++;
    return 0;
}

/* A ready session of |direction| on the client or the server side. */
struct Sess {
    // The definition, its direction and the side are filled in before the role is initialised, and
    // the handler is installed before the state becomes ready. The rates are then written
    // directly, without a negotiation: adaptive, normal priority, target 10000000, minimum 0. Many
    // expected values below are these defaults left untouched.
    Sess(bool server, uint8_t direction) {
        s = vrel_session_create(0);
        s->def = vrel_session_def_create();
        s->def->direction = direction;
        s->server = server ? 1 : 0;
        vrel_session_role_init(s);
        vrel_event_set_handler(s, count_events);
        vrel_session_state_set(s, VREL_SESSION_READY);
        s->rates.policy = VREL_POLICY_ADAPTIVE;
        s->rates.priority = VREL_PRIORITY_NORMAL;
        s->rates.target_rate = 10000000;
        s->rates.min_rate = 0;
    }
    // The memory goes last, because release and fini still work on the session.
    ~Sess() {
        vrel_session_release(s);
        vrel_session_fini(s);
        vrel_mem_free(s);
    }
    // A Sess owns its session; a copy would release and free it a second time.
    Sess(const Sess &) = delete;
    Sess &operator=(const Sess &) = delete;
    // Waits for outstanding events before taking the lock: the handler needs the same lock, so
    // waiting while holding it could block both. Erasing the entry restarts the count at zero and
    // keeps a later session allocated at the same address from inheriting it. A session without
    // events reads as 0.
    int events() {
        vrel_event_wait(s);
        std::lock_guard<std::mutex> g(g_events_lock);
        int n = g_rate_events[s];
        g_rate_events.erase(s);
        return n;
    }
    vrel_session_t *s;
};

/*
 * What the session-control reader does with a received rate-parameters
 * component: a new sequence number is adopted, the values stored and the
 * state driven to phase + 1, then the negotiation runs.
 */
void deliver(vrel_session_t *from, vrel_session_t *to) {
    vrel_session_rate_lock(to);
    // Must be copied before the peer's values go in: the negotiation receives it as the previous
    // parameters and falls back to it where a value is locked.
    vrel_rate_params_t prev = to->rates;
    vrel_rate_params_t &r = to->rates;
    // An equal sequence number means this component was already taken in, so it is merely counted
    // and no negotiation step runs. Without this test a repeat would advance the state twice.
    if (from->rates.seqno == r.seqno) {
        r.unacked++;
        vrel_session_rate_unlock(to);
        return;
    }
    r.seqno = from->rates.seqno;
    r.ackno = from->rates.seqno;
    r.new_params = 1;
    r.unacked = 1;
    r.target_rate = from->rates.target_rate;
    r.min_rate = from->rates.min_rate;
    r.policy = from->rates.policy;
    r.priority = from->rates.priority;
    // The phase says which step the receiver waits in, and the next state is the step its peer's
    // message triggers: phase 0 gives state 1, phase 2 gives state 3, phase 5 gives state 6.
    // NegotiationStateMachine shows what each of these does.
    r.neg_state = r.phase + 1;
    vrel_session_rateparams_neg(to, &prev);
    vrel_session_rate_unlock(to);
}

class VrelRateParams : public ::testing::Test {
protected:
    // The logs and the installed operations outlive a single test, so leftovers of an earlier one
    // are dropped before anything is recorded.
    void SetUp() override {
        vrel_rateparams_set_ops(&kOps);
        g_calls.take();
        g_sends.clear();
        zv_dbg_set_all(2);
    }
    void TearDown() override {
        vrel_rateparams_set_ops(nullptr);
        zv_dbg_set_all(0);
    }
};

class VrelRateCaps : public VrelRateParams {
protected:
    void SetUp() override {
        VrelRateParams::SetUp();
        ASSERT_GE(zv_uac_initialize(), 0);
    }
    // Undoes SetUp in reverse order, with the configuration released first and the base fixture
    // last.
    void TearDown() override {
        conf_fini();
        zv_uac_deinitialize();
        VrelRateParams::TearDown();
    }
    // Takes just the inside of the default section, so a test names only the settings it cares
    // about. An empty string loads a configuration without any limits.
    void load(const std::string &defaults) {
        text_ = "<CONF version=\"2\"><default>" + defaults + "</default></CONF>";
        ASSERT_EQ(0, conf_init(text_.c_str(), nullptr));
    }
    // Kept in the fixture rather than in load(), so that the pointer handed to conf_init stays
    // valid until conf_fini runs in TearDown.
    std::string text_;
};

} // namespace

TEST(VrelRatePolicy, NamesAndForms) {
    zvtest::LogCapture logs;
    struct ToEff {
        int policy;
        uint32_t priority;
        int eff;
        int rc;
    };
    // Policy 1 splits by priority: priority 1 gives 3, while 2 and 0 both give 4. Policies 0 and 2
    // have one effective form. An unknown policy fails with -1 but is still passed through as the
    // result, as 7 shows.
    const ToEff to_eff[] = {
        {0, 1, 0, 0}, {1, 1, 3, 0}, {1, 2, 4, 0}, {1, 0, 4, 0}, {2, 1, 5, 0}, {7, 1, 7, -1},
    };
    for (const ToEff &c : to_eff) {
        // A start value that no case expects, so a conversion that forgets to write its result is
        // noticed.
        int eff = -9;
        EXPECT_EQ(c.rc, vrel_session_convert_to_eff_policy(c.policy, c.priority, &eff));
        EXPECT_EQ(c.eff, eff) << c.policy << "/" << c.priority;
    }
    EXPECT_TRUE(logs.contains("Unknown policy 7"));

    struct FromEff {
        int eff;
        uint32_t priority_in;
        uint8_t policy;
        uint32_t priority;
        int rc;
    };
    // The way back is not an exact inverse: policy 2 with priority 1 becomes 5 above, and 5
    // returns as policy 2 with priority 2. Effective 0 turns priority 1 into 2 but leaves 0 alone.
    // On failure both outputs stay as they were, which the preset 99 makes visible.
    const FromEff from_eff[] = {
        {0, 1, 0, 2, 0}, {0, 0, 0, 0, 0}, {3, 2, 1, 1, 0},   {4, 1, 1, 2, 0},
        {5, 1, 2, 2, 0}, {5, 2, 2, 2, 0}, {2, 1, 99, 1, -1}, {6, 2, 99, 2, -1},
    };
    for (const FromEff &c : from_eff) {
        uint8_t policy = 99;
        uint32_t priority = c.priority_in;
        EXPECT_EQ(c.rc, vrel_session_convert_eff_policy(c.eff, &policy, &priority));
        EXPECT_EQ(c.policy, policy) << c.eff;
        EXPECT_EQ(c.priority, priority) << c.eff;
    }
    EXPECT_TRUE(logs.contains("Unknown transfer policy 6"));

    const char *const eff_names[] = {"fixed", "unknown", "unknown", "high",
                                     "fair",  "low",     "unknown"};
    for (int e = 0; e < 7; e++)
        EXPECT_STREQ(eff_names[e], vrel_session_convert_eff_policy_to_str(e)) << e;
    EXPECT_STREQ("unknown", vrel_session_convert_eff_policy_to_str(-1));

    struct Name {
        int policy;
        uint32_t priority;
        const char *name;
    };
    // Accepts both forms: policies 0 to 2 are named together with their priority, while 3 to 5 are
    // read as effective values. So policy 1 with priority 1 and plain 3 are both "high".
    const Name names[] = {{0, 1, "fixed"},   {1, 1, "high"},     {1, 2, "fair"}, {1, 0, "fair"},
                          {2, 1, "low"},     {3, 0, "high"},     {4, 0, "fair"}, {5, 0, "low"},
                          {6, 0, "unknown"}, {255, 0, "unknown"}};
    for (const Name &n : names)
        EXPECT_STREQ(n.name, vrel_session_convert_policy_to_str(n.policy, n.priority)) << n.policy;
    EXPECT_TRUE(logs.contains("Unknown policy 255"));
    EXPECT_TRUE(logs.contains("Unknown transfer policy 255"));
}

// A sender takes the next higher even number and a receiver the next higher odd one, so from 4 a
// sender goes to 6 but a receiver to 5. The two ends can therefore never pick the same number, and
// a receiver can tell a new message from a repeat by comparing for equality, as deliver() does.
TEST_F(VrelRateParams, SequenceNumbersKeepTheirParity) {
    struct Case {
        uint8_t direction;
        uint32_t from;
        uint32_t next;
    };
    const Case cases[] = {
        {VREL_DIR_SEND, 4, 6}, {VREL_DIR_SEND, 5, 6}, {VREL_DIR_RECV, 4, 5},
        {VREL_DIR_RECV, 5, 7}, {VREL_DIR_SEND, 0, 2}, {VREL_DIR_RECV, 0, 1},
    };
    for (const Case &c : cases) {
        Sess x(false, c.direction);
        x.s->rates.seqno = c.from;
        EXPECT_EQ(c.next, vrel_rateparams_nextseqno(x.s)) << int(c.direction) << " " << c.from;
        EXPECT_EQ(c.next, x.s->rates.seqno);
    }
}

// Each case places a sender in one state and runs a single step. State 1 sends and waits in phase
// 2; state 3 adopts the peer's values, sends and moves to phase 5; state 6 ends the round in phase
// 0 without sending. The result is 1 just for the two steps that complete something, and these
// also raise the event.
TEST_F(VrelRateParams, NegotiationStateMachine) {
    struct Case {
        const char *what;
        uint32_t state;
        uint32_t phase;
        int result;
        uint32_t state_after;
        uint32_t phase_after;
        uint32_t seq_after; /* from 4 on a sender */
        bool scheduled;
        int events;
        const char *line;
    };
    const Case cases[] = {
        {"local change applied", 1, 0, 0, 2, 2, 6, true, 0, nullptr},
        {"peer's new parameters", 3, 2, 1, 0, 5, 6, true, 1,
         "Peer requested rate params adopted,  "},
        {"notify", 6, 5, 1, 0, 0, 4, false, 1, "Negotiated rate params, target_rate 10000000"},
        {"sent, waiting", 2, 2, 0, 2, 2, 4, false, 0, nullptr},
        {"transient 4", 4, 2, 0, 4, 2, 4, false, 0, nullptr},
        {"transient 5", 5, 5, 0, 5, 5, 4, false, 0, nullptr},
        {"done", 7, 5, 0, 0, 5, 4, false, 0, nullptr},
        {"idle", 0, 0, 0, 0, 0, 4, false, 0, nullptr},
        {"no such state", 9, 2, 0, 0, 2, 4, false, 0, nullptr},
    };
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        Sess x(false, VREL_DIR_SEND);
        x.s->rates.neg_state = c.state;
        x.s->rates.phase = c.phase;
        x.s->rates.seqno = 4;
        // Entries of the previous case point to a session that is already freed.
        g_sends.clear();
        vrel_rate_params_t prev = x.s->rates;
        EXPECT_EQ(c.result, vrel_rateparams_neg(x.s, &prev)) << c.what;
        EXPECT_EQ(c.state_after, x.s->rates.neg_state) << c.what;
        EXPECT_EQ(c.phase_after, x.s->rates.phase) << c.what;
        EXPECT_EQ(c.seq_after, x.s->rates.seqno) << c.what;
        EXPECT_EQ(c.scheduled, !g_sends.empty()) << c.what;
        EXPECT_EQ(c.events, x.events()) << c.what;
        // A new session has completed nothing yet, so after one step the counter must equal the
        // number of events.
        EXPECT_EQ(static_cast<uint32_t>(c.events), x.s->rates.completed) << c.what;
        if (c.line != nullptr) {
            EXPECT_TRUE(logs.contains(c.line)) << c.what;
        }
    }
    // The call log is not cleared between cases, so this is the sum over all of them: one schedule
    // each from the first two, and nothing at all from the other seven.
    EXPECT_EQ((std::vector<std::string>{"schedule 1 1000000", "schedule 1 1000000"}),
              g_calls.take());
}

TEST_F(VrelRateParams, ARoundBetweenClientAndServer) {
    /* The client sends and lowers its target; the server, which receives, agrees. */
    zvtest::LogCapture logs;
    Sess a(false, VREL_DIR_SEND);
    Sess b(true, VREL_DIR_RECV);
    vrel_rate_params_t req = a.s->rates;
    req.target_rate = 5000000;
    // Runs the first step at once: the request leaves state 1 behind and the session already waits
    // in state 2 with one component queued in g_sends.
    ASSERT_EQ(0, vrel_session_set_rate_params(a.s, &req, VREL_RATE_SET_TARGET));
    EXPECT_EQ(2u, a.s->rates.neg_state);
    EXPECT_EQ(1u, a.s->rates.local_changes);
    int hops = 0;
    // The queue of scheduled sessions stands in for the wire. The front entry is removed before
    // delivery because delivery may append the answer. The limit of ten turns an exchange that
    // never settles into a failed check instead of a hang.
    while (!g_sends.empty() && hops < 10) {
        vrel_session_t *from = g_sends.front();
        g_sends.erase(g_sends.begin());
        deliver(from, from == a.s ? b.s : a.s);
        hops++;
    }
    // The round goes client, server, client, server with sequence numbers 2, 3, 4 and 5. The
    // client's request takes the server to phase 2, the answer makes the client adopt, the
    // client's next message makes the server adopt, and the last one brings the client to state 6,
    // which sends nothing more.
    EXPECT_EQ(4, hops);
    for (vrel_session_t *s : {a.s, b.s}) {
        EXPECT_EQ(5000000u, s->rates.target_rate);
        EXPECT_EQ(0u, s->rates.neg_state);
    }
    EXPECT_EQ(0u, a.s->rates.phase);
    // The client completes twice, on adopting the server's answer and on the closing notification.
    // The server completes once, on adopting.
    EXPECT_EQ(2u, a.s->rates.completed);
    EXPECT_EQ(1u, b.s->rates.completed);
    EXPECT_EQ(5u, a.s->rates.seqno);
    EXPECT_EQ(2, a.events());
    EXPECT_EQ(1, b.events());
    EXPECT_EQ(1u, logs.count("Negotiated rate params, target_rate 5000000 min_rate 0 "
                             "transfer_policy fair"));
    EXPECT_EQ(2u, logs.count("Peer requested rate params adopted,  target_rate 5000000"));
    /* The receiving end follows the new target with its polling and its files. */
    std::vector<std::string> calls = g_calls.take();
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "freshen 5000000"));
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "rex_poll"));
}

TEST_F(VrelRateParams, ARequestDuringARoundIsSavedAndReplayed) {
    zvtest::LogCapture logs;
    Sess x(false, VREL_DIR_SEND);
    // State 2 in phase 2 is a session that has sent its parameters and is waiting for the peer.
    x.s->rates.neg_state = 2;
    x.s->rates.phase = 2;
    vrel_rate_params_t req = x.s->rates;
    req.min_rate = 2000000;
    req.target_rate = 3000000;
    // Success here means accepted, not applied: the current rates stay put and the flags record
    // which fields of the saved request count.
    ASSERT_EQ(0, vrel_session_set_rate_params(x.s, &req, VREL_RATE_SET_TARGET | VREL_RATE_SET_MIN));
    EXPECT_EQ(10000000u, x.s->rates.target_rate);
    EXPECT_EQ(VREL_RATE_SET_TARGET | VREL_RATE_SET_MIN, x.s->saved_flags);
    EXPECT_TRUE(logs.contains("vrel_session_set_rate_params: under negotiation, state 2"));
    EXPECT_TRUE(logs.contains("     save new rate request: target_rate=3000000 min_rate=2000000 "));

    /* The round ends: the saved request starts the next one. */
    x.s->rates.neg_state = 6;
    x.s->rates.phase = 5;
    g_sends.clear();
    // One call does two things: state 6 finishes the old round, hence the result 1, and then the
    // saved request is issued. The state therefore ends at 2 rather than 0, and the single send
    // belongs to the new round.
    EXPECT_EQ(1, vrel_rateparams_neg(x.s, nullptr));
    EXPECT_EQ(0u, x.s->saved_flags);
    EXPECT_EQ(3000000u, x.s->rates.target_rate);
    EXPECT_EQ(2000000u, x.s->rates.min_rate);
    EXPECT_EQ(2u, x.s->rates.neg_state);
    EXPECT_EQ(1u, g_sends.size());
    EXPECT_TRUE(logs.contains("Issue saved rate request, target_rate=3000000 min_rate=2000000  "));
}

TEST_F(VrelRateParams, LocalRequestsOnlyWhenReady) {
    Sess x(false, VREL_DIR_SEND);
    vrel_session_state_set(x.s, VREL_SESSION_CONNECTED);
    vrel_rate_params_t req = x.s->rates;
    req.target_rate = 1;
    zvtest::LogCapture logs;
    // A request before the ready state is dropped yet still returns 0, so the unchanged target and
    // the log line are the only signs of it.
    EXPECT_EQ(0, vrel_session_set_rate_params(x.s, &req, VREL_RATE_SET_TARGET));
    EXPECT_EQ(10000000u, x.s->rates.target_rate);
    EXPECT_TRUE(logs.contains("ignore pre-mature rate_params requests"));

    /* Ready: a target below the minimum is raised to it; a policy switch adjusts the schedule. */
    vrel_session_state_set(x.s, VREL_SESSION_READY);
    x.s->rates.min_rate = 4000000;
    req.target_rate = 1000000;
    req.policy = VREL_POLICY_FIXED;
    g_calls.take();
    EXPECT_EQ(0,
              vrel_session_set_rate_params(x.s, &req, VREL_RATE_SET_TARGET | VREL_RATE_SET_POLICY));
    // The request asks for 1000000 without setting a minimum, so the session's own minimum of
    // 4000000 decides.
    EXPECT_EQ(4000000u, x.s->rates.target_rate);
    EXPECT_EQ(VREL_POLICY_FIXED, x.s->rates.policy);
    EXPECT_TRUE(logs.contains("Requested new target_rate 4000000"));
    EXPECT_TRUE(logs.contains("Requested new transfer policy fixed"));
    // The schedule is adjusted before the new parameters are sent, and the check covers that order
    // too.
    EXPECT_EQ((std::vector<std::string>{"rsp_always 0", "schedule 1 1000000"}), g_calls.take());
}

TEST_F(VrelRateParams, PolicySwitchesAdjustTheSchedule) {
    struct Case {
        uint8_t direction;
        int from;
        int to;
        std::vector<std::string> calls;
    };
    // Only crossing into or out of policy 0 has an effect; a change between 1 and 2 asks for
    // nothing. A sender switches rsp_always on when leaving 0 and off when entering it. A receiver
    // requests a tick of 100000 when leaving, and clears both the tick and the rate adaptation
    // when entering.
    const Case cases[] = {
        {VREL_DIR_SEND, 0, 1, {"rsp_always 1"}},
        {VREL_DIR_RECV, 0, 2, {"tick_req 100000"}},
        {VREL_DIR_RECV, 1, 0, {"tick_req 0", "rateadapt 0"}},
        {VREL_DIR_SEND, 2, 0, {"rsp_always 0"}},
        {VREL_DIR_SEND, 1, 2, {}},
        {VREL_DIR_RECV, 2, 1, {}},
    };
    for (const Case &c : cases) {
        Sess x(false, c.direction);
        vrel_rate_module_set_t set;
        vrel_rate_module_t module;
        memset(&module, 0, sizeof(module));
        // A marker value: it survives unless the switch writes a rate into the module.
        module.rate_current = 1;
        set.count = 1;
        set.modules[0] = &module;
        x.s->rate_modules = &set;
        x.s->fixed_rate = 7000000;
        vrel_session_change_rate_policy(x.s, c.from, c.to);
        EXPECT_EQ(c.calls, g_calls.take()) << c.from << "->" << c.to;
        // A receiver that leaves the fixed policy hands its fixed rate to the module as the
        // starting rate. In the other cases the marker 1 must still be there.
        bool leaving_fixed = c.from == 0 && c.direction == VREL_DIR_RECV;
        EXPECT_EQ(leaving_fixed ? 7000000u : 1u, module.rate_current) << c.from << "->" << c.to;
        // The set and the module are declared after x and so are destroyed before it. Detaching
        // them keeps the session's teardown from reaching objects that are gone.
        x.s->rate_modules = nullptr;
    }
}

TEST_F(VrelRateParams, ManagementRateCommand) {
    struct Case {
        const char *what;
        bool server;
        uint8_t target_lock;
        uint8_t policy_lock;
        uint8_t peer_policy_change;
        uint32_t priority_before;
        // Given in Kbps while the session stores bits per second, so 3000 becomes 3000000. A value
        // of -1, like a null policy, leaves the field out of the command.
        int64_t target;
        int64_t min;
        const char *policy;
        int32_t priority;
        int result;
        uint64_t target_after;
        uint64_t min_after;
        uint8_t policy_after;
        uint32_t priority_after;
        const char *line;
    };
    // Arguments are checked before anything is applied: in the lower-case row the target of 500 is
    // valid, yet the session keeps 10000000. A lock works differently, refusing its own field
    // while the rest goes through with result 0: the locked target stays, but the minimum of 1000
    // becomes 1000000. If the minimum exceeds the target, the target is raised, so 1000 and 2000
    // give 2000000 for both.
    const Case cases[] = {
        {"minimum above the target", false, 0, 0, 1, 2, 1000, 2000, nullptr, -1, 0, 2000000,
         2000000, 1, 2, nullptr},
        {"policy in lower case", false, 0, 0, 1, 2, 500, -1, "adaptive", -1, 22, 10000000, 0, 1, 2,
         "Bad management RATE Adaptive: field adaptive"},
        {"priority 3", false, 0, 0, 1, 2, -1, -1, "Fixed", 3, 22, 10000000, 0, 1, 2,
         "Bad management RATE Priority: field 3"},
        {"adaptive keeps the priority", false, 0, 0, 1, 1, -1, -1, "Adaptive", -1, 0, 10000000, 0,
         1, 1, nullptr},
        {"no priority to keep", false, 0, 0, 1, 0, -1, -1, "Adaptive", -1, 22, 10000000, 0, 1, 0,
         "Bad management RATE Priority: field 0"},
        {"trickle", false, 0, 0, 1, 2, -1, -1, "Trickle", 2, 0, 10000000, 0, 2, 2, nullptr},
        {"client target locked", false, 1, 0, 1, 2, 3000, 1000, nullptr, -1, 0, 10000000, 1000000,
         1, 2, "Target rate locked, reject change request 3000Kbps"},
        {"server ignores its locks", true, 1, 1, 1, 2, 3000, -1, "Fixed", -1, 0, 3000000, 0, 0, 2,
         nullptr},
        {"client policy locked", false, 0, 1, 1, 2, 3000, -1, "Fixed", -1, 0, 3000000, 0, 1, 2,
         "Rate policy locked, reject change request to fixed"},
        {"old peer keeps the priority", false, 0, 0, 0, 1, -1, -1, "Adaptive", 2, 0, 10000000, 0, 1,
         1, "Peer does not support policy change from high to fair "},
    };
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        Sess x(c.server, VREL_DIR_SEND);
        x.s->rates.target_rate_lock = c.target_lock;
        x.s->rates.policy_lock = c.policy_lock;
        x.s->rates.priority = c.priority_before;
        x.s->peer_policy_change = c.peer_policy_change;
        EXPECT_EQ(c.result, vrel_session_process_rates(x.s, c.target, c.min, c.policy, c.priority))
            << c.what;
        EXPECT_EQ(c.target_after, x.s->rates.target_rate) << c.what;
        EXPECT_EQ(c.min_after, x.s->rates.min_rate) << c.what;
        EXPECT_EQ(c.policy_after, x.s->rates.policy) << c.what;
        EXPECT_EQ(c.priority_after, x.s->rates.priority) << c.what;
        if (c.line != nullptr) {
            EXPECT_TRUE(logs.contains(c.line)) << c.what;
        }
    }
}

TEST_F(VrelRateParams, PendingRatesAreAppliedOnce) {
    Sess x(false, VREL_DIR_RECV);
    // Pending values are in Kbps, like the management command's. Applying one starts a round,
    // hence state 2, and resets it to 0 so that the next check does not apply it again.
    x.s->rates.pending_target = 3000;
    vrel_session_check_rate(x.s);
    EXPECT_EQ(3000000u, x.s->rates.target_rate);
    EXPECT_EQ(0u, x.s->rates.min_rate);
    EXPECT_EQ(0u, x.s->rates.pending_target);
    EXPECT_EQ(2u, x.s->rates.neg_state);
    /* The change reached the receiver's polling and files once it is settled, not before. */
    std::vector<std::string> calls = g_calls.take();
    // Compare the full round above, where rex_poll does appear once the receiver has adopted the
    // target.
    EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), "rex_poll"));
}

TEST_F(VrelRateParams, StartingRates) {
    struct Case {
        uint8_t bwmeas_op;
        uint64_t bandwidth;
        uint32_t status;
        uint32_t target_pct;
        uint32_t min_pct;
        uint64_t target;
        uint64_t min;
        uint64_t target_after;
        uint64_t min_after;
    };
    // Percentages apply to the measured bandwidth: 80 and 10 percent of 100000000 give 80000000
    // and 10000000, replacing the given rates. A target percentage of 0 keeps the given target.
    // With a nonzero status or no measurement the percentages are ignored, and a zero target
    // becomes 10000000. In the last row the minimum of 20000000 is lowered to the target, the
    // opposite of what the management command does.
    const Case cases[] = {
        {1, 100000000, 0, 80, 10, 1, 1, 80000000, 10000000},
        {1, 100000000, 0, 0, 10, 50000000, 1, 50000000, 10000000},
        {1, 100000000, 3, 80, 10, 0, 0, 10000000, 0},
        {0, 100000000, 0, 80, 10, 0, 0, 10000000, 0},
        {0, 0, 0, 0, 0, 5000000, 20000000, 5000000, 5000000},
    };
    for (const Case &c : cases) {
        Sess x(false, VREL_DIR_RECV);
        x.s->def->bwmeas_op = c.bwmeas_op;
        x.s->bw_bottleneck = c.bandwidth;
        x.s->bw_status = c.status;
        x.s->rates.target_pct = c.target_pct;
        x.s->rates.min_pct = c.min_pct;
        x.s->rates.target_rate = c.target;
        x.s->rates.min_rate = c.min;
        EXPECT_EQ(c.target_after, vrel_session_init_rate_params(x.s));
        EXPECT_EQ(c.min_after, x.s->rates.min_rate);
        EXPECT_EQ(c.target_after, x.s->fixed_rate);
    }
}

// The pace a transmitter starts with: under the fixed policy the target as it stands then (an
// application's change since negotiation included), under the others a thousandth of the
// estimate, no less than the minimum and the floor. The statistics block keeps the same figure.
TEST_F(VrelRateParams, TheTransmittersStartingPace) {
    const uint64_t unset = VREL_RATE_UNSET;
    struct Case {
        const char *name;
        uint8_t policy;
        uint64_t target;
        uint64_t min;
        uint64_t negotiated; // the pace negotiation left
        uint64_t r_est;
        uint64_t want;
    };
    // The adaptive rows divide the estimate: 30000000 / 1000 is 30000, which stands when no
    // minimum is set and loses to a minimum of 50000. In the trickle row 1000000 / 1000 is 1000,
    // which the floor replaces. The negotiated pace survives only under the fixed policy without a
    // target.
    const Case cases[] = {
        {"fixed, target changed since negotiation", VREL_POLICY_FIXED, 20000000, 0, 5000000, 0,
         20000000},
        {"fixed, nothing negotiated", VREL_POLICY_FIXED, 20000000, 0, 0, 0, 20000000},
        {"fixed, no target keeps the negotiated pace", VREL_POLICY_FIXED, unset, 0, 5000000, 0,
         5000000},
        {"adaptive, a thousandth of the estimate", VREL_POLICY_ADAPTIVE, 20000000, unset, 5000000,
         30000000, 30000},
        {"adaptive, no less than the minimum", VREL_POLICY_ADAPTIVE, 20000000, 50000, 0, 30000000,
         50000},
        {"trickle, no less than the floor", VREL_POLICY_TRICKLE, 20000000, unset, 0, 1000000,
         VREL_RM_RATE_FLOOR},
    };
    for (const Case &c : cases) {
        Sess x(false, VREL_DIR_SEND);
        x.s->rates.policy = c.policy;
        x.s->rates.target_rate = c.target;
        x.s->rates.min_rate = c.min;
        // Puts the negotiated pace in place first, because the start may either keep it or
        // overwrite it.
        vrel_rate_calc_set(x.s, c.negotiated);
        vrel_rate_calc_tx_start(x.s, &x.s->rates, c.r_est);
        EXPECT_EQ(c.want, vrel_rate_calc_get(x.s)) << c.name;
        EXPECT_EQ(c.want, x.s->stats.rate_calc) << c.name;
    }
}

TEST_F(VrelRateCaps, ServerCapsWhatThePeerAsks) {
    // Caps are configured in Kbps: 50000 limits the target to 50000000 and 40000 the minimum to
    // 40000000. With Sess's adaptive policy, the high priority set below reads as "high", which
    // the allowed "fair" turns into adaptive with normal priority.
    load("<transfer><in><bandwidth><flow><target_rate><cap>50000</cap></target_rate>"
         "<min_rate><cap>40000</cap></min_rate>"
         "<policy><allowed>fair</allowed></policy></flow></bandwidth></in></transfer>");
    zvtest::LogCapture logs;
    Sess x(true, VREL_DIR_RECV);
    x.s->rates.target_rate = 100000000;
    x.s->rates.min_rate = 60000000;
    x.s->rates.priority = VREL_PRIORITY_HIGH;
    vrel_rateparams_neg_flow(x.s);
    EXPECT_EQ(50000000u, x.s->rates.target_rate);
    EXPECT_EQ(40000000u, x.s->rates.min_rate);
    EXPECT_EQ(VREL_POLICY_ADAPTIVE, x.s->rates.policy);
    EXPECT_EQ(VREL_PRIORITY_NORMAL, x.s->rates.priority);
    EXPECT_TRUE(logs.contains(
        "Target rate requested by peer: 100000000, cap to administrative limit: 50000000"));
    EXPECT_TRUE(logs.contains(
        "Minimum rate requested by peer: 60000000, cap to administrative limit: 40000000"));
    EXPECT_TRUE(logs.contains(
        "Transfer policy requested by peer: high, cap to administrative limit: fair"));

    /* A less demanding policy stays; a client applies no caps. */
    x.s->rates.policy = VREL_POLICY_TRICKLE;
    vrel_rateparams_neg_flow(x.s);
    EXPECT_EQ(VREL_POLICY_TRICKLE, x.s->rates.policy);
    Sess c(false, VREL_DIR_RECV);
    c.s->rates.target_rate = 100000000;
    vrel_rateparams_neg_flow(c.s);
    EXPECT_EQ(100000000u, c.s->rates.target_rate);

    /* The peer's change, as the negotiation adopts it, is capped alike. */
    Sess y(true, VREL_DIR_RECV);
    // Taken before the peer's target is written, in the order deliver() uses.
    vrel_rate_params_t prev = y.s->rates;
    y.s->rates.target_rate = 100000000;
    y.s->rates.neg_state = 3;
    y.s->rates.phase = 2;
    EXPECT_EQ(1, vrel_session_rateparams_neg(y.s, &prev));
    EXPECT_EQ(50000000u, y.s->rates.target_rate);
}

TEST_F(VrelRateCaps, ServerLocksHoldAgainstThePeer) {
    // No limits are configured, so what follows is the work of the locks alone.
    load("");
    zvtest::LogCapture logs;
    Sess x(true, VREL_DIR_SEND);
    x.s->rates.target_rate_lock = 1;
    x.s->rates.policy_lock = 1;
    // Copied after the locks are set and before the peer's values arrive, so it holds the 10000000
    // and the normal priority that the locks restore.
    vrel_rate_params_t prev = x.s->rates;
    x.s->rates.target_rate = 20000000;
    x.s->rates.min_rate = 30000000;
    x.s->rates.priority = VREL_PRIORITY_HIGH;
    x.s->rates.neg_state = 3;
    x.s->rates.phase = 2;
    EXPECT_EQ(1, vrel_session_rateparams_neg(x.s, &prev));
    EXPECT_EQ(10000000u, x.s->rates.target_rate);
    EXPECT_EQ(10000000u, x.s->rates.min_rate); /* the unlocked minimum follows the target */
    EXPECT_EQ(VREL_PRIORITY_NORMAL, x.s->rates.priority);
    EXPECT_TRUE(logs.contains("Target rate locked, reject change request 20000Kbps"));
    EXPECT_TRUE(logs.contains("Rate policy locked, reject change request policy high"));

    /* A locked minimum stays where it was, below the target the peer leaves alone. */
    Sess y(true, VREL_DIR_SEND);
    y.s->rates.min_rate_lock = 1;
    const vrel_rate_params_t before = y.s->rates;
    // Half the target, 5000000, is below the target, so lowering the minimum to fit cannot explain
    // a change; the return to 0 has to come from the lock.
    y.s->rates.min_rate = before.target_rate / 2;
    y.s->rates.neg_state = 3;
    y.s->rates.phase = 2;
    EXPECT_EQ(1, vrel_session_rateparams_neg(y.s, &before));
    EXPECT_EQ(before.min_rate, y.s->rates.min_rate);
    EXPECT_TRUE(logs.contains("Minimum rate locked, reject change request"));
}

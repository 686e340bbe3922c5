/*
 * These tests turn a trunk's user options into a pair of virtual links and then change the local
 * link's capacity on a schedule. The options are read into an end configuration, and that
 * configuration plus the peer's values creates the pair. The scheduler callback only leaves a
 * pending change on the local link, and a separate apply step moves it into the link's capacity.
 * The scheduler, the TZ variable and the default cron text are process-wide, so tests that touch
 * them put them back. A link must be unscheduled before it is destroyed, and each scheduler init
 * is paired with a term.
 */
#include "vrel_vlink_session.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "parse_config_options_trunk.h"
#include "support/zv_log_fixture.h"
#include "vrel_bwsched.h"

namespace {

// A trunk set as the user option set carries it (only the fields read here are filled).
struct Trunk {
    zv_uac_trunk_option_set_t set;
    // The set holds a pointer to this member, so a Trunk must stay in place and outlive every
    // configuration built from it. A plain copy would still point into the original.
    zv_uac_cron_t capacity;
    Trunk() {
        memset(&set, 0, sizeof(set));
        memset(&capacity, 0, sizeof(capacity));
        set.trunk_id = 7;
        set.trunk_on = 1;
        set.trunk_capacity = &capacity;
        add_point("", "20000");
    }
    // Appends at the current count. The constructor has already filled slot 0, so a test that
    // wants only its own points sets the count to 0 first.
    void add_point(const char *cron, const char *kbps) {
        zv_uac_change_point_t &p = capacity.points[capacity.count++];
        snprintf(p.cron, sizeof(p.cron), "%s", cron);
        snprintf(p.value, sizeof(p.value), "%s", kbps);
    }
};

// Builds a session whose local end comes from the trunk and whose peer end is fixed at trunk 12,
// 30 Mbps. The trunk pointer is kept, not copied. With a null trunk the local end stays all zero,
// which means disabled.
vrel_vlink_session_conf_t session(const zv_uac_trunk_option_set_t *trunk, uint16_t direction = 2) {
    vrel_vlink_session_conf_t c;
    memset(&c, 0, sizeof(c));
    c.trunk = trunk;
    c.uuid = "550e8400-e29b-41d4-a716-446655440000";
    c.direction = direction;
    c.max_sock_buf = 1 << 20;
    c.quiet = 1;
    if (trunk != nullptr)
        vrel_session_read_local_vlink_conf(trunk, 1, &c.local);
    c.peer.enable = 1;
    c.peer.trunk_id = 12;
    c.peer.capacity = 30000000;
    c.peer.target_queue = 50;
    return c;
}

// Takes calendar numbers as people write them: year 2024 and month 3 become tm_year 124 and tm_mon
// 2. timegm ignores TZ, so the result is the same with or without a UtcZone.
time_t utc(int year, int mon, int mday, int hour, int min) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    return timegm(&tm);
}

// Schedules are read in local time; the tests run in UTC.
class UtcZone {
public:
    UtcZone() {
        const char *tz = getenv("TZ");
        had_ = tz != nullptr;
        // The text is copied because the setenv below may invalidate the pointer that getenv
        // returned.
        if (had_)
            saved_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // An unset TZ is removed again rather than set to an empty text, since the C library treats
    // the two differently. tzset must follow so that local time conversions pick up the restored
    // zone.
    ~UtcZone() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

} // namespace

TEST(VrelVlinkSession, SessionHash) {
    // session() uses this same uuid, so CreatesBothLinks expects 0x5100 again for the pair and its
    // local link.
    EXPECT_EQ(0x5100, vrel_vlink_session_hash("550e8400-e29b-41d4-a716-446655440000"));
    EXPECT_EQ(0x5754, vrel_vlink_session_hash("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
    EXPECT_EQ(0x0100, vrel_vlink_session_hash("00000000-0000-0000-0000-000000000001"));
    EXPECT_EQ(0x0060, vrel_vlink_session_hash("abc"));
    // A missing uuid gives hash 0 instead of failing.
    EXPECT_EQ(0, vrel_vlink_session_hash(nullptr));
}

TEST(VrelVlinkSession, ReadsTheTrunkOfThisEnd) {
    zvtest::LogCapture logs;
    Trunk t;
    t.set.trunk_target_queue = 80;
    t.set.trunk_min_queue = 10;
    t.set.trunk_tightness_in = 1.5;
    t.set.trunk_tightness_out = 0.25;
    vrel_vlink_endconf_t e;
    memset(&e, 0, sizeof(e));
    ASSERT_EQ(0, vrel_session_read_local_vlink_conf(&t.set, 1, &e));
    EXPECT_EQ(1, e.enable);
    EXPECT_EQ(7, e.trunk_id);
    // Options give capacity in kbps and links use bps: 20000 becomes 20,000,000.
    EXPECT_EQ(20000000u, e.capacity);
    EXPECT_EQ(80u, e.target_queue);
    EXPECT_EQ(10u, e.min_queue);
    // Tightness is carried as whole thousandths, so 1.5 becomes 1500 and 0.25 becomes 250.
    EXPECT_EQ(1500u, e.tightness_in);
    EXPECT_EQ(250u, e.tightness_out);

    // The fixed policy never uses a virtual link.
    vrel_session_read_local_vlink_conf(&t.set, 0, &e);
    EXPECT_EQ(0, e.enable);

    // A schedule starts at 50 Mbps; so does a capacity that cannot be read.
    Trunk sched;
    // Drops the constructor's fixed point, so that the cron entry is the only one and the capacity
    // counts as a schedule.
    sched.capacity.count = 0;
    sched.add_point("* 8-17 * * 1-5", "1000");
    vrel_session_read_local_vlink_conf(&sched.set, 1, &e);
    EXPECT_EQ(50000000u, e.capacity);
    EXPECT_EQ(1, vlink_trunk_capacity_is_schedule(&sched.set));
    EXPECT_EQ(0, vlink_trunk_capacity_is_schedule(&t.set));
    Trunk bad;
    // Only the value changes. The single fixed point remains, so this reaches the fallback through
    // unreadable text and not through a schedule.
    snprintf(bad.capacity.points[0].value, ZV_UAC_CRON_VALUE_SIZE, "lots");
    vrel_session_read_local_vlink_conf(&bad.set, 1, &e);
    EXPECT_EQ(50000000u, e.capacity);
    EXPECT_TRUE(logs.contains("Warning: trunk 7 has no usable capacity, using 50000000 bps"));

    // A failed read must leave the caller's structure as it was; the copy is compared byte for
    // byte after the call.
    vrel_vlink_endconf_t untouched = e;
    EXPECT_EQ(-1, vrel_session_read_local_vlink_conf(nullptr, 1, &e));
    EXPECT_EQ(0, memcmp(&untouched, &e, sizeof(e)));
}

TEST(VrelVlinkSession, CreatesBothLinks) {
    Trunk t;
    t.set.trunk_mcast_port = 6001;
    t.set.trunk_mcast_ttl = 3;
    t.set.trunk_qb_over_qmax = 2.0;
    t.set.trunk_ignore_direction = 1;
    vrel_vlink_session_conf_t c = session(&t.set);
    c.session_trunk_id = 7; // the same trunk: nothing to announce
    vrel_vlink_pair_t p;
    ASSERT_EQ(0, vrel_session_vlink_init(&c, &p));
    EXPECT_EQ(0x5100, p.hash);
    EXPECT_EQ(1, p.local_on);
    EXPECT_EQ(1, p.remote_on);
    EXPECT_EQ(VREL_VLINK_TYPE_LOCAL, p.local->type);
    EXPECT_EQ(7, p.local->link_id);
    EXPECT_EQ(20000000u, p.local->capacity);
    EXPECT_EQ(6001, p.local->port);
    EXPECT_EQ(3, p.local->ttl);
    EXPECT_EQ(2 * p.local->Qmax, p.local->QB);
    EXPECT_EQ(1, p.local->ignore_direction);
    EXPECT_EQ(0x5100, p.local->session_hash);
    EXPECT_EQ(0, p.local->change.pending);
    EXPECT_EQ(VREL_VLINK_TYPE_REMOTE, p.remote->type);
    EXPECT_EQ(12, p.remote->link_id);
    EXPECT_EQ(30000000u, p.remote->capacity);
    EXPECT_EQ(50u, p.remote->target_queue);
    EXPECT_EQ(55001, p.remote->port); // no multicast settings for the peer's trunk
    // The caller owns both links of the pair. They are destroyed here because the next init reuses
    // p and would overwrite the pointers.
    vrel_vlink_destroy(p.local);
    vrel_vlink_destroy(p.remote);

    // Another trunk id than the session's, with a fixed capacity: the local link announces its
    // capacity once the transmitter starts.
    c.session_trunk_id = 0;
    ASSERT_EQ(0, vrel_session_vlink_init(&c, &p));
    EXPECT_EQ(1, p.local->change.pending);
    EXPECT_EQ(VREL_VLINK_CHANGE_CAPACITY, p.local->change.what);
    EXPECT_EQ(20000000u, p.local->change.capacity);
    vrel_vlink_destroy(p.local);
    vrel_vlink_destroy(p.remote);

    // Without a trunk set the links take the definition's values and the defaults.
    vrel_vlink_session_conf_t bare = session(nullptr);
    ASSERT_EQ(0, vrel_session_vlink_init(&bare, &p));
    EXPECT_EQ(0, p.local_on);
    // The local end is all zero here, so id 0 becomes 1 and capacity 0 becomes 50 Mbps.
    EXPECT_EQ(1, p.local->link_id);
    EXPECT_EQ(50000000u, p.local->capacity);
    vrel_vlink_destroy(p.local);
    vrel_vlink_destroy(p.remote);
}

TEST(VrelVlinkSession, LinkCreationFailure) {
    Trunk t;
    t.set.trunk_mcast_group_address = const_cast<char *>("10.1.2.3");
    vrel_vlink_session_conf_t c = session(&t.set);
    vrel_vlink_pair_t p;
    zvtest::LogCapture logs;
    {
        // Quiet suppresses only the standard error text; the log still gets the message. The inner
        // scope ends this capture before the next one starts.
        zvtest::StderrCapture err;
        EXPECT_EQ(-1, vrel_session_vlink_init(&c, &p));
        EXPECT_TRUE(logs.contains("Error in creating local virtual link, exiting..."));
        EXPECT_EQ("", err.stop()); // quiet
    }
    // After a failure the local pointer is null, so there is no local link to destroy.
    EXPECT_EQ(nullptr, p.local);
    c.quiet = 0;
    zvtest::StderrCapture err;
    EXPECT_EQ(-1, vrel_session_vlink_init(&c, &p));
    EXPECT_EQ("Error in creating local virtual link, exiting...\n", err.stop());

    // A group text that is no address at all is refused, not taken as unset.
    t.set.trunk_mcast_group_address = const_cast<char *>("group.example");
    c.quiet = 1;
    EXPECT_EQ(-1, vrel_session_vlink_init(&c, &p));
}

// The schedule callback: "<index>-<kbps>"; within one evaluation the lowest index wins.
TEST(VrelVlinkSession, ScheduleCallback) {
    zvtest::LogCapture logs;
    Trunk t;
    vrel_vlink_session_conf_t c = session(&t.set);
    vrel_vlink_pair_t p;
    ASSERT_EQ(0, vrel_session_vlink_init(&c, &p));
    vrel_vlink_t *l = p.local;
    struct Case {
        const char *name;
        std::vector<const char *> fired;
        int result; // of the last call
        // Expected capacity in bps of the pending change; 0 means that no change may be left
        // pending.
        uint64_t pending;
        const char *message;
    } cases[] = {
        {"one", {"0-20000"}, 0, 20000000, nullptr},
        {"lower index wins, later", {"1-20000", "0-10000"}, 0, 10000000, nullptr},
        {"lower index wins, earlier", {"0-10000", "1-20000"}, 0, 10000000, nullptr},
        {"equal index: the first", {"2-10000", "2-30000"}, 0, 10000000, nullptr},
        {"no dash", {"20000"}, -1, 0, "Warning: received invalid vl change event 20000"},
        {"bad index", {"x1-20000"}, -1, 0, "Received invalid vl prio 0"},
        {"index too large", {"70000-20000"}, -1, 0, "Received invalid vl prio 70000"},
        {"capacity 0", {"3-0"}, -1, 0, "Received invalid vl capacity0bps"},
        {"trailing text", {"3-100kbps"}, -1, 0, "Received invalid vl capacity100000bps"},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        // An index competes only with a change that is still pending, so clearing it stops one
        // case from outranking the next.
        l->change.pending = 0;
        int rc = 0;
        // Losing to a lower index is not an error: after "0-10000", the call with "1-20000"
        // returns 0 and 10,000,000 stays pending.
        for (const char *arg : cs.fired)
            rc = vrel_session_scheduler_issue_vlink(l, arg);
        EXPECT_EQ(cs.result, rc);
        EXPECT_EQ(cs.pending != 0, l->change.pending != 0);
        if (cs.pending != 0) {
            EXPECT_EQ(cs.pending, l->change.capacity);
            EXPECT_EQ(VREL_VLINK_CHANGE_CAPACITY, l->change.what);
            EXPECT_EQ(7, l->change.link_id);
            EXPECT_EQ(1, l->change.on);
        }
        // The log capture spans the whole table, so each expected message must differ from those
        // of earlier cases.
        if (cs.message != nullptr) {
            EXPECT_TRUE(logs.contains(cs.message));
        }
    }
    // A link that is off takes no schedule.
    l->change.pending = 0;
    vrel_vlink_set_enabled(l, 0);
    // Ignoring an event for a disabled link is success, unlike a malformed argument, which returns
    // -1.
    EXPECT_EQ(0, vrel_session_scheduler_issue_vlink(l, "0-20000"));
    EXPECT_EQ(0, l->change.pending);
    vrel_vlink_destroy(p.local);
    vrel_vlink_destroy(p.remote);
}

// An overnight range on weekdays: 1 Mbps from 22:00 to 06:00 (the nights that start Monday to
// Friday), 50 Mbps otherwise. The schedule fires the capacity of the minute it is evaluated at.
TEST(VrelVlinkSession, OvernightScheduleFiresTheRightCapacities) {
    UtcZone zone;
    Trunk t;
    t.capacity.count = 0;
    char saved_default[ZV_UAC_CRON_LINE_SIZE];
    // The default cron text is shared by the whole process, so it is saved here and put back right
    // after the range is compiled.
    snprintf(saved_default, sizeof(saved_default), "%s", zv_uac_default_cron_string);
    uac_set_default_cron_string("* * * * *");
    ASSERT_EQ(0, zv_uac_compile_cron_from_range_string(
                     &t.capacity, "start=22 end=6 days=mon-fri capacity=1000;50000", 0, nullptr));
    uac_set_default_cron_string(saved_default);
    ASSERT_EQ(3, t.capacity.count);
    ASSERT_EQ(1, vlink_trunk_capacity_is_schedule(&t.set));

    vrel_vlink_session_conf_t c = session(&t.set);
    vrel_vlink_pair_t p;
    ASSERT_EQ(0, vrel_session_vlink_init(&c, &p));
    vrel_vlink_t *l = p.local;
    // A scheduled trunk starts at 50 Mbps until an evaluation fires something else.
    ASSERT_EQ(50000000u, l->capacity);
    ASSERT_EQ(0, vrel_bw_scheduler_init());
    // The return value is the number of events registered, one for each of the three compiled
    // points.
    EXPECT_EQ(3, vrel_session_schedule_bwevents(&t.set, l));

    struct Step {
        const char *when;
        time_t at;
        uint64_t capacity;
    } steps[] = {
        {"Monday noon", utc(2024, 3, 4, 12, 0), 50000000},
        {"Monday 21:59", utc(2024, 3, 4, 21, 59), 50000000},
        {"Monday 22:00", utc(2024, 3, 4, 22, 0), 1000000},
        {"Monday 23:59", utc(2024, 3, 4, 23, 59), 1000000},
        {"Tuesday 00:00", utc(2024, 3, 5, 0, 0), 1000000},
        {"Tuesday 05:59", utc(2024, 3, 5, 5, 59), 1000000},
        {"Tuesday 06:00", utc(2024, 3, 5, 6, 0), 50000000},
        {"Friday 23:00", utc(2024, 3, 8, 23, 0), 1000000},
        {"Saturday 03:00", utc(2024, 3, 9, 3, 0), 1000000}, // Friday's night
        {"Saturday 23:00", utc(2024, 3, 9, 23, 0), 50000000},
        {"Sunday 03:00", utc(2024, 3, 10, 3, 0), 50000000},
        {"Monday 03:00", utc(2024, 3, 11, 3, 0), 50000000}, // nights start Monday evening
    };
    // The steps share one link, so order matters: Monday noon finds the link already at 50 Mbps
    // and the change is merely cleared, while 22:00 really lowers it to 1 Mbps.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.when);
        l->change.pending = 0;
        EXPECT_EQ(0, vrel_bw_scheduler_eval(&s.at));
        // The data thread applies a change whose capacity differs from the link's.
        vlink_apply_pending(l, nullptr, 1);
        EXPECT_EQ(s.capacity, l->capacity);
        EXPECT_EQ(0, l->change.pending);
    }

    // The scheduler's events refer to this link, so they are removed before it is destroyed.
    vrel_session_unschedule_bwevents(l);
    vrel_bw_scheduler_term();
    vrel_vlink_destroy(p.local);
    vrel_vlink_destroy(p.remote);
}

// Two sessions of one process share the scheduler: the first one to close leaves the other's
// schedule running (and nothing fires into the closed session's freed link).
TEST(VrelVlinkSession, ClosingSessionLeavesTheOthersSchedule) {
    UtcZone zone;
    Trunk t;
    t.capacity.count = 0;
    t.add_point("* * * * *", "5000");
    vrel_vlink_session_conf_t ca = session(&t.set);
    // Both sessions use the same trunk and hence the same link id 7, so unscheduling has to tell
    // them apart by link.
    vrel_vlink_session_conf_t cb = session(&t.set);
    cb.uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    vrel_vlink_pair_t a, b;
    ASSERT_EQ(0, vrel_session_vlink_init(&ca, &a));
    ASSERT_EQ(0, vrel_session_vlink_init(&cb, &b));
    ASSERT_EQ(0, vrel_bw_scheduler_init());
    vrel_session_schedule_bwevents(&t.set, a.local);
    // A second init adds a reference to the running scheduler and keeps the events of the first
    // session.
    ASSERT_EQ(0, vrel_bw_scheduler_init());
    vrel_session_schedule_bwevents(&t.set, b.local);

    // Session A closes.
    vrel_session_unschedule_bwevents(a.local);
    // Gives back one of two references, so the scheduler keeps running for session B.
    vrel_bw_scheduler_term();
    vrel_vlink_destroy(a.local);
    vrel_vlink_destroy(a.remote);

    // Cleared so that a pending change seen below can only come from this evaluation.
    b.local->change.pending = 0;
    time_t now = utc(2024, 3, 4, 12, 0);
    EXPECT_EQ(0, vrel_bw_scheduler_eval(&now));
    EXPECT_EQ(1, b.local->change.pending);
    EXPECT_EQ(5000000u, b.local->change.capacity);

    vrel_session_unschedule_bwevents(b.local);
    vrel_bw_scheduler_term();
    // Two inits and two terms balance out, leaving no reference behind for later tests.
    EXPECT_EQ(0, vrel_bw_scheduler_refs());
    vrel_vlink_destroy(b.local);
    vrel_vlink_destroy(b.remote);
}

#include "vrel_vlink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "support/zv_log_fixture.h"
#include "vrel_error.h"
#include "vrel_vlink_msg.h"

namespace {

struct timeval at(int64_t usec) {
    struct timeval t;
    t.tv_sec = static_cast<time_t>(1700000000 + usec / 1000000);
    t.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return t;
}

vrel_vlink_conf_t conf(uint16_t type = VREL_VLINK_TYPE_LOCAL, uint16_t direction = 2) {
    vrel_vlink_conf_t c;
    memset(&c, 0, sizeof(c));
    c.type = type;
    c.direction = direction;
    c.update_policy = 1;
    c.enabled = 1;
    c.link_id = 7;
    return c;
}

std::string group_text(const vrel_vlink_t *l) {
    char buf[ZV_SOCK_IPADDRSTR_LEN];
    return zv_sock_get_ipaddrstr(&l->group, buf, sizeof(buf)) == 0 ? buf : "";
}

struct Link {
    vrel_vlink_t *l;
    explicit Link(const vrel_vlink_conf_t &c, int64_t created = 0) {
        struct timeval t = at(created);
        l = vrel_vlink_create(&c, &t);
    }
    ~Link() { vrel_vlink_destroy(l); }
    int take(uint16_t hash, uint32_t bytes, int64_t when, const vrel_vlink_notify_t *n = nullptr,
             uint16_t link_id = 7, uint16_t direction = 2) {
        uint8_t msg[VLINK_STAT_MSG_LEN];
        vlink_stat_msg_encode(msg, link_id, hash, direction, bytes);
        struct timeval t = at(when);
        return vlink_process_stat(l, msg, sizeof(msg), &t, n);
    }
    vrel_vlink_counters_t counters() {
        vrel_vlink_counters_t c;
        vlink_get_counters(l, &c);
        return c;
    }
};

struct Notified {
    int calls = 0;
    static void immed(void *ctx, int count) { static_cast<Notified *>(ctx)->calls += count; }
    vrel_vlink_notify_t notify() { return {immed, this}; }
};

} // namespace

TEST(VrelVlink, CreationDefaults) {
    struct Case {
        const char *name;
        uint16_t link_id, port, ttl;
        uint64_t capacity;
        uint16_t want_id, want_port, want_ttl;
        uint64_t want_capacity;
    } cases[] = {
        {"all unset", 0, 0, 0, 0, 1, 55001, 1, 50000000},
        {"ttl above 255", 3, 6000, 300, 1000000, 3, 6000, 255, 1000000},
        {"as given", 9, 7000, 4, 70000000, 9, 7000, 4, 70000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vrel_vlink_conf_t cf = conf();
        cf.link_id = c.link_id;
        cf.port = c.port;
        cf.ttl = c.ttl;
        cf.capacity = c.capacity;
        Link link(cf);
        ASSERT_NE(nullptr, link.l);
        EXPECT_EQ(c.want_id, link.l->link_id);
        EXPECT_EQ(c.want_port, link.l->port);
        EXPECT_EQ(c.want_ttl, link.l->ttl);
        EXPECT_EQ(c.want_capacity, link.l->capacity);
        EXPECT_EQ(-1, link.l->socket);
        EXPECT_EQ(1, link.l->rc.swarm_size);
        EXPECT_FLOAT_EQ(0.5f, link.l->rc.k_inner);
        EXPECT_FLOAT_EQ(1.0f, link.l->rc.k_outer);
        EXPECT_EQ(c.want_port, ntohs(zv_sock_get_port(&link.l->group)));
    }
    // Default capacity with target queue 100 (unset) and minimum 0.
    Link d(conf());
    EXPECT_EQ(100u, d.l->target_queue);
    EXPECT_EQ(625000u, d.l->Qmax);
    EXPECT_EQ(0u, d.l->Qmin);
    EXPECT_EQ(750000u, d.l->QB);

    vrel_vlink_conf_t cf = conf();
    cf.min_queue = 20;
    cf.target_queue = 200;
    cf.qb_factor = 1.5f;
    cf.tightness_in = 2000;
    cf.tightness_out = 500;
    Link t(cf);
    EXPECT_EQ(1250000u, t.l->Qmax);
    EXPECT_EQ(125000u, t.l->Qmin);
    EXPECT_EQ(1875000u, t.l->QB);
    EXPECT_FLOAT_EQ(2.0f, t.l->rc.k_inner);
    EXPECT_FLOAT_EQ(0.5f, t.l->rc.k_outer);

    // The reset defaults.
    vrel_vlink_reset(t.l);
    EXPECT_EQ(1, t.l->link_id);
    EXPECT_EQ(50000000u, t.l->capacity);
    EXPECT_EQ(750000u, t.l->QB);
    EXPECT_EQ(-1, t.l->socket);
    EXPECT_EQ(0xFFFF, t.l->swarm_table[1234]);
}

TEST(VrelVlink, GroupAndInterface) {
    zvtest::LogCapture logs;
    struct Case {
        const char *name;
        uint16_t link_id;
        uint32_t ipv6;
        const char *group, *iface;
        bool made;
        const char *want_group; // or the expected error text
    } cases[] = {
        {"by link id", 300, 0, nullptr, nullptr, true, "239.255.0.44"},
        {"low byte", 7, 0, nullptr, nullptr, true, "239.255.0.7"},
        {"ipv6 for every id", 300, 1, nullptr, nullptr, true, "ff05::"},
        {"configured", 7, 0, "239.1.2.3", nullptr, true, "239.1.2.3"},
        {"configured ipv6 group on an ipv4 session", 7, 0, "ff02::1234", nullptr, true,
         "ff02::1234"},
        {"loopback interface", 7, 0, nullptr, "127.0.0.1", true, "239.255.0.7"},
        {"not multicast", 7, 0, "10.1.2.3", nullptr, false,
         "vrel_vlink_init failed: invalid multicast group address [10.1.2.3]"},
        {"foreign interface", 7, 0, nullptr, "192.0.2.55", false,
         "vrel_vlink_init failed: invalid local interface address [192.0.2.55]"},
        {"interface of the other family", 7, 0, nullptr, "::1", false,
         "vrel_vlink_init failed: invalid local interface address [::1]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vrel_vlink_conf_t cf = conf();
        cf.link_id = c.link_id;
        cf.ipv6 = c.ipv6;
        if (c.group != nullptr)
            zv_sock_store_ipaddr(c.group, &cf.group, nullptr);
        if (c.iface != nullptr)
            zv_sock_store_ipaddr(c.iface, &cf.iface, nullptr);
        Link link(cf);
        EXPECT_EQ(c.made, link.l != nullptr);
        if (c.made) {
            EXPECT_EQ(c.want_group, group_text(link.l));
            EXPECT_EQ(link.l->group.ss_family, link.l->iface.ss_family);
        } else {
            EXPECT_TRUE(logs.contains(c.want_group));
        }
    }
    // A remote link has no multicast side at all.
    Link remote(conf(VREL_VLINK_TYPE_REMOTE));
    EXPECT_EQ(nullptr, remote.l->swarm_table);
    EXPECT_EQ(0, remote.l->group.ss_family);
    EXPECT_EQ(VREL_E_VLINK_START, vlink_local_start(remote.l));

    vrel_vlink_conf_t bad = conf(5);
    EXPECT_EQ(nullptr, vrel_vlink_create(&bad, nullptr));
    EXPECT_TRUE(logs.contains("Error creating vlink: invalid type 5"));
    bad = conf();
    bad.update_policy = 3;
    EXPECT_EQ(nullptr, vrel_vlink_create(&bad, nullptr));
    EXPECT_TRUE(logs.contains("vrel_vlink_init failed: invalid update policy (3)"));
}

TEST(VrelVlink, QueueTimeBracket) {
    struct Case {
        uint64_t capacity;
        uint32_t q, tB;
    } cases[] = {
        {4999999, 40, 2499},    {5000000, 10, 625},    {50000000, 10, 6250},
        {200000000, 10, 25000}, {200000001, 5, 12500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.capacity);
        uint32_t tB = 0, tT = 0;
        EXPECT_EQ(c.q, vlink_queue_bracket(c.capacity, &tB, &tT));
        EXPECT_EQ(c.tB, tB);
        EXPECT_EQ(c.q, tT);
    }
}

TEST(VrelVlink, NewCapacityKeepsTheQueueCeilingRatio) {
    Link link(conf());
    vrel_vlink_set_speed(link.l, 20000000);
    EXPECT_EQ(250000u, link.l->Qmax);
    EXPECT_EQ(300000u, link.l->QB);

    // A QB factor below 1 counts as 1: QB follows Qmax.
    vrel_vlink_conf_t cf = conf();
    cf.qb_factor = 0.5f;
    Link low(cf);
    EXPECT_EQ(312500u, low.l->QB);
    vrel_vlink_set_speed(low.l, 100000000);
    EXPECT_EQ(1250000u, low.l->QB);
    EXPECT_EQ(1250000u, low.l->Qmax);
    vrel_vlink_set_speed(low.l, 0); // refused
    EXPECT_EQ(100000000u, low.l->capacity);
}

// The common queue fills with the announced bytes and drains at the capacity (50 Mbps: 6250
// bytes per ms); the smoothed queue moves an eighth of the way each time. Worked by hand.
TEST(VrelVlink, QueueModel) {
    Link link(conf());
    struct Step {
        int64_t when; // us after creation
        uint32_t bytes;
        uint64_t ql, smooth;
    } steps[] = {
        {0, 100000, 100000, 12500},
        {8000, 100000, 150000, 29687},      // 50,000 drained
        {108000, 20000, 20000, 28477},      // all drained
        {108000, 10000000, 750000, 118667}, // never above QB
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.when);
        link.take(0x0101, s.bytes, s.when);
        EXPECT_EQ(s.ql, link.l->Ql);
        EXPECT_EQ(s.smooth, link.l->Ql_smooth);
        EXPECT_LE(link.l->Ql, link.l->QB);
    }
    EXPECT_FLOAT_EQ(120.0f, link.l->rc.ql_cur);
    EXPECT_NEAR(18.98672, link.l->rc.ql, 1e-4);
    EXPECT_NEAR(118667.0 / 625000.0, link.l->rc.x, 1e-6);
    EXPECT_EQ(0, link.l->queue_tick); // a receive-direction link
    EXPECT_EQ(4u, link.counters().taken);

    // Position: 0 below Qmin, 1 above Qmax.
    vrel_vlink_set_queue(link.l, 0, 700000);
    EXPECT_FLOAT_EQ(1.0f, link.l->rc.x);
    vrel_vlink_conf_t cf = conf();
    cf.min_queue = 50; // Qmin 312,500
    Link q(cf);
    vrel_vlink_set_queue(q.l, 0, 300000);
    EXPECT_FLOAT_EQ(0.0f, q.l->rc.x);
    vrel_vlink_set_queue(q.l, 0, 468750);
    EXPECT_FLOAT_EQ(0.5f, q.l->rc.x);

    // A send-direction link marks the queue for the transmitter.
    Link send(conf(VREL_VLINK_TYPE_LOCAL, 1));
    send.take(0x0202, 50000, 0, nullptr, 7, 1);
    float ql = 0;
    EXPECT_EQ(1, vlink_take_queue_tick(send.l, &ql));
    EXPECT_FLOAT_EQ(send.l->rc.ql, ql);
    EXPECT_EQ(0, vlink_take_queue_tick(send.l, nullptr));
}

// Datagrams that do not belong to the link, or could not come from a link, are counted and
// never reach the model.
TEST(VrelVlink, RefusedDatagramsAreCounted) {
    zvtest::LogCapture logs;
    Link link(conf());
    uint8_t msg[16];
    vlink_stat_msg_encode(msg, 7, 0x1111, 2, 5000);
    struct timeval t = at(0);
    struct Case {
        const char *name;
        size_t len;
        int byte, value; // byte to change and its new value, -1 for none
        uint64_t vrel_vlink_counters_t::*counter;
    } cases[] = {
        {"11 bytes", 11, -1, 0, &vrel_vlink_counters_t::bad_size},
        {"13 bytes", 13, -1, 0, &vrel_vlink_counters_t::bad_size},
        {"type 21", 12, 1, 21, &vrel_vlink_counters_t::bad_type},
        {"first byte set", 12, 0, 1, &vrel_vlink_counters_t::impossible},
        {"direction 3", 12, 7, 3, &vrel_vlink_counters_t::impossible},
        {"other link", 12, 3, 8, &vrel_vlink_counters_t::foreign_link},
        {"other direction", 12, 7, 1, &vrel_vlink_counters_t::foreign_dir},
        {"no bytes", 12, 11, 0, &vrel_vlink_counters_t::zero_bytes},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t copy[16];
        memcpy(copy, msg, sizeof(copy));
        if (c.byte >= 0) {
            copy[c.byte] = static_cast<uint8_t>(c.value);
            if (c.byte == 11) // the byte count is all of bytes 8-11
                memset(copy + 8, 0, 4);
        }
        vrel_vlink_counters_t before = link.counters();
        EXPECT_EQ(0, vlink_process_stat(link.l, copy, c.len, &t, nullptr));
        vrel_vlink_counters_t after = link.counters();
        EXPECT_EQ(before.*c.counter + 1, after.*c.counter);
        EXPECT_EQ(0u, after.taken);
        EXPECT_EQ(0u, link.l->Ql);
        EXPECT_EQ(0, link.l->swarm_counter);
    }
    EXPECT_TRUE(logs.contains("vlink_check_and_update, invalid stat msg (size 11)"));
    EXPECT_TRUE(logs.contains("vlink_check_and_update, invalid stat msg (size 13)"));

    // Either direction counts when the trunk ignores direction.
    vrel_vlink_conf_t cf = conf();
    cf.ignore_direction = 1;
    Link any(cf);
    any.take(0x1111, 5000, 0, nullptr, 7, 1);
    EXPECT_EQ(1u, any.counters().taken);

    // A disabled link takes nothing.
    vrel_vlink_set_enabled(any.l, 0);
    any.take(0x1111, 5000, 0);
    EXPECT_EQ(1u, any.counters().taken);
}

// The swarm size is the number of distinct sessions heard between the last two tick changes;
// a sending link asks for an update component when it changes.
TEST(VrelVlink, SwarmCountByTick) {
    zvtest::LogCapture logs;
    Notified n;
    vrel_vlink_notify_t notify = n.notify();
    Link link(conf(VREL_VLINK_TYPE_LOCAL, 1));
    auto take = [&](uint16_t hash, int64_t when, uint32_t bytes = 1000) {
        link.take(hash, bytes, when, &notify, 7, 1);
        return link.l->rc.swarm_size;
    };
    EXPECT_EQ(1, take(1, 100000));
    EXPECT_EQ(1, take(1, 500000)); // the same session twice in one second counts once
    EXPECT_EQ(1, take(2, 600000));
    EXPECT_EQ(1, take(3, 700000, 0)); // no bytes: not counted
    EXPECT_EQ(0, n.calls);
    EXPECT_EQ(2, take(1, 1200000)); // tick 1: two sessions were heard in tick 0
    EXPECT_EQ(1, n.calls);
    EXPECT_EQ(1, take(1, 2300000)); // tick 2: one session in tick 1
    EXPECT_EQ(2, n.calls);
    EXPECT_EQ(1, take(1, 3300000)); // unchanged: no component
    EXPECT_EQ(2, n.calls);
    EXPECT_FALSE(logs.contains("not updated timely"));
    take(2, 5100000); // tick 5
    take(4, 8100000); // tick 8
    EXPECT_TRUE(logs.contains("Warning: vlink tick not updated timely, last tick 5, new tick 8"));
    EXPECT_EQ(1, link.l->rc.swarm_size);

    // A receiving link never asks.
    Notified quiet;
    vrel_vlink_notify_t qn = quiet.notify();
    Link recv(conf());
    recv.take(1, 1000, 100000, &qn);
    recv.take(2, 1000, 200000, &qn);
    recv.take(1, 1000, 1100000, &qn);
    EXPECT_EQ(2, recv.l->rc.swarm_size);
    EXPECT_EQ(0, quiet.calls);
}

TEST(VrelVlink, BroadcastNeedsAnOpenSocket) {
    Link link(conf());
    vlink_add_bytes(link.l, 100000);
    EXPECT_EQ(0, vlink_check_bytes_and_broadcast(link.l));
    struct timeval t = at(60000000);
    EXPECT_EQ(0, vlink_check_time_and_broadcast(link.l, &t));
    EXPECT_EQ(100000u, link.l->bytes_since_bcast);
    EXPECT_EQ(0, vlink_check_and_update(link.l, nullptr));
}

TEST(VrelVlink, Reconfiguration) {
    zvtest::LogCapture logs;
    Notified n;
    vrel_vlink_notify_t notify = n.notify();
    Link link(conf(VREL_VLINK_TYPE_LOCAL, 1));

    // A change for another link is neither applied nor cleared.
    vrel_vlink_change_t other = {1, 0, 8, 1, VREL_VLINK_CHANGE_CAPACITY, 20000000};
    vlink_reconf_local(link.l, &other, &notify, 1);
    EXPECT_EQ(1, other.pending);
    EXPECT_EQ(50000000u, link.l->capacity);
    EXPECT_EQ(-1, vlink_submit_change(link.l, &other));

    vrel_vlink_change_t speed = {1, 3, 7, 1, VREL_VLINK_CHANGE_CAPACITY, 20000000};
    vlink_reconf_local(link.l, &speed, &notify, 1);
    EXPECT_EQ(0, speed.pending);
    EXPECT_EQ(20000000u, link.l->capacity);
    EXPECT_EQ(250000u, link.l->Qmax);
    EXPECT_EQ(2500u, link.l->vl_tB);
    EXPECT_EQ(10u, link.l->vl_tT);
    EXPECT_EQ(1, n.calls);
    EXPECT_TRUE(logs.contains("Changing local virtual link 7 from 50000000bps to 20000000bps"));

    // Turning the link off closes what it has and starts the swarm count again.
    link.l->rc.swarm_size = 3;
    vrel_vlink_change_t off = {1, 0, 7, 0, VREL_VLINK_CHANGE_ONOFF, 0};
    vlink_reconf_local(link.l, &off, &notify, 1);
    EXPECT_TRUE(logs.contains("Turning virtual link Off"));
    EXPECT_EQ(0, link.l->enabled);
    EXPECT_EQ(1, link.l->rc.swarm_size);
    EXPECT_EQ(-1, link.l->socket);
}

// Changes from other threads wait for the data thread; a management change is not replaced by a
// schedule entry, and a capacity the link already has is only cleared.
TEST(VrelVlink, PendingChanges) {
    Link link(conf());
    vrel_vlink_change_t mgmt = {1, 9, 7, 1, VREL_VLINK_CHANGE_CAPACITY, 30000000};
    EXPECT_EQ(0, vlink_submit_change(link.l, &mgmt));
    EXPECT_EQ(0, link.l->change.index);
    EXPECT_EQ(50000000u, link.l->capacity);
    EXPECT_EQ(1, vlink_apply_pending(link.l, nullptr, 1));
    EXPECT_EQ(30000000u, link.l->capacity);
    EXPECT_EQ(0, link.l->change.pending);

    vrel_vlink_change_t same = {1, 0, 7, 1, VREL_VLINK_CHANGE_CAPACITY, 30000000};
    vlink_submit_change(link.l, &same);
    EXPECT_EQ(0, vlink_apply_pending(link.l, nullptr, 1));
    EXPECT_EQ(0, link.l->change.pending);
    EXPECT_EQ(0, vlink_apply_pending(link.l, nullptr, 1));
}

// The management thread hands its changes over while the data thread takes statistics, applies
// pending changes and reads the model for its rate module: every reading is a whole record.
TEST(VrelVlink, ManagementChangesWhileTheDataThreadRuns) {
    Link link(conf(VREL_VLINK_TYPE_LOCAL, 1));
    std::atomic<int> notified{0};
    vrel_vlink_notify_t notify = {
        [](void *ctx, int count) { static_cast<std::atomic<int> *>(ctx)->fetch_add(count); },
        &notified};
    std::atomic<bool> done{false};
    std::thread mgmt([&] {
        for (int i = 0; i < 2000; i++) {
            vrel_vlink_change_t c = {
                1, 0, 7, 1, VREL_VLINK_CHANGE_CAPACITY, i % 2 == 0 ? 20000000ULL : 80000000ULL};
            vlink_submit_change(link.l, &c);
        }
        done = true;
    });
    int64_t clock = 0;
    int rounds = 0;
    bool whole = true;
    while (!done || rounds < 2000) {
        clock += 1000;
        link.take(static_cast<uint16_t>(rounds % 5), 20000, clock, &notify, 7, 1);
        vlink_apply_pending(link.l, &notify, 1);
        vrel_vlink_rc_snap_t snap;
        vrel_vlink_rc_snapshot(&link.l->rc, &snap);
        whole =
            whole &&
            (snap.capacity == 50000000 || snap.capacity == 20000000 || snap.capacity == 80000000) &&
            snap.x >= 0.0f && snap.x <= 1.0f && snap.swarm_size >= 1;
        rounds++;
    }
    mgmt.join();
    vlink_apply_pending(link.l, &notify, 1);
    EXPECT_TRUE(whole);
    EXPECT_EQ(80000000u, link.l->capacity); // the last change
    EXPECT_EQ(1000000u, link.l->Qmax);
    EXPECT_EQ(1200000u, link.l->QB);
    EXPECT_GT(notified.load(), 0);
}

namespace {

std::map<std::string, std::string> parse_report(const std::string &text) {
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

} // namespace

// Two links of one trunk exchange statistics by multicast. The loopback interface carries
// multicast only with its MULTICAST flag, which needs a network namespace of our own (and so
// root or CAP_SYS_ADMIN); the peer runs inside one and reports what the links saw.
TEST(VrelVlink, TwoLinksExchangeStatisticsOverMulticast) {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        dup2(out[1], STDOUT_FILENO);
        int err = open("/dev/null", O_WRONLY);
        dup2(err, STDERR_FILENO);
        execl(ZV_TEST_PEER_PATH, ZV_TEST_PEER_PATH, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN): multicast over "
                        "loopback cannot be set up here";
    ASSERT_EQ(0, WEXITSTATUS(status)) << text;
    auto r = parse_report(text);
    EXPECT_EQ("1", r["created"]);
    EXPECT_EQ("1", r["distinct"]); // two sessions, two hashes
    EXPECT_EQ("0", r["startA"]);
    EXPECT_EQ("0", r["startB"]);
    EXPECT_EQ("1", r["observer"]);
    // Each link hears itself and the other one.
    EXPECT_EQ("2", r["swarmA"]);
    EXPECT_EQ("2", r["swarmB"]);
    EXPECT_NE("0", r["queueA"]);
    EXPECT_NE("0", r["takenA"]);
    // A failed broadcast keeps its bytes: the next one carries both periods.
    EXPECT_EQ("-1", r["failed"]);
    EXPECT_EQ("0", r["resent"]);
    EXPECT_EQ("1000", r["carried"]);
    // Another link's statistics and impossible ones are counted, not taken.
    EXPECT_EQ("1", r["foreign"]);
    EXPECT_EQ("1", r["impossible"]);
    EXPECT_EQ("1", r["badsize"]);
    EXPECT_EQ("-1", r["offsocket"]);
    EXPECT_EQ("1", r["onsocket"]);
    EXPECT_EQ("1", r["moduleon"]);
    EXPECT_EQ("0", r["shutdownB"]);
}

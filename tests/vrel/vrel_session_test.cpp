/*
 * Drives the session record from creation to teardown and checks the fields, return codes and log
 * lines each stage leaves behind. A Session holder owns one record per test; a definition is
 * filled in, handed to vrel_session_init, and then the same record is run, stopped, shut down or
 * read. Some tests swap process-wide state, namely the engine pointer, the random source, the
 * abort hook or the loaded configuration, and put it back before they end. The configuration
 * fixture loads XML text before a session is made, because creation and initialisation both take
 * values from it.
 */
#include "vrel_event.h"
#include "vrel_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include <atomic>
#include <mutex>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel_conf.h"
#include "vrel_drx.h"
#include "vrel_dtx.h"
#include "vrel_dthread.h"
#include "vrel_mem.h"
#include "vrel_rateparams.h"
#include "vrel_session_def.h"
#include "vrel_sessctl.h"
#include "zv_endian.h"

namespace {

// Several expectations are worked out from this text: its first eight characters give the session
// id, and its hex pairs with the dashes skipped give the raw bytes. Changing it means
// recalculating those.
const char kUuid[] = "12345678-9abc-def0-1234-56789abcdef0";

/* A record from vrel_session_create, released and freed at the end. */
struct Session {
    explicit Session(int ipv6 = 0) : s(vrel_session_create(ipv6)) {}
    // The order is release, then fini, then freeing the memory of the record itself, since the
    // first two still work on it. One test calls fini on its own before this runs, so the
    // destructor's fini must also cope with a record that is already emptied.
    ~Session() {
        if (s == nullptr)
            return;
        vrel_session_release(s);
        vrel_session_fini(s);
        vrel_mem_free(s);
    }
    // A copy would hold the same pointer, and both destructors would then free one record.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    /* vrel_session_init with a new definition of |direction| and |cipher|. */
    vrel_session_t *init(uint8_t direction, uint8_t cipher = 0) {
        // The definition is passed on to the record and not freed here; after fini the record's
        // def pointer is null. Tests that need other fields build their own definition and follow
        // the same pattern.
        vrel_session_def_t *d = vrel_session_def_create();
        d->direction = direction;
        d->cipher = cipher;
        d->remotehost = strdup("peer.example");
        return vrel_session_init(s, d, kUuid);
    }
    vrel_session_t *s;
};

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// Guards g_events, because the handler may run on another thread than the test body.
std::mutex g_events_lock;
std::vector<std::pair<uint32_t, void *>> g_events;
// Stores only the event type and the data pointer, in order of arrival. It must not be called by a
// thread that already holds the lock, as the mutex is not recursive.
int remember(uint32_t type, void *data) {
    std::lock_guard<std::mutex> g(g_events_lock);
    g_events.emplace_back(type, data);
    return 0;
}

// Leaves the buffer untouched and reports failure, which makes key generation fail on demand.
int failing_rand(uint8_t *, size_t) {
    return -1;
}

std::vector<std::tuple<vrel_session_t *, int, int>> g_aborts;
// The odd return value 42 lets a test see that vrel_session_shutdown passes the hook's result
// through instead of making up its own.
int record_abort(vrel_session_t *s, int direction, int reason) {
    g_aborts.emplace_back(s, direction, reason);
    return 42;
}

} // namespace

TEST(VrelSession, Defaults) {
    Session r;
    ASSERT_NE(nullptr, r.s);
    vrel_session_t *s = r.s;
    struct Field {
        const char *name;
        uint64_t got;
        uint64_t want;
    };
    // Widening to 64 bits lets one table hold fields of different types. The casts keep the braces
    // from rejecting signed values as narrowing, and -1 is extended to all ones on both sides, so
    // a descriptor of -1 still compares equal.
    const Field fields[] = {
        {"state", s->state, 0},
        {"open_marker", s->open_marker, 0},
        {"policy", s->rates.policy, 255},
        {"policy_cap", s->policy_cap, 255},
        {"target", s->rates.target_rate, UINT64_MAX},
        {"min", s->rates.min_rate, UINT64_MAX},
        {"target_cap", s->target_cap, UINT64_MAX},
        {"min_cap", s->min_cap, UINT64_MAX},
        {"cipher", static_cast<uint64_t>(s->security.cipher), 0xA128},
        {"ipv6", s->ipv6, 0},
        {"ver_open", s->ver_open, 0x20002},
        {"ver_udp", s->ver_udp, 0x20000},
        {"ver_bwmeas", s->ver_bwmeas, 0x20000},
        {"ver_data", s->ver_data, 0x20009},
        {"batch_period", static_cast<uint64_t>(s->batch_period), static_cast<uint64_t>(-1)},
        {"timer_level", s->timer_level, 3},
        {"peer_timer_level", s->peer_timer_level, 3},
        {"udp_fd", static_cast<uint64_t>(s->udp_fd), static_cast<uint64_t>(-1)},
        {"listen_fd", static_cast<uint64_t>(s->listen_fd), static_cast<uint64_t>(-1)},
        {"close_timeout", s->close_timeout, 120},
        {"peer_csum_mode", s->peer_csum_mode, 0xFF},
        {"manifest fd", static_cast<uint64_t>(s->manifest_file.fd), static_cast<uint64_t>(-1)},
    };
    // A non-fatal check, so one run lists every default that differs, by name.
    for (const Field &f : fields)
        EXPECT_EQ(f.want, f.got) << f.name;
    EXPECT_EQ(nullptr, s->feed);
    EXPECT_NE(static_cast<zv_thread_t>(0), s->event_thread);
    EXPECT_NE(nullptr, s->events);
    EXPECT_NE(nullptr, s->addpath_q);
    // Creation alone installs the basic handler; a test that wants its own has to replace it
    // afterwards.
    EXPECT_EQ(vrel_event_basic_handler, *s->handler_slot);
    Session v6(1);
    EXPECT_EQ(1, v6.s->ipv6);
}

TEST(VrelSession, InitPreparesIdentityKeysAndSocket) {
    Session r;
    vrel_session_t *s = r.init(VREL_DIR_SEND, 3);
    ASSERT_EQ(r.s, s);
    EXPECT_EQ(0, s->error.code) << s->error.message;
    EXPECT_EQ(VREL_SESSION_NEW, vrel_session_state_get(s));
    EXPECT_STREQ(kUuid, s->head.uuid);
    // The characters '1' to '8' are 0x31 to 0x38. The eight 0x30 parts cancel in pairs, 1 to 7 XOR
    // to 0, and 8 remains.
    EXPECT_EQ(8, s->sess_id); /* XOR of "12345678" */
    EXPECT_EQ(0x12, s->uuid_bytes[0]);
    EXPECT_EQ(0xF0, s->uuid_bytes[15]);
    struct utsname u;
    uname(&u);
    // Compares just the length of the system name, so local_os may carry more text after it, up to
    // the 40 characters checked next.
    EXPECT_EQ(0, strncmp(s->local_os, u.sysname, strlen(u.sysname)));
    EXPECT_LE(strlen(s->local_os), 40u);
    EXPECT_STREQ("3.6.1.130479", s->local_version);
    EXPECT_STREQ(VREL_ROLE_SENDER, s->role);
    EXPECT_STREQ(VREL_ROLE_RECEIVER, s->peer_role);
    EXPECT_EQ(&s->sender_result, s->own_result);
    EXPECT_EQ(&s->receiver_result, s->peer_result);
    // The client and server names do not depend on the direction: this sender is a client because
    // its server field is still 0.
    EXPECT_STREQ("client", vrel_session_role_str(s));
    EXPECT_STREQ("server", vrel_session_peer_role_str(s));
    EXPECT_EQ(32, s->def->pipeline_depth);
    EXPECT_EQ(33001, s->local_port);
    EXPECT_EQ(33001, s->peer_port);
    EXPECT_EQ(1, s->def->file_id);

    /* Keys for AES-256, schedules built, the HMAC proposal set. */
    EXPECT_EQ(VREL_CIPHER_AES256, s->security.cipher);
    // 32 bytes are the 256 bits of the chosen cipher, and the next check looks at just as many
    // bytes of the key.
    EXPECT_EQ(32, s->security.key_len);
    EXPECT_FALSE(all_zero(s->security.data_key, 32));
    EXPECT_NE(nullptr, s->security.data_ctx);
    EXPECT_EQ(VREL_FIPS_OFF, s->security.fips);
    EXPECT_EQ(VREL_HMAC_MD5, s->security.hmac);

    /* A client socket bound to a port the system chose. */
    ASSERT_GE(s->udp_fd, 0);
    EXPECT_EQ(AF_INET, s->local_addr.ss_family);
    // The port is stored in network byte order. Non-zero shows that the bind really took place and
    // the address was read back.
    EXPECT_NE(0, ntohs(reinterpret_cast<sockaddr_in *>(&s->local_addr)->sin_port));
    EXPECT_TRUE(s->timer_level == 1 || s->timer_level == 3);
    EXPECT_NE(nullptr, s->delete_ctx.scan_q);

    /* Release wipes the keys and frees what the record owns. */
    vrel_session_fini(s);
    // Checks the whole key array, not just the 32 bytes in use, so nothing of the key may stay
    // behind in the rest of it.
    EXPECT_TRUE(all_zero(s->security.data_key, sizeof(s->security.data_key)));
    EXPECT_EQ(nullptr, s->def);
    EXPECT_EQ(nullptr, s->head.uuid);
    EXPECT_EQ(nullptr, s->delete_ctx.scan_q);
}

TEST(VrelSession, CipherTable) {
    struct Case {
        uint8_t cipher;
        int32_t code;
        int32_t error;
    };
    // Types 0 and 1 both give the 128-bit code. An unknown type ends with code 0, although
    // creation had preset 0xA128, so initialisation must clear the default and not leave a usable
    // cipher behind.
    const Case cases[] = {{0, 0xA128, 0},
                          {1, 0xA128, 0},
                          {2, 0xA192, 0},
                          {3, 0xA256, 0},
                          {4, 0, VREL_E_FILE_ENCRYPTION}};
    for (const Case &c : cases) {
        // The cast makes the trace print a number; a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.cipher));
        zvtest::LogCapture logs;
        Session r;
        vrel_session_t *s = r.init(VREL_DIR_RECV, c.cipher);
        EXPECT_EQ(c.code, s->security.cipher);
        EXPECT_EQ(c.error, s->error.code);
        if (c.error != 0) {
            // The text holds the number of the one failing row, so another bad type in the table
            // would need its own expected message.
            EXPECT_STREQ("Unknown encryption type: 4", s->error.message);
            EXPECT_LT(s->udp_fd, 0); /* set-up stopped there */
            EXPECT_EQ(VREL_SESSION_FAILED, vrel_session_state_get(s));
        }
    }
}

TEST(VrelSession, RoleFollowsTheDirection) {
    Session r;
    vrel_session_t *s = r.init(VREL_DIR_RECV);
    EXPECT_STREQ(VREL_ROLE_RECEIVER, s->role);
    EXPECT_EQ(&s->receiver_result, s->own_result);
    // Set after initialisation and still honoured, so the two name functions read the field at the
    // time of the call.
    s->server = 1;
    EXPECT_STREQ("server", vrel_session_role_str(s));
    EXPECT_STREQ("client", vrel_session_peer_role_str(s));
    EXPECT_EQ(nullptr, vrel_session_role_str(nullptr));
    EXPECT_EQ(nullptr, vrel_session_peer_role_str(nullptr));
}

TEST(VrelSession, RetransmissionLimitIsCapped) {
    Session r;
    vrel_session_def_t *d = vrel_session_def_create();
    d->direction = VREL_DIR_SEND;
    // The limit is lowered from 500 to 240 in the caller's definition itself, which is why the
    // checks below read d after the call. The pipeline depth of 7 is likewise replaced by 32.
    d->max_rex = 500;
    d->pipeline_depth = 7;
    d->rates.target_rate = 5000000;
    vrel_session_init(r.s, d, kUuid);
    EXPECT_EQ(240u, d->max_rex);
    EXPECT_EQ(32, d->pipeline_depth);
    EXPECT_EQ(5000000u, r.s->rates.target_rate);
    // The target rate is also the starting rate: both record fields take the 5000000 of the
    // definition.
    EXPECT_EQ(5000000u, r.s->current_rate);
}

TEST(VrelSession, EngineErrorFailsEverySession) {
    vrel_t engine;
    memset(&engine, 0, sizeof(engine));
    // With no text given, vrel_error fills in the standard message for the code, which is the one
    // expected from the session below.
    vrel_error(&engine.error, VREL_E_CONF_INVALID, nullptr);
    vrel_t *saved = g_vrel;
    g_vrel = &engine;
    Session r;
    vrel_session_t *s = r.init(VREL_DIR_SEND);
    // Put back before the checks, because engine lives on this stack frame and the global must not
    // point to it once the test ends. The session's error is read after this, so it has to be the
    // record's own copy.
    g_vrel = saved;
    EXPECT_EQ(VREL_E_CONF_INVALID, s->error.code);
    EXPECT_STREQ("Invalid configuration file", s->error.message);
    EXPECT_LT(s->udp_fd, 0);
}

TEST(VrelSession, NoKeysNoSession) {
    zvtest::LogCapture logs;
    vrel_security_set_rand_source(failing_rand);
    Session r;
    vrel_session_t *s = r.init(VREL_DIR_SEND, 1);
    // Cleared right after initialisation and before any check, so that later tests do not inherit
    // the failing source.
    vrel_security_set_rand_source(nullptr);
    EXPECT_EQ(VREL_E_SESSION_INTERNAL, s->error.code);
    EXPECT_STREQ("Session keys could not be made", s->error.message);
    // A failed key set-up must leave no partial key and no cipher context, just as if the set-up
    // had never begun.
    EXPECT_TRUE(all_zero(s->security.data_key, sizeof(s->security.data_key)));
    EXPECT_EQ(nullptr, s->security.data_ctx);
}

TEST(VrelSession, SocketFailureIsRecorded) {
    zvtest::LogCapture logs;
    Session r;
    vrel_session_def_t *d = vrel_session_def_create();
    d->direction = VREL_DIR_SEND;
    d->local_ip_str = strdup("192.0.2.55"); /* no interface of this host has it */
    vrel_session_init(r.s, d, kUuid);
    EXPECT_EQ(VREL_E_UDP_CONNECT, r.s->error.code);
    // The message joins a general part and the specific cause; the log line checked next is a
    // separate text.
    EXPECT_STREQ("Error creating UDP socket: Unable to connect UDP socket", r.s->error.message);
    EXPECT_TRUE(logs.contains("Could not create UDP socket"));

    /* A host name is no address. */
    Session r2;
    vrel_session_def_t *d2 = vrel_session_def_create();
    // This name would normally resolve, yet it is refused with a different code from the bind
    // failure above, so the field takes numeric addresses and no lookup is made.
    d2->local_ip_str = strdup("localhost");
    vrel_session_init(r2.s, d2, kUuid);
    EXPECT_EQ(VREL_E_SOCKET_INFO, r2.s->error.code);
}

TEST(VrelSession, BindAddressDecidesTheFamily) {
    zvtest::LogCapture logs;
    Session r(1);
    vrel_session_def_t *d = vrel_session_def_create();
    d->local_ip_str = strdup("127.0.0.1");
    vrel_session_init(r.s, d, kUuid);
    // The record was created for IPv6, but the bind address wins: the flag is reset and a log line
    // is written, and the session goes on without an error.
    EXPECT_EQ(0, r.s->ipv6);
    EXPECT_TRUE(logs.contains("ipv6 was set but ipv4 addr passed"));
    EXPECT_EQ(0, r.s->error.code);
    EXPECT_EQ(htonl(INADDR_LOOPBACK),
              reinterpret_cast<sockaddr_in *>(&r.s->local_addr)->sin_addr.s_addr);
}

TEST(VrelSession, DataSessionPostsInit) {
    Session r;
    {
        // The inner block ends the lock before initialisation. If it were held on, the handler
        // would block on the same mutex and the wait below could not finish.
        std::lock_guard<std::mutex> g(g_events_lock);
        g_events.clear();
    }
    vrel_event_set_handler(r.s, remember);
    // Both the handler and this flag have to be set before initialisation, since the event is
    // posted from within it.
    r.s->head.ds_flag = 1;
    r.init(VREL_DIR_SEND);
    vrel_event_wait(r.s);
    // Taken only after vrel_event_wait, so the event has been delivered. Being declared after r,
    // the lock is also released before r is torn down, and events posted then do not block.
    std::lock_guard<std::mutex> g(g_events_lock);
    ASSERT_EQ(1u, g_events.size());
    EXPECT_EQ(VREL_EVENT_SESSION_INIT, g_events[0].first);
    EXPECT_EQ(r.s, g_events[0].second);
}

TEST(VrelSession, RunStopJoinByDirection) {
    struct Case {
        uint8_t direction;
        int32_t vrel_session_t::*started;
        zv_thread_t vrel_session_t::*thread;
    };
    // Pointers to members let one body check both directions: the sender uses the tx fields and
    // the receiver the rx fields.
    const Case cases[] = {{VREL_DIR_SEND, &vrel_session_t::tx_started, &vrel_session_t::tx_thread},
                          {VREL_DIR_RECV, &vrel_session_t::rx_started, &vrel_session_t::rx_thread}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.direction));
        Session r;
        vrel_session_t *s = r.init(c.direction);
        // The second argument chooses the thread: 1 starts a new one, 0 does the work on the
        // caller's.
        EXPECT_EQ(0, vrel_session_run(s, 1));
        EXPECT_EQ(1, vrel_flag_get(&(s->*c.started))); /* the starter waited for the thread */
        EXPECT_EQ(0, vrel_session_join(s));
        EXPECT_EQ(0, vrel_session_is_running(s));
        // Join also zeroes the handle, which marks the slot as free for the next run.
        EXPECT_EQ(static_cast<zv_thread_t>(0), s->*c.thread);
        EXPECT_EQ(0, vrel_session_run(s, 1));
        EXPECT_EQ(0, vrel_session_stop(s));
        // Stop leaves the shutdown flag of its own direction set; the runs that follow still have
        // to succeed.
        EXPECT_EQ(1, c.direction == VREL_DIR_SEND ? s->tx_shutdown : s->rx_shutdown);
        /* A thread that ended on its own is joined before the next one starts. */
        EXPECT_EQ(0, vrel_session_run(s, 1));
        // The second start in a row, with no join between them by the test. Starting must
        // therefore collect the earlier thread first, or its handle would be overwritten and lost.
        EXPECT_EQ(0, vrel_session_run(s, 1));
        EXPECT_EQ(0, vrel_session_join(s));
        /* On the caller's thread. */
        EXPECT_EQ(0, vrel_session_run(s, 0));
        EXPECT_EQ(static_cast<zv_thread_t>(0), s->*c.thread);
    }
    /* A bandwidth-measurement-only session runs no data thread. */
    Session r;
    vrel_session_t *s = r.init(VREL_DIR_BWMEAS);
    // Run and stop still return 0 here, so callers need no special case for this direction.
    EXPECT_EQ(0, vrel_session_run(s, 1));
    EXPECT_EQ(0, s->tx_started);
    EXPECT_EQ(0, s->rx_started);
    EXPECT_EQ(0, vrel_session_stop(s));
    EXPECT_EQ(0, vrel_session_is_running(s));
}

TEST(VrelSession, ShutdownAsksTheWorkLoopOfTheDirection) {
    zvtest::LogCapture logs;
    g_aborts.clear();
    // A missing session is accepted and still logged, with a dash in place of the missing reason
    // text. Code 5 reads as "cancelled", while code 0 further down reads as "shutdown".
    EXPECT_EQ(0, vrel_session_shutdown(nullptr, 5, nullptr));
    EXPECT_TRUE(logs.contains("LOG VREL session cancelled (-)"));
    vrel_session_set_abort_hook(record_abort);
    Session r;
    vrel_session_t *s = r.init(VREL_DIR_RECV);
    EXPECT_EQ(42, vrel_session_shutdown(s, 0, "management interface DONE command"));
    EXPECT_TRUE(logs.contains("VREL session shutdown (management interface DONE command)"));
    ASSERT_EQ(1u, g_aborts.size());
    EXPECT_EQ(s, std::get<0>(g_aborts[0]));
    EXPECT_EQ(VREL_DIR_RECV, std::get<1>(g_aborts[0]));
    EXPECT_EQ(0, std::get<2>(g_aborts[0]));
    // With this direction there is no work loop to ask, so the hook is not called: the result is 0
    // and the list keeps its single entry.
    s->def->direction = VREL_DIR_BWMEAS;
    EXPECT_EQ(0, vrel_session_shutdown(s, 5, nullptr));
    EXPECT_EQ(1u, g_aborts.size());
    // The hook is process-wide and would otherwise stay active for later tests.
    vrel_session_set_abort_hook(nullptr);
}

TEST(VrelSession, DispatchDuringTheDataPhase) {
    zvtest::LogCapture logs;
    Session r;
    vrel_pdu_hdr_t hdr = {4, 0, 32};
    // An unexpected type is logged and otherwise ignored: the result is 0, so a stray message does
    // not end the session. The body is null in both calls.
    EXPECT_EQ(0, vrel_session_dispatch(r.s, &hdr, nullptr));
    EXPECT_TRUE(logs.contains("vrel_session_dispatch: Unexpected message type 4 subtype 0"));
    hdr = {VREL_PDU_MISSIVE, 5, 12};
    EXPECT_EQ(0, vrel_session_dispatch(r.s, &hdr, nullptr));
    EXPECT_TRUE(logs.contains("): {6 5 12}"));
}

TEST(VrelSession, StatisticsAndStateReaders) {
    Session r;
    r.s->stats.blocks_total = 99;
    // The last of the three progress slots, so a copy that stopped short would show.
    r.s->stats.rcv_progress[2] = 7;
    r.s->block_size = 1456;
    vrel_session_stats_t out;
    EXPECT_EQ(0, vrel_session_get_stats(r.s, &out));
    EXPECT_EQ(99u, out.blocks_total);
    EXPECT_EQ(7u, out.rcv_progress[2]);
    EXPECT_EQ(EINVAL, vrel_session_get_stats(r.s, nullptr));
    EXPECT_EQ(1456u, vrel_session_get_blocksize(r.s));
    vrel_session_state_set(r.s, VREL_SESSION_READY);
    EXPECT_EQ(VREL_SESSION_READY, vrel_session_state_get(r.s));
    vrel_error(&r.s->error, VREL_E_DATA_TIMEOUT, nullptr);
    // A recorded error overrides the stored state in what the reader reports. The field itself
    // keeps READY, as the next check shows, so code that reads it directly would miss the failure.
    EXPECT_EQ(VREL_SESSION_FAILED, vrel_session_state_get(r.s));
    EXPECT_EQ(VREL_SESSION_READY, r.s->state);
}

// The statistics are read by any thread (the application's, the event thread's) while the
// session's threads count in them: every figure a reader gets is whole, and under the thread
// checker no read or write of them is a data race. The readers meet the writers by
// construction, whatever the machine's load: the writers go on until every reader made its
// copies while they wrote, and the readers until the writers are through.
TEST(VrelSession, StatisticsReadWhileTheThreadsCount) {
    Session r;
    // The two values differ in every bit, so a mix of both is neither. The upper half of kA with
    // the lower half of kB, for example, gives 0x0123456776543210 and counts as torn.
    constexpr uint64_t kA = 0x0123456789abcdefull, kB = ~kA;
    constexpr int kReaders = 2;
    constexpr int kCopies = 5000; // each reader's copies made while every writer writes
    // Zero is allowed as well, because a reader may copy a figure before its first write.
    auto whole = [](uint64_t v) { return v == 0 || v == kA || v == kB; };
    std::atomic<int> started{0};   // writers that wrote once
    std::atomic<int> writers{3};   // writers still writing
    std::atomic<int> satisfied{0}; // readers that made their copies
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    // Each writer writes until every reader is satisfied.
    auto write = [&](const std::function<void(uint64_t)> &put) {
        bool first = true;
        // The loop runs at least once for each writer: readers count copies only after all three
        // have started, so satisfied cannot reach kReaders before that. The first value is kB,
        // then the two alternate.
        for (int i = 0; satisfied.load() < kReaders; i++) {
            put(i % 2 ? kA : kB);
            if (first) {
                started++;
                first = false;
            }
        }
        // The loop may stop after either value, so this fixed last write makes the final checks
        // predictable. It has to come before the decrement, which lets the readers leave.
        put(kA); // each writer's last value
        writers--;
    };
    // Writers, as the data threads write: the calculated rate, the receiver's progress block
    // from a statistics datagram, the receiver's own transfer bytes.
    threads.emplace_back([&] { write([&](uint64_t v) { vrel_rate_calc_set(r.s, v); }); });
    threads.emplace_back([&] {
        write([&](uint64_t v) {
            // Three big-endian values at offsets 0, 8 and 16, the layout parse_sess_progstats
            // reads; any bytes after them stay zero.
            uint8_t block[VREL_PROGSTATS_LEN] = {};
            for (int k = 0; k < 3; k++)
                zv_put_be64(block + 8 * k, v);
            parse_sess_progstats(r.s, block);
        });
    });
    threads.emplace_back(
        [&] { write([&](uint64_t v) { update_bytes_prog_rcvr(&r.s->stats, v); }); });
    // Readers: the application's copy, and the statistics datagram the receiver builds; only
    // copies made once every writer is under way count.
    for (int n = 0; n < kReaders; n++)
        threads.emplace_back([&] {
            int copies = 0;
            while (writers.load() > 0) {
                // Read before the copy is made, so a counted copy began with all writers under
                // way.
                const bool counted = started.load() == 3;
                vrel_session_stats_t st;
                EXPECT_EQ(0, vrel_session_get_stats(r.s, &st)); // no early return: writers wait
                for (uint64_t v : {st.rate_calc, st.xfer_bytes, st.rcv_progress[0],
                                   st.rcv_progress[1], st.rcv_progress[2]})
                    if (!whole(v))
                        torn++;
                uint8_t block[VREL_PROGSTATS_LEN];
                build_sess_progstats(r.s, block);
                if (!whole(zv_get_be64(block)))
                    torn++;
                // The equality holds once per reader, so each adds exactly one to satisfied. It
                // then goes on reading until the writers are through, which also covers their last
                // values.
                if (counted && ++copies == kCopies)
                    satisfied++;
            }
        });
    // The threads use locals of this function by reference, so all must have ended before it
    // returns.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, torn.load());
    vrel_session_stats_t st;
    ASSERT_EQ(0, vrel_session_get_stats(r.s, &st));
    EXPECT_EQ(kA, st.rate_calc);
    EXPECT_EQ(kA, st.xfer_bytes);
    EXPECT_EQ(kA, st.rcv_progress[2]);
}

namespace {

class VrelSessionConf : public ::testing::Test {
protected:
    // If this fails, the test body is skipped but TearDown still runs.
    void SetUp() override { ASSERT_GE(zv_uac_initialize(), 0); }
    void TearDown() override {
        // Undone in reverse order: the configuration goes before the layer that was set up ahead
        // of it.
        conf_fini();
        zv_uac_deinitialize();
    }
    void load(const std::string &defaults, const std::string &top = "") {
        // The top argument is for elements that stand beside the default section, such as trunks.
        // The text is kept in a member, so the pointer given to conf_init stays valid until the
        // fixture is gone.
        text_ = "<CONF version=\"2\">" + top + "<default>" + defaults + "</default></CONF>";
        ASSERT_EQ(0, conf_init(text_.c_str(), nullptr));
    }
    std::string text_;
};

} // namespace

TEST_F(VrelSessionConf, ExclusionsJoinTheDefinitionsPatterns) {
    std::string excludes = "<file_system><excludes>";
    for (int i = 0; i < 5; i++)
        excludes += "<exclude>*.x" + std::to_string(i) + "</exclude>";
    excludes += "</excludes></file_system>";
    load(excludes);
    zvtest::LogCapture logs;
    Session r;
    vrel_session_def_t *d = vrel_session_def_create();
    // 30 patterns of the definition leave two of the 32 places. Of the five configured exclusions
    // the first two fit and three are dropped.
    for (int i = 0; i < 30; i++)
        d->patterns[i] = strdup(("+own" + std::to_string(i)).c_str());
    d->pattern_count = 30;
    vrel_session_init(r.s, d, kUuid);
    EXPECT_EQ(32u, d->pattern_count);
    EXPECT_STREQ("+own29", d->patterns[29]);
    // Exclusions from the configuration get a minus sign in front and follow the definition's own
    // patterns, whose order is kept.
    EXPECT_STREQ("-*.x0", d->patterns[30]);
    EXPECT_STREQ("-*.x1", d->patterns[31]);
    // One log line for the three dropped patterns, not one for each.
    EXPECT_EQ(1u, logs.count("ERR Exceeded maximum number of in/exclude patterns"));
}

TEST_F(VrelSessionConf, UnsetValuesComeFromTheUserOptions) {
    load("<file_system><read_block_size>131072</read_block_size>"
         "<replace_illegal_chars>_#</replace_illegal_chars>"
         "<pre_calculate_job_size>yes</pre_calculate_job_size>"
         "<lua_script>cHJpbnQoMSk=</lua_script><file_checksum>sha1</file_checksum></file_system>"
         "<transfer><protocol_options><rtt_reverse_infer>false</rtt_reverse_infer>"
         "<bind_ip_address>127.0.0.1</bind_ip_address></protocol_options></transfer>");
    zvtest::LogCapture logs;
    Session r;
    // The configuration is loaded before the record is made because creation already reads this
    // value.
    EXPECT_EQ(2, r.s->csum_mode); /* from file_checksum at the defaults */
    vrel_session_def_t *d = vrel_session_def_create();
    d->write_block_size = 4096;
    // The flag marks the size as chosen by the caller, and 4096 survives. The read size has no
    // such mark, so it is taken from the configuration and its flag is then set.
    d->write_block_size_set = 1;
    vrel_session_init(r.s, d, kUuid);
    EXPECT_EQ(0, r.s->error.code) << r.s->error.message;
    EXPECT_EQ(131072u, d->read_block_size);
    EXPECT_EQ(1u, d->read_block_size_set);
    EXPECT_EQ(4096u, d->write_block_size);
    // Two characters are configured, and the first becomes the replacement.
    EXPECT_EQ('_', d->replace_char);
    EXPECT_EQ(VREL_PRECALC_YES, d->precalc);
    EXPECT_STREQ("print(1)", d->lua_script);
    EXPECT_STREQ("127.0.0.1", d->local_ip_str);
    // The XML does not name this option, nor the distance display checked below; both come out as
    // 1, while the option it turns off is 0.
    EXPECT_EQ(1, d->rtt_autocorrect);
    EXPECT_EQ(0, r.s->rtt_reverse_infer);
    EXPECT_EQ(1, r.s->rtt_show_dist);
    EXPECT_TRUE(logs.contains("Disabling reverse path congestion inference"));
}

TEST_F(VrelSessionConf, BrokenLuaScriptIsDropped) {
    load("<file_system><lua_script>not base64!</lua_script></file_system>");
    zvtest::LogCapture logs;
    Session r;
    vrel_session_def_t *d = vrel_session_def_create();
    vrel_session_init(r.s, d, kUuid);
    // The space and the exclamation mark are not in the base-64 alphabet, so decoding fails. The
    // session goes on without a script, and its error code stays 0.
    EXPECT_EQ(nullptr, d->lua_script);
    EXPECT_TRUE(logs.contains("decoding base-64 encoded lua action script, ignoring script"));
    EXPECT_EQ(0, r.s->error.code);
}

TEST_F(VrelSessionConf, ReloadAppliesTheSessionsFiltersAndTrunk) {
    load("<session_timeout_sec>10</session_timeout_sec>"
         "<session_timeout_sec cookie=\"gold*\">77</session_timeout_sec>"
         "<transfer><in><bandwidth><aggregate><trunk_id cookie=\"gold*\">7</trunk_id>"
         "</aggregate></bandwidth></in></transfer>",
         "<trunks><trunk><id>7</id><on>true</on><capacity><value>20000</value></capacity>"
         "<target_queue>55</target_queue></trunk></trunks>");
    Session r;
    vrel_session_def_t *d = vrel_session_def_create();
    d->direction = VREL_DIR_RECV;
    d->rates.policy = VREL_POLICY_ADAPTIVE;
    vrel_session_init(r.s, d, kUuid);
    // No cookie is set yet, so the filtered entries do not match: the general timeout of 10
    // applies and no trunk is chosen.
    EXPECT_EQ(10u, conf_uos_peek()->session_timeout_sec);
    EXPECT_EQ(0, d->vl_trunk_id);
    // Matches the pattern gold*, but takes effect only when the reload evaluates the filters
    // again.
    d->cookie = strdup("golden");
    // Gives the record a filled-in peer address before the reload, since no connection was made
    // here.
    r.s->peer_addr = r.s->local_addr;
    ASSERT_EQ(0, vrel_session_reload_conf(r.s));
    EXPECT_EQ(77u, conf_uos_peek()->session_timeout_sec);
    EXPECT_EQ(7, d->vl_trunk_id);
    EXPECT_EQ(1, d->vl_enabled);
    // The configured 20000 is multiplied by 1000 on its way into the definition.
    EXPECT_EQ(20000000u, d->vl_capacity);
    EXPECT_EQ(55u, d->vl_target_queue);

    zv_binary_tree_t *tree = nullptr;
    ASSERT_EQ(0, vrel_session_conf_filters(&tree, r.s));
    EXPECT_NE(nullptr, tree);
    // The caller owns the tree that vrel_session_conf_filters returns and has to destroy it.
    zv_binary_tree_destroy(tree, nullptr);
}

/* The working list of a data session wins over the definition's current chunk. */
TEST(VrelSession, SourcesOfTheTransfer) {
    Session r;
    ASSERT_NE(nullptr, r.s);
    vrel_session_t *s = r.s;
    uint32_t count = 7;
    EXPECT_EQ(nullptr, vrel_session_sources(nullptr, &count));
    // The count starts at 7 to show that it is really written: a missing session gives 0 along
    // with the null list.
    EXPECT_EQ(0u, count);
    vrel_session_def_t def;
    vrel_session_def_init(&def);
    char *chunk_paths[] = {const_cast<char *>("/a"), const_cast<char *>("/b"), nullptr};
    def.chunk_index = VREL_PATHCHUNK_SLOTS + 1; // the slot index wraps
    // One past the number of slots plus the first gives slot 1 after wrapping, which is the slot
    // filled below.
    def.chunks[1].paths = chunk_paths;
    def.chunks[1].count = 2;
    vrel_session_def_t *saved = s->def;
    s->def = &def;
    EXPECT_EQ(chunk_paths, vrel_session_sources(s, &count));
    EXPECT_EQ(2u, count);
    char *own[] = {const_cast<char *>("/c"), nullptr};
    // Both lists are now present, and the record's own must win, with its count of 1 and not the
    // chunk's 2.
    s->src_paths = own;
    s->src_count = 1;
    EXPECT_EQ(own, vrel_session_sources(s, &count));
    EXPECT_EQ(1u, count);
    s->src_paths = nullptr;
    s->src_count = 0;
    def.chunks[1].paths = nullptr;
    // With neither list present the result is null, and the caller may leave out the count.
    EXPECT_EQ(nullptr, vrel_session_sources(s, nullptr));
    // Must happen before r is destroyed, as teardown releases the record's definition and this one
    // lives on the stack.
    s->def = saved;
}

// Tests of the transfer log against a real redis-server: what the actions of
// a session put into the node database (start spec, job size, session, files,
// bandwidth samples, activity events), the rules of each record, a session
// that stops before its start spec was written, dropped items, and a session
// without activity logging or without an events database.
#include "vrel_transfer_log.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovra_db_events.h"
#include "support/act_session_fixture.h"
#include "support/background_call.h"
#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"
#include "vrel_error.h"
#include "vrel_mgmt.h"
#include "zv_action.h"

namespace {

class TransferLog : public zvtest::OvraDbTest {
protected:
    void SetUp() override {
        OvraDbTest::SetUp();
        load_conf("<activity_logging>true</activity_logging>");
    }
    // Opens the handles of |ts| and starts its queue and thread.
    void start_log(zvtest::ActSession &ts) {
        ASSERT_EQ(vrel_ds_db_attach(ts.s, nullptr), 0);
        ASSERT_EQ(ts.s->activity_logging, 1);
        ASSERT_EQ(vrel_ds_kv_log_init(ts.s), 0);
        ASSERT_EQ(vrel_ds_kv_log_thread_start(ts.s), 0);
    }
    std::string hget(const std::string &key, const char *field) {
        return link().str({"HGET", key, field});
    }
    std::vector<std::string> types(const std::string &enid) {
        return link().list({"LRANGE", "et:0:" + enid, "0", "-1"});
    }
    void describe(zvtest::ActSession &ts) {
        vrel_session_def_t *def = ts.def();
        def->ax_id = strdup("xid-9");
        def->user_str = strdup("job-9");
        def->dest = strdup("/in");
        def->remotehost = strdup("peer.example.net");
        def->metatags = strdup("{\"k\":\"v\"}");
        def->precalc = VREL_PRECALC_YES;
        ts.set_sources({"/src/a", "/src/b"});
        ts.s->rates.target_rate = 100000000;
    }
};

TEST_F(TransferLog, SessionHistoryIsWrittenInOrder) {
    zvtest::ActSession ts(VREL_DIR_SEND);
    describe(ts);
    start_log(ts);

    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    datasess_t *f = ts.item("/src/a/f.bin", 3000);
    zv_act_transfer(ZV_ACT_START, f, f->xfer, 0, 0, 0);
    f->xfer->block = 3;
    f->xfer->state = VREL_XFER_DONE;
    f->xfer->progress_counter = 3000;
    zv_act_transfer(ZV_ACT_STOP, f, f->xfer, 0, 0, 0);
    // Progress samples 0.5 s apart make records; one closer than that does not.
    for (uint64_t elapsed : {100000ull, 300000ull, 900000ull}) {
        ts.s->stats.elapsed_usec = elapsed;
        zv_act_session(ZV_ACT_PROGRESS, nullptr, ts.s);
    }
    ts.s->stats.xfer_bytes = 3000;
    vrel_session_state_set(ts.s, VREL_SESSION_SUCCESS);
    zv_act_session(ZV_ACT_STOP, nullptr, ts.s);
    ASSERT_EQ(vrel_ds_kv_log_queue_wait(ts.s), 0);
    EXPECT_EQ(vrel_ds_kv_log_pending(ts.s), 0u);

    // The transfer and session node ids of a client's first transfer.
    EXPECT_EQ(link().str({"GET", "xgx:0:xid-9:c"}), "1");
    EXPECT_EQ(hget("xss:0:1:1", "id"), "xid-9");
    EXPECT_EQ(hget("xss:0:1:1", "direction"), "send");
    EXPECT_EQ(hget("xss:0:1:1", "endpoint"), "client");
    EXPECT_EQ(hget("xss:0:1:1", "remote_host"), "peer.example.net");
    EXPECT_EQ(hget("xss:0:1:1", "num_source_paths"), "2");
    EXPECT_EQ(hget("xss:0:1:1", "source_paths:1"), "/src/b");
    EXPECT_EQ(hget("xss:0:1:1", "target_rate_kbps"), "100000");
    EXPECT_EQ(hget("xss:0:1:1", "precalc_enabled"), "true");
    EXPECT_EQ(link().str({"GET", "xxj:0:xid-9"}), "job-9");
    EXPECT_EQ(hget("xsp:0:1:1", "status"), "calculating");
    EXPECT_EQ(hget("xsm:0:1:1", "id"), zvtest::kActUuid);
    EXPECT_EQ(hget("xsm:0:1:1", "status"), "completed");
    EXPECT_EQ(hget("xsm:0:1:1", "files_completed"), "1");
    EXPECT_EQ(hget("xsm:0:1:1", "bytes_transferred"), "3000");
    // The file, by its node id.
    const std::string fnid = link().str({"GET", "xff:0:1:/src/a/f.bin"});
    ASSERT_EQ(fnid, "1");
    EXPECT_EQ(hget("xfm:0:1:1", "status"), "completed");
    EXPECT_EQ(hget("xfm:0:1:1", "size"), "3000");
    EXPECT_EQ(hget("xfm:0:1:1", "type"), "file");
    EXPECT_EQ(hget("xfm:0:1:1", "bytes_written"), "3000");
    EXPECT_EQ(link().integer({"ZCARD", "xfer:cnid:{zset}:0:1"}), 2);
    // Started, then ended.
    EXPECT_EQ(types("1"), (std::vector<std::string>{"download.started", "transfer.started"}));
    EXPECT_EQ(types("2"), (std::vector<std::string>{"download.ended", "transfer.ended"}));
    EXPECT_EQ(hget("ed:0:1", "s:status"), "running");
    EXPECT_EQ(hget("ed:0:2", "s:status"), "completed");
    EXPECT_EQ(hget("ed:0:2", "s:transfer_id"), "xid-9");
    EXPECT_EQ(hget("ed:0:2", "u:files_completed"), "1");
    EXPECT_EQ(hget("ed:0:2", "j:tags"), "{\"k\":\"v\"}");
    EXPECT_EQ(hget("ed:0:2", "u:end_time_usec") != "0", true);
}

TEST_F(TransferLog, StopBeforeTheStartSpecWritesItFirst) {
    zvtest::ActSession ts(VREL_DIR_RECV);
    ts.s->server = 1;
    start_log(ts);
    vrel_error(&ts.s->error, 50, "gone");
    zv_act_session(ZV_ACT_STOP, nullptr, ts.s);
    ASSERT_EQ(vrel_ds_kv_log_queue_wait(ts.s), 0);
    // Without a transfer id the session id names the transfer; this end is the server.
    EXPECT_EQ(link().str({"GET", std::string("xgx:0:") + zvtest::kActUuid + ":s"}), "1");
    EXPECT_EQ(hget("xss:0:1:1", "endpoint"), "server");
    EXPECT_EQ(hget("xsm:0:1:1", "status"), "failed");
    EXPECT_EQ(hget("xsm:0:1:1", "error_code"), "50");
    EXPECT_EQ(types("1"), (std::vector<std::string>{"download.started", "transfer.started"}));
    EXPECT_EQ(types("2"), (std::vector<std::string>{"download.ended", "transfer.ended"}));
    EXPECT_EQ(hget("ed:0:2", "s:status"), "failed");
    EXPECT_EQ(hget("ed:0:2", "i:error_code"), "50");
}

TEST_F(TransferLog, WithoutAnEventsDatabaseTransferRecordsAreStillWritten) {
    zvtest::ActSession ts(VREL_DIR_SEND);
    start_log(ts);
    ovra_db_events_close(&ts.ds->ds_db->events);
    ts.s->event_logging = 0;
    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    zv_act_session(ZV_ACT_STOP, nullptr, ts.s);
    ASSERT_EQ(vrel_ds_kv_log_queue_wait(ts.s), 0);
    EXPECT_EQ(hget("xsm:0:1:1", "status"), "completed");
    EXPECT_EQ(link().integer({"EXISTS", "et:0:1"}), 0);
}

TEST_F(TransferLog, AFileThatCannotBeWrittenIsDroppedAndLaterItemsGoOn) {
    zvtest::LogCapture logs;
    zvtest::ActSession ts(VREL_DIR_SEND);
    start_log(ts);
    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    // A file record without a path gets no file node id.
    auto *bad =
        static_cast<ovra_db_transfers_file_t *>(calloc(1, sizeof(ovra_db_transfers_file_t)));
    auto *item = static_cast<vrel_ds_kv_log_item_t *>(calloc(1, sizeof(vrel_ds_kv_log_item_t)));
    item->kind = VREL_DS_KV_FILE;
    item->action = OVRA_DB_TRANSFERS_ACTION_START;
    item->record = bad;
    ASSERT_EQ(vrel_ds_kv_log_enqueue(ts.s, item), 0);
    datasess_t *f = ts.item("/src/ok");
    zv_act_transfer(ZV_ACT_START, f, f->xfer, 0, 0, 0);
    ASSERT_EQ(vrel_ds_kv_log_queue_wait(ts.s), 0);
    EXPECT_EQ(logs.count("could not initialize file information for  tnid='0', xnid='1', "
                         "snid='1', path=''"),
              1u);
    EXPECT_EQ(link().str({"GET", "xff:0:1:/src/ok"}), "1");
    EXPECT_EQ(hget("xfm:0:1:1", "status"), "transferring");

    // Once stopped, the queue takes nothing more and the item stays the caller's.
    ASSERT_EQ(vrel_ds_kv_log_queue_stop(ts.s), 0);
    auto *late = static_cast<vrel_ds_kv_log_item_t *>(calloc(1, sizeof(vrel_ds_kv_log_item_t)));
    late->kind = VREL_DS_KV_COUNTER;
    EXPECT_EQ(vrel_ds_kv_log_enqueue(ts.s, late), -EBUSY);
    vrel_ds_kv_log_item_free(late);
    EXPECT_EQ(vrel_ds_kv_log_pending(ts.s), 0u);
}

// A server session that names a transfer id joins that transfer's records only when its user
// (login user, access key, token user id) is the transfer's user; another user's session starts
// a transfer of its own, which that user's later sessions of the id join in turn.
TEST_F(TransferLog, AnotherUsersSessionDoesNotJoinTheTransferItNames) {
    int uuid = 0;
    // Runs a server session of |login| and |token_user| for the transfer id |xfer_id| that
    // moves |path|; the transfer node id it logged under, and the id its records name.
    auto session = [&](const char *xfer_id, const char *login, const char *token_user,
                       const char *path) {
        char id[40];
        snprintf(id, sizeof(id), "5a4b3c2d-1e0f-4a9b-8c7d-%012d", ++uuid);
        zvtest::ActSession ts(VREL_DIR_SEND, id);
        ts.s->server = 1;
        ts.def()->ax_id = strdup(xfer_id);
        ts.def()->remoteuser = strdup(login);
        ts.def()->node_id_user = strdup(token_user);
        ts.def()->user_str = strdup((std::string("job-") + login + "-" + token_user).c_str());
        start_log(ts);
        zv_act_session(ZV_ACT_START, nullptr, ts.s);
        datasess_t *f = ts.item(path);
        zv_act_transfer(ZV_ACT_START, f, f->xfer, 0, 0, 0);
        zv_act_session(ZV_ACT_STOP, nullptr, ts.s);
        EXPECT_EQ(vrel_ds_kv_log_queue_wait(ts.s), 0);
        const vrel_ds_db_t *db = ts.ds->ds_db;
        return std::make_pair(std::string(db->xnid ? db->xnid : ""),
                              std::string(db->xfer_id ? db->xfer_id : ""));
    };
    const struct {
        const char *what;
        const char *login, *token_user; // the second session's
        bool joins;
    } cases[] = {
        {"the same user", "alice", "ZEVORA_NODE_ADMIN", true},
        {"another login user", "mallory", "ZEVORA_NODE_ADMIN", false},
        {"another token user id", "alice", "user-7", false},
    };
    for (const auto &c : cases) {
        const std::string xfer_id = std::string("xid-") + std::to_string(uuid);
        const auto first = session(xfer_id.c_str(), "alice", "ZEVORA_NODE_ADMIN", "/src/first");
        ASSERT_FALSE(first.first.empty()) << c.what;
        EXPECT_EQ(first.second, xfer_id) << c.what;
        const auto second = session(xfer_id.c_str(), c.login, c.token_user, "/src/second");
        ASSERT_FALSE(second.first.empty()) << c.what;
        // The transfer id still leads to the first user's transfer.
        EXPECT_EQ(link().str({"GET", "xgx:0:" + xfer_id + ":s"}), first.first) << c.what;
        const std::string fx = "xfer:fnid:{zset}:0:" + first.first;
        const std::string sx = "xfer:snid:{zset}:0:" + first.first;
        if (c.joins) {
            EXPECT_EQ(second.first, first.first) << c.what;
            EXPECT_EQ(second.second, xfer_id) << c.what;
            EXPECT_EQ(link().integer({"ZCARD", sx}), 2) << c.what;
            EXPECT_EQ(link().integer({"ZCARD", fx}), 2) << c.what;
            continue;
        }
        // Nothing of the second session in the first user's transfer.
        EXPECT_NE(second.first, first.first) << c.what;
        EXPECT_EQ(link().integer({"ZCARD", sx}), 1) << c.what;
        EXPECT_EQ(link().integer({"ZCARD", fx}), 1) << c.what;
        EXPECT_EQ(link().str({"GET", "xff:0:" + first.first + ":/src/second"}), "(nil)") << c.what;
        EXPECT_EQ(link().str({"GET", "xxj:0:" + xfer_id}), "job-alice-ZEVORA_NODE_ADMIN") << c.what;
        // Its own transfer, named by an id of its own, holds its session and file.
        EXPECT_EQ(second.second.size(), 37u) << c.what;
        EXPECT_NE(second.second, xfer_id) << c.what;
        EXPECT_EQ(hget("xss:0:" + second.first + ":1", "id"), second.second) << c.what;
        EXPECT_EQ(link().str({"GET", "xff:0:" + second.first + ":/src/second"}), "1") << c.what;
        // A later session of that user for the same id joins its own transfer.
        const auto again = session(xfer_id.c_str(), c.login, c.token_user, "/src/again");
        EXPECT_EQ(again.first, second.first) << c.what;
        EXPECT_EQ(link().integer({"ZCARD", sx}), 1) << c.what;
    }
}

// A node database that went silent holds neither the session's history nor its close: each
// command fails within the database's bound, the records that could not be written are logged
// so, and the close's drain ends.
TEST_F(TransferLog, ASilentDatabaseHoldsNeitherTheWritesNorTheClose) {
    zvtest::RedisServer other;
    ASSERT_TRUE(other.ok()) << other.error();
    zvtest::ovra_write_password(other.port(), other.password());
    load_conf("<activity_logging>true</activity_logging>", "", 1, other.port());
    zvtest::LogCapture logs;
    zvtest::ActSession ts(VREL_DIR_SEND);
    describe(ts);
    start_log(ts);
    zvtest::RedisStopped stopped(other);
    ASSERT_TRUE(stopped.ok());
    zvtest::BackgroundCall<int> session(
        [&] {
            zv_act_session(ZV_ACT_START, nullptr, ts.s);
            datasess_t *f = ts.item("/src/a/f.bin", 3000);
            zv_act_transfer(ZV_ACT_START, f, f->xfer, 0, 0, 0);
            vrel_session_state_set(ts.s, VREL_SESSION_SUCCESS);
            zv_act_session(ZV_ACT_STOP, nullptr, ts.s);
            return vrel_ds_kv_log_queue_stop(ts.s);
        },
        [&] { stopped.resume(); });
    ASSERT_TRUE(session.returned_within(std::chrono::seconds(60))) << "the history or its drain "
                                                                      "waits";
    EXPECT_EQ(session.get(), 0);
    EXPECT_EQ(vrel_ds_kv_log_pending(ts.s), 0u);
    EXPECT_TRUE(logs.contains("Internal error - vrel_ds_kv_log_thread: could not"));
}

// The queue holds at most its limit, so a database that stopped taking records does not make it
// grow without end: a record beyond is refused (it stays the caller's) and the refusal logged.
TEST_F(TransferLog, TheQueueHoldsAtMostItsLimit) {
    zvtest::LogCapture logs;
    zvtest::ActSession ts(VREL_DIR_SEND);
    ASSERT_EQ(vrel_ds_kv_log_init(ts.s), 0); // no thread: nothing drains
    auto item = [] {
        auto *i = static_cast<vrel_ds_kv_log_item_t *>(calloc(1, sizeof(vrel_ds_kv_log_item_t)));
        i->kind = VREL_DS_KV_PRECALC;
        return i;
    };
    for (int i = 0; i < VREL_DS_KV_LOG_QUEUE_MAX; ++i)
        ASSERT_EQ(vrel_ds_kv_log_enqueue(ts.s, item()), 0) << i;
    for (int i = 0; i < 2; ++i) {
        vrel_ds_kv_log_item_t *extra = item();
        EXPECT_EQ(vrel_ds_kv_log_enqueue(ts.s, extra), -EAGAIN);
        vrel_ds_kv_log_item_free(extra);
    }
    EXPECT_EQ(vrel_ds_kv_log_pending(ts.s), uint64_t{VREL_DS_KV_LOG_QUEUE_MAX});
    EXPECT_EQ(logs.count("Activity log queue full (10000 records wait for the node database)"), 1u);
}

TEST_F(TransferLog, ActivityLoggingOffMakesNoLink) {
    load_conf("");
    zvtest::ActSession ts(VREL_DIR_SEND);
    EXPECT_EQ(vrel_ds_db_attach(ts.s, nullptr), EINVAL);
    ASSERT_NE(ts.ds->ds_db, nullptr);
    EXPECT_EQ(ts.ds->ds_db->xfer, nullptr);
    EXPECT_EQ(ts.ds->ds_db->events, nullptr);
    EXPECT_EQ(ts.s->activity_logging, 0);
    EXPECT_EQ(ts.s->kv_db, nullptr);
    // The actions queue nothing (there is no queue either).
    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    zv_act_session(ZV_ACT_STOP, nullptr, ts.s);
    EXPECT_EQ(link().integer({"DBSIZE"}), 0);
}

TEST_F(TransferLog, AnUnknownAccessKeyTurnsReportingOff) {
    zvtest::LogCapture logs;
    zvtest::ActSession ts(VREL_DIR_SEND);
    EXPECT_EQ(vrel_ds_db_attach(ts.s, "no-such-key"), 0);
    EXPECT_EQ(ts.s->activity_logging, 0);
    EXPECT_EQ(ts.ds->ds_db->xfer, nullptr);
    EXPECT_EQ(ts.ds->ds_db->events, nullptr);
    EXPECT_TRUE(logs.contains("Disabled activity reporting, err="));
}

// The builders without a database: where the start spec puts each end's facts.
TEST(TransferLogBuilders, StartSpecPlacesTheFactsByEndpoint) {
    struct row {
        int server;
        const char *client_user, *server_user, *client_key, *server_key, *client_cluster,
            *server_cluster;
    };
    const row rows[] = {
        {0, "tu", "", "lak", "", "own-cluster", "peer-cluster"},
        {1, "", "tu", "", "auth-key", "peer-cluster", "own-cluster"},
    };
    for (const row &r : rows) {
        zvtest::ActSession ts(VREL_DIR_RECV);
        ts.ds->ds_db = static_cast<vrel_ds_db_t *>(calloc(1, sizeof(vrel_ds_db_t)));
        ts.s->server = static_cast<uint8_t>(r.server);
        ts.def()->node_id_user = strdup("tu");
        ts.def()->local_access_key = strdup("lak");
        ts.def()->node_file_id = strdup("42");
        ts.def()->create_policy = 0x8;
        ts.s->auth.access_key = "auth-key";
        strcpy(ts.s->cluster_id, "own-cluster");
        strcpy(ts.s->peer_cluster_id, "peer-cluster");
        char *node = nullptr;
        ovra_db_transfers_start_spec_t *spec = nullptr;
        ASSERT_EQ(vrel_ds_init_start_spec(ts.s, 2, &node, &spec), 0);
        ASSERT_NE(spec, nullptr);
        EXPECT_STREQ(spec->id, "");
        EXPECT_STREQ(spec->client_token_user_id, r.client_user) << r.server;
        EXPECT_STREQ(spec->server_token_user_id, r.server_user) << r.server;
        EXPECT_STREQ(spec->client_access_key, r.client_key) << r.server;
        EXPECT_STREQ(spec->server_access_key, r.server_key) << r.server;
        EXPECT_STREQ(spec->client_cluster_id, r.client_cluster) << r.server;
        EXPECT_STREQ(spec->server_cluster_id, r.server_cluster) << r.server;
        EXPECT_EQ(spec->endpoint, r.server ? 1 : 0);
        EXPECT_EQ(spec->create_dir, 1);
        EXPECT_EQ(spec->multi_session, 0u);
        EXPECT_STREQ(spec->destination_root_id, "42");
        EXPECT_EQ(spec->source_root_id, nullptr);
        EXPECT_EQ(ts.ds->ds_db->source_paths_final, 1);
        ovra_db_transfers_free_start_spec(spec);
        free(spec);
        free(node);
        ts.s->auth.access_key = nullptr;
    }
}

TEST(TransferLogBuilders, SamplesAtLeastHalfASecondApart) {
    zvtest::ActSession ts(VREL_DIR_SEND);
    ts.ds->ds_db = static_cast<vrel_ds_db_t *>(calloc(1, sizeof(vrel_ds_db_t)));
    ts.s->start_time.tv_sec = 1700000000;
    const struct {
        uint64_t elapsed;
        bool record;
    } rows[] = {{0, true}, {400000, false}, {499999, false}, {500000, true}, {600000, false}};
    for (const auto &r : rows) {
        ts.s->stats.elapsed_usec = r.elapsed;
        ts.s->stats.file_bytes = r.elapsed * 2;
        ovra_db_transfers_counter_t *c = nullptr;
        ASSERT_EQ(vrel_ds_init_counter(ts.s, 3, &c), 0);
        EXPECT_EQ(c != nullptr, r.record) << r.elapsed;
        if (c != nullptr) {
            EXPECT_EQ(c->current_time, 1700000000000000ull + r.elapsed);
            EXPECT_EQ(c->transferred_bytes, r.elapsed * 2);
        }
        free(c);
    }
    ovra_db_transfers_counter_t *c = nullptr;
    EXPECT_EQ(vrel_ds_init_counter(ts.s, 1, &c), 0); // not a progress: nothing
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(vrel_ds_init_counter(ts.s, 3, nullptr), EINVAL);
}

TEST(TransferLogBuilders, ManagementCodesThroughTheInstalledMap) {
    EXPECT_EQ(vrel_ds_log_mgmt_errcode(0), 0);
    EXPECT_EQ(vrel_ds_log_mgmt_errcode(50), 57);
    EXPECT_STREQ(vrel_ds_log_mgmt_errstr(50), "Undefined");
    zv_act_hooks_t h = {};
    h.vrelerr2mgmterr = [](int code) { return code == 50 ? 4 : 0; };
    zv_act_set_hooks(&h);
    EXPECT_EQ(vrel_ds_log_mgmt_errcode(50), 4);
    EXPECT_STREQ(vrel_ds_log_mgmt_errstr(50), "No such file or directory");
    zv_act_set_hooks(nullptr);
    EXPECT_EQ(vrel_ds_log_mgmt_errcode(50), 57);
    // The Transfer Stop line of a checksum refusal: an engine error that says what it is.
    h.vrelerr2mgmterr = mgmt_vrelerr2mgmterr;
    zv_act_set_hooks(&h);
    EXPECT_EQ(vrel_ds_log_mgmt_errcode(VREL_E_FILE_CHECKSUM), 1);
    EXPECT_STREQ(vrel_ds_log_mgmt_errstr(VREL_E_FILE_CHECKSUM), "File checksum mismatch");
    EXPECT_STREQ(vrel_ds_log_mgmt_errstr(VREL_E_DISK_WRITE), "Disk write error");
    zv_act_set_hooks(nullptr);
}

} // namespace

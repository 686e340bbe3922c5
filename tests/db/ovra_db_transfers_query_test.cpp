// Tests of transfer queries against a real redis-server: transfers
// written through the record writers as the transfer log writes them,
// then listed, checked for access, deleted key by key, purged by age and
// trimmed of old bandwidth samples, and shown on the console.
#include "ovra_db_transfers_query.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovra_db_fp.h"
#include "ovra_db_transfers_records.h"
#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_db_reply.h"

namespace {

using zvtest::LogCapture;

// Takes over a string the library allocated, copies it and frees it, so a getter's result can be
// compared in one expression. A null pointer turns into "<null>", which makes a comparison fail
// with readable output instead of crashing. The caller's pointer dangles afterwards and must be
// overwritten by another call before it is looked at again.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// Copies a returned value array into strings and releases it. The pointer is passed by value, so
// zv_db_free_values sees this function's own copy and the caller's variable keeps its old address.
// The tests therefore use that variable again just as an output argument, and do not free it a
// second time.
std::vector<std::string> take_all(char **v, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(v[i] ? v[i] : "<null>");
    zv_db_free_values(&v, n);
    return out;
}

using Strings = std::vector<std::string>;

// Fixture for the query tests. It opens one transfer database context, fills it through
// log_transfer and reads it back either through the library or through raw commands on link(),
// which lets a test plant values the writers would not produce.
class OvraDbTransfersQuery : public zvtest::OvraDbTest {
protected:
    // The base set-up has to come first, because the open call needs what it prepares. A failed
    // ASSERT here makes gtest skip the test body, so no test runs with a null context.
    void SetUp() override {
        OvraDbTest::SetUp();
        ASSERT_EQ(ovra_db_transfers_open(&ctx_), 0);
        keep(ctx_);
    }
    // Logs one finished single-session transfer the way the transfer log
    // does; returns its transfer node id.
    std::string log_transfer(const char *t, const char *xfer_id, int endpoint, int direction,
                             const char *status = "completed", const char *user = "u1") {
        // All outputs start as null, so a call that fails without setting its result leads to
        // "<null>" from take and to a failed check, not to freeing a stray pointer.
        char *x = nullptr, *s = nullptr, *f = nullptr, *c = nullptr, *retry = nullptr;
        // time() counts whole seconds, so this is a multiple of 1000000 microseconds, and
        // transfers logged within the same second share one submission time.
        const uint64_t now = static_cast<uint64_t>(time(nullptr)) * 1000000ULL;
        // The transfer node id comes first because every later key is built from it. Session, file
        // and sample ids are then numbered inside that transfer, which is why the tests see "1"
        // for each of them.
        EXPECT_EQ(ovra_db_transfers_get_xnid(ctx_, t, xfer_id, endpoint, now, &x), 0);
        const std::string xs = take(x);
        const std::string sid = std::string("sess-") + xfer_id;
        EXPECT_EQ(ovra_db_transfers_get_snid(ctx_, t, xs.c_str(), sid.c_str(), &s), 0);
        const std::string ss = take(s);
        // The count itself is not needed. The call leaves a counter behind, so the deletion test
        // also has that key to clear.
        EXPECT_EQ(ovra_db_transfers_get_retry_count(ctx_, t, xs.c_str(), "1", &retry), 0);
        free(retry);

        // Value initialisation leaves the members not set below at zero or null. The strings
        // assigned here are borrowed from literals and locals, so this spec must not go to
        // ovra_db_transfers_free_start_spec.
        ovra_db_transfers_start_spec_t spec{};
        spec.id = const_cast<char *>(xfer_id);
        spec.client_token_user_id = const_cast<char *>(user);
        spec.server_token_user_id = const_cast<char *>("server-user");
        spec.direction = direction;
        spec.endpoint = endpoint;
        // Two paths, the first of them long, so that the console test can see both the cut and the
        // count: they are shown as "/very/long/source... (+1)".
        char src0[] = "/very/long/source/path/file-one.dat", src1[] = "/b";
        char *srcs[] = {src0, src1};
        spec.source_paths = srcs;
        spec.num_source_paths = 2;
        spec.destination_path = const_cast<char *>("/dst");
        // One part in total, matching multi_session_part = 1 below. The end of this single session
        // is therefore enough to end the transfer.
        spec.multi_session = 1;
        spec.submission_time_usec = now;
        // The two roots differ, as do the two user ids above, so a getter that reads the wrong
        // side returns a visibly wrong value.
        spec.source_root_id = const_cast<char *>("100");
        spec.destination_root_id = const_cast<char *>("200");
        spec.job_id = const_cast<char *>("job");
        EXPECT_EQ(
            ovra_db_transfers_set_start_spec_info(ctx_, t, xs.c_str(), ss.c_str(), &spec, 0, 1), 0);

        ovra_db_transfers_session_t sess{};
        sess.id = const_cast<char *>(sid.c_str());
        sess.client_ip_address = const_cast<char *>("10.0.0.1");
        sess.server_ip_address = const_cast<char *>("10.0.0.2");
        sess.multi_session_part = 1;
        sess.status = OVRA_DB_TRANSFERS_STATUS_RUNNING;
        // The session record has to be stored before the state update, since that update works
        // from the status found in the database and not from an argument.
        EXPECT_EQ(ovra_db_transfers_set_session_info(ctx_, t, xs.c_str(), ss.c_str(), &sess, 1), 0);
        EXPECT_EQ(ovra_db_transfers_update_state_by_action(ctx_, t, xs.c_str(), ss.c_str(), 1), 0);

        // The file gets an id, enters the session's set of active files and then gets its record.
        // Nothing below takes it out of that set again by a file call, so a finished transfer also
        // reaches the deletion test with a file that was marked active.
        EXPECT_EQ(ovra_db_transfers_get_fnid(ctx_, t, xs.c_str(), "/b", &f), 0);
        const std::string fs = take(f);
        EXPECT_EQ(
            ovra_db_transfers_change_file_state(ctx_, t, xs.c_str(), ss.c_str(), fs.c_str(), 1), 0);
        ovra_db_transfers_file_t file{};
        file.path = const_cast<char *>("/b");
        EXPECT_EQ(ovra_db_transfers_set_file_info(ctx_, t, xs.c_str(), fs.c_str(), &file, 1), 0);
        // The sample is indexed under the current time in seconds, which keeps it far above the
        // small bounds used in the trimming test.
        EXPECT_EQ(ovra_db_transfers_get_next_cnid(ctx_, t, xs.c_str(), now, &c), 0);
        const std::string cs = take(c);
        ovra_db_transfers_counter_t sample{now, 10};
        EXPECT_EQ(ovra_db_transfers_set_counter_info(ctx_, t, xs.c_str(), cs.c_str(), &sample, 0),
                  0);

        // A running transfer stops here and stays in the active sets. For another status the same
        // session record is written again with an end time, and the state update with action 2
        // then moves session and transfer to the inactive side.
        if (strcmp(status, "running") != 0) {
            sess.status = ovra_db_transfers_get_status_from_str(status);
            sess.end_time_usec = now;
            EXPECT_EQ(ovra_db_transfers_set_session_info(ctx_, t, xs.c_str(), ss.c_str(), &sess, 2),
                      0);
            EXPECT_EQ(ovra_db_transfers_update_state_by_action(ctx_, t, xs.c_str(), ss.c_str(), 2),
                      0);
        }
        return xs;
    }
    // Names of all keys in the database, sorted because KEYS promises no order while the callers
    // compare whole lists and feed them to std::set_difference. "tbl:xfer:{set}" is dropped since
    // it does not belong to a single transfer and would upset the exact comparisons.
    Strings keys() {
        Strings k = link().list({"KEYS", "*"});
        k.erase(std::remove(k.begin(), k.end(), "tbl:xfer:{set}"), k.end());
        std::sort(k.begin(), k.end());
        return k;
    }
    // Lists one tenant's transfers and keeps the order the library returned, so comparisons
    // against it check the order as well as the members.
    Strings transfers(int kind, const char *t = "0") {
        char **v = nullptr;
        size_t n = 0;
        EXPECT_EQ(ovra_db_transfers_get_transfers(ctx_, t, kind, &v, &n), 0);
        return take_all(v, n);
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

// Uses a finished client-side send and a running server-side receive, so the two transfers differ
// in state, endpoint and direction and every getter below has to tell them apart.
TEST_F(OvraDbTransfersQuery, ListingsAndFields) {
    const std::string a = log_transfer("0", "xa", 0, 1, "completed");
    const std::string b = log_transfer("0", "xb", 1, 2, "running");
    EXPECT_EQ(transfers(OVRA_DB_TRANSFERS_LIST_ALL), (Strings{a, b}));
    EXPECT_EQ(transfers(OVRA_DB_TRANSFERS_LIST_ACTIVE), (Strings{b}));
    EXPECT_EQ(transfers(OVRA_DB_TRANSFERS_LIST_INACTIVE), (Strings{a}));

    char **v = nullptr;
    size_t n = 0;
    // Kind 1 asks for active sessions and kind 2 for inactive ones. Both answers are "1" because
    // session ids are counted separately within each transfer.
    ASSERT_EQ(ovra_db_transfers_get_sessions(ctx_, "0", b.c_str(), 1, &v, &n), 0);
    EXPECT_EQ(take_all(v, n), (Strings{"1"}));
    ASSERT_EQ(ovra_db_transfers_get_sessions(ctx_, "0", a.c_str(), 2, &v, &n), 0);
    EXPECT_EQ(take_all(v, n), (Strings{"1"}));
    uint64_t count = 0;
    ASSERT_EQ(ovra_db_transfers_get_session_count(ctx_, "0", a.c_str(), &count), 0);
    EXPECT_EQ(count, 1u);
    // count still holds 1 from the call before, so reading 0 proves that the call wrote its
    // result.
    ASSERT_EQ(ovra_db_transfers_get_active_session_count(ctx_, "0", a.c_str(), &count), 0);
    EXPECT_EQ(count, 0u);
    // With a session id and kind 1 the active files of that session are listed; a null session
    // with kind 0 lists the files of the whole transfer. Kind 2 is refused with EINVAL.
    ASSERT_EQ(ovra_db_transfers_get_files(ctx_, "0", b.c_str(), "1", 1, &v, &n), 0);
    EXPECT_EQ(take_all(v, n), (Strings{"1"}));
    ASSERT_EQ(ovra_db_transfers_get_files(ctx_, "0", b.c_str(), nullptr, 0, &v, &n), 0);
    EXPECT_EQ(take_all(v, n), (Strings{"1"}));
    EXPECT_EQ(ovra_db_transfers_get_files(ctx_, "0", b.c_str(), "1", 2, &v, &n), EINVAL);
    ASSERT_EQ(ovra_db_transfers_get_counters(ctx_, "0", b.c_str(), &v, &n), 0);
    EXPECT_EQ(take_all(v, n), (Strings{"1"}));
    char *text = nullptr;
    // The job id is looked up by the transfer's own id, "xa", not by the node id the other getters
    // take.
    ASSERT_EQ(ovra_db_get_job_id_from_xfer_id(ctx_, "0", "xa", &text), 0);
    EXPECT_EQ(take(text), "job");

    // The endpoint decides whose user is returned: endpoint 0 gives the client user "u1", endpoint
    // 1 the server user.
    ASSERT_EQ(ovra_db_transfers_get_user_id(ctx_, "0", a.c_str(), &text), 0);
    EXPECT_EQ(take(text), "u1");
    ASSERT_EQ(ovra_db_transfers_get_user_id(ctx_, "0", b.c_str(), &text), 0);
    EXPECT_EQ(take(text), "server-user");
    // The root follows the direction: a send (1) yields the source root "100", a receive (2) the
    // destination root "200".
    ASSERT_EQ(ovra_db_transfers_get_root_id(ctx_, "0", a.c_str(), &text), 0);
    EXPECT_EQ(take(text), "100");
    ASSERT_EQ(ovra_db_transfers_get_root_id(ctx_, "0", b.c_str(), &text), 0);
    EXPECT_EQ(take(text), "200");
    // The two getters treat an unknown transfer differently: the user lookup succeeds with a null
    // result, while the root lookup fails with EINVAL.
    ASSERT_EQ(ovra_db_transfers_get_user_id(ctx_, "0", "99", &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(ovra_db_transfers_get_root_id(ctx_, "0", "99", &text), EINVAL);
    // "(NULL)" is the text the writers store for an absent value. The record exists but names no
    // side, so here the user lookup fails instead of returning null.
    link().str({"HSET", "xss:0:" + a + ":1", "endpoint", "(NULL)"});
    EXPECT_EQ(ovra_db_transfers_get_user_id(ctx_, "0", a.c_str(), &text), EINVAL);
}

TEST_F(OvraDbTransfersQuery, DeletingATransferRemovesEveryKeyNamingIt) {
    // A second transfer is logged first so that keys shared by the whole tenant, such as the id
    // counter, are already in the baseline and do not count as leftovers of the deletion.
    log_transfer("0", "other", 0, 1);
    const Strings with_other = keys();
    const std::string x = log_transfer("0", "doomed", 1, 2);
    LogCapture logs;
    EXPECT_EQ(ovra_db_transfers_delete_transfer(ctx_, "0", x.c_str(), 1), 0);
    // This compares key names, not contents. The deleted transfer is the one server-side receive,
    // so the index sets it alone occupied must vanish too, as Redis drops a sorted set with its
    // last member.
    EXPECT_EQ(keys(), with_other);
    EXPECT_TRUE(logs.contains("Started deleting transfer for tnid='0', xnid='" + x + "'"));
    EXPECT_TRUE(logs.contains("Finished deleting transfer for tnid='0', xnid='" + x + "' in "));

    // Without a usable endpoint the GUID and job id stay.
    const std::string y = log_transfer("0", "kept-guid", 0, 1);
    link().str({"HSET", "xss:0:" + y + ":1", "endpoint", "(NULL)"});
    EXPECT_EQ(ovra_db_transfers_delete_transfer(ctx_, "0", y.c_str(), 1), 0);
    Strings left = keys();
    Strings extra;
    // Both lists are sorted by keys(), as std::set_difference requires. What remains are the names
    // that appeared since the baseline.
    std::set_difference(left.begin(), left.end(), with_other.begin(), with_other.end(),
                        std::back_inserter(extra));
    EXPECT_EQ(extra, (Strings{"xgx:0:kept-guid:c", "xxj:0:kept-guid"}));

    // By xfer id: both ends.
    link().str({"FLUSHDB"});
    // The same transfer id logged for both endpoints gives two node ids, and one call has to
    // remove both. The id counter survives, so numbering goes on after deleted transfers instead
    // of starting again.
    log_transfer("0", "both", 0, 1);
    log_transfer("0", "both", 1, 2);
    EXPECT_EQ(ovra_db_transfers_delete_transfer_by_xfer_id(ctx_, "0", "both", 1), 0);
    EXPECT_EQ(keys(), Strings{"xfer:xnid:incr:0"});
    // A null tenant id is answered with 0, not with EINVAL.
    EXPECT_EQ(ovra_db_transfers_delete_transfer(ctx_, nullptr, "1", 1), 0);
}

// The purge is driven by the scores in each tenant's set of inactive transfers, so the test sets
// those scores by hand instead of waiting for transfers to age.
TEST_F(OvraDbTransfersQuery, PurgesByAgeAcrossTenants) {
    const std::string a = log_transfer("0", "a", 0, 1);
    const std::string b = log_transfer("0", "b", 0, 1);
    const std::string c = log_transfer("0", "c", 0, 1, "running");
    const std::string d = log_transfer("5", "d", 0, 1);
    // Tenant 5 is registered by hand so that the purge visits it.
    link().str({"ZADD", "tnid:{zset}", "1", "5"});
    // ZADD replaces the time stamped when the transfers ended. With the bound at 1000, score 999
    // is purged and score 1000 is kept, so the bound itself is excluded. Transfer c is running and
    // has no score in this set, so its age does not matter.
    link().str({"ZADD", "xfer:xnid_inact:{zset}:0", "999", a, "1000", b});
    link().str({"ZADD", "xfer:xnid_inact:{zset}:5", "10", d});
    LogCapture logs;
    ASSERT_EQ(ovra_db_transfers_delete_transfers_older_than_timestamp(ctx_, 1000, 1), 0);
    EXPECT_EQ(transfers(OVRA_DB_TRANSFERS_LIST_ALL), (Strings{b, c}));
    EXPECT_TRUE(transfers(OVRA_DB_TRANSFERS_LIST_ALL, "5").empty());
    EXPECT_TRUE(logs.contains("Started deleting transfers older than t=1000 for tnid='5'"));
    EXPECT_TRUE(logs.contains("Finished deleting transfers older than t=1000 for tnid='0' in "));
}

TEST_F(OvraDbTransfersQuery, BandwidthSamplesAreTrimmedOnActiveTransfers) {
    const std::string run = log_transfer("0", "run", 0, 1, "running");
    const std::string done = log_transfer("0", "done", 0, 1);
    for (const std::string &x : {run, done}) {
        // Two samples are planted beside the logged sample 1: number 7 at 100.5 seconds and number
        // 8 at 200. Their hashes are written too, so the test can tell whether a record goes
        // together with its index entry.
        link().str({"ZADD", "xfer:cnid:{zset}:0:" + x, "100.5", "7", "200", "8"});
        for (const char *c : {"7", "8"})
            link().str({"HSET", "xcm:0:" + x + ":" + c, "transferred_bytes", "1"});
    }
    ASSERT_EQ(ovra_db_transfers_delete_bandwidth_data_older_than_timestamp(ctx_, 200, 1), 0);
    char **v = nullptr;
    size_t n = 0;
    // The ids come back in time order, not in numeric order: 8 at second 200 precedes 1, which
    // carries the current time.
    ASSERT_EQ(ovra_db_transfers_get_counters(ctx_, "0", run.c_str(), &v, &n), 0);
    EXPECT_EQ(take_all(v, n), (Strings{"8", "1"})); // only the sample before the bound went
    EXPECT_EQ(link().integer({"EXISTS", "xcm:0:" + run + ":7"}), 0);
    EXPECT_EQ(link().integer({"EXISTS", "xcm:0:" + run + ":8"}), 1);
    ASSERT_EQ(ovra_db_transfers_get_counters(ctx_, "0", done.c_str(), &v, &n), 0);
    EXPECT_EQ(n, 3u); // an inactive transfer keeps its samples
    // Just the count matters here, so the array is freed directly instead of through take_all.
    zv_db_free_values(&v, n);

    // Trimming a single transfer by id works on an inactive one as well. The bound 150 lies
    // between the samples at 100.5 and 200, so 7 goes and 8 stays. An unknown transfer is no
    // error.
    ASSERT_EQ(ovra_db_transfers_trim_bandwidth_data(ctx_, "0", done.c_str(), 150), 0);
    ASSERT_EQ(ovra_db_transfers_get_counters(ctx_, "0", done.c_str(), &v, &n), 0);
    EXPECT_EQ(take_all(v, n), (Strings{"8", "1"}));
    ASSERT_EQ(ovra_db_transfers_trim_bandwidth_data(ctx_, "0", "404", 150), 0);
}

TEST_F(OvraDbTransfersQuery, EditAndViewAccess) {
    const std::string client = log_transfer("0", "mine", 0, 1, "completed", "alice");
    // The id "theirs" is logged for the server endpoint alone. Alice is its client user, yet edit
    // access is looked up through the client side, so she is denied.
    log_transfer("0", "theirs", 1, 2, "completed", "alice");
    const struct {
        const char *what, *user;
        int admin;
        const char *xfer_id;
        int allowed;
    } cases[] = {
        {"administrator", "anyone", 1, "mine", 1},
        {"owner of a client-side transfer", "alice", 0, "mine", 1},
        {"another user", "bob", 0, "mine", 0},
        {"transfer known only from the server side", "alice", 0, "theirs", 0},
        {"unknown transfer", "alice", 0, "nope", 0},
    };
    // A denial is a normal answer: the call returns 0 and allowed becomes 0. Starting at -1
    // exposes a call that leaves its output unset.
    for (const auto &c : cases) {
        ovra_db_fp_access_id_t id{};
        id.user_id = const_cast<char *>(c.user);
        id.admin = c.admin;
        int allowed = -1;
        EXPECT_EQ(ovra_db_transfers_get_edit_access(ctx_, "0", c.xfer_id, &id, &allowed), 0)
            << c.what;
        EXPECT_EQ(allowed, c.allowed) << c.what;
    }
    // No user id is set, so the admin flag alone has to be enough for global access.
    ovra_db_fp_access_id_t admin{};
    admin.admin = 1;
    int allowed = -1;
    EXPECT_EQ(ovra_db_transfers_get_global_access(&admin, &allowed), 0);
    EXPECT_EQ(allowed, 1);

    // View access follows the permissions on the transfer's root in the file database.
    zv_db_ctx_t *files = fp();
    char *root = nullptr;
    ASSERT_EQ(ovra_db_fp_get_fnid_from_file_path_with_set(files, "0", "/", &root), 0);
    char *dir = nullptr;
    ASSERT_EQ(ovra_db_fp_get_fnid_from_file_path_with_set(files, "0", "/share", &dir), 0);
    // The logged root "100" is replaced by a real node id from the file database. The transfer is
    // a send, so the source root is the one consulted.
    link().str({"HSET", "xss:0:" + client + ":1", "source_root_id", dir});
    // The permission is given on "/" while the transfer's root is "/share", so Carol's access has
    // to be inherited from the parent directory. Dave has no permission and sees nothing.
    ASSERT_EQ(ovra_db_fp_create_permission(files, "0", root, "carol", OVRA_DB_FP_ACCESS_TYPE_USER,
                                           OVRA_DB_FP_ACCESS_LEVEL_VIEW, nullptr, "admin", nullptr,
                                           nullptr),
              0);
    free(root);
    free(dir);
    for (const auto &[user, want] : {std::pair<const char *, int>{"carol", 1}, {"dave", 0}}) {
        ovra_db_fp_access_id_t id{};
        id.user_id = const_cast<char *>(user);
        int seen = -1;
        EXPECT_EQ(ovra_db_transfers_get_view_access(ctx_, files, "0", client.c_str(), &id, &seen,
                                                    nullptr),
                  0);
        EXPECT_EQ(seen, want) << user;
    }
    ovra_db_fp_access_id_t carol{};
    carol.user_id = const_cast<char *>("carol");
    int seen = -1;
    // Without a direction neither root can be chosen. The call still succeeds, but even Carol, who
    // could see the transfer a moment ago, is denied.
    link().str({"HDEL", "xss:0:" + client + ":1", "direction"});
    EXPECT_EQ(
        ovra_db_transfers_get_view_access(ctx_, files, "0", client.c_str(), &carol, &seen, nullptr),
        0);
    EXPECT_EQ(seen, 0); // no root, nothing to see
}

TEST_F(OvraDbTransfersQuery, ConsoleListing) {
    log_transfer("0", "shown-done", 1, 2, "completed");
    log_transfer("0", "shown-running", 0, 1, "running");
    testing::internal::CaptureStdout();
    ASSERT_EQ(ovra_db_transfers_show_all_transfers(ctx_, "0"), 0);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    char header[256], line[256];
    // The expected lines repeat the column widths of the listing. Widths in printf are minimums,
    // so the 25 characters of the shortened source push the following column on by one and are not
    // cut.
    snprintf(header, sizeof(header), "%-2s %-40s %-15s %-15s %-15s %-24s %-24s\n", " ", "ID",
             "STATUS", "DIRECTION", "PEER IP", "SOURCE", "DESTINATION");
    // Searching backwards from position 0 can match at the very start alone, so this tests that
    // the output begins with the header.
    EXPECT_EQ(out.rfind(header, 0), 0u) << out;
    snprintf(line, sizeof(line), "%-2s %-40s %-15s %-15s %-15s %-24s %-24s\n", "", "shown-done",
             "completed", "receive", "10.0.0.1", "/very/long/source... (+1)", "/dst");
    EXPECT_NE(out.find(line), std::string::npos) << out;
    snprintf(line, sizeof(line), "%-2s %-40s %-15s %-15s %-15s %-24s %-24s\n", "", "shown-running",
             "running", "send", "10.0.0.2", "/very/long/source... (+1)", "/dst");
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // Running transfers come first.
    EXPECT_LT(out.find("shown-running"), out.find("shown-done"));

    // SET replaces the sorted set of active transfers with a plain string, so Redis answers the
    // next sorted-set command on it with a type error. This gives a real database failure without
    // stopping the server.
    link().str({"SET", "xfer:xnid_act:{zset}:0", "broken"});
    zvtest::StderrCapture err;
    // Standard output is captured again just to keep a partial listing out of the test log; the
    // message under test goes to standard error.
    testing::internal::CaptureStdout();
    EXPECT_NE(ovra_db_transfers_show_transfers(ctx_, "0", OVRA_DB_TRANSFERS_STATUS_RUNNING), 0);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.stop().find("Unable to retrieve transfer data.\n"), std::string::npos);
}

} // namespace

// Tests of a transfer's status against a real redis-server: parts and
// their last sessions, retries within their time-out, waiting transfers,
// the reported error, and the refusals of malformed transfers.
#include "ovra_db_transfers_status.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_db_reply.h"

namespace {

using zvtest::LogCapture;

constexpr int kRunning = OVRA_DB_TRANSFERS_STATUS_RUNNING;
constexpr int kWaiting = OVRA_DB_TRANSFERS_STATUS_WAITING;
constexpr int kCompleted = OVRA_DB_TRANSFERS_STATUS_COMPLETED;
constexpr int kFailed = OVRA_DB_TRANSFERS_STATUS_FAILED;
constexpr int kCanceled = OVRA_DB_TRANSFERS_STATUS_CANCELED;

// Microseconds |secs| seconds before now (negative: after now).
std::string ago(long long secs) {
    // The cast makes the subtraction and the product signed 64-bit. The clock is read in whole
    // seconds, so two calls with the same argument can differ by 1000000 when a second passes
    // between them.
    return std::to_string((static_cast<long long>(time(nullptr)) - secs) * 1000000LL);
}

// One part's last session.
struct Part {
    // Written to the session hash as it stands, so a row has to use the exact names the library
    // reads, such as "completed".
    const char *status;
    std::string end_usec;   // "" for none
    const char *retry;      // retry_timeout seconds, nullptr for none
    const char *error_code; // nullptr for none
};

// Each test writes its keys through link() and then reads them back through the library with ctx_,
// so the key names and fields here must match what the library looks up.
class OvraDbTransfersStatus : public zvtest::OvraDbTest {
protected:
    void SetUp() override {
        OvraDbTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // context that did not open.
        ASSERT_EQ(ovra_db_transfers_open(&ctx_), 0);
        keep(ctx_);
    }
    // Transfer "1" of tenant "0" with one session per part (snid = part
    // number + 10, a retried earlier session with a lower score before it).
    void transfer(const std::vector<Part> &parts, const char *multi = nullptr) {
        // Rows of one test share the database, so whatever the row before left has to go first.
        // This also drops the schema version stored by the open in SetUp.
        link().str({"FLUSHDB"});
        // Passing multi declares a number of parts other than the number written, for example "2"
        // with a single part present.
        const std::string n = multi ? multi : std::to_string(parts.size());
        link().str({"HSET", "xss:0:1:1", "multi_session", n, "submission_time_usec", ago(10)});
        for (size_t p = 0; p < parts.size(); ++p) {
            const std::string part = std::to_string(p + 1), s = std::to_string(p + 11);
            const std::string set = "xfer:snid_pnum:{zset}:0:1:" + part;
            // For part 1 this adds session 91 with score 1 and session 11 with score 51. The last
            // session is the one with the highest score, and the older one has the larger number
            // on purpose: picking by number would return 91.
            link().str({"ZADD", set, "1", "9" + part, "5" + part, s});
            link().str({"HSET", "xsm:0:1:9" + part, "status", "failed"}); // an older try
            const std::string h = "xsm:0:1:" + s;
            link().str({"HSET", h, "status", parts[p].status});
            // Without an end time the field is left out altogether, which is a different case from
            // a stored empty string.
            if (!parts[p].end_usec.empty())
                link().str({"HSET", h, "end_time_usec", parts[p].end_usec});
            if (parts[p].retry)
                link().str({"HSET", h, "retry_timeout", parts[p].retry});
            if (parts[p].error_code)
                link().str({"HSET", h, "error_code", parts[p].error_code, "error_desc",
                            std::string("desc ") + parts[p].error_code});
        }
    }
    int status(std::string *code = nullptr, std::string *desc = nullptr) {
        int st = -1;
        char *c = nullptr, *d = nullptr;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. After a failed call the caller still gets -1 to compare.
        EXPECT_EQ(ovra_db_transfers_get_status(ctx_, "0", "1", &st, &c, &d, nullptr), 0);
        // A null pointer cannot be turned into a std::string, and "<null>" keeps it apart from an
        // empty string, which WaitingTransfers expects as a description.
        if (code)
            *code = c ? c : "<null>";
        if (desc)
            *desc = d ? d : "<null>";
        // The strings belong to the caller and are released once copied; free() accepts the null
        // ones.
        free(c);
        free(d);
        return st;
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

TEST_F(OvraDbTransfersStatus, PartsDecide) {
    // A failed part counts as running while a retry may still come. With 300 s allowed and 10 s
    // gone it is running; with 30 s allowed and 1000 s gone it is failed, even beside a completed
    // part. With no time-out or no end time there is nothing to measure, so it stays running. The
    // error code is "0" where no session stored one.
    const struct {
        const char *what;
        std::vector<Part> parts;
        int status;
        const char *error_code;
    } cases[] = {
        {"one completed part", {{"completed", ago(5), nullptr, nullptr}}, kCompleted, "0"},
        {"completed and running",
         {{"completed", ago(5), nullptr, nullptr}, {"running", "", nullptr, nullptr}},
         kRunning,
         "0"},
        {"completed and completed",
         {{"completed", ago(5), nullptr, nullptr}, {"completed", ago(2), nullptr, "3"}},
         kCompleted,
         "3"},
        {"completed and canceled",
         {{"completed", ago(5), nullptr, nullptr}, {"canceled", ago(2), nullptr, "9"}},
         kCanceled,
         "9"},
        {"failed within its retry time-out", {{"failed", ago(10), "300", "7"}}, kRunning, "7"},
        {"failed past its retry time-out",
         {{"failed", ago(1000), "30", "7"}, {"completed", ago(2000), nullptr, nullptr}},
         kFailed,
         "7"},
        {"failed without a retry time-out", {{"failed", ago(100000), nullptr, "7"}}, kRunning, "7"},
        {"failed without an update time", {{"failed", "", "1", "7"}}, kRunning, "7"},
    };
    for (const auto &c : cases) {
        transfer(c.parts);
        std::string code, desc;
        EXPECT_EQ(status(&code, &desc), c.status) << c.what;
        EXPECT_EQ(code, c.error_code) << c.what;
    }
}

TEST_F(OvraDbTransfersStatus, LastSessionsAndUpdateTime) {
    // Both times are kept in variables because the later one is compared as text below, and a
    // second call to ago() could give another second.
    const std::string late = ago(5), early = ago(50);
    transfer({{"completed", early, nullptr, nullptr}, {"running", late, nullptr, nullptr}});
    char **last = nullptr;
    size_t n = 0;
    uint64_t updated = 0;
    int st = 0;
    // The two null arguments show that the error code and description may be left out, unlike the
    // session list, which is refused as null further down.
    ASSERT_EQ(ovra_db_transfers_get_status_with_last_snids(ctx_, "0", "1", &st, nullptr, nullptr,
                                                           &last, &updated, &n),
              0);
    // Fatal, because the next lines index two entries. Entry 0 belongs to part 1, so part p is
    // found at p - 1.
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(last[0], "11");
    EXPECT_STREQ(last[1], "12");
    // The reported time is the latest over the parts: 5 s ago from part 2, not 50 s ago from part
    // 1.
    EXPECT_EQ(std::to_string(updated), late);
    zv_db_free_values(&last, n);

    char *snid = nullptr;
    int none = -1;
    // Parts are counted from 1 here, so 2 finds session 12.
    ASSERT_EQ(ovra_db_transfers_get_last_snid_by_part_number(ctx_, "0", "1", 2, &snid, &none), 0);
    EXPECT_EQ(none, 0);
    EXPECT_STREQ(snid, "12");
    free(snid);
    // A part without sessions is no error: the call returns 0, sets none to 1 and overwrites snid
    // with null, so the pointer freed above does not linger.
    ASSERT_EQ(ovra_db_transfers_get_last_snid_by_part_number(ctx_, "0", "1", 3, &snid, &none), 0);
    EXPECT_EQ(none, 1);
    EXPECT_EQ(snid, nullptr);

    LogCapture logs;
    EXPECT_EQ(ovra_db_transfers_get_status_with_last_snids(ctx_, "0", "1", &st, nullptr, nullptr,
                                                           nullptr, &updated, &n),
              EINVAL);
    EXPECT_TRUE(logs.contains("Internal error - bad function initialization."));
}

TEST_F(OvraDbTransfersStatus, WaitingTransfers) {
    // With no sessions the age of the submission decides. 100 s is still within the waiting limit
    // and 1000 s is past it; a submission 1000 s in the future also counts as failed.
    const struct {
        long long submitted_ago;
        int status;
    } cases[] = {{100, kWaiting}, {1000, kFailed}, {-1000, kFailed}};
    for (const auto &c : cases) {
        link().str({"FLUSHDB"});
        // The number of parts has to be present, or the call would be refused before the
        // submission time matters.
        link().str({"HSET", "xss:0:1:1", "multi_session", "1", "submission_time_usec",
                    ago(c.submitted_ago)});
        std::string code, desc;
        EXPECT_EQ(status(&code, &desc), c.status) << c.submitted_ago;
        EXPECT_EQ(code, "0");
        EXPECT_EQ(desc, "");
    }
    // Without a submission time the transfer waits.
    link().str({"HDEL", "xss:0:1:1", "submission_time_usec"});
    // The hash left by the last row gave failed, so waiting here comes from the removed field
    // alone.
    EXPECT_EQ(status(), kWaiting);
    // A second part without sessions is reported but still decides by the submission.
    transfer({{"completed", ago(5), nullptr, nullptr}}, "2");
    LogCapture logs;
    // transfer() sets the submission 10 s back, which is within the waiting limit, so the
    // completed first part does not make the transfer completed.
    EXPECT_EQ(status(), kWaiting);
    EXPECT_TRUE(logs.contains("detected multiple parts for a waiting transfer"));
}

TEST_F(OvraDbTransfersStatus, MalformedTransfers) {
    // Text that is no number is reported as 0, the same as a real "0". The huge count shows there
    // is an upper bound too, and the null row leaves the whole hash absent.
    const struct {
        const char *multi;
        const char *log;
    } cases[] = {
        {"0", "unexpected number of parts.  Expected >=1.  Got 0"},
        {"abc", "unexpected number of parts.  Expected >=1.  Got 0"},
        {"1000000000", "unexpected number of parts"},
        {nullptr, "unexpected number of parts"},
    };
    for (const auto &c : cases) {
        link().str({"FLUSHDB"});
        if (c.multi)
            link().str({"HSET", "xss:0:1:1", "multi_session", c.multi});
        LogCapture logs;
        int st = -1;
        EXPECT_EQ(ovra_db_transfers_get_status(ctx_, "0", "1", &st, nullptr, nullptr, nullptr),
                  EINVAL);
        EXPECT_TRUE(logs.contains(c.log)) << (c.multi ? c.multi : "absent");
    }
    // A last session without a status.
    transfer({{"completed", ago(5), nullptr, nullptr}});
    // Session 91 of the same part still has a status, but it is not used in place of the last
    // session's.
    link().str({"HDEL", "xsm:0:1:11", "status"});
    int st = -1;
    EXPECT_EQ(ovra_db_transfers_get_status(ctx_, "0", "1", &st, nullptr, nullptr, nullptr), EINVAL);
}

TEST_F(OvraDbTransfersStatus, SessionFieldsAndActivity) {
    transfer({{"running", ago(5), "30", "4"}});
    int active = -1;
    ASSERT_EQ(ovra_db_transfers_is_active(ctx_, "0", "1", &active), 0);
    EXPECT_EQ(active, 1);
    char *code = nullptr, *desc = nullptr;
    ASSERT_EQ(ovra_db_transfers_get_session_error(ctx_, "0", "1", "11", &code, &desc), 0);
    EXPECT_STREQ(code, "4");
    EXPECT_STREQ(desc, "desc 4");
    free(code);
    free(desc);
    code = desc = nullptr;
    // An unknown session has no error to report, so this succeeds with null strings, while asking
    // for its status below is refused.
    ASSERT_EQ(ovra_db_transfers_get_session_error(ctx_, "0", "1", "77", &code, &desc), 0);
    EXPECT_EQ(code, nullptr);
    int st = 0;
    EXPECT_EQ(ovra_db_transfers_get_session_status(ctx_, "0", "1", "77", &st), EINVAL);
    uint64_t v = 0;
    ASSERT_EQ(ovra_db_transfers_get_multi_session_number_of_parts(ctx_, "0", "1", "1", &v), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(ovra_db_transfers_get_last_updated_at_usec(ctx_, "0", "1", "11", &v), 0);
    EXPECT_GT(v, 0u);
    ASSERT_EQ(ovra_db_transfers_get_last_updated_at_usec(ctx_, "0", "1", "77", &v), 0);
    // The largest value stands for "no time stored"; the same value passed to the time-out check
    // below never counts as expired.
    EXPECT_EQ(v, UINT64_MAX);
    ASSERT_EQ(ovra_db_transfers_get_submission_time_usec(ctx_, "0", "1", "1", &v), 0);
    EXPECT_LT(v, UINT64_MAX);
    int out = -1;
    ASSERT_EQ(ovra_db_transfers_is_timed_out(ctx_, "0", "1", "11", UINT64_MAX, &out), 0);
    EXPECT_EQ(out, 0);
    // An update time of 0 is the epoch, far longer ago than the 30 s retry time-out of session 11.
    ASSERT_EQ(ovra_db_transfers_is_timed_out(ctx_, "0", "1", "11", 0, &out), 0);
    EXPECT_EQ(out, 1);
}

} // namespace

// Tests of the transfer database's schema against a real redis-server
// (fresh databases, refusals, the migrations from schemas 1, 2 and 3,
// and that the 2-to-3 step deletes only the old transfer tables), and of
// its enumerations and GUIDs.
#include "ovra_db_transfers.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"

namespace {

using zvtest::LogCapture;
using zvtest::StderrCapture;

// Takes ownership of a string allocated by the library, so a result can be compared in one
// expression without leaking. Null becomes "<null>", apart from an empty string.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The tests write an old layout by hand through link() and then run the schema check themselves,
// choosing the expected version and whether migration is allowed.
class OvraDbTransfersSchema : public zvtest::OvraDbTest {
protected:
    zv_db_ctx_t *raw() {
        zv_db_ctx_t *ctx = nullptr;
        // Opens the connection without the schema check that ovra_db_transfers_open makes, so an
        // old version stays in place until a test asks for the migration.
        EXPECT_EQ(ovra_db_open(&ctx, "ovra_db_transfers", ZV_DB_TABLE_XFER, 0, 0), 0);
        return keep(ctx);
    }
    // KEYS returns names in no fixed order, hence the sorting.
    std::vector<std::string> keys() { return sorted(link().list({"KEYS", "*"})); }
};

TEST_F(OvraDbTransfersSchema, AnEmptyServerIsCurrent) {
    zv_db_ctx_t *ctx = nullptr;
    ASSERT_EQ(ovra_db_transfers_open(&ctx), 0);
    keep(ctx);
    // Opening an empty database stores the current version and enters that key in the table's
    // registry set, so no migration is needed.
    EXPECT_EQ(link().str({"GET", "xfer:ver:str"}), "4");
    EXPECT_EQ(link().integer({"SISMEMBER", "tbl:xfer:{set}", "xfer:ver:str"}), 1);
    zv_db_ctx_t *none = nullptr;
    // Closing a context that was never opened succeeds.
    EXPECT_EQ(ovra_db_transfers_close(&none), 0);
}

TEST_F(OvraDbTransfersSchema, RefusedVersions) {
    zv_db_ctx_t *ctx = raw();
    // Four ways to be refused: an older version without permission to migrate, a newer one that
    // cannot be taken back, text that is no number, and "02", which equals 2 as a number but not
    // as text and has no step leading from it to "2".
    const struct {
        const char *stored, *expected;
        int migrate;
        const char *message;
    } cases[] = {
        {"2", "4", 0,
         "ovra_db_transfers: encountered conflicting schema version='2', expected='4'"},
        {"5", "4", 1,
         "ovra_db_transfers: unable to update schema from version='5' to expected='4'"},
        {"abc", "4", 1, "ovra_db_transfers: encountered invalid schema version='abc'"},
        {"02", "2", 1,
         "ovra_db_transfers: encountered conflicting schema version='02', expected='2'"},
    };
    for (const auto &c : cases) {
        link().str({"SET", "xfer:ver:str", c.stored});
        // A key of the kind the 2-to-3 step deletes, so its survival shows that no migration step
        // ran before the refusal.
        link().str({"SET", "xgx:0:keep:c", "1"});
        LogCapture logs;
        EXPECT_EQ(ovra_db_transfers_check_schema_version(ctx, c.expected, c.migrate), EINVAL)
            << c.stored;
        EXPECT_TRUE(logs.contains(c.message)) << c.stored;
        EXPECT_EQ(link().str({"GET", "xfer:ver:str"}), c.stored);
        EXPECT_EQ(link().str({"GET", "xgx:0:keep:c"}), "1") << c.stored; // nothing deleted
    }
    EXPECT_EQ(ovra_db_transfers_check_schema_version(ctx, nullptr, 1), EINVAL);
    // Schema 1 kept its version under "xv".
    link().str({"DEL", "xfer:ver:str"});
    // The old key counts only when the newer one is absent, which is why xfer:ver:str is deleted
    // first.
    link().str({"SET", "xv", "1"});
    LogCapture logs;
    EXPECT_EQ(ovra_db_transfers_check_schema_version(ctx, "4", 0), EINVAL);
    EXPECT_TRUE(logs.contains("version='1', expected='4'"));
}

TEST_F(OvraDbTransfersSchema, TwoToThreeDeletesOnlyTheOldTransferTables) {
    // Names from schema 2, along with "xs:9" and "xq" from schema 1. Each is stored as a plain
    // string whatever type the real table has, since the deletion goes by name.
    const std::vector<std::string> old_keys = {"xfer:ver:str:0",
                                               "xfer:xnid:incr:0",
                                               "xfer:xnid:{zset}:0",
                                               "xfer:xnid_out:{zset}:0",
                                               "xgx:0:abc:s",
                                               "xtm:0:1",
                                               "xts:0:1",
                                               "xfer:snid:{zset}:0:1",
                                               "xsm:0:1:1",
                                               "xfm:0:1:1",
                                               "xff:0:1:/a",
                                               "xcm:0:1:1",
                                               "xfer:cnid:{zset}:0:1",
                                               "xfer:fnid:incr:0:1",
                                               "xs:9",
                                               "xq"};
    // Near misses: a match on the first letter "x", or on "xfer" without its colon, would delete
    // some of these as well.
    const std::vector<std::string> foreign = {"xylophone", "xenon:config", "x",      "xfers:list",
                                              "akh:1:1",   "nu:bob",       "ffs:0:1"};
    for (const auto &k : old_keys) {
        link().str({"SET", k, "v"});
        // The old keys are registered too, so that the end of the test can show the deletion
        // clears the registry along with the keys.
        link().str({"SADD", "tbl:xfer:{set}", k});
    }
    for (const auto &k : foreign)
        link().str({"SET", k, "v"});
    link().str({"SET", "xfer:ver:str", "2"});
    link().str({"SADD", "tbl:xfer:{set}", "xfer:ver:str"});
    zv_db_ctx_t *ctx = raw();
    // The same database is checked first without and then with permission, so the refusal must
    // leave the data for the second call.
    EXPECT_EQ(ovra_db_transfers_check_schema_version(ctx, "4", 0), EINVAL);
    EXPECT_EQ(link().str({"GET", "xsm:0:1:1"}), "v"); // nothing touched without migrate
    // From 2 to 4 both steps run in one call, and the version ends at 4.
    ASSERT_EQ(ovra_db_transfers_check_schema_version(ctx, "4", 1), 0);
    EXPECT_EQ(link().str({"GET", "xfer:ver:str"}), "4");
    for (const auto &k : old_keys)
        EXPECT_EQ(link().integer({"EXISTS", k}), 0) << k;
    for (const auto &k : foreign)
        EXPECT_EQ(link().str({"GET", k}), "v") << k;
    // The deleted keys left the table's registry.
    EXPECT_EQ(link().list({"SMEMBERS", "tbl:xfer:{set}"}),
              std::vector<std::string>{"xfer:ver:str"});
}

TEST_F(OvraDbTransfersSchema, ThreeToFourIndexesSubmissionTimes) {
    link().str({"SET", "xfer:ver:str", "3"});
    // The ids in each tenant's set are the transfers that get an entry in the time index, here
    // three for tenant 0 and one for tenant 7.
    link().str({"ZADD", "xfer:xnid:{zset}:0", "1", "1", "2", "2", "3", "3"});
    link().str({"ZADD", "xfer:xnid:{zset}:7", "1", "1"});
    // Transfer 1 has a number, but one too small to be a plausible time, so the migration replaces
    // it and says so on stderr.
    link().str({"HSET", "xss:0:1:1", "submission_time_usec", "999"});
    link().str({"HSET", "xss:0:2:1", "submission_time_usec", "1500000000000000"});
    // Text that is not wholly a number is not used; the session's start time on the next line
    // takes its place.
    link().str({"HSET", "xss:0:3:1", "submission_time_usec", "12ab"});
    link().str({"HSET", "xsm:0:3:1", "start_time_usec", "1600000000123456"});
    link().str({"HSET", "xss:7:1:1", "submission_time_usec", "1700000000000000"});
    zv_db_ctx_t *ctx = raw();
    // Capturing starts just before the migration and stops before the checks, so the text holds
    // only what the migration printed.
    StderrCapture err;
    ASSERT_EQ(ovra_db_transfers_check_schema_version(ctx, "4", 1), 0);
    const std::string text = err.stop();
    EXPECT_EQ(link().str({"ZSCORE", "xfer:time:{zset}:0", "1"}), "1433375802");
    // The index holds whole seconds: 1500000000000000 microseconds divided by 1000000 is
    // 1500000000. For transfer 3 the remaining 123456 microseconds are dropped.
    EXPECT_EQ(link().str({"ZSCORE", "xfer:time:{zset}:0", "2"}), "1500000000");
    EXPECT_EQ(link().str({"ZSCORE", "xfer:time:{zset}:0", "3"}), "1600000000");
    // Transfer 1 exists under both tenants and gets a separate time in each, so the tenants do not
    // mix.
    EXPECT_EQ(link().str({"ZSCORE", "xfer:time:{zset}:7", "1"}), "1700000000");
    EXPECT_NE(text.find("Could not calculate current time from transfer data. Invalid data for "
                        "transfer id='1'.\nOverriding 999 to 1433375802.\n"),
              std::string::npos)
        << text;
    // A usable time is indexed without a message.
    EXPECT_EQ(text.find("id='2'"), std::string::npos);
    EXPECT_EQ(link().str({"GET", "xfer:ver:str"}), "4");
}

TEST_F(OvraDbTransfersSchema, OneToTwoRenamesAndConverts) {
    link().str({"SET", "xv", "1"});
    link().str({"SET", "xn", "3"});
    // Both members have score 0 in schema 1. After the step the score equals the id, so 10 gets
    // score 10, and ids sort as numbers.
    link().str({"ZADD", "xq", "0", "3", "0", "10"});
    link().str({"ZADD", "{ms}:xout", "0", "3"});
    link().str({"SET", "xi:abc:c", "3"});
    link().str({"SET", "xi:def:s", "10"});
    // "(nil)" is how schema 1 wrote an absent value; the step rewrites it to "(NULL)" in the
    // transfer, its counters and its sessions.
    link().str({"HSET", "xs:3", "direction", "1", "tags", "(nil)"});
    link().str({"HSET", "xs:10", "direction", "2"});
    link().str({"HSET", "xm:3", "files", "(nil)"});
    link().str({"HSET", "xj:3:1", "status", "running", "error_desc", "(nil)"});
    link().str({"ZADD", "xl:3", "0", "5"});
    link().str({"SET", "xt:3:/a", "5"});
    zv_db_ctx_t *ctx = raw();
    // Asking for "2" stops after the first step, so the schema-2 layout can be examined before the
    // next step deletes it.
    ASSERT_EQ(ovra_db_transfers_check_schema_version(ctx, "2", 1), 0);
    EXPECT_EQ(link().str({"GET", "xfer:ver:str"}), "2");
    // The old version number is kept under the new per-tenant name, next to the overall version.
    EXPECT_EQ(link().str({"GET", "xfer:ver:str:0"}), "1");
    EXPECT_EQ(link().str({"GET", "xfer:xnid:incr:0"}), "3");
    EXPECT_EQ(link().str({"ZSCORE", "xfer:xnid:{zset}:0", "10"}), "10");
    EXPECT_EQ(link().str({"ZSCORE", "xfer:xnid_out:{zset}:0", "3"}), "3");
    // The old suffix is not copied over: "c" becomes "s" for transfer 3, which sends, and "s"
    // becomes "r" for transfer 10, which receives.
    EXPECT_EQ(link().str({"GET", "xgx:0:abc:s"}), "3"); // a sending transfer
    EXPECT_EQ(link().str({"GET", "xgx:0:def:r"}), "10");
    EXPECT_EQ(link().str({"HGET", "xts:0:3", "direction"}), "send");
    EXPECT_EQ(link().str({"HGET", "xts:0:10", "direction"}), "receive");
    EXPECT_EQ(link().str({"HGET", "xts:0:3", "tags"}), "(NULL)");
    // Fields that the schema-1 hash did not have are filled with defaults, so readers of schema 2
    // find them in place.
    EXPECT_EQ(link().str({"HGET", "xts:0:3", "precalc_enabled"}), "off");
    EXPECT_EQ(link().str({"HGET", "xts:0:3", "rate_policy_allowed"}), "(NULL)");
    EXPECT_EQ(link().str({"HGET", "xtm:0:3", "endpoint"}), "(NULL)");
    EXPECT_EQ(link().str({"HGET", "xtm:0:3", "directories_completed"}), "0");
    EXPECT_EQ(link().str({"HGET", "xtm:0:3", "files"}), "(NULL)");
    EXPECT_EQ(link().str({"HGET", "xsm:0:3:1", "error_desc"}), "(NULL)");
    EXPECT_EQ(link().str({"HGET", "xsm:0:3:1", "status"}), "running");
    EXPECT_EQ(link().str({"ZSCORE", "xfer:fnid:{zset}:0:3", "5"}), "5");
    EXPECT_EQ(link().str({"GET", "xff:0:3:/a"}), "5");
    // The data moves to the new names; the old keys do not stay behind as copies.
    for (const char *gone : {"xv", "xn", "xq", "{ms}:xout", "xi:abc:c", "xs:3", "xm:3", "xj:3:1"})
        EXPECT_EQ(link().integer({"EXISTS", gone}), 0) << gone;
    // On to the current schema: the schema-2 tables are replaced.
    ASSERT_EQ(ovra_db_transfers_check_schema_version(ctx, "4", 1), 0);
    EXPECT_EQ(link().integer({"EXISTS", "xts:0:3"}), 0);
    EXPECT_EQ(link().str({"GET", "xfer:ver:str"}), "4");
}

TEST(OvraDbTransfersEnums, NamesAndCodes) {
    // One row per enumeration, so the same checks run on each. The position of a name in the list
    // is its code, so the order of names matters.
    struct Enum {
        const char *what;
        const char *(*to)(int);
        int (*from)(const char *);
        int (*clamp)(unsigned); // NULL where there is none
        std::vector<const char *> names;
        // The code from() gives for a name it does not know. In each row it is the position of
        // "(NULL)", either 0 or the last one.
        int fallback;
    };
    const Enum enums[] = {
        {"status",
         ovra_db_transfers_get_status_str,
         ovra_db_transfers_get_status_from_str,
         nullptr,
         {"(NULL)", "running", "waiting", "completed", "partially_completed", "failed", "canceled",
          "orphaned"},
         0},
        {"direction",
         ovra_db_transfers_get_direction_str,
         ovra_db_transfers_get_direction_from_str,
         ovra_db_transfers_get_direction_const,
         {"none", "send", "receive", "(NULL)"},
         3},
        {"endpoint",
         ovra_db_transfers_get_endpoint_str,
         ovra_db_transfers_get_endpoint_from_str,
         ovra_db_transfers_get_endpoint_const,
         {"client", "server", "(NULL)"},
         2},
        {"rate policy",
         ovra_db_transfers_get_rate_policy_str,
         ovra_db_transfers_get_rate_policy_from_str,
         ovra_db_transfers_get_rate_policy_const,
         {"fixed", "adaptive", "trickle", "(NULL)"},
         3},
        {"cipher",
         ovra_db_transfers_get_cipher_str,
         ovra_db_transfers_get_cipher_from_str,
         ovra_db_transfers_get_cipher_const,
         {"none", "aes-128", "aes-192", "aes-256", "(NULL)"},
         4},
        {"overwrite",
         ovra_db_transfers_get_overwrite_policy_str,
         ovra_db_transfers_get_overwrite_policy_from_str,
         ovra_db_transfers_get_overwrite_policy_const,
         {"none", "diff", "older", "prompt", "(NULL)"},
         4},
        {"resume",
         ovra_db_transfers_get_resume_policy_str,
         ovra_db_transfers_get_resume_policy_from_str,
         ovra_db_transfers_get_resume_policy_const,
         {"none", "attrs", "sparse_csum_old", "full_csum", "sparse_csum", "(NULL)"},
         5},
        {"precalc",
         ovra_db_transfers_get_precalc_status_str,
         ovra_db_transfers_get_precalc_status_from_str,
         nullptr,
         {"(NULL)", "calculating", "ready", "transmitting", "error"},
         0},
        {"file status",
         ovra_db_transfers_get_file_status_str,
         ovra_db_transfers_get_file_status_from_str,
         nullptr,
         {"(NULL)", "transferring", "completed", "failed"},
         0},
        {"file type",
         ovra_db_transfers_get_file_type_str,
         ovra_db_transfers_get_file_type_from_str,
         nullptr,
         {"(NULL)", "unknown", "file", "symlink", "other"},
         0},
        {"checksum",
         ovra_db_transfers_get_file_checksum_type_str,
         ovra_db_transfers_get_file_checksum_type_from_str,
         ovra_db_transfers_get_file_checksum_type_const,
         {"none", "md5", "sha1", "(NULL)"},
         3},
    };
    for (const Enum &e : enums) {
        const int n = static_cast<int>(e.names.size());
        for (int i = 0; i < n; ++i) {
            EXPECT_STREQ(e.to(i), e.names[i]) << e.what << " " << i;
            // "(NULL)" marks the absence of a value, so only real names are checked in the reverse
            // direction.
            if (strcmp(e.names[i], "(NULL)") != 0) {
                EXPECT_EQ(e.from(e.names[i]), i) << e.what << " " << e.names[i];
            }
        }
        // Outside the table: "(NULL)", never a read past it.
        EXPECT_STREQ(e.to(n), "(NULL)") << e.what;
        EXPECT_STREQ(e.to(-1), "(NULL)") << e.what;
        EXPECT_STREQ(e.to(1000), "(NULL)") << e.what;
        EXPECT_EQ(e.from(nullptr), e.fallback) << e.what;
        EXPECT_EQ(e.from("SEND"), e.fallback) << e.what; // case-sensitive, whole names
        EXPECT_EQ(e.from(""), e.fallback) << e.what;
        // Where there is a clamp, codes in the table pass unchanged and larger ones become the
        // fallback: for the cipher 4 stays 4 and 99 becomes 4.
        if (e.clamp) {
            EXPECT_EQ(e.clamp(0), 0) << e.what;
            EXPECT_EQ(e.clamp(static_cast<unsigned>(e.fallback)), e.fallback) << e.what;
            EXPECT_EQ(e.clamp(99), e.fallback) << e.what;
        }
    }
    EXPECT_STREQ(ovra_db_transfers_get_direction_str(7), "(NULL)");
    EXPECT_EQ(ovra_db_transfers_get_direction_from_str("SEND"), 3);

    // The results are codes of the precalc row above. In state 0 the byte count decides: 0 bytes
    // is calculating (1), 5 bytes is ready (2). State 1 is transmitting, 2 is ready even with 0
    // bytes, and 3 or -1 is an error.
    const struct {
        int state;
        unsigned long bytes;
        int status;
    } precalc[] = {{0, 0, 1}, {0, 5, 2}, {1, 0, 3}, {2, 0, 2}, {3, 0, 4}, {-1, 9, 4}};
    for (const auto &p : precalc)
        EXPECT_EQ(ovra_db_transfers_get_precalc_status_const(p.state, p.bytes), p.status)
            << p.state << "/" << p.bytes;
    EXPECT_EQ(ovra_db_transfers_get_action_const(3), 3);
    // An action outside the range falls back to 0, not to a last "(NULL)" code as the policies do.
    EXPECT_EQ(ovra_db_transfers_get_action_const(4), 0);
}

TEST(OvraDbTransfersGuid, MakeAndTakeApart) {
    // A GUID is the id, a colon and the first letter of the endpoint's name. Code 2 is "(NULL)",
    // hence "("; for 5 and -1 there is no letter, so the text ends after the colon. The longest id
    // has 37 characters, which makes a GUID of 39.
    const struct {
        const char *xfer_id;
        int endpoint;
        std::string guid;
    } cases[] = {
        {"abc", 1, "abc:s"},
        {"abc", 0, "abc:c"},
        {"abc", 2, "abc:("},
        {"abc", 5, "abc:"},
        {"abc", -1, "abc:"},
        // As long as the GUID holds.
        {"0123456789012345678901234567890123456", 0, "0123456789012345678901234567890123456:c"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(ovra_db_transfers_create_guid(c.xfer_id, c.endpoint)), c.guid) << c.guid;
    EXPECT_EQ(ovra_db_transfers_create_guid(nullptr, 0), nullptr);
    // One character more is refused, not cut: cut, two ids would share one GUID.
    {
        zvtest::LogCapture logs;
        // Cleared first, so that ENAMETOOLONG below can only come from this call.
        errno = 0;
        EXPECT_EQ(ovra_db_transfers_create_guid("01234567890123456789012345678901234567", 0),
                  nullptr);
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_TRUE(
            logs.contains("ovra_db_transfers: transfer id of 38 characters is longer than 37"));
    }
    EXPECT_EQ(take(ovra_db_transfers_get_xfer_id_from_guid("abc:s")), "abc");
    // Text after the 39 characters of a full GUID does not reach the id: of "...3456:cXYZ" the
    // first 37 characters remain.
    EXPECT_EQ(
        take(ovra_db_transfers_get_xfer_id_from_guid("0123456789012345678901234567890123456:cXYZ")),
        "0123456789012345678901234567890123456");
    // Input shorter than the two-character ending gives an empty string, while null input gives
    // null.
    EXPECT_EQ(take(ovra_db_transfers_get_xfer_id_from_guid("a")), "");
    EXPECT_EQ(ovra_db_transfers_get_xfer_id_from_guid(nullptr), nullptr);
    EXPECT_EQ(ovra_db_transfers_get_endpoint_char(0), 'c');
    EXPECT_EQ(ovra_db_transfers_get_endpoint_char(1), 's');
    // Without a name for the code the result is the null character, which is what ends the GUIDs
    // above right after the colon.
    EXPECT_EQ(ovra_db_transfers_get_endpoint_char(3), 0);
}

} // namespace

// Tests of the admin table: its open on a fresh server, the schema-1
// refusal, and the migrations from numbered database 1 into the home
// database, against a real redis-server.
#include "ovra_db_admin.h"

#include <errno.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"

namespace {

using zvtest::LogCapture;

class OvraDbAdmin : public zvtest::OvraDbTest {
protected:
    // Runs |words| in numbered database |db| and comes back to database 0.
    std::string in_db(int db, const std::vector<std::string> &words) {
        link().str({"SELECT", std::to_string(db)});
        std::string r = link().str(words);
        link().str({"SELECT", "0"});
        return r;
    }
    std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    // A context on the admin table without the schema check.
    zv_db_ctx_t *raw() {
        zv_db_ctx_t *ctx = nullptr;
        EXPECT_EQ(ovra_db_open(&ctx, "ovra_db_admin", ZV_DB_TABLE_ADMIN, 0, 0), 0);
        return keep(ctx);
    }
    // A schema-1 layout in database 1.
    void schema_one() {
        in_db(1, {"SET", "nc:ri", "1"});
        in_db(1, {"SET", "nu:alice", "pw-a"});
        in_db(1, {"SET", "nu:bob", "pw-b"});
        in_db(1, {"SET", "cm", "master"});
        in_db(1, {"SADD", "tbl:admin:{set}", "nc:ri", "nu:alice", "nu:bob", "cm"});
    }
};

TEST_F(OvraDbAdmin, AnEmptyServerIsCurrent) {
    zv_db_ctx_t *ctx = nullptr;
    ASSERT_EQ(ovra_db_admin_open(&ctx), 0);
    keep(ctx);
    EXPECT_EQ(ctx->table, ZV_DB_TABLE_ADMIN);
    EXPECT_EQ(link().str({"GET", "nv"}), "3");
    EXPECT_EQ(link().integer({"SISMEMBER", "tbl:admin:{set}", "nv"}), 1);
    EXPECT_EQ(in_db(1, {"GET", "nv"}), "(nil)");
}

TEST_F(OvraDbAdmin, ASchemaOneServerIsOutOfDateForTheOpen) {
    schema_one();
    LogCapture logs;
    zv_db_ctx_t *ctx = nullptr;
    EXPECT_EQ(ovra_db_admin_open(&ctx), EINVAL);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(
        logs.contains("ovra_db_admin: encountered conflicting schema version='1', expected='3'"));
    EXPECT_TRUE(logs.contains("ovra_db_admin: could not connect to out-of-date DB, errno=22"));
    EXPECT_EQ(in_db(1, {"GET", "nu:alice"}), "pw-a"); // nothing migrated
}

TEST_F(OvraDbAdmin, MigratesFromSchemaOneToThree) {
    schema_one();
    zv_db_ctx_t *ctx = raw();
    ASSERT_EQ(ovra_db_admin_check_schema_version(ctx, "3", 1), 0);
    EXPECT_EQ(ctx->db, 0);
    EXPECT_EQ(link().str({"GET", "nv"}), "3");
    EXPECT_EQ(link().str({"GET", "nu:alice"}), "pw-a");
    EXPECT_EQ(link().str({"GET", "nu:bob"}), "pw-b");
    EXPECT_EQ(sorted(link().list({"SMEMBERS", "ns"})),
              (std::vector<std::string>{"nu:alice", "nu:bob"}));
    EXPECT_EQ(link().str({"GET", "skv:clmaster:str"}), "master");
    EXPECT_EQ(link().integer({"EXISTS", "cm"}), 0);
    const auto registry = link().list({"SMEMBERS", "tbl:admin:{set}"});
    for (const char *k : {"nu:alice", "nu:bob", "ns", "nv", "skv:clmaster:str"})
        EXPECT_NE(std::find(registry.begin(), registry.end(), k), registry.end()) << k;
    link().str({"SELECT", "1"});
    EXPECT_TRUE(link().list({"KEYS", "*"}).empty());
    link().str({"SELECT", "0"});
    // Now current: the open succeeds.
    zv_db_ctx_t *again = nullptr;
    ASSERT_EQ(ovra_db_admin_open(&again), 0);
    ovra_db_admin_close(&again);
    EXPECT_EQ(again, nullptr);
}

TEST_F(OvraDbAdmin, MigratingToTwoStopsThere) {
    schema_one();
    zv_db_ctx_t *ctx = raw();
    ASSERT_EQ(ovra_db_admin_check_schema_version(ctx, "2", 1), 0);
    EXPECT_EQ(link().str({"GET", "nv"}), "2");
    EXPECT_EQ(in_db(1, {"SCARD", "ns"}), "2");
    EXPECT_EQ(in_db(1, {"EXISTS", "tbl:admin:{set}"}), "0"); // the schema-1 registry is gone
    EXPECT_EQ(in_db(1, {"GET", "cm"}), "master");
    // Version 2 is known; going on to 3 moves the keys.
    ASSERT_EQ(ovra_db_admin_check_schema_version(ctx, "3", 1), 0);
    EXPECT_EQ(link().str({"GET", "skv:clmaster:str"}), "master");
    EXPECT_EQ(link().str({"SCARD", "ns"}), "2");
}

TEST_F(OvraDbAdmin, RefusedMigrations) {
    zv_db_ctx_t *ctx = raw();
    const struct {
        const char *stored;
        const char *message;
    } cases[] = {
        {"4", "ovra_db_admin: unable to update schema from version='4' to expected='3'"},
        {"x", "ovra_db_admin: encountered invalid schema version='x'"},
        {"0", "ovra_db_admin: encountered invalid schema version='0'"},
    };
    for (const auto &c : cases) {
        link().str({"SET", "nv", c.stored});
        LogCapture logs;
        EXPECT_EQ(ovra_db_admin_check_schema_version(ctx, "3", 1), EINVAL) << c.stored;
        EXPECT_TRUE(logs.contains(c.message)) << c.stored;
        EXPECT_EQ(link().str({"GET", "nv"}), c.stored);
        EXPECT_EQ(ovra_db_admin_check_schema_version(ctx, "3", 0), EINVAL) << c.stored;
    }
    EXPECT_EQ(ovra_db_admin_check_schema_version(ctx, nullptr, 1), EINVAL);
}

} // namespace

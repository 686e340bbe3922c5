// Tests of the companion tool's table: its open, the schema-1 refusal and
// the migrations of schema-1 and schema-2 records from numbered database 2,
// against a real redis-server.
#include "ovra_db_kerno.h"

#include <errno.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"

namespace {

using zvtest::LogCapture;

class OvraDbKerno : public zvtest::OvraDbTest {
protected:
    // The connection is shared by the whole test and is expected on database 0, so each helper
    // switches back before it returns. The reply has to be read before the second SELECT.
    std::string in_db(int db, const std::vector<std::string> &words) {
        link().str({"SELECT", std::to_string(db)});
        std::string r = link().str(words);
        link().str({"SELECT", "0"});
        return r;
    }
    std::vector<std::string> list_in_db(int db, const std::vector<std::string> &words) {
        link().str({"SELECT", std::to_string(db)});
        auto r = link().list(words);
        link().str({"SELECT", "0"});
        return r;
    }
    // A hash as a map, read in database |db|.
    std::map<std::string, std::string> hash(int db, const std::string &k) {
        // HGETALL answers with a flat list of field, value, field, value. The condition i + 1 <
        // size also covers an empty reply, which gives an empty map.
        auto flat = list_in_db(db, {"HGETALL", k});
        std::map<std::string, std::string> m;
        for (size_t i = 0; i + 1 < flat.size(); i += 2)
            m[flat[i]] = flat[i + 1];
        return m;
    }
    // Opens the table without looking at the schema version. The tests need this to call the
    // version check themselves on old records, which ovra_db_kerno_open() would refuse.
    zv_db_ctx_t *raw() {
        zv_db_ctx_t *ctx = nullptr;
        EXPECT_EQ(ovra_db_open(&ctx, "ovra_db_kerno", ZV_DB_TABLE_KERNO, 0, 0), 0);
        return keep(ctx);
    }
    // A schema-1 database 2 with one session, its stats, a file, snapshots and a position.
    void schema_one() {
        // This key in database 2, with no version key in database 0, is enough for the server to
        // count as schema 1.
        in_db(2, {"SET", "yn", "1"});
        // The old records are texts joined by colons, told apart by position alone: 13 fields
        // here, 13 in "yt:7" and 3 in "ya:7".
        in_db(2, {"SET", "ym:7", "pair:lu:lh:ru:rh:10.0.0.1:push:ino:md5:true:sess-uuid:/r:/l"});
        in_db(2, {"SET", "yi:sync-7", "7"});
        // An index entry for a session 8 that has no record of its own. It must neither disturb
        // session 7 nor remain behind.
        in_db(2, {"SET", "yi:sync-8", "8"});
        in_db(2, {"SET", "yt:7", "100:200:3:1:2:0:0:0:0:4096:0:0:ok"});
        in_db(2, {"SET", "ya:7", "9:8:7"});
        in_db(2, {"SET", "yf:7:42", "10:1700:10:done:42:abc:report.txt"});
        in_db(2, {"SET", "yc:7", "300:1:2:3:4:5:6:7:8:9:10:11:12:13:14"});
        in_db(2, {"SET", "yp:7:42", "512:rest"});
        in_db(2, {"SADD", "tbl:kerno:{set}", "yn", "ym:7"});
    }
};

TEST_F(OvraDbKerno, FieldTables) {
    // Checking the first and the last name by the count constants catches a field that was added
    // or dropped without adjusting the other side.
    EXPECT_STREQ(kerno_meta_fields[0], "transferred_bytes");
    EXPECT_STREQ(kerno_meta_fields[KERNO_META_FIELD_COUNT - 1], "condition");
    EXPECT_STREQ(kerno_file_fields[KERNO_FILE_FIELD_COUNT - 1], "mtime");
    EXPECT_STREQ(kerno_counter_fields[12], "error_paths_scanned");
}

TEST_F(OvraDbKerno, AnEmptyServerIsCurrent) {
    zv_db_ctx_t *ctx = nullptr;
    // On a server without any records there is nothing to migrate, so the open writes the current
    // version itself and registers the key.
    ASSERT_EQ(ovra_db_kerno_open(&ctx), 0);
    EXPECT_EQ(link().str({"GET", "yv"}), "4");
    EXPECT_EQ(link().integer({"SISMEMBER", "tbl:kerno:{set}", "yv"}), 1);
    EXPECT_EQ(ovra_db_kerno_close(&ctx), 0);
}

TEST_F(OvraDbKerno, ASchemaOneServerIsOutOfDate) {
    in_db(2, {"SET", "yn", "1"});
    LogCapture logs;
    zv_db_ctx_t *ctx = nullptr;
    EXPECT_EQ(ovra_db_kerno_open(&ctx), EINVAL);
    // A refused open leaves the caller without a context, so there is nothing to close.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(logs.contains("ovra_db_kerno: could not connect to out-of-date DB"));
}

TEST_F(OvraDbKerno, SchemaOneRecordsBecomeHashesAndMoveHome) {
    schema_one();
    zv_db_ctx_t *ctx = raw();
    // The one call runs through the steps from 1 up to 4, ending with the move from database 2 to
    // 0, which is why the results are read at home.
    ASSERT_EQ(ovra_db_kerno_check_schema_version(ctx, "4", 1), 0);
    EXPECT_EQ(link().str({"GET", "yv"}), "4");

    auto meta = hash(0, "ym:7");
    EXPECT_EQ(meta["pair_name"], "pair");
    EXPECT_EQ(meta["rhost_ip"], "10.0.0.1");
    EXPECT_EQ(meta["ldir"], "/l");
    EXPECT_EQ(meta["inode_format"], "ino");
    // The old record did not contain this value; it comes from the key "yi:sync-7", whose value 7
    // names the session.
    EXPECT_EQ(meta["sid"], "sync-7");
    EXPECT_EQ(meta["start_time"], "100");
    EXPECT_EQ(meta["condition"], "ok");
    // The third field of "9:8:7", so the values of "ya:7" are joined into the session's hash in
    // their order.
    EXPECT_EQ(meta["cumulative_deleted_bytes"], "7");
    // One hash now holds 13 fields of the session, the sid, 13 statistics and 3 cumulative values,
    // 30 in all. A misspelt field name would raise the count.
    EXPECT_EQ(meta.size(), 13u + 1u + 13u + 3u);

    auto file = hash(0, "yf:7:42");
    EXPECT_EQ(file["filename"], "report.txt");
    EXPECT_EQ(file["size"], "10");
    EXPECT_EQ(file["fnid"], "42");

    // The snapshot became a hash numbered by the session's counter, indexed by its time.
    EXPECT_EQ(link().str({"GET", "ye:7"}), "1");
    // The old text was "300:1:2:...:14". Counting from 0, position 0 is the time, position 12
    // holds 12 and position 13 holds 13, so a shift by one field would show.
    auto snapshot = hash(0, "yr:7:1");
    EXPECT_EQ(snapshot["current_time"], "300");
    EXPECT_EQ(snapshot["errors_paths_scanned"], "12");
    EXPECT_EQ(snapshot["total_transferred_bytes"], "13");
    // The key "yc:7" used to be the snapshot text and is now a sorted set: the member is the
    // snapshot's number 1, the score its time 300.
    EXPECT_EQ(link().str({"ZSCORE", "yc:7", "1"}), "300");

    // Just the part before the first colon of "512:rest" is kept.
    EXPECT_EQ(link().str({"GET", "yp:7:42"}), "512");
    EXPECT_EQ(link().integer({"EXISTS", "yt:7"}), 0);
    EXPECT_EQ(link().integer({"EXISTS", "ya:7"}), 0);
    // Migrated sessions are also listed in a sorted set, with a score of 0.
    EXPECT_EQ(link().str({"ZSCORE", "yq", "7"}), "0");
    // Nothing may stay behind in the old database, which includes the orphaned index entry and the
    // old registry set.
    EXPECT_TRUE(list_in_db(2, {"KEYS", "*"}).empty());
    const auto registry = link().list({"SMEMBERS", "tbl:kerno:{set}"});
    for (const char *k : {"ym:7", "yf:7:42", "yr:7:1", "yc:7", "yq", "yv"})
        EXPECT_NE(std::find(registry.begin(), registry.end(), k), registry.end()) << k;
}

TEST_F(OvraDbKerno, MigratingToThreeLeavesTheKeysInDatabaseTwo) {
    schema_one();
    zv_db_ctx_t *ctx = raw();
    // Stopping at 3 leaves out the move: the records are already hashes but still in database 2,
    // while the version is kept in database 0.
    ASSERT_EQ(ovra_db_kerno_check_schema_version(ctx, "3", 1), 0);
    EXPECT_EQ(link().str({"GET", "yv"}), "3");
    EXPECT_EQ(link().integer({"EXISTS", "ym:7"}), 0);
    EXPECT_EQ(in_db(2, {"TYPE", "ym:7"}), "hash");
    EXPECT_EQ(in_db(2, {"EXISTS", "tbl:kerno:{set}"}), "0");
}

TEST_F(OvraDbKerno, SchemaTwoListsAndRenamedKeys) {
    link().str({"SET", "yv", "2"});
    in_db(2, {"SET", "yn", "1"});
    in_db(2, {"HSET", "ym:5", "pair_name", "p"});
    // The list holds 3 twice. As a sorted set it has each member once, and since the scores are
    // all 0, Redis orders the members by their bytes: 1, then 3.
    in_db(2, {"RPUSH", "yl:x", "3", "1", "3"});
    // This key shares the prefix but is a string and not a list, so it must be moved without being
    // converted.
    in_db(2, {"SET", "yl:plain", "keep"});
    in_db(2, {"SET", "yx:9", "renamed"});
    zv_db_ctx_t *ctx = raw();
    ASSERT_EQ(ovra_db_kerno_check_schema_version(ctx, "4", 1), 0);
    EXPECT_EQ(link().str({"TYPE", "yl:x"}), "zset");
    auto members = link().list({"ZRANGE", "yl:x", "0", "-1", "WITHSCORES"});
    EXPECT_EQ(members, (std::vector<std::string>{"1", "0", "3", "0"}));
    EXPECT_EQ(link().str({"GET", "yl:plain"}), "keep");
    EXPECT_EQ(link().str({"GET", "yt:9"}), "renamed");
    EXPECT_EQ(link().str({"ZSCORE", "yq", "5"}), "0");
    // The temporary key used while converting the list must not be left over.
    EXPECT_EQ(link().integer({"EXISTS", "tmp:yl:x"}), 0);
}

TEST_F(OvraDbKerno, ARecordWithTheWrongFieldCountStopsTheMigration) {
    in_db(2, {"SET", "yn", "1"});
    // The colon inside the file name makes 8 fields out of 7, and the fields can no longer be
    // assigned by position.
    in_db(2, {"SET", "yf:1:2", "10:1700:10:done:42:abc:my:report.txt"}); // 8 fields
    zv_db_ctx_t *ctx = raw();
    EXPECT_EQ(ovra_db_kerno_check_schema_version(ctx, "4", 1), EINVAL);
    // The failure happens during work in database 2, but the context must be back on its home
    // database for the next caller.
    EXPECT_EQ(ctx->db, 0);
    EXPECT_EQ(link().integer({"EXISTS", "yv"}), 0); // no step completed
    EXPECT_EQ(in_db(2, {"GET", "yf:1:2"}), "10:1700:10:done:42:abc:my:report.txt");
}

TEST_F(OvraDbKerno, RefusedVersions) {
    zv_db_ctx_t *ctx = raw();
    // Version 5 is refused in two ways. Against an expected 4 it is too new; against 6 it is
    // older, but no migration step starts from 5, which gives the other message.
    link().str({"SET", "yv", "5"});
    LogCapture logs;
    EXPECT_EQ(ovra_db_kerno_check_schema_version(ctx, "4", 1), EINVAL);
    EXPECT_TRUE(logs.contains("ovra_db_kerno: unable to update schema from version='5' to "
                              "expected='4'"));
    EXPECT_EQ(ovra_db_kerno_check_schema_version(ctx, "6", 1), EINVAL);
    EXPECT_TRUE(logs.contains("ovra_db_kerno: encountered invalid schema version='5'"));
}

} // namespace

// Tests of the events database against a real redis-server: its schema,
// event ids, info, types with their part indexes, data trees, deletion,
// purges by age and who may see an event.
#include "ovra_db_events.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovra_db_fp.h"
#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"

namespace {

using zvtest::LogCapture;
using Strings = std::vector<std::string>;

// Takes ownership of p: the text is copied first and the C buffer freed after, so the caller must
// not touch p again. A null pointer turns into "<null>", which makes a comparison fail with
// readable text instead of crashing, and free accepts null.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// The braces zero the value union and the count, so a test that sets neither gets a null or zero
// value with no children. snprintf cuts a name that does not fit the fixed array and still
// terminates it.
ovra_db_events_data_t item(char type, const char *name) {
    ovra_db_events_data_t d{};
    d.type = type;
    snprintf(d.name, sizeof(d.name), "%s", name);
    return d;
}

// Fixture that opens the events database on top of the base fixture's server. Tests write through
// the functions under test and read the raw keys back through link(), so they pin the stored
// layout as well as the return codes.
class OvraDbEvents : public zvtest::OvraDbTest {
protected:
    void SetUp() override {
        OvraDbTest::SetUp();
        // A failed ASSERT in SetUp keeps the test body from running, so no test works with a null
        // ctx_.
        ASSERT_EQ(ovra_db_events_open(&ctx_), 0);
        keep(ctx_);
    }
    // Creates an event in the order the database asks for: take an id, write its info, then its
    // types. Info for an id that was not given out is refused, so the first step cannot be left
    // out. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string event(const char *t, std::vector<const char *> types, const char *user = "u1") {
        char *e = nullptr;
        EXPECT_EQ(ovra_db_events_get_next_enid(ctx_, t, &e), 0);
        const std::string id = take(e);
        EXPECT_EQ(ovra_db_events_set_info(ctx_, t, id.c_str(), user), 0);
        // The setter takes an array of char pointers, so the constness is cast away here. The
        // literals are merely lent for the call and must not be written to.
        std::vector<char *> ptrs;
        for (const char *s : types)
            ptrs.push_back(const_cast<char *>(s));
        EXPECT_EQ(ovra_db_events_set_types(ctx_, t, id.c_str(), ptrs.data(), ptrs.size()), 0);
        return id;
    }
    // KEYS returns names in no fixed order, so they are sorted to let two snapshots be compared
    // directly. A snapshot holds names without values, so it shows keys added or removed but not
    // changed contents.
    Strings keys() {
        Strings k = link().list({"KEYS", "*"});
        std::sort(k.begin(), k.end());
        return k;
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

TEST_F(OvraDbEvents, SchemaAndMigration) {
    EXPECT_EQ(link().str({"GET", "evnt:ver:str"}), "2");
    link().str({"SET", "evnt:ver:str", "1"});
    // ZADD takes the score before the member, so members 5 and 12 are stored with score 0.
    // Migration has to replace that score with the id itself: 12 goes from score 0 to score 12.
    link().str({"ZADD", "evnt:enid:{zset}:0", "0", "5", "0", "12"});
    link().str({"ZADD", "evnt:enid:{zset}:3", "0", "2"});
    // With the last argument 0 an old version is refused; with 1 the same database is migrated and
    // its version rewritten.
    EXPECT_EQ(ovra_db_events_check_schema_version(ctx_, "2", 0), EINVAL);
    ASSERT_EQ(ovra_db_events_check_schema_version(ctx_, "2", 1), 0);
    EXPECT_EQ(link().str({"GET", "evnt:ver:str"}), "2");
    EXPECT_EQ(link().str({"ZSCORE", "evnt:enid:{zset}:0", "12"}), "12");
    EXPECT_EQ(link().str({"ZSCORE", "evnt:enid:{zset}:3", "2"}), "2");
    // Migration starts from version 1 alone: a newer number, zero and a non-number are refused
    // even though migrating is allowed.
    for (const char *bad : {"3", "0", "x"}) {
        link().str({"SET", "evnt:ver:str", bad});
        EXPECT_EQ(ovra_db_events_check_schema_version(ctx_, "2", 1), EINVAL) << bad;
    }
}

TEST_F(OvraDbEvents, IdsInfoAndTypes) {
    // The null user is stored as the text "(NULL)", which the HGET of user_id below relies on.
    const std::string first = event("0", {"transfer.started", "download.started"}, nullptr);
    EXPECT_EQ(first, "1");
    EXPECT_EQ(event("0", {"file.deleted"}), "2");
    EXPECT_EQ(event("4", {"file.deleted"}), "1"); // ids count per tenant
    EXPECT_EQ(link().str({"HGET", "ei:0:1", "id"}), "1");
    EXPECT_EQ(link().str({"HGET", "ei:0:1", "user_id"}), "(NULL)");
    EXPECT_TRUE(zvtest::stamped_now(std::stoll(link().str({"HGET", "ei:0:1", "time"}))));
    EXPECT_EQ(link().list({"LRANGE", "et:0:1", "0", "-1"}),
              (Strings{"transfer.started", "download.started"}));
    // A type is indexed under part 0 as a whole and under parts 1 to 3 for its pieces between
    // dots. "transfer.started" gives "transfer" for 1, "started" for 2 and an empty piece for 3,
    // hence the key with two colons in a row. The score is the event id.
    for (const char *k :
         {"evnt:0:0:transfer.started:{zset}", "evnt:0:1:transfer:{zset}", "evnt:0:2:started:{zset}",
          "evnt:0:3::{zset}", "evnt:0:0:download.started:{zset}", "evnt:0:1:download:{zset}"})
        EXPECT_EQ(link().str({"ZSCORE", k, "1"}), "1") << k;
    EXPECT_EQ(link().str({"ZSCORE", "evnt:0:3::{zset}", "2"}), "2"); // "file.deleted": 2 parts
    Strings types = link().list({"SMEMBERS", "evnt:type:{set}:0"});
    // SMEMBERS has no order, so the result is sorted before comparing; the LRANGE above is
    // compared as it stands because a list keeps the order of the types given.
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (Strings{"download.started", "file.deleted", "transfer.started"}));
    EXPECT_EQ(link().integer({"SISMEMBER", "tbl:evnt:{set}", "evnt:type:{set}:0"}), 1);

    // The info of an event that was never given an id is refused.
    EXPECT_EQ(ovra_db_events_set_info(ctx_, "0", "99", "u"), EINVAL);
    // Over-long types write nothing.
    const Strings known = keys();
    // 9 characters plus 60 make a type of 69, over the limit. It stands second in the array,
    // behind a good type, so the unchanged key list proves that the lengths are checked before the
    // first write.
    std::string long_type = "transfer." + std::string(60, 'x');
    char *bad[] = {const_cast<char *>("ok.type"), long_type.data()};
    EXPECT_EQ(ovra_db_events_set_types(ctx_, "0", "2", bad, 2), ENAMETOOLONG);
    char *empty[] = {const_cast<char *>("")};
    EXPECT_EQ(ovra_db_events_set_types(ctx_, "0", "2", empty, 1), EINVAL);
    EXPECT_EQ(keys(), known);
}

TEST_F(OvraDbEvents, DataTreesNumberNestedKeysDepthFirst) {
    // {b:ok, o:obj {s:inner, l:list [1, 2]}, s:file_id, l:tail [o {u:n}], x:odd}
    ovra_db_events_data_t list_items[2] = {item('i', ""), item('i', "")};
    list_items[0].value.i = -1;
    list_items[1].value.i = 2;
    // Children are lent by pointer, so these arrays are built from the innermost outwards and must
    // outlive the set_data call.
    ovra_db_events_data_t obj_items[2] = {item('s', "inner"), item('l', "list")};
    obj_items[0].value.s = nullptr;
    obj_items[1].value.items = list_items;
    obj_items[1].count = 2;
    ovra_db_events_data_t leaf[1] = {item('u', "n")};
    leaf[0].value.u = 18446744073709551615ULL;
    ovra_db_events_data_t tail_items[1] = {item('o', "")};
    tail_items[0].value.items = leaf;
    tail_items[0].count = 1;
    ovra_db_events_data_t top[6] = {item('b', "ok"),   item('o', "obj"), item('s', "file_id"),
                                    item('l', "tail"), item('x', "odd"), item('d', "ratio")};
    top[0].value.b = 1;
    top[1].value.items = obj_items;
    top[1].count = 2;
    top[2].value.s = "77";
    top[3].value.items = tail_items;
    top[3].count = 1;
    top[5].value.d = 0.5;
    // Nested containers are numbered in the order a depth-first walk meets them: "obj" is 1, the
    // "list" inside it 2, then "tail" 3 and the object in it 4. A parent stores the child's number
    // as its value, and the child lives in the key with that number at the end.
    ASSERT_EQ(ovra_db_events_set_data(ctx_, "0", "1", top, 6), 0);
    EXPECT_EQ(link().str({"HGET", "ed:0:1", "b:ok"}), "1");
    EXPECT_EQ(link().str({"HGET", "ed:0:1", "o:obj"}), "1");
    EXPECT_EQ(link().str({"HGET", "ed:0:1", "s:file_id"}), "77");
    EXPECT_EQ(link().str({"HGET", "ed:0:1", "l:tail"}), "3");
    // An unknown type character is stored as "(NULL)" rather than refused, the same text a null
    // string gets.
    EXPECT_EQ(link().str({"HGET", "ed:0:1", "x:odd"}), "(NULL)");
    EXPECT_EQ(link().str({"HGET", "ed:0:1", "d:ratio"}), "0.500000");
    EXPECT_EQ(link().str({"HGET", "ed:0:1:1", "s:inner"}), "(NULL)");
    EXPECT_EQ(link().str({"HGET", "ed:0:1:1", "l:list"}), "2");
    EXPECT_EQ(link().list({"LRANGE", "ed:0:1:2", "0", "-1"}), (Strings{"-1", "2"}));
    // List elements have no names, so the nested object appears in the list just as its number, 4.
    EXPECT_EQ(link().list({"LRANGE", "ed:0:1:3", "0", "-1"}), (Strings{"4"}));
    EXPECT_EQ(link().str({"HGET", "ed:0:1:4", "u:n"}), "18446744073709551615");

    // A list or object with children but no array, and a tree too deep, are refused.
    ovra_db_events_data_t broken = item('o', "b");
    broken.count = 3;
    EXPECT_EQ(ovra_db_events_set_data(ctx_, "0", "2", &broken, 1), EINVAL);
    // The last element becomes a plain integer below, which leaves OVRA_DB_EVENTS_DEPTH_MAX + 1
    // objects nested in one another. The elements point at their neighbours inside the vector, so
    // it must not be resized after the loop.
    std::vector<ovra_db_events_data_t> chain(OVRA_DB_EVENTS_DEPTH_MAX + 2, item('o', "c"));
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        chain[i].value.items = &chain[i + 1];
        chain[i].count = 1;
    }
    chain.back() = item('i', "end");
    EXPECT_EQ(ovra_db_events_set_data(ctx_, "0", "3", chain.data(), 1), EINVAL);
    char buf[16];
    // The first character is the type and the rest the name; the function puts a colon between
    // them. An empty input has no type character and gives null.
    EXPECT_STREQ(ovra_db_events_get_typed_field("sfile_id", buf, sizeof(buf)), "s:file_id");
    EXPECT_EQ(ovra_db_events_get_typed_field("", buf, sizeof(buf)), nullptr);
}

TEST_F(OvraDbEvents, DeletingAnEventRemovesItsKeysAndUnusedTypes) {
    const Strings before = keys();
    const std::string keep_id = event("0", {"transfer.started"});
    // This is the state the deletion has to lead back to, as the second event is created after it
    // and shares one type with the first.
    const Strings with_one = keys();
    const std::string e = event("0", {"transfer.started", "file.odd.type"});
    ovra_db_events_data_t inner[1] = {item('i', "v")};
    ovra_db_events_data_t outer[2] = {item('o', "a"), item('o', "b")};
    // Both objects lend the same child array, yet each is stored as a tree of its own, numbered 1
    // and 2. Checking that tree 2 exists makes sure the deletion has more than one nested key to
    // find.
    outer[0].value.items = inner;
    outer[0].count = 1;
    outer[1].value.items = inner;
    outer[1].count = 1;
    ASSERT_EQ(ovra_db_events_set_data(ctx_, "0", e.c_str(), outer, 2), 0);
    ASSERT_EQ(link().integer({"EXISTS", "ed:0:" + e + ":2"}), 1);
    EXPECT_EQ(ovra_db_events_delete_event(ctx_, "0", e.c_str()), 0);
    Strings left = keys();
    // The id counter is taken out of both lists, so the comparison covers the events' own keys and
    // says nothing about the counter.
    left.erase(std::remove(left.begin(), left.end(), "evnt:enid:incr:0"), left.end());
    Strings expected = with_one;
    expected.erase(std::remove(expected.begin(), expected.end(), "evnt:enid:incr:0"),
                   expected.end());
    EXPECT_EQ(left, expected);
    Strings types = link().list({"SMEMBERS", "evnt:type:{set}:0"});
    EXPECT_EQ(types, Strings{"transfer.started"}); // file.odd.type had no other event
    (void)before;
    (void)keep_id;
}

TEST_F(OvraDbEvents, PurgeByAgeKeepsTheBound) {
    const std::string a = event("0", {"x.y"});
    const std::string b = event("0", {"x.y"});
    const std::string c = event("6", {"x.y"});
    // The purge call names no tenant, so tenant 6 is entered in the tenant index for it to be
    // found.
    link().str({"ZADD", "tnid:{zset}", "1", "6"});
    // ZADD on an existing member replaces its score, so this overrides the recorded event times.
    // With a bound of 1000, the event at 999 goes and the one at exactly 1000 stays.
    link().str({"ZADD", "evnt:time:{zset}:0", "999", a, "1000", b});
    link().str({"ZADD", "evnt:time:{zset}:6", "5", c});
    LogCapture logs;
    ASSERT_EQ(ovra_db_events_delete_events_older_than_timestamp(ctx_, 1000, 1), 0);
    EXPECT_EQ(link().integer({"EXISTS", "ei:0:" + a}), 0);
    EXPECT_EQ(link().integer({"EXISTS", "ei:0:" + b}), 1);
    EXPECT_EQ(link().integer({"EXISTS", "ei:6:" + c}), 0);
    EXPECT_TRUE(logs.contains("Started deleting events older than t=1000 for tnid='6'"));
    EXPECT_TRUE(logs.contains("Finished deleting events older than t=1000 for tnid='0' in "));
}

TEST_F(OvraDbEvents, WhoMaySeeAnEvent) {
    zv_db_ctx_t *files = fp();
    char *root = nullptr, *dir = nullptr;
    ASSERT_EQ(ovra_db_fp_get_fnid_from_file_path_with_set(files, "0", "/", &root), 0);
    ASSERT_EQ(ovra_db_fp_get_fnid_from_file_path_with_set(files, "0", "/d", &dir), 0);
    // The grant is on the root while the events name "/d", so viewer's access to with_file has to
    // come down from the parent folder.
    ASSERT_EQ(ovra_db_fp_create_permission(files, "0", root, "viewer", OVRA_DB_FP_ACCESS_TYPE_USER,
                                           OVRA_DB_FP_ACCESS_LEVEL_VIEW, nullptr, "admin", nullptr,
                                           nullptr),
              0);
    // With a file id: decided by the file database.
    const std::string with_file = event("0", {"session.x", "transfer.started"}, "owner");
    ovra_db_events_data_t fid = item('s', "file_id");
    fid.value.s = dir;
    ASSERT_EQ(ovra_db_events_set_data(ctx_, "0", with_file.c_str(), &fid, 1), 0);
    // A transfer event without a file id: only its user sees it.
    const std::string without = event("0", {"transfer.started"}, "owner");
    // An event of another kind with a file id: the file id is not consulted.
    const std::string other = event("0", {"session.started"}, "owner");
    ASSERT_EQ(ovra_db_events_set_data(ctx_, "0", other.c_str(), &fid, 1), 0);
    const std::string nobody = event("0", {"transfer.started"}, nullptr);

    // Being the event's user does not help once the file decides: owner is refused with_file,
    // having no grant on "/d". For the other events the user has to match, and an event stored
    // without a user is closed to owner as well.
    const struct {
        const char *user;
        int admin;
        std::string event;
        int allowed;
    } cases[] = {
        {"someone", 1, without, 1}, {"viewer", 0, with_file, 1}, {"owner", 0, with_file, 0},
        {"owner", 0, without, 1},   {"viewer", 0, without, 0},   {"owner", 0, other, 1},
        {"viewer", 0, other, 0},    {"owner", 0, nobody, 0},
    };
    for (const auto &c : cases) {
        ovra_db_fp_access_id_t id{};
        id.user_id = const_cast<char *>(c.user);
        id.admin = c.admin;
        // Starting from -1 makes a call that returns 0 without setting the result show up as a
        // mismatch.
        int allowed = -1;
        EXPECT_EQ(
            ovra_db_events_get_access(ctx_, files, "0", c.event.c_str(), &id, &allowed, nullptr), 0)
            << c.user << " " << c.event;
        EXPECT_EQ(allowed, c.allowed) << c.user << " " << c.event;
    }
    ovra_db_fp_access_id_t admin{};
    admin.admin = 1;
    int allowed = -1;
    EXPECT_EQ(ovra_db_events_get_global_access(&admin, &allowed), 0);
    EXPECT_EQ(allowed, 1);
    free(root);
    free(dir);
}

} // namespace

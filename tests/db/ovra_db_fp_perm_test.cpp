// Tests of permissions against a real redis-server: records and subject
// nodes, and the resolution of an identity's access over a matrix of
// users, groups and levels, with the folder walk's caches and its guards.
#include "ovra_db_fp_perm.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_db_reply.h"

namespace {

using zvtest::LogCapture;

constexpr int kUser = OVRA_DB_FP_ACCESS_TYPE_USER;
constexpr int kGroup = OVRA_DB_FP_ACCESS_TYPE_GROUP;
constexpr int kNone = OVRA_DB_FP_ACCESS_LEVEL_NONE;
constexpr int kView = OVRA_DB_FP_ACCESS_LEVEL_VIEW;
constexpr int kEdit = OVRA_DB_FP_ACCESS_LEVEL_EDIT;

// Takes over a string allocated by the library: copies it, then frees it. A null pointer becomes
// "<null>", so a missing output shows up as a failed comparison instead of a crash. The caller's
// pointer itself is left dangling.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// An identity built from plain values (the library's record points into it).
struct Identity {
    Identity(std::string u, std::vector<std::string> g, int a)
        : user(std::move(u)), groups(std::move(g)), admin(a) {}
    std::string user;
    std::vector<std::string> groups;
    int admin = 0;
    std::vector<char *> ptrs;
    ovra_db_fp_access_id_t rec{};
    // Rebuilds the pointers on each call, so changes to user or groups since the last call are
    // picked up. The record borrows from this object's strings and from ptrs, so it is valid only
    // while the Identity lives and is not changed.
    const ovra_db_fp_access_id_t *get() {
        ptrs.clear();
        for (auto &g : groups)
            ptrs.push_back(g.data());
        // An empty user name stands for no user at all, and an empty group list becomes a null
        // array with a count of 0.
        rec.user_id = user.empty() ? nullptr : user.data();
        rec.group_ids = ptrs.empty() ? nullptr : ptrs.data();
        rec.group_count = ptrs.size();
        rec.admin = admin;
        return &rec;
    }
};

// Each test starts with a small tree whose ids are kept in ids_ under short names. The helpers
// grant, level and yes take those names, not paths. They check with EXPECT, so a failed call is
// recorded and the test goes on.
class OvraDbFpPerm : public zvtest::OvraDbTest {
protected:
    void SetUp() override {
        OvraDbTest::SetUp();
        ctx_ = fp();
        build_tree();
    }
    // The root, /F, /F/S, and the files x in S, y in F and z in the root.
    void build_tree() {
        // The matrix test calls this again after FLUSHALL, when the old ids no longer stand for
        // anything in redis.
        ids_.clear();
        ids_["/"] = folder("/");
        ids_["F"] = folder("/F");
        ids_["S"] = folder("/F/S");
        // The folders must come first, since a file is made from its parent's id.
        ids_["x"] = file(ids_["S"], "x");
        ids_["y"] = file(ids_["F"], "y");
        ids_["z"] = file(ids_["/"], "z");
    }
    std::string folder(const char *path) {
        char *id = nullptr;
        EXPECT_EQ(ovra_db_fp_get_fnid_from_file_path_with_set(ctx_, "0", path, &id), 0);
        return take(id);
    }
    std::string file(const std::string &parent, const char *name) {
        char *id = nullptr;
        EXPECT_EQ(ovra_db_fp_get_fnid(ctx_, "0", parent.c_str(), name, &id), 0);
        std::string s = take(id);
        // The summary is written with the parent's id, so that a walk starting at the file can
        // climb to its folder.
        EXPECT_EQ(ovra_db_fp_set_file_summary(ctx_, "0", s.c_str(), parent.c_str(), name, 1,
                                              OVRA_DB_FP_FILE_TYPE_FILE, 0, nullptr, nullptr, 0),
                  0);
        return s;
    }
    // The first argument must be a name that build_tree stored: operator[] on the map would
    // quietly add an empty id for an unknown one.
    std::string grant(const std::string &where, const char *subject, int type, int level) {
        char *pnid = nullptr;
        EXPECT_EQ(ovra_db_fp_create_permission(ctx_, "0", ids_[where].c_str(), subject, type, level,
                                               "t", "admin", &pnid, nullptr),
                  0);
        return take(pnid);
    }
    int level(const std::string &where, Identity &who) {
        // Starting at -1 keeps an output that was never written from passing as a level. The same
        // goes for the flag in yes().
        int l = -1;
        EXPECT_EQ(ovra_db_fp_get_recursive_access_level_for_file(ctx_, "0", ids_[where].c_str(),
                                                                 who.get(), &l),
                  0);
        return l;
    }
    int yes(const std::string &where, Identity &who) {
        int flag = -1;
        // The null last argument means that the caller does not want to keep the temporary union
        // of the subjects' sets.
        EXPECT_EQ(ovra_db_fp_get_recursive_access_for_file(ctx_, "0", ids_[where].c_str(),
                                                           who.get(), &flag, nullptr),
                  0);
        return flag;
    }
    // Gives "<null>" when the subject has no node; having none is a success for the library, not
    // an error.
    std::string ugnid(const char *subject, int type) {
        char *u = nullptr;
        EXPECT_EQ(ovra_db_fp_usergroup_exists(ctx_, "0", subject, type, &u), 0);
        return take(u);
    }
    zv_db_ctx_t *ctx_ = nullptr;
    std::map<std::string, std::string> ids_;
};

TEST_F(OvraDbFpPerm, ResolutionMatrix) {
    struct Grant {
        const char *where, *subject;
        int type, level;
    };
    // An identity's level for a file is the best one granted on the file or on a folder above it.
    // In the row with two grants on F and S, x lies under both and gets edit, y lies only under F
    // and gets view, and z in the root gets none.
    const struct {
        const char *what;
        std::vector<Grant> grants;
        bool admin;
        int x, y, z; // recursive levels
        int x_yes;   // recursive yes/no for x
    } cases[] = {
        {"admin without permissions", {}, true, kEdit, kEdit, kEdit, 1},
        {"nothing at all", {}, false, kNone, kNone, kNone, 0},
        {"user view on a folder, group edit on a subfolder",
         {{"F", "u", kUser, kView}, {"S", "g1", kGroup, kEdit}},
         false,
         kEdit,
         kView,
         kNone,
         1},
        {"group view on the root", {{"/", "g2", kGroup, kView}}, false, kView, kView, kView, 1},
        {"user edit on one file", {{"x", "u", kUser, kEdit}}, false, kEdit, kNone, kNone, 1},
        {"a level of none grants nothing",
         {{"F", "u", kUser, kNone}},
         false,
         kNone,
         kNone,
         kNone,
         0},
        {"someone else's permission",
         {{"F", "v", kUser, kEdit}, {"/", "g9", kGroup, kEdit}},
         false,
         kNone,
         kNone,
         kNone,
         0},
        {"the best level wins",
         {{"F", "g1", kGroup, kView}, {"F", "u", kUser, kEdit}},
         false,
         kEdit,
         kEdit,
         kNone,
         1},
    };
    for (const auto &c : cases) {
        // Grants of one row must not leak into the next. The flush also removes the tree, so it
        // has to be built again before anything is granted.
        link().str({"FLUSHALL"});
        build_tree();
        for (const auto &g : c.grants)
            grant(g.where, g.subject, g.type, g.level);
        // The identity stays the same in each row apart from the admin flag, so grants to "v" or
        // "g9" belong to strangers.
        Identity who{"u", {"g1", "g2"}, c.admin};
        EXPECT_EQ(level("x", who), c.x) << c.what;
        EXPECT_EQ(level("y", who), c.y) << c.what;
        EXPECT_EQ(level("z", who), c.z) << c.what;
        // This runs after the level walks, so the yes/no answer has to agree with them even when
        // those walks have left cached entries behind.
        EXPECT_EQ(yes("x", who), c.x_yes) << c.what;
    }
}

TEST_F(OvraDbFpPerm, InheritedLevelsPerSubject) {
    grant("F", "u", kUser, kView);
    grant("S", "g1", kGroup, kEdit);
    Identity who{"u", {"g1", "g2"}, 0};
    int l = 0;
    ovra_db_fp_inherited_perm_t *perms = nullptr;
    size_t count = 0;
    ASSERT_EQ(ovra_db_fp_get_recursive_access_level_for_file_with_inherited(
                  ctx_, "0", ids_["x"].c_str(), who.get(), &l, &perms, &count),
              0);
    EXPECT_EQ(l, kEdit);
    // There is one entry for each subject of the identity, the user first and then the groups in
    // their given order. A subject without a grant, like g2, is listed with 0 and not left out.
    ASSERT_EQ(count, 3u);
    const struct {
        const char *id;
        int type, level;
    } want[] = {{"u", kUser, kView}, {"g1", kGroup, kEdit}, {"g2", kGroup, 0}};
    for (size_t i = 0; i < count; ++i) {
        EXPECT_STREQ(perms[i].id, want[i].id);
        EXPECT_EQ(perms[i].type, want[i].type);
        EXPECT_EQ(perms[i].level, want[i].level) << want[i].id;
    }
    // Frees the array with its count and sets the pointer to null, so the variable can be used for
    // the next query.
    ovra_db_fp_free_inherited_perms(&perms, count);
    EXPECT_EQ(perms, nullptr);

    // An admin's user is edit; its groups still report what they hold.
    Identity admin{"u", {"g1", "g2"}, 1};
    ASSERT_EQ(ovra_db_fp_get_recursive_access_level_for_file_with_inherited(
                  ctx_, "0", ids_["y"].c_str(), admin.get(), &l, &perms, &count),
              0);
    EXPECT_EQ(l, kEdit);
    EXPECT_EQ(perms[0].level, kEdit);
    // The grant to g1 is on S, which is not above y, so it does not count here although it did for
    // x.
    EXPECT_EQ(perms[1].level, 0);
    ovra_db_fp_free_inherited_perms(&perms, count);
}

TEST_F(OvraDbFpPerm, AWalkThatFoundAccessRemembersTheFilesItWalked) {
    grant("F", "u", kUser, kView);
    Identity who{"u", {}, 0};
    EXPECT_EQ(level("x", who), kView);
    // One sorted set for each subject node lists the files it has access to. The file ids are the
    // members and the node's own id is the score, hence the comparison of ZSCORE with ugnid.
    const std::string set = "perm:ugnid:fnid:{zset}:0:" + ugnid("u", kUser);
    // The grant is on F only. The entries for x and S come from the walk that climbed through
    // them.
    for (const char *e : {"x", "S", "F"})
        EXPECT_EQ(link().str({"ZSCORE", set, ids_[e]}), ugnid("u", kUser)) << e;
    // Now the quick check finds the file directly.
    int flag = 0;
    // This check does not climb, so it finds x only because of the entry that the walk left.
    ASSERT_EQ(ovra_db_fp_get_access_for_file(ctx_, "0", ids_["x"].c_str(), who.get(), &flag), 0);
    EXPECT_EQ(flag, 1);
    // The yes/no walk does the same for another file.
    EXPECT_EQ(yes("y", who), 1);
    EXPECT_EQ(link().str({"ZSCORE", set, ids_["y"]}), ugnid("u", kUser));
}

TEST_F(OvraDbFpPerm, ALevelThatStopsGrantingStopsAtOnce) {
    const std::string p = grant("F", "u", kUser, kEdit);
    Identity who{"u", {}, 0};
    // Asking first fills the cache for x, so the zero expected after the downgrade must hold in
    // spite of an entry made while access was granted.
    EXPECT_EQ(yes("x", who), 1);
    int flag = 0;
    ASSERT_EQ(ovra_db_fp_update_permission(ctx_, "0", p.c_str(), kNone, "t2", "boss"), 0);
    ASSERT_EQ(ovra_db_fp_get_access_for_file(ctx_, "0", ids_["F"].c_str(), who.get(), &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(yes("x", who), 0);
    EXPECT_EQ(level("x", who), kNone);
    // The same record is raised again, and access through it returns without a new grant.
    ASSERT_EQ(ovra_db_fp_update_permission(ctx_, "0", p.c_str(), kView, "t3", "boss"), 0);
    EXPECT_EQ(yes("x", who), 1);
    // An unknown permission id is refused, so an update never creates a record.
    EXPECT_EQ(ovra_db_fp_update_permission(ctx_, "0", "404", kView, nullptr, "boss"), EINVAL);
}

TEST_F(OvraDbFpPerm, RecordsAndIds) {
    char *pnid = nullptr, *u = nullptr;
    ASSERT_EQ(ovra_db_fp_create_permission(ctx_, "0", ids_["F"].c_str(), "g1", kGroup, kView,
                                           nullptr, "admin", &pnid, &u),
              0);
    const std::string p = take(pnid), g = take(u);
    char *again_p = nullptr, *again_u = nullptr;
    // Asking for the ids of a pair that already has a permission gives the same ids again, not new
    // ones.
    ASSERT_EQ(ovra_db_fp_get_pnid(ctx_, "0", ids_["F"].c_str(), "g1", kGroup, &again_p, &again_u),
              0);
    EXPECT_EQ(take(again_p), p);
    EXPECT_EQ(take(again_u), g);
    ASSERT_EQ(
        ovra_db_fp_permission_exists(ctx_, "0", ids_["F"].c_str(), "g1", kGroup, &again_p, nullptr),
        0);
    EXPECT_EQ(take(again_p), p);
    // take() freed the earlier strings but left both pointers set, so the nulls below show that
    // the call itself clears its outputs. A permission that does not exist is an answer with
    // result 0, not an error.
    ASSERT_EQ(ovra_db_fp_permission_exists(ctx_, "0", ids_["F"].c_str(), "nobody", kUser, &again_p,
                                           &again_u),
              0);
    EXPECT_EQ(again_p, nullptr);
    EXPECT_EQ(again_u, nullptr);
    // Two lookup keys lead to a record: subject type and name give the subject's node, then file
    // id and node give the permission id.
    EXPECT_EQ(link().str({"GET", "pugug:0:g:g1"}), g);
    EXPECT_EQ(link().str({"GET", "pfugp:0:" + ids_["F"] + ":" + g}), p);

    char *file = nullptr, *subject = nullptr, *tags = nullptr, *creator = nullptr,
         *updater = nullptr, *ug = nullptr;
    int type = 0, lvl = 0;
    uint64_t created = 0, updated = 0;
    ASSERT_EQ(ovra_db_fp_read_permission(ctx_, "0", p.c_str(), &file, &ug, &subject, &type, &lvl,
                                         &tags, &creator, &created, &updater, &updated),
              0);
    EXPECT_EQ(take(file), ids_["F"]);
    EXPECT_EQ(take(ug), g);
    EXPECT_EQ(take(subject), "g1");
    EXPECT_EQ(type, kGroup);
    EXPECT_EQ(lvl, kView);
    // The tags were passed as null on creation and come back as this literal text, not as a null
    // pointer.
    EXPECT_EQ(take(tags), "(NULL)");
    EXPECT_EQ(take(creator), "admin");
    EXPECT_EQ(take(updater), "admin");
    EXPECT_GT(created, 0u);
    // A new record carries the same time for both stamps, and its creator is also its updater.
    EXPECT_EQ(created, updated);
    // Outputs that are not wanted may be null; the error here comes from the unknown id.
    EXPECT_EQ(ovra_db_fp_read_permission(ctx_, "0", "404", nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              EINVAL);

    // A stored "none" reads as 0 and is logged.
    const std::string none = grant("y", "u", kUser, kNone);
    LogCapture logs;
    ASSERT_EQ(ovra_db_fp_read_permission(ctx_, "0", none.c_str(), nullptr, nullptr, nullptr,
                                         nullptr, &lvl, nullptr, nullptr, nullptr, nullptr,
                                         nullptr),
              0);
    EXPECT_EQ(lvl, 0);
    EXPECT_TRUE(logs.contains("Invalid access_level('none')."));
    // Starts at 1 so that the expected 0 must really have been written.
    int flag = 1;
    ASSERT_EQ(ovra_db_fp_get_access(ctx_, "0", none.c_str(), &flag), 0);
    EXPECT_EQ(flag, 0);
    int exists = 0;
    ASSERT_EQ(ovra_db_fp_pnid_exists(ctx_, "0", none.c_str(), &exists), 0);
    // A permission with the level none is still a full record; it exists but grants nothing.
    EXPECT_EQ(exists, 1);
    // A level of 0 is refused on creation, unlike kNone, which was stored just above.
    EXPECT_EQ(
        ovra_db_fp_create_permission(ctx_, "0", "1", "u", kUser, 0, nullptr, "a", nullptr, nullptr),
        EINVAL);
    // The subject type must be user or group; 0 is neither.
    EXPECT_EQ(ovra_db_fp_get_ugnid(ctx_, "0", "u", 0, &u), EINVAL);
}

TEST_F(OvraDbFpPerm, DestroyingAndDeletingSubjects) {
    // The user gets two grants, so that destroying the one on F can be seen to leave the one on x
    // alone.
    const std::string onF = grant("F", "u", kUser, kView);
    grant("x", "u", kUser, kEdit);
    const std::string u = ugnid("u", kUser);
    const std::string files = "perm:ugnid:fnid:{zset}:0:" + u;
    ASSERT_EQ(ovra_db_fp_destroy_permission(ctx_, "0", onF.c_str()), 0);
    // A permission is stored in several places, and destroying it has to clear them together: the
    // record, the lookup by file and subject, the file's entry in the subject's set, and the
    // permission's entry in the file's set. An entry left behind could still grant access or lead
    // to a missing record.
    EXPECT_EQ(link().integer({"EXISTS", "pps:0:" + onF}), 0);
    EXPECT_EQ(link().integer({"EXISTS", "pfugp:0:" + ids_["F"] + ":" + u}), 0);
    EXPECT_EQ(link().list({"ZRANGE", files, "0", "-1"}), std::vector<std::string>{ids_["x"]});
    EXPECT_EQ(link().str({"ZSCORE", "perm:fnid:pnid:{zset}:0:" + ids_["F"], onF}), "(nil)");
    // The second attempt fails because the record is gone, so destroying is not silently
    // repeatable.
    EXPECT_EQ(ovra_db_fp_destroy_permission(ctx_, "0", onF.c_str()), EINVAL);

    // Deleting a subject takes its remaining permissions along. The grant on x was the last one
    // stored, so the set of all permissions ends up empty.
    ASSERT_EQ(ovra_db_fp_delete_usergroup(ctx_, "0", "u", kUser), 0);
    EXPECT_EQ(ugnid("u", kUser), "<null>");
    EXPECT_EQ(link().integer({"EXISTS", files}), 0);
    EXPECT_EQ(link().integer({"EXISTS", "perm:ugnid:pnid:{zset}:0:" + u}), 0);
    EXPECT_EQ(link().integer({"ZCARD", "perm:pnid:{zset}:0"}), 0);
    EXPECT_EQ(ovra_db_fp_delete_usergroup(ctx_, "0", "u", kUser), EINVAL);
}

TEST_F(OvraDbFpPerm, GlobalAndSingleFileAnswers) {
    grant("/", "g2", kGroup, kView);
    grant("y", "u", kUser, kEdit);
    Identity who{"u", {"g1", "g2"}, 0};
    int flag = 0, l = 0;
    // Global access is what the identity holds on the root, here view through g2.
    ASSERT_EQ(ovra_db_fp_get_global_access(ctx_, "0", who.get(), &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(ovra_db_fp_get_global_access_level(ctx_, "0", who.get(), &l), 0);
    EXPECT_EQ(l, kView);
    // The user's own edit on y beats the view that applies everywhere: the better level wins, not
    // the more general one.
    ASSERT_EQ(ovra_db_fp_get_access_level_for_file(ctx_, "0", ids_["y"].c_str(), who.get(), &l), 0);
    EXPECT_EQ(l, kEdit);
    ASSERT_EQ(ovra_db_fp_get_access_level_for_file(ctx_, "0", ids_["x"].c_str(), who.get(), &l), 0);
    EXPECT_EQ(l, kView); // the global level; nothing set on x itself
    Identity stranger{"w", {}, 0};
    ASSERT_EQ(ovra_db_fp_get_global_access(ctx_, "0", stranger.get(), &flag), 0);
    EXPECT_EQ(flag, 0);
    // y does carry a permission, but it belongs to "u", so a stranger gets a plain 0 and no error.
    ASSERT_EQ(ovra_db_fp_get_access_for_file(ctx_, "0", ids_["y"].c_str(), stranger.get(), &flag),
              0);
    EXPECT_EQ(flag, 0);
    Identity admin{"", {}, 1};
    // An admin needs neither a user id nor groups nor a grant to get edit.
    ASSERT_EQ(ovra_db_fp_get_global_access_level(ctx_, "0", admin.get(), &l), 0);
    EXPECT_EQ(l, kEdit);
    EXPECT_TRUE(link().list({"KEYS", "fp:temp:*"}).empty()); // temporaries are cleaned up
}

TEST_F(OvraDbFpPerm, UnionsOfSubjectFamilies) {
    Identity who{"u", {"g1"}, 0};
    char k[OVRA_DB_FP_TEMP_KEY_SIZE];
    ASSERT_EQ(
        ovra_db_fp_union_ug_keys(ctx_, "0", "perm:ugnid:fnid:{zset}", who.get(), k, sizeof(k)), 0);
    // Success does not promise a key: with nothing to unite the result is an empty string, so
    // callers must test for that before they use it.
    EXPECT_STREQ(k, ""); // no subject has a node
    grant("x", "u", kUser, kView);
    grant("y", "g1", kGroup, kView);
    ASSERT_EQ(
        ovra_db_fp_union_ug_keys(ctx_, "0", "perm:ugnid:fnid:{zset}", who.get(), k, sizeof(k)), 0);
    EXPECT_EQ(std::string(k).rfind("fp:temp:{zset}:0:", 0), 0u);
    // One file from the user's set and one from the group's set make two members.
    EXPECT_EQ(link().integer({"ZCARD", k}), 2);
    // The union belongs to the caller, who must delete it; left in place, it would also spoil the
    // check for leftovers below.
    link().str({"DEL", k});
    char small[8];
    // Eight bytes cannot hold even the 17 characters of the prefix "fp:temp:{zset}:0:". The call
    // must fail without leaving in redis a key whose name the caller never learns.
    EXPECT_EQ(ovra_db_fp_union_ug_keys(ctx_, "0", "perm:ugnid:fnid:{zset}", who.get(), small,
                                       sizeof(small)),
              EBUFFER);
    EXPECT_TRUE(link().list({"KEYS", "fp:temp:*"}).empty());

    // The yes/no walk keeps its union for the caller when asked to.
    char slot[OVRA_DB_FP_TEMP_KEY_SIZE] = "";
    int flag = 0;
    // The slot goes in empty and comes back with the name of the union, which now survives the
    // call.
    ASSERT_EQ(ovra_db_fp_get_recursive_access_for_file(ctx_, "0", ids_["x"].c_str(), who.get(),
                                                       &flag, slot),
              0);
    EXPECT_EQ(flag, 1);
    ASSERT_STRNE(slot, "");
    const std::string kept = slot;
    // The filled slot is handed in again. The union depends on the identity and not on the file,
    // so it serves for z as well; the grants on x and y do not reach z, hence 0.
    ASSERT_EQ(ovra_db_fp_get_recursive_access_for_file(ctx_, "0", ids_["z"].c_str(), who.get(),
                                                       &flag, slot),
              0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(kept, slot); // reused, not made again
    EXPECT_EQ(link().integer({"EXISTS", kept}), 1);
    // With a slot the clean-up falls to the caller, as the library leaves the key in place.
    link().str({"DEL", kept});
}

TEST_F(OvraDbFpPerm, TheFolderWalkIsBoundedAndSeesCycles) {
    grant("/", "g9", kGroup, kView); // gives g9 a node, so the walk has a union to look in
    Identity who{"u", {"g9"}, 0};
    // A cycle in the parents: x -> S -> x.
    link().str({"HSET", "ffs:0:" + ids_["S"], "parent_nid", ids_["x"]});
    // S now names x as its parent in place of F, so a walk from x never reaches F or the root.
    LogCapture logs;
    int l = 0;
    // The global level of view does not end the walk; the cycle does.
    EXPECT_EQ(
        ovra_db_fp_get_recursive_access_level_for_file(ctx_, "0", ids_["x"].c_str(), who.get(), &l),
        ELOOP);
    // The output is filled even though the call fails. The view comes from g9's grant on the root,
    // which counts although the walk never gets there.
    EXPECT_EQ(l, kView); // the best level found so far
    EXPECT_TRUE(logs.contains("form a cycle or nest deeper than 4096"));
    Identity plain{"u", {}, 0};
    // The grant on y gives the user a node and so a set to search, but y is not on the cycle. The
    // walk therefore finds nothing and has to go round until the guard stops it.
    grant("y", "u", kUser, kView);
    int flag = 0;
    EXPECT_EQ(ovra_db_fp_get_recursive_access_for_file(ctx_, "0", ids_["x"].c_str(), plain.get(),
                                                       &flag, nullptr),
              ELOOP);
    // Unlike the level above, there is no partial answer here: nothing was found, so the flag
    // stays 0.
    EXPECT_EQ(flag, 0);

    // A chain deeper than the limit, made on the server.
    link().str({"EVAL",
                "for i=1,4200 do redis.call('HSET','ffs:0:c'..i,'parent_nid','c'..(i+1),"
                "'filename','n') end return 1",
                "0"});
    // The chain c1, c2 and so on has 4200 links and no cycle, 104 more than the limit of 4096, so
    // here only the depth can end the walk.
    EXPECT_EQ(ovra_db_fp_get_recursive_access_level_for_file(ctx_, "0", "c1", who.get(), &l),
              ELOOP);
    // The failed walks must delete their temporary unions too, not just those that end normally.
    EXPECT_TRUE(link().list({"KEYS", "fp:temp:*"}).empty());
}

} // namespace

/*
 * ovra_db_fp_perm.cpp - permission records, subject nodes and the access
 * resolutions.
 */
#include "ovra_db_fp_perm.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ovra_db_fp_internal.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_zset.h"
#include "zv_log.h"
#include "zv_str.h"

using namespace ovradb;
using namespace ovradb::fp;

namespace {

// Levels are compared as numbers: std::max picks the stronger of two, and the range checks run
// from kNone to kEdit. kNone must therefore stay the lowest of the three and kEdit the highest.
constexpr int kNone = OVRA_DB_FP_ACCESS_LEVEL_NONE;
constexpr int kView = OVRA_DB_FP_ACCESS_LEVEL_VIEW;
constexpr int kEdit = OVRA_DB_FP_ACCESS_LEVEL_EDIT;

bool valid_type(int type) {
    return type == OVRA_DB_FP_ACCESS_TYPE_USER || type == OVRA_DB_FP_ACCESS_TYPE_GROUP;
}

bool granting(int level) {
    return level == kView || level == kEdit;
}

// The type's character is part of the key, so a user and a group with the same id text get
// separate subject nodes.
std::string subject_key(const char *t, const char *subject, int type) {
    return key("pugug", {t, std::string(1, ovra_db_fp_get_access_type_char(type)), subject});
}
std::string record_key(const char *t, const std::string &pnid) {
    return key("pps", {t, pnid});
}
// Maps one pair of file and subject node to its permission id, so a pair leads to one permission
// at a time.
std::string lookup_key(const char *t, const std::string &file, const std::string &ugnid) {
    return key("pfugp", {t, file, ugnid});
}
std::string subject_perms_key(const char *t, const std::string &ugnid) {
    return key("perm:ugnid:pnid:{zset}", {t, ugnid});
}
// Files the subject may reach, scored with the subject's own ugnid. Besides files with a granting
// permission it holds entries that remember() adds below them, so it works partly as a cache of
// earlier walks.
std::string subject_files_key(const char *t, const std::string &ugnid) {
    return key("perm:ugnid:fnid:{zset}", {t, ugnid});
}
std::string pnids_key(const char *t) {
    return key("perm:pnid:{zset}", {t});
}
std::string creator_key(const char *t, const std::string &creator) {
    return key("perm:cbid:pnid:{zset}", {t, creator});
}

// The level a stored text grants: none when absent, view, edit; 0 (logged) for anything else.
int level_of(const char *text) {
    if (!text)
        return kNone;
    if (strcmp(text, "view") == 0)
        return kView;
    if (strcmp(text, "edit") == 0)
        return kEdit;
    zv_err("Invalid access_level('%s').", text);
    return 0;
}

// Scores are doubles, so an id keeps its exact value as a score only up to 2^53.
double number(const std::string &id) {
    return strtod(id.c_str(), nullptr);
}

// A member score (an id) as its decimal text.
std::string id_text(double score) {
    // The cast brings back the plain integer text, 7.0 giving "7", because that text is used again
    // to build key names.
    return utext(static_cast<unsigned long long>(score));
}

int sorted_members(zv_db_ctx_t *ctx, const std::string &k, Texts &out) {
    return zv_db_zset_get_by_index(ctx, k.c_str(), 0, 0, 1, 1, out.out(), nullptr, out.count());
}

// Only reads, so a check on an unknown subject does not register it. Paths that create something
// use get_ugnid instead.
int read_ugnid(zv_db_ctx_t *ctx, const char *t, const char *subject, int type, Text &ugnid) {
    return zv_db_get(ctx, subject_key(t, subject, type).c_str(), ugnid.out());
}

int get_ugnid(zv_db_ctx_t *ctx, const char *t, const char *subject, int type, std::string *ugnid) {
    int rc = string_id(ctx, subject_key(t, subject, type), key("perm:ugnid:incr", {t}), ugnid);
    // The id is added again on each call. Adding a member with the same score changes nothing, and
    // a set entry lost by an earlier failure is restored.
    if (rc == 0)
        rc = zv_db_zset_add(ctx, key("perm:ugnid:{zset}", {t}).c_str(), ugnid->c_str(),
                            number(*ugnid));
    return rc;
}

int get_pnid(zv_db_ctx_t *ctx, const char *t, const char *file, const char *subject, int type,
             std::string *pnid, std::string *ugnid) {
    // The subject's id comes first because the lookup key of the permission is built from it.
    int rc = get_ugnid(ctx, t, subject, type, ugnid);
    if (rc != 0 ||
        (rc = string_id(ctx, lookup_key(t, file, *ugnid), key("perm:pnid:incr", {t}), pnid)) != 0)
        return rc;
    const double score = number(*pnid);
    // The permission is listed for the tenant, for the file and for the subject. perms_on
    // intersects the file's list with the subjects' lists, and rebuild_subject_files walks the
    // subject's list, so a missing entry would hide the permission from them.
    for (const std::string &set :
         {pnids_key(t), file_perms_key(t, file), subject_perms_key(t, *ugnid)})
        if ((rc = zv_db_zset_add(ctx, set.c_str(), pnid->c_str(), score)) != 0)
            return rc;
    return 0;
}

// Rebuilds a subject's file set from its remaining granting permissions.
int rebuild_subject_files(zv_db_ctx_t *ctx, const char *t, const std::string &ugnid) {
    // The set is dropped whole because entries cached by remember() cannot be told apart from
    // direct ones. If subject 7 holds view on folders 12 and 15 and loses 12, the rebuilt set
    // holds just 15, and files below 12 that were cached through it are gone too.
    const std::string files = subject_files_key(t, ugnid);
    int rc = zv_db_delete(ctx, files.c_str());
    Texts pnids;
    if (rc != 0 || (rc = sorted_members(ctx, subject_perms_key(t, ugnid), pnids)) != 0)
        return rc;
    for (size_t i = 0; i < pnids.size(); ++i) {
        Texts v;
        // A record that cannot be read is passed over, so one bad entry costs the subject that
        // file and not the rest of its set.
        if (!pnids[i] || hmget(ctx, record_key(t, pnids[i]), {"file_id", "access_level"}, v) != 0)
            continue;
        if (v[0] && v[1] && granting(level_of(v[1])))
            zv_db_zset_add(ctx, files.c_str(), v[0], number(ugnid));
    }
    return 0;
}

struct Subject {
    std::string id;
    int type;
};

// The user, when given, takes index 0, which global_level relies on. NULL group ids are left out,
// so positions here need not match those in |group_ids|.
std::vector<Subject> subjects_of(const ovra_db_fp_access_id_t *id) {
    std::vector<Subject> out;
    if (id->user_id)
        out.push_back({id->user_id, OVRA_DB_FP_ACCESS_TYPE_USER});
    for (uint64_t i = 0; id->group_ids && i < id->group_count; ++i)
        if (id->group_ids[i])
            out.push_back({id->group_ids[i], OVRA_DB_FP_ACCESS_TYPE_GROUP});
    return out;
}

bool all_edit(const std::vector<int> *elements) {
    // Without a per-subject list there is nothing more to gather, so the answer is true and the
    // callers' early exits depend on the overall level alone.
    return !elements ||
           std::all_of(elements->begin(), elements->end(), [](int l) { return l == kEdit; });
}

// The level of the subject's permission on |file|; 0 with no permission.
int subject_level(zv_db_ctx_t *ctx, const char *t, const char *file, const Subject &s, int *level,
                  bool *has) {
    *has = false;
    // Goes from subject to ugnid, then to the permission id, then to its level. When a step finds
    // nothing, |*level| stays as the caller set it and |*has| tells that case from a permission
    // that grants nothing.
    Text ugnid;
    int rc = read_ugnid(ctx, t, s.id.c_str(), s.type, ugnid);
    if (rc != 0 || ugnid.absent())
        return rc;
    Text pnid;
    if ((rc = zv_db_get(ctx, lookup_key(t, file, ugnid.get()).c_str(), pnid.out())) != 0 ||
        pnid.absent())
        return rc;
    *has = true;
    return ovra_db_fp_get_access_level(ctx, t, pnid.get(), level);
}

// The global level; |elements| (may be NULL) gets each subject's root level.
int global_level(zv_db_ctx_t *ctx, const char *t, const ovra_db_fp_access_id_t *id,
                 const std::vector<Subject> &subjects, std::vector<int> *elements, int *level) {
    *level = kNone;
    // An admin has edit whatever the records say. When a per-subject list is wanted, the loop
    // below still runs, since the groups' own root levels are not known yet.
    if (id->admin) {
        *level = kEdit;
        // Slot 0 is the user's only when a user id was given; otherwise it belongs to a group,
        // which must not be credited with the admin's level.
        if (elements && id->user_id && !elements->empty())
            (*elements)[0] = kEdit;
        if (all_edit(elements))
            return 0;
    }
    for (size_t i = 0; i < subjects.size(); ++i) {
        int l = 0;
        bool has = false;
        // A permission on the root entry counts for the whole tenant, which is why the per-file
        // resolutions ask here before they look at the file.
        int rc = subject_level(ctx, t, OVRA_DB_FP_ROOT_FNID, subjects[i], &l, &has);
        if (rc != 0)
            return rc;
        if (!has)
            continue;
        *level = std::max(*level, l);
        if (elements)
            (*elements)[i] = std::max((*elements)[i], l);
        // No later subject can raise anything once the level is edit and each listed subject has
        // edit too.
        if (*level == kEdit && all_edit(elements))
            return 0;
    }
    return 0;
}

// A fresh temporary key name of the tenant.
int temp_key(zv_db_ctx_t *ctx, const char *t, std::string *k) {
    // The counter gives each call another number, so parallel resolutions do not write into one
    // another's sets. With 42 the key is "fp:temp:{zset}:<t>:42". The caller has to delete it.
    int64_t n = 0;
    int rc = zv_db_incr(ctx, mstore_counter_key(t).c_str(), nullptr, &n);
    if (rc == 0)
        *k = key("fp:temp:{zset}", {t, itext(n)});
    return rc;
}

// The union of a subject family as a temporary key ("" when empty).
int union_keys(zv_db_ctx_t *ctx, const char *t, const char *prefix,
               const ovra_db_fp_access_id_t *id, std::string *out) {
    // |prefix| picks the family: permission ids for the level resolutions, file ids for the yes or
    // no checks. Subjects without a node are left out, and an empty |*out| means there is nothing
    // to look up or delete.
    out->clear();
    std::vector<std::string> keys;
    for (const Subject &s : subjects_of(id)) {
        Text ugnid;
        int rc = read_ugnid(ctx, t, s.id.c_str(), s.type, ugnid);
        if (rc != 0)
            return rc;
        if (!ugnid.absent())
            keys.push_back(key(prefix, {t, ugnid.get()}));
    }
    if (keys.empty())
        return 0;
    std::string k;
    int rc = temp_key(ctx, t, &k);
    if (rc != 0)
        return rc;
    // These pointers refer to the strings in |keys|, which must not change until the union is
    // stored.
    std::vector<const char *> names;
    for (const auto &x : keys)
        names.push_back(x.c_str());
    uint64_t size = 0;
    // MIN keeps the score a real id where a sum would make up a new one. If subjects 3 and 7 both
    // hold file 12, its score is 3, and recursive_access can turn that back into a subject node.
    if ((rc = zv_db_zset_aunionstore(ctx, k.c_str(), names.data(), names.size(),
                                     ZV_DB_AGGREGATE_MIN, &size)) != 0)
        return rc;
    if (size > 0)
        *out = k;
    return 0;
}

// The permissions among |unioned| that are set on |file|.
int perms_on(zv_db_ctx_t *ctx, const char *t, const std::string &unioned,
             const std::string &scratch, const std::string &file, Texts &pnids) {
    // Members in both sets are permissions that belong to one of the subjects and are set on this
    // file. The store replaces what |scratch| held, so one scratch key serves a whole walk.
    const char *keys[] = {unioned.c_str(), nullptr};
    const std::string fp = file_perms_key(t, file);
    keys[1] = fp.c_str();
    int rc = zv_db_zset_ainterstore(ctx, scratch.c_str(), keys, 2, ZV_DB_AGGREGATE_MIN, nullptr);
    if (rc == 0)
        rc = sorted_members(ctx, scratch, pnids);
    return rc;
}

// The parent of an entry ("" at the top).
int parent_of(zv_db_ctx_t *ctx, const char *t, const std::string &id, std::string *parent) {
    Text p;
    // The callers pass the same string as |id| and |*parent|, so the key has to be built from |id|
    // before the parent is written.
    int rc = zv_db_hash_get(ctx, summary_key(t, id).c_str(), "parent_nid", p.out());
    if (rc == 0)
        *parent = p.absent() ? std::string() : std::string(p.get());
    return rc;
}

// One more step of a folder walk; ELOOP on a cycle or a walk too deep.
int visit(std::vector<std::string> &walked, std::set<std::string> &seen, const std::string &id,
          const char *file) {
    // Parent links are stored data and could lead back to a folder already seen. With 20 under 12
    // and 12 under 20, the third step finds 20 in |seen| and the walk ends with ELOOP instead of
    // running on.
    if (walked.size() >= OVRA_DB_FP_WALK_MAX || !seen.insert(id).second) {
        zv_err("ovra_db_fp: the folders above fnid='%s' form a cycle or nest deeper than %d", file,
               OVRA_DB_FP_WALK_MAX);
        return ELOOP;
    }
    walked.push_back(id);
    return 0;
}

// Adds the walked files to a subject's file set.
int remember(zv_db_ctx_t *ctx, const char *t, const std::string &ugnid,
             const std::vector<std::string> &walked) {
    // After a walk 20, 12, 5 that found a permission of subject 7 on 5, all three get score 7 in
    // that subject's file set. A later check on 20 then succeeds at its first lookup, without
    // climbing.
    std::vector<const char *> members;
    for (const auto &w : walked)
        members.push_back(w.c_str());
    std::vector<double> scores(members.size(), number(ugnid));
    return zv_db_zset_amadd(ctx, subject_files_key(t, ugnid).c_str(), scores.data(), members.data(),
                            members.size());
}

// Starts from the global level and climbs from |file| to the top, raising the level with each
// granting permission on the way. If the user has view on 12 and a group has edit on its parent 5,
// a file in 12 reaches view at 12 and edit at 5.
int recursive_level(zv_db_ctx_t *ctx, const char *t, const char *file,
                    const ovra_db_fp_access_id_t *id, int *level, std::vector<Subject> &subjects,
                    std::vector<int> *elements) {
    int rc = global_level(ctx, t, id, subjects, elements, level);
    // Without a file only the global level is asked for. With edit already reached, the walk and
    // its temporary keys are spared.
    if (rc != 0 || !file || (*level == kEdit && all_edit(elements)))
        return rc;
    std::string unioned;
    if ((rc = union_keys(ctx, t, "perm:ugnid:pnid:{zset}", id, &unioned)) != 0 || unioned.empty())
        return rc;
    std::string scratch;
    std::vector<std::string> walked;
    std::set<std::string> seen;
    rc = temp_key(ctx, t, &scratch);
    std::string cur = file;
    bool done = false;
    // An empty id means the top was passed. Finding view does not end the walk, because a folder
    // further up may still grant edit.
    while (rc == 0 && !done && !cur.empty()) {
        if ((rc = visit(walked, seen, cur, file)) != 0)
            break;
        Texts pnids;
        if ((rc = perms_on(ctx, t, unioned, scratch, cur, pnids)) != 0)
            break;
        for (size_t i = 0; i < pnids.size() && !done; ++i) {
            Texts v;
            if (!pnids[i])
                continue;
            if ((rc = hmget(ctx, record_key(t, pnids[i]),
                            {"access_level", "access_nid", "access_id", "access_type"}, v)) != 0)
                break;
            const int l = level_of(v[0]);
            if (!granting(l))
                continue;
            *level = std::max(*level, l);
            // |walked| runs from the file up to the entry holding this permission, so exactly the
            // entries at or below the grant are added to the file set of the subject that owns it.
            if (v[1] && (rc = remember(ctx, t, v[1], walked)) != 0)
                break;
            if (elements && v[2]) {
                const int type = ovra_db_fp_get_access_type_from_str(v[3]);
                // Type and id must both match, since a user and a group may share an id text. The
                // loop does not stop at the first match, so a group listed twice gets the level in
                // both slots.
                for (size_t s = 0; s < subjects.size(); ++s)
                    if (subjects[s].type == type && subjects[s].id == v[2])
                        (*elements)[s] = std::max((*elements)[s], l);
            }
            done = *level == kEdit && all_edit(elements);
        }
        // |cur| moves up only after all permissions on this entry were read, and not when a
        // command failed or the answer is final.
        if (rc == 0 && !done)
            rc = parent_of(ctx, t, cur, &cur);
    }
    // Errors inside the loop break out of it rather than return, so the temporary keys are deleted
    // on those paths too. The results of the deletes are ignored to keep |rc|.
    zv_db_delete(ctx, unioned.c_str());
    if (!scratch.empty())
        zv_db_delete(ctx, scratch.c_str());
    return rc;
}

int recursive_access(zv_db_ctx_t *ctx, const char *t, const char *file,
                     const ovra_db_fp_access_id_t *id, int *flag, std::string &unioned) {
    int rc = ovra_db_fp_get_global_access(ctx, t, id, flag);
    if (rc != 0 || *flag)
        return rc;
    // A union handed in from an earlier call is used again, which saves building it for each file
    // of a listing.
    if (unioned.empty() &&
        ((rc = union_keys(ctx, t, "perm:ugnid:fnid:{zset}", id, &unioned)) != 0 || unioned.empty()))
        return rc;
    std::vector<std::string> walked;
    std::set<std::string> seen;
    std::string cur = file;
    while (!cur.empty()) {
        if ((rc = visit(walked, seen, cur, file)) != 0)
            return rc;
        // Membership alone answers the question, since subjects' file sets take in only entries
        // reached by a granting permission. No permission record is read on this path.
        double score = 0;
        int found = 0;
        if ((rc = zv_db_zset_score(ctx, unioned.c_str(), cur.c_str(), &score, &found)) != 0)
            return rc;
        if (found) {
            *flag = 1;
            // The score is the ugnid of a subject that holds the entry, so the walked entries go
            // into that subject's set.
            return remember(ctx, t, id_text(score), walked);
        }
        if ((rc = parent_of(ctx, t, cur, &cur)) != 0)
            return rc;
    }
    return 0;
}

} // namespace

extern "C" {

// Frees what the record points to, not the record itself, and resets it to empty. The ids and the
// array must therefore come from malloc or its relatives.
void ovra_db_fp_free_access_id(ovra_db_fp_access_id_t *id) {
    if (!id)
        return;
    free(id->user_id);
    for (uint64_t i = 0; id->group_ids && i < id->group_count; ++i)
        free(id->group_ids[i]);
    free(id->group_ids);
    *id = ovra_db_fp_access_id_t{};
}

void ovra_db_fp_free_inherited_perms(ovra_db_fp_inherited_perm_t **perms, size_t count) {
    if (!perms || !*perms)
        return;
    for (size_t i = 0; i < count; ++i)
        free((*perms)[i].id);
    free(*perms);
    *perms = nullptr;
}

int ovra_db_fp_usergroup_exists(zv_db_ctx_t *ctx, const char *t, const char *subject, int type,
                                char **ugnid) {
    if (!ctx || !t || !subject || !ugnid || !valid_type(type))
        return EINVAL;
    *ugnid = nullptr;
    return guarded([&] {
        Text v;
        int rc = read_ugnid(ctx, t, subject, type, v);
        if (rc == 0)
            *ugnid = v.release();
        return rc;
    });
}

int ovra_db_fp_get_ugnid(zv_db_ctx_t *ctx, const char *t, const char *subject, int type,
                         char **ugnid) {
    if (!ctx || !t || !subject || !ugnid || !valid_type(type))
        return EINVAL;
    *ugnid = nullptr;
    return guarded([&] {
        std::string id;
        int rc = get_ugnid(ctx, t, subject, type, &id);
        return rc != 0 ? rc : hand(id, ugnid);
    });
}

int ovra_db_fp_delete_usergroup(zv_db_ctx_t *ctx, const char *t, const char *subject, int type) {
    if (!ctx || !t || !subject || !valid_type(type))
        return EINVAL;
    return guarded([&] {
        Text ugnid;
        int rc = read_ugnid(ctx, t, subject, type, ugnid);
        if (rc != 0)
            return rc;
        if (ugnid.null() || !*ugnid.get())
            return EINVAL;
        // The id is copied because it names the keys of all later steps.
        const std::string u = ugnid.get();
        if ((rc = zv_db_delete(ctx, subject_key(t, subject, type).c_str())) != 0 ||
            (rc = zv_db_zset_remove(ctx, key("perm:ugnid:{zset}", {t}).c_str(), u.c_str())) != 0)
            return rc;
        const std::string perms = subject_perms_key(t, u);
        // The list is read in full before the loop, since each ovra_db_fp_destroy_permission takes
        // its member out of this same set. It works from the record's own ugnid, so the subject
        // key deleted above is not missed.
        Texts pnids;
        if ((rc = sorted_members(ctx, perms, pnids)) != 0)
            return rc;
        for (size_t i = 0; i < pnids.size(); ++i)
            if (pnids[i])
                ovra_db_fp_destroy_permission(ctx, t, pnids[i]);
        // Both sets are deleted after the loop because destroying a permission rebuilds the
        // subject's file set.
        if ((rc = zv_db_delete(ctx, perms.c_str())) != 0)
            return rc;
        return zv_db_delete(ctx, subject_files_key(t, u).c_str());
    });
}

int ovra_db_fp_pnid_exists(zv_db_ctx_t *ctx, const char *t, const char *pnid, int *exists) {
    if (!ctx || !t || !pnid || !exists)
        return EINVAL;
    return guarded([&] {
        double score = 0;
        int found = 0;
        // Asks the tenant's set, which get_pnid fills before ovra_db_fp_create_permission writes
        // the record. An id can thus exist for a moment without a record.
        int rc = zv_db_zset_score(ctx, pnids_key(t).c_str(), pnid, &score, &found);
        if (rc == 0)
            *exists = found ? 1 : 0;
        return rc;
    });
}

int ovra_db_fp_permission_exists(zv_db_ctx_t *ctx, const char *t, const char *file,
                                 const char *subject, int type, char **pnid, char **ugnid) {
    if (!ctx || !t || !file || !subject || !valid_type(type))
        return EINVAL;
    if (pnid)
        *pnid = nullptr;
    if (ugnid)
        *ugnid = nullptr;
    return guarded([&] {
        Text u, p;
        int rc = read_ugnid(ctx, t, subject, type, u);
        // An unknown subject has no permission. That is an answer and not an error, so 0 is
        // returned with both outputs NULL.
        if (rc != 0 || u.null() || !*u.get())
            return rc;
        if ((rc = zv_db_get(ctx, lookup_key(t, file, u.get()).c_str(), p.out())) != 0)
            return rc;
        if (pnid)
            *pnid = p.release();
        if (ugnid)
            *ugnid = u.release();
        return 0;
    });
}

int ovra_db_fp_get_pnid(zv_db_ctx_t *ctx, const char *t, const char *file, const char *subject,
                        int type, char **pnid, char **ugnid) {
    if (!ctx || !t || !file || !subject || !valid_type(type))
        return EINVAL;
    if (pnid)
        *pnid = nullptr;
    if (ugnid)
        *ugnid = nullptr;
    return guarded([&] {
        std::string p, u;
        int rc = get_pnid(ctx, t, file, subject, type, &p, &u);
        if (rc != 0 || (rc = hand(p, pnid)) != 0)
            return rc;
        // If the second text cannot be handed out, the first is taken back, so a failure leaves
        // the caller nothing to free.
        if ((rc = hand(u, ugnid)) != 0 && pnid) {
            free(*pnid);
            *pnid = nullptr;
        }
        return rc;
    });
}

int ovra_db_fp_create_permission(zv_db_ctx_t *ctx, const char *t, const char *file,
                                 const char *subject, int type, int level, const char *tags,
                                 const char *creator, char **pnid, char **ugnid) {
    if (!ctx || !t || !file || !subject || !creator || !valid_type(type) || level < kNone ||
        level > kEdit)
        return EINVAL;
    if (pnid)
        *pnid = nullptr;
    if (ugnid)
        *ugnid = nullptr;
    return guarded([&] {
        std::string p, u;
        int rc = get_pnid(ctx, t, file, subject, type, &p, &u);
        if (rc != 0 ||
            (rc = zv_db_zset_add(ctx, creator_key(t, creator).c_str(), p.c_str(), number(p))) != 0)
            return rc;
        const std::string now = itext(now_sec());
        // Names and values are paired by position, and the count 11 in the call below must follow
        // any change to the two lists.
        const char *fields[] = {"id",          "file_id",         "access_nid",     "access_id",
                                "access_type", "access_level",    "tags",           "created_by",
                                "created_at",  "last_updated_by", "last_updated_at"};
        const char *values[] = {p.c_str(),
                                file,
                                u.c_str(),
                                subject,
                                ovra_db_fp_get_access_type_str(type),
                                ovra_db_fp_get_access_level_str(level),
                                zv_db_null_proof(tags),
                                creator,
                                now.c_str(),
                                creator,
                                now.c_str()};
        if ((rc = zv_db_hash_amset(ctx, record_key(t, p).c_str(), fields, values, 11)) != 0)
            return rc;
        // Only granting permissions enter the subject's file set; a level that
        // grants nothing must not answer yes in the quick checks.
        rc = granting(level) ? zv_db_zset_add(ctx, subject_files_key(t, u).c_str(), file, number(u))
                             : rebuild_subject_files(ctx, t, u);
        if (rc != 0 || (rc = hand(p, pnid)) != 0)
            return rc;
        return hand(u, ugnid);
    });
}

int ovra_db_fp_read_permission(zv_db_ctx_t *ctx, const char *t, const char *pnid, char **file,
                               char **ugnid, char **subject, int *type, int *level, char **tags,
                               char **creator, uint64_t *created_at, char **updater,
                               uint64_t *updated_at) {
    if (!ctx || !t || !pnid)
        return EINVAL;
    // Only the text outputs are cleared in advance; type, level and the times keep the caller's
    // values when the read fails.
    for (char **o : {file, ugnid, subject, tags, creator, updater})
        if (o)
            *o = nullptr;
    return guarded([&] {
        Texts v;
        int rc = hmget(ctx, record_key(t, pnid),
                       {"file_id", "access_nid", "access_id", "access_type", "access_level", "tags",
                        "created_by", "created_at", "last_updated_by", "last_updated_at"},
                       v);
        if (rc != 0)
            return rc;
        if (!zv_db_check_values_soft(v.data(), v.size()))
            return EINVAL;
        if (type)
            *type = ovra_db_fp_get_access_type_from_str(v[3]);
        if (level)
            *level = level_of(v[4]);
        if (created_at)
            *created_at = v[7] ? strtoull(v[7], nullptr, 10) : 0;
        if (updated_at)
            *updated_at = v[9] ? strtoull(v[9], nullptr, 10) : 0;
        // The index is the field's place in the hmget list above, so reordering that list means
        // changing these numbers and the direct uses of |v|.
        const struct {
            char **out;
            size_t index;
        } texts[] = {{file, 0}, {ugnid, 1}, {subject, 2}, {tags, 5}, {creator, 6}, {updater, 8}};
        for (const auto &x : texts)
            if (x.out && v[x.index] && !(*x.out = dup(v[x.index])))
                return ENOMEM;
        return 0;
    });
}

int ovra_db_fp_update_permission(zv_db_ctx_t *ctx, const char *t, const char *pnid, int level,
                                 const char *tags, const char *updater) {
    if (!ctx || !t || !pnid || !updater || level < kNone || level > kEdit)
        return EINVAL;
    return guarded([&] {
        const std::string record = record_key(t, pnid);
        Texts v;
        // The record is read first because the subject's node and the file are needed to correct
        // the file set afterwards.
        int rc = hmget(ctx, record, {"access_nid", "file_id"}, v);
        if (rc != 0)
            return rc;
        // Without this check, writing to an unknown id would create a record of just four fields,
        // with no file and no subject.
        if (!v[0] || !v[1])
            return EINVAL;
        const std::string now = itext(now_sec());
        const char *fields[] = {"access_level", "tags", "last_updated_by", "last_updated_at"};
        const char *values[] = {ovra_db_fp_get_access_level_str(level), zv_db_null_proof(tags),
                                updater, now.c_str()};
        if ((rc = zv_db_hash_amset(ctx, record.c_str(), fields, values, 4)) != 0)
            return rc;
        return granting(level)
                   ? zv_db_zset_add(ctx, subject_files_key(t, v[0]).c_str(), v[1], number(v[0]))
                   : rebuild_subject_files(ctx, t, v[0]);
    });
}

int ovra_db_fp_destroy_permission(zv_db_ctx_t *ctx, const char *t, const char *pnid) {
    if (!ctx || !t || !pnid)
        return EINVAL;
    return guarded([&] {
        const std::string record = record_key(t, pnid);
        Texts v;
        // These three fields name the other keys the permission is listed under, so they have to
        // be read before the record is deleted.
        int rc = hmget(ctx, record, {"file_id", "access_nid", "created_by"}, v);
        if (rc != 0)
            return rc;
        if (!v[0] || !v[1] || !v[2])
            return EINVAL;
        // This is the last step whose failure is returned. Once the record is gone the permission
        // grants nothing, and the clean-up after it ignores its errors.
        if ((rc = zv_db_delete(ctx, record.c_str())) != 0)
            return rc;
        const std::string file = v[0], ugnid = v[1], creator = v[2];
        zv_db_delete(ctx, lookup_key(t, file, ugnid).c_str());
        for (const std::string &set : {pnids_key(t), file_perms_key(t, file),
                                       subject_perms_key(t, ugnid), creator_key(t, creator)})
            zv_db_zset_remove(ctx, set.c_str(), pnid);
        // Runs after the permission has left the subject's list, so the new file set no longer
        // counts it or the entries cached through it.
        rebuild_subject_files(ctx, t, ugnid);
        return 0;
    });
}

int ovra_db_fp_union_ug_keys(zv_db_ctx_t *ctx, const char *t, const char *prefix,
                             const ovra_db_fp_access_id_t *id, char *k, size_t size) {
    if (!ctx || !t || !prefix || !id || !k || size == 0)
        return EINVAL;
    k[0] = '\0';
    return guarded([&] {
        std::string out;
        int rc = union_keys(ctx, t, prefix, id, &out);
        if (rc != 0)
            return rc;
        // A key name that does not fit is useless to the caller, who could not delete the set
        // either, so it is deleted here. On success the caller takes over the key.
        if (zv_str_ncpy(k, out.c_str(), size) != 0) {
            zv_db_delete(ctx, out.c_str());
            k[0] = '\0';
            return static_cast<int>(EBUFFER);
        }
        return 0;
    });
}

int ovra_db_fp_get_access_level(zv_db_ctx_t *ctx, const char *t, const char *pnid, int *level) {
    if (!ctx || !t || !pnid || !level)
        return EINVAL;
    *level = kNone;
    return guarded([&] {
        Text v;
        int rc = zv_db_hash_get(ctx, record_key(t, pnid).c_str(), "access_level", v.out());
        if (rc == 0)
            *level = level_of(v.get());
        return rc;
    });
}

int ovra_db_fp_get_access(zv_db_ctx_t *ctx, const char *t, const char *pnid, int *flag) {
    if (!flag)
        return EINVAL;
    *flag = 0;
    int level = 0;
    int rc = ovra_db_fp_get_access_level(ctx, t, pnid, &level);
    if (rc == 0)
        *flag = granting(level) ? 1 : 0;
    return rc;
}

int ovra_db_fp_get_global_access(zv_db_ctx_t *ctx, const char *t, const ovra_db_fp_access_id_t *id,
                                 int *flag) {
    if (!ctx || !t || !id || !flag)
        return EINVAL;
    *flag = 0;
    // An admin is answered before any lookup in the key-value server.
    if (id->admin) {
        *flag = 1;
        return 0;
    }
    return guarded([&] {
        for (const Subject &s : subjects_of(id)) {
            int level = 0;
            bool has = false;
            int rc = subject_level(ctx, t, OVRA_DB_FP_ROOT_FNID, s, &level, &has);
            if (rc != 0)
                return rc;
            // The first granting subject settles the yes or no answer, so the others are not read.
            if (has && granting(level)) {
                *flag = 1;
                return 0;
            }
        }
        return 0;
    });
}

int ovra_db_fp_get_global_access_level(zv_db_ctx_t *ctx, const char *t,
                                       const ovra_db_fp_access_id_t *id, int *level) {
    if (!ctx || !t || !id || !level)
        return EINVAL;
    *level = kNone;
    return guarded([&] { return global_level(ctx, t, id, subjects_of(id), nullptr, level); });
}

// Looks at the root permissions and then at the file itself, without climbing. A grant on a folder
// above shows up here only if an earlier recursive check has stored the file in the subject's set.
int ovra_db_fp_get_access_for_file(zv_db_ctx_t *ctx, const char *t, const char *file,
                                   const ovra_db_fp_access_id_t *id, int *flag) {
    if (!ctx || !t || !file || !id || !flag)
        return EINVAL;
    *flag = 0;
    return guarded([&] {
        int rc = ovra_db_fp_get_global_access(ctx, t, id, flag);
        if (rc != 0 || *flag)
            return rc;
        std::string unioned;
        if ((rc = union_keys(ctx, t, "perm:ugnid:fnid:{zset}", id, &unioned)) != 0 ||
            unioned.empty())
            return rc;
        double score = 0;
        int found = 0;
        rc = zv_db_zset_score(ctx, unioned.c_str(), file, &score, &found);
        if (rc == 0)
            *flag = found ? 1 : 0;
        // The union was built for this one call and is deleted whether or not the lookup worked.
        zv_db_delete(ctx, unioned.c_str());
        return rc;
    });
}

// Takes the strongest of the root permissions and those set directly on |file|: a user's view and
// a group's edit give edit. Folders above are left to the recursive variants.
int ovra_db_fp_get_access_level_for_file(zv_db_ctx_t *ctx, const char *t, const char *file,
                                         const ovra_db_fp_access_id_t *id, int *level) {
    if (!ctx || !t || !file || !id || !level)
        return EINVAL;
    *level = kNone;
    return guarded([&] {
        int rc = global_level(ctx, t, id, subjects_of(id), nullptr, level);
        if (rc != 0 || *level == kEdit)
            return rc;
        std::string unioned, scratch;
        if ((rc = union_keys(ctx, t, "perm:ugnid:pnid:{zset}", id, &unioned)) != 0 ||
            unioned.empty())
            return rc;
        Texts pnids;
        if ((rc = temp_key(ctx, t, &scratch)) == 0)
            rc = perms_on(ctx, t, unioned, scratch, file, pnids);
        // Ends at the first edit, since nothing can exceed it, or at the first failed read.
        for (size_t i = 0; rc == 0 && i < pnids.size() && *level != kEdit; ++i) {
            int l = 0;
            if (pnids[i] && (rc = ovra_db_fp_get_access_level(ctx, t, pnids[i], &l)) == 0 &&
                granting(l))
                *level = std::max(*level, l);
        }
        zv_db_delete(ctx, unioned.c_str());
        if (!scratch.empty())
            zv_db_delete(ctx, scratch.c_str());
        return rc;
    });
}

int ovra_db_fp_get_recursive_access_for_file(zv_db_ctx_t *ctx, const char *t, const char *file,
                                             const ovra_db_fp_access_id_t *id, int *flag,
                                             char *union_key) {
    if (!ctx || !t || !file || !id || !flag)
        return EINVAL;
    *flag = 0;
    // |union_key| carries the union from call to call. It must be "" before the first call and
    // have OVRA_DB_FP_TEMP_KEY_SIZE bytes. After the last successful call the caller has to delete
    // the key it names.
    std::string unioned = union_key ? union_key : "";
    int rc = guarded([&] { return recursive_access(ctx, t, file, id, flag, unioned); });
    if (rc == 0 && union_key) {
        if (zv_str_ncpy(union_key, unioned.c_str(), OVRA_DB_FP_TEMP_KEY_SIZE) == 0)
            return 0;
        rc = EBUFFER;
    }
    // Reached after an error, when the name did not fit, or when no buffer was given. Nobody could
    // use the key again, so it goes, and the buffer is emptied so that the next call builds a new
    // one.
    if (!unioned.empty())
        zv_db_delete(ctx, unioned.c_str());
    if (union_key)
        union_key[0] = '\0';
    return rc;
}

int ovra_db_fp_get_recursive_access_level_for_file(zv_db_ctx_t *ctx, const char *t,
                                                   const char *file,
                                                   const ovra_db_fp_access_id_t *id, int *level) {
    return ovra_db_fp_get_recursive_access_level_for_file_with_inherited(ctx, t, file, id, level,
                                                                         nullptr, nullptr);
}

int ovra_db_fp_get_recursive_access_level_for_file_with_inherited(
    zv_db_ctx_t *ctx, const char *t, const char *file, const ovra_db_fp_access_id_t *id, int *level,
    ovra_db_fp_inherited_perm_t **perms, size_t *count) {
    if (!ctx || !t || !id || !level)
        return EINVAL;
    *level = kNone;
    if (perms)
        *perms = nullptr;
    if (count)
        *count = 0;
    // The list is built only when both outputs are given, as its length would otherwise be lost.
    // Without it the walk may stop at the first edit.
    const bool want = perms && count;
    // Declared outside the guarded call because the output list is built from them after it.
    std::vector<Subject> subjects;
    std::vector<int> elements;
    int rc = guarded([&] {
        subjects = subjects_of(id);
        elements.assign(subjects.size(), 0);
        return recursive_level(ctx, t, file, id, level, subjects, want ? &elements : nullptr);
    });
    if (!want || subjects.empty())
        return rc;
    // The list is handed out even when |rc| is an error, holding the levels gathered up to then,
    // so the caller has to free it in that case too.
    auto *out = static_cast<ovra_db_fp_inherited_perm_t *>(
        calloc(subjects.size(), sizeof(ovra_db_fp_inherited_perm_t)));
    if (!out)
        return rc != 0 ? rc : ENOMEM;
    for (size_t i = 0; i < subjects.size(); ++i) {
        out[i].id = dup(subjects[i].id);
        out[i].type = subjects[i].type;
        out[i].level = elements[i];
        if (!out[i].id) {
            // Entry |i| has no id, so just the |i| entries before it are released along with the
            // array.
            ovra_db_fp_free_inherited_perms(&out, i);
            return rc != 0 ? rc : ENOMEM;
        }
    }
    *perms = out;
    *count = subjects.size();
    return rc;
}

} // extern "C"

/*
 * ovra_db_fp.cpp - the file database: schema, enumerations, ids,
 * summaries, paths, records, renames and deletion.
 */
#include "ovra_db_fp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ovra_db_fp_cache.h"
#include "ovra_db_fp_counts.h"
#include "ovra_db_fp_internal.h"
#include "ovra_db_fp_link.h"
#include "uac_cache.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_script.h"
#include "zv_db_zset.h"
#include "zv_log.h"
#include "zv_path_legal.h"

using namespace ovradb;
using namespace ovradb::fp;

namespace {

// The four tables are indexed directly by the enumeration codes of ovra_db_fp.h, so their order
// must follow the enums. The file type names are also the texts stored in the summary hash, so
// changing one makes existing entries unreadable by from_name.
const char *const kFileTypes[] = {"(NULL)", "file", "folder", "link"};
const char *const kRcTypes[] = {"(NULL)", "calculate", "invalidate"};
const char *const kAccessTypes[] = {"(NULL)", "user", "group"};
const char *const kAccessLevels[] = {"(NULL)", "none", "view", "edit"};

// The code of |text| among |names| from index |from| on; 0 (logged) when unknown.
int from_name(const char *text, const char *const *names, int count, int from, const char *what) {
    // A NULL text means that no value is stored, which is normal, so it gives 0 without a log
    // line.
    if (!text)
        return 0;
    // The search starts at |from|, so names below it count as unknown. With |from| 1 the stored
    // text "(NULL)" gives 0 and is logged like any other bad name.
    for (int i = from; i < count; ++i)
        if (strcmp(text, names[i]) == 0)
            return i;
    zv_err("Invalid %s('%s').", what, text);
    return 0;
}

// Removes one entry from a listing cache of either kind; other kinds are refused.
constexpr const char *kCacheRemoveScript =
    "local t = redis.call('TYPE', KEYS[1]).ok\n"
    "if t == 'zset' then return redis.call('ZREM', KEYS[1], ARGV[1]) end\n"
    "if t == 'list' then return redis.call('LREM', KEYS[1], 0, ARGV[1]) end\n"
    "if t == 'none' then return 0 end\n"
    "return redis.error_reply('Cache has invalid type')\n";

// Version 1 kept recursive counts in a layout that version 2 recomputes.
int step_1_to_2(zv_db_ctx_t *ctx, unsigned) {
    // The loop stops at the first prefix that fails and hands that error back, leaving the
    // remaining prefixes in place. Prefixes already cleared are simply empty if the step is run
    // again.
    for (const char *prefix : {"file:rcnid", "fcs", "fpc", "ffc"}) {
        int rc = ovra_db_delete_prefix(ctx, prefix, nullptr, nullptr);
        if (rc != 0)
            return rc;
    }
    return 0;
}

const SchemaSpec kSpec = {"ovra_db_fp", "fp:ver:str", -1,     nullptr, OVRA_DB_FP_VERSION, 2,
                          true,         step_1_to_2,  nullptr};

// Applies the name rules, then has zset_id look up or draw the id in the parent's name set. The
// normalised name is the member, so "docs/" and "docs" under one parent share an id.
int get_fnid(zv_db_ctx_t *ctx, const char *t, const char *parent, const char *name,
             std::string *id) {
    std::string n;
    int rc = name_rules(parent, name, &n);
    if (rc != 0)
        return rc;
    // The root has no parent id, so its name "/" is kept in the set of the pseudo parent "0". Real
    // ids start at 1, so no folder's own set can collide with it.
    const std::string p = no_id(parent) ? "0" : parent;
    return zset_id(ctx, files_key(t, p), n, fnid_counter_key(t), fnid_set_key(t), id);
}

// Writes the summary hash first, then the sorting name, then the parent's live caches. The cache
// step reads the entry back from the database, so it must come last. An error at any step returns
// at once and leaves the earlier writes in place.
int set_summary(zv_db_ctx_t *ctx, const char *t, const char *id, const char *parent,
                const char *name, uint64_t size, int type, int64_t mtime, const char *target_nid,
                const char *target_node_nid, int update_caches) {
    std::string n;
    int rc = name_rules(parent, name, &n);
    if (rc != 0)
        return rc;
    const std::string size_text = type == OVRA_DB_FP_FILE_TYPE_FOLDER ? "0" : utext(size);
    const std::string mtime_text = itext(mtime);
    // The two arrays run in parallel: each value belongs to the field at the same position, and
    // the count 7 passed below must change with them.
    const char *fields[] = {"parent_nid", "filename",   "size",           "type",
                            "mtime",      "target_nid", "target_node_nid"};
    // For the root the parent is stored as the text "(NULL)", not left out. build_path depends on
    // that: the text ends its walk, while a missing field means a broken or absent summary.
    const char *values[] = {zv_db_null_proof(no_id(parent) ? nullptr : parent),
                            n.c_str(),
                            size_text.c_str(),
                            ovra_db_fp_get_file_type_str(type),
                            mtime_text.c_str(),
                            zv_db_null_proof(target_nid),
                            zv_db_null_proof(target_node_nid)};
    if ((rc = zv_db_hash_amset(ctx, summary_key(t, id).c_str(), fields, values, 7)) != 0)
        return rc;
    const std::string shown = display_name(n, type);
    if ((rc = zv_db_set(ctx, sort_name_key(t, id).c_str(), shown.c_str())) != 0)
        return rc;
    // The root is in no folder's listing, so there is no cache to update even when the caller asks
    // for it.
    if (!update_caches || no_id(parent))
        return 0;
    Texts caches;
    // Ends here both on an error and when the folder has no live cache. In the second case rc is
    // 0, and the cost of rebuilding the full record is avoided.
    if ((rc = ovra_db_fp_get_file_caches(ctx, t, parent, caches.out(), caches.count())) != 0 ||
        caches.size() == 0)
        return rc;
    // The caches take a complete record including the path, which the arguments do not hold, so it
    // is read back from the summary just written.
    ovra_db_fp_file_t rec{};
    if ((rc = ovra_db_fp_get_file_from_fnid(ctx, t, id, &rec)) != 0)
        return rc;
    // The first failing cache ends the loop, but control still reaches the free below, so the
    // record is released on both outcomes.
    for (size_t i = 0; rc == 0 && i < caches.size(); ++i)
        if (caches[i])
            rc = ovra_db_fp_add_file_to_file_cache(ctx, t, parent, caches[i], &rec);
    ovra_db_fp_free_file(&rec);
    return rc;
}

// Fetches the seven fields in a fixed order that callers index by number: 0 parent_nid, 1
// filename, 2 size, 3 type, 4 mtime, 5 target_nid, 6 target_node_nid. A new field belongs at the
// end, or every index must move.
int read_summary(zv_db_ctx_t *ctx, const char *t, const char *id, Texts &v, bool *present) {
    int rc = hmget(
        ctx, summary_key(t, id),
        {"parent_nid", "filename", "size", "type", "mtime", "target_nid", "target_node_nid"}, v);
    *present = rc == 0 && zv_db_check_values_soft(v.data(), v.size()) && v.size() > 0;
    return rc;
}

// Builds the path of |id| (see ovra_db_fp_get_file_path); |*found| false for no path.
int build_path(zv_db_ctx_t *ctx, const char *t, const std::string &id, std::string *path,
               bool *found) {
    *found = false;
    // Names are gathered from the entry upwards and joined in reverse. With 7 = "b" in 3, 3 = "a"
    // in 1 and 1 the root, the list is "b", "a" and the path grows from "/" to "/a" to "/a/b".
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::string cur = id;
    for (size_t depth = 0;; ++depth) {
        // An id met twice means a cycle. The depth limit also bounds the number of round trips,
        // since each level costs one read of the database.
        if (depth >= 4096 || !seen.insert(cur).second) {
            zv_err("ovra_db_fp: parents of fnid='%s' form a cycle or nest deeper than %d",
                   id.c_str(), 4096);
            return ELOOP;
        }
        Texts v;
        int rc = hmget(ctx, summary_key(t, cur), {"parent_nid", "filename"}, v);
        if (rc != 0)
            return rc;
        // At depth 0 the entry itself has no usable summary, which is reported as 0 with |*found|
        // false. Higher up a parent is named but its summary is missing, so the tree is broken and
        // the result is EINVAL.
        if (!v[0] || !*v[0] || !v[1] || !*v[1])
            return depth == 0 ? 0 : EINVAL;
        // The test stands before the name is collected, so the root's own "/" never enters the
        // list. It is supplied by the starting value of the path instead.
        if (strcmp(v[0], ZV_DB_NULL_TEXT) == 0)
            break;
        names.emplace_back(v[1]);
        cur = v[0];
    }
    std::string p = "/";
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        int rc = join(p, *it, &p);
        if (rc != 0)
            return rc;
    }
    *path = p;
    *found = true;
    return 0;
}

// The type of an entry from its stat record and name.
int entry_type(const zv_stat_t *st, const std::string &name) {
    // The directory test comes first, so a directory whose name looks like that of a link file is
    // still a folder.
    if (st->type == ZV_FILE_TYPE_DIR)
        return OVRA_DB_FP_FILE_TYPE_FOLDER;
    return ovra_db_fp_is_link(name.c_str()) ? OVRA_DB_FP_FILE_TYPE_LINK : OVRA_DB_FP_FILE_TYPE_FILE;
}

// Writes the summary of a refreshed entry and fills the record.
int record_entry(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *t, const std::string &id,
                 const char *parent, const std::string &name, const std::string &path,
                 const zv_stat_t *st, ovra_db_fp_file_t *out) {
    const int type = entry_type(st, name);
    Text node, target;
    int rc;
    // Only links have contents worth reading. For other types both texts stay NULL and are stored
    // and returned as "(NULL)".
    if (type == OVRA_DB_FP_FILE_TYPE_LINK &&
        (rc = ovra_db_fp_read_link(pvcl, path.c_str(), node.out(), target.out())) != 0)
        return rc;
    // A negative size is turned into 0 before the cast, because -1 as an unsigned 64-bit value
    // would become 18446744073709551615.
    const uint64_t size =
        type == OVRA_DB_FP_FILE_TYPE_FOLDER || st->size < 0 ? 0 : static_cast<uint64_t>(st->size);
    if ((rc = set_summary(ctx, t, id.c_str(), parent, name.c_str(), size, type, st->mtime,
                          target.get(), node.get(), 1)) != 0)
        return rc;
    // The record is filled only after the write has succeeded, from the values in hand, so the
    // database is not read again for it.
    return fill_file(out, id, name, path, size, type, st->mtime, zv_db_null_proof(target.get()),
                     zv_db_null_proof(node.get()));
}

// Steps 1 to 5 of deleting one entry; |*path| set when it could be built.
struct Deleted {
    // True once the summary is deleted, even if later clean-up steps fail. delete_tree goes below
    // an entry only when this is set.
    bool ok = false;
    bool has_path = false;
    std::string path;
};

Deleted delete_entry(zv_db_ctx_t *ctx, const char *t, const std::string &id, std::string *digest,
                     int *rc_out) {
    Deleted d;
    Texts v;
    int rc = hmget(ctx, summary_key(t, id), {"parent_nid", "filename"}, v);
    if (rc != 0) {
        *rc_out = rc;
        return d;
    }
    // The parent and the name are copied out now because the summary holding them is deleted
    // below, while the later steps still need both.
    const std::string parent = v[0] ? v[0] : "";
    const std::string filename = v[1] ? v[1] : "";
    std::string path;
    bool found = false;
    // The path also depends on the summary and must be built before it goes. Failing to build it
    // does not stop the deletion; it only means that no recursive-count job can be queued.
    if (build_path(ctx, t, id, &path, &found) == 0 && found) {
        d.has_path = true;
        d.path = path;
    }
    // This is the only write whose failure is reported. If it fails, nothing else of the entry has
    // been touched yet.
    if ((rc = zv_db_delete(ctx, summary_key(t, id).c_str())) != 0) {
        *rc_out = rc;
        return d;
    }
    *rc_out = 0;
    d.ok = true;
    zv_db_delete(ctx, sort_name_key(t, id).c_str());
    zv_db_delete(ctx, caches_key(t, id).c_str());
    zv_db_zset_remove(ctx, fnid_set_key(t).c_str(), id.c_str());
    // The root, and an entry whose summary held no parent, skip this part: there is no parent
    // folder whose names or caches could be cleaned.
    if (!no_id(parent.c_str())) {
        if (!filename.empty())
            zv_db_zset_remove(ctx, files_key(t, parent).c_str(), filename.c_str());
        Texts caches;
        if (ovra_db_fp_get_file_caches(ctx, t, parent.c_str(), caches.out(), caches.count()) == 0 &&
            caches.size() > 0) {
            // The script is loaded on first need and its digest is shared by the whole tree walk.
            // If loading fails the digest stays empty, the loop below does nothing, and the next
            // entry tries again.
            if (digest->empty()) {
                Text sha;
                if (zv_db_script_load(ctx, kCacheRemoveScript, sha.out()) == 0 && !sha.null())
                    *digest = sha.get();
            }
            for (size_t i = 0; i < caches.size() && !digest->empty(); ++i)
                if (caches[i])
                    zv_db_evalsha(ctx, digest->c_str(), nullptr, 1, 1, caches[i], id.c_str());
        }
    }
    // The permission ids are read from the entry's index and destroyed one by one. The index key
    // itself is dropped last, since it is the only list of what has to be destroyed.
    const std::string perms = file_perms_key(t, id);
    Texts pnids;
    if (zv_db_zset_get_by_index(ctx, perms.c_str(), 0, 0, 1, 1, pnids.out(), nullptr,
                                pnids.count()) == 0)
        for (size_t i = 0; i < pnids.size(); ++i)
            if (pnids[i])
                ovra_db_fp_destroy_permission(ctx, t, pnids[i]);
    zv_db_delete(ctx, perms.c_str());
    return d;
}

// Walks the tree with an explicit stack instead of recursion, so deep trees do not use up the call
// stack. An entry is pushed once to be deleted and once more as an |after| frame that finishes it
// when everything below has been handled. For folder 3 holding 5 and 6 the order is 3, 6, 5, then
// the finish of 3.
int delete_tree(zv_db_ctx_t *ctx, const char *t, const std::string &top) {
    struct Frame {
        std::string id;
        bool after;
        Deleted done;
    };
    std::vector<Frame> stack;
    std::set<std::string> seen;
    std::string digest;
    int result = 0;
    stack.push_back({top, false, {}});
    while (!stack.empty()) {
        // The frame is moved out before the pushes below, which can reallocate the vector and
        // would invalidate a reference into it.
        Frame f = std::move(stack.back());
        stack.pop_back();
        const std::string children = files_key(t, f.id);
        // Second visit: the entries below are done, so the name set can go. The path was saved on
        // the first visit, because it can no longer be built now.
        if (f.after) {
            zv_db_delete(ctx, children.c_str());
            // Below the top this is normally false. The parent's summary is already gone when a
            // child is handled, so build_path returns EINVAL for the child. Deleting a folder
            // therefore queues one job, at the path of the folder itself.
            if (f.done.has_path) {
                Text job;
                ovra_db_fp_enqueue_recursive_counts(ctx, t, OVRA_DB_FP_RC_TYPE_INVALIDATE,
                                                    f.done.path.c_str(), job.out());
            }
            continue;
        }
        // A stored tree whose names lead back to an entry already handled is walked once.
        if (!seen.insert(f.id).second)
            continue;
        int rc = 0;
        Deleted d = delete_entry(ctx, t, f.id, &digest, &rc);
        // Only the top entry decides the return value; failures further down do not reach the
        // caller.
        if (f.id == top)
            result = rc;
        // When the summary could not be deleted the entry stays, so its children and its name set
        // are left alone as well.
        if (!d.ok)
            continue;
        Texts names;
        Scores scores;
        const bool listed = zv_db_zset_get_by_index(ctx, children.c_str(), 0, 0, 1, 1, names.out(),
                                                    scores.out(), names.count()) == 0;
        // The stack is last in, first out, so the finishing frame must be pushed before the
        // children to come out after them.
        stack.push_back({f.id, true, d});
        // The scores are the children's ids held as doubles; 42.0 becomes the text "42" used in
        // keys. Ids start at 1, so a score of 0 or less names no entry and is skipped.
        for (size_t i = 0; listed && i < names.size(); ++i)
            if (scores[i] > 0)
                stack.push_back({utext(static_cast<unsigned long long>(scores[i])), false, {}});
    }
    return result;
}

} // namespace

namespace ovradb::fp {

// NULL, an empty text and the stored text "(NULL)" all mean "no parent", so a parent id read from
// a summary can be passed on without being converted first.
bool no_id(const char *id) {
    return !id || !*id || strcmp(id, ZV_DB_NULL_TEXT) == 0;
}

int name_rules(const char *parent, const char *name, std::string *out) {
    if (!name)
        return EINVAL;
    std::string n = name;
    // The size test keeps the root's name "/" whole. Only one slash is dropped: "docs/" becomes
    // "docs", while "docs//" becomes "docs/" and must still pass the test for a legal file name.
    if (n.size() > 1 && n.back() == '/')
        n.pop_back();
    // The length is checked after the slash is dropped, so 2047 characters plus a trailing "/"
    // still pass.
    if (n.size() > OVRA_DB_FP_PATH_MAX)
        return ENAMETOOLONG;
    if (!no_id(parent)) {
        int legal = 0;
        if (vrel_utils_path_is_legal_filename(n.c_str(), &legal) != 0 || !legal)
            return EINVAL;
    } else if (n != "/") {
        return EINVAL;
    }
    *out = n;
    return 0;
}

// Gives the one spelling of a path that the rest of the code works on: "/a/b/" becomes "/a/b" and
// "/" stays. Without this, basename_of would return an empty name for a path with a trailing
// slash. |*out| is written only on success.
int rooted_path(const char *path, std::string *out) {
    if (!path || !*path)
        return EINVAL;
    std::string p = path;
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p.size() > OVRA_DB_FP_PATH_MAX)
        return ENAMETOOLONG;
    int legal = 0;
    if (vrel_utils_path_is_legal_rooted_full_path(p.c_str(), &legal) != 0 || !legal)
        return EINVAL;
    *out = p;
    return 0;
}

// Adds a slash only where one is missing: "/" and "a" give "/a", "/a" and "b" give "/a/b". The
// result is built in a separate string, so |out| may point to |dir| itself, as build_path does.
int join(const std::string &dir, const std::string &name, std::string *out) {
    std::string j = dir;
    if (j.empty() || j.back() != '/')
        j += '/';
    j += name;
    if (j.size() > OVRA_DB_FP_PATH_MAX)
        return ENAMETOOLONG;
    *out = j;
    return 0;
}

// "/a/b" gives "/a" and "/a" gives "/". A text without any slash gives ".", which cannot come up
// for a path that passed rooted_path.
std::string dirname_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "/a/b" gives "b", but "/" gives an empty text, so callers have to deal with the root before
// asking for its name.
std::string basename_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string display_name(const std::string &name, int type) {
    if (type != OVRA_DB_FP_FILE_TYPE_LINK)
        return name;
    char link[OVRA_DB_FP_LINK_PATH_SIZE];
    // If no link path can be derived from the name, the plain file name is used for sorting rather
    // than failing the write.
    if (ovra_db_fp_get_link_path_from_file_path(name.c_str(), link) != 0)
        return name;
    return link;
}

// Builds the copies in a local record and assigns it only when complete, so |*out| is untouched on
// ENOMEM. Whatever |*out| held before is overwritten without being freed, so callers pass a
// cleared record.
int fill_file(ovra_db_fp_file_t *out, const std::string &id, const std::string &name,
              const std::string &path, uint64_t size, int type, int64_t mtime,
              const std::string &target_nid, const std::string &target_node_nid) {
    ovra_db_fp_file_t f{};
    f.id = dup(id);
    f.filename = dup(name);
    f.path = dup(path);
    f.size = size;
    f.type = type;
    f.mtime = mtime;
    f.target_nid = dup(target_nid);
    f.target_node_nid = dup(target_node_nid);
    // The record started zeroed, so the copies that failed are NULL and freeing the half-filled
    // record releases only those that were made.
    if (!f.id || !f.filename || !f.path || !f.target_nid || !f.target_node_nid) {
        ovra_db_fp_free_file(&f);
        return ENOMEM;
    }
    *out = f;
    return 0;
}

// A user without a suffix gets an empty text and 0. EINVAL is kept for a lookup that succeeds but
// delivers no option set.
int resume_suffix(const char *user, std::string *out) {
    zv_uac_user_option_set_t *u = nullptr;
    int rc = zv_get_user_option_set(&u, user);
    if (rc != 0)
        return rc;
    if (!u)
        return EINVAL;
    *out = u->resume_suffix ? u->resume_suffix : "";
    return 0;
}

// Only whole seconds count, and a negative setting is raised to 0, so callers never see a negative
// lifetime.
int cache_ttl(int64_t *seconds) {
    zv_uac_server_option_set_t *s = nullptr;
    int rc = zv_get_server_option_set(&s);
    if (rc != 0)
        return rc;
    if (!s)
        return EINVAL;
    *seconds = s->files_cache_ttl.tv_sec > 0 ? s->files_cache_ttl.tv_sec : 0;
    return 0;
}

} // namespace ovradb::fp

extern "C" {

int ovra_db_fp_open(zv_db_ctx_t **ctx) {
    return ovra_db_open_with_check(ctx, "ovra_db_fp", ZV_DB_TABLE_FP, 0, 0,
                                   ovra_db_fp_check_schema_version, OVRA_DB_FP_VERSION);
}

int ovra_db_fp_close(zv_db_ctx_t **ctx) {
    return ovra_db_close(ctx);
}

int ovra_db_fp_check_schema_version(zv_db_ctx_t *ctx, const char *expected, int migrate) {
    return check_schema(ctx, kSpec, expected, migrate);
}

const char *ovra_db_fp_get_file_type_str(int type) {
    return kFileTypes[type];
}

int ovra_db_fp_get_file_type_from_str(const char *text) {
    return from_name(text, kFileTypes, 4, 1, "file_type");
}

const char *ovra_db_fp_get_rc_type_str(int type) {
    return kRcTypes[type];
}

int ovra_db_fp_get_rc_type_from_str(const char *text) {
    return from_name(text, kRcTypes, 3, 1, "rc_type");
}

const char *ovra_db_fp_get_access_type_str(int type) {
    return kAccessTypes[type];
}

int ovra_db_fp_get_access_type_from_str(const char *text) {
    return from_name(text, kAccessTypes, 3, 1, "access_type");
}

char ovra_db_fp_get_access_type_char(int type) {
    // Code 0 needs its own case, since the first character of "(NULL)" would otherwise put a "("
    // into the result.
    return type == 0 ? 0 : kAccessTypes[type][0];
}

const char *ovra_db_fp_get_access_level_str(int level) {
    return kAccessLevels[level];
}

int ovra_db_fp_get_access_level_from_str(const char *text) {
    // Starting at 2 leaves out "none" as well as "(NULL)": both give 0 and a log line, so a level
    // read from text is either one that grants access or 0.
    return from_name(text, kAccessLevels, 4, 2, "access_level");
}

int ovra_db_fp_fnid_exists(zv_db_ctx_t *ctx, const char *t, const char *id, int *exists) {
    if (!ctx || !t || !id || !exists)
        return EINVAL;
    return guarded([&] {
        double score = 0;
        int found = 0;
        int rc = zv_db_zset_score(ctx, fnid_set_key(t).c_str(), id, &score, &found);
        // |*exists| is written only when the query succeeded; after an error it keeps the caller's
        // value.
        if (rc == 0)
            *exists = found ? 1 : 0;
        return rc;
    });
}

int ovra_db_fp_get_fnid(zv_db_ctx_t *ctx, const char *t, const char *parent, const char *name,
                        char **id) {
    if (!ctx || !t || !id)
        return EINVAL;
    return guarded([&] {
        std::string s;
        int rc = get_fnid(ctx, t, parent, name, &s);
        return rc != 0 ? rc : hand(s, id);
    });
}

// Every component, the last included, is written as a folder of size 0 with the current time as
// mtime, replacing any summary already there. The path must therefore name a folder; given a
// file's path, it would turn that entry into a folder.
int ovra_db_fp_get_fnid_from_file_path_with_set(zv_db_ctx_t *ctx, const char *t, const char *path,
                                                char **id) {
    if (!ctx || !t || !id)
        return EINVAL;
    return guarded([&] {
        std::string p;
        int rc = rooted_path(path, &p);
        if (rc != 0)
            return rc;
        const int64_t now = now_sec();
        std::string cur;
        if ((rc = get_fnid(ctx, t, nullptr, "/", &cur)) != 0 ||
            (rc = set_summary(ctx, t, cur.c_str(), nullptr, "/", 0, OVRA_DB_FP_FILE_TYPE_FOLDER,
                              now, nullptr, nullptr, 0)) != 0)
            return rc;
        // Starts behind the leading slash. For "/a/b" the first part is "a" and the start moves to
        // 3, the second is "b" and the start becomes 4, the length, which ends the loop. For "/"
        // the loop does not run and the root's id is returned.
        size_t start = 1;
        while (start < p.size()) {
            size_t slash = p.find('/', start);
            const std::string part =
                p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            start = slash == std::string::npos ? p.size() : slash + 1;
            std::string next;
            if ((rc = get_fnid(ctx, t, cur.c_str(), part.c_str(), &next)) != 0 ||
                (rc = set_summary(ctx, t, next.c_str(), cur.c_str(), part.c_str(), 0,
                                  OVRA_DB_FP_FILE_TYPE_FOLDER, now, nullptr, nullptr, 0)) != 0)
                return rc;
            // The folder just handled becomes the parent of the next part, so the ids have to be
            // obtained from the root downwards.
            cur = next;
        }
        return hand(cur, id);
    });
}

// Only the folders above the entry go through the variant that writes summaries. A path alone does
// not tell whether its last part is a file, folder or link, so that one gets an id and no summary.
int ovra_db_fp_get_fnid_from_file_path(zv_db_ctx_t *ctx, const char *t, const char *path, char **id,
                                       char **parent) {
    if (!ctx || !t)
        return EINVAL;
    if (id)
        *id = nullptr;
    if (parent)
        *parent = nullptr;
    return guarded([&] {
        std::string p;
        int rc = rooted_path(path, &p);
        if (rc != 0)
            return rc;
        std::string entry;
        // The root is handled apart: it has no parent folder, and basename_of would give it an
        // empty name.
        if (p == "/") {
            if ((rc = get_fnid(ctx, t, nullptr, "/", &entry)) != 0)
                return rc;
            return hand(entry, id);
        }
        Text folder;
        if ((rc = ovra_db_fp_get_fnid_from_file_path_with_set(ctx, t, dirname_of(p).c_str(),
                                                              folder.out())) != 0)
            return rc;
        if ((rc = get_fnid(ctx, t, folder.get(), basename_of(p).c_str(), &entry)) != 0)
            return rc;
        if ((rc = hand(entry, id)) != 0)
            return rc;
        // Ownership of the parent's text passes to the caller here, as the last step, so |*parent|
        // is still NULL after any failure.
        if (parent)
            *parent = folder.release();
        return 0;
    });
}

int ovra_db_fp_get_file_summary(zv_db_ctx_t *ctx, const char *t, const char *id, char **parent,
                                char **filename, uint64_t *size, int *type, int64_t *mtime,
                                char **target_nid, char **target_node_nid) {
    if (!ctx || !t || !id)
        return EINVAL;
    for (char **p : {parent, filename, target_nid, target_node_nid})
        if (p)
            *p = nullptr;
    if (size)
        *size = 0;
    if (type)
        *type = 0;
    if (mtime)
        *mtime = 0;
    return guarded([&] {
        Texts v;
        bool present = false;
        int rc = read_summary(ctx, t, id, v, &present);
        // An entry without a summary is not an error here: the outputs keep their cleared values
        // and the result is 0. ovra_db_fp_get_file_from_fnid answers ENOENT in the same case.
        if (rc != 0 || !present)
            return rc;
        if (size)
            *size = ovra_db_uint_from_str(v[2]);
        if (type)
            *type = ovra_db_fp_get_file_type_from_str(v[3]);
        if (mtime)
            *mtime = ovra_db_time_from_str(v[4]);
        // Pairs each text output with its position in the field order of read_summary; the
        // positions have to follow any change there.
        const struct {
            char **out;
            size_t index;
        } texts[] = {{parent, 0}, {filename, 1}, {target_nid, 5}, {target_node_nid, 6}};
        // Texts copied before a failure stay in their outputs, so the caller has to free the
        // non-NULL ones after ENOMEM too.
        for (const auto &x : texts)
            if (x.out && v[x.index] && !(*x.out = dup(v[x.index])))
                return ENOMEM;
        return 0;
    });
}

int ovra_db_fp_set_file_summary(zv_db_ctx_t *ctx, const char *t, const char *id, const char *parent,
                                const char *name, uint64_t size, int type, int64_t mtime,
                                const char *target_nid, const char *target_node_nid,
                                int update_caches) {
    // The type is range-checked here because set_summary uses it to index the name table, which
    // does no check of its own.
    if (!ctx || !t || !id || type < 0 || type > OVRA_DB_FP_FILE_TYPE_LINK)
        return EINVAL;
    return guarded([&] {
        return set_summary(ctx, t, id, parent, name, size, type, mtime, target_nid, target_node_nid,
                           update_caches);
    });
}

int ovra_db_fp_get_file_path(zv_db_ctx_t *ctx, const char *t, const char *id, char **path) {
    if (!ctx || !t || !id || !path)
        return EINVAL;
    *path = nullptr;
    return guarded([&] {
        std::string p;
        bool found = false;
        int rc = build_path(ctx, t, id, &p, &found);
        if (rc != 0 || !found)
            return rc;
        return hand(p, path);
    });
}

int ovra_db_fp_get_file_from_fnid(zv_db_ctx_t *ctx, const char *t, const char *id,
                                  ovra_db_fp_file_t *out) {
    if (!ctx || !t || !id || !out)
        return EINVAL;
    *out = ovra_db_fp_file_t{};
    return guarded([&] {
        Texts v;
        bool present = false;
        int rc = read_summary(ctx, t, id, v, &present);
        if (rc != 0)
            return rc;
        if (!present)
            return ENOENT;
        std::string p;
        bool found = false;
        if ((rc = build_path(ctx, t, id, &p, &found)) != 0)
            return rc;
        // A summary with only some of its fields still produces a record: a missing name becomes
        // an empty text, and the path is empty when the parent or the name is absent.
        return fill_file(out, id, v[1] ? v[1] : "", p, ovra_db_uint_from_str(v[2]),
                         ovra_db_fp_get_file_type_from_str(v[3]), ovra_db_time_from_str(v[4]),
                         zv_db_null_proof(v[5]), zv_db_null_proof(v[6]));
    });
}

int ovra_db_fp_get_file_with_stat(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *t, const char *parent,
                                  const char *parent_path, const char *name, const zv_stat_t *st,
                                  ovra_db_fp_file_t *out) {
    if (!ctx || !pvcl || !t || !st || !out)
        return EINVAL;
    *out = ovra_db_fp_file_t{};
    return guarded([&] {
        std::string n, dir, path;
        int rc = name_rules(parent, name, &n);
        if (rc != 0 || (rc = rooted_path(parent_path, &dir)) != 0)
            return rc;
        // For the root the path is fixed and |parent_path| is not used in it, yet it must still be
        // a legal rooted path to get past the check above.
        if (no_id(parent))
            path = "/";
        else if ((rc = join(dir, n, &path)) != 0)
            return rc;
        std::string id;
        if ((rc = get_fnid(ctx, t, parent, n.c_str(), &id)) != 0)
            return rc;
        // All forms of "no parent" are reduced to NULL.
        return record_entry(ctx, pvcl, t, id, no_id(parent) ? nullptr : parent, n, path, st, out);
    });
}

int ovra_db_fp_get_file(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *t, const char *parent,
                        const char *parent_path, const char *name, ovra_db_fp_file_t *out) {
    if (!ctx || !pvcl || !t || !out)
        return EINVAL;
    *out = ovra_db_fp_file_t{};
    return guarded([&] {
        std::string n, dir, path;
        int rc = name_rules(parent, name, &n);
        if (rc != 0 || (rc = rooted_path(parent_path, &dir)) != 0)
            return rc;
        if (no_id(parent))
            path = "/";
        else if ((rc = join(dir, n, &path)) != 0)
            return rc;
        zv_stat_t st{};
        // The stat comes before any id is drawn, so a name that the storage layer cannot find
        // leaves nothing behind in the database.
        if ((rc = pvcl_file_stat(pvcl, path.c_str(), &st, 0, 1)) != 0)
            return rc;
        return ovra_db_fp_get_file_with_stat(ctx, pvcl, t, parent, parent_path, name, &st, out);
    });
}

int ovra_db_fp_update_file_with_stat(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *t, const char *id,
                                     const zv_stat_t *st, ovra_db_fp_file_t *out) {
    if (!ctx || !pvcl || !t || !id || !st || !out)
        return EINVAL;
    *out = ovra_db_fp_file_t{};
    return guarded([&] {
        Texts v;
        int rc = hmget(ctx, summary_key(t, id), {"parent_nid", "filename"}, v);
        if (rc != 0)
            return rc;
        if (!v[0] || !v[1] || !*v[1])
            return EINVAL;
        std::string path;
        bool found = false;
        if ((rc = build_path(ctx, t, id, &path, &found)) != 0)
            return rc;
        if (!found)
            return EINVAL;
        // The parent comes from the stored summary, where the root's is the text "(NULL)". That is
        // valid here, while a missing field was refused above.
        const char *parent = no_id(v[0]) ? nullptr : v[0];
        return record_entry(ctx, pvcl, t, id, parent, v[1], path, st, out);
    });
}

void ovra_db_fp_free_file(ovra_db_fp_file_t *file) {
    if (!file)
        return;
    // free ignores NULL, so partly filled records are accepted, and the pointers are cleared
    // afterwards so that a second call on the same record does nothing.
    free(file->id);
    free(file->filename);
    free(file->path);
    free(file->target_nid);
    free(file->target_node_nid);
    *file = ovra_db_fp_file_t{};
}

// The stored type, size and times stay as they are, and the listing caches of the folder are not
// changed here.
int ovra_db_fp_update_filename(zv_db_ctx_t *ctx, const char *t, const char *id, const char *parent,
                               const char *name) {
    if (!ctx || !t || !id)
        return EINVAL;
    return guarded([&] {
        std::string n;
        int rc = name_rules(parent, name, &n);
        if (rc != 0)
            return rc;
        const std::string summary = summary_key(t, id);
        Text old;
        // The old name must be read before it is overwritten; removing it from the name set and
        // building the old path both depend on it.
        if ((rc = zv_db_hash_get(ctx, summary.c_str(), "filename", old.out())) != 0 ||
            (rc = zv_db_hash_set(ctx, summary.c_str(), "filename", n.c_str())) != 0)
            return rc;
        // The type serves only to choose the sorting name. display_name treats everything but
        // links alike, so an ordinary folder can pass as a file here.
        const int type =
            ovra_db_fp_is_link(n.c_str()) ? OVRA_DB_FP_FILE_TYPE_LINK : OVRA_DB_FP_FILE_TYPE_FILE;
        const std::string shown = display_name(n, type);
        if ((rc = zv_db_set(ctx, sort_name_key(t, id).c_str(), shown.c_str())) != 0)
            return rc;
        const std::string names = files_key(t, no_id(parent) ? "0" : parent);
        // The new name is added before the old one is removed, so the entry can be found under its
        // folder throughout. A failure between the two leaves both names pointing to the same id.
        // The score is the id as a number, "42" becoming 42.0.
        if ((rc = zv_db_zset_add(ctx, names.c_str(), n.c_str(), strtod(id, nullptr))) != 0)
            return rc;
        // When the name has not changed, removing the old one would take out the member that was
        // just added.
        if (!old.null() && n != old.get() &&
            (rc = zv_db_zset_remove(ctx, names.c_str(), old.get())) != 0)
            return rc;
        std::string path;
        bool found = false;
        if (!old.null() && build_path(ctx, t, id, &path, &found) == 0 && found) {
            std::string old_path;
            Text job;
            // The summary already carries the new name, so build_path gives, for example,
            // "/a/new". Its folder "/a" joined with the old name "old" gives "/a/old", the path
            // whose counts are now stale.
            if (join(dirname_of(path), old.get(), &old_path) == 0)
                ovra_db_fp_enqueue_recursive_counts(ctx, t, OVRA_DB_FP_RC_TYPE_INVALIDATE,
                                                    old_path.c_str(), job.out());
        }
        return 0;
    });
}

int ovra_db_fp_delete_file_summary(zv_db_ctx_t *ctx, const char *t, const char *id) {
    if (!ctx || !t || !id)
        return EINVAL;
    return guarded([&] { return delete_tree(ctx, t, id); });
}

} // extern "C"

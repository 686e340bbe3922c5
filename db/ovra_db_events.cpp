/*
 * ovra_db_events.cpp - activity events: ids, info, types with their part
 * indexes, data trees, deletion, purges and access.
 */
#include "ovra_db_events.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "ovra_db_internal.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_list.h"
#include "zv_db_set.h"
#include "zv_db_zset.h"
#include "zv_log.h"

using namespace ovradb;

namespace {

constexpr const char *kTenants = "tnid:{zset}";
constexpr const char *kDefaultTenant = "0";

std::string ids_key(const char *t) {
    return key("evnt:enid:{zset}", {t});
}
std::string times_key(const char *t) {
    return key("evnt:time:{zset}", {t});
}
std::string info_key(const char *t, const char *e) {
    return key("ei", {t, e});
}
std::string types_key(const char *t, const char *e) {
    return key("et", {t, e});
}
std::string type_set_key(const char *t) {
    return key("evnt:type:{set}", {t});
}
std::string data_key(const char *t, const char *e) {
    return key("ed", {t, e});
}
// The "0" stands where the part keys carry their depth. Depths start at 1, so a full-type key
// cannot be mistaken for a part key, even when the type has no dot in it.
std::string full_type_key(const char *t, const std::string &type) {
    return key("evnt", {t, "0", type, "{zset}"});
}

// The part keys of one type: one per dot-separated part (depth from 1),
// then the key of the empty part after the last one.
std::vector<std::string> part_keys(const char *t, const std::string &type) {
    // For tenant "0" and "transfer.started" the result is "evnt:0:1:transfer:{zset}",
    // "evnt:0:2:started:{zset}" and "evnt:0:3::{zset}". Writing, checking and deleting all go
    // through this function, so a change to the key form here also has to account for entries
    // already stored.
    std::vector<std::string> out;
    size_t depth = 0, pos = 0;
    while (pos <= type.size()) {
        size_t dot = type.find('.', pos);
        if (dot == std::string::npos)
            dot = type.size();
        // Empty parts are skipped without using up a depth: "a..b" gives "a" at depth 1 and "b" at
        // depth 2, just as "a.b" does.
        if (dot > pos)
            out.push_back(key("evnt", {t, utext(++depth), type.substr(pos, dot - pos), "{zset}"}));
        // When no dot was left, this moves the position one past the end of the text, which is
        // what ends the loop.
        pos = dot + 1;
    }
    out.push_back(key("evnt", {t, utext(depth + 1), "", "{zset}"}));
    return out;
}

bool fits_key(const std::string &k) {
    return k.size() <= OVRA_DB_EVENTS_KEY_MAX;
}

// In practice the key limit is reached long before the type limit: with tenant "0" the full-type
// key adds 16 characters around the name, so 47 characters is the longest type that fits into 63.
// Longer tenant ids leave less room.
int check_type(const char *t, const char *type) {
    if (!type || !*type)
        return EINVAL;
    if (strlen(type) > OVRA_DB_EVENTS_TYPE_MAX || !fits_key(full_type_key(t, type)))
        return ENAMETOOLONG;
    for (const std::string &k : part_keys(t, type))
        if (!fits_key(k))
            return ENAMETOOLONG;
    return 0;
}

// Ids are scored as numbers so that "10" sorts after "9", which text order would not do. A text
// that does not start with a number scores 0, and beyond 2^53 neighbouring ids can share a score.
double id_score(const char *id) {
    return strtod(id, nullptr);
}

// ---- Schema ----

int rescore(zv_db_ctx_t *ctx, const char *k) {
    // Each new score is derived from the member's text alone, not from its old score, so running
    // the migration again after an interruption gives the same result.
    Texts m;
    int rc = zv_db_zset_get_by_index(ctx, k, 0, 0, 1, 1, m.out(), nullptr, m.count());
    for (size_t i = 0; rc == 0 && i < m.size(); ++i)
        if (m[i])
            rc = zv_db_zset_add(ctx, k, m[i], id_score(m[i]));
    return rc;
}

// The only known step is from version 1 to 2. The trailing colon of the prefix limits it to the
// per-tenant id sets.
int step(zv_db_ctx_t *ctx, unsigned from) {
    return from == 1 ? ovra_db_process_prefix(ctx, "evnt:enid:{zset}:", rescore) : EINVAL;
}

const SchemaSpec kSpec = {
    "ovra_db_events", "evnt:ver:str", -1, nullptr, OVRA_DB_EVENTS_VERSION, 2, false, step, nullptr};

// ---- Data ----

std::string value_text(const ovra_db_events_data_t &item) {
    char buf[64];
    switch (item.type) {
    case OVRA_DB_EVENTS_BOOL:
        snprintf(buf, sizeof(buf), "%d", item.value.b);
        return buf;
    case OVRA_DB_EVENTS_DOUBLE:
        // Six decimals are kept, so 0.0000001 is stored as "0.000000".
        return std::to_string(item.value.d); // "%f"
    case OVRA_DB_EVENTS_INT:
        return itext(item.value.i);
    case OVRA_DB_EVENTS_TIME:
        return itext(item.value.t);
    case OVRA_DB_EVENTS_UINT:
        return utext(item.value.u);
    case OVRA_DB_EVENTS_STRING:
    case OVRA_DB_EVENTS_JSON:
        // A NULL string is stored as the same text as a string that reads "(NULL)"; a reader
        // cannot tell them apart.
        return item.value.s ? item.value.s : ZV_DB_NULL_TEXT;
    default:
        return ZV_DB_NULL_TEXT;
    }
}

// Flattens the data tree by recursion. A nested list or object is represented in its parent by its
// number only, and its content goes to the key with that number. A parent is written after its
// children, so when a command fails, nested keys may exist that no parent refers to yet.
struct DataWriter {
    zv_db_ctx_t *ctx;
    std::string base; // "ed:<t>:<e>"
    size_t k = 0;     // nested keys given out so far

    int write(const std::string &where, const ovra_db_events_data_t *items, size_t count,
              bool object, int depth) {
        // The top level has depth 0, so depth 32 is still accepted and 33 is refused. This also
        // bounds the recursion.
        if (depth > OVRA_DB_EVENTS_DEPTH_MAX)
            return EINVAL;
        if (!fits_key(where))
            return ENAMETOOLONG;
        std::vector<std::string> fields, values;
        for (size_t i = 0; i < count; ++i) {
            const ovra_db_events_data_t &item = items[i];
            if (object) {
                // The length is bounded so that a name without a terminator is cut at 70
                // characters instead of being read past its array.
                const std::string name(item.name, strnlen(item.name, sizeof(item.name) - 1));
                fields.push_back(std::string(1, item.type) + ":" + name);
            }
            if (item.type == OVRA_DB_EVENTS_LIST || item.type == OVRA_DB_EVENTS_OBJECT) {
                if (item.count > 0 && !item.value.items)
                    return EINVAL;
                // The counter is shared by the whole tree. If list "a" holds one object and is
                // followed by list "b", then "a" gets 1, the object 2 and "b" 3.
                const std::string nested = base + ":" + utext(++k);
                // The number has to be recorded before the recursive call, because that call
                // advances the counter for any containers it meets.
                values.push_back(utext(k));
                int rc = write(nested, item.value.items, item.count,
                               item.type == OVRA_DB_EVENTS_OBJECT, depth + 1);
                if (rc != 0)
                    return rc;
            } else {
                values.push_back(value_text(item));
            }
        }
        // An empty nested container has already taken its number, and the parent stores that
        // number although no such key exists. A reader has to take the absent key as empty.
        if (values.empty())
            return 0;
        // The pointers are collected only once both vectors are complete; adding further strings
        // could move the earlier ones and leave the pointers dangling.
        std::vector<const char *> f, v;
        for (const std::string &s : fields)
            f.push_back(s.c_str());
        for (const std::string &s : values)
            v.push_back(s.c_str());
        if (object)
            return zv_db_hash_amset(ctx, where.c_str(), f.data(), v.data(), v.size());
        return zv_db_list_amrpush(ctx, where.c_str(), v.data(), v.size(), nullptr);
    }
};

// ---- Deletion ----

void delete_event(zv_db_ctx_t *ctx, const char *t, const char *e) {
    // The type names are read first because the list holding them is deleted below, and they are
    // the only way to find the event's type and part keys. Failures are ignored throughout, so one
    // failing command does not stop the rest of the removal.
    Texts types;
    (void)zv_db_list_get(ctx, types_key(t, e).c_str(), 0, 0, 1, 1, types.out(), types.count());
    (void)zv_db_zset_remove(ctx, ids_key(t).c_str(), e);
    (void)zv_db_zset_remove(ctx, times_key(t).c_str(), e);
    const std::string data = data_key(t, e);
    for (const std::string &k : {info_key(t, e), types_key(t, e), data})
        (void)zv_db_delete(ctx, k.c_str());
    (void)zv_db_delete(ctx, (data + ":1").c_str());
    for (uint64_t n = 2;; ++n) {
        const std::string nested = data + ":" + utext(n);
        int exists = 0;
        if (zv_db_exists(ctx, nested.c_str(), &exists) != 0 || !exists)
            break;
        (void)zv_db_delete(ctx, nested.c_str());
    }
    for (size_t i = 0; i < types.size(); ++i) {
        if (!types[i])
            continue;
        const std::string full = full_type_key(t, types[i]);
        (void)zv_db_zset_remove(ctx, full.c_str(), e);
        for (const std::string &k : part_keys(t, types[i]))
            (void)zv_db_zset_remove(ctx, k.c_str(), e);
        // Starts at 1 so that a failed size query keeps the type name. Only the full-type key can
        // tell whether the type is still in use: the part keys are shared, for example by
        // "transfer.started" and "transfer.stopped" at depth 1.
        uint64_t left = 1;
        if (zv_db_zset_size(ctx, full.c_str(), &left) == 0 && left == 0)
            (void)zv_db_set_remove(ctx, type_set_key(t).c_str(), types[i]);
    }
}

// The steady clock keeps the measured duration right when the system time is changed during a
// purge.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Errors from finding the old events appear only as errno in the closing log line; the caller gets
// none, so one tenant's failure does not keep the others from being purged.
void purge(zv_db_ctx_t *ctx, const char *t, uint64_t time, int to_log) {
    const unsigned long long bound = time;
    ovra_db_log(to_log, "Started deleting events older than t=%llu for tnid='%s'", bound, t);
    const auto start = std::chrono::steady_clock::now();
    const std::string set = times_key(t);
    int exists = 0;
    int err = zv_db_exists(ctx, set.c_str(), &exists);
    if (err == 0 && exists) {
        // The ids are fetched as a whole before anything is deleted, since delete_event removes
        // entries from this very set. With a time of 1000, an event created at 999 goes and one
        // created at 1000 stays.
        Texts old;
        err = zv_db_zset_get_by_score(ctx, set.c_str(), ZV_DB_SCORE_UNBOUNDED,
                                      ZV_DB_SCORE_EXCLUSIVE, 0, 0, 0, static_cast<double>(time),
                                      old.out(), nullptr, old.count());
        for (size_t i = 0; err == 0 && i < old.size(); ++i)
            if (old[i])
                delete_event(ctx, t, old[i]);
    }
    ovra_db_log(to_log,
                "Finished deleting events older than t=%llu for tnid='%s' in %0.4f seconds, "
                "errno=%d",
                bound, t, seconds_since(start), err);
}

// The dot is part of each prefix, so "transfer.started" matches but a bare "transfer" does not.
bool concerns_files(const char *type) {
    for (const char *p : {"file.", "permission.", "transfer."})
        if (strncmp(type, p, strlen(p)) == 0)
            return true;
    return false;
}

} // namespace

extern "C" {

int ovra_db_events_open(zv_db_ctx_t **db) {
    return ovra_db_open_with_check(db, "ovra_db_events", ZV_DB_TABLE_EVNT, 0, 0,
                                   ovra_db_events_check_schema_version, OVRA_DB_EVENTS_VERSION);
}

int ovra_db_events_close(zv_db_ctx_t **db) {
    return ovra_db_close(db);
}

int ovra_db_events_check_schema_version(zv_db_ctx_t *db, const char *expected, int migrate) {
    return check_schema(db, kSpec, expected, migrate);
}

int ovra_db_events_get_next_enid(zv_db_ctx_t *db, const char *tenant, char **enid) {
    if (!db || !tenant || !enid)
        return EINVAL;
    *enid = nullptr;
    return guarded([&] {
        Text id;
        int rc = zv_db_incr(db, key("evnt:enid:incr", {tenant}).c_str(), id.out(), nullptr);
        if (rc != 0)
            return rc;
        if (id.null() || !*id.get())
            return EINVAL;
        // The id is handed out only after both sets hold it. If an add fails, the counter value is
        // spent, and the id may remain in the id set without a creation time.
        if ((rc = zv_db_zset_add(db, ids_key(tenant).c_str(), id.get(), id_score(id.get()))) != 0 ||
            (rc = zv_db_zset_add(db, times_key(tenant).c_str(), id.get(),
                                 static_cast<double>(now_sec()))) != 0)
            return rc;
        *enid = id.release();
        return 0;
    });
}

int ovra_db_events_set_info(zv_db_ctx_t *db, const char *tenant, const char *enid,
                            const char *user_id) {
    if (!db || !tenant || !enid)
        return EINVAL;
    return guarded([&] {
        // The creation time comes from the time set, so the id must have been issued by
        // ovra_db_events_get_next_enid before this call.
        double created = 0;
        int found = 0;
        int rc = zv_db_zset_score(db, times_key(tenant).c_str(), enid, &created, &found);
        if (rc != 0)
            return rc;
        if (!found)
            return EINVAL;
        const std::string time = utext(static_cast<unsigned long long>(created));
        return zv_db_hash_mset(db, info_key(tenant, enid).c_str(), 3, "id", enid, "time",
                               time.c_str(), "user_id", zv_db_null_proof(user_id));
    });
}

int ovra_db_events_set_types(zv_db_ctx_t *db, const char *tenant, const char *enid, char **types,
                             size_t count) {
    if (!db || !tenant || !enid || !types || count == 0)
        return EINVAL;
    return guarded([&] {
        // All types are checked before the first write, so an unsuitable last type leaves no trace
        // of the ones before it.
        for (size_t i = 0; i < count; ++i) {
            const int rc = check_type(tenant, types[i]);
            if (rc != 0)
                return rc;
        }
        const std::string type_set = type_set_key(tenant);
        int rc = zv_db_set_amadd(db, type_set.c_str(), types, count);
        if (rc != 0)
            return rc;
        zvdb::register_key(db, type_set.c_str());
        // The list is written before the index entries because delete_event finds those entries
        // through it. If a later add fails, deleting the event can still reach the ones already
        // made.
        if ((rc = zv_db_list_amrpush(db, types_key(tenant, enid).c_str(), types, count, nullptr)) !=
            0)
            return rc;
        const double score = id_score(enid);
        for (size_t i = 0; i < count; ++i) {
            if ((rc = zv_db_zset_add(db, full_type_key(tenant, types[i]).c_str(), enid, score)) !=
                0)
                return rc;
            for (const std::string &k : part_keys(tenant, types[i]))
                if ((rc = zv_db_zset_add(db, k.c_str(), enid, score)) != 0)
                    return rc;
        }
        return 0;
    });
}

int ovra_db_events_set_data(zv_db_ctx_t *db, const char *tenant, const char *enid,
                            const ovra_db_events_data_t *items, size_t count) {
    if (!db || !tenant || !enid || (count > 0 && !items))
        return EINVAL;
    return guarded([&] {
        // The top level is written as an object at depth 0 under the event's own data key;
        // numbering starts afresh with each call.
        DataWriter w{db, data_key(tenant, enid)};
        return w.write(w.base, items, count, true, 0);
    });
}

int ovra_db_events_delete_event(zv_db_ctx_t *db, const char *tenant, const char *enid) {
    if (!db || !tenant || !enid)
        return 0;
    (void)guarded([&] {
        delete_event(db, tenant, enid);
        return 0;
    });
    return 0;
}

int ovra_db_events_delete_events_older_than_timestamp(zv_db_ctx_t *db, uint64_t time, int to_log) {
    if (!db)
        return EINVAL;
    return guarded([&] {
        // Tenant "0" is purged before the tenants are listed, so its old events are handled even
        // when the listing fails.
        purge(db, kDefaultTenant, time, to_log);
        Texts tenants;
        int rc = zv_db_zset_get_by_index(db, kTenants, 0, 0, 1, 1, tenants.out(), nullptr,
                                         tenants.count());
        if (rc != 0)
            return rc;
        for (size_t i = 0; i < tenants.size(); ++i)
            if (tenants[i])
                purge(db, tenants[i], time, to_log);
        return 0;
    });
}

int ovra_db_events_get_global_access(const ovra_db_fp_access_id_t *user, int *allowed) {
    if (!user || !allowed)
        return EINVAL;
    *allowed = user->admin ? 1 : 0;
    return 0;
}

int ovra_db_events_get_access(zv_db_ctx_t *db, zv_db_ctx_t *fp_db, const char *tenant,
                              const char *enid, const ovra_db_fp_access_id_t *user, int *allowed,
                              char *cache) {
    if (!user || !allowed)
        return EINVAL;
    *allowed = user->admin ? 1 : 0;
    // An administrator is answered before the database arguments are checked, so those may be NULL
    // in that case.
    if (user->admin || !enid)
        return 0;
    if (!db || !tenant)
        return EINVAL;
    return guarded([&] {
        Texts types;
        int rc = zv_db_list_get(db, types_key(tenant, enid).c_str(), 0, 0, 1, 1, types.out(),
                                types.count());
        if (rc != 0)
            return rc;
        Text file;
        for (size_t i = 0; i < types.size(); ++i) {
            if (!types[i] || !concerns_files(types[i]))
                continue;
            // The field name is the type character and the item's name, as DataWriter stores them.
            // The data belongs to the event and not to one type, so looking at further matching
            // types would read the same field again; hence the break.
            if ((rc = zv_db_hash_get(db, data_key(tenant, enid).c_str(), "s:file_id",
                                     file.out())) != 0)
                return rc;
            break;
        }
        // Once a file id is found, the file check alone decides, and the event's own user is not
        // consulted. The file database is required only on this path.
        if (!file.null()) {
            if (!fp_db)
                return EINVAL;
            return ovra_db_fp_get_recursive_access_for_file(fp_db, tenant, file.get(), user,
                                                            allowed, cache);
        }
        // Reached when no type concerns files or the data has no file id. A user without an id
        // matches no event here, not even one stored without a user.
        Text owner;
        if ((rc = zv_db_hash_get(db, info_key(tenant, enid).c_str(), "user_id", owner.out())) != 0)
            return rc;
        *allowed =
            !zv_db_is_null(owner.get()) && user->user_id && strcmp(owner.get(), user->user_id) == 0
                ? 1
                : 0;
        return 0;
    });
}

char *ovra_db_events_get_typed_field(const char *typed_name, char *buf, size_t size) {
    if (!typed_name || !*typed_name || !buf || size == 0)
        return nullptr;
    // "sfile_id" becomes "s:file_id", the form of the field names in the data hash. The size
    // includes the terminator, so a size of 4 yields "s:f".
    snprintf(buf, size, "%c:%s", typed_name[0], typed_name + 1);
    return buf;
}

} // extern "C"

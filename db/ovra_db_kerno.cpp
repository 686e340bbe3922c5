/*
 * ovra_db_kerno.cpp - the companion tool's table: open, schema check and
 * the conversions of older layouts.
 */
#include "ovra_db_kerno.h"

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ovra_db_internal.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_list.h"
#include "zv_db_zset.h"

using namespace ovradb;

// Opens and closes the table whose keys start with "y", and converts its older layouts. The
// version check hands kSpec to check_schema, which calls step once for each version to be crossed.
// The steps from 1 and 2 rewrite records inside numbered database 2 through in_legacy_db, and the
// step from 3 moves the "y" keys out of it. Schema-1 records are texts joined by colons:
// read_record splits them, and the convert functions store the pieces under the names in the kOld
// tables, so the order of those names is part of the old format and must not change.
const char *const kerno_meta_fields[KERNO_META_FIELD_COUNT] = {"transferred_bytes",
                                                               "deduped_bytes",
                                                               "deleted_bytes",
                                                               "cumulative_transferred_bytes",
                                                               "cumulative_deduped_bytes",
                                                               "cumulative_deleted_bytes",
                                                               "pair_name",
                                                               "luser",
                                                               "lhost",
                                                               "ldir",
                                                               "ruser",
                                                               "rhost",
                                                               "rhost_ip",
                                                               "rdir",
                                                               "direction",
                                                               "checksum_type",
                                                               "dedupe_enabled",
                                                               "vrel_session_id",
                                                               "sid",
                                                               "start_time",
                                                               "current_time",
                                                               "total_paths",
                                                               "pending_paths",
                                                               "syncd_paths",
                                                               "error_paths",
                                                               "conflict_paths",
                                                               "pot_conflict_paths",
                                                               "deleted_paths",
                                                               "condition"};

// The bound is fixed by KERNO_FILE_FIELD_COUNT: adding a name without raising it fails to compile,
// and raising it without adding a name leaves a null entry.
const char *const kerno_file_fields[KERNO_FILE_FIELD_COUNT] = {
    "filename", "fnid", "status", "checksum", "size", "bytes_written", "mtime"};

// Same order as kOldCounter, but two names differ: "error_paths_scanned" and "transferred_bytes"
// here are "errors_paths_scanned" and "total_transferred_bytes" there. A snapshot converted from
// schema 1 therefore has no value under these two names.
const char *const kerno_counter_fields[KERNO_COUNTER_FIELD_COUNT] = {
    "current_time",        "total_paths",       "pending_paths",         "syncd_paths",
    "error_paths",         "conflict_paths",    "pot_conflict_paths",    "deleted_paths",
    "file_paths_scanned",  "dir_paths_scanned", "special_paths_scanned", "symlink_paths_scanned",
    "error_paths_scanned", "transferred_bytes", "deduped_bytes"};

namespace {

// Used both by the version lookup through kSpec and by the steps, which must agree on where the
// old records live.
constexpr int kLegacyDb = 2;

// The hash fields that the fields of each schema-1 record become, in order.
const std::vector<const char *> kOldMeta = {
    "pair_name",       "luser",     "lhost",        "ruser",         "rhost",
    "rhost_ip",        "direction", "inode_format", "checksum_type", "dedupe_enabled",
    "vrel_session_id", "rdir",      "ldir"};
// Merged into the same hash as kOldMeta and kOldCumulative; the three lists share no name, so no
// merge overwrites another's fields.
const std::vector<const char *> kOldStats = {
    "start_time",    "current_time",   "total_paths",        "pending_paths", "syncd_paths",
    "error_paths",   "conflict_paths", "pot_conflict_paths", "deleted_paths", "transferred_bytes",
    "deleted_bytes", "deduped_bytes",  "condition"};
// A record "100:20:5" thus gives 100 transferred, 20 deduped and 5 deleted bytes.
const std::vector<const char *> kOldCumulative = {
    "cumulative_transferred_bytes", "cumulative_deduped_bytes", "cumulative_deleted_bytes"};
// The order differs from kerno_file_fields, so neither list can stand in for the other.
const std::vector<const char *> kOldFile = {"size", "mtime",    "bytes_written", "status",
                                            "fnid", "checksum", "filename"};
// The converted snapshots keep the old names of two fields.
const std::vector<const char *> kOldCounter = {"current_time",          "total_paths",
                                               "pending_paths",         "syncd_paths",
                                               "error_paths",           "conflict_paths",
                                               "pot_conflict_paths",    "deleted_paths",
                                               "file_paths_scanned",    "dir_paths_scanned",
                                               "special_paths_scanned", "symlink_paths_scanned",
                                               "errors_paths_scanned",  "total_transferred_bytes",
                                               "deduped_bytes"};

// Empty pieces are kept, so positions stay aligned with the name lists: "a::b" gives "a", "" and
// "b". An empty text gives one empty piece, not none.
std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        out.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos)
            return out;
        start = colon + 1;
    }
}

// Reads the schema-1 record at |k| and splits it into exactly |n| fields.
int read_record(zv_db_ctx_t *ctx, const char *k, size_t n, std::vector<std::string> *fields) {
    Text v;
    int rc = zv_db_get(ctx, k, v.out());
    if (rc != 0)
        return rc;
    *fields = split(v.str());
    // A missing key reads as an empty text and so as one field, which fails here because each name
    // list has more than one. A value that itself contains a colon raises the count and is refused
    // too.
    return fields->size() == n ? 0 : EINVAL;
}

int write_hash(zv_db_ctx_t *ctx, const std::string &k, const std::vector<const char *> &names,
               const std::vector<std::string> &values) {
    // Holds pointers into |values|, which must stay unchanged until the call returns. |names| sets
    // the count for both arrays, so |values| needs at least as many entries; read_record has
    // checked that for the callers here.
    std::vector<const char *> v;
    for (const auto &s : values)
        v.push_back(s.c_str());
    return zv_db_hash_amset(ctx, k.c_str(), names.data(), v.data(), names.size());
}

// The id of a key "<two letters>:<id>".
std::string id_of(const char *k) {
    // "ym:12" gives "12". The key must have at least three characters, which holds for keys found
    // by a three-character prefix.
    return std::string(k + 3);
}

int convert_meta(zv_db_ctx_t *ctx, const char *k) {
    return guarded([&] {
        std::vector<std::string> f;
        int rc = read_record(ctx, k, kOldMeta.size(), &f);
        // The hash takes the name of the old string, and the server refuses hash writes on a
        // string key, so the delete has to come first. By then the record is already split in
        // memory.
        if (rc != 0 || (rc = zv_db_delete(ctx, k)) != 0 ||
            (rc = write_hash(ctx, k, kOldMeta, f)) != 0)
            return rc;
        const std::string id = id_of(k);
        Texts names;
        // The "yi:" keys map a name to a session id. The loop searches them backwards: for
        // "ym:12", a key "yi:abc" holding "12" sets the field "sid" to "abc". The first match ends
        // the search, and a session without one is left without "sid".
        if ((rc = zv_db_get_keys(ctx, "yi:*", names.out(), names.count())) != 0)
            return rc;
        for (size_t i = 0; i < names.size(); ++i) {
            if (!names[i])
                continue;
            Text v;
            if ((rc = zv_db_get(ctx, names[i], v.out())) != 0)
                return rc;
            if (!v.null() && id == v.get())
                return zv_db_hash_set(ctx, k, "sid", names[i] + 3);
        }
        return 0;
    });
}

// Merges a stats or cumulative record into the session's hash.
int merge_into_meta(zv_db_ctx_t *ctx, const char *k, const std::vector<const char *> &names) {
    return guarded([&] {
        std::vector<std::string> f;
        int rc = read_record(ctx, k, names.size(), &f);
        // For "yt:12" or "ya:12" the target is "ym:12", which convert_meta must already have
        // turned into a hash. The source record goes only after its fields are stored, so a failed
        // write leaves it in place.
        if (rc != 0 || (rc = write_hash(ctx, key("ym", {id_of(k)}), names, f)) != 0)
            return rc;
        zv_db_delete(ctx, k);
        return 0;
    });
}

int convert_stats(zv_db_ctx_t *ctx, const char *k) {
    return merge_into_meta(ctx, k, kOldStats);
}

int convert_cumulative(zv_db_ctx_t *ctx, const char *k) {
    return merge_into_meta(ctx, k, kOldCumulative);
}

int convert_position(zv_db_ctx_t *ctx, const char *k) {
    return guarded([&] {
        Text v;
        int rc = zv_db_get(ctx, k, v.out());
        if (rc != 0 || v.null())
            return rc;
        // Keeps only what precedes the first colon: "120:7" becomes "120". A text without a colon
        // is left alone, so converting a key twice does no harm.
        const std::string text = v.str();
        const size_t colon = text.find(':');
        if (colon == std::string::npos)
            return 0;
        return zv_db_set(ctx, k, text.substr(0, colon).c_str());
    });
}

int convert_file(zv_db_ctx_t *ctx, const char *k) {
    return guarded([&] {
        std::vector<std::string> f;
        int rc = read_record(ctx, k, kOldFile.size(), &f);
        // As in convert_meta, the hash reuses the key of the string, which must be gone before the
        // write.
        if (rc != 0 || (rc = zv_db_delete(ctx, k)) != 0)
            return rc;
        return write_hash(ctx, k, kOldFile, f);
    });
}

// One old record becomes a numbered snapshot plus an index entry. For "yc:12", the counter "ye:12"
// goes to 1, the fields go to the hash "yr:12:1", and "yc:12" is recreated as a sorted set with
// member "1".
int convert_counters(zv_db_ctx_t *ctx, const char *k) {
    return guarded([&] {
        std::vector<std::string> f;
        int rc = read_record(ctx, k, kOldCounter.size(), &f);
        if (rc != 0)
            return rc;
        const std::string id = id_of(k);
        int64_t n = 0;
        if ((rc = zv_db_incr(ctx, key("ye", {id}).c_str(), nullptr, &n)) != 0)
            return rc;
        const std::string number = itext(n);
        // The snapshot is written before the old record is deleted, and the delete comes before
        // the sorted-set add because that add reuses the key.
        if ((rc = write_hash(ctx, key("yr", {id, number}), kOldCounter, f)) != 0 ||
            (rc = zv_db_delete(ctx, k)) != 0)
            return rc;
        // f[0] is "current_time", the first name in kOldCounter, so the index sorts snapshots by
        // time. Reordering that list would change the score.
        return zv_db_zset_add(ctx, k, number.c_str(), strtod(f[0].c_str(), nullptr));
    });
}

// A schema-2 list of file node ids becomes a sorted set under the same name.
int convert_list(zv_db_ctx_t *ctx, const char *k) {
    return guarded([&] {
        int type = 0;
        int rc = zv_db_get_type(ctx, k, &type);
        // Keys that are no longer lists are passed over with success, so already converted ones
        // are not touched again.
        if (rc != 0 || type != ZV_DB_KEYTYPE_LIST)
            return rc;
        // List and sorted set cannot share one key, so the list steps aside first. "tmp:yl:5" no
        // longer starts with "yl:" and is thus outside the prefix being processed.
        const std::string temp = std::string("tmp:") + k;
        if ((rc = zv_db_rename(ctx, k, temp.c_str())) != 0)
            return rc;
        Texts items;
        if ((rc = zv_db_list_get(ctx, temp.c_str(), 0, 0, 1, 1, items.out(), items.count())) != 0)
            return rc;
        if (items.size() > 0) {
            // All scores are 0, so the server orders members by their bytes and not by list
            // position; an id that occurred twice in the list remains once.
            std::vector<double> zeros(items.size(), 0.0);
            if ((rc = zv_db_zset_amadd(ctx, k, zeros.data(), items.data(), items.size())) != 0)
                return rc;
        }
        return zv_db_delete(ctx, temp.c_str());
    });
}

int in_legacy_db(zv_db_ctx_t *ctx, int (*body)(zv_db_ctx_t *)) {
    const int home = ctx->db;
    int rc = zv_db_select_db(ctx, kLegacyDb);
    if (rc != 0)
        return rc;
    rc = body(ctx);
    // The table set lists key names in this database. It is dropped only after the whole body
    // succeeded, and while the legacy database is still selected.
    if (rc == 0)
        rc = zv_db_delete(ctx, ctx->table_set_key);
    // The home database is selected again after a failed body too, and the body's error is the one
    // reported.
    int back = zv_db_select_db(ctx, home);
    return rc != 0 ? rc : back;
}

int step_1_to_2_body(zv_db_ctx_t *ctx) {
    // "ym:" has to come first: convert_stats and convert_cumulative add fields to the hash that
    // convert_meta creates, and the server would refuse them while the key is still a string.
    static const struct {
        const char *prefix;
        ovra_db_key_fn fn;
    } kOrder[] = {{"ym:", convert_meta},     {"yt:", convert_stats}, {"ya:", convert_cumulative},
                  {"yp:", convert_position}, {"yf:", convert_file},  {"yc:", convert_counters}};
    int rc = 0;
    // The first failure ends the run, leaving the later prefixes in their old form.
    for (const auto &s : kOrder)
        if ((rc = ovra_db_process_prefix(ctx, s.prefix, s.fn)) != 0)
            break;
    return rc;
}

int step_2_to_3_body(zv_db_ctx_t *ctx) {
    return guarded([&] {
        Text marker;
        int rc = zv_db_get(ctx, "yn", marker.out());
        if (rc != 0)
            return rc;
        // Only with the "yn" key present are the sessions collected into the sorted set "yq": the
        // keys "ym:3" and "ym:12" add the members "3" and "12", both with score 0.
        if (!marker.null()) {
            Texts sessions;
            if ((rc = zv_db_get_keys(ctx, "ym:*", sessions.out(), sessions.count())) != 0)
                return rc;
            std::vector<std::string> ids;
            for (size_t i = 0; i < sessions.size(); ++i)
                if (sessions[i])
                    ids.push_back(id_of(sessions[i]));
            // Adding to a sorted set needs at least one member, so a database without sessions
            // skips the call.
            if (!ids.empty()) {
                // Filled only once |ids| is complete, since growing |ids| could move its strings
                // and leave these pointers dangling.
                std::vector<const char *> members;
                for (const auto &id : ids)
                    members.push_back(id.c_str());
                std::vector<double> zeros(ids.size(), 0.0);
                if ((rc = zv_db_zset_amadd(ctx, "yq", zeros.data(), members.data(),
                                           members.size())) != 0)
                    return rc;
            }
        }
        if ((rc = ovra_db_process_prefix(ctx, "yl:", convert_list)) != 0)
            return rc;
        // "yt:" held the schema-1 stats records, which convert_stats merges and deletes in the
        // preceding step.
        return ovra_db_rename_prefix(ctx, "yx:", "yt:", nullptr, nullptr);
    });
}

// check_schema calls this only with versions from 1 to one below |current|, so with |current| at 4
// the default branch stands for 3.
int step(zv_db_ctx_t *ctx, unsigned from) {
    switch (from) {
    case 1:
        return in_legacy_db(ctx, step_1_to_2_body);
    case 2:
        return in_legacy_db(ctx, step_2_to_3_body);
    default:
        return ovra_db_move_prefix(ctx, "y", kLegacyDb, nullptr);
    }
}

// When neither database has "yv" and database 2 has no "yn", the table counts as new and already
// at OVRA_DB_KERNO_VERSION, so no step runs. With "yn" but no "yv" it counts as version 1, and
// reaching version 4 takes all three steps. A new layout needs a higher |current| and its own case
// in step.
const SchemaSpec kSpec = {"ovra_db_kerno", "yv", kLegacyDb, "yn", OVRA_DB_KERNO_VERSION, 4,
                          false,           step, nullptr};

} // namespace

extern "C" {

// Hands over the check function and the expected version together, so both must describe the same
// schema.
int ovra_db_kerno_open(zv_db_ctx_t **ctx) {
    return ovra_db_open_with_check(ctx, "ovra_db_kerno", ZV_DB_TABLE_KERNO, 0, 0,
                                   ovra_db_kerno_check_schema_version, OVRA_DB_KERNO_VERSION);
}

int ovra_db_kerno_close(zv_db_ctx_t **ctx) {
    return ovra_db_close(ctx);
}

// With |migrate| 0 a differing version gives EINVAL and no record is converted; a matching one is
// still written back under "yv".
int ovra_db_kerno_check_schema_version(zv_db_ctx_t *ctx, const char *expected, int migrate) {
    return check_schema(ctx, kSpec, expected, migrate);
}

} // extern "C"

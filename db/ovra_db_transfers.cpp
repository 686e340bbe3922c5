/*
 * ovra_db_transfers.cpp - the transfer database: open, schema check and
 * migrations, enumerations and GUIDs.
 */
#include "ovra_db_transfers.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ovra_db_transfers_internal.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_set.h"
#include "zv_db_zset.h"
#include "zv_log.h"

using namespace ovradb;

namespace ovradb::xfer {

// The read fills |out|'s own storage and count, so its size() bounds the loops in id_scores and
// time_index, which also skip null entries.
int members(zv_db_ctx_t *ctx, const std::string &k, Texts &out) {
    return zv_db_zset_get_by_index(ctx, k.c_str(), 0, 0, 1, 1, out.out(), nullptr, out.count());
}

// The clock is read in whole seconds and scaled, so the last six digits are always zero and two
// calls within one second return the same value. The cast comes before the multiplication to keep
// the product in 64 bits.
uint64_t now_usec() {
    return static_cast<uint64_t>(now_sec()) * 1000000ULL;
}

// "12" gives 12.0; NULL and a text that does not begin with a number both give 0. A double holds
// whole numbers exactly only up to 2^53, so larger ids could share a score.
double score_of(const char *id) {
    return id ? strtod(id, nullptr) : 0;
}

} // namespace ovradb::xfer

namespace {

// ---- Enumerations ----

struct Enum {
    // The row index is the code, so the rows must stay in the order of the matching enum in the
    // header.
    const char *const *names;
    int count;    // rows of |names|
    // Also the exclusive upper bound of valid codes in to_const, so it has to equal the index of
    // the "(NULL)" row.
    int fallback; // the invalid value, or 0 where the enumeration has none
};

// "(NULL)" is row 0 here, so an unknown name and a stored "(NULL)" both read back as code 0.
const char *const status_strs[] = {
    "(NULL)", "running",  "waiting", "completed", "partially_completed",
    "failed", "canceled", "orphaned"};
// "(NULL)" is the last row here, at index 3, the value of OVRA_DB_TRANSFERS_DIRECTION_INVALID. A
// new direction goes before it, and the enum constant must move along.
const char *const direction_strs[] = {"none", "send", "receive", "(NULL)"};
const char *const endpoint_strs[] = {"client", "server", "(NULL)"};
const char *const rate_policy_strs[] = {"fixed", "adaptive", "trickle", "(NULL)"};
const char *const cipher_strs[] = {"none", "aes-128", "aes-192", "aes-256", "(NULL)"};
const char *const overwrite_policy_strs[] = {"none", "diff", "older", "prompt", "(NULL)"};
const char *const resume_policy_strs[] = {"none",      "attrs",       "sparse_csum_old",
                                          "full_csum", "sparse_csum", "(NULL)"};
const char *const precalc_status_strs[] = {"(NULL)", "calculating", "ready", "transmitting",
                                           "error"};
const char *const file_status_strs[] = {"(NULL)", "transferring", "completed", "failed"};
const char *const file_type_strs[] = {"(NULL)", "unknown", "file", "symlink", "other"};
const char *const file_checksum_type_strs[] = {"none", "md5", "sha1", "(NULL)"};

// The row count is deduced from the array, so a row added to a table widens the range of to_str
// and from_str by itself; |fallback| does not follow and has to be kept in step by hand.
template <size_t N> constexpr Enum table(const char *const (&names)[N], int fallback) {
    return Enum{names, static_cast<int>(N), fallback};
}

// With a fallback of 0, to_const would turn every code into 0, which is why the enumerations built
// this way have no wrapper around to_const.
constexpr Enum kStatus = table(status_strs, 0);
constexpr Enum kDirection = table(direction_strs, OVRA_DB_TRANSFERS_DIRECTION_INVALID);
constexpr Enum kEndpoint = table(endpoint_strs, OVRA_DB_TRANSFERS_ENDPOINT_INVALID);
constexpr Enum kRatePolicy = table(rate_policy_strs, OVRA_DB_TRANSFERS_RATE_POLICY_INVALID);
constexpr Enum kCipher = table(cipher_strs, OVRA_DB_TRANSFERS_CIPHER_INVALID);
constexpr Enum kOverwrite = table(overwrite_policy_strs, OVRA_DB_TRANSFERS_OVERWRITE_INVALID);
constexpr Enum kResume = table(resume_policy_strs, OVRA_DB_TRANSFERS_RESUME_INVALID);
constexpr Enum kPrecalc = table(precalc_status_strs, 0);
constexpr Enum kFileStatus = table(file_status_strs, 0);
constexpr Enum kFileType = table(file_type_strs, 0);
constexpr Enum kChecksum = table(file_checksum_type_strs, OVRA_DB_TRANSFERS_CHECKSUM_INVALID);

// Every code outside the table reads "(NULL)", also for the enumerations
// without an invalid value, so no caller can index past a table.
const char *to_str(const Enum &e, int code) {
    return code >= 0 && code < e.count ? e.names[code] : ZV_DB_NULL_TEXT;
}

// A linear search for a full, case-sensitive match: "aes-192" in the cipher table gives 2, while
// "AES-192" falls through to 4. The text "(NULL)" matches its own row, which has the same code as
// the fallback.
int from_str(const Enum &e, const char *name) {
    if (!name)
        return e.fallback;
    for (int i = 0; i < e.count; ++i)
        if (strcmp(name, e.names[i]) == 0)
            return i;
    return e.fallback;
}

// The comparison is unsigned, so a negative number passed by a caller arrives as a huge code and
// ends at the fallback. For directions (fallback 3), 2 stays 2, while 3 and 7 both give 3.
int to_const(const Enum &e, unsigned code) {
    return code < static_cast<unsigned>(e.fallback) ? static_cast<int>(code) : e.fallback;
}

// ---- Schema 1 to 2 ----

std::string registry_key() {
    // The braces are literal characters of the key, not a placeholder to fill in.
    return std::string("tbl:") + zv_db_table_name(ZV_DB_TABLE_XFER) + ":{set}";
}

int sorted_members(zv_db_ctx_t *ctx, const char *k, Texts &out) {
    return xfer::members(ctx, k, out);
}

// Every member scored by its own number.
int id_scores(zv_db_ctx_t *ctx, const char *k) {
    // All members are read before the first write, so changing scores cannot disturb the walk.
    // Member "12" ends with score 12; a failed write leaves the remaining members with their old
    // scores.
    Texts m;
    int rc = sorted_members(ctx, k, m);
    for (size_t i = 0; rc == 0 && i < m.size(); ++i)
        if (m[i])
            rc = zv_db_zset_add(ctx, k, m[i], strtod(m[i], nullptr));
    return rc;
}

// Fields without a value get "(NULL)".
int null_values(zv_db_ctx_t *ctx, const char *k) {
    Texts fields, values;
    size_t n = 0;
    // The call reports one count for two arrays, so it is copied into both holders before anything
    // looks at them.
    int rc = zv_db_hash_get_all(ctx, k, fields.out(), values.out(), &n);
    *fields.count() = n;
    *values.count() = n;
    // A missing value and the literal text "(nil)" are both replaced; an empty text is a value and
    // stays.
    for (size_t i = 0; rc == 0 && i < n; ++i)
        if (fields[i] && (!values[i] || strcmp(values[i], "(nil)") == 0))
            rc = zv_db_hash_set(ctx, k, fields[i], ZV_DB_NULL_TEXT);
    return rc;
}

int transfer_meta(zv_db_ctx_t *ctx, const char *k) {
    // The two fields are written first, whatever they held before; the sweep over the remaining
    // empty fields follows only if that write succeeds.
    int rc = zv_db_hash_mset(ctx, k, 2, "endpoint", ZV_DB_NULL_TEXT, "directories_completed", "0");
    return rc != 0 ? rc : null_values(ctx, k);
}

// Expects the numeric direction of schema 1: "1" becomes "send", and anything else, including a
// text that is no number, becomes "receive". A converted hash must not pass through again, because
// "send" parses as 0 and would turn into "receive".
int start_spec(zv_db_ctx_t *ctx, const char *k) {
    Text direction;
    int rc = zv_db_hash_get(ctx, k, "direction", direction.out());
    if (rc != 0)
        return rc;
    // A schema-1 start spec without a direction keeps none.
    if (!direction.null() &&
        (rc = zv_db_hash_set(ctx, k, "direction",
                             strtol(direction.get(), nullptr, 10) == 1 ? "send" : "receive")) != 0)
        return rc;
    // These fields are set unconditionally, replacing earlier values, before null_values fills
    // whatever still lacks a value.
    rc = zv_db_hash_mset(ctx, k, 3, "content_protection", ZV_DB_NULL_TEXT, "rate_policy_allowed",
                         ZV_DB_NULL_TEXT, "precalc_enabled", "off");
    return rc != 0 ? rc : null_values(ctx, k);
}

// The GUID keys: the old endpoint character becomes "x" while the key
// moves, then "s" for a sending transfer and "r" otherwise.
int guid_keys(zv_db_ctx_t *ctx) {
    Texts keys;
    // The prefix is escaped so that only the appended "*" acts as a wildcard.
    int rc = zv_db_get_keys(ctx, (glob_escape("xi:") + "*").c_str(), keys.out(), keys.count());
    for (size_t i = 0; rc == 0 && i < keys.size(); ++i) {
        // A key that is nothing but the prefix has no last character to replace; the code below
        // would overwrite the colon of "xgx:0:" instead.
        if (!keys[i] || strlen(keys[i]) <= 3)
            continue;
        // Traced: "xi:abc:c" moves to "xgx:0:abc:x", and then to "xgx:0:abc:s" or "xgx:0:abc:r".
        std::string moved = std::string("xgx:0:") + (keys[i] + 3);
        moved.back() = 'x';
        if ((rc = ovra_db_rename_key(ctx, keys[i], moved.c_str(), nullptr, nullptr)) != 0)
            break;
        // The value stored under the GUID key is the transfer's numeric id, the member to look for
        // in the set of outgoing transfers.
        Text xnid;
        if ((rc = zv_db_get(ctx, moved.c_str(), xnid.out())) != 0)
            break;
        // Stays 0 when the key holds no value, so such a GUID ends in "r" like one that is missing
        // from the outgoing set.
        int out = 0;
        double score = 0;
        if (!xnid.null() &&
            (rc = zv_db_zset_score(ctx, "xfer:xnid_out:{zset}:0", xnid.get(), &score, &out)) != 0)
            break;
        // The ending now tells the direction. It is not the character from
        // ovra_db_transfers_get_endpoint_char, where "s" stands for the server end.
        std::string final_name = moved;
        final_name.back() = out ? 's' : 'r';
        rc = ovra_db_rename_key(ctx, moved.c_str(), final_name.c_str(), nullptr, nullptr);
    }
    return rc;
}

struct Rename {
    const char *from, *to;
    // Null where only the name changes and the value keeps its form.
    ovra_db_key_fn convert;
};

int step_1_to_2(zv_db_ctx_t *ctx) {
    // These match whole key names, while the next table matches the beginnings of names. The "0"
    // in the new names is the default tenant, since the old names carry no tenant.
    static const Rename keys[] = {
        {"xv", "xfer:ver:str:0", nullptr},
        {"xy", "xfer:mscore:incr:0", nullptr},
        {"xz", "xfer:mstore:incr:0", nullptr},
        {"xn", "xfer:xnid:incr:0", nullptr},
        {"xq", "xfer:xnid:{zset}:0", id_scores},
        {"{ms}:xa", "xfer:xnid_act:{zset}:0", id_scores},
        {"{ms}:xb", "xfer:xnid_inact:{zset}:0", nullptr},
        {"{ms}:xin", "xfer:xnid_in:{zset}:0", id_scores},
        {"{ms}:xout", "xfer:xnid_out:{zset}:0", id_scores},
    };
    static const Rename prefixes[] = {
        {"xm:", "xtm:0:", transfer_meta},
        {"xs:", "xts:0:", start_spec},
        {"xg:", "xfer:snid:incr:0:", nullptr},
        {"xo:", "xfer:snid:{zset}:0:", id_scores},
        {"xu:", "xus:0:", nullptr},
        {"xj:", "xsm:0:", null_values},
        {"xd:", "xfer:fnid:incr:0:", nullptr},
        {"xl:", "xfer:fnid:{zset}:0:", id_scores},
        {"xt:", "xff:0:", nullptr},
        {"xf:", "xfm:0:", null_values},
        {"xe:", "xfer:cnid:incr:0:", nullptr},
        {"xc:", "xfer:cnid:{zset}:0:", nullptr},
        {"xr:", "xcm:0:", nullptr},
    };
    int rc = 0;
    for (const Rename &r : keys)
        if ((rc = ovra_db_rename_key(ctx, r.from, r.to, nullptr, r.convert)) != 0)
            return rc;
    // The GUID keys follow the sets: their new ending reads "xfer:xnid_out:{zset}:0".
    if ((rc = guid_keys(ctx)) != 0)
        return rc;
    // The first failure returns at once, leaving later families under their old names.
    for (const Rename &r : prefixes)
        if ((rc = ovra_db_rename_prefix(ctx, r.from, r.to, nullptr, r.convert)) != 0)
            return rc;
    return 0;
}

// ---- Schema 2 to 3 ----

// The keys of schemas 1 and 2: single keys and key families. Schema 3
// replaced these tables; nothing else in the database is theirs to delete.
constexpr const char *kOldKeys[] = {"xv",      "xy",      "xz",       "xn",       "xq",
                                    "{ms}:xa", "{ms}:xb", "{ms}:xin", "{ms}:xout"};
constexpr const char *kOldPrefixes[] = {
    // schema 1
    "xi:", "xm:", "xs:", "xg:", "xo:", "xu:", "xj:", "xd:", "xl:", "xt:", "xf:", "xe:", "xc:",
    "xr:",
    // schema 2
    "xfer:ver:str:", "xfer:mscore:incr:", "xfer:mstore:incr:", "xfer:xnid:incr:",
    "xfer:xnid:{zset}:", "xfer:xnid_act:{zset}:", "xfer:xnid_inact:{zset}:", "xfer:xnid_in:{zset}:",
    "xfer:xnid_out:{zset}:", "xfer:snid:incr:", "xfer:snid:{zset}:", "xfer:fnid:incr:",
    "xfer:fnid:{zset}:", "xfer:cnid:incr:", "xfer:cnid:{zset}:", "xgx:", "xtm:", "xts:", "xus:",
    "xsm:", "xff:", "xfm:", "xcm:"};

// Given to the delete helpers as their per-key callback, so that a deleted key's name also leaves
// the table's registry set.
int unregister(zv_db_ctx_t *ctx, const char *k) {
    return zv_db_set_remove(ctx, registry_key().c_str(), k);
}

// Removes the old transfer records instead of converting them, so the results of step 1 to 2 last
// only when the expected version is "2". The prefix "xfer:ver:str:" ends in a colon and therefore
// does not match "xfer:ver:str", the key that holds the schema version. The sets under
// "xfer:xnid:{zset}:" go too, which leaves step 3 to 4 nothing to index from before this step.
int step_2_to_3(zv_db_ctx_t *ctx) {
    int rc = 0;
    for (const char *k : kOldKeys)
        if ((rc = ovra_db_delete_key(ctx, k, nullptr, unregister)) != 0)
            return rc;
    for (const char *p : kOldPrefixes)
        if ((rc = ovra_db_delete_prefix(ctx, p, nullptr, unregister)) != 0)
            return rc;
    return 0;
}

// ---- Schema 3 to 4 ----

constexpr uint64_t kEarliest = 946713600;
// The sum is 2096152709; valid_usec treats both limits as inclusive, in seconds.
constexpr uint64_t kLatest = 946713600ULL + 1149439109ULL;
// Lies between the two limits above, so a replaced time passes the same range test as a real one.
constexpr uint64_t kOverride = 1433375802;

// The whole seconds of a valid time in microseconds.
bool valid_usec(const char *text, uint64_t *secs) {
    // |secs| is untouched when parsing fails but already overwritten when the range test fails, so
    // callers may use it only after true. "1433375802999999" gives 1433375802 and passes;
    // "1433375802", a time in seconds, gives 1433 and is rejected.
    uint64_t v = 0;
    if (!parse_u64(text, &v))
        return false;
    *secs = v / 1000000;
    return *secs >= kEarliest && *secs <= kLatest;
}

int time_index(zv_db_ctx_t *ctx, const char *k) {
    // The tenant id is whatever follows the last colon: "xfer:xnid:{zset}:0" gives "0" and the
    // target set "xfer:time:{zset}:0".
    const char *colon = strrchr(k, ':');
    if (!colon)
        return 0;
    const std::string t = colon + 1;
    const std::string time_set = key("xfer:time:{zset}", {t});
    Texts xnids;
    int rc = sorted_members(ctx, k, xnids);
    for (size_t i = 0; rc == 0 && i < xnids.size(); ++i) {
        if (!xnids[i])
            continue;
        Text submitted, started;
        uint64_t secs = 0;
        // Only the first session is consulted, because its records hold the transfer-wide fields.
        // A failed read ends the walk, while an unusable time merely leads to the next source.
        if ((rc = zv_db_hash_get(ctx, key("xss", {t, xnids[i], xfer_first_snid}).c_str(),
                                 "submission_time_usec", submitted.out())) != 0)
            break;
        if (!valid_usec(submitted.get(), &secs)) {
            // The session's start time stands in when the submission time is missing, malformed or
            // out of range.
            if ((rc = zv_db_hash_get(ctx, key("xsm", {t, xnids[i], xfer_first_snid}).c_str(),
                                     "start_time_usec", started.out())) != 0)
                break;
            if (!valid_usec(started.get(), &secs)) {
                // Used only for the message below: it prefers the start time, even a malformed
                // one, and prints 0 when neither field exists.
                const char *found = !started.null() ? started.get() : submitted.get();
                fprintf(stderr,
                        "Could not calculate current time from transfer data. Invalid data for "
                        "transfer id='%s'.\n",
                        xnids[i]);
                fprintf(stderr, "Overriding %llu to %llu.\n",
                        found ? strtoull(found, nullptr, 10) : 0ULL,
                        static_cast<unsigned long long>(kOverride));
                // The transfer still joins the time set under this fixed score, so one bad record
                // neither drops out of the index nor stops the migration.
                secs = kOverride;
            }
        }
        rc = zv_db_zset_add(ctx, time_set.c_str(), xnids[i], static_cast<double>(secs));
    }
    return rc;
}

// |from| is the version being left, so 3 runs the step to 4. The current version has no step and
// gives EINVAL, like any unknown number; a new schema needs a case here as well as changes in
// kSpec.
int step(zv_db_ctx_t *ctx, unsigned from) {
    switch (from) {
    case 1:
        return step_1_to_2(ctx);
    case 2:
        return step_2_to_3(ctx);
    case 3:
        // time_index runs once per tenant, as each tenant has its own set under this prefix.
        return ovra_db_process_prefix(ctx, "xfer:xnid:{zset}:", time_index);
    default:
        return EINVAL;
    }
}

// Everything check_schema needs to know about this table: the version key, the older key "xv" read
// when that one is absent, the current version and the step function.
const SchemaSpec kSpec = {"ovra_db_transfers",
                          "xfer:ver:str",
                          -1,
                          nullptr,
                          OVRA_DB_TRANSFERS_VERSION,
                          4,
                          true,
                          step,
                          "xv"};

} // namespace

extern "C" {

int ovra_db_transfers_open(zv_db_ctx_t **ctx) {
    return ovra_db_open_with_check(ctx, "ovra_db_transfers", ZV_DB_TABLE_XFER, 0, 0,
                                   ovra_db_transfers_check_schema_version,
                                   OVRA_DB_TRANSFERS_VERSION);
}

int ovra_db_transfers_close(zv_db_ctx_t **ctx) {
    return ovra_db_close(ctx);
}

int ovra_db_transfers_check_schema_version(zv_db_ctx_t *ctx, const char *expected, int migrate) {
    return check_schema(ctx, kSpec, expected, migrate);
}

// The returned name is a constant text that callers must not free; the same holds for the other
// name lookups below.
const char *ovra_db_transfers_get_status_str(int code) {
    return to_str(kStatus, code);
}
int ovra_db_transfers_get_status_from_str(const char *name) {
    return from_str(kStatus, name);
}

int ovra_db_transfers_get_direction_const(unsigned code) {
    return to_const(kDirection, code);
}
const char *ovra_db_transfers_get_direction_str(int code) {
    return to_str(kDirection, code);
}
int ovra_db_transfers_get_direction_from_str(const char *name) {
    return from_str(kDirection, name);
}

int ovra_db_transfers_get_endpoint_const(unsigned code) {
    return to_const(kEndpoint, code);
}
const char *ovra_db_transfers_get_endpoint_str(int code) {
    return to_str(kEndpoint, code);
}
int ovra_db_transfers_get_endpoint_from_str(const char *name) {
    return from_str(kEndpoint, name);
}

int ovra_db_transfers_get_rate_policy_const(unsigned code) {
    return to_const(kRatePolicy, code);
}
const char *ovra_db_transfers_get_rate_policy_str(int code) {
    return to_str(kRatePolicy, code);
}
int ovra_db_transfers_get_rate_policy_from_str(const char *name) {
    return from_str(kRatePolicy, name);
}

int ovra_db_transfers_get_cipher_const(unsigned code) {
    return to_const(kCipher, code);
}
const char *ovra_db_transfers_get_cipher_str(int code) {
    return to_str(kCipher, code);
}
int ovra_db_transfers_get_cipher_from_str(const char *name) {
    return from_str(kCipher, name);
}

int ovra_db_transfers_get_overwrite_policy_const(unsigned code) {
    return to_const(kOverwrite, code);
}
const char *ovra_db_transfers_get_overwrite_policy_str(int code) {
    return to_str(kOverwrite, code);
}
int ovra_db_transfers_get_overwrite_policy_from_str(const char *name) {
    return from_str(kOverwrite, name);
}

int ovra_db_transfers_get_resume_policy_const(unsigned code) {
    return to_const(kResume, code);
}
const char *ovra_db_transfers_get_resume_policy_str(int code) {
    return to_str(kResume, code);
}
int ovra_db_transfers_get_resume_policy_from_str(const char *name) {
    return from_str(kResume, name);
}

int ovra_db_transfers_get_precalc_status_const(int state, unsigned long bytes_expected) {
    switch (state) {
    case 0:
        // |bytes_expected| matters only in this state; the others ignore it.
        return bytes_expected ? OVRA_DB_TRANSFERS_PRECALC_READY
                              : OVRA_DB_TRANSFERS_PRECALC_CALCULATING;
    case 1:
        return OVRA_DB_TRANSFERS_PRECALC_TRANSMITTING;
    case 2:
        return OVRA_DB_TRANSFERS_PRECALC_READY;
    // Negative states end here too.
    default:
        return OVRA_DB_TRANSFERS_PRECALC_ERROR;
    }
}
const char *ovra_db_transfers_get_precalc_status_str(int code) {
    return to_str(kPrecalc, code);
}
int ovra_db_transfers_get_precalc_status_from_str(const char *name) {
    return from_str(kPrecalc, name);
}

const char *ovra_db_transfers_get_file_status_str(int code) {
    return to_str(kFileStatus, code);
}
int ovra_db_transfers_get_file_status_from_str(const char *name) {
    return from_str(kFileStatus, name);
}

const char *ovra_db_transfers_get_file_type_str(int code) {
    return to_str(kFileType, code);
}
int ovra_db_transfers_get_file_type_from_str(const char *name) {
    return from_str(kFileType, name);
}

int ovra_db_transfers_get_file_checksum_type_const(unsigned code) {
    return to_const(kChecksum, code);
}
const char *ovra_db_transfers_get_file_checksum_type_str(int code) {
    return to_str(kChecksum, code);
}
int ovra_db_transfers_get_file_checksum_type_from_str(const char *name) {
    return from_str(kChecksum, name);
}

int ovra_db_transfers_get_action_const(unsigned action) {
    // The bound is written out, as actions have no name table; a new action in the enum needs it
    // raised, or the action is reported as 0, OVRA_DB_TRANSFERS_ACTION_NONE.
    return action < 4 ? static_cast<int>(action) : 0;
}

int ovra_db_transfers_get_endpoint_char(int endpoint) {
    // The range test comes first because the table is indexed directly, without to_str.
    return endpoint >= 0 && endpoint < kEndpoint.count ? endpoint_strs[endpoint][0] : 0;
}

char *ovra_db_transfers_create_guid(const char *xfer_id, int endpoint) {
    if (!xfer_id)
        return nullptr;
    // Scanning one character past the limit is enough to tell an id of 37 characters, which is
    // accepted, from any longer one, which yields 38.
    const size_t n = strnlen(xfer_id, OVRA_DB_TRANSFERS_XFER_ID_MAX + 1);
    if (n > OVRA_DB_TRANSFERS_XFER_ID_MAX) {
        // The full length is measured only for this message.
        zv_err("ovra_db_transfers: transfer id of %zu characters is longer than %d",
               strlen(xfer_id), OVRA_DB_TRANSFERS_XFER_ID_MAX);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // Three extra bytes hold the colon, the endpoint character and the terminator. For "abc" that
    // makes 6 bytes, with ":" at index 3 and the terminator at 5.
    char *g = static_cast<char *>(malloc(n + 3));
    if (!g) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(g, xfer_id, n);
    g[n] = ':';
    // An endpoint outside 0 to 2 stores a zero byte here, which ends the text right after the
    // colon.
    g[n + 1] = static_cast<char>(ovra_db_transfers_get_endpoint_char(endpoint));
    g[n + 2] = '\0';
    return g;
}

char *ovra_db_transfers_get_xfer_id_from_guid(const char *guid) {
    if (!guid)
        return nullptr;
    // 39 is the longest GUID ovra_db_transfers_create_guid builds: 37 characters of id plus two.
    const size_t n = strnlen(guid, 39);
    // The cut goes by length and does not look for the colon, so the GUID must carry its endpoint
    // character: "abc:s" has 5 characters and keeps 3. The test for 2 prevents the unsigned
    // subtraction from wrapping around on shorter texts.
    const size_t keep = n >= 2 ? n - 2 : 0;
    char *x = static_cast<char *>(malloc(keep + 1));
    if (!x)
        return nullptr;
    memcpy(x, guid, keep);
    x[keep] = '\0';
    return x;
}

} // extern "C"

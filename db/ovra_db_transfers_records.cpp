/*
 * ovra_db_transfers_records.cpp - ids, index sets and the field-table
 * driven writers and readers of the transfer records.
 */
#include "ovra_db_transfers_records.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ovra_db_transfers_internal.h"
#include "ovra_db_transfers_status.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_zset.h"

using namespace ovradb;
using namespace ovradb::xfer;

namespace {

// ---- Field tables ----

enum class Kind {
    Text,  // char *
    U64,   // uint64_t, "%llu"
    S64,   // int64_t, "%lld"
    Bool,  // int, "true"/"false"
    Size,  // size_t, "%zu"
    Enum,  // int, stored by name
    Auth,  // int, an authentication type stored by name
    Array, // char **, stored as numbered fields of its own
};

// A two-way mapping between an enum code and its stored name. Both directions must agree, because
// writers use one and readers the other on the same hash field.
struct EnumFns {
    const char *(*to)(int);
    int (*from)(const char *);
};

// One row of a field table. The name is the hash field, off locates the member inside the record,
// and kind decides which C type the bytes at off are accessed as. The member e is set on Enum rows
// alone, so value_text and take_value may use it there without a null check.
struct FieldDef {
    const char *name;
    Kind kind;
    size_t off;
    const EnumFns *e = nullptr;
};

// The session's authentication type names, by code.
const char *const kAuthNames[] = {"auth_unknown",       "token_basic",          "bearer_token",
                                  "client_full_access", "client_node_user",     "external_storage",
                                  "token_ops",          "access_key_token_ops", "server_ssh"};
// Taken from the array itself, so a name appended to the list is accepted by both lookups without
// another edit.
constexpr int kAuthCount = sizeof(kAuthNames) / sizeof(kAuthNames[0]);

// The code is the index into the list, so 2 gives "bearer_token". A code outside the list, such as
// -1 or 9, gives "auth_unknown" instead of reading past the array. Inserting a name in the middle
// would shift the codes after it.
const char *auth_to(int code) {
    return code >= 0 && code < kAuthCount ? kAuthNames[code] : kAuthNames[0];
}
// Inverse of auth_to by linear search: "server_ssh" gives 8. A null name skips the loop through
// its condition, and like an unknown name it ends as 0, the code of "auth_unknown".
int auth_from(const char *name) {
    for (int i = 0; name && i < kAuthCount; ++i)
        if (strcmp(name, kAuthNames[i]) == 0)
            return i;
    return 0;
}

// The table rows keep the address of this pair and of those below, so they must be objects that
// live as long as the tables do.
const EnumFns kDirection{ovra_db_transfers_get_direction_str,
                         ovra_db_transfers_get_direction_from_str};
const EnumFns kEndpoint{ovra_db_transfers_get_endpoint_str,
                        ovra_db_transfers_get_endpoint_from_str};
const EnumFns kRatePolicy{ovra_db_transfers_get_rate_policy_str,
                          ovra_db_transfers_get_rate_policy_from_str};
const EnumFns kCipher{ovra_db_transfers_get_cipher_str, ovra_db_transfers_get_cipher_from_str};
const EnumFns kOverwrite{ovra_db_transfers_get_overwrite_policy_str,
                         ovra_db_transfers_get_overwrite_policy_from_str};
const EnumFns kResume{ovra_db_transfers_get_resume_policy_str,
                      ovra_db_transfers_get_resume_policy_from_str};
const EnumFns kStatus{ovra_db_transfers_get_status_str, ovra_db_transfers_get_status_from_str};
const EnumFns kPrecalc{ovra_db_transfers_get_precalc_status_str,
                       ovra_db_transfers_get_precalc_status_from_str};
const EnumFns kFileStatus{ovra_db_transfers_get_file_status_str,
                          ovra_db_transfers_get_file_status_from_str};
const EnumFns kFileType{ovra_db_transfers_get_file_type_str,
                        ovra_db_transfers_get_file_type_from_str};
const EnumFns kChecksum{ovra_db_transfers_get_file_checksum_type_str,
                        ovra_db_transfers_get_file_checksum_type_from_str};

using Spec = ovra_db_transfers_start_spec_t;
using Precalc = ovra_db_transfers_precalc_t;
using Session = ovra_db_transfers_session_t;
using File = ovra_db_transfers_file_t;
using Counter = ovra_db_transfers_counter_t;

// Builds a row from a member name. Stringizing that same name keeps the hash field and the member
// in step, but the compiler does not check kind against the member's type: a wrong kind would
// access the member with the wrong width.
#define F(rec, name, kind)                                                                         \
    FieldDef {                                                                                     \
#name, Kind::kind, offsetof(rec, name)                                                     \
    }
// Same as F for members stored by name. It fixes the kind to Enum and adds the address of the
// mapping pair, which that kind needs.
#define E(rec, name, fns)                                                                          \
    FieldDef {                                                                                     \
#name, Kind::Enum, offsetof(rec, name), &fns                                               \
    }

// Renaming a member here also renames its stored field, so records written before would read that
// field as absent. The two Array rows are skipped by write_fields and ignored by take_value;
// write_array and read_array handle them, guided by the num_ rows. The member job_id has no row
// because write_spec stores it under a key of its own.
const FieldDef xfer_spec_fields[] = {
    F(Spec, id, Text),
    F(Spec, client_token_user_id, Text),
    F(Spec, server_token_user_id, Text),
    F(Spec, client_access_key, Text),
    F(Spec, server_access_key, Text),
    F(Spec, client_cluster_id, Text),
    F(Spec, server_cluster_id, Text),
    F(Spec, auth_type, Auth),
    E(Spec, direction, kDirection),
    E(Spec, endpoint, kEndpoint),
    F(Spec, source_paths, Array),
    F(Spec, num_source_paths, Size),
    F(Spec, destination_path, Text),
    F(Spec, tags, Text),
    F(Spec, cookie, Text),
    F(Spec, remote_host, Text),
    F(Spec, remote_user, Text),
    F(Spec, vrel_port, U64),
    F(Spec, ssh_port, U64),
    F(Spec, dgram_size, U64),
    E(Spec, rate_policy, kRatePolicy),
    F(Spec, target_rate_kbps, U64),
    F(Spec, min_rate_kbps, U64),
    F(Spec, vlink_id, U64),
    E(Spec, cipher, kCipher),
    F(Spec, keepalive, Bool),
    F(Spec, http_fallback, Bool),
    F(Spec, http_fallback_port, U64),
    F(Spec, proxy, Text),
    F(Spec, create_dir, Bool),
    E(Spec, overwrite_policy, kOverwrite),
    E(Spec, resume_policy, kResume),
    F(Spec, lock_target_rate, Bool),
    F(Spec, lock_min_rate, Bool),
    F(Spec, lock_rate_policy, Bool),
    F(Spec, target_rate_percentage, U64),
    F(Spec, cludes, Array),
    F(Spec, num_cludes, Size),
    F(Spec, precalc_enabled, Bool),
    F(Spec, submission_time_usec, U64),
    F(Spec, multi_session, U64),
    F(Spec, source_root_id, Text),
    F(Spec, destination_root_id, Text),
};

// Holds no Text or Array rows, so a precalc record owns no memory and needs no release function.
const FieldDef xfer_precalc_fields[] = {
    E(Precalc, status, kPrecalc),          F(Precalc, bytes_expected, U64),
    F(Precalc, directories_expected, U64), F(Precalc, files_expected, U64),
    F(Precalc, files_excluded, U64),       F(Precalc, files_special, U64),
    F(Precalc, files_failed, U64),
};

// The Text rows here are what ovra_db_transfers_free_session releases, so a new string member
// needs a row both to be stored and to be freed.
const FieldDef xfer_session_fields[] = {
    F(Session, id, Text),
    F(Session, client_node_id, Text),
    F(Session, server_node_id, Text),
    F(Session, client_ip_address, Text),
    F(Session, server_ip_address, Text),
    F(Session, multi_session_part, U64),
    F(Session, retry_timeout, U64),
    F(Session, retry_count, U64),
    F(Session, start_time_usec, U64),
    F(Session, end_time_usec, U64),
    F(Session, elapsed_usec, U64),
    F(Session, bytes_transferred, U64),
    F(Session, bytes_written, U64),
    F(Session, bytes_lost, U64),
    F(Session, files_completed, U64),
    F(Session, directories_completed, U64),
    F(Session, target_rate_kbps, U64),
    F(Session, min_rate_kbps, U64),
    F(Session, calc_rate_kbps, U64),
    F(Session, network_delay_usec, U64),
    E(Session, status, kStatus),
    F(Session, error_code, S64),
    F(Session, error_desc, Text),
};

// The field start_time_usec gets special treatment in write_file, which looks it up in the hash by
// its literal name. Renaming the member means changing that string too.
const FieldDef xfer_file_fields[] = {
    F(File, id, Text),
    F(File, path, Text),
    F(File, start_time_usec, U64),
    F(File, elapsed_usec, U64),
    F(File, end_time_usec, U64),
    E(File, status, kFileStatus),
    F(File, error_code, S64),
    F(File, error_desc, Text),
    F(File, size, U64),
    E(File, type, kFileType),
    E(File, checksum_type, kChecksum),
    F(File, checksum, Text),
    F(File, start_byte, U64),
    F(File, bytes_written, U64),
};

// Numbers throughout, so a counter record has nothing to release.
const FieldDef xfer_counter_fields[] = {
    F(Counter, current_time, U64),
    F(Counter, transferred_bytes, U64),
};

#undef F
#undef E

// Returns a reference to the member at the row's offset. T must be the member's real type; the
// switch on kind in the callers is what ensures that.
template <class T> T &at(void *rec, const FieldDef &f) {
    return *reinterpret_cast<T *>(static_cast<char *>(rec) + f.off);
}
// Read-only counterpart for the writers, which take the record as const.
template <class T> const T &at(const void *rec, const FieldDef &f) {
    return *reinterpret_cast<const T *>(static_cast<const char *>(rec) + f.off);
}

// The stored text of one field of |rec|.
std::string value_text(const void *rec, const FieldDef &f) {
    // There is no default case, so a kind added to the enum lets compilers that check switches
    // point out the missing branch here and in take_value.
    switch (f.kind) {
    case Kind::Text: {
        // A null pointer is stored as the null text, since std::string cannot be built from null.
        // An empty string is kept as an empty string.
        const char *t = at<char *>(rec, f);
        return t ? t : ZV_DB_NULL_TEXT;
    }
    case Kind::U64:
        return utext(at<uint64_t>(rec, f));
    case Kind::S64:
        return itext(at<int64_t>(rec, f));
    case Kind::Bool:
        return ovra_db_bool_to_str(at<int>(rec, f));
    case Kind::Size:
        return utext(at<size_t>(rec, f));
    case Kind::Enum:
        // The result becomes a std::string, so the mapping function must return a name for every
        // code it is given, not null.
        return f.e->to(at<int>(rec, f));
    case Kind::Auth:
        return auth_to(at<int>(rec, f));
    case Kind::Array:
        // Not reached from write_fields, which skips Array rows before asking for a text. The
        // return after the switch covers it all the same.
        break;
    }
    return ZV_DB_NULL_TEXT;
}

// Takes one stored value (NULL when absent) into |rec|.
void take_value(void *rec, const FieldDef &f, char *&value) {
    // The value comes by reference because a Text row takes the pointer over, while the other
    // kinds just parse it and leave it with the reply.
    switch (f.kind) {
    case Kind::Text:
        // Ownership moves to the record, and clearing the slot stops the reply from holding the
        // same pointer. The member's former pointer is overwritten without being freed, so a
        // record that already holds strings must be released before it is read into again.
        at<char *>(rec, f) = value;
        value = nullptr;
        return;
    case Kind::U64:
        // An absent field arrives as null, and the conversion function decides which number stands
        // for it. The same goes for the signed, boolean, size and enum cases below.
        at<uint64_t>(rec, f) = ovra_db_uint_from_str(value);
        return;
    case Kind::S64:
        at<int64_t>(rec, f) = ovra_db_int_from_str(value);
        return;
    case Kind::Bool:
        at<int>(rec, f) = ovra_db_bool_from_str(value);
        return;
    case Kind::Size:
        // The count rows of the arrays pass through here. read_array treats a count of SIZE_MAX as
        // no count at all.
        at<size_t>(rec, f) = ovra_db_szt_from_str(value);
        return;
    case Kind::Enum:
        at<int>(rec, f) = f.e->from(value);
        return;
    case Kind::Auth:
        at<int>(rec, f) = auth_from(value);
        return;
    case Kind::Array:
        // Leaves the member as it was. The spec reader fills the arrays afterwards, once it knows
        // the counts.
        return;
    }
}

// Compares by content, so the names may come from different string literals.
bool named(const char *name, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (strcmp(n, name) == 0)
            return true;
    return false;
}

// Writes the fields of |defs| that |want| accepts in one command.
template <size_t N, class Want>
int write_fields(zv_db_ctx_t *ctx, const std::string &hash, const void *rec,
                 const FieldDef (&defs)[N], Want want) {
    // Builds two parallel lists where position i of names belongs to position i of values. Rows
    // refused by the filter are left out of both, and their stored values stay as they are.
    std::vector<const char *> names, values;
    std::vector<std::string> texts;
    texts.reserve(N);
    for (const FieldDef &f : defs) {
        // An array cannot be expressed as one value, so its row is dropped whatever the filter
        // says.
        if (f.kind == Kind::Array || !want(f))
            continue;
        names.push_back(f.name);
        texts.push_back(value_text(rec, f));
    }
    // Pointers are collected in a second pass, after texts has its final contents. Taking them
    // while the vector might still grow could leave them dangling, as short strings live inside
    // the string objects themselves.
    for (const std::string &v : texts)
        values.push_back(v.c_str());
    return zv_db_hash_amset(ctx, hash.c_str(), names.data(), values.data(), names.size());
}

template <size_t N>
int write_all(zv_db_ctx_t *ctx, const std::string &hash, const void *rec,
              const FieldDef (&defs)[N]) {
    // Accepts every row, so null strings and zero numbers are written too and replace what was
    // stored before.
    return write_fields(ctx, hash, rec, defs, [](const FieldDef &) { return true; });
}

template <size_t N>
int write_named(zv_db_ctx_t *ctx, const std::string &hash, const void *rec,
                const FieldDef (&defs)[N], std::initializer_list<const char *> names) {
    // Matches against the table, so a name in the list that has no row is silently not written.
    // Check the spelling against the table when editing such a list.
    return write_fields(ctx, hash, rec, defs,
                        [&](const FieldDef &f) { return named(f.name, names); });
}

// Reads every field of |defs| in one command; |*found| tells whether any was present.
template <size_t N>
int read_fields(zv_db_ctx_t *ctx, const std::string &hash, void *rec, const FieldDef (&defs)[N],
                bool *found) {
    // The request follows table order, and the reply is matched back to the rows purely by
    // position.
    const char *names[N];
    for (size_t i = 0; i < N; ++i)
        names[i] = defs[i].name;
    Texts v;
    int rc = zv_db_hash_amget(ctx, hash.c_str(), names, N, v.out(), v.count());
    *found = false;
    if (rc != 0)
        return rc;
    // With a shorter or longer reply the positions could no longer be trusted to match the rows,
    // so nothing is taken from it.
    if (v.size() != N)
        return EINVAL;
    // One present field is enough to count as found. A hash that does not exist yields nulls
    // throughout and leaves the flag false.
    for (size_t i = 0; i < N; ++i)
        if (v[i])
            *found = true;
    // When nothing is stored the call still succeeds and the record is left untouched, so callers
    // should clear it beforehand to tell that case apart. A null record turns the call into a
    // plain presence check.
    if (!*found || !rec)
        return 0;
    // Once the record is found, absent fields are assigned as well: a missing Text becomes a null
    // pointer instead of keeping the caller's old value.
    for (size_t i = 0; i < N; ++i)
        take_value(rec, defs[i], v.data()[i]);
    return 0;
}

// "<name>:<index>" field names of an array.
std::string item_name(const char *name, size_t i) {
    // For example, ("cludes", 2) gives "cludes:2". Writer and reader both build names here, so the
    // format has to stay the same for stored arrays to remain readable.
    return std::string(name) + ":" + utext(i);
}

// Writes the |n| entries of |items| as numbered fields.
int write_array(zv_db_ctx_t *ctx, const std::string &hash, const char *name,
                const char *const *items, size_t n) {
    // Writes nothing and removes nothing. Entries from an earlier, longer array stay in the hash:
    // after 5 entries and then 2, the fields :2 to :4 remain, but read_array goes by the stored
    // count and asks for :0 and :1.
    if (n == 0 || !items)
        return 0;
    std::vector<std::string> fields;
    std::vector<const char *> names, values;
    fields.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        fields.push_back(item_name(name, i));
        // A null entry keeps its position as the null text, so the numbering has no gap and the
        // count still fits.
        values.push_back(items[i] ? items[i] : ZV_DB_NULL_TEXT);
    }
    // Done after all names are built, for the same reason as in write_fields: the pointers must
    // refer to strings that no longer move.
    for (const std::string &f : fields)
        names.push_back(f.c_str());
    return zv_db_hash_amset(ctx, hash.c_str(), names.data(), values.data(), n);
}

// Reads |*count| numbered fields into a new array; an absent count reads as 0.
int read_array(zv_db_ctx_t *ctx, const std::string &hash, const char *name, uint64_t hash_len,
               char ***items, size_t *count) {
    // The count comes in through the same variable that reports the result. It is saved here and
    // then reset with the array pointer, so each early return below leaves an empty array with a
    // count of 0.
    const size_t n = *count == SIZE_MAX ? 0 : *count;
    *items = nullptr;
    *count = 0;
    if (n == 0)
        return 0;
    // Every entry occupies a field of its own, so a valid count cannot exceed the number of fields
    // in the hash. A damaged count of 1000000 in a hash of 60 fields ends here, before memory is
    // reserved for it.
    if (n > hash_len)
        return EINVAL;
    std::vector<std::string> fields;
    std::vector<const char *> names;
    fields.reserve(n);
    for (size_t i = 0; i < n; ++i)
        fields.push_back(item_name(name, i));
    for (const std::string &f : fields)
        names.push_back(f.c_str());
    Texts v;
    int rc = zv_db_hash_amget(ctx, hash.c_str(), names.data(), n, v.out(), v.count());
    if (rc != 0)
        return rc;
    // The count handed back must describe the array exactly, because the release functions pass it
    // on when freeing the entries.
    if (v.size() != n)
        return EINVAL;
    *items = v.release();
    *count = n;
    return 0;
}

// ---- Index sets ----

int zadd_id(zv_db_ctx_t *ctx, const std::string &set, const char *id) {
    // The score is derived from the id itself, so adding an id again gives the same score and
    // leaves the set unchanged. Callers rely on this when they repeat an add.
    return zv_db_zset_add(ctx, set.c_str(), id, score_of(id));
}

// Moves the id between the active and inactive sets. The add comes before the remove, so a failure
// between the two commands leaves the id in both sets instead of in neither, and repeating the
// call completes the move.
int transfer_state(zv_db_ctx_t *ctx, const char *t, const char *x, int action) {
    int rc;
    if (action == OVRA_DB_TRANSFERS_ACTION_START) {
        if ((rc = zadd_id(ctx, active(t), x)) != 0)
            return rc;
        return zv_db_zset_remove(ctx, inactive(t).c_str(), x);
    }
    if (action == OVRA_DB_TRANSFERS_ACTION_STOP) {
        // Unlike the active set, the inactive one is scored by the current time in seconds, so it
        // is ordered by when transfers stopped. Stopping the same transfer again renews its time.
        if ((rc = zv_db_zset_add(ctx, inactive(t).c_str(), x, static_cast<double>(now_sec()))) != 0)
            return rc;
        return zv_db_zset_remove(ctx, active(t).c_str(), x);
    }
    return EINVAL;
}

// Same move one level down, for a session within a transfer. Here both sets use the score derived
// from the id, so no stop time is kept in them.
int session_state(zv_db_ctx_t *ctx, const char *t, const char *x, const char *s, int action) {
    std::string add, remove;
    if (action == OVRA_DB_TRANSFERS_ACTION_START) {
        add = snids_active(t, x);
        remove = snids_inactive(t, x);
    } else if (action == OVRA_DB_TRANSFERS_ACTION_STOP) {
        add = snids_inactive(t, x);
        remove = snids_active(t, x);
    } else {
        return EINVAL;
    }
    // Added first and removed second, as in transfer_state, so that a failure cannot drop the
    // session from both sets.
    int rc = zadd_id(ctx, add, s);
    return rc != 0 ? rc : zv_db_zset_remove(ctx, remove.c_str(), s);
}

// Only the invalid code is refused. Any other value that is not the client endpoint is filed under
// servers.
int endpoint_set(zv_db_ctx_t *ctx, const char *t, const char *x, int endpoint) {
    if (endpoint == OVRA_DB_TRANSFERS_ENDPOINT_INVALID)
        return EINVAL;
    return zadd_id(ctx, endpoint == OVRA_DB_TRANSFERS_ENDPOINT_CLIENT ? clients(t) : servers(t), x);
}

// Both the unset and the invalid code are refused, since everything else that is not a send would
// be filed as incoming.
int direction_set(zv_db_ctx_t *ctx, const char *t, const char *x, int direction) {
    if (direction == OVRA_DB_TRANSFERS_DIRECTION_NONE ||
        direction == OVRA_DB_TRANSFERS_DIRECTION_INVALID)
        return EINVAL;
    return zadd_id(ctx, direction == OVRA_DB_TRANSFERS_DIRECTION_SEND ? outgoing(t) : incoming(t),
                   x);
}

// Get-or-create of an id kept as a string value, added to |set|.
int get_id(zv_db_ctx_t *ctx, const std::string &k, const std::string &counter,
           const std::string &set, char **out) {
    // The set add runs for ids that already existed as well. If an earlier call created the id but
    // failed before the add, the next call puts the missing entry in place.
    std::string id;
    int rc = string_id(ctx, k, counter, &id);
    if (rc != 0)
        return rc;
    if (id.empty())
        return EINVAL;
    if ((rc = zadd_id(ctx, set, id.c_str())) != 0)
        return rc;
    return hand(id, out);
}

// ---- Writers ----

int write_spec(zv_db_ctx_t *ctx, const char *t, const char *x, const char *s, const Spec *rec,
               int action, int with_sources) {
    // This depends on the numeric order of the action codes: PROGRESS and anything above it, like
    // negative codes, writes nothing and still reports success.
    if (action >= OVRA_DB_TRANSFERS_ACTION_PROGRESS || action < 0)
        return 0;
    int rc;
    // The index sets are filled before the hash, and an invalid direction or endpoint ends the
    // call before any field is written. A stop skips this step, so it does not need either value
    // to be valid.
    if (action != OVRA_DB_TRANSFERS_ACTION_STOP &&
        ((rc = direction_set(ctx, t, x, rec->direction)) != 0 ||
         (rc = endpoint_set(ctx, t, x, rec->endpoint)) != 0))
        return rc;
    const std::string h = xss(t, x, s);
    // A shallow copy made just to change the stored count, as the caller's record is const. Its
    // pointers still belong to the caller and must not be freed here.
    Spec shown = *rec;
    if (!with_sources)
        shown.num_source_paths = 0;
    // These three fields have write rules of their own further down. Including them here would
    // overwrite the stored values on each start and stop.
    rc = write_fields(ctx, h, &shown, xfer_spec_fields, [](const FieldDef &f) {
        return !named(f.name, {"submission_time_usec", "source_root_id", "destination_root_id"});
    });
    if (rc != 0)
        return rc;
    // Without sources the stored count is already 0, so a later read yields an empty list even if
    // numbered fields from an earlier write remain.
    if (with_sources &&
        (rc = write_array(ctx, h, "source_paths", rec->source_paths, rec->num_source_paths)) != 0)
        return rc;
    if ((rc = write_array(ctx, h, "cludes", rec->cludes, rec->num_cludes)) != 0)
        return rc;
    // The submission time is written with the NONE action alone, so starts and stops leave the
    // stored value in place.
    if (action == OVRA_DB_TRANSFERS_ACTION_NONE &&
        (rc = write_named(ctx, h, rec, xfer_spec_fields, {"submission_time_usec"})) != 0)
        return rc;
    // Each root id is written if its field is not there yet, so the first stored value wins. A
    // record that brings a different root later does not change it.
    for (const char *root : {"source_root_id", "destination_root_id"}) {
        int exists = 0;
        if ((rc = zv_db_hash_exists(ctx, h.c_str(), root, &exists)) != 0)
            return rc;
        if (!exists && (rc = write_named(ctx, h, rec, xfer_spec_fields, {root})) != 0)
            return rc;
    }
    // The job id lives under a separate key built from the transfer's id, so both strings are
    // needed. A null or empty job id leaves any stored one as it is, and read_spec does not fill
    // this member.
    if (rec->job_id && *rec->job_id && rec->id)
        return zv_db_set(ctx, xxj(t, rec->id).c_str(), rec->job_id);
    return 0;
}

// Reads the plain fields first, since they bring the array counts, then the arrays. The record
// should come in cleared: its strings and arrays are overwritten without being freed, and it stays
// untouched when nothing is stored.
int read_spec(zv_db_ctx_t *ctx, const char *t, const char *x, const char *s, Spec *rec) {
    const std::string h = xss(t, x, s);
    bool found = false;
    int rc = read_fields(ctx, h, rec, xfer_spec_fields, &found);
    if (rc != 0 || !found)
        return rc;
    uint64_t len = 0;
    // The number of fields in the hash is fetched as the upper bound for both counts. The chain
    // stops at the first error, which is then the value returned.
    if ((rc = zv_db_hash_size(ctx, h.c_str(), &len)) != 0 ||
        (rc = read_array(ctx, h, "source_paths", len, &rec->source_paths,
                         &rec->num_source_paths)) != 0 ||
        (rc = read_array(ctx, h, "cludes", len, &rec->cludes, &rec->num_cludes)) != 0) {
        // On an error both arrays are dropped and their counts set to 0. Strings that were already
        // read stay in the record, so the caller still has to release it.
        zv_db_free_values(&rec->source_paths, rec->num_source_paths);
        rec->num_source_paths = 0;
        zv_db_free_values(&rec->cludes, rec->num_cludes);
        rec->num_cludes = 0;
    }
    return rc;
}

// The record is not const because a stop may change its start time, and the caller sees that
// change.
int write_file(zv_db_ctx_t *ctx, const char *t, const char *x, const char *f, File *rec,
               int action) {
    const std::string h = xfm(t, x, f);
    // Progress touches just these four fields, so path, status, size and checksum keep what the
    // last full write stored.
    if (action == OVRA_DB_TRANSFERS_ACTION_PROGRESS)
        return write_named(ctx, h, rec, xfer_file_fields,
                           {"elapsed_usec", "error_code", "error_desc", "bytes_written"});
    if (action == OVRA_DB_TRANSFERS_ACTION_STOP) {
        // The start time of the file's first start stays its start time.
        Text started;
        // The stored value must be fetched before the full write at the end, which would replace
        // it.
        int rc = zv_db_hash_get(ctx, h.c_str(), "start_time_usec", started.out());
        if (rc != 0)
            return rc;
        uint64_t v = 0;
        // An absent, empty, zero or non-numeric value all count as no start time. With "1700"
        // stored and 5000 in the record, 1700 is kept; with "0" stored, the record's 5000 stands.
        if (!started.null() && *started.get() && (v = strtoull(started.get(), nullptr, 10)) != 0)
            rec->start_time_usec = v;
        // Last resort when neither the hash nor the record has a start time, so a stopped file is
        // not stored with a start of 0.
        if (rec->start_time_usec == 0)
            rec->start_time_usec = now_usec();
    }
    return write_all(ctx, h, rec, xfer_file_fields);
}

// Walks the table and frees the Text members, so these must be heap strings as delivered by
// take_value, not literals. Arrays are left to the caller because their length is held in another
// member.
void free_texts(void *rec, const FieldDef *defs, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (defs[i].kind == Kind::Text) {
            free(at<char *>(rec, defs[i]));
            at<char *>(rec, defs[i]) = nullptr;
        }
}

} // namespace

extern "C" {

// ---- Ids ----

int ovra_db_transfers_get_xnid(zv_db_ctx_t *ctx, const char *t, const char *xfer_id, int endpoint,
                               uint64_t submission_usec, char **xnid) {
    if (!ctx || !t || !xfer_id || !xnid)
        return EINVAL;
    *xnid = nullptr;
    // The guid is built from the transfer id and the endpoint, so the client and server sides of
    // one transfer get separate ids, while repeated calls for the same side return the same one.
    return guarded([&] {
        char *g = ovra_db_transfers_create_guid(xfer_id, endpoint);
        // The guid function reports failure as null with the cause in errno. A name that is too
        // long is passed on as such, and any other cause is reported as lack of memory.
        if (!g)
            return errno == ENAMETOOLONG ? ENAMETOOLONG : ENOMEM;
        // Copied into a string and freed at once, so the early returns below have nothing to
        // release.
        const std::string guid = g;
        free(g);
        std::string id;
        int rc = string_id(ctx, xgx(t, guid), xnid_incr(t), &id);
        if (rc != 0)
            return rc;
        if (id.empty())
            return EINVAL;
        if ((rc = zadd_id(ctx, xnids(t), id.c_str())) != 0)
            return rc;
        double score = 0;
        int known = 0;
        // The time is looked up first because adding an existing member again would change its
        // score. This way the first submission time stays, whatever later calls pass in.
        if ((rc = zv_db_zset_score(ctx, times(t).c_str(), id.c_str(), &score, &known)) != 0)
            return rc;
        // Integer division cuts the time to whole seconds before the conversion: 5999999
        // microseconds become a score of 5.
        if (!known && (rc = zv_db_zset_add(ctx, times(t).c_str(), id.c_str(),
                                           static_cast<double>(submission_usec / 1000000))) != 0)
            return rc;
        return hand(id, xnid);
    });
}

int ovra_db_transfers_xnid_exists(zv_db_ctx_t *ctx, const char *t, const char *xnid, int *exists) {
    if (!ctx || !t || !xnid || !exists)
        return EINVAL;
    // Membership in the id set is the test. The score is fetched because the lookup delivers it,
    // and is then ignored.
    return guarded([&] {
        double score = 0;
        return zv_db_zset_score(ctx, xnids(t).c_str(), xnid, &score, exists);
    });
}

// Looks up both sides without creating anything, unlike ovra_db_transfers_get_xnid. Either output
// may be null if the caller does not need it.
int ovra_db_transfers_get_xnid_from_xfer_id(zv_db_ctx_t *ctx, const char *t, const char *xfer_id,
                                            char **client_xnid, char **server_xnid) {
    // Outputs are cleared before the arguments are checked, so a caller may free them even after
    // EINVAL.
    if (client_xnid)
        *client_xnid = nullptr;
    if (server_xnid)
        *server_xnid = nullptr;
    if (!ctx || !t || !xfer_id)
        return EINVAL;
    return guarded([&] {
        // Both lookups collect into local holders and are handed over after the second one
        // succeeds, so an error does not leave the caller with one side filled.
        Text ids[2];
        const int ends[2] = {OVRA_DB_TRANSFERS_ENDPOINT_CLIENT, OVRA_DB_TRANSFERS_ENDPOINT_SERVER};
        for (int i = 0; i < 2; ++i) {
            char *g = ovra_db_transfers_create_guid(xfer_id, ends[i]);
            if (!g)
                return errno == ENAMETOOLONG ? ENAMETOOLONG : ENOMEM;
            const std::string guid = g;
            free(g);
            int rc = zv_db_get(ctx, xgx(t, guid).c_str(), ids[i].out());
            if (rc != 0)
                return rc;
        }
        // An id the caller did not ask for stays in its holder, which still owns it.
        if (client_xnid)
            *client_xnid = ids[0].release();
        if (server_xnid)
            *server_xnid = ids[1].release();
        return 0;
    });
}

// A transfer counts as known when its client side has an id; one that has just a server id gives
// 0. On an error *exists is left unchanged, so check the return code first.
int ovra_db_transfers_client_xfer_id_exists(zv_db_ctx_t *ctx, const char *t, const char *xfer_id,
                                            int *exists) {
    if (!exists)
        return EINVAL;
    char *client = nullptr;
    int rc = ovra_db_transfers_get_xnid_from_xfer_id(ctx, t, xfer_id, &client, nullptr);
    if (rc == 0)
        *exists = client ? 1 : 0;
    // Covers the error path as well, where the pointer is null and free does nothing.
    free(client);
    return rc;
}

int ovra_db_transfers_get_snid(zv_db_ctx_t *ctx, const char *t, const char *x,
                               const char *session_id, char **snid) {
    if (!ctx || !t || !x || !session_id || !snid)
        return EINVAL;
    *snid = nullptr;
    // The same session id within the same transfer leads to the same key, and so to the same
    // number on each call.
    return guarded(
        [&] { return get_id(ctx, xis(t, x, session_id), snid_incr(t, x), snids(t, x), snid); });
}

int ovra_db_transfers_get_fnid(zv_db_ctx_t *ctx, const char *t, const char *x, const char *path,
                               char **fnid) {
    if (!ctx || !t || !x || !path || !fnid)
        return EINVAL;
    *fnid = nullptr;
    // Keyed by the path, so a file that is reported again under the same path gets its existing id
    // back.
    return guarded(
        [&] { return get_id(ctx, xff(t, x, path), fnid_incr(t, x), fnids(t, x), fnid); });
}

// Unlike the other id functions this has no key to look up: each successful call takes a new
// number from the counter, even for the same time.
int ovra_db_transfers_get_next_cnid(zv_db_ctx_t *ctx, const char *t, const char *x,
                                    uint64_t time_usec, char **cnid) {
    if (!ctx || !t || !x || !cnid)
        return EINVAL;
    *cnid = nullptr;
    return guarded([&] {
        Text id;
        int rc = zv_db_incr(ctx, cnid_incr(t, x).c_str(), id.out(), nullptr);
        if (rc != 0)
            return rc;
        if (id.null() || !*id.get())
            return EINVAL;
        // The score is in seconds but keeps the fraction, so 1500000 microseconds become 1.5 and
        // counters taken within one second still sort by time. The id is handed out after this
        // add, so a returned id is in the set.
        if ((rc = zv_db_zset_add(ctx, cnids(t, x).c_str(), id.get(),
                                 static_cast<double>(time_usec) / 1000000.0)) != 0)
            return rc;
        *cnid = id.release();
        return 0;
    });
}

// Each call advances the count, despite reading like a plain getter. The first call for a part
// returns "0", the second "1", the third "2"; the caller owns the returned text.
int ovra_db_transfers_get_retry_count(zv_db_ctx_t *ctx, const char *t, const char *x,
                                      const char *part, char **count) {
    if (!ctx || !t || !x || !part || !count)
        return EINVAL;
    *count = nullptr;
    return guarded([&] {
        const std::string k = retries(t, x, part);
        int exists = 0;
        int rc = zv_db_exists(ctx, k.c_str(), &exists);
        if (rc != 0)
            return rc;
        // The first use must store "0" instead of incrementing, or the first attempt would already
        // count as a retry.
        if (!exists) {
            if ((rc = zv_db_set(ctx, k.c_str(), "0")) != 0)
                return rc;
            return hand("0", count);
        }
        Text n;
        if ((rc = zv_db_incr(ctx, k.c_str(), n.out(), nullptr)) != 0)
            return rc;
        if (n.null() || !*n.get())
            return EINVAL;
        *count = n.release();
        return 0;
    });
}

// ---- Index sets ----

int ovra_db_transfers_add_to_endpoint_set(zv_db_ctx_t *ctx, const char *t, const char *x,
                                          int endpoint) {
    if (!ctx || !t || !x)
        return EINVAL;
    return guarded([&] { return endpoint_set(ctx, t, x, endpoint); });
}

int ovra_db_transfers_add_to_direction_set(zv_db_ctx_t *ctx, const char *t, const char *x,
                                           int direction) {
    if (!ctx || !t || !x)
        return EINVAL;
    return guarded([&] { return direction_set(ctx, t, x, direction); });
}

int ovra_db_transfers_change_transfer_state(zv_db_ctx_t *ctx, const char *t, const char *x,
                                            int action) {
    if (!ctx || !t || !x)
        return EINVAL;
    return guarded([&] { return transfer_state(ctx, t, x, action); });
}

int ovra_db_transfers_change_session_state(zv_db_ctx_t *ctx, const char *t, const char *x,
                                           const char *s, int action) {
    if (!ctx || !t || !x || !s)
        return EINVAL;
    // Moves the session alone and leaves the transfer's own state as it is;
    // ovra_db_transfers_update_state_by_action covers both.
    return guarded([&] { return session_state(ctx, t, x, s, action); });
}

// Couples the two levels. A start activates the session and then its transfer. A stop moves the
// session, but the transfer follows only if its status says it has ended, so it stays active while
// other sessions may still run.
int ovra_db_transfers_update_state_by_action(zv_db_ctx_t *ctx, const char *t, const char *x,
                                             const char *s, int action) {
    if (!ctx || !t || !x || !s)
        return EINVAL;
    return guarded([&] {
        int rc;
        if (action == OVRA_DB_TRANSFERS_ACTION_START) {
            if ((rc = session_state(ctx, t, x, s, action)) != 0)
                return rc;
            return transfer_state(ctx, t, x, action);
        }
        if (action != OVRA_DB_TRANSFERS_ACTION_STOP)
            return EINVAL;
        if ((rc = session_state(ctx, t, x, s, action)) != 0)
            return rc;
        int status = 0;
        // Asked after the session has moved to the inactive set, so the status is judged with this
        // session already stopped.
        if ((rc = ovra_db_transfers_get_status(ctx, t, x, &status, nullptr, nullptr, nullptr)) != 0)
            return rc;
        // With any other status the call succeeds and the transfer remains in the active set.
        if (status == OVRA_DB_TRANSFERS_STATUS_COMPLETED ||
            status == OVRA_DB_TRANSFERS_STATUS_FAILED)
            return transfer_state(ctx, t, x, OVRA_DB_TRANSFERS_ACTION_STOP);
        return 0;
    });
}

int ovra_db_transfers_add_to_multi_session_part_number_set(zv_db_ctx_t *ctx, const char *t,
                                                           const char *x, const char *part,
                                                           const char *s) {
    if (!ctx || !t || !x || !part || !s)
        return EINVAL;
    return guarded([&] { return zadd_id(ctx, part_snids(t, x, part), s); });
}

int ovra_db_transfers_change_file_state(zv_db_ctx_t *ctx, const char *t, const char *x,
                                        const char *s, const char *f, int action) {
    if (!ctx || !t || !x || !s || !f)
        return EINVAL;
    // Files have an active set but no inactive one, so a stop just removes the id. The file
    // remains known through the transfer's overall file set, filled by ovra_db_transfers_get_fnid.
    return guarded([&] {
        const std::string set = fnids_active(t, x, s);
        if (action == OVRA_DB_TRANSFERS_ACTION_START)
            return zadd_id(ctx, set, f);
        if (action == OVRA_DB_TRANSFERS_ACTION_STOP)
            return zv_db_zset_remove(ctx, set.c_str(), f);
        return EINVAL;
    });
}

// ---- Records ----

int ovra_db_transfers_set_start_spec_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                          const char *s,
                                          const ovra_db_transfers_start_spec_t *record, int action,
                                          int with_sources) {
    if (!ctx || !t || !x || !s || !record)
        return EINVAL;
    return guarded([&] { return write_spec(ctx, t, x, s, record, action, with_sources); });
}

int ovra_db_transfers_get_start_spec_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                          const char *s, ovra_db_transfers_start_spec_t *record) {
    if (!ctx || !t || !x || !s)
        return EINVAL;
    // A missing spec is not an error: the result is 0 and the record keeps its contents. Without a
    // record the call merely tells whether the hash can be read.
    return guarded([&] {
        if (!record) {
            bool found = false;
            return read_fields(ctx, xss(t, x, s), nullptr, xfer_spec_fields, &found);
        }
        return read_spec(ctx, t, x, s, record);
    });
}

int ovra_db_transfers_set_precalc_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                       const char *s, const ovra_db_transfers_precalc_t *record,
                                       int) {
    if (!ctx || !t || !x || !s || !record)
        return EINVAL;
    // The action is ignored, so each call replaces all the fields, and the caller must pass a
    // complete record.
    return guarded([&] { return write_all(ctx, xsp(t, x, s), record, xfer_precalc_fields); });
}

int ovra_db_transfers_get_precalc_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                       const char *s, ovra_db_transfers_precalc_t *record) {
    if (!ctx || !t || !x || !s)
        return EINVAL;
    return guarded([&] {
        bool found = false;
        return read_fields(ctx, xsp(t, x, s), record, xfer_precalc_fields, &found);
    });
}

int ovra_db_transfers_set_session_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                       const char *s, const ovra_db_transfers_session_t *record,
                                       int action) {
    if (!ctx || !t || !x || !s || !record)
        return EINVAL;
    return guarded([&] {
        int rc;
        // The session is listed under its part when it is created or started. The part number
        // becomes the text used in the key, so it must match the text passed to
        // ovra_db_transfers_add_to_multi_session_part_number_set.
        if ((action == OVRA_DB_TRANSFERS_ACTION_NONE || action == OVRA_DB_TRANSFERS_ACTION_START) &&
            (rc = zadd_id(ctx, part_snids(t, x, utext(record->multi_session_part)), s)) != 0)
            return rc;
        const std::string h = xsm(t, x, s);
        // Progress leaves out the identity fields, the start time, the retry settings and the
        // status, so a record holding just fresh measurements does not wipe them.
        if (action == OVRA_DB_TRANSFERS_ACTION_PROGRESS)
            return write_named(ctx, h, record, xfer_session_fields,
                               {"end_time_usec", "elapsed_usec", "bytes_transferred",
                                "bytes_written", "bytes_lost", "files_completed",
                                "directories_completed", "target_rate_kbps", "min_rate_kbps",
                                "calc_rate_kbps", "network_delay_usec", "error_code",
                                "error_desc"});
        return write_all(ctx, h, record, xfer_session_fields);
    });
}

int ovra_db_transfers_get_session_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                       const char *s, ovra_db_transfers_session_t *record) {
    if (!ctx || !t || !x || !s)
        return EINVAL;
    // The strings read belong to the caller and are released with ovra_db_transfers_free_session.
    return guarded([&] {
        bool found = false;
        return read_fields(ctx, xsm(t, x, s), record, xfer_session_fields, &found);
    });
}

int ovra_db_transfers_set_file_info(zv_db_ctx_t *ctx, const char *t, const char *x, const char *f,
                                    ovra_db_transfers_file_t *record, int action) {
    if (!ctx || !t || !x || !f || !record)
        return EINVAL;
    // On a stop the record may come back with a different start time, as decided in write_file.
    return guarded([&] { return write_file(ctx, t, x, f, record, action); });
}

int ovra_db_transfers_get_file_info(zv_db_ctx_t *ctx, const char *t, const char *x, const char *f,
                                    ovra_db_transfers_file_t *record) {
    if (!ctx || !t || !x || !f)
        return EINVAL;
    return guarded([&] {
        bool found = false;
        return read_fields(ctx, xfm(t, x, f), record, xfer_file_fields, &found);
    });
}

int ovra_db_transfers_set_counter_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                       const char *c, const ovra_db_transfers_counter_t *record,
                                       int action) {
    if (!ctx || !t || !x || !c || !record)
        return EINVAL;
    // Counters are samples taken during a transfer, so start and stop succeed without writing.
    if (action != OVRA_DB_TRANSFERS_ACTION_NONE && action != OVRA_DB_TRANSFERS_ACTION_PROGRESS)
        return 0;
    return guarded([&] { return write_all(ctx, xcm(t, x, c), record, xfer_counter_fields); });
}

int ovra_db_transfers_get_counter_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                       const char *c, ovra_db_transfers_counter_t *record) {
    if (!ctx || !t || !x || !c)
        return EINVAL;
    return guarded([&] {
        bool found = false;
        return read_fields(ctx, xcm(t, x, c), record, xfer_counter_fields, &found);
    });
}

// ---- Single fields ----

int ovra_db_transfers_set_session_status(zv_db_ctx_t *ctx, const char *t, const char *x,
                                         const char *s, int status) {
    if (!ctx || !t || !x || !s)
        return EINVAL;
    // Changes the stored status and nothing else. The session stays in whichever state set it is
    // in, so pair this with a state change where the two must agree.
    return guarded([&] {
        return zv_db_hash_set(ctx, xsm(t, x, s).c_str(), "status",
                              ovra_db_transfers_get_status_str(status));
    });
}

int ovra_db_transfers_get_sess_id(zv_db_ctx_t *ctx, const char *t, const char *x, const char *s,
                                  char **id) {
    if (!ctx || !t || !x || !s || !id)
        return EINVAL;
    *id = nullptr;
    return guarded([&] { return zv_db_hash_get(ctx, xsm(t, x, s).c_str(), "id", id); });
}

int ovra_db_transfers_get_retry_timeout_usec(zv_db_ctx_t *ctx, const char *t, const char *x,
                                             const char *s, uint64_t *usec) {
    if (!ctx || !t || !x || !s || !usec)
        return EINVAL;
    return guarded([&] {
        Text v;
        int rc = zv_db_hash_get(ctx, xsm(t, x, s).c_str(), "retry_timeout", v.out());
        // Stored in seconds and returned in microseconds, so "30" gives 30000000. A missing field
        // gives UINT64_MAX, which callers must tell apart from a real timeout. On an error *usec
        // is not changed.
        if (rc == 0)
            *usec = v.null() ? UINT64_MAX : ovra_db_uint_from_str(v.get()) * 1000000ULL;
        return rc;
    });
}

int ovra_db_transfers_get_direction(zv_db_ctx_t *ctx, const char *t, const char *x, const char *s,
                                    int *direction) {
    if (!ctx || !t || !x || !s || !direction)
        return EINVAL;
    return guarded([&] {
        Text v;
        int rc = zv_db_hash_get(ctx, xss(t, x, s).c_str(), "direction", v.out());
        // A missing field reaches the conversion as null, just as in take_value, and the
        // conversion decides the resulting code.
        if (rc == 0)
            *direction = ovra_db_transfers_get_direction_from_str(v.get());
        return rc;
    });
}

int ovra_db_transfers_get_endpoint(zv_db_ctx_t *ctx, const char *t, const char *x, const char *s,
                                   int *endpoint) {
    if (!ctx || !t || !x || !s || !endpoint)
        return EINVAL;
    return guarded([&] {
        Text v;
        int rc = zv_db_hash_get(ctx, xss(t, x, s).c_str(), "endpoint", v.out());
        if (rc == 0)
            *endpoint = ovra_db_transfers_get_endpoint_from_str(v.get());
        return rc;
    });
}

int ovra_db_transfers_get_xfer_id(zv_db_ctx_t *ctx, const char *t, const char *x, char **xfer_id) {
    if (!ctx || !t || !x || !xfer_id)
        return EINVAL;
    *xfer_id = nullptr;
    // The transfer id is part of each session's spec, so the hash picked by first_xss is enough to
    // find it without naming a session.
    return guarded([&] { return zv_db_hash_get(ctx, first_xss(t, x).c_str(), "id", xfer_id); });
}

// ---- Marks ----

int ovra_db_transfers_mark_session_partially_completed(zv_db_ctx_t *ctx, const char *t,
                                                       const char *x, const char *s) {
    if (!ctx || !t || !x || !s)
        return EINVAL;
    return guarded([&] {
        // The status is written before the session leaves the active set, so a failure in between
        // leaves it listed as active and the call can be repeated.
        int rc = zv_db_hash_set(
            ctx, xsm(t, x, s).c_str(), "status",
            ovra_db_transfers_get_status_str(OVRA_DB_TRANSFERS_STATUS_PARTIALLY_COMPLETED));
        if (rc != 0 || (rc = session_state(ctx, t, x, s, OVRA_DB_TRANSFERS_ACTION_STOP)) != 0)
            return rc;
        const std::string set = fnids_active(t, x, s);
        // The members are copied out first, so removing entries in the loop does not disturb the
        // list being walked.
        Texts files;
        if ((rc = members(ctx, set, files)) != 0)
            return rc;
        // Best effort for each file: if its status cannot be written, it stays in the active set
        // and the loop goes on. The result is 0 even then, so success does not prove that all the
        // files were marked.
        for (size_t i = 0; i < files.size(); ++i)
            if (files[i] && zv_db_hash_set(ctx, xfm(t, x, files[i]).c_str(), "status",
                                           ovra_db_transfers_get_file_status_str(
                                               OVRA_DB_TRANSFERS_FILE_STATUS_FAILED)) == 0)
                (void)zv_db_zset_remove(ctx, set.c_str(), files[i]);
        return 0;
    });
}

int ovra_db_transfers_mark_file_failed(zv_db_ctx_t *ctx, const char *t, const char *x,
                                       const char *s, const char *f) {
    if (!ctx || !t || !x || !s || !f)
        return EINVAL;
    return guarded([&] {
        int rc = zv_db_hash_set(
            ctx, xfm(t, x, f).c_str(), "status",
            ovra_db_transfers_get_file_status_str(OVRA_DB_TRANSFERS_FILE_STATUS_FAILED));
        // The file leaves the session's active set after its status is stored. Unlike the loop
        // above, a failed removal is reported to the caller.
        return rc != 0 ? rc : zv_db_zset_remove(ctx, fnids_active(t, x, s).c_str(), f);
    });
}

// ---- Release ----

void ovra_db_transfers_free_start_spec(ovra_db_transfers_start_spec_t *record) {
    // Frees what the record points to, not the record itself, which belongs to the caller.
    if (!record)
        return;
    free_texts(record, xfer_spec_fields, sizeof(xfer_spec_fields) / sizeof(xfer_spec_fields[0]));
    // The arrays must go before the record is cleared, because their counts are needed to free the
    // entries.
    zv_db_free_values(&record->source_paths, record->num_source_paths);
    zv_db_free_values(&record->cludes, record->num_cludes);
    // Freed by hand, since job_id has no row in the field table and free_texts cannot see it.
    free(record->job_id);
    // Also resets the numbers and counts, so releasing the same record again finds null pointers
    // and does nothing.
    memset(record, 0, sizeof(*record));
}

void ovra_db_transfers_free_session(ovra_db_transfers_session_t *record) {
    if (!record)
        return;
    free_texts(record, xfer_session_fields,
               sizeof(xfer_session_fields) / sizeof(xfer_session_fields[0]));
    // Clears the remaining numbers so that the record can be passed to another read without stale
    // values.
    memset(record, 0, sizeof(*record));
}

// Same steps as for a session: the strings found through the table are freed, then the whole
// record is cleared for reuse.
void ovra_db_transfers_free_file(ovra_db_transfers_file_t *record) {
    if (!record)
        return;
    free_texts(record, xfer_file_fields, sizeof(xfer_file_fields) / sizeof(xfer_file_fields[0]));
    memset(record, 0, sizeof(*record));
}

} // extern "C"

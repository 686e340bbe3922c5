/*
 * ovra_db_auth.cpp - the authentication table: schema, tenants, ids and
 * access-key records.
 */
#include "ovra_db_auth.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <openssl/crypto.h>

#include "ovra_db_auth_secret.h"
#include "ovra_db_auth_storage.h"
#include "ovra_db_internal.h"
#include "type_handlers/impl/zv_uac_type_impl_string.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_zset.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"

using namespace ovradb;

namespace {

// Three kinds of key work together here: the "aku" hash turns an access key's text into a tenant
// id and an aknid, the "akh" hash holds the record under that pair, and sorted sets list the
// tenants and each tenant's aknids. A change to one usually needs the matching change in the
// others.
constexpr const char *kTenants = "tnid:{zset}";
constexpr const char *kTenantCounter = "tn:id:incr";
constexpr const char *kFunc = "ovra_db_auth_get_access_key";

// Holds the fields "tenant_id" and "id", the two parts hash_key needs to reach the record.
std::string id_key(const char *access_key) {
    return key("aku", {access_key});
}
// Both parts are needed because aknids are counted per tenant: tenants 4 and 5 may each have an
// aknid 1.
std::string hash_key(std::string_view tenant, std::string_view aknid) {
    return key("akh", {tenant, aknid});
}
std::string aknid_counter(std::string_view tenant) {
    return key("ak:id:incr", {tenant});
}
std::string aknids_key(std::string_view tenant) {
    return key("ak:tnid:aknid:{zset}", {tenant});
}

int sorted_members(zv_db_ctx_t *ctx, const std::string &k, Texts &out) {
    return zv_db_zset_get_by_index(ctx, k.c_str(), 0, 0, 1, 1, out.out(), nullptr, out.count());
}

// 1 to 2: every key becomes a master key (schema 1 had no sub keys).
int step_1_to_2(zv_db_ctx_t *ctx, unsigned) {
    // Each hash gets the same two constants, so going over hashes that were already marked changes
    // nothing. The first failing command ends the walk and leaves the earlier hashes marked.
    Texts tenants;
    int rc = sorted_members(ctx, kTenants, tenants);
    if (rc != 0)
        return rc;
    for (size_t i = 0; i < tenants.size(); ++i) {
        if (!tenants[i])
            continue;
        Texts aknids;
        if ((rc = sorted_members(ctx, aknids_key(tenants[i]), aknids)) != 0)
            return rc;
        // More than one key is logged but does not stop the step; the loop below still marks each
        // of them.
        if (aknids.size() > 1)
            zv_err("Internal error migrating ovra_db_auth from version 1 to 2: this shouldn't "
                   "happen. Found %zu access_keys, expected 1",
                   aknids.size());
        for (size_t j = 0; j < aknids.size(); ++j) {
            if (!aknids[j])
                continue;
            const std::string h = hash_key(tenants[i], aknids[j]);
            if ((rc = zv_db_hash_mset(ctx, h.c_str(), 2, "master", OVRA_DB_TRUE, "master_aknid",
                                      "1")) != 0)
                return rc;
        }
    }
    return 0;
}

// This table has a single step, from 1 to 2, which is why step_1_to_2 ignores its version
// argument. Where the admin table names its legacy database 1 and a marker key, this one gives -1
// and a null pointer.
const SchemaSpec kSpec = {"ovra_db_auth", "auth:ver:str", -1,     nullptr, OVRA_DB_AUTH_VERSION, 2,
                          false,          step_1_to_2,    nullptr};

// Moves the text of |v|[i] into |*slot| (freeing what it held).
void take(Texts &v, size_t i, char **slot) {
    // Clearing the entry in |v| leaves the text with one owner, the record. It also means that
    // v[i] reads as NULL afterwards, so a value must be checked before it is taken.
    free(*slot);
    *slot = v.data()[i];
    v.data()[i] = nullptr;
}

// Logs and returns EINVAL, so a reader can refuse the data in one return statement.
int inconsistent(const char *id, const char *what) {
    zv_err("Internal error(%s): inconsistent access_key data for id='%s'. %s", kFunc,
           id ? id : "(NULL)", what);
    return EINVAL;
}

// An absent text passes as well, since a master hash may lack the field; read_access_key then
// fills in "1" itself.
bool is_master_aknid(const char *text) {
    return !text || strcmp(text, "1") == 0;
}

// Reads the key into a cleared |rec|; the caller frees it on failure.
int read_access_key(zv_db_ctx_t *ctx, const char *tenant, const char *aknid,
                    ovra_db_auth_access_key_t *rec) {
    // A master key is read from its own hash. A sub key takes its identity, path and file id from
    // its own hash and everything else from its master's: tenant 7, aknid 3 with master_aknid 1
    // reads hash (7, 3) and then hash (7, 1).
    const std::string own = hash_key(tenant, aknid);
    Text master;
    int rc = zv_db_hash_get(ctx, own.c_str(), "master", master.out());
    if (rc != 0)
        return rc;
    // A key written before sub keys existed has no flag and is a master key.
    rec->master = ovra_db_bool_from_str(master.get()) != 0 ? 1 : 0;
    std::string data_key = own;
    if (!rec->master) {
        Texts v;
        if ((rc = hmget(ctx, own, {"id", "access_key", "master_aknid", "path", "file_id"}, v)) != 0)
            return rc;
        // Refuses an absent or empty path and also one of a single character, such as "/", which
        // would not narrow the sub key to anything below the root.
        if (!v[3] || strlen(v[3]) <= 1)
            return inconsistent(v[0], "sub_access_key should have a valid path.");
        if (zv_path_contains_dotdot(v[3]))
            return inconsistent(v[0], "sub_access_key path cannot contain relative paths.");
        if (!v[4] || !*v[4])
            return inconsistent(v[0], "file_nid for sub_access_key must exist.");
        // A sub key naming itself would make data_key its own hash again, where the master's
        // storage and user fields are not written.
        if (!v[2] || !*v[2] || strcmp(v[2], aknid) == 0)
            return inconsistent(v[0], "sub_access_key should name its master access_key.");
        // Taken after the checks above, which still need the texts in |v|. From here on
        // rec->master_aknid is set, and the next hash key is built from it.
        take(v, 0, &rec->id);
        take(v, 1, &rec->access_key);
        take(v, 2, &rec->master_aknid);
        take(v, 3, &rec->path);
        take(v, 4, &rec->file_id);
        // The master is looked up under the same tenant, so a sub key and its master must share
        // one.
        data_key = hash_key(tenant, rec->master_aknid);
    }
    // The position of a name here is the index used on |v| below, for example 7 for
    // "storage_enabled" and 10 for "master_aknid". Add new fields at the end, or renumber the
    // uses.
    static const char *const kFields[] = {"id",
                                          "type",
                                          "tenant_id",
                                          "file_id",
                                          "access_key",
                                          "node_user",
                                          "system_user",
                                          "storage_enabled",
                                          "token_verification_key",
                                          "uri",
                                          "master_aknid"};
    constexpr size_t kCount = sizeof(kFields) / sizeof(kFields[0]);
    Texts v;
    if ((rc = zv_db_hash_amget(ctx, data_key.c_str(), kFields, kCount, v.out(), v.count())) != 0)
        return rc;
    // A reply with no fields at all gets past this test and is left to the value check that
    // follows.
    if (v.size() != kCount && v.size() != 0) {
        zv_err("Error retrieving metadata for key='%s', storage_type='%s'", data_key.c_str(),
               "unset");
        zv_err("expected_data_len=%zu, got data_len=%zu", kCount, v.size());
        return EINVAL;
    }
    if (!zv_db_check_values_soft(v.data(), v.size())) {
        zv_err("No metadata found for key='%s', storage_type='%s'", data_key.c_str(), "unset");
        return EINVAL;
    }
    // v[10] comes from the hash at data_key, so for a sub key this tests the master's entry and
    // not its own. The test must run before v[10] is taken.
    if (!is_master_aknid(v[10]))
        return rec->master
                   ? inconsistent(v[0], "access_key should have master numeric = 1.")
                   : inconsistent(rec->id, "sub_access_key should name its master access_key.");
    // Taken for both kinds of key: a sub key reports its master's uri.
    take(v, 9, &rec->uri);
    // For a sub key these fields were already filled from its own hash; taking them here too would
    // replace its id, access key and file id with the master's.
    if (rec->master) {
        take(v, 0, &rec->id);
        take(v, 4, &rec->access_key);
        take(v, 3, &rec->file_id);
        if (v[10])
            take(v, 10, &rec->master_aknid);
        else if (!(rec->master_aknid = strdup("1")))
            return ENOMEM;
    }
    const int type = ovra_db_auth_get_access_key_storage_type_from_str(v[1]);
    take(v, 2, &rec->tenant_id);
    take(v, 5, &rec->node_user);
    take(v, 6, &rec->system_user);
    take(v, 8, &rec->token_verification_key);
    // Enabled for the exact text "on"; an absent field or any other text counts as disabled.
    rec->storage_enabled = v[7] && strcmp(v[7], "on") == 0 ? 1 : 0;
    // Storage and credentials are read from data_key, so a sub key works with its master's
    // storage. A failure in either fails the whole read, and the caller then clears the
    // half-filled record.
    if ((rc = ovra_db_auth_get_access_key_storage(ctx, data_key.c_str(), type, rec)) != 0)
        return rc;
    return ovra_db_auth_get_access_key_storage_credentials(ctx, data_key.c_str(), type, rec);
}

const char *or_empty(const char *t) {
    return t ? t : "";
}

int write_access_key(zv_db_ctx_t *ctx, ovra_db_auth_access_key_t *rec) {
    // The fields are written by several separate commands, so a failure part way leaves the
    // earlier ones stored. The aknid joins the tenant's sorted set last, so a new key is not
    // listed before its hash has been written.
    const std::string h = hash_key(rec->tenant_id, rec->id);
    int rc = 0;
    // Without a secret in the record the stored "secret" field stays as it is. With one, the
    // salted text is stored and not the secret itself.
    if (rec->secret) {
        char salted[OVRA_DB_AUTH_SALTED_SIZE] = {0};
        rc = ovra_db_auth_generate_sha512_secret(rec->secret, salted, sizeof(salted));
        if (rc == 0)
            rc = zv_db_hash_set(ctx, h.c_str(), "secret", salted);
        // Wiped before |rc| is tested, so that the failure path clears the buffer too.
        OPENSSL_cleanse(salted, sizeof(salted));
        if (rc != 0)
            return rc;
    }
    if (rec->master) {
        // A uri given in the record wins. Otherwise one is generated from the storage, and an
        // empty text is stored when there is no storage or the generation fails.
        char made[OVRA_DB_AUTH_URI_SIZE] = {0};
        const char *uri = rec->uri;
        if (!uri) {
            uri = made;
            if (rec->storage && ovra_db_auth_access_key_generate_uri(rec, made) != 0)
                made[0] = '\0';
        }
        // The 10 counts field and value pairs and must match the list, since the arguments are
        // variadic. A master is stored with master_aknid "1" whatever the record holds.
        rc = zv_db_hash_mset(ctx, h.c_str(), 10, "id", rec->id, "file_id", or_empty(rec->file_id),
                             "tenant_id", rec->tenant_id, "access_key", or_empty(rec->access_key),
                             "node_user", or_empty(rec->node_user), "hash_algorithm",
                             OVRA_DB_AUTH_HASH_ALGORITHM, "system_user", or_empty(rec->system_user),
                             "uri", uri, "master", OVRA_DB_TRUE, "master_aknid", "1");
        // |uri| may point into |made|, so the wipe has to come after the write; it comes before
        // the test of |rc| to cover failures as well.
        OPENSSL_cleanse(made, sizeof(made));
        if (rc != 0)
            return rc;
        // Unlike the secret, a missing verification key is removed from the hash. Writing back a
        // record without one therefore undoes ovra_db_auth_set_token_verification_key.
        rc = rec->token_verification_key
                 ? zv_db_hash_set(ctx, h.c_str(), "token_verification_key",
                                  rec->token_verification_key)
                 : zv_db_hash_delete(ctx, h.c_str(), "token_verification_key");
        if (rc != 0 || (rc = zv_db_hash_set(ctx, h.c_str(), "storage_enabled",
                                            rec->storage_enabled == 1 ? "on" : "off")) != 0)
            return rc;
        // A record without storage counts as type 0. When the type's name is not a valid storage
        // type, no storage fields are written and those already stored remain.
        const int type = rec->storage ? rec->storage->type : 0;
        if (ovra_db_auth_access_key_storage_type_is_valid(
                ovra_db_auth_get_access_key_storage_type_str_from_type(type))) {
            if (ovra_db_auth_set_access_key_storage(ctx, h.c_str(), type, rec->storage) != 0)
                return EINVAL;
            if (type != OVRA_DB_AUTH_STORAGE_TYPE_LOCAL)
                (void)ovra_db_auth_set_access_key_storage_credentials(ctx, h.c_str(), type,
                                                                      rec->storage);
        }
    } else {
        // The caller must supply path, file_id and master_aknid: an absent one is stored as "",
        // which read_access_key refuses with EINVAL. As above, the 7 counts pairs.
        rc = zv_db_hash_mset(ctx, h.c_str(), 7, "id", rec->id, "access_key",
                             or_empty(rec->access_key), "tenant_id", rec->tenant_id, "path",
                             or_empty(rec->path), "file_id", or_empty(rec->file_id), "master",
                             OVRA_DB_FALSE, "master_aknid", or_empty(rec->master_aknid));
        if (rc != 0)
            return rc;
    }
    // The score is the id's numeric value, so aknid 10 sorts after 9, where text order would put
    // it first.
    return zv_db_zset_add(ctx, aknids_key(rec->tenant_id).c_str(), rec->id,
                          strtod(rec->id, nullptr));
}

int tenant_and_aknid(zv_db_ctx_t *ctx, const char *access_key, std::string *tenant,
                     std::string *aknid) {
    // The tenant id has to be settled first, because it names the counter used for the aknid. This
    // is not a pure lookup: it also adds the tenant to the tenant set, so its callers write to the
    // database.
    const std::string k = id_key(access_key);
    if (hash_id(ctx, k, "tenant_id", kTenantCounter, tenant) != 0) {
        zv_err("Could not generate tenant_id for access_key='%s'.", access_key);
        return EINVAL;
    }
    if (hash_id(ctx, k, "id", aknid_counter(*tenant), aknid) != 0) {
        zv_err("Could not generate aknid for access_key='%s'.", access_key);
        return EINVAL;
    }
    // Tenants all get the score 1, so the set does not order them by number as the aknid sets do.
    return zv_db_zset_add(ctx, kTenants, tenant->c_str(), 1) != 0 ? EINVAL : 0;
}

} // namespace

extern "C" {

// Passes 0 for |may_start|, so the server must already be running; opening the admin table is what
// may start it.
int ovra_db_auth_open(zv_db_ctx_t **ctx) {
    return ovra_db_open_with_check(ctx, "ovra_db_auth", ZV_DB_TABLE_AUTH, 0, 0,
                                   ovra_db_auth_check_schema_version, OVRA_DB_AUTH_VERSION);
}

int ovra_db_auth_close(zv_db_ctx_t **ctx) {
    return ovra_db_close(ctx);
}

int ovra_db_auth_check_schema_version(zv_db_ctx_t *ctx, const char *expected, int migrate) {
    return check_schema(ctx, kSpec, expected, migrate);
}

int ovra_db_auth_get_tenants(zv_db_ctx_t *ctx, char ***tenants, size_t *count) {
    if (!ctx || !tenants || !count)
        return EINVAL;
    return zv_db_zset_get_by_index(ctx, kTenants, 0, 0, 1, 1, tenants, nullptr, count);
}

// A failing command gives 0 just like an absent key, so 0 does not prove that the key is missing.
int ovra_db_auth_access_key_exists(zv_db_ctx_t *ctx, const char *key) {
    if (!ctx || !key)
        return 0;
    int exists = 0;
    return guarded([&] { return zv_db_exists(ctx, id_key(key).c_str(), &exists); }) == 0 && exists
               ? 1
               : 0;
}

// Takes the aknid before the tenant, the reverse of ovra_db_auth_get_access_key. Both are plain
// texts, so the compiler will not notice a swap. A failing command gives 0 here too.
int ovra_db_auth_aknid_exists(zv_db_ctx_t *ctx, const char *aknid, const char *tenant) {
    if (!ctx || !aknid || !tenant)
        return 0;
    int exists = 0;
    return guarded([&] { return zv_db_exists(ctx, hash_key(tenant, aknid).c_str(), &exists); }) ==
                       0 &&
                   exists
               ? 1
               : 0;
}

// Tests for a non-empty text and nothing more; whether the key exists is not looked up.
int ovra_db_auth_is_access_key_valid(const char *text) {
    return text && *text ? 1 : 0;
}

// A plain lookup that creates nothing: a key without a stored tenant id gives EINVAL. On success
// the text passes to the caller.
int ovra_db_auth_get_tenant_id_from_access_key(zv_db_ctx_t *ctx, const char *key, char **tenant) {
    if (!ctx || !key || !tenant)
        return EINVAL;
    *tenant = nullptr;
    return guarded([&] {
        Text t;
        int rc = zv_db_hash_get(ctx, id_key(key).c_str(), "tenant_id", t.out());
        if (rc != 0)
            return rc;
        if (t.null())
            return EINVAL;
        *tenant = t.release();
        return 0;
    });
}

// Refuses an empty id as well as an absent one. Whatever went wrong, the caller gets EINVAL, and
// the command's own code appears in the log line.
int ovra_db_auth_get_aknid_from_access_key(zv_db_ctx_t *ctx, const char *key, char **aknid) {
    if (!ctx || !key || !aknid)
        return EINVAL;
    *aknid = nullptr;
    return guarded([&] {
        Text id;
        int rc = zv_db_hash_get(ctx, id_key(key).c_str(), "id", id.out());
        if (rc != 0 || id.null() || !*id.get()) {
            zv_err("Could not retrieve aknid for access_key='%s', rc=%d", key, rc);
            return EINVAL;
        }
        *aknid = id.release();
        return 0;
    });
}

// Despite its name this writes, through tenant_and_aknid. The outputs are cleared before the
// arguments are checked, so a refused call does not leave old pointers in them.
int ovra_db_auth_get_tenant_id_and_aknid_from_access_key(zv_db_ctx_t *ctx, const char *key,
                                                         char **tenant, char **aknid) {
    if (tenant)
        *tenant = nullptr;
    if (aknid)
        *aknid = nullptr;
    if (!ctx || !key)
        return EINVAL;
    return guarded([&] {
        std::string t, a;
        int rc = tenant_and_aknid(ctx, key, &t, &a);
        if (rc != 0)
            return rc;
        // If the aknid cannot be handed over, the tenant text already given out is released, so
        // the caller does not have to free half a result.
        if ((rc = hand(t, tenant)) != 0 || (rc = hand(a, aknid)) != 0) {
            if (tenant)
                zv_db_free_value(tenant);
            return rc;
        }
        return 0;
    });
}

// For a key that joins an existing tenant, as a sub key must: the caller names the tenant, and the
// aknid uses that tenant's counter. The id is stored before the tenant id, so a failure between
// the two leaves the key's hash without the new tenant.
int ovra_db_auth_get_aknid_from_access_key_and_tenant_id(zv_db_ctx_t *ctx, const char *key,
                                                         const char *tenant, char **aknid) {
    if (aknid)
        *aknid = nullptr;
    if (!ctx || !key || !tenant)
        return EINVAL;
    return guarded([&] {
        const std::string k = id_key(key);
        std::string a;
        if (hash_id(ctx, k, "id", aknid_counter(tenant), &a) != 0) {
            zv_err("Could not generate aknid for access_key='%s'.", key);
            return EINVAL;
        }
        if (zv_db_hash_set(ctx, k.c_str(), "tenant_id", tenant) != 0) {
            zv_err("Could not set tenant_id data for sub_access_key='%s'.", key);
            return EINVAL;
        }
        return hand(a, aknid);
    });
}

// Overwrites the pointers without freeing them, so a record that has been filled must go through
// ovra_db_auth_free_access_key first.
void ovra_db_auth_access_key_init(ovra_db_auth_access_key_t *record) {
    if (!record)
        return;
    memset(record, 0, sizeof(*record));
    record->master = 1;
}

// Resolves the text to its tenant and aknid, then reads the record. If that first lookup fails,
// |record| keeps its old contents.
int ovra_db_auth_get_access_key_from_access_key_id(zv_db_ctx_t *ctx, const char *key,
                                                   ovra_db_auth_access_key_t *record) {
    if (!ctx || !key || !record)
        return EINVAL;
    return guarded([&] {
        Texts v;
        int rc = hmget(ctx, id_key(key), {"id", "tenant_id"}, v);
        if (rc != 0)
            return rc;
        if (!v[0] || !v[1])
            return EINVAL;
        return ovra_db_auth_get_access_key(ctx, v[1], v[0], record);
    });
}

int ovra_db_auth_get_access_key(zv_db_ctx_t *ctx, const char *tenant, const char *aknid,
                                ovra_db_auth_access_key_t *record) {
    if (!ctx || !tenant || !aknid || !record)
        return EINVAL;
    // Frees the old contents first, so |record| must have been initialised before. |tenant| and
    // |aknid| must not point into it, as they are used after this call.
    ovra_db_auth_free_access_key(record);
    ovra_db_auth_access_key_init(record);
    int rc = guarded([&] { return read_access_key(ctx, tenant, aknid, record); });
    // On failure the record is left empty but initialised, so the caller can reuse or free it
    // without a special case.
    if (rc != 0) {
        ovra_db_auth_free_access_key(record);
        ovra_db_auth_access_key_init(record);
    }
    return rc;
}

int ovra_db_auth_set_access_key(zv_db_ctx_t *ctx, ovra_db_auth_access_key_t *record) {
    if (!ctx || !record || !record->tenant_id || !record->id)
        return EINVAL;
    return guarded([&] { return write_access_key(ctx, record); });
}

// Settles the ids through tenant_and_aknid first, so it may run before the record itself has been
// written; it stores this one field of the hash.
int ovra_db_auth_set_token_verification_key(zv_db_ctx_t *ctx, const char *key, const char *pem) {
    if (!ctx || !key || !pem)
        return EINVAL;
    return guarded([&] {
        std::string t, a;
        int rc = tenant_and_aknid(ctx, key, &t, &a);
        if (rc != 0)
            return rc;
        return zv_db_hash_set(ctx, hash_key(t, a).c_str(), "token_verification_key", pem);
    });
}

// Reads the key's own hash. Writing a sub key stores no uri there, whereas
// ovra_db_auth_get_access_key fills in the master's.
int ovra_db_auth_get_uri_from_access_key(zv_db_ctx_t *ctx, const char *tenant, const char *aknid,
                                         char **uri) {
    if (!ctx || !tenant || !aknid || !uri)
        return EINVAL;
    *uri = nullptr;
    return guarded(
        [&] { return zv_db_hash_get(ctx, hash_key(tenant, aknid).c_str(), "uri", uri); });
}

int ovra_db_auth_destroy_access_key(zv_db_ctx_t *ctx, const ovra_db_auth_access_key_t *record) {
    if (!ctx || !record || !record->access_key || !record->tenant_id || !record->id)
        return EINVAL;
    return guarded([&] {
        const std::string set = aknids_key(record->tenant_id);
        uint64_t left = 0;
        // The lookup hash goes first, so the access key's text stops resolving even if a later
        // command fails. Such a failure can leave the record hash behind, as it is deleted last.
        if (zv_db_delete(ctx, id_key(record->access_key).c_str()) != 0 ||
            zv_db_zset_remove(ctx, set.c_str(), record->id) != 0 ||
            zv_db_zset_size(ctx, set.c_str(), &left) != 0)
            return EINVAL;
        // The tenant is dropped with its last key: of two keys, destroying the first leaves 1 and
        // keeps the tenant, destroying the second leaves 0 and removes it.
        if (left == 0 && zv_db_zset_remove(ctx, kTenants, record->tenant_id) != 0)
            return EINVAL;
        return zv_db_delete(ctx, hash_key(record->tenant_id, record->id).c_str()) != 0 ? EINVAL : 0;
    });
}

void ovra_db_auth_free_access_key(ovra_db_auth_access_key_t *record) {
    if (!record)
        return;
    free_secret(&record->secret);
    for (char **t : {&record->access_key, &record->id, &record->token_verification_key,
                     &record->file_id, &record->tenant_id, &record->node_user, &record->system_user,
                     &record->uri, &record->master_aknid, &record->path})
        free_secret(t);
    ovra_db_auth_free_access_key_storage(&record->storage);
    // Leaves |master| at 0, while an initialised record has 1; call ovra_db_auth_access_key_init
    // before filling the record again.
    memset(record, 0, sizeof(*record));
}

int ovra_db_auth_check_restriction(int required, const zv_uac_docroot_option_set_t *docroot,
                                   const char *path, const char *storage, char *message,
                                   size_t size) {
    if (message && size)
        message[0] = '\0';
    // A missing docroot, a missing list and an empty list all count as having no restriction.
    const bool none = !docroot || !docroot->file_restriction ||
                      zv_uac_string_list_item_count(docroot->file_restriction) <= 0;
    int rc = 0;
    // A required but absent restriction is reported without looking at |path|. When none is
    // required, the path check still decides, even with a NULL |docroot|.
    if (required && none)
        rc = EDOCROOTMISSINGRESTR;
    else if (!zv_docroot_check_restriction(path, docroot))
        rc = EDOCROOTFAILEDRESTR;
    // The message is optional; without a buffer the caller still gets the code.
    if (rc != 0 && message && size) {
        char text[256] = {0};
        if (zv_platform_errstr(rc, text, sizeof(text)) != 0 || !text[0])
            zv_str_ncpy(text, "Unknown error", sizeof(text));
        size_t pos = 0;
        zv_str_printf_to(message, size, &pos, "Invalid storage configuration(%s): %s",
                         storage ? storage : "(NULL)", text);
    }
    return rc;
}

int ovra_db_auth_get_view_access(const ovra_db_fp_access_id_t *identity, int *flag) {
    if (!identity || !flag)
        return EINVAL;
    *flag = identity->admin ? 1 : 0;
    return 0;
}

// Stricter than view access: the admin flag must be set and the user id must be one of the two
// named ones. A NULL user id gives 0 in |*flag|, not an error.
int ovra_db_auth_get_edit_access(const ovra_db_fp_access_id_t *identity, int *flag) {
    if (!identity || !flag)
        return EINVAL;
    const char *u = identity->user_id;
    *flag =
        identity->admin && u &&
                (strcmp(u, OVRA_DB_AUTH_KEY_ADMIN) == 0 || strcmp(u, OVRA_DB_AUTH_NODE_ADMIN) == 0)
            ? 1
            : 0;
    return 0;
}

const char *ovra_db_auth_get_auth_type_to_str(int type) {
    // The type number is the index, so the order must follow the type constants: 6 gives "local".
    // Types 0 and 5 have an empty name, while a number out of range gives NULL, so callers must
    // handle both.
    static const char *const names[OVRA_DB_AUTH_TYPE_MAX] = {
        "",      "none",   "node_user",     "access_key", "bearer_token", "",
        "local", "aws_s3", "cirrane_swift", "azure",      "azure_sas"};
    return type >= 0 && type < OVRA_DB_AUTH_TYPE_MAX ? names[type] : nullptr;
}

} // extern "C"

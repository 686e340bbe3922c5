/*
 * ovra_db_auth_storage.cpp - storage records of access keys, their fields
 * in the authentication table, and the storage URIs.
 */
#include "ovra_db_auth_storage.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "ovra_db_internal.h"
#include "zv_db_hash.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_uri.h"

using namespace ovradb;

namespace {

using Storage = ovra_db_auth_access_key_storage_t;

// One text field of a storage record and its name in the key's hash.
struct Field {
    const char *name;
    // Address of the record's own text pointer, so one list serves reading, writing and releasing.
    // It is valid only while the record lives.
    char **slot;
};

// A range test, so it depends on the storage types being numbered without gaps from local to Azure
// SAS. The value 0, used for an unset type, must stay outside that range.
bool valid_type(int type) {
    return type >= OVRA_DB_AUTH_STORAGE_TYPE_LOCAL && type <= OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS;
}

// Same range without its lowest member: local storage has no credentials to load.
bool cloud(int type) {
    return type > OVRA_DB_AUTH_STORAGE_TYPE_LOCAL && type <= OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS;
}

// The storage fields (path first) of the record's type, in stored order.
std::vector<Field> meta_fields(Storage *s, int type) {
    // The order matters within one call, because read_fields matches replies to slots by position.
    // The "type" field is not listed; write_fields adds it when given a type name.
    switch (type) {
    case OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3:
        return {{"path", &s->path},
                {"endpoint", &s->u.aws_s3.endpoint},
                {"bucket", &s->u.aws_s3.bucket},
                {"storage_class", &s->u.aws_s3.storage_class},
                {"server_side_encryption", &s->u.aws_s3.server_side_encryption}};
    case OVRA_DB_AUTH_STORAGE_TYPE_CIRRANE_SWIFT:
        return {{"path", &s->path}, {"container", &s->u.swift.container}};
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE:
        return {{"path", &s->path}, {"container", &s->u.azure.container}};
    case OVRA_DB_AUTH_STORAGE_TYPE_LOCAL:
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS:
        return {{"path", &s->path}};
    // An unknown type has no fields, which callers see as an empty list rather than an error.
    default:
        return {};
    }
}

// The credential fields of the type, in stored order.
std::vector<Field> credential_fields(Storage *s, int type) {
    // Kept apart from the metadata so that a record can be loaded without its credentials. Local
    // storage falls to the default and yields an empty list.
    switch (type) {
    case OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3:
        return {{"access_key_id", &s->u.aws_s3.access_key_id},
                {"secret_access_key", &s->u.aws_s3.secret_access_key},
                {"assume_role_arn", &s->u.aws_s3.assume_role_arn},
                {"assume_role_external_id", &s->u.aws_s3.assume_role_external_id},
                {"assume_role_session_name", &s->u.aws_s3.assume_role_session_name}};
    case OVRA_DB_AUTH_STORAGE_TYPE_CIRRANE_SWIFT:
        return {{"authentication_endpoint_uri", &s->u.swift.authentication_endpoint_uri},
                {"username", &s->u.swift.username},
                {"api_key", &s->u.swift.api_key}};
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE:
        return {{"storage_endpoint", &s->u.azure.storage_endpoint},
                {"account", &s->u.azure.account},
                {"key", &s->u.azure.key}};
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS:
        return {{"shared_access_signature", &s->u.azure_sas.shared_access_signature},
                {"formatted_user", &s->u.azure_sas.formatted_user},
                {"formatted_pass", &s->u.azure_sas.formatted_pass},
                {"extracted_endpoint", &s->u.azure_sas.extracted_endpoint},
                {"extracted_path", &s->u.azure_sas.extracted_path}};
    default:
        return {};
    }
}

// Every text of a record of |type|, for release.
std::vector<char **> all_texts(Storage *s) {
    // The list follows s->type, so the type must still be the one the record was filled under.
    // Path is added here once and skipped in the loop below, as a second entry would release it
    // twice.
    std::vector<char **> out = {&s->type_str, &s->path};
    for (const Field &f : meta_fields(s, s->type))
        if (f.slot != &s->path)
            out.push_back(f.slot);
    for (const Field &f : credential_fields(s, s->type))
        out.push_back(f.slot);
    // These three are derived from the authentication endpoint and never stored, so neither field
    // list names them.
    if (s->type == OVRA_DB_AUTH_STORAGE_TYPE_CIRRANE_SWIFT) {
        out.push_back(&s->u.swift.endpoint_host);
        out.push_back(&s->u.swift.endpoint_auth_path);
        out.push_back(&s->u.swift.endpoint_port);
    }
    return out;
}

// A zeroed storage record of |type| with its name; NULL when memory runs out.
Storage *new_storage(int type) {
    // Zeroed memory makes every text slot NULL, so a record that is only partly filled can still
    // be released.
    auto *s = static_cast<Storage *>(calloc(1, sizeof(Storage)));
    if (!s)
        return nullptr;
    s->type = type;
    s->type_str = strdup(ovra_db_auth_get_access_key_storage_type_str_from_type(type));
    if (!s->type_str) {
        // Nothing but the block itself has been allocated yet, so a plain free is enough.
        free(s);
        return nullptr;
    }
    return s;
}

// Reads |fields| of |hash_key| in one command into the record.
int read_fields(zv_db_ctx_t *ctx, const char *hash_key, int type, std::vector<Field> &fields) {
    // The names are collected in list order, and the reply is read back in that order.
    std::vector<const char *> names;
    for (const Field &f : fields)
        names.push_back(f.name);
    Texts v;
    int rc = zv_db_hash_amget(ctx, hash_key, names.data(), names.size(), v.out(), v.count());
    if (rc != 0)
        return rc;
    const char *type_name = ovra_db_auth_get_access_key_storage_type_str_from_type(type);
    if (!zv_db_check_values_soft(v.data(), v.size()) || v.size() == 0) {
        zv_err("No metadata found for key='%s', storage_type='%s'", hash_key, type_name);
        return EINVAL;
    }
    // A reply of another length could not be matched by position, so nothing is stored and the
    // record keeps its earlier texts.
    if (v.size() != fields.size()) {
        zv_err("Error retrieving metadata for key='%s', storage_type='%s'", hash_key, type_name);
        zv_err("expected_data_len=%zu, got data_len=%zu", fields.size(), v.size());
        return EINVAL;
    }
    // Moves each text into the record without copying: the old text is released, the slot takes
    // the pointer, and the reply entry is cleared so that the text has one owner.
    for (size_t i = 0; i < fields.size(); ++i) {
        free_secret(fields[i].slot);
        *fields[i].slot = v.data()[i];
        v.data()[i] = nullptr;
    }
    return 0;
}

// Writes |fields| (NULL texts as empty texts) to |hash_key| in one command.
int write_fields(zv_db_ctx_t *ctx, const char *hash_key, const std::vector<Field> &fields,
                 const char *type_name) {
    // The two lists run in parallel and only borrow their pointers, which must stay valid until
    // the command returns.
    std::vector<const char *> names, values;
    // Credential writes pass no type name, so they leave the stored "type" alone.
    if (type_name) {
        names.push_back("type");
        values.push_back(type_name);
    }
    for (const Field &f : fields) {
        names.push_back(f.name);
        values.push_back(*f.slot ? *f.slot : "");
    }
    // Reached for the credentials of local storage, which has none; writing nothing then counts as
    // success.
    if (names.empty())
        return 0;
    return zv_db_hash_amset(ctx, hash_key, names.data(), values.data(), names.size());
}

// Percent-escaped copy of |text| (empty for NULL).
std::string escape(const char *text) {
    if (!text)
        return std::string();
    // An escaped character takes at most three characters, as in "%2F", so a text of 5 gets 16
    // bytes including the terminator. The string is then cut to the length actually written.
    std::string out(strlen(text) * 3 + 1, '\0');
    const char *end = zv_uri_strescape(out.data(), text);
    out.resize(end ? static_cast<size_t>(end - out.data()) : 0);
    return out;
}

// Lets a NULL field be joined into a URI as an empty part.
std::string text(const char *t) {
    return t ? t : "";
}

bool empty(const char *t) {
    return !t || !*t;
}

void query_var(std::string &uri, bool &first, const char *key, const std::string &value) {
    // An empty value is dropped before the flag changes, so the next variable that has a value
    // still gets the "?".
    if (value.empty())
        return;
    // Two calls with "a" = "1" and "b" = "2" append "?a=1&b=2". The value is added as given, so a
    // caller with reserved characters in it must escape it first.
    uri += first ? '?' : '&';
    first = false;
    uri += key;
    uri += '=';
    uri += value;
}

// The storage path with a "/" in front when it has none.
std::string rooted(const char *path) {
    // Both "p" and "/p" become "/p", and an empty or NULL path becomes "/", so the part before it
    // needs no slash of its own at the end.
    std::string p = text(path);
    return (!p.empty() && p[0] == '/') ? p : "/" + p;
}

// Only reads the record. For the Azure types the result contains a credential, so the caller has
// to wipe the string.
int build_uri(const Storage *s, std::string *out) {
    std::string &u = *out;
    bool first = true;
    switch (s->type) {
    case OVRA_DB_AUTH_STORAGE_TYPE_LOCAL:
        u = "file:///" + rooted(s->path);
        return 0;
    case OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3: {
        const auto &a = s->u.aws_s3;
        u = "s3://" + text(a.endpoint) + "/" + text(a.bucket) + rooted(s->path);
        query_var(u, first, "storage_class", text(a.storage_class));
        query_var(u, first, "server_side_encryption", text(a.server_side_encryption));
        // The role fields are percent-escaped because they may hold characters that have a meaning
        // in a query.
        query_var(u, first, "iam-role.arn", escape(a.assume_role_arn));
        query_var(u, first, "iam-role.external-id", escape(a.assume_role_external_id));
        query_var(u, first, "iam-role.session-name", escape(a.assume_role_session_name));
        return 0;
    }
    case OVRA_DB_AUTH_STORAGE_TYPE_CIRRANE_SWIFT: {
        // Works on a shallow copy because the parser writes its results into the structure it is
        // given. The three result pointers must be cleared first: the parser frees their old
        // values, which still belong to the record.
        ovra_db_auth_storage_swift_t sw = s->u.swift;
        sw.endpoint_host = sw.endpoint_auth_path = sw.endpoint_port = nullptr;
        int rc = ovra_db_auth_parse_swift_endpoint(&sw);
        if (rc == 0) {
            u = "swift://" + text(sw.endpoint_host) + "/" + text(sw.container) + rooted(s->path);
            query_var(u, first, "zevora.swift.endpoint.auth-path", escape(sw.endpoint_auth_path));
            query_var(u, first, "zevora.swift.endpoint.http.port", escape(sw.endpoint_port));
        }
        // Only the three texts made for the copy are freed; its other pointers are the record's.
        // After a failed parse they are still NULL, which free accepts.
        free(sw.endpoint_host);
        free(sw.endpoint_auth_path);
        free(sw.endpoint_port);
        return rc;
    }
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE: {
        const auto &a = s->u.azure;
        // The account key is escaped, so a "/" or "@" in it is not taken for a URI delimiter.
        u = "azu://" + text(a.account) + ":" + escape(a.key) + "@" + text(a.storage_endpoint) +
            "/" + text(a.container) + rooted(s->path);
        return 0;
    }
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS: {
        const auto &a = s->u.azure_sas;
        u = "azu://" + text(a.formatted_user) + ":" + escape(a.formatted_pass) + "@" +
            text(a.extracted_endpoint) + "/" + text(a.extracted_path) + rooted(s->path);
        return 0;
    }
    default:
        return EINVAL;
    }
}

// The two credential values that make a storage's userinfo.
void userinfo_values(const Storage *s, const char **user, const char **pass) {
    *user = *pass = nullptr;
    // The pointers are borrowed from the record and must not be freed. Local storage leaves both
    // NULL, as does any unknown type.
    switch (s->type) {
    case OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3:
        *user = s->u.aws_s3.access_key_id;
        *pass = s->u.aws_s3.secret_access_key;
        break;
    case OVRA_DB_AUTH_STORAGE_TYPE_CIRRANE_SWIFT:
        *user = s->u.swift.username;
        *pass = s->u.swift.api_key;
        break;
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE:
        *user = s->u.azure.account;
        *pass = s->u.azure.key;
        break;
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS:
        *user = s->u.azure_sas.formatted_user;
        *pass = s->u.azure_sas.formatted_pass;
        break;
    default:
        break;
    }
}

// Copies |s| into |buf| whole, or leaves it empty with EBUFFER.
int put(const std::string &s, char *buf, size_t size) {
    // The terminator needs a byte too: a text of 10 characters does not fit a buffer of 10 and
    // needs 11.
    if (s.size() >= size) {
        buf[0] = '\0';
        return EBUFFER;
    }
    memcpy(buf, s.c_str(), s.size() + 1);
    return 0;
}

// Owns a parsed URI and the texts it points into.
struct ParsedUri {
    // The destructor releases the parsed URI on every return path, so the callers below can leave
    // early after a failed step.
    zv_uri_t uri;
    ParsedUri() { zv_uri_init(&uri); }
    ~ParsedUri() { zv_uri_fini(&uri); }
};

// Expects buf to be an empty text already, as the exported wrapper makes it. A record without a
// URI, a URI without a scheme and a storage of no valid type all return 0 and leave it empty, so
// callers must look at the text as well as the code.
int uri_with_credentials(const ovra_db_auth_access_key_t *record, char *buf, size_t size) {
    if (!record->uri)
        return 0;
    ParsedUri p;
    int rc = zv_uri_parse(&p.uri, record->uri);
    // The parser's ERANGE is reported as EINVAL; other codes pass through unchanged.
    if (rc != 0)
        return rc == ERANGE ? EINVAL : rc;
    if (!zv_uri_has_scheme(&p.uri))
        return 0;
    const Storage *s = record->storage;
    if (!s || !valid_type(s->type)) {
        zv_err("URI found, but wrong access_key (id=%s) type for URI to be present.",
               record->id ? record->id : "(NULL)");
        return 0;
    }
    // Local storage yields its plain path, not a URI.
    if (s->type == OVRA_DB_AUTH_STORAGE_TYPE_LOCAL)
        return put(text(s->path), buf, size);
    const char *user = nullptr, *pass = nullptr;
    userinfo_values(s, &user, &pass);
    // With either credential missing, the stored URI is returned unchanged, since userinfo needs
    // both parts.
    if (empty(user) || empty(pass))
        return put(record->uri, buf, size);
    char *info = nullptr;
    if ((rc = zv_uri_userinfo_create(&info, user, pass)) != 0)
        return rc;
    // The limit applies to the finished userinfo text, not to the user and password taken
    // separately.
    if (strlen(info) > OVRA_DB_AUTH_USERINFO_MAX) {
        free_secret(&info);
        return EBUFFER;
    }
    // Ownership is taken before the userinfo is replaced. If either step fails, the copy is
    // skipped and the buffer stays empty.
    if ((rc = zv_uri_take_ownership(&p.uri)) == 0 &&
        (rc = zv_uri_userinfo_set(&p.uri, info)) == 0) {
        rc = zv_uri_ncpy(buf, &p.uri, size);
        if (rc != 0) {
            // A copy that failed may have left part of the credentials behind, so the whole buffer
            // is wiped and not just terminated.
            OPENSSL_cleanse(buf, size);
            buf[0] = '\0';
        }
    }
    // The userinfo holds the password in readable form and is released on the success and failure
    // paths alike.
    free_secret(&info);
    return rc;
}

} // namespace

extern "C" {

int ovra_db_auth_access_key_storage_init(ovra_db_auth_access_key_t *record, int type) {
    if (!record)
        return EINVAL;
    // The old storage goes before the type is checked, so an invalid type returns 0 and leaves the
    // record with no storage and storage disabled. It is also the way to clear a storage.
    ovra_db_auth_free_access_key_storage(&record->storage);
    record->storage_enabled = 0;
    if (!valid_type(type))
        return 0;
    Storage *s = new_storage(type);
    if (!s)
        return ENOMEM;
    // Only S3 has a field with a default; it is set here so that a new record carries a storage
    // class before the caller fills in the rest.
    if (type == OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3 &&
        !(s->u.aws_s3.storage_class = strdup(OVRA_DB_AUTH_DEFAULT_STORAGE_CLASS))) {
        ovra_db_auth_free_access_key_storage(&s);
        return ENOMEM;
    }
    // The record is changed only once the storage is complete; on ENOMEM it keeps a NULL storage
    // and a flag of 0.
    record->storage = s;
    record->storage_enabled = 1;
    return 0;
}

int ovra_db_auth_get_access_key_storage(zv_db_ctx_t *ctx, const char *hash_key, int type,
                                        ovra_db_auth_access_key_t *record) {
    if (!ctx || !hash_key || !record)
        return EINVAL;
    // A type outside the range is not an error: the record is left as it was, including a storage
    // it already has.
    if (!valid_type(type))
        return 0;
    return guarded([&] {
        // The new storage is filled apart from the record and swapped in after a successful read,
        // so a failed read keeps the old one. The enabled flag is not touched, and credentials
        // need a separate call.
        Storage *s = new_storage(type);
        if (!s)
            return ENOMEM;
        std::vector<Field> fields = meta_fields(s, type);
        int rc = read_fields(ctx, hash_key, type, fields);
        if (rc != 0) {
            ovra_db_auth_free_access_key_storage(&s);
            return rc;
        }
        ovra_db_auth_free_access_key_storage(&record->storage);
        record->storage = s;
        return 0;
    });
}

int ovra_db_auth_get_access_key_storage_credentials(zv_db_ctx_t *ctx, const char *hash_key,
                                                    int type, ovra_db_auth_access_key_t *record) {
    if (!ctx || !hash_key || !record)
        return EINVAL;
    // Succeeds without a read for local storage and for unset types.
    if (!cloud(type))
        return 0;
    // The storage must have been loaded first and be of the same type, since the type decides
    // which slots of the record are written.
    if (!record->storage || record->storage->type != type)
        return EINVAL;
    return guarded([&] {
        std::vector<Field> fields = credential_fields(record->storage, type);
        return read_fields(ctx, hash_key, type, fields);
    });
}

int ovra_db_auth_set_access_key_storage(zv_db_ctx_t *ctx, const char *hash_key, int type,
                                        ovra_db_auth_access_key_storage_t *storage) {
    if (!ctx || !hash_key || !storage || !valid_type(type))
        return EINVAL;
    return guarded([&] {
        // The default goes into the caller's record as well as into the database, so both agree
        // after the write. This is why the storage parameter is not const.
        if (type == OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3 && empty(storage->u.aws_s3.storage_class)) {
            char *c = strdup(OVRA_DB_AUTH_DEFAULT_STORAGE_CLASS);
            if (!c)
                return ENOMEM;
            free(storage->u.aws_s3.storage_class);
            storage->u.aws_s3.storage_class = c;
        }
        return write_fields(ctx, hash_key, meta_fields(storage, type),
                            ovra_db_auth_get_access_key_storage_type_str_from_type(type));
    });
}

int ovra_db_auth_set_access_key_storage_credentials(
    zv_db_ctx_t *ctx, const char *hash_key, int type,
    const ovra_db_auth_access_key_storage_t *storage) {
    if (!ctx || !hash_key || !storage || !valid_type(type))
        return EINVAL;
    return guarded([&] {
        // The cast is needed because the field list holds writable slots; write_fields only reads
        // through them, so the caller's record stays unchanged.
        return write_fields(ctx, hash_key, credential_fields(const_cast<Storage *>(storage), type),
                            nullptr);
    });
}

int ovra_db_auth_access_keys_destroy_storage(zv_db_ctx_t *ctx, const char *hash_key) {
    if (!ctx || !hash_key)
        return EINVAL;
    return guarded([&] {
        Text type_name;
        int rc = zv_db_hash_get(ctx, hash_key, "type", type_name.out());
        if (rc != 0)
            return rc;
        // The type has to be read before the next step deletes it, as it decides which credential
        // fields to remove. A missing or unknown name gives 0, which has no credential fields.
        const int type = ovra_db_auth_get_access_key_storage_type_from_str(type_name.get());
        // These are separate commands and the first failure ends the sequence, so earlier
        // deletions stay in effect. Calling again after "type" is gone finds no credential names
        // to delete.
        if ((rc = zv_db_hash_mdelete(ctx, hash_key, 2, "type", "path")) != 0 ||
            (rc = zv_db_hash_set(ctx, hash_key, "storage_enabled", "off")) != 0)
            return rc;
        // An empty record that serves only to build the field list: the names are used, and its
        // slots are never read.
        Storage probe{};
        probe.type = type;
        std::vector<const char *> names;
        for (const Field &f : credential_fields(&probe, type))
            names.push_back(f.name);
        if (names.empty())
            return 0;
        return zv_db_hash_amdelete(ctx, hash_key, names.data(), names.size());
    });
}

void ovra_db_auth_free_access_key_storage(ovra_db_auth_access_key_storage_t **storage) {
    if (!storage || !*storage)
        return;
    Storage *s = *storage;
    try {
        // Building the list allocates memory and may throw, but this function is called from C and
        // must not let an exception out.
        for (char **slot : all_texts(s))
            free_secret(slot);
    } catch (...) {
        // Without the list the texts leak rather than being freed twice.
    }
    // Must come after the texts are released, as it also erases the pointers to them. The caller's
    // pointer is then set to NULL, so a second call does nothing.
    OPENSSL_cleanse(s, sizeof(*s));
    free(s);
    *storage = nullptr;
}

int ovra_db_auth_access_key_get_storage_meta(const ovra_db_auth_access_key_t *record,
                                             const char **path, const char **type_name, int *type) {
    if (!record)
        return EINVAL;
    // The returned texts are borrowed: they belong to the record or are constants, and end with
    // the storage. Without a storage the outputs are NULL, "unset" and 0.
    const Storage *s = record->storage;
    if (path)
        *path = s ? s->path : nullptr;
    if (type_name)
        *type_name = s && s->type_str
                         ? s->type_str
                         : ovra_db_auth_get_access_key_storage_type_str_from_type(s ? s->type : 0);
    if (type)
        *type = s ? s->type : 0;
    return 0;
}

// These names are stored in the "type" field and read back through the reverse lookup below, so
// changing one would make existing records unreadable under their type.
const char *ovra_db_auth_get_access_key_storage_type_str_from_type(int type) {
    switch (type) {
    case OVRA_DB_AUTH_STORAGE_TYPE_LOCAL:
        return "local";
    case OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3:
        return "aws_s3";
    case OVRA_DB_AUTH_STORAGE_TYPE_CIRRANE_SWIFT:
        return "cirrane_swift";
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE:
        return "azure";
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS:
        return "azure_sas";
    default:
        return "unset";
    }
}

int ovra_db_auth_get_access_key_storage_type_from_str(const char *name) {
    if (!name)
        return 0;
    // Searches the table above instead of keeping a second one, so the two directions cannot drift
    // apart. The comparison is exact and case-sensitive: "azure" matches, while "Azure" and
    // "unset" give 0.
    for (int t = OVRA_DB_AUTH_STORAGE_TYPE_LOCAL; t <= OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS; ++t)
        if (strcmp(name, ovra_db_auth_get_access_key_storage_type_str_from_type(t)) == 0)
            return t;
    return 0;
}

int ovra_db_auth_access_key_storage_type_is_valid(const char *name) {
    return ovra_db_auth_get_access_key_storage_type_from_str(name) != 0 ? 1 : 0;
}

int ovra_db_auth_access_key_generate_uri(const ovra_db_auth_access_key_t *record, char *buf) {
    if (!record || !buf)
        return EINVAL;
    // The buffer is emptied before the storage is checked, so a refused record still leaves a
    // terminated text.
    buf[0] = '\0';
    if (!record->storage || !valid_type(record->storage->type))
        return EINVAL;
    return guarded([&] {
        std::string uri;
        int rc = build_uri(record->storage, &uri);
        // The function takes no buffer size: the caller must provide OVRA_DB_AUTH_URI_MAX + 1
        // bytes. A URI of exactly the maximum length is still copied with its terminator.
        if (rc == 0 && uri.size() > OVRA_DB_AUTH_URI_MAX)
            rc = EBUFFER;
        if (rc == 0)
            memcpy(buf, uri.c_str(), uri.size() + 1);
        // Runs for a URI that was too long as well, because an Azure URI contains a credential.
        OPENSSL_cleanse(uri.data(), uri.size());
        return rc;
    });
}

int ovra_db_auth_get_path_uri_with_credentials(const ovra_db_auth_access_key_t *record, char *buf,
                                               size_t size) {
    if (!record || !buf || size == 0)
        return EINVAL;
    // Provides the empty text that uri_with_credentials relies on when it returns without writing.
    buf[0] = '\0';
    return guarded([&] { return uri_with_credentials(record, buf, size); });
}

int ovra_db_auth_parse_swift_endpoint(ovra_db_auth_storage_swift_t *swift) {
    if (!swift || !swift->authentication_endpoint_uri)
        return EINVAL;
    return guarded([&] {
        ParsedUri p;
        int rc = zv_uri_parse(&p.uri, swift->authentication_endpoint_uri);
        if (rc != 0)
            return EINVAL;
        // A URI that parses but names no host cannot be used to reach the service.
        if (!zv_uri_has_host(&p.uri) || zv_uri_host_len(&p.uri) == 0)
            return EINVAL;
        char *host = zv_uri_host_dup(&p.uri);
        char *path = zv_uri_path_dup(&p.uri);
        // An absent port and an empty one both get the default.
        char *port = zv_uri_has_portstr(&p.uri) && zv_uri_portstr_len(&p.uri) > 0
                         ? zv_uri_portstr_dup(&p.uri)
                         : strdup(OVRA_DB_AUTH_DEFAULT_SWIFT_PORT);
        // The slash is added to the parsed path, and a missing or empty path gets the default.
        char *auth_path = (path && *path) ? dup("/" + std::string(path))
                                          : strdup(OVRA_DB_AUTH_DEFAULT_SWIFT_AUTH_PATH);
        free(path);
        // The three results are checked together and the structure is changed only after that, so
        // a failure leaves its earlier values in place.
        if (!host || !port || !auth_path) {
            free(host);
            free(port);
            free(auth_path);
            return ENOMEM;
        }
        // Old values are freed so that parsing the same structure again does not leak; the
        // pointers must therefore be NULL or heap texts owned by it.
        free(swift->endpoint_host);
        free(swift->endpoint_auth_path);
        free(swift->endpoint_port);
        swift->endpoint_host = host;
        swift->endpoint_auth_path = auth_path;
        swift->endpoint_port = port;
        return 0;
    });
}

int ovra_db_process_query_var(char *buf, size_t size, int *first, const char *key,
                              const char *value) {
    if (!buf || !first || !key)
        return EINVAL;
    // Returns before the flag is cleared, so a skipped variable does not use up the "?".
    if (empty(value))
        return 0;
    // Appending starts at the end of the existing text, so buf must already hold a terminated
    // text, even if it is empty.
    size_t pos = strnlen(buf, size);
    // Each step runs only if the one before it succeeded. A failure part way can leave an
    // incomplete variable in the buffer, so the text is usable only when 0 is returned. The value
    // is not escaped here.
    int rc = zv_str_to(buf, *first ? "?" : "&", size, &pos);
    if (rc == 0)
        rc = zv_str_to(buf, key, size, &pos);
    if (rc == 0)
        rc = zv_str_to(buf, "=", size, &pos);
    if (rc == 0)
        rc = zv_str_to(buf, value, size, &pos);
    *first = 0;
    return rc;
}

} // extern "C"

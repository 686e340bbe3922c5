/*
 * ovra_db_auth_types.h - the records of the authentication table (table 3,
 * "auth"): an access key and the storage it gives access to, shared by
 * ovra_db_auth.h (keys and tenants), ovra_db_auth_storage.h (storages and
 * their URIs), ovra_db_auth_secret.h (secrets) and ovra_db_auth_token.h
 * (bearer tokens).
 *
 * Every text of these records is a heap text (malloc) owned by the record;
 * ovra_db_auth_free_access_key and ovra_db_auth_free_access_key_storage
 * release them (secrets and credentials are overwritten with zeros first).
 */
#ifndef OVRA_DB_AUTH_TYPES_H
#define OVRA_DB_AUTH_TYPES_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Storage types of an access key; the name is what the table stores. */
typedef enum ovra_db_auth_storage_type {
    OVRA_DB_AUTH_STORAGE_TYPE_UNSET = 0,         /* "unset": no storage */
    OVRA_DB_AUTH_STORAGE_TYPE_LOCAL = 2,         /* "local" */
    OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3 = 3,        /* "aws_s3" */
    OVRA_DB_AUTH_STORAGE_TYPE_CIRRANE_SWIFT = 4, /* "cirrane_swift" */
    OVRA_DB_AUTH_STORAGE_TYPE_AZURE = 5,         /* "azure" */
    OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS = 6      /* "azure_sas" */
} ovra_db_auth_storage_type_t;

/* An object store reached through an S3 endpoint. */
typedef struct ovra_db_auth_storage_aws_s3 {
    char *access_key_id;            /* credential */
    char *secret_access_key;        /* credential */
    char *assume_role_arn;          /* credential */
    char *assume_role_external_id;  /* credential */
    char *assume_role_session_name; /* credential */
    char *endpoint;                 /* host name of the endpoint */
    char *bucket;
    char *storage_class; /* "STANDARD" by default */
    char *server_side_encryption;
} ovra_db_auth_storage_aws_s3_t;

/* An object store reached through a Swift authentication endpoint. */
typedef struct ovra_db_auth_storage_swift {
    char *authentication_endpoint_uri; /* credential */
    char *endpoint_host;      /* from the endpoint URI (ovra_db_auth_parse_swift_endpoint) */
    char *endpoint_auth_path; /* from the endpoint URI, "/auth/v1.0" by default */
    char *endpoint_port;      /* from the endpoint URI, "80" by default */
    char *username;           /* credential */
    char *api_key;            /* credential */
    char *container;
} ovra_db_auth_storage_swift_t;

/* A blob store reached with an account key. */
typedef struct ovra_db_auth_storage_azure {
    char *storage_endpoint; /* credential */
    char *account;          /* credential */
    char *key;              /* credential */
    char *container;
} ovra_db_auth_storage_azure_t;

/* A blob store reached with a shared access signature. */
typedef struct ovra_db_auth_storage_azure_sas {
    char *shared_access_signature; /* credential */
    char *formatted_user;          /* credential */
    char *formatted_pass;          /* credential */
    char *extracted_endpoint;      /* credential */
    char *extracted_path;          /* credential */
} ovra_db_auth_storage_azure_sas_t;

/* The storage of an access key: common part, then the part of its type. */
typedef struct ovra_db_auth_access_key_storage {
    int type;       /* ovra_db_auth_storage_type_t */
    char *type_str; /* the type's name */
    char *path;     /* the key's path within the storage */
    union {
        ovra_db_auth_storage_aws_s3_t aws_s3;
        ovra_db_auth_storage_swift_t swift;
        ovra_db_auth_storage_azure_t azure;
        ovra_db_auth_storage_azure_sas_t azure_sas;
    } u; /* the member of |type|; zeroed for local */
} ovra_db_auth_access_key_storage_t;

/* An access key. A sub key (master 0) shares its master key's storage. */
typedef struct ovra_db_auth_access_key {
    char *access_key;             /* the key's public name */
    char *id;                     /* its numeric id within the tenant (aknid) */
    char *secret;                 /* plain secret while being written or checked; else NULL */
    char *token_verification_key; /* PEM public key verifying its bearer tokens, or NULL */
    char *file_id;                /* file node id of its root in the file database */
    char *tenant_id;              /* its tenant ("0" the default tenant) */
    char *node_user;              /* node user the transfers run as */
    char *system_user;            /* system user the transfers run as */
    ovra_db_auth_access_key_storage_t *storage; /* owned; NULL for none */
    char *uri;                                  /* storage URI (docroot) */
    int storage_enabled;                        /* 1 when the storage is "on" */
    int master;                                 /* 1 for a master key, 0 for a sub key */
    char *master_aknid; /* "1" for a master key, the master's aknid otherwise */
    char *path;         /* a sub key's path below the master's storage */
} ovra_db_auth_access_key_t;

ZV_END_DECLS

#endif /* OVRA_DB_AUTH_TYPES_H */

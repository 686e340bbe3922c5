/*
 * ovra_db_transfers.h - the transfer database (table 6, "xfer") of the
 * node database: its open and close, its schema version and migrations,
 * the enumerations with their stored names, and the transfer GUID.
 *
 * The database keeps the history of the transfers the node took part in:
 * start specs, sessions (parts of multi-session transfers and retries),
 * files, job-size figures and bandwidth samples, with index sets for
 * listing, state and purging. Its key space and records are in
 * ovra_db_transfers_records.h, status computations in
 * ovra_db_transfers_status.h, queries and purges in
 * ovra_db_transfers_query.h.
 *
 * Storage conventions: a key is a family prefix followed by its parts,
 * each preceded by ":", the tenant id first ("0" the default tenant); ids
 * are decimal texts from counters; numbers are unsigned decimal texts
 * (signed where noted); booleans "true"/"false"; an absent text "(NULL)";
 * enumerations their names below (compared case-sensitively and in full);
 * sorted-set scores are written with four decimals.
 *
 * Schema: "xfer:ver:str" holds the version, currently "4" (schema 1 kept
 * it under "xv").
 *
 * Enumeration functions per enumeration E: ovra_db_transfers_get_E_const
 * (code) gives the code when it is below the invalid value, else the
 * invalid value; ovra_db_transfers_get_E_str (code) the name, "(NULL)" for
 * any code outside the table; ovra_db_transfers_get_E_from_str (name) the
 * code of a name, the invalid value (or 0 where there is none) for NULL or
 * an unknown name.
 */
#ifndef OVRA_DB_TRANSFERS_H
#define OVRA_DB_TRANSFERS_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db.h"

ZV_BEGIN_DECLS

/* Current schema version of the transfer database. */
#define OVRA_DB_TRANSFERS_VERSION "4"

/* The session id of a transfer's first session (its records hold the transfer-wide fields). */
static const char xfer_first_snid[] = "1";
/* Default error code (also the default tenant id) and error text. */
static const char xfer_default_error_code[] = "0";
static const char xfer_default_error_desc[] = "";

/* Transfer and session status (table status_strs). */
typedef enum ovra_db_transfers_status {
    OVRA_DB_TRANSFERS_STATUS_NULL = 0,                /* "(NULL)" */
    OVRA_DB_TRANSFERS_STATUS_RUNNING = 1,             /* "running" */
    OVRA_DB_TRANSFERS_STATUS_WAITING = 2,             /* "waiting" */
    OVRA_DB_TRANSFERS_STATUS_COMPLETED = 3,           /* "completed" */
    OVRA_DB_TRANSFERS_STATUS_PARTIALLY_COMPLETED = 4, /* "partially_completed" */
    OVRA_DB_TRANSFERS_STATUS_FAILED = 5,              /* "failed" */
    OVRA_DB_TRANSFERS_STATUS_CANCELED = 6,            /* "canceled" */
    OVRA_DB_TRANSFERS_STATUS_ORPHANED = 7,            /* "orphaned" */
    OVRA_DB_TRANSFERS_STATUS_COUNT = 8
} ovra_db_transfers_status_t;

/* Direction (table direction_strs). */
typedef enum ovra_db_transfers_direction {
    OVRA_DB_TRANSFERS_DIRECTION_NONE = 0,    /* "none" */
    OVRA_DB_TRANSFERS_DIRECTION_SEND = 1,    /* "send" */
    OVRA_DB_TRANSFERS_DIRECTION_RECEIVE = 2, /* "receive" */
    OVRA_DB_TRANSFERS_DIRECTION_INVALID = 3  /* "(NULL)" */
} ovra_db_transfers_direction_t;

/* The end this node played (table endpoint_strs). */
typedef enum ovra_db_transfers_endpoint {
    OVRA_DB_TRANSFERS_ENDPOINT_CLIENT = 0, /* "client" */
    OVRA_DB_TRANSFERS_ENDPOINT_SERVER = 1, /* "server" */
    OVRA_DB_TRANSFERS_ENDPOINT_INVALID = 2 /* "(NULL)" */
} ovra_db_transfers_endpoint_t;

/* Rate policy (table rate_policy_strs). */
typedef enum ovra_db_transfers_rate_policy {
    OVRA_DB_TRANSFERS_RATE_POLICY_FIXED = 0,    /* "fixed" */
    OVRA_DB_TRANSFERS_RATE_POLICY_ADAPTIVE = 1, /* "adaptive" */
    OVRA_DB_TRANSFERS_RATE_POLICY_TRICKLE = 2,  /* "trickle" */
    OVRA_DB_TRANSFERS_RATE_POLICY_INVALID = 3   /* "(NULL)" */
} ovra_db_transfers_rate_policy_t;

/* Transit cipher (table cipher_strs). */
typedef enum ovra_db_transfers_cipher {
    OVRA_DB_TRANSFERS_CIPHER_NONE = 0,    /* "none" */
    OVRA_DB_TRANSFERS_CIPHER_AES_128 = 1, /* "aes-128" */
    OVRA_DB_TRANSFERS_CIPHER_AES_192 = 2, /* "aes-192" */
    OVRA_DB_TRANSFERS_CIPHER_AES_256 = 3, /* "aes-256" */
    OVRA_DB_TRANSFERS_CIPHER_INVALID = 4  /* "(NULL)" */
} ovra_db_transfers_cipher_t;

/* Overwrite policy (table overwrite_policy_strs). */
typedef enum ovra_db_transfers_overwrite_policy {
    OVRA_DB_TRANSFERS_OVERWRITE_NONE = 0,   /* "none" */
    OVRA_DB_TRANSFERS_OVERWRITE_DIFF = 1,   /* "diff" */
    OVRA_DB_TRANSFERS_OVERWRITE_OLDER = 2,  /* "older" */
    OVRA_DB_TRANSFERS_OVERWRITE_PROMPT = 3, /* "prompt" */
    OVRA_DB_TRANSFERS_OVERWRITE_INVALID = 4 /* "(NULL)" */
} ovra_db_transfers_overwrite_policy_t;

/* Resume policy (table resume_policy_strs). */
typedef enum ovra_db_transfers_resume_policy {
    OVRA_DB_TRANSFERS_RESUME_NONE = 0,            /* "none" */
    OVRA_DB_TRANSFERS_RESUME_ATTRS = 1,           /* "attrs" */
    OVRA_DB_TRANSFERS_RESUME_SPARSE_CSUM_OLD = 2, /* "sparse_csum_old" */
    OVRA_DB_TRANSFERS_RESUME_FULL_CSUM = 3,       /* "full_csum" */
    OVRA_DB_TRANSFERS_RESUME_SPARSE_CSUM = 4,     /* "sparse_csum" */
    OVRA_DB_TRANSFERS_RESUME_INVALID = 5          /* "(NULL)" */
} ovra_db_transfers_resume_policy_t;

/* Job-size calculation status (table precalc_status_strs). */
typedef enum ovra_db_transfers_precalc_status {
    OVRA_DB_TRANSFERS_PRECALC_NULL = 0,         /* "(NULL)" */
    OVRA_DB_TRANSFERS_PRECALC_CALCULATING = 1,  /* "calculating" */
    OVRA_DB_TRANSFERS_PRECALC_READY = 2,        /* "ready" */
    OVRA_DB_TRANSFERS_PRECALC_TRANSMITTING = 3, /* "transmitting" */
    OVRA_DB_TRANSFERS_PRECALC_ERROR = 4,        /* "error" */
    OVRA_DB_TRANSFERS_PRECALC_COUNT = 5
} ovra_db_transfers_precalc_status_t;

/* File status (table file_status_strs). */
typedef enum ovra_db_transfers_file_status {
    OVRA_DB_TRANSFERS_FILE_STATUS_NULL = 0,         /* "(NULL)" */
    OVRA_DB_TRANSFERS_FILE_STATUS_TRANSFERRING = 1, /* "transferring" */
    OVRA_DB_TRANSFERS_FILE_STATUS_COMPLETED = 2,    /* "completed" */
    OVRA_DB_TRANSFERS_FILE_STATUS_FAILED = 3,       /* "failed" */
    OVRA_DB_TRANSFERS_FILE_STATUS_COUNT = 4
} ovra_db_transfers_file_status_t;

/* File type (table file_type_strs). */
typedef enum ovra_db_transfers_file_type {
    OVRA_DB_TRANSFERS_FILE_TYPE_NULL = 0,    /* "(NULL)" */
    OVRA_DB_TRANSFERS_FILE_TYPE_UNKNOWN = 1, /* "unknown" */
    OVRA_DB_TRANSFERS_FILE_TYPE_FILE = 2,    /* "file" */
    OVRA_DB_TRANSFERS_FILE_TYPE_SYMLINK = 3, /* "symlink" */
    OVRA_DB_TRANSFERS_FILE_TYPE_OTHER = 4,   /* "other" */
    OVRA_DB_TRANSFERS_FILE_TYPE_COUNT = 5
} ovra_db_transfers_file_type_t;

/* File checksum type (table file_checksum_type_strs). */
typedef enum ovra_db_transfers_file_checksum_type {
    OVRA_DB_TRANSFERS_CHECKSUM_NONE = 0,   /* "none" */
    OVRA_DB_TRANSFERS_CHECKSUM_MD5 = 1,    /* "md5" */
    OVRA_DB_TRANSFERS_CHECKSUM_SHA1 = 2,   /* "sha1" */
    OVRA_DB_TRANSFERS_CHECKSUM_INVALID = 3 /* "(NULL)" */
} ovra_db_transfers_file_checksum_type_t;

/* The action that accompanies every record write. */
typedef enum ovra_db_transfers_action {
    OVRA_DB_TRANSFERS_ACTION_NONE = 0,
    OVRA_DB_TRANSFERS_ACTION_START = 1,
    OVRA_DB_TRANSFERS_ACTION_STOP = 2,
    OVRA_DB_TRANSFERS_ACTION_PROGRESS = 3
} ovra_db_transfers_action_t;

/* ---- Opening and the schema ---- */

/*
 * ovra_db_open_with_check with the name "ovra_db_transfers", table 6,
 * flags 0, no local server start, ovra_db_transfers_check_schema_version
 * and OVRA_DB_TRANSFERS_VERSION. Results as there.
 */
ZV_EXPORT int ovra_db_transfers_open(zv_db_ctx_t **ctx);

/* ovra_db_close; 0 for a NULL |ctx|. */
ZV_EXPORT int ovra_db_transfers_close(zv_db_ctx_t **ctx);

/*
 * The schema check (ovra_db_schema_check_fn): reads "xfer:ver:str", then
 * "xv"; with neither the database is fresh ("4"). An equal version is
 * written back (the write's result is returned). Otherwise ("ovra_db_
 * transfers: encountered conflicting schema version='%s', expected='%s'")
 * EINVAL without |migrate|; with it the versions step up one at a time
 * while the expected version reaches the step's target:
 *  1 to 2  the schema-1 keys get their schema-2 names and forms;
 *  2 to 3  the transfer keys of schemas 1 and 2 (the families listed in
 *          ovra_db_transfers.cpp) are deleted and leave the table's
 *          registry set; no other key is touched;
 *  3 to 4  every transfer of every tenant joins "xfer:time:{zset}:<t>",
 *          scored by its submission time in seconds.
 * Each step writes its version; the first failure ends the check with its
 * code, keys converted until then stay converted. EINVAL for a NULL
 * |expected|, a stored version above the expected one, one outside 1 to
 * 4, or one equal to the expected number below 4 but written differently.
 */
ZV_EXPORT int ovra_db_transfers_check_schema_version(zv_db_ctx_t *ctx, const char *expected,
                                                     int migrate);

/* ---- Enumerations ---- */

ZV_EXPORT const char *ovra_db_transfers_get_status_str(int code);
ZV_EXPORT int ovra_db_transfers_get_status_from_str(const char *name);

ZV_EXPORT int ovra_db_transfers_get_direction_const(unsigned code);
ZV_EXPORT const char *ovra_db_transfers_get_direction_str(int code);
ZV_EXPORT int ovra_db_transfers_get_direction_from_str(const char *name);

ZV_EXPORT int ovra_db_transfers_get_endpoint_const(unsigned code);
ZV_EXPORT const char *ovra_db_transfers_get_endpoint_str(int code);
ZV_EXPORT int ovra_db_transfers_get_endpoint_from_str(const char *name);

ZV_EXPORT int ovra_db_transfers_get_rate_policy_const(unsigned code);
ZV_EXPORT const char *ovra_db_transfers_get_rate_policy_str(int code);
ZV_EXPORT int ovra_db_transfers_get_rate_policy_from_str(const char *name);

ZV_EXPORT int ovra_db_transfers_get_cipher_const(unsigned code);
ZV_EXPORT const char *ovra_db_transfers_get_cipher_str(int code);
ZV_EXPORT int ovra_db_transfers_get_cipher_from_str(const char *name);

ZV_EXPORT int ovra_db_transfers_get_overwrite_policy_const(unsigned code);
ZV_EXPORT const char *ovra_db_transfers_get_overwrite_policy_str(int code);
ZV_EXPORT int ovra_db_transfers_get_overwrite_policy_from_str(const char *name);

ZV_EXPORT int ovra_db_transfers_get_resume_policy_const(unsigned code);
ZV_EXPORT const char *ovra_db_transfers_get_resume_policy_str(int code);
ZV_EXPORT int ovra_db_transfers_get_resume_policy_from_str(const char *name);

/*
 * The precalc status of a session's job-size calculation |state|: 0 gives
 * "ready" (2) when |bytes_expected| is non-zero, else "calculating" (1);
 * 1 "transmitting" (3); 2 "ready" (2); any other "error" (4).
 */
ZV_EXPORT int ovra_db_transfers_get_precalc_status_const(int state, unsigned long bytes_expected);
ZV_EXPORT const char *ovra_db_transfers_get_precalc_status_str(int code);
ZV_EXPORT int ovra_db_transfers_get_precalc_status_from_str(const char *name);

ZV_EXPORT const char *ovra_db_transfers_get_file_status_str(int code);
ZV_EXPORT int ovra_db_transfers_get_file_status_from_str(const char *name);

ZV_EXPORT const char *ovra_db_transfers_get_file_type_str(int code);
ZV_EXPORT int ovra_db_transfers_get_file_type_from_str(const char *name);

ZV_EXPORT int ovra_db_transfers_get_file_checksum_type_const(unsigned code);
ZV_EXPORT const char *ovra_db_transfers_get_file_checksum_type_str(int code);
ZV_EXPORT int ovra_db_transfers_get_file_checksum_type_from_str(const char *name);

/* The action when below 4, else 0. */
ZV_EXPORT int ovra_db_transfers_get_action_const(unsigned action);

/* The first character of the endpoint's name for codes 0 to 2 ('c', 's', '('), else 0. */
ZV_EXPORT int ovra_db_transfers_get_endpoint_char(int endpoint);

/* ---- GUID ---- */

/* Longest transfer id a GUID holds (characters). */
#define OVRA_DB_TRANSFERS_XFER_ID_MAX 37

/*
 * A new heap text (free it): |xfer_id|, ":", and the endpoint character
 * ("abc" and 1 give "abc:s"); an endpoint outside 0 to 2 leaves the text
 * ending in ":". NULL for a NULL |xfer_id|, when memory runs out (errno
 * ENOMEM), and for an id longer than OVRA_DB_TRANSFERS_XFER_ID_MAX
 * characters (errno ENAMETOOLONG, logged "ovra_db_transfers: transfer id
 * of %zu characters is longer than %d"): such an id is refused, never
 * cut, since two ids that differ only after the limit would otherwise
 * share one transfer record.
 */
ZV_EXPORT char *ovra_db_transfers_create_guid(const char *xfer_id, int endpoint);

/*
 * A new heap copy of |guid| (at most its first 39 characters) without its
 * last two characters; an empty text for a shorter GUID; NULL for NULL or
 * when memory runs out.
 */
ZV_EXPORT char *ovra_db_transfers_get_xfer_id_from_guid(const char *guid);

ZV_END_DECLS

#endif /* OVRA_DB_TRANSFERS_H */

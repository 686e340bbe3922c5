/*
 * ovra_db_transfers_records.h - the key space and records of the transfer
 * database: id allocation, index sets, and the writers and readers of
 * start specs, job-size figures, sessions, files and bandwidth samples.
 *
 * A transfer is known by its xfer id and the end this node played; its
 * GUID (ovra_db_transfers.h) gets a transfer node id x. Each session that
 * carries it gets a session node id s, each file path a file node id f
 * within the transfer, each bandwidth sample a counter id c; ids are
 * decimal texts from counters starting at 1, drawn atomically on the
 * server. Keys (t the tenant; scores are the member's own id unless noted):
 *   "xgx:<t>:<GUID>"                     x of a GUID
 *   "xfer:xnid:incr:<t>"                 counter of x
 *   "xfer:xnid:{zset}:<t>"               every x
 *   "xfer:time:{zset}:<t>"               x, score = first submission, seconds
 *   "xfer:xnid_act:{zset}:<t>"           active transfers
 *   "xfer:xnid_inact:{zset}:<t>"         ended transfers, score = seconds when they ended
 *   "xfer:xnid_client:{zset}:<t>", "xfer:xnid_server:{zset}:<t>"  by this node's end
 *   "xfer:xnid_out:{zset}:<t>", "xfer:xnid_in:{zset}:<t>"  by direction (send, receive)
 *   "xxj:<t>:<xfer id>"                  job id of a transfer
 *   "xis:<t>:<x>:<session id>"           s of a session id
 *   "xfer:snid:incr:<t>:<x>", "xfer:snid:{zset}:<t>:<x>"  counter and set of s
 *   "xfer:snid_act:{zset}:<t>:<x>", "xfer:snid_inact:{zset}:<t>:<x>"
 *   "xfer:snid_pnum:{zset}:<t>:<x>:<part>"  the sessions of one part (from 1)
 *   "xfer:retry_count:incr:<t>:<x>:<part>"  retries of one part
 *   "xss:<t>:<x>:<s>"  start spec    "xsp:<t>:<x>:<s>"  job-size figures
 *   "xsm:<t>:<x>:<s>"  session       "xff:<t>:<x>:<path>"  f of a path
 *   "xfer:fnid:incr:<t>:<x>", "xfer:fnid:{zset}:<t>:<x>"  counter and set of f
 *   "xfer:fnid_act:{zset}:<t>:<x>:<s>"   files a session is transferring
 *   "xfm:<t>:<x>:<f>"  file
 *   "xfer:cnid:incr:<t>:<x>", "xfer:cnid:{zset}:<t>:<x>"  samples, score = time in seconds
 *   "xcm:<t>:<x>:<c>"  one sample
 * The transfer-wide figures live in the records of the first session
 * (xfer_first_snid).
 *
 * Hash fields are the record members of the same names, in field-table
 * order. Numbers are stored "%llu" ("%lld" for error codes, "%zu" for
 * counts), booleans "true"/"false", enumerations by name ("(NULL)" for a
 * code outside the table), absent texts "(NULL)". Readers fill the
 * caller's record (zeroed, or released with its free function) in one
 * read: texts are handed over as stored ("(NULL)" included; NULL when
 * absent), absent numbers read as all bits set (unsigned), INT64_MIN
 * (signed) or -1 (booleans), enumerations parse by name. When the hash
 * holds none of the fields the record is left untouched and 0 returned.
 *
 * Every operation takes the context and the tenant first and returns 0 or
 * an error: EINVAL for NULL required arguments, an id that comes back
 * empty, or an action or code the operation refuses; ENOMEM; or the
 * key-value client's code. Writers stop at the first failing command and
 * keep what was written (no transaction). Out texts are heap texts the
 * caller frees. The transfer log is the only writer, one item at a time.
 */
#ifndef OVRA_DB_TRANSFERS_RECORDS_H
#define OVRA_DB_TRANSFERS_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db_transfers.h"

ZV_BEGIN_DECLS

/* Start spec of a session, hash "xss" (field table xfer_spec_fields, 43 names). */
typedef struct ovra_db_transfers_start_spec {
    char *id; /* the xfer id */
    char *client_token_user_id;
    char *server_token_user_id;
    char *client_access_key;
    char *server_access_key;
    char *client_cluster_id;
    char *server_cluster_id;
    int auth_type;           /* the session's authentication type, stored by name */
    int direction;           /* ovra_db_transfers_direction_t */
    int endpoint;            /* ovra_db_transfers_endpoint_t */
    char **source_paths;     /* fields "source_paths:0", "source_paths:1", ... */
    size_t num_source_paths; /* entries of |source_paths| */
    char *destination_path;
    char *tags;
    char *cookie;
    char *remote_host;
    char *remote_user;
    uint64_t vrel_port;  /* UDP data port */
    uint64_t ssh_port;   /* TCP port of the control connection */
    uint64_t dgram_size; /* bytes */
    int rate_policy;     /* ovra_db_transfers_rate_policy_t */
    uint64_t target_rate_kbps;
    uint64_t min_rate_kbps;
    uint64_t vlink_id;
    int cipher;        /* ovra_db_transfers_cipher_t */
    int keepalive;     /* boolean */
    int http_fallback; /* boolean */
    uint64_t http_fallback_port;
    char *proxy;
    int create_dir;       /* boolean */
    int overwrite_policy; /* ovra_db_transfers_overwrite_policy_t */
    int resume_policy;    /* ovra_db_transfers_resume_policy_t */
    int lock_target_rate; /* boolean */
    int lock_min_rate;    /* boolean */
    int lock_rate_policy; /* boolean */
    uint64_t target_rate_percentage;
    char **cludes;                 /* include/exclude rules, fields "cludes:0", ... */
    size_t num_cludes;             /* entries of |cludes| */
    int precalc_enabled;           /* boolean */
    uint64_t submission_time_usec; /* microseconds since the epoch */
    uint64_t multi_session;        /* number of parts, at least 1 */
    char *source_root_id;          /* file node id of the source root (file database) */
    char *destination_root_id;     /* file node id of the destination root */
    char *job_id;                  /* not a field: the string key "xxj:<t>:<id>" */
} ovra_db_transfers_start_spec_t;

/* Job-size figures of a session, hash "xsp" (xfer_precalc_fields, 7 names). */
typedef struct ovra_db_transfers_precalc {
    int status; /* ovra_db_transfers_precalc_status_t */
    uint64_t bytes_expected;
    uint64_t directories_expected;
    uint64_t files_expected;
    uint64_t files_excluded;
    uint64_t files_special;
    uint64_t files_failed;
} ovra_db_transfers_precalc_t;

/* A session, hash "xsm" (xfer_session_fields, 23 names). */
typedef struct ovra_db_transfers_session {
    char *id; /* the session id */
    char *client_node_id;
    char *server_node_id;
    char *client_ip_address;
    char *server_ip_address;
    uint64_t multi_session_part; /* part number from 1 */
    uint64_t retry_timeout;      /* seconds */
    uint64_t retry_count;
    uint64_t start_time_usec;
    uint64_t end_time_usec;
    uint64_t elapsed_usec;
    uint64_t bytes_transferred;
    uint64_t bytes_written;
    uint64_t bytes_lost;
    uint64_t files_completed;
    uint64_t directories_completed;
    uint64_t target_rate_kbps;
    uint64_t min_rate_kbps;
    uint64_t calc_rate_kbps;
    uint64_t network_delay_usec;
    int status;         /* ovra_db_transfers_status_t */
    int64_t error_code; /* stored "%lld" */
    char *error_desc;
} ovra_db_transfers_session_t;

/* A file, hash "xfm" (xfer_file_fields, 14 names). */
typedef struct ovra_db_transfers_file {
    char *id;
    char *path;
    uint64_t start_time_usec;
    uint64_t elapsed_usec;
    uint64_t end_time_usec;
    int status;         /* ovra_db_transfers_file_status_t */
    int64_t error_code; /* stored "%lld" */
    char *error_desc;
    uint64_t size;       /* bytes */
    int type;            /* ovra_db_transfers_file_type_t */
    int checksum_type;   /* ovra_db_transfers_file_checksum_type_t */
    char *checksum;      /* digest text */
    uint64_t start_byte; /* offset the transfer started at */
    uint64_t bytes_written;
} ovra_db_transfers_file_t;

/* A bandwidth sample, hash "xcm" (xfer_counter_fields, 2 names). */
typedef struct ovra_db_transfers_counter {
    uint64_t current_time; /* microseconds since the epoch */
    uint64_t transferred_bytes;
} ovra_db_transfers_counter_t;

/* ---- Ids ---- */

/*
 * Gets or creates the transfer node id of the GUID of |xfer_id| and
 * |endpoint|, adds it to "xfer:xnid:{zset}" and, when it is not yet
 * there, to "xfer:time:{zset}" with |submission_usec| in whole seconds (a
 * transfer keeps the time of its first submission). ENAMETOOLONG, with
 * nothing written, for an |xfer_id| longer than
 * OVRA_DB_TRANSFERS_XFER_ID_MAX characters (ovra_db_transfers.h).
 */
ZV_EXPORT int ovra_db_transfers_get_xnid(zv_db_ctx_t *ctx, const char *t, const char *xfer_id,
                                         int endpoint, uint64_t submission_usec, char **xnid);

/* |*exists| 1 when |xnid| is a member of "xfer:xnid:{zset}". */
ZV_EXPORT int ovra_db_transfers_xnid_exists(zv_db_ctx_t *ctx, const char *t, const char *xnid,
                                            int *exists);

/*
 * The transfer node ids of the client-side and server-side GUIDs of
 * |xfer_id| (either out may be NULL; NULL for an unknown GUID). On a
 * failing read no id is handed out; ENAMETOOLONG for an |xfer_id| longer
 * than OVRA_DB_TRANSFERS_XFER_ID_MAX characters.
 */
ZV_EXPORT int ovra_db_transfers_get_xnid_from_xfer_id(zv_db_ctx_t *ctx, const char *t,
                                                      const char *xfer_id, char **client_xnid,
                                                      char **server_xnid);

/* |*exists| 1 when the client-side GUID of |xfer_id| has a transfer node id. */
ZV_EXPORT int ovra_db_transfers_client_xfer_id_exists(zv_db_ctx_t *ctx, const char *t,
                                                      const char *xfer_id, int *exists);

/* Gets or creates the session node id of |session_id| and adds it to "xfer:snid:{zset}". */
ZV_EXPORT int ovra_db_transfers_get_snid(zv_db_ctx_t *ctx, const char *t, const char *x,
                                         const char *session_id, char **snid);

/* Gets or creates the file node id of |path| and adds it to "xfer:fnid:{zset}". */
ZV_EXPORT int ovra_db_transfers_get_fnid(zv_db_ctx_t *ctx, const char *t, const char *x,
                                         const char *path, char **fnid);

/* A new sample id, added to "xfer:cnid:{zset}" with |time_usec| / 1,000,000 as its score. */
ZV_EXPORT int ovra_db_transfers_get_next_cnid(zv_db_ctx_t *ctx, const char *t, const char *x,
                                              uint64_t time_usec, char **cnid);

/*
 * The retry count of |part| in |*count|: "0" for the first session of the
 * part (the counter is created), then "1", "2", ...
 */
ZV_EXPORT int ovra_db_transfers_get_retry_count(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                const char *part, char **count);

/* ---- Index sets ---- */

/* Client (0) to "xfer:xnid_client:{zset}", any other but 2 to the server set; EINVAL for 2. */
ZV_EXPORT int ovra_db_transfers_add_to_endpoint_set(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                    int endpoint);

/* Send (1) to "xfer:xnid_out:{zset}", any other but 0 and 3 to the in set; EINVAL for 0 and 3. */
ZV_EXPORT int ovra_db_transfers_add_to_direction_set(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                     int direction);

/*
 * Start (1) makes the transfer active (score = id), stop (2) inactive
 * (score = now in seconds); EINVAL for other actions.
 */
ZV_EXPORT int ovra_db_transfers_change_transfer_state(zv_db_ctx_t *ctx, const char *t,
                                                      const char *x, int action);

/* Start (1) makes the session active, stop (2) inactive; EINVAL for other actions. */
ZV_EXPORT int ovra_db_transfers_change_session_state(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                     const char *s, int action);

/*
 * Start: the session and the transfer become active. Stop: the session
 * becomes inactive, and the transfer too when its status
 * (ovra_db_transfers_status.h) is then "completed" or "failed" (a
 * transfer with running parts or a retry still possible stays active).
 * EINVAL for other actions.
 */
ZV_EXPORT int ovra_db_transfers_update_state_by_action(zv_db_ctx_t *ctx, const char *t,
                                                       const char *x, const char *s, int action);

/* Adds |s| to "xfer:snid_pnum:{zset}" of |part|. */
ZV_EXPORT int ovra_db_transfers_add_to_multi_session_part_number_set(zv_db_ctx_t *ctx,
                                                                     const char *t, const char *x,
                                                                     const char *part,
                                                                     const char *s);

/* Start (1) adds |f| to the session's active files, stop (2) removes it; EINVAL otherwise. */
ZV_EXPORT int ovra_db_transfers_change_file_state(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                  const char *s, const char *f, int action);

/* ---- Records ---- */

/*
 * Writes the start spec of |s|. Action 3 and above write nothing. Actions
 * 0 and 1 first put the transfer into its direction and endpoint sets
 * (EINVAL for direction 0 or 3, endpoint 2). Then, in this order: the 38
 * plain fields in one command ("num_source_paths" is 0 unless
 * |with_sources|); the source paths when |with_sources|; the rules; with
 * action 0 "submission_time_usec"; "source_root_id" and
 * "destination_root_id" only when the hash has none yet; and the job id
 * key when the record has a non-empty job id.
 */
ZV_EXPORT int ovra_db_transfers_set_start_spec_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                    const char *s,
                                                    const ovra_db_transfers_start_spec_t *record,
                                                    int action, int with_sources);

/*
 * Reads the start spec of |s|, then the source paths and rules their
 * counts name into new arrays (NULL arrays for a count of 0; an absent
 * count reads as 0). EINVAL for a count larger than the hash could hold.
 * The job id is not read back.
 */
ZV_EXPORT int ovra_db_transfers_get_start_spec_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                    const char *s,
                                                    ovra_db_transfers_start_spec_t *record);

/* Writes all 7 fields of "xsp", whatever the action. */
ZV_EXPORT int ovra_db_transfers_set_precalc_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                 const char *s,
                                                 const ovra_db_transfers_precalc_t *record,
                                                 int action);
ZV_EXPORT int ovra_db_transfers_get_precalc_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                 const char *s,
                                                 ovra_db_transfers_precalc_t *record);

/*
 * Writes the session |s|: actions 0 and 1 first add it to the set of its
 * part; action 3 (progress) writes the 13 progress fields (end and
 * elapsed time, byte, file and rate figures, delay, error code and text)
 * and leaves the status, ids and addresses alone; any other action writes
 * all 23 fields.
 */
ZV_EXPORT int ovra_db_transfers_set_session_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                 const char *s,
                                                 const ovra_db_transfers_session_t *record,
                                                 int action);
ZV_EXPORT int ovra_db_transfers_get_session_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                 const char *s,
                                                 ovra_db_transfers_session_t *record);

/*
 * Writes the file |f|: action 3 its elapsed time, error code and text and
 * bytes written; action 2 all 14 fields, with the start time already
 * stored (non-zero) replacing the record's (|record| is changed) and the
 * current time when the record's is then still 0; other actions all 14.
 */
ZV_EXPORT int ovra_db_transfers_set_file_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                              const char *f, ovra_db_transfers_file_t *record,
                                              int action);
ZV_EXPORT int ovra_db_transfers_get_file_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                              const char *f, ovra_db_transfers_file_t *record);

/* Writes both fields of "xcm" for actions 0 and 3; other actions write nothing. */
ZV_EXPORT int ovra_db_transfers_set_counter_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                 const char *c,
                                                 const ovra_db_transfers_counter_t *record,
                                                 int action);
ZV_EXPORT int ovra_db_transfers_get_counter_info(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                 const char *c,
                                                 ovra_db_transfers_counter_t *record);

/* ---- Single fields ---- */

/* Writes "status" of the session (its name, "(NULL)" outside the table). */
ZV_EXPORT int ovra_db_transfers_set_session_status(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                   const char *s, int status);

/* "id" of the session in |*id| (NULL when absent). */
ZV_EXPORT int ovra_db_transfers_get_sess_id(zv_db_ctx_t *ctx, const char *t, const char *x,
                                            const char *s, char **id);

/* "retry_timeout" of the session times 1,000,000, or UINT64_MAX when absent. */
ZV_EXPORT int ovra_db_transfers_get_retry_timeout_usec(zv_db_ctx_t *ctx, const char *t,
                                                       const char *x, const char *s,
                                                       uint64_t *usec);

/* "direction" and "endpoint" of the start spec of |s|, parsed by name. */
ZV_EXPORT int ovra_db_transfers_get_direction(zv_db_ctx_t *ctx, const char *t, const char *x,
                                              const char *s, int *direction);
ZV_EXPORT int ovra_db_transfers_get_endpoint(zv_db_ctx_t *ctx, const char *t, const char *x,
                                             const char *s, int *endpoint);

/* "id" (the xfer id) of the first session's start spec (NULL when absent). */
ZV_EXPORT int ovra_db_transfers_get_xfer_id(zv_db_ctx_t *ctx, const char *t, const char *x,
                                            char **xfer_id);

/* ---- Marks ---- */

/*
 * Sets the session's status to "partially_completed", makes it inactive,
 * and marks every file still active in it "failed", removing each from
 * the active set once that write succeeded (failures inside that loop are
 * skipped). The result is that of listing the active files.
 */
ZV_EXPORT int ovra_db_transfers_mark_session_partially_completed(zv_db_ctx_t *ctx, const char *t,
                                                                 const char *x, const char *s);

/* Sets the file's status to "failed" and removes it from the session's active files. */
ZV_EXPORT int ovra_db_transfers_mark_file_failed(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                 const char *s, const char *f);

/* ---- Release ---- */

/* Free every text and array of the record and zero it; nothing for NULL. */
ZV_EXPORT void ovra_db_transfers_free_start_spec(ovra_db_transfers_start_spec_t *record);
ZV_EXPORT void ovra_db_transfers_free_session(ovra_db_transfers_session_t *record);
ZV_EXPORT void ovra_db_transfers_free_file(ovra_db_transfers_file_t *record);

ZV_END_DECLS

#endif /* OVRA_DB_TRANSFERS_RECORDS_H */

/*
 * ovra_db_transfers_query.h - the read side of the transfer database:
 * transfer-wide fields, listings of the index sets, the rights of an
 * identity to see or change a transfer, deletion of a transfer with all
 * its keys, purges of old transfers and old bandwidth samples across all
 * tenants, and a console listing.
 *
 * Keys, fields and records are those of ovra_db_transfers_records.h;
 * statuses come from ovra_db_transfers_status.h. Identities are the
 * permission identities of the file database (ovra_db_fp_perm.h).
 *
 * Every database function takes the context first and returns 0 or an
 * error: EINVAL for NULL required arguments and the refusals named, or
 * the key-value client's code. Out texts and arrays are heap values the
 * caller frees (zv_db_free_value, zv_db_free_values with the count).
 * Listings give the members lowest score first.
 *
 * Deletion and the purges go on past failed commands. Their progress
 * lines go through ovra_db_log: to the process logger when |to_log| is
 * non-zero, to standard output otherwise. A transfer that is being logged
 * while it is deleted or purged can be left with part of its keys; the
 * purges only take transfers that are inactive, or samples of active
 * transfers. No locking of their own.
 */
#ifndef OVRA_DB_TRANSFERS_QUERY_H
#define OVRA_DB_TRANSFERS_QUERY_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db_fp_perm.h"
#include "ovra_db_transfers.h"

ZV_BEGIN_DECLS

/* Kinds of the listings. */
#define OVRA_DB_TRANSFERS_LIST_ALL 0      /* every transfer, session or file */
#define OVRA_DB_TRANSFERS_LIST_ACTIVE 1   /* the active ones */
#define OVRA_DB_TRANSFERS_LIST_INACTIVE 2 /* the ended ones (refused for files) */

/* ---- Transfer-wide fields (the first session's start spec) ---- */

/*
 * The user id of the end this node played: "client_token_user_id" for the
 * endpoint "client", "server_token_user_id" for "server". 0 with nothing
 * handed out when the start spec holds none of the three fields; EINVAL
 * for another or absent endpoint (when |user_id| is not NULL).
 */
ZV_EXPORT int ovra_db_transfers_get_user_id(zv_db_ctx_t *ctx, const char *t, const char *x,
                                            char **user_id);

/*
 * The root id of the transfer's own side: "source_root_id" for the
 * direction "send", "destination_root_id" for "receive"; EINVAL for
 * "none", another or an absent direction.
 */
ZV_EXPORT int ovra_db_transfers_get_root_id(zv_db_ctx_t *ctx, const char *t, const char *x,
                                            char **root_id);

/* ---- Listings ---- */

/* The transfers of |kind| (the inactive ones ordered by the time they ended). */
ZV_EXPORT int ovra_db_transfers_get_transfers(zv_db_ctx_t *ctx, const char *t, int kind,
                                              char ***xnids, size_t *count);

/* The sessions of |kind| of the transfer. */
ZV_EXPORT int ovra_db_transfers_get_sessions(zv_db_ctx_t *ctx, const char *t, const char *x,
                                             int kind, char ***snids, size_t *count);

/* The number of sessions, and of active sessions, of the transfer. */
ZV_EXPORT int ovra_db_transfers_get_session_count(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                  uint64_t *count);
ZV_EXPORT int ovra_db_transfers_get_active_session_count(zv_db_ctx_t *ctx, const char *t,
                                                         const char *x, uint64_t *count);

/*
 * Kind 1: the files session |s| is transferring; kind 2: EINVAL; any
 * other: every file of the transfer (|s| is not consulted and may be NULL).
 */
ZV_EXPORT int ovra_db_transfers_get_files(zv_db_ctx_t *ctx, const char *t, const char *x,
                                          const char *s, int kind, char ***fnids, size_t *count);

/* The bandwidth samples of the transfer, oldest first. */
ZV_EXPORT int ovra_db_transfers_get_counters(zv_db_ctx_t *ctx, const char *t, const char *x,
                                             char ***cnids, size_t *count);

/* The job id recorded for |xfer_id| (NULL when none). */
ZV_EXPORT int ovra_db_get_job_id_from_xfer_id(zv_db_ctx_t *ctx, const char *t, const char *xfer_id,
                                              char **job_id);

/* ---- Access ---- */

/* |*allowed| 1 for an administrator, else 0. Returns 0; EINVAL for NULL. */
ZV_EXPORT int ovra_db_transfers_get_global_access(const ovra_db_fp_access_id_t *identity,
                                                  int *allowed);

/*
 * Whether |identity| may see the transfer |x|: an administrator may; for
 * anyone else (and a non-NULL |x|) the answer is whether the identity has
 * access to the transfer's root (ovra_db_transfers_get_root_id) or a
 * folder above it in the file database |fp_ctx|
 * (ovra_db_fp_get_recursive_access_for_file with |cache_key|, which may be
 * NULL); without a root the answer is 0.
 */
ZV_EXPORT int ovra_db_transfers_get_view_access(zv_db_ctx_t *ctx, zv_db_ctx_t *fp_ctx,
                                                const char *t, const char *x,
                                                const ovra_db_fp_access_id_t *identity,
                                                int *allowed, char *cache_key);

/*
 * Whether |identity| may change the transfer |xfer_id|: an administrator
 * may; anyone else when the transfer is known from its client side and
 * its user id (ovra_db_transfers_get_user_id) is the identity's user id.
 */
ZV_EXPORT int ovra_db_transfers_get_edit_access(zv_db_ctx_t *ctx, const char *t,
                                                const char *xfer_id,
                                                const ovra_db_fp_access_id_t *identity,
                                                int *allowed);

/* ---- Deletion and purges ---- */

/*
 * Deletes the transfer |x| with every key that names it: its index-set
 * entries, GUID and job id (when its first start spec holds "id" and an
 * endpoint "client" or "server"), sessions with their records, session-id
 * keys and part sets, files with their path keys, and samples. Logs
 * "Started deleting transfer for tnid='%s', xnid='%s'" and "Finished
 * deleting transfer for tnid='%s', xnid='%s' in %0.4f seconds, errno=%d".
 * Always 0 (also for NULL arguments, when nothing is done).
 */
ZV_EXPORT int ovra_db_transfers_delete_transfer(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                int to_log);

/* Deletes the transfers of the client-side and the server-side GUID of |xfer_id|. Always 0. */
ZV_EXPORT int ovra_db_transfers_delete_transfer_by_xfer_id(zv_db_ctx_t *ctx, const char *t,
                                                           const char *xfer_id, int to_log);

/*
 * In tenant "0" and every tenant of "tnid:{zset}": deletes the transfers
 * that became inactive before |seconds| (the bound excluded). Returns the
 * result of listing the tenants.
 */
ZV_EXPORT int ovra_db_transfers_delete_transfers_older_than_timestamp(zv_db_ctx_t *ctx,
                                                                      uint64_t seconds, int to_log);

/*
 * Deletes the samples of the transfer taken before |seconds| (the bound
 * excluded), with their records. Returns 0, EINVAL when the listing came
 * back without members or scores, or the listing's error.
 */
ZV_EXPORT int ovra_db_transfers_trim_bandwidth_data(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                    uint64_t seconds);

/*
 * In tenant "0" and every tenant of "tnid:{zset}": trims the samples of
 * every active transfer (the samples of an inactive one go with it).
 * Returns the result of listing the tenants.
 */
ZV_EXPORT int ovra_db_transfers_delete_bandwidth_data_older_than_timestamp(zv_db_ctx_t *ctx,
                                                                           uint64_t seconds,
                                                                           int to_log);

/* ---- Console ---- */

/*
 * Prints to standard output one line per transfer whose status is
 * |status| ("%-2s %-40s %-15s %-15s %-15s %-24s %-24s\n": empty, xfer id,
 * status, direction, peer address, first source (+ count of the others),
 * destination; paths shortened to 20 characters). Statuses 1 and 2 look
 * at the active transfers, others at the ended ones. A failing listing
 * prints "Unable to retrieve transfer data.\n" to standard error and is
 * returned.
 */
ZV_EXPORT int ovra_db_transfers_show_transfers(zv_db_ctx_t *ctx, const char *t, int status);

/* A header, then the transfers of statuses 1 to 7; the first failing listing's error. */
ZV_EXPORT int ovra_db_transfers_show_all_transfers(zv_db_ctx_t *ctx, const char *t);

ZV_END_DECLS

#endif /* OVRA_DB_TRANSFERS_QUERY_H */

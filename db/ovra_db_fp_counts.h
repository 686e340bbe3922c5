/*
 * ovra_db_fp_counts.h - recursive counts: for folders below a storage root,
 * how many directories, link files and other files lie below them at any
 * depth, and how many bytes those files hold. Jobs compute them: a
 * "calculate" job walks a base path's subtree through the storage layer
 * and records the counts of every folder in it; an "invalidate" job drops
 * recorded counts at and below a base path. Jobs are queued in the
 * key-value server and taken by workers.
 *
 * Keys (t tenant, j job id):
 *   "file:rcnid:incr:<t>"         counter of job ids
 *   "file:rcnid:{zset}:<t>"       every job, score = the id
 *   "file:rcnid:list"             the queue of all tenants, items "<t>:<j>"
 *   "file:rcnid_act:{zset}:<t>"   jobs being worked, score = last sign of life (s)
 *   "file:rcnid_comp:{zset}:<t>"  completed jobs, score = the id
 *   "ffc:<t>:<j>"                 the job: type, base_path, start_time, stop_time and,
 *                                 per folder path, "dirs:links:files:bytes"
 *   "fcs:<t>:<j>"                 completion marker: one item "1"
 *   "fpc:<t>"                     path index: folder path -> id of the job holding it
 *
 * A job covers a path when the path begins with the job's base path and
 * the next character is the end or "/" (so a base of "/" covers only "/").
 *
 * Worker loop: ovra_db_fp_dequeue_recursive_counts, then by the job's type
 * ovra_db_fp_calculate_recursive_counts or
 * ovra_db_fp_invalidate_recursive_counts. The blocking waits use links of
 * their own (opened with ovra_db_open). Queueing is not atomic: two callers
 * may queue the same work twice.
 */
#ifndef OVRA_DB_FP_COUNTS_H
#define OVRA_DB_FP_COUNTS_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db_fp.h"

ZV_BEGIN_DECLS

/* An unknown count. */
#define OVRA_DB_FP_COUNT_UNKNOWN SIZE_MAX
#define OVRA_DB_FP_BYTES_UNKNOWN UINT64_MAX

/*
 * The id (heap text) of a job of |type| covering |path|: an active or
 * queued job of the tenant when one exists, else a new queued job.
 * EINVAL for NULL arguments or an active or queued job without type or
 * base path.
 */
ZV_EXPORT int ovra_db_fp_enqueue_recursive_counts(zv_db_ctx_t *ctx, const char *t, int type,
                                                  const char *path, char **job);

/*
 * Takes the next queued job of any tenant, waiting up to |seconds| (0:
 * without limit), on a link of its own to the file database. |*t| and
 * |*job| (heap texts) are NULL when none came. The open's error; EINVAL
 * for a malformed queue item.
 */
ZV_EXPORT int ovra_db_fp_dequeue_recursive_counts(uint64_t seconds, char **t, char **job);

/*
 * Waits up to |seconds| for the job to complete, on a link of its own:
 * |*done| 1 when it completed (at once for a job completed earlier), 0 on
 * time-out.
 */
ZV_EXPORT int ovra_db_fp_get_recursive_counts_status(const char *t, const char *job,
                                                     uint64_t seconds, int *done);

/* The job's type (ovra_db_fp_rc_type_t) and base path (heap text, NULL when absent). */
ZV_EXPORT int ovra_db_fp_get_recursive_counts_info(zv_db_ctx_t *ctx, const char *t, const char *job,
                                                   int *type, char **base);
ZV_EXPORT int ovra_db_fp_set_recursive_counts_info(zv_db_ctx_t *ctx, const char *t, const char *job,
                                                   int type, const char *base);

/* The job's start and stop times (seconds; 0 when absent). */
ZV_EXPORT int ovra_db_fp_get_recursive_counts_stats(zv_db_ctx_t *ctx, const char *t,
                                                    const char *job, uint64_t *start,
                                                    uint64_t *stop);
ZV_EXPORT int ovra_db_fp_set_recursive_counts_stats(zv_db_ctx_t *ctx, const char *t,
                                                    const char *job, uint64_t start, uint64_t stop);

/* Adds the job to the active set with |score| (its sign of life, seconds). */
ZV_EXPORT int ovra_db_fp_mark_recursive_counts_active(zv_db_ctx_t *ctx, const char *t,
                                                      const char *job, double score);

/* Moves the job from the active to the completed set and sets its completion marker. */
ZV_EXPORT int ovra_db_fp_mark_recursive_counts_complete(zv_db_ctx_t *ctx, const char *t,
                                                        const char *job);

/*
 * Deletes the job's hash (its failure is returned), then its queue items,
 * set memberships and marker (failures ignored). Path-index entries naming
 * it then read as unknown counts.
 */
ZV_EXPORT int ovra_db_fp_delete_recursive_counts(zv_db_ctx_t *ctx, const char *t, const char *job);

/*
 * The counts recorded for the folder |path|: directories, links, files
 * (OVRA_DB_FP_COUNT_UNKNOWN when not on record), bytes
 * (OVRA_DB_FP_BYTES_UNKNOWN) and the holding job's stop time (left alone
 * when not on record). Every output is optional.
 */
ZV_EXPORT int ovra_db_fp_get_recursive_counts(zv_db_ctx_t *ctx, const char *t, const char *path,
                                              size_t *dirs, size_t *links, size_t *files,
                                              uint64_t *bytes, uint64_t *stop);

/*
 * Adds the deltas to the counts of |path| in job |job|, and (when any delta
 * is not 0) to every folder above it up to the job's base path. EINVAL
 * when the job has no base path or |path| does not lie at or below it.
 */
ZV_EXPORT int ovra_db_fp_add_recursive_counts(zv_db_ctx_t *ctx, const char *t, const char *job,
                                              const char *path, size_t dirs, size_t links,
                                              size_t files, uint64_t bytes);

/* The inner step of ovra_db_fp_add_recursive_counts with the base path given. */
ZV_EXPORT int ovra_db_fp_add_recursive_counts_with_base(zv_db_ctx_t *ctx, const char *t,
                                                        const char *job, const char *base,
                                                        const char *path, size_t dirs, size_t links,
                                                        size_t files, uint64_t bytes);

/*
 * Runs the "calculate" job |job|: walks its base path's subtree through
 * |pvcl| (skipping what ovra_db_fp_ignore_file skips for |user|), records
 * every folder's counts, points the path index at the job, completes it
 * and deletes older completed jobs whose base path it covers. The outputs
 * (optional) receive the counts gathered for the last folder walked.
 * EINVAL for another type or no base path, or a missing user option set;
 * the storage layer's and the client's errors (the job then stays active).
 */
ZV_EXPORT int ovra_db_fp_calculate_recursive_counts(zv_db_ctx_t *ctx, pvcl_t *pvcl,
                                                    const char *user, const char *t,
                                                    const char *job, size_t *dirs, size_t *links,
                                                    size_t *files, uint64_t *bytes);

/*
 * Runs the "invalidate" job |job|: drops the path-index entries at and
 * below its base path that name the newest completed job of the tenant or
 * an older one, then completes the job. EINVAL for another type, no base
 * path, or a tenant without completed job.
 */
ZV_EXPORT int ovra_db_fp_invalidate_recursive_counts(zv_db_ctx_t *ctx, const char *t,
                                                     const char *job);

/* The number of permissions set on the entry |file| in |*count|. */
ZV_EXPORT int ovra_db_fp_calculate_perm_count(zv_db_ctx_t *ctx, const char *t, const char *file,
                                              uint64_t *count);

ZV_END_DECLS

#endif /* OVRA_DB_FP_COUNTS_H */

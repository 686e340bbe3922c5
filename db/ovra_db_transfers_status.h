/*
 * ovra_db_transfers_status.h - the status of a transfer worked out from
 * its sessions, and the single session fields it reads.
 *
 * A transfer has "multi_session" parts (the field of its first session's
 * start spec, at least 1). Each part is carried by one or more sessions
 * over time (retries); the members of "xfer:snid_pnum:{zset}:<t>:<x>:
 * <part>" are the sessions of a part, the one with the highest score its
 * last session. A failed session may still be retried until its
 * "retry_timeout" seconds have passed since the transfer was last updated
 * (the greatest "end_time_usec" among the parts' last sessions). A part
 * without any session makes the transfer wait, and fail 300 seconds after
 * its "submission_time_usec".
 *
 * Every function takes the context, the tenant |t| and the transfer node
 * id |x| first and returns 0 or an error: EINVAL for NULL required
 * arguments and the refusals named, or the key-value client's code. Out
 * texts are heap texts the caller frees. Times are microseconds since the
 * epoch; an absent time or count reads as UINT64_MAX. Calls keep no state.
 */
#ifndef OVRA_DB_TRANSFERS_STATUS_H
#define OVRA_DB_TRANSFERS_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db_transfers.h"

ZV_BEGIN_DECLS

/* Seconds after its submission that a transfer without sessions fails. */
#define OVRA_DB_TRANSFERS_WAIT_LIMIT_SEC 300
/* Most parts of one transfer the status walks. */
#define OVRA_DB_TRANSFERS_PARTS_MAX 65536

/*
 * The status of the transfer (ovra_db_transfers_status_t) in |*status|:
 *  - when every part has a last session: 5 "failed" when a part's last
 *    session failed and its retry time-out has passed, 1 "running" when it
 *    failed but may still be retried (the walk ends at that part); else 1
 *    when any part runs, 3 when all completed, else the last other status
 *    met (0 when none);
 *  - when a part has no session: 2 "waiting", or 5 once 300 seconds have
 *    passed since the submission (a submission in the future counts as
 *    passed).
 * |*last_snids| receives a heap array of |*parts| entries (free it with
 * zv_db_free_values(last_snids, *parts)): each part's last session id, or
 * NULL from the first part without one on. |*last_update_usec| receives
 * the last update time. With |error_code| or |error_desc| given, the error
 * of the failed part's last session (or of the last part's last session)
 * is handed back, "0" and "" when unset. |status|, |error_code|,
 * |error_desc| and |last_update_usec| may be NULL.
 * EINVAL ("%s: Internal error - bad function initialization.") for a NULL
 * |last_snids| or |parts|; EINVAL ("... unexpected number of parts ...")
 * for a part count of 0, absent or above OVRA_DB_TRANSFERS_PARTS_MAX;
 * EINVAL for a last session without status; the first failing read.
 */
ZV_EXPORT int ovra_db_transfers_get_status_with_last_snids(
    zv_db_ctx_t *ctx, const char *t, const char *x, int *status, char **error_code,
    char **error_desc, char ***last_snids, uint64_t *last_update_usec, size_t *parts);

/* The same without the array of last sessions. */
ZV_EXPORT int ovra_db_transfers_get_status(zv_db_ctx_t *ctx, const char *t, const char *x,
                                           int *status, char **error_code, char **error_desc,
                                           uint64_t *last_update_usec);

/* |*active| 1 when the status is 1 "running", else 0. */
ZV_EXPORT int ovra_db_transfers_is_active(zv_db_ctx_t *ctx, const char *t, const char *x,
                                          int *active);

/*
 * The last session of part |part| (the member with the highest score) in
 * |*snid|, or NULL with |*none| set to 1 when the part has none (|none|
 * may be NULL). EINVAL for a NULL |snid|.
 */
ZV_EXPORT int ovra_db_transfers_get_last_snid_by_part_number(zv_db_ctx_t *ctx, const char *t,
                                                             const char *x, uint64_t part,
                                                             char **snid, int *none);

/*
 * |*timed_out| 1 when the session |s| has a "retry_timeout", the last
 * update time is known (not UINT64_MAX) and at least that many seconds
 * have passed since it, else 0.
 */
ZV_EXPORT int ovra_db_transfers_is_timed_out(zv_db_ctx_t *ctx, const char *t, const char *x,
                                             const char *s, uint64_t last_update_usec,
                                             int *timed_out);

/*
 * "error_code" and "error_desc" of the session |s| in one read; the outs
 * (either may be NULL) are set only when at least one is present (an
 * absent one as NULL).
 */
ZV_EXPORT int ovra_db_transfers_get_session_error(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                  const char *s, char **error_code,
                                                  char **error_desc);

/* "status" of the session |s| parsed by name; EINVAL when absent. */
ZV_EXPORT int ovra_db_transfers_get_session_status(zv_db_ctx_t *ctx, const char *t, const char *x,
                                                   const char *s, int *status);

/* "multi_session" of the start spec of session |s|. */
ZV_EXPORT int ovra_db_transfers_get_multi_session_number_of_parts(zv_db_ctx_t *ctx, const char *t,
                                                                  const char *x, const char *s,
                                                                  uint64_t *parts);

/* "submission_time_usec" of the start spec of session |s|. */
ZV_EXPORT int ovra_db_transfers_get_submission_time_usec(zv_db_ctx_t *ctx, const char *t,
                                                         const char *x, const char *s,
                                                         uint64_t *usec);

/* "end_time_usec" of the metadata of session |s|. */
ZV_EXPORT int ovra_db_transfers_get_last_updated_at_usec(zv_db_ctx_t *ctx, const char *t,
                                                         const char *x, const char *s,
                                                         uint64_t *usec);

ZV_END_DECLS

#endif /* OVRA_DB_TRANSFERS_STATUS_H */

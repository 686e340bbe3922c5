/*
 * vrelapi_progress_internal.h - the engine's side of the flat API's
 * progress reporting: the hook table the session event handler calls, the
 * statistics refresh and the session-state records (vrelapi_progress.h).
 * Internal: not installed. The functions marked ZV_EXPORT are exported for
 * embedding programs that drive the engine's session records themselves;
 * an application of the flat API never calls them.
 *
 * The flat session API installs one hook table per session
 * (vrelapi_progress_hooks_create) in the session record's hook slot. The
 * session event handler calls the hooks on the session's event thread, one
 * at a time, in event order. Each hook (but erase) refreshes the session's
 * progress statistics, builds a vrelapi_session_state_t and hands it with
 * its event code to the application's session callback; the record is
 * released when the callback returns.
 */
#ifndef VRELAPI_PROGRESS_INTERNAL_H
#define VRELAPI_PROGRESS_INTERNAL_H

#include "vrel_progress_hooks.h"
#include "vrelapi_progress.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session; /* the session record (vrel_session_types.h) */
struct vrel_xfer;    /* a file's transfer record (vrel_xfer.h) */

/*
 * A zeroed statistics record, or NULL when memory is short. Free it with
 * high_level_stats_destroy.
 */
high_level_stats_t *high_level_stats_create(void);

/* Frees |stats|. NULL is ignored. */
void high_level_stats_destroy(high_level_stats_t *stats);

/*
 * Refreshes |stats| from the counters of |session|: elapsed time, file and
 * transfer bytes, job size, their bit figures, progress (kept while the job
 * size is 0); the instantaneous rate, from each new reading of the
 * transfer bytes that the receiving end takes with its elapsed time once a
 * second (a sender's from the receiver's statistics), over the time since
 * the previous reading, held between readings; once bytes have first moved,
 * one ring sample per new reading with the average of the samples held; the
 * seconds remaining at that average. NULL arguments are ignored.
 */
void high_level_stats_process(high_level_stats_t *stats, const struct vrel_session *session);

/*
 * A new state record for |session| with a copy of |stats| (may be NULL:
 * zero statistics), a copy of the session's error record taken under its
 * lock (the record's error text points into it), the file record |xfer|
 * (may be NULL) and the stopped file's |name|, |code| and |text| (for
 * event 5; NULL, 0, NULL otherwise).
 * Free it with session_state_destroy. NULL (after "ERROR allocating
 * vrelapi_session_state_t structure" on standard output) when memory is
 * short or |session| is NULL.
 */
vrelapi_session_state_t *session_state_for_session(struct vrel_session *session,
                                                   const high_level_stats_t *stats,
                                                   struct vrel_xfer *xfer, const char *name,
                                                   int code, const char *text);

/* Frees a state record (not its texts). NULL is ignored. */
void session_state_destroy(vrelapi_session_state_t *state);

/*
 * The generic hook: refreshes the statistics of |session|'s hook table
 * (codes 1 to 6 only), builds the state record and calls the session
 * callback with |event|. Not installed; the installed hooks below do the
 * same for their own codes.
 */
ZV_EXPORT void vrel_callback_main(int event, struct vrel_session *session, struct vrel_xfer *xfer,
                                  const char *name, int code, const char *text);

/*
 * The installed hooks (vrel_progress_hooks.h), with their event codes 3, 5, -, 6, 1, 2.
 * The erase hook is called before a file other than the first running one
 * stops, for a display that shows the first one's progress line and must
 * clear it; the flat API draws nothing itself (the application's callback
 * does), so there is nothing to clear and it calls nothing (event code 4 is
 * never sent).
 */
ZV_EXPORT void vrel_callback_file_start(struct vrel_session *session, struct vrel_xfer *xfer);
ZV_EXPORT void vrel_callback_file_stop(struct vrel_session *session, struct vrel_xfer *xfer,
                                       const char *name, int code, const char *text);
ZV_EXPORT void vrel_callback_erase(struct vrel_session *session);
ZV_EXPORT void vrel_callback_update(struct vrel_session *session, struct vrel_xfer *xfer);
ZV_EXPORT void vrel_callback_open(struct vrel_session *session);
ZV_EXPORT void vrel_callback_close(struct vrel_session *session);

/*
 * A hook table filled with the six installed hooks, carrying |stats|
 * (borrowed: it must outlive every hook call of the session, i.e. stay
 * until the session's close has joined its event thread). Store it in the
 * session's |hooks| slot; free it with vrelapi_progress_hooks_destroy
 * after the session is closed. NULL when memory is short.
 */
ZV_EXPORT vrel_progress_hooks_t *vrelapi_progress_hooks_create(high_level_stats_t *stats);

/* Frees a table made by vrelapi_progress_hooks_create. NULL is ignored. */
ZV_EXPORT void vrelapi_progress_hooks_destroy(vrel_progress_hooks_t *hooks);

/* The statistics record a table made here carries; NULL for NULL or a foreign table. */
ZV_EXPORT high_level_stats_t *vrelapi_progress_hooks_stats(const vrel_progress_hooks_t *hooks);

/*
 * The effective rate of |session|, a session of |direction| (VREL_DIR_*), in
 * bits per second: the good blocks (sender: first-time blocks less those
 * sent after a read stall; receiver: blocks received less duplicates) of
 * block size + 40 bytes over the data-transfer duration; 0 when no block
 * moved or no time passed, or when the rate is below 1 kbit/s. -1 for NULL.
 * The direction is the caller's (the flat API's handle keeps it): a closed
 * client session no longer holds its definition.
 */
float vrelapi_effective_rate_of(const struct vrel_session *session, int direction);

/*
 * Refreshes |stats| from the current session of the flat API
 * (vrelapi_session.h); nothing without one. Defined with the session API.
 */
void high_level_stats_process_session(high_level_stats_t *stats);

ZV_END_DECLS

#endif /* VRELAPI_PROGRESS_INTERNAL_H */

/*
 * vrelapi_progress.h - the flat API's progress hooks, the progress
 * statistics of the current session and the session-state record handed to
 * the application's session callback.
 *
 * The flat session API (vrelapi.h) installs one hook table per session
 * (vrelapi_progress_hooks_create) in the session record's hook slot. The
 * session event handler calls the hooks on the session's event thread, one
 * at a time, in event order. Each hook (but erase) refreshes the session's
 * progress statistics, builds a vrelapi_session_state_t and hands it with
 * its event code to the application's session callback
 * (vrelapi_session_set_callback); the record is released when the callback
 * returns.
 *
 * Statistics: each session's hook table carries its own
 * high_level_stats_t, which the flat API also keeps as the current
 * statistics until the next session replaces it, so a finished session's
 * figures stay readable after cleanup. Only the event thread writes it;
 * other threads may read it without a lock (single 64-bit fields are not
 * torn on this platform, but the record as a whole is no snapshot: the
 * state record's copy is).
 *
 * Rates are bits per second, times microseconds, sizes bytes.
 */
#ifndef VRELAPI_PROGRESS_H
#define VRELAPI_PROGRESS_H

#include <stdint.h>

#include "vrel_progress_hooks.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session; /* the session record (vrel_session.h) */

/* Event codes handed to the session callback. */
typedef enum vrelapi_callback_event {
    VRELAPI_EVENT_SESSION_START = 1, /* the session started (open hook) */
    VRELAPI_EVENT_SESSION_STOP = 2,  /* the session ended (close hook) */
    VRELAPI_EVENT_FILE_START = 3,    /* a file started */
    VRELAPI_EVENT_RESERVED = 4,      /* never sent */
    VRELAPI_EVENT_FILE_STOP = 5,     /* a file stopped */
    VRELAPI_EVENT_PROGRESS = 6       /* statistics of the running file */
} vrelapi_callback_event_t;

/* Samples in the rate ring. */
#define VRELAPI_RATE_SAMPLES 10

/* Progress statistics of one session (fields in this order). */
typedef struct high_level_stats {
    uint64_t rate_samples[VRELAPI_RATE_SAMPLES]; /* instantaneous rates (bps), a ring */
    uint32_t sample_count;                       /* samples held, 0..10 */
    uint32_t next_sample;                        /* index of the next sample, 0..9 */
    double progress;                             /* file bytes / bytes total (not clamped) */
    double avg_bps;                              /* mean of the samples (bps) */
    double avg_secs_remaining;                   /* bits remaining / avg_bps; 0 without a rate */
    double inst_bps;                             /* rate since the previous refresh (bps) */
    double secs_elapsed;                         /* usec_elapsed in seconds */
    uint64_t usec_elapsed;                       /* the session's elapsed time (us) */
    uint64_t prev_usec_elapsed;                  /* at the previous refresh (us) */
    uint64_t file_bytes;                         /* the session's file bytes */
    uint64_t prev_xfer_bytes;                    /* transfer bytes at the previous refresh */
    uint64_t xfer_bytes;                         /* the session's transfer bytes */
    uint64_t bytes_remaining;                    /* bytes total - file bytes, 0 once reached */
    uint64_t bytes_total;                        /* the job size (pre-transfer bytes) */
    uint64_t file_bits;                          /* file_bytes x 8 */
    uint64_t xfer_bits;                          /* xfer_bytes x 8 */
    uint64_t bits_remaining;                     /* bytes_remaining x 8 */
    uint64_t bits_total;                         /* bytes_total x 8 */
} high_level_stats_t;

/*
 * The record given to the session callback with every event. Its texts
 * belong to the session (or are static); the record and its texts are
 * valid only while the callback runs.
 */
typedef struct vrelapi_session_state {
    uint64_t files_completed;    /* the work loop's transfers passed (0 before it exists) */
    uint64_t files_failed;       /* transfers failed */
    uint64_t files_skipped;      /* transfers skipped (no data needed) */
    uint64_t usec_elapsed;       /* the session's elapsed time (us) */
    uint64_t file_bytes;         /* the session's file bytes */
    uint64_t xfer_bytes;         /* the session's transfer bytes */
    uint64_t target_rate;        /* current target rate (bps) */
    uint64_t min_rate;           /* current minimum rate (bps) */
    int rate_priority;           /* current priority */
    int rate_policy;             /* current policy (0 fixed, 1 adaptive, 2 trickle, 255 unset) */
    high_level_stats_t stats;    /* the statistics as refreshed for this event (zero without) */
    const char *session_id;      /* the session's UUID text */
    int error_code;              /* the session's engine error code (0 none) */
    const char *error_text;      /* the session's error message */
    const char *file_name;       /* the stopped file's name (event 5), else NULL */
    int file_error_code;         /* the file's engine error code; 0 without a file */
    const char *file_error_text; /* the file's error text (may be NULL) for events with a
                                    file; "" otherwise */
} vrelapi_session_state_t;

/*
 * The application's session callback: |event| (vrelapi_callback_event_t)
 * and the state record, or NULL when the record could not be built. Runs
 * on the session's event thread and holds the event queue while it runs.
 */
typedef void (*vrelapi_session_callback_t)(int event, vrelapi_session_state_t *state);

/* Stores |callback| (NULL: none) as the process-wide session callback. */
ZV_EXPORT void vrelapi_session_set_callback(vrelapi_session_callback_t callback);

/*
 * A zeroed statistics record, or NULL when memory is short. Free it with
 * high_level_stats_destroy. Internal (not exported from the library).
 */
high_level_stats_t *high_level_stats_create(void);

/* Frees |stats|. NULL is ignored. Internal (not exported from the library). */
void high_level_stats_destroy(high_level_stats_t *stats);

/*
 * Refreshes |stats| from the counters of |session|: elapsed time, file and
 * transfer bytes, job size, their bit figures, progress (kept while the job
 * size is 0), the instantaneous rate since the previous refresh (0 when no
 * time passed or no bytes moved) and, once transfer bytes have first
 * moved, one ring sample per refresh with the average of the samples held;
 * the seconds remaining at that average. NULL arguments are ignored.
 * Internal (not exported from the library).
 */
void high_level_stats_process(high_level_stats_t *stats, const struct vrel_session *session);

/*
 * A new state record for |session| with a copy of |stats| (may be NULL:
 * zero statistics), the file record |xfer| (may be NULL) and the stopped
 * file's |name|, |code| and |text| (for event 5; NULL, 0, NULL otherwise).
 * Free it with session_state_destroy. NULL (after "ERROR allocating
 * vrelapi_session_state_t structure" on standard output) when memory is
 * short or |session| is NULL. Internal (not exported from the library).
 */
vrelapi_session_state_t *session_state_for_session(struct vrel_session *session,
                                                   const high_level_stats_t *stats,
                                                   struct vrel_xfer *xfer, const char *name,
                                                   int code, const char *text);

/* Frees a state record (not its texts). NULL is ignored. Internal (not exported). */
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
 * The effective rate of |session| in bits per second: the good blocks
 * (sender: first-time blocks less those sent after a read stall; receiver:
 * blocks received less duplicates) of block size + 40 bytes over the
 * data-transfer duration; 0 when no block moved or no time passed, or when
 * the rate is below 1 kbit/s. -1 for NULL.
 */
ZV_EXPORT float vrelapi_session_effective_rate(const struct vrel_session *session);

ZV_END_DECLS

#endif /* VRELAPI_PROGRESS_H */

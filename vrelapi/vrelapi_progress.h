/*
 * vrelapi_progress.h - what the flat API tells the application while a
 * session runs: the session callback, the session-state record it is
 * handed and the progress statistics of the current session.
 *
 * The session calls the application's session callback
 * (vrelapi_session_set_callback) on its event thread, one event at a time,
 * in event order: when it starts and ends, when a file starts and stops,
 * and with the statistics of the running file. Each call gets a
 * vrelapi_session_state_t, released when the callback returns.
 *
 * Every file that ends stops once (VRELAPI_EVENT_FILE_STOP): done, failed
 * (with its code), or skipped (it needed no data, or the exclusions passed
 * it over); a symbolic link sent as a link like a file; a folder only when
 * it failed. The files a session's end cuts off (a cancel, the peer gone)
 * stop then, failed with VRELAPI_E_USER_ABORTED_TRANSFER after a stop by
 * the application, else with the session's code. A file that needed no
 * data may stop without having started. The session's stop
 * (VRELAPI_EVENT_SESSION_STOP) comes last, before vrelapi_session_run
 * returns; its record's files_completed + files_failed is the number of
 * file stops, files_failed the number of those with a code.
 *
 * Statistics: each session has its own high_level_stats_t, which the flat
 * API also keeps as the current statistics until the next session replaces
 * it, so a finished session's figures stay readable after cleanup
 * (vrelapi_session_current_high_level_stats); they are final once
 * vrelapi_session_run has returned. Only the event thread writes it; other
 * threads may read it without a lock (single 64-bit fields are not torn on
 * this platform, but the record as a whole is no snapshot: the state
 * record's copy is).
 *
 * The transfer bytes are the receiver's count of what arrived (never the
 * part of a resumed file found in place). The instantaneous rate
 * (inst_bps) follows the readings of the end that counts them: the
 * receiver takes one a second, with the time it took it at, and a sender
 * learns each from the receiver's statistics, and its last one, taken at
 * the receiver's end, from the receiver's close; the rate is the bytes
 * between the last two readings over the time between them, held until
 * the next reading, and each reading adds one sample to the ring whose
 * mean is avg_bps. So at the stop an upload's figures are the whole
 * session's, as a download's are (a peer too old to send its last count
 * leaves a sender the figures of the receiver's last report).
 *
 * Progress counts the file bytes that moved, so a file skipped or resumed
 * adds nothing while the session runs; at the stop of a session that
 * succeeded (it ran, recorded no error and no file failed) the job is
 * whole: progress is 1 (100 %) and nothing remains, whatever part of it
 * needed no data and whether the job was sized first. A persistent
 * session's job grows while it runs; at its stop, one whose job was never
 * sized (a download's receiver is never told the size; an upload without
 * pre-calculation) shows the file bytes it moved as its job's total, with
 * progress 1 and nothing remaining.
 *
 * Rates are bits per second, times microseconds, sizes bytes.
 */
#ifndef VRELAPI_PROGRESS_H
#define VRELAPI_PROGRESS_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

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
    double progress;                             /* file bytes / bytes total (not clamped);
                                                    1 at the stop of a success (see above) */
    double avg_bps;                              /* mean of the samples (bps) */
    double avg_secs_remaining;                   /* bits remaining / avg_bps; 0 without a rate */
    double inst_bps;                             /* rate of the last reading (bps; see above) */
    double secs_elapsed;                         /* usec_elapsed in seconds */
    uint64_t usec_elapsed;                       /* the session's elapsed time (us) */
    uint64_t prev_usec_elapsed;                  /* time of the last reading (us) */
    uint64_t file_bytes;                         /* the session's file bytes */
    uint64_t prev_xfer_bytes;                    /* transfer bytes of the last reading */
    uint64_t xfer_bytes;                         /* the session's transfer bytes */
    uint64_t bytes_remaining;                    /* bytes total - file bytes, 0 once reached
                                                    and at the stop of a success */
    uint64_t bytes_total;                        /* the job size (pre-transfer bytes); a
                                                    persistent session's stop: see above */
    uint64_t file_bits;                          /* file_bytes x 8 */
    uint64_t xfer_bits;                          /* xfer_bytes x 8 */
    uint64_t bits_remaining;                     /* bytes_remaining x 8 */
    uint64_t bits_total;                         /* bytes_total x 8 */
} high_level_stats_t;

/*
 * The record given to the session callback with every event. Its texts
 * belong to the session or to the record (or are static); the record and
 * its texts are valid only while the callback runs.
 */
typedef struct vrelapi_session_state {
    uint64_t files_completed;    /* the work loop's files done (0 before it exists), the
                                    skipped ones included */
    uint64_t files_failed;       /* files failed (a failed folder counts) */
    uint64_t files_skipped;      /* of the files done, those skipped (no data needed, or
                                    passed over by the exclusions) */
    uint64_t usec_elapsed;       /* the session's elapsed time (us) */
    uint64_t file_bytes;         /* the session's file bytes */
    uint64_t xfer_bytes;         /* the session's transfer bytes */
    uint64_t target_rate;        /* current target rate (bps) */
    uint64_t min_rate;           /* current minimum rate (bps) */
    int rate_priority;           /* current priority */
    int rate_policy;             /* current policy (0 fixed, 1 adaptive, 2 trickle, 255 unset) */
    high_level_stats_t stats;    /* the statistics as refreshed for this event (zero without) */
    const char *session_id;      /* the session's UUID text */
    int error_code;              /* the session's engine error code (0 none); a value the
                                    engine has no code for is 67 here, the value named in
                                    the text ("Untranslated system errno <n> (<name>)") */
    const char *error_text;      /* the session's error message */
    const char *file_name;       /* the stopped file's name (event 5), else NULL */
    int file_error_code;         /* the file's engine error code; 0 without a file; 67
                                    with the value in the text as for |error_code| */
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

ZV_END_DECLS

#endif /* VRELAPI_PROGRESS_H */

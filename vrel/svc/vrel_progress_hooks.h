/*
 * vrel_progress_hooks.h - the table of progress hooks through which the
 * session event handler reaches the application.
 *
 * The flat session API allocates one table per session, fills it with its
 * callbacks and stores it in the session record's hook slot
 * (vrel_session_t.hooks); it frees the table with the session. The event
 * handler (vrel_event_handler.h) calls the hooks on the session's event
 * thread, one at a time, in event order. Any slot may be NULL (skipped).
 *
 * Arguments: |session| is the session record; |xfer| the transfer record of
 * the file concerned (vrel_xfer.h), valid for the call only; |name| the
 * file's name as the stop reports it; |code| the file's engine error code
 * (its secondary code when the first is 0); |text| its error text, or the
 * engine's message for |code| when it has none. Texts are borrowed.
 */
#ifndef VREL_PROGRESS_HOOKS_H
#define VREL_PROGRESS_HOOKS_H

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;
struct vrel_xfer;

/* The six hooks, in slot order. */
typedef struct vrel_progress_hooks {
    /* 0: a file started (after it joined the list of running files) */
    void (*file_start)(struct vrel_session *session, struct vrel_xfer *xfer);
    /* 1: a file stopped (not called for a file only reported as skipped) */
    void (*file_stop)(struct vrel_session *session, struct vrel_xfer *xfer, const char *name,
                      int code, const char *text);
    /* 2: the file that stops is not the head of the running files (before file_stop) */
    void (*erase)(struct vrel_session *session);
    /* 3: statistics of the head file, or a new head after a stop */
    void (*update)(struct vrel_session *session, struct vrel_xfer *xfer);
    /* 4: the session started */
    void (*open)(struct vrel_session *session);
    /* 5: the session stopped */
    void (*close)(struct vrel_session *session);
} vrel_progress_hooks_t;

ZV_END_DECLS

#endif /* VREL_PROGRESS_HOOKS_H */

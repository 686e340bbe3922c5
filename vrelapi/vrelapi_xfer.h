/*
 * vrelapi_xfer.h - the lower layer of the flat session API: one client
 * transfer on an explicit handle.
 *
 * A handle (vrelapi_xfer_t) holds one data session (vrel_ds_lifecycle.h)
 * with its definition, and the control connection the session is opened
 * on: an SSH channel running the peer's "zvcp -S. -V1" (vrelapi_xfer_open_ssh)
 * or a direct TCP connection to the peer's port (vrelapi_xfer_open). The
 * calls in order: init, open, run (blocks until the transfer ends), cleanup;
 * cancel, set-rate, add-path and queues-initialised come from other threads
 * while run blocks. Results come back by value (vrelapi_result.h).
 *
 * SSH login. The server's host key is checked as the engine's SSH channel
 * does (zv_ssh.h): against an expected fingerprint when one is set on the
 * handle (vrelapi_xfer_set_host_fingerprint), else against the user's
 * known-hosts file under the host name the session connects to (a host not
 * listed is accepted with an error-level warning). Each login keeps the
 * fingerprint it met in |seen_fingerprint| and the SSH channel's whole
 * reason for a failure in |login_error|. With a
 * private key file the key pass phrase only unlocks the key; without one
 * the password is the login secret. The key pass phrase is never offered
 * to the server. The TCP connect of either open, and each blocking SSH call
 * of the login, are bounded by the stored connection time-out
 * (vrelapi_set_libssh2_connection_timeout).
 *
 * Ownership: init takes the definition (freed at cleanup, or at once when
 * init fails); the key file and key pass phrase texts are borrowed from the
 * caller, who keeps them until cleanup; cleanup frees the session record,
 * its hook table, the SSH connection and the handle.
 *
 * Threads: one caller's thread drives init, open, run and cleanup; cancel,
 * set-rate, add-path and queues-initialised may be called from any other
 * thread between open and cleanup (they reach the session under the
 * handle's |end_lock|). The three stored SSH settings are
 * process-wide and read at each login.
 */
#ifndef VRELAPI_XFER_H
#define VRELAPI_XFER_H

#include <stddef.h>
#include <stdint.h>

#include "vrel_ds_session.h"
#include "vrel_rateparams.h"
#include "vrel_session_def.h"
#include "vrelapi_result.h"
#include "zv_defs.h"
#include "zv_encode.h"
#include "zv_feed.h"
#include "zv_ssh.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* The peer's program started over SSH for a transfer. */
#define VRELAPI_REMOTE_COMMAND "zvcp -S. -V1"
/* Keep-alive interval of the SSH channel (s). */
#define VRELAPI_SSH_KEEPALIVE_S 5
/* Close-message wait asked of the session (s). */
#define VRELAPI_CLOSE_WAIT_S 10

/* A transfer handle (zeroed allocation, owned by the API). Fields in order. */
typedef struct vrelapi_xfer {
    vrel_ds_session_t *session; /* the data session (owned) */
    int tcp_sock;               /* direct TCP socket (vrelapi_xfer_open only); -1 none */
    const char *key_file;       /* private key file (borrowed), may be NULL or "" */
    const char *key_passphrase; /* its pass phrase (borrowed), may be NULL or "" */
    int ssh_sock;               /* TCP connection under the SSH channel; -1 none */
    zv_feed_t tcp_feed;         /* feed over |tcp_sock| (vrelapi_xfer_open only) */
    zv_ssh_feed_t *ssh_feed;    /* SSH feed; NULL until the connection is made (owned) */
    int cancel;                 /* 1 once cancelled (atomic) */
    /* This platform's additions. */
    vrel_session_def_t *def;                           /* the session's definition (owned) */
    char host_fingerprint[ZV_SSH_FINGERPRINT_LEN + 1]; /* expected host key, "" none */
    int stage;                                         /* how far it got: VRELAPI_XFER_* */
    char seen_fingerprint[ZV_SSH_FINGERPRINT_LEN + 1]; /* the host key the last login met,
                                                          "" before one did */
    char login_error[ZV_FEED_ERRSTR_SIZE];             /* why the last login failed, "" */
    char uuid[ZV_UUID_TEXT_LEN + 1];                   /* the session id */
    /* The whole text of the last result of kind 3 (the session's error record: its cause), of
       which the result itself holds 63 characters (vrelapi_xfer_engine_text). */
    char engine_text[VRELAPI_SESSION_RESULT_TEXT_SIZE];
    /*
     * The session's end. |ended| becomes 1, under |end_lock|, before the data session is
     * closed (by run, or by cleanup for a session that never ran); the calls from other
     * threads (cancel, set-rate, add-path, queues-initialised) reach the session only under
     * |end_lock| and only while |ended| is 0, so none of them meets a session being closed.
     * Lock order: |end_lock| before any lock of the session; nothing blocks while it is held.
     */
    zv_mutex_t end_lock;
    int ended;
    /*
     * The connection an open is waiting on (the SSH login's socket, or the direct TCP one),
     * -1 outside an open; under |end_lock|. A cancel shuts it down there, which ends the
     * open's wait at once, and sets |open_cancelled|.
     */
    int open_fd;
    int open_cancelled;
} vrelapi_xfer_t;

/* How far a handle got (its |stage|): run takes only one opened for a transfer. */
#define VRELAPI_XFER_MADE 0        /* init */
#define VRELAPI_XFER_TESTED 1      /* a connection test (open mode 0) succeeded */
#define VRELAPI_XFER_OPEN_FAILED 2 /* the last open failed */
#define VRELAPI_XFER_OPEN 3        /* opened for a transfer */
#define VRELAPI_XFER_RAN 4         /* run was called */

/*
 * 1 between a successful vrelapi_init and vrelapi_cleanup, else 0 (vrelapi_session.cpp).
 * Internal: not exported.
 */
int vrelapi_library_started(void);

/* ---- Stored SSH settings ---------------------------------------------------- */

/* SSH-library trace components (stored only). */
ZV_EXPORT int vrelapi_libssh2_debug_logging_components(void);
ZV_EXPORT void vrelapi_set_libssh2_debug_logging_components(int components);
/* SSH-library trace handler (stored only). */
typedef void (*vrelapi_libssh2_trace_handler_t)(void *session, void *context, const char *data,
                                                size_t length);
ZV_EXPORT void vrelapi_set_libssh2_trace_handler(vrelapi_libssh2_trace_handler_t handler);
ZV_EXPORT vrelapi_libssh2_trace_handler_t vrelapi_libssh2_trace_handler(void);
/*
 * The connection time-out (s; initially 15; 0 or less: no bound of its own): the bound of an
 * open's TCP connect (the whole connect, every address of the host together), of each blocking
 * SSH call of a login, and of cleanup's whole SSH goodbye to a live peer.
 */
ZV_EXPORT int vrelapi_libssh2_connection_timeout(void);
ZV_EXPORT void vrelapi_set_libssh2_connection_timeout(int seconds);

/*
 * The bound of cleanup's whole SSH goodbye (the peer's end of data and close, and its hang-up)
 * once the session was cancelled or found its peer silent (ms; initially 500; 0 or less
 * restores that). Process-wide; tests lengthen it to tell a wait on a frozen peer from none.
 */
ZV_EXPORT int vrelapi_xfer_short_goodbye_ms(void);
ZV_EXPORT void vrelapi_xfer_set_short_goodbye_ms(int ms);

/* ---- Handle ---------------------------------------------------------------- */

/*
 * A client definition with the data-session defaults and a multi-session
 * count of 1; NULL after "Could not create vrel_session_def_t struct" when
 * memory is short. Free it with vrel_session_def_cleanup.
 */
ZV_EXPORT vrel_session_def_t *vrelapi_create_session_def(void);

/*
 * Makes the data session for |def| (taken: freed at cleanup, or here on
 * failure) under the session id |uuid|: peer debug flags when the debug
 * level is above 1; the remote host evaluated for IPv6 (an IPv4 literal
 * with a NAT64 form is replaced by it); vrel_ds_session_init; a close wait
 * of 10 s.
 * Returns the handle with |*code| 0; NULL with |*code| (may be NULL) -1
 * when the record could not be made, the engine code when the record holds
 * an error (the record is closed and freed), EINVAL for NULL arguments or
 * 12 when memory is short; 106 (usage error) before vrelapi_init or after
 * vrelapi_cleanup.
 */
ZV_EXPORT vrelapi_xfer_t *vrelapi_xfer_init(vrel_session_def_t *def, const char *uuid, int *code);

/* As vrelapi_xfer_init with a fresh random UUID as session id. */
ZV_EXPORT vrelapi_xfer_t *vrelapi_xfer_init2(vrel_session_def_t *def, int *code);

/*
 * Sets the expected SHA-1 fingerprint of the server's host key (40
 * hexadecimal digits, either case; NULL or "" clears it and the known-hosts
 * check applies). Returns 0; EINVAL for a NULL handle or another text.
 */
ZV_EXPORT int vrelapi_xfer_set_host_fingerprint(vrelapi_xfer_t *handle, const char *fingerprint);

/*
 * Connects by TCP to the definition's host and SSH port, records the peer's
 * address in the definition (port 0: the data port is negotiated), logs in
 * and runs |command| (NULL: log in only and disconnect, the connection
 * test). Returns {0, kind 4}; {1, kind 4, "failed to connect to remote
 * host"} (also when no connection came within the connection time-out);
 * {2, kind 4, the SSH feed's error text} when the login or the
 * command failed; {68, kind 3} when the handle was cancelled before or
 * during the login (vrelapi_xfer_cancel shuts the connection down under
 * it, or abandons its TCP connect; the session's error records 68 "Session
 * cancelled during its connect" or "... its login", which the result's text
 * is); {EINVAL, kind 1} for NULL arguments.
 */
ZV_EXPORT vrelapi_xfer_result_t vrelapi_xfer_establish_ssh_connection(vrelapi_xfer_t *handle,
                                                                      const char *command);

/*
 * Mode 1: logs in, runs "zvcp -S. -V1", puts the channel in non-blocking
 * mode and opens the data session on it. Mode 0: the connection test
 * (login only; the data session is not opened). Returns the establishing
 * result when that failed; {engine code, kind 3} when the open recorded an
 * error; {code, kind 1, "data session open failed"} for another failure
 * of the open; {0, kind 1} on success. Refused, with nothing done: {106,
 * kind 1, "open refused: unknown mode <mode>"} for another mode; {106, kind
 * 1, "refused: the library is not started (vrelapi_init)"} before
 * vrelapi_init or after vrelapi_cleanup; {106, kind 1, "already
 * connected"} once opened for a transfer (the code it always had: EISCONN
 * is 106 here too). Cancelled: {68, kind 3} (the session's error 68
 * "Session cancelled during its connect", "... its login" or "... its
 * open", also the result's text), within about a
 * second whichever step waits, and at once, connecting nowhere, for a
 * handle cancelled before the open. A failure (not a refusal) is recorded in the session's
 * error unless the engine recorded one: 126 (VREL_E_SESSION_OPEN) with the result's text (the
 * login's reason whole), which its stop event and cleanup report; an open that goes ahead
 * clears what an earlier failed open recorded.
 */
ZV_EXPORT vrelapi_xfer_result_t vrelapi_xfer_open_ssh(vrelapi_xfer_t *handle, int mode);

/*
 * Opens the data session over a direct TCP connection to the definition's
 * host at its UDP port number. Results and refusals as mode 1 of
 * vrelapi_xfer_open_ssh, with {errno, kind 4, "cannot create client
 * socket"} when the connection fails (ETIMEDOUT when none came within the
 * connection time-out); a failure is recorded as for mode 1.
 */
ZV_EXPORT vrelapi_xfer_result_t vrelapi_xfer_open(vrelapi_xfer_t *handle);

/*
 * Runs the opened session until the transfer ends (blocks), then ends the
 * data session (vrel_ds_session_close: the close exchange, the last events
 * with the session's stop, the event thread joined) so that what it returns
 * is the session's settled verdict and its figures are final; the record
 * stays until cleanup. Returns {0, kind 1}; {engine code, kind 3} (76 for
 * files that failed with different codes, else their one code, and every
 * other error of the session); {-1, kind 1, "run failed"} when run failed
 * without an engine error; {EINVAL, kind 1} for NULL. A session
 * runs once, after a successful open for a transfer; any other run is
 * refused with {106, kind 1} and changes nothing, the text saying why:
 * "run refused: the session is not open", "run refused: the session was
 * opened for a connection test", "run refused: the session's open failed",
 * "run refused: the session has already run"; before vrelapi_init or after
 * vrelapi_cleanup "refused: the library is not started (vrelapi_init)".
 */
ZV_EXPORT vrelapi_xfer_result_t vrelapi_xfer_run(vrelapi_xfer_t *handle);

/*
 * Sets the cancel flag and shuts the session down with the application-abort
 * reason, which ends the work loop; the blocked run then returns. An open
 * under way has the connection it waits on shut down (|open_fd|), so that
 * it returns 68 at once; a run already in the close exchange stops waiting
 * for the peer's close within about a second (vrel_session_cancel_close).
 * Returns
 * {0, kind 1} when the shutdown was taken, or when the session has ended
 * (nothing is left to stop); {its code, kind 1, "cancel failed"} otherwise;
 * {EINVAL, kind 1} for NULL.
 */
ZV_EXPORT vrelapi_xfer_result_t vrelapi_xfer_cancel(vrelapi_xfer_t *handle);

/*
 * Closes the data session unless run did, disconnects the SSH channel
 * (the goodbye and the wait for the peer to hang up together within the
 * connection time-out, the hang-up at most 2 s of it; within the short
 * goodbye's bound, half a second, for a handle cancelled or a session that
 * ended on its peer's silence: 36 or 30), closes the sockets and frees
 * the definition, the hook table, the session record and |handle|; clears
 * the data-session counters. Returns {0, kind 1}, or {engine code, kind 3}
 * with the session's error (for a session that ran, the code run returned;
 * for one whose last open failed, what the open recorded; else what the
 * close recorded); everything is released all the same. NULL:
 * {0, kind 1}.
 */
ZV_EXPORT vrelapi_xfer_result_t vrelapi_xfer_cleanup(vrelapi_xfer_t *handle);

/*
 * The whole text of |handle|'s last result of kind 3 into |out| (|size| bytes): the session's
 * error record as the stop event reports it; "" when there was none. For the flat API's upper
 * layer, whose result holds 127 characters.
 */
void vrelapi_xfer_engine_text(const vrelapi_xfer_t *handle, char *out, size_t size);

/* vrelapi_xfer_cleanup that also hands out the whole text of a result of kind 3 (as above). */
vrelapi_xfer_result_t vrelapi_xfer_cleanup_texted(vrelapi_xfer_t *handle, char *out, size_t size);

/*
 * A rate change: the parts of |request| selected by |flags|
 * (VREL_RATE_SET_*). Returns the engine's result (0 when taken); ESRCH once
 * the session has ended; -1 for NULL arguments or a handle without session.
 */
ZV_EXPORT int vrelapi_xfer_set_rate(vrelapi_xfer_t *handle, const vrel_rate_params_t *request,
                                    uint32_t flags);

/*
 * Adds |source| with |destination| (NULL: none) to a running persistent
 * session: the sender's or the receiver's argument list by the
 * definition's direction. Returns 0 when the work loop took it; -1 for NULL
 * arguments, a direction other than send or receive ("Cannot add content
 * to persistent session in lowlevel mode %d"), when memory is short or
 * paths are too long, when the loop refused it (logged there), or once the
 * session has ended.
 */
ZV_EXPORT int vrelapi_xfer_persistent_add_path(vrelapi_xfer_t *handle, const char *source,
                                               const char *destination);

/*
 * 1 while the work loop of the session's direction has its queues (the
 * sender's or the receiver's work state is attached), so paths can be
 * added and a cancel reaches it; 0 otherwise (also once the session has
 * ended) and for NULL.
 */
ZV_EXPORT int vrelapi_xfer_queues_initialized(vrelapi_xfer_t *handle);

/* The effective rate of the handle's session (bps; vrelapi_progress.h); -1 without session. */
ZV_EXPORT float vrelapi_compute_effective_rate(vrelapi_xfer_t *handle);

ZV_END_DECLS

#endif /* VRELAPI_XFER_H */

/*
 * vrelapi_session.h - the flat session API: library set-up and the one
 * current session.
 *
 * An application initialises the library once (vrelapi_init), sets its
 * session callback (vrelapi_progress.h), and for each transfer: creates and
 * fills a parameters record (vrelapi_params.h), vrelapi_session_init,
 * vrelapi_session_open, vrelapi_session_run (blocks until the transfer
 * ends), vrelapi_session_cleanup. While run blocks, other threads may
 * cancel, change the target rate, add paths to a persistent session and
 * poll whether its queues exist. Results come back by value
 * (vrelapi_result.h), the lower layer's converted by its kind.
 *
 * No session. Every operation on the current session, called while there
 * is none, writes "no vrelapi session is currently set, cannot run %s"
 * (the operation's name; open prints "vrelapi_session_open_ssh") to
 * standard output without a line end and returns -1, -1.0, or {kind 1,
 * code -1, "vrelapi runtime error: <op> but no session running"} with
 * <op> open, run, cancel or cleanup.
 *
 * The current session. A successful init makes its session current. A
 * failed init, a failed open and a connection test (open mode 0) never
 * touch the current session: after a failed open it stays current until
 * the caller cleans it up, and the next successful init releases a session
 * that was left without cleanup (unless it is still running, which makes
 * that init fail) so that nothing leaks. The progress statistics of the
 * last session stay readable after its cleanup until the next init.
 *
 * Ownership: the parameters record passed to init belongs to the API from
 * that call on, whatever its result: destroyed at once when init fails,
 * else at cleanup (the session borrows its key file and pass phrase).
 *
 * Threads: init, open, run and cleanup on one caller's thread; cancel,
 * set-rate, add-path, queues-initialised and the statistics readers from
 * any thread while run blocks, never concurrently with init or cleanup.
 * The session callback runs on the session's event thread.
 */
#ifndef VRELAPI_SESSION_H
#define VRELAPI_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include "vrelapi_params.h"
#include "vrelapi_progress.h"
#include "vrelapi_result.h"
#include "zv_defs.h"
#include "zv_log.h"

ZV_BEGIN_DECLS

/* Open modes. */
#define VRELAPI_OPEN_TEST 0 /* SSH login only (connection test) */
#define VRELAPI_OPEN_FULL 1 /* login, the peer's program, the data session */

/* ---- Library --------------------------------------------------------------- */

/*
 * Starts the library: the configuration framework, the process logger
 * (|log| receives every line; NULL: standard error), logging on with debug
 * level |level| (debug lines when above 0), and the engine in the client
 * role. Returns 0; -1 when already initialised ("vrelapi init - already
 * initialized", nothing changes); the logger's error; the engine's start-up
 * code (what was started is stopped again). Sessions can be made only
 * between this call and vrelapi_cleanup.
 *
 * Signals: the logger installs a fault handler for SIGSEGV, SIGILL, SIGFPE,
 * SIGBUS and SIGQUIT (SA_SIGINFO, SA_ONSTACK). Where the application had a
 * handler of its own for one of them, the library's hands the signal to it
 * as it arrives, and the application's handler decides; where the
 * application ignored it, a signal sent to the process stays ignored; where
 * the action was the default, the library logs the signal with the call
 * stack and aborts. Handlers the application installs after this call
 * replace the library's.
 */
ZV_EXPORT int vrelapi_init(zv_log_func_t log, int level);

/*
 * Stops the library: releases the current session (as vrelapi_session_cleanup
 * does), stops the engine, the configuration framework and the logger, and
 * gives the application back each of the signal handlers above that the
 * library's still stands for. Returns 0 (also when not started); -1 while
 * vrelapi_session_run blocks, and nothing changes.
 */
ZV_EXPORT int vrelapi_cleanup(void);

/* Logging on; debug lines when |level| > 0; the debug level |level|. */
ZV_EXPORT void vrelapi_set_log_level(int level);

/* The engine's message for |code|. */
ZV_EXPORT const char *vrelapi_vrel_errno2str(int code);

/* Forward to zv_str_buf_to_base64, zv_str_buf_to_base64url and zv_str_base64_to_buf. */
ZV_EXPORT int vrelapi_zv_str_buf_to_base64(const void *bytes, size_t count, char *buf, size_t size);
ZV_EXPORT int vrelapi_zv_str_buf_to_base64url(const void *bytes, size_t count, char *buf,
                                              size_t size);
ZV_EXPORT int vrelapi_zv_str_base64_to_buf(const char *text, size_t len, void *buf, size_t size,
                                           size_t *out_len);

/* Forwards to vrelapi_ipv6_evaluate (vrelapi_ipv6.h). */
ZV_EXPORT int vrelapi_session_ipv6_evaluate(const char *host, char **out);

/* ---- The current session ----------------------------------------------------- */

/*
 * Makes the session described by |params| (taken, see the top) under the
 * session id |uuid| current: the definition from the parameters, the data
 * session, the progress hooks with fresh statistics.
 * Returns 0; -1 for NULL arguments, while the current session runs, or
 * when the hook table cannot be had ("ERROR allocating progress hook
 * structure" on standard output); 106 (usage error) before vrelapi_init or
 * after vrelapi_cleanup; the conversion's engine code (114, 113, 61, 83,
 * 84, 26: vrelapi_params.h); the lower init's code (-1, the engine code).
 * On failure the current session is unchanged.
 */
ZV_EXPORT int vrelapi_session_init(vrelapi_session_params_t *params, const char *uuid);

/*
 * Sets the expected fingerprint of the server's host key for the current
 * session's login (vrelapi_xfer_set_host_fingerprint). Call between init
 * and open. Returns 0; EINVAL for a malformed text; -1 without a session.
 */
ZV_EXPORT int vrelapi_session_set_host_fingerprint(const char *fingerprint);

/*
 * Opens the current session: |mode| VRELAPI_OPEN_FULL (SSH login, the
 * peer's program and the data session) or VRELAPI_OPEN_TEST (login only).
 * Kind 4 code 1: TCP connection failed ("failed to connect to remote
 * host"); kind 4 code 2: login or remote command failed (the SSH channel's
 * text); kind 3: the data session's engine error. Another mode is refused
 * before anything connects: {kind 1, 106, "open refused: unknown mode
 * <mode>"}.
 */
ZV_EXPORT vrelapi_session_result_t vrelapi_session_open(int mode);

/*
 * Runs the current session to its end (blocks). Kind 3 with the engine's
 * code on failure. A session runs once, after a successful open with
 * VRELAPI_OPEN_FULL; any other run is refused with {kind 1, 106} and
 * changes nothing, the message saying why: "run refused: the session is
 * not open", "run refused: the session was opened for a connection test",
 * "run refused: the session's open failed", "run refused: the session has
 * already run".
 */
ZV_EXPORT vrelapi_session_result_t vrelapi_session_run(void);

/*
 * Cancels the running session from another thread: the work loop ends and
 * the blocked run returns with the session's result. Returns {kind 1, code
 * 0} when the cancel was taken, else {kind 1, its code, "cancel failed"}.
 */
ZV_EXPORT vrelapi_session_result_t vrelapi_session_cancel(void);

/*
 * Changes the target rate of the current session to |rate| bits per second
 * (64-bit: 10 Gbit/s stays 10 Gbit/s). Returns the engine's result (0 when
 * taken); EINVAL for a negative rate; -1 without a session.
 */
ZV_EXPORT int vrelapi_session_set_rate(int64_t rate);

/* Adds |source| and |destination| to the current persistent session. 0 or -1. */
ZV_EXPORT int vrelapi_session_persistent_add_path(const char *source, const char *destination);

/* 1 while the current session's work loop has its queues, else 0; -1 without a session. */
ZV_EXPORT int vrelapi_session_queues_initialized(void);

/* The current session's effective rate (bps); -1.0 without a session. */
ZV_EXPORT float vrelapi_session_compute_effective_rate(void);

/* The progress statistics of the current (or last) session, owned by the API; NULL before any. */
ZV_EXPORT high_level_stats_t *vrelapi_session_current_high_level_stats(void);

/* Refreshes |stats| from the current session; nothing without one. Internal (not exported). */
void high_level_stats_process_session(high_level_stats_t *stats);

/*
 * Closes and releases the current session, its connection, its definition,
 * its hook table and its parameters record; afterwards there is no session.
 * Returns {kind 1, 0}, or {kind 3, engine code} when the close recorded an
 * error (everything is released all the same).
 */
ZV_EXPORT vrelapi_session_result_t vrelapi_session_cleanup(void);

/*
 * 0 when a session is current; else writes the no-session line with
 * |operation| and returns -1.
 */
ZV_EXPORT int vrelapi_session_check_presence_of_g_current_session(const char *operation);

ZV_END_DECLS

#endif /* VRELAPI_SESSION_H */

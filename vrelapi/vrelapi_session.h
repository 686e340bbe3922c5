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
 * Threads. The library runs one session at a time, and a session belongs
 * to the thread whose init made it until that thread's cleanup (or
 * vrelapi_cleanup) releases it: init, set-host-fingerprint, open, run and
 * cleanup of it are taken from that thread only. From any other thread they
 * are refused without touching the session: init with 106 ("Usage error"),
 * open, run and cleanup with {kind 1, 106, "<op> refused: the current
 * session belongs to another thread"}, set-host-fingerprint with EBUSY. So
 * an application whose threads each run sessions (a pool of threads among
 * them) serialises them itself: a thread starts its init after the previous
 * session's cleanup has returned (a refused init is not worth retrying until
 * then), and cleans up the session it made before it ends. The owner is the
 * thread itself, not its id: a thread started after the owner ended is never
 * the owner, even where the system gave it the ended thread's id. A session
 * whose thread ended without its cleanup stays current and is refused to
 * every other thread as above; vrelapi_cleanup, from any thread, releases it
 * (vrelapi_init then starts the library again). Cancel, set-rate,
 * add-path, queues-initialised, the host fingerprint read-back, the
 * effective rate and the statistics readers may come from any thread at any
 * time; a session that is being released meanwhile answers them as no
 * session. The session callback runs on the session's event thread (a
 * thread of its own, so the owner calls are refused there too).
 *
 * Bounds. No wait of a session outlasts its bound, whatever the peer does
 * (a host that never answers, a server that stops answering, a peer that
 * answers with anything but progress). The session time-out below is the
 * configuration's session_timeout_sec (60 s unless configured).
 *  - open, the TCP connect: 15 s (the connection time-out), every address
 *    of the host together; then {kind 4, code 1};
 *  - open, the SSH login: 15 s for each answer of the server (its
 *    handshake, each step of the authentication, the channel, the remote
 *    command); then {kind 4, code 2};
 *  - open, the data session's opening exchange: the session time-out for
 *    each message of the server, then VRELAPI_E_CONNECTION_TIMEOUT (30)
 *    when it said nothing at all; 10 s for the UDP set-up;
 *  - run, the transfer: nothing from the peer on the data path for 61 s,
 *    or, while data awaits it, nothing new acknowledged (sending: a block
 *    or a file the receiver had not acknowledged before) or taken
 *    (receiving) for 61 s - more only at rates so low that four blocks take
 *    longer - ends the session with VRELAPI_E_SESSION_DATA_TIMEOUT (36);
 *    a control message the peer began must be whole within the session
 *    time-out;
 *  - run, the close: the peer's close within the session time-out, else
 *    VRELAPI_E_CONNECTION_TIMEOUT (30), unless a code came first; 3 s once
 *    nothing came from the peer for 61 s, so a server that stops answering
 *    holds run some 64 s, not two time-outs;
 *  - cleanup, the goodbye to the peer (the SSH channel's close, the peer's
 *    hang-up): 15 s in all, 2 s of them for the hang-up; half a second in
 *    all after a cancel, or once the session ended on its peer's silence
 *    (36 or 30);
 *  - cancel: each wait it meets ends within about a second (the close gives
 *    the peer's word half a second), and the cleanup after it returns
 *    within half a second more.
 *
 * Codes. Three sets share the numbers, so each call says which it returns:
 *  - engine codes (positive): the engine's error numbers, whose message
 *    vrelapi_vrel_errno2str gives (106 "Usage error", 114 "Invalid
 *    argument", ...), never above 128; a system or program error value the
 *    engine has no code for comes as 67 (VRELAPI_E_UNTRANSLATED) with
 *    the value named in the text: "Untranslated system errno <n> (<name>)".
 *    A result of kind 3 carries the session's own text of its failure, the
 *    text its stop event gives: the message, or one that names the cause
 *    ("Disk read failed: the source changed while it was sent (...)",
 *    "Session cancelled during its login"); vrelapi_result.h lists the
 *    codes an application tests with their texts;
 *  - errno values (positive, <errno.h>: EINVAL is 22);
 *  - -1: no session, or the call was refused.
 * A result record of kind VRELAPI_KIND_ENGINE (vrelapi_result.h) carries an
 * engine code; what the other kinds carry, each call below says.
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
 * as it arrives, and the application's handler decides; where the action
 * was the default, the library logs the signal with the call stack and
 * aborts. Where the application ignored SIGQUIT, the library leaves it
 * alone: it stays ignored whoever sends it (a terminal's quit key too), and
 * the programs the application starts inherit it ignored. Where it ignored
 * SIGSEGV, SIGILL, SIGFPE or SIGBUS, such a signal sent to the process
 * (kill, raise) stays ignored, and a fault of an instruction, which cannot
 * be ignored, is logged and aborts. Handlers the application installs after
 * this call replace the library's. A crash handler that passes the signal on
 * to the handler it displaced, installed both before this call (so the
 * library's hands signals to it) and after it (so it hands them to the
 * library's), sends a signal round once: when the signal comes back to the
 * library through it, the library logs it with the call stack and the
 * process ends of that signal (its default action), without handing it on
 * again.
 *
 * Descriptors: every descriptor the library opens is close-on-exec from its
 * creation, so a program the application starts (system, fork and exec)
 * holds none of the library's connections and files. Two are opened by a
 * dependency that takes no such flag and are open for one step only: the
 * socket to the SSH agent while the login tries the agent's keys, and the
 * key file while the login reads it. Descriptors the library hands to
 * programs it starts itself (pre- and post-transfer commands) are their
 * standard input, output and error only.
 */
ZV_EXPORT int vrelapi_init(zv_log_func_t log, int level);

/*
 * Stops the library: releases the current session (as vrelapi_session_cleanup
 * does), stops the engine, the storage instance the sessions share, the
 * configuration framework and the logger, and gives the application back
 * each of the signal handlers above that the library's still stands for.
 * Every thread the library started has ended when it returns. The system's
 * asynchronous file I/O, which the library's reads use, keeps helper
 * threads of its own for up to about a second after their last request
 * (they carry the name of the thread that started the I/O, "zv-dtx" among
 * them) and then ends them by itself. A session whose thread ended without
 * its cleanup is released here, from whichever thread calls. Returns 0 (also
 * when not started); -1 while a call on the current session is in progress
 * (vrelapi_session_run blocking, or vrelapi_session_cleanup releasing it,
 * among them) or an init is making one, and nothing changes.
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
 * session, the progress hooks with fresh statistics. |params| needs its
 * direction, host, user, destination and a path (vrelapi_params.h).
 * Returns 0; -1 for NULL arguments or when the hook table cannot be had ("ERROR allocating progress
 * hook structure" on standard output); an engine code: 114 (no direction, an unfilled path slot),
 * 106 ("Usage error": no host, user, destination or path; before vrelapi_init or after
 * vrelapi_cleanup; while a session of another thread is current or being made, see Threads), 113 (a
 * value out of range), 61, 83 (encryption at rest without a pass phrase), 84, 26 (memory), or
 * another code of the data session's set-up. On failure the current session is unchanged.
 */
ZV_EXPORT int vrelapi_session_init(vrelapi_session_params_t *params, const char *uuid);

/*
 * Sets the expected fingerprint of the server's host key for the current
 * session's login; call between init and open. |fingerprint| is the SHA-1
 * digest of the server's public key blob (the key as sent in the SSH
 * handshake, the base64 field of a known_hosts line decoded) as 40
 * hexadecimal digits, either case, without separators; NULL or "" clears
 * it. With a fingerprint set, the login accepts only a host key of that
 * digest. Without one, the host key is looked up in the user's
 * ~/.ssh/known_hosts under the host name the session connects to (else its
 * address): a host listed with a different key of the same type is
 * refused; a host that is not listed is accepted unchecked, and the log
 * gets an error-level line "[zvssh] Warning: <host> is not a known host
 * (...); host-key fingerprint <40 digits> (SHA256:...) accepted without
 * verification". The fingerprint met is then read with
 * vrelapi_session_host_fingerprint, to be confirmed by the user and set
 * for later sessions.
 * Returns 0; an errno value: EINVAL for any other text, EBUSY from a
 * thread other than the session's; -1 without a session.
 */
ZV_EXPORT int vrelapi_session_set_host_fingerprint(const char *fingerprint);

/* Size of a fingerprint text with its terminator (bytes). */
#define VRELAPI_FINGERPRINT_SIZE 41

/*
 * Copies into |buf| (|size| bytes, at least VRELAPI_FINGERPRINT_SIZE) the
 * fingerprint of the host key the current session's last login met, in the
 * form vrelapi_session_set_host_fingerprint takes (40 lower-case
 * hexadecimal digits): also when that login failed after the host key was
 * seen (a key that did not match the expected one among them).
 * Returns 0; an errno value: ENOENT when no login of the session got that
 * far (|buf| then holds ""), EINVAL for a NULL |buf| or a smaller |size|;
 * -1 without a session.
 */
ZV_EXPORT int vrelapi_session_host_fingerprint(char *buf, size_t size);

/*
 * Opens the current session: |mode| VRELAPI_OPEN_FULL (SSH login, the
 * peer's program and the data session) or VRELAPI_OPEN_TEST (login only).
 * Its waits and their bounds: Bounds above.
 * Kind 4 code 1: TCP connection failed ("failed to connect to remote
 * host"; also a host that did not answer within 15 s); kind 4 code 2:
 * login or remote command failed, the message the
 * SSH channel's reason (cut to 127 characters): "SSH authentication failed"
 * when the server refused the login (SSH does not tell an unknown user
 * from a refused key or password), "SSH key file <path> cannot be read:
 * <system text>" or "SSH key file <path> cannot be used: wrong pass
 * phrase, or not a private key" when the key file never reached the
 * server, "SSH host-key authentication failed - fingerprint mismatch" or
 * "... - known_hosts mismatch" for a host key refused, "Failed to start
 * remote command" and others; kind 3: the data session's engine code; kind
 * 1: -1 without a session, else an errno value.
 * Another mode is refused before anything connects: {kind 1, 106, "open
 * refused: unknown mode <mode>"}; so is an open of a session already
 * opened for a transfer: {kind 1, 106, "already connected"}.
 * Cancelled (vrelapi_session_cancel from another thread): {kind 3, 68,
 * "Session cancelled during its connect" (or "... its login", "... its
 * open")}, within about a second at any step of the login
 * or of the opening exchange (the connection is shut down under it, a
 * TCP connect still under way is abandoned), at once and without
 * connecting when the cancel came before the open; the session's own error
 * is 68 then too (its stop event, cleanup).
 * A failed open is the session's verdict too, never success: its stop event
 * (which cleanup brings) and cleanup report VRELAPI_E_SESSION_OPEN (126,
 * kind 3) with the open's message as text ("failed to connect to remote
 * host", "SSH authentication failed", "SSH host-key authentication failed -
 * fingerprint mismatch", ...), or the engine's code and text where the open
 * returned kind 3; a later open that goes ahead (not refused) replaces it,
 * and a connection test that succeeds leaves none. The refusals above
 * record nothing.
 */
ZV_EXPORT vrelapi_session_result_t vrelapi_session_open(int mode);

/*
 * Runs the current session to its end (blocks) and returns its verdict, the
 * one vrelapi_session_cleanup reports again: {kind 1, 0} when every file
 * that ended was done or skipped; kind 3 with the engine's code when the
 * session failed or a file did: the files' one code when the failed files
 * share one (51 or 70 for a folder the account cannot write, 50 for a
 * missing folder, 79 for a source that is no regular file, 117 for a name
 * with a line feed, 59 for a source that changed while it was sent, ...),
 * with their text when they share that too, else
 * VRELAPI_E_TRANSFERS_FAILED (76); VRELAPI_E_CONNECTION_LOST (18) when the
 * peer went away; VRELAPI_E_USER_ABORTED_SESSION (68) when it was stopped;
 * kind 1: -1 without a session or when run failed without an engine code.
 *
 * When run returns, the session has ended with its peer: every file that
 * ended has had its VRELAPI_EVENT_FILE_STOP and the session its
 * VRELAPI_EVENT_SESSION_STOP (their callbacks have returned), and the
 * statistics (vrelapi_session_current_high_level_stats,
 * vrelapi_session_compute_effective_rate) are final.
 *
 * A persistent session ends only when it is stopped (vrelapi_session_cancel
 * or the management channel): its normal end is kind 3 with
 * VRELAPI_E_USER_ABORTED_SESSION. Whether files failed before the stop is
 * told by the files-failed count of the stop event's state record (and by
 * each file's stop event), not by that code; a persistent session that
 * fails otherwise returns another code.
 *
 * A session runs once, after a successful open with
 * VRELAPI_OPEN_FULL; any other run is refused with {kind 1, 106} and
 * changes nothing, the message saying why: "run refused: the session is
 * not open", "run refused: the session was opened for a connection test",
 * "run refused: the session's open failed", "run refused: the session has
 * already run".
 */
ZV_EXPORT vrelapi_session_result_t vrelapi_session_run(void);

/*
 * Cancels the current session from another thread, at whatever step it is;
 * each wait it meets ends within about a second. An open under way (its
 * login or its opening exchange) returns {kind 3, 68}, and a later open
 * connects nowhere (vrelapi_session_open). In run the work loop ends, each
 * file it leaves unfinished stops with VRELAPI_E_USER_ABORTED_TRANSFER, and
 * the blocked run returns with VRELAPI_E_USER_ABORTED_SESSION (unless the
 * session had failed before); a run in its close stops waiting for the
 * peer's word, a message the peer began included; the cleanup after it
 * gives the peer's goodbye half a second at most (Bounds above). Returns
 * {kind 1, code 0} when the cancel was taken, also once the session has
 * ended (there is nothing left to stop; the result is the session's own),
 * else {kind 1, its code, "cancel failed"}.
 */
ZV_EXPORT vrelapi_session_result_t vrelapi_session_cancel(void);

/*
 * Changes the target rate of the current session to |rate| bits per second
 * (64-bit: 10 Gbit/s stays 10 Gbit/s); the session applies it once it is
 * ready. Returns 0; an errno value: EINVAL for a negative rate, ESRCH once
 * the session has ended (run returned: nothing changes); -1 without a
 * session.
 */
ZV_EXPORT int vrelapi_session_set_rate(int64_t rate);

/*
 * Adds |source| and |destination| to the current persistent session. 0, or
 * -1 when refused (also once the session has ended).
 */
ZV_EXPORT int vrelapi_session_persistent_add_path(const char *source, const char *destination);

/*
 * 1 while the current session's work loop has its queues, else 0 (also once
 * the session has ended); -1 without a session.
 */
ZV_EXPORT int vrelapi_session_queues_initialized(void);

/* The current session's effective rate (bps; final once run returned); -1.0 without a session. */
ZV_EXPORT float vrelapi_session_compute_effective_rate(void);

/* The progress statistics of the current (or last) session, owned by the API; NULL before any. */
ZV_EXPORT high_level_stats_t *vrelapi_session_current_high_level_stats(void);

/*
 * Closes and releases the current session, its connection, its definition,
 * its hook table and its parameters record; afterwards there is no session.
 * A session that ran ended within run (its stop event came then); one that
 * never ran ends here, with its stop event. The goodbye to the peer takes
 * 15 s at most, half a second after a cancel or a peer found silent
 * (Bounds above). Returns {kind 1, 0}, or {kind
 * 3, engine code} with the session's verdict (for a session that ran, the
 * code run returned; for one whose last open failed, 126 or the open's
 * engine code, as vrelapi_session_open says) or the error its close
 * recorded (everything is released all the same).
 */
ZV_EXPORT vrelapi_session_result_t vrelapi_session_cleanup(void);

/*
 * 0 when a session is current; else writes the no-session line with
 * |operation| and returns -1.
 */
ZV_EXPORT int vrelapi_session_check_presence_of_g_current_session(const char *operation);

ZV_END_DECLS

#endif /* VRELAPI_SESSION_H */

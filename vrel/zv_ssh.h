/*
 * zv_ssh.h - the SSH control channel: a duplex feed (zv_feed.h) whose bytes
 * travel over an SSH session channel running a command on the peer.
 *
 * The caller connects a TCP socket to the server's SSH port; zv_ssh_connect
 * starts an SSH session on it, checks the server's host key, logs the user
 * in and runs the remote command with an "exec" request. From then on the
 * session layer reads and writes through the feed operations of zv_feed.h
 * (the SSH feed begins with a zv_feed_t whose hooks are _ssh2_readv and
 * _ssh2_writev) without knowing that SSH lies underneath.
 *
 * Host keys. The host-key fingerprint is the SHA-1 hash of the server's key
 * blob written as 40 lower-case hexadecimal digits. A caller that passes a
 * non-empty expected fingerprint gets exactly that check. Otherwise the key
 * is checked against the user's known-hosts file ($HOME/.ssh/known_hosts,
 * OpenSSH format, plain or hashed names): under the host name set with
 * zv_ssh_set_host_name when there is one, else (or when that name has no
 * entry) under the numeric peer address, written "[addr]:port" for ports
 * other than 22. A different key of the same type refuses the connection
 * with ECONNINSECURE; a host without an entry is allowed, with a warning
 * at the error level ("[zvssh] Warning: <host> is not a known host ...")
 * that names its fingerprints. Either way the feed keeps the fingerprint it
 * met (|host_fingerprint|).
 *
 * Secrets. With a private-key file the |password| of zv_ssh_connect is the
 * key's pass phrase only and never reaches the server; without a key file
 * it is the login password. Keyboard-interactive prompts get the stored
 * password only when they ask for a password (echo off, "password" in the
 * prompt); other prompts go to the prompt callback, or get an empty answer.
 * Answer buffers are zeroed after use. Keyboard-interactive through the
 * callback is tried at most ZV_SSH_KBDINT_ATTEMPTS times per connect, and
 * one attempt answers at most ZV_SSH_KBDINT_ROUNDS questions: a server that
 * keeps asking has the connection shut down. Connect and disconnect bound
 * every blocking SSH call by the feed's time-out (zv_ssh_set_timeout).
 *
 * Threads: a feed takes no lock; one thread at a time works on it (also for
 * reading and writing: the SSH library's session is not shared safely).
 * zv_ssh_init (or zv_ssh_init_feed with |init_library|) runs before the
 * first connect, zv_ssh_fini after the last disconnect.
 */
#ifndef ZV_SSH_H
#define ZV_SSH_H

#include <stddef.h>
#include <sys/uio.h>

#include <libssh2.h>

#include "zv_defs.h"
#include "zv_feed.h"

ZV_BEGIN_DECLS

/* Length of a host-key fingerprint text (SHA-1, lower-case hex), without the terminator. */
#define ZV_SSH_FINGERPRINT_LEN 40
/* Size of the answer buffer handed to a prompt callback (bytes). */
#define ZV_SSH_ANSWER_SIZE 1024
/* Most keyboard-interactive attempts through the prompt callback per connect. */
#define ZV_SSH_KBDINT_ATTEMPTS 3
/* Most keyboard-interactive question rounds answered in one attempt. */
#define ZV_SSH_KBDINT_ROUNDS 8
/* Time-out of a blocking SSH call during connect and disconnect when none is set (ms). */
#define ZV_SSH_DEFAULT_TIMEOUT_MS 60000
/* Size of the host name kept for the known-hosts check (bytes, terminator included). */
#define ZV_SSH_HOST_NAME_SIZE 256

/*
 * Prompt callback: asked for a secret with |prompt| (|prompt_len| bytes, not
 * necessarily terminated). Returns 0 when |answer| (|size| bytes) holds the
 * terminated answer; anything else means no answer. |udata| is the caller's
 * data given to zv_ssh_connect. The caller of the callback zeroes |answer|
 * afterwards.
 */
typedef int (*zv_ssh_prompt_cb_t)(const char *prompt, int prompt_len, char *answer, size_t size,
                                  void *udata);

/* An SSH feed (heap record from zv_ssh_create_feed or zv_ssh_init_feed). */
typedef struct zv_ssh_feed {
    zv_feed_t feed;               /* head: the socket as read and write descriptor, the SSH
                                     hooks, the two wait-direction bits, the error text */
    LIBSSH2_SESSION *session;     /* SSH session, NULL when none */
    LIBSSH2_CHANNEL *channel;     /* session channel running the remote command, NULL when none */
    int stream_id;                /* channel stream of reads and writes: 0, the data stream */
    int last_error;               /* last SSH library error code stored by a failing hook */
    zv_ssh_prompt_cb_t prompt_cb; /* during authentication only: the prompt callback */
    void *prompt_udata;           /* during authentication only: its user data */
    const char *password;         /* during authentication only: the login password (not a
                                     key pass phrase), for keyboard-interactive answers */
    /* The fields below are this platform's additions. */
    char host_name[ZV_SSH_HOST_NAME_SIZE]; /* name for the known-hosts check, "" = address only */
    int timeout_ms;    /* bound of one blocking SSH call in connect and disconnect:
                          0 = ZV_SSH_DEFAULT_TIMEOUT_MS, negative = none */
    int kbdint_rounds; /* questions answered in the current keyboard-interactive attempt */
    char host_fingerprint[ZV_SSH_FINGERPRINT_LEN + 1]; /* the server's host-key fingerprint met
                                                          by the last connect (whatever its
                                                          outcome), "" before its handshake */
} zv_ssh_feed_t;

/*
 * Starts the SSH library for the process: the crypto library's ciphers and
 * digests (without reading its configuration file), its locking, and the SSH
 * library without its own crypto start. Returns 0, or EINVAL after the log
 * line "zv_ssh_init: Failed to initialize libssh2 (error %d)".
 */
ZV_EXPORT int zv_ssh_init(void);

/* Stops the SSH library (after the last feed is disconnected). Returns 0. */
ZV_EXPORT int zv_ssh_fini(void);

/*
 * A zeroed SSH feed without descriptors (both -1), or NULL when memory runs
 * out. The caller frees it with free() after zv_ssh_disconnect, or hands it
 * to zv_ssh_disconnect_and_free.
 */
ZV_EXPORT zv_ssh_feed_t *zv_ssh_create_feed(void);

/*
 * As zv_ssh_create_feed; a non-zero |init_library| first starts the SSH
 * library, which also starts the crypto library when |library_crypto| is
 * non-zero. NULL when memory runs out or the library does not start.
 */
ZV_EXPORT zv_ssh_feed_t *zv_ssh_init_feed(int init_library, int library_crypto);

/*
 * Sets the host name under which the next zv_ssh_connect looks the server up
 * in the known-hosts file (the name the caller connected to; "" or NULL for
 * the numeric address only). The name is kept in lower case, cut to fit.
 * Returns 0, EINVAL for a NULL feed.
 */
ZV_EXPORT int zv_ssh_set_host_name(zv_ssh_feed_t *feed, const char *host);

/*
 * Sets the bound of one blocking SSH call during connect and disconnect, in
 * ms: 0 restores ZV_SSH_DEFAULT_TIMEOUT_MS, a negative value waits without
 * limit. The time a prompt callback takes counts. Returns 0, EINVAL for a
 * NULL feed.
 */
ZV_EXPORT int zv_ssh_set_timeout(zv_ssh_feed_t *feed, int ms);

/*
 * Turns |feed| into a channel to |command| run by |user| on the server at the
 * other end of the connected socket |*sock| (which stays the caller's).
 *
 * |fingerprint| (NULL, or at least 41 bytes): non-empty, the server's
 * fingerprint must equal it byte for byte; empty, it receives the fingerprint
 * and the known-hosts check applies; NULL, the known-hosts check applies.
 * |password| (may be NULL): the pass phrase of |keyfile| when a key file is
 * given, else the login password. |keyfile| (NULL or "" for none): private
 * key file; without one an SSH agent is tried when the server offers public
 * keys. |prompt_cb| (may be NULL) with |udata|: asked for missing secrets
 * ("Key passphrase: ", "Password: ", keyboard-interactive questions).
 * |keepalive| (s, 0 = none): keep-alive interval of the running channel.
 * |test_login| non-zero: disconnect after a successful login, result 0.
 *
 * Returns 0 when the command runs on an open channel. Otherwise the SSH
 * session is gone, the feed's error text says why, and the result is:
 * ENOMEM for a NULL feed (text unchanged) or when no session can be made
 * ("failed to initialize ssh library"); ECONNREFUSED when the SSH start-up
 * fails ("SSH connection startup failed"); ECONNINSECURE for a host key that
 * differs from the expected fingerprint ("SSH host-key authentication failed
 * - fingerprint mismatch") or from the known-hosts file ("SSH host-key
 * authentication failed - known_hosts mismatch"); when no method logged the
 * user in: the system's errno of a |keyfile| that cannot be opened ("SSH key
 * file <path> cannot be read: <system text>"), EPERM (1) for one the SSH
 * library cannot use ("SSH key file <path> cannot be used: wrong pass
 * phrase, or not a private key"), else EPERM with "SSH authentication
 * failed" (the server refused: SSH does not tell an unknown user from a
 * refused key or password); EIO when the channel cannot be
 * opened ("Failed to negotiate ssh session") or the command is refused
 * ("Failed to start remote command"); EINVAL for a NULL socket or user, or
 * a NULL command without |test_login|; EISCONN when the feed still has a
 * session (nothing changes). The last two start no session.
 */
ZV_EXPORT int zv_ssh_connect(zv_ssh_feed_t *feed, int *sock, char *fingerprint, const char *user,
                             const char *password, const char *keyfile,
                             zv_ssh_prompt_cb_t prompt_cb, void *udata, const char *command,
                             int keepalive, int test_login);

/*
 * Ends the channel (end of data, waits for the peer's, close) and the SSH
 * session, each wait bounded by the feed's time-out; releases the feed's
 * channel framing when it was switched on; copies |text| (may be NULL) into
 * the feed's error text. The socket is not closed. Safe on a feed that never
 * connected or is already disconnected. Returns |code| unchanged; EINVAL for
 * a NULL feed.
 */
ZV_EXPORT int zv_ssh_disconnect(zv_ssh_feed_t *feed, int code, const char *text);

/*
 * As zv_ssh_disconnect, but every wait on the peer together ends within |ms|
 * (0 or less: none is waited for): the end of data, the close and the
 * disconnect go out as far as the socket takes them, the peer's end of data
 * and close are awaited while the time lasts. A peer that does not answer in
 * time has the connection shut down (both directions) under what is left,
 * so the frees that follow wait for nothing. The socket is not closed.
 * Returns |code| unchanged; EINVAL for a NULL feed.
 */
ZV_EXPORT int zv_ssh_disconnect_within(zv_ssh_feed_t *feed, int code, const char *text, int ms);

/*
 * Disconnects |feed|, closes its socket and frees it on a detached thread of
 * its own ("zv-ssh-close"); the caller must not touch the feed afterwards.
 * Returns the result of starting the thread (0 or an errno; on failure the
 * feed stays the caller's).
 */
ZV_EXPORT int zv_ssh_disconnect_and_free(zv_ssh_feed_t *feed);

/*
 * Puts the SSH session in blocking mode: hooks then wait until they can move
 * bytes. The socket itself stays non-blocking (O_NONBLOCK set): the SSH
 * library waits on it by itself and reads it in the middle of writes, which
 * would stall on a blocking socket with nothing to read. Returns 0, EINVAL
 * for a NULL feed, or the socket's error.
 */
ZV_EXPORT int zv_ssh_set_blocking(zv_ssh_feed_t *feed);

/*
 * Sets O_NONBLOCK on the feed's socket and puts the SSH session in
 * non-blocking mode: hooks then answer EAGAIN and set the feed's wait bits
 * to the direction the SSH library waits for. Results as zv_ssh_set_blocking.
 */
ZV_EXPORT int zv_ssh_set_nonblocking(zv_ssh_feed_t *feed);

/*
 * Prompt callback on the console (getpass): copies the typed text into
 * |answer| (|size| bytes) with zv_str_to and returns that copy's result;
 * EIO when nothing could be read. |prompt_len| and |udata| are unused.
 */
ZV_EXPORT int zv_ssh_getpass_console(const char *prompt, int prompt_len, char *answer, size_t size,
                                     void *udata);

/*
 * Reads at most |size| - 1 bytes of the remote command's error output into
 * |buf|; when some came, one trailing newline is dropped and the text is
 * terminated. Returns the bytes kept, 0 when there were none, or the SSH
 * library's negative code (LIBSSH2_ERROR_EAGAIN in non-blocking mode when
 * nothing is there yet); LIBSSH2_ERROR_BAD_USE for NULL arguments, a
 * |size| of 0 or a feed without a channel.
 */
ZV_EXPORT int zv_ssh_read_stderr(zv_ssh_feed_t *feed, char *buf, size_t size);

/*
 * Feed read hook: fills the |count| entries of |iov| in order from the
 * channel's data stream and stores the bytes read in |*bytes| (may be NULL).
 * The end of the remote output is reported once the server has closed the
 * channel, because the command's exit status travels after its output: a
 * command that closes its output and runs on keeps a blocking read waiting
 * (EAGAIN in non-blocking mode) until it ends.
 * Returns 0 (0 bytes at the end of the remote output once the remote command
 * has ended with status 0); EINVAL for a NULL feed; ENOTCONN without a
 * channel; EAGAIN when it would block (error text cleared); EIO when the
 * command ended with a non-zero status (error text "Server process failed to
 * start: permissions?" for 127, else its error output) or on another SSH
 * error (the SSH library's text, its code in last_error); a command ended by
 * a signal counts as a failure ("Server process killed by signal %s" when it
 * wrote no error output). Bytes read before a failure are reported with
 * result 0. Data the SSH library has already taken off the socket is not
 * visible on the descriptor: call the hook until EAGAIN before waiting on it.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_detail {
int _ssh2_readv(zv_feed_t *feed, const struct iovec *iov, int count, size_t *bytes);

/*
 * Feed write hook: writes the entries in order to the channel's data stream;
 * no entries or one empty entry send end of data. Returns 0 with the bytes
 * written (also when a later entry failed after some bytes went out);
 * EINVAL for a NULL feed; ENOTCONN without a channel; EAGAIN when it would
 * block; ENOMEM when the SSH library runs out of memory; EIO for another
 * error (text and last_error as for reading).
 */
int _ssh2_writev(zv_feed_t *feed, const struct iovec *iov, int count, size_t *bytes);

/*
 * Keyboard-interactive answerer (the SSH library's response callback). Finds
 * the feed through |*abstract| and fills |responses| (heap texts, freed by
 * the SSH library): a question that asks for a password (echo off and
 * "password" in its text, any case) gets the stored login password; any
 * other question, or a password question without a stored password, goes to
 * the prompt callback (the single question of a round with "Password: "
 * when it asks for a password, else with its own text, after the name and
 * instruction); without an answer the response is empty. After
 * ZV_SSH_KBDINT_ROUNDS rounds in one attempt it answers nothing and shuts the
 * socket down, which ends the attempt.
 */
void _ssh_keyboard_interactive_query(const char *name, int name_len, const char *instruction,
                                     int instruction_len, int num_prompts,
                                     const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                                     LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract);
} // namespace vrel_detail
ZV_BEGIN_DECLS
#endif

ZV_END_DECLS

#endif /* ZV_SSH_H */

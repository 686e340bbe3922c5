/*
 * vrel_manifest.h - transfer manifests: a plain-text record of one session,
 * written on the side that is configured for it, and the text form of a
 * file checksum.
 *
 * A manifest is created once the session has negotiated
 * (file_manifest_init), gets one line per file as each file stops
 * (file_manifest_act_file_ex, from the session's event handling) and its
 * footer when the session closes (file_manifest_fini). While it is written
 * its name ends with the in-progress suffix; at the end the suffix becomes
 * ".txt", so a finished manifest's name ends with ".manifest.txt":
 *
 *   <directory>/zevora-transfer-<session UUID>.manifest<suffix>
 *
 * Text (every line ends with one newline): a header of 16 "## " lines and an
 * empty line (version, name, UUID, client and server addresses, server user
 * and host, recipient, resume checksum, file checksum type, cookie, token,
 * transfer id and retry, tags, start time); one line per file,
 *
 *   "<canonical path>" <size>B <bytes transferred>B <state>
 *
 * with the state "completed", "completed, <checksum>", "failed(<management
 * error name>)" or "unknown"; and a footer of two empty lines, the
 * session's counters between two rules of 43 '=', the outcome, the elapsed
 * time and the bytes transferred. The texts the peer names stay on their
 * line: a header value shows its control characters escaped (zv_log_escaped),
 * a file's path also its quotes and backslashes (zv_log_quoted).
 *
 * The header holds the session's cookie, and its token shortened as the
 * logs show it (vrel_token_print: a bearer credential is never stored
 * whole beside the data); the file is created for its owner alone (mode
 * 0600), never over an existing file or through a link; and the session UUID, which names the file
 * and comes from the peer on a server, is taken only when it holds hexadecimal digits and hyphens.
 *
 * Two services of the layers above are reached through hooks, each installed
 * by the layer it belongs to and by no other: the data-session layer's
 * process-wide statistics, whose sender block the footer prints
 * (vrel_manifest_set_stats_hook), and the session services' mapping of an
 * engine error code to a management error code, whose name a failed file's
 * line shows (vrel_manifest_set_error_map). Without them the footer's
 * counters are 0 and every failed file reads "failed(Undefined)".
 *
 * Threads: the manifest is created and completed on the session's control
 * thread and its file lines are written on the session's event thread;
 * the two never overlap. Nothing here keeps state of its own besides the
 * hooks, which are installed once at start-up.
 */
#ifndef VREL_MANIFEST_H
#define VREL_MANIFEST_H

#include <stdint.h>

#include "vrel_session_types.h"
#include "zv_csum.h"
#include "zv_defs.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Manifest types (the definition's manifest flag). */
#define VREL_MANIFEST_NONE 0
#define VREL_MANIFEST_TEXT 1

/* In-progress suffix when the definition has none. */
#define VREL_MANIFEST_SUFFIX ".zevora-inprogress"
/* Size of the manifest name buffer (bytes, terminator included). */
#define VREL_MANIFEST_NAME_SIZE 2048
/* Size of a checksum name buffer of file_csum_express (bytes): at most 9 characters. */
#define VREL_CSUM_NAME_SIZE 10
/* Size that holds any checksum expression: name, ':' and 40 digits (bytes). */
#define VREL_CSUM_TEXT_SIZE 64

/* File states of file_manifest_act_file_ex. */
#define VREL_MANIFEST_FILE_COMPLETED 1
#define VREL_MANIFEST_FILE_FAILED 2

/*
 * A file's checksum as the file pipeline keeps it: the checksum type
 * (zv_csum_type_t: 0 none, 1 MD5, 2 SHA-1, ...) and the digest bytes.
 */
typedef struct vrel_file_csum {
    uint8_t type;                       /* zv_csum_type_t */
    uint8_t digest[ZV_CSUM_MAX_DIGEST]; /* the digest, as long as the type's (16 MD5, 20 SHA-1) */
} vrel_file_csum_t;

/* The data-session layer's copy of the sender block of its process-wide statistics. */
typedef void (*vrel_manifest_stats_fn)(vrel_ds_src_stats_t *dst);
/* The session services' management error code (0..57) of an engine error code. */
typedef int (*vrel_manifest_error_map_fn)(int engine_code);

/*
 * Installs the statistics hook (NULL removes it). Process-wide; its one
 * writer is the data-session layer, which installs
 * vrel_ds_stats_src_export_get once with its other hooks
 * (vrel_ds_lifecycle.h).
 */
ZV_EXPORT void vrel_manifest_set_stats_hook(vrel_manifest_stats_fn fn);

/*
 * Installs the error map (NULL removes it). Process-wide; its one writer is
 * the session services: vrel_svc_init installs mgmt_vrelerr2mgmterr and the
 * last vrel_svc_fini removes it.
 */
ZV_EXPORT void vrel_manifest_set_error_map(vrel_manifest_error_map_fn fn);

/*
 * Creates the manifest of |session| from the session and its definition:
 * the session's manifest file and name buffer, the definition's in-progress
 * suffix, manifest type and directory (a derived directory is stored back
 * into the definition), the direction, the session's source list, the
 * destination, the server flag, the UDP ports, the control connection's
 * addresses (the connection's peer, a forwarded-for address the peer
 * announced beside it), the resume policy, the inline checksum mode, the
 * remote user (a server's: the account it serves) and host, cookie, token,
 * transfer id and retry, tags and the session's version text.
 * A server without a configured directory derives it from the peer's
 * destination (receiving) or first source (sending) mapped through the
 * engine's docroot as every peer path is, and refuses (-1, nothing
 * created) a directory that lies outside it, a link on the way that leads
 * out, or a storage (URI) docroot, which needs file_manifest_path.
 * Returns file_manifest_init_ex's result; -1 for a session without a
 * definition or a refused directory.
 */
int file_manifest_init(vrel_session_t *session);

/*
 * Creates a manifest and writes its header.
 *   |file|          the manifest's file handle (out; opened here)
 *   |name|          out: a heap buffer of 2048 bytes with the file's name,
 *                   the caller's to free (NULL after a failure)
 *   |suffix|        in-progress suffix; NULL for ".zevora-inprogress", ""
 *                   for none
 *   |type|          VREL_MANIFEST_TEXT writes a manifest; any other value
 *                   does nothing and returns 0
 *   |uuid|          the session UUID (hexadecimal digits and hyphens, at
 *                   most 36 characters)
 *   |dir|           in/out: the manifest directory; when *|dir| is NULL it
 *                   is derived (the first source's directory when sending,
 *                   the destination when it is a directory or else its
 *                   parent when receiving, "." otherwise) and a heap copy is
 *                   stored in *|dir|
 *   |direction|     1 send, 2 receive
 *   |sources|, |source_count|  the source list (the Name line)
 *   |dest|          the destination (may be NULL)
 *   |server|        non-zero on the accepting side: the Client line shows
 *                   the peer, the Server line this end
 *   |local_port|, |peer_port|, |local_addr|, |peer_addr|  this end's and
 *                   the peer's port and address text (may be NULL: empty)
 *   |forwarded_for| the forwarded-for address the client announced (may be
 *                   NULL: none), a claim written on a line of its own after
 *                   the Client line ("## ForwardedFor: <address>")
 *   |resume|        resume policy (2 and 4 "SPAR-MD5", 3 "FULL-MD5", else
 *                   "NONE")
 *   |csum_type|     file checksum type (zv_csum_type_t; "NONE" for 0)
 *   |remote_user|, |remote_host|  empty when NULL
 *   |cookie|, |token|, |xfer_id|, |tags|  "NONE" when NULL; the token
 *                   written shortened (vrel_token_print)
 *   |xfer_retry|    transfer retry number
 *   |version|       version text; NULL or empty for the library's version
 * Returns 0; -1 after an error line: "Invalid session UUID for manifest
 * name", "Failed to allocate manifest file name", "Failed to derive
 * manifest path %s", "Failed to retrieve local time for file manifest",
 * "Failed to open manifest file: error=%d" (also when the file exists),
 * "Error generating manifest file header", "Failed to write manifest file
 * header, error=%d", "Unable to allocate manifest temporary buffer". After
 * a failure the file is closed and the name buffer freed.
 */
int file_manifest_init_ex(zv_file_t *file, char **name, const char *suffix, uint8_t type,
                          const char *uuid, char **dir, int direction, char *const *sources,
                          uint32_t source_count, const char *dest, int server, uint16_t local_port,
                          uint16_t peer_port, const char *local_addr, const char *peer_addr,
                          const char *forwarded_for, int resume, int csum_type,
                          const char *remote_user, const char *remote_host, const char *cookie,
                          const char *token, const char *xfer_id, uint32_t xfer_retry,
                          const char *tags, const char *version);

/*
 * Appends the line of one stopped file.
 *   |state|    1 completed, 2 failed, anything else unknown
 *   |errcode|  the file's engine error code (the failed state's name)
 *   |path|     the file's path, written in canonical form ("(Invalid)",
 *              logged "Invalid filename sent to manifest.", when it has none)
 *   |size|     the file's size (bytes); |bytes| bytes transferred (below 0: 0)
 *   |csum|     the file's checksum, or NULL
 * Returns 0 (also for a |type| other than VREL_MANIFEST_TEXT, writing
 * nothing); -1 when the file is not open; -1 when the line cannot be built
 * or its buffer allocated, and the write's error code, after which the file
 * is closed (later calls return -1 and the footer is not written).
 */
int file_manifest_act_file_ex(zv_file_t *file, uint8_t type, int state, int errcode,
                              const char *path, uint64_t size, int64_t bytes,
                              const vrel_file_csum_t *csum);

/*
 * Completes the manifest of |session|: file_manifest_fini_ex with the
 * session's manifest, the definition's suffix and type, the data-session
 * statistics (the hook; zeros without it), the end state (VREL_SESSION_FAILED
 * when the session holds an error code, else its state word), the elapsed
 * microseconds and the bytes transferred of the session's statistics.
 * The name buffer stays the session's to free. -1 without a definition.
 */
int file_manifest_fini(vrel_session_t *session);

/*
 * Writes the footer, closes the file and replaces the in-progress |suffix|
 * (NULL: the default; "" keeps the name) by ".txt". |stats| may be NULL
 * (counters 0); |end_state| VREL_SESSION_SUCCESS reads "success",
 * VREL_SESSION_TIMEOUT "timeout", anything else "failed".
 * Returns 0 (also for a |type| other than VREL_MANIFEST_TEXT, and when the
 * name does not end with the suffix: "manifest file extension %s,
 * configured extension %s)" is logged and the name kept); -1 when the file
 * is not open or the footer cannot be built; the file layer's error of the
 * write ("Failed to write manifest file header, error=%d"), the close
 * ("Unable to close manifest file, error=%d") or the rename ("failed to
 * rename manifest file to %s").
 */
int file_manifest_fini_ex(zv_file_t *file, const char *name, const char *suffix,
                          const vrel_ds_src_stats_t *stats, uint8_t type, int end_state,
                          uint64_t elapsed_usec, uint64_t bytes);

/*
 * The text form of a file checksum. With |name| (at least 10 bytes) the
 * type's name goes there: "" for none, "md5", "sha1", "" for types that
 * have no name here. With |out| (at least VREL_CSUM_TEXT_SIZE bytes) the
 * digest goes there as lowercase hexadecimal (32 digits for MD5, 40 for
 * SHA-1, empty for other types); when |out| and |name| are the same buffer
 * and the name is not empty, the result is the name, ':' and the digest.
 * |csum| NULL is the type none.
 */
void file_csum_express(char *out, char *name, const vrel_file_csum_t *csum);

ZV_END_DECLS

#endif /* VREL_MANIFEST_H */

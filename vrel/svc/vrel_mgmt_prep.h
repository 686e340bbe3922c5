/*
 * vrel_mgmt_prep.h - the builders of the outgoing management messages: INIT
 * when a session is made, SESSION when it starts, STATS, STOP, FILEERROR or
 * SKIP per file, NOTIFICATION for rate changes and for pre-transfer totals,
 * and DONE or ERROR when it ends.
 *
 * Every builder empties the record |msg|, sets its command, fills the
 * fields from the session (a value that is absent or, where so marked, 0
 * leaves its field out) and formats the text with mgmt_format_msg into
 * |buf| (|size| bytes): the fields in index order, every value with its
 * ill-formed UTF-8 replaced and its CR and LF written as '?', so that no
 * value - a peer's file name, a user string, tags - can add a field or a
 * message. In the SESSION's TAB-separated source list a TAB inside a source
 * is written as '?' as well.
 *
 * Results: the text length, or -1 when the text does not fit (logged with
 * the builder's line); the caller then sends nothing. SESSION cuts its
 * optional texts to fit instead (see prep_session_cmd).
 *
 * Units: rates go out in Kbps (bits per second / 1000, rounded down);
 * byte counts, elapsed microseconds and block numbers as decimal numbers.
 *
 * Threads: builders keep no state; a record and buffer belong to the
 * calling thread (the session's event thread).
 */
#ifndef VREL_MGMT_PREP_H
#define VREL_MGMT_PREP_H

#include <stdint.h>

#include "mgmtmess.h"
#include "vrel_manifest.h"
#include "vrel_session_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Longest source list of a SESSION message (bytes, without the terminator). */
#define VREL_MGMT_SOURCE_LIST_MAX 4095

/*
 * INIT (13) of a session being made: SessionId (the first 36 characters of
 * |uuid|), UserStr and Cookie of |def| when set, Operation and Direction.
 * Failure log: "VREL management: can't format SESSION message, exiting".
 */
int prep_init_cmd(zv_mgmt_msg_t *msg, const vrel_session_def_t *def, const char *uuid, char *buf,
                  int size);

/*
 * SESSION (11) of a starting data session: its identity, peer, rates and
 * caps, the definition's options and the source list (each source as
 * vrel_svc_source_to gives it with the root applied, TAB-joined, at most
 * VREL_MGMT_SOURCE_LIST_MAX bytes: a source that does not fit ends the list,
 * logged "Management message source list too long, truncating"). Legal
 * values may together exceed |size|: the message still goes out, with
 * optional texts cut until it fits, the longest first - the source list by
 * whole sources (logged as above), the tags (JSON) left out whole, the
 * destination, token, cookie, manifest, docroot and similar texts at a
 * character boundary (each logged "Management message field %s too long,
 * truncating"); the user string, user names, host names and transfer id
 * give way only after all of those. Returns 0 and builds nothing for a
 * session that is not a data session. Failure log: "VREL management:
 * can't format SESSION message" (only when even the cut message cannot
 * fit, as for a |size| below its fixed fields).
 */
int prep_session_cmd(zv_mgmt_msg_t *msg, vrel_session_t *session, char *buf, int size);

/*
 * A per-file message: |command| STATS (4), STOP (5), FILEERROR (10) or SKIP
 * (19), about |file_path| (the path as the storage layer resolves it for
 * the session), |size| bytes, argument index |arg_index| and 20-byte
 * |file_id| (both written only when |arg_index| is not 0), |written| bytes,
 * |bytes_contiguous| (STATS), |start_byte| and |end_byte| (STATS and STOP,
 * each when not 0), |file_checksum| (STOP, when given and of a known type),
 * |error_code| (an engine code: FILEERROR's Code, and its Description -
 * |error_text| or the engine's text - when the code maps to something other
 * than 0). Failure log: "VREL management: can't format STATS message".
 */
int prep_stats(int command, zv_mgmt_msg_t *msg, vrel_session_t *session, const char *file_path,
               uint64_t size, uint64_t arg_index, const unsigned char *file_id, uint64_t written,
               uint64_t bytes_contiguous, uint64_t start_byte, uint64_t end_byte,
               const vrel_file_csum_t *file_checksum, int error_code, const char *error_text,
               char *buf, int buf_size);

/*
 * DONE (8) or ERROR (6) when a session ends: its counters, the sender's
 * fifteen data-session counters (the session's own on a sender, the peer's
 * on a receiver), the manifest file; ERROR adds Code (the management code of
 * the session's error, 27 without one) and Description (the error message,
 * else the engine's text of its code, else "One or more files failed").
 * Failure log: "VREL management: can't format DONE message".
 */
int prep_done_cmd(int command, zv_mgmt_msg_t *msg, vrel_session_t *session, char *buf, int size);

/*
 * NOTIFICATION (12) about the rates: Rate, MinRate, Adaptive, SessionId,
 * UserStr, BWMeasurement, BWInfo, PMTU, Priority. Failure log: "VREL
 * management: can't format NOTIFICATION message".
 */
int prep_notif_cmd(zv_mgmt_msg_t *msg, vrel_session_t *session, char *buf, int size);

/*
 * NOTIFICATION (12) about the pre-transfer totals: the rate fields and,
 * when the definition's pre-calculation setting is 2, the counts of files,
 * directories, special files, failures, bytes and excluded entries, each
 * when not 0. Failure log as prep_notif_cmd's.
 */
int prep_notif_precalc_cmd(zv_mgmt_msg_t *msg, vrel_session_t *session, char *buf, int size);

/*
 * Writes the 20-byte |file_id| as 44 characters: five groups of 8 lower-case
 * hexadecimal digits joined by '-', taking the bytes from the last to the
 * first, into |out| (|size| bytes, cut when smaller than 45). Returns 44.
 */
ZV_EXPORT int vrel_mgmt_file_id_text(char *out, size_t size, const unsigned char *file_id);

ZV_END_DECLS

#endif /* VREL_MGMT_PREP_H */

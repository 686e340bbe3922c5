/*
 * vrel_srclist.h - source lists: the client's source paths and the packing
 * of a file list into chunks of session TLVs.
 *
 * A client reads a long list of sources from a stream (a file list with
 * one path per line, or a file-pair list with a source and a destination
 * line per file) and sends it in chunks: each chunk is a run of TLVs of
 * type 66, one per path, closed by TLV 115 whose byte is 1 when no paths
 * follow. This module holds the chunk filler, the source-path form and the
 * URI path reader that the chunk builder of the session definition
 * (build_pathchunk) needs, and the two ends' source lists: the client's
 * first chunk or list of path arguments (zv_build_client_sourcelist) and
 * the server's receiving arrays (zv_build_server_sourcelist). The
 * argument-vector helpers of command-line front ends are in vrel_cmdline.h.
 *
 * Counting: a chunk counts the paths it sends, that is its TLVs 66: one
 * per file of a plain list or of a pair list of mode 1, two per file in
 * pair mode 2. A token piece's path budget counts the same way (its file
 * count, doubled in pair mode 2). The source-list record holds every path
 * read, two per file in both pair modes.
 *
 * Path texts and path arrays come from the engine's memory hooks
 * (vrel_mem.h). Nothing here keeps state; a list belongs to one thread.
 */
#ifndef VREL_SRCLIST_H
#define VREL_SRCLIST_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vrel_session_def.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;

/* Longest source path (bytes with the terminator). */
#define VREL_SRC_PATH_MAX 2048
/* Bytes kept for the closing TLV 115 of a chunk. */
#define VREL_SRCLIST_CLOSE_ROOM 3

/* Entries of each of the server's two receiving arrays (6,549 paths and the terminator). */
#define VREL_SERVER_SOURCELIST_ENTRIES 6550
/* Room of a source chunk (bytes, the closing TLV included). */
#define VREL_SRCLIST_CHUNK_SPACE 32763
/* Path budget of a first chunk without a token: what a receiving list holds. */
#define VREL_SRCLIST_FIRST_CHUNK_PATHS 6549
/* Size of the head-token buffer of a chunked token (bytes). */
#define VREL_SRCLIST_HEAD_TOKEN_SIZE 2048

/* Session TLV types of a chunk. */
#define VREL_TLV_SOURCE_PATH 66
#define VREL_TLV_LIST_END 115

/*
 * The client's source list of |session|'s definition.
 *  - Without a file-list stream (the definition's |srclist_stream|): each of
 *    the |count| path arguments |paths| becomes a source path
 *    (create_client_sourcepath with the definition's source prefix,
 *    |strip_host| and "sending" for direction 1), appended to the current
 *    path-chunk slot.
 *  - With a stream: the first chunk is packed into the definition's packed
 *    TLV buffer (|addpath_buf|, |addpath_len|, |addpath_paths|, state 2) and
 *    its paths into the current slot; the list is marked chunked. A chunked
 *    transfer token (a master, an access-key master; not a token covering
 *    the single file of a plain upload list) is split: the session takes
 *    the head token, the split and piece 0 as its subchunk token, and the
 *    chunk carries exactly that piece's paths. Without one the chunk takes
 *    what the open-session request leaves of 32,763 bytes, and at most
 *    6,549 paths (what a receiving server's list holds; the rest follows in
 *    AddPath chunks).
 * |strip_host| is also stored in the definition for later chunks.
 * Returns 0, or an engine code, each logged with its message:
 *   62 no sources at all (and neither keep-alive nor test-login) on a
 *   sending or receiving session; 97 a path argument that gives no source
 *   path or cannot be stored; 99 no memory for the token buffers; 100 the
 *   master token cannot be split; 101 its first piece cannot be taken; 102
 *   a piece of 16,386 paths or more; 103 the list cannot be read; 104 an
 *   empty list; 105 token and list do not match; 119 a pair's destination
 *   is a URI; 29 without a definition.
 */
ZV_EXPORT int zv_build_client_sourcelist(struct vrel_session *session, char *const *paths,
                                         int count, uint32_t strip_host);

/*
 * Gives both path-chunk slots of the server's definition |def| a zeroed
 * array of 6,550 entries (engine allocation); a slot that already has an
 * array keeps it. Returns 0; -1 when an array cannot be allocated (neither
 * slot changes then) or |def| is NULL.
 */
ZV_EXPORT int zv_build_server_sourcelist(vrel_session_def_t *def);

/*
 * Appends the owned |path| to |list| (growing its NULL-terminated array
 * through the engine's hooks when |capacity| is reached) and counts it.
 * Returns 0; ENOMEM (|path| then stays the caller's); EINVAL for NULL.
 */
ZV_EXPORT int vrel_pathchunk_append(vrel_pathchunk_t *list, char *path);

/* Frees the paths and the array of |list| and zeroes it (state empty). NULL is ignored. */
ZV_EXPORT void vrel_pathchunk_clear(vrel_pathchunk_t *list);

/*
 * A new source path (engine allocation; free with vrel_mem_free) for |path|:
 *  - below a non-empty |prefix|: a URI prefix joins the path as a URI path
 *    (refused with "Illegal src_prefix in URI" when |sending| and the engine
 *    has a docroot; "error appending uri src-prefix, error %d"); a plain
 *    prefix (at most 2045 characters: "source prefix %.*s... too long")
 *    loses its trailing '/' and '\', gets one '/', and the path follows
 *    without its leading '/' and '\' (at most 2047 characters in all:
 *    "source path %.*s... too long");
 *  - with |strip_host| and a ':' in the text: the part after the first ':'
 *    (after "]:" for a bracketed IPv6 host), in canonical form;
 *  - otherwise a URI keeps its scheme with the canonical form of the rest,
 *    any other text is put in canonical form.
 * NULL after an error line.
 */
char *create_client_sourcepath(const char *path, const char *prefix, uint32_t strip_host,
                               int sending);

/*
 * The percent-decoded local path of the URI |uri| into |out| (|size|
 * bytes). Returns 0; 22 (EINVAL) with "Illegal path. File names cannot
 * contain '/' characters" when a decoded segment holds '/'; the URI layer's
 * error; EBUFFER when the path does not fit.
 */
int read_uri_path_as_unix(const char *uri, char *out, size_t size);

/*
 * Fills one chunk from the list stream |*stream| (closed and cleared at its
 * end):
 *   |pending_prefix| byte 0 a length, then bytes put before the next line
 *   |prefix|, |strip_host|, |sending|: as create_client_sourcepath
 *   |type|           list data type; only 1 (text lines) is supported
 *   |buf|, |space|   where the TLVs go (NULL: only count and collect) and
 *                    the bytes they may take, the closing TLV 115 included
 *   |pending|, |pending2|  a path (and its pair) that did not fit the
 *                    previous chunk; taken first, set when one does not fit
 *   |list_end|       set when the stream is used up (or |force_complete|)
 *   |count|          paths packed: TLVs 66 written (out)
 *   |max_paths|      most paths of this chunk, counted as |count|
 *   |list|           where the paths go (NULL: they are freed)
 *   |pair_mode|      0 plain, 1 pairs sending the second path, 2 both
 *   |last_piece|     the chunk must hold exactly |max_paths| paths
 *   |convert_uris|   replace URI sources by their local path
 * Returns the bytes used including TLV 115; -1 for a read or internal error
 * ("Internal error: NULL file pointer", "Internal error: input file read
 * error", "Internal error: unsupported data stream type %x", "Internal
 * error: error creating source path", ...); -2 when a last token piece and
 * the paths packed differ ("Internal error: token/path chunk don't match,
 * token_paths %d, actual paths %d, buffer space used %d bytes"); -3 for a
 * pair whose destination is a URI. Never a partial chunk on failure.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_detail {
int _load_buf_from_stream(FILE **stream, uint8_t *pending_prefix, const char *prefix, uint8_t type,
                          uint8_t *buf, uint32_t space, char **pending, char **pending2,
                          uint8_t *list_end, uint32_t strip_host, uint32_t *count,
                          uint32_t max_paths, vrel_pathchunk_t *list, uint8_t pair_mode,
                          int last_piece, int force_complete, int convert_uris, int sending);
} // namespace vrel_detail
ZV_BEGIN_DECLS
#endif

ZV_END_DECLS

#endif /* VREL_SRCLIST_H */

/*
 * vrel_token.h - the session's side of transfer tokens: the path set a
 * token covers, building a chunked token for a transfer, validating a token
 * against a transfer's paths at admission, and an open token validator for
 * sessions whose paths arrive later.
 *
 * The token format, its encryption and its chunk records belong to the
 * token layer (authtoken.h, authtoken_chunked.h); the docroot mapping of
 * paths and the approval of single tokens to the option sets
 * (parse_config_options_docroot.h, uac_token_approval.h).
 *
 * Path set: a NULL-terminated array of text pointers at the start of a
 * caller's buffer, the texts following the array in the same buffer.
 * Working buffers start at 131,072 bytes and are doubled while a build
 * reports EBUFFER.
 *
 * Flags word of the calls below:
 *   0x1, 0x2, 0x4, 0x8  shape the path set (vrel_zv_build_path_set)
 *   0x1, 0x10, 0x20     the token action: with 0x20, 4 (sync-bidi) when
 *                       0x10 is set too, else 2 (sync-pull); without 0x20,
 *                       3 (sync-push) with 0x10, else 0 (download) with
 *                       0x1, else 1 (upload)
 *   0x40                an access-key token (building)
 *
 * Failures leave a one-line reason in the caller's 256-byte buffer and
 * return 22 for a token that does not cover the transfer or is malformed,
 * 12 for memory, or the failing service's code. Reasons never hold a key;
 * token texts in log lines and manifests go through vrel_token_print.
 *
 * A validator belongs to one session and is used by the thread that drives
 * it; no lock.
 */
#ifndef VREL_TOKEN_H
#define VREL_TOKEN_H

#include <stddef.h>
#include <stdint.h>

#include "authtoken_chunked.h"
#include "parse_config_options_docroot.h"
#include "parse_config_options_user.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Flags word. */
#define VREL_TOKEN_F_PATHS 0x1u /* the set holds the paths themselves */
#define VREL_TOKEN_F_PAIRS 0x2u /* file pairs / join the paths to the base */
#define VREL_TOKEN_F_BOTH 0x4u  /* with 0x1|0x2: every path, not only the sources */
#define VREL_TOKEN_F_ALL 0x8u   /* with 0x2 alone: every path joined to the base */
#define VREL_TOKEN_F_SYNC_PUSH 0x10u
#define VREL_TOKEN_F_SYNC 0x20u
#define VREL_TOKEN_F_ACCESS_KEY 0x40u

/* Size of the reason buffers (bytes). */
#define VREL_TOKEN_REASON_SIZE 256
/* First size of a path-set buffer (bytes). */
#define VREL_TOKEN_PATHSET_SIZE 131072
/* Longest path of a set (bytes with the terminator). */
#define VREL_TOKEN_PATH_MAX 2048

struct memory_heap;
struct vrel_token_item;

/* An open token validator (in an arena of its own). */
typedef struct vrel_token_validator {
    authtoken_dechunker_t *dechunker;  /* the opened head; NULL until dechunking started */
    struct memory_heap *heap;          /* the arena holding the validator and its lists */
    struct vrel_token_item *unmatched; /* subchunk tokens not matched yet (copies) */
    struct vrel_token_item *roots;     /* paths already matched, newest first (copies) */
} vrel_token_validator_t;

/* One entry of a validator's lists. */
typedef struct vrel_token_item {
    char *text;
    struct vrel_token_item *next;
} vrel_token_item_t;

/*
 * Builds a path set of |paths| (|count| entries) into |buf| (|size| bytes):
 *  - flag 0x1: the paths themselves, copied: all of them, or, when bits 0x2
 *    and 0x4 read 0x2 (file pairs), every second one from the first (the
 *    sources); |*out_count| is |count| divided by that step;
 *  - 0x1 clear and 0x2 set: |base| joined to each path (zv_path_append,
 *    2048 bytes): with 0x8 every path, without it every second one from the
 *    second (the destinations of pairs);
 *  - neither: one entry, |base| itself (not copied).
 * Returns 0; EBUFFER when the array or a text does not fit (|*err| "source
 * list overflow"); EINVAL for a path that cannot be joined or a missing
 * argument (|*err| "invalid source list"). |*err| (may be NULL) is only set
 * while it is still NULL; it points at a constant text.
 */
ZV_EXPORT int vrel_zv_build_path_set(char *buf, size_t size, const char *const *paths,
                                     const char *base, uint32_t count, uint32_t *out_count,
                                     uint32_t flags, const char **err);

/*
 * Builds a chunked master token for the transfer of |paths| (|count|) with
 * |base| and |flags|: the path set (buffer doubled as needed), mapped
 * through the docroots |docroots| (may be NULL), a builder for |user| and
 * the action with the token settings of |uos| (the access-key kind with
 * 0x40), the set added as file pairs when it holds both members of each
 * pair (0x1|0x2|0x4: the sources sealed), else as single files, with the
 * per-chunk byte |budgets| (may be NULL), and finalized into |*token| (a
 * heap text the caller frees).
 * Returns 0; 12 without memory ("internal error - unable to allocate token
 * path buffer"); 22 for a NULL |uos|, |token| or |reason|; else the failing
 * step's code with |reason| "unable to build path set - %s", "invalid paths
 * for token - one or more paths are too large", "invalid paths for token -
 * outside allowed area?", "Internal error - unable to start token
 * generation", "internal error - unable to assemble token" or "internal
 * error - unable to finalize token".
 */
ZV_EXPORT int vrel_build_token(const char *const *paths, uint32_t count, const char *base,
                               uint32_t flags, const size_t *budgets,
                               zv_uac_docroot_option_set_t *docroots,
                               const zv_uac_user_option_set_t *uos, char **token, const char *user,
                               char *reason);

/*
 * 0 when |token| covers the transfer of |paths| (|count|) with |base| and
 * |flags| for |user| under the token settings of |uos| and the docroots
 * |docroots| (may be NULL). Single tokens are approved for the mapped set;
 * a chunked master must hold exactly the transfer's paths, chunk by chunk;
 * a head (kinds 3 and 6) is opened into |validator|, which must be given;
 * a subchunk is checked against the head |validator| holds, which must be
 * given too: without one it is refused ("internal error - no token
 * dechunker handle supplied", 22), never dereferenced. A master's check
 * leaves |validator| without a dechunking handle (it is stopped once the
 * chunks are checked).
 * Returns 0, or 22 / 12 / the failing service's code with |reason|.
 */
ZV_EXPORT int vrel_validate_token(const char *const *paths, uint32_t count, const char *base,
                                  uint32_t flags, zv_uac_docroot_option_set_t *docroots,
                                  const zv_uac_user_option_set_t *uos, const char *token,
                                  const char *user, vrel_token_validator_t *validator,
                                  char *reason);

/*
 * Opens a validator for the chunked master |token| of |user|: its head is
 * opened with the token settings of |uos| for the action of a server that
 * sends (|sending| non-zero: download) or receives (upload), and every
 * chunk's subchunk token is kept as not yet matched. Stores it at |*out|.
 * Returns 0; 12 when the arena or the validator cannot be made; the code of
 * the failing step (|*out| NULL), with the reason in |reason| (256 bytes,
 * may be NULL). Close it with vrel_close_token_validator.
 */
ZV_EXPORT int vrel_open_token_validator(int sending, const zv_uac_user_option_set_t *uos,
                                        const char *token, const char *user,
                                        vrel_token_validator_t **out, char *reason);

/*
 * Stops dechunking, releases the arena (the validator with it) and clears
 * |*validator|. Returns the stop's result when non-zero, else the
 * release's; 0 for NULL.
 */
ZV_EXPORT int vrel_close_token_validator(vrel_token_validator_t **validator);

/*
 * Checks |path| against |validator|: 0 when it lies at or below a path
 * already matched, or when one of the unmatched subchunk tokens covers it
 * or one of its parent folders (which then becomes a matched root and the
 * subchunk is used up); 2 when nothing covers it; 22 when it cannot be made
 * canonical ("vrel_token_validate_path: Unable to canonicalize path (%s)")
 * or an argument is NULL; 12 without memory.
 */
ZV_EXPORT int vrel_token_validate_path(vrel_token_validator_t *validator, const char *path);

/*
 * A short form of the credential |token| for log lines and the manifest in
 * |dest| (|size| bytes): "-" for a missing or empty one; "Basic ..." or
 * "Bearer ..." for a text that begins with that kind (in any case), none of
 * its secret shown; else its first 8 characters (16 at debug level 1, 32
 * above; at most |size| - 4) followed by "..." when it is longer. Returns
 * |dest|; NULL when |size| is 0; |dest| unchanged when it is NULL.
 */
ZV_EXPORT char *vrel_token_print(const char *token, char *dest, size_t size);

ZV_END_DECLS

#endif /* VREL_TOKEN_H */

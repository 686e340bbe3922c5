/*
 * authtoken_chunked.h - chunked transfer tokens: masters, heads and
 * subchunks, and their access-key twins.
 *
 * A master token is an encrypted head (identity, action, expiry, file root,
 * creation time) followed by 18-byte chunk records; each record seals the
 * SHA-1 of one batch of paths under a chunk key that only the head reveals.
 * Before a transfer the master is split into its head token ("ATC1_..." or
 * "ATD1_...") and one 34-character subchunk token ("ZVC1_..._1CVZ") per
 * batch, so that a node can verify each batch of paths as it arrives.
 *
 * Texts:
 *   master   "AT" M|B <2-4> "_" <3-char head length> <head> <records> "_" <2-4> M|B "TA"
 *   head     "AT" C|D <1-2> "_" <head> "_" <1-2> C|D "TA"
 *   subchunk "ZVC1_" <24 characters> "_1CVZ"
 *
 * Errors: 0, EINVAL (22), ENOMEM (12), EBUFFER (0x7005), ERANGE (34) past
 * the last chunk, EINTERNAL1 (0x7013) when no UUID can be made. Pass phrases
 * and keys are never logged.
 *
 * One builder, split result or dechunking handle must be used by one thread
 * at a time; different objects may be used on different threads.
 */
#ifndef AUTHTOKEN_CHUNKED_H
#define AUTHTOKEN_CHUNKED_H

#include <stddef.h>
#include <stdint.h>

#include "authtoken.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Most file sets one chunk record seals. */
#define AUTHTOKEN_CHUNK_MAX_SETS 65534
/* Bytes of one chunk record and characters of a subchunk token. */
#define AUTHTOKEN_CHUNK_RECORD_SIZE 18
#define AUTHTOKEN_SUBCHUNK_LEN 34
/* Most characters of a head text; size of a builder's head field. */
#define AUTHTOKEN_HEAD_TEXT_MAX 2045
#define AUTHTOKEN_HEAD_FIELD_SIZE 2048
/* Most bytes the hashed members of one file set may take, NULs included. */
#define AUTHTOKEN_SET_HASHED_MAX 4096

/* A master token under construction. */
typedef struct authtoken_chunked_token {
    uint8_t chunk_key[32];                /* key sealing the chunk records */
    int key_size;                         /* head key bytes (16, 24, 32), or -1: RSA-sealed head */
    uint64_t sets_added;                  /* file sets added over all chunks */
    int action;                           /* authtoken_action_t */
    uint64_t record_count;                /* chunk records made */
    uint64_t record_capacity;             /* chunk records |records| has room for */
    uint8_t access_key;                   /* 1 for the access-key kind (letters B, D) */
    char head[AUTHTOKEN_HEAD_FIELD_SIZE]; /* 3-character length prefix and head text */
    uint8_t *records;                     /* record_count records of 18 bytes */
} authtoken_chunked_token_t;

/* A master token split into its chunk records. */
typedef struct authtoken_split {
    uint64_t chunk_count; /* number of chunk records */
    int star;             /* always 0: there is no star test mode */
    uint8_t *records;     /* chunk_count records of 18 bytes */
} authtoken_split_t;

/* An opened head, checking subchunks. */
typedef struct authtoken_dechunker {
    char file_root[2048];  /* root joined to checked paths; empty when the caller gave one */
    uint8_t chunk_key[32]; /* key opening the chunk records */
    char result[256];      /* "No chunks processed", "Approved" or the last failure */
} authtoken_dechunker_t;

/*
 * Starts a master token for |user| (with |realm|, may be NULL or empty),
 * |user_value| (low 24 bits kept), |lifetime| seconds, |action| (0 to 4) and
 * |file_root| (NULL for none), and stores a new builder at |*out|.
 * |key_size| 16, 24 or 32: |key| is the pass phrase, and the head is sealed
 * with AES-128, AES-192 or AES-256-ECB under the pass phrase's derived key
 * of that many bytes (the chunk records stay AES-128 under the chunk key).
 * |key_size| -1: |key| is a PEM RSA public key, the key text itself when it
 * begins "----", else the path of a PEM file; the head is then sealed with
 * RSA and a random key text.
 * |access_key| 1 makes the access-key kind.
 * Returns 0; EINVAL for a NULL |user| ("Token creation:  No user name
 * supplied"), a NULL |key| ("Token creation:  No encryption key supplied"),
 * a NULL |out|, another key size, an action outside 0 to 4, an expiry past
 * 2106, a key that does not parse, or an encryption failure; ENOMEM;
 * EBUFFER when the head text passes 2045 characters; EINTERNAL1 when no
 * UUID can be made; a file error of the PEM file. On failure |*out| is NULL.
 */
ZV_EXPORT int authtoken_start_chunked_token_ex(const char *user, int key_size, const char *key,
                                               const char *realm, uint32_t user_value,
                                               uint64_t lifetime, int action, int access_key,
                                               const char *file_root,
                                               authtoken_chunked_token_t **out);

/* The ordinary kind with a pass phrase (key size 16). */
ZV_EXPORT int authtoken_start_chunked_token(const char *user, const char *pass_phrase,
                                            const char *realm, uint32_t user_value,
                                            uint64_t lifetime, int action, const char *file_root,
                                            authtoken_chunked_token_t **out);

/*
 * Adds |count| file sets (-1: until a NULL entry where a set would begin) of
 * |set_size| consecutive path pointers from |paths| to |builder|, in new
 * chunks. Bit i of |hash_mask| selects the set members whose rooted
 * canonical form (plus NUL) is sealed; bit i of |size_mask| those charged
 * against the budget, each costing its rooted canonical length plus
 * |overhead| plus 1. |budgets| is a 0-terminated array of byte budgets, one
 * per chunk, the last one repeating (NULL or a leading 0: no budget). A chunk
 * closes when the next set would pass its budget or it holds 65,534 sets.
 * Returns 0; EINVAL for a NULL |builder| or |paths| ("Token chunk creation:
 * Null file pointer.  No chunk added"), a |set_size| below 1 or above 32, a
 * NULL member inside a set, a path that cannot be made canonical, hashed
 * members of one set passing 4096 bytes, or a set charged more than a whole
 * budget; ENOMEM. On failure the builder is as it was before the call.
 */
ZV_EXPORT int authtoken_add_to_chunked_token_ex(authtoken_chunked_token_t *builder,
                                                const char *const *paths, int64_t count,
                                                const size_t *budgets, int set_size,
                                                uint32_t hash_mask, uint32_t size_mask,
                                                size_t overhead);

/* Adds single files (set size 1, both masks 1, overhead 4). */
ZV_EXPORT int authtoken_add_to_chunked_token(authtoken_chunked_token_t *builder,
                                             const char *const *paths, int64_t count,
                                             const size_t *budgets);

/*
 * Writes the master token text of |*builder| into a heap text at |*out|
 * (the caller frees it with free()). The builder is freed and |*builder|
 * cleared in every case. Returns 0; EINVAL for NULL arguments; ENOMEM;
 * EBUFFER when the text cannot be assembled. On failure |*out| is NULL.
 */
ZV_EXPORT int authtoken_finalize_chunked_token(authtoken_chunked_token_t **builder, char **out);

/* Frees |*builder| (NULL is ignored) and clears the pointer. */
ZV_EXPORT void authtoken_release_chunked_token(authtoken_chunked_token_t **builder);

/*
 * Splits |master| into its head token, written into |head| (|head_size|
 * bytes), and a split result stored at |*out| (freed with
 * authtoken_stop_splitting_token). Returns 0; EINVAL for a malformed master
 * or a NULL argument; EBUFFER when the head does not fit |head|; ENOMEM.
 */
ZV_EXPORT int authtoken_start_token_split(const char *master, char *head, size_t head_size,
                                          authtoken_split_t **out);

/*
 * Gives chunk |i| of |split|: its file count at |*file_count| (may be NULL)
 * and, when |out| is not NULL, its subchunk token text in |out| (|out_size|
 * bytes). Returns 0; ERANGE when |i| is not below the chunk count; EBUFFER
 * when the text does not fit; EINVAL for a NULL |split|.
 */
ZV_EXPORT int authtoken_get_chunked_token_piece(const authtoken_split_t *split, uint64_t i,
                                                int *file_count, char *out, size_t out_size);

/* Frees |*split| (NULL is ignored) and clears the pointer. */
ZV_EXPORT void authtoken_stop_splitting_token(authtoken_split_t **split);

/*
 * Rebuilds the master text from the head token |head| and the NULL-
 * terminated |subchunks| (may be NULL) into |out| (|out_size| bytes). A head
 * of version 2 gives a master of version 4; an access-key head gives letter
 * B. |star| non-zero writes the placeholder envelope "ATM?_" ... "*_?MTA"
 * unchanged by version or kind.
 * Returns 0; the identification error of the head (EINVAL) or EINVAL when
 * it is no head, or a subchunk is malformed; EBUFFER when |out| is too small.
 */
ZV_EXPORT int authtoken_unsplit_token(const char *head, const char *const *subchunks, char *out,
                                      size_t out_size, int star);

/*
 * Opens the head token |token| for |user| (with |realm|), |user_value| (low
 * 24 bits compared), the caller's |action| and |file_root| (NULL: take the
 * head's root), and stores a new dechunking handle at |*holder| (the first
 * field of the caller's holder record). The head must serve the action (a
 * sync-pull head serves a download, a sync-push head an upload, a sync-bidi
 * head every action) and must not have expired. The head's key size is not
 * written in it: the sizes 16, 24 and 32 are tried in turn, and a head none
 * of them opens is refused as a key mismatch. A |key_file| given in place
 * of a pass phrase cannot open a head: without a |pass_phrase| the head is
 * refused.
 * Returns 0; otherwise an error (EINVAL, ENOMEM or a key error) with the
 * reason in |reason| (256 bytes, may be NULL), logged at LOG as
 * "(token authentication) <reason> (rc=<code> <name>)"; |*holder| is then
 * unchanged.
 */
ZV_EXPORT int authtoken_start_dechunking_token(const char *user, const char *pass_phrase,
                                               const char *key_file, const char *realm,
                                               uint32_t user_value, int action,
                                               const char *file_root, const char *token,
                                               authtoken_dechunker_t **holder, char *reason);

/*
 * Checks that the subchunk token |subchunk| seals exactly the first paths of
 * |paths| (as many as the subchunk holds, in order): each joined to the
 * handle's file root when that is non-empty, made rooted and canonical. The
 * subchunk's file count goes to |*file_count| (may be NULL). Unless
 * |path_count| is -1 it must equal the subchunk's file count. The handle's
 * result text receives "Approved" or the failure.
 * Returns 0 when they match; EINVAL otherwise (also for a NULL |handle|);
 * another code when a cipher or digest step fails.
 */
ZV_EXPORT int authtoken_dechunker_check_path_set(authtoken_dechunker_t *handle,
                                                 const char *subchunk, int *file_count,
                                                 const char *const *paths, int path_count);

/*
 * Points |*text| at the handle's last result text (owned by the handle).
 * Returns 0; EINVAL for a NULL argument.
 */
ZV_EXPORT int authtoken_dechunker_describe_last_failure(const authtoken_dechunker_t *handle,
                                                        const char **text);

/* Frees the handle at |*holder| and clears it. Returns 0; EINVAL for NULL. */
ZV_EXPORT int authtoken_stop_dechunking_token(authtoken_dechunker_t **holder);

ZV_END_DECLS

#endif /* AUTHTOKEN_CHUNKED_H */

/*
 * authtoken.h - transfer tokens: the text envelope, token kinds, key
 * derivation with its cache, single tokens (kind letter V), old multi-chunk
 * tokens (kind letter M, versions 4 to 7) and token identification.
 *
 * A transfer token lets an issuing application authorise one user of a node
 * to move a named set of files in one direction until an expiry time. Its
 * body is encrypted with AES under a key derived (PBKDF2-HMAC-SHA1) from a
 * pass phrase that issuer and node share. Every token but the subchunk kind
 * reads "AT" <letter> <digit> "_" <body> "_" <digit> <letter> "TA"; the body
 * is unpadded base64url. The chunked family (masters, heads, subchunks) lives
 * in authtoken_chunked.h on the same primitives.
 *
 * Common arguments: texts are NUL-terminated; a key size is the number of key
 * bytes (16, 24 or 32; AES-128 uses the first 16); a hash type selects the
 * file-list encoding (1 SHA-1 check value, 2 MD5 check value, 4 compressed or
 * plain list; 3 and anything else cannot be used); |realm| may be NULL or
 * empty, otherwise the identity is "<realm>:<user>"; the user value is the
 * node's 32-bit value for the user.
 *
 * Pass phrases and derived keys are never written to the log. Token texts
 * in log lines are shortened to their first and last 15 characters.
 *
 * There is no "star" test mode in this library: texts such as "*" are
 * ordinary malformed tokens.
 *
 * Thread safety: any thread may call any function; the key cache is the only
 * shared state and has its own lock. authtoken_override_time is a test hook.
 */
#ifndef AUTHTOKEN_H
#define AUTHTOKEN_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Token kinds, as authtoken_identify reports them. */
typedef enum authtoken_kind {
    AUTHTOKEN_KIND_UNRECOGNIZED = 0, /* not a token */
    AUTHTOKEN_KIND_SINGLE = 1,       /* "ATV", versions 4 to 7 */
    AUTHTOKEN_KIND_MASTER = 2,       /* "ATM", versions 2 to 4 */
    AUTHTOKEN_KIND_HEAD = 3,         /* "ATC", versions 1 and 2 */
    AUTHTOKEN_KIND_SUBCHUNK = 4,     /* "ZVC1_", 34 characters */
    AUTHTOKEN_KIND_AK_MASTER = 5,    /* "ATB", versions 2 to 4 */
    AUTHTOKEN_KIND_AK_HEAD = 6       /* "ATD", versions 1 and 2 */
} authtoken_kind_t;

/* Transfer directions a token grants. */
typedef enum authtoken_action {
    AUTHTOKEN_ACTION_DOWNLOAD = 0,
    AUTHTOKEN_ACTION_UPLOAD = 1,
    AUTHTOKEN_ACTION_SYNC_PULL = 2,
    AUTHTOKEN_ACTION_SYNC_PUSH = 3,
    AUTHTOKEN_ACTION_SYNC_BIDI = 4
} authtoken_action_t;

/* File-list encodings (hash types) of single tokens. */
#define AUTHTOKEN_HASH_SHA1 1 /* 4-byte SHA-1 check value, token version 7 */
#define AUTHTOKEN_HASH_MD5 2  /* 4-byte MD5 check value, token version 6 */
#define AUTHTOKEN_HASH_LIST 4 /* compressed (version 4) or plain (version 5) list */

/* Size of reason texts (bytes, terminator included). */
#define AUTHTOKEN_REASON_SIZE 256

/* Values of the |form| field of authtoken_info_t. */
#define AUTHTOKEN_INFO_SHORT 304
#define AUTHTOKEN_INFO_LONG 4704

/*
 * Identification record. The caller sets |form|; a short-form caller may
 * provide only the first AUTHTOKEN_INFO_SHORT bytes (up to |file_count|).
 */
typedef struct authtoken_info {
    uint64_t form;                /* AUTHTOKEN_INFO_SHORT or AUTHTOKEN_INFO_LONG (input) */
    int kind;                     /* authtoken_kind_t */
    char reason[256];             /* why the token was refused; untouched when accepted */
    const char *encoding_name;    /* file-list encoding name ("SHA1" for chunked kinds) */
    const char *compression_name; /* compression name ("N/A" for chunked kinds) */
    int chunked;                  /* 1 for kinds 2 to 6, 0 for a single token */
    int chunk_count;              /* master: chunks; subchunk: 1; otherwise 0 */
    int file_count;               /* master: files over all chunks; subchunk: its files; else 0 */
    /* Long form only from here on. */
    const char *pass_phrase;  /* input: pass phrase that opens the head */
    char user_name[1024];     /* identity sealed in the head */
    uint32_t user_value;      /* the head's 24-bit user value */
    int64_t expiry;           /* expiry, seconds since 1970 */
    int action;               /* authtoken_action_t */
    char file_root[2048];     /* source root the token's paths are relative to */
    char chunk_key_text[256]; /* text the chunk key is derived from */
    uint64_t extra_length;    /* bytes in |extra_data| */
    uint8_t extra_data[1024]; /* head bytes after the file root */
    uint8_t reserved[8];      /* keeps the record at AUTHTOKEN_INFO_LONG bytes */
} authtoken_info_t;

/* One slot of the key cache. */
typedef struct authtoken_key_cache_entry {
    char pass_phrase[256]; /* pass phrase text (at most 255 characters) */
    uint8_t key[32];       /* key derived from it */
    int stamp;             /* last-use stamp; the smallest is replaced first */
} authtoken_key_cache_entry_t;

/* Key cache statistics: look-ups answered from the cache, derivations. */
extern uint64_t g_key_cache_hits;
extern uint64_t g_key_cache_misses;
/* Cache hits whose key differed from a fresh derivation (with g_test_key_cache). */
extern uint64_t g_key_cache_failures;
/* Non-zero: every cache hit is checked against a fresh derivation. */
extern int g_test_key_cache;

/* Path-buffer limits: slots (one kept for the end of the list) and bytes. */
#define AUTHTOKEN_PATH_SLOTS 16384
#define AUTHTOKEN_PATH_TEXT_SIZE (128 * 1024)
#define AUTHTOKEN_TOKEN_TEXT_SIZE (128 * 1024)

/* Paths collected for authtoken_generate_token_static. */
typedef struct authtoken_path_buffer {
    uint64_t path_count;                   /* paths pushed */
    uint64_t text_used;                    /* bytes of |text| used */
    char *paths[AUTHTOKEN_PATH_SLOTS];     /* pushed paths, NULL after the last */
    char text[AUTHTOKEN_PATH_TEXT_SIZE];   /* the paths' texts */
    char token[AUTHTOKEN_TOKEN_TEXT_SIZE]; /* resulting token text, or "!" */
} authtoken_path_buffer_t;

/* An opened old multi-chunk token, collecting paths. */
typedef struct authtoken_multi_handle {
    int first_capacity; /* block capacity of the first chunk, bytes (-1 unlimited) */
    int first_count;    /* paths in the first chunk (below 1: all) */
    int later_capacity; /* block capacity of later chunks, bytes (-1 unlimited) */
    int later_count;    /* paths in each later chunk (below 1: all) */
    uint8_t *buffer;    /* compiled paths added so far */
    size_t buffer_size; /* bytes of |buffer| */
    size_t fill;        /* bytes of |buffer| used */
    int paths_added;    /* paths compiled into |buffer| */
} authtoken_multi_handle_t;

/*
 * Makes a single token (V) or an old multi-chunk token (M) for the NULL-
 * terminated |paths| into |out| (|out_size| bytes). A |compress| above 0
 * forces hash type 4. With |first_capacity| and |later_capacity| -1 and both
 * counts 0xFFFF the token is a single token; otherwise each chunk's block is
 * built in |first_capacity| / |later_capacity| bytes (-1 unlimited) for the
 * next |first_count| / |later_count| paths (read as 16-bit signed numbers;
 * below 1 means all that remain). |lifetime| is in seconds from now.
 * Returns the token's length, or 0 (reason logged) when: |pass_phrase|,
 * |user|, |paths| or |out| is NULL; the action is not 0 to 4; the hash type
 * cannot be used; a path cannot be made canonical or is longer than 2047
 * characters; the compiled path list does not fit 64 KiB (a list is never
 * cut); the identity does not fit 256 bytes; the expiry passes 2106; a chunk
 * block does not fit its capacity; key derivation or encryption fails; the
 * text does not fit |out|.
 */
ZV_EXPORT size_t authtoken_generate_token_multiple(const char *const *paths, const char *user,
                                                   const char *pass_phrase, int hash_type,
                                                   int key_size, int compress, const char *realm,
                                                   uint32_t user_value, uint64_t lifetime,
                                                   int action, int first_capacity, int first_count,
                                                   int later_capacity, int later_count, char *out,
                                                   size_t out_size);

/*
 * As authtoken_generate_token_multiple for a single token, with the paths
 * given as one comma-separated |path_list| in which '|' takes the next
 * character literally ("a|,b" is the one path "a,b"; a '|' at the very end
 * is kept); no compression flag. At most 16,382 paths: beyond that it logs
 * "Token legacy split:  Path list is too complex" and returns 0.
 */
ZV_EXPORT size_t authtoken_generate_token(const char *path_list, const char *user,
                                          const char *pass_phrase, int hash_type, int key_size,
                                          const char *realm, uint32_t user_value, uint64_t lifetime,
                                          int action, char *out, size_t out_size);

/* Single token for the NULL-terminated |paths|; as authtoken_generate_token_multiple. */
ZV_EXPORT size_t authtoken_generate_token_ex(const char *const *paths, const char *user,
                                             const char *pass_phrase, int hash_type, int key_size,
                                             int compress, const char *realm, uint32_t user_value,
                                             uint64_t lifetime, int action, char *out,
                                             size_t out_size);

/*
 * Allocates an empty path buffer; free it with authtoken_release_buffer.
 * Returns NULL when memory runs out.
 */
ZV_EXPORT authtoken_path_buffer_t *authtoken_get_buffer(void);

/*
 * Appends a copy of |path| to |buffer|. Returns 0; 1 when no path slot is
 * left (16,383 paths stored); 2 when the text space is used up; EINVAL for a
 * NULL argument.
 */
ZV_EXPORT int authtoken_push_path(authtoken_path_buffer_t *buffer, const char *path);

/* Frees |buffer| (NULL is ignored). */
ZV_EXPORT void authtoken_release_buffer(authtoken_path_buffer_t *buffer);

/*
 * Makes a single token for the paths pushed into |buffer| (see
 * authtoken_generate_token_ex). Returns |buffer|->token holding the token
 * text, or holding "!" on failure; NULL when |buffer| is NULL. The text lives
 * as long as the buffer.
 */
ZV_EXPORT const char *authtoken_generate_token_static(const char *user, const char *pass_phrase,
                                                      int hash_type, int key_size, int compress,
                                                      const char *realm, uint32_t user_value,
                                                      uint64_t lifetime, int action,
                                                      authtoken_path_buffer_t *buffer);

/*
 * Splits the comma-separated |list| in place ('|' takes the next character
 * literally) and stores the pieces in |array| (|capacity| slots) from index
 * |*count| on, followed by a NULL; |*count| grows by the pieces stored. An
 * empty |list| adds nothing.
 * Returns 0; EINVAL for a NULL argument; EBUFFER when the pieces and the
 * NULL do not fit (logged "Token legacy split:  Path list buffer is too
 * small"; |array| and |*count| are then unchanged, |list| is not).
 */
int authoken_split_old_path(char *list, char **array, size_t capacity, size_t *count);

/*
 * Approves the single token |token| for the paths of the comma-separated
 * |path_list| (same escape rule and limit as authtoken_generate_token), the
 * identity, |user_value| and the caller's |action| (the node's view: a token
 * made for download serves an upload attempt). Returns 1 when approved, 0
 * otherwise; every refusal is logged with its reason. Refused besides a bad
 * or mismatched token: a NULL |path_list| or |pass_phrase|, an |action|
 * outside 0 to 4, a hash type that cannot check the token's file list, a
 * path list too complex to split.
 */
ZV_EXPORT int authtoken_approve_token(const char *token, const char *path_list, const char *user,
                                      const char *pass_phrase, int hash_type, int key_size,
                                      const char *realm, uint32_t user_value, int action);

/* As authtoken_approve_token with the paths as a NULL-terminated array. */
ZV_EXPORT int authtoken_approve_token_ex(const char *token, const char *const *paths,
                                         const char *user, const char *pass_phrase, int hash_type,
                                         int key_size, const char *realm, uint32_t user_value,
                                         int action);

/*
 * Approves an old multi-chunk token (letter M) without a path list and, when
 * approved, stores a new handle at |*handle| (freed with
 * authtoken_close_token); otherwise |*handle| is left unchanged. Returns 0 in
 * every case.
 */
ZV_EXPORT int authtoken_open_token(const char *token, const char *user, const char *pass_phrase,
                                   int hash_type, int key_size, const char *realm,
                                   uint32_t user_value, int action,
                                   authtoken_multi_handle_t **handle);

/*
 * Compiles |path| (rooted, canonical, trailing "/", NUL) onto the end of the
 * handle's buffer and counts it, when it fits. Returns 0.
 */
ZV_EXPORT int authtoken_token_add_file(authtoken_multi_handle_t *handle, const char *path);

/* Frees |*handle| and clears the pointer. Returns 1. */
ZV_EXPORT int authtoken_close_token(authtoken_multi_handle_t **handle);

/*
 * Classifies |token| into |info| (whose |form| the caller set). The long
 * form also opens masters and heads with |info|->pass_phrase (whichever of
 * the key sizes 16, 24 and 32 sealed the head) and fills the long-form
 * fields.
 * Returns 0 when recognised (and, in the long form, opened); EINVAL with
 * |info|->kind 0 and the reason in |info|->reason otherwise (also for a NULL
 * |token|, or a |form| that is neither size); EINVAL without any change for
 * a NULL |info|.
 */
ZV_EXPORT int authtoken_identify(const char *token, authtoken_info_t *info);

/*
 * Name of |action|: "download", "upload", "sync-pull", "sync-push",
 * "sync-bidi", or "unknown".
 */
ZV_EXPORT const char *authtoken_action_name(int action);

/*
 * Test hook: the next reading of the current time by any token function
 * (making, approving, opening a head) returns |seconds| (and 0 microseconds)
 * instead, once.
 */
ZV_EXPORT void authtoken_override_time(int64_t seconds);

ZV_END_DECLS

#endif /* AUTHTOKEN_H */

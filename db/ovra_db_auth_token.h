/*
 * ovra_db_auth_token.h - bearer tokens: short-lived credentials that a
 * node's management service issues for one access key and one user.
 *
 * Token text: standard Base64 (white space skipped, length a multiple of
 * 4) of a zlib-compressed payload of at most OVRA_DB_AUTH_TOKEN_MAX bytes.
 * Payload: a JSON text, optional white space, "==SIGNATURE==", optional
 * white space, and the signature as MIME Base64. The signed bytes are the
 * JSON text as it stands before the separator, trailing white space
 * removed; the signature is RSA PKCS #1 version 1.5 over SHA-512, checked
 * with the access key's token verification key (ovra_db_auth.h).
 *
 * JSON members (strings unless noted): "user_id" (at most 255 characters),
 * "group_ids" (optional array; members that are not strings are skipped;
 * each at most 255 characters), "scope" ("node.<access key>:<role>:
 * <resource>", shorter than 4096 characters; valid with the role "user" or
 * "admin" and the resource "all") and "expires_at" (UTC,
 * "%Y-%m-%dT%H:%M:%SZ" or "%Y-%m-%dT%H:%M:%S.%LZ").
 *
 * Tokens are credentials: neither a token nor its signature is ever
 * logged; the failure lines name the step and the code only. Re-entrant;
 * no shared state.
 */
#ifndef OVRA_DB_AUTH_TOKEN_H
#define OVRA_DB_AUTH_TOKEN_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db_auth_types.h"
#include "ovra_db_fp_perm.h"

ZV_BEGIN_DECLS

/* Largest decoded token and payload (bytes). */
#define OVRA_DB_AUTH_TOKEN_MAX 4096
/* Size of the caller's signature buffer (bytes). */
#define OVRA_DB_AUTH_SIG_SIZE 4096
/* Longest user id or group id (characters). */
#define OVRA_DB_AUTH_ID_MAX 255
/* Longest scope (characters). */
#define OVRA_DB_AUTH_SCOPE_MAX 4095
/* The separator between the JSON text and the signature. */
#define OVRA_DB_AUTH_SIGNATURE_SEPARATOR "==SIGNATURE=="
/* The two forms of "expires_at". */
#define OVRA_DB_AUTH_EXPIRES_FORMAT "%Y-%m-%dT%H:%M:%SZ"
#define OVRA_DB_AUTH_EXPIRES_FORMAT_FRAC "%Y-%m-%dT%H:%M:%S.%LZ"

/* The scope of a token; heap texts, each at most OVRA_DB_AUTH_SCOPE_MAX characters. */
typedef struct ovra_db_auth_scope {
    char *node;       /* "node" */
    char *access_key; /* the access key the token was issued for */
    char *role;       /* "user" or "admin" */
    char *resource;   /* "all" */
} ovra_db_auth_scope_t;

/* What a session authenticated with a bearer token carries. */
typedef struct ovra_db_auth {
    void *caller;                         /* the caller's own; never read or freed here */
    ovra_db_auth_access_key_t access_key; /* the key the token names */
    ovra_db_auth_scope_t scope;           /* the token's scope */
    ovra_db_fp_access_id_t identity;      /* the token's user and groups */
} ovra_db_auth_t;

/*
 * Unpacks the |length| characters of |token|. On success the caller owns
 * |*json| (the signed JSON text, heap; free it), the identity's texts
 * (|identity|, which should be zeroed; free with
 * ovra_db_fp_free_access_id), the scope's texts (free with
 * ovra_db_auth_free_scope); |*expiry| holds the expiry in seconds since
 * the epoch and |signature| (OVRA_DB_AUTH_SIG_SIZE bytes) the raw
 * signature of |*signature_len| bytes. On failure nothing is handed out.
 * Returns 0; EINVAL for NULL arguments, a missing token ("Missing
 * auth_token"), a length of 0 or not a multiple of 4, no separator or one
 * at the start, a payload holding a zero byte in its JSON text, JSON that
 * does not parse, a missing or non-string "user_id", "scope" or
 * "expires_at", an over-long id or scope, a scope not of the four-part
 * form, an expiry in neither form; the Base64 decoder's code (EBUFFER for
 * a token that decodes to more than OVRA_DB_AUTH_TOKEN_MAX bytes); ERANGE
 * for a payload above OVRA_DB_AUTH_TOKEN_MAX bytes, ENOMEM, EINVAL for the
 * other decompression failures; the signature decoder's code. Every
 * failure is logged at ERR.
 */
ZV_EXPORT int ovra_db_auth_get_info_from_token(const char *token, size_t length, char **json,
                                               ovra_db_fp_access_id_t *identity,
                                               ovra_db_auth_scope_t *scope, int64_t *expiry,
                                               unsigned char *signature, size_t *signature_len);

/*
 * Checks an unpacked token for the access key |key|: the |sig_len| bytes
 * of |signature| over the |length| bytes of |json| with the key's token
 * verification key, then the |scope|, then |expiry| (a time equal to the
 * current second is still valid). When |message| is not NULL it receives a
 * heap text (free it): empty on success, else "Could not verify
 * signature. (<crypto error>)'" / "Could not verify signature.  No SSL
 * error reported.", "Invalid scope." or "Bearer token has expired.
 * Expired at '<time>'.  Current time is '<time>'." (UTC).
 * Returns 0; EBADTOKEN for a signature that does not verify (also a key
 * without verification key) or an invalid scope; EEXPIRED; EINVAL for
 * NULL |key|, |scope|, |json| or |signature|; ENOMEM.
 */
ZV_EXPORT int ovra_db_auth_validate_bearer_token(const ovra_db_auth_access_key_t *key,
                                                 int64_t expiry, const ovra_db_auth_scope_t *scope,
                                                 const char *json, size_t length,
                                                 const unsigned char *signature, size_t sig_len,
                                                 char **message);

/*
 * Parses |text| in one of the two forms (the whole text) into |*seconds|.
 * Returns 0; EINVAL without |seconds|, for a NULL |text| or a text in
 * neither form.
 */
ZV_EXPORT int ovra_db_auth_expires_at_str_to_time(const char *text, int64_t *seconds);

/*
 * 0 when |seconds| is not before the current time, else EINVAL; the
 * current time is handed back in |*now| when it is not NULL.
 */
ZV_EXPORT int ovra_db_auth_verify_expires_at(int64_t seconds, int64_t *now);

/* Frees the texts of |scope| and clears it; nothing for NULL. */
ZV_EXPORT void ovra_db_auth_free_scope(ovra_db_auth_scope_t *scope);

/* Frees the access key, scope and identity of |auth| and zeroes it whole; nothing for NULL. */
ZV_EXPORT void ovra_db_auth_free(ovra_db_auth_t *auth);

ZV_END_DECLS

#endif /* OVRA_DB_AUTH_TOKEN_H */

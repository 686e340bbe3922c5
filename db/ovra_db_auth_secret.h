/*
 * ovra_db_auth_secret.h - the secrets of access keys and the passwords of
 * node users, kept only as hashes, and their checks.
 *
 * Stored forms (what existing databases hold, unchanged):
 *  - salted: "$sha-512$" + Base64 of SHA-512(secret + salt) (88
 *    characters) + "$" + the salt (16 letters or digits): 114 characters;
 *  - legacy: the 40 lower-case hexadecimal characters of SHA-1(secret),
 *    unsalted. It is still accepted by the checks; new secrets are always
 *    written salted.
 * An access key's secret is the field "secret" of its hash
 * "akh:<tenant>:<aknid>" (with "hash_algorithm" naming the algorithm); a
 * node user's password record is the value of "nu:<user>" (admin table),
 * whose text before the first ':' is the stored secret.
 *
 * The checks share one convention: 0 when the secret matches;
 * OVRA_DB_AUTH_NO_MATCH when it does not (or the key, user or stored
 * secret is missing, or the stored form is unusable); EINVAL for missing
 * arguments; a key-value client code when the database cannot be read.
 * Callers grant access on 0 only and never tell a client why a check
 * failed. Digests are compared in constant time. Secrets are never logged;
 * plain secrets read or copied here are overwritten before release.
 */
#ifndef OVRA_DB_AUTH_SECRET_H
#define OVRA_DB_AUTH_SECRET_H

#include <errno.h>
#include <stddef.h>

#include "ovra_db_auth_types.h"
#include "zv_db.h"

ZV_BEGIN_DECLS

/* Result of a check whose secret does not match. */
#define OVRA_DB_AUTH_NO_MATCH EACCES
/* The one salted algorithm ("hash_algorithm"). */
#define OVRA_DB_AUTH_HASH_ALGORITHM "sha-512"
/* Characters of a generated salt. */
#define OVRA_DB_AUTH_SALT_LEN 16
/* Buffer size for a salted form: 114 characters and a terminator. */
#define OVRA_DB_AUTH_SALTED_SIZE 115
/* Characters of the legacy form. */
#define OVRA_DB_AUTH_SHA1_LEN 40

/*
 * Writes the salted form of |secret| with a new random salt into |buf|
 * (|size| bytes, OVRA_DB_AUTH_SALTED_SIZE suffice), terminated.
 * Returns 0; EINVAL ("plaintext_secret is NULL or base64 is not
 * allocated") for a NULL |secret| or |buf| or a |size| of 0, or a failed
 * digest or random draw; EBUFFER when the form does not fit (|buf| then
 * holds no usable form).
 */
ZV_EXPORT int ovra_db_auth_generate_sha512_secret(const char *secret, char *buf, size_t size);

/*
 * Splits the salted form |stored| (one leading "$" skipped) at "$" into
 * heap copies (free them): |*algorithm|, |*hash| and |*salt| (NULL when the
 * form has no third part). Any out pointer may be NULL.
 * Returns 0; EINVAL for a NULL |stored| or fewer than two parts (the outs
 * are then NULL); ENOMEM.
 */
ZV_EXPORT int ovra_db_auth_sha512_process(const char *stored, char **algorithm, char **hash,
                                          char **salt);

/*
 * Checks |secret| against the Base64 digest |hash| made with |salt| (NULL
 * for an empty salt). Returns 0 on a match; OVRA_DB_AUTH_NO_MATCH when it
 * does not match or |hash| is not the Base64 of a SHA-512 digest; EINVAL
 * for a NULL |secret| or |hash|.
 */
ZV_EXPORT int ovra_db_auth_verify_sha512_secret(const char *secret, const char *hash,
                                                const char *salt);

/*
 * The legacy form of |secret| as a new heap text in |*out| (free it).
 * Returns 0; EINVAL for NULL arguments or a failed digest; ENOMEM.
 */
ZV_EXPORT int ovra_db_auth_generate_sha1_secret(const char *secret, char **out);

/*
 * Checks |secret| against the stored secret of |access_key| (found
 * through "aku:<access key>"). A salted stored form must name
 * "sha-512", agree with the key's "hash_algorithm" when that field is
 * present, and verify; any other stored text must equal the legacy form.
 * Results as the convention above ("plaintext_secret is NULL or base64 is
 * not allocated" is logged for a NULL |secret|, which gives EINVAL).
 */
ZV_EXPORT int ovra_db_auth_validate_access_key_secret(zv_db_ctx_t *ctx, const char *access_key,
                                                      const char *secret);

/*
 * Checks |password| against the password record of the node user |user|
 * ("nu:<user>", read through |ctx|): the salted form must name "sha-512"
 * and verify, any other stored text must equal the legacy form. A user
 * whose key would exceed 63 characters has no record (no match): names
 * are never cut, so one user's record is never read for another.
 * Results as the convention above.
 */
ZV_EXPORT int ovra_db_auth_node_user(zv_db_ctx_t *ctx, const char *user, const char *password);

/*
 * Reads the stored "secret" of the key |record| (its tenant_id and id)
 * into |record|->secret (a previous text is overwritten and freed).
 * Returns 0; EINVAL for NULL arguments, a record without tenant or id, or
 * a key without secret; the client's code.
 */
ZV_EXPORT int ovra_db_auth_load_access_key_secret(zv_db_ctx_t *ctx,
                                                  ovra_db_auth_access_key_t *record);

ZV_END_DECLS

#endif /* OVRA_DB_AUTH_SECRET_H */

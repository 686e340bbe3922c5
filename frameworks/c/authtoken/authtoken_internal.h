/*
 * authtoken_internal.h - primitives shared by the single-token and the
 * chunked-token modules: key derivation, the block cipher, check values,
 * path compilation, time readings and log forms of token texts.
 *
 * Not part of the public interface (C++ only, internal to the library): the
 * token test suites reach it through the internal archive to build
 * deliberately damaged tokens.
 */
#ifndef AUTHTOKEN_INTERNAL_H
#define AUTHTOKEN_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "zv_defs.h"

/* Size of the plaintext working buffers (bytes). */
#define AUTHTOKEN_WORK_SIZE 65536
/* Most bytes of an identity ("<realm>:<user>") in a single token, NUL included. */
#define AUTHTOKEN_NAME_SIZE 256
/* Size of the path working buffers (bytes, terminator included). */
#define AUTHTOKEN_PATH_SIZE 2048

namespace authtoken_detail {

/*
 * Derives the 32-byte key of |pass_phrase| (PBKDF2-HMAC-SHA1 with the
 * built-in salt, 1000 iterations) into |key|, through the key cache. Any key
 * size takes a prefix of it. Returns 0; EINVAL for a NULL |pass_phrase| or
 * |key| (nothing is derived); the cryptography library's reason code (or
 * EINVAL) when derivation fails.
 */
int _build_crypto_key(const char *pass_phrase, uint8_t key[32]);

/*
 * Encrypts (|encrypt| 1) or decrypts (0) |len| bytes of |data| in place with
 * AES-128-ECB without padding under the first 16 bytes of |key| (|key_size|
 * must be 16, 24 or 32). Returns 0; EINVAL with the reason written into
 * |reason| (256 bytes) and logged at ERR.
 */
int _authtoken_crypt(int encrypt, const uint8_t *key, int key_size, uint8_t *data, size_t len,
                     char *reason);

/*
 * As _authtoken_crypt, but with the AES variant of the key size: AES-128,
 * AES-192 or AES-256-ECB under the first 16, 24 or 32 bytes of |key|. Size
 * 16 gives the same result as _authtoken_crypt. Same returns and reasons.
 */
int _authtoken_crypt_sized(int encrypt, const uint8_t *key, int key_size, uint8_t *data, size_t len,
                           char *reason);

/*
 * 4-byte check value of |len| bytes at |data| with the digest of
 * |hash_type| (1 and 4 SHA-1, 2 MD5): the digest's 4-byte groups combined
 * by exclusive or. Returns 0; EINVAL for another hash type; the library's
 * code when the digest fails (logged).
 */
int _authtoken_hash_memory(int hash_type, const void *data, size_t len, uint8_t out[4]);

/*
 * Writes |path| made rooted and canonical into |out| (AUTHTOKEN_PATH_SIZE
 * bytes), with a trailing "/" added when |trailing_slash| is set and it does
 * not end in one. Returns 0; EINVAL for NULL or a path that cannot be made
 * canonical; EPATHMAX when it does not fit (never cut).
 */
int _authtoken_rooted_path(const char *path, char *out, int trailing_slash);

/*
 * Current time in seconds, or the one-shot value of authtoken_override_time
 * (which this consumes).
 */
int64_t _authtoken_now(void);

/* As _authtoken_now with microseconds (0 for an override). 0 or an errno. */
int _authtoken_time_of_day(struct timeval *tv);

/*
 * Form of |token| for log lines: the whole text when it has 32 characters or
 * fewer, else its first and last 15 characters around "...". Returns |buf|.
 */
const char *_authtoken_log_form(const char *token, char *buf, size_t size);

/*
 * Checks the envelope of |token| (|len| characters): its last five
 * characters read backwards equal its first five. 1 when they do, else 0.
 */
int _authtoken_footer_mirrors(const char *token, size_t len);

} // namespace authtoken_detail

#endif /* AUTHTOKEN_INTERNAL_H */

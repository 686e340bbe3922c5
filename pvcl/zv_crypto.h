/*
 * zv_crypto.h - small cryptographic routines other layers call: a one-shot
 * message digest, SHA-1 digest objects usable as hash-table keys with their
 * text form, the sampled MD5 file checksum that the at-rest format stores in
 * its key blob, and salted SHA-512 hashes of secrets.
 *
 * RSA key pairs, signing and verification live in zv_rsa.h.
 *
 * The routines keep no state of their own; OpenSSL's error queue and random
 * pool are shared by the process. Error texts handed out through an |err|
 * variable point at a per-thread buffer that stays valid until the next call
 * on the same thread that sets one.
 */
#ifndef ZV_CRYPTO_H
#define ZV_CRYPTO_H

#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"
#include "zv_errors.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* ---- One-shot digest ---------------------------------------------------- */

/*
 * Digests the |len| bytes at |data|, followed by the |extra_len| bytes at
 * |extra| when both |extra| and |extra_len| are non-zero, with |md| into
 * |out| (room for EVP_MD_get_size(|md|) bytes).
 * Returns 0; EINVAL for a NULL |md| or |out|, NULL |data| with a non-zero
 * |len|, or any failed digest step; |*err| (when |err| is not NULL) then
 * points at OpenSSL's error text.
 */
ZV_EXPORT int zv_digest_hash(const void *data, size_t len, const void *extra, size_t extra_len,
                             const EVP_MD *md, unsigned char *out, const char **err);

/*
 * Stores OpenSSL's text for the oldest queued error (or |fallback| when the
 * queue is empty) in the calling thread's error buffer, clears the queue and
 * returns the buffer. Used by the crypto routines for their |err| variables.
 */
ZV_EXPORT const char *zv_crypto_error_text(const char *fallback);

/* ---- SHA-1 digest objects ----------------------------------------------- */

/* Size of a SHA-1 digest (bytes) and of its text form (characters). */
#define ZV_SHA1_DIGEST_SIZE 20
#define ZV_SHA1_DIGEST_TEXT 40

/* The 20 raw bytes of a SHA-1 digest; lives on the heap. */
typedef struct zv_sha1_digest {
    unsigned char bytes[ZV_SHA1_DIGEST_SIZE]; /* the digest */
} zv_sha1_digest_t;

/* A zeroed digest, or NULL when memory is short. Free with zv_sha1_digest_free. */
ZV_EXPORT zv_sha1_digest_t *zv_sha1_digest_alloc(void);

/* Clears |digest| and returns it; NULL passes through. */
ZV_EXPORT zv_sha1_digest_t *zv_sha1_digest_zero(zv_sha1_digest_t *digest);

/* A heap copy of |digest| (free with zv_sha1_digest_free), or NULL for NULL or short memory. */
ZV_EXPORT zv_sha1_digest_t *zv_sha1_digest_dup(const zv_sha1_digest_t *digest);

/* Frees |digest|; NULL is ignored. */
ZV_EXPORT void zv_sha1_digest_free(zv_sha1_digest_t *digest);

/* The first 4 bytes of |digest| read as a host-order integer; 0 for NULL. */
ZV_EXPORT uint32_t zv_sha1_digest_hash(const zv_sha1_digest_t *digest);

/*
 * Orders two digests by a 20-byte memory comparison (negative, 0, positive).
 * When either is NULL, the order of the two addresses (so NULL sorts first).
 */
ZV_EXPORT int zv_sha1_digest_cmp(const zv_sha1_digest_t *a, const zv_sha1_digest_t *b);

/* Fills |digest| with SHA-1 of the terminated |text|; returns |digest|, or NULL when either is NULL
 * or the digest fails. */
ZV_EXPORT zv_sha1_digest_t *zv_sha1_digest_calc(zv_sha1_digest_t *digest, const char *text);

/* As zv_sha1_digest_calc over the |len| bytes at |data|. */
ZV_EXPORT zv_sha1_digest_t *zv_sha1_digest_calc2(zv_sha1_digest_t *digest, const void *data,
                                                 size_t len);

/*
 * Parses 40 hexadecimal characters (either case) of |text| into |digest|.
 * Returns |digest|; NULL when either is NULL or the text holds fewer than 40
 * hexadecimal digits (|digest| is then unspecified).
 */
ZV_EXPORT zv_sha1_digest_t *zv_sha1_digest_from_str(zv_sha1_digest_t *digest, const char *text);

/*
 * Writes the 40 lower-case hexadecimal characters of |digest| into |text|
 * (room for 40; no terminator). Returns |text|, or NULL when either is NULL.
 */
ZV_EXPORT char *zv_sha1_digest_to_str(char *text, const zv_sha1_digest_t *digest);

/*
 * SHA-1 of the terminated |text|; when |out| is not NULL it receives the 40
 * lower-case hexadecimal characters (no terminator). Returns |out| when it
 * was given, otherwise a non-NULL marker that callers must not use; NULL for
 * a NULL |text| or a failed digest.
 */
ZV_EXPORT const char *zv_sha1_digest_str_calc(const char *text, char *out);

/* ---- At-rest helpers ------------------------------------------------------ */

/*
 * Whether the processor's AES instructions are used, for a caller that
 * reports it. The cipher library picks them by itself, so it is never
 * reported: always 0.
 */
ZV_EXPORT int vrelcrypto_has_aesni(void);

/* Checksum modes of vrelcrypto_calc_csum. */
#define VRELCRYPTO_CSUM_OLD_SPARSE 2 /* samples every size/79 bytes */
#define VRELCRYPTO_CSUM_SPARSE 4     /* at most 80 samples; whole file up to 5 MiB */

/* Length of the checksum text (characters, no terminator). */
#define VRELCRYPTO_CSUM_TEXT 32

/*
 * Sampled MD5 checksum of the first |size| bytes of the open file |fh| into
 * |text|: 32 lower-case hexadecimal characters, no terminator (set to 32 "0"
 * before the work starts). Samples are at most 64 KiB, read from offset 0:
 * |mode| VRELCRYPTO_CSUM_SPARSE with |size| above 5 MiB leaves a gap of
 * (|size| - 5 MiB) / 79 bytes between samples and stops after 80 samples;
 * VRELCRYPTO_CSUM_OLD_SPARSE leaves a gap of |size| / 79; a gap that would
 * start past the end takes the file's last 64 KiB instead (or the rest when
 * less than 64 KiB remain). Any other mode reads every byte, except that
 * mode VRELCRYPTO_CSUM_SPARSE stops after 80 samples there too (5 MiB).
 * The file position moves.
 * Returns 0; -1 with |*err_no| (when given) set and an ERR line logged for a
 * failed seek, read or allocation, and for a file that ends before |size|
 * bytes (EIO: a checksum of partial data is never handed out). EINVAL (as
 * errno) for a NULL |fh| or |text|.
 */
ZV_EXPORT int vrelcrypto_calc_csum(zv_file_t *fh, uint64_t size, int mode, char *text, int *err_no);

/* ---- Salted secret hashes -------------------------------------------------- */

/* The 62 characters that generated salts are drawn from. */
extern const char salt_chars[];

/* Size of a hash text buffer: 88 Base64 characters and a terminator. */
#define VRELCRYPTO_HASH_TEXT_SIZE 89
/* Longest generated salt (characters). */
#define VRELCRYPTO_SALT_MAX 128
/* Salt length used when a generated salt's length is given as 0. */
#define VRELCRYPTO_SALT_DEFAULT 16

/*
 * SHA-512 over the |secret_len| bytes of |secret| followed by the salt's
 * bytes, as standard Base64 with padding (88 characters and a terminator)
 * into |hash| (VRELCRYPTO_HASH_TEXT_SIZE bytes).
 * With |use_given_salt| the salt is the |salt_len| bytes at |salt|. Without
 * it a new salt is generated: |salt_len| characters (16 when 0) of
 * salt_chars drawn from RAND_bytes, written with a terminator into |salt|
 * (room for the length + 1 bytes).
 * Returns 0; EINVAL for a NULL |hash| or |salt| (or a NULL |secret| with a
 * non-zero length), a generated salt longer than 128, a failed random draw
 * or digest.
 */
ZV_EXPORT int vrelcrypto_hash_generate(const void *secret, size_t secret_len, char *salt,
                                       size_t salt_len, int use_given_salt, char *hash);

/*
 * Recomputes the salted hash of |secret| with the |salt_len| bytes of |salt|
 * and compares it, in constant time, with the Base64 |hash| text.
 * |*match| becomes 1 when they are equal, else 0.
 * Returns 0 whether or not they match; EINVAL for a NULL |secret|, |hash| or
 * |match|, a |hash| that is not Base64 of 64 bytes, or a failed digest.
 */
ZV_EXPORT int vrelcrypto_hash_verify(const void *secret, size_t secret_len, const char *salt,
                                     size_t salt_len, const char *hash, int *match);

ZV_END_DECLS

#endif /* ZV_CRYPTO_H */

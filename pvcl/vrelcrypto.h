/*
 * vrelcrypto.h - the cipher of encryption at rest: the feedback mode over
 * AES-128 that the at-rest format and the transit encryption of data
 * datagrams share, the division of a file into independent 128-byte units,
 * the per-file key with its locking under a pass phrase, and the random pool.
 *
 * Feedback mode (aes_encrypt_cfbc): for each whole 16-byte block P, with the
 * chaining state S (initially the caller's chaining block) and the mask M:
 *   K = AES-128-encrypt(S); T = K xor M; Z = P xor T (the ciphertext block);
 *   S = Z; M = T with 0x5A added to each byte separately (mod 256).
 * Decryption runs the same steps with Z read from the input. The keystream
 * of a block depends only on the previous ciphertext and the mask, so the
 * first n bytes of a block decrypt from its first n ciphertext bytes.
 *
 * Units: unit k covers file bytes 128k .. 128k + 127 and is processed on its
 * own: S starts as (nonce bytes 0-7 xor the big-endian 8-byte k) followed by
 * nonce bytes 8-15, M starts as 16 zero bytes. Nothing carries between
 * units, so any 128-byte-aligned piece of a file can be processed alone.
 *
 * Keys (all AES-128, 16 bytes): the key-encryption key is MD5(salt || pass
 * phrase bytes), one MD5 and no iteration; the locked key is the file key
 * encrypted as one AES-128-ECB block under it; the key check is
 * MD5(salt || file key). These are the stored format and stay as they are.
 *
 * The primitives keep no shared state except once-per-process notices. An
 * AES context, a nonce and a mask belong to one caller at a time.
 */
#ifndef VRELCRYPTO_H
#define VRELCRYPTO_H

#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* Sizes of the format (bytes). */
#define VRELCRYPTO_KEY_SIZE 16   /* file key, salt, nonce, locked key, key check */
#define VRELCRYPTO_BLOCK_SIZE 16 /* cipher block */
#define VRELCRYPTO_UNIT_SIZE 128 /* independently encrypted unit of a file */

/*
 * Result kinds of the at-rest routines (vrelcrypto_blob.h,
 * vrelcrypto_decrypt.h); the words go into a handle's error text.
 */
typedef enum vrelcrypto_kind {
    VRELCRYPTO_OK = 0,            /* success */
    VRELCRYPTO_BAD_PASS = 1,      /* no pass phrase unlocks the key: "Passphrase doesn't match" */
    VRELCRYPTO_CORRUPT = 2,       /* no valid chain: "Input file is corrupt" */
    VRELCRYPTO_READ_FAIL = 3,     /* reading failed (errno to the caller's variable) */
    VRELCRYPTO_WRITE_FAIL = 4,    /* changing a stored file failed (errno likewise) */
    VRELCRYPTO_NOT_PROTECTED = 5, /* the file carries no chain */
    VRELCRYPTO_NO_HANDLE = 6,     /* no handle, or an output buffer under 128 bytes */
    VRELCRYPTO_NO_MEMORY = 7,     /* memory ran out */
    VRELCRYPTO_EOF = 8            /* ciphertext given after the end of the plain text */
} vrelcrypto_kind_t;

/*
 * Encryption state of one file, filled by file_encryption_init; callers embed
 * it in their own records and release it with file_encryption_cleanup.
 */
typedef struct vrelcrypto_enc_state {
    uint8_t key_check[VRELCRYPTO_KEY_SIZE];  /* MD5(salt || file key) */
    uint8_t locked_key[VRELCRYPTO_KEY_SIZE]; /* file key locked under the pass phrase */
    uint8_t salt[VRELCRYPTO_KEY_SIZE];       /* salt, stored in plain */
    uint8_t key[VRELCRYPTO_KEY_SIZE];        /* the file key */
    EVP_CIPHER_CTX *aes;                     /* AES-128-ECB encrypt context under the key */
} vrelcrypto_enc_state_t;

/* ---- Cipher primitives ------------------------------------------------------ */

/*
 * Encrypts the whole 16-byte blocks of the |length| bytes at |in| into |out|
 * (the remainder is ignored) in the feedback mode above. |chain| is the
 * 16-byte chaining block (read only), |mask| the 16-byte mask (read and
 * updated), |aes| an AES-128-ECB encrypt context with padding off. |in| and
 * |out| may be the same buffer.
 * Returns the address of the last ciphertext block written in |out|, to be
 * passed as |chain| of the next call; with fewer than 16 bytes nothing is
 * encrypted, the mask is unchanged and |chain| is returned. NULL for a NULL
 * argument or a failed AES step.
 */
const uint8_t *aes_encrypt_cfbc(const uint8_t *in, uint8_t *out, const uint8_t *chain,
                                uint8_t *mask, uint32_t length, EVP_CIPHER_CTX *aes);

/*
 * The inverse of aes_encrypt_cfbc: |in| holds ciphertext. Returns the
 * address of the last ciphertext block in |in| (|chain| when no whole block
 * was given). When |in| and |out| are the same buffer that block holds plain
 * text afterwards: a caller decrypting in place keeps a copy of the last
 * ciphertext block before the call when it chains further.
 */
const uint8_t *aes_decrypt_cfbc(const uint8_t *in, uint8_t *out, const uint8_t *chain,
                                uint8_t *mask, uint32_t length, EVP_CIPHER_CTX *aes);

/* Most streams aes_encrypt_cfbc_lanes runs side by side. */
#define VRELCRYPTO_MAX_LANES 64

/*
 * Encrypts |lanes| independent streams in place, side by side, in the
 * feedback mode above: stream i is the first |length| bytes of |bufs[i]|
 * (whole 16-byte blocks; the remainder is left as it is) with the chaining
 * block |chains[i]| (read before any byte is written, so it may lie in a
 * buffer) and the mask at |masks| + 16 i (read and updated; NULL starts
 * every mask at zero). Each stream's output is exactly what
 * aes_encrypt_cfbc gives for it alone. Within a stream each block waits on
 * the one before, but the streams do not wait on each other: one AES call
 * takes the next block of every stream, so the cipher's set-up is paid
 * once per step and the AES rounds of the streams overlap.
 * Returns 0; EINVAL for a NULL |bufs|, |chains|, buffer, chain or |aes|,
 * 0 or more than VRELCRYPTO_MAX_LANES lanes, or a failed AES step (the
 * buffers then hold partly encrypted bytes).
 */
int aes_encrypt_cfbc_lanes(uint8_t *const *bufs, const uint8_t *const *chains, uint8_t *masks,
                           uint32_t lanes, uint32_t length, EVP_CIPHER_CTX *aes);

/* ---- Units of a file ---------------------------------------------------------- */

/*
 * Encrypts |length| bytes of plain text at |in| that belong at file position
 * |offset| into |out|, unit by unit, with the file key's context |aes| and
 * the 16-byte |nonce|. Reads and writes exactly |length| bytes (a last
 * partial unit is padded inside a scratch unit); |in| and |out| may be the
 * same buffer. |offset| must be a multiple of 128.
 * Returns 0; EINVAL for a NULL argument, a negative |length|, an |offset|
 * that is not a multiple of 128 (nothing written) or a failed AES step.
 */
int file_encrypt_block(EVP_CIPHER_CTX *aes, const uint8_t *nonce, uint64_t offset,
                       const uint8_t *in, uint8_t *out, int32_t length);

/*
 * Decrypts ciphertext at file position |offset| (its low 7 bits are
 * ignored: the first byte of |in| is taken as the start of unit offset/128).
 * Each unit decrypts min(8, remaining / 16) whole blocks, remaining being the
 * bytes of |length| from the unit's start; the bytes of a final partial
 * block are left untouched, so callers round the length up to a multiple of
 * 16 with the real ciphertext behind it. Never reads or writes past
 * |length|. |in| and |out| may be the same buffer. The first call in the
 * process with an |in| that is not 8-byte aligned logs "Efficiency warning:
 * non-aligned decryption".
 * Returns 0; EINVAL for a NULL argument or a failed AES step.
 */
int file_decrypt_block(EVP_CIPHER_CTX *aes, const uint8_t *nonce, uint64_t offset,
                       const uint8_t *in, uint8_t *out, uint32_t length);

/* ---- Keys ------------------------------------------------------------------------ */

/*
 * Fills |state|: the file key is the 16 bytes at |key| when given, else 16
 * bytes from RAND_bytes; its AES-128-ECB encrypt context; the 16-byte |salt|
 * copied; the key check; the key locked under |pass_phrase| (lock_key).
 * Release with file_encryption_cleanup (also after a failure).
 * Returns 0; EINVAL for a NULL |pass_phrase|, |salt| or |state|, a failed
 * random draw or AES/MD5 step (the state then holds no usable key).
 */
int file_encryption_init(const char *pass_phrase, const uint8_t *salt,
                         vrelcrypto_enc_state_t *state, const uint8_t *key);

/* Releases the state's AES context and wipes its key. NULL is ignored. */
void file_encryption_cleanup(vrelcrypto_enc_state_t *state);

/*
 * |locked| = AES-128-ECB-encrypt(|key|) under MD5(|salt| || |pass_phrase|).
 * Returns 0; EINVAL for a NULL argument or a failed MD5/AES step.
 */
int lock_key(const char *pass_phrase, const uint8_t *salt, const uint8_t *key, uint8_t *locked);

/*
 * |key_out| = AES-128-ECB-decrypt(|locked|) under MD5(|salt| ||
 * |pass_phrase|). Returns 0 when MD5(|salt| || |key_out|) equals the 16-byte
 * |key_check| (compared in constant time), else -1 (also for a NULL argument
 * or a failed step). |key_out| holds the unlocked, possibly wrong, key.
 */
int file_extract_key(const char *pass_phrase, const uint8_t *salt, const uint8_t *locked,
                     const uint8_t *key_check, uint8_t *key_out);

/*
 * MD5(|salt| || the |len| bytes at |data|) into |out| (16 bytes): the key
 * check (data = the file key) and the key-encryption key (data = the pass
 * phrase). Returns 0; EINVAL on failure.
 */
ZV_EXPORT int vrelcrypto_salted_md5(const uint8_t *salt, const void *data, size_t len,
                                    uint8_t *out);

/*
 * Creates an AES-128-ECB encrypt context, padding off, under the 16-byte
 * |key| into |*aes| (free with EVP_CIPHER_CTX_free). Returns 0; EINVAL for a
 * NULL argument or a failed OpenSSL step; ENOMEM.
 */
ZV_EXPORT int vrelcrypto_aes_new(const uint8_t *key, EVP_CIPHER_CTX **aes);

/*
 * Writes the nonce of a writer: the 16-byte |salt| with the terminated |text|
 * folded in (nonce byte i mod 16 xor text byte i, for every byte of the
 * text). Readers take the nonce from the blob and never recompute it.
 */
ZV_EXPORT void vrelcrypto_fold_nonce(const uint8_t *salt, const char *text, uint8_t *nonce);

/*
 * Draws a new salt: the 16 raw bytes of a fresh random UUID.
 * Returns 0; EINVAL for NULL.
 */
ZV_EXPORT int vrelcrypto_new_salt(uint8_t *salt);

/* ---- Random pool ------------------------------------------------------------------ */

/*
 * With a |length|, adds the bytes at |data| to the random pool with an
 * entropy estimate of |length| / 2 (integer halving); with |length| 0, adds
 * the 4-byte microseconds of the current time with estimate 2.
 */
ZV_EXPORT void vrelcrypto_seed_random(const void *data, size_t length);

/*
 * Adds the 4-byte microseconds of the current time xor the seconds shifted
 * left by 24 (estimate 2), the 4-byte process id (estimate 0.5), then the
 * bytes of |text1| and of |text2| (estimate 4 each; NULL texts are skipped).
 */
ZV_EXPORT void vrelcrypto_init_rand(const char *text1, const char *text2);

/* Adds the microseconds xor the seconds shifted left by 24 (4 bytes, estimate 1). */
ZV_EXPORT void vrelcrypto_poke_rand(void);

ZV_END_DECLS

#endif /* VRELCRYPTO_H */

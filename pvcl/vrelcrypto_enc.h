/*
 * vrelcrypto_enc.h - the encrypting session: turns a plain file into an
 * encrypted byte stream in the at-rest format (the ciphertext of the whole
 * file, then the 120-byte main blob). For applications; the library itself
 * encrypts through the filters of vrelcrypto_filter.h.
 *
 * The nonce is the salt with the plain file's path folded in; the main blob
 * carries the sparse MD5 checksum of the plain file (word 1 = 4).
 * A session is used by one thread at a time.
 */
#ifndef VRELCRYPTO_ENC_H
#define VRELCRYPTO_ENC_H

#include <stddef.h>
#include <stdint.h>

#include "vrelcrypto.h"
#include "zv_defs.h"
#include "zv_errors.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Plain bytes read and encrypted per step. */
#define VRELCRYPTO_ENC_CHUNK 49152

/* An encrypting session (heap; see vrelcrypto_enc_open_session). */
typedef struct vrelcrypto_enc_session {
    zv_file_t file;                          /* the plain file */
    uint64_t true_size;                      /* its size at open, bytes */
    uint8_t nonce[VRELCRYPTO_KEY_SIZE];      /* nonce */
    uint8_t locked_key[VRELCRYPTO_KEY_SIZE]; /* file key locked under the pass phrase */
    uint8_t key_check[VRELCRYPTO_KEY_SIZE];  /* key check */
    uint8_t salt[VRELCRYPTO_KEY_SIZE];       /* salt */
    char checksum[32];                       /* sparse MD5 of the plain file, hex, no terminator */
    uint16_t words[4];                       /* blob words 0-3: 0, 4, 1, 1 */
    uint8_t nonce_work[VRELCRYPTO_KEY_SIZE]; /* working copy of the nonce */
    vrelcrypto_enc_state_t state;            /* key state */
    uint64_t chunk;                          /* 1-based number of the next chunk */
    uint64_t file_size;                      /* size at open, bytes */
    uint64_t left;                           /* plain bytes still to read */
    uint8_t read_buf[VRELCRYPTO_ENC_CHUNK];  /* plain chunk */
    uint8_t out_buf[VRELCRYPTO_ENC_CHUNK];   /* encrypted chunk, or the blob */
    size_t out_fill;                         /* bytes in out_buf */
    size_t out_pos;                          /* bytes of out_buf handed out */
    int stage;                               /* 0 data, 1 blob next, 2 done */
    int error;                               /* sticky failure of the stream, 0 while sound */
} vrelcrypto_enc_session_t;

/*
 * Opens the plain file |path| for encryption under |pass_phrase| (not
 * empty): stirs the random pool, measures and checksums the file, draws a
 * salt and a file key. On success |*session| holds the new session.
 * Returns 0; the file layer's errno with "Cannot open file %s" or "Cannot
 * measure file %s", or the checksum's errno with "Cannot checksum file %s"
 * in |message| (at most |message_size| bytes, may be NULL); EINVAL for a
 * NULL |path| or |session| or a missing pass phrase; ENOMEM. On failure
 * nothing is left open and |*session| is not set.
 */
ZV_EXPORT int vrelcrypto_enc_open_session(const char *path, const char *pass_phrase,
                                          vrelcrypto_enc_session_t **session, char *message,
                                          size_t message_size);

/*
 * |*size| = the number of bytes the stream delivers: the true size plus the
 * 120-byte blob. Returns 0; EINVAL when either argument is NULL.
 */
ZV_EXPORT int vrelcrypto_enc_final_size(const vrelcrypto_enc_session_t *session, uint64_t *size);

/*
 * Copies up to |wanted| bytes of the encrypted stream into |buffer|; |*got|
 * (set to 0 first) receives the number copied.
 * Returns 0 while the stream goes on; EAGAIN once it is exhausted (|*got|
 * counting what this call still copied); the read's errno, or EIO when the
 * file ends before the size measured at open: the stream is then broken for
 * good (every later call returns the same code) and the blob is never
 * delivered. EINVAL for a NULL argument.
 */
ZV_EXPORT int vrelcrypto_enc_read_data(vrelcrypto_enc_session_t *session, uint8_t *buffer,
                                       size_t wanted, size_t *got);

/*
 * Releases the key state, closes the file, frees the session and clears
 * |*session|. Returns 0 (also for NULL).
 */
ZV_EXPORT int vrelcrypto_enc_close_session(vrelcrypto_enc_session_t **session);

ZV_END_DECLS

#endif /* VRELCRYPTO_ENC_H */

/*
 * vrelcrypto_blob.h - the key-blob chain of the at-rest format and the
 * backward search that finds it.
 *
 * An encrypted file is its data area (the ciphertext, as many bytes as the
 * plain file, optionally padded by up to 15 bytes to a multiple of 16),
 * followed by the chain: the 120-byte main blob, then zero or more 26-byte
 * extra pass-phrase records in the order they were added. A file without
 * that trailer keeps the same chain as the whole content of a side file
 * named by appending ".zev-meta" to its path.
 *
 * Every record ends with the same 8-byte tail: the record type (be16), the
 * record length (be16; bit 15 is a flag writers set and readers ignore, the
 * low 15 bits give the whole record's length) and the magic b1 0b b1 0b.
 *
 * Main blob (type 0x8106, 120 bytes), offsets from its first byte:
 *     0  8  true size: the plain file's length, be64
 *     8 16  nonce
 *    24 16  locked key (first pass phrase)
 *    40 16  key check
 *    56 16  salt
 *    72 32  checksum text of the plain file (lower-case hex, no terminator)
 *   104  2  word 0 (be16): 0
 *   106  2  word 1 (be16): checksum mode (4 sparse, 2 old sparse, 0 none)
 *   108  2  word 2 (be16): 1
 *   110  2  word 3 (be16): 1; every extra record repeats it
 *   112  8  tail: 81 06 80 78 b1 0b b1 0b
 * Extra record (type 0x8107, 26 bytes): the file key locked under a further
 * pass phrase (16), word 3 (be16), tail 81 07 80 1a b1 0b b1 0b.
 * Binding record (type 0x8108, 72 bytes), written after the main blob by a
 * sender that encrypts in-line: the identity of the file the chain was made
 * for (32) and a MAC under the file key over the nonce and that identity
 * (32), tail 81 08 80 48 b1 0b b1 0b. Only a sender resuming the file reads
 * it; the search below steps over it as over any record of another type.
 */
#ifndef VRELCRYPTO_BLOB_H
#define VRELCRYPTO_BLOB_H

#include <stddef.h>
#include <stdint.h>

#include "vrelcrypto.h"
#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

#define VRELCRYPTO_BLOB_SIZE 120           /* main blob, bytes */
#define VRELCRYPTO_XREC_SIZE 26            /* extra pass-phrase record, bytes */
#define VRELCRYPTO_TAIL_SIZE 8             /* record tail, bytes */
#define VRELCRYPTO_TYPE_MAIN 0x8106        /* main blob type */
#define VRELCRYPTO_TYPE_XREC 0x8107        /* extra record type */
#define VRELCRYPTO_LEN_FLAG 0x8000         /* flag bit of the length field */
#define VRELCRYPTO_CHAIN_WINDOW 8192       /* readers search the last 8,192 bytes of a file */
#define VRELCRYPTO_META_SUFFIX ".zev-meta" /* side file: the data file's path + this */
/* Most locked keys a chain inside the 8,192-byte window can hold (main + 310 extra). */
#define VRELCRYPTO_MAX_KEYS 311

/* The record magic, b1 0b b1 0b. */
extern const uint8_t vrelcrypto_magic[4];

/* The 120-byte main blob as stored (byte fields only: no padding, no host order). */
typedef struct vrelcrypto_blob {
    uint8_t true_size[8];                    /* be64 plain length */
    uint8_t nonce[VRELCRYPTO_KEY_SIZE];      /* nonce */
    uint8_t locked_key[VRELCRYPTO_KEY_SIZE]; /* file key locked under the first pass phrase */
    uint8_t key_check[VRELCRYPTO_KEY_SIZE];  /* MD5(salt || file key) */
    uint8_t salt[VRELCRYPTO_KEY_SIZE];       /* salt */
    uint8_t checksum[32];                    /* checksum text, no terminator */
    uint8_t words[4][2];                     /* words 0-3, be16 each */
    uint8_t type[2];                         /* 0x81 0x06 */
    uint8_t length[2];                       /* 0x80 0x78 */
    uint8_t magic[4];                        /* b1 0b b1 0b */
} vrelcrypto_blob_t;

/* The main blob's fields in host order. */
typedef struct vrelcrypto_blob_info {
    uint64_t true_size;                      /* plain length, bytes */
    uint8_t nonce[VRELCRYPTO_KEY_SIZE];      /* nonce */
    uint8_t locked_key[VRELCRYPTO_KEY_SIZE]; /* locked key of the main blob */
    uint8_t key_check[VRELCRYPTO_KEY_SIZE];  /* key check */
    uint8_t salt[VRELCRYPTO_KEY_SIZE];       /* salt */
    char checksum[32];                       /* checksum text, no terminator */
    uint16_t words[4];                       /* words 0-3 */
} vrelcrypto_blob_info_t;

/* Writes the 120-byte main blob for |info| into |out|. Returns 0; EINVAL for NULL. */
ZV_EXPORT int vrelcrypto_blob_encode(const vrelcrypto_blob_info_t *info, uint8_t *out);

/*
 * Reads a 120-byte main blob at |in| into |info| after checking its tail
 * (type 0x8106, length 120 with the flag ignored, the magic).
 * Returns 0; EINVAL for NULL; VRELCRYPTO_CORRUPT for a bad tail.
 */
ZV_EXPORT int vrelcrypto_blob_decode(const uint8_t *in, vrelcrypto_blob_info_t *info);

/*
 * Writes a 26-byte extra record holding |locked| and |word3| into |out|.
 * Returns 0; EINVAL for NULL.
 */
ZV_EXPORT int vrelcrypto_xrec_encode(const uint8_t *locked, uint16_t word3, uint8_t *out);

/* The records of a chain, as vrelcrypto_find_chain finds them in a buffer. */
typedef struct vrelcrypto_chain {
    const uint8_t *main;                      /* the main blob */
    const uint8_t *keys[VRELCRYPTO_MAX_KEYS]; /* the extra records' locked keys, newest first */
    int extras;                               /* their number */
} vrelcrypto_chain_t;

/*
 * Finds the chain at the end of the |length| bytes of |buffer| (which end
 * where the stream ends): walks records backwards from the end while their
 * tails carry the magic, remembering extra records and stepping over records
 * of other types, until the main blob; fills |*chain| with what it found.
 * Returns VRELCRYPTO_OK; VRELCRYPTO_CORRUPT for a buffer under 120 bytes, no
 * chain, a record length running past the start, below its own tail, an
 * extra record not 26 bytes long, more keys than VRELCRYPTO_MAX_KEYS, or a
 * NULL |buffer| or |chain|. Not exported: the decryption handles
 * (vrelcrypto_decrypt.h) and vrelcrypto_get_blob_size read chains with it.
 */
int vrelcrypto_find_chain(const uint8_t *buffer, size_t length, vrelcrypto_chain_t *chain);

/*
 * Locates the chain without a handle. |*chain_length| (optional) = bytes from
 * the main blob's first byte to the end of the buffer, |*true_size|
 * (optional) = the main blob's true size. Returns VRELCRYPTO_OK or
 * VRELCRYPTO_CORRUPT.
 */
ZV_EXPORT int vrelcrypto_get_blob_size(const uint8_t *buffer, size_t length, uint64_t *chain_length,
                                       uint64_t *true_size);

ZV_END_DECLS

#endif /* VRELCRYPTO_BLOB_H */

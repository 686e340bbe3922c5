/*
 * zv_csum.h - digests of local files: a whole-file MD5 with a fixed result
 * record, and a checksum over a byte range of an open file with any of the
 * checksum kinds below, optionally sparse (80 samples of 64 KiB spread over a
 * large range). Also names the kinds and parses kind names.
 *
 * Digests come from OpenSSL. The computations keep no shared state; the
 * method table and the lower-case names are built once, on first use, and are
 * read-only afterwards, so every function is safe from any thread.
 */
#ifndef ZV_CSUM_H
#define ZV_CSUM_H

#include <openssl/types.h>
#include <stdint.h>

#include "zv_defs.h"
#include "zv_errors.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Checksum kinds; the value is the index used on the wire and in records. */
typedef enum zv_csum_type {
    ZV_CSUM_NONE = 0,         /* no digest, 0 bytes */
    ZV_CSUM_MD5 = 1,          /* MD5, 16 bytes */
    ZV_CSUM_SHA1 = 2,         /* SHA-1, 20 bytes */
    ZV_CSUM_SHA2_256_128 = 3, /* SHA-256 cut to its first 16 bytes */
    ZV_CSUM_SHA2_256 = 4,     /* SHA-256, 32 bytes */
    ZV_CSUM_SHA2_384 = 5,     /* SHA-384, 48 bytes */
    ZV_CSUM_SHA2_512 = 6      /* SHA-512, 64 bytes */
} zv_csum_type_t;

/* Number of checksum kinds (NONE included). */
#define ZV_CSUM_TYPE_COUNT 7
/* Largest digest of any kind (bytes). */
#define ZV_CSUM_MAX_DIGEST 64

/*
 * A digest method: which kind it computes, how many bytes it produces and the
 * OpenSSL digest that does the work. For SHA2_256_128 |md| is SHA-256 and the
 * checksum functions keep the first 16 bytes of its output; whoever digests
 * with |md| directly must do the same cut. The records are constant and live
 * for the process; never free them.
 */
typedef struct zv_csum_method {
    zv_csum_type_t type; /* the kind computed */
    uint32_t size;       /* digest size produced, bytes */
    const EVP_MD *md;    /* OpenSSL digest used; NULL when it is unavailable */
} zv_csum_method_t;

/* Result of zv_file_checksum; zeroed as a whole on failure. */
typedef struct zv_checksum {
    unsigned char digest[ZV_CSUM_MAX_DIGEST]; /* the digest; its first |length| bytes are valid */
    uint64_t length;                          /* digest size, bytes */
    char hex[2 * ZV_CSUM_MAX_DIGEST + 1];     /* the digest as upper-case hex, terminated */
} zv_checksum_t;

/* Result of zv_file_md5 (50 bytes); zeroed as a whole on failure. */
typedef struct zv_md5sum {
    unsigned char digest[16]; /* the raw MD5 digest */
    char terminator;          /* always 0 */
    char hex[33];             /* the digest as 32 lower-case hex characters, terminated */
} zv_md5sum_t;

/* Range length from which the sparse rule samples instead of reading (5 MiB). */
#define ZV_CSUM_SPARSE_LIMIT 5242880
/* Number of 64 KiB samples of the sparse rule. */
#define ZV_CSUM_SPARSE_CHUNKS 80
/* Chunk size of the range checksum (bytes). */
#define ZV_CSUM_CHUNK 65536
/* |sampling| value of zv_file_checksum that selects the sparse rule. */
#define ZV_CSUM_SAMPLING_SPARSE 2

/*
 * Describes the kind |type|: its name ("MD5", ...) at |name|, its method at
 * |method| (NULL for NONE) and its digest size in bytes at |size|. Each out
 * pointer may be NULL. The texts and methods are constant.
 * Returns 0; ENOENT for an unknown |type| (nothing is set).
 */
ZV_EXPORT int zv_csum_info(zv_csum_type_t type, const char **name, const zv_csum_method_t **method,
                           uint32_t *size);

/*
 * The SHA2_256_128 method (SHA-256 whose digest is cut to its first 16
 * bytes). Never NULL.
 */
const zv_csum_method_t *EVP_sha256_128(void);

/* The kind's name ("SHA2_256"); "Unknown" for a value above 6. Constant text. */
ZV_EXPORT const char *zv_csum_name_inline(zv_csum_type_t type);

/* The kind's name in lower case ("sha2_256"); "unknown" for a value above 6. Constant text. */
ZV_EXPORT const char *zv_csum_name_inline_lwr(zv_csum_type_t type);

/*
 * Parses the kind name |name| into |*type|. Besides an exact match ignoring
 * case, '-' and '_' are ignored and a "2" right after an "a" may be left out:
 * "sha-256", "SHA256" and "sha2-256" all give SHA2_256, "sha256-128" gives
 * SHA2_256_128, "sha-1" gives SHA1. Kinds are tried in the order of the enum.
 * Returns 0; ENOENT when nothing matches, for a NULL |name| or a name of 256
 * characters or more (|*type| untouched); EINVAL for a NULL |type|.
 */
ZV_EXPORT int zv_csum_type(const char *name, zv_csum_type_t *type);

/*
 * Digest of the bytes |start| (inclusive) to |end| (exclusive) of the open
 * file |fh| with |method|; |end| -1 means the file's size. |sampling| 2 (the
 * sparse rule): a range above 5 MiB is digested as 80 chunks of 64 KiB spread
 * evenly from its start, the last one ending at most 78 bytes before the end
 * of the range (a range of at most 5 MiB + 78 bytes: its first 5 MiB); any
 * other |sampling| reads the whole range. The file position moves.
 * On success |*result| holds the digest, its length and its hex text; on
 * failure it is zeroed and the failure is logged.
 * Returns 0; EINVAL for a NULL argument, a method without digest, a negative
 * |start|, or an |end| below |start|; ENOMEM; the errors of zv_file_fstat,
 * zv_file_seek and zv_file_read; ERANGE when the file ends before the range
 * does; EHASHSUM when the digest fails.
 */
ZV_EXPORT int zv_file_checksum(zv_file_t *fh, const zv_csum_method_t *method, zv_checksum_t *result,
                               int sampling, int64_t start, int64_t end);

/*
 * zv_file_checksum over the whole file: of |fh| when it is not NULL,
 * otherwise of |path| (opened read-only and closed again).
 * Returns the checksum's result; the open's error (logged); when the checksum
 * succeeded, the close's error.
 */
ZV_EXPORT int zv_file_checksum_full(zv_file_t *fh, const char *path, const zv_csum_method_t *method,
                                    zv_checksum_t *result);

/*
 * Opens |path| read-only, runs zv_file_checksum with the given arguments and
 * closes the file. Results as zv_file_checksum_full.
 */
ZV_EXPORT int zv_file_checksum_by_name(const char *path, const zv_csum_method_t *method,
                                       zv_checksum_t *result, int sampling, int64_t start,
                                       int64_t end);

/*
 * MD5 of a whole file: from offset 0 of |fh| when it is not NULL, otherwise of
 * |path| (opened read-only and closed again). The MD5 stays available when
 * OpenSSL runs in FIPS mode.
 * Returns 0 with |*result| filled; the open's error (|*result| untouched);
 * EINVAL for a NULL |result| or both |fh| and |path| NULL; the seek or read
 * error, or EMD5SUM when the digest fails (|*result| zeroed, logged).
 */
ZV_EXPORT int zv_file_md5(zv_file_t *fh, const char *path, zv_md5sum_t *result);

ZV_END_DECLS

#endif /* ZV_CSUM_H */

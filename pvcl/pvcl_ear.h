/*
 * pvcl_ear.h - the storage layer's seam to encryption at rest.
 *
 * A storage instance encrypts a user's files at rest when an at-rest
 * password applies to them. The layer asks through the functions below:
 * the front (pvcl.h) to hide and carry along the side files (the file's
 * path followed by ".zev-meta", which hold the key records) and to encrypt
 * small files whole; the I/O layer (pvclntl.h) to open a filter when it
 * opens a file, to decrypt the chunks a read brings in, to encrypt the
 * chunks its workers write and to close the filter with the file.
 *
 * The work itself belongs to the at-rest encryption, which installs its
 * functions as a hook table with pvcl_ear_set_hooks. Until a table is
 * installed (and for every hook a table leaves NULL) no password applies to
 * any path and data pass through unchanged: files are read and written as
 * they are, side files are neither hidden nor carried along.
 *
 * The hook table is process-wide: install it once at start-up, before any
 * storage instance is created; later reads take no lock.
 */
#ifndef PVCL_EAR_H
#define PVCL_EAR_H

#include <stdint.h>
#include <sys/uio.h>

#include "pvcl_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

typedef struct pvcl_env pvcl_env_t;

/* Suffix of the side file that holds a file's key records. */
#define PVCL_EAR_SIDE_SUFFIX ".zev-meta"
/* Size of a password buffer, terminator included (bytes). */
#define PVCL_EAR_PASS_SIZE 256
/* The at-rest cipher works in units of this many bytes. */
#define PVCL_EAR_UNIT 128
/* Largest side file (key-record chain) read back (bytes). */
#define PVCL_EAR_KEYREC_MAX 8192
/* pvcl_env_ear_password: no password applies. */
#define PVCL_EAR_NO_PASSWORD 2

/* At-rest state of one open file (inside the I/O layer's file record). */
typedef struct pvcl_ear_state {
    char side_file[PVCL_PATH_MAX]; /* the file's path followed by ".zev-meta" (cut at 2047) */
    void *filter;                  /* the file's crypto filter, or NULL: not encrypted at rest */
    void *front_pad;               /* bytes carried between consecutive chunks, or NULL */
} pvcl_ear_state_t;

/*
 * The functions of the at-rest encryption. Each may be NULL: the layer then
 * behaves as described for it.
 */
typedef struct pvcl_ear_hooks {
    /*
     * Whether a password applies to |path| of the instance whose provider
     * environment is |env|: 0 with the password copied into |buf| of |size|
     * bytes when |buf| is given (EBUFFER when it does not fit);
     * PVCL_EAR_NO_PASSWORD when none applies; another error when the user's
     * setting is unusable. NULL: no password applies anywhere.
     */
    int (*password)(pvcl_env_t *env, const char *path, char *buf, size_t size);
    /*
     * Prepares decryption of |path| of |size| bytes, just opened for reading
     * on |pvcl|, into |st|. 0 or an error (the open then fails). NULL: 0.
     */
    int (*openread)(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path, uint64_t size);
    /*
     * Prepares encryption of |path|, just opened for writing with the
     * expected |size|; may clear |*resume|. 0 or an error (the open then
     * fails). NULL: 0.
     */
    int (*openwrite)(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path, uint32_t *resume,
                     uint64_t size);
    /*
     * Decrypts in place the |count| buffers of one read starting at the file
     * |offset|; may shorten buffers where the plain text ends. NULL: 0.
     */
    int (*decrypt)(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov, uint32_t count);
    /*
     * Encrypts in place the chunk |iov| at the file |offset| (called by the
     * I/O layer's workers, with copies of the filter, several at once); the
     * buffer holds |capacity| bytes and iov->iov_len becomes the output
     * length. An error keeps the chunk from reaching the provider. NULL:
     * EUNIMPL when |st| holds a filter.
     */
    int (*encrypt_chunk)(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov,
                         uint64_t capacity);
    /* Closes the filter of |st| (filter and pad cleared). NULL: 0. */
    int (*fini)(pvcl_ear_state_t *st);
    /*
     * Encrypts the |length| bytes of a small file whole under |password|
     * into a new heap buffer |*out| of |*out_length| bytes (free it with
     * free()): the first |length| bytes are the encrypted contents, the rest
     * the key record. NULL: EUNIMPL.
     */
    int (*encrypt_buffer)(const char *password, const void *data, size_t length, void **out,
                          size_t *out_length);
    /*
     * Decrypts in place the |*length| bytes of a small file read at |offset|
     * (a multiple of PVCL_EAR_UNIT) with |password| and the key record
     * |keyrec| of |keyrec_length| bytes; |*length| becomes the plain bytes.
     * NULL: EUNIMPL.
     */
    int (*decrypt_buffer)(const char *password, void *data, size_t *length, uint64_t offset,
                          const void *keyrec, size_t keyrec_length);
} pvcl_ear_hooks_t;

/*
 * Installs |hooks| (kept by pointer: it must stay valid; NULL goes back to
 * no encryption at rest) and returns the previous table (NULL for none).
 */
ZV_EXPORT const pvcl_ear_hooks_t *pvcl_ear_set_hooks(const pvcl_ear_hooks_t *hooks);

/* The installed table, or NULL. */
ZV_EXPORT const pvcl_ear_hooks_t *pvcl_ear_get_hooks(void);

/*
 * Whether an at-rest password applies to |path| for the instance of |env|:
 * 0 (copied into |buf| of |size| bytes when |buf| is given; EBUFFER when it
 * does not fit), PVCL_EAR_NO_PASSWORD, or another error when the user's
 * setting is unusable (logged "%s(): %s, errno:%d, err desc:%s" with
 * "pvcl_env_ear_password" and "Error retrieving EAR password."). |unused|
 * is not read.
 */
ZV_EXPORT int pvcl_env_ear_password(pvcl_env_t *env, const char *path, void *unused, char *buf,
                                    size_t size);

/*
 * 1 when the directory entry |name| is a side file to hide: it ends in
 * ".zev-meta" and a password applies to it; 0 otherwise and for a NULL
 * instance.
 */
ZV_EXPORT int pvcl_ear_skip_file(pvcl_t *pvcl, const char *name);

/* Prepares decryption of a file opened for reading (hook openread). */
ZV_EXPORT int pvcl_ear_openread(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path,
                                uint64_t size);

/*
 * Prepares encryption of a file opened for writing (hook openwrite); may
 * clear |*resume|. |unused1| and |unused2| are not read.
 */
ZV_EXPORT int pvcl_ear_openwrite(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path,
                                 void *unused1, void *unused2, uint32_t *resume, uint64_t size);

/* Decrypts the chunks of one read in place (hook decrypt); 0 without a filter. */
ZV_EXPORT int pvcl_ear_decrypt(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov,
                               uint32_t count);

/*
 * Encrypts one chunk in place for a worker (hook encrypt_chunk); 0 and
 * nothing done without a filter.
 */
ZV_EXPORT int pvcl_ear_encrypt_chunk(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov,
                                     uint64_t capacity);

/* 1 when |st| holds a filter, else 0. */
ZV_EXPORT int pvcl_ear_active(const pvcl_ear_state_t *st);

/* Closes the filter of |st| (hook fini). 2 when there is none. */
ZV_EXPORT int pvcl_ear_fini(pvcl_ear_state_t *st);

ZV_END_DECLS

#endif /* PVCL_EAR_H */

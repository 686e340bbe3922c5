/*
 * pvcl_ear.h - the storage layer's encryption at rest.
 *
 * A storage instance encrypts a user's files at rest when an at-rest
 * password applies to them: the user option set of the instance holds a
 * content-protection secret (transfer/encryption/content_protection_secret),
 * and then the secret applies to every path. Files written through the
 * layer hold only the ciphertext of their data; their key-record chain lives
 * in the side file, the file's path followed by ".zev-meta", which the layer
 * reads and writes through the instance's own provider (file_contents and
 * file_create), so encryption works with every provider that can store a
 * small file.
 *
 * The layer asks through the functions below: the front (pvcl.h) to hide and
 * carry along the side files and to encrypt small files whole; the I/O layer
 * (pvclntl.h) to open a filter when it opens a file, to decrypt the chunks a
 * read brings in, to encrypt the chunks its workers write, to settle the
 * side file at the end of a written file and to close the filter with the
 * file.
 *
 * Rules that callers rely on:
 *  - A password that cannot be had (required but empty, too long for its
 *    buffer, an unreadable setting) fails the open or the small-file
 *    operation with that error: a file is never written or read in clear
 *    because its password could not be found.
 *  - Every open under a password gets a filter, whatever its size, but for
 *    the read of an empty file: a write of unknown size (0) stores its true
 *    size in the side file when its end of file is written; a read of size
 *    0 whose stored file is empty makes no filter and reads no side file
 *    (the front stores an empty file without one); any other read of a file
 *    without a side file fails (ENOENT), a wrong password or a corrupt
 *    chain fails with EINVAL.
 *  - Chunk sizes that are multiples of the cipher's unit (PVCL_EAR_UNIT)
 *    let chunks of one file be encrypted and decrypted in any order and by
 *    several workers at once. Other chunk sizes carry the partial unit at a
 *    chunk's end to the next chunk: chunks are then encrypted one at a time
 *    and must be written in offset order from the file's start (a chunk
 *    whose predecessor has not been encrypted fails with EINVAL and never
 *    reaches storage; a resumed write starts over at 0); reads may start
 *    anywhere, a read that does not continue the previous one takes the
 *    bytes it needs from the stored file.
 *
 * The work is done by the built-in table of functions (the crypto filters of
 * vrelcrypto_filter.h under the user option set's pass phrase). A program or
 * test may install a table of its own with pvcl_ear_set_hooks; every slot it
 * leaves NULL behaves as described for that slot. The table pointer is
 * process-wide: install it before storage instances are created; reads take
 * no lock.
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
    char side_file[PVCL_PATH_MAX]; /* the file's path followed by ".zev-meta" (cut at PVCL_PATH_MAX
                                      - 1) */
    void *filter;                  /* the file's crypto filter, or NULL: not encrypted at rest */
    void *front_pad; /* partial unit carried between chunks of a chunk size that is no multiple
                        of PVCL_EAR_UNIT (vrelcrypto_front_pad_t), or NULL */
    void *glue;      /* the built-in table's state of the file (instance, sizes, chain), or NULL */
} pvcl_ear_state_t;

/*
 * The functions of the at-rest encryption (the built-in table, or one
 * installed with pvcl_ear_set_hooks). In an installed table each slot may be
 * NULL: the layer then behaves as described for it.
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
    /*
     * The end of file of a written file reached storage (called by a worker
     * before fini): stores what only the end tells, such as the true size of
     * a file opened with size 0. An error is reported with the end-of-file
     * write. NULL: 0.
     */
    int (*end_of_file)(pvcl_ear_state_t *st);
} pvcl_ear_hooks_t;

/*
 * Installs |hooks| (kept by pointer: it must stay valid; NULL goes back to
 * the built-in table) and returns the previous installed table (NULL when
 * the built-in one was in use).
 */
ZV_EXPORT const pvcl_ear_hooks_t *pvcl_ear_set_hooks(const pvcl_ear_hooks_t *hooks);

/* The table in use: the installed one, else the built-in one. Never NULL. */
ZV_EXPORT const pvcl_ear_hooks_t *pvcl_ear_get_hooks(void);

/*
 * The built-in table: the password is the user option set's content
 * protection secret (zv_uac_user_file_pass), the work is done by the crypto
 * filters. A program may copy it and replace single slots.
 */
ZV_EXPORT const pvcl_ear_hooks_t *pvcl_ear_builtin_hooks(void);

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

/*
 * Prepares decryption of |path| (resolved), opened for reading on |pvcl| with
 * the expected |size| (0 = not known) (hook openread). Built-in: without a
 * password, or with |size| 0 and an empty stored file (the provider's
 * file_stat), 0 and no filter; otherwise _pvclntl_open_crypto_handle with
 * action DECRYPT. Returns 0 or an error that fails the open: the password
 * lookup's error (EINVAL, EBUFFER, ...), ENOENT or the provider's error when
 * the side file cannot be read, EINVAL for a wrong password or a corrupt
 * chain, ENOMEM, EUNIMPL when the provider cannot read small files.
 */
ZV_EXPORT int pvcl_ear_openread(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path,
                                uint64_t size);

/*
 * Prepares encryption of |path| (resolved), opened for writing on |pvcl| with
 * the expected |size| (0 = not known) (hook openwrite); |*resume| is cleared
 * when the file cannot be resumed (no side file). Built-in: without a
 * password 0 and no filter; with one, _pvclntl_open_crypto_handle with action
 * ENCRYPT. Returns 0 or an error that fails the open: the password lookup's
 * error, EINVAL for a side file that the password does not open (resume),
 * the provider's error storing or reading the side file, ENOMEM, EUNIMPL.
 * |unused1| and |unused2| are not read.
 */
ZV_EXPORT int pvcl_ear_openwrite(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path,
                                 void *unused1, void *unused2, uint32_t *resume, uint64_t size);

/*
 * The common work of the two opens: |action| 3 (DECRYPT) or 4 (ENCRYPT) for
 * |path| of |size| bytes under |password|, into |st|. Builds the side file's
 * name; with |*resume| set reads the side file (8,192 bytes at most; for
 * ENCRYPT a missing one clears |*resume| and a new chain is made, any other
 * failure is returned; a provider without file_contents clears |*resume| and
 * gives EUNIMPL); opens the filter; for ENCRYPT with a new chain writes the
 * new 120-byte main record as the side file with permission bits 0600
 * (EUNIMPL without file_create). Returns 0 or the error; on error |st| holds
 * no filter.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace pvcl_detail {
int _pvclntl_open_crypto_handle(pvcl_t *pvcl, const char *path, int action, pvcl_ear_state_t *st,
                                const char *password, uint64_t size, uint32_t *resume);
} // namespace pvcl_detail
ZV_BEGIN_DECLS
#endif

/*
 * Decrypts the |count| buffers of one read in place (hook decrypt), the
 * first at file |offset|, each following where the previous ends. A buffer
 * in which the plain text ends is shortened to it and every later buffer's
 * length becomes 0. 0 without a filter; the filter's error otherwise.
 */
ZV_EXPORT int pvcl_ear_decrypt(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov,
                               uint32_t count);

/*
 * Encrypts one chunk in place for a worker (hook encrypt_chunk); 0 and
 * nothing done without a filter. Several workers may call it at once for
 * chunks of one file (see the chunk-size rule at the top). Returns 0 or the
 * filter's error (the chunk must then not be written); EUNIMPL when an
 * installed table has no encrypt_chunk.
 */
ZV_EXPORT int pvcl_ear_encrypt_chunk(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov,
                                     uint64_t capacity);

/*
 * The end of file of a written file has reached storage (hook end_of_file).
 * Built-in: when the side file's true size differs from the file's final
 * size (the size given at open, or for size 0 the end of the furthest chunk
 * written, never below what the side file held), the side file is written
 * again with that size. 0 without a filter; the provider's error otherwise.
 */
ZV_EXPORT int pvcl_ear_end_of_file(pvcl_ear_state_t *st);

/* 1 when |st| holds a filter, else 0. */
ZV_EXPORT int pvcl_ear_active(const pvcl_ear_state_t *st);

/*
 * Closes the filter of |st| and releases its state (hook fini). Returns the
 * filter's close result; ENOENT (2) when there is none.
 */
ZV_EXPORT int pvcl_ear_fini(pvcl_ear_state_t *st);

ZV_END_DECLS

#endif /* PVCL_EAR_H */

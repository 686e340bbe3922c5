/*
 * vrelcrypto_decrypt.h - decryption handles for files encrypted at rest and
 * changes of their protection (adding, replacing and removing pass phrases).
 *
 * A handle works in one of two modes:
 *  - file mode: opened on a path, it finds the key-blob chain (the file's
 *    trailer, else its ".zev-meta" side file), unlocks the file key and
 *    hands out the plain text piece by piece (vrelcrypto_file_decrypt_*);
 *  - buffer mode: opened on a buffer that ends with a chain (or on a bare key
 *    and nonce), it is fed the ciphertext in file order and produces plain
 *    text (vrelcrypto_buf_decrypt_*); the decryption filters drive it.
 *
 * Every operation returns a vrelcrypto_kind_t (vrelcrypto.h) and leaves its
 * words, followed by the system's text for an errno where one is involved,
 * in the handle's error text. A handle belongs to one thread at a time;
 * copies made with vrelcrypto_file_decrypt_dupe are independent.
 */
#ifndef VRELCRYPTO_DECRYPT_H
#define VRELCRYPTO_DECRYPT_H

#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>

#include "vrelcrypto.h"
#include "vrelcrypto_blob.h"
#include "zv_defs.h"
#include "zv_errors.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Size of a handle's read buffer (bytes) and of its error text. */
#define VRELCRYPTO_READ_SIZE 65536
#define VRELCRYPTO_ERROR_SIZE 256

typedef struct vrelcrypto_decrypt vrelcrypto_decrypt_t;

/*
 * A decryption handle; allocated zeroed by vrelcrypto_file_decrypt_init and
 * freed by the close operations. Callers read the fields, never write them.
 */
struct vrelcrypto_decrypt {
    zv_file_t file;                     /* the encrypted file (file mode); closed in buffer mode */
    uint8_t key[VRELCRYPTO_KEY_SIZE];   /* the file key, unlocked from the chain */
    EVP_CIPHER_CTX *aes;                /* AES-128-ECB encrypt context under the key */
    zv_file_t file2;                    /* second file field, always closed */
    zv_stat_t stat;                     /* stat of the file whose chain was read */
    vrelcrypto_blob_info_t blob;        /* the main blob's fields (host order) */
    uint64_t bytes_left;                /* plain bytes still to hand out */
    uint8_t nonce[VRELCRYPTO_KEY_SIZE]; /* working nonce (copied at open) */
    uint64_t offset;                    /* file position of the next ciphertext byte to decrypt */
    uint64_t read_fill;                 /* file mode: bytes of plain text in the read buffer */
    uint64_t read_pos;                  /* file mode: bytes of it already handed out */
    uint64_t pending; /* buffer mode: ciphertext bytes held in the buffer (partial unit) */
    uint8_t buffer[VRELCRYPTO_READ_SIZE]; /* read buffer / chain search / partial unit */
    char error[VRELCRYPTO_ERROR_SIZE];    /* text of the last failure, terminated */
    uint8_t *tail; /* buffer mode: heap copy of the last data-area bytes that came with the chain */
    size_t tail_len; /* their count */
};

/* A zeroed handle with its files closed, or NULL when memory is short. */
ZV_EXPORT vrelcrypto_decrypt_t *vrelcrypto_file_decrypt_init(void);

/*
 * Opens |path| into |handle| (made by vrelcrypto_file_decrypt_init), reads
 * its chain and unlocks the key with |pass_phrase|. When that fails for any
 * reason, the chain is read from the side file (|path| + ".zev-meta"):
 * when the side file cannot be opened the first failure is returned, when
 * its chain fails that failure. Then keys the AES context, sets bytes left
 * to the true size and rewinds the data file.
 * Returns VRELCRYPTO_OK; VRELCRYPTO_READ_FAIL ("Cannot open file: ",
 * "Cannot seek in file: ", ...; errno to |*errno_out| when given), the kinds
 * of vrelcrypto_extract_blob; VRELCRYPTO_CORRUPT ("Input file is corrupt")
 * when the main blob's true size does not fit the data area: more than the
 * bytes before a trailing chain, or 16 or more below the area either way
 * (the area pads the ciphertext by at most 15 bytes); VRELCRYPTO_NO_HANDLE
 * without a handle.
 */
ZV_EXPORT int vrelcrypto_file_decrypt_open(const char *pass_phrase, const char *path,
                                           vrelcrypto_decrypt_t *handle, int *errno_out);

/*
 * Writes the next piece of plain text (at most |size| bytes) to |out| and its
 * length to |*length|; length 0 means the end.
 * Returns VRELCRYPTO_OK; VRELCRYPTO_NO_HANDLE without a handle or length
 * variable, or with a |size| under 128 ("Output buffer too small");
 * VRELCRYPTO_READ_FAIL "Cannot read file" for a failed read and "Read failed"
 * for a file whose data area ends before the true size.
 */
ZV_EXPORT int vrelcrypto_file_decrypt_some(vrelcrypto_decrypt_t *handle, uint8_t *out, size_t size,
                                           size_t *length);

/*
 * Frees the held tail, releases the AES context, closes the file, frees the
 * handle and clears |*handle|. A NULL |handle| or |*handle| is ignored.
 */
ZV_EXPORT void vrelcrypto_file_decrypt_close(vrelcrypto_decrypt_t **handle);

/* The handle's error text (empty when nothing failed); "" for NULL. */
ZV_EXPORT const char *vrelcrypto_file_decrypt_error(const vrelcrypto_decrypt_t *handle);

/*
 * A full copy of |handle| with its own AES context and its own copy of the
 * held tail; both file fields of the copy are closed, so a copy serves buffer
 * mode only. NULL for NULL or when memory is short. Free with a close
 * operation.
 */
ZV_EXPORT vrelcrypto_decrypt_t *vrelcrypto_file_decrypt_dupe(const vrelcrypto_decrypt_t *handle);

/*
 * Opens |handle| in buffer mode on the |length| bytes at |buffer|, which end
 * with a chain: runs the chain search with |pass_phrase|, keys the AES
 * context, and keeps a heap copy of the bytes before the main blob (at most
 * the true size: bytes of a padded data area behind the true size are
 * dropped) as the held tail, to be decrypted when the input runs out.
 * Returns VRELCRYPTO_OK; the kinds of vrelcrypto_extract_blob_mem;
 * VRELCRYPTO_NO_MEMORY when the tail cannot be copied; VRELCRYPTO_NO_HANDLE.
 */
ZV_EXPORT int vrelcrypto_buf_decrypt_open(const char *pass_phrase, const uint8_t *buffer,
                                          size_t length, vrelcrypto_decrypt_t *handle);

/*
 * Buffer mode without a chain: keys the AES context with the 16-byte |key|,
 * copies the 16-byte |nonce|, sets the true size and bytes left.
 * Returns VRELCRYPTO_OK; VRELCRYPTO_NO_HANDLE for a NULL argument;
 * VRELCRYPTO_NO_MEMORY when the context cannot be made.
 */
ZV_EXPORT int vrelcrypto_buf_decrypt_open_micro(const uint8_t *key, const uint8_t *nonce,
                                                uint64_t true_size, vrelcrypto_decrypt_t *handle);

/* |*size| = the handle's true size. Returns 0; VRELCRYPTO_NO_HANDLE for NULL. */
ZV_EXPORT int vrelcrypto_buf_decrypt_true_size(const vrelcrypto_decrypt_t *handle, uint64_t *size);

/*
 * Decrypts the next ciphertext piece: |input| holds |in_len| bytes in file
 * order following the stream offset (and any partial unit held back from
 * the previous piece); input beyond the true size is ignored. Plain text
 * goes to |out| (|out_size| bytes, at least 128); |*produced| receives its
 * count. Whole 128-byte units are emitted until the last piece, which is cut
 * to the true size; what does not fit the output or ends in a partial unit
 * is held (at most 65,536 bytes) until later input completes it. An |in_len|
 * of 0 asks for everything still held: the held tail when the input has
 * reached it, else the partial unit, which stays held while incomplete.
 * Returns VRELCRYPTO_OK; VRELCRYPTO_EOF "EOF reached" for input after the end
 * of the plain text; EEND for an empty push before the end with nothing
 * held; VRELCRYPTO_NO_HANDLE "Output buffer too small" for |out_size| under
 * 128 or when more than 65,536 bytes would be held (nothing consumed), or
 * without a handle or |produced|.
 */
ZV_EXPORT int vrelcrypto_buf_decrypt_some(vrelcrypto_decrypt_t *handle, const uint8_t *input,
                                          size_t in_len, uint8_t *out, size_t out_size,
                                          size_t *produced);

/* As vrelcrypto_file_decrypt_close. */
ZV_EXPORT void vrelcrypto_buf_decrypt_close(vrelcrypto_decrypt_t **handle);

/*
 * Moves the stream offset of |handle| to |offset|, a multiple of 128 not
 * beyond the true size; bytes left change by (old offset - |offset|) and a
 * held partial unit is dropped. Returns 0; 1 with the log line "Crypto seeks
 * can only be to 128 byte boundaries" for an unaligned offset, or "Crypto
 * seek beyond the end of the data" past the true size; 1 for NULL.
 */
ZV_EXPORT int vrelcrypto_state_set_offset(vrelcrypto_decrypt_t *handle, uint64_t offset);

/*
 * Whether |path| carries a chain (in itself or in its side file), tested
 * with the empty pass phrase. Returns VRELCRYPTO_OK when it does,
 * VRELCRYPTO_NOT_PROTECTED when it does not, VRELCRYPTO_READ_FAIL (errno to
 * |*errno_out|) when the file cannot be opened or read.
 */
ZV_EXPORT int vrelcrypto_file_is_protected(const char *path, int *errno_out);

/*
 * Changes the chain at the end of the |*length| bytes of |buffer| (room for
 * |size| bytes) in place. The key that |current| unlocks is found; with
 * |change| its slot is blanked (16 zero bytes) and becomes the target. With
 * |new_pass| the file key is locked under it into the target, or, without
 * one, into the first blank slot (newest extra record first, main blob
 * last), or into a new 26-byte extra record appended behind the buffer's end
 * (|*length| grows by 26). Word 3 of the main blob is set to 1.
 * So: adding (|change| 0) fills a blank slot or appends; changing replaces
 * the matching key; changing without |new_pass| removes that pass phrase.
 * Returns VRELCRYPTO_OK; the kinds of the chain search; VRELCRYPTO_NO_HANDLE
 * for a NULL argument, a buffer without room for an appended record, a
 * chain that would outgrow the 8,192-byte window, or a removal that would
 * leave no pass phrase able to unlock the file ("Cannot remove the only
 * pass phrase"); VRELCRYPTO_NO_MEMORY.
 */
ZV_EXPORT int vrelcrypto_file_change_protection(const char *current, const char *new_pass,
                                                int change, uint8_t *buffer, size_t *length,
                                                size_t size);

/*
 * Changes a stored file in place, on the caller's |handle| (opened or not):
 * with |new_pass| appends one extra record locking the file key under it;
 * without, cuts the file right behind its main blob, removing every extra
 * record. The chain is read from the file with |current|, else from its side
 * file, which is then the file changed. The handle is left with that file
 * open; the caller closes the handle.
 * Returns VRELCRYPTO_OK; the kinds of the chain search (the data file's when
 * the side file fails too); VRELCRYPTO_WRITE_FAIL ("Cannot open file:",
 * "Cannot seek in file: ", "Cannot write output file: ", "Cannot truncate
 * file:"; errno to |*errno_out|); VRELCRYPTO_NO_HANDLE without a handle.
 */
ZV_EXPORT int vrelcrypto_file_reprotect(const char *current, const char *new_pass, const char *path,
                                        vrelcrypto_decrypt_t *handle, int *errno_out);

/*
 * Finds the chain at the end of the |length| bytes of |buffer|
 * (vrelcrypto_find_chain). |*main_out| (optional) receives the main blob's
 * address.
 * Without a handle that is all. With |handle| the main blob's fields are
 * copied into it and the candidate locked keys are tried with |pass_phrase|
 * (main blob first, then the extra records from the oldest to the newest);
 * the first that passes the key check leaves its file key in the handle.
 * |candidates| (optional; room for VRELCRYPTO_MAX_KEYS) receives the address
 * of each locked key found, newest extra record first and the main blob's
 * last, |*count_out| (optional) their number, |*index_out| (optional) the
 * index in that order of the one that matched (-1 until a match).
 * Returns VRELCRYPTO_OK; VRELCRYPTO_CORRUPT ("Input file is corrupt") for a
 * buffer under 120 bytes, no chain, a record length running past the start,
 * below its own tail, an extra record not 26 bytes long, more keys than
 * VRELCRYPTO_MAX_KEYS, or a main blob that fails its tail check;
 * VRELCRYPTO_BAD_PASS ("Passphrase doesn't match"); the message goes into the
 * handle's error text. A NULL |buffer| is corrupt.
 */
ZV_EXPORT int vrelcrypto_extract_blob_mem(vrelcrypto_decrypt_t *handle, const uint8_t *buffer,
                                          size_t length, const char *pass_phrase,
                                          const uint8_t **main_out, const uint8_t **candidates,
                                          int *count_out, int *index_out);

/*
 * Reads the last 8,192 bytes (or the whole file when shorter) of the file
 * open in |handle| into its read buffer and runs vrelcrypto_extract_blob_mem
 * on them with the handle. The handle's stat record is filled.
 * Returns the kinds above; VRELCRYPTO_READ_FAIL with "Cannot examine file: ",
 * "Cannot seek in file: " or "Cannot read file: " and the system's text
 * (errno to |*errno_out| when given); VRELCRYPTO_CORRUPT for a file under
 * 120 bytes or a short read; VRELCRYPTO_NO_HANDLE without a handle.
 */
ZV_EXPORT int vrelcrypto_extract_blob(vrelcrypto_decrypt_t *handle, const char *pass_phrase,
                                      int *errno_out);

/*
 * Records a failure: stores |err_no| into |*errno_var| when both are given;
 * with a handle, replaces its error text with |message| (when given)
 * followed by the system's text for |err_no| (when non-zero). Returns |kind|.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace pvcl_detail {
int _vrelcrypto_set_error(int kind, int err_no, int *errno_var, vrelcrypto_decrypt_t *handle,
                          const char *message);
} // namespace pvcl_detail
ZV_BEGIN_DECLS
#endif

ZV_END_DECLS

#endif /* VRELCRYPTO_DECRYPT_H */

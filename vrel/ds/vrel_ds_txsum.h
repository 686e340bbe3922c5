/*
 * vrel_ds_txsum.h - the sender's digest of a file, taken beside the data
 * transmitter.
 *
 * A session with an inline checksum kind (MD5 or SHA-1) sends each file's
 * digest in the file's last block. Taken on the data transmitter, as each
 * block is first read, the digest costs that one thread most of what it
 * spends besides sending. For a large local file the transmitter instead
 * starts a digest of its own thread ("zv-txsum") when the file is handed to
 * it: the thread reads the file itself, from the first block to send to the
 * file's size, in file order, continuing the digest the file had up to there
 * (the part a resume skips). The
 * reads come from the page cache the transmitter's read-ahead fills (or fill
 * it for the transmitter). The transmitter takes the result when it comes to
 * the file's last block and waits (EBUSY, as for a read not yet done) until
 * the digest is done, so the last block carries the same bytes as an inline
 * digest over an unchanged file. Large means VREL_DS_TXSUM_MIN_SIZE (4 MiB)
 * or more still to send; a file encrypted at rest or carrying an at-rest
 * blob, one sent from a storage instance or as a byte range, and one whose
 * digest comes from its resume record keep the inline digest (the block-I/O
 * callbacks decide, vrel_ds_blockio.h). A file changed while it is sent may give a
 * digest that differs from the bytes sent: the receiver's verdict then fails
 * the file, never the other way round.
 *
 * The digest thread has a descriptor of its own (a duplicate of the file's)
 * and a copy of the running digest: the file's item may close its file and
 * drop its checksum state at any time; vrel_ds_txsum_release stops the
 * thread (at its next piece), joins it and frees everything.
 *
 * Threads: a digest is started, asked and released by the thread that holds
 * the file (the data transmitter, or the thread that frees the item once the
 * transmitter is done with it); its own thread touches only the digest's
 * state, through atomics.
 */
#ifndef VREL_DS_TXSUM_H
#define VREL_DS_TXSUM_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Files smaller than this are digested on the transmitter as before (bytes). */
#define VREL_DS_TXSUM_MIN_SIZE (4u * 1024u * 1024u)

typedef struct vrel_ds_txsum vrel_ds_txsum_t;

/*
 * Starts a digest of the file behind |fd| from byte |from| to |size|,
 * continuing |running| (an EVP_MD_CTX *: the digest so far; copied, not
 * kept). NULL when the descriptor, the copy, memory or the thread cannot be
 * had (logged at debug level 1): the caller digests inline then.
 */
ZV_EXPORT vrel_ds_txsum_t *vrel_ds_txsum_start(const void *running, int fd, uint64_t from,
                                               uint64_t size);

/*
 * The finished digest: copies it to |out| (|out_size| bytes at most, the
 * rest of |out| untouched) and returns 0 with |*len| its length; EBUSY while
 * the thread still reads; the read's errno when the file could not be read
 * to |size| (EIO for a file that ended early; logged) or the digest failed.
 */
ZV_EXPORT int vrel_ds_txsum_result(vrel_ds_txsum_t *sum, uint8_t *out, size_t out_size,
                                   size_t *len);

/* Stops the thread (at its next piece), joins it and frees |sum|; NULL is ignored. */
ZV_EXPORT void vrel_ds_txsum_release(vrel_ds_txsum_t *sum);

ZV_END_DECLS

#endif /* VREL_DS_TXSUM_H */

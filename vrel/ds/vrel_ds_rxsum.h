/*
 * vrel_ds_rxsum.h - the receiver's own digest of a file, taken over the
 * bytes as they reach the disk.
 *
 * A session with an inline checksum kind (MD5 or SHA-1) carries the
 * sender's digest of each file in the file's last block. The receiver does
 * not take it on trust: the bytes the disk writer writes are fed into a
 * digest of its own, in file order, and when the file is complete the two
 * are compared before the file is reported done (vrel_ds_sink_done.h). A
 * block that arrived forged, or a hole that a resume left, then fails the
 * file instead of passing unnoticed.
 *
 * Blocks reach the disk out of order (losses are made good later), so the
 * digest is fed in two ways: a run written at exactly the digest's position
 * is fed from the writer's buffer (the common, in-order case costs no read);
 * whatever lies between the digest's position and the file's contiguous
 * on-disk figure is read back from the file (vrel_ds_rxsum_catch_up): the
 * bytes of a resumed file that an earlier run wrote, and the bytes written
 * ahead of a gap once the gap is filled. The finish reads the rest up to the
 * file's size.
 *
 * Thread: one digest belongs to one file and is used by the disk ring's
 * digest stage only (vrel_ds_ring.h: the thread beside the disk writer, or
 * the writer itself when it has none), from the file's registration (the
 * data receiver creates it before the file's first block can reach the ring)
 * to its finish; the result is read by the thread that finishes the file,
 * after the digest stage's all-blocks-written event handed the file over.
 */
#ifndef VREL_DS_RXSUM_H
#define VREL_DS_RXSUM_H

#include <stddef.h>
#include <stdint.h>

#include "vrel_xfer.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* The outcome of a comparison (vrel_ds_rxsum_verdict). */
#define VREL_DS_RXSUM_MATCH 0     /* the receiver's digest equals the sender's */
#define VREL_DS_RXSUM_MISMATCH 1  /* they differ, none was sent, or the file could not be read */
#define VREL_DS_RXSUM_UNCHECKED 2 /* nothing to compare: this receiver keeps no digest */

typedef struct vrel_ds_rxsum vrel_ds_rxsum_t;

/*
 * A digest of kind |kind| (VREL_CSUM_MD5 or VREL_CSUM_SHA1) over a file of
 * |size| bytes. NULL for another kind or when memory or the digest cannot
 * be had (the file is then received unchecked; logged).
 */
ZV_EXPORT vrel_ds_rxsum_t *vrel_ds_rxsum_create(int kind, uint64_t size);

/* Frees |sum|; NULL is ignored. */
ZV_EXPORT void vrel_ds_rxsum_destroy(vrel_ds_rxsum_t *sum);

/* Bytes fed so far: the digest's position in the file. 0 for NULL. */
ZV_EXPORT uint64_t vrel_ds_rxsum_position(const vrel_ds_rxsum_t *sum);

/*
 * A run of |len| bytes written at file offset |off|: when the run covers the
 * digest's position, the bytes from there to the run's end are fed (never
 * beyond the file's size). A run wholly before or after the position is
 * left for the read-back.
 */
ZV_EXPORT void vrel_ds_rxsum_run(vrel_ds_rxsum_t *sum, uint64_t off, const uint8_t *data,
                                 uint64_t len);

/*
 * Reads the file behind |fd| from the digest's position up to |upto| (cut at
 * the size) and feeds it. Returns 0; the read's errno (EIO for a file that
 * ends early), after which the digest is spoilt and its verdict a mismatch.
 */
ZV_EXPORT int vrel_ds_rxsum_catch_up(vrel_ds_rxsum_t *sum, int fd, uint64_t upto);

/*
 * Reads the rest of the file and finishes the digest (once; later calls
 * change nothing). Returns 0 or the read's error as vrel_ds_rxsum_catch_up.
 */
ZV_EXPORT int vrel_ds_rxsum_finish(vrel_ds_rxsum_t *sum, int fd);

/*
 * The verdict on a received file: the finished digest against the sender's
 * checksum record |sent| (VREL_XFER_CSUM_SIZE bytes: type, digest). This is
 * the one place that decides; callers act on its outcome alone.
 *
 * UNCHECKED only when |sum| is NULL: no digest was kept for the file (no
 * inline checksum agreed, a byte range, data kept encrypted, ...). Once a
 * digest is kept the sender owes a record of the same kind, so MISMATCH
 * when |sent| is NULL or of no kind (type 0: a sender that sent none, or a
 * checksum block that arrived empty and left the record zeroed) or of
 * another kind, and when the digest was never finished, could not read the
 * file, or differs. A record of no kind must not switch the check off:
 * whoever forges a plain session's data blocks forges that block too.
 * MATCH otherwise. |mine|, when not NULL, receives the receiver's record
 * (zeros unless finished).
 */
ZV_EXPORT int vrel_ds_rxsum_verdict(const vrel_ds_rxsum_t *sum, const uint8_t *sent,
                                    uint8_t mine[VREL_XFER_CSUM_SIZE]);

ZV_END_DECLS

#endif /* VREL_DS_RXSUM_H */

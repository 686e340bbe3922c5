/*
 * vrel_ds_blockio.h - the block-I/O callbacks: how the data threads of a
 * session reach files.
 *
 * The data transmitter and receiver move numbered blocks of one block space
 * shared by all files of a session; the block-to-file map (dbfmap.h) says
 * which file a block belongs to. This module fills the session's table
 * vrel_ds_blockio_ops_t (vrel_blockio.h) with the callbacks through which
 * they read blocks to send, claim buffers for arriving blocks, store
 * received blocks, learn which blocks are in, and get a periodic tick; and
 * it holds the sender's per-file start, abort and completion steps that the
 * work-loop glue (vrel_ds_glue.h) calls.
 *
 * Block numbering: session block b of a file is own block b + start_block -
 * first_block of its transfer record (vrel_xfer.h); own blocks count from 1.
 * With inline checksums (the session's csum_mode 1 MD5, 2 SHA-1) the last
 * session block of each file carries no data but a 65-byte checksum record
 * {type byte; digest, zero-filled}, and the file's data ends a block
 * earlier.
 *
 * A source that changes while it is sent. A block that comes back short of
 * the size the file's request announced (the read-ahead or the storage chunk
 * says how much of the block the file held) fails the file with engine error
 * 59, as does a file whose size, times or identity moved since it was opened
 * (vrel_ds_srcstate.h), looked at when the transfer's last block is first
 * read (after the digest thread's reads, vrel_ds_txsum.h) and, from then on,
 * whenever one of its blocks is read from the file again (or, through a
 * storage instance, from a chunk read again) rather than taken from memory.
 * Only past the file's true end is a block zero-padded; a
 * standard stream is taken as it comes.
 *
 * Encryption at rest: a sender that encrypts at rest encrypts each block
 * with the file's AES context at byte offset (own - 1) x block size; a
 * short last block is zero-padded to a whole block first (in the session's
 * spare block buffer). A receiver that decrypts on arrival (a client that
 * downloads with decryption, |inline_decrypt|, and a file whose key its pass
 * phrase unlocked) does the reverse before the block is stored, at the same
 * offset: a resumed file goes on in plain text. A file whose key it could
 * not unlock is stored as it came and, through a chunk mapper, gets its
 * at-rest record after its last data block, as a file stored encrypted does.
 *
 * The end of the data. Once the sender's loop knows that no file can
 * follow those being transmitted it notes the session's last block
 * (source_final_block, vrel_ds_source.h); tx_read answers a read of that
 * block with EEND and the buffer filled, so the block goes out as the
 * last-block datagram and both ends know it (a block sent before the end was
 * known goes again as the last block with the transmitter's next stall
 * resend). Each data thread then ends by its own rule (vrel_dtx.h,
 * vrel_drx.h) once the layer holds no file of the session any more
 * (vrel_ds_hooks_files_mapped: a file's acknowledgement travels after its
 * last block), and marks that end (|tx_data_done|, |rx_data_done|) so that
 * the work loops take it for the end of data, not for a thread that went
 * down. A session whose last block is never known ends when the work loops
 * are through: they stop the data threads themselves. The periodic
 * callbacks wake the loop (task_cond) as soon as a data thread is shutting
 * down.
 *
 * File errors: a file aborted because of its own error (the peer's verdict,
 * a read failure, a cancel) keeps that error and fails alone; the session
 * goes on (vrel_ds_item_abort_errcode decides which codes stand for one
 * file). Only an error that belongs to no file's own story ends the file as
 * an internal transfer error and records session error 27.
 *
 * Threads: the transmitter's callbacks on the data transmitter; the
 * receiver's on the data receiver; have_block on the thread that asks.
 * Each side's lookup cursor belongs to its thread. Events go to the
 * session's event queue.
 */
#ifndef VREL_DS_BLOCKIO_H
#define VREL_DS_BLOCKIO_H

#include <stdint.h>

#include "vrel_blockio.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_session.h"
#include "vrel_session_types.h"
#include "vrel_xfer.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Flag of vrel_xfer_t.flags: the receiver posted the file's start event (at its first block). */
#define VREL_DS_XFER_F_START_POSTED 0x20000u

/*
 * Fills |session|'s block-I/O table in slot order (rx_periodic_cb,
 * tx_periodic_cb, tx_update_stats, tx_dsack_new, unset, have_block,
 * tx_read, tx_return, rx_claim, rx_write) with the back-pointer, and sets up
 * the block-to-file map with its four cursors. Returns 0, or the map's error.
 */
ZV_EXPORT int vrel_ds_blockio_install(vrel_ds_session_t *session);

/*
 * Frees the session's spare block buffer (made by the data thread on first
 * use: the sender's padding and encryption at rest, the receiver's
 * decryption of a short block). Call once the data thread has ended (the
 * source and sink loops do, after stopping theirs). NULL is ignored.
 */
ZV_EXPORT void vrel_ds_blockio_release(vrel_ds_session_t *session);

/* Fills the glue slots this module provides (tx_add_xfer, tx_xfer_abort_extnl, cancel). */
ZV_EXPORT void vrel_ds_blockio_glue_fill(vrel_ds_glue_ops_t *ops);

/* ---- The table's callbacks --------------------------------------------- */

/*
 * Transmitter: fills |out| with the bytes of session block |block|. Returns
 * 0; -1 with |*err|: EEND (the buffer is filled and |block| is the session's
 * last block, see the top), ENOXFER (no file owns it, or its file could not
 * be read or changed while it was sent, and was ended with 59), EBUSY (not
 * read yet, or a storage chunk not ready), or a storage error.
 */
ZV_EXPORT int vrel_ds_blockio_tx_read(vrel_ds_blockio_ops_t *ops, int rex, vrel_blockio_buf_t *out,
                                      uint64_t block, int *err);
/*
 * Transmitter: the buffer of |block| comes back (|sent| 1 when it went out);
 * issues the next read-ahead and runs a file's last-block step once its last
 * block went out. Returns 0.
 */
ZV_EXPORT int vrel_ds_blockio_tx_return(vrel_ds_blockio_ops_t *ops, int rex, int sent,
                                        void *ignored, uint64_t block);
/* Transmitter: the peer holds every block below |*low_water|; storage chunks below it go back. */
ZV_EXPORT int vrel_ds_blockio_tx_update_stats(vrel_ds_blockio_ops_t *ops,
                                              const uint64_t *low_water);
/*
 * Transmitter: completes every file still awaiting its acknowledgement whose ds id is in the
 * session's acknowledgement vector. Returns how many it completed (a vector that names only
 * files completed before, or none, completes 0): the transmitter's word of the receiver's
 * progress.
 */
ZV_EXPORT int vrel_ds_blockio_tx_dsack_new(vrel_ds_blockio_ops_t *ops);
/*
 * Transmitter: the periodic tick, and once more when transmission ends.
 *  - Transfer time-out: once the transmitter gave up on a silent receiver
 *    (VREL_TX_ABORT_SILENCE in |tx_abort|, vrel_dtx.h), every running file ends
 *    with engine error 35 and its message ("Data transfer timeout"), which
 *    also records session error 36 unless one is recorded.
 *  - Statistics, when the session's statistics timer is due, or at the end
 *    when the session logs statistics at all (|log_stats_interval| not 0):
 *    the sender's statistics line (vrel_session_tx_stats_to_str) and its
 *    queue line (source_sess_stats_log).
 *  - Progress check, when its timer is due (more than a second since the
 *    last): |no_progress| of the data session becomes the number of running
 *    files whose written bytes (|progress_counter|) did not move since the
 *    check before (each file remembers the value in |progress_seen|); a File
 *    Stat event goes out per running file, the management check (event 16)
 *    when no file is mapped.
 *  - While the transmitter shuts down, the work loop is woken (task_cond).
 * Returns 0.
 */
ZV_EXPORT int vrel_ds_blockio_tx_periodic_cb(vrel_ds_blockio_ops_t *ops);
/*
 * Receiver: the periodic tick, and once more when reception ends. When the
 * statistics timer is due, or at the end when the session logs statistics
 * at all, logs the receiver's statistics line (vrel_session_rx_stats_to_str)
 * and its queue line (sink_sess_stats_log). At the end (receiver stopping,
 * or session state 258) it only wakes the work loop. Otherwise, per mapped
 * file: the per-file line at debug level 1 when statistics were logged, a
 * File Stat event for a started file, the resume record rewritten; the
 * management check (event 16) when no File Stat went out. Returns 0.
 */
ZV_EXPORT int vrel_ds_blockio_rx_periodic_cb(vrel_ds_blockio_ops_t *ops);
/*
 * Non-zero when the receiver holds session block |block|: never for a block
 * above the highest it has seen; a block no mapped file owns counts as held
 * when it lies at or below the last block of the file registered last (its
 * file ended), not above (its file is yet to be registered: the block came
 * early, was dropped and is still wanted). A file's checksum block counts as
 * held once it arrived, whether the file goes through the disk ring or a
 * chunk mapper.
 */
ZV_EXPORT int vrel_ds_blockio_have_block(vrel_ds_blockio_ops_t *ops, uint64_t block);
/*
 * Receiver: a buffer for arriving |block|. Returns 0; -1 with |*err| EAGAIN
 * (no free buffer, or no file owns the block), EEXIST (already stored) or
 * EINTERNAL1 (ring failure); or the chunk mapper's own error (|*err| left).
 */
ZV_EXPORT int vrel_ds_blockio_rx_claim(vrel_ds_blockio_ops_t *ops, vrel_blockio_buf_t *out,
                                       uint64_t block, int *err);
/*
 * Receiver: stores |block| from |buf| (|flags|: VREL_BLOCKIO_RX_* of
 * vrel_blockio.h). Each block of a file stored the first time, its checksum
 * block included, takes one off the file's blocks still to receive
 * (|blocks_left|), on the disk ring and through a chunk mapper alike: the
 * file is found received only once that count is 0. Through a chunk mapper
 * a block marked in its chunk is received and handed to storage in one step,
 * so it leaves both of the file's counts (to receive, to write,
 * |blocks_wrleft|) at once, before the file's last block posts its
 * all-blocks-written event. A block flagged
 * VREL_BLOCKIO_RX_LAST is taken only when it is its file's last block with
 * a length that holds what the file's size leaves: the checksum record
 * whole (VREL_XFER_CSUM_SIZE bytes) with inline checksums on, else at least
 * the size's tail of the last data block and at most a whole block (a
 * sender that encrypts at rest pads it; one that sends a file stored
 * encrypted at rest to a receiver that decrypts or keeps it sends the
 * stored record's first bytes behind the data, which this end does not
 * count in the size); anything else is refused before it is looked at (a
 * datagram with a length of 0 would mark the block received without a
 * byte of it, one short of the tail would leave the file's end zeros). Returns 0 stored (a block a
 * mapper holds already: 0, nothing counted); -1 discarded or refused (|*err| ENOXFER when no file
 * owns it, EINVAL for a last-block datagram refused so, EEXIST for a second copy of a file's last
 * block); the storage error (engine error 60 recorded).
 */
ZV_EXPORT int vrel_ds_blockio_rx_write(vrel_ds_blockio_ops_t *ops, int flags,
                                       vrel_blockio_buf_t *buf, uint64_t block,
                                       vrel_blockio_rx_result_t *result, int *err);

/*
 * 1 when a datagram flagged as the session's last block may be taken for
 * session block |block| of |xfer| with |len| bytes (the rule above; |xfer|
 * must own |block|), else 0. Shared by rx_write and the tests.
 */
ZV_EXPORT int vrel_ds_blockio_last_fits(const vrel_session_t *session, const vrel_xfer_t *xfer,
                                        uint64_t block, uint64_t len);

/* ---- The sender's per-file steps (called by the glue) ----------------- */

/*
 * Hands |xfer| (prepared by the glue) to the transmitter: clears its
 * counters, takes over or starts its read-ahead, makes it the transmitting
 * file and posts File Start. Returns 0; -1 for a NULL session or xfer or an
 * empty file (logged at debug level 1), or when its read-ahead cannot start
 * (the file fails with engine error 59).
 */
ZV_EXPORT int vrel_ds_blockio_tx_add_xfer(vrel_session_t *session, vrel_xfer_t *xfer);

/* Aborts the sending file |xfer| from outside the transmitter (its error code set first). 0. */
ZV_EXPORT int vrel_ds_blockio_tx_xfer_abort_extnl(vrel_session_t *session, vrel_xfer_t *xfer);

/*
 * Cancels every mapped sending file whose name contains |name| with error 90;
 * |*found| 1 when one was found. Returns 0.
 */
int data_xmtr_cancel_running_xfer(vrel_session_t *session, const char *name, int *found);

/*
 * Completes the sending file |xfer|: state from its error code (table in the
 * implementation), read-ahead released, stop event posted to the loop, File
 * Transmit Done posted to the event thread.
 */
void vrel_ds_blockio_tx_complete(vrel_session_t *session, vrel_xfer_t *xfer);

/* The periodic callbacks' timers (kept in the session record). */

/*
 * 1 when a statistics log record is due at |now| (|log_stats_interval|
 * non-zero and at least that many whole seconds since |log_stats_last|,
 * which then becomes |now|), else 0.
 */
ZV_EXPORT int vrel_ds_session_log_stats_timer(vrel_ds_session_t *session, vrel_ds_time_t now);

/*
 * 1 when a progress check is due at |now| (more than one second after
 * |progress_check_last|, which then becomes |now|), else 0.
 */
ZV_EXPORT int vrel_ds_session_progress_check_timer(vrel_ds_session_t *session, vrel_ds_time_t now);

ZV_END_DECLS

#endif /* VREL_DS_BLOCKIO_H */

/*
 * vrel_drx.h - the data receiver: the receiving end's data thread.
 *
 * One per session, started by vrel_session_run for a receiving session. It
 * receives data datagrams (vrel_udp.h), checks and decrypts them, hands each
 * block to the data-session layer through the session's block-I/O table
 * (vrel_blockio.h: rx_claim for a buffer, rx_write to store), detects lost
 * blocks and asks for their retransmission (vrel_rex.h, vrel_ctldgram.h),
 * measures round trips from the ticks the sender echoes, samples the
 * received and the loss rate, runs the rate modules (vrel_rate.h) whose
 * least rate it sends back, and sends statistics and session-control
 * datagrams (vrel_sessctl.h). A data datagram is taken only with the
 * session's id and a block number from 1 on, a retransmission only for a
 * request this receiver made; anything else is counted and dropped
 * (Acceptance, below).
 *
 * The end of the data. The sender marks the session's last block with the
 * last-block datagram; once every block up to it has arrived and 300 ms have
 * passed both since that datagram and since the data became complete, the
 * receiver ends (meanwhile it acknowledges its progress every 20 ms, so the
 * sender hears of the end before the receiver goes). A sender that never marks a last block (its
 * block-I/O table never answers EEND) leaves the receiver running until the
 * session is stopped (stop_data_receiver, or an error recorded in the
 * session), which ends the loop within one round.
 *
 * Files: the data-session layer registers each file before its blocks can be
 * stored (data_reception_add_xfer), asks the receiver to finish it once all
 * its blocks are written (check_xfer_recv_done) and may abort it; it calls
 * these on the receiver's thread while it handles its queued requests
 * (vrel_dshooks.h). A finished file's data-session id goes into the
 * acknowledgement vector that the session-control datagrams carry to the
 * sender.
 *
 * Abort reasons: |rx_abort| holds why the loop ended early
 * (vrel_rx_abort_reason_t below; 0 after a normal end).
 *
 * Acceptance. A data datagram is judged whole before anything it says
 * counts: this session's id, the block size's length, a block number the
 * codec finds plausible, for a retransmission a request still awaited, with
 * a cipher the check value, for a last-block datagram a length of 1 to a
 * block. Only then does it move the block-number codec and the counter
 * window (vrel_datagram_accept), reset the time-outs, or - a number past 32
 * bits from a peer that forbids roll-over - end the session with error 29.
 * A refused datagram is counted and changes nothing else.
 *
 * Time-outs. Any accepted datagram, data or control, resets the silence
 * count (error 36, VREL_RX_ABORT_SILENCE). Control datagrams prove only that
 * someone sends them, and in a plain session anyone may: while the receiver
 * awaits data (blocks known missing, or a file of the map still lacking
 * blocks, at a target rate above 0), a second limit counts from the last
 * data datagram whose block the block-I/O table took and did not hold
 * already (vrel_ctl_progress_limit_usec; with no table, from the last data
 * datagram accepted). A data datagram the table refuses, one it has no
 * buffer or file for, or a copy of a block it holds is no progress, however
 * often it comes. When the limit passes the session ends with error 36 and
 * VREL_RX_ABORT_NO_PROGRESS; the message says what kept coming: "No data
 * progress for %u seconds: the sender's last block was refused %llu times
 * (its length does not fit the file)", "... %llu data datagrams could not
 * be stored", else "... timeout receiving data".
 *
 * The loop. The receive queue (vrel_udp_rxq.h) takes every waiting
 * datagram with one call, and one round handles up to 32 of those already
 * taken before the periodic duties come round again. Between polls of the
 * retransmission table the thread sleeps: a poll that found nothing due
 * moves the next poll on as one that sent requests does, while the request
 * budget keeps counting from the last requests sent. With the kernel's
 * arrival stamps on (vrel_udp_rxq_stamp) the thread tells the table how far
 * it has read (rex_set_seen: the arrival of the last datagram handled, or
 * the present once the socket is found empty), so a re-send already waiting
 * in the socket is never asked for again (vrel_rex.h); the round-trip
 * estimators still time a re-send to when it was handled, the figure the
 * write-behind cache sizes its window from. Counters that only this thread
 * writes (data bytes in) are stored, not added with a locked instruction,
 * which would wait for the block just copied into the ring.
 *
 * Per-session state: the rate and loss sampling and the count of "rex
 * buffer full" events live in the receiver's private state, so sessions run
 * one after another in one process each start afresh.
 *
 * Threads and locks: start runs on the control thread and waits on the
 * session's |thread_cond| (under |thread_mutex|) until the thread has set
 * |rx_started|; |rx_running|, |rx_started| and |rx_shutdown| are read and
 * written atomically. The thread is named "zv-drx". The retransmission
 * table, the counters and the private state belong to it alone.
 */
#ifndef VREL_DRX_H
#define VREL_DRX_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;
struct vrel_xfer;
struct vrel_blockio_buf;
struct vrel_session_stats;

/*
 * Why the receiver ended early (|rx_abort|). The numbers are the ones the logs show
 * ("aborted %d"); 6 is not used.
 */
typedef enum vrel_rx_abort_reason {
    VREL_RX_ABORT_NONE = 0,        /* a normal end */
    VREL_RX_ABORT_VLINK = 1,       /* the virtual link did not start */
    VREL_RX_ABORT_SILENCE = 2,     /* no packet for the silence limit (vrel_ctl_silence_limit) */
    VREL_RX_ABORT_WAIT = 3,        /* a fatal error waiting for datagrams */
    VREL_RX_ABORT_NO_BUFFER = 4,   /* no buffer for a block */
    VREL_RX_ABORT_REX = 5,         /* an internal error of the retransmission table */
    VREL_RX_ABORT_REQUESTS = 7,    /* the data-session layer's request handling failed */
    VREL_RX_ABORT_RING = 8,        /* the disk ring shut down */
    VREL_RX_ABORT_CTL_SEND = 9,    /* a control datagram could not be sent */
    VREL_RX_ABORT_REX_SEND = 10,   /* a retransmission request could not be sent */
    VREL_RX_ABORT_STATS_SEND = 11, /* a statistics datagram could not be sent */
    VREL_RX_ABORT_NO_PROGRESS = 12 /* no data accepted for the progress limit while blocks
                                      were awaited */
} vrel_rx_abort_reason_t;

/*
 * Spawns the receiver unless it is running already (0 at once), waits
 * until it has started and returns 0; 3 when the thread cannot be spawned.
 * Logs "start_data_receiver: sess %p", "spawn receiver, session [%d %d %s]" and
 * "start_data_receiver: started receiver ret %d" at debug level.
 */
int start_data_receiver(struct vrel_session *session);

/*
 * Sets |rx_shutdown|, joins the thread when a handle is held and clears the
 * handle. Returns 0; -1 after "Error terminating data receiver thread %lu,
 * errno=%d" when the join fails.
 */
int stop_data_receiver(struct vrel_session *session);

/* As stop_data_receiver without setting the flag. */
int join_data_receiver(struct vrel_session *session);

/*
 * The thread body; vrel_session_run also runs it on the caller's thread.
 * Returns 0.
 */
int data_receiver(struct vrel_session *session);

/*
 * Registers |xfer| for reception (receiver's thread): a zeroed received-block
 * bitmap of block count / 8 + 2 bytes with its first byte 1; cleared
 * contiguous counts and highest block; on a client an AES-128-ECB context
 * from the file's own at-rest key; the resume state bound (meta_init_xfer);
 * statistics zeroed and the start time set; its present bytes added to the
 * session's; state 0; the retransmission flags cleared and the high mark at
 * the file's last session block. Returns 0; -1 for a NULL argument ("ERROR
 * data_reception_add_xfer: null session" / "null xfer"); 26 when the bitmap
 * cannot be allocated ("Could not allocate received-data bitfield"; state 2,
 * error 26).
 */
int data_reception_add_xfer(struct vrel_session *session, struct vrel_xfer *xfer);

/*
 * Finishes |xfer| once all its blocks are received and written: the first
 * time, a file without error enters the acknowledgement vector (both copies;
 * its sequence grows; the vector rides in the next 3 control datagrams and
 * then every 10 ms until acknowledged); the end time, state 1 (2 with an
 * error code), the statistics lines; the data-session layer is told
 * (sink_data_reception_stopped: a negative result ends the receiver),
 * event 5 posted quietly (vrel_event_snd_quiet), a statistics datagram sent
 * and 3 more scheduled. Returns 0 (also while blocks are left).
 */
int check_xfer_recv_done(struct vrel_session *session, struct vrel_xfer *xfer);

/*
 * Aborts |xfer| from outside the receiver: marked aborted, its blocks left
 * kept as aborted, its pending retransmission requests removed, the next
 * expected block moved past it when it lay inside, the disk ring's buffers
 * committed, and all-blocks-written posted when nothing is left to write
 * and, with a disk ring, its writer has not claimed the end of the file's
 * writing (the writer then posts it once it is done with the file).
 * Returns 0 (-1 for NULL arguments).
 */
int data_rcvr_xfer_abort_extnl(struct vrel_session *session, struct vrel_xfer *xfer);

/* Settles an aborted file whose writes are done: both counts to 0, its requests removed. */
int data_rcvr_xfer_abort_allblkswritten(struct vrel_session *session, struct vrel_xfer *xfer);

/*
 * Cancels every file of the block-to-file map whose name contains |name|:
 * error 90 (user aborted transfer), aborted as above, |*found| (may be NULL)
 * set to 1 when any matched. Returns 0 (-1 for NULL arguments).
 */
int data_rcvr_cancel_running_xfer(struct vrel_session *session, const char *name, int *found);

/*
 * Builds a statistics datagram into the receiver's buffer and sends it.
 * Returns 0; the session's error code after a fatal send error (engine error
 * 32, VREL_RX_ABORT_STATS_SEND); a recoverable error only logs "Non-fatal send stats
 * error=%d".
 */
int send_sess_stats_pdu(struct vrel_session *session);

/*
 * Formats the receiver's statistics line into |buf| (|size| bytes, always
 * terminated); returns the length of the full line (as snprintf), 0 for NULL
 * arguments. The RTT extremes, the validation count and the disk extremes
 * start again afterwards, and an RTT histogram that is on prints its
 * distribution (three times at most).
 */
ZV_EXPORT int vrel_session_rx_stats_to_str(struct vrel_session *session, char *buf, size_t size);

/*
 * Sends retransmission requests: as many entries as the sender can send at
 * the current rate in the time since |*last_gen| (monotonic us), in
 * datagrams of at most the definition's entries per request, while requests
 * are pending; |rex_flags| go to the table's collection; |*last_gen| becomes
 * |now| for each datagram sent. Returns the number of datagrams sent; -1
 * after a fatal send error (engine error 31, VREL_RX_ABORT_REX_SEND).
 */
int gen_rex_reqs(struct vrel_session *session, int rex_flags, uint64_t *last_gen, uint64_t now);

/*
 * The once-a-second silence check: a keepalive when the target rate is 0 or
 * the receiver is idle; one more second without a packet ("Receiver has not
 * received a packet for %d seconds!" from 2 on); from 61 on "Timeout
 * receiving data (%d sec)", engine error 36 and VREL_RX_ABORT_SILENCE. Then the
 * progress check (above): while data is awaited and none was accepted for
 * the progress limit, "Timeout receiving data: no data accepted for %u
 * seconds while blocks were awaited", engine error 36 and VREL_RX_ABORT_NO_PROGRESS.
 * Returns 0; -1 when it timed out. Nothing while less than a second passed
 * since its last run.
 */
int periodic_tmout_rcvr(struct vrel_session *session);

/*
 * Stores |block| through rx_write (|flags|: VREL_BLOCKIO_RX_*, vrel_blockio.h)
 * with a result record of its own, scheduling an immediate progress
 * acknowledgement when rx_write asks for one. Returns rx_write's result (-1
 * with |*err| ENOXFER without the slot).
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_drx_detail {
int _rx_write_block(struct vrel_session *session, int flags, struct vrel_blockio_buf *buf,
                    uint64_t block, int *err);
} // namespace vrel_drx_detail
ZV_BEGIN_DECLS
#endif

/* Sets the progress snapshot's bytes (|stats|' transferred bytes) to |value|. */
void update_bytes_prog_rcvr(struct vrel_session_stats *stats, uint64_t value);

/*
 * Every file of the block-to-file map whose record for the disk ring's slot
 * |index| names the unit |unit| (the ring's last written) takes the
 * contiguous-block count recorded with it.
 */
void update_cont8blocks_rcvr(struct vrel_session *session, int32_t index, int32_t unit);

/*
 * A filter of arriving data datagrams, for tests that need losses on a
 * loopback path: called on the receiver's thread with each data datagram's
 * block number, |rex| 1 for a retransmission, and |ctx|; non-zero drops the
 * datagram as though the network had lost it.
 */
typedef int (*vrel_drx_drop_f)(uint64_t block, int rex, void *ctx);

/*
 * Installs |fn| with |ctx| (process-wide; NULL removes it). Only tests
 * install one: with none, nothing is dropped.
 */
ZV_EXPORT void vrel_drx_set_drop_filter(vrel_drx_drop_f fn, void *ctx);

ZV_END_DECLS

#endif /* VREL_DRX_H */

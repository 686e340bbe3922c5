/*
 * vrel_dtx.h - the data transmitter: the sending end's data thread.
 *
 * One per session, started by vrel_session_run for a sending session. It
 * sends the session's blocks as data datagrams (vrel_udp.h) paced to the
 * current rate (vrel_pace.h): |ipd_pkn| datagrams back to back, then a wait
 * so that each batch takes |ipd_target| microseconds, lateness carried as a
 * debt of at most a few milliseconds (vrel_pace_debt_cap). Retransmission requests
 * (vrel_ctldgram.h) are served before new blocks. While it waits it receives the receiver's
 * statistics, retransmission-request and session-control datagrams; it sends
 * session-control datagrams when the schedule (vrel_ctlsched.h) makes them
 * due. It never touches files: it reads blocks through the session's block-I/O
 * table (vrel_blockio.h).
 *
 * Blocks. The next new block is always |tx_block| + 1 (|tx_next_block| is
 * a copy kept in step): code that skips blocks moves |tx_block|, as an
 * abort on the sender does for the rest of the file's range, just as the
 * receiver's abort does, so both ends agree where the next file starts. Each
 * datagram is built straight into its slot of the send queue
 * (vrel_udp_txq.h; a block is copied once) and the block's buffer goes back
 * as soon as its datagram is queued, because handing back a file's last
 * block is what brings the next file; with a cipher the queue's datagrams
 * are sealed together just before they go (vrel_udp.h).
 *
 * The end of the data. The transmitter learns the session's last block from
 * tx_read answering EEND (the block was read and is the last one); it then
 * sends that block as the last-block datagram and ends once the receiver's
 * progress has passed it. A block-I/O table that never answers EEND runs
 * until the session is stopped (stop_data_transmitter, or an error recorded
 * in the session), which ends the loop within one round.
 *
 * Abort reasons: |tx_abort| holds why the loop ended early
 * (vrel_tx_abort_reason_t below; 0 after a normal end).
 *
 * Time-outs. Any accepted datagram resets the silence count (error 36,
 * VREL_TX_ABORT_SILENCE), and in a plain session anyone may send one. So while
 * data sent awaits the receiver's word - a new block it has not confirmed
 * (or it claims blocks never sent), or its requests being served, at a
 * target rate above 0 - a second limit
 * (vrel_ctl_progress_limit_usec) counts from the receiver's last
 * acknowledgement of something it had not acknowledged before: blocks (the
 * lowest block it lacks, or the file bytes it took in whole blocks, rising
 * above the most it ever reported, and never counted past the blocks sent)
 * or files (an acknowledgement vector that completed files awaiting one). A
 * figure that only changes - a vector renumbered, blocks or bytes that go
 * back and forth - is no progress, nor are its data bytes in, which count
 * datagrams it refused too. A live receiver that takes data, however
 * slowly (slow storage: its rate messages hold the pace down), acknowledges
 * new blocks within the limit; one that takes none for as long ends too on
 * its own side (vrel_drx.h). When the limit passes the session ends with
 * error 36, "No data progress for %u seconds: the receiver confirmed
 * nothing", and VREL_TX_ABORT_NO_PROGRESS.
 *
 * Threads and locks: start runs on the control thread and waits on the
 * session's |thread_cond| (under |thread_mutex|) until the thread has set
 * |tx_started|; |tx_running|, |tx_started| and |tx_shutdown| are read and
 * written atomically. The thread is named "zv-dtx". The request tree, the
 * transmitter's counters and its private state belong to it alone;
 * block-I/O callbacks run on it and take the data-session layer's locks.
 */
#ifndef VREL_DTX_H
#define VREL_DTX_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;

/*
 * Why the transmitter ended early (|tx_abort|). The numbers are the ones the logs show
 * ("aborted %d") and that the data-session layer reads.
 */
typedef enum vrel_tx_abort_reason {
    VREL_TX_ABORT_NONE = 0,       /* a normal end */
    VREL_TX_ABORT_INTERNAL = 1,   /* the data-session layer's request handling failed, or the
                                     virtual link did not start */
    VREL_TX_ABORT_SEND = 2,       /* a batch could not be sealed or sent, or no send queue */
    VREL_TX_ABORT_RECV = 3,       /* a receive error while waiting */
    VREL_TX_ABORT_SILENCE = 4,    /* no packet from the receiver for the silence limit
                                     (vrel_ctl_silence_limit) */
    VREL_TX_ABORT_CTL_SEND = 5,   /* a control datagram could not be sent */
    VREL_TX_ABORT_NO_PROGRESS = 6 /* no word of progress from the receiver for the progress
                                     limit while sent data awaited it */
} vrel_tx_abort_reason_t;

/*
 * Spawns the transmitter unless it is running already (0 at once), waits
 * until it has started and returns 0; 3 when the thread cannot be spawned.
 * Logs "start_data_transmitter: sess %p", "spawn data_transmitter" and
 * "start_data_transmitter: started transmitter ret %d" at debug level.
 */
int start_data_transmitter(struct vrel_session *session);

/*
 * Sets |tx_shutdown|, joins the thread when a handle is held and clears the
 * handle. Returns 0; -1 after "Error terminating data thread %lu,
 * errno=%d" when the join fails.
 */
int stop_data_transmitter(struct vrel_session *session);

/* As stop_data_transmitter without setting the flag. */
int join_data_transmitter(struct vrel_session *session);

/*
 * The thread body; vrel_session_run also runs it on the caller's thread.
 * Returns 0.
 */
int data_transmitter(struct vrel_session *session);

/*
 * Formats the sender's statistics line into |buf| (|size| bytes, always
 * terminated): "Sender bl t/o/r/dl=%llu/%llu/%llu/%llu ctl bm/bs=%u/%u rex
 * b/r/n=%u/%u/%u r_ott q/s/n=%llu/%llu/%llu rate t/m/c=%llu/%llu/%llu prog
 * t/f/e=%llu/%llu/%llu xmtD=%llu". Returns the length of the full line (as
 * snprintf); 0 for NULL arguments.
 */
ZV_EXPORT int vrel_session_tx_stats_to_str(struct vrel_session *session, char *buf, size_t size);

/*
 * The wait before the next batch, from the time |elapsed| (us) since the
 * previous batch was sent until this one was, the wait target |target| that
 * was set for it, the batch interval |ipd| and the lateness debt |*debt|:
 * a batch early or less than one interval late waits ipd + target - elapsed,
 * less the debt (which it pays off); one late by an interval or more waits 0
 * and adds its lateness beyond one interval to the debt, at most
 * vrel_pace_debt_cap(ipd): lateness is paid back a few milliseconds at a
 * time at most (VREL_PACE_PAYBACK_USEC), so a sender that was held off the
 * CPU never bursts past what the path's queue holds. Returns the new target.
 */
ZV_EXPORT uint32_t vrel_dtx_next_target(uint32_t elapsed, uint32_t target, uint32_t ipd,
                                        uint32_t *debt);

/* Tick-field attempts of a retransmission, from the kinds of the last two datagrams. */
#define VREL_DTX_TRY_NETTICK 0x1 /* a net-tick response */
#define VREL_DTX_TRY_VLQUEUE 0x2 /* the virtual-link queue value, before a net-tick response */

/*
 * What a retransmission tries to carry in its tick field, given the kind of
 * the last datagram |l1| and of the one before |l2| (0, 1, 2 or 4): a
 * net-tick response after (2, 2), (2, 4) or (4, 2); the queue value, then a
 * net-tick response, after (2, 1); the queue value alone after (1, 2);
 * nothing otherwise (the request's tick is echoed).
 */
ZV_EXPORT int vrel_dtx_rex_tick_plan(int l1, int l2);

ZV_END_DECLS

#endif /* VREL_DTX_H */

/*
 * vrel_ds_srcxmit.h - the sender's side that other threads call: the data transmitter's
 * last-block step and read-ahead (through the glue's table, vrel_ds_source_glue_fill), the end
 * of the session's data (source_final_block, read by the block-I/O callbacks), the statistics
 * line and the queue dumps, and the item counts.
 *
 * These call only the sender's shared layer (vrel_ds_srcqueue.h), never the loop, so that the
 * block-I/O callbacks and the glue reach the sender without a way back.
 *
 * Threads: source_ds_data_transmitted_lastblock and source_readyq_maio_rd_issue on the data
 * transmitter (under the queue mutex); source_sess_stats_log on the transmitter's periodic
 * callback; source_final_block on any thread.
 */
#ifndef VREL_DS_SRCXMIT_H
#define VREL_DS_SRCXMIT_H

#include <stdint.h>

#include "dbfmap.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_source_ctx.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * The last-block step, on the transmitter's thread when |ds|'s last block
 * was handed out: under the queue mutex notes it and, when SOURCE_RUNNING_Q
 * admits, moves the next ready item there without an XMIT event and returns
 * it (the caller starts it at once); else NULL. When that item was the last
 * one waiting before the running queue, the loop is woken (task_cond) to note
 * whether it ends the session's data.
 */
datasess_t *source_ds_data_transmitted_lastblock(datasess_t *ds);

/*
 * Issues read-ahead for items waiting in SOURCE_READY_Q, head first, up to
 * |budget| blocks in all (under the queue mutex). Returns the blocks issued.
 */
uint32_t source_readyq_maio_rd_issue(vrel_ds_session_t *session, uint32_t budget);

/* dbfmap_foreach over the session's block-to-file map; its result. */
void *source_foreach_running(vrel_ds_session_t *session, dbfmap_foreach_fn fn, void *a, void *b);

/*
 * Logs "Sender DS Qs ds/a/d/ao/eo/n/ap/rq/rd/ru/di/do=..." with the queue
 * lengths, the responses in, the requests out and the management backlog.
 */
void source_sess_stats_log(vrel_ds_session_t *session);

/* Logs "State: qname %19s qlen %2d thresh %2d" per queue (dump switch on, debug level 3). */
void source_dump_queues(vrel_ds_source_ctx_t *ctx);
/* Seconds since the loop started. */
int64_t source_work_age(const vrel_ds_source_ctx_t *ctx);
/* Seconds since |ds| entered SOURCE_RUNNING_Q / its last block went out; 0 when unset. */
int64_t source_running_age(const datasess_t *ds);
int64_t source_lastblock_age(const datasess_t *ds);
/*
 * The session's last block once the sender's loop knows that no file can
 * follow those being transmitted (every argument taken, nothing listed,
 * requested or ready, not a persistent session); 0 while it does not. Any
 * thread.
 */
uint64_t source_final_block(vrel_ds_session_t *session);

/* ---- Glue ------------------------------------------------------------------ */

/*
 * Counts an item event of the sender's role (VREL_DS_ITEM_*): closes, and
 * freed items (the active count falls). Items of the receiver's role are
 * not counted here.
 */
void source_item_count(vrel_ds_session_t *session, uint32_t role, int event);
/* Sets or clears the sender loop's queue-dump switch. */
void source_set_qdumps(vrel_ds_session_t *session, int on);
/*
 * Fills the sender's slots of |ops|: the last-block step, the read-ahead
 * issue, the item count and the dump switch. The other slots are left.
 */
ZV_EXPORT void vrel_ds_source_glue_fill(vrel_ds_glue_ops_t *ops);

ZV_END_DECLS

#ifdef __cplusplus
/* The sender's own: C++ linkage inside zv_source, never a global name. */
namespace zv_source {

/* The mean RUNNING length (also stored in the instrumentation). */
uint32_t _source_runQ_qlen_mean(vrel_ds_source_ctx_t *ctx);

} // namespace zv_source
#endif

#endif /* VREL_DS_SRCXMIT_H */

/*
 * vrel_rateparams.h - the rate-parameters record: a session's policy,
 * priority, target and minimum rate and the state of their negotiation.
 *
 * The record is twelve 8-byte words, laid out alike in the session record
 * (vrel_session.h) and in the session definition (vrel_session_def.h);
 * session set-up copies the definition's record into the session's whole.
 *
 * Wire policy: 0 fixed, 1 adaptive, 2 trickle, 255 unset. Priority: 1 high,
 * 2 normal, 0 unset. Rates are bits per second; all ones means unset.
 * Effective policy: one number for policy and priority, lower is more
 * aggressive: 0 fixed, 3 high (adaptive, priority 1), 4 fair (adaptive,
 * other priority), 5 low (trickle); 1 and 2 are not used.
 *
 * Negotiation. Either end may change its parameters while data flows (the
 * application, the management RATE command, the data threads); the change
 * is agreed by numbered exchanges of the rate-parameters component of
 * session-control datagrams. The sending end (direction 1) numbers with
 * even sequence numbers, the other end with odd ones. States of
 * |neg_state|: 0 idle; 1 a local change was applied; 2 sent, waiting; 3 the
 * peer's new parameters were stored; 4 and 5 capping and re-sending (within
 * one call); 6 notify; 7 done (back to 0 in the same call). |phase| is 0
 * when idle, 2 after the first send of a round and 5 after the answer; a
 * peer's new sequence number drives the state to phase + 1 (the
 * session-control reader does that, then calls vrel_session_rateparams_neg).
 * A server applies its administrative caps and, for the peer's changes, its
 * locks. A local request during a round is saved and replayed when the
 * round completes.
 *
 * Locking: every function below that takes a session serialises on the
 * session's rate lock (|rate_lock|, recursive), so the data threads, the
 * application's thread and the management channel never interleave inside
 * the record. A reader that stores received values into the record holds
 * the lock around storing them and calling vrel_session_rateparams_neg
 * (vrel_session_rate_lock / _unlock). Lock order: the rate lock before the
 * event queue's lock, the configuration record's lock (caps) and whatever
 * the installed operations take.
 */
#ifndef VREL_RATEPARAMS_H
#define VREL_RATEPARAMS_H

#include <stdint.h>

#include "vrel_rate.h"
#include "vrel_rateparams_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;

/*
 * What a settled change does beyond the record: the control-datagram
 * schedule, the receiver's retransmission polling and the files in flight.
 * The modules that own those install the operations (process-wide, once,
 * before the first session); an empty slot is skipped.
 */
typedef struct vrel_rateparams_ops {
    /* Schedule the rate-parameters component: |immediate| coming datagrams
       carry it, then every |period_us| (0: no longer periodic). */
    void (*rateparams_schedule)(struct vrel_session *session, uint32_t immediate,
                                uint32_t period_us);
    /* Sender: answer every received net tick at once (1) or not (0). */
    void (*net_tick_rsp_always)(struct vrel_session *session, int on);
    /* Receiver: net-tick requests every |period_us| (0 stops them). */
    void (*net_tick_req_period)(struct vrel_session *session, uint32_t period_us);
    /* Receiver: the rate-adapt component every |period_us| (0 stops it). */
    void (*rateadapt_period)(struct vrel_session *session, uint32_t period_us);
    /* Receiver: recompute the retransmission polling interval from the target. */
    void (*rex_poll_recalc)(struct vrel_session *session);
    /* Give every file of the block-to-file map |target_rate| (bits per second) as
       its flow-control tuning target ("Change fc tuning target_rate from %llu to %llu"). */
    void (*freshen_fc_target_rate)(struct vrel_session *session, uint64_t target_rate);
} vrel_rateparams_ops_t;

/* Installs |ops| (copied; NULL removes them). */
ZV_EXPORT void vrel_rateparams_set_ops(const vrel_rateparams_ops_t *ops);

/*
 * Copies the installed operations into |out| (all NULL when none), so that a
 * module can install its slots and keep the others'. NULL is ignored.
 */
ZV_EXPORT void vrel_rateparams_get_ops(vrel_rateparams_ops_t *out);

/* Takes and gives back the session's rate lock (recursive); NULL ignored. */
ZV_EXPORT void vrel_session_rate_lock(struct vrel_session *session);
ZV_EXPORT void vrel_session_rate_unlock(struct vrel_session *session);

/*
 * Copies the rate-parameters record of |session| into |*out| under its rate
 * lock, so that fields a change stores together are read together (a NULL
 * |session| gives a zeroed record; a NULL |out| is ignored). For readers
 * outside the rate lock's holders that need more than one changing field;
 * not under a lock that comes after the rate lock.
 */
ZV_EXPORT void vrel_session_rates_get(const struct vrel_session *session, vrel_rate_params_t *out);
/*
 * The parameters the rate modules of |session| bound their rates by, from one
 * consistent copy of its record (vrel_session_rates_get): policy, priority,
 * aggressiveness, TCP friendliness, target, minimum (an unset minimum as 0)
 * and the estimate (the measured bottleneck, else the target). Same locking
 * rule as vrel_session_rates_get.
 */
ZV_EXPORT vrel_rate_module_params_t
vrel_session_rate_module_params(const struct vrel_session *session);

/*
 * The effective policy of wire |policy| and |priority| into |*eff|: 0
 * gives 0; 1 gives 3 for priority 1, else 4; 2 gives 5. Returns 0; for any
 * other policy |*eff| = |policy|, "Unknown policy %d" is logged and -1
 * returned.
 */
ZV_EXPORT int vrel_session_convert_to_eff_policy(int policy, uint32_t priority, int *eff);

/*
 * Wire policy and priority of effective policy |eff|: 0 gives policy 0, 3
 * policy 1 priority 1, 4 policy 1 priority 2, 5 policy 2; for 0 and 5 a
 * priority of 1 becomes 2, others stay. Returns 0; for any other value
 * "Unknown transfer policy %d" is logged, nothing changes, -1.
 */
ZV_EXPORT int vrel_session_convert_eff_policy(int eff, uint8_t *policy, uint32_t *priority);

/*
 * The name of effective policy |eff|: "fixed", "high", "fair" or "low"; for
 * values other than 0, 3, 4 and 5 "unknown" after "Unknown transfer policy
 * %d".
 */
ZV_EXPORT const char *vrel_session_convert_eff_policy_to_str(int eff);

/*
 * The name of wire |policy| with |priority|: 0 "fixed"; 1 "high" for
 * priority 1, else "fair"; 2 "low"; 3, 4, 5 "high", "fair", "low" after
 * "Unknown policy %d"; anything else "unknown" after "Unknown policy %d"
 * and "Unknown transfer policy %d".
 */
ZV_EXPORT const char *vrel_session_convert_policy_to_str(int policy, uint32_t priority);

/*
 * Sets the starting target and minimum of |session|: shares of a measured
 * bottleneck bandwidth when the definition asked for a measurement that
 * succeeded and the percentages are set; else a target of 0 becomes
 * 10,000,000; a minimum above the target is lowered to it; the fixed-policy
 * rate becomes the target. Returns the target (0 for NULL).
 */
ZV_EXPORT uint64_t vrel_session_init_rate_params(struct vrel_session *session);

/*
 * Advances this end's sequence number to the next of its parity (even on
 * the sending end, odd otherwise) and returns it.
 */
ZV_EXPORT uint32_t vrel_rateparams_nextseqno(struct vrel_session *session);

/*
 * On a server, applies the administrative caps of the user's configuration
 * for the session's direction to its target, minimum, policy and priority
 * (each cut logged: "Target rate requested by peer: %llu, cap to
 * administrative limit: %llu", "Minimum rate requested by peer: ...",
 * "Transfer policy requested by peer: %s, cap to administrative limit:
 * %s"); a target below the minimum is raised to it. Nothing on a client or
 * without a user configuration.
 */
ZV_EXPORT void vrel_rateparams_neg_flow(struct vrel_session *session);

/*
 * Advances the negotiation from |neg_state|; |prev| holds the record from
 * before the peer's values were stored (state 3; NULL skips the lock
 * checks). Returns 1 when the session's parameters are now settled anew
 * (states 3 and 6: event 7 posted, "Peer requested rate params adopted,
 * ..." or "Negotiated rate params, ..." logged), else 0. A completed round
 * replays a saved local request.
 */
ZV_EXPORT int vrel_rateparams_neg(struct vrel_session *session, const vrel_rate_params_t *prev);

/*
 * vrel_rateparams_neg and, when it settled a change, its consequences: on
 * the receiver the retransmission polling and the files' flow-control
 * targets follow the target; under the fixed policy the fixed-policy rate
 * becomes the target. Returns vrel_rateparams_neg's result.
 */
ZV_EXPORT int vrel_session_rateparams_neg(struct vrel_session *session,
                                          const vrel_rate_params_t *prev);

/*
 * Adjusts the control schedule when the policy switches between fixed and
 * adaptive or trickle (|old_policy| to |new_policy|, wire policies): leaving
 * fixed, the sender answers every net tick at once and the receiver puts
 * every rate module at the fixed-policy rate and asks for net ticks every
 * 100 ms; entering fixed undoes both and stops the receiver's rate-adapt
 * component. Other switches change nothing.
 */
ZV_EXPORT void vrel_session_change_rate_policy(struct vrel_session *session, int old_policy,
                                               int new_policy);

/*
 * A local change request: the parts of |request| selected by |flags|
 * (VREL_RATE_SET_*). Taken only by a session without error in state 80
 * (ready); during a negotiation round it replaces the saved request;
 * otherwise it is applied (a target below the minimum is raised to it
 * unless the minimum is set too, a minimum above the target lowered
 * likewise, a policy switch adjusts the schedule) and a new round starts.
 * Returns 0 (-1 for NULL arguments).
 */
ZV_EXPORT int vrel_session_set_rate_params(struct vrel_session *session,
                                           const vrel_rate_params_t *request, uint32_t flags);

/*
 * The management RATE command: |target_kbps| and |min_kbps| (-1 absent),
 * |policy| ("Fixed", "Adaptive", "Trickle"; NULL or "" keeps the current)
 * and |priority| (1, 2; -1 keeps the current). A client refuses values its
 * locks hold (logged, the rest goes on); a server applies them whatever its
 * locks. Returns 0; 22 for another policy text ("Bad management RATE
 * Adaptive: field %s") or a priority outside 1, 2 ("Bad management RATE
 * Priority: field %d"), nothing changed then; -1 for a NULL session.
 */
ZV_EXPORT int vrel_session_process_rates(struct vrel_session *session, int64_t target_kbps,
                                         int64_t min_kbps, const char *policy, int32_t priority);

/*
 * The rate the pacing follows (the session's |calc_rate|, bits per second):
 * on the sender the rate its batches are paced at, on the receiver the
 * least of its rate modules' rates, which it announces to the sender
 * (session-control option 'e'). Only vrel_rate_calc_set and the two after
 * it write it, and they keep the statistics block's copy (|stats.rate_calc|) equal to
 * it; every other module asks vrel_rate_calc_get. One thread writes it at
 * a time (the thread that opens or accepts the session until the data
 * phase, then the data thread) while the event thread may read it for the
 * transfer log: both sides are relaxed atomic accesses. NULL is ignored
 * (0 for the getter).
 */
uint64_t vrel_rate_calc_get(const struct vrel_session *session);
void vrel_rate_calc_set(struct vrel_session *session, uint64_t bps);

/*
 * The sender's pace from the rate |bps| its receiver announced, bounded by
 * this end's target above and minimum below (an unset bound bounds
 * nothing).
 */
void vrel_rate_calc_from_peer(struct vrel_session *session, uint64_t bps);

/*
 * The sender's pace when its transmitter starts, from |rates| (one
 * consistent copy of the session's record): under an adaptive policy a
 * thousandth of the estimate |r_est| (bits per second), at least the
 * minimum and VREL_RM_RATE_FLOOR; under the fixed policy the target as it
 * is now (the application may have changed it since negotiation), or the
 * negotiated pace while the target is 0 or unset.
 */
void vrel_rate_calc_tx_start(struct vrel_session *session, const vrel_rate_params_t *rates,
                             uint64_t r_est);

/*
 * Applies a pending target or minimum of the record (kilobits per second;
 * 0 none) through vrel_session_process_rates and clears both.
 */
ZV_EXPORT void vrel_session_check_rate(struct vrel_session *session);

ZV_END_DECLS

#endif /* VREL_RATEPARAMS_H */

/*
 * vrel_rateparams.cpp - rate policies, administrative caps and the
 * numbered negotiation of rate parameters.
 */
#include "vrel_rateparams.h"

#include <string.h>

#include "uac_cache.h"
#include "vrel_conf.h"
#include "vrel_event.h"
#include "vrel_rate.h"
#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_thread.h"

namespace {

/* Names by effective policy; only 0, 3, 4 and 5 are valid (mask 0x39). */
const char *const k_eff_names[6] = {"fixed", "fixed", "fixed", "high", "fair", "low"};
// Bits 0, 3, 4 and 5. Entries 1 and 2 of the name table are padding that lets a policy index it
// directly, and valid_eff() keeps them from being returned.
constexpr uint32_t k_eff_valid = 0x39;

/* The installed operations, copied out under their lock (a leaf). */
vrel_rateparams_ops_t g_ops;
// Held just for copying the table. Callbacks run after it is released, so a callback may itself
// install or read operations.
zv_mutex_t g_ops_lock = ZV_MUTEX_INITIALIZER;

// Returns a copy, so a caller can test a pointer and then call it without the table changing in
// between. A callback may therefore still run shortly after it has been replaced, and has to stay
// callable.
vrel_rateparams_ops_t ops() {
    zv::mutex_guard g(&g_ops_lock);
    return g_ops;
}

// The range test comes first because shifting by a negative or too large count is undefined.
bool valid_eff(int eff) {
    return eff >= 0 && eff <= 5 && ((k_eff_valid >> eff) & 1u) != 0;
}

/* The session's rate lock for one scope. */
class rate_guard {
public:
    // Functions here take the guard again while a caller already holds it, for instance
    // neg_locked() calling vrel_rateparams_nextseqno(), so rate_lock has to be recursive.
    explicit rate_guard(vrel_session_t *s) : guard_(&s->rate_lock) {}

private:
    zv::mutex_guard guard_;
};

// A session without a definition is neither sender nor receiver, so steps bound to a direction are
// skipped for it.
bool is_sender(const vrel_session_t *s) {
    return s->def != nullptr && s->def->direction == VREL_DIR_SEND;
}

bool is_receiver(const vrel_session_t *s) {
    return s->def != nullptr && s->def->direction == VREL_DIR_RECV;
}

const char *policy_name(const vrel_rate_params_t &r) {
    return vrel_session_convert_policy_to_str(r.policy, r.priority);
}

/* Stores the policy and priority of effective policy |eff| into the live record (through locals:
   readers outside the lock load the fields atomically). Returns what the conversion returns. */
int put_eff_policy(vrel_rate_params_t &r, int eff) {
    // The current values go in because the conversion may keep the priority. On failure nothing is
    // stored. The two stores are separate, so a reader without the lock can briefly see the new
    // policy with the old priority.
    uint8_t policy = r.policy;
    uint32_t priority = r.priority;
    int rc = vrel_session_convert_eff_policy(eff, &policy, &priority);
    if (rc == 0) {
        vrel_rates_policy_set(&r, policy);
        vrel_rates_priority_set(&r, priority);
    }
    return rc;
}

/* "target_rate=%llu ", "min_rate=%llu " and "policy=%d priority=%u" for the parts present. */
void request_text(char *out, size_t size, uint32_t flags, const vrel_rate_params_t &r,
                  const char *min_sep) {
    // pos carries the write position from one part to the next; with no flag set the text stays
    // empty. min_sep exists because the two callers space the minimum differently.
    size_t pos = 0;
    out[0] = '\0';
    if (flags & VREL_RATE_SET_TARGET)
        zv_str_printf_to(out, size, &pos, "target_rate=%llu ",
                         static_cast<unsigned long long>(r.target_rate));
    if (flags & VREL_RATE_SET_MIN)
        zv_str_printf_to(out, size, &pos, "min_rate=%llu%s",
                         static_cast<unsigned long long>(r.min_rate), min_sep);
    if (flags & VREL_RATE_SET_POLICY)
        zv_str_printf_to(out, size, &pos, "policy=%d priority=%u", r.policy, r.priority);
}

/* Schedules the rate-parameters component at once and every second until acknowledged. */
void schedule_rateparams(vrel_session_t *s) {
    // Without the callback nothing is scheduled, yet the caller's negotiation state moves on all
    // the same.
    vrel_rateparams_ops_t o = ops();
    if (o.rateparams_schedule != nullptr)
        o.rateparams_schedule(s, 1, VREL_RATEPARAMS_PERIOD_US);
}

// Sessions without an event queue simply go unnotified.
void post_rate_event(vrel_session_t *s) {
    if (s->events != nullptr)
        vrel_event_snd(s->events, VREL_EVENT_RATE_STAT, s);
}

/* What a settled change does beyond the record. */
void after_change(vrel_session_t *s) {
    // The caller holds the rate lock, so these callbacks run under it and mustn't wait for a
    // thread that needs it.
    if (is_receiver(s)) {
        vrel_rateparams_ops_t o = ops();
        if (o.rex_poll_recalc != nullptr)
            o.rex_poll_recalc(s);
        if (o.freshen_fc_target_rate != nullptr)
            o.freshen_fc_target_rate(s, s->rates.target_rate);
    }
    // fixed_rate is updated only under the fixed policy, so after a switch to a varying one it
    // still holds the last fixed rate, from which vrel_session_change_rate_policy() restarts the
    // modules.
    if (s->rates.policy == VREL_POLICY_FIXED)
        s->fixed_rate = s->rates.target_rate;
}

/* State 3 on a server: the peer may not change what the locks hold. */
void apply_locks(vrel_session_t *s, const vrel_rate_params_t *prev) {
    // The record already holds the peer's wishes and prev what stood before them, so a lock is
    // enforced by putting the old value back. Without prev only the ordering of target and minimum
    // below is restored.
    vrel_rate_params_t &r = s->rates;
    if (prev != nullptr) {
        // Policy and priority share one lock and are restored together, since only the pair tells
        // high from fair.
        if (r.policy_lock && (r.policy != prev->policy || r.priority != prev->priority)) {
            zv_log("Rate policy locked, reject change request policy %s", policy_name(r));
            vrel_rates_policy_set(&r, prev->policy);
            vrel_rates_priority_set(&r, prev->priority);
        }
        if (r.target_rate_lock && r.target_rate != prev->target_rate) {
            zv_log("Target rate locked, reject change request %lluKbps",
                   static_cast<unsigned long long>(r.target_rate / 1000));
            vrel_rates_target_set(&r, prev->target_rate);
        }
        if (r.min_rate_lock && r.min_rate != prev->min_rate) {
            zv_log("Minimum rate locked, reject change request %lluKbps",
                   static_cast<unsigned long long>(r.min_rate / 1000));
            vrel_rates_min_set(&r, prev->min_rate);
        }
    }
    // Whichever side is unlocked gives way, the target first. With the target locked at 100 Mbps
    // and a peer asking for a minimum of 200, the minimum drops to 100. If both are locked,
    // neither moves.
    if (r.target_rate < r.min_rate) {
        if (!r.target_rate_lock)
            vrel_rates_target_set(&r, r.min_rate);
        else if (!r.min_rate_lock)
            vrel_rates_min_set(&r, r.target_rate);
    }
}

// Declared early because the calls form a ring: neg_locked(), replay_saved(), this function, and
// neg_locked() again. The ring ends after one turn, as the replayed request stops in the sent
// state.
int set_rate_params_locked(vrel_session_t *s, const vrel_rate_params_t *req, uint32_t flags);

/* Replays the saved request once a round has completed. */
void replay_saved(vrel_session_t *s) {
    if (s->saved_flags == 0)
        return;
    // The request is copied and its flags cleared before it is issued, because the nested call
    // works on the same session and would otherwise find it pending again. A replay refused
    // because the session has left the ready state is thus dropped.
    uint32_t flags = s->saved_flags;
    vrel_rate_params_t saved = s->saved_rates;
    s->saved_flags = 0;
    if (zv_dbg_level() >= 2) {
        char text[160];
        request_text(text, sizeof(text), flags, saved, "  ");
        zv_dbg("Issue saved rate request, %s", text);
    }
    set_rate_params_locked(s, &saved, flags);
}

// Advances the negotiation from its present state, with the rate lock held by the caller. A local
// change stops at sent and needs a later call in the notify state to finish; a peer change runs
// through to the end in one call. Returns 1 when parameters have settled, which tells the caller
// to run after_change(), and 0 otherwise.
int neg_locked(vrel_session_t *s, const vrel_rate_params_t *prev) {
    vrel_rate_params_t &r = s->rates;
    int changed = 0;
    switch (r.neg_state) {
    case VREL_NEG_LOCAL_CHANGE:
        // A server applies the administrative caps to its own wish too, before anything is
        // scheduled.
        if (s->server)
            vrel_rateparams_neg_flow(s);
        vrel_rates_neg_state_set(&r, VREL_NEG_SENT);
        // phase is kept apart from neg_state: after a peer change it stays at resent although
        // neg_state goes on to idle, and the notify step puts it back to idle.
        r.phase = VREL_NEG_SENT;
        // The number advances before scheduling, so whatever the callback reads from the session
        // already carries the new one.
        vrel_rateparams_nextseqno(s);
        schedule_rateparams(s);
        break;
    case VREL_NEG_PEER_CHANGE:
        // Locks come before caps, so an administrative cap still lowers a value that a lock has
        // just restored.
        if (s->server)
            apply_locks(s, prev);
        vrel_rates_neg_state_set(&r, VREL_NEG_CAPPING);
        if (s->server)
            vrel_rateparams_neg_flow(s);
        vrel_rates_neg_state_set(&r, VREL_NEG_RESENT);
        r.phase = VREL_NEG_RESENT;
        vrel_rateparams_nextseqno(s);
        schedule_rateparams(s);
        // These states are passed through within one call; with no callback of its own here, the
        // notify state shows up only in the debug line.
        vrel_rates_neg_state_set(&r, VREL_NEG_NOTIFY);
        if (zv_dbg_level() >= 2)
            zv_dbg("Callback VREL_NOTIFY_RATE (neg_state %d) rate %llu", VREL_NEG_NOTIFY,
                   static_cast<unsigned long long>(r.target_rate));
        vrel_rates_neg_state_set(&r, VREL_NEG_DONE);
        post_rate_event(s);
        r.completed++;
        zv_log("Peer requested rate params adopted,  target_rate %llu min_rate %llu "
               "transfer_policy %s",
               static_cast<unsigned long long>(r.target_rate),
               static_cast<unsigned long long>(r.min_rate), policy_name(r));
        changed = 1;
        break;
    case VREL_NEG_NOTIFY:
        if (zv_dbg_level() >= 2)
            zv_dbg("Callback VREL_NOTIFY_RATE (neg_state %d) rate %llu", VREL_NEG_NOTIFY,
                   static_cast<unsigned long long>(r.target_rate));
        vrel_rates_neg_state_set(&r, VREL_NEG_DONE);
        r.phase = VREL_NEG_IDLE;
        post_rate_event(s);
        r.completed++;
        zv_log("Negotiated rate params, target_rate %llu min_rate %llu transfer_policy %s",
               static_cast<unsigned long long>(r.target_rate),
               static_cast<unsigned long long>(r.min_rate), policy_name(r));
        changed = 1;
        break;
    // Nothing to do while waiting. Done is listed so that it reaches the clean-up below instead of
    // the default.
    case VREL_NEG_SENT:
    case VREL_NEG_CAPPING:
    case VREL_NEG_RESENT:
    case VREL_NEG_DONE:
        break;
    default: /* 0, or a state that does not exist */
        vrel_rates_neg_state_set(&r, VREL_NEG_IDLE);
        break;
    }
    // Idle has to be set before the replay: set_rate_params_locked() treats done as still
    // negotiating and would save the request again instead of issuing it.
    if (r.neg_state == VREL_NEG_DONE) {
        vrel_rates_neg_state_set(&r, VREL_NEG_IDLE);
        replay_saved(s);
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("Moved neg_state to %d (phaseno %d) rp_changed %d", static_cast<int>(r.neg_state),
               static_cast<int>(r.phase), changed);
    return changed;
}

// Applies a request to the live record and opens a round, with the rate lock held. It returns 0 on
// each path, so a caller can't tell an applied request from one that was ignored or put off.
int set_rate_params_locked(vrel_session_t *s, const vrel_rate_params_t *req, uint32_t flags) {
    vrel_rate_params_t &r = s->rates;
    if (zv_dbg_level() >= 2)
        zv_dbg("VREL session set rate parameters");
    // A request that comes before the session is ready, or after an error, is dropped and not
    // saved.
    if (s->error.code != 0 || vrel_session_state_get(s) != VREL_SESSION_READY) {
        zv_dbg("vrel_session_set_rate_params: ignore pre-mature rate_params requests");
        return 0;
    }
    // One slot holds the postponed request, with its flags. A second request during the same round
    // replaces the first entirely: a saved target is lost if a policy change follows it.
    if (r.neg_state >= VREL_NEG_LOCAL_CHANGE && r.neg_state <= VREL_NEG_DONE) {
        s->saved_flags = flags;
        s->saved_rates = *req;
        zv_dbg("vrel_session_set_rate_params: under negotiation, state %d",
               static_cast<int>(r.neg_state));
        char text[160];
        request_text(text, sizeof(text), flags, *req, " ");
        zv_dbg("     save new rate request: %s", text);
        return 0;
    }
    // A target sent alone is kept from falling below the current minimum: with a minimum of 10
    // Mbps, a wish for 5 becomes 10. When both values come together they are taken as given, so
    // the caller has to order them.
    if (flags & VREL_RATE_SET_TARGET) {
        uint64_t target = req->target_rate;
        if (!(flags & VREL_RATE_SET_MIN) && target < r.min_rate)
            target = r.min_rate;
        vrel_rates_target_set(&r, target);
        zv_log("Requested new target_rate %llu", static_cast<unsigned long long>(r.target_rate));
    }
    // The mirror case: a minimum sent alone can't pass the current target, so 200 Mbps against a
    // target of 100 becomes 100.
    if (flags & VREL_RATE_SET_MIN) {
        uint64_t min = req->min_rate;
        if (!(flags & VREL_RATE_SET_TARGET) && min > r.target_rate)
            min = r.target_rate;
        vrel_rates_min_set(&r, min);
        zv_log("Requested new min_rate %llu", static_cast<unsigned long long>(r.min_rate));
    }
    if (flags & VREL_RATE_SET_POLICY) {
        // Called before the new policy is stored, and only on a real change, since it switches the
        // session's ticks by comparing old and new. Modules restart from fixed_rate, which the
        // target stored above has not touched.
        if (req->policy != r.policy)
            vrel_session_change_rate_policy(s, r.policy, req->policy);
        vrel_rates_policy_set(&r, req->policy);
        vrel_rates_priority_set(&r, req->priority);
        zv_log("Requested new transfer policy %s", policy_name(r));
    }
    r.local_changes++;
    vrel_rates_neg_state_set(&r, VREL_NEG_LOCAL_CHANGE);
    // No previous record is needed, because only the peer-change state looks at it.
    if (neg_locked(s, nullptr) == 1)
        after_change(s);
    return 0;
}

/* The management request's policy text; -2 for a text that names none. */
int policy_from_text(const char *text, int current) {
    // No text means keep the present policy. Matching is case-sensitive, so "fixed" counts as
    // unknown.
    if (text == nullptr || text[0] == '\0')
        return current;
    if (strcmp(text, "Fixed") == 0)
        return VREL_POLICY_FIXED;
    if (strcmp(text, "Adaptive") == 0)
        return VREL_POLICY_ADAPTIVE;
    if (strcmp(text, "Trickle") == 0)
        return VREL_POLICY_TRICKLE;
    return -2;
}

} // namespace

// Copies the table, so the caller's struct may go away afterwards while the functions it names may
// not. NULL clears the callbacks, and the steps that use them are then skipped.
void vrel_rateparams_set_ops(const vrel_rateparams_ops_t *o) {
    zv::mutex_guard g(&g_ops_lock);
    if (o != nullptr)
        g_ops = *o;
    else
        g_ops = vrel_rateparams_ops_t{};
}

void vrel_rateparams_get_ops(vrel_rateparams_ops_t *out) {
    if (out != nullptr)
        *out = ops();
}

// Lets a caller hold several calls together as one change. The functions called in between lock
// again, so each acquire needs its own release on the same thread.
void vrel_session_rate_lock(vrel_session_t *s) {
    if (s != nullptr)
        zv_mutex_acquire(&s->rate_lock);
}

void vrel_session_rate_unlock(vrel_session_t *s) {
    if (s != nullptr)
        zv_mutex_release(&s->rate_lock);
}

// Copies the record under the lock, so the fields belong together, which separate atomic loads
// can't promise. A NULL session yields zeros.
void vrel_session_rates_get(const vrel_session_t *s, vrel_rate_params_t *out) {
    if (out == nullptr)
        return;
    if (s == nullptr) {
        memset(out, 0, sizeof(*out));
        return;
    }
    // The session is const to the caller, but locking has to modify the mutex.
    zv::mutex_guard g(const_cast<zv_mutex_t *>(&s->rate_lock));
    *out = s->rates;
}

// Builds module parameters from one locked copy of the rates; bw_bottleneck is read after the lock
// has been released.
vrel_rate_module_params_t vrel_session_rate_module_params(const vrel_session_t *s) {
    vrel_rate_params_t rates;
    vrel_session_rates_get(s, &rates);
    vrel_rate_module_params_t p;
    memset(&p, 0, sizeof(p));
    p.policy = rates.policy;
    p.priority = rates.priority;
    p.aggressiveness = rates.aggressiveness;
    p.tcp_friendly = rates.tcp_friendly;
    p.target_rate = rates.target_rate;
    // Modules use the minimum as a lower clamp, as vlink_update() does, so the unset marker has to
    // become 0, meaning no minimum.
    p.min_rate = rates.min_rate == VREL_RATE_UNSET ? 0 : rates.min_rate;
    // The measured bottleneck is the preferred estimate; until there is one, the target stands in
    // for it.
    p.r_est = s != nullptr && s->bw_bottleneck != 0 ? s->bw_bottleneck : rates.target_rate;
    return p;
}

// Priority counts only for the adaptive policy, where anything but high becomes fair. For an
// unknown policy the raw number is still written to eff, so callers have to check the -1.
int vrel_session_convert_to_eff_policy(int policy, uint32_t priority, int *eff) {
    int out;
    int rc = 0;
    switch (policy) {
    case VREL_POLICY_FIXED:
        out = VREL_EFF_POLICY_FIXED;
        break;
    case VREL_POLICY_ADAPTIVE:
        out = priority == VREL_PRIORITY_HIGH ? VREL_EFF_POLICY_HIGH : VREL_EFF_POLICY_FAIR;
        break;
    case VREL_POLICY_TRICKLE:
        out = VREL_EFF_POLICY_LOW;
        break;
    default:
        zv_log("Unknown policy %d", policy);
        out = policy;
        rc = -1;
        break;
    }
    if (eff != nullptr)
        *eff = out;
    return rc;
}

// The way back loses detail: fixed and low keep the given priority unless it is high, which
// becomes normal. Adaptive with high priority turned into low thus ends as trickle with normal. On
// -1 neither output is written.
int vrel_session_convert_eff_policy(int eff, uint8_t *policy, uint32_t *priority) {
    if (policy == nullptr || priority == nullptr)
        return -1;
    switch (eff) {
    case VREL_EFF_POLICY_FIXED:
    case VREL_EFF_POLICY_LOW:
        *policy = eff == VREL_EFF_POLICY_FIXED ? VREL_POLICY_FIXED : VREL_POLICY_TRICKLE;
        if (*priority == VREL_PRIORITY_HIGH)
            *priority = VREL_PRIORITY_NORMAL;
        return 0;
    case VREL_EFF_POLICY_HIGH:
        *policy = VREL_POLICY_ADAPTIVE;
        *priority = VREL_PRIORITY_HIGH;
        return 0;
    case VREL_EFF_POLICY_FAIR:
        *policy = VREL_POLICY_ADAPTIVE;
        *priority = VREL_PRIORITY_NORMAL;
        return 0;
    default:
        zv_log("Unknown transfer policy %d", eff);
        return -1;
    }
}

const char *vrel_session_convert_eff_policy_to_str(int eff) {
    if (!valid_eff(eff)) {
        zv_log("Unknown transfer policy %d", eff);
        return "unknown";
    }
    return k_eff_names[eff];
}

// vrel_session_process_rates() compares these names to detect a move between high and fair, so
// changing a string here changes that test as well.
const char *vrel_session_convert_policy_to_str(int policy, uint32_t priority) {
    switch (policy) {
    case VREL_POLICY_FIXED:
        return "fixed";
    case VREL_POLICY_ADAPTIVE:
        return priority == VREL_PRIORITY_HIGH ? "high" : "fair";
    case VREL_POLICY_TRICKLE:
        return "low";
    case 3:
    case 4:
    case 5:
        /* An effective policy given where a wire policy belongs. */
        zv_log("Unknown policy %d", policy);
        // Logged as unknown but still named: 4 gives "fair" whatever the priority.
        return k_eff_names[policy];
    default:
        zv_log("Unknown policy %d", policy);
        zv_log("Unknown transfer policy %d", policy);
        return "unknown";
    }
}

// Fixes the starting rates before negotiation and returns the target, or 0 for a NULL session.
// Percentages take effect only after a successful measurement; otherwise a target of 0 gets the
// default.
uint64_t vrel_session_init_rate_params(vrel_session_t *s) {
    if (s == nullptr)
        return 0;
    rate_guard g(s);
    vrel_rate_params_t &r = s->rates;
    bool measured =
        s->def != nullptr && s->def->bwmeas_op != 0 && s->bw_bottleneck != 0 && s->bw_status == 0;
    if (measured) {
        auto share = [&](uint32_t pct) {
            // The 128-bit product can't wrap before the division. 45 percent of 1 Gbps gives 450
            // Mbps, and fractions of a bit are cut off.
            return static_cast<uint64_t>(static_cast<unsigned __int128>(s->bw_bottleneck) * pct /
                                         100);
        };
        if (r.target_pct != 0)
            vrel_rates_target_set(&r, share(r.target_pct));
        if (r.min_pct != 0)
            vrel_rates_min_set(&r, share(r.min_pct));
    } else if (r.target_rate == 0) {
        vrel_rates_target_set(&r, VREL_RATE_DEFAULT_TARGET);
    }
    // Here the target wins and the minimum is lowered, while vrel_rateparams_neg_flow() raises the
    // target instead.
    if (r.target_rate < r.min_rate)
        vrel_rates_min_set(&r, r.target_rate);
    // Set whatever the policy is, so modules have a rate to start from if the session later leaves
    // the fixed policy.
    s->fixed_rate = r.target_rate;
    return r.target_rate;
}

// Senders use even numbers and receivers odd ones, so the two ends never issue the same number.
// From 4 a sender goes to 6 and a receiver to 5; from 5 a sender goes to 6 and a receiver to 7.
uint32_t vrel_rateparams_nextseqno(vrel_session_t *s) {
    if (s == nullptr)
        return 0;
    rate_guard g(s);
    uint32_t parity = is_sender(s) ? 0u : 1u;
    uint32_t n = s->rates.seqno;
    s->rates.seqno = ((n + 1) & 1u) == parity ? n + 1 : n + 2;
    return s->rates.seqno;
}

// Brings the session's rates and policy within the server's administrative limits; on a client it
// does nothing. The caps are copied out first and the option set released before the rates are
// touched, so nothing from it may be used further down.
void vrel_rateparams_neg_flow(vrel_session_t *s) {
    if (s == nullptr || !s->server)
        return;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    if (uos == nullptr)
        return;
    // Out and in are seen from the server, the only side that gets here: a sending server uses the
    // outgoing caps.
    bool out = is_sender(s);
    uint64_t target_cap = out ? uos->transfer_out_bandwidth_flow_target_rate_cap
                              : uos->transfer_in_bandwidth_flow_target_rate_cap;
    uint64_t min_cap = out ? uos->transfer_out_bandwidth_flow_min_rate_cap
                           : uos->transfer_in_bandwidth_flow_min_rate_cap;
    int policy_cap = zv_uac_translate_policy(out ? uos->transfer_out_bandwidth_flow_policy_allowed
                                                 : uos->transfer_in_bandwidth_flow_policy_allowed);
    conf_uos_release(uos);
    // Keeps the later raise of the target to the minimum within the target cap. With a target cap
    // of 100 Mbps and a minimum cap of 200, the minimum is held to 100, so a target lifted to it
    // is at most 100.
    if (min_cap > target_cap)
        min_cap = target_cap;

    rate_guard g(s);
    vrel_rate_params_t &r = s->rates;
    if (r.target_rate > target_cap) {
        zv_log("Target rate requested by peer: %llu, cap to administrative limit: %llu",
               static_cast<unsigned long long>(r.target_rate),
               static_cast<unsigned long long>(target_cap));
        vrel_rates_target_set(&r, target_cap);
    }
    if (r.min_rate > min_cap) {
        zv_log("Minimum rate requested by peer: %llu, cap to administrative limit: %llu",
               static_cast<unsigned long long>(r.min_rate),
               static_cast<unsigned long long>(min_cap));
        vrel_rates_min_set(&r, min_cap);
    }
    // Reached, for example, when a requested target of 5 Mbps comes with a minimum of 20 that is
    // under its cap: the target becomes 20.
    if (r.target_rate < r.min_rate) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Target rate %llu is less than min rate %llu",
                   static_cast<unsigned long long>(r.target_rate),
                   static_cast<unsigned long long>(r.min_rate));
        vrel_rates_target_set(&r, r.min_rate);
    }
    int eff = 0;
    // Smaller effective numbers are the more demanding policies, so the cap is a lower bound on
    // the number. With a cap of 4 (fair), high (3) becomes fair and low (5) stays. A negative cap
    // means no limit, and a policy that can't be converted is left alone.
    if (policy_cap >= 0 && vrel_session_convert_to_eff_policy(r.policy, r.priority, &eff) == 0 &&
        eff < policy_cap) {
        zv_log("Transfer policy requested by peer: %s, cap to administrative limit: %s",
               vrel_session_convert_eff_policy_to_str(eff),
               vrel_session_convert_eff_policy_to_str(policy_cap));
        put_eff_policy(r, policy_cap);
    }
}

// Advances the state only. Callers that also need the follow-up on fixed_rate and the receiver's
// callbacks use vrel_session_rateparams_neg().
int vrel_rateparams_neg(vrel_session_t *s, const vrel_rate_params_t *prev) {
    if (s == nullptr)
        return 0;
    rate_guard g(s);
    return neg_locked(s, prev);
}

int vrel_session_rateparams_neg(vrel_session_t *s, const vrel_rate_params_t *prev) {
    if (s == nullptr)
        return 0;
    // One hold of the lock covers the step and its follow-up, so no other thread can alter the
    // settled rates in between.
    rate_guard g(s);
    int changed = neg_locked(s, prev);
    if (changed == 1)
        after_change(s);
    return changed;
}

// Acts only on a move between fixed and a varying policy; adaptive to trickle or back changes
// nothing here. The caller stores the policy itself. When called from set_rate_params_locked(),
// the callbacks run with the rate lock held.
void vrel_session_change_rate_policy(vrel_session_t *s, int old_policy, int new_policy) {
    if (s == nullptr)
        return;
    bool old_fixed = old_policy == VREL_POLICY_FIXED;
    bool new_fixed = new_policy == VREL_POLICY_FIXED;
    bool old_varying = old_policy == VREL_POLICY_ADAPTIVE || old_policy == VREL_POLICY_TRICKLE;
    bool new_varying = new_policy == VREL_POLICY_ADAPTIVE || new_policy == VREL_POLICY_TRICKLE;
    vrel_rateparams_ops_t o = ops();
    if (old_fixed && new_varying) {
        if (is_sender(s) && o.net_tick_rsp_always != nullptr)
            o.net_tick_rsp_always(s, 1);
        if (is_receiver(s)) {
            // Guards the module rates while they are reset; the request path already holds this
            // lock, so it is taken a second time there.
            rate_guard g(s);
            /* The modules start from the rate the fixed policy ran at. */
            if (s->rate_modules != nullptr)
                for (int32_t i = 0; i < s->rate_modules->count; i++)
                    if (s->rate_modules->modules[i] != nullptr)
                        s->rate_modules->modules[i]->rate_current = s->fixed_rate;
            if (o.net_tick_req_period != nullptr)
                o.net_tick_req_period(s, VREL_NET_TICK_REQ_PERIOD_US);
        }
    } else if (old_varying && new_fixed) {
        if (is_receiver(s)) {
            if (o.net_tick_req_period != nullptr)
                o.net_tick_req_period(s, 0);
            // Only the way to fixed touches the rate-adaptation period; the opposite branch
            // doesn't set it.
            if (o.rateadapt_period != nullptr)
                o.rateadapt_period(s, 0);
        }
        if (is_sender(s) && o.net_tick_rsp_always != nullptr)
            o.net_tick_rsp_always(s, 0);
    }
}

// Returns -1 only for NULL arguments. A request that is ignored or saved for later also gives 0.
int vrel_session_set_rate_params(vrel_session_t *s, const vrel_rate_params_t *req, uint32_t flags) {
    if (s == nullptr || req == nullptr)
        return -1;
    rate_guard g(s);
    return set_rate_params_locked(s, req, flags);
}

// Turns a management request in kbps into a change of the rates; -1, or an empty policy, leaves a
// part as it is. A bad policy or priority returns 22 before anything is applied, so the rates in
// the same request are dropped with it.
int vrel_session_process_rates(vrel_session_t *s, int64_t target_kbps, int64_t min_kbps,
                               const char *policy, int32_t priority) {
    if (s == nullptr)
        return -1;
    rate_guard g(s);
    // Changes are gathered in the copy r, while cur keeps showing the live record for the lock
    // checks and defaults.
    vrel_rate_params_t r = s->rates;
    const vrel_rate_params_t &cur = s->rates;
    uint32_t flags = 0;
    bool client = !s->server;
    if (target_kbps != -1) {
        // Locks bind local requests only on a client; on a server they act against the peer, in
        // apply_locks().
        if (client && cur.target_rate_lock) {
            zv_log("Target rate locked, reject change request %lluKbps",
                   static_cast<unsigned long long>(target_kbps));
        } else {
            r.target_rate = static_cast<uint64_t>(target_kbps) * 1000;
            flags |= VREL_RATE_SET_TARGET;
        }
    }
    if (min_kbps != -1) {
        if (client && cur.min_rate_lock) {
            zv_log("Minimum rate locked, reject change request %lluKbps",
                   static_cast<unsigned long long>(min_kbps));
        } else {
            r.min_rate = static_cast<uint64_t>(min_kbps) * 1000;
            flags |= VREL_RATE_SET_MIN;
            // When both are given, the pair has to be ordered here, because
            // set_rate_params_locked() takes it as it is: a target of 5000 with a minimum of 8000
            // kbps becomes 8000000 bps for both. A minimum alone is clamped there.
            if ((flags & VREL_RATE_SET_TARGET) && r.target_rate < r.min_rate)
                r.target_rate = r.min_rate;
        }
    }
    bool no_policy = policy == nullptr || policy[0] == '\0';
    if (no_policy && priority == -1) {
        if (flags != 0)
            set_rate_params_locked(s, &r, flags);
        return 0;
    }
    int new_policy = policy_from_text(policy, cur.policy);
    if (new_policy == -2) {
        zv_log("Bad management RATE Adaptive: field %s", policy);
        return 22;
    }
    // An omitted priority falls back to the current one, which is then checked as well. 64 bits
    // keep a large unsigned value from turning negative.
    int64_t new_priority = priority != -1 ? priority : static_cast<int64_t>(cur.priority);
    if (new_priority != 1 && new_priority != 2 && new_priority != -1) {
        zv_log("Bad management RATE Priority: field %d", static_cast<int>(new_priority));
        return 22;
    }
    const char *old_name = vrel_session_convert_policy_to_str(cur.policy, cur.priority);
    const char *new_name =
        vrel_session_convert_policy_to_str(new_policy, static_cast<uint32_t>(new_priority));
    // A locked policy refuses only the policy part; rates accepted above still go out.
    if (client && cur.policy_lock) {
        zv_log("Rate policy locked, reject change request to %s", new_name);
        if (flags != 0)
            set_rate_params_locked(s, &r, flags);
        return 0;
    }
    // Whatever the reason for the difference, the priority returns to the current one when the
    // peer can't follow, while a new policy still goes ahead. The log line appears only for a high
    // and fair swap.
    if (!s->peer_policy_change && static_cast<uint32_t>(new_priority) != cur.priority) {
        /* An older peer cannot move between high and fair while the transfer runs. */
        bool high_fair = (strcmp(old_name, "high") == 0 && strcmp(new_name, "fair") == 0) ||
                         (strcmp(old_name, "fair") == 0 && strcmp(new_name, "high") == 0);
        if (high_fair)
            zv_log("Peer does not support policy change from %s to %s ", old_name, new_name);
        new_priority = cur.priority;
    }
    r.policy = static_cast<uint8_t>(new_policy);
    r.priority = static_cast<uint32_t>(new_priority);
    flags |= VREL_RATE_SET_POLICY;
    // The policy flag is set even if policy and priority equal the current ones, so such a request
    // opens a round too.
    set_rate_params_locked(s, &r, flags);
    return 0;
}

// Takes over rates left pending in the record, in kbps. Zero stands for nothing pending and is
// turned into the -1 that vrel_session_process_rates() reads as no change.
void vrel_session_check_rate(vrel_session_t *s) {
    if (s == nullptr)
        return;
    rate_guard g(s);
    uint64_t target = s->rates.pending_target;
    uint64_t min = s->rates.pending_min;
    if (target == 0 && min == 0)
        return;
    // Cleared before processing, so a pending value is tried once, even when a lock refuses it.
    s->rates.pending_target = 0;
    s->rates.pending_min = 0;
    vrel_session_process_rates(s, target != 0 ? static_cast<int64_t>(target) : -1,
                               min != 0 ? static_cast<int64_t>(min) : -1, nullptr, -1);
}

// Relaxed order is enough for a single figure, but it says nothing about other session fields
// written around the same time.
uint64_t vrel_rate_calc_get(const vrel_session_t *s) {
    return s != nullptr ? __atomic_load_n(&s->calc_rate, __ATOMIC_RELAXED) : 0;
}

// Keeps the pacing rate and its published statistic in step; the two stores are separate, so a
// reader may briefly see them differ.
void vrel_rate_calc_set(vrel_session_t *s, uint64_t bps) {
    if (s == nullptr)
        return;
    __atomic_store_n(&s->calc_rate, bps, __ATOMIC_RELAXED);
    vrel_stat_set(&s->stats.rate_calc, bps);
}

// Limits a rate from the peer to the session's own range: with a target of 100 Mbps and a minimum
// of 10, 250 becomes 100 and 3 becomes 10. No lock is taken, so target and minimum may stem from
// different updates. The minimum is applied last and wins a conflict.
void vrel_rate_calc_from_peer(vrel_session_t *s, uint64_t bps) {
    if (s == nullptr)
        return;
    const uint64_t target = vrel_rates_target_get(&s->rates);
    const uint64_t min = vrel_rates_min_get(&s->rates);
    if (target != VREL_RATE_UNSET && bps > target)
        bps = target;
    if (min != VREL_RATE_UNSET && bps < min)
        bps = min;
    vrel_rate_calc_set(s, bps);
}

// Chooses the rate at which sending begins. A varying policy starts low and leaves the climb to
// later updates; a fixed or unset policy starts at its target.
void vrel_rate_calc_tx_start(vrel_session_t *s, const vrel_rate_params_t *rates, uint64_t r_est) {
    if (s == nullptr || rates == nullptr)
        return;
    const bool adaptive = rates->policy != VREL_POLICY_FIXED && rates->policy != VREL_POLICY_UNSET;
    if (adaptive) {
        uint64_t min = rates->min_rate != VREL_RATE_UNSET ? rates->min_rate : 0;
        // A thousandth of the estimate, 1 Mbps for 1 Gbps, unless the session's minimum or the
        // module floor is higher.
        uint64_t rate = r_est / 1000 > min ? r_est / 1000 : min;
        vrel_rate_calc_set(s, rate < VREL_RM_RATE_FLOOR ? VREL_RM_RATE_FLOOR : rate);
        return;
    }
    const uint64_t target = rates->target_rate;
    const uint64_t negotiated = vrel_rate_calc_get(s);
    if (target != 0 && target != VREL_RATE_UNSET) {
        if (negotiated != 0 && negotiated != target)
            zv_dbg("pace rate %llu: the target changed since negotiation (was %llu)",
                   static_cast<unsigned long long>(target),
                   static_cast<unsigned long long>(negotiated));
        vrel_rate_calc_set(s, target);
    } else if (negotiated == 0) {
        vrel_rate_calc_set(s, target);
    }
}

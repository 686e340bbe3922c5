/*
 * vrel_rate.cpp - the rate-control module framework: the helpers every
 * module is built with, the module set, the evaluation cycle and the
 * base-RTT autocorrection.
 */
#include "vrel_rate.h"

#include <atomic>
#include <string.h>

#include "vrel_mem.h"
#include "vrel_rate_internal.h"
#include "zv_log.h"
#include "zv_time.h"

namespace {

bool policy_valid(uint32_t policy) {
    // Policies 0 to 2 pass, and so does the unset marker, so parameters may arrive before a policy
    // is chosen.
    return policy < 3 || policy == VREL_RM_POLICY_UNSET;
}

bool priority_valid(uint32_t priority) {
    return priority < 3;
}

/* Logs what is wrong with |params|; true when they may be used. */
bool params_valid(const vrel_rate_module_params_t *params) {
    // The policy is tested first, so parameters with both values wrong produce a single message.
    if (!policy_valid(params->policy)) {
        zv_err("Internal error: invalid rate policy %d", static_cast<int>(params->policy));
        return false;
    }
    if (!priority_valid(params->priority)) {
        zv_err("Internal error: invalid rate priority %d", static_cast<int>(params->priority));
        return false;
    }
    return true;
}

// Copies without checking; validation is up to the caller. The module's current rate, timestamps
// and update interval are not part of the parameters and keep their values.
void copy_params(vrel_rate_module_t *m, const vrel_rate_module_params_t *p) {
    m->policy = p->policy;
    m->priority = p->priority;
    m->aggressiveness = p->aggressiveness;
    m->tcp_friendly = p->tcp_friendly;
    m->target_rate = p->target_rate;
    m->min_rate = p->min_rate;
    m->r_est = p->r_est;
}

/* True when |now| lies more than |interval| microseconds after |last|, or before it. */
bool due(const struct timeval *now, const struct timeval *last, int64_t interval) {
    int64_t elapsed = rm_usec_between(now, last);
    // A negative span means the clock was set back. Counting it as due keeps a module from
    // standing still until the clock catches up. With an interval of 10000, 10000 is not yet due,
    // while 10001 and -1 are.
    return elapsed < 0 || elapsed > interval;
}

} // namespace

void rm_now(const struct timeval *in, struct timeval *out) {
    // A time handed in wins over the clock, so one evaluation can work with a single instant
    // throughout.
    if (in != nullptr) {
        *out = *in;
        return;
    }
    zv_time_gettimeofday(out, nullptr);
}

// Builds a zeroed module with a zeroed private state of state_size bytes, and returns null on null
// params or failed allocation. The parameters are not validated here; rm_creation_valid does that.
// The init hook is stored, not run. rtt, stats and aux are borrowed: rm_free releases the state
// and the module and leaves those three alone.
vrel_rate_module_t *rm_new(uint16_t type, uint16_t on, rtt_t *rtt, vrel_rate_stats_t *stats,
                           void *aux, const vrel_rate_module_params_t *params,
                           const struct timeval *start, size_t state_size, vrel_rm_init_f init,
                           vrel_rm_update_f update, vrel_rm_cleanup_f cleanup,
                           vrel_rm_validate_brtt_f validate_brtt, bool net) {
    if (params == nullptr)
        return nullptr;
    auto *m = static_cast<vrel_rate_module_t *>(vrel_mem_calloc(1, sizeof(vrel_rate_module_t)));
    if (m == nullptr)
        return nullptr;
    m->state = vrel_mem_calloc(1, state_size);
    if (m->state == nullptr) {
        // The module is not yet known to anyone else, so it has to be released here or it would
        // leak.
        vrel_mem_free(m);
        return nullptr;
    }
    m->type = type;
    m->enabled = on;
    m->mode = -1;
    copy_params(m, params);
    m->rtt = rtt;
    m->stats = stats;
    m->aux = aux;
    m->init = init;
    m->update = update;
    m->cleanup = cleanup;
    m->validate_brtt = validate_brtt;
    // Counting from the start time makes the first update wait for a full update interval once one
    // is set.
    rm_now(start, &m->last_update);
    // Without net the last check stays at zero, which due() sees as long past, so the first
    // base-RTT check would not wait.
    if (net)
        m->last_brtt_check = m->last_update;
    return m;
}

void rm_free(vrel_rate_module_t *module) {
    if (module == nullptr)
        return;
    // The state pointer lives inside the module, so it has to go first.
    vrel_mem_free(module->state);
    vrel_mem_free(module);
}

void rm_fix_priority(vrel_rate_module_t *module, bool complain) {
    if (module->priority != VREL_RM_PRIORITY_UNSET)
        return;
    if (complain)
        zv_err("priority unset before updating rate");
    // The default applies whether or not the caller wanted the complaint logged.
    module->priority = VREL_RM_PRIORITY_NORMAL;
}

bool rm_active(const vrel_rate_module_t *module) {
    // The enabled test must come first: it yields 0 for a null module and so guards the policy
    // read.
    return vrel_rate_module_is_enabled(module) && module->policy != VREL_RM_POLICY_FIXED;
}

void rm_log_init(const vrel_rate_module_t *m, float r_step, int level_log) {
    if (!level_log && zv_dbg_level() < 2)
        return;
    const char *fmt = "RATE init mode=%d target=%llu min=%llu policy=%u rate_current=%llu "
                      "r_step=%.1f aggressiveness=%.2f, update_interval=%u";
    // With level_log set the line goes out at level 1 whatever the debug level; otherwise it needs
    // debug level 2.
    int level = level_log ? 1 : 2;
    // Aggressiveness is held in thousandths, so 1500 prints as 1.50. The interval is held in
    // microseconds and printed in milliseconds, 10000 as 10.
    zv_log_msg(level, fmt, m->mode, static_cast<unsigned long long>(m->target_rate),
               static_cast<unsigned long long>(m->min_rate), m->policy,
               static_cast<unsigned long long>(m->rate_current), static_cast<double>(r_step),
               m->aggressiveness / 1000.0, m->update_interval / 1000);
}

const char *vrel_rate_alg_name(uint16_t alg) {
    switch (alg) {
    case VREL_RM_ALG_NONE:
        return "alg_none";
    case VREL_RM_ALG_DELAY:
        return "alg_delay";
    case VREL_RM_ALG_QUEUE:
        return "alg_queue";
    case VREL_RM_ALG_ALPHA:
        return "alg_alpha";
    case VREL_RM_ALG_AIR:
        return "alg_air";
    default:
        return "alg_unknown";
    }
}

bool rm_creation_valid(uint16_t type, uint16_t alg, uint16_t on,
                       const vrel_rate_module_params_t *params) {
    if (params == nullptr || !params_valid(params))
        return false;
    if (zv_dbg_level() >= 1)
        zv_dbg("Creating rate module: type %hu alg %hu on %hu", type, alg, on);
    return true;
}

// Wipes the set without cleaning up its modules, so it is meant for fresh memory; on a filled set
// the module pointers would be lost.
void vrel_rate_module_set_init(vrel_rate_module_set_t *set) {
    if (set != nullptr)
        memset(set, 0, sizeof(*set));
}

vrel_rate_module_set_t *vrel_rate_module_set_create(void) {
    auto *set =
        static_cast<vrel_rate_module_set_t *>(vrel_mem_alloc(sizeof(vrel_rate_module_set_t)));
    // The allocation may hold old bytes, so the wipe is needed before count is first read. A
    // failed allocation passes through as null.
    vrel_rate_module_set_init(set);
    return set;
}

void vrel_rate_module_set_destroy(vrel_rate_module_set_t **set) {
    if (set == nullptr || *set == nullptr)
        return;
    // Modules are cleaned up while the set still exists, since their pointers are stored in it.
    vrel_cleanup_all_rate_modules(*set);
    vrel_mem_free(*set);
    *set = nullptr;
}

// From here on the set runs the module's cleanup hook. On -1 nothing was stored and the module is
// still the caller's. Duplicates are not detected, and a module added twice would be cleaned up
// twice.
int vrel_add_rate_module(vrel_rate_module_set_t *set, vrel_rate_module_t *module) {
    if (set == nullptr || module == nullptr)
        return -1;
    if (set->count >= VREL_RM_MAX_MODULES) {
        zv_err("failed to add rate module, too many modules (%u)",
               static_cast<unsigned>(set->count));
        return -1;
    }
    set->modules[set->count++] = module;
    return 0;
}

void vrel_cleanup_all_rate_modules(vrel_rate_module_set_t *set) {
    if (set == nullptr)
        return;
    for (int i = 0; i < set->count && i < VREL_RM_MAX_MODULES; i++) {
        // Releasing a module is left to its cleanup hook; one without a hook is merely dropped
        // from the set.
        vrel_rate_module_cleanup(set->modules[i]);
        set->modules[i] = nullptr;
    }
    set->count = 0;
}

void vrel_rate_module_cleanup(vrel_rate_module_t *module) {
    if (module != nullptr && module->cleanup != nullptr)
        module->cleanup(module);
}

int vrel_enable_rate_module(vrel_rate_module_t *module) {
    if (module == nullptr)
        return -1;
    // The flag is written atomically so that one thread can switch a module while another
    // evaluates it. Code that shares a running module must go through atomic_ref too; the plain
    // write in rm_new comes before the module is handed out.
    std::atomic_ref<uint16_t>(module->enabled).store(1);
    return 0;
}

int vrel_disable_rate_module(vrel_rate_module_t *module) {
    if (module == nullptr)
        return -1;
    std::atomic_ref<uint16_t>(module->enabled).store(0);
    return 0;
}

int vrel_rate_module_is_enabled(const vrel_rate_module_t *module) {
    if (module == nullptr)
        return 0;
    // atomic_ref needs a non-const object; the flag is only read here.
    auto *flag = const_cast<uint16_t *>(&module->enabled);
    return std::atomic_ref<uint16_t>(*flag).load() != 0;
}

vrel_rate_module_t *vrel_locate_rate_module_by_type(vrel_rate_module_set_t *set, uint16_t type) {
    if (set != nullptr) {
        // The first match in order of adding wins if two modules share a type.
        for (int i = 0; i < set->count && i < VREL_RM_MAX_MODULES; i++) {
            if (set->modules[i] != nullptr && set->modules[i]->type == type)
                return set->modules[i];
        }
    }
    zv_err("Unable to locate rate module: type %hu", type);
    return nullptr;
}

void vrel_rate_module_update_params(vrel_rate_module_t *module,
                                    const vrel_rate_module_params_t *params) {
    // Invalid parameters are refused as a whole, and the module goes on with its previous ones.
    if (module == nullptr || params == nullptr || !params_valid(params))
        return;
    copy_params(module, params);
}

int vrel_rate_module_check_update(const vrel_rate_module_t *module, const struct timeval *now) {
    if (module == nullptr)
        return 0;
    struct timeval t;
    rm_now(now, &t);
    // Reads without stamping, so the answer stays due until last_update is moved on. The enabled
    // flag plays no part here.
    return due(&t, &module->last_update, module->update_interval) ? 1 : 0;
}

void vrel_rate_module_init(vrel_rate_module_t *module) {
    if (module != nullptr && module->init != nullptr)
        module->init(module);
}

void vrel_rate_module_update(vrel_rate_module_t *module, void *arg) {
    if (module != nullptr && module->update != nullptr && vrel_rate_module_is_enabled(module))
        module->update(module, arg);
}

int vrel_rate_module_validate_brtt(vrel_rate_module_t *module, vrel_brtt_autocorrect_t *ac) {
    if (module == nullptr || module->validate_brtt == nullptr ||
        !vrel_rate_module_is_enabled(module))
        return 0;
    return module->validate_brtt(module, ac);
}

int vrel_rate_module_check_brtt_reset(const vrel_rate_module_t *module, const struct timeval *now) {
    if (module == nullptr || module->validate_brtt == nullptr ||
        !vrel_rate_module_is_enabled(module))
        return 0;
    struct timeval t;
    rm_now(now, &t);
    return due(&t, &module->last_brtt_check, VREL_RM_BRTT_CHECK_USEC) ? 1 : 0;
}

// Collects one pair of rate and queueing delay per call. When the history is full, it checks
// whether rate times delay stayed close to what alpha predicts. A steady queue of that size at a
// rate below target is taken as a stale base RTT, which is then replaced. Returns 1 for a
// replacement, else 0.
int rm_validate_brtt(vrel_rate_module_t *module, vrel_brtt_autocorrect_t *ac) {
    if (module == nullptr || ac == nullptr || module->rate_current == 0 || module->rtt == nullptr ||
        ac->len == 0 || ac->rates == nullptr || ac->drtt == nullptr)
        return 0;
    rtt_t *rtt = module->rtt;
    uint32_t len = ac->len;
    int32_t index = ac->index;
    // A stored index outside the history would write past the arrays, so it starts over at 0.
    if (index < 0 || static_cast<uint32_t>(index) >= len)
        index = 0;
    float rate = static_cast<float>(module->rate_current);
    float qdelay = rtt->srtt - rtt->brtt;
    ac->rates[index] = rate;
    ac->drtt[index] = qdelay;
    // Kept in a local because the paths below differ in whether they store the count or clear it.
    int32_t low = qdelay < ac->queue_ms ? ac->low_count + 1 : ac->low_count;

    // More than a quarter must be short: with 36 slots the limit is 9, so the tenth short sample
    // restarts the history.
    if (low > static_cast<int32_t>(static_cast<float>(len) * 0.25f)) {
        // The queue is often short: the base RTT is credible, start again.
        ac->index = 0;
        ac->low_count = 0;
        return 0;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("validate_brtt: alpha=%f brtt=%f rate=%f index_rtt=%f index_brtt=%f (len=%d "
               "varidx=%f)",
               static_cast<double>(ac->alpha), static_cast<double>(rtt->brtt),
               static_cast<double>(rate), static_cast<double>(qdelay),
               static_cast<double>(ac->rates[index]), static_cast<int>(len),
               static_cast<double>(ac->varidx_max));

    uint32_t next = (static_cast<uint32_t>(index) + 1) % len;
    // Nonzero means slots are still free. With 36 slots, index 35 wraps to 0 and the evaluation
    // below goes ahead.
    if (next != 0) {
        ac->index = static_cast<int32_t>(next);
        ac->low_count = low;
        return 0;
    }
    for (uint32_t i = 0; i < len; i++) {
        // Both values are divisors in the loop below, so a single zero discards the round. The low
        // count carries over into the next round here.
        if (ac->drtt[i] == 0.0f || ac->rates[i] == 0.0f) {
            if (zv_dbg_level() >= 2)
                zv_dbg("validate_brtt: abort zero drtt=%f rate=%f",
                       static_cast<double>(ac->drtt[i]), static_cast<double>(ac->rates[i]));
            ac->index = 0;
            ac->low_count = low;
            return 0;
        }
    }
    float sum = 0.0f;
    float var = 0.0f;
    for (uint32_t i = 0; i < len; i++) {
        sum += ac->drtt[i];
        // The deviation is 0 when the delay matches alpha over rate. For alpha 20 and rate 5000, a
        // delay of 4 gives 0, and a delay of 5 gives 0.8 - 1 = -0.2, adding 0.04 to the sum.
        float dev = ac->alpha / ac->rates[i] / ac->drtt[i] * 1000.0f - 1.0f;
        var += dev * dev;
    }
    float mean = sum / static_cast<float>(len);
    float v = var / static_cast<float>(len);
    if (zv_dbg_level() >= 2)
        zv_dbg("variation_index=%.2f", static_cast<double>(v));
    // The history starts over whatever the verdict, so the next one needs a full set of new
    // samples.
    ac->index = 0;
    ac->low_count = 0;
    // All three must hold: a real mean delay, a small mean squared deviation, and a rate still
    // short of its target.
    if (mean > 2.5f && v < ac->varidx_max && module->rate_current < module->target_rate) {
        if (zv_dbg_level() >= 1)
            zv_dbg("base RTT reset from %u(ms) to %u(ms), var=%.2f",
                   static_cast<unsigned>(rtt->brtt), ac->reset_brtt, static_cast<double>(v));
        // The estimate belongs to the shared rtt object, so its other users see the new base at
        // once.
        rtt->brtt = static_cast<float>(ac->reset_brtt);
        return 1;
    }
    return 0;
}

vrel_brtt_autocorrect_t *vrel_brtt_autocorrect_create(uint32_t histlen, double varidx,
                                                      uint32_t reset_brtt_ms) {
    auto *ac =
        static_cast<vrel_brtt_autocorrect_t *>(vrel_mem_calloc(1, sizeof(vrel_brtt_autocorrect_t)));
    // Zero selects 36 samples, and larger requests are cut to 256, so 1000 becomes 256. The length
    // is never 0, which the modulo in rm_validate_brtt relies on.
    uint32_t len = histlen == 0 ? 36 : (histlen > 256 ? 256 : histlen);
    if (ac != nullptr) {
        ac->rates = static_cast<float *>(vrel_mem_calloc(len, sizeof(float)));
        ac->drtt = static_cast<float *>(vrel_mem_calloc(len, sizeof(float)));
    }
    // One exit covers all three allocations; destroy accepts a null object and also clears ac.
    if (ac == nullptr || ac->rates == nullptr || ac->drtt == nullptr) {
        zv_err("failed to allocate memory (brtt autocorrect)");
        vrel_brtt_autocorrect_destroy(&ac);
        return nullptr;
    }
    ac->len = len;
    ac->reset_brtt = reset_brtt_ms;
    // Zero selects a limit of 0.05, a typical deviation of about 22 percent. alpha and queue_ms
    // are not set here and have to be filled in before the history is of use.
    ac->varidx_max = varidx == 0.0 ? 0.05f : static_cast<float>(varidx);
    return ac;
}

void vrel_brtt_autocorrect_destroy(vrel_brtt_autocorrect_t **ac) {
    if (ac == nullptr || *ac == nullptr)
        return;
    vrel_mem_free((*ac)->rates);
    vrel_mem_free((*ac)->drtt);
    vrel_mem_free(*ac);
    *ac = nullptr;
}

// Runs the modules that are due, then takes the lowest rate among the enabled ones as the new
// current rate. Returns 1 when the modules changed that rate.
int vrel_rate_module_set_eval(vrel_rate_module_set_t *set, const vrel_rate_module_params_t *params,
                              uint64_t *current_rate, vrel_brtt_autocorrect_t *ac,
                              const struct timeval *now, uint32_t *brtt_resets) {
    if (set == nullptr || params == nullptr || current_rate == nullptr)
        return 0;
    // A fixed policy bypasses the modules and their timestamps. The result is 0 even if the rate
    // moved, so callers read it from current_rate.
    if (params->policy == VREL_RM_POLICY_FIXED) {
        *current_rate = params->target_rate;
        return 0;
    }
    struct timeval t;
    rm_now(now, &t);
    uint64_t best = *current_rate;
    // The first enabled module replaces the old rate even when its own is higher; without this
    // flag the rate could only fall. From 10, modules at 50 and 30 give 50, then 30.
    bool found = false;
    for (int i = 0; i < set->count && i < VREL_RM_MAX_MODULES; i++) {
        vrel_rate_module_t *m = set->modules[i];
        if (m == nullptr)
            continue;
        if (vrel_rate_module_check_update(m, &t)) {
            // An eval hook takes over the whole sequence, so it also has to stamp last_update
            // itself, or the module stays due.
            if (m->eval != nullptr) {
                m->eval(m, params, *current_rate, &t);
            } else {
                // Parameters and time go into the module before the update, which gets no argument
                // and has to find them there.
                vrel_rate_module_update_params(m, params);
                m->now = t;
                vrel_rate_module_update(m, nullptr);
                m->last_update = t;
            }
            // Sits inside the update branch, so a sample is taken only in a cycle where the module
            // was due. The modules of a set share the one history in ac.
            if (ac != nullptr && vrel_rate_module_check_brtt_reset(m, &t)) {
                if (vrel_rate_module_validate_brtt(m, ac) == 1 && brtt_resets != nullptr)
                    (*brtt_resets)++;
                // Stamped whether or not the base RTT was replaced, so the next sample waits for
                // the full check interval.
                m->last_brtt_check = t;
            }
        }
        // Modules that were not due still compete with their last rate, so a slow one keeps
        // holding the result down between its updates.
        if (vrel_rate_module_is_enabled(m) && (!found || m->rate_current < best)) {
            best = m->rate_current;
            found = true;
        }
    }
    // Also the way out when no module is enabled, since best then still holds the old rate.
    if (best == *current_rate)
        return 0;
    *current_rate = best;
    return 1;
}

/*
 * vrel_rate_io.cpp - the disk-I/O rate module.
 */
#include "vrel_rate_io.h"

#include "vrel_mem.h"
#include "vrel_rate_internal.h"
#include "zv_log.h"

namespace {

/* What vrel_rate_module_io_init makes for the module and the module frees. */
struct IoOwned {
    // The module's rtt and aux pointers lead into this block, so it has to live as long as the
    // module; io_cleanup releases it through the state's owned pointer.
    rtt_t rtt;
    vrel_rm_io_aux_t aux;
};

vrel_rm_io_state_t *state_of(vrel_rate_module_t *m) {
    return static_cast<vrel_rm_io_state_t *>(m->state);
}

vrel_rm_io_aux_t *aux_of(vrel_rate_module_t *m) {
    return static_cast<vrel_rm_io_aux_t *>(m->aux);
}

// Gives 0 without an estimator, which makes the update interval 0; long_locked replaces a 0 by 1
// ms before it divides.
float brtt_of(const vrel_rate_module_t *m) {
    return m->rtt != nullptr ? m->rtt->brtt : 0.0f;
}

/* The buffer figures, asked outside the module's lock (the callback may take the ring's). */
struct Fill {
    uint32_t used = 0, total = 0, delay_ms = 0;
};

Fill ask(vrel_rate_module_t *m) {
    Fill f;
    vrel_rm_io_aux_t *aux = aux_of(m);
    if (aux != nullptr && aux->occupied != nullptr)
        aux->occupied(aux->handle, &f.used, &f.total, &f.delay_ms);
    return f;
}

// Holds the module's lock for the enclosing scope. It keeps a pointer into the state, so the
// module must outlive that scope. short_locked and long_locked expect their caller to hold one,
// and ask() has to run before it is taken.
class StateLock {
public:
    explicit StateLock(vrel_rate_module_t *m) : st_(state_of(m)) { zv_mutex_acquire(&st_->lock); }
    ~StateLock() { zv_mutex_release(&st_->lock); }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    vrel_rm_io_state_t *st_;
};

// Applies the target first and the minimum last, so the minimum wins when the two cross: with a
// target of 5,000,000 and a minimum of 8,000,000, a candidate of 10,000,000 ends as 8,000,000.
uint64_t clamp_rate(const vrel_rate_module_t *m, uint64_t cand) {
    if (cand > m->target_rate)
        cand = m->target_rate;
    if (cand < m->min_rate)
        cand = m->min_rate;
    return cand;
}

/* The short loop; the module's lock is held. */
void short_locked(vrel_rate_module_t *m, const Fill &f) {
    vrel_rm_io_state_t *st = state_of(m);
    vrel_rm_io_aux_t *aux = aux_of(m);
    float buf_min = aux != nullptr ? aux->buf_min : 0.0f;
    float buf_target = aux != nullptr ? aux->buf_target : 0.0f;
    uint64_t cand = m->target_rate;
    float used = static_cast<float>(f.used);
    float total = static_cast<float>(f.total);
    if (used > buf_min) {
        // The counters are compared for inequality, so several long updates between two short ones
        // count as one fresh result, the latest. Until the next one arrives, the law below keeps
        // scaling the current rate.
        if (st->congested && st->long_count != st->rc_update_cnt) {
            cand = st->long_rate; // each long result is adopted once
            st->rc_update_cnt = st->long_count;
        } else {
            // With 100 units in all, a target of 20 and 60 in use, the rate is multiplied by 40 /
            // 80 and halves; with 20 in use it stays as it is. More units in use than the total
            // gives a negative value, which rm_to_rate turns into 0.
            float room = total - buf_target;
            // A target at or above the whole buffer leaves no room to aim at: slow down.
            cand = room > 0.0f
                       ? rm_to_rate(static_cast<float>(m->rate_current) * (total - used) / room)
                       : 0;
        }
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("rc_short_update r=%llu r_old=%llu f=%d cur=%.1f max=%.1f alpha=%.2f",
               static_cast<unsigned long long>(cand),
               static_cast<unsigned long long>(m->rate_current), m->mode, static_cast<double>(used),
               static_cast<double>(total), static_cast<double>(st->target_bits));
    // The floor comes after the clamp and overrides even a target rate that lies below it.
    cand = clamp_rate(m, cand);
    m->rate_current = cand > VREL_RM_RATE_FLOOR ? cand : VREL_RM_RATE_FLOOR;
    m->update_interval = rm_to_interval(brtt_of(m) * 1000.0f);
}

/* The long loop; the module's lock is held. */
void long_locked(vrel_rate_module_t *m, const Fill &f) {
    vrel_rm_io_state_t *st = state_of(m);
    vrel_rm_io_aux_t *aux = aux_of(m);
    float buf_min = aux != nullptr ? aux->buf_min : 0.0f;
    float ql = static_cast<float>(f.delay_ms);
    uint64_t cand;
    if (static_cast<float>(f.used) > buf_min) {
        // The first congested pass starts from the rate in force. Uncongested passes leave the
        // clamped target rate in long_rate, which would ignore what the short loop has already
        // reached.
        if (!st->congested) {
            st->congested = 1;
            st->long_rate = m->rate_current;
        }
        rm_fix_priority(m, true);
        if (m->mode == 1) {
            // A base RTT of 0 counts as 1 ms, so D stays above zero for the divisions below.
            float b = brtt_of(m) != 0.0f ? brtt_of(m) : 1.0f;
            double D = b + ql > b ? static_cast<double>(b + ql) : static_cast<double>(b);
            double lr = static_cast<double>(st->long_rate);
            double tb = static_cast<double>(st->target_bits);
            // With target_bits 8,000,000, b and ql 100 ms each and a long rate of 100,000,000, D
            // is 200 and the step is 0.5 x (40,000,000 - 50,000,000), giving 95,000,000. The law
            // rests at 80,000,000, where ql x rate equals 1000 x target_bits.
            cand = rm_to_rate(lr + 0.5 * (1000.0 * tb / D - static_cast<double>(ql) * lr / D));
            if (zv_dbg_level() >= 2) {
                double alpha = 2.0 * tb / m->priority;
                if (m->aggressiveness != 0)
                    alpha = alpha * m->aggressiveness / 1000.0;
                zv_dbg("rc_long_update r=%llu r_old=%llu f=%d alpha=%.2f gamma=%.4f ql=%.2f "
                       "srtt=%.2f brtt=%.2f rtt=%.2f",
                       static_cast<unsigned long long>(cand),
                       static_cast<unsigned long long>(st->long_rate), m->mode, alpha, 0.5,
                       static_cast<double>(ql),
                       m->rtt != nullptr ? static_cast<double>(m->rtt->srtt) : 0.0,
                       static_cast<double>(b),
                       m->rtt != nullptr ? static_cast<double>(m->rtt->last) : 0.0);
            }
        } else {
            // The 0 set here becomes min_rate in the clamp at the end.
            zv_err("failed to update rate, mode=%d", m->mode);
            cand = 0;
        }
        // The changed count is what tells short_locked that a new long_rate is waiting.
        st->long_count++;
    } else {
        // With the flag cleared, a long result not yet adopted is dropped, and the next rise above
        // buf_min seeds long_rate again.
        st->congested = 0;
        cand = m->target_rate;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("rc_long_update r=%llu f=%d cur=%.1f", static_cast<unsigned long long>(cand),
               m->mode, static_cast<double>(f.used));
    // Only the target and the minimum apply here; the rate floor is added when short_locked adopts
    // the value.
    st->long_rate = clamp_rate(m, cand);
}

void io_init(vrel_rate_module_t *m) {
    rm_fix_priority(m, false);
    // Mode -1 marks a module that has not been set up. A repeated call keeps the running rate and
    // state and only repairs the priority.
    if (m->mode != -1)
        return;
    StateLock hold(m);
    vrel_rm_io_state_t *st = state_of(m);
    vrel_rm_io_aux_t *aux = aux_of(m);
    m->rate_current = m->r_est;
    m->update_interval = rm_to_interval(brtt_of(m) * 1000.0f);
    m->mode = 1;
    // For example, units of 65,536 bytes and a target of 20 units give 10,485,760 bits.
    st->target_bits =
        aux != nullptr ? static_cast<float>(aux->buf_size) * aux->buf_target * 8.0f : 0.0f;
    if (zv_dbg_level() >= 2)
        zv_dbg("RATE init mode=%d target=%llu min=%llu policy=%u rate_current=%llu "
               "update_interval=%u",
               m->mode, static_cast<unsigned long long>(m->target_rate),
               static_cast<unsigned long long>(m->min_rate), m->policy,
               static_cast<unsigned long long>(m->rate_current), m->update_interval);
}

void io_update(vrel_rate_module_t *m, void *arg) {
    if (!rm_active(m))
        return;
    vrel_rm_io_aux_t *aux = aux_of(m);
    // The argument picks the loop: the record's own handle means the disk writer's long loop,
    // anything else, NULL included, the short one.
    bool is_long = aux != nullptr && arg != nullptr && arg == aux->handle;
    Fill f = ask(m);
    StateLock hold(m);
    if (is_long)
        long_locked(m, f);
    else
        short_locked(m, f);
}

void io_cleanup(vrel_rate_module_t *m) {
    if (m == nullptr)
        return;
    vrel_rm_io_state_t *st = state_of(m);
    // The lock lies inside the state, so it is destroyed before rm_free releases that memory. The
    // owned pointer is also read from the state and stays NULL for a module created directly,
    // whose rtt and aux belong to the caller.
    zv_mutex_destroy(&st->lock);
    vrel_mem_free(st->owned);
    rm_free(m);
}

} // namespace

vrel_rate_module_t *vrel_create_rm_io_generic(uint16_t on, rtt_t *rtt, vrel_rm_io_aux_t *aux,
                                              const vrel_rate_module_params_t *params,
                                              const struct timeval *start) {
    vrel_rate_module_t *m =
        rm_new(VREL_RM_TYPE_IO, on, rtt, nullptr, aux, params, start, sizeof(vrel_rm_io_state_t),
               io_init, io_update, io_cleanup, nullptr, false);
    if (m != nullptr) {
        // rm_new only zeroes the state, so the lock must be set up before io_init or either loop
        // takes it.
        zv_mutex_init(&state_of(m)->lock);
        m->eval = vrel_rm_io_eval_update;
    }
    return m;
}

int vrel_rate_module_io_init(vrel_rate_module_set_t *set, const vrel_rm_io_setup_t *setup,
                             vrel_error_t *err, vrel_rate_module_t **out) {
    if (out != nullptr)
        *out = nullptr;
    // NULL params are caught here to return 22; further down, a refused creation is reported as
    // 12.
    if (set == nullptr || setup == nullptr || setup->params == nullptr)
        return 22;
    if (zv_dbg_level() >= 1)
        zv_dbg("IO INIT buf_size=%llu buf_min=%f buf_target=%f",
               static_cast<unsigned long long>(setup->unit_size),
               static_cast<double>(setup->buf_min), static_cast<double>(setup->buf_target));
    auto *owned = static_cast<IoOwned *>(vrel_mem_calloc(1, sizeof(IoOwned)));
    if (owned == nullptr) {
        zv_err("Internal error: failed to create rtt info: insufficient memory");
        return 12;
    }
    rtt_init(&owned->rtt, RTT_MODE_IO);
    // The base RTT goes in before the module is initialised, because io_init derives the first
    // update interval from it.
    rtt_update_brtt(&owned->rtt, setup->base_rtt_ms);
    owned->aux.buf_size = setup->unit_size;
    owned->aux.buf_min = setup->buf_min;
    owned->aux.buf_target = setup->buf_target;
    owned->aux.occupied = setup->occupied;
    owned->aux.handle = setup->handle;

    // An invalid policy or priority also yields NULL and takes the failure branch below.
    vrel_rate_module_t *m = rm_creation_valid(VREL_RM_TYPE_IO, 0, setup->on, setup->params)
                                ? vrel_create_rm_io_generic(setup->on, &owned->rtt, &owned->aux,
                                                            setup->params, setup->start)
                                : nullptr;
    if (m == nullptr) {
        zv_err("Internal error: failed to create I/O rate module");
        vrel_error_noclobber(err, VREL_E_MEMORY, nullptr);
        vrel_mem_free(owned);
        return 12;
    }
    // Ownership passes to the module here. This must come before the add, whose failure path
    // relies on the module's cleanup to free the block; before this point it is freed by hand.
    state_of(m)->owned = owned;
    if (vrel_add_rate_module(set, m) != 0) {
        vrel_error_noclobber(err, VREL_E_TOO_MANY_RATE_MODULES, nullptr);
        vrel_rate_module_cleanup(m);
        return 55;
    }
    vrel_rate_module_init(m);
    if (out != nullptr)
        *out = m;
    return 0;
}

void vrel_rate_module_io_update(vrel_rate_module_t *module,
                                const vrel_rate_module_params_t *params) {
    if (module == nullptr || module->type != VREL_RM_TYPE_IO)
        return;
    // A disabled module is spared the callback and works with zero figures. The check precedes the
    // lock because ask() must run without it.
    bool active = vrel_rate_module_is_enabled(module);
    Fill f = active ? ask(module) : Fill();
    StateLock hold(module);
    vrel_rate_module_update_params(module, params);
    // Checked again under the lock, since the parameters just taken may have switched the policy
    // to fixed.
    if (rm_active(module))
        long_locked(module, f);
}

void vrel_rm_io_eval_update(vrel_rate_module_t *module, const vrel_rate_module_params_t *params,
                            uint64_t current_rate, const struct timeval *now) {
    if (module == nullptr || module->type != VREL_RM_TYPE_IO)
        return;
    bool active = vrel_rate_module_is_enabled(module);
    Fill f = active ? ask(module) : Fill();
    StateLock hold(module);
    vrel_rate_module_update_params(module, params);
    // The short loop scales the rate the session really uses, not the module's own last proposal.
    // long_locked also seeds long_rate from this field.
    module->rate_current = current_rate;
    rm_now(now, &module->now);
    if (rm_active(module))
        short_locked(module, f);
    // Stamped for an inactive module too.
    module->last_update = module->now;
}

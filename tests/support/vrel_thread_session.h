// A bare session (vrel_bare_session.h) with what the data threads and the
// control datagrams need beside it: the rate lock, the thread mutex and
// condition, the session-control schedule and state, a block-number codec.
// Test peers include it too, so it uses nothing of GoogleTest.
//
//   zvtest::ThreadSession t(VREL_DIR_RECV);   // direction, cipher, hmac
//   vrel_session_t *s = t.s;
#pragma once

#include "vrel_bare_session.h"
#include "vrel_ctlsched.h"
#include "vrel_rex.h"
#include "zv_thread.h"

namespace zvtest {

class ThreadSession {
public:
    explicit ThreadSession(int direction, int cipher = 0, int hmac = VREL_HMAC_NONE,
                           const char *uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")
        : b(uuid, direction, cipher, hmac), s(b.s) {
        zv_mutex_init_recursive(&s->rate_lock);
        zv_mutex_init(&s->thread_mutex);
        zv_cond_init(&s->thread_cond, &s->thread_mutex);
        vrel_session_ctl_create(s);
        proto_init(&s->blocknum);
        s->rates.policy = VREL_POLICY_FIXED;
        s->rates.target_rate = 100000000;
        s->rates.min_rate = 0;
        s->target_cap = VREL_RATE_UNSET;
        s->block_size = cipher != 0 ? 1424 : 1452;
    }
    ~ThreadSession() {
        if (s->rex != nullptr) {
            rex_fini(s->rex);
            free(s->rex);
        }
        vrel_session_ctl_destroy(s);
        r_ott_fini(&s->ott);
        zv_cond_destroy(&s->thread_cond);
        zv_mutex_destroy(&s->thread_mutex);
        zv_mutex_destroy(&s->rate_lock);
    }
    ThreadSession(const ThreadSession &) = delete;
    ThreadSession &operator=(const ThreadSession &) = delete;

    // Gives the session a retransmission table of |entries| entries, whose timers run on
    // |clock| (milliseconds; the ticker when NULL).
    void make_rex(uint32_t entries = 1024, rex_tick_source_f clock = nullptr) {
        s->rex = static_cast<rex_t *>(calloc(1, sizeof(rex_t)));
        rex_init(s->rex, entries, 0, clock, nullptr);
    }

    BareSession b;
    vrel_session_t *s;
};

} // namespace zvtest

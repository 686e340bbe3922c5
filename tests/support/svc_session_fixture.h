// A data-session record set up by hand for the session-services tests, its
// items, and the engine's management context connected to management
// programs on loopback.
//
//   zvtest::SvcSession ts(VREL_DIR_SEND);      // record, definition, locks
//   datasess_t *f = ts.item("/data/a.txt", DATASESS_ROLE_SENDER);
//   ts.start_events(vrel_event_handler);       // event queue and thread
//
//   zvtest::MgmtContext mc;                    // mgmt_context initialised
//   zvtest::MgmtReader *peer = mc.connect();   // one program on loopback
//
// The record holds what the handler, the builders and the commands read;
// the work loops, data threads and storage are not there.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "support/mgmt_peer.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_event.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "zvmgmt.h"

namespace zvtest {

constexpr const char *kSvcUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

class SvcSession {
public:
    explicit SvcSession(int direction, const char *uuid = kSvcUuid) {
        ds = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
        s = &ds->sess;
        s->head.ds_flag = 1;
        s->head.uuid = strdup(uuid);
        s->def = vrel_session_def_create();
        s->def->direction = static_cast<uint8_t>(direction);
        s->rates = s->def->rates;
        s->policy_cap = VREL_POLICY_UNSET;
        s->target_cap = VREL_RATE_UNSET;
        s->min_cap = VREL_RATE_UNSET;
        s->block_size = 1024;
        vrel_session_role_init(s);
        zv_mutex_init(&ds->ds_mutex);
        zv_cond_init(&ds->caller_cond, &ds->ds_mutex);
        zv_cond_init(&ds->task_cond, &ds->ds_mutex);
    }
    ~SvcSession() {
        if (s->events != nullptr) {
            vrel_event_stop(s);
            vrel_event_fini(s);
        }
        for (datasess_t *d : items_)
            vrel_ds_item_free(d);
        vrel_session_def_cleanup(s->def);
        free(s->head.uuid);
        free(ds->docroot_uri);
        zv_cond_destroy(&ds->task_cond);
        zv_cond_destroy(&ds->caller_cond);
        zv_mutex_destroy(&ds->ds_mutex);
        free(ds);
    }
    SvcSession(const SvcSession &) = delete;
    SvcSession &operator=(const SvcSession &) = delete;

    // An item for |src| with the next ds id; freed with the session.
    datasess_t *item(const char *src, uint32_t role, uint64_t seq = 0, const char *dst = nullptr) {
        vrel_ds_arg_t *arg = vrel_ds_arg_create(src, dst, seq);
        datasess_t *d = nullptr;
        vrel_ds_item_create(&d, ds, arg, role);
        free(arg);
        if (d == nullptr)
            return nullptr;
        d->ds_id = ++next_id_;
        vrel_ds_file_id(&d->arg, d->arg.file_id);
        d->xfer->session = s;
        d->xfer->ds_id = d->ds_id;
        items_.push_back(d);
        return d;
    }

    // The session's event queue and thread with |handler|.
    int start_events(vrel_event_handler_t handler) {
        int rc = vrel_event_init(s, handler);
        return rc != 0 ? rc : vrel_event_start(s);
    }

    int post(uint32_t type, void *data) { return vrel_event_snd(s->events, type, data); }

    vrel_ds_session_t *ds;
    vrel_session_t *s;

private:
    std::vector<datasess_t *> items_;
    uint32_t next_id_ = 0;
};

// Initialises the process-wide |mgmt_context| and closes it again.
class MgmtContext {
public:
    MgmtContext() { init_rc = zv_mgmt_init(&mgmt_context); }
    ~MgmtContext() {
        readers_.clear();
        zv_mgmt_close(&mgmt_context);
        memset(&mgmt_context, 0, sizeof(mgmt_context));
    }
    MgmtContext(const MgmtContext &) = delete;
    MgmtContext &operator=(const MgmtContext &) = delete;

    // Connects a channel to a new program on loopback and returns its end
    // (not yet reading: call start() to collect what it receives).
    MgmtReader *connect(int optional = 0, int filtered = 0) {
        listeners_.emplace_back(new MgmtListener());
        if (zv_mgmt_connect(&mgmt_context, nullptr, listeners_.back()->port(), optional, filtered) <
            0)
            return nullptr;
        readers_.emplace_back(new MgmtReader(listeners_.back()->accept_one()));
        return readers_.back().get();
    }

    int init_rc;

private:
    std::vector<std::unique_ptr<MgmtListener>> listeners_;
    std::vector<std::unique_ptr<MgmtReader>> readers_;
};

} // namespace zvtest

// A data-session record set up by hand for the tests of the transfer actions,
// their environment and the transfer log, with items for its files.
//
//   zvtest::ActSession ts(VREL_DIR_SEND);        // record, definition, locks
//   datasess_t *f = ts.item("/data/a.txt");     // an item with the next ds id
//   ts.def()->user_str = strdup("job-7");       // the definition is the session's
//
// The record holds what the actions and the log read; the work loops, data
// threads and storage are not there. On destruction the transfer-log queue
// is stopped and freed, the handles detached and the environment disposed
// (which reaps recorded pre/post children).
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <vector>

#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_transfer_log.h"
#include "zv_act_env.h"

namespace zvtest {

constexpr const char *kActUuid = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

class ActSession {
public:
    explicit ActSession(int direction, const char *uuid = kActUuid) {
        ds = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
        s = &ds->sess;
        s->head.ds_flag = 1;
        s->head.uuid = strdup(uuid);
        s->def = vrel_session_def_create();
        s->def->direction = static_cast<uint8_t>(direction);
        s->rates = s->def->rates;
        s->block_size = 1024;
        vrel_session_role_init(s);
        zv_mutex_init(&ds->ds_mutex);
        zv_cond_init(&ds->caller_cond, &ds->ds_mutex);
        zv_cond_init(&ds->task_cond, &ds->ds_mutex);
        set_peer("192.0.2.7");
    }
    ~ActSession() {
        vrel_ds_kv_log_queue_stop(s);
        vrel_ds_kv_log_queue_fini(s);
        vrel_ds_db_detach(s);
        zv_act_env_dispose(&ds->act_env);
        for (datasess_t *d : items_)
            vrel_ds_item_free(d);
        free(s->prepost_path);
        vrel_session_def_cleanup(s->def);
        free(s->head.uuid);
        free(s->peer_os);
        zv_cond_destroy(&ds->task_cond);
        zv_cond_destroy(&ds->caller_cond);
        zv_mutex_destroy(&ds->ds_mutex);
        free(ds);
    }
    ActSession(const ActSession &) = delete;
    ActSession &operator=(const ActSession &) = delete;

    vrel_session_def_t *def() { return s->def; }

    // The peer's IPv4 address.
    void set_peer(const char *ip) {
        auto *in = reinterpret_cast<struct sockaddr_in *>(&s->peer_addr);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &in->sin_addr);
    }

    // Makes the definition's current path chunk hold |paths|.
    void set_sources(const std::vector<const char *> &paths) {
        vrel_pathchunk_t *c = &s->def->chunks[s->def->chunk_index];
        c->paths = static_cast<char **>(calloc(paths.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < paths.size(); i++)
            c->paths[i] = strdup(paths[i]);
        c->count = static_cast<uint32_t>(paths.size());
        c->capacity = static_cast<uint32_t>(paths.size() + 1);
    }

    // An item for |src| (the file's transfer record named |src|, started now),
    // freed with the session.
    datasess_t *item(const char *src, uint64_t size = 4096, uint64_t seq = 1) {
        vrel_ds_arg_t *arg = vrel_ds_arg_create(src, nullptr, seq);
        datasess_t *d = nullptr;
        const uint32_t role =
            s->def->direction == VREL_DIR_SEND ? DATASESS_ROLE_SENDER : DATASESS_ROLE_RECEIVER;
        vrel_ds_item_create(&d, ds, arg, role);
        free(arg);
        if (d == nullptr)
            return nullptr;
        d->ds_id = ++next_id_;
        d->kind = 1;
        vrel_ds_file_id(&d->arg, d->arg.file_id);
        d->xfer->session = s;
        d->xfer->ds_id = d->ds_id;
        d->xfer->name = d->arg.src;
        d->xfer->fsize = size;
        d->xfer->block_count = (size + s->block_size - 1) / s->block_size;
        d->xfer->start_block = 1;
        gettimeofday(&d->xfer->start_time, nullptr);
        d->req.attr.mode = 0100644;
        items_.push_back(d);
        return d;
    }

    vrel_ds_session_t *ds;
    vrel_session_t *s;

private:
    std::vector<datasess_t *> items_;
    uint32_t next_id_ = 0;
};

} // namespace zvtest

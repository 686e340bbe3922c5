// A receiving data-session record with what the receiver's decision, intake
// and loop read: a definition (direction receive), the block size, the
// data-session mutex and conditions, and the sink context pointing at a
// destination directory; plus received items made as a request would make
// them. No event thread, no data threads, no sockets unless a test adds them.
//
//   zvtest::SinkSession ss(dir.path());
//   datasess_t *ds = ss.item("a.bin", data.size(), mtime);
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "vrel_ds_item.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_session.h"
#include "vrel_ds_sink_ctx.h"
#include "vrel_ds_sink_open.h"
#include "vrel_ds_sink_place.h"
#include "vrel_session_def.h"

namespace zvtest {

class SinkSession {
public:
    explicit SinkSession(const std::string &dir, uint32_t block = 1024) : dir_(dir) {
        s = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
        s->sess.head.ds_flag = 1;
        s->sess.def = vrel_session_def_create();
        s->sess.def->direction = VREL_DIR_RECV;
        s->sess.def->overwrite = VREL_OVERWRITE_DIFFER;
        s->sess.block_size = block;
        zv_mutex_init(&s->ds_mutex);
        zv_cond_init(&s->caller_cond, &s->ds_mutex);
        zv_cond_init(&s->task_cond, &s->ds_mutex);
        s->arg_chunk = s->arg_chunk_end = s->arg_chunk_next_end = -1;
        dest.dpath = const_cast<char *>(dir_.c_str());
        dest.must_ftype = 2;
        dest.dpath_exists = 1;
        dest.dpath_ftype = 2;
        s->dest = dest;
        s->sess.sink_ctx = &s->sink_rec;
        s->sink_rec.session = s;
        s->sink_rec.dest = &s->dest;
        s->sink_rec.block_size = block;
    }
    ~SinkSession() {
        if (queues_) {
            // An item decided at once stays only on the request-received queue (the
            // loop would move it on): it is freed here; the others with their queue.
            while (void *d = queue_deque_data(s->sink_rec.que[SINK_DSREQ_RECD_Q].q)) {
                auto *ds = static_cast<datasess_t *>(d);
                if (queue_elem_parent_q(&ds->qlink) == nullptr)
                    datasess_free(ds);
            }
            for (int i = SINK_NEW_Q; i < SINK_QUEUES; i++) {
                if (i == SINK_DSREQ_RECD_Q)
                    continue;
                while (void *d = queue_deque_data(s->sink_rec.que[i].q))
                    datasess_free(static_cast<datasess_t *>(d));
            }
            vrel_ds_qtab_destroy(s->sink_rec.que, SINK_QUEUES);
            zv_mutex_destroy(&s->sink_rec.q_mutex);
            zv_mutex_destroy(&s->sink_rec.arg_mutex);
        }
        vrel_ds_sink_root_close(s->sink_rec.root);
        zv_cond_destroy(&s->task_cond);
        zv_cond_destroy(&s->caller_cond);
        zv_mutex_destroy(&s->ds_mutex);
        vrel_session_def_cleanup(s->sess.def);
        free(s);
    }
    SinkSession(const SinkSession &) = delete;
    SinkSession &operator=(const SinkSession &) = delete;

    // A received file item for |name| below the destination, as a request announced it.
    datasess_t *item(const std::string &name, uint64_t size, uint64_t mtime, uint32_t mode = 0644,
                     uint8_t item_flags = VREL_DS_ITEM_FILE) {
        vrel_ds_arg_t blank = {};
        blank.src = const_cast<char *>("");
        blank.dst = const_cast<char *>("");
        datasess_t *ds = nullptr;
        vrel_ds_item_create(&ds, s, &blank, DATASESS_ROLE_RECEIVER);
        free(ds->arg.dst);
        ds->arg.dst = static_cast<char *>(calloc(1, VREL_DS_PATH_SIZE));
        std::string path = dir_ + "/" + name;
        strncpy(ds->arg.dst, path.c_str(), VREL_DS_PATH_SIZE - 1);
        vrel_ds_rcv_attach(ds);
        ds->ds_id = ++next_id_;
        ds->req.ds_id = ds->ds_id;
        ds->req.file_id = ds->ds_id;
        ds->req.attr.item_flags = item_flags;
        ds->req.attr.size = size;
        ds->req.attr.mtime = mtime;
        ds->req.attr.atime = mtime;
        ds->req.attr.ctime = UINT64_MAX;
        uint32_t type = item_flags & VREL_DS_ITEM_DIR    ? S_IFDIR
                        : item_flags & VREL_DS_ITEM_LINK ? S_IFLNK
                                                         : S_IFREG;
        ds->req.attr.mode = type | mode;
        ds->kind = item_flags & VREL_DS_ITEM_DIR ? 2u : item_flags & VREL_DS_ITEM_LINK ? 4u : 1u;
        ds->stat.size = size;
        return ds;
    }

    // Places |ds|'s target as the receiver's decision does (its folder held beneath the
    // destination), for a test that calls what follows the decision directly. 0 or the code.
    int place(datasess_t *ds) {
        if (s->sink_rec.root == nullptr) {
            int rc = vrel_ds_sink_root_open(dir_.c_str(), &s->sink_rec.root);
            if (rc != 0)
                return rc;
        }
        return vrel_ds_sink_place(s->sink_rec.root, ds->arg.dst, nullptr, &ds->rcv->at);
    }

    // Makes the sink context's queues and locks (no destroy callbacks: the fixture frees
    // what is left at its end).
    void queues() {
        static const char *names[SINK_QUEUES] = {
            "ARG",      "NEW",  "DSREQ_RECD",    "OPEN_ASYNC", "ATTRPREP", "READY", "RUNNING",
            "NOX_DISP", "POST", "POST_COMPLETE", "THRESHOLD",  "STOP",     "DONE"};
        for (int i = 0; i < SINK_QUEUES; i++) {
            s->sink_rec.que[i].id = static_cast<uint64_t>(i);
            s->sink_rec.que[i].name = names[i];
        }
        vrel_ds_qtab_create(s->sink_rec.que, SINK_QUEUES);
        zv_mutex_init(&s->sink_rec.q_mutex);
        zv_mutex_init(&s->sink_rec.arg_mutex);
        datasess_scratchpdu_reset(&s->sink_rec.req_pdu);
        s->sink_rec.ready = 1;
        queues_ = true;
    }

    vrel_ds_session_t *s;
    vrel_ds_destinfo_t dest = {};

private:
    bool queues_ = false;
    std::string dir_;
    uint32_t next_id_ = 0;
};

} // namespace zvtest

/*
 * vrel_ds_srcarg.cpp - the sender's argument list and the job-size thread
 * (see vrel_ds_srcarg.h).
 */
#include "vrel_ds_srcarg.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "eventq.h"
#include "pvcl.h"
#include "pvcl_stdiotar.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_srcpath.h"
#include "vrel_ds_srcqueue.h"
#include "vrel_ds_stats.h"
#include "vrel_ds_vlf.h"
#include "vrel_dthread.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_mem.h"
#include "vrel_meta.h"
#include "vrel_pdu.h"
#include "vrel_srclist.h"
#include "zv_log.h"
#include "zv_platform.h"
#include "zv_queue.h"
#include "zv_str.h"

// The sender's own names (vrel_ds_srcqueue.h and its neighbours) live in zv_source.
using namespace zv_source;

namespace {

/* A copy of |arg| in a block of its own. NULL when memory runs out. */
vrel_ds_arg_t *copy_arg(const vrel_ds_arg_t *arg) {
    // The block is allocated in one piece, so one free() gives back the argument and its strings;
    // both queues rely on that.
    vrel_ds_arg_t *c = vrel_ds_arg_alloc();
    if (c == nullptr)
        return nullptr;
    c->range = arg->range;
    c->range_first = arg->range_first;
    c->range_last = arg->range_last;
    // The peer flag must travel with the copy: source_arg_release reads it to decide whether to
    // give back the peer's share of bytes.
    c->peer = arg->peer;
    zv_str_ncpy(c->src, arg->src != nullptr ? arg->src : "", VREL_DS_ARG_PATH_ROOM);
    zv_str_ncpy(c->dst, arg->dst != nullptr ? arg->dst : "", VREL_DS_ARG_PATH_ROOM);
    // The lengths are measured on the copied strings rather than taken from |arg|, so they match
    // what this block holds.
    c->src_len = strlen(c->src);
    c->dst_len = strlen(c->dst);
    memcpy(c->path, arg->path, sizeof(c->path));
    c->seq = arg->seq;
    return c;
}

/* The job size is also kept for sessions whose list grows while they run. */
bool growing(const vrel_session_def_t *def) {
    // This decides how precalc_thread works: when true it counts copies that add_arg queues, when
    // false it walks a fixed list once.
    return def->keepalive || def->chunked;
}

/* The totals changed: the next control datagram carries the estimate. */
void jobsize_updated(vrel_session_t *s) {
    // The release order lets a reader that acquires this flag also see the totals this thread
    // stored before it.
    __atomic_store_n(&s->stats.pre_pending, 1u, __ATOMIC_RELEASE);
}

// Publishes the totals for readers on other threads without a lock. The bytes go last with release
// order, so a reader that acquires pre_bytes sees file counts at least as new. The six fields are
// still separate stores, so a reader in the middle of an update can see a mix.
void store_totals(vrel_session_t *s, const sourceitem_info_t &t) {
    vrel_session_stats_t *st = &s->stats;
    __atomic_store_n(&st->pre_files, t.files, __ATOMIC_RELAXED);
    __atomic_store_n(&st->pre_dirs, t.dirs, __ATOMIC_RELAXED);
    __atomic_store_n(&st->pre_excluded, t.skipped, __ATOMIC_RELAXED);
    __atomic_store_n(&st->pre_special, t.special, __ATOMIC_RELAXED);
    __atomic_store_n(&st->pre_failed, t.failed, __ATOMIC_RELAXED);
    __atomic_store_n(&st->pre_bytes, t.bytes, __ATOMIC_RELEASE);
}

/* The working source list: the session's own, else the definition's current chunk. */
void working_list(vrel_session_t *s, char ***paths, uint32_t *count) {
    // Both branches lend the caller a pointer to the list and copy nothing, so the result is valid
    // only while the session or the chunk keeps its paths.
    if (s->src_paths != nullptr) {
        *paths = s->src_paths;
        *count = s->src_count;
        return;
    }
    vrel_pathchunk_t *c = &s->def->chunks[s->def->chunk_index % VREL_PATHCHUNK_SLOTS];
    *paths = c->paths;
    *count = c->count;
}

// Polled by the job-size thread to learn when counting has lost its purpose: a shutdown, an abort
// or a transmitter that is not running each make it false.
bool xmtr_going(vrel_session_t *s) {
    return vrel_flag_get(&s->tx_shutdown) == 0 && vrel_flag_get(&s->tx_abort) == 0 &&
           vrel_flag_get(&s->tx_running) != 0;
}

void add_info(sourceitem_info_t *to, const sourceitem_info_t &from) {
    to->files += from.files;
    to->dirs += from.dirs;
    to->skipped += from.skipped;
    to->special += from.special;
    to->failed += from.failed;
    to->bytes += from.bytes;
}

} // namespace

extern "C" {

// Decides whether a job size is calculated. A plain yes or no in the definition wins; another
// value defers to the user's option set, and without such a set the answer is no.
int source_precalc_wanted(const vrel_session_def_t *def) {
    if (def == nullptr || def->precalc == VREL_PRECALC_NO)
        return 0;
    if (def->precalc == VREL_PRECALC_YES)
        return 1;
    int on = 0;
    if (zv_uac_user_option_set_t *uos = conf_uos_acquire()) {
        on = uos->pre_calculate_job_size == VREL_PRECALC_YES;
        conf_uos_release(uos);
    }
    return on;
}

} // extern "C"

namespace {

/* source_add_arg; |named|: a source of the application's own, which a client records. */
int add_arg(vrel_ds_session_t *session, vrel_ds_arg_t *arg, bool named) {
    // Returns 0 once |arg| is queued, and from then on the queue owns it. On an error the argument
    // still belongs to the caller, who must free it.
    if (session == nullptr || arg == nullptr)
        return EINVAL;
    vrel_session_t *s = &session->sess;
    ctx_t *c = &session->source_rec;
    // Locks are taken in the order ds_mutex, then arg_mutex. ds_mutex is held to the end, so
    // source_end_arg cannot slip in between queueing the argument and queueing its copy.
    zv::mutex_guard ds(&session->ds_mutex);
    if (!c->live || s->def == nullptr) {
        zv_log("Attempt to add a new source, argument list finalized");
        return EINVAL;
    }
    vrel_session_def_t *def = s->def;
    vrel_ds_arg_t *copy = nullptr;
    {
        zv::mutex_guard g(&c->arg_mutex);
        // Tested under the same mutex that source_end_arg holds when it queues the end marker and
        // sets this flag, so no argument can land behind the marker.
        if (__atomic_load_n(&s->src_state, __ATOMIC_ACQUIRE) & SOURCE_ARGS_FINAL) {
            zv_log("Attempt to add a new source, argument list finalized");
            return EINVAL;
        }
        if (named && !s->server) {
            int rc = vrel_ds_named_add(&c->named, arg->src != nullptr ? arg->src : "");
            if (rc != 0)
                return rc;
        }
        // Number and queue position are both given out under arg_mutex, so sequence numbers rise
        // in queue order. A refusal further down has already used one up, so gaps can occur.
        arg->seq = ++s->arg_seq;
        zv_str_ncpy(arg->path, arg->src != nullptr ? arg->src : "", sizeof(arg->path));
        const bool precalc = growing(def) && source_precalc_wanted(def);
        uint64_t bytes = 0;
        if (!named) {
            // What the peer may have waiting is held to a bound: each path it adds holds a
            // whole argument (and a copy for the job-size thread) until the loop takes it.
            bytes = VREL_DS_ARG_BYTES * (precalc ? 2 : 1);
            // The byte count is atomic because the job-size thread lowers it in source_arg_release
            // without holding arg_mutex.
            const uint64_t held = __atomic_load_n(&c->peer_arg_bytes, __ATOMIC_ACQUIRE);
            // The new path is included in the byte test, so one that lands exactly on the limit is
            // still accepted. The path count is tested before adding, so refusal starts once
            // peer_args has reached its maximum.
            if (c->peer_args >= SOURCE_PEER_ARGS_MAX || held + bytes > SOURCE_PEER_ARG_BYTES_MAX) {
                zv_err("Refusing path %s the peer added: %u paths (%llu bytes) it added wait to "
                       "be sent - possible malicious attack",
                       arg->src, c->peer_args, static_cast<unsigned long long>(held));
                return ENOBUFS;
            }
            arg->peer = 1;
        }
        // Copied only after seq, path and peer are set, so that the copy carries them. If memory
        // runs out the copy stays null and the argument is sent all the same; just the estimate
        // lacks it.
        if (precalc)
            copy = copy_arg(arg);
        if (queue_add_data(source_q(c, SOURCE_ARG_Q), arg, nullptr) != 0) {
            // A plain free() is right here: the peer's bytes are not charged yet, so
            // source_arg_release would subtract a share that was never added.
            free(copy);
            return ENOMEM;
        }
        if (arg->peer) {
            c->peer_args++;
            // Charges what really exists: two shares of VREL_DS_ARG_BYTES with a copy, one if none
            // was made. They come back separately, one through source_arg_taken and the other
            // through source_arg_release, so the sum returns to zero.
            __atomic_add_fetch(&c->peer_arg_bytes, copy != nullptr ? bytes : VREL_DS_ARG_BYTES,
                               __ATOMIC_ACQ_REL);
        }
        __atomic_add_fetch(&def->sources_added, 1u, __ATOMIC_RELAXED);
        __atomic_fetch_and(&s->src_state, ~SOURCE_ARGS_WAITING, __ATOMIC_ACQ_REL);
        const char *dst = arg->dst != nullptr && arg->dst[0] != '\0' ? arg->dst : "-";
        if (arg->range)
            zv_log("Add sender src : %s dst : %s with range %llu:%llu", arg->src, dst,
                   static_cast<unsigned long long>(arg->range_first),
                   static_cast<unsigned long long>(arg->range_last));
        else
            zv_log("Add sender src : %s dst : %s", arg->src, dst);
    }
    if (copy != nullptr) {
        // arg_mutex is released by now, so it is never nested with precalc_mutex here. Signalling
        // under the mutex that the thread holds while it tests the queue keeps the wakeup from
        // being lost.
        zv::mutex_guard g(&c->precalc_mutex);
        // Not queued: the argument itself is, and only the estimate misses it.
        if (queue_add_data(source_q(c, SOURCE_PRECALC_Q), copy, nullptr) != 0)
            source_arg_release(c, copy);
        else
            zv_cond_signal(&c->precalc_cond);
    }
    vrel_ds_task_wake(session);
    return 0;
}

} // namespace

extern "C" {

// Adds a path of the application's own: it escapes the peer's limits, and on a client its name is
// recorded. When the result is not 0, the caller still owns |arg|.
int source_add_arg(vrel_ds_session_t *session, vrel_ds_arg_t *arg) {
    return add_arg(session, arg, true);
}

// The answer is a snapshot, since the lock is gone on return. An add that follows can still be
// refused, and add_arg makes the same test again under the lock.
int source_takes_args(vrel_ds_session_t *session) {
    if (session == nullptr)
        return 0;
    zv::mutex_guard ds(&session->ds_mutex);
    return session->source_rec.live && session->sess.def != nullptr ? 1 : 0;
}

// Adds a path that came from the peer: it counts against the peer's limits and is not recorded as
// a named source. Ownership works as in source_add_arg.
int source_add_peer_arg(vrel_ds_session_t *session, vrel_ds_arg_t *arg) {
    return add_arg(session, arg, false);
}

// Closes the argument list by queueing a null entry as its end marker. The final flag keeps a
// repeated call from queueing a second marker; such a call just wakes the waiting parties again
// and returns 0.
int source_end_arg(vrel_ds_session_t *session) {
    if (session == nullptr || session->sess.def == nullptr ||
        session->sess.def->direction != VREL_DIR_SEND)
        return -1;
    vrel_session_t *s = &session->sess;
    ctx_t *c = &session->source_rec;
    zv::mutex_guard ds(&session->ds_mutex);
    if (!c->live)
        return -1;
    {
        zv::mutex_guard g(&c->arg_mutex);
        if (!(__atomic_load_n(&s->src_state, __ATOMIC_ACQUIRE) & SOURCE_ARGS_FINAL)) {
            if (queue_add_data(source_q(c, SOURCE_ARG_Q), nullptr, nullptr) != 0) {
                zv_err("Could not finalize argument list");
            } else {
                // Set only after the marker is in the queue, so a list is never called final
                // without one.
                __atomic_fetch_or(&s->src_state, SOURCE_ARGS_FINAL, __ATOMIC_ACQ_REL);
                __atomic_fetch_and(&s->src_state, ~SOURCE_ARGS_WAITING, __ATOMIC_ACQ_REL);
            }
        }
    }
    vrel_session_def_t *def = s->def;
    // Only a growing list has a thread waiting for more copies. The flags are stored before
    // precalc_mutex is taken, so the thread either sees args_ended in its test or is already
    // waiting and gets the signal.
    if (source_precalc_wanted(def) && growing(def)) {
        __atomic_store_n(&s->stats.pre_final, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
        __atomic_store_n(&s->stats.args_ended, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
        zv::mutex_guard g(&c->precalc_mutex);
        zv_cond_signal(&c->precalc_cond);
    }
    vrel_ds_task_wake(session);
    return 0;
}

// Stops sources whose path contains |name|. Two parties share the work: a posted event cancels the
// files already running, and an entry in the stops table tells the loop about the others. Both
// must be in place for the stop to hold, so a failure on the way undoes what was made and returns
// -1.
int source_stop_arg(vrel_ds_session_t *session, const char *name) {
    if (session == nullptr || name == nullptr)
        return -1;
    zv::mutex_guard ds(&session->ds_mutex);
    vrel_ds_source_ctx_t *c = &session->source_rec;
    if (!c->live)
        return -1;
    // The loop stops the files that are not running yet: one asked for or waiting to run would
    // otherwise run later, and end done, as if the stop had never come.
    if (c->stop_count >= SOURCE_STOPS_MAX) {
        zv_err("Stop sender src %s: too many stops waiting for the sender", name);
        return -1;
    }
    // Two copies are needed because they live apart: |mine| stays in the stops table, while |copy|
    // belongs to the event as soon as that exists. That is why the failed post below frees the
    // event and |mine|, but not |copy|.
    char *mine = strdup(name);
    char *copy = strdup(name);
    if (mine == nullptr || copy == nullptr) {
        free(mine);
        free(copy);
        return -1;
    }
    eventq_event_t *ev = eventq_event_new(EVQ_SOURCE_XMIT_CANCEL, copy);
    if (ev == nullptr) {
        free(mine);
        free(copy);
        return -1;
    }
    if (eventq_req_post(vrel_ds_eventq_of(&session->sess), ev) < 0) {
        eventq_event_free(ev);
        free(mine);
        return -1;
    }
    // The table slot is taken only after the post has succeeded, so an earlier failure leaves no
    // entry to clean up.
    vrel_ds_src_stop_t *stop = &c->stops[c->stop_count++];
    stop->name = mine;
    stop->running_count = 0;
    {
        // The files running now are the transmitter's to cancel (the event just posted): the
        // loop leaves them to it, and aborts only one that starts running before it looks.
        zv::mutex_guard q(&c->q_mutex);
        // Queue positions start at 1, and a null entry marks the end of the running queue. Ids
        // beyond SOURCE_RUNNING_MAX are not recorded.
        for (uint32_t pos = 1; stop->running_count < SOURCE_RUNNING_MAX; pos++) {
            auto *ds =
                static_cast<datasess_t *>(queue_pos_data_ref(source_q(c, SOURCE_RUNNING_Q), pos));
            if (ds == nullptr)
                break;
            // The match is a substring test, not a comparison of whole paths: the name "log"
            // matches "/var/log/a" and also "/data/catalog".
            if (ds->arg.src != nullptr && strstr(ds->arg.src, name) != nullptr)
                stop->running[stop->running_count++] = ds->ds_id;
        }
    }
    vrel_ds_task_wake(session);
    zv_log("Stop sender src : %s", name);
    return 0;
}

// Empties the current chunk and moves to the next slot, but only if that one is ready; otherwise
// the index stays on the emptied slot. The next slot's index is returned in both cases, so it does
// not tell whether the switch took place. With two slots and index 1, the result is 0.
int source_swap_srclist(vrel_session_def_t *def) {
    if (def == nullptr)
        return -1;
    const int cur = def->chunk_index % VREL_PATHCHUNK_SLOTS;
    const int other = (cur + 1) % VREL_PATHCHUNK_SLOTS;
    vrel_pathchunk_clear(&def->chunks[cur]);
    if (def->chunks[other].state == VREL_PATHCHUNK_READY)
        def->chunk_index = static_cast<uint8_t>(other);
    return other;
}

} // extern "C"

namespace zv_source {

// Turns a null-ended list of strings into queued arguments and then decides whether the list is
// complete. Arguments queued before a failure stay queued. Error values are mixed: -1, errno
// values and VREL_E_MEMORY, so callers should test for non-zero.
int _source_scan_args(vrel_ds_session_t *session, char **list) {
    if (session == nullptr || session->sess.def == nullptr)
        return EINVAL;
    vrel_session_t *s = &session->sess;
    vrel_session_def_t *def = s->def;
    ctx_t *c = &session->source_rec;
    // The counter is raised after the comparison, so a client's first scan skips this and each
    // later one sets the target directory again. On a server the test stops early and the counter
    // does not move.
    if (!s->server && c->scans++ > 0)
        (void)srcs_set_targetdir(g_vrel, session);
    // With stdio the sources come from the stream and |list| is not read. One call adds at most
    // one entry, so the scan has to be repeated until the stream ends.
    if (session->stdio_mode) {
        int state = 0;
        if (stdiotar_read_add(session, &state) != 0)
            return -1;
        if (state == 2)
            (void)source_end_arg(session);
        return 0;
    }
    const bool pairs = def->pair_list != 0;
    // In a pair list sources and destinations alternate: {a, b, c, d} gives a to b and c to d.
    // With {a, b, c} the first pair is queued, then c finds null as its destination and the scan
    // fails.
    for (uint32_t i = 0; list != nullptr && list[i] != nullptr; i += pairs ? 2 : 1) {
        const char *dst = nullptr;
        if (pairs) {
            dst = list[i + 1];
            if (dst == nullptr) {
                vrel_error(&s->error, VREL_E_DST_PATH_INVALID, nullptr);
                return -1;
            }
        }
        vrel_ds_arg_t *arg = vrel_ds_arg_alloc();
        if (arg == nullptr) {
            vrel_error(&s->error, VREL_E_MEMORY, nullptr);
            return VREL_E_MEMORY;
        }
        zv_str_ncpy(arg->src, list[i], VREL_DS_ARG_PATH_ROOM);
        zv_str_ncpy(arg->dst, dst != nullptr ? dst : "", VREL_DS_ARG_PATH_ROOM);
        arg->src_len = strlen(arg->src);
        arg->dst_len = strlen(arg->dst);
        // The definition has a single range, which each source of a plain list receives. Sources
        // from a pair list do not get it.
        if (def->range_set && !pairs) {
            arg->range = 1;
            arg->range_first = def->range_first;
            arg->range_last = def->range_last;
        }
        int rc = source_add_arg(session, arg);
        if (rc != 0) {
            // A refused argument was not taken over by the queue, so it is freed here.
            free(arg);
            return rc;
        }
    }
    // A keepalive session can be given more sources later, so its list is left open.
    if (def->keepalive)
        return 0;
    if (def->chunked) {
        const int cur = def->chunk_index % VREL_PATHCHUNK_SLOTS;
        const vrel_pathchunk_t *other = &def->chunks[(cur + 1) % VREL_PATHCHUNK_SLOTS];
        // Control falls through to source_end_arg only when the next slot holds no paths and the
        // list end has been marked. In the other cases more paths may come, so the chunks are
        // swapped and the list stays open.
        if (other->count > 0 || !def->list_end) {
            (void)source_swap_srclist(def);
            zv_concurrent_queue_t *q = s->addpath_q;
            void *item = nullptr;
            if (q != nullptr && zv_concurrent_queue_size(q) > 0 &&
                zv_concurrent_dequeue(q, &item) == 0 && item != nullptr) {
                // A queued item is a 16-bit length in host byte order followed by the message
                // itself. The parser gets only the part after the length. At most one item is
                // handled in a scan.
                uint16_t len = 0;
                memcpy(&len, item, sizeof(len));
                int rc =
                    parse_addpath_session_msg(s, static_cast<uint8_t *>(item) + sizeof(len), len);
                if (rc < 0) {
                    // As when it first arrived: a refused AddPath ends the session.
                    zv_err("Failed to parse Add Path Session PDU, rc %d", rc);
                    vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL,
                                         "AddPath from the peer refused");
                    c->abort_code = SOURCE_ABORT_BAD_MESSAGE;
                } else if (def->direction == VREL_DIR_SEND) {
                    int trc = srcs_set_targetdir(g_vrel, session);
                    if (trc != 0)
                        zv_err("Failed to set targetdir in Add Path Session PDU, rc %d", trc);
                }
                if (zv_dbg_level() >= 1)
                    zv_dbg("Parse Add Path Session PDU, rc %d", rc);
                vrel_mem_free(item);
            }
            return 0;
        }
    }
    (void)source_end_arg(session);
    return 0;
}

// Gives back the share held by the argument itself; a copy for the job-size thread keeps its own
// share until source_arg_release. Call it once for each argument taken. peer_args is not atomic
// and add_arg changes it under arg_mutex, so the two must not run at the same time.
void source_arg_taken(vrel_ds_source_ctx_t *c, const vrel_ds_arg_t *arg) {
    if (arg == nullptr || !arg->peer)
        return;
    c->peer_args--;
    __atomic_sub_fetch(&c->peer_arg_bytes, VREL_DS_ARG_BYTES, __ATOMIC_ACQ_REL);
}

// Frees a copy made for the job-size thread and returns its share of the peer's bytes. A null copy
// is allowed, and since the count is atomic no lock is needed for it.
void source_arg_release(vrel_ds_source_ctx_t *c, vrel_ds_arg_t *copy) {
    if (copy != nullptr && copy->peer)
        __atomic_sub_fetch(&c->peer_arg_bytes, VREL_DS_ARG_BYTES, __ATOMIC_ACQ_REL);
    free(copy);
}

} // namespace zv_source

extern "C" {

// A session that is gone or no longer live counts as empty, so a caller does not wait for it.
// Empty does not mean counted: the thread removes a copy from the queue before it examines the
// files.
int precalc_queue_empty(vrel_session_t *session) {
    vrel_ds_session_t *d = vrel_ds_session_of(session);
    if (d == nullptr)
        return 1;
    ctx_t *c = &d->source_rec;
    zv::mutex_guard ds(&d->ds_mutex);
    if (!c->live)
        return 1;
    zv::mutex_guard g(&c->precalc_mutex);
    return queue_len(source_q(c, SOURCE_PRECALC_Q)) == 0;
}

// Works out the job size in the background and reports through the session's stats, not through
// its return value, which is 0 on each path. A fixed list is walked once; a growing one is counted
// copy by copy until the list ends or the sender stops.
int precalc_thread(vrel_ds_session_t *session) {
    if (session == nullptr || session->sess.def == nullptr)
        return 0;
    vrel_session_t *s = &session->sess;
    ctx_t *c = &session->source_rec;
    vrel_session_def_t *def = nullptr;
    {
        // The adders count what they add into the definition under the argument mutex.
        zv::mutex_guard g(&c->arg_mutex);
        // The thread reads its own clone from here on, so later changes to the definition do not
        // disturb it. Each exit after this point has to free the clone.
        def = clone_session_def(s->def);
    }
    if (def == nullptr)
        return 0;
    if (zv_dbg_level() >= 1)
        zv_dbg("precalc_thread started");
    pvcl_t *pvcl = pvcl_of(session);
    sourceitem_info_t tot;
    memset(&tot, 0, sizeof(tot));
    // A list that grows while the session runs is counted from the copies
    // its adders queue, the first sources among them.
    if (!growing(def)) {
        char **paths = nullptr;
        uint32_t count = 0;
        working_list(s, &paths, &count);
        // In a pair list each second entry is a destination and must not be counted as a source.
        const uint32_t step = def->pair_list ? 2 : 1;
        for (uint32_t i = 0; paths != nullptr && i < count && paths[i] != nullptr; i += step)
            (void)sourceitem_info(&tot, session, def, pvcl, nullptr, paths[i], nullptr, 1);
        store_totals(s, tot);
        __atomic_store_n(&s->stats.pre_state, 0u, __ATOMIC_RELEASE);
        // An estimate of zero bytes is not announced on this path.
        if (def->estimate_bytes && tot.bytes != 0)
            jobsize_updated(s);
    }
    if (growing(def)) {
        for (;;) {
            if (!xmtr_going(s) || __atomic_load_n(&c->precalc_stop, __ATOMIC_ACQUIRE))
                break;
            vrel_ds_arg_t *arg = nullptr;
            {
                zv::mutex_guard g(&c->precalc_mutex);
                queue_t *q = source_q(c, SOURCE_PRECALC_Q);
                // add_arg holds ds_mutex until its copy is queued, and source_end_arg sets
                // args_ended under the same mutex. Copies from adds made before the end are
                // therefore already here, and an empty queue means they have been taken.
                if (__atomic_load_n(&s->stats.args_ended, __ATOMIC_ACQUIRE) && queue_len(q) == 0)
                    break;
                while (queue_len(q) == 0 && xmtr_going(s) &&
                       !__atomic_load_n(&c->precalc_stop, __ATOMIC_ACQUIRE) &&
                       !__atomic_load_n(&s->stats.args_ended, __ATOMIC_ACQUIRE)) {
                    // The one-second limit makes the loop look at the stop conditions again even
                    // when they change without a signal.
                    int rc = zv_cond_timedwait_ms(&c->precalc_cond, 1000);
                    if (rc != 0 && rc != ETIMEDOUT) {
                        zv_err("Internal error: precalc thread unable to wait for data, status = "
                               "%d",
                               rc);
                        free_clone_session_def(def);
                        return 0;
                    }
                }
                if (queue_len(q) != 0)
                    arg = static_cast<vrel_ds_arg_t *>(queue_deque_data(q));
            }
            // The wait can end with nothing queued, because of a stop or the end of the list. The
            // top of the loop then sorts out which it was.
            if (arg == nullptr)
                continue;
            // The walk runs without precalc_mutex, since examining a large tree can take long and
            // would block adders. Each source is summed on its own and then merged, so the
            // published totals grow by whole sources.
            sourceitem_info_t one;
            memset(&one, 0, sizeof(one));
            (void)sourceitem_info(&one, session, def, pvcl, nullptr, arg->src, nullptr, 1);
            add_info(&tot, one);
            store_totals(s, tot);
            source_arg_release(c, arg);
            bool empty = false;
            {
                zv::mutex_guard g(&c->precalc_mutex);
                empty = queue_len(source_q(c, SOURCE_PRECALC_Q)) == 0;
            }
            // Stored after the totals, so a reader that acquires pre_state as 1 also sees the
            // counts it stands for.
            if (__atomic_load_n(&s->stats.pre_final, __ATOMIC_ACQUIRE) && empty)
                __atomic_store_n(&s->stats.pre_state, 1u, __ATOMIC_RELEASE);
        }
        if (__atomic_load_n(&s->stats.args_ended, __ATOMIC_ACQUIRE)) {
            uint32_t left = 0;
            {
                zv::mutex_guard g(&c->precalc_mutex);
                queue_t *q = source_q(c, SOURCE_PRECALC_Q);
                while (queue_len(q) != 0) {
                    // Leftover copies go through source_arg_release rather than free(), so that
                    // the peer's byte count is lowered as well.
                    source_arg_release(c, static_cast<vrel_ds_arg_t *>(queue_deque_data(q)));
                    left++;
                }
            }
            // The job counts as fully measured only if no copy was left. If the sender stopped
            // with three still queued, |left| is 3 and no event goes out.
            if (left == 0) {
                (void)vrel_event_snd(s->events, VREL_EVENT_PRECALC, s);
                jobsize_updated(s);
                if (zv_dbg_level() >= 1)
                    zv_dbg("Entire job: %llu files, %llu bytes",
                           static_cast<unsigned long long>(tot.files),
                           static_cast<unsigned long long>(tot.bytes));
            }
        } else if (def->estimate_bytes) {
            // The list never ended, so this announces a partial estimate, and only if the
            // definition asks for one.
            jobsize_updated(s);
        }
    } else {
        if (zv_dbg_level() >= 1)
            zv_dbg("Entire job: %llu files, %llu bytes", static_cast<unsigned long long>(tot.files),
                   static_cast<unsigned long long>(tot.bytes));
        __atomic_store_n(&s->stats.pre_state, 1u, __ATOMIC_RELEASE);
        __atomic_store_n(&s->stats.pre_final, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("precalc_thread exited normally");
    free_clone_session_def(def);
    return 0;
}

// Adds one item, and a directory's whole tree, to |out|, which the caller must zero beforehand. A
// source is given by |path| alone; the recursion passes the open directory and an entry name too.
// Failures are counted in |out| rather than ending the walk.
int sourceitem_info(sourceitem_info_t *out, vrel_ds_session_t *session,
                    const vrel_session_def_t *def, pvcl_t *pvcl, pvcl_dir_t *dir, const char *path,
                    const char *name, int depth) {
    if (out == nullptr || session == nullptr || def == nullptr || path == nullptr)
        return 1;
    // Falls back to the shared direct instance. If that is missing too, files are still examined
    // through zv_file_stat, but a directory is counted without its contents.
    if (pvcl == nullptr) {
        if (g_direct_pvcl == nullptr)
            (void)vrel_ds_init_direct_pvcl(0);
        pvcl = g_direct_pvcl;
    }
    char full[SOURCE_PATH_SIZE];
    if (name != nullptr)
        (void)zv_quick_path_append(full, sizeof(full), path, name);
    else
        zv_str_ncpy(full, path, sizeof(full));
    // A path that cannot be examined counts as failed.
    auto stat_failed = [&](int rc) {
        char text[80];
        zv_log("Could not stat %s, errno %d, errstr %s", full, rc,
               zv_platform_errstr_inline(rc, text, sizeof(text)));
        count_stat(VREL_DS_SRC_PATH_SCANS_FAILED);
        out->failed++;
    };
    zv_stat_t st;
    memset(&st, 0, sizeof(st));
    int rc = 0;
    // An entry of an open directory is examined through that directory's handle, and a source by
    // its full path. Links are not followed in either case.
    if (dir != nullptr && pvcl != nullptr)
        rc = pvcl_dir_stat(pvcl, &dir, &st, ZV_STAT_NOFOLLOW);
    else if (pvcl != nullptr)
        rc = pvcl_file_stat(pvcl, full, &st, ZV_STAT_NOFOLLOW, 1);
    else
        rc = zv_file_stat(full, &st, ZV_STAT_NOFOLLOW);
    if (rc != 0) {
        stat_failed(rc);
        return 1;
    }
    zv_stat_t skip_st;
    // Judged as the scan judges a listed entry (the link itself, not its
    // target), so that a link the transfer skips is not counted either.
    int skip = source_skip_any_def(session, def, dir, full, &skip_st, 1, 1,
                                   source_follow_narrowly(session, def), 1);
    if (skip == -1) {
        out->skipped++;
        return 1;
    }
    // For a link the verdict is put off: if links are followed, its target decides further down;
    // if not, it is counted as failed there.
    if (skip > 0 && st.type != ZV_FILE_TYPE_LNK) {
        out->failed++;
        return 1;
    }
    int result = 1;
    // From here the target takes the link's place, so a link to a 10-byte file adds one file and
    // 10 bytes. A link whose target cannot be examined counts as failed.
    if (st.type == ZV_FILE_TYPE_LNK && (def->xopt_flags & VREL_XOPT_SYMLINK_FOLLOW)) {
        result = 0;
        zv_stat_t target;
        memset(&target, 0, sizeof(target));
        rc = pvcl != nullptr ? pvcl_file_stat(pvcl, full, &target, 0, 1)
                             : zv_file_stat(full, &target, 0);
        if (rc != 0) {
            stat_failed(rc);
            return 0;
        }
        st = target;
    } else if (skip > 0) {
        out->failed++;
        return 1;
    }
    switch (st.type) {
    case ZV_FILE_TYPE_LNK:
        out->files++;
        // The exchange returns 0 just once, so the note is logged one time per session however
        // many links there are.
        if (!__atomic_exchange_n(&session->source_rec.symlink_noted, 1u, __ATOMIC_ACQ_REL))
            zv_log("Sizes of copied symlinks are excluded from precalculation totals");
        return 0;
    case ZV_FILE_TYPE_REG: {
        out->files++;
        uint64_t size = st.size > 0 ? static_cast<uint64_t>(st.size) : 0;
        // A file the receiver decrypts on arrival counts its plain bytes, which are what the
        // application gets: the stored record at its end would hold progress below its whole.
        if (decrypted_on_arrival(&session->sess, full, size)) {
            std::vector<uint8_t> room(VREL_DS_EAR_STORED_MAX);
            uint32_t len = 0;
            // The stored record is taken off only if it is smaller than the file: 1000 bytes with
            // a record of 100 count as 900. Otherwise the full size stands, which keeps the
            // unsigned subtraction from wrapping.
            if (meta_extract_crypto(pvcl, full, size, room.data(), &len) == 1 && len < size)
                size -= len;
        }
        out->bytes += size;
        return result;
    }
    case ZV_FILE_TYPE_DIR:
        break;
    default:
        out->special++;
        return result;
    }
    // Counted before it is opened, so a directory that cannot be read still shows up in the
    // totals.
    out->dirs++;
    pvcl_dir_t *sub = nullptr;
    if (pvcl == nullptr || pvcl_dir_open(pvcl, full, &sub, 0) != 0)
        return 0;
    char entry[PVCL_PATH_MAX];
    bool warned = false;
    while (pvcl_dir_next(pvcl, &sub, entry) == 0) {
        if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0)
            continue;
        // A source has depth 1. A directory at the maximum depth is itself counted, but its
        // entries are not. This bound is also what ends the walk when followed links form a loop.
        if (depth >= SOURCE_PRECALC_DEPTH_MAX) {
            if (!warned)
                zv_log("Skipping job size calculation.  Too many levels of symbolic links or "
                       "directory structure too deep. dir='%s'",
                       full);
            warned = true;
            break;
        }
        (void)sourceitem_info(out, session, def, pvcl, sub, full, entry, depth + 1);
    }
    (void)pvcl_dir_close(pvcl, &sub);
    return 0;
}

// Counts the current list at once in the caller's thread. |out| is cleared before the other
// checks, so a refused call leaves zeros. A chunked session is refused because the chunk at hand
// is only part of its list.
void sourcelist_info(sourceitem_info_t *out, vrel_ds_session_t *session,
                     const vrel_session_def_t *def, pvcl_t *pvcl) {
    if (out == nullptr)
        return;
    memset(out, 0, sizeof(*out));
    if (session == nullptr || def == nullptr || def->chunked || session->sess.def == nullptr)
        return;
    char **paths = nullptr;
    uint32_t count = 0;
    working_list(&session->sess, &paths, &count);
    const uint32_t step = def->pair_list ? 2 : 1;
    for (uint32_t i = 0; paths != nullptr && i < count && paths[i] != nullptr; i += step)
        (void)sourceitem_info(out, session, def, pvcl != nullptr ? pvcl : pvcl_of(session), nullptr,
                              paths[i], nullptr, 1);
}

// Reads the next entry header from the stream and queues it as a source. A return of 0 does not
// mean that something was added: |state| tells, and only PVCL_STDIOTAR_HEADER brings an argument.
int stdiotar_read_add(vrel_ds_session_t *session, int *state) {
    if (session == nullptr || state == nullptr || session->sess.server || !session->stdio_mode) {
        zv_err("Internal error reading file parameters from stdio");
        return -1;
    }
    char name[PVCL_STDIOTAR_PATH_MAX];
    uint64_t size = 0;
    uint64_t offset = 0;
    int32_t st = PVCL_STDIOTAR_END;
    if (pvcl_stdiotar_file_parameters(pvcl_of(session), name, sizeof(name), &size, &offset, &st) !=
        0) {
        zv_err("Unable to access file parameters from stream");
        return -1;
    }
    *state = st;
    if (st != PVCL_STDIOTAR_HEADER)
        return 0;
    vrel_ds_arg_t *arg = make_arg(name, "");
    if (arg == nullptr) {
        vrel_error_noclobber(&session->sess.error, VREL_E_SESSION_INTERNAL,
                             "Internal error: out of memory");
        return -1;
    }
    // An entry that starts at 0 is sent without a range. Otherwise the range runs from the offset
    // to offset plus size: offset 100 and size 50 give 100 to 150.
    if (offset != 0) {
        arg->range = 1;
        arg->range_first = offset;
        arg->range_last = offset + size;
    }
    const int dir = session->sess.def != nullptr ? session->sess.def->direction : 0;
    if (dir != VREL_DIR_SEND) {
        zv_err("Bad transfer mode %d", dir);
        free(arg);
        return -1;
    }
    if (source_add_arg(session, arg) != 0) {
        free(arg);
        return -1;
    }
    return 0;
}

} // extern "C"

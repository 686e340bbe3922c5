/*
 * vrel_ds_srcscan.cpp - the path scanner and the file announcer (see vrel_ds_srcscan.h).
 */
#include "vrel_ds_srcscan.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pvcl.h"
#include "pvclntl.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_destname.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_srcarg.h"
#include "vrel_ds_srcpath.h"
#include "vrel_ds_srcqueue.h"
#include "vrel_ds_srcstate.h"
#include "vrel_ds_stats.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_xfer.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_platform.h"
#include "zv_str.h"

// The sender's own names (vrel_ds_srcqueue.h and its neighbours) live in zv_source.
using namespace zv_source;

namespace {

/* Hands |arg| to the pending prerun error, or frees it when that has one. */
void keep_prerun_arg(ctx_t *c, vrel_ds_arg_t *arg) {
    if (arg == nullptr)
        return;
    if (c->prerun.pending && c->prerun.arg == nullptr && c->prerun.ds == nullptr)
        c->prerun.arg = arg;
    else
        free(arg);
}

/* The queue of |id| of the session's sender. */
queue_t *q_of(vrel_ds_session_t *d, int id) {
    return source_q(ctx_of(d), id);
}

/* Puts |arg| at the head of the queue |id| (retry or directory). */
void push_front(vrel_ds_session_t *d, int id, vrel_ds_arg_t *arg) {
    zv::mutex_guard g(&ctx_of(d)->q_mutex);
    if (queue_insert_data(q_of(d, id), arg, nullptr) != 0) {
        zv_err("Cannot requeue %s", arg->src);
        free(arg);
    }
}

vrel_ds_arg_t *pop_front(vrel_ds_session_t *d, int id) {
    return static_cast<vrel_ds_arg_t *>(take_head(ctx_of(d), id));
}

/*
 * One path added (_source_add_path2), in steps. Every step takes |arg| and answers for it: on
 * each return it is queued, handed on, kept as the pending prerun error's argument, or freed.
 * The caller never frees it.
 */

/* How the scan reached a path: the three flags of _source_add_path2, named. */
struct PathReach {
    bool listed; /* given as an argument or listed: a final link is looked at, not followed */
    bool narrow; /* links are followed narrowly (a server that sends) */
    int depth;   /* links followed to get here, 1 first */

    /* The same path once more, through the link it is. */
    PathReach through_link() const { return PathReach{false, narrow, depth + 1}; }
};

int add_path(vrel_ds_session_t *session, pvcl_dir_t *dir, vrel_ds_arg_t *arg, PathReach how);

/* A failed path: |arg| kept for the pending prerun error; returns |code|. */
int fail_path(ctx_t *c, vrel_ds_arg_t *arg, int code) {
    keep_prerun_arg(c, arg);
    return code;
}

/* A failed path that makes the pending prerun error (|err|, |sys_errno|); its code. */
int refuse_path(vrel_ds_session_t *session, ctx_t *c, vrel_ds_arg_t *arg, int err, int sys_errno) {
    int code = source_set_prerun_err(session, nullptr, arg->src, nullptr, err, sys_errno);
    return fail_path(c, arg, code);
}

/* Out of descriptors: the path waits in the retry queue and the scan stops opening. */
int retry_when_open_fails(vrel_ds_session_t *session, ctx_t *c, vrel_ds_arg_t *arg) {
    if (zv_dbg_level() >= 1)
        zv_dbg("Could not open file %s, too many open files", arg->src);
    push_front(session, SOURCE_RETRY_Q, arg);
    c->open_limit = 1;
    return 0;
}

/* A file that cannot be opened: logged and made the prerun error. */
int refuse_unopened(vrel_ds_session_t *session, ctx_t *c, vrel_ds_arg_t *arg, int rc) {
    char text[80];
    zv_log("Could not open %s, errno %d errstr %s", arg->src, rc,
           zv_platform_errstr_inline(rc, text, sizeof(text)));
    return refuse_path(session, c, arg, VREL_ERR_FILE_OPEN_FAILED, rc);
}

/*
 * A directory: announced as an item, then listed now when no listing is open, else queued for
 * its turn. A path whose canonical form ends where its parent does (a name of dots) is refused.
 */
int add_dir_path(vrel_ds_session_t *session, ctx_t *c, vrel_ds_arg_t *arg, const zv_stat_t *st) {
    char canon[SOURCE_PATH_SIZE];
    if (zv_path_canonical_path(arg->src, canon, sizeof(canon)) != 0) {
        free(arg);
        return EINVAL;
    }
    char parent[SOURCE_PATH_SIZE];
    memcpy(parent, canon, sizeof(parent));
    zv_file_dirname(parent);
    if (strcmp(canon, ".") != 0 && strcmp(canon, "/") != 0 && strcmp(canon, parent) == 0) {
        (void)refuse_path(session, c, arg, VREL_ERR_ILLEGAL_PATH_CHARS, EILLEGALCHAR);
        return EINVAL;
    }
    int rc = _source_add_object(session, arg, SOURCE_OBJ_DIR, nullptr, st);
    if (rc != 0)
        return fail_path(c, arg, rc);
    __atomic_fetch_add(&g_vrel_ds_stats.dir_scans_left, 1u, __ATOMIC_RELAXED);
    if (c->dir == nullptr)
        return _source_open_dir(session, arg);
    push_front(session, SOURCE_DIR_Q, arg);
    return 0;
}

/* What the link options make of a symbolic link the scan meets. */
enum class LinkAction {
    kFollow,    /* the path once more, through the link */
    kCopy,      /* the link itself, as an item */
    kIrregular, /* neither: a special file, refused as one */
};

/* The docroot itself is followed whatever the options say. */
LinkAction link_action(const vrel_session_def_t *def, const vrel_ds_arg_t *arg, bool narrow) {
    const uint32_t x = def->xopt_flags;
    if (x & VREL_XOPT_SYMLINK_CREATE) {
        if (vrel_ds_symlink_is_docroot(arg->src))
            return LinkAction::kFollow;
        zv_log("Copying symbolic link %s", arg->src);
        return LinkAction::kCopy;
    }
    if (x & VREL_XOPT_SYMLINK_FOLLOW) {
        zv_log("Following symbolic link '%s'%s", arg->src, narrow ? " narrowly" : "");
        return LinkAction::kFollow;
    }
    if ((x & VREL_XOPT_SYMLINK_SKIP) && vrel_ds_symlink_is_docroot(arg->src))
        return LinkAction::kFollow;
    return LinkAction::kIrregular;
}

/* The link itself announced as an item. */
int add_link_object(vrel_ds_session_t *session, ctx_t *c, vrel_ds_arg_t *arg, const zv_stat_t *st) {
    int rc = _source_add_object(session, arg, SOURCE_OBJ_LINK, nullptr, st);
    if (rc != 0)
        return fail_path(c, arg, rc);
    free(arg);
    return 0;
}

/* The item's copy of what its source's stat said. */
void take_stat(datasess_t *ds, const zv_stat_t *st) {
    ds->stat.inode = st->inode;
    ds->stat.size = st->size > 0 ? static_cast<uint64_t>(st->size) : 0;
    ds->stat.type = st->type;
    ds->stat.mode = st->mode;
    ds->stat.uid = st->uid;
    ds->stat.gid = st->gid;
    ds->stat.atime = static_cast<uint64_t>(st->atime);
    ds->stat.mtime = static_cast<uint64_t>(st->mtime);
    ds->stat.ctime = static_cast<uint64_t>(st->ctime);
}

/*
 * A file read through the storage instance: its item waits in SOURCE_OPEN_ASYNC_Q while the
 * instance opens it; the open's completion announces it (_source_pvcl_handler).
 */
int add_file_through_storage(vrel_ds_session_t *session, ctx_t *c, vrel_ds_arg_t *arg,
                             const zv_stat_t *st) {
    datasess_t *ds = nullptr;
    if (_source_datasess_create(&ds, session, arg) != 0) {
        vrel_error_noclobber(&session->sess.error, VREL_E_MEMORY, nullptr);
        return refuse_path(session, c, arg, VREL_ERR_NOMEM, ENOMEM);
    }
    ds->destname_off = c->destname_off;
    take_stat(ds, st);
    {
        zv::mutex_guard g(&c->q_mutex);
        (void)_source_enqueue(c, ds, SOURCE_OPEN_ASYNC_Q);
    }
    ds->vio.token = ds;
    // No lock of the loop is held here: the open may complete at once
    // on this thread, or on a storage worker that holds the instance.
    int rc = pvcl_vio_openread(session->storage_pvcl, &ds->vio, arg->src,
                               static_cast<uint64_t>(st->size));
    if (zv_dbg_level() >= 2)
        zv_dbg("Async opening %s return %d", arg->src, rc);
    if (rc == 0 || rc == EINPROGRESS) {
        c->pass_work++;
        free(arg);
        return 0;
    }
    {
        zv::mutex_guard g(&c->q_mutex);
        if (_source_in_q(c, ds, SOURCE_OPEN_ASYNC_Q))
            _source_unqueue(ds);
    }
    ds->vio.lv = nullptr;
    datasess_free(ds);
    if (rc == ENFILE || rc == EMFILE)
        return retry_when_open_fails(session, c, arg);
    return refuse_unopened(session, c, arg, rc);
}

/*
 * Opens a local file with content into |fd|. 0 when open; otherwise the path is dealt with
 * (waiting for descriptors, or refused) and |*result| is what the path's step returns.
 */
int open_local_file(vrel_ds_session_t *session, ctx_t *c, const vrel_session_def_t *def,
                    vrel_ds_arg_t *arg, zv_file_t *fd, int *result) {
    zv_file_flags_t flags = ZV_FILE_READ | (def->local_open_flags & ZV_FILE_NOCACHE);
    int rc = zv_file_open(arg->src, fd, flags, 0);
    // What was opened is checked too: a link swapped in after the path check reads
    // nothing outside.
    if (rc == 0 && reads_confined(session, def) &&
        vrel_ds_open_file_confined(engine_docroot(), zv_file_desc(fd)) != 0) {
        (void)zv_file_close(fd);
        zv_log("Refusing '%s': it was opened outside docroot '%s'", arg->src, engine_docroot());
        count_stat(VREL_DS_SRC_PATH_SCANS_FAILED);
        *result = refuse_path(session, c, arg, VREL_ERR_FILE_EACCES, EACCES);
        return -1;
    }
    if (rc == ENFILE || rc == EMFILE) {
        *result = retry_when_open_fails(session, c, arg);
        return -1;
    }
    if (rc != 0) {
        *result = refuse_unopened(session, c, arg, rc);
        return -1;
    }
    c->counters.files_opened++;
    return 0;
}

/* A regular file: opened (an empty one is not) and announced as an item. */
int add_file_path(vrel_ds_session_t *session, ctx_t *c, vrel_ds_arg_t *arg, const zv_stat_t *st) {
    if (st->size > 0 && session->storage_pvcl != nullptr)
        return add_file_through_storage(session, c, arg, st);
    zv_file_t fd;
    zv_file_init(&fd);
    int result = 0;
    if (st->size > 0 && open_local_file(session, c, session->sess.def, arg, &fd, &result) != 0)
        return result;
    count_stat(VREL_DS_SRC_FILE_SCANS_DONE);
    int rc = _source_add_object(session, arg, SOURCE_OBJ_FILE, &fd, st);
    if (rc != 0) {
        if (zv_file_valid(&fd)) {
            zv_log("Close file %s fd %d", arg->src, zv_file_desc(&fd));
            (void)zv_file_close(&fd);
            c->counters.items_closed++;
        }
        return fail_path(c, arg, rc);
    }
    free(arg);
    return 0;
}

/* Anything else (a device, a socket, a link kept as it is): refused. */
int refuse_irregular(vrel_ds_session_t *session, ctx_t *c, vrel_ds_arg_t *arg) {
    count_stat(VREL_DS_SRC_PATH_SCANS_IRREGULAR);
    zv_log("Not a regular file %s", arg->src);
    return refuse_path(session, c, arg, VREL_ERR_FILE_NOT_REGULAR, EINVAL);
}

/* The skip decision first, then the step for what the path is. */
int add_path(vrel_ds_session_t *session, pvcl_dir_t *dir, vrel_ds_arg_t *arg, PathReach how) {
    ctx_t *c = ctx_of(session);
    zv_stat_t st;
    int rc = source_skip_any(session, dir, arg->src, &st, 0, how.listed ? 1 : 0, how.narrow ? 1 : 0,
                             how.depth);
    if (rc == -1) {
        free(arg);
        return 0;
    }
    if (rc > 0) {
        keep_prerun_arg(c, arg);
        return c->prerun.pending ? c->prerun.code : rc;
    }
    switch (st.type) {
    case ZV_FILE_TYPE_DIR:
        return add_dir_path(session, c, arg, &st);
    case ZV_FILE_TYPE_REG:
        return add_file_path(session, c, arg, &st);
    case ZV_FILE_TYPE_LNK:
        switch (link_action(session->sess.def, arg, how.narrow)) {
        case LinkAction::kFollow:
            return add_path(session, dir, arg, how.through_link());
        case LinkAction::kCopy:
            return add_link_object(session, c, arg, &st);
        case LinkAction::kIrregular:
            break;
        }
        break;
    default:
        break;
    }
    return refuse_irregular(session, c, arg);
}

} // namespace

/* ---- Adding sources ------------------------------------------------------------ */

namespace zv_source {

int _source_add_object(vrel_ds_session_t *session, vrel_ds_arg_t *arg, int kind, zv_file_t *fd,
                       const zv_stat_t *st) {
    ctx_t *c = ctx_of(session);
    const char *name = arg->dst != nullptr && arg->dst[0] != '\0' ? arg->dst : arg->src;
    if (strlen(arg->src) >= SOURCE_PATH_SIZE || strlen(name) >= SOURCE_PATH_SIZE)
        return source_set_prerun_err(session, nullptr, name, nullptr, VREL_ERR_FILENAME_TOO_BIG,
                                     ENAMETOOLONG);
    if (kind < SOURCE_OBJ_FILE || kind > SOURCE_OBJ_OTHER) {
        zv_err("Invalid object of type %d", kind);
        return source_set_prerun_err(session, nullptr, name, nullptr, VREL_ERR_INVALID_OBJECT_TYPE,
                                     EINVAL);
    }
    datasess_t *ds = nullptr;
    if (_source_datasess_create(&ds, session, arg) != 0) {
        vrel_error_noclobber(&session->sess.error, VREL_E_MEMORY, nullptr);
        return source_set_prerun_err(session, nullptr, name, nullptr, VREL_ERR_NOMEM, ENOMEM);
    }
    ds->destname_off = c->destname_off;
    if (st != nullptr)
        take_stat(ds, st);
    // The file as it was opened: the transmitter looks again when it reads the last block.
    if (fd != nullptr && zv_file_valid(fd))
        (void)vrel_ds_srcstate_take(&ds->src_state, zv_file_desc(fd));
    c->pass_work++;
    if (_source_add_datasess(session, ds, kind, fd, 0) != 0) {
        if (fd != nullptr && ds->fd_store[0].fd >= 0) {
            // Give the descriptor back: the caller closes and counts it.
            *fd = ds->fd_store[0];
            ds->fd_store[0].fd = -1;
        }
        datasess_free(ds);
        return source_set_prerun_err(session, nullptr, name, nullptr, VREL_ERR_NOMEM, ENOMEM);
    }
    return 0;
}

int _source_open_dir(vrel_ds_session_t *session, vrel_ds_arg_t *arg) {
    ctx_t *c = ctx_of(session);
    pvcl_t *pvcl = pvcl_of(session);
    pvcl_dir_t *dir = nullptr;
    int rc = pvcl != nullptr ? pvcl_dir_open(pvcl, arg->src, &dir, 0) : ENOSYS;
    if (rc == ENFILE || rc == EMFILE) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Could not open dir %s, too many open files", arg->src);
        push_front(session, SOURCE_DIR_Q, arg);
        c->open_limit = 1;
        return 0;
    }
    if (rc != 0) {
        char text[80];
        zv_log("Could not open dir %s, errno %d, errstr %s", arg->src, rc,
               zv_platform_errstr_inline(rc, text, sizeof(text)));
        int code = source_set_prerun_err(session, nullptr, arg->src, nullptr,
                                         VREL_ERR_DIR_OPEN_FAILED, rc);
        keep_prerun_arg(c, arg);
        return code;
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("OPEN DIR %s", arg->src);
    c->counters.dirs_opened++;
    c->counters.dir_entries_added = 0;
    c->dir = dir;
    c->dir_arg = arg;
    c->dir_path = arg->src;
    return 0;
}

int _source_add_subpath(vrel_ds_session_t *session) {
    ctx_t *c = ctx_of(session);
    vrel_session_def_t *def = session->sess.def;
    pvcl_t *pvcl = pvcl_of(session);
    if (c->dir == nullptr || c->dir_arg == nullptr)
        return 0;
    char name[PVCL_PATH_MAX];
    for (;;) {
        name[0] = '\0';
        const int listed = pvcl_dir_next(pvcl, &c->dir, name);
        if (listed != 0) {
            // A listing that breaks off leaves entries unseen: the folder fails with the error
            // instead of passing for one read to its end.
            int code = 0;
            if (listed != EDIREND) {
                char text[80];
                zv_log("Could not list dir %s, errno %d, errstr %s", c->dir_path, listed,
                       zv_platform_errstr_inline(listed, text, sizeof(text)));
                code = source_set_prerun_err(session, nullptr, c->dir_path, nullptr,
                                             VREL_ERR_DIR_OPEN_FAILED, listed);
            }
            c->counters.dirs_closed++;
            if (zv_dbg_level() >= 1)
                zv_dbg("CLOSE DIR %s", c->dir_path);
            (void)pvcl_dir_close(pvcl, &c->dir);
            c->dir = nullptr;
            if (c->counters.dir_entries_added == 0)
                c->counters.dirs_empty++;
            count_stat(VREL_DS_SRC_DIR_SCANS_DONE);
            free(c->dir_arg);
            c->dir_arg = nullptr;
            c->dir_path = nullptr;
            return code;
        }
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        vrel_ds_arg_t *parent = c->dir_arg;
        char full[SOURCE_PATH_SIZE];
        if (source_excluded_suffix(def, name)) {
            zv_quick_path_append(full, sizeof(full), c->dir_path, name);
            if (source_lone_resume_name(session, def, full))
                return source_refuse_resume_name(session, full);
            zv_log("Skipping file with excluded suffix %s", full);
            skip_excluded(session, full, 0);
            continue;
        }
        if (source_excluded_pattern(def, name)) {
            zv_quick_path_append(full, sizeof(full), c->dir_path, name);
            zv_log("Skipping excluded file %s", full);
            skip_excluded(session, full, 0);
            continue;
        }
        vrel_ds_arg_t *child = vrel_ds_arg_alloc();
        if (child == nullptr) {
            vrel_error_noclobber(&session->sess.error, VREL_E_MEMORY, nullptr);
            return source_set_prerun_err(session, nullptr, c->dir_path, nullptr, VREL_ERR_NOMEM,
                                         ENOMEM);
        }
        bool cut = false;
        if (zv_quick_path_append(child->src, VREL_DS_ARG_PATH_ROOM, c->dir_path, name) != 0) {
            zv_log("Local file name %s/%s too long", c->dir_path, name);
            cut = true;
        }
        if (parent->dst != nullptr && parent->dst[0] != '\0' &&
            zv_quick_path_append(child->dst, VREL_DS_ARG_PATH_ROOM, parent->dst, name) != 0) {
            zv_log("Remote file name %s/%s too long", parent->dst, name);
            cut = true;
        }
        child->src_len = strlen(child->src);
        if (session->path_cache == nullptr && zv_get_dedupecachesize() > 0)
            (void)vrel_ds_source_path_cache_allocate(
                static_cast<uint64_t>(zv_get_dedupecachesize()), &session->path_cache);
        if (session->path_cache != nullptr &&
            vrel_ds_source_path_cache_check(session->path_cache, parent->seq, child->src,
                                            child->src_len, nullptr) == 1) {
            zv_log("Skipping file that appeared twice in the scan %s", child->src);
            free(child);
            continue;
        }
        size_t dl = strlen(child->dst);
        while (dl > 1 && child->dst[dl - 1] == '/')
            child->dst[--dl] = '\0';
        child->dst_len = dl;
        child->seq = parent->seq;
        memcpy(child->path, parent->path, sizeof(child->path));
        child->range = 0;
        if (cut) {
            (void)source_set_prerun_err(session, nullptr, child->src, nullptr,
                                        VREL_ERR_FILENAME_TOO_BIG, ENAMETOOLONG);
            keep_prerun_arg(c, child);
            return VREL_ERR_FILENAME_TOO_BIG;
        }
        int rc =
            _source_add_path2(session, c->dir, child, 1, static_cast<int>(c->follow_narrowly), 1);
        if (rc == 0)
            c->counters.dir_entries_added++;
        return rc;
    }
}

int _source_add_path2(vrel_ds_session_t *session, pvcl_dir_t *dir, vrel_ds_arg_t *arg, int top,
                      int narrow, int depth) {
    return add_path(session, dir, arg, PathReach{top != 0, narrow != 0, depth});
}

int _source_add(vrel_ds_session_t *session) {
    if (session == nullptr)
        return EINVAL;
    ctx_t *c = ctx_of(session);
    vrel_session_t *s = &session->sess;
    vrel_session_def_t *def = s->def;
    c->pass_work = 0;
    auto flags = [s]() { return __atomic_load_n(&s->src_state, __ATOMIC_ACQUIRE); };
    // Out of descriptors with no item of ours left to free one: waiting for
    // a free would wait for ever, so the next pass (after the idle wait) tries again.
    if (c->open_limit && __atomic_load_n(&c->active, __ATOMIC_ACQUIRE) == 0)
        c->open_limit = 0;
    if ((flags() & SOURCE_ARGS_ALL_ADDED) || c->open_limit)
        return 0;
    for (int i = 0; i < 10 && c->pass_work == 0; i++) {
        const uint32_t f = flags();
        if ((f & (SOURCE_ARGS_ALL_ADDED | SOURCE_ARGS_WAITING)) || c->open_limit)
            break;
        int rc = 0;
        vrel_ds_arg_t *arg = pop_front(session, SOURCE_RETRY_Q);
        if (arg == nullptr && c->dir != nullptr) {
            rc = _source_add_subpath(session);
        } else if (arg == nullptr && (arg = pop_front(session, SOURCE_DIR_Q)) != nullptr) {
            rc = _source_open_dir(session, arg);
            arg = nullptr;
            if (rc != 0)
                return rc;
            if (c->dir != nullptr)
                rc = _source_add_subpath(session);
        } else if (arg == nullptr) {
            {
                zv::mutex_guard g(&c->arg_mutex);
                queue_t *q = source_q(c, SOURCE_ARG_Q);
                if (queue_len(q) == 0) {
                    // A chunked list whose last chunk was scanned is final (its end mark is
                    // queued); the list's own end flag belongs to the add-path thread meanwhile.
                    const bool more_chunks =
                        def != nullptr && def->chunked &&
                        !(__atomic_load_n(&s->src_state, __ATOMIC_ACQUIRE) & SOURCE_ARGS_FINAL);
                    if (def != nullptr && (def->keepalive || more_chunks))
                        __atomic_fetch_or(&s->src_state, SOURCE_ARGS_WAITING, __ATOMIC_ACQ_REL);
                    continue;
                }
                arg = static_cast<vrel_ds_arg_t *>(queue_deque_data(q));
                source_arg_taken(c, arg);
                if (c->args_taken++ > 0)
                    count_stat(VREL_DS_SRC_ARG_SCANS_DONE);
                if (arg == nullptr) {
                    __atomic_fetch_or(&s->src_state, SOURCE_ARGS_ALL_ADDED, __ATOMIC_ACQ_REL);
                    if (zv_dbg_level() >= 2)
                        zv_dbg("All sources added");
                    break;
                }
                count_stat(VREL_DS_SRC_ARG_SCANS);
            }
            c->destname_off = locate_destname_offset(arg->src);
        }
        if (arg != nullptr) {
            if (s->token_validator != nullptr) {
                char wire[SOURCE_PATH_SIZE];
                int vrc = vrel_ds_get_wire_path(session, arg, wire);
                if (vrc == 0)
                    vrc = source_token_check_path(session, wire);
                if (vrc != 0) {
                    zv_err("_source_add_one: Failed to validate wire path (%s) (rc=%d)", wire, vrc);
                    zv_err("_source_add_one: File access error (rc=%d)", vrc);
                    (void)source_set_prerun_err(session, nullptr, arg->src, nullptr,
                                                VREL_ERR_FILE_EACCES, vrc);
                    keep_prerun_arg(c, arg);
                    return c->prerun.code;
                }
            }
            rc = _source_add_path2(session, nullptr, arg, 1, static_cast<int>(c->follow_narrowly),
                                   1);
        }
        if (rc != 0 || c->prerun.pending)
            return c->prerun.pending ? c->prerun.code : rc;
    }
    return c->prerun.pending ? c->prerun.code : 0;
}

} // namespace zv_source

/* ---- Storage open completions -------------------------------------------------- */

namespace zv_source {

void _source_pvcl_handler(pvcl_t *pvcl, pvcl_event_t event, int status, const char *message,
                          void *token, const void *extra) {
    static const char *const kNames[] = {"pvcl_event_invalid",       "pvcl_event_write_complete",
                                         "pvcl_event_write_flushed", "pvcl_event_openread",
                                         "pvcl_event_openwrite",     "pvcl_event_close"};
    (void)extra;
    const int e = static_cast<int>(event);
    const char *name = e >= 0 && e <= 5 ? kNames[e] : "pvcl_event_UNKNOWN";
    if (status != 0)
        zv_err("_source_pvcl_handler() %s ERROR:%d %s", name, status,
               message != nullptr ? message : "");
    if (zv_dbg_level() >= 2)
        zv_dbg("_source_pvcl_handler() %s", name);
    if (e <= 0 || e > 5) {
        zv_err("Internal error. _sink_pvcl_event_handler() called with invalid event type %s(%d).",
               name, e);
        zv_log_btrace();
        return;
    }
    if (event == pvcl_event_close)
        return;
    if (event != pvcl_event_openread) {
        zv_err("Unexpected pvcl event.");
        return;
    }
    auto *ds = static_cast<datasess_t *>(token);
    if (ds == nullptr) {
        zv_err("open async completion called with NULL ds");
        return;
    }
    auto *session = static_cast<vrel_ds_session_t *>(pvcl_token(pvcl));
    if (session == nullptr)
        return;
    ctx_t *c = ctx_of(session);
    zv::mutex_guard g(&session->ds_mutex);
    if (!c->live)
        return;
    {
        zv::mutex_guard q(&c->q_mutex);
        // Found by address: an item that already left the queue may be gone.
        auto same = [](void *data, void *a, void *) { return data == a ? 1 : 0; };
        if (queue_search_data(source_q(c, SOURCE_OPEN_ASYNC_Q), same, ds, nullptr) == nullptr)
            return;
        _source_unqueue(ds);
        c->counters.files_opened++;
        int rc = status;
        if (status != 0) {
            // The layer frees the handle of an open that failed once this call returns: the
            // item keeps none to close.
            ds->vio.lv = nullptr;
            zv_log("source %s open complete returned error %d, string:%s", ds->arg.src, status,
                   message != nullptr ? message : "");
        } else if ((rc = add_datasess_locked(session, ds, SOURCE_OBJ_FILE, nullptr, 1)) != 0) {
            zv_log("source %s opened without a chunk mapper (%d)", ds->arg.src, rc);
        } else if (zv_dbg_level() >= 2) {
            zv_dbg("OPEN FILE %s [file_opened %d] ASYNC:%d NEW:%d", ds->arg.src,
                   static_cast<int>(c->counters.files_opened),
                   static_cast<int>(queue_len(source_q(c, SOURCE_OPEN_ASYNC_Q))),
                   static_cast<int>(queue_len(source_q(c, SOURCE_NEW_Q))));
        }
        if (rc != 0) {
            ds->open_errno = rc;
            ds->open_err_kind = rc == EACCES ? 2 : 1;
            (void)_source_enqueue(c, ds, SOURCE_OPEN_ERR_Q);
        }
    }
    vrel_ds_task_wake(session);
}

} // namespace zv_source

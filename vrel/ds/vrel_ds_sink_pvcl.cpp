/*
 * vrel_ds_sink_pvcl.cpp - the receiver's target open through a storage
 * instance (see the header).
 */
#include "vrel_ds_sink_pvcl.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "f3_chunker.h"
#include "parse_config_options_user.h"
#include "pvcl.h"
#include "pvclntl.h"
#include "pvclntl_conf.h"
#include "pvcl_direct.h"
#include "vrel_conf.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_sink_ctx.h"
#include "vrel_ds_sink_open.h"
#include "vrel_ds_sink_recv.h"
#include "vrel_ds_sink_util.h"
#include "vrel_error.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_str.h"

using namespace zv_sink;

namespace {

struct UserOpts {
    bool pvcl_read = false;
    bool pvcl_write = false;
};

UserOpts user_opts() {
    UserOpts o;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    if (uos != nullptr) {
        o.pvcl_read = uos->preserve_attributes_pvcl_read != 0;
        o.pvcl_write = uos->preserve_attributes_pvcl_write != 0;
    }
    conf_uos_release(uos);
    return o;
}

bool create_dirs(const vrel_session_def_t *def) {
    return def->keepalive || (def->srcbase != nullptr && def->srcbase[0] != '\0') ||
           def->pair_list != 0;
}

/* A storage that became unreachable is recorded once for the session. */
void storage_gone(vrel_ds_session_t *s, int rc) {
    if (rc == ESTORAGEINACCESSIBLE)
        (void)vrel_error_noclobber(&s->sess.error, VREL_E_STORAGE_INACCESSIBLE, nullptr);
}

/* The write-times triple, or NULL when times are not handed to the storage layer. */
const pvcl_file_times_t *times_for(vrel_ds_session_t *s, const datasess_t *ds, pvcl_file_times_t *t,
                                   const UserOpts &o) {
    const vrel_session_def_t *def = s->sess.def;
    if (!(def->create_policy & 0x01) || !o.pvcl_write)
        return nullptr;
    const vrel_ds_file_attr_t *a = &ds->req.attr;
    t->mtime = (def->time_policy & 0x1) ? static_cast<int64_t>(a->mtime) : -1;
    t->atime = ((def->time_policy & 0x2) && a->atime != 0) ? static_cast<int64_t>(a->atime) : -1;
    t->ctime = ((def->time_policy & 0x4) && a->ctime != 0 && a->ctime != UINT64_MAX)
                   ? static_cast<int64_t>(a->ctime)
                   : -1;
    return t;
}

int map_dir_err(int err) {
    switch (err) {
    case ENOENT:
        return VREL_ERR_FILE_STAT_FAILED;
    case EACCES:
        return VREL_ERR_FILE_EACCES;
    case ENOTDIR:
    case EEXIST:
        return VREL_ERR_FILE_EEXIST;
    case EMFILE:
        return VREL_ERR_SYS_NORESOURCE;
    default:
        return VREL_ERR_DIR_OPEN_FAILED;
    }
}

uint64_t ceil_div(uint64_t a, uint64_t b) {
    return b == 0 ? 0 : (a + b - 1) / b;
}

/* A failure without a code of its own is a refused open. */
int decided(datasess_t *ds) {
    if (ds->rsp.result == 0 && ds->err == 0) {
        ds->err = VREL_ERR_FILE_EACCES;
        ds->rsp.result = VREL_DATASESS_RESP_ERROR_EACCES;
    }
    return SINK_PREP_DECIDED;
}

/*
 * A session's local-file instance is narrowed once, at the first item, to the receiver's root: a
 * client's destination folder (narrower than the instance's docroot), on a server the
 * instance's own docroot. Its provider then acts beneath that folder by descriptor
 * (pvcl_direct_confine), so that nothing it makes, opens or writes for this session lies
 * outside, whatever a link on the way becomes. An instance of another provider keeps its own
 * rules; the process-wide direct instance, which others share, is never narrowed. 0, or the
 * error of the narrowing (the item fails with it).
 */
int confine_storage(vrel_ds_session_t *s) {
    vrel_ds_sink_ctx_t *c = s->sess.sink_ctx;
    if (c == nullptr || s->storage_pvcl == g_direct_pvcl)
        return 0;
    if (c->storage_confined == 0) {
        char root[VREL_DS_PATH_SIZE];
        int rc = vrel_ds_receiver_root(s, root, sizeof(root));
        if (rc == ENOENT && !s->stdio_mode)
            rc = zv_str_ncpy(root, "", sizeof(root));
        if (rc == 0) {
            rc = pvcl_direct_confine(s->storage_pvcl, root);
            if (rc == ENOTSUP)
                rc = 0;
        } else if (rc == ENOENT) {
            rc = 0;
        }
        if (rc != 0)
            zv_err("Receiver: storage cannot be kept to %s (error %d)", root, rc);
        c->storage_confined = rc == 0 ? 1 : rc;
    }
    return c->storage_confined == 1 ? 0 : c->storage_confined;
}

/*
 * A storage call refused |ds|'s path as leading out of the root (a link on the way, met by the
 * instance that acts beneath it): refused as outside. False for any other code.
 */
bool refused_outside(vrel_ds_session_t *s, datasess_t *ds, int rc) {
    if (rc != EDOCROOT && rc != ELOOP)
        return false;
    sink_refuse_outside(s, ds);
    return true;
}

/* Refuses items the storage path does not take: links, special files and peer ranges. */
bool item_refused(datasess_t *ds, const char *path) {
    const uint8_t f = ds->req.attr.item_flags;
    if (f & VREL_DS_ITEM_LINK) {
        zv_log("Receiver: skipping %s, symlink not supported.", path);
        vrel_ds_sink_seterr(ds, EINVAL, VREL_ERR_INVALID_OBJECT_TYPE,
                            VREL_DATASESS_RESP_ERROR_OTHER);
        return true;
    }
    if (!(f & (VREL_DS_ITEM_FILE | VREL_DS_ITEM_DIR)) || (ds->rcv->flags & VREL_DS_SINK_F_RANGED)) {
        vrel_ds_sink_seterr(ds, ENOTSUP, VREL_ERR_FILE_OTHER, VREL_DATASESS_RESP_ERROR_OTHER);
        return true;
    }
    return false;
}

/* How closely the target is looked at before the decision. */
enum Look { LOOK_NONE, LOOK_PLAIN, LOOK_TIMES };

/*
 * The look the policy needs; always at least a plain one on a node that denies overwrites:
 * otherwise an existing file would be written over unseen.
 */
Look look_needed(uint8_t ow, uint8_t resume, bool deny, const UserOpts &o) {
    Look look;
    if (ow == VREL_OVERWRITE_NEVER)
        look = LOOK_TIMES;
    else if (ow == VREL_OVERWRITE_ALWAYS)
        look = LOOK_NONE;
    else if (resume == 0 && (ow & VREL_OVERWRITE_DIFFER))
        look = LOOK_NONE;
    else if (ow & VREL_OVERWRITE_NEWER)
        look = o.pvcl_read ? LOOK_TIMES : LOOK_NONE;
    else
        look = LOOK_PLAIN;
    if (deny && look == LOOK_NONE)
        look = LOOK_PLAIN;
    return look;
}

/* What looking at the target found. */
struct Target {
    Look look = LOOK_NONE;
    bool existed = false;
    zv_stat_t st = {};
};

/*
 * Looks at the target through the storage layer. Returns true when that decided the item
 * (a type mismatch, an existing directory, a refused or failed look).
 */
bool look_at_target(vrel_ds_session_t *s, datasess_t *ds, const char *path, bool mkdirs,
                    Target *t) {
    const uint8_t ow = s->sess.def->overwrite;
    const bool is_dir = (ds->req.attr.item_flags & VREL_DS_ITEM_DIR) != 0;
    if (t->look == LOOK_NONE)
        return false;
    int rc = pvcl_file_stat(s->storage_pvcl, path, &t->st, 0, t->look == LOOK_TIMES ? 1 : 0);
    storage_gone(s, rc);
    switch (rc) {
    case 0:
        if (is_dir ? t->st.type != ZV_FILE_TYPE_DIR : t->st.type != ZV_FILE_TYPE_REG) {
            vrel_ds_sink_seterr(ds, EEXIST, VREL_ERR_FILE_EEXIST, VREL_DATASESS_RESP_ERROR_EEXIST);
            return true;
        }
        t->existed = true;
        ds->rcv->flags |= VREL_DS_SINK_F_EXISTED;
        if (is_dir) {
            if (zv_dbg_level() >= 3)
                zv_dbg("%s: dir exists", "_pvcl_handle_request");
            ds->rsp.result = VREL_DATASESS_RESP_NO_XFER;
            return true;
        }
        return false;
    case ENOENT:
        return false;
    case ESRCH:
        if (mkdirs)
            return false;
        vrel_ds_sink_seterr(ds, ENOENT, VREL_ERR_FILE_STAT_FAILED, VREL_DATASESS_RESP_ERROR_OTHER);
        return true;
    case EACCES:
        vrel_ds_sink_seterr(ds, EACCES, VREL_ERR_FILE_EACCES, VREL_DATASESS_RESP_ERROR_EACCES);
        return true;
    case EDOCROOT:
    case ELOOP:
        // The instance found a link on the way out of the root since the target was looked at.
        return refused_outside(s, ds, rc);
    case ENOTDIR:
        if (mkdirs || ow == VREL_OVERWRITE_DIFFER || ow == VREL_OVERWRITE_NEWER ||
            ow == VREL_OVERWRITE_NEVER)
            return false;
        vrel_ds_sink_seterr(ds, ENOENT, VREL_ERR_FILE_STAT_FAILED, VREL_DATASESS_RESP_ERROR_OTHER);
        return true;
    default:
        vrel_ds_sink_seterr(ds, rc, VREL_ERR_FILE_OTHER, VREL_DATASESS_RESP_ERROR_OTHER);
        return true;
    }
}

void log_times(const char *what, const pvcl_file_times_t *tp, uint8_t time_policy) {
    if (tp != nullptr && zv_dbg_level() >= 2)
        zv_dbg("pvcl %s with lmtime %lld atime %lld ctime %lld time_meta_policy 0x%x", what,
               static_cast<long long>(tp->mtime), static_cast<long long>(tp->atime),
               static_cast<long long>(tp->ctime), time_policy);
}

/* A directory item: created (with its parents when allowed); it never carries data. */
int make_dir_item(vrel_ds_session_t *s, datasess_t *ds, const char *path, bool mkdirs,
                  const pvcl_file_times_t *tp) {
    mode_t mode = zv_get_dirmode(static_cast<uint16_t>(ds->req.attr.mode & 0777));
    log_times("dir create", tp, s->sess.def->time_policy);
    int rc = pvcl_dir_create(s->storage_pvcl, path, &mode, mkdirs ? 1 : 0, tp);
    storage_gone(s, rc);
    if (rc == 0 || rc == EEXIST) {
        ds->rsp.result = VREL_DATASESS_RESP_NO_XFER;
        return SINK_PREP_DECIDED;
    }
    zv_err("Could not create directory %s, errno %d, errstr %s", path, rc, strerror(rc));
    if (refused_outside(s, ds, rc))
        return decided(ds);
    vrel_ds_sink_seterr(ds, rc, map_dir_err(rc), 0);
    (void)_sink_seterr_result(ds, rc);
    if (rc == ENFILE || rc == EMFILE)
        return SINK_PREP_FD_LIMIT;
    return decided(ds);
}

/* The new file's parent directories. false when they could not be made (the item failed). */
bool make_parents(vrel_ds_session_t *s, datasess_t *ds, const char *path) {
    char parent[VREL_DS_PATH_SIZE];
    if (zv_dbg_level() >= 2)
        zv_dbg("Creating directory hierarchy for file %s", path);
    if (zv_str_ncpy(parent, path, sizeof(parent)) != 0 || zv_file_dirname(parent) != 0 ||
        parent[0] == '\0') {
        zv_err("Could not create directory hierarchy for file %s", path);
        vrel_ds_sink_seterr(ds, EINVAL, VREL_ERR_DIR_OPEN_FAILED, VREL_DATASESS_RESP_ERROR_OTHER);
        return false;
    }
    mode_t dmode = zv_get_dirmode(0755);
    int rc = pvcl_dir_create(s->storage_pvcl, parent, &dmode, 1, nullptr);
    storage_gone(s, rc);
    if (rc != 0 && rc != EEXIST) {
        zv_err("Could not create directory hierarchy for file %s", path);
        if (refused_outside(s, ds, rc))
            return false;
        vrel_ds_sink_seterr(ds, rc, map_dir_err(rc), 0);
        (void)_sink_seterr_result(ds, rc);
        return false;
    }
    return true;
}

/*
 * The overwrite policy on an existing target. The storage path compares by size only:
 * without a resume policy a target the policy would compare always differs. Times count
 * only when they were read (LOOK_TIMES). Returns true when the item was skipped.
 */
bool overwrite_skips(vrel_ds_session_t *s, datasess_t *ds, const char *path, const Target &t) {
    const vrel_session_def_t *def = s->sess.def;
    const vrel_ds_file_attr_t *a = &ds->req.attr;
    overwrite_facts facts;
    facts.target_newer =
        t.look == LOOK_TIMES && static_cast<uint64_t>(t.st.mtime) >= a->mtime ? 1 : 0;
    facts.differs = def->resume == 0 || static_cast<uint64_t>(t.st.size) != a->size ? 1 : 0;
    if (overwrite_decide(def->overwrite, &facts) != OVERWRITE_SKIP)
        return false;
    zv_log("Receiver: skipping %s, overwrite_policy=%d", path, def->overwrite);
    ds->rsp.result = VREL_DATASESS_RESP_NO_XFER;
    ds->rcv->flags |= VREL_DS_SINK_F_SKIPPED;
    return true;
}

/* What to open: the expected size, whether to resume, and this session's share. */
struct WritePlan {
    uint64_t expected = 0;      // bytes the storage will hold (the at-rest record included)
    uint32_t want_resume = 0;   // 1: open at the storage's resume point
    bool ranged = false;        // only |range| of the file is written here
    uint64_t range[2] = {0, 0}; // first byte and length
};

/*
 * Plans the write of a file item: resume, and the chunk share of a file split between the
 * sessions of a multi-session transfer. Returns false when this session has no part in it
 * (answered NO_XFER).
 */
bool plan_write(vrel_ds_session_t *s, datasess_t *ds, const char *path, WritePlan *p) {
    const vrel_session_def_t *def = s->sess.def;
    const vrel_ds_file_attr_t *a = &ds->req.attr;
    vrel_ds_rcv_t *r = ds->rcv;
    const uint32_t bs = s->sess.block_size;
    p->expected = a->size;
    if (a->size > 0) {
        p->want_resume =
            (def->resume >= 1 && def->resume <= 4 && (def->overwrite & VREL_OVERWRITE_DIFFER)) ? 1
                                                                                               : 0;
        if ((s->sess.server || keeps_encrypted(ds)) && a->ear_stored_len > 0)
            p->expected += a->ear_stored_len;
    }
    r->expected_size = p->expected;
    r->blk_count = ceil_div(a->size, bs) + (s->sess.csum_mode != 0 ? 1 : 0);
    const uint32_t n = def->cluster_num_nodes;
    bool split =
        n >= 2 && def->ms_threshold > 0 && p->expected >= static_cast<uint64_t>(def->ms_threshold);
    const uint32_t hash = vrel_ds_sink_path_hash(path);
    if (keeps_encrypted(ds)) {
        if (p->want_resume && zv_dbg_level() >= 2)
            zv_dbg("Encrypting file, resume not supported");
        p->want_resume = 0;
        if (split) {
            // An encrypted file goes whole to the one session its path hashes to.
            if (zv_dbg_level() >= 2)
                zv_dbg("Encrypting file, parallel transfer not supported");
            split = false;
            if (hash % n != def->cluster_node_id) {
                ds->rsp.result = VREL_DATASESS_RESP_NO_XFER;
                return false;
            }
        }
    }
    r->part_count = 0;
    if (!split)
        return true;
    uint32_t chunk = 0, block = 0;
    (void)pvcl_get_io_configuration(s->storage_pvcl, &chunk, &block);
    const uint64_t y = chunk != 0 ? chunk : bs;
    const uint64_t m = ceil_div(a->size, y);
    uint64_t first = 0, number = 0;
    vrel_ds_sink_chunk_share(m, n, def->cluster_node_id, hash % n, &first, &number);
    if (number == 0) {
        ds->rsp.result = VREL_DATASESS_RESP_NO_XFER;
        return false;
    }
    if (m > 1) {
        uint64_t start = y * first;
        uint64_t len = y * number;
        if (start + len >= a->size) {
            len = a->size - start;
            r->part_last = 1;
        }
        r->part_first = start / bs + 1;
        r->part_count = ceil_div(len, bs);
        r->flags |= VREL_DS_SINK_F_PARALLEL;
        p->range[0] = start;
        p->range[1] = len;
        p->ranged = true;
    }
    return true;
}

/*
 * An item of a session that discards what it receives: nothing is looked at, made or opened in
 * the storage. A file with data is received whole into the disk ring, which writes none of it;
 * a folder and an empty file are answered without a transfer.
 */
int discard_decided(vrel_ds_session_t *s, datasess_t *ds, bool is_dir) {
    vrel_ds_rcv_t *r = ds->rcv;
    r->flags |= VREL_DS_SINK_F_UNTOUCHED;
    const uint64_t size = ds->req.attr.size;
    if (is_dir || size == 0) {
        ds->rsp.result = VREL_DATASESS_RESP_NO_XFER;
        return SINK_PREP_DECIDED;
    }
    r->expected_size = size;
    r->blk_count = ceil_div(size, s->sess.block_size) + (s->sess.csum_mode != 0 ? 1 : 0);
    r->blks_held = 0;
    r->blk_next = 1;
    r->blk_last = r->blk_count;
    r->blks_left = r->blk_count;
    r->write_offset = 0;
    ds->rsp.result = VREL_DATASESS_RESP_NEED_XFER;
    return SINK_PREP_DECIDED;
}

/*
 * Starts the background open. The item waits in SINK_OPEN_ASYNC_Q before the call, since
 * the completion may run before it returns; a refused open takes it out again.
 */
int open_for_write(vrel_ds_session_t *s, datasess_t *ds, const char *path, const WritePlan &p,
                   const pvcl_file_times_t *tp) {
    vrel_ds_sink_ctx_t *c = s->sess.sink_ctx;
    ds->vio.token = ds;
    {
        zv::mutex_guard g(&c->q_mutex);
        (void)queue_add_data(c->que[SINK_OPEN_ASYNC_Q].q, ds, &ds->qlink);
    }
    uint64_t range[2] = {p.range[0], p.range[1]};
    int rc = pvcl_vio_openwrite(s->storage_pvcl, &ds->vio, path, p.expected, p.want_resume, tp,
                                p.ranged ? range : nullptr);
    if (rc == 0 || rc == EINPROGRESS)
        return SINK_PREP_PENDING;
    storage_gone(s, rc);
    {
        zv::mutex_guard g(&c->q_mutex);
        if (queue_member(c->que[SINK_OPEN_ASYNC_Q].q, &ds->qlink))
            (void)queue_rem_elem(c->que[SINK_OPEN_ASYNC_Q].q, &ds->qlink);
    }
    memset(&ds->vio, 0, sizeof(ds->vio));
    if (rc == ENFILE || rc == EMFILE) {
        if (zv_dbg_level() >= 2)
            zv_dbg("PVCL returned ENFILE. Setting fd_max");
        return SINK_PREP_FD_LIMIT;
    }
    ds->rcv->file_errno = rc;
    (void)refused_outside(s, ds, rc);
    return decided(ds);
}

} // namespace

extern "C" {

uint32_t vrel_ds_sink_path_hash(const char *path) {
    uint32_t h = 0xdf11d02bu;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path);
         p != nullptr && *p != '\0'; p++)
        h = (h ^ (static_cast<uint32_t>(*p) * 0xd2064bbbu)) * 0xe42db663u;
    return h;
}

void vrel_ds_sink_chunk_share(uint64_t chunks, uint32_t count, uint32_t index, uint32_t k,
                              uint64_t *first, uint64_t *number) {
    if (count == 0) {
        *first = 0;
        *number = chunks;
        return;
    }
    uint64_t n = count;
    uint64_t r = (static_cast<uint64_t>(index) + n - (k % n)) % n;
    uint64_t per = chunks / n;
    uint64_t rem = chunks % n;
    uint64_t x = 0;
    uint64_t mine = per;
    if (rem >= n - r) {
        mine = per + 1;
        x = rem - (n - r);
    }
    *first = r * per + x;
    *number = mine;
}

int sink_pvcl_prepare(vrel_ds_session_t *s, datasess_t *ds) {
    vrel_session_def_t *def = s->sess.def;
    vrel_ds_rcv_t *r = vrel_ds_rcv_attach(ds);
    if (r == nullptr)
        return decided(ds);
    ds->t_recv[SINK_T_ADMITTED] = time(nullptr);
    const char *path = target_of(ds);
    if (vrel_ds_validate_local_file(s, path, 1) != 0) {
        vrel_ds_sink_seterr(ds, EACCES, VREL_ERR_FILE_EACCES, VREL_DATASESS_RESP_ERROR_EACCES);
        return decided(ds);
    }
    const bool deny = s->sess.overwrite_cap != 0;
    const bool mkdirs = create_dirs(def);
    const UserOpts o = user_opts();
    r->file_errno = 0;
    ds->err = 0;
    ds->rsp.result = 0;
    if (item_refused(ds, path))
        return decided(ds);
    const bool is_dir = (ds->req.attr.item_flags & VREL_DS_ITEM_DIR) != 0;
    if (discarding(s))
        return discard_decided(s, ds, is_dir);
    // Nothing through a link out of the root (a client's destination folder), whoever made it:
    // the instance acts beneath it by descriptor, and the target is looked at before.
    const int kind = is_dir ? VREL_DS_TARGET_DIR : VREL_DS_TARGET_FILE;
    const int crc = confine_storage(s);
    if (crc == EDOCROOT || crc == ELOOP || vrel_ds_receiver_target_admit(s, path, kind) != 0) {
        sink_refuse_outside(s, ds);
        return decided(ds);
    }
    if (crc != 0) {
        vrel_ds_sink_seterr(ds, crc, map_dir_err(crc), 0);
        (void)_sink_seterr_result(ds, crc);
        return decided(ds);
    }

    Target t;
    t.look = look_needed(def->overwrite, def->resume, deny, o);
    if (look_at_target(s, ds, path, mkdirs, &t))
        return decided(ds);
    // A target nobody looked at may well exist: it is not taken for one this transfer made.
    if (t.look == LOOK_NONE)
        r->flags |= VREL_DS_SINK_F_UNSEEN;
    else if (!t.existed)
        r->flags |= VREL_DS_SINK_F_NEW;

    pvcl_file_times_t times;
    const pvcl_file_times_t *tp = times_for(s, ds, &times, o);
    if (is_dir)
        return make_dir_item(s, ds, path, mkdirs, tp);
    if (mkdirs && !s->stdio_mode && !t.existed && !make_parents(s, ds, path))
        return decided(ds);
    if (t.existed && overwrite_skips(s, ds, path, t))
        return SINK_PREP_DECIDED;
    if (deny && t.existed) {
        zv_log("Receiver: %s, overwrite not allowed", path);
        vrel_ds_sink_seterr(ds, EACCES, VREL_ERR_FILE_EACCES, VREL_DATASESS_RESP_ERROR_OTHER);
        return SINK_PREP_DECIDED;
    }
    log_times("openwrite", tp, def->time_policy);

    WritePlan plan;
    if (!plan_write(s, ds, path, &plan))
        return SINK_PREP_DECIDED;
    return open_for_write(s, ds, path, plan, tp);
}

} // extern "C"

namespace {

/*
 * Records what a completed open settles of |ds| and says where it goes next: true when the start
 * validator is to hear of it (it was then taken out of every queue), false when it went on to
 * SINK_ATTRPREP_Q (or was cancelled meanwhile).
 */
bool settle_open(datasess_t *ds, int err, const char *message, int64_t low) {
    if (ds == nullptr) {
        zv_err("open async completion called with NULL ds");
        return false;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("%s() ds_id %d", "_sink_open_async_complete", static_cast<int>(ds->ds_id));
    vrel_ds_session_t *s = ds->session;
    vrel_ds_sink_ctx_t *c = s != nullptr ? s->sess.sink_ctx : nullptr;
    if (c == nullptr)
        return false;
    vrel_ds_rcv_t *r = ds->rcv;
    uint32_t bs = s->sess.block_size;
    bool split = (r->flags & VREL_DS_SINK_F_PARALLEL) != 0;
    if (low < 0 || (!split && bs != 0 && low % bs != 0))
        low = 0;
    zv::mutex_guard dg(&s->ds_mutex);
    zv::mutex_guard qg(&c->q_mutex);
    if (!queue_member(c->que[SINK_OPEN_ASYNC_Q].q, &ds->qlink)) {
        if (zv_dbg_level() >= 2)
            zv_dbg("Async completion received for cancelled ds %d", static_cast<int>(ds->ds_id));
        return false;
    }
    if (err == 0)
        r->flags |= VREL_DS_SINK_F_OPENED; // made (or opened) by this transfer from here on
    else
        memset(&ds->vio, 0, sizeof(ds->vio)); // a failed open leaves no handle: the layer frees it
    if (r->flags & VREL_DS_SINK_F_PEER_ERROR) {
        // The peer gave the item up while it opened: it is answered with the peer's error,
        // and its storage handle is closed with it.
    } else if (err == 0) {
        uint32_t chunk = ds->vio.chunk_size;
        if (ds->chunker == nullptr && chunk != 0)
            ds->chunker = f3_chunker_create(&ds->vio, bs, chunk);
        uint64_t h = bs != 0 ? static_cast<uint64_t>(low) / bs : 0;
        if (split) {
            uint64_t last = r->part_first + r->part_count - 1;
            uint64_t held = h + ((bs != 0 && low % bs != 0) ? 1 : 0);
            if (held >= last) {
                ds->rsp.result = VREL_DATASESS_RESP_NO_XFER;
            } else {
                r->blks_held = h;
                r->blk_next = h + 1;
                r->blk_last = last;
                r->blks_left = last - h;
                ds->rsp.result = VREL_DATASESS_RESP_NEED_XFER;
            }
        } else {
            if (h >= r->blk_count && r->blk_count > 0) {
                zv_log("ds->md.bi.blks_rcvd=%llu < ds->md.bi.blk_count=%llu low_contig=%llu",
                       static_cast<unsigned long long>(h),
                       static_cast<unsigned long long>(r->blk_count),
                       static_cast<unsigned long long>(low));
                h = r->blk_count;
            }
            r->blks_held = h;
            r->blk_next = h + 1;
            r->blk_last = r->blk_count;
            r->blks_left = r->blk_count - h;
            ds->rsp.result = (r->blks_left == 0 && r->blk_count > 0) ? VREL_DATASESS_RESP_NO_XFER
                                                                     : VREL_DATASESS_RESP_NEED_XFER;
        }
        r->write_offset = static_cast<uint64_t>(bs) * r->blks_held;
        if (ds->chunker != nullptr && chunk != 0) {
            uint64_t ci = static_cast<uint64_t>(low) / chunk;
            ds->chunker->chunk_count = ci;
            ds->chunker->position = ci * (chunk / (bs != 0 ? bs : 1));
        }
    } else {
        zv_err("%s async open return desc \"%s\", errno:%d, err desc:%s", target_of(ds),
               message != nullptr ? message : "", err, strerror(err));
        r->file_errno = err;
        __atomic_store_n(&c->fd_limit, 0u, __ATOMIC_RELEASE);
        if (zv_dbg_level() >= 2)
            zv_dbg("Received PVCL notification of file open fail. Resetting fd_max.");
        if (err == EACCES) {
            ds->err = VREL_ERR_FILE_EACCES;
            ds->rsp.result = VREL_DATASESS_RESP_ERROR_EACCES;
        } else if (err == EEXIST) {
            ds->err = VREL_ERR_FILE_EEXIST;
            ds->rsp.result = VREL_DATASESS_RESP_ERROR_EEXIST;
        } else if (refused_outside(s, ds, err)) {
            // a link on the way leads out of the root
        } else {
            ds->err = VREL_ERR_FILE_OTHER;
            ds->rsp.result = VREL_DATASESS_RESP_ERROR_OTHER;
        }
    }
    // An open that completes later is judged by the start validator like one decided at
    // admission (stage_admit): a refusal fails the item before anything is written to it.
    const vrel_ds_sink_hooks_t *h = hooks();
    if (err == 0 && !(r->flags & VREL_DS_SINK_F_PEER_ERROR) && ds->err == 0 && validation_on(s) &&
        !(ds->kind & 2) && h->validate != nullptr) {
        (void)queue_rem_elem(c->que[SINK_OPEN_ASYNC_Q].q, &ds->qlink);
        return true;
    }
    (void)vrel_ds_queue_move(&ds->qlink, c->que[SINK_ATTRPREP_Q].q);
    vrel_ds_task_wake(s);
    return false;
}

} // namespace

namespace zv_sink {

void _sink_open_async_complete(datasess_t *ds, int err, const char *message, int64_t low) {
    if (!settle_open(ds, err, message, low))
        return;
    // Outside the loop's locks: the validator may answer at once, and its hand-back
    // (sink_moveto_attrprep, sink_cancel_new_ds) takes them.
    if (hooks()->validate(ds, VREL_DS_VALIDATE_START) != 0)
        sink_moveto_attrprep(ds);
}

} // namespace zv_sink

extern "C" {

int sink_pvcl_startwrite(vrel_ds_session_t *s, datasess_t *ds) {
    vrel_ds_rcv_t *r = ds->rcv;
    uint32_t bs = s->sess.block_size;
    uint64_t off = static_cast<uint64_t>(bs) * (r->blk_next > 0 ? r->blk_next - 1 : 0);
    // A discarding session opened nothing: its blocks go to the disk ring, which writes none.
    int rc = discarding(s) ? 0 : pvcl_vio_startwrite(s->storage_pvcl, &ds->vio, off);
    if (rc != 0) {
        zv_err("Failed to set up file write from offset: file_name '%s' size %llu offset %llu "
               "errno %d",
               target_of(ds), static_cast<unsigned long long>(ds->req.attr.size),
               static_cast<unsigned long long>(off), rc);
        vrel_ds_sink_seterr(ds, rc, VREL_ERR_FILE_OTHER, VREL_DATASESS_RESP_ERROR_OTHER);
        return -1;
    }
    r->flags |= VREL_DS_SINK_F_STARTED;
    if (ds->req.attr.size > 0) {
        // The resume context's arithmetic carries the storage path's resume point.
        if (ds->meta_ctx == nullptr)
            ds->meta_ctx = meta_ctx_new();
        if (ds->meta_ctx == nullptr) {
            vrel_ds_sink_seterr(ds, ENOMEM, VREL_ERR_SYS_NORESOURCE,
                                VREL_DATASESS_RESP_ERROR_OTHER);
            return -1;
        }
        meta_ctx_t *m = ds->meta_ctx;
        m->block_size = bs;
        m->blk_count = r->blk_count;
        m->blks_held = r->blks_held;
        m->blks_left = r->blks_left;
        m->blk_first = r->blk_next;
        m->blk_last = r->blk_last;
        m->disk_size = r->write_offset;
        m->wr_zevx.contbytes = r->write_offset;
        m->flags |= META_F_MULTISESSION; // storage keeps its own resume state: no record
        return _sink_set_block_range(s, ds);
    }
    vrel_xfer_t *x = ds->xfer;
    x->ds = ds;
    x->session = &s->sess;
    __atomic_store_n(&r->await_flush, 1u, __ATOMIC_RELEASE);
    if (ds->vio.put != nullptr)
        (void)ds->vio.put(&ds->vio, nullptr);
    return 0;
}

} // extern "C"

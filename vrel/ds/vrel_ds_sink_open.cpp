/*
 * vrel_ds_sink_open.cpp - the receiver's target decision on the local file
 * system (see the header).
 */
#include "vrel_ds_sink_open.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "vrel_conf.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_inprog.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_sink_done.h"
#include "vrel_ds_sink_place.h"
#include "vrel_ds_sink_util.h"
#include "vrel_error.h"
#include "vrel_meta.h"
#include "zv_dir.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"

using namespace zv_sink;

namespace {

/* The decision of _sink_file_meta_compare (see the header). */
int decide(vrel_ds_session_t *session, datasess_t *ds);

/* Peer modes lose set-user-id, set-group-id and sticky: only permission bits travel. */
constexpr uint32_t PEER_MODE_MASK = 0777;

enum SrcType { SRC_FILE, SRC_DIR, SRC_LINK, SRC_OTHER };

SrcType src_type(const datasess_t *ds) {
    uint8_t f = ds->req.attr.item_flags;
    if (f & VREL_DS_ITEM_LINK)
        return SRC_LINK;
    if (f & VREL_DS_ITEM_DIR)
        return SRC_DIR;
    if (f & VREL_DS_ITEM_FILE)
        return SRC_FILE;
    switch (ds->req.attr.mode & S_IFMT) {
    case S_IFREG:
        return SRC_FILE;
    case S_IFDIR:
        return SRC_DIR;
    case S_IFLNK:
        return SRC_LINK;
    default:
        return SRC_OTHER;
    }
}

bool create_dirs(const vrel_session_def_t *def) {
    return def->keepalive || (def->srcbase != nullptr && def->srcbase[0] != '\0') ||
           def->pair_list != 0;
}

uint64_t src_size(const datasess_t *ds) {
    return ds->req.attr.size;
}

/* An empty source, or a range starting at or beyond its size. */
bool nothing_to_send(const datasess_t *ds) {
    const vrel_ds_rcv_t *r = ds->rcv;
    return src_size(ds) == 0 ||
           ((r->flags & VREL_DS_SINK_F_RANGED) && r->range_first >= src_size(ds));
}

void set_result(datasess_t *ds, uint32_t result) {
    ds->rsp.result = result;
}

int map_dir_err(int err) {
    switch (err) {
    case ENOENT:
        return VREL_ERR_FILE_STAT_FAILED;
    case EACCES:
        return VREL_ERR_FILE_EACCES;
    case ENOTDIR:
        return VREL_ERR_FILE_EEXIST;
    case EMFILE:
        return VREL_ERR_SYS_NORESOURCE;
    default:
        return VREL_ERR_DIR_OPEN_FAILED;
    }
}

int map_open_err(int err) {
    switch (err) {
    case ENAMETOOLONG:
        return VREL_ERR_FILENAME_TOO_BIG;
    case ENOENT:
        return VREL_ERR_FILE_STAT_FAILED;
    case EACCES:
        return VREL_ERR_FILE_EACCES;
    case EEXIST:
    case ENOTDIR:
        return VREL_ERR_FILE_EEXIST;
    case EMFILE:
        return VREL_ERR_SYS_NORESOURCE;
    default:
        return VREL_ERR_FILE_OPEN_FAILED;
    }
}

bool no_descriptors(int err) {
    return err == ENFILE || err == EMFILE;
}

/*
 * Opens |leaf| in the folder open on |dir| read-write into |f|, never through a link in |leaf|:
 * |create| makes it, and with |fresh| only a file that is not there yet (O_EXCL).
 */
int open_rw(int dir, const char *leaf, zv_file_t *f, bool create, bool fresh, mode_t mode) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    if (create)
        flags |= O_CREAT | (fresh ? O_EXCL : 0);
    int fd = openat(dir, leaf, flags, mode);
    if (fd < 0)
        return errno;
    f->fd = fd;
    return 0;
}

void close_file(zv_file_t *f) {
    if (f != nullptr && zv_file_valid(f))
        (void)zv_file_close(f);
}

/* The receiver's root as its refusals name it to the user. */
const char *outside_name(const vrel_ds_session_t *s) {
    return s->sess.server ? "the docroot" : "the destination folder";
}

/* The receiver's root of the session, once its first local item opened it; else NULL. */
vrel_ds_sink_root_t *root_of(const vrel_ds_session_t *s) {
    return s->sess.sink_ctx != nullptr ? s->sess.sink_ctx->root : nullptr;
}

/* The folder the item's target lies in, and its name there (vrel_ds_sink_place.h). */
int at_fd(const datasess_t *ds) {
    return vrel_ds_place_fd(&ds->rcv->at);
}

const char *at_leaf(const datasess_t *ds) {
    return ds->rcv->at.leaf;
}

/* Looks at |leaf| in the folder open on |dir| without following a link: 0 or the errno. */
int look_at(int dir, const char *leaf, struct stat *st) {
    return fstatat(dir, leaf, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

/* Whether |leaf| has a form the receiver gives its in-progress files: a hidden name, or a name
 * ending in the definition's partial-file suffix. */
bool inprog_form(const vrel_session_def_t *def, const char *leaf) {
    if (meta_is_hidden_name(leaf))
        return true;
    const size_t n = strlen(leaf);
    const size_t k = def->partial_suffix != nullptr ? def->partial_suffix_len : 0;
    return k > 0 && n > k && strcmp(leaf + n - k, def->partial_suffix) == 0;
}

int same_target(void *data, void *ds, void *path) {
    auto *other = static_cast<datasess_t *>(data);
    return other != ds && strcmp(target_of(other), static_cast<const char *>(path)) == 0;
}

/* An item other than |ds| writes to the in-progress file |st| (a struct stat) describes: the
 * identity its decision took (only the decisions, on this thread, set it). */
int writes_file(void *data, void *ds, void *st) {
    auto *other = static_cast<datasess_t *>(data);
    const auto *file = static_cast<const struct stat *>(st);
    const meta_ctx_t *c = other->meta_ctx;
    return other != ds && c != nullptr && c->ident.known && c->ident.leaf[0] != '\0' &&
           c->ident.dev == static_cast<uint64_t>(file->st_dev) &&
           c->ident.ino == static_cast<uint64_t>(file->st_ino);
}

/* Whether an item of the session other than |ds|, from its request to its end, matches |match|
 * (a queue search function, given |ds| and |arg|). */
bool in_session(vrel_ds_session_t *s, datasess_t *ds, queue_match_fn match, void *arg) {
    vrel_ds_sink_ctx_t *c = s->sess.sink_ctx;
    if (c == nullptr)
        return false;
    zv::mutex_guard g(&c->q_mutex);
    for (int id = SINK_NEW_Q; id < SINK_QUEUES; id++)
        if (Q(c, id) != nullptr && queue_search_data(Q(c, id), match, ds, arg) != nullptr)
            return true;
    return false;
}

/* Whether an item of the session other than |ds|, from its request to its end, has |path| for
 * its target: that name is the item's, never another's in-progress file. */
bool claimed_in_session(vrel_ds_session_t *s, datasess_t *ds, const char *path) {
    return in_session(s, ds, same_target, const_cast<char *>(path));
}

/* Closes and removes the resume record of the item. */
void drop_record(datasess_t *ds) {
    if (ds->meta_ctx != nullptr)
        meta_rm_zevx(ds->meta_ctx);
}

/* Fills the item's source metadata and binds the resume context to it. */
void fill_src(vrel_ds_session_t *s, datasess_t *ds) {
    vrel_ds_rcv_t *r = ds->rcv;
    const vrel_ds_file_attr_t *a = &ds->req.attr;
    meta_src_mdata_t *m = &r->src_md;
    m->size = a->size;
    m->mtime = a->mtime;
    m->atime = a->atime;
    m->ctime = a->ctime;
    m->ear_len = static_cast<uint16_t>(a->ear_stored_len);
    m->csum_a = a->csum_a;
    m->csum_b = a->csum_b;
    memcpy(m->csum, a->resume_csum, META_CSUM_LEN);
    meta_set_params(ds->meta_ctx, s->sess.def->resume, s->sess.block_size);
    meta_set_src_mdata(ds->meta_ctx, m);
}

/* Binds the resume context to the target (its place, names, descriptors, range, in-progress
 * use). */
int bind_target(datasess_t *ds, uint32_t mode) {
    vrel_ds_rcv_t *r = ds->rcv;
    bool enc = keeps_encrypted(ds);
    const vrel_ds_file_attr_t *a = &ds->req.attr;
    uint64_t end = r->range_last;
    const vrel_ds_place_t *data = data_place(ds);
    if (meta_set_sink_at(ds->meta_ctx, at_fd(ds), vrel_ds_place_fd(data), data->leaf) != 0)
        return -1;
    // A sender that encrypts now takes the key of a partial file from the response; one that
    // sends a file stored encrypted has its own key, which a partial file must share.
    if (r->ear_state == VREL_DS_SINK_EAR_STORED)
        ds->meta_ctx->flags |= META_F_KEY_HANDBACK;
    else
        ds->meta_ctx->flags &= ~META_F_KEY_HANDBACK;
    return meta_set_sink_mdata(ds->meta_ctx, target_of(ds), ds->file[0], ds->file[1], mode,
                               enc ? 1 : 0, enc ? a->ear_stored : nullptr,
                               enc ? a->ear_stored_len : 0,
                               (r->flags & VREL_DS_SINK_F_RANGED) ? 1 : 0, r->range_first, end,
                               (r->flags & VREL_DS_SINK_F_INPROGRESS) ? 1 : 0);
}

/*
 * Another item writes this target now, in this process or another: it holds the target in the
 * session, its resume record locked, or an in-progress file of the target under its writer's
 * lock. This one neither reads the record nor touches the file it names: it waits for that item,
 * or fails with EBUSY (the loop decides, vrel_ds_sink_intake.h), answered as a target that
 * exists (71 on both ends).
 */
int busy_target(datasess_t *ds) {
    zv_log("Receiver: %s is being written by another transfer", target_of(ds));
    flag_set(ds, VREL_DS_SINK_F_INPROG_BUSY);
    close_file(ds->file[0]);
    vrel_ds_sink_seterr(ds, EBUSY, VREL_ERR_FILE_EEXIST, VREL_DATASESS_RESP_ERROR_EEXIST);
    snprintf(ds->err_text, sizeof(ds->err_text),
             "Destination: the target is being written by another transfer");
    return -1;
}

/* The record written for a file sent whole without a comparison (version 3, nothing held).
 * Returns 0; -1 when another item holds the record (busy_target). */
int fresh_record(vrel_ds_session_t *s, datasess_t *ds) {
    meta_ctx_t *c = ds->meta_ctx;
    const meta_src_mdata_t *m = &ds->rcv->src_md;
    meta_zevx_t *w = &c->wr_zevx;
    memset(w, 0, sizeof(*w));
    w->version = META_ZEVX_VERSION;
    w->size = m->size;
    w->mtime = static_cast<uint32_t>(m->mtime);
    w->csum_a = m->csum_a;
    w->csum_b = m->csum_b;
    memcpy(w->csum, m->csum, META_CSUM_LEN);
    meta_calc_blocks(c, s->sess.csum_mode != 0);
    bool split = s->sess.def->cluster_num_nodes > 1;
    if (s->sess.def->resume != policy_none && !split) {
        if (meta_open_zevx(c) == 0 && !zv_file_valid(c->zevx_fd)) {
            if (c->flags & META_F_BUSY)
                return busy_target(ds);
            if (zv_dbg_level() >= 2)
                zv_dbg("sink_prep_overwrite: Error opening zevx file %s (error=%d)", c->zevx_path,
                       errno);
        }
    }
    return 0;
}

/* Data of the item goes beside its target (an in-progress file) unless it is a byte range or
 * the share of a split file, written in place. */
bool writes_beside(const vrel_ds_session_t *s, const datasess_t *ds) {
    return !(ds->rcv->flags & VREL_DS_SINK_F_RANGED) && s->sess.def->cluster_num_nodes < 2;
}

/* The in-progress file's path for the log: the target's folder as the peer named it, and
 * |leaf|. */
void set_inprog_path(datasess_t *ds, const char *leaf) {
    vrel_ds_rcv_t *r = ds->rcv;
    const char *path = target_of(ds);
    const char *slash = strrchr(path, '/');
    const int dir = slash != nullptr ? static_cast<int>(slash - path) + 1 : 0;
    snprintf(r->inprog, sizeof(r->inprog), "%.*s%s", dir, path, leaf);
}

/* The mode a file made with |mode| has: the process's file-creation mask applied (read once a
 * session). */
uint32_t created_mode(vrel_ds_session_t *s, mode_t mode) {
    vrel_ds_sink_ctx_t *c = s->sess.sink_ctx;
    if (c != nullptr && !c->umask_read) {
        c->file_umask = static_cast<uint32_t>(zv_file_current_mask());
        c->umask_read = 1;
    }
    const uint32_t mask = c != nullptr ? c->file_umask : 022u;
    return static_cast<uint32_t>(mode) & 07777u & ~mask;
}

/*
 * Settles the file the item's data goes to, before its block range. A file the record vouches
 * for (meta_vouch: the record names it, and it is still that very file) is the one gone on
 * with, or started again from its first byte: beside the target, or the target itself where
 * the data was written in place. Otherwise data that goes beside the target goes to a file of
 * the item's own: the definition's partial-file name when nothing stands at it, else one of the
 * target's hidden names (vrel_ds_inprog_make), made with O_EXCL, or a leftover of the target
 * taken back there. Nothing else found at either name is written through, taken over or
 * removed; the target's other leftovers go (vrel_ds_inprog_sweep). A file of the target that
 * another writer holds, found at a name tried or by the sweep, makes the target busy
 * (busy_target): the item's own file goes again (the one a record vouches for stays, closed).
 * The target stays: an existing one is replaced only when the new file is complete
 * (sink_file_finish). The identity of the data file goes into the context, for the record and
 * for the end.
 */
int settle_data_file(vrel_ds_session_t *s, datasess_t *ds, mode_t mode) {
    vrel_ds_rcv_t *r = ds->rcv;
    meta_ctx_t *c = ds->meta_ctx;
    const int dir = at_fd(ds);
    int vouched = meta_take_vouched(c);
    bool in_place = vouched >= 0 && c->rd_ident.leaf[0] == '\0';
    if (in_place && c->blks_held == 0 && (r->flags & VREL_DS_SINK_F_INPROGRESS)) {
        // Nothing of the target is gone on with: it stays until the new file is whole.
        close(vouched);
        vouched = -1;
        in_place = false;
    }
    if (vouched >= 0 && !in_place && writes_beside(s, ds))
        r->flags |= VREL_DS_SINK_F_INPROGRESS; // the file beside the record names
    if (in_place || !(r->flags & VREL_DS_SINK_F_INPROGRESS)) {
        if (in_place) {
            // The bytes the record vouches for are in the target itself (an earlier run wrote a
            // range of it, or wrote it in place): it is finished where it is.
            close_file(ds->file[0]);
            ds->file[0]->fd = vouched;
            c->flags &= ~META_F_FRESH;
        } else if (vouched >= 0) {
            // A byte range is written in place: the file beside that a record named for a
            // whole transfer is this receiver's, and goes.
            if (meta_ident_at(dir, c->rd_ident.leaf, &c->rd_ident))
                (void)unlinkat(dir, c->rd_ident.leaf, 0);
            close(vouched);
        }
        r->flags &= ~VREL_DS_SINK_F_INPROGRESS;
        c->flags &= ~META_F_INPROGRESS;
        r->inprog[0] = '\0';
        if (zv_file_valid(ds->file[0]))
            (void)meta_set_ident(c, ds->file[0]->fd, "");
        return 0;
    }
    char leaf[META_NAME_MAX + 1] = "";
    int fd = vouched;
    int taken = 0;
    // The in-progress file is the owner's alone until it is put in place with the mode it was
    // made for: no other user opens it, or locks its record, meanwhile.
    r->final_mode = created_mode(s, mode);
    if (fd >= 0) {
        memcpy(leaf, c->rd_ident.leaf, strlen(c->rd_ident.leaf) + 1);
        // The file the record names is the item's in-progress file from now on, as one it made;
        // a transfer without the record that took it back as a leftover meanwhile writes it.
        if (vrel_ds_inprog_lock(fd) == EAGAIN) {
            close(fd);
            return busy_target(ds);
        }
        c->flags &= ~META_F_FRESH; // goes on after the bytes it holds, or is cut to 0
        (void)fchmod(fd, S_IRUSR | S_IWUSR);
        (void)vrel_ds_inprog_mark(fd, leaf, at_leaf(ds));
    } else {
        int rc = 0;
        bool hidden = r->inprog[0] == '\0';
        if (!hidden) {
            const char *named = leaf_of(r->inprog);
            fd = vrel_ds_inprog_take(dir, named, at_leaf(ds), S_IRUSR | S_IWUSR, &taken);
            rc = fd >= 0 ? 0 : errno;
            if (fd >= 0) {
                memcpy(leaf, named, strlen(named) + 1);
            } else if (rc == EBUSY) {
                return busy_target(ds);
            } else if (rc == EEXIST || rc == ELOOP) {
                zv_log("In-progress name %s is taken: the file is written under a name of its own",
                       r->inprog);
                hidden = true;
            }
        }
        if (hidden) {
            fd = vrel_ds_inprog_make(dir, at_leaf(ds), S_IRUSR | S_IWUSR, leaf, &taken);
            rc = fd >= 0 ? 0 : errno;
            if (rc == EBUSY)
                return busy_target(ds);
        }
        if (fd < 0) {
            if (no_descriptors(rc))
                zv_err("Too many open files while creating in progress file.");
            zv_err("Could not open in-progress file beside %s rc %d", target_of(ds), rc);
            close_file(ds->file[0]);
            uint32_t result =
                rc == EACCES ? VREL_DATASESS_RESP_ERROR_EACCES : VREL_DATASESS_RESP_ERROR_OTHER;
            vrel_ds_sink_seterr(ds, rc, map_open_err(rc), result);
            if (no_descriptors(rc))
                flag_set(ds, VREL_DS_SINK_F_FD_LIMIT);
            return -1;
        }
        // Made empty just now: nothing to cut, and with no resume policy no record to remove.
        if (!(r->flags & VREL_DS_SINK_F_EXISTED) && !taken)
            c->flags |= META_F_FRESH;
        else
            c->flags &= ~META_F_FRESH;
    }
    // What earlier transfers of this target left at its other in-progress names goes now.
    char partial[META_NAME_MAX + 1] = "";
    const vrel_session_def_t *def = s->sess.def;
    if (def->partial_suffix != nullptr && def->partial_suffix_len > 0 &&
        strlen(at_leaf(ds)) + def->partial_suffix_len <= META_NAME_MAX)
        snprintf(partial, sizeof(partial), "%s%s", at_leaf(ds), def->partial_suffix);
    // A writer of the target at another of its names - one of another process that made its
    // file in the same instant, under a name this one's make did not look at - is seen here:
    // this item makes way (its own file goes, unless it is the one the record vouches for).
    if (vrel_ds_inprog_sweep(dir, at_leaf(ds), partial[0] != '\0' ? partial : nullptr, leaf) < 0) {
        if (vouched >= 0)
            close(fd);
        else
            (void)vrel_ds_inprog_drop(dir, leaf, fd);
        return busy_target(ds);
    }
    set_inprog_path(ds, leaf);
    (void)meta_set_ident(c, fd, leaf);
    if (zv_dbg_level() >= 3)
        zv_dbg("create_in_progress_file: created inprogress file %s", r->inprog);
    if (zv_file_valid(ds->file[0])) {
        int cr = zv_file_close(ds->file[0]);
        if (cr != 0)
            zv_err("Cannot close file %s for partial swap, zv_errno %d", target_of(ds), cr);
    }
    if (!(r->flags & VREL_DS_SINK_F_NEW))
        r->flags |= VREL_DS_SINK_F_REPLACES;
    ds->file[0]->fd = fd;
    sink_parentdir_lmtime_set(ds);
    return 0;
}

/* An item answered NEED_XFER: its data file settled (settle_data_file), then the block range. */
int need_xfer(vrel_ds_session_t *s, datasess_t *ds, mode_t mode) {
    set_result(ds, VREL_DATASESS_RESP_NEED_XFER);
    if (settle_data_file(s, ds, mode) != 0)
        return -1;
    return _sink_set_block_range(s, ds);
}

/* A skip by the overwrite policy: answered NO_XFER, and marked skipped unless the policy
 * always overwrites. */
void skip(datasess_t *ds, uint8_t ow) {
    set_result(ds, VREL_DATASESS_RESP_NO_XFER);
    if (ow != VREL_OVERWRITE_ALWAYS)
        flag_set(ds, VREL_DS_SINK_F_SKIPPED);
}

/* The decision failed to open or make the item's file (|rc|): recorded with the engine code
 * |code|; -1 when descriptors ran out (the item waits), else 0. */
int open_failed(datasess_t *ds, int rc, int code) {
    const char *path = target_of(ds);
    if (no_descriptors(rc)) {
        zv_err("Could not open file %s, too many open files", path);
        vrel_ds_sink_seterr(ds, rc, code, VREL_DATASESS_RESP_ERROR_OTHER);
        flag_set(ds, VREL_DS_SINK_F_FD_LIMIT);
        return -1;
    }
    zv_err("Could not open file %s, errno %d, errstr %s", path, rc, strerror(rc));
    vrel_ds_sink_seterr(ds, rc, code, 0);
    (void)_sink_seterr_result(ds, rc);
    return 0;
}

/* Opens the existing target read-write: where its place is (the file a link the user had there
 * led to when the target was decided). 0 or -1/1. */
int open_existing(datasess_t *ds, int *out_rc) {
    const vrel_ds_place_t *data = data_place(ds);
    const int rc = open_rw(vrel_ds_place_fd(data), data->leaf, ds->file[0], false, false, 0);
    *out_rc = rc == 0 ? 0 : open_failed(ds, rc, VREL_ERR_FILE_OPEN_FAILED);
    return rc == 0 ? 0 : -1;
}

/* A comparison that could not read the target: never a skip, never an overwrite. */
int read_failed(datasess_t *ds, int err) {
    zv_err("sink_file_meta_compare: read failed, avoid overwriting file.");
    vrel_ds_sink_seterr(ds, err, VREL_ERR_SYS_NORESOURCE,
                        err == EACCES ? VREL_DATASESS_RESP_ERROR_EACCES
                                      : VREL_DATASESS_RESP_ERROR_OTHER);
    close_file(ds->file[0]);
    return -1;
}

int compare(vrel_ds_session_t *s, datasess_t *ds, int *err) {
    *err = 0;
    return meta_cmp_srcsink_mdata(s->storage_pvcl, ds->meta_ctx, s->sess.csum_mode != 0,
                                  zv_get_usefilecache(), err);
}

/*
 * A record that claims every byte: an earlier run wrote the whole file but
 * ended before it finished it (checked it, renamed it, removed the record).
 * The last data block (and the checksum block) travel again, so the file
 * ends as any other: its checksum compared, moved into place, the record
 * gone.
 */
void finish_claimed(vrel_ds_session_t *s, datasess_t *ds) {
    meta_ctx_t *c = ds->meta_ctx;
    const uint64_t b = c->block_size;
    const uint64_t size = ds->req.attr.size;
    if (b == 0 || size == 0)
        return;
    const uint64_t data_blocks = (size + b - 1) / b;
    c->wr_zevx.contbytes = (data_blocks - 1) * b;
    meta_calc_blocks(c, s->sess.csum_mode != 0);
    if (zv_dbg_level() >= 1)
        zv_dbg("Record of %s claims the whole file: finishing from block %llu", target_of(ds),
               static_cast<unsigned long long>(c->blk_first));
}

/* The link could not be read, removed or made (|rc|): failed with the code of the system's
 * error, whose text the item carries, on both ends. */
void link_failed(datasess_t *ds, int rc) {
    vrel_ds_sink_seterr(ds, rc, map_open_err(rc), 0);
    (void)_sink_seterr_result(ds, rc);
}

/*
 * Symbolic-link source (the link text came with the request): the link itself is made or
 * replaced in the target's folder, never what a link there leads to. A link that would replace
 * the name of a folder in which items of this session are still placed is refused: those items
 * act in the folder their decision resolved, and the name must not come to mean another one
 * under them (EBUSY, engine code 71, "Destination: ...").
 */
int link_source(vrel_ds_session_t *s, datasess_t *ds, bool existed, uint8_t ow) {
    vrel_ds_rcv_t *r = ds->rcv;
    const char *path = target_of(ds);
    const char *text = ds->req.attr.link_target;
    const int dir = at_fd(ds);
    uint32_t xopt = s->sess.def->xopt_flags;
    set_result(ds, VREL_DATASESS_RESP_NO_XFER);
    bool skipped = false;
    if (existed) {
        if (s->sess.overwrite_cap) {
            zv_log("Receiver: %s, overwrite not allowed", path);
            set_result(ds, VREL_DATASESS_RESP_ERROR_OTHER);
            ds->err = VREL_ERR_FILE_EACCES;
            r->file_errno = EACCES;
            return EACCES;
        }
        struct stat st;
        bool seen = look_at(dir, at_leaf(ds), &st) == 0;
        bool is_link = seen && S_ISLNK(st.st_mode);
        // A link's text is checked below: for the policy it always differs.
        overwrite_facts facts;
        facts.differs = 1;
        facts.target_newer =
            seen && static_cast<uint64_t>(st.st_mtime) >= ds->req.attr.mtime ? 1 : 0;
        if (overwrite_decide(ow, &facts) == OVERWRITE_SKIP) {
            zv_log("Receiver: skipping %s, overwrite_policy=%hd", path, static_cast<short>(ow));
            r->flags |= VREL_DS_SINK_F_SKIPPED | VREL_DS_SINK_F_UNTOUCHED;
            r->file_errno = 0;
            ds->err = 0;
            set_result(ds, VREL_DATASESS_RESP_ERROR_OTHER);
            return EINVAL;
        }
        if (is_link) {
            char cur[VREL_DS_LINK_MAX + 1];
            ssize_t n = readlinkat(dir, at_leaf(ds), cur, sizeof(cur) - 1);
            if (n < 0) {
                int rc = errno;
                link_failed(ds, rc);
                return rc;
            }
            cur[n] = '\0';
            if (strncmp(cur, text, sizeof(cur)) == 0) {
                r->flags |= VREL_DS_SINK_F_LINK_RIGHT;
                if (ow != VREL_OVERWRITE_ALWAYS)
                    r->flags |= VREL_DS_SINK_F_SKIPPED;
                skipped = true;
            }
        } else if (S_ISREG(st.st_mode) && (xopt & VREL_XOPT_LINK_FORCE)) {
            // a regular file may be replaced by the link
        } else if (xopt & VREL_XOPT_LINK_FORCE) {
            zv_log("Receiver: skipping %s, overwrite_policy=%hd, destination not file or symlink",
                   path, static_cast<short>(ow));
            vrel_ds_sink_seterr(ds, EPERM, VREL_ERR_INVALID_OBJECT_TYPE,
                                VREL_DATASESS_RESP_ERROR_OTHER);
            return EPERM;
        } else {
            zv_log("Receiver: skipping %s, force off, overwrite_policy=%hd, destination not "
                   "symlink",
                   path, static_cast<short>(ow));
            r->flags |= VREL_DS_SINK_F_UNTOUCHED;
            vrel_ds_sink_seterr(ds, EPERM, VREL_ERR_INVALID_OBJECT_TYPE,
                                VREL_DATASESS_RESP_ERROR_OTHER);
            return EPERM;
        }
    }
    if (skipped)
        return 0;
    vrel_ds_sink_root_t *root = root_of(s);
    if (vrel_ds_sink_root_busy(root, path)) {
        zv_err("Receiver: symbolic link %s refused: files of this session are still written "
               "below it",
               path);
        vrel_ds_sink_seterr(ds, EBUSY, VREL_ERR_FILE_EEXIST, VREL_DATASESS_RESP_ERROR_EEXIST);
        snprintf(ds->err_text, sizeof(ds->err_text),
                 "Destination: a symbolic link may not replace a folder files are still written "
                 "in");
        return EBUSY;
    }
    if (existed && unlinkat(dir, at_leaf(ds), 0) != 0) {
        int rc = errno;
        zv_err("Could not delete local file %s", path);
        link_failed(ds, rc);
        return rc;
    }
    // What the name led to changed: no folder kept open by it may be taken for it again.
    vrel_ds_sink_root_forget(root, path);
    if (symlinkat(text, dir, at_leaf(ds)) != 0) {
        int rc = errno;
        zv_err("cannot create symlink %s -> %s, errno %d", path, text, rc);
        link_failed(ds, rc);
        return 0;
    }
    zv_log("symlink %s created, points to %s", path, text);
    set_result(ds, VREL_DATASESS_RESP_NO_XFER);
    r->flags |= VREL_DS_SINK_F_LINK_MADE;
    return 0;
}

int dir_source(vrel_ds_session_t *s, datasess_t *ds, bool existed) {
    const char *path = target_of(ds);
    if (existed) {
        if (zv_dbg_level() >= 3)
            zv_dbg("sink_file_meta_compare: dir exists");
        set_result(ds, VREL_DATASESS_RESP_NO_XFER);
        return 0;
    }
    if (zv_dbg_level() >= 3)
        zv_dbg("sink_file_meta_compare: mkdir");
    mode_t mode = zv_get_dirmode(static_cast<uint16_t>(ds->req.attr.mode & PEER_MODE_MASK));
    int rc = mkdirat(at_fd(ds), at_leaf(ds), mode) == 0 ? 0 : errno;
    if (rc == 0 || rc == EEXIST) {
        set_result(ds, VREL_DATASESS_RESP_NO_XFER);
        return 0;
    }
    zv_err("Could not creat directory %s, errno %d, errstr %s", path, rc, strerror(rc));
    // What the peer sends below it finds it missing: the refusal is named as their cause.
    vrel_ds_sink_root_refuse(root_of(s), path, rc);
    vrel_ds_sink_seterr(ds, rc, map_dir_err(rc), 0);
    (void)_sink_seterr_result(ds, rc);
    return 0;
}

/*
 * Whether the existing target differs from the source, for the overwrite policy. An empty
 * source differs unless the target is empty too and a resume policy is set; any other is
 * compared through a resume context (|*compared| set). Returns false when the item was
 * decided on the way, with the caller's return value in |*ret|.
 */
bool target_differs(vrel_ds_session_t *s, datasess_t *ds, int *differs, bool *compared, int *ret) {
    if (nothing_to_send(ds)) {
        struct stat t;
        const vrel_ds_place_t *data = data_place(ds);
        *differs = !(look_at(vrel_ds_place_fd(data), data->leaf, &t) == 0 && t.st_size == 0 &&
                     s->sess.def->resume != policy_none);
        return true;
    }
    int orc = 0;
    if (open_existing(ds, &orc) != 0) {
        *ret = orc;
        return false;
    }
    fill_src(s, ds);
    int err = 0;
    int cmp = compare(s, ds, &err);
    *compared = true;
    if (cmp == META_CMP_BUSY) {
        *ret = busy_target(ds);
        return false;
    }
    if (cmp == META_CMP_READ_FAILED) {
        *ret = read_failed(ds, err);
        return false;
    }
    *differs = 1;
    if (cmp == META_CMP_NOT_NEEDED) {
        close_file(ds->file[0]);
        drop_record(ds);
        *differs = 0;
    }
    return true;
}

/* Regular-file source whose target exists. */
int file_existing(vrel_ds_session_t *s, datasess_t *ds, uint8_t ow, mode_t mode) {
    vrel_ds_rcv_t *r = ds->rcv;
    vrel_session_def_t *def = s->sess.def;
    const char *path = target_of(ds);
    bool deny = s->sess.overwrite_cap != 0;
    if (bind_target(ds, mode) != 0) {
        vrel_ds_sink_seterr(ds, ENAMETOOLONG, VREL_ERR_FILENAME_TOO_BIG,
                            VREL_DATASESS_RESP_ERROR_OTHER);
        return -1;
    }
    struct stat zst;
    int zrc = look_at(at_fd(ds), leaf_of(ds->meta_ctx->zevx_path), &zst);
    if (zrc != 0 && zrc != ENOENT && zrc != ESRCH && zrc != ENAMETOOLONG) {
        vrel_ds_sink_seterr(ds, zrc, VREL_ERR_FILE_OTHER, 0);
        (void)_sink_seterr_result(ds, zrc);
        return 0;
    }
    int orc = 0;
    if (zrc == 0) {
        // A record beside the target: an earlier transfer left this file
        // partial. Completing it is allowed; rewriting it from its first
        // byte is an overwrite like any other.
        if (open_existing(ds, &orc) != 0)
            return orc;
        if (nothing_to_send(ds)) {
            if (deny || ow == VREL_OVERWRITE_NEVER) {
                close_file(ds->file[0]);
                skip(ds, ow);
                return 0;
            }
            set_result(ds, VREL_DATASESS_RESP_NO_XFER);
            zv_stat_t st;
            if ((zv_file_fstat(ds->file[0], &st) == 0 && st.size > 0) || def->resume == policy_none)
                (void)zv_file_truncate(ds->file[0], 0);
            if (ow != VREL_OVERWRITE_ALWAYS)
                flag_set(ds, VREL_DS_SINK_F_SKIPPED);
            close_file(ds->file[0]);
            return 0;
        }
        fill_src(s, ds);
        int err = 0;
        if (zv_dbg_level() >= 2)
            zv_dbg("open nonzerolen file, doing meta data check %d", 0);
        int cmp = compare(s, ds, &err);
        if (zv_dbg_level() >= 2)
            zv_dbg("open nonzerolen file, done meta data check %d", cmp);
        if (cmp == META_CMP_BUSY)
            return busy_target(ds);
        if (cmp == META_CMP_READ_FAILED)
            return read_failed(ds, err);
        if (cmp == META_CMP_NOT_NEEDED) {
            close_file(ds->file[0]);
            drop_record(ds);
            skip(ds, ow);
            return 0;
        }
        if (cmp == META_CMP_WHOLE && (deny || ow == VREL_OVERWRITE_NEVER)) {
            close_file(ds->file[0]);
            meta_close_zevx(ds->meta_ctx);
            if (deny) {
                if (zv_dbg_level() >= 3)
                    zv_dbg("sink_file_meta_compare: overwrite not allowed");
                vrel_ds_sink_seterr(ds, EACCES, VREL_ERR_FILE_EACCES,
                                    VREL_DATASESS_RESP_ERROR_EACCES);
            } else {
                zv_log("Receiver: skipping %s, overwrite_policy=%hd", path, static_cast<short>(ow));
                skip(ds, ow);
            }
            return 0;
        }
        if (cmp == META_CMP_PARTIAL && ds->meta_ctx->blks_left == 0)
            finish_claimed(s, ds);
        sink_parentdir_lmtime_set(ds);
        if (cmp == META_CMP_WHOLE && writes_beside(s, ds))
            r->flags |= VREL_DS_SINK_F_INPROGRESS; // the old file stays until the new one is whole
        return need_xfer(s, ds, mode);
    }

    // No record: the overwrite policy decides.
    bool compared = false;
    overwrite_facts facts;
    for (;;) {
        overwrite_step step = overwrite_decide(ow, &facts);
        if (step == OVERWRITE_CHECK_TIME) {
            struct stat st;
            const vrel_ds_place_t *data = data_place(ds);
            facts.target_newer = look_at(vrel_ds_place_fd(data), data->leaf, &st) == 0 &&
                                 static_cast<uint64_t>(st.st_mtime) >= ds->req.attr.mtime;
            continue;
        }
        if (step == OVERWRITE_COMPARE) {
            int ret = 0;
            if (!target_differs(s, ds, &facts.differs, &compared, &ret))
                return ret;
            continue;
        }
        if (step == OVERWRITE_SKIP) {
            close_file(ds->file[0]);
            skip(ds, ow);
            zv_log("Receiver: skipping %s, overwrite_policy=%hd", path, static_cast<short>(ow));
            return 0;
        }
        break;
    }
    if (deny) {
        close_file(ds->file[0]);
        if (ow == VREL_OVERWRITE_DIFFER) {
            drop_record(ds);
            sink_parentdir_lmtime_set(ds);
        }
        if (zv_dbg_level() >= 3)
            zv_dbg("sink_file_meta_compare: overwrite not allowed");
        vrel_ds_sink_seterr(ds, EACCES, VREL_ERR_FILE_EACCES, VREL_DATASESS_RESP_ERROR_EACCES);
        return 0;
    }
    if (def->save_before_overwrite) {
        char saved[VREL_DS_PATH_SIZE];
        close_file(ds->file[0]);
        int rc = append_unique_timestr(path, saved, sizeof(saved));
        if (rc == 0 && renameat(at_fd(ds), at_leaf(ds), at_fd(ds), leaf_of(saved)) != 0)
            rc = errno;
        if (rc != 0) {
            zv_err("Unable to save file %s to %s to prevent overwrite, error %d", path, saved, rc);
            vrel_ds_sink_seterr(ds, ENAMETOOLONG, VREL_ERR_FILENAME_TOO_BIG,
                                VREL_DATASESS_RESP_ERROR_OTHER);
            return 0;
        }
        zv_log("Saved file %s to %s to prevent overwrite", path, saved);
        drop_record(ds);
        r->flags &= ~(VREL_DS_SINK_F_EXISTED | VREL_DS_SINK_F_LINK);
        r->flags |= VREL_DS_SINK_F_NEW;
        vrel_ds_place_release(&r->via); // a link was saved as it is: the new file takes its name
        return 1;                       // continue as a new target
    }
    if (!zv_file_valid(ds->file[0]) && open_existing(ds, &orc) != 0)
        return orc;
    if (nothing_to_send(ds)) {
        zv_stat_t st;
        // The existing file is emptied in place: an empty new file has no data that could
        // be lost half-way.
        if (zv_file_fstat(ds->file[0], &st) == 0 && st.size > 0)
            (void)zv_file_truncate(ds->file[0], 0);
        close_file(ds->file[0]);
        set_result(ds, VREL_DATASESS_RESP_NO_XFER);
        if (ow != VREL_OVERWRITE_ALWAYS)
            flag_set(ds, VREL_DS_SINK_F_SKIPPED);
        return 0;
    }
    if (!compared) {
        fill_src(s, ds);
        if (fresh_record(s, ds) != 0)
            return -1;
    }
    sink_parentdir_lmtime_set(ds);
    if (writes_beside(s, ds) && ds->meta_ctx->blks_held == 0)
        r->flags |= VREL_DS_SINK_F_INPROGRESS; // the old file stays until the new one is whole
    return need_xfer(s, ds, mode);
}

/* file_new's answer when the target it was to make stood at its name by then (see appeared). */
constexpr int TARGET_APPEARED = 2;

/*
 * Regular-file source whose target is new. A file without data is made at
 * once (it is whole as it stands). One with data is written under its
 * in-progress name and takes the target's name only when it is whole
 * (sink_file_finish), so that nothing partial ever stands under it, also
 * after the process was killed: the next run finds the target missing and
 * the in-progress file beside it, resumed only by its record. A byte range
 * and the share of a split file are written in place (no in-progress name),
 * made only where nothing stands: TARGET_APPEARED when something does by then.
 */
int file_new(vrel_ds_session_t *s, datasess_t *ds, uint8_t ow, mode_t mode) {
    vrel_ds_rcv_t *r = ds->rcv;
    if (zv_dbg_level() >= 3)
        zv_dbg("sink_file_meta_compare: create sink");
    const bool beside = !nothing_to_send(ds) && writes_beside(s, ds);
    if (beside) {
        r->flags |= VREL_DS_SINK_F_INPROGRESS;
        ds->meta_ctx->flags |= META_F_NO_TARGET;
    } else {
        int rc = open_rw(at_fd(ds), at_leaf(ds), ds->file[0], true, true, mode);
        sink_parentdir_lmtime_set(ds);
        if (rc == EEXIST)
            return TARGET_APPEARED;
        if (rc != 0)
            return open_failed(ds, rc, map_open_err(rc));
        if (nothing_to_send(ds)) {
            set_result(ds, VREL_DATASESS_RESP_NO_XFER);
            close_file(ds->file[0]);
            return 0;
        }
        ds->meta_ctx->flags |= META_F_FRESH;
    }
    fill_src(s, ds);
    if (bind_target(ds, mode) != 0) {
        zv_err("%s: open err %d", "_sink_file_meta_compare", ENAMETOOLONG);
        vrel_ds_sink_seterr(ds, ENAMETOOLONG, VREL_ERR_FILENAME_TOO_BIG,
                            VREL_DATASESS_RESP_ERROR_OTHER);
        close_file(ds->file[0]);
        return -1;
    }
    int err = 0;
    if (zv_dbg_level() >= 2)
        zv_dbg("create nonzerolen file, doing meta data check %d", 0);
    int cmp = compare(s, ds, &err);
    if (zv_dbg_level() >= 2)
        zv_dbg("create nonzerolen file, done meta data check %d", cmp);
    if (cmp == META_CMP_BUSY)
        return busy_target(ds);
    if (cmp == META_CMP_READ_FAILED)
        return read_failed(ds, err);
    if (cmp == META_CMP_NOT_NEEDED) {
        skip(ds, ow);
        close_file(ds->file[0]);
        drop_record(ds);
        return 0;
    }
    if (cmp == META_CMP_PARTIAL && ds->meta_ctx->blks_left == 0)
        finish_claimed(s, ds);
    return need_xfer(s, ds, mode);
}

/*
 * The target was missing at the look and stood at its name when file_new made it: another writer
 * made it in that instant - most often another share of the same split file, or another range,
 * whose sessions run at once and all find the target missing. It is decided as the existing file
 * it now is, as it would have been a moment later; anything but a regular file there (a link, a
 * folder), or nothing again, fails as the making did, untouched.
 */
int appeared(vrel_ds_session_t *s, datasess_t *ds, uint8_t ow, mode_t mode) {
    vrel_ds_rcv_t *r = ds->rcv;
    struct stat st;
    if (look_at(at_fd(ds), at_leaf(ds), &st) != 0 || !S_ISREG(st.st_mode))
        return open_failed(ds, EEXIST, map_open_err(EEXIST));
    zv_log("Receiver: %s was made by another writer meanwhile: decided as it now stands",
           target_of(ds));
    r->flags &= ~VREL_DS_SINK_F_NEW;
    r->flags |= VREL_DS_SINK_F_EXISTED | VREL_DS_SINK_F_NOTDIR;
    r->target_dev = static_cast<uint64_t>(st.st_dev);
    r->target_ino = static_cast<uint64_t>(st.st_ino);
    ds->meta_ctx->flags &= ~(META_F_FRESH | META_F_NO_TARGET);
    int ret = file_existing(s, ds, ow, mode);
    if (ret == 1)
        ret = file_new(s, ds, ow, mode); // saved away: a new target after all
    return ret == TARGET_APPEARED ? open_failed(ds, EEXIST, map_open_err(EEXIST)) : ret;
}

/*
 * An item of a session that discards what it receives: a file with data is received whole (a
 * byte range as asked) without a look at the target, and nothing is made, opened, cut or
 * given times there - a folder, a link and a file without data are answered without a
 * transfer, and nothing is made for them either.
 */
int discard_item(vrel_ds_session_t *s, datasess_t *ds, SrcType type) {
    vrel_ds_rcv_t *r = ds->rcv;
    r->flags &= ~(VREL_DS_SINK_F_INPROGRESS | VREL_DS_SINK_F_NEW);
    r->flags |= VREL_DS_SINK_F_UNTOUCHED;
    r->inprog[0] = '\0';
    if (type != SRC_FILE || nothing_to_send(ds)) {
        set_result(ds, VREL_DATASESS_RESP_NO_XFER);
        return 0;
    }
    // The block arithmetic of a whole file, without a record: nothing is held, nothing kept.
    meta_ctx_t *c = ds->meta_ctx;
    fill_src(s, ds);
    meta_set_params(c, policy_none, s->sess.block_size);
    (void)zv_str_ncpy(c->target, target_of(ds), sizeof(c->target));
    if (r->flags & VREL_DS_SINK_F_RANGED) {
        c->range = 1;
        c->range_start = r->range_first;
        c->range_end = r->range_last;
    }
    meta_calc_blocks(c, s->sess.csum_mode != 0);
    set_result(ds, VREL_DATASESS_RESP_NEED_XFER);
    return _sink_set_block_range(s, ds);
}

/* The receiver's root, opened for the session's first local item (vrel_ds_sink_place.h); where no
 * root applies the whole file system, still acted on by descriptor. 0 or the open's error. */
int sink_root(vrel_ds_session_t *s, vrel_ds_sink_root_t **out) {
    vrel_ds_sink_ctx_t *c = s->sess.sink_ctx;
    if (c == nullptr)
        return EINVAL;
    if (c->root == nullptr) {
        char text[ZV_PATH_MAX];
        int rc = vrel_ds_receiver_root(s, text, sizeof(text));
        if (rc == ENOENT)
            rc = zv_str_ncpy(text, "/", sizeof(text));
        if (rc != 0)
            return EDOCROOT;
        rc = vrel_ds_sink_root_open(text, &c->root);
        if (rc != 0)
            return rc;
    }
    *out = c->root;
    return 0;
}

/*
 * Places the item's target (|r->at|): its folder resolved beneath the receiver's root, the
 * missing folders on the way made with |make_parents|, held until the item ends. Returns 0; 1
 * when that decided the item (a link on the way leads out of the root: refused; a folder that
 * is missing or cannot be opened: failed with the code a file made there would get); -1 when
 * descriptors ran out (the item waits).
 */
int place_target(vrel_ds_session_t *s, datasess_t *ds, bool make_parents) {
    vrel_ds_rcv_t *r = ds->rcv;
    vrel_ds_place_release(&r->via);
    vrel_ds_place_release(&r->at);
    const char *path = target_of(ds);
    vrel_ds_sink_root_t *root = nullptr;
    zv_beneath_mk_t mk = {zv_get_dirmode(0755), nullptr, nullptr, 0};
    int rc = sink_root(s, &root);
    if (rc == 0)
        rc = vrel_ds_sink_place(root, path, make_parents ? &mk : nullptr, &r->at);
    if (rc == 0) {
        if (mk.count > 0 && zv_dbg_level() >= 2)
            zv_dbg("Created directory hierarchy for file %s (%d)", path, mk.count);
        return 0;
    }
    if (rc == EDOCROOT || rc == ELOOP) {
        zv_err("%s rejected.  A symbolic link leads outside %s.", path,
               vrel_ds_receiver_root_name(s));
        sink_refuse_outside(s, ds);
        return 1;
    }
    if (no_descriptors(rc)) {
        zv_err("Could not open the folder of %s, too many open files", path);
        vrel_ds_sink_seterr(ds, rc, VREL_ERR_FILE_OPEN_FAILED, VREL_DATASESS_RESP_ERROR_OTHER);
        flag_set(ds, VREL_DS_SINK_F_FD_LIMIT);
        return -1;
    }
    zv_err("Could not %s the folder of %s, errno %d, errstr %s", make_parents ? "create" : "open",
           path, rc, strerror(rc));
    char refused[VREL_DS_PATH_SIZE];
    const int why =
        rc == ENOENT ? vrel_ds_sink_root_refused_above(root, path, refused, sizeof(refused)) : 0;
    if (why != 0) {
        // The folder is missing because the system refused to make it: that is the cause,
        // named first (a long name is cut, never the cause).
        rc = why;
        char shown[VREL_DS_PATH_SIZE];
        (void)vrel_ds_path_for_peer(s, refused, shown, sizeof(shown));
        size_t at = 0;
        (void)zv_str_printf_to(ds->err_text, sizeof(ds->err_text), &at,
                               "Destination: %s: could not make the folder %s", strerror(why),
                               shown);
    }
    const SrcType type = src_type(ds);
    const int code = rc == ENOTDIR     ? VREL_ERR_NOTDIR
                     : type == SRC_DIR ? map_dir_err(rc)
                                       : map_open_err(rc);
    vrel_ds_sink_seterr(ds, rc, code, 0);
    (void)_sink_seterr_result(ds, rc);
    return 1;
}

/*
 * The target is a link and the item acts on what it leads to: that place, the link's chain
 * followed beneath the root, into |r->via|. Returns 0; ENOENT when the chain ends in nothing,
 * and also when a regular file supplanted a link out of the root (the link is gone: |file| item,
 * the definition's VREL_XOPT_FILE_SUPPLANT); EDOCROOT when the link leads out and the item was
 * refused; another look's error.
 */
int follow_target(vrel_ds_session_t *s, datasess_t *ds, bool file) {
    vrel_ds_rcv_t *r = ds->rcv;
    const char *path = target_of(ds);
    int rc = vrel_ds_sink_place_follow(s->sess.sink_ctx->root, path, &r->via);
    if (rc != EDOCROOT && rc != ELOOP)
        return rc;
    // Nothing outside is looked at, not even whether it is there: the answer would tell the
    // peer what lies outside. Where a file supplants a link, it takes the place of any link that
    // leads out, the link itself being inside.
    struct stat st;
    if (rc == EDOCROOT && file && (s->sess.def->xopt_flags & VREL_XOPT_FILE_SUPPLANT) != 0 &&
        fstatat(at_fd(ds), at_leaf(ds), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (unlinkat(at_fd(ds), at_leaf(ds), 0) == 0 || errno == ENOENT) {
            zv_log("Receiver: symbolic link %s leads outside %s, replaced by the file", path,
                   vrel_ds_receiver_root_name(s));
            return ENOENT;
        }
        zv_err("Could not delete local file %s", path);
    }
    zv_err("%s rejected.  A symbolic link leads outside %s.", path, vrel_ds_receiver_root_name(s));
    sink_refuse_outside(s, ds);
    return EDOCROOT;
}

std::mutex g_savename_lock; // the save-name counter is process-wide
time_t g_savename_time = 0;
int g_savename_count = 0;

} // namespace

extern "C" {

void vrel_ds_sink_seterr(datasess_t *ds, int err, int code, uint32_t result) {
    if (ds == nullptr)
        return;
    if (ds->rcv != nullptr)
        ds->rcv->file_errno = err;
    ds->err = code;
    if (result != 0)
        ds->rsp.result = result;
}

} // extern "C"

namespace zv_sink {

void sink_refuse_outside(vrel_ds_session_t *s, datasess_t *ds) {
    vrel_ds_sink_seterr(ds, EACCES, VREL_ERR_FILE_EACCES, VREL_DATASESS_RESP_ERROR_EACCES);
    snprintf(ds->err_text, sizeof(ds->err_text), "Destination: a symbolic link leads outside %s",
             outside_name(s));
}

uint32_t _sink_seterr_result(datasess_t *ds, int err) {
    uint32_t result;
    if (err == ENFILE || err == EMFILE || err == ENOMEM) {
        if (zv_dbg_level() >= 3)
            zv_dbg("%s: open err NORESOURCE", "_sink_seterr_result");
        result = VREL_DATASESS_RESP_ERROR_OTHER;
    } else if (err == EACCES || err == EPERM) {
        // Both are the receiver's 51: the sender names the refusal alike.
        if (zv_dbg_level() >= 3)
            zv_dbg("%s: open err %s", "_sink_seterr_result", err == EACCES ? "EACCES" : "EPERM");
        result = VREL_DATASESS_RESP_ERROR_EACCES;
    } else {
        if (zv_dbg_level() >= 3)
            zv_dbg("%s: open err %d", "_sink_seterr_result", err);
        result = VREL_DATASESS_RESP_ERROR_OTHER;
    }
    if (ds != nullptr)
        ds->rsp.result = result;
    return result;
}

} // namespace zv_sink

extern "C" {

int append_unique_timestr(const char *path, char *out, size_t size) {
    if (path == nullptr || path[0] == '\0' || out == nullptr || size == 0) {
        zv_err("Internal error generating saved file name for save operation");
        return EINVAL;
    }
    int rc = zv_str_ncpy(out, path, size);
    if (rc != 0) {
        zv_err("Error generating saved file name for save operation, err = %d", rc);
        return rc;
    }
    time_t now = time(nullptr);
    // The extension is the file name's: a dot in a directory name is not one.
    const char *slash = strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    const char *dot = strrchr(base, '.');
    if (dot == base)
        dot = nullptr; // a hidden file's leading dot starts no extension
    char ext[VREL_DS_PATH_SIZE] = "";
    if (dot != nullptr) {
        (void)zv_str_ncpy(ext, dot, sizeof(ext));
        out[dot - path] = '\0';
    }
    int count;
    {
        std::lock_guard<std::mutex> g(g_savename_lock);
        if (now == g_savename_time) {
            count = ++g_savename_count;
        } else {
            g_savename_time = now;
            g_savename_count = 0;
            count = 0;
        }
    }
    struct tm tm;
    localtime_r(&now, &tm);
    size_t pos = strlen(out);
    rc = zv_str_printf_to(out, size, &pos, ".%04d-%02d-%02d-%02d%02d%02d-%d%s", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, count, ext);
    if (rc != 0) {
        zv_err("Error generating saved file name for save operation, err = %d", rc);
        return rc;
    }
    return 0;
}

} // extern "C"

namespace zv_sink {

int _sink_set_block_range(vrel_ds_session_t *session, datasess_t *ds) {
    if (session == nullptr || ds == nullptr || ds->meta_ctx == nullptr || ds->rcv == nullptr)
        return -1;
    meta_ctx_t *c = ds->meta_ctx;
    vrel_session_def_t *def = session->sess.def;
    vrel_ds_sink_ctx_t *sink = session->sess.sink_ctx;
    uint64_t e = c->blk_first;
    uint64_t f = c->blk_last;
    uint64_t g = f >= e ? f - e + 1 : 0;
    uint64_t n = def->cluster_num_nodes;
    uint64_t i = def->cluster_node_id;
    int64_t t = def->ms_threshold;
    bool split_possible = t > 0 && n >= 2 && session->storage_pvcl == nullptr;
    bool parallel = split_possible && ds->req.attr.size >= static_cast<uint64_t>(t);
    uint64_t first = e;
    uint64_t last = f;
    if (parallel) {
        ds->rcv->flags |= VREL_DS_SINK_F_PARALLEL;
        uint64_t h = e + g * i / n;
        uint64_t per = (f - e + n) / n;
        first = h;
        last = h + per - 1;
        c->blks_left = per;
        c->blks_held = h - 1;
        g = per;
    } else {
        ds->rcv->flags &= ~VREL_DS_SINK_F_PARALLEL;
    }
    ds->ds_blocks[0] = first;
    ds->ds_blocks[1] = last;
    uint64_t base = sink != nullptr ? sink->last_block : 0;
    ds->sess_blocks[0] = base + 1;
    ds->sess_blocks[1] = base + g;
    if (sink != nullptr)
        sink->last_block = base + g;
    if (zv_dbg_level() >= 3)
        zv_dbg("State: ds_id %d datasess block range %lld-%lld vrel block range %lld-%lld",
               static_cast<int>(ds->ds_id), static_cast<long long>(first),
               static_cast<long long>(last), static_cast<long long>(ds->sess_blocks[0]),
               static_cast<long long>(ds->sess_blocks[1]));
    if (session->storage_pvcl == nullptr && first > 0 && zv_file_valid(ds->file[0])) {
        uint32_t bs = session->sess.block_size;
        if (!parallel) {
            if (ds->rcv->flags & VREL_DS_SINK_F_RANGED) {
                if (zv_dbg_level() >= 2)
                    zv_dbg("Range transfer, not truncating file %s", target_of(ds));
            } else if (first == 1 && (c->flags & META_F_FRESH)) {
                // Made empty by this item: a cut to 0 would change nothing but would have the
                // file system flush the file's data when it is closed.
            } else {
                uint64_t len = static_cast<uint64_t>(bs) * (first - 1);
                int rc = zv_file_truncate(ds->file[0], len);
                if (zv_dbg_level() >= 2)
                    zv_dbg("Truncated file %s to %lld, rc %d", target_of(ds),
                           static_cast<long long>(len), rc);
            }
        } else if (i == n - 1) {
            int rc = zv_file_truncate(ds->file[0], ds->req.attr.size);
            if (zv_dbg_level() >= 2)
                zv_dbg("Truncated file %s to %lld, rc %d", target_of(ds),
                       static_cast<long long>(ds->req.attr.size), rc);
        }
    }
    return 0;
}

int _sink_file_meta_compare(vrel_ds_session_t *session, datasess_t *ds) {
    const int rc = decide(session, ds);
    // A target that no data goes to is no one's: another naming of it need not wait.
    if (ds != nullptr && ds->rcv != nullptr && ds->rsp.result != VREL_DATASESS_RESP_NEED_XFER)
        vrel_ds_place_unclaim(&ds->rcv->at);
    return rc;
}

} // namespace zv_sink

namespace {

int decide(vrel_ds_session_t *session, datasess_t *ds) {
    if (session == nullptr || ds == nullptr || session->sess.def == nullptr)
        return -1;
    vrel_ds_rcv_t *r = vrel_ds_rcv_attach(ds);
    if (r == nullptr)
        return -1;
    vrel_session_def_t *def = session->sess.def;
    if (ds->meta_ctx == nullptr)
        ds->meta_ctx = meta_ctx_new();
    if (ds->meta_ctx == nullptr) {
        vrel_ds_sink_seterr(ds, ENOMEM, VREL_ERR_SYS_NORESOURCE, VREL_DATASESS_RESP_ERROR_OTHER);
        return -1;
    }
    if (def->cluster_num_nodes > 1)
        ds->meta_ctx->flags |= META_F_MULTISESSION;
    ds->meta_ctx->flags &= ~(META_F_FRESH | META_F_NO_TARGET);
    const char *path = target_of(ds);
    bool ranged = (r->flags & VREL_DS_SINK_F_RANGED) != 0;
    r->flags &= ~(VREL_DS_SINK_F_INPROGRESS | VREL_DS_SINK_F_NEW | VREL_DS_SINK_F_REPLACES);
    r->inprog[0] = '\0';
    r->target_dev = 0;
    r->target_ino = 0;
    r->file_errno = 0;
    ds->err = 0;
    ds->rsp.result = 0;
    const vrel_ds_file_attr_t *a = &ds->req.attr;
    if (zv_dbg_level() >= 3)
        zv_dbg("SOURCE (attr) file id %d size %lld mtime %lld atime %lld ctime %lld mode %04o "
               "file name '%s'",
               static_cast<int>(ds->file_num), static_cast<long long>(a->size),
               static_cast<long long>(a->mtime), static_cast<long long>(a->atime),
               static_cast<long long>(a->ctime), a->mode, path);
    SrcType type = src_type(ds);
    if (type == SRC_OTHER) {
        if (zv_dbg_level() >= 3)
            zv_dbg("sink_file_meta_compare: bad src file type, neither dir nor file: attr 0x%x",
                   a->mode);
        vrel_ds_sink_seterr(ds, ENOTSUP, VREL_ERR_FILE_OTHER, VREL_DATASESS_RESP_ERROR_OTHER);
        return 0;
    }
    if (ranged) {
        if (type == SRC_DIR)
            zv_log("warning: transfer directory when -@ range specified.");
        zv_log("transferring file range [%llu-%llu]",
               static_cast<unsigned long long>(r->range_first),
               static_cast<unsigned long long>(r->range_last));
    }
    if (discarding(session))
        return discard_item(session, ds, type);
    // The target's folder, resolved once beneath the receiver's root and held until the item
    // ends: nothing is made, opened or written through a link that leads out of the root (a
    // client's destination folder), whichever session made it, and a link swapped in later
    // changes nothing this item acts on.
    bool mkdirs = create_dirs(def);
    int prc = place_target(session, ds, type != SRC_LINK && mkdirs);
    if (prc != 0)
        return prc < 0 ? -1 : 0;
    // One writer per target in the session, with or without a record to keep them apart: a
    // file named again while an earlier naming is still written waits for it, or fails.
    if (type == SRC_FILE && !ranged && def->cluster_num_nodes < 2 && !nothing_to_send(ds) &&
        vrel_ds_place_claim(&r->at) == EBUSY)
        return busy_target(ds);
    // Data that goes beside the target goes to a file of the item's own (settle_data_file):
    // under the definition's partial-file name when it has one (a name too long for it, or
    // one another file holds, gives a hidden name instead), else under a hidden name.
    if (def->partial_suffix != nullptr && def->partial_suffix_len > 0 && !ranged) {
        if (strlen(path) + def->partial_suffix_len >= sizeof(r->inprog))
            return ENAMETOOLONG;
        (void)vrel_make_inprogress_filename(r->inprog, path, sizeof(r->inprog),
                                            def->partial_suffix);
        // The name is another item's target, of this session or of a transfer writing it now:
        // this one writes under a hidden name instead.
        if (r->inprog[0] != '\0' &&
            (claimed_in_session(session, ds, r->inprog) ||
             vrel_ds_inprog_written(at_fd(ds), leaf_of(r->inprog), def->partial_suffix))) {
            zv_log("In-progress name %s is another file's target: %s is written under a hidden "
                   "name",
                   r->inprog, path);
            r->inprog[0] = '\0';
        }
        r->flags |= VREL_DS_SINK_F_INPROGRESS;
    }
    if (zv_dbg_level() >= 3)
        zv_dbg("use_inprogress_file %d", (r->flags & VREL_DS_SINK_F_INPROGRESS) ? 1 : 0);

    bool existed = false;
    struct stat st;
    int rc = look_at(at_fd(ds), at_leaf(ds), &st);
    if (rc == 0 && S_ISREG(st.st_mode) && inprog_form(def, at_leaf(ds))) {
        // An in-progress file stands at the name: one a transfer writes now holds it until that
        // file goes in place (the item waits, as for a busy target); one nobody writes is what a
        // killed receiver left, never a user's file, and gives the name up.
        const int what = vrel_ds_inprog_remove_left(at_fd(ds), at_leaf(ds));
        if (what == VREL_DS_INPROG_LIVE) {
            // The session's own (an item decided before this name was known to the session
            // writes there): it goes when that item ends, and is never a target that exists.
            struct stat live;
            if (look_at(at_fd(ds), at_leaf(ds), &live) == 0 &&
                in_session(session, ds, writes_file, &live))
                flag_set(ds, VREL_DS_SINK_F_OWN_BUSY);
            return busy_target(ds);
        }
        // Looked at again: a leftover is gone, and the file seen may have been put in place
        // meanwhile (the session's own, whose item just ended) - what stands now is decided.
        rc = look_at(at_fd(ds), at_leaf(ds), &st);
    }
    if (rc == 0) {
        existed = true;
        r->flags |= VREL_DS_SINK_F_EXISTED;
        if (S_ISLNK(st.st_mode)) {
            r->flags |= VREL_DS_SINK_F_LINK;
            if (type != SRC_LINK) {
                rc = follow_target(session, ds, type == SRC_FILE);
                if (rc == EDOCROOT)
                    return 0; // refused, or a file supplanted a link out: decided
                if (rc == 0)
                    rc = look_at(vrel_ds_place_fd(&r->via), r->via.leaf, &st);
            }
        }
    }
    if (rc != 0) {
        existed = false;
        r->flags &= ~(VREL_DS_SINK_F_EXISTED | VREL_DS_SINK_F_LINK);
        vrel_ds_place_release(&r->via);
        r->file_errno = rc;
        switch (rc) {
        case ENOENT:
            if (zv_dbg_level() >= 3)
                zv_dbg("sink_file_meta_compare: err ENOENT");
            break;
        case EACCES:
            zv_err("sink_file_meta_compare: err EACCES");
            vrel_ds_sink_seterr(ds, rc, VREL_ERR_FILE_EACCES, VREL_DATASESS_RESP_ERROR_EACCES);
            return 0;
        case ENAMETOOLONG:
            // A name this file system cannot hold: too long on both ends (78), whatever else.
            zv_err("sink_file_meta_compare: name too long: %s", path);
            vrel_ds_sink_seterr(ds, rc, VREL_ERR_FILENAME_TOO_BIG, VREL_DATASESS_RESP_ERROR_OTHER);
            return 0;
        default:
            zv_err("sink_file_meta_compare: err OTHER errno %d", rc);
            vrel_ds_sink_seterr(ds, rc, VREL_ERR_FILE_OTHER, VREL_DATASESS_RESP_ERROR_OTHER);
            return 0;
        }
        r->file_errno = 0;
        r->flags |= VREL_DS_SINK_F_NEW;
    } else if ((r->flags & VREL_DS_SINK_F_LINK) && type == SRC_FILE && S_ISREG(st.st_mode) &&
               (def->xopt_flags & VREL_XOPT_FILE_SUPPLANT)) {
        (void)unlinkat(at_fd(ds), at_leaf(ds), 0);
        if (zv_dbg_level() >= 3)
            zv_dbg("supplant %s", path);
        existed = false;
        vrel_ds_place_release(&r->via);
        r->flags &= ~(VREL_DS_SINK_F_EXISTED | VREL_DS_SINK_F_LINK);
        r->flags |= VREL_DS_SINK_F_NEW;
    } else if (type != SRC_LINK) {
        if (zv_dbg_level() >= 3)
            zv_dbg("SINK (stat) file id %d size %lld mtime %lld mode %04o file name %s",
                   static_cast<int>(ds->file_num), static_cast<long long>(st.st_size),
                   static_cast<long long>(st.st_mtime), static_cast<unsigned>(st.st_mode & 07777),
                   path);
        bool ok =
            (type == SRC_FILE && S_ISREG(st.st_mode)) || (type == SRC_DIR && S_ISDIR(st.st_mode));
        if (!ok) {
            zv_log("sink_file_meta_compare: file type mismatch");
            vrel_ds_sink_seterr(ds, EEXIST, VREL_ERR_FILE_EEXIST, VREL_DATASESS_RESP_ERROR_EEXIST);
            return 0;
        }
        r->flags |= S_ISDIR(st.st_mode) ? VREL_DS_SINK_F_DIR : VREL_DS_SINK_F_NOTDIR;
        // What the rename at the end may replace: this file, and no other found there then.
        r->target_dev = static_cast<uint64_t>(st.st_dev);
        r->target_ino = static_cast<uint64_t>(st.st_ino);
    }
    sink_parentdir_lmtime_save(ds);
    uint8_t ow = def->overwrite;
    int ret = 0;
    if (type == SRC_LINK) {
        ret = link_source(session, ds, existed, ow);
    } else if (type == SRC_DIR) {
        ret = dir_source(session, ds, existed);
    } else {
        mode_t mode = zv_get_filemode(static_cast<uint16_t>(a->mode & PEER_MODE_MASK));
        if (existed) {
            ret = file_existing(session, ds, ow, mode);
            if (ret == 1)
                ret = file_new(session, ds, ow, mode);
            if (ret == TARGET_APPEARED) // something stood at a name saved away just now
                ret = open_failed(ds, EEXIST, map_open_err(EEXIST));
        } else {
            ret = file_new(session, ds, ow, mode);
            if (ret == TARGET_APPEARED)
                ret = appeared(session, ds, ow, mode);
        }
    }
    if (session->sess.def->create_policy & 0x01)
        sink_parentdir_lmtime_set(ds);
    return ret;
}

} // namespace

/*
 * vrel_ds_sink_done.cpp - finishing a received item (see the header).
 */
#include "vrel_ds_sink_done.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "pvcl.h"
#include "vrel_ds_inprog.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_rxsum.h"
#include "vrel_ds_sink_ctx.h"
#include "vrel_ds_sink_place.h"
#include "vrel_ds_sink_util.h"
#include "vrel_ds_vlf.h"
#include "vrel_error.h"
#include "vrel_meta.h"
#include "zv_beneath.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_str.h"

using namespace zv_sink;

namespace {

/* Preservation bits of the definition's create-policy byte. */
constexpr uint8_t PRESERVE_TIMES = 0x01;
constexpr uint8_t PRESERVE_OWNER = 0x20;
constexpr uint8_t PRESERVE_GROUP = 0x40;

bool times_preserved(const datasess_t *ds) {
    const vrel_session_def_t *def = def_of(ds);
    return def != nullptr && (def->create_policy & PRESERVE_TIMES) != 0;
}

/* Sets the times of |leaf| in the folder open on |dir|, never through a link in |leaf| (a link
 * gets them itself); -2 keeps a time. 0 or an errno. */
int set_times(int dir, const char *leaf, int64_t mtime, int64_t atime) {
    if (mtime == ZV_UTIME_KEEP && atime == ZV_UTIME_KEEP)
        return 0;
    struct timespec ts[2];
    ts[0].tv_sec = atime;
    ts[0].tv_nsec = atime == ZV_UTIME_KEEP ? UTIME_OMIT : 0;
    ts[1].tv_sec = mtime;
    ts[1].tv_nsec = mtime == ZV_UTIME_KEEP ? UTIME_OMIT : 0;
    return utimensat(dir, leaf, ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

/*
 * A set-user-id or set-group-id bit stays only on a file that belongs to the
 * user this process runs as: after an owner or group change it goes. The mode
 * is changed on |leaf| itself, never through a link (the system's
 * AT_SYMLINK_NOFOLLOW form acts on what it looked at).
 */
void drop_setid_bits(int dir, const char *leaf, const char *path) {
    struct stat st;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
        return;
    if ((st.st_mode & (S_ISUID | S_ISGID)) == 0 || st.st_uid == geteuid())
        return;
    if (fchmodat(dir, leaf, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID),
                 AT_SYMLINK_NOFOLLOW) != 0)
        zv_err("Cannot clear set-id bits of %s (%s)", path, strerror(errno));
}

/* Closes the item's file at |slot| when open. 0 or the close's error. */
int close_slot(datasess_t *ds, int slot) {
    zv_file_t *f = ds->file[slot];
    if (f == nullptr || !zv_file_valid(f))
        return 0;
    return zv_file_close(f);
}

void mark_failed(datasess_t *ds, int code) {
    vrel_xfer_t *x = ds->xfer;
    x->state = VREL_XFER_FAILED;
    if (x->errcode == 0)
        x->errcode = code;
    if (ds->err == 0)
        ds->err = code;
}

/*
 * Closes the item's data file. A close that fails reports a write the system
 * took but could not carry out (a delayed error: NFS, quotas, a disk that
 * fills up at close): the file fails as a failed write fails it, and nothing
 * of what was written can be vouched for. Returns true after such a failure.
 */
bool close_data(datasess_t *ds) {
    const int rc = close_slot(ds, 0);
    if (rc == 0)
        return false;
    const vrel_ds_rcv_t *r = ds->rcv;
    if ((r->flags & VREL_DS_SINK_F_INPROGRESS) && r->inprog[0] != '\0')
        zv_err("failed to close in_progress file %s, err %d", r->inprog, rc);
    else
        zv_err("failed to close sink file %s, err %d", target_of(ds), rc);
    vrel_xfer_t *x = ds->xfer;
    int none = 0;
    (void)__atomic_compare_exchange_n(&x->sys_errno, &none, rc, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE);
    mark_failed(ds, vrel_write_errcode(rc));
    return true;
}

/* Writes the at-rest trailer after the file's data: the one the response handed back for a file
 * resumed under the key of its earlier part, else the item's. */
void append_ear(datasess_t *ds) {
    const vrel_ds_file_attr_t *a = &ds->req.attr;
    uint8_t built[VREL_DS_EAR_RECORD_SIZE];
    const bool handed_back = ds->rsp.attr.ear_stored_len != 0;
    const uint8_t *blob = handed_back ? ds->rsp.attr.ear_stored : a->ear_stored;
    size_t len = handed_back ? ds->rsp.attr.ear_stored_len : a->ear_stored_len;
    if (len == 0) {
        if (!a->ear.present)
            return;
        len = vrel_ds_vlf_ear_build(a, built);
        blob = built;
    }
    zv_file_t *f = ds->file[0];
    if (f == nullptr || !zv_file_valid(f))
        return;
    size_t done = 0;
    int rc = zv_file_pwrite(f, blob, len, a->size, &done);
    if (rc != 0 || done != len) {
        zv_err("Cannot append content-protection parameters to %s (error=%d)", target_of(ds), rc);
        mark_failed(ds, VREL_E_DISK_WRITE);
    }
}

/* A failure that came of a full disk (or a file too big for it): its partial data cannot stay. */
bool disk_full(const datasess_t *ds) {
    const vrel_xfer_t *x = ds->xfer;
    const int code = __atomic_load_n(&x->errcode, __ATOMIC_ACQUIRE);
    const int err = __atomic_load_n(&x->sys_errno, __ATOMIC_ACQUIRE);
    if (code == VREL_E_NO_SPACE || code == VREL_E_FILE_TOO_BIG || err == ENOSPC || err == EDQUOT ||
        err == EFBIG)
        return true;
    const vrel_ds_session_t *s = session_of(ds);
    const int sess = s != nullptr ? vrel_error_code(&s->sess.error) : 0;
    return sess == VREL_E_NO_SPACE || sess == VREL_E_FILE_TOO_BIG;
}

/* Bytes of the file on disk from its first byte that a record may claim. */
uint64_t bytes_on_disk(const datasess_t *ds) {
    const vrel_xfer_t *x = ds->xfer;
    const meta_ctx_t *c = ds->meta_ctx;
    const uint64_t w = __atomic_load_n(&x->disk_cont8block, __ATOMIC_ACQUIRE);
    uint64_t bytes = 0;
    if (w != 0 && c != nullptr)
        bytes = (8 * w - 1) * static_cast<uint64_t>(c->block_size);
    if (c != nullptr && c->wr_zevx.contbytes > bytes)
        bytes = c->wr_zevx.contbytes; // held before this transfer started
    // The item's size from its request: its transfer record takes it only when the event thread
    // runs the item, and one the sender gave up while it waited holds the earlier run's bytes.
    if (bytes > ds->stat.size)
        bytes = ds->stat.size;
    return bytes;
}

/* Where the item's data went: the in-progress file beside the target, or the target's data (what
 * a link led to); |*dir| -1 for an item never placed. */
const char *data_file(const datasess_t *ds, int *dir) {
    const vrel_ds_rcv_t *r = ds->rcv;
    if ((r->flags & VREL_DS_SINK_F_INPROGRESS) && r->inprog[0] != '\0') {
        *dir = vrel_ds_place_fd(&r->at);
        return leaf_of(r->inprog);
    }
    const vrel_ds_place_t *data = data_place(ds);
    *dir = vrel_ds_place_fd(data);
    return data->leaf;
}

/*
 * Removes the item's data file only while its name still leads to the file this item wrote
 * (the identity taken when it was made or opened): whatever stands there now is someone else's.
 * 0, ENOENT when nothing of it is there any more, ESTALE when another file stands at the name,
 * or the removal's error.
 */
int remove_own_data(const datasess_t *ds, int dir, const char *leaf) {
    const meta_ctx_t *c = ds->meta_ctx;
    if (c == nullptr || !c->ident.known)
        return ESTALE;
    struct stat st;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (static_cast<uint64_t>(st.st_dev) != c->ident.dev ||
        static_cast<uint64_t>(st.st_ino) != c->ident.ino)
        return ESTALE;
    return unlinkat(dir, leaf, 0) == 0 ? 0 : errno;
}

/* The path of the item's data file, for the log. */
const char *data_name(const datasess_t *ds) {
    const vrel_ds_rcv_t *r = ds->rcv;
    return (r->flags & VREL_DS_SINK_F_INPROGRESS) && r->inprog[0] != '\0' ? r->inprog
                                                                          : target_of(ds);
}

/*
 * A received file that failed (its data file closed): nothing may sit under
 * a name a user could take for the file. Its partial data stays only with a
 * resume record that lets the next run go on from it; it goes - with the
 * record - when there is no record, when nothing of it is on disk, when the
 * disk is full (it cannot be finished and only holds the space), and when
 * its record's claim cannot be trusted (|distrust|: its bytes did not match
 * the sender's checksum, its close failed, or the file is shorter than the
 * claim). A target that existed before this transfer and was written in
 * place is never removed: it is the partial file of an earlier run, kept
 * with its record (which close_record brought back to 0 when distrusted).
 */
void settle_failed(datasess_t *ds, bool record, bool distrust) {
    const vrel_ds_rcv_t *r = ds->rcv;
    const bool ours = (r->flags & (VREL_DS_SINK_F_NEW | VREL_DS_SINK_F_INPROGRESS)) != 0;
    const bool full = disk_full(ds);
    const uint64_t held = bytes_on_disk(ds);
    const bool keep = !distrust && !full && record && held > 0;
    if (keep || !ours) {
        if (keep)
            zv_log("Partial file %s kept with its resume record (%llu bytes on disk)",
                   target_of(ds), static_cast<unsigned long long>(held));
        return;
    }
    int dir = -1;
    const char *leaf = data_file(ds, &dir);
    const char *path = data_name(ds);
    if (ds->meta_ctx != nullptr)
        meta_rm_zevx(ds->meta_ctx);
    if (dir < 0 || leaf[0] == '\0')
        return;
    int rc = remove_own_data(ds, dir, leaf);
    if (rc == ESTALE)
        zv_log("partial file %s left as it is: another file stands at its name", path);
    else if (rc != 0 && rc != ENOENT)
        zv_err("cannot remove partial file %s, err %d", path, rc);
    else if (rc == 0)
        zv_log("removed partial file %s (%s)", path,
               full        ? "disk full"
               : distrust  ? "its data cannot be trusted"
               : held == 0 ? "no data"
                           : "no resume record");
}

/*
 * A file received through a storage instance that failed, its handle closed
 * (the storage layer keeps no resume record that could vouch for a partial
 * object): the object is removed when this transfer made it (a new target)
 * or wrote it from its first byte (writing cut an existing object to 0,
 * nothing of the older one is left), so that nothing partial or empty stays
 * under the target's name. Opened without a look at the target (the
 * overwrite policy needed none) and never written, it goes only when it is
 * empty: this open may have made it. An object resumed from an earlier run
 * keeps what that run wrote, a share of a multi-session transfer stays for
 * the other sessions, and an existing object that writing never reached is
 * untouched.
 */
void settle_stored(datasess_t *ds) {
    vrel_ds_session_t *s = session_of(ds);
    const vrel_ds_rcv_t *r = ds->rcv;
    if (s == nullptr || s->storage_pvcl == nullptr || !(r->flags & VREL_DS_SINK_F_OPENED))
        return;
    ds->rcv->flags &= ~VREL_DS_SINK_F_OPENED; // settled once
    if ((r->flags & VREL_DS_SINK_F_PARALLEL) || r->write_offset != 0)
        return;
    const char *path = target_of(ds);
    if (path[0] == '\0')
        return;
    if (!(r->flags & (VREL_DS_SINK_F_NEW | VREL_DS_SINK_F_STARTED))) {
        // Opened without a look and never written: the open may have made it, empty. An
        // object with bytes is an earlier one and stays; an empty one goes either way.
        zv_stat_t st;
        if (!(r->flags & VREL_DS_SINK_F_UNSEEN) ||
            pvcl_file_stat(s->storage_pvcl, path, &st, 0, 0) != 0 || st.size != 0)
            return;
    }
    int rc = datasess_cleanup(ds);
    if (rc != 0 && zv_dbg_level() >= 1)
        zv_dbg("closing partial object %s gave %d", path, rc);
    rc = pvcl_item_delete(s->storage_pvcl, path, 0);
    if (rc != 0 && rc != ENOENT)
        zv_err("cannot remove partial object %s, err %d", path, rc);
    else if (rc == 0)
        zv_log("removed partial object %s (%s)", path, disk_full(ds) ? "disk full" : "failed");
}

/* Lower-case hexadecimal of a checksum record's digest, for the log. */
void digest_text(const uint8_t *rec, char *out, size_t size) {
    const size_t n = rec[0] == VREL_CSUM_SHA1 ? 20 : 16;
    size_t pos = 0;
    for (size_t i = 0; i < n && pos + 3 <= size; i++)
        pos += static_cast<size_t>(snprintf(out + pos, size - pos, "%02x", rec[1 + i]));
    if (pos < size)
        out[pos] = '\0';
}

/*
 * A file reads as complete (transfer state 1) only when its data arrived and
 * nothing failed it since: one that never ran (reported without data), one
 * whose reception was aborted, and one that got a code after its reception
 * ended (the peer gave it up, a cancel) is failed here, before anything of it
 * goes under its name. Returns true when it was failed.
 */
bool ended_early(datasess_t *ds) {
    vrel_xfer_t *x = ds->xfer;
    if (__atomic_load_n(&x->state, __ATOMIC_ACQUIRE) != VREL_XFER_DONE)
        return false;
    const int code = __atomic_load_n(&x->errcode, __ATOMIC_ACQUIRE);
    const bool never_ran = (x->flags & VREL_XFER_F_NOXFER) != 0;
    const bool aborted = __atomic_load_n(&x->aborted, __ATOMIC_ACQUIRE) != 0;
    if (code == 0 && ds->err == 0 && !never_ran && !aborted)
        return false;
    zv_err("File %s ended before all of it arrived (%s, code %d)", target_of(ds),
           never_ran ? "never received"
           : aborted ? "reception aborted"
                     : "failed late",
           code != 0 ? code : ds->err);
    mark_failed(ds, code != 0 ? code : ds->err != 0 ? engine_code(ds->err) : VREL_E_EXTERNAL_ABORT);
    return true;
}

/*
 * A complete file is reported done only when its bytes on disk are the
 * sender's: the receiver's own digest (taken by the disk writer) against the
 * checksum that came in the file's last block. A mismatch fails the file.
 */
bool checksum_failed(datasess_t *ds) {
    vrel_xfer_t *x = ds->xfer;
    if (x->state != VREL_XFER_DONE)
        return false;
    // The verdict alone decides (vrel_ds_rxsum.h): a kept digest is never switched off here.
    uint8_t mine[VREL_XFER_CSUM_SIZE];
    const int verdict = vrel_ds_rxsum_verdict(ds->rxsum, x->csum.value, mine);
    if (verdict == VREL_DS_RXSUM_MATCH) {
        if (zv_dbg_level() >= 1)
            zv_dbg("File checksum of %s verified", target_of(ds));
        return false;
    }
    if (verdict == VREL_DS_RXSUM_UNCHECKED)
        return false;
    char sent[48] = "", got[48] = "";
    digest_text(x->csum.value, sent, sizeof(sent));
    digest_text(mine, got, sizeof(got));
    zv_err("File checksum mismatch on %s: sender %s, received bytes %s", target_of(ds),
           x->csum.value[0] != VREL_CSUM_NONE ? sent : "(none)",
           mine[0] != 0 ? got : "(not readable)");
    mark_failed(ds, VREL_E_FILE_CHECKSUM);
    return true;
}

/*
 * Whether the data file (closed) is shorter than the bytes a record would
 * claim for it: someone else cut it, or the disk lost what it had taken.
 */
bool shorter_than_claim(const datasess_t *ds) {
    const uint64_t held = bytes_on_disk(ds);
    if (held == 0)
        return false;
    int dir = -1;
    const char *leaf = data_file(ds, &dir);
    struct stat st;
    if (dir < 0 || fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true; // a file that cannot be examined backs no claim
    if (st.st_size >= 0 && static_cast<uint64_t>(st.st_size) >= held)
        return false;
    zv_log("File %s holds %lld bytes, fewer than its resume record would claim (%llu)",
           data_name(ds), static_cast<long long>(st.st_size),
           static_cast<unsigned long long>(held));
    return true;
}

/*
 * Closes the item's resume record (the data file closed first). A file that
 * did not complete has its record brought up to what is on disk - or back
 * to 0 when that cannot be trusted (|*distrust| on entry: a checksum
 * mismatch or a failed close; set here too for a file shorter than the
 * claim), so that the next run sends the whole file instead of resuming
 * behind bad bytes, whoever made the file. |*record| says whether a usable
 * record stays beside the file.
 */
void close_record(datasess_t *ds, bool *record, bool *distrust) {
    meta_ctx_t *c = ds->meta_ctx;
    *record = false;
    if (c == nullptr)
        return;
    if (ds->xfer->state == VREL_XFER_DONE) {
        meta_rm_zevx(c); // the file is in place: its record goes, its lock held until then
        return;
    }
    *record = c->policy != policy_none && !(c->flags & META_F_MULTISESSION) &&
              c->zevx_fd != nullptr && zv_file_valid(c->zevx_fd);
    if (*record && ds->xfer->state != VREL_XFER_DONE) {
        if (!*distrust && local_fs(ds) && shorter_than_claim(ds))
            *distrust = true;
        if (*distrust)
            (void)meta_clear_zevx(c);
        else
            (void)meta_update_zevx(ds->xfer); // what is on disk now
    }
    meta_close_zevx(c);
}

/* How a file found at the target's name at the end, that the decision did not see there, is
 * taken. */
enum class Newcomer {
    REPLACE, /* the overwrite policy writes over it */
    KEEP,    /* the policy leaves it (NEVER; NEWER and it is not older; not a regular file) */
    REFUSE   /* this node refuses overwrites */
};

/* Judges the file now at |leaf| in |dir| by the overwrite policy, as the decision would have. */
Newcomer judge_newcomer(const datasess_t *ds, int dir, const char *leaf) {
    const vrel_ds_session_t *s = session_of(ds);
    const vrel_session_def_t *def = def_of(ds);
    struct stat st;
    if (s == nullptr || def == nullptr || fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return Newcomer::KEEP; // only a regular file is ever replaced by one here
    if (s->sess.overwrite_cap)
        return Newcomer::REFUSE;
    overwrite_facts facts;
    for (;;) {
        switch (overwrite_decide(def->overwrite, &facts)) {
        case OVERWRITE_CHECK_TIME:
            facts.target_newer = static_cast<uint64_t>(st.st_mtime) >= ds->req.attr.mtime ? 1 : 0;
            continue;
        case OVERWRITE_COMPARE:
            // The source's bytes stand beside it, whole: one equal to them is replaced by its
            // equal, so it counts as differing.
            facts.differs = 1;
            continue;
        case OVERWRITE_SKIP:
            return Newcomer::KEEP;
        case OVERWRITE_WRITE:
            return Newcomer::REPLACE;
        }
    }
}

/* Errors of linkat that say this file system or process makes no second name from a descriptor
 * (no hard links; no /proc and no right to link a descriptor itself). */
bool no_links_here(int rc) {
    return rc == EPERM || rc == EOPNOTSUPP || rc == ENOSYS || rc == EMLINK;
}

/*
 * Gives the file open on |fd| the name |to| in the folder open on |todir|, by the descriptor:
 * the file is the one this item wrote whatever any name leads to now, and nothing standing at
 * |to| is ever replaced. 0; EEXIST when a name stands there; ENOENT when the file has no name
 * left to be linked from (its last one was removed or taken by another file); ENOTSUP where
 * names cannot be made from a descriptor here; else linkat's error.
 */
int link_from_fd(int fd, int todir, const char *to) {
    char proc[40];
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, todir, to, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    int rc = errno;
    if (rc == ENOENT) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_nlink == 0)
            return ENOENT;
        // No /proc here: the descriptor itself, which a process with the right may link.
        if (linkat(fd, "", todir, to, AT_EMPTY_PATH) == 0)
            return 0;
        rc = errno == ENOENT ? ENOTSUP : errno;
    }
    return no_links_here(rc) ? ENOTSUP : rc;
}

/*
 * Where no name can be made from a descriptor: the in-progress name |leaf| in |dir| is renamed to
 * |to| in |todir|, only after a look that it still leads to the item's file |id| (ESTALE
 * otherwise); without |replace| never over a name standing there (RENAME_NOREPLACE, or a look at
 * |to| where the file system has none: EEXIST). The instants between the looks and the rename
 * remain.
 */
int rename_looked_at(int dir, const char *leaf, const meta_ident_t *id, int todir, const char *to,
                     bool replace) {
    if (!meta_ident_at(dir, leaf, id))
        return ESTALE;
    if (replace)
        return renameat(dir, leaf, todir, to) == 0 ? 0 : errno;
    if (renameat2(dir, leaf, todir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    struct stat st;
    if (fstatat(todir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return EEXIST;
    return renameat(dir, leaf, todir, to) == 0 ? 0 : errno;
}

/*
 * Puts the item's file (open on |fd|) in place of |to| in |todir| in one step: it is given a
 * fresh hidden name there from the descriptor, and that name, made just now, is renamed over
 * |to| - only while it still leads to the file (ESTALE otherwise). Where no name can be made
 * from a descriptor the in-progress name |leaf| in |dir| is renamed after a look
 * (rename_looked_at). 0 or an errno.
 */
int replace_from_fd(int fd, int dir, const char *leaf, const meta_ident_t *id, int todir,
                    const char *to) {
    char tmp[META_HIDDEN_LEN + 1];
    for (int round = 0; round < 8; round++) {
        meta_draw_hidden(tmp);
        const int rc = link_from_fd(fd, todir, tmp);
        if (rc == EEXIST)
            continue;
        if (rc == ENOTSUP)
            return rename_looked_at(dir, leaf, id, todir, to, true);
        if (rc != 0)
            return rc;
        if (!meta_ident_at(todir, tmp, id))
            return ESTALE; // the name just made was taken meanwhile: what stands there stays
        if (renameat(todir, tmp, todir, to) == 0)
            return 0;
        const int err = errno;
        if (meta_ident_at(todir, tmp, id))
            (void)unlinkat(todir, tmp, 0);
        return err;
    }
    return EEXIST;
}

/* Puts the item's file (open on |fd|) at |to| in |todir| where nothing stands: by the descriptor
 * (link_from_fd), or where no name can be made so by the in-progress name after a look. 0,
 * EEXIST, or an errno. */
int place_new(int fd, int dir, const char *leaf, const meta_ident_t *id, int todir,
              const char *to) {
    const int rc = link_from_fd(fd, todir, to);
    return rc == ENOTSUP ? rename_looked_at(dir, leaf, id, todir, to, false) : rc;
}

/* Whether |fd| is open on the item's data file |id|. */
bool fd_is(int fd, const meta_ident_t *id) {
    struct stat st;
    return fd >= 0 && id->known && fstat(fd, &st) == 0 &&
           static_cast<uint64_t>(st.st_dev) == id->dev &&
           static_cast<uint64_t>(st.st_ino) == id->ino;
}

/*
 * A second descriptor of the item's data file, kept past its close for the placing (-1 when none
 * can be had). Descriptors are bounded by the items in flight: where they ran out, the folders
 * kept idle are closed once and the copy tried again.
 */
int keep_data_fd(datasess_t *ds) {
    const zv_file_t *f = ds->file[0];
    if (f == nullptr || !zv_file_valid(f))
        return -1;
    int fd = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        const vrel_ds_session_t *s = session_of(ds);
        if (s != nullptr && s->sess.sink_ctx != nullptr) {
            vrel_ds_sink_root_drop_idle(s->sess.sink_ctx->root);
            fd = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
        }
    }
    return fd;
}

/* Once the file is in place, its in-progress name goes, only while it still leads to the file:
 * another file put at that name meanwhile is someone else's and stays. */
void drop_inprog_name(datasess_t *ds, int dir, const char *leaf) {
    const int rc = remove_own_data(ds, dir, leaf);
    if (rc == ESTALE)
        zv_log("In-progress name %s left as it is: another file stands at it", ds->rcv->inprog);
    else if (rc != 0 && rc != ENOENT)
        zv_err("cannot remove in-progress name %s, err %d", ds->rcv->inprog, rc);
}

/*
 * Puts a complete in-progress file under the target's name (the file closed, its record still
 * held) by the item's own file, |own| (a descriptor kept past the close), never by what the
 * in-progress name leads to: a target decided new gets a name from the descriptor, which
 * replaces nothing (EEXIST when something stands there); a target that existed is replaced only
 * while its name still leads to the file the decision judged, in one rename of a name made from
 * the descriptor just before. A file that came to stand there meanwhile is judged again by the
 * overwrite policy (judge_newcomer): replaced, or kept - the item's file and record then go, and
 * the file fails with 71 (51 where the node refuses overwrites). The in-progress name goes only
 * while it leads to the item's file. The file fails with 92 when it cannot be put in place (its
 * last name was taken from it, a rename failed) and with 56 when no descriptor was left to keep.
 */
void place_finished(datasess_t *ds, int own) {
    const vrel_ds_rcv_t *r = ds->rcv;
    meta_ctx_t *c = ds->meta_ctx;
    const int dir = vrel_ds_place_fd(&r->at);
    const char *leaf = leaf_of(r->inprog);
    const vrel_ds_place_t *to = data_place(ds);
    const int todir = vrel_ds_place_fd(to);
    const char *path = target_of(ds);
    if (own < 0 && c != nullptr && c->ident.known) {
        zv_err("In-progress file %s not put in place: too many open files", r->inprog);
        mark_failed(ds, VREL_E_TOO_MANY_OPEN);
        return;
    }
    if (c == nullptr || !fd_is(own, &c->ident)) {
        zv_err("In-progress file %s is no longer the file this transfer wrote: %s is not "
               "replaced",
               r->inprog, path);
        mark_failed(ds, VREL_E_PARTIAL_RENAME);
        return;
    }
    // It takes the mode it was made for only now, on its way into place.
    if (r->final_mode != 0 && fchmod(own, static_cast<mode_t>(r->final_mode)) != 0)
        zv_err("Cannot set the mode of %s (%s)", r->inprog, strerror(errno));
    const bool existed = (r->flags & VREL_DS_SINK_F_EXISTED) && !(r->flags & VREL_DS_SINK_F_NEW);
    int rc = 0;
    bool appeared = false;
    struct stat st;
    if (existed && fstatat(todir, to->leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (static_cast<uint64_t>(st.st_dev) == r->target_dev &&
            static_cast<uint64_t>(st.st_ino) == r->target_ino) {
            // Still the file the decision judged: one rename replaces it, so until here the old
            // file stays whole whatever happened to the transfer.
            rc = replace_from_fd(own, dir, leaf, &c->ident, todir, to->leaf);
            if (rc == 0) {
                drop_inprog_name(ds, dir, leaf);
                return;
            }
        } else {
            appeared = true;
        }
    } else {
        // Decided new (or the judged file went meanwhile): nothing found there since is
        // replaced unasked.
        rc = place_new(own, dir, leaf, &c->ident, todir, to->leaf);
        if (rc == 0) {
            drop_inprog_name(ds, dir, leaf);
            return;
        }
        appeared = rc == EEXIST;
    }
    if (appeared) {
        const Newcomer verdict = judge_newcomer(ds, todir, to->leaf);
        if (verdict == Newcomer::REPLACE) {
            zv_log("Receiver: %s appeared while the file travelled: replaced, as the overwrite "
                   "policy says",
                   path);
            rc = replace_from_fd(own, dir, leaf, &c->ident, todir, to->leaf);
            if (rc == 0) {
                drop_inprog_name(ds, dir, leaf);
                return;
            }
        } else {
            zv_log("Receiver: %s appeared while the file travelled: %s", path,
                   verdict == Newcomer::KEEP ? "kept, as the overwrite policy says"
                                             : "not replaced, overwrite not allowed");
            (void)remove_own_data(ds, dir, leaf);
            meta_rm_zevx(c);
            mark_failed(ds, verdict == Newcomer::KEEP ? VREL_E_FILE_EXISTS : VREL_E_PERMISSION);
            if (ds->err_text[0] == '\0')
                snprintf(ds->err_text, sizeof(ds->err_text),
                         "Destination: a file appeared at the target's name and was kept");
            return;
        }
    }
    if (rc == ENOENT || rc == ESTALE)
        zv_err("In-progress file %s is no longer the file this transfer wrote: %s is not "
               "replaced",
               r->inprog, path);
    else
        zv_err("Could not rename in-progress file %s to %s, zv_errno %d", r->inprog, path, rc);
    mark_failed(ds, VREL_E_PARTIAL_RENAME);
}

} // namespace

extern "C" {

void sink_preserve_timestamp(datasess_t *ds) {
    if (ds == nullptr || ds->rcv == nullptr || !local_fs(ds) || discarding(session_of(ds)))
        return;
    const vrel_session_def_t *def = def_of(ds);
    if (def == nullptr)
        return;
    const char *path = target_of(ds);
    const vrel_ds_file_attr_t *a = &ds->req.attr;
    if (zv_dbg_level() >= 2)
        zv_dbg("sink_preserve_timestamp fname %s lmtime %lld atime %lld ctime %lld "
               "time_meta_policy 0x%x",
               path, static_cast<long long>(a->mtime), static_cast<long long>(a->atime),
               static_cast<long long>(a->ctime), def->time_policy);
    bool on_link = (flags_of(ds) & (VREL_DS_SINK_F_LINK_MADE | VREL_DS_SINK_F_LINK_RIGHT)) != 0;
    // The link the item made or kept, else where its data is; never through a link.
    const vrel_ds_place_t *at = on_link ? &ds->rcv->at : data_place(ds);
    const int dir = vrel_ds_place_fd(at);
    if (dir < 0)
        return;
    if (def->create_policy & PRESERVE_TIMES) {
        int64_t mtime = (def->time_policy & 0x01) ? static_cast<int64_t>(a->mtime) : ZV_UTIME_KEEP;
        int64_t atime = ((def->time_policy & 0x02) && a->atime != 0)
                            ? static_cast<int64_t>(a->atime)
                            : ZV_UTIME_KEEP;
        int rc = set_times(dir, at->leaf, mtime, atime);
        if (rc != 0)
            zv_err("Cannot preserve timestamps  on file %s , failed with error %d", path, rc);
    }
    bool changed = false;
    if (def->create_policy & PRESERVE_OWNER) {
        if (zv_dbg_level() >= 2)
            zv_dbg("Set file ownership file=%s uid=%u", zv::log_bare(path).c_str(), a->uid);
        int rc = fchownat(dir, at->leaf, a->uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
        if (rc != 0) {
            if (on_link)
                zv_err("Failed to set symlink file ownership uid=%u %s (%s)", a->uid, path,
                       strerror(errno));
            else
                zv_err("Failed to set file ownership uid=%u %s (%s)", a->uid, path,
                       strerror(errno));
        } else {
            changed = true;
        }
    }
    if (def->create_policy & PRESERVE_GROUP) {
        if (zv_dbg_level() >= 2)
            zv_dbg("Set file ownership file=%s owner=%u", zv::log_bare(path).c_str(), a->gid);
        int rc = fchownat(dir, at->leaf, static_cast<uid_t>(-1), a->gid, AT_SYMLINK_NOFOLLOW);
        if (rc != 0) {
            if (on_link)
                zv_err("Failed to set symlink file group ownership gid=%u %s (%s)", a->gid, path,
                       strerror(errno));
            else
                zv_err("Failed to set file group ownership gid=%u %s (%s)", a->gid, path,
                       strerror(errno));
        } else {
            changed = true;
        }
    }
    if (changed && !on_link)
        drop_setid_bits(dir, at->leaf, path);
}

void sink_touch_target(datasess_t *ds) {
    if (ds == nullptr || ds->rcv == nullptr || !local_fs(ds))
        return;
    const vrel_ds_place_t *at = data_place(ds);
    if (at->dir != nullptr &&
        utimensat(vrel_ds_place_fd(at), at->leaf, nullptr, AT_SYMLINK_NOFOLLOW) != 0 &&
        zv_dbg_level() >= 1)
        zv_dbg("Cannot set the times of %s (error=%d)", target_of(ds), errno);
}

void sink_parentdir_lmtime_save(datasess_t *ds) {
    if (ds == nullptr || ds->rcv == nullptr || !local_fs(ds) || !times_preserved(ds))
        return;
    vrel_ds_rcv_t *r = ds->rcv;
    if (r->parent_saved)
        return;
    struct stat st;
    const int dir = vrel_ds_place_fd(&r->at);
    if (dir < 0 || fstat(dir, &st) != 0) {
        zv_err("Unable to save file %s's parent directory creation time", target_of(ds));
        return;
    }
    r->parent_mtime = st.st_mtime;
    r->parent_atime = st.st_atime;
    r->parent_saved = 1;
}

void sink_parentdir_lmtime_set(datasess_t *ds) {
    if (ds == nullptr || ds->rcv == nullptr || !local_fs(ds) || !times_preserved(ds) ||
        discarding(session_of(ds)))
        return;
    vrel_ds_rcv_t *r = ds->rcv;
    if (!r->parent_saved) {
        zv_log("Parent dir time was not saved, unable to restore");
        return;
    }
    // The current folder of a name taken as it came is not the transfer's to change.
    if (strchr(target_of(ds), '/') == nullptr)
        return;
    const struct timespec ts[2] = {{r->parent_atime, 0}, {r->parent_mtime, 0}};
    int rc = zv_beneath_futimens(vrel_ds_place_fd(&r->at), ts);
    if (rc != 0 && zv_dbg_level() >= 1)
        zv_dbg("Cannot restore the times of the folder of %s (error=%d)", target_of(ds), rc);
}

int sink_file_finish(datasess_t *ds) {
    if (ds == nullptr || ds->rcv == nullptr)
        return 0;
    vrel_ds_session_t *s = session_of(ds);
    vrel_session_def_t *def = def_of(ds);
    vrel_xfer_t *x = ds->xfer;
    vrel_ds_rcv_t *r = ds->rcv;
    bool local = local_fs(ds);
    r->flags |= VREL_DS_SINK_F_FINISHED;
    (void)ended_early(ds);
    const bool corrupt = checksum_failed(ds);
    if (local && ds->chunker == nullptr &&
        (keeps_encrypted(ds) || (s != nullptr && s->sess.ear_encrypt)) &&
        x->state == VREL_XFER_DONE)
        append_ear(ds);
    // A whole file goes in place as the user's: the in-progress mark comes off it first, while
    // its writer's lock still keeps every other receiver away. The data file is closed before
    // anything is decided: a close that fails fails the file. A complete file beside its target
    // is put in place by a descriptor kept past that close.
    const bool beside = local && (r->flags & VREL_DS_SINK_F_INPROGRESS) && r->inprog[0] != '\0';
    if (beside && x->state == VREL_XFER_DONE && zv_file_valid(ds->file[0]))
        vrel_ds_inprog_unmark(ds->file[0]->fd);
    const int own = beside && x->state == VREL_XFER_DONE ? keep_data_fd(ds) : -1;
    bool distrust = close_data(ds) || corrupt;
    // A complete file goes in place while its record is still held: another item of the
    // target waits until it is there. A target that is a link keeps it: the file it led to when
    // the item was decided is replaced, where it is now.
    if (beside && x->state == VREL_XFER_DONE)
        place_finished(ds, own);
    if (own >= 0)
        close(own);
    bool record = false;
    close_record(ds, &record, &distrust);
    vrel_ds_place_unclaim(&r->at); // the target is no longer written: another naming may go on
    if (beside || (ds->meta_ctx != nullptr && x->state == VREL_XFER_DONE))
        sink_parentdir_lmtime_set(ds);
    if (x->state == VREL_XFER_DONE)
        sink_preserve_timestamp(ds);
    else if (local && ds->chunker == nullptr && x->state == VREL_XFER_FAILED)
        settle_failed(ds, record, distrust);
    if (def != nullptr)
        def->arg_counter += def->pair_list ? 2 : 1;
    return x->state == VREL_XFER_FAILED ? x->errcode : 0;
}

void sink_file_abandon(datasess_t *ds) {
    if (ds == nullptr || ds->rcv == nullptr || ds->xfer == nullptr)
        return;
    if (!local_fs(ds)) {
        // A file answered "transfer" that was never finished failed; an object whose file
        // failed goes (once), one whose file is done or needed nothing stays.
        if (!(ds->rcv->flags & VREL_DS_SINK_F_FINISHED) &&
            ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER) {
            ds->rcv->flags |= VREL_DS_SINK_F_FINISHED;
            mark_failed(ds, VREL_E_EXTERNAL_ABORT);
        }
        if (ended_failed(ds))
            settle_stored(ds);
        return;
    }
    if (ds->rsp.result != VREL_DATASESS_RESP_NEED_XFER ||
        (ds->rcv->flags & VREL_DS_SINK_F_FINISHED) || ds->chunker != nullptr)
        return;
    vrel_xfer_t *x = ds->xfer;
    ds->rcv->flags |= VREL_DS_SINK_F_FINISHED;
    if (x->state != VREL_XFER_FAILED)
        mark_failed(ds, VREL_E_EXTERNAL_ABORT);
    bool distrust = close_data(ds);
    bool record = false;
    close_record(ds, &record, &distrust);
    vrel_ds_place_unclaim(&ds->rcv->at);
    settle_failed(ds, record, distrust);
}

void sink_stored_settle(datasess_t *ds) {
    if (ds == nullptr || ds->rcv == nullptr || ds->xfer == nullptr || local_fs(ds) ||
        !ended_failed(ds))
        return;
    settle_stored(ds);
}

int sink_file_discard(datasess_t *ds) {
    // A discarding receiver made nothing: what is at the target was there before.
    if (ds == nullptr || ds->rcv == nullptr || !local_fs(ds) || discarding(session_of(ds)))
        return 0;
    (void)close_slot(ds, 0);
    if (ds->meta_ctx != nullptr)
        meta_rm_zevx(ds->meta_ctx);
    int dir = -1;
    const char *leaf = data_file(ds, &dir);
    const char *path = data_name(ds);
    if (dir < 0 || leaf[0] == '\0')
        return 0;
    int rc = remove_own_data(ds, dir, leaf);
    if (rc == ESTALE)
        zv_log("refused file %s left as it is: another file stands at its name", path);
    if (rc == ENOENT || rc == ESTALE)
        rc = 0;
    if (rc != 0)
        zv_err("cannot remove refused file %s, err %d", path, rc);
    else
        zv_log("removed refused file %s", path);
    return rc;
}

} // extern "C"

/*
 * vrel_ds_post_process.cpp - post-processing of sent sources (see the
 * header).
 */
#include "post_process/vrel_ds_post_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "pvcl.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_pvcl.h"
#include "vrel_error.h"
#include "vrel_session_def.h"
#include "zv_beneath.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"

// The layer's internal names live in zv_ds (no global name begins with an underscore).
using zv_ds::_zv_remove_all_empty_subdir;

namespace {

/* The list file (process-wide: one session at a time). */
std::mutex g_list_lock;
bool g_list_init = false;
int g_list_fd = -1;
char g_list_path[PATH_MAX];

/*
 * The storage a post-processing step acts through: the session's instance; below a local
 * docroot a direct instance of the step's own narrowed to it, so that a sent source's name is
 * resolved beneath the docroot by descriptor whatever a link on its way became since it was
 * sent (the peer may have sent one meanwhile); else the process-wide instance (a node's own
 * names). |rc| holds the error of an instance that could not be made (|get| is then NULL).
 */
class Storage {
public:
    explicit Storage(vrel_ds_session_t *s) {
        if (s != nullptr && s->storage_pvcl != nullptr) {
            pv_ = s->storage_pvcl;
            return;
        }
        const char *docroot = vrel_local_docroot();
        if (docroot == nullptr) {
            pv_ = g_direct_pvcl;
            return;
        }
        const int server = s != nullptr && s->sess.server ? 1 : 0;
        rc_ = vrel_ds_direct_pvcl_beneath(docroot, server, &own_);
        pv_ = own_;
    }
    ~Storage() {
        if (own_ != nullptr)
            pvcl_dispose(&own_);
    }
    Storage(const Storage &) = delete;
    Storage &operator=(const Storage &) = delete;
    pvcl_t *get() const { return pv_; }
    int rc() const { return rc_; }

private:
    pvcl_t *pv_ = nullptr;
    pvcl_t *own_ = nullptr;
    int rc_ = 0;
};

/* 1 when |path| is |base| or lies below it, component by component. */
bool below(const char *path, const char *base) {
    size_t n = strlen(base);
    while (n > 1 && base[n - 1] == '/')
        n--;
    if (strncmp(path, base, n) != 0)
        return false;
    return path[n] == '\0' || path[n] == '/' || (n == 1 && base[0] == '/');
}

void open_list(vrel_ds_session_t *s) {
    const char *root = g_vrel != nullptr && g_vrel->root_dir != nullptr ? g_vrel->root_dir : "";
    const char *id = s != nullptr && s->sess.head.uuid != nullptr ? s->sess.head.uuid : "";
    int n =
        snprintf(g_list_path, sizeof(g_list_path), "%s/%s/%s", root, ".zevora_post_process", id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(g_list_path)) {
        zv_err("cannot list post process files: the list's path is longer than %d bytes",
               PATH_MAX - 1);
        return;
    }
    g_list_fd = open(g_list_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (g_list_fd < 0)
        zv_err("cannot open %s to list post process files", g_list_path);
}

/* The sent file: the item's own source; its argument copy names the top-level argument. */
const char *file_of(const datasess_t *ds) {
    return ds->arg.src != nullptr && ds->arg.src[0] != '\0' ? ds->arg.src : ds->arg.path;
}

const char *argument_of(const datasess_t *ds) {
    return ds->arg.path[0] != '\0' ? ds->arg.path : file_of(ds);
}

/*
 * What the sent file was: from the descriptor it was read through (device, inode, size and
 * modification time to the nanosecond), else from the scan's attributes (inode where known,
 * size, whole seconds). |known| false when there is neither.
 */
struct Identity {
    bool known = false;
    bool fine = false; // times to the nanosecond, and the device
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime = 0, mtime_nsec = 0;
};

Identity identity_of(const datasess_t *ds) {
    Identity id;
    if (ds->src_state.taken) {
        id.known = id.fine = true;
        id.dev = ds->src_state.dev;
        id.ino = ds->src_state.ino;
        id.size = ds->src_state.size;
        id.mtime = ds->src_state.mtime_sec;
        id.mtime_nsec = ds->src_state.mtime_nsec;
    } else if (ds->stat.inode != 0 || ds->stat.mtime != 0) {
        id.known = true;
        id.ino = ds->stat.inode;
        id.size = static_cast<int64_t>(ds->stat.size);
        id.mtime = static_cast<int64_t>(ds->stat.mtime);
    }
    return id;
}

bool same_local(const Identity &id, const struct stat &st) {
    if (!id.known || static_cast<uint64_t>(st.st_ino) != id.ino || st.st_size != id.size ||
        st.st_mtim.tv_sec != id.mtime)
        return false;
    return !id.fine ||
           (static_cast<uint64_t>(st.st_dev) == id.dev && st.st_mtim.tv_nsec == id.mtime_nsec);
}

bool same_stored(const Identity &id, const zv_stat_t &st) {
    return id.known && (id.ino == 0 || st.inode == 0 || st.inode == id.ino) && st.size == id.size &&
           st.mtime == id.mtime;
}

void log_replaced(const char *file, const char *what) {
    zv_err("%s error on %s: it is no longer the file that was sent, left as it is", what, file);
}

void log_move_error(const char *file, const char *target, int rc) {
    if (rc == EEXIST)
        zv_err("move error file %s to %s: a file stands at the archive name, both left as they "
               "are",
               file, target);
    else
        zv_err("move error file %s to %s, error number %d", file, target, rc);
}

/*
 * Why the receiver holds less than the whole file from this session, or NULL: a byte range
 * (the request's, or the one the receiver answered with), or the share of a file split among
 * the sessions of a multi-session transfer. Another session may still be sending the rest, or
 * may never have been asked to: no session can tell that the file arrived whole.
 */
const char *part_sent(const vrel_session_def_t *def, const datasess_t *ds) {
    if (ds->arg.range || ds->req.attr.range || ds->rsp.attr.range)
        return "only a byte range of it was sent";
    if (def->cluster_num_nodes >= 2 && def->ms_threshold > 0 &&
        ds->req.attr.size >= static_cast<uint64_t>(def->ms_threshold))
        return "this session sent only its share of the split file";
    return nullptr;
}

/*
 * The archive target of the sent file |ds| into |target|: 0, or the refusal (logged).
 */
int archive_target(vrel_ds_session_t *s, const datasess_t *ds, char *target, size_t size) {
    const vrel_session_def_t *def = s->sess.def;
    const char *src = file_of(ds);
    // A file sent from inside the archive stays: moved, it would land deeper in the archive
    // (or on itself) on every run.
    char root[PATH_MAX];
    char abs[PATH_MAX];
    if (vrel_ds_post_archive_root(def->archive_dir, vrel_local_docroot(), root, sizeof(root)) ==
            0 &&
        zv_path_absolute(src, nullptr, abs, sizeof(abs)) == 0 && below(abs, root)) {
        zv_err("move error file %s: it lies in the archive folder %s, left as it is", src, root);
        return EINVAL;
    }
    int rc = vrel_ds_post_archive_path(def->archive_dir, def->srcbase, src, argument_of(ds),
                                       vrel_local_docroot(), target, size);
    if (rc == EBUFFER) {
        // Never a shortened path: the file would land somewhere nobody asked for.
        zv_err("move error file %s: its archive path is longer than %d bytes", src, PATH_MAX - 1);
        return rc;
    }
    if (rc != 0) {
        zv_err("move after transfer internal error");
        return rc;
    }
    return vrel_ds_validate_local_file(s, target, 1);
}

/*
 * A local source: its folder is resolved once beneath the docroot (or "/"), the name found
 * there must still be the file that was sent, and it is removed or renamed by that folder's
 * descriptor, so that a link swapped in on the way, or a file put in its place since, is left
 * alone.
 */
class LocalSource {
public:
    LocalSource(const char *root, const char *file) : root_(root), file_(file) {
        rc_ = zv_beneath_path_place(root_, file_, 0, &dir_, leaf_, sizeof(leaf_));
    }
    ~LocalSource() {
        if (dir_ >= 0)
            close(dir_);
    }
    LocalSource(const LocalSource &) = delete;
    LocalSource &operator=(const LocalSource &) = delete;

    // 0 while the name leads to the file |id| describes; the error otherwise (logged).
    int check(const Identity &id, const char *what) {
        if (rc_ != 0) {
            zv_err("%s error on %s, error number %d", what, file_, rc_);
            return rc_;
        }
        struct stat st;
        if (fstatat(dir_, leaf_, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int rc = errno;
            zv_err("%s error on %s, error number %d", what, file_, rc);
            return rc;
        }
        if (S_ISDIR(st.st_mode) || !same_local(id, st)) {
            log_replaced(file_, what);
            return ESTALE;
        }
        return 0;
    }
    int remove() {
        zv_log("removing %s", file_);
        if (unlinkat(dir_, leaf_, 0) == 0)
            return 0;
        int rc = errno;
        zv_err("remove error on %s, error number %d\n", file_, rc);
        return rc;
    }
    // Moves the file to |target| (beneath the same root), its folders made as needed.
    int move(const char *target) {
        zv_log("moving %s to %s after transfer", file_, target);
        char rel[ZV_FILE_PATH_MAX];
        char tleaf[ZV_BENEATH_NAME_SIZE];
        zv_beneath_root_t root;
        root.fd = -1;
        int tdir = -1;
        zv_beneath_mk_t mk = {};
        mk.mode = zv_get_dirmode(0755);
        int rc = zv_beneath_rel(root_, target, nullptr, rel, sizeof(rel));
        if (rc == 0)
            rc = zv_beneath_root_open(&root, root_);
        if (rc == 0)
            rc = zv_beneath_place(&root, rel, &mk, &tdir, tleaf, sizeof(tleaf));
        if (rc == 0)
            rc = zv_beneath_rename_new(dir_, leaf_, tdir, tleaf);
        if (rc != 0)
            log_move_error(file_, target, rc);
        if (tdir >= 0)
            close(tdir);
        zv_beneath_root_close(&root);
        return rc;
    }

private:
    const char *root_;
    const char *file_;
    int dir_ = -1;
    char leaf_[ZV_BENEATH_NAME_SIZE] = "";
    int rc_ = 0;
};

int act_local(vrel_ds_session_t *s, const datasess_t *ds, uint32_t action) {
    const char *docroot = vrel_local_docroot();
    const char *root = docroot != nullptr ? docroot : "/";
    const char *src = file_of(ds);
    char target[PATH_MAX];
    if (action == VREL_DS_POST_MOVE) {
        int rc = archive_target(s, ds, target, sizeof(target));
        if (rc != 0)
            return rc;
    }
    LocalSource file(root, src);
    int rc = file.check(identity_of(ds), action == VREL_DS_POST_MOVE ? "move" : "remove");
    if (rc != 0)
        return rc;
    return action == VREL_DS_POST_MOVE ? file.move(target) : file.remove();
}

/* A source of a storage instance: by its name, while its attributes are still the sent file's. */
int act_stored(vrel_ds_session_t *s, pvcl_t *pvcl, const datasess_t *ds, uint32_t action) {
    const char *src = file_of(ds);
    const char *what = action == VREL_DS_POST_MOVE ? "move" : "remove";
    char target[PATH_MAX];
    if (action == VREL_DS_POST_MOVE) {
        int rc = archive_target(s, ds, target, sizeof(target));
        if (rc != 0)
            return rc;
    }
    zv_stat_t st;
    int rc = pvcl_file_stat(pvcl, src, &st, ZV_STAT_NOFOLLOW, 0);
    if (rc != 0) {
        zv_err("%s error on %s, error number %d", what, src, rc);
        return rc;
    }
    if (st.type == ZV_FILE_TYPE_DIR || !same_stored(identity_of(ds), st)) {
        log_replaced(src, what);
        return ESTALE;
    }
    if (action == VREL_DS_POST_REMOVE) {
        zv_log("removing %s", src);
        rc = pvcl_item_delete(pvcl, src, 0);
        if (rc != 0)
            zv_err("remove error on %s, error number %d\n", src, rc);
        return rc;
    }
    zv_log("moving %s to %s after transfer", src, target);
    char parent[PATH_MAX];
    (void)zv_str_ncpy(parent, target, sizeof(parent));
    (void)zv_file_dirname(parent);
    if (parent[0] == '\0') {
        zv_err("move after transfer internal error");
        return EINVAL;
    }
    mode_t mode = zv_get_dirmode(0755);
    rc = pvcl_dir_create(pvcl, parent, &mode, 1, nullptr);
    if (rc == 0 || rc == EEXIST)
        rc = pvcl_item_rename_new(pvcl, src, target);
    if (rc != 0)
        log_move_error(src, target, rc);
    return rc;
}

/* The source list: the session's resolved paths, else the definition's current chunk. */
char **sources(vrel_ds_session_t *s, uint32_t *count) {
    if (s->sess.src_paths != nullptr) {
        *count = s->sess.src_count;
        return s->sess.src_paths;
    }
    const vrel_session_def_t *def = s->sess.def;
    const vrel_pathchunk_t *chunk = &def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    *count = chunk->count;
    return chunk->paths;
}

/* The archive folder |archive| as an absolute canonical path in |out| (PATH_MAX): 0 or EBUFFER. */
int canonical_archive(const char *archive, char *out) {
    char root[PATH_MAX];
    size_t pos = 0;
    root[0] = '\0';
    if (archive[0] != '/')
        (void)zv_str_to(root, "/", sizeof(root), &pos);
    if (zv_str_to(root, archive, sizeof(root), &pos) != 0)
        return EBUFFER;
    return zv_path_canonical_path(root, out, PATH_MAX) == 0 ? 0 : EBUFFER;
}

} // namespace

extern "C" {

int vrel_ds_post_archive_path(const char *archive, const char *srcbase, const char *file,
                              const char *arg, const char *docroot, char *out, size_t size) {
    if (archive == nullptr || archive[0] == '\0' || file == nullptr || out == nullptr || size == 0)
        return EINVAL;
    const char *part = nullptr;
    size_t sb = srcbase != nullptr ? strlen(srcbase) : 0;
    if (sb > 0 && below(file, srcbase))
        part = file + sb;
    else if (arg != nullptr && strcmp(file, arg) != 0) {
        // The argument's last component and everything below it are kept.
        char a[PATH_MAX];
        if (zv_str_ncpy(a, arg, sizeof(a)) != 0)
            return EBUFFER;
        size_t n = strlen(a);
        while (n > 1 && a[n - 1] == '/')
            a[--n] = '\0';
        const char *slash = strrchr(a, '/');
        size_t cut = slash != nullptr ? static_cast<size_t>(slash - a) + 1 : 0;
        part = below(file, a) ? file + cut : nullptr;
    }
    if (part == nullptr) {
        const char *base = strrchr(file, '/');
        part = base != nullptr ? base + 1 : file;
    }
    char canon_root[PATH_MAX];
    if (canonical_archive(archive, canon_root) != 0)
        return EBUFFER;
    char joined[PATH_MAX];
    if (zv_path_append(canon_root, part, joined, sizeof(joined)) != 0)
        return EBUFFER;
    if (!below(joined, canon_root) || strcmp(joined, canon_root) == 0)
        return EINVAL;
    if (docroot != nullptr && docroot[0] != '\0' && !below(joined, docroot)) {
        char under[PATH_MAX];
        if (zv_path_append(docroot, joined, under, sizeof(under)) != 0)
            return EBUFFER;
        if (!below(under, docroot))
            return EINVAL;
        return zv_str_ncpy(out, under, size) == 0 ? 0 : EBUFFER;
    }
    return zv_str_ncpy(out, joined, size) == 0 ? 0 : EBUFFER;
}

int vrel_ds_post_archive_root(const char *archive, const char *docroot, char *out, size_t size) {
    if (archive == nullptr || archive[0] == '\0' || out == nullptr || size == 0)
        return EINVAL;
    char canon[PATH_MAX];
    if (canonical_archive(archive, canon) != 0)
        return EBUFFER;
    // Placed as vrel_ds_post_archive_path places the targets below it.
    if (docroot != nullptr && docroot[0] != '\0' && !below(canon, docroot)) {
        char under[PATH_MAX];
        if (zv_path_append(docroot, canon, under, sizeof(under)) != 0 ||
            zv_path_canonical_path(under, canon, sizeof(canon)) != 0)
            return EBUFFER;
    }
    return zv_str_ncpy(out, canon, size) == 0 ? 0 : EBUFFER;
}

int internal_post_processing(int event, vrel_ds_session_t *session, datasess_t *ds,
                             const vrel_ds_post_req_t *req) {
    (void)event;
    if (session == nullptr || req == nullptr)
        return EINVAL;
    {
        std::lock_guard<std::mutex> g(g_list_lock);
        if (!g_list_init) {
            if (req->kind == VREL_DS_POST_OPEN_LIST)
                open_list(session);
            g_list_init = true;
        }
    }
    const char *src = ds != nullptr ? file_of(ds) : "";
    switch (req->kind) {
    case VREL_DS_POST_TEST:
        zv_log("testing post_processing for file %s", src);
        return 0;
    case VREL_DS_POST_OPEN_LIST:
        return 0;
    case VREL_DS_POST_NOW:
        break;
    default:
        zv_err("invalid type 0x%x of post processing quest", req->kind);
        return EINVAL;
    }
    if (ds == nullptr || session->sess.def == nullptr)
        return EINVAL;
    if (req->action != VREL_DS_POST_REMOVE && req->action != VREL_DS_POST_MOVE) {
        zv_err("unknown post action 0x%x", req->action);
        return EINVAL;
    }
    // Only a file whose data the receiver took goes: one answered "no transfer" may have met a
    // different file the receiver kept (overwrite never or newer). A folder goes only as the
    // final clean-up finds it empty.
    if ((ds->kind & 2) != 0)
        return 0;
    if (ds->rsp.result != VREL_DATASESS_RESP_NEED_XFER) {
        zv_log("post processing of %s not done: the receiver took no data of it", src);
        return 0;
    }
    if (const char *why = part_sent(session->sess.def, ds)) {
        zv_err("%s of %s not done: %s, the source stays",
               req->action == VREL_DS_POST_MOVE ? "move after transfer" : "remove after transfer",
               src, why);
        return 0;
    }
    zv_log("immediate post processing request for file %s", src);
    if (session->storage_pvcl == nullptr)
        return act_local(session, ds, req->action);
    return act_stored(session, session->storage_pvcl, ds, req->action);
}

int internal_post_processing_finalize(int event, vrel_ds_session_t *session, void *reserved) {
    (void)event;
    (void)reserved;
    {
        std::lock_guard<std::mutex> g(g_list_lock);
        if (g_list_fd >= 0) {
            (void)close(g_list_fd);
            g_list_fd = -1;
        }
        g_list_init = false;
    }
    if (session == nullptr || session->sess.def == nullptr)
        return 0;
    const vrel_session_def_t *def = session->sess.def;
    if (!(def->xopt_flags & VREL_XOPT_SRC_EMPTY_DIRS) || session->sess.error.code != 0 ||
        vrel_session_state_get(&session->sess) != VREL_SESSION_SUCCESS)
        return 0;
    uint32_t count = 0;
    char **list = sources(session, &count);
    if (list == nullptr || count == 0) {
        zv_log("%s ,  %d , source list is empty", "vrel/ds/post_process", __LINE__);
        return 0;
    }
    Storage storage(session);
    pvcl_t *pvcl = storage.get();
    uint32_t step = def->pair_list ? 2 : 1;
    for (uint32_t i = 0; i < count; i += step) {
        const char *path = list[i];
        if (path == nullptr)
            continue;
        if (pvcl == nullptr) {
            zv_err("Failed to delete directory - cannot stat %s (%d)", path, EINVAL);
            continue;
        }
        zv_stat_t st;
        // The source itself is examined as it is: a link to a directory is no source tree.
        int rc = pvcl_file_stat(pvcl, path, &st, ZV_STAT_NOFOLLOW, 0);
        if (rc != 0) {
            if (rc != ENOENT)
                zv_err("Failed to delete directory - cannot stat %s (%d)", path, rc);
            continue;
        }
        if (st.type == ZV_FILE_TYPE_DIR) {
            zv_log("Removing empty directories at the source %s", path);
            (void)_zv_remove_all_empty_subdir(pvcl, path, def->remove_empty_src_dir ? 1 : 0);
        }
    }
    return 0;
}

} // extern "C"

namespace zv_ds {

int _zv_remove_all_empty_subdir(pvcl_t *pvcl, const char *path, int remove_top) {
    if (pvcl == nullptr || path == nullptr)
        return EINVAL;
    zv_stat_t st;
    int rc = pvcl_file_stat(pvcl, path, &st, ZV_STAT_NOFOLLOW, 0);
    if (rc == ENOENT)
        return 0;
    if (rc != 0) {
        zv_err("Failed to delete empty directories - cannot stat %s (%d)", path, rc);
        return rc;
    }
    if (st.type != ZV_FILE_TYPE_DIR) {
        zv_log("%s is not a directory, will not remove", path);
        return 0;
    }
    pvcl_dir_t *dir = nullptr;
    rc = pvcl_dir_open(pvcl, path, &dir, 0);
    if (rc != 0) {
        zv_err("cannot open directory %s", path);
        return rc;
    }
    size_t plen = strlen(path);
    bool slash = plen > 0 && path[plen - 1] == '/';
    char name[PVCL_PATH_MAX];
    while (pvcl_dir_next(pvcl, &dir, name) == 0) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        size_t nlen = strlen(name);
        const size_t sep = slash ? 0 : 1;
        if (plen + sep + nlen >= PATH_MAX) {
            zv_err("path len %d too long %s +  %s ", static_cast<int>(plen + sep + nlen), path,
                   name);
            break;
        }
        char *child = static_cast<char *>(malloc(plen + sep + nlen + 1));
        if (child == nullptr) {
            zv_err("failed to allocate memory of size %d for path %s + %s",
                   static_cast<int>(plen + sep + nlen + 1), path, name);
            break;
        }
        memcpy(child, path, plen);
        if (sep != 0)
            child[plen] = '/';
        memcpy(child + plen + sep, name, nlen + 1);
        zv_stat_t cst;
        // Never through a link: a link to a directory outside is an entry, not a subtree.
        if (pvcl_file_stat(pvcl, child, &cst, ZV_STAT_NOFOLLOW, 0) != 0) {
            zv_err("cannot get stat for %s", child);
        } else if (cst.type == ZV_FILE_TYPE_DIR) {
            if (pvcl_item_delete(pvcl, child, 0) != 0) {
                (void)_zv_remove_all_empty_subdir(pvcl, child, 0);
                int d = pvcl_item_delete(pvcl, child, 0);
                if (d != 0 && d != ENOENT)
                    zv_log("Failed to delete directory %s (%d)", child, d);
                else
                    zv_log("Deleted empty directory %s", child);
            } else {
                zv_log("Deleted empty directory %s", child);
            }
        }
        free(child);
    }
    (void)pvcl_dir_close(pvcl, &dir);
    if (remove_top && strcmp(path, "/") != 0) {
        rc = pvcl_item_delete(pvcl, path, 0);
        if (rc != 0 && rc != ENOENT)
            zv_log("Failed to delete source directory %s (%d)", path, rc);
        else
            zv_log("Deleted empty source directory %s", path);
    }
    return 0;
}

} // namespace zv_ds

/*
 * vrel_ds_docroot.cpp - storage root, docroot and target checks (see
 * vrel_ds_docroot.h).
 */
#include "vrel_ds_docroot.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "pvcl.h"
#include "pvcl_direct.h"
#include "vrel_conf.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_srcpath.h"
#include "vrel_error.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_srclist.h"
#include "vrel_wp.h"
#include "zv_beneath.h"
#include "zv_dir.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_uri.h"

/*
 * The folders a session made for its destination on the local file system, noted as each was
 * made: taken back by these, never by the destination's name, which a link may have turned
 * elsewhere since.
 */
struct vrel_ds_made_dirs {
    struct Dir {
        dev_t parent_dev; /* the folder it was made in */
        ino_t parent_ino;
        dev_t dev; /* the folder itself */
        ino_t ino;
        std::string name; /* its name in the folder it was made in */
    };
    int top = -1;          /* O_PATH descriptor of the folder the outermost one was made in */
    bool lost = false;     /* one could not be noted: none is taken back */
    std::vector<Dir> dirs; /* outermost first, each made in the one before */
    vrel_ds_made_dirs() = default;
    vrel_ds_made_dirs(const vrel_ds_made_dirs &) = delete;
    vrel_ds_made_dirs &operator=(const vrel_ds_made_dirs &) = delete;
    ~vrel_ds_made_dirs() {
        if (top >= 0)
            close(top);
    }
};

namespace {

/* Room of a path as one log argument. */
constexpr size_t k_log_room = 512;
/* URI masks: scheme, host, port (and query). */
constexpr zv_uri_mask_t k_mask_root = ZV_URI_MASK_SCHEME | ZV_URI_MASK_HOST | ZV_URI_MASK_PORT;
constexpr zv_uri_mask_t k_mask_root_query = k_mask_root | ZV_URI_MASK_QUERY;
/* Create policy: create the destination hierarchy. */
constexpr uint8_t k_create_hierarchy = 0x8;

/* A path as a log argument (see vrel_ds_path_for_log). */
struct LogPath {
    explicit LogPath(const char *text) { vrel_ds_path_for_log(text, buf, sizeof(buf)); }
    const char *c_str() const { return buf; }
    char buf[k_log_room];
};

/* A parsed URI record released at scope end. */
struct Uri {
    Uri() { zv_uri_init(&u); }
    ~Uri() { zv_uri_fini(&u); }
    Uri(const Uri &) = delete;
    Uri &operator=(const Uri &) = delete;
    zv_uri_t u;
};

/* A heap text released (wiped first) at scope end. */
struct HeapText {
    ~HeapText() {
        if (p != nullptr) {
            explicit_bzero(p, strlen(p));
            free(p);
        }
    }
    char *p = nullptr;
};

/* The current user option set, held for the scope. */
struct UserSet {
    UserSet() : uos(conf_uos_acquire()) {}
    ~UserSet() {
        if (uos != nullptr)
            conf_uos_release(uos);
    }
    UserSet(const UserSet &) = delete;
    UserSet &operator=(const UserSet &) = delete;
    zv_uac_docroot_option_set_t *docroot() const {
        return uos != nullptr ? uos->docroots : nullptr;
    }
    zv_uac_user_option_set_t *uos;
};

bool is_uri(const char *text) {
    return text != nullptr && strstr(text, "://") != nullptr;
}

bool empty(const char *text) {
    return text == nullptr || text[0] == '\0';
}

const char *engine_docroot(const vrel_t *engine) {
    return engine != nullptr && !empty(engine->docroot) ? engine->docroot : nullptr;
}

/* The root a canonical join is made under: a URI docroot counts as empty. */
const char *join_root(const char *docroot) {
    return docroot == nullptr || is_uri(docroot) ? "" : docroot;
}

/*
 * |path| joined under |root| in canonical form into |out| (zv_canonicalized_path): 0; the
 * engine code of the refusal otherwise: VREL_E_NAME_TOO_LONG when the result does not fit
 * |size| (or the path layer's working buffer), VREL_E_OUTSIDE_DOCROOT when it leaves the root.
 */
int join_under_root(const char *root, const char *path, char *out, size_t size) {
    if (zv_canonicalized_path(root, path, out, size) == 0)
        return 0;
    const size_t joined = strlen(root) + 1 + strlen(path);
    return joined >= size || joined >= ZV_PATH_MAX ? VREL_E_NAME_TOO_LONG : VREL_E_OUTSIDE_DOCROOT;
}

/* The working source list: the session's when set, else the definition's current chunk. */
struct Sources {
    char **paths = nullptr;
    uint32_t count = 0;
    uint32_t step = 1; /* 2 in a file-pair list: the sources are the even entries */
    uint32_t sources() const { return step == 2 ? count / 2 : count; }
};

Sources sources_of(vrel_ds_session_t *s) {
    Sources src;
    src.paths = vrel_session_sources(&s->sess, &src.count);
    const vrel_session_def_t *def = s->sess.def;
    if (def != nullptr && def->pair_list != 0)
        src.step = 2;
    return src;
}

/* Replaces the heap text at |slot| by a copy of |text|. 0 or ENOMEM. */
int replace_text(char **slot, const char *text) {
    char *copy = strdup(text);
    if (copy == nullptr)
        return ENOMEM;
    free(*slot);
    *slot = copy;
    return 0;
}

/* The storage instance file operations of |s| go through; NULL: the local file system. */
pvcl_t *storage_of(const vrel_ds_session_t *s) {
    return s->storage_pvcl != nullptr ? s->storage_pvcl : g_direct_pvcl;
}

int stat_path(const vrel_ds_session_t *s, const char *path, zv_stat_t *st, int flags) {
    if (path == nullptr)
        return EINVAL;
    pvcl_t *pv = storage_of(s);
    return pv != nullptr ? pvcl_file_stat(pv, path, st, flags, 0) : zv_file_stat(path, st, flags);
}

/* How many directories of |path|, from |path| up, do not exist yet (at most 1024). */
int32_t missing_levels(const vrel_ds_session_t *s, const char *path) {
    std::string p = path;
    int32_t n = 0;
    zv_stat_t st;
    while (n < 1024 && !p.empty() && p != "/" && p != "." &&
           stat_path(s, p.c_str(), &st, ZV_STAT_NOFOLLOW) == ENOENT) {
        n++;
        char up[ZV_PATH_MAX];
        if (zv_path_parent_dir(p.c_str(), up, sizeof(up)) < 0 || p == up)
            break;
        p = up;
    }
    return n;
}

/* 1 when |path| itself (not followed) is a symbolic link. */
bool is_link(const vrel_ds_session_t *s, const char *path) {
    zv_stat_t st;
    return stat_path(s, path, &st, ZV_STAT_NOFOLLOW) == 0 && st.type == ZV_FILE_TYPE_LNK;
}

bool local_paths(const vrel_ds_session_t *s) {
    return s->storage_pvcl == nullptr;
}

/* The local docroot a receiver's own folders are made beneath by descriptor, or NULL: none
 * applies (no docroot, a URI, a storage instance, which confines its own paths). */
const char *local_docroot(const vrel_ds_session_t *s) {
    const char *docroot = engine_docroot(g_vrel);
    return docroot != nullptr && !is_uri(docroot) && local_paths(s) ? docroot : nullptr;
}

/* zv_beneath_mk_t's |made|: notes the folder |name| just made in |dir_fd| (a vrel_ds_made_dirs). */
int note_made(int dir_fd, const char *name, void *arg) {
    auto *m = static_cast<vrel_ds_made_dirs *>(arg);
    if (m->lost)
        return 0;
    struct stat parent;
    struct stat made;
    // A folder that cannot be noted stays (made is made); none of the session's is then taken
    // back, as the chain from the first to the last would miss a link.
    if (fstat(dir_fd, &parent) != 0 || fstatat(dir_fd, name, &made, AT_SYMLINK_NOFOLLOW) != 0) {
        m->lost = true;
        return 0;
    }
    if (m->dirs.empty() && (m->top = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)) < 0) {
        m->lost = true;
        return 0;
    }
    try {
        m->dirs.push_back({parent.st_dev, parent.st_ino, made.st_dev, made.st_ino, name});
    } catch (...) {
        m->lost = true;
    }
    return 0;
}

/*
 * Makes the folder |path| beneath the folder |root| by descriptor (zv_beneath.h): with
 * |recursive| every missing folder on the way, else the last one only; each one made is noted
 * in |made|. 0 (also for a folder already there); EDOCROOT or ELOOP when |path| lies outside
 * |root| or a link on its way leads out of it; the system's error.
 */
int make_beneath(const char *root_path, const char *path, mode_t mode, bool recursive,
                 vrel_ds_made_dirs *made) {
    char rel[ZV_PATH_MAX];
    if (zv_beneath_rel(root_path, path, nullptr, rel, sizeof(rel)) != 0)
        return EDOCROOT;
    zv_beneath_root_t root;
    int rc = zv_beneath_root_open(&root, root_path);
    if (rc != 0)
        return rc;
    zv_beneath_mk_t mk = {mode, note_made, made, 0};
    int fd = -1;
    char leaf[ZV_BENEATH_NAME_SIZE];
    if (recursive) {
        rc = zv_beneath_open_dir(&root, rel, &mk, &fd);
    } else if ((rc = zv_beneath_place(&root, rel, nullptr, &fd, leaf, sizeof(leaf))) == 0 &&
               strcmp(leaf, ".") != 0) {
        if (mkdirat(fd, leaf, mode) == 0)
            (void)note_made(fd, leaf, made);
        else if (errno != EEXIST)
            rc = errno;
    }
    if (fd >= 0)
        close(fd);
    zv_beneath_root_close(&root);
    return rc;
}

/* 0 when the folder open on |fd| is the one of |dev| and |ino|; ESTALE otherwise. */
int same_dir(int fd, dev_t dev, ino_t ino) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    return st.st_dev == dev && st.st_ino == ino ? 0 : ESTALE;
}

/*
 * Removes the |k|th folder of |m| while it is empty: from the folder the first was made in,
 * down through the ones made (each by its name, never through a link, each still the folder
 * made), to the one it was made in. 0; ESTALE when a name no longer leads to the folder made;
 * ENOTEMPTY; the system's error.
 */
int remove_made(const vrel_ds_made_dirs *m, size_t k) {
    int cur = fcntl(m->top, F_DUPFD_CLOEXEC, 0);
    if (cur < 0)
        return errno;
    int rc = 0;
    for (size_t i = 0; i < k && rc == 0; i++) {
        const int next =
            openat(cur, m->dirs[i].name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        rc = next < 0 ? (errno == ENOTDIR || errno == ELOOP ? ESTALE : errno) : 0;
        if (next >= 0) {
            close(cur);
            cur = next;
            rc = same_dir(cur, m->dirs[i].dev, m->dirs[i].ino);
        }
    }
    const vrel_ds_made_dirs::Dir &d = m->dirs[k];
    if (rc == 0)
        rc = same_dir(cur, d.parent_dev, d.parent_ino);
    struct stat st;
    if (rc == 0 && fstatat(cur, d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        rc = errno;
    else if (rc == 0 && (!S_ISDIR(st.st_mode) || st.st_dev != d.dev || st.st_ino != d.ino))
        rc = ESTALE; // something else stands there now: not this session's to remove
    // AT_REMOVEDIR takes an empty folder only, and never follows the name.
    if (rc == 0 && unlinkat(cur, d.name.c_str(), AT_REMOVEDIR) != 0)
        rc = errno;
    close(cur);
    return rc;
}

bool receiving(const vrel_ds_session_t *s) {
    return s->sess.def != nullptr && s->sess.def->direction == VREL_DIR_RECV;
}

/* Parses and normalises |text|; a URI without a scheme counts as unparsable (22). */
int parse_uri(Uri &uri, const char *text) {
    int rc = zv_uri_parse(&uri.u, text);
    if (rc == 0 && !zv_uri_has_scheme(&uri.u))
        rc = EINVAL;
    if (rc == 0)
        rc = zv_uri_normalize(&uri.u, ZV_URI_MASK_SCHEME | ZV_URI_MASK_HOST | ZV_URI_MASK_PATH);
    return rc;
}

/* Sets the definition's credentials of the direction from a URI's user information. */
int take_userinfo_creds(vrel_session_def_t *def, const zv_uri_t *u) {
    if (!zv_uri_has_userinfo(u))
        return 0;
    HeapText info;
    info.p = zv_uri_userinfo_dup(u);
    if (info.p == nullptr)
        return ENOMEM;
    HeapText user;
    HeapText pass;
    if (zv_uri_userinfo_parse_dup(&user.p, &pass.p, info.p) != 0)
        return ENOMEM;
    int rc;
    if (def->direction == VREL_DIR_RECV) {
        rc = vrel_sessdef_set_dst_user(def, user.p);
        if (rc == 0)
            rc = vrel_sessdef_set_dst_pass(def, pass.p);
    } else {
        rc = vrel_sessdef_set_src_user(def, user.p);
        if (rc == 0)
            rc = vrel_sessdef_set_src_pass(def, pass.p);
    }
    return rc;
}

/* Replaces the URI at |slot| by its plain path. 0 or the conversion's code. */
int to_plain_path(char **slot) {
    char buf[ZV_PATH_MAX];
    int rc = read_uri_path_as_unix(*slot, buf, sizeof(buf));
    if (rc == 0)
        rc = replace_text(slot, buf);
    return rc;
}

/*
 * 0 when |path| has the scheme, host and port of |root13| (the root reduced
 * the same way); 1 when it has another root; a mask failure's code.
 */
int same_root(const char *path, const char *root13, int *mask_rc) {
    *mask_rc = 0;
    if (!is_uri(path))
        return 1;
    HeapText p13;
    int rc = zv_uristr_mask_dup(&p13.p, path, k_mask_root);
    if (rc != 0) {
        *mask_rc = rc;
        return rc;
    }
    // Equal roots, not merely a common prefix: "s3://bucket" is no root of "s3://bucket2".
    return strcasecmp(p13.p, root13) == 0 ? 0 : 1;
}

/* Step 3 of the storage root without a docroot: the URI root |u| of the session. */
int adopt_uri_root(vrel_ds_session_t *s, const zv_uri_t *u) {
    vrel_session_def_t *def = s->sess.def;
    vrel_error_t *err = &s->sess.error;
    int rc = take_userinfo_creds(def, u);
    if (rc != 0)
        return rc;
    char *root = nullptr;
    rc = zv_uri_mask_dup(&root, u, k_mask_root_query);
    if (rc != 0) {
        vrel_error(err, VREL_E_NO_SUCH_FILE, "Malformed uri.");
        return rc;
    }
    free(s->docroot_uri);
    s->docroot_uri = root;

    if (is_uri(def->srcbase)) {
        rc = to_plain_path(&def->srcbase);
        if (rc != 0) {
            vrel_error(err, VREL_E_NO_SUCH_FILE, "Malformed srcbase uri.");
            return rc;
        }
    }

    if (def->direction == VREL_DIR_RECV) {
        rc = to_plain_path(&def->dest);
        if (rc != 0)
            vrel_error(err, VREL_E_NO_SUCH_FILE, "Malformed uri.");
        return rc;
    }
    if (def->direction != VREL_DIR_SEND)
        return 0;

    const bool stdio = strncasecmp(s->docroot_uri, "stdio", 5) == 0;
    HeapText root13;
    if (!stdio) {
        rc = zv_uristr_mask_dup(&root13.p, s->docroot_uri, k_mask_root);
        if (rc != 0) {
            vrel_error(err, VREL_E_NO_SUCH_FILE, "Error testing path syntax, error: %d", rc);
            return rc;
        }
    }
    Sources src = sources_of(s);
    for (uint32_t i = 0; src.paths != nullptr && i < src.count; i += src.step) {
        if (src.paths[i] == nullptr)
            continue;
        if (s->sess.server && !empty(def->token) && is_uri(src.paths[i])) {
            vrel_error(err, VREL_E_TOKEN_URI_NO_DOCROOT, "Use of token requires docroot");
            return EINVAL;
        }
        if (!stdio) {
            int mask_rc = 0;
            if (same_root(src.paths[i], root13.p, &mask_rc) != 0) {
                if (mask_rc != 0) {
                    vrel_error(err, VREL_E_NO_SUCH_FILE, "Malformed uri: %s, error: %d",
                               LogPath(src.paths[i]).c_str(), mask_rc);
                    return mask_rc;
                }
                vrel_error(err, VREL_E_MIXED_SOURCE_SCHEMES, nullptr);
                return EINVAL;
            }
        }
        rc = to_plain_path(&src.paths[i]);
        if (rc != 0) {
            vrel_error(err, VREL_E_NO_SUCH_FILE, "Malformed uri.");
            return rc;
        }
    }
    if (!empty(def->archive_dir)) {
        if (!stdio) {
            int mask_rc = 0;
            if (same_root(def->archive_dir, root13.p, &mask_rc) != 0) {
                if (mask_rc != 0) {
                    vrel_error(err, VREL_E_NO_SUCH_FILE, "Malformed move-after-transfer uri.");
                    return mask_rc;
                }
                vrel_error(err, VREL_E_MIXED_ARCHIVE_SCHEMES, nullptr);
                return EINVAL;
            }
        }
        if (is_uri(def->archive_dir)) {
            rc = to_plain_path(&def->archive_dir);
            if (rc != 0) {
                vrel_error(err, VREL_E_NO_SUCH_FILE, "Malformed move-after-transfer uri.");
                return rc;
            }
        }
    }
    return 0;
}

/* The text of a docroot validity failure. */
const char *docroot_invalid_text(int rc, char *buf, size_t size) {
    switch (rc) {
    case ENOENT:
        return "Directory not found";
    case ENOTDIR:
        return "Docroot is not a directory";
    default:
        break;
    }
    char sys[128];
    if (zv_platform_errstr(rc, sys, sizeof(sys)) == 0 && sys[0] != '\0')
        zv_str_ncpy(buf, sys, size);
    else
        snprintf(buf, size, "Unknown error: %d", rc);
    return buf;
}

/* Adds one to a session counter that the task and the event thread both count into. */
void count(uint64_t &counter) {
    std::atomic_ref<uint64_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

} // namespace

/* ---- Open-time checks ------------------------------------------------------ */

namespace zv_ds {

int _set_pvcl(vrel_ds_session_t *s) try {
    if (s == nullptr || s->sess.def == nullptr)
        return EINVAL;
    vrel_session_def_t *def = s->sess.def;
    vrel_error_t *err = &s->sess.error;
    const char *docroot = engine_docroot(g_vrel);

    if (docroot != nullptr) {
        if (!is_uri(docroot)) {
            if (zv_dbg_level() > 0)
                zv_dbg("vrel_ds_session: Non-URI docroot, nothing to do");
            return 0;
        }
        Uri uri;
        int rc = parse_uri(uri, docroot);
        if (rc != 0) {
            zv_err("Failed to parse uri docroot err=%d", rc);
            vrel_error(err, VREL_E_SESSION_INTERNAL, "Server configuration error.");
            return rc;
        }
        char *copy = strdup(docroot);
        if (copy == nullptr)
            return ENOMEM;
        free(s->docroot_uri);
        s->docroot_uri = copy;
        const char *creds = g_vrel->module_creds;
        if (def->direction == VREL_DIR_RECV)
            rc = vrel_sessdef_set_dst_creds_from(def, creds);
        else if (def->direction == VREL_DIR_SEND)
            rc = vrel_sessdef_set_src_creds_from(def, creds);
        else
            rc = EINVAL;
        if (rc != 0)
            return rc;
    } else {
        const char *root = nullptr;
        if (def->direction == VREL_DIR_SEND) {
            Sources src = sources_of(s);
            if (src.paths == nullptr || src.count == 0 || src.paths[0] == nullptr)
                return 0;
            if (!is_uri(src.paths[0])) {
                for (uint32_t i = src.step; i < src.count; i += src.step) {
                    if (is_uri(src.paths[i])) {
                        vrel_error(err, VREL_E_MIXED_SOURCE_SCHEMES, nullptr);
                        return EINVAL;
                    }
                }
                if (is_uri(def->archive_dir)) {
                    vrel_error(err, VREL_E_MIXED_ARCHIVE_SCHEMES, nullptr);
                    return EINVAL;
                }
                return 0;
            }
            root = src.paths[0];
        } else if (def->direction == VREL_DIR_RECV) {
            if (!is_uri(def->dest))
                return 0;
            root = def->dest;
        } else {
            return 0;
        }
        // The root text is replaced by its plain path below: parse a copy.
        std::string root_text(root);
        Uri uri;
        int rc = parse_uri(uri, root_text.c_str());
        if (rc != 0) {
            vrel_error(err, VREL_E_NO_SUCH_FILE, "Error parsing URI.");
            return rc;
        }
        rc = adopt_uri_root(s, &uri.u);
        if (rc != 0)
            return rc;
    }

    // A URI storage root is only ever reached through a storage instance.
    if (s->proto_handler_init == nullptr) {
        zv_err("No protocol handler for the storage root %s", LogPath(s->docroot_uri).c_str());
        vrel_error(err, VREL_E_SESSION_INTERNAL, "Session initiation failed");
        return EINVAL;
    }
    int rc = s->proto_handler_init(s->proto_handler_ctx, s, s->docroot_uri, &s->storage_pvcl);
    if (rc != 0) {
        zv_err("Error initializing protocol handler err(%d)", rc);
        vrel_error(err, VREL_E_SESSION_INTERNAL, "Session initiation failed");
        return rc;
    }
    if (s->storage_pvcl != nullptr && def->resume > 1) {
        zv_log("Downgrading resume policy to RESUME_POLICY_ATTRS");
        def->resume = 1;
    }
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

int _vrel_ds_session_has_docroot_access(vrel_ds_session_t *s) try {
    if (s == nullptr || s->sess.def == nullptr)
        return 0;
    vrel_session_def_t *def = s->sess.def;
    vrel_error_t *err = &s->sess.error;
    const char *docroot = engine_docroot(g_vrel);
    UserSet user;
    zv_uac_docroot_option_set_t *dr = user.docroot();
    if (dr != nullptr && docroot != nullptr) {
        if (def->direction == VREL_DIR_SEND && !dr->read_allowed) {
            vrel_error(err, VREL_E_PERMISSION, "Read access denied for user");
            return VREL_E_PERMISSION;
        }
        if (def->direction == VREL_DIR_RECV && !dr->write_allowed) {
            vrel_error(err, VREL_E_PERMISSION, "Write access denied for user");
            return VREL_E_PERMISSION;
        }
        if ((def->xopt_flags & VREL_XOPT_SRC_ANY) != 0 && !dr->write_allowed) {
            vrel_error(err, VREL_E_PERMISSION, "Write access denied for user");
            return VREL_E_PERMISSION;
        }
    }
    if (s->storage_pvcl != nullptr && docroot != nullptr) {
        zv_stat_t st;
        int rc = pvcl_file_stat(s->storage_pvcl, "/", &st, 0, 0);
        if (rc != 0) {
            char text[128];
            zv_err("docroot stat failed %d (%s)", rc,
                   zv_platform_errstr_inline(rc, text, sizeof(text)));
        } else if (st.type != ZV_FILE_TYPE_DIR) {
            zv_err("Docroot is not a directory.");
            rc = ENOTDIR;
        }
        if (rc != 0) {
            vrel_error(err, VREL_E_PERMISSION, "Read access denied for user");
            return VREL_E_PERMISSION;
        }
    }
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

int _dst_prepend_docroot(vrel_t *engine, vrel_ds_session_t *s) try {
    if (s == nullptr || s->sess.def == nullptr)
        return 0;
    const char *docroot = engine_docroot(engine);
    if (docroot == nullptr)
        return 0;
    vrel_session_def_t *def = s->sess.def;
    vrel_error_t *err = &s->sess.error;
    if (is_uri(def->dest))
        vrel_error(err, VREL_E_DST_URI_WITH_DOCROOT, nullptr);
    if (s->storage_pvcl == nullptr) {
        int rc = zv_docroot_isvalid(docroot, 0);
        if (rc != 0) {
            if (zv_dbg_level() > 0)
                zv_dbg("Invalid docroot: %s (%d)", LogPath(docroot).c_str(), rc);
            char text[128];
            vrel_error(err, VREL_E_DST_CREATE_BAD_DOCROOT, "%s: %s",
                       vrel_errno2str(VREL_E_DST_CREATE_BAD_DOCROOT),
                       docroot_invalid_text(rc, text, sizeof(text)));
            return VREL_E_DST_CREATE_BAD_DOCROOT;
        }
    }
    const char *root = join_root(docroot);
    char buf[ZV_PATH_MAX];
    int code = join_under_root(root, def->dest != nullptr ? def->dest : "", buf, sizeof(buf));
    // Nothing is created or written through a link that leads out of a local docroot.
    if (code == 0 && local_paths(s) && root[0] != '\0' &&
        vrel_ds_local_path_confined(root, buf) != 0) {
        zv_err("Destination %s rejected.  A symbolic link leads outside docroot (%s).",
               LogPath(buf).c_str(), LogPath(docroot).c_str());
        code = VREL_E_OUTSIDE_DOCROOT;
    }
    if (code != 0) {
        vrel_error(err, code, nullptr);
        return code;
    }
    if (replace_text(&def->dest, buf) != 0) {
        vrel_error(err, VREL_E_MEMORY, nullptr);
        return VREL_E_MEMORY;
    }
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

} // namespace zv_ds

int srcbase_docroot_adjust(vrel_t *engine, vrel_ds_session_t *s) try {
    if (s == nullptr || s->sess.def == nullptr)
        return -1;
    const char *docroot = engine_docroot(engine);
    vrel_session_def_t *def = s->sess.def;
    if (docroot == nullptr || empty(def->srcbase))
        return 0;
    char buf[VREL_DS_SRC_PATH_SIZE];
    if (zv_canonicalized_path(join_root(docroot), def->srcbase, buf, sizeof(buf)) != 0 ||
        replace_text(&def->srcbase, buf) != 0) {
        zv_err("failed to construct srcbase according to docroot");
        return -1;
    }
    return 0;
} catch (...) {
    return zv::exception_code(__func__) != 0 ? -1 : 0;
}

namespace zv_ds {

int _vrel_path_check_target_preexists(vrel_ds_session_t *s) try {
    if (s == nullptr || s->sess.def == nullptr)
        return 0;
    if (s->stdio_mode) {
        s->sess.target_path_preexists = 1;
        return 0;
    }
    const char *dest = s->sess.def->dest;
    zv_stat_t st;
    int rc = stat_path(s, dest, &st, 0);
    int recorded = 0;
    if (rc == EIO || rc == EDOCROOT) {
        vrel_error(&s->sess.error, VREL_E_DST_PATH_CHECK,
                   "Destination path check failed: rc=%d (%s)", rc, zv_errno2str(rc));
        recorded = VREL_E_DST_PATH_CHECK;
    }
    s->sess.target_path_preexists = rc == 0 ? 1 : 0;
    if (zv_dbg_level() > 0)
        zv_dbg("check_target_preexists: path %s, target_path_preexists %d", LogPath(dest).c_str(),
               s->sess.target_path_preexists);
    return recorded;
} catch (...) {
    return zv::exception_code(__func__);
}

} // namespace zv_ds

int srcs_set_targetdir(vrel_t *engine, vrel_ds_session_t *s) try {
    if (s == nullptr || s->sess.def == nullptr)
        return -1;
    vrel_session_def_t *def = s->sess.def;
    vrel_error_t *err = &s->sess.error;
    s->sess.target_must_be_dir = 0;
    s->target_skip_topdir = 0;
    Sources src = sources_of(s);
    const char *docroot = engine_docroot(engine);
    char text[128];

    if (!s->stdio_mode && docroot != nullptr) {
        for (uint32_t i = 0; src.paths != nullptr && i < src.count; i += src.step) {
            if (src.paths[i] == nullptr)
                continue;
            char buf[VREL_DS_SRC_PATH_SIZE];
            const int code = join_under_root(join_root(docroot), src.paths[i], buf, sizeof(buf));
            if (code != 0) {
                vrel_error(err, code, nullptr);
                return -1;
            }
            if (replace_text(&src.paths[i], buf) != 0) {
                vrel_error(err, VREL_E_MEMORY, nullptr);
                return -1;
            }
        }
    }

    // A source a server sends that leads out of its docroot is never looked at: the sender
    // refuses it whether or not something is there, and so the open must not tell (63 for a
    // missing one, a folder's target for an existing one).
    const bool confined = !s->stdio_mode && docroot != nullptr && zv_source::reads_confined(s, def);
    auto leads_out = [&](const char *path) {
        return confined && vrel_ds_read_path_confined(docroot, path, 1) == EDOCROOT;
    };

    if (def->stdiotar_dest) {
        for (uint32_t i = 0; src.paths != nullptr && i < src.count; i += src.step) {
            if (leads_out(src.paths[i]))
                continue;
            zv_stat_t st;
            int rc = stat_path(s, src.paths[i], &st, 0);
            if (rc != 0) {
                vrel_error(err, VREL_E_SOURCE_STAT, "%s",
                           zv_platform_errstr_inline(rc, text, sizeof(text)));
                return -1;
            }
            if (st.type == ZV_FILE_TYPE_DIR) {
                zv_err("Directory %s illegal when destination is stdio_tar",
                       LogPath(src.paths[i]).c_str());
                vrel_error(err, VREL_E_EXPECTED_REGULAR,
                           "Source directories not allowed when destination is stdio_tar");
                return -1;
            }
        }
    }

    const uint32_t n = src.sources();
    if (src.step == 1 && (n > 1 || !empty(def->srcbase))) {
        s->sess.target_must_be_dir = 1;
        if (zv_dbg_level() > 0)
            zv_dbg("Number of copy sources %d > 1. Target must be a directory",
                   static_cast<int>(n));
        return 0;
    }
    if (n != 1)
        return 0;
    const char *one = src.paths != nullptr ? src.paths[0] : nullptr;
    if (one == nullptr) {
        vrel_error(err, VREL_E_NO_SOURCE_LIST, nullptr);
        return -1;
    }
    if (leads_out(one))
        return 0;
    zv_stat_t st;
    int rc = stat_path(s, one, &st, 0);
    if (rc == ENOENT && (def->xopt_flags & VREL_XOPT_SYMLINK_CREATE) != 0 && is_link(s, one)) {
        zv_log("Copying a dangling symbolic link %s", LogPath(one).c_str());
        return 0;
    }
    if (rc != 0) {
        vrel_error(err, VREL_E_SOURCE_STAT, "%s",
                   zv_platform_errstr_inline(rc, text, sizeof(text)));
        return -1;
    }
    if (st.type != ZV_FILE_TYPE_DIR)
        return 0;
    if ((def->xopt_flags & (VREL_XOPT_SYMLINK_CREATE | VREL_XOPT_SYMLINK_SKIP)) != 0 &&
        is_link(s, one)) {
        s->sess.target_must_be_dir = 0;
        if (zv_dbg_level() > 0)
            zv_dbg("Source path %s is a symlink pointing to directory. But we are copying the "
                   "symlink itself. Target must NOT be directory as well.",
                   LogPath(one).c_str());
    } else {
        s->sess.target_must_be_dir = 1;
        if (zv_dbg_level() > 0)
            zv_dbg("Source path %s is a directory. Target must be directory as well.",
                   LogPath(one).c_str());
    }
    return 0;
} catch (...) {
    return zv::exception_code(__func__) != 0 ? -1 : 0;
}

int vrel_ds_session_check_targetdir(vrel_ds_session_t *s) try {
    if (s == nullptr || s->sess.def == nullptr)
        return -1;
    vrel_session_def_t *def = s->sess.def;
    vrel_error_t *err = &s->sess.error;
    vrel_ds_destinfo_t *d = &s->dest;
    d->dpath = def->dest;
    d->several_sources = 0;
    d->must_ftype = 0;
    d->dpath_exists = 0;
    d->dpath_ftype = 0;
    d->mk_hierarchy = 0;
    d->create_dir = 0;
    vrel_ds_session_forget_targetdir(s);
    Sources src = sources_of(s);
    const uint32_t n = src.sources();
    if (zv_dbg_level() > 0)
        zv_dbg("vrel_path_check_targetdir, dpath %s source_num %u", LogPath(d->dpath).c_str(), n);

    bool single_dir = false;
    if (s->sess.target_must_be_dir)
        d->must_ftype = VREL_DS_FT_DIR;
    if ((def->create_policy & k_create_hierarchy) != 0) {
        d->mk_hierarchy = 1;
        d->must_ftype = VREL_DS_FT_DIR;
    } else if (d->must_ftype == VREL_DS_FT_DIR) {
        if (n == 1)
            single_dir = true;
        else
            d->several_sources = 1;
    }

    zv_stat_t st;
    int rc = stat_path(s, d->dpath, &st, 0);
    if (rc == ENOENT && (def->xopt_flags & VREL_XOPT_SYMLINK_CREATE) != 0 && is_link(s, d->dpath)) {
        d->dpath_ftype = VREL_DS_FT_OTHER;
        d->must_ftype = VREL_DS_FT_OTHER;
        return 0;
    }
    if (rc != 0) {
        if (zv_dbg_level() > 0)
            zv_dbg("%s dpath does not pre-exist", LogPath(d->dpath).c_str());
    } else {
        d->dpath_exists = 1;
        d->dpath_ftype = st.type == ZV_FILE_TYPE_REG   ? VREL_DS_FT_FILE
                         : st.type == ZV_FILE_TYPE_DIR ? VREL_DS_FT_DIR
                                                       : VREL_DS_FT_OTHER;
    }

    if (d->must_ftype != VREL_DS_FT_DIR || s->stdio_mode)
        return 0;
    if (d->several_sources) {
        if (d->dpath_exists && d->dpath_ftype == VREL_DS_FT_DIR)
            return 0;
        if (d->dpath_exists) {
            zv_err("Destination path is not a directory %s", LogPath(d->dpath).c_str());
            vrel_error(err, VREL_E_DST_MUST_BE_DIR, "Destination path is not a directory");
        } else {
            zv_err("Destination path directory does not exist %s", LogPath(d->dpath).c_str());
            vrel_error(err, VREL_E_DST_MUST_PREEXIST, "Destination path directory does not exist");
        }
        return -1;
    }
    if (d->dpath_exists) {
        if (d->dpath_ftype == VREL_DS_FT_DIR)
            return 0;
        char shown[ZV_PATH_MAX];
        vrel_error(err, VREL_E_DST_MUST_BE_DIR,
                   "Destination path already exists but is not a directory %s",
                   vrel_ds_path_for_peer(s, LogPath(d->dpath).c_str(), shown, sizeof(shown)));
        zv_err("%s already exists, but is not a directory", LogPath(d->dpath).c_str());
        return -1;
    }
    if (!d->mk_hierarchy && !single_dir)
        return 0;
    if (single_dir)
        d->create_dir = 1;
    if (empty(d->dpath))
        return 0;
    const char *docroot = local_docroot(s);
    auto refuse_outside = [&]() {
        zv_err("Destination %s rejected.  A symbolic link leads outside docroot (%s).",
               LogPath(d->dpath).c_str(), LogPath(docroot).c_str());
        vrel_error(err, VREL_E_OUTSIDE_DOCROOT, nullptr);
        return -1;
    };
    // A receiver that discards what it receives makes nothing, a folder for it neither; a
    // destination through a link out of the docroot is refused all the same.
    if ((def->xopt_flags & VREL_XOPT_DISCARD) != 0)
        return docroot != nullptr && vrel_ds_local_path_confined(docroot, d->dpath) != 0
                   ? refuse_outside()
                   : 0;
    mode_t mode = zv_get_dirmode(0755);
    if (local_paths(s)) {
        // The peer named it: made beneath the docroot by descriptor, never through a link out.
        // A client's own destination is made by descriptor as well (beneath the file system's
        // root), so that what it made can be taken back by the same folders.
        auto made = std::unique_ptr<vrel_ds_made_dirs>(new (std::nothrow) vrel_ds_made_dirs());
        if (!made) {
            vrel_error(err, VREL_E_MEMORY, nullptr);
            return -1;
        }
        rc = make_beneath(docroot != nullptr ? docroot : "/", d->dpath, mode, d->mk_hierarchy != 0,
                          made.get());
        // What this session made, also on the way to a refusal, so that a session that fails
        // to open can take it back.
        d->created_levels = static_cast<int32_t>(made->dirs.size());
        if (!made->dirs.empty() || made->lost)
            d->made = made.release();
        if (rc == EDOCROOT || rc == ELOOP)
            return refuse_outside();
    } else {
        // A storage instance confines its own paths (its provider's rule).
        pvcl_t *pv = storage_of(s);
        const int32_t missing = missing_levels(s, d->dpath);
        rc = pvcl_dir_create(pv, d->dpath, &mode, d->mk_hierarchy, nullptr);
        if (rc == 0)
            d->created_levels = missing;
    }
    if (rc == EEXIST)
        rc = 0;
    if (rc != 0) {
        char text[128];
        zv_err("%s, errno:%d, err desc:%s", "Destination path create failed ", rc,
               zv_platform_errstr_inline(rc, text, sizeof(text)));
        char shown[ZV_PATH_MAX];
        vrel_error(err, VREL_E_DST_DIR_CREATE, "Destination path directory create failed %s",
                   vrel_ds_path_for_peer(s, LogPath(d->dpath).c_str(), shown, sizeof(shown)));
        return -1;
    }
    return 0;
} catch (...) {
    return zv::exception_code(__func__) != 0 ? -1 : 0;
}

int vrel_ds_session_undo_targetdir(vrel_ds_session_t *s) try {
    if (s == nullptr)
        return EINVAL;
    vrel_ds_destinfo_t *d = &s->dest;
    const int32_t levels = d->created_levels;
    std::unique_ptr<vrel_ds_made_dirs> made(d->made);
    d->made = nullptr;
    d->created_levels = 0;
    if (levels <= 0 || empty(d->dpath))
        return 0;
    if (made) {
        if (made->lost) {
            zv_log("Destination directories made below %s for a session that failed to open kept",
                   LogPath(d->dpath).c_str());
            return 0;
        }
        // Deepest first, each only while empty: whatever came into it meanwhile is not this
        // session's to remove. By the folder each was made in, so a link repointed since leads
        // nowhere.
        for (size_t k = made->dirs.size(); k-- > 0;) {
            const char *name = made->dirs[k].name.c_str();
            const int rc = remove_made(made.get(), k);
            if (rc != 0) {
                zv_log("Destination directory %s (below %s) made for a session that failed to "
                       "open kept (%d)",
                       name, LogPath(d->dpath).c_str(), rc);
                return rc;
            }
            if (zv_dbg_level() > 0)
                zv_dbg("Removed destination directory %s (below %s) of a session that failed to "
                       "open",
                       name, LogPath(d->dpath).c_str());
        }
        return 0;
    }
    if (local_paths(s))
        return 0; // nothing noted, nothing taken back
    // A storage instance's own folders, by name through the instance, which confines its
    // paths; only a folder, and only while empty.
    pvcl_t *pv = s->storage_pvcl;
    std::string p = d->dpath;
    for (int32_t i = 0; i < levels; i++) {
        zv_stat_t st;
        int rc = pvcl_file_stat(pv, p.c_str(), &st, ZV_STAT_NOFOLLOW, 0);
        if (rc == 0 && st.type != ZV_FILE_TYPE_DIR)
            rc = ENOTDIR;
        if (rc == 0)
            rc = pvcl_item_delete(pv, p.c_str(), 0);
        if (rc != 0) {
            zv_log("Destination directory %s made for a session that failed to open kept (%d)",
                   LogPath(p.c_str()).c_str(), rc);
            return rc;
        }
        if (zv_dbg_level() > 0)
            zv_dbg("Removed destination directory %s of a session that failed to open",
                   LogPath(p.c_str()).c_str());
        char up[ZV_PATH_MAX];
        if (zv_path_parent_dir(p.c_str(), up, sizeof(up)) < 0)
            break;
        p = up;
    }
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

void vrel_ds_session_forget_targetdir(vrel_ds_session_t *s) {
    if (s == nullptr)
        return;
    delete s->dest.made;
    s->dest.made = nullptr;
    s->dest.created_levels = 0;
}

/* ---- Data paths ------------------------------------------------------------- */

int vrel_ds_session_path_to(vrel_ds_session_t *s, char *out, const char *path, size_t size,
                            int flags, int apply_root, size_t *out_len) try {
    if (s == nullptr || out == nullptr || path == nullptr)
        return EINVAL;
    size_t pos = out_len != nullptr ? *out_len : 0;
    int rc;
    if (!apply_root) {
        if (is_uri(path)) {
            char *stripped = nullptr;
            rc = zv_url_stripped(path, &stripped);
            if (rc == 0)
                rc = zv_str_to(out, stripped, size, &pos);
            free(stripped);
        } else {
            rc = zv_str_to(out, path, size, &pos);
        }
    } else if (flags != 0 && s->docroot_uri != nullptr) {
        const char *root = s->docroot_uri;
        if (zv_uri_valid_uri(root)) {
            Uri uri;
            rc = zv_uri_parse(&uri.u, root);
            if (rc == 0)
                rc = zv_uri_take_ownership(&uri.u);
            if (rc == 0 && (flags & VREL_DS_PATH_CREDS) != 0 && s->sess.def != nullptr) {
                const vrel_session_def_t *def = s->sess.def;
                const bool rx = def->direction == VREL_DIR_RECV;
                const char *user = rx ? def->pvcl_dst_user : def->pvcl_src_user;
                const char *pass = rx ? def->pvcl_dst_pass : def->pvcl_src_pass;
                HeapText info;
                rc = zv_uri_userinfo_create(&info.p, user, pass);
                if (rc == 0 && info.p != nullptr)
                    rc = zv_uri_userinfo_set(&uri.u, info.p);
            }
            if (rc != 0) {
                zv_err("Error adding root to path");
                return rc;
            }
            rc = zv_uri_path_append(&uri.u, path, ZV_URI_PATH_ESCAPE);
            if (rc != 0) {
                zv_err("Error adding path to uri");
                return rc;
            }
            rc = zv_uri_to(out, &uri.u, size, &pos);
        } else {
            rc = zv_str_to(out, root, size, &pos);
            const size_t n = strlen(root);
            if (rc == 0 && (n == 0 || root[n - 1] != '/'))
                rc = zv_str_to(out, "/", size, &pos);
            while (*path == '/')
                path++;
            if (rc == 0)
                rc = zv_str_to(out, path, size, &pos);
        }
    } else {
        rc = zv_str_to(out, path, size, &pos);
    }
    if (out_len != nullptr)
        *out_len = pos;
    return rc;
} catch (...) {
    return zv::exception_code(__func__);
}

int vrel_ds_session_source_to(vrel_ds_session_t *s, char *out, size_t size, uint32_t index,
                              int flags, size_t *out_len) {
    if (s == nullptr || out == nullptr)
        return EINVAL;
    Sources src = sources_of(s);
    if (src.paths == nullptr || index >= src.count || src.paths[index] == nullptr)
        return ERANGE;
    const bool sender = s->sess.def != nullptr && s->sess.def->direction == VREL_DIR_SEND;
    return vrel_ds_session_path_to(s, out, src.paths[index], size, flags, sender ? 1 : 0, out_len);
}

int vrel_ds_session_dest_to(vrel_ds_session_t *s, char *out, size_t size, int flags,
                            size_t *out_len) {
    if (s == nullptr || out == nullptr || s->sess.def == nullptr)
        return EINVAL;
    const char *dest = s->sess.def->dest != nullptr ? s->sess.def->dest : "";
    return vrel_ds_session_path_to(s, out, dest, size, flags, receiving(s) ? 1 : 0, out_len);
}

int vrel_ds_validate_local_file(vrel_ds_session_t *s, const char *path, int write_check) try {
    if (s == nullptr || path == nullptr)
        return EACCES;
    char full[ZV_PATH_MAX];
    if (vrel_ds_session_path_to(s, full, path, sizeof(full), VREL_DS_PATH_ROOT, 1, nullptr) != 0) {
        zv_err("%s rejected.  Path too long.", LogPath(path).c_str());
        count(s->sess.docroot_checked);
        count(s->sess.docroot_rejected);
        return EACCES;
    }
    count(s->sess.docroot_checked);
    UserSet user;
    zv_uac_docroot_option_set_t *dr = user.docroot();
    const char *docroot = engine_docroot(g_vrel);
    if (docroot != nullptr) {
        if (!zv_path_within_docroot(full, docroot)) {
            zv_err("%s rejected.  Falls outside docroot (%s).", LogPath(full).c_str(),
                   LogPath(docroot).c_str());
            count(s->sess.docroot_rejected);
            return EACCES;
        }
        const bool writes = write_check != VREL_DS_CHECK_READ || receiving(s);
        if (writes && write_check != VREL_DS_CHECK_PLACED && local_paths(s) &&
            s->docroot_uri == nullptr && !is_uri(docroot) &&
            vrel_ds_local_path_confined(docroot, full) != 0) {
            zv_err("%s rejected.  A symbolic link leads outside docroot (%s).",
                   LogPath(full).c_str(), LogPath(docroot).c_str());
            count(s->sess.docroot_rejected);
            return EACCES;
        }
        if (dr != nullptr && !(writes ? dr->write_allowed : dr->read_allowed)) {
            zv_err("%s rejected.  Access denied by docroot.", LogPath(full).c_str());
            count(s->sess.docroot_rejected);
            return EACCES;
        }
    }
    if (!zv_docroot_check_restriction(full, dr)) {
        zv_err("%s skipped.  Fails docroot restrictions.", LogPath(full).c_str());
        count(s->sess.docroot_rejected);
        return EACCES;
    }
    count(s->sess.docroot_accepted);
    return 0;
} catch (...) {
    zv::exception_code(__func__);
    return EACCES;
}

int zv_path_within_docroot(const char *path, const char *docroot) try {
    if (path == nullptr || docroot == nullptr)
        return 0;
    const bool path_uri = is_uri(path);
    const bool root_uri = is_uri(docroot);
    if (zv_dbg_level() >= 2)
        zv_dbg("%s: path is%s uri, docroot is%s uri", __func__, path_uri ? "" : " not",
               root_uri ? "" : " not");
    if (path_uri != root_uri)
        return 0;
    if (path_uri) {
        for (const char *text : {path, docroot}) {
            Uri uri;
            int rc = zv_uri_parse(&uri.u, text);
            if (rc != 0) {
                zv_err("Failed[%d] to init uri object with '%s'", rc, LogPath(text).c_str());
                return 0;
            }
        }
    }
    // Both forms compare canonical (decoded) paths on whole components.
    return zv_docroot_check(docroot, path) == 0 ? 1 : 0;
} catch (...) {
    zv::exception_code(__func__);
    return 0;
}

/* ---- Helpers ------------------------------------------------------------------ */

const char *vrel_ds_path_for_log(const char *text, char *buf, size_t size) {
    if (buf == nullptr || size == 0)
        return "";
    if (text == nullptr) {
        zv_str_ncpy(buf, "(null)", size);
        return buf;
    }
    const char *sep = strstr(text, "://");
    if (sep == nullptr) {
        zv_str_ncpy(buf, text, size);
        return buf;
    }
    int rc = zv_uristr_mask_ncpy(buf, text, size, ~(ZV_URI_MASK_USERINFO | ZV_URI_MASK_QUERY));
    if (rc != 0 && rc != EBUFFER) {
        // Not a URI we can take apart: nothing after the scheme can be shown safely.
        size_t n = static_cast<size_t>(sep - text);
        if (n > 16)
            n = 16;
        snprintf(buf, size, "%.*s://(hidden)", static_cast<int>(n), text);
    }
    return buf;
}

int vrel_ds_local_path_confined(const char *docroot, const char *path) try {
    if (path == nullptr)
        return EDOCROOT;
    if (docroot == nullptr || docroot[0] == '\0')
        return 0;
    if (is_uri(docroot) || is_uri(path))
        return EDOCROOT;
    if (zv_docroot_check(docroot, path) != 0)
        return EDOCROOT;
    char root[ZV_PATH_MAX];
    char real[ZV_PATH_MAX];
    if (zv_path_canonical_path(docroot, root, sizeof(root)) != 0 ||
        zv_path_canonical_path(path, real, sizeof(real)) != 0)
        return EDOCROOT;
    return vrel_wp_links_stay_inside(root, real);
} catch (...) {
    zv::exception_code(__func__);
    return EDOCROOT;
}

namespace {

/* The docroot a sender's reads are confined to, resolved into |out|; false when none applies. */
bool read_root(const char *docroot, char *out, size_t size) {
    if (docroot == nullptr || docroot[0] == '\0' || is_uri(docroot))
        return false;
    char canon[ZV_PATH_MAX];
    if (zv_path_canonical_path(docroot, canon, sizeof(canon)) != 0)
        return zv_str_ncpy(out, docroot, size) == 0; // too long to canonicalise: lexical checks
    if (strcmp(canon, "/") == 0)
        return false;
    if (zv_file_realpath(canon, out, size) != 0 && zv_str_ncpy(out, canon, size) != 0)
        return false;
    return true;
}

/*
 * Where the absolute |path| leads though some of it does not exist (or cannot be looked at):
 * its links followed as far as its names exist, dangling ones included, the names from the
 * first missing one on taken as they stand. 0 with the path in |out|; ELOOP after 40 links;
 * ENAMETOOLONG when the path passes ZV_FILE_PATH_MAX.
 */
int resolve_as_far_as_exists(const char *path, std::string &out) {
    std::vector<std::string> todo; // the names still to take, the next one last
    auto push_names = [&todo](const std::string &text) {
        std::vector<std::string> names;
        size_t at = 0;
        while (at <= text.size()) {
            size_t end = text.find('/', at);
            if (end == std::string::npos)
                end = text.size();
            if (end > at)
                names.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        todo.insert(todo.end(), names.rbegin(), names.rend());
    };
    push_names(path);
    std::vector<std::string> parts; // the path so far, its links resolved while it exists
    bool exists = true;
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(name);
        std::string now;
        for (const std::string &p : parts)
            now += "/" + p;
        if (now.size() >= ZV_FILE_PATH_MAX)
            return ENAMETOOLONG;
        struct stat st;
        if (!exists || lstat(now.c_str(), &st) != 0) {
            exists = false;
            continue;
        }
        if (!S_ISLNK(st.st_mode))
            continue;
        if (++links > 40)
            return ELOOP;
        char target[ZV_FILE_PATH_MAX];
        const ssize_t n = readlink(now.c_str(), target, sizeof(target));
        if (n < 0 || static_cast<size_t>(n) >= sizeof(target))
            return n < 0 ? errno : ENAMETOOLONG;
        parts.pop_back();
        if (target[0] == '/')
            parts.clear();
        push_names(std::string(target, static_cast<size_t>(n)));
    }
    out.clear();
    for (const std::string &p : parts)
        out += "/" + p;
    if (out.empty())
        out = "/";
    return 0;
}

/*
 * 0 when |path| resolves inside |root| (resolved); EDOCROOT otherwise. A path that does not
 * exist is judged by where it leads as far as it exists (resolve_as_far_as_exists): one through
 * a link out is refused as an existing one is, so the answer tells nothing of what lies outside.
 */
int resolves_inside(const char *root, const char *path) {
    char real[ZV_FILE_PATH_MAX];
    int rc = zv_file_realpath(path, real, sizeof(real));
    if (rc == ENOENT || rc == ENOTDIR || rc == EACCES) {
        // Nothing this end can read there; where it would be decides.
        std::string led;
        rc = resolve_as_far_as_exists(path, led);
        if (rc == 0)
            return zv_docroot_check(root, led.c_str()) == 0 ? 0 : EDOCROOT;
    }
    if (rc == ENAMETOOLONG)
        return rc; // cannot be vouched for, and not for a way out: the caller fails it so
    if (rc != 0)
        return EDOCROOT; // a loop: cannot be vouched for
    return zv_docroot_check(root, real) == 0 ? 0 : EDOCROOT;
}

} // namespace

int vrel_ds_read_path_confined(const char *docroot, const char *path, int follow_final) try {
    if (path == nullptr)
        return EDOCROOT;
    char root[ZV_FILE_PATH_MAX];
    if (!read_root(docroot, root, sizeof(root)) || is_uri(path))
        return 0;
    char canon[ZV_PATH_MAX];
    if (zv_path_canonical_path(path, canon, sizeof(canon)) != 0 || canon[0] != '/')
        return EDOCROOT;
    // Lexically below the docroot as given or as resolved (a docroot reached through a link).
    char given[ZV_PATH_MAX];
    if (zv_path_canonical_path(docroot, given, sizeof(given)) != 0 ||
        (zv_docroot_check(given, canon) != 0 && zv_docroot_check(root, canon) != 0))
        return EDOCROOT;
    if (follow_final)
        return resolves_inside(root, canon);
    char parent[ZV_PATH_MAX];
    if (zv_path_parent_dir(canon, parent, sizeof(parent)) < 0)
        return EDOCROOT;
    return resolves_inside(root, parent);
} catch (...) {
    zv::exception_code(__func__);
    return EDOCROOT;
}

int vrel_ds_open_file_confined(const char *docroot, int fd) try {
    char root[ZV_FILE_PATH_MAX];
    if (!read_root(docroot, root, sizeof(root)))
        return 0;
    char real[ZV_FILE_PATH_MAX];
    if (zv_file_fd_realpath(fd, real, sizeof(real)) != 0)
        return EDOCROOT;
    return zv_docroot_check(root, real) == 0 ? 0 : EDOCROOT;
} catch (...) {
    zv::exception_code(__func__);
    return EDOCROOT;
}

int vrel_ds_source_restore_atime(const char *docroot, const char *path, int64_t atime) try {
    if (path == nullptr)
        return EINVAL;
    char canon[ZV_PATH_MAX];
    if (docroot == nullptr || docroot[0] == '\0' || is_uri(docroot) ||
        zv_path_canonical_path(docroot, canon, sizeof(canon)) != 0 || strcmp(canon, "/") == 0)
        return zv_file_utime3(path, ZV_UTIME_KEEP, atime);
    int fd = -1;
    char leaf[ZV_BENEATH_NAME_SIZE];
    int rc = zv_beneath_path_place(docroot, path, 1, &fd, leaf, sizeof(leaf));
    const struct timespec ts[2] = {{static_cast<time_t>(atime), 0}, {0, UTIME_OMIT}};
    if (rc == 0 && utimensat(fd, leaf, ts, AT_SYMLINK_NOFOLLOW) != 0)
        rc = errno;
    if (fd >= 0)
        close(fd);
    return rc;
} catch (...) {
    return zv::exception_code(__func__);
}

/* ---- A receiver's confinement ------------------------------------------------- */

namespace {

/*
 * The local path that |path| of |s| names, absolute and canonical, into |out|: through a
 * storage instance the local path its local-file provider gives it. ENOENT when the path names
 * nothing a link could lead out of: a storage instance that makes no links, or whose provider
 * keeps its own paths (it confines them itself). Another code when it cannot be formed.
 */
int local_of(const vrel_ds_session_t *s, const char *path, char *out, size_t size) {
    pvcl_t *pv = s->storage_pvcl;
    if (pv == nullptr)
        return zv_path_absolute(path, nullptr, out, size);
    if (!pvcl_support_symlink(pv))
        return ENOENT;
    char local[ZV_PATH_MAX];
    int rc = pvcl_direct_local_path(pv, path, local, sizeof(local));
    if (rc == ENOTSUP)
        return ENOENT;
    return rc == 0 ? zv_path_absolute(local, nullptr, out, size) : rc;
}

/*
 * Removes the symbolic link |path| of |s| itself, beneath the receiver's root by descriptor
 * (never a link on its way followed out, never anything but a link). 0; ENOENT when no root
 * applies; ESTALE when no link stands there now; a code of zv_beneath.h or the system's.
 */
int remove_link_beneath(const vrel_ds_session_t *s, const char *path) {
    char text[ZV_PATH_MAX];
    int rc = vrel_ds_receiver_root(s, text, sizeof(text));
    if (rc != 0)
        return rc;
    int fd = -1;
    char leaf[ZV_BENEATH_NAME_SIZE];
    rc = zv_beneath_path_place(text, path, 0, &fd, leaf, sizeof(leaf));
    struct stat st;
    if (rc == 0 && fstatat(fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        rc = errno;
    else if (rc == 0 && !S_ISLNK(st.st_mode))
        rc = ESTALE;
    if (rc == 0 && unlinkat(fd, leaf, 0) != 0)
        rc = errno;
    if (fd >= 0)
        close(fd);
    return rc;
}

} // namespace

const char *vrel_ds_path_for_peer(const vrel_ds_session_t *s, const char *path, char *out,
                                  size_t size) try {
    if (out == nullptr || size == 0)
        return "";
    out[0] = '\0';
    if (path == nullptr)
        return out;
    // A relative path is a name as the peer gave it.
    const char *docroot = engine_docroot(g_vrel);
    if (s == nullptr || !s->sess.server || docroot == nullptr || is_uri(docroot) ||
        path[0] != '/') {
        (void)zv_str_ncpy(out, path, size);
        return out;
    }
    // The user's docroots map it back as a path of the client's view (show_as).
    UserSet user;
    if (user.docroot() != nullptr &&
        zv_uac_docroot_absolute_to_show_as(path, user.docroot(), out, size) != nullptr)
        return out;
    // Below the engine's docroot, shown under "/"; anything else by its last name alone.
    char canon[ZV_PATH_MAX];
    const char *root = join_root(docroot);
    if (zv_path_canonical_path(path, canon, sizeof(canon)) == 0 &&
        zv_docroot_check(root, canon) == 0) {
        const size_t n = strlen(root);
        const char *rest = canon + (n > 0 && root[n - 1] == '/' ? n - 1 : n);
        (void)zv_str_ncpy(out, rest[0] == '/' ? rest : "/", size);
        return out;
    }
    const char *leaf = strrchr(path, '/');
    (void)zv_str_ncpy(out, leaf != nullptr ? leaf + 1 : path, size);
    return out;
} catch (...) {
    zv::exception_code(__func__);
    return "";
}

const char *vrel_ds_receiver_root_name(const vrel_ds_session_t *s) {
    return s != nullptr && s->sess.server ? "docroot" : "the destination folder";
}

int vrel_ds_receiver_root(const vrel_ds_session_t *s, char *out, size_t size) try {
    if (s == nullptr || s->sess.def == nullptr || out == nullptr || size == 0)
        return EINVAL;
    const vrel_session_def_t *def = s->sess.def;
    if (def->direction != VREL_DIR_RECV || s->stdio_mode)
        return ENOENT;
    if (s->sess.server) {
        // A server's receiver keeps to its local docroot; a URI docroot's instance confines
        // its own paths.
        const char *docroot = engine_docroot(g_vrel);
        if (docroot == nullptr || is_uri(docroot) || s->storage_pvcl != nullptr)
            return ENOENT;
        return zv_str_ncpy(out, docroot, size) == 0 ? 0 : ENAMETOOLONG;
    }
    const vrel_ds_destinfo_t *d = &s->dest;
    const char *dest = d->dpath != nullptr ? d->dpath : def->dest != nullptr ? def->dest : "";
    if (is_uri(dest))
        return ENOENT;
    const vrel_ds_dest_form_t form = def->pair_list ? VREL_DS_DEST_INTO_DIR : vrel_ds_dest_form(d);
    if (form == VREL_DS_DEST_INTO_DIR && dest[0] != '\0')
        return zv_str_ncpy(out, dest, size) == 0 ? 0 : ENAMETOOLONG;
    if (form == VREL_DS_DEST_ITSELF)
        return zv_path_parent_dir(dest, out, size) >= 0 ? 0 : ENAMETOOLONG;
    // Names taken as they came land below the current directory.
    return zv_str_ncpy(out, ".", size) == 0 ? 0 : ENAMETOOLONG;
} catch (...) {
    return zv::exception_code(__func__);
}

int vrel_ds_receiver_path_confined(const vrel_ds_session_t *s, const char *path,
                                   int follow_final) try {
    if (s == nullptr || path == nullptr)
        return EDOCROOT;
    char text[ZV_PATH_MAX];
    int rc = vrel_ds_receiver_root(s, text, sizeof(text));
    if (rc == ENOENT)
        return 0;
    char root[ZV_PATH_MAX];
    if (rc == 0)
        rc = local_of(s, text, root, sizeof(root));
    if (rc == ENOENT)
        return 0;
    char full[ZV_PATH_MAX];
    if (rc != 0 || local_of(s, path, full, sizeof(full)) != 0)
        return EDOCROOT;
    if (zv_docroot_check(root, full) != 0) {
        // A path already resolved lies below the resolved root (the folder may be a link).
        char real[ZV_FILE_PATH_MAX];
        if (zv_file_realpath(root, real, sizeof(real)) != 0 || zv_docroot_check(real, full) != 0 ||
            zv_str_ncpy(root, real, sizeof(root)) != 0)
            return EDOCROOT;
    }
    if (follow_final || strcmp(full, root) == 0)
        return vrel_ds_local_path_confined(root, full);
    // Only the folder the path lies in: the item acts on the last component itself.
    char parent[ZV_PATH_MAX];
    if (zv_path_parent_dir(full, parent, sizeof(parent)) < 0)
        return EDOCROOT;
    return vrel_ds_local_path_confined(root, parent);
} catch (...) {
    zv::exception_code(__func__);
    return EDOCROOT;
}

int vrel_ds_receiver_target_admit(vrel_ds_session_t *s, const char *path, int kind) try {
    if (s == nullptr || path == nullptr || s->sess.def == nullptr)
        return EDOCROOT;
    if (vrel_ds_receiver_path_confined(s, path, kind != VREL_DS_TARGET_LINK) == 0)
        return 0;
    // The folder holds the path but the path itself leads out: a link stands there. A regular
    // file may take its place where the session says a file supplants a link, whatever the link
    // leads to: what lies outside is never looked at, so the answer tells nothing of it.
    zv_stat_t st;
    if (kind == VREL_DS_TARGET_FILE && (s->sess.def->xopt_flags & VREL_XOPT_FILE_SUPPLANT) != 0 &&
        vrel_ds_receiver_path_confined(s, path, 0) == 0 &&
        stat_path(s, path, &st, ZV_STAT_NOFOLLOW) == 0 && st.type == ZV_FILE_TYPE_LNK) {
        pvcl_t *pv = s->storage_pvcl;
        const int rc = pv != nullptr ? pvcl_item_delete(pv, path, 0) : remove_link_beneath(s, path);
        if (rc == 0 || rc == ENOENT) {
            zv_log("Receiver: symbolic link %s leads outside %s, replaced by the file",
                   LogPath(path).c_str(), vrel_ds_receiver_root_name(s));
            return 0;
        }
        zv_err("Could not delete local file %s", LogPath(path).c_str());
    }
    zv_err("%s rejected.  A symbolic link leads outside %s.", LogPath(path).c_str(),
           vrel_ds_receiver_root_name(s));
    return EDOCROOT;
} catch (...) {
    zv::exception_code(__func__);
    return EDOCROOT;
}

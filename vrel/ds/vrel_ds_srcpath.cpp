/*
 * vrel_ds_srcpath.cpp - the sender's path rules (see vrel_ds_srcpath.h).
 */
#include "vrel_ds_srcpath.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "parse_config_options_docroot.h"
#include "pvcl.h"
#include "post_process/vrel_ds_post_process.h"
#include "pvclntl.h"
#include "uac_cache.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_inprog.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_srcmsg.h"
#include "vrel_ds_srcqueue.h"
#include "vrel_ds_stats.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_meta.h"
#include "vrel_token.h"
#include "vrel_xfer.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_platform.h"
#include "zv_str.h"

// The sender's own names (vrel_ds_srcqueue.h and its neighbours) live in zv_source.
using namespace zv_source;

/* One entry of the path cache. */
typedef struct vrel_ds_spc_entry {
    char path[SOURCE_PATH_SIZE]; /* the path */
    uint64_t tag;                /* the argument's sequence number */
    uint64_t len;                /* its length; all ones while the slot is empty */
    uint64_t dirlen;             /* length of its directory part (up to its last '/') */
} vrel_ds_spc_entry_t;

/* The path cache: a header and its slots in one heap block. */
struct vrel_ds_spc {
    uint64_t capacity;             /* slots */
    uint64_t next;                 /* the slot the next miss fills */
    vrel_ds_spc_entry_t entries[]; /* |capacity| slots */
};

namespace {

const char kMetaSuffix[] = ".zevora-meta";
/* The in-progress name earlier versions gave a file beside its target. */
const char kOldInProgress[] = ".zevpart";
/* Room for the head of a resume record: its fixed part, an encryption record, its identity. */
constexpr size_t kRecordHead = META_ZEVX_SIZE + META_ZEVX_EAR_MAX + META_IDENT_MAX;

bool is_uri(const char *p) {
    return p != nullptr && strstr(p, "://") != nullptr;
}

/* Whether the storage layer fills attributes: unless a storage instance reads without them. */
int stat_option(vrel_ds_session_t *d) {
    if (d->storage_pvcl == nullptr)
        return 1;
    int on = 0;
    if (zv_uac_user_option_set_t *uos = conf_uos_acquire()) {
        on = uos->preserve_attributes_pvcl_read != 0;
        conf_uos_release(uos);
    }
    return on;
}

/* Stat through a listing or by path; |follow| 0 describes a final link itself. */
int stat_path(vrel_ds_session_t *d, pvcl_dir_t *dir, const char *path, zv_stat_t *st, int follow) {
    memset(st, 0, sizeof(*st));
    const int flags = follow ? 0 : ZV_STAT_NOFOLLOW;
    pvcl_t *pvcl = pvcl_of(d);
    if (pvcl == nullptr)
        return zv_file_stat(path, st, flags);
    if (dir != nullptr)
        return pvcl_dir_stat(pvcl, &dir, st, flags);
    return pvcl_file_stat(pvcl, path, st, flags, stat_option(d));
}

/* The last component of |path| (the path itself without a '/'). */
const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

/* The user's resume suffix ("" when none is configured). */
std::string resume_suffix_of() {
    std::string suffix;
    if (zv_uac_user_option_set_t *uos = conf_uos_acquire()) {
        if (uos->resume_suffix != nullptr)
            suffix = uos->resume_suffix;
        conf_uos_release(uos);
    }
    return suffix;
}

/* The first bytes of the file at |record| (as many as a receiver's record takes): 0 with them
 * in |head|, or the error of the read. */
int read_record_head(vrel_ds_session_t *d, const char *record, std::vector<uint8_t> &head) {
    head.assign(kRecordHead, 0);
    size_t n = head.size();
    pvcl_t *pvcl = pvcl_of(d);
    int rc = 0;
    if (pvcl != nullptr) {
        rc = pvcl_file_contents(pvcl, record, &n, head.data(), 0);
    } else {
        const int fd = open(record, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const ssize_t got = fd >= 0 ? pread(fd, head.data(), head.size(), 0) : -1;
        rc = got < 0 ? errno : 0;
        n = got < 0 ? 0 : static_cast<size_t>(got);
        if (fd >= 0)
            close(fd);
    }
    head.resize(rc == 0 ? n : 0);
    return rc;
}

/* The path of the data file the receiver's record |head| (read from |record|) names beside it
 * ("" when it names none). */
std::string named_data_file(const char *record, const std::vector<uint8_t> &head) {
    char leaf[META_NAME_MAX + 1];
    if (meta_record_ident(head.data(), head.size(), nullptr, leaf) == 0 || leaf[0] == '\0')
        return std::string();
    return std::string(record, static_cast<size_t>(base_name(record) - record)) + leaf;
}

/* Whether a receiver's record in the folder of |path| names the file there by its name: the
 * record of the target it is being received for (|stem| bytes of its name with the resume
 * suffix, when the name is that target's with the partial-file suffix), else any record in the
 * folder on the local file system (a hidden name tells nothing of its target). */
bool named_by_record(vrel_ds_session_t *d, const char *path, size_t stem) {
    const std::string suffix = resume_suffix_of();
    if (suffix.empty())
        return false;
    const char *name = base_name(path);
    const std::string folder(path, static_cast<size_t>(name - path));
    auto names = [&](const std::string &record) {
        std::vector<uint8_t> head;
        return read_record_head(d, record.c_str(), head) == 0 && !head.empty() &&
               meta_looks_like_record(head.data(), head.size()) &&
               named_data_file(record.c_str(), head) == path;
    };
    if (stem > 0)
        return names(std::string(path, strlen(path) - stem) + suffix);
    if (d->storage_pvcl != nullptr)
        return false;
    DIR *dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(dir)) {
        const size_t n = strlen(e->d_name);
        if (n > suffix.size() && strcmp(e->d_name + n - suffix.size(), suffix.c_str()) == 0 &&
            names(folder + e->d_name)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

/* Whether the session reads files' metadata from their side files (source_xattr_mode), judged
 * from the definition alone, as the job size judges too. */
bool reads_side_files(const vrel_ds_session_t *d, const vrel_session_def_t *def) {
    return d->storage_pvcl == nullptr && def != nullptr &&
           (def->xopt_flags & (VREL_XOPT_XATTR_SET | VREL_XOPT_ACL_SET)) != 0 &&
           source_xattr_from_file(def, d->sess.server) != 0;
}

/* The engine code that stands for a data-session code when no system error is known. */
int engine_code_of(int code) {
    switch (code) {
    case VREL_ERR_NOMEM:
    case VREL_ERR_SYS_NORESOURCE:
        return VREL_E_MEMORY;
    case VREL_ERR_FILENAME_TOO_BIG:
        return VREL_E_NAME_TOO_LONG;
    case VREL_ERR_FILE_EACCES:
        return VREL_E_PERMISSION;
    case VREL_ERR_FILE_NOT_REGULAR:
    case VREL_ERR_INVALID_OBJECT_TYPE:
        return VREL_E_NOT_REGULAR;
    case VREL_ERR_READLINK_FAILED:
        return VREL_E_READLINK;
    case VREL_ERR_ILLEGAL_PATH_CHARS:
        return VREL_E_UNSUPPORTED_CHARS;
    case VREL_ERR_FILE_STAT_FAILED:
    case VREL_ERR_DIR_OPEN_FAILED:
    case VREL_ERR_FILE_OPEN_FAILED:
        return VREL_E_NO_SUCH_FILE;
    default:
        // An engine code (positive) stands for itself.
        return code > 0 ? code : VREL_E_OTHER_TRANSFER;
    }
}

/*
 * A data-session code that names the cause itself: its system error is only a stand-in (EINVAL
 * for a FIFO or a device, EILLEGALCHAR for a line feed), so the file's code and text are the
 * code's own ("Not a regular file", not "Invalid argument"), at both ends.
 */
bool code_names_cause(int code) {
    return code == VREL_ERR_FILE_NOT_REGULAR || code == VREL_ERR_INVALID_OBJECT_TYPE ||
           code == VREL_ERR_ILLEGAL_PATH_CHARS;
}

/*
 * The server's own configuration allows following links out of the docroot and the session
 * asks for it: the peer's bit counts only where the configuration allows it.
 */
bool follows_wide(const vrel_session_def_t *def) {
    zevora_conf_t *conf = zevora_conf_get();
    const bool conf_wide = conf != nullptr && (conf->symlinks & ZV_CONF_SYMLINK_FOLLOW_WIDE) != 0;
    return conf_wide && (def->xopt_flags & VREL_XOPT_FOLLOW_WIDE) != 0;
}

/* A server that sends. */
bool server_sends(const vrel_ds_session_t *d, const vrel_session_def_t *def) {
    return d->sess.server && def->direction == VREL_DIR_SEND;
}

/*
 * The docroot's hold on |path| (reads_confined): every directory on its way must resolve
 * inside, and so must its final link where the scan follows it - below the top (|top| false:
 * the path once more, through its link), and at the top when links are followed (|follow|).
 * A way out refuses a path the peer asked for (|asked|: the prerun error, EACCES) and skips one
 * met in a listing (-1); a final link at the top that leads out is skipped either way, since
 * what becomes of a final link is the link action's to say. The quiet form says EACCES for a way
 * out and -1 for such a link. A path whose resolved form is too long to be held is no way out:
 * it fails (the prerun error, ENAMETOOLONG: 78 on both ends), asked or listed. 0 when the path
 * stays inside.
 */
int refuse_outside(vrel_ds_session_t *d, const char *path, int quiet, bool asked, bool top,
                   bool follow) {
    const char *docroot = engine_docroot();
    const int crc = vrel_ds_read_path_confined(docroot, path, top ? 0 : 1);
    // At the top, a final link the scan follows must stay inside as well.
    const int fin = crc == 0 && top && follow ? vrel_ds_read_path_confined(docroot, path, 1) : 0;
    if (crc == ENAMETOOLONG || fin == ENAMETOOLONG) {
        // Not a way out: a path this end cannot resolve fails, never passed over.
        if (quiet)
            return ENAMETOOLONG;
        zv_log("Failed to resolve '%s' beneath docroot '%s': its resolved path is too long", path,
               docroot);
        count_stat(VREL_DS_SRC_PATH_SCANS_FAILED);
        (void)source_set_prerun_err(d, nullptr, path, nullptr, VREL_ERR_FILENAME_TOO_BIG,
                                    ENAMETOOLONG);
        return ENAMETOOLONG;
    }
    if (crc != 0) {
        if (quiet)
            return EACCES;
        if (asked) {
            zv_log("Refusing '%s': a symbolic link on its way leads outside docroot '%s'", path,
                   docroot);
            count_stat(VREL_DS_SRC_PATH_SCANS_FAILED);
            (void)source_set_prerun_err(d, nullptr, path, nullptr, VREL_ERR_FILE_EACCES, EACCES);
            return EACCES;
        }
        zv_log("Skipping '%s': a symbolic link on its way leads outside docroot '%s'", path,
               docroot);
        skip_excluded(d, path, quiet);
        return -1;
    }
    if (fin == 0)
        return 0;
    if (!quiet)
        zv_log("Skipping '%s': its symbolic link leads outside docroot '%s'", path, docroot);
    skip_excluded(d, path, quiet);
    return -1;
}

/* Whether the folder |path| is the archive folder the session moves its sent files into. */
bool archive_folder(const vrel_session_def_t *def, const char *path) {
    if ((def->xopt_flags & VREL_XOPT_SRC_ARCHIVE) == 0 || def->archive_dir == nullptr ||
        def->archive_dir[0] == '\0')
        return false;
    char root[SOURCE_PATH_SIZE];
    char abs[SOURCE_PATH_SIZE];
    return vrel_ds_post_archive_root(def->archive_dir, vrel_local_docroot(), root, sizeof(root)) ==
               0 &&
           zv_path_absolute(path, nullptr, abs, sizeof(abs)) == 0 && strcmp(abs, root) == 0;
}

} // namespace

extern "C" {

int source_stat_option(vrel_ds_session_t *session) {
    return stat_option(session);
}

/* ---- Skip decisions --------------------------------------------------------- */

int source_follow_narrowly(vrel_ds_session_t *session, const vrel_session_def_t *def) {
    if (session == nullptr || def == nullptr || !server_sends(session, def))
        return 0;
    return (def->xopt_flags & VREL_XOPT_SYMLINK_FOLLOW) && !follows_wide(def) ? 1 : 0;
}

int source_skip_nobase(const char *srcbase, int kind, const char *path, int file_or_link) {
    if (srcbase == nullptr || srcbase[0] == '\0' || path == nullptr || path[0] == '\0')
        return 0;
    char pattern[SOURCE_PATH_SIZE + 4];
    size_t bl = strlen(srcbase);
    size_t pl = strlen(path);
    if (file_or_link || bl < pl) {
        size_t pos = 0;
        zv_str_to(pattern, srcbase, sizeof(pattern), &pos);
        if (kind == SOURCE_BASE_DIR)
            zv_str_to(pattern, srcbase[bl - 1] == '/' ? "*" : "/*", sizeof(pattern), &pos);
    } else {
        size_t n = pl < sizeof(pattern) - 2 ? pl : sizeof(pattern) - 2;
        memcpy(pattern, srcbase, n);
        pattern[n] = '*';
        pattern[n + 1] = '\0';
    }
    if (zv_match(path, pattern) != 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Path %s does not match source base %s", path, srcbase);
        return 1;
    }
    return 0;
}

void source_skip_by_age(const char *path, int64_t mtime, int64_t older, int64_t newer, int *skip,
                        int64_t *limit) {
    int s = 0;
    int64_t lim = 0;
    const char *word = nullptr;
    const int64_t now = (older < 0 || newer < 0) ? static_cast<int64_t>(time(nullptr)) : 0;
    if (older > 0 && mtime < older) {
        word = "older";
        lim = older;
    } else if (newer > 0 && mtime > newer) {
        word = "newer";
        lim = newer;
    } else if (older < 0 && mtime < now + older) {
        word = "more";
        lim = older;
    } else if (newer < 0 && mtime > now + newer) {
        word = "less";
        lim = newer;
    }
    if (word != nullptr) {
        s = 1;
        if (lim > 0)
            zv_log("Skipping file %s with mtime %llu %s than %lld", path != nullptr ? path : "",
                   static_cast<unsigned long long>(mtime), word, static_cast<long long>(lim));
        else
            zv_log("Skipping file %s with mtime %llu %s than %lld seconds ago",
                   path != nullptr ? path : "", static_cast<unsigned long long>(mtime), word,
                   static_cast<long long>(-lim));
    }
    if (skip != nullptr)
        *skip = s;
    if (limit != nullptr)
        *limit = lim;
}

int source_excluded_pattern(const vrel_session_def_t *def, const char *path) {
    if (def == nullptr || path == nullptr)
        return 0;
    char text[SOURCE_PATH_SIZE + 1];
    zv_str_ncpy(text, path, sizeof(text));
    size_t n = strlen(text);
    while (n > 1 && text[n - 1] == '/')
        text[--n] = '\0';
    for (uint32_t i = 0; i < def->pattern_count && i < VREL_PATTERNS_MAX; i++) {
        const char *p = def->patterns[i];
        if (p == nullptr || (p[0] != '+' && p[0] != '-'))
            continue;
        // The last component alone matches too: a pattern like "-b" names an
        // entry, and the job size and the transfer must judge alike.
        const char *slash = strrchr(text, '/');
        const char *last = slash != nullptr && slash[1] != '\0' ? slash + 1 : text;
        if (zv_match(text, p + 1) == 0 || (last != text && zv_match(last, p + 1) == 0)) {
            if (p[0] == '-') {
                if (zv_dbg_level() >= 1)
                    zv_dbg("Excluding %s which matches pattern %s", text, p + 1);
                return 1;
            }
            return 0;
        }
    }
    return 0;
}

int source_excluded_suffix(const vrel_session_def_t *def, const char *path) {
    (void)def;
    if (path == nullptr)
        return 0;
    const char *name = base_name(path);
    std::string form;
    if (zv_uac_user_option_set_t *uos = conf_uos_acquire()) {
        if (uos->resume_suffix != nullptr && ends_with(name, uos->resume_suffix))
            form = uos->resume_suffix;
        conf_uos_release(uos);
    }
    if (form.empty())
        return 0;
    if (zv_dbg_level() >= 1)
        zv_dbg("Excluding %s which has special suffix (%s)", path, form.c_str());
    return 1;
}

int source_side_file(vrel_ds_session_t *session, const vrel_session_def_t *def, const char *path) {
    if (session == nullptr || path == nullptr || !ends_with(base_name(path), kMetaSuffix) ||
        !reads_side_files(session, def))
        return 0;
    zv_stat_t st;
    const std::string file(path, strlen(path) - strlen(kMetaSuffix));
    return stat_path(session, nullptr, file.c_str(), &st, 0) == 0 && st.type == ZV_FILE_TYPE_REG
               ? 1
               : 0;
}

int source_lone_resume_name(vrel_ds_session_t *session, const vrel_session_def_t *def,
                            const char *path) {
    if (session == nullptr || path == nullptr)
        return 0;
    const std::string suffix = resume_suffix_of();
    if (!ends_with(base_name(path), suffix.c_str()))
        return 0;
    const size_t cut = strlen(path) - suffix.size();
    // A file whose bytes are no record is a user's, wherever it stands.
    std::vector<uint8_t> head;
    const bool read = read_record_head(session, path, head) == 0;
    if (read && !meta_looks_like_record(head.data(), head.size()))
        return 1;
    // The record of a file stands beside it, under the file's own name or, while the file is
    // received, beside its in-progress file: the one the record names, the definition's
    // partial-file name, or the in-progress name of earlier versions.
    std::string file(path, cut);
    zv_stat_t st;
    if (stat_path(session, nullptr, file.c_str(), &st, 0) == 0)
        return 0;
    const char *partial = def != nullptr ? def->partial_suffix : nullptr;
    if (partial != nullptr && partial[0] != '\0' &&
        stat_path(session, nullptr, (file + partial).c_str(), &st, 0) == 0)
        return 0;
    if (stat_path(session, nullptr, (file + kOldInProgress).c_str(), &st, 0) == 0)
        return 0;
    const std::string named = read ? named_data_file(path, head) : std::string();
    if (!named.empty() && stat_path(session, nullptr, named.c_str(), &st, 0) == 0)
        return 0;
    return 1;
}

int source_receiver_leftover(vrel_ds_session_t *session, const vrel_session_def_t *def,
                             const char *path) {
    if (session == nullptr || path == nullptr)
        return 0;
    const char *name = base_name(path);
    const char *partial =
        def != nullptr && def->partial_suffix != nullptr ? def->partial_suffix : "";
    const bool partial_form = ends_with(name, partial);
    if (meta_is_hidden_name(name) || partial_form) {
        // The receiver that made it marked it as itself under this very name, and it has not
        // gone in place yet (a transfer writes it now, or one was killed); or the record of an
        // earlier version, which marked nothing, names it. Anything else of the form is a user's.
        if (session->storage_pvcl == nullptr && vrel_ds_inprog_at_path(path))
            return 1;
        return named_by_record(session, path, partial_form ? strlen(partial) : 0) ? 1 : 0;
    }
    // An earlier version's in-progress file beside the record of its target.
    if (!ends_with(name, kOldInProgress))
        return 0;
    const std::string suffix = resume_suffix_of();
    if (suffix.empty())
        return 0;
    const std::string record = std::string(path, strlen(path) - strlen(kOldInProgress)) + suffix;
    // Only beside a record of an earlier version: one of this version's names its own file, and
    // a user's file named like a record is no record at all.
    zv_stat_t st;
    std::vector<uint8_t> head;
    return stat_path(session, nullptr, record.c_str(), &st, 0) == 0 &&
                   read_record_head(session, record.c_str(), head) == 0 && !head.empty() &&
                   meta_looks_like_record(head.data(), head.size()) &&
                   named_data_file(record.c_str(), head).empty()
               ? 1
               : 0;
}

int source_refuse_resume_name(vrel_ds_session_t *session, const char *path) {
    zv_err("Refusing %s: named like a resume record, and no receiver takes such a name", path);
    return source_set_prerun_err(session, nullptr, path, nullptr, VREL_E_RESUME_FILE, 0);
}

int vrel_ds_symlink_is_docroot(const char *path) {
    const char *docroot = engine_docroot();
    if (path == nullptr || docroot[0] == '\0' || is_uri(docroot))
        return 0;
    char a[SOURCE_PATH_SIZE];
    char b[SOURCE_PATH_SIZE];
    if (zv_path_canonical_path(path, a, sizeof(a)) != 0 ||
        zv_path_canonical_path(docroot, b, sizeof(b)) != 0 || strcmp(a, b) != 0)
        return 0;
    zv_log("Following docroot '%s' widely/unconditionally", docroot);
    return 1;
}

int source_skip_any_def(vrel_ds_session_t *session, const vrel_session_def_t *def, pvcl_dir_t *dir,
                        const char *path, zv_stat_t *st, int quiet, int top, int narrow,
                        int depth) {
    if (session == nullptr || def == nullptr || path == nullptr || st == nullptr)
        return EINVAL;
    ctx_t *c = ctx_of(session);
    char text[80];
    memset(st, 0, sizeof(*st));

    if (quiet) {
        zv_uac_user_option_set_t *uos = conf_uos_acquire();
        bool refused = (path[0] != '/' && zv_path_leaves_home_dir(path)) ||
                       (uos != nullptr && uos->docroots != nullptr &&
                        !zv_docroot_check_restriction(path, uos->docroots));
        conf_uos_release(uos);
        if (refused)
            return EACCES;
    }

    if (source_excluded_suffix(def, path)) {
        if (!quiet && source_lone_resume_name(session, def, path))
            return source_refuse_resume_name(session, path);
        if (!quiet)
            zv_log("Skipping file with excluded suffix %s", path);
        skip_excluded(session, path, quiet);
        return -1;
    }
    if (source_excluded_pattern(def, path)) {
        if (!quiet)
            zv_log("Skipping excluded file %s", path);
        skip_excluded(session, path, quiet);
        return -1;
    }
    if (!quiet)
        count_stat(VREL_DS_SRC_PATH_SCANS);

    // A name holding a line feed is one no path here can hold (paths are refused where they are
    // made canonical): it fails by name with its own code, asked for or met in a listing, never
    // taken for a way out of the docroot nor passed over.
    if (strchr(path, '\n') != nullptr) {
        if (quiet)
            return EILLEGALCHAR;
        zv_log("Refusing '%s': its name holds a line feed", path);
        count_stat(VREL_DS_SRC_PATH_SCANS_FAILED);
        (void)source_set_prerun_err(session, nullptr, path, nullptr, VREL_ERR_ILLEGAL_PATH_CHARS,
                                    EILLEGALCHAR);
        return EILLEGALCHAR;
    }

    // Every directory on the way, and a final link that is followed, must stay inside.
    if (path[0] != '\0' && reads_confined(session, def)) {
        int rc = refuse_outside(session, path, quiet, dir == nullptr, top != 0, narrow != 0);
        if (rc != 0)
            return rc;
    }

    int rc = stat_path(session, dir, path, st, top ? 0 : 1);
    if (rc != 0) {
        if (def->resume != 0 && (def->xopt_flags & 0x30000u) && (rc == ENOENT || rc == ENOTDIR))
            return -1;
        if (!quiet) {
            zv_log("Failed[%d] to stat '%s': %s", rc, path,
                   zv_platform_errstr_inline(rc, text, sizeof(text)));
            count_stat(VREL_DS_SRC_PATH_SCANS_FAILED);
            (void)source_set_prerun_err(session, nullptr, path, nullptr, VREL_ERR_FILE_STAT_FAILED,
                                        rc);
        }
        return rc > 0 ? rc : EIO;
    }

    const char *srcbase = c->srcbase;
    const int kind = c->srcbase_kind;
    if (st->type == ZV_FILE_TYPE_DIR) {
        if (source_skip_nobase(srcbase, kind, path, 0)) {
            if (!quiet)
                zv_log("Skipping dir %s which does not include base", path);
            skip_excluded(session, path, quiet);
            return -1;
        }
        // Met in a listing, the archive would arrive again on every run, and its files be moved
        // into the archive one level deeper each time. Named as an argument, it is sent.
        if (dir != nullptr && archive_folder(def, path)) {
            if (!quiet)
                zv_log("Skipping dir %s: the archive folder sent files are moved into", path);
            skip_excluded(session, path, quiet);
            return -1;
        }
        return 0;
    }
    if (st->type == ZV_FILE_TYPE_LNK) {
        if (source_skip_nobase(srcbase, kind, path, 1)) {
            if (!quiet)
                zv_log("Skipping link %s which does not include base", path);
            skip_excluded(session, path, quiet);
            return -1;
        }
        if (depth > SOURCE_LINK_DEPTH_MAX) {
            if (!quiet)
                zv_log("Too many levels of symbolic links. Skipping %s", path);
            return -1;
        }
        if (def->xopt_flags & VREL_XOPT_SYMLINK_SKIP) {
            if (vrel_ds_symlink_is_docroot(path))
                return 0;
            if (!quiet)
                zv_log("Skipping symbolic link %s", path);
            return -1;
        }
        if (def->xopt_flags & (VREL_XOPT_SYMLINK_CREATE | VREL_XOPT_SYMLINK_FOLLOW))
            return 0;
        if (quiet)
            return EINVAL;
        count_stat(VREL_DS_SRC_PATH_SCANS_IRREGULAR);
        zv_log("Skipping symbolic link %s, extended options not specified", path);
        (void)source_set_prerun_err(session, nullptr, path, nullptr, VREL_ERR_FILE_NOT_REGULAR,
                                    EINVAL);
        return EINVAL;
    }
    if (st->type != ZV_FILE_TYPE_REG) {
        if (def->xopt_flags & 0x20u) {
            if (!quiet)
                zv_log("Skipping special file %s", path);
            return -1;
        }
        return 0;
    }
    if (source_skip_nobase(srcbase, kind, path, 1)) {
        if (!quiet)
            zv_log("Skipping file %s which does not include base", path);
        skip_excluded(session, path, quiet);
        return -1;
    }
    // What a receiver writes or left beside a target (a file only) is no user's file.
    if (source_receiver_leftover(session, def, path)) {
        if (!quiet)
            zv_log("Skipping %s: a receiver's in-progress file", path);
        skip_excluded(session, path, quiet);
        return -1;
    }
    // A side file travels as its file's metadata, not as a file of its own.
    if (source_side_file(session, def, path)) {
        if (!quiet)
            zv_log("Skipping %s: the metadata side file of the file beside it", path);
        skip_excluded(session, path, quiet);
        return -1;
    }
    const uint32_t nodes = def->cluster_num_nodes;
    if (nodes >= 2 && (def->ms_threshold <= 0 || st->size < def->ms_threshold) &&
        vrel_ds_source_hash_path(path) % nodes != def->cluster_node_id)
        return -1;
    int skip = 0;
    if (quiet) {
        // The age rule logs; the job size's form must not.
        int64_t now = static_cast<int64_t>(time(nullptr));
        int64_t m = st->mtime;
        skip = (def->skip_older > 0 && m < def->skip_older) ||
               (def->skip_newer > 0 && m > def->skip_newer) ||
               (def->skip_older < 0 && m < now + def->skip_older) ||
               (def->skip_newer < 0 && m > now + def->skip_newer);
    } else {
        source_skip_by_age(path, st->mtime, def->skip_older, def->skip_newer, &skip, nullptr);
    }
    if (skip) {
        skip_excluded(session, path, quiet);
        return -1;
    }
    return 0;
}

int source_skip_any(vrel_ds_session_t *session, pvcl_dir_t *dir, const char *path, zv_stat_t *st,
                    int quiet, int top, int narrow, int depth) {
    if (session == nullptr)
        return EINVAL;
    return source_skip_any_def(session, session->sess.def, dir, path, st, quiet, top, narrow,
                               depth);
}

/* ---- Path cache and helpers ---------------------------------------------------- */

int vrel_ds_source_path_cache_allocate(uint64_t capacity, vrel_ds_spc_t **out) {
    if (out == nullptr || capacity == 0)
        return EINVAL;
    *out = nullptr;
    size_t size = sizeof(vrel_ds_spc_t) + capacity * sizeof(vrel_ds_spc_entry_t);
    auto *cache = static_cast<vrel_ds_spc_t *>(malloc(size));
    if (cache == nullptr)
        return ENOMEM;
    cache->capacity = capacity;
    cache->next = 0;
    for (uint64_t i = 0; i < capacity; i++) {
        cache->entries[i].path[0] = '\0';
        cache->entries[i].tag = 0;
        cache->entries[i].len = UINT64_MAX;
        cache->entries[i].dirlen = 0;
    }
    *out = cache;
    return 0;
}

void vrel_ds_source_path_cache_release(vrel_ds_spc_t **cache) {
    if (cache == nullptr)
        return;
    free(*cache);
    *cache = nullptr;
}

int vrel_ds_source_path_cache_check(vrel_ds_spc_t *cache, uint64_t tag, const char *path,
                                    uint64_t len, uint64_t *slot) {
    if (cache == nullptr || path == nullptr || len >= SOURCE_PATH_SIZE)
        return 0;
    const char *slash = static_cast<const char *>(memrchr(path, '/', len));
    const uint64_t dirlen = slash != nullptr ? static_cast<uint64_t>(slash - path) + 1 : 0;
    for (uint64_t i = 0; i < cache->capacity; i++) {
        const vrel_ds_spc_entry_t *e = &cache->entries[i];
        if (e->len != len || e->tag != tag || e->dirlen != dirlen)
            continue;
        if (len > dirlen && e->path[dirlen] != path[dirlen])
            continue;
        if (len > 2 && memcmp(e->path + len - 3, path + len - 3, 3) != 0)
            continue;
        if (memcmp(e->path + dirlen, path + dirlen, len - dirlen) != 0 ||
            memcmp(e->path, path, dirlen) != 0)
            continue;
        if (slot != nullptr)
            *slot = len;
        return 1;
    }
    vrel_ds_spc_entry_t *e = &cache->entries[cache->next];
    memcpy(e->path, path, len);
    e->path[len] = '\0';
    e->tag = tag;
    e->len = len;
    e->dirlen = dirlen;
    if (slot != nullptr)
        *slot = cache->next;
    cache->next = (cache->next + 1) % cache->capacity;
    return 0;
}

uint32_t vrel_ds_source_hash_path(const char *path) {
    uint32_t h = 0xdf11d02bu;
    if (path == nullptr)
        return h;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p != '\0'; p++)
        h = (h ^ (static_cast<uint32_t>(*p) * 0xd2064bbbu)) * 0xe42db663u;
    return h;
}

int zv_quick_path_append(char *buf, size_t size, const char *dir, const char *name) {
    if (buf == nullptr || size == 0)
        return EINVAL;
    buf[0] = '\0';
    size_t pos = 0;
    int rc = 0;
    if (dir != nullptr && dir[0] != '\0') {
        rc = zv_str_to(buf, dir, size, &pos);
        if (rc == 0 && dir[strlen(dir) - 1] != '/')
            rc = zv_str_to(buf, "/", size, &pos);
    }
    if (name != nullptr) {
        while (*name == '/')
            name++;
        if (rc == 0)
            rc = zv_str_to(buf, name, size, &pos);
    }
    return rc == 0 ? 0 : EBUFFER;
}

/* ---- Prerun errors and reports --------------------------------------------------- */

int source_set_prerun_err(vrel_ds_session_t *session, vrel_ds_arg_t *arg, const char *path,
                          datasess_t *ds, int code, int sys_errno) {
    if (session == nullptr)
        return code;
    ctx_t *c = ctx_of(session);
    vrel_ds_prerun_err_t *p = &c->prerun;
    if (p->pending) {
        // One at a time: the first failure is the one reported.
        if (arg != nullptr && arg != p->arg)
            free(arg);
        return p->code;
    }
    p->pending = 1;
    zv_str_ncpy(p->path, path != nullptr ? path : "", sizeof(p->path));
    p->code = code;
    p->sys_errno = sys_errno;
    p->ds = ds;
    p->arg = arg;
    p->ds_id = 0;
    {
        zv::mutex_guard g(&c->q_mutex);
        p->file_num = ds != nullptr ? ds->file_num : c->file_counter + 1;
    }
    return code;
}

} // extern "C"

namespace zv_source {

const char *engine_docroot() {
    return g_vrel != nullptr && g_vrel->docroot != nullptr ? g_vrel->docroot : "";
}

bool ends_with(const char *name, const char *suffix) {
    size_t n = strlen(name);
    size_t s = strlen(suffix);
    return s != 0 && n > s && strcmp(name + n - s, suffix) == 0;
}

int _source_prerun_err(vrel_ds_session_t *session) {
    if (session == nullptr)
        return 0;
    ctx_t *c = ctx_of(session);
    vrel_ds_prerun_err_t *p = &c->prerun;
    zv_log("Send a DSERR notification with path %s errcode %d (%s) errnoval %d pertaining to DS "
           "%p",
           p->path, p->code, datasess_errcode2str(p->code), p->sys_errno,
           static_cast<void *>(p->ds));
    if (!p->pending)
        return 0;
    p->pending = 0;
    datasess_t *ds = p->ds;
    vrel_ds_arg_t *arg = p->arg;
    p->ds = nullptr;
    p->arg = nullptr;
    const vrel_ds_arg_t *named = ds != nullptr ? &ds->arg : arg;
    const char *path = p->path;
    if (named != nullptr)
        path = named->dst != nullptr && named->dst[0] != '\0' ? named->dst : named->src;
    if (code_names_cause(p->code))
        p->sys_errno = 0;
    char sys_text[DATASESS_TEXT_MAX + 1] = "";
    if (p->sys_errno != 0)
        zv_platform_errstr_inline(p->sys_errno, sys_text, sizeof(sys_text));
    else
        zv_str_ncpy(sys_text, vrel_errno2str(engine_code_of(p->code)), sizeof(sys_text));
    const FileError e = {0, p->file_num, p->code, p->sys_errno, sys_text, path};
    const int result = notify_peer(c, e, "source prereq ds err", SOURCE_ABORT_DSERR_PRERUN);

    if (ds != nullptr) {
        (void)datasess_cleanup(ds);
    } else {
        vrel_ds_arg_t *tmp = arg;
        if (tmp == nullptr)
            tmp = make_arg(p->path, "");
        if (tmp == nullptr || _source_datasess_create(&ds, session, tmp) != 0) {
            vrel_error_noclobber(&session->sess.error, VREL_E_MEMORY, nullptr);
            if (tmp != arg)
                free(tmp);
            free(arg);
            return -1;
        }
        if (tmp != arg)
            free(tmp);
        free(arg);
        zv::mutex_guard g(&c->q_mutex);
        vrel_ds_item_identify(ds, ++c->ds_counter, ++c->file_counter, -1);
    }
    ds->noxfer_bytes = 0;
    char text[128];
    if (p->sys_errno != 0) {
        ds->err = p->sys_errno;
        zv_platform_errstr_inline(p->sys_errno, text, sizeof(text));
    } else {
        ds->err = p->code;
        zv_str_ncpy(text,
                    code_names_cause(p->code) ? vrel_errno2str(engine_code_of(p->code))
                                              : datasess_errcode2str(p->code),
                    sizeof(text));
    }
    // The sender's own text, as an application reads it at this end (a FIFO: "Not a regular
    // file"); the receiver marks the text it is told as the source's.
    zv_str_ncpy(ds->err_text, text, sizeof(ds->err_text));
    vrel_noxfer_item_t it;
    memset(&it, 0, sizeof(it));
    it.session = &session->sess;
    it.ds = ds;
    it.ds_id = ds->ds_id;
    it.name = ds->arg.src;
    it.size = ds->stat.size;
    it.sys_errno = p->sys_errno;
    it.errtext = ds->err_text;
    it.errcode = p->sys_errno != 0 ? 0 : engine_code_of(p->code);
    it.mode = static_cast<uint32_t>(ds->stat.mode);
    (void)vrel_init_noxfer(ds->xfer, &it);
    if (ds->xfer->errcode == 0)
        ds->xfer->errcode = engine_code_of(p->code);
    ds->xfer->state = VREL_XFER_FAILED;
    __atomic_fetch_add(&c->xfers_failed, 1u, __ATOMIC_RELAXED);
    zv::mutex_guard g(&c->q_mutex);
    _source_unqueue(ds);
    _source_moveto_clean(c, ds);
    return result;
}

} // namespace zv_source

extern "C" {

void report_skipped_file_through_management(vrel_ds_session_t *session, const char *path) {
    if (session == nullptr || path == nullptr)
        return;
    vrel_ds_arg_t *arg = make_arg(path, "");
    if (arg == nullptr) {
        vrel_error_noclobber(&session->sess.error, VREL_E_MEMORY, nullptr);
        return;
    }
    datasess_t *ds = nullptr;
    int rc = _source_datasess_create(&ds, session, arg);
    free(arg);
    if (rc != 0) {
        zv_err("Error %d reporting skipped file", rc);
        return;
    }
    vrel_noxfer_item_t it;
    memset(&it, 0, sizeof(it));
    it.session = &session->sess;
    it.ds = ds;
    it.name = ds->arg.src;
    (void)vrel_init_noxfer(ds->xfer, &it);
    ds->skip_report = 1;
    // Counted as a file that needed no data is: passed, and skipped.
    __atomic_fetch_add(&ctx_of(session)->xfers_passed, 1u, __ATOMIC_RELAXED);
    __atomic_fetch_add(&ctx_of(session)->xfers_skipped, 1u, __ATOMIC_RELAXED);
    // The event thread reports it and hands it back to the loop, which frees it.
    if (vrel_event_snd(session->sess.events, VREL_EVENT_FILE_STOP, ds) != 0)
        datasess_free(ds);
}

int vrel_ds_get_wire_path(vrel_ds_session_t *session, const vrel_ds_arg_t *arg, char *out) {
    if (session == nullptr || arg == nullptr || out == nullptr)
        return EINVAL;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    int rc = 0;
    if (uos == nullptr || uos->docroots == nullptr || session->storage_pvcl != nullptr) {
        zv_str_ncpy(out, arg->src, SOURCE_PATH_SIZE);
    } else if (zv_uac_docroot_absolute_to_show_as(arg->src, uos->docroots, out, SOURCE_PATH_SIZE) ==
               nullptr) {
        out[0] = '\0';
        rc = EDOCROOT;
    }
    conf_uos_release(uos);
    return rc;
}

} // extern "C"

namespace zv_source {

/* An argument for |src| and |dst|, each cut to the path room. NULL when memory runs out. */
vrel_ds_arg_t *make_arg(const char *src, const char *dst) {
    vrel_ds_arg_t *arg = vrel_ds_arg_alloc();
    if (arg == nullptr)
        return nullptr;
    zv_str_ncpy(arg->src, src != nullptr ? src : "", VREL_DS_ARG_PATH_ROOM);
    zv_str_ncpy(arg->dst, dst != nullptr ? dst : "", VREL_DS_ARG_PATH_ROOM);
    zv_str_ncpy(arg->path, arg->src, sizeof(arg->path));
    arg->src_len = strlen(arg->src);
    arg->dst_len = strlen(arg->dst);
    return arg;
}

/* A skip counted as an exclusion and reported to management. */
void skip_excluded(vrel_ds_session_t *d, const char *path, int quiet) {
    if (quiet)
        return;
    count_stat(VREL_DS_SRC_PATH_SCANS_EXCLUDED);
    report_skipped_file_through_management(d, path);
}

/*
 * Whether the paths this end reads must stay inside the engine's docroot with their links
 * resolved: on a server that sends from the local file system, unless its configuration
 * allows wide following and the session asked for it. The client's link options do not
 * matter: asking to copy or skip links must not open a way through a link on the path.
 */
bool reads_confined(vrel_ds_session_t *d, const vrel_session_def_t *def) {
    return server_sends(d, def) && d->storage_pvcl == nullptr && !follows_wide(def);
}

int _source_token_validate(vrel_ds_session_t *session) {
    if (session == nullptr)
        return 0;
    vrel_session_t *s = &session->sess;
    if (s->token_validator != nullptr) {
        // A validator that cannot be consulted covers nothing.
        vrel_error_noclobber(&s->error, VREL_E_MGMT_AUTH_REFUSED, "Authorization refused: %s",
                             "token validation unavailable");
        return EACCES;
    }
    // An access-key head opens its key's storage; each chunk of paths a server sends from
    // must be the one the subchunk that came with it seals, as the first was at the open.
    auto *head = static_cast<authtoken_dechunker_t *>(s->token_dechunker);
    const vrel_session_def_t *def = s->def;
    if (!s->server || head == nullptr || s->auth.type != VREL_AUTH_ACCESS_KEY_TOKEN_OPS ||
        def == nullptr)
        return 0;
    const vrel_pathchunk_t &chunk = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    uint32_t flags = VREL_TOKEN_F_ALL | VREL_TOKEN_F_PATHS;
    if (def->pair_list == 1 || def->pair_list == 2)
        flags |= VREL_TOKEN_F_PAIRS;
    char why[VREL_TOKEN_REASON_SIZE] = "invalid token - a chunk of paths without its subchunk";
    int rc = EINVAL;
    if (s->subchunk_token != nullptr && s->subchunk_token[0] != '\0') {
        vrel_token_validator_t v{};
        v.dechunker = head;
        zv_uac_user_option_set_t *uos = conf_uos_acquire();
        rc = vrel_validate_token(chunk.paths, chunk.count, def->dest, flags, nullptr, uos,
                                 s->subchunk_token, def->nodeuser, &v, why);
        conf_uos_release(uos);
    }
    if (rc == 0)
        return 0;
    zv_err("Authorization refused: %s", why);
    vrel_error_noclobber(&s->error, VREL_E_MGMT_AUTH_REFUSED, "Authorization refused: %s", why);
    return EACCES;
}

} // namespace zv_source

extern "C" {

int source_token_check_path(vrel_ds_session_t *session, const char *wire) {
    if (session == nullptr || session->sess.token_validator == nullptr)
        return 0;
    (void)wire;
    return EACCES;
}

} // extern "C"

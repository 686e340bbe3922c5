/*
 * vrel_manifest.cpp - transfer manifests and the text form of file checksums.
 */
#include "vrel_manifest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "vrel.h"
#include "vrel_ident.h"
#include "vrel_session_def.h"
#include "vrel_token.h"
#include "vrel_wp.h"
#include "zv_beneath.h"
#include "zv_errors.h"
#include "zv_feed.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_path.h"
#include "zv_sockaddr.h"
#include "zv_str.h"
#include "mgmtmess.h"

namespace {

/* Size of the buffer a header, a file line or the footer is built in (bytes). */
constexpr size_t k_text_buf = 65536;
/* A failed file's state: "failed(" and a name of at most 511 characters. */
constexpr size_t k_state_size = 523;

std::atomic<vrel_manifest_stats_fn> g_ds_stats_get{nullptr};
std::atomic<vrel_manifest_error_map_fn> g_vrelerr2mgmterr{nullptr};

struct CsumKind {
    const char *name;
    size_t digest_len;
};

/* Indexed by zv_csum_type_t; the types after SHA-1 have no text form here. */
constexpr CsumKind k_csum_kinds[] = {{"", 0}, {"md5", 16}, {"sha1", 20}};

const CsumKind &csum_kind(unsigned type) {
    static const CsumKind none = {"", 0};
    return type < sizeof(k_csum_kinds) / sizeof(k_csum_kinds[0]) ? k_csum_kinds[type] : none;
}

const char *or_text(const char *text, const char *dflt) {
    return text != nullptr ? text : dflt;
}

using Buffer = std::unique_ptr<char, decltype(&free)>;

Buffer text_buffer() {
    return Buffer(static_cast<char *>(malloc(k_text_buf)), &free);
}

/* The whole of |len| bytes, or the error (EIO for a write that moves nothing). */
int write_all(zv_file_t *file, const char *data, size_t len) {
    while (len > 0) {
        size_t n = 0;
        int rc = zv_file_write(file, data, len, &n);
        if (rc == EINTR)
            continue;
        if (rc != 0)
            return rc;
        if (n == 0)
            return EIO;
        data += n;
        len -= n;
    }
    return 0;
}

/*
 * The UUID names the manifest's file and, on a server, comes from the peer:
 * only hexadecimal digits and hyphens may become part of a file name.
 */
bool uuid_text_ok(const char *uuid) {
    if (uuid == nullptr)
        return false;
    size_t n = strlen(uuid);
    return n > 0 && n <= 36 && strspn(uuid, "0123456789abcdefABCDEF-") == n;
}

const char *resume_name(int resume) {
    switch (resume) {
    case 2:
    case 4:
        return "SPAR-MD5";
    case 3:
        return "FULL-MD5";
    default:
        return "NONE";
    }
}

/*
 * Derives the manifest directory when none is configured: next to the first
 * source when sending, in the destination directory (or next to the
 * destination file) when receiving. Returns a heap text or NULL.
 */
char *derive_dir(int direction, char *const *sources, uint32_t source_count, const char *dest) {
    const char *candidate = nullptr;
    if (direction == 1 && source_count > 0 && sources != nullptr)
        candidate = sources[0];
    else if (direction == 2)
        candidate = dest;
    if (candidate == nullptr || candidate[0] == '\0')
        return strdup(".");
    zv_stat_t st;
    int rc = zv_file_stat(candidate, &st, 0);
    bool parent;
    if (rc == ENOENT || rc == ENOTDIR || (rc == 0 && st.type == ZV_FILE_TYPE_REG)) {
        parent = true;
    } else if (rc == 0 && st.type == ZV_FILE_TYPE_DIR) {
        parent = direction != 2;
    } else {
        zv_dbg("Unknown type of manifest path %s mode %u", candidate,
               rc == 0 ? static_cast<unsigned>(st.mode) : 0u);
        return nullptr;
    }
    if (!parent) {
        char *copy = strdup(candidate);
        if (copy == nullptr)
            zv_err("Unable to duplicate manifest path");
        return copy;
    }
    char up[ZV_PATH_MAX];
    if (zv_path_parent_dir(candidate, up, sizeof(up)) < 0) {
        zv_dbg("Failed to derive parent dir from %s", candidate);
        return nullptr;
    }
    char *copy = strdup(up);
    if (copy == nullptr)
        zv_err("Unable to duplicate manifest path");
    return copy;
}

/* The manifest directory in canonical form into |out|; *|dir| set when derived. */
bool manifest_dir(char **dir, int direction, char *const *sources, uint32_t source_count,
                  const char *dest, char *out, size_t size) {
    if (*dir == nullptr) {
        char *derived = derive_dir(direction, sources, source_count, dest);
        if (derived == nullptr)
            return false;
        *dir = derived;
    }
    if (zv_path_canonical_path(*dir, out, size) != 0) {
        zv_dbg("Cannot convert %s to canonical form", *dir);
        return false;
    }
    return true;
}

/*
 * |path| as a path inside the local |docroot| into |out|: a path already
 * inside stays, any other is taken below the docroot as the peer's paths
 * are. False when it cannot be, or when a symbolic link on the way leads
 * out of the docroot.
 */
bool inside_docroot(const char *docroot, const char *path, char *out, size_t size) {
    if (zv_docroot_check(docroot, path) == 0) {
        if (zv_path_canonical_path(path, out, size) != 0)
            return false;
    } else if (zv_canonicalized_path(docroot, path, out, size) != 0) {
        return false;
    }
    char root[ZV_PATH_MAX];
    return zv_path_canonical_path(docroot, root, sizeof(root)) == 0 &&
           vrel_wp_links_stay_inside(root, out) == 0;
}

/*
 * A server derives its manifest directory from the peer's destination or
 * sources: under a docroot that directory is mapped through it like every
 * other peer path, and refused when it lies outside. A storage docroot
 * (a URI) has no local directory to derive: the path must be configured.
 * Stores the directory into the definition; false when refused (logged).
 */
bool server_manifest_dir(vrel_session_t *s) {
    vrel_session_def_t *def = s->def;
    const char *docroot = g_vrel != nullptr ? g_vrel->docroot : nullptr;
    if (docroot == nullptr || docroot[0] == '\0')
        return true;
    if (strstr(docroot, "://") != nullptr) {
        zv_err("Failed to derive manifest path: a storage docroot needs file_manifest_path");
        return false;
    }
    const char *candidate = nullptr;
    if (def->direction == VREL_DIR_RECV)
        candidate = def->dest;
    else if (def->direction == VREL_DIR_SEND && s->src_count > 0 && s->src_paths != nullptr)
        candidate = s->src_paths[0];
    char mapped[ZV_PATH_MAX] = "";
    if (candidate != nullptr && candidate[0] != '\0' &&
        !inside_docroot(docroot, candidate, mapped, sizeof(mapped))) {
        zv_err("Failed to derive manifest path: %s lies outside the docroot", candidate);
        return false;
    }
    char *const sources[] = {mapped};
    char *derived = derive_dir(def->direction, sources, mapped[0] != '\0' ? 1 : 0, mapped);
    if (derived == nullptr) {
        zv_err("Failed to derive manifest path %s", mapped);
        return false;
    }
    char dir[ZV_PATH_MAX];
    bool ok = inside_docroot(docroot, derived, dir, sizeof(dir));
    if (!ok)
        zv_err("Failed to derive manifest path: %s lies outside the docroot", derived);
    free(derived);
    if (!ok)
        return false;
    def->manifest_path = strdup(dir);
    if (def->manifest_path == nullptr) {
        zv_err("Unable to duplicate manifest path");
        return false;
    }
    return true;
}

/* The Name line's value: the first source's last component and the count of the others. */
/* |text| for a manifest's header line: the peer's texts among them (the login user, cookie, token,
 * tags) must not end the line and write one of their own (zv_log_escaped). */
std::string header_text(const char *text) {
    return zv::log_escaped(text);
}

/* |text| for a file row's quoted path: a quote or line break in the name must not end it. */
std::string row_text(const char *text) {
    return zv::log_quoted(text);
}

void name_value(char *const *sources, uint32_t count, char *out, size_t size) {
    if (sources == nullptr || count == 0 || sources[0] == nullptr) {
        zv_str_ncpy(out, "none", size);
        return;
    }
    const char *base = nullptr;
    if (zv_file_basename(sources[0], &base) != 0 || base == nullptr)
        base = "none";
    size_t pos = 0;
    zv_str_printf_to(out, size, &pos, "%s(+%u)", base, count - 1);
}

/*
 * The local docroot |path| lies below, or NULL: a server's manifest folder derives from the
 * peer's names, so the manifest is made and renamed beneath the docroot by descriptor, never
 * through a link on its way that leads out (one the peer sent since the folder was checked).
 */
const char *manifest_root(const char *path) {
    const char *docroot = vrel_local_docroot();
    return docroot != nullptr && zv_docroot_check(docroot, path) == 0 ? docroot : nullptr;
}

/* |act|(folder descriptor, last component) on the place of |path| beneath |docroot|. */
template <class Act> int at_place(const char *docroot, const char *path, Act act) {
    int fd = -1;
    char leaf[ZV_BENEATH_NAME_SIZE];
    int rc = zv_beneath_path_place(docroot, path, 0, &fd, leaf, sizeof(leaf));
    if (rc == 0)
        rc = act(fd, leaf);
    if (fd >= 0)
        close(fd);
    return rc;
}

/* Opens a new manifest for this user only: never an existing file, never through a link. */
int open_manifest(const char *path, zv_file_t *file) {
    constexpr int k_flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const char *root = manifest_root(path);
    int fd = -1;
    if (root != nullptr) {
        int rc = at_place(root, path, [&](int dir, const char *leaf) {
            fd = openat(dir, leaf, k_flags, 0600);
            return fd < 0 ? errno : 0;
        });
        if (rc != 0)
            return rc;
    } else if ((fd = open(path, k_flags, 0600)) < 0) {
        return errno;
    }
    file->fd = fd;
    return 0;
}

/* Renames the manifest |name| to |final_name| in the same folder. 0 or the error. */
int rename_manifest(const char *name, const char *final_name) {
    const char *root = manifest_root(name);
    if (root == nullptr)
        return zv_file_rename(name, final_name);
    const char *slash = strrchr(final_name, '/');
    const char *final_leaf = slash != nullptr ? slash + 1 : final_name;
    return at_place(root, name, [&](int dir, const char *leaf) {
        return renameat(dir, leaf, dir, final_leaf) == 0 ? 0 : errno;
    });
}

void close_quietly(zv_file_t *file) {
    if (zv_file_valid(file) == 1)
        zv_file_close(file);
}

/* The address text of one side of the control connection; |fallback| when there is none. */
void control_addr(const zv_feed_t *feed, bool peer, const zv_sock_addr_t *fallback, char *out,
                  size_t size) {
    zv_sock_addr_t addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t len = sizeof(addr);
    int fd = feed != nullptr ? feed->rfd : -1;
    auto *sa = reinterpret_cast<struct sockaddr *>(&addr);
    bool ok = fd >= 0 && (peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) == 0 &&
              (addr.ss_family == AF_INET || addr.ss_family == AF_INET6);
    const zv_sock_addr_t *use = ok ? &addr : fallback;
    if (zv_sock_get_ipaddrstr(use, out, size) != 0)
        out[0] = '\0';
}

} // namespace

void vrel_manifest_set_stats_hook(vrel_manifest_stats_fn fn) {
    g_ds_stats_get.store(fn);
}

void vrel_manifest_set_error_map(vrel_manifest_error_map_fn fn) {
    g_vrelerr2mgmterr.store(fn);
}

void file_csum_express(char *out, char *name, const vrel_file_csum_t *csum) {
    const unsigned type = csum != nullptr ? csum->type : 0;
    const CsumKind &kind = csum_kind(type);
    if (name != nullptr)
        zv_str_ncpy(name, kind.name, VREL_CSUM_NAME_SIZE);
    if (out == nullptr)
        return;
    size_t pos = 0;
    if (out == name && name[0] != '\0') {
        pos = strlen(name);
        out[pos++] = ':';
    }
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < kind.digest_len; ++i) {
        out[pos++] = hex[csum->digest[i] >> 4];
        out[pos++] = hex[csum->digest[i] & 0xF];
    }
    out[pos] = '\0';
}

int file_manifest_init(vrel_session_t *s) {
    if (s == nullptr || s->def == nullptr)
        return -1;
    vrel_session_def_t *def = s->def;
    if (s->server && def->manifest == VREL_MANIFEST_TEXT && def->manifest_path == nullptr &&
        !server_manifest_dir(s))
        return -1;
    char local[ZV_SOCK_IPADDRSTR_LEN];
    char control_peer[ZV_SOCK_IPADDRSTR_LEN];
    control_addr(s->feed, false, &s->local_addr, local, sizeof(local));
    control_addr(s->feed, true, &s->peer_addr, control_peer, sizeof(control_peer));
    /* A forwarded-for address is the client's claim: written beside the peer, never for it. */
    char forwarded[ZV_SOCK_IPADDRSTR_LEN] = "";
    const zv_sock_addr_t *fwd = &s->forwarded_for;
    if ((fwd->ss_family == AF_INET || fwd->ss_family == AF_INET6) && !zv_sock_is_null_ipaddr(fwd) &&
        zv_sock_get_ipaddrstr(fwd, forwarded, sizeof(forwarded)) != 0)
        forwarded[0] = '\0';
    return file_manifest_init_ex(
        &s->manifest_file, &s->manifest_buf, def->manifest_suffix, def->manifest, s->head.uuid,
        &def->manifest_path, def->direction, s->src_paths, s->src_count, def->dest, s->server,
        s->local_port, s->peer_port, local, control_peer,
        forwarded[0] != '\0' ? forwarded : nullptr, def->resume, s->csum_mode, def->remoteuser,
        def->remotehost, def->cookie, def->token, def->ax_id, def->ax_retry, def->metatags,
        s->local_version[0] != '\0' ? s->local_version : nullptr);
}

int file_manifest_init_ex(zv_file_t *file, char **name, const char *suffix, uint8_t type,
                          const char *uuid, char **dir, int direction, char *const *sources,
                          uint32_t source_count, const char *dest, int server, uint16_t local_port,
                          uint16_t peer_port, const char *local_addr, const char *peer_addr,
                          const char *forwarded_for, int resume, int csum_type,
                          const char *remote_user, const char *remote_host, const char *cookie,
                          const char *token, const char *xfer_id, uint32_t xfer_retry,
                          const char *tags, const char *version) {
    if (file == nullptr || name == nullptr || dir == nullptr)
        return -1;
    if (type != VREL_MANIFEST_TEXT)
        return 0;
    char libver[VREL_IDENT_TEXT_SIZE];
    if (version == nullptr || version[0] == '\0') {
        vrel_getver(libver, sizeof(libver));
        version = libver;
    }
    if (!uuid_text_ok(uuid)) {
        zv_err("Invalid session UUID for manifest name");
        return -1;
    }
    zv_file_init(file);
    *name = static_cast<char *>(calloc(1, VREL_MANIFEST_NAME_SIZE));
    if (*name == nullptr) {
        zv_err("Failed to allocate manifest file name");
        return -1;
    }
    auto fail = [&]() {
        close_quietly(file);
        free(*name);
        *name = nullptr;
        return -1;
    };

    const char *configured = *dir;
    char dirbuf[ZV_PATH_MAX];
    if (!manifest_dir(dir, direction, sources, source_count, dest, dirbuf, sizeof(dirbuf))) {
        zv_err("Failed to derive manifest path %s", or_text(configured, ""));
        return fail();
    }

    /* The Client line shows the client's end, the Server line the server's. */
    const char *client_addr = or_text(server ? peer_addr : local_addr, "");
    const char *server_addr = or_text(server ? local_addr : peer_addr, "");
    uint16_t client_port = server ? peer_port : local_port;
    uint16_t server_port = server ? local_port : peer_port;
    const char *recipient = direction == 1   ? or_text(peer_addr, "")
                            : direction == 2 ? or_text(local_addr, "")
                                             : "-";
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) {
        zv_err("Failed to retrieve local time for file manifest");
        return fail();
    }

    size_t pos = 0;
    int rc =
        zv_str_printf_to(*name, VREL_MANIFEST_NAME_SIZE, &pos, "%s/zevora-transfer-%s.manifest%s",
                         dirbuf, uuid, or_text(suffix, VREL_MANIFEST_SUFFIX));
    if (rc == 0)
        zv_dbg("Initialize text file manifest %s", *name);
    if (rc != 0 || (rc = open_manifest(*name, file)) != 0) {
        zv_err("Failed to open manifest file: error=%d", rc);
        return fail();
    }

    Buffer buf = text_buffer();
    if (!buf) {
        zv_err("Unable to allocate manifest temporary buffer");
        return fail();
    }
    char srcname[ZV_PATH_MAX];
    name_value(sources, source_count, srcname, sizeof(srcname));
    char claim[ZV_SOCK_IPADDRSTR_LEN + 24] = "";
    if (forwarded_for != nullptr && forwarded_for[0] != '\0')
        snprintf(claim, sizeof(claim), "## ForwardedFor: %s\n", forwarded_for);
    const char *csum_name = csum_kind(static_cast<unsigned>(csum_type)).name;
    // The token is a bearer credential: the file beside the data keeps it shortened, as the logs
    // show it.
    char token_shown[64] = "NONE";
    if (token != nullptr && token[0] != '\0')
        vrel_token_print(token, token_shown, sizeof(token_shown));
    else if (token != nullptr)
        token_shown[0] = '\0';
    pos = 0;
    rc = zv_str_printf_to(
        buf.get(), k_text_buf, &pos,
        "## Transfer manifest (VREL ver %s)\n"
        "## Name: %s\n"
        "## UUID: %s\n"
        "## Client: %s:%hu\n"
        "%s"
        "## Server: %s:%hu\n"
        "## ServerUser: %s\n"
        "## ServerHostname: %s\n"
        "## Recipient: %s\n"
        "## Checksum: %s\n"
        "## FileChecksumType: %s\n"
        "## Cookie: %s\n"
        "## Token: %s\n"
        "## XferId: %s\n"
        "## XferRetry: %u\n"
        "## Tags: %s\n"
        "## Start: %04d-%02d-%02d %02d:%02d:%02d\n"
        "\n",
        version, header_text(srcname).c_str(), uuid, client_addr, client_port, claim, server_addr,
        server_port, header_text(or_text(remote_user, "")).c_str(),
        header_text(or_text(remote_host, "")).c_str(), recipient, resume_name(resume),
        csum_name[0] != '\0' ? csum_name : "NONE", header_text(or_text(cookie, "NONE")).c_str(),
        header_text(token_shown).c_str(), header_text(or_text(xfer_id, "NONE")).c_str(), xfer_retry,
        header_text(or_text(tags, "NONE")).c_str(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
        tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (rc != 0) {
        zv_err("Error generating manifest file header");
        return fail();
    }
    if ((rc = write_all(file, buf.get(), pos)) != 0) {
        zv_err("Failed to write manifest file header, error=%d", rc);
        return fail();
    }
    return 0;
}

int file_manifest_act_file_ex(zv_file_t *file, uint8_t type, int state, int errcode,
                              const char *path, uint64_t size, int64_t bytes,
                              const vrel_file_csum_t *csum) {
    if (type != VREL_MANIFEST_TEXT)
        return 0;
    if (file == nullptr || zv_file_valid(file) != 1)
        return -1;

    char state_text[k_state_size];
    size_t spos = 0;
    if (state == VREL_MANIFEST_FILE_COMPLETED) {
        char expr[VREL_CSUM_TEXT_SIZE];
        file_csum_express(expr, expr, csum);
        if (csum == nullptr || csum->type == ZV_CSUM_NONE || expr[0] == '\0')
            zv_str_ncpy(state_text, "completed", sizeof(state_text));
        else
            zv_str_printf_to(state_text, sizeof(state_text), &spos, "completed, %s", expr);
    } else if (state == VREL_MANIFEST_FILE_FAILED) {
        vrel_manifest_error_map_fn map = g_vrelerr2mgmterr.load();
        int mgmt = map != nullptr ? map(errcode) : ZV_MGMT_ERR_UNDEFINED;
        zv_str_printf_to(state_text, sizeof(state_text), &spos, "failed(%s)",
                         zv_mgmt_err2str(mgmt));
    } else {
        zv_str_ncpy(state_text, "unknown", sizeof(state_text));
    }

    char canon[ZV_PATH_MAX];
    if (path == nullptr || zv_path_canonical_path(path, canon, sizeof(canon)) != 0) {
        zv_err("Invalid filename sent to manifest.");
        zv_str_ncpy(canon, "(Invalid)", sizeof(canon));
    }
    Buffer buf = text_buffer();
    if (!buf) {
        zv_err("Unable to allocate manifest temporary buffer");
        close_quietly(file);
        return -1;
    }
    size_t pos = 0;
    unsigned long long moved = bytes < 0 ? 0ULL : static_cast<unsigned long long>(bytes);
    if (zv_str_printf_to(buf.get(), k_text_buf, &pos, "\"%s\" %lluB %lluB %s\n",
                         row_text(canon).c_str(), static_cast<unsigned long long>(size), moved,
                         state_text) != 0) {
        zv_err("Error generating manifest file header");
        close_quietly(file);
        return -1;
    }
    int rc = write_all(file, buf.get(), pos);
    if (rc != 0) {
        zv_err("Failed to write manifest file header, rc=%d", rc);
        close_quietly(file);
        return rc;
    }
    return 0;
}

int file_manifest_fini(vrel_session_t *s) {
    if (s == nullptr || s->def == nullptr)
        return -1;
    vrel_ds_src_stats_t stats;
    memset(&stats, 0, sizeof(stats));
    if (vrel_manifest_stats_fn get = g_ds_stats_get.load())
        get(&stats);
    int end_state = s->error.code != 0 ? static_cast<int>(VREL_SESSION_FAILED)
                                       : static_cast<int>(vrel_session_state_get(s));
    return file_manifest_fini_ex(
        &s->manifest_file, s->manifest_buf, s->def->manifest_suffix, &stats, s->def->manifest,
        end_state, vrel_stat_get(&s->stats.elapsed_usec), vrel_stat_get(&s->stats.xfer_bytes));
}

int file_manifest_fini_ex(zv_file_t *file, const char *name, const char *suffix,
                          const vrel_ds_src_stats_t *stats, uint8_t type, int end_state,
                          uint64_t elapsed_usec, uint64_t bytes) {
    if (file == nullptr || zv_file_valid(file) != 1)
        return -1;
    if (type != VREL_MANIFEST_TEXT)
        return 0;
    zv_dbg("Write file manifest footer and clean up");
    vrel_ds_src_stats_t zero;
    if (stats == nullptr) {
        memset(&zero, 0, sizeof(zero));
        stats = &zero;
    }
    const uint32_t *c = stats->counts;
    const char *outcome = end_state == VREL_SESSION_SUCCESS   ? "success"
                          : end_state == VREL_SESSION_TIMEOUT ? "timeout"
                                                              : "failed";
    Buffer buf = text_buffer();
    if (!buf) {
        zv_err("Unable to allocate manifest temporary buffer");
        close_quietly(file);
        return -1;
    }
    size_t pos = 0;
    int rc = zv_str_printf_to(buf.get(), k_text_buf, &pos,
                              "\n\n"
                              "===========================================\n"
                              "Total number of sources:       %10u\n"
                              "--Total sources scanned:       %10u\n"
                              "Total paths scan attempted:    %10u\n"
                              "--Total paths scan failed:     %10u\n"
                              "--Total paths scan skipped:    %10u\n"
                              "--Total paths scan excluded:   %10u\n"
                              "--Total paths scan completed:  %10u\n"
                              "Total dir transfer attempted:  %10u\n"
                              "--Total dir transfer failed:   %10u\n"
                              "--Total dir transfer passed:   %10u\n"
                              "Total file transfer attempted: %10u\n"
                              "--Total file transfer failed:  %10u\n"
                              "--Total file transfer passed:  %10u\n"
                              "--Total file transfer skipped: %10u\n"
                              "===========================================\n"
                              "Transfer %s\n"
                              "Total elapsed: %.1fs\n"
                              "Total transferred bytes: %llu\n",
                              c[0], c[1], c[2], c[3], c[4], c[5], c[6] + c[7], c[8], c[9], c[10],
                              c[11], c[12], c[13], c[14], outcome,
                              static_cast<double>(elapsed_usec) / 1000000.0,
                              static_cast<unsigned long long>(bytes));
    if (rc != 0) {
        zv_err("Error generating manifest file header");
        close_quietly(file);
        return -1;
    }
    if ((rc = write_all(file, buf.get(), pos)) != 0) {
        zv_err("Failed to write manifest file header, error=%d", rc);
        close_quietly(file);
        return rc;
    }
    if ((rc = zv_file_close(file)) != 0) {
        zv_err("Unable to close manifest file, error=%d", rc);
        return rc;
    }

    suffix = or_text(suffix, VREL_MANIFEST_SUFFIX);
    size_t slen = strlen(suffix);
    if (slen == 0 || name == nullptr)
        return 0;
    size_t nlen = strlen(name);
    if (nlen < slen || strcmp(name + nlen - slen, suffix) != 0) {
        zv_err("manifest file extension %s, configured extension %s)",
               name + (nlen >= slen ? nlen - slen : 0), suffix);
        return 0;
    }
    char final_name[VREL_MANIFEST_NAME_SIZE];
    size_t fpos = 0;
    rc = zv_str_nto(final_name, name, nlen - slen, sizeof(final_name), &fpos);
    if (rc == 0)
        rc = zv_str_to(final_name, ".txt", sizeof(final_name), &fpos);
    if (rc == 0)
        rc = rename_manifest(name, final_name);
    if (rc != 0)
        zv_err("failed to rename manifest file to %s", final_name);
    return rc;
}

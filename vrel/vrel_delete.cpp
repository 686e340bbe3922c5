/*
 * vrel_delete.cpp - the remote-delete protocol: context, wire messages and
 * the source and sink ends.
 */
#include "vrel_delete.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vrel.h"
#include "vrel_error.h"
#include "zv_endian.h"
#include "zv_errors.h"
#include "zv_feed.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_path.h"
#include "zv_queue.h"
#include "zv_str.h"
#include "zv_tlv.h"
#include "zv_uri.h"

namespace {

// The copy is made before the old text is freed, so a failed strdup leaves the slot as it was, and
// |text| may even be the slot's present value. A null |text| clears the slot. The setters pass a
// null |slot| together with a null |ctx|, which is why |ctx| is tested before the slot is touched.
int set_text(vrel_delete_ctx_t *ctx, char **slot, const char *text) {
    if (ctx == nullptr)
        return EINVAL;
    char *copy = nullptr;
    if (text != nullptr && (copy = strdup(text)) == nullptr)
        return ENOMEM;
    free(*slot);
    *slot = copy;
    return 0;
}

// Setting the pointer to null makes a second call a no-op, which lets vrel_delete_ctx_fini run on
// a context whose queues were only partly created or already dropped.
void drop_queue(zv_concurrent_queue_t **q) {
    if (*q == nullptr)
        return;
    zv_concurrent_queue_shutdown(*q);
    zv_concurrent_queue_destroy(q);
    *q = nullptr;
}

// For log arguments: a null pointer must not reach a %s conversion.
const char *or_null(const char *text) {
    return text != nullptr ? text : "NULL";
}

const char *or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// Zero or a negative value in the context means the default, so a caller may leave the field unset
// without getting a wait of no length.
int32_t io_timeout(const vrel_delete_ctx_t *ctx) {
    return ctx->io_timeout_ms > 0 ? ctx->io_timeout_ms : VREL_DELETE_IO_TIMEOUT_MS;
}

// At least one period is granted; a limit of 0 or less would otherwise end every transfer at its
// first quiet moment.
int32_t io_limit(const vrel_delete_ctx_t *ctx) {
    return ctx->io_timeout_limit > 0 ? ctx->io_timeout_limit : 1;
}

// Splits the time into seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns. nanosleep
// writes the unslept rest back into |ts|, so a signal resumes the remaining wait instead of
// starting the whole one again.
void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/*
 * Moves |len| bytes in one direction. A period of the I/O time-out without
 * progress is only counted: the peer may be busy (a long listing, a large
 * recursive delete), but a peer that stays silent for the whole limit, or
 * closes, ends the wait.
 */
int transfer(vrel_delete_ctx_t *ctx, void *buf, uint32_t len, bool reading) {
    if (ctx == nullptr || ctx->feed == nullptr || (buf == nullptr && len != 0))
        return EINVAL;
    const char *who = reading ? "vrel_delete_recv" : "vrel_delete_send";
    const char *what = reading ? "read" : "write";
    auto *bytes = static_cast<uint8_t *>(buf);
    const int32_t tmout = io_timeout(ctx);
    const int32_t limit = io_limit(ctx);
    // Any progress clears both counters, so the limit bounds silence and not the length of the
    // whole transfer. With a time-out of 1000 ms and a limit of 3, a peer that sends one byte
    // every two seconds keeps the call alive, while three periods of 1000 ms without a byte end it
    // with ETIMEDOUT.
    int32_t idle = 0;    /* periods in a row without progress */
    int32_t idle_ms = 0; /* short back-offs since the last progress */
    uint32_t done = 0;
    while (done < len) {
        size_t moved = 0;
        int rc = reading
                     ? zv_feed_read_timeout(ctx->feed, bytes + done, len - done, &moved, tmout)
                     : zv_feed_write_timeout(ctx->feed, bytes + done, len - done, &moved, tmout);
        // Bytes that moved are counted before |rc| is looked at, so a partial transfer that also
        // reports an error is not lost; if the error persists, the next round meets it with
        // nothing moved.
        if (moved > 0) {
            done += static_cast<uint32_t>(moved);
            idle = 0;
            idle_ms = 0;
            continue;
        }
        // Only a read takes "no error, no bytes" as the end of the stream. A write with the same
        // result falls through and counts as a period without progress.
        if (rc == 0 && reading)
            return EEND; /* the peer closed the connection */
        if (rc == EINTR)
            continue;
        if (rc == ETIMEDOUT || rc == 0) {
            if (++idle >= limit) {
                zv_err("%s: peer silent for %d periods of %d ms", who, idle, tmout);
                return ETIMEDOUT;
            }
            continue;
        }
        // The feed did not wait by itself here, so the loop sleeps 10 ms to avoid spinning. The
        // naps are added up until they equal one time-out: with 1000 ms, 100 naps make one idle
        // period, the same unit the ETIMEDOUT branch counts.
        if (rc == EAGAIN || rc == EWOULDBLOCK) {
            if (zv_dbg_level() >= 2)
                zv_dbg("%s: %s error %d (%s)", who, what, rc, zv_errno2str(rc));
            sleep_ms(10);
            idle_ms += 10;
            if (idle_ms >= tmout) {
                idle_ms = 0;
                if (++idle >= limit) {
                    zv_err("%s: peer silent for %d periods of %d ms", who, idle, tmout);
                    return ETIMEDOUT;
                }
            }
            continue;
        }
        zv_err("%s: %s error %d (%s)", who, what, rc, zv_errno2str(rc));
        return rc;
    }
    return 0;
}

/* ---- Body decoding ---------------------------------------------------------- */

/* One TLV of a received body. */
struct Tlv {
    uint16_t type = 0;
    uint16_t len = 0;
    // Borrowed, not owned. Text that has to outlive the body buffer must be duplicated, as the
    // setup handlers do before they return.
    const uint8_t *value = nullptr;
};

/* Walks the TLVs of one body; every entry is checked against the body first. */
class BodyReader {
public:
    BodyReader(const uint8_t *body, uint32_t len) {
        // The cast only satisfies zv_tlv_init, which serves writers as well; this class does
        // nothing but read.
        zv_tlv_init(&tlv_, const_cast<uint8_t *>(body), len);
    }
    /* 0 with |t| set; EEND at the end of the body; EINVAL for a malformed entry. */
    int next(Tlv &t) {
        int rc = zv_tlv_readp(&tlv_, &t.type, &t.len, &t.value);
        // Every failure other than the regular end becomes EINVAL, so callers need to tell just
        // three results apart.
        return rc == 0 || rc == EEND ? rc : EINVAL;
    }

private:
    zv_tlv_t tlv_;
};

/* A text value: it ends with its only NUL and fits a path buffer. */
bool text_ok(const Tlv &t) {
    // The length includes the NUL. "ab" travels as 3 bytes and passes; "a", NUL, "b", NUL has its
    // first NUL at index 1 and not 3, so it fails, and so does a value without any NUL. A lone NUL
    // passes, so an accepted text can still be empty.
    if (t.len == 0 || t.len > VREL_DELETE_PATH_MAX)
        return false;
    const void *nul = memchr(t.value, 0, t.len);
    return nul == t.value + t.len - 1;
}

const char *text_of(const Tlv &t) {
    return reinterpret_cast<const char *>(t.value);
}

bool byte_ok(const Tlv &t) {
    return t.len == 1;
}

bool code_ok(const Tlv &t) {
    return t.len == 4;
}

// Call it only after code_ok: four bytes are read without a look at the length. The value is
// big-endian and keeps its sign through the cast, so ff ff ff ff gives -1.
int32_t code_of(const Tlv &t) {
    return static_cast<int32_t>(zv_get_be32(t.value));
}

// Returns EINVAL so that a handler can log and leave in one statement.
int malformed(const char *where, const char *what) {
    zv_err("%s: malformed %s - possible malicious attack", where, what);
    return EINVAL;
}

/* ---- Body encoding ------------------------------------------------------------ */

/* A body under construction in a buffer of 4096 bytes. */
class BodyWriter {
public:
    // tlv_ works on the buf_ of the same object, so a writer is handed around by reference; a
    // copy's cursor would still refer to the first object's buffer.
    BodyWriter() { zv_tlv_init(&tlv_, buf_, sizeof(buf_)); }
    int put_u8(uint16_t type, uint8_t v) { return zv_tlv_write(&tlv_, type, nullptr, 1, &v); }
    int put_code(uint16_t type, int32_t v) {
        uint8_t be[4];
        zv_put_be32(be, static_cast<uint32_t>(v));
        return zv_tlv_write(&tlv_, type, nullptr, 4, be);
    }
    int put_text(uint16_t type, const char *text) {
        // The NUL is sent and counted, which is what text_ok expects at the other end. The longest
        // text is therefore one character shorter than VREL_DELETE_PATH_MAX.
        size_t n = strlen(text) + 1;
        if (n > VREL_DELETE_PATH_MAX)
            return EINVAL;
        return zv_tlv_write(&tlv_, type, nullptr, static_cast<uint32_t>(n), text);
    }
    // Bytes left in the buffer. Listing asks this before it adds an entry, so that a full body is
    // sent rather than overrun.
    uint32_t room() const { return tlv_.size - tlv_.pos; }
    uint32_t len() const { return tlv_.pos; }
    const uint8_t *data() const { return buf_; }
    void reset() { zv_tlv_init(&tlv_, buf_, sizeof(buf_)); }

private:
    uint8_t buf_[VREL_DELETE_BODY_MAX];
    zv_tlv_t tlv_;
};

int send_body(vrel_delete_ctx_t *ctx, int subtype, const BodyWriter &w) {
    return vrel_delete_send_missive(ctx, subtype, w.len(), w.data());
}

/* Reads the next missive of a walk; anything but a missive is EINVAL. */
int recv_walk_missive(vrel_delete_ctx_t *ctx, const char *who, vrel_pdu_hdr_t &hdr, uint8_t *body) {
    // A transport error is passed on unchanged, so the caller can tell a closed or silent peer
    // from a wrong message, which is EINVAL here and EABORTSESSION in recv_expected.
    int rc = vrel_delete_recv_missive(ctx, &hdr, body);
    if (rc != 0) {
        zv_err("%s: Unable to receive missive (%s)", who, zv_errno2str(rc));
        return rc;
    }
    if (hdr.type != VREL_PDU_MISSIVE) {
        zv_err("%s: Unexpected missive type 0x%x - possible malicious attack", who, hdr.type);
        return EINVAL;
    }
    return 0;
}

/*
 * Reads one missive and checks its type and subtype; the setup and
 * termination steps refuse anything else with EABORTSESSION.
 */
int recv_expected(vrel_delete_ctx_t *ctx, const char *who, int subtype, vrel_pdu_hdr_t &hdr,
                  uint8_t *body, bool with_values) {
    // |with_values| changes only the wording of the log lines; the checks and results are the same
    // either way.
    int rc = vrel_delete_recv_missive(ctx, &hdr, body);
    if (rc != 0) {
        zv_err("%s: Unable to receive missive (%s)", who, zv_errno2str(rc));
        return rc;
    }
    if (hdr.type != VREL_PDU_MISSIVE) {
        if (with_values)
            zv_err("%s: Unexpected missive type %d != %d - possible malicious attack", who,
                   hdr.type, VREL_PDU_MISSIVE);
        else
            zv_err("%s: Unexpected missive type %d - possible malicious attack", who, hdr.type);
        return EABORTSESSION;
    }
    if (hdr.subtype != subtype) {
        if (with_values)
            zv_err("%s: Unexpected missive subtype %d != %d - possible malicious attack", who,
                   hdr.subtype, subtype);
        else
            zv_err("%s: Unexpected missive subtype %d - possible malicious attack", who,
                   hdr.subtype);
        return EABORTSESSION;
    }
    return 0;
}

uint32_t body_len(const vrel_pdu_hdr_t &hdr) {
    // The header's length counts the header itself. The comparison keeps the unsigned subtraction
    // from wrapping to a huge length when the two are equal or the field is smaller.
    return hdr.len > VREL_DELETE_MISSIVE_HDR ? hdr.len - VREL_DELETE_MISSIVE_HDR : 0;
}

/* ---- Confinement --------------------------------------------------------------- */

/* A relative path from the peer: no "." or ".." component, no line end. */
bool relpath_ok(const char *relpath) {
    // Looks at whole components, so "/a/../b" is refused at its second one, while "a..b" and "..."
    // pass. Repeated slashes are skipped; "/" and the empty string have no component to object to
    // and pass, which is how the root itself can be named in a scan request.
    const char *p = relpath;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        const char *end = p;
        while (*end != '\0' && *end != '/')
            ++end;
        size_t n = static_cast<size_t>(end - p);
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p = end;
    }
    return strchr(relpath, '\n') == nullptr;
}

/* One entry name of a listing: a single component. */
bool name_ok(const char *name) {
    // Stricter than relpath_ok, because the name is appended to a directory: a slash inside it
    // would let one entry reach into another directory.
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr && strchr(name, '\n') == nullptr;
}

/* realpath into a path buffer; the errno of the failure. */
int resolve(const char *path, char *out) {
    // An empty path is answered as not found, so a root put together from unset settings never
    // comes to mean the current directory.
    if (path[0] == '\0')
        return ENOENT;
    return zv_file_realpath(path, out, VREL_DELETE_PATH_MAX);
}

/* |real| (resolved) lies in the docroot |docroot| (empty: anywhere). */
bool in_docroot(const char *docroot, const char *real) {
    // No docroot means no restriction from this check. A docroot that is set but cannot be
    // resolved gives false further down, so a broken setting refuses everything instead of
    // allowing it.
    if (docroot == nullptr || docroot[0] == '\0')
        return true;
    if (zv_uri_valid_uri(docroot))
        return zv_docroot_check(docroot, real) == 0;
    // |real| has its links resolved already, so the docroot must be resolved too; comparing the
    // docroot as configured would fail whenever it passes through a link itself.
    char base[VREL_DELETE_PATH_MAX];
    if (resolve(docroot, base) != 0)
        return false;
    return zv_file_path_compare(base, real) == 0;
}

/*
 * The sink's root: docroot joined with the destination directory, resolved;
 * it must lie in the context's docroot and in the engine's. Returns 0 or
 * VREL_E_OUTSIDE_DOCROOT / the resolution's errno.
 */
int sink_root(const vrel_delete_ctx_t *ctx, char *real_root) {
    char root[VREL_DELETE_PATH_MAX];
    // dstdir can come from the peer's setup request, so it gets the same component check as a path
    // in a message. This happens before resolution, because a resolved path no longer shows that
    // ".." was used.
    if (vrel_delete_detail::_splice3(root, ctx->docroot, ctx->dstdir, nullptr) != 0 ||
        !relpath_ok(or_empty(ctx->dstdir)))
        return EDOCROOT;
    int rc = resolve(root, real_root);
    if (rc != 0)
        return rc;
    if (!in_docroot(ctx->docroot, real_root))
        return EDOCROOT;
    // The engine's docroot applies in addition to the context's: the root has to lie in both.
    if (g_vrel != nullptr && !in_docroot(g_vrel->docroot, real_root))
        return EDOCROOT;
    return 0;
}

/*
 * Resolves the peer's |relpath| below the sink's root for a listing:
 * |out| is the directory itself, resolved and inside the root |real_root|
 * (resolved).
 */
int sink_scan_dir(const vrel_delete_ctx_t *ctx, const char *relpath, char *real_root, char *out) {
    if (!relpath_ok(relpath))
        return EDOCROOT;
    // |real_root| is filled here, and the caller needs it again for open_dir_inside, which repeats
    // the comparison on the opened directory.
    int rc = sink_root(ctx, real_root);
    if (rc != 0)
        return rc;
    char dir[VREL_DELETE_PATH_MAX];
    if (vrel_delete_detail::_splice3(dir, nullptr, real_root, relpath) != 0)
        return ENAMETOOLONG;
    // Here the last component is resolved as well, unlike for a delete. A link to a directory
    // within the root can be listed; one that leads outside resolves to a path that fails the
    // comparison below.
    if ((rc = resolve(dir, out)) != 0)
        return rc;
    return zv_file_path_compare(real_root, out) == 0 ? 0 : EDOCROOT;
}

/* Where a delete acts: the name |name| in the directory |parent| below the root |root|. */
struct DeleteTarget {
    char root[VREL_DELETE_PATH_MAX];   /* the sink's root, resolved */
    char parent[VREL_DELETE_PATH_MAX]; /* the target's directory, resolved, inside the root */
    char name[VREL_DELETE_PATH_MAX];   /* the last component, as the peer gave it */
};

/*
 * Resolves the peer's |relpath| below the sink's root for a delete: the
 * parent is resolved and must lie inside the root, the last component is
 * kept as it is (a link is removed, never followed). The root itself is
 * never a target.
 */
int sink_delete_target(const vrel_delete_ctx_t *ctx, const char *relpath, DeleteTarget *out) {
    char *real_root = out->root;
    if (!relpath_ok(relpath))
        return EDOCROOT;
    int rc = sink_root(ctx, real_root);
    if (rc != 0)
        return rc;
    char target[VREL_DELETE_PATH_MAX];
    // With the root /data/dst and the request "/a/b/", the target is /data/dst/a/b/, trimmed to
    // /data/dst/a/b. The name is then "b" and the parent /data/dst/a/.
    if (vrel_delete_detail::_splice3(target, nullptr, real_root, relpath) != 0)
        return ENAMETOOLONG;
    char trimmed[VREL_DELETE_PATH_MAX];
    if (zv_path_remove_trailing_slashes(target, trimmed, sizeof(trimmed)) <= 0)
        return EDOCROOT;
    const char *name = nullptr;
    if (zv_file_basename(trimmed, &name) != 0 || !name_ok(name))
        return EDOCROOT;
    char parent[VREL_DELETE_PATH_MAX];
    // |name| points into |trimmed|, so their distance is the length of the parent with its closing
    // slash. The parent is copied out because |trimmed| must stay whole for |name|.
    memcpy(parent, trimmed, static_cast<size_t>(name - trimmed));
    parent[name - trimmed] = '\0';
    if ((rc = resolve(parent, out->parent)) != 0)
        return rc;
    // This also protects the root itself. For the request "/" below /data/dst the name is "dst"
    // and the parent /data, which lies outside the root, so the result is EDOCROOT. An entry
    // directly in the root has the root as its parent and passes.
    if (zv_file_path_compare(real_root, out->parent) != 0)
        return EDOCROOT;
    return zv_str_ncpy(out->name, name, sizeof(out->name)) == 0 ? 0 : ENAMETOOLONG;
}

/*
 * Opens the directory |path| that a path check found inside the root
 * |real_root| and checks again what was opened: a link swapped in on the
 * way since the check leads the open elsewhere, and the descriptor shows it.
 * Everything the sink then does there goes through the descriptor. |*fd| is
 * the open directory. Returns 0, EDOCROOT, or the open's errno.
 */
int open_dir_inside(const char *real_root, const char *path, int *fd) {
    int d = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return errno;
    char real[ZV_FILE_PATH_MAX];
    // A descriptor whose path cannot be found out is treated like one that lies outside: without
    // the path there is no proof that it is inside.
    if (zv_file_fd_realpath(d, real, sizeof(real)) != 0 ||
        zv_file_path_compare(real_root, real) != 0) {
        close(d);
        return EDOCROOT;
    }
    *fd = d;
    return 0;
}

bool is_dot(const char *name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

int delete_tree_at(int parent, const char *name, int depth);

/*
 * Deletes what the open directory |fd| holds: other entries at once, its
 * directories after the listing is closed (one stream open at a time).
 */
int empty_dir_at(int fd, int depth) {
    // fdopendir takes over the descriptor it gets and closedir closes it. The duplicate is given
    // away so that |fd| stays open for unlinkat and for the subdirectories after the stream is
    // closed.
    int lfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lfd < 0)
        return errno;
    DIR *dir = fdopendir(lfd);
    if (dir == nullptr) {
        int rc = errno;
        close(lfd);
        return rc;
    }
    std::vector<std::string> subdirs;
    int rc = 0;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart. It
        // must be cleared before each call, as the calls made for the previous entry may have set
        // it.
        errno = 0;
        struct dirent *e = readdir(dir);
        if (e == nullptr) {
            rc = errno;
            break;
        }
        if (is_dot(e->d_name))
            continue;
        struct stat sb;
        // The entry itself is looked at and not what a link leads to. A link to a directory is
        // therefore no directory here and is unlinked as a name, leaving its destination alone.
        if (fstatat(fd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = errno;
            break;
        }
        if (S_ISDIR(sb.st_mode)) {
            // A failed allocation must not leave as an exception: that would skip closedir and
            // pass through callers that work with error codes.
            try {
                subdirs.emplace_back(e->d_name);
            } catch (...) {
                rc = ENOMEM;
                break;
            }
        } else if (unlinkat(fd, e->d_name, 0) != 0) {
            rc = errno;
            break;
        }
    }
    closedir(dir);
    // Runs only if the listing ended without an error, and stops at the first subdirectory that
    // fails. What was deleted up to then stays deleted.
    for (size_t i = 0; rc == 0 && i < subdirs.size(); i++)
        rc = delete_tree_at(fd, subdirs[i].c_str(), depth + 1);
    return rc;
}

/*
 * Deletes the directory |name| of the open directory |parent| with all it
 * holds, each step relative to the descriptor of the directory it acts in
 * and never through a link: no link, there before or swapped in meanwhile,
 * leads the delete out of the tree. Returns 0 or the first failure's errno
 * (ELOOP for a tree deeper than a path can be).
 */
int delete_tree_at(int parent, const char *name, int depth) {
    if (depth >= ZV_PATH_MAX_COMPONENTS)
        return ELOOP;
    // O_NOFOLLOW makes the open fail when |name| is a link by now, even if it was a directory when
    // the caller looked. The recursion then acts on this descriptor, so later renames of the path
    // do not redirect it.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = empty_dir_at(fd, depth);
    close(fd);
    // The directory goes last, as only an empty one can be removed. An entry created by someone
    // else in the meantime makes this call fail, and that error is reported.
    if (rc == 0 && unlinkat(parent, name, AT_REMOVEDIR) != 0)
        rc = errno;
    return rc;
}

// Errors inside the sink are errno values, while the response carries an engine code. EDOCROOT is
// mapped by hand so that the source learns of a refusal as such.
int to_engine_code(int rc) {
    return rc == EDOCROOT ? VREL_E_OUTSIDE_DOCROOT : syserrno2vrelerr(rc);
}

/* ---- Sink ----------------------------------------------------------------------- */

int send_delete_rsp(vrel_delete_ctx_t *ctx, const char *relpath, int32_t code) {
    if (zv_dbg_level() >= 1)
        zv_dbg("vrel_delete: Send delete response (path=%s vrelerr=%d)",
               zv::log_bare(relpath).c_str(), code);
    BodyWriter w;
    // The path goes back as the peer sent it, so the source can log which request the code belongs
    // to. A code of 0 is sent too: the source waits for an answer to each request, successful or
    // not.
    int rc = w.put_text(VREL_DELETE_TLV_PATH, relpath);
    if (rc == 0)
        rc = w.put_code(VREL_DELETE_TLV_ERRVAL, code);
    if (rc != 0) {
        zv_err("vrel_delete_send_delete_rsp: %s", zv_errno2str(rc));
        return rc;
    }
    if ((rc = send_body(ctx, VREL_DELETE_DELETE_RSP, w)) != 0) {
        zv_err("vrel_delete_send_delete_rsp: Unable to send missive (%s)", zv_errno2str(rc));
        return rc;
    }
    ctx->del_rsp_sent++;
    return 0;
}

// Returns an engine code for the response, not an errno. A failed delete is thus reported to the
// source and does not end the sink's loop. Paths are checked twice: by name in sink_delete_target,
// then on the opened parent in open_dir_inside.
int32_t do_delete(vrel_delete_ctx_t *ctx, int ftype, const char *relpath) {
    DeleteTarget t;
    int rc = sink_delete_target(ctx, relpath, &t);
    if (zv_dbg_level() >= 1)
        zv_dbg(
            "vrel_delete_do_delete_req: filetype=%d relpath=%s abspath=%s", ftype,
            zv::log_bare(relpath).c_str(),
            zv::log_bare(rc == 0 ? (std::string(t.parent) + "/" + t.name).c_str() : "-").c_str());
    if (rc != 0) {
        zv_err("vrel_delete_do_delete_req: Refusing to delete %s (%s)", relpath, zv_errno2str(rc));
        return to_engine_code(rc);
    }
    // Placed after the path check, so a dry run still reports requests that lead outside the root.
    // Whether the target exists is not looked at, so a missing name in an existing directory is
    // answered with 0.
    if (ctx->dry_run)
        return 0;
    int dir = -1;
    rc = open_dir_inside(t.root, t.parent, &dir);
    if (rc == EDOCROOT) {
        zv_err("vrel_delete_do_delete_req: Refusing to delete %s (%s)", relpath, zv_errno2str(rc));
        return to_engine_code(rc);
    }
    if (rc == 0) {
        struct stat sb;
        // The peer's type alone does not decide. Only a directory request that meets a real
        // directory deletes recursively. A directory request for a file or link unlinks the name,
        // and a file request that meets a directory fails in unlinkat, since AT_REMOVEDIR is not
        // given.
        if (fstatat(dir, t.name, &sb, AT_SYMLINK_NOFOLLOW) != 0)
            rc = errno;
        /* A link is removed as a name whatever the peer thinks it is. */
        else if (ftype == VREL_DELETE_TYPE_DIR && S_ISDIR(sb.st_mode))
            rc = delete_tree_at(dir, t.name, 0);
        else if (unlinkat(dir, t.name, 0) != 0)
            rc = errno;
        close(dir);
    }
    if (rc != 0) {
        zv_err("vrel_delete_do_delete_req: Unable to delete %s/%s (%s)", t.parent, t.name,
               zv_errno2str(rc));
        return syserrno2vrelerr(rc);
    }
    return 0;
}

int on_delete_req(vrel_delete_ctx_t *ctx, const uint8_t *body, uint32_t len) {
    BodyReader r(body, len);
    Tlv t, p;
    int rc;
    // A body holds pairs of file type and path, each carried out and answered before the next is
    // read. Pairs ahead of a malformed one have therefore already taken effect when the error is
    // returned.
    while ((rc = r.next(t)) == 0) {
        if (t.type != VREL_DELETE_TLV_FILETYPE || !byte_ok(t))
            return malformed("vrel_delete_got_delete_req", "file type");
        if (r.next(p) != 0 || p.type != VREL_DELETE_TLV_PATH || !text_ok(p))
            return malformed("vrel_delete_got_delete_req", "path");
        int ftype = t.value[0];
        const char *relpath = text_of(p);
        zv_log("vrel_delete_got_delete_req: filetype=%d relpath=%s", ftype,
               zv::log_bare(relpath).c_str());
        // The code goes into the response and is not tested here, so a delete that failed does not
        // stop the remaining pairs.
        int32_t code = do_delete(ctx, ftype, relpath);
        int src = send_delete_rsp(ctx, relpath, code);
        if (src != 0) {
            zv_err("vrel_delete_got_delete_req: Unable to do delete request (%s)",
                   zv_errno2str(src));
            return 0;
        }
    }
    return rc == EEND ? 0 : malformed("vrel_delete_got_delete_req", "entry");
}

/* Scan response under construction: TLV 7 with the directory, then entries. */
class Listing {
public:
    // |relpath| is kept as a pointer into the request's body. That works because the sink does not
    // receive again into that buffer until the scan is finished.
    Listing(vrel_delete_ctx_t *ctx, const char *relpath) : ctx_(ctx), relpath_(relpath) { start(); }
    /* Adds one entry, sending the full body first when it would not fit. */
    int add(uint8_t type, const char *name) {
        /* The entry's two TLVs (at most 8 bytes besides the name) and the closing type 0. */
        size_t n = strlen(name);
        // put_text would refuse such a name with EINVAL and so end the whole listing. Leaving the
        // entry out costs less: the source acts only on names it is told about, so the entry
        // simply stays.
        if (n >= VREL_DELETE_PATH_MAX) {
            zv_err("vrel_delete_do_scan_req: entry name too long, left out");
            return 0;
        }
        uint32_t need = static_cast<uint32_t>(n) + 14;
        if (w_.room() < need) {
            // The body holds nothing but the directory, so sending it would gain no room and the
            // entry could never fit. Without this test an empty part would be sent for nothing.
            if (w_.len() == head_) {
                zv_err("vrel_delete_do_scan_req: entry %s does not fit a listing", name);
                return 0;
            }
            int rc = send_body(ctx_, VREL_DELETE_SCAN_RSP, w_);
            if (rc != 0)
                return rc;
            start();
            if (w_.room() < need) {
                zv_err("vrel_delete_do_scan_req: entry %s does not fit a listing", name);
                return 0;
            }
        }
        w_.put_u8(VREL_DELETE_TLV_FILETYPE, type);
        return w_.put_text(VREL_DELETE_TLV_FILENAME, name);
    }
    int finish() {
        // The closing type is what the source counts as one scan response; parts sent earlier by
        // add do not have it. If it were left out, the source would go on waiting for the rest of
        // the listing.
        int rc = w_.put_u8(VREL_DELETE_TLV_FILETYPE, VREL_DELETE_TYPE_END);
        return rc != 0 ? rc : send_body(ctx_, VREL_DELETE_SCAN_RSP, w_);
    }

private:
    void start() {
        w_.reset();
        w_.put_text(VREL_DELETE_TLV_PATH, relpath_);
        // Marks the length of a body without entries. It depends on the directory's path, which is
        // repeated in each part so that the source can read every part by itself.
        head_ = w_.len();
    }
    vrel_delete_ctx_t *ctx_;
    const char *relpath_;
    BodyWriter w_;
    uint32_t head_ = 0;
};

/* Lists the open directory |fd| (|dir_path| for the log) into |out|; 0 or the send error. */
int list_dir(Listing &out, int fd, const char *dir_path) {
    // From here on the descriptor belongs to this function: closedir closes it on the normal ways
    // out, and the explicit close covers a failed fdopendir.
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        int rc = errno;
        close(fd);
        zv_err("vrel_delete_do_scan_req: opendir(%s) error %d (%s)", dir_path, rc,
               zv_errno2str(rc));
        return 0;
    }
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(dir);
        if (e == nullptr) {
            const int rc = errno;
            // A read error ends the listing but not the session. The entries read so far are still
            // sent, and the ones that are missing are merely not compared by the source.
            if (rc != 0)
                zv_err("vrel_delete_do_scan_req: readdir(%s) error %d (%s)", dir_path, rc,
                       zv_errno2str(rc));
            break;
        }
        const char *name = e->d_name;
        if (zv_dbg_level() >= 1)
            zv_dbg("vrel_delete_do_scan_req: readdir(%s) = '%s'", dir_path, name);
        if (is_dot(name))
            continue;
        /* The type of what an entry leads to, looked up in the directory that was checked. */
        struct stat sb;
        // Flags of 0 follow links, so a link to a directory is listed as a directory. A link that
        // leads nowhere fails here and is left out of the listing.
        if (fstatat(dirfd(dir), name, &sb, 0) != 0) {
            int src = errno;
            zv_err("vrel_delete_do_scan_req: stat(%s/%s) error %d (%s)", dir_path, name, src,
                   zv_errno2str(src));
            continue;
        }
        const uint32_t type = zv_file_type_of_mode(sb.st_mode);
        if (zv_dbg_level() >= 1)
            zv_dbg("vrel_delete_do_scan_req: stat(%s/%s) type %d", dir_path, name,
                   static_cast<int>(type));
        /* Types beyond a byte (the "other" code) travel as their low byte. */
        int arc = out.add(static_cast<uint8_t>(type), name);
        if (arc != 0) {
            closedir(dir);
            zv_err("vrel_delete_do_scan_req: Unable to send missive (%s)", zv_errno2str(arc));
            return arc;
        }
    }
    closedir(dir);
    return 0;
}

int do_scan(vrel_delete_ctx_t *ctx, const char *relpath) {
    char real_root[VREL_DELETE_PATH_MAX];
    char dir_path[VREL_DELETE_PATH_MAX];
    // The result is tested only after |out| exists, because a refused scan is answered too: finish
    // then sends the directory with the closing type and no entries, and the source's count of
    // responses still comes out even.
    int rc = sink_scan_dir(ctx, relpath, real_root, dir_path);
    if (zv_dbg_level() >= 1)
        zv_dbg("vrel_delete_do_scan_req: path(%s)", relpath);
    Listing out(ctx, relpath);
    int fd = -1;
    /* Outside the root, or not there: the listing is empty. */
    if (rc != 0) {
        zv_err("vrel_delete_do_scan_req: Refusing to list %s (%s)", relpath, zv_errno2str(rc));
    } else if ((rc = open_dir_inside(real_root, dir_path, &fd)) == EDOCROOT) {
        zv_err("vrel_delete_do_scan_req: Refusing to list %s (%s)", relpath, zv_errno2str(rc));
    } else if (rc != 0) {
        zv_err("vrel_delete_do_scan_req: open(%s) error %d (%s)", dir_path, rc, zv_errno2str(rc));
    } else if ((rc = list_dir(out, fd, dir_path)) != 0) {
        // Only a send error gets here, as list_dir returns 0 for trouble with the directory. The
        // connection has failed, so no closing part is attempted.
        return rc;
    }
    if ((rc = out.finish()) != 0)
        zv_err("vrel_delete_do_scan_req: Unable to send missive (%s)", zv_errno2str(rc));
    return rc;
}

int on_scan_req(vrel_delete_ctx_t *ctx, const uint8_t *body, uint32_t len) {
    BodyReader r(body, len);
    Tlv p;
    if (r.next(p) != 0 || p.type != VREL_DELETE_TLV_PATH || !text_ok(p))
        return malformed("vrel_delete_recv_scan_req", "path");
    const char *relpath = text_of(p);
    zv_log("vrel_delete_recv_scan_req: path=%s", zv::log_bare(relpath).c_str());
    ctx->scan_req_rcvd++;
    int rc = do_scan(ctx, relpath);
    if (rc != 0)
        zv_err("vrel_delete_recv_scan_req: Unable to handle scan request (%s)", zv_errno2str(rc));
    return rc;
}

/* ---- Source ------------------------------------------------------------------------ */

int queue_path(zv_concurrent_queue_t *q, const char *relpath) {
    // Once queued, the copy belongs to the queue, which was created with free as its destructor;
    // whoever takes it out frees it. If queuing fails, it is still ours and is freed here.
    char *copy = strdup(relpath);
    if (copy == nullptr)
        return ENOMEM;
    int rc = zv_concurrent_enqueue(q, copy);
    if (rc != 0) {
        free(copy);
        // The queue's result is handed on with its sign turned, since source_entry prints the
        // value as an errno.
        return -rc;
    }
    return 0;
}

/* One listed entry: compared with the local tree, queued for what it needs. */
void source_entry(vrel_delete_ctx_t *ctx, const char *dir, const char *name, int rtype) {
    zv_log("vrel_delete_source_scan_rsp: path=%s name=%s type=%d", zv::log_bare(dir).c_str(),
           zv::log_bare(name).c_str(), rtype);
    char relpath[VREL_DELETE_PATH_MAX];
    size_t pos = 0;
    size_t dl = strlen(dir);
    int rc = zv_str_to(relpath, dir, sizeof(relpath), &pos);
    // The separator is added only where it is missing: "/a" and "b" give "/a/b", and "/" and "b"
    // give "/b". |pos| carries the end of the text from one append to the next.
    if (rc == 0 && dl > 0 && dir[dl - 1] != '/')
        rc = zv_str_to(relpath, "/", sizeof(relpath), &pos);
    if (rc == 0)
        rc = zv_str_to(relpath, name, sizeof(relpath), &pos);
    char local[VREL_DELETE_PATH_MAX];
    if (rc == 0)
        rc = vrel_delete_detail::_splice3(local, ctx->docroot, ctx->srcdir, relpath);
    if (rc != 0) {
        zv_err("vrel_delete_source_scan_rsp: %s/%s is too long, left alone", dir, name);
        return;
    }
    zv_path_remove_redundant_slashes(relpath, sizeof(relpath));
    zv_stat_t st;
    rc = zv_file_stat(local, &st, 0);
    // Only a definite "not there" leads to a delete. Any other stat error, such as a denied
    // permission, says nothing about whether the entry exists locally, so the remote copy is left
    // alone.
    if (rc == ENOENT) {
        bool is_dir = rtype == VREL_DELETE_TYPE_DIR;
        if (zv_dbg_level() >= 1)
            zv_dbg("vrel_delete_source_scan_rsp: queue %s for %s delete", relpath,
                   is_dir ? "directory" : "file");
        // A missing directory is queued for deletion as a whole and not scanned first, because the
        // sink removes the tree below it by itself. Everything that is not a directory goes to the
        // file queue.
        rc = queue_path(is_dir ? ctx->rmdir_q : ctx->rmfile_q, relpath);
    } else if (rc != 0) {
        zv_err("vrel_delete_source_scan_rsp: %s stat error %d (%s)", local, rc, zv_errno2str(rc));
        return;
    } else if (static_cast<int>(st.type) == rtype) {
        if (zv_dbg_level() >= 1)
            zv_dbg("vrel_delete_source_scan_rsp: %s is OK", relpath);
        // Only directories present at both ends are scanned further; this is how the walk descends
        // from the root one level at a time.
        if (rtype == VREL_DELETE_TYPE_DIR) {
            if (zv_dbg_level() >= 1)
                zv_dbg("vrel_delete_source_scan_rsp: queue %s for directory scan", relpath);
            rc = queue_path(ctx->scan_q, relpath);
        }
    } else {
        // The same name with a different type is reported and left alone, neither deleted nor
        // scanned.
        zv_err("vrel_delete_source_scan_rsp: %s file type %d != remote type %d", relpath,
               static_cast<int>(st.type), rtype);
        return;
    }
    if (rc != 0)
        zv_err("vrel_delete_source_scan_rsp: Unable to queue %s (%s)", relpath, zv_errno2str(rc));
}

int on_scan_rsp(vrel_delete_ctx_t *ctx, const uint8_t *body, uint32_t len) {
    static const char *const who = "vrel_delete_source_scan_rsp";
    BodyReader r(body, len);
    Tlv d, t, n;
    // The sink's texts are checked as strictly as the source's own requests are at the other end:
    // directory and names are joined to the local source directory, and a ".." would make the
    // source look outside it.
    if (r.next(d) != 0 || d.type != VREL_DELETE_TLV_PATH || !text_ok(d) || !relpath_ok(text_of(d)))
        return malformed(who, "directory");
    int rc;
    while ((rc = r.next(t)) == 0) {
        if (t.type != VREL_DELETE_TLV_FILETYPE || !byte_ok(t))
            return malformed(who, "file type");
        if (t.value[0] == VREL_DELETE_TYPE_END) {
            // Counted at the closing type and not per missive, because one request may be answered
            // in several parts. The count is raised first and then compared: with 2 requests sent,
            // a third closing type makes 3 > 2 and is refused. Whatever follows the closing type
            // in the body is not read.
            ctx->scan_rsp_rcvd++;
            if (ctx->scan_rsp_rcvd > ctx->scan_req_sent)
                return malformed(who, "response to no request");
            return 0;
        }
        if (r.next(n) != 0 || n.type != VREL_DELETE_TLV_FILENAME || !text_ok(n) ||
            !name_ok(text_of(n)))
            return malformed(who, "entry name");
        source_entry(ctx, text_of(d), text_of(n), t.value[0]);
    }
    // Reaching the end without a closing type is normal for a part of a longer listing. The
    // response stays uncounted, which keeps source_walk receiving.
    return rc == EEND ? 0 : malformed(who, "entry");
}

int on_delete_rsp(vrel_delete_ctx_t *ctx, const uint8_t *body, uint32_t len) {
    static const char *const who = "vrel_delete_on_delete_rsp";
    BodyReader r(body, len);
    Tlv p, c;
    int rc;
    while ((rc = r.next(p)) == 0) {
        if (p.type != VREL_DELETE_TLV_PATH || !text_ok(p))
            return malformed(who, "path");
        if (r.next(c) != 0 || c.type != VREL_DELETE_TLV_ERRVAL || !code_ok(c))
            return malformed(who, "code");
        int32_t code = code_of(c);
        if (zv_dbg_level() >= 1)
            zv_dbg("vrel_delete_on_delete_rsp: relpath=%s vrelerr %d",
                   zv::log_bare(text_of(p)).c_str(), code);
        // A delete that failed at the sink is logged only; the walk goes on with the other entries
        // and can still end with 0.
        if (code != 0)
            zv_err("vrel_delete_on_delete_rsp: Unable to delete %s (%s)", text_of(p),
                   vrel_errno2str(code));
    }
    if (rc != EEND)
        return malformed(who, "entry");
    // Counted once per missive, whatever the number of pairs in it. This matches
    // vrel_delete_send_delete_req, which puts a single request into each missive.
    ctx->del_rsp_rcvd++;
    return ctx->del_rsp_rcvd > ctx->del_req_sent ? malformed(who, "response to no request") : 0;
}

/* Takes the front path of |q| when it holds one; NULL otherwise. */
char *take(zv_concurrent_queue_t *q) {
    // The size is asked first, so an empty queue gives null without a dequeue. The path returned
    // belongs to the caller, who frees it.
    if (zv_concurrent_queue_size(q) == 0)
        return nullptr;
    void *item = nullptr;
    return zv_concurrent_dequeue(q, &item) == 0 ? static_cast<char *>(item) : nullptr;
}

/* At most one request from each queue: scan, directory delete, file delete. */
int send_next_requests(vrel_delete_ctx_t *ctx) {
    int rc = 0;
    // Each path is freed whether or not its request was sent. After a failure the later queues are
    // not touched, and their paths remain for vrel_delete_ctx_fini to release.
    if (char *p = take(ctx->scan_q)) {
        rc = vrel_delete_send_scan_req(ctx, p);
        free(p);
    }
    if (char *p = rc == 0 ? take(ctx->rmdir_q) : nullptr) {
        rc = vrel_delete_send_delete_req(ctx, VREL_DELETE_TYPE_DIR, p);
        free(p);
    }
    if (char *p = rc == 0 ? take(ctx->rmfile_q) : nullptr) {
        rc = vrel_delete_send_delete_req(ctx, VREL_DELETE_TYPE_FILE, p);
        free(p);
    }
    if (rc != 0)
        zv_err("vrel_delete_source: Unable to send request (%s)", zv_errno2str(rc));
    return rc;
}

/* The walk of the source end; its result is the reason it ended early, or 0. */
int source_walk(vrel_delete_ctx_t *ctx, uint8_t *body) {
    // Expects that a request is already on its way, as vrel_delete_source sends the scan of "/"
    // before calling. Each round receives one missive, handles it, which may fill the queues, and
    // then sends from them; entering with nothing sent would wait for an answer nobody owes.
    for (;;) {
        vrel_pdu_hdr_t hdr;
        int rc = recv_walk_missive(ctx, "vrel_delete_source", hdr, body);
        if (rc != 0)
            return rc;
        switch (hdr.subtype) {
        case VREL_DELETE_DELETE_RSP:
            zv_log("vrel_delete_source: Received delete response");
            rc = on_delete_rsp(ctx, body, body_len(hdr));
            break;
        case VREL_DELETE_SCAN_RSP:
            zv_log("vrel_delete_source: Received scan response");
            rc = on_scan_rsp(ctx, body, body_len(hdr));
            break;
        default:
            zv_err("vrel_delete_source: Received unexpected message subtype %d", hdr.subtype);
            rc = EINVAL;
            break;
        }
        if (rc != 0)
            return rc;
        if ((rc = send_next_requests(ctx)) != 0)
            return rc;
        if (zv_dbg_level() >= 1)
            zv_dbg("vrel_delete_source: scan_rsps=%d/%d delete_rsps=%d/%d", ctx->scan_rsp_rcvd,
                   ctx->scan_req_sent, ctx->del_rsp_rcvd, ctx->del_req_sent);
        // The queues need no test of their own. The handlers refuse more responses than requests,
        // and send_next_requests has just sent one request for each queue that held a path,
        // raising a sent count above its received count. Equal counts therefore mean that nothing
        // was queued and nothing is outstanding. While a listing is still arriving in parts, its
        // request keeps the scan counts apart.
        if (ctx->scan_rsp_rcvd == ctx->scan_req_sent && ctx->del_rsp_rcvd == ctx->del_req_sent) {
            if (zv_dbg_level() >= 1)
                zv_dbg("vrel_delete_source: done");
            return 0;
        }
    }
}

} // namespace

/* ---- Context ------------------------------------------------------------------------ */

int vrel_delete_ctx_init(vrel_delete_ctx_t *ctx) {
    if (ctx == nullptr)
        return EINVAL;
    // Treats the memory as raw: a context already in use would lose its strings and queues without
    // their being freed. The zeros also let vrel_delete_ctx_fini run if only some of the queues
    // can be created.
    memset(ctx, 0, sizeof(*ctx));
    ctx->io_timeout_ms = VREL_DELETE_IO_TIMEOUT_MS;
    ctx->io_timeout_limit = VREL_DELETE_IO_TIMEOUT_LIMIT;
    // The queues get free as destructor because queue_path fills them with strdup copies. Paths
    // left over after a walk that broke off are released that way.
    ctx->scan_q = zv_concurrent_queue_create(free, 0);
    ctx->rmdir_q = zv_concurrent_queue_create(free, 0);
    ctx->rmfile_q = zv_concurrent_queue_create(free, 0);
    if (ctx->scan_q == nullptr || ctx->rmdir_q == nullptr || ctx->rmfile_q == nullptr) {
        vrel_delete_ctx_fini(ctx);
        return ENOMEM;
    }
    return 0;
}

void vrel_delete_ctx_fini(vrel_delete_ctx_t *ctx) {
    if (ctx == nullptr)
        return;
    // Covers the strings and queues the context owns. ctx->feed is not closed here, and the
    // pointers are reset so that a second call does no harm.
    char **owned[] = {&ctx->logdir, &ctx->docroot, &ctx->srcdir, &ctx->dstdir, &ctx->errstr};
    for (char **t : owned) {
        free(*t);
        *t = nullptr;
    }
    drop_queue(&ctx->scan_q);
    drop_queue(&ctx->rmdir_q);
    drop_queue(&ctx->rmfile_q);
}

int vrel_delete_set_docroot(vrel_delete_ctx_t *ctx, const char *text) {
    // The member's address is formed only for a context that exists; for a null one set_text
    // returns EINVAL before it looks at the slot. The other text setters work alike.
    return set_text(ctx, ctx != nullptr ? &ctx->docroot : nullptr, text);
}

int vrel_delete_set_srcdir(vrel_delete_ctx_t *ctx, const char *text) {
    return set_text(ctx, ctx != nullptr ? &ctx->srcdir : nullptr, text);
}

int vrel_delete_set_dstdir(vrel_delete_ctx_t *ctx, const char *text) {
    return set_text(ctx, ctx != nullptr ? &ctx->dstdir : nullptr, text);
}

int vrel_delete_set_errstr(vrel_delete_ctx_t *ctx, const char *text) {
    return set_text(ctx, ctx != nullptr ? &ctx->errstr : nullptr, text);
}

void vrel_delete_set_errval(vrel_delete_ctx_t *ctx, int32_t code) {
    if (ctx != nullptr)
        ctx->errval = code;
}

/* ---- Transport ------------------------------------------------------------------------ */

int vrel_delete_send(vrel_delete_ctx_t *ctx, const void *buf, uint32_t len) {
    // Dropping const is possible because transfer only reads from the buffer when |reading| is
    // false.
    return transfer(ctx, const_cast<void *>(buf), len, false);
}

int vrel_delete_recv(vrel_delete_ctx_t *ctx, void *buf, uint32_t len) {
    return transfer(ctx, buf, len, true);
}

int vrel_delete_send_proto(vrel_delete_ctx_t *ctx) {
    // The magic fills bytes 0 to 3 in big-endian order, followed by the major and minor revision
    // in one byte each. Whatever is left of the header goes out as zeros, and
    // vrel_delete_recv_proto does not look at it.
    uint8_t hdr[VREL_DELETE_PROTO_LEN] = {0};
    zv_put_be32(hdr, VREL_DELETE_MAGIC);
    hdr[4] = VREL_DELETE_MAJOR;
    hdr[5] = VREL_DELETE_MINOR;
    int rc = vrel_delete_send(ctx, hdr, sizeof(hdr));
    if (rc != 0)
        zv_err("vrel_delete_send_proto: Unable to send protocol header (%s)", zv_errno2str(rc));
    return rc;
}

int vrel_delete_recv_proto(vrel_delete_ctx_t *ctx) {
    uint8_t hdr[VREL_DELETE_PROTO_LEN];
    int rc = vrel_delete_recv(ctx, hdr, sizeof(hdr));
    if (rc != 0) {
        zv_err("vrel_delete_recv_proto: Unable to receive protocol header (%s)", zv_errno2str(rc));
        return rc;
    }
    uint32_t magic = zv_get_be32(hdr);
    if (magic != VREL_DELETE_MAGIC) {
        zv_err("vrel_delete_recv_proto: Unexpected protocol magic (0x%x != 0x%x)", magic,
               VREL_DELETE_MAGIC);
        return EINVAL;
    }
    if (hdr[4] != VREL_DELETE_MAJOR) {
        zv_err("vrel_delete_recv_proto: Unexpected major revision (%d != %d)", hdr[4],
               VREL_DELETE_MAJOR);
        return EINVAL;
    }
    // The minor revision has to match exactly too, so raising either number keeps ends of
    // different revisions from working together.
    if (hdr[5] != VREL_DELETE_MINOR) {
        zv_err("vrel_delete_recv_proto: Unexpected minor revision (%d != %d)", hdr[5],
               VREL_DELETE_MINOR);
        return EINVAL;
    }
    return 0;
}

int vrel_delete_send_missive(vrel_delete_ctx_t *ctx, int subtype, uint32_t len, const void *body) {
    if (body == nullptr)
        len = 0;
    if (zv_dbg_level() >= 2)
        zv_dbg("vrel_delete_send_missive(%p, %d, %d, %d, %p)", static_cast<void *>(ctx),
               VREL_PDU_MISSIVE, subtype, static_cast<int>(len), body);
    // Tested before the length goes into its 16-bit field, where a larger value would be cut and
    // the peer would lose track of where the next missive begins.
    if (len > VREL_DELETE_BODY_MAX)
        return EINVAL;
    uint8_t hdr[VREL_DELETE_MISSIVE_HDR];
    hdr[0] = VREL_PDU_MISSIVE;
    hdr[1] = static_cast<uint8_t>(subtype);
    // The length on the wire includes the header, so a missive without a body, such as a
    // termination request, carries just the header's own size.
    zv_put_be16(hdr + 2, VREL_DELETE_MISSIVE_HDR + len);
    int rc = vrel_delete_send(ctx, hdr, sizeof(hdr));
    if (rc != 0) {
        zv_err("vrel_delete_send_missive: Unable to send missive header (%s)", zv_errno2str(rc));
        return rc;
    }
    // Header and body are two sends. If the second fails, the peer is still waiting for the rest
    // of the body, and another missive on the same feed would be taken for it; such an error has
    // to end the session.
    if (len > 0 && (rc = vrel_delete_send(ctx, body, len)) != 0)
        zv_err("vrel_delete_send_missive: Unable to send missive body (%s)", zv_errno2str(rc));
    return rc;
}

int vrel_delete_recv_missive(vrel_delete_ctx_t *ctx, vrel_pdu_hdr_t *hdr, uint8_t *body) {
    // |body| must have room for the longest body, as its size is not passed. The range check on
    // hdr->len is what keeps the read below within the callers' buffers of VREL_DELETE_BODY_MAX
    // bytes.
    if (hdr == nullptr || body == nullptr)
        return EINVAL;
    uint8_t raw[VREL_DELETE_MISSIVE_HDR];
    int rc = vrel_delete_recv(ctx, raw, sizeof(raw));
    if (rc != 0) {
        zv_err("vrel_recv_missive: Unable to read missive header (%s)", zv_errno2str(rc));
        return rc;
    }
    hdr->type = raw[0];
    hdr->subtype = raw[1];
    hdr->len = static_cast<uint16_t>(zv_get_be16(raw + 2));
    if (zv_dbg_level() >= 2)
        zv_dbg("vrel_recv_missive(%p, %p) = {%d, %d, %d}", static_cast<void *>(ctx),
               static_cast<void *>(hdr), hdr->type, hdr->subtype, hdr->len);
    // The lower bound matters as much as the upper one: a length smaller than the header would
    // wrap in the later subtraction.
    if (hdr->len < VREL_DELETE_MISSIVE_HDR || hdr->len > VREL_DELETE_MISSIVE_MAX) {
        zv_err("vrel_recv_missive: Insufficient data buffer (length %u) - possible malicious "
               "attack",
               static_cast<unsigned>(hdr->len));
        return ENOMEM;
    }
    if (hdr->len > VREL_DELETE_MISSIVE_HDR &&
        (rc = vrel_delete_recv(ctx, body, hdr->len - VREL_DELETE_MISSIVE_HDR)) != 0)
        zv_err("vrel_recv_missive: Unable to read missive body (%s)", zv_errno2str(rc));
    return rc;
}

/* ---- Messages ------------------------------------------------------------------------------ */

int vrel_delete_send_setup_req(vrel_delete_ctx_t *ctx) {
    if (ctx == nullptr)
        return EINVAL;
    if (zv_dbg_level() >= 1)
        zv_dbg("vrel_delete_send_setup_req: debug=%d logdir=%s srcdir=%s dstdir=%s mode=%d "
               "dryrun=%d",
               ctx->debug, or_null(ctx->logdir), or_null(ctx->srcdir), or_null(ctx->dstdir),
               ctx->mode, ctx->dry_run);
    BodyWriter w;
    int rc = 0;
    // Values that are zero or null are not sent, so the receiver keeps what it has for them; a
    // debug level of 0 here does not switch off one set there. docroot is never part of the
    // request: it is each end's own restriction.
    if (ctx->debug)
        rc = w.put_u8(VREL_DELETE_TLV_DEBUG, ctx->debug);
    if (rc == 0 && ctx->logdir != nullptr)
        rc = w.put_text(VREL_DELETE_TLV_LOGDIR, ctx->logdir);
    if (rc == 0 && ctx->srcdir != nullptr)
        rc = w.put_text(VREL_DELETE_TLV_SRCDIR, ctx->srcdir);
    if (rc == 0 && ctx->dstdir != nullptr)
        rc = w.put_text(VREL_DELETE_TLV_DSTDIR, ctx->dstdir);
    if (rc == 0 && ctx->mode)
        rc = w.put_u8(VREL_DELETE_TLV_MODE, ctx->mode);
    if (rc == 0 && ctx->dry_run)
        rc = w.put_u8(VREL_DELETE_TLV_DRYRUN, ctx->dry_run);
    if (rc != 0) {
        zv_err("vrel_delete_send_setup_req: Error %d (%s) composing TLV", rc, zv_errno2str(rc));
        return rc;
    }
    return send_body(ctx, VREL_DELETE_SETUP_REQ, w);
}

int vrel_delete_recv_setup_req(vrel_delete_ctx_t *ctx) {
    static const char *const who = "vrel_delete_recv_setup_req";
    if (ctx == nullptr)
        return EINVAL;
    uint8_t body[VREL_DELETE_BODY_MAX];
    vrel_pdu_hdr_t hdr;
    int rc = recv_expected(ctx, who, VREL_DELETE_SETUP_REQ, hdr, body, false);
    if (rc != 0)
        return rc;
    /* Everything is checked before anything is stored. */
    const Tlv *texts[3] = {nullptr, nullptr, nullptr};
    Tlv found[6];
    bool have[6] = {false, false, false, false, false, false};
    BodyReader r(body, body_len(hdr));
    Tlv t;
    while ((rc = r.next(t)) == 0) {
        if (t.type < VREL_DELETE_TLV_DEBUG || t.type > VREL_DELETE_TLV_DRYRUN) {
            // An unknown setting is logged and skipped, not refused, unlike a known one with a bad
            // value.
            zv_err("vrel_delete_recv_setup_req: Unexpected TLV type %d", t.type);
            continue;
        }
        bool is_text = t.type >= VREL_DELETE_TLV_LOGDIR && t.type <= VREL_DELETE_TLV_DSTDIR;
        if (is_text ? !text_ok(t) : !byte_ok(t))
            return malformed(who, "setting");
        // Types serve as indexes after subtracting 1, which the range test above makes possible.
        // If a setting comes twice, the later one replaces the earlier. The entries still refer to
        // |body|, so they are used up before this function returns.
        found[t.type - 1] = t;
        have[t.type - 1] = true;
    }
    if (rc != EEND)
        return malformed(who, "entry");
    for (int i = 0; i < 3; ++i)
        texts[i] = have[i + 1] ? &found[i + 1] : nullptr;
    char *copies[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        // All copies are made before the first old string is freed. If the third one fails, the
        // two made so far are freed and the context still has its former settings; free accepts
        // the null entries.
        if (texts[i] != nullptr && (copies[i] = strdup(text_of(*texts[i]))) == nullptr) {
            for (char *c : copies)
                free(c);
            return ENOMEM;
        }
    }
    char **slots[3] = {&ctx->logdir, &ctx->srcdir, &ctx->dstdir};
    // Slots and copies share one order: log directory, source directory, destination directory. A
    // text that was not sent leaves its slot untouched.
    for (int i = 0; i < 3; ++i) {
        if (texts[i] != nullptr) {
            free(*slots[i]);
            *slots[i] = copies[i];
        }
    }
    if (have[VREL_DELETE_TLV_DEBUG - 1])
        ctx->debug = found[VREL_DELETE_TLV_DEBUG - 1].value[0];
    if (have[VREL_DELETE_TLV_MODE - 1])
        ctx->mode = found[VREL_DELETE_TLV_MODE - 1].value[0];
    if (have[VREL_DELETE_TLV_DRYRUN - 1])
        ctx->dry_run = found[VREL_DELETE_TLV_DRYRUN - 1].value[0];
    return 0;
}

int vrel_delete_send_setup_rsp(vrel_delete_ctx_t *ctx, int32_t errval, const char *errstr) {
    if (zv_dbg_level() >= 1)
        zv_dbg("vrel_delete: Send setup response (errval=%d, errstr=%s)", errval, or_null(errstr));
    BodyWriter w;
    int rc = 0;
    // Success is sent as the absence of a code. vrel_delete_recv_setup_rsp starts from 0, so an
    // empty response reads as success.
    if (errval != 0)
        rc = w.put_code(VREL_DELETE_TLV_ERRVAL, errval);
    if (rc == 0 && errstr != nullptr)
        rc = w.put_text(VREL_DELETE_TLV_ERRSTR, errstr);
    if (rc != 0) {
        zv_err("vrel_delete_send_setup_rsp: Error %d (%s) composing TLV", rc, zv_errno2str(rc));
        return rc;
    }
    if ((rc = send_body(ctx, VREL_DELETE_SETUP_RSP, w)) != 0)
        zv_err("vrel_delete_send_setup_rsp: Error %d (%s) sending missive", rc, zv_errno2str(rc));
    return rc;
}

int vrel_delete_recv_setup_rsp(vrel_delete_ctx_t *ctx) {
    static const char *const who = "vrel_delete_recv_setup_rsp";
    if (ctx == nullptr)
        return EINVAL;
    uint8_t body[VREL_DELETE_BODY_MAX];
    vrel_pdu_hdr_t hdr;
    int rc = recv_expected(ctx, who, VREL_DELETE_SETUP_RSP, hdr, body, true);
    if (rc != 0)
        return rc;
    int32_t errval = 0;
    const char *errstr = nullptr;
    BodyReader r(body, body_len(hdr));
    Tlv t;
    while ((rc = r.next(t)) == 0) {
        if (t.type == VREL_DELETE_TLV_ERRVAL) {
            if (!code_ok(t))
                return malformed(who, "error value");
            errval = code_of(t);
        } else if (t.type == VREL_DELETE_TLV_ERRSTR) {
            if (!text_ok(t))
                return malformed(who, "error text");
            errstr = text_of(t);
        } else {
            zv_err("vrel_delete_recv_setup_rsp: Unexpected TLV type %d", t.type);
        }
    }
    if (rc != EEND)
        return malformed(who, "entry");
    // |errstr| points into the local |body| and has to be copied before the return. When the peer
    // sent no text this is null and clears an older message.
    if ((rc = vrel_delete_set_errstr(ctx, errstr)) != 0)
        return rc;
    ctx->errval = errval;
    // 0 means that a well-formed response arrived, not that the peer agreed to the setup; that
    // answer is in ctx->errval.
    return 0;
}

int vrel_delete_send_term_req(vrel_delete_ctx_t *ctx) {
    return vrel_delete_send_missive(ctx, VREL_DELETE_TERM_REQ, 0, nullptr);
}

int vrel_delete_send_term_rsp(vrel_delete_ctx_t *ctx) {
    return vrel_delete_send_missive(ctx, VREL_DELETE_TERM_RSP, 0, nullptr);
}

int vrel_delete_recv_term_rsp(vrel_delete_ctx_t *ctx) {
    if (ctx == nullptr)
        return EINVAL;
    uint8_t body[VREL_DELETE_BODY_MAX];
    vrel_pdu_hdr_t hdr;
    // Accepts nothing but the termination response. If the walk broke off with requests
    // outstanding, a late scan or delete response arriving first ends the wait with EABORTSESSION.
    return recv_expected(ctx, "vrel_delete_recv_term_rsp", VREL_DELETE_TERM_RSP, hdr, body, false);
}

int vrel_delete_send_scan_req(vrel_delete_ctx_t *ctx, const char *relpath) {
    if (ctx == nullptr || relpath == nullptr)
        return EINVAL;
    BodyWriter w;
    int rc = w.put_text(VREL_DELETE_TLV_PATH, relpath);
    // Counted only once the request is out. source_walk finishes when the counts of requests and
    // responses are equal, so counting a failed send would leave it expecting an answer that
    // cannot come.
    if (rc == 0 && (rc = send_body(ctx, VREL_DELETE_SCAN_REQ, w)) == 0)
        ctx->scan_req_sent++;
    return rc;
}

int vrel_delete_send_delete_req(vrel_delete_ctx_t *ctx, int ftype, const char *relpath) {
    if (ctx == nullptr || relpath == nullptr)
        return EINVAL;
    BodyWriter w;
    int rc = w.put_u8(VREL_DELETE_TLV_FILETYPE, static_cast<uint8_t>(ftype));
    if (rc == 0)
        rc = w.put_text(VREL_DELETE_TLV_PATH, relpath);
    // Counted after the send for the same reason as a scan request, in a counter of its own.
    if (rc == 0 && (rc = send_body(ctx, VREL_DELETE_DELETE_REQ, w)) == 0)
        ctx->del_req_sent++;
    return rc;
}

/* ---- The two ends ---------------------------------------------------------------------- */

int vrel_delete_source(vrel_delete_ctx_t *ctx) {
    if (ctx == nullptr)
        return EINVAL;
    if (zv_dbg_level() >= 1)
        zv_dbg("vrel_delete_source: srcdir=%s dstdir=%s", or_null(ctx->srcdir),
               or_null(ctx->dstdir));
    // "/" names the sink's root directory, since paths in messages are joined below that root. All
    // further scans follow from the directories this first listing brings.
    int rc = vrel_delete_send_scan_req(ctx, "/");
    if (rc != 0) {
        zv_err("vrel_delete_source: Unable to send scan request (%s)", zv_errno2str(rc));
        return rc;
    }
    uint8_t body[VREL_DELETE_BODY_MAX];
    int walk = source_walk(ctx, body);

    // Sent even if the walk failed, because the sink's loop ends regularly only on this request.
    // If the termination fails as well, its error is returned in place of the walk's.
    if ((rc = vrel_delete_send_term_req(ctx)) != 0) {
        zv_err("vrel_delete_source: Unable to send termination request (%s)", zv_errno2str(rc));
        return rc;
    }
    if ((rc = vrel_delete_recv_term_rsp(ctx)) != 0) {
        zv_err("vrel_delete_source: Unable to receive termination response (%s)", zv_errno2str(rc));
        return rc;
    }
    /* A walk that broke off has not done its work, however politely it ended. */
    return walk;
}

int vrel_delete_sink(vrel_delete_ctx_t *ctx) {
    if (ctx == nullptr)
        return EINVAL;
    // One buffer serves all requests. The handlers read paths straight from it, so a request has
    // to be finished, responses included, before the next receive overwrites it.
    uint8_t body[VREL_DELETE_BODY_MAX];
    for (;;) {
        vrel_pdu_hdr_t hdr;
        int rc = recv_walk_missive(ctx, "vrel_delete_sink", hdr, body);
        if (rc != 0)
            return rc;
        switch (hdr.subtype) {
        case VREL_DELETE_TERM_REQ:
            zv_log("vrel_delete_sink: Received termination request");
            if ((rc = vrel_delete_send_term_rsp(ctx)) != 0)
                zv_err("vrel_delete_sink: Unable to send termination response (%s)",
                       zv_errno2str(rc));
            // The regular way out: the result is that of sending the termination response. The
            // other returns leave without answering, so the peer sees the session end instead.
            return rc;
        case VREL_DELETE_DELETE_REQ:
            zv_log("vrel_delete_sink: Received delete request");
            if ((rc = on_delete_req(ctx, body, body_len(hdr))) != 0)
                return rc;
            break;
        case VREL_DELETE_SCAN_REQ:
            zv_log("vrel_delete_sink: Received scan request");
            if ((rc = on_scan_req(ctx, body, body_len(hdr))) != 0) {
                zv_err("vrel_delete_sink: Unable to handle scan request (%s)", zv_errno2str(rc));
                return rc;
            }
            break;
        default:
            zv_err("vrel_delete_sink: Received unexpected subtype %d", hdr.subtype);
            return EINVAL;
        }
    }
}

int vrel_delete_dispatch(vrel_delete_ctx_t *ctx, const vrel_pdu_hdr_t *hdr, const void *data) {
    zv_dbg("vrel_delete_dispatch(%p, %p, %p): {%d %d %d}", static_cast<void *>(ctx),
           static_cast<const void *>(hdr), data, hdr != nullptr ? hdr->type : 0,
           hdr != nullptr ? hdr->subtype : 0, hdr != nullptr ? hdr->len : 0);
    return 0;
}

int vrel_delete_detail::_splice3(char *out, const char *first, const char *second,
                                 const char *third) {
    // |out| must hold VREL_DELETE_PATH_MAX bytes; the size is not passed in.
    const size_t size = VREL_DELETE_PATH_MAX;
    size_t pos = 0;
    out[0] = '\0';
    int rc = zv_str_to(out, or_empty(first), size, &pos);
    // Null parts count as empty, so callers can pass unset settings as they are.
    const char *rest[2] = {or_empty(second), or_empty(third)};
    for (const char *part : rest) {
        // A slash is added only after text that does not end in one, so an empty first part does
        // not turn a relative second part into an absolute path. "/data", "dst" and "/a/b" grow to
        // "/data/dst//a/b", and the clean-up below leaves "/data/dst/a/b". An empty last part
        // leaves a trailing slash: "/data", "dst" and null give "/data/dst/".
        if (rc == 0 && pos > 0 && out[pos - 1] != '/')
            rc = zv_str_to(out, "/", size, &pos);
        if (rc == 0)
            rc = zv_str_to(out, part, size, &pos);
    }
    zv_path_remove_redundant_slashes(out, size);
    // When a part did not fit, |out| holds only the beginning of the path. Callers must test the
    // result before using it, since a shortened path could name a different entry.
    return rc == 0 ? 0 : EBUFFER;
}

// One end of an upload between two processes (TCP control on loopback, UDP data, the whole
// stack), for the table of the ways a received file can end. Arguments are "key=value":
//   role=server|client  the accepting, receiving end (listens on 127.0.0.1, port 0) or the
//                       opening, sending end
//   conf=<file>         configuration file read at start
//   port=<n>            the control port the client connects to (the server's, or a relay's)
//   udp=<n>             the data port the client asks the server to take
//   src=<path>, dst=<path>  the client's source (a file or a folder) and destination
//   rate=<bit/s>        the client's target rate (fixed policy)
//   resume=0..4         the client's resume policy
//   mark=<bytes>        print "mark=<n>" once this end moved that many bytes (the client: new
//                       blocks sent; the server: file bytes received)
//   shrink=<bytes>      the client cuts its source file "src" to half its size once it sent
//                       that many bytes, as a file that shrinks while it is read
//   flip=1              the client sends session block 1 with its first byte changed
//   change=<what>       once the client moved |change_after| bytes (sent or received), it
//   change_after=<n>    changes the file |file| (the source of either direction, on the shared
//   file=<path>         disk) as zvtest::peer_change_file says: "rewrite", "trim" (|trim| bytes
//   trim=<n>            off its end) or "grow"; prints "changed=<n>" (the bytes moved then) and
//                       "change_rc"
//   storage=<dir>       the server writes a URI destination, or reads a URI source, through a
//                       storage instance of its own over <dir> (local files)
//   fail_close=<text>   the server's closes of a file whose path ends in <text> fail with EIO
//                       after the descriptor is released, as a delayed write error does (a
//                       <text> ending in "*": zvtest::path_ends_like)
//   fail_write=<text>   the server's writes to a file whose path ends in <text> fail with EIO
//                       once 64 KiB of it were written (in turn or at offsets)
//   validate=1          the server asks the validation service the configuration names
//   swap=place|link     a local user puts a file of its own ("a user's file ...") at the
//   swap_target=<leaf>  server's in-progress name as the server puts the file into <leaf> (the
//                       first linkat, renameat or renameat2 that names it): "place" moves the
//                       in-progress file to "moved" beside it and puts the user's file there
//                       just before; "link" lets the call make the name first and puts the
//                       user's file at the in-progress name right after, the file system
//                       having no RENAME_NOREPLACE (EINVAL); prints "swapped=<in-progress path>"
//   ctl=<fd>            the test's commands to the server, one a line: "cancel <text>" (a
//                       cancel by name), "stop" (the application stops the session)
// Output lines: "port=<n>" (server, first); "accepted", "storage", "changed", "change_rc"; each
// file's stop as the progress hooks hear it, "file_stop:<name>=<code>|<text>"; at the end "run",
// "error", "message", "state", "passed", "failed", "skipped" (this end's counts of files), "close",
// "final_error", "final_message"; the server's "failed_closes", "failed_writes", "validator"
// (vrel_validator_init's result, -1 without validation).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/close_interpose.h"
#include "support/ds_peer.h"
#include "support/place_interpose.h"
#include "support/resume_record.h"
#include "support/write_interpose.h"
#include "vrel_blockio.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_sink.h"
#include "vrel_mem.h"
#include "vrel_progress_hooks.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_validator.h"
#include "zv_feed.h"

namespace {

const char kUuid[] = "7c2f4e5d-6c7b-8a99-a8b7-c6d5e4f3a2cc";

constexpr auto *put = &zvtest::peer_put;
constexpr auto *put_text = &zvtest::peer_put_text;

zvtest::PeerArgs g_args;
int g_validator = -1; // vrel_validator_init's result; -1 when validation stays off

uint64_t num(const char *key) {
    return strtoull(zvtest::peer_arg(g_args, key, "0").c_str(), nullptr, 0);
}

// ---- Faults of the receiving disk (set once before any session runs) ----

std::string g_fail_close, g_fail_write;
std::atomic<int> g_failed_closes{0}, g_failed_writes{0};
std::mutex g_written_lock;
std::map<std::string, uint64_t> g_written; // bytes written to each failing path so far

// The path of |fd| ends in |tail| (the path into |path| when given).
bool fd_ends_in(int fd, const std::string &tail, std::string *path = nullptr) {
    if (tail.empty() || fd < 0)
        return false;
    char link[64], buf[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buf, sizeof(buf) - 1);
    if (n <= 0 || !zvtest::path_ends_like(std::string(buf, static_cast<size_t>(n)), tail))
        return false;
    if (path != nullptr)
        path->assign(buf, static_cast<size_t>(n));
    return true;
}

// ---- A file put at the in-progress name as the file is put in place ----

std::string g_swap, g_swap_target;
std::atomic<bool> g_swapped{false};

std::string path_of_fd(int fd) {
    char link[64], buf[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The path |name| names in the folder open on |dir| (or the current one).
std::string joined(int dir, const char *name) {
    if (name[0] == '/')
        return name;
    if (dir == AT_FDCWD) {
        char cwd[4096];
        return std::string(getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : ".") + "/" + name;
    }
    return name[0] == '\0' ? path_of_fd(dir) : path_of_fd(dir) + "/" + name;
}

bool names_target(const char *newpath) {
    const char *slash = strrchr(newpath, '/');
    return !g_swap.empty() && !g_swapped.load() && g_swap_target == (slash ? slash + 1 : newpath);
}

// The in-progress file a placing call puts in place: the name it links or renames, or the one
// the descriptor of a /proc link was opened by.
std::string in_progress_of(int olddir, const char *oldpath) {
    if (strncmp(oldpath, "/proc/self/fd/", 14) == 0)
        return path_of_fd(atoi(oldpath + 14));
    return joined(olddir, oldpath);
}

// A user's file at |inprog|, the in-progress file moved to "moved" beside it first with |move|.
void swap_in(const std::string &inprog, bool move) {
    g_swapped.store(true);
    const std::string dir = inprog.substr(0, inprog.rfind('/'));
    if (move)
        (void)zvtest_real_renameat2(AT_FDCWD, inprog.c_str(), AT_FDCWD, (dir + "/moved").c_str(),
                                    0);
    const std::string tmp = dir + "/users.tmp";
    const std::string text = "a user's file put at the in-progress name\n";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!zvtest_real_write(fd, text.data(), text.size());
        (void)zvtest_real_close(fd);
    }
    const int rc = zvtest_real_renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, inprog.c_str(), 0);
    put_text("swapped", rc == 0 ? inprog.c_str() : "failed");
}

// ---- The sender's faults ----

// Session block 1 goes out with its first byte changed, every copy of it alike.
int (*g_read)(vrel_ds_blockio_ops_t *, int, vrel_blockio_buf_t *, uint64_t, int *) = nullptr;
std::map<const void *, std::vector<uint8_t>> g_copies; // the transmitter's thread only

int flipped_read(vrel_ds_blockio_ops_t *ops, int rex, vrel_blockio_buf_t *out, uint64_t block,
                 int *err) {
    const int rc = g_read(ops, rex, out, block, err);
    if ((rc != 0 && (err == nullptr || *err != EEND)) || block != 1 || out->len == 0 ||
        out->data == nullptr)
        return rc;
    std::vector<uint8_t> &c = g_copies[out->data];
    c.assign(out->data, out->data + out->len);
    c[0] ^= 0x5A;
    out->data = c.data();
    return rc;
}

// Watches the session while it runs: the mark, the source that shrinks, the test's commands.
class Watcher {
public:
    explicit Watcher(vrel_ds_session_t *s) : s_(s) {
        thread_ = std::thread([this] { run(); });
    }
    ~Watcher() {
        over_.store(true);
        thread_.join();
    }

private:
    void run() {
        uint64_t mark = num("mark"), shrink = num("shrink");
        const int ctl = atoi(zvtest::peer_arg(g_args, "ctl", "-1").c_str());
        std::string line;
        while (!over_.load()) {
            const uint64_t m = zvtest::peer_bytes_moved(s_);
            if (mark != 0 && m >= mark) {
                put("mark", static_cast<long long>(m));
                mark = 0;
            }
            if (shrink != 0 && m >= shrink) {
                const std::string src = zvtest::peer_arg(g_args, "src", "");
                struct stat st;
                const int rc =
                    stat(src.c_str(), &st) == 0 ? truncate(src.c_str(), st.st_size / 2) : errno;
                put("shrunk", rc == 0 ? static_cast<long long>(m) : -1);
                shrink = 0;
            }
            struct pollfd p = {ctl, POLLIN, 0};
            if (ctl < 0 || poll(&p, 1, 1) <= 0)
                continue;
            char c;
            if (read(ctl, &c, 1) != 1) {
                usleep(1000);
                continue;
            }
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (line.rfind("cancel ", 0) == 0)
                put("cancel", sink_stop_arg(s_, line.c_str() + 7));
            else if (line == "stop")
                put("stop", vrel_session_shutdown(&s_->sess, VREL_ABORT_APP, nullptr));
            line.clear();
        }
    }
    vrel_ds_session_t *s_;
    std::atomic<bool> over_{false};
    std::thread thread_;
};

void counts(const vrel_ds_session_t *s) {
    const uint32_t *c =
        zvtest::peer_sends(s) ? &s->source_rec.xfers_passed : &s->sink_rec.xfers_passed;
    const uint32_t *f =
        zvtest::peer_sends(s) ? &s->source_rec.xfers_failed : &s->sink_rec.xfers_failed;
    const uint32_t *k =
        zvtest::peer_sends(s) ? &s->source_rec.xfers_skipped : &s->sink_rec.xfers_skipped;
    put("passed", __atomic_load_n(c, __ATOMIC_ACQUIRE));
    put("failed", __atomic_load_n(f, __ATOMIC_ACQUIRE));
    put("skipped", __atomic_load_n(k, __ATOMIC_ACQUIRE));
}

void finish(vrel_ds_session_t *s) {
    // Installed as an application does: the session's events may already be under way.
    __atomic_store_n(&s->sess.hooks, zvtest::peer_stop_hooks(), __ATOMIC_RELEASE);
    int rc;
    {
        Watcher w(s);
        zvtest::PeerChanger changer(g_args, s);
        rc = vrel_ds_session_run(s);
    }
    put("run", rc);
    put("error", s->sess.error.code);
    put_text("message", s->sess.error.message);
    put("state", vrel_session_state_get(&s->sess));
    zvtest::peer_close_session(s);
    counts(s);
}

int serve() {
    zv_feed_t feed;
    vrel_ds_session_t *s;
    const std::string storage = zvtest::peer_arg(g_args, "storage", "");
    int fd = !storage.empty() ? zvtest::peer_serve_session(&feed, &s, zvtest::peer_direct_storage,
                                                           const_cast<std::string *>(&storage))
                              : zvtest::peer_serve_session(&feed, &s);
    if (fd < 0)
        return 2;
    if (s == nullptr) {
        close(fd);
        return 0;
    }
    finish(s);
    put("failed_closes", g_failed_closes.load());
    put("failed_writes", g_failed_writes.load());
    put("validator", g_validator);
    vrel_mem_free(s);
    close(fd);
    return 0;
}

int open_client() {
    struct sockaddr_in a;
    zv_feed_t feed;
    int fd = zvtest::peer_open_control(g_args, &feed, &a);
    if (fd < 0)
        return 2;
    vrel_session_def_t *def = zvtest::peer_client_def(g_args, a);
    zvtest::peer_fixed_rate(def, g_args.count("rate") != 0 ? num("rate") : 200000000);
    def->resume = static_cast<uint8_t>(num("resume"));
    vrel_ds_session_t *s = vrel_ds_session_init(def, kUuid, 0, nullptr, nullptr);
    put("initialised", s != nullptr ? 1 : 0);
    if (s == nullptr)
        return 0;
    if (num("flip") != 0) {
        g_read = s->sess.blockio.tx_read;
        s->sess.blockio.tx_read = flipped_read;
    }
    int rc = vrel_ds_session_open(s, &feed);
    put("open", rc);
    put_text("open_message", s->sess.error.message);
    finish(s);
    vrel_mem_free(s);
    vrel_session_def_cleanup(def);
    close(fd);
    return 0;
}

} // namespace

// Every close and write of this process (support/close_interpose.h, support/write_interpose.h)
// comes here.
int zvtest_close_hook(int fd) {
    if (fd_ends_in(fd, g_fail_close)) {
        (void)zvtest_real_close(fd);
        g_failed_closes++;
        errno = EIO;
        return -1;
    }
    return zvtest_real_close(fd);
}

// A write to a file whose path ends in the fail_write text fails once 64 KiB of it were
// written, whether the file is written in turn or at offsets (a storage instance's chunks).
bool write_fails(int fd, size_t count) {
    std::string path;
    if (fd <= STDERR_FILENO || !fd_ends_in(fd, g_fail_write, &path))
        return false;
    std::lock_guard<std::mutex> g(g_written_lock);
    uint64_t &done = g_written[path];
    if (done >= (64u << 10)) {
        g_failed_writes++;
        errno = EIO;
        return true;
    }
    done += count;
    return false;
}

ssize_t zvtest_write_hook(int fd, const void *buf, size_t count) {
    return write_fails(fd, count) ? -1 : zvtest_real_write(fd, buf, count);
}

ssize_t zvtest_pwrite_hook(int fd, const void *buf, size_t count, off_t offset) {
    return write_fails(fd, count) ? -1 : zvtest_real_pwrite(fd, buf, count, offset);
}

// Every linkat, renameat and renameat2 of this process (support/place_interpose.h) comes here.
int zvtest_link_hook(int olddir, const char *oldpath, int newdir, const char *newpath, int flags) {
    if (!names_target(newpath))
        return zvtest_real_linkat(olddir, oldpath, newdir, newpath, flags);
    const std::string inprog = in_progress_of(olddir, oldpath);
    if (g_swap == "place") {
        swap_in(inprog, true);
        return zvtest_real_linkat(olddir, oldpath, newdir, newpath, flags);
    }
    const int rc = zvtest_real_linkat(olddir, oldpath, newdir, newpath, flags);
    if (rc == 0)
        swap_in(inprog, false);
    return rc;
}

int zvtest_rename_hook(int olddir, const char *oldpath, int newdir, const char *newpath,
                       unsigned flags) {
    if (g_swap == "link" && (flags & RENAME_NOREPLACE) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (g_swap == "place" && names_target(newpath))
        swap_in(joined(olddir, oldpath), true);
    return zvtest_real_renameat2(olddir, oldpath, newdir, newpath, flags);
}

int main(int argc, char **argv) {
    const zvtest::PeerArgs early = zvtest::peer_args(argc, argv);
    g_fail_close = zvtest::peer_arg(early, "fail_close", "");
    g_fail_write = zvtest::peer_arg(early, "fail_write", "");
    g_swap = zvtest::peer_arg(early, "swap", "");
    g_swap_target = zvtest::peer_arg(early, "swap_target", "");
    return zvtest::peer_main(argc, argv, 0, [](const zvtest::PeerArgs &args) {
        g_args = args;
        const bool validate = args.count("validate") != 0;
        if (validate)
            g_validator = vrel_validator_init(2);
        const int rc = zvtest::peer_arg(args, "role", "") == "server" ? serve() : open_client();
        if (validate)
            vrel_validator_fini();
        return rc;
    });
}

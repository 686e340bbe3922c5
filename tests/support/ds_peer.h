// What the data-session test peers (one end of a session in a process of its
// own) share: their "key=value" arguments and output lines, the loopback
// control connection, the client's definition and the process-wide start and
// stop of the layers a session needs. Header-only: peers link no test library.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pvcl.h"
#include "pvcl_direct.h"
#include "uac.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_pdu.h"
#include "vrel_progress_hooks.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_svc.h"
#include "zv_feed.h"
#include "zv_log.h"

namespace zvtest {

using PeerArgs = std::map<std::string, std::string>;

inline PeerArgs peer_args(int argc, char **argv) {
    PeerArgs args;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (eq != nullptr)
            args[std::string(argv[i], eq - argv[i])] = eq + 1;
    }
    return args;
}

// |key|'s value, or |fallback| when the argument is absent.
inline std::string peer_arg(const PeerArgs &args, const char *key, const char *fallback) {
    auto it = args.find(key);
    return it != args.end() ? it->second : std::string(fallback);
}

inline void peer_put(const char *key, long long value) {
    printf("%s=%lld\n", key, value);
    fflush(stdout);
}

inline void peer_put_text(const char *key, const char *value) {
    printf("%s=%s\n", key, value != nullptr ? value : "");
    fflush(stdout);
}

// A listening TCP socket on 127.0.0.1 at a port the system picks (|*port|); -1 on failure.
inline int peer_listen_loopback(uint16_t *port) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(ls, 1) != 0 || getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        if (ls >= 0)
            close(ls);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return ls;
}

// A TCP connection to 127.0.0.1:|port| (its address in |*addr|); -1 on failure.
inline int peer_connect_loopback(uint16_t port, struct sockaddr_in *addr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr->sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(addr), sizeof(*addr)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The server's end of the control connection: listens on 127.0.0.1 at a port the system picks,
// prints "port=<n>", takes one connection into |*feed| and accepts the client's session on it
// ("accepted=1", or 0 when it was refused). Returns the connection's socket with the session in
// |*session| (NULL when refused); -1 when no connection came. |handler| with |ctx| is the
// accepting application's protocol handler (none by default: no URI storage root is served).
inline int peer_serve_session(zv_feed_t *feed, vrel_ds_session_t **session,
                              vrel_ds_proto_handler_init_fn handler = nullptr,
                              void *ctx = nullptr) {
    *session = nullptr;
    uint16_t port = 0;
    int ls = peer_listen_loopback(&port);
    if (ls < 0)
        return -1;
    peer_put("port", port);
    int fd = accept(ls, nullptr, nullptr);
    close(ls);
    if (fd < 0)
        return -1;
    memset(feed, 0, sizeof(*feed));
    zv_feed_init_from_sockets(feed, fd, fd);
    *session = vrel_ds_session_accept(feed, handler, ctx, 0, VREL_ACCEPT_NO_SSH_ENV);
    peer_put("accepted", *session != nullptr ? 1 : 0);
    return fd;
}

// The accepting application's storage, as a protocol handler's storage opener: a local-file
// instance over the folder |ctx| (a std::string), whatever the storage root names, with the
// configuration's storage settings and the session as its token (a sender's open completions
// find their session through it); reports "storage=<rc>". The session disposes of it.
inline int peer_direct_storage(void *ctx, vrel_ds_session_t *session, const char * /*root*/,
                               pvcl_t **out) {
    pvcl_init_params_t p;
    memset(&p, 0, sizeof(p));
    p.docroot = static_cast<const std::string *>(ctx)->c_str();
    p.token = session;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    p.user_options = uos;
    int rc = pvcl_create(out, pvcl_direct_init, &p, nullptr);
    conf_uos_release(uos);
    if (rc == 0 && (rc = pvcl_start(*out)) != 0)
        pvcl_dispose(out);
    peer_put("storage", rc);
    return rc;
}

// The client's end of the control connection: connects to 127.0.0.1 at the argument "port" and
// sets |*feed| up on it (the address reached in |*server|). Returns the socket; -1 on failure.
inline int peer_open_control(const PeerArgs &args, zv_feed_t *feed, struct sockaddr_in *server) {
    int fd = peer_connect_loopback(static_cast<uint16_t>(atoi(peer_arg(args, "port", "0").c_str())),
                                   server);
    if (fd < 0)
        return -1;
    memset(feed, 0, sizeof(*feed));
    zv_feed_init_from_sockets(feed, fd, fd);
    return fd;
}

// The name of the account this process runs as, the one a server started by it serves (its
// uid in decimal when the account has no name).
inline std::string peer_account() {
    const struct passwd *pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : std::to_string(geteuid());
}

// The client's definition: direction "dir" (send or recv), sources "src", "src2", "src3" ...,
// destination "dst",
// the data port "udp" it asks the server to take (absent: the definition's own), the login user
// "user" (absent: the account the server serves, peer_account), and the data path starting at
// the address the control connection reached (|server|; its port is negotiated).
inline vrel_session_def_t *peer_client_def(const PeerArgs &args, struct sockaddr_in server) {
    vrel_session_def_t *def = vrel_ds_session_def_create();
    def->direction = peer_arg(args, "dir", "send") == "send" ? VREL_DIR_SEND : VREL_DIR_RECV;
    def->dest = strdup(peer_arg(args, "dst", "").c_str());
    def->remotehost = strdup("127.0.0.1");
    def->remoteuser = strdup(peer_arg(args, "user", peer_account().c_str()).c_str());
    server.sin_port = 0;
    memcpy(&def->peer_addr, &server, sizeof(server));
    if (args.count("udp") != 0)
        def->udp_port = static_cast<uint16_t>(atoi(args.at("udp").c_str()));
    std::vector<std::string> sources = {peer_arg(args, "src", "")};
    for (int i = 2; args.count("src" + std::to_string(i)) != 0; i++)
        sources.push_back(args.at("src" + std::to_string(i)));
    vrel_pathchunk_t *c = &def->chunks[def->chunk_index];
    c->paths = static_cast<char **>(calloc(sources.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < sources.size(); i++)
        c->paths[i] = strdup(sources[i].c_str());
    c->count = static_cast<uint32_t>(sources.size());
    c->state = VREL_PATHCHUNK_READY;
    return def;
}

// What the transferring clients share in their definitions: the destination's directories are
// made as needed and the session keeps to |rate| bit/s.
inline void peer_fixed_rate(vrel_session_def_t *def, uint64_t rate) {
    def->create_policy = 0x8;
    def->rates.target_rate = rate;
    def->rates.policy = VREL_POLICY_FIXED;
}

// The session's end as the clients report it: "close" (the close exchange's result), then
// "final_error" and "final_message", the session's error after it.
// Every file's stop as the application hears it: "file_stop:<name>=<code>|<text>".
inline void peer_file_stopped(vrel_session * /*session*/, vrel_xfer * /*xfer*/, const char *name,
                              int code, const char *text) {
    printf("file_stop:%s=%d|%s\n", name != nullptr ? name : "", code, text != nullptr ? text : "");
    fflush(stdout);
}

// Progress hooks that print each file's stop (peer_file_stopped), for the session's |hooks|.
inline vrel_progress_hooks_t *peer_stop_hooks() {
    static vrel_progress_hooks_t hooks = {nullptr, peer_file_stopped, nullptr,
                                          nullptr, nullptr,           nullptr};
    return &hooks;
}

inline bool peer_sends(const vrel_ds_session_t *s) {
    return s->sess.def != nullptr && s->sess.def->direction == VREL_DIR_SEND;
}

// The bytes this end moved: new blocks sent, or file bytes received.
inline uint64_t peer_bytes_moved(vrel_ds_session_t *s) {
    vrel_session_stats_t st;
    vrel_session_get_stats(&s->sess, &st);
    return peer_sends(s) ? st.blocks_first * s->sess.block_size : st.file_bytes;
}

// A source changed under a running session, as a test asks a peer to: "rewrite" writes each of
// the file's bytes again in place, XOR 0x5A (an editor saving, a database page); "trim" cuts
// |trim| bytes off its end; "grow" appends 1 MiB of 'g' (a log being written). 0 or the errno.
inline int peer_change_file(const std::string &what, const std::string &path, uint64_t trim) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno;
    if (what == "trim")
        return truncate(path.c_str(), st.st_size - static_cast<off_t>(trim)) == 0 ? 0 : errno;
    const int fd = open(path.c_str(), (what == "grow" ? O_APPEND : 0) | O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = 0;
    if (what == "grow") {
        const std::string more(1u << 20, 'g');
        rc = write(fd, more.data(), more.size()) == static_cast<ssize_t>(more.size()) ? 0 : EIO;
    } else if (what == "rewrite") {
        // A piece at a time from the start: the file's times move with the first write, right
        // after the decision, not once the whole file was read and turned (which, on a loaded
        // machine, could come after the transfer had read its last block).
        std::string data(std::min<off_t>(st.st_size, 1 << 20), '\0');
        for (off_t at = 0; rc == 0 && at < st.st_size;) {
            const size_t n = static_cast<size_t>(std::min<off_t>(st.st_size - at, data.size()));
            rc = pread(fd, data.data(), n, at) == static_cast<ssize_t>(n) ? 0 : EIO;
            for (size_t i = 0; i < n; i++)
                data[i] = static_cast<char>(data[i] ^ 0x5A);
            if (rc == 0 && pwrite(fd, data.data(), n, at) != static_cast<ssize_t>(n))
                rc = EIO;
            at += static_cast<off_t>(n);
        }
    } else {
        rc = EINVAL;
    }
    close(fd);
    return rc;
}

// The peer's arguments "change=<what>", "change_after=<bytes>", "file=<path>" and "trim=<n>":
// once the session |s| moved that many bytes (sent or received, peer_bytes_moved), the file
// changes as peer_change_file says, on a thread of its own, which prints "change_rc" and
// "changed" (the bytes moved then). Nothing without "change".
class PeerChanger {
public:
    PeerChanger(const PeerArgs &args, vrel_ds_session_t *s) {
        const std::string what = peer_arg(args, "change", "");
        if (what.empty())
            return;
        const std::string file = peer_arg(args, "file", "");
        const uint64_t after = strtoull(peer_arg(args, "change_after", "0").c_str(), nullptr, 10);
        const uint64_t trim = strtoull(peer_arg(args, "trim", "0").c_str(), nullptr, 10);
        thread_ = std::thread([this, s, what, file, after, trim] {
            while (!over_.load()) {
                const uint64_t moved = peer_bytes_moved(s);
                if (moved >= after) {
                    peer_put("change_rc", peer_change_file(what, file, trim));
                    peer_put("changed", static_cast<long long>(moved));
                    return;
                }
                usleep(1000);
            }
        });
    }
    ~PeerChanger() {
        over_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    PeerChanger(const PeerChanger &) = delete;
    PeerChanger &operator=(const PeerChanger &) = delete;

private:
    std::atomic<bool> over_{false};
    std::thread thread_;
};

inline void peer_close_session(vrel_ds_session_t *s) {
    peer_put("close", vrel_ds_session_close(s, 0, 0, nullptr));
    peer_put("final_error", s->sess.error.code);
    peer_put_text("final_message", s->sess.error.message);
}

// The process-wide pieces a session needs, started in order and stopped in reverse: the
// logger at debug level |dbg|, the configuration framework with the file "conf", an engine
// record and the session services (they handle the sessions' events, as in the server program
// and the flat API).
class PeerLayers {
public:
    bool start(const PeerArgs &args, int dbg) {
        zv_log_init(ZV_LOGTYPE_FILE, "-");
        // ZV_PEER_DEBUG raises the debug level of every peer (reading a failed run's logs).
        const char *level = getenv("ZV_PEER_DEBUG");
        if (level != nullptr)
            dbg = atoi(level);
        zv_dbg_set(dbg);
        zv_dbg_set_all(dbg);
        if (zv_uac_initialize() < 0)
            return false;
        std::string conf;
        {
            std::ifstream in(peer_arg(args, "conf", ""));
            conf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (conf_init(conf.c_str(), nullptr) != 0)
            return false;
        memset(&engine_, 0, sizeof(engine_));
        g_vrel = &engine_;
        vrel_svc_init();
        return true;
    }
    void stop() {
        vrel_svc_fini();
        conf_fini();
        zv_uac_deinitialize();
        g_vrel = nullptr;
        zv_log_cleanup();
    }

private:
    vrel_t engine_;
};

// A peer's main(): the layers started at debug level |dbg| around |body|, whose result is the
// exit status (2: the layers would not start). With the argument "deadline=<s>" the process is
// ended by SIGALRM after that many seconds, so that a session that hangs fails its test
// instead of blocking it.
template <typename Body> int peer_main(int argc, char **argv, int dbg, Body &&body) {
    PeerArgs args = peer_args(argc, argv);
    const unsigned deadline = static_cast<unsigned>(atoi(peer_arg(args, "deadline", "0").c_str()));
    if (deadline != 0)
        alarm(deadline);
    static PeerLayers layers;
    if (!layers.start(args, dbg))
        return 2;
    int rc = std::forward<Body>(body)(args);
    layers.stop();
    return rc;
}

} // namespace zvtest

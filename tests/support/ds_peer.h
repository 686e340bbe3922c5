// What the data-session test peers (one end of a session in a process of its
// own) share: their "key=value" arguments and output lines, the loopback
// control connection, the client's definition and the process-wide start and
// stop of the layers a session needs. Header-only: peers link no test library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "uac.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_session_def.h"
#include "vrel_svc.h"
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

// The client's definition: direction "dir" (send or recv), source "src", destination "dst",
// the data port "udp" it asks the server to take (absent: the definition's own), and the data path
// starting at the address the control connection reached (|server|; its port is negotiated).
inline vrel_session_def_t *peer_client_def(const PeerArgs &args, struct sockaddr_in server) {
    vrel_session_def_t *def = vrel_ds_session_def_create();
    def->direction = peer_arg(args, "dir", "send") == "send" ? VREL_DIR_SEND : VREL_DIR_RECV;
    def->dest = strdup(peer_arg(args, "dst", "").c_str());
    def->remotehost = strdup("127.0.0.1");
    def->remoteuser = strdup("test");
    server.sin_port = 0;
    memcpy(&def->peer_addr, &server, sizeof(server));
    if (args.count("udp") != 0)
        def->udp_port = static_cast<uint16_t>(atoi(args.at("udp").c_str()));
    vrel_pathchunk_t *c = &def->chunks[def->chunk_index];
    c->paths = static_cast<char **>(calloc(2, sizeof(char *)));
    c->paths[0] = strdup(peer_arg(args, "src", "").c_str());
    c->count = 1;
    c->state = VREL_PATHCHUNK_READY;
    return def;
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
        if (level != nullptr)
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

} // namespace zvtest

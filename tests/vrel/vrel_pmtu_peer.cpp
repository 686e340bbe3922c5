// Path-probing peer: one end of a session's UDP set-up in a process of its own. It binds its
// UDP socket, prints "port=<n>" on standard output, runs the prober or the answering side
// against the control connection it inherited, and reports the outcome as "key=value" lines.
// Log lines (debug level 1) go to standard error.
//
//   vrel_pmtu_peer role=probe|recv server=0|1 ctl=<fd> [uuid=<text>] [port=<n>] [listen=0|1]
//                  [peer=<ip> peerport=<n>] [rate=<kbps>] [sessini=0|1] [cipher=0..3]
//                  [hmac=0..3]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "../support/vrel_bare_session.h"
#include "vrel_negotiate.h"
#include "vrel_pmtu.h"
#include "vrel_udp.h"
#include "zv_feed.h"
#include "zv_log.h"
#include "zv_sockaddr.h"

namespace {

// Filled once by main before a helper reads it; a key given twice keeps its last value.
std::map<std::string, std::string> g_args;

// The default stands in for an absent key only: "peer=" yields an empty string, not the default.
std::string arg(const char *key, const char *dflt) {
    auto it = g_args.find(key);
    return it != g_args.end() ? it->second : dflt;
}

// The default takes the same path through text and atoi as a given value, so a value that is not a
// number reads as 0.
int num(const char *key, int dflt) {
    return atoi(arg(key, std::to_string(dflt).c_str()).c_str());
}

void put(const char *key, long long value) {
    printf("%s=%lld\n", key, value);
}

std::string addr_text(const zv_sock_addr_t *a) {
    char buf[ZV_SOCK_IPADDRSTR_LEN] = "";
    zv_sock_get_ipaddrstr(a, buf, sizeof(buf));
    return buf;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        // Splits at the first '=', so a value may itself contain one; an argument without '=' is
        // ignored.
        const char *eq = strchr(argv[i], '=');
        if (eq != nullptr)
            g_args[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    zv_log_init(ZV_LOGTYPE_FILE, "-");
    zv_dbg_set(1);
    zv_dbg_set_all(1);

    bool probe = arg("role", "probe") == "probe";
    zvtest::BareSession b(arg("uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0").c_str(),
                          probe ? 1 : 2, num("cipher", 0), num("hmac", 0));
    vrel_session_t *s = b.s;
    s->server = static_cast<uint8_t>(num("server", 0));
    // Parsed with strtoul instead of num(), because rates such as 4000000000 do not fit the int
    // that atoi returns.
    s->def->bw_probe_rate =
        static_cast<uint32_t>(strtoul(arg("rate", "10000").c_str(), nullptr, 10));
    s->sessini_opt = static_cast<uint32_t>(num("sessini", 0));

    bool listen = num("listen", 0) != 0;
    zv_sock_addr_t bound;
    int err = 0;
    // A null address asks for the wildcard, otherwise the socket is bound to loopback. With port 0
    // the kernel picks the port, which is why local_port is then read from the bound address.
    int fd =
        create_udp_socket(listen ? nullptr : "127.0.0.1", static_cast<uint16_t>(num("port", 0)), 0,
                          s->server, s->server, probe ? 1 : 2, 1u << 20, 0, &bound, &err);
    if (fd < 0) {
        put("socket_error", err);
        return 1;
    }
    s->local_port = ntohs(zv_sock_get_port(&bound));
    if (listen) {
        s->listen_fd = fd;
        s->ephemeral = 1;
    } else {
        s->udp_fd = fd;
    }
    std::string peer = arg("peer", "");
    if (!peer.empty()) {
        zv_sock_store_ipaddr(peer.c_str(), &s->peer_addr, nullptr);
        s->peer_port = static_cast<uint16_t>(num("peerport", 0));
    }

    int ctl = num("ctl", -1);
    // F_SETFL replaces the status flags, so the current ones are fetched first and O_NONBLOCK is
    // added to them.
    fcntl(ctl, F_SETFL, fcntl(ctl, F_GETFL) | O_NONBLOCK);
    zv_feed_t feed;
    // One descriptor serves both directions. The session keeps a pointer to this stack object, so
    // it must stay alive until the set-up below has returned.
    zv_feed_init_from_sockets(&feed, ctl, ctl);
    s->feed = &feed;

    put("port", s->local_port);
    // Standard output into a pipe is block-buffered, and the test waits for this port before it
    // starts the other side; unflushed, the line would stay here while the set-up waits for a
    // partner.
    fflush(stdout);

    // udp_setup=1: the whole set-up, probing and then the block size and what it caps.
    const bool setup = num("udp_setup", 0) != 0;
    if (setup) {
        s->ver_udp = VREL_VERSION_UDP_SESSION;
        s->def->dgram_size = static_cast<uint32_t>(num("dgram", 0));
        s->def->max_rex = static_cast<uint32_t>(num("max_rex", 240));
    }
    // udp_setup takes precedence over role here; role still chose the session's side and the
    // socket's above.
    int rc = setup   ? vrel_detail::_vrel_session_udp_setup(s)
             : probe ? start_pmtu_brtt_probing(s)
                     : start_pmtu_brtt_recv(s);
    put("rc", rc);
    put("error", s->error.code);
    printf("message=%s\n", s->error.message);
    put("pmtu", s->pmtu);
    put("brtt", s->brtt);
    put("connected", s->udp_connected);
    put("peer_port", s->peer_port);
    put("probe_seq", s->probe_seq);
    put("listen_fd", s->listen_fd);
    put("ctl_out", static_cast<long long>(s->stats.ctl_bytes_out));
    put("block", s->block_size);
    put("max_rex", s->def->max_rex);
    if (s->udp_fd >= 0) {
        zv_sock_addr_t local;
        // Asked of the socket itself, since a wildcard server ends up on the specific address its
        // client reached.
        socklen_t len = sizeof(local);
        getsockname(s->udp_fd, reinterpret_cast<struct sockaddr *>(&local), &len);
        printf("local=%s:%u\n", addr_text(&local).c_str(), ntohs(zv_sock_get_port(&local)));
        // Starts at -1 so that a failed query cannot be mistaken for 0, the value that means
        // don't-fragment is off.
        int df = -1;
        len = sizeof(df);
        getsockopt(s->udp_fd, IPPROTO_IP, IP_MTU_DISCOVER, &df, &len);
        put("df", df);
        close(s->udp_fd);
    }
    fflush(stdout);
    zv_feed_fini(&feed);
    close(ctl);
    zv_log_cleanup();
    // A failed set-up still exits with 0, because its result is in the rc and error lines; exit
    // code 1 is kept for a socket that could not be created.
    return 0;
}

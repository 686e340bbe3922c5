// One end of the disk rings' memory trial, in a process of its own. Arguments are "key=value":
//   role=server|client  the accepting end of several sessions, or the opening end of one
//   conf=<file>         configuration file read at start
//   sessions=<n>        the server's sessions: it accepts |n| connections one after the other and
//                       holds every session open until all are accepted, then runs them at once
//   port=<n>            the server's control port (client)
//   udp=<n>             the data port the client asks the server to take
//   src=<path>          the client's source (it sends)
//   dst=<path>          the client's destination
//   dgram=<bytes>       the client's datagram size (the block size follows from it)
//   rate=<bit/s>        the client's target rate (fixed)
//   deadline=<s>        the process ends (SIGALRM) after that many seconds
//   ctl=<fd>            added by the test harness; not used
// Output lines "key=value": the server's "port" first, its resident memory in KiB before any
// session ("rss_base") and with all of them open ("rss_open"), and per session i (in the order
// accepted) "ring<i>" (the ring's bytes, 0 without one), "bpu<i>", "block<i>", "error<i>",
// "message<i>", "run<i>" and "final_error<i>"; the client's "open", "run", "final_error".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ds_peer.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_ring.h"
#include "vrel_mem.h"
#include "vrel_pdu.h"
#include "vrel_session_def.h"
#include "zv_feed.h"

namespace {

const char kUuid[] = "6b1e2d3c-4a59-6877-8695-a4b3c2d1e0ab";

constexpr auto *put = &zvtest::peer_put;
constexpr auto *put_text = &zvtest::peer_put_text;

// The process's resident memory (VmRSS) in KiB; -1 when it cannot be read.
long long rss_kib() {
    FILE *f = fopen("/proc/self/status", "re");
    if (f == nullptr)
        return -1;
    char line[256];
    long long kib = -1;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0)
            kib = atoll(line + 6);
    fclose(f);
    return kib;
}

void put_i(const char *key, size_t i, long long value) {
    put((key + std::to_string(i)).c_str(), value);
}

struct Served {
    int fd = -1;
    zv_feed_t feed{};
    vrel_ds_session_t *s = nullptr;
};

int serve(const zvtest::PeerArgs &args) {
    const int n = atoi(zvtest::peer_arg(args, "sessions", "1").c_str());
    // Every client connects at once: the backlog holds them while one after the other is accepted.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(ls, n) != 0 || getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
        return 2;
    const long long base = rss_kib();
    put("port", ntohs(a.sin_port));
    put("rss_base", base);

    std::vector<std::unique_ptr<Served>> served;
    for (int i = 0; i < n; i++) {
        auto e = std::make_unique<Served>();
        e->fd = accept(ls, nullptr, nullptr);
        if (e->fd < 0)
            break;
        zv_feed_init_from_sockets(&e->feed, e->fd, e->fd);
        e->s = vrel_ds_session_accept(&e->feed, nullptr, nullptr, 0, VREL_ACCEPT_NO_SSH_ENV);
        const size_t k = served.size();
        const ring_buf_t *r = e->s != nullptr ? e->s->sess.ring : nullptr;
        put_i("ring", k, r != nullptr ? static_cast<long long>(r->mem_size) : 0);
        put_i("bpu", k, r != nullptr ? r->blocks_per_unit : 0);
        put_i("block", k, e->s != nullptr ? e->s->sess.block_size : 0);
        put_i("error", k, e->s != nullptr ? e->s->sess.error.code : -1);
        put_text(("message" + std::to_string(k)).c_str(),
                 e->s != nullptr ? e->s->sess.error.message : "");
        served.push_back(std::move(e));
    }
    close(ls);
    put("rss_open", rss_kib());

    // Every session held open at once; now they run side by side.
    std::vector<std::thread> runs;
    for (size_t k = 0; k < served.size(); k++) {
        if (served[k]->s == nullptr)
            continue;
        runs.emplace_back([k, s = served[k]->s] {
            put_i("run", k, vrel_ds_session_run(s));
            (void)vrel_ds_session_close(s, 0, 0, nullptr);
            put_i("final_error", k, s->sess.error.code);
        });
    }
    for (std::thread &t : runs)
        t.join();
    for (auto &e : served) {
        vrel_mem_free(e->s);
        close(e->fd);
    }
    return 0;
}

int open_client(const zvtest::PeerArgs &args) {
    struct sockaddr_in a;
    zv_feed_t feed;
    int fd = zvtest::peer_open_control(args, &feed, &a);
    if (fd < 0)
        return 2;
    vrel_session_def_t *def = zvtest::peer_client_def(args, a);
    def->dgram_size = static_cast<uint32_t>(atoi(zvtest::peer_arg(args, "dgram", "0").c_str()));
    zvtest::peer_fixed_rate(
        def, strtoull(zvtest::peer_arg(args, "rate", "200000000").c_str(), nullptr, 10));
    vrel_ds_session_t *s = vrel_ds_session_init(def, kUuid, 0, nullptr, nullptr);
    put("initialised", s != nullptr ? 1 : 0);
    if (s == nullptr)
        return 0;
    put("open", vrel_ds_session_open(s, &feed));
    put("block", s->sess.block_size);
    put("run", vrel_ds_session_run(s));
    zvtest::peer_close_session(s);
    vrel_mem_free(s);
    vrel_session_def_cleanup(def);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    return zvtest::peer_main(argc, argv, 0, [](const zvtest::PeerArgs &args) {
        return zvtest::peer_arg(args, "role", "") == "server" ? serve(args) : open_client(args);
    });
}

// Bandwidth-measurement peer: one end of a measurement in a process of its own. It binds a UDP
// socket on 127.0.0.1, prints "port=<n>", runs the probing or the measuring end against the
// control connection it inherited and reports the outcome as "key=value" lines.
//
//   vrel_bwmeas_peer role=probe|measure ctl=<fd> [peerport=<n>] [timeout=<us>] [rate=<kbps>]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "vrel.h"
#include "vrel_bwmeas.h"
#include "zv_feed.h"
#include "zv_log.h"

int main(int argc, char **argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        // Arguments without '=' are skipped, and a repeated key keeps its last value.
        if (eq != nullptr)
            args[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    auto num = [&](const char *k, long long d) {
        return args.count(k) != 0 ? atoll(args[k].c_str()) : d;
    };
    zv_log_init(ZV_LOGTYPE_FILE, "-");
    zv_dbg_set(1);
    zv_dbg_set_all(1);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port is left 0, so the kernel picks a free one and getsockname reads it back; parallel
    // runs do not collide.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    int ctl = static_cast<int>(num("ctl", -1));
    // The existing flags are read first so that only O_NONBLOCK is added.
    fcntl(ctl, F_SETFL, fcntl(ctl, F_GETFL) | O_NONBLOCK);
    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, ctl, ctl);

    vrel_security_t sec = {};
    vrel_bwmeas_t ctx = {};
    // The id, MTU, pair count and default rate match context() in vrel_bwmeas_test.cpp, whose
    // forged probes must carry this id and size to get as far as the sequence checks. Change both
    // together.
    ctx.sid = 0x42;
    ctx.mtu = 1492;
    ctx.timer_level = 1;
    ctx.pairs = 50;
    ctx.rate_kbps = static_cast<uint32_t>(num("rate", 10000));
    ctx.timeout = static_cast<uint64_t>(num("timeout", 1500000));
    ctx.udp_sock = fd;
    ctx.feed = &feed;
    gettimeofday(&ctx.start, nullptr);
    ctx.security = &sec;
    // The prober needs the other end's port; the measuring end is started without one and its peer
    // address stays zeroed.
    if (args.count("peerport") != 0) {
        auto *p = reinterpret_cast<sockaddr_in *>(&ctx.peer);
        p->sin_family = AF_INET;
        p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        p->sin_port = htons(static_cast<uint16_t>(num("peerport", 0)));
    }
    printf("port=%u\n", ntohs(a.sin_port));
    // Flushed before the measurement starts, because the parent waits for this port to start the
    // prober and piped output would otherwise sit in the buffer.
    fflush(stdout);

    vrel_bwmeas_op_t state = {};
    vrel_bwmeas_result_t result = {};
    // A role other than "probe", or none, runs the measuring end.
    bool probe = args["role"] == "probe";
    int rc = probe ? start_bwmeas_probing(&ctx, &state, &result)
                   : start_bwmeas_recv(&ctx, &state, &result);
    // The tests look these keys up by name and compare the two ends' values. A failed measurement
    // shows in rc and code, since the process still exits with 0.
    printf("rc=%d\ncode=%u\ncoalescing=%u\npeer_pairs=%u\nbw=%llu\ntotal=%u\nrefused=%u\n", rc,
           result.code, result.coalescing, result.peer_pairs,
           static_cast<unsigned long long>(result.bw), state.total, state.refused);
    fflush(stdout);
    zv_feed_fini(&feed);
    close(ctl);
    close(fd);
    zv_log_cleanup();
    return 0;
}

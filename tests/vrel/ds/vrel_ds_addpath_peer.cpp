// One end of a transfer whose source list travels in chunks, in a process of its own: TCP
// control on loopback, UDP data, the whole stack. Arguments are "key=value":
//   role=server|client  the accepting end (listens on 127.0.0.1, port 0) or the opening end
//   conf=<file>         configuration file read at start
//   dir=send|recv       the client's direction
//   port=<n>            the server's control port (client)
//   udp=<n>             the data port the client asks the server to take
//   list=<file>         the client's source list, one path per line (read in chunks)
//   dst=<path>          the destination path (client's definition)
//   rate=<bit/s>        the client's target rate (fixed policy)
//   abort_after=<bytes> the client stops its session once this many bytes moved
//   ctl=<fd>            added by the test harness; not used
// Output lines: "port=<n>" (server, first), then what happened, "key=value". The client tells
// how many paths its first chunk (the open request's) held, how many paths went to the
// session in all and whether the list was read to its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/ds_peer.h"
#include "support/thread_names.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_mem.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_srclist.h"
#include "zv_feed.h"

namespace {

const char kUuid[] = "3c1d2c3b-4a59-6877-8695-a4b3c2d1e0ab";

constexpr auto *put = &zvtest::peer_put;
constexpr auto *put_text = &zvtest::peer_put_text;

void report(const char *what, vrel_ds_session_t *s, int rc) {
    put(what, rc);
    put("error", s->sess.error.code);
    put_text("message", s->sess.error.message);
}

void finish(vrel_ds_session_t *s) {
    report("run", s, vrel_ds_session_run(s));
    put("state", vrel_session_state_get(&s->sess));
    put("close", vrel_ds_session_close(s, 0, 0, nullptr));
    put("final_error", s->sess.error.code);
}

int serve() {
    zv_feed_t feed;
    vrel_ds_session_t *s;
    int fd = zvtest::peer_serve_session(&feed, &s);
    if (fd < 0)
        return 2;
    if (s == nullptr) {
        close(fd);
        return 0;
    }
    put("chunked", s->sess.def != nullptr ? s->sess.def->chunked : -1);
    finish(s);
    vrel_mem_free(s);
    close(fd);
    return 0;
}

int open_client(const zvtest::PeerArgs &args) {
    auto arg = [&](const char *k, const char *d) { return zvtest::peer_arg(args, k, d); };
    struct sockaddr_in a;
    zv_feed_t feed;
    int fd = zvtest::peer_open_control(args, &feed, &a);
    if (fd < 0)
        return 2;

    vrel_session_def_t *def = zvtest::peer_client_def(args, a);
    vrel_pathchunk_clear(&def->chunks[def->chunk_index]);
    def->srclist_stream = fopen(arg("list", "").c_str(), "r");
    zvtest::peer_fixed_rate(def, strtoull(arg("rate", "200000000").c_str(), nullptr, 10));

    vrel_ds_session_t *s = vrel_ds_session_init(def, kUuid, 0, nullptr, nullptr);
    put("initialised", s != nullptr ? 1 : 0);
    if (s == nullptr)
        return 0;
    // The first chunk of the list: what the open request carries.
    put("list", zv_build_client_sourcelist(&s->sess, nullptr, 0, 0));
    put("chunked", def->chunked);
    put("first_chunk", def->addpath_paths);
    report("open", s, vrel_ds_session_open(s, &feed));

    // The stop an application gives from another thread once the transfer is under way.
    std::atomic<bool> over{false};
    std::thread stopper;
    const uint64_t abort_after = strtoull(arg("abort_after", "0").c_str(), nullptr, 10);
    if (abort_after != 0) {
        stopper = std::thread([&] {
            for (int i = 0; i < 120000 && !over.load(); i++) {
                vrel_session_stats_t st;
                vrel_session_get_stats(&s->sess, &st);
                if (st.xfer_bytes >= abort_after) {
                    put("stop", vrel_session_shutdown(&s->sess, VREL_ABORT_APP, nullptr));
                    return;
                }
                usleep(1000);
            }
        });
    }
    finish(s);
    over.store(true);
    if (stopper.joinable())
        stopper.join();
    // Read once the session's threads are gone.
    put("sources_sent", def->sources_sent);
    put("list_end", def->list_end);
    put("addpath_threads", zvtest::threads_named_settled("zv-addpath", 0));
    vrel_mem_free(s);
    vrel_session_def_cleanup(def);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    return zvtest::peer_main(argc, argv, 0, [](const zvtest::PeerArgs &args) {
        return zvtest::peer_arg(args, "role", "") == "server" ? serve() : open_client(args);
    });
}

// One end of an upload between two processes, for the sender's endings that need a real
// receiver and a real transmitter: TCP control on loopback, UDP data, the whole stack.
// Arguments are "key=value":
//   role=server|client  the accepting end (listens on 127.0.0.1, port 0; receives) or the
//                       opening end (sends)
//   conf=<file>         configuration file read at start
//   port=<n>            the server's control port (client)
//   udp=<n>             the data port the client asks the server to take
//   src=<path>          the client's source (a file or a folder)
//   src2=<path>         a second source, after the first
//   dst=<path>          the client's destination
//   rate=<bit/s>        the client's fixed target rate
//   change=<what>       once the session moved |after| bytes, the client changes its source
//   file=<path>         |file|: "shrink" cuts it to a third, "grow" appends 1 MiB to it,
//   after=<bytes>       "stop" asks the sender to stop the files whose name holds the leaf
//                       name of |file| (as an application's cancel of one file does)
//   deadline=<s>        the process ends (SIGALRM) after that many seconds
//   ctl=<fd>            added by the test harness; not used
// Output lines: "port=<n>" (server, first), then "key=value": run, error, state, changed (the
// change was made, with its result), passed, failed and skipped (the end's file counts, after
// the run), close, final_error; each file's stop as the progress hooks hear it:
// "file_stop:<name>=<code>".
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/ds_peer.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_srcarg.h"
#include "vrel_mem.h"
#include "vrel_progress_hooks.h"
#include "vrel_session.h"
#include "vrel_session_def.h"

namespace {

const char kUuid[] = "5a0d2c3b-4a59-6877-8695-a4b3c2d1e0cc";

constexpr auto *put = &zvtest::peer_put;

void file_stopped(vrel_session * /*session*/, vrel_xfer * /*xfer*/, const char *name, int code,
                  const char * /*text*/) {
    printf("file_stop:%s=%d\n", name != nullptr ? name : "", code);
    fflush(stdout);
}

vrel_progress_hooks_t g_hooks = {nullptr, file_stopped, nullptr, nullptr, nullptr, nullptr};

// The end's file counts once its loop has ended (each loop keeps them in its own context).
void put_counts(vrel_ds_session_t *s, bool sending) {
    const uint32_t *n = sending ? &s->source_rec.xfers_passed : &s->sink_rec.xfers_passed;
    const uint32_t *f = sending ? &s->source_rec.xfers_failed : &s->sink_rec.xfers_failed;
    const uint32_t *k = sending ? &s->source_rec.xfers_skipped : &s->sink_rec.xfers_skipped;
    put("passed", __atomic_load_n(n, __ATOMIC_ACQUIRE));
    put("failed", __atomic_load_n(f, __ATOMIC_ACQUIRE));
    put("skipped", __atomic_load_n(k, __ATOMIC_ACQUIRE));
}

void run_session(vrel_ds_session_t *s, bool sending) {
    __atomic_store_n(&s->sess.hooks, &g_hooks, __ATOMIC_RELEASE);
    put("run", vrel_ds_session_run(s));
    put("error", s->sess.error.code);
    put("state", vrel_session_state_get(&s->sess));
    put_counts(s, sending);
    zvtest::peer_close_session(s);
}

int serve() {
    zv_feed_t feed;
    vrel_ds_session_t *s;
    int fd = zvtest::peer_serve_session(&feed, &s);
    if (fd < 0)
        return 2;
    if (s != nullptr) {
        run_session(s, false);
        vrel_mem_free(s);
    }
    close(fd);
    return 0;
}

// The change of the source (or the stop of a file) that the test asked for; its result.
int change_source(vrel_ds_session_t *s, const std::string &what, const std::string &file) {
    if (what == "shrink") {
        struct stat st;
        if (stat(file.c_str(), &st) != 0)
            return errno;
        return truncate(file.c_str(), st.st_size / 3) == 0 ? 0 : errno;
    }
    if (what == "grow") {
        int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return errno;
        const std::string more(1u << 20, 'g');
        const ssize_t n = write(fd, more.data(), more.size());
        close(fd);
        return n == static_cast<ssize_t>(more.size()) ? 0 : EIO;
    }
    if (what == "stop")
        return source_stop_arg(s, file.substr(file.rfind('/') + 1).c_str());
    return EINVAL;
}

int open_client(const zvtest::PeerArgs &args) {
    auto arg = [&](const char *k, const char *d) { return zvtest::peer_arg(args, k, d); };
    struct sockaddr_in a;
    zv_feed_t feed;
    int fd = zvtest::peer_open_control(args, &feed, &a);
    if (fd < 0)
        return 2;
    vrel_session_def_t *def = zvtest::peer_client_def(args, a);
    zvtest::peer_fixed_rate(def, strtoull(arg("rate", "20000000").c_str(), nullptr, 10));
    vrel_ds_session_t *s = vrel_ds_session_init(def, kUuid, 0, nullptr, nullptr);
    put("initialised", s != nullptr ? 1 : 0);
    if (s == nullptr)
        return 0;
    put("open", vrel_ds_session_open(s, &feed));

    std::atomic<bool> over{false};
    std::thread changer;
    const std::string what = arg("change", "");
    if (!what.empty()) {
        const std::string file = arg("file", "");
        const uint64_t after = strtoull(arg("after", "0").c_str(), nullptr, 10);
        changer = std::thread([&, what, file, after] {
            for (int i = 0; i < 120000 && !over.load(); i++) {
                vrel_session_stats_t st;
                vrel_session_get_stats(&s->sess, &st);
                if (st.xfer_bytes >= after) {
                    put("changed_at", static_cast<long long>(st.xfer_bytes));
                    put("changed", change_source(s, what, file));
                    return;
                }
                usleep(1000);
            }
        });
    }
    run_session(s, true);
    over.store(true);
    if (changer.joinable())
        changer.join();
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

// One end of a data session over loopback TCP, in a process of its own (each end keeps
// process-wide state). Arguments are "key=value":
//   role=server|client  the accepting end (listens on 127.0.0.1, port 0) or the opening end
//   conf=<file>         configuration file read at start
//   dir=send|recv       the client's direction
//   port=<n>            the server's port (client)
//   src=<path>          the source path (client's definition)
//   dst=<path>          the destination path (client's definition)
//   udp=<n>             the data port the client asks the server to take
//   dbg=<n>             debug level (1 when absent)
//   aux=1               the client's protocol handler installed an auxiliary storage instance
//   ctl=<fd>            added by the test harness; not used
// Output lines: "port=<n>" (server, first), then what happened, "key=value" (the session's
// "block_size" among them).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "pvcl_mock.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_mem.h"
#include "vrel_pdu.h"
#include "support/ds_peer.h"
#include "support/thread_names.h"
#include "vrel_session_def.h"
#include "vrel_svc.h"
#include "zv_feed.h"
#include "zv_log.h"

using zvtest::threads_named;
using zvtest::threads_named_settled;

namespace {

const char kUuid[] = "7e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9";

constexpr auto *put = &zvtest::peer_put;
constexpr auto *put_text = &zvtest::peer_put_text;

void report_session(vrel_ds_session_t *s) {
    put("error", s->sess.error.code);
    put_text("message", s->sess.error.message);
    put("block_size", s->sess.block_size);
}

int serve(const zvtest::PeerArgs &) {
    zv_feed_t feed;
    vrel_ds_session_t *s;
    int fd = zvtest::peer_serve_session(&feed, &s);
    if (fd < 0)
        return 2;
    if (s == nullptr) {
        close(fd);
        return 0;
    }
    put("direction", s->sess.def != nullptr ? s->sess.def->direction : -1);
    put("ring", s->sess.ring != nullptr ? 1 : 0);
    report_session(s);
    put("run", vrel_ds_session_run(s));
    put("work_ended", s->work_ended);
    put("close", vrel_ds_session_close(s, 0, 0, nullptr));
    report_session(s);
    put("disk_threads", threads_named_settled("zv-disk", 0));
    put("task_threads", threads_named_settled("zv-ds-task", 0));
    vrel_mem_free(s);
    close(fd);
    return 0;
}

int open_client(const zvtest::PeerArgs &args) {
    struct sockaddr_in a;
    zv_feed_t feed;
    int fd = zvtest::peer_open_control(args, &feed, &a);
    if (fd < 0)
        return 2;

    vrel_session_def_t *def = zvtest::peer_client_def(args, a);

    vrel_ds_session_t *s = vrel_ds_session_init(def, kUuid, 0, nullptr, nullptr);
    put("initialised", s != nullptr ? 1 : 0);
    if (s == nullptr)
        return 0;
    put("blockio", s->sess.blockio.session == &s->sess ? 1 : 0);
    if (args.count("aux") != 0) {
        auto *mock = static_cast<pvcl_t *>(calloc(1, sizeof(pvcl_t)));
        if (pvcl_mock_init(mock, sizeof(pvcl_t), nullptr, "DIR:/aux\n") == 0)
            s->aux_pvcl = mock;
        else
            free(mock);
    }
    put("open", vrel_ds_session_open(s, &feed));
    report_session(s);
    put("ring", s->sess.ring != nullptr ? 1 : 0);
    put("disk_threads_open", threads_named_settled("zv-disk", s->sess.ring != nullptr ? 1 : 0));
    put("run", vrel_ds_session_run(s));
    put("work_ended", s->work_ended);
    put("state", vrel_session_state_get(&s->sess));
    put("close", vrel_ds_session_close(s, 0, 0, nullptr));
    report_session(s);
    put("ring_after", s->sess.ring != nullptr ? 1 : 0);
    put("disk_threads", threads_named_settled("zv-disk", 0));
    put("task_threads", threads_named_settled("zv-ds-task", 0));
    vrel_mem_free(s);
    vrel_session_def_cleanup(def);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // The debug level comes from the arguments, read before the layers start.
    const int dbg = atoi(zvtest::peer_arg(zvtest::peer_args(argc, argv), "dbg", "1").c_str());
    return zvtest::peer_main(argc, argv, dbg, [](const zvtest::PeerArgs &args) {
        return zvtest::peer_arg(args, "role", "") == "server" ? serve(args) : open_client(args);
    });
}

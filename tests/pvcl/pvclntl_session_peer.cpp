// One end of an upload whose receiving end stores through a storage instance of its own, over
// local files, whose data writes do not return until the test lets them: the storage of a
// receiver that hangs while the sender gives up. Arguments are "key=value":
//   role=server|client  the accepting, receiving end, or the opening, sending end
//   conf=<file>         configuration file read at start
//   port=<n>            the server's control port (client)
//   udp=<n>             the data port the client asks the server to take
//   src=<path>          the file the client sends
//   dst=<uri>           its destination, a storage URI (client)
//   storage=<dir>       the folder the server's instance writes into
//   gate=<file>         the server's data writes wait until this file exists; the first that
//                       waits prints "stuck=1"
//   close_wait=<ms>     the bound of the server instance's close on a write that runs
//   ctl=<fd>            added by the test harness; a byte on it stops the client's session, as
//                       an application's stop from another thread does
//   deadline=<s>        the process ends (SIGALRM) after that many seconds
// Output lines: "port=<n>" (server, first), then "key=value" lines of what happened.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "pvcl.h"
#include "pvcl_direct.h"
#include "pvclntl.h"
#include "support/ds_peer.h"
#include "vrel_conf.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_mem.h"
#include "vrel_session.h"
#include "vrel_session_def.h"

namespace {

const char kUuid[] = "7c1e4d2a-3b5f-4e68-9a7b-c8d9e0f1a2b3";

constexpr auto *put = &zvtest::peer_put;
constexpr auto *put_text = &zvtest::peer_put_text;

// The server's storage: its folder, the gate its data writes wait on, the close bound.
struct Storage {
    std::string dir;
    std::string gate;
    int64_t close_wait_ms = -1;
};

int (*g_write)(pvcl_t *, pvclntl_vio_t *, void *, void *, uint64_t, struct iovec *,
               uint32_t) = nullptr;
std::string g_gate;
std::atomic<bool> g_stuck{false};

int gated_write(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, void *token, uint64_t offset,
                struct iovec *iov, uint32_t count) {
    if (iov != nullptr && count != 0 && iov->iov_len != 0) {
        // Bounded only so that a broken run cannot keep the process for good.
        for (int i = 0; i < 600000 && access(g_gate.c_str(), F_OK) != 0; i++) {
            if (!g_stuck.exchange(true))
                put("stuck", 1);
            usleep(1000);
        }
    }
    return g_write(pvcl, lv, handle, token, offset, iov, count);
}

// The accepting application's storage opener: a local-file instance over the folder, with the
// gate on its writes and the close bound given.
int open_storage(void *ctx, vrel_ds_session_t * /*session*/, const char * /*root*/, pvcl_t **out) {
    const Storage *st = static_cast<const Storage *>(ctx);
    pvcl_init_params_t p;
    memset(&p, 0, sizeof(p));
    p.docroot = st->dir.c_str();
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    p.user_options = uos;
    int rc = pvcl_create(out, pvcl_direct_init, &p, nullptr);
    conf_uos_release(uos);
    if (rc == 0) {
        g_write = (*out)->ops.write;
        (*out)->ops.write = gated_write;
        if (st->close_wait_ms >= 0)
            rc = pvclntl_set_close_wait(*out, st->close_wait_ms);
    }
    if (rc == 0)
        rc = pvcl_start(*out);
    if (rc != 0 && *out != nullptr)
        pvcl_dispose(out);
    put("storage", rc);
    return rc;
}

void report(const char *what, vrel_ds_session_t *s, int rc) {
    put(what, rc);
    put("error", s->sess.error.code);
    put_text("message", s->sess.error.message);
}

int serve(const zvtest::PeerArgs &args) {
    Storage st;
    st.dir = zvtest::peer_arg(args, "storage", "");
    g_gate = zvtest::peer_arg(args, "gate", "");
    st.close_wait_ms = atoll(zvtest::peer_arg(args, "close_wait", "-1").c_str());
    zv_feed_t feed;
    vrel_ds_session_t *s;
    int fd = zvtest::peer_serve_session(&feed, &s, open_storage, &st);
    if (fd < 0)
        return 2;
    if (s == nullptr) {
        close(fd);
        return 0;
    }
    report("run", s, vrel_ds_session_run(s));
    zvtest::peer_close_session(s);
    vrel_mem_free(s);
    close(fd);
    return 0;
}

int send_file(const zvtest::PeerArgs &args) {
    struct sockaddr_in a;
    zv_feed_t feed;
    int fd = zvtest::peer_open_control(args, &feed, &a);
    if (fd < 0)
        return 2;
    vrel_session_def_t *def = zvtest::peer_client_def(args, a);
    zvtest::peer_fixed_rate(def, 200000000);
    vrel_ds_session_t *s = vrel_ds_session_init(def, kUuid, 0, nullptr, nullptr);
    put("initialised", s != nullptr ? 1 : 0);
    if (s == nullptr)
        return 0;
    report("open", s, vrel_ds_session_open(s, &feed));
    // The application's stop, when the test asks for it.
    std::atomic<bool> over{false};
    const int ctl = atoi(zvtest::peer_arg(args, "ctl", "-1").c_str());
    std::thread stopper([&] {
        while (!over.load()) {
            struct pollfd p = {ctl, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                char c;
                if (read(ctl, &c, 1) == 1)
                    put("stop", vrel_session_shutdown(&s->sess, VREL_ABORT_APP, nullptr));
                return;
            }
        }
    });
    report("run", s, vrel_ds_session_run(s));
    over.store(true);
    stopper.join();
    zvtest::peer_close_session(s);
    vrel_mem_free(s);
    vrel_session_def_cleanup(def);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    return zvtest::peer_main(argc, argv, 0, [](const zvtest::PeerArgs &args) {
        return zvtest::peer_arg(args, "role", "") == "server" ? serve(args) : send_file(args);
    });
}

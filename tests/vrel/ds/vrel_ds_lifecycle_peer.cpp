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
// Output lines: "port=<n>" (server, first), then what happened, "key=value".
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "pvcl_mock.h"
#include "uac.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_mem.h"
#include "vrel_pdu.h"
#include "support/thread_names.h"
#include "vrel_session_def.h"
#include "vrel_svc.h"
#include "zv_feed.h"
#include "zv_log.h"

using zvtest::threads_named;
using zvtest::threads_named_settled;

namespace {

const char kUuid[] = "7e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9";

void put(const char *key, long value) {
    printf("%s=%ld\n", key, value);
    fflush(stdout);
}

void put_text(const char *key, const char *value) {
    printf("%s=%s\n", key, value != nullptr ? value : "");
    fflush(stdout);
}

void report_session(vrel_ds_session_t *s) {
    put("error", s->sess.error.code);
    put_text("message", s->sess.error.message);
}

int serve(const std::map<std::string, std::string> &) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(ls, 1) != 0 || getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
        return 2;
    put("port", ntohs(a.sin_port));
    int fd = accept(ls, nullptr, nullptr);
    close(ls);
    if (fd < 0)
        return 2;
    zv_feed_t feed;
    memset(&feed, 0, sizeof(feed));
    zv_feed_init_from_sockets(&feed, fd, fd);
    vrel_ds_session_t *s =
        vrel_ds_session_accept(&feed, nullptr, nullptr, 0, VREL_ACCEPT_NO_SSH_ENV);
    put("accepted", s != nullptr ? 1 : 0);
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

int open_client(const std::map<std::string, std::string> &args) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(atoi(args.at("port").c_str())));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        return 2;
    zv_feed_t feed;
    memset(&feed, 0, sizeof(feed));
    zv_feed_init_from_sockets(&feed, fd, fd);

    vrel_session_def_t *def = vrel_ds_session_def_create();
    def->direction = args.at("dir") == "send" ? VREL_DIR_SEND : VREL_DIR_RECV;
    def->dest = strdup(args.at("dst").c_str());
    def->remotehost = strdup("127.0.0.1");
    def->remoteuser = strdup("test");
    /* The data path starts at the address the control connection reached; its port is negotiated.
     */
    a.sin_port = 0;
    memcpy(&def->peer_addr, &a, sizeof(a));
    if (args.count("udp") != 0)
        def->udp_port = static_cast<uint16_t>(atoi(args.at("udp").c_str()));
    vrel_pathchunk_t *c = &def->chunks[def->chunk_index];
    c->paths = static_cast<char **>(calloc(2, sizeof(char *)));
    c->paths[0] = strdup(args.at("src").c_str());
    c->count = 1;
    c->state = VREL_PATHCHUNK_READY;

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
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (eq != nullptr)
            args[std::string(argv[i], eq - argv[i])] = eq + 1;
    }
    zv_log_init(ZV_LOGTYPE_FILE, "-");
    zv_dbg_set(args.count("dbg") != 0 ? atoi(args["dbg"].c_str()) : 1);
    if (zv_uac_initialize() < 0)
        return 2;
    std::string conf;
    {
        std::ifstream in(args["conf"]);
        conf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (conf_init(conf.c_str(), nullptr) != 0)
        return 2;
    static vrel_t engine;
    memset(&engine, 0, sizeof(engine));
    g_vrel = &engine;
    // The session services handle the sessions' events (a file's stop reaches its work loop
    // through them), as in the server program and the flat API.
    vrel_svc_init();
    int rc = args["role"] == "server" ? serve(args) : open_client(args);
    vrel_svc_fini();
    conf_fini();
    zv_uac_deinitialize();
    g_vrel = nullptr;
    zv_log_cleanup();
    return rc;
}

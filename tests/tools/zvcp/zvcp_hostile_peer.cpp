// The client end of a session against zvcp, as an application runs it: the data-session
// library over a TCP control connection to 127.0.0.1, UDP data. Arguments are "key=value":
//   conf=<file>     the client's configuration (its session time-out among others)
//   port=<n>        the control port to connect to (zvcp itself, or a relay before it)
//   udp=<n>         the data port the client asks the server to take
//   dir=send|recv   upload or download
//   src=<path>      a source path; src2=, src3= ... add more (a list of several sources)
//   dst=<path>      the destination path
//   links=<word>    the symbolic-link action the client asks for: follow (the default),
//                   create, skip or none
//   ctl=<fd>        added by the test harness; not used
// Output lines, "key=value": open (the open's result), error and message after it; run,
// state, file_bytes, close and final_error (the session's code after the close exchange) with
// final_message; each file's stop as the progress hooks hear it: "file_stop:<name>=<code>".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/ds_peer.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_mem.h"
#include "vrel_progress_hooks.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "zv_feed.h"

namespace {

const char kUuid[] = "5a0d2c3b-4a59-6877-8695-a4b3c2d1e0bb";

void file_stopped(vrel_session * /*session*/, vrel_xfer * /*xfer*/, const char *name, int code,
                  const char * /*text*/) {
    printf("file_stop:%s=%d\n", name != nullptr ? name : "", code);
    fflush(stdout);
}

vrel_progress_hooks_t g_hooks = {nullptr, file_stopped, nullptr, nullptr, nullptr, nullptr};

uint32_t link_bits(const std::string &word) {
    if (word == "create")
        return VREL_XOPT_SYMLINK_CREATE;
    if (word == "skip")
        return VREL_XOPT_SYMLINK_SKIP;
    if (word == "none")
        return 0;
    return VREL_XOPT_SYMLINK_FOLLOW;
}

int run_client(const zvtest::PeerArgs &args) {
    auto arg = [&](const char *k, const char *d) { return zvtest::peer_arg(args, k, d); };
    struct sockaddr_in a;
    zv_feed_t feed;
    int fd = zvtest::peer_open_control(args, &feed, &a);
    if (fd < 0)
        return 2;

    vrel_session_def_t *def = zvtest::peer_client_def(args, a);
    std::vector<std::string> sources = {arg("src", "")};
    for (int i = 2; args.count("src" + std::to_string(i)) != 0; i++)
        sources.push_back(args.at("src" + std::to_string(i)));
    vrel_pathchunk_t *c = &def->chunks[def->chunk_index];
    free(c->paths[0]);
    free(c->paths);
    c->paths = static_cast<char **>(calloc(sources.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < sources.size(); i++)
        c->paths[i] = strdup(sources[i].c_str());
    c->count = static_cast<uint32_t>(sources.size());
    def->xopt_flags = (def->xopt_flags & ~(VREL_XOPT_SYMLINK_CREATE | VREL_XOPT_SYMLINK_FOLLOW |
                                           VREL_XOPT_SYMLINK_SKIP)) |
                      link_bits(arg("links", "follow"));
    zvtest::peer_fixed_rate(def, 100000000);

    vrel_ds_session_t *s = vrel_ds_session_init(def, kUuid, 0, nullptr, nullptr);
    zvtest::peer_put("initialised", s != nullptr ? 1 : 0);
    if (s == nullptr)
        return 0;
    zvtest::peer_put("open", vrel_ds_session_open(s, &feed));
    zvtest::peer_put("error", s->sess.error.code);
    zvtest::peer_put_text("message", s->sess.error.message);
    __atomic_store_n(&s->sess.hooks, &g_hooks, __ATOMIC_RELEASE);
    zvtest::peer_put("run", vrel_ds_session_run(s));
    zvtest::peer_put("state", vrel_session_state_get(&s->sess));
    zvtest::peer_put("file_bytes", static_cast<long long>(s->sess.stats.file_bytes));
    zvtest::peer_close_session(s);
    vrel_mem_free(s);
    vrel_session_def_cleanup(def);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    return zvtest::peer_main(argc, argv, 0, run_client);
}

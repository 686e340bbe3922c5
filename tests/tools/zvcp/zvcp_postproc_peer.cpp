// The client end of a session with zvcp that asks for the sources to be removed or archived
// after sending: the real data-session client over a loopback TCP control connection, in a
// process of its own. Arguments are "key=value":
//   conf=<file>      configuration file read at start
//   port=<n>         the control port the test listens on (zvcp serves the accepted connection)
//   udp=<n>          the data port the client asks the server to take
//   dir=send|recv    the client's direction
//   src=<path>       the sources (src2=, src3= ... more of them)
//   dst=<path>       the destination path
//   rate=<bit/s>     the client's target rate (fixed policy)
//   xopt=<bits>      option bits added to the definition's (0x10000 remove, 0x20000 remove the
//                    folders left empty, 0x1000000 archive)
//   archive=<path>   the archive folder
//   rmtop=1          the top source folders go too when they end up empty
//   delete_before=1, delete_after=1   the definition's delete requests
//   sessions=<n>, index=<i>, threshold=<bytes>   this session is number i of n sessions of a
//                    multi-session transfer, which split a file of at least that size
//   csum=<byte>      the checksum override byte (0x80 | mode; split sessions carry none)
//   range=<first>:<last>   only that byte range of each file
//   persistent=1     the session takes paths while it runs, and starts without any (src=
//                    is not sent)
//   mgmt=<port>      the management channel connects to 127.0.0.1 at that port first
//   deadline=<s>     the process ends by SIGALRM after that many seconds
// Output lines "key=value": open, error, message (the open's outcome), run, close, final_error,
// final_message; each file's stop, "file_stop:<name>=<code>|<text>".
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "support/ds_peer.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_mem.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_srclist.h"
#include "zv_feed.h"
#include "zvmgmt.h"

namespace {

const char kUuid[] = "7c2f4e5d-6b7c-8a99-bacb-dcedfe0f1a2b";

int client(const zvtest::PeerArgs &args) {
    auto arg = [&](const char *k, const char *d) { return zvtest::peer_arg(args, k, d); };
    const std::string mgmt = arg("mgmt", "");
    if (!mgmt.empty()) {
        zv_mgmt_init(&mgmt_context);
        if (zv_mgmt_connect(&mgmt_context, nullptr, static_cast<uint16_t>(atoi(mgmt.c_str())), 0,
                            0) < 0) {
            zvtest::peer_put("mgmt", -1);
            return 0;
        }
    }
    struct sockaddr_in a;
    zv_feed_t feed;
    int fd = zvtest::peer_open_control(args, &feed, &a);
    if (fd < 0)
        return 2;
    vrel_session_def_t *def = zvtest::peer_client_def(args, a);
    zvtest::peer_fixed_rate(def, strtoull(arg("rate", "100000000").c_str(), nullptr, 10));
    def->xopt_flags |= static_cast<uint32_t>(strtoul(arg("xopt", "0").c_str(), nullptr, 0));
    if (!arg("archive", "").empty())
        def->archive_dir = strdup(arg("archive", "").c_str());
    def->remove_empty_src_dir = arg("rmtop", "0") == "1" ? 1 : 0;
    def->delete_before = arg("delete_before", "0") == "1" ? 1 : 0;
    def->delete_after = arg("delete_after", "0") == "1" ? 1 : 0;
    def->keepalive = arg("persistent", "0") == "1" ? 1 : 0;
    if (args.count("sessions") != 0) {
        def->cluster_num_nodes = static_cast<uint32_t>(atoi(arg("sessions", "1").c_str()));
        def->cluster_node_id = static_cast<uint32_t>(atoi(arg("index", "0").c_str()));
        def->ms_threshold = strtoll(arg("threshold", "-1").c_str(), nullptr, 10);
    }
    if (args.count("csum") != 0)
        def->csum_override = static_cast<uint8_t>(strtoul(arg("csum", "0").c_str(), nullptr, 0));
    if (args.count("range") != 0) {
        const std::string range = arg("range", "");
        def->range_set = 1;
        def->range_first = strtoull(range.c_str(), nullptr, 10);
        def->range_last = strtoull(range.substr(range.find(':') + 1).c_str(), nullptr, 10);
    }
    if (def->keepalive)
        vrel_pathchunk_clear(&def->chunks[def->chunk_index]);

    vrel_ds_session_t *s = vrel_ds_session_init(def, kUuid, 0, nullptr, nullptr);
    if (s == nullptr) {
        zvtest::peer_put("initialised", 0);
        return 0;
    }
    int rc = vrel_ds_session_open(s, &feed);
    zvtest::peer_put("open", rc);
    zvtest::peer_put("error", s->sess.error.code);
    zvtest::peer_put_text("message", s->sess.error.message);
    if (rc == 0) {
        __atomic_store_n(&s->sess.hooks, zvtest::peer_stop_hooks(), __ATOMIC_RELEASE);
        zvtest::peer_put("run", vrel_ds_session_run(s));
    }
    zvtest::peer_close_session(s);
    vrel_mem_free(s);
    vrel_session_def_cleanup(def);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    return zvtest::peer_main(argc, argv, 0, client);
}

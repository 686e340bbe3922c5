// The client end of a session with the server program zvcp: the real data-session client over a
// loopback TCP control connection, in a process of its own. Arguments are "key=value":
//   conf=<file>      configuration file read at start
//   port=<n>         the control port the test listens on (zvcp serves the accepted connection)
//   udp=<n>          the data port the client asks the server to take
//   dir=send|recv    the client's direction
//   src=<path>       the source path, or
//   list=<file>      a file list, sent in chunks (the first in the request, the rest in AddPath)
//   dst=<path>       the destination path
//   rate=<bit/s>     the client's target rate (fixed policy)
//   xopt=<bits>      option bits added to the definition's (0x1000000: move each sent source
//                    into the archive folder)
//   archive=<path>   the archive folder
//   token=<text>     the client's own transfer token (the definition's local token)
//   inject=1         once the session is open, one more AddPath written as raw bytes, the last
//                    chunk: a path of the list's first line and what an AddPath must never
//                    carry (a new target rate and cap, policy, UUID and token)
//   change=<what>    once the session moved |change_after| bytes (sent or received), the
//   change_after=<n> client changes the file |file| (zvtest::peer_change_file: "rewrite",
//   file=<path>      "trim" by |trim| bytes, "grow"), as the server's source or its own
//   trim=<n>
//   ctl=<fd>         added by the test harness; not used
// Output lines "key=value": open, error, message (the open's outcome), run, state, close,
// final_error, final_message; change_rc and changed (the bytes moved at the change); each file's
// stop, "file_stop:<name>=<code>|<text>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/ds_peer.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_mem.h"
#include "vrel_opt_sess.h"
#include "vrel_pdu.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_srclist.h"
#include "vrel_tlv.h"
#include "zv_feed.h"

namespace {

const char kUuid[] = "6b1e3d4c-5a6b-7988-a9ba-cbdcedfe0f1a";

constexpr auto *put = &zvtest::peer_put;
constexpr auto *put_text = &zvtest::peer_put_text;

void be(std::vector<uint8_t> &v, uint64_t x, int width) {
    for (int i = width - 1; i >= 0; i--)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void entry(std::vector<uint8_t> &out, uint16_t type, const std::vector<uint8_t> &value) {
    uint8_t room[4 + 2048];
    uint8_t overflow = 0;
    uint8_t *end = tlv_append(room, sizeof(room), type, static_cast<uint32_t>(value.size()),
                              value.data(), &overflow);
    out.insert(out.end(), room, end);
}

std::vector<uint8_t> text(const std::string &t) {
    return std::vector<uint8_t>(t.c_str(), t.c_str() + t.size() + 1);
}

// An AddPath PDU with one path and what only the open exchange decides.
std::vector<uint8_t> hostile_addpath(const std::string &path) {
    std::vector<uint8_t> body;
    std::vector<uint8_t> v;
    be(v, 10000000000ull, 8);
    entry(body, VREL_SESS_TARGET_RATE, v);
    entry(body, VREL_SESS_CAP_TARGET, v);
    entry(body, VREL_SESS_RATE_POLICY, {0});
    entry(body, VREL_SESS_UUID, text("99999999-8888-7777-6666-555555555555"));
    entry(body, VREL_SESS_TOKEN, text("forged"));
    entry(body, VREL_SESS_SOURCE, text(path));
    entry(body, VREL_SESS_LIST_END, {1});
    std::vector<uint8_t> pdu(VREL_PDU_HDR_LEN);
    vrel_pdu_hdr_put(pdu.data(), VREL_PDU_ADD_PATH, 0,
                     static_cast<uint16_t>(VREL_PDU_HDR_LEN + body.size()));
    pdu.insert(pdu.end(), body.begin(), body.end());
    return pdu;
}

bool write_all(int fd, const std::vector<uint8_t> &b) {
    size_t done = 0;
    for (int tries = 0; done < b.size() && tries < 1000; tries++) {
        ssize_t n = write(fd, b.data() + done, b.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            usleep(1000);
    }
    return done == b.size();
}

int client(const zvtest::PeerArgs &args) {
    auto arg = [&](const char *k, const char *d) { return zvtest::peer_arg(args, k, d); };
    struct sockaddr_in a;
    zv_feed_t feed;
    int fd = zvtest::peer_open_control(args, &feed, &a);
    if (fd < 0)
        return 2;

    const std::string list = arg("list", "");
    zvtest::PeerArgs def_args = args;
    if (!list.empty())
        def_args["src"] = "-"; /* a placeholder until the list is read */
    vrel_session_def_t *def = zvtest::peer_client_def(def_args, a);
    zvtest::peer_fixed_rate(def, strtoull(arg("rate", "100000000").c_str(), nullptr, 10));
    def->xopt_flags |= static_cast<uint32_t>(strtoul(arg("xopt", "0").c_str(), nullptr, 0));
    if (!arg("archive", "").empty())
        def->archive_dir = strdup(arg("archive", "").c_str());
    if (!arg("token", "").empty())
        def->local_token = strdup(arg("token", "").c_str());

    vrel_ds_session_t *s = vrel_ds_session_init(def, kUuid, 0, nullptr, nullptr);
    if (s == nullptr) {
        put("initialised", 0);
        return 0;
    }
    std::string first;
    if (!list.empty()) {
        std::ifstream in(list);
        std::getline(in, first);
        vrel_session_def_t *sd = s->sess.def;
        vrel_pathchunk_clear(&sd->chunks[sd->chunk_index]);
        sd->srclist_stream = fopen(list.c_str(), "r");
        put("sourcelist", zv_build_client_sourcelist(&s->sess, nullptr, 0, 0));
        put("list_end", sd->list_end);
    }
    int rc = vrel_ds_session_open(s, &feed);
    put("open", rc);
    put("error", s->sess.error.code);
    put_text("message", s->sess.error.message);
    if (rc == 0 && arg("inject", "0") == "1")
        put("injected", write_all(fd, hostile_addpath(first)) ? 1 : 0);
    if (rc == 0) {
        // Installed as an application does: the session's events may already be under way.
        __atomic_store_n(&s->sess.hooks, zvtest::peer_stop_hooks(), __ATOMIC_RELEASE);
        zvtest::PeerChanger changer(args, s);
        put("run", vrel_ds_session_run(s));
        put("state", vrel_session_state_get(&s->sess));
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

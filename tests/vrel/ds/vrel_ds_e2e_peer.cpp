// One end of a file transfer between two processes: TCP control on loopback, UDP data, the
// whole stack (session services, data sessions, data threads). Arguments are "key=value":
//   role=server|client  the accepting end (listens on 127.0.0.1, port 0) or the opening end
//   conf=<file>         configuration file read at start
//   dir=send|recv       the client's direction
//   port=<n>            the server's control port (client)
//   udp=<n>             the data port the client asks the server to take
//   src=<path>          the source path (client's definition)
//   dst=<path>          the destination path (client's definition)
//   cipher=0..3         transit encryption of the client's definition
//   rate=<bit/s>        the client's target rate (fixed policy unless "adaptive")
//   adaptive=1          the client's session adapts its rate (fair policy) up to that target
//   storage=<dir>       the server writes a URI destination through a storage instance of its own
//                       over <dir> (local files, one writer, set up by the configuration's
//                       storage settings), as an accepting application's protocol handler does
//   loss=<percent>      this end drops that share of arriving data datagrams (a receiver)
//   validate=1          the server switches file validation on (the configuration's URL)
//   modules=1           the server opens a storage URI docroot through the module manager,
//                       as a server program that offers storage roots does
//   abort_after=<bytes> the client stops its session once this many bytes moved
//   cancel=<text>       the client, receiving, cancels the files whose name holds <text>
//   cancel_after=<bytes> once this many bytes moved (as a management request does)
//   give_up=<seconds>   the client stops a session still running after this long ("gave_up=1"):
//                       a generous bound that turns a session that never ends into a failure
//                       (not together with abort_after)
//   persistent=<file>   the client's session is persistent: it names no source at open and
//                       adds the paths of <file> (one per line) once it runs, then ends the list;
//                       a line "wait=<path>" holds the next one back until <path> exists (30 s
//                       at most), so that the test can act between two items
//   cover=<file>        the client's session carries an upload token (chunked, one file per
//                       chunk) that covers the destination paths of <file> (one per line)
//   token=<text>        the client's session carries this transfer token
//   tags=<json>         the client's session carries these tags
//   list=<file>         the client reads its sources from <file> (one per line), sent in chunks
//                       (a chunked token's own: the first in the request, the rest in AddPath)
//   dbroot=<dir>        the server finds the node database's password below this product root
//   csum=<n>            the client's checksum override byte (0x80 | mode); absent: the default
//   sessions=<n>        the client's session is one of <n> that move the same files together
//   index=<i>           and it is the <i>-th of them (0-based)
//   threshold=<bytes>   a file of at least this size is split among those sessions
//   range=<first>:<end> the client moves only the bytes from offset <first> up to <end>
//   filepass=<text>     the client's at-rest pass phrase, with at_rest=encrypt (an upload the
//                       server keeps encrypted) or at_rest=decrypt (a download decrypted as it
//                       arrives)
//   hold_start=1        the client, sending, holds its event thread in the first file's start
//                       hook, as an application's slow callback would: until the receiver's word
//                       on that file came ("notified=1"), then until its work loop made 1000
//                       more passes or 2 s passed ("held_passes=<n>": the loop's passes during
//                       that second wait, while the file's transmission end waits behind the
//                       held thread)
//   deadline=<s>        the process ends (SIGALRM) after that many seconds
//   ctl=<fd>            added by the test harness; not used
// Output lines: "port=<n>" (server, first), then what happened, "key=value" (the session's
// "block_size" among them); each file's stop as the progress hooks hear it:
// "file_stop:<name>=<code>|<text>".
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pvcl.h"
#include "pvcl_direct.h"
#include "pvclntl.h"
#include "support/ds_peer.h"
#include "uac_cache.h"
#include "vrel_conf.h"
#include "vrel_ds_pvcl.h"
#include "vrel_drx.h"
#include "vrel_ds_item.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_srcarg.h"
#include "vrel_mem.h"
#include "vrel_progress_hooks.h"
#include "vrel_rateparams.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_srclist.h"
#include "vrel_svc.h"
#include "vrel_token.h"
#include "vrel_validator.h"
#include "zv_db_server.h"
#include "zv_feed.h"
#include "zv_log.h"

namespace {

const char kUuid[] = "5a0d2c3b-4a59-6877-8695-a4b3c2d1e0aa";

constexpr auto *put = &zvtest::peer_put;
constexpr auto *put_text = &zvtest::peer_put_text;

// Drops every |every|-th data datagram on its first arrival, a steady share of losses that
// retransmissions must make good; retransmissions pass.
std::atomic<uint64_t> g_seen{0}, g_dropped{0};
uint64_t g_every = 0;
int g_validator = -1; // vrel_validator_init's result; -1 when validation stays off
pvcl_mgr_t g_modules;
int g_modules_rc = -1; // vrel_ds_modules_init's result; -1 without modules=1
bool g_modules_ready = false;

// A storage root's instance from the module manager, under the user's options as the server
// holds them (its at-rest pass phrase among them) and with the session as its token (the
// sender's open completions find their session through it); the session disposes of it at
// close.
int open_module_storage(void *ctx, vrel_ds_session_t *s, const char *docroot, pvcl_t **storage) {
    pvcl_mgr_params_t params = {};
    params.token = s;
    params.user_options = conf_uos_acquire();
    int rc = vrel_ds_modules_lookup(static_cast<pvcl_mgr_t *>(ctx), &params, nullptr,
                                    params.user_options, docroot, storage);
    conf_uos_release(params.user_options);
    return rc;
}

int drop_some(uint64_t /*block*/, int rex, void * /*ctx*/) {
    if (rex != 0 || g_every == 0)
        return 0;
    if (g_seen.fetch_add(1) % g_every != g_every - 1)
        return 0;
    g_dropped.fetch_add(1);
    return 1;
}

// hold_start=1 (see the top): the client's session, and whether its first start was held.
vrel_ds_session_t *g_hold = nullptr;
std::atomic<bool> g_held{false};

uint32_t loop_passes(vrel_ds_session_t *s) {
    return __atomic_load_n(&s->source_rec.counters.passes, __ATOMIC_RELAXED);
}

void hold_first_start(vrel_session * /*session*/, vrel_xfer *x) {
    if (g_hold == nullptr || g_held.exchange(true))
        return;
    auto notified = [x] {
        return (__atomic_load_n(&x->flags, __ATOMIC_ACQUIRE) & VREL_XFER_F_NOTIFIED) != 0;
    };
    for (int ms = 0; ms < 60000 && !notified(); ms++)
        usleep(1000);
    put("notified", notified() ? 1 : 0);
    const uint32_t before = loop_passes(g_hold);
    for (int ms = 0; ms < 2000 && loop_passes(g_hold) - before < 1000; ms++)
        usleep(1000);
    put("held_passes", loop_passes(g_hold) - before);
}

void report(const char *what, vrel_ds_session_t *s, int rc) {
    put(what, rc);
    put("error", s->sess.error.code);
    put_text("message", s->sess.error.message);
}

int finish(vrel_ds_session_t *s) {
    // Installed as an application does: the session's events may already be under way.
    static vrel_progress_hooks_t holding = {
        hold_first_start, zvtest::peer_file_stopped, nullptr, nullptr, nullptr, nullptr};
    __atomic_store_n(&s->sess.hooks, s == g_hold ? &holding : zvtest::peer_stop_hooks(),
                     __ATOMIC_RELEASE);
    report("run", s, vrel_ds_session_run(s));
    put("state", vrel_session_state_get(&s->sess));
    put("file_bytes", static_cast<long long>(s->sess.stats.file_bytes));
    put("block_size", s->sess.block_size);
    put("close", vrel_ds_session_close(s, 0, 0, nullptr));
    put("final_error", s->sess.error.code);
    put("dropped", static_cast<long long>(g_dropped.load()));
    return 0;
}

int serve(const zvtest::PeerArgs &args) {
    zv_feed_t feed;
    vrel_ds_session_t *s;
    const std::string storage = zvtest::peer_arg(args, "storage", "");
    int fd = !storage.empty() ? zvtest::peer_serve_session(&feed, &s, zvtest::peer_direct_storage,
                                                           const_cast<std::string *>(&storage))
             : g_modules_ready
                 ? zvtest::peer_serve_session(&feed, &s, open_module_storage, &g_modules)
                 : zvtest::peer_serve_session(&feed, &s);
    put("validator", g_validator);
    put("modules", g_modules_rc);
    if (fd < 0)
        return 2;
    if (s == nullptr) {
        close(fd);
        return 0;
    }
    finish(s);
    vrel_mem_free(s);
    close(fd);
    return 0;
}

// The lines of |path|.
std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// An upload token of the configuration's key for the served account that covers each of |paths| in
// a chunk of its own (heap text; NULL on failure, reported).
char *upload_token(const std::vector<std::string> &paths) {
    std::vector<const char *> set;
    size_t longest = 0;
    for (const std::string &p : paths) {
        set.push_back(p.c_str());
        longest = std::max(longest, p.size());
    }
    // A chunk's budget takes one path and not two.
    const size_t budgets[] = {longest + 5, 0};
    char *token = nullptr;
    char reason[VREL_TOKEN_REASON_SIZE] = "";
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    int rc = vrel_build_token(set.data(), static_cast<uint32_t>(set.size()), "/",
                              VREL_TOKEN_F_PAIRS | VREL_TOKEN_F_ALL, budgets, nullptr, uos, &token,
                              zvtest::peer_account().c_str(), reason);
    conf_uos_release(uos);
    put("token", rc);
    if (rc != 0)
        put_text("token_reason", reason);
    return token;
}

// Adds |paths| to the running persistent session |s| as an application would, then ends its
// list; the loop takes arguments once it has set up.
void add_paths(vrel_ds_session_t *s, const std::vector<std::string> &paths,
               const std::atomic<bool> &over) {
    int added = 0;
    for (const std::string &p : paths) {
        if (p.compare(0, 5, "wait=") == 0) {
            for (int i = 0; i < 30000 && !over.load() && access(p.c_str() + 5, F_OK) != 0; i++)
                usleep(1000);
            continue;
        }
        vrel_ds_arg_t *arg = vrel_ds_arg_create(p.c_str(), nullptr, 0);
        int rc = EINVAL;
        for (int i = 0;
             i < 30000 && arg != nullptr && !over.load() && (rc = source_add_arg(s, arg)) != 0; i++)
            usleep(1000);
        if (rc != 0) {
            free(arg);
            break;
        }
        added++;
    }
    put("added", added);
    put("end_arg", source_end_arg(s));
}

int open_client(const zvtest::PeerArgs &args) {
    auto arg = [&](const char *k, const char *d) { return zvtest::peer_arg(args, k, d); };
    struct sockaddr_in a;
    zv_feed_t feed;
    int fd = zvtest::peer_open_control(args, &feed, &a);
    if (fd < 0)
        return 2;

    vrel_session_def_t *def = zvtest::peer_client_def(args, a);
    std::vector<std::string> later;
    if (args.count("persistent") != 0) {
        later = lines_of(args.at("persistent"));
        def->keepalive = 1;
        vrel_pathchunk_clear(&def->chunks[def->chunk_index]);
    }
    if (args.count("cover") != 0)
        def->token = upload_token(lines_of(args.at("cover")));
    else if (args.count("token") != 0)
        def->token = strdup(args.at("token").c_str());
    if (args.count("tags") != 0)
        def->metatags = strdup(args.at("tags").c_str());
    def->cipher = static_cast<uint8_t>(atoi(arg("cipher", "0").c_str()));
    zvtest::peer_fixed_rate(def, strtoull(arg("rate", "200000000").c_str(), nullptr, 10));
    if (arg("adaptive", "0") == "1") {
        def->rates.policy = VREL_POLICY_ADAPTIVE;
        def->rates.priority = VREL_PRIORITY_NORMAL;
    }
    if (args.count("csum") != 0)
        def->csum_override = static_cast<uint8_t>(strtoul(arg("csum", "0").c_str(), nullptr, 0));
    if (args.count("sessions") != 0) {
        def->cluster_num_nodes = static_cast<uint32_t>(atoi(arg("sessions", "1").c_str()));
        def->cluster_node_id = static_cast<uint32_t>(atoi(arg("index", "0").c_str()));
        def->ms_threshold = strtoll(arg("threshold", "-1").c_str(), nullptr, 10);
    }
    if (args.count("range") != 0) {
        const std::string range = args.at("range");
        def->range_set = 1;
        def->range_first = strtoull(range.c_str(), nullptr, 10);
        def->range_last = strtoull(range.substr(range.find(':') + 1).c_str(), nullptr, 10);
    }
    if (args.count("filepass") != 0) {
        vrel_sessdef_set_passphrase(def, args.at("filepass").c_str());
        // As an application's session parameters set them.
        const bool encrypt = arg("at_rest", "") == "encrypt";
        def->files_encrypt = encrypt ? 1 : 0;
        def->files_decrypt = encrypt ? 0 : 1;
        def->xopt_flags |= encrypt ? VREL_XOPT_ENCRYPT : VREL_XOPT_DECRYPT;
    }

    vrel_ds_session_t *s = vrel_ds_session_init(def, kUuid, 0, nullptr, nullptr);
    put("initialised", s != nullptr ? 1 : 0);
    if (s == nullptr)
        return 0;
    if (args.count("list") != 0) {
        vrel_session_def_t *sd = s->sess.def;
        vrel_pathchunk_clear(&sd->chunks[sd->chunk_index]);
        sd->srclist_stream = fopen(args.at("list").c_str(), "r");
        put("sourcelist", zv_build_client_sourcelist(&s->sess, nullptr, 0, 0));
    }
    report("open", s, vrel_ds_session_open(s, &feed));
    if (arg("hold_start", "0") == "1")
        g_hold = s;

    // The stop an application gives from another thread once the transfer is under way.
    std::atomic<bool> over{false};
    std::thread stopper;
    const uint64_t abort_after = strtoull(arg("abort_after", "0").c_str(), nullptr, 10);
    const long give_up_ms = atol(arg("give_up", "0").c_str()) * 1000;
    if (give_up_ms > 0) {
        stopper = std::thread([&] {
            for (long ms = 0; ms < give_up_ms; ms++) {
                if (over.load())
                    return;
                usleep(1000);
            }
            put("gave_up", 1);
            put("stop", vrel_session_shutdown(&s->sess, VREL_ABORT_APP, nullptr));
        });
    } else if (abort_after != 0) {
        stopper = std::thread([&] {
            for (int i = 0; i < 60000 && !over.load(); i++) {
                vrel_session_stats_t st;
                vrel_session_get_stats(&s->sess, &st);
                if (st.xfer_bytes >= abort_after) {
                    put("stopped_at", static_cast<long long>(st.xfer_bytes));
                    put("stop", vrel_session_shutdown(&s->sess, VREL_ABORT_APP, nullptr));
                    return;
                }
                usleep(1000);
            }
        });
    }
    // A cancel by name once the transfer is under way, as the management channel gives it.
    std::thread canceller;
    const std::string cancel = arg("cancel", "");
    if (!cancel.empty()) {
        const uint64_t after = strtoull(arg("cancel_after", "0").c_str(), nullptr, 10);
        canceller = std::thread([&, cancel, after] {
            for (int i = 0; i < 60000 && !over.load(); i++) {
                vrel_session_stats_t st;
                vrel_session_get_stats(&s->sess, &st);
                if (st.xfer_bytes >= after) {
                    put("cancelled_at", static_cast<long long>(st.xfer_bytes));
                    put("cancel", sink_stop_arg(s, cancel.c_str()));
                    return;
                }
                usleep(1000);
            }
        });
    }
    std::thread adder;
    if (!later.empty())
        adder = std::thread([&] { add_paths(s, later, over); });
    finish(s);
    over.store(true);
    if (stopper.joinable())
        stopper.join();
    if (canceller.joinable())
        canceller.join();
    if (adder.joinable())
        adder.join();
    vrel_mem_free(s);
    free(def->token);
    def->token = nullptr;
    vrel_session_def_cleanup(def);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    return zvtest::peer_main(argc, argv, 0, [](const zvtest::PeerArgs &args) {
        // The node database: its server options, as a server program loads them, and its
        // password below the product root.
        const bool node_db = args.count("dbroot") != 0;
        if (node_db &&
            (zv_db_set_platf_root("redis", args.at("dbroot").c_str()) != 0 ||
             zv_load_conf_file(zvtest::peer_arg(args, "conf", "").c_str(), nullptr) != 0))
            return 2;
        const bool validate = args.count("validate") != 0;
        if (validate)
            g_validator = vrel_validator_init(2);
        if (args.count("modules") != 0) {
            // The manager looks for provider modules beside the program.
            char self[4096] = "";
            const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
            self[n > 0 ? n : 0] = '\0';
            g_modules_rc = vrel_ds_modules_init(&g_modules, self, nullptr);
            g_modules_ready = g_modules_rc == 0;
        }
        const int loss = atoi(zvtest::peer_arg(args, "loss", "0").c_str());
        if (loss > 0) {
            g_every = static_cast<uint64_t>(100 / loss);
            vrel_drx_set_drop_filter(drop_some, nullptr);
        }
        int rc = zvtest::peer_arg(args, "role", "") == "server" ? serve(args) : open_client(args);
        vrel_drx_set_drop_filter(nullptr, nullptr);
        if (validate)
            vrel_validator_fini();
        if (g_modules_ready)
            vrel_ds_modules_fini(&g_modules);
        if (node_db)
            zv_release_conf_objects();
        return rc;
    });
}

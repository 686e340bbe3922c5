// The client end of a session against zvcp, as an application runs it: the data-session
// library over a TCP control connection to 127.0.0.1, UDP data. Arguments are "key=value":
//   conf=<file>     the client's configuration (its session time-out among others)
//   port=<n>        the control port to connect to (zvcp itself, or a relay before it)
//   udp=<n>         the data port the client asks the server to take
//   dir=send|recv   upload or download
//   src=<path>      a source path; src2=, src3= ... add more (a list of several sources)
//   list=<file>     instead: a file list, sent in chunks (the first in the request); the output
//                   then says "list_end" (1 when the whole list fit the request)
//   dst=<path>      the destination path
//   links=<word>    the symbolic-link action the client asks for: follow (the default),
//                   create, skip or none
//   supplant=1      a regular file from the server replaces a link to one (receiving)
//   xattrs=1        the files' "user." attributes travel, kept in side files by the client
//   storage=<dir>   the client writes through a storage instance of its own: a local-file
//                   instance over <dir>, installed by its protocol handler as an application
//                   does (with a destination "file:///..." below <dir>); prints "storage"
//   decrypt=<pass>  a downloading client decrypts files stored encrypted at rest with the pass
//                   phrase <pass>
//   discard=1       the receiving client discards what it receives (counts it, writes nothing)
//   keep=<n>        create-policy bits besides the folder's (0x1 times, 0x20 owner, 0x40 group)
//   times=<n>       the time policy (0x1 modification time, 0x2 access time)
//   forge=<what>    an uploading client that forges what it sends, reading every block as
//                   the data-session layer gives it and changing it on the way out:
//                     record0     the file's checksum record is sent zeroed (of no kind)
//                                 and the first byte of session block 1 changed;
//                     csum-empty  the checksum block's first copy goes out with a length
//                                 of 0 and the first byte of session block 1 is changed;
//                     last0:<n>   session block <n>'s first copy goes out flagged as the
//                                 session's last block, with a length of 0
//   persistent=1    the session is persistent: it names no source at the open and adds the
//                   sources once it runs, as an application does; the list stays open (the
//                   application goes on adding), so the session ends only by a failure, the
//                   peer, or the test
//   resume=<n>      the resume policy (0 none, the default)
//   overwrite=<n>   the overwrite policy (the definition's own when absent)
//   rate=<bit/s>    the session's fixed rate (100 Mbit/s when absent)
//   user=<name>     the login user (the account zvcp serves when absent)
//   token=<text>    the transfer token the client presents
//   change=<what>, change_after=<n>, file=<path>, trim=<n>
//                   once the session moved n bytes, the file changes (zvtest::PeerChanger):
//                   the server's source on a download, the client's own on an upload
//   user=<text>     the login user the client names (the definition's own when absent)
//   cookie=<text>   the session's cookie
//   ctl=<fd>        added by the test harness; not used
// Output lines, "key=value": open (the open's result), xopt (the option word then), error and
// message after it; run,
// state, file_bytes, close and final_error (the session's code after the close exchange) with
// final_message; each file's stop as the progress hooks hear it: "file_stop:<name>=<code>" and
// "file_text:<name>=<text>"; at the end maxrss_kb, the process's peak resident size.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ds_peer.h"
#include "vrel_blockio.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_srcarg.h"
#include "vrel_mem.h"
#include "vrel_progress_hooks.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_srclist.h"
#include "vrel_xfer.h"
#include "zv_errors.h"
#include "zv_feed.h"

namespace {

const char kUuid[] = "5a0d2c3b-4a59-6877-8695-a4b3c2d1e0bb";

void file_stopped(vrel_session * /*session*/, vrel_xfer * /*xfer*/, const char *name, int code,
                  const char *text) {
    printf("file_stop:%s=%d\nfile_text:%s=%s\n", name != nullptr ? name : "", code,
           name != nullptr ? name : "", text != nullptr ? text : "");
    fflush(stdout);
}

vrel_progress_hooks_t g_hooks = {nullptr, file_stopped, nullptr, nullptr, nullptr, nullptr};

// ---- The forger: a wrapper round the layer's block reads (the transmitter's thread only) ----

struct Forger {
    std::string what;   // record0, csum-empty or last0
    uint64_t last0 = 0; // last0: the session block sent flagged as the last
    int (*read)(vrel_ds_blockio_ops_t *, int, vrel_blockio_buf_t *, uint64_t, int *) = nullptr;
    int (*give_back)(vrel_ds_blockio_ops_t *, int, int, void *, uint64_t) = nullptr;
    std::map<uint64_t, std::vector<uint8_t>> copies; // forged bytes, kept for the session
    std::set<uint64_t> forged_once;                  // blocks whose first copy went out forged
    bool restore_last = false;                       // the session's last block to put back
    uint64_t saved_last = 0;
};
Forger g_forger;

// |out| now points at a copy of its bytes that the forger may change.
uint8_t *own_copy(uint64_t block, vrel_blockio_buf_t *out, size_t room) {
    std::vector<uint8_t> &c = g_forger.copies[block];
    c.assign(room, 0);
    if (out->data != nullptr)
        memcpy(c.data(), out->data, static_cast<size_t>(out->len));
    out->data = c.data();
    return c.data();
}

int forged_read(vrel_ds_blockio_ops_t *ops, int rex, vrel_blockio_buf_t *out, uint64_t block,
                int *err) {
    int rc = g_forger.read(ops, rex, out, block, err);
    if (rc != 0 && (err == nullptr || *err != EEND))
        return rc;
    vrel_session_t *s = ops->session;
    const size_t room = s->block_size;
    const bool record = s->csum_mode != 0 && out->len == VREL_XFER_CSUM_SIZE;
    const bool first = rex == 0 && g_forger.forged_once.insert(block).second;
    if (g_forger.what == "record0" || g_forger.what == "csum-empty") {
        if (block == 1 && out->len > 0)
            own_copy(block, out, room)[0] ^= 0x5A;
        if (record && g_forger.what == "record0")
            memset(own_copy(block, out, room), 0, room);
        if (record && g_forger.what == "csum-empty" && first)
            out->len = 0;
    } else if (g_forger.what == "last0" && block == g_forger.last0 && first) {
        // Flagged as the session's last block (the datagram's builder reads the session's
        // mark), put back when the block's buffer returns.
        g_forger.saved_last = s->last_block;
        g_forger.restore_last = true;
        s->last_block = block;
        out->len = 0;
    }
    return rc;
}

int forged_return(vrel_ds_blockio_ops_t *ops, int rex, int sent, void *ignored, uint64_t block) {
    if (g_forger.restore_last && block == g_forger.last0) {
        ops->session->last_block = g_forger.saved_last;
        g_forger.restore_last = false;
    }
    return g_forger.give_back(ops, rex, sent, ignored, block);
}

void install_forger(vrel_session_t *s, const std::string &what) {
    if (what.empty())
        return;
    g_forger.what = what;
    if (what.rfind("last0:", 0) == 0) {
        g_forger.what = "last0";
        g_forger.last0 = strtoull(what.c_str() + 6, nullptr, 10);
    }
    g_forger.read = s->blockio.tx_read;
    g_forger.give_back = s->blockio.tx_return;
    s->blockio.tx_read = forged_read;
    s->blockio.tx_return = forged_return;
}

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

    const std::string list = arg("list", "");
    zvtest::PeerArgs def_args = args;
    if (!list.empty())
        def_args["src"] = "-"; /* a placeholder until the list is read */
    vrel_session_def_t *def = zvtest::peer_client_def(def_args, a);
    def->xopt_flags = (def->xopt_flags & ~(VREL_XOPT_SYMLINK_CREATE | VREL_XOPT_SYMLINK_FOLLOW |
                                           VREL_XOPT_SYMLINK_SKIP)) |
                      link_bits(arg("links", "follow"));
    if (arg("supplant", "0") == "1")
        def->xopt_flags |= VREL_XOPT_FILE_SUPPLANT;
    if (arg("xattrs", "0") == "1")
        def->xopt_flags |= VREL_XOPT_XATTR_SET | VREL_XOPT_XATTR_LOCAL_META;
    if (arg("discard", "0") == "1")
        def->xopt_flags |= VREL_XOPT_DISCARD;
    const std::string pass = arg("decrypt", "");
    if (!pass.empty()) {
        def->files_decrypt = 1;
        def->xopt_flags |= VREL_XOPT_DECRYPT;
        if (vrel_sessdef_set_passphrase(def, pass.c_str()) != 0)
            return 2;
    }
    zvtest::peer_fixed_rate(def, strtoull(arg("rate", "100000000").c_str(), nullptr, 10));
    if (args.count("token") != 0)
        def->token = strdup(arg("token", "").c_str());
    if (args.count("cookie") != 0) {
        free(def->cookie);
        def->cookie = strdup(args.at("cookie").c_str());
    }
    if (args.count("overwrite") != 0)
        def->overwrite = static_cast<uint8_t>(atoi(arg("overwrite", "0").c_str()));
    def->create_policy |= static_cast<uint8_t>(strtoul(arg("keep", "0").c_str(), nullptr, 0));
    def->time_policy = static_cast<uint8_t>(strtoul(arg("times", "0").c_str(), nullptr, 0));
    def->resume = static_cast<uint8_t>(atoi(arg("resume", "0").c_str()));
    std::vector<std::string> later; // a persistent session's sources, added once it runs
    if (arg("persistent", "0") == "1") {
        def->keepalive = 1;
        vrel_pathchunk_t *chunk = &def->chunks[def->chunk_index];
        for (uint32_t i = 0; i < chunk->count; i++)
            later.emplace_back(chunk->paths[i]);
        vrel_pathchunk_clear(chunk);
    }

    static std::string storage;
    storage = arg("storage", "");
    vrel_ds_session_t *s =
        vrel_ds_session_init(def, kUuid, 0, storage.empty() ? nullptr : zvtest::peer_direct_storage,
                             storage.empty() ? nullptr : &storage);
    zvtest::peer_put("initialised", s != nullptr ? 1 : 0);
    if (s == nullptr)
        return 0;
    install_forger(&s->sess, arg("forge", ""));
    if (!list.empty()) {
        vrel_session_def_t *sd = s->sess.def;
        vrel_pathchunk_clear(&sd->chunks[sd->chunk_index]);
        sd->srclist_stream = fopen(list.c_str(), "r");
        zvtest::peer_put("sourcelist", zv_build_client_sourcelist(&s->sess, nullptr, 0, 0));
        zvtest::peer_put("list_end", sd->list_end);
    }
    zvtest::peer_put("open", vrel_ds_session_open(s, &feed));
    zvtest::peer_put("xopt", static_cast<long long>(def->xopt_flags));
    zvtest::peer_put("error", s->sess.error.code);
    zvtest::peer_put_text("message", s->sess.error.message);
    __atomic_store_n(&s->sess.hooks, &g_hooks, __ATOMIC_RELEASE);
    std::atomic<bool> over{false};
    std::thread adder;
    if (!later.empty())
        adder = std::thread([&] {
            // The loop takes arguments once it has set up.
            for (const std::string &p : later) {
                vrel_ds_arg_t *added = vrel_ds_arg_create(p.c_str(), nullptr, 0);
                int rc = EINVAL;
                for (int i = 0; i < 30000 && added != nullptr && !over.load() &&
                                (rc = source_add_arg(s, added)) != 0;
                     i++)
                    usleep(1000);
                if (rc != 0)
                    free(added);
            }
        });
    {
        zvtest::PeerChanger changer(args, s);
        zvtest::peer_put("run", vrel_ds_session_run(s));
    }
    over.store(true);
    if (adder.joinable())
        adder.join();
    zvtest::peer_put("state", vrel_session_state_get(&s->sess));
    zvtest::peer_put("file_bytes", static_cast<long long>(s->sess.stats.file_bytes));
    zvtest::peer_close_session(s);
    vrel_mem_free(s);
    vrel_session_def_cleanup(def);
    close(fd);
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0)
        zvtest::peer_put("maxrss_kb", ru.ru_maxrss);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    return zvtest::peer_main(argc, argv, 0, run_client);
}

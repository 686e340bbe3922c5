// One end of a file transfer between two processes (TCP control on loopback, UDP data, the
// whole stack), for the integrity tests: interrupted and resumed transfers, full disks, forged
// datagrams. Arguments are "key=value":
//   role=server|client  the accepting end (listens on 127.0.0.1, port 0) or the opening end
//   conf=<file>         configuration file read at start
//   dir=send|recv       the client's direction
//   port=<n>            the server's control port (client)
//   udp=<n>             the data port the client asks the server to take
//   src=<path>, dst=<path>  the client's source and destination
//   cipher=0..3         transit encryption of the client's definition
//   rate=<bit/s>        the client's target rate (fixed policy)
//   resume=0..4         the client's resume policy
//   csum=<n>            the client's checksum override byte (0x80 | mode); absent: the default
//   mark=<bytes>        print "mark=<n>" once this end moved that many bytes (a sender: new
//                       blocks sent; a receiver: file bytes received)
//   abort_after=<bytes> the client stops its session once this many bytes moved
//   storage=<dir>       the server writes a URI destination through a storage instance of its
//                       own over <dir> (local files), as an accepting application does
//   fail_close=<text>   every close of a file whose path ends in <text> fails with EIO after
//                       the descriptor is released, as a delayed write error does
//   hold_end=1          this end, sending, holds every new block after the first (answered as a
//                       block not read yet) until its work loop noted the session's last block,
//                       60 s at most: the loop learns the end while the last file still runs,
//                       however late it looks ("held=<n>": the reads held)
//   ctl=<fd>            added by the test harness; not used
// Output lines: "port=<n>" (server, first); after the open "udp_local", "udp_peer", "sess_id"
// and "block_size"; each file's stop as the progress hooks hear it,
// "file_stop:<name>=<code>|<text>"; at the end "run", "error", "message", "state",
// "file_bytes", "sent_new" (bytes of the file's blocks this end sent), "last_block", "held",
// "close", "final_error", "final_message".
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pvcl.h"
#include "pvcl_direct.h"
#include "pvclntl.h"
#include "support/close_interpose.h"
#include "support/ds_peer.h"
#include "support/resume_record.h"
#include "vrel_conf.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_session.h"
#include "vrel_ds_srcxmit.h"
#include "vrel_mem.h"
#include "vrel_progress_hooks.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "zv_feed.h"

namespace {

const char kUuid[] = "6b1e3d4c-5b6a-7988-97a6-b5c4d3e2f1bb";

constexpr auto *put = &zvtest::peer_put;
constexpr auto *put_text = &zvtest::peer_put_text;

zvtest::PeerArgs g_args;

// The path ending whose closes fail (empty: none); set once before any session runs.
std::string g_fail_close;
std::atomic<int> g_failed_closes{0};

uint64_t num(const char *key) {
    return strtoull(zvtest::peer_arg(g_args, key, "0").c_str(), nullptr, 0);
}

// Watches the session while it runs: the mark, and the client's stop after |abort_after|.
class Watcher {
public:
    Watcher(vrel_ds_session_t *s, uint64_t mark, uint64_t abort_after)
        : s_(s), mark_(mark), abort_after_(abort_after) {
        if (mark_ != 0 || abort_after_ != 0)
            thread_ = std::thread([this] { run(); });
    }
    ~Watcher() {
        over_.store(true);
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run() {
        bool marked = mark_ == 0, stopped = abort_after_ == 0;
        while (!over_.load() && !(marked && stopped)) {
            const uint64_t m = zvtest::peer_bytes_moved(s_);
            if (!marked && m >= mark_) {
                put("mark", static_cast<long long>(m));
                marked = true;
            }
            if (!stopped && m >= abort_after_) {
                put("stopped_at", static_cast<long long>(m));
                put("stop", vrel_session_shutdown(&s_->sess, VREL_ABORT_APP, nullptr));
                stopped = true;
            }
            usleep(500);
        }
    }
    vrel_ds_session_t *s_;
    uint64_t mark_, abort_after_;
    std::atomic<bool> over_{false};
    std::thread thread_;
};

// The sender's own block read, and the reads hold_end held back.
int (*g_tx_read)(vrel_ds_blockio_ops_t *, int, vrel_blockio_buf_t *, uint64_t, int *) = nullptr;
std::atomic<long long> g_held{0};
std::chrono::steady_clock::time_point g_hold_limit;

int held_tx_read(vrel_ds_blockio_ops_t *ops, int rex, vrel_blockio_buf_t *out, uint64_t block,
                 int *err) {
    if (!rex && block > 1 && source_final_block(vrel_ds_session_of(ops->session)) == 0 &&
        std::chrono::steady_clock::now() < g_hold_limit) {
        g_held++;
        *err = EBUSY;
        return -1;
    }
    return g_tx_read(ops, rex, out, block, err);
}

void opened(vrel_ds_session_t *s) {
    put("udp_local", s->sess.local_port);
    put("udp_peer", s->sess.peer_port);
    put("sess_id", s->sess.sess_id);
    put("block_size", s->sess.block_size);
    put("csum_mode", s->sess.csum_mode);
}

void finish(vrel_ds_session_t *s, uint64_t abort_after) {
    // Installed as an application does: the session's events may already be under way.
    __atomic_store_n(&s->sess.hooks, zvtest::peer_stop_hooks(), __ATOMIC_RELEASE);
    if (num("hold_end") != 0 && zvtest::peer_sends(s)) {
        // The data threads start with the run: the table is this end's alone until then.
        g_hold_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        g_tx_read = s->sess.blockio.tx_read;
        s->sess.blockio.tx_read = held_tx_read;
    }
    int rc;
    {
        Watcher w(s, num("mark"), abort_after);
        rc = vrel_ds_session_run(s);
    }
    put("run", rc);
    put("error", s->sess.error.code);
    put_text("message", s->sess.error.message);
    put("state", vrel_session_state_get(&s->sess));
    vrel_session_stats_t st;
    vrel_session_get_stats(&s->sess, &st);
    put("file_bytes", static_cast<long long>(st.file_bytes));
    // Blocks of the file sent for the first time; a block repeated while a read stalled is
    // counted as new by the transmitter, but it is not more of the file.
    put("sent_new",
        static_cast<long long>((st.blocks_first - st.blocks_stall) * s->sess.block_size));
    // The session's last block as this end learnt it (the sender from its block reads, the
    // receiver from the last-block datagram).
    put("last_block", static_cast<long long>(s->sess.last_block));
    put("held", g_held.load());
    zvtest::peer_close_session(s);
}

int serve() {
    zv_feed_t feed;
    vrel_ds_session_t *s;
    const std::string storage = zvtest::peer_arg(g_args, "storage", "");
    int fd = !storage.empty() ? zvtest::peer_serve_session(&feed, &s, zvtest::peer_direct_storage,
                                                           const_cast<std::string *>(&storage))
                              : zvtest::peer_serve_session(&feed, &s);
    if (fd < 0)
        return 2;
    if (s == nullptr) {
        close(fd);
        return 0;
    }
    opened(s);
    finish(s, 0);
    put("failed_closes", g_failed_closes.load());
    vrel_mem_free(s);
    close(fd);
    return 0;
}

int open_client() {
    struct sockaddr_in a;
    zv_feed_t feed;
    int fd = zvtest::peer_open_control(g_args, &feed, &a);
    if (fd < 0)
        return 2;

    vrel_session_def_t *def = zvtest::peer_client_def(g_args, a);
    def->cipher = static_cast<uint8_t>(num("cipher"));
    zvtest::peer_fixed_rate(def, g_args.count("rate") != 0 ? num("rate") : 200000000);
    def->resume = static_cast<uint8_t>(num("resume"));
    if (g_args.count("csum") != 0)
        def->csum_override = static_cast<uint8_t>(num("csum"));

    vrel_ds_session_t *s = vrel_ds_session_init(def, kUuid, 0, nullptr, nullptr);
    put("initialised", s != nullptr ? 1 : 0);
    if (s == nullptr)
        return 0;
    int rc = vrel_ds_session_open(s, &feed);
    put("open", rc);
    put_text("open_message", s->sess.error.message);
    if (rc == 0)
        opened(s);
    finish(s, num("abort_after"));
    vrel_mem_free(s);
    vrel_session_def_cleanup(def);
    close(fd);
    return 0;
}

} // namespace

// Every close of this process (support/close_interpose.h) comes here.
int zvtest_close_hook(int fd) {
    if (!g_fail_close.empty() && fd >= 0) {
        char link[64], path[4096];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof(path) - 1);
        if (n > 0 &&
            zvtest::path_ends_like(std::string(path, static_cast<size_t>(n)), g_fail_close)) {
            (void)zvtest_real_close(fd);
            g_failed_closes++;
            errno = EIO;
            return -1;
        }
    }
    return zvtest_real_close(fd);
}

int main(int argc, char **argv) {
    const zvtest::PeerArgs early = zvtest::peer_args(argc, argv);
    g_fail_close = zvtest::peer_arg(early, "fail_close", "");
    return zvtest::peer_main(argc, argv, 0, [](const zvtest::PeerArgs &args) {
        g_args = args;
        return zvtest::peer_arg(args, "role", "") == "server" ? serve() : open_client();
    });
}

// Data-thread peer: one end of a transfer between two processes, the data
// threads over UDP on loopback with a block-I/O table of its own. The
// sender generates every block from its number; the receiver checks each
// block it stores against the same pattern and keeps a bitmap of those in.
//
//   vrel_drx_peer role=send|recv blocks=<n, 0 endless> rate=<bit/s> cipher=0|1
//                 [hmac=<control HMAC, 0 none>]
//                 [drop=<per mille of data datagrams dropped on arrival>]
//                 [lose=<first block>+<count>] [flowing=<blocks before "flowing=1">]
//                 [hold=1] [oldpeer=1] [after=<n>] ctl=<fd>
//
// lose= (receiver) loses the first transmission of each of those blocks, once: a burst of losses
// that retransmissions repair.
//
// oldpeer=1 forbids block numbers past 32 bits, as a peer without roll-over does (both ends
// must say it). after=<n> (receiver): once the test says "forged", the receiver prints
// "after=1" when <n> more blocks have been stored.
//
// hold=1 (receiver) loses every last-block datagram after the first one, and
// every copy of a block near the end until 400 ms after that first one: the
// data becomes complete long after the last-block datagram arrived.
//
// It prints "port=<n>", then reads lines from |ctl|: "peer=<port>" connects
// to the other end, starts the data thread and prints "running=1"; with
// endless blocks it then waits for "stop", which stops the thread (else the
// thread ends by itself at the last block). After the thread has ended it prints its figures and
// "done=1", and waits for "exit" (or the end of |ctl|) before it closes its socket, so that the
// other end never sends into a closed port.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "vrel_drx.h"
#include "vrel_dtx.h"
#include "../support/vrel_thread_session.h"
#include "vrel_udp.h"
#include "zv_errors.h"
#include "zv_log.h"

namespace {

std::map<std::string, std::string> g_args;

long long num(const char *key, long long fallback) {
    auto it = g_args.find(key);
    return it == g_args.end() ? fallback : atoll(it->second.c_str());
}

// The bytes of |block|: a different pattern in every block and position.
void fill_block(uint8_t *out, uint32_t len, uint64_t block) {
    uint64_t x = block * 0x9E3779B97F4A7C15ull;
    for (uint32_t i = 0; i < len; i++) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x += i;
        out[i] = static_cast<uint8_t>(x >> 56);
    }
}

struct Table {
    vrel_ds_blockio_ops_t ops{};
    uint32_t block_size = 0;
    uint64_t blocks = 0; // 0: endless
    uint64_t last_len = 0;
    std::vector<uint8_t> buf, want;
    // Sender: buffers read and not yet returned; reads made while one was out. Like the
    // data-session layer's, a block's buffer here is only good until it is returned, and
    // returning the last block of a file is what brings the next one.
    uint64_t out = 0, early_reads = 0;
    // Receiver.
    std::vector<uint8_t> have;
    uint64_t next = 1, ok = 0, bad = 0, dups = 0, flowing_at = 0;
    bool flowing_said = false;
    // "after": blocks to store once the test said "forged" (set by the main thread), and the
    // count that reaches it (the receiver's thread).
    std::atomic<uint64_t> after_req{0};
    uint64_t after_at = 0;
    bool after_said = false;
    // Drop filter.
    uint64_t drop_per_mille = 0, seen = 0, dropped = 0, rng = 0x243F6A8885A308D3ull;
    uint64_t held = 0, last_seen_us = 0;
    uint64_t lose_first = 0, lose_count = 0;
};

uint64_t mono_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

Table *g_table = nullptr;

Table *table_of(vrel_ds_blockio_ops_t *) {
    return g_table;
}

uint32_t len_of(const Table *t, uint64_t block) {
    return t->blocks != 0 && block == t->blocks ? static_cast<uint32_t>(t->last_len)
                                                : t->block_size;
}

int tx_read(vrel_ds_blockio_ops_t *ops, int, vrel_blockio_buf_t *out, uint64_t block, int *err) {
    Table *t = table_of(ops);
    if (block == 0 || (t->blocks != 0 && block > t->blocks)) {
        *err = ENOXFER;
        return -1;
    }
    if (t->out != 0)
        t->early_reads++;
    t->out++;
    uint32_t len = len_of(t, block);
    fill_block(t->buf.data(), len, block);
    out->data = t->buf.data();
    out->len = len;
    if (t->blocks != 0 && block == t->blocks) {
        *err = EEND;
        return -1;
    }
    return 0;
}

int tx_return(vrel_ds_blockio_ops_t *ops, int, int, void *, uint64_t) {
    Table *t = table_of(ops);
    if (t->out != 0)
        t->out--;
    return 0;
}

bool has(const Table *t, uint64_t block) {
    return block < t->have.size() && t->have[block] != 0;
}

int have_block(vrel_ds_blockio_ops_t *ops, uint64_t block) {
    return has(table_of(ops), block) ? 1 : 0;
}

int rx_claim(vrel_ds_blockio_ops_t *ops, vrel_blockio_buf_t *out, uint64_t block, int *err) {
    Table *t = table_of(ops);
    if (has(t, block)) {
        *err = EEXIST;
        return -1;
    }
    out->data = t->buf.data();
    out->len = t->block_size;
    return 0;
}

int rx_write(vrel_ds_blockio_ops_t *ops, int, vrel_blockio_buf_t *buf, uint64_t block,
             vrel_blockio_rx_result_t *result, int *err) {
    Table *t = table_of(ops);
    if (block == 0 || (t->blocks != 0 && block > t->blocks)) {
        t->bad++;
        *err = ENOXFER;
        return -1;
    }
    if (has(t, block)) {
        t->dups++;
        *err = EEXIST;
        return -1;
    }
    uint32_t len = len_of(t, block);
    fill_block(t->want.data(), len, block);
    if (buf->len != len || memcmp(buf->data, t->want.data(), len) != 0) {
        t->bad++;
        *err = EIO;
        return -1;
    }
    if (block >= t->have.size())
        t->have.resize(block + 65536, 0);
    t->have[block] = 1;
    t->ok++;
    while (has(t, t->next))
        t->next++;
    result->next_block = t->next;
    if (t->flowing_at != 0 && !t->flowing_said && t->next > t->flowing_at) {
        t->flowing_said = true;
        printf("flowing=1\n");
        fflush(stdout);
    }
    const uint64_t more = t->after_req.load(std::memory_order_acquire);
    if (more != 0 && t->after_at == 0)
        t->after_at = t->ok + more;
    if (t->after_at != 0 && !t->after_said && t->ok >= t->after_at) {
        t->after_said = true;
        printf("after=1\n");
        fflush(stdout);
    }
    return 0;
}

int drop(uint64_t, int, void *ctx) {
    Table *t = static_cast<Table *>(ctx);
    t->seen++;
    // splitmix64: independent losses, the same on every run.
    uint64_t z = (t->rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    if (z % 1000 < t->drop_per_mille) {
        t->dropped++;
        return 1;
    }
    return 0;
}

int hold(uint64_t block, int, void *ctx) {
    Table *t = static_cast<Table *>(ctx);
    uint64_t now = mono_us();
    if (block == t->blocks) {
        if (t->last_seen_us == 0) {
            t->last_seen_us = now;
            return 0;
        }
        t->dropped++;
        return 1;
    }
    if (block == t->held && (t->last_seen_us == 0 || now - t->last_seen_us < 400000)) {
        t->dropped++;
        return 1;
    }
    return 0;
}

int lose(uint64_t block, int rex, void *ctx) {
    Table *t = static_cast<Table *>(ctx);
    if (rex == 0 && block >= t->lose_first && block - t->lose_first < t->lose_count) {
        t->dropped++;
        return 1;
    }
    return 0;
}

// One line from |fd| (without its end); false at the end of input.
bool read_line(int fd, std::string *line) {
    line->clear();
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return !line->empty();
        if (c == '\n')
            return true;
        line->push_back(c);
    }
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (eq != nullptr)
            g_args[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    zv_log_init(ZV_LOGTYPE_FILE, "-");
    bool sender = g_args["role"] == "send";
    int ctl = static_cast<int>(num("ctl", -1));

    zvtest::ThreadSession ts(sender ? 1 : 2, static_cast<int>(num("cipher", 0)),
                             static_cast<int>(num("hmac", VREL_HMAC_NONE)));
    vrel_session_t *s = ts.s;
    s->rates.target_rate = static_cast<uint64_t>(num("rate", 100000000));
    s->calc_rate = s->rates.target_rate;
    if (!sender)
        ts.make_rex(8192);
    if (num("oldpeer", 0) != 0)
        proto_forbid_block_number_rollover(&s->blocknum);

    Table t;
    t.block_size = s->block_size;
    t.blocks = static_cast<uint64_t>(num("blocks", 0));
    t.last_len = t.blocks != 0 ? s->block_size - 100 : 0;
    t.buf.resize(s->block_size);
    t.want.resize(s->block_size);
    t.have.resize(t.blocks + 2, 0);
    t.flowing_at = static_cast<uint64_t>(num("flowing", 0));
    t.drop_per_mille = static_cast<uint64_t>(num("drop", 0));
    t.ops.session = s;
    if (sender) {
        t.ops.tx_read = tx_read;
        t.ops.tx_return = tx_return;
    } else {
        t.ops.rx_claim = rx_claim;
        t.ops.rx_write = rx_write;
        t.ops.have_block = have_block;
        if (t.drop_per_mille != 0)
            vrel_drx_set_drop_filter(drop, &t);
        if (num("hold", 0) != 0 && t.blocks > 20) {
            t.held = t.blocks - 10;
            vrel_drx_set_drop_filter(hold, &t);
        }
        const std::string burst = g_args["lose"];
        if (!burst.empty()) {
            t.lose_first = strtoull(burst.c_str(), nullptr, 10);
            const size_t plus = burst.find('+');
            t.lose_count =
                plus != std::string::npos ? strtoull(burst.c_str() + plus + 1, nullptr, 10) : 1;
            vrel_drx_set_drop_filter(lose, &t);
        }
    }
    g_table = &t;
    s->blockio = t.ops;

    zv_sock_addr_t bound;
    int err = 0;
    int fd = create_udp_socket("127.0.0.1", 0, 0, 0, 0, sender ? 1 : 2, 4u << 20, 0, &bound, &err);
    if (fd < 0) {
        printf("socket_error=%d\n", err);
        return 1;
    }
    s->udp_fd = fd;
    printf("port=%u\n", ntohs(zv_sock_get_port(&bound)));
    printf("sess_id=%u\n", static_cast<unsigned>(s->sess_id));
    fflush(stdout);

    bool running = false, stopped = false;
    std::string line;
    while (read_line(ctl, &line)) {
        if (line.rfind("peer=", 0) == 0 && !running) {
            struct sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(atoi(line.c_str() + 5)));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) != 0) {
                printf("connect_errno=%d\n", errno);
                break;
            }
            s->udp_connected = 1;
            printf("run_rc=%d\n", vrel_session_run(s, 1));
            printf("running=1\n");
            fflush(stdout);
            running = true;
            if (t.blocks != 0)
                break;
        } else if (line == "forged" && running && !sender) {
            t.after_req.store(static_cast<uint64_t>(num("after", 1)), std::memory_order_release);
        } else if (line == "stop" && running) {
            stopped = true;
            break;
        }
    }
    int end_rc = stopped ? vrel_session_stop(s) : vrel_session_join(s);
    vrel_drx_set_drop_filter(nullptr, nullptr);
    printf("end_rc=%d\n", end_rc);
    printf("error=%d\n", s->error.code);
    printf("abort=%d\n", sender ? s->tx_abort : s->rx_abort);
    printf("last_block=%llu\n", static_cast<unsigned long long>(s->last_block));
    printf("blocks_first=%llu\n", static_cast<unsigned long long>(s->stats.blocks_first));
    printf("blocks_rex=%llu\n", static_cast<unsigned long long>(s->stats.blocks_rex));
    printf("blocks_stall=%llu\n", static_cast<unsigned long long>(s->stats.blocks_stall));
    // Retransmission requests: what the receiver sent, what the sender took and dropped.
    printf("rexreq_sent=%llu\nrex_entries_sent=%llu\n",
           static_cast<unsigned long long>(s->stats.rexreq_sent),
           static_cast<unsigned long long>(s->stats.rex_entries_sent));
    printf("rexreq_rcvd=%llu\nrex_entries_rcvd=%llu\nrexreq_repeats=%llu\n",
           static_cast<unsigned long long>(s->stats.rexreq_rcvd),
           static_cast<unsigned long long>(s->stats.rex_entries_rcvd),
           static_cast<unsigned long long>(s->stats.rexreq_repeats));
    printf("ctl_dropped_window=%llu\nctl_dropped_sig=%llu\n",
           static_cast<unsigned long long>(s->stats.ctl_dropped_window),
           static_cast<unsigned long long>(s->stats.ctl_dropped_sig));
    if (sender)
        printf("early_reads=%llu\n", static_cast<unsigned long long>(t.early_reads));
    if (!sender) {
        printf("ok=%llu\nbad=%llu\ndups=%llu\nnext=%llu\ndropped=%llu\n",
               static_cast<unsigned long long>(t.ok), static_cast<unsigned long long>(t.bad),
               static_cast<unsigned long long>(t.dups), static_cast<unsigned long long>(t.next),
               static_cast<unsigned long long>(t.dropped));
        printf("blocks_lost=%llu\n", static_cast<unsigned long long>(s->stats.blocks_lost));
        printf("rounds=%llu\ndgrams=%llu\nidle_spins=%llu\n",
               static_cast<unsigned long long>(s->stats.rx_rounds),
               static_cast<unsigned long long>(s->stats.dgrams_rcvd),
               static_cast<unsigned long long>(s->stats.rx_idle_spins));
    }
    printf("done=1\n");
    fflush(stdout);
    while (read_line(ctl, &line) && line != "exit")
        ;
    close(fd);
    s->udp_fd = -1;
    zv_log_cleanup();
    return 0;
}

// The engine benchmark: the data threads moving generated blocks between a
// server process and a client process, over a TCP control connection and
// UDP data. The client sends, the server receives and checks every block.
//
//   zv_engine_bench server [--bind ADDR] [--port N]
//   zv_engine_bench client --connect ADDR [--port N] [--size MIB] [--rate MBIT] [--cipher]
//
// The client prints one line: bytes, seconds, goodput in Mbit/s, the
// retransmitted share of the datagrams sent, and the CPU time (user + system)
// of each end over its transfer. The keys of a run are random and travel on
// the control connection, which is not protected: this program measures, it
// does not protect data.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <string>
#include <vector>

#include "vrel_blocknum.h"
#include "vrel_ctlsched.h"
#include "vrel_dthread.h"
#include "vrel_error.h"
#include "vrel_ott.h"
#include "vrel_rex.h"
#include "vrel_security.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_udp.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_sockaddr.h"
#include "zv_thread.h"

namespace {

// Runs one timed transfer per control connection. The client binds its UDP socket, then sends
// size, rate, cipher, port and keys as one text line; the server builds a matching session, starts
// its receiver and answers with its own UDP port. The client then starts sending, and both ends
// wait for their engine threads. The engine moves data through callbacks set in prepare_table,
// which work on the single g_table, so a process handles one transfer at a time. Last, the server
// reports its counts on the control connection and the client combines them with its own figures.
constexpr const char *k_uuid = "5a1e0b3c-7d2f-4e6a-9b8c-0d1e2f3a4b5c";
// Length of the key material in a request: two keys and a MAC key, cut apart in make_session. The
// field width in serve_one's sscanf is a literal and has to stay in step with twice this length.
constexpr uint32_t k_key_bytes = VREL_KEY_MAX * 2 + VREL_MAC_KEY_LEN;

// Prints the text for errno, so it has to be called before anything else can change errno.
[[noreturn]] void die(const char *what) {
    fprintf(stderr, "zv_engine_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

// The monotonic clock is not moved by changes to the time of day, so differences between two
// readings hold as durations.
double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts the CPU time of all threads since the process began. Callers subtract an earlier reading;
// a server that has already served a transfer would otherwise count that one again.
double cpu_s() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The bytes of |block|: 64-bit words of a counter-based generator, cheap at line rate.
void fill_block(uint8_t *out, uint32_t len, uint64_t block) {
    // The contents depend on nothing but the block number and the length, so the receiver can
    // rebuild what the sender made, and a block can be made again for a retransmission. Words are
    // stored in host byte order, so both ends need the same one.
    uint64_t seed = block * 0x9E3779B97F4A7C15ull;
    uint32_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t z = seed + i;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z ^= z >> 31;
        memcpy(out + i, &z, 8);
    }
    // The rest that does not fill a word. A block of 1452 bytes has 181 words (1448 bytes) and 4
    // tail bytes; for block 3 the first of them is 3 + 1448 = 1451, kept as its low byte 171.
    for (; i < len; i++)
        out[i] = static_cast<uint8_t>(block + i);
}

// The block-I/O table: generated blocks on the sender, checked ones on the receiver.
struct Table {
    uint32_t block_size = 0;
    // Blocks are numbered from 1 to this count; 0 is not a block.
    uint64_t blocks = 0;
    uint32_t last_len = 0;
    // The receiver's marks in |have| are indexed by block number, nonzero once a block has arrived
    // and matched. |want| holds the regenerated block that an arrived one is compared with.
    std::vector<uint8_t> buf, want, have;
    // |next| is the lowest block not yet received, so the transfer is complete when it passes
    // |blocks|. |bad| counts each failed comparison, even when the same block arrives correctly
    // later.
    uint64_t next = 1, ok = 0, bad = 0;
    // Times of the first good block and of completion; a |done_s| of 0 means not complete.
    double first_s = 0, done_s = 0;
};
Table g_table;

uint32_t len_of(uint64_t block) {
    return block == g_table.blocks ? g_table.last_len : g_table.block_size;
}

int tx_read(vrel_ds_blockio_ops_t *, int, vrel_blockio_buf_t *out, uint64_t block, int *err) {
    Table &t = g_table;
    // Refused before len_of, which would give a full length for a number out of range.
    if (block == 0 || block > t.blocks) {
        *err = ENOXFER;
        return -1;
    }
    uint32_t len = len_of(block);
    fill_block(t.buf.data(), len, block);
    // Lends the table's one buffer, so the data lasts until the next tx_read overwrites it.
    out->data = t.buf.data();
    out->len = len;
    // The last block returns -1 with EEND, but |out| is already filled in and carries its data. In
    // a transfer of one block the first read ends this way.
    if (block == t.blocks) {
        *err = EEND;
        return -1;
    }
    return 0;
}

// Nothing to release: tx_read lends a buffer that the table keeps.
int tx_return(vrel_ds_blockio_ops_t *, int, int, void *, uint64_t) {
    return 0;
}

int have_block(vrel_ds_blockio_ops_t *, uint64_t block) {
    // The range is tested first because the number indexes |have|. Block 0 is within the vector
    // and is not marked, so it reads as not held.
    return block <= g_table.blocks && g_table.have[block] != 0 ? 1 : 0;
}

// Lends the shared buffer at full block size for any block not yet held. The range and the true
// length of the last block are checked later, in rx_write.
int rx_claim(vrel_ds_blockio_ops_t *ops, vrel_blockio_buf_t *out, uint64_t block, int *err) {
    if (have_block(ops, block)) {
        *err = EEXIST;
        return -1;
    }
    out->data = g_table.buf.data();
    out->len = g_table.block_size;
    return 0;
}

int rx_write(vrel_ds_blockio_ops_t *, int, vrel_blockio_buf_t *buf, uint64_t block,
             vrel_blockio_rx_result_t *result, int *err) {
    Table &t = g_table;
    // A block may arrive again after it was stored; refusing it here keeps |ok| a count of
    // distinct blocks.
    if (block == 0 || block > t.blocks || t.have[block] != 0) {
        *err = block == 0 || block > t.blocks ? ENOXFER : EEXIST;
        return -1;
    }
    uint32_t len = len_of(block);
    fill_block(t.want.data(), len, block);
    // The length is compared first, so memcmp reads no more than the block holds. A mismatch
    // leaves the mark clear, so the block still counts as missing and a later good copy is
    // accepted.
    if (buf->len != len || memcmp(buf->data, t.want.data(), len) != 0) {
        t.bad++;
        *err = EIO;
        return -1;
    }
    if (t.ok == 0)
        t.first_s = now_s();
    t.have[block] = 1;
    t.ok++;
    // Blocks can arrive out of order: with 1 and 3 held, |next| is 2, and when 2 arrives it moves
    // on to 4.
    while (t.next <= t.blocks && t.have[t.next] != 0)
        t.next++;
    if (t.next > t.blocks && t.done_s == 0)
        t.done_s = now_s();
    result->next_block = t.next;
    return 0;
}

// A session with what the data threads need, for one direction.
vrel_session_t *make_session(int direction, int cipher, const uint8_t *keys, uint64_t rate) {
    auto *s = static_cast<vrel_session_t *>(calloc(1, sizeof(vrel_session_t)));
    s->head.uuid = strdup(k_uuid);
    zv_uuid_extract_raw(k_uuid, s->uuid_bytes);
    s->sess_id = 0x5a;
    // calloc leaves 0 here, which is a valid descriptor, so both need -1 to mean no socket.
    s->udp_fd = -1;
    s->listen_fd = -1;
    s->def = vrel_session_def_create();
    s->def->direction = static_cast<uint8_t>(direction);
    s->def->cipher = static_cast<uint8_t>(cipher);
    s->security.cipher = VREL_CIPHER_AES128;
    // Both ends must cut the key block in the same order: data key, header key, MAC key. The
    // copies come before the key schedules are built from them.
    memcpy(s->security.data_key, keys, VREL_KEY_MAX);
    memcpy(s->security.hdr_key, keys + VREL_KEY_MAX, VREL_KEY_MAX);
    memcpy(s->security.mac_key, keys + 2 * VREL_KEY_MAX, VREL_MAC_KEY_LEN);
    build_security_key_schedules(&s->security);
    s->security.hmac = VREL_HMAC_NONE;
    s->security.peer_hmac = VREL_HMAC_NONE;
    negotiate_control_hmac(&s->security, cipher);
    zv_mutex_init_recursive(&s->rate_lock);
    zv_mutex_init(&s->thread_mutex);
    zv_cond_init(&s->thread_cond, &s->thread_mutex);
    vrel_session_ctl_create(s);
    proto_init(&s->blocknum);
    s->rates.policy = VREL_POLICY_FIXED;
    s->rates.target_rate = rate;
    s->rates.min_rate = 0;
    s->target_cap = VREL_RATE_UNSET;
    s->calc_rate = rate;
    // Both ends derive the block size from the cipher flag in the request. They have to agree,
    // since the size settles the number of blocks and what each one contains.
    s->block_size = cipher != 0 ? 1424 : 1452;
    // Direction 2 is the receiver, the end that gets retransmission state here; for a sender |rex|
    // stays null and free_session skips it.
    if (direction == 2) {
        s->rex = static_cast<rex_t *>(calloc(1, sizeof(rex_t)));
        rex_init(s->rex, 65536, 0, nullptr, nullptr);
    }
    return s;
}

// Call after vrel_session_join, since the engine threads use what is released here. The caller
// closes the UDP socket itself.
void free_session(vrel_session_t *s) {
    if (s->rex != nullptr) {
        rex_fini(s->rex);
        free(s->rex);
    }
    vrel_session_ctl_destroy(s);
    r_ott_fini(&s->ott);
    vrel_udp_session_fini(s);
    vrel_security_wipe(&s->security);
    vrel_session_def_cleanup(s->def);
    zv_cond_destroy(&s->thread_cond);
    zv_mutex_destroy(&s->thread_mutex);
    zv_mutex_destroy(&s->rate_lock);
    free(s->head.uuid);
    free(s);
}

void prepare_table(vrel_session_t *s, uint64_t size, int direction) {
    Table &t = g_table;
    t.block_size = s->block_size;
    // Rounds up. For 1 MiB in blocks of 1452 bytes this gives 723 blocks, and the last holds
    // 1048576 - 722 * 1452 = 232 bytes. A size that divides evenly gives a full last block. A size
    // of 0 would wrap around in the next line, so both callers refuse it.
    t.blocks = (size + t.block_size - 1) / t.block_size;
    t.last_len = static_cast<uint32_t>(size - (t.blocks - 1) * t.block_size);
    t.buf.resize(t.block_size);
    t.want.resize(t.block_size);
    // Clears the marks of an earlier transfer as well as setting the length.
    t.have.assign(t.blocks + 2, 0);
    // Zeroed first, so the callbacks of the other direction stay null.
    vrel_ds_blockio_ops_t ops{};
    ops.session = s;
    if (direction == 1) {
        ops.tx_read = tx_read;
        ops.tx_return = tx_return;
    } else {
        ops.rx_claim = rx_claim;
        ops.rx_write = rx_write;
        ops.have_block = have_block;
    }
    s->blockio = ops;
}

// A UDP socket on |local| (the control connection's own address), connected to |peer|:|port|.
int udp_socket(const struct sockaddr_in &local, int direction, uint16_t *bound_port) {
    char addr[64];
    inet_ntop(AF_INET, &local.sin_addr, addr, sizeof(addr));
    zv_sock_addr_t bound;
    int err = 0;
    int fd = create_udp_socket(addr, 0, 0, 0, 0, direction, 32u << 20, 0, &bound, &err);
    if (fd < 0) {
        fprintf(stderr, "zv_engine_bench: UDP socket failed (engine error %d)\n", err);
        exit(1);
    }
    *bound_port = ntohs(zv_sock_get_port(&bound));
    // Past the system's maximum where allowed (root): a loaded machine can hold the receiver
    // back for longer than the default buffer lasts at line rate. Without the right the
    // buffer stays as created.
    int big = 32 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
    return fd;
}

// |peer| is a copy: the control connection's address with its port replaced, leaving the caller's
// unchanged. Once connected, the socket receives datagrams from this address and port alone.
void udp_connect(int fd, struct sockaddr_in peer, uint16_t port) {
    peer.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&peer), sizeof(peer)) != 0)
        die("UDP connect");
}

bool read_line(int fd, std::string *line) {
    line->clear();
    char c;
    for (;;) {
        // Reading a byte at a time takes nothing beyond the newline, so no buffer has to be kept
        // between calls. End of stream before a newline counts as failure, even if some text has
        // arrived.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line->push_back(c);
    }
}

void write_all(int fd, const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
        // write may take part of the text, so the loop goes on from where it stopped.
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die("control write");
        at += static_cast<size_t>(n);
    }
}

std::string hex(const uint8_t *p, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        // Two digits for each byte, with a leading zero (10 becomes "0a"), because unhex steps
        // through the text two characters at a time.
        snprintf(two, sizeof(two), "%02x", p[i]);
        out += two;
    }
    return out;
}

bool unhex(const char *text, uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned v;
        // Fails at the end of the text too, so a key text that is too short is refused.
        if (sscanf(text + 2 * i, "%2x", &v) != 1)
            return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

const char *opt(int argc, char **argv, const char *name, const char *fallback) {
    // Starts after the program name and the mode. A name given as the last argument has no value
    // and yields the fallback; if a name is repeated, the first one counts.
    for (int i = 2; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

bool flag(int argc, char **argv, const char *name) {
    for (int i = 2; i < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return true;
    return false;
}

// Receives one transfer on the accepted control connection |c|.
void serve_one(int c) {
    std::string line;
    // A client that closes without sending a line is dropped without a message.
    if (!read_line(c, &line))
        return;
    unsigned long long size = 0, rate = 0;
    int cipher = 0;
    unsigned port = 0;
    char keytext[2 * k_key_bytes + 1] = {0};
    uint8_t keys[k_key_bytes];
    // Must match the request run_client writes, field by field. The width on the key text keeps it
    // within |keytext|, which has one more byte for the terminator.
    if (sscanf(line.c_str(), "xfer size=%llu rate=%llu cipher=%d udp=%u keys=%160s", &size, &rate,
               &cipher, &port, keytext) != 5 ||
        !unhex(keytext, keys, k_key_bytes) || size == 0) {
        fprintf(stderr, "zv_engine_bench: bad request\n");
        return;
    }
    struct sockaddr_in local {
    }, peer{};
    socklen_t len = sizeof(local);
    getsockname(c, reinterpret_cast<struct sockaddr *>(&local), &len);
    len = sizeof(peer);
    getpeername(c, reinterpret_cast<struct sockaddr *>(&peer), &len);

    vrel_session_t *s = make_session(2, cipher, keys, rate);
    // make_session has copied the keys into the session, so these buffers can be wiped.
    OPENSSL_cleanse(keys, sizeof(keys));
    OPENSSL_cleanse(keytext, sizeof(keytext));
    prepare_table(s, size, 2);
    // prepare_table leaves these alone, and the table outlives a transfer. A |done_s| left from
    // the last one would keep rx_write from recording the new end time.
    g_table.next = 1;
    g_table.ok = g_table.bad = 0;
    g_table.first_s = g_table.done_s = 0;
    uint16_t own = 0;
    s->udp_fd = udp_socket(local, 2, &own);
    udp_connect(s->udp_fd, peer, static_cast<uint16_t>(port));
    s->udp_connected = 1;
    double cpu0 = cpu_s();
    if (vrel_session_run(s, 1) != 0) {
        fprintf(stderr, "zv_engine_bench: receiver did not start\n");
        return;
    }
    // Sent once the receiver is running, because the client starts sending as soon as it has read
    // this line.
    write_all(c, "ready udp=" + std::to_string(own) + "\n");
    vrel_session_join(s);
    double cpu = cpu_s() - cpu0;
    char out[256];
    // run_client parses this line with the same fields in the same order, so change both together.
    // The span is 0 for a transfer that did not complete.
    snprintf(out, sizeof(out),
             "done ok=%llu bad=%llu complete=%d error=%d cpu=%.3f span=%.6f lost=%llu\n",
             static_cast<unsigned long long>(g_table.ok),
             static_cast<unsigned long long>(g_table.bad), g_table.next > g_table.blocks ? 1 : 0,
             s->error.code, cpu, g_table.done_s > 0 ? g_table.done_s - g_table.first_s : 0.0,
             static_cast<unsigned long long>(vrel_stat_get(&s->stats.blocks_lost)));
    write_all(c, out);
    close(s->udp_fd);
    // Back to the value for no socket, so the teardown does not find a descriptor that is already
    // closed.
    s->udp_fd = -1;
    free_session(s);
}

int run_server(int argc, char **argv) {
    const char *bind_to = opt(argc, argv, "--bind", "0.0.0.0");
    int port = atoi(opt(argc, argv, "--port", "7411"));
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a restarted server bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, bind_to, &a.sin_addr) != 1) {
        fprintf(stderr, "zv_engine_bench: --bind takes an IPv4 address\n");
        return 2;
    }
    if (bind(l, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 || listen(l, 4) != 0)
        die("listen");
    fprintf(stderr, "zv_engine_bench: serving on %s:%d\n", bind_to, port);
    bool once = flag(argc, argv, "--once");
    for (;;) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0) {
            if (errno == EINTR)
                continue;
            die("accept");
        }
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Served to the end before the next accept, as all transfers share g_table; further
        // clients wait in the listen queue.
        serve_one(c);
        close(c);
        // Counts connections, not successes: a refused request also ends a --once server.
        if (once)
            break;
    }
    close(l);
    return 0;
}

int run_client(int argc, char **argv) {
    const char *host = opt(argc, argv, "--connect", nullptr);
    if (host == nullptr) {
        fprintf(stderr, "zv_engine_bench client: --connect ADDR is required\n");
        return 2;
    }
    int port = atoi(opt(argc, argv, "--port", "7411"));
    // MiB to bytes. Text that is not a number parses as 0 and is caught by the check below.
    uint64_t size = strtoull(opt(argc, argv, "--size", "1024"), nullptr, 10) << 20;
    // Mbit/s to bit/s: 950 becomes 950,000,000.
    uint64_t rate = strtoull(opt(argc, argv, "--rate", "950"), nullptr, 10) * 1000000ull;
    int cipher = flag(argc, argv, "--cipher") ? 1 : 0;
    if (size == 0 || rate == 0) {
        fprintf(stderr, "zv_engine_bench client: --size and --rate must be positive\n");
        return 2;
    }

    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &peer.sin_addr) != 1) {
        fprintf(stderr, "zv_engine_bench client: --connect takes an IPv4 address\n");
        return 2;
    }
    if (connect(c, reinterpret_cast<struct sockaddr *>(&peer), sizeof(peer)) != 0)
        die("connect");
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    struct sockaddr_in local {};
    socklen_t len = sizeof(local);
    getsockname(c, reinterpret_cast<struct sockaddr *>(&local), &len);

    uint8_t keys[k_key_bytes];
    if (RAND_bytes(keys, sizeof(keys)) != 1) {
        fprintf(stderr, "zv_engine_bench: no random keys\n");
        return 1;
    }
    vrel_session_t *s = make_session(1, cipher, keys, rate);
    prepare_table(s, size, 1);
    uint16_t own = 0;
    // Created before the request is written, because the request carries its port.
    s->udp_fd = udp_socket(local, 1, &own);
    std::string keytext = hex(keys, sizeof(keys));
    OPENSSL_cleanse(keys, sizeof(keys));
    // Holds the request without the keys, which are appended as a string. With the longest numbers
    // this part takes 81 characters.
    char req[128];
    snprintf(req, sizeof(req), "xfer size=%llu rate=%llu cipher=%d udp=%u keys=",
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(rate), cipher,
             own);
    write_all(c, req + keytext + "\n");
    OPENSSL_cleanse(keytext.data(), keytext.size());
    std::string line;
    unsigned udp = 0;
    // The server refuses by closing the connection, so a failed read means the same as an
    // unexpected answer.
    if (!read_line(c, &line) || sscanf(line.c_str(), "ready udp=%u", &udp) != 1) {
        fprintf(stderr, "zv_engine_bench: the server refused\n");
        return 1;
    }
    udp_connect(s->udp_fd, peer, static_cast<uint16_t>(udp));
    s->udp_connected = 1;

    // The clocks start after the handshake, so connecting and making keys are not counted.
    double cpu0 = cpu_s(), t0 = now_s();
    if (vrel_session_run(s, 1) != 0) {
        fprintf(stderr, "zv_engine_bench: transmitter did not start\n");
        return 1;
    }
    vrel_session_join(s);
    double wall = now_s() - t0, cpu = cpu_s() - cpu0;

    unsigned long long ok = 0, bad = 0, lost = 0;
    int complete = 0, rx_error = 0;
    double rx_cpu = 0, span = 0;
    if (!read_line(c, &line) ||
        sscanf(line.c_str(),
               "done ok=%llu bad=%llu complete=%d error=%d cpu=%lf span=%lf lost=%llu", &ok, &bad,
               &complete, &rx_error, &rx_cpu, &span, &lost) != 7) {
        fprintf(stderr, "zv_engine_bench: no result from the server\n");
        return 1;
    }
    vrel_session_stats_t st;
    vrel_session_stats_read(s, &st);
    // Share of all datagrams sent: 20 retransmitted blocks in 1,000 datagrams give 2.00. With
    // nothing sent it is 0 instead of a division by zero.
    double rex_share = st.dgrams_sent != 0 ? 100.0 * static_cast<double>(st.blocks_rex) /
                                                 static_cast<double>(st.dgrams_sent)
                                           : 0.0;
    // Goodput counts the job size once, whatever was retransmitted, over the sender's wall time:
    // 1024 MiB in 10 s is 1073741824 * 8 / 10 / 1e6, or 859.0 Mbit/s.
    printf("size=%llu MiB cipher=%s rate=%llu Mbit/s seconds=%.3f goodput=%.1f Mbit/s "
           "retransmitted=%.2f%% (%llu of %llu datagrams) receiver_lost=%llu "
           "receiver_span=%.3fs cpu_client=%.2fs cpu_server=%.2fs verified=%s\n",
           static_cast<unsigned long long>(size >> 20), cipher ? "aes128" : "none",
           static_cast<unsigned long long>(rate / 1000000ull), wall,
           static_cast<double>(size) * 8.0 / wall / 1e6, rex_share,
           static_cast<unsigned long long>(st.blocks_rex),
           static_cast<unsigned long long>(st.dgrams_sent), lost, span, cpu, rx_cpu,
           complete && bad == 0 && s->error.code == 0 && rx_error == 0 ? "yes" : "NO");
    // The same condition as "verified" above, so scripts can rely on the exit status. One bad
    // block fails the run even if a good copy followed.
    int rc = complete && bad == 0 && s->error.code == 0 && rx_error == 0 ? 0 : 1;
    if (s->error.code != 0)
        fprintf(stderr, "zv_engine_bench: sender error %d %s\n", s->error.code, s->error.message);
    close(s->udp_fd);
    s->udp_fd = -1;
    free_session(s);
    close(c);
    return rc;
}

} // namespace

// Exit status 2 means wrong arguments, 1 a run that failed or did not verify, 0 success.
int main(int argc, char **argv) {
    if (argc < 2 || (strcmp(argv[1], "server") != 0 && strcmp(argv[1], "client") != 0)) {
        fprintf(stderr,
                "usage: %s server [--bind ADDR] [--port N] [--once]\n"
                "       %s client --connect ADDR [--port N] [--size MIB] [--rate MBIT] "
                "[--cipher]\n",
                argv[0], argv[0]);
        return 2;
    }
    zv_log_init(ZV_LOGTYPE_FILE, "-");
    int rc = strcmp(argv[1], "server") == 0 ? run_server(argc, argv) : run_client(argc, argv);
    zv_log_cleanup();
    return rc;
}

// One end of a session for the handshake tests, run as a process of its own (each end keeps
// process-wide state). Arguments are "key=value" words:
//
//   role=server conf=<file> [stdio=1] [report=<file>] [mgmt=<port>] [addpaths=<n>]
//       listens on 127.0.0.1 (the port printed as "port=N") and accepts one connection, or with
//       stdio=1 serves the control channel on its standard input and output (the remote
//       program of the SSH road; the report then goes to |report|);
//   role=client conf=<file> dir=1|2 [port=<n>] [ssh=<port> user=<name> key=<file>
//       fp=<fingerprint>] [cipher=0..3] [src=/a,/b] [dest=/d] [token=<text>] [ver_data=<hex>]
//       [policy=0|1|2] [priority=1|2] [target=<bps>] [min=<bps>] [addpath=/x,/y]
//       opens the session over a TCP connection to |port|, or over SSH to the sshd at |ssh|
//       running "zvcp -S. -V1".
//
// Both ends then close the session (the CloseSession exchange) and report what they saw as
// "key=value" lines: the handshake's result, the error record, the negotiated rates and
// keys (a digest and one AES block of each key schedule, so the two ends can be compared
// without printing a key), and after close the error and the peer's side result. Log lines
// go to standard error. Exit status 0 when the peer ran (the test judges the report), 2 when
// it could not start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "uac.h"
#include "vrel_accept.h"
#include "vrel_close.h"
#include "vrel_conf.h"
#include "vrel_mem.h"
#include "vrel_open.h"
#include "vrel_pdu.h"
#include "vrel_session.h"
#include "vrel_srclist.h"
#include "zv_encode.h"
#include "zv_feed.h"
#include "zv_log.h"
#include "zv_ssh.h"
#include "zvmgmt.h"

namespace {

constexpr int32_t k_timeout_ms = 60000;

std::map<std::string, std::string> g_args;
int g_hook_calls = 0;

/* The handshake's hook: counts its calls and checks what it may rely on. */
int hook(vrel_session_t *s) {
    g_hook_calls++;
    fprintf(stderr, "hook: state=%d code=%d local=%d\n", vrel_session_state_get(s), s->error.code,
            s->local_addr.ss_family);
    return g_args.count("hook_fails") != 0 ? -1 : 0; // fails without recording why
}
FILE *g_out = stdout;

std::string arg(const char *key, const char *fallback = "") {
    auto it = g_args.find(key);
    return it != g_args.end() ? it->second : fallback;
}

void put(const char *key, const std::string &value) {
    fprintf(g_out, "%s=%s\n", key, value.c_str());
    fflush(g_out);
}

void put(const char *key, long long value) {
    put(key, std::to_string(value));
}

/* Feeds wait on non-blocking descriptors (zv_feed.h). */
void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int fail(const char *what) {
    put("error", what);
    return 2;
}

std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        if (comma > at)
            out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

std::string hex(const uint8_t *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

/* A digest of the transit keys and one block through each schedule. */
void report_keys(const vrel_session_t *s) {
    const vrel_security_t &sec = s->security;
    put("sec_cipher", sec.cipher);
    put("key_len", sec.key_len);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    EVP_DigestUpdate(md, sec.data_key, VREL_KEY_MAX);
    EVP_DigestUpdate(md, sec.hdr_key, VREL_KEY_MAX);
    EVP_DigestFinal_ex(md, digest, &dlen);
    EVP_MD_CTX_free(md);
    put("keys", hex(digest, dlen));
    const uint8_t block[16] = {0};
    for (auto pair :
         {std::make_pair("enc_data", sec.data_ctx), std::make_pair("enc_hdr", sec.hdr_ctx)}) {
        uint8_t out[32];
        int n = 0;
        if (pair.second == nullptr ||
            EVP_EncryptUpdate(pair.second, out, &n, block, sizeof(block)) != 1 || n != 16)
            put(pair.first, "none");
        else
            put(pair.first, hex(out, 16));
    }
}

void report_session(const char *prefix, const vrel_session_t *s) {
    std::string p(prefix);
    auto key = [&](const char *k) { return p + k; };
    put(key("code").c_str(), s->error.code);
    put(key("message").c_str(), s->error.message);
    put(key("state").c_str(), vrel_session_state_get(s));
    const vrel_sess_result_t *peer = s->peer_result;
    if (peer != nullptr) {
        put(key("peer_code").c_str(), peer->errcode);
        put(key("peer_text").c_str(), peer->errtext);
        put(key("peer_blocks").c_str(), static_cast<long long>(peer->total_blocks));
    }
}

void report_handshake(const vrel_session_t *s) {
    report_session("", s);
    const vrel_session_def_t *d = s->def;
    put("cipher", d->cipher);
    report_keys(s);
    put("hmac", s->security.hmac);
    put("block", s->block_size);
    put("dgram", s->dgram_size);
    put("target", static_cast<long long>(s->rates.target_rate));
    put("min", static_cast<long long>(s->rates.min_rate));
    put("policy", s->rates.policy);
    put("priority", s->rates.priority);
    put("capped", s->capped);
    put("aggr", s->rates.aggressiveness);
    put("peer_features", s->peer_features);
    put("direction", d->direction);
    put("dest", d->dest != nullptr ? d->dest : "");
    const vrel_pathchunk_t &slot = d->chunks[d->chunk_index % VREL_PATHCHUNK_SLOTS];
    std::string paths;
    for (uint32_t i = 0; i < slot.count; i++)
        paths += std::string(i ? "," : "") + slot.paths[i];
    put("paths", paths);
}

uint32_t read_pdu(zv_feed_t *feed, uint8_t *buf) {
    size_t got = 0;
    if (zv_feed_read_timeout(feed, buf, VREL_PDU_HDR_LEN, &got, k_timeout_ms) != 0 ||
        got != VREL_PDU_HDR_LEN)
        return 0;
    vrel_pdu_hdr_t hdr;
    if (vrel_pdu_hdr_get(buf, VREL_PDU_HDR_LEN, &hdr) != 0 || hdr.len < VREL_PDU_HDR_LEN)
        return 0;
    size_t rest = hdr.len - VREL_PDU_HDR_LEN;
    if (rest > 0 &&
        (zv_feed_read_timeout(feed, buf + VREL_PDU_HDR_LEN, rest, &got, k_timeout_ms) != 0 ||
         got != rest))
        return 0;
    return hdr.len;
}

/* Hands the current slot's paths over (as a work loop would) and reports them. */
std::string take_slot(vrel_session_def_t *def) {
    vrel_pathchunk_t &slot = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    std::string paths;
    for (uint32_t i = 0; i < slot.count; i++)
        paths += std::string(i ? "," : "") + slot.paths[i];
    vrel_pathchunk_clear(&slot);
    def->chunk_index = static_cast<uint8_t>((def->chunk_index + 1) % VREL_PATHCHUNK_SLOTS);
    return paths;
}

bool load_conf() {
    if (zv_uac_initialize() < 0)
        return false;
    std::string path = arg("conf");
    if (path.empty())
        return conf_init("<CONF version=\"2\"><default></default></CONF>", nullptr) == 0;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    if (conf_init(text.c_str(), nullptr) != 0)
        return false;
    zv_conf_symlinks_prepare(zevora_conf_get());
    return true;
}

int serve(zv_feed_t *feed) {
    vrel_session_t *s = vrel_session_create(0);
    if (s == nullptr)
        return fail("session");
    s->head.ds_flag = 1;
    s->def = vrel_session_def_create();
    int rc = vrel_session_accept(s, feed, hook);
    put("accept_rc", rc);
    put("hook_calls", g_hook_calls);
    report_handshake(s);
    int addpaths = atoi(arg("addpaths", "0").c_str());
    if (rc == 0 && s->error.code == 0 && addpaths > 0) {
        take_slot(s->def);
        std::vector<uint8_t> buf(VREL_CTL_BUF_SIZE);
        for (int i = 0; i < addpaths; i++) {
            uint32_t n = read_pdu(feed, buf.data());
            int prc = n != 0 ? parse_addpath_session_msg(s, buf.data(), n) : -1;
            put("addpath_rc", prc);
            put("addpath_paths", take_slot(s->def));
        }
    }
    vrel_session_close(s, 0, 0, nullptr, 0);
    report_session("close_", s);
    s->feed = nullptr;
    vrel_session_fini(s);
    vrel_mem_free(s);
    return 0;
}

int run_server() {
    if (!arg("report").empty()) {
        g_out = fopen(arg("report").c_str(), "w");
        if (g_out == nullptr)
            return 2;
    }
    if (!load_conf())
        return fail("conf");
    if (!arg("mgmt").empty()) {
        zv_mgmt_init(&mgmt_context);
        if (zv_mgmt_connect(&mgmt_context, nullptr,
                            static_cast<uint16_t>(atoi(arg("mgmt").c_str())), 0, 0) < 0)
            return fail("mgmt");
    }
    if (arg("stdio") == "1") {
        set_nonblocking(0);
        set_nonblocking(1);
        zv_feed_t *feed = zv_feed_from_stdio_init();
        if (feed == nullptr)
            return fail("stdio");
        put("ssh_connection", getenv("SSH_CONNECTION") != nullptr ? "yes" : "no");
        int rc = serve(feed);
        zv_feed_from_stdio_dispose(feed);
        return rc;
    }
    /* The client's address comes from the connection, not from an SSH session around us. */
    for (const char *v : {"SSH_CLIENT", "SSH2_CLIENT", "SSH_CONNECTION", "SSH2_CONNECTION"})
        unsetenv(v);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    if (lfd < 0 || bind(lfd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<struct sockaddr *>(&a), &alen) != 0)
        return fail("listen");
    put("port", ntohs(a.sin_port));
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, k_timeout_ms) != 1)
        return fail("accept timeout");
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    if (fd < 0)
        return fail("accept");
    set_nonblocking(fd);
    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, fd, fd);
    int rc = serve(&feed);
    zv_feed_fini(&feed);
    close(fd);
    return rc;
}

/* A UDP port that no socket holds right now (the server binds it for the session). */
uint16_t free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &alen) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

int tcp_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

vrel_session_def_t *client_definition() {
    vrel_session_def_t *d = vrel_session_def_create();
    d->direction = static_cast<uint8_t>(atoi(arg("dir", "1").c_str()));
    d->cipher = static_cast<uint8_t>(atoi(arg("cipher", "0").c_str()));
    // The login user: the account the server serves (both ends run as this process's account).
    const struct passwd *pw = getpwuid(geteuid());
    d->remoteuser = strdup(arg("user", pw != nullptr ? pw->pw_name : "").c_str());
    d->remotehost = strdup("127.0.0.1");
    d->dest = strdup(arg("dest", "/dst").c_str());
    if (!arg("token").empty())
        d->token = strdup(arg("token").c_str());
    for (const std::string &p : split(arg("src", "/src/a")))
        vrel_pathchunk_append(&d->chunks[0], vrel_mem_strdup(p.c_str()));
    d->udp_port = free_udp_port();
    if (!arg("policy").empty())
        d->rates.policy = static_cast<uint8_t>(atoi(arg("policy").c_str()));
    if (!arg("priority").empty())
        d->rates.priority = static_cast<uint32_t>(atoi(arg("priority").c_str()));
    if (!arg("target").empty())
        d->rates.target_rate = strtoull(arg("target").c_str(), nullptr, 10);
    if (!arg("min").empty())
        d->rates.min_rate = strtoull(arg("min").c_str(), nullptr, 10);
    if (!arg("aggr").empty())
        d->rates.aggressiveness = static_cast<uint32_t>(atoi(arg("aggr").c_str()));
    struct sockaddr_in *peer = reinterpret_cast<struct sockaddr_in *>(&d->peer_addr);
    peer->sin_family = AF_INET;
    peer->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return d;
}

/* Packs |paths| into the definition's AddPath buffer as the add-path thread would. */
bool pack_addpath(vrel_session_t *s, const std::vector<std::string> &paths, FILE **list) {
    *list = tmpfile();
    if (*list == nullptr)
        return false;
    for (const std::string &p : paths)
        fprintf(*list, "%s\n", p.c_str());
    rewind(*list);
    vrel_session_def_t *d = s->def;
    d->srclist_stream = *list;
    uint16_t len = 0;
    int rc = build_addpath_session_req_msg(s, d->addpath_buf, &len);
    /* The reader closes a list it has read to its end. */
    if (d->srclist_stream == nullptr)
        *list = nullptr;
    d->srclist_stream = nullptr;
    if (rc <= 0)
        return false;
    d->addpath_len = len;
    d->addpath_paths = static_cast<uint16_t>(paths.size());
    d->addpath_state = VREL_ADDPATH_BUF_PACKED;
    return true;
}

int run_client() {
    if (!load_conf())
        return fail("conf");
    vrel_session_t *s = vrel_session_create(0);
    if (s == nullptr)
        return fail("session");
    s->head.ds_flag = 1;
    zv_uuid_t id;
    char uuid[40];
    zv_uuid_init(id);
    zv_uuid_string(id, uuid);
    vrel_session_init(s, client_definition(), uuid);
    if (!arg("ver_data").empty())
        s->ver_data = static_cast<uint32_t>(strtoul(arg("ver_data").c_str(), nullptr, 16));
    if (!arg("pipeline").empty())
        s->def->pipeline_depth = atoi(arg("pipeline").c_str());
    // Rate caps of the client's own, which only a server's configuration may set.
    if (!arg("caps").empty())
        s->target_cap = s->min_cap = strtoull(arg("caps").c_str(), nullptr, 10);
    if (s->error.code != 0)
        return fail("init");

    zv_feed_t plain;
    zv_feed_t *feed = nullptr;
    zv_ssh_feed_t *ssh = nullptr;
    int fd = -1;
    if (!arg("ssh").empty()) {
        fd = tcp_connect(static_cast<uint16_t>(atoi(arg("ssh").c_str())));
        ssh = zv_ssh_init_feed(1, 1);
        if (fd < 0 || ssh == nullptr)
            return fail("ssh connect");
        char fp[ZV_SSH_FINGERPRINT_LEN + 1] = "";
        snprintf(fp, sizeof(fp), "%s", arg("fp").c_str());
        int rc = zv_ssh_connect(ssh, &fd, fp, arg("user").c_str(), nullptr, arg("key").c_str(),
                                nullptr, nullptr, "zvcp -S. -V1", 0, 0);
        put("ssh_rc", rc);
        if (rc != 0)
            return fail("ssh login");
        zv_ssh_set_nonblocking(ssh);
        feed = &ssh->feed;
    } else {
        fd = tcp_connect(static_cast<uint16_t>(atoi(arg("port").c_str())));
        if (fd < 0)
            return fail("connect");
        set_nonblocking(fd);
        zv_feed_init_from_sockets(&plain, fd, fd);
        feed = &plain;
    }
    int rc = vrel_session_open(s, feed, hook);
    put("open_rc", rc);
    put("hook_calls", g_hook_calls);
    report_handshake(s);
    FILE *list = nullptr;
    if (rc == 0 && s->error.code == 0 && !arg("addpath").empty()) {
        bool packed = pack_addpath(s, split(arg("addpath")), &list);
        put("addpath_sent", packed ? vrel_sess_addpath_msg_send(s) : -2);
    }
    vrel_session_close(s, 0, 0, nullptr, 1);
    report_session("close_", s);
    if (list != nullptr)
        fclose(list);
    if (ssh != nullptr)
        zv_ssh_disconnect(ssh, 0, nullptr);
    free(ssh);
    if (ssh == nullptr)
        zv_feed_fini(&plain);
    if (fd >= 0)
        close(fd);
    vrel_mem_free(s);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (eq != nullptr)
            g_args[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    signal(SIGPIPE, SIG_IGN);
    zv_log_init(ZV_LOGTYPE_FILE, "-");
    zv_dbg_set(1);
    int rc = arg("role") == "server" ? run_server() : run_client();
    conf_fini();
    zv_uac_deinitialize();
    zv_log_cleanup();
    return rc;
}

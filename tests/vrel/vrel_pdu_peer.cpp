// Control-channel peer: the server end of a session's PDU exchange over a real TCP connection.
// It listens on 127.0.0.1 (port chosen by the system, printed as "port=N"), accepts one
// connection and then, as a server does: reads and parses the OpenSession request, answers with
// its response, takes the AddPath PDUs (a second one arrives while the first chunk's slot is
// still in use, so it is queued and taken once the slot is free), sends the end-of-UDP-set-up
// PDU and exchanges CloseSession PDUs. What it saw goes to standard output as "key=value"
// lines; log lines go to standard error.
//
//   vrel_pdu_peer
//
// Exit status 0 when the exchange ran (the test judges the report), 2 on a failure, each
// failure also reported as "error=<what>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vrel_mem.h"
#include "vrel_opt_sess.h"
#include "vrel_pdu.h"
#include "vrel_session.h"
#include "vrel_srclist.h"
#include "zv_feed.h"
#include "zv_log.h"
#include "zv_queue.h"
#include "zv_sockaddr.h"

namespace {

constexpr int32_t k_timeout_ms = 30000;

int fail(const char *what) {
    printf("error=%s\n", what);
    fflush(stdout);
    return 2;
}

/* One whole PDU from |feed| into |buf| (65,536 bytes); its length, or 0 on failure. */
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

bool write_all(zv_feed_t *feed, const uint8_t *buf, size_t len) {
    size_t put = 0;
    return zv_feed_write_timeout(feed, buf, len, &put, k_timeout_ms) == 0 && put == len;
}

/* Reports and frees the paths of the current slot, then moves to the other slot. */
void consume_slot(vrel_session_def_t *def, const char *key) {
    vrel_pathchunk_t &slot = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    printf("%s=%u", key, slot.count);
    if (slot.count > 0)
        printf(" first=%s last=%s", slot.paths[0], slot.paths[slot.count - 1]);
    printf("\n");
    vrel_pathchunk_clear(&slot);
    def->chunk_index = static_cast<uint8_t>((def->chunk_index + 1) % VREL_PATHCHUNK_SLOTS);
}

int serve(int fd) {
    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, fd, fd);
    vrel_session_t *s = vrel_session_create(0);
    if (s == nullptr)
        return fail("session");
    s->server = 1;
    s->feed = &feed;
    s->def = vrel_session_def_create();
    if (zv_build_server_sourcelist(s->def) != 0)
        return fail("sourcelist");
    std::vector<uint8_t> buf(VREL_CTL_BUF_SIZE);

    uint32_t n = read_pdu(&feed, buf.data());
    if (n == 0 || parse_open_session_req_msg(s, buf.data(), n) != 0)
        return fail("request");
    char ip[64];
    zv_sock_get_ipaddrstr(&s->peer_addr, ip, sizeof(ip));
    printf("peer=%s:%u\n", ip, s->peer_port);
    printf("direction=%d\n", s->def->direction);
    printf("chunked=%d list_end=%d\n", s->def->chunked, s->def->list_end);
    printf("peer_ver_data=%x\n", s->peer_ver_data);
    printf("dest=%s\n", s->def->dest != nullptr ? s->def->dest : "");
    vrel_session_role_init(s);

    /* The server's answer: its own rates. */
    s->rates.policy = VREL_POLICY_ADAPTIVE;
    s->rates.priority = VREL_PRIORITY_NORMAL;
    s->rates.target_rate = 50000000;
    s->rates.min_rate = 0;
    uint16_t len = 0;
    if (build_open_session_rsp_msg(s, buf.data(), &len) <= 0 || !write_all(&feed, buf.data(), len))
        return fail("response");

    /* The request's chunk is handed to the work loop; its slot is free again. */
    consume_slot(s->def, "request_paths");
    int taken = 0;
    while (!s->def->list_end) {
        n = read_pdu(&feed, buf.data());
        if (n == 0)
            return fail("addpath read");
        int rc = parse_addpath_session_msg(s, buf.data(), n);
        printf("addpath=%d\n", rc);
        if (rc < 0)
            return fail("addpath");
        if (rc == 0) {
            taken++;
            /* Keep the first chunk's slot busy so that the next PDU must wait in the queue. */
            if (taken == 1)
                continue;
        }
        consume_slot(s->def, "addpath_paths");
        while (zv_concurrent_queue_size(s->addpath_q) > 0) {
            void *item = nullptr;
            if (zv_concurrent_dequeue(s->addpath_q, &item) != 0 || item == nullptr)
                return fail("dequeue");
            uint16_t qlen = 0;
            memcpy(&qlen, item, sizeof(qlen));
            rc = parse_addpath_session_msg(s, static_cast<uint8_t *>(item) + sizeof(qlen), qlen);
            vrel_mem_free(item);
            printf("dequeued=%d\n", rc);
            consume_slot(s->def, "addpath_paths");
        }
    }

    s->pmtu = 1492;
    s->brtt = 7;
    uint32_t stop_len = 0;
    build_udp_sessini_stop_msg(s, buf.data(), &stop_len);
    if (!write_all(&feed, buf.data(), stop_len))
        return fail("stop");

    n = read_pdu(&feed, buf.data());
    if (n == 0 || parse_close_session_msg(s, buf.data(), n) != 0)
        return fail("close read");
    printf("peer_errcode=%d peer_errtext=%s peer_total_blocks=%llu\n", s->sender_result.errcode,
           s->sender_result.errtext,
           static_cast<unsigned long long>(s->sender_result.total_blocks));
    printf("session_errcode=%d\n", s->error.code);
    s->stats.blocks_total = 4242;
    s->stats.xfer_bytes = 4243;
    if (build_close_session_msg(s, buf.data(), &len) <= 0 || !write_all(&feed, buf.data(), len))
        return fail("close write");
    fflush(stdout);
    s->feed = nullptr;
    vrel_session_release(s);
    vrel_session_fini(s);
    vrel_mem_free(s);
    zv_feed_fini(&feed);
    return 0;
}

} // namespace

int main() {
    zv_log_init(ZV_LOGTYPE_FILE, "-");
    /* The peer's address must come from the connection, not from an SSH session around us. */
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
    printf("port=%u\n", ntohs(a.sin_port));
    fflush(stdout);
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, k_timeout_ms) != 1)
        return fail("accept timeout");
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    if (fd < 0)
        return fail("accept");
    int rc = serve(fd);
    close(fd);
    fflush(stdout);
    return rc;
}

// Virtual-link peer: runs two local links of one trunk (two sessions with their own session
// hashes) inside the network namespace its parent made for it, lets them exchange statistics by
// multicast over the loopback interface, and reports what each link saw as "key=value" lines on
// standard output. Log lines go to standard error.
//
//   vrel_vlink_peer
//
// Exit status 0 when it ran (the test judges the report), 3 when the loopback interface cannot
// be set up for multicast.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vrel_rate.h"
#include "vrel_rate_registry.h"
#include "vrel_vlink.h"
#include "vrel_vlink_msg.h"
#include "vrel_vlink_session.h"
#include "zv_log.h"
#include "zv_time.h"

namespace {

constexpr uint16_t k_link_id = 7;
constexpr uint16_t k_port = 55001;

// The namespace's loopback interface comes up without the MULTICAST flag.
bool loopback_multicast() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

vrel_vlink_t *make_link(const char *uuid) {
    vrel_vlink_conf_t c;
    memset(&c, 0, sizeof(c));
    c.type = VREL_VLINK_TYPE_LOCAL;
    c.update_policy = 1;
    c.enabled = 1;
    c.link_id = k_link_id;
    c.session_hash = vrel_vlink_session_hash(uuid);
    c.direction = VREL_VLINK_DIR_RECV;
    c.capacity = 10000000; // triggers: 1250 bytes or 10 ms
    c.max_sock_buf = 262144;
    c.port = k_port;
    zv_sock_store_ipaddr("127.0.0.1", &c.iface, nullptr);
    return vrel_vlink_create(&c, nullptr);
}

// An observer on the group: joins it and reads statistics datagrams as any host could.
int observer() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(k_port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0)
        return -1;
    struct ip_mreq mreq;
    inet_pton(AF_INET, "239.255.0.7", &mreq.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0)
        return -1;
    struct in_addr ifaddr;
    inet_pton(AF_INET, "127.0.0.1", &ifaddr);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr));
    return fd;
}

void send_raw(int fd, const uint8_t *msg, size_t len) {
    struct sockaddr_in g;
    memset(&g, 0, sizeof(g));
    g.sin_family = AF_INET;
    g.sin_port = htons(k_port);
    inet_pton(AF_INET, "239.255.0.7", &g.sin_addr);
    sendto(fd, msg, len, 0, reinterpret_cast<struct sockaddr *>(&g), sizeof(g));
}

// Reads and drops whatever waits on |fd|.
void drain(int fd) {
    uint8_t buf[64];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

// True when |fd| has a datagram waiting.
bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Waits at most |ms| for something to arrive, then takes everything waiting on the links and
// the observer (the observer remembers the byte count of the last datagram from |a|).
void pump(vrel_vlink_t *a, vrel_vlink_t *b, int obs, uint32_t *observed_bytes, int ms) {
    struct pollfd p[3] = {
        {vlink_socket(a), POLLIN, 0}, {vlink_socket(b), POLLIN, 0}, {obs, POLLIN, 0}};
    if (poll(p, 3, ms) <= 0)
        return;
    for (int i = 0; i < 1000 && readable(vlink_socket(a)); i++)
        vlink_check_and_update(a, nullptr);
    for (int i = 0; i < 1000 && readable(vlink_socket(b)); i++)
        vlink_check_and_update(b, nullptr);
    uint8_t buf[64];
    ssize_t n;
    while ((n = recv(obs, buf, sizeof(buf), MSG_DONTWAIT)) >= 0) {
        vlink_stat_msg_t m;
        if (n == VLINK_STAT_MSG_LEN && parse_vlink_stat_msg(buf, 12, &m) == 0 &&
            observed_bytes != nullptr && m.session_hash == a->session_hash)
            *observed_bytes = m.bytes;
    }
}

} // namespace

int main() {
    zv_log_init(ZV_LOGTYPE_FILE, "-");
    if (!loopback_multicast()) {
        fprintf(stderr, "cannot switch multicast on for lo\n");
        return 3;
    }
    vrel_vlink_t *a = make_link("00000000-0000-0000-0000-000000000001");
    vrel_vlink_t *b = make_link("00000000-0000-0000-0000-000000000002");
    printf("created=%d\n", a != nullptr && b != nullptr);
    if (a == nullptr || b == nullptr)
        return 0;
    printf("distinct=%d\n", a->session_hash != b->session_hash);
    printf("startA=%d\n", vlink_local_start(a));
    printf("startB=%d\n", vlink_local_start(b));
    int obs = observer();
    printf("observer=%d\n", obs >= 0);

    // Both sessions move data for a while: each broadcasts when its byte trigger is reached and
    // takes everybody's statistics, its own included. The swarm size settles after a tick change.
    struct timeval start, now;
    zv_time_gettimeofday(&start, nullptr);
    bool both_seen = false;
    while (!both_seen) {
        vlink_add_bytes(a, 1500);
        vlink_add_bytes(b, 1500);
        vlink_check_bytes_and_broadcast(a);
        vlink_check_bytes_and_broadcast(b);
        pump(a, b, obs, nullptr, 5);
        usleep(2000);
        both_seen = a->rc.swarm_size == 2 && b->rc.swarm_size == 2;
        zv_time_gettimeofday(&now, nullptr);
        if (zv_time_get_usec_diff(&now, &start) > 30000000)
            break; // a generous bound; the test reports what was seen
    }
    printf("swarmA=%u\n", a->rc.swarm_size);
    printf("swarmB=%u\n", b->rc.swarm_size);
    printf("queueA=%llu\n", static_cast<unsigned long long>(a->Ql_smooth));
    vrel_vlink_counters_t ca;
    vlink_get_counters(a, &ca);
    printf("takenA=%llu\n", static_cast<unsigned long long>(ca.taken));

    // A broadcast that fails keeps its bytes for the next one.
    uint32_t observed = 0;
    while (vlink_check_time_and_broadcast(a, nullptr) == 0 && a->bytes_since_bcast != 0)
        pump(a, b, obs, nullptr, 20);
    pump(a, b, obs, nullptr, 50);
    drain(obs);
    vlink_add_bytes(a, 700);
    uint16_t port = ntohs(zv_sock_get_port(&a->group));
    zv_sock_set_port(&a->group, 0); // sending to port 0 is refused
    int failed = vlink_check_time_and_broadcast(a, nullptr);
    for (int i = 0; i < 100 && failed == 0; i++) {
        usleep(20000);
        failed = vlink_check_time_and_broadcast(a, nullptr);
    }
    printf("failed=%d\n", failed);
    zv_sock_set_port(&a->group, port);
    vlink_add_bytes(a, 300);
    usleep(20000);
    printf("resent=%d\n", vlink_check_time_and_broadcast(a, nullptr));
    for (int i = 0; i < 200 && observed == 0; i++)
        pump(a, b, obs, &observed, 20);
    printf("carried=%u\n", observed);

    // Statistics for another link and impossible ones reach the group but not the model.
    vrel_vlink_counters_t before;
    vlink_get_counters(b, &before);
    uint8_t msg[VLINK_STAT_MSG_LEN];
    vlink_stat_msg_encode(msg, 8, 0x1234, VREL_VLINK_DIR_RECV, 5000000);
    send_raw(obs, msg, sizeof(msg));
    vlink_stat_msg_encode(msg, k_link_id, 0x1234, VREL_VLINK_DIR_RECV, 5000000);
    msg[7] = 9; // direction 9
    send_raw(obs, msg, sizeof(msg));
    send_raw(obs, msg, 11);
    vrel_vlink_counters_t after = before;
    for (int i = 0; i < 200; i++) {
        pump(a, b, obs, nullptr, 20);
        vlink_get_counters(b, &after);
        if (after.foreign_link > before.foreign_link && after.impossible > before.impossible &&
            after.bad_size > before.bad_size)
            break;
    }
    printf("foreign=%llu\n",
           static_cast<unsigned long long>(after.foreign_link - before.foreign_link));
    printf("impossible=%llu\n",
           static_cast<unsigned long long>(after.impossible - before.impossible));
    printf("badsize=%llu\n", static_cast<unsigned long long>(after.bad_size - before.bad_size));
    printf("takenB=%llu\n", static_cast<unsigned long long>(after.taken - before.taken));

    // Off and on again through a change, as the management channel asks for it; turning the
    // link on switches its rate module on.
    vrel_rate_module_params_t params{};
    params.policy = 1;
    params.priority = 2;
    params.target_rate = params.r_est = 10000000;
    rtt_t rtt;
    rtt_init(&rtt, RTT_MODE_RATE);
    a->rate_module =
        vrel_create_rate_module(VREL_RM_TYPE_VLINK, 0, 0, &rtt, nullptr, &a->rc, &params, nullptr);
    vrel_vlink_change_t off = {1, 0, k_link_id, 0, VREL_VLINK_CHANGE_ONOFF, 0};
    vlink_submit_change(a, &off);
    vlink_apply_pending(a, nullptr, 1);
    printf("offsocket=%d\n", vlink_socket(a));
    vrel_vlink_change_t on = {1, 0, k_link_id, 1, VREL_VLINK_CHANGE_ONOFF, 0};
    vlink_submit_change(a, &on);
    vlink_apply_pending(a, nullptr, 1);
    printf("onsocket=%d\n", vlink_socket(a) >= 0);
    printf("moduleon=%d\n", vrel_rate_module_is_enabled(a->rate_module));
    vrel_rate_module_cleanup(a->rate_module);

    printf("shutdownB=%d\n", vlink_local_shutdown(b));
    fflush(stdout);
    close(obs);
    vrel_vlink_destroy(a);
    vrel_vlink_destroy(b);
    zv_log_cleanup();
    return 0;
}

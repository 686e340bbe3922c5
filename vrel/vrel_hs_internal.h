/*
 * vrel_hs_internal.h - helpers that the handshakes (open, accept, close)
 * share: the control-channel time-out, control-feed reads and writes, and
 * the starting rates a client settles before it talks to the server.
 * Internal to the engine layer (C++ only, nothing exported).
 */
#ifndef VREL_HS_INTERNAL_H
#define VREL_HS_INTERNAL_H

#ifndef __cplusplus
#error "vrel_hs_internal.h is internal C++"
#endif

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "vrel_conf.h"
#include "vrel_io.h"
#include "vrel_rate.h"
#include "vrel.h"
#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "vrel_vlink_session.h"
#include "zv_feed.h"

namespace vrel_hs {

/* Time-out of every control-channel read and write: session_timeout_sec (60 s when unset), ms. */
inline int32_t timeout_ms() {
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    uint32_t sec = uos != nullptr ? uos->session_timeout_sec : 0;
    conf_uos_release(uos);
    if (sec == 0)
        sec = 60;
    uint64_t ms = static_cast<uint64_t>(sec) * 1000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

/*
 * Reads |len| bytes of the peer's next PDU from the session's control feed
 * (counted): up to |idle| ms pass before its first byte, then the whole PDU
 * (header and body, read with the same |clock|, which the caller set to the
 * session time-out) must come within the clock's time. The feed's result,
 * the bytes in |*got| (vrel_feed_read_msg).
 */
inline int ctl_read_msg(vrel_session_t *s, void *buf, size_t len, size_t *got, int32_t idle,
                        vrel_msg_clock_t *clock) {
    *got = 0;
    return vrel_feed_read_msg(s, s->feed, buf, len, got, idle, clock);
}

/* Writes |len| bytes to the session's control feed (counted); the feed's result, the bytes in
 * |*put|. */
inline int ctl_write(vrel_session_t *s, const void *buf, size_t len, size_t *put, int32_t tmout) {
    *put = 0;
    return vrel_feed_write_timeout(s, s->feed, buf, len, put, tmout);
}

/*
 * Turns Nagle's algorithm off on a control descriptor that is a TCP socket
 * (nothing for pipes, files or other sockets). The handshakes and the work
 * loops write small messages one after another and wait for answers: with
 * Nagle on, each small write behind unacknowledged data waits for the peer's
 * (possibly delayed) acknowledgement, a round trip or more per step on a long
 * path. True when the option is on afterwards.
 */
inline bool tcp_nodelay(int fd) {
    if (fd < 0)
        return false;
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return false;
    struct sockaddr_storage a;
    len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0 ||
        (a.ss_family != AF_INET && a.ss_family != AF_INET6))
        return false;
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

/* Both descriptors of a control feed (the same socket, or a pair), see tcp_nodelay. */
inline void feed_nodelay(const zv_feed_t *feed) {
    if (feed == nullptr)
        return;
    tcp_nodelay(feed->rfd);
    if (feed->wfd != feed->rfd)
        tcp_nodelay(feed->wfd);
}

/* The feed's last error text, "-" when it has none. */
inline const char *feed_error(const vrel_session_t *s) {
    return s->feed != nullptr && s->feed->errstr[0] != '\0' ? s->feed->errstr : "-";
}

/*
 * A client's starting rates: target 10,000,000 bps when unset, minimum 0
 * when unset, policy adaptive when unset, priority normal when 0, the
 * minimum at most the target; the network rate algorithm from the user
 * option of the direction when the definition names none.
 */
inline void client_rate_defaults(vrel_session_t *s) {
    vrel_rate_params_t &r = s->rates;
    if (r.target_rate == VREL_RATE_UNSET)
        r.target_rate = VREL_RATE_DEFAULT_TARGET;
    if (r.min_rate == VREL_RATE_UNSET)
        r.min_rate = 0;
    if (r.policy == VREL_POLICY_UNSET)
        r.policy = VREL_POLICY_ADAPTIVE;
    if (r.priority == VREL_PRIORITY_UNSET)
        r.priority = VREL_PRIORITY_NORMAL;
    if (r.min_rate > r.target_rate)
        r.min_rate = r.target_rate;
    vrel_session_def_t *def = s->def;
    if (def != nullptr && def->net_rc_alg == 0) {
        zv_uac_user_option_set_t *uos = conf_uos_acquire();
        if (uos != nullptr) {
            if (def->direction == VREL_DIR_RECV)
                def->net_rc_alg =
                    static_cast<uint16_t>(uos->transfer_in_bandwidth_flow_network_rc_module);
            else if (def->direction == VREL_DIR_SEND)
                def->net_rc_alg =
                    static_cast<uint16_t>(uos->transfer_out_bandwidth_flow_network_rc_module);
        }
        conf_uos_release(uos);
    }
}

/*
 * The virtual-link settings of both ends as the session's definition holds
 * them, for |trunk| (the caller sets |start| where it has one).
 */
inline vrel_vlink_session_conf_t vlink_conf(const vrel_session_t *s,
                                            const zv_uac_trunk_option_set_t *trunk) {
    const vrel_session_def_t *def = s->def;
    vrel_vlink_session_conf_t conf{};
    conf.trunk = trunk;
    conf.uuid = s->head.uuid;
    conf.direction = def->direction;
    conf.ipv6 = s->ipv6;
    conf.max_sock_buf = def->max_sock_buf;
    conf.session_trunk_id = s->trunk_id;
    conf.local = {def->vl_enabled,      static_cast<uint16_t>(def->vl_trunk_id),
                  def->vl_capacity,     def->vl_target_queue,
                  def->vl_min_queue,    def->vl_tightness_in,
                  def->vl_tightness_out};
    conf.peer = {def->vl_remote_enabled,      static_cast<uint16_t>(def->vl_remote_id),
                 def->vl_remote_capacity,     def->vl_remote_target_queue,
                 def->vl_remote_min_queue,    def->vl_remote_tightness_in,
                 def->vl_remote_tightness_out};
    conf.quiet = g_vrel != nullptr ? static_cast<int>(g_vrel->quiet) : 0;
    return conf;
}

} // namespace vrel_hs

#endif /* VREL_HS_INTERNAL_H */

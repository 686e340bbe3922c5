/*
 * vrel_vlink.cpp - virtual links: record, multicast socket, broadcasts,
 * the common-queue model, swarm count and reconfiguration.
 */
#include "vrel_vlink.h"

#include <errno.h>
#include <stddef.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "parse_config_options_trunk.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_udp.h"
#include "vrel_vlink_msg.h"
#include "zv_log.h"
#include "zv_sock.h"
#include "zv_time.h"

namespace {

// Marks a swarm table entry that no report has touched. Ticks count seconds up from 0 on a new
// link, so its first ticks differ from this value.
constexpr uint16_t k_swarm_unseen = 0xFFFF;
constexpr size_t k_recv_size = 2048;

/* Holds a link's lock for a scope. */
class LinkLock {
public:
    // Locks for as long as the object lives, so early returns release the lock too. The helpers
    // ending in _locked expect the caller to hold it and do not take it themselves. |link| must
    // not be null.
    explicit LinkLock(vrel_vlink_t *link) : link_(link) { zv_mutex_acquire(&link_->lock); }
    ~LinkLock() { zv_mutex_release(&link_->lock); }
    // A copy would release the same lock a second time.
    LinkLock(const LinkLock &) = delete;
    LinkLock &operator=(const LinkLock &) = delete;

private:
    vrel_vlink_t *link_;
};

int64_t usec_between(const struct timeval *later, const struct timeval *earlier) {
    return (static_cast<int64_t>(later->tv_sec) - earlier->tv_sec) * 1000000 +
           (static_cast<int64_t>(later->tv_usec) - earlier->tv_usec);
}

// Lets a caller supply the time, so that one moment serves a whole operation; null reads the wall
// clock.
void clock_or(const struct timeval *in, struct timeval *out) {
    if (in != nullptr)
        *out = *in;
    else
        zv_time_gettimeofday(out, nullptr);
}

/* The errors a data thread rides out: the datagram is lost, the link goes on. */
bool udp_err_recoverable(int err) {
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == EMSGSIZE ||
           err == ECONNRESET || err == ECONNREFUSED || err == ENOBUFS || err == ENOTCONN;
}

/* Numeric text of an address (empty on failure). */
void addr_text(const zv_sock_addr_t *addr, char *buf, size_t size) {
    // |buf| needs at least one byte. start_locked tests for the empty string to notice an address
    // that could not be printed.
    if (zv_sock_get_ipaddrstr(addr, buf, size) != 0)
        buf[0] = '\0';
}

// sendto needs the length of the real address type, not that of the larger storage type; a family
// other than AF_INET6 is taken as IPv4.
socklen_t addr_len(const zv_sock_addr_t *addr) {
    return addr->ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

// Turns queue lengths in milliseconds into bytes at the current capacity: 1,000,000 bps and 50 ms
// give 1,000,000 * 50 / 8000 = 6250 bytes. It has to run again whenever the capacity or either
// queue length changes.
void compute_bounds(vrel_vlink_t *l) {
    l->Qmax = l->capacity * l->target_queue / 8000;
    l->Qmin = l->capacity * l->min_queue / 8000;
}

// Derives the rate control view from the queue state: both queue lengths in milliseconds, and |x|,
// the place of the smoothed queue between Qmin (0) and Qmax (1). Whatever changes Ql, Ql_smooth,
// the bounds or the capacity must call it afterwards, or the view goes stale.
void update_vlq_locked(vrel_vlink_t *l) {
    float cap = static_cast<float>(l->capacity);
    float bits = static_cast<float>(static_cast<double>(l->Ql) * 8.0);
    float sbits = static_cast<float>(static_cast<double>(l->Ql_smooth) * 8.0);
    // 12,500 bytes at 1,000,000 bps are 100,000 bits, hence 100 ms. A capacity of 0 gives 0 rather
    // than a division by zero.
    l->rc.ql_cur = cap > 0.0f ? bits * 1000.0f / cap : 0.0f;
    l->rc.ql = cap > 0.0f ? sbits * 1000.0f / cap : 0.0f;
    // With Qmin 1000 and Qmax 5000, a smoothed queue of 2000 gives x = 0.25. When both bounds are
    // equal and the queue sits exactly on them, the last branch avoids dividing by zero.
    if (l->Ql_smooth < l->Qmin)
        l->rc.x = 0.0f;
    else if (l->Ql_smooth > l->Qmax)
        l->rc.x = 1.0f;
    else if (l->Qmax > l->Qmin)
        l->rc.x =
            static_cast<float>(l->Ql_smooth - l->Qmin) / static_cast<float>(l->Qmax - l->Qmin);
    else
        l->rc.x = 0.0f;
}

void set_speed_locked(vrel_vlink_t *l, uint64_t capacity) {
    // Taken from the old bounds, so it must come before compute_bounds. It carries the proportion
    // of QB to Qmax over to the new speed: QB 15,000 over Qmax 10,000 is 1.5, and a doubled
    // capacity then gives Qmax 20,000 and QB 30,000.
    float ratio = l->Qmax > 0 ? static_cast<float>(l->QB) / static_cast<float>(l->Qmax) : 1.0f;
    // Raises a smaller ratio to 1, so a speed change does not leave the queue limit below Qmax.
    if (!(ratio >= 1.0f))
        ratio = 1.0f;
    l->capacity = capacity;
    compute_bounds(l);
    l->QB = static_cast<uint64_t>(ratio * static_cast<float>(l->Qmax));
    // A lower speed can shrink QB below the modelled queue. Both queue values are cut to it, since
    // the rest of the model keeps them at or under QB.
    if (l->Ql > l->QB)
        l->Ql = l->QB;
    if (l->Ql_smooth > l->QB)
        l->Ql_smooth = l->QB;
    if (zv_dbg_level() >= 1)
        zv_dbg("Set vlink %hu to %llubps Qmax=%llu Qmin=%llu QB=%llu", l->link_id,
               static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(l->Qmax),
               static_cast<unsigned long long>(l->Qmin), static_cast<unsigned long long>(l->QB));
}

/* Index of the interface holding the IPv6 address |addr|; 0 when none or unset. */
unsigned ipv6_ifindex(const zv_sock_addr_t *addr) {
    // Index 0 leaves the choice of interface to the system, which is what an unset address asks
    // for.
    if (addr->ss_family != AF_INET6 || zv_sock_is_null_ipaddr(addr))
        return 0;
    const auto *want = reinterpret_cast<const struct sockaddr_in6 *>(addr);
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    unsigned index = 0;
    for (struct ifaddrs *i = list; i != nullptr && index == 0; i = i->ifa_next) {
        // An interface without an address is listed with a null ifa_addr.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6)
            continue;
        const auto *have = reinterpret_cast<const struct sockaddr_in6 *>(i->ifa_addr);
        // Compares the bare address and not the whole structure, because |addr| also carries the
        // link's port.
        if (memcmp(&have->sin6_addr, &want->sin6_addr, sizeof(struct in6_addr)) == 0)
            index = if_nametoindex(i->ifa_name);
    }
    freeifaddrs(list);
    return index;
}

/* Joins (|join|) or leaves the group on the link's interface; 0 or errno. */
int membership(vrel_vlink_t *l, bool join) {
    int rc;
    if (l->ipv6) {
        struct ipv6_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        mreq.ipv6mr_multiaddr = reinterpret_cast<const struct sockaddr_in6 *>(&l->group)->sin6_addr;
        // IPv6 names the interface by index and IPv4 by its address, so the two families fill
        // different requests. In both, a zero value lets the system pick.
        mreq.ipv6mr_interface = ipv6_ifindex(&l->iface);
        rc = setsockopt(l->socket, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &mreq,
                        sizeof(mreq));
        return rc == 0 ? 0 : errno;
    }
    struct ip_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr = reinterpret_cast<const struct sockaddr_in *>(&l->group)->sin_addr;
    mreq.imr_interface = reinterpret_cast<const struct sockaddr_in *>(&l->iface)->sin_addr;
    return join ? zv_sock_add_ip_mcast_membership(&l->socket, &mreq)
                : zv_sock_drp_ip_mcast_membership(&l->socket, &mreq);
}

/*
 * The multicast socket: the session's UDP socket creator on the wildcard
 * address of the link's family and the link's port (the next free one of
 * 10000 when it cannot be shared), with address reuse so that the sessions
 * of one host share the port. Returns the descriptor, or -1 with an engine
 * code in |code|.
 */
int create_mcast_socket(vrel_vlink_t *l, zv_sock_addr_t *bound, int *code) {
    // A size of 0 asks for nothing the creator could grant; keep a modest default then.
    uint32_t buf = l->max_sock_buf != 0 ? l->max_sock_buf : 1u << 20;
    int fd = create_udp_socket(nullptr, l->port, l->ipv6, 1, 1,
                               l->direction == VREL_VLINK_DIR_SEND ? 1 : 2, buf, 0, bound, code);
    if (fd < 0)
        return -1;
    // Hear only the groups this socket joined, not every group some other socket of the host
    // joined on the same port.
    int off = 0;
    // The results are ignored because a refusal merely lets more groups through;
    // vlink_process_stat still drops reports that carry another link's id.
    if (l->ipv6) {
#ifdef IPV6_MULTICAST_ALL
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof(off));
#endif
    } else {
        (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
    }
    return fd;
}

// The whole seconds since |tick_origin|: 2.7 s is tick 2. A clock before the origin gives 0, and
// the 16-bit value wraps to 0 after 65,535.
uint16_t tick_of(const vrel_vlink_t *l, const struct timeval *now) {
    int64_t us = usec_between(now, &l->tick_origin);
    if (us < 0)
        us = 0;
    return static_cast<uint16_t>(us / 1000000);
}

// Opens the multicast side of a local link that is already marked enabled. The caller holds the
// lock, and vlink_reconf_local sets |enabled| first for this reason.
int start_locked(vrel_vlink_t *l) {
    if (!l->enabled || l->type != VREL_VLINK_TYPE_LOCAL)
        return VREL_E_VLINK_START;
    // Starting a link that already has a socket succeeds and changes nothing.
    if (l->socket >= 0)
        return 0;
    uint32_t tB = 0, tT = 0;
    // Sets the byte and time limits that vlink_check_bytes_and_broadcast and
    // vlink_check_time_and_broadcast compare against.
    vlink_queue_bracket(l->capacity, &tB, &tT);
    l->vl_tB = tB;
    l->vl_tT = tT;
    if (zv_dbg_level() >= 1)
        zv_dbg("vlink_local: setting vl_tB=%u vl_tT=%u", l->vl_tB, l->vl_tT);

    zv_sock_addr_t bound;
    memset(&bound, 0, sizeof(bound));
    int code = 0;
    l->socket = create_mcast_socket(l, &bound, &code);
    if (l->socket < 0) {
        zv_err("virtual link: failed to create UDP socket, error=%d", code);
        return VREL_E_VLINK_START;
    }
    int rc = zv_sock_set_nonblocking(&l->socket);
    if (rc != 0) {
        zv_err("vlink: failed to set non-blocking socket, errno=%d", rc);
        return VREL_E_VLINK_START;
    }
    char gtext[ZV_SOCK_IPADDRSTR_LEN], itext[ZV_SOCK_IPADDRSTR_LEN];
    addr_text(&l->group, gtext, sizeof(gtext));
    addr_text(&l->iface, itext, sizeof(itext));
    rc = membership(l, true);
    if (rc != 0) {
        zv_err("vlink: failed to join the multicast group %s on interface %s, errno %d", gtext,
               itext, rc);
        return VREL_E_VLINK_START;
    }
    // Joining the group decides what is received; the outgoing interface and the hop limit are set
    // separately for the broadcasts. A failure in either merely warns, and the link runs with the
    // system's default.
    if (l->ipv6) {
        unsigned index = ipv6_ifindex(&l->iface);
        int hops = l->ttl;
        if (setsockopt(l->socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0)
            zv_err("Warning: vlink failed to set multicast outgoing interface, errno %d; use "
                   "default interface %s",
                   errno, "::");
        if (setsockopt(l->socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) != 0) {
            int cur = 0;
            socklen_t len = sizeof(cur);
            // errno is kept before getsockopt, which may overwrite it.
            int err = errno;
            getsockopt(l->socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &cur, &len);
            zv_err("Warning: vlink failed to set multicast packet TTL, errno %d; use default TTL "
                   "%hd",
                   err, static_cast<short>(cur));
        }
    } else {
        const auto *ifaddr = reinterpret_cast<const struct sockaddr_in *>(&l->iface);
        rc = zv_sock_set_ip_mcast_if(&l->socket, &ifaddr->sin_addr);
        if (rc != 0) {
            struct in_addr cur;
            memset(&cur, 0, sizeof(cur));
            zv_sock_get_ip_mcast_if(&l->socket, &cur);
            char ctext[ZV_SOCK_IPADDRSTR_LEN] = "";
            zv_sock_ntop(AF_INET, &cur, ctext, sizeof(ctext));
            zv_err("Warning: vlink failed to set multicast outgoing interface, errno %d; use "
                   "default interface %s",
                   rc, ctext);
        }
        int ttl = l->ttl;
        rc = zv_sock_set_ip_mcast_ttl(&l->socket, &ttl);
        if (rc != 0) {
            int cur = 0;
            zv_sock_get_ip_mcast_ttl(&l->socket, &cur);
            zv_err("Warning: vlink failed to set multicast packet TTL, errno %d; use default TTL "
                   "%hd",
                   rc, static_cast<short>(cur));
        }
    }
    // Restarts the clocks at this moment, so the time between creation and start counts neither as
    // queue drain nor as waiting time for a broadcast.
    struct timeval now;
    zv_time_gettimeofday(&now, nullptr);
    l->last_queue_update = now;
    l->last_bcast = now;
    // Takes the current tick as seen, so the first report does not look like a late tick change.
    l->link_tick = tick_of(l, &now);

    if (gtext[0] == '\0') {
        zv_err(l->ipv6 ? "cannot get ipaddrstr for ipv6mr_multiaddr"
                       : "cannot get ipaddrstr for imr_multiaddr");
        return VREL_E_VLINK_START;
    }
    char btext[ZV_SOCK_IPADDRSTR_LEN];
    addr_text(&bound, btext, sizeof(btext));
    zv_log("virtual link created: multicast socket %d, address %s:%d, multicast group %s iface %s",
           l->socket, btext, ntohs(zv_sock_get_port(&bound)), gtext, itext);
    return 0;
}

// Leaves the group and closes the socket, but leaves |enabled| to the caller. A link already
// marked off is refused, while an enabled one without a socket succeeds.
int shutdown_locked(vrel_vlink_t *l) {
    if (!l->enabled)
        return VREL_E_VLINK_SHUTDOWN;
    if (l->socket >= 0) {
        if (membership(l, false) != 0) {
            char gtext[ZV_SOCK_IPADDRSTR_LEN], itext[ZV_SOCK_IPADDRSTR_LEN];
            addr_text(&l->group, gtext, sizeof(gtext));
            addr_text(&l->iface, itext, sizeof(itext));
            zv_err("Warning: vlink failed to leave multicast group %s on interface %s", gtext,
                   itext);
            return VREL_E_VLINK_SHUTDOWN;
        }
        int rc = zv_sock_close(&l->socket);
        if (rc != 0) {
            zv_err("Warning: vlink failed to shutdown udp socket errno =%d", rc);
            return VREL_E_VLINK_SHUTDOWN;
        }
        l->socket = -1;
    }
    // Without a socket the link hears no other sessions, so the swarm shrinks to this one.
    l->swarm_counter = 0;
    l->rc.swarm_size = 1;
    return 0;
}

/* Sends the waiting bytes; 0 or -1. |now| is the time of a time-triggered broadcast. */
int broadcast_locked(vrel_vlink_t *l, const struct timeval *now) {
    uint8_t msg[VLINK_STAT_MSG_LEN];
    build_vlink_stat_msg(l, msg, l->link_id, l->bytes_since_bcast);
    ssize_t n = sendto(l->socket, msg, sizeof(msg), 0,
                       reinterpret_cast<const struct sockaddr *>(&l->group), addr_len(&l->group));
    struct timeval t;
    clock_or(now, &t);
    // A send that went out short has no errno of its own and is reported as EIO.
    if (n != static_cast<ssize_t>(sizeof(msg))) {
        int err = n < 0 ? errno : EIO;
        l->stat.send_errors++;
        // Failures are counted one by one but logged at most about once a second, since a broken
        // path would fail at every broadcast.
        if (usec_between(&t, &l->last_senderr_log) > 1000000) {
            zv_err("Error in sending vlink stat msg, errno=%d", err);
            l->last_senderr_log = t;
        }
        return -1;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("broadcasted vlink stat pdu (%u bytes)", l->bytes_since_bcast);
    // Cleared after a successful send and not before: a failed one keeps its bytes and the old
    // |last_bcast|, so the next check tries again with whatever has been added since.
    l->bytes_since_bcast = 0;
    l->last_bcast = t;
    return 0;
}

/* Logs a refused datagram for the 1st, 2nd, 4th, 8th ... time of its kind only. */
bool worth_logging(uint64_t count) {
    // A power of two has a single bit set: 4 & 3 is 0 and is logged, 6 & 5 is 4 and is not.
    // Callers count up first, so the first refusal arrives here as 1.
    return (count & (count - 1)) == 0;
}

// Puts the link back to its defaults, dropping its configuration, counters and pending change
// along with the queue state. The swarm table and the lock survive. vrel_vlink_create calls it
// unlocked, as no other thread knows the link yet.
void reset_locked(vrel_vlink_t *l) {
    // The group and interface addresses are needed to leave, so this comes before the clearing.
    if (l->socket >= 0) {
        membership(l, false);
        zv_sock_close(&l->socket);
    }
    // The pointer is put aside because the memset would lose the allocation.
    uint16_t *table = l->swarm_table;
    // Everything but the lock, which is the last field and may be held by the caller.
    memset(l, 0, offsetof(vrel_vlink_t, lock));
    l->swarm_table = table;
    if (table != nullptr) {
        for (size_t i = 0; i < VREL_VLINK_SWARM_TABLE_SIZE; i++)
            table[i] = k_swarm_unseen;
    }
    // Zero is a valid descriptor, so the cleared field must be set to -1, or later code would take
    // descriptor 0 for the link's socket.
    l->socket = -1;
    l->capacity = VREL_VLINK_DEFAULT_CAPACITY;
    l->link_id = 1;
    l->update_policy = 1;
    l->target_queue = VREL_VLINK_DEFAULT_TARGET_QUEUE;
    l->min_queue = 0;
    compute_bounds(l);
    l->QB = static_cast<uint64_t>(static_cast<double>(static_cast<float>(l->Qmax)) *
                                  VREL_VLINK_DEFAULT_QB_FACTOR);
    l->rc.k_inner = 0.5f;
    l->rc.k_outer = 1.0f;
    l->rc.swarm_size = 1;
    // The view points at the link's own capacity, so it follows speed changes without an update.
    // Its link pointer tells vrel_vlink_rc_snapshot which lock to take.
    l->rc.capacity = &l->capacity;
    l->rc.link = l;
}

} // namespace

// Chooses how much queueing time a link speed is given, 40, 10 or 5 ms, and derives from it the
// limits for broadcasting. Either output may be null.
uint32_t vlink_queue_bracket(uint64_t capacity, uint32_t *tB, uint32_t *tT) {
    uint32_t q = capacity < 5000000ULL ? 40 : (capacity <= 200000000ULL ? 10 : 5);
    if (tB != nullptr) {
        // The byte limit is a tenth of what the link carries in that time: 8,000,000 bps over 10
        // ms is 10,000 bytes, so |tB| is 1000. Values beyond 32 bits are capped, because
        // converting them would be undefined.
        float bytes = static_cast<float>(capacity) * static_cast<float>(q) / 8000.0f / 10.0f;
        *tB = bytes >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(bytes);
    }
    if (tT != nullptr)
        *tT = q != 0 ? q : 1;
    return q;
}

// Builds a link from |conf| without opening a socket; vlink_local_start does that for a local one.
// Each failure after the allocation goes through vrel_vlink_destroy, so the lock and |socket| must
// be valid before the first check.
vrel_vlink_t *vrel_vlink_create(const vrel_vlink_conf_t *conf, const struct timeval *now) {
    if (conf == nullptr)
        return nullptr;
    auto *l = static_cast<vrel_vlink_t *>(vrel_mem_calloc(1, sizeof(vrel_vlink_t)));
    if (l == nullptr) {
        zv_err("Error creating vlink: insufficient memory");
        return nullptr;
    }
    zv_mutex_init(&l->lock);
    // The zeroed allocation would otherwise make reset_locked and vrel_vlink_destroy close
    // descriptor 0.
    l->socket = -1;
    if (conf->type != VREL_VLINK_TYPE_LOCAL && conf->type != VREL_VLINK_TYPE_REMOTE) {
        zv_err("Error creating vlink: invalid type %d", conf->type);
        vrel_vlink_destroy(l);
        return nullptr;
    }
    // Swarm counting needs a table entry per session hash; a remote link gets no table, and
    // vlink_process_stat skips the counting when it is null.
    if (conf->type == VREL_VLINK_TYPE_LOCAL) {
        l->swarm_table =
            static_cast<uint16_t *>(vrel_mem_alloc(VREL_VLINK_SWARM_TABLE_SIZE * sizeof(uint16_t)));
        if (l->swarm_table == nullptr) {
            zv_err("Error creating vlink swarm_table: insufficient memory");
            vrel_vlink_destroy(l);
            return nullptr;
        }
    }
    // Fills the defaults and marks the table unseen. It must come before the configuration is
    // copied in, which it would wipe.
    reset_locked(l);
    if (conf->update_policy != 1 && conf->update_policy != 2) {
        zv_err("vrel_vlink_init failed: invalid update policy (%d)",
               static_cast<int>(conf->update_policy));
        vrel_vlink_destroy(l);
        return nullptr;
    }
    l->type = conf->type;
    l->update_policy = static_cast<uint8_t>(conf->update_policy);
    l->enabled = conf->enabled;
    l->direction = conf->direction;
    l->ignore_direction = conf->ignore_direction;
    l->link_id = conf->link_id != 0 ? conf->link_id : 1;
    l->session_hash = conf->session_hash;
    l->capacity = conf->capacity != 0 ? conf->capacity : VREL_VLINK_DEFAULT_CAPACITY;
    l->target_queue =
        conf->target_queue != 0 ? conf->target_queue : VREL_VLINK_DEFAULT_TARGET_QUEUE;
    l->min_queue = conf->min_queue;
    // Needs the capacity and both queue lengths set above, and must precede QB, which is a
    // multiple of Qmax.
    compute_bounds(l);
    double factor = conf->qb_factor != 0.0f ? static_cast<double>(conf->qb_factor)
                                            : VREL_VLINK_DEFAULT_QB_FACTOR;
    double qb = static_cast<double>(static_cast<float>(l->Qmax)) * factor;
    // A negative factor gives 0, since converting a negative value to an unsigned integer is
    // undefined.
    l->QB = qb > 0.0 ? static_cast<uint64_t>(qb) : 0;
    l->port = conf->port != 0 ? conf->port : VREL_VLINK_DEFAULT_PORT;
    // A TTL of 0 becomes 1 and one of 300 becomes 255, the largest the header field holds.
    l->ttl = conf->ttl == 0 ? 1 : (conf->ttl > 255 ? 255 : conf->ttl);
    l->ipv6 = conf->ipv6 != 0 ? 1 : 0;
    l->max_sock_buf = conf->max_sock_buf;
    // The settings are in thousandths: 500 becomes 0.5. A value of 0 or less selects the default.
    l->rc.k_inner = conf->tightness_in > 0.0f ? conf->tightness_in / 1000.0f : 0.5f;
    l->rc.k_outer = conf->tightness_out > 0.0f ? conf->tightness_out / 1000.0f : 1.0f;
    l->rc.swarm_size = 1;
    struct timeval t;
    clock_or(now, &t);
    // Ticks are counted from here, so |link_tick|, still 0 from the reset, matches the first
    // second.
    l->tick_origin = t;
    l->last_bcast = t;
    l->last_queue_update = t;

    if (l->type == VREL_VLINK_TYPE_LOCAL) {
        char text[ZV_SOCK_IPADDRSTR_LEN];
        if (conf->group.ss_family == 0) {
            // Without a configured group, the low byte of the link id becomes the last byte of the
            // IPv4 group. Link 258 therefore shares the group of link 2, and the id inside each
            // report tells them apart. The IPv6 default is the same for every link id.
            memset(&l->group, 0, sizeof(l->group));
            if (l->ipv6) {
                auto *g6 = reinterpret_cast<struct sockaddr_in6 *>(&l->group);
                g6->sin6_family = AF_INET6;
                g6->sin6_addr.s6_addr[0] = 0xff;
                g6->sin6_addr.s6_addr[1] = 0x05;
            } else {
                auto *g4 = reinterpret_cast<struct sockaddr_in *>(&l->group);
                g4->sin_family = AF_INET;
                g4->sin_addr.s_addr = htonl(0xEFFF0000u | (l->link_id & 0xFFu));
            }
        } else {
            if (zv_sock_copy_addr(&l->group, &conf->group, nullptr) != 0 ||
                !zv_sock_is_valid_mcast_addr(&l->group)) {
                addr_text(&conf->group, text, sizeof(text));
                zv_err("vrel_vlink_init failed: invalid multicast group address [%s]", text);
                vrel_vlink_destroy(l);
                return nullptr;
            }
            // The socket must speak the group's family, whatever the session uses.
            l->ipv6 = l->group.ss_family == AF_INET6 ? 1 : 0;
        }
        // Set after either branch, as both write the whole address and the port with it.
        // broadcast_locked sends to exactly this address.
        zv_sock_set_port(&l->group, l->port);

        // An unset interface becomes the zero address of the group's family, which leaves the
        // choice to the system.
        if (conf->iface.ss_family == 0) {
            memset(&l->iface, 0, sizeof(l->iface));
            l->iface.ss_family = l->ipv6 ? AF_INET6 : AF_INET;
        } else {
            int local = 0;
            int family = l->ipv6 ? AF_INET6 : AF_INET;
            // The interface must have the family of the group, which may differ from the
            // configured one, and must belong to this host. |local| starts at 0 and has to be set
            // for the address to pass.
            if (conf->iface.ss_family != family ||
                zv_sock_copy_addr(&l->iface, &conf->iface, nullptr) != 0 ||
                zv_sock_is_local_address(&l->iface, &local) != 0 || !local) {
                addr_text(&conf->iface, text, sizeof(text));
                zv_err("vrel_vlink_init failed: invalid local interface address [%s]", text);
                vrel_vlink_destroy(l);
                return nullptr;
            }
        }
        zv_sock_set_port(&l->iface, l->port);
    }
    if (l->enabled)
        zv_log("vlink init: id=%hu, type=%s, capacity=%llu, policy=%u, Qmax=%llu, Qmin=%llu, "
               "QB=%llu, k_inner=%.2f, k_outer=%.2f, swarm_size=%d",
               l->link_id, l->type == VREL_VLINK_TYPE_LOCAL ? "local" : "remote",
               static_cast<unsigned long long>(l->capacity), l->update_policy,
               static_cast<unsigned long long>(l->Qmax), static_cast<unsigned long long>(l->Qmin),
               static_cast<unsigned long long>(l->QB), static_cast<double>(l->rc.k_inner),
               static_cast<double>(l->rc.k_outer), l->rc.swarm_size);
    return l;
}

// Takes no lock and destroys it at the end, so other threads must have stopped using the link
// before the call.
void vrel_vlink_destroy(vrel_vlink_t *link) {
    if (link == nullptr)
        return;
    if (link->socket >= 0) {
        int rc = membership(link, false);
        if (rc != 0) {
            char gtext[ZV_SOCK_IPADDRSTR_LEN], itext[ZV_SOCK_IPADDRSTR_LEN];
            addr_text(&link->group, gtext, sizeof(gtext));
            addr_text(&link->iface, itext, sizeof(itext));
            zv_err("vlink failed to leave multicast group %s on interface %s (%d)", gtext, itext,
                   rc);
        }
        // Closed even when leaving failed, because closing a socket ends its memberships as well.
        zv_sock_close(&link->socket);
    }
    vrel_mem_free(link->swarm_table);
    zv_mutex_destroy(&link->lock);
    vrel_mem_free(link);
}

void vrel_vlink_reset(vrel_vlink_t *link) {
    if (link == nullptr)
        return;
    LinkLock hold(link);
    reset_locked(link);
}

// Rescales the queue model and refreshes the view, since queue times in milliseconds depend on the
// capacity. The broadcast limits stay as they are; vlink_reconf_local is the one that renews them.
void vrel_vlink_set_speed(vrel_vlink_t *link, uint64_t capacity) {
    if (link == nullptr || capacity == 0)
        return;
    LinkLock hold(link);
    set_speed_locked(link, capacity);
    update_vlq_locked(link);
}

void vrel_vlink_update_vlq_info(vrel_vlink_t *link) {
    if (link == nullptr)
        return;
    LinkLock hold(link);
    update_vlq_locked(link);
}

// Sets the modelled queue directly. Both values are cut to QB, as a report would cut them, before
// the view is derived.
void vrel_vlink_set_queue(vrel_vlink_t *link, uint64_t ql, uint64_t ql_smooth) {
    if (link == nullptr)
        return;
    LinkLock hold(link);
    link->Ql = ql < link->QB ? ql : link->QB;
    link->Ql_smooth = ql_smooth < link->QB ? ql_smooth : link->QB;
    update_vlq_locked(link);
}

void vrel_vlink_set_swarm_size(vrel_vlink_t *link, uint16_t swarm_size) {
    if (link == nullptr)
        return;
    LinkLock hold(link);
    // A link counts at least one session, the same floor that vlink_process_stat applies at a new
    // tick.
    link->rc.swarm_size = swarm_size != 0 ? swarm_size : 1;
}

// Changes the flag alone and leaves the socket as it is. While it is off, reports are ignored and
// a start is refused.
void vrel_vlink_set_enabled(vrel_vlink_t *link, int on) {
    if (link == nullptr)
        return;
    LinkLock hold(link);
    link->enabled = on ? 1 : 0;
}

// Copies the view under its link's lock, so the fields belong to one update. A view without a link
// has no lock to take and counts as enabled.
int vrel_vlink_rc_snapshot(const vrel_vlink_rc_view_t *view, vrel_vlink_rc_snap_t *out) {
    if (view == nullptr || out == nullptr)
        return -1;
    vrel_vlink_t *link = view->link;
    if (link != nullptr)
        zv_mutex_acquire(&link->lock);
    out->enabled = link != nullptr ? link->enabled : 1;
    out->swarm_size = view->swarm_size;
    out->capacity = view->capacity != nullptr ? *view->capacity : 0;
    out->ql_cur = view->ql_cur;
    out->ql = view->ql;
    out->x = view->x;
    out->k_inner = view->k_inner;
    out->k_outer = view->k_outer;
    if (link != nullptr)
        zv_mutex_release(&link->lock);
    return 0;
}

// Feeds one received report into the queue model and the swarm count. A report that is refused
// changes just its counter and still returns 0; -1 is kept for null arguments.
int vlink_process_stat(vrel_vlink_t *link, const uint8_t *data, size_t len,
                       const struct timeval *now, const vrel_vlink_notify_t *notify) {
    if (link == nullptr || data == nullptr)
        return -1;
    struct timeval t;
    clock_or(now, &t);
    // The peer is notified after the lock is released, so the callback may itself call functions
    // that take the link's lock.
    bool tell_peer = false;
    {
        LinkLock hold(link);
        vrel_vlink_t *l = link;
        if (!l->enabled)
            return 0;
        // The length is checked first because the type byte is read directly from |data|.
        if (len != VLINK_STAT_MSG_LEN) {
            if (worth_logging(++l->stat.bad_size))
                zv_err("vlink_check_and_update, invalid stat msg (size %d)", static_cast<int>(len));
            return 0;
        }
        if (data[1] != VLINK_STAT_MSG_TYPE) {
            if (worth_logging(++l->stat.bad_type))
                zv_err("error: expected vlink stat msg, actual type %d", data[1]);
            return 0;
        }
        vlink_stat_msg_t msg;
        if (parse_vlink_stat_msg(data, len, &msg) != 0) {
            l->stat.bad_type++;
            return 0;
        }
        if (msg.zero != 0 || msg.direction > VREL_VLINK_DIR_RECV) {
            if (worth_logging(++l->stat.impossible))
                zv_err("vlink: ignoring impossible stat msg (first byte %u, direction %u)",
                       msg.zero, msg.direction);
            return 0;
        }
        // Sessions of other links may use the same group and port, so a foreign id is normal
        // traffic and is counted without a log line.
        if (msg.link_id != l->link_id) {
            l->stat.foreign_link++;
            return 0;
        }
        if (!l->ignore_direction && msg.direction != l->direction) {
            l->stat.foreign_dir++;
            return 0;
        }
        if (msg.bytes == 0) {
            l->stat.zero_bytes++;
            return 0;
        }
        l->stat.taken++;
        // Summed in 64 bits and held at the 32-bit maximum, so the count cannot wrap to a small
        // number.
        uint64_t sum = static_cast<uint64_t>(l->bytes_rcvd) + msg.bytes;
        l->bytes_rcvd = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);

        // Policy 1 updates the queue with each accepted report. Under policy 2 the bytes only
        // gather in |bytes_rcvd| here.
        if (l->update_policy == 1) {
            // A clock that stepped back counts as no time passed, so nothing drains; the stored
            // time still moves to the new clock.
            int64_t elapsed = usec_between(&t, &l->last_queue_update);
            if (elapsed < 0)
                elapsed = 0;
            l->last_queue_update = t;
            // Microseconds times bits per second, divided by 1,000,000 and by 8, are the bytes the
            // link could have carried: 1000 us at 8,000,000 bps drain 1000 bytes.
            double drained_d =
                static_cast<double>(elapsed) * static_cast<double>(l->capacity) / 1000000.0 * 0.125;
            // A double near or above 2^64 cannot be converted, so such an amount becomes the
            // maximum, which empties the queue.
            uint64_t drained = drained_d >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(drained_d);
            uint64_t before = l->Ql;
            uint64_t left = l->Ql > drained ? l->Ql - drained : 0;
            // The old queue drains before the new bytes join it: 5000 bytes less 1000 drained plus
            // a report of 3000 make 7000, unless QB is lower.
            l->Ql = l->bytes_rcvd + left;
            if (l->Ql > l->QB)
                l->Ql = l->QB;
            // Moves the smoothed queue an eighth of the way: from 1000 towards 1800 it reaches
            // 1100. The two branches keep the unsigned difference positive, and integer division
            // leaves a gap under 8 bytes as it is.
            if (l->Ql > l->Ql_smooth)
                l->Ql_smooth += (l->Ql - l->Ql_smooth) / 8;
            else
                l->Ql_smooth -= (l->Ql_smooth - l->Ql) / 8;
            update_vlq_locked(l);
            l->bytes_rcvd = 0;
            if (zv_dbg_level() >= 2)
                zv_dbg("vlink queue updated: original=%llu, current=%llu, smoothed=%llu",
                       static_cast<unsigned long long>(before),
                       static_cast<unsigned long long>(l->Ql),
                       static_cast<unsigned long long>(l->Ql_smooth));
            // Signals vlink_take_queue_tick that a new queue value is ready, on a sending link
            // alone.
            if (l->direction == VREL_VLINK_DIR_SEND)
                l->queue_tick = 1;
        }

        uint16_t tick = tick_of(l, &t);
        // At the first accepted report of a new second, the sessions counted during the last tick
        // become the swarm size and the count restarts. No timer drives this, so a link without
        // reports keeps its old size.
        if (tick != l->link_tick) {
            // The cast makes 0 the successor of 65,535, so the wrap is not reported as a gap.
            if (tick != static_cast<uint16_t>(l->link_tick + 1))
                zv_err("Warning: vlink tick not updated timely, last tick %u, new tick %u",
                       l->link_tick, tick);
            if (zv_dbg_level() >= 2)
                zv_dbg("Updating link_tick: old %d new %d", l->link_tick, tick);
            l->link_tick = tick;
            uint16_t swarm = l->swarm_counter != 0 ? l->swarm_counter : 1;
            if (zv_dbg_level() >= 2)
                zv_dbg("Updating swarm size: old %d new %d", l->rc.swarm_size, swarm);
            l->rc.swarm_size = swarm;
            l->swarm_counter = 0;
            if (l->direction == VREL_VLINK_DIR_SEND && swarm != l->prev_swarm_size)
                tell_peer = true;
            l->prev_swarm_size = swarm;
        }
        // Counts a session hash at its first report in a tick and ignores its later ones, so
        // sessions sharing a hash count as one. It runs after the tick change, so the report that
        // opens a second is counted in that second.
        if (l->swarm_table != nullptr && l->swarm_table[msg.session_hash] != l->link_tick) {
            l->swarm_table[msg.session_hash] = l->link_tick;
            l->swarm_counter++;
        }
    }
    if (tell_peer && notify != nullptr && notify->vlink_update_immed != nullptr)
        notify->vlink_update_immed(notify->ctx, 1);
    return 0;
}

// Takes at most one datagram per call. The lock is held to read the descriptor but not during the
// receive, and vlink_process_stat takes it again for the update.
int vlink_check_and_update(vrel_vlink_t *link, const vrel_vlink_notify_t *notify) {
    if (link == nullptr)
        return 0;
    int fd;
    {
        LinkLock hold(link);
        if (!link->enabled || link->socket < 0)
            return 0;
        fd = link->socket;
    }
    uint8_t buf[k_recv_size];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
        int err = errno;
        // Errors that do not pass by themselves go back to the caller as an engine code.
        if (!udp_err_recoverable(err)) {
            zv_err("vlink error in receiving msg, returned %d, errno=%d", static_cast<int>(n), err);
            return syserrno2vrelerr(err);
        }
        LinkLock hold(link);
        // An empty socket (EAGAIN) also ends up here, so this counter covers more than lost
        // datagrams.
        link->stat.recv_errors++;
        return 0;
    }
    struct timeval now;
    zv_time_gettimeofday(&now, nullptr);
    // The result is dropped, since a refused report is no reason to stop reading the socket.
    vlink_process_stat(link, buf, static_cast<size_t>(n), &now, notify);
    return 0;
}

// Gathers the bytes that the next broadcast reports; sending is left to the two check functions.
// The sum stops at the 32-bit maximum instead of wrapping.
void vlink_add_bytes(vrel_vlink_t *link, uint32_t bytes) {
    if (link == nullptr)
        return;
    LinkLock hold(link);
    uint64_t sum = static_cast<uint64_t>(link->bytes_since_bcast) + bytes;
    link->bytes_since_bcast = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

int vlink_check_bytes_and_broadcast(vrel_vlink_t *link) {
    if (link == nullptr)
        return 0;
    LinkLock hold(link);
    // Reaching the limit is enough: with |vl_tB| at 1000, 1000 waiting bytes are sent and 999 stay
    // for the time check.
    if (!link->enabled || link->socket < 0 || link->bytes_since_bcast < link->vl_tB)
        return 0;
    return broadcast_locked(link, nullptr);
}

// Sends what too little traffic left below the byte limit, so a slow session is still reported.
// With nothing waiting it stays silent.
int vlink_check_time_and_broadcast(vrel_vlink_t *link, const struct timeval *now) {
    if (link == nullptr)
        return 0;
    struct timeval t;
    clock_or(now, &t);
    LinkLock hold(link);
    if (link->socket < 0 || link->bytes_since_bcast == 0)
        return 0;
    // The limit must be exceeded: with |vl_tT| at 10, more than 10,000 us must have passed. A
    // clock that stepped back gives a negative difference and waits.
    if (usec_between(&t, &link->last_bcast) <= static_cast<int64_t>(link->vl_tT) * 1000)
        return 0;
    return broadcast_locked(link, &t);
}

int vlink_local_start(vrel_vlink_t *link) {
    if (link == nullptr)
        return VREL_E_VLINK_START;
    LinkLock hold(link);
    return start_locked(link);
}

int vlink_local_shutdown(vrel_vlink_t *link) {
    if (link == nullptr)
        return VREL_E_VLINK_SHUTDOWN;
    LinkLock hold(link);
    return shutdown_locked(link);
}

// The descriptor is valid just until the link is shut down, reset or destroyed, since the lock is
// released on return.
int vlink_socket(vrel_vlink_t *link) {
    if (link == nullptr)
        return -1;
    LinkLock hold(link);
    return link->socket;
}

// Reading clears the flag, so several reports between two calls give one tick, with the latest
// smoothed queue in milliseconds. |ql_ms| is left alone when there is none.
int vlink_take_queue_tick(vrel_vlink_t *link, float *ql_ms) {
    if (link == nullptr)
        return 0;
    LinkLock hold(link);
    if (!link->queue_tick)
        return 0;
    link->queue_tick = 0;
    if (ql_ms != nullptr)
        *ql_ms = link->rc.ql;
    return 1;
}

void vlink_reconf_local(vrel_vlink_t *link, vrel_vlink_change_t *change,
                        const vrel_vlink_notify_t *notify, int adaptive) {
    if (link == nullptr || change == nullptr)
        return;
    bool tell_peer = false;
    {
        LinkLock hold(link);
        vrel_vlink_t *l = link;
        // Checked under the lock because vlink_apply_pending passes the link's own |change|. A
        // change for another link stays pending.
        if (!change->pending || change->link_id != l->link_id)
            return;
        vrel_vlink_change_t c = *change;
        // A capacity of 0 is ignored even when the change names it.
        if (c.capacity != 0 && (c.what & VREL_VLINK_CHANGE_CAPACITY)) {
            zv_log("Changing local virtual link %hu from %llubps to %llubps", l->link_id,
                   static_cast<unsigned long long>(l->capacity),
                   static_cast<unsigned long long>(c.capacity));
            set_speed_locked(l, c.capacity);
            update_vlq_locked(l);
            if (l->direction == VREL_VLINK_DIR_SEND)
                tell_peer = true;
            // The broadcast limits depend on the speed as well, so a running link adopts new ones
            // without a restart.
            vlink_queue_bracket(l->capacity, &l->vl_tB, &l->vl_tT);
            if (zv_dbg_level() >= 2)
                zv_dbg("vlink_reconf_local: setting vl_tB=%u vl_tT=%u", l->vl_tB, l->vl_tT);
        }
        if (c.what & VREL_VLINK_CHANGE_ONOFF) {
            zv_log("Turning virtual link %s", c.on ? "On" : "Off");
            if (c.on && adaptive) {
                vrel_enable_rate_module(l->rate_module);
                // The link must count as on before its socket can start.
                l->enabled = 1;
                if (start_locked(l) != 0)
                    zv_err("Error: failed to turn on local virtual link");
            } else if (shutdown_locked(l) != 0) {
                zv_err("Error: failed to shutdown local virtual link");
            }
            // Written after the shutdown, because shutdown_locked refuses a link already marked
            // off.
            l->enabled = c.on ? 1 : 0;
        }
        // Cleared last and still under the lock, so the change is applied once.
        change->pending = 0;
    }
    if (tell_peer && notify != nullptr && notify->vlink_update_immed != nullptr)
        notify->vlink_update_immed(notify->ctx, 1);
}

// Stores a change for vlink_apply_pending, so the submitting thread does not touch the socket. A
// newer change replaces one not yet applied.
int vlink_submit_change(vrel_vlink_t *link, const vrel_vlink_change_t *change) {
    if (link == nullptr || change == nullptr)
        return -1;
    LinkLock hold(link);
    if (!change->pending || change->link_id != link->link_id) {
        zv_dbg("vlink: change for link %hu ignored by link %hu", change->link_id, link->link_id);
        return -1;
    }
    link->change = *change;
    link->change.index = 0;
    return 0;
}

int vlink_apply_pending(vrel_vlink_t *link, const vrel_vlink_notify_t *notify, int adaptive) {
    if (link == nullptr)
        return 0;
    {
        // The lock ends with this block because vlink_reconf_local takes it itself and checks
        // |pending| again.
        LinkLock hold(link);
        const vrel_vlink_change_t &c = link->change;
        if (!c.pending)
            return 0;
        bool onoff = (c.what & VREL_VLINK_CHANGE_ONOFF) != 0;
        bool speed = (c.what & VREL_VLINK_CHANGE_CAPACITY) != 0 && c.capacity != 0 &&
                     c.capacity != link->capacity;
        // A speed equal to the current one would do nothing but log and notify the peer, so such a
        // change is dropped here.
        if (!onoff && !speed) {
            link->change.pending = 0;
            return 0;
        }
    }
    vlink_reconf_local(link, &link->change, notify, adaptive);
    return 1;
}

// The copy is made under the lock, so the counters belong together; a null link gives zeros.
void vlink_get_counters(vrel_vlink_t *link, vrel_vlink_counters_t *out) {
    if (out == nullptr)
        return;
    if (link == nullptr) {
        memset(out, 0, sizeof(*out));
        return;
    }
    LinkLock hold(link);
    *out = link->stat;
}

int vlink_trunk_capacity_is_schedule(const zv_uac_trunk_option_set_t *trunk) {
    if (trunk == nullptr || trunk->trunk_capacity == nullptr || trunk->trunk_capacity->count < 1)
        return 0;
    // Looks at the first point alone: a time expression there means the capacity follows a
    // schedule, and an empty one means it does not.
    return trunk->trunk_capacity->points[0].cron[0] != '\0' ? 1 : 0;
}

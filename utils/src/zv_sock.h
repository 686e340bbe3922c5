/*
 * zv_sock.h - socket handles, blocking mode, socket options, the receive
 * time-stamp probe and select records.
 *
 * A socket handle (zv_sock_t) is an int descriptor in caller storage, -1 when
 * closed; every operation takes a pointer to it. Unless a function says
 * otherwise it returns 0 or the platform's errno value unchanged.
 *
 * Select records keep the wanted and the ready descriptors apart, so one
 * record can be waited on again and again without being rebuilt. They accept
 * any descriptor, also at or above FD_SETSIZE: the wait is done with ppoll,
 * never with an fd_set.
 */
#ifndef ZV_SOCK_H
#define ZV_SOCK_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/time.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* A socket descriptor in caller storage; -1 when closed. */
typedef int zv_sock_t;

/* Receive-time precision levels (see zv_sock_timer_level). */
#define ZV_SOCK_TIMER_KERNEL 1   /* the kernel stamps each datagram on arrival */
#define ZV_SOCK_TIMER_USER 2     /* the clock is read after the receive returns */
#define ZV_SOCK_TIMER_USER_ALT 3 /* as 2; what the probe reports without kernel stamps */

/* Descriptors 0..ZV_SELECT_SETSIZE-1 live in the bit sets of a select record. */
#define ZV_SELECT_SETSIZE 1024
/* Room of a select record for wanted descriptors at or above ZV_SELECT_SETSIZE. */
#define ZV_SELECT_HIGH_MAX 256

/*
 * Select record (caller storage). Start it with zv_select_fd_zero.
 */
typedef struct zv_select_set {
    int max_fd;       /* highest descriptor in the wanted set, -1 when empty */
    int max_ready_fd; /* highest ready descriptor after the last zv_select, -1 when none */
    uint64_t wanted[ZV_SELECT_SETSIZE / 64]; /* wanted descriptors below 1024, one bit each */
    uint64_t ready[ZV_SELECT_SETSIZE / 64];  /* ready descriptors below 1024 after zv_select */
    uint32_t high_count;                     /* number of wanted descriptors >= 1024 */
    int high_fd[ZV_SELECT_HIGH_MAX];         /* wanted descriptors >= 1024, unordered */
    uint8_t high_ready[ZV_SELECT_HIGH_MAX];  /* 1 when high_fd[i] is ready */
} zv_select_set_t;

/*
 * Start and stop the socket layer; the engine and the configuration layer
 * pair them around their use of sockets and stop on a failed start. Linux
 * sockets need no such layer: zv_sock_init returns 0, neither does anything.
 */
ZV_EXPORT int zv_sock_init(void);
ZV_EXPORT void zv_sock_fini(void);

/*
 * Shuts down the directions |how| (SHUT_RD, SHUT_WR, SHUT_RDWR) of |sock|.
 * ENOTCONN is ignored (0); other errors are returned.
 */
ZV_EXPORT int zv_sock_shutdown(zv_sock_t *sock, int how);
/* zv_sock_shutdown with SHUT_RDWR. */
ZV_EXPORT int zv_sock_shutdown_rw(zv_sock_t *sock);

/*
 * Closes |sock| and sets it to -1. On failure returns the error and leaves
 * the handle as it was (EBADF for a handle that is already -1).
 */
ZV_EXPORT int zv_sock_close(zv_sock_t *sock);

/* ioctl(|sock|, |request|, |arg|); 0 or the platform's error. */
ZV_EXPORT int zv_sock_ioctl(zv_sock_t *sock, unsigned long request, void *arg);

/* Clear / set O_NONBLOCK, keeping the other status flags. */
ZV_EXPORT int zv_sock_set_blocking(zv_sock_t *sock);
ZV_EXPORT int zv_sock_set_nonblocking(zv_sock_t *sock);
/*
 * Stores the O_NONBLOCK bit of the status flags in |out| (non-zero when set,
 * not necessarily 1).
 */
ZV_EXPORT int zv_sock_get_nonblocking(zv_sock_t *sock, int *out);
/*
 * Whether UDP sockets may be switched to non-blocking mode: 0 on this
 * platform, so a caller that asks keeps them blocking (and waits with
 * poll/select).
 */
ZV_EXPORT int zv_sock_is_nonblocking_safe(void);

/*
 * Socket options. Each setter takes the socket and a pointer to the value,
 * each getter the socket and a pointer to the out value; both return 0 or
 * the platform's errno.
 *
 * Buffer sizes and low-water marks are 64-bit in this interface and an int
 * in the kernel: a setter refuses a value above INT_MAX with EINVAL, a getter
 * stores the whole 64-bit value. Linux doubles a requested buffer size for
 * its bookkeeping, so the getter reports twice what was set (within the
 * system's limits).
 */
ZV_EXPORT int zv_sock_set_rcvbuf(zv_sock_t *sock, const uint64_t *bytes);
ZV_EXPORT int zv_sock_get_rcvbuf(zv_sock_t *sock, uint64_t *bytes);
ZV_EXPORT int zv_sock_set_rcvlowat(zv_sock_t *sock, const uint64_t *bytes);
ZV_EXPORT int zv_sock_get_rcvlowat(zv_sock_t *sock, uint64_t *bytes);
ZV_EXPORT int zv_sock_set_sndbuf(zv_sock_t *sock, const uint64_t *bytes);
ZV_EXPORT int zv_sock_get_sndbuf(zv_sock_t *sock, uint64_t *bytes);
/* Linux refuses to change the send low-water mark (ENOPROTOOPT). */
ZV_EXPORT int zv_sock_set_sndlowat(zv_sock_t *sock, const uint64_t *bytes);
ZV_EXPORT int zv_sock_get_sndlowat(zv_sock_t *sock, uint64_t *bytes);

/* Switches linger on with |seconds|; the getter stores the seconds only. */
ZV_EXPORT int zv_sock_set_linger(zv_sock_t *sock, const uint16_t *seconds);
ZV_EXPORT int zv_sock_get_linger(zv_sock_t *sock, int *seconds);

/* Socket-level int options (SO_REUSEADDR, SO_ERROR, SO_BROADCAST,
 * SO_TIMESTAMP, SO_KEEPALIVE, SO_TYPE, SO_PRIORITY). */
ZV_EXPORT int zv_sock_set_reuseaddr(zv_sock_t *sock, const int *on);
ZV_EXPORT int zv_sock_get_reuseaddr(zv_sock_t *sock, int *on);
/* Pending error of the socket (reading it clears it). */
ZV_EXPORT int zv_sock_get_error(zv_sock_t *sock, int *err);
ZV_EXPORT int zv_sock_set_broadcast(zv_sock_t *sock, const int *on);
ZV_EXPORT int zv_sock_get_broadcast(zv_sock_t *sock, int *on);
/* Kernel receive time stamps (SO_TIMESTAMP), used by receive level 1. */
ZV_EXPORT int zv_sock_set_timestamp(zv_sock_t *sock, const int *on);
ZV_EXPORT int zv_sock_get_timestamp(zv_sock_t *sock, int *on);
ZV_EXPORT int zv_sock_set_tcp_keepalive(zv_sock_t *sock, const int *on);
ZV_EXPORT int zv_sock_get_tcp_keepalive(zv_sock_t *sock, int *on);
/* Socket type (SOCK_STREAM, SOCK_DGRAM, ...). */
ZV_EXPORT int zv_sock_get_type(zv_sock_t *sock, int *type);
/* Queueing priority of the socket's packets (SO_PRIORITY, 0..6 unprivileged). */
ZV_EXPORT int zv_sock_set_priority(zv_sock_t *sock, const int *priority);
ZV_EXPORT int zv_sock_get_priority(zv_sock_t *sock, int *priority);

/*
 * Binds the socket to the interface named |ifname| (SO_BINDTODEVICE); an
 * empty name removes the binding. Binding needs CAP_NET_RAW on older kernels
 * (EPERM). The getter writes the bound name (empty when none) into |ifname|,
 * which holds at least ZV_SOCK_IFNAMSIZ bytes.
 */
#define ZV_SOCK_IFNAMSIZ 16
ZV_EXPORT int zv_sock_set_bindtodevice(zv_sock_t *sock, const char *ifname);
ZV_EXPORT int zv_sock_get_bindtodevice(zv_sock_t *sock, char *ifname);

/* IP options (IP_OPTIONS), 4 bytes. */
ZV_EXPORT int zv_sock_set_ip_options(zv_sock_t *sock, const uint32_t *options);
ZV_EXPORT int zv_sock_get_ip_options(zv_sock_t *sock, uint32_t *options);
/* IP-level int options (IP_TOS, IP_TTL, IP_MULTICAST_LOOP, IP_MULTICAST_TTL,
 * IP_PKTINFO, IP_RECVERR). */
ZV_EXPORT int zv_sock_set_ip_tos(zv_sock_t *sock, const int *tos);
ZV_EXPORT int zv_sock_get_ip_tos(zv_sock_t *sock, int *tos);
ZV_EXPORT int zv_sock_set_ip_ttl(zv_sock_t *sock, const int *ttl);
ZV_EXPORT int zv_sock_get_ip_ttl(zv_sock_t *sock, int *ttl);
ZV_EXPORT int zv_sock_set_ip_mcast_loop(zv_sock_t *sock, const int *on);
ZV_EXPORT int zv_sock_get_ip_mcast_loop(zv_sock_t *sock, int *on);
ZV_EXPORT int zv_sock_set_ip_mcast_ttl(zv_sock_t *sock, const int *ttl);
ZV_EXPORT int zv_sock_get_ip_mcast_ttl(zv_sock_t *sock, int *ttl);
/* Delivery of each datagram's destination address and interface (IP_PKTINFO). */
ZV_EXPORT int zv_sock_set_ip_pktinfo(zv_sock_t *sock, const int *on);
ZV_EXPORT int zv_sock_get_ip_pktinfo(zv_sock_t *sock, int *on);
/* Extended error reporting through the error queue (IP_RECVERR). */
ZV_EXPORT int zv_sock_set_ip_rcverr(zv_sock_t *sock, const int *on);
ZV_EXPORT int zv_sock_get_ip_rcverr(zv_sock_t *sock, int *on);

/*
 * Don't-fragment behaviour of the socket (IP_MTU_DISCOVER): |on| non-zero
 * sets the DF bit on every datagram and refuses datagrams above the path MTU
 * (IP_PMTUDISC_DO); 0 never sets it (IP_PMTUDISC_DONT). The getter stores 1
 * when DF is forced (IP_PMTUDISC_DO or IP_PMTUDISC_PROBE), else 0.
 */
ZV_EXPORT int zv_sock_set_ip_mtudiscover(zv_sock_t *sock, const int *on);
ZV_EXPORT int zv_sock_get_ip_mtudiscover(zv_sock_t *sock, int *on);

/* Multicast interface (IP_MULTICAST_IF): an IPv4 address in network order. */
ZV_EXPORT int zv_sock_set_ip_mcast_if(zv_sock_t *sock, const struct in_addr *addr);
ZV_EXPORT int zv_sock_get_ip_mcast_if(zv_sock_t *sock, struct in_addr *addr);
/* Join / leave an IPv4 group: |mreq| holds the group and the interface address. */
ZV_EXPORT int zv_sock_add_ip_mcast_membership(zv_sock_t *sock, const struct ip_mreq *mreq);
ZV_EXPORT int zv_sock_drp_ip_mcast_membership(zv_sock_t *sock, const struct ip_mreq *mreq);

/* TCP options: TCP_NODELAY; keep-alive probe count (TCP_KEEPCNT), idle time
 * before the first probe in seconds (TCP_KEEPIDLE), interval between probes
 * in seconds (TCP_KEEPINTVL); TCP_LINGER2 (life time of orphaned FIN_WAIT2
 * sockets in seconds). */
ZV_EXPORT int zv_sock_set_tcp_nodelay(zv_sock_t *sock, const int *on);
ZV_EXPORT int zv_sock_get_tcp_nodelay(zv_sock_t *sock, int *on);
ZV_EXPORT int zv_sock_set_tcp_keepcnt(zv_sock_t *sock, const int *count);
ZV_EXPORT int zv_sock_get_tcp_keepcnt(zv_sock_t *sock, int *count);
ZV_EXPORT int zv_sock_set_tcp_keepidl(zv_sock_t *sock, const int *seconds);
ZV_EXPORT int zv_sock_get_tcp_keepidl(zv_sock_t *sock, int *seconds);
ZV_EXPORT int zv_sock_set_tcp_keepitvl(zv_sock_t *sock, const int *seconds);
ZV_EXPORT int zv_sock_get_tcp_keepitvl(zv_sock_t *sock, int *seconds);
ZV_EXPORT int zv_sock_set_tcp_linger(zv_sock_t *sock, const int *seconds);
ZV_EXPORT int zv_sock_get_tcp_linger(zv_sock_t *sock, int *seconds);

/* Bytes waiting to be read (FIONREAD). */
ZV_EXPORT int zv_sock_get_tcp_inq_size(zv_sock_t *sock, int *bytes);
/* Bytes written but not yet acknowledged / sent (TIOCOUTQ). */
ZV_EXPORT int zv_sock_get_tcp_outq_size(zv_sock_t *sock, int *bytes);

/*
 * Probes how precisely datagram arrival times can be taken on |sock|: switches
 * kernel receive time stamps on and off again and stores in |level| 1 when
 * both succeed, else 3 (a DBG line at zv_dbg_level() >= 2 names the failed step).
 * The socket is left with time stamps off. Returns 0.
 */
ZV_EXPORT int zv_sock_timer_level(zv_sock_t *sock, int *level);

/* Empties both sets of |set| and sets both highest values to -1. */
ZV_EXPORT void zv_select_fd_zero(zv_select_set_t *set);
/*
 * Adds |fd| to the wanted and the ready set and raises the highest wanted
 * descriptor. Returns 0; EINVAL for a negative descriptor or a NULL set;
 * ENOSPC when ZV_SELECT_HIGH_MAX descriptors >= 1024 are already wanted.
 * A refused descriptor is noted by the argument assertion and not stored.
 */
ZV_EXPORT int zv_select_fd_set(int fd, zv_select_set_t *set);
/*
 * Removes |fd| from both sets; when it was the highest wanted, the highest
 * becomes the next lower wanted descriptor, or -1.
 */
ZV_EXPORT void zv_select_fd_clr(int fd, zv_select_set_t *set);
/* Non-zero when |fd| is in the ready set of |set|. */
ZV_EXPORT int zv_select_fd_isset(int fd, const zv_select_set_t *set);
/*
 * The descriptor at position |index| of a set, for a caller that walks the
 * positions. A set here is indexed by descriptor, so that is |index| itself.
 */
ZV_EXPORT int zv_select_fd_atidx(int index, const zv_select_set_t *set);

/*
 * Waits until a descriptor wanted in |rset| is readable, one in |wset|
 * writable or one in |eset| has an exceptional condition (out-of-band data),
 * or until |timeout| passes (NULL waits without limit). Each set may be NULL.
 * |timeout| is never changed. A peer close or socket error counts as
 * readable (and writable), as with select.
 *
 * On return each given record's ready set holds its ready descriptors and its
 * max_ready_fd the highest of them (-1 on time-out), and |count| (may be
 * NULL) the number of ready descriptors summed over the three records.
 * Returns 0, also on time-out; EINVAL for a negative time-out; EBADF when a
 * wanted descriptor is not open; EINTR or another error of ppoll; ENOMEM.
 */
ZV_EXPORT int zv_select(zv_select_set_t *rset, zv_select_set_t *wset, zv_select_set_t *eset,
                        const struct timeval *timeout, int *count);

ZV_END_DECLS

#endif /* ZV_SOCK_H */

/*
 * zv_sockpeer.h - whose is the far end of a TCP connection on this machine.
 *
 * Before a secret goes to a listener on this machine (the node database's
 * password, a management program's session messages with their token and
 * cookie), the listener must be shown to be the node's own: any local
 * account may bind a loopback port while it is free (after a reboot, a
 * crash, before the first start), and would then receive what was meant
 * for the node's own program.
 *
 * The far end of a connected socket is looked up in this machine's socket
 * tables (/proc/net/tcp and /proc/net/tcp6, which give each socket's owner
 * uid): the one socket whose local address is the connection's peer address
 * and whose remote address is the connection's own. A connection that the
 * listener has not accepted yet is there already, owned by the listener's
 * owner. An IPv4 connection taken by a dual-stack IPv6 listener shows in the
 * IPv6 table with IPv4-mapped addresses; both forms are searched.
 *
 * The node's own is a socket owned by the account this process runs as (its
 * effective uid) or by root (which can act as any account anyway).
 *
 * Linux only. No state; any thread may call.
 */
#ifndef ZV_SOCKPEER_H
#define ZV_SOCKPEER_H

#include <stdint.h>
#include <sys/types.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* What zv_sock_peer_lookup found about the far end of a connection. */
typedef struct zv_sock_peer {
    int loopback;    /* 1 when the peer address is a loopback one (127.0.0.0/8, ::1) */
    uint16_t port;   /* the peer's port (host order) */
    int found;       /* 1 when a socket of this machine is the far end */
    int established; /* 1 when that socket is established (0: closing, gone to time-wait) */
    uid_t owner;     /* its owner's uid; meaningful only when |found| */
} zv_sock_peer_t;

/*
 * Looks up the far end of the connected TCP socket |fd| (IPv4 or IPv6) in
 * this machine's socket tables and fills |*out|. A table that does not exist
 * (IPv6 disabled) counts as empty.
 * Returns 0; EINVAL for NULL or a socket that is not an IP one; the error of
 * getsockname or getpeername (ENOTCONN when not connected); the error of
 * opening /proc/net/tcp.
 */
int zv_sock_peer_lookup(int fd, zv_sock_peer_t *out);

/*
 * The check before a secret goes over the connected TCP socket |fd|: its far
 * end must be the node's own (see the top). |what| names the listener in the
 * log ("DB server", "management program").
 *
 * Returns 0 when the far end is an established socket of this machine owned
 * by this process's effective uid or by root, or when the peer is on
 * another machine (a peer address that is not a loopback one and that no
 * socket of this machine holds: nothing here can tell its owner).
 * EACCES, logged with the port and the owner's uid, when the far end
 * belongs to another account ("%s on port %u belongs to uid %u, not to this
 * node's account (uid %u): not used"), when no socket of this machine holds
 * a loopback peer address, or when the far end is no longer established.
 * The lookup's error, logged, when the tables cannot be read. Nothing is
 * sent or read on |fd|.
 */
int zv_sock_check_own_peer(int fd, const char *what);

ZV_END_DECLS

#endif /* ZV_SOCKPEER_H */

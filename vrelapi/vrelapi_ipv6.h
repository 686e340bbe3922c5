/*
 * vrelapi_ipv6.h - which address family a client session uses to reach
 * its host, and the NAT64 form of an IPv4 literal.
 *
 * On a network that reaches IPv4 hosts only through a NAT64 gateway, the
 * resolver answers an IPv4 literal with an IPv6 address in 64:ff9b::/96;
 * the session must then connect to that IPv6 address. The choice among
 * the resolver's answers: the NAT64 address when the first IPv6 answer is
 * one, else the first IPv4 answer, else the first IPv6 answer.
 *
 * Resolution goes through a replaceable resolver (the system's
 * getaddrinfo by default), so that the NAT64 rule can be exercised on
 * machines whose resolver never synthesises such addresses. Replace it
 * only while no session is being set up.
 */
#ifndef VRELAPI_IPV6_H
#define VRELAPI_IPV6_H

#include <netdb.h>

#include "zv_defs.h"
#include "zv_sockaddr.h"

ZV_BEGIN_DECLS

/* A resolver with the contract of getaddrinfo, and its release with that of freeaddrinfo. */
typedef int (*vrelapi_getaddrinfo_fn)(const char *node, const char *service,
                                      const struct addrinfo *hints, struct addrinfo **res);
typedef void (*vrelapi_freeaddrinfo_fn)(struct addrinfo *res);

/*
 * Makes |resolve| and |release| the resolver of this module; NULL for
 * either restores the system's pair. Process-wide; not for use while a
 * resolution may be running. Internal (not exported from the library).
 */
void vrelapi_set_resolver(vrelapi_getaddrinfo_fn resolve, vrelapi_freeaddrinfo_fn release);

/*
 * Resolves |host| (any family, datagram sockets, no service) and writes
 * the preferred address to |out| (cleared first; port 0): the first IPv6
 * answer when it lies in 64:ff9b::/96, else the first IPv4 answer, else
 * the first IPv6 answer.
 * Returns 0; 22 (EINVAL) for a NULL argument, a failed resolution, or
 * answers without an IPv4 or IPv6 address.
 */
ZV_EXPORT int vrelapi_sock_resolve_addr_with_ip_precedence(const char *host, zv_sock_addr_t *out);

/*
 * Decides whether a session to |host| uses IPv6: 1 when the preferred
 * address (above) is IPv6, else 0 (also for a NULL or empty |host| and a
 * failed resolution). When |host| is an IPv4 literal whose preferred
 * address is a NAT64 address, |*out| (may be NULL) receives a heap copy of
 * that address's text (free it with free; an earlier value is overwritten,
 * not freed) and "translated ipv4 address to ipv6 equivalent: %s" is logged
 * at debug level; when that text cannot be made the result is 0. Otherwise
 * |*out| is left as it is.
 */
ZV_EXPORT int vrelapi_ipv6_evaluate(const char *host, char **out);

ZV_END_DECLS

#endif /* VRELAPI_IPV6_H */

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
 * Resolution uses the system's resolver (getaddrinfo). Any thread may
 * call; nothing is kept between calls.
 */
#ifndef VRELAPI_IPV6_H
#define VRELAPI_IPV6_H

#include <sys/socket.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * Resolves |host| (any family, datagram sockets, no service) and writes
 * the preferred address to |out| (cleared first; port 0; a struct
 * sockaddr_in or sockaddr_in6 by its family): the first IPv6 answer when
 * it lies in 64:ff9b::/96, else the first IPv4 answer, else the first
 * IPv6 answer.
 * Returns 0; 22 (EINVAL) for a NULL argument, a failed resolution, or
 * answers without an IPv4 or IPv6 address.
 */
ZV_EXPORT int vrelapi_sock_resolve_addr_with_ip_precedence(const char *host,
                                                           struct sockaddr_storage *out);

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

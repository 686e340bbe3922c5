/*
 * vrelapi_ipv6_internal.h - the replaceable resolver behind the address
 * choice of vrelapi_ipv6.h. Internal: not installed, not exported.
 *
 * Resolution goes through a replaceable resolver (the system's getaddrinfo
 * by default), so that the NAT64 rule can be exercised on machines whose
 * resolver never synthesises such addresses. Replace it only while no
 * session is being set up.
 */
#ifndef VRELAPI_IPV6_INTERNAL_H
#define VRELAPI_IPV6_INTERNAL_H

#include <netdb.h>

#include "vrelapi_ipv6.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* A resolver with the contract of getaddrinfo, and its release with that of freeaddrinfo. */
typedef int (*vrelapi_getaddrinfo_fn)(const char *node, const char *service,
                                      const struct addrinfo *hints, struct addrinfo **res);
typedef void (*vrelapi_freeaddrinfo_fn)(struct addrinfo *res);

/*
 * Makes |resolve| and |release| the resolver of vrelapi_ipv6.h; NULL for
 * either restores the system's pair. Process-wide; not for use while a
 * resolution may be running.
 */
void vrelapi_set_resolver(vrelapi_getaddrinfo_fn resolve, vrelapi_freeaddrinfo_fn release);

ZV_END_DECLS

#endif /* VRELAPI_IPV6_INTERNAL_H */

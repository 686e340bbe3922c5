/*
 * zv_sockaddr.h - IP socket addresses: resolution, numeric text, comparison,
 * classification, ports and scope ids, this host's addresses and the hardware
 * address of an interface.
 *
 * An address record (zv_sock_addr_t) is the platform's socket-address storage
 * (128 bytes) holding an IPv4 (struct sockaddr_in) or IPv6 (struct
 * sockaddr_in6) address. Ports are stored in network byte order. Families
 * other than IPv4 and IPv6 are refused with EINVAL wherever a family is
 * required. Nothing here logs or keeps state; every call may run on any thread.
 *
 * Resolver failures are mapped to errno values (zv_sock_map_gai_error).
 */
#ifndef ZV_SOCKADDR_H
#define ZV_SOCKADDR_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "zv_defs.h"
#include "zv_sock.h"

ZV_BEGIN_DECLS

/* Address record: IPv4 or IPv6 socket address in 128 bytes of storage. */
typedef struct sockaddr_storage zv_sock_addr_t;

/* Smallest buffer for the numeric text of any address (INET6_ADDRSTRLEN). */
#define ZV_SOCK_IPADDRSTR_LEN 46
/* Buffer for a MAC address text "xx:xx:xx:xx:xx:xx" and its terminator. */
#define ZV_SOCK_MACSTR_LEN 18

/*
 * Maps a resolver result |code| (EAI_*) to an errno value: EAI_ADDRFAMILY
 * EAFNOSUPPORT, EAI_AGAIN EAGAIN, EAI_BADFLAGS EINVAL, EAI_FAIL EHOSTUNREACH,
 * EAI_FAMILY EPROTONOSUPPORT, EAI_MEMORY and EAI_OVERFLOW ENOMEM, EAI_NODATA,
 * EAI_NONAME and EAI_SERVICE ECONNREFUSED, EAI_SOCKTYPE ESOCKTNOSUPPORT; any
 * other code (EAI_SYSTEM included) the thread's errno, or EINTERNAL1 when
 * that is 0. 0 stays 0.
 */
ZV_EXPORT int zv_sock_map_gai_error(int code);

/*
 * Resolves |text| - "host", "host:service", "[ipv6]:service", "[ipv6]" or a
 * bare IPv6 literal - with the system resolver (any family) and stores the
 * first address found, with its port (0 without a service), in |addr|
 * (cleared first). A host part above 254 characters is not split: the whole
 * text is then taken as the host.
 * Returns 0; EINVAL for NULL arguments or when the first address is neither
 * IPv4 nor IPv6; a mapped resolver error (ECONNREFUSED for an unknown name).
 */
ZV_EXPORT int zv_sock_resolve_addr(const char *text, zv_sock_addr_t *addr);

/*
 * Stores in |out| 1 when |host| names this host: "localhost", "127.0.0.1" and
 * "::1" without a look-up; any other text is resolved and then tested with
 * zv_sock_is_local_interface_address (so another loopback address such as
 * 127.0.0.2 gives 0). Returns 0, or the error of the resolution or of the
 * interface list.
 */
ZV_EXPORT int zv_sock_is_localhost(const char *host, int *out);

/*
 * Writes the numeric text of |addr| into |buf| of |size| bytes (the buffer is
 * cleared first). Returns 0; EINVAL for another family or NULL arguments;
 * ERANGE when |size| is below ZV_SOCK_IPADDRSTR_LEN; the error of inet_ntop.
 */
ZV_EXPORT int zv_sock_get_ipaddrstr(const zv_sock_addr_t *addr, char *buf, size_t size);
/* As zv_sock_get_ipaddrstr; on success |is_ipv6| (may be NULL) is 1 for IPv6, else 0. */
ZV_EXPORT int zv_sock_copy_ipaddrstr(const zv_sock_addr_t *addr, char *buf, size_t size,
                                     int *is_ipv6);

/* inet_ntop: the text in |buf|, or NULL with errno set. */
ZV_EXPORT const char *zv_sock_ntop(int family, const void *addr, char *buf, socklen_t size);
/* inet_pton: 1 when |text| parses, 0 when it does not, -1 for a bad family. */
ZV_EXPORT int zv_sock_pton(int family, const char *text, void *addr);

/*
 * Stores in |is_ipv6| 0 for an IPv4 literal and 1 for an IPv6 literal.
 * Returns 0; EINVAL when |text| is neither (or NULL).
 */
ZV_EXPORT int zv_sock_ip6_or_ip4(const char *text, int *is_ipv6);

/*
 * Parses an IPv4 or IPv6 literal into |addr|: family and address only; the
 * port and the rest of the record are left as they were. |is_ipv6| (may be
 * NULL) receives 1 for IPv6, else 0. Returns 0; EINVAL for neither.
 */
ZV_EXPORT int zv_sock_store_ipaddr(const char *text, zv_sock_addr_t *addr, int *is_ipv6);

/*
 * |out| = 1 when |a| and |b| have the same family (IPv4 or IPv6) and address
 * (zv_sock_ipaddr_is_equal), and also the same port (zv_sock_addr_is_equal);
 * else 0. Return 0.
 */
ZV_EXPORT int zv_sock_ipaddr_is_equal(const zv_sock_addr_t *a, const zv_sock_addr_t *b, int *out);
ZV_EXPORT int zv_sock_addr_is_equal(const zv_sock_addr_t *a, const zv_sock_addr_t *b, int *out);

/* 1 for an unset family (0), 0.0.0.0 or ::; else 0. */
ZV_EXPORT int zv_sock_is_null_ipaddr(const zv_sock_addr_t *addr);
/* 1 for 127.0.0.0/8 or ::1; else 0. */
ZV_EXPORT int zv_sock_is_loopback_ipaddr(const zv_sock_addr_t *addr);
/* |out| = 1 for IPv4 10/8, 172.16/12, 192.168/16; 0 otherwise (IPv6 too). Returns 0. */
ZV_EXPORT int zv_sock_is_private_network(const zv_sock_addr_t *addr, int *out);
/* 1 for IPv4 224.0.0.0/4 or an IPv6 address whose first byte is 0xff; else 0. */
ZV_EXPORT int zv_sock_is_valid_mcast_addr(const zv_sock_addr_t *addr);

/*
 * |out| = 0 for loopback addresses (no interface is looked at); otherwise 1
 * when one of this host's interfaces has the same family and address, else 0.
 * Returns 0; the error of getifaddrs.
 */
ZV_EXPORT int zv_sock_is_local_interface_address(const zv_sock_addr_t *addr, int *out);
/*
 * |out| = 1 for an unset family, 0.0.0.0, 127.0.0.0/8, :: and ::1; otherwise
 * as zv_sock_is_local_interface_address. Returns 0 or its error.
 */
ZV_EXPORT int zv_sock_is_local_address(const zv_sock_addr_t *addr, int *out);

/* The port exactly as stored (network byte order); 0 for other families. */
ZV_EXPORT uint16_t zv_sock_get_port(const zv_sock_addr_t *addr);
/* Stores |port| (host order) in network order. Returns 0; EINVAL for other families. */
ZV_EXPORT int zv_sock_set_port(zv_sock_addr_t *addr, uint16_t port);

/*
 * Copies the whole IPv4 (16 bytes) or IPv6 (28 bytes: flow information and
 * scope id included) record |src| into |dst|; |is_ipv6| (may be NULL) gets 1
 * for IPv6, else 0. Returns 0; EINVAL for other families.
 */
ZV_EXPORT int zv_sock_copy_addr(zv_sock_addr_t *dst, const zv_sock_addr_t *src, int *is_ipv6);

/*
 * Sets the scope id of the IPv6 record |addr| to the index of the interface
 * named after the '%' in |text| (as in "fe80::1%eth0"). Returns 0; EINVAL
 * when |addr| is not IPv6, |text| has no '%' or no interface has that name.
 */
ZV_EXPORT int zv_sock_set_scope_id(zv_sock_addr_t *addr, const char *text);

/*
 * Stores in |addr| (cleared first) the first address of an interface that is
 * up and whose address is neither unset, 0.0.0.0, 127.0.0.0/8, :: nor ::1,
 * IPv4 addresses before IPv6 ones (the interface list's order).
 * Returns 0; 1 (not an errno) when there is no such address; EINVAL for NULL;
 * the error of getifaddrs.
 */
ZV_EXPORT int zv_sock_get_1host_ipaddr(zv_sock_addr_t *addr);

/*
 * Writes the hardware address of the interface that holds |addr| as
 * "%02x:%02x:%02x:%02x:%02x:%02x" into |buf| of |size| bytes (at least
 * ZV_SOCK_MACSTR_LEN). |sock| is not needed on this platform and may be NULL.
 * Returns 0; EINVAL for NULL arguments or for an unset family, 0.0.0.0,
 * 127.0.0.0/8, :: or ::1; 1 when no interface holds the address (or it has
 * no 6-byte hardware address); EBUFFER when the text does not fit; the error
 * of getifaddrs (ENOMEM among them).
 */
ZV_EXPORT int zv_sock_get_mac_addr(zv_sock_t *sock, const zv_sock_addr_t *addr, char *buf,
                                   size_t size);

ZV_END_DECLS

#endif /* ZV_SOCKADDR_H */

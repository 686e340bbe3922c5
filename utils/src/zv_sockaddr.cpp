/*
 * zv_sockaddr.cpp - IP socket addresses, resolution and this host's interfaces.
 */
#include "zv_sockaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <string.h>

#include <string>

#include "zv_errors.h"
#include "zv_str.h"

namespace {

// Treats one storage record as either an IPv4 or an IPv6 address, with the family field deciding
// which layout is read. Text becomes a record either through the resolver, which may query name
// services, or through plain literal parsing, which does no look-up. Questions about this host
// walk a fresh interface list per call and compare entries by family and address bytes. Loopback
// and unset addresses are sorted out before that walk, so the answer for them never depends on the
// interface list. Results go through output parameters, while the return value carries the error
// code, except in the simple yes/no tests and the port getter.
constexpr size_t kMaxHostLen = 254;

// Only reinterprets the storage and checks nothing, so the caller must have tested that the family
// is AF_INET first. The same holds for v6 and AF_INET6.
const sockaddr_in *v4(const zv_sock_addr_t *a) {
    return reinterpret_cast<const sockaddr_in *>(a);
}

const sockaddr_in6 *v6(const zv_sock_addr_t *a) {
    return reinterpret_cast<const sockaddr_in6 *>(a);
}

bool is_ip_family(int family) {
    return family == AF_INET || family == AF_INET6;
}

uint8_t v4_first_byte(const zv_sock_addr_t *a) {
    return static_cast<uint8_t>(ntohl(v4(a)->sin_addr.s_addr) >> 24);
}

// Compares address bytes only; ports and IPv6 scope ids are ignored, so fe80::1 on two links
// counts as equal. An IPv4 address and its IPv4-mapped IPv6 form differ, because their families
// do. Two records of the same non-IP family are never equal, which lets callers pass raw interface
// entries of any family.
bool same_ip(const sockaddr *a, const sockaddr *b) {
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// Unset, any-address or loopback: never the address of a real interface.
bool is_null_or_loopback(const zv_sock_addr_t *a) {
    return zv_sock_is_null_ipaddr(a) || zv_sock_is_loopback_ipaddr(a);
}

// Frees the interface list when the scope ends.
struct IfAddrs {
    // Starts as null so that the destructor has nothing to free if the list is never filled. The
    // struct owns the list, so entries reached through it must not be used after the scope ends.
    ifaddrs *list = nullptr;
    ~IfAddrs() {
        if (list != nullptr)
            freeifaddrs(list);
    }
};

// Zeroes the whole record before copying the family's own size, so the tail holds no stale bytes.
// With EINVAL the destination is left zeroed, which reads as an unset family.
int copy_record(zv_sock_addr_t *dst, const sockaddr *src) {
    memset(dst, 0, sizeof(*dst));
    if (src->sa_family == AF_INET)
        memcpy(dst, src, sizeof(sockaddr_in));
    else if (src->sa_family == AF_INET6)
        memcpy(dst, src, sizeof(sockaddr_in6));
    else
        return EINVAL;
    return 0;
}

} // namespace

extern "C" {

// The default branch reads errno, so call this directly after the resolver, before another library
// call can change it.
int zv_sock_map_gai_error(int code) {
    switch (code) {
    case 0:
        return 0;
    case EAI_ADDRFAMILY:
        return EAFNOSUPPORT;
    case EAI_AGAIN:
        return EAGAIN;
    case EAI_BADFLAGS:
        return EINVAL;
    case EAI_FAIL:
        return EHOSTUNREACH;
    case EAI_FAMILY:
        return EPROTONOSUPPORT;
    case EAI_MEMORY:
    case EAI_OVERFLOW:
        return ENOMEM;
    case EAI_NODATA:
    case EAI_NONAME:
    case EAI_SERVICE:
        return ECONNREFUSED;
    case EAI_SOCKTYPE:
        return ESOCKTNOSUPPORT;
    default:
        return errno != 0 ? errno : EINTERNAL1;
    }
}

int zv_sock_resolve_addr(const char *text, zv_sock_addr_t *addr) {
    ZV_ASSERT_ARG(text != nullptr && addr != nullptr);
    if (text == nullptr || addr == nullptr)
        return EINVAL;

    std::string host;
    std::string service;
    bool has_service = false;
    try {
        const std::string t(text);
        size_t close = t.find("]:");
        size_t open = t.find('[');
        size_t colons = zv_str_cntchr(text, ':');
        // "[::1]:80" has "]:" at index 4 and '[' at 0, giving host "::1" and service "80". This
        // test comes before the colon count because an IPv6 literal has several colons of its own.
        // A "]:" with no '[' before it leaves the text whole.
        if (close != std::string::npos) {
            if (open != std::string::npos && open < close) {
                host = t.substr(open + 1, close - open - 1);
                service = t.substr(close + 2);
                has_service = true;
            } else {
                host = t;
            }
        } else if (colons == 1) {
            size_t c = t.find(':');
            host = t.substr(0, c);
            service = t.substr(c + 1);
            has_service = true;
        } else if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            // A bracketed IPv6 literal without a port.
            host = t.substr(1, t.size() - 2);
        } else {
            host = t;
        }
        if (host.size() > kMaxHostLen)
            host = t;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }

    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // Fixing a socket type keeps the resolver from returning every address once per type. Only the
    // first entry is used in the end.
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    // The error mapping falls back on errno for codes it does not list; without this reset it
    // could report a value left by an earlier, unrelated call.
    errno = 0;
    int rc = getaddrinfo(host.c_str(), has_service ? service.c_str() : nullptr, &hints, &res);
    if (rc != 0)
        return zv_sock_map_gai_error(rc);
    // The address lives inside the resolver's list, so it has to be copied out before the list is
    // freed.
    int err = res != nullptr ? copy_record(addr, res->ai_addr) : ECONNREFUSED;
    freeaddrinfo(res);
    return err;
}

int zv_sock_is_localhost(const char *host, int *out) {
    ZV_ASSERT_ARG(host != nullptr && out != nullptr);
    if (host == nullptr || out == nullptr)
        return EINVAL;
    *out = 0;
    // These exact spellings are answered here because the interface test below reports 0 for
    // loopback addresses. The comparison is case-sensitive; other spellings go through the
    // resolver.
    if (strcmp(host, "localhost") == 0 || strcmp(host, "127.0.0.1") == 0 ||
        strcmp(host, "::1") == 0) {
        *out = 1;
        return 0;
    }
    zv_sock_addr_t addr;
    int rc = zv_sock_resolve_addr(host, &addr);
    if (rc != 0)
        return rc;
    return zv_sock_is_local_interface_address(&addr, out);
}

int zv_sock_get_ipaddrstr(const zv_sock_addr_t *addr, char *buf, size_t size) {
    return zv_sock_copy_ipaddrstr(addr, buf, size, nullptr);
}

int zv_sock_copy_ipaddrstr(const zv_sock_addr_t *addr, char *buf, size_t size, int *is_ipv6) {
    ZV_ASSERT_ARG(addr != nullptr && buf != nullptr);
    if (addr == nullptr || buf == nullptr || !is_ip_family(addr->ss_family))
        return EINVAL;
    // The limit applies to IPv4 too, although its text needs only 16 bytes. On this error the
    // buffer is not touched.
    if (size < ZV_SOCK_IPADDRSTR_LEN)
        return ERANGE;
    memset(buf, 0, size);
    const void *src = addr->ss_family == AF_INET ? static_cast<const void *>(&v4(addr)->sin_addr)
                                                 : static_cast<const void *>(&v6(addr)->sin6_addr);
    if (inet_ntop(addr->ss_family, src, buf, static_cast<socklen_t>(size)) == nullptr)
        return errno;
    if (is_ipv6 != nullptr)
        *is_ipv6 = addr->ss_family == AF_INET6 ? 1 : 0;
    return 0;
}

const char *zv_sock_ntop(int family, const void *addr, char *buf, socklen_t size) {
    return inet_ntop(family, addr, buf, size);
}

int zv_sock_pton(int family, const char *text, void *addr) {
    return inet_pton(family, text, addr);
}

int zv_sock_ip6_or_ip4(const char *text, int *is_ipv6) {
    ZV_ASSERT_ARG(text != nullptr && is_ipv6 != nullptr);
    if (text == nullptr || is_ipv6 == nullptr)
        return EINVAL;
    // Sized for IPv6, so the 4 bytes of a parsed IPv4 address fit as well; the parsed value is
    // discarded.
    in6_addr scratch;
    if (inet_pton(AF_INET, text, &scratch) == 1) {
        *is_ipv6 = 0;
        return 0;
    }
    if (inet_pton(AF_INET6, text, &scratch) == 1) {
        *is_ipv6 = 1;
        return 0;
    }
    return EINVAL;
}

int zv_sock_store_ipaddr(const char *text, zv_sock_addr_t *addr, int *is_ipv6) {
    ZV_ASSERT_ARG(text != nullptr && addr != nullptr);
    if (text == nullptr || addr == nullptr)
        return EINVAL;
    // Parsing goes into locals first, so text that is not a literal leaves the caller's record
    // unchanged. Since the port is not written, a new record should be zeroed before the call.
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, text, &a4) == 1) {
        auto *s = reinterpret_cast<sockaddr_in *>(addr);
        s->sin_family = AF_INET;
        s->sin_addr = a4;
        if (is_ipv6 != nullptr)
            *is_ipv6 = 0;
        return 0;
    }
    if (inet_pton(AF_INET6, text, &a6) == 1) {
        auto *s = reinterpret_cast<sockaddr_in6 *>(addr);
        s->sin6_family = AF_INET6;
        s->sin6_addr = a6;
        if (is_ipv6 != nullptr)
            *is_ipv6 = 1;
        return 0;
    }
    return EINVAL;
}

// Two unset records compare as different, since neither holds an IP address. A null record also
// gives 0.
int zv_sock_ipaddr_is_equal(const zv_sock_addr_t *a, const zv_sock_addr_t *b, int *out) {
    ZV_ASSERT_ARG(a != nullptr && b != nullptr && out != nullptr);
    if (out == nullptr)
        return 0;
    *out = a != nullptr && b != nullptr &&
                   same_ip(reinterpret_cast<const sockaddr *>(a),
                           reinterpret_cast<const sockaddr *>(b))
               ? 1
               : 0;
    return 0;
}

int zv_sock_addr_is_equal(const zv_sock_addr_t *a, const zv_sock_addr_t *b, int *out) {
    zv_sock_ipaddr_is_equal(a, b, out);
    // Both ports are compared as stored, in network order, so no conversion is needed. They are
    // read only once the addresses match.
    if (out != nullptr && *out != 0 && zv_sock_get_port(a) != zv_sock_get_port(b))
        *out = 0;
    return 0;
}

int zv_sock_is_null_ipaddr(const zv_sock_addr_t *addr) {
    if (addr == nullptr)
        return 0;
    // A zeroed record has family 0 and so counts as null, whereas a null pointer gives 0.
    if (addr->ss_family == 0)
        return 1;
    if (addr->ss_family == AF_INET)
        return v4(addr)->sin_addr.s_addr == htonl(INADDR_ANY) ? 1 : 0;
    if (addr->ss_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&v6(addr)->sin6_addr) ? 1 : 0;
    return 0;
}

int zv_sock_is_loopback_ipaddr(const zv_sock_addr_t *addr) {
    if (addr == nullptr)
        return 0;
    if (addr->ss_family == AF_INET)
        return v4_first_byte(addr) == 127 ? 1 : 0;
    if (addr->ss_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&v6(addr)->sin6_addr) ? 1 : 0;
    return 0;
}

int zv_sock_is_private_network(const zv_sock_addr_t *addr, int *out) {
    ZV_ASSERT_ARG(addr != nullptr && out != nullptr);
    if (out == nullptr)
        return 0;
    *out = 0;
    if (addr == nullptr || addr->ss_family != AF_INET)
        return 0;
    uint32_t a = ntohl(v4(addr)->sin_addr.s_addr);
    if ((a & 0xff000000u) == 0x0a000000u || (a & 0xfff00000u) == 0xac100000u ||
        (a & 0xffff0000u) == 0xc0a80000u)
        *out = 1;
    return 0;
}

int zv_sock_is_valid_mcast_addr(const zv_sock_addr_t *addr) {
    if (addr == nullptr)
        return 0;
    if (addr->ss_family == AF_INET)
        return (v4_first_byte(addr) & 0xf0) == 0xe0 ? 1 : 0;
    if (addr->ss_family == AF_INET6)
        return v6(addr)->sin6_addr.s6_addr[0] == 0xff ? 1 : 0;
    return 0;
}

int zv_sock_is_local_interface_address(const zv_sock_addr_t *addr, int *out) {
    ZV_ASSERT_ARG(addr != nullptr && out != nullptr);
    if (addr == nullptr || out == nullptr)
        return EINVAL;
    *out = 0;
    // Must come before the walk, because the loopback interface is normally in the list and would
    // match 127.0.0.1.
    if (zv_sock_is_loopback_ipaddr(addr))
        return 0;
    IfAddrs ifs;
    if (getifaddrs(&ifs.list) != 0)
        return errno;
    for (ifaddrs *i = ifs.list; i != nullptr; i = i->ifa_next) {
        // An interface may be listed without an address, so the pointer is tested before the
        // family is read.
        if (i->ifa_addr != nullptr &&
            same_ip(i->ifa_addr, reinterpret_cast<const sockaddr *>(addr))) {
            *out = 1;
            break;
        }
    }
    return 0;
}

int zv_sock_is_local_address(const zv_sock_addr_t *addr, int *out) {
    ZV_ASSERT_ARG(addr != nullptr && out != nullptr);
    if (addr == nullptr || out == nullptr)
        return EINVAL;
    if (is_null_or_loopback(addr)) {
        *out = 1;
        return 0;
    }
    return zv_sock_is_local_interface_address(addr, out);
}

// Not the inverse of zv_sock_set_port: after setting 8080 (0x1f90), a little-endian host reads
// back 0x901f, or 36895. Apply ntohs before printing or doing arithmetic.
uint16_t zv_sock_get_port(const zv_sock_addr_t *addr) {
    if (addr == nullptr)
        return 0;
    if (addr->ss_family == AF_INET)
        return v4(addr)->sin_port;
    if (addr->ss_family == AF_INET6)
        return v6(addr)->sin6_port;
    return 0;
}

int zv_sock_set_port(zv_sock_addr_t *addr, uint16_t port) {
    ZV_ASSERT_ARG(addr != nullptr);
    if (addr == nullptr)
        return EINVAL;
    if (addr->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(port);
    else if (addr->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(port);
    else
        return EINVAL;
    return 0;
}

// Copies only the family's own size and does not clear the rest of the destination, unlike
// copy_record. For another family the destination stays untouched.
int zv_sock_copy_addr(zv_sock_addr_t *dst, const zv_sock_addr_t *src, int *is_ipv6) {
    ZV_ASSERT_ARG(dst != nullptr && src != nullptr);
    if (dst == nullptr || src == nullptr)
        return EINVAL;
    if (src->ss_family == AF_INET)
        memcpy(dst, src, sizeof(sockaddr_in));
    else if (src->ss_family == AF_INET6)
        memcpy(dst, src, sizeof(sockaddr_in6));
    else
        return EINVAL;
    if (is_ipv6 != nullptr)
        *is_ipv6 = src->ss_family == AF_INET6 ? 1 : 0;
    return 0;
}

int zv_sock_set_scope_id(zv_sock_addr_t *addr, const char *text) {
    ZV_ASSERT_ARG(addr != nullptr && text != nullptr);
    if (addr == nullptr || text == nullptr || addr->ss_family != AF_INET6)
        return EINVAL;
    const char *pct = strchr(text, '%');
    if (pct == nullptr)
        return EINVAL;
    // Everything after the first '%' is taken as an interface name. An empty name matches no
    // interface, so the index is 0 and the call fails.
    unsigned int index = if_nametoindex(pct + 1);
    if (index == 0)
        return EINVAL;
    reinterpret_cast<sockaddr_in6 *>(addr)->sin6_scope_id = index;
    return 0;
}

int zv_sock_get_1host_ipaddr(zv_sock_addr_t *addr) {
    ZV_ASSERT_ARG(addr != nullptr);
    if (addr == nullptr)
        return EINVAL;
    IfAddrs ifs;
    if (getifaddrs(&ifs.list) != 0)
        return errno;
    for (ifaddrs *i = ifs.list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || !is_ip_family(i->ifa_addr->sa_family) ||
            (i->ifa_flags & IFF_UP) == 0)
            continue;
        // Candidates are built in a local, so the caller's record is written only on success and
        // keeps its contents when 1 is returned. The result of copy_record can be ignored because
        // the family was checked above.
        zv_sock_addr_t cand;
        copy_record(&cand, i->ifa_addr);
        if (is_null_or_loopback(&cand))
            continue;
        memcpy(addr, &cand, sizeof(cand));
        return 0;
    }
    return 1;
}

// Works in two passes over one list: the outer loop finds the entry holding the address, the inner
// one finds the AF_PACKET entry with the same interface name. Both are needed because an IP entry
// carries no hardware address.
int zv_sock_get_mac_addr(zv_sock_t *sock, const zv_sock_addr_t *addr, char *buf, size_t size) {
    (void)sock;
    ZV_ASSERT_ARG(addr != nullptr && buf != nullptr);
    if (addr == nullptr || buf == nullptr || is_null_or_loopback(addr))
        return EINVAL;
    IfAddrs ifs;
    if (getifaddrs(&ifs.list) != 0)
        return errno;
    for (ifaddrs *i = ifs.list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr ||
            !same_ip(i->ifa_addr, reinterpret_cast<const sockaddr *>(addr)))
            continue;
        // The link-level entry of the same interface carries the hardware address.
        for (ifaddrs *l = ifs.list; l != nullptr; l = l->ifa_next) {
            if (l->ifa_addr == nullptr || l->ifa_addr->sa_family != AF_PACKET ||
                strcmp(l->ifa_name, i->ifa_name) != 0)
                continue;
            const auto *ll = reinterpret_cast<const sockaddr_ll *>(l->ifa_addr);
            // Leaves only the inner loop; the outer one goes on, in case another interface holds
            // the same address. If none yields a 6-byte address, the result is 1.
            if (ll->sll_halen != 6)
                break;
            // Unsigned bytes keep each value at two digits: 0xab prints as "ab", where a negative
            // signed char would be sign-extended to "ffffffab".
            const unsigned char *m = ll->sll_addr;
            if (size == 0)
                return EBUFFER;
            return zv_str_printf_to(buf, size, nullptr, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1],
                                    m[2], m[3], m[4], m[5]);
        }
    }
    return 1;
}

} // extern "C"

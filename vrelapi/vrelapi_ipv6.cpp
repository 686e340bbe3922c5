/*
 * vrelapi_ipv6.cpp - address-family choice and NAT64 translation for a
 * client session's host.
 */
#include "vrelapi_ipv6_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <atomic>

#include "zv_log.h"
#include "zv_sockaddr.h"

namespace {

// Both pointers null stands for the system's getaddrinfo pair. They are replaced together because
// a list must go back through the release function that belongs to the resolver that built it.
std::atomic<vrelapi_getaddrinfo_fn> g_resolve{nullptr};
std::atomic<vrelapi_freeaddrinfo_fn> g_release{nullptr};

/* The well-known NAT64 prefix 64:ff9b::/96; its first 32 bits decide. */
const uint8_t kNat64Prefix[4] = {0x00, 0x64, 0xff, 0x9b};

bool is_nat64(const struct addrinfo *ai) {
    const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr);
    return memcmp(sin6->sin6_addr.s6_addr, kNat64Prefix, sizeof(kNat64Prefix)) == 0;
}

bool usable(const struct addrinfo *ai, int family) {
    if (ai->ai_family != family || ai->ai_addr == nullptr)
        return false;
    // A shorter address would make the later memcpy read past the end of the resolver's buffer.
    size_t need = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    return ai->ai_addrlen >= need;
}

} // namespace

void vrelapi_set_resolver(vrelapi_getaddrinfo_fn resolve, vrelapi_freeaddrinfo_fn release) {
    bool custom = resolve != nullptr && release != nullptr;
    g_resolve.store(custom ? resolve : nullptr);
    g_release.store(custom ? release : nullptr);
}

int vrelapi_sock_resolve_addr_with_ip_precedence(const char *host, zv_sock_addr_t *out) {
    if (host == nullptr || out == nullptr)
        return EINVAL;
    // Clearing first means that a failed resolution leaves a zeroed address with no family, not
    // stale data.
    memset(out, 0, sizeof(*out));
    vrelapi_getaddrinfo_fn resolve = g_resolve.load();
    vrelapi_freeaddrinfo_fn release = g_release.load();
    if (resolve == nullptr || release == nullptr) {
        resolve = getaddrinfo;
        release = freeaddrinfo;
    }

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from repeating each address for stream, datagram
    // and raw sockets.
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    if (resolve(host, nullptr, &hints, &res) != 0)
        return EINVAL;

    const struct addrinfo *first4 = nullptr, *first6 = nullptr, *nat64 = nullptr;
    for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        if (first4 == nullptr && usable(ai, AF_INET)) {
            first4 = ai;
        } else if (first6 == nullptr && usable(ai, AF_INET6)) {
            /* Only the first IPv6 answer may be the gateway's. */
            first6 = ai;
            if (is_nat64(ai))
                nat64 = ai;
        }
    }
    const struct addrinfo *chosen = nat64 != nullptr ? nat64 : first4 != nullptr ? first4 : first6;
    int rc = EINVAL;
    if (chosen != nullptr) {
        memcpy(out, chosen->ai_addr,
               chosen->ai_family == AF_INET ? sizeof(struct sockaddr_in)
                                            : sizeof(struct sockaddr_in6));
        rc = 0;
    }
    // The chosen entry points into this list, so the list can go back only after the copy above.
    release(res);
    return rc;
}

int vrelapi_ipv6_evaluate(const char *host, char **out) {
    if (host == nullptr || *host == '\0')
        return 0;
    struct in_addr v4;
    bool ipv4_literal = inet_pton(AF_INET, host, &v4) == 1;

    zv_sock_addr_t addr;
    if (vrelapi_sock_resolve_addr_with_ip_precedence(host, &addr) != 0 ||
        addr.ss_family != AF_INET6)
        return 0;
    zv_dbg("host %s routable over ipv6", host);
    if (!ipv4_literal)
        return 1;

    zv_dbg("using ipv6 but remote host is ipv4 address");
    const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&addr);
    if (memcmp(sin6->sin6_addr.s6_addr, kNat64Prefix, sizeof(kNat64Prefix)) == 0) {
        char text[INET6_ADDRSTRLEN];
        char *copy = nullptr;
        // The copy is made before *out is touched, so a failure here leaves the caller's pointer
        // as it was.
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)) == nullptr ||
            (out != nullptr && (copy = strdup(text)) == nullptr)) {
            /* Without the IPv6 text the literal is only reachable as it stands. */
            zv_err("Cannot translate ipv4 address %s to its ipv6 equivalent", host);
            return 0;
        }
        zv_dbg("translated ipv4 address to ipv6 equivalent: %s", text);
        if (out != nullptr)
            *out = copy;
    }
    return 1;
}

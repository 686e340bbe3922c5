/*
 * Checks helpers that parse, print, compare and classify IPv4 and IPv6 addresses held in a
 * zv_sock_addr_t, and that look up the host's own addresses. Most inputs are built by make() and
 * read back as text, so those two helpers rest on the same store and print calls that are tested
 * directly. Two result styles occur: some calls return the answer itself, others return a status
 * and put the answer in an output argument. Tests of the host's interfaces use whatever address
 * the machine has, and skip their remaining checks if there is none.
 */
#include "zv_sockaddr.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>

#include "zv_errors.h"

namespace {

// Builds an address from text, with the port in host order. The port must be set after the text is
// stored, because zv_sock_set_port refuses an address that has no family yet. A failed parse is
// recorded but does not stop the test.
zv_sock_addr_t make(const char *ip, uint16_t port = 0) {
    zv_sock_addr_t a;
    memset(&a, 0, sizeof(a));
    if (ip != nullptr) {
        EXPECT_EQ(zv_sock_store_ipaddr(ip, &a, nullptr), 0) << ip;
        zv_sock_set_port(&a, port);
    }
    return a;
}

// A failure gives "?", which matches no expected address, so it shows up as a plain mismatch in
// the calling test.
std::string text(const zv_sock_addr_t &a) {
    char buf[ZV_SOCK_IPADDRSTR_LEN];
    if (zv_sock_get_ipaddrstr(&a, buf, sizeof(buf)) != 0)
        return "?";
    return buf;
}

// The port is in host order here, and 0 means that the input names no service.
struct ResolveCase {
    const char *input;
    int family;
    const char *address;
    uint16_t port;
};

TEST(ZvSockResolve, SplitsHostAndService) {
    const ResolveCase cases[] = {
        {"[fe80::1]:33001", AF_INET6, "fe80::1", 33001},
        {"127.0.0.1:22", AF_INET, "127.0.0.1", 22},
        {"::1", AF_INET6, "::1", 0},
        {"[::1]", AF_INET6, "::1", 0},
        {"[::1]:7", AF_INET6, "::1", 7},
        {"10.1.2.3", AF_INET, "10.1.2.3", 0},
    };
    // A port is split off after a closing bracket or after an IPv4 address, but the colons of a
    // bare IPv6 address belong to it: "::1" is a whole address with port 0, while "[::1]:7" has
    // port 7.
    for (const auto &c : cases) {
        zv_sock_addr_t a;
        ASSERT_EQ(zv_sock_resolve_addr(c.input, &a), 0) << c.input;
        EXPECT_EQ(a.ss_family, c.family) << c.input;
        EXPECT_EQ(text(a), c.address) << c.input;
        EXPECT_EQ(ntohs(zv_sock_get_port(&a)), c.port) << c.input;
    }
}

TEST(ZvSockResolve, FailuresAreErrnoValues) {
    zv_sock_addr_t a;
    // An unknown service is a resolver error mapped to ECONNREFUSED, not an EAI_ code.
    EXPECT_EQ(zv_sock_resolve_addr("127.0.0.1:no-such-service-here", &a), ECONNREFUSED);
    EXPECT_EQ(zv_sock_resolve_addr(nullptr, &a), EINVAL);
}

TEST(ZvSockResolve, ResolverErrorTable) {
    const struct {
        int eai;
        int expected;
    } cases[] = {
        {0, 0},
        {EAI_ADDRFAMILY, EAFNOSUPPORT},
        {EAI_AGAIN, EAGAIN},
        {EAI_BADFLAGS, EINVAL},
        {EAI_FAIL, EHOSTUNREACH},
        {EAI_FAMILY, EPROTONOSUPPORT},
        {EAI_MEMORY, ENOMEM},
        {EAI_NODATA, ECONNREFUSED},
        {EAI_NONAME, ECONNREFUSED},
        {EAI_SERVICE, ECONNREFUSED},
        {EAI_SOCKTYPE, ESOCKTNOSUPPORT},
        {EAI_OVERFLOW, ENOMEM},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zv_sock_map_gai_error(c.eai), c.expected) << c.eai;
    // EAI_SYSTEM means the real cause is in errno, so errno must be set just before each call.
    // With errno at 0 there is no cause to pass on, and the result is EINTERNAL1 so that a failure
    // is not reported as success.
    errno = EMFILE;
    EXPECT_EQ(zv_sock_map_gai_error(EAI_SYSTEM), EMFILE);
    errno = 0;
    EXPECT_EQ(zv_sock_map_gai_error(EAI_SYSTEM), EINTERNAL1);
}

TEST(ZvSockText, BufferSizeAndFamily) {
    zv_sock_addr_t a = make("192.168.1.20");
    char small[45];
    EXPECT_EQ(zv_sock_get_ipaddrstr(&a, small, sizeof(small)), ERANGE);
    char buf[46];
    int v6 = -1;
    EXPECT_EQ(zv_sock_copy_ipaddrstr(&a, buf, sizeof(buf), &v6), 0);
    EXPECT_STREQ(buf, "192.168.1.20");
    EXPECT_EQ(v6, 0);
    zv_sock_addr_t b = make("2001:db8::5");
    EXPECT_EQ(zv_sock_copy_ipaddrstr(&b, buf, sizeof(buf), &v6), 0);
    EXPECT_STREQ(buf, "2001:db8::5");
    EXPECT_EQ(v6, 1);
    zv_sock_addr_t unix_addr;
    memset(&unix_addr, 0, sizeof(unix_addr));
    // A family other than IPv4 or IPv6 has no IP text and is refused.
    unix_addr.ss_family = AF_UNIX;
    EXPECT_EQ(zv_sock_get_ipaddrstr(&unix_addr, buf, sizeof(buf)), EINVAL);
}

TEST(ZvSockText, LiteralsAndConversions) {
    int v6 = -1;
    EXPECT_EQ(zv_sock_ip6_or_ip4("10.0.0.1", &v6), 0);
    EXPECT_EQ(v6, 0);
    EXPECT_EQ(zv_sock_ip6_or_ip4("fe80::1", &v6), 0);
    EXPECT_EQ(v6, 1);
    // Only literals are accepted; a host name is an error and is not looked up.
    EXPECT_EQ(zv_sock_ip6_or_ip4("host.example", &v6), EINVAL);

    zv_sock_addr_t a = make("10.0.0.1", 4242);
    EXPECT_EQ(zv_sock_store_ipaddr("10.9.9.9", &a, &v6), 0);
    EXPECT_EQ(ntohs(zv_sock_get_port(&a)), 4242); // port untouched
    EXPECT_EQ(text(a), "10.9.9.9");
    EXPECT_EQ(zv_sock_store_ipaddr("10.9.9", &a, &v6), EINVAL);

    in_addr raw;
    // Unlike the status calls around it, this one follows inet_pton(): 1 means parsed and 0 means
    // malformed text.
    EXPECT_EQ(zv_sock_pton(AF_INET, "1.2.3.4", &raw), 1);
    EXPECT_EQ(zv_sock_pton(AF_INET, "1.2.3", &raw), 0);
    char buf[ZV_SOCK_IPADDRSTR_LEN];
    EXPECT_STREQ(zv_sock_ntop(AF_INET, &raw, buf, sizeof(buf)), "1.2.3.4");
    // The text needs 8 bytes with its terminator, so a size of 3 must give a null pointer.
    EXPECT_EQ(zv_sock_ntop(AF_INET, &raw, buf, 3), nullptr);
}

// a and b differ only in port, which separates the two comparisons: the full one says unequal, the
// address-only one says equal. c maps the same IPv4 address into IPv6 and still counts as
// different.
TEST(ZvSockCompare, AddressAndPort) {
    zv_sock_addr_t a = make("192.0.2.7", 22);
    zv_sock_addr_t b = make("192.0.2.7", 23);
    zv_sock_addr_t c = make("::ffff:192.0.2.7", 22);
    int out = -1;
    EXPECT_EQ(zv_sock_addr_is_equal(&a, &b, &out), 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(zv_sock_ipaddr_is_equal(&a, &b, &out), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(zv_sock_ipaddr_is_equal(&a, &c, &out), 0);
    EXPECT_EQ(out, 0); // different families are never equal
    zv_sock_addr_t d = a;
    EXPECT_EQ(zv_sock_addr_is_equal(&a, &d, &out), 0);
    EXPECT_EQ(out, 1);
}

TEST(ZvSockClassify, Table) {
    const struct {
        const char *ip;
        int is_null, is_loopback, is_private, is_mcast, is_local;
    } cases[] = {
        {"0.0.0.0", 1, 0, 0, 0, 1},
        {"::", 1, 0, 0, 0, 1},
        {"127.0.0.1", 0, 1, 0, 0, 1},
        {"127.200.0.9", 0, 1, 0, 0, 1},
        {"::1", 0, 1, 0, 0, 1},
        {"10.255.0.1", 0, 0, 1, 0, 0},
        {"172.31.255.1", 0, 0, 1, 0, 0},
        {"172.32.0.1", 0, 0, 0, 0, 0},
        {"172.15.255.255", 0, 0, 0, 0, 0},
        {"192.168.44.1", 0, 0, 1, 0, 0},
        {"224.0.0.1", 0, 0, 0, 1, 0},
        {"239.255.255.255", 0, 0, 0, 1, 0},
        {"240.0.0.1", 0, 0, 0, 0, 0},
        {"ff02::1", 0, 0, 0, 1, 0},
        {"fd00::1", 0, 0, 0, 0, 0},
        {"198.51.100.200", 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        zv_sock_addr_t a = make(c.ip);
        int out = -1;
        EXPECT_EQ(zv_sock_is_null_ipaddr(&a), c.is_null) << c.ip;
        EXPECT_EQ(zv_sock_is_loopback_ipaddr(&a), c.is_loopback) << c.ip;
        EXPECT_EQ(zv_sock_is_private_network(&a, &out), 0);
        EXPECT_EQ(out, c.is_private) << c.ip;
        EXPECT_EQ(zv_sock_is_valid_mcast_addr(&a), c.is_mcast) << c.ip;
        EXPECT_EQ(zv_sock_is_local_address(&a, &out), 0);
        EXPECT_EQ(out, c.is_local) << c.ip;
    }
    // An address with no family set is treated like the null address, and therefore as local too.
    zv_sock_addr_t unset;
    memset(&unset, 0, sizeof(unset));
    EXPECT_EQ(zv_sock_is_null_ipaddr(&unset), 1);
    int out = -1;
    EXPECT_EQ(zv_sock_is_local_address(&unset, &out), 0);
    EXPECT_EQ(out, 1);
}

TEST(ZvSockLocal, LocalhostTexts) {
    int out = -1;
    EXPECT_EQ(zv_sock_is_localhost("localhost", &out), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(zv_sock_is_localhost("::1", &out), 0);
    EXPECT_EQ(out, 1);
    // A loopback address that is not one of the literal texts is not taken as this host.
    EXPECT_EQ(zv_sock_is_localhost("127.0.0.2", &out), 0);
    EXPECT_EQ(out, 0);
    zv_sock_addr_t lo = make("127.0.0.1");
    EXPECT_EQ(zv_sock_is_local_interface_address(&lo, &out), 0);
    EXPECT_EQ(out, 0);
}

TEST(ZvSockLocal, FirstHostAddressIsAnInterfaceAddress) {
    zv_sock_addr_t a;
    // A return of 1 means that no suitable address exists, which is a property of the host and
    // leads to a skip; other nonzero values fail the test.
    int rc = zv_sock_get_1host_ipaddr(&a);
    if (rc == 1)
        GTEST_SKIP() << "no non-loopback interface address";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(zv_sock_is_null_ipaddr(&a), 0);
    EXPECT_EQ(zv_sock_is_loopback_ipaddr(&a), 0);
    int out = 0;
    EXPECT_EQ(zv_sock_is_local_interface_address(&a, &out), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(zv_sock_is_localhost(text(a).c_str(), &out), 0);
    EXPECT_EQ(out, 1);
}

// Accepts six pairs of lower-case hex digits joined by colons: 6 * 2 + 5 = 17 characters, with
// colons at indexes 2, 5, 8, 11 and 14.
bool looks_like_mac(const char *s) {
    if (strlen(s) != 17)
        return false;
    for (int i = 0; i < 17; ++i) {
        bool colon = i % 3 == 2;
        // isupper() is reached only once isxdigit() has accepted the character, so it never sees a
        // negative char value.
        if (colon ? s[i] != ':' : !isxdigit(static_cast<unsigned char>(s[i])) || isupper(s[i]))
            return false;
    }
    return true;
}

// Collects the hardware addresses the kernel lists, one per line, as an independent source to
// compare with. Entries without a readable address file, such as "." and "..", add nothing, and an
// unopenable directory gives an empty string.
std::string all_sysfs_macs() {
    std::string all;
    DIR *d = opendir("/sys/class/net");
    if (d == nullptr)
        return all;
    while (dirent *e = readdir(d)) {
        std::ifstream f(std::string("/sys/class/net/") + e->d_name + "/address");
        std::string line;
        if (std::getline(f, line))
            all += line + "\n";
    }
    closedir(d);
    return all;
}

// Separates the outcomes: loopback and null addresses are invalid input, an address that belongs
// to no interface gives 1, and one of the host's own gives 0 with the text filled in.
TEST(ZvSockLocal, MacAddress) {
    char buf[ZV_SOCK_MACSTR_LEN];
    zv_sock_addr_t lo = make("127.0.0.1");
    EXPECT_EQ(zv_sock_get_mac_addr(nullptr, &lo, buf, sizeof(buf)), EINVAL);
    zv_sock_addr_t any = make("::");
    EXPECT_EQ(zv_sock_get_mac_addr(nullptr, &any, buf, sizeof(buf)), EINVAL);
    zv_sock_addr_t foreign = make("198.51.100.77");
    EXPECT_EQ(zv_sock_get_mac_addr(nullptr, &foreign, buf, sizeof(buf)), 1);

    zv_sock_addr_t a;
    if (zv_sock_get_1host_ipaddr(&a) != 0)
        GTEST_SKIP() << "no non-loopback interface address";
    ASSERT_EQ(zv_sock_get_mac_addr(nullptr, &a, buf, sizeof(buf)), 0);
    EXPECT_TRUE(looks_like_mac(buf)) << buf;
    // The newline added to the search text makes the match finish at the end of a listed line.
    EXPECT_NE(all_sysfs_macs().find(std::string(buf) + "\n"), std::string::npos) << buf;
    // Ten bytes cannot hold the 17 characters and terminator, so the call must report EBUFFER.
    char small[10];
    EXPECT_EQ(zv_sock_get_mac_addr(nullptr, &a, small, sizeof(small)), EBUFFER);
}

TEST(ZvSockPorts, NetworkOrderAndCopies) {
    zv_sock_addr_t a = make("10.0.0.1");
    EXPECT_EQ(zv_sock_set_port(&a, 22), 0);
    EXPECT_EQ(zv_sock_get_port(&a), htons(22));
    if (htons(1) != 1) {
        // 22 is 0x0016; with its two bytes swapped it reads 0x1600, which is 5632.
        EXPECT_EQ(zv_sock_get_port(&a), 5632); // 22 as stored on a little-endian host
    }
    zv_sock_addr_t unset;
    memset(&unset, 0, sizeof(unset));
    EXPECT_EQ(zv_sock_get_port(&unset), 0);
    EXPECT_EQ(zv_sock_set_port(&unset, 1), EINVAL);

    zv_sock_addr_t v6 = make("fe80::1", 9000);
    // The scope is taken from the interface name after the percent sign. A missing suffix, an
    // unknown interface and an IPv4 target are each refused below.
    EXPECT_EQ(zv_sock_set_scope_id(&v6, "fe80::1%lo"), 0);
    EXPECT_EQ(reinterpret_cast<sockaddr_in6 *>(&v6)->sin6_scope_id, if_nametoindex("lo"));
    EXPECT_EQ(zv_sock_set_scope_id(&v6, "fe80::1"), EINVAL);
    EXPECT_EQ(zv_sock_set_scope_id(&v6, "fe80::1%no-such-if0"), EINVAL);
    EXPECT_EQ(zv_sock_set_scope_id(&a, "x%lo"), EINVAL);

    zv_sock_addr_t copy;
    // The fill pattern shows how much is copied: the first byte after a sockaddr_in6 must still be
    // 0xAB, so the copy stops at the size of the family's own structure.
    memset(&copy, 0xAB, sizeof(copy));
    int is6 = -1;
    EXPECT_EQ(zv_sock_copy_addr(&copy, &v6, &is6), 0);
    EXPECT_EQ(is6, 1);
    EXPECT_EQ(memcmp(&copy, &v6, sizeof(sockaddr_in6)), 0);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&copy)[sizeof(sockaddr_in6)], 0xAB);
    EXPECT_EQ(zv_sock_copy_addr(&copy, &unset, &is6), EINVAL);
}

} // namespace

/*
 * Checks how one address is chosen from a resolver's answers, and how a host is judged to need
 * IPv6 or a NAT64 translation. The fixture resets the shared `g_script` and installs a scripted
 * resolver pair; each test then fills the script, calls the API and compares the result. The
 * resolver also records what it was asked, so the query itself can be checked. The last test runs
 * outside the fixture and goes through the system's resolver.
 */
#include "vrelapi_ipv6_internal.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/zv_log_fixture.h"
#include "zv_sockaddr.h"

namespace {

// A scripted resolver: the answers it gives, in order, or a failure.
struct Script {
    std::vector<std::string> answers; // numeric addresses
    bool fail = false;
    std::string asked;
    // Stays -1 when no hints are passed, so a missing struct cannot be mistaken for AF_UNSPEC,
    // which is 0.
    int hints_family = -1;
    int hints_socktype = -1;
} g_script;

// Records the query before the failure check, so a failing lookup is recorded too. An empty answer
// list gives success with a null list.
int scripted_getaddrinfo(const char *node, const char *, const struct addrinfo *hints,
                         struct addrinfo **res) {
    g_script.asked = node != nullptr ? node : "";
    g_script.hints_family = hints != nullptr ? hints->ai_family : -1;
    g_script.hints_socktype = hints != nullptr ? hints->ai_socktype : -1;
    if (g_script.fail)
        return EAI_NONAME;
    struct addrinfo *head = nullptr, **tail = &head;
    for (const std::string &a : g_script.answers) {
        auto *ai = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
        // A sockaddr_storage has room for either family, so both typed views below can share the
        // one allocation.
        auto *ss = static_cast<struct sockaddr_storage *>(calloc(1, sizeof(sockaddr_storage)));
        auto *sin = reinterpret_cast<struct sockaddr_in *>(ss);
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
        // inet_pton returns 1 only for a valid IPv4 literal; other text is then parsed as IPv6.
        if (inet_pton(AF_INET, a.c_str(), &sin->sin_addr) == 1) {
            sin->sin_family = AF_INET;
            ai->ai_addrlen = sizeof(*sin);
        } else {
            // An ASSERT macro would not compile here, since it returns without a value.
            EXPECT_EQ(1, inet_pton(AF_INET6, a.c_str(), &sin6->sin6_addr)) << a;
            sin6->sin6_family = AF_INET6;
            ai->ai_addrlen = sizeof(*sin6);
        }
        ai->ai_family = ss->ss_family;
        ai->ai_socktype = SOCK_DGRAM;
        ai->ai_addr = reinterpret_cast<struct sockaddr *>(ss);
        *tail = ai;
        tail = &ai->ai_next;
    }
    *res = head;
    return 0;
}

// Matches the resolver above, which allocates each node and its address separately. The next
// pointer is read before its node is freed.
void scripted_freeaddrinfo(struct addrinfo *res) {
    while (res != nullptr) {
        struct addrinfo *next = res->ai_next;
        free(res->ai_addr);
        free(res);
        res = next;
    }
}

// A family other than the two handled yields an empty string, which the "no answers" case expects.
std::string text_of(const zv_sock_addr_t &a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(&a)->sin_addr, buf,
                  sizeof(buf));
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(&a)->sin6_addr, buf,
                  sizeof(buf));
    return buf;
}

class VrelapiIpv6 : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = Script();
        vrelapi_set_resolver(scripted_getaddrinfo, scripted_freeaddrinfo);
    }
    void TearDown() override { vrelapi_set_resolver(nullptr, nullptr); }
};

} // namespace

TEST_F(VrelapiIpv6, PrecedenceNat64ThenIpv4ThenIpv6) {
    struct Case {
        const char *name;
        std::vector<std::string> answers;
        int rc;
        int family;
        const char *chosen;
    } cases[] = {
        {"nat64 first", {"64:ff9b::c000:201", "192.0.2.1"}, 0, AF_INET6, "64:ff9b::c000:201"},
        {"nat64 after ipv4", {"192.0.2.1", "64:ff9b::c000:201"}, 0, AF_INET6, "64:ff9b::c000:201"},
        {"ipv4 over plain ipv6", {"2001:db8::1", "192.0.2.7"}, 0, AF_INET, "192.0.2.7"},
        {"only the first ipv6 is examined",
         {"2001:db8::1", "64:ff9b::1", "192.0.2.7"},
         0,
         AF_INET,
         "192.0.2.7"},
        {"first of several ipv4", {"192.0.2.8", "192.0.2.9"}, 0, AF_INET, "192.0.2.8"},
        {"ipv6 alone", {"2001:db8::5", "2001:db8::6"}, 0, AF_INET6, "2001:db8::5"},
        {"prefix needs all 32 bits", {"64:ff9a::1", "192.0.2.7"}, 0, AF_INET, "192.0.2.7"},
        {"no answers", {}, EINVAL, 0, ""},
    };
    for (const Case &c : cases) {
        g_script.answers = c.answers;
        zv_sock_addr_t out;
        // With the bytes preset to 0xab, the zero family and port expected without answers must
        // have been written by the call.
        memset(&out, 0xab, sizeof(out));
        EXPECT_EQ(c.rc, vrelapi_sock_resolve_addr_with_ip_precedence("host.test", &out)) << c.name;
        EXPECT_EQ(c.family, out.ss_family) << c.name;
        EXPECT_EQ(c.chosen, text_of(out)) << c.name;
        EXPECT_EQ(0, zv_sock_get_port(&out)) << c.name;
    }
    // The script keeps only the latest query, so these check the loop's last case.
    EXPECT_EQ("host.test", g_script.asked);
    EXPECT_EQ(AF_UNSPEC, g_script.hints_family);
    EXPECT_EQ(SOCK_DGRAM, g_script.hints_socktype);

    g_script.fail = true;
    zv_sock_addr_t out;
    EXPECT_EQ(EINVAL, vrelapi_sock_resolve_addr_with_ip_precedence("host.test", &out));
    EXPECT_EQ(EINVAL, vrelapi_sock_resolve_addr_with_ip_precedence(nullptr, &out));
    EXPECT_EQ(EINVAL, vrelapi_sock_resolve_addr_with_ip_precedence("host.test", nullptr));
}

// The return value and the translation are separate: peer.test behind NAT64 gives 1 but leaves
// `out` null, because only an IPv4 literal is replaced.
TEST_F(VrelapiIpv6, EvaluationAndNat64Translation) {
    struct Case {
        const char *name;
        const char *host;
        std::vector<std::string> answers;
        bool fail;
        int ipv6;
        const char *translated; // nullptr: out stays unset
    } cases[] = {
        {"ipv4 literal behind nat64",
         "192.0.2.1",
         {"64:ff9b::c000:201", "192.0.2.1"},
         false,
         1,
         "64:ff9b::c000:201"},
        {"ipv4 literal", "192.0.2.1", {"192.0.2.1"}, false, 0, nullptr},
        {"name with plain ipv6 and ipv4",
         "peer.test",
         {"2001:db8::1", "192.0.2.7"},
         false,
         0,
         nullptr},
        {"name with ipv6 only", "peer.test", {"2001:db8::1"}, false, 1, nullptr},
        {"name behind nat64 keeps its name", "peer.test", {"64:ff9b::c000:207"}, false, 1, nullptr},
        {"resolution fails", "peer.test", {}, true, 0, nullptr},
        {"empty host", "", {"2001:db8::1"}, false, 0, nullptr},
    };
    for (const Case &c : cases) {
        g_script.answers = c.answers;
        g_script.fail = c.fail;
        // A fresh capture for each case keeps an earlier translation message from satisfying a
        // later check.
        zvtest::LogCapture logs;
        char *out = nullptr;
        EXPECT_EQ(c.ipv6, vrelapi_ipv6_evaluate(c.host, &out)) << c.name;
        if (c.translated != nullptr) {
            EXPECT_STREQ(c.translated, out) << c.name;
            EXPECT_TRUE(logs.contains(std::string("translated ipv4 address to ipv6 equivalent: ") +
                                      c.translated))
                << c.name;
        } else {
            EXPECT_EQ(nullptr, out) << c.name;
        }
        // The translated string belongs to the caller; freeing null in the other cases does
        // nothing.
        free(out);
    }
    EXPECT_EQ(0, vrelapi_ipv6_evaluate(nullptr, nullptr));
}

// The system's resolver answers literals without any network.
TEST(VrelapiIpv6System, LiteralsWithTheSystemResolver) {
    // Shared by both calls and checked once after them: neither literal may produce a translation.
    char *out = nullptr;
    EXPECT_EQ(0, vrelapi_ipv6_evaluate("127.0.0.1", &out));
    EXPECT_EQ(1, vrelapi_ipv6_evaluate("::1", &out));
    EXPECT_EQ(nullptr, out);
    zv_sock_addr_t a;
    // Stops the test on failure, since `a` has no initial value to inspect.
    ASSERT_EQ(0, vrelapi_sock_resolve_addr_with_ip_precedence("127.0.0.1", &a));
    EXPECT_EQ(AF_INET, a.ss_family);
    EXPECT_EQ("127.0.0.1", text_of(a));
}

// Datagrams with a forged source on loopback, as an off-path sender who can forge an end's
// address would send them: a raw socket (it needs CAP_NET_RAW; a test skips without it) that
// writes the IP and UDP headers itself.
//
//   zvtest::RawUdp raw;
//   if (!raw.ok()) GTEST_SKIP() << raw.why();
//   raw.send(client_port, server_port, payload);   // 127.0.0.1:client_port -> :server_port
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace zvtest {

class RawUdp {
public:
    RawUdp() : fd_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)), err_(errno) {}
    ~RawUdp() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawUdp(const RawUdp &) = delete;
    RawUdp &operator=(const RawUdp &) = delete;

    bool ok() const { return fd_ >= 0; }
    std::string why() const {
        return std::string("no raw socket on this machine (") + strerror(err_) + ")";
    }

    // Sends |payload| from 127.0.0.1:|from_port| to 127.0.0.1:|to_port| (no UDP checksum);
    // false when the system refused it.
    bool send(uint16_t from_port, uint16_t to_port, const std::vector<uint8_t> &payload) const {
        std::vector<uint8_t> pkt(sizeof(struct iphdr) + sizeof(struct udphdr) + payload.size(), 0);
        auto *ip = reinterpret_cast<struct iphdr *>(pkt.data());
        auto *udp = reinterpret_cast<struct udphdr *>(pkt.data() + sizeof(struct iphdr));
        ip->ihl = 5;
        ip->version = 4;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ip->tot_len = htons(static_cast<uint16_t>(pkt.size()));
        ip->saddr = htonl(INADDR_LOOPBACK);
        ip->daddr = htonl(INADDR_LOOPBACK);
        udp->source = htons(from_port);
        udp->dest = htons(to_port);
        udp->len = htons(static_cast<uint16_t>(pkt.size() - sizeof(struct iphdr)));
        udp->check = 0;
        if (!payload.empty())
            memcpy(pkt.data() + sizeof(struct iphdr) + sizeof(struct udphdr), payload.data(),
                   payload.size());
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                      sizeof(to)) == static_cast<ssize_t>(pkt.size());
    }

private:
    int fd_;
    int err_;
};

} // namespace zvtest

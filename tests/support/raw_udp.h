// Datagrams with a forged source on loopback, as an off-path sender who can forge an end's
// address would send them: a raw socket (it needs CAP_NET_RAW, which the suite runs with: a test
// fails without it rather than skip what it proves) that writes the IP and UDP headers itself.
//
//   zvtest::RawUdp raw;
//   ASSERT_TRUE(raw.ok()) << raw.why();
//   raw.send(client_port, server_port, payload);   // 127.0.0.1:client_port -> :server_port
//
// And what one who can see the path reads on it: the UDP datagrams from one loopback port to
// another, as they pass (a packet socket on the loopback interface, CAP_NET_RAW too).
//
//   zvtest::RawCapture cap(client_port, server_port);
//   std::vector<uint8_t> d;
//   while (cap.next(&d)) ...                         // each datagram seen so far, in order
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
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

class RawCapture {
public:
    RawCapture(uint16_t from_port, uint16_t to_port)
        : fd_(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP))),
          err_(errno) {
        if (fd_ < 0)
            return;
        // Only UDP from |from_port| to |to_port|, so that other traffic on the loopback
        // interface cannot crowd the datagrams out of the socket's queue.
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9), // IP protocol
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 6),
            BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0), // X: IP header length
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),  // UDP source port
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, from_port, 0, 3),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2), // UDP destination port
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, to_port, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])),
                                  code};
        struct sockaddr_ll at = {};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0 ||
            at.sll_ifindex == 0 ||
            bind(fd_, reinterpret_cast<struct sockaddr *>(&at), sizeof(at)) != 0) {
            err_ = errno != 0 ? errno : ENODEV;
            close(fd_);
            fd_ = -1;
            return;
        }
        // What arrived before the filter and the binding held is not ours to read.
        uint8_t pkt[65536];
        while (recv(fd_, pkt, sizeof(pkt), 0) >= 0) {
        }
    }
    ~RawCapture() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawCapture(const RawCapture &) = delete;
    RawCapture &operator=(const RawCapture &) = delete;

    bool ok() const { return fd_ >= 0; }
    std::string why() const {
        return std::string("no packet socket on this machine (") + strerror(err_) + ")";
    }

    // The payload of the next datagram seen and not yet read; false when none is waiting.
    // Each datagram passes the loopback interface twice (out and in): only its arrival counts.
    bool next(std::vector<uint8_t> *payload) {
        uint8_t pkt[65536];
        for (;;) {
            struct sockaddr_ll from = {};
            socklen_t flen = sizeof(from);
            ssize_t n = recvfrom(fd_, pkt, sizeof(pkt), 0,
                                 reinterpret_cast<struct sockaddr *>(&from), &flen);
            if (n < 0)
                return false;
            if (from.sll_pkttype == PACKET_OUTGOING || n < 1)
                continue;
            size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
            size_t at = ihl + sizeof(struct udphdr);
            if (static_cast<size_t>(n) < at)
                continue;
            payload->assign(pkt + at, pkt + n);
            return true;
        }
    }

private:
    int fd_;
    int err_;
};

} // namespace zvtest

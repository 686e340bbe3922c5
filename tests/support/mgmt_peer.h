// The far end of a management connection on loopback: a listening socket on
// 127.0.0.1 with a free port, and a reader that collects what one accepted
// connection receives.
//
//   zvtest::MgmtListener lst;                 // listens on lst.port()
//   zv_mgmt_connect(ctx, NULL, lst.port(), 0, 0);
//   zvtest::MgmtReader peer(lst.accept_one());
//   peer.start();                             // reads in a thread
//   ASSERT_TRUE(peer.wait_for_size(n));
//
// Waits use generous upper bounds only; nothing here measures time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zvtest {

// Upper bound for every wait of these helpers.
constexpr int kPeerWaitMs = 30000;

class MgmtListener {
public:
    // |rcvbuf| > 0 sets the receive buffer that accepted sockets inherit, so
    // that a peer that does not read fills up quickly.
    explicit MgmtListener(int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, 128) == 0) {
            socklen_t len = sizeof(a);
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~MgmtListener() {
        if (fd_ >= 0)
            close(fd_);
    }
    MgmtListener(const MgmtListener &) = delete;
    MgmtListener &operator=(const MgmtListener &) = delete;

    uint16_t port() const { return port_; }

    // The next connection, or -1 when none arrives within the bound.
    int accept_one() {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, kPeerWaitMs) != 1)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // A port on which nothing listens (bound once, then released).
    static uint16_t dead_port() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        close(s);
        return ntohs(a.sin_port);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Owns one accepted connection. Reads nothing until start(); then a thread
// collects every byte until the peer closes or the reader is destroyed.
class MgmtReader {
public:
    explicit MgmtReader(int fd) : fd_(fd) {}
    ~MgmtReader() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    MgmtReader(const MgmtReader &) = delete;
    MgmtReader &operator=(const MgmtReader &) = delete;

    int fd() const { return fd_; }

    void start() {
        thread_ = std::thread([this] {
            char buf[65536];
            while (!stop_) {
                struct pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                ssize_t n = recv(fd_, buf, sizeof(buf), 0);
                std::lock_guard<std::mutex> g(lock_);
                if (n <= 0) {
                    eof_ = true;
                    cond_.notify_all();
                    return;
                }
                data_.append(buf, (size_t)n);
                cond_.notify_all();
            }
        });
    }

    // Waits until at least |n| bytes arrived; false when the bound passed.
    bool wait_for_size(size_t n) {
        std::unique_lock<std::mutex> g(lock_);
        return cond_.wait_for(g, std::chrono::milliseconds(kPeerWaitMs),
                              [&] { return data_.size() >= n; });
    }
    // Waits until |done| holds for all that arrived so far (called with the text, under the
    // reader's lock); false when the bound passed.
    template <typename Pred> bool wait_until(Pred done) {
        std::unique_lock<std::mutex> g(lock_);
        return cond_.wait_for(g, std::chrono::milliseconds(kPeerWaitMs),
                              [&] { return done(data_); });
    }
    // Waits until the peer closed; false when the bound passed.
    bool wait_for_eof() {
        std::unique_lock<std::mutex> g(lock_);
        return cond_.wait_for(g, std::chrono::milliseconds(kPeerWaitMs), [&] { return eof_; });
    }

    std::string data() {
        std::lock_guard<std::mutex> g(lock_);
        return data_;
    }

    // Sends |text| to the engine side.
    bool send_text(const std::string &text) {
        return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size();
    }

    // Closes the connection (the reader thread, if any, ends first).
    void close_now() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable cond_;
    std::string data_;
    bool eof_ = false;
};

} // namespace zvtest

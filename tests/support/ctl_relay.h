// A relay on the control connection of a two-process session: the client connects to it
// (127.0.0.1, port()), it connects to the server and forwards both directions, message by
// message (each starts with type, subtype and a 16-bit big-endian length that counts the whole
// message). A test plays a broken or hostile peer through it:
//  - holds what one side sends from a message of a given type on (of either side), until
//    released (a sender that never hears of its answers leaves the files answered "transfer"
//    waiting to run; a client held after its file's end never closes the session);
//  - sends a message of its own to either side, between two messages of the other (after
//    what was held of that other side and released);
//  - edits the messages of a type that one side sends (a TLV added, changed or dropped) before
//    they pass;
//  - cuts both connections, as a peer that closes;
//  - counts what each side sent, with the bodies of the messages (as they passed).
// Runs on a thread of its own until it is destroyed. Waits are bounded (60 s).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.h"

namespace zvtest {

class CtlRelay {
public:
    struct Msg {
        int from_server;
        int type;
        std::vector<uint8_t> body; // after the 4-byte header
    };

    explicit CtlRelay(uint16_t server_port) : server_port_(server_port) {
        sockaddr_in a{};
        ls_ = bind_loopback(SOCK_STREAM, &a);
        if (ls_ < 0 || listen(ls_, 1) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CtlRelay() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        for (int fd : {ls_, fd_[0], fd_[1]})
            if (fd >= 0)
                close(fd);
    }
    CtlRelay(const CtlRelay &) = delete;
    CtlRelay &operator=(const CtlRelay &) = delete;

    uint16_t port() const { return port_; }

    // Once side |trigger_from| (1: the server) sent a message of one of |types|, everything
    // side |from| sends waits here: that message too, when it is the same side's and
    // |inclusive|, else what follows it.
    void hold(int from, int trigger_from, std::vector<int> types, bool inclusive = true) {
        std::lock_guard<std::mutex> g(lock_);
        trigger_from_[from] = trigger_from;
        trigger_types_[from] = std::move(types);
        inclusive_[from] = inclusive;
    }
    // Passes what was held (after anything injected meanwhile), and from now on everything as
    // it comes.
    void release() {
        std::lock_guard<std::mutex> g(lock_);
        for (int d = 0; d < 2; d++) {
            trigger_from_[d] = -1;
            holding_[d] = false;
            release_[d] = true;
        }
    }
    // Sends |msg| (a whole message) to side |to| (1: the server) once the other side's
    // stream is between two messages.
    void inject(int to, std::vector<uint8_t> msg) {
        std::lock_guard<std::mutex> g(lock_);
        inject_[1 - to].push_back(std::move(msg));
    }
    // Waits until what was injected went out; false when it did not within 60 s.
    bool wait_sent() {
        std::unique_lock<std::mutex> g(lock_);
        return cond_.wait_for(
                   g, std::chrono::seconds(60),
                   [&] { return (inject_[0].empty() && inject_[1].empty()) || ended_; }) &&
               inject_[0].empty() && inject_[1].empty();
    }
    // From now on each message of |type| that side |from| (1: the server) sends passes through
    // |edit|, which may change its body (the bytes after the 4-byte header) in place; the
    // header's length then counts the body as edited.
    void rewrite(int from, int type, std::function<void(std::vector<uint8_t> &body)> edit) {
        std::lock_guard<std::mutex> g(lock_);
        edit_type_[from] = type;
        edit_[from] = std::move(edit);
    }
    // Closes both connections at once.
    void cut() { cut_.store(true); }

    // Waits until |from_server|'s side (-1: either) sent |n| messages of |type| (held ones
    // count); false when they did not come within 60 s or the connections ended first.
    bool wait_for(int from_server, int type, size_t n) {
        std::unique_lock<std::mutex> g(lock_);
        return cond_.wait_for(g, std::chrono::seconds(60), [&] {
            return count_locked(from_server, type) >= n || ended_;
        }) && count_locked(from_server, type) >= n;
    }
    // The messages of |type| that |from_server|'s side sent so far.
    std::vector<Msg> seen(int from_server, int type) {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<Msg> out;
        for (const Msg &m : seen_)
            if (m.from_server == from_server && m.type == type)
                out.push_back(m);
        return out;
    }

private:
    size_t count_locked(int from_server, int type) const {
        size_t n = 0;
        for (const Msg &m : seen_)
            n += (from_server < 0 || m.from_server == from_server) && m.type == type ? 1 : 0;
        return n;
    }

    void run() {
        pollfd lp = {ls_, POLLIN, 0};
        while (!stop_.load() && poll(&lp, 1, 50) == 0) {
        }
        if (stop_.load() || (fd_[0] = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC)) < 0)
            return finish();
        fd_[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server_port_);
        if (fd_[1] < 0 || connect(fd_[1], reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            return finish();
        bool open[2] = {true, true};
        while (!stop_.load() && (open[0] || open[1]) && !cut_.load()) {
            pollfd p[2] = {{open[0] ? fd_[0] : -1, POLLIN, 0}, {open[1] ? fd_[1] : -1, POLLIN, 0}};
            const int n = poll(p, 2, 10);
            for (int d = 0; d < 2 && n > 0; d++) {
                if (!open[d] || (p[d].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                uint8_t chunk[65536];
                const ssize_t got = read(fd_[d], chunk, sizeof(chunk));
                if (got <= 0) {
                    open[d] = false;
                    shutdown(fd_[1 - d], SHUT_WR);
                    continue;
                }
                pending_[d].insert(pending_[d].end(), chunk, chunk + got);
            }
            if (!frame(0) || !frame(1))
                break;
        }
        shutdown(fd_[0], SHUT_RDWR);
        shutdown(fd_[1], SHUT_RDWR);
        finish();
    }

    void finish() {
        std::lock_guard<std::mutex> g(lock_);
        ended_ = true;
        cond_.notify_all();
    }

    // Passes the whole messages of direction |d| (0: the client's); false once a write failed.
    // The writes go out after the lock is let go: a peer that reads nothing never holds up a
    // test that waits here.
    bool frame(int d) {
        std::vector<uint8_t> &buf = pending_[d];
        std::vector<uint8_t> out;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (;;) {
                if (release_[d]) {
                    out.insert(out.end(), held_[d].begin(), held_[d].end());
                    held_[d].clear();
                    release_[d] = false;
                }
                if (buf.empty() && !inject_[d].empty()) {
                    for (const std::vector<uint8_t> &m : inject_[d])
                        out.insert(out.end(), m.begin(), m.end());
                    inject_[d].clear();
                    cond_.notify_all();
                }
                if (buf.size() < 4)
                    break;
                size_t len = (static_cast<size_t>(buf[2]) << 8) | buf[3];
                if (len < 4) { // no framing: the rest passes as it comes
                    out.insert(out.end(), buf.begin(), buf.end());
                    buf.clear();
                    break;
                }
                if (buf.size() < len)
                    break;
                if (edit_[d] && buf[0] == edit_type_[d]) {
                    std::vector<uint8_t> body(buf.begin() + 4, buf.begin() + len);
                    edit_[d](body);
                    const size_t n = body.size() + 4;
                    buf[2] = static_cast<uint8_t>(n >> 8);
                    buf[3] = static_cast<uint8_t>(n);
                    buf.erase(buf.begin() + 4, buf.begin() + static_cast<std::ptrdiff_t>(len));
                    buf.insert(buf.begin() + 4, body.begin(), body.end());
                    len = n;
                }
                seen_.push_back(
                    Msg{d, buf[0], std::vector<uint8_t>(buf.begin() + 4, buf.begin() + len)});
                cond_.notify_all();
                bool after = false; // this side holds from its next message
                for (int h = 0; h < 2; h++) {
                    if (holding_[h] || trigger_from_[h] != d)
                        continue;
                    for (int t : trigger_types_[h])
                        if (t == buf[0]) {
                            holding_[h] = h != d || inclusive_[h];
                            after = after || (h == d && !inclusive_[h]);
                        }
                }
                std::vector<uint8_t> &to = holding_[d] ? held_[d] : out;
                if (after)
                    holding_[d] = true;
                to.insert(to.end(), buf.begin(), buf.begin() + len);
                buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
            }
        }
        return out.empty() || send_all(fd_[1 - d], out.data(), out.size());
    }

    uint16_t server_port_;
    uint16_t port_ = 0;
    int ls_ = -1;
    int fd_[2] = {-1, -1};
    std::vector<uint8_t> pending_[2]; // the relay's thread only
    std::mutex lock_;
    std::condition_variable cond_;
    int trigger_from_[2] = {-1, -1};    // per side held: the side whose message starts it
    std::vector<int> trigger_types_[2]; // and that message's types
    bool inclusive_[2] = {true, true};
    bool holding_[2] = {false, false};
    bool release_[2] = {false, false};
    std::vector<uint8_t> held_[2];
    std::vector<std::vector<uint8_t>> inject_[2]; // by the side whose stream they join
    int edit_type_[2] = {-1, -1};                 // per side: the type its edit applies to
    std::function<void(std::vector<uint8_t> &)> edit_[2];
    std::vector<Msg> seen_;
    bool ended_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

} // namespace zvtest

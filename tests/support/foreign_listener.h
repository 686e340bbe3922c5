// A TCP listener of another account on this machine: a child process that becomes uid and gid
// 65534 ("nobody") before it makes its socket, listens on a free loopback port, accepts every
// connection, answers each piece of input with a redis-protocol error (a client waiting for a
// reply is not left waiting) and hands everything it received to the test. It stands for a
// local account that took the port of the node's database or of a management program while
// that was down.
//
//   zvtest::ForeignListener nobody;        // listens on nobody.port()
//   ... the code under test connects to 127.0.0.1:nobody.port() ...
//   EXPECT_EQ("", nobody.received());      // what it was sent; stops it
//
// Needs root to change account (the tests run as root); port() is 0 when it could not start.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zvtest {

class ForeignListener {
public:
    // Where it listens: 127.0.0.1; ::1 alone; or every address of both families on one IPv6
    // socket (a connection to 127.0.0.1 then reaches it as an IPv4-mapped one).
    enum Family { v4, v6, dual };

    explicit ForeignListener(Family family = v4, uid_t uid = 65534) {
        int report[2], control[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return;
        if (pipe2(control, O_CLOEXEC) != 0) {
            close(report[0]);
            close(report[1]);
            return;
        }
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            close(control[1]);
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(127);
            serve(family, uid, report[1], control[0]);
        }
        close(report[1]);
        close(control[0]);
        report_ = report[0];
        control_ = control[1];
        if (pid_ < 0)
            return;
        uint16_t port = 0;
        if (read_full(&port, sizeof(port)))
            port_ = port;
    }
    ~ForeignListener() {
        stop();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ForeignListener(const ForeignListener &) = delete;
    ForeignListener &operator=(const ForeignListener &) = delete;

    uint16_t port() const { return port_; }

    // Everything it was sent, once it has read what had arrived (waiting for connections not
    // yet accepted too); it stops then. Later calls give the same text.
    std::string received() {
        if (control_ >= 0) {
            close(control_); // its sign to read what is left and end
            control_ = -1;
            char buf[4096];
            for (;;) {
                struct pollfd p = {report_, POLLIN, 0};
                if (poll(&p, 1, 30000) != 1)
                    break;
                ssize_t n = read(report_, buf, sizeof(buf));
                if (n <= 0)
                    break;
                got_.append(buf, static_cast<size_t>(n));
            }
            stop();
        }
        return got_;
    }

private:
    static constexpr int kMaxConns = 64;

    bool read_full(void *p, size_t n) {
        size_t done = 0;
        while (done < n) {
            struct pollfd pf = {report_, POLLIN, 0};
            if (poll(&pf, 1, 30000) != 1)
                return false;
            ssize_t r = read(report_, static_cast<char *>(p) + done, n - done);
            if (r <= 0)
                return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }

    void stop() {
        if (control_ >= 0)
            close(control_);
        control_ = -1;
        if (report_ >= 0)
            close(report_);
        report_ = -1;
    }

    // The child: system calls only (the test process may have threads).
    [[noreturn]] static void serve(Family family, uid_t uid, int report, int control) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 || getuid() != uid)
            _exit(3);
        int s = socket(family == v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (s < 0)
            _exit(4);
        uint16_t port = 0;
        if (family == v4) {
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(a);
            if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
                getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
                _exit(5);
            port = ntohs(a.sin_port);
        } else {
            int only = family == v6 ? 1 : 0;
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
            struct sockaddr_in6 a = {};
            a.sin6_family = AF_INET6;
            a.sin6_addr = family == v6 ? in6addr_loopback : in6addr_any;
            socklen_t len = sizeof(a);
            if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
                getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
                _exit(5);
            port = ntohs(a.sin6_port);
        }
        if (listen(s, kMaxConns) != 0 || write(report, &port, sizeof(port)) != sizeof(port))
            _exit(6);
        struct pollfd fds[kMaxConns + 2];
        int n = 2;
        fds[0] = {control, POLLIN, 0};
        fds[1] = {s, POLLIN, 0};
        bool last_round = false;
        for (;;) {
            if (!last_round && poll(fds, static_cast<nfds_t>(n), -1) < 0)
                continue;
            if (fds[0].revents != 0)
                last_round = true; // the test closed its end: take what arrived, then end
            if (last_round || fds[1].revents != 0) {
                for (;;) {
                    int c = accept4(s, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0)
                        break;
                    if (n < kMaxConns + 2)
                        fds[n++] = {c, POLLIN, 0};
                    else
                        close(c);
                    if (!last_round)
                        break;
                }
            }
            for (int i = 2; i < n; ++i) {
                if (!last_round && fds[i].revents == 0)
                    continue;
                char buf[4096];
                ssize_t got;
                while ((got = read(fds[i].fd, buf, sizeof(buf))) > 0) {
                    if (write(report, buf, static_cast<size_t>(got)) != got)
                        _exit(7);
                    static const char kRefusal[] = "-ERR not the node's\r\n";
                    (void)send(fds[i].fd, kRefusal, sizeof(kRefusal) - 1, MSG_NOSIGNAL);
                }
                if (got == 0) {
                    close(fds[i].fd);
                    fds[i--] = fds[--n];
                }
            }
            if (last_round)
                _exit(0);
        }
    }

    pid_t pid_ = -1;
    int report_ = -1;
    int control_ = -1;
    uint16_t port_ = 0;
    std::string got_;
};

} // namespace zvtest

// zvcp (ZV_ZVCP_PATH, the server program) serving one accepted control connection as a
// process of its own: the connection is its standard input and output, its log a file of the
// test's. Killed and reaped if the test ends first, and killed with the thread that started it
// (a test process that ends early leaves no server behind, holding its output open).
//
//   zvtest::Zvcp server(conn, tmp.join("zevora.conf"), tmp.join("zvcp.log"));
//   close(conn);
//   EXPECT_EQ(0, server.finish());
//
// ZvcpRun starts a client peer and zvcp for its connection, and waits for both:
//
//   zvtest::ZvcpRun run(ZV_TEST_PEER_PATH, {"dir=send", ...}, conf, tmp.join("zvcp.log"));
//   zvtest::ZvcpEnds r = run.finish();
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ds_peer.h"
#include "support/loopback_port.h"
#include "support/peer_process.h"

namespace zvtest {

class Zvcp {
public:
    Zvcp(int conn, const std::string &conf, const std::string &log) {
        fflush(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(127);
            dup2(conn, STDIN_FILENO);
            dup2(conn, STDOUT_FILENO);
            if (conn > STDOUT_FILENO)
                close(conn);
            execl(ZV_ZVCP_PATH, "zvcp", "-S.", "-V1", "-c", conf.c_str(), "-L", log.c_str(), "-d",
                  "1", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Zvcp() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Zvcp(const Zvcp &) = delete;
    Zvcp &operator=(const Zvcp &) = delete;
    // Its exit status once it ended; -1 when it was still running after 120 s (then killed).
    int finish() {
        for (int i = 0; i < 1200; i++) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// What a client peer and zvcp left: the client's lines and log, zvcp's exit status and log.
struct ZvcpEnds {
    PeerReport client;
    std::string client_log;
    int server_exit = -1;
    std::string server_log;
};

// A client peer (|peer| with |args|, "port=" added, and "udp=" unless |args| name the data port)
// in a process of its own, and zvcp serving its control connection with the configuration
// |conf|, logging to |log|. With |via| the client connects to the port |via| gives for zvcp's
// (a relay's, which then connects there) instead. finish() waits for both (a client that never
// connects leaves no server: its ends say why).
class ZvcpRun {
public:
    ZvcpRun(const char *peer, std::vector<std::string> args, const std::string &conf,
            const std::string &log, const std::function<uint16_t(uint16_t)> &via = nullptr)
        : log_(log) {
        uint16_t port = 0;
        int ls = peer_listen_loopback(&port);
        if (ls < 0)
            return;
        args.push_back("port=" + std::to_string(via ? via(port) : port));
        if (std::none_of(args.begin(), args.end(),
                         [](const std::string &a) { return a.rfind("udp=", 0) == 0; }))
            args.push_back("udp=" + std::to_string(free_loopback_udp_port()));
        client_ = std::make_unique<PeerProcess>(peer, args, unused_.fd[0], std::vector<int>{ls});
        struct pollfd pf = {ls, POLLIN, 0};
        int conn = poll(&pf, 1, 60000) == 1 ? accept(ls, nullptr, nullptr) : -1;
        close(ls);
        if (conn < 0)
            return;
        server_ = std::make_unique<Zvcp>(conn, conf, log);
        close(conn);
    }
    ZvcpEnds finish() {
        ZvcpEnds r;
        if (client_ == nullptr)
            return r;
        r.client = client_->finish();
        r.client_log = client_->log();
        if (server_ != nullptr) {
            r.server_exit = server_->finish();
            std::ifstream in(log_);
            r.server_log.assign(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
        } else {
            r.server_log = "(no connection came: zvcp never started)";
        }
        return r;
    }

private:
    std::string log_;
    LocalPair unused_;
    std::unique_ptr<PeerProcess> client_;
    std::unique_ptr<Zvcp> server_;
};

} // namespace zvtest

// zvcp (ZV_ZVCP_PATH, the server program) serving one accepted control connection as a
// process of its own: the connection is its standard input and output, its log a file of the
// test's. Killed and reaped if the test ends first, and killed with the thread that started it
// (a test process that ends early leaves no server behind, holding its output open).
//
//   zvtest::Zvcp server(conn, tmp.join("zevora.conf"), tmp.join("zvcp.log"));
//   close(conn);
//   EXPECT_EQ(0, server.finish());
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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

} // namespace zvtest

// Runs a piece of test code in a child process that owns its own standard
// input and output: the parent feeds the child's standard input from a
// string and collects its standard output, and the child reports what it saw
// as "key=value" lines on a report pipe (gtest assertions do not work in the
// child). For code that must be the process's stdin/stdout, such as the
// stream storage providers.
//
//   zvtest::ChildRun r = zvtest::run_child("input bytes", [](zvtest::Report &rep) {
//       ... use fds 0 and 1 ...
//       rep.put("read", rc);
//   });
//   EXPECT_EQ(r.exit_status, 0);
//   EXPECT_EQ(r.report["read"], "0");
//   EXPECT_EQ(r.out, "expected standard output");
//
// With |hold| the child does not exit after the body until the parent has
// seen the end of its standard output: the end must then come from the code
// under test, not from the child's exit. |close_out_early| closes the
// parent's reading end of standard output before the child starts.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

namespace zvtest {

class Report {
public:
    explicit Report(int fd) : fd_(fd) {}
    void put(const std::string &key, const std::string &value) {
        std::string line = key + "=" + value + "\n";
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = write(fd_, line.data() + done, line.size() - done);
            if (n <= 0 && errno != EINTR)
                return;
            if (n > 0)
                done += static_cast<size_t>(n);
        }
    }
    void put(const std::string &key, long long value) { put(key, std::to_string(value)); }

private:
    int fd_;
};

struct ChildRun {
    int exit_status = -1;               // the child's exit status, -1 when it was killed
    bool out_ended_before_exit = false; // with |hold|: the output ended while the child lived
    std::string out;                    // the child's standard output
    std::map<std::string, std::string> report; // last value reported for each key
    std::string raw;                           // every report line
};

inline ChildRun run_child(const std::string &in, const std::function<void(Report &)> &body,
                          bool hold = false, bool close_out_early = false) {
    int in_p[2], out_p[2], rep_p[2], hold_p[2];
    ChildRun r;
    if (pipe(in_p) || pipe(out_p) || pipe(rep_p) || pipe(hold_p))
        return r;
    if (close_out_early) {
        close(out_p[0]);
        out_p[0] = -1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL); // what the code under test meets in a real process
        dup2(in_p[0], 0);
        dup2(out_p[1], 1);
        for (int fd : {in_p[0], in_p[1], out_p[1], rep_p[0], hold_p[1]})
            close(fd);
        if (out_p[0] >= 0)
            close(out_p[0]);
        Report rep(rep_p[1]);
        body(rep);
        rep.put("done", 1);
        close(rep_p[1]);
        if (hold) {
            char c;
            while (read(hold_p[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        _exit(0);
    }
    close(in_p[0]);
    close(out_p[1]);
    close(rep_p[1]);
    close(hold_p[0]);
    // The child may exit without reading all its input.
    signal(SIGPIPE, SIG_IGN);
    size_t fed = 0;
    int in_fd = in_p[1];
    if (in.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = out_p[0], rep_fd = rep_p[0];
    char buf[65536];
    bool held = hold;
    auto release = [&](bool ended_first) {
        if (!held)
            return;
        held = false;
        r.out_ended_before_exit = ended_first;
        (void)!write(hold_p[1], "g", 1);
    };
    // Generous bounds: a child that hangs is a failure, not a stuck suite.
    int idle_ms = 0;
    int waited_for_end_ms = 0;
    while ((out_fd >= 0 || rep_fd >= 0) && idle_ms < 120000) {
        if (held && rep_fd < 0 && waited_for_end_ms >= 20000)
            release(false); // the body is done, its output never ended
        struct pollfd fds[3];
        int n = 0, oi = -1, ri = -1, ii = -1;
        if (out_fd >= 0) {
            fds[n] = {out_fd, POLLIN, 0};
            oi = n++;
        }
        if (rep_fd >= 0) {
            fds[n] = {rep_fd, POLLIN, 0};
            ri = n++;
        }
        if (in_fd >= 0) {
            fds[n] = {in_fd, POLLOUT, 0};
            ii = n++;
        }
        int pr = poll(fds, static_cast<nfds_t>(n), 100);
        if (pr == 0) {
            idle_ms += 100;
            if (held && rep_fd < 0)
                waited_for_end_ms += 100;
            continue;
        }
        if (pr < 0)
            continue;
        idle_ms = 0;
        if (ii >= 0 && fds[ii].revents) {
            ssize_t w = write(in_fd, in.data() + fed, in.size() - fed);
            if (w > 0)
                fed += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                fed = in.size();
            if (fed == in.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        if (oi >= 0 && fds[oi].revents) {
            ssize_t k = read(out_fd, buf, sizeof buf);
            if (k > 0) {
                r.out.append(buf, static_cast<size_t>(k));
            } else if (k == 0) {
                close(out_fd);
                out_fd = -1;
                if (held) {
                    // Whether the child still lives, without reaping it: its exit status is
                    // read below.
                    siginfo_t info;
                    memset(&info, 0, sizeof(info));
                    release(waitid(P_PID, static_cast<id_t>(pid), &info,
                                   WEXITED | WNOHANG | WNOWAIT) == 0 &&
                            info.si_pid == 0);
                }
            }
        }
        if (ri >= 0 && fds[ri].revents) {
            ssize_t k = read(rep_fd, buf, sizeof buf);
            if (k > 0) {
                r.raw.append(buf, static_cast<size_t>(k));
            } else if (k == 0) {
                close(rep_fd);
                rep_fd = -1;
            }
        }
    }
    for (int fd : {in_fd, out_fd, rep_fd})
        if (fd >= 0)
            close(fd);
    close(hold_p[1]);
    if (idle_ms >= 120000)
        kill(pid, SIGKILL);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    r.exit_status = waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    size_t pos = 0;
    while (pos < r.raw.size()) {
        size_t nl = r.raw.find('\n', pos);
        if (nl == std::string::npos)
            nl = r.raw.size();
        std::string line = r.raw.substr(pos, nl - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            r.report[line.substr(0, eq)] = line.substr(eq + 1);
        pos = nl + 1;
    }
    return r;
}

// Whether |body| runs to its end in a child of its own: a write past a buffer that would
// only corrupt what comes later (a neighbour freed at teardown, the allocator's records) shows
// there, as a child that dies, instead of as a crash of a later case with nothing recorded.
inline bool ends_cleanly(const std::function<void()> &body) {
    ChildRun r = run_child("", [&](Report &) { body(); });
    return r.exit_status == 0 && r.report["done"] == "1";
}

} // namespace zvtest

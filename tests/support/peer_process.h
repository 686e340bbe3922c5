// A test peer run as a process of its own (tests/<dir>/<name>_peer.cpp, path ZV_TEST_PEER_PATH):
// it gets its arguments plus "ctl=<fd>" for an inherited descriptor, prints "key=value" lines
// on standard output (the first usually "port=<n>"), and its standard error is kept in a file
// that the test can read afterwards. The process is killed and reaped if the test ends first.
//
//   zvtest::LocalPair ctl;                                  // the control connection
//   zvtest::PeerProcess p(ZV_TEST_PEER_PATH, {"role=recv"}, ctl.fd[0], {ctl.fd[1]});
//   uint16_t port = p.port();
//   zvtest::PeerReport r = p.finish();                      // waits for its end
//   EXPECT_EQ("0", r["rc"]) << p.log();
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace zvtest {

using PeerReport = std::map<std::string, std::string>;

// The number an end reported under |key|; -1 when it reported none.
inline long long report_num(const PeerReport &r, const std::string &key) {
    const auto it = r.find(key);
    return it != r.end() ? atoll(it->second.c_str()) : -1;
}

// The code of a file's stop as an end reported it ("file_stop:<name>"); -1 when it never
// reported one.
inline int report_stop_code(const PeerReport &r, const std::string &name) {
    const auto it = r.find("file_stop:" + name);
    return it != r.end() ? atoi(it->second.c_str()) : -1;
}

// What an end reported of the stop of its file whose name ends in "/<leaf>" ("<code>", or
// "<code>|<text>"); empty when it reported none.
inline std::string report_stop_of_leaf(const PeerReport &r, const std::string &leaf) {
    const std::string tail = "/" + leaf;
    for (const auto &kv : r)
        if (kv.first.rfind("file_stop:", 0) == 0 && kv.first.size() >= tail.size() &&
            kv.first.compare(kv.first.size() - tail.size(), tail.size(), tail) == 0)
            return kv.second;
    return "";
}

/* A local stream socket pair; either end may be closed early (set to -1). */
struct LocalPair {
    LocalPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
            fd[0] = fd[1] = -1;
    }
    ~LocalPair() {
        close_end(0);
        close_end(1);
    }
    void close_end(int i) {
        if (fd[i] >= 0)
            close(fd[i]);
        fd[i] = -1;
    }
    LocalPair(const LocalPair &) = delete;
    LocalPair &operator=(const LocalPair &) = delete;
    int fd[2];
};

class PeerProcess {
public:
    // Starts |path| with |args| and "ctl=<ctl>"; the child closes |close_in_child| first.
    PeerProcess(const char *path, const std::vector<std::string> &args, int ctl,
                std::vector<int> close_in_child) {
        char name[] = "/tmp/zv_peer_err_XXXXXX";
        int errfd = mkstemp(name);
        errfile_ = name;
        int p[2];
        if (pipe(p) != 0)
            return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], STDOUT_FILENO);
            dup2(errfd, STDERR_FILENO);
            close(p[0]);
            for (int fd : close_in_child)
                if (fd >= 0)
                    close(fd);
            std::vector<std::string> all = {path};
            all.insert(all.end(), args.begin(), args.end());
            all.push_back("ctl=" + std::to_string(ctl));
            std::vector<char *> argv;
            for (std::string &a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path, argv.data());
            _exit(127);
        }
        close(p[1]);
        close(errfd);
        out_ = p[0];
    }
    ~PeerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        unlink(errfile_.c_str());
    }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // The number on the peer's first line "port=<n>"; 0 when it never came.
    uint16_t port() {
        while (buf_.find('\n') == std::string::npos && fill())
            ;
        size_t eq = buf_.find("port=");
        return eq == std::string::npos ? 0 : static_cast<uint16_t>(atoi(buf_.c_str() + eq + 5));
    }
    // Waits until the peer has written a whole line "<key>=..." (its value in |*value| when
    // given); false when it ended (or fell silent for 60 s) first.
    bool wait_line(const std::string &key, std::string *value = nullptr) {
        for (;;) {
            size_t at = 0;
            while (at < buf_.size()) {
                size_t end = buf_.find('\n', at);
                if (end == std::string::npos)
                    break;
                if (buf_.compare(at, key.size() + 1, key + "=") == 0) {
                    if (value != nullptr)
                        *value = buf_.substr(at + key.size() + 1, end - at - key.size() - 1);
                    return true;
                }
                at = end + 1;
            }
            if (!fill())
                return false;
        }
    }
    // Waits for the peer's end and returns its lines, with "exit" its exit status (-1 killed).
    PeerReport finish() {
        while (fill())
            ;
        return reap();
    }
    // finish() for peers under way together, their reports in the order of |peers|. Their
    // output is read as it comes, all of them at once: a peer whose pipe is full stops at its
    // next line, so one left unread until another has ended may never end, nor the other if
    // it waits for it. Gives up reading after 60 s without output from any of them.
    static std::vector<PeerReport> finish_all(const std::vector<PeerProcess *> &peers) {
        std::vector<PeerProcess *> open;
        for (PeerProcess *p : peers)
            if (p->out_ >= 0)
                open.push_back(p);
        while (!open.empty()) {
            std::vector<struct pollfd> pf;
            for (PeerProcess *p : open)
                pf.push_back({p->out_, POLLIN, 0});
            if (poll(pf.data(), pf.size(), 60000) <= 0)
                break;
            std::vector<PeerProcess *> still;
            for (size_t i = 0; i < open.size(); i++)
                if (pf[i].revents == 0 || open[i]->take())
                    still.push_back(open[i]);
            open.swap(still);
        }
        std::vector<PeerReport> reports;
        for (PeerProcess *p : peers)
            reports.push_back(p->reap());
        return reports;
    }
    // Sends |sig| to the peer (SIGKILL: it ends at once, nothing of its own runs).
    void signal(int sig) {
        if (pid_ > 0)
            kill(pid_, sig);
    }
    // What the peer wrote on standard error so far.
    std::string log() const {
        std::string text;
        FILE *f = fopen(errfile_.c_str(), "r");
        if (f == nullptr)
            return text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
            text.append(chunk, n);
        fclose(f);
        return text;
    }

private:
    // Reads more output; false at its end, or after 60 s without any (a generous bound).
    bool fill() {
        if (out_ < 0)
            return false;
        struct pollfd pf = {out_, POLLIN, 0};
        if (poll(&pf, 1, 60000) <= 0)
            return false;
        return take();
    }
    // Reads what the peer wrote, once its pipe is ready; false at its end.
    bool take() {
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof(chunk));
        if (n <= 0)
            return false;
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // Waits for the peer's end; its lines as read, with "exit".
    PeerReport reap() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        PeerReport r;
        size_t at = 0;
        while (at < buf_.size()) {
            size_t end = buf_.find('\n', at);
            std::string line = buf_.substr(at, end - at);
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                r[line.substr(0, eq)] = line.substr(eq + 1);
            at = end == std::string::npos ? buf_.size() : end + 1;
        }
        r["exit"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return r;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
    std::string errfile_;
};

} // namespace zvtest

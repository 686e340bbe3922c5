// zvcp against hostile peers, each end a process of its own over loopback TCP (zvcp serves the
// accepted connection on its standard input and output, as under an inetd): the real client
// asks for files through symbolic links that leave the docroot; a relay between the client and
// zvcp changes one control message, or adds one of its own; a peer drips its opening message or
// stays silent. Besides, what a receiver keeps of a file (owner, group, time), decrypts at rest
// or discards, also through a client's storage instance.
//
// Time-outs are only generous upper bounds: a case asserts that an end finished, never how
// quickly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "authtoken.h"
#include "datasess_pdu.h"
#include "support/case_name.h"
#include "support/ds_two_ends.h"
#include "support/loopback_port.h"
#include "support/resume_record.h"
#include "support/sanitizer.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/vrelcrypto_fixture.h"
#include "support/zv_log_fixture.h"
#include "vrel_ds_item.h"
#include "vrel_opt_sess.h"
#include "vrel_session_def.h"
#include "vrelapi_unprotect.h"
#include "zv_sockaddr.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- Loopback plumbing ------------------------------------------------------------------

// A listening socket on 127.0.0.1 at a port the system picks.
int listen_loopback(uint16_t *port) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(ls, 4) != 0 || getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (ls >= 0)
            close(ls);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return ls;
}

// The next connection on |ls|, waiting at most 60 s; -1 when none came.
int accept_within(int ls) {
    pollfd p = {ls, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1)
        return -1;
    return accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Both ends of one loopback TCP connection: [0] the connecting end, [1] the accepted one.
bool tcp_pair(int fds[2]) {
    uint16_t port = 0;
    int ls = listen_loopback(&port);
    if (ls < 0)
        return false;
    fds[0] = connect_loopback(port);
    fds[1] = fds[0] >= 0 ? accept_within(ls) : -1;
    close(ls);
    return fds[0] >= 0 && fds[1] >= 0;
}

// ---- Processes -----------------------------------------------------------------------------

std::string read_file(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        text.append(chunk, n);
    fclose(f);
    return text;
}

// Another user a child runs as, its supplementary groups dropped.
struct RunAs {
    uid_t uid;
    gid_t gid;
};

// A program run as a process of its own: |io| (when not -1) becomes its standard input and
// output, else its standard output goes to |out|; its standard error goes to |err|. Killed
// and reaped if the test ends first.
class Child {
public:
    // |nofile|: the most descriptors it may open (RLIMIT_NOFILE), 0 as inherited; |as|: the user
    // it runs as (none: this process's).
    Child(const std::vector<std::string> &argv, int io, const std::string &out,
          const std::string &err, int nofile = 0, std::optional<RunAs> as = std::nullopt) {
        // A size in a changed message may ask for more memory than there is: under the address
        // sanitizer the allocator then says no, as it does without it, instead of ending the
        // process, and what the code under test does with the refusal is what a case sees.
        std::string asan = "allocator_may_return_null=1";
        if (const char *was = getenv("ASAN_OPTIONS"); was != nullptr && was[0] != '\0')
            asan = std::string(was) + ":" + asan;
        // Everything the child needs is made before the fork: the tables run sessions from
        // several threads, and a child that allocates (setenv does) can block for ever on an
        // allocator lock another thread held at the fork.
        std::vector<std::string> env;
        for (char **v = environ; *v != nullptr; v++) {
            const std::string entry = *v;
            const std::string name = entry.substr(0, entry.find('='));
            // A peer's address comes from its control socket, not from an SSH login.
            if (name != "SSH_CONNECTION" && name != "SSH_CLIENT" && name != "SSH2_CLIENT" &&
                name != "SSH2_CONNECTION" && name != "ASAN_OPTIONS")
                env.push_back(entry);
        }
        env.push_back("ASAN_OPTIONS=" + asan);
        std::vector<char *> envp;
        for (std::string &v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ != 0)
            return;
        if (io >= 0) {
            dup2(io, STDIN_FILENO);
            dup2(io, STDOUT_FILENO);
        } else {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o >= 0)
                dup2(o, STDOUT_FILENO);
        }
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e >= 0)
            dup2(e, STDERR_FILENO);
        struct rlimit lim;
        if (nofile > 0 && getrlimit(RLIMIT_NOFILE, &lim) == 0) {
            lim.rlim_cur = static_cast<rlim_t>(nofile);
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
                _exit(126);
        }
        if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0))
            _exit(125);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Its exit status once it ended, waiting at most |seconds|; -1 when it was still running
    // (it is then killed), -2 when a signal ended it.
    int wait_exit(int seconds) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (!ended()) {
            if (Clock::now() >= end)
                return stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    // Its peak resident size so far (kB, VmHWM), or 0 once it ended.
    long peak_kb() {
        if (pid_ <= 0)
            return 0;
        const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
        const size_t at = status.find("VmHWM:");
        return at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
    }
    // True once it ended (its status kept).
    bool ended() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        }
        return pid_ <= 0;
    }
    // Kills it when still running: -1; else its exit status.
    int stop() {
        if (ended())
            return status_;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// zvcp serving the connection |conn| with the configuration |conf|, its log in |log|.
std::unique_ptr<Child> start_zvcp(int conn, const std::string &conf, const std::string &log,
                                  int nofile = 0, std::optional<RunAs> as = std::nullopt) {
    return std::make_unique<Child>(
        std::vector<std::string>{ZV_ZVCP_PATH, "-S.", "-V1", "-c", conf, "-L", log, "-d", "1"},
        conn, "", log + ".stderr", nofile, as);
}

std::string zvcp_log(const std::string &log) {
    return read_file(log) + read_file(log + ".stderr");
}

// The lines of |text|, none after a last line break.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The "key=value" lines of |text|.
std::map<std::string, std::string> report_of(const std::string &text) {
    std::map<std::string, std::string> r;
    for (const std::string &line : lines_of(text)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// ---- The relay -----------------------------------------------------------------------------

// What the relay does to one control message (each starts with type, subtype and a 16-bit
// big-endian length that counts the whole message).
enum class Change {
    kNone,
    kLengthPlusOne,  // the length field one too large; the bytes pass as they are
    kLengthMinusOne, // the length field one too small; the bytes pass as they are
    kSetLength,      // the length field set to Tamper::length; the bytes pass as they are
    kCutShort,       // the header and half the body pass, then both connections close
    kCloseAfter,     // the message passes, then both connections close
    kSilenceAfter,   // the message passes, then nothing more in either direction (both stay open)
    kChangeByte,     // one byte of the body (Tamper::at, counted from the body) is changed
    kSetBytes,       // Tamper::count body bytes, at places drawn from Tamper::seed, are set
    kOrOptionWord,   // the option word of an opening message (TLV 151) gets Tamper::bits set
    kInjectAfter,    // the message passes, then Tamper::inject (a message of the relay's own)
    kRename,         // in every message of the type, each text of Tamper::renames becomes its
                     // twin of the same length (the peer names other paths than it scanned)
    kAppend,         // Tamper::inject is appended to the body (an entry of the relay's own), the
                     // length field grown to match
};

// How kSetBytes sets a byte: to one value, or to a value drawn from the seed.
enum class ByteValue { kZero, kAllOnes, k7F, k80, kRandom };

struct Tamper {
    int from_server = 0; // 0: a message of the client, 1: of the server
    int type = 0;        // its type (when |index| is negative)
    int index = -1;      // else the message of this place in its direction (0 the first)
    Change change = Change::kNone;
    size_t at = 0;       // kChangeByte: the body byte changed
    uint16_t length = 0; // kSetLength: the length written
    int count = 0;       // kSetBytes: how many places (a place may be drawn twice)
    ByteValue value = ByteValue::kZero;
    uint32_t seed = 0;           // kSetBytes: the draw of places and random values
    uint32_t bits = 0;           // kOrOptionWord: the bits set
    std::vector<uint8_t> inject; // kInjectAfter: the bytes sent after the message; kAppend: the
                                 // bytes appended to it
    std::vector<std::pair<std::string, std::string>> renames; // kRename: text -> its twin
};

// Sets |bits| in the option word (TLV 151, a 32-bit big-endian value) of the opening message
// |msg| of |len| bytes; false when it holds none. The body is a list of TLVs: a short header
// (type, total length) for a type below 128, else a long one (0x80 | type >> 8, type & 0xff,
// 16-bit total).
bool or_option_word(uint8_t *msg, size_t len, uint32_t bits) {
    size_t at = 4;
    while (at + 2 <= len) {
        const bool long_hdr = (msg[at] & 0x80) != 0;
        if (long_hdr && at + 4 > len)
            return false;
        const unsigned type = long_hdr ? ((msg[at] & 0x7fu) << 8 | msg[at + 1]) : msg[at];
        const size_t total =
            long_hdr ? (static_cast<size_t>(msg[at + 2]) << 8 | msg[at + 3]) : msg[at + 1];
        const size_t hdr = long_hdr ? 4 : 2;
        if (type == 0 || total < hdr || at + total > len)
            return false;
        if (type == 151 && total - hdr == 4) {
            uint8_t *v = msg + at + hdr;
            for (int i = 0; i < 4; i++)
                v[i] |= static_cast<uint8_t>(bits >> (24 - 8 * i));
            return true;
        }
        at += total;
    }
    return false;
}

// A message the relay saw whole, while it still framed its direction.
struct Seen {
    int from_server;
    int type;
    size_t len;
};

// Forwards the bytes between a client connection and a server connection, changing the first
// message of |tamper|'s direction and type. Runs on a thread of its own until both directions
// ended or stop() is called.
class Relay {
public:
    Relay(int client, int server, Tamper tamper) : tamper_(tamper) {
        fd_[0] = client;
        fd_[1] = server;
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        for (int &fd : fd_)
            if (fd >= 0)
                close(fd);
    }
    bool tampered() const { return done_.load(); }
    // kOrOptionWord: the message held an option word that was changed.
    bool option_word_found() const { return found_.load(); }
    // The messages seen whole so far, in the order they came.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(seen_mutex_);
        return seen_;
    }

private:
    // Direction d reads fd_[d] and writes fd_[1 - d]; d == 0 carries the client's messages.
    void run() {
        bool open[2] = {true, true};
        while (!stop_.load() && (open[0] || open[1])) {
            pollfd p[2] = {{open[0] ? fd_[0] : -1, POLLIN, 0}, {open[1] ? fd_[1] : -1, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            for (int d = 0; d < 2; d++) {
                if (!open[d] || (p[d].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                uint8_t chunk[65536];
                ssize_t n = read(fd_[d], chunk, sizeof(chunk));
                if (n <= 0) {
                    open[d] = false;
                    if (!silent_)
                        shutdown(fd_[1 - d], SHUT_WR);
                    continue;
                }
                if (!pass(d, chunk, static_cast<size_t>(n))) {
                    shutdown(fd_[0], SHUT_RDWR);
                    shutdown(fd_[1], SHUT_RDWR);
                    open[0] = open[1] = false;
                }
            }
        }
    }

    // Passes |n| bytes of direction |d|; false when both connections are to close.
    bool pass(int d, const uint8_t *data, size_t n) {
        if (silent_)
            return true;
        std::vector<uint8_t> &buf = pending_[d];
        buf.insert(buf.end(), data, data + n);
        const int out = fd_[1 - d];
        for (;;) {
            // Once changed, or without framing, the stream passes as it comes.
            if (raw_[d]) {
                bool ok = zvtest::send_all(out, buf.data(), buf.size());
                buf.clear();
                return ok;
            }
            if (buf.size() < 4)
                return true;
            const size_t len = (static_cast<size_t>(buf[2]) << 8) | buf[3];
            if (len < 4) {
                raw_[d] = true;
                continue;
            }
            if (buf.size() < len)
                return true;
            const int place = count_[d]++;
            {
                std::lock_guard<std::mutex> lock(seen_mutex_);
                seen_.push_back(Seen{d, buf[0], len});
            }
            if (tamper_.change == Change::kRename && d == tamper_.from_server &&
                buf[0] == tamper_.type && rename(buf.data() + 4, len - 4))
                done_.store(true);
            const bool hit = !done_.load() && tamper_.change != Change::kNone &&
                             tamper_.change != Change::kRename && d == tamper_.from_server &&
                             (tamper_.index >= 0 ? place == tamper_.index : buf[0] == tamper_.type);
            if (hit) {
                done_.store(true);
                switch (tamper_.change) {
                case Change::kLengthPlusOne:
                case Change::kLengthMinusOne:
                case Change::kSetLength: {
                    const size_t other = tamper_.change == Change::kLengthPlusOne ? len + 1
                                         : tamper_.change == Change::kLengthMinusOne
                                             ? len - 1
                                             : tamper_.length;
                    buf[2] = static_cast<uint8_t>(other >> 8);
                    buf[3] = static_cast<uint8_t>(other & 0xff);
                    raw_[d] = true;
                    continue;
                }
                case Change::kChangeByte:
                    if (4 + tamper_.at < len)
                        buf[4 + tamper_.at] ^= 0x5A;
                    break;
                case Change::kSetBytes:
                    set_bytes(buf.data() + 4, len - 4);
                    break;
                case Change::kOrOptionWord:
                    found_ = or_option_word(buf.data(), len, tamper_.bits);
                    break;
                case Change::kCutShort:
                    zvtest::send_all(out, buf.data(), 4 + (len - 4) / 2);
                    return false;
                case Change::kCloseAfter:
                    zvtest::send_all(out, buf.data(), len);
                    return false;
                case Change::kSilenceAfter:
                    zvtest::send_all(out, buf.data(), len);
                    buf.clear();
                    silent_ = true;
                    return true;
                case Change::kInjectAfter:
                    if (!zvtest::send_all(out, buf.data(), len) ||
                        !zvtest::send_all(out, tamper_.inject.data(), tamper_.inject.size()))
                        return false;
                    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
                    continue;
                case Change::kAppend: {
                    std::vector<uint8_t> grown(buf.begin(),
                                               buf.begin() + static_cast<std::ptrdiff_t>(len));
                    grown.insert(grown.end(), tamper_.inject.begin(), tamper_.inject.end());
                    grown[2] = static_cast<uint8_t>(grown.size() >> 8);
                    grown[3] = static_cast<uint8_t>(grown.size() & 0xff);
                    if (!zvtest::send_all(out, grown.data(), grown.size()))
                        return false;
                    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
                    continue;
                }
                case Change::kNone:
                case Change::kRename:
                    break;
                }
            }
            if (!zvtest::send_all(out, buf.data(), len))
                return false;
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
        }
    }

    // kRename on the |n| body bytes at |body|: true when a text was found.
    bool rename(uint8_t *body, size_t n) {
        bool found = false;
        for (const auto &r : tamper_.renames) {
            const size_t k = r.first.size();
            for (size_t at = 0; k > 0 && k == r.second.size() && at + k <= n; at++) {
                if (memcmp(body + at, r.first.data(), k) != 0)
                    continue;
                memcpy(body + at, r.second.data(), k);
                found = true;
                at += k - 1;
            }
        }
        return found;
    }

    // kSetBytes on the |n| body bytes at |body| (a message without a body passes as it is). The
    // draw is the generator's raw output, the same on every library.
    void set_bytes(uint8_t *body, size_t n) {
        std::mt19937 draw(tamper_.seed);
        for (int i = 0; i < tamper_.count && n > 0; i++) {
            const size_t at = draw() % n;
            const uint32_t random = draw();
            switch (tamper_.value) {
            case ByteValue::kZero:
                body[at] = 0;
                break;
            case ByteValue::kAllOnes:
                body[at] = 0xff;
                break;
            case ByteValue::k7F:
                body[at] = 0x7f;
                break;
            case ByteValue::k80:
                body[at] = 0x80;
                break;
            case ByteValue::kRandom:
                body[at] = static_cast<uint8_t>(random);
                break;
            }
        }
    }

    int fd_[2];
    Tamper tamper_;
    int count_[2] = {0, 0}; // messages seen whole in each direction
    std::mutex seen_mutex_;
    std::vector<Seen> seen_;
    std::vector<uint8_t> pending_[2];
    bool raw_[2] = {false, false};
    bool silent_ = false; // everything is swallowed from now on
    std::atomic<bool> done_{false};
    std::atomic<bool> found_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- The fixture ---------------------------------------------------------------------------

struct ClientOptions {
    std::string dir = "recv";
    std::vector<std::string> sources;
    std::string dst;
    std::string links = "follow";
    std::string forge;       // what an uploading client forges (zvcp_hostile_peer.cpp)
    std::string list;        // a file list sent in chunks, instead of |sources|
    bool supplant = false;   // a regular file from the server replaces a link to one
    std::string storage;     // the client writes through a local-file storage instance over this
    bool xattrs = false;     // the files' "user." attributes travel into side files
    bool persistent = false; // a persistent session whose list stays open
    std::string decrypt;     // a download decrypts files stored encrypted with this pass phrase
    bool discard = false;    // the receiving client discards what it receives
    unsigned keep = 0;       // create-policy bits besides the folder's (times, owner, group)
    unsigned times = 0;      // the time policy
    int resume = 0;          // the resume policy
    int overwrite = -1;      // the overwrite policy (-1: the definition's own)
    uint64_t rate = 0;       // the session's fixed rate (bit/s; 0: the peer's 100 Mbit/s)
    std::string change;      // once |change_after| bytes moved, |change_file| changes so
    uint64_t change_after = 0;
    std::string change_file;
    int receiver_nofile = 0; // the receiving end opens at most this many descriptors (0: as is)
    std::optional<RunAs> receiver_as; // the user the receiving end runs as (none: this one)
    bool until_zvcp_ends = false;     // the client is not waited for once zvcp ended (it is killed)
    std::string user;                 // the login user (empty: the account zvcp serves)
    std::string token;                // the transfer token the client presents (empty: none)
    std::string cookie;               // the session's cookie
};

struct Outcome {
    std::map<std::string, std::string> client; // the client's report lines
    std::string client_out;                    // all of them, as the client wrote them
    int client_exit = -1;
    std::string client_log;
    int zvcp_exit = -1;
    std::string zvcp_log;
    bool tampered = false;          // the relay found the message it was to change
    bool option_word_found = false; // the relay found the option word it was to change
    std::vector<Seen> seen;         // the messages the relay saw whole
    double client_sec = 0;          // how long each end ran (s)
    double zvcp_sec = 0;
    long client_peak_kb = 0; // the client's peak resident size (kB)
};

// The server's configuration in |root|/server.conf (|docroot|, both directions allowed,
// |timeout| s session time-out) and the client's in |root|/client.conf (the same time-out); both
// with the partial-file suffix |partial| when it is not empty.
void write_confs(const zvtest::TempDir &tmp, const std::string &root, const std::string &docroot,
                 int timeout, const std::string &partial = "") {
    const std::string t =
        "<session_timeout_sec>" + std::to_string(timeout) + "</session_timeout_sec>";
    const std::string p =
        partial.empty() ? "" : "<partial_file_suffix>" + partial + "</partial_file_suffix>";
    tmp.write(root + "server.conf",
              "<CONF version=\"2\"><default>" + t + "<file_system>" + p +
                  "<access><paths><path><absolute>" + docroot +
                  "</absolute><show_as>/</show_as></path></paths></access></file_system>"
                  "<authorization><transfer><in><value>allow</value></in><out><value>allow"
                  "</value></out></transfer></authorization><transfer><protocol_options>"
                  "<udp_port_reuse>true</udp_port_reuse><bind_ip_address>127.0.0.1"
                  "</bind_ip_address></protocol_options></transfer></default></CONF>\n");
    tmp.write(root + "client.conf", "<CONF version=\"2\"><default>" + t +
                                        (p.empty() ? "" : "<file_system>" + p + "</file_system>") +
                                        "<transfer><protocol_options><bind_ip_address>127.0.0.1"
                                        "</bind_ip_address></protocol_options></transfer>"
                                        "</default></CONF>\n");
}

// A UDP port for one client, never one that another session of this process holds: sessions
// run side by side, and two on one port would take each other's datagrams.
class UdpPorts {
public:
    int take() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (;;) {
            const int port = zvtest::free_loopback_udp_port();
            if (port <= 0 || held_.count(port) == 0) {
                held_[port] = true;
                return port;
            }
        }
    }
    void give(int port) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.erase(port);
    }

private:
    std::mutex mutex_;
    std::map<int, bool> held_;
};

UdpPorts &udp_ports() {
    static UdpPorts ports;
    return ports;
}

// A session of the real client with zvcp, through a relay that applies |tamper|, with the
// configurations and logs below |tmp|'s folder |root| ("" or ending in "/"; write_confs made
// them and a folder "log" is there). Each end gets |bound| seconds (an upper bound; an end
// still running then is killed: exit -1).
Outcome run_session(const zvtest::TempDir &tmp, const std::string &root, const ClientOptions &o,
                    Tamper tamper, int bound) {
    Outcome r;
    uint16_t port = 0;
    int ls = listen_loopback(&port);
    if (ls < 0)
        return r;
    const int udp = udp_ports().take();
    std::vector<std::string> argv = {ZV_TEST_PEER_PATH,
                                     "conf=" + tmp.join(root + "client.conf"),
                                     "port=" + std::to_string(port),
                                     "udp=" + std::to_string(udp),
                                     "dir=" + o.dir,
                                     "dst=" + o.dst,
                                     "links=" + o.links};
    for (size_t i = 0; i < o.sources.size(); i++)
        argv.push_back((i == 0 ? std::string("src") : "src" + std::to_string(i + 1)) + "=" +
                       o.sources[i]);
    if (!o.forge.empty())
        argv.push_back("forge=" + o.forge);
    if (!o.list.empty())
        argv.push_back("list=" + o.list);
    if (o.supplant)
        argv.push_back("supplant=1");
    if (o.xattrs)
        argv.push_back("xattrs=1");
    if (!o.storage.empty())
        argv.push_back("storage=" + o.storage);
    if (o.persistent)
        argv.push_back("persistent=1");
    if (!o.decrypt.empty())
        argv.push_back("decrypt=" + o.decrypt);
    if (o.discard)
        argv.push_back("discard=1");
    if (o.keep != 0)
        argv.push_back("keep=" + std::to_string(o.keep));
    if (o.times != 0)
        argv.push_back("times=" + std::to_string(o.times));
    if (o.resume != 0)
        argv.push_back("resume=" + std::to_string(o.resume));
    if (o.overwrite >= 0)
        argv.push_back("overwrite=" + std::to_string(o.overwrite));
    if (o.rate != 0)
        argv.push_back("rate=" + std::to_string(o.rate));
    if (!o.user.empty())
        argv.push_back("user=" + o.user);
    if (!o.token.empty())
        argv.push_back("token=" + o.token);
    if (!o.cookie.empty())
        argv.push_back("cookie=" + o.cookie);
    if (!o.change.empty()) {
        argv.push_back("change=" + o.change);
        argv.push_back("change_after=" + std::to_string(o.change_after));
        argv.push_back("file=" + o.change_file);
    }
    const std::string out = tmp.join(root + "log/client.out");
    const std::string err = tmp.join(root + "log/client.err");
    const std::string log = tmp.join(root + "log/zvcp.log");
    const auto start = Clock::now();
    const bool uploads = o.dir == "send";
    Child client(argv, -1, out, err, uploads ? 0 : o.receiver_nofile,
                 uploads ? std::nullopt : o.receiver_as);
    int from_client = accept_within(ls);
    close(ls);
    int pair[2] = {-1, -1};
    if (from_client < 0 || !tcp_pair(pair)) {
        if (from_client >= 0)
            close(from_client);
        udp_ports().give(udp);
        r.client_log = read_file(err);
        return r;
    }
    std::unique_ptr<Child> server =
        start_zvcp(pair[1], tmp.join(root + "server.conf"), log, uploads ? o.receiver_nofile : 0,
                   uploads ? o.receiver_as : std::nullopt);
    close(pair[1]);
    {
        Relay relay(from_client, pair[0], tamper);
        // Both ends run against the same bound.
        const auto end = start + std::chrono::seconds(bound);
        auto since = [&start] {
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        while (!((o.until_zvcp_ends || client.ended()) && server->ended()) && Clock::now() < end) {
            r.client_peak_kb = std::max(r.client_peak_kb, client.peak_kb());
            if (client.ended() && r.client_sec == 0)
                r.client_sec = since();
            if (server->ended() && r.zvcp_sec == 0)
                r.zvcp_sec = since();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (r.client_sec == 0)
            r.client_sec = since();
        if (r.zvcp_sec == 0)
            r.zvcp_sec = since();
        r.client_exit = client.stop();
        r.zvcp_exit = server->stop();
        r.tampered = relay.tampered();
        r.option_word_found = relay.option_word_found();
        r.seen = relay.seen();
    }
    udp_ports().give(udp);
    r.client_out = read_file(out);
    r.client = report_of(r.client_out);
    r.client_peak_kb = std::max(r.client_peak_kb, atol(r.client["maxrss_kb"].c_str()));
    r.client_log = read_file(err);
    r.zvcp_log = zvcp_log(log);
    if (getenv("ZV_TEST_SHOW_PEER_LOG") != nullptr)
        printf("---- client\n%s%s---- zvcp\n%s\n", read_file(out).c_str(), r.client_log.c_str(),
               r.zvcp_log.c_str());
    return r;
}

void put_file(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

class ZvcpHostile : public ::testing::Test {
protected:
    void SetUp() override {
        docroot = tmp.join("docroot");
        outside = tmp.join("outside");
        local = tmp.join("local");
        for (const std::string &d : {docroot, outside, local, tmp.join("log")})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        write_conf(60);
    }

    // The server's configuration (docroot, both directions allowed, |timeout| s session
    // time-out) and the client's (the same time-out).
    void write_conf(int timeout) { write_confs(tmp, "", docroot, timeout); }

    // A session of the real client with zvcp, through a relay that applies |tamper|. Each end
    // gets |bound| seconds (an upper bound; an end still running then is killed: exit -1).
    Outcome run(const ClientOptions &o, Tamper tamper = {}, int bound = 120) {
        return run_session(tmp, "", o, tamper, bound);
    }

    void put(const std::string &path, const std::string &content) const { put_file(path, content); }

    // An upload of the local file "up.txt", made with |content|, to |dst| on the server.
    ClientOptions upload(const std::string &content, const std::string &dst) const {
        put(local + "/up.txt", content);
        ClientOptions o;
        o.dir = "send";
        o.sources = {local + "/up.txt"};
        o.dst = dst;
        return o;
    }

    // An upload of two local files, "a.txt" and "b.txt", to the folder |dst| on the server
    // (made when missing, as the destination of more than one file is).
    ClientOptions upload_two(const std::string &dst) const {
        put(local + "/a.txt", "a\n");
        put(local + "/b.txt", "b\n");
        ClientOptions o;
        o.dir = "send";
        o.sources = {local + "/a.txt", local + "/b.txt"};
        o.dst = dst;
        return o;
    }

    zvtest::TempDir tmp;
    std::string docroot, outside, local;
};

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The relay changes the opening message (2) of one direction, the client's request or the
// server's answer, as |change| says.
Tamper opening(int from_server, Change change) {
    Tamper t;
    t.from_server = from_server;
    t.type = 2;
    t.change = change;
    return t;
}

// The relay renames the texts of |renames| in every request (16) of one direction.
Tamper renaming(int from_server, std::vector<std::pair<std::string, std::string>> renames) {
    Tamper t;
    t.from_server = from_server;
    t.type = 16;
    t.change = Change::kRename;
    t.renames = std::move(renames);
    return t;
}

// ---- 1. Downloads stay inside the docroot -------------------------------------------------

const char kSecret[] = "outside the docroot\n";

// The links of one case, made below the docroot ("@" in a target stands for the folder outside
// it), and the path the client asks for.
struct LinkCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> links; // link -> target
    const char *request;
    const char *links_word; // the client's symbolic-link action
};

void PrintTo(const LinkCase &c, std::ostream *os) {
    *os << c.name << "/" << c.links_word;
}

class ZvcpDocrootLinks : public ZvcpHostile, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(ZvcpDocrootLinks, DownloadThroughALinkOutOfTheDocrootIsRefused) {
    const LinkCase &c = GetParam();
    put(outside + "/secret.txt", kSecret);
    ASSERT_EQ(mkdir((outside + "/inner").c_str(), 0755), 0);
    put(outside + "/inner/deep.txt", kSecret);
    ASSERT_EQ(mkdir((docroot + "/sub").c_str(), 0755), 0);
    put(docroot + "/inside.txt", "inside\n");
    for (const auto &l : c.links) {
        std::string target = l.second;
        const size_t at = target.find('@');
        if (at != std::string::npos)
            target.replace(at, 1, outside);
        ASSERT_EQ(symlink(target.c_str(), (docroot + "/" + l.first).c_str()), 0) << l.first;
    }
    ClientOptions o;
    o.sources = {c.request, "inside.txt"};
    o.dst = local;
    o.links = c.links_word;
    Outcome r = run(o);
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    EXPECT_EQ(0, r.zvcp_exit) << r.zvcp_log;
    EXPECT_EQ("0", r.client["open"]) << r.client["message"] << "\n" << r.zvcp_log;
    // The file inside the docroot arrives; nothing from outside does.
    EXPECT_EQ("inside\n", read_file(local + "/inside.txt")) << r.client_log << r.zvcp_log;
    for (const char *leaf : {"passwd", "secret.txt", "deep.txt", "inner", "shadow"}) {
        std::string found = local + "/" + leaf;
        EXPECT_FALSE(exists(found)) << found << " arrived\n" << r.zvcp_log;
    }
    const std::string base = c.request;
    const std::string last = base.substr(base.rfind('/') + 1);
    EXPECT_FALSE(exists(local + "/" + last)) << last << " arrived\n" << r.zvcp_log;
    // A path asked for through a link that leads out is refused as any path the docroot
    // refuses (51); a final link itself is the client's link action's to skip or copy.
    const bool final_link = base.find('/') == std::string::npos;
    EXPECT_EQ(final_link ? "0" : "51", r.client["final_error"]) << r.client["final_message"];
}

// The six shapes, each asked for with every symbolic-link action the client can ask for.
std::vector<LinkCase> link_cases() {
    const std::vector<LinkCase> shapes = {
        {"EtcLink", {{"etclink", "/etc"}}, "etclink/passwd", ""},
        {"AbsoluteToOutsideFolder", {{"abs", "@"}}, "abs/secret.txt", ""},
        {"ChainOfLinks",
         {{"chain1", "chain2"}, {"chain2", "chain3"}, {"chain3", "@"}},
         "chain1/secret.txt",
         ""},
        {"RelativeUp", {{"rel", "../outside"}}, "rel/secret.txt", ""},
        {"DeeperUpTwo", {{"sub/up2", "../../outside"}}, "sub/up2/secret.txt", ""},
        {"TreeBelowALink", {{"abs", "@"}}, "abs/inner", ""},
        {"LastComponentToOutsideFile", {{"direct", "@/secret.txt"}}, "direct", ""},
    };
    std::vector<LinkCase> all;
    for (const char *word : {"follow", "create", "skip"})
        for (LinkCase c : shapes) {
            // Copying a link as a link moves no data from outside: nothing to refuse.
            if (std::string(word) == "create" &&
                std::string(c.name) == "LastComponentToOutsideFile")
                continue;
            c.links_word = word;
            all.push_back(c);
        }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ZvcpDocrootLinks, ::testing::ValuesIn(link_cases()),
                         [](const ::testing::TestParamInfo<LinkCase> &i) {
                             std::string w = i.param.links_word;
                             w[0] = static_cast<char>(w[0] - 'a' + 'A');
                             return std::string(i.param.name) + w;
                         });

TEST_F(ZvcpHostile, LinksInsideTheDocrootAreStillFollowed) {
    ASSERT_EQ(mkdir((docroot + "/real").c_str(), 0755), 0);
    put(docroot + "/real/data.txt", "data\n");
    ASSERT_EQ(symlink("real", (docroot + "/alias").c_str()), 0);
    ClientOptions o;
    o.sources = {"alias/data.txt"};
    o.dst = local;
    Outcome r = run(o);
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    EXPECT_EQ("0", r.client["final_error"]) << r.client["final_message"] << "\n" << r.zvcp_log;
    EXPECT_EQ("data\n", read_file(local + "/data.txt")) << r.zvcp_log;
    EXPECT_EQ(0, r.zvcp_exit) << r.zvcp_log;
}

// What the client reports of a session, without the figures that vary from run to run.
std::string report_without_figures(const std::string &out) {
    std::string kept;
    for (const std::string &line : lines_of(out))
        if (line.rfind("maxrss_kb=", 0) != 0)
            kept += line + "\n";
    return kept;
}

// A path through a link out of the docroot tells the client nothing of what lies there: asked
// for alone (the open looks at a lone source), one that exists and one that does not are
// answered alike, the client's whole report the same and naming no path of the server's, and a
// folder on the way that leads out refuses either with 51. Before, the missing one failed the
// open with 63 ("Source path stat failed"), the existing one opened and failed with 51: a probe
// for any path outside. An upload to such a path is refused alike too, and writes nothing.
TEST_F(ZvcpHostile, PathOutsideTheDocrootIsAnsweredAlikeWhetherOrNotItExists) {
    struct Case {
        const char *dir;    // the client's direction
        const char *link;   // made below the docroot, leading to |target|
        const char *target; // "@" stands for the folder outside
        const char *path;   // the download's source, the upload's destination
        const char *links_word;
        const char *final_error;
    };
    const Case cases[] = {
        {"recv", "abs", "@", "abs/secret.txt", "follow", "51"},
        {"recv", "direct", "@/secret.txt", "direct", "follow", "0"},
        {"recv", "direct", "@/secret.txt", "direct", "skip", "0"},
        {"send", "abs", "@", "abs/secret.txt", "follow", "77"},
    };
    put(local + "/up.txt", "up\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " " + c.path + "/" + c.links_word);
        std::string target = c.target;
        target.replace(target.find('@'), 1, outside);
        const std::string link = docroot + "/" + c.link;
        ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
        ClientOptions o;
        o.dir = c.dir;
        o.sources = {o.dir == "recv" ? c.path : local + "/up.txt"};
        o.dst = o.dir == "recv" ? local : c.path;
        o.links = c.links_word;
        std::string reports[2];
        for (int there = 1; there >= 0; there--) {
            if (there)
                put(outside + "/secret.txt", kSecret);
            else
                ASSERT_EQ(0, unlink((outside + "/secret.txt").c_str()));
            Outcome r = run(o);
            ASSERT_EQ(0, r.client_exit) << r.client_log;
            EXPECT_EQ(c.final_error, r.client["final_error"]) << r.client["final_message"];
            for (const std::string &theirs : {docroot, outside})
                EXPECT_EQ(std::string::npos, r.client_out.find(theirs)) << r.client_out;
            EXPECT_FALSE(exists(local + "/secret.txt"));
            EXPECT_FALSE(exists(local + "/" + c.link));
            EXPECT_EQ(there ? kSecret : "", read_file(outside + "/secret.txt"));
            reports[there] = report_without_figures(r.client_out);
        }
        EXPECT_EQ(reports[1], reports[0]);
        ASSERT_EQ(0, unlink(link.c_str()));
    }
}

TEST_F(ZvcpHostile, UploadsThroughALinkStayRefused) {
    ASSERT_EQ(symlink(outside.c_str(), (docroot + "/abs").c_str()), 0);
    ClientOptions o = upload("up\n", "abs");
    Outcome r = run(o);
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    EXPECT_NE("0", r.client["final_error"]);
    EXPECT_FALSE(exists(outside + "/up.txt")) << r.zvcp_log;
}

// A client uploading a list that travels in chunks sends what the list names. A server (here a
// relay that speaks for it) that adds a path of the client's own outside the list, once its
// first answer is out, gets nothing of it: the client ends the session with error 3. The list
// holds more folders than the client has in flight before that answer, so it is still open.
TEST_F(ZvcpHostile, PathAddedToAChunkedUploadOutsideItsListIsNotSent) {
    const std::string folders = local + "/l";
    ASSERT_EQ(mkdir(folders.c_str(), 0755), 0);
    // Names long enough that the list takes two chunks, the first of some 500 folders.
    std::string list;
    for (int i = 0; i < 700; i++) {
        char name[64];
        snprintf(name, sizeof(name), "/a-folder-of-the-list-number-%04d", i);
        ASSERT_EQ(mkdir((folders + name).c_str(), 0755), 0);
        list += folders + name + "\n";
    }
    put(local + "/list", list);
    put(local + "/secret.txt", "the client's own\n");
    ASSERT_EQ(mkdir((docroot + "/in").c_str(), 0755), 0);
    ClientOptions o;
    o.dir = "send";
    o.list = local + "/list";
    o.dst = "in";
    Tamper t;
    t.from_server = 1;
    t.type = DATASESS_RSP_PDU;
    t.change = Change::kInjectAfter;
    vrel_ds_arg_t *arg = vrel_ds_arg_create((local + "/secret.txt").c_str(), nullptr, 0);
    ASSERT_NE(nullptr, arg);
    t.inject.resize(DATASESS_SCRATCH_SIZE);
    size_t n = 0;
    const int rc =
        enc_datasess_pdu(DATASESS_ADD_PDU, t.inject.data(), t.inject.size(), arg, &n, nullptr);
    free(arg);
    ASSERT_EQ(0, rc);
    t.inject.resize(n);
    Outcome r = run(o, t);
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    ASSERT_EQ("0", r.client["list_end"]) << "the list must not fit the request";
    ASSERT_TRUE(r.tampered) << r.zvcp_log;
    EXPECT_EQ("3", r.client["final_error"]) << r.client["final_message"] << "\n" << r.client_log;
    EXPECT_NE(std::string::npos, r.client["final_message"].find("not among the sources"))
        << r.client["final_message"];
    for (const auto &e : std::filesystem::recursive_directory_iterator(docroot))
        EXPECT_NE("secret.txt", e.path().filename().string()) << e.path();
}

// ---- 2. The folder a client downloads into is a boundary ----------------------------------
//
// A download folder kept in step with a server's tree, links copied as links (the client's link
// action "create"). The first download makes links whose text leads out of the client's folder
// (absolute, or "../../" up); a later one brings paths through them: the server's tree changed
// (each link became a real folder holding a file, or a regular file), or a hostile server (the
// relay speaking for it) renames a real folder's and file's requests onto the links, in the
// download that made them or in a later one. Nothing outside the folder changes: each such item
// ends with 51 ("Insufficient permissions") and the link stays, or, where the client lets a
// file supplant a link, the file takes the link's place. Links that stay inside the folder, and
// a destination folder that is itself a link the user made, keep working; so does a second
// download through a storage instance over the same folder.

const char kTheirs[] = "the client's own, outside the folder it downloads into\n";

// What lies below |root|: each entry's path below it with its bytes, "/" for a folder, "-> "
// and the text for a link (never followed).
std::map<std::string, std::string> tree_of(const std::string &root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> t;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string p = it->path().string();
        const std::string rel = p.substr(root.size());
        if (it->is_symlink())
            t[rel] = "-> " + fs::read_symlink(p).string();
        else if (it->is_directory())
            t[rel] = "/";
        else
            t[rel] = read_file(p);
    }
    return t;
}

bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct FolderCase {
    const char *name;
    enum How {
        kRelinked,     // the server's tree changes between two downloads of it
        kRenamedLater, // the relay renames requests onto the links in the second download
        kRenamedAtOnce // in the one download that makes the links
    } how;
    bool supplant;  // the client lets a regular file replace a link to one
    bool dest_link; // the destination folder is a link the user made to the real one
    bool storage;   // the second download writes through a storage instance
    bool xattrs;    // the second download follows links and brings the files' attributes,
                    // which the client keeps in side files beside them
};

void PrintTo(const FolderCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpClientFolder : public ZvcpHostile, public ::testing::WithParamInterface<FolderCase> {
protected:
    // The server's tree/: links out of the client's folder ("abs" and "rel" to a folder of its
    // own, "file" to a file of its own), links inside it ("inlink" to a folder, "infile" to a
    // file there), and, for the relay's renames, a real folder and file of the same name
    // lengths ("zzz", "yyy", "xxxx").
    void first_tree() {
        const std::string t = docroot + "/tree";
        for (const std::string &d : {t, t + "/inner", t + "/zzz", t + "/yyy"})
            ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d;
        put(t + "/inner/kept.txt", "kept\n");
        put(t + "/inner/other.txt", "first\n");
        put(t + "/zzz/planted.txt", "planted\n");
        put(t + "/yyy/planted.txt", "planted\n");
        put(t + "/xxxx", "server's file\n");
        const std::vector<std::pair<std::string, std::string>> links = {
            {"abs", outside + "/dir"},         {"rel", "../../outside/dir"},
            {"file", outside + "/theirs.txt"}, {"inlink", "inner"},
            {"infile", "inner/other.txt"},
        };
        for (const auto &l : links)
            ASSERT_EQ(0, symlink(l.second.c_str(), (t + "/" + l.first).c_str())) << l.first;
    }

    // The same tree changed: each link became a real folder holding a file, or a regular file
    // (the file "infile" led to is gone from the server's tree).
    void relink_tree() {
        const std::string t = docroot + "/tree";
        for (const char *l : {"abs", "rel", "file", "inlink", "infile", "inner/other.txt"})
            ASSERT_EQ(0, unlink((t + "/" + l).c_str())) << l;
        for (const char *d : {"abs", "rel", "inlink"})
            ASSERT_EQ(0, mkdir((t + "/" + d).c_str(), 0755)) << d;
        put(t + "/abs/planted.txt", "planted\n");
        put(t + "/rel/planted.txt", "planted\n");
        put(t + "/inlink/new.txt", "new\n");
        put(t + "/file", "server's file\n");
        put(t + "/infile", "other\n");
    }
};

TEST_P(ZvcpClientFolder, NothingOutsideTheFolderIsWrittenThroughALink) {
    const FolderCase &c = GetParam();
    ASSERT_EQ(0, mkdir((outside + "/dir").c_str(), 0755));
    put(outside + "/dir/planted.txt", kTheirs);
    put(outside + "/theirs.txt", kTheirs);
    const std::map<std::string, std::string> theirs = tree_of(outside);
    first_tree();

    // The user's destination folder (local, or a link to it), as each download names it.
    std::string dest = local;
    if (c.dest_link) {
        dest = tmp.join("alias");
        ASSERT_EQ(0, symlink(local.c_str(), dest.c_str()));
    }
    const bool hostile = c.how != FolderCase::kRelinked;
    ClientOptions o;
    o.links = "create";
    o.supplant = c.supplant;
    if (hostile) {
        // One source at a time, so that each link comes before the paths renamed onto it.
        o.sources = {"tree/abs", "tree/rel", "tree/file", "tree/zzz", "tree/yyy", "tree/xxxx"};
        o.dst = dest + "/tree";
    } else {
        o.sources = {"tree"};
        o.dst = dest;
    }
    const Tamper rename = renaming(1, {{"zzz", "abs"}, {"yyy", "rel"}, {"xxxx", "file"}});

    Outcome first = run(o, c.how == FolderCase::kRenamedAtOnce ? rename : Tamper{});
    ASSERT_EQ(0, first.client_exit) << first.client_log;
    Outcome r = first;
    if (c.how != FolderCase::kRenamedAtOnce) {
        ASSERT_TRUE(is_link(local + "/tree/abs") && is_link(local + "/tree/file"))
            << "the first download made no links\n"
            << first.client_log << first.zvcp_log;
        if (c.how == FolderCase::kRelinked)
            relink_tree();
        ClientOptions again = o;
        if (c.xattrs) {
            again.links = "follow";
            again.xattrs = true;
            for (const char *f : {"abs/planted.txt", "rel/planted.txt", "file", "inlink/new.txt"})
                ASSERT_EQ(0,
                          setxattr((docroot + "/tree/" + f).c_str(), "user.origin", "server", 6, 0))
                    << f << ": " << strerror(errno);
        }
        std::string shown = dest;
        if (c.storage) {
            // The same folder, named below a storage instance over the test's folder.
            again.storage = tmp.join("");
            shown = "/" + std::string(std::filesystem::path(local).filename());
            again.dst = "file://" + shown + (hostile ? "/tree" : "");
        }
        r = run(again, c.how == FolderCase::kRenamedLater ? rename : Tamper{});
        ASSERT_EQ(0, r.client_exit) << r.client_log;
        if (c.storage) {
            ASSERT_EQ("0", r.client["storage"]) << r.client_log;
        }
        dest = shown;
    }
    if (hostile) {
        EXPECT_TRUE(r.tampered) << "the relay renamed nothing";
    }

    // Nothing outside the folder changed, nothing came into it there.
    EXPECT_EQ(theirs, tree_of(outside)) << r.client_log << r.zvcp_log;
    const std::string at = dest + "/tree/";
    auto code = [&](const char *name) { return r.client["file_stop:" + at + name]; };
    std::vector<const char *> refused = {"abs/planted.txt", "rel/planted.txt"};
    if (c.how == FolderCase::kRelinked)
        refused.insert(refused.end(), {"abs", "rel"}); // the folders themselves
    if (!c.supplant)
        refused.push_back("file");
    for (const char *name : refused) {
        EXPECT_EQ("51", code(name)) << name << ": " << r.client["file_text:" + at + name] << "\n"
                                    << r.client_log;
        // A link this download made is refused by its own rule, with the system's words.
        if (c.how != FolderCase::kRenamedAtOnce) {
            EXPECT_EQ("Destination: a symbolic link leads outside the destination folder",
                      r.client["file_text:" + at + name])
                << name;
        }
    }
    EXPECT_EQ("51", r.client["final_error"]) << r.client["final_message"];
    EXPECT_TRUE(is_link(local + "/tree/abs") && is_link(local + "/tree/rel"));
    if (c.supplant) {
        EXPECT_EQ("0", code("file")) << r.client_log;
        EXPECT_FALSE(is_link(local + "/tree/file"));
        EXPECT_EQ("server's file\n", read_file(local + "/tree/file"));
    } else {
        EXPECT_TRUE(is_link(local + "/tree/file"));
    }
    if (c.how == FolderCase::kRelinked) {
        // The links inside the folder lead where they did (a link to a file is replaced by
        // the file where a file supplants a link).
        EXPECT_EQ("0", code("inlink/new.txt")) << r.client_log;
        EXPECT_EQ("new\n", read_file(local + "/tree/inner/new.txt")) << r.client_log;
        EXPECT_TRUE(is_link(local + "/tree/inlink"));
        EXPECT_EQ("0", code("infile")) << r.client_log;
        EXPECT_EQ("other\n", read_file(local + "/tree/infile")) << r.client_log;
        EXPECT_EQ(c.supplant ? "first\n" : "other\n", read_file(local + "/tree/inner/other.txt"));
        EXPECT_EQ(!c.supplant, is_link(local + "/tree/infile"));
        EXPECT_EQ("kept\n", read_file(local + "/tree/inner/kept.txt"));
    }
    if (c.xattrs) {
        EXPECT_TRUE(exists(local + "/tree/inner/new.txt.zevora-meta"))
            << "a file that arrived has no side file\n"
            << r.client_log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZvcpClientFolder,
    ::testing::Values(
        FolderCase{"RelinkedTree", FolderCase::kRelinked, false, false, false, false},
        FolderCase{"RelinkedTreeFileSupplantsLink", FolderCase::kRelinked, true, false, false,
                   false},
        FolderCase{"RelinkedTreeIntoAFolderThatIsALink", FolderCase::kRelinked, false, true, false,
                   false},
        FolderCase{"RelinkedTreeThroughStorage", FolderCase::kRelinked, false, false, true, false},
        FolderCase{"RelinkedTreeWithAttributes", FolderCase::kRelinked, false, false, false, true},
        FolderCase{"HostileServerInALaterDownload", FolderCase::kRenamedLater, false, false, false,
                   false},
        FolderCase{"HostileServerInTheSameDownload", FolderCase::kRenamedAtOnce, false, false,
                   false, false}),
    [](const ::testing::TestParamInfo<FolderCase> &i) { return std::string(i.param.name); });

// ---- 2b. Links swapped in under items in flight -------------------------------------------
//
// The receiver resolves each target's folder once, beneath its root, and acts through that
// folder's descriptor until the item ends: a link the peer swaps in (a link item over the name
// of the folder a file in flight lies in) or one another local user flips meanwhile changes
// nothing it acts on. The link item is refused while the file is in flight (71); whatever ends
// the file, nothing outside the root is removed, created or given the peer's times or owner.

const char kLinkBusy[] = "Destination: a symbolic link may not replace a folder files are still "
                         "written in";

// Every "file_stop:<name>=<code>" line of a report for |name|, in order.
std::vector<std::string> stops_of(const std::string &out, const std::string &name) {
    std::vector<std::string> codes;
    const std::string key = "file_stop:" + name + "=";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        if (at != 0 && out[at - 1] != '\n')
            continue;
        const size_t end = out.find('\n', at);
        codes.push_back(out.substr(at + key.size(), end - at - key.size()));
    }
    return codes;
}

// What a file is: its bytes, modification time and owner.
struct Seen1 {
    std::string bytes;
    time_t mtime = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const Seen1 &o) const {
        return bytes == o.bytes && mtime == o.mtime && uid == o.uid && gid == o.gid;
    }
};

Seen1 seen_of(const std::string &path) {
    Seen1 f;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return f;
    f.bytes = read_file(path);
    f.mtime = st.st_mtime;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    return f;
}

void set_mtime(const std::string &path, time_t t) {
    const struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

constexpr size_t kBig = 40u << 20;
constexpr time_t kTheirTime = 1300000000;
constexpr time_t kSourceTime = 1000000000;

struct SwapCase {
    const char *name;
    bool fails;    // the server's source changes while it is sent (the file fails with 59)
    bool preserve; // times and owner are kept (the client runs as root in the suite)
};

void PrintTo(const SwapCase &c, std::ostream *os) {
    *os << c.name;
}

// The scene both directions share: a file of the client's own (|theirs|) outside the root, in
// outside/dir, and below the receiver's root tree/inner with tree/xxxx -> inner.
class ZvcpSwapScene : public ZvcpHostile {
protected:
    void scene(const std::string &root, const char *theirs) {
        ASSERT_EQ(0, mkdir((outside + "/dir").c_str(), 0755));
        put(outside + "/dir/big.bin", theirs);
        set_mtime(outside + "/dir/big.bin", kTheirTime);
        outside_file = seen_of(outside + "/dir/big.bin");
        outside_tree = tree_of(outside);
        tree = root + "/tree";
        ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
        ASSERT_EQ(0, mkdir((tree + "/inner").c_str(), 0755));
        ASSERT_EQ(0, symlink("inner", (tree + "/xxxx").c_str()));
    }
    // Nothing outside changed: its file is there with its bytes, time and owner.
    void expect_outside_unchanged(const std::string &logs) {
        EXPECT_EQ(outside_tree, tree_of(outside)) << logs;
        EXPECT_TRUE(outside_file == seen_of(outside + "/dir/big.bin")) << logs;
    }
    // Runs |o|, whose relay renames the link yyyy onto xxxx in what |from_server| (1) or the
    // client (0) sends, with |changed| (unless "") rewritten once 4 MiB of it went: the session
    // ends, the relay renamed and the change was made. |logs| gets both ends' logs.
    void swap_run(ClientOptions o, int from_server, const std::string &changed, Outcome &r,
                  std::string &logs) {
        if (!changed.empty()) {
            o.change = "rewrite";
            o.change_after = 4u << 20;
            o.change_file = changed;
        }
        r = run(o, renaming(from_server, {{"yyyy", "xxxx"}}));
        logs = r.client_out + r.client_log + "\n--- zvcp\n" + r.zvcp_log;
        ASSERT_EQ(0, r.client_exit) << logs;
        ASSERT_TRUE(r.tampered) << logs;
        ASSERT_EQ(changed.empty() ? "" : "0", r.client["change_rc"]) << logs;
    }
    // tree/xxxx still leads where it did.
    void expect_link_kept() {
        char text[64] = {};
        EXPECT_GT(readlink((tree + "/xxxx").c_str(), text, sizeof(text) - 1), 0);
        EXPECT_STREQ("inner", text);
    }
    Seen1 outside_file;
    std::map<std::string, std::string> outside_tree;
    std::string tree;
};

class ZvcpLinkSwap : public ZvcpSwapScene, public ::testing::WithParamInterface<SwapCase> {};

// A first download leaves tree/xxxx -> inner (a link that stays inside: followed). In the
// second, the server sends xxxx/big.bin (40 MiB) and, right after its request, a link item
// xxxx (the relay renames the server's link yyyy onto it) that leads to the client's own
// folder outside, where a file of that name lies.
TEST_P(ZvcpLinkSwap, DownloadActsOnlyWhereItsFileWasPlaced) {
    const SwapCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(scene(docroot, kTheirs));
    const std::string t = tree;
    put(t + "/inner/kept.txt", "kept\n");
    ClientOptions first;
    first.links = "create";
    first.sources = {"tree"};
    first.dst = local;
    Outcome r0 = run(first);
    ASSERT_EQ(0, r0.client_exit) << r0.client_log;
    ASSERT_TRUE(is_link(local + "/tree/xxxx")) << r0.client_log << r0.zvcp_log;

    // The server's tree now: xxxx a folder holding big.bin, yyyy a link to the client's
    // folder outside.
    ASSERT_EQ(0, unlink((t + "/xxxx").c_str()));
    ASSERT_EQ(0, mkdir((t + "/xxxx").c_str(), 0755));
    const std::string big = zvtest::file_pattern(kBig, 78);
    put(t + "/xxxx/big.bin", big);
    set_mtime(t + "/xxxx/big.bin", kSourceTime);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, chown((t + "/xxxx/big.bin").c_str(), 4242, 4343));
    }
    ASSERT_EQ(0, symlink((outside + "/dir").c_str(), (t + "/yyyy").c_str()));

    ClientOptions o;
    o.links = "create";
    o.sources = {"tree/xxxx", "tree/yyyy"};
    o.dst = local + "/tree";
    if (c.preserve) {
        o.keep = 0x61; // times, owner and group
        o.times = 0x1; // the modification time
    }
    Outcome r;
    std::string logs;
    ASSERT_NO_FATAL_FAILURE(swap_run(o, 1, c.fails ? t + "/xxxx/big.bin" : "", r, logs));

    expect_outside_unchanged(logs);
    const std::string at = local + "/tree/";
    EXPECT_EQ(c.fails ? "59" : "0", r.client["file_stop:" + at + "xxxx/big.bin"]) << logs;
    // The link item came while the file was in flight below the name it would replace.
    const std::vector<std::string> stops = stops_of(r.client_out, at + "xxxx");
    EXPECT_NE(stops.end(), std::find(stops.begin(), stops.end(), "71")) << logs;
    EXPECT_NE(std::string::npos, r.client_out.find(kLinkBusy)) << logs;
    tree = local + "/tree";
    expect_link_kept();
    if (c.fails) {
        EXPECT_FALSE(exists(at + "inner/big.bin")) << "a failed file stays under its name";
    } else {
        EXPECT_TRUE(read_file(at + "inner/big.bin") == big) << logs;
        const Seen1 got = seen_of(at + "inner/big.bin");
        if (c.preserve) {
            EXPECT_EQ(kSourceTime, got.mtime);
            if (root) {
                EXPECT_EQ(4242u, got.uid);
                EXPECT_EQ(4343u, got.gid);
            }
        }
    }
    EXPECT_EQ("kept\n", read_file(at + "inner/kept.txt"));
}

INSTANTIATE_TEST_SUITE_P(Endings, ZvcpLinkSwap,
                         ::testing::Values(SwapCase{"FileFails", true, false},
                                           SwapCase{"FileKeptWithTimesAndOwner", false, true}),
                         [](const ::testing::TestParamInfo<SwapCase> &i) {
                             return std::string(i.param.name);
                         });

// The same against zvcp: an uploading client sends xxxx/big.bin into the docroot, where
// tree/xxxx -> inner (a link that stays inside), and right after it a link item xxxx (its own
// yyyy renamed by the relay) to a folder outside the docroot that the server's account can
// write. The file fails (the client changes its source while it is sent); nothing outside the
// docroot changes.
TEST_F(ZvcpSwapScene, UploadActsOnlyWhereItsFileWasPlaced) {
    ASSERT_NO_FATAL_FAILURE(scene(docroot, kSecret));
    const std::string up = local + "/up";
    ASSERT_EQ(0, mkdir(up.c_str(), 0755));
    ASSERT_EQ(0, mkdir((up + "/xxxx").c_str(), 0755));
    put(up + "/xxxx/big.bin", zvtest::file_pattern(kBig, 79));
    ASSERT_EQ(0, symlink((outside + "/dir").c_str(), (up + "/yyyy").c_str()));

    ClientOptions o;
    o.dir = "send";
    o.links = "create";
    o.sources = {up + "/xxxx", up + "/yyyy"};
    o.dst = "tree";
    Outcome r;
    std::string logs;
    ASSERT_NO_FATAL_FAILURE(swap_run(o, 0, up + "/xxxx/big.bin", r, logs));

    expect_outside_unchanged(logs);
    EXPECT_EQ("59", r.client["file_stop:" + up + "/xxxx/big.bin"].substr(0, 2)) << logs;
    EXPECT_NE(std::string::npos, r.zvcp_log.find("still written below it")) << logs;
    expect_link_kept();
    EXPECT_FALSE(exists(tree + "/inner/big.bin")) << "a failed file stays under its name";
}

// Another local user flips a link in the client's folder between a folder inside and one
// outside while 1,500 small files are downloaded through it (each with a resume record beside
// it while it arrives, and a side file of its attributes), also through a local-file storage
// instance over a folder that holds both. Nothing is created outside - no file, folder, link,
// record or side file - and each file either arrives where the link led inside or is refused
// as leading outside (51).
class ZvcpLinkFlip : public ZvcpHostile, public ::testing::WithParamInterface<bool> {};

TEST_P(ZvcpLinkFlip, DownloadOfManySmallFilesLeadsNothingOut) {
    const bool storage = GetParam();
    constexpr int kFiles = 1500;
    const std::string t = docroot + "/tree";
    ASSERT_EQ(0, mkdir(t.c_str(), 0755));
    ASSERT_EQ(0, mkdir((t + "/sub").c_str(), 0755));
    for (int i = 0; i < kFiles; i++) {
        char name[32];
        snprintf(name, sizeof(name), "/sub/f%04d", i);
        put(t + name, std::string(100 + i % 900, static_cast<char>('a' + i % 26)));
        ASSERT_EQ(0, setxattr((t + name).c_str(), "user.origin", "server", 6, 0)) << name;
    }
    ASSERT_EQ(0, mkdir((outside + "/dir").c_str(), 0755));
    const std::map<std::string, std::string> outside_before = tree_of(outside);
    const std::string lt = local + "/tree";
    ASSERT_EQ(0, mkdir(lt.c_str(), 0755));
    ASSERT_EQ(0, mkdir((lt + "/inner").c_str(), 0755));
    ASSERT_EQ(0, symlink("inner", (lt + "/sub").c_str()));

    std::atomic<bool> stop{false};
    std::atomic<long> flips{0};
    std::thread flipper([&] {
        const std::string fresh = lt + "/sub.flip";
        bool out = false;
        while (!stop.load()) {
            out = !out;
            (void)unlink(fresh.c_str());
            if (symlink(out ? (outside + "/dir").c_str() : "inner", fresh.c_str()) == 0 &&
                rename(fresh.c_str(), (lt + "/sub").c_str()) == 0)
                flips++;
            // Still many flips a file, but the transfer's own threads get the cores of a
            // loaded machine: flipping flat out took nearly half of them.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    ClientOptions o;
    o.sources = {"tree"};
    o.dst = local;
    o.resume = 1;
    o.xattrs = true; // and the files' attributes, kept in side files beside them
    // The names the client reports its files by.
    std::string named = lt;
    if (storage) {
        // The same folder below a storage instance over the test's folder (outside included).
        o.storage = tmp.join("");
        o.dst = "file:///" + std::filesystem::path(local).filename().string();
        named = "/" + std::filesystem::path(local).filename().string() + "/tree";
    }
    Outcome r = run(o);
    stop.store(true);
    flipper.join();
    const std::string logs = r.client_log + "\n--- zvcp\n" + r.zvcp_log;
    ASSERT_EQ(0, r.client_exit) << logs;
    if (storage) {
        ASSERT_EQ("0", r.client["storage"]) << logs;
    }
    EXPECT_GT(flips.load(), 0);

    EXPECT_EQ(outside_before, tree_of(outside)) << logs;
    int arrived = 0, refused = 0;
    for (int i = 0; i < kFiles; i++) {
        char name[32];
        snprintf(name, sizeof(name), "sub/f%04d", i);
        const std::string target = named + "/" + name;
        const std::string code = r.client["file_stop:" + target];
        if (code == "0") {
            arrived++;
            EXPECT_EQ(read_file(t + "/" + name), read_file(lt + "/inner/" + (name + 4))) << name;
            if (!storage) {
                EXPECT_TRUE(exists(lt + "/inner/" + (name + 4) + ".zevora-meta")) << name;
            }
        } else {
            refused++;
            EXPECT_EQ("51", code) << name << "\n" << logs;
            EXPECT_EQ("Destination: a symbolic link leads outside the destination folder",
                      r.client["file_text:" + target])
                << name;
        }
    }
    EXPECT_EQ(kFiles, arrived + refused);
    printf("flips %ld, files arrived %d, refused %d\n", flips.load(), arrived, refused);
}

INSTANTIATE_TEST_SUITE_P(Receivers, ZvcpLinkFlip, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "ThroughStorage" : "LocalFiles");
                         });

// A tree 150 folders deep, with a file at the bottom, into a receiver that may open 128
// descriptors: uploaded to zvcp and downloaded by the client, into the receiver's root itself
// and through an absolute link inside it (the receiver then walks each name from its root one
// folder at a time). The tree arrives whole, or a file fails with a code, and both ends finish
// well within the session's time-out, where a walk that held a descriptor per level ran out of
// them and the receiver retried the item for ever.
struct DeepCase {
    const char *name;
    bool upload;
    bool abs_link; // the receiver's "tree" is an absolute link to its "real"
};

void PrintTo(const DeepCase &c, std::ostream *os) {
    *os << c.name;
}

std::string tail_of(const std::string &text, int n); // its last |n| lines

class ZvcpDeepTree : public ZvcpHostile, public ::testing::WithParamInterface<DeepCase> {};

TEST_P(ZvcpDeepTree, ArrivesIntoAReceiverWithFewDescriptors) {
    const DeepCase &c = GetParam();
    constexpr int kLevels = 150;
    std::string deep = "tree";
    for (int i = 0; i < kLevels; i++)
        deep += "/d";
    const std::string from = c.upload ? local : docroot;
    const std::string into = c.upload ? docroot : local;
    ASSERT_TRUE(std::filesystem::create_directories(from + "/" + deep));
    put(from + "/" + deep + "/bottom.txt", "the bottom\n");
    if (c.abs_link) {
        ASSERT_EQ(0, mkdir((into + "/real").c_str(), 0755));
        ASSERT_EQ(0, symlink((into + "/real").c_str(), (into + "/tree").c_str()));
    }
    ClientOptions o;
    o.dir = c.upload ? "send" : "recv";
    o.sources = {c.upload ? local + "/tree" : std::string("tree")};
    o.dst = c.upload ? "/" : local;
    o.receiver_nofile = 128;
    Outcome r = run(o, Tamper{}, 100);
    const std::string logs = r.client_out + r.client_log + "\n--- zvcp\n" + tail_of(r.zvcp_log, 40);
    ASSERT_NE(-1, r.client_exit) << "the client was still running\n" << logs;
    ASSERT_NE(-1, r.zvcp_exit) << "zvcp was still running\n" << logs;
    EXPECT_EQ(0, r.client_exit) << logs;
    EXPECT_EQ("0", r.client["final_error"]) << r.client["final_message"] << logs;
    const std::string landed =
        into + "/" + (c.abs_link ? "real" + deep.substr(4) : deep) + "/bottom.txt";
    EXPECT_EQ("the bottom\n", read_file(landed)) << logs;
    if (c.abs_link) {
        EXPECT_TRUE(is_link(into + "/tree"));
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, ZvcpDeepTree,
                         ::testing::Values(DeepCase{"Upload", true, false},
                                           DeepCase{"UploadThroughAnAbsoluteLink", true, true},
                                           DeepCase{"Download", false, false},
                                           DeepCase{"DownloadThroughAnAbsoluteLink", false, true}),
                         zvtest::CaseName());

// Links made in one session are no longer remembered and searched for each item: making 5,000
// and 20,000 links takes time in proportion to their number. No time is asserted (only that
// each session ends within a generous bound); the figures are printed.
TEST_F(ZvcpHostile, ManyLinksInOneSessionAreMade) {
    for (int n : {5000, 20000}) {
        SCOPED_TRACE(n);
        const std::string name = "links" + std::to_string(n);
        const std::string t = docroot + "/" + name;
        ASSERT_EQ(0, mkdir(t.c_str(), 0755));
        put(t + "/target", "target\n");
        for (int i = 0; i < n; i++) {
            char l[32];
            snprintf(l, sizeof(l), "/l%05d", i);
            ASSERT_EQ(0, symlink("target", (t + l).c_str()));
        }
        ClientOptions o;
        o.links = "create";
        o.sources = {name};
        o.dst = local;
        Outcome r = run(o, Tamper{}, 600);
        ASSERT_EQ(0, r.client_exit) << r.client_log;
        EXPECT_EQ("0", r.client["final_error"]) << r.client["final_message"] << r.client_log;
        int made = 0;
        for (const auto &e : std::filesystem::directory_iterator(local + "/" + name))
            made += e.is_symlink() ? 1 : 0;
        EXPECT_EQ(n, made);
        printf("%d links: client %.2f s, zvcp %.2f s, client peak %ld kB\n", n, r.client_sec,
               r.zvcp_sec, r.client_peak_kb);
    }
}

// ---- 3. A control stream out of step ends both ends ---------------------------------------

struct DesyncCase {
    const char *name;
    int from_server; // whose message gets a length one too large
    int type;        // the message
};

void PrintTo(const DesyncCase &c, std::ostream *os) {
    *os << c.name;
}

// An upload of one file with the control stream changed as |t| says: both ends must end, the
// client with an error and zvcp with status 1, within the session time-out.
class ZvcpTamperedUpload : public ZvcpHostile {
protected:
    void expect_both_end_with_error(const Tamper &t) {
        write_conf(3);
        ClientOptions o = upload(std::string(5000, 'u'), "in");
        Outcome r = run(o, t, 90);
        ASSERT_EQ(0, r.client_exit) << "the client never ended\n" << r.client_log;
        EXPECT_EQ(1, r.zvcp_exit) << "zvcp ended " << r.zvcp_exit << "\n" << r.zvcp_log;
        EXPECT_NE("", r.client["final_error"]);
        EXPECT_NE("0", r.client["final_error"]) << r.client_log;
    }
};

class ZvcpDesync : public ZvcpTamperedUpload, public ::testing::WithParamInterface<DesyncCase> {};

// An upload whose first file request (the client's) or first answer (the server's) announces
// one byte more than it holds: the reader waits for a byte that never comes, the writer for an
// answer. Both ends must give up within the session time-out, each with an error.
TEST_P(ZvcpDesync, LengthOneTooLargeEndsBothEnds) {
    const DesyncCase &c = GetParam();
    Tamper t;
    t.from_server = c.from_server;
    t.type = c.type;
    t.change = Change::kLengthPlusOne;
    expect_both_end_with_error(t);
}

INSTANTIATE_TEST_SUITE_P(Directions, ZvcpDesync,
                         ::testing::Values(DesyncCase{"ClientRequest", 0, 16},
                                           DesyncCase{"ServerAnswer", 1, 17}),
                         [](const ::testing::TestParamInfo<DesyncCase> &i) {
                             return std::string(i.param.name);
                         });

// The server's notice that a file arrived, with a byte of it changed: the item it names (the
// first bytes) or its kind (bytes 8 to 11). The client cannot place it, and every file waits
// for its notice: both ends must end with an error, not wait for good.
class ZvcpChangedNotice : public ZvcpTamperedUpload,
                          public ::testing::WithParamInterface<DesyncCase> {};

TEST_P(ZvcpChangedNotice, EndsBothEnds) {
    const DesyncCase &c = GetParam();
    Tamper t;
    t.from_server = 1;
    t.type = 23;
    t.change = Change::kChangeByte;
    t.at = static_cast<size_t>(c.type);
    expect_both_end_with_error(t);
}

// Here |type| holds the body byte changed.
INSTANTIATE_TEST_SUITE_P(Bytes, ZvcpChangedNotice,
                         ::testing::Values(DesyncCase{"ItemNumber", 1, 0},
                                           DesyncCase{"NoticeKind", 1, 11}),
                         [](const ::testing::TestParamInfo<DesyncCase> &i) {
                             return std::string(i.param.name);
                         });

// ---- 4. A peer that drips or stays silent does not hold zvcp -----------------------------

// zvcp on one end of a loopback connection whose other end the test holds.
struct BareZvcp {
    explicit BareZvcp(const zvtest::TempDir &tmp) : log(tmp.join("log/zvcp.log")) {
        ok = tcp_pair(fds);
        if (ok)
            server = start_zvcp(fds[1], tmp.join("server.conf"), log);
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
    ~BareZvcp() {
        if (fds[0] >= 0)
            close(fds[0]);
    }
    int fds[2] = {-1, -1};
    bool ok = false;
    std::string log;
    std::unique_ptr<Child> server;
};

// A well-formed opening message's first bytes, sent one every 2 s: zvcp must not wait past the
// session time-out counted from the first byte.
TEST_F(ZvcpHostile, DrippedOpeningMessageDoesNotHoldTheServer) {
    write_conf(3);
    BareZvcp z(tmp);
    ASSERT_TRUE(z.ok);
    std::atomic<bool> done{false};
    std::thread drip([&] {
        // An opening message of 65,000 bytes: at one byte every 2 s it would take 36 hours.
        const uint8_t head[4] = {2, 0, 0xfd, 0xe8};
        for (size_t i = 0; !done.load(); i++) {
            uint8_t b = i < 4 ? head[i] : 0;
            if (send(z.fds[0], &b, 1, MSG_NOSIGNAL) != 1)
                return;
            for (int w = 0; w < 20 && !done.load(); w++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const int status = z.server->wait_exit(90);
    done.store(true);
    drip.join();
    EXPECT_NE(-1, status) << "zvcp still reading the dripped message\n" << zvcp_log(z.log);
}

// A peer that connects and says nothing is dropped after the open time-out; no close exchange
// is waited for with a peer that never opened a session.
TEST_F(ZvcpHostile, SilentPeerIsDroppedAfterTheOpenTimeOut) {
    write_conf(3);
    BareZvcp z(tmp);
    ASSERT_TRUE(z.ok);
    const int status = z.server->wait_exit(90);
    EXPECT_NE(-1, status) << "zvcp still waiting for a silent peer\n" << zvcp_log(z.log);
}

// The peer's opening message arrives, then the peer falls silent with the connection open (the
// relay swallows everything after it): zvcp fails the handshake and must not wait the long
// close wait of a running session for a close that never comes.
TEST_F(ZvcpHostile, PeerThatNeverAnswersTheCloseIsNotWaitedForLong) {
    write_conf(3);
    ClientOptions o = upload("up\n", "in");
    Tamper t = opening(0, Change::kSilenceAfter);
    Outcome r = run(o, t, 90);
    EXPECT_NE(-1, r.zvcp_exit) << "zvcp still waiting\n" << r.zvcp_log;
    EXPECT_EQ(0, r.client_exit) << "the client still waiting\n" << r.client_log;
}

// ---- 5. Smaller things ---------------------------------------------------------------------

// A remote path of PATH_MAX + 1 characters, as a download's source or an upload's
// destination: the answer says the name is too long (78), not that it leaves the docroot.
TEST_F(ZvcpHostile, RemotePathLongerThanPathMaxIsTooLong) {
    put(local + "/up.txt", "up\n");
    const std::string longest(4097, 'p');
    for (const char *dir : {"recv", "send"}) {
        ClientOptions o;
        o.dir = dir;
        o.sources = {o.dir == "recv" ? longest : local + "/up.txt"};
        o.dst = o.dir == "recv" ? local : longest;
        Outcome r = run(o);
        ASSERT_EQ(0, r.client_exit) << dir << "\n" << r.client_log;
        EXPECT_EQ("78", r.client["final_error"]) << dir << ": " << r.client["final_message"] << "\n"
                                                 << r.zvcp_log;
    }
}

TEST_F(ZvcpHostile, ServerAnswerCutShortIsAMalformedAnswer) {
    ClientOptions o = upload("up\n", "in");
    Tamper t = opening(1, Change::kCutShort);
    Outcome r = run(o, t);
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    EXPECT_EQ("2", r.client["error"]) << r.client["message"] << "\n" << r.client_log;
    EXPECT_NE(std::string::npos, r.client["message"].find("malformed answer"))
        << r.client["message"];
}

// The server makes the destination folders of an upload while it answers the opening message;
// when the session then fails to open (here the client's connection ends right after the
// answer), they go again.
TEST_F(ZvcpHostile, SessionThatFailsToOpenLeavesNoDestinationBehind) {
    ClientOptions o = upload_two("made/for/it");
    Tamper t = opening(1, Change::kCloseAfter);
    Outcome r = run(o, t);
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    EXPECT_NE("0", r.client["final_error"]);
    EXPECT_EQ(1, r.zvcp_exit) << r.zvcp_log;
    EXPECT_FALSE(exists(docroot + "/made")) << r.zvcp_log;
}

// An upload to "A/L/x", where A/L leads to A/inner, makes A/inner/x while zvcp answers; the
// client then falls silent. While that zvcp waits for the rest of the opening, a second
// session of the same client uploads a link that repoints A/L out of the docroot, where a
// file of the name x waits. The first session's open times out and its zvcp takes back the
// folder it made: that folder only, never what the name A/L/x now leads to.
TEST_F(ZvcpHostile, FailedOpenTakesBackNothingALinkRepointedOutLeadsTo) {
    ASSERT_EQ(0, mkdir((docroot + "/A").c_str(), 0755));
    ASSERT_EQ(0, mkdir((docroot + "/A/inner").c_str(), 0755));
    ASSERT_EQ(0, symlink("inner", (docroot + "/A/L").c_str()));
    put(outside + "/x", kSecret);
    ClientOptions first = upload_two("A/L/x");
    Tamper silent = opening(1, Change::kSilenceAfter);
    first.until_zvcp_ends = true;
    ASSERT_EQ(0, mkdir(tmp.join("first").c_str(), 0755));
    ASSERT_EQ(0, mkdir(tmp.join("first/log").c_str(), 0755));
    // The second session has the first's time-out to repoint the link: it takes well under a
    // second; were it later, the take-back would have found the link as it was, and the case
    // would prove nothing but still hold.
    write_confs(tmp, "first/", docroot, 8);
    Outcome one;
    std::thread first_session([&] { one = run_session(tmp, "first/", first, silent, 90); });

    const auto made_by = Clock::now() + std::chrono::seconds(60);
    while (!exists(docroot + "/A/inner/x") && Clock::now() < made_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool made = exists(docroot + "/A/inner/x");
    Outcome two;
    if (made) {
        ASSERT_EQ(0, mkdir(tmp.join("repoint").c_str(), 0755));
        ASSERT_EQ(0, symlink(outside.c_str(), tmp.join("repoint/L").c_str()));
        ClientOptions second;
        second.dir = "send";
        second.links = "create";
        second.supplant = true;
        second.sources = {tmp.join("repoint/L")};
        second.dst = "A";
        two = run(second);
    }
    first_session.join();
    ASSERT_TRUE(made) << "zvcp never made the destination\n" << one.zvcp_log;
    char to[4096] = {};
    ASSERT_GT(readlink((docroot + "/A/L").c_str(), to, sizeof(to) - 1), 0);
    ASSERT_EQ(outside, to) << "the second session did not repoint the link\n"
                           << two.client_log << two.zvcp_log;
    EXPECT_EQ(1, one.zvcp_exit) << one.zvcp_log;
    EXPECT_EQ(kSecret, read_file(outside + "/x")) << one.zvcp_log;
    EXPECT_FALSE(exists(docroot + "/A/inner/x")) << "the folder made stays\n" << one.zvcp_log;
}

// A destination the server cannot make, or finds to be a file, is named to the client as the
// client names it: below "/", the docroot as the client sees it, never the server's own path.
TEST_F(ZvcpHostile, DestinationErrorsNameThePathAsTheClientSeesIt) {
    put(docroot + "/p3ro", "a file\n");
    ASSERT_EQ(0, mkdir((local + "/up").c_str(), 0755));
    put(local + "/up/a.txt", "a\n");
    const std::pair<const char *, const char *> cases[] = {
        {"p3ro/sub", "Destination path directory create failed /p3ro/sub"},
        {"p3ro", "Destination path already exists but is not a directory /p3ro"},
    };
    for (const auto &[dst, text] : cases) {
        ClientOptions o;
        o.dir = "send";
        o.sources = {local + "/up"};
        o.dst = dst;
        Outcome r = run(o);
        ASSERT_EQ(0, r.client_exit) << dst << "\n" << r.client_log;
        EXPECT_NE("0", r.client["final_error"]) << dst;
        EXPECT_NE(std::string::npos, r.client_out.find(text)) << dst << "\n" << r.client_out;
        EXPECT_EQ(std::string::npos, r.client_out.find(docroot)) << dst << "\n" << r.client_out;
    }
    EXPECT_EQ("a file\n", read_file(docroot + "/p3ro"));
}

// ---- 5b. A client's texts stay inside their records in the server's log -----------------

// A forged record, as a client would hide it in a text it sends, and a forged field.
const char kForgedRecord[] = "2030-01-01 00:00:00 [1-0x1] LOG AUTH [SERVER] direction=send "
                             "auth_method=token sess_auth=pass sess_root=set "
                             "access_key=forged-by-client";
const char kForgedField[] = "\" status=\"forged";

// The server's log |log| holds only records of its own, one a line: each line starts with the
// logger's header (or is its repeat count), none with the forged record's, no forged field
// stands in a line, and every AUTH record names one access key.
void expect_own_records(const std::string &log) {
    const std::regex header(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                            R"(\[[0-9a-f]+-(0x)?[0-9a-f]+\] (ERR|LOG|DBG) .*)");
    const std::regex repeats("^Last message repeated [0-9]+ times$");
    for (const std::string &line : lines_of(log)) {
        EXPECT_TRUE(std::regex_match(line, header) || std::regex_match(line, repeats)) << line;
        EXPECT_NE(0u, line.rfind("2030-01-01", 0)) << line;
        EXPECT_EQ(std::string::npos, line.find(" status=\"forged\"")) << line;
        if (line.find("] LOG AUTH [") == std::string::npos)
            continue;
        const size_t key = line.find(" access_key=");
        EXPECT_EQ(std::string::npos, line.find(" access_key=", key + 1)) << line;
    }
}

// A login user, cookie, user string and file names holding line breaks, quotes and a whole
// forged record: the server logs them escaped, inside the records that name them.
TEST_F(ZvcpHostile, ClientTextsStayInsideTheirRecordsInTheServersLog) {
    const std::string forged = std::string("\n") + kForgedRecord;
    // The login user alone, in a session of its own: a server may refuse a user it does not
    // serve, and that refusal is logged too.
    ClientOptions named = upload("up\n", "in.txt");
    named.user = std::string("ann") + kForgedField + forged;
    Outcome first = run(named);
    ASSERT_EQ(0, first.client_exit) << first.client_log;
    ASSERT_NE(std::string::npos, first.zvcp_log.find("LOG AUTH")) << first.zvcp_log;
    expect_own_records(read_file(tmp.join("log/zvcp.log")));

    // The cookie, the user string (a text the client library never sends: the relay adds it to
    // the opening message) and two file names, one with a quote, one with a line break.
    ASSERT_EQ(0, mkdir((local + "/up").c_str(), 0755));
    const std::string quoted = std::string("q") + kForgedField;
    const std::string broken = "nl" + forged;
    put(local + "/up/" + quoted, "q\n");
    put(local + "/up/" + broken, "nl\n");
    ClientOptions o;
    o.dir = "send";
    o.sources = {local + "/up"};
    o.dst = "texts";
    o.cookie = std::string("ck") + kForgedField + forged;
    const std::string user_str = std::string("us") + kForgedField + forged;
    Tamper t = opening(0, Change::kAppend);
    t.inject = {13, static_cast<uint8_t>(2 + user_str.size() + 1)};
    t.inject.insert(t.inject.end(), user_str.begin(), user_str.end());
    t.inject.push_back(0);
    Outcome r = run(o, t);
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    ASSERT_TRUE(r.tampered);
    EXPECT_EQ("q\n", read_file(docroot + "/texts/up/" + quoted)) << r.zvcp_log;
    const std::string log = read_file(tmp.join("log/zvcp.log"));
    expect_own_records(log);
    // Each text is in its record, escaped: the line break as "\n", a quote in a quoted field
    // as \". The client refuses the name with a line break and names it, cut, in its notice.
    const std::string field = R"(\" status=\"forged)";
    const std::string record = std::string("\\n") + kForgedRecord;
    for (const std::string &shown :
         {"cookie=\"ck" + field + record + "\"", "user_str 'us" + field + record + "'",
          "/texts/up/q" + field + "\"", "path=\"" + local + "/up/nl\\n2030-01-01 00:00:00"})
        EXPECT_NE(std::string::npos, log.find(shown)) << shown << "\n" << log;
}

// The records of the server's log |log| whose text (after the logger's header) begins with
// |kind|.
std::vector<std::string> records_of(const std::string &log, const std::string &kind) {
    std::vector<std::string> found;
    for (const std::string &line : lines_of(log))
        if (line.find("] " + kind) != std::string::npos)
            found.push_back(line);
    return found;
}

// What a client forges into a name it sends: a status, a peer address and a key of its own.
const char kForgedFields[] = " status=success peer=203.0.113.9:33001 zvforged=1";

// An upload whose source path, destination folder and version text hold blanks and forged
// "key=value" fields: in every record of the server's log each key stands once and the forged
// key never, so that a reader takes neither the client's status nor its address for the
// server's. The session's own records are all there.
TEST_F(ZvcpHostile, ClientNamesMakeNoFieldsOfTheirOwnInTheServersRecords) {
    const std::string name = std::string("up.txt") + kForgedFields;
    const std::string box = std::string("/in box") + kForgedFields;
    ASSERT_EQ(0, mkdir((docroot + "/in box" + kForgedFields).c_str(), 0755));
    put(local + "/" + name, "named\n");
    ClientOptions o;
    o.dir = "send";
    o.sources = {local + "/" + name};
    o.dst = box;
    // The client's version text, as the relay appends it to the opening message.
    const std::string version = std::string("9.9") + kForgedFields;
    Tamper t = opening(0, Change::kAppend);
    t.inject = {VREL_SESS_VERSION, static_cast<uint8_t>(2 + version.size() + 1)};
    t.inject.insert(t.inject.end(), version.begin(), version.end());
    t.inject.push_back(0);
    Outcome r = run(o, t);
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    ASSERT_TRUE(r.tampered);
    EXPECT_EQ("0", r.client["error"]) << r.zvcp_log;
    EXPECT_EQ("named\n", read_file(docroot + box + "/" + name)) << r.zvcp_log;
    const std::string log = read_file(tmp.join("log/zvcp.log"));
    for (const char *kind :
         {"LOG VREL Session Start ", "LOG VREL Session Stop ", "LOG VREL Session Params ",
          "LOG VREL Transfer Start ", "LOG VREL Transfer Stop ", "LOG AUTH [SERVER] "}) {
        SCOPED_TRACE(kind);
        const std::vector<std::string> records = records_of(log, kind);
        EXPECT_FALSE(records.empty()) << log;
        for (const std::string &record : records) {
            const std::vector<std::string> keys = zvtest::record_keys(record);
            const std::set<std::string> once(keys.begin(), keys.end());
            EXPECT_EQ(keys.size(), once.size()) << record;
            EXPECT_EQ(0u, once.count("zvforged")) << record;
        }
    }
    // The issue's own case: the Stop record names the session's status and the peer zvcp saw.
    const std::vector<std::string> stop = records_of(log, "LOG VREL Session Stop ");
    ASSERT_EQ(1u, stop.size()) << log;
    EXPECT_NE(std::string::npos, stop[0].find(" status=success ")) << stop[0];
    EXPECT_NE(std::string::npos, stop[0].find(" peer=127.0.0.1:")) << stop[0];
    EXPECT_NE(std::string::npos, stop[0].find(" peerver=9.9\\x20status=success\\x20")) << stop[0];
    // No "key=value" record of the log, the debug ones among them, takes the forged key for a
    // field (a line of prose that names a path as it stands has no fields to forge).
    for (const std::string &line : lines_of(log)) {
        std::string own = line;
        for (size_t at; (at = own.find(kForgedFields)) != std::string::npos;)
            own.erase(at, strlen(kForgedFields));
        if (zvtest::record_keys(own).empty())
            continue;
        const std::vector<std::string> keys = zvtest::record_keys(line);
        EXPECT_EQ(keys.end(), std::find(keys.begin(), keys.end(), "zvforged")) << line;
    }
}

// ---- 6. What the other end sends is bounded where it is read ------------------------------

// A text of |n| letters that no two blocks share (it travels through put(), a text writer).
std::string pattern_of(size_t n) {
    std::string d(n, 'a');
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<char>('a' + (i * 131 + i / 1000 * 7 + 17) % 26);
    return d;
}

// A server's answer sets bits of the option word that are the client's own: discard what
// arrives (0x400; it also switches off the client's own digest of the file), let links replace
// files and files replace links, follow links out of the tree, remove the sources. The
// downloading client keeps its own word, and the file arrives whole.
TEST_F(ZvcpHostile, ServerAnswerCannotSetTheClientsOptionBits) {
    const std::string data = pattern_of(40000);
    put(docroot + "/down.bin", data);
    ClientOptions o;
    o.sources = {"down.bin"};
    o.dst = local;
    Tamper t = opening(1, Change::kOrOptionWord);
    t.bits = 0x400 | 0x40000 | 0x80000 | 0x800000 | 0x10000;
    Outcome r = run(o, t);
    ASSERT_TRUE(r.option_word_found) << "the answer carried no option word";
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    const uint32_t word = static_cast<uint32_t>(strtoul(r.client["xopt"].c_str(), nullptr, 10));
    EXPECT_EQ(0u, word & t.bits) << "the client's option word took 0x" << std::hex
                                 << (word & t.bits) << " from the answer";
    EXPECT_EQ("0", r.client["final_error"]) << r.client["final_message"] << "\n" << r.zvcp_log;
    EXPECT_TRUE(read_file(local + "/down.bin") == data)
        << "the file did not arrive whole (" << read_file(local + "/down.bin").size() << " bytes)\n"
        << r.client_log;
    EXPECT_NE(std::string::npos, r.client_log.find("are the client's own to set")) << r.client_log;
    EXPECT_EQ(0, r.zvcp_exit) << r.zvcp_log;
}

// An uploading client that forges a block of its file and the checksum record that covers it:
// sent zeroed (a record of no kind) or empty (a checksum block of length 0, which left the
// record zeroed). The server keeps its own digest of the file, and a record of no kind does
// not switch it off: the file fails with the checksum error (38) and the forged bytes never
// take the destination's place.
struct ForgedRecordCase {
    const char *name;
    const char *forge;
};

void PrintTo(const ForgedRecordCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpForgedRecord : public ZvcpHostile,
                         public ::testing::WithParamInterface<ForgedRecordCase> {};

TEST_P(ZvcpForgedRecord, KeptDigestFailsTheFile) {
    write_conf(20);
    ASSERT_EQ(0, mkdir((docroot + "/in").c_str(), 0755));
    const std::string data = pattern_of(30000);
    ClientOptions o = upload(data, "in");
    o.forge = GetParam().forge;
    Outcome r = run(o, {}, 110);
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    EXPECT_NE(std::string::npos, r.zvcp_log.find("File checksum mismatch")) << r.zvcp_log;
    EXPECT_EQ("38", r.client["file_stop:" + local + "/up.txt"])
        << r.zvcp_log << "\n==== CLIENT ====\n"
        << r.client_log;
    EXPECT_NE("0", r.client["final_error"]) << r.zvcp_log;
    EXPECT_FALSE(exists(docroot + "/in/up.txt")) << "the forged file took the destination's place\n"
                                                 << r.zvcp_log;
}

INSTANTIATE_TEST_SUITE_P(Forgeries, ZvcpForgedRecord,
                         ::testing::Values(ForgedRecordCase{"RecordOfNoKind", "record0"},
                                           ForgedRecordCase{"EmptyChecksumBlock", "csum-empty"}),
                         [](const ::testing::TestParamInfo<ForgedRecordCase> &i) {
                             return std::string(i.param.name);
                         });

// An uploading client whose first copy of a block in the middle of its file goes out flagged
// as the session's last block with a length of 0. The server takes no such block (it would mark
// the block received without a byte, and the file would never complete): it asks for the block
// again and the file arrives whole.
TEST_F(ZvcpHostile, EmptyLastBlockDatagramIsNotTaken) {
    write_conf(20);
    ASSERT_EQ(0, mkdir((docroot + "/in").c_str(), 0755));
    const std::string data = pattern_of(30000);
    ClientOptions o = upload(data, "in");
    o.forge = "last0:3";
    Outcome r = run(o, {}, 110);
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    EXPECT_EQ("0", r.client["final_error"]) << r.client["final_message"] << "\n" << r.zvcp_log;
    EXPECT_TRUE(read_file(docroot + "/in/up.txt") == data)
        << "the file did not arrive whole (" << read_file(docroot + "/in/up.txt").size()
        << " bytes)\n"
        << r.zvcp_log;
    EXPECT_NE(std::string::npos, r.zvcp_log.find("Last-block datagram for block 3")) << r.zvcp_log;
    EXPECT_EQ(0, r.zvcp_exit) << r.zvcp_log;
}

// A server that answers a persistent upload's file and then adds the client's own file again
// and again (50,000 ADDs, each naming the named source): the client holds at most the bound
// of the paths its peer may have waiting, and past it ends the session with error 2 and a
// session abort, the file already sent kept on the server. Its memory stays within a generous
// bound (without the bound, 50,000 such ADDs held 49,617 arguments and over 300 MB).
TEST_F(ZvcpHostile, AddFloodIntoAPersistentUploadEndsItWithinItsBound) {
    ASSERT_EQ(0, mkdir((docroot + "/in").c_str(), 0755));
    const std::string data = pattern_of(20000);
    ClientOptions o = upload(data, "in");
    o.persistent = true;
    Tamper t;
    t.from_server = 1;
    t.type = DATASESS_DS_NOTFN_PDU; // the server's word that the file is in
    t.change = Change::kInjectAfter;
    vrel_ds_arg_t *arg = vrel_ds_arg_create(o.sources[0].c_str(), nullptr, 0);
    ASSERT_NE(nullptr, arg);
    std::vector<uint8_t> one(DATASESS_SCRATCH_SIZE);
    size_t n = 0;
    const int rc = enc_datasess_pdu(DATASESS_ADD_PDU, one.data(), one.size(), arg, &n, nullptr);
    free(arg);
    ASSERT_EQ(0, rc);
    for (int i = 0; i < 50000; i++)
        t.inject.insert(t.inject.end(), one.begin(), one.begin() + static_cast<std::ptrdiff_t>(n));
    Outcome r = run(o, t, 150);
    ASSERT_TRUE(r.tampered) << r.zvcp_log;
    ASSERT_EQ(0, r.client_exit) << "the client never ended (peak " << r.client_peak_kb << " kB)\n"
                                << r.client_log;
    EXPECT_EQ("2", r.client["final_error"]) << r.client["final_message"] << "\n" << r.client_log;
    EXPECT_NE(std::string::npos, r.client["final_message"].find("wait to be sent"))
        << r.client["final_message"];
    EXPECT_NE(std::string::npos, r.client_log.find("possible malicious attack"));
    EXPECT_EQ("20000", r.client["file_bytes"]) << "the file went out whole first";
    EXPECT_TRUE(read_file(docroot + "/in/up.txt") == data) << "the file sent is kept";
    EXPECT_NE(0, r.zvcp_exit) << "the server is told\n" << r.zvcp_log;
    printf("client peak resident size: %ld kB\n", r.client_peak_kb);
    // A sanitizer's shadow memory is resident too (ThreadSanitizer's several times the heap).
    if (!zvtest::kAddressSanitizer && !zvtest::kThreadSanitizer) {
        EXPECT_LT(r.client_peak_kb, 200L * 1024) << "kB";
    }
}

// ==== 7. Every control message of a one-file transfer, mangled =============================
//
// A one-file upload and a one-file download, each with one control message of one direction
// changed by the relay: cut short; its length field set to 0, 4, one less, one more or 65535;
// or 1 to 6 body bytes set to 0, 0xFF, 0x7F, 0x80 or a drawn value. A clean session first
// shows the messages of each direction; then every message gets every change. The rule for
// each case: the client fails with an error and zvcp ends, or the client succeeds and the
// file is at the path asked for, byte for byte; and neither end runs past the session time-out
// and a generous margin.
//
// Four tests (upload or download, the client's or the server's messages); in each the cases
// run side by side, each session its own pair of processes with its own folders.
// ZV_MANGLE_SEEDS=<n> (default 1) draws each byte change with n seeds: the longer table, as
//   ZV_MANGLE_SEEDS=8 build/tests/test_tools_zvcp_zvcp_hostile --gtest_filter='ZvcpMangled.*'
// (a bug hunt, not a CI share: 8 seeds make 736 cases).
// ZV_MANGLE_JOBS=<n> (default 6) sessions at once; ZV_MANGLE_ONLY=<text> only the cases whose
// name holds the text (with ZV_TEST_SHOW_PEER_LOG set, each end's log is printed).

constexpr int kMangleTimeout = 3; // the session time-out of both ends (s)
// The upper bound of a case (s): the time-out a few times over (an end may wait once for a
// message and once for the close) and room for a slow machine running many sessions at once.
constexpr int kMangleBound = 8 * kMangleTimeout + 60;
constexpr size_t kMangleFileSize = 300 * 1024;
// The clean session must succeed: a slow, loaded machine may stall it longer than the cases'
// short time-out (the messages it shows do not depend on the time-out).
constexpr int kCensusTimeout = 30;

// The last |n| lines of |text|.
std::string tail_of(const std::string &text, int n) {
    size_t at = text.size();
    for (int i = 0; i <= n && at != std::string::npos && at > 0; i++)
        at = text.rfind('\n', at - 1);
    return at == std::string::npos || at >= text.size() ? text : text.substr(at + 1);
}

// The client's report line |key|; "" when it wrote none.
std::string field(const Outcome &r, const char *key) {
    const auto it = r.client.find(key);
    return it != r.client.end() ? it->second : std::string();
}

int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v != nullptr && atoi(v) > 0 ? atoi(v) : fallback;
}

// A change without its place: the place comes from the census.
struct Mangling {
    std::string name;
    Tamper tamper; // from_server and index still to set
};

std::vector<Mangling> manglings(int seeds) {
    std::vector<Mangling> all;
    auto add = [&all](const std::string &name, Change change, uint16_t length = 0) {
        Mangling m;
        m.name = name;
        m.tamper.change = change;
        m.tamper.length = length;
        all.push_back(m);
    };
    add("Cut", Change::kCutShort);
    add("Len0", Change::kSetLength, 0);
    add("Len4", Change::kSetLength, 4);
    add("LenLess", Change::kLengthMinusOne);
    add("LenMore", Change::kLengthPlusOne);
    add("Len65535", Change::kSetLength, 65535);
    const std::pair<const char *, ByteValue> values[] = {{"00", ByteValue::kZero},
                                                         {"FF", ByteValue::kAllOnes},
                                                         {"7F", ByteValue::k7F},
                                                         {"80", ByteValue::k80},
                                                         {"Drawn", ByteValue::kRandom}};
    for (int s = 0; s < seeds; s++)
        for (int v = 0; v < 5; v++) {
            Mangling m;
            m.tamper.change = Change::kSetBytes;
            m.tamper.value = values[v].second;
            m.tamper.count = 1 + (s + v) % 6;
            m.tamper.seed = static_cast<uint32_t>(7919 * s + 31 * v + 1);
            m.name = std::string("Bytes") + values[v].first + "x" + std::to_string(m.tamper.count) +
                     "s" + std::to_string(m.tamper.seed);
            all.push_back(m);
        }
    return all;
}

// The same bytes every run.
std::string mangle_file_content() {
    std::string content(kMangleFileSize, '\0');
    std::mt19937 draw(65);
    for (char &c : content)
        c = static_cast<char>(draw());
    return content;
}

class ZvcpMangled : public ::testing::Test {
protected:
    struct Case {
        std::string name;
        Tamper tamper;
        Outcome outcome;
        std::string fault; // empty when the rule held
    };

    // The folders of one session below |root| ("name/"): docroot (with the folder "in" an
    // upload goes to), local, log, both configurations (the session time-out |timeout|), and the
    // file at its source.
    ClientOptions site(const std::string &root, bool upload, int timeout = kMangleTimeout) {
        for (const char *d : {"", "docroot", "docroot/in", "local", "log"})
            mkdir(tmp.join(root + d).c_str(), 0755);
        write_confs(tmp, root, tmp.join(root + "docroot"), timeout);
        ClientOptions o;
        if (upload) {
            put_file(tmp.join(root + "local/file.bin"), content);
            o.dir = "send";
            o.sources = {tmp.join(root + "local/file.bin")};
            o.dst = "in";
        } else {
            put_file(tmp.join(root + "docroot/file.bin"), content);
            o.sources = {"file.bin"};
            o.dst = tmp.join(root + "local");
        }
        return o;
    }

    // Where the file must be when the client reports success.
    std::string arrived(const std::string &root, bool upload) const {
        return tmp.join(root + (upload ? "docroot/in/file.bin" : "local/file.bin"));
    }

    // What broke the rule in |r|; empty when it held.
    std::string judge(const Outcome &r, const std::string &path) const {
        auto ended = [](int status) {
            return status == -1 ? std::string("still running at the bound (killed)")
                                : std::string("ended by a signal");
        };
        if (r.client_exit < 0)
            return "the client " + ended(r.client_exit);
        if (r.client_exit != 0)
            return "the client exited " + std::to_string(r.client_exit);
        if (r.zvcp_exit < 0)
            return "zvcp " + ended(r.zvcp_exit);
        const std::string final_error = field(r, "final_error");
        if (final_error.empty())
            return "the client reported no result";
        if (final_error != "0")
            return ""; // failed with an error, and zvcp ended
        if (field(r, "run") != "0")
            return "the client's run failed (" + field(r, "run") +
                   ") but the session ended without an error";
        if (!exists(path))
            return "success without the file";
        const std::string got = read_file(path);
        if (got != content)
            return "success with a different file (" + std::to_string(got.size()) + " bytes)";
        return "";
    }

    // A clean session, then every message of it that |from_server| sends (0 the client's, 1
    // the server's) with every change, side by side.
    void run_table(bool upload, int from_server) {
        content = mangle_file_content();
        Outcome census = run_session(tmp, "census/", site("census/", upload, kCensusTimeout),
                                     Tamper{}, kMangleBound);
        ASSERT_EQ("", judge(census, arrived("census/", upload)))
            << census.client_log << census.zvcp_log;
        ASSERT_EQ("0", field(census, "final_error")) << field(census, "final_message");
        ASSERT_EQ(0, census.zvcp_exit) << census.zvcp_log;

        std::vector<Case> cases;
        int place[2] = {0, 0};
        std::string order;
        for (const Seen &m : census.seen)
            order += std::string(order.empty() ? "" : " ") + (m.from_server ? "s" : "c") +
                     std::to_string(m.type) + "/" + std::to_string(m.len);
        printf("the clean session's messages (type/length): %s\n", order.c_str());
        for (const Seen &m : census.seen) {
            for (const Mangling &g : manglings(env_int("ZV_MANGLE_SEEDS", 1))) {
                if (m.from_server != from_server)
                    break;
                Case c;
                c.tamper = g.tamper;
                c.tamper.from_server = m.from_server;
                c.tamper.index = place[m.from_server];
                c.name = std::string(m.from_server ? "Server" : "Client") +
                         std::to_string(place[m.from_server]) + "Type" + std::to_string(m.type) +
                         g.name;
                const char *only = getenv("ZV_MANGLE_ONLY");
                if (only == nullptr || c.name.find(only) != std::string::npos)
                    cases.push_back(c);
            }
            place[m.from_server]++;
        }

        std::atomic<size_t> next{0};
        auto worker = [&] {
            for (size_t i = next++; i < cases.size(); i = next++) {
                Case &c = cases[i];
                const std::string root = "case" + std::to_string(i) + "/";
                c.outcome = run_session(tmp, root, site(root, upload), c.tamper, kMangleBound);
                c.fault = judge(c.outcome, arrived(root, upload));
                std::error_code ec;
                if (c.fault.empty())
                    std::filesystem::remove_all(tmp.join(root), ec);
            }
        };
        std::vector<std::thread> workers;
        for (int w = 0; w < env_int("ZV_MANGLE_JOBS", 6); w++)
            workers.emplace_back(worker);
        for (std::thread &t : workers)
            t.join();

        int succeeded = 0, failed = 0, faults = 0;
        double longest = 0;
        std::string slowest;
        for (const Case &c : cases) {
            const Outcome &r = c.outcome;
            if (std::max(r.client_sec, r.zvcp_sec) > longest) {
                longest = std::max(r.client_sec, r.zvcp_sec);
                slowest = c.name;
            }
            if (!c.fault.empty()) {
                faults++;
                ADD_FAILURE() << c.name << ": " << c.fault << "\n  client: exit " << r.client_exit
                              << ", final_error " << field(r, "final_error") << " \""
                              << field(r, "final_message") << "\", " << r.client_sec
                              << " s\n  zvcp: exit " << r.zvcp_exit << ", " << r.zvcp_sec
                              << " s\n  changed: " << (r.tampered ? "yes" : "no")
                              << "\n---- the client's log ends\n"
                              << tail_of(r.client_log, 12) << "---- zvcp's log ends\n"
                              << tail_of(r.zvcp_log, 12);
            } else if (field(r, "final_error") == "0") {
                succeeded++;
            } else {
                failed++;
            }
        }
        printf("%zu cases: %d succeeded with the file, %d failed with an error, %d broke the "
               "rule; the longest end ran %.1f s (%s)\n",
               cases.size(), succeeded, failed, faults, longest, slowest.c_str());
    }

    zvtest::TempDir tmp;
    std::string content;
};

TEST_F(ZvcpMangled, OneFileUploadClientMessages) {
    run_table(true, 0);
}

TEST_F(ZvcpMangled, OneFileUploadServerMessages) {
    run_table(true, 1);
}

TEST_F(ZvcpMangled, OneFileDownloadClientMessages) {
    run_table(false, 0);
}

TEST_F(ZvcpMangled, OneFileDownloadServerMessages) {
    run_table(false, 1);
}

// ---- 7. What a receiver keeps, decrypts or discards -------------------------------------

// A download through the client's storage instance (an application's protocol handler over the
// test's folder): the folder "local" as the client names it there.
class ZvcpStorageReceiver : public ZvcpHostile {
protected:
    ClientOptions download(const std::string &source, const std::string &below_local) const {
        ClientOptions o;
        o.sources = {source};
        o.storage = tmp.join("");
        o.dst = "file:///" + std::string(std::filesystem::path(local).filename()) + below_local;
        return o;
    }
};

// A file stored encrypted at rest (by the library's own encrypting filter: its data area is
// exactly the plain file's size), downloaded with decryption: the right pass phrase gives the
// plain file under the name without the suffix, a wrong one the file as it came, trailer
// included, under its own name - which the right pass phrase then still opens.
struct StoredCase {
    const char *name;
    size_t size;
    bool right; // the download's pass phrase unlocks the file's key
};
const StoredCase kStoredCases[] = {
    {"BelowABlockRightPassPhrase", 1000, true},
    {"BelowABlockWrongPassPhrase", 1000, false},
    {"AboveABlockRightPassPhrase", 3000001, true},
    {"AboveABlockWrongPassPhrase", 3000001, false},
};

class ZvcpStoredEncrypted : public ZvcpStorageReceiver,
                            public ::testing::WithParamInterface<StoredCase> {};

TEST_P(ZvcpStoredEncrypted, DecryptingDownloadThroughStorage) {
    const StoredCase &c = GetParam();
    const zvtest::bytes plain = zvtest::pattern(c.size, 5);
    const std::string stored = zvtest::to_string(zvtest::encrypt_stream(plain, "right one"));
    ASSERT_EQ(mkdir((docroot + "/vault").c_str(), 0755), 0);
    put(docroot + "/vault/secret.bin.zevora-env", stored);
    ClientOptions o = download("vault/secret.bin.zevora-env", "");
    o.decrypt = c.right ? "right one" : "wrong one";
    Outcome r = run(o);
    ASSERT_EQ(0, r.client_exit) << r.client_log;
    ASSERT_EQ("0", r.client["storage"]) << r.client_log;
    EXPECT_EQ("0", r.client["final_error"]) << r.client["final_message"] << "\n" << r.zvcp_log;
    const std::string plain_name = local + "/secret.bin";
    const std::string kept_name = local + "/secret.bin.zevora-env";
    if (c.right) {
        EXPECT_TRUE(read_file(plain_name) == zvtest::to_string(plain)) << r.client_log;
        EXPECT_FALSE(exists(kept_name));
    } else {
        EXPECT_TRUE(read_file(kept_name) == stored) << r.client_log;
        EXPECT_FALSE(exists(plain_name));
        const std::string opened = tmp.join("opened.bin");
        EXPECT_EQ(vrelapi_unprotect(kept_name.c_str(), opened.c_str(), "right one"),
                  VRELAPI_UNPROTECT_OK);
        EXPECT_TRUE(read_file(opened) == zvtest::to_string(plain));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZvcpStoredEncrypted, ::testing::ValuesIn(kStoredCases),
                         zvtest::CaseName());

// A client that discards what it receives through its storage instance makes no folder and
// leaves an existing file as it was; the file counts as received.
TEST_F(ZvcpStorageReceiver, DiscardLeavesTheStorageAsItWas) {
    put(docroot + "/data.txt", "sixteen bytes..\n");
    const std::string old_contents = "the client's own file, longer than the source\n";
    put(local + "/data.txt", old_contents);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (local + "/data.txt").c_str(), times, 0), 0);
    for (const char *below : {"", "/new/deeper"}) {
        ClientOptions o = download("data.txt", below);
        o.discard = true;
        Outcome r = run(o);
        ASSERT_EQ(0, r.client_exit) << r.client_log;
        ASSERT_EQ("0", r.client["storage"]) << r.client_log;
        EXPECT_EQ("0", r.client["final_error"])
            << below << ": " << r.client["final_message"] << "\n"
            << r.client_log;
        EXPECT_EQ("16", r.client["file_bytes"]) << below;
    }
    struct stat st;
    ASSERT_EQ(stat((local + "/data.txt").c_str(), &st), 0);
    EXPECT_EQ(read_file(local + "/data.txt"), old_contents);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_FALSE(exists(local + "/new"));
}

// An upload to a server that may set owners (zvcp runs as this test, root) with the owner and
// group bits: the file gets the source's owner and group, and with the times bit and the
// modification time as time policy, its time.
TEST_F(ZvcpHostile, UploadKeepsOwnerGroupAndTimesWhereAsked) {
    struct Case {
        unsigned keep, times;
    } const cases[] = {{0x61, 0x1}, {0, 0}};
    const uid_t owner = 4321;
    const gid_t group = 4322;
    const time_t then = 978307200; // 2001-01-01
    for (const Case &c : cases) {
        ClientOptions o = upload("written in 2001\n", "kept" + std::to_string(c.keep));
        ASSERT_EQ(chown((local + "/up.txt").c_str(), owner, group), 0);
        struct timespec times[2] = {{then, 0}, {then, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (local + "/up.txt").c_str(), times, 0), 0);
        o.keep = c.keep;
        o.times = c.times;
        Outcome r = run(o);
        ASSERT_EQ(0, r.client_exit) << r.client_log;
        EXPECT_EQ("0", r.client["final_error"]) << r.client["final_message"] << "\n" << r.zvcp_log;
        struct stat st;
        ASSERT_EQ(stat((docroot + "/" + o.dst + "/up.txt").c_str(), &st), 0) << r.zvcp_log;
        const bool kept = c.keep != 0;
        EXPECT_EQ(st.st_uid == owner, kept) << "owner " << st.st_uid;
        EXPECT_EQ(st.st_gid == group, kept) << "group " << st.st_gid;
        EXPECT_EQ(st.st_mtime == then, kept) << "modification time " << st.st_mtime;
    }
}

// ---- The receiver's own files beside a target ------------------------------------------

// What a folder holds: each name with its bytes.
using Files = std::map<std::string, std::string>;

Files files_in(const std::string &dir) {
    Files out;
    for (const std::string &n : zvtest::names_in(dir))
        out[n] = read_file(dir + "/" + n);
    return out;
}

// One direction of a transfer between a local folder and one on the server: the sending end's
// folder, the receiving end's, and how the client names the sources and the destination.
struct Way {
    bool upload;
    std::string from, to; // the sending end's folder and the receiving end's
};

class ZvcpReceiverFiles : public ZvcpHostile {
protected:
    // The folders of a transfer in |up|'s direction: "src" and "dst" on either side.
    Way way(bool up) const {
        Way w{up, (up ? local : docroot) + "/src", (up ? docroot : local) + "/dst"};
        mkdir(w.from.c_str(), 0755);
        mkdir(w.to.c_str(), 0755);
        return w;
    }
    // The client's options to send |names| of |w|'s sending folder, in that order, into its
    // receiving folder.
    ClientOptions send_names(const Way &w, const std::vector<std::string> &names) const {
        ClientOptions o;
        o.dir = w.upload ? "send" : "recv";
        for (const std::string &n : names)
            o.sources.push_back(w.upload ? w.from + "/" + n : "src/" + n);
        o.dst = w.upload ? "dst" : w.to;
        return o;
    }
    static std::string logs(const Outcome &r) {
        return r.client_out + r.client_log + "\n--- zvcp\n" + r.zvcp_log;
    }
    // |got| is |want| to the byte: every file there with its own bytes, and no other.
    static void expect_files(const Files &want, const Files &got, const Outcome &r) {
        for (const auto &f : want) {
            auto it = got.find(f.first);
            ASSERT_TRUE(it != got.end()) << f.first << " is missing\n" << logs(r);
            EXPECT_TRUE(it->second == f.second)
                << f.first << " holds " << it->second.size() << " bytes that are not its own\n"
                << logs(r);
        }
        EXPECT_EQ(want.size(), got.size()) << logs(r);
    }
};

// A user's files named as earlier versions named the receiver's in-progress files arrive as any
// other, in either order and either direction, under NEVER too: a folder with "x",
// "x.zevpart" and "x.zevpart.zevpart" arrives with each holding its own bytes (the in-progress
// file of "x" used to take the name of "x.zevpart", and "x" the other's bytes, reported done),
// and a user's "report.zevpart" at the receiver stays as it is when "report" arrives beside it.
struct UsersNamesCase {
    const char *name;
    bool upload;
    bool backwards; // the names sent in the other order
    int overwrite;  // -1: the default (DIFFER)
    int resume;
};

void PrintTo(const UsersNamesCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpUsersNames : public ZvcpReceiverFiles,
                       public ::testing::WithParamInterface<UsersNamesCase> {};

TEST_P(ZvcpUsersNames, ArriveAndStayAsTheUsersFiles) {
    const UsersNamesCase &c = GetParam();
    const Way w = way(c.upload);
    const Files sent = {{"x", zvtest::file_pattern(3u << 20, 1)},
                        {"x.zevpart", "the 28 bytes of x.zevpart...\n"},
                        {"x.zevpart.zevpart", zvtest::file_pattern(70000, 3)},
                        {"report", zvtest::file_pattern(2u << 20, 4)}};
    for (const auto &f : sent)
        put(w.from + "/" + f.first, f.second);
    put(w.to + "/report.zevpart", "keep me");
    std::vector<std::string> names = {"x", "x.zevpart", "x.zevpart.zevpart", "report"};
    if (c.backwards)
        std::reverse(names.begin(), names.end());
    ClientOptions o = send_names(w, names);
    o.overwrite = c.overwrite;
    o.resume = c.resume;
    Outcome r = run(o);
    ASSERT_EQ(0, r.client_exit) << logs(r);
    EXPECT_EQ("0", r.client["final_error"]) << logs(r);
    EXPECT_EQ(0, r.zvcp_exit) << logs(r);
    Files want = sent;
    want["report.zevpart"] = "keep me";
    expect_files(want, files_in(w.to), r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZvcpUsersNames,
    ::testing::Values(
        UsersNamesCase{"Upload", true, false, -1, 0},
        UsersNamesCase{"UploadBackwards", true, true, -1, 0},
        UsersNamesCase{"UploadNever", true, false, static_cast<int>(VREL_OVERWRITE_NEVER), 1},
        UsersNamesCase{"Download", false, false, -1, 0},
        UsersNamesCase{"DownloadBackwards", false, true, -1, 1},
        UsersNamesCase{"DownloadNever", false, false, static_cast<int>(VREL_OVERWRITE_NEVER), 0}),
    zvtest::CaseName());

// A user's files named as the receiver names its own travel by name and in a folder, both ways,
// in either order, under NEVER and DIFFER, with the partial-file suffix ".part" configured on
// both ends: a hidden in-progress name, a metadata side file's name without its file, "alone.part",
// "x" and "x.part" together; a user's "keep.part" at the receiver stays when "keep" arrives beside
// it. The sender used to drop the first three with success reported (an upload counted them
// skipped), and the receiver took "x.part" for the in-progress name of "x": lost under NEVER, 92
// or 71 in the other order.
struct NamedLikeCase {
    const char *name;
    bool upload;
    int how; // 0: by name; 1: by name, the other way round; 2: their folder
    int overwrite;
};

void PrintTo(const NamedLikeCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpNamedLikeTheReceivers : public ZvcpReceiverFiles,
                                  public ::testing::WithParamInterface<NamedLikeCase> {};

TEST_P(ZvcpNamedLikeTheReceivers, TravelAsTheUsersFiles) {
    const NamedLikeCase &c = GetParam();
    write_confs(tmp, "", docroot, 60, ".part");
    const Way w = way(c.upload);
    const Files sent = {{".zevpart.0123456789abcdef", "named like a hidden in-progress file\n"},
                        {"notes.zevora-meta", "the user's notes, no metadata\n"},
                        {"alone.part", "alone\n"},
                        {"x", zvtest::file_pattern(300000, 11)},
                        {"x.part", zvtest::file_pattern(200000, 12)},
                        {"keep", "keep's own\n"}};
    std::vector<std::string> names;
    for (const auto &f : sent) {
        put(w.from + "/" + f.first, f.second);
        names.push_back(f.first);
    }
    if (c.how == 1)
        std::reverse(names.begin(), names.end());
    ClientOptions o = send_names(w, names);
    if (c.how == 2)
        o.sources = {c.upload ? w.from : std::string("src")};
    const std::string into = c.how == 2 ? w.to + "/src" : w.to;
    mkdir(into.c_str(), 0755);
    put(into + "/keep.part", "the receiving user's\n");
    o.overwrite = c.overwrite;
    Outcome r = run(o);
    ASSERT_EQ(0, r.client_exit) << logs(r);
    EXPECT_EQ("0", r.client["final_error"]) << logs(r);
    EXPECT_EQ(0, r.zvcp_exit) << logs(r);
    Files want = sent;
    want["keep.part"] = "the receiving user's\n";
    expect_files(want, files_in(into), r);
    // Each file's stop says it went.
    for (const auto &f : sent)
        EXPECT_EQ("0", r.client["file_stop:" + (c.upload ? w.from : into) + "/" + f.first])
            << f.first << "\n"
            << logs(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZvcpNamedLikeTheReceivers,
    ::testing::Values(
        NamedLikeCase{"UploadNever", true, 0, static_cast<int>(VREL_OVERWRITE_NEVER)},
        NamedLikeCase{"UploadBackwardsNever", true, 1, static_cast<int>(VREL_OVERWRITE_NEVER)},
        NamedLikeCase{"UploadDiffer", true, 0, static_cast<int>(VREL_OVERWRITE_DIFFER)},
        NamedLikeCase{"UploadBackwardsDiffer", true, 1, static_cast<int>(VREL_OVERWRITE_DIFFER)},
        NamedLikeCase{"UploadFolder", true, 2, static_cast<int>(VREL_OVERWRITE_NEVER)},
        NamedLikeCase{"DownloadNever", false, 0, static_cast<int>(VREL_OVERWRITE_NEVER)},
        NamedLikeCase{"DownloadBackwardsNever", false, 1, static_cast<int>(VREL_OVERWRITE_NEVER)},
        NamedLikeCase{"DownloadDiffer", false, 0, static_cast<int>(VREL_OVERWRITE_DIFFER)},
        NamedLikeCase{"DownloadBackwardsDiffer", false, 1, static_cast<int>(VREL_OVERWRITE_DIFFER)},
        NamedLikeCase{"DownloadFolder", false, 2, static_cast<int>(VREL_OVERWRITE_DIFFER)}),
    zvtest::CaseName());

// Every legal name travels both ways: 248 to 255 bytes of ASCII, and 84 three-byte characters
// (252 bytes). The in-progress name never makes a component longer (the names of 248 to 250
// bytes used to fail, uploads with 78, downloads with 51, and leave an empty record behind).
TEST_F(ZvcpReceiverFiles, NamesUpToTheSystemsLimitTravelBothWays) {
    std::string cjk;
    for (int i = 0; i < 84; i++)
        cjk += "\xe6\x96\x87"; // U+6587
    for (bool up : {true, false}) {
        for (int resume : {0, 4}) {
            SCOPED_TRACE(std::string(up ? "upload" : "download") + ", resume " +
                         std::to_string(resume));
            const Way w = way(up);
            std::filesystem::remove_all(w.to);
            mkdir(w.to.c_str(), 0755);
            Files sent;
            std::vector<std::string> names;
            for (size_t n = 248; n <= 255; n++)
                names.push_back(std::string(n, static_cast<char>('a' + (n - 248))));
            names.push_back(cjk);
            int seed = 5;
            for (const std::string &n : names) {
                sent[n] = zvtest::file_pattern(100000 + 1000 * static_cast<size_t>(seed), seed);
                put(w.from + "/" + n, sent[n]);
                seed++;
            }
            ClientOptions o = send_names(w, names);
            o.resume = resume;
            Outcome r = run(o);
            ASSERT_EQ(0, r.client_exit) << logs(r);
            EXPECT_EQ("0", r.client["final_error"]) << logs(r);
            EXPECT_EQ(0, r.zvcp_exit) << logs(r);
            EXPECT_TRUE(files_in(w.to) == sent) << logs(r);
        }
    }
}

// Two uploads of one name through two zvcp processes at once (two clients, one docroot): one
// waits while the other holds the target's in-progress file (and, with a resume policy, its
// record). Whatever each reports done, the target ends as one of the two sources, whole - never
// one's bytes under the other's report, or a mix - and nothing is left beside it.
TEST_F(ZvcpReceiverFiles, TwoUploadsOfOneNameThroughTwoServers) {
    for (int resume : {0, 1}) {
        SCOPED_TRACE(resume);
        const std::string big[2] = {zvtest::file_pattern(24u << 20, 7),
                                    zvtest::file_pattern(24u << 20, 8)};
        Outcome r[2];
        std::thread ends[2];
        for (int i = 0; i < 2; i++) {
            const std::string root = "two" + std::to_string(resume) + std::to_string(i) + "/";
            ASSERT_EQ(mkdir(tmp.join(root).c_str(), 0755), 0);
            ASSERT_EQ(mkdir(tmp.join(root + "log").c_str(), 0755), 0);
            write_confs(tmp, root, docroot, 60);
            put(tmp.join(root + "x"), big[i]);
            ClientOptions o;
            o.dir = "send";
            o.sources = {tmp.join(root + "x")};
            o.dst = "shared" + std::to_string(resume);
            o.resume = resume;
            o.rate = 200000000;
            ends[i] = std::thread([&, i, root, o] { r[i] = run_session(tmp, root, o, {}, 180); });
        }
        for (std::thread &t : ends)
            t.join();
        const std::string folder = docroot + "/shared" + std::to_string(resume);
        const std::string there = read_file(folder + "/x");
        EXPECT_TRUE(there == big[0] || there == big[1])
            << there.size() << " bytes that are neither source\n"
            << logs(r[0]) << logs(r[1]);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(0, r[i].client_exit) << logs(r[i]);
            EXPECT_EQ(0, r[i].zvcp_exit) << logs(r[i]);
            EXPECT_EQ("0", r[i].client["final_error"]) << logs(r[i]);
        }
        EXPECT_EQ(zvtest::names_in(folder), std::vector<std::string>{"x"});
    }
}

// A transfer of a name another process writes now, both ways, with no resume policy on one
// end or on both: the first (held in progress by its rate) writes "x"; once its in-progress
// file stands, a second session of another process sends a newer "x" to the same folder. The
// second waits for the first to go in place and then puts its own there (or, had its time-out
// run out, fails with 71): never two successes with the older file left in place, and nothing
// left beside the file. Without a record to hold between them the second used to write under
// another hidden name, put its file in place and report success at once, and the first then
// put the older file over it.
struct OneWriterCase {
    const char *name;
    bool upload;
    int resume[2]; // the resume policy of the first and of the second
};

void PrintTo(const OneWriterCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpOneWriter : public ZvcpReceiverFiles,
                      public ::testing::WithParamInterface<OneWriterCase> {};

TEST_P(ZvcpOneWriter, ASecondProcessWaitsForTheWriterOfItsTarget) {
    const OneWriterCase &c = GetParam();
    const bool up = c.upload;
    const std::string older = zvtest::file_pattern(2u << 20, 21);
    const std::string newer = "the newer x\n";
    const std::string folder = up ? docroot + "/shared" : local + "/shared";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ClientOptions o[2];
    for (int i = 0; i < 2; i++) {
        const std::string root = "end" + std::to_string(i) + "/";
        ASSERT_EQ(mkdir(tmp.join(root).c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tmp.join(root + "log").c_str(), 0755), 0);
        write_confs(tmp, root, docroot, 60);
        // Each sends a file "x" of its own: from its local folder, or from its own folder on
        // the server.
        const std::string from = up ? tmp.join(root + "x") : docroot + "/src" + std::to_string(i);
        if (!up) {
            ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
        }
        const std::string path = up ? from : from + "/x";
        put(path, i == 0 ? older : newer);
        o[i].dir = up ? "send" : "recv";
        o[i].sources = {up ? path : "src" + std::to_string(i) + "/x"};
        o[i].dst = up ? "shared" : folder;
        o[i].resume = c.resume[i];
    }
    o[0].rate = 4000000; // some 4 s
    Outcome r[2];
    std::thread first([&] { r[0] = run_session(tmp, "end0/", o[0], {}, 120); });
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (zvtest::hidden_in_progress(folder).empty() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool writing = !zvtest::hidden_in_progress(folder).empty();
    if (writing)
        r[1] = run_session(tmp, "end1/", o[1], {}, 120);
    first.join();
    ASSERT_TRUE(writing) << "the first never wrote beside its target\n" << logs(r[0]);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(0, r[i].client_exit) << logs(r[i]);
        EXPECT_EQ(0, r[i].zvcp_exit) << logs(r[i]);
    }
    EXPECT_EQ("0", r[0].client["final_error"]) << logs(r[0]);
    const std::string there = read_file(folder + "/x");
    if (r[1].client["final_error"] == "0") {
        EXPECT_TRUE(there == newer)
            << "both reported done, and the older file is in place (" << there.size() << " bytes)\n"
            << logs(r[0]) << logs(r[1]);
    } else {
        EXPECT_EQ(std::to_string(VREL_E_FILE_EXISTS), r[1].client["final_error"]) << logs(r[1]);
        EXPECT_TRUE(there == older) << there.size() << " bytes\n" << logs(r[0]) << logs(r[1]);
    }
    EXPECT_EQ(zvtest::names_in(folder), std::vector<std::string>{"x"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ZvcpOneWriter,
                         ::testing::Values(OneWriterCase{"Upload", true, {0, 0}},
                                           OneWriterCase{"Download", false, {0, 0}},
                                           OneWriterCase{"UploadAfterOneWithARecord", true, {1, 0}},
                                           OneWriterCase{
                                               "DownloadWithARecordAfterOne", false, {0, 1}}),
                         zvtest::CaseName());

// A file made at the target's name while a new file travels (by another session, process or
// user) is judged again by the overwrite policy when the new file is complete: NEVER keeps it,
// and so does NEWER when it is not older than the source - the transferred file fails on both
// ends (71) and nothing of it is left; NEWER replaces an older one. It used to be replaced
// unasked, the file reported done.
struct MadeMeanwhileCase {
    const char *name;
    bool upload;
    int overwrite;
    bool newer; // the file made is newer than the source (else older)
    bool kept;
};

void PrintTo(const MadeMeanwhileCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpMadeMeanwhile : public ZvcpReceiverFiles,
                          public ::testing::WithParamInterface<MadeMeanwhileCase> {};

TEST_P(ZvcpMadeMeanwhile, IsJudgedAgainByTheOverwritePolicy) {
    const MadeMeanwhileCase &c = GetParam();
    const Way w = way(c.upload);
    const std::string data = zvtest::file_pattern(12u << 20, 9);
    put(w.from + "/big", data);
    const time_t source_time = 1600000000;
    struct timespec ts[2] = {{source_time, 0}, {source_time, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (w.from + "/big").c_str(), ts, 0), 0);
    ClientOptions o = send_names(w, {"big"});
    o.overwrite = c.overwrite;
    o.rate = 16000000; // some 6 s: time to make the file while the data travels
    std::atomic<bool> made{false};
    std::atomic<bool> over{false};
    std::thread maker([&] {
        // Once the data goes beside the target, a file appears at the target's name.
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (!over.load() && Clock::now() < end) {
            if (!zvtest::hidden_in_progress(w.to).empty()) {
                put(w.to + "/big.made", "made meanwhile\n");
                const time_t t = c.newer ? source_time + 3600 : source_time - 3600;
                struct timespec mt[2] = {{t, 0}, {t, 0}};
                utimensat(AT_FDCWD, (w.to + "/big.made").c_str(), mt, 0);
                rename((w.to + "/big.made").c_str(), (w.to + "/big").c_str());
                made.store(true);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Outcome r = run(o);
    over.store(true);
    maker.join();
    ASSERT_TRUE(made.load()) << "the data never went beside the target\n" << logs(r);
    ASSERT_EQ(0, r.client_exit) << logs(r);
    EXPECT_EQ(0, r.zvcp_exit) << logs(r);
    const std::string there = read_file(w.to + "/big");
    if (c.kept) {
        EXPECT_TRUE(there == "made meanwhile\n")
            << "the file made meanwhile was replaced (" << there.size() << " bytes there)\n"
            << logs(r);
        EXPECT_EQ(std::to_string(VREL_E_FILE_EXISTS), r.client["final_error"]) << logs(r);
        EXPECT_NE(r.zvcp_log.find("status=failed errcode=71"), std::string::npos) << logs(r);
    } else {
        EXPECT_TRUE(there == data) << "not the source's bytes\n" << logs(r);
        EXPECT_EQ("0", r.client["final_error"]) << logs(r);
    }
    EXPECT_EQ(zvtest::names_in(w.to), std::vector<std::string>{"big"}) << logs(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZvcpMadeMeanwhile,
    ::testing::Values(MadeMeanwhileCase{"UploadNever", true, static_cast<int>(VREL_OVERWRITE_NEVER),
                                        false, true},
                      MadeMeanwhileCase{"UploadNewerKeepsANewerFile", true,
                                        static_cast<int>(VREL_OVERWRITE_NEWER), true, true},
                      MadeMeanwhileCase{"UploadNewerReplacesAnOlderFile", true,
                                        static_cast<int>(VREL_OVERWRITE_NEWER), false, false},
                      MadeMeanwhileCase{"DownloadNever", false,
                                        static_cast<int>(VREL_OVERWRITE_NEVER), true, true},
                      MadeMeanwhileCase{"DownloadNewerKeepsANewerFile", false,
                                        static_cast<int>(VREL_OVERWRITE_NEWER), true, true}),
    zvtest::CaseName());

// A local user who may read the destination, reading a resume record beside a target under a
// read lock (F_SETLK, F_RDLCK on a read-only descriptor, as a backup tool or an editor takes
// one), holds the target busy for no transfer: the upload goes on at once (without the record
// it cannot hold against other writers then) and arrives whole. It used to wait the session's
// time-out and fail with 71 for as long as the reader kept its descriptor. The records and
// in-progress files the receiver makes are its own alone (0600), so no other user reads them.
TEST_F(ZvcpReceiverFiles, AReadersLockOnARecordHoldsNoTargetBusy) {
    write_conf(8);
    const Way w = way(true);
    const std::string data = zvtest::file_pattern(3u << 20, 11);
    put(w.from + "/x", data);
    ASSERT_EQ(chmod((w.from + "/x").c_str(), 0644), 0);
    // A record left by an earlier version, readable by everyone, that vouches for no file.
    const std::string record = w.to + "/x.zevx";
    put(record, zvtest::record_bytes(data.size(), 0, ""));
    for (const std::string &p : {tmp.path(), docroot, w.to})
        ASSERT_EQ(chmod(p.c_str(), 0755), 0) << p;
    ASSERT_EQ(chmod(record.c_str(), 0644), 0);
    // Another user reads it, and holds a read lock until told to go.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(ready[0]);
        close(go[1]);
        char ok = 'n';
        // Another user where this may become one (as root); else this user reading it.
        if (geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0)) {
            const int fd = open(record.c_str(), O_RDONLY | O_CLOEXEC);
            struct flock fl = {};
            fl.l_type = F_RDLCK;
            fl.l_whence = SEEK_SET;
            if (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0)
                ok = 'y';
        }
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(go[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ('y', ok) << "the other user could not take its read lock";
    ClientOptions o = send_names(w, {"x"});
    o.resume = 1;
    Outcome r = run(o, {}, 120);
    close(go[1]);
    int status = 0;
    waitpid(reader, &status, 0);
    ASSERT_EQ(0, r.client_exit) << logs(r);
    EXPECT_EQ("0", r.client["file_stop:" + w.from + "/x"])
        << r.client["file_text:" + w.from + "/x"] << "\n"
        << logs(r);
    EXPECT_EQ("0", r.client["final_error"]) << logs(r);
    EXPECT_TRUE(read_file(w.to + "/x") == data) << logs(r);
    struct stat st;
    ASSERT_EQ(stat((w.to + "/x").c_str(), &st), 0);
    EXPECT_EQ(0644u, st.st_mode & 07777u) << "the file took the mode it was made for";
}

// A target named again and again in one upload, while its first file is still written (and
// holds the target, by its record with a resume policy, in the session without one): the later
// namings wait for it at most one session time-out in all, not one each - once that has run
// out the rest fail at once, with 71 on both ends ("Destination: the target is being written
// by another transfer"), and the file behind them is decided while the first is still under
// way. (Each naming used to hold the queue a whole time-out, and fail with 70; without a resume
// policy every later naming waited until the first file was whole, and the file behind them
// with it.)
struct BusyCase {
    const char *name;
    int resume;
    int namings;
};

void PrintTo(const BusyCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpBusyTarget : public ZvcpReceiverFiles, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(ZvcpBusyTarget, NamedAgainAndAgainCostsOneTimeOut) {
    const BusyCase &c = GetParam();
    // The session's time-out (s). It bounds every read of the handshake too: a loaded machine
    // running sanitized builds side by side has taken over 2 s there, and the session then
    // failed before any file was named.
    constexpr int kTimeout = 8;
    const std::string root = "busy/";
    ASSERT_EQ(mkdir(tmp.join(root).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.join(root + "log").c_str(), 0755), 0);
    write_confs(tmp, root, docroot, kTimeout);
    ClientOptions o;
    o.dir = "send";
    o.dst = "busy";
    o.resume = c.resume;
    o.rate = 4000000; // the first file takes some 34 s: four time-outs and more
    for (int i = 0; i <= c.namings; i++) {
        const std::string d = local + "/d" + std::to_string(i);
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        put(d + "/x", i == 0 ? zvtest::file_pattern(16u << 20, 10) : "later naming\n");
        o.sources.push_back(d + "/x");
    }
    put(local + "/y.txt", "behind them\n");
    o.sources.push_back(local + "/y.txt");
    const std::string folder = docroot + "/busy";
    std::atomic<int> decided_before_first_done{-1};
    std::atomic<bool> others_read{false}; // a record or in-progress file others may read
    std::atomic<bool> over{false};
    std::thread watcher([&] {
        // The file behind the namings is decided once its record is made (without a resume
        // policy: its in-progress file, the second beside the first's, the later namings
        // making none).
        auto in_progress = [&folder] {
            int n = 0;
            for (const std::string &name : zvtest::names_in(folder))
                n += name.size() == 25 && name.starts_with(".zevpart.") ? 1 : 0;
            return n;
        };
        const auto end = Clock::now() + std::chrono::seconds(170);
        while (!over.load() && Clock::now() < end) {
            struct stat st;
            if (stat((folder + "/x.zevx").c_str(), &st) == 0 && (st.st_mode & 077) != 0)
                others_read.store(true);
            const std::string part = zvtest::hidden_in_progress(folder);
            if (!part.empty() && stat(part.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
                others_read.store(true);
            if (exists(folder + "/y.txt.zevx") || exists(folder + "/y.txt") ||
                (c.resume == 0 && in_progress() >= 2)) {
                decided_before_first_done.store(exists(folder + "/x") ? 0 : 1);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Outcome r = run_session(tmp, root, o, {}, 170);
    over.store(true);
    watcher.join();
    ASSERT_EQ(0, r.client_exit) << logs(r);
    EXPECT_EQ(1, decided_before_first_done.load())
        << "the file behind the namings waited until the first was done\n"
        << logs(r);
    const std::string first = "file_stop:" + local + "/d0/x=";
    EXPECT_EQ("0", r.client["file_stop:" + local + "/d0/x"]) << logs(r);
    EXPECT_EQ("0", r.client["file_stop:" + local + "/y.txt"]) << logs(r);
    for (int i = 1; i <= c.namings; i++) {
        const std::string later = local + "/d" + std::to_string(i) + "/x";
        EXPECT_EQ("71", r.client["file_stop:" + later]) << i << "\n" << logs(r);
        EXPECT_EQ("Destination: the target is being written by another transfer",
                  r.client["file_text:" + later])
            << i << "\n"
            << logs(r);
        // Reported while the first file still travelled.
        EXPECT_LT(r.client_out.find("file_stop:" + later + "="), r.client_out.find(first))
            << i << "\n"
            << logs(r);
    }
    EXPECT_NE(r.zvcp_log.find("status=failed errcode=71"), std::string::npos) << logs(r);
    EXPECT_TRUE(read_file(folder + "/x") == zvtest::file_pattern(16u << 20, 10));
    EXPECT_EQ("behind them\n", read_file(folder + "/y.txt"));
    EXPECT_FALSE(others_read.load()) << "a record or an in-progress file others could read";
}

INSTANTIATE_TEST_SUITE_P(Policies, ZvcpBusyTarget,
                         ::testing::Values(BusyCase{"ResumePolicy", 1, 30},
                                           BusyCase{"NoResumePolicy", 0, 8}),
                         zvtest::CaseName());

// ---- 8. Who the session's user is ----------------------------------------------------------

// The account zvcp serves here: the one this test runs as (zvcp runs as it).
std::string served_account() {
    const struct passwd *pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : std::to_string(geteuid());
}

// The node's one token key, shared by all its users (the <default> key).
const char kSharedTokenKey[] = "token-key-shared-by-the-node";

// zvcp admits uploads only with a transfer token (token policy, the shared key) into the folder
// "in" of its docroot, and writes each session's manifest into "manifests".
class ZvcpServedUser : public ZvcpHostile {
protected:
    void SetUp() override {
        ZvcpHostile::SetUp();
        manifests = tmp.join("manifests");
        ASSERT_EQ(mkdir(manifests.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((docroot + "/in").c_str(), 0755), 0);
        tmp.write("server.conf",
                  "<CONF version=\"2\"><default><session_timeout_sec>60</session_timeout_sec>"
                  "<file_system><access><paths><path><absolute>" +
                      docroot +
                      "</absolute><show_as>/</show_as></path></paths></access>"
                      "<file_manifest>text</file_manifest><file_manifest_path>" +
                      manifests +
                      "</file_manifest_path></file_system><authorization><transfer><in><value>"
                      "token</value></in><out><value>allow</value></out></transfer><token>"
                      "<encryption_key>" +
                      kSharedTokenKey +
                      "</encryption_key></token></authorization><transfer><protocol_options>"
                      "<udp_port_reuse>true</udp_port_reuse><bind_ip_address>127.0.0.1"
                      "</bind_ip_address></protocol_options></transfer></default></CONF>\n");
    }

    // An upload of "up.txt" into "/in", logged in as |user| with an upload token of the shared
    // key that the issuer made for |token_user|.
    ClientOptions upload_as(const std::string &user, const std::string &token_user) const {
        ClientOptions o = upload("mine\n", "/in");
        o.user = user;
        const char *paths[] = {"/in", nullptr};
        char out[4096];
        const size_t n = authtoken_generate_token_ex(paths, token_user.c_str(), kSharedTokenKey,
                                                     AUTHTOKEN_HASH_SHA1, 16, 0, nullptr, 0, 3600,
                                                     AUTHTOKEN_ACTION_UPLOAD, out, sizeof(out));
        EXPECT_GT(n, 0u);
        o.token.assign(out, n);
        return o;
    }

    static std::string logs(const Outcome &r) {
        return r.client_out + r.client_log + "\n--- zvcp\n" + r.zvcp_log;
    }

    std::string manifests;
};

// A client of the node that names another user and presents that user's token is refused at
// the open, on both ends, before any token is looked at: the session's user is the account
// zvcp serves, never the client's word. Nothing lands in the served account.
TEST_F(ZvcpServedUser, AnotherUsersNameAndTokenAreRefusedAtTheOpen) {
    Outcome r = run(upload_as("ann", "ann"));
    ASSERT_EQ(0, r.client_exit) << logs(r);
    EXPECT_EQ("73", r.client["error"]) << logs(r);
    EXPECT_NE(r.client["message"].find(
                  "Authorization refused: login user ann is not the account this server serves"),
              std::string::npos)
        << logs(r);
    EXPECT_NE(r.zvcp_log.find("Login user ann is not the account this server serves (" +
                              served_account() + ")"),
              std::string::npos)
        << logs(r);
    EXPECT_EQ(r.zvcp_log.find("remote_user=ann"), std::string::npos) << logs(r);
    EXPECT_FALSE(exists(docroot + "/in/up.txt"));
}

// The served account's own token still admits its upload. The session's records name the
// served account, and a forwarded-for address the client (or a party before it) announces is
// written only as its claim, beside the address zvcp saw: in the session log and the manifest.
TEST_F(ZvcpServedUser, TheServedAccountsTokenAdmitsAndAForwardedForIsOnlyAClaim) {
    zv_sock_addr_t claimed{};
    ASSERT_EQ(0, zv_sock_store_ipaddr("203.0.113.9", &claimed, nullptr));
    uint8_t value[VREL_SESS_SOCKADDR6_LEN];
    const uint32_t n = vrel_sess_sockaddr_encode(&claimed, value);
    Tamper forwarded = opening(0, Change::kAppend);
    forwarded.inject = {VREL_SESS_FORWARDED_FOR, static_cast<uint8_t>(2 + n)};
    forwarded.inject.insert(forwarded.inject.end(), value, value + n);
    const std::string me = served_account();
    Outcome r = run(upload_as(me, me), forwarded);
    ASSERT_TRUE(r.tampered);
    ASSERT_EQ(0, r.client_exit) << logs(r);
    EXPECT_EQ("0", r.client["error"]) << logs(r);
    EXPECT_EQ("0", r.client["final_error"]) << logs(r);
    EXPECT_EQ("mine\n", read_file(docroot + "/in/up.txt"));

    EXPECT_NE(r.zvcp_log.find("remote_user=" + me + " remote_host=127.0.0.1 system_user=" + me),
              std::string::npos)
        << logs(r);
    EXPECT_NE(r.zvcp_log.find("user=\"" + me + "\""), std::string::npos) << logs(r);
    EXPECT_NE(r.zvcp_log.find(" forwarded_for=203.0.113.9 "), std::string::npos) << logs(r);
    EXPECT_EQ(r.zvcp_log.find("peer=203.0.113.9"), std::string::npos) << logs(r);
    EXPECT_NE(r.zvcp_log.find("peer=127.0.0.1:"), std::string::npos) << logs(r);
    std::string manifest;
    for (const auto &e : std::filesystem::directory_iterator(manifests))
        manifest += read_file(e.path().string());
    EXPECT_NE(manifest.find("## Client: 127.0.0.1:"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("## ForwardedFor: 203.0.113.9\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("## ServerUser: " + me + "\n"), std::string::npos) << manifest;
}

// The served account under another name: a passwd entry of its own with the served account's
// uid (and group), named for this process alone and removed at the end.
class ZvcpServedUserAlias : public ZvcpServedUser {
protected:
    void SetUp() override {
        ZvcpServedUser::SetUp();
        alias = "zvalias" + std::to_string(getpid());
        remove_alias(); // one a crashed run of an earlier process of this number left
        const std::string uid = std::to_string(geteuid());
        const std::string gid = std::to_string(getegid());
        std::string out;
        ASSERT_EQ(0, zvtest::run_program({"useradd", "--non-unique", "--uid", uid, "--gid", gid,
                                          "--no-create-home", "--no-user-group", "--home-dir",
                                          tmp.join("alias-home"), "--shell", "/usr/sbin/nologin",
                                          "--comment", "served account alias (test)", alias},
                                         "", &out))
            << out;
        added = true;
    }
    void TearDown() override {
        if (added)
            remove_alias();
    }
    // Removes the entry named |alias| when it stands for the served account's uid (forced: the
    // uid has processes running).
    void remove_alias() const {
        const struct passwd *pw = getpwnam(alias.c_str());
        if (pw == nullptr || pw->pw_uid != geteuid())
            return;
        std::string out;
        EXPECT_EQ(0, zvtest::run_program({"userdel", "--force", alias}, "", &out)) << out;
    }

    std::string alias;
    bool added = false;
};

// A login under another name of the served account (a second name of its uid, or the uid
// itself) is admitted as that account, and the session keeps the served account's own name
// wherever it names its user: the AUTH record, the Params record and the manifest; also when
// the open is refused for what it asks (here a measurement count out of range), whose records
// are written before admission. Only the line that notes the login names the client's text.
TEST_F(ZvcpServedUserAlias, ALoginUnderAnotherNameKeepsTheServedAccountsOwnName) {
    const std::string me = served_account();
    ASSERT_NE(me, alias);
    struct Case {
        const char *name;
        std::string login;
        bool refused;
    };
    const Case cases[] = {
        {"another name", alias, false},
        {"the uid", std::to_string(geteuid()), false},
        {"another name, refused at the open", alias, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tamper t;
        if (c.refused) {
            t = opening(0, Change::kAppend);
            t.inject = {VREL_SESS_OBS_LEN, 6, 0xff, 0xff, 0xff, 0xff};
        }
        for (const auto &e : std::filesystem::directory_iterator(manifests))
            std::filesystem::remove(e.path());
        std::filesystem::remove(docroot + "/in/up.txt");
        // This session's part of the server's log.
        const size_t logged = read_file(tmp.join("log/zvcp.log")).size();
        Outcome r = run(upload_as(c.login, me), t);
        ASSERT_EQ(0, r.client_exit) << logs(r);
        ASSERT_EQ(c.refused, r.tampered);
        EXPECT_EQ(c.refused ? "2" : "0", r.client["error"]) << logs(r);
        EXPECT_EQ(!c.refused, exists(docroot + "/in/up.txt")) << logs(r);
        const std::string log = read_file(tmp.join("log/zvcp.log")).substr(logged);
        const std::vector<std::string> params = records_of(log, "LOG VREL Session Params ");
        ASSERT_FALSE(params.empty()) << logs(r);
        for (const std::string &record : params)
            EXPECT_NE(std::string::npos, record.find(" user=\"" + me + "\" ")) << record;
        EXPECT_NE(std::string::npos,
                  log.find("Login user " + c.login + " is the served account " + me))
            << logs(r);
        if (!c.refused) {
            EXPECT_NE(log.find("remote_user=" + me + " remote_host=127.0.0.1 system_user=" + me),
                      std::string::npos)
                << logs(r);
            std::string manifest;
            for (const auto &e : std::filesystem::directory_iterator(manifests))
                manifest += read_file(e.path().string());
            EXPECT_NE(manifest.find("## ServerUser: " + me + "\n"), std::string::npos) << manifest;
            EXPECT_EQ(manifest.find(alias), std::string::npos) << manifest;
        }
        for (const std::string &line : lines_of(log)) {
            const bool noted =
                line.find("Login user " + alias + " is the served account ") != std::string::npos;
            EXPECT_TRUE(noted || line.find(alias) == std::string::npos) << line;
        }
    }
}

// ---- 9. A receiver that may not write a folder ---------------------------------------------
//
// Modes do not bind root: where the test runs as root, the receiving end runs as "nobody" (and
// the test's folders are given to it); elsewhere as the test's own user.

// The user a receiving end runs as so that a folder's mode binds it: "nobody" for root, else
// none (this process's own user).
std::optional<RunAs> bound_user() {
    if (geteuid() != 0)
        return std::nullopt;
    const struct passwd *pw = getpwnam("nobody");
    return pw != nullptr ? RunAs{pw->pw_uid, pw->pw_gid} : RunAs{65534, 65534};
}

// Whether a process of |as| (none: this process's user) is refused a folder made in |dir|: a
// child becomes that user and tries.
bool refused_a_folder_in(const std::string &dir, std::optional<RunAs> as) {
    const std::string probe = dir + "/.probe";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0))
            _exit(2);
        if (mkdir(probe.c_str(), 0755) == 0) {
            rmdir(probe.c_str());
            _exit(1);
        }
        _exit(errno == EACCES ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Gives |root| and everything below it to |as|.
void give_tree(const std::string &root, const RunAs &as) {
    (void)lchown(root.c_str(), as.uid, as.gid);
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        (void)lchown(e.path().c_str(), as.uid, as.gid);
}

class ZvcpUnwritableFolder : public ZvcpReceiverFiles, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        // The folder's mode given back, so that the scratch folder can be removed by its user.
        if (!locked.empty())
            chmod(locked.c_str(), 0755);
    }
    std::string locked;
};

// The receiver finds "tree/sub" a folder it may not write. Every entry the sender sends into it
// fails with 51 ("Insufficient permissions"), and so does every entry below a folder it could
// not make there ("inner"), named with that folder and the system's word for the cause; never
// 50 "No such file or directory", which named the missing folder's effect, and a link's text
// named it beside its 51. The sender's texts agree with the receiver's, the session's code and
// text with its files', and the server's own path is named to no client. The rest of the tree
// arrives.
TEST_P(ZvcpUnwritableFolder, EntriesBelowAFolderNotMadeFailWithTheCause) {
    const bool up = GetParam();
    const Way w = way(up);
    ASSERT_EQ(0, mkdir((w.from + "/tree").c_str(), 0755));
    ASSERT_EQ(0, mkdir((w.from + "/tree/sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir((w.from + "/tree/sub/inner").c_str(), 0755));
    ASSERT_EQ(0, mkdir((w.from + "/tree/sub/inner/deeper").c_str(), 0755));
    put(w.from + "/tree/ok.txt", "ok\n");
    put(w.from + "/tree/sub/c.txt", "c\n");
    ASSERT_EQ(0, symlink("c.txt", (w.from + "/tree/sub/m").c_str()));
    put(w.from + "/tree/sub/inner/a.txt", "a\n");
    ASSERT_EQ(0, symlink("a.txt", (w.from + "/tree/sub/inner/l").c_str()));
    put(w.from + "/tree/sub/inner/deeper/b.txt", "b\n");
    ASSERT_EQ(0, mkdir((w.to + "/tree").c_str(), 0755));
    locked = w.to + "/tree/sub";
    ASSERT_EQ(0, mkdir(locked.c_str(), 0555));
    ASSERT_EQ(0, chmod(locked.c_str(), 0555));
    const std::optional<RunAs> as = bound_user();
    if (as)
        give_tree(tmp.path(), *as);
    if (!refused_a_folder_in(locked, as))
        GTEST_SKIP() << "no user the receiving end could run as is bound by a folder's mode "
                        "(as root, this process may not become another user)";

    ClientOptions o = send_names(w, {"tree"});
    o.links = "create";
    o.receiver_as = as;
    // The login user is the account zvcp serves: the one it runs as.
    o.user = up && as
                 ? std::string(getpwuid(as->uid) != nullptr ? getpwuid(as->uid)->pw_name : "nobody")
                 : served_account();
    Outcome r = run(o);
    ASSERT_EQ(0, r.client_exit) << logs(r);
    ASSERT_EQ("0", r.client["error"]) << logs(r);
    EXPECT_EQ("ok\n", read_file(w.to + "/tree/ok.txt")) << logs(r);

    // How the client names an entry, and the folder that could not be made as the receiver names
    // it to the client (a server's docroot shown as "/").
    auto named = [&](const std::string &rel) { return up ? w.from + "/" + rel : w.to + "/" + rel; };
    const std::string inner = (up ? std::string("/dst") : w.to) + "/tree/sub/inner";
    const std::string below = "Destination: Permission denied: could not make the folder " + inner;
    const std::pair<const char *, std::string> failed[] = {
        {"tree/sub/c.txt", "Destination: Permission denied"},
        {"tree/sub/m", "Destination: Permission denied"},
        {"tree/sub/inner", "Destination: Permission denied"},
        {"tree/sub/inner/a.txt", below},
        {"tree/sub/inner/l", below},
        {"tree/sub/inner/deeper", below},
        {"tree/sub/inner/deeper/b.txt", below},
    };
    EXPECT_EQ("0", r.client["file_stop:" + named("tree/ok.txt")]) << logs(r);
    for (const auto &[rel, text] : failed) {
        EXPECT_EQ("51", r.client["file_stop:" + named(rel)]) << rel << "\n" << logs(r);
        EXPECT_EQ(text, r.client["file_text:" + named(rel)]) << rel << "\n" << logs(r);
    }
    EXPECT_EQ(std::string::npos, r.client_out.find("No such file")) << logs(r);
    EXPECT_EQ("51", r.client["final_error"]) << logs(r);
    EXPECT_EQ(0u, r.client["final_message"].rfind("Insufficient permissions", 0)) << logs(r);
    if (up) {
        EXPECT_EQ(std::string::npos, r.client_out.find(docroot)) << logs(r);
        EXPECT_NE(std::string::npos, r.zvcp_log.find("errcode=51")) << logs(r);
        EXPECT_EQ(std::string::npos, r.zvcp_log.find("errcode=50")) << logs(r);
    }
    EXPECT_FALSE(exists(locked + "/inner")) << logs(r);
}

INSTANTIATE_TEST_SUITE_P(Ways, ZvcpUnwritableFolder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Upload" : "Download";
                         });

} // namespace

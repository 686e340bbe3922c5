/*
 * Runs throwaway redis-server children for tests and looks at them over hiredis links separate
 * from the code under test. Starting a server picks a loopback port, forks, feeds the
 * configuration through a socket and polls with PING until the child answers or exits; the process
 * id, owner and port are stored only once it has answered. The links, the per-case reset, the
 * stall helper and the command recorder all build on that stored state. The fixture resets the
 * shared server before each case and afterwards closes the contexts still on its list.
 */
#include "support/redis_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

namespace zvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Generous bounds: CI machines may be slow and loaded.
constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);
// The port is chosen before the server binds it, so another process can take it in between; each
// attempt picks a port afresh.
constexpr int kStartAttempts = 20;

std::string random_hex(size_t bytes) {
    std::random_device rd;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        // One draw yields one byte, written as two digits: 0xa7 becomes "a7", so random_hex(16) is
        // 32 characters long.
        unsigned v = rd() & 0xff;
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a peer that has already
// gone into a false return; otherwise SIGPIPE would end the test process. send needs a socket, so
// a plain pipe would not do here.
bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// True when the server on |port| answers PING.
bool answers(int port, const std::string &password) {
    RedisLink l(port, password);
    return l.ok() && l.str({"PING"}) == "PONG";
}

} // namespace

// Takes the first executable match in PATH order, then two fixed places in case PATH leaves them
// out. An empty PATH entry means the current directory, as in a shell.
std::string redis_server_program() {
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/redis-server";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    for (const char *candidate : {"/usr/bin/redis-server", "/usr/sbin/redis-server"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return "";
}

// ---- RedisLink -------------------------------------------------------------

RedisLink::RedisLink(int port, const std::string &password) {
    struct timeval tv = {10, 0};
    c_ = redisConnectWithTimeout("127.0.0.1", port, tv);
    if (!c_ || c_->err)
        return;
    // The connect timeout does not cover later commands; this bounds each wait for a reply too, so
    // a stalled server fails a command instead of hanging the test.
    redisSetTimeout(c_, tv);
    if (!password.empty()) {
        // The AUTH reply is dropped, so a refused password does not change ok(); it shows up as
        // error replies to the commands that follow.
        auto *r = static_cast<redisReply *>(redisCommand(c_, "AUTH %s", password.c_str()));
        if (r)
            freeReplyObject(r);
    }
}

RedisLink::~RedisLink() {
    if (c_)
        redisFree(c_);
}

// Words go out with explicit lengths, so spaces, quotes and zero bytes inside them arrive
// unchanged and nothing needs escaping.
RedisReplyPtr RedisLink::cmd(const std::vector<std::string> &words) {
    if (!c_)
        return nullptr;
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    for (const auto &w : words) {
        argv.push_back(w.data());
        lens.push_back(w.size());
    }
    return RedisReplyPtr(static_cast<redisReply *>(
        redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

std::string RedisLink::str(const std::vector<std::string> &words) {
    RedisReplyPtr r = cmd(words);
    if (!r)
        return "(no reply)";
    switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
        return std::string(r->str, r->len);
    case REDIS_REPLY_ERROR:
        return "(error) " + std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
        return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
        return "(nil)";
    default:
        return "(array)";
    }
}

long long RedisLink::integer(const std::vector<std::string> &words) {
    RedisReplyPtr r = cmd(words);
    return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -999999;
}

std::vector<std::string> RedisLink::list(const std::vector<std::string> &words) {
    std::vector<std::string> out;
    RedisReplyPtr r = cmd(words);
    // A failed link, an error reply and an empty array all give an empty list; use str() where the
    // difference matters.
    if (!r || r->type != REDIS_REPLY_ARRAY)
        return out;
    for (size_t i = 0; i < r->elements; ++i) {
        redisReply *e = r->element[i];
        if (e->type == REDIS_REPLY_STRING || e->type == REDIS_REPLY_STATUS)
            out.emplace_back(e->str, e->len);
        else if (e->type == REDIS_REPLY_INTEGER)
            out.push_back(std::to_string(e->integer));
        else
            out.push_back("(nil)");
    }
    return out;
}

// ---- RedisServer -----------------------------------------------------------

RedisServer::RedisServer(bool with_password) : password_(with_password ? random_hex(16) : "") {
    const std::string program = redis_server_program();
    if (program.empty()) {
        error_ = "redis-server is not installed (scripts/install-deps)";
        return;
    }
    // A successful start sets pid_, which ends the loop. A child that exits early leaves error_
    // alone, hence the general message below when no attempt recorded a reason.
    for (int attempt = 0; attempt < kStartAttempts && pid_ <= 0; ++attempt)
        start_once(program);
    if (pid_ <= 0 && error_.empty())
        error_ = "redis-server did not come up";
}

bool RedisServer::start_once(const std::string &program) {
    const int port = free_loopback_port();
    if (port <= 0) {
        error_ = "no free loopback port";
        return false;
    }
    // The configuration travels on standard input, so the password never
    // shows in the process list.
    std::ostringstream conf;
    conf << "port " << port
         << "\n"
         // 127.0.0.2 reaches the server as a host that is not this machine's
         // name; the "-" makes it optional.
         << "bind 127.0.0.1 -127.0.0.2\n"
         << "daemonize no\n"
         << "save \"\"\n"
         << "appendonly no\n"
         << "dir \"" << dir_.path() << "\"\n"
         << "logfile \"\"\n"
         << "databases 16\n"
         << "lua-time-limit 100\n";
    if (!password_.empty())
        conf << "requirepass " << password_ << "\n";
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error_ = "socketpair failed";
        return false;
    }
    // Taken before the fork so the child can compare it with getppid(): if the parent died before
    // prctl took effect, no death signal would come, and the child must exit by itself.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        error_ = "fork failed";
        return false;
    }
    if (pid == 0) {
        // The server must not outlive the test process, even when it crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        // The copy made by dup2 does not inherit close-on-exec, so standard input survives the
        // exec while the original descriptor does not.
        dup2(fds[0], STDIN_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // Drops what the test process had open, including the child's copy of the writing end;
        // holding that would keep standard input from reaching its end.
        closefrom(STDERR_FILENO + 1);
        // The "-" argument makes redis-server read its configuration from standard input.
        execl(program.c_str(), program.c_str(), "-", static_cast<char *>(nullptr));
        // Reached only when the exec failed. _exit skips the exit handlers and static destructors
        // copied from the test process.
        _exit(127);
    }
    close(fds[0]);
    // The result is not needed: if the child died before reading, the waitpid below notices.
    write_all(fds[1], conf.str());
    // Closing gives the server the end of file that completes its configuration; without it the
    // server would go on reading and never listen.
    close(fds[1]);

    const auto deadline = Clock::now() + kReadyTimeout;
    while (Clock::now() < deadline) {
        int status = 0;
        // Also reaps the child, so a failed attempt leaves no zombie behind.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return false; // another process took the port: try a new one
        if (answers(port, password_)) {
            pid_ = pid;
            owner_ = getpid();
            port_ = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    error_ = "redis-server did not answer PING";
    return false;
}

void RedisServer::stop() {
    link_.reset();
    // A forked child of the test inherits this object but not the server.
    if (pid_ <= 0 || getpid() != owner_)
        return;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopTimeout;
    while (Clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL works even on a server held by SIGSTOP, which would leave the SIGTERM pending until
    // resumed. The blocking waitpid then reaps it.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

RedisServer::~RedisServer() {
    stop();
}

RedisServer &RedisServer::shared() {
    // Constructed on the first call and stopped when statics are destroyed at exit. A failed start
    // is not retried; later callers see the same error.
    static RedisServer server;
    return server;
}

std::string RedisServer::spec(const char *type, int timeout) const {
    return std::string("type:") + type + ":url:127.0.0.1:" + std::to_string(port_) + ":" +
           std::to_string(timeout);
}

RedisLink &RedisServer::link() {
    // A link that has failed is replaced, which invalidates references handed out earlier; call
    // link() again rather than keep one.
    if (!link_ || !link_->ok())
        link_ = std::make_unique<RedisLink>(port_, password_);
    return *link_;
}

bool RedisServer::reset() {
    if (!ok())
        return false;
    RedisLink &l = link();
    return l.str({"FLUSHALL"}) == "OK" && l.str({"SCRIPT", "FLUSH"}) == "OK" &&
           l.str({"CONFIG", "SET", "save", ""}) == "OK" &&
           l.str({"CONFIG", "SET", "maxmemory", "0"}) == "OK" &&
           l.str({"REPLICAOF", "NO", "ONE"}) == "OK";
}

// ---- RedisStopped ----------------------------------------------------------

namespace {

// The state letter of process |pid| ('T' stopped), or '?' when it cannot be read.
char process_state(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (f == nullptr)
        return '?';
    char line[512] = "";
    const bool got = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    // The program name stands in parentheses and may itself contain spaces or ")", so the search
    // runs from the end: "123 (redis-server) T 1" yields 'T'.
    const char *paren = got ? strrchr(line, ')') : nullptr;
    return paren != nullptr && paren[1] == ' ' ? paren[2] : '?';
}

} // namespace

RedisStopped::RedisStopped(const RedisServer &server) {
    const pid_t pid = server.pid();
    if (pid <= 0 || kill(pid, SIGSTOP) != 0)
        return;
    pid_ = pid;
    // The signal stops it before it runs again; wait (generously) until the system says so.
    const auto until = Clock::now() + kReadyTimeout;
    while (process_state(pid) != 'T' && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void RedisStopped::resume() {
    if (pid_ > 0)
        kill(pid_, SIGCONT);
    // Forgetting the pid makes a second call, such as the destructor's after an explicit resume,
    // do nothing.
    pid_ = -1;
}

// ---- RedisMonitor ----------------------------------------------------------

RedisMonitor::RedisMonitor(RedisServer &server)
    : marker_(server.port(), server.password()), link_(server.port(), server.password()) {
    RedisReplyPtr r = link_.cmd({"MONITOR"});
    EXPECT_TRUE(r && r->type == REDIS_REPLY_STATUS) << "MONITOR refused";
}

std::vector<std::string> RedisMonitor::collect() {
    std::vector<std::string> out;
    // The marker runs after every command the test sent before, so reading
    // up to it yields exactly those.
    const std::string marker = "zv-monitor-" + random_hex(8);
    // Sent over the other link, since this one is in monitor mode. The random marker keeps an
    // earlier collect() or a test's own data from ending the read early.
    marker_.str({"ECHO", marker});
    for (;;) {
        void *raw = nullptr;
        if (redisGetReply(link_.raw(), &raw) != REDIS_OK || !raw) {
            ADD_FAILURE() << "monitor link failed";
            return out;
        }
        RedisReplyPtr r(static_cast<redisReply *>(raw));
        if (r->type != REDIS_REPLY_STATUS)
            continue;
        std::string line(r->str, r->len);
        if (line.find(marker) != std::string::npos)
            return out;
        const size_t words = line.find("] ");
        out.push_back(words == std::string::npos ? line : line.substr(words + 2));
    }
}

bool saw(const std::vector<std::string> &commands, const std::string &text) {
    for (const auto &c : commands)
        if (c.find(text) != std::string::npos)
            return true;
    return false;
}

// ---- RedisTest -------------------------------------------------------------

void RedisTest::SetUp() {
    RedisServer &s = server();
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.reset()) << "the test server does not answer";
}

// Closes whatever is still listed, so a test that closed a context itself must have called
// forget(), or it would be closed twice.
void RedisTest::TearDown() {
    for (zv_db_ctx_t *ctx : opened_)
        zv_db_close(ctx);
    opened_.clear();
}

zv_db_ctx_t *RedisTest::open(int flags, const char *type) {
    // The scale-out store has no server here: its contexts are redis links,
    // authenticated and then relabelled, so its code paths run against redis.
    zv_db_ctx_t *ctx = nullptr;
    const std::string &password = server().password();
    int rc = zv_db_open(server().spec().c_str(), password.empty() ? nullptr : password.c_str(),
                        "zv_db_test", flags, &ctx);
    EXPECT_EQ(0, rc) << "zv_db_open failed";
    if (rc != 0) {
        // A failed open may still have handed back a context; it is not yet listed for TearDown,
        // so it is released here.
        if (ctx)
            zv_db_close(ctx);
        return nullptr;
    }
    if (strcmp(type, "plexstore") == 0)
        ctx->type = ZV_DB_TYPE_PLEXSTORE;
    opened_.push_back(ctx);
    return ctx;
}

void RedisTest::forget(zv_db_ctx_t *ctx) {
    for (auto it = opened_.begin(); it != opened_.end(); ++it)
        if (*it == ctx) {
            // erase invalidates the iterator, so the loop must end here. A context that is not
            // listed is ignored.
            opened_.erase(it);
            return;
        }
}

} // namespace zvtest

// The SSH control channel against a private OpenSSH server (tests/support/
// sshd_fixture.h) running the test peer program zv_ssh_peer.
#include "zv_ssh.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"
#include "zv_feed.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous bound for one feed operation: CI machines may be slow and loaded.
constexpr int32_t kIoTimeoutMs = 60000;

// Sets or removes an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // The old value is copied before the variable is changed, because setenv and unsetenv may
    // invalidate the pointer getenv returned. A null value removes the variable, which is not the
    // same as setting it to an empty string.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Puts back exactly the state met at construction, so objects for the same variable must end
    // in the reverse order of their creation, as nested scopes do.
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    // Tells a variable that was unset from one that was set but empty; old_ is empty in both
    // cases.
    bool had_ = false;
};

// A prompt callback that records the prompts it sees and gives the
// prepared answers in order; once they run out it answers |repeat| when
// set, else declines.
struct Prompter {
    std::vector<std::string> prompts;
    std::vector<std::string> answers;
    std::string repeat;
    size_t next = 0;

    // Returns 0 when it has written an answer and 1 to decline. A prepared answer may be empty and
    // still counts as given, while an empty repeat means there is none. The prompt is recorded
    // before the choice is made, so declined prompts show up in prompts as well.
    static int cb(const char *prompt, int len, char *answer, size_t size, void *udata) {
        auto *p = static_cast<Prompter *>(udata);
        p->prompts.emplace_back(prompt, static_cast<size_t>(len));
        std::string text;
        if (p->next < p->answers.size())
            text = p->answers[p->next++];
        else if (!p->repeat.empty())
            text = p->repeat;
        else
            return 1;
        // Cuts a text that does not fit into size and always ends it with a null byte, for any
        // size above zero.
        snprintf(answer, size, "%s", text.c_str());
        return 0;
    }
};

// Must stay the same formula as source() in zv_ssh_peer.cpp, since the received bytes are compared
// with this string. The sequence starts 7, 38, 69; byte 8 is the first to wrap, with 8 * 31 + 7 =
// 255 giving 4.
std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 31 + 7) % 251);
    return out;
}

// Builds the very line that sink() in the peer program prints for the same data, so start value,
// multiplier, the 16-digit zero padding and the newline have to agree on both sides. Bytes are
// taken as unsigned, because a sign-extended char would change the upper bits of the hash. Empty
// data gives a count of 0 and the unchanged start value.
std::string fnv_line(const std::string &data) {
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : data) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char line[64];
    snprintf(line, sizeof(line), "%zu %016llx\n", data.size(),
             static_cast<unsigned long long>(hash));
    return line;
}

// Reads until the end of the data; |*rc| gets the last feed result.
std::string read_to_end(zv_feed_t *feed, int *rc) {
    std::string out;
    char buf[65536];
    for (;;) {
        size_t n = 0;
        *rc = zv_feed_read_timeout(feed, buf, sizeof(buf), &n, kIoTimeoutMs);
        // Data is kept even when the call reports an error, so a failing test can still show what
        // arrived. The end of the data is a result of 0 together with a count of 0.
        out.append(buf, n);
        if (*rc != 0 || n == 0)
            return out;
    }
}

// ---- Without a server ----------------------------------------------------------

TEST(ZvSshFeed, UnconnectedFeedRefusesTransfersAndDisconnectsSafely) {
    EXPECT_EQ(zv_ssh_connect(nullptr, nullptr, nullptr, "u", nullptr, nullptr, nullptr, nullptr,
                             "cmd", 0, 0),
              ENOMEM);
    EXPECT_EQ(zv_ssh_disconnect(nullptr, 0, "x"), EINVAL);

    zv_ssh_feed_t *feed = zv_ssh_create_feed();
    ASSERT_NE(feed, nullptr);
    EXPECT_EQ(feed->feed.rfd, -1) << "a fresh feed must not name standard input";
    EXPECT_EQ(feed->feed.wfd, -1);
    char buf[4];
    struct iovec iov = {buf, sizeof(buf)};
    // A value no call here would produce, so the zero checked below must have been written by the
    // read hook, even though it failed.
    size_t n = 99;
    EXPECT_EQ(vrel_detail::_ssh2_readv(&feed->feed, &iov, 1, &n), ENOTCONN);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(vrel_detail::_ssh2_writev(&feed->feed, &iov, 1, &n), ENOTCONN);
    EXPECT_EQ(vrel_detail::_ssh2_readv(nullptr, &iov, 1, &n), EINVAL);
    EXPECT_EQ(zv_ssh_read_stderr(feed, buf, sizeof(buf)), LIBSSH2_ERROR_BAD_USE);
    // Disconnecting a feed that never connected hands the code back, keeps
    // the text, and may be repeated.
    EXPECT_EQ(zv_ssh_disconnect(feed, 42, "gone"), 42);
    EXPECT_STREQ(feed->feed.errstr, "gone");
    EXPECT_EQ(zv_ssh_disconnect(feed, 7, nullptr), 7);
    EXPECT_STREQ(feed->feed.errstr, "gone");
    free(feed);

    // The flat session API's way: start the library along with the feed.
    feed = zv_ssh_init_feed(1, 1);
    ASSERT_NE(feed, nullptr);
    // Starting the library along with the feed opens no session yet; zv_ssh_fini below balances
    // the start that zv_ssh_init_feed made.
    EXPECT_EQ(feed->session, nullptr);
    EXPECT_EQ(feed->feed.rfd, -1);
    free(feed);
    zv_ssh_fini();
}

// A loopback listener that answers every connection with |greeting| and
// then holds it open until the end of the test (or closes it when
// |close_after| is set).
class FakeListener {
public:
    // Binds to port 0 so that the kernel picks a free port, then reads the choice back with
    // getsockname. The socket is listening before the thread starts, so connect_socket() succeeds
    // even if accept has not been reached: the connection waits in the backlog.
    FakeListener(std::string greeting, bool close_after)
        : greeting_(std::move(greeting)), close_after_(close_after) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
        // The thread takes a single connection and then ends, so each test case needs its own
        // listener.
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            if (!greeting_.empty()) {
                EXPECT_EQ(send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(greeting_.size()));
            }
            if (close_after_) {
                close(c);
                return;
            }
            // Written by the thread and read by the destructor without a lock; the join between
            // the two makes that sound.
            accepted_ = c;
        });
    }
    // The order matters: shutdown wakes an accept that is still waiting, without which the join
    // could block for good, and the descriptors are closed after the thread can no longer use
    // them.
    ~FakeListener() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        if (accepted_ >= 0)
            close(accepted_);
        close(fd_);
    }
    int connect_socket() const {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        return s;
    }

private:
    std::string greeting_;
    bool close_after_;
    int fd_ = -1, port_ = 0, accepted_ = -1;
    std::thread thread_;
};

// Both ways to fail, a peer speaking another protocol and a peer saying nothing, must end in the
// same code and text with no session left behind. The feed itself survives a failed connect, which
// is why its error text can be read before it is freed.
TEST(ZvSshFeed, StartUpFailuresEndTheConnectWithTheirText) {
    ASSERT_EQ(zv_ssh_init(), 0);
    struct Case {
        const char *name;
        const char *greeting;
        bool close_after;
    } cases[] = {
        {"not an SSH server", "HTTP/1.1 400 Bad Request\r\n\r\n", true},
        // A server that never speaks: the time-out ends the wait.
        {"silent server", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeListener listener(c.greeting, c.close_after);
        int fd = listener.connect_socket();
        zv_ssh_feed_t *feed = zv_ssh_create_feed();
        ASSERT_NE(feed, nullptr);
        // Bounds the case of the silent server, which would otherwise keep the start-up waiting
        // for a greeting.
        zv_ssh_set_timeout(feed, 1000);
        EXPECT_EQ(zv_ssh_connect(feed, &fd, nullptr, "nobody", "pw", nullptr, nullptr, nullptr,
                                 "true", 0, 0),
                  ECONNREFUSED);
        EXPECT_STREQ(feed->feed.errstr, "SSH connection startup failed");
        EXPECT_EQ(feed->session, nullptr);
        free(feed);
        close(fd);
    }
    zv_ssh_fini();
}

// The keyboard-interactive answerer on its own: which questions get the
// stored password, which go to the callback, and what it is asked.
TEST(ZvSshFeed, KeyboardInteractiveAnswersPasswordQuestionsOnly) {
    struct Q {
        const char *text;
        bool echo;
    };
    // Expected rules: a hidden question that asks for a password gets the stored one, and anything
    // else goes to the callback or, without a callback, is answered with an empty text. The
    // callback sees the name and instruction ahead of a first question, as in
    // "Name\nInstruction\nVerification code: ", but plain "OTP: " for the second of two and plain
    // "Password: " for a password question, whatever its spelling.
    struct Case {
        const char *name;
        std::vector<Q> questions;
        const char *password; // stored login password, or none
        bool callback;
        std::vector<std::string> responses;
        std::vector<std::string> asked; // prompts the callback saw
    } cases[] = {
        {"password question, password stored",
         {{"Password: ", false}},
         "secret",
         true,
         {"secret"},
         {}},
        {"user's password question",
         {{"zvsshtest@host's password: ", false}},
         "secret",
         false,
         {"secret"},
         {}},
        {"code question goes to the callback",
         {{"Verification code: ", false}},
         "secret",
         true,
         {"typed"},
         {"Name\nInstruction\nVerification code: "}},
        {"code question without callback stays empty",
         {{"Verification code: ", false}},
         "secret",
         false,
         {""},
         {}},
        {"visible question is no password question",
         {{"Password hint: ", true}},
         "secret",
         true,
         {"typed"},
         {"Name\nInstruction\nPassword hint: "}},
        {"password question without password asks the callback",
         {{"PASSWORD: ", false}},
         nullptr,
         true,
         {"typed"},
         {"Password: "}},
        {"two questions",
         {{"Password: ", false}, {"OTP: ", false}},
         "secret",
         true,
         {"secret", "typed"},
         {"OTP: "}},
        {"two questions without callback",
         {{"Code A: ", false}, {"Code B: ", false}},
         nullptr,
         false,
         {"", ""},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zv_ssh_feed_t *feed = zv_ssh_create_feed();
        ASSERT_NE(feed, nullptr);
        Prompter prompter;
        // One recognisable answer for whatever reaches the callback, so it cannot be mistaken for
        // the stored password.
        prompter.repeat = "typed";
        // The answerer takes its credentials from the feed; as no connect runs here, the test sets
        // these fields itself.
        feed->password = c.password;
        feed->prompt_cb = c.callback ? Prompter::cb : nullptr;
        feed->prompt_udata = &prompter;
        std::vector<std::string> texts;
        std::vector<LIBSSH2_USERAUTH_KBDINT_PROMPT> prompts;
        for (const auto &q : c.questions)
            texts.emplace_back(q.text);
        // The prompts point into the strings in texts, so the pointers are taken in a second loop,
        // after the last string was added. Growing the vector moves its elements, and a short
        // string keeps its characters inside the object, so earlier pointers would dangle.
        for (size_t i = 0; i < c.questions.size(); ++i)
            prompts.push_back({texts[i].data(), static_cast<unsigned>(texts[i].size()),
                               static_cast<unsigned char>(c.questions[i].echo ? 1 : 0)});
        std::vector<LIBSSH2_USERAUTH_KBDINT_RESPONSE> responses(prompts.size());
        // libssh2 hands its callbacks the address of the session's user pointer, not the pointer
        // itself, hence the address of a variable holding the feed.
        void *abstract = feed;
        vrel_detail::_ssh_keyboard_interactive_query("Name", 4, "Instruction", 11,
                                                     static_cast<int>(prompts.size()),
                                                     prompts.data(), responses.data(), &abstract);
        ASSERT_EQ(responses.size(), c.responses.size());
        for (size_t i = 0; i < responses.size(); ++i) {
            // An empty answer still comes as an allocated text of length 0, never as null. The
            // texts are on the heap and belong to the caller, which in a real login is libssh2;
            // here the test frees them.
            ASSERT_NE(responses[i].text, nullptr) << i;
            EXPECT_EQ(std::string(responses[i].text, responses[i].length), c.responses[i]) << i;
            free(responses[i].text);
        }
        EXPECT_EQ(prompter.prompts, c.asked);
        free(feed);
    }
}

// A server that keeps asking: past the bound the answerer stops answering
// and shuts the connection down, which ends the login attempt.
TEST(ZvSshFeed, KeyboardInteractiveRoundsAreBounded) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    zv_ssh_feed_t *feed = zv_ssh_create_feed();
    ASSERT_NE(feed, nullptr);
    // One end of a socket pair serves as the feed's connection, so that its shutdown can be seen
    // from the other end without any SSH server.
    feed->feed.rfd = feed->feed.wfd = sv[0];
    feed->password = "secret";
    char text[] = "Password: ";
    LIBSSH2_USERAUTH_KBDINT_PROMPT prompt = {text, 10, 0};
    void *abstract = feed;
    // Runs one round more than the bound: rounds 1 to ZV_SSH_KBDINT_ROUNDS get the password, the
    // last one gets nothing. The count lives across the calls, so all of them must use the same
    // feed.
    for (int round = 1; round <= ZV_SSH_KBDINT_ROUNDS + 1; ++round) {
        LIBSSH2_USERAUTH_KBDINT_RESPONSE response = {nullptr, 0};
        vrel_detail::_ssh_keyboard_interactive_query("", 0, "", 0, 1, &prompt, &response,
                                                     &abstract);
        if (round <= ZV_SSH_KBDINT_ROUNDS) {
            ASSERT_NE(response.text, nullptr);
            EXPECT_STREQ(response.text, "secret");
        } else {
            EXPECT_EQ(response.text, nullptr);
        }
        free(response.text);
    }
    char byte;
    // recv gives 0 when the other end was shut down. On a connection still open it would give -1
    // at once, since MSG_DONTWAIT keeps it from blocking.
    EXPECT_EQ(recv(sv[1], &byte, 1, MSG_DONTWAIT), 0) << "the connection was not shut down";
    free(feed);
    close(sv[0]);
    close(sv[1]);
}

// The console callback reads from the controlling terminal without echo.
TEST(ZvSshFeed, ConsolePromptReadsTheTerminal) {
    int master = -1;
    // forkpty makes the new pseudo-terminal the controlling terminal of the child, which is where
    // the console callback reads. The parent plays the user through the master side.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char answer[8];
        int rc = zv_ssh_getpass_console("Key passphrase: ", 16, answer, sizeof(answer), nullptr);
        printf("rc=%d answer=[%s]\n", rc, answer);
        // _exit does not flush stdio buffers, so without this the result line could be lost. _exit
        // itself keeps the child from running the test program's exit handlers.
        fflush(stdout);
        _exit(0);
    }
    std::string seen;
    // Collects terminal output in seen until the needle shows up, across as many reads as it
    // takes, and keeps all of it for the later checks. It gives up after 60 seconds or when the
    // read fails, as it does on Linux once the child has closed the terminal.
    auto read_until = [&](const std::string &needle) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (seen.find(needle) == std::string::npos && Clock::now() < deadline) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 200) == 1) {
                char buf[256];
                ssize_t n = read(master, buf, sizeof(buf));
                if (n <= 0)
                    break;
                seen.append(buf, static_cast<size_t>(n));
            }
        }
        return seen.find(needle) != std::string::npos;
    };
    // The answer is typed after the prompt has appeared. Sent earlier, it could be echoed by the
    // terminal before the callback has turned echo off, and the check for an echoed answer below
    // would fail.
    ASSERT_TRUE(read_until("Key passphrase: ")) << seen;
    // Longer than the answer buffer: the copy is cut and says so.
    ASSERT_EQ(write(master, "secret-words\n", 13), 13);
    EXPECT_TRUE(read_until("answer=")) << seen;
    read_until("]");
    // The answer buffer holds 8 bytes, so 7 characters of "secret-words" and the null byte fit:
    // "secret-" comes back together with EBUFFER.
    EXPECT_NE(seen.find("rc=" + std::to_string(EBUFFER) + " answer=[secret-]"), std::string::npos)
        << seen;
    EXPECT_EQ(seen.find("secret-words"), std::string::npos) << "the answer was echoed";
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
}

// ---- Against the private sshd -----------------------------------------------------

class SshChannel : public ::testing::Test {
protected:
    // Called from SetUp and not from a constructor, so the override of a derived fixture takes
    // effect.
    virtual zvtest::SshdOptions options() { return {}; }

    // The environment is prepared before the library starts: HOME points to an empty directory, so
    // the known_hosts file of the person running the tests plays no part, and SSH_AUTH_SOCK is
    // removed, so that person's agent offers no keys.
    void SetUp() override {
        ZV_REQUIRE_SSHD();
        home_ = std::make_unique<zvtest::TempDir>();
        home_env_ = std::make_unique<ScopedEnv>("HOME", home_->path().c_str());
        agent_env_ = std::make_unique<ScopedEnv>("SSH_AUTH_SOCK", nullptr);
        ASSERT_EQ(zv_ssh_init(), 0);
        // An ASSERT that fails above leaves SetUp early, yet TearDown still runs; the flag keeps
        // zv_ssh_fini from being called without a successful zv_ssh_init.
        inited_ = true;
        server_ = std::make_unique<zvtest::SshdServer>(options());
        ASSERT_TRUE(server_->ok()) << server_->error();
        server_->install_program("zvpeer", ZV_TEST_PEER_PATH);
    }

    // Feeds go first, while the server and the library are still up, then the server, then the
    // library. Disconnecting is also done for feeds whose connect failed or that a test has
    // already disconnected, which zv_ssh_disconnect accepts. It does not free the feed, so that
    // follows here, and each socket is closed after the feed that uses it.
    void TearDown() override {
        for (auto &c : conns_) {
            if (c.feed != nullptr) {
                zv_ssh_disconnect(c.feed, 0, nullptr);
                free(c.feed);
            }
            if (c.fd >= 0)
                close(c.fd);
        }
        conns_.clear();
        server_.reset();
        if (inited_)
            zv_ssh_fini();
    }

    zvtest::SshdServer &sshd() { return *server_; }

    // What a test varies about a connect. With a key set, password is the pass phrase of the key
    // file and not a login password. An empty key is passed on as null and an empty host_name is
    // not set at all. A fingerprint buffer is both input and output: filled it is the expected
    // value, empty it receives the server's.
    struct Login {
        const char *password = nullptr;
        std::string key;
        zv_ssh_prompt_cb_t cb = nullptr;
        void *udata = nullptr;
        char *fingerprint = nullptr;
        int test_login = 0;
        std::string host_name;
        int keepalive = 5;
    };

    // Connects a new feed running |command|; feed() is the newest.
    int open(const std::string &command, const Login &l) {
        Conn c;
        c.fd = sshd().connect_socket();
        EXPECT_GE(c.fd, 0);
        c.feed = zv_ssh_create_feed();
        EXPECT_NE(c.feed, nullptr);
        if (!l.host_name.empty())
            zv_ssh_set_host_name(c.feed, l.host_name.c_str());
        int rc = zv_ssh_connect(c.feed, &c.fd, l.fingerprint, sshd().user().c_str(), l.password,
                                l.key.empty() ? nullptr : l.key.c_str(), l.cb, l.udata,
                                command.c_str(), l.keepalive, l.test_login);
        // Recorded whatever the result, so tests can look at the error text and host key of a
        // failed connect through feed(), and TearDown releases it.
        conns_.push_back(c);
        // Keeps the server's log of a failed connect for the message of the assertion that follows
        // in the test. A failure already reported leaves the earlier log in place.
        if (rc != 0 && !HasFailure())
            last_log_ = sshd().log();
        return rc;
    }
    int open_with_key(const std::string &command) {
        Login l;
        l.key = sshd().key_path();
        return open(command, l);
    }

    // These three need at least one earlier open(). A later open() makes them name the new
    // connection, while the earlier ones stay open until TearDown.
    zv_ssh_feed_t *feed() { return conns_.back().feed; }
    zv_feed_t *io() { return &conns_.back().feed->feed; }
    int fd() { return conns_.back().fd; }

    void write_known_hosts(const std::string &content) {
        home_->write(".ssh/known_hosts", content);
    }

    // One message there and back through a running echo peer.
    void expect_echo(const std::string &message) {
        // The whole message is written before anything is read back, and a single read call must
        // then deliver all of it; a short read fails the comparison. The ASSERTs end this helper
        // alone, so the calling test goes on after a failure.
        size_t n = 0;
        ASSERT_EQ(zv_feed_write_timeout(io(), message.data(), message.size(), &n, kIoTimeoutMs), 0);
        ASSERT_EQ(n, message.size());
        std::string back(message.size(), '\0');
        ASSERT_EQ(zv_feed_read_timeout(io(), back.data(), back.size(), &n, kIoTimeoutMs), 0)
            << io()->errstr;
        back.resize(n);
        EXPECT_EQ(back, message);
    }

    // "type blob" of a fresh key pair that is not the server's host key.
    std::string other_public_key(const std::string &type = "ed25519") {
        // The key is created without being authorized for login. Its .pub file holds type, blob
        // and comment; the comment is dropped because a known_hosts entry is built from the first
        // two.
        const std::string path = sshd().add_key("other_" + type, "", false, type);
        std::ifstream in(path + ".pub");
        std::string t, blob;
        in >> t >> blob;
        return t + " " + blob;
    }

    std::unique_ptr<zvtest::TempDir> home_;
    std::string last_log_;

private:
    struct Conn {
        zv_ssh_feed_t *feed = nullptr;
        int fd = -1;
    };
    // Members are destroyed in reverse order, so both variables are restored before home_, the
    // directory HOME points to, goes away.
    std::unique_ptr<ScopedEnv> home_env_, agent_env_;
    std::unique_ptr<zvtest::SshdServer> server_;
    std::vector<Conn> conns_;
    bool inited_ = false;
};

TEST_F(SshChannel, KeyLoginRunsTheRemoteProgram) {
    ASSERT_EQ(open_with_key("zvpeer echo"), 0) << feed()->feed.errstr << last_log_;
    EXPECT_NE(feed()->channel, nullptr);
    // The password and callback come from the caller and are needed for the login alone; clearing
    // them means the caller's strings need not outlive the connect.
    EXPECT_EQ(feed()->password, nullptr) << "authentication fields outlived the login";
    EXPECT_EQ(feed()->prompt_cb, nullptr);
    expect_echo("hello over ssh\n");
    // One empty write ends the remote input; the peer then ends cleanly.
    size_t n = 0;
    ASSERT_EQ(zv_feed_write(io(), "", 0, &n), 0);
    char buf[16];
    EXPECT_EQ(zv_feed_read_timeout(io(), buf, sizeof(buf), &n, kIoTimeoutMs), 0);
    EXPECT_EQ(n, 0u);
}

TEST_F(SshChannel, TestLoginLeavesNothingOpen) {
    zvtest::LogCapture logs;
    Login l;
    l.key = sshd().key_path();
    l.test_login = 1;
    ASSERT_EQ(open("zvpeer echo", l), 0) << feed()->feed.errstr;
    // Success with neither session nor channel: a test login ends the connection by itself, and
    // the command is not there to talk to.
    EXPECT_EQ(feed()->session, nullptr);
    EXPECT_EQ(feed()->channel, nullptr);
    EXPECT_TRUE(logs.contains("[zvssh] test login succeeded, exiting."));
}

TEST_F(SshChannel, ExpectedFingerprintIsCheckedExactly) {
    const std::string fp = sshd().fingerprint();
    // Also guards the index 39 used below. Changing just the last digit shows that the comparison
    // covers the full length.
    ASSERT_EQ(fp.size(), 40u);
    std::string upper = fp;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string other = fp;
    other[39] = other[39] == '0' ? '1' : '0';
    // A changed key in known_hosts does not matter once the caller names
    // the fingerprint itself.
    write_known_hosts("[127.0.0.1]:" + std::to_string(sshd().port()) + " " + other_public_key() +
                      "\n");
    struct Case {
        const char *name;
        std::string expected;
        int rc;
    } cases[] = {
        {"same digits", fp, 0},
        {"upper case", upper, ECONNINSECURE},
        {"other digits", other, ECONNINSECURE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A writable copy with room for the null byte, since the connect may also fill this
        // buffer.
        char buf[ZV_SSH_FINGERPRINT_LEN + 1];
        snprintf(buf, sizeof(buf), "%s", c.expected.c_str());
        Login l;
        l.key = sshd().key_path();
        l.fingerprint = buf;
        ASSERT_EQ(open("zvpeer echo", l), c.rc) << feed()->feed.errstr;
        if (c.rc == 0) {
            expect_echo("x");
        } else {
            EXPECT_STREQ(feed()->feed.errstr,
                         "SSH host-key authentication failed - fingerprint mismatch");
            EXPECT_EQ(feed()->session, nullptr);
        }
    }
}

TEST_F(SshChannel, EmptyFingerprintBufferLearnsTheHostKey) {
    // With no entry for the server the host key is new but accepted, and its fingerprint is stored
    // both in the caller's buffer and in the feed.
    write_known_hosts("");
    char buf[ZV_SSH_FINGERPRINT_LEN + 1] = "";
    Login l;
    l.key = sshd().key_path();
    l.fingerprint = buf;
    ASSERT_EQ(open("zvpeer echo", l), 0) << feed()->feed.errstr;
    EXPECT_EQ(std::string(buf), sshd().fingerprint());
    EXPECT_EQ(std::string(feed()->host_fingerprint), sshd().fingerprint());
}

// The feed keeps the host key it met whatever the connect's outcome: a key refused for not
// matching, a login refused after the key was taken.
TEST_F(SshChannel, TheFeedKeepsTheHostKeyItMet) {
    char other[ZV_SSH_FINGERPRINT_LEN + 1];
    snprintf(other, sizeof(other), "%s", sshd().fingerprint().c_str());
    other[0] = other[0] == '0' ? '1' : '0';
    Login mismatch;
    mismatch.key = sshd().key_path();
    mismatch.fingerprint = other;
    ASSERT_EQ(open("zvpeer echo", mismatch), ECONNINSECURE);
    EXPECT_EQ(std::string(feed()->host_fingerprint), sshd().fingerprint());
    // This login names no fingerprint and HOME has no known_hosts file, so the key is accepted and
    // the refusal comes from the password.
    Login refused;
    refused.password = "not-the-password";
    ASSERT_EQ(open("zvpeer echo", refused), EPERM);
    EXPECT_EQ(std::string(feed()->host_fingerprint), sshd().fingerprint());
}

TEST_F(SshChannel, KnownHostsDecideWithoutAFingerprint) {
    const std::string port = std::to_string(sshd().port());
    const std::string self = sshd().known_hosts_line();
    // The line reads "host type blob"; cutting it after the first space leaves the key, which can
    // then be listed under other names.
    const std::string self_key = self.substr(self.find(' ') + 1);
    const std::string other_key = other_public_key();
    const std::string ecdsa_key = other_public_key("ecdsa");
    const std::string addr = "[127.0.0.1]:" + port + " ";
    const std::string name = "[localhost.test]:" + port + " ";
    // The rules behind the rows: an entry refuses the connection if it lists a different key of
    // the same type under the matching name and port. An entry of another type or for another port
    // decides nothing, so the key counts as unknown and is accepted with a warning. A host name,
    // compared without regard to case, goes before the address; if the name is not listed, the
    // address entry still decides.
    struct Case {
        const char *name;
        bool file;
        std::string content;
        bool hash; // names hashed with ssh-keygen -H
        const char *host_name;
        int rc;
        bool warned;
    } cases[] = {
        {"no known_hosts file", false, "", false, "", 0, true},
        {"listed with this key", true, addr + self_key + "\n", false, "", 0, false},
        {"listed with another key", true, addr + other_key + "\n", false, "", ECONNINSECURE, false},
        {"hashed name with another key", true, addr + other_key + "\n", true, "", ECONNINSECURE,
         false},
        {"unreadable lines before the entry", true,
         "# comment\n@cert-authority *.example " + self_key + "\nnot a host line\n" + addr +
             other_key + "\n",
         false, "", ECONNINSECURE, false},
        {"only the standard port is listed", true, "127.0.0.1 " + other_key + "\n", false, "", 0,
         true},
        {"listed with a key of another type", true, addr + ecdsa_key + "\n", false, "", 0, true},
        {"host name with another key", true, name + other_key + "\n" + addr + self_key + "\n",
         false, "LocalHost.Test", ECONNINSECURE, false},
        {"host name listed, address changed", true,
         name + self_key + "\n" + addr + other_key + "\n", false, "localhost.test", 0, false},
        {"host name not listed, address changed", true, addr + other_key + "\n", false,
         "localhost.test", ECONNINSECURE, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = home_->join(".ssh/known_hosts");
        // Each case starts from nothing. ssh-keygen -H keeps the unhashed original as
        // known_hosts.old, so that is removed too.
        unlink(path.c_str());
        unlink((path + ".old").c_str());
        if (c.file) {
            write_known_hosts(c.content);
            if (c.hash) {
                ASSERT_EQ(zvtest::run_program({"ssh-keygen", "-q", "-H", "-f", path}), 0);
            }
        }
        // A new capture for each case, so a warning from an earlier row is not counted for this
        // one.
        zvtest::LogCapture logs(false);
        Login l;
        l.key = sshd().key_path();
        l.host_name = c.host_name;
        ASSERT_EQ(open("zvpeer echo", l), c.rc) << feed()->feed.errstr;
        if (c.rc != 0) {
            EXPECT_STREQ(feed()->feed.errstr,
                         "SSH host-key authentication failed - known_hosts mismatch");
            EXPECT_EQ(feed()->session, nullptr);
        } else {
            expect_echo("ok");
        }
        const bool warned = logs.contains("is not a known host");
        EXPECT_EQ(warned, c.warned);
        // Where an application sees warnings: at the error level.
        EXPECT_EQ(logs.contains("ERR [zvssh] Warning: "), c.warned);
        // The fingerprint in the warning is what lets a user compare the key with a value obtained
        // elsewhere.
        if (warned) {
            EXPECT_TRUE(logs.contains(sshd().fingerprint())) << "the warning names no fingerprint";
        }
    }
}

TEST_F(SshChannel, PasswordLoginWithoutAgent) {
    Login l;
    l.password = sshd().password().c_str();
    ASSERT_EQ(open("zvpeer echo", l), 0) << feed()->feed.errstr << last_log_;
    expect_echo("by password");

    // The error names neither user nor password, and the session is already gone when the connect
    // returns.
    Login wrong;
    wrong.password = "not-the-password";
    EXPECT_EQ(open("zvpeer echo", wrong), EPERM);
    EXPECT_STREQ(feed()->feed.errstr, "SSH authentication failed");
    EXPECT_EQ(feed()->session, nullptr);
}

// A key file that never reached the server is named with what kept it back; a key the server
// refused gets the server's answer, which does not say whether the user or the key was wrong.
TEST_F(SshChannel, AKeyFileThatCannotServeIsNamed) {
    const std::string missing = home_->join("no-such-key");
    home_->write("not-a-key", "this is no private key\n");
    const std::string garbage = home_->join("not-a-key");
    const std::string locked = sshd().add_key("locked", "key pass phrase");
    const std::string stranger = sshd().add_key("stranger", "", /*authorize=*/false);
    // The first three rows fail before a key can be offered, so the text names the file. A wrong
    // pass phrase and a file that is no key share one text, while a missing file also keeps its
    // own code, ENOENT, where the others give EPERM.
    struct Case {
        const char *name;
        std::string key;
        const char *pass_phrase;
        int rc;
        std::string text;
    } cases[] = {
        {"missing", missing, nullptr, ENOENT,
         "SSH key file " + missing + " cannot be read: No such file or directory"},
        {"not a key", garbage, nullptr, EPERM,
         "SSH key file " + garbage + " cannot be used: wrong pass phrase, or not a private key"},
        {"wrong pass phrase", locked, "not the pass phrase", EPERM,
         "SSH key file " + locked + " cannot be used: wrong pass phrase, or not a private key"},
        {"not authorized", stranger, nullptr, EPERM, "SSH authentication failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::LogCapture logs(false);
        Login l;
        l.key = c.key;
        l.password = c.pass_phrase;
        EXPECT_EQ(open("zvpeer echo", l), c.rc);
        EXPECT_EQ(std::string(feed()->feed.errstr), c.text);
        EXPECT_EQ(feed()->session, nullptr);
        // Causes found on the client's side must also be logged as errors. The refusal by the
        // server, the last row, is left out of this check.
        if (c.rc != EPERM || c.text != "SSH authentication failed") {
            EXPECT_TRUE(logs.contains("ERR [zvssh] " + c.text));
        }
    }
}

TEST_F(SshChannel, EncryptedKeyFileWithItsPassPhrase) {
    Login l;
    l.key = sshd().add_key("locked", "key pass phrase");
    l.password = "key pass phrase";
    ASSERT_EQ(open("zvpeer echo", l), 0) << feed()->feed.errstr << last_log_;
    expect_echo("by locked key");
}

// The key's pass phrase is the account's password here: a client that
// also offered it as the login password would get in.
TEST_F(SshChannel, PassPhraseIsNeverSentAsLoginPassword) {
    Login l;
    l.key = sshd().add_key("stranger", sshd().password(), /*authorize=*/false);
    l.password = sshd().password().c_str();
    EXPECT_EQ(open("zvpeer echo", l), EPERM);
    EXPECT_STREQ(feed()->feed.errstr, "SSH authentication failed");
    // sshd logs a password attempt as accepted or as failed, so both must be absent to show that
    // none was made.
    EXPECT_EQ(sshd().log().find("Accepted password"), std::string::npos);
    EXPECT_EQ(sshd().log().find("Failed password"), std::string::npos)
        << "a password was tried: " << sshd().log();
}

TEST_F(SshChannel, CallbackIsAskedForTheKeyPassPhraseOnce) {
    const std::string key = sshd().add_key("locked", "key pass phrase");
    {
        Prompter p;
        // One answer and no repeat: a second question would be declined, and it would also show as
        // an extra entry in prompts.
        p.answers = {"key pass phrase"};
        Login l;
        l.key = key;
        l.cb = Prompter::cb;
        l.udata = &p;
        ASSERT_EQ(open("zvpeer echo", l), 0) << feed()->feed.errstr << last_log_;
        EXPECT_EQ(p.prompts, std::vector<std::string>{"Key passphrase: "});
        expect_echo("asked");
    }
    {
        // An empty answer skips the second key attempt; the callback is then
        // asked for a login password, which it declines.
        Prompter p;
        p.answers = {""};
        Login l;
        l.key = key;
        l.cb = Prompter::cb;
        l.udata = &p;
        EXPECT_EQ(open("zvpeer echo", l), EPERM);
        // The answers ran out after the empty one, so the second prompt is recorded and then
        // declined, which ends the login with EPERM.
        EXPECT_EQ(p.prompts, (std::vector<std::string>{"Key passphrase: ", "Password: "}));
    }
}

TEST_F(SshChannel, AgentKeysAreTriedInTurn) {
    zvtest::SshAgent agent;
    ASSERT_TRUE(agent.ok()) << agent.error();
    // The agent's first key is not authorized; the second is.
    ASSERT_TRUE(agent.add(sshd().add_key("stranger", "", /*authorize=*/false)));
    ASSERT_TRUE(agent.add(sshd().key_path()));
    // Overrides the removal done in SetUp for this test. Being declared after agent, it is undone
    // before the agent object is destroyed.
    ScopedEnv sock("SSH_AUTH_SOCK", agent.socket_path().c_str());
    zvtest::LogCapture logs(false);
    // A default Login has no key, password or callback, so the agent is the one source of
    // credentials.
    ASSERT_EQ(open("zvpeer echo", Login()), 0) << feed()->feed.errstr << last_log_;
    EXPECT_TRUE(logs.contains("not authorized with SSH-agent key \"stranger\""));
    EXPECT_TRUE(logs.contains("authenticated with SSH-agent key user_key"));
    expect_echo("by agent");
}

TEST_F(SshChannel, RemoteErrorOutputBecomesTheReadError) {
    // Text on standard error is preferred to the exit status: the first row exits with 3, yet the
    // message is the text. In the third row the peer writes nothing but a newline, which counts as
    // no text, so the status is reported instead.
    struct Case {
        const char *command;
        const char *text;
    } cases[] = {
        {"zvpeer fail 'disk full on /data' 3", "disk full on /data"},
        {"zv-no-such-program", "Server process failed to start: permissions?"},
        {"zvpeer fail '' 4", "Server process exited with status 4"},
        // exec: the shell would otherwise report the signal as status 137.
        {"exec zvpeer kill", "Server process killed by signal KILL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(open_with_key(c.command), 0) << feed()->feed.errstr;
        char buf[64];
        size_t n = 99;
        EXPECT_EQ(zv_feed_read_timeout(io(), buf, sizeof(buf), &n, kIoTimeoutMs), EIO);
        EXPECT_EQ(n, 0u);
        EXPECT_STREQ(io()->errstr, c.text);
    }
}

TEST_F(SshChannel, ErrorOutputIsReadApartFromTheData) {
    ASSERT_EQ(open_with_key("zvpeer warn 'low on space'"), 0) << feed()->feed.errstr;
    // The peer writes its warning before it starts to echo, so a full round trip comes first, to
    // let the text arrive. It also shows that the warning does not mix into the data.
    expect_echo("data stays data\n");
    char text[64];
    // The count is the length of the text, 12 characters, without the newline the peer added.
    EXPECT_EQ(zv_ssh_read_stderr(feed(), text, sizeof(text)), 12);
    EXPECT_STREQ(text, "low on space");
}

TEST_F(SshChannel, LargeTransfersInBlockingMode) {
    const std::string data = pattern(8u << 20);
    // To the remote program: it answers with the count and a hash.
    ASSERT_EQ(open_with_key("zvpeer sink"), 0) << feed()->feed.errstr;
    size_t n = 0;
    ASSERT_EQ(zv_feed_write_timeout(io(), data.data(), data.size(), &n, kIoTimeoutMs), 0);
    ASSERT_EQ(n, data.size());
    // The peer's sink mode answers when its input ends, so without this the read below would wait
    // until it times out.
    ASSERT_EQ(zv_feed_send_eof(io()), 0);
    int rc = -1;
    EXPECT_EQ(read_to_end(io(), &rc), fnv_line(data));
    EXPECT_EQ(rc, 0) << io()->errstr;

    // From the remote program.
    ASSERT_EQ(open_with_key("zvpeer source " + std::to_string(data.size())), 0);
    const std::string got = read_to_end(io(), &rc);
    EXPECT_EQ(rc, 0) << io()->errstr;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 8 MiB each.
    EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
}

TEST_F(SshChannel, LargeEchoInNonBlockingMode) {
    ASSERT_EQ(open_with_key("zvpeer echo"), 0) << feed()->feed.errstr;
    ASSERT_EQ(zv_ssh_set_nonblocking(feed()), 0);
    EXPECT_NE(fcntl(fd(), F_GETFL) & O_NONBLOCK, 0);

    // Nothing to read yet: the hook says so and waits for input.
    char buf[65536];
    size_t n = 0;
    EXPECT_EQ(zv_feed_read(io(), buf, sizeof(buf), &n), EAGAIN);
    EXPECT_NE(io()->flags & ZV_FEED_WAIT_READ, 0u);

    // 16 MiB is more than the buffers along the way can be expected to hold. The echoing peer
    // stops reading when its own output is blocked, so the loop has to read while it is still
    // writing; sending everything first could stall both sides.
    const std::string data = pattern(16u << 20);
    std::string got;
    size_t sent = 0;
    bool eof_sent = false, ended = false;
    const auto deadline = Clock::now() + std::chrono::minutes(4);
    while (!ended && Clock::now() < deadline) {
        bool progress = false;
        int rc;
        if (sent < data.size()) {
            rc = zv_feed_write(io(), data.data() + sent,
                               static_cast<uint32_t>(std::min<size_t>(data.size() - sent, 100000)),
                               &n);
            ASSERT_TRUE(rc == 0 || rc == EAGAIN) << rc << " " << io()->errstr;
            // Added for EAGAIN as well, since a call may take part of the data before it has to
            // stop. Leaving that part out would send it twice.
            sent += n;
            progress |= n > 0;
        } else if (!eof_sent) {
            rc = zv_feed_send_eof(io());
            ASSERT_TRUE(rc == 0 || rc == EAGAIN) << rc;
            // Sending the end of input can also meet a full socket; the flag stays false then and
            // the next round tries again.
            eof_sent = rc == 0;
            progress |= eof_sent;
        }
        rc = zv_feed_read(io(), buf, sizeof(buf), &n);
        ASSERT_TRUE(rc == 0 || rc == EAGAIN) << rc << " " << io()->errstr;
        if (rc == 0 && n == 0)
            ended = true;
        got.append(buf, n);
        progress |= n > 0;
        // Waits just when neither direction moved. The sets and the time-out are built anew each
        // round because select overwrites them.
        if (!progress) {
            fd_set r, w;
            FD_ZERO(&r);
            FD_ZERO(&w);
            FD_SET(fd(), &r);
            // Write interest is dropped once everything is sent. An idle socket is nearly always
            // writable, so asking for it would make the wait return at once and the loop spin.
            if (sent < data.size() || !eof_sent)
                FD_SET(fd(), &w);
            struct timeval tv = {0, 200000};
            // A time-out gives 0 and is no error: the loop tries both directions again, and the
            // deadline above bounds the whole.
            ASSERT_GE(zv_feed_select(io(), fd() + 1, &r, &w, nullptr, &tv), 0);
        }
    }
    ASSERT_TRUE(ended) << "the echo did not end: sent " << sent << ", got " << got.size();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST_F(SshChannel, FeedTimeoutsWorkInNonBlockingMode) {
    ASSERT_EQ(open_with_key("zvpeer echo"), 0) << feed()->feed.errstr;
    ASSERT_EQ(zv_ssh_set_nonblocking(feed()), 0);
    expect_echo("ping");
    // Too big for the socket to take at once in all likelihood, so the timed calls must wait and
    // resume by themselves although the session is non-blocking.
    expect_echo(pattern(300000));
    // Back to blocking mode for the rest of the conversation. The socket
    // stays non-blocking underneath: the SSH library reads it in the middle
    // of writes, which would stall on a blocking socket with nothing to read.
    ASSERT_EQ(zv_ssh_set_blocking(feed()), 0);
    expect_echo("pong");
    size_t n = 0;
    ASSERT_EQ(zv_feed_write(io(), "", 0, &n), 0);
    char buf[8];
    EXPECT_EQ(zv_feed_read(io(), buf, sizeof(buf), &n), 0);
    EXPECT_EQ(n, 0u);
}

// The server offers only what the dependency list promises.
class SshAlgorithms : public SshChannel, public ::testing::WithParamInterface<const char *> {
protected:
    // One key exchange and one MAC are offered, so a connect succeeds with exactly these or not at
    // all. The CTR ciphers matter too: they carry no integrity check of their own, so the MAC
    // under test is really used.
    zvtest::SshdOptions options() override {
        zvtest::SshdOptions o;
        o.kex_algorithms = "diffie-hellman-group-exchange-sha256";
        o.macs = GetParam();
        o.ciphers = "aes128-ctr,aes256-ctr";
        return o;
    }
};

TEST_P(SshAlgorithms, KeyExchangeAndMacAreNegotiated) {
    ASSERT_EQ(open_with_key("zvpeer echo"), 0) << feed()->feed.errstr << last_log_;
    EXPECT_STREQ(libssh2_session_methods(feed()->session, LIBSSH2_METHOD_KEX),
                 "diffie-hellman-group-exchange-sha256");
    // SSH negotiates the MAC for each direction separately, client to server and server to client,
    // so both are checked.
    EXPECT_STREQ(libssh2_session_methods(feed()->session, LIBSSH2_METHOD_MAC_CS), GetParam());
    EXPECT_STREQ(libssh2_session_methods(feed()->session, LIBSSH2_METHOD_MAC_SC), GetParam());
    expect_echo(pattern(100000));
}

INSTANTIATE_TEST_SUITE_P(Macs, SshAlgorithms, ::testing::Values("hmac-sha2-256", "hmac-sha2-512"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             // Test names may not contain the hyphens in "hmac-sha2-256", so the
                             // parameter cannot serve as the name unchanged.
                             return zvtest::case_name(i.param);
                         });

TEST_F(SshChannel, DisconnectIsBoundedWhenThePeerKeepsItsOutputOpen) {
    ASSERT_EQ(open_with_key("zvpeer linger"), 0) << feed()->feed.errstr;
    size_t n = 0;
    ASSERT_EQ(zv_feed_write_timeout(io(), "input", 5, &n, kIoTimeoutMs), 0); // read and dropped
    zvtest::LogCapture logs(false);
    // Set after the connect, so it limits the disconnect alone. The peer would hold its output
    // open for up to 60 seconds.
    zv_ssh_set_timeout(feed(), 1000);
    // The caller's code comes back although the wait for the channel's end timed out; the time-out
    // shows in the log alone.
    EXPECT_EQ(zv_ssh_disconnect(feed(), 0, "done"), 0);
    EXPECT_EQ(feed()->session, nullptr);
    EXPECT_TRUE(
        logs.contains("[zvssh] channel eof wait rc=" + std::to_string(LIBSSH2_ERROR_TIMEOUT)));
}

TEST_F(SshChannel, DisconnectAndFreeClosesTheConnectionOnItsOwnThread) {
    // Opened by hand and not through open(), because TearDown would otherwise disconnect and free
    // the feed and close the socket a second time.
    int fd = sshd().connect_socket();
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // The client's own port identifies this connection in the server's log.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
    zv_ssh_feed_t *f = zv_ssh_create_feed();
    ASSERT_EQ(zv_ssh_connect(f, &fd, nullptr, sshd().user().c_str(), nullptr,
                             sshd().key_path().c_str(), nullptr, nullptr, "zvpeer echo", 5, 0),
              0)
        << f->feed.errstr;
    ASSERT_EQ(zv_ssh_disconnect_and_free(f), 0);
    // The server sees the client leave: normally by its disconnect message;
    // on a loaded machine the connection may also end by a reset.
    const std::string port = " 127.0.0.1 port " + std::to_string(ntohs(local.sin_port));
    const std::string ends[] = {"Received disconnect from" + port, "Connection reset by" + port,
                                "Read error from remote host" + port};
    auto left = [&] {
        const std::string log = sshd().log();
        return std::any_of(std::begin(ends), std::end(ends),
                           [&](const std::string &e) { return log.find(e) != std::string::npos; });
    };
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // The call returns before the connection is necessarily gone, and the server logs in its own
    // time, so the log is polled until one of the endings appears.
    while (!left() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(left()) << sshd().log();
}

// Keyboard-interactive is what the server offers here (no password method).
class SshKeyboardInteractive : public SshChannel {
protected:
    zvtest::SshdOptions options() override {
        zvtest::SshdOptions o;
        // With the password method off, a login password can get in by answering the server's
        // question and in no other way.
        o.password = false;
        o.keyboard_interactive = true;
        // More tries than the client makes: the client's own bound must end it.
        o.max_auth_tries = 30;
        return o;
    }
};

TEST_F(SshKeyboardInteractive, StoredPasswordAnswersThePasswordQuestion) {
    Login l;
    l.password = sshd().password().c_str();
    ASSERT_EQ(open("zvpeer echo", l), 0) << feed()->feed.errstr << last_log_;
    expect_echo("by keyboard");
}

TEST_F(SshKeyboardInteractive, CallbackAnswersWithoutStoredPassword) {
    Prompter p;
    p.answers = {sshd().password()};
    Login l;
    l.cb = Prompter::cb;
    l.udata = &p;
    ASSERT_EQ(open("zvpeer echo", l), 0) << feed()->feed.errstr << last_log_;
    // The callback sees a plain "Password: " and is asked once, as the right answer ends the
    // login.
    EXPECT_EQ(p.prompts, std::vector<std::string>{"Password: "});
    expect_echo("typed");
}

TEST_F(SshKeyboardInteractive, WrongAnswersEndAfterABoundedNumberOfAttempts) {
    Prompter p;
    p.repeat = "wrong";
    Login l;
    l.cb = Prompter::cb;
    l.udata = &p;
    // The callback would answer wrongly without end, so the client has to stop. The upper limit
    // below is the client's own number of attempts, and the server would allow 30.
    EXPECT_EQ(open("zvpeer echo", l), EPERM);
    EXPECT_GE(p.prompts.size(), 1u);
    EXPECT_LE(p.prompts.size(), static_cast<size_t>(ZV_SSH_KBDINT_ATTEMPTS));
}

TEST_F(SshKeyboardInteractive, PassPhraseIsNeverTheAnswer) {
    Login l;
    // The pass phrase is the account's password and the key is not authorized, so the login would
    // succeed if the pass phrase were given to the server's question.
    l.key = sshd().add_key("stranger", sshd().password(), /*authorize=*/false);
    l.password = sshd().password().c_str();
    EXPECT_EQ(open("zvpeer echo", l), EPERM);
    // sshd names the method in its log line for each attempt, so its absence shows that the
    // question was not answered.
    EXPECT_EQ(sshd().log().find("keyboard-interactive/pam"), std::string::npos) << sshd().log();
}

} // namespace

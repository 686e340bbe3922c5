// The flat session API without data flowing: the no-session rule, library
// set-up, the current session across failed init and open, connection
// failures against a real sshd (kind 4 codes 1 and 2), the host-key check
// and the secrets offered at login.
#include "vrelapi_session.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_port.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

namespace {

const char kUuid[] = "5c4b3a29-1807-f6e5-d4c3-b2a190817263";

class VrelapiSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const int rc = vrelapi_init(nullptr, 0); // once per process
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override {
        // Leave no session behind for the next case of the same process.
        testing::internal::CaptureStdout();
        vrelapi_session_cleanup();
        testing::internal::GetCapturedStdout();
    }

    // An upload of one path to |host|:|ssh_port| as |user|.
    static vrelapi_session_params_t *params(const std::string &host, int ssh_port,
                                            const std::string &user, const char *password) {
        vrelapi_session_params_t *p = vrelapi_session_parameters_create(1);
        p->direction = VRELAPI_DIRECTION_SEND;
        p->host = strdup(host.c_str());
        p->ssh_port = ssh_port;
        p->user = strdup(user.c_str());
        p->password = password != nullptr ? strdup(password) : nullptr;
        p->destination = strdup("/tmp");
        p->paths[0] = strdup("/etc/hostname");
        return p;
    }
};

TEST_F(VrelapiSession, NoSessionRule) {
    struct Case {
        const char *printed;
        std::function<vrelapi_session_result_t()> call; // record-returning operations
        const char *message;
    };
    const std::vector<Case> records = {
        {"vrelapi_session_open_ssh", [] { return vrelapi_session_open(VRELAPI_OPEN_FULL); },
         "vrelapi runtime error: open but no session running"},
        {"vrelapi_session_run", [] { return vrelapi_session_run(); },
         "vrelapi runtime error: run but no session running"},
        {"vrelapi_session_cancel", [] { return vrelapi_session_cancel(); },
         "vrelapi runtime error: cancel but no session running"},
        {"vrelapi_session_cleanup", [] { return vrelapi_session_cleanup(); },
         "vrelapi runtime error: cleanup but no session running"},
    };
    for (const Case &c : records) {
        testing::internal::CaptureStdout();
        vrelapi_session_result_t r = c.call();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("no vrelapi session is currently set, cannot run ") + c.printed);
        EXPECT_EQ(r.kind, VRELAPI_KIND_API) << c.printed;
        EXPECT_EQ(r.code, -1) << c.printed;
        EXPECT_STREQ(r.message, c.message);
    }
    const std::vector<std::pair<const char *, std::function<int()>>> ints = {
        {"vrelapi_session_set_rate", [] { return vrelapi_session_set_rate(1000); }},
        {"vrelapi_session_persistent_add_path",
         [] { return vrelapi_session_persistent_add_path("/a", "/b"); }},
        {"vrelapi_session_queues_initialized", [] { return vrelapi_session_queues_initialized(); }},
        {"vrelapi_session_set_host_fingerprint",
         [] { return vrelapi_session_set_host_fingerprint(nullptr); }},
        {"some_operation",
         [] { return vrelapi_session_check_presence_of_g_current_session("some_operation"); }},
    };
    for (const auto &c : ints) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.second(), -1) << c.first;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("no vrelapi session is currently set, cannot run ") + c.first);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(vrelapi_session_compute_effective_rate(), -1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "no vrelapi session is currently set, cannot run "
              "vrelapi_session_compute_effective_rate");
}

TEST_F(VrelapiSession, SecondInitIsRefused) {
    EXPECT_EQ(vrelapi_init(nullptr, 3), -1);
}

TEST_F(VrelapiSession, UnreachableHostIsKindFourCodeOne) {
    zvtest::LoopbackPort refusing(zvtest::LoopbackPort::refusing);
    ASSERT_GT(refusing.port, 0);
    ASSERT_EQ(vrelapi_session_init(params("127.0.0.1", refusing.port, "nobody", "pw"), kUuid), 0);
    for (int mode : {VRELAPI_OPEN_TEST, VRELAPI_OPEN_FULL}) {
        vrelapi_session_result_t r = vrelapi_session_open(mode);
        EXPECT_EQ(r.kind, VRELAPI_KIND_CONNECT) << mode;
        EXPECT_EQ(r.code, VRELAPI_CONNECT_TCP) << mode;
        EXPECT_STREQ(r.message, "failed to connect to remote host");
    }
    // The failed open left the session current: it can be cleaned up, and says it never opened.
    EXPECT_EQ(vrelapi_session_queues_initialized(), 0);
    vrelapi_session_result_t c = vrelapi_session_cleanup();
    EXPECT_EQ(c.kind, VRELAPI_KIND_ENGINE);
    EXPECT_EQ(c.code, VRELAPI_E_SESSION_OPEN);
    EXPECT_STREQ(c.message, "failed to connect to remote host");
}

TEST_F(VrelapiSession, FailedInitKeepsTheCurrentSession) {
    zvtest::LoopbackPort refusing(zvtest::LoopbackPort::refusing);
    ASSERT_EQ(vrelapi_session_init(params("127.0.0.1", refusing.port, "nobody", "pw"), kUuid), 0);
    high_level_stats_t *stats = vrelapi_session_current_high_level_stats();
    ASSERT_NE(stats, nullptr);

    struct Case {
        const char *what;
        void (*spoil)(vrelapi_session_params_t *);
        int code;
    } cases[] = {
        {"no direction", [](vrelapi_session_params_t *p) { p->direction = 0; }, 114},
        {"unfilled path slot",
         [](vrelapi_session_params_t *p) {
             free(p->paths[0]);
             p->paths[0] = nullptr;
         },
         114},
        {"encryption at rest without pass phrase",
         [](vrelapi_session_params_t *p) { p->encrypt_at_rest = 1; }, 83},
        {"no remote user",
         [](vrelapi_session_params_t *p) {
             free(p->user);
             p->user = nullptr;
         },
         106},
    };
    for (const Case &c : cases) {
        vrelapi_session_params_t *p = params("127.0.0.1", refusing.port, "nobody", "pw");
        c.spoil(p);
        EXPECT_EQ(vrelapi_session_init(p, kUuid), c.code) << c.what; // p is the API's now
        EXPECT_EQ(vrelapi_session_current_high_level_stats(), stats) << c.what;
        EXPECT_EQ(vrelapi_session_queues_initialized(), 0) << c.what;
    }
    EXPECT_EQ(vrelapi_session_init(nullptr, kUuid), -1);
    EXPECT_EQ(vrelapi_session_current_high_level_stats(), stats);

    // A new session replaces one left after a failed open; the old one is released.
    EXPECT_EQ(vrelapi_session_open(VRELAPI_OPEN_TEST).code, VRELAPI_CONNECT_TCP);
    ASSERT_EQ(vrelapi_session_init(params("127.0.0.1", refusing.port, "nobody", "pw"), kUuid), 0);
    EXPECT_NE(vrelapi_session_current_high_level_stats(), nullptr);
    EXPECT_EQ(vrelapi_session_cleanup().code, 0);
    // The last statistics stay readable after cleanup.
    EXPECT_NE(vrelapi_session_current_high_level_stats(), nullptr);
}

TEST_F(VrelapiSession, CancelAndRateReportTheirRealResults) {
    zvtest::LoopbackPort refusing(zvtest::LoopbackPort::refusing);
    ASSERT_EQ(vrelapi_session_init(params("127.0.0.1", refusing.port, "nobody", "pw"), kUuid), 0);
    vrelapi_session_result_t r = vrelapi_session_cancel();
    EXPECT_EQ(r.kind, VRELAPI_KIND_API);
    EXPECT_EQ(r.code, 0);
    EXPECT_STREQ(r.message, "");
    EXPECT_EQ(vrelapi_session_set_rate(10000000000ll), 0); // 10 Gbit/s is expressible
    EXPECT_EQ(vrelapi_session_set_rate(-1), EINVAL);
    EXPECT_EQ(vrelapi_session_set_host_fingerprint("not a fingerprint"), EINVAL);
    EXPECT_EQ(vrelapi_session_set_host_fingerprint(std::string(40, 'A').c_str()), 0);
    EXPECT_EQ(vrelapi_session_set_host_fingerprint(""), 0);
}

class VrelapiSshd : public VrelapiSession {
protected:
    void SetUp() override {
        ZV_REQUIRE_SSHD();
        sshd = std::make_unique<zvtest::SshdServer>();
        ASSERT_TRUE(sshd->ok()) << sshd->error();
        // The known-hosts file is read from $HOME: keep the test's own.
        ASSERT_EQ(setenv("HOME", home.path().c_str(), 1), 0);
        unsetenv("SSH_AUTH_SOCK"); // logins here use only what the test gives
        ASSERT_EQ(mkdir(home.join(".ssh").c_str(), 0700), 0);
    }
    // A connection test; |seen| (when given) receives the host key the login met, read back
    // before the cleanup.
    vrelapi_session_result_t open_as(const char *password, const char *key_file = nullptr,
                                     const char *key_pass = nullptr, const char *fp = nullptr,
                                     std::string *seen = nullptr) {
        vrelapi_session_params_t *p = params("127.0.0.1", sshd->port(), sshd->user(), password);
        if (key_file != nullptr)
            p->key_file = strdup(key_file);
        if (key_pass != nullptr)
            p->key_passphrase = strdup(key_pass);
        EXPECT_EQ(vrelapi_session_init(p, kUuid), 0);
        if (fp != nullptr) {
            EXPECT_EQ(vrelapi_session_set_host_fingerprint(fp), 0);
        }
        vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_TEST);
        if (seen != nullptr) {
            char buf[VRELAPI_FINGERPRINT_SIZE];
            EXPECT_EQ(vrelapi_session_host_fingerprint(buf, sizeof(buf)), 0);
            *seen = buf;
        }
        // A failed test is the session's verdict as well.
        vrelapi_session_result_t c = vrelapi_session_cleanup();
        EXPECT_EQ(c.code, r.code == 0 ? 0 : VRELAPI_E_SESSION_OPEN) << c.message;
        if (r.code != 0) {
            EXPECT_STREQ(c.message, r.message);
        }
        return r;
    }
    zvtest::TempDir home;
    std::unique_ptr<zvtest::SshdServer> sshd;
};

TEST_F(VrelapiSshd, WrongPasswordIsKindFourCodeTwo) {
    vrelapi_session_result_t r = open_as("not-the-password");
    EXPECT_EQ(r.kind, VRELAPI_KIND_CONNECT);
    EXPECT_EQ(r.code, VRELAPI_CONNECT_SSH);
    EXPECT_STREQ(r.message, "SSH authentication failed");

    r = open_as(sshd->password().c_str());
    EXPECT_EQ(r.kind, VRELAPI_KIND_API) << r.message;
    EXPECT_EQ(r.code, 0) << r.message;
}

TEST_F(VrelapiSshd, KeyPassPhraseIsNeverOfferedAsLoginPassword) {
    // A key the server does not know, locked with the account's password: a
    // client that offered the pass phrase as a password would get in.
    const std::string key = sshd->add_key("stranger", sshd->password(), /*authorize=*/false);
    ASSERT_FALSE(key.empty());
    vrelapi_session_result_t r = open_as(nullptr, key.c_str(), sshd->password().c_str());
    EXPECT_EQ(r.kind, VRELAPI_KIND_CONNECT);
    EXPECT_EQ(r.code, VRELAPI_CONNECT_SSH);
    // Without a key file the pass phrase is not a password either.
    r = open_as(nullptr, nullptr, sshd->password().c_str());
    EXPECT_EQ(r.kind, VRELAPI_KIND_CONNECT);
    EXPECT_EQ(r.code, VRELAPI_CONNECT_SSH);

    // The authorized key logs in; a pass phrase for a key without one does no harm.
    r = open_as(nullptr, sshd->key_path().c_str(), "unused");
    EXPECT_EQ(r.code, 0) << r.message;
}

TEST_F(VrelapiSshd, HostKeyIsChecked) {
    const std::string right = sshd->fingerprint();
    const std::string pw = sshd->password();
    struct Case {
        const char *what;
        std::string known_hosts; // "" none
        std::string fingerprint; // "" none
        bool admitted;
        const char *message;
    } cases[] = {
        {"unknown host is admitted with a warning", "", "", true, ""},
        {"known host with its key", sshd->known_hosts_line(), "", true, ""},
        {"expected fingerprint", "", right, true, ""},
        {"expected fingerprint in upper case", "",
         [&] {
             std::string up = right;
             for (char &ch : up)
                 ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
             return up;
         }(),
         true, ""},
        {"other fingerprint", "", std::string(40, '0'), false,
         "SSH host-key authentication failed - fingerprint mismatch"},
        {"known host with another key",
         "[127.0.0.1]:" + std::to_string(sshd->port()) +
             " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIsgdmkH0Xc8lY1XhOuaIH7+aTgyUgQ/nZ09ZkpKkYpW",
         "", false, "SSH host-key authentication failed - known_hosts mismatch"},
    };
    for (const Case &c : cases) {
        home.write(".ssh/known_hosts", c.known_hosts.empty() ? "" : c.known_hosts + "\n");
        // The host key met can be read back whatever the login made of it.
        std::string seen;
        vrelapi_session_result_t r =
            open_as(pw.c_str(), nullptr, nullptr,
                    c.fingerprint.empty() ? nullptr : c.fingerprint.c_str(), &seen);
        EXPECT_EQ(seen, right) << c.what;
        if (c.admitted) {
            EXPECT_EQ(r.code, 0) << c.what << ": " << r.message;
        } else {
            EXPECT_EQ(r.kind, VRELAPI_KIND_CONNECT) << c.what;
            EXPECT_EQ(r.code, VRELAPI_CONNECT_SSH) << c.what;
            EXPECT_STREQ(r.message, c.message) << c.what;
        }
    }
}

// The fingerprint read-back before any login, into a buffer too small, and without a session.
TEST_F(VrelapiSession, HostFingerprintReadBackRefusals) {
    char buf[VRELAPI_FINGERPRINT_SIZE] = "x";
    testing::internal::CaptureStdout();
    EXPECT_EQ(vrelapi_session_host_fingerprint(buf, sizeof(buf)), -1);
    testing::internal::GetCapturedStdout();
    zvtest::LoopbackPort refusing(zvtest::LoopbackPort::refusing);
    ASSERT_EQ(vrelapi_session_init(params("127.0.0.1", refusing.port, "nobody", "pw"), kUuid), 0);
    EXPECT_EQ(vrelapi_session_host_fingerprint(buf, sizeof(buf)), ENOENT);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(vrelapi_session_host_fingerprint(buf, sizeof(buf) - 1), EINVAL);
    EXPECT_EQ(vrelapi_session_host_fingerprint(nullptr, sizeof(buf)), EINVAL);
    // A connection that never reached SSH met no host key.
    EXPECT_EQ(vrelapi_session_open(VRELAPI_OPEN_TEST).code, VRELAPI_CONNECT_TCP);
    EXPECT_EQ(vrelapi_session_host_fingerprint(buf, sizeof(buf)), ENOENT);
}

// What the open says when the login fails: a key file that cannot serve is named, whole (its
// path does not fit the lower layer's 63 characters), apart from the server's refusal.
TEST_F(VrelapiSshd, LoginFailuresSayWhatFailed) {
    const std::string missing =
        home.join("a-folder-whose-name-makes-the-path-long/and-a-key-that-is-not-there");
    home.write("not-a-key", "no private key here\n");
    const std::string stranger = sshd->add_key("stranger", "", /*authorize=*/false);
    struct Case {
        const char *what;
        std::string key;
        std::string message;
    } cases[] = {
        {"missing key file", missing,
         "SSH key file " + missing + " cannot be read: No such file or directory"},
        {"no key in the file", home.join("not-a-key"),
         "SSH key file " + home.join("not-a-key") +
             " cannot be used: wrong pass phrase, or not a private key"},
        {"key the server refuses", stranger, "SSH authentication failed"},
    };
    for (const Case &c : cases) {
        zvtest::StderrCapture err; // the library logs to standard error here
        vrelapi_session_result_t r = open_as(nullptr, c.key.c_str());
        const std::string log = err.stop();
        EXPECT_EQ(r.kind, VRELAPI_KIND_CONNECT) << c.what;
        EXPECT_EQ(r.code, VRELAPI_CONNECT_SSH) << c.what;
        EXPECT_EQ(std::string(r.message), c.message.substr(0, VRELAPI_SESSION_RESULT_TEXT_SIZE - 1))
            << c.what;
        // The log line says what failed: nothing ran on the remote system.
        EXPECT_NE(log.find("| the SSH login failed (rc: "), std::string::npos) << c.what << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << log;
        EXPECT_EQ(log.find("run command on remote system failed"), std::string::npos) << c.what;
    }
}

// What the session's stop event said (the callback runs on the session's event thread).
struct StopSeen {
    std::mutex lock;
    int stops = 0;
    int code = -1;
    std::string text;
} g_stop_seen;

void on_stop(int event, vrelapi_session_state_t *st) {
    if (event != VRELAPI_EVENT_SESSION_STOP || st == nullptr)
        return;
    std::lock_guard<std::mutex> g(g_stop_seen.lock);
    g_stop_seen.stops++;
    g_stop_seen.code = st->error_code;
    g_stop_seen.text = st->error_text != nullptr ? st->error_text : "";
}

// A failed open is the session's verdict, never success: the stop event its cleanup brings and
// the cleanup itself report 126 with the open's own text, whether nothing listened, the server
// refused the login key or the host key was not the one expected. An open that goes ahead
// afterwards replaces it: a connection test that then succeeds leaves none.
TEST_F(VrelapiSshd, AFailedOpenIsTheSessionsVerdict) {
    zvtest::LoopbackPort refusing(zvtest::LoopbackPort::refusing);
    ASSERT_GT(refusing.port, 0);
    const std::string stranger = sshd->add_key("stranger", "", /*authorize=*/false);
    ASSERT_FALSE(stranger.empty());
    const std::string mismatch(40, '0');
    struct Case {
        const char *what;
        int port;
        std::string key;
        const std::string *fingerprint; // the expected one; nullptr: none
        const char *message;            // the open's and then the session's
        bool retry;                     // opened again with the server's own fingerprint
    } cases[] = {
        {"nothing listening", refusing.port, sshd->key_path(), nullptr,
         "failed to connect to remote host", false},
        {"refused login key", sshd->port(), stranger, nullptr, "SSH authentication failed", false},
        {"host-key mismatch", sshd->port(), sshd->key_path(), &mismatch,
         "SSH host-key authentication failed - fingerprint mismatch", false},
        {"host-key mismatch, then the right one", sshd->port(), sshd->key_path(), &mismatch,
         "SSH host-key authentication failed - fingerprint mismatch", true},
    };
    vrelapi_session_set_callback(on_stop);
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> g(g_stop_seen.lock);
            g_stop_seen.stops = 0;
        }
        vrelapi_session_params_t *p = params("127.0.0.1", c.port, sshd->user(), nullptr);
        p->key_file = strdup(c.key.c_str());
        ASSERT_EQ(vrelapi_session_init(p, kUuid), 0);
        if (c.fingerprint != nullptr) {
            EXPECT_EQ(vrelapi_session_set_host_fingerprint(c.fingerprint->c_str()), 0);
        }
        const vrelapi_session_result_t open = vrelapi_session_open(VRELAPI_OPEN_FULL);
        EXPECT_EQ(open.kind, VRELAPI_KIND_CONNECT) << c.what;
        EXPECT_STREQ(open.message, c.message) << c.what;
        if (c.retry) {
            EXPECT_EQ(vrelapi_session_set_host_fingerprint(sshd->fingerprint().c_str()), 0);
            const vrelapi_session_result_t again = vrelapi_session_open(VRELAPI_OPEN_TEST);
            EXPECT_EQ(again.code, 0) << again.message;
        }
        const vrelapi_session_result_t clean = vrelapi_session_cleanup();
        std::lock_guard<std::mutex> g(g_stop_seen.lock);
        EXPECT_EQ(g_stop_seen.stops, 1) << c.what;
        if (c.retry) {
            EXPECT_EQ(clean.kind, VRELAPI_KIND_API) << c.what;
            EXPECT_EQ(clean.code, 0) << c.what << ": " << clean.message;
            EXPECT_EQ(g_stop_seen.code, 0) << c.what << ": " << g_stop_seen.text;
            continue;
        }
        EXPECT_EQ(clean.kind, VRELAPI_KIND_ENGINE) << c.what;
        EXPECT_EQ(clean.code, VRELAPI_E_SESSION_OPEN) << c.what << ": " << clean.message;
        EXPECT_STREQ(clean.message, c.message) << c.what;
        EXPECT_EQ(g_stop_seen.code, VRELAPI_E_SESSION_OPEN) << c.what;
        EXPECT_EQ(g_stop_seen.text, c.message) << c.what;
    }
    // A session its thread leaves without cleanup ends at that thread's next init, before the
    // next session starts: the stop that init brings tells the failed open too (it said 0, with
    // no figures, just ahead of the retry's own start).
    {
        std::lock_guard<std::mutex> g(g_stop_seen.lock);
        g_stop_seen.stops = 0;
    }
    ASSERT_EQ(
        vrelapi_session_init(params("127.0.0.1", refusing.port, sshd->user(), nullptr), kUuid), 0);
    EXPECT_EQ(vrelapi_session_open(VRELAPI_OPEN_FULL).kind, VRELAPI_KIND_CONNECT);
    ASSERT_EQ(vrelapi_session_init(params("127.0.0.1", sshd->port(), sshd->user(), nullptr), kUuid),
              0);
    {
        std::lock_guard<std::mutex> g(g_stop_seen.lock);
        EXPECT_EQ(g_stop_seen.stops, 1);
        EXPECT_EQ(g_stop_seen.code, VRELAPI_E_SESSION_OPEN);
        EXPECT_EQ(g_stop_seen.text, "failed to connect to remote host");
    }
    (void)vrelapi_session_cleanup();
    vrelapi_session_set_callback(nullptr);
}

// A session belongs to the thread that made it: from another thread its init, open, run and
// cleanup are refused with 106 and leave it as it was (before, an init there released the
// first thread's session under it); calls meant for any thread still reach it. Once its thread
// has cleaned it up, another thread may make the next.
TEST_F(VrelapiSession, ASessionBelongsToTheThreadThatMadeIt) {
    zvtest::LoopbackPort refusing(zvtest::LoopbackPort::refusing);
    ASSERT_EQ(vrelapi_session_init(params("127.0.0.1", refusing.port, "nobody", "pw"), kUuid), 0);
    high_level_stats_t *stats = vrelapi_session_current_high_level_stats();

    struct Seen {
        int init = 0, fingerprint = 0, queues = 0;
        vrelapi_session_result_t open{}, run{}, cleanup{};
    } seen;
    std::thread other([&] {
        seen.init = vrelapi_session_init(params("127.0.0.1", refusing.port, "nobody", "pw"), kUuid);
        seen.fingerprint = vrelapi_session_set_host_fingerprint("");
        seen.open = vrelapi_session_open(VRELAPI_OPEN_TEST);
        seen.run = vrelapi_session_run();
        seen.cleanup = vrelapi_session_cleanup();
        seen.queues = vrelapi_session_queues_initialized();
    });
    other.join();
    EXPECT_EQ(seen.init, VRELAPI_E_USAGE);
    EXPECT_EQ(seen.fingerprint, EBUSY);
    for (const auto &[what, r] : {std::pair{"open", seen.open}, std::pair{"run", seen.run},
                                  std::pair{"cleanup", seen.cleanup}}) {
        EXPECT_EQ(r.kind, VRELAPI_KIND_API) << what;
        EXPECT_EQ(r.code, VRELAPI_E_USAGE) << what;
        EXPECT_EQ(std::string(r.message),
                  std::string(what) + " refused: the current session belongs to another thread");
    }
    EXPECT_EQ(seen.queues, 0) << "the session is there for calls from any thread";

    // The first thread's session is untouched: its statistics, its open, its cleanup.
    EXPECT_EQ(vrelapi_session_current_high_level_stats(), stats);
    EXPECT_EQ(vrelapi_session_open(VRELAPI_OPEN_TEST).code, VRELAPI_CONNECT_TCP);
    EXPECT_EQ(vrelapi_session_cleanup().code, VRELAPI_E_SESSION_OPEN);

    int next = -1;
    std::thread after([&] {
        next = vrelapi_session_init(params("127.0.0.1", refusing.port, "nobody", "pw"), kUuid);
        if (next == 0) {
            EXPECT_EQ(vrelapi_session_cleanup().code, 0);
        }
    });
    after.join();
    EXPECT_EQ(next, 0);
}

} // namespace

namespace {

// A thread that runs |body| and has ended when this returns; its id.
std::thread::id ended_thread(const std::function<void()> &body) {
    std::thread::id id;
    std::thread t([&] {
        id = std::this_thread::get_id();
        body();
    });
    t.join();
    return id;
}

} // namespace

// A session whose thread ended without cleaning it up belongs to no thread that runs now: the
// system hands that thread's id to the next thread at once, and that thread must not take the
// session for its own (open, run or clean up a session it never made, or have its init refused
// as the owner's and release it). vrelapi_cleanup, from any thread, releases it.
TEST_F(VrelapiSession, ASessionOutlivesItsThreadWithoutAnOwner) {
    zvtest::LoopbackPort refusing(zvtest::LoopbackPort::refusing);
    int made = -1;
    const std::thread::id gone = ended_thread([&] {
        made = vrelapi_session_init(params("127.0.0.1", refusing.port, "nobody", "pw"), kUuid);
    });
    ASSERT_EQ(made, 0);

    // Threads until one has the ended thread's id (glibc gives it to the next one).
    struct Seen {
        int init = -1;
        vrelapi_session_result_t open{}, cleanup{};
    } seen;
    bool reused = false;
    for (int i = 0; i < 100 && !reused; i++) {
        ended_thread([&] {
            if (std::this_thread::get_id() != gone)
                return;
            reused = true;
            seen.open = vrelapi_session_open(VRELAPI_OPEN_TEST);
            seen.cleanup = vrelapi_session_cleanup();
            seen.init =
                vrelapi_session_init(params("127.0.0.1", refusing.port, "nobody", "pw"), kUuid);
        });
    }
    ASSERT_TRUE(reused) << "no new thread had the ended thread's id";
    for (const auto &[what, r] :
         {std::pair{"open", seen.open}, std::pair{"cleanup", seen.cleanup}}) {
        EXPECT_EQ(r.kind, VRELAPI_KIND_API) << what;
        EXPECT_EQ(r.code, VRELAPI_E_USAGE) << what << ": " << r.message;
    }
    EXPECT_EQ(seen.init, VRELAPI_E_USAGE);
    EXPECT_EQ(vrelapi_session_queues_initialized(), 0) << "the session is still there";

    // The library's cleanup releases it from any thread; the library starts again after it.
    int cleaned = -1;
    ended_thread([&] { cleaned = vrelapi_cleanup(); });
    EXPECT_EQ(cleaned, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vrelapi_session_queues_initialized(), -1) << "no session after vrelapi_cleanup";
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(vrelapi_init(nullptr, 0), 0);
}

// A private OpenSSH server for tests, the local account it logs in, and an
// SSH agent.
//
//   ZV_REQUIRE_SSHD();                          // skips when not root
//   zvtest::SshdServer sshd;                    // own port, host key, config
//   ASSERT_TRUE(sshd.ok()) << sshd.error();
//   sshd.install_program("zvcp", "/path/to/peer");   // on the user's PATH
//   int fd = sshd.connect_socket();             // TCP to the server
//   zv_ssh_connect(feed, &fd, fp, sshd.user().c_str(),
//                  nullptr, sshd.key_path().c_str(), ..., "zvcp -S. -V1", ...);
//
// The account. Every server logs in one dedicated local account,
// "zvsshtest" (shell /bin/sh, home /home/zvsshtest). The first server of a
// process creates it when it is missing (useradd) and gives it a random
// password that is kept in /var/lib/zvtest-ssh/password (root only), all
// under an exclusive lock on /var/lib/zvtest-ssh/lock, so parallel test
// processes (and other worktrees on the machine) agree on one account and
// one password. Creating accounts and starting sshd need root: without root
// ZV_REQUIRE_SSHD skips the test (CI runs as root). Root itself never logs
// in (AllowUsers names the test account only).
//
// A server. Each SshdServer is one sshd child process (sshd -D) listening on
// 127.0.0.1 at a free port, with its own temporary directory holding an
// ed25519 host key, sshd_config, authorized_keys, the log (sshd.log) and a
// bin folder that comes first on the account's PATH (sshd's SetEnv), so a
// test picks the remote command's program by installing it there. The
// account's authorized keys are the server's own file; one key pair
// (key_path(), no pass phrase) is made and authorized at start. Password
// login checks the account's system password without PAM. With
// keyboard_interactive on, sshd runs with PAM under the private service
// "zvtest-sshd" (/etc/pam.d/zvtest-sshd: pam_unix without fail delay,
// written under the lock when it differs), which is what offers the
// keyboard-interactive method. The constructor returns once the server
// accepts connections (or failed: see ok() and error()); the destructor
// stops it by pid. Servers of parallel test processes never share a port or
// a directory. The server dies with the thread that started it: start it on
// the test's main thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zvtest {

// Skips the current test when no private sshd can run here (not root, or
// OpenSSH not installed); use at the top of a test or in SetUp.
#define ZV_REQUIRE_SSHD()                                                                          \
    do {                                                                                           \
        std::string zv_sshd_why_;                                                                  \
        if (!::zvtest::SshdServer::available(&zv_sshd_why_))                                       \
            GTEST_SKIP() << zv_sshd_why_;                                                          \
    } while (0)

// The account that test servers log in.
struct SshTestAccount {
    std::string user;     // account name
    std::string password; // its system password
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// The test account, created on first use (see above); nullptr with the
// reason in |why| when it cannot be made.
const SshTestAccount *ssh_test_account(std::string *why);

struct SshdOptions {
    bool publickey = true;             // PubkeyAuthentication
    bool password = true;              // PasswordAuthentication
    bool keyboard_interactive = false; // KbdInteractiveAuthentication through PAM
    int max_auth_tries = 6;            // MaxAuthTries
    std::string kex_algorithms;        // KexAlgorithms; empty = sshd's defaults
    std::string macs;                  // MACs; empty = sshd's defaults
    std::string ciphers;               // Ciphers; empty = sshd's defaults
    std::vector<std::string> extra;    // more sshd_config lines
};

class SshdServer {
public:
    explicit SshdServer(const SshdOptions &options = SshdOptions());
    ~SshdServer();
    SshdServer(const SshdServer &) = delete;
    SshdServer &operator=(const SshdServer &) = delete;

    // True when servers can run here; otherwise false with the reason.
    static bool available(std::string *why);

    bool ok() const { return pid_ > 0; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &dir() const { return dir_; }
    const std::string &bin_dir() const { return bin_; }
    const std::string &user() const { return account_.user; }
    const std::string &password() const { return account_.password; }
    const SshTestAccount &account() const { return account_; }

    // Private key file of the key pair authorized at start (no pass phrase).
    const std::string &key_path() const { return key_; }
    // Makes a key pair "<dir>/<name>" of |type| ("ed25519", "ecdsa", "rsa")
    // with |passphrase| (empty for none), authorized unless |authorize| is
    // false. Returns the private key's path; empty (and a test failure) when
    // ssh-keygen fails.
    std::string add_key(const std::string &name, const std::string &passphrase = "",
                        bool authorize = true, const std::string &type = "ed25519");

    // The host key: public text ("ssh-ed25519 AAAA..."), its SHA-1
    // fingerprint as 40 lower-case hex digits, and a known-hosts line for
    // |host| ("[host]:port key").
    const std::string &host_public_key() const { return host_pub_; }
    std::string fingerprint() const;
    std::string known_hosts_line(const std::string &host = "127.0.0.1") const;

    // Puts |program| on the account's PATH as |name| (a link, or a copy when
    // the account cannot reach the original). Returns the path in bin_dir().
    std::string install_program(const std::string &name, const std::string &program);
    // The same with a /bin/sh script whose body is |body|.
    std::string install_script(const std::string &name, const std::string &body);
    // Hands |path| to the test account (chown), e.g. a folder the remote
    // program writes into.
    void give_to_user(const std::string &path) const;

    // A new blocking TCP socket connected to the server (the caller closes
    // it); -1 on failure.
    int connect_socket() const;
    // What sshd logged so far.
    std::string log() const;

private:
    bool prepare(const SshdOptions &options);
    bool start_once();
    void stop();

    std::string dir_, bin_, config_, log_path_, sshd_link_, key_, host_pub_, error_;
    SshTestAccount account_;
    int port_ = 0;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
};

// An ssh-agent child process with its own socket; keys are added with
// ssh-add. The caller points SSH_AUTH_SOCK at socket_path().
class SshAgent {
public:
    SshAgent();
    ~SshAgent();
    SshAgent(const SshAgent &) = delete;
    SshAgent &operator=(const SshAgent &) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string &error() const { return error_; }
    const std::string &socket_path() const { return socket_; }
    // Adds the private key |key_path| (without pass phrase); false on failure.
    bool add(const std::string &key_path);

private:
    std::string dir_, socket_, error_;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
};

// Runs |argv| (looked up on PATH) with |input| on standard input and the
// extra environment entries |env| ("NAME=value"); standard output and error
// go to |*output| (may be NULL). Returns the exit status, or -1 when the
// program could not run or ended by a signal.
int run_program(const std::vector<std::string> &argv, const std::string &input = "",
                std::string *output = nullptr, const std::vector<std::string> &env = {});

} // namespace zvtest

/*
 * Runs a private OpenSSH server and a private ssh-agent for tests, with a local account to log in
 * to. The SshdServer constructor prepares a scratch folder (keys, base configuration, folder for
 * programs) and then tries loopback ports until the server greets; a failure ends up as text in
 * error_. The account is made at most once per process and its password kept on disk under a file
 * lock, so test processes running side by side agree on it. Both servers remember the process that
 * started them, so that a forked child does not stop them or remove their folders.
 */
#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "support/loopback_port.h"
#include "zv_encode.h"

namespace zvtest {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Generous bounds: CI machines may be slow and loaded.
constexpr auto kReadyTimeout = std::chrono::seconds(30);
// How long stop() waits after SIGTERM before it turns to SIGKILL.
constexpr auto kStopTimeout = std::chrono::seconds(10);
// Bounds the retries after a lost race for a port; a start that fails for another reason sets
// error_ and ends the loop at once.
constexpr int kStartAttempts = 20;

constexpr const char *kUser = "zvsshtest";
// Outlives the test process: it holds the lock file and the account's stored password, which later
// runs read again.
constexpr const char *kStateDir = "/var/lib/zvtest-ssh";
// Used twice, and both must match: as the file name under /etc/pam.d and as the name of the link
// sshd is started through.
constexpr const char *kPamService = "zvtest-sshd";
// ensure_pam_service compares the installed file with this text byte for byte, so an edit here
// replaces the installed file at the next run that needs it.
constexpr const char *kPamConfig =
    "# PAM service of the private sshd that the SDK's SSH tests start.\n"
    "auth     required pam_unix.so nodelay\n"
    "account  required pam_unix.so\n"
    "session  required pam_permit.so\n"
    "password required pam_deny.so\n";

// Gives two digits per byte, high half first: 0x3c becomes "3c", and 16 bytes become 32
// characters.
std::string random_hex(size_t bytes) {
    std::random_device rd;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        unsigned v = rd() & 0xff;
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// A file that cannot be opened reads as "", the same as an empty one; callers rely on this for a
// password or PAM file that does not exist yet.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes |content| to |path| through a temporary file and a rename.
bool write_file(const std::string &path, const std::string &content, mode_t mode) {
    // The temporary file lies in the target's own folder, because rename cannot cross file
    // systems; the process id keeps two processes from writing the same one.
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // A short write counts as a failure, so a truncated file is not renamed into place.
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // The mode given to open is cut by the umask, so it is set again here. The call stands before
    // "&& ok" so that it runs after an earlier failure too; for the close below, that order is
    // what keeps the descriptor from leaking.
    ok = fchmod(fd, mode) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    unlink(tmp.c_str());
    return false;
}

// Searches PATH first and then the fixed paths in |extra|, since sbin folders are often missing
// from PATH. Returns "" when nothing executable is found.
std::string find_program(const std::string &name, std::initializer_list<const char *> extra) {
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current folder, as it does in a shell.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    for (const char *candidate : extra)
        if (access(candidate, X_OK) == 0)
            return candidate;
    return "";
}

std::string sshd_program() {
    return find_program("sshd", {"/usr/sbin/sshd", "/usr/local/sbin/sshd"});
}

// True when every folder above |path| lets other users pass and the file
// itself lets them read and run it.
bool reachable_by_others(const std::string &path) {
    std::error_code ec;
    // Links are resolved first, because the permissions that count are those of the real file and
    // the folders above it.
    fs::path p = fs::canonical(path, ec);
    if (ec)
        return false;
    struct stat st;
    // Both bits are needed: mode 0755 passes, 0711 does not.
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH))
        return false;
    // Folders need just the execute bit, which is what lets a user pass through, so 0711 is enough
    // here. The root folder is checked as well before the loop ends.
    for (fs::path dir = p.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
        if (dir == dir.root_path())
            break;
    }
    return true;
}

// A scratch folder that the test account can pass through (0711), below
// $TMPDIR when the account can reach it there, else below /tmp.
std::string make_shared_dir() {
    std::vector<std::string> bases;
    if (const char *t = getenv("TMPDIR"); t != nullptr && *t != '\0')
        bases.emplace_back(t);
    bases.emplace_back("/tmp");
    for (const std::string &base : bases) {
        struct stat st;
        if (stat(base.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            continue;
        std::string tmpl = base + "/zvsshd.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            continue;
        // mkdtemp creates the folder with mode 0700, which would shut the test account out.
        chmod(tmpl.c_str(), 0711);
        return tmpl;
    }
    return "";
}

// Repeats after partial writes and interrupted calls. On false, part of |data| may already have
// been written.
bool write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ensure_dir(const char *path, mode_t mode) {
    if (mkdir(path, mode) != 0 && errno != EEXIST)
        return false;
    // mkdir's mode is cut by the umask, and a folder that already existed may have another mode,
    // so the mode is set in both cases.
    return chmod(path, mode) == 0;
}

// Creates or repairs the test account under the machine-wide lock. Called once per process.
bool make_account(SshTestAccount *acct, std::string *why) {
    if (geteuid() != 0) {
        *why = "the SSH tests need root (they create a local test account and run sshd)";
        return false;
    }
    if (!ensure_dir(kStateDir, 0700)) {
        *why = std::string("cannot create ") + kStateDir + ": " + strerror(errno);
        return false;
    }
    // Test processes started together would otherwise race to create the account and its password.
    // Close-on-exec keeps useradd and the other helpers from holding the lock through an inherited
    // descriptor.
    const std::string lock_path = std::string(kStateDir) + "/lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        *why = "cannot lock " + lock_path + ": " + strerror(errno);
        if (lock >= 0)
            close(lock);
        return false;
    }
    // Releases the lock on every return below, error paths included.
    struct Unlock {
        int fd;
        ~Unlock() { close(fd); } // closing drops the lock
    } unlock{lock};

    std::string out;
    // The account is created when it is missing and otherwise reused, so later runs skip useradd.
    if (getpwnam(kUser) == nullptr && run_program({"useradd", "--create-home", "--shell", "/bin/sh",
                                                   "--comment", "SSH test account", kUser},
                                                  "", &out) != 0) {
        *why = "useradd " + std::string(kUser) + " failed: " + out;
        return false;
    }
    struct passwd *pw = getpwnam(kUser);
    if (pw == nullptr) {
        *why = std::string("account ") + kUser + " not found after useradd";
        return false;
    }
    // An account left from before may have another login shell, under which the commands the tests
    // send could behave differently.
    if (strcmp(pw->pw_shell, "/bin/sh") != 0 &&
        run_program({"usermod", "--shell", "/bin/sh", kUser}, "", &out) != 0) {
        *why = "usermod failed: " + out;
        return false;
    }
    // Looked up again because getpwnam returns static storage that later calls may overwrite, and
    // usermod may have changed the entry.
    pw = getpwnam(kUser);
    acct->user = kUser;
    acct->uid = pw->pw_uid;
    acct->gid = pw->pw_gid;
    acct->home = pw->pw_dir;
    // sshd changes into the home folder; a missing one only costs a warning,
    // but keep it there.
    if (access(acct->home.c_str(), F_OK) != 0) {
        // The folder is created as root, so it must be handed to the account afterwards.
        mkdir(acct->home.c_str(), 0755);
        if (chown(acct->home.c_str(), acct->uid, acct->gid) != 0) {
            *why = "cannot hand " + acct->home + " to " + kUser;
            return false;
        }
    }

    const std::string pw_path = std::string(kStateDir) + "/password";
    std::string password = read_file(pw_path);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    bool set = false;
    // Accepts a stored password of at least 16 characters, all lower-case hexadecimal digits; an
    // absent, empty or damaged file fails this and gets a new 32-digit password. Having no ':' or
    // line break in it also keeps the chpasswd line below well formed.
    if (password.size() < 16 ||
        password.find_first_not_of("0123456789abcdef") != std::string::npos) {
        password = random_hex(16);
        // Stored before the account gets it: if chpasswd then fails, the next run finds the stored
        // password, sees that the hash does not match and sets it again.
        if (!write_file(pw_path, password + "\n", 0600)) {
            *why = "cannot write " + pw_path;
            return false;
        }
        set = true;
    }
    // A new or locked account, or one whose password was changed by hand,
    // gets the stored one (again).
    struct spwd *sp = getspnam(kUser);
    // A usable hash starts with '$'; a locked account's entry starts with '!' or '*', and a
    // missing one has nothing to compare with.
    if (sp == nullptr || sp->sp_pwdp == nullptr || sp->sp_pwdp[0] != '$') {
        set = true;
    } else {
        // The stored hash carries its own method and salt, so hashing the password with it as the
        // setting yields the same string exactly when the password matches. This avoids running
        // chpasswd on every run.
        struct crypt_data data = {};
        const char *hash = crypt_r(password.c_str(), sp->sp_pwdp, &data);
        set = set || hash == nullptr || strcmp(hash, sp->sp_pwdp) != 0;
    }
    if (set && run_program({"chpasswd"}, std::string(kUser) + ":" + password + "\n", &out) != 0) {
        *why = "chpasswd failed: " + out;
        return false;
    }
    acct->password = password;

    // sshd's privilege separation needs its empty folder.
    if (!ensure_dir("/run/sshd", 0755)) {
        *why = std::string("cannot create /run/sshd: ") + strerror(errno);
        return false;
    }
    return true;
}

// Takes the same lock file as make_account, so kStateDir must exist by now and the lock must not
// be held by the caller: a second flock through another descriptor would wait for the first, even
// within one process. prepare() meets both by getting the account first.
bool ensure_pam_service(std::string *why) {
    const std::string lock_path = std::string(kStateDir) + "/lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        *why = "cannot lock " + lock_path;
        if (lock >= 0)
            close(lock);
        return false;
    }
    const std::string path = std::string("/etc/pam.d/") + kPamService;
    // The file is written just when its text differs, so repeated runs leave it alone.
    bool ok = read_file(path) == kPamConfig || write_file(path, kPamConfig, 0644);
    close(lock);
    if (!ok)
        *why = "cannot write " + path;
    return ok;
}

// The base64 blob of a public key text "type blob comment".
std::string key_blob(const std::string &pub) {
    // Splits at white space: "ssh-ed25519 AAAA host" gives "AAAA", and a text with fewer than two
    // words gives "".
    std::istringstream in(pub);
    std::string type, blob;
    in >> type >> blob;
    return blob;
}

} // namespace

// ---- Processes -------------------------------------------------------------

int run_program(const std::vector<std::string> &argv, const std::string &input, std::string *output,
                const std::vector<std::string> &env) {
    // Runs argv[0], found through PATH, with |input| on its standard input, and collects standard
    // output and standard error together in |output|. Returns the exit status, 127 when the
    // program could not be executed, or -1 when a pipe or fork failed or a signal ended the child.
    // |argv| must not be empty.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        return -1;
    }
    if (pid == 0) {
        // The copies made by dup2 lack the close-on-exec flag and survive exec, while the original
        // pipe ends close there.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // putenv keeps the pointer and not a copy; the strings live in the child's own memory
        // until exec, and the parent's environment stays unchanged.
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop the child's ends: with its own copy of out[1] open, the read loop below
    // would never see the end of the output.
    close(in[0]);
    close(out[1]);
    // Inputs are a line or two: they fit the pipe, so writing first cannot
    // block on a child that is busy writing. A child that exits without
    // reading must not end the test with SIGPIPE.
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    write_all(in[1], input);
    sigaction(SIGPIPE, &saved, nullptr);
    // Gives the child end of file, which programs such as chpasswd wait for before they act.
    close(in[1]);
    std::string text;
    char buf[4096];
    // Output is drained before waitpid, because a child with more output than the pipe holds would
    // block and never exit. The loop ends when the last holder of the write end closes it, so a
    // program that leaves a background process with that descriptor would keep it waiting.
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first caller does the work and concurrent callers wait for it. The result is kept for the
// life of the process: a failure is not tried again but returns the same reason, and the pointer
// stays valid because the account is static.
const SshTestAccount *ssh_test_account(std::string *why) {
    static std::once_flag once;
    static SshTestAccount account;
    static std::string failure;
    static bool ok = false;
    std::call_once(once, [] { ok = make_account(&account, &failure); });
    if (!ok) {
        if (why != nullptr)
            *why = failure;
        return nullptr;
    }
    return &account;
}

// ---- SshdServer --------------------------------------------------------------

bool SshdServer::available(std::string *why) {
    // Checks the requirements without creating anything, so a test can skip itself with |why|
    // before it builds a server.
    if (geteuid() != 0) {
        *why = "the SSH tests need root (they create a local test account and run sshd)";
        return false;
    }
    if (sshd_program().empty() || find_program("ssh-keygen", {"/usr/bin/ssh-keygen"}).empty()) {
        *why = "OpenSSH (sshd, ssh-keygen) is not installed (scripts/install-deps)";
        return false;
    }
    return true;
}

SshdServer::SshdServer(const SshdOptions &options) {
    if (!prepare(options))
        return;
    // start_once reports a port lost to another process as false with error_ left empty, and this
    // alone leads to another attempt. With an error text the loop ends, since a new port would not
    // help.
    for (int attempt = 0; attempt < kStartAttempts && pid_ <= 0; ++attempt)
        if (!start_once() && !error_.empty())
            break;
    if (pid_ <= 0 && error_.empty())
        error_ = "sshd did not come up";
}

bool SshdServer::prepare(const SshdOptions &options) {
    const std::string program = sshd_program();
    if (program.empty()) {
        error_ = "sshd is not installed (scripts/install-deps)";
        return false;
    }
    // The account comes first: the PAM service needs the state folder made with it, and the
    // configuration below names the user.
    const SshTestAccount *acct = ssh_test_account(&error_);
    if (acct == nullptr)
        return false;
    account_ = *acct;
    if (options.keyboard_interactive && !ensure_pam_service(&error_))
        return false;
    dir_ = make_shared_dir();
    if (dir_.empty()) {
        error_ = "cannot make a temporary folder the test account can reach";
        return false;
    }
    bin_ = dir_ + "/bin";
    config_ = dir_ + "/sshd_config";
    log_path_ = dir_ + "/sshd.log";
    if (mkdir(bin_.c_str(), 0755) != 0 || chmod(bin_.c_str(), 0755) != 0) {
        error_ = "cannot create " + bin_;
        return false;
    }
    // sshd names its PAM service after the name it was started under.
    sshd_link_ = dir_ + "/" + kPamService;
    if (symlink(program.c_str(), sshd_link_.c_str()) != 0) {
        error_ = "cannot link " + sshd_link_;
        return false;
    }
    std::string out;
    // The host key has an empty passphrase because sshd runs unattended and has nobody to ask for
    // one.
    if (run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zvtest host key", "-f",
                     dir_ + "/host_key"},
                    "", &out) != 0) {
        error_ = "ssh-keygen (host key) failed: " + out;
        return false;
    }
    host_pub_ = read_file(dir_ + "/host_key.pub");
    while (!host_pub_.empty() && host_pub_.back() == '\n')
        host_pub_.pop_back();
    { std::ofstream keys(dir_ + "/authorized_keys"); }
    // sshd reads this file with the rights of the user logging in, so others must be able to read
    // it whatever the umask was.
    chmod((dir_ + "/authorized_keys").c_str(), 0644);
    // Needs the scratch folder and authorized_keys made above, as add_key appends the new public
    // key there.
    key_ = add_key("user_key");
    if (key_.empty()) {
        error_ = "ssh-keygen (user key) failed";
        return false;
    }

    std::ostringstream conf;
    conf << "ListenAddress 127.0.0.1\n"
         << "AddressFamily inet\n"
         << "HostKey " << dir_ << "/host_key\n"
         << "PidFile none\n"
         << "AuthorizedKeysFile " << dir_
         << "/authorized_keys\n"
         // The folders above a temporary directory (/tmp) are world-writable.
         << "StrictModes no\n"
         << "UsePAM " << (options.keyboard_interactive ? "yes" : "no") << "\n"
         << "PubkeyAuthentication " << (options.publickey ? "yes" : "no") << "\n"
         << "PasswordAuthentication " << (options.password ? "yes" : "no") << "\n"
         << "KbdInteractiveAuthentication " << (options.keyboard_interactive ? "yes" : "no") << "\n"
         << "PermitEmptyPasswords no\n"
         << "PermitRootLogin no\n"
         << "AllowUsers " << account_.user << "\n"
         << "MaxAuthTries " << options.max_auth_tries << "\n"
         << "LoginGraceTime 120\n"
         << "UseDNS no\n"
         << "PrintMotd no\n"
         << "PrintLastLog no\n"
         << "X11Forwarding no\n"
         << "AllowAgentForwarding no\n"
         << "AllowTcpForwarding no\n"
         << "PermitTunnel no\n"
         << "PermitUserEnvironment no\n"
         << "SetEnv PATH=" << bin_ << ":/usr/local/bin:/usr/bin:/bin\n"
         << "LogLevel VERBOSE\n";
    if (!options.kex_algorithms.empty())
        conf << "KexAlgorithms " << options.kex_algorithms << "\n";
    if (!options.macs.empty())
        conf << "MACs " << options.macs << "\n";
    if (!options.ciphers.empty())
        conf << "Ciphers " << options.ciphers << "\n";
    // For most keywords sshd keeps the first value it reads, so these lines can add settings but
    // seldom override those above. They must not leave a Match block open, because start_once
    // appends the Port line after them and Port is not allowed inside one.
    for (const auto &line : options.extra)
        conf << line << "\n";
    // The port goes last, per start attempt.
    if (!write_file(config_ + ".base", conf.str(), 0644)) {
        error_ = "cannot write " + config_;
        return false;
    }
    return true;
}

bool SshdServer::start_once() {
    // The port is free when asked for but not reserved, so another process may take it before sshd
    // binds it; the checks below tell that case apart.
    const int port = free_loopback_port();
    if (port <= 0) {
        error_ = "no free loopback port";
        return false;
    }
    // Built afresh from the base file, so that Port lines of earlier attempts do not pile up.
    if (!write_file(config_, read_file(config_ + ".base") + "Port " + std::to_string(port) + "\n",
                    0644)) {
        error_ = "cannot write " + config_;
        return false;
    }
    // Emptied for each attempt: a bind error or listening line left by the previous one would
    // mislead the search below.
    int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd >= 0)
        close(log_fd);
    // Taken before the fork, so the child can tell whether its parent is still the same process.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork failed";
        return false;
    }
    if (pid == 0) {
        // The server must not outlive the test process, even when it crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers a parent that dies after prctl. If it died before, the child
        // already has a new parent, and no signal would come.
        if (getppid() != parent)
            _exit(1);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // Descriptors the test opened without close-on-exec would otherwise stay open in the
        // server, and a pipe or socket among them would never reach its end.
        closefrom(STDERR_FILENO + 1);
        // sshd re-executes itself by this absolute path for each connection.
        execl(sshd_link_.c_str(), sshd_link_.c_str(), "-D", "-f", config_.c_str(), "-E",
              log_path_.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }

    // Ready once this server logged its listening line and answers with
    // an SSH banner; the line guards against greeting another process's
    // server that took the port in between.
    const std::string listening =
        "Server listening on 127.0.0.1 port " + std::to_string(port) + ".";
    const auto deadline = Clock::now() + kReadyTimeout;
    while (Clock::now() < deadline) {
        int status = 0;
        // A match means the child has ended and is already reaped, so the returns in this branch
        // must not kill or wait for it again.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            const std::string text = log();
            if (text.find("Address already in use") != std::string::npos ||
                text.find("Cannot bind any address") != std::string::npos)
                return false; // another process took the port: try a new one
            error_ = "sshd ended at start: " + text;
            return false;
        }
        if (log().find(listening) != std::string::npos) {
            // Set before the connection because connect_socket reads port_; it goes back to 0 when
            // the greeting fails.
            port_ = port;
            int fd = connect_socket();
            if (fd >= 0) {
                struct pollfd p = {fd, POLLIN, 0};
                char banner[8] = {};
                // MSG_WAITALL gathers the eight bytes even when they arrive in pieces. The poll
                // limits the wait for the first of them to ten seconds.
                bool greeted = poll(&p, 1, 10000) == 1 && recv(fd, banner, 8, MSG_WAITALL) == 8 &&
                               memcmp(banner, "SSH-2.0-", 8) == 0;
                close(fd);
                if (greeted) {
                    // Set on success alone, so stop() and the destructor act on a server that
                    // really came up; the paths that fail have reaped the child themselves.
                    pid_ = pid;
                    owner_ = getpid();
                    return true;
                }
            }
            port_ = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    error_ = "sshd did not accept connections: " + log();
    return false;
}

void SshdServer::stop() {
    // A forked child of the test inherits this object but not the server.
    if (pid_ <= 0 || getpid() != owner_)
        return;
    // SIGTERM first, so that sshd can end in order. The polling loop also reaps it, and pid_ = -1
    // makes a second stop() do nothing.
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopTimeout;
    while (Clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be ignored, so the blocking wait after it comes to an end.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

SshdServer::~SshdServer() {
    stop();
    // owner_ is set by a successful start, so a negative value means that none happened and the
    // folder from prepare() still has to go. The server is stopped first because it uses files in
    // there.
    if (!dir_.empty() && (owner_ < 0 || getpid() == owner_)) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

// Leaves the private key at the returned path and the public one beside it with ".pub" added.
// Returns "" after recording a test failure. With |authorize| false, the server does not accept
// the key, which suits tests of refused logins.
std::string SshdServer::add_key(const std::string &name, const std::string &passphrase,
                                bool authorize, const std::string &type) {
    const std::string path = dir_ + "/" + name;
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N",
                                     passphrase,   "-C", name, "-f", path};
    if (type == "rsa") {
        argv.push_back("-b");
        argv.push_back("3072");
    }
    std::string out;
    if (run_program(argv, "", &out) != 0) {
        ADD_FAILURE() << "ssh-keygen failed: " << out;
        return "";
    }
    if (authorize) {
        // Appended, so keys added earlier stay valid. sshd reads the file at each login, so a
        // running server accepts the new key without a restart.
        std::ofstream keys(dir_ + "/authorized_keys", std::ios::app);
        keys << read_file(path + ".pub");
    }
    return path;
}

// The SHA-1 digest of the decoded host key blob as 40 lower-case hexadecimal digits without
// colons; "" when decoding or hashing fails.
std::string SshdServer::fingerprint() const {
    const std::string blob = key_blob(host_pub_);
    // Base64 turns four characters into at most three bytes, so a buffer of the text's length is
    // large enough.
    std::vector<unsigned char> raw(blob.size());
    size_t len = 0;
    if (zv_str_base64_to_buf(blob.data(), blob.size(), raw.data(), raw.size(), &len) != 0)
        return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    if (EVP_Digest(raw.data(), len, md, &mdlen, EVP_sha1(), nullptr) != 1)
        return "";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < mdlen; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

std::string SshdServer::known_hosts_line(const std::string &host) const {
    std::istringstream in(host_pub_);
    std::string type, blob;
    in >> type >> blob;
    return "[" + host + "]:" + std::to_string(port_) + " " + type + " " + blob;
}

std::string SshdServer::install_program(const std::string &name, const std::string &program) {
    const std::string dst = bin_ + "/" + name;
    // Removes an earlier program of that name. Symlink would fail on an existing name, and copying
    // onto an old link would overwrite the program it points to.
    unlink(dst.c_str());
    if (reachable_by_others(program)) {
        if (symlink(program.c_str(), dst.c_str()) != 0)
            ADD_FAILURE() << "cannot link " << dst;
        return dst;
    }
    std::error_code ec;
    // A build folder closed to other users would make a link useless to the test account, so it
    // gets a copy of its own that it can read and run.
    fs::copy_file(program, dst, fs::copy_options::overwrite_existing, ec);
    if (ec || chmod(dst.c_str(), 0755) != 0)
        ADD_FAILURE() << "cannot copy " << program << " to " << dst;
    return dst;
}

std::string SshdServer::install_script(const std::string &name, const std::string &body) {
    const std::string dst = bin_ + "/" + name;
    unlink(dst.c_str());
    // The body runs under /bin/sh and is found by bare name in a session, because the
    // configuration puts this folder first in PATH.
    if (!write_file(dst, "#!/bin/sh\n" + body + "\n", 0755))
        ADD_FAILURE() << "cannot write " << dst;
    return dst;
}

void SshdServer::give_to_user(const std::string &path) const {
    // chown follows links, so for a symbolic link the owner of its target changes.
    if (chown(path.c_str(), account_.uid, account_.gid) != 0)
        ADD_FAILURE() << "cannot hand " << path << " to " << account_.user;
}

// Returns a connected socket that the caller must close, or -1. It uses the current port_, which
// start_once relies on while it probes the server.
int SshdServer::connect_socket() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    while (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        if (errno == EINTR)
            continue;
        close(fd);
        return -1;
    }
    return fd;
}

std::string SshdServer::log() const {
    // Read anew on each call, so a test can poll it for lines sshd has just written.
    return read_file(log_path_);
}

// ---- SshAgent ------------------------------------------------------------------

SshAgent::SshAgent() {
    const std::string program = find_program("ssh-agent", {"/usr/bin/ssh-agent"});
    if (program.empty()) {
        error_ = "ssh-agent is not installed (scripts/install-deps)";
        return;
    }
    std::string tmpl =
        std::string(getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
        "/zvagent.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    socket_ = dir_ + "/agent.sock";
    // The same guard as in SshdServer::start_once: the agent must not outlive the test process.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork failed";
        return;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        closefrom(STDERR_FILENO + 1);
        // With -D the agent stays in the foreground, so |pid| is the agent itself and can be
        // watched, signalled and reaped.
        execl(program.c_str(), program.c_str(), "-D", "-a", socket_.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    const auto deadline = Clock::now() + kReadyTimeout;
    while (Clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            error_ = "ssh-agent ended at start";
            return;
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the last byte is left alone, so the path stays terminated. A
        // path that does not fit sun_path would be cut, so the temporary folder's path has to be
        // short.
        strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
        // A successful connect is the proof of readiness: the socket file can exist a moment
        // before the agent listens on it.
        bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
        if (fd >= 0)
            close(fd);
        if (up) {
            pid_ = pid;
            owner_ = getpid();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    error_ = "ssh-agent did not open its socket";
}

SshAgent::~SshAgent() {
    // A forked child skips this, since the agent is not its own to stop.
    if (pid_ > 0 && getpid() == owner_) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty() && (owner_ < 0 || getpid() == owner_)) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

bool SshAgent::add(const std::string &key_path) {
    std::string out;
    // SSH_AUTH_SOCK is set for this one child, so the key goes to this agent and not to one the
    // user may be running, and the test's own environment is untouched.
    int rc = run_program({"ssh-add", "-q", key_path}, "", &out, {"SSH_AUTH_SOCK=" + socket_});
    if (rc != 0)
        ADD_FAILURE() << "ssh-add " << key_path << " failed: " << out;
    return rc == 0;
}

} // namespace zvtest

/*
 * zv_ssh.cpp - the SSH control channel over libssh2.
 */
#include "zv_ssh.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "zv_encode_internal.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_sock.h"
#include "zv_sockaddr.h"
#include "zv_str.h"
#include "zv_sync.h"
#include "zv_thread.h"

namespace {

// Each pass of the login loop withdraws a permission or uses up one
// keyboard-interactive attempt, so a handful of passes always suffices;
// the bound only guards against a server answering in unforeseen ways.
constexpr int kMaxAuthPasses = 12;
// How long a closing feed waits for the server to close its end (ms).
constexpr int kCloseWaitMs = 2000;
// Bytes of the remote error output kept as the feed's error text.
constexpr size_t kStderrTextMax = 255;

zv_ssh_feed_t *ssh_of(zv_feed_t *feed) {
    // The SSH feed begins with its zv_feed_t head.
    return reinterpret_cast<zv_ssh_feed_t *>(feed);
}

void set_text(zv_ssh_feed_t *f, const char *text) {
    zv_str_ncpy(f->feed.errstr, text != nullptr ? text : "", sizeof(f->feed.errstr));
}

void clear_text(zv_ssh_feed_t *f) {
    f->feed.errstr[0] = '\0';
}

// Stores the session's last error (code and text) in the feed.
void store_last_error(zv_ssh_feed_t *f, int code) {
    f->last_error = code;
    char *msg = nullptr;
    int len = 0;
    if (f->session != nullptr)
        libssh2_session_last_error(f->session, &msg, &len, 0);
    if (msg == nullptr || len <= 0) {
        set_text(f, "SSH error");
        return;
    }
    zv_str_nto(f->feed.errstr, msg, static_cast<size_t>(len), sizeof(f->feed.errstr), nullptr);
}

int effective_timeout(const zv_ssh_feed_t *f) {
    if (f->timeout_ms == 0)
        return ZV_SSH_DEFAULT_TIMEOUT_MS;
    return f->timeout_ms < 0 ? 0 : f->timeout_ms;
}

void bound_blocking_calls(zv_ssh_feed_t *f) {
    if (f->session != nullptr)
        libssh2_session_set_timeout(f->session, effective_timeout(f));
}

// Sends a keep-alive when one is due and copies the directions the SSH
// library waits for into the feed's two wait bits.
void after_transfer(zv_ssh_feed_t *f) {
    int next = 0;
    int rc = libssh2_keepalive_send(f->session, &next);
    if (rc != 0)
        zv_log("_convert_wait_flags() failed to send keep alive, rc %d", rc);
    int dirs = libssh2_session_block_directions(f->session);
    uint32_t bits = 0;
    if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND)
        bits |= ZV_FEED_WAIT_READ;
    if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND)
        bits |= ZV_FEED_WAIT_WRITE;
    std::atomic_ref<uint32_t> flags(f->feed.flags);
    uint32_t old = flags.load();
    while (!flags.compare_exchange_weak(old,
                                        (old & ~(ZV_FEED_WAIT_READ | ZV_FEED_WAIT_WRITE)) | bits)) {
    }
}

// The remote output ended. Its exit status follows the end of the output
// on the wire, so it is read only once the server has closed the channel.
int end_of_output(zv_ssh_feed_t *f) {
    int rc = libssh2_channel_wait_closed(f->channel);
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        clear_text(f);
        return EAGAIN;
    }
    int status = libssh2_channel_get_exit_status(f->channel);
    char *signame = nullptr;
    size_t signame_len = 0;
    if (status == 0) {
        libssh2_channel_get_exit_signal(f->channel, &signame, &signame_len, nullptr, nullptr,
                                        nullptr, nullptr);
        if (signame == nullptr)
            return 0;
    }
    if (f->feed.errstr[0] == '\0') {
        if (status == 127) {
            set_text(f, "Server process failed to start: permissions?");
        } else {
            char text[kStderrTextMax + 1];
            int n = zv_ssh_read_stderr(f, text, sizeof(text));
            if (n > 0)
                set_text(f, text);
            else if (signame != nullptr)
                snprintf(f->feed.errstr, sizeof(f->feed.errstr),
                         "Server process killed by signal %.*s", static_cast<int>(signame_len),
                         signame);
            else
                snprintf(f->feed.errstr, sizeof(f->feed.errstr),
                         "Server process exited with status %d", status);
        }
    }
    if (signame != nullptr)
        libssh2_free(f->session, signame);
    return EIO;
}

// ---- Host keys ----------------------------------------------------------------

void hex_of(const unsigned char *bytes, size_t n, char *out) {
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = zv_str_hex_lc_chars[bytes[i] >> 4];
        out[2 * i + 1] = zv_str_hex_lc_chars[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

// "SHA256:<Base64 without padding>", the form other SSH tools print.
std::string sha256_text(LIBSSH2_SESSION *session) {
    const char *hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (hash == nullptr)
        return "SHA256:?";
    char b64[64];
    if (zv_str_buf_to_base64(hash, 32, b64, sizeof(b64)) != 0)
        return "SHA256:?";
    std::string text = std::string("SHA256:") + b64;
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

int known_host_key_bits(int hostkey_type) {
    switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
        return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
        return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
        return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
        return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
        return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
        return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
        return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

std::string known_hosts_path() {
    const char *home = getenv("HOME");
    std::string dir;
    if (home != nullptr && *home != '\0') {
        dir = home;
    } else {
        struct passwd pw, *found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr)
            dir = found->pw_dir;
    }
    if (dir.empty())
        return "";
    return dir + "/.ssh/known_hosts";
}

// Loads every line of |path| that the SSH library understands; lines it
// does not (markers, key types it lacks) are skipped rather than ending
// the load, so that an entry further down still counts. Returns the number
// of entries, -1 when the file cannot be opened.
int load_known_hosts(LIBSSH2_KNOWNHOSTS *hosts, const std::string &path) {
    FILE *fp = fopen(path.c_str(), "re");
    if (fp == nullptr)
        return -1;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    int entries = 0, lineno = 0;
    while ((len = getline(&line, &cap, fp)) >= 0) {
        ++lineno;
        if (libssh2_knownhost_readline(hosts, line, static_cast<size_t>(len),
                                       LIBSSH2_KNOWNHOST_FILE_OPENSSH) == 0)
            ++entries;
        else if (zv_dbg_level() > 0)
            zv_dbg("[zvssh] %s:%d: line skipped", path.c_str(), lineno);
    }
    free(line);
    fclose(fp);
    return entries;
}

// The names under which the server may be listed: "name" for port 22,
// "[name]:port" for any other port.
std::string known_host_name(const std::string &host, int port) {
    if (port == 22)
        return host;
    return "[" + host + "]:" + std::to_string(port);
}

// The numeric peer address of |fd| (IPv4-mapped addresses as IPv4) and port.
bool peer_address(int fd, std::string *addr, int *port) {
    zv_sock_addr_t sa{};
    socklen_t len = sizeof(sa);
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0)
        return false;
    if (sa.ss_family == AF_INET6) {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            struct sockaddr_in in4 {};
            in4.sin_family = AF_INET;
            in4.sin_port = in6->sin6_port;
            memcpy(&in4.sin_addr, &in6->sin6_addr.s6_addr[12], 4);
            memset(&sa, 0, sizeof(sa));
            memcpy(&sa, &in4, sizeof(in4));
        }
    }
    char text[ZV_SOCK_IPADDRSTR_LEN];
    if (zv_sock_get_ipaddrstr(&sa, text, sizeof(text)) != 0)
        return false;
    *addr = text;
    *port = ntohs(zv_sock_get_port(&sa));
    return true;
}

// Checks the server's key against the user's known-hosts file. Returns 0
// when it matches or the host is not listed (a warning), ECONNINSECURE
// when a listed key of the same type differs.
int check_known_hosts(zv_ssh_feed_t *f, const char *sha1) {
    size_t keylen = 0;
    int keytype = 0;
    const char *key = libssh2_session_hostkey(f->session, &keylen, &keytype);
    if (key == nullptr) {
        zv_err("[zvssh] the server's host key is not available");
        return ECONNINSECURE;
    }
    std::vector<std::string> names;
    std::string addr;
    int port = 22;
    const bool have_addr = peer_address(f->feed.rfd, &addr, &port);
    if (f->host_name[0] != '\0')
        names.push_back(known_host_name(f->host_name, port));
    if (have_addr) {
        std::string by_addr = known_host_name(addr, port);
        if (names.empty() || names[0] != by_addr)
            names.push_back(by_addr);
    }
    const std::string path = known_hosts_path();
    const std::string sha256 = sha256_text(f->session);
    const char *shown = names.empty() ? "the server" : names[0].c_str();

    LIBSSH2_KNOWNHOSTS *hosts = libssh2_knownhost_init(f->session);
    if (hosts == nullptr) {
        zv_err("[zvssh] cannot check %s against the known hosts: out of memory", shown);
        return ENOMEM;
    }
    const int entries = path.empty() ? -1 : load_known_hosts(hosts, path);
    const int typemask =
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | known_host_key_bits(keytype);
    int result = 0;
    bool listed = false;
    for (const std::string &name : names) {
        if (entries <= 0)
            break;
        int rc = libssh2_knownhost_checkp(hosts, name.c_str(), -1, key, keylen, typemask, nullptr);
        if (rc == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
            zv_dbg("[zvssh] host key of %s matches %s", name.c_str(), path.c_str());
            listed = true;
            break;
        }
        if (rc == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
            zv_err("[zvssh] host key of %s differs from the one in %s: fingerprint %s (%s) - "
                   "possible man-in-the-middle attack",
                   name.c_str(), path.c_str(), sha1, sha256.c_str());
            listed = true;
            result = ECONNINSECURE;
            break;
        }
    }
    // An error line, where an application sees warnings: nothing checked this key.
    if (!listed)
        zv_err("[zvssh] Warning: %s is not a known host (%s); host-key fingerprint %s (%s) "
               "accepted without verification",
               shown, path.empty() ? "no known_hosts file" : path.c_str(), sha1, sha256.c_str());
    libssh2_knownhost_free(hosts);
    return result;
}

// ---- Authentication -------------------------------------------------------------

// True when |method| is a whole item of the server's list |list|.
bool offers(const char *list, const char *method) {
    if (list == nullptr)
        return false;
    const size_t n = strlen(method);
    for (const char *p = list; (p = strstr(p, method)) != nullptr; p += n) {
        bool starts = p == list || p[-1] == ' ' || p[-1] == ',';
        bool ends = p[n] == '\0' || p[n] == ' ' || p[n] == ',';
        if (starts && ends)
            return true;
    }
    return false;
}

// A question that asks for the login password: hidden input and
// "password" in its text.
bool asks_for_password(const LIBSSH2_USERAUTH_KBDINT_PROMPT &p) {
    if (p.echo != 0 || p.text == nullptr)
        return false;
    static const char word[] = "password";
    const size_t n = sizeof(word) - 1;
    for (size_t i = 0; i + n <= p.length; ++i)
        if (strncasecmp(p.text + i, word, n) == 0)
            return true;
    return false;
}

char *heap_copy(const char *text, size_t len) {
    char *out = static_cast<char *>(malloc(len + 1));
    if (out == nullptr)
        return nullptr;
    memcpy(out, text, len);
    out[len] = '\0';
    return out;
}

// Clears the authentication-time fields when the login ends.
struct AuthScope {
    zv_ssh_feed_t *f;
    AuthScope(zv_ssh_feed_t *feed, zv_ssh_prompt_cb_t cb, void *udata, const char *password)
        : f(feed) {
        f->prompt_cb = cb;
        f->prompt_udata = udata;
        f->password = password;
    }
    ~AuthScope() {
        f->prompt_cb = nullptr;
        f->prompt_udata = nullptr;
        f->password = nullptr;
    }
    AuthScope(const AuthScope &) = delete;
    AuthScope &operator=(const AuthScope &) = delete;
};

struct Answer {
    char text[ZV_SSH_ANSWER_SIZE] = {};
    ~Answer() { explicit_bzero(text, sizeof(text)); }
};

// Why the key file took no part in the login, when that is this end's doing rather than the
// server's: the server then never saw the key, and "authentication failed" would mislead.
struct KeyProblem {
    int code = 0; // 0 none; the system's errno of a file that cannot be read; EPERM for a
                  // file the SSH library cannot use as a key
    char text[ZV_FEED_ERRSTR_SIZE] = {};
};

void try_key_file(zv_ssh_feed_t *f, const char *user, const char *keyfile, const char *passphrase,
                  KeyProblem *problem) {
    const unsigned ulen = static_cast<unsigned>(strlen(user));
    zv_dbg("[zvssh] Trying public-key authentication from file %s", keyfile);
    // The SSH library says only "file error" for a file that is missing, unreadable or no key.
    const int fd = open(keyfile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        snprintf(problem->text, sizeof(problem->text), "SSH key file %s cannot be read: %s",
                 keyfile, strerror(e));
        problem->code = e;
        zv_err("[zvssh] %s", problem->text);
        return;
    }
    close(fd);
    int rc = libssh2_userauth_publickey_fromfile_ex(f->session, user, ulen, nullptr, keyfile,
                                                    passphrase);
    if (rc == 0)
        return;
    zv_dbg("[zvssh] SSH public key authentication failed, libssh2 err=%d", rc);
    if (rc == LIBSSH2_ERROR_FILE && (passphrase != nullptr || f->prompt_cb == nullptr)) {
        snprintf(problem->text, sizeof(problem->text),
                 "SSH key file %s cannot be used: wrong pass phrase, or not a private key",
                 keyfile);
        problem->code = EPERM;
        zv_err("[zvssh] %s", problem->text);
        return;
    }
    if (rc != LIBSSH2_ERROR_FILE)
        return;
    Answer answer;
    if (f->prompt_cb("Key passphrase: ", 16, answer.text, sizeof(answer.text), f->prompt_udata) !=
            0 ||
        answer.text[0] == '\0')
        return;
    zv_dbg("[zvssh] Trying SSH public-key authentication w/pw");
    rc = libssh2_userauth_publickey_fromfile_ex(f->session, user, ulen, nullptr, keyfile,
                                                answer.text);
    if (rc != 0)
        zv_log("[zvssh] SSH PK/pw auth fails too");
}

void try_agent(zv_ssh_feed_t *f, const char *user) {
    zv_dbg("[zvssh] Trying SSH-agent public-key authentication");
    LIBSSH2_AGENT *agent = libssh2_agent_init(f->session);
    if (agent == nullptr)
        return;
    if (libssh2_agent_connect(agent) != 0) {
        zv_dbg("[zvssh] cannot connect to SSH-agent");
        libssh2_agent_free(agent);
        return;
    }
    if (libssh2_agent_list_identities(agent) != 0) {
        zv_dbg("[zvssh] SSH-agent identities not available");
    } else {
        struct libssh2_agent_publickey *id = nullptr, *prev = nullptr;
        for (;;) {
            int rc = libssh2_agent_get_identity(agent, &id, prev);
            if (rc == 1) {
                zv_log("[zvssh] tried all SSH-agent identities");
                break;
            }
            if (rc < 0) {
                zv_log("[zvssh] get SSH-agent identity failed");
                break;
            }
            rc = libssh2_agent_userauth(agent, user, id);
            if (rc == 0) {
                zv_log("[zvssh] %s authenticated with SSH-agent key %s", user,
                       id->comment != nullptr ? id->comment : "");
                break;
            }
            // The server refusing one key (a failed query or a failed
            // signature) moves on to the agent's next key.
            if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED ||
                rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) {
                zv_log("[zvssh] %s not authorized with SSH-agent key \"%s\"", user,
                       id->comment != nullptr ? id->comment : "");
                prev = id;
                continue;
            }
            char *msg = nullptr;
            int len = 0;
            libssh2_session_last_error(f->session, &msg, &len, 0);
            zv_log("[zvssh] failure during public-key authentication, %.*s (%d)", len,
                   msg != nullptr ? msg : "", -rc);
            break;
        }
    }
    libssh2_agent_disconnect(agent);
    libssh2_agent_free(agent);
}

int keyboard_interactive(zv_ssh_feed_t *f, const char *user) {
    f->kbdint_rounds = 0;
    return libssh2_userauth_keyboard_interactive_ex(f->session, user,
                                                    static_cast<unsigned>(strlen(user)),
                                                    vrel_detail::_ssh_keyboard_interactive_query);
}

// Logs the user in by the methods the server offers, in this order: the
// key file (with |password| as its pass phrase; tried before the server's
// list is asked for), else the agent; the login
// password (never the pass phrase), or keyboard-interactive answered with
// it; keyboard-interactive through the prompt callback, a bounded number
// of times.
void authenticate(zv_ssh_feed_t *f, const char *user, const char *password, const char *keyfile,
                  zv_ssh_prompt_cb_t prompt_cb, void *udata, KeyProblem *problem) {
    const bool have_key = keyfile != nullptr && keyfile[0] != '\0';
    const char *passphrase = have_key ? password : nullptr;
    const char *login_password = have_key ? nullptr : password;
    AuthScope scope(f, prompt_cb, udata, login_password);
    bool may_key = true, may_agent = true, may_password = true;
    int kbdint_attempts = 0;
    const unsigned ulen = static_cast<unsigned>(strlen(user));

    // A key file goes first, before the method list is asked for: asking is
    // a round trip of its own (a "none" request), and a server that takes
    // keys at all answers the key's request with the same list when it
    // refuses it. Only then is the list needed for the other methods.
    if (have_key) {
        may_key = false;
        try_key_file(f, user, keyfile, passphrase, problem);
        if (libssh2_userauth_authenticated(f->session))
            return;
    }
    // The server's method list is asked for once: each further request
    // leaks the previous answer inside the SSH library of this platform
    // (1.10), and the permissions below already move on from every method
    // tried, also after a partial success.
    const char *offered = libssh2_userauth_list(f->session, user, ulen);
    if (offered == nullptr) {
        zv_dbg("[zvssh] No authentication methods may continue");
        return;
    }
    const std::string methods = offered;
    const char *list = methods.c_str();
    for (int pass = 0; pass < kMaxAuthPasses; ++pass) {
        zv_dbg("[zvssh] SSH server allows: %s", list);
        if (have_key && may_key && offers(list, "publickey")) {
            may_key = false;
            try_key_file(f, user, keyfile, passphrase, problem);
        } else if (may_agent && !have_key && offers(list, "publickey")) {
            may_agent = false;
            try_agent(f, user);
        } else if (may_password && (login_password != nullptr || f->prompt_cb != nullptr) &&
                   offers(list, "password")) {
            Answer answer;
            const char *secret = login_password;
            if (secret == nullptr) {
                if (f->prompt_cb("Password: ", 10, answer.text, sizeof(answer.text),
                                 f->prompt_udata) != 0) {
                    may_password = false;
                    continue;
                }
                secret = answer.text;
            }
            zv_dbg("[zvssh] Doing SSH password authentication");
            int rc = libssh2_userauth_password_ex(f->session, user, ulen, secret,
                                                  static_cast<unsigned>(strlen(secret)), nullptr);
            if (rc != 0)
                zv_dbg("[zvssh] SSH password authentication failed, libssh2 err=%d", rc);
            may_password = false;
        } else if (may_password && login_password != nullptr &&
                   offers(list, "keyboard-interactive")) {
            zv_dbg("[zvssh] Trying keyboard-non-interactive");
            int rc = keyboard_interactive(f, user);
            if (rc != 0)
                zv_dbg("[zvssh] SSH keyboard-non-interactive authentication failed, libssh2 err=%d",
                       rc);
            may_password = false;
        } else if (f->prompt_cb != nullptr && kbdint_attempts < ZV_SSH_KBDINT_ATTEMPTS &&
                   offers(list, "keyboard-interactive")) {
            ++kbdint_attempts;
            int rc = keyboard_interactive(f, user);
            if (rc != 0)
                zv_dbg("[zvssh] SSH keyboard-interactive authentication failed, libssh2 err=%d",
                       rc);
        } else {
            zv_dbg("[zvssh] No methods left to try");
            return;
        }
        if (libssh2_userauth_authenticated(f->session))
            return;
    }
    zv_log("[zvssh] giving up authentication after %d attempts", kMaxAuthPasses);
}

// libssh2 trace handler.
void _feed_tracer(LIBSSH2_SESSION *, void *, const char *data, size_t length) {
    if (length > 0 && data[length - 1] == '\n')
        --length;
    zv_log("%.*s", static_cast<int>(length), data);
}

// Waits (at most |ms|) for the server to close its end after our disconnect
// message, reading what it still sends: closing a socket with unread bytes
// resets the connection, and the reset can overtake the message.
void drain_until_closed(int fd, int ms) {
    shutdown(fd, SHUT_WR);
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return;
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return;
    }
}

int _disconnect_and_free(zv_ssh_feed_t *f) {
    zv_sock_t sock = f->feed.rfd;
    const bool connected = f->session != nullptr;
    zv_ssh_disconnect(f, 0, "");
    if (sock != -1 && connected)
        drain_until_closed(sock, kCloseWaitMs);
    if (sock != -1) {
        int rc = zv_sock_close(&sock);
        if (rc != 0) {
            char text[128];
            zv_err("[zvssh][feed %p] error closing socket: %s (%d)", static_cast<void *>(f),
                   zv_platform_errstr_inline(rc, text, sizeof(text)), rc);
        }
    }
    free(f);
    return 0;
}

/*
 * One step of a goodbye bounded by |deadline|: |call| again while the SSH library would block,
 * waiting on the socket in the directions it names. The call's result, or LIBSSH2_ERROR_TIMEOUT
 * once the deadline passed.
 */
template <typename F>
int step_until(zv_ssh_feed_t *f, std::chrono::steady_clock::time_point deadline, F call) {
    for (;;) {
        const int rc = call();
        if (rc != LIBSSH2_ERROR_EAGAIN)
            return rc;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return LIBSSH2_ERROR_TIMEOUT;
        const int dirs = libssh2_session_block_directions(f->session);
        short events = 0;
        if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND)
            events |= POLLIN;
        if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND)
            events |= POLLOUT;
        // Nothing named to wait for: a short look, so that the loop does not spin.
        const long long wait = events != 0 ? left : std::min<long long>(left, 10);
        struct pollfd p = {f->feed.rfd, events != 0 ? events : static_cast<short>(POLLIN), 0};
        if (poll(&p, 1, static_cast<int>(wait)) < 0 && errno != EINTR)
            return LIBSSH2_ERROR_SOCKET_RECV;
    }
}

void *disconnect_and_free_main(void *arg) {
    zv_thread_setname("zv-ssh-close");
    _disconnect_and_free(static_cast<zv_ssh_feed_t *>(arg));
    return nullptr;
}

} // namespace

extern "C" {

int zv_ssh_init(void) {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
    zv_openssl_locking_init();
    int rc = libssh2_init(LIBSSH2_INIT_NO_CRYPTO);
    if (rc != 0) {
        zv_err("zv_ssh_init: Failed to initialize libssh2 (error %d)", rc);
        return EINVAL;
    }
    return 0;
}

int zv_ssh_fini(void) {
    libssh2_exit();
    zv_openssl_locking_fini();
    return 0;
}

zv_ssh_feed_t *zv_ssh_create_feed(void) {
    auto *feed = static_cast<zv_ssh_feed_t *>(calloc(1, sizeof(zv_ssh_feed_t)));
    // No socket yet: a zero would name standard input to the closing and
    // blocking-mode calls.
    if (feed != nullptr)
        feed->feed.rfd = feed->feed.wfd = -1;
    return feed;
}

zv_ssh_feed_t *zv_ssh_init_feed(int init_library, int library_crypto) {
    if (init_library != 0) {
        int rc = libssh2_init(library_crypto != 0 ? 0 : LIBSSH2_INIT_NO_CRYPTO);
        if (rc != 0) {
            zv_err("zv_ssh_init: Failed to initialize libssh2 (error %d)", rc);
            return nullptr;
        }
    }
    return zv_ssh_create_feed();
}

int zv_ssh_set_host_name(zv_ssh_feed_t *feed, const char *host) {
    ZV_ASSERT_ARG(feed != nullptr);
    if (feed == nullptr)
        return EINVAL;
    zv_str_ncpy(feed->host_name, host != nullptr ? host : "", sizeof(feed->host_name));
    for (char *p = feed->host_name; *p != '\0'; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return 0;
}

int zv_ssh_set_timeout(zv_ssh_feed_t *feed, int ms) {
    ZV_ASSERT_ARG(feed != nullptr);
    if (feed == nullptr)
        return EINVAL;
    feed->timeout_ms = ms;
    return 0;
}

int zv_ssh_connect(zv_ssh_feed_t *feed, int *sock, char *fingerprint, const char *user,
                   const char *password, const char *keyfile, zv_ssh_prompt_cb_t prompt_cb,
                   void *udata, const char *command, int keepalive, int test_login) {
    if (feed == nullptr)
        return ENOMEM;
    ZV_ASSERT_ARG(sock != nullptr && user != nullptr && (command != nullptr || test_login));
    if (sock == nullptr || user == nullptr || (command == nullptr && !test_login)) {
        set_text(feed, "missing socket, user or remote command");
        return EINVAL;
    }
    if (feed->session != nullptr) {
        set_text(feed, "SSH feed already connected");
        return EISCONN;
    }
    feed->feed.rfd = *sock;
    feed->feed.wfd = *sock;
    feed->feed.readv = vrel_detail::_ssh2_readv;
    feed->feed.writev = vrel_detail::_ssh2_writev;
    feed->channel = nullptr;
    feed->last_error = 0;
    feed->host_fingerprint[0] = '\0';
    clear_text(feed);

    feed->session = libssh2_session_init_ex(nullptr, nullptr, nullptr, feed);
    if (feed->session == nullptr) {
        zv_err("[zvssh] memory allocation failure during ssh session initialization");
        set_text(feed, "failed to initialize ssh library");
        return ENOMEM;
    }
    libssh2_trace_sethandler(feed->session, feed, _feed_tracer);
    int mask = LIBSSH2_TRACE_ERROR;
    if (zv_dbg_level() >= 2)
        mask |= LIBSSH2_TRACE_AUTH | LIBSSH2_TRACE_KEX;
    else if (zv_dbg_level() == 1)
        mask |= LIBSSH2_TRACE_AUTH;
    libssh2_trace(feed->session, mask);
    libssh2_session_set_blocking(feed->session, 1);
    bound_blocking_calls(feed);

    // Key exchange, login and the session's control messages are small writes that
    // wait for answers: Nagle would hold each one behind the previous one's
    // acknowledgement. Not a TCP socket (a test's socket pair): nothing to turn off.
    const int one = 1;
    zv_sock_t tcp = *sock;
    if (zv_sock_set_tcp_nodelay(&tcp, &one) != 0)
        zv_dbg("[zvssh] TCP_NODELAY not set on the SSH connection");

    int rc = libssh2_session_handshake(feed->session, *sock);
    if (rc < 0) {
        zv_err("[zvssh] SSH connection startup failed, err = %d", rc);
        return zv_ssh_disconnect(feed, ECONNREFUSED, "SSH connection startup failed");
    }

    const char *hash = libssh2_hostkey_hash(feed->session, LIBSSH2_HOSTKEY_HASH_SHA1);
    if (hash == nullptr) {
        zv_err("[zvssh] the server's host-key hash is not available");
        return zv_ssh_disconnect(feed, ECONNINSECURE,
                                 "SSH host-key authentication failed - no host key");
    }
    char fp[ZV_SSH_FINGERPRINT_LEN + 1];
    hex_of(reinterpret_cast<const unsigned char *>(hash), 20, fp);
    zv_log("[zvssh] remote host-key fingerprint %40s", fp);
    memcpy(feed->host_fingerprint, fp, sizeof(fp));
    if (fingerprint != nullptr && fingerprint[0] != '\0') {
        if (strncmp(fingerprint, fp, sizeof(fp)) != 0) {
            zv_err("[zvssh] check-against host-key fingerprint %40.40s", fingerprint);
            return zv_ssh_disconnect(feed, ECONNINSECURE,
                                     "SSH host-key authentication failed - fingerprint mismatch");
        }
    } else {
        if (fingerprint != nullptr)
            memcpy(fingerprint, fp, sizeof(fp));
        rc = check_known_hosts(feed, fp);
        if (rc == ECONNINSECURE)
            return zv_ssh_disconnect(feed, ECONNINSECURE,
                                     "SSH host-key authentication failed - known_hosts mismatch");
        if (rc != 0)
            return zv_ssh_disconnect(feed, rc, "SSH host-key check failed");
    }

    KeyProblem key_problem;
    if (!libssh2_userauth_authenticated(feed->session))
        authenticate(feed, user, password, keyfile, prompt_cb, udata, &key_problem);
    if (!libssh2_userauth_authenticated(feed->session)) {
        // The server's refusal does not say whether the user or the secret was wrong; a key
        // that never reached it is named.
        if (key_problem.code != 0)
            return zv_ssh_disconnect(feed, key_problem.code, key_problem.text);
        return zv_ssh_disconnect(feed, EPERM, "SSH authentication failed");
    }
    if (test_login) {
        zv_log("[zvssh] test login succeeded, exiting.");
        return zv_ssh_disconnect(feed, 0, nullptr);
    }

    zv_log("[zvssh] authentication succeeded, proceeding.");
    feed->channel =
        libssh2_channel_open_ex(feed->session, "session", 7, 0x10000, 0x8000, nullptr, 0);
    if (feed->channel == nullptr) {
        zv_err("[zvssh] SSH session open failed");
        return zv_ssh_disconnect(feed, EIO, "Failed to negotiate ssh session");
    }
    libssh2_channel_handle_extended_data2(feed->channel, LIBSSH2_CHANNEL_EXTENDED_DATA_NORMAL);
    rc = libssh2_channel_process_startup(feed->channel, "exec", 4, command,
                                         static_cast<unsigned>(strlen(command)));
    if (rc != 0) {
        zv_err("Failed to start remote command, libssh2 result %d", rc);
        return zv_ssh_disconnect(feed, EIO, "Failed to start remote command");
    }
    if (keepalive != 0)
        libssh2_keepalive_config(feed->session, 1, static_cast<unsigned>(keepalive));
    // The running channel has the feed's own time-outs; an idle peer is no error.
    libssh2_session_set_timeout(feed->session, 0);
    return 0;
}

int zv_ssh_disconnect(zv_ssh_feed_t *feed, int code, const char *text) {
    ZV_ASSERT_ARG(feed != nullptr);
    if (feed == nullptr)
        return EINVAL;
    zv_dbg("[zvssh][feed %p][session %p][channel %p] disconnect", static_cast<void *>(feed),
           static_cast<void *>(feed->session), static_cast<void *>(feed->channel));
    if (feed->session != nullptr) {
        libssh2_session_set_blocking(feed->session, 1);
        // The SSH library waits on a non-blocking socket, which is what lets
        // the time-out bound a peer that never answers.
        if (feed->feed.rfd >= 0) {
            zv_sock_t s = feed->feed.rfd;
            zv_sock_set_nonblocking(&s);
        }
        bound_blocking_calls(feed);
    }
    if (feed->channel != nullptr) {
        LIBSSH2_CHANNEL *ch = feed->channel;
        int rc = libssh2_channel_send_eof(ch);
        if (rc != 0)
            zv_log("[zvssh] channel eof send rc=%d", rc);
        libssh2_keepalive_config(feed->session, 1, 10);
        rc = libssh2_channel_wait_eof(ch);
        if (rc != 0)
            zv_log("[zvssh] channel eof wait rc=%d", rc);
        zv_dbg("[zvssh][feed %p] disconnect channel eof", static_cast<void *>(feed));
        rc = libssh2_channel_flush_ex(ch, 0);
        if (rc < 0)
            zv_log("[zvssh] channel flush rc=%d", rc);
        rc = libssh2_channel_close(ch);
        if (rc != 0)
            zv_log("[zvssh] channel close rc=%d", rc);
        rc = libssh2_channel_wait_closed(ch);
        if (rc != 0)
            zv_log("[zvssh] channel wait close rc=%d", rc);
        zv_dbg("[zvssh][feed %p] disconnect channel closed", static_cast<void *>(feed));
        libssh2_channel_free(ch);
        feed->channel = nullptr;
    }
    if (feed->session != nullptr) {
        int last = libssh2_session_last_errno(feed->session);
        if (last != LIBSSH2_ERROR_SOCKET_DISCONNECT && last != LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE &&
            last != LIBSSH2_ERROR_KEX_FAILURE) {
            zv_dbg("[zvssh][feed %p] session disconnect", static_cast<void *>(feed));
            int rc = libssh2_session_disconnect_ex(feed->session, SSH_DISCONNECT_BY_APPLICATION,
                                                   text != nullptr ? text : "", "");
            if (rc != 0)
                zv_log("[zvssh] session disconnect rc=%d", rc);
        }
        zv_dbg("[zvssh][feed %p] session free", static_cast<void *>(feed));
        libssh2_session_free(feed->session);
        feed->session = nullptr;
    }
    zv_feed_fini(&feed->feed);
    if (text != nullptr)
        set_text(feed, text);
    zv_dbg("[zvssh][feed %p] disconnect done errcode=%d errstr=%s", static_cast<void *>(feed), code,
           text != nullptr && text[0] != '\0' ? text : "-");
    return code;
}

int zv_ssh_disconnect_within(zv_ssh_feed_t *feed, int code, const char *text, int ms) {
    ZV_ASSERT_ARG(feed != nullptr);
    if (feed == nullptr)
        return EINVAL;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    zv_dbg("[zvssh][feed %p][session %p][channel %p] disconnect within %d ms",
           static_cast<void *>(feed), static_cast<void *>(feed->session),
           static_cast<void *>(feed->channel), ms);
    bool late = false;
    if (feed->session != nullptr) {
        // The waits are this function's own, on the socket, each up to what is left.
        libssh2_session_set_blocking(feed->session, 0);
        if (feed->feed.rfd >= 0) {
            zv_sock_t s = feed->feed.rfd;
            zv_sock_set_nonblocking(&s);
        }
        auto step = [&](const char *what, auto call) {
            if (late)
                return;
            const int rc = step_until(feed, deadline, call);
            if (rc == LIBSSH2_ERROR_TIMEOUT) {
                late = true;
                zv_log("[zvssh] %s: no answer from the peer within %d ms", what, ms);
            } else if (rc < 0) {
                zv_log("[zvssh] %s rc=%d", what, rc);
            }
        };
        if (feed->channel != nullptr) {
            LIBSSH2_CHANNEL *ch = feed->channel;
            step("channel eof send", [ch] { return libssh2_channel_send_eof(ch); });
            step("channel eof wait", [ch] { return libssh2_channel_wait_eof(ch); });
            step("channel close", [ch] { return libssh2_channel_close(ch); });
            step("channel wait close", [ch] { return libssh2_channel_wait_closed(ch); });
        }
        const int last = libssh2_session_last_errno(feed->session);
        if (last != LIBSSH2_ERROR_SOCKET_DISCONNECT && last != LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE &&
            last != LIBSSH2_ERROR_KEX_FAILURE) {
            LIBSSH2_SESSION *session = feed->session;
            const char *why = text != nullptr ? text : "";
            step("session disconnect", [session, why] {
                return libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION, why,
                                                     "");
            });
        }
        // Past the bound nothing more is awaited: on a connection shut down the frees below
        // cannot wait either.
        if (late && feed->feed.rfd >= 0)
            (void)shutdown(feed->feed.rfd, SHUT_RDWR);
        libssh2_session_set_blocking(feed->session, 1);
        bound_blocking_calls(feed);
        if (feed->channel != nullptr) {
            libssh2_channel_free(feed->channel);
            feed->channel = nullptr;
        }
        libssh2_session_free(feed->session);
        feed->session = nullptr;
    }
    zv_feed_fini(&feed->feed);
    if (text != nullptr)
        set_text(feed, text);
    zv_dbg("[zvssh][feed %p] disconnect done errcode=%d%s", static_cast<void *>(feed), code,
           late ? ", the peer did not answer in time" : "");
    return code;
}

int zv_ssh_disconnect_and_free(zv_ssh_feed_t *feed) {
    ZV_ASSERT_ARG(feed != nullptr);
    if (feed == nullptr)
        return EINVAL;
    return zv_thread_spawn(nullptr, disconnect_and_free_main, feed);
}

int zv_ssh_set_blocking(zv_ssh_feed_t *feed) {
    ZV_ASSERT_ARG(feed != nullptr);
    if (feed == nullptr)
        return EINVAL;
    // Only the SSH library blocks: it waits on the socket itself, and reads
    // it in the middle of writes (window updates), which would stall on a
    // blocking socket with nothing to read.
    zv_sock_t s = feed->feed.rfd;
    int rc = s >= 0 ? zv_sock_set_nonblocking(&s) : 0;
    if (feed->session != nullptr)
        libssh2_session_set_blocking(feed->session, 1);
    return rc;
}

int zv_ssh_set_nonblocking(zv_ssh_feed_t *feed) {
    ZV_ASSERT_ARG(feed != nullptr);
    if (feed == nullptr)
        return EINVAL;
    zv_sock_t s = feed->feed.rfd;
    int rc = s >= 0 ? zv_sock_set_nonblocking(&s) : 0;
    if (feed->session != nullptr)
        libssh2_session_set_blocking(feed->session, 0);
    return rc;
}

int zv_ssh_getpass_console(const char *prompt, int prompt_len, char *answer, size_t size,
                           void *udata) {
    (void)udata;
    std::string text(prompt != nullptr ? prompt : "",
                     prompt != nullptr && prompt_len > 0 ? zv_str_nlen(prompt, prompt_len) : 0);
    char *typed = getpass(text.c_str());
    if (typed == nullptr)
        return EIO;
    int rc = zv_str_to(answer, typed, size, nullptr);
    explicit_bzero(typed, strlen(typed));
    return rc;
}

int zv_ssh_read_stderr(zv_ssh_feed_t *feed, char *buf, size_t size) {
    if (feed == nullptr || buf == nullptr || size == 0 || feed->channel == nullptr)
        return LIBSSH2_ERROR_BAD_USE;
    ssize_t n = libssh2_channel_read_ex(feed->channel, SSH_EXTENDED_DATA_STDERR, buf, size - 1);
    if (n < 0)
        return static_cast<int>(n);
    if (n > 0 && buf[n - 1] == '\n')
        --n;
    buf[n] = '\0';
    return static_cast<int>(n);
}

} // extern "C"

int vrel_detail::_ssh2_readv(zv_feed_t *feed, const struct iovec *iov, int count, size_t *bytes) {
    if (bytes != nullptr)
        *bytes = 0;
    if (feed == nullptr)
        return EINVAL;
    zv_ssh_feed_t *f = ssh_of(feed);
    if (f->channel == nullptr)
        return ENOTCONN;
    if (count <= 0)
        return 0;
    size_t total = 0;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len == 0)
            continue;
        ssize_t n = libssh2_channel_read_ex(f->channel, f->stream_id,
                                            static_cast<char *>(iov[i].iov_base), iov[i].iov_len);
        if (n > 0) {
            total += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < iov[i].iov_len)
                break;
            continue;
        }
        if (total > 0)
            break; // what ended the read is seen again by the next call
        if (n == 0 || n == LIBSSH2_ERROR_CHANNEL_CLOSED) {
            result = end_of_output(f);
        } else if (n == LIBSSH2_ERROR_EAGAIN) {
            clear_text(f);
            result = EAGAIN;
        } else {
            store_last_error(f, static_cast<int>(n));
            result = EIO;
        }
        break;
    }
    if (total > 0)
        clear_text(f);
    after_transfer(f);
    if (bytes != nullptr)
        *bytes = total;
    return total > 0 ? 0 : result;
}

int vrel_detail::_ssh2_writev(zv_feed_t *feed, const struct iovec *iov, int count, size_t *bytes) {
    if (bytes != nullptr)
        *bytes = 0;
    if (feed == nullptr)
        return EINVAL;
    zv_ssh_feed_t *f = ssh_of(feed);
    if (f->channel == nullptr)
        return ENOTCONN;
    size_t total = 0;
    int result = 0;
    if (count <= 0 || (count == 1 && iov[0].iov_len == 0)) {
        int rc = libssh2_channel_send_eof(f->channel);
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            clear_text(f);
            result = EAGAIN;
        } else if (rc != 0) {
            store_last_error(f, rc);
            result = rc == LIBSSH2_ERROR_ALLOC ? ENOMEM : EIO;
        }
    } else {
        for (int i = 0; i < count; ++i) {
            if (iov[i].iov_len == 0)
                continue;
            ssize_t n = libssh2_channel_write_ex(f->channel, f->stream_id,
                                                 static_cast<const char *>(iov[i].iov_base),
                                                 iov[i].iov_len);
            if (n >= 0) {
                total += static_cast<size_t>(n);
                if (static_cast<size_t>(n) < iov[i].iov_len)
                    break;
                continue;
            }
            if (n == LIBSSH2_ERROR_EAGAIN) {
                clear_text(f);
                result = EAGAIN;
            } else {
                store_last_error(f, static_cast<int>(n));
                result = n == LIBSSH2_ERROR_ALLOC ? ENOMEM : EIO;
            }
            break;
        }
    }
    if (total > 0)
        clear_text(f);
    after_transfer(f);
    if (bytes != nullptr)
        *bytes = total;
    return total > 0 ? 0 : result;
}

void vrel_detail::_ssh_keyboard_interactive_query(const char *name, int name_len,
                                                  const char *instruction, int instruction_len,
                                                  int num_prompts,
                                                  const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                                                  LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses,
                                                  void **abstract) {
    for (int i = 0; i < num_prompts; ++i) {
        responses[i].text = nullptr;
        responses[i].length = 0;
    }
    zv_ssh_feed_t *f = abstract != nullptr ? static_cast<zv_ssh_feed_t *>(*abstract) : nullptr;
    if (f == nullptr || num_prompts <= 0)
        return;
    if (++f->kbdint_rounds > ZV_SSH_KBDINT_ROUNDS) {
        // The SSH library keeps answering for as long as the server asks;
        // shutting the socket down is what ends such an attempt.
        zv_err("[zvssh] server asked more than %d keyboard-interactive rounds, giving up",
               ZV_SSH_KBDINT_ROUNDS);
        shutdown(f->feed.rfd, SHUT_RDWR);
        return;
    }
    if (num_prompts == 1 && f->password == nullptr && f->prompt_cb == nullptr) {
        zv_log("ssh_keyboard_interactive_query: No password, no callback");
        return;
    }
    // The first question is shown with the server's name and instruction.
    std::string first;
    if (name_len > 0 && name != nullptr)
        first.append(name, static_cast<size_t>(name_len)).append("\n");
    if (instruction_len > 0 && instruction != nullptr)
        first.append(instruction, static_cast<size_t>(instruction_len)).append("\n");
    if (prompts[0].text != nullptr)
        first.append(prompts[0].text, prompts[0].length);

    for (int i = 0; i < num_prompts; ++i) {
        const LIBSSH2_USERAUTH_KBDINT_PROMPT &p = prompts[i];
        const bool password_question = asks_for_password(p);
        if (password_question && f->password != nullptr) {
            responses[i].text = heap_copy(f->password, strlen(f->password));
            responses[i].length =
                responses[i].text != nullptr ? static_cast<unsigned>(strlen(f->password)) : 0;
            continue;
        }
        Answer answer;
        if (f->prompt_cb != nullptr) {
            int rc;
            if (password_question && num_prompts == 1)
                rc = f->prompt_cb("Password: ", 10, answer.text, sizeof(answer.text),
                                  f->prompt_udata);
            else if (i == 0)
                rc = f->prompt_cb(first.c_str(), static_cast<int>(first.size()), answer.text,
                                  sizeof(answer.text), f->prompt_udata);
            else
                rc = f->prompt_cb(p.text != nullptr ? p.text : "", static_cast<int>(p.length),
                                  answer.text, sizeof(answer.text), f->prompt_udata);
            if (rc != 0)
                answer.text[0] = '\0';
        } else {
            zv_log("ssh_keyboard_interactive_query: question %d left unanswered: no callback",
                   i + 1);
        }
        const size_t len = strnlen(answer.text, sizeof(answer.text) - 1);
        responses[i].text = heap_copy(answer.text, len);
        responses[i].length = responses[i].text != nullptr ? static_cast<unsigned>(len) : 0;
    }
}

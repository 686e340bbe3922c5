/*
 * vrelapi_xfer.cpp - the flat session API's lower layer: one transfer on
 * an explicit handle.
 */
#include "vrelapi_xfer.h"

#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "vrel_ds_item.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_srcarg.h"
#include "vrel_ds_stats.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_session.h"
#include "vrelapi_ipv6.h"
#include "vrelapi_params_internal.h"
#include "vrelapi_progress_internal.h"
#include "vrelapi_result_internal.h"
#include "vrelapi_session.h"
#include "zv_encode.h"
#include "zv_log.h"
#include "zv_sockaddr.h"
#include "zv_sockio.h"
#include "zv_str.h"

namespace {

std::atomic<int> g_trace_components{0};
std::atomic<vrelapi_libssh2_trace_handler_t> g_trace_handler{nullptr};
std::atomic<int> g_connection_timeout{15};

/* How long cleanup waits for the peer to close the SSH connection once the goodbye is said (ms). */
constexpr int k_peer_close_wait_ms = 2000;
/* The whole SSH goodbye of a session cancelled or whose peer stopped answering (ms). */
constexpr int k_short_goodbye_ms = 500;
std::atomic<int> g_short_goodbye_ms{k_short_goodbye_ms};

const char *text_or_empty(const char *t) {
    return t != nullptr ? t : "";
}

bool has_text(const char *t) {
    return t != nullptr && *t != '\0';
}

vrel_session_t *sess_of(vrelapi_xfer_t *h) {
    return h != nullptr && h->session != nullptr ? &h->session->sess : nullptr;
}

/* The session's recorded error as a result of kind 3: its code, and its text that names the
   cause (kept whole in the handle), as the stop event gives them. */
vrelapi_xfer_result_t engine_result(vrelapi_xfer_t *h) {
    vrel_error_t e;
    vrel_error_snapshot(&sess_of(h)->error, &e);
    const int code = vrelapi_engine_text(e.code, e.message, h->engine_text, sizeof(h->engine_text));
    return vrelapi_generic_result(VRELAPI_KIND_ENGINE, code, h->engine_text);
}

/* The result of a data-session step: the recorded engine error, else |rc|. */
vrelapi_xfer_result_t session_result(vrelapi_xfer_t *h, const char *what, int rc,
                                     const char *fallback) {
    vrel_session_t *s = sess_of(h);
    if (s->error.code != 0) {
        zv_err("vrelapi %s | %s - %s (%d)", what, h->uuid, s->error.message, s->error.code);
        return engine_result(h);
    }
    if (rc != 0) {
        zv_err("vrelapi %s | %s - %s (%d)", what, h->uuid, fallback, rc);
        return vrelapi_vrelapi_result(rc, fallback);
    }
    return vrelapi_vrelapi_result(0, nullptr);
}

/* Closes |*fd| after waiting up to |ms| for the peer to close its end. */
void close_after_peer(int *fd, int ms) {
    if (*fd < 0)
        return;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(*fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
        struct pollfd p = {*fd, POLLIN, 0};
        (void)poll(&p, 1, ms);
    }
    close(*fd);
    *fd = -1;
}

/*
 * Without the library's start (vrelapi_init) the engine has neither its configuration nor
 * its session services, whose event handler marks each file's transmission ended: a
 * session's work loop would wait for that mark for ever. Such a call is refused: true
 * (logged with |what|) when it must be.
 */
bool refused_unstarted(const char *what) {
    if (vrelapi_library_started())
        return false;
    zv_err("vrelapi %s refused: the library is not started (vrelapi_init)", what);
    return true;
}

vrelapi_xfer_result_t unstarted_result() {
    return vrelapi_vrelapi_result(VREL_E_USAGE,
                                  "refused: the library is not started (vrelapi_init)");
}

/* Why run is refused for a handle at |stage| (anything but VRELAPI_XFER_OPEN). */
const char *run_refusal(int stage) {
    switch (stage) {
    case VRELAPI_XFER_TESTED:
        return "run refused: the session was opened for a connection test";
    case VRELAPI_XFER_OPEN_FAILED:
        return "run refused: the session's open failed";
    case VRELAPI_XFER_RAN:
        return "run refused: the session has already run";
    default:
        return "run refused: the session is not open";
    }
}

/*
 * An open that goes ahead supersedes what an earlier failed open of the handle recorded: the
 * session's verdict is this attempt's.
 */
void begin_open(vrelapi_xfer_t *h) {
    if (h->stage == VRELAPI_XFER_OPEN_FAILED)
        (void)vrel_error(&h->session->sess.error, 0, nullptr);
}

/*
 * The open failed with |r|: the session records it unless the engine recorded its own cause (a
 * result of kind 3, a cancel), so that its stop event and cleanup tell the failure, never
 * success: 126 ("VREL session open error") with the open's own text, whole (the login's
 * reason is longer than the lower record holds).
 */
vrelapi_xfer_result_t open_failed(vrelapi_xfer_t *h, vrelapi_xfer_result_t r) {
    h->stage = VRELAPI_XFER_OPEN_FAILED;
    vrel_error_t *e = &h->session->sess.error;
    if (vrel_error_code(e) != 0)
        return r;
    r.text[sizeof(r.text) - 1] = '\0';
    const char *text = r.text;
    if (r.kind == VRELAPI_KIND_CONNECT && r.code == VRELAPI_CONNECT_SSH && has_text(h->login_error))
        text = h->login_error;
    if (has_text(text))
        (void)vrel_error(e, VREL_E_SESSION_OPEN, "%s", text);
    else
        (void)vrel_error(e, VREL_E_SESSION_OPEN, nullptr);
    return r;
}

/* The result of an open with the stage it leaves: open for a transfer when it succeeded. */
vrelapi_xfer_result_t opened(vrelapi_xfer_t *h, vrelapi_xfer_result_t r) {
    if (r.code != 0)
        return open_failed(h, r);
    h->stage = VRELAPI_XFER_OPEN;
    return r;
}

/* Frees a failed session record: what close releases, then the record. */
void discard_session(vrel_ds_session_t *s) {
    vrel_progress_hooks_t *hooks = s->sess.hooks;
    vrel_ds_session_close(s, 1, 0, nullptr);
    s->sess.hooks = nullptr;
    vrelapi_progress_hooks_destroy(hooks);
    vrel_mem_free(s);
}

/*
 * Ends the handle's data session once: the close exchange with the peer, the session's last
 * events (the stop among them) delivered and its event thread joined, its verdict settled in
 * its error record. The record itself stays until cleanup, for the figures and the verdict.
 */
void end_session(vrelapi_xfer_t *h) {
    bool first = false;
    {
        zv::mutex_guard g(&h->end_lock);
        first = h->ended == 0;
        h->ended = 1;
    }
    if (first)
        vrel_ds_session_close(h->session, 0, 0, nullptr);
}

/*
 * Runs |call| with the handle's session while it has not ended, under |end_lock|; returns
 * |ended_result| otherwise.
 */
template <typename T, typename F> T while_live(vrelapi_xfer_t *h, T ended_result, F call) {
    zv::mutex_guard g(&h->end_lock);
    if (h->ended)
        return ended_result;
    return call();
}

bool cancel_taken(vrelapi_xfer_t *h) {
    return __atomic_load_n(&h->cancel, __ATOMIC_ACQUIRE) != 0;
}

/*
 * Ends the SSH connection: the goodbye (end of data, the peer's, the channel's close, the
 * disconnect) and the wait for the peer to hang up, all within one bound: the short one once
 * the application cancelled or the session found its peer silent (a data time-out, or no
 * answer to its close in time), which is not worth waiting for longer; else the connection
 * time-out, in which a live peer always answers.
 */
void say_goodbye(vrelapi_xfer_t *h) {
    const int32_t verdict = h->session != nullptr ? h->session->sess.error.code : 0;
    const bool short_one = cancel_taken(h) || verdict == VREL_E_SESSION_DATA_TIMEOUT ||
                           verdict == VREL_E_CONNECTION_TIMEOUT;
    const int limit = g_connection_timeout.load();
    const int budget = short_one   ? g_short_goodbye_ms.load()
                       : limit > 0 ? limit * 1000
                                   : ZV_SSH_DEFAULT_TIMEOUT_MS;
    const auto start = std::chrono::steady_clock::now();
    zv_ssh_disconnect_within(h->ssh_feed, 0, "done", budget);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    long long left = budget - spent;
    if (left < 0)
        left = 0;
    if (!short_one && left > k_peer_close_wait_ms)
        left = k_peer_close_wait_ms;
    close_after_peer(&h->ssh_sock, static_cast<int>(left));
}

/* The bound of an open's TCP connect (ms; 0: the system's): the connection time-out. */
int connect_timeout_ms() {
    const int limit = g_connection_timeout.load();
    return limit > 0 ? limit * 1000 : 0;
}

/* Asked while a connect of the open waits: a cancel abandons it (zv_sock_create_client_until). */
bool stop_connect(void *arg) {
    return cancel_taken(static_cast<vrelapi_xfer_t *>(arg));
}

/*
 * The open waits on |fd| from now on: a cancel shuts it down (vrelapi_xfer_cancel). False, with
 * nothing watched, when the session was cancelled already.
 */
bool watch_open(vrelapi_xfer_t *h, int fd) {
    zv::mutex_guard g(&h->end_lock);
    if (cancel_taken(h))
        return false;
    h->open_fd = fd;
    return true;
}

/* The open waits on its connection no more; whether a cancel cut it meanwhile. */
bool unwatch_open(vrelapi_xfer_t *h) {
    zv::mutex_guard g(&h->end_lock);
    h->open_fd = -1;
    return h->open_cancelled != 0;
}

/*
 * The verdict of an open the application cancelled during its |phase| (or before it): 68. Its
 * session's record says so too (what the failed step recorded came of the connection the cancel
 * shut down), so that the session's stop event and cleanup report the same.
 */
vrelapi_xfer_result_t open_cancelled(vrelapi_xfer_t *h, const char *phase) {
    h->stage = VRELAPI_XFER_OPEN_FAILED;
    zv_log("vrelapi xfer open | %s - cancelled during its %s", h->uuid, phase);
    vrel_error_t *e = &h->session->sess.error;
    (void)vrel_error(e, 0, nullptr);
    (void)vrel_error(e, VREL_E_USER_ABORTED_SESSION, "Session cancelled during its %s", phase);
    return engine_result(h);
}

/* Why the last login failed, kept whole for the session layer's longer message. */
void keep_login_outcome(vrelapi_xfer_t *h, const char *error) {
    if (h->ssh_feed != nullptr)
        memcpy(h->seen_fingerprint, h->ssh_feed->host_fingerprint, sizeof(h->seen_fingerprint));
    zv_str_ncpy(h->login_error, error != nullptr ? error : "", sizeof(h->login_error));
}

} // namespace

extern "C" {

int vrelapi_libssh2_debug_logging_components(void) {
    return g_trace_components.load();
}

void vrelapi_set_libssh2_debug_logging_components(int components) {
    g_trace_components.store(components);
}

void vrelapi_set_libssh2_trace_handler(vrelapi_libssh2_trace_handler_t handler) {
    g_trace_handler.store(handler);
}

vrelapi_libssh2_trace_handler_t vrelapi_libssh2_trace_handler(void) {
    return g_trace_handler.load();
}

int vrelapi_libssh2_connection_timeout(void) {
    return g_connection_timeout.load();
}

void vrelapi_set_libssh2_connection_timeout(int seconds) {
    g_connection_timeout.store(seconds);
}

int vrelapi_xfer_short_goodbye_ms(void) {
    return g_short_goodbye_ms.load();
}

void vrelapi_xfer_set_short_goodbye_ms(int ms) {
    g_short_goodbye_ms.store(ms > 0 ? ms : k_short_goodbye_ms);
}

vrel_session_def_t *vrelapi_create_session_def(void) {
    vrel_session_def_t *def = vrelapi_params_session_def_create();
    if (def == nullptr) {
        zv_err("Could not create vrel_session_def_t struct");
        return nullptr;
    }
    def->cluster_num_nodes = 1;
    return def;
}

vrelapi_xfer_t *vrelapi_xfer_init(vrel_session_def_t *def, const char *uuid, int *code) {
    int dummy;
    int *out = code != nullptr ? code : &dummy;
    if (def == nullptr || uuid == nullptr) {
        vrel_session_def_cleanup(def);
        *out = EINVAL;
        return nullptr;
    }
    if (refused_unstarted("xfer init")) {
        vrel_session_def_cleanup(def);
        *out = VREL_E_USAGE;
        return nullptr;
    }
    if (zv_dbg_level() > 1)
        def->peer_log_flags = VREL_PEER_LOG_VERBOSE | VREL_PEER_LOG_DEBUG;

    char *v6 = nullptr;
    const int ipv6 = vrelapi_ipv6_evaluate(def->remotehost, &v6);
    if (v6 != nullptr) {
        char *copy = vrel_mem_strdup(v6);
        free(v6);
        if (copy == nullptr) {
            vrel_session_def_cleanup(def);
            *out = ENOMEM;
            return nullptr;
        }
        vrel_mem_free(def->remotehost);
        def->remotehost = copy;
        zv_log("Translated ipv4 address to ipv6 equivalent: %s", copy);
    }

    auto *h = static_cast<vrelapi_xfer_t *>(calloc(1, sizeof(vrelapi_xfer_t)));
    if (h == nullptr) {
        vrel_session_def_cleanup(def);
        *out = ENOMEM;
        return nullptr;
    }
    vrel_ds_session_t *s = vrel_ds_session_init(def, uuid, ipv6, nullptr, nullptr);
    if (s == nullptr) {
        zv_err("vrelapi xfer init (user: '%s' host: '%s' ssh port: %d) | %s - error (-1)",
               text_or_empty(def->remoteuser), text_or_empty(def->remotehost), def->ssh_port, uuid);
        vrel_session_def_cleanup(def);
        free(h);
        *out = -1;
        return nullptr;
    }
    if (s->sess.error.code != 0) {
        const int rc = s->sess.error.code;
        zv_err("xfer init (host: '%s' user: '%s' ssh port: %d) | %s - %s (%d)",
               text_or_empty(def->remotehost), text_or_empty(def->remoteuser), def->ssh_port, uuid,
               s->sess.error.message, rc);
        // The failed record is not kept: its event thread and parts go now.
        discard_session(s);
        vrel_session_def_cleanup(def);
        free(h);
        *out = rc;
        return nullptr;
    }
    if (zv_mutex_init(&h->end_lock) != 0) {
        discard_session(s);
        vrel_session_def_cleanup(def);
        free(h);
        *out = ENOMEM;
        return nullptr;
    }
    h->session = s;
    h->def = def;
    h->tcp_sock = -1;
    h->ssh_sock = -1;
    h->open_fd = -1;
    zv_str_ncpy(h->uuid, uuid, sizeof(h->uuid));
    s->sess.close_timeout = VRELAPI_CLOSE_WAIT_S;
    *out = 0;
    return h;
}

vrelapi_xfer_t *vrelapi_xfer_init2(vrel_session_def_t *def, int *code) {
    zv_uuid_t u;
    char text[ZV_UUID_TEXT_LEN + 1];
    zv_uuid_init(u);
    zv_uuid_string(u, text);
    zv_uuid_destroy(u);
    return vrelapi_xfer_init(def, text, code);
}

int vrelapi_xfer_set_host_fingerprint(vrelapi_xfer_t *h, const char *fp) {
    if (h == nullptr)
        return EINVAL;
    if (!has_text(fp)) {
        h->host_fingerprint[0] = '\0';
        return 0;
    }
    if (strlen(fp) != ZV_SSH_FINGERPRINT_LEN)
        return EINVAL;
    char lower[ZV_SSH_FINGERPRINT_LEN + 1];
    for (size_t i = 0; i < ZV_SSH_FINGERPRINT_LEN; i++) {
        if (!isxdigit(static_cast<unsigned char>(fp[i])))
            return EINVAL;
        lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(fp[i])));
    }
    lower[ZV_SSH_FINGERPRINT_LEN] = '\0';
    memcpy(h->host_fingerprint, lower, sizeof(lower));
    return 0;
}

vrelapi_xfer_result_t vrelapi_xfer_establish_ssh_connection(vrelapi_xfer_t *h,
                                                            const char *command) {
    if (h == nullptr || h->def == nullptr || h->session == nullptr)
        return vrelapi_vrelapi_result(EINVAL, "no transfer");
    if (h->ssh_feed != nullptr)
        return vrelapi_vrelapi_result(EISCONN, "already connected");
    vrel_session_def_t *def = h->def;
    const char *host = text_or_empty(def->remotehost);
    const char *user = text_or_empty(def->remoteuser);

    char port[10];
    if (snprintf(port, sizeof(port), "%d", def->ssh_port) >= static_cast<int>(sizeof(port))) {
        zv_err("Error converting tcp port %d to a string, code %d returned. Using port 22 instead",
               def->ssh_port, EBUFFER);
        snprintf(port, sizeof(port), "22");
    }
    zv_sock_t fd = -1;
    const int family = h->session->sess.ipv6 ? AF_INET6 : AF_INET;
    const int crc = zv_sock_create_client_until(host, port, family, SOCK_STREAM, &fd,
                                                connect_timeout_ms(), stop_connect, h);
    if (crc == ECANCELED)
        return open_cancelled(h, "connect");
    if (crc != 0 || fd < 0) {
        zv_err("%s failed to connect to remote host (host: '%s' user: '%s' ssh port: %d) %s(%d)",
               "vrelapi", host, user, def->ssh_port,
               crc == ETIMEDOUT ? "no answer within the connection time-out " : "", crc);
        return vrelapi_sockets_result(VRELAPI_CONNECT_TCP, "failed to connect to remote host");
    }
    h->ssh_sock = fd;
    // From here on a cancel ends the login at once, whichever SSH step waits.
    if (!watch_open(h, fd)) {
        close(h->ssh_sock);
        h->ssh_sock = -1;
        return open_cancelled(h, "login");
    }

    // The data path starts at the address the login reached; its port is negotiated.
    zv_sock_addr_t peer;
    socklen_t plen = sizeof(peer);
    memset(&peer, 0, sizeof(peer));
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &plen) == 0) {
        zv_sock_set_port(&peer, 0);
        def->peer_addr = peer;
    }

    // With a key file the pass phrase only unlocks the key; the password is a login secret.
    const bool with_key = has_text(h->key_file);
    const char *secret = with_key ? h->key_passphrase : def->remotepassword;

    // The SSH library starts once for the process (zv_ssh_init: the crypto library without its
    // configuration file, then the SSH library on it); each connection's feed takes it as started.
    static std::once_flag ssh_started;
    static int ssh_start_rc = 0;
    std::call_once(ssh_started, [] { ssh_start_rc = zv_ssh_init(); });
    const char *err = ssh_start_rc != 0 ? "the SSH library could not be started"
                                        : "ssh feed unable to be allocated";
    int rc = ssh_start_rc != 0 ? ssh_start_rc : ENOMEM;
    h->ssh_feed = ssh_start_rc == 0 ? zv_ssh_init_feed(0, 0) : nullptr;
    if (h->ssh_feed != nullptr) {
        zv_ssh_set_host_name(h->ssh_feed, host);
        const int limit = g_connection_timeout.load();
        zv_ssh_set_timeout(h->ssh_feed, limit > 0 ? limit * 1000 : -1);
        char fp[ZV_SSH_FINGERPRINT_LEN + 1];
        memcpy(fp, h->host_fingerprint, sizeof(fp));
        rc = zv_ssh_connect(h->ssh_feed, &h->ssh_sock, has_text(fp) ? fp : nullptr, user, secret,
                            with_key ? h->key_file : nullptr, nullptr, nullptr, command,
                            VRELAPI_SSH_KEEPALIVE_S, command == nullptr ? 1 : 0);
        err = h->ssh_feed->feed.errstr;
    }
    keep_login_outcome(h, rc != 0 ? err : nullptr);
    // The descriptor is not shut down once the login is over (the open watches it again for its
    // own exchange), nor after it is closed here.
    const bool cut = unwatch_open(h);
    if (rc != 0 && cut) {
        free(h->ssh_feed);
        h->ssh_feed = nullptr;
        close(h->ssh_sock);
        h->ssh_sock = -1;
        return open_cancelled(h, "login");
    }
    if (rc != 0) {
        // The remote command is started last: any earlier failure ran nothing.
        zv_err(
            "%s xfer establish ssh (host: '%s' user: '%s' ssh port: %d) | %s failed (rc: %d): %s",
            "vrelapi", host, user, def->ssh_port,
            rc == EIO && command != nullptr ? "starting the remote command" : "the SSH login", rc,
            h->login_error);
        char text[VRELAPI_XFER_RESULT_TEXT_SIZE];
        zv_str_ncpy(text, err, sizeof(text));
        free(h->ssh_feed);
        h->ssh_feed = nullptr;
        close(h->ssh_sock);
        h->ssh_sock = -1;
        return vrelapi_sockets_result(VRELAPI_CONNECT_SSH, text);
    }
    if (command == nullptr) {
        // A login test ends with the login: nothing stays connected.
        free(h->ssh_feed);
        h->ssh_feed = nullptr;
        close(h->ssh_sock);
        h->ssh_sock = -1;
    }
    return vrelapi_sockets_result(0, nullptr);
}

vrelapi_xfer_result_t vrelapi_xfer_open_ssh(vrelapi_xfer_t *h, int mode) {
    if (h == nullptr || h->session == nullptr)
        return vrelapi_vrelapi_result(EINVAL, "no transfer");
    if (mode != VRELAPI_OPEN_TEST && mode != VRELAPI_OPEN_FULL) {
        char text[VRELAPI_XFER_RESULT_TEXT_SIZE];
        snprintf(text, sizeof(text), "open refused: unknown mode %d", mode);
        zv_err("vrelapi xfer %s", text);
        return vrelapi_vrelapi_result(VREL_E_USAGE, text);
    }
    if (refused_unstarted("xfer open"))
        return unstarted_result();
    if (h->stage >= VRELAPI_XFER_OPEN)
        return vrelapi_vrelapi_result(VREL_E_USAGE, "already connected");
    // A session cancelled before its open connects nowhere.
    if (cancel_taken(h))
        return open_cancelled(h, "open");
    begin_open(h);
    vrelapi_xfer_result_t r = vrelapi_xfer_establish_ssh_connection(
        h, mode == VRELAPI_OPEN_FULL ? VRELAPI_REMOTE_COMMAND : nullptr);
    if (r.code != 0) {
        zv_err("vrelapi xfer open ssh (host: '%s' user: '%s' ssh port: %d) | %s - could not "
               "establish connection",
               text_or_empty(h->def->remotehost), text_or_empty(h->def->remoteuser),
               h->def->ssh_port, h->uuid);
        return open_failed(h, r);
    }
    if (mode == VRELAPI_OPEN_TEST) {
        h->stage = VRELAPI_XFER_TESTED;
        return vrelapi_vrelapi_result(0, nullptr);
    }
    if (!watch_open(h, h->ssh_sock))
        return open_cancelled(h, "open");
    zv_ssh_set_nonblocking(h->ssh_feed);
    const int rc = vrel_ds_session_open(h->session, &h->ssh_feed->feed);
    // Whatever the exchange made of it, a connection the cancel shut down carries no session.
    if (unwatch_open(h))
        return open_cancelled(h, "open");
    return opened(h, session_result(h, "xfer open", rc, "data session open failed"));
}

vrelapi_xfer_result_t vrelapi_xfer_open(vrelapi_xfer_t *h) {
    if (h == nullptr || h->session == nullptr)
        return vrelapi_vrelapi_result(EINVAL, "no transfer");
    if (refused_unstarted("xfer open"))
        return unstarted_result();
    if (h->stage >= VRELAPI_XFER_OPEN || h->tcp_sock >= 0)
        return vrelapi_vrelapi_result(VREL_E_USAGE, "already connected");
    if (cancel_taken(h))
        return open_cancelled(h, "open");
    begin_open(h);
    vrel_session_def_t *def = h->def;
    char port[10];
    snprintf(port, sizeof(port), "%u", def->udp_port);
    zv_sock_t fd = -1;
    const int family = h->session->sess.ipv6 ? AF_INET6 : AF_INET;
    const int rc =
        zv_sock_create_client_until(text_or_empty(def->remotehost), port, family, SOCK_STREAM, &fd,
                                    connect_timeout_ms(), stop_connect, h);
    if (rc == ECANCELED)
        return open_cancelled(h, "connect");
    if (rc != 0 || fd < 0) {
        zv_err("vrelapi xfer open (host: '%s' user: '%s' ssh port: %d) | %s - cannot create client "
               "socket (%d)",
               text_or_empty(def->remotehost), text_or_empty(def->remoteuser), def->ssh_port,
               h->uuid, rc);
        return open_failed(
            h, vrelapi_sockets_result(rc != 0 ? rc : EIO, "cannot create client socket"));
    }
    h->tcp_sock = fd;
    if (!watch_open(h, fd))
        return open_cancelled(h, "open");
    zv_sock_addr_t peer;
    socklen_t plen = sizeof(peer);
    memset(&peer, 0, sizeof(peer));
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &plen) == 0) {
        zv_sock_set_port(&peer, 0);
        def->peer_addr = peer;
    }
    memset(&h->tcp_feed, 0, sizeof(h->tcp_feed));
    zv_feed_init_from_sockets(&h->tcp_feed, fd, fd);
    const int orc = vrel_ds_session_open(h->session, &h->tcp_feed);
    if (unwatch_open(h))
        return open_cancelled(h, "open");
    return opened(h, session_result(h, "xfer open", orc, "data session open failed"));
}

vrelapi_xfer_result_t vrelapi_xfer_run(vrelapi_xfer_t *h) {
    if (h == nullptr || h->session == nullptr)
        return vrelapi_vrelapi_result(EINVAL, "no transfer");
    if (refused_unstarted("xfer run"))
        return unstarted_result();
    // The data session runs once, over the connection its open made; anything else would
    // find no control connection, or the first run's end, and report that instead.
    if (h->stage != VRELAPI_XFER_OPEN) {
        const char *why = run_refusal(h->stage);
        zv_err("vrelapi xfer %s", why);
        return vrelapi_vrelapi_result(VREL_E_USAGE, why);
    }
    h->stage = VRELAPI_XFER_RAN;
    const int rc = vrel_ds_session_run(h->session);
    // The run is over once the session has ended: its stop delivered, its figures final and its
    // verdict (a file that failed among them) the one cleanup reports.
    end_session(h);
    return session_result(h, "xfer run", rc, "run failed");
}

vrelapi_xfer_result_t vrelapi_xfer_cancel(vrelapi_xfer_t *h) {
    if (h == nullptr || h->session == nullptr)
        return vrelapi_vrelapi_result(EINVAL, "no transfer");
    __atomic_store_n(&h->cancel, 1, __ATOMIC_RELEASE);
    // Marked first: the open or the close that the cancel ends sees that it was cancelled, and
    // says so instead of reporting the connection it finds shut down.
    vrel_session_cancel_close(&h->session->sess);
    {
        // An open waiting on its connection (a step of the SSH login, the data session's opening
        // exchange) waits no longer: the connection is shut down under it, once.
        zv::mutex_guard g(&h->end_lock);
        if (h->open_fd >= 0) {
            (void)shutdown(h->open_fd, SHUT_RDWR);
            h->open_cancelled = 1;
            h->open_fd = -1;
        }
    }
    // A session that has ended has nothing left to stop.
    const int rc = while_live(
        h, 0, [h] { return vrel_session_shutdown(&h->session->sess, VREL_ABORT_APP, nullptr); });
    return vrelapi_vrelapi_result(rc, rc == 0 ? nullptr : "cancel failed");
}

void vrelapi_xfer_engine_text(const vrelapi_xfer_t *h, char *out, size_t size) {
    if (out != nullptr && size > 0)
        zv_str_ncpy(out, h != nullptr ? h->engine_text : "", size);
}

vrelapi_xfer_result_t vrelapi_xfer_cleanup(vrelapi_xfer_t *h) {
    return vrelapi_xfer_cleanup_texted(h, nullptr, 0);
}

vrelapi_xfer_result_t vrelapi_xfer_cleanup_texted(vrelapi_xfer_t *h, char *out, size_t size) {
    vrelapi_xfer_result_t r = vrelapi_vrelapi_result(0, nullptr);
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (h == nullptr)
        return r;
    if (h->session != nullptr) {
        end_session(h);
        if (h->session->sess.error.code != 0) {
            r = engine_result(h);
            vrelapi_xfer_engine_text(h, out, size);
        }
    }
    if (h->ssh_feed != nullptr) {
        say_goodbye(h);
        free(h->ssh_feed);
        h->ssh_feed = nullptr;
    } else if (h->ssh_sock >= 0) {
        close(h->ssh_sock);
        h->ssh_sock = -1;
    }
    if (h->tcp_sock >= 0) {
        close(h->tcp_sock);
        h->tcp_sock = -1;
    }
    if (h->session != nullptr) {
        vrel_progress_hooks_t *hooks = h->session->sess.hooks;
        h->session->sess.hooks = nullptr;
        vrelapi_progress_hooks_destroy(hooks);
        vrel_mem_free(h->session);
        h->session = nullptr;
    }
    vrel_session_def_cleanup(h->def);
    zv_mutex_destroy(&h->end_lock);
    free(h);
    vrel_ds_stats_clear();
    return r;
}

int vrelapi_xfer_set_rate(vrelapi_xfer_t *h, const vrel_rate_params_t *request, uint32_t flags) {
    if (h == nullptr || h->session == nullptr || request == nullptr)
        return -1;
    zv_log("vrelapi xfer set rate | %s", h->uuid);
    return while_live(
        h, ESRCH, [&] { return vrel_session_set_rate_params(&h->session->sess, request, flags); });
}

int vrelapi_xfer_persistent_add_path(vrelapi_xfer_t *h, const char *source,
                                     const char *destination) {
    if (h == nullptr || h->session == nullptr || h->def == nullptr || source == nullptr)
        return -1;
    const int dir = h->def->direction;
    if (dir != VREL_DIR_SEND && dir != VREL_DIR_RECV) {
        zv_err("Cannot add content to persistent session in lowlevel mode %d", dir);
        return -1;
    }
    vrel_ds_arg_t *arg = vrel_ds_arg_create(source, destination, 0);
    if (arg == nullptr) {
        zv_err("(VRELAPI) Error allocating memory while adding content to persistent session: out "
               "of memory");
        return -1;
    }
    const int rc = while_live(h, -1, [&] {
        return dir == VREL_DIR_SEND ? source_add_arg(h->session, arg)
                                    : sink_add_arg(h->session, arg);
    });
    if (rc != 0) {
        free(arg);
        return -1;
    }
    return 0;
}

int vrelapi_xfer_queues_initialized(vrelapi_xfer_t *h) {
    vrel_session_t *s = sess_of(h);
    if (s == nullptr || h->def == nullptr)
        return 0;
    // A loop's work state is attached while its queues exist; the sender's a little before its
    // loop takes paths, and a path added in between would be refused: its loop is asked.
    return while_live(h, 0, [h, s] {
        if (h->def->direction == VREL_DIR_SEND)
            return source_takes_args(h->session);
        if (h->def->direction == VREL_DIR_RECV)
            return __atomic_load_n(&s->sink_ctx, __ATOMIC_ACQUIRE) != nullptr ? 1 : 0;
        return 0;
    });
}

float vrelapi_compute_effective_rate(vrelapi_xfer_t *h) {
    vrel_session_t *s = sess_of(h);
    // The direction is the handle's: a closed client session no longer holds its definition.
    return s != nullptr && h->def != nullptr ? vrelapi_effective_rate_of(s, h->def->direction)
                                             : -1.0f;
}

} // extern "C"

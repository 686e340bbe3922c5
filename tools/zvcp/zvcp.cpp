/*
 * zvcp - the server end of one transfer over standard input and output.
 *
 * A client logs in over SSH and runs "zvcp -S. -V1"; the SSH channel then
 * carries the session's control messages on this program's standard input
 * and output, and the file data travels over UDP. zvcp starts the engine
 * in the server role with the configuration of its product tree (the
 * zevora.conf found beside or above its bin folder, or the file given with
 * -c), accepts one data session (the configuration authorises the login
 * user and confines it to its docroot), runs it to its end and closes it.
 * With a validation service configured (transfer/validation_uri) it
 * switches file validation on for the session, with
 * transfer/validation_threads workers (default 5): every received file is
 * then asked about at its start and stop, and a file the service refuses,
 * cannot be asked about or does not answer for within session_timeout_sec
 * is not kept and fails with 108 or 109 at both ends. When validation
 * cannot be switched on (a URL that does not parse), a session of a user
 * who validates uploads is refused at its open with 108.
 *
 *   zvcp -S<dir> -V<version> [-c <zevora.conf>] [-L <log file>] [-d <level>]
 *
 *   -S    server mode (required; the value, "." from clients, is not used:
 *         paths resolve inside the user's docroot)
 *   -V    control protocol version; only 1 is spoken
 *   -c    configuration file instead of the product tree's
 *   -L    log file ("-" standard error); without it nothing is logged,
 *         because standard output is the control channel and an unread
 *         error stream would stall the SSH channel
 *   -d    debug level (0-3)
 *
 * Exit status: 0 when the session ended well, 1 when it failed, 2 for a
 * usage error.
 */
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "uac.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_svc.h"
#include "vrel_validator.h"
#include "zv_feed.h"
#include "zv_log.h"

namespace {

int usage(const char *why) {
    fprintf(stderr,
            "zvcp: %s\nusage: zvcp -S<dir> -V1 [-c <zevora.conf>] [-L <log>] [-d <level>]\n", why);
    return 2;
}

/* The peer reached us over IPv6 when the client part of SSH_CONNECTION is an IPv6 address. */
int peer_is_ipv6() {
    const char *c = getenv("SSH_CONNECTION");
    if (c == nullptr)
        return 0;
    const char *space = strchr(c, ' ');
    const char *colon = strchr(c, ':');
    return colon != nullptr && (space == nullptr || colon < space) ? 1 : 0;
}

/* The configured number of validation workers (transfer/validation_threads; its default). */
int validation_threads() {
    zv_uac_user_option_set_t *u = conf_uos_acquire();
    const int n = u != nullptr ? static_cast<int>(u->transfer_validation_threads) : 5;
    conf_uos_release(u);
    return n;
}

int serve() {
    zv_feed_t feed;
    memset(&feed, 0, sizeof(feed));
    zv_feed_init_from_sockets(&feed, STDIN_FILENO, STDOUT_FILENO);
    vrel_ds_session_t *s = vrel_ds_session_accept(&feed, nullptr, nullptr, peer_is_ipv6(), 0);
    if (s == nullptr) {
        zv_err("zvcp: the session could not be accepted");
        return 1;
    }
    if (s->sess.error.code == 0 && vrel_ds_session_run(s) != 0 && s->sess.error.code == 0)
        vrel_error(&s->sess.error, VREL_E_SESSION_INTERNAL, "Session run failed");
    const int code = s->sess.error.code;
    if (code != 0)
        zv_err("zvcp: session ended with error %d: %s", code, s->sess.error.message);
    vrel_ds_session_close(s, 0, 0, nullptr);
    vrel_mem_free(s);
    zv_feed_fini(&feed);
    return code != 0 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    bool server = false;
    const char *version = nullptr;
    const char *conf = nullptr;
    const char *log = nullptr;
    int debug = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strncmp(a, "-S", 2) == 0) {
            server = true;
        } else if (strncmp(a, "-V", 2) == 0) {
            version = a[2] != '\0' ? a + 2 : (i + 1 < argc ? argv[++i] : "");
        } else if (strcmp(a, "-c") == 0 && i + 1 < argc) {
            conf = argv[++i];
        } else if (strcmp(a, "-L") == 0 && i + 1 < argc) {
            log = argv[++i];
        } else if (strcmp(a, "-d") == 0 && i + 1 < argc) {
            debug = atoi(argv[++i]);
        } else {
            return usage("unknown argument");
        }
    }
    if (!server)
        return usage("only the server mode (-S) is available");
    if (version == nullptr || strcmp(version, "1") != 0)
        return usage("protocol version not supported");

    // Writes to a peer that went away fail with EPIPE instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    if (log != nullptr && zv_log_init(ZV_LOGTYPE_FILE, log) == 0) {
        zv_log_set(1);
        zv_dbg_set(debug > 0);
        zv_dbg_set_all(debug);
    }
    if (zv_uac_initialize() < 0) {
        zv_log_cleanup();
        return 1;
    }
    const struct passwd *pw = getpwuid(geteuid());
    int rc = vrel_init(argv[0], 1, conf, nullptr, pw != nullptr ? pw->pw_name : nullptr);
    if (rc != 0) {
        zv_err("zvcp: engine start failed: %s", vrel_errno2str(rc));
        rc = 1;
    } else {
        vrel_svc_init();
        vrel_ds_install_hooks();
        // Without it a session that validates its files is refused at its open (108).
        const int vrc = vrel_validator_init(validation_threads());
        if (vrc != 0)
            zv_err("zvcp: file validation could not be switched on: %s (%d)", strerror(vrc), vrc);
        rc = serve();
        vrel_validator_fini();
        vrel_svc_fini();
    }
    vrel_fini();
    zv_uac_deinitialize();
    zv_log_cleanup();
    return rc;
}

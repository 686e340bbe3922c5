/*
 * vrelapi_session.cpp - library set-up and the one current session.
 */
#include "vrelapi_session.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "uac.h"
#include "vrel.h"
#include "vrel_ds_pvcl.h"
#include "vrel_error.h"
#include "vrel_svc.h"
#include "vrelapi_ipv6.h"
#include "vrelapi_params_internal.h"
#include "vrelapi_progress_internal.h"
#include "vrelapi_xfer.h"
#include "zv_encode.h"
#include "zv_str.h"

static_assert(VRELAPI_FINGERPRINT_SIZE == ZV_SSH_FINGERPRINT_LEN + 1);

namespace {

std::atomic<bool> g_initialized{false};

/* The current session: its handle, its parameters and its statistics (one at a time). */
std::atomic<vrelapi_xfer_t *> g_current{nullptr};
std::atomic<vrelapi_session_params_t *> g_current_params{nullptr};
std::atomic<high_level_stats_t *> g_stats{nullptr};
/* 1 while run blocks on the current session. */
std::atomic<bool> g_running{false};

vrelapi_xfer_t *current(const char *operation) {
    vrelapi_xfer_t *h = g_current.load();
    if (h == nullptr) {
        printf("no vrelapi session is currently set, cannot run %s", operation);
        fflush(stdout);
    }
    return h;
}

vrelapi_session_result_t no_session(const char *op) {
    char text[VRELAPI_SESSION_RESULT_TEXT_SIZE];
    snprintf(text, sizeof(text), "vrelapi runtime error: %s but no session running", op);
    return vrelapi_session_error(-1, text);
}

} // namespace

extern "C" {

int vrelapi_init(zv_log_func_t log, int level) {
    if (g_initialized.load()) {
        zv_err("%s init - already initialized", "vrelapi");
        return -1;
    }
    int rc = zv_uac_initialize();
    if (rc < 0) {
        zv_err("%s init - configuration framework failed (%d)", "vrelapi", rc);
        return rc;
    }
    rc = log != nullptr ? zv_log_init_function(log) : zv_log_init(ZV_LOGTYPE_FILE, "-");
    if (rc != 0) {
        fprintf(stderr, "%s init - log init failed: %s\n", "vrelapi", strerror(rc));
        zv_uac_deinitialize();
        return rc;
    }
    vrelapi_set_log_level(level);
    rc = vrel_init("unknown", 0, nullptr, nullptr, nullptr);
    if (rc != 0) {
        zv_err("%s init - vrel init failed: %s", "vrelapi", vrel_errno2str(rc));
        vrel_fini();
        zv_uac_deinitialize();
        zv_log_cleanup();
        return rc;
    }
    // The session services give sessions their full event handler, which calls the progress
    // hooks.
    vrel_svc_init();
    g_initialized.store(true);
    return 0;
}

int vrelapi_library_started(void) {
    return g_initialized.load() ? 1 : 0;
}

int vrelapi_cleanup(void) {
    if (g_running.load()) {
        zv_err("vrelapi cleanup refused: the current session is still running");
        return -1;
    }
    if (!g_initialized.exchange(false))
        return 0;
    // No session outlives the engine it was made with.
    if (vrelapi_xfer_t *h = g_current.exchange(nullptr))
        vrelapi_xfer_cleanup(h);
    vrelapi_session_parameters_destroy(g_current_params.exchange(nullptr));
    vrel_svc_fini();
    // The storage instance sessions share, with its worker thread; the next session after a
    // new vrelapi_init makes it again.
    vrel_ds_fini_direct_pvcl();
    vrel_fini();
    zv_uac_deinitialize();
    zv_log_cleanup();
    return 0;
}

void vrelapi_set_log_level(int level) {
    zv_log_set(1);
    zv_dbg_set(level > 0);
    zv_dbg_set_all(level);
}

const char *vrelapi_vrel_errno2str(int code) {
    return vrel_errno2str(code);
}

int vrelapi_zv_str_buf_to_base64(const void *bytes, size_t count, char *buf, size_t size) {
    return zv_str_buf_to_base64(bytes, count, buf, size);
}

int vrelapi_zv_str_buf_to_base64url(const void *bytes, size_t count, char *buf, size_t size) {
    return zv_str_buf_to_base64url(bytes, count, buf, size);
}

int vrelapi_zv_str_base64_to_buf(const char *text, size_t len, void *buf, size_t size,
                                 size_t *out_len) {
    return zv_str_base64_to_buf(text, len, buf, size, out_len);
}

int vrelapi_session_ipv6_evaluate(const char *host, char **out) {
    return vrelapi_ipv6_evaluate(host, out);
}

int vrelapi_session_init(vrelapi_session_params_t *params, const char *uuid) {
    if (params == nullptr)
        return -1;
    if (!g_initialized.load()) {
        // Without the engine's start a session's work loop would wait for ever (vrelapi_xfer).
        zv_err("vrelapi session init refused: the library is not started (vrelapi_init)");
        vrelapi_session_parameters_destroy(params);
        return VREL_E_USAGE;
    }
    if (uuid == nullptr || g_running.load()) {
        if (uuid != nullptr)
            zv_err("vrelapi session init refused: the current session is still running");
        vrelapi_session_parameters_destroy(params);
        return -1;
    }
    int code = 0;
    vrel_session_def_t *def = session_def_from_session_params(params, &code);
    if (def == nullptr) {
        vrelapi_session_parameters_destroy(params);
        return code != 0 ? code : -1;
    }
    vrelapi_xfer_t *h = vrelapi_xfer_init(def, uuid, &code);
    if (h == nullptr) {
        vrelapi_session_parameters_destroy(params);
        return code != 0 ? code : -1;
    }
    high_level_stats_t *stats = high_level_stats_create();
    vrel_progress_hooks_t *hooks =
        stats != nullptr ? vrelapi_progress_hooks_create(stats) : nullptr;
    if (hooks == nullptr) {
        fputs("ERROR allocating progress hook structure", stdout);
        fflush(stdout);
        vrelapi_xfer_cleanup(h);
        high_level_stats_destroy(stats);
        vrelapi_session_parameters_destroy(params);
        return -1;
    }
    h->key_file = params->key_file;
    h->key_passphrase = params->key_passphrase;
    __atomic_store_n(&h->session->sess.hooks, hooks, __ATOMIC_RELEASE);

    // A session left without cleanup (a failed open, a connection test) goes now.
    if (vrelapi_xfer_t *old = g_current.exchange(nullptr))
        vrelapi_xfer_cleanup(old);
    vrelapi_session_parameters_destroy(g_current_params.exchange(nullptr));
    high_level_stats_destroy(g_stats.exchange(stats));
    g_current_params.store(params);
    g_current.store(h);
    return 0;
}

int vrelapi_session_set_host_fingerprint(const char *fingerprint) {
    vrelapi_xfer_t *h = current("vrelapi_session_set_host_fingerprint");
    return h != nullptr ? vrelapi_xfer_set_host_fingerprint(h, fingerprint) : -1;
}

int vrelapi_session_host_fingerprint(char *buf, size_t size) {
    vrelapi_xfer_t *h = current("vrelapi_session_host_fingerprint");
    if (h == nullptr)
        return -1;
    if (buf == nullptr || size < VRELAPI_FINGERPRINT_SIZE)
        return EINVAL;
    memcpy(buf, h->seen_fingerprint, VRELAPI_FINGERPRINT_SIZE);
    return buf[0] != '\0' ? 0 : ENOENT;
}

vrelapi_session_result_t vrelapi_session_open(int mode) {
    vrelapi_xfer_t *h = current("vrelapi_session_open_ssh");
    if (h == nullptr)
        return no_session("open");
    vrelapi_session_result_t r = vrelapi_session_error_from_result(vrelapi_xfer_open_ssh(h, mode));
    // The lower record holds 63 characters of the reason: a key file's path does not fit.
    if (r.kind == VRELAPI_KIND_CONNECT && r.code == VRELAPI_CONNECT_SSH &&
        h->login_error[0] != '\0')
        zv_str_ncpy(r.message, h->login_error, sizeof(r.message));
    return r;
}

vrelapi_session_result_t vrelapi_session_run(void) {
    vrelapi_xfer_t *h = current("vrelapi_session_run");
    if (h == nullptr)
        return no_session("run");
    g_running.store(true);
    vrelapi_xfer_result_t r = vrelapi_xfer_run(h);
    g_running.store(false);
    return vrelapi_session_error_from_result(r);
}

vrelapi_session_result_t vrelapi_session_cancel(void) {
    vrelapi_xfer_t *h = current("vrelapi_session_cancel");
    if (h == nullptr)
        return no_session("cancel");
    return vrelapi_session_error_from_result(vrelapi_xfer_cancel(h));
}

int vrelapi_session_set_rate(int64_t rate) {
    vrelapi_xfer_t *h = current("vrelapi_session_set_rate");
    if (h == nullptr)
        return -1;
    if (rate < 0)
        return EINVAL;
    vrel_rate_params_t request;
    memset(&request, 0, sizeof(request));
    request.target_rate = static_cast<uint64_t>(rate);
    return vrelapi_xfer_set_rate(h, &request, VREL_RATE_SET_TARGET);
}

int vrelapi_session_persistent_add_path(const char *source, const char *destination) {
    vrelapi_xfer_t *h = current("vrelapi_session_persistent_add_path");
    return h != nullptr ? vrelapi_xfer_persistent_add_path(h, source, destination) : -1;
}

int vrelapi_session_queues_initialized(void) {
    vrelapi_xfer_t *h = current("vrelapi_session_queues_initialized");
    return h != nullptr ? vrelapi_xfer_queues_initialized(h) : -1;
}

float vrelapi_session_compute_effective_rate(void) {
    vrelapi_xfer_t *h = current("vrelapi_session_compute_effective_rate");
    return h != nullptr ? vrelapi_compute_effective_rate(h) : -1.0f;
}

high_level_stats_t *vrelapi_session_current_high_level_stats(void) {
    return g_stats.load();
}

void high_level_stats_process_session(high_level_stats_t *stats) {
    vrelapi_xfer_t *h = g_current.load();
    if (h != nullptr && h->session != nullptr)
        high_level_stats_process(stats, &h->session->sess);
}

vrelapi_session_result_t vrelapi_session_cleanup(void) {
    vrelapi_xfer_t *h = current("vrelapi_session_cleanup");
    if (h == nullptr)
        return no_session("cleanup");
    vrelapi_xfer_result_t r = vrelapi_xfer_cleanup(h);
    g_current.store(nullptr);
    // The session borrowed the record's texts; it is gone now.
    vrelapi_session_parameters_destroy(g_current_params.exchange(nullptr));
    return vrelapi_session_error_from_result(r);
}

int vrelapi_session_check_presence_of_g_current_session(const char *operation) {
    return current(operation != nullptr ? operation : "") != nullptr ? 0 : -1;
}

} // extern "C"

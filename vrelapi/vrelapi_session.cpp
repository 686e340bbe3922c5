/*
 * vrelapi_session.cpp - library set-up and the one current session.
 */
#include "vrelapi_session.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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

/*
 * The current session: its handle, its parameters and its statistics (one at a time). The
 * handle and its parameters change only under g_slot_lock, together with who owns them; the
 * event thread reads the handle without the lock (high_level_stats_process_session), which is
 * safe because a handle is freed only after its session's event thread has ended.
 */
std::atomic<vrelapi_xfer_t *> g_current{nullptr};
std::atomic<vrelapi_session_params_t *> g_current_params{nullptr};
std::atomic<high_level_stats_t *> g_stats{nullptr};
/* 1 while run blocks on the current session. */
std::atomic<bool> g_running{false};

/*
 * Who may act on the current session, and who is acting on it. Leaf lock: held only to read
 * or change the fields below, never across a call into the session (a session's close runs the
 * application's callback, which may call this API).
 */
std::mutex g_slot_lock;
std::condition_variable g_slot_idle; /* signalled when |g_users| drops */
/* The thread that made the current session (or is making the next one), by its token
 * (this_thread_token; 0: none): only it may open, run and clean it up. */
uint64_t g_owner = 0;
/* An init of |g_owner| is building a session: no other thread may start one meanwhile. */
bool g_reserved = false;
/* Calls that are using the current handle now; its release waits for them. */
int g_users = 0;
/* The current handle is being released: no new call may use it. */
bool g_closing = false;

/*
 * The calling thread's token: a number no other thread of the process ever has. A thread's id
 * (std::thread::id, pthread_t) is handed to the next thread as soon as its thread has ended, which
 * would make that next thread the owner of a session it never made.
 */
uint64_t this_thread_token() {
    static std::atomic<uint64_t> next{1};
    thread_local const uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
    return token;
}

/* Prints the no-session line of |operation|. */
void say_no_session(const char *operation) {
    printf("no vrelapi session is currently set, cannot run %s", operation);
    fflush(stdout);
}

/* Logs the refusal of |operation| from a thread other than the session's. */
void say_not_owner(const char *operation) {
    zv_err("vrelapi %s refused: the current session belongs to another thread", operation);
}

/* Whether a session (made, or being made) belongs to a thread other than this one. */
bool held_elsewhere() {
    return (g_current.load() != nullptr || g_reserved) && g_owner != this_thread_token();
}

/*
 * A call's hold on the current handle: while it is held, the handle is not released. Owner
 * calls (open, run, cleanup, the expected fingerprint) are refused from other threads
 * (|refused| set); the others may come from any thread.
 */
class Use {
public:
    Use(const char *operation, bool owner_only) {
        {
            std::lock_guard<std::mutex> g(g_slot_lock);
            vrelapi_xfer_t *h = g_closing ? nullptr : g_current.load();
            if (h != nullptr && owner_only && g_owner != this_thread_token()) {
                refused_ = true;
            } else if (h != nullptr) {
                h_ = h;
                g_users++;
            }
        }
        if (refused_)
            say_not_owner(operation);
        else if (h_ == nullptr)
            say_no_session(operation);
    }
    ~Use() {
        if (h_ == nullptr)
            return;
        std::lock_guard<std::mutex> g(g_slot_lock);
        g_users--;
        g_slot_idle.notify_all();
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

    vrelapi_xfer_t *handle() const { return h_; }
    bool refused() const { return refused_; }

private:
    vrelapi_xfer_t *h_ = nullptr;
    bool refused_ = false;
};

/*
 * Takes the current session away for its release, under |lock|: no new call may use it, the
 * calls using it have returned. Returns the handle; NULL when there is none, or when a release
 * has it already (a handle is released once). The caller releases it without the lock, then
 * calls forget_released.
 */
vrelapi_xfer_t *take_for_release(std::unique_lock<std::mutex> &lock) {
    vrelapi_xfer_t *h = g_current.load();
    if (h == nullptr || g_closing)
        return nullptr;
    g_closing = true;
    g_slot_idle.wait(lock, [] { return g_users == 0; });
    return h;
}

/* After a release: the session is no longer current (its statistics stay). */
void forget_released(vrelapi_session_params_t *replacement_params, vrelapi_xfer_t *replacement) {
    vrelapi_session_params_t *old = nullptr;
    {
        std::lock_guard<std::mutex> g(g_slot_lock);
        g_current.store(replacement);
        old = g_current_params.exchange(replacement_params);
        g_closing = false;
        if (replacement == nullptr)
            g_owner = 0;
    }
    // The session borrowed the record's texts; it is gone now.
    vrelapi_session_parameters_destroy(old);
}

vrelapi_session_result_t no_session(const char *op) {
    char text[VRELAPI_SESSION_RESULT_TEXT_SIZE];
    snprintf(text, sizeof(text), "vrelapi runtime error: %s but no session running", op);
    return vrelapi_session_error(-1, text);
}

vrelapi_session_result_t not_owner(const char *op) {
    char text[VRELAPI_SESSION_RESULT_TEXT_SIZE];
    snprintf(text, sizeof(text), "%s refused: the current session belongs to another thread", op);
    return vrelapi_session_error(VREL_E_USAGE, text);
}

/* |r| with the whole text of the session's error when it is of kind 3 (|text|, from the handle:
   the lower record holds 63 characters of it). */
vrelapi_session_result_t with_engine_text(vrelapi_session_result_t r, const char *text) {
    if (r.kind == VRELAPI_KIND_ENGINE && text != nullptr && text[0] != '\0')
        zv_str_ncpy(r.message, text, sizeof(r.message));
    return r;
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
    vrelapi_xfer_t *h = nullptr;
    {
        std::unique_lock<std::mutex> lock(g_slot_lock);
        // A call on the session (its run among them), an init in progress or a release under
        // way (the owner's cleanup) holds it: the session's handle is released once.
        if (g_running.load() || g_users > 0 || g_reserved || g_closing) {
            lock.unlock();
            zv_err("vrelapi cleanup refused: the current session is still in use");
            return -1;
        }
        if (!g_initialized.exchange(false))
            return 0;
        h = take_for_release(lock);
    }
    // No session outlives the engine it was made with.
    if (h != nullptr)
        vrelapi_xfer_cleanup(h);
    forget_released(nullptr, nullptr);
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
    if (uuid == nullptr) {
        vrelapi_session_parameters_destroy(params);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_slot_lock);
        // One session at a time, made, run and released by one thread: another thread's
        // session goes first (its cleanup), and is never released from under it here.
        if (held_elsewhere() || g_running.load()) {
            zv_err("vrelapi session init refused: the current session belongs to another thread "
                   "(its cleanup comes first)");
            vrelapi_session_parameters_destroy(params);
            return VREL_E_USAGE;
        }
        g_reserved = true;
        g_owner = this_thread_token();
    }
    // A failed init leaves the current session as it was.
    auto unreserve = [] {
        std::lock_guard<std::mutex> g(g_slot_lock);
        g_reserved = false;
        if (g_current.load() == nullptr)
            g_owner = 0;
    };
    int code = 0;
    vrel_session_def_t *def = session_def_from_session_params(params, &code);
    if (def == nullptr) {
        vrelapi_session_parameters_destroy(params);
        unreserve();
        return code != 0 ? code : -1;
    }
    vrelapi_xfer_t *h = vrelapi_xfer_init(def, uuid, &code);
    if (h == nullptr) {
        vrelapi_session_parameters_destroy(params);
        unreserve();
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
        unreserve();
        return -1;
    }
    h->key_file = params->key_file;
    h->key_passphrase = params->key_passphrase;
    __atomic_store_n(&h->session->sess.hooks, hooks, __ATOMIC_RELEASE);

    // A session this thread left without cleanup (a failed open, a connection test) goes now.
    vrelapi_xfer_t *old = nullptr;
    {
        std::unique_lock<std::mutex> lock(g_slot_lock);
        old = take_for_release(lock);
    }
    if (old != nullptr)
        vrelapi_xfer_cleanup(old);
    high_level_stats_destroy(g_stats.exchange(stats));
    forget_released(params, h);
    std::lock_guard<std::mutex> g(g_slot_lock);
    g_reserved = false;
    return 0;
}

int vrelapi_session_set_host_fingerprint(const char *fingerprint) {
    Use u("vrelapi_session_set_host_fingerprint", true);
    if (u.refused())
        return EBUSY;
    return u.handle() != nullptr ? vrelapi_xfer_set_host_fingerprint(u.handle(), fingerprint) : -1;
}

int vrelapi_session_host_fingerprint(char *buf, size_t size) {
    Use u("vrelapi_session_host_fingerprint", false);
    vrelapi_xfer_t *h = u.handle();
    if (h == nullptr)
        return -1;
    if (buf == nullptr || size < VRELAPI_FINGERPRINT_SIZE)
        return EINVAL;
    memcpy(buf, h->seen_fingerprint, VRELAPI_FINGERPRINT_SIZE);
    return buf[0] != '\0' ? 0 : ENOENT;
}

vrelapi_session_result_t vrelapi_session_open(int mode) {
    Use u("vrelapi_session_open_ssh", true);
    if (u.refused())
        return not_owner("open");
    vrelapi_xfer_t *h = u.handle();
    if (h == nullptr)
        return no_session("open");
    h->engine_text[0] = '\0';
    vrelapi_session_result_t r = with_engine_text(
        vrelapi_session_error_from_result(vrelapi_xfer_open_ssh(h, mode)), h->engine_text);
    // The lower record holds 63 characters of the reason: a key file's path does not fit.
    if (r.kind == VRELAPI_KIND_CONNECT && r.code == VRELAPI_CONNECT_SSH &&
        h->login_error[0] != '\0')
        zv_str_ncpy(r.message, h->login_error, sizeof(r.message));
    return r;
}

vrelapi_session_result_t vrelapi_session_run(void) {
    Use u("vrelapi_session_run", true);
    if (u.refused())
        return not_owner("run");
    vrelapi_xfer_t *h = u.handle();
    if (h == nullptr)
        return no_session("run");
    g_running.store(true);
    h->engine_text[0] = '\0';
    vrelapi_xfer_result_t r = vrelapi_xfer_run(h);
    g_running.store(false);
    return with_engine_text(vrelapi_session_error_from_result(r), h->engine_text);
}

vrelapi_session_result_t vrelapi_session_cancel(void) {
    Use u("vrelapi_session_cancel", false);
    vrelapi_xfer_t *h = u.handle();
    if (h == nullptr)
        return no_session("cancel");
    return vrelapi_session_error_from_result(vrelapi_xfer_cancel(h));
}

int vrelapi_session_set_rate(int64_t rate) {
    Use u("vrelapi_session_set_rate", false);
    vrelapi_xfer_t *h = u.handle();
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
    Use u("vrelapi_session_persistent_add_path", false);
    return u.handle() != nullptr ? vrelapi_xfer_persistent_add_path(u.handle(), source, destination)
                                 : -1;
}

int vrelapi_session_queues_initialized(void) {
    Use u("vrelapi_session_queues_initialized", false);
    return u.handle() != nullptr ? vrelapi_xfer_queues_initialized(u.handle()) : -1;
}

float vrelapi_session_compute_effective_rate(void) {
    Use u("vrelapi_session_compute_effective_rate", false);
    return u.handle() != nullptr ? vrelapi_compute_effective_rate(u.handle()) : -1.0f;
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
    vrelapi_xfer_t *h = nullptr;
    bool refused = false;
    {
        std::unique_lock<std::mutex> lock(g_slot_lock);
        if (!g_closing && g_current.load() != nullptr) {
            if (g_owner != this_thread_token())
                refused = true;
            else
                h = take_for_release(lock);
        }
    }
    if (refused) {
        say_not_owner("vrelapi_session_cleanup");
        return not_owner("cleanup");
    }
    if (h == nullptr) {
        say_no_session("vrelapi_session_cleanup");
        return no_session("cleanup");
    }
    char text[VRELAPI_SESSION_RESULT_TEXT_SIZE];
    vrelapi_xfer_result_t r = vrelapi_xfer_cleanup_texted(h, text, sizeof(text));
    forget_released(nullptr, nullptr);
    return with_engine_text(vrelapi_session_error_from_result(r), text);
}

int vrelapi_session_check_presence_of_g_current_session(const char *operation) {
    Use u(operation != nullptr ? operation : "", false);
    return u.handle() != nullptr ? 0 : -1;
}

} // extern "C"

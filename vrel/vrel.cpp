/*
 * vrel.cpp - the engine's process-wide record and its start-up.
 */
#include "vrel.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "uac.h"
#include "uac_cache.h"
#include "uac_verify.h"
#include "uac_warning.h"
#include "vrel_ident.h"
#include "vrel_mem.h"
#include "vrel_security.h"
#include "vrel_ticker.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_product.h"
#include "zv_sock.h"
#include "zv_str.h"
#include "zv_time.h"
#include "zv_uri.h"

// The engine keeps one process-wide record, g_engine, which other code reaches through g_vrel once
// vrel_init has run. Start-up finds the product directories, loads and checks the configuration,
// starts the time, ticker and socket layers, sets up cryptography and finally resolves the docroot
// and port-file directory. Each text in the record is a heap copy owned by it and replaced through
// set_text or direct ownership transfer. Sessions enter a fixed slot table through
// vrel_set_session and leave it, joined and freed, through vrel_collect_threads. vrel_fini stops
// what the start flags say was started and frees the texts.
vrel_t *g_vrel = nullptr;

namespace {

// Static storage, so it is all zero before the first vrel_init; free_texts can therefore run on it
// even then.
vrel_t g_engine;

/* What vrel_init started, so that vrel_fini stops exactly that. */
bool g_uac_started;
bool g_sock_started;
// True only when zv_load_conf_file succeeded, so vrel_fini releases the cached objects only if
// there are some.
bool g_conf_cached;

// Appended as plain text to the var directory, hence the leading slash: /opt/p/var gives
// /opt/p/var/run/zevora.
const char k_port_subdir[] = "/run/zevora";

void free_text(char **text) {
    free(*text);
    *text = nullptr;
}

// A heap text added to vrel_t must be listed here too, or it leaks at vrel_fini and at a repeated
// vrel_init. Each pointer becomes NULL, so a second call frees nothing twice.
void free_texts(vrel_t *e) {
    char **owned[] = {&e->bin_dir,  &e->root_dir,     &e->etc_dir,    &e->lib_dir,   &e->var_dir,
                      &e->port_dir, &e->portfile_dir, &e->log_dir,    &e->conf_file, &e->docroot,
                      &e->user,     &e->module_creds, &e->module_opts};
    for (char **t : owned)
        free_text(t);
}

/* A heap copy of |text| into |*slot| (NULL stays NULL); false when memory is short. */
bool set_text(char **slot, const char *text) {
    // The old text goes first, so |text| must not point into the slot's current string. When the
    // copy fails the slot is left NULL and the previous value is lost.
    free_text(slot);
    if (text == nullptr)
        return true;
    *slot = strdup(text);
    return *slot != nullptr;
}

/* |dir| + |tail| into |*slot|; false when it does not fit or memory is short. */
bool set_joined(char **slot, const char *dir, const char *tail) {
    char buf[ZV_PATH_MAX];
    size_t pos = 0;
    if (zv_str_printf_to(buf, sizeof(buf), &pos, "%s%s", dir, tail) != 0)
        return false;
    return set_text(slot, buf);
}

/* Finds the product directories; 0 or an engine code. */
int find_paths(vrel_t *e, const char *program) {
    char exe[ZV_PATH_MAX];
    // The executable's path comes from the system first; |program| is only a fallback, and a NULL
    // |program| then makes the search fail.
    if (zv_path_executable_path(exe, sizeof(exe)) < 0 &&
        (program == nullptr || zv_path_executable_path_from_arg(program, exe, sizeof(exe)) < 0)) {
        zv_err("Error determining executable path.");
        return VREL_E_SESSION_INTERNAL;
    }
    char bin[ZV_PATH_MAX];
    if (zv_path_parent_dir(exe, bin, sizeof(bin)) < 0) {
        zv_err("Error determining parent of executable path '%s'", exe);
        return VREL_E_SESSION_INTERNAL;
    }
    char above[ZV_PATH_MAX];
    if (zv_path_parent_dir(bin, above, sizeof(above)) < 0) {
        zv_err("Error determining parent of the executable directory");
        return VREL_E_SESSION_INTERNAL;
    }
    char buf[ZV_PATH_MAX];
    // From here |ok| carries the first failed copy forward: later steps are skipped and the check
    // at the end reports it. A directory that is merely not found leaves its field NULL without
    // clearing |ok|.
    bool ok = set_text(&e->bin_dir, bin);
    /* Without the product's marker file the executable's own folder is the root. */
    ok = ok && set_text(&e->root_dir, zv_path_root_dir(exe, buf, sizeof(buf)) > 0 ? buf : bin);
    if (ok && zv_path_etc_dir(exe, buf, sizeof(buf)) >= 0)
        ok = set_text(&e->etc_dir, buf);
    if (ok && zv_path_lib_dir(exe, buf, sizeof(buf)) >= 0)
        ok = set_text(&e->lib_dir, buf);
    // The default conf file is recorded only if it exists. start() may replace it with the
    // caller's path, and refuses a server that has neither.
    if (ok && e->etc_dir != nullptr &&
        zv_path_append(e->etc_dir, ZV_PRODUCT_CONF_FILE, buf, sizeof(buf)) == 0 &&
        zv_path_exists(buf))
        ok = set_text(&e->conf_file, buf);

    /* "var" beside the product's folders, else below the root. */
    const char *const candidates[] = {e->root_dir, above};
    // The first existing directory wins. For /opt/p/bin/x without a marker file the root is
    // /opt/p/bin, so /opt/p/bin/var is tried before /opt/p/var.
    for (const char *dir : candidates) {
        if (!ok || e->var_dir != nullptr || dir == nullptr)
            continue;
        if (zv_path_append(dir, "var", buf, sizeof(buf)) == 0 && zv_path_is_dir(buf))
            ok = set_text(&e->var_dir, buf);
    }
    // Neither candidate exists: the path below the root is recorded anyway, without creating it,
    // so var_dir and port_dir can name directories that are not there yet.
    if (ok && e->var_dir == nullptr && e->root_dir != nullptr)
        ok = set_joined(&e->var_dir, e->root_dir, "/var");
    if (ok && e->var_dir != nullptr)
        ok = set_joined(&e->port_dir, e->var_dir, k_port_subdir);
    // vrel_init stores a log directory given by the caller before this runs, so the executable's
    // folder is only the default.
    if (ok && e->log_dir == nullptr)
        ok = set_text(&e->log_dir, e->bin_dir);

    const char *none = "(none)";
    zv_dbg("Path root dir     : %s", e->root_dir ? e->root_dir : none);
    zv_dbg("Path bin dir      : %s", e->bin_dir ? e->bin_dir : none);
    zv_dbg("Path etc dir      : %s", e->etc_dir ? e->etc_dir : none);
    zv_dbg("Path lib dir      : %s", e->lib_dir ? e->lib_dir : none);
    zv_dbg("Path var dir      : %s", e->var_dir ? e->var_dir : none);
    zv_dbg("Path port dir     : %s", e->port_dir ? e->port_dir : none);
    zv_dbg("Path log dir      : %s", e->log_dir ? e->log_dir : none);
    zv_dbg("Path conf file    : %s", e->conf_file ? e->conf_file : none);

    // The conf file and log directory are not mandatory here.
    if (!ok || !e->root_dir || !e->bin_dir || !e->etc_dir || !e->lib_dir || !e->var_dir ||
        !e->port_dir) {
        zv_err("Error determining mandatory paths.");
        return VREL_E_SESSION_INTERNAL;
    }
    return 0;
}

/* Sets the port-file directory from mgmt_portfile_dir or the port directory; 0 or 29. */
int set_portfile_dir(vrel_t *e) {
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    const char *configured = uos != nullptr ? uos->mgmt_portfile_dir : nullptr;
    int rc = 0;
    // An unset or empty option selects the port directory. An absolute path is taken as it is and
    // a relative one is placed under the root directory, so find_paths must have run before.
    if (configured != nullptr && configured[0] != '\0') {
        char buf[ZV_PATH_MAX];
        if (!zv_path_is_relative(configured)) {
            rc = set_text(&e->portfile_dir, configured) ? 0 : VREL_E_SESSION_INTERNAL;
        } else if (zv_path_append(e->root_dir, configured, buf, sizeof(buf)) != 0 ||
                   !set_text(&e->portfile_dir, buf)) {
            zv_err("Internal error: can't construct portfile dir name from %s and %s", e->root_dir,
                   configured);
            rc = VREL_E_SESSION_INTERNAL;
        }
        if (rc == 0)
            zv_log("Configured port file directory: %s", e->portfile_dir);
    } else if (!set_text(&e->portfile_dir, e->port_dir)) {
        rc = VREL_E_SESSION_INTERNAL;
    }
    // |configured| points into the option set, so the set is held until the last use of that text.
    conf_uos_release(uos);
    return rc;
}

/* Switches FIPS mode on when the user set asks for it; logs the start-up line. */
void start_crypto(zv_uac_user_option_set_t *uos) {
    init_security();
    char version[48];
    vrel_getver(version, sizeof(version));
    // A FIPS request that cannot be met is logged and start-up goes on. The line at the end asks
    // vrel_fips_mode again, so it shows the mode actually in force, not the one requested.
    if (uos != nullptr && uos->transfer_encryption_fips_mode && !vrel_fips_mode()) {
        int rc = vrel_fips_mode_set(1);
        if (rc == ENOTSUP)
            zv_err("FIPS mode requested, but no FIPS 140-2-validated cryptographic module is "
                   "available: continuing without FIPS mode");
        else if (rc != 0)
            zv_err("FIPS mode requested, but the cryptographic library refused it (%d): "
                   "continuing without FIPS mode",
                   rc);
    }
    zv_log("VREL engine %s initialized%s", version,
           vrel_fips_mode() ? ", using a FIPS 140-2-validated cryptographic module" : "");
}

/* The steps of vrel_init after the record is reset; 0 or an engine code. */
int start(vrel_t *e, const char *program, int server, const char *conf_path, const char *user) {
    // A failure below returns at once without undoing earlier steps. Each started layer sets its
    // flag right after success, so vrel_fini can clean up a start that stopped half-way.
    int rc = find_paths(e, program);
    if (rc != 0)
        return rc;
    if (conf_path != nullptr && !set_text(&e->conf_file, conf_path))
        return VREL_E_SESSION_INTERNAL;
    if (server && e->conf_file == nullptr) {
        zv_err("%s", vrel_errno2str(VREL_E_CONF_NOT_FOUND));
        return VREL_E_CONF_NOT_FOUND;
    }

    if (zv_uac_initialize() < 0) {
        zv_err("Error initializing the configuration framework");
        return VREL_E_SESSION_INTERNAL;
    }
    g_uac_started = true;
    if (e->conf_file != nullptr) {
        zv_uac_warning_t *warnings = nullptr;
        // An invalid conf file does not end the start: the error is recorded in the engine record
        // and loading is still tried.
        if (zv_uac_verify_conf_file_by_name(e->conf_file, &warnings) != 0)
            vrel_error(&e->error, VREL_E_CONF_INVALID, nullptr);
        zv_uac_release_warning(&warnings);
        g_conf_cached = zv_load_conf_file(e->conf_file, nullptr) == 0;
    }

    if (zv_time_init() < 0) {
        zv_err("Error initializing VREL time subsystem");
        return VREL_E_SESSION_INTERNAL;
    }
    ticker_init();
    if (zv_sock_init() != 0) {
        zv_err("Error initializing socket library.");
        return VREL_E_SESSION_INTERNAL;
    }
    g_sock_started = true;

    conf_init(e->conf_file, user);
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    bool trunks = uos != nullptr && uos->in_trunk != nullptr && uos->out_trunk != nullptr;
    // A client needs both trunk settings and fails without them; a server starts regardless.
    if (!server && !trunks) {
        conf_uos_release(uos);
        zv_err("Error mandatory config setting not found");
        return VREL_E_CONF_NOT_FOUND;
    }
    start_crypto(uos);
    conf_uos_release(uos);

    // Without a user no docroot is read, and the record's docroot stays NULL.
    if (user != nullptr) {
        if (!set_text(&e->user, user))
            return VREL_E_SESSION_INTERNAL;
        if (vrel_read_docroot(e) != 0) {
            if (!server)
                return VREL_E_CONF_INVALID;
            /* The server starts; its sessions fail with the recorded cause. */
            vrel_error(&e->error, VREL_E_CONF_INVALID, nullptr);
        }
    }
    rc = set_portfile_dir(e);
    if (rc != 0)
        return rc;
    zv_conf_symlinks_prepare(e->conf);
    return 0;
}

/* Takes a URI docroot apart; 0 or the URI layer's code. */
int split_uri_docroot(const char *text, char **docroot, char **query, char **userinfo) {
    char copy[ZV_CONF_URI_MAX + 1];
    zv_str_ncpy(copy, text, sizeof(copy));
    zv_uri_t uri;
    int rc = zv_uri_strinit(&uri, copy);
    if (rc != 0)
        return rc;
    if (zv_uri_has_query(&uri)) {
        *query = zv_uri_query_dup(&uri);
        rc = *query != nullptr ? zv_uri_query_set(&uri, nullptr) : ENOMEM;
    }
    if (rc == 0 && zv_uri_has_userinfo(&uri)) {
        *userinfo = zv_uri_userinfo_dup(&uri);
        rc = *userinfo != nullptr ? zv_uri_userinfo_set(&uri, nullptr) : ENOMEM;
    }
    if (rc == 0)
        rc = zv_uri_disambiguate_dir(&uri);
    if (rc == 0)
        rc = zv_uri_normalize(&uri, 127);
    if (rc == 0)
        rc = zv_uri_dup(docroot, &uri);
    // |*docroot| is already allocated when this fails. As with the other two outputs, the caller
    // must start with NULL pointers and free whatever is set after an error.
    if (rc == 0 && strlen(*docroot) > ZV_CONF_URI_MAX)
        rc = EBUFFER;
    zv_uri_fini(&uri);
    return rc;
}

} // namespace

int vrel_init(const char *program, int server, const char *conf_path, const char *log_dir,
              const char *user) {
    /* A record left by an earlier start without vrel_fini gives its texts back first. */
    free_texts(&g_engine);
    memset(&g_engine, 0, sizeof(g_engine));
    // Published before the steps that can fail, so after a failed start g_vrel still points at the
    // partly filled record.
    g_vrel = &g_engine;
    vrel_t *e = &g_engine;
    e->role = server ? VREL_ROLE_SERVER : VREL_ROLE_CLIENT;
    e->conf = zevora_conf_get();
    if (log_dir != nullptr && !set_text(&e->log_dir, log_dir))
        return VREL_E_SESSION_INTERNAL;
    return start(e, program, server, conf_path, user);
}

// May follow a failed vrel_init: the flags cover the layers that never started, and free_texts
// accepts fields still NULL.
int vrel_fini(void) {
    if (g_sock_started) {
        zv_sock_fini();
        g_sock_started = false;
    }
    conf_fini();
    if (g_conf_cached) {
        zv_release_conf_objects();
        g_conf_cached = false;
    }
    if (g_uac_started) {
        zv_uac_deinitialize();
        g_uac_started = false;
    }
    free_texts(&g_engine);
    return 0;
}

// Returns NULL for no docroot and also for a URI docroot, so a non-NULL result is a local path.
// The text belongs to the engine and is valid only until the docroot is replaced or freed.
const char *vrel_local_docroot(void) {
    const char *docroot = g_vrel != nullptr ? g_vrel->docroot : nullptr;
    if (docroot == nullptr || docroot[0] == '\0' || strstr(docroot, "://") != nullptr)
        return nullptr;
    return docroot;
}

int vrel_read_docroot(vrel_t *engine) {
    if (engine == nullptr)
        return EINVAL;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    const zv_uac_docroot_option_set_t *d = uos != nullptr ? uos->docroots : nullptr;
    // No configured docroot counts as success and leaves the engine's current one untouched.
    if (d == nullptr || d->absolute == nullptr || d->absolute[0] == '\0') {
        conf_uos_release(uos);
        return 0;
    }
    int rc = 0;
    if (d->absolute_path[0] == '\0') {
        /* Its root could not be expanded: as a docroot it would confine nothing. */
        zv_err("Docroot %s cannot be used: its path could not be expanded", d->absolute);
        rc = EDOCROOT;
    } else if (strstr(d->absolute_path, "://") == nullptr) {
        rc = set_text(&engine->docroot, d->absolute_path) ? 0 : ENOMEM;
    } else {
        char *docroot = nullptr;
        char *query = nullptr;
        char *userinfo = nullptr;
        rc = split_uri_docroot(d->absolute_path, &docroot, &query, &userinfo);
        // All three fields change together and only on success, so a URI that fails to parse keeps
        // the old values. A URI without query or user information sets the matching field to NULL,
        // dropping earlier options or credentials.
        if (rc == 0) {
            free(engine->docroot);
            engine->docroot = docroot;
            free(engine->module_opts);
            engine->module_opts = query;
            free(engine->module_creds);
            engine->module_creds = userinfo;
        } else {
            free(docroot);
            free(query);
            free(userinfo);
            zv_err("Failed to parse uri docroot err=%d.", rc);
        }
    }
    conf_uos_release(uos);
    return rc;
}

void vrel_set_module_opts(vrel_t *engine, const char *text) {
    if (engine != nullptr)
        set_text(&engine->module_opts, text);
}

void vrel_set_module_creds(vrel_t *engine, const char *text) {
    if (engine != nullptr)
        set_text(&engine->module_creds, text);
}

int vrel_set_session(vrel_session_t *session) {
    if (session == nullptr || g_vrel == nullptr)
        return -1;
    vrel_t *e = g_vrel;
    if (e->session_count >= VREL_MAX_SESSIONS) {
        zv_err("Too many sessions. Hard-coded maximum is %d", VREL_MAX_SESSIONS);
        return -1;
    }
    int slot = -1;
    // Takes the lowest free slot, so places emptied by vrel_collect_threads are reused: with 0 and
    // 2 occupied, the next session gets 1.
    for (int i = 0; i < VREL_MAX_SESSIONS && slot < 0; i++)
        if (e->sessions[i] == nullptr)
            slot = i;
    if (slot < 0) {
        zv_err("Failed to insert session thread info into the vrel global.");
        return -1;
    }
    // The cast relies on every session object beginning with a vrel_session_head_t.
    auto *head = reinterpret_cast<vrel_session_head_t *>(session);
    e->sessions[slot] = session;
    head->slot = static_cast<uint16_t>(slot);
    e->session_count++;
    zv_dbg("vrel_set_session: Number of sessions in VREL: %d", static_cast<int>(e->session_count));
    zv_dbg("vrel_set_session: inserted session %s at location %d ",
           head->uuid != nullptr ? head->uuid : "", slot);
    return 0;
}

// Returns how many sessions were in the table on entry, including those freed by this call: with
// three sessions, one of them finished, it returns 3 and the next call 2. Pointers to a collected
// session are invalid afterwards.
int vrel_collect_threads(void) {
    if (g_vrel == nullptr)
        return 0;
    vrel_t *e = g_vrel;
    int seen = 0;
    for (int i = 0; i < VREL_MAX_SESSIONS; i++) {
        vrel_session_t *s = e->sessions[i];
        if (s == nullptr)
            continue;
        seen++;
        auto *head = reinterpret_cast<vrel_session_head_t *>(s);
        if ((head->run_state & VREL_RUNSTATE_MASK) != VREL_RUNSTATE_FINISHED)
            continue;
        // The thread must be joined before its session's memory is released below; a zero handle
        // means there is no thread to join.
        if (head->thread != 0)
            zv_thread_join(&head->thread);
        zv_dbg("vrel_collect_threads: session %s thread collected",
               head->uuid != nullptr ? head->uuid : "");
        zv_dbg("Vrel session retval is %d", head->thread_result);
        if (e->thread_count > 0)
            e->thread_count--;
        if (e->session_count > 0)
            e->session_count--;
        e->sessions[i] = nullptr;
        memset(head, 0, sizeof(*head));
        vrel_mem_free(s);
    }
    return seen;
}

int vrel_fips_mode(void) {
    // Both halves are needed: the default property only makes algorithm fetches ask for FIPS
    // implementations, while the provider is what supplies them.
    return EVP_default_properties_is_fips_enabled(nullptr) &&
                   OSSL_PROVIDER_available(nullptr, "fips")
               ? 1
               : 0;
}

int vrel_fips_mode_set(int on) {
    if (on && !OSSL_PROVIDER_available(nullptr, "fips")) {
        /* Loaded for the life of the process once it exists. */
        if (OSSL_PROVIDER_load(nullptr, "fips") == nullptr) {
            // The failure is reported by the return code, so OpenSSL's error queue is emptied;
            // otherwise a later call on this thread could pick up the stale entry.
            ERR_clear_error();
            return ENOTSUP;
        }
    }
    // Switching off only changes the default property; a provider loaded earlier stays loaded.
    if (!EVP_default_properties_enable_fips(nullptr, on ? 1 : 0)) {
        ERR_clear_error();
        return EIO;
    }
    return 0;
}

#include "uac_cache.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <new>
#include <string>

#include "uac_user_lookup.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_thread.h"
#include "uac_resolve.h"

namespace {

/* The configuration lock; g_lock_users 0 means not initialised. */
zv_mutex_t g_lock;
int32_t g_lock_users = 0;
zv_mutex_t g_lock_init = ZV_MUTEX_INITIALIZER; /* guards g_lock_users and the lock's creation */

/*
 * Guards the caches below while a getter builds or hands out a set, and
 * while a load swaps them. Lock order: configuration lock, then this one.
 */
zv_mutex_t g_cache_lock = ZV_MUTEX_RECURSIVE_INITIALIZER;

zv_uac_conf_file_set_t *g_master = nullptr;
char g_last_path[ZV_UAC_CONF_PATH_SIZE] = "";
time_t g_file_time = -1;

zv_uac_server_option_set_t *g_server = nullptr;
zv_uac_client_option_set_t *g_client = nullptr;
zv_uac_http_server_option_set_t *g_http_server = nullptr;
void *g_security = nullptr;
int g_security_side = -1;

/* User sets by name; kept until the next load because callers hold no reference of their own. */
struct user_entry {
    std::string name;
    bool null_name;
    zv_uac_user_option_set_t *set;
    user_entry *next;
};
user_entry *g_users = nullptr;

bool is_xml_text(const char *text) {
    return text && text[0] == '<';
}

void release_cached_sets() {
    zv::mutex_guard guard(&g_cache_lock);
    object_destroy(g_server);
    g_server = nullptr;
    object_destroy(g_client);
    g_client = nullptr;
    object_destroy(g_http_server);
    g_http_server = nullptr;
    object_destroy(g_security);
    g_security = nullptr;
    while (g_users) {
        user_entry *e = g_users;
        g_users = e->next;
        object_destroy(e->set);
        delete e;
    }
}

/*
 * Logs why the main file |path| gave no file set. Callers get ENOENT
 * whatever the reason: the log says which it was.
 */
int load_failure(const char *path) {
    if (is_xml_text(path)) {
        zv_err("Configuration text does not load");
        return ENOENT;
    }
    char *text = nullptr;
    int rc = zv_uac_diagnose_bad_conf_file(path, &text);
    zv_err("Configuration %s does not load: %s (%s)", path, text ? text : "unknown reason",
           zv_errno2str(rc));
    zv_uac_release_memory(text);
    return ENOENT;
}

int load_locked(const char *path, const char *base) {
    char chosen[ZV_UAC_CONF_PATH_SIZE];
    if (path) {
        int rc = zv_str_ncpy(chosen, path, sizeof chosen);
        if (rc)
            return rc;
    } else {
        int rc = zv_uac_find_conf_file(base, chosen, sizeof chosen);
        if (rc) {
            zv_err("No zevora.conf found from %s", base ? base : "the executable's directory");
            return rc == EBUFFER ? EBUFFER : ENOENT;
        }
    }

    zv_uac_conf_file_set_t *fresh = zv_uac_load_single_conf_file_ex(chosen, 0);
    if (!fresh)
        return load_failure(chosen);
    int rc = zv_uac_select_master_conf_file_set(fresh);
    if (rc) {
        /* The running configuration stays; so must its group table. */
        zv_uac_select_master_conf_file_set(g_master);
        zv_uac_release_conf_file_set(fresh);
        return rc;
    }

    release_cached_sets();
    zv_uac_release_conf_file_set(g_master);
    g_master = fresh;
    memcpy(g_last_path, chosen, sizeof g_last_path);
    g_file_time = -1;
    struct stat st;
    if (!is_xml_text(chosen) && stat(chosen, &st) == 0)
        g_file_time = st.st_mtime;
    return 0;
}

/* The configuration lock, taken for a load; NULL when the framework is not started (the caller
 * then runs alone). */
zv_mutex_t *load_lock() {
    return zv_uac_common_acquire() == 0 ? &g_lock : nullptr;
}

} // namespace

extern "C" {

int zv_uac_common_init(void) {
    zv::mutex_guard guard(&g_lock_init);
    if (g_lock_users == 0) {
        /* Recursive: a caller holding the lock around its use of the sets may also reload. */
        int rc = zv_mutex_init_recursive(&g_lock);
        if (rc)
            return rc;
    }
    g_lock_users++;
    return 0;
}

int zv_uac_common_deinit(void) {
    zv::mutex_guard guard(&g_lock_init);
    if (g_lock_users == 0)
        return EINVAL;
    if (--g_lock_users == 0)
        return zv_mutex_destroy(&g_lock);
    return 0;
}

int zv_uac_common_acquire(void) {
    if (__atomic_load_n(&g_lock_users, __ATOMIC_ACQUIRE) == 0)
        return EINVAL;
    return zv_mutex_acquire(&g_lock);
}

int zv_uac_common_release(void) {
    if (__atomic_load_n(&g_lock_users, __ATOMIC_ACQUIRE) == 0)
        return EINVAL;
    return zv_mutex_release(&g_lock);
}

int zv_load_conf_file(const char *path, const char *base) {
    zv::mutex_guard lock(load_lock(), std::adopt_lock);
    return load_locked(path, base);
}

int zv_reload_conf_file(void) {
    zv::mutex_guard lock(load_lock(), std::adopt_lock);
    if (!g_last_path[0])
        return ENOENT;
    /* load_locked overwrites the remembered path only on success, so work on a copy. */
    char path[sizeof g_last_path];
    memcpy(path, g_last_path, sizeof path);
    return load_locked(path, nullptr);
}

int zv_release_conf_objects(void) {
    release_cached_sets();
    zv_uac_release_conf_file_set(g_master);
    g_master = nullptr;
    zv_uac_select_master_conf_file_set(nullptr);
    return 0;
}

int zv_check_conf_file_time(void) {
    if (g_file_time == -1)
        return 0;
    struct stat st;
    if (stat(g_last_path, &st) != 0)
        zv_err("Unable to check conf file %s time", g_last_path);
    else if (st.st_mtime > g_file_time)
        zv_err("Conf file %s has been updated since last restart", g_last_path);
    return 0;
}

zv_uac_conf_file_set_t *zv_get_conf_file_set(void) {
    return g_master;
}

const char *zv_describe_current_conf_source(void) {
    if (!g_last_path[0])
        return "None";
    if (is_xml_text(g_last_path))
        return "<Hard coded XML>";
    return g_last_path;
}

int zv_get_server_option_set(zv_uac_server_option_set_t **out) {
    if (!out)
        return EINVAL;
    zv::mutex_guard guard(&g_cache_lock);
    if (!g_server)
        g_server = create_object_zv_uac_server_option_set(nullptr, g_master);
    *out = g_server;
    return 0;
}

int zv_get_client_option_set(zv_uac_client_option_set_t **out) {
    if (!out)
        return EINVAL;
    zv::mutex_guard guard(&g_cache_lock);
    if (!g_client)
        g_client = create_object_zv_uac_client_option_set(nullptr, g_master);
    *out = g_client;
    return 0;
}

int zv_get_http_server_option_set(zv_uac_http_server_option_set_t **out) {
    if (!out)
        return EINVAL;
    zv::mutex_guard guard(&g_cache_lock);
    if (!g_http_server)
        g_http_server = create_object_zv_uac_http_server_option_set(nullptr, g_master);
    *out = g_http_server;
    return 0;
}

int zv_get_user_option_set(zv_uac_user_option_set_t **out, const char *user) {
    if (!out)
        return EINVAL;
    zv::mutex_guard guard(&g_cache_lock);
    for (user_entry *e = g_users; e; e = e->next) {
        if (user ? (!e->null_name && e->name == user) : e->null_name) {
            *out = e->set;
            return 0;
        }
    }
    zv_uac_user_option_set_t *set =
        create_object_zv_uac_user_option_set_by_name(nullptr, g_master, user, nullptr);
    *out = set;
    if (!set)
        return 0;
    user_entry *e = nullptr;
    try {
        e = new user_entry{user ? user : "", user == nullptr, set, g_users};
    } catch (const std::bad_alloc &) {
    }
    if (!e) {
        /* Not cached, so nobody would end it; the caller gets none rather than a leak it cannot
         * see. */
        object_destroy(set);
        *out = nullptr;
        return 0;
    }
    g_users = e;
    return 0;
}

int zv_get_security_option_set(void **out, int side) {
    zv::mutex_guard guard(&g_cache_lock);
    if (side == -1) {
        if (!g_security)
            return ENOENT;
        if (out)
            *out = g_security;
        return 0;
    }
    if (g_security_side == -1) {
        g_security_side = side;
    } else if (g_security_side != side) {
        zv_err("Inconsistent client vs. server security source requests");
        return EINVAL;
    }
    if (!g_security) {
        if (side == 0)
            g_security = create_object_zv_uac_server_option_set(nullptr, g_master);
        else
            g_security = create_object_zv_uac_client_option_set(nullptr, g_master);
    }
    if (out)
        *out = g_security;
    return 0;
}

int zv_uac_translate_policy(int32_t value) {
    switch (value) {
    case 0:
        return 0;
    case 3:
        return 3;
    case 4:
        return 4;
    case 5:
        return 5;
    default:
        return -1;
    }
}

} // extern "C"

/*
 * vrel_conf.cpp - the glue between the engine and the configuration.
 */
#include "vrel_conf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <unordered_map>

#include "uac_object.h"
#include "uac_resolve.h"
#include "uac_user_lookup.h"
#include "uac_warning.h"
#include "vrel.h"
#include "zv_errors.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_uri.h"

namespace {

/* An octal option that reads "Undefined". */
constexpr uint32_t k_unset_mode = 0xFFFFFFFFu;
/* Group-write or other-write. */
constexpr uint32_t k_shared_write = 0x12u;
/* Entries of the deduplication cache when skip_dir_traversal_dupes is on. */
constexpr int k_dedupe_cache = 160;

zevora_conf_t g_conf;

/*
 * Guards g_conf.uos, the ring, g_refs and the override list. A leaf lock:
 * never held across making or destroying a set or any framework call.
 */
std::mutex g_lock;
/* References held on each set the record made. */
std::unordered_map<const zv_uac_user_option_set_t *, int> g_refs;

/* Name/value pairs, each terminated; an empty name ends the list. */
char g_overrides[ZEVORA_CONF_OVERRIDES_SIZE];
size_t g_overrides_end;

/*
 * Registers a set the record made with the one reference of its maker.
 * False when the count cannot be stored (the caller then destroys the set).
 */
bool adopt(zv_uac_user_option_set_t *uos) {
    std::lock_guard<std::mutex> guard(g_lock);
    try {
        g_refs[uos] = 1;
    } catch (...) {
        return false;
    }
    return true;
}

/* Drops one reference; true when it was the last (the caller destroys the set). */
bool drop_locked(zv_uac_user_option_set_t *uos) {
    auto it = g_refs.find(uos);
    if (it == g_refs.end())
        return false;
    if (--it->second > 0)
        return false;
    g_refs.erase(it);
    return true;
}

void destroy_set(zv_uac_user_option_set_t *uos) {
    if (uos != nullptr)
        object_destroy(uos);
}

/* Runs |fn| on the current set (NULL when none) while holding a reference. */
template <typename Fn> auto with_current(Fn fn) -> decltype(fn(nullptr)) {
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    auto result = fn(uos);
    conf_uos_release(uos);
    return result;
}

/* How a configuration source is named in the log: inline XML text is never copied there. */
const char *source_name(const char *path) {
    return path != nullptr && path[0] == '<' ? "<Hard coded XML>" : path;
}

/* Makes the user set of |user| from |fileset| with |filters|, applying the overrides. */
zv_uac_user_option_set_t *make_set(zv_uac_conf_file_set_t *fileset, const char *user,
                                   zv_binary_tree_t *filters) {
    zv_uac_user_option_set_t *uos =
        filters != nullptr
            ? create_object_zv_uac_user_option_set_by_name_ex(nullptr, fileset, user, nullptr, 0,
                                                              filters)
            : create_object_zv_uac_user_option_set_by_name(nullptr, fileset, user, nullptr);
    if (uos != nullptr)
        zv_conf_apply_overrides(uos);
    return uos;
}

/* Installs |uos| (with its one reference) as the current set and returns the old current. */
zv_uac_user_option_set_t *swap_current(zv_uac_user_option_set_t *uos) {
    std::lock_guard<std::mutex> guard(g_lock);
    zv_uac_user_option_set_t *old = g_conf.uos;
    __atomic_store_n(&g_conf.uos, uos, __ATOMIC_RELEASE);
    return old;
}

/*
 * Makes the new set, adjusts it while no other thread can see it yet, then
 * installs it: the replaced set moves into the ring with its reference and
 * the set parked in that slot four reloads ago loses the ring's reference.
 */
int reload(zv_uac_conf_file_set_t *fileset, const char *user, size_t name_len,
           zv_binary_tree_t *filters, bool receiving) {
    if (g_conf.version < ZEVORA_CONF_VERSION)
        return 0;
    char *name = nullptr;
    if (user != nullptr) {
        name = strndup(user, name_len != 0 ? name_len : strlen(user));
        if (name == nullptr)
            return -1;
    }
    zv_uac_user_option_set_t *fresh = create_object_zv_uac_user_option_set_by_name_ex(
        nullptr, fileset, name, nullptr, 0, filters);
    free(name);
    if (fresh == nullptr)
        return -1;
    zv_conf_apply_overrides(fresh);
    if (receiving && fresh->transfer_validation_uri != nullptr &&
        fresh->transfer_validation_uri[0] != '\0' && fresh->transfer_validation_threshold_kb != 0 &&
        fresh->use_file_cache != 0) {
        /* Validation reads each file back as a whole; cached writes would delay it. */
        fresh->base.vftbl->override_member(fresh, "use_file_cache", "0", nullptr);
        zv_log("Turning off file caching (use_file_cache=%d)", fresh->use_file_cache);
    }
    if (!adopt(fresh)) {
        destroy_set(fresh);
        return -1;
    }

    zv_uac_user_option_set_t *retired = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        zv_uac_user_option_set_t *parked = g_conf.ring[g_conf.ring_index];
        if (parked != nullptr && drop_locked(parked))
            retired = parked;
        g_conf.ring[g_conf.ring_index] = g_conf.uos;
        g_conf.ring_index = (g_conf.ring_index + 1) % ZEVORA_CONF_RING;
        __atomic_store_n(&g_conf.uos, fresh, __ATOMIC_RELEASE);
    }
    destroy_set(retired);
    return 0;
}

/* A configured mode or mask that asks for group or other write; an unset one asks for nothing. */
bool mode_shares_write(uint32_t mode) {
    return mode != k_unset_mode && (mode & k_shared_write) != 0;
}

/*
 * |mode| is the peer's (or a caller's default): it never brings group or other write by itself,
 * only a configured mode or grant mask does.
 */
uint16_t create_mode(uint16_t mode, bool dir) {
    const uint16_t own = static_cast<uint16_t>(mode & ~k_shared_write);
    return with_current([&](zv_uac_user_option_set_t *uos) -> uint16_t {
        if (uos == nullptr)
            return own;
        uint32_t fixed = dir ? uos->directory_create_mode : uos->file_create_mode;
        uint32_t grant = dir ? uos->directory_create_grant_mask : uos->file_create_grant_mask;
        if (fixed != k_unset_mode)
            return static_cast<uint16_t>(fixed);
        /* An unset grant mask grants nothing (it would read as every bit). */
        if (grant == k_unset_mode)
            grant = 0;
        return static_cast<uint16_t>(own | grant);
    });
}

} // namespace

zevora_conf_t *zevora_conf_get(void) {
    return &g_conf;
}

zv_uac_user_option_set_t *conf_uos_peek(void) {
    return __atomic_load_n(&g_conf.uos, __ATOMIC_ACQUIRE);
}

zv_uac_user_option_set_t *conf_uos_acquire(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    zv_uac_user_option_set_t *uos = g_conf.uos;
    if (uos != nullptr) {
        auto it = g_refs.find(uos);
        if (it != g_refs.end())
            it->second++;
    }
    return uos;
}

void conf_uos_release(zv_uac_user_option_set_t *uos) {
    if (uos == nullptr)
        return;
    bool last;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        last = drop_locked(uos);
    }
    if (last)
        destroy_set(uos);
}

int conf_uos_live(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    return static_cast<int>(g_refs.size());
}

int conf_init(const char *path, const char *user) {
    conf_fini();
    memset(&g_conf, 0, sizeof(g_conf));

    zv_uac_conf_file_set_t *fileset = nullptr;
    if (path != nullptr) {
        zv_dbg("conf_init: Load single conf file %s", source_name(path));
        fileset = zv_uac_load_single_conf_file(path, 0);
        if (fileset == nullptr)
            zv_dbg("conf_init: Unable to load conf file %s", source_name(path));
    }
    zv_uac_user_option_set_t *uos = nullptr;
    bool selected = true;
    if (fileset != nullptr) {
        g_conf.fileset = fileset;
        selected = zv_uac_select_master_conf_file_set(fileset) == 0;
    }
    if (selected) {
        zv_dbg("conf_init: Get option set for user '%s'", user != nullptr ? user : "");
        uos = make_set(fileset, user, nullptr);
        if (uos == nullptr)
            zv_dbg("conf_init: Unable to get option set for user '%s'",
                   user != nullptr ? user : "");
        if (uos != nullptr) {
            g_conf.version = ZEVORA_CONF_VERSION;
            if (fileset != nullptr)
                zv_log("Configuration: using v2 configuration file \"%s\", user %s",
                       source_name(path), user != nullptr ? user : "");
            else
                zv_log("Configuration: using default v2 settings (configuration file not "
                       "found)");
        }
    }
    if (uos != nullptr)
        zv_dbg("conf_init: uos name=%s key=%s keyfile=%s", uos->user_name,
               uos->token_encryption_key != nullptr ? "xxx" : "(null)",
               uos->token_encryption_keyfile != nullptr ? uos->token_encryption_keyfile : "(null)");
    if (uos == nullptr) {
        zv_dbg("conf_init: Missing user option set, use default set instead");
        uos = make_set(nullptr, nullptr, nullptr);
    }
    if (uos != nullptr && !adopt(uos)) {
        destroy_set(uos);
        uos = nullptr;
    }
    if (uos != nullptr) {
        swap_current(uos);
        if (mode_shares_write(uos->file_create_mode) ||
            mode_shares_write(uos->file_create_grant_mask) ||
            mode_shares_write(uos->directory_create_mode) ||
            mode_shares_write(uos->directory_create_grant_mask))
            zv_file_default_mask(0, nullptr);
    }
    return 0;
}

int conf_reload_with_par(zv_uac_conf_file_set_t *fileset, const char *user, size_t name_len,
                         zv_binary_tree_t *filters) {
    return reload(fileset, user, name_len, filters, false);
}

int conf_fini(void) {
    zv_uac_user_option_set_t *dead[ZEVORA_CONF_RING + 1] = {};
    size_t ndead = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_conf.uos != nullptr && drop_locked(g_conf.uos))
            dead[ndead++] = g_conf.uos;
        __atomic_store_n(&g_conf.uos, nullptr, __ATOMIC_RELEASE);
        for (auto &slot : g_conf.ring) {
            if (slot != nullptr && drop_locked(slot))
                dead[ndead++] = slot;
            slot = nullptr;
        }
        g_conf.ring_index = 0;
    }
    for (size_t i = 0; i < ndead; i++)
        destroy_set(dead[i]);
    if (g_conf.fileset != nullptr) {
        zv_uac_select_master_conf_file_set(nullptr);
        zv_uac_release_conf_file_set(g_conf.fileset);
        g_conf.fileset = nullptr;
    }
    g_conf.version = 0;
    return 0;
}

int zv_conf_set_role(const char *role) {
    return zv_uac_register_global_tag("role", role);
}

int zv_conf_register_override(const char *name, const char *value) {
    if (name == nullptr || name[0] == '\0')
        return EINVAL;
    if (value == nullptr)
        value = "";
    size_t name_size = strlen(name) + 1;
    size_t value_size = strlen(value) + 1;
    std::lock_guard<std::mutex> guard(g_lock);
    /* The pair and the empty name that ends the list must fit; a pair that
     * does not is dropped whole. */
    if (g_overrides_end + name_size + value_size + 1 > sizeof(g_overrides))
        return EBUFFER;
    memcpy(g_overrides + g_overrides_end, name, name_size);
    memcpy(g_overrides + g_overrides_end + name_size, value, value_size);
    g_overrides_end += name_size + value_size;
    g_overrides[g_overrides_end] = '\0';
    return 0;
}

int zv_conf_apply_overrides(void *set) {
    if (set == nullptr)
        return EINVAL;
    /* A private copy, so that registrations meanwhile neither block nor move the list. */
    char *list = static_cast<char *>(malloc(ZEVORA_CONF_OVERRIDES_SIZE));
    if (list == nullptr)
        return ENOMEM;
    size_t end;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        end = g_overrides_end;
        memcpy(list, g_overrides, end + 1);
    }
    auto *base = static_cast<zv_uac_base_option_set_t *>(set);
    zv_uac_option_set_vftbl_t *cls = base->vftbl;
    int result = 0;
    for (size_t at = 0; at < end && list[at] != '\0';) {
        const char *name = list + at;
        const char *value = name + strlen(name) + 1;
        at = static_cast<size_t>(value - list) + strlen(value) + 1;
        if (cls->get_meta_index_by_name(set, name) <= 0) {
            fprintf(stderr, "Option override name %s not recognized.\n", name);
            zv_err("Option override name %s not recognized.", name);
            result = EUNAME;
            continue;
        }
        zv_uac_warning_t *warnings = nullptr;
        int rc = cls->override_member(set, name, value, &warnings);
        for (zv_uac_warning_t *w = warnings; w != nullptr; w = w->next)
            fprintf(stderr, "Error applying override \"%s\" to %s.  %s\n", name, value, w->text);
        if (rc == 0 && warnings != nullptr)
            rc = EINVAL;
        zv_uac_release_warning(&warnings);
        if (rc != 0)
            result = rc;
    }
    free(list);
    return result;
}

int zv_getprepost(char **out) {
    if (out == nullptr)
        return -1;
    *out = nullptr;
    int rc = ENOENT;
    if (g_vrel != nullptr && g_vrel->var_dir != nullptr) {
        char path[ZV_PATH_MAX];
        size_t pos = 0;
        rc = zv_str_printf_to(path, sizeof(path), &pos, "%s/%s", g_vrel->var_dir,
                              ZV_CONF_PREPOST_NAME);
        FILE *f = nullptr;
        if (rc == 0)
            rc = zv_filestream_openread(path, &f);
        if (rc == 0) {
            zv_filestream_close(&f);
            *out = strdup(path);
            if (*out == nullptr)
                rc = ENOMEM;
        }
        if (rc == 0) {
            zv_dbg("VREL pre-post processing script: %s", *out);
            return 0;
        }
    }
    zv_dbg("No VREL pre-post processing file (%d)", rc);
    return -1;
}

uint16_t zv_get_filemode(uint16_t mode) {
    return create_mode(mode, false);
}

uint16_t zv_get_dirmode(uint16_t mode) {
    return create_mode(mode, true);
}

int zv_get_usefilecache(void) {
    return with_current([](zv_uac_user_option_set_t *uos) -> int {
        return uos != nullptr ? uos->use_file_cache : 0;
    });
}

int zv_get_dedupecachesize(void) {
    return with_current([](zv_uac_user_option_set_t *uos) -> int {
        return uos != nullptr && uos->skip_dir_traversal_dupes ? k_dedupe_cache : 0;
    });
}

int zv_conf_symlinks_include(zevora_conf_t *conf, const char *name) {
    if (conf == nullptr || name == nullptr)
        return 0;
    auto lists = [&](zv_uac_user_option_set_t *uos) -> int {
        if (uos == nullptr || uos->symbolic_links == nullptr)
            return 0;
        char *text = strdup(uos->symbolic_links);
        if (text == nullptr)
            return 0;
        int found = 0;
        char *state = nullptr;
        for (char *piece = zv_str_tok(text, ", ", &state); piece != nullptr && !found;
             piece = zv_str_tok(nullptr, ", ", &state))
            found = strcasecmp(piece, name) == 0;
        free(text);
        return found;
    };
    /* The process's record is read under a reference; another record is the caller's. */
    return conf == &g_conf ? with_current(lists) : lists(conf->uos);
}

void zv_conf_symlinks_prepare(zevora_conf_t *conf) {
    if (conf == nullptr)
        return;
    uint32_t word = 0;
    if (zv_conf_symlinks_include(conf, "create") || zv_conf_symlinks_include(conf, "copy"))
        word |= ZV_CONF_SYMLINK_CREATE;
    if (zv_conf_symlinks_include(conf, "follow"))
        word |= ZV_CONF_SYMLINK_FOLLOW;
    if (zv_conf_symlinks_include(conf, "follow_wide"))
        word |= ZV_CONF_SYMLINK_FOLLOW | ZV_CONF_SYMLINK_FOLLOW_WIDE;
    if (zv_conf_symlinks_include(conf, "none") || zv_conf_symlinks_include(conf, "skip"))
        word |= ZV_CONF_SYMLINK_SKIP;
    zv_log("Configured symlink actions: %s=%d, %s=%d, %s=%d, %s=%d", "create",
           (word & ZV_CONF_SYMLINK_CREATE) != 0, "follow", (word & ZV_CONF_SYMLINK_FOLLOW) != 0,
           "follow_wide", (word & ZV_CONF_SYMLINK_FOLLOW_WIDE) != 0, "skip",
           (word & ZV_CONF_SYMLINK_SKIP) != 0);
    /* Links that no action covers are always skipped. */
    conf->symlinks = word | ZV_CONF_SYMLINK_SKIP;
}

int zv_url_stripped(const char *path, char **out) {
    if (path == nullptr || out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (strstr(path, "://") == nullptr) {
        *out = strdup(path);
        return *out != nullptr ? 0 : ENOMEM;
    }
    zv_uri_t uri;
    int rc = zv_uri_strinit(&uri, path);
    if (rc != 0) {
        zv_err("Error initializing stripped uri from path");
        return rc;
    }
    zv_uri_mask_t mask = 127 & ~ZV_URI_MASK_FRAGMENT;
    if (zv_uri_has_userinfo(&uri)) {
        /* The record points into |path|, which outlives it here. */
        const char *info = zv_uri_userinfo(&uri);
        size_t len = zv_uri_userinfo_len(&uri);
        const char *colon = static_cast<const char *>(memchr(info, ':', len));
        if (colon != nullptr) {
            rc = zv_uri_userinfo_nset(&uri, info, colon - info);
            if (rc != 0) {
                zv_err("Error setting user from path");
                zv_uri_fini(&uri);
                return rc;
            }
        }
    } else {
        mask &= ~ZV_URI_MASK_USERINFO;
    }
    rc = zv_uri_mask_dup(out, &uri, mask);
    if (rc != 0) {
        zv_err("Error creating stripped uri from path");
        *out = nullptr;
    }
    zv_uri_fini(&uri);
    return rc;
}

int vrel_conf_session_filters(zv_binary_tree_t **tree, const char *cookie,
                              const zv_sock_addr_t *peer) {
    if (tree == nullptr)
        return EINVAL;
    *tree = nullptr;
    zv_binary_tree_t *t = nullptr;
    int rc = zv_binary_tree_create_string_key_char_ptr_payload(&t);
    if (rc == 0 && cookie != nullptr && cookie[0] != '\0') {
        rc = zv_binary_tree_set_node_string_external(t, "cookie", cookie);
        if (rc == 0)
            zv_dbg("Filter string cookie(%s) inserted", cookie);
    }
    char ip[ZV_SOCK_IPADDRSTR_LEN];
    if (rc == 0 && peer != nullptr && zv_sock_get_ipaddrstr(peer, ip, sizeof(ip)) == 0) {
        rc = zv_binary_tree_set_node_string_external(t, "peer_ip", ip);
        if (rc == 0)
            zv_dbg("Filter string peer_ip(%s) inserted", ip);
    }
    if (rc != 0) {
        zv_err("Failed to initiate filter strings");
        zv_binary_tree_destroy(t, nullptr);
        return rc;
    }
    *tree = t;
    return 0;
}

int vrel_conf_session_reload(const char *cookie, const zv_sock_addr_t *peer, int receiving) {
    zv_binary_tree_t *filters = nullptr;
    int rc = vrel_conf_session_filters(&filters, cookie, peer);
    if (rc != 0)
        return rc;
    rc = reload(g_conf.fileset, g_vrel != nullptr ? g_vrel->user : nullptr, 0, filters,
                receiving != 0);
    zv_binary_tree_destroy(filters, nullptr);
    if (rc != 0)
        zv_err("Failed to reload conf with filters");
    return rc;
}

/*
 * pvcl_env.cpp - the provider environment: option table and lookups.
 */
#include "pvcl_env.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "parse_config_options_user.h"
#include "pvclntl.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_uri.h"

namespace {

/*
 * A key may be stored without a value, but the table treats a NULL value as
 * absent: such keys hold this marker instead.
 */
char g_no_value[1] = {0};

// The marker is recognised by its address, so it must pass through uncopied. A strdup of it would
// be an ordinary empty string, and pvcl_env_get_to could no longer tell a key without a value from
// one set to "".
void *val_dup(const void *item) {
    if (item == g_no_value)
        return g_no_value;
    return strdup(static_cast<const char *>(item));
}

// The marker is a static array, not heap memory, so it must never reach free; the other values are
// the strdup copies made by val_dup.
void val_free(void *item) {
    if (item != g_no_value)
        free(item);
}

/* Stores |key| with |value| (NULL: no value), replacing an earlier pair. */
void store(zv_hash_table_t *table, const char *key, const char *value) {
    zv_hash_pair_t p = zv_hash_table_set(table, key, value ? value : g_no_value);
    if (!p.value || !p.inserted)
        zv_err("%s() Error inserting to conf setting to hash table.", "pvcl_env_init");
}

/* The items of the user's pvcl_params: "key=value" or a bare key, escapes decoded. */
void add_params(zv_hash_table_t *table, const char *list) {
    if (!list || zv_uac_string_list_item_count(list) <= 0)
        return;
    for (const char *item = list; item; item = zv_uac_next_string_list_item(item)) {
        const char *eq = strchr(item, '=');
        // The first '=' splits the item: "IO_SYNC=a=b" gives klen 7 and the value "a=b", while a
        // bare "IO_SYNC" takes its whole length and leaves value NULL.
        size_t klen = eq ? static_cast<size_t>(eq - item) : strlen(item);
        // An overlong key is cut, not rejected, and the limit counts characters before escapes are
        // decoded.
        if (klen > PVCL_ENV_KEY_MAX)
            klen = PVCL_ENV_KEY_MAX;
        char *key = zv_str_ndup(item, klen);
        char *value = eq ? strdup(eq + 1) : nullptr;
        // A NULL value is a failure only when the item had an '='; for a bare key it is the normal
        // case.
        if (!key || (eq && !value)) {
            free(key);
            free(value);
            zv_err("%s() Error inserting to conf setting to hash table.", "pvcl_env_init");
            continue;
        }
        // Decoding comes after the split so that an escaped '=' stays part of the key: "a%3Db=c"
        // is stored as key "a=b" with value "c".
        zv_uri_strunescape(key);
        if (value)
            zv_uri_strunescape(value);
        store(table, key, value);
        // The table keeps its own duplicates, so both temporary strings are released here.
        free(key);
        free(value);
    }
}

/* The query pairs of |text| (a URI, or a bare query). */
void add_query(zv_hash_table_t *table, const char *text) {
    if (!text || !*text)
        return;
    zv_uri_query_t *list = nullptr;
    // Text that cannot be parsed adds no pairs and does not fail pvcl_env_init.
    if (zv_uristr_query_create(&list, text) != 0)
        return;
    for (zv_uri_query_t *q = list; q; q = q->next)
        if (q->key)
            store(table, q->key, q->value);
    zv_uri_query_dispose(&list);
}

void log_table(zv_hash_table_t *table) {
    if (zv_hash_table_empty(table)) {
        zv_dbg("PVCL Opts:%s", " NONE");
        return;
    }
    zv_dbg("PVCL Opts:%s", "");
    for (zv_hash_table_iterator_t it = zv_hash_table_begin(table); it.node;
         it = zv_hash_table_iterator_next(it)) {
        const char *v = static_cast<const char *>(zv_hash_table_iterator_val(it));
        zv_dbg("\t%s=%s", static_cast<const char *>(zv_hash_table_iterator_key(it)),
               v == g_no_value ? "" : v);
    }
    zv_dbg("%s", "");
}

} // namespace

extern "C" {

int pvcl_env_init(pvcl_env_t *env, pvcl_t *pvcl, pvclntl_conf_t *conf,
                  const pvcl_init_params_t *params, const char *conf_text) {
    if (!env)
        return EINVAL;
    memset(env, 0, sizeof *env);
    env->pvcl = pvcl;
    env->conf = conf;
    env->getenv = params ? params->getenv : nullptr;
    // The table owns its contents: keys are duplicated by zv_str_dup and released by free, values
    // go through val_dup and val_free because of the marker.
    int rc = zv_hash_table_create(&env->options, 16, zv_str_hash, zv_str_cmp, zv_str_dup, val_dup,
                                  free, val_free);
    if (rc != 0) {
        char text[256];
        zv_err("%s() Error building hash table., errno:%d, err desc:%s", "pvcl_env_init", rc,
               zv_platform_errstr_inline(rc, text, sizeof text));
        env->options = nullptr;
        return rc;
    }
    if (conf && conf->uos)
        add_params(env->options, conf->uos->pvcl_params);
    // The call order is the precedence, since store replaces earlier pairs: IO_SYNC=0 in
    // pvcl_params and IO_SYNC=1 in the docroot leave 1.
    add_query(env->options, conf_text);
    add_query(env->options, params ? params->docroot : nullptr);
    log_table(env->options);
    return 0;
}

// The structure itself stays with the caller. With options NULL, a later lookup can still ask the
// callback but otherwise gives ERANGE.
void pvcl_env_fini(pvcl_env_t *env) {
    if (!env)
        return;
    zv_hash_table_free(env->options);
    env->options = nullptr;
}

int pvcl_env_get_to(pvcl_env_t *env, pvclntl_vio_t *lv, const char *key, char *buf, size_t size,
                    size_t *len) {
    if (!env || !key || !buf) {
        zv_err("pvcl_env_get_to() called with bad paramter.");
        return EINVAL;
    }
    if (env->getenv) {
        int rc = env->getenv(env->pvcl, lv ? lv->token : nullptr, key, buf, size, len);
        if (rc == 0)
            return 0;
        if (rc != ERANGE) {
            char text[256];
            zv_err("%s() Application returned bad error code from getenv function. , errno:%d, "
                   "err desc:%s",
                   "pvcl_env_get_to", rc, zv_platform_errstr_inline(rc, text, sizeof text));
        }
    }
    const char *value =
        env->options ? static_cast<const char *>(zv_hash_table_find(env->options, key)) : nullptr;
    if (!value)
        return ERANGE;
    // The buffer is left untouched here, not even terminated, so a caller should pass len and
    // check for 0 before reading it.
    if (value == g_no_value) {
        if (len)
            *len = 0;
        return 0;
    }
    size_t pos = 0;
    int rc = zv_str_to(buf, value, size, &pos);
    // The length is stored even when the copy reports an error, so the return code must be checked
    // first.
    if (len)
        *len = pos;
    return rc;
}

} // extern "C"

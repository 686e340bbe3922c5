/*
 * pvcl_env.h - the provider environment of a storage instance: a table of
 * key and value options that providers ask for through the layer's
 * callback (pvclp_cb_getenv), for example IO_DIRECT and IO_SYNC of the
 * local-file provider.
 *
 * Order of sources, weakest first: the items of the user's pvcl_params
 * option ("key=value", URI escapes decoded), the query pairs of the
 * instance's configuration text, the query pairs of the docroot. A later
 * source replaces a key of an earlier one. Above all of them the
 * application's getenv callback, when it has one, is asked first.
 *
 * The table is built once at layer creation and only read afterwards, so
 * lookups take no lock; the application's callback must be safe to call
 * from any thread that opens files or serves providers.
 */
#ifndef PVCL_ENV_H
#define PVCL_ENV_H

#include <stddef.h>

#include "pvcl_ear.h"
#include "pvcl_types.h"
#include "pvclntl_conf.h"
#include "zv_defs.h"
#include "zv_hash.h"

ZV_BEGIN_DECLS

/* Longest key of a pvcl_params item (characters). */
#define PVCL_ENV_KEY_MAX 4095

/* A storage instance's provider environment (one per I/O layer). */
struct pvcl_env {
    pvcl_t *pvcl;             /* the instance, handed to the application's callback */
    pvclntl_conf_t *conf;     /* the layer's configuration (its user option set) */
    pvcl_getenv_fn_t getenv;  /* the application's getenv callback, or NULL */
    zv_hash_table_t *options; /* key text -> value text; a key may have no value */
};

/*
 * Builds |env| for the instance |pvcl| with the layer configuration |conf|,
 * the creation parameters |params| (may be NULL; its getenv callback and
 * docroot are used) and the configuration text |conf_text| (may be NULL),
 * in the order of sources above, then logs the table at DBG ("PVCL
 * Opts:%s"). A pair that cannot be stored is logged and skipped.
 * Returns 0; EINVAL for a NULL |env|; the error of creating the table
 * (logged "%s() Error building hash table., errno:%d, err desc:%s").
 */
ZV_EXPORT int pvcl_env_init(pvcl_env_t *env, pvcl_t *pvcl, pvclntl_conf_t *conf,
                            const pvcl_init_params_t *params, const char *conf_text);

/* Frees the option table of |env| and clears it. NULL is ignored. */
ZV_EXPORT void pvcl_env_fini(pvcl_env_t *env);

/*
 * The value of |key| for the open file |lv| (or NULL) into |buf| of |size|
 * bytes, its length to |*len| (may be NULL):
 *   the application's callback answers first (0 is the answer; ERANGE falls
 *   through silently; another code is logged and falls through);
 *   then the table: an absent key gives ERANGE; a key without value gives 0
 *   with nothing written; a value is copied (EBUFFER when cut).
 * EINVAL for a NULL |env|, |key| or |buf| ("pvcl_env_get_to() called with
 * bad paramter.").
 */
ZV_EXPORT int pvcl_env_get_to(pvcl_env_t *env, pvclntl_vio_t *lv, const char *key, char *buf,
                              size_t size, size_t *len);

ZV_END_DECLS

#endif /* PVCL_ENV_H */

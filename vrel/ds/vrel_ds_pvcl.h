/*
 * vrel_ds_pvcl.h - the data session's storage instances: the process-wide
 * direct instance for local files, and the wrappers of the storage layer's
 * module manager that open an instance from a provider module.
 *
 * A session whose docroot selects a provider gets an instance of its own
 * (the data-session record's storage_pvcl); everything else goes through
 * g_direct_pvcl, made once by vrel_ds_init_direct_pvcl and disposed by
 * vrel_ds_fini_direct_pvcl.
 *
 * Threads: the direct instance is created and disposed under a lock of this
 * module (a leaf), so two sessions set up at the same time make one; it is
 * disposed only when no session uses it any more (the caller's business).
 */
#ifndef VREL_DS_PVCL_H
#define VREL_DS_PVCL_H

#include "parse_config_options_user.h"
#include "pvcl_mgr.h"
#include "pvcl_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* The process-wide direct instance; NULL until created. */
extern pvcl_t *g_direct_pvcl;

/*
 * Creates and starts the direct instance (local-file provider) unless it
 * exists, from a zeroed set-up record carrying the loaded configuration file
 * set when |with_conf| is set. Later calls do nothing. Returns 0, or the
 * creation's or start's error (the instance is then not kept).
 */
ZV_EXPORT int vrel_ds_init_direct_pvcl(int with_conf);

/* Disposes of the direct instance (the pointer cleared). */
ZV_EXPORT void vrel_ds_fini_direct_pvcl(void);

/*
 * Creates and starts a direct instance of the caller's own (set up as
 * vrel_ds_init_direct_pvcl sets up the process-wide one) narrowed to the
 * local folder |root| (pvcl_direct_confine): every name given to it is then
 * resolved beneath |root| by descriptor, and nothing it removes, renames or
 * makes lies outside, whatever a link on the way has become. The
 * process-wide instance, which every session shares, is never narrowed; a
 * session that acts on names a peer chose below a local docroot takes one of
 * these. Returns 0 with |*out| (the caller disposes of it, pvcl_dispose);
 * EINVAL; the creation's, start's or narrowing's error (EDOCROOT, ENOENT,
 * ENOTDIR ...).
 */
ZV_EXPORT int vrel_ds_direct_pvcl_beneath(const char *root, int with_conf, pvcl_t **out);

/*
 * Clears |mgr| and initialises it with the module directory |module_dir|
 * and the user option set |uos| (may be NULL). Returns pvcl_mgr_init2's
 * result; EINVAL for a NULL |mgr|.
 */
ZV_EXPORT int vrel_ds_modules_init(pvcl_mgr_t *mgr, const char *module_dir,
                                   zv_uac_user_option_set_t *uos);

/* Finishes |mgr| and clears it. NULL is ignored. */
ZV_EXPORT void vrel_ds_modules_fini(pvcl_mgr_t *mgr);

/*
 * Opens and starts an instance of |provider| (followed by "?" and |query|
 * when |query| is not empty) with the instance settings |params| and the
 * option text "fail_on_attr_error=true" or "=false" from |uos| (false when
 * NULL). Returns 0 with |*out|; the lookup's or start's error (a half-made
 * instance is disposed of, |*out| NULL); EINVAL for NULL |mgr|, |provider|
 * or |out|; ENOMEM.
 */
ZV_EXPORT int vrel_ds_modules_lookup(pvcl_mgr_t *mgr, const pvcl_mgr_params_t *params,
                                     const char *query, const zv_uac_user_option_set_t *uos,
                                     const char *provider, pvcl_t **out);

/* The provider text vrel_ds_modules_lookup looks up, into |out| of |size| bytes: 0 or EBUFFER. */
ZV_EXPORT int vrel_ds_modules_provider(const char *provider, const char *query, char *out,
                                       size_t size);

ZV_END_DECLS

#endif /* VREL_DS_PVCL_H */

/*
 * pvcl_mgr.h - storage provider modules and the module manager.
 *
 * A docroot names its provider by its URI scheme: "file" for a plain path
 * or a "file://" URI, "stdio", "stdio-tar", or the name of a plug-in module. The manager keeps the
 * registry of providers (zv_module.h) under the interface "pvcl": the
 * built-in providers and the plug-in libraries found beside the program,
 * filtered by the configured whitelist and blacklist (at most 10 patterns
 * each, over "<group>::<name>", "::<name>" for built-in providers). Asked
 * for a docroot, it finds the provider of the docroot's scheme and creates a
 * storage instance with it.
 *
 * A plug-in module is a shared library "libpvcl_<group>.so" exporting
 * "zv_modules_probe_pvcl_<group>", which returns entries {interface "pvcl",
 * name = the scheme served, a version, magic PVCL_VERSION_MAGIC, table =
 * the provider's init function (pvcl_init_fn_t)}. A library is loaded only
 * when it and its directory are owned by root or by the process's user and
 * writable by neither group nor others (zv_module.h). Built-in providers
 * are registered last, so they are found before plug-ins of the same name;
 * among plug-ins the extra directory's come first, then the executable
 * directory's, then the library directory's.
 *
 * Built in: "file" (the local-file provider, pvcl_direct.h), "stdio" (the
 * standard-stream provider, pvcl_stdio.h), "stdio-tar" (the streamed-tar
 * provider, pvcl_stdiotar.h). The mock provider (pvcl_mock.h) fills too few
 * slots to be offered here.
 *
 * A manager is started and finished by one thread; lookups only read it
 * and may run from any thread.
 */
#ifndef PVCL_MGR_H
#define PVCL_MGR_H

#include "pvcl_types.h"
#include "zv_defs.h"
#include "zv_module.h"

ZV_BEGIN_DECLS

/* Most patterns of a white or black list. */
#define PVCL_MGR_LIST_MAX 10

/* The module manager (caller storage). */
typedef struct pvcl_mgr {
    zv_modules_t reg; /* the registry of provider modules */
    char *exec_path;  /* copy of the executable path (heap) */
} pvcl_mgr_t;

/*
 * A caller's record for a lookup (13 words); each word goes to the
 * instance's creation parameters (pvcl_init_params_t) as named.
 */
typedef struct pvcl_mgr_params {
    const char *user;                            /* 0 -> user */
    const char *group;                           /* 1 -> group */
    void *arg1;                                  /* 2 -> arg1 */
    void *arg2;                                  /* 3 -> arg2 */
    const char *userinfo;                        /* 4 -> userinfo */
    pvcl_getenv_fn_t getenv;                     /* 5 -> getenv */
    pvcl_setopt_fn_t setopt;                     /* 6 -> setopt */
    const char *const *env;                      /* 7 -> env */
    void *token;                                 /* 8 -> token */
    struct zv_uac_user_option_set *user_options; /* 9 -> user_options */
    struct zv_uac_conf_file_set *conf;           /* 10 -> conf */
    const char *const *filters;                  /* 11 -> filters */
    const char *const *overrides;                /* 12 -> overrides */
} pvcl_mgr_params_t;

/*
 * Starts |mgr|: reads the white and black lists of |uos| (may be NULL; more
 * than 10 patterns logs "WARN: pvcl whitelist limited to %u entries." and
 * keeps the first 10), initialises the registry and loads the "pvcl"
 * modules of the library directory and of the directory of |exec_path|,
 * then those of |extra_dir| (may be NULL), then registers the built-in
 * providers.
 * Returns 0; EINVAL for a NULL |mgr| or |exec_path| (nothing is registered);
 * ENOMEM; ERANGE when the library directory cannot be resolved; the
 * registry's error. Unless |exec_path| is missing, the built-in providers
 * and the extra directory's modules are registered whatever the result.
 * Finish with pvcl_mgr_fini in every case.
 */
ZV_EXPORT int pvcl_mgr_init2(pvcl_mgr_t *mgr, const char *exec_path, const char *extra_dir,
                             struct zv_uac_user_option_set *uos);

/*
 * Creates at |*out| an instance for |docroot| with the provider of its
 * scheme, the caller's |params| (may be NULL) and the configuration text
 * |conf| (may be NULL); the instance logs through the process logger.
 * The caller starts its worker (pvcl_start) and disposes it.
 * Returns 0; EINVAL for a bad argument or docroot; ERANGE when no provider
 * serves the scheme (logged "%s() error finding pvcl implementation"); the
 * creation's error (logged "%s() error initializing pvcl implementation for
 * proto \"%s\"").
 */
ZV_EXPORT int pvcl_mgr_lookup(pvcl_mgr_t *mgr, pvcl_t **out, const char *docroot,
                              const pvcl_mgr_params_t *params, const char *conf);

/* Frees the path copy and the registry (modules released, libraries closed). */
ZV_EXPORT void pvcl_mgr_fini(pvcl_mgr_t *mgr);

/*
 * The built-in probe: new entries for the built-in providers at |*out|, in
 * the order "file", "stdio", "stdio-tar". 0; ENOMEM (nothing is left
 * allocated).
 */
ZV_EXPORT int zv_modules_probe_pvcl_builtin(zv_module_t **out, const char *context);

ZV_END_DECLS

#endif /* PVCL_MGR_H */

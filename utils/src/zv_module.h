/*
 * zv_module.h - loadable libraries and a registry of modules.
 *
 * A module is a named table of functions implementing an interface. Modules
 * come with the program (built-in: registered by calling a probe function
 * directly) or from plug-in libraries found in a directory: each library
 * "lib<prefix>_<group>.so" exports the probe function
 * "zv_modules_probe_<prefix>_<group>". A module is known by its group (its
 * library, none for built-in ones), its name, its interface and a magic text
 * that must match exactly at lookup, so that a library built for another
 * version of an interface is never used. White and black lists of wildcard
 * patterns over the full name "<group>::<name>" (empty group for built-in
 * modules: "::name") decide which modules are admitted.
 *
 * Plug-in libraries run with the program's rights, so a library is only
 * loaded when neither it nor its directory can be changed by other users:
 * both must be owned by root or by the process's effective user and be
 * writable by neither group nor others.
 *
 * A registry is built by one thread at start-up; afterwards lookups only read
 * it and may run from any thread. Nothing here takes a lock.
 */
#ifndef ZV_MODULE_H
#define ZV_MODULE_H

#include <stddef.h>

#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* A library loaded through the platform's dynamic loader. */
typedef struct zv_library {
    void *handle;            /* loader handle, NULL while closed */
    struct zv_library *next; /* next library in a registry's list */
} zv_library_t;

/* A module, made by a probe function; owned by the registry once admitted. */
typedef struct zv_module {
    const char *interface; /* interface implemented */
    const char *name;      /* module name, unique within an interface */
    const char *version;   /* version text, for the log */
    const char *magic;     /* interface version magic, compared exactly at lookup */
    void *table;           /* function table handed back by lookups */
    void (*release)(struct zv_module *module); /* frees the module and what it owns, or NULL */
    struct zv_module *next;                    /* next module of a probe's list / the registry */
} zv_module_t;

/*
 * Probe function: stores a list of new modules (linked through |next|) at
 * |*out| and returns 0; |context| is the registry's context text (may be
 * NULL).
 */
typedef int (*zv_modules_probe_t)(zv_module_t **out, const char *context);

/* A registry of modules. */
typedef struct zv_modules {
    zv_module_t *modules;    /* admitted modules, newest first */
    zv_library_t *libraries; /* libraries that supplied modules */
    char *context;           /* copy of the context text handed to probe functions, or NULL */
    char **whitelist; /* copy of the whitelist patterns (NULL-terminated), or NULL for none */
    char **blacklist; /* copy of the blacklist patterns (NULL-terminated), or NULL for none */
} zv_modules_t;

/* Group name reserved for built-in modules. */
#define ZV_MODULES_BUILTIN "BUILTIN"

/* ---- Libraries -------------------------------------------------------- */

/* Marks |lib| closed. Returns 0 (EINVAL for NULL). */
ZV_EXPORT int zv_library_init(zv_library_t *lib);

/* 1 when |lib| holds a loaded library, else 0. */
ZV_EXPORT int zv_library_is_open(const zv_library_t *lib);

/*
 * Loads the library |path| with every symbol resolved at once.
 * Returns 0; ELIBERR when loading fails (logged with the loader's message)
 * or for a NULL argument.
 */
ZV_EXPORT int zv_library_open(zv_library_t *lib, const char *path);

/*
 * Looks up the symbol |name| of |lib| and stores its address at |*out|.
 * Returns 0; ELIBMODERR when it is missing (logged; |*out| NULL) or for a
 * NULL argument.
 */
ZV_EXPORT int zv_library_symbol(zv_library_t *lib, const char *name, void **out);

/*
 * Unloads |lib| when it is open (a failure is logged) and marks it closed.
 * Returns 0.
 */
ZV_EXPORT int zv_library_close(zv_library_t *lib);

/* ---- Registry --------------------------------------------------------- */

/*
 * Initialises |reg| with copies of |context| (may be NULL) and of the
 * NULL-terminated pattern arrays |whitelist| and |blacklist| (NULL or empty:
 * no such list). Without a whitelist every module that is not blacklisted is
 * admitted.
 * Returns 0; EINVAL for a NULL |reg|; ENOMEM (nothing kept).
 */
ZV_EXPORT int zv_modules_init(zv_modules_t *reg, const char *context, const char *const *whitelist,
                              const char *const *blacklist);

/*
 * Allocates a registry, initialises it as zv_modules_init and stores it at
 * |*out|; release it with zv_modules_destroy.
 * Returns 0; EINVAL for a NULL |out|; ENOMEM (|*out| NULL).
 */
ZV_EXPORT int zv_modules_create(zv_modules_t **out, const char *context,
                                const char *const *whitelist, const char *const *blacklist);

/*
 * Releases the lists, every registered module (through its release
 * callback; one without is only forgotten), then unloads the libraries (after
 * their modules) and frees the context. |reg| may be initialised again.
 */
ZV_EXPORT void zv_modules_fini(zv_modules_t *reg);

/* zv_modules_fini and frees |reg| (from zv_modules_create). NULL is ignored. */
ZV_EXPORT void zv_modules_destroy(zv_modules_t *reg);

/*
 * Calls |probe| with the context text and, when it returns 0, admits the
 * modules it returned under |group| (NULL for built-in modules) as
 * zv_modules_insert. Returns the number admitted (0 when the probe fails).
 */
ZV_EXPORT int zv_modules_probe(zv_modules_t *reg, zv_modules_probe_t probe, const char *group);

/*
 * Admits the modules of |list| under |group| (NULL: built-in): each one
 * whose full name a blacklist pattern matches, or no whitelist pattern
 * matches, is logged and released at once; the others go to the front of
 * the registry, in list order. A group "BUILTIN" or one holding "::" is
 * refused: every module of the list is released.
 * Returns the number admitted.
 */
ZV_EXPORT int zv_modules_insert(zv_modules_t *reg, zv_module_t *list, const char *group);

/*
 * Loads the plug-in libraries "lib<prefix>_<group>.so" of |dir|: each one
 * (not an empty group, not "BUILTIN", owned and protected as described at
 * the top) is loaded, its probe "zv_modules_probe_<prefix>_<group>" called
 * with the context text, and kept loaded when it supplied at least one
 * admitted module. A library that fails any step is logged and skipped.
 * Returns 0 when the directory was read to its end; EINVAL for a NULL
 * argument; EBUFFER when the file pattern does not fit 2048 bytes; the error
 * of opening or reading the directory; EINTERNAL1 when an entry's path
 * cannot be formed (the scan stops).
 */
ZV_EXPORT int zv_modules_readdir(zv_modules_t *reg, const char *dir, const char *prefix);

/*
 * zv_modules_nlookup with the whole of |name|.
 */
ZV_EXPORT int zv_modules_lookup(zv_modules_t *reg, const char *interface, const char *name,
                                const char *magic, void **table);

/*
 * Finds the newest module of |interface| whose name is the first |len|
 * characters of |name| and whose magic equals |magic|, and stores its
 * function table at |*table| (valid until zv_modules_fini). A module of
 * that interface and name with another magic is logged and passed over.
 * Returns 0; ERANGE when none is found (|*table| NULL) or for a NULL
 * argument.
 */
ZV_EXPORT int zv_modules_nlookup(zv_modules_t *reg, const char *interface, const char *name,
                                 size_t len, const char *magic, void **table);

ZV_END_DECLS

#endif /* ZV_MODULE_H */

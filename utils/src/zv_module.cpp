/*
 * zv_module.cpp - dynamic loader wrapper and module registry.
 */
#include "zv_module.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zv_dir.h"
#include "zv_encode.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"

namespace {

void free_list(char **list) {
    if (!list)
        return;
    // The walk ends at the first NULL slot, so a partly filled array can be passed too, provided
    // its unused slots are zero.
    for (char **p = list; *p; p++)
        free(*p);
    free(list);
}

/* Copies a NULL-terminated pattern array; an empty one is no list at all. */
int copy_list(const char *const *in, char ***out) {
    *out = nullptr;
    // An empty list stays NULL because a non-NULL whitelist turns filtering on in
    // zv_modules_insert, and one without patterns would reject every module.
    if (!in || !in[0])
        return 0;
    size_t n = 0;
    while (in[n])
        n++;
    // The extra zeroed slot is the terminator. Zeroing also lets free_list stop at the first
    // uncopied entry when a strdup below fails.
    char **copy = static_cast<char **>(calloc(n + 1, sizeof *copy));
    if (!copy)
        return ENOMEM;
    for (size_t i = 0; i < n; i++) {
        copy[i] = strdup(in[i]);
        if (!copy[i]) {
            free_list(copy);
            return ENOMEM;
        }
    }
    *out = copy;
    return 0;
}

// A module without a callback is left alone, which suits static records. The callback may free the
// module, so callers must read its next pointer beforehand.
void release_module(zv_module_t *m) {
    if (m->release)
        m->release(m);
}

void release_all(zv_module_t *list) {
    while (list) {
        zv_module_t *next = list->next;
        release_module(list);
        list = next;
    }
}

const char *or_empty(const char *s) {
    return s ? s : "";
}

/*
 * A plug-in runs with our rights: refuse one that another user could have
 * replaced, or whose directory lets others drop files in.
 */
bool safely_owned(const char *path) {
    // stat follows symbolic links, so the owner and mode tested are those of the target. A path
    // that cannot be examined counts as not safely owned.
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return false;
    // Mode 0755 passes, since 0755 & 0022 is 0; 0775 fails on the group write bit, and a sticky
    // 1777 directory fails on both bits.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

extern "C" {

/* ---- Libraries ------------------------------------------------------------ */

int zv_library_init(zv_library_t *lib) {
    if (!lib)
        return EINVAL;
    lib->handle = nullptr;
    lib->next = nullptr;
    return 0;
}

int zv_library_is_open(const zv_library_t *lib) {
    return lib && lib->handle ? 1 : 0;
}

int zv_library_open(zv_library_t *lib, const char *path) {
    if (!lib || !path)
        return ELIBERR;
    // RTLD_NOW makes an unresolved function fail the load here, where it can be logged, instead of
    // at its first call later on.
    lib->handle = dlopen(path, RTLD_NOW);
    if (!lib->handle) {
        const char *why = dlerror();
        zv_err("Loading lib [%s] failed on [%s]", path, why ? why : "");
        return ELIBERR;
    }
    return 0;
}

int zv_library_symbol(zv_library_t *lib, const char *name, void **out) {
    if (out)
        *out = nullptr;
    if (!lib || !lib->handle || !name || !out)
        return ELIBMODERR;
    // Clears any older loader error, so that the text read after dlsym belongs to this lookup.
    dlerror();
    void *sym = dlsym(lib->handle, name);
    // A symbol that exists with a NULL address is treated as missing too. The loader may then have
    // no message, hence the fallback text.
    if (!sym) {
        const char *why = dlerror();
        zv_err("Loading lib symbol [%s] failed on [%s]", name, why ? why : "symbol is NULL");
        return ELIBMODERR;
    }
    *out = sym;
    return 0;
}

int zv_library_close(zv_library_t *lib) {
    if (!lib)
        return 0;
    if (lib->handle && dlclose(lib->handle) != 0) {
        const char *why = dlerror();
        zv_err("Lib unloading failed [%s]", why ? why : "");
    }
    // The handle is dropped even when dlclose fails, so a second close does nothing and the
    // library reads as closed.
    lib->handle = nullptr;
    return 0;
}

/* ---- Registry ------------------------------------------------------------- */

int zv_modules_init(zv_modules_t *reg, const char *context, const char *const *whitelist,
                    const char *const *blacklist) {
    if (!reg)
        return EINVAL;
    // Earlier contents are overwritten without being freed, so a registry in use must go through
    // zv_modules_fini first. The zeroed pointers also make the cleanup below valid at whichever
    // copy fails.
    memset(reg, 0, sizeof *reg);
    if (context && !(reg->context = strdup(context)))
        return ENOMEM;
    // Only the whitelist needs freeing on failure: copy_list leaves its output NULL when it fails,
    // and the blacklist is copied last.
    if (copy_list(whitelist, &reg->whitelist) != 0 || copy_list(blacklist, &reg->blacklist) != 0) {
        free_list(reg->whitelist);
        free(reg->context);
        memset(reg, 0, sizeof *reg);
        return ENOMEM;
    }
    return 0;
}

int zv_modules_create(zv_modules_t **out, const char *context, const char *const *whitelist,
                      const char *const *blacklist) {
    if (!out)
        return EINVAL;
    *out = static_cast<zv_modules_t *>(calloc(1, sizeof(zv_modules_t)));
    if (!*out)
        return ENOMEM;
    // A failed init has already released its copies, so only the record itself is left to free.
    int rc = zv_modules_init(*out, context, whitelist, blacklist);
    if (rc != 0) {
        free(*out);
        *out = nullptr;
    }
    return rc;
}

void zv_modules_fini(zv_modules_t *reg) {
    if (!reg)
        return;
    free_list(reg->blacklist);
    free_list(reg->whitelist);
    // Modules first: their release callbacks live in the libraries.
    release_all(reg->modules);
    zv_library_t *lib = reg->libraries;
    while (lib) {
        zv_library_t *next = lib->next;
        zv_library_close(lib);
        free(lib);
        lib = next;
    }
    free(reg->context);
    // The cleared record makes a repeated fini harmless, and it leaves no pointers to freed
    // modules or unloaded code.
    memset(reg, 0, sizeof *reg);
}

void zv_modules_destroy(zv_modules_t *reg) {
    if (!reg)
        return;
    zv_modules_fini(reg);
    free(reg);
}

// Takes over the whole list whatever the outcome: each module ends up either linked into the
// registry or released, so the caller must not touch the list afterwards.
int zv_modules_insert(zv_modules_t *reg, zv_module_t *list, const char *group) {
    if (!list)
        return 0;
    if (!reg) {
        release_all(list);
        return 0;
    }
    if (group && strcmp(group, ZV_MODULES_BUILTIN) == 0) {
        zv_err("zv_modules_insert() module group name \"BUILTIN\" is reserved.");
        release_all(list);
        return 0;
    }
    // The separator would make full names ambiguous: group "a::b" with module "c" and group "a"
    // with module "b::c" would both read "a::b::c".
    if (group && strstr(group, "::")) {
        zv_err("zv_modules_insert() group name may not contain the string \"::\".");
        release_all(list);
        return 0;
    }

    int admitted = 0;
    zv_module_t *m = list;
    while (m) {
        // Read first, because releasing the module may free it and admitting it overwrites its
        // next pointer.
        zv_module_t *next = m->next;
        char full[1024];
        int rc = zv_str_printf_to(full, sizeof full, nullptr, "%s::%s", or_empty(group),
                                  or_empty(m->name));
        const char *rejected_by = nullptr;
        bool rejected = rc != 0; // a name too long to judge is not admitted
        // The blacklist is tried before the whitelist, so a module matched by both is rejected.
        for (char **p = reg->blacklist; !rejected && p && *p; p++) {
            if (zv_str_wildcard_strcmp(*p, full) == 0) {
                rejected = true;
                rejected_by = *p;
            }
        }
        if (rejected) {
            if (rejected_by)
                zv_log("Module \"%s\" rejected by blacklist rule \"%s\"", full, rejected_by);
            else
                zv_log("Module \"%s\" rejected: name too long", full);
            release_module(m);
            m = next;
            continue;
        }
        if (reg->whitelist) {
            bool listed = false;
            for (char **p = reg->whitelist; *p && !listed; p++)
                listed = zv_str_wildcard_strcmp(*p, full) == 0;
            if (!listed) {
                zv_log("Module \"%s\" rejected by whitelist", full);
                release_module(m);
                m = next;
                continue;
            }
        }
        zv_log("Added module group:\"%s\" name:\"%s\", version:\"%s\" interface:\"%s\"",
               group ? group : ZV_MODULES_BUILTIN, or_empty(m->name), or_empty(m->version),
               or_empty(m->interface));
        // Each module is pushed at the head, so a list A, B ends up as B, A in the registry, and
        // lookups meet B first.
        m->next = reg->modules;
        reg->modules = m;
        admitted++;
        m = next;
    }
    return admitted;
}

int zv_modules_probe(zv_modules_t *reg, zv_modules_probe_t probe, const char *group) {
    if (!reg || !probe)
        return 0;
    zv_module_t *list = nullptr;
    if (probe(&list, reg->context) != 0)
        return 0;
    return zv_modules_insert(reg, list, group);
}

int zv_modules_readdir(zv_modules_t *reg, const char *dir, const char *prefix) {
    if (!reg || !dir || !prefix)
        return EINVAL;
    if (zv_dbg_level() > 0)
        zv_dbg("Searching directory %s for loadable modules.", dir);
    char pattern[ZV_DIR_NAME_MAX];
    int rc = zv_str_printf_to(pattern, sizeof pattern, nullptr, "lib%s_*.%s", prefix, "so");
    if (rc != 0) {
        zv_err("zv_modules_readdir(): Error constructing glob.");
        return rc;
    }
    // Lengths of the fixed parts around the group. With prefix "codec", head is 3 + 5 + 1 = 9 and
    // tail is 3, so the 15 characters of "libcodec_wav.so" leave 3 for the group "wav".
    const size_t head = strlen("lib") + strlen(prefix) + 1;
    const size_t tail = strlen(".so");

    zv_dir_t d;
    zv_dir_init(&d);
    rc = zv_dir_open(dir, &d);
    if (rc != 0)
        return rc;
    // Tested once for the whole scan. When it fails, matching files are still walked and refused
    // one by one, so each is named in the log.
    const bool dir_safe = safely_owned(dir);

    char name[ZV_DIR_NAME_MAX];
    // A skipped file leaves no error behind, as rc is set anew on each round; a break keeps its
    // own rc for the return value.
    while ((rc = zv_dir_next(&d, name)) == 0) {
        if (zv_match(name, pattern) != 0)
            continue;
        size_t len = strlen(name);
        char group[ZV_DIR_NAME_MAX];
        memcpy(group, name + head, len - head - tail);
        group[len - head - tail] = '\0';
        // "libcodec_.so" gets here with a group of 12 - 9 - 3 = 0 characters.
        if (group[0] == '\0') {
            zv_err("zv_modules_readdir() Invalid library name \"%s\". Group name cannot be empty "
                   "string.",
                   name);
            continue;
        }
        if (strcmp(group, ZV_MODULES_BUILTIN) == 0) {
            zv_err("zv_modules_readdir() Invalid library name \"%s\". Group name \"BUILTIN\" is "
                   "reserved.",
                   name);
            continue;
        }
        zv_log("Trying loadable module file \"%s\"", name);
        char path[ZV_DIR_NAME_MAX];
        if (zv_path_append(dir, name, path, sizeof path) != 0) {
            rc = EINTERNAL1;
            break;
        }
        if (!dir_safe || !safely_owned(path)) {
            zv_err("zv_modules_readdir() Refusing library \"%s\": it or its directory may be "
                   "changed by "
                   "other users",
                   path);
            continue;
        }
        zv_library_t *lib = static_cast<zv_library_t *>(calloc(1, sizeof *lib));
        if (!lib) {
            rc = ENOMEM;
            break;
        }
        zv_library_init(lib);
        if (zv_library_open(lib, path) != 0) {
            zv_err("zv_modules_readdir() Could not open library \"%s\"", path);
            free(lib);
            continue;
        }
        // The pattern fitted, so the symbol (prefix and group) fits too.
        char symbol[ZV_DIR_NAME_MAX + 32];
        // The symbol drops "lib" and ".so" (6 characters) and gains a 17-character start, so it is
        // 11 longer than the file name, within the 32 spare bytes.
        zv_str_printf_to(symbol, sizeof symbol, nullptr, "zv_modules_probe_%s_%s", prefix, group);
        void *sym = nullptr;
        int src = zv_library_symbol(lib, symbol, &sym);
        if (src != 0) {
            zv_library_close(lib);
            free(lib);
            zv_err("Could not load probe symbol from library \"%s\" err(%d)", path, src);
            continue;
        }
        zv_modules_probe_t probe;
        // Copying the bytes turns the object pointer from dlsym into a function pointer without a
        // cast that standard C++ supports only conditionally.
        memcpy(&probe, &sym, sizeof probe);
        // With nothing admitted, insert has released the modules it was given and the registry
        // points at nothing in the library, so it can be unloaded.
        if (zv_modules_probe(reg, probe, group) == 0) {
            zv_err("Probed 0 entries from library \"%s\"", path);
            zv_library_close(lib);
            free(lib);
            continue;
        }
        // Kept loaded because the admitted modules' tables and release callbacks may lie inside
        // it; zv_modules_fini unloads it after releasing them.
        lib->next = reg->libraries;
        reg->libraries = lib;
    }
    zv_dir_close(&d);
    // Reaching the end of the directory is the normal way out and becomes 0. After another error,
    // libraries already registered stay in place.
    return rc == EDIREND ? 0 : rc;
}

int zv_modules_lookup(zv_modules_t *reg, const char *interface, const char *name, const char *magic,
                      void **table) {
    // A NULL name is passed on with length 0, and zv_modules_nlookup turns it into ERANGE.
    return zv_modules_nlookup(reg, interface, name, name ? strlen(name) : 0, magic, table);
}

int zv_modules_nlookup(zv_modules_t *reg, const char *interface, const char *name, size_t len,
                       const char *magic, void **table) {
    if (table)
        *table = nullptr;
    if (!reg || !interface || !name || !magic || !table)
        return ERANGE;
    for (zv_module_t *m = reg->modules; m; m = m->next) {
        // Comparing lengths first gives an exact match on a name that need not end at len:
        // "wav/8000" with len 3 finds "wav" but not "wave". Modules lacking a name or interface
        // are not found.
        if (!m->name || !m->interface || strlen(m->name) != len ||
            strncmp(m->name, name, len) != 0 || strcmp(m->interface, interface) != 0)
            continue;
        // A mismatch, or a module with no magic, does not end the search: an older module of the
        // same name further down may still fit.
        if (m->magic && strcmp(m->magic, magic) == 0) {
            *table = m->table;
            return 0;
        }
        zv_err("Found interface:\"%s\", name:\"%s\" but magic mismatch \"%s\"!=\"%s\"%s", interface,
               m->name, magic, or_empty(m->magic), m->next ? ". Checking the next module..." : "");
    }
    return ERANGE;
}

} // extern "C"

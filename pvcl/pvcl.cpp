/*
 * pvcl.cpp - the storage layer front: instances, path resolution, dispatch
 * to the provider's slots, docroot protection and side-file bookkeeping.
 */
#include "pvcl.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "zv_log.h"
#include "zv_log_internal.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_uri.h"

extern "C" {
// Identifies a live directory record. dir_ok() and pvcl_dir_valid() compare the address of this
// array with the record's magic field, so the text itself is never read; a record carrying an
// equal string stored elsewhere would still be refused.
const char pvcl_dir_magic[] = "validity magic";
}

namespace {

const char *errtext(int rc, char *buf, size_t size) {
    return zv_platform_errstr_inline(rc, buf, size);
}

// The log used when the creator of an instance supplies none. The separate declaration carries the
// printf-format attribute, so that the arguments of calls are checked against the format at
// compile time.
int default_log(int level, const char *fmt, ...) ZV_PRINTF(2, 3);
int default_log(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = zv_log_vmsg(level, fmt, ap);
    va_end(ap);
    return rc;
}

void provider_log(pvcl_t *pvcl, int level, const char *fmt, ...) ZV_PRINTF(3, 4);
// Given to the provider as its plog callback. It puts "pvcl:" and the instance's scheme in front
// of the message, for example "pvcl:file ", then hands the whole to the instance's log. Without an
// instance, a log or a format it does nothing.
void provider_log(pvcl_t *pvcl, int level, const char *fmt, ...) {
    if (!pvcl || !pvcl->log || !fmt)
        return;
    char text[4096];
    size_t pos = 0;
    zv_str_printf_to(text, sizeof text, &pos, "pvcl:%s ", pvcl->scheme ? pvcl->scheme : "");
    va_list ap;
    va_start(ap, fmt);
    zv_str_vprintf_to(text, sizeof text, &pos, fmt, ap);
    va_end(ap);
    // The message is already formatted, so it goes on as an argument of "%s". Used as the format
    // itself, a percent sign in a path would be taken for another conversion.
    pvcl->log(level, "%s", text);
}

int no_impl(const char *fn) {
    zv_err("No pvcl implementation for %s()", fn);
    return EUNIMPL;
}

/* A slot result, with EUNIMPL logged under the public function's name. */
int result_of(int rc, const char *fn) {
    // Only EUNIMPL is logged here; other errors pass through unchanged and without a message,
    // since a provider answers them in the ordinary course of work.
    return rc == EUNIMPL ? no_impl(fn) : rc;
}

/* Frees what the instance owns besides the layer and the provider data. */
void free_texts(pvcl_t *pvcl) {
    // The fields are set to null after the release, so calling this twice on one record does no
    // harm. pvcl_create() relies on free() accepting null when it fails before all four texts are
    // set.
    free(pvcl->scheme);
    free(pvcl->docroot);
    free(pvcl->uri_user);
    free(pvcl->uri_password);
    pvcl->scheme = pvcl->docroot = pvcl->uri_user = pvcl->uri_password = nullptr;
}

/* The path part of a docroot given as a URI ("" when it has none); |*err| on failure. */
int docroot_path(const char *docroot, char *out, size_t size) {
    out[0] = 0;
    if (!docroot || !*docroot)
        return 0;
    // A docroot that is no URI is taken as a plain path and copied as it stands, without
    // unescaping and without an added slash.
    if (!zv_uri_valid_uri(docroot))
        return zv_str_ncpy(out, docroot, size) == 0 ? 0 : EBADPATHNAME;
    zv_uri_t uri;
    zv_uri_init(&uri);
    int rc = zv_uri_strinit(&uri, docroot);
    if (rc == 0)
        rc = zv_uri_normalize(&uri, 127);
    if (rc != 0) {
        char text[256];
        zv_err("Error parsing docroot \"%s\", errno:%d, err desc:%s", docroot, rc,
               errtext(rc, text, sizeof text));
        zv_uri_fini(&uri);
        return EDOCROOT;
    }
    // The path is duplicated before the parsed URI is released, so it has to be freed separately
    // below.
    char *path = zv_uri_path_dup(&uri);
    zv_uri_fini(&uri);
    if (!path) {
        // A URI without a path has no docroot to keep paths in.
        return 0;
    }
    // Unescaping comes before the text is copied out, so that the docroot holds the names as the
    // storage knows them. A path that does not start with a slash then gets one: "data/x" becomes
    // "/data/x", while an empty path stays empty.
    zv_uri_strunescape(path);
    size_t pos = 0;
    rc = 0;
    if (path[0] && path[0] != '/')
        rc = zv_str_to(out, "/", size, &pos);
    if (rc == 0 && path[0])
        rc = zv_str_to(out, path, size, &pos);
    free(path);
    return rc == 0 ? 0 : EBADPATHNAME;
}

/* A path as a slot sees it: the caller's text in mode 0, else its resolution in |buf|. */
struct SlotPath {
    // In joined mode p points into this record's own buf, so a SlotPath must stay where it was
    // filled: a copy would still point at the first one's buffer. In the other mode p is the
    // caller's pointer and lives only as long as the caller's text.
    char buf[PVCL_PATH_MAX];
    const char *p = nullptr;
};

/* What an entry point asks of its path argument before resolving it. */
enum class PathArg {
    kAny,     // NULL goes on to the slot
    kNotNull, // NULL: EINVAL ("%s(): Null pointer passed as path argument.")
    kNotEmpty // NULL or "": EINVAL ("%s(): Empty string or NULL passed as path argument.")
};

/*
 * The opening of every entry point that takes a path: EINVAL without an
 * instance; EINVAL (logged under |fn|) for a path |arg| refuses; the
 * resolution's error. 0 with |out->p| the path to hand the slot.
 */
int enter(pvcl_t *pvcl, const char *fn, const char *path, PathArg arg, SlotPath *out) {
    if (!pvcl)
        return EINVAL;
    if (arg == PathArg::kNotNull && !path) {
        zv_err("%s(): Null pointer passed as path argument.", fn);
        return EINVAL;
    }
    if (arg == PathArg::kNotEmpty && (!path || !*path)) {
        zv_err("%s(): Empty string or NULL passed as path argument.", fn);
        return EINVAL;
    }
    // Outside joined mode the path is neither copied nor checked against the docroot, and a NULL
    // allowed by kAny reaches the slot as NULL. In joined mode the same NULL resolves like "", so
    // the slot gets the docroot's own path instead.
    if (pvcl->path_mode != PVCL_PATH_JOINED) {
        out->p = path;
        return 0;
    }
    int rc = pvcl_resolve_path(pvcl, path, PVCL_PATH_JOINED, out->buf, sizeof out->buf);
    out->p = rc == 0 ? out->buf : nullptr;
    return rc;
}

/* As enter() for the two paths of a copy, rename or link. */
int enter2(pvcl_t *pvcl, const char *fn, const char *a, const char *b, SlotPath *pa, SlotPath *pb) {
    // The second path is resolved only when the first one succeeded, so the error returned belongs
    // to the first path that failed.
    int rc = enter(pvcl, fn, a, PathArg::kAny, pa);
    return rc == 0 ? enter(pvcl, fn, b, PathArg::kAny, pb) : rc;
}

/*
 * Dispatch to an optional slot that logs what is missing: an empty |slot|,
 * or one answering EUNIMPL, gives EUNIMPL logged under |fn|.
 */
template <class Slot, class... Args> int dispatch(const char *fn, Slot slot, Args... args) {
    // The arguments are deduced by value before they reach the slot. A null pointer therefore has
    // to be passed as nullptr: a plain 0 would arrive here as an int variable, which does not
    // convert to a pointer.
    return slot ? result_of(slot(args...), fn) : no_impl(fn);
}

/* Whether an at-rest password applies to |path| (0: yes, copied into |buf| when given). */
int ear_password(pvcl_t *pvcl, const char *path, char *buf, size_t size) {
    // There are three outcomes: 0 when a password applies, PVCL_EAR_NO_PASSWORD when none does,
    // and any other code when it could not be determined. Callers that store or read data must
    // tell the last two apart. With a null |buf| the call only asks the question.
    if (!pvcl->ntl)
        return PVCL_EAR_NO_PASSWORD;
    return pvcl_env_ear_password(&pvcl->ntl->env, path, nullptr, buf, size);
}

/* |path| followed by the side-file suffix. */
int side_name(const char *path, char *out, size_t size) {
    // Built from the path the slot will see, so that the side file lies next to its data file. A
    // result that does not fit in |size| is an error, and callers must then not use |out|.
    size_t pos = 0;
    int rc = zv_str_to(out, path ? path : "", size, &pos);
    if (rc == 0)
        rc = zv_str_to(out, PVCL_EAR_SIDE_SUFFIX, size, &pos);
    return rc;
}

/* Clears a password buffer so that it does not linger on the stack. */
void wipe(char *buf, size_t size) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores, which it
    // could otherwise do because the buffer is not read again.
    volatile char *p = buf;
    for (size_t i = 0; i < size; i++)
        p[i] = 0;
}

bool dir_ok(pvcl_t *pvcl, pvcl_dir_t *const *dir) {
    return pvcl && dir && *dir && (*dir)->magic == pvcl_dir_magic;
}

/* Docroot protection: EINVAL when |path| resolves to the docroot itself. */
int is_docroot(pvcl_t *pvcl, const char *path) {
    char root[PVCL_PATH_MAX];
    char full[PVCL_PATH_MAX];
    // Gives 1 for the docroot and 0 for anything else, also when either path cannot be resolved;
    // the callers turn the 1 into EINVAL. Both paths are resolved in joined mode whatever the
    // instance's own mode is, so the comparison is between full paths and not between spellings:
    // "" counts as the docroot.
    if (pvcl_resolve_path(pvcl, "", PVCL_PATH_JOINED, root, sizeof root) != 0)
        return 0;
    if (pvcl_resolve_path(pvcl, path, PVCL_PATH_JOINED, full, sizeof full) != 0)
        return 0;
    return strcmp(root, full) == 0;
}

} // namespace

extern "C" {

/* ---- Instances ---------------------------------------------------------- */

int pvcl_docroot2name(char **out, const char *docroot) {
    if (!out)
        return EINVAL;
    if (!docroot || !strstr(docroot, "://")) {
        *out = strdup("file");
        return *out ? 0 : ENOMEM;
    }
    zv_uri_t uri;
    zv_uri_init(&uri);
    int rc = zv_uri_strinit(&uri, docroot);
    if (rc == 0)
        rc = zv_uri_normalize(&uri, 127);
    // The parse can succeed and still yield no scheme, in which case rc is 0 here; that case has
    // to become EINVAL and must not be returned as success.
    if (rc != 0 || !zv_uri_has_scheme(&uri) || zv_uri_scheme_len(&uri) == 0) {
        zv_uri_fini(&uri);
        zv_err("%s() error parsing docroot", "pvcl_docroot2name");
        return rc == ENOMEM ? ENOMEM : EINVAL;
    }
    char *scheme = zv_uri_scheme_dup(&uri);
    zv_uri_fini(&uri);
    if (!scheme)
        return ENOMEM;
    *out = scheme;
    return 0;
}

// Builds an instance in a fixed order: defaults, owned texts, the layer's own data through
// pvclntl_create(), then the provider's init(), and last a check of the slots it filled in. |*out|
// is written only on success, so on failure the caller has nothing to release. The parameters are
// read during the call, and the docroot is duplicated.
int pvcl_create(pvcl_t **out, pvcl_init_fn_t init, const pvcl_init_params_t *params,
                const char *conf) {
    if (!out || !init)
        return EINVAL;
    // Zeroed memory matters here: the failure paths free texts that may not have been set yet, and
    // the slot check further down takes a null slot as missing.
    pvcl_t *pvcl = static_cast<pvcl_t *>(calloc(1, sizeof *pvcl));
    if (!pvcl)
        return ENOMEM;

    // Defaults are filled into a local copy, so the caller's parameters stay untouched. The layer
    // and the provider both receive this copy.
    pvcl_init_params_t p;
    if (params)
        p = *params;
    else
        memset(&p, 0, sizeof p);
    if (!p.log)
        p.log = default_log;
    // A debug value of 0 means "not set" and is derived from the process-wide state: level 2 with
    // debugging enabled gives 2 * 2 + 1 = 5, level 0 with it disabled gives 0.
    if (p.debug == 0)
        p.debug = 2 * zv_dbg_level() + (g_debug_enabled ? 1 : 0);
    if (!p.docroot)
        p.docroot = "";
    if (zv_dbg_level() >= 2 && p.env)
        for (const char *const *e = p.env; *e; e++)
            zv_dbg("PVCL_INIT ENV: %s", *e);

    int rc = pvcl_docroot2name(&pvcl->scheme, p.docroot);
    if (rc == 0) {
        pvcl->docroot = strdup(p.docroot);
        if (!pvcl->docroot)
            rc = ENOMEM;
    }
    if (rc == 0 && p.userinfo)
        rc = zv_uri_userinfo_parse_dup(&pvcl->uri_user, &pvcl->uri_password, p.userinfo);
    if (rc != 0) {
        free_texts(pvcl);
        free(pvcl);
        return rc;
    }

    // These fields are set before pvclntl_create() and init(), both of which are given the record
    // and may log through it.
    pvcl->debug = p.debug;
    pvcl->log = p.log;
    pvcl->plog = provider_log;
    rc = pvclntl_create(pvcl, &p, conf);
    if (rc != 0) {
        free_texts(pvcl);
        free(pvcl);
        return rc;
    }

    // The provider may write anywhere in the record (some clear it whole);
    // the front's fields are put back afterwards.
    pvcl_t front = *pvcl;
    // The copy above is taken after pvclntl_create(), so it includes the layer pointer. Without
    // the restore, a provider that clears the record would lose the texts and the layer, and the
    // later release could not free them. The ops table, impl and flags are deliberately left as
    // the provider wrote them.
    int init_rc = init(pvcl, sizeof *pvcl, &p, conf, conf ? strlen(conf) : 0);
    pvcl->ntl = front.ntl;
    pvcl->log = front.log;
    pvcl->plog = front.plog;
    pvcl->debug = front.debug;
    pvcl->cb = front.cb;
    pvcl->scheme = front.scheme;
    pvcl->docroot = front.docroot;
    pvcl->uri_user = front.uri_user;
    pvcl->uri_password = front.uri_password;
    pvcl->chunk_size = front.chunk_size;
    // Only the no-symlinks flag is accepted from the provider. The release and claim flags are
    // worked out below from the slots actually present.
    pvcl->flags &= PVCL_FLAG_NO_SYMLINKS;
    rc = init_rc;

    if (rc == 0) {
        // Slots without which no instance is handed out. Those left out, such as file_symlink,
        // item_rename_new, browse_df, browse_checksum, volume_info and get_low_contiguous_byte,
        // are optional, so their entry points must test for an empty slot. A new slot that callers
        // use unconditionally belongs in this table.
        static const struct {
            const char *name;
            size_t offset;
        } required[] = {
#define PVCL_REQUIRED(slot) {#slot, offsetof(pvcl_ops_t, slot)}
            PVCL_REQUIRED(dir_open),    PVCL_REQUIRED(dir_close),   PVCL_REQUIRED(dir_next),
            PVCL_REQUIRED(dir_stat),    PVCL_REQUIRED(dir_create),  PVCL_REQUIRED(item_delete),
            PVCL_REQUIRED(file_stat),   PVCL_REQUIRED(file_create), PVCL_REQUIRED(file_contents),
            PVCL_REQUIRED(browse_info), PVCL_REQUIRED(browse_ls),   PVCL_REQUIRED(browse_du),
            PVCL_REQUIRED(item_copy),   PVCL_REQUIRED(item_rename), PVCL_REQUIRED(openread),
            PVCL_REQUIRED(startread),   PVCL_REQUIRED(openwrite),   PVCL_REQUIRED(startwrite),
            PVCL_REQUIRED(close),       PVCL_REQUIRED(write),       PVCL_REQUIRED(read),
#undef PVCL_REQUIRED
        };
        // The loop does not stop at the first gap, so that one run logs each missing slot. The
        // pointer is copied out bytewise because the slots have different function types, and only
        // its being null matters.
        for (const auto &r : required) {
            void *slot;
            memcpy(&slot, reinterpret_cast<const char *>(&pvcl->ops) + r.offset, sizeof slot);
            if (!slot) {
                zv_err("PVCL missing %s() function.", r.name);
                rc = EINVAL;
            }
        }
        if (!pvcl->ops.release)
            pvcl->flags |= PVCL_FLAG_NO_RELEASE;
        if (!pvcl->ops.claim)
            pvcl->flags |= PVCL_FLAG_NO_CLAIM;
    }
    if (rc != 0) {
        // Shutdown comes before the provider's fini and disposal after it, the same order as in
        // pvcl_dispose(). The provider's fini runs only if its init succeeded, that is, when the
        // slot check was what failed; after a failed init there is no provider state to end.
        pvclntl_shutdown(pvcl);
        if (init_rc == 0 && pvcl->ops.fini)
            pvcl->ops.fini(pvcl);
        pvclntl_dispose(pvcl);
        free_texts(pvcl);
        free(pvcl);
        return rc;
    }
    *out = pvcl;
    return 0;
}

// The layer is shut down first while the provider still works, then the provider ends, and only
// then are the layer's data and the texts freed, so fini can still read them. The caller's pointer
// is cleared, which makes a second call with it do nothing.
void pvcl_dispose(pvcl_t **pp) {
    if (!pp || !*pp)
        return;
    pvcl_t *pvcl = *pp;
    pvclntl_shutdown(pvcl);
    if (pvcl->ops.fini)
        pvcl->ops.fini(pvcl);
    pvclntl_dispose(pvcl);
    free_texts(pvcl);
    free(pvcl);
    *pp = nullptr;
}

void *pvcl_impl(pvcl_t *pvcl) {
    return pvcl ? pvcl->impl : nullptr;
}

void *pvcl_token(pvcl_t *pvcl) {
    return pvcl && pvcl->ntl ? pvcl->ntl->token : nullptr;
}

int pvcl_support_symlink(pvcl_t *pvcl) {
    // Both conditions are needed: a provider may fill in the slot and still declare through its
    // flag that links are not supported.
    return pvcl && !(pvcl->flags & PVCL_FLAG_NO_SYMLINKS) && pvcl->ops.file_symlink ? 1 : 0;
}

// Turns a caller's path into the one a slot gets. A negative |mode| means the instance's own mode.
// Outside joined mode the path is copied unchanged, with NULL giving "". In joined mode it is
// appended to the docroot's path and must stay within it: docroot "/data" and path "a//b" give
// "/data/a/b". On failure |out| is left as an empty string, provided there is a buffer at all.
int pvcl_resolve_path(pvcl_t *pvcl, const char *path, int mode, char *out, size_t size) {
    char text[256];
    if (!out || size == 0) {
        zv_err("\"out\" argument must be non-NULL to accept result., errno:%d, err desc:%s", EINVAL,
               errtext(EINVAL, text, sizeof text));
        return EINVAL;
    }
    out[0] = 0;
    if (!pvcl)
        return EINVAL;
    if (mode < 0)
        mode = pvcl->path_mode;
    if (mode != PVCL_PATH_JOINED) {
        if (!path)
            return 0;
        return zv_str_ncpy(out, path, size) == 0 ? 0 : EBADPATHNAME;
    }
    char root[PVCL_PATH_MAX];
    int rc = docroot_path(pvcl->docroot, root, sizeof root);
    if (rc == ENOMEM) {
        zv_err("Error extracting docroot path \"%s\", errno:%d, err desc:%s",
               pvcl->docroot ? pvcl->docroot : "NULL", rc, errtext(rc, text, sizeof text));
        return ENOMEM;
    }
    if (rc != 0)
        return rc;
    if (zv_path_append(root, path ? path : "", out, size) != 0) {
        zv_err("Error appending paths \"%s\" + \"%s\", errno:%d, err desc:%s", root,
               path ? path : "NULL", EBADPATHNAME, errtext(EBADPATHNAME, text, sizeof text));
        out[0] = 0;
        return EBADPATHNAME;
    }
    // Slashes are reduced before the docroot check, so that the text checked is exactly the text
    // the slot will receive. Changing |out| after the check would undo its meaning.
    zv_path_remove_redundant_slashes(out, size);
    if (zv_docroot_check(root, out) != 0) {
        zv_err("Result out of docroot : \"%s\" + \"%s\" = \"%s\", errno:%d, err desc:%s", root,
               path ? path : "NULL", out, EDOCROOT, errtext(EDOCROOT, text, sizeof text));
        out[0] = 0;
        return EDOCROOT;
    }
    return 0;
}

/* ---- Directories ---------------------------------------------------------- */

int pvcl_dir_open(pvcl_t *pvcl, const char *path, pvcl_dir_t **dir, int flags) {
    // The record returned wraps the provider's handle. It gets its magic only after the slot
    // succeeded, and |*dir| is left alone on failure, so a caller never holds a record without an
    // open handle.
    if (!dir)
        return EINVAL;
    SlotPath p;
    int rc = enter(pvcl, "pvcl_dir_open", path, PathArg::kAny, &p);
    if (rc != 0)
        return rc;
    if (!pvcl->ops.dir_open)
        return no_impl("pvcl_dir_open");
    pvcl_dir_t *d = static_cast<pvcl_dir_t *>(calloc(1, sizeof *d));
    if (!d)
        return ENOMEM;
    rc = pvcl->ops.dir_open(pvcl, p.p, &d->handle, flags);
    if (rc != 0) {
        free(d);
        return result_of(rc, "pvcl_dir_open");
    }
    d->magic = pvcl_dir_magic;
    *dir = d;
    return 0;
}

int pvcl_dir_close(pvcl_t *pvcl, pvcl_dir_t **dir) {
    if (!dir_ok(pvcl, dir))
        return EINVAL;
    pvcl_dir_t *d = *dir;
    int rc = pvcl->ops.dir_close ? pvcl->ops.dir_close(pvcl, d->handle) : EUNIMPL;
    // The record is freed whether or not the provider's close succeeded, so an error from here is
    // only a report. The close cannot be repeated: |*dir| is null by then and a second call gives
    // EINVAL.
    d->magic = nullptr;
    free(d);
    *dir = nullptr;
    return result_of(rc, "pvcl_dir_close");
}

int pvcl_dir_next(pvcl_t *pvcl, pvcl_dir_t **dir, char *name) {
    if (!dir_ok(pvcl, dir))
        return EINVAL;
    if (!pvcl->ops.dir_next)
        return EUNIMPL;
    // Without a name buffer there is nothing to compare with the side-file rule, so the slot is
    // called once and its answer returned unfiltered.
    if (!name)
        return pvcl->ops.dir_next(pvcl, (*dir)->handle, nullptr);
    // Entries that pvcl_ear_skip_file() picks out are passed over, so a listing does not show
    // them. The loop ends with the first other name or with any nonzero result from the slot,
    // which includes the end of the directory. No size is passed along, so |name| must have room
    // for whatever name the provider writes.
    for (;;) {
        int rc = pvcl->ops.dir_next(pvcl, (*dir)->handle, name);
        if (rc != 0 || !pvcl_ear_skip_file(pvcl, name))
            return rc;
    }
}

int pvcl_dir_stat_ex(pvcl_t *pvcl, pvcl_dir_t **dir, zv_stat_t *st, int flags, char *link,
                     size_t link_size, zv_stat_t *target, int *link_result) {
    if (!dir_ok(pvcl, dir))
        return EINVAL;
    return pvcl->ops.dir_stat(pvcl, (*dir)->handle, st, flags, link, link_size, target,
                              link_result);
}

int pvcl_dir_stat(pvcl_t *pvcl, pvcl_dir_t **dir, zv_stat_t *st, int flags) {
    return pvcl_dir_stat_ex(pvcl, dir, st, flags, nullptr, 0, nullptr, nullptr);
}

int pvcl_dir_valid(pvcl_dir_t *const *dir) {
    return dir && *dir && (*dir)->magic == pvcl_dir_magic ? 1 : 0;
}

int pvcl_dir_create(pvcl_t *pvcl, const char *path, const mode_t *mode, int recursive,
                    const pvcl_file_times_t *times) {
    SlotPath p;
    int rc = enter(pvcl, "pvcl_dir_create", path, PathArg::kAny, &p);
    if (rc != 0)
        return rc;
    if (!pvcl->ops.dir_create)
        return EUNIMPL;
    return pvcl->ops.dir_create(pvcl, p.p, mode, recursive, times);
}

/* ---- Items ------------------------------------------------------------------ */

int pvcl_item_delete(pvcl_t *pvcl, const char *path, int recursive) {
    if (!pvcl)
        return EINVAL;
    if (!path) {
        zv_err("pvcl_item_delete(): NULL path argument.");
        return EINVAL;
    }
    // Tested before anything is deleted, and in either path mode, so that a recursive delete
    // cannot take the docroot itself with it.
    if (is_docroot(pvcl, path)) {
        zv_err("pvcl_item_delete() Cannot delete pvcl docroot.");
        return EINVAL;
    }
    SlotPath p;
    int rc = enter(pvcl, "pvcl_item_delete", path, PathArg::kAny, &p);
    if (rc != 0)
        return rc;
    if (!pvcl->ops.item_delete)
        return EUNIMPL;
    // An encrypted file has a key record beside it that has to go as well. The result is ignored
    // because a directory, or a file stored empty, has no side file; the answer to the caller is
    // that of the main delete.
    if (ear_password(pvcl, path, nullptr, 0) == 0) {
        char side[PVCL_PATH_MAX];
        if (side_name(p.p, side, sizeof side) == 0)
            (void)pvcl->ops.item_delete(pvcl, side, 0);
    }
    return pvcl->ops.item_delete(pvcl, p.p, recursive);
}

int pvcl_item_copy(pvcl_t *pvcl, const char *src, const char *dst, int keep_links,
                   const mode_t *dir_mode) {
    static const char fn[] = "pvcl_item_copy";
    SlotPath s, d;
    int rc = enter2(pvcl, fn, src, dst, &s, &d);
    if (rc != 0)
        return rc;
    if (!pvcl->ops.item_copy)
        return no_impl(fn);
    // Either path may be NULL here outside joined mode, since enter2() lets it through, and no
    // side-file name can be built from it. The side copy's result is ignored: a source without a
    // side file must still be copied.
    if (s.p && d.p && ear_password(pvcl, s.p, nullptr, 0) == 0) {
        char sside[PVCL_PATH_MAX], dside[PVCL_PATH_MAX];
        if (side_name(s.p, sside, sizeof sside) == 0 && side_name(d.p, dside, sizeof dside) == 0)
            (void)pvcl->ops.item_copy(pvcl, sside, dside, keep_links, dir_mode);
    }
    return dispatch(fn, pvcl->ops.item_copy, pvcl, s.p, d.p, keep_links, dir_mode);
}

int pvcl_item_rename(pvcl_t *pvcl, const char *src, const char *dst) {
    if (!pvcl)
        return EINVAL;
    if (!src) {
        zv_err("pvcl_item_rename(): NULL src path argument.");
        return EINVAL;
    }
    if (!dst) {
        zv_err("pvcl_item_rename(): NULL dst path argument.");
        return EINVAL;
    }
    // Both ends are checked: the docroot may neither be moved away nor be replaced by something
    // renamed onto it.
    if (is_docroot(pvcl, src) || is_docroot(pvcl, dst)) {
        zv_err("pvcl_item_rename() Cannot rename pvcl docroot.");
        return EINVAL;
    }
    SlotPath s, d;
    int rc = enter2(pvcl, "pvcl_item_rename", src, dst, &s, &d);
    if (rc == 0)
        rc = dispatch("pvcl_item_rename", pvcl->ops.item_rename, pvcl, s.p, d.p);
    if (rc != 0)
        return rc;
    // The side file follows only after the main rename succeeded. Had it gone first, a failed
    // rename would leave the data under the old name with its key record under the new one.
    if (ear_password(pvcl, s.p, nullptr, 0) == 0) {
        char sside[PVCL_PATH_MAX], dside[PVCL_PATH_MAX];
        if (side_name(s.p, sside, sizeof sside) == 0 && side_name(d.p, dside, sizeof dside) == 0)
            (void)pvcl->ops.item_rename(pvcl, sside, dside);
    }
    return 0;
}

int pvcl_item_rename_new(pvcl_t *pvcl, const char *src, const char *dst) {
    static const char fn[] = "pvcl_item_rename_new";
    if (!pvcl || !src || !dst)
        return EINVAL;
    if (is_docroot(pvcl, src) || is_docroot(pvcl, dst)) {
        zv_err("pvcl_item_rename_new() Cannot rename pvcl docroot.");
        return EINVAL;
    }
    SlotPath s, d;
    int rc = enter2(pvcl, fn, src, dst, &s, &d);
    if (rc != 0)
        return rc;
    // Renames without replacing an existing target. The provider's own slot is preferred since it
    // can make the test part of the rename.
    if (pvcl->ops.item_rename_new) {
        rc = pvcl->ops.item_rename_new(pvcl, s.p, d.p);
    } else {
        // No such slot: a look at the target first; what the provider's stat cannot see
        // (ENOENT) is free.
        zv_stat_t st;
        // The stat does not follow links, so a link at the target counts as existing even if what
        // it points to is gone. Success means the name is taken and becomes EEXIST; an error other
        // than ENOENT leaves the question open and stops the rename.
        rc = dispatch(fn, pvcl->ops.file_stat, pvcl, d.p, &st, ZV_STAT_NOFOLLOW, nullptr, 0,
                      nullptr, nullptr, 0);
        if (rc == 0)
            return EEXIST;
        if (rc != ENOENT)
            return rc;
        rc = dispatch(fn, pvcl->ops.item_rename, pvcl, s.p, d.p);
    }
    if (rc != 0)
        return rc;
    // The side file takes the same route as the main file did. Calling item_rename directly is
    // possible because pvcl_create() refuses a provider without it.
    if (ear_password(pvcl, s.p, nullptr, 0) == 0) {
        char sside[PVCL_PATH_MAX], dside[PVCL_PATH_MAX];
        if (side_name(s.p, sside, sizeof sside) == 0 && side_name(d.p, dside, sizeof dside) == 0)
            (void)(pvcl->ops.item_rename_new ? pvcl->ops.item_rename_new(pvcl, sside, dside)
                                             : pvcl->ops.item_rename(pvcl, sside, dside));
    }
    return 0;
}

/* ---- Files -------------------------------------------------------------------- */

int pvcl_file_stat_ex(pvcl_t *pvcl, const char *path, zv_stat_t *st, int flags, char *link,
                      size_t link_size, zv_stat_t *target, int *link_result, int32_t option) {
    static const char fn[] = "pvcl_file_stat_ex";
    SlotPath p;
    int rc = enter(pvcl, fn, path, PathArg::kNotNull, &p);
    if (rc != 0)
        return rc;
    return dispatch(fn, pvcl->ops.file_stat, pvcl, p.p, st, flags, link, link_size, target,
                    link_result, option);
}

int pvcl_file_stat(pvcl_t *pvcl, const char *path, zv_stat_t *st, int flags, int32_t option) {
    static const char fn[] = "pvcl_file_stat";
    SlotPath p;
    int rc = enter(pvcl, fn, path, PathArg::kNotNull, &p);
    if (rc != 0)
        return rc;
    // The zero is written as a size_t because dispatch() deduces its type from the argument and
    // does not see the slot's signature until the call.
    return dispatch(fn, pvcl->ops.file_stat, pvcl, p.p, st, flags, nullptr, size_t{0}, nullptr,
                    nullptr, option);
}

int pvcl_file_symlink(pvcl_t *pvcl, const char *link, const char *target) {
    SlotPath l, t;
    int rc = enter2(pvcl, "pvcl_file_symlink", link, target, &l, &t);
    if (rc != 0)
        return rc;
    // A provider without links takes none: nothing to do.
    if (!pvcl->ops.file_symlink)
        return 0;
    // The link's place is passed resolved, but the target goes on as the caller wrote it, so a
    // relative target stays relative inside the link. Its resolution in |t| serves only as a
    // check: in joined mode a target that cannot be resolved within the docroot is refused above.
    return dispatch("pvcl_file_symlink", pvcl->ops.file_symlink, pvcl, l.p, target);
}

int pvcl_file_create(pvcl_t *pvcl, const char *path, const mode_t *mode, const void *data,
                     size_t length, void *arg) {
    static const char fn[] = "pvcl_file_create";
    SlotPath sp;
    int rc = enter(pvcl, fn, path, PathArg::kNotEmpty, &sp);
    if (rc != 0)
        return rc;
    if (!pvcl->ops.file_create)
        return no_impl(fn);
    const char *p = sp.p;

    char pass[PVCL_EAR_PASS_SIZE];
    // Empty content is stored as it is, without encryption and without a side file;
    // pvcl_file_contents() copes with that by not asking for a key record when the read gives no
    // bytes.
    int pw = length == 0 ? PVCL_EAR_NO_PASSWORD : ear_password(pvcl, path, pass, sizeof pass);
    if (pw == PVCL_EAR_NO_PASSWORD)
        return result_of(pvcl->ops.file_create(pvcl, p, mode, data, length, arg), fn);
    // A password that cannot be had must not turn into a file stored in clear.
    if (pw != 0) {
        wipe(pass, sizeof pass);
        return pw;
    }

    const pvcl_ear_hooks_t *h = pvcl_ear_get_hooks();
    void *enc = nullptr;
    size_t enc_len = 0;
    // The hook returns one allocated block: |length| bytes of encrypted data with the key record
    // behind them. For 1000 bytes of input and an enc_len of 1120, the first 1000 go to the file
    // and the last 120 to its side file, so the stored file keeps the size of the original.
    rc = h && h->encrypt_buffer ? h->encrypt_buffer(pass, data, length, &enc, &enc_len) : EUNIMPL;
    wipe(pass, sizeof pass);
    // A block shorter than the input would make enc_len - length wrap around to a huge size for
    // the side file.
    if (rc == 0 && enc_len < length)
        rc = EINTERNAL1;
    if (rc != 0) {
        free(enc);
        return result_of(rc, fn);
    }
    // The key record goes first: a file without its side file could never
    // be read again.
    char side[PVCL_PATH_MAX];
    rc = side_name(p, side, sizeof side);
    if (rc == 0)
        rc = pvcl->ops.file_create(pvcl, side, mode, static_cast<char *>(enc) + length,
                                   enc_len - length, arg);
    if (rc == 0)
        rc = pvcl->ops.file_create(pvcl, p, mode, enc, length, arg);
    free(enc);
    return result_of(rc, fn);
}

int pvcl_file_contents(pvcl_t *pvcl, const char *path, size_t *length, void *buf, uint64_t offset) {
    static const char fn[] = "pvcl_file_contents";
    SlotPath sp;
    int rc = enter(pvcl, fn, path, PathArg::kNotEmpty, &sp);
    if (rc != 0)
        return rc;
    if (!pvcl->ops.file_contents)
        return no_impl(fn);
    const char *p = sp.p;
    // A missing |length| is treated as a request for no bytes, so the code below can read and
    // write through the pointer without testing it again.
    size_t none = 0;
    if (!length)
        length = &none;

    char pass[PVCL_EAR_PASS_SIZE];
    // On entry |*length| is the size of |buf|, on success the number of bytes delivered. A request
    // for nothing needs no password and goes straight to the slot.
    int pw = *length == 0 ? PVCL_EAR_NO_PASSWORD : ear_password(pvcl, path, pass, sizeof pass);
    if (pw == PVCL_EAR_NO_PASSWORD)
        return result_of(pvcl->ops.file_contents(pvcl, p, length, buf, offset), fn);
    if (pw != 0) {
        wipe(pass, sizeof pass);
        return pw;
    }

    // The cipher works in whole units: read from the unit's start.
    uint64_t lead = offset % PVCL_EAR_UNIT;
    size_t want = *length + lead;
    // Decryption happens in a separate buffer, as |buf| has no room for the lead. The smart
    // pointers release both blocks on every return, but the password is not covered by them and
    // has to be wiped on each path.
    std::unique_ptr<char, decltype(&free)> tmp(static_cast<char *>(malloc(want)), free);
    std::unique_ptr<char, decltype(&free)> keyrec(static_cast<char *>(malloc(PVCL_EAR_KEYREC_MAX)),
                                                  free);
    if (!tmp || !keyrec) {
        wipe(pass, sizeof pass);
        return ENOMEM;
    }
    size_t got = want;
    rc = pvcl->ops.file_contents(pvcl, p, &got, tmp.get(), offset - lead);
    // A read that gives no bytes, such as one at the end of the file, skips the key record. This
    // is what lets an empty file without a side file be read as empty instead of failing.
    if (rc == 0 && got > 0) {
        char side[PVCL_PATH_MAX];
        size_t keylen = PVCL_EAR_KEYREC_MAX;
        rc = side_name(p, side, sizeof side);
        if (rc == 0)
            rc = pvcl->ops.file_contents(pvcl, side, &keylen, keyrec.get(), 0);
        const pvcl_ear_hooks_t *h = pvcl_ear_get_hooks();
        if (rc == 0)
            rc = h && h->decrypt_buffer
                     ? h->decrypt_buffer(pass, tmp.get(), &got, offset - lead, keyrec.get(), keylen)
                     : EUNIMPL;
    }
    wipe(pass, sizeof pass);
    if (rc != 0)
        return result_of(rc, fn);
    // A short read may end inside the lead: with got 3 and lead 5 nothing of the requested range
    // exists, and the plain subtraction would wrap. The second limit keeps the copy within the
    // caller's buffer.
    size_t n = got > lead ? got - lead : 0;
    if (n > *length)
        n = *length;
    if (n > 0)
        memcpy(buf, tmp.get() + lead, n);
    *length = n;
    return 0;
}

int pvcl_file_get_low_contiguous_byte(pvcl_t *pvcl, const char *path, uint64_t *out,
                                      int32_t *flag) {
    SlotPath sp;
    int rc = enter(pvcl, "pvcl_file_get_low_contiguous_byte", path, PathArg::kAny, &sp);
    if (rc != 0)
        return rc;
    const char *p = sp.p;
    if (path && ear_password(pvcl, path, nullptr, 0) == 0) {
        // A file whose key record (the 120-byte main record in its side
        // file) is missing holds nothing that can be resumed.
        char side[PVCL_PATH_MAX];
        zv_stat_t st;
        // The side file must exist and hold at least the main record: a size of 119 is refused,
        // 120 is enough. Otherwise the answer is success with 0, which tells the caller to begin
        // again from the start. Both outputs are optional in that case.
        bool usable =
            side_name(p, side, sizeof side) == 0 && pvcl->ops.file_stat &&
            pvcl->ops.file_stat(pvcl, side, &st, 0, nullptr, 0, nullptr, nullptr, 0) == 0 &&
            st.size >= 120;
        if (!usable) {
            if (out)
                *out = 0;
            if (flag)
                *flag = 0;
            return 0;
        }
    }
    return dispatch("pvcl_file_get_low_contiguous_byte", pvcl->ops.get_low_contiguous_byte, pvcl, p,
                    out, flag);
}

/* ---- Browsing ----------------------------------------------------------------- */

int pvcl_browse_info(pvcl_t *pvcl, pvcl_info_t *info) {
    if (!pvcl)
        return EINVAL;
    if (!pvcl->ops.browse_info)
        return EUNIMPL;
    return pvcl->ops.browse_info(pvcl, info);
}

int pvcl_browse_ls(pvcl_t *pvcl, const char *path, uint64_t pass, const char *const *patterns,
                   uint32_t npatterns, pvcl_lsstat_t ***out, uint32_t *count) {
    SlotPath p;
    int rc = enter(pvcl, "pvcl_browse_ls", path, PathArg::kAny, &p);
    if (rc != 0)
        return rc;
    return dispatch("pvcl_browse_ls", pvcl->ops.browse_ls, pvcl, p.p, pass, patterns, npatterns,
                    out, count);
}

int pvcl_browse_du(pvcl_t *pvcl, const char *path, uint64_t pass, int follow,
                   const char *const *patterns, uint32_t npatterns, const char *suffix1,
                   const char *suffix2, const char *base, pvcl_du_totals_t *totals) {
    static const char fn[] = "pvcl_browse_du";
    SlotPath sp;
    int rc = enter(pvcl, fn, path, PathArg::kAny, &sp);
    if (rc != 0)
        return rc;
    if (!pvcl->ops.browse_du)
        return no_impl(fn);
    const char *p = sp.p;
    // Any answer but 0, an error included, leaves the caller's patterns as they are.
    if (ear_password(pvcl, p ? p : "", nullptr, 0) != 0)
        return result_of(pvcl->ops.browse_du(pvcl, p, pass, follow, patterns, npatterns, suffix1,
                                             suffix2, base, totals),
                         fn);
    // Side files are no part of what the user stored.
    std::unique_ptr<const char *[], decltype(&free)> more(
        static_cast<const char **>(calloc(npatterns + 2, sizeof(const char *))), free);
    if (!more)
        return ENOMEM;
    for (uint32_t i = 0; i < npatterns; i++)
        more[i] = patterns[i];
    more[npatterns] = "*" PVCL_EAR_SIDE_SUFFIX;
    return result_of(pvcl->ops.browse_du(pvcl, p, pass, follow, more.get(), npatterns + 1, suffix1,
                                         suffix2, base, totals),
                     fn);
}

int pvcl_browse_df(pvcl_t *pvcl, const char *path, pvcl_mnt_t ***out, uint32_t *count) {
    SlotPath p;
    int rc = enter(pvcl, "pvcl_browse_df", path, PathArg::kAny, &p);
    if (rc != 0)
        return rc;
    return dispatch("pvcl_browse_df", pvcl->ops.browse_df, pvcl, p.p, out, count);
}

int pvcl_browse_checksum(pvcl_t *pvcl, const char *path, int kind, char ***out, uint32_t *count) {
    SlotPath p;
    int rc = enter(pvcl, "pvcl_browse_checksum", path, PathArg::kAny, &p);
    if (rc != 0)
        return rc;
    return dispatch("pvcl_browse_checksum", pvcl->ops.browse_checksum, pvcl, p.p, kind, out, count);
}

int pvcl_volume_info(pvcl_t *pvcl, const char *path, uint64_t *total, uint64_t *free_bytes,
                     uint64_t *avail) {
    SlotPath p;
    int rc = enter(pvcl, "pvcl_volume_info", path, PathArg::kNotNull, &p);
    if (rc != 0)
        return rc;
    if (!pvcl->ops.file_stat)
        return EUNIMPL;
    zv_stat_t st;
    // The stat result is not used beyond its error: a path that does not exist is reported as
    // such, before the question whether the provider can give volume figures at all.
    rc = pvcl->ops.file_stat(pvcl, p.p, &st, ZV_STAT_NOFOLLOW, nullptr, 0, nullptr, nullptr, 0);
    if (rc != 0)
        return rc;
    if (!pvcl->ops.volume_info) {
        if (zv_dbg_level() >= 2)
            zv_dbg("No pvcl implementation for volume_info()");
        return EUNIMPL;
    }
    return pvcl->ops.volume_info(pvcl, p.p, total, free_bytes, avail);
}

/* ---- Releasing browse records ------------------------------------------------ */

void pvcl_free_info(pvcl_info_t *info) {
    // Frees what the record owns but not the record itself, which belongs to the caller. Zeroing
    // it at the end means a second call finds only null pointers.
    if (!info)
        return;
    free(info->os);
    free(info->os_extra);
    free(info->language);
    free(info->territory);
    free(info->codeset);
    free(info->extra);
    if (info->roots) {
        for (uint32_t i = 0; i < info->nroots; i++)
            free(info->roots[i]);
        free(info->roots);
    }
    memset(info, 0, sizeof *info);
}

void pvcl_free_mnt_array(pvcl_mnt_t **array, uint32_t count) {
    if (!array)
        return;
    // Each entry is released with a single free(), so whatever fills such an array must allocate
    // an entry and its texts as one block, unlike the listing entries below.
    for (uint32_t i = 0; i < count; i++)
        free(array[i]);
    free(array);
}

void pvcl_lsstat_free(pvcl_lsstat_t *entry) {
    if (!entry)
        return;
    // The four texts are separate allocations owned by the entry, and those that were never set
    // must be null.
    free(entry->name);
    free(entry->owner);
    free(entry->group);
    free(entry->link);
    free(entry);
}

void pvcl_lsstata_free(pvcl_lsstat_t **array, uint32_t count) {
    if (!array)
        return;
    // |count| must be the number returned with the array, since no end mark is looked for. Null
    // entries are skipped by pvcl_lsstat_free(), so a partly filled array can be released too.
    for (uint32_t i = 0; i < count; i++)
        pvcl_lsstat_free(array[i]);
    free(array);
}

void pvcl_lsstata_dispose(pvcl_lsstat_t ***array, uint32_t count) {
    if (!array)
        return;
    // Differs from pvcl_lsstata_free() in that it also clears the caller's pointer, so a repeated
    // call finds nothing left to free.
    pvcl_lsstata_free(*array, count);
    *array = nullptr;
}

} // extern "C"

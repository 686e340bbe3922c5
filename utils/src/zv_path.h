/*
 * zv_path.h - path strings: canonical form, joining, parents, Windows forms
 * and docroot checks.
 *
 * These functions work on text only; apart from zv_path_exists,
 * zv_path_is_dir and zv_docroot_isvalid they never touch the file system.
 *
 * Canonical form (zv_path_canonical_path): a root prefix, one of "" (a
 * relative path), "/", 'X:/' (drive letter, case kept) or '//server/share/'
 * (UNC); then the components joined by single "/"; no "." component; ".."
 * only at the start of a relative path; no trailing "/" (only the prefix may
 * end in "/"); an empty result is ".". Texts beginning with "vrel://" and
 * texts that are URIs by zv_uri_valid_uri pass through unchanged.
 *
 * Working buffers are ZV_PATH_MAX (4096, the system's PATH_MAX) bytes: a
 * path to canonicalise, join or climb holds at most 4095 characters. A path that does not fit is
 * refused, never cut. Path functions return -1 (or a negative length) on
 * failure and leave the out buffer undefined.
 *
 * No shared state; every function is safe from any thread.
 */
#ifndef ZV_PATH_H
#define ZV_PATH_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of the path working buffers, terminator included (bytes). */
#define ZV_PATH_MAX 4096
/* Size a root-prefix buffer of zv_path_extract_prefix must have (bytes). */
#define ZV_PATH_PREFIX_MAX (ZV_PATH_MAX + 2)
/* Most components a zv_path_t holds (enough for any 4095-byte path). */
#define ZV_PATH_MAX_COMPONENTS 2048

/* One component of a zv_path_t: a range of the caller's source text. */
typedef struct zv_path_component {
    const char *ptr; /* first character, inside the caller's text; NULL ends the table */
    size_t len;      /* length, bytes */
} zv_path_component_t;

/* A path split into components, for callers that walk up and down. */
typedef struct zv_path {
    char prefix[ZV_PATH_MAX]; /* root prefix ("/", 'X:/', '//srv/share/' or ""); set by
                                 the caller; non-empty means rooted */
    int32_t count;            /* number of components */
    zv_path_component_t components[ZV_PATH_MAX_COMPONENTS + 1]; /* the components; the
                                 entry after the last has a NULL ptr */
} zv_path_t;

/* ---- Canonical form and joining -------------------------------------- */

/*
 * Writes the canonical form of |path| into |out| (|size| bytes; |out| may be
 * |path| itself). A NULL or empty |path| writes "" and returns 0. Returns 0,
 * or -1 when |path| holds a line feed, does not fit ZV_PATH_MAX bytes (or |size|),
 * has a malformed UNC prefix, or its result does not fit |size|.
 * Examples: '/a/./b//c/' -> '/a/b/c'; 'a/../..' -> '..'; '/../a' -> '/a';
 * 'C:\x\..\y' -> 'C:/y'; "c:" -> 'c:/'; '//srv/share' -> '//srv/share/'.
 */
ZV_EXPORT int zv_path_canonical_path(const char *path, char *out, size_t size);

/*
 * Joins |base| and |name| into |out| (|size| bytes) and canonicalises. The
 * name is always taken below the base, even when it begins with "/" ("/data"
 * and '/x/y' give '/data/x/y'), except: an empty base gives the canonical
 * |name|; base "." with a relative |name| gives the canonical |name|; base
 * "/" with a rooted |name| or a URI gives the canonical |name|. ".." in
 * |name| is resolved ("/a/" and '../b' give "/b"): callers that need to stay
 * inside a root must check the result with zv_docroot_check. NULL |name| is
 * read as "". Returns 0, or -1 when |size| is 0 or below strlen(|base|) + 1,
 * |base| is NULL, or the result does not fit (never a cut path).
 */
ZV_EXPORT int zv_path_append(const char *base, const char *name, char *out, size_t size);

/*
 * The canonical absolute form of |path| into |out| (|size| bytes): a path
 * beginning with "/" canonicalised, any other joined below |cwd| (NULL: the
 * current folder) as zv_path_append joins it. Nothing is looked at on the
 * file system. Returns 0; ENAMETOOLONG when the result does not fit; the
 * error of reading the current folder; EINVAL for a NULL |path| or |out|.
 */
int zv_path_absolute(const char *path, const char *cwd, char *out, size_t size);

/*
 * Writes the canonical parent of |path| (what |path| + "/.." comes to,
 * canonicalised) into |out|: "/" -> "/", "/a" -> "/", "a" -> ".", "." ->
 * "..", 'a/b/' -> "a", ".." -> "../..". Any path of up to ZV_PATH_MAX - 1
 * bytes has one. Returns the parent's length, or -1 for a NULL or empty
 * |path|, a path of ZV_PATH_MAX bytes or more, a failing canonicalisation,
 * or a parent that does not fit |size|.
 */
ZV_EXPORT int zv_path_parent_dir(const char *path, char *out, size_t size);

/*
 * Formats a path printf-style (at most ZV_PATH_MAX - 1 characters) and writes its
 * canonical form into |out|. Returns |out|, or NULL with |*err| (|err| may be
 * NULL) set to: EINVAL for a NULL |out| (logged "zv_path_build_canonical_path:
 * Null buffer"), ERANGE for a formatted text longer than ZV_PATH_MAX - 1 characters,
 * EINVAL when canonicalisation fails. |*err| is 0 on success.
 */
ZV_EXPORT char *zv_path_build_canonical_path(char *out, size_t size, int *err, const char *fmt, ...)
    ZV_PRINTF(4, 5);

/*
 * Copies |path| into |out| and strips every trailing "/". Returns the new
 * length (0 when nothing is left: "/" gives ""), or -1 for a NULL argument or
 * a copy that does not fit |size|.
 */
ZV_EXPORT int zv_path_remove_trailing_slashes(const char *path, char *out, size_t size);

/*
 * In place, within the first |size| bytes: collapses every run of "/" into
 * one, except that a leading "//" is kept ('////a' -> '///a'; '//srv//x' ->
 * '//srv/x'). NULL is ignored.
 */
ZV_EXPORT void zv_path_remove_redundant_slashes(char *path, size_t size);

/* In place: every backslash within the first |size| bytes becomes "/". */
ZV_EXPORT void zv_path_convert_path_to_forward_slashes(char *path, size_t size);

/*
 * Makes |path| (a |size|-byte buffer) rooted in place: leading white space is
 * removed and backslashes become "/"; a drive-letter path must have "/" as
 * its third character (else EINVAL); a path beginning with "/" is kept; any
 * other gets "/" in front ('  a/b' -> '/a/b'). Returns 0; EINVAL (also for a
 * NULL |path|); EPATHMAX when the rooted path does not fit |size|. On
 * failure |path| is unchanged.
 */
ZV_EXPORT int zv_path_enforce_rootedness(char *path, size_t size);

/* ---- Classification (no file-system access) ------------------------------ */

/* 0 when |path| is a URI, or after leading white space begins with "/", a
 * backslash, or a drive letter followed by "/" or a backslash; else 1 (an
 * empty, blank or NULL path is relative). */
ZV_EXPORT int zv_path_is_relative(const char *path);

/* 1 when, after leading white space, |path| begins with an ASCII letter and
 * ":", else 0. */
ZV_EXPORT int zv_path_has_windows_drive_letter(const char *path);

/* 1 when |path| begins with "//", has a third and fourth character and a "/"
 * somewhere after the third character ('//a/b'); else 0 ("//a", '//ab'). */
ZV_EXPORT int zv_path_is_unc_path(const char *path);

/* 1 when |path| begins with "vrel://", else 0. */
ZV_EXPORT int zv_path_is_vrel_uri(const char *path);

/* 1 when ".." occurs in |path| as a whole component, else 0. */
ZV_EXPORT int zv_path_contains_dotdot(const char *path);

/* 1 when the relative |path| climbs out of the directory it is applied to
 * ('x/../..', '../a/x'), else 0 ('a/../x'). A path that cannot be
 * canonicalised counts as leaving (1). */
ZV_EXPORT int zv_path_leaves_home_dir(const char *path);

/* The first "/" after the leading run of "/" of |path|, or NULL. */
ZV_EXPORT char *zv_path_next_dirsep(const char *path);

/* 1 when a stat of |path| (following links) succeeds, else 0. */
ZV_EXPORT int zv_path_exists(const char *path);
/* 1 when a stat of |path| (following links) succeeds and it is a directory. */
ZV_EXPORT int zv_path_is_dir(const char *path);

/* ---- Prefixes ------------------------------------------------------------ */

/*
 * Splits |path| (backslashes already "/") into its root prefix, written into
 * |prefix| (ZV_PATH_PREFIX_MAX bytes), and the rest, pointed to by |*rest|
 * (inside |path|). UNC: '//srv/share/'; drive: 'X:/' (rest after the ":"
 * and the "/" that follow); "/"; else "". Returns 0; -1 for a malformed UNC
 * path, a |path| of ZV_PATH_MAX bytes or more, or a NULL argument.
 */
ZV_EXPORT int zv_path_extract_prefix(const char *path, char *prefix, const char **rest);

/* The UNC branch of zv_path_extract_prefix: '//server/share/' and the rest
 * after the share's "/". 0, or -1 for a malformed UNC path (no "/" after the
 * server name or nothing after it). */
ZV_EXPORT int zv_path_unc_parts(const char *path, char *prefix, const char **rest);

/* ---- zv_path_t ------------------------------------------------------------ */

/* Count 0, empty prefix. NULL ignored. */
ZV_EXPORT void zv_path_init(zv_path_t *p);

/* Applies the components of |text| (leading "/" skipped) with
 * zv_path_change_directory; the prefix is not touched. |text| must outlive
 * |p|. 0, or -1 for a NULL argument or when the table is full. */
ZV_EXPORT int zv_path_string_to_path(zv_path_t *p, const char *text);

/*
 * Applies one component of |len| bytes: "", "." or "./" do nothing; ".."
 * or "../" removes the last component when it is not "..", is ignored when
 * |p| is empty and rooted, and is appended otherwise; anything else is
 * appended. 0, or -1 for a NULL |p| or when the table is full.
 */
ZV_EXPORT int zv_path_change_directory(zv_path_t *p, const char *comp, size_t len);

/* 1 when a ".." would not be appended (the last component is not "..", or
 * |p| is empty and rooted); else 0. */
ZV_EXPORT int zv_path_can_go_up_a_directory(const zv_path_t *p);

/* Writes the prefix, then the components joined by "/"; "." when empty.
 * 0, or -1 when it does not fit |size| or for a NULL argument. */
ZV_EXPORT int zv_path_path_to_string(const zv_path_t *p, char *buf, size_t size);

/* ---- Docroot tests --------------------------------------------------------- */

/*
 * Returns 0 when |path| lies inside |docroot|, else EDOCROOT. Both are first
 * brought to canonical form; a "file://" URI (empty or "localhost" host) is
 * read as the local path it names, percent escapes decoded and dot segments
 * resolved; any other URI is compared by scheme, userinfo, host and port
 * (case of scheme and host ignored) and its decoded, canonical path. The
 * path must then equal the docroot or continue it with a whole component:
 * docroot "/d" admits "/d", '/d/x', '/d//x' and 'file:///d/x', and refuses
 * '/dx', '/d/../e', '/data../x' and 'file:///d/../../etc/x'. An empty
 * docroot admits every path; a relative docroot admits none. A path or
 * docroot that cannot be canonicalised (line feed, too long, an escaped NUL)
 * is refused.
 */
ZV_EXPORT int zv_docroot_check(const char *docroot, const char *path);

/* As zv_docroot_check; when the path passes, a copy of it is made and
 * released (ENOMEM when it cannot be made). */
ZV_EXPORT int zv_docroot_dirpath_check(const char *docroot, const char *path);

/* zv_path_append of |docroot| and |name| into |out|, then zv_docroot_check
 * of the result. 0, or EDOCROOT when either fails. */
ZV_EXPORT int zv_canonicalized_path(const char *docroot, const char *name, char *out, size_t size);

/*
 * 0 at once when |skip| is non-zero; else stats |docroot| (following links):
 * its error (logged "Unable to stat docroot ..."), ENOTDIR when it is not a
 * directory (logged), else 0.
 */
ZV_EXPORT int zv_docroot_isvalid(const char *docroot, int skip);

/*
 * Joins |path| below |docroot| into |out| (|size| bytes; a storage path
 * buffer is ZV_PATH_MAX) and checks that the result stays inside it. The
 * root is |docroot| itself, or, when |docroot| is a URI (zv_uri_valid_uri),
 * the URI's percent-decoded path with a leading "/" (a URI with an empty
 * path is no root at all: every path is admitted). The join is
 * zv_path_append (so ".." is resolved, never cut), then runs of "/" are
 * collapsed and the result must pass zv_docroot_check against the root.
 * Every failure is logged with the docroot, the path and the code.
 * Returns 0; EINVAL for a NULL |out| or a |size| of 0; EDOCROOT when the
 * docroot URI does not parse or normalise, its path holds an escaped NUL,
 * or the result lies outside the root; ENOMEM; EBADPATHNAME when the join
 * fails (a NULL |docroot|, a path too long or with a line feed). |out| is
 * written only on success.
 */
ZV_EXPORT int zv_docroot_path_complete(const char *docroot, const char *path, char *out,
                                       size_t size);

ZV_END_DECLS

#endif /* ZV_PATH_H */

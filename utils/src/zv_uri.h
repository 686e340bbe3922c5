/*
 * zv_uri.h - parsed URIs (RFC 3986) over uriparser.
 *
 * A zv_uri_t is uriparser's parsed-URI record. After parsing, its component
 * ranges point into the caller's text, which must outlive the record; after
 * zv_uri_take_ownership (or zv_uri_path_append, which takes ownership first)
 * the record owns copies of all its texts and frees them in zv_uri_fini.
 * An absent component has a NULL first pointer; a present but empty one has
 * first == afterLast. A URI with a trailing "/" has an empty last path
 * segment ('h://x/a/' has the segments "a" and ""). The path text this
 * module writes is the segments joined by "/", without the leading "/" of an
 * absolute path ('h://x/a/b' gives 'a/b').
 *
 * Results: 0, or a code mapped from uriparser's result: syntax error EINVAL,
 * NULL argument ERANGE, allocation failure ENOMEM, output too large EBUFFER,
 * relative base ERANGE, anything else ERANGE. Nothing is logged.
 *
 * Bounded writes (the *_to forms): the text is appended to |buf| (|size|
 * bytes) at |*pos| (0 when |pos| is NULL), always terminated, and |*pos| is
 * advanced by the characters written. A cut text gives EBUFFER (the cut never
 * splits a UTF-8 character). A NULL |buf| gives EINVAL. A position at or past
 * |size| empties the buffer (when |size| >= 1) and gives EINVAL. An absent
 * component writes nothing and gives 0. The *_ncpy forms write from offset 0;
 * a |size| of 0 gives EINVAL and writes nothing.
 *
 * No shared state: a record is used by one thread at a time.
 */
#ifndef ZV_URI_H
#define ZV_URI_H

#include <stddef.h>
#include <sys/types.h>
#include <uriparser/Uri.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* A parsed URI (uriparser's record, held by value or from zv_uri_create). */
typedef UriUriA zv_uri_t;
/* One path segment: text range and link to the next segment. */
typedef UriPathSegmentA zv_uri_path_seg_t;
/* One item of a dissected query: decoded key, decoded value (NULL for a name
 * without "="), next item. */
typedef UriQueryListA zv_uri_query_t;

/* Bit set of URI components; only the low seven bits count. */
typedef int zv_uri_mask_t;
#define ZV_URI_MASK_SCHEME 1
#define ZV_URI_MASK_USERINFO 2
#define ZV_URI_MASK_HOST 4
#define ZV_URI_MASK_PORT 8
#define ZV_URI_MASK_PATH 16
#define ZV_URI_MASK_QUERY 32
#define ZV_URI_MASK_FRAGMENT 64
/* Flags of zv_uri_path_append. */
#define ZV_URI_PATH_ESCAPE 1    /* percent-escape each appended segment */
#define ZV_URI_PATH_NORMALIZE 2 /* normalise the path afterwards */

/* ---- Life of a record ------------------------------------------------ */

/* Zeroes |uri| (NULL ignored). */
ZV_EXPORT void zv_uri_init(zv_uri_t *uri);

/* Returns a zeroed heap record, or NULL when out of memory. Release it with
 * zv_uri_destroy. */
ZV_EXPORT zv_uri_t *zv_uri_create(void);

/* Frees what |uri| holds (owned texts, path list, host data) and zeroes it;
 * NULL is ignored. Harmless on a zeroed record. */
ZV_EXPORT void zv_uri_fini(zv_uri_t *uri);

/* zv_uri_fini, then frees the heap record from zv_uri_create (NULL ignored). */
ZV_EXPORT void zv_uri_destroy(zv_uri_t *uri);

/*
 * Frees what |uri| held, zeroes it and parses |text| into it. The record's
 * ranges point into |text| until it takes ownership. On failure the record is
 * zeroed again. Returns 0; EINVAL for a syntax error; ERANGE for a NULL
 * |uri| or |text|; ENOMEM.
 */
ZV_EXPORT int zv_uri_parse(zv_uri_t *uri, const char *text);

/* As zv_uri_parse for a record never initialised: zeroes it first. */
ZV_EXPORT int zv_uri_strinit(zv_uri_t *uri, const char *text);

/* Makes |uri| own copies of all its texts. 0, ERANGE for NULL, ENOMEM. */
ZV_EXPORT int zv_uri_take_ownership(zv_uri_t *uri);

/*
 * Resolves the reference |relative| against the absolute |base| into
 * |result| (which is freed and zeroed first). |result| may point into the
 * texts of both inputs. Returns 0; ERANGE for a NULL argument or a relative
 * base; ENOMEM.
 */
ZV_EXPORT int zv_uri_add_base(zv_uri_t *result, const zv_uri_t *relative, const zv_uri_t *base);

/*
 * Normalises the syntax of the components in |mask| (case of scheme and
 * host, percent-encodings, dot segments of the path). The port bit has no
 * effect. The record may take ownership of its texts. 0, or a mapped code.
 */
ZV_EXPORT int zv_uri_normalize(zv_uri_t *uri, zv_uri_mask_t mask);

/* ---- Components ------------------------------------------------------- */

/*
 * Each of the six components scheme, userinfo, host, portstr (the port text),
 * query (without "?") and fragment (without "#") has this family; shown for
 * the scheme:
 *
 * zv_uri_scheme / zv_uri_scheme_begin (uri): pointer to the component's first
 *   character inside its text (not terminated); NULL when absent or |uri| is
 *   NULL.
 * zv_uri_scheme_end (uri): pointer past its last character (NULL as above).
 * zv_uri_scheme_len (uri): its length in bytes (0 when absent).
 * zv_uri_has_scheme (uri): 1 when present, else 0.
 * zv_uri_scheme_dup (uri): a terminated heap copy (free it); NULL when absent
 *   or out of memory.
 * zv_uri_scheme_to (buf, uri, size, pos): bounded append (see the top).
 * zv_uri_scheme_ncpy (buf, uri, size): the same from offset 0.
 * zv_uri_scheme_set (uri, text): replaces the component by the terminated
 *   |text|; NULL removes it. An owning record copies the text and frees the
 *   old one; a record that does not own its texts points into |text|, which
 *   must then outlive the record. 0; EINVAL for a NULL |uri|; ENOMEM.
 * zv_uri_scheme_nset (uri, text, len): the same with a length; a negative
 *   |len| gives EINVAL.
 *
 * Setting the host also drops the parsed address data of the old host, so the
 * printed URI shows the new host text.
 */
#define ZV_URI_COMPONENT_DECLS(comp)                                                               \
    ZV_EXPORT const char *zv_uri_##comp(const zv_uri_t *uri);                                      \
    ZV_EXPORT const char *zv_uri_##comp##_begin(const zv_uri_t *uri);                              \
    ZV_EXPORT const char *zv_uri_##comp##_end(const zv_uri_t *uri);                                \
    ZV_EXPORT size_t zv_uri_##comp##_len(const zv_uri_t *uri);                                     \
    ZV_EXPORT int zv_uri_has_##comp(const zv_uri_t *uri);                                          \
    ZV_EXPORT char *zv_uri_##comp##_dup(const zv_uri_t *uri);                                      \
    ZV_EXPORT int zv_uri_##comp##_to(char *buf, const zv_uri_t *uri, size_t size, size_t *pos);    \
    ZV_EXPORT int zv_uri_##comp##_ncpy(char *buf, const zv_uri_t *uri, size_t size);               \
    ZV_EXPORT int zv_uri_##comp##_set(zv_uri_t *uri, const char *text);                            \
    ZV_EXPORT int zv_uri_##comp##_nset(zv_uri_t *uri, const char *text, ssize_t len);

ZV_URI_COMPONENT_DECLS(scheme)
ZV_URI_COMPONENT_DECLS(userinfo)
ZV_URI_COMPONENT_DECLS(host)
ZV_URI_COMPONENT_DECLS(portstr)
ZV_URI_COMPONENT_DECLS(query)
ZV_URI_COMPONENT_DECLS(fragment)

/* ---- Path ------------------------------------------------------------- */

/* 1 when |uri| has a path segment list, else 0. */
ZV_EXPORT int zv_uri_has_path(const zv_uri_t *uri);

/* Length of the path text (0 without a path). */
ZV_EXPORT size_t zv_uri_path_len(const zv_uri_t *uri);

/* The path text on the heap (free it); NULL without a path or out of memory. */
ZV_EXPORT char *zv_uri_path_dup(const zv_uri_t *uri);

/* Bounded append / copy of the path text; a record without a path writes
 * only the terminator. Between segments a "/" is written only when at least
 * two bytes remain (else EBUFFER). */
ZV_EXPORT int zv_uri_path_to(char *buf, const zv_uri_t *uri, size_t size, size_t *pos);
ZV_EXPORT int zv_uri_path_ncpy(char *buf, const zv_uri_t *uri, size_t size);

/* First segment (NULL without a path); next segment (NULL at the end or for
 * NULL); a segment's length in bytes (0 for NULL). */
ZV_EXPORT const zv_uri_path_seg_t *zv_uri_path_seg_first(const zv_uri_t *uri);
ZV_EXPORT const zv_uri_path_seg_t *zv_uri_path_seg_next(const zv_uri_path_seg_t *seg);
ZV_EXPORT size_t zv_uri_path_seg_len(const zv_uri_path_seg_t *seg);

/* Bounded append of one segment's text; EINVAL for a NULL |seg|. */
ZV_EXPORT int zv_uri_path_seg_to(char *buf, const zv_uri_path_seg_t *seg, size_t size, size_t *pos);

/*
 * Appends the segments of the "/"-separated |path| (leading "/" skipped, runs
 * of "/" read as one) to the path of |uri|, after taking ownership of its
 * texts. A new non-empty segment replaces an empty last segment (a trailing
 * "/"); a |path| ending in "/" leaves the path ending in an empty segment.
 * |flags|: ZV_URI_PATH_ESCAPE percent-escapes each segment,
 * ZV_URI_PATH_NORMALIZE normalises the path afterwards (its mapped result is
 * returned). An empty or NULL |path| changes nothing. Returns 0; ERANGE for a
 * NULL |uri|; ENOMEM.
 */
ZV_EXPORT int zv_uri_path_append(zv_uri_t *uri, const char *path, int flags);

/* Makes the path end in an empty segment unless it already does (takes
 * ownership). 0; ERANGE for NULL; ENOMEM. */
ZV_EXPORT int zv_uri_disambiguate_dir(zv_uri_t *uri);

/* 1 when the path ends in an empty segment, else 0. */
ZV_EXPORT int zv_uri_is_unambiguous_dir(const zv_uri_t *uri);

/* ---- Userinfo --------------------------------------------------------- */

/*
 * Builds in |*out| an escaped userinfo text on the heap (free it): the
 * escaped |user|, then ":" and the escaped |password| when one is given.
 * Both NULL: |*out| is NULL and 0 is returned. EINVAL for a NULL |out|;
 * ENOMEM.
 */
ZV_EXPORT int zv_uri_userinfo_create(char **out, const char *user, const char *password);

/*
 * Splits |userinfo| at its first ":" into decoded heap copies (free them):
 * |*user| and |*password| (NULL when there is no ":"). Either out pointer may
 * be NULL. A NULL |userinfo| sets the given outs to NULL and returns 0.
 * ENOMEM (the outs are then NULL).
 */
ZV_EXPORT int zv_uri_userinfo_parse_dup(char **user, char **password, const char *userinfo);

/* The raw (still escaped) text after the first ":" of the userinfo on the
 * heap (free it); NULL without userinfo, with an empty one or without ":". */
ZV_EXPORT char *zv_uri_passwd_dup(const zv_uri_t *uri);

/* ---- Whole URI -------------------------------------------------------- */

/*
 * A printed URI shows an IP literal host as the text it was given, in
 * brackets ('[2001:db8::1]' stays so, it is not expanded).
 */

/* Stores in |*len| the length of the printed URI. 0 or a mapped code
 * (ERANGE for a NULL argument). */
ZV_EXPORT int zv_uri_len(size_t *len, const zv_uri_t *uri);
/* Prints the URI: bounded append / copy (see the top). */
ZV_EXPORT int zv_uri_to(char *buf, const zv_uri_t *uri, size_t size, size_t *pos);
ZV_EXPORT int zv_uri_ncpy(char *buf, const zv_uri_t *uri, size_t size);
/* Prints the URI into a new heap text |*out| (free it). 0, ERANGE, ENOMEM. */
ZV_EXPORT int zv_uri_dup(char **out, const zv_uri_t *uri);

/*
 * The same four forms printing only the components whose bit is set in
 * |mask| (e.g. -35: everything but userinfo and query). The record is left
 * unchanged.
 */
ZV_EXPORT int zv_uri_mask_len(size_t *len, const zv_uri_t *uri, zv_uri_mask_t mask);
ZV_EXPORT int zv_uri_mask_to(char *buf, const zv_uri_t *uri, size_t size, size_t *pos,
                             zv_uri_mask_t mask);
ZV_EXPORT int zv_uri_mask_ncpy(char *buf, const zv_uri_t *uri, size_t size, zv_uri_mask_t mask);
ZV_EXPORT int zv_uri_mask_dup(char **out, const zv_uri_t *uri, zv_uri_mask_t mask);

/* As the masked forms for a URI given as |text| (parsed into a temporary
 * record); a text that does not parse gives the parse's code. */
ZV_EXPORT int zv_uristr_mask_len(size_t *len, const char *text, zv_uri_mask_t mask);
ZV_EXPORT int zv_uristr_mask_to(char *buf, const char *text, size_t size, size_t *pos,
                                zv_uri_mask_t mask);
ZV_EXPORT int zv_uristr_mask_ncpy(char *buf, const char *text, size_t size, zv_uri_mask_t mask);
ZV_EXPORT int zv_uristr_mask_dup(char **out, const char *text, zv_uri_mask_t mask);

/*
 * Puts back into |uri| every component whose bit is clear in |mask|, taken
 * from |saved| (a shallow copy made before those components were cleared).
 * The path list is moved back and cleared in |saved|. NULLs are ignored.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uri_detail {
void _zv_uri_restore(zv_uri_t *uri, zv_uri_t *saved, zv_uri_mask_t mask);
} // namespace zv_uri_detail
ZV_BEGIN_DECLS
#endif

/* ---- Queries ---------------------------------------------------------- */

/* Dissects the query of |uri| into |*list| (NULL when there is none; release
 * with zv_uri_query_dispose). Names and values are decoded, "+" read as a
 * space. 0; ERANGE for a NULL argument; ENOMEM. */
ZV_EXPORT int zv_uri_query_create(zv_uri_query_t **list, const zv_uri_t *uri);

/* When |text| is a valid URI, dissects its query; otherwise the whole |text|
 * as a query. Errors as zv_uri_query_create. */
ZV_EXPORT int zv_uristr_query_create(zv_uri_query_t **list, const char *text);

/* Frees |*list| and clears the pointer (NULLs ignored). */
ZV_EXPORT void zv_uri_query_dispose(zv_uri_query_t **list);

/* Number of items of |list|. */
ZV_EXPORT int zv_uri_query_count(const zv_uri_query_t *list);
/* The first / last item whose name is exactly |name|, or NULL. */
ZV_EXPORT const zv_uri_query_t *zv_uri_query_find(const zv_uri_query_t *list, const char *name);
ZV_EXPORT const zv_uri_query_t *zv_uri_query_find_last(const zv_uri_query_t *list,
                                                       const char *name);
/* The value of the last item named |name| (NULL for a name without "="), or
 * |def| when there is none. */
ZV_EXPORT const char *zv_uri_query_value(const zv_uri_query_t *list, const char *name,
                                         const char *def);

/* ---- Escaping and files ----------------------------------------------- */

/*
 * Percent-escapes every character of |text| (or of its first |len| bytes)
 * that is not unreserved (a space becomes "%20"; line breaks are kept) into
 * |out|, which must hold 3 * length + 1 bytes. Returns the end of the output
 * (its terminator), or NULL for a NULL argument.
 */
ZV_EXPORT char *zv_uri_strescape(char *out, const char *text);
ZV_EXPORT char *zv_uri_strnescape(char *out, const char *text, size_t len);

/* Decodes percent escapes of |text| in place ("+" stays). Returns |text|. */
ZV_EXPORT char *zv_uri_strunescape(char *text);

/*
 * Writes |path| as a URI text into |out|, which must hold 3 * length + 9
 * bytes: a path beginning with a letter and ":" is a Windows path
 * ('file:///C:/...', backslashes read as "/"), any other a Unix path
 * (absolute ones get "file://"); characters are escaped. 0; EINVAL for a NULL
 * argument; a mapped code.
 */
ZV_EXPORT int zv_uristr_from_path(char *out, const char *path);

/*
 * Writes the Unix file path of a "file:" URI text (escapes decoded) into
 * |out|, which must hold strlen(|uri|) + 1 bytes. 0; EINVAL for a NULL
 * argument; a mapped code.
 */
ZV_EXPORT int zv_uristr_to_path(char *out, const char *uri);

/*
 * Writes into |out| (|size| bytes) the URI |base| with |path| taken below
 * its path: the base path becomes a directory, |path| (leading "/" skipped;
 * NULL read as empty) is escaped segment by segment and resolved against it,
 * and the base's query and fragment are kept. The appended path never climbs
 * above the base: its "." segments are dropped and a ".." only removes a
 * segment of |path| itself; a drive-letter path ('C:/x') is taken below the
 * base as well ('C%3A/x'). So 'obj://b/dir?x=1' and 'sub/f.txt' give
 * 'obj://b/dir/sub/f.txt?x=1'; 'h://x/a/' and '/../b' give 'h://x/a/b'.
 * Returns 0; a mapped code (EINVAL for a base that does not parse, EBUFFER
 * when the result does not fit |size|, ENOMEM).
 */
ZV_EXPORT int zv_uristr_path_append(const char *base, const char *path, char *out, size_t size);

/* ---- Validity (no parsing) -------------------------------------------- */

/* 1 when the |n| characters of |text| form a scheme: an ASCII letter, then
 * letters, digits, "+", "-" or "."; 0 otherwise (also for |n| = 0). */
ZV_EXPORT int zv_uri_valid_scheme(const char *text, size_t n);
/* The same for the whole terminated |text|. */
ZV_EXPORT int zv_uri_valid_scheme_term(const char *text);

/*
 * 1 when |text| looks like a URI: its first ":" is directly followed by its
 * first "/", that by a second "/" and that by at least one more character,
 * and the text before the ":" is a valid scheme of at least two characters
 * ('obj://b', 'file:///x'); 0 otherwise ('C://x', 'ab://', 'ab:/x',
 * 'a/b://x', NULL).
 */
ZV_EXPORT int zv_uri_valid_uri(const char *text);

ZV_END_DECLS

#endif /* ZV_URI_H */

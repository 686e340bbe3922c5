/*
 * parse_config_options_docroot.h - docroots: the mapping between the paths
 * a user sees (a docroot's show_as root) and the storage they name (its
 * absolute root, a path or a URI such as "file://", "stdio://" or
 * "stdio-tar://"), what may be done there, which paths below it qualify (a
 * filter) and which real paths are refused (restrictions).
 *
 * A user's docroots form a list read from the user's
 * file_system/access/paths/path elements, ordered by the length of the
 * show_as path, longest first, each show_as path once.
 *
 * Mapping rules that callers rely on:
 *  - show_as roots and absolute roots are matched on whole path
 *    components: show_as "/data" maps "/data" and "/data/x", never
 *    "/database/x" or "/data../x";
 *  - the mapped real path is re-checked to lie inside the absolute root
 *    (zv_docroot_check); a path that would leave it maps to nothing;
 *  - restrictions and filters compare case-sensitively, as the file
 *    systems do;
 *  - a filter that cannot be compiled refuses every path (fails closed);
 *  - a docroot whose roots could not be expanded from their $(variables)
 *    (an unknown variable, or a user name holding "/", "..", "$(" or a
 *    control character) maps nothing.
 *
 * Docroots are built once and then only read; a list may be read from any
 * thread.
 */
#ifndef PARSE_CONFIG_OPTIONS_DOCROOT_H
#define PARSE_CONFIG_OPTIONS_DOCROOT_H

#include <stddef.h>
#include <stdint.h>

#include "parse_config_options.h"
#include "zv_path.h"

/* Size of the root prefix text (bytes). */
#define ZV_UAC_DOCROOT_PREFIX_SIZE 16
/* Filter types (the filter_type option). */
#define ZV_UAC_DOCROOT_FILTER_WILDCARD 0
#define ZV_UAC_DOCROOT_FILTER_REGEX 1
/* Filter scopes (the filter_scope option). */
#define ZV_UAC_DOCROOT_SCOPE_STRING 0
#define ZV_UAC_DOCROOT_SCOPE_DIRECTORY 1
/* Size of the regerror text in the filter warning (bytes). */
#define ZV_UAC_DOCROOT_REGERROR_SIZE 128

/* Options in declaration order: OPT(name, type, path, default, format text, description). */
#define ZV_UAC_DOCROOT_OPTIONS(OPT)                                                                \
    OPT(absolute, trimmed_char_ptr, "absolute", "", NULL, "0")                                     \
    OPT(show_as, trimmed_char_ptr, "show_as", "", NULL, "0")                                       \
    OPT(description, char_ptr, "description", NULL, NULL, "0")                                     \
    OPT(filter, trimmed_char_ptr, "filter", "*", NULL, "0")                                        \
    OPT(filter_type, lookup, "filter_type", "Wildcard", "Wildcard:0;Regular Expression:1", "0")    \
    OPT(filter_scope, lookup, "filter_scope", "String", "String:0;Directory:1", "0")               \
    OPT(read_allowed, boolean, "read_allowed", "1", NULL, "0")                                     \
    OPT(write_allowed, boolean, "write_allowed", "1", NULL, "0")                                   \
    OPT(dir_allowed, boolean, "dir_allowed", "1", NULL, "0")                                       \
    OPT(reporting_allowed, boolean, "reporting_allowed", "1", NULL, "0")                           \
    OPT(file_restriction, string_list, "restrictions", NULL,                                       \
        ZV_UAC_TAG_FORMAT(PHCN_TAG_restriction), "0")

ZV_BEGIN_DECLS

/*
 * A docroot (class "docroot", mask 0x40). Class fields:
 * absolute_path: the absolute option with its $(variables) expanded and
 *   canonicalised (a URI after its "scheme://authority"); empty: paths are used
 *   unchanged;
 * show_as_path: the show_as option expanded, rooted and canonical;
 * root_prefix: "/" when absolute_path is absolute (or a URI), else "";
 * compiled_filter: the filter compiled (regular expressions: an array of
 *   filter_count regex_t; wildcards: the pieces end to end), NULL without a
 *   filter or when it could not be compiled (then the filter refuses
 *   every path);
 * filter_count: number of filter pieces (1; for the directory scope one per
 *   "/"-separated piece);
 * next: the next docroot of the list (owned: destroying a docroot destroys
 *   its successors), NULL at the end;
 * unusable: 1 when a root could not be expanded: the docroot maps nothing.
 * Options: absolute, show_as (""); description (NULL); filter ("*");
 * filter_type (0 wildcard, 1 POSIX basic regular expression); filter_scope
 * (0 the whole path below the docroot, 1 each directory piece);
 * read_allowed, write_allowed, dir_allowed, reporting_allowed (1);
 * file_restriction: restriction items, wildcard patterns over real paths,
 * a leading '!' denies (NULL: no list).
 */
typedef struct zv_uac_docroot_option_set {
    zv_uac_base_option_set_t base;
    char absolute_path[ZV_PATH_MAX];
    char show_as_path[ZV_PATH_MAX];
    char root_prefix[ZV_UAC_DOCROOT_PREFIX_SIZE];
    void *compiled_filter;
    uint64_t filter_count;
    struct zv_uac_docroot_option_set *next;
    int32_t unusable;
    ZV_UAC_DOCROOT_OPTIONS(ZV_UAC_OPTION_FIELD)
    ZV_UAC_OPTION_SET_BOOKKEEPING(ZV_UAC_DOCROOT_OPTIONS)
} zv_uac_docroot_option_set_t;

/* Rooted canonical user-visible paths of a token: heap strings, NULL-terminated (heap array). */
typedef char **zv_docroot_token_path_set_t;

/* The class table. */
extern zv_uac_option_set_vftbl_t object_zv_uac_docroot_option_set_vftbl;

/*
 * Builds the docroot list of a user from the file_system/access/paths/path
 * elements found below the NULL-terminated |nodes| (searched with the
 * fitness rules when |extra| is given), in the order found. Each docroot's
 * roots are expanded with |path_vars| (may be NULL: the roots stay empty and
 * the docroot maps nothing); |extra| (may be NULL) is added to each
 * docroot's own variables. A docroot with the show_as path of one already
 * listed is dropped. A list without the show_as path "/" gets the warning
 * "Docroot list has no root (\"/\") show_as member." (ENOENT) on its head.
 * With |storage| the head is built in the caller's record (destroy it
 * through its destructor slot with free flag 0); otherwise every docroot is
 * on the heap (object_destroy the head).
 * Returns the head, or NULL when there is no path element or memory runs
 * out.
 */
zv_uac_docroot_option_set_t *create_object_zv_uac_docroot_option_set_list_from_user_node(
    zv_uac_docroot_option_set_t *storage, xmlNodePtr *nodes, zv_binary_tree_t *path_vars,
    zv_binary_tree_t *extra);

/*
 * Builds one docroot from the NULL-terminated path elements |nodes| into
 * |object| (or a new record), expanding its roots with |path_vars| and
 * adding |extra| to its variables. Returns it, or NULL when the record
 * cannot be allocated.
 */
zv_uac_docroot_option_set_t *
create_object_zv_uac_docroot_option_set_from_node(zv_uac_docroot_option_set_t *object,
                                                  xmlNodePtr *nodes, zv_binary_tree_t *path_vars,
                                                  zv_binary_tree_t *extra);

/*
 * Tests the real path |path| against the restrictions of |docroot|: the
 * items in order (empty ones skipped), matched as case-sensitive wildcard
 * patterns against the path and against the path with a "/" appended; an
 * item "!pattern" that matches denies, any other item that matches allows;
 * the first match decides. Without a match the path is allowed only when
 * the list holds no allowing item. NULL |docroot| or no list: allowed.
 * Returns 1 allowed, 0 denied (also for a NULL path or one of 2048 bytes
 * or more).
 */
ZV_EXPORT int zv_docroot_check_restriction(const char *path,
                                           const zv_uac_docroot_option_set_t *docroot);

/*
 * Maps the user path |path| to a real path with the first docroot, from
 * |docroot| on, whose show_as root holds it (whole components; a path not
 * starting with "/" is taken as rooted when the docroot's root prefix is
 * "/") and whose filter accepts the rest. The real path (the absolute root
 * joined with the rest; with a "/" in front when |path| begins with "/")
 * goes into |out| (|size| bytes; NULL: a local buffer, result not kept).
 * Returns that docroot when the real path lies inside its absolute root and
 * its restrictions allow it; otherwise NULL with |out| empty (no further
 * docroot is tried once one has matched).
 */
ZV_EXPORT zv_uac_docroot_option_set_t *
zv_uac_docroot_show_as_to_absolute(const char *path, zv_uac_docroot_option_set_t *docroot,
                                   char *out, size_t size);

/*
 * Maps the real path |path| back to the user path: the first docroot of
 * |list| whose absolute root holds it (whole components; an empty root
 * holds every path) and whose filter accepts the rest; the user path is
 * its show_as root joined with the rest, written into |out| (|size| bytes;
 * may be NULL). The restrictions of the list's first docroot must allow
 * |path|. Returns the docroot, or NULL (|out| empty).
 */
ZV_EXPORT zv_uac_docroot_option_set_t *
zv_uac_docroot_absolute_to_show_as(const char *path, zv_uac_docroot_option_set_t *list, char *out,
                                   size_t size);

/*
 * Maps |path| as zv_uac_docroot_show_as_to_absolute (into |out|, |size|
 * bytes) and stores the docroot at |*docroot| (may be NULL). Returns its
 * write_allowed flag when |write| is non-zero, else its read_allowed flag;
 * 0 when no docroot maps the path.
 */
ZV_EXPORT int zv_uac_docroot_approve_file_access(const char *path,
                                                 zv_uac_docroot_option_set_t *list, int write,
                                                 char *out, size_t size,
                                                 zv_uac_docroot_option_set_t **docroot);

/*
 * Builds in |*set| the token path set of the |count| real paths |paths|:
 * each mapped back to its user path with |list| (NULL: taken as it is),
 * then made rooted and canonical. The caller frees it with
 * zv_docroot_delete_token_path_set.
 * Returns 0; ENOENT for a path outside every docroot; EINVAL for a path
 * that cannot be rooted or a NULL argument; ENOMEM; the copy's error
 * (EBUFFER) for a path too long. On failure nothing stays allocated and
 * |*set| is NULL.
 */
ZV_EXPORT int zv_docroot_create_token_path_set(const char *const *paths, size_t count,
                                               zv_uac_docroot_option_set_t *list,
                                               zv_docroot_token_path_set_t *set);

/* Frees the strings and the array of |*set| and sets it NULL. Returns 0 (also for NULL). */
ZV_EXPORT int zv_docroot_delete_token_path_set(zv_docroot_token_path_set_t *set);

/*
 * Splits |text| at "," into paths ("|" followed by a character keeps both
 * and never splits), makes each rooted and canonical, and writes them
 * separated by "," into |out| (|size| bytes; NULL: only measured).
 * |*needed| (may be NULL) receives the total length plus one, |*count|
 * (may be NULL) the number of paths.
 * Returns 0; EINVAL for a NULL |text|, a path that cannot be rooted or one
 * of 2048 bytes or more; EBUFFER when |out| is too small (it holds what
 * fits).
 */
ZV_EXPORT int zv_docroot_root_comma_path(const char *text, char *out, size_t size, size_t *needed,
                                         size_t *count);

/*
 * Canonicalises the path in |path| (|size| bytes) in place; for a URI only
 * the path after "scheme://authority" is canonicalised, as a rooted path
 * (so ".." never reaches the authority). Returns 0, or -1 when it cannot be
 * canonicalised (the text is then unchanged).
 */
ZV_EXPORT int zv_path_canonical_path_uri(char *path, size_t size);

ZV_END_DECLS

#endif /* PARSE_CONFIG_OPTIONS_DOCROOT_H */

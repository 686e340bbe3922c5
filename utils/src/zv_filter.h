/*
 * zv_filter.h - include/exclude filters for tree walks.
 *
 * A filter is an ordered list of signed glob rules: '+ pattern' includes,
 * '- pattern' excludes. Rule lines may read rule files (". file", '.+ file',
 * '.- file'). For each path met during a walk the first rule that matches
 * decides; a path no rule matches is taken unless its last component begins
 * with ".".
 *
 * Patterns: '?' one character, '*' any run inside one component, '**' (only
 * right after a '/') any run across components (between two '/' it may also
 * stand for no directory at all, so 'a', '/', '**', '/', 'b' matches 'a/b'),
 * '[...]' bracket expressions with ranges, negation ('!'
 * or '^') and the classes [:alnum:] [:alpha:] [:blank:] [:cntrl:] [:digit:]
 * [:graph:] [:lower:] [:punct:] [:space:] [:upper:] [:xdigit:], '\\' quotes
 * the next character. Wildcards never match a "." that begins a component,
 * except '**'. A leading '/' anchors the pattern at the walk's root; a
 * trailing '/' limits it to directories; a pattern ending in '*' applies to
 * files and directories, any other to files only. An unanchored pattern with
 * N inner '/' is matched against the last N+1 components of the path.
 *
 * Patterns are compiled when added, so checks do no parsing. A filter is
 * built by one thread; once built, any number of threads may check paths
 * against it at once (checking only reads it).
 */
#ifndef ZV_FILTER_H
#define ZV_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"
#include "zv_errors.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Longest rule-file line (characters, line feed not counted). */
#define ZV_FILTER_LINE_MAX 8190
/* Rule files that may be opened through one file counter. */
#define ZV_FILTER_FILES_MAX 40
/* Longest path that can match a rule (bytes). */
#define ZV_FILTER_PATH_MAX 2048

/* Rule kinds. */
#define ZV_FILTER_KIND_FILE 1 /* plain pattern: files only */
#define ZV_FILTER_KIND_DIR 2  /* pattern ends in '/': directories only */
#define ZV_FILTER_KIND_ANY 3  /* pattern ends in '*': files and directories */

/* One compiled rule; rules form a singly linked list in the order added. */
typedef struct zv_filter_rule {
    struct zv_filter_rule *next; /* next rule, NULL for the last */
    char *text;           /* sign, a space and the pattern ('+ *.txt'); the codes follow in the same
                             allocation */
    char *pattern;        /* the pattern, inside |text| */
    unsigned char *codes; /* one code per pattern byte plus one (how each byte is read) */
    int32_t number;       /* the rule's ordinal, given by the caller (from 1) */
    int32_t kind;         /* ZV_FILTER_KIND_* */
    int32_t depth;        /* -1 when anchored or holding '**'; else the number of inner '/' */
} zv_filter_rule_t;

/* Allocation and release functions a filter may use instead of malloc/free. */
typedef void *(*zv_filter_alloc_t)(size_t size);
typedef void (*zv_filter_release_t)(void *ptr);

/* A filter: its rules and its memory functions. */
typedef struct zv_filter {
    zv_filter_rule_t *first; /* first rule, NULL while empty */
    zv_filter_rule_t *
        *last; /* where the next rule is linked: &first while empty, else &last->next */
    zv_filter_alloc_t alloc;     /* allocation for the filter, its rules and texts; NULL: malloc */
    zv_filter_release_t release; /* release matching |alloc|; NULL: free */
} zv_filter_t;

/*
 * Creates an empty filter at |*filter|, allocated with |alloc| (malloc when
 * NULL); |alloc| and |release| also serve its rules. Release it with
 * zv_filter_pattern_dispose.
 * Returns 0; EINVAL for a NULL |filter|; ENOMEM (|*filter| NULL).
 */
ZV_EXPORT int zv_filter_pattern_new(zv_filter_t **filter, zv_filter_alloc_t alloc,
                                    zv_filter_release_t release);

/*
 * Releases every rule and the filter and sets |*filter| to NULL. A NULL
 * |filter| or |*filter| is ignored.
 */
ZV_EXPORT void zv_filter_pattern_dispose(zv_filter_t **filter);

/*
 * Adds one rule line to |filter|:
 *  - '+ pattern' or '- pattern' (sign, one space, pattern) adds that rule;
 *  - '. file', '.+ file' or '.- file' reads the rule file |file| ("-" is
 *    standard input): each line is added by these same rules, bare patterns
 *    taking the sign "+" (".+"), "-" (".-") or none ("."); empty lines,
 *    blanks before the text and lines starting with '#' are skipped;
 *  - anything else is a bare pattern that takes |default_sign| ('+', '-' or
 *    0 for none).
 * Each added rule increments |*rule_counter| and gets its new value as
 * number. Each rule file opened (standard input excepted) increments
 * |*file_counter|; the caller starts it at 0 and shares it across one build,
 * so at most 40 files are read in all. On failure a message goes to |msg|
 * (|msg_size| bytes, cut to fit; may be NULL) and |*err_pos| (may be NULL)
 * receives the pattern position of a compile fault. The rules added before
 * a failure stay.
 * Returns 0; EINVAL for a NULL argument, an empty or ill-formed line, a
 * bare pattern without sign, a pattern that does not compile, or a rule-file
 * line that fills the 8192-byte line buffer; EILLUTFSTR for a pattern that
 * is not well-formed UTF-8; EMFILE when the file counter already stood at
 * 40; ENOENT when a rule file cannot be opened; ENOMEM.
 */
ZV_EXPORT int zv_filter_add(zv_filter_t *filter, int default_sign, const char *line,
                            int32_t *rule_counter, int32_t *file_counter, int32_t *err_pos,
                            char *msg, size_t msg_size);

/*
 * Compiles |pattern| with the sign that begins |sign| ('+' or '-') and
 * appends it as rule |number|.
 * Returns 0; EINVAL for a NULL argument, a bad sign (|*err_pos| 0), an
 * empty pattern or a pattern fault (|*err_pos| its byte position): a '/'
 * inside brackets, a '\\' at the end or before '/' inside brackets, an
 * unclosed bracket (position of its '['), '**' at the start or not right
 * after '/', '**' followed by anything but '/' or the end; EILLUTFSTR for a
 * pattern that is not well-formed UTF-8; ENOMEM. |err_pos| may be NULL.
 */
ZV_EXPORT int zv_filter_append(zv_filter_t *filter, const char *sign, const char *pattern,
                               int32_t number, int32_t *err_pos);

/*
 * Decides whether the walk takes |path| (relative to the walk's root,
 * beginning with "/") described by |st| (a directory or a regular file). The
 * first rule of the path's type that matches decides: an include gives 0, an
 * exclude EPATHMATCH. An include rule that reaches past a directory (the
 * directory leads to what it names) takes the directory. Without a deciding
 * rule the path is taken, except that a last component beginning with "."
 * is left out unless |include_dotnames| is set. |*rule_number| (may be NULL)
 * receives the deciding rule's number or 0. A path that is not well-formed
 * UTF-8 or longer than 2048 bytes matches no rule.
 * Returns 0 (taken); EPATHMATCH (left out); EINVAL for a NULL |st| or
 * |path|, a type other than directory or regular file, or a path not
 * beginning with "/" (the last two only while rules remain to be tried).
 */
ZV_EXPORT int zv_filter_check(const zv_filter_t *filter, const zv_stat_t *st, const char *path,
                              int32_t *rule_number, int include_dotnames);

/*
 * Walks the rules: with |*cursor| NULL moves to the first rule, else to the
 * next, and returns that rule's text ('+ pattern'); NULL at the end (or for
 * a NULL argument). The text belongs to the filter.
 */
ZV_EXPORT const char *zv_filter_scan(const zv_filter_t *filter, const zv_filter_rule_t **cursor);

ZV_END_DECLS

#endif /* ZV_FILTER_H */

/*
 * uac_search.h - tag-path search over decorated configuration documents.
 *
 * Every configuration value is found by a query path walked from a
 * null-terminated array of starting elements (a node array):
 *
 * Array form (int32_t values, as stored for options):
 *   1..PHCN_MAX_TAG_INDEX   tag step: the child elements with that tag
 *   0 (PHCN_PARENT_STEP)    parent step: the parent of the element reached
 *   above 65536             attribute index: ends the path; the results are
 *                           that attribute (xmlAttrPtr, cast) of each element
 *   -1 (PHCN_PATH_END)      ends the path; the results are elements
 * At most PHCN_MAX_PATH_STEPS tag and parent steps. Written form:
 * "users/user/name", "../../name", "server/@Port" (phcn_parse_query_path).
 * In the array form a value from -9 to -2 is a tag step that never matches.
 *
 * Variadic form: the same values as int arguments, plus modifiers and
 * predicates written before the tag step they qualify:
 *   PARSE_XML_TRIM (-7)      trim white space of both texts first
 *   PARSE_XML_FOLD (-6)      fold ASCII A-Z to a-z in both texts first
 *   PARSE_XML_USERNAME (-8)  normalise user names first
 *   PARSE_XML_EQUALS (-4), text         element text equals text
 *   PARSE_XML_MATCHES (-3), pattern     element text matches the wildcard pattern
 *   PARSE_XML_MATCHED_BY (-2), text     text matches the element text as pattern
 *   PARSE_XML_INT_EQUALS (-5), text     element text is an integer (nothing but
 *                                       white space after it) equal to text read
 *                                       as an integer
 * Predicate texts are const char * arguments; the caller keeps them alive
 * for the life of the search. Wildcards are those of zv_str_wildcard_strcmp.
 *
 * Results come in a fixed order: starting elements in array order, and for
 * each a depth-first walk over the levels with candidates in document
 * order. With scoring, every candidate element is scored from its fitness
 * attributes (xml_fitness_single_node) and a result's score is the sum of
 * the scores of its levels.
 *
 * This module also starts and stops the XML layer (libxml2 and its own
 * search-handle pool) for both halves, documents and searches. The layer is
 * counted: every parse_xml_initialize is matched by a parse_xml_deinitialize;
 * the count is not locked, so start and stop run on one thread.
 *
 * A search handle belongs to one thread; the handle pool is shared and
 * locked. Searches only read documents; documents must not change or be
 * released while a search (or an open handle) uses them.
 */
#ifndef UAC_SEARCH_H
#define UAC_SEARCH_H

#include <stdarg.h>
#include <stdint.h>

#include <libxml/tree.h>

#include "uac_document.h"
#include "uac_fitness.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Modifiers and predicates of the variadic form. */
#define PARSE_XML_MATCHED_BY (-2)
#define PARSE_XML_MATCHES (-3)
#define PARSE_XML_EQUALS (-4)
#define PARSE_XML_INT_EQUALS (-5)
#define PARSE_XML_FOLD (-6)
#define PARSE_XML_TRIM (-7)
#define PARSE_XML_USERNAME (-8)

/* Level flags. */
#define PARSE_XML_FLAG_TRIM 1
#define PARSE_XML_FLAG_FOLD 2
#define PARSE_XML_FLAG_USERNAME 4

/* Size of the copies used when a modifier applies (bytes); longer texts fail the predicate. */
#define PARSE_XML_PREDICATE_BUFFER 4096

/* One level of a search. */
typedef struct parse_xml_search_level {
    int32_t skip;                /* accepted candidates passed so far; -1 = level not entered */
    int32_t tag;                 /* tag index of the step; 0 parent step */
    parse_xml_tracker_t *record; /* index record whose children this level scans */
    int32_t predicate;           /* predicate kind (-2..-5), 0 none */
    int32_t flags;               /* PARSE_XML_FLAG_* */
    const char *text;            /* predicate text (the caller's) */
    int32_t fitness;             /* score of the candidate currently taken */
    xmlNodePtr current;          /* candidate currently taken, or NULL */
    char fitness_error[UAC_FITNESS_ERROR_SIZE]; /* message of a failing rule of that candidate */
} parse_xml_search_level_t;

/* The state of one search (from the handle pool). */
typedef struct parse_xml_search_handle {
    parse_xml_search_level_t levels[PHCN_MAX_PATH_STEPS]; /* the path's steps */
    int32_t level_count;                                  /* steps in the path */
    int32_t position;                      /* index of the current starting element */
    xmlNodePtr *nodes;                     /* null-terminated starting elements */
    const char *attribute;                 /* attribute name ending the path, or NULL */
    xmlNodePtr attribute_element;          /* element whose attribute was returned last */
    int32_t attribute_count;               /* attributes of that element returned */
    void *variables;                       /* variable tree for scoring, or NULL */
    const uac_fitness_function_t *fitness; /* function table for scoring */
    int32_t started;                       /* non-zero while a starting element is being walked */
    int32_t scoring;                       /* non-zero when candidates are scored */
} parse_xml_search_handle_t;

/*
 * Variable source through which scoring reads the variable tree of a
 * search. Initially NULL: scoring then sees no variables. The framework
 * sets it at start to the source of its variable trees.
 */
extern uac_formula_var_source_t g_parse_xml_variable_source;

/* ---- XML layer ---- */

/*
 * Counts one more user of the XML layer; the first creates the search
 * handle pool and starts libxml2. Returns the count before the call (0 for
 * the first), or -1 when the handle pool cannot be created (the count is
 * then unchanged).
 */
int parse_xml_initialize(void);

/*
 * Counts one user less; the last stops libxml2 and destroys the handle pool,
 * returning the pool's result (0). A call with the count at 0 logs
 * "Unmatched call to parse_xml_deinitialize()" and returns 0. Otherwise the
 * remaining count is returned.
 */
int parse_xml_deinitialize(void);

/* Sets a non-zero count to 1, so that the next deinitialisation is the last. */
void parse_xml_unlock(void);

/*
 * Trackers still held, for a caller that checks nothing leaked (as with
 * parse_xml_active_search_handles). Trackers live in their arenas and go
 * with them, so none is ever held apart: always 0.
 */
int parse_xml_active_trackers(void);

/* Search handles currently in use. */
int parse_xml_active_search_handles(void);

/* Handle pool, created and destroyed by parse_xml_initialize / parse_xml_deinitialize. */
/* Creates the pool (once). Returns 0 or the pool's error (ENOMEM, EINVAL). */
int parse_xml_search_pool_create(void);
/* Destroys the pool; handles still out become invalid. Returns 0. */
int parse_xml_search_pool_destroy(void);
/* Handles currently handed out. */
int parse_xml_search_pool_active(void);

/*
 * Starts a search over |nodes| with the variadic path given after |handle|
 * and returns the first result, or NULL. When |handle| is not NULL and
 * there is a result, |*handle| receives the open search for
 * parse_xml_get_next_matching_node, to be given back with
 * parse_xml_free_node_search_handle; otherwise the handle is given back at
 * once and |*handle| set to NULL.
 * Failures give NULL and log: no handle ("Unable to allocate XML search
 * handle"), a value that is neither a step, a modifier, -1 nor an attribute
 * index ("parse_xml_get_first_matching_node_args: Invalid option in XML
 * search path!"), more than 32 steps ("...: search path depth exceeds %u
 * levels!").
 */
xmlNodePtr parse_xml_get_first_matching_node(xmlNodePtr *nodes, parse_xml_search_handle_t **handle,
                                             ...);

/*
 * The worker of the variadic form: |args| holds the path; |variables| and
 * |fitness| are used for scoring when |score| is not NULL and |variables|
 * is not NULL; the first result's score is stored in |*score|.
 */
xmlNodePtr parse_xml_get_first_matching_node_args(xmlNodePtr *nodes,
                                                  parse_xml_search_handle_t **handle, va_list args,
                                                  void *variables,
                                                  const uac_fitness_function_t *fitness,
                                                  int32_t *score);

/* As parse_xml_get_first_matching_node_args with an array path |path|. */
xmlNodePtr parse_xml_get_first_matching_node_array(xmlNodePtr *nodes,
                                                   parse_xml_search_handle_t **handle,
                                                   const int32_t *path, void *variables,
                                                   const uac_fitness_function_t *fitness,
                                                   int32_t *score);

/*
 * The next result of |handle|, or NULL when there is none (the handle stays
 * open until given back). With |score| the result's score is stored there.
 */
xmlNodePtr parse_xml_get_next_matching_node(parse_xml_search_handle_t *handle, int32_t *score);

/*
 * Runs the whole search of the array |path| with scoring and returns the
 * first result whose score is greater than every earlier result's score and
 * greater than -1; NULL when there is none. Gives its handle back itself.
 */
xmlNodePtr parse_xml_get_best_matching_node_array(xmlNodePtr *nodes, const int32_t *path,
                                                  void *variables,
                                                  const uac_fitness_function_t *fitness);

/* Gives |handle| back to the pool. Returns 0; EINVAL for NULL; the pool's error ("Unable to free
 * search handle"). */
int parse_xml_free_node_search_handle(parse_xml_search_handle_t *handle);

/* The text (parse_xml_get_node_string) of the first result of the variadic path, or NULL. */
const char *parse_xml_get_string_value(xmlNodePtr *nodes, ...);

/*
 * Reads the first result's text as an integer (decimal, "0x" hexadecimal,
 * leading-0 octal, "%" binary, optional '-'; 0 when it is not a number)
 * into |*value| and returns 1; returns 0 with nothing stored when there is
 * no result or it has no text.
 */
int parse_xml_get_int64_value(xmlNodePtr *nodes, int64_t *value, ...);

/*
 * For a text node its content; for an attribute its value's text; for an
 * element the content of its first direct text child; otherwise NULL. The
 * text belongs to the document.
 */
const char *parse_xml_get_node_string(xmlNodePtr node);

/*
 * The score of |element| from its attributes, in document order: an
 * attribute named |fitness_attribute| (NULL: "fitness") is a formula; an
 * attribute whose name begins with a function name of |fitness| (the
 * longest) gives "name(value)"; otherwise, with a |source|, an attribute
 * (other than "state") naming a variable set in |variables| gives
 * "attr(value)", which fails. A failing formula makes the score -1 (its
 * message in |error|, UAC_FITNESS_ERROR_SIZE bytes, may be NULL); else the
 * score is the sum of twice each formula's value, minus 1 when at least one
 * formula was evaluated; 0 without fitness attributes.
 */
int32_t xml_fitness_single_node(xmlNodePtr element, uac_formula_var_source_t source,
                                void *variables, const uac_fitness_function_t *fitness, char *error,
                                const char *fitness_attribute);

/*
 * The sum of the scores of |element| and each of its ancestor elements, or
 * the first negative score met on the way up.
 */
int32_t xml_fitness_downscan(xmlNodePtr element, uac_formula_var_source_t source, void *variables,
                             const uac_fitness_function_t *fitness, char *error,
                             const char *fitness_attribute);

ZV_END_DECLS

#endif /* UAC_SEARCH_H */

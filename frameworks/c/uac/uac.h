/*
 * uac.h - configuration file sets, their search order, and the counted start
 * and stop of the configuration framework.
 *
 * A file set is the main document zevora.conf and every file of the conf.d
 * folder beside it, read as one configuration of one version, indexed
 * together (one tracker above all root elements) and released as a whole.
 * The set record, its tracker and every index record live in one arena.
 *
 * Files of conf.d: the folder and its subfolders are walked depth first and
 * the regular files whose names end in ".conf" are read, within each folder
 * in byte order of their names (so the result does not depend on the order
 * in which the file system lists them, and editor leftovers or temporary
 * files such as "x.conf.bak" or "x.conf~" are never read). An earlier
 * document takes precedence over a later one.
 *
 * Nothing here takes a lock. Loading, selecting and releasing sets, and
 * starting and stopping the framework, must not overlap one another or a
 * search of the same set; searches of one set may run on several threads
 * while nobody changes it.
 */
#ifndef UAC_H
#define UAC_H

#include <stddef.h>
#include <stdint.h>

#include <libxml/tree.h>

#include "uac_document.h"
#include "uac_groups.h"
#include "uac_search.h"
#include "zv_defs.h"
#include "zv_uac_memory_heap.h"
#include "zvcontainers.h"

ZV_BEGIN_DECLS

/* Most documents of one set. */
#define ZV_UAC_MAX_DOCUMENTS 100
/* Most results collected by zv_uac_get_root_node. */
#define ZV_UAC_ROOT_NODE_MAX 100
/* Highest framework start count; further starts change nothing. */
#define ZV_UAC_MAX_INIT_COUNT 1000000
/* Flag of zv_uac_load_single_conf_file_ex: do not read a conf.d folder. */
#define ZV_UAC_LOAD_NO_CONF_D 0x1
/* Result of zv_uac_diagnose_bad_conf_file when the content is at fault. */
#define ZV_UAC_BAD_CONTENT 28682
/* Size of the diagnosis text for bad content (bytes). */
#define ZV_UAC_DIAGNOSIS_SIZE 8192

/*
 * A null-terminated array of configuration elements, in precedence order,
 * allocated by the framework and released with zv_uac_release_conf_node.
 * Resolution results hold at most ZV_UAC_NODE_ARRAY_MAX elements (uac_resolve.h).
 */
typedef xmlNodePtr *zv_uac_node_array_t;

/* Called with the set and its storage pointer when the set is released. */
typedef void (*zv_uac_conf_file_set_release_t)(zv_uac_conf_file_set_t *set, void *storage);

/* A loaded configuration (allocated zeroed inside its own arena). */
struct zv_uac_conf_file_set {
    int32_t version; /* version of every document; -1 until the first fixes it */
    xmlDocPtr
        documents[ZV_UAC_MAX_DOCUMENTS + 1]; /* the documents; the slot after the last stays NULL */
    xmlNodePtr root_elements[ZV_UAC_MAX_DOCUMENTS +
                             1];  /* root of each document, same slot; NULL-terminated */
    int32_t document_count;       /* documents with a root element */
    parse_xml_tracker_t *tracker; /* the one tracker above every root (in |arena|) */
    void *storage;                /* opaque pointer of the set's owner */
    memory_heap_t *arena;         /* holds this record, the tracker and the index records */
    zv_uac_conf_file_set_release_t release_callback; /* called at release, or NULL */
};

/* A callback run at the last framework stop. */
typedef void (*zv_uac_destruction_fn_t)(void *arg);

/* An entry of the destruction list (owned by the framework). */
typedef struct zv_uac_destruction_entry {
    zv_uac_destruction_fn_t function;      /* the callback */
    void *arg;                             /* its argument */
    struct zv_uac_destruction_entry *next; /* the entry registered before this one */
} zv_uac_destruction_entry_t;

/* ---- Start and stop ---- */

/* zv_uac_initialize_ex with the built-in operating-system group enumerator. */
ZV_EXPORT int zv_uac_initialize(void);

/*
 * Counts one more user of the framework (at most ZV_UAC_MAX_INIT_COUNT;
 * further calls change nothing). The first call starts the XML layer,
 * creates the global variable tree, starts the socket layer, fills the
 * fitness-function table, installs the variable source of searches, and
 * last calls |reg| (may be NULL) with the tail of the enumerator chain.
 * Returns the count before the call (0 for the first call). When the first
 * call cannot start (XML layer, variable tree or fitness table), everything
 * started is stopped again, the count stays 0 and the negated error is
 * returned (-ENOMEM, or -EINVAL for an XML layer that does not start).
 */
ZV_EXPORT int zv_uac_initialize_ex(zv_uac_enumerator_register_t reg);

/*
 * Counts one user less. The last one destroys the global variable tree,
 * releases every group enumerator and the group table, releases the
 * fitness-function table, runs every destruction callback (newest first)
 * and frees its entry, and stops the XML layer, whose result it returns.
 * Otherwise the remaining count; 0 when the count was already 0.
 */
ZV_EXPORT int zv_uac_deinitialize(void);

/* Sets a non-zero count to 1 (and likewise the XML layer's), so that the next stop is the last. */
ZV_EXPORT void zv_uac_unlock(void);

/*
 * Adds |function| with |arg| to run at the last stop. Returns the entry
 * (owned by the framework), or NULL for a NULL |function| or when memory
 * runs out.
 */
ZV_EXPORT zv_uac_destruction_entry_t *
zv_uac_register_for_destruction(zv_uac_destruction_fn_t function, void *arg);

/*
 * Destroys the object at |*object| through its class destructor with the
 * free flag and sets |*object| to NULL. NULL or an empty pointer is ignored.
 */
ZV_EXPORT void uac_generic_destructor(void **object);

/* ---- Global variables ---- */

/*
 * Sets the global variable |name| to a copy of |value|, or deletes it when
 * |value| is NULL. Returns 0; EINVAL for a NULL |name|; ENOTREADY when the
 * framework is not started; the tree's error (ENOENT deleting an absent
 * name, ENOMEM).
 */
ZV_EXPORT int zv_uac_register_global_tag(const char *name, const char *value);

/*
 * Creates in |*tree| a string tree holding a copy of every global variable
 * (an empty tree before start). The caller destroys it with
 * zv_binary_tree_destroy. Returns 0; EINVAL for a NULL |tree|; the creation
 * or copy error (then |*tree| is NULL).
 */
ZV_EXPORT int zv_uac_get_global_param_tree_copy(zv_binary_tree_t **tree);

/* ---- Finding and loading ---- */

/*
 * Finds "zevora.conf" from the directory |base| (NULL: the directory of the
 * running executable): the first of D, D/etc, D/.., D/../etc, D/../.. and
 * D/../../etc that holds it. Returns 0 with its path in |out| (|size|
 * bytes). When none holds it but one holds "conf.d", |out| receives
 * "zevora.conf" beside the first such folder and the result is the copy's
 * (0 when it fits, EBUFFER when not). ENOENT when neither exists; EINVAL for
 * a NULL |out| or a |size| of 0.
 */
ZV_EXPORT int zv_uac_find_conf_file(const char *base, char *out, size_t size);

/* zv_uac_load_single_conf_file_ex(|path|, flags 0); |reserved| must be 0 (else NULL). */
ZV_EXPORT zv_uac_conf_file_set_t *zv_uac_load_single_conf_file(const char *path, int reserved);

/*
 * Loads a set from the main file |path| (NULL: found as
 * zv_uac_find_conf_file describes from the executable's directory), or from
 * XML text when |path| begins with '<' (then no conf.d is read). Unless
 * |flags| has ZV_UAC_LOAD_NO_CONF_D, the conf.d folder beside the main file
 * is read as described at the top of this file; when the main file is
 * missing, the first conf.d file that loads becomes the base of the set.
 * A main file that exists but does not load (malformed XML, other version)
 * gives NULL without reading conf.d. A conf.d file that does not load is
 * left out. Returns the set (released with zv_uac_release_conf_file_set),
 * or NULL: nothing found ("conf file %s not found.  Using default
 * settings."), or the arena or record cannot be had.
 */
ZV_EXPORT zv_uac_conf_file_set_t *zv_uac_load_single_conf_file_ex(const char *path, int flags);

/*
 * Adds the document at |path| (or XML text beginning with '<') to |set| in
 * its first empty slot, under the set's version rule, and indexes it.
 * Returns 1 when added; 0 when all ZV_UAC_MAX_DOCUMENTS slots are taken, the
 * document does not load or has no root element (of the set's version), or
 * |set| is NULL ("zv_uac_load_additional_conf_file: Conf set is NULL.
 * Nothing to do!"). |reserved| is ignored.
 */
ZV_EXPORT int zv_uac_load_additional_conf_file(const char *path, zv_uac_conf_file_set_t *set,
                                               int reserved);

/*
 * Loads the first path of the NULL-terminated |paths| that loads (with its
 * conf.d) as the base, and adds every later path as one document. Returns
 * the set or NULL. |reserved| must be 0 (else NULL).
 */
ZV_EXPORT zv_uac_conf_file_set_t *zv_uac_load_conf_file_set(const char *const *paths, int reserved);

/*
 * A set over |doc|, which the caller parsed and keeps: its root element is
 * the set's one root; the version is the root's "version" attribute
 * (decimal) when the root is named "conf" in any case, else 0. Release the
 * set with zv_uac_release_conf_file_set_keep_docs. NULL for a NULL |doc| or
 * when the arena or record cannot be had.
 */
ZV_EXPORT zv_uac_conf_file_set_t *zv_uac_process_loaded_XML_document(xmlDocPtr doc);

/* ---- Releasing ---- */

/*
 * Calls the release callback, undecorates and frees every document and
 * releases the arena (with the record). Option sets, node arrays and search
 * handles made from the set must be released first. Returns 0 (also for
 * NULL), or the first undecorate error (the set is then left as it is).
 */
ZV_EXPORT int zv_uac_release_conf_file_set(zv_uac_conf_file_set_t *set);

/* As zv_uac_release_conf_file_set without freeing the documents. */
ZV_EXPORT int zv_uac_release_conf_file_set_keep_docs(zv_uac_conf_file_set_t *set);

/* Frees |array|, a node array handed out by the framework. NULL is ignored. */
ZV_EXPORT void zv_uac_release_conf_node(zv_uac_node_array_t array);

/* Frees |ptr|, a text or value the framework handed out (NULL is ignored). */
ZV_EXPORT void zv_uac_release_memory(void *ptr);

/* ---- Accessors ---- */

/* The NULL-terminated root-element array of |set| (NULL for NULL). */
ZV_EXPORT xmlNodePtr *zv_uac_conf_file_set_get_root_set(zv_uac_conf_file_set_t *set);
/* The first root element (NULL for NULL or an empty set). */
ZV_EXPORT xmlNodePtr zv_uac_conf_file_set_get_root_node(zv_uac_conf_file_set_t *set);
/* The first document (NULL for NULL or an empty set). */
ZV_EXPORT xmlDocPtr zv_uac_conf_file_set_get_root_doc(zv_uac_conf_file_set_t *set);
/* The set's version (0 for NULL). */
ZV_EXPORT int32_t zv_uac_get_version(zv_uac_conf_file_set_t *set);
/* Sets the release callback (NULL set ignored). */
ZV_EXPORT void zv_uac_conf_file_set_destructor_set(zv_uac_conf_file_set_t *set,
                                                   zv_uac_conf_file_set_release_t fn);
/* Sets and gets the storage pointer (NULL set ignored / gives NULL). */
ZV_EXPORT void zv_uac_conf_file_set_storage_set(zv_uac_conf_file_set_t *set, void *storage);
ZV_EXPORT void *zv_uac_conf_file_set_storage_get(zv_uac_conf_file_set_t *set);

/* ---- Searching a set ---- */

/*
 * The first element (or attribute) of the variadic path (uac_search.h) from
 * the set's root elements; |handle| as parse_xml_get_first_matching_node.
 * NULL for a NULL set or no result.
 */
ZV_EXPORT xmlNodePtr zv_uac_get_first_matching_node(zv_uac_conf_file_set_t *set,
                                                    parse_xml_search_handle_t **handle, ...);

/* The next result of |handle| (NULL when none). */
ZV_EXPORT xmlNodePtr zv_uac_get_next_matching_node(parse_xml_search_handle_t *handle);

/*
 * A newly allocated NULL-terminated array of every result of the variadic
 * path, at most ZV_UAC_ROOT_NODE_MAX (further results are not collected).
 * Released with zv_uac_release_conf_node. NULL when there is no result, the
 * set is NULL or memory runs out ("UAC Root node.  Config file unusable").
 */
ZV_EXPORT zv_uac_node_array_t zv_uac_get_root_node(zv_uac_conf_file_set_t *set, ...);

/*
 * Writes |path| cut to 2047 bytes, made rooted and canonical, into |out|
 * (|size| bytes). Returns 0; -1 when it cannot be made rooted or |path| or
 * |out| is NULL; otherwise the canonical form's result (-1 when it does not
 * fit).
 */
ZV_EXPORT int uac_token_rooted_path(const char *path, char *out, size_t size);

/* ---- Diagnosis ---- */

/*
 * Why the file at |path| is unusable. Returns the system error when it
 * cannot be examined (ENOENT, EACCES, ...), EINVAL when it is not a regular
 * file, the open error when it cannot be read, else ZV_UAC_BAD_CONTENT.
 * With |text|, |*text| receives a newly allocated explanation (released
 * with zv_uac_release_memory; NULL when memory runs out): "File not found",
 * "Access denied", "Not a file", "Invalid XML:" followed by each message of
 * the parser, or "Unknown error". EINVAL for a NULL |path|.
 */
ZV_EXPORT int zv_uac_diagnose_bad_conf_file(const char *path, char **text);

ZV_END_DECLS

#endif /* UAC_H */

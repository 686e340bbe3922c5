/*
 * uac_document.h - configuration documents and their tag index.
 *
 * Configuration documents are XML files (or XML text in memory) read with
 * libxml2. After loading, each tree is decorated: every element with a known
 * tag name (uac_tag_index.h) gets an index record holding the first child of
 * each tag and a chain of same-tag siblings, so that the tag-path search
 * (uac_search.h) walks from an element straight to its children of one tag.
 * The record hangs on the element's libxml2 user pointer (_private).
 *
 * Loading never resolves external entities, never loads an external DTD and
 * never reaches the network; entity references stay unexpanded in the tree.
 *
 * The XML layer (libxml2 and the search-handle pool) is started and stopped
 * by the search module above this one (uac_search.h). Loading and
 * decorating touch only the document and the caller's arena.
 */
#ifndef UAC_DOCUMENT_H
#define UAC_DOCUMENT_H

#include <stdint.h>

#include <libxml/tree.h>

#include "uac_tag_index.h"
#include "zv_defs.h"
#include "zv_uac_memory_heap.h"

ZV_BEGIN_DECLS

/*
 * A configuration file set. Its full record belongs to the file-set module;
 * this layer relies on one thing only: the record begins with the set's
 * version, an int32_t that is -1 until the first document fixes it.
 */
typedef struct zv_uac_conf_file_set zv_uac_conf_file_set_t;

/*
 * The index record of one element (or the tracker above the root elements
 * of a file set). Records live in the file set's arena and are never freed
 * one by one. The record is followed in memory by its first-child slots:
 * one xmlNodePtr for each tag from tag_low to tag_high
 * (parse_xml_tracker_children gives their address).
 */
typedef struct parse_xml_tracker {
    xmlNodePtr element;       /* the element itself (NULL for a tracker) */
    xmlNodePtr next_same_tag; /* next sibling element with the same tag index, or NULL */
    const char *text;         /* content of the last direct text child, or NULL */
    int32_t tag_low;          /* lowest tag index among indexed children */
    int32_t tag_high;         /* highest tag index among indexed children */
    xmlNodePtr parent;        /* the element's parent node */
} parse_xml_tracker_t;

/* Lenient loader switch: non-zero selects the recovering document parser. Initially 0. */
extern int g_use_loose_xml_parser;

/* Size of the buffer of parse_xml_append_errors (bytes). */
#define PARSE_XML_ERROR_BUFFER_SIZE 8192

/* The first-child slots of |record| (tag_high - tag_low + 1 entries). */
xmlNodePtr *parse_xml_tracker_children(parse_xml_tracker_t *record);

/* The index record of |node|, or NULL when it has none. */
parse_xml_tracker_t *parse_xml_node_record(xmlNodePtr node);

/* ---- Documents ---- */

/*
 * Loads one document from |path|, or from memory when |path| begins with
 * '<' (then it is the XML text itself). With a file set |set|, the first
 * element must be "CONF" or "conf" and follow the version rule: while the
 * set's version is -1, a "version" attribute (decimal) fixes it; once set,
 * a first element without a "version" attribute of that value is dropped
 * (the document is then loaded without root element, result 0). Without a
 * set any root is accepted. Elements with unknown names stay in the tree.
 * In lenient mode (g_use_loose_xml_parser) the recovering parser is used;
 * with a set, a root that is not "CONF" with a "version" attribute, or a
 * different version, frees the document and gives EINVAL while the set's
 * version is set; an unset version is taken from the attribute.
 * On success |*doc| holds the document, which the caller frees with
 * xmlFreeDoc (after parse_xml_undecorate_tree when decorated).
 * Returns 0 (in lenient mode also with |*doc| NULL when nothing could be
 * parsed); ENOENT when the file cannot be opened ("Error allocating LibXML
 * reader for %s.  Does the file exist?"); EXMLPARSER for malformed XML
 * ("Error reading configuration file %s.  Malformed XML?"); EINVAL for NULL
 * arguments and the lenient version mismatch.
 */
int parse_xml_load_xml_file_ex(const char *path, zv_uac_conf_file_set_t *set, xmlDocPtr *doc);

/* As parse_xml_load_xml_file_ex, returning the document or NULL. */
xmlDocPtr parse_xml_load_xml_file(const char *path, zv_uac_conf_file_set_t *set);

/*
 * Indexes |root|, its following siblings and all their known descendants,
 * with |*tracker| as the parent record of |root| and its siblings. When
 * |tracker| is NULL a private tracker is used; when |*tracker| is NULL a
 * tracker is allocated in |arena| and stored there. Records come from
 * |arena|.
 * Returns 0; EINVAL for a NULL arena; ENOMEM when a tracker or record cannot
 * be allocated ("Unable to allocate XML tracker"): the tree is then
 * undecorated again and a tracker allocated for |*tracker| is forgotten
 * (|*tracker| set back to NULL).
 */
int parse_xml_decorate_tree(xmlNodePtr root, parse_xml_tracker_t **tracker, memory_heap_t *arena);

/* Clears the index record pointer of |node|, its descendants and its following siblings. Returns 0.
 */
int parse_xml_undecorate_tree(xmlNodePtr node);

/*
 * A zeroed tracker in |arena| with room for every tag; NULL with "Unable to
 * allocate XML tracker" when the arena cannot grow (or |arena| is NULL).
 */
parse_xml_tracker_t *parse_xml_allocate_tracker(memory_heap_t *arena);

/*
 * Gives |tracker| back, the pair of parse_xml_allocate_tracker. A tracker
 * is freed with its arena, so there is nothing to do here: returns 0, and a
 * caller may release what it allocated without knowing where it lives.
 */
int parse_xml_release_tracker(parse_xml_tracker_t *tracker);

/*
 * The first child element of |record| with tag |tag|; NULL when the tag is
 * outside the record's range. A |tag| outside 1..PHCN_MAX_TAG_INDEX logs
 * "parse_xml_get_first_child_of_type: Invalid type requested" and gives NULL.
 */
xmlNodePtr parse_xml_get_first_child_of_type(parse_xml_tracker_t *record, int tag);

/* The next element with the same tag after |record|'s element, or NULL. */
xmlNodePtr parse_xml_get_next_sibling(parse_xml_tracker_t *record);

/* The parent of |node| (NULL for NULL). */
xmlNodePtr parse_xml_get_parent_node(xmlNodePtr node);

/*
 * Walking from |node| up through its parents, the text of the first child
 * element named "name" of the first node that has one; NULL when none has.
 * The text belongs to the document.
 */
const char *parse_xml_node_owner_name(xmlNodePtr node);

/*
 * Parses the file at |path| once with the plain parser while collecting
 * each error message, with line breaks removed and trimmed, into |buffer|
 * (PARSE_XML_ERROR_BUFFER_SIZE bytes), each after a single space; the
 * library's "^" pointer lines are logged but not collected. Each message is
 * logged as "XML: %s". The buffer is emptied first. Returns 0; EINVAL for
 * NULL arguments.
 */
int parse_xml_append_errors(const char *path, char *buffer);

/* ---- Thin libxml2 wrappers for other modules ---- */

/* The element name of |node| (owned by the document), or NULL. */
const char *uacGetNodeName(xmlNodePtr node);
/* The root element of |doc|, or NULL. */
xmlNodePtr uacDocGetRootElement(xmlDocPtr doc);
/* The value of the attribute |name| of |node|, or NULL; release it with zv_uac_call_uacFree. */
char *uacGetProp(xmlNodePtr node, const char *name);
/* Frees |doc| (NULL is ignored). */
void uacFreeDoc(xmlDocPtr doc);
/* Parses the file at |path| with the safe options (no entity expansion, no network); NULL on
 * failure. */
xmlDocPtr uacParseFile(const char *path);

ZV_END_DECLS

#endif /* UAC_DOCUMENT_H */

/*
 * zv_tagscan.h - a small scanner that reads the attributes of the first
 * start tag with a given name out of a configuration-like XML file or text.
 *
 * It reads bytes and builds no document: cheap for reading a few attributes
 * out of a small file, without an XML library. Comments ('<!-- ... -->') are
 * skipped; closing tags ('</name>') never match; '<namex' does not match
 * 'name'. Attribute values are written in double quotes; the text between
 * the quotes is taken as it stands (blanks and '>' included, no entity
 * decoding). Outside the quotes blanks are dropped, so 'a = "1"' reads as
 * a="1". Single quotes do not delimit values. An attribute left unfinished
 * when the tag ends (such as the '/' of '<name a="1"/>') is dropped.
 *
 * A source belongs to one thread: a scan moves its file or text position.
 */
#ifndef ZV_TAGSCAN_H
#define ZV_TAGSCAN_H

#include <stddef.h>

#include "zv_defs.h"
#include "zv_errors.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Longest text of one attribute name or value (bytes). */
#define ZV_CONF_ATTR_MAX 10239

/* A source to scan: a file named by |path|, or else the text |text|. */
typedef struct zv_conf {
    zv_file_t file;   /* the open file; -1 when the source is a text or closed */
    const char *path; /* path of the file, or NULL (caller's text, not copied) */
    const char *text; /* the text to scan when |path| is NULL or empty (caller's, not copied) */
    size_t pos;       /* current position in |text| (bytes from its start) */
    size_t len;       /* length of |text| (bytes) */
} zv_conf_t;

/* One attribute of a tag; attributes are linked in the order they appear. */
typedef struct zv_conf_attr {
    char *name;                /* attribute name (heap copy) */
    char *value;               /* attribute value without its quotes (heap copy) */
    struct zv_conf_attr *next; /* next attribute, NULL for the last */
} zv_conf_attr_t;

/* The tag found by zv_conf_getnodeattr; freed with zv_conf_releasenode. */
typedef struct zv_conf_node {
    char *name;           /* tag name (heap copy) */
    zv_conf_attr_t *attr; /* first attribute, NULL when the tag has none */
    void *reserved;       /* always NULL */
} zv_conf_node_t;

/*
 * Prepares |conf|, whose |path| or |text| the caller has set. With a
 * non-empty |path| the file is opened read-only (debug line "Opening conf
 * file <path>"); otherwise, with a |text|, the position is set to 0 and
 * |len| to the text's length. |file| is -1 unless a file was opened.
 * Returns 0; EINVAL for a NULL |conf|; the error of opening the file
 * (logged at debug level 1 or higher as "Error opening conf file <path>:
 * <error>"). A source with neither path nor text is accepted here and
 * refused by zv_conf_getnodeattr.
 */
ZV_EXPORT int zv_conf_init(zv_conf_t *conf);

/*
 * Closes the file of |conf|, if open (debug line "Closing conf file
 * <path>"). A text source needs no cleanup. Returns 0; EINVAL for a NULL
 * |conf|; the error of closing, logged at LOG as "Error closing conf file
 * <error>" (the file then stays open).
 */
ZV_EXPORT int zv_conf_cleanup(zv_conf_t *conf);

/*
 * Scans |conf| from its beginning for the first start tag named |tag|
 * outside comments and stores in |*node| a new node holding a copy of the
 * name and the tag's attributes in order (maybe none). The caller frees the
 * node with zv_conf_releasenode.
 *
 * Returns 0 with |*node| set. On every failure |*node| is NULL:
 * EINVAL for a NULL |node|, a NULL |conf|, a NULL or empty |tag|, or a
 * source with neither path nor text; EXMLPARSER when no such tag exists
 * (the input ends first, also inside the tag) or when the tag is malformed
 * (an "=" with no name before it, or a double quote before any name),
 * which is logged with the file's path or as "supplied XML buffer";
 * EBUFFER for an attribute name or value of more than ZV_CONF_ATTR_MAX
 * bytes (logged as "Configuration attribute exceeds allowed length");
 * the error of rewinding or reading the file; ENOMEM.
 */
ZV_EXPORT int zv_conf_getnodeattr(zv_conf_t *conf, const char *tag, zv_conf_node_t **node);

/* Frees |node|, its name and all its attributes. A NULL |node| is ignored. */
ZV_EXPORT void zv_conf_releasenode(zv_conf_node_t *node);

ZV_END_DECLS

#endif /* ZV_TAGSCAN_H */

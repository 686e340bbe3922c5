/*
 * pvcl_mock.h - the mock provider: an imaginary directory tree described by
 * a short text, so that directory listings can be produced without a file
 * system behind them.
 *
 * It fills five slots only (fini, dir_open, dir_close, dir_next, file_stat),
 * fewer than the storage front requires, so it is not offered through the
 * module manager: a program initialises an instance record with
 * pvcl_mock_init directly and calls the slots of the record.
 *
 * Tree text: one declaration per line (lines separated by line
 * feeds; empty lines skipped; leading white space ignored; a line whose first
 * other character is '#' is a comment). A declaration is "KIND:PATH[:SIZE]"
 * (anything from a fourth ':' on is cut off): KIND is "DIR" or "FILE"
 * (case-sensitive); PATH has its leading '/' ignored and components
 * separated by one or more '/', and must not be empty; SIZE, for FILE only,
 * is a decimal number (absent or empty: 0). Missing parent directories are
 * made on the way. Example:
 *     DIR:/docs
 *     FILE:/docs/a.txt:1024
 * A declaration of an existing entry of the same kind is accepted (a FILE
 * takes the new size); a path through a file, or one that would change an
 * entry's kind, is a conflict ("Conflicting insertion.", logged).
 *
 * Listings always show the top level of the declared tree, whatever path is
 * listed; file_stat describes the real file system. The tree is only read
 * after init, so the slots may be called from several threads; one listing
 * handle is used by one thread at a time.
 */
#ifndef PVCL_MOCK_H
#define PVCL_MOCK_H

#include <stddef.h>
#include <stdint.h>

#include "pvcl_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Kinds of tree nodes. */
#define PVCL_MOCK_DIR 1
#define PVCL_MOCK_FILE 2

/* One node of the tree (heap, zeroed at allocation). */
typedef struct pvcl_mock_node {
    uint64_t size;                 /* bytes (files; 0 for directories) */
    uint32_t type;                 /* PVCL_MOCK_DIR or PVCL_MOCK_FILE */
    char *name;                    /* heap text; NULL for the root */
    struct pvcl_mock_node *parent; /* NULL for the root */
    struct pvcl_mock_node *next;   /* next sibling */
    struct pvcl_mock_node *child;  /* first child */
} pvcl_mock_node_t;

/* The root: a directory node that also points to itself. It is the provider data. */
typedef struct pvcl_mock_root {
    pvcl_mock_node_t node;       /* the root directory */
    struct pvcl_mock_root *self; /* this record */
} pvcl_mock_root_t;

/*
 * Clears the instance record |pvcl| of |size| bytes (at least
 * sizeof(pvcl_t)), builds the tree from the declaration text |spec| (NULL:
 * an empty tree) and fills the five slots. |params| is not read.
 * Returns 0; EINVAL for a NULL record, a |size| below sizeof(pvcl_t) or a
 * conflict; ERANGE for a line that is only white space, has an empty path,
 * an unknown kind or a size that does not start with a digit (or does not
 * fit 64 bits); ENOMEM. On error nothing is left allocated and the record
 * holds no slots.
 */
ZV_EXPORT int pvcl_mock_init(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params,
                             const char *spec);

ZV_END_DECLS

#endif /* PVCL_MOCK_H */

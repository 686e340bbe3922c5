/*
 * vrel_mem.h - the engine's replaceable memory hooks.
 *
 * Session records, definitions and the engine's other heap blocks are
 * allocated through three process-wide hooks so that an embedding program
 * can route them to its own allocator. They start as the standard malloc,
 * realloc and free. A block must be freed through the hooks that allocated
 * it, so install the hooks before the first session and never while one
 * exists.
 *
 * The hook pointers are read without a lock; installing them is not safe
 * while another thread allocates.
 */
#ifndef VREL_MEM_H
#define VREL_MEM_H

#include <stddef.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

typedef void *(*vrel_mem_alloc_f)(size_t size);
typedef void *(*vrel_mem_realloc_f)(void *ptr, size_t size);
typedef void (*vrel_mem_free_f)(void *ptr);

/* The current hooks (initially malloc, realloc and free). */
extern vrel_mem_alloc_f g_vrel_mem_alloc;
extern vrel_mem_realloc_f g_vrel_mem_realloc;
extern vrel_mem_free_f g_vrel_mem_free;

/*
 * Installs the three hooks together. They are not checked: each must be a
 * working function with the contract of its standard counterpart.
 */
ZV_EXPORT void vrel_mem_config(vrel_mem_alloc_f alloc, vrel_mem_realloc_f realloc_fn,
                               vrel_mem_free_f free_fn);

/* The hooks currently installed. */
ZV_EXPORT vrel_mem_alloc_f vrel_mem_get_alloc_f(void);
ZV_EXPORT vrel_mem_realloc_f vrel_mem_get_realloc_f(void);
ZV_EXPORT vrel_mem_free_f vrel_mem_get_free_f(void);

/* |size| bytes from the alloc hook (not zeroed); NULL when it fails. */
ZV_EXPORT void *vrel_mem_alloc(size_t size);

/* The realloc hook on |ptr|; NULL when it fails (|ptr| then stays valid). */
ZV_EXPORT void *vrel_mem_realloc(void *ptr, size_t size);

/* The free hook on |ptr|; NULL is ignored. */
ZV_EXPORT void vrel_mem_free(void *ptr);

/*
 * |count| x |size| zeroed bytes from the alloc hook; NULL when the hook
 * fails or the product overflows.
 */
ZV_EXPORT void *vrel_mem_calloc(size_t count, size_t size);

/* A copy of the terminated |text| in memory from the alloc hook (free it
 * with vrel_mem_free); NULL when it fails or |text| is NULL. */
ZV_EXPORT char *vrel_mem_strdup(const char *text);

ZV_END_DECLS

#endif /* VREL_MEM_H */

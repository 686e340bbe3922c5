/*
 * zv_uac_memory_heap.h - arenas and the framework's checked allocations.
 *
 * A memory heap is an arena: small blocks are carved in order from 64 KiB
 * chunks and everything is released at once with the heap. A loaded
 * configuration, a formula evaluation, CSV tables and similar short-lived
 * structures live in arenas. Chunks and heap controllers given back go to two
 * process-wide caches (each under its own mutex), so building and dropping
 * configurations does not return memory to the system each time.
 *
 * A heap belongs to one thread at a time; its own operations take no lock.
 * Heaps on different threads may allocate and release concurrently.
 *
 * The checked wrappers zv_uac_malloc, zv_uac_calloc and zv_uac_strdup are
 * the framework's allocation functions for records that outlive an arena:
 * they log the caller's note, file and line on failure and return NULL.
 */
#ifndef ZV_UAC_MEMORY_HEAP_H
#define ZV_UAC_MEMORY_HEAP_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Bytes of the data area of a standard chunk; larger requests get a block of their own. */
#define MEMORY_HEAP_CHUNK_SIZE 65536

/*
 * Failure callback: called when the system refuses memory, with the number
 * of bytes requested from the system and the heap's private pointer.
 */
typedef void (*memory_heap_fail_callback_t)(size_t bytes, void *priv);

struct memory_heap_chunk;

/* A heap controller. Treat the fields as private; use the functions below. */
typedef struct memory_heap {
    void *priv;                                /* opaque value given at creation */
    memory_heap_fail_callback_t fail_callback; /* heap's own failure callback, or NULL */
    struct memory_heap_chunk *current; /* chunk small blocks are carved from; NULL when empty */
} memory_heap_t;

/*
 * Replaceable allocator hooks through which every chunk and oversized block
 * is obtained and released. By default they call malloc and free; the
 * default allocator logs "malloc failed.  file: %s  line: %d  bytes: %zu%s"
 * with the note "Memory Heap Chunk" when malloc fails. Replace them only
 * while no heap exists (and flush the caches first).
 */
extern void *(*memory_heap_os_malloc)(size_t bytes);
extern void (*memory_heap_os_free)(void *block);

/* Global failure callback, used for heaps without one of their own. Initially NULL. */
extern memory_heap_fail_callback_t g_malloc_fail_callback;

/*
 * Creates an empty heap in |*heap|, taking a controller from the heap cache
 * or allocating a zeroed one, with the private pointer |priv| and the failure
 * callback |callback| (NULL: the global one is used).
 * Returns 0; EINVAL for a NULL |heap|; ENOMEM when no controller can be had:
 * then "calloc failed ... (Memory heap controller)" is logged, |callback| (or
 * the global callback) is called with the controller's size and |priv|, and
 * |*heap| is NULL. The caller releases the heap with memory_heap_release.
 */
int memory_heap_create(memory_heap_t **heap, void *priv, memory_heap_fail_callback_t callback);

/*
 * A block of |size| bytes in |heap|, aligned to |alignment| bytes (0 means
 * 8; at most 8, larger values are taken as 8) counted from the start of the
 * chunk's data area. Requests of MEMORY_HEAP_CHUNK_SIZE bytes or more get a
 * block of their own. The block lives until the heap is reset or released.
 * Returns NULL for a NULL heap, or when the system refuses memory (then the
 * heap's failure callback, else the global one, is called and the heap is
 * unchanged).
 */
void *memory_heap_malloc(memory_heap_t *heap, size_t size, size_t alignment);

/* As memory_heap_malloc, with the |size| bytes zero-filled. */
void *memory_heap_calloc(memory_heap_t *heap, size_t size, size_t alignment);

/*
 * A copy of |text| in |heap| (alignment 1). For "" a shared, constant empty
 * string is returned without allocating (never write to it). NULL for a NULL
 * heap or text, or when the heap cannot grow.
 */
char *memory_heap_strdup(memory_heap_t *heap, const char *text);

/*
 * Shrinks |block|, the most recent allocation of the heap's current chunk,
 * to |new_size| bytes in place; the bytes given back serve the next request.
 * When a block that was its chunk's only allocation shrinks to 0, the chunk
 * goes back to the chunk cache.
 * Returns 0, also when the current chunk is an oversized block (nothing
 * changes; "Attempt to return memory to an odd sized chunk.  Non-fatal." is
 * logged). EINVAL (logged) for an empty heap, a block that is not the last
 * allocation, or a |new_size| above the block's present size.
 */
int memory_heap_reduce_last_alloc(memory_heap_t *heap, size_t new_size, void *block);

/*
 * memory_heap_reduce_last_alloc of |text| to its length plus terminator:
 * for a string built in an over-sized last block. Results as there.
 */
int memory_heap_trim_string_allocation(memory_heap_t *heap, char *text);

/*
 * Gives back every chunk of |heap| (standard chunks to the chunk cache,
 * oversized blocks to the system) and keeps the controller, now empty.
 * Every block of the heap becomes invalid. Returns 0; EINVAL for NULL.
 */
int memory_heap_reset(memory_heap_t *heap);

/*
 * Gives back every chunk and the controller of |*heap| and sets |*heap| to
 * NULL. Every block of the heap becomes invalid. Returns 0 (also for a NULL
 * |heap| or |*heap|, which change nothing).
 */
int memory_heap_release(memory_heap_t **heap);

/* Releases every cached chunk and controller to the system. */
void memory_heap_flush_cache(void);

/* Heaps created minus heaps released (a diagnosis figure). */
int64_t memory_heap_allocated_heaps(void);

/* Sets g_malloc_fail_callback; returns the previous one. */
memory_heap_fail_callback_t
memory_heap_declare_malloc_fail_global_callback(memory_heap_fail_callback_t callback);

/* Sets the failure callback of |heap|; returns the previous one (NULL for a NULL heap). */
memory_heap_fail_callback_t
memory_heap_declare_malloc_fail_callback(memory_heap_t *heap, memory_heap_fail_callback_t callback);

/* Non-zero when |heap| holds no chunk (also for NULL). */
int memory_heap_is_empty(const memory_heap_t *heap);

/* The private pointer of |heap| (NULL for NULL). */
void *memory_heap_get_private(const memory_heap_t *heap);

/*
 * Checked allocation wrappers. Each takes the request, a |note| (or NULL)
 * naming what the memory is for, and the caller's |file| and |line|. On
 * failure they log at ERR "malloc failed.  file: %s  line: %d  bytes: %zu%s"
 * ("calloc failed..." and "strdup failed.  file: %s  line: %d  src: %s%s"
 * likewise; "src: <NULL>" for a NULL text), where the last "%s" is " (note)"
 * or empty, and return NULL. The caller frees the result with free().
 */
ZV_EXPORT void *zv_uac_malloc(size_t size, const char *note, const char *file, int line);
/* One zeroed element of |size| bytes. */
ZV_EXPORT void *zv_uac_calloc(size_t size, const char *note, const char *file, int line);
ZV_EXPORT char *zv_uac_strdup(const char *text, const char *note, const char *file, int line);

/* The wrappers with the caller's file and line filled in. */
#define ZV_UAC_MALLOC(size, note) zv_uac_malloc((size), (note), __FILE__, __LINE__)
#define ZV_UAC_CALLOC(size, note) zv_uac_calloc((size), (note), __FILE__, __LINE__)
#define ZV_UAC_STRDUP(text, note) zv_uac_strdup((text), (note), __FILE__, __LINE__)

/*
 * Releases |ptr|, memory that the XML library allocated (property values
 * from uacGetProp, node contents), through that library's free hook.
 * NULL is ignored.
 */
ZV_EXPORT void zv_uac_call_uacFree(void *ptr);

ZV_END_DECLS

#endif /* ZV_UAC_MEMORY_HEAP_H */

/*
 * zv_mempool.h - pools of fixed-size items.
 *
 * A pool hands out items of one size, cut from chunks of |granularity| items
 * each; freed items go on a free list and are handed out again. Chunks are
 * only released when the pool is destroyed, so a pool's memory only grows.
 *
 * Every item is aligned for any object type (alignof(max_align_t)): the item
 * size is rounded up to that alignment, and so is each chunk's header.
 *
 * Tracked pools (the default) keep one bit per item in a header at the start
 * of each chunk, so a double free and a foreign pointer are caught; untracked
 * pools (ZV_MEMORY_POOL_UNTRACKED) trust the caller. Thread-safe pools
 * (ZV_MEMORY_POOL_THREADSAFE) serialise allocate, free and the member count
 * with their own mutex; other pools are for one thread at a time.
 */
#ifndef ZV_MEMPOOL_H
#define ZV_MEMPOOL_H

#include <stdint.h>

#include "zv_defs.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Pool flags. */
#define ZV_MEMORY_POOL_ZERO_FILL 0x1  /* items are handed out zero-filled */
#define ZV_MEMORY_POOL_THREADSAFE 0x2 /* the pool serialises its calls with a mutex */
#define ZV_MEMORY_POOL_UNTRACKED 0x4  /* no allocation bitmap, frees are not validated */

/* Number of chunk hash buckets of a tracked pool. */
#define ZV_MEMORY_POOL_BUCKETS 256
/* Largest granularity accepted by zv_memory_pool_create (items per chunk). */
#define ZV_MEMORY_POOL_MAX_GRANULARITY 0xFFFFFFu

/* A pool of fixed-size items. */
typedef struct zv_memory_pool {
    uint32_t flags;       /* ZV_MEMORY_POOL_* bits */
    uint64_t item_size;   /* bytes per item: requested size rounded up to alignof(max_align_t) */
    uint64_t granularity; /* items per chunk: a multiple of 32 */
    uint64_t header_len;  /* bytes of allocation bitmap at the start of each chunk; 0 untracked */
    uint64_t chunk_size;  /* bytes per chunk: granularity x item_size + header_len */
    void *free_list;      /* freed items, chained through their first 8 bytes */
    uint8_t *bump;        /* next never-used item of the newest chunk, or NULL */
    uint8_t *chunk_end;   /* end of the newest chunk, or NULL */
    uint64_t table_capacity; /* slots in |chunks| (grows by 256) */
    uint64_t chunk_count;    /* chunks allocated */
    uint8_t **chunks;        /* the chunks in creation order */
    zv_mutex_t mutex;        /* guards the pool (thread-safe pools only) */
    int64_t *chains;         /* tracked: per chunk, the next chunk in its bucket, or -1 */
    uint32_t bitmap_word;    /* header word of the next item the bump pointer hands out */
    uint32_t bitmap_mask;    /* bit of that item in its header word */
    int64_t buckets[ZV_MEMORY_POOL_BUCKETS]; /* tracked: first chunk of each bucket, or -1 */
    uint64_t free_count;                     /* items on the free list */
} zv_memory_pool_t;

/*
 * Heap blocks (pool records, tables, chunks) that pools currently hold, in
 * the whole process. A rough gauge.
 */
extern uint64_t zv_memory_total_active_mallocs;

/*
 * Creates a pool of items of |item_size| bytes (at least 8; rounded up to
 * alignof(max_align_t)), |granularity| items per chunk (1 to 16777215,
 * rounded up to a multiple of 32) and |flags| (ZV_MEMORY_POOL_* bits).
 * Returns the pool, which the caller releases with zv_memory_pool_destroy,
 * or NULL with the error in |*error| (when |error| is not NULL):
 * EINVAL for flags of 8 or more ("Invalid flags 0x%X sent to
 * zv_memory_pool_create") or a granularity out of range
 * ("zv_memory_pool_create:  Invalid granularity"), both logged at ERR;
 * ENOMEM (also when a chunk would not fit in memory at all).
 */
ZV_EXPORT zv_memory_pool_t *zv_memory_pool_create(uint64_t item_size, uint64_t granularity,
                                                  uint32_t flags, int *error);

/*
 * Hands out one item (zero-filled for ZV_MEMORY_POOL_ZERO_FILL pools),
 * owned by the caller until zv_memory_pool_free_item. Returns NULL with the
 * error in |*error| (when |error| is not NULL): EINVAL for a NULL pool or a
 * corrupt free list, ENOMEM ("Unable to allocate memory for pool!"), or the
 * mutex's error ("Unable to acquire memory pool mutex!"); all logged at ERR.
 */
ZV_EXPORT void *zv_memory_pool_allocate(zv_memory_pool_t *pool, int *error);

/*
 * Gives |item| back to |pool|. Returns 0; EINVAL for a NULL pool or item, and
 * in tracked pools for an address that is not the start of one of the pool's
 * items ("Attempt to free an invalid pool member") or an item that is not
 * handed out ("Attempt to free an unallocated pool member"), both logged at
 * ERR; or the mutex's error.
 */
ZV_EXPORT int zv_memory_pool_free_item(zv_memory_pool_t *pool, void *item);

/* Items handed out and not freed; 0 for NULL or before the first chunk. */
ZV_EXPORT uint64_t zv_memory_pool_active_members(zv_memory_pool_t *pool);

/*
 * Destroys |pool|: its mutex ("Unable to destroy memory pool mutex!" at ERR
 * when that fails), every chunk, the tables and the record. Items still
 * handed out become invalid. Nothing for NULL.
 */
ZV_EXPORT void zv_memory_pool_destroy(zv_memory_pool_t *pool);

ZV_END_DECLS

#endif /* ZV_MEMPOOL_H */

/*
 * zv_mempool.cpp - pools of fixed-size items.
 */
#include "zv_mempool.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "zv_log.h"

// Pools hand out fixed-size items cut from large chunks: an allocation reuses the most recently
// freed item first, then cuts the next one from the newest chunk, and adds a chunk when that one
// is used up. A tracked pool also keeps one bit per item in each chunk's header and hashes its
// chunks by address, so a pointer being freed can be traced to its bit and checked. Chunks return
// to the heap only when the pool is destroyed. This counter of live heap blocks is shared by all
// pools, so it is updated atomically rather than under a pool's mutex.
uint64_t zv_memory_total_active_mallocs = 0;

namespace {

constexpr uint64_t kAlign = alignof(max_align_t);
constexpr uint64_t kTableStep = 256;

/* The gauge is shared by every pool of the process; keep it free of races. */
void mallocs_up() {
    __atomic_add_fetch(&zv_memory_total_active_mallocs, 1, __ATOMIC_RELAXED);
}

void mallocs_down() {
    __atomic_sub_fetch(&zv_memory_total_active_mallocs, 1, __ATOMIC_RELAXED);
}

// The sum v + to - 1 must not overflow, so callers bound v first. With to = 16, 20 becomes 35 / 16
// * 16 = 32.
uint64_t round_up(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}

bool tracked(const zv_memory_pool_t *pool) {
    return (pool->flags & ZV_MEMORY_POOL_UNTRACKED) == 0;
}

bool threadsafe(const zv_memory_pool_t *pool) {
    return (pool->flags & ZV_MEMORY_POOL_THREADSAFE) != 0;
}

/* The mutex a thread-safe pool locks; NULL (an empty guard) for other pools. */
zv_mutex_t *pool_mutex(zv_memory_pool_t *pool) {
    return threadsafe(pool) ? &pool->mutex : nullptr;
}

/* Gives the pool's mutex back before the guard's end; a failure is logged. */
int unlock_pool(zv::mutex_guard &lock) {
    int rc = lock.unlock();
    if (rc != 0)
        zv_err("Unable to release memory pool mutex!");
    return rc;
}

uint64_t bucket_of(const zv_memory_pool_t *pool, uintptr_t addr) {
    return (addr / pool->chunk_size) % ZV_MEMORY_POOL_BUCKETS;
}

/* Returns the number of the chunk holding |addr|, or -1. */
int64_t find_chunk(const zv_memory_pool_t *pool, uintptr_t addr) {
    // Example with a chunk size of 1040: a chunk starting at 2000 is filed under 2000 / 1040 = 1.
    // Address 2500 lies in it but gives a = 2, so the chunk is found in bucket a - 1. Adding the
    // bucket count before subtracting keeps a = 0 from wrapping below zero.
    uint64_t a = addr / pool->chunk_size;
    /* A chunk starts at or before the address, so it sits in bucket a - 1 or a. */
    uint64_t candidates[2] = {(a + ZV_MEMORY_POOL_BUCKETS - 1) % ZV_MEMORY_POOL_BUCKETS,
                              a % ZV_MEMORY_POOL_BUCKETS};
    for (uint64_t b : candidates) {
        for (int64_t c = pool->buckets[b]; c >= 0; c = pool->chains[c]) {
            auto start = reinterpret_cast<uintptr_t>(pool->chunks[c]);
            if (start <= addr && addr < start + pool->chunk_size)
                return c;
        }
    }
    return -1;
}

/*
 * Locates the item at |addr| in a tracked pool: its header word and bit.
 * Returns false when the address is not the start of one of the pool's items.
 */
bool locate_item(const zv_memory_pool_t *pool, const void *addr, uint32_t **word, uint32_t *mask) {
    auto a = reinterpret_cast<uintptr_t>(addr);
    int64_t c = find_chunk(pool, a);
    if (c < 0)
        return false;
    uintptr_t first = reinterpret_cast<uintptr_t>(pool->chunks[c]) + pool->header_len;
    // Rejects addresses inside the header and pointers into the middle of an item. The first test
    // must come first, because a - first would wrap around for a header address.
    if (a < first || (a - first) % pool->item_size != 0)
        return false;
    // The header is an array of 32-bit words with one bit per item. Item 34 has its bit in word 1
    // under mask 1 << 2.
    uint64_t index = (a - first) / pool->item_size;
    *word = reinterpret_cast<uint32_t *>(pool->chunks[c]) + index / 32;
    *mask = UINT32_C(1) << (index % 32);
    return true;
}

void *pop_free_list(zv_memory_pool_t *pool) {
    void *item = pool->free_list;
    void *next;
    // A free item stores the link to the next free one in its own first bytes, so the list needs
    // no memory of its own. Create raises items to at least 8 bytes to make room for it.
    memcpy(&next, item, sizeof(next));
    pool->free_list = next;
    pool->free_count--;
    return item;
}

void push_free_list(zv_memory_pool_t *pool, void *item) {
    memcpy(item, &pool->free_list, sizeof(pool->free_list));
    pool->free_list = item;
    pool->free_count++;
}

/* Grows the chunk table (and the hash chains) by one step. */
bool grow_table(zv_memory_pool_t *pool) {
    if (zv_dbg_level() > 0)
        zv_dbg("Enlarging memory pool chunk table size.  Pool item leak?  Granularity too small?");
    uint64_t capacity = pool->table_capacity + kTableStep;
    // Each successful realloc is stored at once, since the old block is gone by then. If the
    // second one fails, the capacity stays as it was and the larger first table is harmless. The
    // block counter does not change, because realloc replaces a block instead of adding one.
    auto **chunks = static_cast<uint8_t **>(realloc(pool->chunks, capacity * sizeof(uint8_t *)));
    if (chunks == nullptr)
        return false;
    pool->chunks = chunks;
    if (tracked(pool)) {
        auto *chains = static_cast<int64_t *>(realloc(pool->chains, capacity * sizeof(int64_t)));
        if (chains == nullptr)
            return false;
        pool->chains = chains;
    }
    pool->table_capacity = capacity;
    return true;
}

/* Allocates a new chunk and makes it the one the bump pointer cuts from. */
bool add_chunk(zv_memory_pool_t *pool) {
    // The table gets its room before the chunk is allocated, so a failure here leaves no chunk to
    // give back.
    if (pool->chunk_count == pool->table_capacity && !grow_table(pool))
        return false;
    void *mem = nullptr;
    if (posix_memalign(&mem, kAlign, pool->chunk_size) != 0)
        return false;
    mallocs_up();
    auto *chunk = static_cast<uint8_t *>(mem);
    // A set header bit means the item is handed out, so a tracked chunk must start with a zeroed
    // header. Without zero filling, the items keep whatever the heap left in them.
    if (pool->flags & ZV_MEMORY_POOL_ZERO_FILL)
        memset(chunk, 0, pool->chunk_size);
    else if (tracked(pool))
        memset(chunk, 0, pool->header_len);

    uint64_t n = pool->chunk_count++;
    pool->chunks[n] = chunk;
    if (tracked(pool)) {
        uint64_t b = bucket_of(pool, reinterpret_cast<uintptr_t>(chunk));
        // Puts the chunk at the head of its bucket's chain. Chains link chunk numbers, not
        // pointers, so they stay valid when the tables are moved by realloc.
        pool->chains[n] = pool->buckets[b];
        pool->buckets[b] = static_cast<int64_t>(n);
    }
    pool->bump = chunk + pool->header_len;
    pool->chunk_end = chunk + pool->chunk_size;
    pool->bitmap_word = 0;
    pool->bitmap_mask = 1;
    return true;
}

void set_error(int *error, int value) {
    if (error != nullptr)
        *error = value;
}

} // namespace

extern "C" {

zv_memory_pool_t *zv_memory_pool_create(uint64_t item_size, uint64_t granularity, uint32_t flags,
                                        int *error) {
    set_error(error, 0);
    if (flags >= 8) {
        zv_err("Invalid flags 0x%X sent to zv_memory_pool_create", flags);
        set_error(error, EINVAL);
        return nullptr;
    }
    if (granularity < 1 || granularity > ZV_MEMORY_POOL_MAX_GRANULARITY) {
        zv_err("zv_memory_pool_create:  Invalid granularity");
        set_error(error, EINVAL);
        return nullptr;
    }

    // A multiple of 32 makes the header bits fill whole words: 33 items become 64, which take two
    // words.
    granularity = round_up(granularity, 32);
    if (item_size < 8)
        item_size = 8;
    if (item_size > UINT64_MAX - kAlign) {
        set_error(error, ENOMEM);
        return nullptr;
    }
    item_size = round_up(item_size, kAlign);
    /* The header is rounded to the alignment too, so the items after it stay aligned. */
    uint64_t header_len =
        (flags & ZV_MEMORY_POOL_UNTRACKED) ? 0 : round_up(granularity / 8, kAlign);
    // Rearranged as a division so that granularity * item_size + header_len, computed below as the
    // chunk size, cannot overflow.
    if (item_size > (SIZE_MAX - header_len) / granularity) {
        set_error(error, ENOMEM);
        return nullptr;
    }

    auto *pool = static_cast<zv_memory_pool_t *>(calloc(1, sizeof(zv_memory_pool_t)));
    if (pool == nullptr) {
        set_error(error, ENOMEM);
        return nullptr;
    }
    mallocs_up();
    pool->flags = flags;
    /* zv_mutex_init cannot fail on this platform; the pool is usable either way. */
    if (threadsafe(pool))
        zv_mutex_init(&pool->mutex);
    pool->item_size = item_size;
    pool->granularity = granularity;
    pool->header_len = header_len;
    pool->chunk_size = granularity * item_size + header_len;
    pool->table_capacity = kTableStep;
    pool->chunks = static_cast<uint8_t **>(calloc(kTableStep, sizeof(uint8_t *)));
    if (pool->chunks != nullptr)
        mallocs_up();
    if (tracked(pool)) {
        pool->chains = static_cast<int64_t *>(calloc(kTableStep, sizeof(int64_t)));
        if (pool->chains != nullptr)
            mallocs_up();
        // Chunk numbers start at 0, so an empty bucket needs -1; the zeros from calloc would name
        // chunk 0.
        for (auto &b : pool->buckets)
            b = -1;
    }
    if (pool->chunks == nullptr || (tracked(pool) && pool->chains == nullptr)) {
        // Destroy copes with a half-built pool: calloc left the missing table null and the chunk
        // count at 0.
        zv_memory_pool_destroy(pool);
        set_error(error, ENOMEM);
        return nullptr;
    }
    return pool;
}

void *zv_memory_pool_allocate(zv_memory_pool_t *pool, int *error) {
    set_error(error, 0);
    if (pool == nullptr) {
        set_error(error, EINVAL);
        return nullptr;
    }
    zv::mutex_guard lock(pool_mutex(pool));
    if (lock.error() != 0) {
        zv_err("Unable to acquire memory pool mutex!");
        set_error(error, lock.error());
        return nullptr;
    }

    if (pool->free_list != nullptr) {
        void *item = pool->free_list;
        if (tracked(pool)) {
            uint32_t *word;
            uint32_t mask;
            // The check runs before the list is changed, so an error leaves the free list as it
            // was.
            if (!locate_item(pool, item, &word, &mask)) {
                zv_err("zv_memory_pool_allocate: corrupt free list (%p is no pool member)", item);
                set_error(error, EINVAL);
                return nullptr;
            }
            *word |= mask;
        }
        // The item is unlinked before it is cleared, because the link lives in its first bytes.
        // Clearing also removes that link and the former user's data.
        pop_free_list(pool);
        if (pool->flags & ZV_MEMORY_POOL_ZERO_FILL)
            memset(item, 0, pool->item_size);
        unlock_pool(lock);
        return item;
    }

    // Both pointers are null in a new pool, so the first allocation also comes through here. Later
    // they meet exactly, because a chunk is its header plus a whole number of items.
    if (pool->bump == pool->chunk_end && !add_chunk(pool)) {
        zv_err("Unable to allocate memory for pool!");
        set_error(error, ENOMEM);
        return nullptr;
    }
    if (tracked(pool)) {
        // The bump pointer always cuts from the last chunk, and the word and mask advance with it.
        // After 32 items the mask shifts out to 0 and the next word starts at bit 0.
        auto *header = reinterpret_cast<uint32_t *>(pool->chunks[pool->chunk_count - 1]);
        header[pool->bitmap_word] |= pool->bitmap_mask;
        pool->bitmap_mask <<= 1;
        if (pool->bitmap_mask == 0) {
            pool->bitmap_word++;
            pool->bitmap_mask = 1;
        }
    }
    void *item = pool->bump;
    pool->bump += pool->item_size;
    unlock_pool(lock);
    return item;
}

int zv_memory_pool_free_item(zv_memory_pool_t *pool, void *item) {
    if (pool == nullptr || item == nullptr)
        return EINVAL;
    zv::mutex_guard lock(pool_mutex(pool));
    if (lock.error() != 0)
        return lock.error();
    if (tracked(pool)) {
        uint32_t *word;
        uint32_t mask;
        if (!locate_item(pool, item, &word, &mask)) {
            zv_err("Attempt to free an invalid pool member");
            return EINVAL;
        }
        // A clear bit means the item was already freed or never handed out. Linking it again could
        // put it on the list twice and give it to two callers.
        if ((*word & mask) == 0) {
            zv_err("Attempt to free an unallocated pool member");
            return EINVAL;
        }
        *word &= ~mask;
    }
    push_free_list(pool, item);
    // The item is already back on the list here, so an error from unlocking does not undo the
    // free.
    return unlock_pool(lock);
}

uint64_t zv_memory_pool_active_members(zv_memory_pool_t *pool) {
    if (pool == nullptr)
        return 0;
    zv::mutex_guard lock(pool_mutex(pool));
    if (pool->chunk_count == 0)
        return 0;
    // Only the newest chunk can have uncut items. Two chunks of 32 with 20 uncut and 5 on the free
    // list give 64 - 20 - 5 = 39.
    uint64_t unused = static_cast<uint64_t>(pool->chunk_end - pool->bump) / pool->item_size;
    return pool->chunk_count * pool->granularity - unused - pool->free_count;
}

void zv_memory_pool_destroy(zv_memory_pool_t *pool) {
    if (pool == nullptr)
        return;
    // No other thread may still be using the pool. Items still handed out become invalid too,
    // since they lie inside the chunks freed below.
    if (threadsafe(pool) && zv_mutex_destroy(&pool->mutex) != 0)
        zv_err("Unable to destroy memory pool mutex!");
    for (uint64_t i = 0; i < pool->chunk_count; i++) {
        free(pool->chunks[i]);
        mallocs_down();
    }
    if (pool->chunks != nullptr) {
        free(pool->chunks);
        mallocs_down();
    }
    if (pool->chains != nullptr) {
        free(pool->chains);
        mallocs_down();
    }
    free(pool);
    mallocs_down();
}

} // extern "C"

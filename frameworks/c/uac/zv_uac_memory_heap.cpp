/*
 * zv_uac_memory_heap.cpp - arenas, their chunk and controller caches, and the
 * framework's checked allocation wrappers.
 */
#include "zv_uac_memory_heap.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <libxml/globals.h>

#include "zv_log.h"
#include "zv_str.h"
#include "zv_thread.h"

// Carves small blocks from the front of fixed-size chunks and frees them only together, by giving
// back whole chunks. A heap is a list of chunks whose head, current, is the one being carved; a
// request that does not fit there pushes a chunk from the cache or the system to the front. Reset
// and release walk the list and return each chunk by its used value, which thus also tells
// standard chunks from oversized blocks. Controllers are recycled through a second cache. The
// caches and heap counters are shared between threads, while a heap's own list is changed without
// a lock.
struct memory_heap_chunk {
    memory_heap_chunk *next; /* next chunk of the heap, or of the chunk cache */
    size_t used;             /* bytes of the data area in use; an oversized block's size */
    void *last_alloc;        /* most recent block carved from this chunk */
};

// Carving aligns offsets within the data area, not addresses. Since chunk_data starts right after
// the header, an aligned offset gives an aligned address only while the header size is a multiple
// of 8.
static_assert(sizeof(memory_heap_chunk) % 8 == 0, "chunk data must start 8-aligned");

namespace {

unsigned char *chunk_data(memory_heap_chunk *chunk) {
    return reinterpret_cast<unsigned char *>(chunk + 1);
}

/* Formats the " (note)" tail of the allocation failure lines. */
void note_suffix(char *out, size_t size, const char *note) {
    out[0] = '\0';
    if (!note)
        return;
    char cut[1024];
    zv_str_ncpy(cut, note, sizeof(cut));
    zv_str_printf_to(out, size, nullptr, " (%s)", cut);
}

void *default_os_malloc(size_t bytes) {
    void *block = malloc(bytes);
    if (!block) {
        char tail[1100];
        note_suffix(tail, sizeof(tail), "Memory Heap Chunk");
        zv_err("malloc failed.  file: %s  line: %d  bytes: %zu%s", __FILE__, __LINE__, bytes, tail);
    }
    return block;
}

void default_os_free(void *block) {
    free(block);
}

// Both caches are initialised statically, so no first-use race exists.
// Lock order: never hold both; each is taken alone and briefly.
zv_mutex_t g_chunk_cache_mutex = ZV_MUTEX_INITIALIZER;
// Linked through next. Its length has no cap: chunks leave it when a heap takes one or when
// memory_heap_flush_cache empties it.
memory_heap_chunk *g_chunk_cache = nullptr;
zv_mutex_t g_heap_cache_mutex = ZV_MUTEX_INITIALIZER;
memory_heap_t *g_heap_cache = nullptr; /* linked through the controller's first field */

std::atomic<int64_t> g_heaps_created{0};
std::atomic<int64_t> g_heaps_released{0};

char g_empty_string[1] = {'\0'};

// The heap's own callback replaces the global one; the two are not both called. With neither set,
// the failure shows only in the caller's result.
void call_fail_callback(memory_heap_fail_callback_t own, size_t bytes, void *priv) {
    memory_heap_fail_callback_t cb = own ? own : g_malloc_fail_callback;
    if (cb)
        cb(bytes, priv);
}

// Returns NULL both for an empty cache and for a failed lock, so the caller then asks the system.
// The chunk still carries its old next, used and last_alloc, which memory_heap_malloc must
// overwrite.
memory_heap_chunk *take_cached_chunk() {
    memory_heap_chunk *chunk = nullptr;
    zv::mutex_guard lock(&g_chunk_cache_mutex);
    if (lock && g_chunk_cache) {
        chunk = g_chunk_cache;
        g_chunk_cache = chunk->next;
    }
    return chunk;
}

/* Standard chunks go to the cache; oversized blocks back to the system. */
void give_back_chunk(memory_heap_chunk *chunk) {
    // A block of exactly 65536 bytes passes this test too. Its allocation is as large as a
    // standard chunk's, so it can be reused as one. If the lock fails, the chunk falls through to
    // the system.
    if (chunk->used <= MEMORY_HEAP_CHUNK_SIZE) {
        zv::mutex_guard lock(&g_chunk_cache_mutex);
        if (lock) {
            chunk->next = g_chunk_cache;
            g_chunk_cache = chunk;
            return;
        }
    }
    memory_heap_os_free(chunk);
}

void give_back_all_chunks(memory_heap_t *heap) {
    memory_heap_chunk *chunk = heap->current;
    heap->current = nullptr;
    while (chunk) {
        // Read next first: give_back_chunk either relinks the chunk into the cache or frees it.
        memory_heap_chunk *next = chunk->next;
        give_back_chunk(chunk);
        chunk = next;
    }
}

} // namespace

void *(*memory_heap_os_malloc)(size_t bytes) = default_os_malloc;
void (*memory_heap_os_free)(void *block) = default_os_free;
memory_heap_fail_callback_t g_malloc_fail_callback = nullptr;

int memory_heap_create(memory_heap_t **heap, void *priv, memory_heap_fail_callback_t callback) {
    ZV_ASSERT_ARG(heap != nullptr);
    if (!heap)
        return EINVAL;
    memory_heap_t *h = nullptr;
    {
        zv::mutex_guard lock(&g_heap_cache_mutex);
        if (lock && g_heap_cache) {
            h = g_heap_cache;
            g_heap_cache = *reinterpret_cast<memory_heap_t **>(h);
        }
    }
    if (h) {
        // A cached controller holds the cache link in its first field, which is priv, as well as
        // values of its former heap. Clearing it also makes current NULL, so the new heap starts
        // empty.
        memset(h, 0, sizeof(*h));
    } else {
        h = static_cast<memory_heap_t *>(
            ZV_UAC_CALLOC(sizeof(memory_heap_t), "Memory heap controller"));
        if (!h) {
            *heap = nullptr;
            call_fail_callback(callback, sizeof(memory_heap_t), priv);
            // Unlike the historical contract, failure is reported: a caller
            // that trusted a 0 here would go on with a NULL heap.
            return ENOMEM;
        }
    }
    h->priv = priv;
    h->fail_callback = callback;
    g_heaps_created.fetch_add(1, std::memory_order_relaxed);
    *heap = h;
    return 0;
}

void *memory_heap_malloc(memory_heap_t *heap, size_t size, size_t alignment) {
    ZV_ASSERT_ARG(heap != nullptr);
    ZV_ASSERT_ARG(size != 0);
    ZV_ASSERT_ARG(alignment <= 8);
    if (!heap)
        return nullptr;
    if (alignment == 0 || alignment > 8)
        alignment = 8;

    if (size >= MEMORY_HEAP_CHUNK_SIZE) {
        // Without this check the addition of the header size could wrap around and yield a block
        // far smaller than requested.
        if (size > SIZE_MAX - sizeof(memory_heap_chunk)) {
            call_fail_callback(heap->fail_callback, size, heap->priv);
            return nullptr;
        }
        size_t bytes = size + sizeof(memory_heap_chunk);
        auto *block = static_cast<memory_heap_chunk *>(memory_heap_os_malloc(bytes));
        if (!block) {
            call_fail_callback(heap->fail_callback, bytes, heap->priv);
            return nullptr;
        }
        block->used = size;
        block->last_alloc = chunk_data(block);
        if (heap->current) {
            // The current chunk stays current: it may still have room.
            block->next = heap->current->next;
            // Linking behind the current chunk leaves that chunk's last_alloc as it was, so
            // memory_heap_reduce_last_alloc still refers to the earlier small block and not to
            // this one.
            heap->current->next = block;
        } else {
            block->next = nullptr;
            // As current, this block has no room left, so the next small request puts a standard
            // chunk in front of it.
            heap->current = block;
        }
        return block->last_alloc;
    }

    memory_heap_chunk *chunk = heap->current;
    if (chunk) {
        // Rounds up to the next multiple of the alignment: with 13 bytes used and alignment 8, (13
        // + 7) / 8 * 8 gives 16, and a request of 100 bytes then leaves used at 116.
        size_t offset = (chunk->used + alignment - 1) / alignment * alignment;
        chunk->used = offset;
        // The first test must come before the subtraction: when current is an oversized block,
        // offset exceeds 65536 and the unsigned difference would wrap to a huge value.
        if (offset <= MEMORY_HEAP_CHUNK_SIZE && size <= MEMORY_HEAP_CHUNK_SIZE - offset) {
            void *block = chunk_data(chunk) + offset;
            chunk->used = offset + size;
            chunk->last_alloc = block;
            return block;
        }
    }

    chunk = take_cached_chunk();
    if (!chunk) {
        size_t bytes = MEMORY_HEAP_CHUNK_SIZE + sizeof(memory_heap_chunk);
        chunk = static_cast<memory_heap_chunk *>(memory_heap_os_malloc(bytes));
        if (!chunk) {
            call_fail_callback(heap->fail_callback, bytes, heap->priv);
            return nullptr;
        }
    }
    // The former current chunk stays in the list so that it is released with the heap, but its
    // remaining room is not searched while a newer chunk is in front.
    chunk->next = heap->current;
    heap->current = chunk;
    // No fit test is needed, because size is below 65536 here, and offset 0 suits every allowed
    // alignment.
    chunk->used = size;
    chunk->last_alloc = chunk_data(chunk);
    return chunk->last_alloc;
}

void *memory_heap_calloc(memory_heap_t *heap, size_t size, size_t alignment) {
    void *block = memory_heap_malloc(heap, size, alignment);
    if (block && size)
        memset(block, 0, size);
    return block;
}

char *memory_heap_strdup(memory_heap_t *heap, const char *text) {
    ZV_ASSERT_ARG(heap != nullptr);
    ZV_ASSERT_ARG(text != nullptr);
    if (!heap || !text)
        return nullptr;
    // The shared string belongs to no chunk, so it stays valid after the heap is reset or
    // released.
    if (text[0] == '\0')
        return g_empty_string;
    size_t len = strlen(text);
    auto *copy = static_cast<char *>(memory_heap_malloc(heap, len + 1, 1));
    if (copy)
        memcpy(copy, text, len + 1);
    return copy;
}

int memory_heap_reduce_last_alloc(memory_heap_t *heap, size_t new_size, void *block) {
    memory_heap_chunk *chunk = heap ? heap->current : nullptr;
    if (!chunk) {
        zv_err("Empty heap passed to memory_heap_reduce_last_alloc()");
        return EINVAL;
    }
    // This comes before the pointer check, so with an oversized current block the call returns 0
    // whatever block is passed.
    if (chunk->used > MEMORY_HEAP_CHUNK_SIZE) {
        zv_err("Attempt to return memory to an odd sized chunk.  Non-fatal.");
        return 0;
    }
    if (!block || block != chunk->last_alloc) {
        zv_err("Obsolete base pointer passed to memory_heap_reduce_last_alloc()");
        return EINVAL;
    }
    size_t offset = static_cast<size_t>(static_cast<unsigned char *>(block) - chunk_data(chunk));
    // The difference is the block's present size. For a block at offset 16 with used at 116 it is
    // 100; shrinking to 40 sets used to 56, where the next carving starts.
    if (chunk->used - offset < new_size) {
        zv_err("Attempt to increase allocation size in memory_heap_reduce_last_alloc()");
        return EINVAL;
    }
    chunk->used = offset + new_size;
    // Reached only when the block began at offset 0 and shrinks to 0 bytes. The next chunk in the
    // list becomes current again, and its own last_alloc is then the block that can be shrunk.
    if (chunk->used == 0) {
        heap->current = chunk->next;
        give_back_chunk(chunk);
    }
    return 0;
}

// For a text of 5 characters in a 10240-byte last block, 6 bytes are kept and the rest can be
// carved again. A NULL text is passed on as a NULL block, so that the shared checks log it and
// choose the result.
int memory_heap_trim_string_allocation(memory_heap_t *heap, char *text) {
    if (!text)
        return memory_heap_reduce_last_alloc(heap, 0, nullptr);
    return memory_heap_reduce_last_alloc(heap, strlen(text) + 1, text);
}

int memory_heap_reset(memory_heap_t *heap) {
    if (!heap)
        return EINVAL;
    // The private pointer and failure callback stay set, so the heap can be used again at once.
    give_back_all_chunks(heap);
    return 0;
}

int memory_heap_release(memory_heap_t **heap) {
    ZV_ASSERT_ARG(heap != nullptr && *heap != nullptr);
    if (!heap || !*heap)
        return 0;
    memory_heap_t *h = *heap;
    *heap = nullptr;
    // Chunks go back before the controller cache is locked, because give_back_chunk takes the
    // chunk cache mutex and the two must not be held together.
    give_back_all_chunks(h);
    g_heaps_released.fetch_add(1, std::memory_order_relaxed);
    zv::mutex_guard lock(&g_heap_cache_mutex);
    if (lock) {
        *reinterpret_cast<memory_heap_t **>(h) = g_heap_cache;
        g_heap_cache = h;
    } else {
        free(h);
    }
    return 0;
}

// Each list is detached under its mutex and freed after unlocking, so other threads do not wait
// for the frees. Chunks in use by heaps are not in the cache and stay untouched.
void memory_heap_flush_cache(void) {
    memory_heap_chunk *chunks = nullptr;
    {
        zv::mutex_guard lock(&g_chunk_cache_mutex);
        if (lock) {
            chunks = g_chunk_cache;
            g_chunk_cache = nullptr;
        }
    }
    while (chunks) {
        memory_heap_chunk *next = chunks->next;
        memory_heap_os_free(chunks);
        chunks = next;
    }
    memory_heap_t *heaps = nullptr;
    {
        zv::mutex_guard lock(&g_heap_cache_mutex);
        if (lock) {
            heaps = g_heap_cache;
            g_heap_cache = nullptr;
        }
    }
    while (heaps) {
        memory_heap_t *next = *reinterpret_cast<memory_heap_t **>(heaps);
        // Controllers come from zv_uac_calloc, so they go back with free.
        free(heaps);
        heaps = next;
    }
}

// The two counters are loaded separately, so the figure can be briefly off while other threads
// create or release heaps. Controllers waiting in the cache count as released.
int64_t memory_heap_allocated_heaps(void) {
    return g_heaps_created.load(std::memory_order_relaxed) -
           g_heaps_released.load(std::memory_order_relaxed);
}

memory_heap_fail_callback_t
memory_heap_declare_malloc_fail_global_callback(memory_heap_fail_callback_t callback) {
    memory_heap_fail_callback_t old = g_malloc_fail_callback;
    g_malloc_fail_callback = callback;
    return old;
}

memory_heap_fail_callback_t
memory_heap_declare_malloc_fail_callback(memory_heap_t *heap,
                                         memory_heap_fail_callback_t callback) {
    ZV_ASSERT_ARG(heap != nullptr);
    if (!heap)
        return nullptr;
    memory_heap_fail_callback_t old = heap->fail_callback;
    heap->fail_callback = callback;
    return old;
}

// A heap holding just an oversized block is not empty, since that block is then its current chunk.
int memory_heap_is_empty(const memory_heap_t *heap) {
    return !heap || heap->current == nullptr;
}

void *memory_heap_get_private(const memory_heap_t *heap) {
    return heap ? heap->priv : nullptr;
}

void *zv_uac_malloc(size_t size, const char *note, const char *file, int line) {
    void *p = malloc(size);
    if (!p) {
        char tail[1100];
        note_suffix(tail, sizeof(tail), note);
        zv_err("malloc failed.  file: %s  line: %d  bytes: %zu%s", file ? file : "", line, size,
               tail);
    }
    return p;
}

void *zv_uac_calloc(size_t size, const char *note, const char *file, int line) {
    void *p = calloc(1, size);
    if (!p) {
        char tail[1100];
        note_suffix(tail, sizeof(tail), note);
        zv_err("calloc failed.  file: %s  line: %d  bytes: %zu%s", file ? file : "", line, size,
               tail);
    }
    return p;
}

// A NULL text takes the same path as a failed copy: it is logged and NULL is returned.
char *zv_uac_strdup(const char *text, const char *note, const char *file, int line) {
    char *p = text ? strdup(text) : nullptr;
    if (!p) {
        char tail[1100];
        note_suffix(tail, sizeof(tail), note);
        zv_err("strdup failed.  file: %s  line: %d  src: %s%s", file ? file : "", line,
               text ? text : "<NULL>", tail);
    }
    return p;
}

// xmlFree is a replaceable libxml2 hook, so memory from that library must go back through it;
// plain free would mismatch a replaced allocator.
void zv_uac_call_uacFree(void *ptr) {
    if (ptr)
        xmlFree(ptr);
}

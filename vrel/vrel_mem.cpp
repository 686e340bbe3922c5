/*
 * vrel_mem.cpp - the engine's replaceable memory hooks.
 */
#include "vrel_mem.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Routes the engine's heap calls through three process-wide function pointers, which hold the C
// library's functions until vrel_mem_config replaces them as a set; the helpers below add null
// handling, zeroing and copying on top.
vrel_mem_alloc_f g_vrel_mem_alloc = malloc;
vrel_mem_realloc_f g_vrel_mem_realloc = realloc;
vrel_mem_free_f g_vrel_mem_free = free;

void vrel_mem_config(vrel_mem_alloc_f alloc, vrel_mem_realloc_f realloc_fn,
                     vrel_mem_free_f free_fn) {
    g_vrel_mem_alloc = alloc;
    g_vrel_mem_realloc = realloc_fn;
    g_vrel_mem_free = free_fn;
}

vrel_mem_alloc_f vrel_mem_get_alloc_f(void) {
    return g_vrel_mem_alloc;
}

vrel_mem_realloc_f vrel_mem_get_realloc_f(void) {
    return g_vrel_mem_realloc;
}

vrel_mem_free_f vrel_mem_get_free_f(void) {
    return g_vrel_mem_free;
}

void *vrel_mem_alloc(size_t size) {
    return g_vrel_mem_alloc(size);
}

void *vrel_mem_realloc(void *ptr, size_t size) {
    return g_vrel_mem_realloc(ptr, size);
}

void vrel_mem_free(void *ptr) {
    if (ptr != nullptr)
        g_vrel_mem_free(ptr);
}

void *vrel_mem_calloc(size_t count, size_t size) {
    // Dividing avoids the wrap that count * size could suffer: a wrapped product would allocate a
    // short block that looks valid. A size of 0 is let through to the hook.
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    void *p = g_vrel_mem_alloc(count * size);
    if (p != nullptr)
        memset(p, 0, count * size);
    return p;
}

char *vrel_mem_strdup(const char *text) {
    if (text == nullptr)
        return nullptr;
    // The terminator is counted, so "abc" takes 4 bytes.
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(g_vrel_mem_alloc(n));
    if (p != nullptr)
        memcpy(p, text, n);
    return p;
}

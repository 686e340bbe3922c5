/*
 * zv_poison.h - memory a pool keeps for reuse, marked unaddressable for the
 * address sanitizer while kept, so a use after its release still shows.
 * Without the sanitizer the marks cost nothing.
 */
#ifndef ZV_POISON_H
#define ZV_POISON_H

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZV_POISON(p, n) ((void)(p), (void)(n))
#define ZV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#endif /* ZV_POISON_H */

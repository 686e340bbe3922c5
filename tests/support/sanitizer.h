// Which sanitizer a test executable runs under, for the few checks that
// misuse an interface on purpose (a sanitizer reports such misuse by design).
#pragma once

#include <stdint.h>

// The type-check cache of the undefined-behaviour sanitizer's runtime; NULL
// without it.
extern "C" __attribute__((weak)) uintptr_t __ubsan_vptr_type_cache[];

namespace zvtest {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The address sanitizer keeps freed memory aside and pads what it hands out: a process's
// resident size under it says little about what the code holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Whether the undefined-behaviour checker's type check runs (its runtime is
// linked in). That check makes a pipe to probe memory, and without two free
// descriptors it reports every object it has not met before as of a wrong
// type and stops the process.
inline bool undefined_sanitizer() {
    return __ubsan_vptr_type_cache != nullptr;
}

} // namespace zvtest

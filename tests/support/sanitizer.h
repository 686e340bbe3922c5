// Which sanitizer a test executable runs under, for the few checks that
// misuse an interface on purpose (a sanitizer reports such misuse by design).
#pragma once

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

} // namespace zvtest

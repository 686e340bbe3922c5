// Makes the next allocations through operator new fail, for tests of what
// the code does when memory runs out:
//
//   zvtest::fail_next_allocations(1);     // the next operator new throws std::bad_alloc
//   int rc = f();
//   ASSERT_EQ(zvtest::unused_allocation_failures(), 0);   // f did allocate
//   EXPECT_EQ(rc, ENOMEM);
//
// It replaces the global operator new and delete, so include it in one test
// file of an executable only (every test file is an executable of its own).
#pragma once

#include <stdlib.h>

#include <atomic>
#include <new>

namespace zvtest {

// Allocations still to fail.
inline std::atomic<int> g_failing_allocations{0};

inline void fail_next_allocations(int count) {
    g_failing_allocations.store(count);
}

// Failures armed by fail_next_allocations that no allocation has used yet;
// clears them, so that a test's own checks can allocate again.
inline int unused_allocation_failures() {
    return g_failing_allocations.exchange(0);
}

} // namespace zvtest

// Not inlined: the compiler would pair the malloc and free across the call sites.
__attribute__((noinline)) void *operator new(size_t size) {
    int left = zvtest::g_failing_allocations.load();
    while (left > 0) {
        if (zvtest::g_failing_allocations.compare_exchange_weak(left, left - 1))
            throw std::bad_alloc();
    }
    if (void *p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

__attribute__((noinline)) void operator delete(void *p) noexcept {
    free(p);
}

__attribute__((noinline)) void operator delete(void *p, size_t) noexcept {
    free(p);
}

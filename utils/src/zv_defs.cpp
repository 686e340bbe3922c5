#include "zv_defs.h"

#include <atomic>

#include "zv_defs_internal.h"

int g_zv_asserts_active = 1;
uint64_t g_zv_asserts_skipped = 0;

void zv_assert_failed(void) {
    if (g_zv_asserts_active)
        return;
    // The counter is a plain exported integer; an atomic reference keeps
    // concurrent failures from losing counts.
    std::atomic_ref<uint64_t>(g_zv_asserts_skipped).fetch_add(1, std::memory_order_relaxed);
}

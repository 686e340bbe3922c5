/*
 * vrel_ds_bufmem.cpp - populated memory for the receiving path's buffers (see
 * the header).
 */
#include "vrel_ds_bufmem.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr size_t k_huge = 2u << 20;

size_t page_size() {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096u;
}

size_t round_up(size_t v, size_t to) {
    return (v + to - 1) / to * to;
}

/* The mapping's length for |size|: whole huge pages from 2 MiB on, whole pages below. */
size_t mapped_length(size_t size) {
    return size >= k_huge ? round_up(size, k_huge) : round_up(size, page_size());
}

} // namespace

extern "C" {

uint8_t *vrel_ds_bufmem_alloc(size_t size, int populate) {
    if (size == 0 || size > SIZE_MAX - 2 * k_huge) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t len = mapped_length(size);
    const bool huge = size >= k_huge;
    // A huge-page buffer is cut out of a mapping one huge page longer, on a 2 MiB boundary.
    const size_t whole = huge ? len + k_huge : len;
    void *m = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    auto *p = static_cast<uint8_t *>(m);
    if (huge) {
        const auto start = reinterpret_cast<uintptr_t>(m);
        const size_t head = round_up(start, k_huge) - start;
        if (head > 0)
            munmap(m, head);
        if (k_huge - head > 0)
            munmap(p + head + len, k_huge - head);
        p += head;
        (void)madvise(p, len, MADV_HUGEPAGE); // a system without them keeps small pages
    }
    // Populate now; a kernel that lacks the advice gets each page touched instead.
    if (populate && madvise(p, len, MADV_POPULATE_WRITE) != 0) {
        const size_t step = page_size();
        for (size_t o = 0; o < len; o += step)
            static_cast<volatile uint8_t *>(p)[o] = 0;
    }
    return p;
}

void vrel_ds_bufmem_free(uint8_t *mem, size_t size) {
    if (mem == nullptr || size == 0)
        return;
    munmap(mem, mapped_length(size));
}

} // extern "C"

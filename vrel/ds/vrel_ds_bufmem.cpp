/*
 * vrel_ds_bufmem.cpp - memory for the receiving path's buffers and the budget
 * of the process's disk rings (see the header).
 */
#include "vrel_ds_bufmem.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "zv_log.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr size_t k_huge = 2u << 20;

vrel_ds_bufmem_budget_t g_ring_budget{0};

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

bool size_ok(size_t size) {
    return size != 0 && size <= SIZE_MAX - 2 * k_huge;
}

std::atomic_ref<uint64_t> used_of(const vrel_ds_bufmem_budget_t *b) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(b->used));
}

/* The number in the control-group file |path| ("max" and anything unreadable: 0). */
uint64_t cgroup_limit(const std::string &path) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return 0;
    char text[64] = "";
    const bool got = fgets(text, sizeof(text), f) != nullptr;
    fclose(f);
    if (!got || text[0] < '0' || text[0] > '9')
        return 0;
    return strtoull(text, nullptr, 10);
}

/* The lowest |file| of the group |group| below |root| and of the groups above it (0: none). */
uint64_t lowest_limit(const char *root, std::string group, const char *file) {
    while (!group.empty() && (group.back() == '\n' || group.back() == '/'))
        group.pop_back();
    uint64_t lowest = 0;
    for (;;) {
        const uint64_t v = cgroup_limit(root + group + "/" + file);
        if (v != 0 && (lowest == 0 || v < lowest))
            lowest = v;
        const size_t slash = group.rfind('/');
        if (group.empty() || slash == std::string::npos)
            return lowest;
        group.resize(slash);
    }
}

/*
 * The memory limit of this process's control groups: memory.max of the unified hierarchy, or
 * memory.limit_in_bytes of the memory controller's (whose "no limit" is a number larger than any
 * memory); the lowest set, 0 when none is.
 */
uint64_t cgroup_memory() {
    FILE *f = fopen("/proc/self/cgroup", "re");
    if (f == nullptr)
        return 0;
    char line[4096];
    uint64_t lowest = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        // "<id>:<controllers>:<path>"; the unified hierarchy has id 0 and no controllers.
        char *a = strchr(line, ':');
        char *b = a != nullptr ? strchr(a + 1, ':') : nullptr;
        if (b == nullptr)
            continue;
        const std::string controllers(a + 1, b);
        uint64_t v = 0;
        if (strncmp(line, "0::", 3) == 0)
            v = lowest_limit("/sys/fs/cgroup", b + 1, "memory.max");
        else if (("," + controllers + ",").find(",memory,") != std::string::npos)
            v = lowest_limit("/sys/fs/cgroup/memory", b + 1, "memory.limit_in_bytes");
        if (v != 0 && (lowest == 0 || v < lowest))
            lowest = v;
    }
    fclose(f);
    return lowest;
}

} // namespace

extern "C" {

uint8_t *vrel_ds_bufmem_alloc(size_t size, int populate) {
    if (!size_ok(size)) {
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
        if (populate == VREL_DS_BUFMEM_LAZY)
            (void)madvise(p, len, MADV_HUGEPAGE); // a system without them keeps small pages
    }
    if (populate == VREL_DS_BUFMEM_POPULATE)
        (void)vrel_ds_bufmem_populate(p, size); // unpopulated, the pages come as written
    return p;
}

int vrel_ds_bufmem_populate(uint8_t *mem, size_t size) {
    if (mem == nullptr || !size_ok(size))
        return EINVAL;
    // Asked of the kernel only: it fails where memory is short, where touching the pages
    // would have the process killed instead.
    for (;;) {
        if (madvise(mem, mapped_length(size), MADV_POPULATE_WRITE) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

void vrel_ds_bufmem_free(uint8_t *mem, size_t size) {
    if (mem == nullptr || size == 0)
        return;
    munmap(mem, mapped_length(size));
}

size_t vrel_ds_bufmem_mapped_size(size_t size) {
    return size_ok(size) ? mapped_length(size) : 0;
}

int vrel_ds_bufmem_budget_take(vrel_ds_bufmem_budget_t *budget, uint64_t n, uint64_t limit) {
    if (budget == nullptr)
        return EINVAL;
    if (n == 0)
        return 0;
    std::atomic_ref<uint64_t> used = used_of(budget);
    uint64_t now = used.load();
    do {
        if (now > limit || n > limit - now)
            return ENOMEM;
    } while (!used.compare_exchange_weak(now, now + n));
    return 0;
}

void vrel_ds_bufmem_budget_give(vrel_ds_bufmem_budget_t *budget, uint64_t n) {
    if (budget == nullptr)
        return;
    std::atomic_ref<uint64_t> used = used_of(budget);
    uint64_t now = used.load();
    while (!used.compare_exchange_weak(now, n > now ? 0 : now - n)) {
    }
    if (n > now)
        zv_err("Buffer budget: %llu bytes given back, only %llu taken",
               static_cast<unsigned long long>(n), static_cast<unsigned long long>(now));
}

uint64_t vrel_ds_bufmem_budget_used(const vrel_ds_bufmem_budget_t *budget) {
    return budget != nullptr ? used_of(budget).load() : 0;
}

uint64_t vrel_ds_bufmem_budget_left(const vrel_ds_bufmem_budget_t *budget, uint64_t limit) {
    const uint64_t used = vrel_ds_bufmem_budget_used(budget);
    return used < limit ? limit - used : 0;
}

vrel_ds_bufmem_budget_t *vrel_ds_bufmem_ring_budget(void) {
    return &g_ring_budget;
}

uint64_t vrel_ds_bufmem_system_memory(void) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    uint64_t mem = pages > 0 ? static_cast<uint64_t>(pages) * page_size() : 0;
    const uint64_t group = cgroup_memory();
    if (group != 0 && (mem == 0 || group < mem))
        mem = group;
    return mem;
}

} // extern "C"

// The receiver's retransmission table at a million outstanding blocks: adding
// a gap, freeing a block by its request index, and collecting due requests
// 240 at a time as a retransmission request does.
#include <benchmark/benchmark.h>

#include <cstring>

#include "vrel_rbt.h"
#include "vrel_rex.h"

namespace {

uint32_t g_now_ms = 1000000;
uint32_t bench_clock() {
    return g_now_ms;
}

// Add and remove by index with the table kept full around one free entry.
void BM_RexAddRemoveFull(benchmark::State &state) {
    rex_t rex;
    std::memset(&rex, 0, sizeof(rex));
    rex_init(&rex, 0, 0, bench_clock, nullptr);
    const uint32_t capacity = REX_DEFAULT_TABLE_SIZE - 1;
    for (uint64_t b = 1; b < capacity; b++)
        rex_add(&rex, b, REX_ADD_NOW);
    uint64_t next = capacity;
    uint32_t idx = capacity;
    for (auto _ : state) {
        rex_add(&rex, next, REX_ADD_NOW);
        benchmark::DoNotOptimize(rex_remove(&rex, next, idx));
        next++;
    }
    rex_fini(&rex);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RexAddRemoveFull);

// Collect every one of a million due blocks once (re-armed blocks come back filtered).
void BM_RexTickMillion(benchmark::State &state) {
    const uint32_t capacity = REX_DEFAULT_TABLE_SIZE - 1;
    uint64_t blocks[240];
    uint32_t idx[240];
    auto seen_filter = [](void *, uint64_t) { return 0; };
    for (auto _ : state) {
        state.PauseTiming();
        rex_t rex;
        std::memset(&rex, 0, sizeof(rex));
        rex_init(&rex, 0, 0, bench_clock, nullptr);
        for (uint64_t b = 1; b <= capacity; b++)
            rex_add(&rex, b, REX_ADD_NOW);
        g_now_ms += 10;
        state.ResumeTiming();
        uint64_t got = 0;
        while (got < capacity) {
            uint32_t n = rex_tick_if(&rex, seen_filter, nullptr, blocks, idx, 240, 0);
            if (n == 0)
                break;
            got += n;
        }
        benchmark::DoNotOptimize(got);
        state.PauseTiming();
        rex_fini(&rex);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * capacity);
}
BENCHMARK(BM_RexTickMillion)->Unit(benchmark::kMillisecond);

// The transmitter's request tree: insert a request, take the lowest.
void BM_RbtInsertGetmin(benchmark::State &state) {
    rbt_t *t = rbt_init(RBT_TX_NODES);
    uint64_t key = 1;
    for (uint64_t i = 0; i < RBT_TX_NODES - 1; i++)
        rbt_insert(t, (i * 7919) % 1000003 + 1, 0, 0);
    for (auto _ : state) {
        uint64_t b;
        rbt_getmin(t, &b, nullptr, nullptr);
        key = (key * 6364136223846793005ull + 1442695040888963407ull);
        rbt_insert(t, key % 1000003 + 1, 0, 0);
    }
    rbt_free(t);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RbtInsertGetmin);

} // namespace

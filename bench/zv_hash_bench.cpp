// Insert and look up 100,000 string keys in a string table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zv_hash.h"

namespace {

// Times a string table being filled and being searched, for keys that are present and keys that
// are not. One shared key list feeds every run, and each key is also stored as its own value. The
// insert runs build and free a table in each iteration, while the lookup runs fill one table
// before timing starts. Rates are per key, so one iteration counts as 100,000 items.
constexpr int kKeys = 100000;

const std::vector<std::string> &keys() {
    // Built on the first call only. Each benchmark calls keys() before its timed loop, so making
    // the strings is never measured.
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(kKeys);
        // The largest product, 99999 * 7919 = 791,892,081, still fits in an int, so the keys are
        // all distinct.
        for (int i = 0; i < kKeys; i++)
            v.push_back("/data/transfer/file-" + std::to_string(i * 7919) + ".bin");
        return v;
    }();
    return k;
}

zv_hash_table_t *new_table(uint64_t size) {
    return zv_hash_table_alloc(size, zv_str_hash, zv_str_cmp, zv_str_dup, zv_str_dup, free, free);
}

// From a small table, so the timing includes every growth step.
void BM_InsertGrowing(benchmark::State &state) {
    const auto &k = keys();
    for (auto _ : state) {
        zv_hash_table_t *t = new_table(16);
        for (const auto &s : k)
            benchmark::DoNotOptimize(zv_hash_table_insert(t, s.c_str(), s.c_str()));
        // Freeing is inside the timed loop, so the insert figures include tearing the table down.
        zv_hash_table_free(t);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_InsertGrowing)->Unit(benchmark::kMillisecond);

void BM_InsertPresized(benchmark::State &state) {
    const auto &k = keys();
    for (auto _ : state) {
        // Asks for 200,000 places for 100,000 keys; set against BM_InsertGrowing, this shows what
        // growth costs.
        zv_hash_table_t *t = new_table(2 * kKeys);
        for (const auto &s : k)
            benchmark::DoNotOptimize(zv_hash_table_insert(t, s.c_str(), s.c_str()));
        zv_hash_table_free(t);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_InsertPresized)->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State &state) {
    const auto &k = keys();
    zv_hash_table_t *t = new_table(16);
    for (const auto &s : k)
        zv_hash_table_insert(t, s.c_str(), s.c_str());
    for (auto _ : state) {
        for (const auto &s : k)
            benchmark::DoNotOptimize(zv_hash_table_find(t, s.c_str()));
    }
    zv_hash_table_free(t);
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond);

void BM_FindMissing(benchmark::State &state) {
    const auto &k = keys();
    zv_hash_table_t *t = new_table(16);
    for (const auto &s : k)
        zv_hash_table_insert(t, s.c_str(), s.c_str());
    // Built before timing. Stored keys end in ".bin" and these in ".missing", so no lookup can
    // hit.
    std::vector<std::string> absent;
    absent.reserve(kKeys);
    for (const auto &s : k)
        absent.push_back(s + ".missing");
    for (auto _ : state) {
        for (const auto &s : absent)
            benchmark::DoNotOptimize(zv_hash_table_find(t, s.c_str()));
    }
    zv_hash_table_free(t);
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_FindMissing)->Unit(benchmark::kMillisecond);

} // namespace

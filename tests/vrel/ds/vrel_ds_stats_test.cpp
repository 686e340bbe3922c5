/*
 * Checks the transfer counters, which live in one process-wide block that the tests share. Each
 * test therefore clears the block before it counts and again before it ends, so no test depends on
 * what another left behind. Values go in through the add calls, the sender import or a direct
 * write, and are read back through the export, the global itself or the captured log.
 */
#include "vrel_ds_stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/zv_log_fixture.h"

/* The sender block goes in and out whole; the counters behind it are untouched. */
TEST(VrelDsStats, ExportSetAndGet) {
    vrel_ds_stats_clear();
    g_vrel_ds_stats.xfers_done = 9;
    vrel_ds_src_stats_t in{};
    // Gives each slot its own non-zero value (1, 4, 7 and so on), so a swapped or dropped counter
    // shows up in the comparison.
    for (int i = 0; i < VREL_DS_SRC_COUNTERS; i++)
        in.counts[i] = static_cast<uint32_t>(i * 3 + 1);
    // Needs more than 32 bits, so a truncated byte total would come back as 0.
    in.bytes = 1ull << 40;
    vrel_ds_stats_src_export_set(&in);
    vrel_ds_src_stats_t out{};
    vrel_ds_stats_src_export_get(&out);
    EXPECT_EQ(0, memcmp(&in, &out, sizeof(in)));
    EXPECT_EQ(9u, g_vrel_ds_stats.xfers_done);
    EXPECT_EQ(&g_vrel_ds_stats, vrel_ds_stats_global());
    vrel_ds_stats_clear();
    EXPECT_EQ(0u, g_vrel_ds_stats.xfers_done);
    EXPECT_EQ(0u, g_vrel_ds_stats.src.counts[VREL_DS_SRC_XFERS]);
}

/* Counting from several threads loses nothing. */
TEST(VrelDsStats, CountersFromSeveralThreads) {
    vrel_ds_stats_clear();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([] {
            for (int i = 0; i < 10000; i++) {
                vrel_ds_stats_src_add(VREL_DS_SRC_XFERS, 1);
                vrel_ds_stats_src_add_bytes(10);
                vrel_ds_stats_add(&g_vrel_ds_stats.xfers_started, 1);
            }
        });
    // Every thread must be joined before the export, or the totals could still be growing.
    for (auto &t : ts)
        t.join();
    vrel_ds_src_stats_t out{};
    vrel_ds_stats_src_export_get(&out);
    EXPECT_EQ(40000u, out.counts[VREL_DS_SRC_XFERS]);
    // 4 threads x 10000 rounds x 10 bytes.
    EXPECT_EQ(400000u, out.bytes);
    EXPECT_EQ(40000u, __atomic_load_n(&g_vrel_ds_stats.xfers_started, __ATOMIC_RELAXED));
    vrel_ds_stats_src_add(VREL_DS_SRC_COUNTERS, 1); /* out of range: ignored */
    vrel_ds_stats_clear();
}

/* The printed block: names in a 44-character column, failed counters marked. */
TEST(VrelDsStats, ShowLines) {
    vrel_ds_stats_clear();
    vrel_ds_stats_src_add(VREL_DS_SRC_ARG_SCANS, 2);
    vrel_ds_stats_src_add(VREL_DS_SRC_XFERS_FAILED, 1);
    // The capture has to exist before the block is printed.
    zvtest::LogCapture logs;
    show_vrel_ds_stats(1);
    EXPECT_TRUE(logs.contains("======= File Transfer statistics ======="));
    EXPECT_TRUE(logs.contains("Source argument scans attempted             :          2"));
    EXPECT_TRUE(logs.contains("- Source file transfers failed              :          1 !"));
    EXPECT_TRUE(logs.contains("- Source path scans failed                  :          0"));
    // The check above would also match a marked line, so this one proves that a zero failure count
    // carries no mark.
    EXPECT_FALSE(logs.contains("- Source path scans failed                  :          0 !"));
    EXPECT_TRUE(logs.contains("======= end File Transfer statistics ======="));
    vrel_ds_stats_clear();
}

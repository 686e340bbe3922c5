/*
 * vrel_ds_stats.cpp - the process-wide data-session counters (see
 * vrel_ds_stats.h).
 */
#include "vrel_ds_stats.h"

#include <string.h>

#include "zv_log.h"

// Holds one record of transfer counters that starts at zero and is added to, cleared, copied and
// logged one field at a time. Counting code reaches a sender counter by its index and the other
// counters by their address. The export pair moves just the sender block out of and into the
// record, and show_vrel_ds_stats prints that block with the names in k_rows. The enum, k_rows and
// the clearing code must therefore change together when a counter is added.
vrel_ds_stats_t g_vrel_ds_stats;

namespace {

struct row {
    const char *name; /* as printed; "- " marks a sub-counter */
    bool warn;        /* " !" when non-zero */
};

// Matched to the enum by position alone: row 3 names VREL_DS_SRC_PATH_SCANS_FAILED, which is 3. A
// row too few would still compile and leave a null name for the log's %s.
const row k_rows[VREL_DS_SRC_COUNTERS] = {
    {"Source argument scans attempted", false},
    {"Source argument scans completed", false},
    {"Source path scans attempted", false},
    {"- Source path scans failed", true},
    {"- Source path scans skipped since irregular", false},
    {"- Source path scans excluded", false},
    {"- Source directory scans completed", false},
    {"- Source file scans completed", false},
    {"Source directory creates attempted", false},
    {"- Source directory creates failed", true},
    {"- Source directory created or existed", false},
    {"Source file transfers attempted", false},
    {"- Source file transfers failed", true},
    {"- Source file transfers passed", false},
    {"- Source file transfers skipped", false},
};

uint32_t ld32(const uint32_t *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

} // namespace

vrel_ds_stats_t *vrel_ds_stats_global(void) {
    return &g_vrel_ds_stats;
}

// Stores word by word so that each store is atomic against threads still counting. An addition
// made meanwhile may be wiped or may survive, depending on which comes first.
void vrel_ds_stats_clear(void) {
    uint32_t *words = g_vrel_ds_stats.src.counts;
    for (int i = 0; i < VREL_DS_SRC_COUNTERS; i++)
        __atomic_store_n(&words[i], 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&g_vrel_ds_stats.src.bytes, static_cast<uint64_t>(0), __ATOMIC_RELAXED);
    // Lists the counters outside the sender block by hand; one added to the record keeps its old
    // value across sessions until it is listed here.
    uint32_t *rest[] = {&g_vrel_ds_stats.xfers_started,  &g_vrel_ds_stats.xfers_done,
                        &g_vrel_ds_stats.unprinted[0],   &g_vrel_ds_stats.unprinted[1],
                        &g_vrel_ds_stats.unprinted[2],   &g_vrel_ds_stats.unprinted[3],
                        &g_vrel_ds_stats.dir_scans_left, &g_vrel_ds_stats.dir_xfers_done,
                        &g_vrel_ds_stats.file_xfers_done};
    for (uint32_t *p : rest)
        __atomic_store_n(p, 0u, __ATOMIC_RELAXED);
}

void vrel_ds_stats_src_add(vrel_ds_src_counter_t which, uint32_t n) {
    // VREL_DS_SRC_COUNTERS is itself refused, being one past the last index. An accepted counter
    // wraps to 0 past 4294967295.
    if (which < 0 || which >= VREL_DS_SRC_COUNTERS)
        return;
    __atomic_fetch_add(&g_vrel_ds_stats.src.counts[which], n, __ATOMIC_RELAXED);
}

void vrel_ds_stats_src_add_bytes(uint64_t n) {
    __atomic_fetch_add(&g_vrel_ds_stats.src.bytes, n, __ATOMIC_RELAXED);
}

void vrel_ds_stats_add(uint32_t *counter, uint32_t n) {
    if (counter != nullptr)
        __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

void vrel_ds_stats_src_export_get(vrel_ds_src_stats_t *out) {
    if (out == nullptr)
        return;
    for (int i = 0; i < VREL_DS_SRC_COUNTERS; i++)
        out->counts[i] = ld32(&g_vrel_ds_stats.src.counts[i]);
    out->bytes = __atomic_load_n(&g_vrel_ds_stats.src.bytes, __ATOMIC_RELAXED);
}

// Replaces the sender block and doesn't add to it, so local counts made before the call are lost
// and setting the same block twice changes nothing more.
void vrel_ds_stats_src_export_set(const vrel_ds_src_stats_t *in) {
    if (in == nullptr)
        return;
    for (int i = 0; i < VREL_DS_SRC_COUNTERS; i++)
        __atomic_store_n(&g_vrel_ds_stats.src.counts[i], in->counts[i], __ATOMIC_RELAXED);
    __atomic_store_n(&g_vrel_ds_stats.src.bytes, in->bytes, __ATOMIC_RELAXED);
}

void show_vrel_ds_stats(int sender) {
    const vrel_ds_stats_t *s = &g_vrel_ds_stats;
    zv_log("======= File Transfer statistics =======");
    zv_log("------- Source statistics -------");
    for (int i = 0; i < VREL_DS_SRC_COUNTERS; i++) {
        // Read once, so the number and its " !" mark agree even if the counter moves meanwhile.
        uint32_t v = ld32(&s->src.counts[i]);
        // The longest name has 43 characters; one beyond 44 would push its number out of the
        // column.
        zv_log("%-44s: %10u%s", k_rows[i].name, v, k_rows[i].warn && v != 0 ? " !" : "");
    }
    zv_log("%-44s: %10llu", "Source bytes transferred",
           static_cast<unsigned long long>(__atomic_load_n(&s->src.bytes, __ATOMIC_RELAXED)));
    if (zv_dbg_level() >= 2) {
        zv_log("------- Local %s statistics -------", sender ? "Source" : "Sink");
        zv_log("%-44s: %10u", "Transfers started total", ld32(&s->xfers_started));
        zv_log("%-44s: %10u", "Transfers done total", ld32(&s->xfers_done));
        // A receiver logs just the two totals above.
        if (sender) {
            zv_log("%-44s: %10u", "Source dir transfers completed", ld32(&s->dir_xfers_done));
            zv_log("%-44s: %10u", "Source file transfers completed", ld32(&s->file_xfers_done));
            zv_log("%-44s: %10u", "Source Directory scans left", ld32(&s->dir_scans_left));
        }
    }
    zv_log("======= end File Transfer statistics =======");
}

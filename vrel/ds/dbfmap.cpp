/*
 * dbfmap.cpp - the block-to-file map (see dbfmap.h).
 *
 * Readers copy an entry under the map's sequence word: they read it before
 * and after the copy and retry when it was odd or moved. Writers make it odd
 * (an acquire-release step, so that the entry's stores cannot move above
 * it), store the fields with release stores, and make it even again with a
 * release store; a reader's acquire loads of the fields then keep its second
 * read of the word behind them. No fence is needed, and every access is
 * atomic, so the scheme is visible to ThreadSanitizer.
 */
#include "dbfmap.h"

#include <string.h>

#include "zv_log.h"
#include "zv_str.h"

namespace {

// Together with st this is how shared words are reached without the lock. An acquire load keeps
// the loads after it from moving ahead, which read_entry needs for its second look at the sequence
// word.
template <typename T> T ld(const T *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// T is deduced from both arguments, so a literal has to match the field's type exactly; hence the
// casts and the 0u in clear_fields.
template <typename T> void st(T *p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// A private copy of one entry, whose fields all belong to the same moment. A ds_id of 0 means the
// slot is empty.
struct snap {
    uint32_t ds_id;
    datasess *ds;
    vrel_xfer *xfer;
    zv_file_t *file;
    uint64_t first;
    uint64_t last;
};

// Takes no lock and never blocks a writer, but spins while one is active. Example: the word reads
// 4, a writer moves it to 5 and then 6 during the copy, the second read gives 6, so the copy is
// dropped and taken again.
snap read_entry(const dbfmap_t *map, uint32_t i) {
    const dbfmap_entry_t *e = &map->entries[i];
    snap s;
    for (;;) {
        uint64_t s1 = ld(&map->seq);
        // Odd means a writer is between its two increments and the fields may be half changed.
        if (s1 & 1u)
            continue;
        s.ds_id = ld(&e->ds_id);
        s.ds = ld(&e->ds);
        s.xfer = ld(&e->xfer);
        s.file = ld(&e->file);
        s.first = ld(&e->first);
        s.last = ld(&e->last);
        if (ld(&map->seq) == s1)
            return s;
    }
}

// Both ends are inclusive, so a range of 1-10 holds blocks 1 and 10. The ds_id test keeps a
// cleared slot, whose range is 0-0, from matching block 0.
bool holds(const snap &s, uint64_t block) {
    return s.ds_id != 0 && s.first <= block && block <= s.last;
}

/* Holds the writer lock and keeps the sequence word odd for its life. */
class write_section {
public:
    // The guard is taken in the initializer list, before the word turns odd. Two writers
    // incrementing at once would make it even again in the middle of a change.
    explicit write_section(dbfmap_t *map) : map_(map), guard_(&map->write_lock) {
        __atomic_fetch_add(&map_->seq, 1, __ATOMIC_ACQ_REL);
    }
    // This body runs before the members are destroyed, so the word is even again before the lock
    // is released to the next writer.
    ~write_section() { __atomic_fetch_add(&map_->seq, 1, __ATOMIC_RELEASE); }
    write_section(const write_section &) = delete;
    write_section &operator=(const write_section &) = delete;

private:
    dbfmap_t *map_;
    zv::mutex_guard guard_;
};

// Call only inside a write_section. The entry's handle is left alone because it stays equal to the
// slot's index.
void clear_fields(dbfmap_entry_t *e) {
    st(&e->ds_id, 0u);
    st(&e->ds, static_cast<datasess *>(nullptr));
    st(&e->xfer, static_cast<vrel_xfer *>(nullptr));
    st(&e->file, static_cast<zv_file_t *>(nullptr));
    st(&e->first, static_cast<uint64_t>(0));
    st(&e->last, static_cast<uint64_t>(0));
}

// Returns the lowest handle whose range holds the block, so if ranges overlap the lower slot wins.
// Each entry is consistent in itself, but the walk is not one picture of the whole map. On a miss
// |out| is left untouched.
int scan(const dbfmap_t *map, uint64_t block, snap *out) {
    for (uint32_t i = 0; i < DBFMAP_SIZE; i++) {
        snap s = read_entry(map, i);
        if (holds(s, block)) {
            if (out != nullptr)
                *out = s;
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

int dbfmap_init(dbfmap_t *map) {
    if (map == nullptr)
        return EINVAL;
    // Zeroing makes the sequence word even and every slot empty. It also leaves lock_ready at 0 if
    // the mutex cannot be created, so a later dbfmap_fini does nothing.
    memset(map, 0, sizeof(*map));
    int rc = zv_mutex_init(&map->write_lock);
    if (rc != 0)
        return rc;
    map->lock_ready = 1;
    map->size = DBFMAP_SIZE;
    for (uint32_t i = 0; i < DBFMAP_SIZE; i++)
        map->entries[i].handle = i;
    if (zv_dbg_level() >= 2)
        zv_dbg("dbfmap_init: (count %d size %d)", 0, DBFMAP_SIZE);
    return 0;
}

// A second call is harmless because lock_ready is dropped. No other thread may still be using the
// map, as writers need this mutex.
void dbfmap_fini(dbfmap_t *map) {
    if (map == nullptr || !map->lock_ready)
        return;
    zv_mutex_destroy(&map->write_lock);
    map->lock_ready = 0;
}

uint32_t dbfmap_size(const dbfmap_t *map) {
    return map != nullptr ? map->size : 0;
}

uint32_t dbfmap_count(const dbfmap_t *map) {
    return map != nullptr ? ld(&map->count) : 0;
}

// Only a hint when other threads add entries: the free slot seen here may be gone by the time
// dbfmap_add runs.
uint32_t dbfmap_space(const dbfmap_t *map) {
    return map != nullptr ? map->size - ld(&map->count) : 0;
}

// Checks the range only; a valid handle may still name an empty slot.
int dbfmap_handle_valid(int handle) {
    return handle >= 0 && handle < DBFMAP_SIZE;
}

// Takes the lowest free slot and returns its index as the handle, or -1 when the map is full. An
// id of 0 is refused because it marks empty slots. Neither a duplicate ds_id nor an overlapping
// range is checked; searches then find the lower slot. The pointers are stored as given, so the
// map does not own what they point to.
int dbfmap_add(dbfmap_t *map, uint32_t ds_id, datasess *ds, vrel_xfer *xfer, uint64_t first,
               uint64_t last, zv_file_t *file) {
    if (map == nullptr || ds_id == 0)
        return -1;
    write_section w(map);
    for (uint32_t i = 0; i < DBFMAP_SIZE; i++) {
        dbfmap_entry_t *e = &map->entries[i];
        // A plain read is enough here, since ds_id changes only under the lock this section holds.
        if (e->ds_id != 0)
            continue;
        st(&e->ds, ds);
        st(&e->xfer, xfer);
        st(&e->file, file);
        st(&e->first, first);
        st(&e->last, last);
        st(&e->ds_id, ds_id);
        st(&map->count, map->count + 1);
        return static_cast<int>(i);
    }
    zv_log("dbfmap_add   : FAILED! ds_id %3d (count %2d size %2d)", static_cast<int>(ds_id),
           static_cast<int>(map->count), static_cast<int>(map->size));
    return -1;
}

int dbfmap_remove(dbfmap_t *map, int handle) {
    if (map == nullptr)
        return -1;
    write_section w(map);
    // Tested under the lock, so of two threads removing the same handle one succeeds and the other
    // gets -1, and the count drops once.
    if (!dbfmap_handle_valid(handle) || map->entries[handle].ds_id == 0) {
        zv_log("dbfmap_remove: FAILED! HaNdLe %3d (count %2d size %2d)", handle,
               static_cast<int>(map->count), static_cast<int>(map->size));
        return -1;
    }
    clear_fields(&map->entries[handle]);
    st(&map->count, map->count - 1);
    return 0;
}

// Unlike dbfmap_remove, this accepts a slot that is already empty and leaves the count as it is.
int dbfmap_clear_entry(dbfmap_t *map, int handle) {
    if (map == nullptr || !dbfmap_handle_valid(handle))
        return -1;
    write_section w(map);
    clear_fields(&map->entries[handle]);
    return 0;
}

// The wider return type leaves room for every 32-bit id beside -1. An empty slot gives 0.
int64_t dbfmap_lookup_dsid(dbfmap_t *map, int handle) {
    if (map == nullptr || !dbfmap_handle_valid(handle))
        return -1;
    return read_entry(map, static_cast<uint32_t>(handle)).ds_id;
}

datasess *dbfmap_lookup_ds(dbfmap_t *map, int handle) {
    if (map == nullptr || !dbfmap_handle_valid(handle))
        return nullptr;
    return read_entry(map, static_cast<uint32_t>(handle)).ds;
}

zv_file_t *dbfmap_lookup_filefd(dbfmap_t *map, int handle) {
    if (map == nullptr || !dbfmap_handle_valid(handle))
        return nullptr;
    return read_entry(map, static_cast<uint32_t>(handle)).file;
}

int dbfmap_set_filefd(dbfmap_t *map, int handle, zv_file_t *file) {
    if (map == nullptr || !dbfmap_handle_valid(handle))
        return -1;
    write_section w(map);
    st(&map->entries[handle].file, file);
    return 0;
}

// Both ends change in one write section. Otherwise, moving 1-10 to 11-20 could show a reader
// 11-10, a range that holds no block at all.
int dbfmap_set_block_range(dbfmap_t *map, int handle, uint64_t first, uint64_t last) {
    if (map == nullptr || !dbfmap_handle_valid(handle))
        return -1;
    write_section w(map);
    st(&map->entries[handle].first, first);
    st(&map->entries[handle].last, last);
    return 0;
}

// On a bad handle the outputs are set to 0 as well, so they are defined even if the caller ignores
// the -1.
int dbfmap_lookup_block_range(dbfmap_t *map, int handle, uint64_t *first, uint64_t *last) {
    if (map == nullptr || !dbfmap_handle_valid(handle)) {
        if (first != nullptr)
            *first = 0;
        if (last != nullptr)
            *last = 0;
        return -1;
    }
    snap s = read_entry(map, static_cast<uint32_t>(handle));
    if (first != nullptr)
        *first = s.first;
    if (last != nullptr)
        *last = s.last;
    return 0;
}

int dbfmap_search_dsid(dbfmap_t *map, uint32_t ds_id) {
    if (map == nullptr || ds_id == 0)
        return -1;
    for (uint32_t i = 0; i < DBFMAP_SIZE; i++)
        if (read_entry(map, i).ds_id == ds_id)
            return static_cast<int>(i);
    return -1;
}

vrel_xfer *dbfmap_search_xfer(dbfmap_t *map, uint32_t ds_id) {
    if (map == nullptr || ds_id == 0)
        return nullptr;
    for (uint32_t i = 0; i < DBFMAP_SIZE; i++) {
        snap s = read_entry(map, i);
        if (s.ds_id == ds_id)
            return s.xfer;
    }
    return nullptr;
}

// A null result can mean no entry holds the block or that the entry has no file; |*handle| tells
// them apart, being -1 only in the first case.
zv_file_t *dbfmap_search_block2fd(dbfmap_t *map, uint64_t block, int *handle) {
    snap s{};
    int h = map != nullptr ? scan(map, block, &s) : -1;
    if (handle != nullptr)
        *handle = h;
    return h >= 0 ? s.file : nullptr;
}

datasess *dbfmap_search_block2ds(dbfmap_t *map, uint64_t block, int *handle) {
    snap s{};
    int h = map != nullptr ? scan(map, block, &s) : -1;
    if (handle != nullptr)
        *handle = h;
    return h >= 0 ? s.ds : nullptr;
}

vrel_xfer *dbfmap_search_block2xfer(dbfmap_t *map, uint64_t block, int *handle) {
    snap s{};
    int h = map != nullptr ? scan(map, block, &s) : -1;
    if (handle != nullptr)
        *handle = h;
    return h >= 0 ? s.xfer : nullptr;
}

// Tries the entry that matched last before scanning. The cursor is updated without a lock, so
// threads must not share one. Example: with index 2 covering 101-200 and index 3 covering 201-300,
// block 201 misses and moves the index to 3, and block 202 then hits.
vrel_xfer *dbfmap_fastlookup_block2xfer(dbfmap_t *map, dbfmap_fastlookup_ctx_t *cursor,
                                        uint64_t block) {
    if (map == nullptr)
        return nullptr;
    if (cursor == nullptr)
        return dbfmap_search_block2xfer(map, block, nullptr);
    if (cursor->index < DBFMAP_SIZE) {
        snap s = read_entry(map, cursor->index);
        // The remembered slot may have been emptied or reused since, so its range is tested
        // afresh; a stale index costs only a scan.
        if (holds(s, block)) {
            cursor->hits++;
            return s.xfer;
        }
    }
    cursor->misses++;
    snap s{};
    int h = scan(map, block, &s);
    if (h < 0)
        return nullptr;
    // An entry without a transfer is not remembered, so the cursor keeps its earlier position.
    if (s.xfer != nullptr)
        cursor->index = static_cast<uint32_t>(h);
    return s.xfer;
}

// The hint is the caller's own; any value outside the valid handles, such as -1, means there is
// none yet. It moves only when a scan finds an entry with a non-null ds.
datasess *dbfmap_fastlookup_block2ds(dbfmap_t *map, int *hint, uint64_t block) {
    if (map == nullptr)
        return nullptr;
    if (hint != nullptr && dbfmap_handle_valid(*hint)) {
        snap s = read_entry(map, static_cast<uint32_t>(*hint));
        if (holds(s, block))
            return s.ds;
    }
    snap s{};
    int h = scan(map, block, &s);
    if (h < 0)
        return nullptr;
    if (hint != nullptr && s.ds != nullptr)
        *hint = h;
    return s.ds;
}

zv_file_t *dbfmap_fastlookup_block2fd(dbfmap_t *map, int *hint, uint64_t block) {
    if (map == nullptr)
        return nullptr;
    if (hint != nullptr && dbfmap_handle_valid(*hint)) {
        snap s = read_entry(map, static_cast<uint32_t>(*hint));
        if (holds(s, block))
            return s.file;
    }
    snap s{};
    int h = scan(map, block, &s);
    if (h < 0)
        return nullptr;
    // The file is returned whether or not it passes this test, which decides only if the slot is
    // remembered.
    if (hint != nullptr && zv_file_valid(s.file))
        *hint = h;
    return s.file;
}

void dbfmap_fastlookup_ctx_init(dbfmap_fastlookup_ctx_t *cursor, const char *name) {
    if (cursor == nullptr)
        return;
    // Index 0 is a valid handle, so the first lookup tries slot 0 before it scans.
    memset(cursor, 0, sizeof(*cursor));
    if (name != nullptr)
        (void)zv_str_ncpy(cursor->name, name, sizeof(cursor->name));
}

void dbfmap_show_fastlookup_stats(const dbfmap_fastlookup_ctx_t *cursor) {
    if (cursor == nullptr)
        return;
    zv_log("fast lookup ctx stats for %s, hits %d misses %d", cursor->name,
           static_cast<int>(cursor->hits), static_cast<int>(cursor->misses));
}

// Returns what the last callback returned, or null if none ran. No lock is held during a callback,
// so it may itself add or remove entries.
void *dbfmap_foreach(dbfmap_t *map, dbfmap_foreach_fn fn, void *ctx, void *user) {
    if (map == nullptr || fn == nullptr)
        return nullptr;
    void *last = nullptr;
    // The count is read once and lets the walk stop early: with slots 0, 3 and 7 in use it ends
    // after slot 7.
    uint32_t want = ld(&map->count);
    uint32_t seen = 0;
    for (uint32_t i = 0; i < DBFMAP_SIZE && seen < want; i++) {
        snap s = read_entry(map, i);
        if (s.ds_id == 0)
            continue;
        seen++;
        last = fn(s.ds, ctx, user);
    }
    return last;
}

// |out| needs room for DBFMAP_SIZE pointers, since the function has no other limit to go by.
uint32_t dbfmap_ds_list(dbfmap_t *map, datasess **out) {
    if (map == nullptr || out == nullptr)
        return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < DBFMAP_SIZE; i++) {
        snap s = read_entry(map, i);
        if (s.ds_id != 0)
            out[n++] = s.ds;
    }
    return n;
}

void dbfmap_iterator_reset(dbfmap_iterator_t *it) {
    if (it == nullptr)
        return;
    it->state = DBFMAP_ITER_ACTIVE;
    it->next = 0;
    it->returned = 0;
}

// Needs dbfmap_iterator_reset first, and again after it has returned null for the end. It hands
// out the live entry, not a copy, so its fields can change while the caller holds it.
dbfmap_entry_t *dbfmap_iterate(dbfmap_t *map, dbfmap_iterator_t *it) {
    if (map == nullptr || it == nullptr || it->state != DBFMAP_ITER_ACTIVE)
        return nullptr;
    uint32_t count = ld(&map->count);
    // The count is read afresh on each call, so entries added or removed between calls shift where
    // the walk ends.
    while (it->returned < count && it->next < DBFMAP_SIZE) {
        dbfmap_entry_t *e = &map->entries[it->next++];
        if (ld(&e->ds_id) == 0)
            continue;
        it->returned++;
        return e;
    }
    it->state = DBFMAP_ITER_DONE;
    return nullptr;
}

void dbfmap_show_entry(dbfmap_t *map, int handle, dbfmap_show_fn fn) {
    if (map == nullptr || !dbfmap_handle_valid(handle))
        return;
    snap s = read_entry(map, static_cast<uint32_t>(handle));
    if (zv_dbg_level() >= 2)
        zv_dbg("DBFMAP: handle %2d ds_id %4d ds %p xfer %p vrel blks %lld-%lld fd %d", handle,
               static_cast<int>(s.ds_id), static_cast<void *>(s.ds), static_cast<void *>(s.xfer),
               static_cast<long long>(s.first), static_cast<long long>(s.last),
               zv_file_desc(s.file));
    // The callback runs at any debug level; only the line above depends on it.
    if (fn != nullptr && s.xfer != nullptr)
        fn(s.xfer);
}

void dbfmap_show_map(dbfmap_t *map, dbfmap_show_fn fn) {
    if (map == nullptr)
        return;
    // Each used entry is read a second time by dbfmap_show_entry, so one removed in between is
    // shown with cleared fields.
    for (uint32_t i = 0; i < DBFMAP_SIZE; i++)
        if (read_entry(map, i).ds_id != 0)
            dbfmap_show_entry(map, static_cast<int>(i), fn);
}

/*
 * vrel_ds_filecache.cpp - the receiver's write-behind file cache (see
 * vrel_ds_filecache.h).
 */
#include "vrel_ds_filecache.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "vrel_ds_bufmem.h"
#include "zv_log.h"
#include "zv_thread.h"

namespace {

/* The process-wide settings, fixed by the first fc_config. */
zv_mutex_t g_config_lock = ZV_MUTEX_INITIALIZER;
// Set by the first fc_config call and not cleared again in this code, so later calls change
// nothing.
bool g_configured = false; /* guarded by g_config_lock */
// Both settings hold usable defaults before fc_config runs. They are atomic because fc_create and
// fc_filewrite_sz read them without taking g_config_lock.
std::atomic<uint32_t> g_max_cache{FC_MAX_CACHE_DEFAULT};
std::atomic<uint32_t> g_io_write{FC_IO_WRITE_DEFAULT};

/* The process-wide counters (fc_stats_t, field by field). */
struct Stats {
    // Most of these only grow. buf_count is a gauge: fc_alloc_buf raises it, and whoever releases
    // a buffer lowers it.
    std::atomic<uint64_t> op_write, op_writethru, op_flush, op_moveahead, op_tune, op_freshen,
        op_set_start, op_buf_alloc, op_buf_free, buf_count, miss_behind, within_bounds, miss_ahead,
        wr_sess_cfg, wr_file_cfg, wr_smaller;
    // Entries 0 to 7 count fc_tune results inside the allowed range, entry 8 those raised to the
    // lower limit and entry 9 those cut to the upper limit.
    std::atomic<uint64_t> hwm[FC_HWM_BUCKETS];
};
Stats g_stats;

// Relaxed order is enough because the counters are only reported; no other data is published
// through them.
void bump(std::atomic<uint64_t> &c, uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
}

/*
 * Caches below a huge page come from the heap. A cache is made and freed once per file: a
 * mapping of its own would cost every small file a map, a fault per page as the writer first
 * fills it, and an unmap that flushes the translations of every CPU the process runs on, where
 * the heap hands the last file's memory to the next.
 */
constexpr uint32_t k_heap_below = 2u << 20;

// The size alone picks the allocator, and fc_free_buf repeats the same test. A buffer must
// therefore be freed with exactly the size it was allocated with.
uint8_t *buf_alloc(uint32_t size) {
    return size < k_heap_below ? static_cast<uint8_t *>(calloc(1, size))
                               : vrel_ds_bufmem_alloc(size, VREL_DS_BUFMEM_LAZY);
}

// Gives the next multiple of the unit, so 10 with unit 4 becomes 12 and 12 stays 12. A unit of 0
// returns the value unchanged instead of dividing by zero.
uint64_t round_up(uint64_t v, uint64_t unit) {
    return unit == 0 ? v : (v + unit - 1) / unit * unit;
}

/* Copies |n| bytes (at most the cache size) of |data| into the circular buffer at |pos|, wrapping.
 */
bool ring_copy(fc_t *fc, uint64_t pos, const uint8_t *data, uint64_t n) {
    if (n > fc->size) {
        zv_err("fc_write: internal error, %llu bytes do not fit a cache of %u",
               static_cast<unsigned long long>(n), fc->size);
        return false;
    }
    // Callers pass head plus an offset in the window, which can run past the end of the buffer.
    // With size 100, head 70 and offset 20, the position is 90; 30 bytes then go as 10 at the end
    // and 20 at the start.
    pos %= fc->size;
    uint64_t first = std::min<uint64_t>(n, fc->size - pos);
    memcpy(fc->buf + pos, data, first);
    if (n > first)
        memcpy(fc->buf, data + first, n - first);
    return true;
}

/* Writes |len| bytes at |off| straight to the file (a run or part behind the window). */
int direct_write(fc_t *fc, uint64_t block, const uint8_t *data, uint64_t len, uint64_t off) {
    uint64_t done = 0;
    // A short write is not an error: the loop goes on from the first unwritten byte. The cache
    // window and its marks are left alone here.
    while (done < len) {
        size_t n = 0;
        int rc = zv_file_pwrite(&fc->fh, data + done, len - done, off + done, &n);
        // Success with no bytes written would make the loop spin for ever, so it is turned into an
        // I/O error.
        if (rc == 0 && n == 0)
            rc = EIO;
        if (rc != 0) {
            zv_err("fc_write: Could not write block %llu. (offset %llu, errno %d)",
                   static_cast<unsigned long long>(block),
                   static_cast<unsigned long long>(off + done), rc);
            return -1;
        }
        done += n;
    }
    return 0;
}

/*
 * Writes |want| bytes from the window start, cut at the file size, and
 * moves the window on by what was written. The bytes written, or -1.
 */
int64_t write_through_n(fc_t *fc, uint64_t want) {
    // Bytes past the file size are never written from the window, even if the last block was
    // stored with a tail beyond it. A window start at or past the end gives 0, which also avoids
    // an unsigned underflow.
    uint64_t n =
        fc->wstart >= fc->file_size ? 0 : std::min<uint64_t>(want, fc->file_size - fc->wstart);
    if (n == 0)
        return 0;
    if (zv_dbg_level() >= 2)
        zv_dbg("fc_write_through: IN. Seeking to file offset=%llu",
               static_cast<unsigned long long>(fc->wstart));
    bump(g_stats.op_writethru);
    // The held bytes may wrap in the ring. With size 100, head 80 and 50 bytes to write, 20 come
    // from the end of the buffer and 30 from its start, the second part at a file offset 20
    // further on.
    const uint64_t to_end = fc->size - fc->head;
    if (n > to_end) {
        if (fc_filewrite_sz(&fc->fh, fc->buf + fc->head, to_end, fc->file_wrsz, fc->wstart) < 0) {
            zv_err("fc_write_through: fwrite failed, bytes_to_end");
            return -1;
        }
        if (fc_filewrite_sz(&fc->fh, fc->buf, n - to_end, fc->file_wrsz, fc->wstart + to_end) < 0) {
            zv_err("fc_write_through: fwrite failed, bytes_from_start");
            return -1;
        }
    } else if (fc_filewrite_sz(&fc->fh, fc->buf + fc->head, n, fc->file_wrsz, fc->wstart) < 0) {
        zv_err("fc_write_through: Could not write cache bytes %llu-%llu, file idx=%llu, fh=%d, "
               "errno=%d",
               static_cast<unsigned long long>(fc->head),
               static_cast<unsigned long long>(fc->head + n - 1),
               static_cast<unsigned long long>(fc->wstart), fc->fh.fd, errno);
        return -1;
    }
    // The window moves only after every part has been written. If the second part of a wrapped
    // write fails, start and head are unchanged and the window still covers all the bytes.
    fc->wstart += n;
    fc->head = (fc->head + n) % fc->size;
    // A write cut short by the file size leaves the head on a multiple of the write-through size:
    // with wt_size 1000, a head of 2300 becomes 3000, taken modulo the cache size.
    if (n < want && fc->wt_size > 0)
        fc->head = round_up(fc->head, fc->wt_size) % fc->size; // the file's end
    if (zv_dbg_level() >= 2)
        zv_dbg("fc_write_through: OUT wr_sz %d", static_cast<int>(n));
    return static_cast<int64_t>(n);
}

} // namespace

// The first call wins, and a later one only logs the values it ignores. Zero selects the default;
// larger values are clamped, the cache size to what 32 bits hold and the write size to
// FC_IO_WRITE_MAX.
void fc_config(uint64_t max_cache, uint64_t io_write) {
    zv::mutex_guard guard(&g_config_lock);
    if (g_configured) {
        zv_log("Ignore duplicate call to fc_config, max cache size %u, io write size %u",
               static_cast<unsigned>(max_cache), static_cast<unsigned>(io_write));
        return;
    }
    g_configured = true;
    uint64_t mc = max_cache == 0 ? FC_MAX_CACHE_DEFAULT : std::min<uint64_t>(max_cache, UINT32_MAX);
    uint64_t iw =
        io_write == 0 ? FC_IO_WRITE_DEFAULT : std::min<uint64_t>(io_write, FC_IO_WRITE_MAX);
    g_max_cache.store(static_cast<uint32_t>(mc));
    g_io_write.store(static_cast<uint32_t>(iw));
    if (zv_dbg_level() >= 1)
        zv_dbg("fc_config: max cache size %u, io write size %u", static_cast<unsigned>(mc),
               static_cast<unsigned>(iw));
}

// Either pointer may be null when the caller wants only the other value.
void fc_settings(uint32_t *max_cache, uint32_t *io_write) {
    if (max_cache != nullptr)
        *max_cache = g_max_cache.load();
    if (io_write != nullptr)
        *io_write = g_io_write.load();
}

// Tries the largest size first and halves it on failure, never going below the minimum. With max
// 64 and min 10 the attempts are 64, 32, 16 and 10. The size obtained goes to *size, or 0 with a
// null return.
uint8_t *fc_alloc_buf(uint32_t max, uint32_t min, uint32_t *size) {
    if (size != nullptr)
        *size = 0;
    uint8_t *buf = nullptr;
    uint32_t sz = max;
    if (max >= min && max > 0) {
        for (;;) {
            // Made on the receiver's thread at the file's first block: a large one in huge
            // pages, which the writer faults in 2 MiB at a time, but not populated here.
            buf = buf_alloc(sz);
            // The test against 1 ends the loop when the minimum is 0; otherwise halving would
            // reach size 0.
            if (buf != nullptr || sz <= min || sz <= 1)
                break;
            sz = std::max<uint32_t>(sz / 2, min);
        }
    }
    if (buf == nullptr) {
        // Only a real allocation failure is logged. A zero maximum, or one below the minimum,
        // returns null quietly.
        if (max >= min && max > 0)
            zv_err("File cache: error creating file cache %u B (%d), receiving uncached", sz,
                   ENOMEM);
        sz = 0;
    } else {
        bump(g_stats.op_buf_alloc);
        bump(g_stats.buf_count);
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("fc_alloc_buf: max %u min %u final siz %u buf %p [buf count %lld]", max, min, sz,
               static_cast<void *>(buf), static_cast<long long>(g_stats.buf_count.load()));
    if (size != nullptr)
        *size = sz;
    return buf;
}

// Does not touch the counters, so each caller bumps op_buf_free and lowers buf_count itself. The
// size must be the allocated one, not the trimmed cache size: 2097152 bytes trimmed to 1400-byte
// blocks is 2095800, which would pick the wrong release call.
void fc_free_buf(uint8_t *buf, uint32_t size) {
    if (size < k_heap_below)
        free(buf);
    else
        vrel_ds_bufmem_free(buf, size);
}

fc_t *fc_create(uint64_t file_size, uint64_t first_byte, uint32_t block_size, uint64_t rate,
                vrel_session_t *session, rex_t *rex, vrel_xfer_t *xfer) {
    const uint32_t io_write = g_io_write.load();
    const uint32_t max_cache = g_max_cache.load();
    // The cache is refused when blocks are already as large as a file write, and for an empty
    // file. A null return means there is no cache for this file.
    if (block_size == 0 || block_size >= io_write || file_size == 0)
        return nullptr;
    // One file write is never planned larger than the whole file.
    const uint64_t W = std::min<uint64_t>(io_write, file_size);
    // Z = B x (R / 1800), kept within the bounds before it can overflow.
    uint64_t per = rate / 1800;
    // Tests by division first: when the block count exceeds what the maximum can hold, the maximum
    // is used and the product is not formed. With rate 1800000 and blocks of 1400, the result is
    // 1000 blocks, or 1400000 bytes.
    uint64_t Z = per > max_cache / block_size + 1 ? max_cache : block_size * per;
    // The order matters. The floor of two writes comes first, so the configured maximum and the
    // file size can still cut it. Rounding comes last and may exceed the maximum by less than one
    // block.
    Z = std::max<uint64_t>(Z, 2 * W);
    Z = std::min<uint64_t>(Z, max_cache);
    Z = std::min<uint64_t>(Z, file_size);
    Z = round_up(Z, block_size);
    // A small file needs only its own size in whole blocks. For 1000 bytes with blocks of 300, W
    // is 1000 and the minimum is 1200, not 2000. If the configured maximum is below the minimum,
    // no buffer is requested.
    const uint64_t minimum = std::min<uint64_t>(2 * W, round_up(file_size, block_size));

    uint32_t got = 0;
    uint8_t *buf = nullptr;
    if (Z >= minimum && Z <= UINT32_MAX)
        buf = fc_alloc_buf(static_cast<uint32_t>(Z), static_cast<uint32_t>(minimum), &got);
    // Halving can give a size that is not a multiple of the block size. The ring uses only whole
    // blocks, while the untrimmed size is kept for the later free.
    const uint32_t allocated = got;
    got = got / block_size * block_size;
    if (buf == nullptr || got < block_size) {
        zv_err("fc_create: failed to alloc cache fc_sz %u", got);
        if (buf != nullptr) {
            fc_free_buf(buf, allocated);
            bump(g_stats.op_buf_free);
            g_stats.buf_count.fetch_sub(1);
        }
        return nullptr;
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("fc_create: allocated cache fc_sz %u", got);

    auto *fc = static_cast<fc_t *>(calloc(1, sizeof(fc_t)));
    if (fc == nullptr) {
        fc_free_buf(buf, allocated);
        bump(g_stats.op_buf_free);
        g_stats.buf_count.fetch_sub(1);
        return nullptr;
    }
    // No file is opened here; the handle has to be set before anything is written.
    fc->fh.fd = -1;
    fc->buf = buf;
    fc->buf_size = allocated;
    fc->size = got;
    fc->block_size = block_size;
    fc->file_size = file_size;
    fc->first_byte = first_byte;
    fc->file_wrsz = static_cast<uint32_t>(W);
    fc->wt_size = fc->file_wrsz;
    // The margin is the room left free beyond a run when the window jumps ahead: a tenth of the
    // cache, cut to whole writes. A cache of 25 writes gets 2, one of 8 writes gets 0. It always
    // leaves at least one block of usable window.
    uint64_t margin = std::min<uint64_t>(got / 10, got - block_size);
    fc->margin = static_cast<uint32_t>(margin / W * W);
    // Write-through starts at half full until fc_tune sets another mark. The mark is at least one
    // write, so crossing it means a full write is held.
    fc->hwm = std::max<uint64_t>(got / 2, W);
    fc->wstart = first_byte;
    fc->head = 0;
    // A high mark at or below the window start means that nothing is held, so 0 works even when
    // first_byte is larger.
    fc->high = 0;
    fc->rate = rate;
    fc->session = session;
    fc->rex = rex;
    fc->xfer = xfer;
    bump(g_stats.op_freshen);
    if (zv_dbg_level() >= 2)
        zv_dbg("fc_create: refresh file_sz=%llu B, fc_sz=%u B, wr_sz=%u B, bl_sz=%u B, "
               "hi_wmark=%llu B",
               static_cast<unsigned long long>(file_size), fc->size, fc->file_wrsz, block_size,
               static_cast<unsigned long long>(fc->hwm));
    return fc;
}

// Moves the empty window to a block, counted from 1; block 0 leaves it where it is. The window
// never starts before first_byte. Anything held is dropped unwritten, so call this before data is
// stored or after a flush.
void fc_set_start(fc_t *fc, uint64_t block) {
    if (fc == nullptr)
        return;
    if (zv_dbg_level() >= 2)
        zv_dbg("fc_set_start: start_block %llu", static_cast<unsigned long long>(block));
    bump(g_stats.op_set_start);
    if (block > 0) {
        uint64_t start = std::max<uint64_t>((block - 1) * fc->block_size, fc->first_byte);
        fc->wstart = start;
        fc->high = start;
        fc->head = 0;
    }
}

// Writes in steps of at most one piece and returns n, or -1 on the first error, when earlier
// pieces may already be in the file. After a short write the next step starts at the new offset.
int64_t fc_filewrite_sz(zv_file_t *fh, const uint8_t *data, uint64_t n, uint32_t piece,
                        uint64_t off) {
    if (fh == nullptr || (data == nullptr && n > 0) || piece == 0)
        return -1;
    const uint32_t io_write = g_io_write.load();
    uint64_t done = 0;
    while (done < n) {
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(piece, n - done));
        // The session size is tested first, so a piece equal to it counts there and not as the
        // file's size. With both at 1000, writing 2500 bytes counts two session writes and one
        // smaller.
        if (want == io_write)
            bump(g_stats.wr_sess_cfg);
        else if (want == piece)
            bump(g_stats.wr_file_cfg);
        else
            bump(g_stats.wr_smaller);
        size_t wrote = 0;
        int rc = zv_file_pwrite(fh, data + done, want, off + done, &wrote);
        if (rc == 0 && wrote == 0)
            rc = EIO;
        if (rc != 0) {
            zv_err("fc_filewrite_sz: Could not write cache bytes %llu-%llu, off=%llu, fh=%d, "
                   "errno=%d",
                   static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(done + want - 1),
                   static_cast<unsigned long long>(off + done), fh->fd, rc);
            return -1;
        }
        if (wrote < want)
            zv_log("fc_filewrite_sz: wrote %u bytes at off %llu, bytes_iter=%u",
                   static_cast<unsigned>(wrote), static_cast<unsigned long long>(off + done), want);
        done += wrote;
    }
    return static_cast<int64_t>(done);
}

// Writes one write-through unit without checking how much is held. The caller has to know that
// enough is there, as fc_write does through the high water mark.
int64_t fc_write_through(fc_t *fc) {
    if (fc == nullptr)
        return -1;
    return write_through_n(fc, fc->wt_size);
}

// Stores a run that starts at a block, counted from 1, and returns the block size on success
// whatever the run length. The run falls behind, ahead of or inside the window. No lock is taken,
// so calls on one cache must not overlap.
int64_t fc_write(fc_t *fc, uint64_t block, const uint8_t *data, uint64_t len, int last) {
    (void)last;
    if (fc == nullptr || block == 0 || (data == nullptr && len > 0))
        return -1;
    bump(g_stats.op_write);
    const uint64_t B = fc->block_size;
    const uint64_t Z = fc->size;
    uint64_t o = (block - 1) * B;
    if (o < fc->first_byte) {
        // Bytes before first_byte are dropped. With blocks of 1000 and first_byte 2500, block 3
        // starts at 2000, loses 500 bytes and is stored from 2500. A run wholly before it still
        // counts as success.
        uint64_t skip = fc->first_byte - o;
        if (skip >= len) {
            fc_tune(fc);
            return static_cast<int64_t>(B);
        }
        data += skip;
        len -= skip;
        o = fc->first_byte;
    }
    uint64_t e = o + len;

    if (o < fc->wstart) {
        // Behind the window: the run goes to the file at its offset; what of it lies in the
        // window is also put into the buffer, so a later write-through writes the same bytes.
        bump(g_stats.miss_behind);
        if (direct_write(fc, block, data, len, o) != 0)
            return -1;
        // The high mark is not raised here, because these bytes are already in the file. The copy
        // matters when a later run raises the mark over them.
        if (e > fc->wstart) {
            uint64_t end = std::min<uint64_t>(e, fc->wstart + Z);
            if (!ring_copy(fc, fc->head, data + (fc->wstart - o), end - fc->wstart))
                return -1;
        }
        fc_tune(fc);
        return static_cast<int64_t>(B);
    }

    if (e > fc->wstart + Z) {
        bump(g_stats.miss_ahead);
        bump(g_stats.op_moveahead);
        // Places the window so that the run ends a margin before its end. With Z 1000, margin 100
        // and a run from 1000 to 1100, the new start is 200. Since the run ends past the old
        // window, the start never moves back.
        uint64_t keep = Z - fc->margin;
        uint64_t ns = o > keep ? e - keep : o;
        if (e > ns + Z)
            ns = e - Z; // a run longer than the cache: only its tail can stay
        int64_t rc;
        if (ns > fc->wstart + Z) {
            // Nothing cached can stay: write everything held, then start afresh.
            rc = fc->high > fc->wstart ? write_through_n(fc, fc->high - fc->wstart) : 0;
            if (rc >= 0) {
                fc->wstart = ns;
                fc->head = 0;
                fc->high = std::max<uint64_t>(o, ns);
            }
        } else {
            const uint64_t ws0 = fc->wstart;
            const uint64_t head0 = fc->head;
            // Writes just the part that leaves the window. Gaps in it are written with whatever
            // the ring holds, and a missing run that arrives later takes the branch for data
            // behind the window and overwrites them.
            rc = ns > ws0 ? write_through_n(fc, ns - ws0) : 0;
            if (rc >= 0) {
                // A write-through cut at the file's end still moves the window to |ns|.
                fc->wstart = ns;
                // Counted from the saved head, because write_through_n may have rounded the head
                // at the file's end. Bytes that stay cached must keep their ring positions.
                fc->head = (head0 + (ns - ws0)) % Z;
            }
        }
        if (rc < 0) {
            zv_err("fc_write: fc_move_ahead failed.");
            return -1;
        }
        if (o < fc->wstart) {
            // The run's head lies behind the moved window.
            uint64_t d = fc->wstart - o;
            if (direct_write(fc, block, data, d, o) != 0)
                return -1;
            data += d;
            len -= d;
            o = fc->wstart;
        }
    } else {
        bump(g_stats.within_bounds);
    }

    if (!ring_copy(fc, (o - fc->wstart) + fc->head, data, len))
        return -1;
    // Runs can arrive out of order, so an earlier one must not lower the mark. The run ends at or
    // after the window start, which keeps the subtraction below from underflowing.
    fc->high = std::max<uint64_t>(fc->high, e);
    if (fc->high - fc->wstart > fc->hwm) {
        const uint64_t ws0 = fc->wstart;
        // Taken before the write moves the window. Near the file's end less than a full unit is
        // due, and past it nothing, so a short count there is not mistaken for a failure.
        const uint64_t due =
            ws0 < fc->file_size ? std::min<uint64_t>(fc->wt_size, fc->file_size - ws0) : 0;
        int64_t n = fc_write_through(fc);
        if (n < 0 || static_cast<uint64_t>(n) < due) {
            zv_err("fc_write: Write through to cache failed.");
            return -1;
        }
    }
    fc_tune(fc);
    return static_cast<int64_t>(B);
}

// Writes everything held, cut at the file size, and returns the byte count, 0 when nothing is
// held. The cache stays usable, with its window starting where the written data ended.
int64_t fc_flush(fc_t *fc) {
    if (fc == nullptr)
        return -1;
    bump(g_stats.op_flush);
    uint64_t n = fc->high > fc->wstart ? fc->high - fc->wstart : 0;
    const uint32_t saved = fc->wt_size;
    // The write-through size becomes everything held for this one write.
    fc->wt_size = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
    int64_t written = write_through_n(fc, n);
    // Restored on failure too, since later calls to fc_write rely on the normal unit.
    fc->wt_size = saved;
    return written;
}

// Writes held bytes below the given file offset without waiting for the high water mark. The
// offset is cut to the high mark, and one at or before the window start writes nothing and returns
// 0.
int64_t fc_write_settled(fc_t *fc, uint64_t upto) {
    if (fc == nullptr)
        return -1;
    const uint64_t end = std::min(upto, fc->high);
    if (end <= fc->wstart)
        return 0;
    return write_through_n(fc, end - fc->wstart);
}

// Counts calls and recomputes the high water mark on every FC_TUNE_EVERY-th one, if there is a rex
// to ask. fc_write calls it on each successful path, including runs it dropped or wrote directly.
void fc_tune(fc_t *fc) {
    if (fc == nullptr)
        return;
    fc->tune_blocks++;
    if (fc->tune_blocks % FC_TUNE_EVERY != 0 || fc->rex == nullptr)
        return;
    bump(g_stats.op_tune);
    uint32_t pending = rex_elems(fc->rex, nullptr);
    int32_t rto = rex_get_rex_rto(fc->rex);
    uint32_t rto25 = static_cast<uint32_t>(2.5 * (rto > 0 ? rto : 0));
    fc->tune_rto25 = rto25;
    fc->tune_avg = rto25;
    // The mark as a share of the cache: a longer timeout or a higher rate raises it, a larger
    // cache lowers it. With rto 100, rate 1000000000 and size 67500000, rto25 is 250 and the share
    // is 0.5, giving bucket 4 and a mark of 33750000.
    double x = (static_cast<double>(rto25) + 20.0) * static_cast<double>(fc->rate) / 8000.0 /
               static_cast<double>(fc->size);
    int bucket;
    if (x < 0.1) {
        x = 0.1;
        bucket = 8;
    } else if (x > 0.9) {
        x = 0.9;
        bucket = 9;
    } else {
        // A share of exactly 0.9 would give 8, the entry for values that were too low, so the
        // index is held at 7.
        bucket = std::clamp(static_cast<int>(x * 10.0) - 1, 0, 7);
    }
    bump(g_stats.hwm[bucket]);
    uint64_t hwm = static_cast<uint64_t>(static_cast<double>(fc->size) * x);
    // Keeps the mark at or above one write-through unit, so fc_write never triggers a write of
    // more than it holds.
    fc->hwm = std::max<uint64_t>(hwm, fc->wt_size);
    fc->tune_last = fc->tune_blocks;
    if (zv_dbg_level() >= 2)
        zv_dbg("fc_tune: blocks=%6d rex=%4d avg=%4d newhw=%llu too_low=%5d/%5d",
               static_cast<int>(fc->tune_blocks), static_cast<int>(pending),
               static_cast<int>(fc->tune_avg), static_cast<unsigned long long>(fc->hwm),
               static_cast<int>(g_stats.hwm[8].load()), static_cast<int>(g_stats.op_tune.load()));
}

// Frees the memory only. Held bytes are not written and the file handle is not closed, so call
// fc_flush first if the data is wanted.
void fc_destroy(fc_t *fc) {
    if (fc == nullptr)
        return;
    bump(g_stats.op_buf_free);
    // fetch_sub returns the count before the change, hence the extra 1 to log what remains.
    int64_t left = static_cast<int64_t>(g_stats.buf_count.fetch_sub(1)) - 1;
    if (zv_dbg_level() >= 2)
        zv_dbg("fc_destroy: buf count %lld", static_cast<long long>(left));
    fc_free_buf(fc->buf, fc->buf_size);
    free(fc);
}

// Each counter is loaded on its own, so values taken while transfers run need not match one
// another. The initialiser is positional and must follow the field order of fc_stats_t.
void fc_get_stats(fc_stats_t *out) {
    if (out == nullptr)
        return;
    const Stats &s = g_stats;
    *out = fc_stats_t{s.op_write,
                      s.op_writethru,
                      s.op_flush,
                      s.op_moveahead,
                      s.op_tune,
                      s.op_freshen,
                      s.op_set_start,
                      s.op_buf_alloc,
                      s.op_buf_free,
                      s.buf_count,
                      s.miss_behind,
                      s.within_bounds,
                      s.miss_ahead,
                      s.wr_sess_cfg,
                      s.wr_file_cfg,
                      s.wr_smaller,
                      {}};
    for (int i = 0; i < FC_HWM_BUCKETS; i++)
        out->hwm[i] = s.hwm[i];
}

void fc_show_stats(void) {
    fc_stats_t s;
    fc_get_stats(&s);
    auto line = [](const char *fmt, uint64_t v) {
        zv_log(fmt, static_cast<unsigned long long>(v));
    };
    zv_log("FC: enabled              :        YES");
    line("FC: op_write             : %10llu", s.op_write);
    line("FC: op_writethru         : %10llu", s.op_writethru);
    line("FC: op_flush             : %10llu", s.op_flush);
    line("FC: op_moveahead         : %10llu", s.op_moveahead);
    line("FC: op_tune              : %10llu", s.op_tune);
    line("FC: op_freshen           : %10llu", s.op_freshen);
    line("FC: op_set_start         : %10llu", s.op_set_start);
    line("FC: op_buf_alloc         : %10llu", s.op_buf_alloc);
    line("FC: op_buf_free          : %10llu", s.op_buf_free);
    line("FC: buf_count            : %10llu", s.buf_count);
    line("FC: miss/too_far_behind  : %10llu", s.miss_behind);
    line("FC: within bounds        : %10llu", s.within_bounds);
    line("FC: miss/too_far_ahead   : %10llu", s.miss_ahead);
    line("FC: wr sz == sess cfg    : %10llu", s.wr_sess_cfg);
    line("FC: wr sz == file cfg    : %10llu", s.wr_file_cfg);
    line("FC: wr sz == smaller     : %10llu", s.wr_smaller);
    // Buckets 0 to 7 are shown as 1 to 8, the tenth of the cache at which each begins. The two
    // limit buckets get their own lines below.
    for (int i = 0; i < 8; i++)
        zv_log("FC: hi_wmark count %u: %10llu", static_cast<unsigned>(i + 1),
               static_cast<unsigned long long>(s.hwm[i]));
    line("FC: hi_wmark too low :     %10llu", s.hwm[8]);
    line("FC: hi_wmark too high :    %10llu", s.hwm[9]);
}

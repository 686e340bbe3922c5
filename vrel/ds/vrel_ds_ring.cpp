/*
 * vrel_ds_ring.cpp - the receiver's disk ring and disk writer thread (see
 * vrel_ds_ring.h).
 */
#include "vrel_ds_ring.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "vrel_conf.h"
#include "vrel_ds_bufmem.h"
#include "vrel_ds_filecache.h"
#include "vrel_ds_item.h"
#include "vrel_ds_rxsum.h"
#include "vrel_error.h"
#include "vrel_meta.h"
#include "vrel_mtu.h"
#include "vrel_rate.h"
#include "vrel_rate_io.h"
#include "vrel_rateparams.h"
#include "vrel_session_def.h"
#include "zv_file.h"
#include "zv_log.h"

namespace {

std::atomic<ring_allblocks_written_fn> g_allblocks_hook{nullptr};
/* Check-outs that found every unit busy, in this process. */
std::atomic<uint64_t> g_full_events{0};

/* How long a destroy waits for the writer to write what the ring holds (ms). */
constexpr int64_t k_drain_ms = 30000;

/* Files one unit can hold blocks of: more than the block map ever has running. */
constexpr size_t k_unit_files = RING_UNIT_FILES;

/*
 * Fields read without the lock: unit states and counts (the rate module's
 * callback, any thread), the current slot, the write time and the shutdown
 * flag (whose store also publishes the error recorded before it).
 */
template <typename T> T load(const T &v) {
    return std::atomic_ref<T>(const_cast<T &>(v)).load();
}
template <typename T> void store(T &v, T x) {
    std::atomic_ref<T>(v).store(x);
}

void now_mono(struct timeval *tv) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
}

uint64_t usec_between(const struct timeval &a, const struct timeval &b) {
    int64_t d = (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

/* The next free unit after the one checked out last, or -1. Called with the mutex held. */
int find_free(const ring_buf_t *r) {
    int start = r->last_co >= 0 ? r->last_co + 1 : 0;
    for (int i = 0; i < r->units; i++) {
        int u = (start + i) % r->units;
        if (load(r->state[u]) == RING_UNIT_FREE)
            return u;
    }
    return -1;
}

/* Makes |u| the receiver's current unit. Called with the mutex held. */
void check_out(ring_buf_t *r, int u) {
    store<uint8_t>(r->state[u], RING_UNIT_IN_USE);
    store<int32_t>(r->filled[u], 0);
    r->tag[u] = ++r->co_count;
    r->cur = u;
    r->last_co = u;
    store<int32_t>(r->cur_slot, 0);
    r->last_run = -1;
    r->in_use++;
    now_mono(&r->t_co[u]);
    if (r->usage != nullptr)
        resrc_use(r->usage, static_cast<uint32_t>(r->in_use));
}

/* The data-session item's data file of |x|, or NULL. */
zv_file_t *file_of(const vrel_xfer_t *x) {
    const auto *ds = static_cast<const datasess_t *>(x->ds);
    return ds != nullptr ? ds->file[0] : nullptr;
}

/* The first byte a byte-range transfer of |x| writes (0 without a range). */
uint64_t first_byte_of(const vrel_xfer_t *x) {
    const auto *ds = static_cast<const datasess_t *>(x->ds);
    return ds != nullptr && ds->arg.range ? ds->arg.range_first : 0;
}

bool is_checksum_block(const vrel_session_t *s, const vrel_xfer_t *x, uint64_t block) {
    return s != nullptr && s->csum_mode != 0 && block == x->block_count;
}

/*
 * Whether own block |block| of |x| may be marked received with |len| bytes: a block is taken
 * only with the bytes its place in the file needs. Every data block before the last one is
 * whole; the last data block and the checksum block are not empty, the checksum block holds
 * its record whole. A shorter one (a last-block datagram can claim any length) would mark the
 * block received with a hole where its bytes belong, or with none at all: the file would never
 * complete, and its resume record would claim the hole.
 */
bool length_fits(const vrel_session_t *s, const vrel_xfer_t *x, uint64_t block, uint64_t len,
                 uint64_t block_size) {
    if (len == 0 || len > block_size)
        return false;
    const bool csum = is_checksum_block(s, x, block);
    if (csum)
        return len >= VREL_XFER_CSUM_SIZE;
    const uint64_t data_blocks = s->csum_mode != 0 ? x->block_count - 1 : x->block_count;
    return block >= data_blocks || len == block_size;
}

/* The IO module's view of the ring: whole units (a part-filled unit counts as one). */
void io_occupied(void *handle, uint32_t *used, uint32_t *total, uint32_t *delay_ms) {
    float fill = 0, size = 0, drain = 0;
    ring_buf_occupied(static_cast<ring_buf_t *>(handle), &fill, &size, &drain);
    if (used != nullptr)
        *used = static_cast<uint32_t>(ceilf(fill));
    if (total != nullptr)
        *total = static_cast<uint32_t>(size);
    if (delay_ms != nullptr)
        *delay_ms = static_cast<uint32_t>(drain);
}

void free_ring(ring_buf_t *r) {
    if (r == nullptr)
        return;
    vrel_ds_bufmem_free(r->mem, r->mem_size);
    // Given back once unmapped: the budget never counts less than the rings hold.
    vrel_ds_bufmem_budget_give(vrel_ds_bufmem_ring_budget(), r->mem_taken);
    for (int u = 0; u < r->units; u++) {
        if (r->hdrs != nullptr)
            free(r->hdrs[u]);
    }
    free(r->bufs);
    free(r->hdrs);
    free(r->notes);
    free(r->usage);
    free(r);
}

/* The process's bound of ring memory from |settings| (bytes). */
uint64_t process_mem_bound(const ring_settings_t *settings) {
    if (settings->process_mem != 0)
        return settings->process_mem;
    const uint64_t mem = vrel_ds_bufmem_system_memory();
    return mem != 0 ? mem / RING_PROCESS_MEM_SHARE : RING_PROCESS_MEM_FALLBACK;
}

/*
 * The most blocks per unit, up to |most|, whose mapping (vrel_ds_bufmem_mapped_size, whole pages
 * or huge pages) fits in |bytes| with |per_block| bytes a block in every unit.
 */
uint64_t blocks_within(uint64_t bytes, uint64_t per_block, uint64_t most) {
    uint64_t n = std::min(bytes / per_block, most);
    while (n > 0 && vrel_ds_bufmem_mapped_size(static_cast<size_t>(n * per_block)) > bytes)
        n--;
    return n;
}

/*
 * The units' memory of |r| (units and block size set, |want| blocks per unit): as many blocks per
 * unit up to |want| as the session's and the process's bounds allow, taken from the process's
 * budget, mapped and populated. A bound that cuts the ring is logged; a mapping the system refuses
 * is tried again at half the blocks. 0, or -1 with the session's error set (out of memory).
 */
int take_units_memory(ring_buf_t *r, vrel_session_t *session, const ring_settings_t *settings,
                      uint64_t want) {
    vrel_ds_bufmem_budget_t *budget = vrel_ds_bufmem_ring_budget();
    const uint64_t per_block =
        static_cast<uint64_t>(r->units) * static_cast<uint64_t>(r->block_size);
    const uint64_t session_bound =
        settings->session_mem != 0 ? settings->session_mem : RING_SESSION_MEM_DEFAULT;
    const uint64_t process_bound = process_mem_bound(settings);
    uint64_t allowed = 0;
    uint64_t bpu = 0;
    // Another session may take from the budget between the look and the take: look again.
    for (int tries = 0; tries < 64; tries++) {
        allowed = std::min(session_bound, vrel_ds_bufmem_budget_left(budget, process_bound));
        bpu = blocks_within(allowed, per_block, want);
        if (bpu == 0)
            break;
        const uint64_t mapped = vrel_ds_bufmem_mapped_size(bpu * per_block);
        if (vrel_ds_bufmem_budget_take(budget, mapped, process_bound) == 0) {
            r->mem_taken = mapped;
            break;
        }
        bpu = 0;
    }
    if (bpu != 0 && bpu < want)
        zv_log("Disk ring: %llu blocks per unit instead of %llu, within ring_buf_session_mem "
               "(%llu bytes) and ring_buf_process_mem (%llu of %llu bytes free)",
               static_cast<unsigned long long>(bpu), static_cast<unsigned long long>(want),
               static_cast<unsigned long long>(session_bound),
               static_cast<unsigned long long>(vrel_ds_bufmem_budget_left(budget, process_bound) +
                                               r->mem_taken),
               static_cast<unsigned long long>(process_bound));
    bool refused = false;
    while (bpu != 0) {
        r->mem_size = static_cast<size_t>(bpu * per_block);
        r->mem = vrel_ds_bufmem_alloc(r->mem_size, VREL_DS_BUFMEM_POPULATED_BY);
        if (r->mem != nullptr)
            break;
        refused = true;
        // The system refused the address space: a smaller ring, within what was taken.
        const int err = errno;
        zv_log("Disk ring: %zu bytes could not be mapped (%d), trying half", r->mem_size, err);
        r->mem_size = 0;
        bpu /= 2;
        const uint64_t mapped = bpu != 0 ? vrel_ds_bufmem_mapped_size(bpu * per_block) : 0;
        vrel_ds_bufmem_budget_give(budget, r->mem_taken - mapped);
        r->mem_taken = mapped;
    }
    if (bpu == 0) {
        const unsigned long long need = vrel_ds_bufmem_mapped_size(per_block) / 1024;
        zv_err("Could not allocate block buffer: %d units of %d bytes need %llu KiB, %llu KiB "
               "allowed (ring_buf_session_mem %llu, ring_buf_process_mem %llu, %llu in use)",
               r->units, r->block_size, need, static_cast<unsigned long long>(allowed / 1024),
               static_cast<unsigned long long>(session_bound),
               static_cast<unsigned long long>(process_bound),
               static_cast<unsigned long long>(vrel_ds_bufmem_budget_used(budget)));
        if (refused)
            vrel_error_noclobber(&session->error, VREL_E_MEMORY,
                                 "Out of memory for the disk ring: the system refused %llu KiB",
                                 need);
        else
            vrel_error_noclobber(&session->error, VREL_E_MEMORY,
                                 "Out of memory for the disk ring: %llu KiB needed, %llu KiB "
                                 "allowed",
                                 need, static_cast<unsigned long long>(allowed / 1024));
        return -1;
    }
    r->blocks_per_unit = static_cast<int32_t>(bpu);
    const int rc = vrel_ds_bufmem_populate(r->mem, r->mem_size);
    r->populated = rc == 0 ? 1 : 0;
    if (rc != 0)
        zv_log("Disk ring: %zu bytes not populated (%d); their pages come as blocks arrive",
               r->mem_size, rc);
    return 0;
}

/* Whether the writer gave |x| up after a write of it failed once it was aborted. */
bool given_up(const vrel_xfer_t *x) {
    return (__atomic_load_n(&x->flags, __ATOMIC_ACQUIRE) & VREL_DS_XFER_F_RING_GIVEN_UP) != 0;
}

/*
 * Records a write failure of |x|: its code on the file and, unless one is set, on the session,
 * which then stops. A file the receiver aborted fails already, for its own reason: the writer
 * gives it up instead (nothing more of it is written, its disk figure stays where the disk is)
 * and the session goes on. Returns whether the session fails.
 */
bool write_failed(ring_buf_t *r, vrel_xfer_t *x, int err) {
    if (__atomic_load_n(&x->aborted, __ATOMIC_ACQUIRE) != 0) {
        __atomic_fetch_or(&x->flags, VREL_DS_XFER_F_RING_GIVEN_UP, __ATOMIC_ACQ_REL);
        zv_log("Ring: aborted file %s given up after a write failed (errno %d)",
               x->name != nullptr ? x->name : "", err);
        return false;
    }
    const int code = vrel_write_errcode(err);
    __atomic_store_n(&x->sys_errno, err, __ATOMIC_RELEASE);
    int expected = 0;
    (void)__atomic_compare_exchange_n(&x->errcode, &expected, code, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE);
    vrel_error_noclobber(&r->session->error, code, nullptr);
    return true;
}

/* The file's digest of its own, when the receiver keeps one. */
vrel_ds_rxsum_t *rxsum_of(const vrel_xfer_t *x) {
    const auto *ds = static_cast<const datasess_t *>(x->ds);
    return ds != nullptr ? ds->rxsum : nullptr;
}

/* Whole bitmap bytes (the disk figure's unit) that hold no block beyond |blocks|. */
uint64_t whole_bytes_within(uint64_t blocks) {
    return (blocks + 1) / 8;
}

/*
 * All of unit |unit| is on disk (or in the file's write-behind cache): every
 * block that |x| had received when its last block went into this unit lies
 * in this unit or an earlier one, and units are written in the order they
 * were checked out, so the file's contiguous count noted then is written now.
 * The cache keeps its window for late retransmissions, but none can come for
 * the contiguous part: that part is written out of the cache here, so the
 * disk figure (and the resume record with it) follows the writer instead of
 * lagging by the cache's size. The disk figure moves to it, and |*upto|
 * receives the bytes on disk contiguous from the file's start, up to which
 * the digest stage may read the file back (0: none). 0, or -1 after a
 * failed write (recorded on the file and the session).
 */
int unit_on_disk(ring_buf_t *r, vrel_xfer_t *x, int unit, uint64_t *upto) {
    *upto = 0;
    if (r->discard || unit >= VREL_XFER_RING_SLOTS ||
        x->ring_slots[unit].unit != static_cast<uint32_t>(r->tag[unit]) || given_up(x))
        return 0;
    uint64_t w = x->ring_slots[unit].cont8block;
    const uint64_t bs = static_cast<uint64_t>(r->block_size);
    auto *fc = static_cast<fc_t *>(x->file_cache);
    if (r->use_file_cache && fc != nullptr && bs != 0) {
        if (w > 0) {
            errno = 0;
            if (fc_write_settled(fc, (8 * w - 1) * bs) < 0)
                return write_failed(r, x, errno != 0 ? errno : EIO) ? -1 : 0;
        }
        w = std::min(w, whole_bytes_within(fc->wstart / bs));
    }
    std::atomic_ref<uint64_t> disk(x->disk_cont8block);
    if (w > disk.load()) {
        disk.store(w);
        (void)meta_update_zevx(x); // the record follows the disk unit by unit
    }
    if (w > 0) {
        const uint64_t blocks = 8 * w - 1;
        *upto = blocks > x->fsize / bs ? x->fsize : blocks * bs;
    }
    return 0;
}

/* Bytes the digest stage reads back at a time: two units' worth. */
uint64_t read_back_piece(const ring_buf_t *r) {
    const uint64_t piece = 2 * static_cast<uint64_t>(r->blocks_per_unit) * r->block_size;
    return piece != 0 ? piece : 1u << 20;
}

/*
 * Reads the rest of a complete file back into its digest and finishes it. A
 * large resumed file may have most of its bytes still to read: between
 * pieces the stage looks for the shutdown, and once it is set gives the file
 * up (false) instead of holding the teardown, which waits for this thread,
 * until the end of the file. The file, all on disk and claimed so by its
 * disk figure, is then finished by the next run.
 */
bool finish_digest(ring_buf_t *r, vrel_xfer_t *x, vrel_ds_rxsum_t *sum, int fd) {
    const uint64_t piece = read_back_piece(r);
    while (vrel_ds_rxsum_position(sum) < x->fsize) {
        if (load(r->shutdown)) {
            zv_log("Disk ring: shutdown while the digest of %s was read back (%llu of %llu "
                   "bytes): left to the next run",
                   x->name != nullptr ? x->name : "",
                   static_cast<unsigned long long>(vrel_ds_rxsum_position(sum)),
                   static_cast<unsigned long long>(x->fsize));
            return false;
        }
        const uint64_t from = vrel_ds_rxsum_position(sum);
        if (vrel_ds_rxsum_catch_up(sum, fd, std::min(x->fsize, from + piece)) != 0 ||
            vrel_ds_rxsum_position(sum) == from)
            break; // spoilt, or nothing more to read: the finish says which
    }
    (void)vrel_ds_rxsum_finish(sum, fd);
    return true;
}

/*
 * Marks the end of |x|'s writing: flush its cache, and for a file that is
 * complete move its disk figure to the end and finish its own digest; then
 * post the event (after which the file may be gone). A file whose digest the
 * shutdown interrupted is not announced: the session ends and settles it.
 * 0 or -1.
 */
int file_written(ring_buf_t *r, vrel_xfer_t *x, uint64_t left, uint64_t aborted, int unit,
                 uint64_t sblock) {
    if (zv_dbg_level() >= 2)
        zv_dbg("Acting on blocks_wrleft == 0, xfer %p (iter %u)", static_cast<void *>(x),
               static_cast<unsigned>(unit));
    if (left != 0) {
        std::atomic_ref<uint32_t>(x->flags).fetch_or(VREL_DS_XFER_F_RING_ABORT_DONE);
        zv_log("ABORT: Ring abort done for ds_id %d with blocks_wrleft (%llu) %s blocks_aborted "
               "(%llu) buf_ix %d",
               static_cast<int>(x->ds_id), static_cast<unsigned long long>(left),
               left == aborted ? "==" : "!=", static_cast<unsigned long long>(aborted), unit);
    }
    auto *fc = static_cast<fc_t *>(x->file_cache);
    errno = 0;
    if (fc != nullptr && !given_up(x) && fc_flush(fc) < 0) {
        const int e = errno != 0 ? errno : EIO;
        zv_err("Could not flush block %llu of file (xfer %p ds_id %d name %s) errno %d",
               static_cast<unsigned long long>(sblock), static_cast<void *>(x),
               static_cast<int>(x->ds_id), x->name != nullptr ? x->name : "", EIO);
        if (write_failed(r, x, e))
            return -1;
    }
    if (left == 0 && !r->discard && !given_up(x)) {
        __atomic_store_n(&x->disk_cont8block, whole_bytes_within(x->block_count) + 1,
                         __ATOMIC_RELEASE);
        vrel_ds_rxsum_t *sum = rxsum_of(x);
        const zv_file_t *fh = file_of(x);
        if (sum != nullptr && fh != nullptr && !finish_digest(r, x, sum, fh->fd))
            return 0;
    }
    ring_allblocks_written_fn hook = g_allblocks_hook.load();
    if (hook != nullptr) {
        if (hook(r->session, x) != 0)
            zv_err("Could not post all-blocks-written event for ds_id %d",
                   static_cast<int>(x->ds_id));
    } else if (zv_dbg_level() > 0) {
        zv_dbg("No all-blocks-written hook for ds_id %d", static_cast<int>(x->ds_id));
    }
    return 0;
}

/*
 * Lowers |x|'s count of blocks still to write by |n|, the blocks of unit |unit| (its last run
 * at |sblock|) that are now all the way on disk, and, when |announce| and nothing is left or
 * only what an abort gave up, claims and announces the end of the file's writing. The count
 * falls only once both stages are done with those blocks, digest and record included. It falls
 * and the end is claimed under the mutex, where an abort looks at the count (ring_abort_end):
 * an abort that finds no block left to write and the end unclaimed announces it itself, and
 * the item then ends (its cache freed, its descriptor closed), so this thread touches the file
 * no more once it let the count fall without the claim. 0 or -1 (file_written's).
 */
int count_written(ring_buf_t *r, vrel_xfer_t *x, uint64_t n, int unit, uint64_t sblock,
                  bool announce) {
    uint64_t left = 0;
    uint64_t aborted = 0;
    bool claimed = false;
    {
        zv::mutex_guard g(&r->mutex);
        std::atomic_ref<uint64_t> wrleft(x->blocks_wrleft);
        left = wrleft.load();
        if (left < n)
            zv_err("Error blocks_wrleft %llu contig %u xfer %p (iter %d block %llu)",
                   static_cast<unsigned long long>(left), static_cast<unsigned>(x->cont8block),
                   static_cast<void *>(x), unit, static_cast<unsigned long long>(sblock));
        left = left >= n ? left - n : 0;
        aborted = std::atomic_ref<uint64_t>(x->blocks_aborted).load();
        if (announce && (left == 0 || left == aborted)) {
            claimed =
                (__atomic_fetch_or(&x->flags, VREL_DS_XFER_F_RING_END_CLAIMED, __ATOMIC_ACQ_REL) &
                 VREL_DS_XFER_F_RING_END_CLAIMED) == 0;
            struct timeval now;
            now_mono(&now);
            latency_freqtab_add(&r->lat[RING_LAT_LEFT_WRLEFT], usec_between(r->t_ci[unit], now));
        }
        wrleft.store(left);
    }
    return claimed ? file_written(r, x, left, aborted, unit, sblock) : 0;
}

/* Writes |len| bytes of a run at |off| of |x|'s file. 0 or the system error. */
int write_run(zv_file_t *fh, const uint8_t *data, uint64_t len, uint64_t off) {
    if (fh == nullptr || fh->fd < 0)
        return EBADF;
    uint64_t done = 0;
    while (done < len) {
        size_t n = 0;
        int rc = zv_file_pwrite(fh, data + done, len - done, off + done, &n);
        if (rc == 0 && n == 0)
            rc = EIO;
        if (rc != 0)
            return rc;
        done += n;
    }
    return 0;
}

/*
 * Before the writer stops, the blocks the ring holds go to disk: the
 * receiver's unit in hand is checked in as it is, and the destroyer waits
 * until the writer has written every filled unit (or stopped on an error, or
 * |k_drain_ms| passed: a disk that no longer answers is not waited for).
 * What was written then counts in the files' disk figures, so an interrupted
 * file resumes after it instead of receiving it again. The receiver has
 * stopped (ring_destroy's contract): nothing is added meanwhile.
 */
void drain(ring_buf_t *r) {
    if (zv_mutex_acquire(&r->mutex) != 0)
        return;
    if (!load(r->shutdown)) {
        store<int32_t>(r->draining, 1);
        const int u = r->cur;
        if (u >= 0) {
            if (load(r->filled[u]) > 0) {
                store<uint8_t>(r->state[u], RING_UNIT_FILLED);
                r->waiting++;
                now_mono(&r->t_ci[u]);
            } else {
                store<uint8_t>(r->state[u], RING_UNIT_FREE);
                r->in_use--;
            }
            r->cur = -1;
        }
        zv_cond_signal_all(&r->data_ready);
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        while (!load(r->shutdown) && r->waiting > 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t spent = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
                                  (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= k_drain_ms) {
                zv_log("Disk ring: %d filled units left unwritten at shutdown", r->waiting);
                break;
            }
            (void)zv_cond_timedwait_ms(&r->data_ready, static_cast<uint32_t>(k_drain_ms - spent));
        }
    }
    zv_mutex_release(&r->mutex);
}

} // namespace

void ring_set_allblocks_written_hook(ring_allblocks_written_fn fn) {
    g_allblocks_hook.store(fn);
}

uint64_t ring_full_events(void) {
    return g_full_events.load();
}

void ring_settings_from_options(ring_settings_t *out) {
    if (out == nullptr)
        return;
    memset(out, 0, sizeof(*out));
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    if (uos == nullptr)
        return;
    out->units = uos->ring_buf_units;
    out->max_size = uos->ring_buf_max_size;
    out->adaptive = uos->storage_rc_adaptive ? 1 : 0;
    out->buf_min = uos->storage_rc_buf_min;
    out->buf_target = uos->storage_rc_buf_target;
    out->buf_delta = uos->storage_rc_buf_delta;
    out->use_file_cache = uos->use_file_cache ? 1 : 0;
    out->session_mem = uos->ring_buf_session_mem;
    out->process_mem = uos->ring_buf_process_mem;
    conf_uos_release(uos);
}

ring_buf_t *ring_create(vrel_session_t *session) {
    ring_settings_t settings;
    ring_settings_from_options(&settings);
    return ring_create_ex(session, &settings);
}

ring_buf_t *ring_create_ex(vrel_session_t *session, const ring_settings_t *settings) {
    if (session == nullptr || settings == nullptr)
        return nullptr;
    if (session->block_size == 0 || session->block_size > VREL_BLOCK_SIZE_MAX) {
        zv_err("Could not allocate ring buffer: block size %u", session->block_size);
        return nullptr;
    }
    auto *r = static_cast<ring_buf_t *>(calloc(1, sizeof(ring_buf_t)));
    if (r == nullptr) {
        zv_err("Could not allocate ring buffer");
        return nullptr;
    }
    r->block_size = static_cast<int32_t>(session->block_size);
    r->units = settings->units == 0
                   ? RING_UNITS_DEFAULT
                   : static_cast<int32_t>(std::min<uint32_t>(settings->units, RING_UNITS_MAX));
    uint64_t bpu = vrel_rates_target_get(&session->rates) / 16 / session->block_size;
    bpu = std::min<uint64_t>(bpu, RING_BLOCKS_PER_UNIT_MAX);
    if (settings->max_size != 0)
        bpu = std::min<uint64_t>(bpu, settings->max_size);
    if (bpu == 0)
        bpu = 1;
    r->bufs = static_cast<uint8_t **>(calloc(static_cast<size_t>(r->units), sizeof(uint8_t *)));
    if (r->bufs == nullptr) {
        zv_err("Could not allocate ring block buffer");
        free_ring(r);
        return nullptr;
    }
    r->hdrs = static_cast<ring_blk_hdr_t **>(
        calloc(static_cast<size_t>(r->units), sizeof(ring_blk_hdr_t *)));
    if (r->hdrs == nullptr) {
        zv_err("Could not allocate ring header buffer");
        free_ring(r);
        return nullptr;
    }
    // All units in one buffer, its pages present before the first block arrives.
    if (take_units_memory(r, session, settings, bpu) != 0) {
        free_ring(r);
        return nullptr;
    }
    bpu = static_cast<uint64_t>(r->blocks_per_unit);
    if (zv_dbg_level() >= 1)
        zv_dbg("VREL disk ring created, buffer_size=%d, buffer_units=%d", r->blocks_per_unit,
               r->units);
    const size_t unit_bytes = bpu * session->block_size;
    for (int u = 0; u < r->units; u++) {
        r->bufs[u] = r->mem + unit_bytes * static_cast<size_t>(u);
        r->hdrs[u] = static_cast<ring_blk_hdr_t *>(calloc(bpu, sizeof(ring_blk_hdr_t)));
        if (r->hdrs[u] == nullptr) {
            zv_err("Could not allocate block header buffer");
            free_ring(r);
            return nullptr;
        }
    }
    r->notes = static_cast<ring_unit_note_t *>(
        calloc(static_cast<size_t>(r->units), sizeof(ring_unit_note_t)));
    if (r->notes == nullptr) {
        zv_err("Could not allocate block header buffer");
        free_ring(r);
        return nullptr;
    }
    r->usage = static_cast<resrc_stats_t *>(calloc(1, RESRC_STATS_SIZE(r->units)));
    if (r->usage == nullptr) {
        zv_err("Could not allocate ring num buffer");
        free_ring(r);
        return nullptr;
    }
    if (zv_mutex_init(&r->mutex) != 0) {
        zv_err("Could not create mutex for ring buffer");
        free_ring(r);
        return nullptr;
    }
    if (zv_cond_init(&r->data_ready, &r->mutex) != 0) {
        zv_err("Could not create data-ready condition variable");
        zv_mutex_destroy(&r->mutex);
        free_ring(r);
        return nullptr;
    }
    if (zv_cond_init(&r->digest_ready, &r->mutex) != 0) {
        zv_err("Could not create data-ready condition variable");
        zv_cond_destroy(&r->data_ready);
        zv_mutex_destroy(&r->mutex);
        free_ring(r);
        return nullptr;
    }
    for (int u = 0; u < r->units; u++) {
        r->state[u] = RING_UNIT_FREE;
        r->filled[u] = 0;
        r->tag[u] = -1;
    }
    r->cur = r->co_count = r->dt_unit = r->dt_tag = r->wr_unit = r->wr_tag = -1;
    r->last_co = r->last_run = -1;
    r->session = session;
    r->adaptive = settings->adaptive;
    r->use_file_cache = settings->use_file_cache;
    r->discard = session->def != nullptr && (session->def->xopt_flags & VREL_XOPT_DISCARD) != 0;
    double mn = settings->buf_min > 0 ? settings->buf_min : RING_RC_BUF_MIN;
    mn = std::min<double>(mn, r->units);
    double tg = settings->buf_target > 0 ? settings->buf_target : RING_RC_BUF_TARGET;
    tg = std::min<double>(r->units, std::max(mn, tg));
    r->rc_min = static_cast<float>(mn);
    r->rc_target = static_cast<float>(tg);
    r->rc_delta =
        static_cast<float>(settings->buf_delta > 0 ? settings->buf_delta : RING_RC_BUF_DELTA);

    if (session->rate_modules != nullptr) {
        vrel_rate_module_params_t params = vrel_session_rate_module_params(session);
        vrel_rm_io_setup_t setup;
        memset(&setup, 0, sizeof(setup));
        setup.unit_size = unit_bytes;
        setup.occupied = io_occupied;
        setup.handle = r;
        setup.buf_min = r->rc_min;
        setup.buf_target = r->rc_target;
        setup.on = r->adaptive;
        setup.params = &params;
        setup.start = &session->start_time;
        setup.base_rtt_ms = session->brtt;
        int rc = vrel_rate_module_io_init(session->rate_modules, &setup, &session->error,
                                          &session->io_module);
        if (rc != 0)
            zv_err("Disk ring: I/O rate module not set up (%d)", rc);
    } else if (zv_dbg_level() > 0) {
        zv_dbg("Disk ring: the session has no rate modules; no I/O rate module");
    }

    for (auto &t : r->lat) {
        latency_tab_reset(&t);
        latency_freqtab_set_reso_millisecs(&t, 1);
    }
    resrc_full_stats_init(r->usage, "Recvr Ring Buffer", static_cast<uint32_t>(r->units));
    return r;
}

void ring_destroy(ring_buf_t *r, zv_thread_t *thread) {
    if (r == nullptr)
        return;
    if (thread != nullptr && zv_thread_getid(thread) != 0)
        drain(r);
    store<int32_t>(r->shutdown, 1);
    if (zv_mutex_acquire(&r->mutex) == 0) {
        zv_cond_signal_all(&r->data_ready);
        zv_mutex_release(&r->mutex);
    }
    if (thread != nullptr && zv_thread_getid(thread) != 0) {
        zv_thread_join(thread);
        *thread = 0;
    }
    vrel_session_t *s = r->session;
    if (s != nullptr && s->io_module != nullptr)
        vrel_disable_rate_module(s->io_module);
    int rc = zv_cond_destroy(&r->data_ready);
    if (rc != 0)
        zv_err("Could not destroy data-ready condition variable, status=%d", rc);
    rc = zv_cond_destroy(&r->digest_ready);
    if (rc != 0)
        zv_err("Could not destroy data-ready condition variable, status=%d", rc);
    rc = zv_mutex_destroy(&r->mutex);
    if (rc != 0)
        zv_err("Could not destroy mutex for ring buffer, status=%d", rc);
    free_ring(r);
}

int ring_buf_co(ring_buf_t *r) {
    if (r == nullptr)
        return RING_CO_FAILED;
    if (load(r->shutdown) || load(r->draining)) {
        zv_err("Shutdown detected during disk buffer checkout");
        return RING_CO_FAILED;
    }
    if (zv_mutex_acquire(&r->mutex) != 0) {
        zv_err("Could not get access to ring buffer mutex");
        return RING_CO_FAILED;
    }
    int u = find_free(r);
    if (u >= 0) {
        check_out(r, u);
        if (r->usage->in_state)
            resrc_became_nonfull(r->usage);
    } else {
        if (g_full_events.fetch_add(1) == 0)
            zv_log("WARNING: Disk write speed exceeded. Consider reducing target rate.\n");
        if (!r->usage->in_state)
            resrc_became_full(r->usage);
        zv_cond_signal(&r->data_ready);
        u = RING_CO_NO_UNIT;
    }
    zv_mutex_release(&r->mutex);
    return u;
}

int ring_buf_ci(ring_buf_t *r) {
    if (r == nullptr || r->cur < 0)
        return RING_CO_FAILED;
    if (load(r->shutdown)) {
        zv_err("Shutdown detected during buffer checkin");
        return RING_CO_FAILED;
    }
    if (zv_mutex_acquire(&r->mutex) != 0) {
        zv_err("Could not get access to ring buffer mutex");
        return RING_CO_FAILED;
    }
    const int u = r->cur;
    r->ci_ended = 0;
    store<uint8_t>(r->state[u], RING_UNIT_FILLED);
    r->waiting++;
    now_mono(&r->t_ci[u]);
    latency_freqtab_add(&r->lat[RING_LAT_CO_CI], usec_between(r->t_co[u], r->t_ci[u]));
    r->cur = -1;
    if (zv_cond_signal(&r->data_ready) != 0)
        zv_err("Could not signal data-ready condition");
    int next = find_free(r);
    if (next >= 0)
        check_out(r, next);
    else
        next = RING_CO_NO_UNIT;
    if (zv_mutex_release(&r->mutex) != 0) {
        zv_err("Could not relinquish access to ring buffer mutex");
        return RING_CO_FAILED;
    }
    return next;
}

int ring_slot_buf_co(ring_buf_t *r, vrel_blockio_buf_t *out) {
    if (r == nullptr || out == nullptr)
        return -1;
    // A ring that shut down (its writer stopped) takes no block: it would never reach the disk.
    if (load(r->shutdown) || load(r->draining)) {
        zv_err("Shutdown detected during disk buffer checkout");
        return RING_CO_FAILED;
    }
    if (r->cur < 0) {
        int rc = ring_buf_co(r);
        if (rc < 0)
            return rc;
    }
    const int32_t slot = load(r->cur_slot);
    if (slot >= r->blocks_per_unit) {
        zv_err("Internal error: ran out of block slots");
        return -1;
    }
    out->data = r->bufs[r->cur] + static_cast<size_t>(slot) * static_cast<size_t>(r->block_size);
    out->len = static_cast<uint64_t>(r->block_size);
    return 0;
}

int ring_slot_buf_ci(ring_buf_t *r, uint64_t sblock, uint64_t block, vrel_xfer_t *x,
                     const vrel_blockio_buf_t *buf) {
    if (r == nullptr || x == nullptr || buf == nullptr || r->cur < 0 || x->bitmap == nullptr ||
        block == 0 || block > x->block_count)
        return -1;
    vrel_session_t *s = r->session;
    const int u = r->cur;
    const uint64_t L = buf->len;
    const bool csum = is_checksum_block(s, x, block);
    if (!length_fits(s, x, block, L, static_cast<uint64_t>(r->block_size))) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Block %llu of %s refused: %llu bytes", static_cast<unsigned long long>(block),
                   x->name != nullptr ? x->name : "", static_cast<unsigned long long>(L));
        return -1;
    }

    uint8_t &byte = x->bitmap[block / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (block % 8));
    if ((byte & bit) != 0) {
        // The event thread logs the file's count when it reports the file.
        __atomic_fetch_add(&x->duplicates, 1u, __ATOMIC_RELAXED);
        vrel_stat_add(&s->stats.blocks_dup, 1);
        return 0;
    }
    byte |= bit;
    if (x->blocks_left > 0)
        x->blocks_left--;
    if (L != 0) {
        const uint64_t nbytes = x->block_count / 8 + 2;
        // The event thread reads the contiguous figure for threshold validations.
        uint64_t whole = x->cont8block;
        while (whole < nbytes && x->bitmap[whole] == 0xFF)
            whole++;
        __atomic_store_n(&x->cont8block, whole, __ATOMIC_RELEASE);
    }
    if (csum)
        memcpy(x->csum.value, buf->data, std::min<uint64_t>(L, VREL_XFER_CSUM_SIZE));
    else
        vrel_stat_add(&s->stats.file_bytes, L);
    if (u < VREL_XFER_RING_SLOTS) {
        x->ring_slots[u].unit = static_cast<uint32_t>(r->tag[u]);
        // With the file's last block every one of its blocks is in this unit or an earlier one,
        // all written before this one is done: the whole file is settled then, and its cache
        // writes it out in one piece instead of leaving the tail to the end's flush.
        x->ring_slots[u].cont8block =
            x->blocks_left == 0 ? whole_bytes_within(x->block_count) + 1 : x->cont8block;
    }
    const int32_t slot = load(r->cur_slot);
    ring_blk_hdr_t *hdr = &r->hdrs[u][slot];
    hdr->xfer = x;
    hdr->sblock = sblock;
    hdr->run = 1;
    hdr->slot = static_cast<uint16_t>(slot);
    if (L != 0) {
        ring_blk_hdr_t *prev = r->last_run >= 0 ? &r->hdrs[u][r->last_run] : nullptr;
        if (prev != nullptr && prev->xfer == x && x->file_cache == nullptr && !csum &&
            r->last_run + prev->run == slot && sblock == prev->sblock + prev->run) {
            prev->run++;
        } else {
            r->last_run = slot;
        }
        store<int32_t>(r->filled[u], load(r->filled[u]) + 1);
        store<int32_t>(r->cur_slot, slot + 1);
        if (!csum)
            x->progress_counter += L;
    }
    if (load(r->filled[u]) == 0)
        return 0; // nothing of this unit to write yet
    if (load(r->cur_slot) >= r->blocks_per_unit ||
        (x->blocks_left == 0 && ++r->ci_ended >= RING_ENDED_PER_CHECKIN)) {
        int rc = ring_buf_ci(r);
        if (rc == RING_CO_FAILED)
            return rc;
    }
    return 0;
}

uint64_t ring_data_end(const vrel_xfer_t *x) {
    if (x == nullptr)
        return 0;
    const auto *ds = static_cast<const datasess_t *>(x->ds);
    // A range with no end past its start (none given) bounds nothing.
    if (ds != nullptr && ds->arg.range && ds->arg.range_last > ds->arg.range_first &&
        ds->arg.range_last < x->fsize)
        return ds->arg.range_last;
    return x->fsize;
}

int ring_force_buf_ci(ring_buf_t *r) {
    if (r == nullptr || r->cur < 0 || load(r->filled[r->cur]) == 0)
        return 0;
    int rc = ring_buf_ci(r);
    return rc == RING_CO_FAILED ? rc : 0;
}

int ring_ci_ended(ring_buf_t *r) {
    if (r == nullptr || !r->ci_ended)
        return 0;
    return ring_force_buf_ci(r);
}

int ring_abort_end(ring_buf_t *r, vrel_xfer_t *x) {
    if (r == nullptr || x == nullptr)
        return 0;
    zv::mutex_guard g(&r->mutex);
    if (!g) {
        zv_err("Could not get access to ring buffer mutex");
        return 0;
    }
    // A count above the blocks left to receive is blocks the ring still holds: the writer
    // announces the end once it is done with them, as it does when it claimed the end already.
    if (x->blocks_left != std::atomic_ref<uint64_t>(x->blocks_wrleft).load())
        return 0;
    return (__atomic_fetch_or(&x->flags, VREL_DS_XFER_F_RING_END_CLAIMED, __ATOMIC_ACQ_REL) &
            VREL_DS_XFER_F_RING_END_CLAIMED) == 0
               ? 1
               : 0;
}

int ring_wrbuf_info(ring_buf_t *r, int32_t *unit, int32_t *tag) {
    if (r == nullptr)
        return -1;
    if (zv_mutex_acquire(&r->mutex) != 0) {
        zv_err("ring_wrbuf_info: mutex acquire failed");
        return -1;
    }
    if (unit != nullptr)
        *unit = r->wr_unit;
    if (tag != nullptr)
        *tag = r->wr_tag;
    if (zv_mutex_release(&r->mutex) != 0) {
        zv_err("ring_wrbuf_info: mutex release failed");
        return -1;
    }
    return 0;
}

int ring_num_slots_used(ring_buf_t *r) {
    if (r == nullptr)
        return 0;
    int n = 0;
    for (int u = 0; u < r->units; u++)
        if (load(r->state[u]) != RING_UNIT_FREE)
            n += load(r->filled[u]);
    return n;
}

void ring_buf_occupied(ring_buf_t *r, float *fill, float *size, float *drain) {
    float f = 0, n = 0, d = 0;
    if (r != nullptr && r->blocks_per_unit > 0) {
        f = static_cast<float>(ring_num_slots_used(r)) / static_cast<float>(r->blocks_per_unit);
        n = static_cast<float>(r->units);
        d = f * static_cast<float>(load(r->write_ms));
    }
    if (fill != nullptr)
        *fill = f;
    if (size != nullptr)
        *size = n;
    if (drain != nullptr)
        *drain = d;
}

namespace {

/* One run of a unit: |n| blocks of |x| from own block |g|, |len| bytes at |data|. */
struct unit_run {
    ring_blk_hdr_t *hdr;
    vrel_xfer_t *x;
    uint64_t n;          /* blocks */
    uint64_t g;          /* the file's own number of the first */
    uint64_t last;       /* and of the last */
    uint64_t len;        /* bytes the file takes of them */
    const uint8_t *data; /* in the unit's buffer */
    bool csum;           /* the file's checksum block: kept, not written */
};

/* The run whose header is slot |i| of |unit|; |x| NULL for a header without a file (logged). */
unit_run run_at(const ring_buf_t *r, int unit, int32_t i) {
    unit_run u{};
    u.hdr = &r->hdrs[unit][i];
    if (u.hdr->slot != i)
        zv_err("Error: iter %u slot_ix %u != dbhdr->spare %u", static_cast<unsigned>(unit),
               static_cast<unsigned>(i), static_cast<unsigned>(u.hdr->slot));
    u.x = u.hdr->xfer;
    u.n = u.hdr->run == 0 ? 1 : u.hdr->run;
    if (u.x == nullptr) {
        zv_err("Ring: NULL xfer, buf_ix %d slot_ix %d", unit, i);
        return u;
    }
    const vrel_xfer_t *x = u.x;
    const uint64_t bs = static_cast<uint64_t>(r->block_size);
    u.g = u.hdr->sblock + x->start_block - x->first_block;
    u.last = u.g + u.n - 1;
    u.data = r->bufs[unit] + static_cast<size_t>(i) * bs;
    u.len = u.n * bs;
    const uint64_t end = ring_data_end(x);
    if (bs * u.last > end) {
        // The run reaches the block the data ends in: the file's partial last block, or the
        // one a byte range ends within, whose bytes past the range are the target's own.
        u.len = end > (u.g - 1) * bs ? end - (u.g - 1) * bs : 0;
        if (end == x->fsize && x->key_set && !x->decrypt)
            u.len = std::min<uint64_t>((u.len + 15) / 16 * 16, u.n * bs); // stored encrypted
    }
    u.csum = is_checksum_block(r->session, x, u.last);
    return u;
}

/*
 * The writer's stage of |unit|: one write per run (through the file's cache when it has one),
 * then, per file of the unit, the cache's settled part written out and the disk figure and
 * record moved (unit_on_disk). |note| tells the digest stage what was written and how far each
 * file is on disk. Returns the slots walked; -1 after a run's write failed (|note|->slots -1:
 * nothing to hand over) or a settled write-out failed (|note|->failed: counts fall, nothing is
 * announced); both recorded on the file and the session.
 */
int write_unit(ring_buf_t *r, int unit, ring_unit_note_t *note) {
    note->slots = -1;
    note->failed = 0;
    note->nfiles = 0;
    struct timeval t0;
    now_mono(&t0);
    const int32_t slots = load(r->filled[unit]);
    int32_t i = 0;
    while (i < slots) {
        const unit_run u = run_at(r, unit, i);
        vrel_xfer_t *x = u.x;
        if (x == nullptr)
            return -1;
        if (!u.csum && !given_up(x)) {
            int err = 0;
            auto *fc = static_cast<fc_t *>(x->file_cache);
            const uint8_t *data = u.data;
            uint64_t len = u.len;
            if (r->use_file_cache && fc != nullptr) {
                errno = 0;
                if (fc_write(fc, u.g, data, len, u.last == x->block_count) < 1)
                    err = errno != 0 ? errno : EIO;
            } else {
                uint64_t off = static_cast<uint64_t>(r->block_size) * (u.g - 1);
                const uint64_t first = first_byte_of(x);
                if (off < first) {
                    uint64_t skip = std::min<uint64_t>(first - off, len);
                    data += skip;
                    len -= skip;
                    off += skip;
                }
                if (!r->discard && len > 0)
                    err = write_run(file_of(x), data, len, off);
            }
            if (err != 0) {
                zv_err("Could not write block %llu of file (xfer %p ds_id %d name %s) errno %d",
                       static_cast<unsigned long long>(u.hdr->sblock), static_cast<void *>(x),
                       static_cast<int>(x->ds_id), x->name != nullptr ? x->name : "", err);
                if (write_failed(r, x, err))
                    return -1;
            }
        }
        uint32_t k = 0;
        while (k < note->nfiles && note->file[k] != x)
            k++;
        if (k == note->nfiles && note->nfiles < k_unit_files) {
            note->file[k] = x;
            note->upto[k] = 0;
            note->nfiles++;
        }
        // The receiver reads both counters while the writer runs (vrel_dshooks.h ring_info).
        __atomic_fetch_add(&r->runs_written, 1u, __ATOMIC_RELAXED);
        __atomic_fetch_add(&r->blocks_written, u.n, __ATOMIC_RELAXED);
        i += static_cast<int32_t>(u.n);
    }
    note->slots = i;
    for (uint32_t k = 0; k < note->nfiles; k++) {
        if (unit_on_disk(r, note->file[k], unit, &note->upto[k]) != 0) {
            note->failed = 1;
            return -1;
        }
    }
    struct timeval t1;
    now_mono(&t1);
    if (i > 0 && r->blocks_per_unit > 0) {
        const double units = static_cast<double>(i) / r->blocks_per_unit;
        const double w = r->rc_delta;
        const double ms = static_cast<double>(usec_between(t0, t1)) * w / 1000.0 / units +
                          static_cast<double>(load(r->write_ms)) * (1.0 - w);
        store<uint32_t>(r->write_ms, static_cast<uint32_t>(ms));
    }
    return i;
}

/*
 * The digest stage of |unit|, written as |note| says: the runs that land at their file's digest
 * position are fed from the unit's buffer, each file's digest reads back what is on disk ahead
 * of it, then the files' counts of blocks still to write fall, and a file with nothing left has
 * its end announced (file_written) - unless |note|->failed: then the counts fall and nothing is
 * read or announced. The counts fall once the unit is done with, the file's descriptor in use
 * until then. Returns the slots walked, or -1 when the note says failed or an end failed (its
 * cache could not be flushed).
 */
int digest_unit(ring_buf_t *r, int unit, const ring_unit_note_t *note) {
    const bool digest = !note->failed && !r->discard;
    std::array<vrel_xfer_t *, k_unit_files> files{};
    std::array<uint64_t, k_unit_files> blocks{}, last_sblock{};
    size_t nfiles = 0;
    bool failed = note->failed != 0;
    int32_t i = 0;
    while (i < note->slots) {
        const unit_run u = run_at(r, unit, i);
        vrel_xfer_t *x = u.x;
        if (x == nullptr)
            return -1;
        if (digest && !u.csum)
            vrel_ds_rxsum_run(rxsum_of(x), static_cast<uint64_t>(r->block_size) * (u.g - 1), u.data,
                              u.len);
        size_t k = 0;
        while (k < nfiles && files[k] != x)
            k++;
        if (k == nfiles && nfiles < files.size())
            files[nfiles++] = x;
        if (k < nfiles) {
            blocks[k] += u.n;
            last_sblock[k] = u.hdr->sblock;
        } else if (count_written(r, x, u.n, unit, u.hdr->sblock, !failed) != 0) {
            failed = true; // a file beyond the table (never with a full block map): at once
        }
        i += static_cast<int32_t>(u.n);
    }
    // A gap filled late leaves all that was written ahead of it to read back. Read at once,
    // it would hold this unit (and the ring behind it) for as long as that takes; at most two
    // units' worth per unit keeps the stage at the writer's pace and still catches up by one
    // unit per unit. What is left is read by later units or at the file's end.
    // Nor is anything read once the session ends (the shutdown): the teardown waits for it.
    const uint64_t piece = read_back_piece(r);
    for (size_t k = 0; digest && !load(r->shutdown) && k < nfiles; k++) {
        uint64_t upto = 0;
        for (uint32_t j = 0; j < note->nfiles; j++)
            if (note->file[j] == files[k])
                upto = note->upto[j];
        vrel_ds_rxsum_t *sum = rxsum_of(files[k]);
        const zv_file_t *fh = file_of(files[k]);
        if (sum != nullptr && fh != nullptr && upto > 0)
            (void)vrel_ds_rxsum_catch_up(sum, fh->fd,
                                         std::min(upto, vrel_ds_rxsum_position(sum) + piece));
    }
    // After a failure nothing is announced: the session stops. The counts fall all the same.
    for (size_t k = 0; k < nfiles; k++)
        if (count_written(r, files[k], blocks[k], unit, last_sblock[k], !failed) != 0)
            failed = true;
    return failed ? -1 : i;
}

/* Gives written |unit| back to the receiver. Called with the mutex held. */
void free_unit(ring_buf_t *r, int unit) {
    store<int32_t>(r->filled[unit], 0);
    store<uint8_t>(r->state[unit], RING_UNIT_FREE);
    r->in_use--;
    if (load(r->draining))
        zv_cond_signal_all(&r->data_ready); // the destroyer waits for the last unit
}

/*
 * The digest stage's thread (the ring |arg|): takes written units in the order the writer
 * handed them over until the writer ends and none is left; a failed unit stops the session
 * (the shutdown flag), and the units after it only have their counts lowered.
 */
void *digest_thread(void *arg) {
    auto *r = static_cast<ring_buf_t *>(arg);
    zv_thread_setname("zv-digest");
    bool failed = false;
    for (;;) {
        if (zv_mutex_acquire(&r->mutex) != 0) {
            zv_err("Could not get access to ring buffer mutex");
            store<int32_t>(r->shutdown, 1);
            break;
        }
        while (r->dq_count == 0 && !r->digest_stop) {
            if (zv_cond_wait(&r->digest_ready) != 0) {
                zv_err("Could not wait for written disk buffers");
                store<int32_t>(r->shutdown, 1);
                break;
            }
        }
        if (r->dq_count == 0) {
            zv_mutex_release(&r->mutex);
            break;
        }
        const int u = r->dq[r->dq_head];
        r->dq_head = (r->dq_head + 1) % r->units;
        r->dq_count--;
        zv_mutex_release(&r->mutex);

        ring_unit_note_t *note = &r->notes[u];
        if (failed)
            note->failed = 1;
        const int rc = digest_unit(r, u, note);
        if (rc < 0 && !failed) {
            failed = true;
            zv_err("Error writing buffer, buf_ix %d, status %d", u, rc);
            store<int32_t>(r->shutdown, 1);
        }
        __atomic_fetch_add(&r->digest_units, 1u, __ATOMIC_RELAXED);
        if (zv_mutex_acquire(&r->mutex) == 0) {
            free_unit(r, u);
            if (failed)
                zv_cond_signal_all(&r->data_ready); // the writer stops too
            zv_mutex_release(&r->mutex);
        }
    }
    return nullptr;
}

/*
 * The writer is done with |unit|: its figures are noted and, with a digest stage, the unit is
 * handed over (else it is free again: the writer did both stages). Called with the mutex held.
 */
void unit_written(ring_buf_t *r, int unit, const struct timeval &t_done, bool staged) {
    r->wr_unit = unit;
    r->wr_tag = r->tag[unit];
    latency_freqtab_add(&r->lat[RING_LAT_WRSTART_DONE], usec_between(r->t_wrstart[unit], t_done));
    latency_freqtab_add(&r->lat[RING_LAT_CI_WRDONE], usec_between(r->t_ci[unit], t_done));
    r->waiting--;
    if (staged) {
        store<uint8_t>(r->state[unit], RING_UNIT_WRITTEN);
        r->dq[(r->dq_head + r->dq_count) % r->units] = unit;
        r->dq_count++;
        zv_cond_signal(&r->digest_ready);
        if (load(r->draining))
            zv_cond_signal_all(&r->data_ready);
    } else {
        free_unit(r, unit);
    }
}

} // namespace

int ring_write_buf(ring_buf_t *r, int unit) {
    if (r == nullptr || unit < 0 || unit >= r->units)
        return -1;
    ring_unit_note_t *note = &r->notes[unit];
    const int written = write_unit(r, unit, note);
    if (note->slots < 0)
        return -1;
    const int digested = digest_unit(r, unit, note);
    return written < 0 || digested < 0 ? -1 : written;
}

void *disk_thread(void *arg) {
    auto *s = static_cast<vrel_session_t *>(arg);
    ring_buf_t *r = s != nullptr ? s->ring : nullptr;
    if (r == nullptr)
        return nullptr;
    // The digest stage runs beside the writer; without it the writer does both. It starts
    // before the writer takes its name, so that no other thread ever goes by the writer's.
    zv_thread_t digester = 0;
    const int spawned = zv_thread_spawn(&digester, digest_thread, r);
    const bool staged = spawned == 0;
    zv_thread_setname("zv-disk");
    if (!staged) {
        digester = 0;
        zv_log("Disk ring: no digest thread (%d), the writer digests", spawned);
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("disk_thread started - x->block_size=%d, ", r->block_size);
    int written = -1;
    struct timeval t_done {};
    while (!load(r->shutdown)) {
        if (zv_mutex_acquire(&r->mutex) != 0) {
            zv_err("Could not get access to ring buffer mutex");
            store<int32_t>(r->shutdown, 1);
            break;
        }
        bool update_rate = false;
        if (written >= 0) {
            unit_written(r, written, t_done, staged);
            update_rate = r->adaptive != 0;
            written = -1;
        }
        int take = -1;
        for (;;) {
            int start = r->dt_unit >= 0 ? r->dt_unit + 1 : 0;
            for (int k = 0; k < r->units; k++) {
                int u = (start + k) % r->units;
                if (load(r->state[u]) == RING_UNIT_FILLED) {
                    take = u;
                    break;
                }
            }
            if (take >= 0 || load(r->shutdown))
                break;
            if (zv_cond_wait(&r->data_ready) != 0) {
                zv_err("Could not wait for disk buffer data");
                store<int32_t>(r->shutdown, 1);
                break;
            }
        }
        if (take >= 0) {
            store<uint8_t>(r->state[take], RING_UNIT_IN_USE);
            r->dt_unit = take;
            r->dt_tag = r->tag[take];
            now_mono(&r->t_wrstart[take]);
            latency_freqtab_add(&r->lat[RING_LAT_CI_WRSTART],
                                usec_between(r->t_ci[take], r->t_wrstart[take]));
        }
        if (zv_mutex_release(&r->mutex) != 0) {
            zv_err("Could not relinquish access to ring buffer mutex");
            store<int32_t>(r->shutdown, 1);
            break;
        }
        // The rate module takes its own lock and asks the ring how full it is: never under ours.
        if (update_rate && s->io_module != nullptr) {
            vrel_rate_module_params_t params = vrel_session_rate_module_params(s);
            vrel_rate_module_io_update(s->io_module, &params);
        }
        if (take < 0)
            break;
        ring_unit_note_t *note = &r->notes[take];
        int rc = write_unit(r, take, note);
        if (!staged && note->slots >= 0 && digest_unit(r, take, note) < 0)
            rc = -1;
        now_mono(&t_done);
        // A unit whose runs were written goes on even after a failure: its files' counts fall.
        if (note->slots >= 0)
            written = take;
        if (rc < 0) {
            zv_err("Error writing buffer, buf_ix %d, status %d", take, rc);
            store<int32_t>(r->shutdown, 1);
            break;
        }
    }
    if (zv_mutex_acquire(&r->mutex) == 0) {
        if (written >= 0)
            unit_written(r, written, t_done, staged);
        r->digest_stop = 1;
        zv_cond_signal(&r->digest_ready);
        zv_mutex_release(&r->mutex);
    }
    if (staged)
        zv_thread_join(&digester);
    if (zv_mutex_acquire(&r->mutex) == 0) {
        zv_cond_signal_all(&r->data_ready);
        zv_mutex_release(&r->mutex);
    }
    return nullptr;
}

void ring_dump(ring_buf_t *r) {
    if (r == nullptr || zv_mutex_acquire(&r->mutex) != 0)
        return;
    int st[12];
    for (int u = 0; u < 12; u++)
        st[u] = u < r->units ? r->state[u] : 0;
    zv_log("Ring: co=%d bl=%d wr=%d s=%d %d %d %d %d %d %d %d %d %d %d %d", r->cur,
           load(r->cur_slot), r->dt_unit, st[0], st[1], st[2], st[3], st[4], st[5], st[6], st[7],
           st[8], st[9], st[10], st[11]);
    zv_mutex_release(&r->mutex);
}

void rcvr_and_ring_show_latencies(ring_buf_t *r) {
    static const char *const names[RING_LAT_TABLES] = {"buf: CO -> CI",
                                                       "buf: CI -> WRStart",
                                                       "buf: WrStart -> WRDone",
                                                       "buf: CI -> WRDone",
                                                       "xfer: blks Left 0 -> WRLeft 0",
                                                       "xfer: blks WRLeft 0 -> AddAckVec"};
    if (r == nullptr || zv_mutex_acquire(&r->mutex) != 0)
        return;
    zv_log("======= Receiver and Ring buffer latency frequency tables =======");
    for (int i = 0; i < RING_LAT_TABLES; i++)
        latency_freqtab_show_distrib(&r->lat[i], names[i]);
    zv_log("======= (end) =======");
    zv_mutex_release(&r->mutex);
}

void ring_latency_ackvec_add(ring_buf_t *r, uint64_t usec) {
    if (r == nullptr || zv_mutex_acquire(&r->mutex) != 0)
        return;
    latency_freqtab_add(&r->lat[RING_LAT_WRLEFT_ACK], usec);
    zv_mutex_release(&r->mutex);
}

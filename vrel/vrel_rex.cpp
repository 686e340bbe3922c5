/*
 * vrel_rex.cpp - the retransmission table and its timer wheel.
 *
 * Lists are circular and doubly linked over 32-bit node numbers: nodes
 * 0 .. len - 1 are the pool entries, len .. len + slots - 1 the wheel slot
 * heads and len + slots a spare head that holds the entries collected by
 * one rex_tick_if until they are re-armed. The free list is a separate
 * FIFO through the entries' next links (0 ends it: entry 0 is never used).
 *
 * The pool is a million entries by default (16 MB, and 8 MB of block-order
 * links): zeroing and linking it all took the receiver some 10 ms of its
 * set-up, between the end of path probing and its answer to the first file
 * request. Entries are therefore
 * written only when first handed out: those from |fresh| on are free and
 * untouched, and are handed out in index order before any freed entry, the
 * order a free list made of all entries at the start would give.
 */
#include "vrel_rex.h"

#include <stdlib.h>
#include <string.h>

#include "vrel_mem.h"
#include "vrel_ticker.h"
#include "zv_log.h"

namespace {

uint32_t &next_of(rex_t *r, uint32_t node) {
    return node < r->len ? r->entries[node].next : r->wheel[node - r->len].next;
}

uint32_t &prev_of(rex_t *r, uint32_t node) {
    return node < r->len ? r->entries[node].prev : r->wheel[node - r->len].prev;
}

uint32_t slot_head(const rex_t *r, uint32_t slot) {
    return r->len + slot;
}

uint32_t collect_head(const rex_t *r) {
    return r->len + r->slots;
}

void list_init(rex_t *r, uint32_t head) {
    next_of(r, head) = head;
    prev_of(r, head) = head;
}

void list_append(rex_t *r, uint32_t head, uint32_t node) {
    uint32_t last = prev_of(r, head);
    next_of(r, last) = node;
    prev_of(r, node) = last;
    next_of(r, node) = head;
    prev_of(r, head) = node;
}

void list_unlink(rex_t *r, uint32_t node) {
    uint32_t p = prev_of(r, node);
    uint32_t n = next_of(r, node);
    next_of(r, p) = n;
    prev_of(r, n) = p;
    next_of(r, node) = node;
    prev_of(r, node) = node;
}

/* The order list's head is entry 0, which never holds a block. */
void order_unlink(rex_t *r, uint32_t node) {
    uint32_t p = r->order[node].prev;
    uint32_t n = r->order[node].next;
    r->order[p].next = n;
    r->order[n].prev = p;
    r->order[node].prev = r->order[node].next = node;
}

/* Places |node| (its block already set) after the last entry whose block is not above its own;
   walks from the tail, so a block above all others costs one step. */
void order_insert(rex_t *r, uint32_t node) {
    const uint64_t block = r->entries[node].block;
    uint32_t after = r->order[0].prev;
    while (after != 0 && r->entries[after].block > block)
        after = r->order[after].prev;
    uint32_t before = r->order[after].next;
    r->order[node].prev = after;
    r->order[node].next = before;
    r->order[after].next = node;
    r->order[before].prev = node;
}

/* Signed distance from tick |b| to tick |a| (ticks wrap as 32-bit values). */
int32_t tick_diff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

/* The tick source / 10, continued across the wrap of the 32-bit milliseconds. */
uint32_t now_tick(rex_t *r) {
    uint32_t ms = r->tick_source();
    if (ms < r->last_ms && r->last_ms - ms > 0x80000000u)
        r->ms_wraps++;
    r->last_ms = ms;
    uint64_t total = (static_cast<uint64_t>(r->ms_wraps) << 32) + ms;
    return static_cast<uint32_t>(total / REX_TICK_MS);
}

/* The seen time's tick (rex_set_seen), continued across the wrap from the tick source's last
   value without reading it again. */
uint32_t seen_tick(const rex_t *r) {
    uint64_t last = (static_cast<uint64_t>(r->ms_wraps) << 32) + r->last_ms;
    int64_t total = static_cast<int64_t>(last) + static_cast<int32_t>(r->seen_ms - r->last_ms);
    return static_cast<uint32_t>(static_cast<uint64_t>(total < 0 ? 0 : total) / REX_TICK_MS);
}

/* Moves the count of entries in use. Only the receiving thread writes it and other threads
   only read it, so a plain atomic store will do: a locked add per block fenced the receiver's
   other stores, the block it had just copied among them. */
void add_in_use(rex_t *r, int32_t d) {
    __atomic_store_n(&r->in_use, __atomic_load_n(&r->in_use, __ATOMIC_RELAXED) + d,
                     __ATOMIC_RELAXED);
}

/* Takes a collected or due entry off its list and returns it to the free list. */
void free_entry(rex_t *r, uint32_t idx) {
    list_unlink(r, idx);
    order_unlink(r, idx);
    r->entries[idx].block = 0;
    r->entries[idx].next = 0;
    if (r->free_tail != 0)
        r->entries[r->free_tail].next = idx;
    else
        r->free_head = idx;
    r->free_tail = idx;
    add_in_use(r, -1);
    r->timer_elems--;
    r->free_count++;
}

/* The wheel slot of tick |due|, which must lie within the wheel. */
uint32_t slot_of(const rex_t *r, uint32_t due) {
    return (r->base + (due - r->cur_tick)) % r->slots;
}

/* |due| pulled into the wheel's span [cur_tick, cur_tick + slots - 1]. */
uint32_t clamp_due(const rex_t *r, uint32_t due, const char *behind_fmt) {
    if (tick_diff(due, r->cur_tick) >= static_cast<int32_t>(r->slots))
        return r->cur_tick + r->slots - 1;
    if (tick_diff(due, r->cur_tick) < 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg(behind_fmt, due, r->cur_tick);
        return r->cur_tick;
    }
    return due;
}

template <typename Fn> uint32_t for_each_on_wheel(const rex_t *r, Fn fn) {
    uint32_t met = 0;
    rex_t *rw = const_cast<rex_t *>(r);
    for (uint32_t s = 0; s < r->slots; s++) {
        uint32_t head = slot_head(r, s);
        for (uint32_t node = next_of(rw, head); node != head;) {
            uint32_t following = next_of(rw, node);
            met++;
            fn(node);
            node = following;
        }
    }
    return met;
}

} // namespace

uint32_t rex_default_delay(rex_t *rex) {
    if (rex == nullptr)
        return 0;
    int32_t d = rtt_get(&rex->ooo_rtt) - rtt_get(&rex->rex_rtt);
    return d > 0 ? static_cast<uint32_t>(d) : 0;
}

int rex_init(rex_t *rex, uint32_t table_size, uint32_t timer_ms, rex_tick_source_f tick_source,
             rex_delay_f delay) {
    if (rex == nullptr)
        return -1;
    memset(rex, 0, sizeof(*rex));
    uint32_t len = table_size != 0 ? table_size : REX_DEFAULT_TABLE_SIZE;
    if (len < 2)
        len = 2;
    uint32_t slots = (timer_ms != 0 ? timer_ms : REX_DEFAULT_TIMER_MS) / REX_TICK_MS;
    if (slots < 1)
        slots = 1;
    if (static_cast<uint64_t>(len) + slots + 1 > UINT32_MAX) {
        zv_err("failed to create rex table (insufficient memory)");
        return -1;
    }
    rex->entries = static_cast<rex_entry_t *>(vrel_mem_alloc(len * sizeof(rex_entry_t)));
    if (rex->entries == nullptr) {
        zv_err("failed to create rex table (insufficient memory)");
        return -1;
    }
    rex->wheel = static_cast<rex_slot_t *>(vrel_mem_calloc(slots + 1u, sizeof(rex_slot_t)));
    rex->order = static_cast<rex_order_t *>(vrel_mem_alloc(len * sizeof(rex_order_t)));
    if (rex->wheel == nullptr || rex->order == nullptr) {
        zv_err("failed to create rex timer table (insufficient memory)");
        vrel_mem_free(rex->entries);
        vrel_mem_free(rex->wheel);
        vrel_mem_free(rex->order);
        rex->entries = nullptr;
        rex->wheel = nullptr;
        rex->order = nullptr;
        return -1;
    }
    rex->order[0].prev = rex->order[0].next = 0;
    rex->len = len;
    rex->slots = slots;
    rex->tick_source = tick_source != nullptr ? tick_source : ticker_get;
    rex->delay = delay != nullptr ? delay : rex_default_delay;
    rtt_init(&rex->rex_rtt, RTT_MODE_REX);
    rtt_init(&rex->ooo_rtt, RTT_MODE_OOO);
    for (uint32_t s = 0; s <= slots; s++)
        list_init(rex, slot_head(rex, s));
    memset(&rex->entries[0], 0, sizeof(rex->entries[0]));
    rex->fresh = 1;
    rex->free_head = rex->free_tail = 0;
    rex->free_count = len - 1;
    rex->cur_tick = now_tick(rex);
    /* The first overflow is worth a warning at once. */
    rex->last_warn = rex->cur_tick - REX_WARN_TICKS;
    return 0;
}

void rex_fini(rex_t *rex) {
    if (rex == nullptr)
        return;
    vrel_mem_free(rex->entries);
    vrel_mem_free(rex->wheel);
    vrel_mem_free(rex->order);
    rex->entries = nullptr;
    rex->wheel = nullptr;
    rex->order = nullptr;
    __atomic_store_n(&rex->in_use, 0u, __ATOMIC_RELAXED);
    rex->free_count = rex->timer_elems = 0;
    rex->free_head = rex->free_tail = 0;
    rex->fresh = 0;
}

uint32_t rex_elems(const rex_t *rex, uint32_t *count) {
    // The disk writer asks while the data receiver adds and removes entries.
    uint32_t n = rex != nullptr ? __atomic_load_n(&rex->in_use, __ATOMIC_RELAXED) : 0;
    if (count != nullptr)
        *count = n;
    return n;
}

int rex_warn_filter(rex_t *rex, uint32_t tick) {
    if (rex == nullptr || tick - rex->last_warn < REX_WARN_TICKS)
        return 0;
    rex->last_warn = tick;
    return 1;
}

int rex_add(rex_t *rex, uint64_t block, int flag) {
    if (rex == nullptr || rex->entries == nullptr || block == 0)
        return REX_INVALID;
    if (rex->free_count == 0)
        return REX_FULL;
    // After rex_set_seen a gap counts from the arrival that showed it: no clock read.
    uint32_t now = rex->seen_on != 0 ? seen_tick(rex) : now_tick(rex);
    uint32_t due = now + ((flag & REX_ADD_NOW) != 0 ? 0 : rex->delay(rex) / REX_TICK_MS);
    if (tick_diff(due, rex->cur_tick) >= static_cast<int32_t>(rex->slots)) {
        if (rex_warn_filter(rex, now))
            zv_log("Warning: rex timer overflow auto-adjusted crt_tick=%u rex_timer crt/max=%u/%u",
                   due, rex->cur_tick, rex->cur_tick + rex->slots);
    }
    due = clamp_due(rex, due, "rex_add: crt_tick behind crt_tick=%u rex_timer crt=%u");

    uint32_t idx;
    if (rex->fresh < rex->len) {
        idx = rex->fresh++;
    } else {
        idx = rex->free_head;
        rex->free_head = rex->entries[idx].next;
        if (rex->free_head == 0)
            rex->free_tail = 0;
    }
    rex->free_count--;
    rex->entries[idx].block = block;
    add_in_use(rex, 1);
    if (zv_dbg_level() >= 2)
        zv_dbg("rex_add block=%llu at=%lu idx=%u rto=%d flag=%d",
               static_cast<unsigned long long>(block), static_cast<unsigned long>(due), idx,
               rtt_get(&rex->rex_rtt), flag);
    list_append(rex, slot_head(rex, slot_of(rex, due)), idx);
    order_insert(rex, idx);
    rex->timer_elems++;
    return REX_OK;
}

int rex_remove(rex_t *rex, uint64_t block, uint32_t index) {
    if (rex == nullptr || rex->entries == nullptr || block == 0 || index == 0 || index >= rex->len)
        return REX_INVALID;
    // The index comes back from the peer: look only at entries ever handed out.
    for (uint64_t i = index; i < rex->fresh; i += 65536u) {
        if (rex->entries[i].block == block) {
            free_entry(rex, static_cast<uint32_t>(i));
            return REX_OK;
        }
    }
    return REX_INVALID;
}

int rex_pending(const rex_t *rex, uint64_t block, uint32_t index) {
    if (rex == nullptr || rex->entries == nullptr || block == 0 || index == 0 || index >= rex->len)
        return 0;
    for (uint64_t i = index; i < rex->fresh; i += 65536u)
        if (rex->entries[i].block == block)
            return 1;
    return 0;
}

uint32_t rex_remove_range(rex_t *rex, uint64_t first, uint64_t last) {
    if (rex == nullptr || rex->entries == nullptr)
        return 0;
    uint32_t freed = 0;
    const uint32_t elems = rex->timer_elems;
    uint32_t met = for_each_on_wheel(rex, [&](uint32_t node) {
        uint64_t b = rex->entries[node].block;
        if (b >= first && b <= last) {
            free_entry(rex, node);
            freed++;
        }
    });
    if (met != elems)
        zv_err("c:%d, rex_timer_elems:%u", static_cast<int>(met), elems);
    return freed;
}

uint64_t rex_get_min(const rex_t *rex) {
    if (rex == nullptr || rex->entries == nullptr)
        return 0;
    const uint32_t head = rex->order[0].next;
    return head != 0 ? rex->entries[head].block : 0;
}

void rex_set_seen(rex_t *rex, uint32_t ms) {
    if (rex == nullptr)
        return;
    if (rex->seen_on == 0 || static_cast<int32_t>(ms - rex->seen_ms) > 0)
        rex->seen_ms = ms;
    rex->seen_on = 1;
}

void rex_update_rex_rtt(rex_t *rex, uint32_t ms) {
    if (rex != nullptr)
        rtt_update(&rex->rex_rtt, ms);
}

void rex_update_ooo_rtt(rex_t *rex, uint32_t ms) {
    if (rex != nullptr)
        rtt_update(&rex->ooo_rtt, ms);
}

int32_t rex_get_rex_rto(const rex_t *rex) {
    return rex != nullptr ? rtt_get(&rex->rex_rtt) : 0;
}

int32_t rex_get_ooo_rto(const rex_t *rex) {
    return rex != nullptr ? rtt_get(&rex->ooo_rtt) : 0;
}

uint32_t rex_tick_if(rex_t *rex, rex_filter_f filter, void *ctx, uint64_t *blocks,
                     uint32_t *indexes, uint32_t n, int flags) {
    if (rex == nullptr || rex->entries == nullptr)
        return 0;
    rex->tick_calls++;
    bool force = (flags & REX_TICK_FORCE) != 0;
    /* Requests leave now (|wall|); what is due is judged by what the receiver has read. */
    const uint32_t wall = now_tick(rex);
    uint32_t now = wall;
    if (rex->seen_on != 0) {
        const uint32_t seen = seen_tick(rex);
        if (tick_diff(seen, wall) < 0)
            now = seen;
    }
    if (rex->in_use == 0 && tick_diff(now, rex->cur_tick) > 0) {
        /* An empty wheel can be re-anchored at the present tick. */
        rex->cur_tick = now;
        return 0;
    }
    if (n == 0 || blocks == nullptr || indexes == nullptr)
        return 0;
    if (!force && tick_diff(rex->cur_tick, now) >= 0)
        return 0;

    /* Collected entries wait on the spare head so that none is met twice. */
    uint32_t held = collect_head(rex);
    uint32_t collected = 0;
    uint32_t scan = rex->base;
    uint32_t looked_ahead = 0;
    while (collected < n && collected < rex->in_use) {
        if (!force && tick_diff(rex->cur_tick, now) >= 0)
            break;
        uint32_t head = slot_head(rex, scan);
        uint32_t first = next_of(rex, head);
        if (first != head) {
            uint64_t block = rex->entries[first].block;
            if (filter != nullptr && filter(ctx, block) != 0) {
                free_entry(rex, first);
                rex->dropped++;
                if (!force && tick_diff(now, rex->cur_tick) <= 0)
                    break;
                continue;
            }
            blocks[collected] = block;
            indexes[collected] = first;
            collected++;
            if (zv_dbg_level() >= 2)
                zv_dbg("TICK remove elem->rexbl=%llu", static_cast<unsigned long long>(block));
            list_unlink(rex, first);
            list_append(rex, held, first);
            continue;
        }
        if (tick_diff(now, rex->cur_tick) > 0) {
            rex->base = (rex->base + 1) % rex->slots;
            rex->cur_tick++;
            scan = rex->base;
        } else {
            /* Only under force: look ahead without turning the wheel. */
            if (++looked_ahead >= rex->slots)
                break;
            scan = (scan + 1) % rex->slots;
        }
    }

    int32_t rto = rtt_get(&rex->rex_rtt);
    uint32_t wait = rto > 0 ? static_cast<uint32_t>(rto + 9) / REX_TICK_MS : 0;
    if (wait < 1)
        wait = 1;
    for (uint32_t node = next_of(rex, held); node != held; node = next_of(rex, held)) {
        uint32_t next = clamp_due(rex, wall + wait,
                                  "rex_reset_timer: next_tick behind next_tick=%u "
                                  "rex_timer_crt_ticks=%u");
        list_unlink(rex, node);
        list_append(rex, slot_head(rex, slot_of(rex, next)), node);
    }
    return collected;
}

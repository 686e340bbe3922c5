/*
 * vrel_rex.h - the receiver's retransmission table and timer wheel.
 *
 * When the receiving data thread sees a gap in the block numbers it puts
 * every missing block into the table with a timer. When a timer falls due
 * and the block has still not arrived, the block goes into a retransmission
 * request and its timer is re-armed one retransmission RTO later, until the
 * block arrives (rex_remove) or a filter finds it received.
 *
 * The table is a fixed pool of entries: an entry's position is its request
 * index, which travels in the request (cut to 16 bits), comes back in the
 * retransmitted datagram and finds the entry at once. Entry 0 is never
 * used, so a table of |len| entries holds len - 1 blocks. Timers live on a
 * wheel of 10 ms slots (a tick is the millisecond ticker / 10) spanning the
 * configured timer size; the wheel never runs ahead of the clock.
 *
 * Ticks continue across the wrap of the 32-bit millisecond source (after
 * about 49.7 days): the table counts the wraps, so timers keep firing in a
 * process that runs longer than that.
 *
 * The receiver may tell the table how far it has read (rex_set_seen): the
 * time up to which every datagram that reached its socket has been handled.
 * Timers then fall due against that time, not the clock. A re-sent block
 * that reached the socket in time, but still waits in its queue behind the
 * datagrams of a receiver held off the CPU, is therefore never asked for a
 * second time: the socket hands datagrams out in arrival order, so the
 * re-send is read before anything that arrived after its time-out. Requests
 * leave when they are collected, so a collected block is re-armed from the
 * clock, and a block found missing is due from the moment the datagram that
 * showed the gap arrived.
 *
 * Everything is allocated at rex_init, but an entry is written only when it
 * is first handed out (entries are handed out in index order before any
 * freed one), so a receiver answers its first request without zeroing the
 * whole table first. Adding, removing by index and
 * re-arming are constant-time list operations on 16-byte entries, so the
 * default table (1,048,576 entries, 16 MiB, and 8 MiB of block-order links)
 * tracks a million outstanding blocks. Besides its wheel slot every entry
 * sits on one list ordered by block number, so that the least missing block
 * (asked for with every progress report) is its head and not a walk over
 * the whole table: under heavy loss that walk cost the receiver more than
 * its datagrams did. A block added above every block held (the receiver's
 * order: gaps open at the highest block seen) goes to the tail at once.
 *
 * A table belongs to the receiving data thread. rex_elems and the RTO
 * getters may be read from other threads (statistics lines, file-cache
 * tuning) without a lock; they read single words.
 */
#ifndef VREL_REX_H
#define VREL_REX_H

#include <stdint.h>

#include "vrel_rtt.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Entries when the configured table size is 0. */
#define REX_DEFAULT_TABLE_SIZE 1048576u
/* Wheel span (ms) when the configured timer size is 0: 10000 slots, 100 s. */
#define REX_DEFAULT_TIMER_MS 100000u
/* Milliseconds per wheel slot. */
#define REX_TICK_MS 10u
/* Ticks between two overflow warnings (5 s). */
#define REX_WARN_TICKS 500u

/* Results. */
#define REX_OK 0
#define REX_FULL 1    /* rex_add: no free entry */
#define REX_INVALID 4 /* block 0, index outside the pool, or no entry holds the block */

/* rex_add flag bit: the block is due at once (no initial hold-off). */
#define REX_ADD_NOW 0x1
/* rex_tick_if flag bit: collect even when the clock has not moved on. */
#define REX_TICK_FORCE 0x1

typedef struct rex rex_t;

/* Tick source: the current time in milliseconds. */
typedef uint32_t (*rex_tick_source_f)(void);
/* Initial hold-off of a new entry (ms). */
typedef uint32_t (*rex_delay_f)(rex_t *rex);
/* Filter of rex_tick_if: non-zero when |block| needs no request any more. */
typedef int (*rex_filter_f)(void *ctx, uint64_t block);

/* One pool entry: a block and its place on a wheel slot or the free list. */
typedef struct rex_entry {
    uint64_t block; /* block number; 0 = free */
    uint32_t prev;  /* previous node of its list */
    uint32_t next;  /* next node of its list */
} rex_entry_t;

/* Head of one wheel slot (a circular list; an empty head links to itself). */
typedef struct rex_slot {
    uint32_t prev;
    uint32_t next;
} rex_slot_t;

/* An entry's links on the block-order list (index = entry; entry 0's links are its head). */
typedef struct rex_order {
    uint32_t prev;
    uint32_t next;
} rex_order_t;

struct rex {
    rex_entry_t *entries;          /* pool of |len| entries (owned) */
    rex_slot_t *wheel;             /* |slots| list heads, plus one spare head used while
                                      collecting (owned) */
    rex_order_t *order;            /* |len| block-order links; entry 0 heads the list
                                      (owned) */
    uint32_t free_head;            /* first free entry (0 = none) */
    uint32_t free_tail;            /* last free entry (0 = none) */
    uint32_t in_use;               /* entries holding a block */
    uint32_t free_count;           /* free entries */
    uint32_t timer_elems;          /* entries on the wheel */
    uint32_t base;                 /* wheel slot of the current tick */
    uint32_t cur_tick;             /* the current tick (10 ms units) */
    uint32_t dropped;              /* entries the filter discarded */
    uint32_t len;                  /* pool entries, entry 0 included */
    uint32_t slots;                /* wheel slots */
    rtt_t rex_rtt;                 /* RTT_MODE_REX: request to retransmitted block */
    rtt_t ooo_rtt;                 /* RTT_MODE_OOO: blocks that arrived out of order */
    rex_tick_source_f tick_source; /* milliseconds; ticker_get by default */
    rex_delay_f delay;             /* initial hold-off; rex_default_delay by default */
    uint32_t last_warn;            /* tick of the last overflow warning */
    uint64_t tick_calls;           /* rex_tick_if calls (statistics) */
    uint32_t last_ms;              /* tick source's last value (ms) */
    uint32_t ms_wraps;             /* times the 32-bit millisecond source wrapped */
    uint32_t fresh;                /* first entry never handed out: entries fresh .. len - 1
                                      are free and not yet written */
    uint32_t seen_ms;              /* rex_set_seen: the receiver has handled what arrived up to
                                      here (tick source ms) */
    uint32_t seen_on;              /* 1 once rex_set_seen was called: timers fall due against
                                      seen_ms */
};

/*
 * Prepares |rex|: |table_size| entries (REX_DEFAULT_TABLE_SIZE when 0; at
 * least 2), a wheel of |timer_ms| / 10 slots (10000 when 0; at least 1),
 * the tick source (ticker_get when NULL) and the delay function
 * (rex_default_delay when NULL). Both estimators are initialised, entries
 * 1 .. len - 1 are free and the current tick is the tick source / 10.
 * Returns 0; -1 when memory runs out ("failed to create rex table
 * (insufficient memory)" or "failed to create rex timer table
 * (insufficient memory)" logged; nothing is left allocated).
 */
int rex_init(rex_t *rex, uint32_t table_size, uint32_t timer_ms, rex_tick_source_f tick_source,
             rex_delay_f delay);

/* Frees the pool and the wheel and clears the pointers. NULL is ignored. */
void rex_fini(rex_t *rex);

/*
 * The default hold-off: the out-of-order RTO minus the retransmission RTO
 * when that is positive, else 0 (a gap first gets the extra time that
 * reordering usually takes).
 */
uint32_t rex_default_delay(rex_t *rex);

/* Entries in use; also stored at |count| when not NULL. 0 for NULL. */
uint32_t rex_elems(const rex_t *rex, uint32_t *count);

/*
 * Puts the missing |block| on the wheel, due after the hold-off (at once
 * with REX_ADD_NOW in |flag|), counted from the tick source's present or,
 * after rex_set_seen, from the seen time. A due time beyond the wheel is pulled back to
 * its last slot, with "Warning: rex timer overflow auto-adjusted ..." at
 * LOG at most every 500 ticks; one behind the current tick becomes the
 * current tick. Returns 0; REX_FULL when no entry is free; REX_INVALID for
 * block 0 or a NULL |rex|.
 */
int rex_add(rex_t *rex, uint64_t block, int flag);

/*
 * Frees the entry holding |block| at the request index |index|, or, since
 * the index may come back cut to 16 bits, at |index| + 65536, + 2 x 65536
 * and so on. Returns 0; REX_INVALID when |block| is 0, |index| lies outside
 * the pool, or no such entry holds the block.
 */
int rex_remove(rex_t *rex, uint64_t block, uint32_t index);

/*
 * Whether an entry holding |block| waits at the request index |index| (or
 * at |index| + 65536 and so on, as rex_remove looks): a retransmission that
 * answers a request this receiver made. 0 for block 0, an index outside the
 * pool or a NULL |rex|.
 */
int rex_pending(const rex_t *rex, uint64_t block, uint32_t index);

/*
 * Frees every entry whose block lies in |first| .. |last| (both included;
 * used when a file transfer is aborted). Returns the number freed. The walk
 * over the wheel also checks its bookkeeping: when the entries met differ
 * from timer_elems, "c:%d, rex_timer_elems:%u" is logged at ERR.
 */
uint32_t rex_remove_range(rex_t *rex, uint64_t first, uint64_t last);

/*
 * The least block number in the table, 0 when none. Constant time: the head
 * of the block-order list.
 */
uint64_t rex_get_min(const rex_t *rex);

/*
 * Records that every datagram that reached the receiver up to |ms| (the
 * tick source's milliseconds) has been handled. From the first call on,
 * due times are compared against this time instead of the tick source:
 * rex_add counts a new block's hold-off from it and rex_tick_if collects
 * what is due by it (the wheel never turns past it), while a collected
 * block is still re-armed one RTO from the tick source's present. |ms|
 * must not lie ahead of the tick source's present (rex_tick_if never turns
 * the wheel past that); a time behind one recorded before is ignored (it
 * only moves forward). NULL is ignored.
 */
void rex_set_seen(rex_t *rex, uint32_t ms);

/* Feed a sample (ms) to the retransmission or the out-of-order estimator. */
void rex_update_rex_rtt(rex_t *rex, uint32_t ms);
void rex_update_ooo_rtt(rex_t *rex, uint32_t ms);

/* The RTO of either estimator in whole ms; 0 for NULL. */
int32_t rex_get_rex_rto(const rex_t *rex);
int32_t rex_get_ooo_rto(const rex_t *rex);

/*
 * Collects up to |n| due blocks, in wheel order, into |blocks| and their
 * request indexes into |indexes|, turning the wheel up to the current tick
 * (the seen time's tick after rex_set_seen).
 * With |filter|, a due block for which it returns non-zero is freed instead
 * (counted in dropped). A collected block stays in the table and is
 * re-armed max(1, ceil(rex RTO / 10)) ticks from now (within the wheel), so
 * a pending block is requested once per retransmission RTO; each block is
 * collected at most once per call. Without REX_TICK_FORCE nothing is
 * collected until the clock has moved past the current tick; with it, the
 * slots ahead are searched as well without turning the wheel.
 * Returns the number collected (0 for a NULL |rex| or a NULL output with
 * |n| > 0).
 */
uint32_t rex_tick_if(rex_t *rex, rex_filter_f filter, void *ctx, uint64_t *blocks,
                     uint32_t *indexes, uint32_t n, int flags);

/*
 * 1 when at least 500 ticks have passed since the last overflow warning
 * (and records |tick| as the last one), else 0. Shared with the overflow
 * warning of rex_add.
 */
int rex_warn_filter(rex_t *rex, uint32_t tick);

ZV_END_DECLS

#endif /* VREL_REX_H */

/*
 * dbfmap.h - the block-to-file map of a session.
 *
 * All files of a session share one block-number space (from 1); each file
 * in flight owns a contiguous range of it. The map records, for at most 32
 * files at a time, which data-session item, transfer record (vrel_xfer_t)
 * and file handle own which range, and answers which file owns a block. A
 * lookup cursor remembers the entry of its last hit so that a run of blocks
 * of one file costs one range comparison; its index is only a hint (a stale
 * one fails the range test or answers for the entry now holding the block).
 *
 * Handles are the entry indices 0..31; a free entry has ds id 0 and the
 * range 0..0, which matches no block. Ranges of entries in use never
 * overlap.
 *
 * Threads. Entries are added, changed and removed by the data thread of the
 * session's side (through the work-loop glue it runs), which also does the
 * per-block lookups; the work loop and the rate and statistics code read the
 * map at the same time (searches by data-session id, walks, block lookups
 * with their own cursors). The map therefore keeps a sequence word: a change
 * makes it odd while it writes the entry and even again afterwards, and
 * every reader takes a consistent copy of an entry (retrying while a change
 * is in progress) without a lock; entry fields are read and written with
 * atomic operations. Writers are serialised by |write_lock| (a leaf lock:
 * nothing else is taken while it is held). A cursor belongs to one thread.
 * The iterator and dbfmap_show_* read entries in place and are meant for the
 * writing thread; other threads use dbfmap_foreach or dbfmap_ds_list.
 */
#ifndef DBFMAP_H
#define DBFMAP_H

#include <stdint.h>

#include "zv_defs.h"
#include "zv_file.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Entries of a map. */
#define DBFMAP_SIZE 32
/* Size of a cursor's name field (bytes, terminator included). */
#define DBFMAP_CURSOR_NAME_SIZE 12
/* Iterator states. */
#define DBFMAP_ITER_ACTIVE 0x12345678u
#define DBFMAP_ITER_DONE 0x1eeeeeeeu

/* The session's four cursors (vrel_session_t.fastlookup). */
enum {
    DBFMAP_CURSOR_TRANSMITTER = 0, /* "TRANSMITTER": the sender's block reads and returns */
    DBFMAP_CURSOR_RECEIVER = 1,    /* "RECEIVER": the receiver's claims and writes */
    DBFMAP_CURSOR_RCVR_RING = 2,   /* "RCVR_RING": retransmission handling */
    DBFMAP_CURSOR_RECV_REX = 3     /* "RECV_REX": retransmission handling */
};

struct datasess;
struct vrel_xfer;

/* One entry. */
typedef struct dbfmap_entry {
    uint32_t handle;        /* the entry's own index, set at init */
    uint32_t ds_id;         /* data-session id; 0 marks a free entry */
    struct datasess *ds;    /* the file's item */
    struct vrel_xfer *xfer; /* its transfer record */
    zv_file_t *file;        /* its file handle, or NULL */
    uint64_t first;         /* first session block */
    uint64_t last;          /* last session block (inclusive) */
} dbfmap_entry_t;

/* The map (one per session, in its record). */
typedef struct dbfmap {
    uint32_t size;                       /* always 32 */
    uint32_t count;                      /* entries in use */
    dbfmap_entry_t entries[DBFMAP_SIZE]; /* in handle order */
    uint64_t seq;                        /* odd while an entry is being changed */
    zv_mutex_t write_lock;               /* serialises writers (leaf) */
    uint32_t lock_ready;                 /* 1 once |write_lock| is initialised */
} dbfmap_t;

/* A lookup cursor (one thread's). */
typedef struct dbfmap_fastlookup_ctx {
    uint32_t index;                     /* entry of the last hit */
    uint32_t hits;                      /* lookups answered by that entry */
    uint32_t misses;                    /* lookups that scanned */
    char name[DBFMAP_CURSOR_NAME_SIZE]; /* "TRANSMITTER", ... (cut to fit) */
} dbfmap_fastlookup_ctx_t;

/* An iterator over the entries in use. */
typedef struct dbfmap_iterator {
    uint32_t state;    /* DBFMAP_ITER_ACTIVE, then DBFMAP_ITER_DONE */
    uint32_t next;     /* next entry index */
    uint32_t returned; /* entries returned */
} dbfmap_iterator_t;

/* A function called for an item by dbfmap_foreach. */
typedef void *(*dbfmap_foreach_fn)(struct datasess *ds, void *ctx, void *user);
/* A function called with an entry's transfer record by dbfmap_show_*. */
typedef void (*dbfmap_show_fn)(struct vrel_xfer *xfer);

/*
 * Sets |map| up: size 32, count 0, every entry free with its handle, the
 * writer lock made ("dbfmap_init: (count %d size %d)" at debug level 2).
 * Returns 0, or the lock's error. Finish with dbfmap_fini.
 */
int dbfmap_init(dbfmap_t *map);

/* Releases the writer lock. NULL is ignored. */
void dbfmap_fini(dbfmap_t *map);

/* Size (32), entries in use, and free entries (size - count); 0 for NULL. */
uint32_t dbfmap_size(const dbfmap_t *map);
uint32_t dbfmap_count(const dbfmap_t *map);
uint32_t dbfmap_space(const dbfmap_t *map);

/* 1 for a handle 0..31, else 0. */
int dbfmap_handle_valid(int handle);

/*
 * Takes the lowest free entry for the item |ds| with data-session id
 * |ds_id| (non-zero), transfer record |xfer|, session blocks |first| ..
 * |last| and file handle |file| (may be NULL). Returns its handle; -1 when
 * the map is full ("dbfmap_add   : FAILED! ds_id %3d (count %2d size %2d)"),
 * |ds_id| is 0 or |map| NULL (nothing changes).
 */
int dbfmap_add(dbfmap_t *map, uint32_t ds_id, struct datasess *ds, struct vrel_xfer *xfer,
               uint64_t first, uint64_t last, zv_file_t *file);

/*
 * Frees the entry |handle| (ds id, pointers and range cleared) and lowers
 * the count. A bad or free handle logs "dbfmap_remove: FAILED! HaNdLe %3d
 * (count %2d size %2d)" and changes nothing. Returns 0 or -1.
 */
int dbfmap_remove(dbfmap_t *map, int handle);

/* Clears the entry |handle| without touching the count. Returns 0 or -1 for a bad handle. */
int dbfmap_clear_entry(dbfmap_t *map, int handle);

/* Accessors by handle: the entry's ds id (-1 for a bad handle), item, file handle (NULL). */
int64_t dbfmap_lookup_dsid(dbfmap_t *map, int handle);
struct datasess *dbfmap_lookup_ds(dbfmap_t *map, int handle);
zv_file_t *dbfmap_lookup_filefd(dbfmap_t *map, int handle);

/* Sets the entry's file handle / block range. 0, or -1 for a bad handle. */
int dbfmap_set_filefd(dbfmap_t *map, int handle, zv_file_t *file);
int dbfmap_set_block_range(dbfmap_t *map, int handle, uint64_t first, uint64_t last);

/*
 * The entry's range into |*first| and |*last|. 0; -1 for a bad handle, when
 * both outputs are set to 0 (the outputs may be NULL).
 */
int dbfmap_lookup_block_range(dbfmap_t *map, int handle, uint64_t *first, uint64_t *last);

/* The handle of the entry with |ds_id| (non-zero), or -1. */
int dbfmap_search_dsid(dbfmap_t *map, uint32_t ds_id);
/* The transfer record of the entry with |ds_id|, or NULL. */
struct vrel_xfer *dbfmap_search_xfer(dbfmap_t *map, uint32_t ds_id);

/*
 * By block, scanning entries 0..31 for the first whose range holds |block|:
 * the file handle, item or transfer record (NULL when none); |*handle| (may
 * be NULL) gets the entry's handle or -1.
 */
zv_file_t *dbfmap_search_block2fd(dbfmap_t *map, uint64_t block, int *handle);
struct datasess *dbfmap_search_block2ds(dbfmap_t *map, uint64_t block, int *handle);
struct vrel_xfer *dbfmap_search_block2xfer(dbfmap_t *map, uint64_t block, int *handle);

/*
 * By block with a cursor (NULL: a plain scan). When the cursor's entry holds
 * |block| a hit is counted and its transfer record returned; otherwise a
 * miss is counted, the map scanned, and the cursor moved to the entry found
 * when that entry has a transfer record.
 */
struct vrel_xfer *dbfmap_fastlookup_block2xfer(dbfmap_t *map, dbfmap_fastlookup_ctx_t *cursor,
                                               uint64_t block);

/*
 * The same on the item with a bare remembered handle |*hint| (may be NULL;
 * no counters). The fd form moves the hint only when the entry's file
 * handle is valid.
 */
struct datasess *dbfmap_fastlookup_block2ds(dbfmap_t *map, int *hint, uint64_t block);
zv_file_t *dbfmap_fastlookup_block2fd(dbfmap_t *map, int *hint, uint64_t block);

/* Clears |cursor|'s index and counters and copies |name| cut to 11 characters. */
void dbfmap_fastlookup_ctx_init(dbfmap_fastlookup_ctx_t *cursor, const char *name);
/* Logs "fast lookup ctx stats for %s, hits %d misses %d". */
void dbfmap_show_fastlookup_stats(const dbfmap_fastlookup_ctx_t *cursor);

/*
 * Calls |fn| (item, |ctx|, |user|) for each entry in use in handle order,
 * stopping after count entries; returns the last call's result (NULL when
 * none was made). Each entry is copied consistently before the call.
 */
void *dbfmap_foreach(dbfmap_t *map, dbfmap_foreach_fn fn, void *ctx, void *user);

/* Copies the items of the entries in use, in handle order, into |out| (32 slots); their count. */
uint32_t dbfmap_ds_list(dbfmap_t *map, struct datasess **out);

/* Starts |it|. */
void dbfmap_iterator_reset(dbfmap_iterator_t *it);
/* The next entry in use in handle order, or NULL once count entries were returned. */
dbfmap_entry_t *dbfmap_iterate(dbfmap_t *map, dbfmap_iterator_t *it);

/*
 * At debug level 2, logs "DBFMAP: handle %2d ds_id %4d ds %p xfer %p vrel
 * blks %lld-%lld fd %d" for the entry |handle| (show_entry) or each entry in
 * use (show_map), then calls |fn| (may be NULL) with the entry's transfer
 * record when it has one.
 */
void dbfmap_show_entry(dbfmap_t *map, int handle, dbfmap_show_fn fn);
void dbfmap_show_map(dbfmap_t *map, dbfmap_show_fn fn);

ZV_END_DECLS

#endif /* DBFMAP_H */

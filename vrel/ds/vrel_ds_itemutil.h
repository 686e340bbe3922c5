/*
 * vrel_ds_itemutil.h - operations the work loops, the data threads and the
 * session services share around one data-session item: freeing and
 * closing it, finding it by id, its age, the file's inline checksum, the
 * printable file id, the queue-dump switches, a zero-length poke of the
 * control feed, an optional timestamped debug log file, and the receiver's
 * further per-item state (vrel_ds_rcv_t).
 *
 * Freeing an item releases, in this order: its read-ahead (which waits for
 * reads still running, multaio.h), its chunk mapper and storage handle or
 * its files (the receiver's data file and resume record), its resume
 * context, the receiver's folders (its places), its further state and mutex, an at-rest context the
 * sender's glue made for it, a received-block bitmap still held, its
 * inline-checksum context, then what the item module owns
 * (vrel_ds_item_free). The work loops count closes and freed items through
 * the |item_count| slot of vrel_ds_glue.h.
 *
 * Threads: an item is freed and closed only by the thread that holds it
 * last (its work loop, or a queue's destroy at the end of the session);
 * the inline checksum is used by the data transmitter alone. The debug log
 * file is process-wide; its functions serialise on a lock of their own.
 */
#ifndef VREL_DS_ITEMUTIL_H
#define VREL_DS_ITEMUTIL_H

#include <openssl/types.h>
#include <stdint.h>

#include "vrel_ds_destname.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_sink_place.h"
#include "vrel_meta.h"
#include "vrel_xfer.h"
#include "zv_defs.h"
#include "zv_feed.h"

ZV_BEGIN_DECLS

/* Close flags the items' storage handles are closed with: wait, no event. */
#define DATASESS_VIO_CLOSE_FLAGS 3
/* Length of a printed file id (characters, without the terminator). */
#define VREL_DS_FILE_ID_TEXT_LEN 44

/* The receiver's further per-item state (heap, in the item's |rcv|). */
struct vrel_ds_rcv {
    uint32_t download_complete; /* 1 once every block is written (atomic) */
    uint32_t decrypt;           /* 1: the file is decrypted while it arrives */
    uint8_t key[16];            /* its at-rest file key */
    uint8_t nonce[16];          /* its at-rest nonce */
    EVP_CIPHER_CTX *aes;        /* AES-128-ECB context under |key| (owned), or NULL */
    uint32_t range;             /* 1: a byte-range transfer */
    uint64_t range_first;       /* first byte */
    uint64_t range_last;        /* last byte */
    /* The sink loop's own per-item state (vrel_ds_sink_ctx.h). */
    uint32_t flags; /* VREL_DS_SINK_F_* */
    /* 1 while the item waits for its storage write flush. Apart from |flags|: the storage
     * worker clears it from its own thread, while the sink loop reads and changes |flags|
     * without atomics. */
    uint32_t await_flush;
    int32_t file_errno;             /* system errno of the item's failure; 0 none */
    uint32_t ear_state;             /* VREL_DS_SINK_EAR_* */
    uint64_t t_req_usec;            /* when the request was read (us, wall clock) */
    meta_src_mdata_t src_md;        /* the source as the request describes it */
    char inprog[VREL_DS_PATH_SIZE]; /* the in-progress file the data goes to (its name is
                                       the context's |ident.leaf|) */
    uint64_t target_dev;            /* the target's data as the decision found it (device and */
    uint64_t target_ino;            /* inode), when it existed: what the rename may replace */
    uint32_t final_mode;            /* the mode the in-progress file takes as it is put in place
                                       (it is the owner's alone until then) */
    vrel_ds_place_t at;             /* local file system: the target's folder, held from the
                                       decision to the item's end, and its name there
                                       (vrel_ds_sink_place.h) */
    vrel_ds_place_t via;            /* a target that is a link the decision followed: what
                                       it led to (where the data goes); else no place */
    uint32_t parent_saved;          /* 1 once the folder's times are saved */
    int64_t parent_mtime;           /* the target folder's modification time (s) */
    int64_t parent_atime;           /* its access time (s) */
    uint64_t expected_size;         /* storage path: bytes the target is opened for */
    uint64_t blk_count;             /* storage path: blocks of the file */
    uint64_t blks_held;             /* storage path: blocks already in place */
    uint64_t blk_next;              /* storage path: next block to write */
    uint64_t blk_last;              /* storage path: last block of this session's part */
    uint64_t blks_left;             /* storage path: blocks to transfer */
    uint64_t write_offset;          /* storage path: byte the writing starts at */
    uint64_t part_first;            /* split file: first block of this session's part */
    uint64_t part_count;            /* split file: its blocks; 0 when not split */
    uint32_t part_last;             /* split file: 1 for the file's last part */
    int32_t peer_err;               /* the code of the peer's error notification; 0 none */
};
typedef struct vrel_ds_rcv vrel_ds_rcv_t;

/* A zeroed receiver state for |ds| (stored in |ds->rcv|). Returns it; NULL when memory runs out. */
ZV_EXPORT vrel_ds_rcv_t *vrel_ds_rcv_attach(datasess_t *ds);

/*
 * Frees the item |ds| with everything it owns (see the top); NULL does
 * nothing. "datasess_free(ds=%p ds_id=%d)" at debug level 1; an item of
 * another role logs "DS xfer role not either SENDER or RECEIVER" and only
 * what both roles share is released.
 */
void datasess_free(datasess_t *ds);

/*
 * Closes the item's storage without freeing it: stops its read-ahead,
 * finishes its chunk mapper and closes the storage handle (counting a
 * close), then closes the sender's file when it is open (counting a close).
 * Returns the last close's result (0 when there was nothing to close).
 */
int datasess_cleanup(datasess_t *ds);

/*
 * The end of an item its work loop leaves without an outcome (the session
 * ends under it; no data thread moves it any more). datasess_end_code gives
 * the engine code such an item fails with: 90 (User aborted transfer) when
 * the application or the management channel stopped the session (68), the
 * session's own code otherwise, 37 (Session internal abort) when the
 * session recorded none. datasess_fail_unsettled marks |ds| failed: the
 * item's code, unless set already, becomes the one for |session_code|, and
 * its transfer record takes the item's code unless it has one; the record's
 * state is failed, and the text the code's message after |side| ("Source: "
 * or "Destination: ") unless the item has a text.
 */
int32_t datasess_end_code(int32_t session_code);
void datasess_fail_unsettled(datasess_t *ds, int32_t session_code, const char *side);

/*
 * Reports the stop of each of the |count| items at |items| (VREL_EVENT_FILE_STOP to the
 * session's event thread, which marks each |stop_reported|) and waits until the event thread
 * has handled them, so that the caller may free them afterwards. An item whose event cannot be
 * posted (the events have stopped) is logged and left unreported; a session without an event
 * queue reports nothing. Returns the items posted.
 */
size_t datasess_report_stops(vrel_session_t *session, datasess_t *const *items, size_t count);

/*
 * The match test of queue searches by data-session id (queue_match_fn):
 * |item| a datasess_t, |ds_id| the id carried in the pointer
 * ((void *)(uintptr_t)id). Non-zero when the ids are equal.
 */
int compare_ds_id(void *item, void *ds_id, void *unused);

/* Seconds since the item was created; 0 for NULL or an item without a creation time. */
ZV_EXPORT int64_t vrel_ds_age(const datasess_t *ds);

/* Set or clear the queue-dump switches of both work loops (slot |set_qdumps|). */
ZV_EXPORT void vrel_ds_enable_qdumps(vrel_ds_session_t *session);
ZV_EXPORT void vrel_ds_disable_qdumps(vrel_ds_session_t *session);

/*
 * The file's inline checksum in |xfer->csum|: kind 1 (MD5) and 2 (SHA-1)
 * start, feed and finish a digest; other kinds do nothing, except that
 * extract always records the kind in the record's first byte. Extract
 * writes the digest after the kind and releases the digest context.
 * Init replaces a digest already running. Returns 0; EINVAL for a NULL
 * |xfer|; ENOMEM or EINVAL when the digest library fails (the context is
 * then released).
 */
ZV_EXPORT int vrel_init_file_csum(vrel_xfer_t *xfer, int kind);
ZV_EXPORT int vrel_update_file_csum(vrel_xfer_t *xfer, const void *data, size_t len, int kind);
ZV_EXPORT int vrel_extract_file_csum(vrel_xfer_t *xfer, int kind);
/*
 * The file's checksum record from a digest of |len| bytes at |digest|
 * taken elsewhere (vrel_ds_txsum.h): the kind, then the digest
 * (zero-filled); the running digest context is released. 0, or EINVAL for a
 * NULL |xfer| or |digest|.
 */
ZV_EXPORT int vrel_set_file_csum(vrel_xfer_t *xfer, int kind, const uint8_t *digest, size_t len);

/*
 * Prints the 20-byte |id| into |out| of |size| bytes as 40 lower-case
 * hexadecimal digits in five groups of 8 joined by '-', taking the bytes
 * from the last to the first; a smaller |size| cuts the text (always
 * terminated when |size| > 0). Returns 44, the length of the full text.
 */
ZV_EXPORT int vrel_ds_gen_vrel_file_id_string(char *out, size_t size, const uint8_t *id);

/*
 * Calls the read hook of |feed| with an empty request, so that the channel
 * layer processes what it has pending without consuming data. Returns the
 * hook's result; EINVAL for a NULL feed or hook.
 */
ZV_EXPORT int vrel_tickle_feed(zv_feed_t *feed);

/*
 * Whether the read descriptor of |feed| is non-blocking (a transport that
 * says EAGAIN itself). The work loops ask once, when they start: the
 * session made the descriptor so at its open or accept.
 */
ZV_EXPORT int vrel_feed_nonblocking(const zv_feed_t *feed);

/*
 * The process-wide debug log file: init_log opens |path| for appending
 * ("a+"; an open file is closed first) and returns 0 or -1; write_log
 * writes "%04d-%02d-%02d %02d:%02d:%02d.%06lu " (local time with
 * microseconds), the formatted text and a line feed, and flushes, when the
 * file is open (nothing otherwise); close_log closes it.
 */
int init_log(const char *path);
void write_log(const char *fmt, ...) ZV_PRINTF(1, 2);
void close_log(void);

ZV_END_DECLS

#endif /* VREL_DS_ITEMUTIL_H */

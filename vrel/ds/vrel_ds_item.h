/*
 * vrel_ds_item.h - the data-session item (one file, directory or link in
 * transfer) and the path argument a work loop is given.
 *
 * A sender makes an item when it scans a source, a receiver when a request
 * arrives. The item travels through its work loop's named queues
 * (vrel_ds_queue.h) by its embedded links until it is freed; the data
 * threads reach it through its embedded transfer record |xfer_rec|
 * (vrel_xfer.h, |xfer| points there). Path arguments (vrel_ds_arg_t) also
 * travel in queues (with queue-made elements) and are copied into the item
 * they give rise to.
 *
 * Ownership. An item belongs to the queue it is in; the queue's destroy
 * callback frees it. In an item's copy of its argument, |src| and |dst| are
 * heap copies owned by the item. |notice| is owned unless it points at
 * |err_text|. Records of later modules are held through pointers and freed
 * by those modules before vrel_ds_item_free: the chunk mapper |chunker|,
 * the read-ahead context |ra|, the resume context |meta_ctx| and the
 * receiver's further state |rcv|; the receiver's |rcv_mutex| is made and
 * destroyed by the receiver (|rcv_mutex_ready|). Items are never reused.
 *
 * Threads: an item is touched by the task thread, by the storage layer's
 * completion callback while it waits for an open (under ds_mutex and the
 * loop's queue mutex), by the data threads through |xfer_rec| while it runs,
 * and by the event thread when a file event names it.
 *
 * At-rest nonce. Each file of a session that encrypts at rest gets a nonce
 * of its own: the session's 16 UUID bytes with the file's data-session id
 * (unique within the session) folded big-endian into bytes 8..15. Those are
 * the bytes the cipher never mixes its unit counter into, so no two files
 * of a session share a chaining block, whatever their names. The session's
 * file key is drawn anew for every session.
 *
 * At-rest binding. A receiver that goes on from a part of a file it keeps
 * encrypted hands back the at-rest record of that part, and the sender
 * encrypts the rest under that record's key and nonce. A record made for one
 * file and handed back for another would put two files under one key and
 * nonce. So the sender binds each record it makes to its file: the file's
 * identity (vrel_ds_ear_bind_id: the name the request gives the receiver,
 * the size, the modification time, the checksum fields of the request and
 * a digest of all the file's bytes - the full-checksum policy's resume
 * checksum, otherwise one taken for the binding) and a MAC under the file
 * key over the record's nonce and that identity (vrel_ds_ear_bind_mac). Only
 * a holder of the key makes a MAC that holds, and a record handed back is
 * taken only when its MAC holds for the identity of the file being sent:
 * the bytes the part was encrypted from, and every byte the earlier run
 * sent under that key and nonce, are the bytes sent now, so no keystream
 * ever covers two contents. A file whose bytes cannot be digested before it
 * is sent (read through a storage instance) is bound to no file, and without
 * a resume policy (whose identity carries no digest) no record is taken
 * back at all: such files start again under a fresh key and nonce.
 * The cost: under the attributes and the sparse policies (1, 2 and 4) the
 * digest is one more read of the whole file (MD5, vrel_meta.h's
 * meta_calc_csum), on the sender's work loop before the file's request
 * goes, so each such file's data starts that read's time later (a file
 * the page cache holds reads at memory speed, one it does not at the
 * disk's); the full-checksum policy binds with the checksum it reads the
 * file for anyway, and without a resume policy nothing is read for it.
 */
#ifndef VREL_DS_ITEM_H
#define VREL_DS_ITEM_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "datasess_pdu.h"
#include "pvcl_types.h"
#include "vrel_ds_queue.h"
#include "vrel_ds_session.h"
#include "vrel_ds_srcstate.h"
#include "vrel_xfer.h"
#include "zv_defs.h"
#include "zv_file.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Room of each path area of an argument (bytes, terminator included): the system's PATH_MAX. */
#define VREL_DS_ARG_PATH_ROOM 4096
/* Validity marker of a live item, and the stamp of a freed one. */
#define DATASESS_MARKER 0x5d5e55edu
#define DATASESS_MARKER_FREED 0xbaddbaddu
/* Size of an item's error text. */
#define DATASESS_ERR_TEXT_SIZE 128
/* Roles. */
#define DATASESS_ROLE_SENDER 0u
#define DATASESS_ROLE_RECEIVER 1u
/* Item kinds given to vrel_ds_item_identify, and the kind bits they become. */
#define DATASESS_KIND_FILE 0
#define DATASESS_KIND_DIR 1
#define DATASESS_KIND_LINK 2
#define DATASESS_KIND_OTHER 3
/* Receiver stage times kept in |t_recv|. */
#define DATASESS_RECV_TIMES 8

struct f3_chunker;  /* a file's storage chunk mapper */
struct multaio;     /* a sending file's read-ahead context */
struct meta_ctx;    /* a received item's resume context */
struct vrel_ds_rcv; /* the receiver's further per-item state */

/* A path argument, followed in the same heap block by its two path areas. */
struct vrel_ds_arg {
    uint32_t range;                   /* 1: only a byte range is sent */
    uint32_t peer;                    /* 1: a path the peer added (ADD), held to the bound of
                                         what the peer may have waiting (the sender's) */
    uint64_t range_first;             /* first byte */
    uint64_t range_last;              /* last byte; all ones: to the end */
    uint64_t src_len;                 /* length of |src| */
    uint64_t dst_len;                 /* length of |dst| (0 when none) */
    char *src;                        /* source path */
    char *dst;                        /* destination path ("" when none) */
    char path[VREL_DS_ARG_PATH_ROOM]; /* working copy of the source path */
    uint64_t seq;                     /* argument sequence number (1 first) */
    uint8_t file_id[20];              /* file identity (in an item's copy) */
};

/* The scan's attribute record of an item (nine 64-bit words). */
typedef struct datasess_stat {
    uint64_t inode;
    uint64_t size; /* bytes */
    uint64_t type; /* zv_file_type_t */
    uint64_t mode;
    uint64_t uid;
    uint64_t gid;
    uint64_t atime; /* s */
    uint64_t mtime; /* s */
    uint64_t ctime; /* s */
} datasess_stat_t;

/* One item. */
typedef struct datasess {
    queue_elem_t qlink;         /* its place in one queue of its loop (kind 2) */
    queue_elem_t qlink2;        /* receiver: its place in the request-received queue */
    uint32_t marker;            /* DATASESS_MARKER while live */
    vrel_ds_arg_t arg;          /* copy of its argument (own |src|, |dst|) */
    datasess_req_pdu_t req;     /* the request (sent, or decoded) */
    datasess_rsp_pdu_t rsp;     /* the response (decoded, or built) */
    zv_file_t fd_store[2];      /* sender: source file; receiver: data and resume file */
    zv_file_t *file[2];         /* pointers into |fd_store| */
    uint64_t destname_off;      /* sender: where the destination name starts in the path */
    uint64_t ds_blocks[2];      /* sender: first and last block of its own range */
    uint64_t sess_blocks[2];    /* sender: that range in the session's block space */
    struct timeval t_req_sent;  /* when the request was sent */
    struct timeval t_rsp_recv;  /* when the response arrived */
    uint32_t req2rsp;           /* request-to-response delay (10 us units) */
    uint32_t req2rsp_net;       /* that less the peer's reported delay (never below 0) */
    int32_t open_errno;         /* system error of a failed asynchronous open */
    uint32_t open_err_kind;     /* 2 for EACCES, else 1 */
    uint32_t role;              /* DATASESS_ROLE_* */
    vrel_ds_session_t *session; /* the owning session */
    vrel_xfer_t *xfer;          /* &xfer_rec */
    uint32_t ds_id;             /* data-session id: 1, 2, ... per session */
    uint32_t kind;              /* kind bits: 1 file, 2 directory, 4 link, 8 other */
    uint32_t file_num;          /* running file number (the request's file id) */
    datasess_stat_t stat;       /* the scan's attributes */
    uint32_t ear_on[2];         /* both 1 when this sender encrypts it at rest */
    uint8_t ear_nonce[16];      /* its at-rest nonce (see the top) */
    uint32_t blk_adjust;        /* 1: its range holds one checksum block more */
    int32_t err;                /* data-session, engine or system code; 0 none */
    char err_text[DATASESS_ERR_TEXT_SIZE]; /* "Source: ..." / "Destination: ...", or a
                                              sender's path failure unmarked */
    uint64_t noxfer_bytes;                 /* bytes counted done without data travelling */
    char *notice;       /* a validation notice from the peer (owned unless err_text) */
    time_t t_new;       /* sender: created by the scan */
    time_t t_attrprep;  /* sender: attributes prepared */
    time_t t_ready;     /* sender: entered SOURCE_READY_Q */
    time_t t_running;   /* sender: entered SOURCE_RUNNING_Q */
    time_t t_lastblock; /* sender: last block handed to the transmitter */
    time_t t_stopped;   /* sender: the transmitter reported it stopped */
    time_t t_clean;     /* sender: entered SOURCE_CLEAN_Q */
    time_t t_recv[DATASESS_RECV_TIMES]; /* receiver's stage times */
    time_t t_created;                   /* creation (both roles) */
    struct f3_chunker *chunker;         /* storage chunk mapper, or NULL */
    struct vrel_ds_rxsum *rxsum;        /* receiver: its own digest of the file
                                           (vrel_ds_rxsum.h), or NULL: received unchecked */
    struct vrel_ds_txsum *txsum;        /* sender: the file's digest beside the transmitter
                                           (vrel_ds_txsum.h), or NULL: taken inline */
    pvcl_vio_t vio;               /* the file opened through the storage layer (token: the item) */
    uint32_t ra_active;           /* 1 while a read-ahead context is set up */
    uint32_t ra_issued;           /* blocks for which read-ahead was issued */
    struct multaio *ra;           /* read-ahead context, or NULL */
    uint32_t skip_report;         /* 1: made only to report a skipped source */
    uint32_t stop_reported;       /* 1 once the event thread has reported its stop (written
                                     there; the loop reads it after vrel_event_wait) */
    uint64_t progress_seen;       /* sender: the file's written bytes at the last progress check
                                     (the transmitter's periodic callback) */
    vrel_ds_srcstate_t src_state; /* sender: its local source as it was opened
                                     (vrel_ds_srcstate.h) */
    zv_mutex_t rcv_mutex;         /* receiver: the item's mutex */
    uint32_t rcv_mutex_ready;     /* 1 while |rcv_mutex| is initialised */
    uint32_t val_state;           /* receiver: validation state bits */
    struct meta_ctx *meta_ctx;    /* receiver: resume context, or NULL */
    struct vrel_ds_rcv *rcv;      /* receiver: further state, or NULL */
    vrel_xfer_t xfer_rec;         /* the transfer record the data threads use */
} datasess_t;

/* ---- Arguments ----------------------------------------------------------- */

/*
 * A zeroed argument in one heap block with two path areas of
 * VREL_DS_ARG_PATH_ROOM bytes, |src| and |dst| pointing at them (both "").
 * Free it with free(). NULL when memory is short.
 */
ZV_EXPORT vrel_ds_arg_t *vrel_ds_arg_alloc(void);

/* Bytes one argument of vrel_ds_arg_alloc holds: the record and its two path areas. */
#define VREL_DS_ARG_BYTES (sizeof(vrel_ds_arg_t) + 2 * VREL_DS_ARG_PATH_ROOM)

/*
 * An argument for |src| and |dst| (NULL: none) with the sequence number
 * |seq|; |path| starts as a copy of |src|. NULL when memory is short or a
 * path is longer than 4,095 bytes.
 */
ZV_EXPORT vrel_ds_arg_t *vrel_ds_arg_create(const char *src, const char *dst, uint64_t seq);

/* ---- Items ----------------------------------------------------------------- */

/*
 * Makes a zeroed item for |session| from |arg| with |role|: marker set,
 * |xfer| at |xfer_rec| with block-map index -1, |t_new| and |t_created| now,
 * descriptors -1 with |file| pointing at them, the argument copied whole
 * and its names copied to the heap (at most 4,096 characters each), |path|
 * copied. The loop counts it active. Returns 0 with |*out|; VREL_E_MEMORY
 * (26) when memory is short; EINVAL for NULL |out| or |arg|.
 */
ZV_EXPORT int vrel_ds_item_create(datasess_t **out, vrel_ds_session_t *session,
                                  const vrel_ds_arg_t *arg, uint32_t role);

/*
 * Gives a sender's item its numbers and identity: |ds_id| and |file_num|,
 * the kind bit of |kind| (DATASESS_KIND_*), the file id of its argument
 * (vrel_ds_file_id), and for a file of a session that encrypts at rest its
 * nonce (vrel_ds_ear_nonce) with |ear_on| 1, 1.
 */
ZV_EXPORT void vrel_ds_item_identify(datasess_t *ds, uint32_t ds_id, uint32_t file_num, int kind);

/*
 * The file id of |arg|: SHA-1 over the 8 bytes of |seq| little-endian, then
 * the source name, then the destination name (no terminators) into |out|.
 */
ZV_EXPORT void vrel_ds_file_id(const vrel_ds_arg_t *arg, uint8_t out[20]);

/* The at-rest nonce of the file with |ds_id| in the session of |uuid| (see the top). */
ZV_EXPORT void vrel_ds_ear_nonce(const uint8_t uuid[16], uint32_t ds_id, uint8_t out[16]);

/*
 * The identity an at-rest record is bound to (see the top): SHA-256 over a
 * fixed label, |size| and |mtime| (be64 each), |csum_a|, |csum_b|, the 32
 * bytes of |csum| (the digest of the file's bytes the sender binds with),
 * the be32 length of |name| and its bytes, into |out| (32 bytes). Returns 0;
 * EINVAL for a NULL argument or a failed digest.
 */
ZV_EXPORT int vrel_ds_ear_bind_id(const char *name, uint64_t size, uint64_t mtime, uint8_t csum_a,
                                  uint8_t csum_b, const char csum[32], uint8_t out[32]);

/*
 * The binding MAC (see the top): HMAC-SHA256 under the 16-byte file |key|
 * over a fixed label, the 16-byte |nonce| and the 32-byte |id|, into |out|
 * (32 bytes). Returns 0; EINVAL for a NULL argument or a failed step.
 */
ZV_EXPORT int vrel_ds_ear_bind_mac(const uint8_t key[16], const uint8_t nonce[16],
                                   const uint8_t id[32], uint8_t out[32]);

/*
 * Frees what this module gave the item (the two name copies, |notice| unless
 * it is |err_text|, the request's and response's components), stamps
 * |marker| DATASESS_MARKER_FREED, fills |xfer_rec| with 0xFE and frees the
 * item (its record may be kept for the next item: vrel_ds_item_pool_trim). The role's own resources
 * (files, storage handle, read-ahead, resume context, receiver mutex) are released first by
 * datasess_free. NULL is ignored.
 */
ZV_EXPORT void vrel_ds_item_free(datasess_t *ds);

/*
 * Frees the records vrel_ds_item_free kept for the next items (a work loop calls it when it
 * ends: the records are large and a process may run no other session).
 * Item records (some 14 KB each) come from 2 MiB blocks of their own, mapped at a 2 MiB
 * boundary and asked to be backed by a huge page; the heap serves one only when no block can be
 * mapped. A freed record is kept, cleared, for the next item (poisoned for the address
 * sanitizer while kept), and a block goes back here once none of its records is live. The 8 KB
 * room for a stored at-rest record, in the request and in the response, comes from the heap
 * when first written (vrel_ds_ear_stored_room) and goes back with the item
 * (vrel_ds_ear_stored_release). bench/README.md has the figures behind these choices.
 */
void vrel_ds_item_pool_trim(void);

/* 1 when |ds| is a live item (its marker), else 0. */
ZV_EXPORT int vrel_ds_item_live(const datasess_t *ds);

ZV_END_DECLS

#endif /* VREL_DS_ITEM_H */

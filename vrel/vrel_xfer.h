/*
 * vrel_xfer.h - the transfer record of one file.
 *
 * Every file in transfer has a vrel_xfer_t, embedded in its data-session
 * item (the data-session layer's datasess_t). The data-session layer
 * creates and fills it, binds it to the session (init_transfer) and maps
 * the session's block numbers to it; the data threads update it block by
 * block; the event handler reports it to the application.
 *
 * Blocks: all files of a session share one block space numbered from 1;
 * a file owns the consecutive range first_block .. last_block, and its own
 * blocks are numbered from 1 as well: session block b is file block
 * start_block + (b - first_block).
 *
 * Threads: the data-session layer's task thread fills the record, the data
 * thread of the session updates the block counts, the event thread reads
 * it (and sets the transmit-done flag); the layers above hand it over
 * through their queues and take no lock on the record itself.
 */
#ifndef VREL_XFER_H
#define VREL_XFER_H

#include <stdint.h>
#include <sys/time.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* File states. */
#define VREL_XFER_RUNNING 0
#define VREL_XFER_DONE 1
#define VREL_XFER_FAILED 2

/* Flag bits of |flags|. */
#define VREL_XFER_F_PEER_ERROR 0x2 /* the peer's response carried flag 0x20 */
#define VREL_XFER_F_SYMLINK 0x4    /* a symbolic link */
#define VREL_XFER_F_NOTIFIED 0x8   /* the peer was notified */
#define VREL_XFER_F_NOXFER 0x10    /* the file needs no data transfer */

/* Size of the inline checksum record (type byte + digest, bytes). */
#define VREL_XFER_CSUM_SIZE 65
/* Disk-ring slots whose last unit a file remembers. */
#define VREL_XFER_RING_SLOTS 64
/* Room of a file record's own copy of its name (bytes, terminator included): a path of the
   system's PATH_MAX. */
#define VREL_XFER_NAME_SIZE 4096

/* Checksum type bytes. */
#define VREL_CSUM_NONE 0
#define VREL_CSUM_MD5 1
#define VREL_CSUM_SHA1 2

struct vrel_session;
struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

/* The inline file checksum: type byte, digest and the digest in progress. */
typedef struct vrel_xfer_csum {
    uint8_t value[VREL_XFER_CSUM_SIZE]; /* byte 0 VREL_CSUM_*, then the digest */
    struct evp_md_ctx_st *ctx;          /* digest in progress (owned by the data-session layer) */
} vrel_xfer_csum_t;

/* One disk-ring slot record: the unit written last and its contiguous count. */
typedef struct vrel_xfer_ring_slot {
    uint32_t unit;       /* unit written last through this slot */
    uint64_t cont8block; /* cont8block that goes with it (past the file's end once its last
                            block went in: all of it is settled then) */
} vrel_xfer_ring_slot_t;

/* The transfer record. */
typedef struct vrel_xfer {
    struct vrel_session *session;  /* the session the file belongs to */
    int32_t state;                 /* VREL_XFER_RUNNING, _DONE or _FAILED */
    int32_t errcode;               /* engine error code; 0 none, 90 after a user cancel */
    int32_t errcode2;              /* secondary code */
    int32_t sys_errno;             /* system errno behind the failure; 0 none */
    char *errtext;                 /* error text (owned by the data-session layer) or NULL */
    uint8_t aborted;               /* 1: aborted from outside the receiver */
    uint8_t read_failed;           /* 1: the sender could not read the file */
    uint8_t hook_state;            /* progress hooks: 0, 1 started, 3 stopping */
    uint8_t xmit_done;             /* 1: the sender is done with the file (its
                                      transmitter, before the stop it posts) */
    uint32_t flags;                /* VREL_XFER_F_* */
    char *name;                    /* the file's name as logged (owned by the data-session layer) */
    uint64_t fsize;                /* file size (bytes) */
    uint64_t bytes_left;           /* bytes still to send */
    uint64_t bytes_sent;           /* bytes sent */
    uint64_t block_count;          /* file blocks; the bitmap covers 1 .. block_count */
    uint64_t block;                /* highest file block handled so far */
    uint64_t start_block;          /* first file block to transfer (above 1 when resumed) */
    uint8_t key_set;               /* 1: the file is encrypted at rest with its own key */
    uint8_t decrypt;               /* 1: the file is decrypted at rest on arrival */
    uint8_t key[32];               /* at-rest key of this file */
    uint8_t nonce[16];             /* at-rest nonce of this file */
    struct evp_cipher_ctx_st *aes; /* AES-128-ECB context prepared from the key (owned) */
    struct timeval start_time;     /* when the transfer of the file started */
    struct timeval stop_time;      /* when it ended */
    uint64_t blocks_handled;       /* blocks sent or received ("VREL Stats") */
    uint64_t lost;                 /* blocks declared lost */
    uint64_t requests;             /* retransmission requests */
    uint64_t duplicates;           /* duplicate blocks */
    uint8_t *bitmap;               /* received blocks, bit n for block n; block_count / 8 + 2
                                      bytes, first byte 1 at allocation (owned) */
    uint64_t cont8block_at_reg;    /* cont8block when the file was registered */
    vrel_xfer_ring_slot_t ring_slots[VREL_XFER_RING_SLOTS]; /* per disk-ring slot */
    uint64_t cont8block;        /* leading bitmap bytes whose 8 blocks are all present */
    uint64_t disk_cont8block;   /* the same count of blocks the disk writer has written:
                                   what a resume record may claim (atomic) */
    uint64_t blocks_left;       /* blocks still to be received */
    uint64_t blocks_wrleft;     /* blocks received but not yet written */
    uint64_t blocks_aborted;    /* blocks left when the file was aborted */
    uint32_t ev_rab;            /* times all blocks were found received */
    uint32_t done_count;        /* times the file was found complete */
    uint64_t resumed_bytes;     /* bytes present before the transfer */
    uint64_t progress_counter;  /* bytes written */
    uint64_t start_bytes;       /* bytes counted at start */
    uint32_t ds_id;             /* the data-session id (ack vector) */
    void *ds;                   /* the data-session item holding this record */
    int32_t dbfmap_index;       /* block-to-file map index; -1 none */
    uint64_t first_block;       /* first session block of the file */
    uint64_t last_block;        /* last session block of the file */
    uint32_t last_block_sent;   /* times the file's last block was transmitted */
    uint32_t stat_zerobl;       /* the same count, not cleared at registration */
    uint32_t counter2;          /* the further counter init_transfer clears */
    vrel_xfer_csum_t csum;      /* inline checksum */
    void *file_cache;           /* receiver's write-behind cache of the file, or NULL */
    void *read_ahead;           /* sender's read-ahead of the file, or NULL */
    struct vrel_xfer *run_prev; /* running-files list of the event handler */
    struct vrel_xfer *run_next;
    char stop_name[VREL_XFER_NAME_SIZE]; /* the file's name as its stop reports it (the
                                            event handler's own copy) */
} vrel_xfer_t;

/*
 * The file block of session block |block| of |xfer|: start_block + (block -
 * first_block). 0 for a block outside the file's range or a NULL |xfer|.
 */
ZV_EXPORT uint64_t vrel_xfer_file_block(const vrel_xfer_t *xfer, uint64_t block);

/*
 * The session block of the file's own block |fblock| (at least start_block):
 * first_block + (fblock - start_block). 0 for a block before start_block or
 * a NULL |xfer|.
 */
ZV_EXPORT uint64_t vrel_xfer_session_block(const vrel_xfer_t *xfer, uint64_t fblock);

/*
 * Binds |xfer| to |session| and clears its last-block-sent count and the
 * further counter. The data-session layer calls it before it uses a record.
 * Returns 0 (also for a NULL |xfer|).
 */
int init_transfer(struct vrel_session *session, vrel_xfer_t *xfer);

/*
 * What the data-session layer knows of an item that needs no data
 * transfer; it hands this to vrel_init_noxfer (its own item type lives
 * above this layer).
 */
typedef struct vrel_noxfer_item {
    struct vrel_session *session; /* the session */
    void *ds;                     /* the data-session item */
    uint32_t ds_id;               /* its data-session id */
    char *name;                   /* its name (not owned; the record points to it) */
    uint64_t size;                /* its size (bytes) */
    uint8_t contents_not_sent;    /* 1: an item whose contents are never sent */
    int32_t sys_errno;            /* stored errno; 0 none */
    char *errtext;                /* stored error text (not owned), or NULL */
    int32_t errcode;              /* engine error code; 0 none */
    uint32_t mode;                /* st_mode bits of the item */
    uint8_t peer_complete;        /* 1: the peer reported the file complete */
    uint8_t peer_flag20;          /* 1: the peer's response carried flag 0x20 */
    uint8_t peer_notified;        /* 1: made when the peer notified an error (marker 1) */
} vrel_noxfer_item_t;

/*
 * Fills |xfer| for an item that needs no data transfer: block-map index -1,
 * tied to session, item and ds id, named, no-transfer flag; size and bytes
 * left (0 for contents that are never sent); the errno and text attached
 * (an errno without an engine code becomes syserrno2vrelerr of it); state 2
 * with a code, else 1; start time now; for an empty regular file the
 * checksum record by the session's checksum mode (SHA-1 or MD5 of no data,
 * else type 0); resumed bytes and progress = the size when the peer
 * reported the file complete, else 0; flags 0x4 for a link, 0x2 for the
 * peer's flag 0x20. Returns the size (added to the session's bytes that
 * need no transfer) for an item made on the peer's error notice, else the
 * file-type bits of its mode; 0 for NULL arguments.
 */
ZV_EXPORT uint64_t vrel_init_noxfer(vrel_xfer_t *xfer, const vrel_noxfer_item_t *item);

ZV_END_DECLS

#endif /* VREL_XFER_H */

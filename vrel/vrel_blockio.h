/*
 * vrel_blockio.h - the block-I/O table: how the data threads of a session
 * reach files.
 *
 * The data threads move numbered blocks and know nothing of files. The
 * data-session layer (above this layer) installs this table of callbacks
 * in every session record before the data threads start; the threads call
 * through it to read blocks to send, claim buffers for arriving blocks,
 * store received blocks, ask whether a block is in, and get a periodic
 * tick. Every callback receives the table's address first and reaches its
 * session through the back-pointer. A caller tests a slot for NULL before
 * calling it.
 */
#ifndef VREL_BLOCKIO_H
#define VREL_BLOCKIO_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;

/* A block buffer passed to and from the callbacks. */
typedef struct vrel_blockio_buf {
    uint8_t *data; /* the block's bytes (not owned by the caller) */
    uint64_t len;  /* bytes */
} vrel_blockio_buf_t;

/* What rx_write reports. */
typedef struct vrel_blockio_rx_result {
    uint64_t next_block;      /* one past the highest block written through in order */
    uint64_t reserved;        /* not set */
    uint32_t progress;        /* 1: ask for an immediate progress acknowledgement */
    uint32_t completed_ds_id; /* data-session id of a completed file; 0 none */
} vrel_blockio_rx_result_t;

/*
 * What the data receiver says of a block it stores (rx_write's |flags|):
 *   VREL_BLOCKIO_RX_REX   a retransmission;
 *   VREL_BLOCKIO_RX_LAST  the datagram was flagged as the session's last
 *                         block, |buf|->len the length its tick claims
 *                         (1 to the block size). A table that knows the
 *                         files takes such a block only as a file's last
 *                         block with the length the file's size leaves
 *                         (vrel_ds_blockio.h); the receiver learns where
 *                         the data ends only from a block taken so.
 */
#define VREL_BLOCKIO_RX_REX 0x1
#define VREL_BLOCKIO_RX_LAST 0x2

typedef struct vrel_ds_blockio_ops vrel_ds_blockio_ops_t;

/* The table; slots in this order. */
struct vrel_ds_blockio_ops {
    /* Receiver: periodic tick, and once when reception ends. */
    int (*rx_periodic_cb)(vrel_ds_blockio_ops_t *ops);
    /* Transmitter: periodic tick, and once when transmission ends. */
    int (*tx_periodic_cb)(vrel_ds_blockio_ops_t *ops);
    /* Transmitter: the peer's low-water session block advanced to |*low_water|. */
    int (*tx_update_stats)(vrel_ds_blockio_ops_t *ops, const uint64_t *low_water);
    /* Transmitter: a new data-session acknowledgement vector arrived; the number of files it
       completed (0 when it named none still awaiting one). */
    int (*tx_dsack_new)(vrel_ds_blockio_ops_t *ops);
    /* Left empty; never called. */
    void *unused;
    /* Non-zero when session block |block| has been received. */
    int (*have_block)(vrel_ds_blockio_ops_t *ops, uint64_t block);
    /* Transmitter: fill |out| with the bytes of |block|; 0, or -1 with |*err|
       (ENOXFER no file owns it, EBUSY not read yet, or a storage error). */
    int (*tx_read)(vrel_ds_blockio_ops_t *ops, int rex, vrel_blockio_buf_t *out, uint64_t block,
                   int *err);
    /* Transmitter: the buffer of |block| comes back after sending. */
    int (*tx_return)(vrel_ds_blockio_ops_t *ops, int rex, int sent, void *ignored, uint64_t block);
    /* Receiver: a buffer for arriving |block|; 0, or -1 with |*err|. */
    int (*rx_claim)(vrel_ds_blockio_ops_t *ops, vrel_blockio_buf_t *out, uint64_t block, int *err);
    /* Receiver: store |block|; 0 stored, -1 discarded or refused (|*err|). |flags| are the
       VREL_BLOCKIO_RX_* bits below. */
    int (*rx_write)(vrel_ds_blockio_ops_t *ops, int flags, vrel_blockio_buf_t *buf, uint64_t block,
                    vrel_blockio_rx_result_t *result, int *err);
    /* The owning session. */
    struct vrel_session *session;
};

ZV_END_DECLS

#endif /* VREL_BLOCKIO_H */

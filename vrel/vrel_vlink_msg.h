/*
 * vrel_vlink_msg.h - the virtual-link statistics datagram (type 20).
 *
 * Exactly 12 bytes, big-endian, sent by multicast and without a trailer:
 *
 *   offset  width  field
 *   0       u8     0
 *   1       u8     20
 *   2       be16   virtual-link id
 *   4       be16   the sending link's session hash
 *   6       be16   the sending link's direction: 1 send, 2 receive (any other value is sent as 0)
 *   8       be32   bytes sent on the link since the previous statistics datagram
 *
 * Pure functions; safe from any thread.
 */
#ifndef VREL_VLINK_MSG_H
#define VREL_VLINK_MSG_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

#define VLINK_STAT_MSG_TYPE 20
#define VLINK_STAT_MSG_LEN 12

typedef struct vrel_vlink vrel_vlink_t;

/* A decoded statistics datagram, in host order. */
typedef struct vlink_stat_msg {
    uint8_t zero;          /* byte 0 (0 from every sender) */
    uint8_t type;          /* 20 */
    uint16_t link_id;      /* virtual-link id */
    uint16_t session_hash; /* the sender's session hash */
    uint16_t direction;    /* 1 send, 2 receive, 0 other */
    uint32_t bytes;        /* bytes since the previous datagram */
} vlink_stat_msg_t;

/*
 * Writes the 12 bytes of a statistics datagram for |link| (its session
 * hash and direction) with |link_id| and |bytes| into |buf|, which holds
 * at least VLINK_STAT_MSG_LEN bytes. Returns 12; -1 for NULL arguments.
 */
int build_vlink_stat_msg(const vrel_vlink_t *link, uint8_t *buf, uint16_t link_id, uint32_t bytes);

/*
 * The same from explicit fields: |direction| other than 1 or 2 is written
 * as 0. Returns 12; -1 for a NULL |buf|.
 */
int vlink_stat_msg_encode(uint8_t *buf, uint16_t link_id, uint16_t session_hash, uint16_t direction,
                          uint32_t bytes);

/*
 * Decodes the datagram |data| of |len| bytes into |out|. Returns 0; -1
 * when fewer than 12 bytes are given or for NULL arguments, and for a type
 * other than 20 ("error: expected vlink stat msg, actual type %d"). The
 * caller accepts only datagrams of exactly 12 bytes and checks the fields.
 */
int parse_vlink_stat_msg(const uint8_t *data, size_t len, vlink_stat_msg_t *out);

ZV_END_DECLS

#endif /* VREL_VLINK_MSG_H */

/*
 * vrel_pdu_types.h - the wire constants of the control-channel PDUs and
 * their header record, apart from the builders and parsers (vrel_pdu.h,
 * which describes the wire forms), so that a module that only names a PDU
 * type or reads a header does not stand above the PDUs' builders.
 */
#ifndef VREL_PDU_TYPES_H
#define VREL_PDU_TYPES_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* PDU types. */
#define VREL_PDU_OPEN_SESSION 2   /* OpenSession request and response */
#define VREL_PDU_CLOSE_SESSION 3  /* CloseSession */
#define VREL_PDU_UDP_SETUP_STOP 4 /* end of UDP set-up (32 bytes) */
#define VREL_PDU_ADD_PATH 5       /* AddPath */
#define VREL_PDU_MISSIVE 6        /* remote-delete missive */

/* Size of the PDU header (bytes). */
#define VREL_PDU_HDR_LEN 4
/* Bytes a builder may lay out (and clears first). */
#define VREL_PDU_BUILD_SIZE 65535
/* Longest PDU a reader takes (bytes, header included). */
#define VREL_PDU_MAX_LEN 65531
/* Length of the end-of-UDP-set-up PDU (bytes). */
#define VREL_PDU_UDP_SETUP_STOP_LEN 32
/* Largest base RTT the end of UDP set-up may carry (ms): twice the probing
   limit (a reply is never older than the set-up, with room for a late read). */
#define VREL_SETUP_BRTT_MAX_MS 20000u
/* The UDP set-up operation of both ends (path-MTU and base-RTT probing). */
#define VREL_UDP_SETUP_OP_PROBE 1
/* A PDU header as read off the wire, the length in host order. */
typedef struct vrel_pdu_hdr {
    uint8_t type;    /* VREL_PDU_* */
    uint8_t subtype; /* 0; the missive subtype for type 6 */
    uint16_t len;    /* total length of the PDU, header included (bytes) */
} vrel_pdu_hdr_t;

ZV_END_DECLS

#endif /* VREL_PDU_TYPES_H */

/*
 * vrel_pdu.h - control-channel PDUs: the 4-byte header every PDU on a
 * session's control connection starts with, and the PDU types.
 *
 * Wire form of the header (big-endian): byte 0 the PDU type; byte 1 0, or
 * the missive subtype for type 6; bytes 2-3 the total length of the PDU,
 * header included. The builders and parsers of the PDUs come with the
 * open, add-path and close exchanges.
 */
#ifndef VREL_PDU_H
#define VREL_PDU_H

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
/* Size of a session's control buffer (bytes). */
#define VREL_CTL_BUF_SIZE 65536

/* A PDU header as read off the wire, the length in host order. */
typedef struct vrel_pdu_hdr {
    uint8_t type;    /* VREL_PDU_* */
    uint8_t subtype; /* 0; the missive subtype for type 6 */
    uint16_t len;    /* total length of the PDU, header included (bytes) */
} vrel_pdu_hdr_t;

ZV_END_DECLS

#endif /* VREL_PDU_H */

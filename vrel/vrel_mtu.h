/*
 * vrel_mtu.h - what a path MTU means for a session's datagrams: the sizes
 * a path probe may have (the path MTUs that UDP set-up can conclude), the
 * rates probes are sent at, and the datagram and block sizes a path MTU
 * gives.
 *
 * Path probing (vrel_pmtu.h) sends probes of the table's sizes and
 * concludes one of them; the probe datagrams (vrel_ctldgram.h) and the
 * end-of-UDP-set-up PDU (vrel_pdu.h) are checked against the same table;
 * UDP set-up (vrel_negotiate.h) turns the result into the session's
 * datagram and block sizes with vrel_mtu_block_size. Each of them asks
 * this module, which asks none of them.
 *
 * Block size. The header allowance is 48 bytes for IPv6 and 28 for IPv4.
 * With a transit cipher the payload is (datagram size - allowance - 32)
 * rounded down to a multiple of 16, without one datagram size - allowance -
 * 12; encryption at rest (option bit 0x40 or 0x80 without 0x100) rounds it
 * down to a multiple of 128; the block size is the payload clamped to
 * 256..49,152 and the datagram size follows from it.
 */
#ifndef VREL_MTU_H
#define VREL_MTU_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Probe sizes in the order they are tried (bytes, IP and UDP headers included). */
#define VREL_MTU_SIZES 4
ZV_EXPORT extern const uint32_t MTU_TABLE[VREL_MTU_SIZES];

/* Bytes of IPv4 and UDP headers taken off a probe size to get its payload. */
#define VREL_PROBE_HDRS 28

/* The index of |size| in MTU_TABLE; -1 for any other value. */
ZV_EXPORT int find_idx_by_MTU(uint32_t size);

/*
 * Probe rates a session takes (Kbps): a rate outside is brought to the
 * nearer bound, 0 means the default (100). Above the top (10 Gbit/s) the
 * probe slots would be far shorter than any reply takes.
 */
#define VREL_PROBE_RATE_MIN 1u
#define VREL_PROBE_RATE_MAX 10000000u

/* Probe rate of a definition that names none (Kbps). */
#define VREL_PROBE_RATE_DEFAULT 100u

/* |kbps| brought into VREL_PROBE_RATE_MIN..VREL_PROBE_RATE_MAX; 0 gives the default. */
ZV_EXPORT uint32_t vrel_probe_rate_bound(uint32_t kbps);

/* Datagram size used when neither the definition nor probing gives one (bytes). */
#define VREL_FALLBACK_DGRAM_SIZE 1492
/* Bounds of the block size (bytes). */
#define VREL_BLOCK_SIZE_MIN 256
#define VREL_BLOCK_SIZE_MAX 49152

/* Bytes of the IP and UDP headers that a datagram size includes: 48 with |ipv6|, else 28. */
uint32_t vrel_mtu_header_allowance(int ipv6);

/*
 * The block size and datagram size of a datagram size |dgram| (bytes) for
 * a session with |ipv6| and |cipher| (non-zero: transit encryption);
 * |at_rest| non-zero rounds the payload down to a multiple of 128 for
 * encryption at rest. Into |*block| and |*out_dgram| (either may be NULL).
 * Returns the block size. vrel_session_block_size (vrel_negotiate.h) reads
 * |at_rest| from a definition's option word.
 */
uint32_t vrel_mtu_block_size(uint32_t dgram, int ipv6, int cipher, int at_rest, uint32_t *block,
                             uint32_t *out_dgram);

ZV_END_DECLS

#endif /* VREL_MTU_H */

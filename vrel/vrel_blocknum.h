/*
 * vrel_blocknum.h - the block-number wire codec.
 *
 * A session numbers its blocks with 64-bit numbers, but datagrams carry
 * only their low 32 bits (big-endian): the data-datagram header and each
 * entry of a retransmission request. The encoder refuses a number more than
 * 2^30 away from the highest it has handled; the decoder widens a wire
 * number to the 64-bit number with those low 32 bits that lies nearest the
 * highest number seen. So a session may run past 2^32 blocks as long as the
 * two ends stay within 2^30 blocks of each other. For a peer whose
 * DataSession module is 2.0 rollover is forbidden and every number must fit
 * 32 bits.
 *
 * One state per session serves both directions of one end: the receiver
 * widens data-datagram numbers and encodes its requests, the sender encodes
 * data-datagram numbers and widens request entries.
 *
 * A number from the wire is never trusted to move the highest far: the
 * decoder refuses a widened number more than 2^30 above the highest (the
 * most any encoder sends) and one that would lie below block 0, without
 * changing the state, so one garbled or forged datagram cannot break the
 * decoding of every later one. Callers that must authenticate a datagram
 * before believing its number widen with proto_peek_block_number and raise
 * the highest with proto_note_block_number once the datagram is accepted.
 *
 * A state belongs to its session's data thread (and to the thread that set
 * the session up before it); no lock.
 */
#ifndef VREL_BLOCKNUM_H
#define VREL_BLOCKNUM_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* How far from the highest number handled an encoded number may lie. */
#define PROTO_BLOCKNUM_SPAN (1ull << 30)

/* Codec state. */
typedef struct proto_blocknum {
    uint64_t highest;            /* highest block number encoded or decoded so far; 0 at start */
    uint32_t rollover_forbidden; /* 1: every number must fit 32 bits (peer DataSession 2.0) */
} proto_blocknum_t;

/* highest := 0, rollover allowed. NULL is ignored. */
void proto_init(proto_blocknum_t *state);

/* The pair of proto_init: the state lives in the caller's storage and holds nothing to release. */
void proto_fini(proto_blocknum_t *state);

/* Forbids numbers that need more than 32 bits. NULL is ignored. */
void proto_forbid_block_number_rollover(proto_blocknum_t *state);

/*
 * Writes the wire form of |block| (its low 32 bits, big-endian) to the 4
 * bytes at |dst| and raises the highest to |block| when it is above.
 * Returns 0; ERANGE (34) when |block| needs more than 32 bits while
 * rollover is forbidden, or lies more than 2^30 away from the highest in
 * either direction (nothing is written); EINVAL for NULL arguments.
 */
int proto_encode_block_number(proto_blocknum_t *state, uint8_t *dst, uint64_t block);

/*
 * Widens the big-endian wire number at |src| (4 bytes) into |*block| and
 * raises the highest to it when it is above. Returns 0; ERANGE when the
 * number needs more than 32 bits while rollover is forbidden (a protocol
 * error: the peer sent what it may not); EBADMSG when the widened number
 * lies more than 2^30 above the highest or below block 0 (an implausible
 * number: drop the datagram); EINVAL for NULL arguments. On failure
 * neither |*block| nor the state changes.
 */
int proto_decode_block_number(proto_blocknum_t *state, const uint8_t *src, uint64_t *block);

/* proto_decode_block_number for a wire number already in host order. */
int proto_wire_to_block_number(proto_blocknum_t *state, uint32_t wire, uint64_t *block);

/*
 * Widens |wire| (host order) as proto_wire_to_block_number does, with the
 * same refusals, but leaves the highest unchanged.
 */
int proto_peek_block_number(const proto_blocknum_t *state, uint32_t wire, uint64_t *block);

/* Raises the highest to |block| when it is above (a widened number now accepted). */
void proto_note_block_number(proto_blocknum_t *state, uint64_t block);

ZV_END_DECLS

#endif /* VREL_BLOCKNUM_H */

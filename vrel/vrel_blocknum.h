/*
 * vrel_blocknum.h - the block-number codec state of a session.
 *
 * Datagrams carry the low 32 bits of the session's 64-bit block numbers; a
 * receiver widens a wire number back to the number nearest the highest it
 * has seen. The state lives in the session record; the record's defaults
 * start it (proto_init). The encoder and decoder that use it come with the
 * datagram formats.
 *
 * A state belongs to its session's data thread (and to the thread that set
 * the session up); no lock.
 */
#ifndef VREL_BLOCKNUM_H
#define VREL_BLOCKNUM_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Codec state. */
typedef struct proto_blocknum {
    uint64_t highest;            /* highest block number encoded or decoded so far; 0 at start */
    uint32_t rollover_forbidden; /* 1: every number must fit 32 bits (peer DataSession 2.0) */
} proto_blocknum_t;

/* highest := 0, rollover allowed. NULL is ignored. */
ZV_EXPORT void proto_init(proto_blocknum_t *state);

/* Nothing to release. */
ZV_EXPORT void proto_fini(proto_blocknum_t *state);

/* Forbids numbers that need more than 32 bits. NULL is ignored. */
ZV_EXPORT void proto_forbid_block_number_rollover(proto_blocknum_t *state);

ZV_END_DECLS

#endif /* VREL_BLOCKNUM_H */

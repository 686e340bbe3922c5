/*
 * vrel_replay.h - refusal of replayed encrypted data datagrams.
 *
 * An encrypted data datagram carries a 32-bit counter. The sender keeps one
 * counter value for a run of consecutive blocks and takes a new value at
 * every break in the sequence (a retransmission, a resend after a read
 * stall, block 0), so within one counter value each block number appears
 * once and the numbers rise by one. A datagram whose (counter, block) pair
 * was already accepted is therefore a replay.
 *
 * The receiver's reference r is the highest counter accepted, and it
 * takes counters up to 0x200000 behind r. This record remembers, for every
 * counter of that window, whether it was accepted at all, and for the last
 * 1,024 counter values up to r which blocks were: the highest block
 * accepted with the counter and which of the 127 blocks below it. A pair is
 * fresh when its counter lies ahead of r or was never accepted, or when its
 * counter is one of the last 1,024 and its block is above the counter's
 * highest or one of the 127 below it not yet seen. Every other pair
 * counts as seen: a counter accepted before and now more than 1,023 values
 * behind r, or a block more than 127 below its counter's highest. Such a
 * datagram is lost like any other and the receiver asks for it again.
 *
 * Block numbers are taken in wire form (32 bits); comparisons are modular.
 * A record belongs to the receiving data thread; no lock.
 */
#ifndef VREL_REPLAY_H
#define VREL_REPLAY_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Counter values whose blocks are remembered (a power of two). */
#define VREL_REPLAY_COUNTERS 1024u
/* Counter values remembered as accepted or not (a power of two, twice the window). */
#define VREL_REPLAY_WINDOW_BITS 0x400000u
/* Blocks remembered below a counter's highest block, that one included. */
#define VREL_REPLAY_BLOCKS 128u

typedef struct vrel_replay vrel_replay_t;

/* A new empty record (nothing accepted yet, about 550 KB); NULL when memory runs out. */
ZV_EXPORT vrel_replay_t *vrel_replay_create(void);

/* Frees |w|. NULL is ignored. */
ZV_EXPORT void vrel_replay_destroy(vrel_replay_t *w);

/*
 * Whether the pair (|counter|, |block|) may be accepted while the receive
 * reference is |ref|: 0 when it is fresh, -1 when it counts as seen (see
 * above) or lies more than 0x200000 behind |ref|. A NULL |w| refuses
 * nothing.
 */
ZV_EXPORT int vrel_replay_check(const vrel_replay_t *w, uint32_t ref, uint32_t counter,
                                uint32_t block);

/*
 * Records the accepted pair (|counter|, |block|). Call it once the datagram
 * has passed every check (its counter is then at or behind the reference).
 * NULL is ignored.
 */
ZV_EXPORT void vrel_replay_mark(vrel_replay_t *w, uint32_t counter, uint32_t block);

ZV_END_DECLS

#endif /* VREL_REPLAY_H */

/*
 * vrel_ticker.h - the engine's millisecond ticker.
 *
 * One process-wide clock: whole milliseconds since engine start, as an
 * unsigned 32-bit value that wraps after 2^32 ms (about 49.7 days). It is
 * the time base of retransmission timers and one-way-transit observations,
 * and its low 16 bits are the ticks that datagrams carry. It runs on the
 * monotonic clock, so changes of the wall clock never move it.
 *
 * The clock belongs to the process, not to a session: both ends only ever
 * compare ticks of their own clock or echo the peer's. Safe from any
 * thread.
 */
#ifndef VREL_TICKER_H
#define VREL_TICKER_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Starts the ticker at 0 now (engine start). Returns 0. */
int ticker_init(void);

/*
 * Milliseconds since ticker_init, truncated to 32 bits. A ticker never
 * started starts at the first call.
 */
uint32_t ticker_get(void);

/*
 * The ticker's value at the monotonic time |mono_usec| (microseconds, the
 * clock of CLOCK_MONOTONIC): ticker_get as it read, reads or will read then.
 * A ticker never started starts now. A time before the ticker's origin
 * reads 0, as ticker_span: the ticker shows nothing earlier than its start
 * (an arrival stamped before the first use of a ticker that the engine has
 * not started, for one).
 */
uint32_t ticker_at(uint64_t mono_usec);

/*
 * A tick value in milliseconds, for a caller that shows or compares ticks
 * as times. A tick is already one millisecond: |value| unchanged.
 */
uint32_t ticker_msec(uint32_t value);

/*
 * The tick that a ticker started at |start_usec| shows at |now_usec| (both
 * monotonic microseconds): (now - start) / 1000, truncated to 32 bits; 0
 * when |now_usec| is before |start_usec|.
 */
uint32_t ticker_span(uint64_t start_usec, uint64_t now_usec);

ZV_END_DECLS

#endif /* VREL_TICKER_H */

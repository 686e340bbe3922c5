/*
 * vrel_ticker.cpp - the engine's millisecond ticker.
 */
#include "vrel_ticker.h"

#include <time.h>

#include <atomic>

#include "zv_time.h"

namespace {

/* Monotonic microseconds at engine start; 0 until started. */
std::atomic<uint64_t> g_start_usec{0};

uint64_t now_usec() {
    return zv_time_clock_usec(CLOCK_MONOTONIC);
}

/* The ticker's origin; |now| fixes it when the engine has not started the ticker. */
uint64_t start_usec(uint64_t now) {
    uint64_t start = g_start_usec.load(std::memory_order_relaxed);
    if (start == 0) {
        /* First use before engine start: whoever comes first fixes the origin. */
        uint64_t expected = 0;
        if (!g_start_usec.compare_exchange_strong(expected, now, std::memory_order_relaxed))
            start = expected;
        else
            start = now;
    }
    return start;
}

} // namespace

int ticker_init(void) {
    g_start_usec.store(now_usec(), std::memory_order_relaxed);
    return 0;
}

uint32_t ticker_get(void) {
    uint64_t now = now_usec();
    return ticker_span(start_usec(now), now);
}

uint32_t ticker_at(uint64_t mono_usec) {
    uint64_t start = g_start_usec.load(std::memory_order_relaxed);
    return ticker_span(start != 0 ? start : start_usec(now_usec()), mono_usec);
}

uint32_t ticker_msec(uint32_t value) {
    return value;
}

uint32_t ticker_span(uint64_t start_usec, uint64_t now_usec) {
    // Unsigned, an earlier time wrapped to a tick some 2^54 ms ahead, cut to 32 bits: a value
    // with no relation to the ticker at all.
    if (now_usec < start_usec)
        return 0;
    return static_cast<uint32_t>((now_usec - start_usec) / 1000u);
}

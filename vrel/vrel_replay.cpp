/*
 * vrel_replay.cpp - refusal of replayed encrypted data datagrams.
 */
#include "vrel_replay.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t k_words = VREL_REPLAY_BLOCKS / 64;
constexpr uint32_t k_window = 0x200000u;

/* What one counter value has accepted: bit i of |seen| stands for block top - i. */
struct slot {
    uint32_t counter;
    uint32_t top;
    uint64_t seen[k_words];
    uint8_t used;
};

bool test_bit(const slot &s, uint32_t age) {
    return (s.seen[age / 64] >> (age % 64)) & 1u;
}

void set_bit(slot &s, uint32_t age) {
    s.seen[age / 64] |= 1ull << (age % 64);
}

/* Moves the bitmap |by| places towards older blocks. */
void shift(slot &s, uint32_t by) {
    if (by >= VREL_REPLAY_BLOCKS) {
        for (uint64_t &w : s.seen)
            w = 0;
        return;
    }
    uint32_t words = by / 64, bits = by % 64;
    for (uint32_t i = k_words; i-- > 0;) {
        uint64_t v = i >= words ? s.seen[i - words] << bits : 0;
        if (bits != 0 && i > words)
            v |= s.seen[i - words - 1] >> (64 - bits);
        s.seen[i] = v;
    }
}

} // namespace

struct vrel_replay {
    slot slots[VREL_REPLAY_COUNTERS];
    uint64_t accepted[VREL_REPLAY_WINDOW_BITS / 64]; // bit c mod 2^22: counter c accepted
    uint32_t top;                                    // highest counter marked
    uint8_t any;                                     // a counter was marked
};

namespace {

bool was_accepted(const vrel_replay_t *w, uint32_t c) {
    uint32_t i = c % VREL_REPLAY_WINDOW_BITS;
    return (w->accepted[i / 64] >> (i % 64)) & 1u;
}

void set_accepted(vrel_replay_t *w, uint32_t c, bool on) {
    uint32_t i = c % VREL_REPLAY_WINDOW_BITS;
    if (on)
        w->accepted[i / 64] |= 1ull << (i % 64);
    else
        w->accepted[i / 64] &= ~(1ull << (i % 64));
}

/*
 * The counters above the old top now enter the window: forget what their
 * bits said about the counters 2^22 before them.
 */
void advance(vrel_replay_t *w, uint32_t to) {
    uint32_t by = to - w->top;
    if (by >= VREL_REPLAY_WINDOW_BITS) {
        memset(w->accepted, 0, sizeof(w->accepted));
    } else {
        for (uint32_t c = w->top + 1; c != to + 1; c++) {
            if (c % 64 == 0 && to - c >= 63) {
                w->accepted[(c % VREL_REPLAY_WINDOW_BITS) / 64] = 0;
                c += 63;
                continue;
            }
            set_accepted(w, c, false);
        }
    }
    w->top = to;
}

} // namespace

vrel_replay_t *vrel_replay_create(void) {
    return static_cast<vrel_replay_t *>(calloc(1, sizeof(vrel_replay_t)));
}

void vrel_replay_destroy(vrel_replay_t *w) {
    free(w);
}

int vrel_replay_check(const vrel_replay_t *w, uint32_t ref, uint32_t counter, uint32_t block) {
    if (w == nullptr)
        return 0;
    uint32_t ahead = counter - ref;
    if (ahead != 0 && ahead <= 0x80000000u)
        return 0; // beyond every counter accepted so far
    uint32_t behind = ref - counter;
    if (behind > k_window)
        return -1;
    const slot &s = w->slots[counter % VREL_REPLAY_COUNTERS];
    if (behind < VREL_REPLAY_COUNTERS && s.used && s.counter == counter) {
        uint32_t age = s.top - block;
        if (static_cast<int32_t>(age) < 0)
            return 0; // above the counter's highest block
        if (age >= VREL_REPLAY_BLOCKS)
            return -1;
        return test_bit(s, age) ? -1 : 0;
    }
    return w->any && was_accepted(w, counter) ? -1 : 0;
}

void vrel_replay_mark(vrel_replay_t *w, uint32_t counter, uint32_t block) {
    if (w == nullptr)
        return;
    if (!w->any) {
        w->any = 1;
        w->top = counter;
    } else if (static_cast<int32_t>(counter - w->top) > 0) {
        advance(w, counter);
    }
    set_accepted(w, counter, true);
    slot &s = w->slots[counter % VREL_REPLAY_COUNTERS];
    if (!s.used || s.counter != counter) {
        s.used = 1;
        s.counter = counter;
        s.top = block;
        for (uint64_t &v : s.seen)
            v = 0;
        set_bit(s, 0);
        return;
    }
    uint32_t age = s.top - block;
    if (static_cast<int32_t>(age) < 0) {
        shift(s, block - s.top);
        s.top = block;
        set_bit(s, 0);
    } else if (age < VREL_REPLAY_BLOCKS) {
        set_bit(s, age);
    }
}

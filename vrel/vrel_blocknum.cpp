/*
 * vrel_blocknum.cpp - block-number codec state.
 */
#include "vrel_blocknum.h"

void proto_init(proto_blocknum_t *state) {
    if (state == nullptr)
        return;
    state->highest = 0;
    state->rollover_forbidden = 0;
}

void proto_fini(proto_blocknum_t *state) {
    (void)state;
}

void proto_forbid_block_number_rollover(proto_blocknum_t *state) {
    if (state != nullptr)
        state->rollover_forbidden = 1;
}

/*
 * vrel_blocknum.cpp - block-number wire codec.
 */
#include "vrel_blocknum.h"

#include <errno.h>

#include "zv_endian.h"

// Maps 64-bit block numbers to 32-bit wire words and back, using the highest number handled as the
// shared reference. Encoding and the wire-to-number conversion raise that reference, while peeking
// reads it without a change, so a caller can widen first and note the number later. Decoding from
// bytes goes through the host-order conversion, which is a peek followed by a note.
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

int proto_encode_block_number(proto_blocknum_t *state, uint8_t *dst, uint64_t block) {
    if (state == nullptr || dst == nullptr)
        return EINVAL;
    if (state->rollover_forbidden && block > UINT32_MAX)
        return ERANGE;
    uint64_t h = state->highest;
    // One of the two unsigned differences wraps to a huge value, so both exceed the span only when
    // the real distance does. With h = 10 and block = 12 they are 2^64 - 2 and 2, and the number
    // passes.
    if (h - block > PROTO_BLOCKNUM_SPAN && block - h > PROTO_BLOCKNUM_SPAN)
        return ERANGE;
    if (block > h)
        state->highest = block;
    zv_put_be32(dst, static_cast<uint32_t>(block));
    return 0;
}

int proto_peek_block_number(const proto_blocknum_t *state, uint32_t wire, uint64_t *block) {
    if (state == nullptr || block == nullptr)
        return EINVAL;
    uint64_t h = state->highest;
    // The number with low 32 bits |wire| nearest to h: h - 2^31 + 1 .. h + 2^31.
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(h) - wire);
    // With h = 5 and wire 0xFFFFFFFF, d is 6, which would lead to block -1.
    if (d > 0 && static_cast<uint64_t>(d) > h)
        return EBADMSG; // would lie below block 0
    // Sign extension lets a negative d move upwards: h = 0xFFFFFFFE and wire 1 give d = -3 and v =
    // 2^32 + 1.
    uint64_t v = h - static_cast<uint64_t>(static_cast<int64_t>(d));
    if (state->rollover_forbidden && v > UINT32_MAX)
        return ERANGE;
    if (v > h && v - h > PROTO_BLOCKNUM_SPAN)
        return EBADMSG; // no encoder sends this far ahead of what we have seen
    *block = v;
    return 0;
}

void proto_note_block_number(proto_blocknum_t *state, uint64_t block) {
    if (state != nullptr && block > state->highest)
        state->highest = block;
}

int proto_wire_to_block_number(proto_blocknum_t *state, uint32_t wire, uint64_t *block) {
    uint64_t v = 0;
    int rc = proto_peek_block_number(state, wire, &v);
    if (rc != 0)
        return rc;
    proto_note_block_number(state, v);
    *block = v;
    return 0;
}

int proto_decode_block_number(proto_blocknum_t *state, const uint8_t *src, uint64_t *block) {
    if (src == nullptr)
        return EINVAL;
    return proto_wire_to_block_number(state, zv_get_be32(src), block);
}

#include "vrel_blocknum.h"

#include <gtest/gtest.h>

#include <errno.h>

#include "zv_endian.h"

namespace {

constexpr uint64_t k_span = 1ull << 30;

proto_blocknum_t at(uint64_t highest, bool forbidden = false) {
    proto_blocknum_t s;
    proto_init(&s);
    s.highest = highest;
    if (forbidden)
        proto_forbid_block_number_rollover(&s);
    return s;
}

} // namespace

TEST(VrelBlocknum, EncodeWindowAndRollover) {
    struct Case {
        uint64_t highest;
        bool forbidden;
        uint64_t block;
        int rc;
        uint64_t highest_after;
    };
    const uint64_t h = 5000000000ull;
    const Case cases[] = {
        {0, false, 1, 0, 1},
        {h, false, h + k_span, 0, h + k_span}, // the farthest ahead
        {h, false, h + k_span + 1, ERANGE, h}, // one further
        {h, false, h - k_span, 0, h},          // the farthest behind; highest stays
        {h, false, h - k_span - 1, ERANGE, h}, // one further
        {0xFFFFFFF0ull, true, 0x100000000ull, ERANGE, 0xFFFFFFF0ull}, // needs 33 bits
        {0xFFFFFFF0ull, false, 0x100000000ull, 0, 0x100000000ull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        proto_blocknum_t s = at(c.highest, c.forbidden);
        uint8_t wire[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(c.rc, proto_encode_block_number(&s, wire, c.block));
        EXPECT_EQ(c.highest_after, s.highest);
        if (c.rc == 0)
            EXPECT_EQ(static_cast<uint32_t>(c.block), zv_get_be32(wire));
        else
            EXPECT_EQ(0xEEEEEEEEu, zv_get_be32(wire)); // nothing written
    }
}

TEST(VrelBlocknum, DecodeAcrossThe32BitBoundary) {
    proto_blocknum_t s = at(0x100000005ull);
    uint64_t v = 0;
    // An older block just below the boundary, then a newer one above it.
    EXPECT_EQ(0, proto_wire_to_block_number(&s, 0xFFFFFFF0u, &v));
    EXPECT_EQ(0xFFFFFFF0ull, v);
    EXPECT_EQ(0x100000005ull, s.highest); // never lowered
    uint8_t wire[4];
    zv_put_be32(wire, 0x10);
    EXPECT_EQ(0, proto_decode_block_number(&s, wire, &v));
    EXPECT_EQ(0x100000010ull, v);
    EXPECT_EQ(0x100000010ull, s.highest);

    // A sender and a receiver counting far past 2^32 stay in step.
    proto_blocknum_t tx = at(0), rx = at(0);
    for (uint64_t b = 0xFFFFFF00ull; b < 0x100000100ull; b += 7) {
        tx.highest = tx.highest < b - 1 ? b - 1 : tx.highest;
        rx.highest = tx.highest;
        ASSERT_EQ(0, proto_encode_block_number(&tx, wire, b));
        ASSERT_EQ(0, proto_decode_block_number(&rx, wire, &v));
        ASSERT_EQ(b, v);
    }
}

TEST(VrelBlocknum, RolloverForbiddenRefusesWideNumbers) {
    proto_blocknum_t s = at(0xFFFFFFF0ull, true);
    uint64_t v = 7;
    // 0x10 widens to 2^32 + 0x10, which a 2.0 peer cannot have sent.
    EXPECT_EQ(ERANGE, proto_wire_to_block_number(&s, 0x10, &v));
    EXPECT_EQ(7u, v);
    EXPECT_EQ(0xFFFFFFF0ull, s.highest);
}

// One garbled or forged number never moves the highest far, and the numbers
// that follow still decode to what the sender sent.
TEST(VrelBlocknum, ForgedJumpIsRefusedAndLeavesDecodingIntact) {
    struct Case {
        uint64_t highest;
        uint32_t forged;
        bool forbidden; // an old peer: a wide number would end the session, never drop it
    };
    const Case cases[] = {
        {5, 0xF0000000u, false},                                 // would widen below block 0
        {5, 0xF0000000u, true},                                  // the same from an old peer
        {0, 0xFFFFFFFFu, true},                                  // one below block 0
        {1000, 1000 + static_cast<uint32_t>(k_span) + 1, false}, // just over the span ahead
        {1000, 1000 + static_cast<uint32_t>(k_span) + 1, true},
        {0x300000000ull, 0x7FFFFFFFu, false}, // 2^31 - 1 ahead of the low bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.forged << (c.forbidden ? " old peer" : ""));
        proto_blocknum_t s = at(c.highest, c.forbidden);
        uint64_t v = 0;
        EXPECT_EQ(EBADMSG, proto_wire_to_block_number(&s, c.forged, &v));
        EXPECT_EQ(c.highest, s.highest);
        for (uint64_t next = c.highest + 1; next < c.highest + 4; next++) {
            ASSERT_EQ(0, proto_wire_to_block_number(&s, static_cast<uint32_t>(next), &v));
            EXPECT_EQ(next, v);
        }
    }
    // The farthest plausible number ahead is taken.
    proto_blocknum_t s = at(1000);
    uint64_t v = 0;
    EXPECT_EQ(0, proto_wire_to_block_number(&s, 1000 + static_cast<uint32_t>(k_span), &v));
    EXPECT_EQ(1000 + k_span, s.highest);
}

TEST(VrelBlocknum, PeekLeavesTheStateAlone) {
    proto_blocknum_t s = at(100);
    uint64_t v = 0;
    EXPECT_EQ(0, proto_peek_block_number(&s, 150, &v));
    EXPECT_EQ(150u, v);
    EXPECT_EQ(100u, s.highest);
    proto_note_block_number(&s, 150);
    EXPECT_EQ(150u, s.highest);
    proto_note_block_number(&s, 120);
    EXPECT_EQ(150u, s.highest);
    EXPECT_EQ(EINVAL, proto_peek_block_number(nullptr, 1, &v));
    EXPECT_EQ(EINVAL, proto_encode_block_number(&s, nullptr, 1));
}

/*
 * Checks the bytes that the TLV writers produce and how the readers take them apart. An entry
 * starts with a short header of two bytes, type and length, or a long one of four, whose first
 * byte has the top bit set; in both the length counts the header itself. Writers return the
 * position for the next entry and set the caller's overflow flag when room runs out, while the
 * encoder keeps position and flag in its own record. Readers get the number of bytes left and must
 * stay inside it. Log lines are captured to tell reported failures from silent ones.
 */
#include "vrel_tlv.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/zv_log_fixture.h"

namespace {

// Copies the bytes into a vector so that a failed comparison prints them.
std::vector<uint8_t> bytes(const uint8_t *p, size_t n) {
    return std::vector<uint8_t>(p, p + n);
}

struct HeaderCase {
    uint32_t type;
    uint32_t len;
    std::vector<uint8_t> header; /* the expected header bytes */
};

} // namespace

/* The writer picks the short header for types up to 127 with values up to 253 bytes. */
TEST(VrelTlv, HeaderFormAtTheBoundaries) {
    // The length byte explains the boundary: 253 + 2 = 255 is 0xFF, the most one byte holds, while
    // 254 needs the long form, 254 + 4 = 258 = 0x0102. Type 128 fits the short length but not the
    // seven type bits, so it becomes 0x80 0x80. The largest value fills the 16-bit length exactly,
    // 0xFFFF with its header.
    const HeaderCase cases[] = {
        {127, 253, {0x7F, 0xFF}},
        {127, 254, {0x80, 0x7F, 0x01, 0x02}},
        {128, 1, {0x80, 0x80, 0x00, 0x05}},
        {160, 6, {0x80, 0xA0, 0x00, 0x0A}},
        {1, 0, {0x01, 0x02}},
        {0x7FFF, 2, {0xFF, 0xFF, 0x00, 0x06}},
        {2, VREL_TLV_VALUE_MAX, {0x80, 0x02, 0xFF, 0xFF}},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " len " << c.len);
        std::vector<uint8_t> value(c.len, 0xAB);
        // Eight spare bytes cover the longer header of four, so room is never the limit here.
        std::vector<uint8_t> buf(c.len + 8, 0);
        uint8_t overflow = 0;
        uint8_t *end = tlv_append(buf.data(), static_cast<uint32_t>(buf.size()), c.type, c.len,
                                  value.data(), &overflow);
        ASSERT_EQ(c.header.size() + c.len, static_cast<size_t>(end - buf.data()));
        EXPECT_EQ(c.header, bytes(buf.data(), c.header.size()));
        EXPECT_EQ(0, overflow);

        /* The reader gives the same type and length back, and the value whole. */
        uint16_t type = 0, len = 0;
        uint32_t total = tlv_peek(buf.data(), static_cast<uint32_t>(end - buf.data()), &type, &len);
        EXPECT_EQ(c.header.size() + c.len, total);
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.len, len);
        // One byte more than the value, so that data() points at real storage even for the empty
        // value.
        std::vector<uint8_t> out(c.len + 1, 0);
        const uint8_t *next = tlv_getnval(buf.data(), total, out.data(), c.len);
        EXPECT_EQ(end, next);
        EXPECT_EQ(value, std::vector<uint8_t>(out.begin(), out.begin() + c.len));
    }
}

TEST(VrelTlv, IllegalTypesAndLengthsAreDroppedSilently) {
    zvtest::LogCapture logs;
    uint8_t buf[16] = {0};
    uint8_t overflow = 0;
    // Type 0x8000 needs a sixteenth bit, but the top one marks the long header.
    EXPECT_EQ(buf, tlv_append(buf, sizeof(buf), 0x8000, 1, "x", &overflow));
    std::vector<uint8_t> big(VREL_TLV_VALUE_MAX + 1, 1);
    // The buffer could hold the oversized value with its header, so it is the length limit that
    // refuses it, not lack of room.
    std::vector<uint8_t> room(big.size() + 8);
    EXPECT_EQ(room.data(), tlv_append(room.data(), static_cast<uint32_t>(room.size()), 5,
                                      static_cast<uint32_t>(big.size()), big.data(), &overflow));
    EXPECT_EQ(buf, tl_append(buf, sizeof(buf), 0x8000, 1, &overflow));
    // An illegal entry is not an overflow: the flag stays clear and the write position does not
    // move.
    EXPECT_EQ(0, overflow);
    EXPECT_EQ(0, buf[0]);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(VrelTlv, AnEntryThatDoesNotFitLeavesItsPlaceToTheNext) {
    zvtest::LogCapture logs;
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof(buf));
    uint8_t overflow = 0;
    const uint8_t four[4] = {1, 2, 3, 4};
    /* 6 bytes needed, 5 of room: nothing written, flag set, one error line. */
    uint8_t *at = tlv_append(buf, 5, 9, 4, four, &overflow);
    EXPECT_EQ(buf, at);
    EXPECT_EQ(1, overflow);
    EXPECT_EQ(0xEE, buf[0]);
    EXPECT_EQ(1u, logs.count("ERR Internal error: TLV length exceeded: T=9 L=4"));
    /* The next entry that fits goes to the same position. */
    at = tlv_append(at, 5, 10, 1, four, &overflow);
    EXPECT_EQ(buf + 3, at);
    EXPECT_EQ((std::vector<uint8_t>{10, 3, 1}), bytes(buf, 3));

    /* A long header in 3 bytes of room. */
    overflow = 0;
    // This message has a dash where tlv_append's has a colon, so the two log checks cannot match
    // each other's line.
    EXPECT_EQ(buf, tl_append(buf, 3, 300, 10, &overflow));
    EXPECT_EQ(1, overflow);
    EXPECT_EQ(1u, logs.count("ERR Internal error - TLV length exceeded: T=300 L=10"));
    /* A header that fits is written; the value is the caller's. */
    overflow = 0;
    // The room check covers the header alone: 4 bytes are enough although the announced value
    // needs 10 more. Type 300 is 0x012C, written as 0x81 0x2C, and the length is 10 + 4 = 14.
    EXPECT_EQ(buf + 4, tl_append(buf, 4, 300, 10, &overflow));
    EXPECT_EQ((std::vector<uint8_t>{0x81, 0x2C, 0x00, 0x0E}), bytes(buf, 4));
    EXPECT_EQ(0, overflow);
}

TEST(VrelTlv, ReaderRefusesMalformedHeaders) {
    zvtest::LogCapture logs;
    struct Case {
        std::vector<uint8_t> data;
        const char *message; /* expected log text, or nullptr for a silent end */
    };
    // A length smaller than its own header is malformed: 1 is below 2 in the short form, 3 below 4
    // in the long one. Cut-off headers are reported with the bytes left. Type 0 and an empty list
    // are ordinary ends and log nothing.
    const Case cases[] = {
        {{0x05, 0x01, 0xAA}, "Error parsing TLV (bad length) T=5 L=1 - possible malicious attack"},
        {{0x80, 0x90, 0x00, 0x03}, "Error parsing TLV (bad length) T=144 L=3"},
        {{0x80, 0x90, 0x00}, "Error parsing TLV (truncated header, 3 bytes left)"},
        {{0x05}, "Error parsing TLV (truncated header, 1 bytes left)"},
        {{0x00, 0x05}, nullptr},
        {{}, nullptr},
    };
    for (const Case &c : cases) {
        logs.clear();
        // Starting from 99 shows that a refused header sets both results to 0 and does not leave
        // them untouched.
        uint16_t type = 99, len = 99;
        EXPECT_EQ(0u, tlv_peek(c.data.data(), static_cast<uint32_t>(c.data.size()), &type, &len));
        EXPECT_EQ(0, type);
        EXPECT_EQ(0, len);
        if (c.message != nullptr)
            EXPECT_EQ(1u, logs.count(c.message));
        else
            EXPECT_TRUE(logs.lines().empty());
        /* The other readers never step beyond the data either. */
        const uint8_t *end = c.data.data() + c.data.size();
        if (!c.data.empty()) {
            // Returning the end of the data on a bad header lets a loop over the list stop there.
            EXPECT_EQ(end, tlv_skip(c.data.data(), static_cast<uint32_t>(c.data.size())));
            uint8_t out[4];
            EXPECT_EQ(end, tlv_getnval(c.data.data(), static_cast<uint32_t>(c.data.size()), out,
                                       sizeof(out)));
        }
    }
}

TEST(VrelTlv, ValuesAreCutToTheDestinationAndNeverReadPastTheList) {
    zvtest::LogCapture logs;
    // The first entry has length 8, a header of 2 and 6 value bytes. Only 4 fit the destination,
    // yet the returned position is 8, at the next entry.
    const uint8_t entry[] = {0x07, 0x08, 1, 2, 3, 4, 5, 6, 0x09, 0x02};
    uint8_t out[4] = {0, 0, 0, 0};
    const uint8_t *next = tlv_getnval(entry, sizeof(entry), out, sizeof(out));
    EXPECT_EQ(entry + 8, next);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), bytes(out, 4));
    EXPECT_EQ(1u, logs.count("TLV length exceeds buffer and is being truncated 6 > 4 - possible "
                             "malicious attack"));

    /* The same entry with only 5 bytes of list left is not copied at all. */
    memset(out, 0, sizeof(out));
    logs.clear();
    // The entry claims 8 bytes where 5 are left. It is not copied in part, and the position moves
    // to the end of the list.
    EXPECT_EQ(entry + 5, tlv_getnval(entry, 5, out, sizeof(out)));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), bytes(out, 4));
    EXPECT_EQ(1u, logs.count("TLV runs past its list, L=8 left=5"));
    EXPECT_EQ(entry + 5, tlv_skip(entry, 5));

    /* A shorter value fills only the leading bytes. */
    memset(out, 0xCC, sizeof(out));
    const uint8_t shorter[] = {0x07, 0x04, 9, 8};
    tlv_getnval(shorter, sizeof(shorter), out, sizeof(out));
    // The bytes behind a short value keep what they held, so a caller that needs defaults there
    // must set them before reading.
    EXPECT_EQ((std::vector<uint8_t>{9, 8, 0xCC, 0xCC}), bytes(out, 4));
}

TEST(VrelTlv, EncoderWritesIntegersBigEndianAndTexts) {
    uint8_t buf[64];
    vrel_tlv_enc_t enc;
    vrel_tlv_enc_init(&enc, buf, sizeof(buf));
    vrel_tlv_put_u8(&enc, 1, 0x12);
    vrel_tlv_put_u16(&enc, 2, 0x1234);
    vrel_tlv_put_u32(&enc, 3, 0x12345678u);
    vrel_tlv_put_u64(&enc, 200, 0x0102030405060708ull);
    vrel_tlv_put_str(&enc, 4, "ab");
    vrel_tlv_put_str(&enc, 5, nullptr);
    // Type 200 takes the long header, so its 8 bytes give a length of 12, 0x0C. The text is stored
    // with its terminating zero, 2 + 3 = 5, and the null text adds no entry.
    const std::vector<uint8_t> want = {1,    3,    0x12, 2,    4,    0x12, 0x34, 3,   6,   0x12,
                                       0x34, 0x56, 0x78, 0x80, 0xC8, 0x00, 0x0C, 1,   2,   3,
                                       4,    5,    6,    7,    8,    4,    5,    'a', 'b', 0};
    EXPECT_EQ(want, bytes(buf, enc.used));
    EXPECT_EQ(0, enc.overflow);
}

/* Each list has its own overflow: a list that fills up never marks another one. */
TEST(VrelTlv, OverflowBelongsToOneList) {
    zvtest::LogCapture logs;
    // Both threads count into this, hence the atomic.
    std::atomic<int> spoiled{0};
    auto small_lists = [&spoiled] {
        for (int i = 0; i < 2000; i++) {
            uint8_t buf[8];
            vrel_tlv_enc_t enc;
            vrel_tlv_enc_init(&enc, buf, sizeof(buf));
            // This entry takes 2 + 4 = 6 of the 8 bytes, so the next one finds only 2. In the
            // 64-byte lists both fit.
            vrel_tlv_put_u32(&enc, 1, 7);
            vrel_tlv_put_u32(&enc, 2, 7); /* does not fit */
            if (!enc.overflow)
                spoiled++;
        }
    };
    auto fitting_lists = [&spoiled] {
        for (int i = 0; i < 2000; i++) {
            uint8_t buf[64];
            vrel_tlv_enc_t enc;
            vrel_tlv_enc_init(&enc, buf, sizeof(buf));
            vrel_tlv_put_u32(&enc, 1, 7);
            vrel_tlv_put_u32(&enc, 2, 7);
            // Were the flag shared between lists, the other thread's overflows could show up here;
            // the many rounds give the two threads a chance to overlap.
            if (enc.overflow)
                spoiled++;
        }
    };
    std::thread a(small_lists);
    std::thread b(fitting_lists);
    a.join();
    b.join();
    EXPECT_EQ(0, spoiled.load());
}

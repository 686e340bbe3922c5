/*
 * Pins the link statistics message at 12 bytes by checking encoded output against literal byte
 * arrays and then parsing it back. The literals matter because a round trip alone would pass if
 * encoder and parser shared the same wrong byte order. Further tests take the hash and direction
 * from a link's configuration, and check that bad input gives -1.
 */
#include "vrel_vlink_msg.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "support/zv_log_fixture.h"
#include "vrel_vlink.h"

TEST(VrelVlinkMsg, WireLayout) {
    struct Case {
        const char *name;
        uint16_t link_id, hash, direction;
        uint32_t bytes;
        // Multi-byte fields are big-endian: 6250 is 0x186A, so its last four bytes are 0, 0, 0x18,
        // 0x6A.
        std::vector<uint8_t> wire;
    } cases[] = {
        {"send",
         0x0102,
         0xA1B2,
         1,
         0x01020304,
         {0, 20, 0x01, 0x02, 0xA1, 0xB2, 0, 1, 0x01, 0x02, 0x03, 0x04}},
        {"receive", 7, 0, 2, 6250, {0, 20, 0, 7, 0, 0, 0, 2, 0, 0, 0x18, 0x6A}},
        {"direction 3 is sent as 0", 7, 1, 3, 1, {0, 20, 0, 7, 0, 1, 0, 0, 0, 0, 0, 1}},
        {"direction 0", 7, 1, 0, 0xFFFFFFFF, {0, 20, 0, 7, 0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buf[VLINK_STAT_MSG_LEN + 4];
        // A nonzero fill also exposes a byte the encoder forgets to write, even where zero is
        // expected.
        memset(buf, 0xEE, sizeof(buf));
        EXPECT_EQ(12, vlink_stat_msg_encode(buf, c.link_id, c.hash, c.direction, c.bytes));
        EXPECT_EQ(c.wire, std::vector<uint8_t>(buf, buf + 12));
        EXPECT_EQ(0xEE, buf[12]); // nothing past the 12 bytes

        vlink_stat_msg_t m;
        ASSERT_EQ(0, parse_vlink_stat_msg(buf, 12, &m));
        EXPECT_EQ(0, m.zero);
        EXPECT_EQ(20, m.type);
        EXPECT_EQ(c.link_id, m.link_id);
        EXPECT_EQ(c.hash, m.session_hash);
        // Values above 2 do not survive the trip: 3 goes in, 0 comes back.
        EXPECT_EQ(c.direction <= 2 ? c.direction : 0, m.direction);
        EXPECT_EQ(c.bytes, m.bytes);
    }
}

TEST(VrelVlinkMsg, BuiltFromTheLink) {
    vrel_vlink_conf_t c;
    memset(&c, 0, sizeof(c));
    c.type = VREL_VLINK_TYPE_REMOTE;
    c.update_policy = 1;
    c.session_hash = 0x5100;
    c.direction = 1;
    vrel_vlink_t *link = vrel_vlink_create(&c, nullptr);
    uint8_t buf[VLINK_STAT_MSG_LEN];
    // 300 becomes 0x01, 0x2C and 9000 becomes 0x23, 0x28.
    EXPECT_EQ(12, build_vlink_stat_msg(link, buf, 300, 9000));
    EXPECT_EQ((std::vector<uint8_t>{0, 20, 0x01, 0x2C, 0x51, 0x00, 0, 1, 0, 0, 0x23, 0x28}),
              std::vector<uint8_t>(buf, buf + 12));
    EXPECT_EQ(-1, build_vlink_stat_msg(nullptr, buf, 1, 1));
    vrel_vlink_destroy(link);
}

TEST(VrelVlinkMsg, ParserChecksLengthAndType) {
    zvtest::LogCapture logs;
    uint8_t buf[VLINK_STAT_MSG_LEN];
    vlink_stat_msg_encode(buf, 1, 2, 1, 3);
    vlink_stat_msg_t m;
    EXPECT_EQ(-1, parse_vlink_stat_msg(buf, 11, &m));
    EXPECT_EQ(-1, parse_vlink_stat_msg(nullptr, 12, &m));
    EXPECT_EQ(-1, parse_vlink_stat_msg(buf, 12, nullptr));
    // Byte 1 holds the type; length and pointers stay valid, so only the type can cause the
    // rejection.
    buf[1] = 17;
    EXPECT_EQ(-1, parse_vlink_stat_msg(buf, 12, &m));
    EXPECT_TRUE(logs.contains("error: expected vlink stat msg, actual type 17"));
}

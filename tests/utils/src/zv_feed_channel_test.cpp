/*
 * Checks the framing that carries up to sixteen numbered channels over one feed. A write wraps its
 * data in a header, a channel entry and a data entry, while channel 0 goes out raw. A read names
 * the channel it wants; data for another channel is put in a store on the feed and the read
 * returns EWRONGCHANNEL, so the caller has to ask again. Later reads are served from that store,
 * whose payload bytes are counted in channel_stored and held below a limit. Framing must be
 * switched on before a numbered channel can be used.
 */
#include "zv_feed_channel.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/zv_feed_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zvtest::FeedPair;

Bytes wire_of(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// A frame as a peer would send it: header, channel entry, data entry.
Bytes frame(int channel, const std::string &data) {
    // An entry's length includes its own type and length bytes, so the channel entry is 3 long for
    // a single byte of value.
    Bytes body = {0x01, 0x03, static_cast<uint8_t>(channel)};
    // The short form has one length byte, and 253 bytes plus 2 give 255, the most it can hold.
    if (data.size() <= 253) {
        body.push_back(0x02);
        body.push_back(static_cast<uint8_t>(data.size() + 2));
    } else {
        // The long form spends four bytes ahead of the data: 300 bytes make a length of 304, sent
        // high byte first as 0x01 0x30.
        size_t total = data.size() + 4;
        body.insert(body.end(), {0x80, 0x02, static_cast<uint8_t>(total >> 8),
                                 static_cast<uint8_t>(total & 0xff)});
    }
    body.insert(body.end(), data.begin(), data.end());
    // The frame header gives the size of the body only, without its own four bytes.
    Bytes f = {0xAF, 0x00, static_cast<uint8_t>(body.size() >> 8),
               static_cast<uint8_t>(body.size() & 0xff)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

class ZvFeedChannel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zv_feed_set_multi_channel(&p.feed), 0); }
    // Declared ahead of the pair, so it is built first and destroyed last and outlives the feed.
    zvtest::LogCapture logs;
    FeedPair p;
};

TEST_F(ZvFeedChannel, WriteVectors) {
    size_t count = 0;
    ASSERT_EQ(zv_feed_channel_write_timeout(&p.feed, "hi", 2, &count, 1000, 3), 0);
    EXPECT_EQ(count, 2u);
    // "hi" makes a data entry of 4 and a channel entry of 3, hence the body length of 7.
    EXPECT_EQ(wire_of(p.peer_read_all()),
              (Bytes{0xAF, 0x00, 0x00, 0x07, 0x01, 0x03, 0x03, 0x02, 0x04, 'h', 'i'}));

    std::string data(300, 'q');
    ASSERT_EQ(zv_feed_channel_write_timeout(&p.feed, data.data(), data.size(), &count, 1000, 1), 0);
    Bytes wire = wire_of(p.peer_read_all());
    ASSERT_EQ(wire.size(), 4u + 307u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 11),
              (Bytes{0xAF, 0x00, 0x01, 0x33, 0x01, 0x03, 0x01, 0x80, 0x02, 0x01, 0x30}));
    EXPECT_EQ(std::string(wire.begin() + 11, wire.end()), data);
    EXPECT_EQ(wire, frame(1, data));

    // Channel 0 is the plain stream.
    ASSERT_EQ(zv_feed_channel_write_timeout(&p.feed, "raw", 3, &count, 1000, 0), 0);
    EXPECT_EQ(p.peer_read_all(), "raw");
}

TEST_F(ZvFeedChannel, WriteSizeLimits) {
    size_t count = 99;
    // The largest payload: with 4 bytes of header, 3 of channel entry and 4 of long data entry the
    // frame is exactly 16384 bytes. One byte more is refused.
    std::string max(16373, 'm');
    EXPECT_EQ(zv_feed_channel_write_timeout(&p.feed, max.data(), max.size(), &count, 1000, 2), 0);
    EXPECT_EQ(count, max.size());
    EXPECT_EQ(wire_of(p.peer_read_all()), frame(2, max));

    std::string over(16374, 'o');
    EXPECT_EQ(zv_feed_channel_write_timeout(&p.feed, over.data(), over.size(), &count, 1000, 2),
              EBUFFER);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(logs.count("ERR fed error"), 1u);
    // Here the data alone takes the full 16384 bytes and is refused with another message, though
    // the result is the same EBUFFER.
    std::string refused(16384, 'r');
    EXPECT_EQ(
        zv_feed_channel_write_timeout(&p.feed, refused.data(), refused.size(), &count, 1000, 2),
        EBUFFER);
    EXPECT_EQ(logs.count("ERR data larger than buffer, can't write to tlv"), 1u);
    EXPECT_EQ(zv_feed_channel_write_timeout(&p.feed, "x", 1, &count, 1000, 16), ERANGE);
    EXPECT_EQ(logs.count("ERR channel to large 16, max channels 16"), 1u);
    // None of the refused writes may leave part of a frame on the wire, since the peer would lose
    // its place in the stream.
    EXPECT_EQ(p.peer_read_all(), "");
}

TEST_F(ZvFeedChannel, OtherChannelIsKeptAndHandedOutLater) {
    p.peer_write(frame(5, "for five"));
    char buf[64];
    // Starts at a value other than 0 to show that the read resets it even when it hands out
    // nothing.
    size_t count = 7;
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 2),
              EWRONGCHANNEL);
    EXPECT_EQ(count, 0u);
    // Stored data comes without touching the descriptor: the peer is gone.
    p.close_peer();
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 5), 0);
    EXPECT_EQ(std::string(buf, count), "for five");
    EXPECT_EQ(p.feed.channel_stored, 0u);
}

TEST_F(ZvFeedChannel, LongDataIsHandedOutInPieces) {
    std::string data = "0123456789abcdefghijKLMNO"; // 25 bytes
    p.peer_write(frame(1, data));
    char buf[10];
    size_t count = 0;
    std::string got;
    // There is one frame on the wire, so the second and third pass can only get what the first one
    // left in the store.
    for (size_t expected : {10u, 10u, 5u}) {
        ASSERT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 1), 0);
        EXPECT_EQ(count, expected);
        got.append(buf, count);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(p.feed.channel_stored, 0u);
}

TEST_F(ZvFeedChannel, MalformedFrames) {
    char buf[16];
    size_t count = 0;
    // Declared body above 16384.
    p.peer_write(Bytes{0xAF, 0x00, 0x4E, 0x20});
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 1), EINVAL);
    EXPECT_EQ(logs.count("ERR Feed message too large."), 1u);

    // A bad TLV inside the body.
    FeedPair q;
    ASSERT_EQ(zv_feed_set_multi_channel(&q.feed), 0);
    // The entry claims a length of 1, less than the two bytes that its type and length take up.
    q.peer_write(Bytes{0xAF, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00});
    EXPECT_EQ(zv_feed_channel_read_timeout(&q.feed, buf, sizeof(buf), &count, 1000, 1), EINVAL);
    EXPECT_EQ(count, 0u);

    // A channel number beyond 15.
    FeedPair r;
    ASSERT_EQ(zv_feed_set_multi_channel(&r.feed), 0);
    r.peer_write(frame(20, "x"));
    EXPECT_EQ(zv_feed_channel_read_timeout(&r.feed, buf, sizeof(buf), &count, 1000, 1), EINVAL);
    EXPECT_EQ(logs.count("ERR failed to get list for channel 20"), 1u);

    // A body cut short by the peer's close.
    FeedPair s;
    ASSERT_EQ(zv_feed_set_multi_channel(&s.feed), 0);
    Bytes cut = frame(1, "abcdef");
    // The header still promises 11 bytes of body, but only 9 arrive before the close.
    cut.resize(cut.size() - 2);
    s.peer_write(cut);
    s.close_peer();
    EXPECT_EQ(zv_feed_channel_read_timeout(&s.feed, buf, sizeof(buf), &count, 1000, 1), EINVAL);

    // A header cut short: the frame is broken, not an empty read.
    FeedPair t;
    ASSERT_EQ(zv_feed_set_multi_channel(&t.feed), 0);
    t.peer_write(Bytes{0xAF, 0x00});
    t.close_peer();
    EXPECT_EQ(zv_feed_channel_read_timeout(&t.feed, buf, sizeof(buf), &count, 1000, 1), EINVAL);

    // End of data before any byte is simply the end.
    FeedPair u;
    ASSERT_EQ(zv_feed_set_multi_channel(&u.feed), 0);
    u.close_peer();
    EXPECT_EQ(zv_feed_channel_read_timeout(&u.feed, buf, sizeof(buf), &count, 1000, 1), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(ZvFeedChannel, InvalidHeaderGoesToChannelZero) {
    p.peer_write("PLAIN");
    char buf[16];
    size_t count = 0;
    // The first four bytes are read as a header. "PLAI" isn't one, so it is kept as channel 0 data
    // and "N" stays on the wire.
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 3),
              EWRONGCHANNEL);
    EXPECT_EQ(logs.count("LOG invalid header read 4, store in channel 0"), 1u);
    // A plain read of a framed feed is channel 0: first the kept bytes, then the rest.
    EXPECT_EQ(zv_feed_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000), 0);
    EXPECT_EQ(std::string(buf, count), "PLAI");
    // Asks for just the one byte that is left.
    EXPECT_EQ(zv_feed_read_timeout(&p.feed, buf, 1, &count, 1000), 0);
    EXPECT_EQ(std::string(buf, count), "N");
}

TEST_F(ZvFeedChannel, ChannelZeroKeepsFramesForTheirChannels) {
    // The wire holds frames of 13 and 12 bytes and then two plain bytes, 27 in all. The channel 0
    // read has to sort the frames out, and the stored channels can then be read in an order other
    // than that of arrival.
    Bytes wire = frame(4, "four");
    Bytes second = frame(6, "six");
    wire.insert(wire.end(), second.begin(), second.end());
    wire.push_back('t');
    wire.push_back('a');
    p.peer_write(wire);
    char buf[64];
    size_t count = 0;
    usleep(50 * 1000);
    // Ask for exactly what is on the wire so that the read takes it all at once.
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, wire.size(), &count, 1000, 0),
              EWRONGCHANNEL);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 6), 0);
    EXPECT_EQ(std::string(buf, count), "six");
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 4), 0);
    EXPECT_EQ(std::string(buf, count), "four");
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 0), 0);
    EXPECT_EQ(std::string(buf, count), "ta");

    // A frame whose tail comes later is completed by the read.
    Bytes late = frame(2, "late data");
    // Six bytes are the header and the first two of the body. The read below must wait for the
    // other 12, which come after 100 ms, well within its time-out of 2000 ms.
    p.peer_write(Bytes(late.begin(), late.begin() + 6));
    std::thread rest([&] {
        usleep(100 * 1000);
        p.peer_write(Bytes(late.begin() + 6, late.end()));
    });
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, 6, &count, 2000, 0), EWRONGCHANNEL);
    rest.join();
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 2), 0);
    EXPECT_EQ(std::string(buf, count), "late data");
}

TEST_F(ZvFeedChannel, StoreForUnreadChannelsIsBounded) {
    // The limit counts payload only: 60 and 30 bytes make 90, without the frame and entry headers.
    // Each read below takes one frame off the wire, so the third one meets the bound.
    ASSERT_EQ(zv_feed_set_channel_limit(&p.feed, 100), 0);
    char buf[64];
    size_t count = 0;
    p.peer_write(frame(7, std::string(60, 'a')));
    p.peer_write(frame(8, std::string(30, 'b')));
    p.peer_write(frame(9, std::string(20, 'c')));
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 1),
              EWRONGCHANNEL);
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 1),
              EWRONGCHANNEL);
    EXPECT_EQ(p.feed.channel_stored, 90u);
    // 90 + 20 would pass the bound of 100: refused and dropped.
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 1), ENOBUFS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(p.feed.channel_stored, 90u);
    EXPECT_EQ(logs.count("Channel store full"), 1u);
    // What was kept is intact.
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, 8), 0);
    EXPECT_EQ(std::string(buf, count), std::string(30, 'b'));
    EXPECT_EQ(p.feed.channel_stored, 60u);
}

TEST_F(ZvFeedChannel, FailedWriteCountsWhatWentOut) {
    std::string data(16000, 'd');
    size_t flen = frame(1, data).size();
    size_t frames_ok = 0, count = 0;
    int rc = 0;
    // Nobody reads at the peer, so the socket fills up and a write times out part way through a
    // frame. The count of passes only keeps the loop finite.
    for (int i = 0; i < 10000; ++i) {
        rc = zv_feed_channel_write_timeout(&p.feed, data.data(), data.size(), &count, 200, 1);
        if (rc != 0)
            break;
        ++frames_ok;
        EXPECT_EQ(count, data.size());
    }
    ASSERT_EQ(rc, ETIMEDOUT);
    EXPECT_LT(count, data.size());
    size_t arrived = p.peer_read_all().size();
    // What remains after the whole frames is the start of the failed one. Its first 11 bytes are
    // headers and don't count as data: 5011 bytes out would mean a count of 5000, and 11 or fewer
    // a count of 0.
    size_t partial = arrived - frames_ok * flen;
    size_t overhead = flen - data.size();
    EXPECT_EQ(count, partial > overhead ? partial - overhead : 0u);
    EXPECT_GE(logs.count("ERR failed to write message to channel 1"), 1u);
}

TEST_F(ZvFeedChannel, RoundTripBetweenTwoFeeds) {
    zv_feed_t other;
    zv_feed_init_from_sockets(&other, p.fd[1], p.fd[1]);
    ASSERT_EQ(zv_feed_set_multi_channel(&other), 0);
    size_t count = 0;
    for (int ch = 1; ch < ZV_FEED_CHANNELS; ++ch) {
        std::string msg = "message on " + std::to_string(ch);
        ASSERT_EQ(zv_feed_channel_write_timeout(&other, msg.data(), msg.size(), &count, 1000, ch),
                  0);
    }
    char buf[64];
    // Reading backwards makes the first channel asked for the last one sent. The loop stores the
    // fourteen messages ahead of it, and the remaining channels are then served from the store.
    for (int ch = ZV_FEED_CHANNELS - 1; ch >= 1; --ch) {
        int rc;
        while ((rc = zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000, ch)) ==
               EWRONGCHANNEL) {
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(std::string(buf, count), "message on " + std::to_string(ch));
    }
    EXPECT_EQ(p.feed.channel_stored, 0u);
    zv_feed_fini(&other);
}

// Doesn't use the fixture, which would have switched framing on before the checks for a feed
// without it.
TEST(ZvFeedChannelSetup, Errors) {
    zvtest::LogCapture logs;
    EXPECT_EQ(zv_feed_set_multi_channel(nullptr), EINVAL);
    EXPECT_EQ(logs.count("ERR Can't set mutli channel flags on null feed."), 1u);
    FeedPair p;
    char buf[8];
    size_t count = 0;
    EXPECT_EQ(zv_feed_channel_write_timeout(&p.feed, "x", 1, &count, 100, 1), EINVAL);
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 100, 1), EINVAL);
    EXPECT_EQ(logs.count("Multi-channel flag not set on feed. Flags 0 when reading from channel 1"),
              1u);
    ASSERT_EQ(zv_feed_set_multi_channel(&p.feed), 0);
    EXPECT_EQ(zv_feed_set_multi_channel(&p.feed), EINVAL);
    EXPECT_EQ(logs.count("ERR Multi-channel flag already set on feed."), 1u);
    // One byte above the largest read buffer accepted, 16384.
    std::vector<char> big(16385);
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, big.data(), big.size(), &count, 100, 1),
              EBUFFER);
    EXPECT_EQ(zv_feed_channel_read_timeout(&p.feed, buf, sizeof(buf), &count, 100, 16), ERANGE);
    // Releasing turns framing off; it can be switched on again.
    zv_feed_fini(&p.feed);
    EXPECT_EQ(p.feed.flags & ZV_FEED_MULTI_CHANNEL, 0u);
    EXPECT_EQ(zv_feed_set_multi_channel(&p.feed), 0);
}

} // namespace

#include "vrel_ds_ctlin.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "datasess_pdu.h"
#include "support/zv_feed_fixture.h"

namespace {

using zvtest::FeedPair;

/* A message of |type| with a body of |body| bytes of |fill|. */
std::string message(int type, size_t body, char fill) {
    uint8_t hdr[DATASESS_HDR_SIZE];
    size_t n = 0;
    EXPECT_EQ(0, enc_generic_pdu_hdr(hdr, sizeof(hdr), type, body, &n, nullptr));
    return std::string(reinterpret_cast<char *>(hdr), n) + std::string(body, fill);
}

int requests(uint8_t type) {
    return type == DATASESS_REQ_PDU;
}

/* What the loop's reads give: taken bytes first, then the socket itself. */
struct Taker : ::testing::Test {
    void TearDown() override { vrel_ds_ctlin_release(&in); }

    /* Serves |want| bytes as the loop asks for them (|boundary| as the loop knows it). */
    int serve(std::string *out, uint32_t want, bool boundary) {
        std::vector<uint8_t> buf(want);
        const int n =
            vrel_ds_ctlin_serve(&in, nullptr, &pair.feed, buf.data(), want, boundary, requests);
        if (n > 0)
            out->append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
        return n;
    }

    /* Everything on the loop's own socket, read directly. */
    std::string left_on_socket() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = read(pair.fd[0], buf, sizeof(buf));
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    vrel_ds_ctlin_t in{};
    FeedPair pair;
};

TEST_F(Taker, RoutineMessagesAreTakenTogetherAndTheRestStaysOnTheSocket) {
    const std::string r1 = message(DATASESS_REQ_PDU, 30, 'a'),
                      r2 = message(DATASESS_REQ_PDU, 7, 'b');
    const std::string end = message(DATASESS_SESSERR_NOTFN_PDU, 12, 'e');
    const std::string r3 = message(DATASESS_REQ_PDU, 5, 'c');
    pair.peer_write(r1 + r2 + end + r3);

    std::string got;
    EXPECT_EQ(static_cast<int>(DATASESS_HDR_SIZE), serve(&got, DATASESS_HDR_SIZE, true));
    EXPECT_EQ(r1.size() + r2.size() - DATASESS_HDR_SIZE, vrel_ds_ctlin_pending(&in));
    EXPECT_EQ(30, serve(&got, 30, false));
    EXPECT_EQ(static_cast<int>(r2.size()), serve(&got, static_cast<uint32_t>(r2.size()), true));
    EXPECT_EQ(r1 + r2, got);
    EXPECT_EQ(0u, vrel_ds_ctlin_pending(&in));
    // The notice and the request after it are the loop's to read as before.
    EXPECT_EQ(0, serve(&got, DATASESS_HDR_SIZE, true));
    EXPECT_EQ(end + r3, left_on_socket());
}

TEST_F(Taker, AMessageNotWholeYetIsLeftWhereItIs) {
    const std::string r1 = message(DATASESS_REQ_PDU, 10, 'a'),
                      r2 = message(DATASESS_REQ_PDU, 40, 'b');
    pair.peer_write(r1 + r2.substr(0, 20));
    std::string got;
    EXPECT_EQ(static_cast<int>(r1.size()), serve(&got, static_cast<uint32_t>(r1.size()), true));
    EXPECT_EQ(r1, got);
    EXPECT_EQ(0, serve(&got, DATASESS_HDR_SIZE, true));
    EXPECT_EQ(r2.substr(0, 20), left_on_socket());
}

TEST_F(Taker, WhatTheLoopWouldRefuseIsLeftForItToRefuse) {
    std::string bad = message(DATASESS_REQ_PDU, 10, 'a');
    bad[0] = static_cast<char>(99); /* no message type */
    pair.peer_write(bad);
    std::string got;
    EXPECT_EQ(0, serve(&got, DATASESS_HDR_SIZE, true));
    EXPECT_EQ(bad, left_on_socket());
}

TEST_F(Taker, NothingWaitingSaysSoAndTheEndIsTheLoopsToRead) {
    std::string got;
    EXPECT_EQ(-EAGAIN, serve(&got, DATASESS_HDR_SIZE, true));
    // Within a message nothing is taken ahead: the loop reads the rest itself.
    pair.peer_write(message(DATASESS_REQ_PDU, 3, 'x'));
    EXPECT_EQ(0, serve(&got, 3, false));
    EXPECT_EQ(message(DATASESS_REQ_PDU, 3, 'x'), left_on_socket());
    pair.close_peer();
    EXPECT_EQ(0, serve(&got, DATASESS_HDR_SIZE, true));
    EXPECT_EQ("", got);
}

TEST(TakerFeeds, AFeedThatCannotBeLookedAtIsReadDirectly) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, p[0], p[1]);
    const std::string r = message(DATASESS_REQ_PDU, 4, 'p');
    ASSERT_EQ(static_cast<ssize_t>(r.size()), write(p[1], r.data(), r.size()));
    vrel_ds_ctlin_t in{};
    uint8_t buf[16];
    EXPECT_EQ(0, vrel_ds_ctlin_serve(&in, nullptr, &feed, buf, DATASESS_HDR_SIZE, 1, requests));
    EXPECT_EQ(1, in.no_peek);
    size_t n = 0;
    EXPECT_EQ(ENOTSUP, zv_feed_peek(&feed, buf, sizeof(buf), &n));
    EXPECT_EQ(static_cast<ssize_t>(r.size()), read(p[0], buf, sizeof(buf)));
    vrel_ds_ctlin_release(&in);
    zv_feed_fini(&feed);
    close(p[0]);
    close(p[1]);
}

} // namespace

/*
 * Checks the option list that closes a session: what each role writes into it, byte for byte, and
 * where the reader files it on the other side. A test fills a result record, builds the list with
 * build_tlv_sess_close and either compares it with expected entries or feeds it, or a hand-made
 * list, to vrel_sess_apply_list. The same reader serves other messages, so the message kind is
 * passed along with each list. Received results belong in the peer's record, and the tests look at
 * the own record too to see that it stays untouched.
 */
#include "vrel_opt_close.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "support/vrel_tlv_table.h"
#include "support/zv_log_fixture.h"
#include "vrel_mem.h"
#include "vrel_opt_sess.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "zv_str.h"

using namespace zvtest::tlv;

namespace {

/* A session record with its defaults, a definition of |direction| and its roles. */
struct Sess {
    // The roles are set up last, when the definition, its direction and the server flag are
    // already in place.
    Sess(bool server, uint8_t direction) {
        s = vrel_session_create(0);
        s->def = vrel_session_def_create();
        s->def->direction = direction;
        s->server = server ? 1 : 0;
        vrel_session_role_init(s);
    }
    // The contents are released while the record still exists; the record's own memory goes last.
    ~Sess() {
        vrel_session_release(s);
        vrel_session_fini(s);
        vrel_mem_free(s);
    }
    Sess(const Sess &) = delete;
    Sess &operator=(const Sess &) = delete;
    // Parsing drops the header form, so two lists that differ only in short or long headers
    // compare equal here. A test that cares about the form has to compare the built bytes with
    // wire().
    std::vector<E> close_list() {
        uint8_t buf[VREL_TLV_LIST_MAX];
        int len = build_tlv_sess_close(buf, s);
        return entries(buf, static_cast<size_t>(len));
    }
    /* Applies |es| as they would arrive in |msg| (a CloseSession unless said otherwise). */
    int apply(const std::vector<E> &es, vrel_sess_msg_t msg = VREL_SESS_MSG_CLOSE) {
        Bytes b = wire(es);
        return vrel_sess_apply_list(s, b.data(), static_cast<uint32_t>(b.size()), msg);
    }
    vrel_session_t *s;
};

/* A side result whose every counter differs. */
void fill(vrel_sess_result_t *r, const char *text) {
    r->errcode = 52;
    zv_str_ncpy(r->errtext, text, sizeof(r->errtext));
    r->errtext_len = strlen(r->errtext);
    r->rtt_ms = 100;
    r->rex_rtt_ms = 200;
    r->rex_blocks = 3;
    r->total_blocks = 1000;
    r->ctl_sent = 11;
    r->ctl_rcvd = 12;
    r->rexreq_sent = 13;
    r->rexreq_rcvd = 14;
    for (uint32_t i = 0; i < 15; i++)
        r->ds_stats.counts[i] = 100 + i;
    // Eight different bytes, so a swapped half or a wrong byte order shows in the comparison.
    r->ds_stats.bytes = 0x0102030405060708ull;
}

} // namespace

TEST(VrelCloseList, SenderWritesItsStatisticsInTheirOrder) {
    Sess x(false, VREL_DIR_SEND);
    fill(&x.s->sender_result, "No space left on disk");
    std::vector<E> want = {
        {VREL_SESS_ERRCODE, be32(52)},     {VREL_SESS_ERRTEXT, str("No space left on disk")},
        {VREL_SESS_RTT, be32(100)},        {VREL_SESS_REX_RTT, be32(200)},
        {VREL_SESS_REX_BLOCKS, be64(3)},   {VREL_SESS_TOTAL_BLOCKS, be64(1000)},
        {VREL_SESS_CTL_SENT, be64(11)},    {VREL_SESS_CTL_RCVD, be64(12)},
        {VREL_SESS_REXREQ_SENT, be64(13)}, {VREL_SESS_REXREQ_RCVD, be64(14)},
    };
    // Types 128 to 141 carry counters 0 to 13: i = 13 gives type 141 with the value 113. The
    // fifteenth counter has a type of its own and follows them.
    for (uint16_t i = 0; i < 14; i++)
        want.push_back({static_cast<uint16_t>(128 + i), be32(100 + i)});
    want.push_back({VREL_SESS_DS_STATS_15, be32(114)});
    want.push_back({VREL_SESS_DS_STATS_BYTES, be64(0x0102030405060708ull)});
    std::vector<E> got = x.close_list();
    EXPECT_EQ(types(want), types(got));
    EXPECT_TRUE(want == got);
    /* Byte for byte: the statistics types travel with the long header even for 4-byte values. */
    uint8_t buf[VREL_TLV_LIST_MAX];
    int len = build_tlv_sess_close(buf, x.s);
    EXPECT_EQ(wire(want), Bytes(buf, buf + len));
}

TEST(VrelCloseList, ReceiverWritesItsProgressAndNoSenderEntries) {
    Sess x(true, VREL_DIR_RECV);
    fill(&x.s->receiver_result, "");
    // With code 0 and an empty text the code is still written but the text entry is left out. The
    // record also holds resent blocks and the detailed counters, and neither may appear in a
    // receiver's list.
    x.s->receiver_result.errcode = 0;
    x.s->stats.xfer_bytes = 7;
    x.s->stats.file_bytes = 8;
    x.s->stats.elapsed_usec = 9;
    std::vector<E> want = {
        {VREL_SESS_ERRCODE, be32(0)},       {VREL_SESS_RTT, be32(100)},
        {VREL_SESS_REX_RTT, be32(200)},     {VREL_SESS_TOTAL_BLOCKS, be64(1000)},
        {VREL_SESS_CTL_SENT, be64(11)},     {VREL_SESS_CTL_RCVD, be64(12)},
        {VREL_SESS_REXREQ_SENT, be64(13)},  {VREL_SESS_REXREQ_RCVD, be64(14)},
        {VREL_SESS_RCV_PROGRESS1, be64(7)}, {VREL_SESS_RCV_PROGRESS2, be64(8)},
        {VREL_SESS_RCV_PROGRESS3, be64(9)},
    };
    EXPECT_TRUE(want == x.close_list());
}

TEST(VrelCloseList, MessagesKeepAtMost127Characters) {
    /* A message of exactly 127 characters travels whole; a full 128-byte field is cut to 127. */
    Sess x(false, VREL_DIR_SEND);
    std::string m127(127, 'm');
    fill(&x.s->sender_result, m127.c_str());
    // Entry 0 is the error code, so the text is entry 1.
    EXPECT_EQ(str(m127), x.close_list()[1].v);
    memset(x.s->sender_result.errtext, 'z', sizeof(x.s->sender_result.errtext));
    x.s->sender_result.errtext_len = 128;
    EXPECT_EQ(str(std::string(127, 'z')), x.close_list()[1].v);
    uint8_t buf[VREL_TLV_LIST_MAX];
    // The sum is three 4-byte values at 6 bytes each (18), the text at 2 + 128 (130), six 8-byte
    // values at 10 (60), fifteen counters with the long header at 8 (120) and the byte total at
    // 12, which makes 340.
    EXPECT_EQ(340, build_tlv_sess_close(buf, x.s));

    /* A received text of 200 bytes is kept as its first 127 characters and a NUL, and nothing
       behind the field changes. */
    Sess r(true, VREL_DIR_RECV);
    // This value is a marker: a text copied past its field would change it.
    r.s->sender_result.rtt_ms = 0xA5A5A5A5;
    zvtest::LogCapture logs;
    ASSERT_EQ(0, r.apply({{VREL_SESS_ERRTEXT, str(std::string(200, 't'))}}));
    EXPECT_EQ(std::string(127, 't'), r.s->sender_result.errtext);
    EXPECT_EQ(127u, r.s->sender_result.errtext_len);
    EXPECT_EQ(0xA5A5A5A5u, r.s->sender_result.rtt_ms);
    /* A text without its terminator is terminated inside the field too. */
    ASSERT_EQ(0, r.apply({{VREL_SESS_ERRTEXT, Bytes(128, 'u')}}));
    EXPECT_EQ(std::string(127, 'u'), r.s->sender_result.errtext);
    EXPECT_EQ(0xA5A5A5A5u, r.s->sender_result.rtt_ms);
}

TEST(VrelCloseList, ReadBackIntoThePeersResult) {
    Sess snd(false, VREL_DIR_SEND);
    fill(&snd.s->sender_result, "No space left on disk");
    uint8_t buf[VREL_TLV_LIST_MAX];
    int len = build_tlv_sess_close(buf, snd.s);

    Sess rcv(true, VREL_DIR_RECV);
    ASSERT_EQ(0, vrel_sess_apply_list(rcv.s, buf, static_cast<uint32_t>(len), VREL_SESS_MSG_CLOSE));
    const vrel_sess_result_t &a = snd.s->sender_result;
    const vrel_sess_result_t &b = rcv.s->sender_result;
    EXPECT_EQ(a.errcode, b.errcode);
    EXPECT_STREQ(a.errtext, b.errtext);
    EXPECT_EQ(a.errtext_len, b.errtext_len);
    EXPECT_EQ(a.rtt_ms, b.rtt_ms);
    EXPECT_EQ(a.rex_rtt_ms, b.rex_rtt_ms);
    EXPECT_EQ(a.rex_blocks, b.rex_blocks);
    EXPECT_EQ(a.total_blocks, b.total_blocks);
    EXPECT_EQ(a.ctl_sent, b.ctl_sent);
    EXPECT_EQ(a.ctl_rcvd, b.ctl_rcvd);
    EXPECT_EQ(a.rexreq_sent, b.rexreq_sent);
    EXPECT_EQ(a.rexreq_rcvd, b.rexreq_rcvd);
    EXPECT_EQ(0, memcmp(&a.ds_stats, &b.ds_stats, sizeof(a.ds_stats)));
    // The receiver's own result has to stay at its default; only the sender's record is filled
    // from the list.
    EXPECT_EQ(0, rcv.s->receiver_result.errcode);

    /* A sender skips 84 from a misbehaving receiver. */
    Sess other(false, VREL_DIR_SEND);
    ASSERT_EQ(0,
              other.apply({{VREL_SESS_REX_BLOCKS, be64(99)}, {VREL_SESS_TOTAL_BLOCKS, be64(5)}}));
    // Just the one entry is dropped. The block total behind it in the same list is still applied,
    // and the call succeeds.
    EXPECT_EQ(0u, other.s->receiver_result.rex_blocks);
    EXPECT_EQ(0u, other.s->sender_result.rex_blocks);
    EXPECT_EQ(5u, other.s->receiver_result.total_blocks);
}

TEST(VrelCloseList, RefusalInAnOpenSessionResponse) {
    /* A downloading client files the server's refusal under the sender's result. */
    Sess c(false, VREL_DIR_RECV);
    ASSERT_EQ(0, c.apply({{VREL_SESS_ERRCODE, be32(73)},
                          {VREL_SESS_ERRTEXT, str("Authorization refused: undefined token")}},
                         VREL_SESS_MSG_RESPONSE));
    EXPECT_EQ(73, c.s->sender_result.errcode);
    EXPECT_STREQ("Authorization refused: undefined token", c.s->sender_result.errtext);
    // The client's own side has no error of its own, so its record keeps 0.
    EXPECT_EQ(0, c.s->receiver_result.errcode);
}

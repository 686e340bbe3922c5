// Fuzz target for the datagram parsers of the UDP path: the data-datagram header and its
// transit decryption, port-open, probe and retransmission-request datagrams, the bandwidth
// probe and STOP PDU, and the block-number decoder. The first byte chooses the parser and,
// for the signed ones, whether a control HMAC is in use; the rest is the datagram, copied to
// an exact-size buffer so that the sanitizer sees any read past it.
// Properties checked besides memory safety: the codec's highest block never goes down and
// never moves more than 2^30 at once; an encrypted datagram accepted once is refused when it
// comes again; the sender's request tree never outgrows its pool; a probe taken names a size
// of the probing table and, on the answering side, is as long as that size says; a request
// never brings more than 240 entries; a STOP taken reports a capacity and coalescing flag
// within their bounds.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "../tests/support/vrel_bare_session.h"
#include "vrel_bwmeas.h"
#include "vrel_ctldgram.h"
#include "vrel_mtu.h"
#include "vrel_pmtu.h"
#include "vrel_rbt.h"
#include "vrel_udp.h"
#include "zv_log.h"

namespace {

constexpr const char *k_uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

void check_codec(uint64_t before, uint64_t after) {
    if (after < before || after - before > PROTO_BLOCKNUM_SPAN)
        __builtin_trap();
}

void data_datagram(const std::vector<uint8_t> &d, bool cipher) {
    zvtest::BareSession b(k_uuid, 2, cipher ? 1 : 0);
    vrel_session_t *s = b.s;
    s->block_size = 32;
    s->blocknum.highest = 5000;
    if (!cipher) {
        vrel_datagram_hdr_t h;
        parse_datagram_hdr(d.data(), d.size() < 12 ? d.size() : 12, &h, &s->blocknum);
        if (s->blocknum.highest != 5000)
            __builtin_trap(); // parsing alone never moves the codec
        return;
    }
    if (d.size() != s->block_size + 32)
        return;
    for (int round = 0; round < 2; round++) {
        std::vector<uint8_t> copy = d;
        uint8_t *check = copy.data() + 16 + s->block_size;
        uint64_t before = s->blocknum.highest;
        if (vrel_datagram_decrypt_hdr(s, copy.data(), check) != 0)
            return;
        vrel_datagram_hdr_t h;
        if (parse_datagram_hdr(copy.data(), 16, &h, &s->blocknum) != 0)
            return;
        if (s->blocknum.highest != before)
            __builtin_trap(); // nothing moves before the datagram is authenticated
        std::vector<uint8_t> plain(s->block_size);
        int rc = vrel_datagram_decrypt_body(s, copy.data(), copy.data() + 16, plain.data(),
                                            s->block_size, check);
        if (s->blocknum.highest != before)
            __builtin_trap(); // authenticating takes nothing from the datagram either
        if (rc != 0)
            return;
        if (vrel_datagram_accept(s, copy.data(), &h) != 0)
            __builtin_trap();
        check_codec(before, s->blocknum.highest);
        if (round == 1)
            __builtin_trap(); // a replay was taken
    }
}

void control(uint8_t kind, const std::vector<uint8_t> &d, int hmac) {
    zvtest::BareSession rx(k_uuid, 2, hmac != 0 ? 1 : 0, hmac);
    zvtest::BareSession tx(k_uuid, 1, hmac != 0 ? 1 : 0, hmac);
    uint32_t conclusion = 0, time = 0;
    switch (kind) {
    case 0:
        parse_udp_prtopen_msg(tx.s, d.data(), d.size());
        break;
    case 1:
        if (parse_pmtu_brtt_probe_msg(tx.s, d.data(), d.size(), &conclusion, &time) == 0 &&
            find_idx_by_MTU(tx.s->probe_size) < 0)
            __builtin_trap();
        if (parse_pmtu_brtt_probe_msg(rx.s, d.data(), d.size(), &conclusion, &time) == 0 &&
            (find_idx_by_MTU(rx.s->probe_size) < 0 ||
             d.size() != rx.s->probe_size - VREL_PROBE_HDRS))
            __builtin_trap();
        break;
    default: {
        tx.s->rex_tree = rbt_init(RBT_TX_NODES);
        tx.s->blocknum.highest = 1ull << 33;
        for (int i = 0; i < 3; i++)
            parse_sess_retransmission(tx.s, d.data(), d.size());
        if (tx.s->rex_tree->count > RBT_TX_NODES || tx.s->blocknum.highest != 1ull << 33 ||
            tx.s->stats.rex_entries_rcvd > 3u * VREL_REXREQ_MAX)
            __builtin_trap();
        rbt_free(tx.s->rex_tree);
        break;
    }
    }
}

void bandwidth(const std::vector<uint8_t> &d, int hmac) {
    zvtest::BareSession b(k_uuid, 2, hmac != 0 ? 1 : 0, hmac);
    vrel_bwmeas_t ctx = {};
    ctx.sid = b.s->sess_id;
    ctx.security = &b.s->security;
    vrel_bwmeas_op_t st = {};
    parse_and_proc_bw_probe_msg(&ctx, &st, d.data(), d.size());
    if (d.size() >= VREL_BWMEAS_STOP_LEN) {
        vrel_bwmeas_result_t res = {};
        st.op = VREL_BWMEAS_OP;
        if (parse_bwmeas_stop_msg(&st, &res, d.data()) == 0 &&
            (res.coalescing > 1 || res.bw > VREL_BWMEAS_BW_MAX))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    static bool quiet = [] {
        zv_log_set(0);
        zv_dbg_set(0);
        return true;
    }();
    (void)quiet;
    static const int hmacs[] = {VREL_HMAC_NONE, VREL_HMAC_MD5, VREL_HMAC_SHA1, VREL_HMAC_SHA256};
    uint8_t sel = data[0];
    std::vector<uint8_t> d(data + 1, data + size);
    int hmac = hmacs[(sel >> 4) & 3];
    switch (sel & 7) {
    case 0:
        data_datagram(d, false);
        break;
    case 1:
        data_datagram(d, true);
        break;
    case 2:
    case 3:
    case 4:
        control(static_cast<uint8_t>((sel & 7) - 2), d, hmac);
        break;
    case 5:
        bandwidth(d, hmac);
        break;
    default: {
        proto_blocknum_t codec;
        proto_init(&codec);
        codec.highest = (sel & 8) ? (1ull << 32) + 7 : 3;
        for (size_t i = 0; i + 4 <= d.size(); i += 4) {
            uint64_t before = codec.highest, v = 0;
            proto_decode_block_number(&codec, d.data() + i, &v);
            check_codec(before, codec.highest);
        }
        break;
    }
    }
    return 0;
}

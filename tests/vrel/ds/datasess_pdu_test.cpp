/*
 * Tests the encoders and decoders of the datasess messages, mostly by comparing encoded records
 * with bytes laid out by hand and decoding them back into a second record. Numbers travel with the
 * high byte first, and each message starts with four bytes: the type in byte 0 and the total
 * length in bytes 2 and 3. The body decoders take what follows that header, which is why calls
 * pass data() + 4 and size() - 4. Further tests feed in truncated, oversized and contradictory
 * bodies, check block ranges and name tables, and send a built message through a socket pair.
 */
#include "datasess_pdu.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/stdio_child.h"
#include "support/zv_log_fixture.h"
#include "vrel_ds_item.h"
#include "vrel_session.h"

namespace {

using bytes = std::vector<uint8_t>;

// Overwrites bytes already in the vector and does not grow it, so the caller must size it first.
// 0x1234 is stored as 0x12, 0x34.
void put16(bytes &b, size_t off, uint32_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}
void put32(bytes &b, size_t off, uint32_t v) {
    // The shift falls from 24 to 0, which puts the most significant byte first.
    for (int i = 0; i < 4; i++)
        b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put64(bytes &b, size_t off, uint64_t v) {
    for (int i = 0; i < 8; i++)
        b[off + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
void append(bytes &b, const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
}

/* Records are large; keep them on the heap, zeroed. */
template <typename T> std::unique_ptr<T, void (*)(T *)> make() {
    // Memory from calloc has to go back through free, so the pointer carries its own deleter. No
    // constructor runs; the zero fill is what gives unset fields their value in these tests.
    return {static_cast<T *>(calloc(1, sizeof(T))), [](T *p) { free(p); }};
}

// Encodes into a buffer of full scratch size and cuts it to the length the encoder reports, so
// comparing two vectors checks the length as well as the bytes. The return code is passed on only
// when asked for.
bytes encode(int type, const void *rec, int *rc = nullptr) {
    bytes buf(DATASESS_SCRATCH_SIZE);
    size_t n = 0;
    int r = enc_datasess_pdu(type, buf.data(), buf.size(), rec, &n, nullptr);
    if (rc != nullptr)
        *rc = r;
    buf.resize(n);
    return buf;
}

/* The request of the golden vector: a file "a/b" of 0x1234 bytes. */
void fill_req(datasess_req_pdu_t *req, bool ext) {
    req->ds_id = 1;
    req->file_id = 2;
    req->req_flags = ext ? DATASESS_REQ_F_EXT : 0;
    req->attr.item_flags = VREL_DS_ITEM_FILE;
    req->attr.size = 0x1234;
    req->attr.mtime = 0x5F000000;
    req->attr.mode = 0100644 | 01000; /* the sticky bit is not sent */
    req->attr.csum_a = 7;
    // Exactly 32 characters are copied, without a terminator.
    memcpy(req->attr.resume_csum, "0123456789abcdef0123456789abcdef", 32);
    // Set in both forms, although only the extended one sends them; decoding the plain form must
    // therefore give 0 for seq and the id.
    req->seq = 0x0102030405060708ull;
    for (int i = 0; i < 20; i++)
        req->vrel_file_id[i] = static_cast<uint8_t>(0xA0 + i);
    // name_len is left at 0 on purpose of the test data: the expected bytes still carry length 3,
    // so the encoder has to measure the name itself.
    strcpy(req->name, "a/b");
}

bytes golden_req(bool ext) {
    // The extension is the 8-byte seq plus the 20-byte id, 28 bytes in all, which moves the name
    // length from offset 104 to 132.
    size_t name_at = ext ? 132 : 104;
    bytes b(name_at + 2, 0);
    b[0] = DATASESS_REQ_PDU;
    put32(b, 4, 1);
    put32(b, 8, 2);
    put32(b, 12, ext ? 1 : 0);
    b[17] = 0x01;
    put64(b, 32, 0x1234);
    put64(b, 48, 0x5F000000);
    put32(b, 56, 0100644);
    b[64] = 7;
    memcpy(&b[72], "0123456789abcdef0123456789abcdef", 32);
    if (ext) {
        put64(b, 104, 0x0102030405060708ull);
        for (int i = 0; i < 20; i++)
            b[112 + i] = static_cast<uint8_t>(0xA0 + i);
    }
    put16(b, name_at, 3);
    append(b, "a/b");
    // An empty component is just its own four-byte header, whose length of 4 includes itself.
    b.insert(b.end(), {0x81, 0x00, 0x00, 0x04});
    // The total is known only now that name and component are in place: 104 + 2 + 3 + 4 = 113
    // bytes for the plain form, 141 with the extension.
    put16(b, 2, static_cast<uint32_t>(b.size()));
    return b;
}

} // namespace

/* A request goes out byte for byte, with or without its extension, and comes back the same. */
TEST(DatasessPdu, RequestGoldenBytesBothForms) {
    for (bool ext : {false, true}) {
        SCOPED_TRACE(ext ? "extension" : "plain");
        auto req = make<datasess_req_pdu_t>();
        fill_req(req.get(), ext);
        bytes got = encode(DATASESS_REQ_PDU, req.get());
        EXPECT_EQ(golden_req(ext), got);

        auto back = make<datasess_req_pdu_t>();
        size_t used = 0;
        ASSERT_EQ(0, dec_datasess_req_pdu(0, 0, got.data() + 4, got.size() - 4, back.get(), &used));
        // The decoder has to account for the entire body, component included.
        EXPECT_EQ(got.size() - 4, used);
        EXPECT_EQ(1u, back->ds_id);
        EXPECT_EQ(2u, back->file_id);
        EXPECT_EQ(0x1234u, back->attr.size);
        EXPECT_EQ(0100644u, back->attr.mode);
        EXPECT_STREQ("a/b", back->name);
        EXPECT_EQ(3u, back->name_len);
        // ctime was 0 in the record that was encoded, so this value comes from the decoder and not
        // from the message.
        EXPECT_EQ(UINT64_MAX, back->attr.ctime);
        EXPECT_EQ(ext ? 0x0102030405060708ull : 0u, back->seq);
        EXPECT_EQ(ext ? 0xA0 : 0, back->vrel_file_id[0]);
        vrel_ds_vlf_comp_clear(&back->comp);
    }
}

/* Item flag 0x40 is mirrored as attribute flag 0x800. */
TEST(DatasessPdu, RequestMirrorsItemFlag40) {
    auto req = make<datasess_req_pdu_t>();
    fill_req(req.get(), false);
    req->attr.item_flags |= VREL_DS_ITEM_ATTR800;
    bytes got = encode(DATASESS_REQ_PDU, req.get());
    ASSERT_GT(got.size(), 32u);
    // In a word stored high byte first that ends at byte 31, 0x800 is 0x08 in byte 30 and 0x00 in
    // byte 31.
    EXPECT_EQ(0x08, got[30]);
}

/* A file size is at most 2^63 - 1: the receiver sizes the file's block map and target by it. */
TEST(DatasessPdu, RequestFileSizeWithinItsBound) {
    struct Case {
        uint64_t size;
        int rc;
    } const cases[] = {
        {static_cast<uint64_t>(INT64_MAX), 0},
        {static_cast<uint64_t>(INT64_MAX) + 1, VREL_ERR_OUT_OF_BOUND},
        {0, 0},
        {UINT64_MAX, VREL_ERR_OUT_OF_BOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        zvtest::LogCapture logs;
        bytes b = golden_req(false);
        // Only the eight size bytes change, so the outcome depends on the size alone. Zero is a
        // valid size.
        put64(b, 32, c.size);
        auto back = make<datasess_req_pdu_t>();
        EXPECT_EQ(c.rc,
                  dec_datasess_req_pdu(0, 0, b.data() + 4, b.size() - 4, back.get(), nullptr));
        // The capture is new for each case, so the message must come from this call, and an
        // accepted size must not log it.
        EXPECT_EQ(c.rc != 0, logs.contains("out of bound - possible malicious attack"));
        vrel_ds_vlf_comp_clear(&back->comp);
    }
    EXPECT_STREQ("VREL_ERR_OUT_OF_BOUND", datasess_errcode2str(VREL_ERR_OUT_OF_BOUND));
}

/*
 * A response that asks for data names blocks the file has (here 10 blocks and the checksum
 * block: 11) and as many blocks of the session's block space.
 */
TEST(DatasessPdu, ResponseBlockRangesWithinTheFile) {
    // A range is taken if 1 <= first <= last <= 11 and the session range starts at 1 or later,
    // does not run backwards and covers as many blocks. Comparing counts alone is not enough: 3 to
    // 1 gives 1 - 3 + 1, which wraps to UINT64_MAX, the same count as session blocks 1 to
    // UINT64_MAX. Session blocks UINT64_MAX to 9 likewise wrap to a count of 11.
    struct Case {
        const char *what;
        uint64_t ds_first, ds_last, sess_first, sess_last;
        bool taken;
    } const cases[] = {
        {"whole file", 1, 11, 5, 15, true},
        {"resumed", 7, 11, 1, 5, true},
        {"last block", 11, 11, 3, 3, true},
        {"one past the last", 1, 12, 5, 16, false},
        {"first one past the last", 12, 12, 5, 5, false},
        {"empty", 12, 11, 7, 6, false},
        {"empty with session blocks", 12, 11, 7, 7, false},
        {"ends before it starts, as long as its session range once wrapped", 3, 1, 1, UINT64_MAX,
         false},
        {"first 0", 0, 0, 1, 1, false},
        {"last 0", 1, 0, 1, 0, false},
        {"session first 0", 1, 11, 0, 10, false},
        {"largest last", 1, UINT64_MAX, 1, UINT64_MAX, false},
        {"largest session", 1, 11, UINT64_MAX - 10, UINT64_MAX, true},
        {"session past its end", 1, 11, UINT64_MAX, 9, false},
        {"fewer session blocks", 1, 11, 5, 14, false},
        {"more session blocks", 1, 11, 5, 16, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::LogCapture logs;
        auto rsp = make<datasess_rsp_pdu_t>();
        rsp->result = VREL_DATASESS_RESP_NEED_XFER;
        rsp->ds_first = c.ds_first;
        rsp->ds_last = c.ds_last;
        rsp->sess_first = c.sess_first;
        rsp->sess_last = c.sess_last;
        // 10 * 1024 - 5 bytes round up to 10 blocks of 1024, and the final argument 1 adds the
        // checksum block, giving 11.
        EXPECT_EQ(c.taken ? 0 : VREL_ERR_OUT_OF_BOUND,
                  datasess_rsp_range_check(rsp.get(), 10 * 1024 - 5, 1024, 1));
        EXPECT_EQ(!c.taken, logs.contains("out of bound for a file of 11 blocks"));
    }
    /* Without a checksum the file ends a block earlier; an empty file travels as one block. */
    auto rsp = make<datasess_rsp_pdu_t>();
    *rsp = datasess_rsp_pdu_t{};
    rsp->ds_first = 1;
    rsp->ds_last = 11;
    rsp->sess_first = 1;
    rsp->sess_last = 11;
    // Here the size is exactly 10 blocks with no checksum block, so a last block of 11 is one too
    // many.
    EXPECT_EQ(VREL_ERR_OUT_OF_BOUND, datasess_rsp_range_check(rsp.get(), 10 * 1024, 1024, 0));
    rsp->ds_last = rsp->sess_last = 1;
    EXPECT_EQ(0, datasess_rsp_range_check(rsp.get(), 0, 1024, 0));
    rsp->ds_last = rsp->sess_last = 2;
    EXPECT_EQ(VREL_ERR_OUT_OF_BOUND, datasess_rsp_range_check(rsp.get(), 0, 1024, 0));
    // With a block size of 0 the check still returns normally, with the same error.
    EXPECT_EQ(VREL_ERR_OUT_OF_BOUND, datasess_rsp_range_check(rsp.get(), 0, 0, 0));
}

/* Names up to the system's PATH_MAX decode whole; a longer one is cut to 4,096 bytes,
   terminated, with that length (which the receiver's name check refuses). */
TEST(DatasessPdu, RequestNamesUpToPathMaxDecodeWhole) {
    struct Row {
        size_t wire, kept;
    } rows[] = {{2049, 2049}, {4095, 4095}, {4096, 4096}, {4097, 4096}, {30000, 4096}};
    for (const Row &r : rows) {
        bytes b = golden_req(false);
        // Drops the golden name together with its length and the component. The message then ends
        // right after the long name, and the decoder accepts a body without a component.
        b.resize(104);
        bytes name_len(2);
        put16(name_len, 0, static_cast<uint16_t>(r.wire));
        b.insert(b.end(), name_len.begin(), name_len.end());
        b.insert(b.end(), r.wire, 'n');
        auto back = make<datasess_req_pdu_t>();
        ASSERT_EQ(0, dec_datasess_req_pdu(0, 0, b.data() + 4, b.size() - 4, back.get(), nullptr))
            << r.wire;
        EXPECT_EQ(r.kept, strlen(back->name)) << r.wire;
        EXPECT_EQ(r.kept, back->name_len) << r.wire;
    }
}

/* A name holding a NUL keeps its wire length, so the receiver sees it. */
TEST(DatasessPdu, RequestNameWithNulKeepsWireLength) {
    bytes b = golden_req(false);
    // The name length occupies offsets 104 and 105 and the name starts at 106, so 107 is the
    // slash.
    b[107] = 0; /* "a\0b" */
    auto back = make<datasess_req_pdu_t>();
    ASSERT_EQ(0, dec_datasess_req_pdu(0, 0, b.data() + 4, b.size() - 4, back.get(), nullptr));
    // The wire length of 3 against a strlen of 1 is the only sign that the name holds a NUL, so
    // the decoder must not recompute it.
    EXPECT_EQ(3u, back->name_len);
    EXPECT_EQ(1u, strlen(back->name));
}

/* A response with an empty text has text length 0 and its delay at offset 22. */
TEST(DatasessPdu, ResponseGoldenBytes) {
    auto rsp = make<datasess_rsp_pdu_t>();
    rsp->ds_id = 5;
    rsp->file_id = 6;
    rsp->result = VREL_DATASESS_RESP_NEED_XFER;
    rsp->rsp_delay = 0x11223344;
    rsp->ds_first = 1;
    rsp->ds_last = 9;
    rsp->sess_first = 101;
    rsp->sess_last = 109;
    bytes got = encode(DATASESS_RSP_PDU, rsp.get());
    // 58 is the four header bytes, 18 body bytes ending with the text length at offset 20, no
    // text, the 4-byte delay and four 8-byte block numbers. A text would push the delay and
    // everything after it back by its length.
    bytes exp(58, 0);
    exp[0] = DATASESS_RSP_PDU;
    put32(exp, 4, 5);
    put32(exp, 8, 6);
    put32(exp, 12, 6);
    put32(exp, 22, 0x11223344);
    put64(exp, 26, 1);
    put64(exp, 34, 9);
    put64(exp, 42, 101);
    put64(exp, 50, 109);
    exp.insert(exp.end(), {0x81, 0x00, 0x00, 0x04});
    put16(exp, 2, static_cast<uint32_t>(exp.size()));
    EXPECT_EQ(exp, got);

    /* With a text, and a range and option word in the component. */
    strcpy(rsp->text, "Permission denied");
    // Unlike the request's name, the text gets its length set explicitly before encoding.
    rsp->text_len = 17;
    rsp->attr.range = 1;
    rsp->attr.range_first = 10;
    rsp->attr.range_last = 20;
    rsp->attr.attr_flags = VREL_DS_ATTR_OPTION;
    rsp->attr.option = 1;
    got = encode(DATASESS_RSP_PDU, rsp.get());
    auto back = make<datasess_rsp_pdu_t>();
    ASSERT_EQ(0, dec_datasess_rsp_pdu(0, 0, got.data() + 4, got.size() - 4, back.get(), nullptr));
    EXPECT_STREQ("Permission denied", back->text);
    EXPECT_EQ(0x11223344u, back->rsp_delay);
    EXPECT_EQ(109u, back->sess_last);
    EXPECT_EQ(1u, back->attr.range);
    EXPECT_EQ(20u, back->attr.range_last);
    EXPECT_EQ(1u, back->attr.option);
}

/* Notifications, ADD and FIN, each encoded to its bytes and decoded back. */
TEST(DatasessPdu, NotificationsAddAndFinGoldenBytes) {
    auto err = make<ds_dserr_notfn_pdu_t>();
    err->ds_id = 3;
    err->file_id = 4;
    err->issuer = 1;
    err->errcode = -2007;
    strcpy(err->errstr, "EACCES");
    strcpy(err->errpath, "x/y");
    bytes got = encode(DATASESS_DSERR_NOTFN_PDU, err.get());
    // These 28 bytes run up to and including the length of the first text at offset 24.
    bytes exp(28, 0);
    exp[0] = DATASESS_DSERR_NOTFN_PDU;
    put32(exp, 4, 3);
    put32(exp, 8, 4);
    put32(exp, 12, 1);
    put32(exp, 16, static_cast<uint32_t>(-2007));
    put32(exp, 24, 6);
    append(exp, "EACCES");
    // Makes room for the second length, which follows the six characters of "EACCES" directly: 28
    // + 6 = 34. The texts are neither padded nor terminated on the wire.
    exp.resize(exp.size() + 4);
    put32(exp, 34, 3);
    append(exp, "x/y");
    put16(exp, 2, static_cast<uint32_t>(exp.size()));
    EXPECT_EQ(exp, got);
    auto err2 = make<ds_dserr_notfn_pdu_t>();
    ASSERT_EQ(0, dec_ds_dserr_notfn_pdu(got.data() + 4, got.size() - 4, err2.get(), nullptr));
    EXPECT_EQ(-2007, err2->errcode);
    EXPECT_STREQ("EACCES", err2->errstr);
    EXPECT_STREQ("x/y", err2->errpath);

    auto se = make<ds_sesserr_notfn_pdu_t>();
    se->reason = VREL_ABORT_LOCAL;
    strcpy(se->text, "bye");
    got = encode(DATASESS_SESSERR_NOTFN_PDU, se.get());
    // The length 15 is the header, a 4-byte reason, a 4-byte text length and three characters.
    EXPECT_EQ((bytes{19, 0, 0, 15, 0, 0, 0, 3, 0, 0, 0, 3, 'b', 'y', 'e'}), got);

    std::unique_ptr<vrel_ds_arg_t, void (*)(void *)> arg(vrel_ds_arg_create("/s", "d", 1), free);
    arg->range = 1;
    arg->range_first = 0;
    arg->range_last = 5;
    got = encode(DATASESS_ADD_PDU, arg.get());
    exp = bytes{20, 0, 0, 31, 0, 0, 0, 2, '/', 's', 0, 0, 0, 1, 'd'};
    // Header, two lengths and the two paths take 4 + 4 + 2 + 4 + 1 = 15 bytes. The range start
    // follows at 15 and its end at 23, so the message is 31 bytes long.
    exp.resize(31);
    put64(exp, 23, 5);
    EXPECT_EQ(exp, got);
    vrel_ds_arg_t *back = nullptr;
    // The decoder allocates the argument itself and the caller releases it with one free, paths
    // included.
    ASSERT_EQ(0, dec_ds_add_pdu(got.data() + 4, got.size() - 4, &back, nullptr));
    EXPECT_STREQ("/s", back->src);
    EXPECT_STREQ("d", back->dst);
    EXPECT_EQ(1u, back->range);
    EXPECT_EQ(5u, back->range_last);
    free(back);

    // A FIN is nothing but a header, so it takes no record.
    EXPECT_EQ((bytes{22, 0, 0, 4}), encode(DATASESS_FIN_PDU, nullptr));

    auto nf = make<ds_notfn_pdu_t>();
    nf->ds_id = 9;
    nf->type = 1;
    nf->w20 = 1;
    nf->errcode = 110;
    strcpy(nf->name, "f");
    // The message has to be on the heap, because clearing the component releases it.
    nf->comp.msg = strdup("bad file");
    got = encode(DATASESS_DS_NOTFN_PDU, nf.get());
    vrel_ds_vlf_comp_clear(&nf->comp);
    exp = bytes(36, 0);
    exp[0] = DATASESS_DS_NOTFN_PDU;
    put32(exp, 4, 9);
    put32(exp, 12, 1);
    put32(exp, 20, 1);
    put32(exp, 24, 110);
    put32(exp, 32, 1);
    append(exp, "f");
    // Component lengths nest: the inner item is its 4-byte header plus "bad file" and a NUL, 13
    // bytes, and the outer length adds its own 4-byte header to make 17.
    exp.insert(exp.end(), {0x81, 0x00, 0x00, 17, 0x81, 0x0F, 0x00, 13});
    append(exp, "bad file");
    exp.push_back(0);
    put16(exp, 2, static_cast<uint32_t>(exp.size()));
    EXPECT_EQ(exp, got);
    auto nf2 = make<ds_notfn_pdu_t>();
    ASSERT_EQ(0, dec_ds_notfn_pdu(got.data() + 4, got.size() - 4, nf2.get(), nullptr));
    EXPECT_EQ(110u, nf2->errcode);
    ASSERT_NE(nullptr, nf2->comp.msg);
    EXPECT_STREQ("bad file", nf2->comp.msg);
    vrel_ds_vlf_comp_clear(&nf2->comp);
}

/* Type 21 and unknown types are refused by the encoder. */
TEST(DatasessPdu, EncoderRefusesUnknownTypes) {
    for (int type : {15, 21, 24, 3}) {
        int rc = 0;
        // The record is only a two-byte string, so the type has to be refused before anything is
        // read from it.
        encode(type, "x", &rc);
        EXPECT_EQ(-1, rc) << type;
    }
    uint8_t hdr[4];
    size_t n = 0;
    vrel_error_t err{};
    EXPECT_EQ(VREL_ERR_INVALID_TYPE, enc_generic_pdu_hdr(hdr, 4, 30, 0, &n, &err));
    EXPECT_EQ(21, err.code);
    vrel_error_t err2{};
    // A capacity of 3 cannot hold the four header bytes. The call returns one code and records a
    // different one, 23, in the error structure.
    EXPECT_EQ(VREL_ERR_MSG_TOO_BIG, enc_generic_pdu_hdr(hdr, 3, 16, 0, &n, &err2));
    EXPECT_EQ(23, err2.code);
}

// One row for the header decoder: the bytes, the size limit passed with them, the expected return
// value and the code expected in the error structure.
struct HdrCase {
    bytes msg;
    // May be larger than msg, which holds just a header: the decoder compares the announced length
    // with this limit and must not read the body.
    size_t capacity;
    int rc;
    int code; /* engine error recorded */
};

/* The header decoder's checks, with what they record. */
TEST(DatasessPdu, HeaderDecoderChecks) {
    // For type 16 an announced length of 40 exceeds the limit of 32, and 3 is less than the header
    // itself. Type 3 gets through with 65,535 against a limit of 8, while type 6 is refused with
    // 9.
    const HdrCase cases[] = {
        {{16, 0, 0, 20}, 32, 0, 0},
        {{16, 0, 0, 40}, 32, VREL_ERR_MSG_TOO_BIG, 23},
        {{16, 0, 0, 3}, 32, VREL_ERR_MSG_TOO_SMALL, 22},
        {{16, 0}, 2, VREL_ERR_MSG_TOO_SMALL, 22},
        {{21, 0, 0, 4}, 32, VREL_ERR_INVALID_TYPE, 21},
        {{99, 0, 0, 4}, 32, VREL_ERR_INVALID_TYPE, 21},
        {{3, 0, 0xFF, 0xFF}, 8, 0, 0}, /* CloseSession passes both length checks */
        {{5, 0, 0, 8}, 8, 0, 0},
        {{6, 0, 0, 9}, 8, VREL_ERR_MSG_TOO_BIG, 23},
    };
    for (const HdrCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.msg[0]));
        vrel_error_t err{};
        uint8_t type = 0, sub = 0;
        uint32_t blen = 0, hlen = 0;
        EXPECT_EQ(c.rc,
                  dec_generic_pdu_hdr(c.msg.data(), c.capacity, &type, &sub, &blen, &hlen, &err));
        EXPECT_EQ(c.code, err.code);
    }
    /* An error already recorded stays. */
    vrel_error_t err{};
    vrel_error(&err, 27, "first");
    bytes m{99, 0, 0, 4};
    // Type 99 would record code 21, but 27 is already there and the first error wins. The output
    // pointers may all be null.
    dec_generic_pdu_hdr(m.data(), 4, nullptr, nullptr, nullptr, nullptr, &err);
    EXPECT_EQ(27, err.code);
}

/*
 * Every message cut short anywhere in its body is refused without reading
 * past what it was given (the sanitizer build checks the reads).
 */
TEST(DatasessPdu, TruncatedBodiesAreRefused) {
    zvtest::LogCapture logs;
    auto req = make<datasess_req_pdu_t>();
    fill_req(req.get(), true);
    auto rsp = make<datasess_rsp_pdu_t>();
    strcpy(rsp->text, "t");
    rsp->text_len = 1;
    auto err = make<ds_dserr_notfn_pdu_t>();
    strcpy(err->errstr, "e");
    strcpy(err->errpath, "p");
    auto se = make<ds_sesserr_notfn_pdu_t>();
    strcpy(se->text, "s");
    auto nf = make<ds_notfn_pdu_t>();
    strcpy(nf->name, "n");
    std::unique_ptr<vrel_ds_arg_t, void (*)(void *)> arg(vrel_ds_arg_create("src", "dst", 1), free);

    struct Msg {
        int type;
        bytes wire;
        size_t fixed; /* body bytes before the component (no component: the body) */
    };
    // The sums are body offsets. A request has 128 bytes with its extension, a 2-byte name length
    // and "a/b"; a response has 18 bytes, one of text and 36 of delay and block numbers. The
    // notification's 33 are 28 bytes, a 4-byte name length and one character.
    std::vector<Msg> msgs = {
        {DATASESS_REQ_PDU, encode(DATASESS_REQ_PDU, req.get()), 128 + 2 + 3},
        {DATASESS_RSP_PDU, encode(DATASESS_RSP_PDU, rsp.get()), 18 + 1 + 36},
        {DATASESS_DSERR_NOTFN_PDU, encode(DATASESS_DSERR_NOTFN_PDU, err.get()), 30},
        {DATASESS_SESSERR_NOTFN_PDU, encode(DATASESS_SESSERR_NOTFN_PDU, se.get()), 9},
        {DATASESS_ADD_PDU, encode(DATASESS_ADD_PDU, arg.get()), 30},
        {DATASESS_DS_NOTFN_PDU, encode(DATASESS_DS_NOTFN_PDU, nf.get()), 33},
    };
    for (const Msg &m : msgs) {
        SCOPED_TRACE(datasess_pdutype2str(m.type));
        // Stops short of m.fixed because a body that lacks only its component is not necessarily
        // refused: the request decoder accepts one.
        for (size_t cut = 0; cut < m.fixed; cut++) {
            /* An exact-size heap copy, so a read past it is caught. */
            std::unique_ptr<uint8_t[]> body(new uint8_t[cut ? cut : 1]);
            memcpy(body.get(), m.wire.data() + 4, cut);
            int rc = 0;
            switch (m.type) {
            case DATASESS_REQ_PDU: {
                auto r = make<datasess_req_pdu_t>();
                rc = dec_datasess_req_pdu(0, 0, body.get(), cut, r.get(), nullptr);
                vrel_ds_vlf_comp_clear(&r->comp);
                break;
            }
            case DATASESS_RSP_PDU: {
                auto r = make<datasess_rsp_pdu_t>();
                rc = dec_datasess_rsp_pdu(0, 0, body.get(), cut, r.get(), nullptr);
                break;
            }
            case DATASESS_DSERR_NOTFN_PDU: {
                auto r = make<ds_dserr_notfn_pdu_t>();
                rc = dec_ds_dserr_notfn_pdu(body.get(), cut, r.get(), nullptr);
                break;
            }
            case DATASESS_SESSERR_NOTFN_PDU: {
                auto r = make<ds_sesserr_notfn_pdu_t>();
                rc = dec_ds_sesserr_notfn_pdu(body.get(), cut, r.get(), nullptr);
                break;
            }
            case DATASESS_ADD_PDU: {
                vrel_ds_arg_t *a = nullptr;
                rc = dec_ds_add_pdu(body.get(), cut, &a, nullptr);
                // A refused ADD must leave the pointer null, since a caller that sees an error has
                // nothing to release.
                EXPECT_EQ(nullptr, a) << "allocated for a refused ADD";
                free(a);
                break;
            }
            default: {
                auto r = make<ds_notfn_pdu_t>();
                rc = dec_ds_notfn_pdu(body.get(), cut, r.get(), nullptr);
                break;
            }
            }
            EXPECT_NE(0, rc) << "cut at " << cut;
        }
    }
}

/* Oversized bodies and lengths larger than the body are refused before any copy. */
TEST(DatasessPdu, OversizedAndLyingLengthsAreRefused) {
    zvtest::LogCapture logs;
    bytes big(DATASESS_REQ_DEC_MAX + 1, 0);
    auto req = make<datasess_req_pdu_t>();
    EXPECT_EQ(VREL_ERR_MSG_TOO_BIG,
              dec_datasess_req_pdu(0, 0, big.data(), big.size(), req.get(), nullptr));
    auto rsp = make<datasess_rsp_pdu_t>();
    // The same zeroed buffer serves with a smaller stated length, so DATASESS_RSP_MAX must not
    // exceed DATASESS_REQ_DEC_MAX, or the length would run past the buffer.
    EXPECT_EQ(VREL_ERR_MSG_TOO_BIG,
              dec_datasess_rsp_pdu(0, 0, big.data(), DATASESS_RSP_MAX + 1, rsp.get(), nullptr));

    /* ADD whose destination length claims 4 GiB: refused, nothing allocated. */
    bytes add{0, 0, 0, 1, 's', 0xFF, 0xFF, 0xFF, 0xFF};
    // The extra 16 bytes stand where the range values belong, so only the length is wrong. It must
    // be compared with the bytes that remain: in 32-bit arithmetic 9 + 0xFFFFFFFF wraps to 8 and
    // would seem to fit.
    add.resize(add.size() + 16);
    vrel_ds_arg_t *a = nullptr;
    EXPECT_EQ(-1, dec_ds_add_pdu(add.data(), add.size(), &a, nullptr));
    EXPECT_EQ(nullptr, a);

    /* ADD with a source path of 2,048 bytes, or a NUL inside a path. */
    bytes longadd(4);
    put32(longadd, 0, 2048);
    longadd.insert(longadd.end(), 2048, 'x');
    // Supplies an empty destination (a 4-byte length of 0) and the 16 range bytes, so the message
    // is not refused for being short.
    longadd.resize(longadd.size() + 20);
    EXPECT_EQ(-1, dec_ds_add_pdu(longadd.data(), longadd.size(), &a, nullptr));
    bytes nuladd{0, 0, 0, 3, 'a', 0, 'b', 0, 0, 0, 0};
    nuladd.resize(nuladd.size() + 16);
    EXPECT_EQ(-1, dec_ds_add_pdu(nuladd.data(), nuladd.size(), &a, nullptr));
    EXPECT_EQ(nullptr, a);

    /* DSERR whose text length points past the body. */
    bytes derr(24, 0);
    // The length field takes the last four of the 24 body bytes, so it claims 1,000 characters
    // where none follow.
    put32(derr, 20, 1000);
    auto e = make<ds_dserr_notfn_pdu_t>();
    EXPECT_EQ(VREL_ERR_MSG_TOO_SMALL,
              dec_ds_dserr_notfn_pdu(derr.data(), derr.size(), e.get(), nullptr));
}

/* Texts longer than their fields are cut to 128 bytes and terminated. */
TEST(DatasessPdu, LongTextsAreCutAndTerminated) {
    bytes body(8, 0);
    put32(body, 4, 300);
    body.insert(body.end(), 300, 'z');
    bytes rb(18, 0);
    // The text length sits at body offset 16. After the 200 characters come 36 zero bytes for the
    // delay and the four block numbers, and no component.
    put16(rb, 16, 200);
    rb.insert(rb.end(), 200, 'r');
    rb.resize(rb.size() + 36);
    // Both decoded first in a child of their own, their records freed: a text written past its
    // field shows there.
    EXPECT_TRUE(zvtest::ends_cleanly([&] {
        auto se = make<ds_sesserr_notfn_pdu_t>();
        (void)dec_ds_sesserr_notfn_pdu(body.data(), body.size(), se.get(), nullptr);
        auto rsp = make<datasess_rsp_pdu_t>();
        (void)dec_datasess_rsp_pdu(0, 0, rb.data(), rb.size(), rsp.get(), nullptr);
    }));

    auto se = make<ds_sesserr_notfn_pdu_t>();
    // Filled with a nonzero byte so that no leftover zero can end the text: strlen gives 128 only
    // if the decoder writes the terminator itself.
    memset(se.get(), 'Q', sizeof(*se));
    ASSERT_EQ(0, dec_ds_sesserr_notfn_pdu(body.data(), body.size(), se.get(), nullptr));
    EXPECT_EQ(128u, se->text_len);
    EXPECT_EQ(128u, strlen(se->text));

    auto rsp = make<datasess_rsp_pdu_t>();
    // The fill stops at attr, so the text field starts without a zero byte while attr and what
    // follows it stay zeroed.
    memset(rsp.get(), 'Q', offsetof(datasess_rsp_pdu_t, attr));
    ASSERT_EQ(0, dec_datasess_rsp_pdu(0, 0, rb.data(), rb.size(), rsp.get(), nullptr));
    EXPECT_EQ(128u, strlen(rsp->text));
}

/* The name tables, with their edges. */
TEST(DatasessPdu, NameTables) {
    EXPECT_STREQ("DATASESS_REQ_PDU", datasess_pdutype2str(16));
    EXPECT_STREQ("DATASESS_DS_NOTFN_PDU", datasess_pdutype2str(23));
    // Types 16 to 23 have names; 15 and 24 are the first values outside on either side and give
    // null.
    EXPECT_EQ(nullptr, datasess_pdutype2str(15));
    EXPECT_EQ(nullptr, datasess_pdutype2str(24));
    EXPECT_STREQ("VREL_ERR_MSG_TOO_BIG", datasess_errcode2str(-1003));
    EXPECT_STREQ("VREL_ERR_SESS_TRANSFER", datasess_errcode2str(-2021));
    EXPECT_STREQ("File already exists", datasess_errcode2str(71));
    EXPECT_STREQ("VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH", datasess_resp_result2str(8));
    EXPECT_EQ(nullptr, datasess_resp_result2str(9));
    // The index is the response result. Result 6 asks for the transfer and maps to 0, no error; 9
    // lies past the last named result and also gives 0.
    const int codes[] = {69, 70, 51, 71, 72, 0, 0, 87, 117, 0};
    for (uint32_t r = 0; r < 10; r++)
        EXPECT_EQ(codes[r], datasess_resp_result2vrelerrno(r)) << r;
    EXPECT_STREQ("VREL_CLOSE_NORMAL", datasess_sesserr_reas2str(0));
    EXPECT_STREQ("VREL_ABORT_BY_APP", datasess_sesserr_reas2str(5));
    // This table answers an unknown reason with a text instead of null, so its result can be
    // printed directly.
    EXPECT_STREQ("Other", datasess_sesserr_reas2str(6));
}

/* The scratch buffer's reset and the dumps. */
TEST(DatasessPdu, ScratchResetAndDumps) {
    auto s = make<datasess_scratch_pdu_t>();
    s->len = 99;
    s->rsvd3 = 5;
    datasess_scratchpdu_reset(s.get());
    // A fresh record has capacity 0, so the reset has to fill it in; a caller that passes capacity
    // to the encoder needs the reset first.
    EXPECT_EQ(static_cast<uint32_t>(DATASESS_SCRATCH_SIZE), s->capacity);
    EXPECT_EQ(0u, s->len);
    EXPECT_EQ(0u, s->rsvd3);

    zvtest::LogCapture logs;
    auto se = make<ds_sesserr_notfn_pdu_t>();
    se->hdr.type = 19;
    se->reason = 4;
    show_pdu_sesserr(se.get());
    EXPECT_TRUE(logs.contains("reason=4 (VREL_ABORT_BY_PEER)"));
    auto req = make<datasess_req_pdu_t>();
    fill_req(req.get(), false);
    show_pdu_dsreq(req.get());
    EXPECT_TRUE(logs.contains("PDU: file_name a/b"));
}

/* A built message goes out on the control feed whole and is counted; a closed peer is an error. */
TEST(DatasessPdu, SendOnTheControlFeed) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    zv_feed_t feed;
    memset(&feed, 0, sizeof(feed));
    // One end of the pair serves the feed for both reading and writing; the test keeps the other
    // end as the peer.
    ASSERT_EQ(0, zv_feed_init_from_sockets(&feed, sv[0], sv[0]));
    auto scratch = make<datasess_scratch_pdu_t>();
    datasess_scratchpdu_reset(scratch.get());
    size_t n = 0;
    ASSERT_EQ(0, enc_datasess_pdu(DATASESS_FIN_PDU, scratch->buf, scratch->capacity, nullptr, &n,
                                  nullptr));
    // The encoder knows only the raw buffer, so the length has to be copied into the scratch
    // record before sending.
    scratch->len = static_cast<uint32_t>(n);
    auto session = make<vrel_session_t>();
    EXPECT_EQ(4, datasess_send_pdu(session.get(), &feed, scratch.get()));
    EXPECT_EQ(4u, session->stats.ctl_bytes_out);
    uint8_t got[8] = {};
    // Eight bytes are requested and four must arrive, which shows that nothing follows the
    // message.
    ASSERT_EQ(4, read(sv[1], got, sizeof(got)));
    EXPECT_EQ((bytes{22, 0, 0, 4}), bytes(got, got + 4));

    zvtest::LogCapture logs;
    close(sv[1]);
    // Writing to a closed peer raises SIGPIPE, which by default ends the process. It has to be
    // ignored before the send, so that the failure comes back as a negative return value.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_LT(datasess_send_pdu(session.get(), &feed, scratch.get()), 0);
    EXPECT_TRUE(logs.contains("send/write failed rc"));
    zv_feed_fini(&feed);
    close(sv[0]);
}

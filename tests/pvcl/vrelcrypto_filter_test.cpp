/*
 * Checks the filter that encrypts, decrypts, moves the chain or changes passphrases on a stream.
 * Input enters by push, its processed form waits in a ring inside the filter, and pull takes it
 * out; an empty push marks the end of the input. Depending on the action, open also gets the
 * stream's tail, or a chain as context from which work resumes. The helpers run that cycle for
 * pieces of any size, and the tests compare the result with slices of known streams. Seeks, copies
 * and chunk-wise work are checked on top, with 128-byte units setting the boundaries.
 */
#include "vrelcrypto_filter.h"

#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/vrelcrypto_fixture.h"
#include "support/zv_log_fixture.h"
#include "vrelcrypto_blob.h"
#include "vrelcrypto_decrypt.h"
#include "zv_endian.h"

using zvtest::bytes;

namespace {

// Lets unique_ptr close a filter; the close call clears the parameter, a local copy, through its
// address.
struct FilterClose {
    void operator()(vrelcrypto_filter_t *f) const { vrelcrypto_filter_close(&f); }
};
using filter_ptr = std::unique_ptr<vrelcrypto_filter_t, FilterClose>;

// Position and size are by-value parameters whose addresses go to the open call, so anything
// written back to them is dropped; tests ask the filter itself instead. With |rc_out| the caller
// judges the result, and without it a failure is recorded here. A refused open leaves the returned
// pointer empty.
filter_ptr open_filter(int action, const bytes *data, const char *p1, const char *p2,
                       int64_t position = 0, uint64_t size = VRELCRYPTO_SIZE_UNKNOWN,
                       const bytes *context = nullptr, int *rc_out = nullptr) {
    vrelcrypto_filter_t *f = nullptr;
    int rc = vrelcrypto_open_filter(action, data ? data->data() : nullptr, data ? data->size() : 0,
                                    p1, p2, &position, &size, context ? context->data() : nullptr,
                                    context ? context->size() : 0, &f);
    if (rc_out)
        *rc_out = rc;
    else
        EXPECT_EQ(rc, 0) << "open action " << action;
    return filter_ptr(f);
}

// A pull of zero bytes with result 0 means the ring is empty, so that is the end condition. The
// buffer of 3000 is no multiple of 128, which makes pulls cut through units.
bytes pull_all(vrelcrypto_filter_t *f) {
    bytes out;
    uint8_t buf[3000];
    size_t n = 0;
    do {
        EXPECT_EQ(vrelcrypto_filter_pull(f, buf, sizeof(buf), &n), 0);
        out.insert(out.end(), buf, buf + n);
    } while (n > 0);
    return out;
}

// Pushes |in| in pieces of |piece| bytes, pulling after each, then flushes.
bytes stream_through(vrelcrypto_filter_t *f, const bytes &in, size_t piece,
                     int *flush_rc = nullptr) {
    bytes out;
    for (size_t off = 0; off < in.size(); off += piece) {
        size_t n = std::min(piece, in.size() - off), avail = 0;
        EXPECT_EQ(vrelcrypto_filter_push(f, in.data() + off, n, &avail), 0);
        bytes part = pull_all(f);
        out.insert(out.end(), part.begin(), part.end());
    }
    // The empty push is the flush that tells the filter no more input follows. Without |flush_rc|
    // both 0 and EEND count as a regular end.
    int rc = vrelcrypto_filter_push(f, nullptr, 0, nullptr);
    if (flush_rc)
        *flush_rc = rc;
    else
        EXPECT_TRUE(rc == 0 || rc == EEND) << rc;
    // Pulled even after a failed flush, so a caller that asked for the result also gets what came
    // out before the failure.
    bytes part = pull_all(f);
    out.insert(out.end(), part.begin(), part.end());
    return out;
}

bytes slice(const bytes &b, size_t from, size_t to) {
    return bytes(b.begin() + from, b.begin() + to);
}

// Returns the output length that the filter announces, for instance 420 for 300 bytes to encrypt,
// or VRELCRYPTO_SIZE_UNKNOWN while it can't tell.
uint64_t announced(const vrelcrypto_filter_t *f) {
    uint64_t size = 0;
    vrelcrypto_filter_peek(f, nullptr, &size);
    return size;
}

} // namespace

TEST(FilterActionTest, NamesWantsAndTable) {
    struct {
        const char *name;
        int action;
    } names[] = {
        {"decrypt", 3},   {"Add", 5},     {"cHaNgE", 6},          {"VERBATIM", 0},
        {"blob_flip", 1}, {"Encrypt", 4}, {"decrypt_flipped", 2}, {"change_passphrase", 6}};
    // Names match in any mix of upper and lower case, and two of them, the short and the long form
    // of the passphrase change, lead to action 6.
    for (auto &n : names) {
        int a = -1;
        EXPECT_EQ(vrelcrypto_action_from_name(n.name, &a), 0) << n.name;
        EXPECT_EQ(a, n.action) << n.name;
    }
    int a = 0;
    // One letter too many must not match, so a comparison of the beginning alone would fail here.
    EXPECT_EQ(vrelcrypto_action_from_name("decrypts", &a), ENOENT);

    // The sign tells which end of the stream is wanted at open: -8192 its last bytes, where the
    // chain normally is, 8192 its first, for the flipped form. Pass-through and encryption, 0 and
    // 4, want nothing.
    const int64_t wants[] = {0, -8192, 8192, -8192, 0, -8192, -8192};
    for (int i = 0; i < 7; i++) {
        int64_t w = 1;
        EXPECT_EQ(vrelcrypto_filter_wants(i, &w), 0);
        EXPECT_EQ(w, wants[i]) << i;
    }
    int64_t w = 0;
    EXPECT_EQ(vrelcrypto_filter_wants(7, &w), EINVAL);

    const vrelcrypto_action_desc_t *t = nullptr;
    ASSERT_EQ(vrelcrypto_action_list(&t), 0);
    // The position in the table equals the action number, so it can be indexed directly, and each
    // name leads back to its own entry.
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(t[i].action, static_cast<uint32_t>(i));
        ASSERT_NE(t[i].name, nullptr);
        int back = -1;
        EXPECT_EQ(vrelcrypto_action_from_name(t[i].name, &back), 0);
        EXPECT_EQ(back, i);
    }
    // The entry behind the last action has flag 1 and no name, so a caller can walk the table
    // without knowing its length.
    EXPECT_EQ(t[7].action, 7u);
    EXPECT_EQ(t[7].flag, 1u);
    EXPECT_EQ(t[7].name, nullptr);
    EXPECT_STREQ(t[3].description, "Decrypt a stream that has the blob in the back (normal)");
}

TEST(FilterRingTest, GrowsAndWrapsWithoutLosingOrder) {
    filter_ptr f = open_filter(VRELCRYPTO_VERBATIM, nullptr, nullptr, nullptr);
    bytes a = zvtest::pattern(5000, 1), b = zvtest::pattern(20000, 2);
    // 5000 bytes go in and 3000 come out, so 2000 unread bytes lie away from the start of the ring
    // when the next pushes arrive. Those must survive both the wrap and the move into a larger
    // ring.
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), a.data(), a.size(), nullptr), 0);
    bytes first(3000);
    size_t n = 0;
    ASSERT_EQ(vrelcrypto_filter_pull(f.get(), first.data(), first.size(), &n), 0);
    EXPECT_EQ(first, slice(a, 0, 3000));
    // The write index wraps behind the read index, then the ring grows.
    bytes c = zvtest::pattern(4000, 3);
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), c.data(), c.size(), nullptr), 0);
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), b.data(), b.size(), nullptr), 0);
    bytes expect = slice(a, 3000, 5000);
    expect.insert(expect.end(), c.begin(), c.end());
    expect.insert(expect.end(), b.begin(), b.end());
    EXPECT_EQ(pull_all(f.get()), expect);
    // The position counts bytes over the filter's whole life and not what is in the ring: 5000 +
    // 4000 + 20000.
    EXPECT_EQ(vrelcrypto_filter_position(f.get()), 29000);

    // Handing the content out in place: two pieces when it wraps.
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), a.data(), 6000 - 1000, nullptr), 0);
    ASSERT_EQ(vrelcrypto_filter_pull(f.get(), first.data(), 3000, &n), 0);
    // Puts bytes into the ring behind the 2000 that are still unread, so both parts must come out
    // in that order.
    ASSERT_EQ(vrelcrypto_filter_add_to_buffer(f.get(), c.data(), 4000), 0);
    const uint8_t *p1 = nullptr, *p2 = nullptr;
    size_t l1 = 0, l2 = 0;
    ASSERT_EQ(vrelcrypto_filter_buffer_pointers(f.get(), &p1, &l1, &p2, &l2), 0);
    bytes joined(p1, p1 + l1);
    // The second piece exists only when the content wraps; its length is 0 otherwise.
    if (l2)
        joined.insert(joined.end(), p2, p2 + l2);
    bytes want = slice(a, 3000, 5000);
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(joined, want);
    size_t avail = 1;
    // Handing out the pointers already counts as reading: nothing is available afterwards. The
    // pieces are therefore copied before the filter is used again.
    vrelcrypto_filter_peek(f.get(), &avail, nullptr);
    EXPECT_EQ(avail, 0u);
}

TEST(FilterVerbatimTest, PassesThroughAndReportsLeftovers) {
    zvtest::LogCapture logs;
    // What is given as the stream's tail at open is kept as a trailer and follows the pushed data
    // at the flush. Passphrases have no use in this action; they are logged and don't make the
    // open fail.
    bytes head = zvtest::to_bytes("trailer");
    filter_ptr f = open_filter(VRELCRYPTO_VERBATIM, &head, "e", "d");
    EXPECT_TRUE(logs.contains("Encryption passphrase ignored.  Not used in passthru mode."));
    EXPECT_TRUE(logs.contains("Decryption passphrase ignored.  Not used in passthru mode."));
    bytes in = zvtest::to_bytes("0123456789");
    size_t avail = 0;
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), in.data(), in.size(), &avail), 0);
    EXPECT_EQ(avail, 10u);
    // Taken out of the smart pointer, because the close under test frees the filter and a second
    // close by the deleter must not follow.
    vrelcrypto_filter_t *raw = f.release();
    EXPECT_EQ(vrelcrypto_filter_close(&raw), 0);
    EXPECT_EQ(raw, nullptr);
    EXPECT_TRUE(logs.contains("10 bytes left in crypto filter"));
    // Without a flush the trailer is still held, so close reports it apart from the 10 bytes
    // waiting in the ring.
    EXPECT_TRUE(logs.contains("7 bytes left in crypto filter trailer"));
    // The first close cleared the pointer, and closing it again gives ENOENT. Passing no pointer
    // at all is EINVAL.
    EXPECT_EQ(vrelcrypto_filter_close(&raw), ENOENT);
    EXPECT_EQ(vrelcrypto_filter_close(nullptr), EINVAL);

    filter_ptr g = open_filter(VRELCRYPTO_VERBATIM, &head, nullptr, nullptr);
    EXPECT_EQ(zvtest::to_string(stream_through(g.get(), in, 3)), "0123456789trailer");
}

TEST(FilterEncryptTest, ExpectedSizeEndsTheStreamByItself) {
    bytes plain = zvtest::pattern(300, 4);
    filter_ptr f = open_filter(VRELCRYPTO_ENCRYPT, nullptr, "pw", nullptr, 0, 300);
    // The announced length is the plain length plus the 120 bytes of the blob.
    EXPECT_EQ(announced(f.get()), 420u);
    size_t avail = 0;
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), plain.data(), 300, &avail), 0);
    EXPECT_EQ(avail, 420u); // 256 + 44 + 120 without a flush
    bytes out = pull_all(f.get());
    // The stream ended by itself at byte 300, so the flush must not add a second blob.
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), nullptr, 0, &avail), 0);
    EXPECT_EQ(avail, 0u);
    vrelcrypto_blob_info_t info{};
    ASSERT_EQ(vrelcrypto_blob_decode(out.data() + 300, &info), 0);
    EXPECT_EQ(info.true_size, 300u);
    // A blob from the encryption session has 4 in this word, one from the filter 0.
    EXPECT_EQ(info.words[1], 0);
    EXPECT_EQ(zvtest::run_action(VRELCRYPTO_DECRYPT, out, nullptr, "pw"), plain);
}

TEST(FilterEncryptTest, UnknownSizeIsFixedByTheFlush) {
    bytes plain = zvtest::pattern(300, 5);
    // A size of 0 leaves the length open, so the blob can't be written until the flush fixes it at
    // the 300 bytes seen by then.
    filter_ptr f = open_filter(VRELCRYPTO_ENCRYPT, nullptr, "pw", nullptr, 0, 0);
    size_t avail = 0;
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), plain.data(), 300, &avail), 0);
    // Two whole units are ready and 44 bytes are held. Nothing is pulled before the flush, so the
    // 420 after it is 256 + 44 + 120.
    EXPECT_EQ(avail, 256u);
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), nullptr, 0, &avail), 0);
    EXPECT_EQ(avail, 420u);
    bytes out = pull_all(f.get());
    uint64_t ts = 0;
    ASSERT_EQ(vrelcrypto_get_blob_size(out.data(), out.size(), nullptr, &ts), 0);
    EXPECT_EQ(ts, 300u);
}

TEST(FilterEncryptTest, HeldBytesCompleteAUnit) {
    filter_ptr f = open_filter(VRELCRYPTO_ENCRYPT, nullptr, "pw", nullptr, 0, 1000);
    bytes plain = zvtest::pattern(128, 6);
    size_t avail = 0;
    // One byte gives no output, as it is held until its unit is full; the following 127 bytes
    // complete it.
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), plain.data(), 1, &avail), 0);
    EXPECT_EQ(avail, 0u);
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), plain.data() + 1, 127, &avail), 0);
    EXPECT_EQ(avail, 128u);
}

// A flush short of the announced size fails: no blob that claims data the
// stream never had.
TEST(FilterEncryptTest, EarlyEndIsAnError) {
    zvtest::LogCapture logs;
    filter_ptr f = open_filter(VRELCRYPTO_ENCRYPT, nullptr, "pw", nullptr, 0, 1000);
    bytes plain = zvtest::pattern(900, 7);
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), plain.data(), plain.size(), nullptr), 0);
    bytes before = pull_all(f.get());
    // 900 bytes hold seven whole units, 896 bytes; the other 4 are held.
    EXPECT_EQ(before.size(), 896u);
    // The failed flush delivers neither the 4 held bytes nor a blob. The log counts from the 900
    // bytes received, not from the 896 that came out, hence 100 bytes early.
    EXPECT_EQ(vrelcrypto_filter_push(f.get(), nullptr, 0, nullptr), EIO);
    EXPECT_TRUE(pull_all(f.get()).empty());
    EXPECT_TRUE(logs.contains("Encryption terminated 100 bytes early."));
}

TEST(FilterEncryptTest, ExcessAndMissingPassPhrase) {
    zvtest::LogCapture logs;
    filter_ptr f = open_filter(VRELCRYPTO_ENCRYPT, nullptr, "pw", nullptr, 0, 100);
    bytes plain = zvtest::pattern(150, 8);
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), plain.data(), 150, nullptr), 0);
    // Input beyond the announced size is dropped and the push still succeeds: 100 bytes of data
    // and 120 of blob come out, while the 50 others show up in the log alone.
    EXPECT_EQ(pull_all(f.get()).size(), 220u);
    EXPECT_TRUE(logs.contains("Too much plaintext.  Discarding 50 bytes of excess"));

    int rc = 0;
    filter_ptr g = open_filter(VRELCRYPTO_ENCRYPT, nullptr, "", nullptr, 0, 100, nullptr, &rc);
    EXPECT_EQ(rc, EINVAL);
    EXPECT_FALSE(g);
    EXPECT_TRUE(logs.contains("Crypto filter: Encryption requires a passphrase"));
}

TEST(FilterEncryptTest, SeeksLandOnUnitsOrInTheBlob) {
    zvtest::LogCapture logs;
    bytes plain = zvtest::pattern(1000, 9);
    filter_ptr f = open_filter(VRELCRYPTO_ENCRYPT, nullptr, "pw", nullptr, 0, 1000);
    bytes whole = stream_through(f.get(), plain, 1000);
    ASSERT_EQ(whole.size(), 1120u);

    // The last argument tells whether pending data may be thrown away: 1 allows it, 0 refuses the
    // seek. It doesn't relax the alignment, so 200 fails either way.
    EXPECT_EQ(vrelcrypto_filter_seek(f.get(), 200, 1), EINVAL);
    EXPECT_TRUE(logs.contains("Unaligned seek.  200 does not fall on a 128 byte boundary"));
    // Inside the blob: its remaining bytes come out at once.
    ASSERT_EQ(vrelcrypto_filter_seek(f.get(), 1024, 1), 0);
    EXPECT_EQ(pull_all(f.get()), slice(whole, 1024, 1120));
    // 1152 is aligned but beyond the 1120 bytes of the whole stream, which gives a different error
    // than a misaligned position.
    EXPECT_EQ(vrelcrypto_filter_seek(f.get(), 1152, 1), ERANGE);
    // Back inside the data: the same ciphertext again.
    ASSERT_EQ(vrelcrypto_filter_seek(f.get(), 512, 1), 0);
    // The ciphertext of a unit depends on its place in the stream, so after the seek the plain
    // text from 512 on gives the same bytes as the first pass, and the same blob.
    EXPECT_EQ(stream_through(f.get(), slice(plain, 512, 1000), 100), slice(whole, 512, 1120));

    bytes one = zvtest::pattern(1);
    ASSERT_EQ(vrelcrypto_filter_seek(f.get(), 0, 1), 0);
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), one.data(), 1, nullptr), 0);
    // One byte is held as the start of a unit, so a seek that may not drop data is refused
    // although 128 itself is a proper target.
    EXPECT_EQ(vrelcrypto_filter_seek(f.get(), 128, 0), EINVAL);
    EXPECT_TRUE(logs.contains("Seek would orphan unread data"));
}

TEST(FilterRoundTripTest, EncryptThenDecryptInPiecesOfAnySize) {
    const size_t sizes[] = {0, 1, 127, 128, 129, 5000, (3u << 20) + 77};
    const size_t pieces[] = {1, 100, 128, 4096, 70000};
    for (size_t n : sizes) {
        bytes plain = zvtest::pattern(n, static_cast<uint32_t>(n) + 20);
        for (size_t piece : pieces) {
            if (n > 100000 && piece < 4096)
                continue; // the small pieces say nothing new on megabytes
            filter_ptr e = open_filter(VRELCRYPTO_ENCRYPT, nullptr, "pass", nullptr, 0, n);
            bytes enc = stream_through(e.get(), plain, piece);
            ASSERT_EQ(enc.size(), n + 120) << n << "/" << piece;

            // The last 8192 bytes go in at open and the rest is pushed. For a stream no longer
            // than that nothing is pushed, and the flush alone has to bring out the whole plain
            // text.
            size_t tail = std::min<size_t>(8192, enc.size());
            bytes t = slice(enc, enc.size() - tail, enc.size());
            // The size passed for decryption is that of the encrypted stream; the filter announces
            // the plain length, 120 bytes less.
            filter_ptr d = open_filter(VRELCRYPTO_DECRYPT, &t, nullptr, "pass", 0, enc.size());
            EXPECT_EQ(announced(d.get()), n);
            bytes dec = stream_through(d.get(), slice(enc, 0, enc.size() - tail), piece);
            EXPECT_EQ(dec, plain) << n << "/" << piece;
        }
        bytes enc = zvtest::encrypt_stream(plain, "pass");
        EXPECT_EQ(zvtest::run_action(VRELCRYPTO_DECRYPT, enc, nullptr, "pass"), plain) << n;
    }
}

// A data area padded to 16 bytes before the chain (as the transfer engine's
// receiver stores it): the padding is no plain text, however the stream is
// cut into what precedes the tail and the tail itself.
TEST(FilterRoundTripTest, PaddedDataAreaDecrypts) {
    // 1000 is padded to 1008 and the whole stream fits in an 8192-byte tail. 20001 is padded to
    // 20016, with the full 15 bytes of padding, and is longer than such a tail.
    for (size_t n : {1000u, 20001u}) {
        bytes plain = zvtest::pattern(n, static_cast<uint32_t>(n));
        bytes enc = zvtest::encrypt_stream(plain, "pw");
        bytes padded = slice(enc, 0, n);
        padded.resize((n + 15) / 16 * 16, 0);
        padded.insert(padded.end(), enc.begin() + static_cast<long>(n), enc.end());
        // Guards the test itself: with a length that is a multiple of 16 there would be no padding
        // to check.
        ASSERT_NE(padded.size(), enc.size());
        EXPECT_EQ(zvtest::run_action(VRELCRYPTO_DECRYPT, padded, nullptr, "pw"), plain) << n;
    }
}

TEST(FilterDecryptTest, RefusesWrongPassPhraseAndCorruptChains) {
    zvtest::LogCapture logs;
    bytes enc = zvtest::encrypt_stream(zvtest::pattern(500), "pass");
    bytes corrupt = enc;
    // Flips a single bit near the end, where the chain lies, and leaves the data area alone.
    corrupt[corrupt.size() - 3] ^= 1;
    struct Case {
        const bytes *data;
        const char *pass;
        int rc;
        const char *log;
    } cases[] = {
        {&enc, "wrong", EINVAL, "Unable to open decrypt handle: 1"},
        {&corrupt, "pass", EINVAL, "Unable to open decrypt handle: 2"},
        {&enc, nullptr, EINVAL, "Decryption requires a passphrase"},
    };
    for (const Case &k : cases) {
        int rc = 0;
        filter_ptr f = open_filter(VRELCRYPTO_DECRYPT, k.data, nullptr, k.pass, 0,
                                   VRELCRYPTO_SIZE_UNKNOWN, nullptr, &rc);
        EXPECT_EQ(rc, k.rc) << k.log;
        EXPECT_FALSE(f);
        EXPECT_TRUE(logs.contains(k.log)) << k.log;
    }
    // A context shorter than the smallest chain, 120 bytes, is refused for its length.
    bytes small(100, 1);
    int rc = 0;
    filter_ptr f = open_filter(VRELCRYPTO_DECRYPT, nullptr, nullptr, "pass", 0,
                               VRELCRYPTO_SIZE_UNKNOWN, &small, &rc);
    EXPECT_EQ(rc, EINVAL);
    EXPECT_TRUE(logs.contains("Should be at least 120 bytes, got 100"));
}

// A stream of known length: its true size fits the data area before the chain (at most 15
// bytes of padding), or the filter is refused; a stream of unknown length is not judged here.
TEST(FilterDecryptTest, TrueSizeMustFitAStreamOfKnownLength) {
    const size_t n = 1000;
    bytes enc = zvtest::encrypt_stream(zvtest::pattern(n), "pass");
    // Overwrites the 8 size bytes at the start of the chain, highest byte first, and leaves the
    // stream's length as it is.
    auto with_size = [&](uint64_t size) {
        bytes b = enc;
        for (int i = 0; i < 8; i++)
            b[n + i] = static_cast<uint8_t>(size >> (56 - 8 * i));
        return b;
    };
    // The data area has 1000 bytes. A size of 985 leaves 15 over, which passes as padding; 984
    // leaves 16 and is refused, as is a size above 1000.
    struct Case {
        uint64_t size;
        int rc;
    } const cases[] = {
        {n, 0}, {n + 1, EINVAL}, {0, EINVAL}, {UINT64_MAX, EINVAL}, {n - 15, 0}, {n - 16, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        zvtest::LogCapture logs;
        bytes b = with_size(c.size);
        int rc = -1;
        filter_ptr f =
            open_filter(VRELCRYPTO_DECRYPT, &b, nullptr, "pass", 0, b.size(), nullptr, &rc);
        EXPECT_EQ(c.rc, rc);
        // The message has to appear exactly when the open is refused, hence a new log capture in
        // each round.
        EXPECT_EQ(c.rc != 0, logs.contains("does not fit a data area of 1000 bytes"));
    }
    int rc = -1;
    // The same size of 1001 that was refused above passes at open when the stream's length isn't
    // given, as there is nothing to compare it with.
    bytes unknown = with_size(n + 1);
    filter_ptr f = open_filter(VRELCRYPTO_DECRYPT, &unknown, nullptr, "pass", 0,
                               VRELCRYPTO_SIZE_UNKNOWN, nullptr, &rc);
    EXPECT_EQ(0, rc);
}

// The storage layer's way: one filter per file, each chunk through its own
// copy, the chain kept apart from the data area.
class FilterChunkTest : public ::testing::Test {
protected:
    // 156 whole units and 32 bytes, so the last chunk ends in a partial unit whatever the layout.
    bytes plain = zvtest::pattern(20000, 30);

    // Runs |data| through copies of |main| chunk by chunk; |cuts| are the
    // chunk boundaries. Each chunk is processed in place.
    bytes by_chunks(vrelcrypto_filter_t *main, const bytes &data, const std::vector<size_t> &cuts,
                    bytes *extra_out = nullptr) {
        bytes out;
        vrelcrypto_front_pad_t pad{};
        // A position of -1 says that no partial unit has been kept yet. The pad is then carried
        // from chunk to chunk: a chunk that ends inside a unit leaves that unit's beginning here,
        // and the next one needs it to process the rest.
        pad.position = -1;
        size_t from = 0;
        std::vector<size_t> ends = cuts;
        // The end of the data closes the last chunk, so an empty list of cuts gives a single
        // chunk.
        ends.push_back(data.size());
        for (size_t end : ends) {
            vrelcrypto_filter_t *copy = nullptr;
            // A copy for each chunk keeps |main| unmoved; chunks depend on each other through the
            // pad alone.
            EXPECT_EQ(vrelcrypto_filter_dupe(main, &copy), 0);
            bytes chunk = slice(data, from, end);
            size_t len = chunk.size();
            uint8_t extra[8192];
            // Goes in as the room available and comes back as the number of bytes written, so it
            // is set again for each chunk.
            size_t extra_len = sizeof(extra);
            EXPECT_EQ(vrelcrypto_filter_buffer_with_handle(copy, static_cast<int64_t>(from),
                                                           chunk.data(), chunk.size(), chunk.data(),
                                                           &len, extra, &extra_len, &pad),
                      0)
                << "chunk at " << from;
            out.insert(out.end(), chunk.begin(), chunk.begin() + len);
            if (extra_out)
                extra_out->insert(extra_out->end(), extra, extra + extra_len);
            vrelcrypto_filter_close(&copy);
            from = end;
        }
        return out;
    }
};

TEST_F(FilterChunkTest, EncryptAndDecryptChunksAtAnyBoundary) {
    // The third layout has chunks that complete no unit: the one from 1000 to 1001 adds a single
    // byte to the 104 already in the pad, which then has to carry 105.
    const std::vector<std::vector<size_t>> layouts = {
        {},                             // one chunk
        {4096, 8192, 12288, 16384},     // on unit boundaries
        {200, 1000, 1001, 7777, 19999}, // anywhere: front pads carry partial units
    };
    // Encryption, as when a file is written: the chain is the resume state.
    filter_ptr enc = open_filter(VRELCRYPTO_ENCRYPT, nullptr, "pw", "pw", 0, plain.size());
    // The chain is ready before any data has passed, so it can be stored first and used to resume
    // or to decrypt later.
    const uint8_t *state = nullptr;
    size_t state_len = 0;
    ASSERT_EQ(vrelcrypto_filter_get_resume_state(enc.get(), &state, &state_len), 0);
    ASSERT_EQ(state_len, 120u);
    bytes chain(state, state + state_len);

    bytes reference;
    for (const auto &cuts : layouts) {
        bytes extra;
        bytes area = by_chunks(enc.get(), plain, cuts, &extra);
        ASSERT_EQ(area.size(), plain.size());
        // The layout without cuts sets the reference. The others must give the same bytes, as the
        // boundaries may not show in the data area.
        if (reference.empty())
            reference = area;
        EXPECT_EQ(area, reference) << cuts.size() << " cuts";
        // The last chunk's extra output is the blob, equal to the chain.
        EXPECT_EQ(extra, chain);
    }

    // Decryption of that data area with the chain from aside.
    filter_ptr dec = open_filter(VRELCRYPTO_DECRYPT, &chain, "pw", "pw", 0, plain.size(), &chain);
    for (const auto &cuts : layouts)
        EXPECT_EQ(by_chunks(dec.get(), reference, cuts), plain) << cuts.size() << " cuts";
}

TEST_F(FilterChunkTest, FrontPadMustMatchTheChunk) {
    zvtest::LogCapture logs;
    bytes enc = zvtest::encrypt_stream(plain, "pw");
    bytes chain = slice(enc, plain.size(), enc.size());
    filter_ptr dec =
        open_filter(VRELCRYPTO_DECRYPT, &chain, nullptr, "pw", 0, plain.size(), &chain);

    // The chunk starts at 200, which is 72 bytes into the unit at 128. A fitting pad therefore has
    // position 128 and count 72; each failing row breaks one of these or leaves the pad out.
    struct Case {
        int64_t pad_pos;
        uint64_t pad_count;
        bool give_pad;
        int rc;
        const char *log;
    } cases[] = {
        {128, 72, true, 0, nullptr},
        {0, 72, true, EINVAL, "Front pad is from the wrong part of the stream"},
        {128, 71, true, EINVAL, "Front pad is the wrong size"},
        {128, 72, false, EINVAL, "Required front pad not found"},
    };
    for (const Case &k : cases) {
        vrelcrypto_filter_t *copy = nullptr;
        ASSERT_EQ(vrelcrypto_filter_dupe(dec.get(), &copy), 0);
        vrelcrypto_front_pad_t pad{};
        pad.position = k.pad_pos;
        pad.count = k.pad_count;
        // The pad holds the input side of the stream, here ciphertext, taken from right before the
        // chunk.
        memcpy(pad.data, enc.data() + k.pad_pos, 72);
        bytes chunk = slice(enc, 200, 1000);
        size_t len = chunk.size();
        EXPECT_EQ(vrelcrypto_filter_buffer_with_handle(copy, 200, chunk.data(), chunk.size(),
                                                       chunk.data(), &len, nullptr, nullptr,
                                                       k.give_pad ? &pad : nullptr),
                  k.rc);
        if (k.rc == 0) {
            // The output covers the chunk's own 800 bytes. The 72 from the pad are not repeated,
            // and the 104 of the last partial unit are there although the pad keeps them as well.
            EXPECT_EQ(slice(chunk, 0, len), slice(plain, 200, 1000));
            EXPECT_EQ(pad.position, 896); // the partial unit at the end is kept
            EXPECT_EQ(pad.count, 104u);
        } else {
            EXPECT_TRUE(logs.contains(k.log)) << k.log;
        }
        vrelcrypto_filter_close(&copy);
    }
}

TEST(FilterResumeTest, EncryptionResumesFromTheChain) {
    bytes plain = zvtest::pattern(10000, 40);
    filter_ptr first = open_filter(VRELCRYPTO_ENCRYPT, nullptr, "pw", nullptr, 0, plain.size());
    const uint8_t *state = nullptr;
    size_t state_len = 0;
    vrelcrypto_filter_get_resume_state(first.get(), &state, &state_len);
    // Copied out, so the chain belongs to the test and can serve as context for the second filter.
    bytes chain(state, state + state_len);
    size_t avail = 0;
    // 4096 bytes are 32 whole units, so all of them come out and none stay behind in the filter
    // that is given up here.
    ASSERT_EQ(vrelcrypto_filter_push(first.get(), plain.data(), 4096, &avail), 0);
    bytes head = pull_all(first.get());
    ASSERT_EQ(head.size(), 4096u);

    // A new filter picks up at 4096 under the same salt, key and nonce.
    filter_ptr second =
        open_filter(VRELCRYPTO_ENCRYPT, nullptr, "pw", nullptr, 4096, plain.size(), &chain);
    EXPECT_EQ(vrelcrypto_filter_position(second.get()), 4096);
    bytes rest = stream_through(second.get(), slice(plain, 4096, plain.size()), 1000);
    head.insert(head.end(), rest.begin(), rest.end());
    EXPECT_EQ(zvtest::run_action(VRELCRYPTO_DECRYPT, head, nullptr, "pw"), plain);

    // The same through the whole-buffer helper: the regenerated blob comes
    // back in the context.
    uint8_t *out = nullptr;
    size_t out_len = 0;
    bytes ctx = chain;
    // The context buffer is used in both directions: the chain goes in and the blob comes out,
    // while the length starts at 120 and is 120 again afterwards.
    ctx.resize(512);
    size_t ctx_len = chain.size();
    ASSERT_EQ(vrelcrypto_filter_buffer_with_action(VRELCRYPTO_ENCRYPT, 4096, "pw", nullptr,
                                                   plain.data() + 4096, plain.size() - 4096, &out,
                                                   &out_len, ctx.data(), &ctx_len),
              0);
    // The output holds just the data, 10000 - 4096 = 5904 bytes. The blob is in the context, so
    // the test has to append it to get a stream that decrypts.
    ASSERT_EQ(out_len, plain.size() - 4096);
    EXPECT_EQ(ctx_len, 120u);
    bytes joined = slice(head, 0, 4096);
    joined.insert(joined.end(), out, out + out_len);
    joined.insert(joined.end(), ctx.begin(), ctx.begin() + ctx_len);
    EXPECT_EQ(zvtest::run_action(VRELCRYPTO_DECRYPT, joined, nullptr, "pw"), plain);
    // The helper allocated the output buffer, so it has to be handed back through its own release
    // call.
    vrelcrypto_buffer_filter_release_dst(&out);
}

TEST(FilterResumeTest, DecryptionAndFlipStartAtAGivenPosition) {
    zvtest::LogCapture logs;
    bytes plain = zvtest::pattern(3000, 41);
    bytes enc = zvtest::encrypt_stream(plain, "pw");
    bytes chain = slice(enc, 3000, enc.size());
    // Decryption opened at 700 starts on the unit boundary below it.
    filter_ptr d = open_filter(VRELCRYPTO_DECRYPT, &chain, nullptr, "pw", 700, 3000, &chain);
    // 700 rounded down to a multiple of 128 is 640. The caller has to ask for the position and
    // push from there, not from 700, as the test does next.
    EXPECT_EQ(vrelcrypto_filter_position(d.get()), 640);
    EXPECT_EQ(stream_through(d.get(), slice(enc, 640, 3000), 333), slice(plain, 640, 3000));
    const uint8_t *state = nullptr;
    size_t state_len = 0;
    // For decryption the resume state is the chain itself, in the bytes it was given.
    vrelcrypto_filter_get_resume_state(d.get(), &state, &state_len);
    EXPECT_EQ(bytes(state, state + state_len), chain);

    // A flip resumed from its 8-byte state: no header again, data passes.
    bytes b8(8, 0);
    zv_put_be64(b8.data(), chain.size());
    // The position is given in terms of the flipped output: 2 bytes of length, 120 of chain and
    // 256 of data make 378. The filter turns it into a source offset, so 256 is where the input
    // goes on.
    filter_ptr f = open_filter(VRELCRYPTO_BLOB_FLIP, nullptr, nullptr, nullptr,
                               2 + chain.size() + 256, VRELCRYPTO_SIZE_UNKNOWN, &b8);
    EXPECT_EQ(vrelcrypto_filter_position(f.get()), 256);
    EXPECT_EQ(stream_through(f.get(), slice(enc, 256, 3000), 1000), slice(enc, 256, 3000));

    // The first context is one byte short of the state's 8. The second is well formed, but 100
    // falls inside the 122 bytes of length and chain, which can't be rebuilt from a length alone.
    struct Case {
        bytes ctx;
        int64_t pos;
        const char *log;
    } bad[] = {{bytes(7, 0), 500, "Invalid blob flip context"},
               {b8, 100, "Unsufficient context for a blob flip resume"}};
    for (const Case &k : bad) {
        int rc = 0;
        filter_ptr g = open_filter(VRELCRYPTO_BLOB_FLIP, nullptr, nullptr, nullptr, k.pos,
                                   VRELCRYPTO_SIZE_UNKNOWN, &k.ctx, &rc);
        EXPECT_EQ(rc, EINVAL) << k.log;
        EXPECT_TRUE(logs.contains(k.log)) << k.log;
    }
}

TEST(FilterFlipTest, BlobMovesToTheFrontAndDecryptsFromThere) {
    zvtest::LogCapture logs;
    bytes plain = zvtest::pattern(1000, 50);
    bytes enc = zvtest::encrypt_stream(plain, "pw");
    // One extra pass phrase: a chain of 146 bytes.
    enc = zvtest::run_action(VRELCRYPTO_ADD_PASSPHRASE, enc, "pw", "second");
    ASSERT_EQ(enc.size(), 1146u);

    bytes flipped = zvtest::run_action(VRELCRYPTO_BLOB_FLIP, enc, nullptr, nullptr);
    // The flipped form puts a two-byte length in front, highest byte first: 146 is 0x0092. The
    // chain and then the data follow, both unchanged.
    ASSERT_EQ(flipped.size(), 1148u);
    EXPECT_EQ(flipped[0], 0x00);
    EXPECT_EQ(flipped[1], 0x92);
    EXPECT_EQ(slice(flipped, 2, 148), slice(enc, 1000, 1146));
    EXPECT_EQ(slice(flipped, 148, 1148), slice(enc, 0, 1000));

    // Decrypting the flipped form one byte at a time.
    filter_ptr d = open_filter(VRELCRYPTO_DECRYPT_FLIPPED, nullptr, nullptr, "second");
    // Nothing was given at open, so the plain size is unknown until the chain has been pushed;
    // afterwards the filter announces 1000.
    EXPECT_EQ(announced(d.get()), VRELCRYPTO_SIZE_UNKNOWN);
    EXPECT_EQ(stream_through(d.get(), flipped, 1), plain);
    EXPECT_EQ(announced(d.get()), 1000u);
    EXPECT_EQ(zvtest::run_action(VRELCRYPTO_DECRYPT_FLIPPED, flipped, nullptr, "pw"), plain);

    bytes big = flipped;
    // 8193 is one more than the 8192 bytes the action asks for at the front of a stream. The push
    // is refused on the length field, before a chain is looked for.
    zv_put_be16(big.data(), 8193);
    filter_ptr g = open_filter(VRELCRYPTO_DECRYPT_FLIPPED, nullptr, nullptr, "pw");
    EXPECT_EQ(vrelcrypto_filter_push(g.get(), big.data(), big.size(), nullptr), EINVAL);
    EXPECT_TRUE(logs.contains("Blob too big.  Corrupted source data?"));

    bytes garbage(300, 7);
    uint8_t *out = nullptr;
    size_t out_len = 0;
    EXPECT_EQ(vrelcrypto_filter_buffer_with_action(VRELCRYPTO_BLOB_FLIP, 0, nullptr, nullptr,
                                                   garbage.data(), garbage.size(), &out, &out_len,
                                                   nullptr, nullptr),
              EINVAL);
    EXPECT_TRUE(logs.contains("getting blob size.  Corrupted blob?  File not encrypted?"));
}

TEST(FilterPassPhraseTest, AddAndChangeOnAStream) {
    bytes plain = zvtest::pattern(3000, 60);
    bytes enc = zvtest::encrypt_stream(plain, "a");
    // With the stream's tail given at open.
    bytes added = zvtest::run_action(VRELCRYPTO_ADD_PASSPHRASE, enc, "a", "b");
    // A second passphrase adds one record of 26 bytes at the very end, and all that came before
    // stays the same. For these two actions the first phrase is the current one and the second the
    // new one.
    ASSERT_EQ(added.size(), enc.size() + 26);
    EXPECT_EQ(slice(added, 0, enc.size()), enc);
    for (const char *p : {"a", "b"})
        EXPECT_EQ(zvtest::run_action(VRELCRYPTO_DECRYPT, added, nullptr, p), plain) << p;
    // A change replaces the record in its place, so the length stays.
    bytes changed = zvtest::run_action(VRELCRYPTO_CHANGE_PASSPHRASE, added, "b", "c");
    ASSERT_EQ(changed.size(), added.size());
    EXPECT_EQ(zvtest::run_action(VRELCRYPTO_DECRYPT, changed, nullptr, "c"), plain);

    int rc = 0;
    // With the tail given, the current passphrase is tried at open, so a wrong one fails before
    // any data passes.
    filter_ptr bad = open_filter(VRELCRYPTO_ADD_PASSPHRASE, &added, "zz", "d", 0,
                                 VRELCRYPTO_SIZE_UNKNOWN, nullptr, &rc);
    EXPECT_EQ(rc, EINVAL);
    filter_ptr none = open_filter(VRELCRYPTO_CHANGE_PASSPHRASE, &added, nullptr, "d", 0,
                                  VRELCRYPTO_SIZE_UNKNOWN, nullptr, &rc);
    EXPECT_EQ(rc, EINVAL);
}

// Without the tail at open the chain is found as the stream passes; the
// announced size is what comes out, also when the chain has a blank slot.
TEST(FilterPassPhraseTest, PassingStreamSizeMatchesTheAnnouncement) {
    bytes plain = zvtest::pattern(20000, 61);
    bytes enc = zvtest::encrypt_stream(plain, "a");
    bytes with_blank = zvtest::run_action(VRELCRYPTO_ADD_PASSPHRASE, enc, "a", "b");
    // Changing to no passphrase blanks the record of "b" and keeps its 26 bytes, which gives a
    // chain with a free slot.
    with_blank = zvtest::run_action(VRELCRYPTO_CHANGE_PASSPHRASE, with_blank, "b", nullptr);
    ASSERT_EQ(with_blank.size(), enc.size() + 26);

    // Adding grows the stream by 26 even when a slot is blank, unlike the change in memory, which
    // fills the slot. The size is announced before the chain has been seen, so the output can't
    // depend on what the chain holds.
    struct Case {
        const char *what;
        const bytes *in;
        int action;
        const char *cur;
        const char *next;
        size_t growth;
        const char *opens;
    } cases[] = {
        {"add", &enc, VRELCRYPTO_ADD_PASSPHRASE, "a", "n", 26, "n"},
        {"add with a blank slot", &with_blank, VRELCRYPTO_ADD_PASSPHRASE, "a", "n", 26, "n"},
        {"change", &enc, VRELCRYPTO_CHANGE_PASSPHRASE, "a", "n", 0, "n"},
    };
    for (const Case &k : cases) {
        // The streams have a little over 20000 bytes. The pieces are much shorter than the last
        // 8192 bytes, somewhat longer than them, and longer than the whole stream.
        for (size_t piece : {1000u, 9000u, 100000u}) {
            uint64_t size = k.in->size();
            filter_ptr f = open_filter(k.action, nullptr, k.cur, k.next, 0, size);
            // Has to be read before the first push, since the test is about what a caller is told
            // in advance.
            uint64_t promised = announced(f.get());
            bytes out = stream_through(f.get(), *k.in, piece);
            EXPECT_EQ(promised, k.in->size() + k.growth) << k.what;
            EXPECT_EQ(out.size(), promised) << k.what << " in pieces of " << piece;
            EXPECT_EQ(zvtest::run_action(VRELCRYPTO_DECRYPT, out, nullptr, k.opens), plain)
                << k.what;
        }
    }

    int rc = 0;
    filter_ptr f = open_filter(VRELCRYPTO_ADD_PASSPHRASE, nullptr, "wrong", "n", 0, enc.size());
    // Without the tail, the last 8192 bytes are held back until the flush, as they may contain the
    // chain. A wrong passphrase is noticed then, when the other 20120 - 8192 = 11928 bytes have
    // already passed; the caller has to discard them.
    EXPECT_EQ(stream_through(f.get(), enc, 5000, &rc).size(), enc.size() - 8192);
    EXPECT_EQ(rc, EINVAL);
}

TEST(FilterDupeTest, CopiesAreIndependent) {
    bytes plain = zvtest::pattern(1000, 70);
    filter_ptr f = open_filter(VRELCRYPTO_ENCRYPT, nullptr, "pw", nullptr, 0, 1000);
    // Leaves 256 bytes of output in the ring and 44 bytes of a partial unit, so the copy has to
    // take over both.
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), plain.data(), 300, nullptr), 0);
    vrelcrypto_filter_t *c = nullptr;
    ASSERT_EQ(vrelcrypto_filter_dupe(f.get(), &c), 0);
    filter_ptr copy(c);
    bytes a = stream_through(f.get(), slice(plain, 300, 1000), 77);
    // The original is gone before the copy does its work, so memory shared between the two would
    // show up here.
    f.reset();
    bytes b = stream_through(copy.get(), slice(plain, 300, 1000), 500);
    EXPECT_EQ(a, b);
    // The 256 bytes waiting at the copy, then the 44 held and 700 new ones, then the blob.
    EXPECT_EQ(a.size(), 256u + 744u + 120u);

    filter_ptr d = open_filter(VRELCRYPTO_DECRYPT_FLIPPED, nullptr, nullptr, "pw");
    // This filter has not seen its chain yet, so the copy is made, and closed, in a state without
    // an open decryption.
    ASSERT_EQ(vrelcrypto_filter_dupe(d.get(), &c), 0);
    vrelcrypto_filter_close(&c);
    EXPECT_EQ(vrelcrypto_filter_dupe(nullptr, &c), EINVAL);
    EXPECT_EQ(c, nullptr);
}

TEST(FilterDecryptTest, SeekRules) {
    bytes plain = zvtest::pattern(1000, 80);
    bytes enc = zvtest::encrypt_stream(plain, "pw");
    bytes chain = slice(enc, 1000, enc.size());
    filter_ptr f = open_filter(VRELCRYPTO_DECRYPT, &chain, nullptr, "pw", 0, 1000, &chain);
    ASSERT_EQ(vrelcrypto_filter_push(f.get(), enc.data(), 300, nullptr), 0);
    EXPECT_EQ(vrelcrypto_filter_seek(f.get(), 512, 0), EINVAL); // output waiting in the ring
    ASSERT_EQ(pull_all(f.get()).size(), 256u);
    EXPECT_EQ(vrelcrypto_filter_seek(f.get(), 512, 0), EINVAL);  // 44 bytes of a unit held
    EXPECT_EQ(vrelcrypto_filter_seek(f.get(), 1024, 1), EINVAL); // past the end
    // Inside a unit, decryption answers ENOTSUP, while encryption gives EINVAL for the same
    // offset.
    EXPECT_EQ(vrelcrypto_filter_seek(f.get(), 200, 1), ENOTSUP);
    // With dropping allowed, the 44 held bytes are given up, and the input goes on at 512 as if
    // nothing had preceded it.
    ASSERT_EQ(vrelcrypto_filter_seek(f.get(), 512, 1), 0);
    EXPECT_EQ(stream_through(f.get(), slice(enc, 512, 1000), 100), slice(plain, 512, 1000));

    filter_ptr flip = open_filter(VRELCRYPTO_BLOB_FLIP, &enc, nullptr, nullptr);
    // Flipping has no seek, not even back to the start.
    EXPECT_EQ(vrelcrypto_filter_seek(flip.get(), 0, 1), EUNIMPL);
}

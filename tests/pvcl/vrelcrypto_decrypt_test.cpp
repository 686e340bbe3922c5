/*
 * Checks decryption and passphrase changes by building encrypted streams with fixture helpers and
 * comparing the result with the known plain text. A stream is a data area as long as the plain
 * text, followed by a chain of 120 bytes for one passphrase, plus 26 for a further one. File mode
 * opens a path and reads pieces until one of zero bytes. Buffer mode opens on the chain or the
 * stream's tail, then takes pushed data; whatever data the tail held comes out last. Both work in
 * units of 128 bytes, which is why the sizes, offsets and buffer lengths below sit on or beside
 * multiples of 128.
 */
#include "vrelcrypto_decrypt.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/vrelcrypto_fixture.h"
#include "support/zv_log_fixture.h"

using zvtest::bytes;

namespace {

// Lets unique_ptr close a handle. The close call takes the address of a pointer, so it gets that
// of the parameter, a local copy; unique_ptr drops its own copy by itself.
struct HandleFree {
    void operator()(vrelcrypto_decrypt_t *h) const { vrelcrypto_file_decrypt_close(&h); }
};
using handle_ptr = std::unique_ptr<vrelcrypto_decrypt_t, HandleFree>;

handle_ptr new_handle() {
    return handle_ptr(vrelcrypto_file_decrypt_init());
}

// Returns a string that owns its characters, so the text outlives the handle it was read from.
std::string errtext(const handle_ptr &h) {
    return vrelcrypto_file_decrypt_error(h.get());
}

// Gives each test its own directory, since the framework builds a new fixture object per test;
// files of the same name in two tests don't meet. ReprotectTest derives from it to reuse the
// helpers.
class DecryptTest : public ::testing::Test {
protected:
    zvtest::TempDir dir;

    // Loops call this again with the same name and count on the new content replacing the old.
    void put(const std::string &name, const bytes &b) { dir.write(name, zvtest::to_string(b)); }

    // Decrypts the file |name| in pieces of at most |size| bytes.
    int decrypt_file(const std::string &name, const char *pass, size_t size, bytes *plain,
                     std::string *error = nullptr) {
        handle_ptr h = new_handle();
        int err = 0;
        int kind = vrelcrypto_file_decrypt_open(pass, dir.join(name).c_str(), h.get(), &err);
        std::vector<uint8_t> out(size);
        // The result of the open seeds the loop, so a failed open skips it and is returned as it
        // is. Otherwise the loop ends on a failed piece, or on an OK piece of zero bytes, which
        // marks the end of the file. Output is appended to |plain|, so a caller that reuses a
        // vector has to clear it first.
        while (kind == VRELCRYPTO_OK) {
            size_t n = 0;
            kind = vrelcrypto_file_decrypt_some(h.get(), out.data(), size, &n);
            if (kind != VRELCRYPTO_OK || n == 0)
                break;
            EXPECT_LE(n, size);
            plain->insert(plain->end(), out.begin(), out.begin() + n);
        }
        // The text has to be fetched here, while the handle is open; it is closed when the
        // function returns.
        if (error)
            *error = errtext(h);
        return kind;
    }
};

} // namespace

TEST_F(DecryptTest, FileModeRoundTrips) {
    // The lengths lie on 128 and 65536 and one to either side of them, with 0 and 1 for the
    // smallest files. The last is 3145728 + 77 bytes, so a long file also ends in a partial unit
    // of 77 bytes.
    const size_t sizes[] = {0, 1, 100, 127, 128, 129, 65535, 65536, 65537, (3u << 20) + 77};
    // 128 is the smallest buffer a read accepts. 1000 and 70000 are no multiples of 128, so a read
    // can't simply fill them with whole units.
    const size_t outs[] = {128, 1000, 65536, 70000};
    for (size_t size : sizes) {
        bytes plain = zvtest::pattern(size, static_cast<uint32_t>(size));
        bytes stream = zvtest::encrypt_stream(plain, "pass word");
        // Encryption keeps the length of the data and adds 120 bytes of chain. The other tests
        // rely on this when they cut a stream at the plain text's length to separate the two
        // parts.
        ASSERT_EQ(stream.size(), size + 120);
        put("f", stream);
        for (size_t out : outs) {
            bytes got;
            ASSERT_EQ(decrypt_file("f", "pass word", out, &got), VRELCRYPTO_OK)
                << size << "/" << out;
            EXPECT_EQ(got, plain) << size << "/" << out;
        }
    }
}

TEST_F(DecryptTest, ChainInTheSideFileOrBehindAPaddedDataArea) {
    bytes plain = zvtest::pattern(1000, 2);
    bytes stream = zvtest::encrypt_stream(plain, "pw");
    // Side-file layout: the data file holds only the data area.
    put("side", bytes(stream.begin(), stream.begin() + 1000));
    // The suffix is a string literal that the compiler joins to the name, giving the side file's
    // name. The chain starts at offset 1000, right behind the data.
    put("side" VRELCRYPTO_META_SUFFIX, bytes(stream.begin() + 1000, stream.end()));
    bytes got;
    ASSERT_EQ(decrypt_file("side", "pw", 4096, &got), VRELCRYPTO_OK);
    EXPECT_EQ(got, plain);

    // A data area padded to 16 bytes before the trailer.
    bytes padded(stream.begin(), stream.begin() + 1000);
    // 1000 rounded up to a multiple of 16 is 1008, so 8 zero bytes now stand between data and
    // chain. The true size in the chain is still 1000, and that is what keeps the 8 bytes out of
    // the result.
    padded.resize(1008, 0);
    padded.insert(padded.end(), stream.begin() + 1000, stream.end());
    put("padded", padded);
    got.clear();
    ASSERT_EQ(decrypt_file("padded", "pw", 128, &got), VRELCRYPTO_OK);
    EXPECT_EQ(got, plain);
}

TEST_F(DecryptTest, PieceSizesAndTheEnd) {
    bytes plain = zvtest::pattern(100, 3);
    put("f", zvtest::encrypt_stream(plain, "pw"));
    handle_ptr h = new_handle();
    ASSERT_EQ(vrelcrypto_file_decrypt_open("pw", dir.join("f").c_str(), h.get(), nullptr), 0);
    uint8_t out[128];
    // Starts at a value that none of the later checks expects, so the 100 and the 0 must have been
    // written by the calls.
    size_t n = 99;
    // The limit is one whole unit, whatever is left to read: 127 bytes would hold the 100 bytes of
    // plain text and are refused all the same. The refusal doesn't spoil the handle, as the next
    // read delivers everything.
    EXPECT_EQ(vrelcrypto_file_decrypt_some(h.get(), out, 127, &n), VRELCRYPTO_NO_HANDLE);
    EXPECT_EQ(errtext(h), "Output buffer too small");
    ASSERT_EQ(vrelcrypto_file_decrypt_some(h.get(), out, 128, &n), VRELCRYPTO_OK);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(bytes(out, out + 100), plain);
    // In file mode the end is an OK result with a count of 0, which is what the loop in
    // decrypt_file stops on. Buffer mode reports VRELCRYPTO_EOF instead.
    ASSERT_EQ(vrelcrypto_file_decrypt_some(h.get(), out, 128, &n), VRELCRYPTO_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(vrelcrypto_file_decrypt_some(nullptr, out, 128, &n), VRELCRYPTO_NO_HANDLE);
}

TEST_F(DecryptTest, FailuresAreReportedByKind) {
    bytes plain = zvtest::pattern(5000, 4);
    bytes stream = zvtest::encrypt_stream(plain, "right");
    put("enc", stream);
    bytes corrupt = stream;
    corrupt[corrupt.size() - 1] ^= 0xFF; // the magic
    put("corrupt", corrupt);
    put("plain", plain);
    put("plain-side" VRELCRYPTO_META_SUFFIX, zvtest::pattern(300, 9)); // a side file without chain
    put("plain-side", plain);
    // A data area cut short, its chain beside it.
    put("cut", bytes(stream.begin(), stream.begin() + 3000));
    // The chain starts at 5000, so it is complete and still claims 5000 bytes while the data file
    // holds 3000. That has to surface as a read failure, not as a short file that decrypted well.
    put("cut" VRELCRYPTO_META_SUFFIX, bytes(stream.begin() + 5000, stream.end()));

    struct Case {
        const char *file;
        const char *pass;
        int kind;
        const char *text;
    } cases[] = {
        {"enc", "wrong", VRELCRYPTO_BAD_PASS, "Passphrase doesn't match"},
        {"corrupt", "right", VRELCRYPTO_CORRUPT, "Input file is corrupt"},
        {"plain", "right", VRELCRYPTO_CORRUPT, "Input file is corrupt"},
        {"plain-side", "right", VRELCRYPTO_CORRUPT, "Input file is corrupt"},
        {"missing", "right", VRELCRYPTO_READ_FAIL, "Cannot open file: No such file"},
        {"cut", "right", VRELCRYPTO_READ_FAIL, "Read failed"},
    };
    for (const Case &k : cases) {
        bytes got;
        std::string text;
        EXPECT_EQ(decrypt_file(k.file, k.pass, 65536, &got, &text), k.kind) << k.file;
        // Searching backwards from position 0 can match at the very start only, so this is a
        // prefix test. It leaves room for what follows, such as the rest of the system's text
        // after "No such file".
        EXPECT_EQ(text.rfind(k.text, 0), 0u) << k.file << ": " << text;
    }
    handle_ptr h = new_handle();
    int err = 0;
    // The returned kind says what sort of failure it was; the system's error number comes back
    // separately through the last argument.
    vrelcrypto_file_decrypt_open("x", dir.join("missing").c_str(), h.get(), &err);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(vrelcrypto_file_decrypt_open("x", "y", nullptr, &err), VRELCRYPTO_NO_HANDLE);
}

/*
 * The main blob's true size fits the data area: the area holds its ciphertext and at most 15
 * bytes of padding. A larger size would decrypt the chain behind the data as data, a smaller
 * one cut the file short, and both ended as a whole file. The blob keeps its check value, so
 * only the size field is changed here (the key still unlocks).
 */
TEST_F(DecryptTest, TrueSizeMustFitTheDataArea) {
    const size_t n = 1000;
    bytes plain = zvtest::pattern(n, 5);
    bytes stream = zvtest::encrypt_stream(plain, "pw");
    ASSERT_EQ(stream.size(), n + 120);
    // Rebuilds the stream as n data bytes, |pad| zero bytes and the chain, with the chain's first
    // 8 bytes replaced by |size|, highest byte first. For 1001, which is 0x3E9, the first six
    // bytes become 0 and the last two 0x03 and 0xE9.
    auto with_size = [&](uint64_t size, size_t pad) {
        bytes b(stream.begin(), stream.begin() + n);
        b.resize(n + pad, 0);
        bytes blob(stream.begin() + n, stream.end());
        for (int i = 0; i < 8; i++)
            blob[i] = static_cast<uint8_t>(size >> (56 - 8 * i));
        b.insert(b.end(), blob.begin(), blob.end());
        return b;
    };
    // A row is accepted when the size is no larger than the area and leaves at most 15 bytes over.
    // Padded by 15, the area is 1015 and 15 are left; padded by 16, 16 are left and it is refused.
    // Zero fails because all 1000 bytes would be padding. The largest value catches a check that
    // adds to the size, as UINT64_MAX + 15 wraps round to 14.
    struct Case {
        const char *what;
        uint64_t size;
        size_t pad;
        int kind;
    } const cases[] = {
        {"exact", n, 0, VRELCRYPTO_OK},
        {"one past the area", n + 1, 0, VRELCRYPTO_CORRUPT},
        {"the area with its chain", n + 120, 0, VRELCRYPTO_CORRUPT},
        {"zero", 0, 0, VRELCRYPTO_CORRUPT},
        {"largest", UINT64_MAX, 0, VRELCRYPTO_CORRUPT},
        {"padded by 15", n, 15, VRELCRYPTO_OK},
        {"padded by 16", n, 16, VRELCRYPTO_CORRUPT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew in each round, so that the message looked for below belongs to the current
        // case and not to an earlier one.
        zvtest::LogCapture logs;
        put("f", with_size(c.size, c.pad));
        bytes got;
        EXPECT_EQ(decrypt_file("f", "pw", 4096, &got), c.kind);
        if (c.kind == VRELCRYPTO_OK) {
            EXPECT_EQ(got, plain);
        } else {
            // The refusal must come before any output: a caller that writes pieces out as they
            // arrive would otherwise keep a part of the file.
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(logs.contains("does not fit its data"));
        }
    }
    /* A chain beside the data: a data file longer than the size and its padding is refused. */
    put("side", bytes(stream.begin(), stream.begin() + n + 16));
    put("side" VRELCRYPTO_META_SUFFIX, bytes(stream.begin() + n, stream.end()));
    bytes got;
    EXPECT_EQ(decrypt_file("side", "pw", 4096, &got), VRELCRYPTO_CORRUPT);
    // 1015 bytes leave 15 over, the most that is accepted. Here the extra bytes are the start of
    // the chain and not zeros, so the length alone decides. Since decrypt_file appends, the
    // comparison also shows that the refused call before this one delivered nothing.
    put("side", bytes(stream.begin(), stream.begin() + n + 15));
    EXPECT_EQ(decrypt_file("side", "pw", 4096, &got), VRELCRYPTO_OK);
    EXPECT_EQ(got, plain);
}

TEST(BufDecryptTest, PiecesOfEverySizeGiveThePlainText) {
    const size_t sizes[] = {0, 1, 127, 128, 129, 1000, 70000};
    // Pieces shorter than 128 make the handle gather input until a unit is complete; 100 and 1000
    // also leave a remainder to be carried into the next push.
    const size_t pieces[] = {1, 7, 100, 128, 1000, 65536};
    for (size_t size : sizes) {
        bytes plain = zvtest::pattern(size, static_cast<uint32_t>(size) + 11);
        bytes stream = zvtest::encrypt_stream(plain, "pw");
        for (size_t piece : pieces) {
            // Opened on the stream's last 8,192 bytes, like a decryption
            // filter; the data-area bytes in there are held until the end.
            size_t tail = std::min<size_t>(8192, stream.size());
            const uint8_t *t = stream.data() + stream.size() - tail;
            handle_ptr h = new_handle();
            ASSERT_EQ(vrelcrypto_buf_decrypt_open("pw", t, tail, h.get()), VRELCRYPTO_OK);
            uint64_t ts = 0;
            vrelcrypto_buf_decrypt_true_size(h.get(), &ts);
            EXPECT_EQ(ts, size);
            // Only what precedes the tail is pushed. Streams of up to 8192 bytes give 0 here, so
            // the push loop is skipped and all output comes from held bytes. For 70000 the stream
            // has 70120 bytes: 61928 are pushed and 8072 data bytes wait in the handle.
            size_t before = stream.size() - tail;
            // The output buffer must hold a unit even when the pieces are of 1 byte, as less than
            // 128 is refused.
            bytes got, out(std::max<size_t>(piece, 128));
            for (size_t off = 0; off < before; off += piece) {
                size_t n = std::min(piece, before - off), made = 0;
                ASSERT_EQ(vrelcrypto_buf_decrypt_some(h.get(), stream.data() + off, n, out.data(),
                                                      out.size(), &made),
                          VRELCRYPTO_OK);
                // A partial unit may come out at the end of the data only, and the held tail still
                // follows these pushes.
                EXPECT_EQ(made % 128, 0u);
                got.insert(got.end(), out.begin(), out.begin() + made);
            }
            // Empty pushes drain what is held.
            for (int i = 0; i < 200 && h->bytes_left > 0; i++) {
                size_t made = 0;
                ASSERT_EQ(
                    vrelcrypto_buf_decrypt_some(h.get(), nullptr, 0, out.data(), out.size(), &made),
                    VRELCRYPTO_OK);
                got.insert(got.end(), out.begin(), out.begin() + made);
            }
            EXPECT_EQ(got, plain) << size << "/" << piece;
            size_t made = 9;
            // With no bytes left, more input is answered with VRELCRYPTO_EOF, and the count is
            // reset from 9 to 0 rather than left alone.
            EXPECT_EQ(vrelcrypto_buf_decrypt_some(h.get(), stream.data(), 1, out.data(), out.size(),
                                                  &made),
                      VRELCRYPTO_EOF);
            EXPECT_EQ(made, 0u);
            EXPECT_EQ(errtext(h), "EOF reached");
        }
    }
}

TEST(BufDecryptTest, WholeStreamPushedAfterOpen) {
    bytes plain = zvtest::pattern(1000, 5);
    bytes stream = zvtest::encrypt_stream(plain, "pw");
    handle_ptr h = new_handle();
    ASSERT_EQ(vrelcrypto_buf_decrypt_open("pw", stream.data(), stream.size(), h.get()), 0);
    // Of the 1120 bytes given at open, the 120 of the chain are not counted as held data.
    EXPECT_EQ(h->tail_len, 1000u);
    bytes out(2048);
    size_t made = 0;
    // Input covering the held tail replaces it.
    ASSERT_EQ(
        vrelcrypto_buf_decrypt_some(h.get(), stream.data(), 1000, out.data(), out.size(), &made),
        0);
    EXPECT_EQ(made, 1000u);
    EXPECT_EQ(h->tail_len, 0u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 1000), plain);

    handle_ptr h2 = new_handle();
    ASSERT_EQ(vrelcrypto_buf_decrypt_open("pw", stream.data(), stream.size(), h2.get()), 0);
    ASSERT_EQ(
        vrelcrypto_buf_decrypt_some(h2.get(), stream.data(), 300, out.data(), out.size(), &made),
        0);
    // 300 bytes make two units of 128, and 44 wait for more input. All 300 count as supplied, so
    // they displace the first 300 of the 1000 held bytes and 700 remain.
    EXPECT_EQ(made, 256u); // whole units only until the end
    EXPECT_EQ(h2->tail_len, 700u);
    EXPECT_EQ(vrelcrypto_buf_decrypt_some(h2.get(), stream.data(), 300, out.data(), 127, &made),
              VRELCRYPTO_NO_HANDLE);
}

TEST(BufDecryptTest, EmptyPushBeforeTheEndWithNothingHeld) {
    bytes plain = zvtest::pattern(512, 6);
    bytes stream = zvtest::encrypt_stream(plain, "pw");
    bytes chain(stream.begin() + 512, stream.end());
    handle_ptr h = new_handle();
    ASSERT_EQ(vrelcrypto_buf_decrypt_open("pw", chain.data(), chain.size(), h.get()), 0);
    bytes out(1024);
    size_t made = 0;
    // Opened on the chain alone, the handle holds no data to drain while 512 bytes are still due.
    // That gives EEND, as distinct from the VRELCRYPTO_EOF of a finished stream.
    EXPECT_EQ(vrelcrypto_buf_decrypt_some(h.get(), nullptr, 0, out.data(), out.size(), &made),
              EEND);
    ASSERT_EQ(
        vrelcrypto_buf_decrypt_some(h.get(), stream.data(), 200, out.data(), out.size(), &made), 0);
    EXPECT_EQ(made, 128u);
    // 72 bytes held: an empty push keeps them while the unit is incomplete.
    EXPECT_EQ(vrelcrypto_buf_decrypt_some(h.get(), nullptr, 0, out.data(), out.size(), &made), 0);
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(h->pending, 72u);
}

TEST(BufDecryptTest, OffsetsMoveOnUnitBoundariesOnly) {
    zvtest::LogCapture logs;
    bytes plain = zvtest::pattern(1000, 7);
    bytes stream = zvtest::encrypt_stream(plain, "pw");
    bytes chain(stream.begin() + 1000, stream.end());
    handle_ptr h = new_handle();
    ASSERT_EQ(vrelcrypto_buf_decrypt_open("pw", chain.data(), chain.size(), h.get()), 0);
    bytes out(2048);
    size_t made = 0;
    ASSERT_EQ(
        vrelcrypto_buf_decrypt_some(h.get(), stream.data(), 512, out.data(), out.size(), &made), 0);
    EXPECT_EQ(h->bytes_left, 488u);
    // 200 lies inside the unit that starts at 128 and is refused for that. 1024, tried next, is a
    // multiple of 128 but lies beyond the 1000 bytes of data.
    EXPECT_EQ(vrelcrypto_state_set_offset(h.get(), 200), 1);
    EXPECT_TRUE(logs.contains("Crypto seeks can only be to 128 byte boundaries"));
    EXPECT_EQ(vrelcrypto_state_set_offset(h.get(), 1024), 1);
    ASSERT_EQ(vrelcrypto_state_set_offset(h.get(), 256), 0);
    // Moving back from 512 to 256 makes 256 bytes due again, so the count rises from 488 to 744.
    EXPECT_EQ(h->bytes_left, 488u + (512 - 256));

    // A copy continues independently from the same place.
    handle_ptr copy(vrelcrypto_file_decrypt_dupe(h.get()));
    ASSERT_TRUE(copy);
    // The copy owns no file descriptor, so closing both handles can't close the same one twice.
    EXPECT_EQ(copy->file.fd, -1);
    // Both handles get the same 744 bytes in turn. If they shared their position, the second would
    // find nothing left to decrypt.
    for (vrelcrypto_decrypt_t *x : {h.get(), copy.get()}) {
        ASSERT_EQ(
            vrelcrypto_buf_decrypt_some(x, stream.data() + 256, 744, out.data(), out.size(), &made),
            0);
        EXPECT_EQ(bytes(out.begin(), out.begin() + made), bytes(plain.begin() + 256, plain.end()));
    }
}

TEST(BufDecryptTest, OpenedOnABareKeyAndNonce) {
    bytes plain = zvtest::pattern(300, 8);
    bytes stream = zvtest::encrypt_stream(plain, "pw");
    handle_ptr full = new_handle();
    ASSERT_EQ(vrelcrypto_buf_decrypt_open("pw", stream.data(), stream.size(), full.get()), 0);
    handle_ptr h = new_handle();
    // The key and nonce are borrowed from a handle that unlocked the chain. Without a chain the
    // true size has to be passed in; 300 is two units and 44 bytes, so the last partial unit comes
    // out only because the end is known.
    ASSERT_EQ(vrelcrypto_buf_decrypt_open_micro(full->key, full->blob.nonce, 300, h.get()), 0);
    bytes out(512);
    size_t made = 0;
    ASSERT_EQ(
        vrelcrypto_buf_decrypt_some(h.get(), stream.data(), 300, out.data(), out.size(), &made), 0);
    EXPECT_EQ(bytes(out.begin(), out.begin() + made), plain);
    EXPECT_EQ(vrelcrypto_buf_decrypt_open_micro(nullptr, full->blob.nonce, 1, h.get()),
              VRELCRYPTO_NO_HANDLE);
}

// Adding, changing and removing pass phrases on a chain in memory.
TEST(ProtectionTest, ChangesInMemory) {
    zvtest::Chain c = zvtest::make_chain("a", 0);
    bytes buf = c.data;
    // The buffer is made larger than the chain, because a change gets both the length in use and
    // the capacity and may write a new record behind the used part.
    buf.resize(4096);
    size_t len = 120;
    // Opening isn't enough: the unlocked key must equal the key the chain was made with. Each
    // passphrase leads to the same key, which is why the data needn't be encrypted again after a
    // change.
    auto unlocks = [&](const char *pass) {
        handle_ptr h = new_handle();
        return vrelcrypto_extract_blob_mem(h.get(), buf.data(), len, pass, nullptr, nullptr,
                                           nullptr, nullptr) == VRELCRYPTO_OK &&
               memcmp(h->key, c.key, 16) == 0;
    };
    // The steps share one buffer and build on each other, so their order matters. A new record
    // adds 26 bytes: 120, 146, 172. With the change flag set, the current passphrase's record is
    // replaced, or blanked if there is no next one. Blanking keeps the length at 172, and adding
    // "e" then fills the blank slot. The last working passphrase can't be removed.
    struct Step {
        const char *what;
        const char *current;
        const char *next;
        int change;
        int kind;
        size_t len;
        std::vector<const char *> open, closed;
    } steps[] = {
        {"add b", "a", "b", 0, 0, 146, {"a", "b"}, {}},
        {"add c", "b", "c", 0, 0, 172, {"a", "b", "c"}, {}},
        {"change c to d", "c", "d", 1, 0, 172, {"a", "b", "d"}, {"c"}},
        {"remove d", "d", nullptr, 1, 0, 172, {"a", "b"}, {"d"}},
        {"add e into the blank slot", "a", "e", 0, 0, 172, {"a", "b", "e"}, {}},
        {"wrong current", "zz", "f", 0, VRELCRYPTO_BAD_PASS, 172, {"a"}, {"f"}},
        {"remove a", "a", nullptr, 1, 0, 172, {"b", "e"}, {"a"}},
        {"remove e", "e", nullptr, 1, 0, 172, {"b"}, {"e"}},
        {"remove the last one", "b", nullptr, 1, VRELCRYPTO_NO_HANDLE, 172, {"b"}, {}},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(vrelcrypto_file_change_protection(s.current, s.next, s.change, buf.data(), &len,
                                                    buf.size()),
                  s.kind)
            << s.what;
        EXPECT_EQ(len, s.len) << s.what;
        for (const char *p : s.open)
            EXPECT_TRUE(unlocks(p)) << s.what << ": " << p;
        for (const char *p : s.closed)
            EXPECT_FALSE(unlocks(p)) << s.what << ": " << p;
    }
    // No room for another record (the blank slots above would take it).
    zvtest::Chain fresh = zvtest::make_chain("z", 0);
    // Length and capacity are both 120, so the 26 bytes of a new record have no place. The failed
    // call must leave the length as it was.
    size_t flen = 120;
    EXPECT_EQ(vrelcrypto_file_change_protection("z", "g", 0, fresh.data.data(), &flen, 120),
              VRELCRYPTO_NO_HANDLE);
    EXPECT_EQ(flen, 120u);
}

class ReprotectTest : public DecryptTest {};

TEST_F(ReprotectTest, AddAndRemoveInPlace) {
    bytes plain = zvtest::pattern(3000, 12);
    bytes stream = zvtest::encrypt_stream(plain, "a");
    put("f", stream);
    handle_ptr h = new_handle();
    int err = 0;
    ASSERT_EQ(vrelcrypto_file_reprotect("a", "b", dir.join("f").c_str(), h.get(), &err), 0);
    // Closes the used handle and puts a fresh one in its place, so the next change doesn't start
    // with state from the last.
    h.reset(new_handle().release());
    ASSERT_EQ(vrelcrypto_file_reprotect("b", "c", dir.join("f").c_str(), h.get(), &err), 0);
    h.reset(new_handle().release());
    bytes now = zvtest::to_bytes(dir.read("f"));
    EXPECT_EQ(now.size(), stream.size() + 52);
    // Two additions append 2 x 26 bytes behind the old chain; everything before them, data and
    // first blob, stays byte for byte the same.
    EXPECT_EQ(bytes(now.begin(), now.begin() + stream.size()), stream);
    for (const char *p : {"a", "b", "c"}) {
        bytes got;
        EXPECT_EQ(decrypt_file("f", p, 4096, &got), 0) << p;
        EXPECT_EQ(got, plain) << p;
    }

    ASSERT_EQ(vrelcrypto_file_reprotect("c", nullptr, dir.join("f").c_str(), h.get(), &err), 0);
    h.reset();
    // After the removal the file equals the original stream again, 52 bytes shorter. This differs
    // from the change in memory, where a removed record leaves a blank slot and the length stands.
    // The handle is closed before the file is read.
    EXPECT_EQ(zvtest::to_bytes(dir.read("f")), stream);
    bytes got;
    EXPECT_EQ(decrypt_file("f", "c", 4096, &got), VRELCRYPTO_BAD_PASS);

    handle_ptr h2 = new_handle();
    EXPECT_EQ(vrelcrypto_file_reprotect("wrong", "d", dir.join("f").c_str(), h2.get(), &err),
              VRELCRYPTO_BAD_PASS);
    // A missing file is a write failure here, while opening it for decryption gives
    // VRELCRYPTO_READ_FAIL; the error number is ENOENT in both cases.
    EXPECT_EQ(vrelcrypto_file_reprotect("a", "d", dir.join("none").c_str(), h2.get(), &err),
              VRELCRYPTO_WRITE_FAIL);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(vrelcrypto_file_reprotect("a", "d", dir.join("f").c_str(), nullptr, &err),
              VRELCRYPTO_NO_HANDLE);
}

TEST_F(ReprotectTest, SideFileIsChangedWhenItHoldsTheChain) {
    bytes plain = zvtest::pattern(700, 13);
    bytes stream = zvtest::encrypt_stream(plain, "a");
    bytes area(stream.begin(), stream.begin() + 700);
    put("f", area);
    put("f" VRELCRYPTO_META_SUFFIX, bytes(stream.begin() + 700, stream.end()));
    handle_ptr h = new_handle();
    ASSERT_EQ(vrelcrypto_file_reprotect("a", "b", dir.join("f").c_str(), h.get(), nullptr), 0);
    h.reset();
    // The data file must not be touched when the chain lies beside it. The new record goes to the
    // side file, which grows from 120 to 146 bytes.
    EXPECT_EQ(zvtest::to_bytes(dir.read("f")), area);
    EXPECT_EQ(dir.read("f" VRELCRYPTO_META_SUFFIX).size(), 146u);
    bytes got;
    EXPECT_EQ(decrypt_file("f", "b", 4096, &got), 0);
    EXPECT_EQ(got, plain);
}

TEST_F(DecryptTest, IsProtectedLooksInTheFileAndItsSideFile) {
    bytes stream = zvtest::encrypt_stream(zvtest::pattern(50), "pw");
    put("enc", stream);
    // 500 bytes are more than a chain needs, so the length alone doesn't tell that the file has
    // none.
    put("plain", zvtest::pattern(500));
    put("withside", bytes(stream.begin(), stream.begin() + 50));
    put("withside" VRELCRYPTO_META_SUFFIX, bytes(stream.begin() + 50, stream.end()));
    int err = 0;
    EXPECT_EQ(vrelcrypto_file_is_protected(dir.join("enc").c_str(), &err), VRELCRYPTO_OK);
    EXPECT_EQ(vrelcrypto_file_is_protected(dir.join("withside").c_str(), &err), VRELCRYPTO_OK);
    // A file without a chain is an ordinary answer here, with a result of its own; decryption
    // reports VRELCRYPTO_CORRUPT for such a file.
    EXPECT_EQ(vrelcrypto_file_is_protected(dir.join("plain").c_str(), &err),
              VRELCRYPTO_NOT_PROTECTED);
    EXPECT_EQ(vrelcrypto_file_is_protected(dir.join("missing").c_str(), &err),
              VRELCRYPTO_READ_FAIL);
    EXPECT_EQ(err, ENOENT);
}

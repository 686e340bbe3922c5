/*
 * Checks how a chain of key records is written, found and unlocked. Chains built in memory or in a
 * file are walked from their last bytes towards the main blob, and the passphrase is then tried on
 * the locked keys collected on the way. The tests fix the byte layout, the refusal of malformed
 * chains, the order in which candidates are tried, the tolerance for unknown records and the limit
 * on keys. A decrypt handle carries the results between calls: the unlocked key, the decoded blob,
 * the file size and the error text.
 */
#include "vrelcrypto_blob.h"

#include <string.h>

#include <memory>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/vrelcrypto_fixture.h"
#include "vrelcrypto_decrypt.h"
#include "zv_endian.h"

using zvtest::bytes;

namespace {

// The close call takes the address of a handle pointer, so it gets the address of this by-value
// copy. unique_ptr doesn't call the deleter when it holds null.
struct HandleFree {
    void operator()(vrelcrypto_decrypt_t *h) const { vrelcrypto_file_decrypt_close(&h); }
};
using handle_ptr = std::unique_ptr<vrelcrypto_decrypt_t, HandleFree>;

handle_ptr new_handle() {
    return handle_ptr(vrelcrypto_file_decrypt_init());
}

// A record tail: type, flag-length, magic.
bytes tail(uint16_t type, uint16_t len) {
    // Type at offset 0, length at 2, magic at 4, with both numbers big-endian. The caller sets the
    // 0x8000 flag in len itself: tail(0x9000, 0x8000 | 4) gives 90 00 80 04 followed by the magic.
    bytes t(8);
    zv_put_be16(t.data(), type);
    zv_put_be16(t.data() + 2, len);
    memcpy(t.data() + 4, vrelcrypto_magic, 4);
    return t;
}

} // namespace

// Each field gets its own fill byte, so a field written at a wrong offset shows up. The offsets
// are part of the stored format: 8 nonce, 24 locked key, 40 key check, 56 salt, 72 checksum, 104
// words, 112 tail.
TEST(BlobTest, MainBlobLayout) {
    vrelcrypto_blob_info_t info{};
    info.true_size = 0x0102030405060708ull;
    memset(info.nonce, 0xA1, 16);
    memset(info.locked_key, 0xA2, 16);
    memset(info.key_check, 0xA3, 16);
    memset(info.salt, 0xA4, 16);
    memset(info.checksum, 'c', 32);
    info.words[0] = 0;
    info.words[1] = 4;
    info.words[2] = 1;
    info.words[3] = 1;
    uint8_t b[VRELCRYPTO_BLOB_SIZE];
    ASSERT_EQ(vrelcrypto_blob_encode(&info, b), 0);
    EXPECT_EQ(zvtest::hex(b, 8), "0102030405060708");
    EXPECT_EQ(b[8], 0xA1);
    EXPECT_EQ(b[24], 0xA2);
    EXPECT_EQ(b[40], 0xA3);
    EXPECT_EQ(b[56], 0xA4);
    EXPECT_EQ(b[72], 'c');
    // Four 16-bit words (0, 4, 1, 1), then type 0x8106, then 0x8078, which is the flag 0x8000 plus
    // the blob's size of 120, then the magic.
    EXPECT_EQ(zvtest::hex(b + 104, 16), "000000040001000181068078b10bb10b");

    vrelcrypto_blob_info_t back{};
    ASSERT_EQ(vrelcrypto_blob_decode(b, &back), 0);
    EXPECT_EQ(back.true_size, info.true_size);
    EXPECT_EQ(back.words[1], 4);
    // Byte 113 is the low byte of the type, so 0x8106 becomes 0x8107, the type of an extra record.
    // The main blob decoder must refuse it though size and magic still fit.
    b[113] = 0x07;
    EXPECT_EQ(vrelcrypto_blob_decode(b, &back), VRELCRYPTO_CORRUPT);

    uint8_t rec[VRELCRYPTO_XREC_SIZE];
    // An extra record is the 16-byte locked key, a 16-bit word, then the 8-byte tail, 26 bytes in
    // total. Its length field is therefore 0x801a.
    ASSERT_EQ(vrelcrypto_xrec_encode(info.locked_key, 1, rec), 0);
    EXPECT_EQ(zvtest::hex(rec + 16, 10), "00018107801ab10bb10b");
}

TEST(BlobTest, AMainBlobAloneIsAnEmptyFile) {
    zvtest::Chain c = zvtest::make_chain("pw", 0);
    ASSERT_EQ(c.data.size(), 120u);
    // size starts at 99 so that the expected 0 proves the call wrote it.
    uint64_t chain = 0, size = 99;
    EXPECT_EQ(vrelcrypto_get_blob_size(c.data.data(), 120, &chain, &size), VRELCRYPTO_OK);
    EXPECT_EQ(chain, 120u);
    EXPECT_EQ(size, 0u);
    handle_ptr h = new_handle();
    EXPECT_EQ(vrelcrypto_extract_blob_mem(h.get(), c.data.data(), 120, "pw", nullptr, nullptr,
                                          nullptr, nullptr),
              VRELCRYPTO_OK);
    EXPECT_EQ(memcmp(h->key, c.key, 16), 0);
    // One byte short, the buffer can't hold a main blob. The handle that has just succeeded must
    // now report the failure in its error text.
    EXPECT_EQ(vrelcrypto_extract_blob_mem(h.get(), c.data.data(), 119, "pw", nullptr, nullptr,
                                          nullptr, nullptr),
              VRELCRYPTO_CORRUPT);
    EXPECT_STREQ(vrelcrypto_file_decrypt_error(h.get()), "Input file is corrupt");
}

// Every malformed chain is refused as corrupt, and the search always ends.
TEST(BlobTest, MalformedChainsAreCorrupt) {
    zvtest::Chain c = zvtest::make_chain("pw", 10);
    struct Case {
        const char *what;
        bytes buf;
        size_t skip = 0; // the walk is given buf from here on: what lies before must stay unread
    };
    bytes data(200, 0x55);
    // Puts 200 filler bytes in front, so a case fails because of its record and not because the
    // buffer is too short. Each call works on a fresh copy of data.
    auto with = [&](bytes tailbytes) {
        bytes b = data;
        b.insert(b.end(), tailbytes.begin(), tailbytes.end());
        return b;
    };
    bytes main_short = c.data;
    // Offset 114 is the main blob's length field, 112 + 2. The record keeps the main type but
    // claims 100 bytes instead of 120.
    zv_put_be16(main_short.data() + 114, 0x8000 | 100);
    bytes no_magic = c.data;
    no_magic.back() ^= 0xFF; // the last byte of the main blob's magic
    bytes huge_len = c.data;
    // Claims 32767 bytes in a 120-byte buffer, so the start of the record would lie before the
    // buffer.
    zv_put_be16(huge_len.data() + 114, 0x8000 | 0x7FFF);
    bytes xrec_bad = c.data;
    {
        // 12 bytes plus the 8-byte tail make a record whose length is true to its size, yet it has
        // the extra record type, which needs 26. A valid main blob lies before it, so the wrong
        // size alone must cause the refusal.
        bytes rec(12, 0);
        bytes t = tail(VRELCRYPTO_TYPE_XREC, 0x8000 | 20);
        rec.insert(rec.end(), t.begin(), t.end());
        xrec_bad.insert(xrec_bad.end(), rec.begin(), rec.end());
    }
    // 18 bytes plus the tail give a correctly sized extra record of 26. The walk steps over it
    // into filler and never meets a main blob.
    bytes lone_xrec(18, 1);
    {
        bytes t = tail(VRELCRYPTO_TYPE_XREC, 0x8000 | 26);
        lone_xrec.insert(lone_xrec.end(), t.begin(), t.end());
    }
    // A record that claims 16 bytes more than lie before its end, with a whole chain 16 bytes
    // before the buffer: followed, the walk would leave the buffer and take that chain.
    bytes past_start = c.data;
    // The chain is 120 bytes and the padding brings it to 136, where the buffer handed to the walk
    // begins. That buffer holds 168 bytes but its record claims 184, so following it would land on
    // offset 120, exactly the end of the hidden chain.
    past_start.resize(c.data.size() + 16, 0x55);
    const size_t past_start_skip = past_start.size();
    {
        bytes t = tail(0x9000, 0x8000 | (160 + 8 + 16));
        past_start.insert(past_start.end(), 160, 0x66);
        past_start.insert(past_start.end(), t.begin(), t.end());
    }
    // A record of 6 bytes whose type is the last two bytes of a main blob's magic: taken, it
    // would move the cursor onto that blob's tail and pass the blob off as the file's chain.
    bytes six_bytes = zvtest::make_chain("pw", 0).data;
    {
        // These 6 bytes hold a length and a magic but no type. Read as an 8-byte tail, they borrow
        // b1 0b from the blob before them as the type. Stepping back 6 from offset 126 would reach
        // 120, the end of a valid blob.
        const uint8_t rest[] = {0x80, 6, 0xb1, 0x0b, 0xb1, 0x0b};
        six_bytes.insert(six_bytes.end(), rest, rest + sizeof rest);
    }
    // A length of 0 would leave the cursor where it is, so accepting it would make the walk loop
    // forever. Lengths below the 8-byte tail are refused too.
    const Case cases[] = {
        {"plain data", bytes(300, 0x42)},
        {"119 bytes", bytes(c.data.begin() + 1, c.data.end())},
        {"record of length 0", with(tail(VRELCRYPTO_TYPE_XREC, 0x8000))},
        {"record shorter than its tail", with(tail(0x9000, 0x8000 | 4))},
        {"length past the start", huge_len},
        {"main blob of 100 bytes", with(main_short)},
        {"main blob without its magic", with(no_magic)},
        {"extra record of 20 bytes", with(xrec_bad)},
        {"only extra records", with(lone_xrec)},
        {"record longer than what is left", past_start, past_start_skip},
        {"record of 6 bytes", six_bytes},
    };
    // Both entry points must agree on each case, and a new handle keeps one case's state out of
    // the next.
    for (const Case &k : cases) {
        handle_ptr h = new_handle();
        const uint8_t *b = k.buf.data() + k.skip;
        const size_t n = k.buf.size() - k.skip;
        EXPECT_EQ(vrelcrypto_get_blob_size(b, n, nullptr, nullptr), VRELCRYPTO_CORRUPT) << k.what;
        EXPECT_EQ(
            vrelcrypto_extract_blob_mem(h.get(), b, n, "pw", nullptr, nullptr, nullptr, nullptr),
            VRELCRYPTO_CORRUPT)
            << k.what;
    }
}

// The order of trying differs from the order of the table. The table runs from the newest extra
// record to the main blob, while trying starts at its last slot and goes down. Repeated phrases
// make the difference visible.
TEST(BlobTest, CandidatesAreTriedMainFirstThenOldestToNewest) {
    zvtest::Chain c = zvtest::make_chain("main", 0);
    bytes chain = c.data;
    zvtest::add_record(chain, c.salt, c.key, "older"); // oldest
    zvtest::add_record(chain, c.salt, c.key, "middle");
    zvtest::add_record(chain, c.salt, c.key, "newest");
    zvtest::add_record(chain, c.salt, c.key, "older"); // same phrase as the oldest, newer slot
    zvtest::add_record(chain, c.salt, c.key, "main");  // same phrase as the main blob

    struct Case {
        const char *pass;
        int index; // in candidate order: newest extra first, main last
    } cases[] = {{"main", 5}, {"older", 4}, {"middle", 3}, {"newest", 2}};
    // With five extra records the main blob has index 5. "older" sits in slots 4 and 1 and must
    // match at 4; "main" sits in 5 and 0 and must match at 5.
    for (const Case &k : cases) {
        handle_ptr h = new_handle();
        const uint8_t *cands[VRELCRYPTO_MAX_KEYS];
        const uint8_t *main = nullptr;
        // 7 is no valid index among six candidates, so a value left unwritten can't pass for a
        // result.
        int count = 0, index = 7;
        ASSERT_EQ(vrelcrypto_extract_blob_mem(h.get(), chain.data(), chain.size(), k.pass, &main,
                                              cands, &count, &index),
                  VRELCRYPTO_OK)
            << k.pass;
        EXPECT_EQ(count, 6);
        EXPECT_EQ(index, k.index) << k.pass;
        EXPECT_EQ(main, chain.data());
        // Candidates point into the caller's buffer at the locked keys: 24 bytes into the main
        // blob, but at the very start of an extra record, hence size - 26 for the newest. The
        // buffer must outlive the table.
        EXPECT_EQ(cands[5], chain.data() + 24);
        EXPECT_EQ(cands[0], chain.data() + chain.size() - 26);
        EXPECT_EQ(memcmp(h->key, c.key, 16), 0);
    }
    handle_ptr h = new_handle();
    int index = 7;
    EXPECT_EQ(vrelcrypto_extract_blob_mem(h.get(), chain.data(), chain.size(), "nobody", nullptr,
                                          nullptr, nullptr, &index),
              VRELCRYPTO_BAD_PASS);
    // On a wrong passphrase index is still written, as -1, so it can't be mistaken for slot 0.
    EXPECT_EQ(index, -1);
    EXPECT_STREQ(vrelcrypto_file_decrypt_error(h.get()), "Passphrase doesn't match");
}

TEST(BlobTest, FlagBitAndUnknownRecordsAreTolerated) {
    zvtest::Chain c = zvtest::make_chain("pw", 33);
    bytes chain = c.data;
    // The length is stored without 0x8000 here; the walk must mask the flag off and not depend on
    // it.
    zv_put_be16(chain.data() + 114, VRELCRYPTO_BLOB_SIZE); // flag bit clear
    bytes other(12, 0x77);
    bytes t = tail(0x9001, 20);
    other.insert(other.end(), t.begin(), t.end());
    chain.insert(chain.end(), other.begin(), other.end());
    zvtest::add_record(chain, c.salt, c.key, "second");
    // 40 bytes of other data precede the chain, so the walk has to stop at the main blob and leave
    // them out of len.
    bytes stream = zvtest::pattern(40);
    stream.insert(stream.end(), chain.begin(), chain.end());

    uint64_t len = 0, size = 0;
    ASSERT_EQ(vrelcrypto_get_blob_size(stream.data(), stream.size(), &len, &size), VRELCRYPTO_OK);
    EXPECT_EQ(len, 120u + 20u + 26u);
    EXPECT_EQ(size, 33u);
    handle_ptr h = new_handle();
    int count = 0;
    EXPECT_EQ(vrelcrypto_extract_blob_mem(h.get(), stream.data(), stream.size(), "second", nullptr,
                                          nullptr, &count, nullptr),
              VRELCRYPTO_OK);
    // The unknown record counts towards the chain's length but not as a key: the two are the main
    // blob's and "second".
    EXPECT_EQ(count, 2);
    EXPECT_EQ(h->blob.true_size, 33u);
    EXPECT_EQ(h->blob.words[3], 1);
}

// The file variant takes its input from the handle's open file and also records the file's size in
// the handle.
TEST(BlobTest, ChainOfAFileIsReadFromItsLastBytes) {
    zvtest::TempDir dir;
    bytes plain = zvtest::pattern(20000, 5);
    bytes stream = zvtest::encrypt_stream(plain, "pw");
    dir.write("f", zvtest::to_string(stream));
    dir.write("small", std::string(100, 'x'));

    handle_ptr h = new_handle();
    ASSERT_EQ(zv_file_openread(dir.join("f").c_str(), &h->file), 0);
    int err = 0;
    EXPECT_EQ(vrelcrypto_extract_blob(h.get(), "pw", &err), VRELCRYPTO_OK);
    EXPECT_EQ(h->blob.true_size, 20000u);
    EXPECT_EQ(h->stat.size, static_cast<int64_t>(stream.size()));

    handle_ptr s = new_handle();
    ASSERT_EQ(zv_file_openread(dir.join("small").c_str(), &s->file), 0);
    // 100 bytes are fewer than the 120 of a main blob, so this is a corrupt input and not a read
    // error.
    EXPECT_EQ(vrelcrypto_extract_blob(s.get(), "pw", &err), VRELCRYPTO_CORRUPT);

    // No file is opened on this handle. The system error must come back through err, which is
    // reset first so that EBADF is known to be from this call.
    handle_ptr closed = new_handle();
    err = 0;
    EXPECT_EQ(vrelcrypto_extract_blob(closed.get(), "pw", &err), VRELCRYPTO_READ_FAIL);
    EXPECT_EQ(err, EBADF);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(
        std::string(vrelcrypto_file_decrypt_error(closed.get())).rfind("Cannot examine file: ", 0),
        0u);
}

// A chain holds at most VRELCRYPTO_MAX_KEYS keys, the main blob's and 310 extra records: all a
// reader's window takes, and all a caller's table of candidates has room for. A chain with one
// record more is corrupt, and no key is placed past the table.
TEST(BlobTest, KeyCountIsBounded) {
    // Runs the largest chain that fits, 120 + 310 * 26 = 8180 bytes, and then one record more.
    for (int extras : {VRELCRYPTO_MAX_KEYS - 1, VRELCRYPTO_MAX_KEYS}) {
        SCOPED_TRACE(extras);
        const bool fits = extras < VRELCRYPTO_MAX_KEYS;
        zvtest::Chain c = zvtest::make_chain("pw", 7);
        bytes chain = c.data;
        for (int i = 0; i < extras; i++) {
            uint8_t locked[16], rec[VRELCRYPTO_XREC_SIZE];
            // These filler keys aren't locked with any phrase. "pw" still opens the chain through
            // the main blob, which is tried first.
            memset(locked, i & 0xff, sizeof(locked));
            ASSERT_EQ(vrelcrypto_xrec_encode(locked, 1, rec), 0);
            chain.insert(chain.end(), rec, rec + sizeof(rec));
        }
        uint64_t len = 0, size = 0;
        EXPECT_EQ(vrelcrypto_get_blob_size(chain.data(), chain.size(), &len, &size),
                  fits ? VRELCRYPTO_OK : VRELCRYPTO_CORRUPT);
        if (fits) {
            EXPECT_EQ(len, chain.size());
            EXPECT_EQ(size, 7u);
        }
        handle_ptr h = new_handle();
        // The table has exactly VRELCRYPTO_MAX_KEYS slots, so in the longer run one more key would
        // be written past its end.
        const uint8_t *cands[VRELCRYPTO_MAX_KEYS];
        int count = 0;
        EXPECT_EQ(vrelcrypto_extract_blob_mem(h.get(), chain.data(), chain.size(), "pw", nullptr,
                                              cands, &count, nullptr),
                  fits ? VRELCRYPTO_OK : VRELCRYPTO_CORRUPT);
        if (fits) {
            EXPECT_EQ(count, VRELCRYPTO_MAX_KEYS);
            EXPECT_EQ(cands[VRELCRYPTO_MAX_KEYS - 1], chain.data() + 24); // the main blob's, last
            EXPECT_EQ(memcmp(h->key, c.key, 16), 0);
        }
    }
}

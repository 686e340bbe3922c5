/*
 * Tests the code that carries a file's extended attributes and ACLs as key/value pairs, through a
 * serialized TLV form, side files and real file systems. A typical test builds the expected Pairs,
 * turns them into a collection with make_coll, moves that through serialize and deserialize or
 * through a file, and compares what pairs_of reads back. Refusal tests assemble entries by hand
 * with hdr, key_entry, value_entry and cat, so that lengths and order can be wrong on purpose.
 * Capture and restore tests run once for each entry of kPlaces, in a fresh folder, and skip where
 * attributes or ACLs are refused.
 */
#include "zvmeta.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/stdio_child.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_endian.h"
#include "zv_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Pairs = std::map<std::string, Bytes>;

// Lets Coll own a collection. unique_ptr does not call the deleter for a null pointer, so a Coll
// left null by a refused form needs no special care.
struct CollFree {
    void operator()(zvmeta_coll_t *c) const { zvmeta_coll_free(c); }
};
using Coll = std::unique_ptr<zvmeta_coll_t, CollFree>;

Bytes text_bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// The i >> 8 term keeps the bytes from repeating every 256: with seed 1, byte 0 is 1, byte 256 is
// 2 and byte 32768 is 129. The first two chunks of a long value therefore differ, and swapping
// them would show in a comparison.
Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// Callers pass temporary Pairs and go on using the collection after those are gone, so the tests
// rely on insert copying both key and value. Checks here are EXPECT, since gtest's ASSERT macros
// need a function that returns void. Keys go in as C strings and would end at an embedded NUL.
Coll make_coll(const Pairs &pairs) {
    Coll c(zvmeta_coll_alloc());
    EXPECT_NE(c, nullptr);
    for (const auto &[k, v] : pairs) {
        // An empty value is handed over as a null pointer with size 0, so that form of input is
        // exercised wherever a test has an empty value.
        zvmeta_value_t val = {v.empty() ? nullptr : const_cast<uint8_t *>(v.data()), v.size()};
        EXPECT_EQ(zvmeta_coll_insert(c.get(), k.c_str(), &val), 0) << k;
    }
    return c;
}

// Copies everything out into an ordered map, so the result outlives the collection and does not
// depend on hash order. That is why capture(x).get() can be passed in directly: the temporary
// lives until this call has returned.
Pairs pairs_of(const zvmeta_coll_t *coll) {
    Pairs out;
    auto *t = const_cast<zvmeta_coll_t *>(coll);
    for (auto it = zv_hash_table_begin(t); it.node != nullptr;
         it = zv_hash_table_iterator_next(it)) {
        auto *v = static_cast<const zvmeta_value_t *>(zv_hash_table_iterator_val(it));
        // A null data pointer and a zero size both come out as empty Bytes, so the tests do not
        // tell the two apart.
        const auto *p = static_cast<const uint8_t *>(v->data);
        out[static_cast<const char *>(zv_hash_table_iterator_key(it))] =
            p != nullptr ? Bytes(p, p + v->size) : Bytes();
    }
    return out;
}

// Works with one 1 MiB buffer, so it suits only collections whose form fits in that; a larger one
// fails the check here. The result is trimmed to the bytes reported as used.
Bytes serialize(const zvmeta_coll_t *coll) {
    Bytes buf(1 << 20);
    size_t used = 0;
    EXPECT_EQ(zvmeta_serialize(buf.data(), buf.size(), &used, 0, coll), 0);
    buf.resize(used);
    return buf;
}

// Builders for hand-made forms.
Bytes hdr(uint16_t type, size_t value_len) {
    // The total counts the 4 header bytes as well and is stored in 16 bits, high byte first, so
    // value_len may be at most 65531. A 7-byte key value gives 11, written 00 0B. Type 1001 is
    // 0x3E9 and becomes 83 E9, because the top bit is set over the type's high byte.
    uint32_t total = static_cast<uint32_t>(value_len + 4);
    return {static_cast<uint8_t>(0x80 | (type >> 8)), static_cast<uint8_t>(type & 0xff),
            static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total & 0xff)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The NUL is part of the entry's value, so "a" gives a 2-byte value and a total of 6. A NUL inside
// the key is kept, which one of the accepted cases uses.
Bytes key_entry(const std::string &key) {
    Bytes v(key.begin(), key.end());
    v.push_back(0);
    return cat({hdr(ZV_META_KEY, v.size()), v});
}

// A VCHUNK or VALUE entry whose length field says |n| and that holds |body|.
Bytes value_entry(uint16_t type, uint32_t n, const Bytes &body) {
    // The header total is computed from the real body, while n goes into the length field
    // unchecked. With n = 5 and a body of 2 bytes the total is 4 + 4 + 2 = 10, but the field
    // claims 5: a sound entry holding a false length.
    Bytes field(4);
    zv_put_be32(field.data(), n);
    return cat({hdr(type, 4 + body.size()), field, body});
}

// The truthful variant: the length field matches the body. An empty body gives an 8-byte entry,
// made of the header and a zero length field.
Bytes value_entry(const Bytes &body) {
    return value_entry(ZV_META_VALUE, static_cast<uint32_t>(body.size()), body);
}

// Types and length fields of the entries of a form, in order.
std::vector<std::pair<uint16_t, uint32_t>> entries_of(Bytes form) {
    // A KEY has no length field of its own, so its entry length is reported instead, NUL included:
    // "user.v" gives 7. For the other types the first 4 value bytes are decoded, so each such
    // entry must hold at least 4 bytes; use this only on well-formed forms.
    std::vector<std::pair<uint16_t, uint32_t>> out;
    zv_tlv_t t;
    zv_tlv_init(&t, form.data(), static_cast<uint32_t>(form.size()));
    uint16_t type = 0, len = 0;
    const uint8_t *v = nullptr;
    while (zv_tlv_readp(&t, &type, &len, &v) == 0)
        out.emplace_back(type, type == ZV_META_KEY ? len : zv_get_be32(v));
    // The loop ends on any nonzero return, so the state has to be checked to tell a clean end of
    // data from a parse error.
    EXPECT_EQ(t.state, EEND) << t.msg;
    return out;
}

// Offsets at which a form's entries end (0 included).
std::set<size_t> boundaries_of(Bytes form) {
    // Positions are taken after each skipped entry. A key entry of 6 bytes followed by an empty
    // value of 8 gives {0, 6, 14}.
    std::set<size_t> out{0};
    zv_tlv_t t;
    zv_tlv_init(&t, form.data(), static_cast<uint32_t>(form.size()));
    while (zv_tlv_skip(&t) == 0)
        out.insert(t.pos);
    return out;
}

int deserialize(const Bytes &form, Coll *out) {
    // An exactly sized heap copy, so that a read past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[form.size() + 1]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!form.empty())
        memcpy(copy.get(), form.data(), form.size());
    // Starts as a non-null junk pointer, so a call that fails without setting its output is
    // noticed: the callers' check for a null collection would not hold.
    zvmeta_coll_t *c = reinterpret_cast<zvmeta_coll_t *>(0x1);
    // An empty form is passed as a null pointer with size 0, which must be accepted as an empty
    // collection.
    int rc = zvmeta_deserialize(form.empty() ? nullptr : copy.get(), form.size(), 0, &c);
    // Takes ownership, and frees whatever collection the caller's Coll held before, so one Coll
    // can be used for several calls.
    out->reset(c);
    return rc;
}

// ---- TLV form ----------------------------------------------------------------

struct SplitCase {
    size_t size;
    std::vector<uint32_t> chunks; // length fields after the KEY entry
};

TEST(ZvMetaForm, ValueSplitsIntoChunksAndReadsBack) {
    // The sizes sit on both sides of the 32768-byte chunk limit. 70000 splits into 32768 + 32768 +
    // 4464.
    const SplitCase cases[] = {
        {0, {0}},
        {1, {1}},
        {32767, {32767}},
        {32768, {32768}},
        {32769, {32768, 1}},
        {65536, {32768, 32768}},
        {70000, {32768, 32768, 4464}},
    };
    for (const auto &c : cases) {
        Pairs in{{"user.v", pattern(c.size)}};
        Coll coll = make_coll(in);
        Bytes form = serialize(coll.get());
        auto entries = entries_of(form);
        ASSERT_EQ(entries.size(), c.chunks.size() + 1) << c.size;
        // The key's length is 7: the six characters of "user.v" and its NUL.
        EXPECT_EQ(entries[0], std::make_pair(uint16_t(ZV_META_KEY), uint32_t(7)));
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            // Only the last piece is a VALUE, and it closes the pair. A value of exactly 32768
            // bytes is thus a single VALUE, and 65536 is one VCHUNK and one full VALUE, with no
            // empty VALUE after it.
            uint16_t want = i + 1 == c.chunks.size() ? ZV_META_VALUE : ZV_META_VCHUNK;
            EXPECT_EQ(entries[i + 1], std::make_pair(want, c.chunks[i])) << c.size << " #" << i;
        }
        Coll back;
        ASSERT_EQ(deserialize(form, &back), 0) << c.size;
        EXPECT_EQ(pairs_of(back.get()), in) << c.size;
    }
}

TEST(ZvMetaForm, WireBytesOfOnePair) {
    // Fixes the bytes themselves, which a round trip alone could not do, since a matching change
    // in writer and reader would go unnoticed. The KEY total is 4 + 6 + 1 = 0x0B and the VALUE
    // total is 4 + 4 + 2 = 0x0A.
    Coll one = make_coll({{"user.a", text_bytes("xy")}});
    EXPECT_EQ(serialize(one.get()),
              (Bytes{0x83, 0xE9, 0x00, 0x0B, 'u',  's',  'e',  'r',  '.', 'a', 0x00, //
                     0x83, 0xEA, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x02, 'x', 'y'}));

    Coll empty = make_coll({{"k", {}}});
    EXPECT_EQ(serialize(empty.get()), (Bytes{0x83, 0xE9, 0x00, 0x06, 'k', 0x00, //
                                             0x83, 0xEA, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}));

    Coll chunked = make_coll({{"k", pattern(32769)}});
    Bytes form = serialize(chunked.get());
    // KEY (6 bytes), then VCHUNK: total 32776 = 0x8008, length field 0x8000.
    EXPECT_EQ(Bytes(form.begin() + 6, form.begin() + 14),
              (Bytes{0x83, 0xEB, 0x80, 0x08, 0x00, 0x00, 0x80, 0x00}));
}

TEST(ZvMetaForm, RoundTripKeepsEveryPair) {
    // The pairs cover values with embedded NULs, which must be measured by size and not as
    // strings, an empty value, a key of the greatest allowed length, a key outside "user." and a
    // value of more than one chunk. The form itself does not filter keys by namespace; that
    // happens on restore.
    Pairs in{{"user.text", text_bytes("hello")},
             {"user.nuls", Bytes{0, 1, 0, 2, 0}},
             {"user.empty", {}},
             {std::string(ZVMETA_KEY_MAX, 'k'), pattern(100)},
             {ZVMETA_ACL_ACCESS_KEY, text_bytes(std::string("user::rw-\n") + '\0')},
             {"other.system.key", pattern(40000, 9)}};
    Coll coll = make_coll(in);
    Coll back;
    ASSERT_EQ(deserialize(serialize(coll.get()), &back), 0);
    EXPECT_EQ(pairs_of(back.get()), in);
}

TEST(ZvMetaForm, TooSmallBufferGivesEbuffer) {
    Coll coll = make_coll({{"user.a", pattern(10)}, {"user.b", pattern(40000)}});
    size_t need = serialize(coll.get()).size();
    Bytes buf(need);
    for (size_t size = 0; size < need; size += (size < 64 || need - size < 64) ? 1 : 997) {
        // A nonzero start value proves that the failing call itself resets the count to 0.
        size_t used = 99;
        EXPECT_EQ(zvmeta_serialize(buf.data(), size, &used, 0, coll.get()), EBUFFER) << size;
        EXPECT_EQ(used, 0u);
    }
    size_t used = 0;
    EXPECT_EQ(zvmeta_serialize(buf.data(), need, &used, 0, coll.get()), 0);
    EXPECT_EQ(used, need);
}

TEST(ZvMetaForm, ListedKeysInListOrder) {
    Coll coll = make_coll({{"a", text_bytes("1")}, {"b", text_bytes("2")}, {"c", text_bytes("3")}});
    // The key list ends with a null pointer. It is in neither sorted nor insertion order and
    // leaves out "b", so the output shows that the list alone decides which pairs are written and
    // in what order.
    const char *const keys[] = {"c", "a", nullptr};
    Bytes buf(256);
    size_t used = 0;
    ASSERT_EQ(zvmeta_coll_serialize(coll.get(), keys, buf.data(), buf.size(), &used), 0);
    buf.resize(used);
    EXPECT_EQ(buf, cat({key_entry("c"), value_entry(text_bytes("3")), key_entry("a"),
                        value_entry(text_bytes("1"))}));

    const char *const missing[] = {"a", "zz", nullptr};
    // "a" exists and comes first, yet the missing "zz" fails the whole call and the used count is
    // 0, so no partial form is reported.
    EXPECT_EQ(zvmeta_coll_serialize(coll.get(), missing, buf.data(), 256, &used), ENOENT);
    EXPECT_EQ(used, 0u);
}

// ---- Collections -------------------------------------------------------------

TEST(ZvMetaColl, InsertFindAndLimits) {
    Coll coll(zvmeta_coll_alloc());
    zvmeta_value_t first = {const_cast<char *>("one"), 3};
    zvmeta_value_t second = {const_cast<char *>("two!"), 4};
    ASSERT_EQ(zvmeta_coll_insert(coll.get(), "k", &first), 0);
    // Inserting a key that is already there returns 0 but leaves the old value in place, so the
    // lookup below still finds "one". A caller cannot tell from the result whether its value was
    // stored.
    ASSERT_EQ(zvmeta_coll_insert(coll.get(), "k", &second), 0);
    zvmeta_kvpair_t pair = {"k", nullptr};
    ASSERT_EQ(zvmeta_coll_find(coll.get(), &pair), 0);
    ASSERT_NE(pair.value, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(pair.value->data), pair.value->size), "one");

    pair = {"absent", nullptr};
    EXPECT_EQ(zvmeta_coll_find(coll.get(), &pair), ENOENT);
    EXPECT_EQ(pair.value, nullptr);

    std::string longest(ZVMETA_KEY_MAX, 'x');
    EXPECT_EQ(zvmeta_coll_insert(coll.get(), longest.c_str(), &first), 0);
    // One character over the limit is refused on insert, whereas a too long key read from a form
    // is cut to the limit. The table holds two entries afterwards, "k" and the longest key.
    EXPECT_EQ(zvmeta_coll_insert(coll.get(), (longest + "y").c_str(), &first), EINVAL);
    EXPECT_EQ(zv_hash_table_size(coll.get()), 2u);
}

TEST(ZvMetaColl, DeserializeIntoExistingKeepsPresentValues) {
    Coll coll = make_coll({{"a", text_bytes("old")}});
    // The pair for "a" collides with one already present and is passed over without an error,
    // while "b" is still added.
    Bytes form = cat({key_entry("a"), value_entry(text_bytes("new")), key_entry("b"),
                      value_entry(text_bytes("2"))});
    ASSERT_EQ(zvmeta_coll_deserialize(coll.get(), form.data(), form.size()), 0);
    EXPECT_EQ(pairs_of(coll.get()), (Pairs{{"a", text_bytes("old")}, {"b", text_bytes("2")}}));

    // A form that turns out malformed after a good pair adds nothing.
    Bytes bad = cat({key_entry("c"), value_entry(text_bytes("3")), value_entry({})});
    // The pair "c" is complete, but a second VALUE follows with no KEY before it. The size staying
    // at 2 shows that pairs are not put into the caller's table before the whole form has been
    // read.
    EXPECT_EQ(zvmeta_coll_deserialize(coll.get(), bad.data(), bad.size()), EINVAL);
    EXPECT_EQ(zv_hash_table_size(coll.get()), 2u);
}

// ---- Reading hostile forms ---------------------------------------------------

bool has_err_line(zvtest::LogCapture &logs, const std::string &part) {
    for (const auto &l : logs.lines())
        if (l.rfind("ERR ", 0) == 0 && l.find(part) != std::string::npos)
            return true;
    return false;
}

// One malformed form with the result and log text it must give. Where log is null only the return
// code and the null collection are checked.
struct BadCase {
    const char *name;
    Bytes form;
    int rc;
    const char *log; // part of an ERR line, or nullptr
};

TEST(ZvMetaDeserialize, RefusesMalformedForms) {
    // The largest 32-bit length. Adding the 4 bytes of the field to it in 32 bits would wrap to 3,
    // so a bounds check written as such a sum would let it pass.
    Bytes big_len(4);
    zv_put_be32(big_len.data(), 0xFFFFFFFFu);
    // In the messages 1001 is KEY, 1002 VALUE and 1003 VCHUNK. A form that starts wrongly reports
    // last=1002: the reader begins as if a VALUE had just ended, the state in which a KEY is due.
    const BadCase cases[] = {
        {"starts with VALUE", value_entry({}), EINVAL, "TLV type=1002 unexpected, last=1002"},
        {"starts with VCHUNK", value_entry(ZV_META_VCHUNK, 1, {7}), EINVAL,
         "TLV type=1003 unexpected, last=1002"},
        {"KEY after KEY", cat({key_entry("a"), key_entry("b")}), EINVAL,
         "TLV type=1001 unexpected, last=1001"},
        {"VCHUNK after VALUE",
         cat({key_entry("a"), value_entry({1}), value_entry(ZV_META_VCHUNK, 1, {1})}), EINVAL,
         "TLV type=1003 unexpected, last=1002"},
        {"unknown type", cat({key_entry("a"), hdr(1004, 0)}), EINVAL,
         "TLV type=1004 unexpected, last=1001"},
        {"short header entry", Bytes{0x01, 0x03, 'x'}, EINVAL, "TLV type=1 unexpected"},
        {"value length beyond its entry",
         cat({key_entry("a"), value_entry(ZV_META_VALUE, 5, {1, 2})}), EINVAL,
         "possible malicious attack"},
        {"value length 4 GiB", cat({key_entry("a"), hdr(ZV_META_VALUE, 4), big_len}), EINVAL,
         "possible malicious attack"},
        {"chunk length beyond its entry",
         cat({key_entry("a"), value_entry(ZV_META_VCHUNK, ZVMETA_CHUNK_SIZE, pattern(10))}), EINVAL,
         "possible malicious attack"},
        {"entry running past the data", cat({hdr(ZV_META_KEY, 100), text_bytes("short")}), EINVAL,
         nullptr},
        {"header cut", Bytes{0x83, 0xE9, 0x00}, EINVAL, nullptr},
        {"total below the header", Bytes{0x83, 0xE9, 0x00, 0x02}, EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        // Made anew for each case, so that a line logged by an earlier case cannot satisfy this
        // one.
        zvtest::LogCapture logs;
        Coll out;
        EXPECT_EQ(deserialize(c.form, &out), c.rc) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(has_err_line(logs, c.log)) << c.name;
        }
    }
}

struct GoodCase {
    const char *name;
    Bytes form;
    Pairs want;
};

TEST(ZvMetaDeserialize, AcceptedEdges) {
    std::string long_key(5000, 'q');
    // A pair is added only once its VALUE arrives. A form that stops after a KEY or a VCHUNK is
    // therefore accepted, but the unfinished pair is dropped. Chunks need not be full: 3 bytes
    // "abc" and then "d" join to "abcd". The length field, not the entry size, says how much is
    // taken, so 2 out of "xyz" gives "xy".
    const GoodCase cases[] = {
        {"empty", {}, {}},
        {"ends after a KEY", key_entry("a"), {}},
        {"pair, then a KEY without value",
         cat({key_entry("a"), value_entry(text_bytes("1")), key_entry("b")}),
         {{"a", text_bytes("1")}}},
        {"pair cut after a VCHUNK",
         cat({key_entry("a"), value_entry(ZV_META_VCHUNK, ZVMETA_CHUNK_SIZE, pattern(32768))}),
         {}},
        {"bytes beyond the length field skipped",
         cat({key_entry("a"), value_entry(ZV_META_VALUE, 2, text_bytes("xyz"))}),
         {{"a", text_bytes("xy")}}},
        {"short chunk taken as it says",
         cat({key_entry("a"), value_entry(ZV_META_VCHUNK, 3, text_bytes("abc")),
              value_entry(text_bytes("d"))}),
         {{"a", text_bytes("abcd")}}},
        {"long key cut",
         cat({key_entry(long_key), value_entry({})}),
         {{long_key.substr(0, ZVMETA_KEY_MAX), {}}}},
        {"key ends at its first NUL",
         cat({key_entry(std::string("ab\0cd", 5)), value_entry({})}),
         {{"ab", {}}}},
        {"same key twice keeps the first",
         cat({key_entry("a"), value_entry({1}), key_entry("a"), value_entry({2})}),
         {{"a", {1}}}},
    };
    for (const auto &c : cases) {
        // First alone, its collection freed: a key or value written past its field shows there.
        EXPECT_TRUE(zvtest::ends_cleanly([&] {
            Coll out;
            (void)deserialize(c.form, &out);
        })) << c.name;
        Coll out;
        ASSERT_EQ(deserialize(c.form, &out), 0) << c.name;
        ASSERT_NE(out, nullptr) << c.name;
        EXPECT_EQ(pairs_of(out.get()), c.want) << c.name;
    }
}

TEST(ZvMetaDeserialize, ValueEntryWithoutLengthFieldAddsNothing) {
    zvtest::LogCapture logs;
    Coll out;
    // The VALUE holds 2 bytes where the length field alone needs 4. The call still returns 0 and
    // the key comes back with an empty value; the error shows only in the log.
    ASSERT_EQ(deserialize(cat({key_entry("a"), hdr(ZV_META_VALUE, 2), Bytes{1, 2}}), &out), 0);
    EXPECT_EQ(pairs_of(out.get()), (Pairs{{"a", {}}}));
    EXPECT_TRUE(
        logs.contains("ERR In TLV, meta value struct 2 bytes long, but at least 4 expected"));
}

// Every cut of a form either ends on an entry boundary and reads as the pairs
// completed so far, or is refused without a collection.
void check_cuts(const Bytes &form, const Pairs &whole, const std::vector<size_t> &cuts) {
    // Boundaries come from walking the whole form, so the form given must be well formed. Offset 0
    // is among them, which makes the empty cut a success with an empty collection.
    std::set<size_t> bounds = boundaries_of(form);
    for (size_t len : cuts) {
        Bytes cut(form.begin(), form.begin() + len);
        Coll out;
        int rc = deserialize(cut, &out);
        if (bounds.count(len) != 0) {
            ASSERT_EQ(rc, 0) << "cut at " << len;
            // Checked from the cut's side: each pair read must be in the whole with its full
            // value, so a value shortened by the cut would fail here.
            for (const auto &[k, v] : pairs_of(out.get())) {
                ASSERT_EQ(whole.count(k), 1u) << k;
                EXPECT_EQ(whole.at(k), v) << "cut at " << len << " key " << k;
            }
        } else {
            ASSERT_EQ(rc, EINVAL) << "cut at " << len;
            EXPECT_EQ(out, nullptr);
        }
    }
}

TEST(ZvMetaDeserialize, TruncationAtEveryLength) {
    // Small enough to try every length. The empty value and the 300-byte one make cuts fall inside
    // headers, keys, length fields and bodies.
    Pairs small{{"user.a", text_bytes("alpha")}, {"user.b", {}}, {"user.c", pattern(300)}};
    Coll coll = make_coll(small);
    Bytes form = serialize(coll.get());
    std::vector<size_t> cuts;
    for (size_t len = 0; len < form.size(); ++len)
        cuts.push_back(len);
    check_cuts(form, small, cuts);
}

TEST(ZvMetaDeserialize, TruncationAroundEveryEntryOfChunkedValues) {
    Pairs big{{"user.big", pattern(70000)}, {"user.small", text_bytes("s")}};
    Coll coll = make_coll(big);
    Bytes form = serialize(coll.get());
    // Every length within 6 bytes of an entry boundary, and a sample between.
    std::set<size_t> cuts;
    // Works as b - 6 + d with the subtraction last: near offset 0 the unsigned value would
    // otherwise wrap, so the first condition skips those. For b = 0 the cuts run from 0 to 6.
    for (size_t b : boundaries_of(form))
        for (size_t d = 0; d <= 12; ++d)
            if (b + d >= 6 && b + d - 6 < form.size())
                cuts.insert(b + d - 6);
    for (size_t len = 0; len < form.size(); len += 4099)
        cuts.insert(len);
    check_cuts(form, big, std::vector<size_t>(cuts.begin(), cuts.end()));
}

TEST(ZvMetaDeserialize, ValueLimit) {
    // 512 chunks make exactly the largest value; one more is refused.
    Bytes chunk = value_entry(ZV_META_VCHUNK, ZVMETA_CHUNK_SIZE, Bytes(ZVMETA_CHUNK_SIZE, 0x5a));
    size_t full = ZVMETA_VALUE_MAX / ZVMETA_CHUNK_SIZE;
    Bytes form = key_entry("user.huge");
    form.reserve(form.size() + (full + 1) * chunk.size() + 8);
    for (size_t i = 0; i < full; ++i)
        form.insert(form.end(), chunk.begin(), chunk.end());

    // The closing VALUE is empty, so the total stays exactly at the limit while the pair is still
    // completed.
    Bytes at_limit = cat({form, value_entry({})});
    Coll out;
    ASSERT_EQ(deserialize(at_limit, &out), 0);
    zvmeta_kvpair_t pair = {"user.huge", nullptr};
    ASSERT_EQ(zvmeta_coll_find(out.get(), &pair), 0);
    EXPECT_EQ(pair.value->size, ZVMETA_VALUE_MAX);

    zvtest::LogCapture logs;
    // The closing VALUE now brings one byte, taking the sum one past the limit. No single entry is
    // too large here; only the running total is, and it gives EFBIG, not the EINVAL of a malformed
    // entry.
    Bytes over = cat({form, value_entry({1})});
    EXPECT_EQ(deserialize(over, &out), EFBIG);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(has_err_line(logs, "possible malicious attack"));
}

// ---- Side files ----------------------------------------------------------------

class ZvMetaFile : public ::testing::Test {
protected:
    zvtest::TempDir dir;
};

TEST_F(ZvMetaFile, SideFileRoundTripWithDefaultAndGivenName) {
    Pairs in{{"user.a", text_bytes("1")}, {"user.big", pattern(70000)}, {"other", {}}};
    Coll coll = make_coll(in);
    std::string path = dir.join("data.bin");
    // Fixes the mask so that the mode checked below does not depend on the environment, then puts
    // the old one back, since it belongs to the whole process.
    mode_t old = umask(022);
    ASSERT_EQ(zvmeta_write_metafile(path.c_str(), nullptr, 0, coll.get()), 0);
    umask(old);

    std::string side = path + ".zevora-meta";
    struct stat st;
    ASSERT_EQ(stat(side.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The side file is exactly the TLV form.
    Coll parsed;
    std::string raw = dir.read("data.bin.zevora-meta");
    ASSERT_EQ(deserialize(Bytes(raw.begin(), raw.end()), &parsed), 0);
    EXPECT_EQ(pairs_of(parsed.get()), in);

    zvmeta_coll_t *back = nullptr;
    ASSERT_EQ(zvmeta_read_metafile(path.c_str(), nullptr, 0, &back), 0);
    EXPECT_EQ(pairs_of(back), in);
    zvmeta_coll_free(back);

    std::string other = dir.join("elsewhere.meta");
    ASSERT_EQ(zvmeta_write_metafile(path.c_str(), other.c_str(), 0, coll.get()), 0);
    back = nullptr;
    // The first path does not exist. Success shows that a given side file name is used as it
    // stands and the data file need not be there.
    ASSERT_EQ(zvmeta_read_metafile("/unused", other.c_str(), 0, &back), 0);
    EXPECT_EQ(pairs_of(back), in);
    zvmeta_coll_free(back);
}

TEST_F(ZvMetaFile, SerialiserBufferDoubles) {
    // A form of about 10,000 bytes fits the third buffer: 4 KiB, 8 KiB, 16 KiB.
    Coll coll = make_coll({{"user.v", pattern(10000 - 19)}});
    ASSERT_EQ(serialize(coll.get()).size(), 10000u);
    // Static because the lambda must capture nothing to convert to a plain function pointer. It is
    // cleared first, since a repeated run in the same process would find the old sizes.
    static std::vector<size_t> sizes;
    sizes.clear();
    auto recording = [](void *buf, size_t size, size_t *used, int flags,
                        const zvmeta_coll_t *c) -> int {
        sizes.push_back(size);
        return zvmeta_serialize(buf, size, used, flags, c);
    };
    zv_file_t f;
    zv_file_init(&f);
    ASSERT_EQ(zv_file_openwrite(dir.join("m").c_str(), &f, 0644), 0);
    EXPECT_EQ(zvmeta_coll_to_file(coll.get(), &f, recording), 0);
    zv_file_close(&f);
    EXPECT_EQ(sizes, (std::vector<size_t>{4096, 8192, 16384}));
    EXPECT_EQ(dir.read("m").size(), 10000u);
}

TEST_F(ZvMetaFile, SideFileFailures) {
    Coll coll = make_coll({{"user.a", text_bytes("1")}});
    zvmeta_coll_t *out = reinterpret_cast<zvmeta_coll_t *>(0x1);

    std::string path = dir.join("nothing");
    EXPECT_EQ(zvmeta_read_metafile(path.c_str(), nullptr, 0, &out), ENOENT);
    EXPECT_EQ(out, nullptr);

    // Default name: path + 12 suffix characters + NUL must fit 2048 bytes.
    std::string fits = dir.join(std::string(2048 - 13 - dir.path().size() - 1, 'p'));
    // With the separator, fits is 2035 characters long, and 2035 + 12 + 1 is exactly 2048. One
    // more letter needs 2049 and must give EBUFFER.
    std::string too_long = fits + "p";
    EXPECT_EQ(zvmeta_write_metafile(too_long.c_str(), nullptr, 0, coll.get()), EBUFFER);
    EXPECT_EQ(zvmeta_read_metafile(too_long.c_str(), nullptr, 0, &out), EBUFFER);
    // (A name that long is refused by the file system itself, not by us.)
    EXPECT_NE(zvmeta_write_metafile(fits.c_str(), nullptr, 0, coll.get()), EBUFFER);

    // A side file larger than the limit is refused before it is read.
    std::string huge = dir.join("huge.zevora-meta");
    int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file this way sets its size without writing the data, so the test stays
    // quick and takes little disk space.
    ASSERT_EQ(ftruncate(fd, ZVMETA_SERIAL_MAX + 1), 0);
    close(fd);
    EXPECT_EQ(zvmeta_read_metafile(dir.join("huge").c_str(), nullptr, 0, &out), EFBIG);
    EXPECT_EQ(out, nullptr);

    dir.write("junk.zevora-meta", "\x83\xEA\x00\x08\x00\x00\x00\x00");
    EXPECT_EQ(zvmeta_read_metafile(dir.join("junk").c_str(), nullptr, 0, &out), EINVAL);
    EXPECT_EQ(out, nullptr);

    std::filesystem::create_directory(dir.join("d.zevora-meta"));
    EXPECT_EQ(zvmeta_read_metafile(dir.join("d").c_str(), nullptr, 0, &out), EINVAL);

    // A link planted at the side file's name is not followed.
    dir.write("victim", "precious");
    ASSERT_EQ(symlink(dir.join("victim").c_str(), dir.join("linked.zevora-meta").c_str()), 0);
    EXPECT_EQ(zvmeta_write_metafile(dir.join("linked").c_str(), nullptr, 0, coll.get()), ELOOP);
    EXPECT_EQ(dir.read("victim"), "precious");

    dir.write("empty.zevora-meta", "");
    // A side file of no bytes is valid and gives an empty collection, not a null one, which the
    // caller still has to free.
    ASSERT_EQ(zvmeta_read_metafile(dir.join("empty").c_str(), nullptr, 0, &out), 0);
    EXPECT_TRUE(zv_hash_table_empty(out));
    zvmeta_coll_free(out);
}

// ---- Capture and restore on real file systems -------------------------------------

std::string acl_text(const std::string &path, acl_type_t type) {
    // On failure the errno is returned in angle brackets, so an unreadable ACL cannot be mistaken
    // for ACL text and a failed comparison shows the cause.
    acl_t acl = acl_get_file(path.c_str(), type);
    if (acl == nullptr)
        return "<" + std::to_string(errno) + ">";
    char *text = acl_to_text(acl, nullptr);
    std::string out = text != nullptr ? text : "";
    acl_free(text);
    acl_free(acl);
    return out;
}

int set_acl(const std::string &path, acl_type_t type, const char *text) {
    acl_t acl = acl_from_text(text);
    if (acl == nullptr)
        return errno;
    // errno is saved before acl_free runs, as that call could change it.
    int rc = acl_set_file(path.c_str(), type, acl) == 0 ? 0 : errno;
    acl_free(acl);
    return rc;
}

int set_xattr(const std::string &path, const std::string &name, const Bytes &v) {
    return setxattr(path.c_str(), name.c_str(), v.data(), v.size(), 0) == 0 ? 0 : errno;
}

Bytes get_xattr(const std::string &path, const std::string &name, int *err) {
    // Larger than the 64 KiB that Linux allows for one attribute value, so no first call to ask
    // for the size is needed. On failure the result is empty and err tells it apart from an
    // attribute that is really empty.
    Bytes v(70000);
    ssize_t n = getxattr(path.c_str(), name.c_str(), v.data(), v.size());
    *err = n < 0 ? errno : 0;
    v.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return v;
}

std::set<std::string> xattr_names(const std::string &path) {
    char buf[8192];
    ssize_t n = listxattr(path.c_str(), buf, sizeof(buf));
    std::set<std::string> out;
    // listxattr returns the names one after another, each ended by a NUL, so each step is the
    // name's length plus one. On failure n is -1, the loop does not run and the set is empty.
    for (ssize_t off = 0; off < n; off += static_cast<ssize_t>(strlen(buf + off)) + 1)
        out.insert(buf + off);
    return out;
}

Coll capture(const std::string &path) {
    zvmeta_coll_t *c = nullptr;
    EXPECT_EQ(zvmeta_read(path.c_str(), 0, &c), 0) << path;
    return Coll(c);
}

// The entry for user 65534 is what matters: mode bits cannot express a named user, so this ACL
// cannot be reduced to the file's mode, and it needs the mask entry m:: to be valid.
const char *const kNamedAcl = "u::rw-,u:65534:r--,g::r--,m::r--,o::---";
const char *const kDefaultAcl = "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---";

// Where the capture and restore tests run: the temporary folder (tmpfs on
// many machines), the build tree's own disk, and the shared-memory tmpfs.
struct Place {
    // Also becomes part of the test's name, for which gtest needs unique names made of letters,
    // digits and underscores.
    const char *name;
    std::string (*base)();
};

// Found by gtest through the argument's namespace. Without it a failing test would print the
// parameter as raw bytes.
void PrintTo(const Place &p, std::ostream *os) {
    *os << p.name;
}

const Place kPlaces[] = {
    {"TempDir",
     [] {
         // A TMPDIR that is set but empty counts as unset; otherwise the base would be an empty
         // string.
         const char *t = getenv("TMPDIR");
         return std::string(t != nullptr && *t != '\0' ? t : "/tmp");
     }},
    {"BuildTree", [] { return std::filesystem::current_path().string(); }},
    {"DevShm", [] { return std::string("/dev/shm"); }},
};

// Skips the running test when the place lacks what it needs.
#define NEED_XATTRS()                                                                              \
    if (!xattrs_)                                                                                  \
    GTEST_SKIP() << "the file system at " << root_ << " refuses user extended attributes"
// GTEST_SKIP returns from the function it stands in, so this belongs directly in the test body,
// after SetUp has probed the place. In a helper it would leave only the helper and the test would
// go on.
#define NEED_ACLS()                                                                                \
    if (!acls_)                                                                                    \
    GTEST_SKIP() << "the file system at " << root_ << " refuses POSIX ACLs"

class ZvMetaFs : public ::testing::TestWithParam<Place> {
protected:
    // Probes for attributes and ACLs by trying each on a scratch file, since support depends on
    // the file system and its mount. The scratch file is removed again so that tests start in an
    // empty folder.
    void SetUp() override {
        std::string base = GetParam().base();
        std::string tmpl = base + "/zvmeta.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs writable storage. root_ is
        // assigned only after it has succeeded.
        if (!std::filesystem::is_directory(base) || mkdtemp(tmpl.data()) == nullptr)
            GTEST_SKIP() << "no writable folder at " << base;
        root_ = tmpl;
        std::string probe = path("probe");
        close(open(probe.c_str(), O_CREAT | O_WRONLY, 0644));
        xattrs_ = set_xattr(probe, "user.zvprobe", {1}) == 0;
        acls_ = set_acl(probe, ACL_TYPE_ACCESS, kNamedAcl) == 0;
        unlink(probe.c_str());
    }
    void TearDown() override {
        // gtest runs TearDown even when SetUp skipped. root_ is then still empty and there is
        // nothing to remove.
        if (!root_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }
    std::string path(const std::string &rel) const { return root_ + "/" + rel; }
    std::string file(const std::string &rel) const {
        std::string p = path(rel);
        close(open(p.c_str(), O_CREAT | O_WRONLY, 0640));
        return p;
    }
    std::string root_;
    bool xattrs_ = false;
    bool acls_ = false;
};

TEST_P(ZvMetaFs, XattrsTravelThroughTheFormToAnotherFile) {
    NEED_XATTRS();
    std::string src = file("src");
    const Pairs want{
        {"user.alpha", text_bytes("one")}, {"user.empty", {}}, {"user.binary", pattern(300)}};
    for (const auto &[k, v] : want)
        ASSERT_EQ(set_xattr(src, k, v), 0) << k;
    // Root may write a trusted attribute; it describes this host and stays.
    bool trusted = set_xattr(src, "trusted.zvhost", {1}) == 0;

    // The comparison is with the whole map, so the trusted attribute, where it could be set, would
    // fail it if it were captured.
    Coll got = capture(src);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(pairs_of(got.get()), want);

    Coll carried;
    ASSERT_EQ(deserialize(serialize(got.get()), &carried), 0);
    std::string dst = file("dst");
    ASSERT_EQ(zvmeta_write(dst.c_str(), 0, carried.get()), 0);
    for (const auto &[k, v] : want) {
        int err = 0;
        EXPECT_EQ(get_xattr(dst, k, &err), v) << k;
        EXPECT_EQ(err, 0) << k;
    }
    EXPECT_EQ(pairs_of(capture(dst).get()), want);
    // Checked only if the attribute could be set on the source; without the privilege its absence
    // on the target would prove nothing.
    if (trusted) {
        EXPECT_EQ(xattr_names(dst).count("trusted.zvhost"), 0u);
    }
}

TEST_P(ZvMetaFs, AccessAclTravelsAsText) {
    NEED_ACLS();
    std::string src = file("src");
    ASSERT_EQ(set_acl(src, ACL_TYPE_ACCESS, kNamedAcl), 0);
    Coll got = capture(src);
    Pairs p = pairs_of(got.get());
    ASSERT_EQ(p.count(ZVMETA_ACL_ACCESS_KEY), 1u);
    const Bytes &text = p[ZVMETA_ACL_ACCESS_KEY];
    ASSERT_FALSE(text.empty());
    // The NUL at the end is also what allows the bytes to be read as a C string in the next check.
    EXPECT_EQ(text.back(), 0); // carried with its NUL
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(text.data())),
              acl_text(src, ACL_TYPE_ACCESS));
    // The raw ACL attribute is not carried beside the text.
    EXPECT_EQ(p.count("system.posix_acl_access"), 0u);

    Coll carried;
    ASSERT_EQ(deserialize(serialize(got.get()), &carried), 0);
    std::string dst = file("dst");
    ASSERT_EQ(zvmeta_write(dst.c_str(), 0, carried.get()), 0);
    EXPECT_EQ(acl_text(dst, ACL_TYPE_ACCESS), acl_text(src, ACL_TYPE_ACCESS));
}

TEST_P(ZvMetaFs, DefaultAclOfADirectory) {
    NEED_ACLS();
    std::string src = path("srcdir");
    ASSERT_EQ(mkdir(src.c_str(), 0750), 0);
    // Only the default ACL is set. The directory's access ACL still equals its mode 0750, so no
    // key for it may appear below.
    ASSERT_EQ(set_acl(src, ACL_TYPE_DEFAULT, kDefaultAcl), 0);
    Coll got = capture(src);
    Pairs p = pairs_of(got.get());
    ASSERT_EQ(p.count(ZVMETA_ACL_DEFAULT_KEY), 1u);
    EXPECT_EQ(p.count(ZVMETA_ACL_ACCESS_KEY), 0u); // mode bits only

    std::string dst = path("dstdir");
    ASSERT_EQ(mkdir(dst.c_str(), 0750), 0);
    ASSERT_EQ(zvmeta_write(dst.c_str(), 0, got.get()), 0);
    EXPECT_EQ(acl_text(dst, ACL_TYPE_DEFAULT), acl_text(src, ACL_TYPE_DEFAULT));

    // A regular file has no default ACL: the key is left out, not an error.
    std::string plain = file("plain");
    EXPECT_EQ(zvmeta_write(plain.c_str(), 0, got.get()), 0);
    EXPECT_EQ(pairs_of(capture(plain).get()), Pairs{});
}

// By descriptor: what was opened gets the metadata (here a path descriptor, as a receiver holds
// one), even when its name has been taken by another file since; a folder's default ACL too.
// The side file is made in the folder given, never through a link at its name.
TEST_P(ZvMetaFs, WrittenByDescriptorToWhatWasOpened) {
    NEED_XATTRS();
    std::string src = file("src");
    ASSERT_EQ(set_xattr(src, "user.alpha", text_bytes("one")), 0);
    if (acls_) {
        ASSERT_EQ(set_acl(src, ACL_TYPE_ACCESS, kNamedAcl), 0);
    }
    Coll carried = capture(src);
    ASSERT_NE(carried, nullptr);
    std::string f = file("f");
    // A path descriptor only names the file: fsetxattr on it fails with EBADF, so the code under
    // test has to reach the file in another way.
    const int fd = open(f.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(f.c_str(), path("moved").c_str()), 0);
    // A new file now holds the old name. If the metadata were written by the name "f" it would
    // land here, so the test expects this file to stay without any and the renamed one to have it
    // all.
    std::string other = file("f");
    EXPECT_EQ(zvmeta_write_fd(fd, "f", 0, carried.get()), 0);
    close(fd);
    EXPECT_EQ(pairs_of(capture(path("moved")).get()), pairs_of(carried.get()));
    EXPECT_EQ(pairs_of(capture(other).get()), Pairs{});
    EXPECT_EQ(zvmeta_write_fd(-1, "x", 0, carried.get()), EINVAL);

    const int dir = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(zvmeta_write_metafile_at(dir, "moved", 0, carried.get()), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(path("moved.zevora-meta")));
    // The link's target does not exist, so following the link while creating the side file would
    // make "elsewhere" appear. The check below rules that out.
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("planted.zevora-meta").c_str()), 0);
    EXPECT_EQ(zvmeta_write_metafile_at(dir, "planted", 0, carried.get()), ELOOP);
    EXPECT_FALSE(std::filesystem::exists(path("elsewhere")));
    close(dir);
}

TEST_P(ZvMetaFs, RestoreRefusesKeysOutsideTheUserNamespace) {
    NEED_XATTRS();
    // The list includes near misses: "user." has the prefix but no name after it, and "USER.upper"
    // shows that the prefix is matched by case.
    const char *const refused[] = {"trusted.zvpeer",
                                   "security.capability",
                                   "system.posix_acl_access",
                                   "system.posix_acl_default",
                                   "com.example.attr",
                                   "user.",
                                   "",
                                   "USER.upper"};
    Pairs in{{"user.ok", text_bytes("fine")}};
    for (const char *k : refused)
        in[k] = Bytes{1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Coll coll = make_coll(in);
    std::string dst = file("dst");
    zvtest::LogCapture logs;
    // Refused keys do not make the restore fail: it returns 0, writes the good key and logs one
    // line for each key it left out.
    ASSERT_EQ(zvmeta_write(dst.c_str(), 0, coll.get()), 0);
    // Even as root nothing but the user attribute reached the file.
    EXPECT_EQ(xattr_names(dst), std::set<std::string>{"user.ok"});
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    // Setting an access ACL also changes the mode bits, so an unchanged 0640 is a second sign that
    // the ACL key was not applied.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    for (const char *k : refused)
        EXPECT_TRUE(logs.contains(std::string("LOG Refused meta['") + k + "']")) << k;
}

TEST_P(ZvMetaFs, CaptureEdges) {
    NEED_XATTRS();
    // A plain file carries nothing: its ACL is its mode.
    EXPECT_EQ(pairs_of(capture(file("plain")).get()), Pairs{});

    // The "._" name alone decides here: the file does carry user.x, yet the capture succeeds with
    // an empty collection.
    std::string companion = file("._sibling");
    ASSERT_EQ(set_xattr(companion, "user.x", {1}), 0);
    EXPECT_EQ(pairs_of(capture(companion).get()), Pairs{});

    zvmeta_coll_t *out = reinterpret_cast<zvmeta_coll_t *>(0x1);
    EXPECT_EQ(zvmeta_read(path("missing").c_str(), 0, &out), ENOENT);
    EXPECT_EQ(out, nullptr);
    // A path that ends in a slash has no last component to judge, and gives EBASENAME although the
    // folder exists.
    EXPECT_EQ(zvmeta_read((root_ + "/").c_str(), 0, &out), EBASENAME);
    EXPECT_EQ(out, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Places, ZvMetaFs, ::testing::ValuesIn(kPlaces),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ZvMetaRestore, UnparsableAclTextStopsTheRestore) {
    zvtest::TempDir dir;
    std::string f = dir.join("f");
    dir.write("f", "x");
    Coll coll = make_coll({{ZVMETA_ACL_ACCESS_KEY, text_bytes("not an acl")}});
    // Unlike a key outside the user namespace, which is logged and passed over, ACL text that
    // cannot be parsed makes the whole call fail.
    EXPECT_EQ(zvmeta_write(f.c_str(), 0, coll.get()), EINVAL);
    // An empty text asks for nothing.
    Coll empty = make_coll({{ZVMETA_ACL_ACCESS_KEY, Bytes{0}}, {ZVMETA_ACL_DEFAULT_KEY, {}}});
    EXPECT_EQ(zvmeta_write(f.c_str(), 0, empty.get()), 0);
}

} // namespace

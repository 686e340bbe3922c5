#include "vrel_ds_vlf.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>

#include <memory>
#include <string>
#include <vector>

#include "datasess_pdu.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "vrelcrypto_blob.h"

namespace {

using bytes = std::vector<uint8_t>;

std::unique_ptr<vrel_ds_file_attr_t, void (*)(vrel_ds_file_attr_t *)> new_attr() {
    return {static_cast<vrel_ds_file_attr_t *>(calloc(1, sizeof(vrel_ds_file_attr_t))),
            [](vrel_ds_file_attr_t *p) {
                vrel_ds_ear_stored_release(p);
                free(p);
            }};
}

bytes enc(int type, vrel_ds_vlf_comp_t *comp, const vrel_ds_file_attr_t *attr,
          size_t size = 65535) {
    bytes out(size);
    size_t n = 0;
    EXPECT_EQ(0, enc_vrel_ds_vlf_comp(type, out.data(), out.size(), comp, attr, &n));
    out.resize(n);
    return out;
}

/* An inner entry with the long header. */
bytes tlv(uint32_t type, const bytes &value) {
    bytes b{static_cast<uint8_t>(0x80 | (type >> 8)), static_cast<uint8_t>(type),
            static_cast<uint8_t>((value.size() + 4) >> 8), static_cast<uint8_t>(value.size() + 4)};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

bytes with_tail(bytes b, const bytes &tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

bytes comp_of(const std::vector<bytes> &inner) {
    bytes v;
    for (const bytes &t : inner)
        v.insert(v.end(), t.begin(), t.end());
    return tlv(256, v);
}

bytes u32(uint32_t x) {
    return {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
            static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
}

struct Decoded {
    vrel_ds_vlf_comp_t comp{};
    std::unique_ptr<vrel_ds_file_attr_t, void (*)(vrel_ds_file_attr_t *)> attr = new_attr();
    int rc = 0;
    size_t len = 0;
    ~Decoded() { vrel_ds_vlf_comp_clear(&comp); }
};

void decode(Decoded &d, int type, const bytes &b, int server = 0, int ear = 0) {
    /* An exact-size heap copy, so a read past the end is caught by the sanitizer. */
    std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() ? b.size() : 1]);
    memcpy(copy.get(), b.data(), b.size());
    d.rc = dec_vrel_ds_vlf_comp(server, ear, type, copy.get(), b.size(), &d.comp, d.attr.get(),
                                &d.len);
}

} // namespace

/* The vectors of the wire format. */
TEST(VrelDsVlf, GoldenVectors) {
    vrel_ds_vlf_comp_t comp{};
    auto attr = new_attr();
    EXPECT_EQ((bytes{0x81, 0x00, 0x00, 0x04}), enc(DATASESS_REQ_PDU, &comp, attr.get()));
    EXPECT_EQ(256, comp.type);
    EXPECT_EQ(0, comp.len);

    attr->item_flags = VREL_DS_ITEM_LINK;
    strcpy(attr->link_target, "abc");
    bytes link = enc(DATASESS_REQ_PDU, &comp, attr.get());
    EXPECT_EQ((bytes{0x81, 0x00, 0x00, 0x14, 0x81, 0x04, 0x00, 0x08, 0,   0,
                     0,    3,    0x81, 0x05, 0x00, 0x08, 'a',  'b',  'c', 0}),
              link);

    auto ear = new_attr();
    ear->ear.present = 1;
    ear->ear.plain_size = 77;
    memset(ear->ear.nonce, 0x11, 16);
    bytes e = enc(DATASESS_REQ_PDU, &comp, ear.get());
    ASSERT_EQ(4u + 124u, e.size());
    EXPECT_EQ((bytes{0x81, 0x06, 0x80, 0x78}), bytes(e.begin() + 4, e.begin() + 8));
    EXPECT_EQ((bytes{0x81, 0x06, 0x80, 0x78, 0xB1, 0x0B, 0xB1, 0x0B}), bytes(e.end() - 8, e.end()));

    /* Range, option, owner, mode and times, in their order. */
    auto all = new_attr();
    all->range = 1;
    all->range_first = 1;
    all->range_last = 2;
    all->attr_flags = VREL_DS_ATTR_OPTION | VREL_DS_ATTR_OWNER | VREL_DS_ATTR_MODE |
                      VREL_DS_ATTR_ATIME | VREL_DS_ATTR_CTIME;
    all->option = 1;
    all->uid = 1000;
    all->gid = 100;
    all->mode = 0644;
    all->atime = 5;
    all->ctime = 6;
    bytes a = enc(DATASESS_RSP_PDU, &comp, all.get());
    std::vector<uint32_t> order;
    for (size_t p = 4; p + 4 <= a.size();) {
        order.push_back(((a[p] & 0x7Fu) << 8) | a[p + 1]);
        p += (static_cast<size_t>(a[p + 2]) << 8) | a[p + 3];
    }
    EXPECT_EQ((std::vector<uint32_t>{263, 264, 265, 266, 267, 268, 269, 270}), order);
    Decoded d;
    decode(d, DATASESS_RSP_PDU, a);
    EXPECT_EQ(0, d.rc);
    EXPECT_EQ(a.size(), d.len);
    EXPECT_EQ(2u, d.attr->range_last);
    EXPECT_EQ(1000u, d.attr->uid);
    EXPECT_EQ(0644u, d.attr->mode);
    EXPECT_EQ(6u, d.attr->ctime);
}

/* A link target and an at-rest record round-trip; the record's key slots are found. */
TEST(VrelDsVlf, LinkAndAtRestRoundTrip) {
    vrel_ds_vlf_comp_t comp{};
    auto attr = new_attr();
    attr->item_flags = VREL_DS_ITEM_LINK;
    strcpy(attr->link_target, "../target");
    attr->ear.present = 1;
    attr->ear.plain_size = 4096;
    memset(attr->ear.nonce, 0x5A, 16);
    memset(attr->ear.slot, 0x33, sizeof(attr->ear.slot));
    memcpy(attr->resume_csum, "ffffffffffffffffffffffffffffffff", 32);
    attr->csum_a = 1;
    bytes b = enc(DATASESS_REQ_PDU, &comp, attr.get());

    Decoded client;
    decode(client, DATASESS_REQ_PDU, b, 0, 0);
    EXPECT_EQ(0, client.rc);
    EXPECT_STREQ("../target", client.attr->link_target);
    EXPECT_EQ(9u, client.attr->link_len);
    EXPECT_EQ(1u, client.attr->ear.present);
    EXPECT_EQ(4096u, client.attr->ear.plain_size);
    EXPECT_EQ(0x5A, client.attr->ear.nonce[15]);
    EXPECT_EQ(1u, client.attr->ear.words[0]);
    EXPECT_EQ(1u, client.attr->ear.words[3]);
    EXPECT_EQ(static_cast<uint32_t>(VREL_DS_EAR_RECORD_SIZE), client.attr->ear_stored_len);
    ASSERT_GE(client.attr->ear.slot_count, 1u);
    EXPECT_EQ(24u, client.attr->ear.slot_off[0]);

    /* A server that does not encrypt keeps the bytes but does not parse them. */
    Decoded server;
    decode(server, DATASESS_REQ_PDU, b, 1, 0);
    EXPECT_EQ(0, server.rc);
    EXPECT_EQ(0u, server.attr->ear.plain_size);
    EXPECT_EQ(static_cast<uint32_t>(VREL_DS_EAR_RECORD_SIZE), server.attr->ear_stored_len);

    /* The stored copy goes out again as it came (item flags come from the request). */
    server.attr->item_flags = VREL_DS_ITEM_LINK;
    bytes again = enc(DATASESS_REQ_PDU, &comp, server.attr.get());
    EXPECT_EQ(b, again);
}

/* The plain size of an at-rest record replaces a decrypting receiver's file size: at most 2^63-1.
 */
TEST(VrelDsVlf, AtRestPlainSizeWithinItsBound) {
    struct Case {
        uint64_t size;
        bool taken;
    } const cases[] = {
        {static_cast<uint64_t>(INT64_MAX), true},
        {static_cast<uint64_t>(INT64_MAX) + 1, false},
        {0, true},
        {UINT64_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        vrel_ds_vlf_comp_t comp{};
        auto attr = new_attr();
        attr->ear.present = 1;
        attr->ear.plain_size = c.size;
        bytes b = enc(DATASESS_REQ_PDU, &comp, attr.get());
        zvtest::LogCapture logs;
        Decoded d;
        decode(d, DATASESS_REQ_PDU, b, 1, 1); /* a server that decrypts */
        EXPECT_EQ(c.taken ? 0 : -1, d.rc);
        EXPECT_EQ(c.taken ? c.size : 0u, d.attr->ear.plain_size);
        EXPECT_EQ(c.taken ? 1u : 0u, d.attr->ear.present);
        EXPECT_EQ(!c.taken, logs.contains("plain size out of bound"));
    }
}

/* A key-slot sub-record of |len| bytes as a chain ends it: 48 slot bytes, then its trailer. */
bytes key_slot(uint16_t len = 56) {
    bytes slot(56, 0x44);
    slot[48] = 0x81;
    slot[49] = 0x07;
    slot[50] = static_cast<uint8_t>(0x80 | (len >> 8));
    slot[51] = static_cast<uint8_t>(len);
    slot[52] = 0xB1;
    slot[53] = 0x0B;
    slot[54] = 0xB1;
    slot[55] = 0x0B;
    return slot;
}

/*
 * A chain of sub-records: the key slots behind the first are found by their trailers, at most
 * 32 slots however many sub-records follow, and a trailer that claims more than the record holds
 * ends the search there.
 */
TEST(VrelDsVlf, AtRestChainKeySlots) {
    struct Case {
        const char *what;
        int slots;      /* key-slot sub-records behind the record */
        uint16_t last;  /* the length the last one claims */
        uint32_t found; /* key slots found, the record's own included */
    } const cases[] = {
        {"one", 1, 56, 2},
        {"the most slots", VREL_DS_EAR_SLOTS_MAX - 1, 56, VREL_DS_EAR_SLOTS_MAX},
        {"one past the most", VREL_DS_EAR_SLOTS_MAX, 56, VREL_DS_EAR_SLOTS_MAX},
        {"forty", 40, 56, VREL_DS_EAR_SLOTS_MAX},
        {"a trailer longer than the record", 1,
         static_cast<uint16_t>(VREL_DS_EAR_RECORD_SIZE + 56 + 1), 1},
        {"a trailer that claims no length", 1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto attr = new_attr();
        uint8_t rec[VREL_DS_EAR_RECORD_SIZE];
        vrel_ds_vlf_ear_build(attr.get(), rec);
        bytes value(rec, rec + sizeof(rec));
        for (int i = 0; i < c.slots; i++) {
            const bytes slot = key_slot(i + 1 == c.slots ? c.last : 56);
            value.insert(value.end(), slot.begin(), slot.end());
        }
        bytes t{0x81, 0x06, static_cast<uint8_t>(0x80 | (value.size() >> 8)),
                static_cast<uint8_t>(value.size())};
        t.insert(t.end(), value.begin(), value.end());
        Decoded d;
        decode(d, DATASESS_REQ_PDU, comp_of({t}));
        EXPECT_EQ(0, d.rc);
        ASSERT_EQ(c.found, d.attr->ear.slot_count);
        EXPECT_EQ(24u, d.attr->ear.slot_off[0]);
        const uint32_t end = static_cast<uint32_t>(value.size());
        for (uint32_t i = 1; i < c.found; i++)
            EXPECT_EQ(end - 56 * i, d.attr->ear.slot_off[i]) << i;
    }
}

/*
 * A bound record travels with its binding behind it: a client reads the binding (and no key slot
 * in it), a key slot added behind the binding is found beside it, a server keeps the bytes and
 * sends them on as they came; and the readers of stored files find the record's chain over it,
 * the binding counted in the chain that follows the data.
 */
TEST(VrelDsVlf, AtRestBindingTravelsBesideTheKeySlots) {
    auto attr = new_attr();
    attr->ear.present = 1;
    attr->ear.plain_size = 300;
    attr->ear.bound = 1;
    memset(attr->ear.bind_id, 0x21, sizeof(attr->ear.bind_id));
    memset(attr->ear.bind_mac, 0x43, sizeof(attr->ear.bind_mac));
    bytes built(VREL_DS_EAR_BUILT_MAX);
    ASSERT_EQ(size_t{VREL_DS_EAR_BUILT_MAX}, vrel_ds_vlf_ear_build_bound(attr.get(), built.data()));
    for (int slots : {0, 1}) {
        SCOPED_TRACE(slots);
        bytes value = built;
        if (slots == 1) {
            const uint8_t locked[16] = {0x55};
            bytes slot(VRELCRYPTO_XREC_SIZE);
            ASSERT_EQ(0, vrelcrypto_xrec_encode(locked, 1, slot.data()));
            value.insert(value.end(), slot.begin(), slot.end());
        }
        bytes t{0x81, 0x06, static_cast<uint8_t>(0x80 | (value.size() >> 8)),
                static_cast<uint8_t>(value.size())};
        t.insert(t.end(), value.begin(), value.end());
        const bytes b = comp_of({t});
        Decoded client;
        decode(client, DATASESS_REQ_PDU, b, 0, 0);
        EXPECT_EQ(0, client.rc);
        EXPECT_EQ(1u, client.attr->ear.bound);
        EXPECT_EQ(0, memcmp(client.attr->ear.bind_id, attr->ear.bind_id, 32));
        EXPECT_EQ(0, memcmp(client.attr->ear.bind_mac, attr->ear.bind_mac, 32));
        EXPECT_EQ(static_cast<uint32_t>(1 + slots), client.attr->ear.slot_count);
        Decoded server;
        decode(server, DATASESS_REQ_PDU, b, 1, 0);
        ASSERT_EQ(value.size(), server.attr->ear_stored_len);
        vrel_ds_vlf_comp_t comp{};
        EXPECT_EQ(b, enc(DATASESS_REQ_PDU, &comp, server.attr.get()));

        // Stored after 300 bytes of data and 4 of padding, as a receiver keeps it.
        bytes stored(304, 0x77);
        stored.insert(stored.end(), value.begin(), value.end());
        uint64_t chain = 0;
        uint64_t plain = 0;
        ASSERT_EQ(VRELCRYPTO_OK,
                  vrelcrypto_get_blob_size(stored.data(), stored.size(), &chain, &plain));
        EXPECT_EQ(value.size(), chain);
        EXPECT_EQ(300u, plain);
    }
    // A record without one is bound to nothing.
    attr->ear.bound = 0;
    EXPECT_EQ(size_t{VREL_DS_EAR_RECORD_SIZE},
              vrel_ds_vlf_ear_build_bound(attr.get(), built.data()));
    EXPECT_EQ(0, vrel_ds_vlf_ear_binding(built.data(), VREL_DS_EAR_RECORD_SIZE, nullptr, nullptr));
}

struct BadCase {
    const char *what;
    bytes comp;
    int type;
};

/*
 * Hostile components: the decoder refuses or skips each bad entry, reads
 * nothing beyond its bytes, keeps every text terminated, and goes on with
 * later entries where that is safe.
 */
TEST(VrelDsVlf, HostileComponentsAreRefused) {
    zvtest::LogCapture logs;
    bytes big_ear{0x81, 0x06, 0xA0, 0x01}; /* 8,193 bytes */
    big_ear.resize(4 + 8193, 0);
    const BadCase cases[] = {
        {"outer type not 256", tlv(257, {}), DATASESS_REQ_PDU},
        {"outer length past the buffer", bytes{0x81, 0x00, 0x01, 0x00, 0x81, 0x08}, 16},
        {"inner entry past the component", comp_of({bytes{0x81, 0x0A, 0x00, 0x40, 1, 2}}), 16},
        {"inner header cut", comp_of({bytes{0x81, 0x0A}}), DATASESS_REQ_PDU},
        {"inner short header", comp_of({bytes{0x05, 0x03, 0x01}}), DATASESS_REQ_PDU},
        {"inner total below its header", comp_of({bytes{0x81, 0x0A, 0x00, 0x02}}), 16},
        {"at-rest record above 8192", comp_of({big_ear}), DATASESS_REQ_PDU},
        {"at-rest record too short to parse",
         comp_of({bytes{0x81, 0x06, 0x80, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}}), DATASESS_REQ_PDU},
        {"link length above 2048", comp_of({tlv(260, u32(5000))}), DATASESS_REQ_PDU},
        {"link with a NUL inside", comp_of({tlv(260, u32(3)), tlv(261, {'a', 0, 'b', 0})}),
         DATASESS_REQ_PDU},
        {"link longer than announced", comp_of({tlv(260, u32(1)), tlv(261, {'a', 'b', 0})}),
         DATASESS_REQ_PDU},
        {"link target longer than its field",
         comp_of({tlv(260, u32(3)), tlv(261, bytes(3000, 'x'))}), DATASESS_REQ_PDU},
        /* A link length must not outlive its target: both or neither. */
        {"link length without its target", comp_of({tlv(260, u32(5))}), DATASESS_RSP_PDU},
        {"link length before a cut entry", comp_of({tlv(260, u32(3)), bytes{0x81, 0x0A}}),
         DATASESS_REQ_PDU},
        {"link target before its length", comp_of({tlv(261, {'a', 'b', 'c', 0}), tlv(260, u32(3))}),
         DATASESS_REQ_PDU},
        {"link length announced again",
         comp_of({tlv(260, u32(3)), tlv(261, {'a', 'b', 'c', 0}), tlv(260, u32(2))}),
         DATASESS_RSP_PDU},
        {"u32 entry of the wrong width", comp_of({tlv(266, {1, 2})}), DATASESS_REQ_PDU},
        {"u64 entry of the wrong width", comp_of({tlv(269, u32(1))}), DATASESS_REQ_PDU},
        {"unknown inner type", comp_of({tlv(300, {1})}), DATASESS_REQ_PDU},
        {"metadata that does not parse", comp_of({tlv(272, {1, 2, 3})}), DATASESS_REQ_PDU},
        /* Behind the component the buffer goes on: nothing of it is read as an entry. */
        {"raw entry past the component",
         with_tail(comp_of({bytes{0x81, 0x01, 0x00, 0x40, 1, 2}}), bytes(80, 0x33)),
         DATASESS_REQ_PDU},
        {"raw header cut by the component's end",
         with_tail(comp_of({bytes{0x81, 0x01}}), bytes{0x00, 0x04, 0x81, 0x01, 0x00, 0x04}),
         DATASESS_REQ_PDU},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d;
        decode(d, c.type, c.comp, 0, 1);
        EXPECT_EQ(-1, d.rc);
        EXPECT_EQ(nullptr, d.comp.raw);
        EXPECT_LE(strlen(d.attr->link_target), static_cast<size_t>(VREL_DS_LINK_MAX));
        EXPECT_EQ(strlen(d.attr->link_target), d.attr->link_len);
        EXPECT_EQ(0u, d.attr->ear_stored_len);
    }
    EXPECT_TRUE(logs.contains("possible malicious attack"));
}

/* Entries that are skipped, and decoding that goes on after an unknown entry. */
TEST(VrelDsVlf, SkippedEntries) {
    /* 272 inside a response is skipped; 261 without a non-zero 260 as well. */
    Decoded r;
    decode(r, DATASESS_RSP_PDU, comp_of({tlv(272, {1, 2, 3}), tlv(261, {'x', 0})}));
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(nullptr, r.comp.meta);
    EXPECT_STREQ("", r.attr->link_target);

    /* Unknown 300 skipped, the uid behind it still read, the result -1. */
    Decoded u;
    decode(u, DATASESS_REQ_PDU, comp_of({tlv(300, {9, 9}), tlv(266, u32(42))}));
    EXPECT_EQ(-1, u.rc);
    EXPECT_EQ(42u, u.attr->uid);

    /* Without an attribute record, 260..270 are skipped; 257..259 and 271 kept. */
    vrel_ds_vlf_comp_t comp{};
    size_t n = 0;
    bytes b = comp_of({tlv(257, {7, 8}), tlv(258, {0, 0, 0, 0, 0, 0, 0, 9}), tlv(266, u32(1)),
                       tlv(271, {'h', 'i'})});
    EXPECT_EQ(0, dec_vrel_ds_vlf_comp(0, 0, DATASESS_DS_NOTFN_PDU, b.data(), b.size(), &comp,
                                      nullptr, &n));
    ASSERT_NE(nullptr, comp.raw);
    EXPECT_EQ(2u, comp.raw_len);
    EXPECT_EQ(9u, comp.u64a);
    /* A message text without its NUL on the wire is still terminated. */
    EXPECT_STREQ("hi", comp.msg);
    vrel_ds_vlf_comp_clear(&comp);
}

/* The metadata collection travels in TLV 272; one too large is left out and the request still goes.
 */
TEST(VrelDsVlf, MetadataTravelsOrIsLeftOut) {
    zvtest::LogCapture logs;
    vrel_ds_vlf_comp_t comp{};
    comp.meta = zvmeta_coll_alloc();
    zvmeta_value_t v{const_cast<char *>("value"), 5};
    ASSERT_EQ(0, zvmeta_coll_insert(comp.meta, "user.k", &v));
    auto attr = new_attr();
    bytes b = enc(DATASESS_REQ_PDU, &comp, attr.get());
    Decoded d;
    decode(d, DATASESS_REQ_PDU, b);
    EXPECT_EQ(0, d.rc);
    ASSERT_NE(nullptr, d.comp.meta);
    zvmeta_kvpair_t pair{"user.k", nullptr};
    ASSERT_EQ(0, zvmeta_coll_find(d.comp.meta, &pair));
    EXPECT_EQ(5u, pair.value->size);

    /* A collection that serialises to about 70,000 bytes. */
    std::vector<char> large(70000, 'L');
    zvmeta_value_t lv{large.data(), large.size()};
    ASSERT_EQ(0, zvmeta_coll_insert(comp.meta, "user.large", &lv));
    bytes big = enc(DATASESS_REQ_PDU, &comp, attr.get());
    EXPECT_EQ((bytes{0x81, 0x00, 0x00, 0x04}), big);
    EXPECT_TRUE(logs.contains("Meta data exceeding 65536 bytes - serialization aborted"));

    /* A collection that serialises but does not fit the room left. */
    vrel_ds_vlf_comp_t small{};
    small.meta = zvmeta_coll_alloc();
    std::vector<char> mid(3000, 'M');
    zvmeta_value_t mv{mid.data(), mid.size()};
    ASSERT_EQ(0, zvmeta_coll_insert(small.meta, "user.m", &mv));
    bytes tight = enc(DATASESS_REQ_PDU, &small, attr.get(), 1000);
    EXPECT_EQ((bytes{0x81, 0x00, 0x00, 0x04}), tight);
    EXPECT_TRUE(logs.contains("Not enough space left in TLV buffer"));
    vrel_ds_vlf_comp_clear(&small);
    vrel_ds_vlf_comp_clear(&comp);
}

/* An inner entry that does not fit is left out; the rest still goes. */
TEST(VrelDsVlf, EntriesThatDoNotFitAreLeftOut) {
    zvtest::LogCapture logs;
    vrel_ds_vlf_comp_t comp{};
    auto attr = new_attr();
    attr->ear.present = 1; /* 124 bytes: does not fit */
    attr->attr_flags = VREL_DS_ATTR_OWNER;
    bytes b = enc(DATASESS_REQ_PDU, &comp, attr.get(), 24);
    Decoded d;
    decode(d, DATASESS_REQ_PDU, b);
    EXPECT_EQ(0, d.rc);
    EXPECT_EQ(0u, d.attr->ear.present);
    EXPECT_EQ(20u, b.size()); /* the uid and gid entries */
}

/* Loading and saving a file's metadata, and its side file. */
TEST(VrelDsVlf, MetadataOfFiles) {
    zvtest::LogCapture logs;
    zvtest::TempDir dir;
    std::string src = dir.path() + "/src";
    std::string dst = dir.path() + "/dst";
    FILE *f = fopen(src.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    f = fopen(dst.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    vrel_ds_vlf_comp_t comp{};
    EXPECT_EQ(0, vrel_ds_vlf_meta_load(&comp, nullptr));
    EXPECT_EQ(0, vrel_ds_vlf_meta_load(&comp, ""));
    if (setxattr(src.c_str(), "user.zvtest", "v1", 2, 0) != 0)
        GTEST_SKIP() << "no user extended attributes on this file system";
    EXPECT_EQ(1, vrel_ds_vlf_meta_load(&comp, src.c_str()));
    EXPECT_EQ(1, vrel_ds_vlf_meta_exists(src.c_str()));
    EXPECT_EQ(0, vrel_ds_vlf_meta_exists(dst.c_str()));
    EXPECT_EQ(1, vrel_ds_vlf_meta_save(&comp, dst.c_str()));
    char value[8] = {};
    EXPECT_EQ(2, getxattr(dst.c_str(), "user.zvtest", value, sizeof(value)));
    EXPECT_STREQ("v1", value);

    EXPECT_EQ(0, vrel_ds_vlf_metafile_exists(dst.c_str()));
    EXPECT_EQ(1, vrel_ds_vlf_metafile_save(&comp, dst.c_str()));
    EXPECT_EQ(1, vrel_ds_vlf_metafile_exists(dst.c_str()));
    vrel_ds_vlf_comp_t back{};
    EXPECT_EQ(1, vrel_ds_vlf_metafile_load(&back, dst.c_str()));
    vrel_ds_vlf_meta_clear(&back);
    EXPECT_EQ(nullptr, back.meta);
    EXPECT_EQ(0, vrel_ds_vlf_meta_load(&back, (dir.path() + "/missing").c_str()));
    EXPECT_TRUE(logs.contains("Failed[2] to load meta data"));
    vrel_ds_vlf_comp_clear(&comp);
}

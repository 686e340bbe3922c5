#include "vrel_ds_item.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "vrelcrypto.h"

namespace {

struct SessionBox {
    vrel_ds_session_t *s = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
    ~SessionBox() { free(s); }
};

using arg_ptr = std::unique_ptr<vrel_ds_arg_t, void (*)(void *)>;

arg_ptr arg(const char *src, const char *dst, uint64_t seq) {
    return arg_ptr(vrel_ds_arg_create(src, dst, seq), free);
}

} // namespace

/* An item copies its argument and owns its name copies; the transfer record points back. */
TEST(VrelDsItem, CreateAndFree) {
    SessionBox box;
    auto a = arg("/src/f", "dst", 1);
    ASSERT_NE(nullptr, a);
    datasess_t *ds = nullptr;
    ASSERT_EQ(0, vrel_ds_item_create(&ds, box.s, a.get(), DATASESS_ROLE_SENDER));
    ASSERT_NE(nullptr, ds);
    EXPECT_TRUE(vrel_ds_item_live(ds));
    EXPECT_EQ(&ds->xfer_rec, ds->xfer);
    EXPECT_EQ(-1, ds->xfer_rec.dbfmap_index);
    EXPECT_EQ(-1, ds->fd_store[0].fd);
    EXPECT_EQ(&ds->fd_store[0], ds->file[0]);
    EXPECT_NE(a->src, ds->arg.src);
    EXPECT_STREQ("/src/f", ds->arg.src);
    EXPECT_STREQ("dst", ds->arg.dst);
    EXPECT_STREQ("/src/f", ds->arg.path);
    EXPECT_EQ(box.s, ds->session);
    EXPECT_LE(ds->t_created, time(nullptr));
    ds->notice = ds->err_text; /* not freed separately */
    vrel_ds_item_free(ds);
    vrel_ds_item_free(nullptr);

    EXPECT_EQ(EINVAL, vrel_ds_item_create(nullptr, box.s, a.get(), 0));
    EXPECT_EQ(nullptr, vrel_ds_arg_create(std::string(VREL_DS_ARG_PATH_ROOM, 'x').c_str(), "", 1));
    vrel_ds_arg_t *longest =
        vrel_ds_arg_create(std::string(VREL_DS_ARG_PATH_ROOM - 1, 'x').c_str(), "", 1);
    EXPECT_NE(nullptr, longest);
    free(longest);
}

/* Two items of one session get numbers 1 and 2; their ids differ with sequence or names. */
TEST(VrelDsItem, NumbersAndFileIds) {
    SessionBox box;
    auto a1 = arg("/s/a", "d", 1);
    auto a2 = arg("/s/a", "d", 2);
    auto a3 = arg("/s/b", "d", 1);
    datasess_t *d1 = nullptr, *d2 = nullptr;
    ASSERT_EQ(0, vrel_ds_item_create(&d1, box.s, a1.get(), 0));
    ASSERT_EQ(0, vrel_ds_item_create(&d2, box.s, a2.get(), 0));
    vrel_ds_item_identify(d1, 1, 1, DATASESS_KIND_FILE);
    vrel_ds_item_identify(d2, 2, 2, DATASESS_KIND_DIR);
    EXPECT_EQ(1u, d1->ds_id);
    EXPECT_EQ(2u, d2->file_num);
    EXPECT_EQ(1u, d1->kind);
    EXPECT_EQ(2u, d2->kind);
    EXPECT_NE(0, memcmp(d1->arg.file_id, d2->arg.file_id, 20));
    uint8_t id3[20];
    vrel_ds_file_id(a3.get(), id3);
    EXPECT_NE(0, memcmp(d1->arg.file_id, id3, 20));

    /* The id is SHA-1 of the sequence number little-endian, source and destination. */
    uint8_t id1[20];
    vrel_ds_file_id(a1.get(), id1);
    EXPECT_EQ(0, memcmp(d1->arg.file_id, id1, 20));
    uint8_t expect[20] = {};
    {
        std::string msg("\x01\0\0\0\0\0\0\0/s/ad", 13);
        unsigned int n = 0;
        EVP_Digest(msg.data(), msg.size(), expect, &n, EVP_sha1(), nullptr);
    }
    EXPECT_EQ(0, memcmp(expect, id1, 20));
    vrel_ds_item_free(d1);
    vrel_ds_item_free(d2);
}

/*
 * At-rest nonces are unique per file in a session: names whose old fold
 * collides (the same bytes in swapped 16-byte halves) still get different
 * nonces, and no two files share the chaining block of any unit.
 */
TEST(VrelDsItem, AtRestNonceUniquePerFile) {
    SessionBox box;
    box.s->sess.ear_encrypt = 1;
    for (int i = 0; i < 16; i++)
        box.s->sess.uuid_bytes[i] = static_cast<uint8_t>(0x10 + i);
    auto a = arg("/d/AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBB", "", 1);
    auto b = arg("/d/BBBBBBBBBBBBBBBBAAAAAAAAAAAAAAAA", "", 2);
    /* The fold of the two names collides. */
    uint8_t fa[16], fb[16], zero[16] = {};
    vrelcrypto_fold_nonce(zero, a->src, fa);
    vrelcrypto_fold_nonce(zero, b->src, fb);
    ASSERT_EQ(0, memcmp(fa, fb, 16));

    datasess_t *da = nullptr, *db = nullptr, *dd = nullptr;
    ASSERT_EQ(0, vrel_ds_item_create(&da, box.s, a.get(), 0));
    ASSERT_EQ(0, vrel_ds_item_create(&db, box.s, b.get(), 0));
    ASSERT_EQ(0, vrel_ds_item_create(&dd, box.s, a.get(), 0));
    vrel_ds_item_identify(da, 1, 1, DATASESS_KIND_FILE);
    vrel_ds_item_identify(db, 2, 2, DATASESS_KIND_FILE);
    vrel_ds_item_identify(dd, 3, 3, DATASESS_KIND_DIR);
    EXPECT_EQ(1u, da->ear_on[0]);
    EXPECT_EQ(1u, da->ear_on[1]);
    EXPECT_EQ(0u, dd->ear_on[0]); /* directories carry no contents */
    EXPECT_NE(0, memcmp(da->ear_nonce, db->ear_nonce, 16));
    /* Bytes 8..15 (never mixed with the unit counter) differ for every ds id. */
    std::set<std::string> tails;
    for (uint32_t id = 1; id <= 1000; id++) {
        uint8_t n[16];
        vrel_ds_ear_nonce(box.s->sess.uuid_bytes, id, n);
        tails.insert(std::string(reinterpret_cast<char *>(n + 8), 8));
    }
    EXPECT_EQ(1000u, tails.size());
    vrel_ds_item_free(da);
    vrel_ds_item_free(db);
    vrel_ds_item_free(dd);
}

/* A freed item's record may serve the next item: that one starts as zeroed as a new one. */
TEST(VrelDsItem, AKeptRecordComesBackClean) {
    SessionBox box;
    auto a = arg("/src/a", "dst", 1);
    auto b = arg("/src/b", "", 2);
    std::vector<datasess_t *> used;
    for (int i = 0; i < 8; i++) {
        datasess_t *ds = nullptr;
        ASSERT_EQ(0, vrel_ds_item_create(&ds, box.s, a.get(), DATASESS_ROLE_SENDER));
        ds->ds_id = 77;
        ds->err = 5;
        ds->val_state = 0xFFFF;
        memset(ds->err_text, 'e', sizeof(ds->err_text) - 1);
        ds->xfer_rec.flags = 0xFF;
        ds->stat.size = 123;
        // Both rooms for a stored at-rest record, written as their writers do: they go back
        // with the item, and the next item on this record has none.
        uint8_t *room = vrel_ds_ear_stored_room(&ds->req.attr);
        ASSERT_NE(nullptr, room);
        memset(room, 'q', 120 + i);
        ds->req.attr.ear_stored_len = 120 + i;
        ASSERT_EQ(room, vrel_ds_ear_stored_room(&ds->req.attr));
        room = vrel_ds_ear_stored_room(&ds->rsp.attr);
        ASSERT_NE(nullptr, room);
        memset(room, 'r', VREL_DS_EAR_STORED_MAX);
        ds->rsp.attr.ear_stored_len = VREL_DS_EAR_STORED_MAX;
        used.push_back(ds);
    }
    for (datasess_t *ds : used)
        vrel_ds_item_free(ds);
    for (int i = 0; i < 8; i++) {
        datasess_t *ds = nullptr;
        ASSERT_EQ(0, vrel_ds_item_create(&ds, box.s, b.get(), DATASESS_ROLE_RECEIVER));
        EXPECT_TRUE(vrel_ds_item_live(ds));
        EXPECT_EQ(0u, ds->ds_id);
        EXPECT_EQ(0, ds->err);
        EXPECT_EQ(0u, ds->val_state);
        EXPECT_EQ('\0', ds->err_text[0]);
        EXPECT_EQ(0u, ds->xfer_rec.flags);
        EXPECT_EQ(-1, ds->xfer_rec.dbfmap_index);
        EXPECT_EQ(ds, ds->xfer_rec.ds);
        EXPECT_EQ(0u, ds->stat.size);
        EXPECT_EQ(static_cast<uint32_t>(DATASESS_ROLE_RECEIVER), ds->role);
        EXPECT_STREQ("/src/b", ds->arg.src);
        EXPECT_EQ(nullptr, ds->req.attr.ear_stored);
        EXPECT_EQ(nullptr, ds->rsp.attr.ear_stored);
        EXPECT_EQ(0u, ds->req.attr.ear_stored_len);
        EXPECT_EQ(0u, ds->rsp.attr.ear_stored_len);
        vrel_ds_item_free(ds);
    }
    vrel_ds_item_pool_trim();
}

/*
 * Records come in blocks of many: a loop's end gives back only the blocks with no live record,
 * so an item another loop still holds stays whole, and the next items start clean.
 */
TEST(VrelDsItem, ALoopsEndKeepsTheRecordsStillLive) {
    SessionBox box;
    auto a = arg("/src/a", "dst", 1);
    std::vector<datasess_t *> items(300);
    std::set<datasess_t *> distinct;
    for (size_t i = 0; i < items.size(); i++) {
        ASSERT_EQ(0, vrel_ds_item_create(&items[i], box.s, a.get(), DATASESS_ROLE_SENDER));
        items[i]->ds_id = static_cast<uint32_t>(i);
        memset(items[i]->err_text, 'x', sizeof(items[i]->err_text) - 1);
        distinct.insert(items[i]);
    }
    EXPECT_EQ(items.size(), distinct.size());
    const size_t held = 150;
    for (size_t i = 0; i < items.size(); i++)
        if (i != held)
            vrel_ds_item_free(items[i]);
    vrel_ds_item_pool_trim();
    datasess_t *ds = items[held];
    ASSERT_TRUE(vrel_ds_item_live(ds));
    EXPECT_EQ(held, ds->ds_id);
    EXPECT_STREQ("/src/a", ds->arg.src);
    EXPECT_EQ('x', ds->err_text[0]);
    EXPECT_EQ(ds, ds->xfer_rec.ds);
    for (int i = 0; i < 100; i++) {
        datasess_t *next = nullptr;
        ASSERT_EQ(0, vrel_ds_item_create(&next, box.s, a.get(), DATASESS_ROLE_RECEIVER));
        EXPECT_NE(ds, next);
        EXPECT_EQ(0u, next->ds_id);
        EXPECT_EQ('\0', next->err_text[0]);
        vrel_ds_item_free(next);
    }
    vrel_ds_item_free(ds);
    vrel_ds_item_pool_trim();
}

#if defined(__SANITIZE_ADDRESS__)
/* A kept record is no live memory: touching an item after its free still shows. */
TEST(VrelDsItemDeathTest, UseOfAFreedItemIsCaught) {
    SessionBox box;
    auto a = arg("/src/a", "dst", 1);
    EXPECT_DEATH(
        {
            datasess_t *ds = nullptr;
            (void)vrel_ds_item_create(&ds, box.s, a.get(), DATASESS_ROLE_SENDER);
            vrel_ds_item_free(ds);
            volatile uint32_t id = ds->ds_id;
            (void)id;
        },
        "use-after-poison|heap-use-after-free");
}
#endif

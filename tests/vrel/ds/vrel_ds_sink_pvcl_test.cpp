// The receiver's target open through a storage instance (an in-memory
// provider whose opens complete later on a thread of its own): the node's
// refusal of overwrites under every client policy, skips, the asynchronous
// open turned into a resume point, items the peer gave up while they
// opened, and the shares of a file split by storage chunks.
#include "vrel_ds_sink_pvcl.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pvcl_direct.h"
#include "pvclntl.h"
#include "support/pvcl_mem_provider.h"
#include "support/temp_dir.h"
#include "support/vrel_ds_sink_fixture.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_sink_done.h"
#include "vrel_ds_sink_stage.h"
#include "vrel_ds_sink_open.h"

using zv_sink::_sink_pvcl_handler;

namespace {

constexpr uint32_t BS = 1024;

class SinkStorage : public ::testing::Test {
protected:
    void SetUp() override {
        store_.async_open = true;
        pvcl_ = store_.create();
        ASSERT_NE(pvcl_, nullptr);
        ASSERT_EQ(pvcl_set_event_handler(pvcl_, _sink_pvcl_handler), 0);
        ss_.s->storage_pvcl = pvcl_;
        ss_.queues();
    }
    void TearDown() override {
        store_.release_completions();
        store_.join_completions();
        for (int i = SINK_NEW_Q; i < SINK_QUEUES; i++) {
            queue_t *q = ss_.s->sink_rec.que[i].q;
            for (uint32_t n = 0; i != SINK_DSREQ_RECD_Q && n < queue_len(q); n++) {
                auto *ds = static_cast<datasess_t *>(queue_pos_data_ref(q, n + 1));
                if (ds->vio.lv != nullptr)
                    pvcl_vio_close(pvcl_, &ds->vio, PVCL_CLOSE_FORCE);
            }
        }
        ss_.s->storage_pvcl = nullptr;
        pvcl_dispose(&pvcl_);
    }

    datasess_t *item(const std::string &name, uint64_t size) {
        datasess_t *ds = ss_.item(name, size, 1700000000);
        (void)queue_add_data(ss_.s->sink_rec.que[SINK_DSREQ_RECD_Q].q, ds, &ds->qlink2);
        return ds;
    }

    /* Waits (bounded) until the open's completion moved |ds| on. */
    bool opened(datasess_t *ds) {
        for (int i = 0; i < 5000; i++) {
            {
                zv::mutex_guard g(&ss_.s->sink_rec.q_mutex);
                if (queue_member(ss_.s->sink_rec.que[SINK_ATTRPREP_Q].q, &ds->qlink))
                    return true;
            }
            usleep(1000);
        }
        return false;
    }

    zvtest::MemStore store_;
    pvcl_t *pvcl_ = nullptr;
    zvtest::SinkSession ss_{"", BS};
};

TEST_F(SinkStorage, DenyIsConsultedUnderEveryPolicy) {
    struct Row {
        uint8_t overwrite, resume;
        bool deny;
        int prep;
        uint32_t result;
    } rows[] = {
        {VREL_OVERWRITE_ALWAYS, 1, true, SINK_PREP_DECIDED, VREL_DATASESS_RESP_ERROR_OTHER},
        {VREL_OVERWRITE_DIFFER, 0, true, SINK_PREP_DECIDED, VREL_DATASESS_RESP_ERROR_OTHER},
        {VREL_OVERWRITE_NEWER, 1, true, SINK_PREP_DECIDED, VREL_DATASESS_RESP_ERROR_OTHER},
        {VREL_OVERWRITE_NEVER, 1, true, SINK_PREP_DECIDED, VREL_DATASESS_RESP_NO_XFER},
        {VREL_OVERWRITE_NEVER, 1, false, SINK_PREP_DECIDED, VREL_DATASESS_RESP_NO_XFER},
        {VREL_OVERWRITE_DIFFER, 1, false, SINK_PREP_DECIDED,
         VREL_DATASESS_RESP_NO_XFER}, // same size: skipped
        {VREL_OVERWRITE_ALWAYS, 1, false, SINK_PREP_PENDING, VREL_DATASESS_RESP_NEED_XFER},
        {VREL_OVERWRITE_DIFFER, 0, false, SINK_PREP_PENDING, VREL_DATASESS_RESP_NEED_XFER},
    };
    for (const Row &r : rows) {
        {
            std::lock_guard<std::mutex> g(store_.lock);
            store_.files["/f.bin"] = std::string(3000, 'o');
        }
        ss_.s->sess.def->overwrite = r.overwrite;
        ss_.s->sess.def->resume = r.resume;
        ss_.s->sess.overwrite_cap = r.deny ? 1 : 0;
        datasess_t *ds = item("f.bin", 3000);
        int prep = sink_pvcl_prepare(ss_.s, ds);
        EXPECT_EQ(prep, r.prep) << int(r.overwrite) << " deny " << r.deny;
        if (prep == SINK_PREP_PENDING) {
            ASSERT_TRUE(opened(ds));
        }
        EXPECT_EQ(ds->rsp.result, r.result) << int(r.overwrite) << " deny " << r.deny;
        if (r.deny && r.result == VREL_DATASESS_RESP_ERROR_OTHER) {
            EXPECT_EQ(ds->err, VREL_ERR_FILE_EACCES);
            EXPECT_EQ(store_.get("/f.bin"), std::string(3000, 'o'));
        }
    }
}

TEST_F(SinkStorage, OpenCompletionGivesTheResumePoint) {
    store_.low_contig = 3 * BS;
    ss_.s->sess.def->overwrite = VREL_OVERWRITE_DIFFER;
    ss_.s->sess.def->resume = 1;
    datasess_t *ds = item("new.bin", 10 * BS);
    ASSERT_EQ(sink_pvcl_prepare(ss_.s, ds), SINK_PREP_PENDING);
    ASSERT_TRUE(opened(ds));
    EXPECT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    EXPECT_EQ(ds->rcv->blks_held, 3u);
    EXPECT_EQ(ds->rcv->blk_next, 4u);
    EXPECT_EQ(ds->rcv->blks_left, 7u);
    EXPECT_EQ(ds->rcv->write_offset, 3u * BS);
}

// An open the store refuses later: the item is answered with the refusal, and keeps no handle
// of it (the storage layer frees what a failed open leaves): nothing closes it again.
TEST_F(SinkStorage, OpenRefusedLaterLeavesNoHandle) {
    store_.open_status = EACCES;
    datasess_t *ds = item("refused.bin", 10 * BS);
    ASSERT_EQ(sink_pvcl_prepare(ss_.s, ds), SINK_PREP_PENDING);
    ASSERT_TRUE(opened(ds));
    EXPECT_EQ(ds->err, VREL_ERR_FILE_EACCES);
    EXPECT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_ERROR_EACCES));
    EXPECT_EQ(ds->vio.lv, nullptr);
}

// The admitted row of the endings table through a storage instance: the peer gives a file up
// while its open runs, with code 0 and with a code of its own, for a new target and over an
// existing object. The file is answered with the peer's error, never with 0; once it is done
// with, an object its open made goes, and an existing one that writing never reached stays as
// it was.
struct OpeningCase {
    const char *name;
    int32_t code; // in the notice
    bool earlier; // the object exists before the open
    int32_t want; // the file's code on this end
};

class SinkStorageGivenUp : public SinkStorage, public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(SinkStorageGivenUp, WhileOpeningIsAnsweredWithThePeersErrorAndLeavesNoObject) {
    const OpeningCase &c = GetParam();
    const std::string earlier(3000, 'o');
    if (c.earlier) {
        std::lock_guard<std::mutex> g(store_.lock);
        store_.files["/gone.bin"] = earlier;
    }
    ss_.s->sess.def->overwrite = VREL_OVERWRITE_ALWAYS;
    datasess_t *ds = item("gone.bin", 10 * BS);
    // The peer's notice arrives while the open runs; the open completes after it.
    store_.hold_completions();
    ASSERT_EQ(sink_pvcl_prepare(ss_.s, ds), SINK_PREP_PENDING);
    {
        zv::mutex_guard g(&ss_.s->sink_rec.q_mutex);
        ASSERT_TRUE(queue_member(ss_.s->sink_rec.que[SINK_OPEN_ASYNC_Q].q, &ds->qlink));
    }
    ds_dserr_notfn_pdu_t n = {};
    n.ds_id = ds->ds_id;
    n.file_id = ds->ds_id;
    n.errcode = c.code;
    size_t len = 0;
    datasess_scratch_pdu_t *m = &ss_.s->sink_rec.req_pdu;
    ASSERT_EQ(enc_datasess_pdu(DATASESS_DSERR_NOTFN_PDU, m->buf, m->capacity, &n, &len, nullptr),
              0);
    ss_.s->sink_rec.len_payload = static_cast<uint32_t>(len - 4);
    ASSERT_EQ(sink_handle_dserr_notfn(ss_.s), 0);
    // Still where it was, and still owed an answer (nothing freed).
    EXPECT_TRUE(queue_member(ss_.s->sink_rec.que[SINK_OPEN_ASYNC_Q].q, &ds->qlink));
    EXPECT_TRUE(queue_member(ss_.s->sink_rec.que[SINK_DSREQ_RECD_Q].q, &ds->qlink2));
    store_.release_completions();
    ASSERT_TRUE(opened(ds));
    EXPECT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_ERROR_OTHER));
    EXPECT_EQ(ds->err, c.want);
    // Done with (as the DONE stage settles it): the object the open made does not stay.
    sink_stored_settle(ds);
    std::lock_guard<std::mutex> g(store_.lock);
    if (c.earlier) {
        ASSERT_EQ(store_.files.count("/gone.bin"), 1u);
        EXPECT_EQ(store_.files["/gone.bin"], earlier);
    } else {
        EXPECT_EQ(store_.files.count("/gone.bin"), 0u) << "an empty object under the name";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SinkStorageGivenUp,
    ::testing::Values(OpeningCase{"NewCode0", 0, false, SINK_PEER_GAVE_UP},
                      OpeningCase{"New", VREL_ERR_FILE_OTHER, false, VREL_ERR_FILE_OTHER},
                      OpeningCase{"OverAnObjectCode0", 0, true, SINK_PEER_GAVE_UP},
                      OpeningCase{"OverAnObject", VREL_ERR_FILE_OTHER, true, VREL_ERR_FILE_OTHER}),
    [](const ::testing::TestParamInfo<OpeningCase> &i) { return std::string(i.param.name); });

TEST_F(SinkStorage, LinksAndRangesAreRefused) {
    datasess_t *link = ss_.item("l", 0, 1, 0777, VREL_DS_ITEM_LINK);
    EXPECT_EQ(sink_pvcl_prepare(ss_.s, link), SINK_PREP_DECIDED);
    EXPECT_EQ(link->err, VREL_ERR_INVALID_OBJECT_TYPE);
    datasess_free(link);
    datasess_t *ranged = ss_.item("r", 100, 1);
    ranged->rcv->flags |= VREL_DS_SINK_F_RANGED;
    EXPECT_EQ(sink_pvcl_prepare(ss_.s, ranged), SINK_PREP_DECIDED);
    EXPECT_EQ(ranged->err, VREL_ERR_FILE_OTHER);
    EXPECT_EQ(ranged->rcv->file_errno, ENOTSUP);
    datasess_free(ranged);
}

// A folder the peer sends, made through a local-file storage instance: its mode keeps the
// permission bits only (no set-id or sticky bit), as the one made without storage does.
TEST(SinkStorageModes, PeerModesLoseSetIdBits) {
    zvtest::TempDir dir;
    pvcl_init_params_t p = {};
    p.docroot = dir.path().c_str();
    pvcl_t *pvcl = nullptr;
    ASSERT_EQ(0, pvcl_create(&pvcl, pvcl_direct_init, &p, nullptr));
    {
        zvtest::SinkSession ss("", BS);
        ss.s->storage_pvcl = pvcl;
        ss.queues();
        const mode_t old = umask(0);
        datasess_t *ds = ss.item("d", 0, 1700000000, 07775, VREL_DS_ITEM_DIR);
        EXPECT_EQ(SINK_PREP_DECIDED, sink_pvcl_prepare(ss.s, ds));
        umask(old);
        datasess_free(ds);
        ss.s->storage_pvcl = nullptr;
    }
    pvcl_dispose(&pvcl);
    struct stat st;
    ASSERT_EQ(0, lstat(dir.join("d").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0u, st.st_mode & 07000);
    EXPECT_EQ(0755u, st.st_mode & 0777);
}

TEST(SinkSplit, ChunkSharesTileTheFile) {
    uint64_t first = 0, number = 0;
    const uint64_t want[3][2] = {{0, 3}, {3, 3}, {6, 4}};
    for (uint32_t i = 0; i < 3; i++) {
        vrel_ds_sink_chunk_share(10, 3, i, 0, &first, &number);
        EXPECT_EQ(first, want[i][0]) << i;
        EXPECT_EQ(number, want[i][1]) << i;
    }
    for (uint64_t chunks : {0u, 1u, 2u, 7u, 10u, 31u})
        for (uint32_t n = 1; n <= 5; n++)
            for (uint32_t k = 0; k < n; k++) {
                std::vector<int> seen(chunks, 0);
                for (uint32_t i = 0; i < n; i++) {
                    vrel_ds_sink_chunk_share(chunks, n, i, k, &first, &number);
                    for (uint64_t c = first; c < first + number; c++) {
                        ASSERT_LT(c, chunks);
                        seen[c]++;
                    }
                }
                for (uint64_t c = 0; c < chunks; c++)
                    EXPECT_EQ(seen[c], 1) << chunks << "/" << n << "/" << k;
            }
}

} // namespace

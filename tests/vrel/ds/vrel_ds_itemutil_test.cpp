// Item utilities: freeing items of both roles with everything they hold
// (read-ahead in flight, files, storage handle and mapper, resume context,
// receiver state), closing an item's storage, queue searches by id, the
// inline checksum against digests computed here, the printed file id, the
// feed poke and the debug log file.
#include "vrel_ds_itemutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "f3_chunker.h"
#include "multaio.h"
#include "pvcl.h"
#include "pvclntl.h"
#include "support/pvcl_mem_provider.h"
#include "support/temp_dir.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_queue.h"
#include "vrel_meta.h"
#include "vrelcrypto.h"

namespace {

std::map<int, int> g_counts;
std::vector<int> g_qdumps;

void count(vrel_ds_session_t *, uint32_t, int event) {
    g_counts[event]++;
}
void qdumps(vrel_ds_session_t *, int on) {
    g_qdumps.push_back(on);
}

const vrel_ds_glue_ops_t kOps = [] {
    vrel_ds_glue_ops_t o = {};
    o.item_count = count;
    o.set_qdumps = qdumps;
    return o;
}();

bool fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

class ItemUtil : public ::testing::Test {
protected:
    void SetUp() override {
        g_counts.clear();
        g_qdumps.clear();
        vrel_ds_glue_set_ops(&kOps);
        session_->sess.head.ds_flag = 1;
    }
    void TearDown() override {
        vrel_ds_glue_set_ops(nullptr);
        free(session_);
    }
    datasess_t *item(uint32_t role, uint32_t id = 1) {
        vrel_ds_arg_t *arg = vrel_ds_arg_create("/src/a", "b", id);
        datasess_t *ds = nullptr;
        EXPECT_EQ(vrel_ds_item_create(&ds, session_, arg, role), 0);
        free(arg);
        ds->ds_id = id;
        return ds;
    }
    vrel_ds_session_t *session_ =
        static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
    zvtest::TempDir dir_;
};

/* A sender item with its file and reads in flight: the reads end, the file closes. */
TEST_F(ItemUtil, FreesASenderWithReadAheadInFlight) {
    std::string data(4 << 20, 'q');
    dir_.write("src", data);
    datasess_t *ds = item(DATASESS_ROLE_SENDER);
    ds->fd_store[0].fd = open(dir_.join("src").c_str(), O_RDONLY | O_CLOEXEC);
    int fd = ds->fd_store[0].fd;
    ASSERT_GE(fd, 0);
    ds->ra = multaio_new(65536, 0, 0, 64, 1, ds->file[0]);
    ASSERT_NE(ds->ra, nullptr);
    ds->ra_active = 1;
    ASSERT_GT(multaio_read_start(ds->ra, 0), 0);
    ASSERT_EQ(vrel_init_file_csum(ds->xfer, VREL_CSUM_MD5), 0);
    ASSERT_EQ(
        vrelcrypto_aes_new(reinterpret_cast<const uint8_t *>("0123456789abcdef"), &ds->xfer->aes),
        0);
    ds->xfer->flags |= VREL_DS_XFER_F_OWN_AES;
    datasess_free(ds);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(g_counts[VREL_DS_ITEM_CLOSED], 1);
    EXPECT_EQ(g_counts[VREL_DS_ITEM_SENDER_GONE], 1);
    EXPECT_EQ(g_counts[VREL_DS_ITEM_NEVER_OPENED], 0);

    datasess_free(item(DATASESS_ROLE_SENDER));
    EXPECT_EQ(g_counts[VREL_DS_ITEM_NEVER_OPENED], 1);
    datasess_free(nullptr);
}

/* A receiver item: data file, resume record, resume context, receiver state, mutex, bitmap. */
TEST_F(ItemUtil, FreesAReceiver) {
    datasess_t *ds = item(DATASESS_ROLE_RECEIVER);
    ds->fd_store[0].fd = open(dir_.join("t").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ds->fd_store[1].fd = open(dir_.join("t.zevx").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int fds[2] = {ds->fd_store[0].fd, ds->fd_store[1].fd};
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    ds->meta_ctx = meta_ctx_new();
    vrel_ds_rcv_t *rcv = vrel_ds_rcv_attach(ds);
    ASSERT_NE(rcv, nullptr);
    EXPECT_EQ(vrel_ds_rcv_attach(ds), rcv);
    ASSERT_EQ(vrelcrypto_aes_new(reinterpret_cast<const uint8_t *>("0123456789abcdef"), &rcv->aes),
              0);
    ASSERT_EQ(zv_mutex_init(&ds->rcv_mutex), 0);
    ds->rcv_mutex_ready = 1;
    ds->xfer->bitmap = static_cast<uint8_t *>(calloc(8, 1));
    datasess_free(ds);
    EXPECT_FALSE(fd_open(fds[0]));
    EXPECT_FALSE(fd_open(fds[1]));
    EXPECT_EQ(g_counts[VREL_DS_ITEM_RECEIVER_GONE], 1);

    /* An item of no known role releases only what both share. */
    datasess_t *odd = item(7);
    datasess_free(odd);
}

/*
 * An item the session's end leaves without an outcome: it fails with the end's code, unless it
 * or its record failed already for a reason of its own, which is what both then report.
 */
TEST_F(ItemUtil, AnUnsettledItemFailsForItsOwnReasonFirst) {
    struct Case {
        int32_t item_code, record_code, session_code;
        int32_t want_item, want_record;
        const char *want_text;
    };
    const Case cases[] = {
        {0, 0, 0, VREL_E_SESSION_INTERNAL_ABORT, VREL_E_SESSION_INTERNAL_ABORT,
         "Destination: Session internal abort"},
        {0, 0, VREL_E_USER_ABORTED_SESSION, VREL_E_USER_ABORTED_TRANSFER,
         VREL_E_USER_ABORTED_TRANSFER, nullptr},
        {0, 0, VREL_E_SESSION_DATA_TIMEOUT, VREL_E_SESSION_DATA_TIMEOUT,
         VREL_E_SESSION_DATA_TIMEOUT, nullptr},
        // The sender's notice that its source changed came after the last data.
        {VREL_E_DISK_READ, 0, 0, VREL_E_DISK_READ, VREL_E_DISK_READ, nullptr},
        {0, VREL_E_FILE_CHECKSUM, 0, VREL_E_SESSION_INTERNAL_ABORT, VREL_E_FILE_CHECKSUM, nullptr},
    };
    for (const Case &c : cases) {
        datasess_t *ds = item(DATASESS_ROLE_RECEIVER);
        ds->err = c.item_code;
        ds->xfer->errcode = c.record_code;
        datasess_fail_unsettled(ds, c.session_code, "Destination: ");
        EXPECT_EQ(c.want_item, ds->err) << c.item_code << " " << c.session_code;
        EXPECT_EQ(c.want_record, ds->xfer->errcode) << c.item_code << " " << c.session_code;
        EXPECT_EQ(VREL_XFER_FAILED, ds->xfer->state);
        if (c.want_text != nullptr) {
            EXPECT_STREQ(c.want_text, ds->err_text);
        }
        ds->xfer->errtext = nullptr;
        datasess_free(ds);
    }
}

/* An item reading through a storage instance: its mapper and handle go at cleanup. */
TEST_F(ItemUtil, CleanupClosesStorage) {
    zvtest::MemStore store;
    store.files["f"] = std::string(10000, 'z');
    pvcl_t *pvcl = store.create();
    ASSERT_NE(pvcl, nullptr);
    ASSERT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_READ, 4096, 0), 0);
    datasess_t *ds = item(DATASESS_ROLE_SENDER);
    ds->vio.token = ds;
    ASSERT_EQ(pvcl_vio_openread_synchronous(pvcl, &ds->vio, "f", 10000), 0);
    ds->chunker = f3_chunker_create(&ds->vio, 1024, ds->vio.chunk_size);
    ASSERT_NE(ds->chunker, nullptr);
    vrel_blockio_buf_t buf = {};
    ASSERT_EQ(f3_chunker_tx_read(ds->chunker, &buf, 5, 0), 0); /* a chunk in hand */
    EXPECT_EQ(datasess_cleanup(ds), 0);
    EXPECT_EQ(ds->chunker, nullptr);
    EXPECT_EQ(ds->vio.lv, nullptr);
    EXPECT_EQ(g_counts[VREL_DS_ITEM_CLOSED], 1);
    EXPECT_EQ(datasess_cleanup(ds), 0); /* nothing left to close */
    EXPECT_EQ(g_counts[VREL_DS_ITEM_CLOSED], 1);
    datasess_free(ds);
    EXPECT_EQ(g_counts[VREL_DS_ITEM_NEVER_OPENED], 1);

    /* Freed with the handle still open. */
    ds = item(DATASESS_ROLE_SENDER);
    ASSERT_EQ(pvcl_vio_openread_synchronous(pvcl, &ds->vio, "f", 10000), 0);
    ds->chunker = f3_chunker_create(&ds->vio, 1024, ds->vio.chunk_size);
    ASSERT_NE(ds->chunker, nullptr);
    datasess_free(ds);
    EXPECT_EQ(g_counts[VREL_DS_ITEM_CLOSED], 2);
    pvcl_dispose(&pvcl);
}

TEST_F(ItemUtil, SearchAgeAndSwitches) {
    queue_t q;
    queue_init(&q, nullptr);
    std::vector<datasess_t *> items;
    for (uint32_t i = 1; i <= 4; i++) {
        items.push_back(item(DATASESS_ROLE_SENDER, i * 10));
        queue_add_data(&q, items.back(), &items.back()->qlink);
    }
    EXPECT_EQ(queue_search_data(&q, compare_ds_id, reinterpret_cast<void *>(30), nullptr),
              items[2]);
    EXPECT_EQ(queue_search_data(&q, compare_ds_id, reinterpret_cast<void *>(31), nullptr), nullptr);
    queue_fini(&q);

    items[0]->t_created = time(nullptr) - 5;
    int64_t age = vrel_ds_age(items[0]);
    EXPECT_GE(age, 5); /* a second may pass in between */
    EXPECT_LE(age, 6);
    items[1]->t_created = 0;
    EXPECT_EQ(vrel_ds_age(items[1]), 0);
    EXPECT_EQ(vrel_ds_age(nullptr), 0);

    vrel_ds_enable_qdumps(session_);
    vrel_ds_disable_qdumps(session_);
    EXPECT_EQ(g_qdumps, (std::vector<int>{1, 0}));
    for (datasess_t *d : items)
        datasess_free(d);
}

std::vector<uint8_t> digest(const char *name, const std::string &data) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name, strcmp(name, "MD5") == 0 ? "-fips" : nullptr);
    std::vector<uint8_t> out(EVP_MD_get_size(md));
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    EVP_MD_free(md);
    return out;
}

/* The inline checksum fed in pieces equals the digest of the whole. */
TEST(ItemUtilCsum, InlineChecksum) {
    std::string data;
    for (int i = 0; i < 5000; i++)
        data.push_back(static_cast<char>(i * 7));
    struct Row {
        int kind;
        const char *md;
    } rows[] = {{VREL_CSUM_MD5, "MD5"}, {VREL_CSUM_SHA1, "SHA1"}};
    for (const Row &r : rows) {
        vrel_xfer_t xfer = {};
        ASSERT_EQ(vrel_init_file_csum(&xfer, r.kind), 0);
        ASSERT_EQ(vrel_init_file_csum(&xfer, r.kind), 0); /* started again */
        for (size_t off = 0; off < data.size(); off += 1000)
            ASSERT_EQ(vrel_update_file_csum(&xfer, data.data() + off, 1000, r.kind), 0);
        ASSERT_EQ(vrel_extract_file_csum(&xfer, r.kind), 0);
        EXPECT_EQ(xfer.csum.ctx, nullptr);
        EXPECT_EQ(xfer.csum.value[0], r.kind);
        std::vector<uint8_t> want = digest(r.md, data);
        EXPECT_EQ(memcmp(xfer.csum.value + 1, want.data(), want.size()), 0) << r.md;
        EXPECT_EQ(xfer.csum.value[1 + want.size()], 0);
    }
    /* Kind 0 records the kind and leaves the digest bytes as they are. */
    vrel_xfer_t xfer = {};
    memset(xfer.csum.value, 0xAB, sizeof(xfer.csum.value));
    EXPECT_EQ(vrel_init_file_csum(&xfer, 0), 0);
    EXPECT_EQ(vrel_update_file_csum(&xfer, "abc", 3, 0), 0);
    EXPECT_EQ(vrel_extract_file_csum(&xfer, 0), 0);
    EXPECT_EQ(xfer.csum.value[0], 0);
    EXPECT_EQ(xfer.csum.value[1], 0xAB);
    EXPECT_EQ(vrel_init_file_csum(nullptr, 1), EINVAL);
}

TEST(ItemUtilText, FileIdString) {
    uint8_t id[20];
    for (int i = 0; i < 20; i++)
        id[i] = static_cast<uint8_t>(i);
    char out[45];
    EXPECT_EQ(vrel_ds_gen_vrel_file_id_string(out, sizeof(out), id), 44);
    EXPECT_STREQ(out, "13121110-0f0e0d0c-0b0a0908-07060504-03020100");
    char small[10];
    EXPECT_EQ(vrel_ds_gen_vrel_file_id_string(small, sizeof(small), id), 44);
    EXPECT_STREQ(small, "13121110-");
}

/* The poke lets the feed look at its input without taking any. */
TEST(ItemUtilFeed, TickleConsumesNothing) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    zv_feed_t feed;
    ASSERT_EQ(zv_feed_init_from_sockets(&feed, sv[0], sv[0]), 0);
    ASSERT_EQ(write(sv[1], "hello", 5), 5);
    EXPECT_EQ(vrel_tickle_feed(&feed), 0);
    char buf[8] = {};
    size_t n = 0;
    ASSERT_EQ(zv_feed_read(&feed, buf, sizeof(buf), &n), 0);
    EXPECT_EQ(std::string(buf, n), "hello");
    EXPECT_EQ(vrel_tickle_feed(nullptr), EINVAL);
    zv_feed_fini(&feed);
    close(sv[0]);
    close(sv[1]);
}

TEST(ItemUtilLog, DebugLogFile) {
    zvtest::TempDir dir;
    std::string path = dir.join("debug.log");
    write_log("before %d", 1); /* nothing: no file */
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    ASSERT_EQ(init_log(path.c_str()), 0);
    write_log("value %d", 42);
    write_log("second");
    close_log();
    write_log("after");
    std::string text = dir.read("debug.log");
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    /* "YYYY-MM-DD hh:mm:ss.uuuuuu value 42" */
    ASSERT_GE(text.size(), 27u);
    for (size_t i : {4u, 7u})
        EXPECT_EQ(text[i], '-');
    EXPECT_EQ(text[10], ' ');
    EXPECT_EQ(text[13], ':');
    EXPECT_EQ(text[19], '.');
    EXPECT_EQ(text.substr(26, 9), " value 42");
    EXPECT_EQ(init_log(dir.join("no/such/dir/x").c_str()), -1);
}

} // namespace

// The block-I/O callbacks: the test plays the data transmitter of a sending
// session (its loop against a receiving peer played by the test) and reads
// every file through the session's table, block by block, with and without
// inline MD5 and SHA-1 checksum records; and the results of every callback
// for a block no file owns.
#include "vrel_ds_blockio.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "f3_chunker.h"
#include "pvcl.h"
#include "pvclntl.h"
#include "pvcl_direct.h"
#include "support/case_name.h"
#include "support/ds_source_rig.h"
#include "support/pvcl_mem_provider.h"
#include "support/pread_interpose.h"
#include "support/temp_dir.h"
#include "support/vrel_ds_sink_fixture.h"
#include "support/zv_log_fixture.h"
#include "vrel_ctlsched.h"
#include "vrelcrypto.h"
#include "vrel_ds_ring.h"
#include "vrel_ds_srcarg.h"
#include "vrel_dthread.h"
#include "vrel_dtx.h"
#include "vrel_event.h"
#include "vrel_error.h"
#include "vrel_xfer.h"

namespace {

// The receiver's two steps for block |sb|: claim its place, then store |bytes| there as one
// whole datagram payload of |bs| bytes. With |wait_for_room| a claim refused with EAGAIN (the
// layer has no room yet) is tried again for up to a minute. 0, the store's result, or the
// failing claim's code * 1000 - its error.
int claim_and_store(vrel_ds_blockio_ops_t *ops, uint64_t sb, const std::string &bytes, uint32_t bs,
                    bool wait_for_room) {
    vrel_blockio_buf_t buf = {nullptr, 0};
    int err = 0;
    int rc = ops->rx_claim(ops, &buf, sb, &err);
    for (int i = 0; wait_for_room && rc != 0 && err == EAGAIN && i < 60000; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rc = ops->rx_claim(ops, &buf, sb, &err);
    }
    if (rc != 0)
        return rc * 1000 - err;
    memcpy(buf.data, bytes.data(), bytes.size());
    buf.len = bs; /* the receiver hands whole datagram payloads over */
    vrel_blockio_rx_result_t res;
    memset(&res, 0, sizeof(res));
    return ops->rx_write(ops, 0, &buf, sb, &res, &err);
}

using zvtest::SourceRig;

std::string digest(int kind, const std::string &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, kind == 1 ? EVP_md5() : EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char *>(md), n);
}

/* |n| bytes that count up by |step| from |first| (wrapping). */
std::string counting(size_t n, int step, int first) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; k++)
        s[k] = static_cast<char>(k * step + first);
    return s;
}

/* The checksum block a sender sends for |content|: kind 1 (MD5) and its digest. */
std::string md5_record(const std::string &content) {
    std::string record(VREL_XFER_CSUM_SIZE, '\0');
    record[0] = 1;
    record.replace(1, 16, digest(1, content));
    return record;
}

/* Reads session block |b| through the table, waiting (generously) while it is not read yet;
   |end| (when given) tells whether the read said it is the session's last block (EEND, with
   the buffer filled). */
int read_block(vrel_ds_blockio_ops_t *ops, uint64_t b, std::string *out, int *err,
               bool *end = nullptr) {
    for (int i = 0; i < 30000; i++) {
        vrel_blockio_buf_t buf = {nullptr, 0};
        *err = 0;
        int rc = ops->tx_read(ops, 0, &buf, b, err);
        if (rc == 0 || *err == EEND) {
            out->assign(reinterpret_cast<char *>(buf.data), buf.len);
            if (end != nullptr)
                *end = rc != 0;
            return 0;
        }
        if (*err != EBUSY && *err != EAGAIN)
            return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

/* Maps two files of |blocks| blocks each, one after the other from session block 1, as
   running transfers of |s| (the items are the caller's, zeroed here). */
void map_two_files(vrel_session_t *s, datasess_t (&items)[2], int (&handles)[2], uint64_t blocks) {
    memset(items, 0, sizeof(items));
    for (int i = 0; i < 2; i++) {
        vrel_xfer_t *x = &items[i].xfer_rec;
        items[i].xfer = x;
        items[i].ds_id = static_cast<uint32_t>(i + 1);
        x->ds = &items[i];
        x->session = s;
        x->block_count = blocks;
        x->start_block = 1;
        x->first_block = 1 + blocks * static_cast<uint64_t>(i);
        x->last_block = x->first_block + blocks - 1;
        handles[i] = dbfmap_add(s->dbfmap, items[i].ds_id, &items[i], x, x->first_block,
                                x->last_block, nullptr);
        ASSERT_GE(handles[i], 0);
    }
}

class BlockioSend : public ::testing::TestWithParam<int> {};

/*
 * Files of 1 byte, one block - 1, one block, one block + 1 and several
 * blocks go out through tx_read byte for byte; with an inline checksum each
 * file's last session block carries the 65-byte record with the file's
 * digest; the peer's acknowledgement completes each file and the loop ends.
 */
TEST_P(BlockioSend, FilesGoOutThroughTheTable) {
    const int csum = GetParam();
    const uint32_t bs = 1000;
    zvtest::TempDir tmp;
    const std::vector<size_t> sizes = {1, bs - 1, bs, bs + 1, 5 * bs + 17};
    std::vector<std::string> contents;
    std::vector<std::string> srcs;
    for (size_t i = 0; i < sizes.size(); i++) {
        std::string c(sizes[i], '\0');
        for (size_t k = 0; k < c.size(); k++)
            c[k] = static_cast<char>('a' + (k * 7 + i) % 26);
        contents.push_back(c);
        tmp.write("f" + std::to_string(i), c);
        srcs.push_back(tmp.join("f" + std::to_string(i)));
    }
    SourceRig rig(0, bs);
    rig.sess()->csum_mode = static_cast<uint8_t>(csum);
    rig.start(srcs);
    vrel_ds_blockio_ops_t *ops = &rig.sess()->blockio;

    uint64_t next_block = 1;
    for (size_t i = 0; i < sizes.size(); i++) {
        SCOPED_TRACE(sizes[i]);
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        ASSERT_EQ(sizes[i], req.attr.size);
        rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", next_block);
        datasess_t *ds = rig.xmit_take();
        ASSERT_NE(nullptr, ds);
        ASSERT_EQ(0, evh_data_transmission_add_source(rig.sess(), ds));
        const uint64_t first = ds->sess_blocks[0];
        const uint64_t last = ds->sess_blocks[1];
        ASSERT_EQ(next_block, first);
        const bool final_file = i + 1 == sizes.size();
        if (final_file) {
            // Every argument is taken and nothing else is on its way: the sender's loop
            // learns that this file's last block ends the session's data.
            for (int k = 0; k < 30000 && source_final_block(vrel_ds_session_of(rig.sess())) == 0;
                 k++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(last, source_final_block(vrel_ds_session_of(rig.sess())));
        } else {
            EXPECT_EQ(0u, source_final_block(vrel_ds_session_of(rig.sess())));
        }
        std::string got;
        std::string record;
        for (uint64_t b = first; b <= last; b++) {
            std::string blk;
            int err = 0;
            bool end = false;
            ASSERT_EQ(0, read_block(ops, b, &blk, &err, &end)) << "block " << b << " err " << err;
            // Only the session's last block says so: the transmitter ends its data there.
            EXPECT_EQ(final_file && b == last, end) << "block " << b;
            if (csum != 0 && b == last)
                record = blk;
            else
                got += blk;
            EXPECT_EQ(0, ops->tx_return(ops, 0, 1, nullptr, b));
        }
        EXPECT_EQ(contents[i], got);
        if (csum != 0) {
            ASSERT_EQ(static_cast<size_t>(VREL_XFER_CSUM_SIZE), record.size());
            EXPECT_EQ(csum, record[0]);
            std::string want = digest(csum, contents[i]);
            EXPECT_EQ(want, record.substr(1, want.size()));
            EXPECT_EQ(std::string(64 - want.size(), '\0'), record.substr(1 + want.size()));
            // A retransmission of the checksum block resends the same record.
            vrel_blockio_buf_t again = {nullptr, 0};
            int err = 0;
            const int rc = ops->tx_read(ops, 1, &again, last, &err);
            ASSERT_TRUE(rc == 0 || err == EEND) << err;
            EXPECT_EQ(final_file, rc != 0);
            EXPECT_EQ(record, std::string(reinterpret_cast<char *>(again.data), again.len));
        }
        // The receiver acknowledges the file's data-session id: the file completes, once (a
        // vector that names it again completes nothing: no progress of the receiver).
        rig.sess()->dsack[0] = ds->ds_id;
        EXPECT_EQ(1, ops->tx_dsack_new(ops));
        EXPECT_EQ(0, ops->tx_dsack_new(ops));
        rig.sess()->dsack[0] = 0;
        next_block = last + 1;
    }
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(sizes.size(), static_cast<size_t>(rig.ctx()->xfers_passed));
    EXPECT_EQ(0u, rig.ctx()->xfers_failed);
}

INSTANTIATE_TEST_SUITE_P(
    Checksums, BlockioSend, ::testing::Values(0, 1, 2), [](const ::testing::TestParamInfo<int> &i) {
        return std::string(i.param == 0 ? "None" : i.param == 1 ? "Md5" : "Sha1");
    });

/* A source that shrinks while it is sent fails alone with error 59; the loop goes on. */
TEST(BlockioSend, ShrunkSourceFailsAlone) {
    const uint32_t bs = 1000;
    zvtest::TempDir tmp;
    tmp.write("shrinks", std::string(4 * bs, 's'));
    tmp.write("fine", "ok");
    SourceRig rig(0, bs);
    rig.start({tmp.join("shrinks"), tmp.join("fine")});
    vrel_ds_blockio_ops_t *ops = &rig.sess()->blockio;
    datasess_req_pdu_t req{};
    ASSERT_TRUE(rig.peer_read_req(&req));
    ASSERT_EQ(0, truncate(tmp.join("shrinks").c_str(), bs));
    rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
    datasess_t *ds = rig.xmit_take();
    ASSERT_NE(nullptr, ds);
    ASSERT_EQ(0, evh_data_transmission_add_source(rig.sess(), ds));
    int err = 0;
    int rc = 0;
    std::string blk;
    uint64_t b = 1;
    for (; b <= 4 && (rc = read_block(ops, b, &blk, &err)) == 0; b++) {
        ops->tx_return(ops, 0, 1, nullptr, b);
        rig.sess()->tx_block = b; // as the transmitter counts a sent block
    }
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(ENOXFER, err);
    EXPECT_EQ(2u, b);
    // The transmitter's next new block is the first after the failed file's range (1..4).
    EXPECT_EQ(4u, rig.sess()->tx_block);
    // The second file is still asked for and sent.
    ASSERT_TRUE(rig.peer_read_req(&req));
    rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
    ASSERT_TRUE(rig.wait_end());
    bool failed59 = false;
    for (const auto &s : rig.stops())
        if (s.src.find("shrinks") != std::string::npos)
            failed59 = s.xfer_err == VREL_E_DISK_READ;
    EXPECT_TRUE(failed59);
    EXPECT_EQ(1u, rig.ctx()->xfers_passed);
}

/*
 * While a read stalls the transmitter sends the previous block again as a
 * new block (read once more without the retransmission flag): the file's
 * checksum still covers each byte once, so a receiver that checks it finds
 * the file it wrote.
 */
TEST(BlockioSend, BlockSentAgainDuringAStallCountsOnceInTheChecksum) {
    const uint32_t bs = 1000;
    zvtest::TempDir tmp;
    std::string content(5 * bs + 123, '\0');
    for (size_t k = 0; k < content.size(); k++)
        content[k] = static_cast<char>(k * 13 + 5);
    tmp.write("f", content);
    SourceRig rig(0, bs);
    rig.sess()->csum_mode = VREL_CSUM_SHA1;
    rig.start({tmp.join("f")});
    vrel_ds_blockio_ops_t *ops = &rig.sess()->blockio;
    datasess_req_pdu_t req{};
    ASSERT_TRUE(rig.peer_read_req(&req));
    rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
    datasess_t *ds = rig.xmit_take();
    ASSERT_NE(nullptr, ds);
    ASSERT_EQ(0, evh_data_transmission_add_source(rig.sess(), ds));
    const uint64_t first = ds->sess_blocks[0], last = ds->sess_blocks[1];
    std::string got, record;
    for (uint64_t b = first; b <= last; b++) {
        std::string blk;
        int err = 0;
        ASSERT_EQ(0, read_block(ops, b, &blk, &err)) << "block " << b << " err " << err;
        if (b == last) {
            record = blk;
            break;
        }
        got += blk;
        EXPECT_EQ(0, ops->tx_return(ops, 0, 1, nullptr, b));
        if (b == first + 2) {
            // The stall resend of the block just sent.
            std::string again;
            ASSERT_EQ(0, read_block(ops, b, &again, &err)) << err;
            EXPECT_EQ(blk, again);
            EXPECT_EQ(0, ops->tx_return(ops, 0, 1, nullptr, b));
        }
    }
    EXPECT_EQ(content, got);
    ASSERT_EQ(static_cast<size_t>(VREL_XFER_CSUM_SIZE), record.size());
    const std::string want = digest(VREL_CSUM_SHA1, content);
    EXPECT_EQ(want, record.substr(1, want.size())) << "the checksum counts a block twice";
}

namespace {

// Reads made by the sender's digest thread ("zv-txsum") wait while the gate is closed: the
// transmitter's own reads (the runtime's read-ahead) go on.
struct DigestGate {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    bool waited = false; // a digest read waited at the gate
    static DigestGate &get() {
        static DigestGate g;
        return g;
    }
    void set(bool c) {
        std::lock_guard<std::mutex> l(m);
        closed = c;
        cv.notify_all();
    }
    void pass() {
        char name[16] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0 ||
            strcmp(name, "zv-txsum") != 0)
            return;
        std::unique_lock<std::mutex> l(m);
        waited = waited || closed;
        cv.wait(l, [&] { return !closed; });
    }
};

ssize_t gated_pread(int fd, void *buf, size_t count, off_t offset) {
    DigestGate::get().pass();
    return syscall(SYS_pread64, fd, buf, count, offset);
}

} // namespace
} // namespace

// Every read at an offset this executable makes (support/pread_interpose.h) comes here.
ssize_t zvtest_pread_hook(int fd, void *buf, size_t count, off_t offset) {
    return gated_pread(fd, buf, count, offset);
}

namespace {

/*
 * A large file's digest is taken beside the transmitter, which sends every data block without
 * waiting for it; the file's last block waits until the digest is done (the transmitter is told
 * to come back, EBUSY) and then carries the file's digest, as an inline one would.
 */
TEST(BlockioSend, LargeFileDigestIsTakenBesideTheTransmitter) {
    const uint32_t bs = 16384;
    zvtest::TempDir tmp;
    std::string content((4u << 20) + 321, '\0');
    for (size_t k = 0; k < content.size(); k++)
        content[k] = static_cast<char>(k * 131 + (k >> 12));
    tmp.write("big", content);
    SourceRig rig(0, bs);
    rig.sess()->csum_mode = VREL_CSUM_SHA1;
    DigestGate::get().set(true);
    rig.start({tmp.join("big")});
    vrel_ds_blockio_ops_t *ops = &rig.sess()->blockio;
    datasess_req_pdu_t req;
    ASSERT_TRUE(rig.peer_read_req(&req));
    rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
    datasess_t *ds = rig.xmit_take();
    ASSERT_NE(nullptr, ds);
    ASSERT_EQ(0, evh_data_transmission_add_source(rig.sess(), ds));
    EXPECT_NE(nullptr, ds->txsum) << "the digest is taken on the transmitter";
    const uint64_t first = ds->sess_blocks[0], last = ds->sess_blocks[1];
    std::string got;
    for (uint64_t b = first; b < last; b++) {
        std::string blk;
        int err = 0;
        ASSERT_EQ(0, read_block(ops, b, &blk, &err)) << "block " << b << " err " << err;
        got += blk;
        EXPECT_EQ(0, ops->tx_return(ops, 0, 1, nullptr, b));
    }
    EXPECT_EQ(content, got);
    // The digest thread waits at the gate: the last block is not ready.
    for (int i = 0; i < 3; i++) {
        vrel_blockio_buf_t buf = {nullptr, 0};
        int err = 0;
        EXPECT_EQ(-1, ops->tx_read(ops, 0, &buf, last, &err));
        EXPECT_EQ(EBUSY, err);
    }
    DigestGate::get().set(false);
    std::string record;
    int err = 0;
    bool end = false;
    ASSERT_EQ(0, read_block(ops, last, &record, &err, &end)) << err;
    EXPECT_TRUE(DigestGate::get().waited);
    ASSERT_EQ(static_cast<size_t>(VREL_XFER_CSUM_SIZE), record.size());
    EXPECT_EQ(VREL_CSUM_SHA1, record[0]);
    const std::string want = digest(VREL_CSUM_SHA1, content);
    EXPECT_EQ(want, record.substr(1, want.size()));
    EXPECT_EQ(nullptr, ds->txsum);
    EXPECT_EQ(0, ops->tx_return(ops, 0, 1, nullptr, last));
    rig.sess()->dsack[0] = ds->ds_id;
    EXPECT_EQ(1, ops->tx_dsack_new(ops));
    rig.sess()->dsack[0] = 0;
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(1u, static_cast<unsigned>(rig.ctx()->xfers_passed));
}

/*
 * A sender that encrypts at rest sends whole blocks: the short last block is
 * padded with zeros before it is encrypted, and every block decrypts with
 * the file key and the item's nonce at its own offset.
 */
TEST(BlockioSend, AtRestEncryptionPadsTheLastBlock) {
    const uint32_t bs = 1024;
    zvtest::TempDir tmp;
    std::string content(2 * bs + 300, '\0');
    for (size_t k = 0; k < content.size(); k++)
        content[k] = static_cast<char>(k * 31 + 7);
    tmp.write("secret", content);
    vrelcrypto_enc_state_t state;
    memset(&state, 0, sizeof(state));
    uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t key[16] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                       0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0x01};
    ASSERT_EQ(0, file_encryption_init("pass phrase", salt, &state, key));
    {
        SourceRig rig(0, bs);
        rig.sess()->ear_encrypt = 1;
        rig.sess()->ear_state = &state;
        rig.start({tmp.join("secret")});
        vrel_ds_blockio_ops_t *ops = &rig.sess()->blockio;
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        EXPECT_TRUE(req.attr.ear.present);
        rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
        vrel_ds_ear_stored_release(&req.attr);
        datasess_t *ds = rig.xmit_take();
        ASSERT_NE(nullptr, ds);
        ASSERT_EQ(0, evh_data_transmission_add_source(rig.sess(), ds));
        std::string wire;
        for (uint64_t b = ds->sess_blocks[0]; b <= ds->sess_blocks[1]; b++) {
            std::string blk;
            int err = 0;
            ASSERT_EQ(0, read_block(ops, b, &blk, &err)) << b;
            EXPECT_EQ(bs, blk.size()) << "block " << b << " is whole";
            wire += blk;
            ops->tx_return(ops, 0, 1, nullptr, b);
        }
        ASSERT_EQ(3u * bs, wire.size());
        EXPECT_NE(content, wire.substr(0, content.size()));
        std::string plain(wire.size(), '\0');
        for (size_t off = 0; off < wire.size(); off += bs)
            ASSERT_EQ(0, file_decrypt_block(state.aes, ds->ear_nonce, off,
                                            reinterpret_cast<const uint8_t *>(wire.data()) + off,
                                            reinterpret_cast<uint8_t *>(&plain[off]), bs));
        EXPECT_EQ(content, plain.substr(0, content.size()));
        EXPECT_EQ(std::string(wire.size() - content.size(), '\0'), plain.substr(content.size()));
        rig.sess()->dsack[0] = ds->ds_id;
        ops->tx_dsack_new(ops);
        ASSERT_TRUE(rig.wait_end());
        rig.sess()->ear_state = nullptr;
    }
    file_encryption_cleanup(&state);
}

/*
 * Cancelling a source by name: the loop posts the cancel to the transmitter,
 * which ends the running file whose name holds it with error 90 (user
 * aborted transfer); the session goes on.
 */
TEST(BlockioSend, CancelByNameEndsTheRunningFile) {
    const uint32_t bs = 1000;
    zvtest::TempDir tmp;
    tmp.write("keep-me", "k");
    tmp.write("cancel-me", std::string(4 * bs, 'c'));
    SourceRig rig(0, bs);
    rig.sess()->def->keepalive = 1;
    rig.start({tmp.join("cancel-me")});
    vrel_ds_blockio_ops_t *ops = &rig.sess()->blockio;
    datasess_req_pdu_t req{};
    ASSERT_TRUE(rig.peer_read_req(&req));
    rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
    datasess_t *ds = rig.xmit_take();
    ASSERT_NE(nullptr, ds);
    ASSERT_EQ(0, evh_data_transmission_add_source(rig.sess(), ds));
    std::string blk;
    int err = 0;
    ASSERT_EQ(0, read_block(ops, 1, &blk, &err));
    ops->tx_return(ops, 0, 1, nullptr, 1);
    rig.sess()->tx_block = 1; // as the transmitter counts a sent block

    ASSERT_EQ(0, source_stop_arg(rig.d, "cancel"));
    EXPECT_EQ(nullptr, rig.xmit_take(50));
    ASSERT_EQ(1u, rig.other_req_events.size());
    EXPECT_EQ(static_cast<uint32_t>(EVQ_SOURCE_XMIT_CANCEL), rig.other_req_events[0]);
    // The transmitter's side of the cancel: a fragment that matches nothing, then one that does.
    int found = -1;
    EXPECT_EQ(0, data_xmtr_cancel_running_xfer(rig.sess(), "nothing-like-it", &found));
    EXPECT_EQ(0, found);
    EXPECT_EQ(0, data_xmtr_cancel_running_xfer(rig.sess(), "cancel", &found));
    EXPECT_EQ(1, found);
    // The rest of its range (1..4) is skipped: the next new block is the next file's first.
    EXPECT_EQ(4u, rig.sess()->tx_block);
    EXPECT_EQ(5u, rig.sess()->tx_next_block);
    // Its blocks are no longer anybody's.
    vrel_blockio_buf_t none = {nullptr, 0};
    EXPECT_EQ(-1, ops->tx_read(ops, 0, &none, 2, &err));
    EXPECT_EQ(ENOXFER, err);

    vrel_ds_arg_t *more = vrel_ds_arg_create(tmp.join("keep-me").c_str(), nullptr, 0);
    ASSERT_EQ(0, source_add_arg(rig.d, more));
    // The peer hears of the cancelled file (an error notification) and is asked for the next.
    int32_t notified = 0;
    bool asked = false;
    zvtest::PeerMsg m;
    while (!(asked && notified != 0) && rig.peer_read(&m)) {
        size_t used = 0;
        if (m.type == DATASESS_DSERR_NOTFN_PDU) {
            ds_dserr_notfn_pdu_t n;
            ASSERT_EQ(0, dec_ds_dserr_notfn_pdu(m.body.data(), m.body.size(), &n, &used));
            notified = n.errcode;
        } else if (m.type == DATASESS_REQ_PDU) {
            ASSERT_EQ(0, dec_datasess_req_pdu(1, 0, m.body.data(), m.body.size(), &req, &used));
            rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
            asked = true;
        }
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(VREL_E_USER_ABORTED_TRANSFER, notified);
    ASSERT_EQ(0, source_end_arg(rig.d));
    ASSERT_TRUE(rig.wait_end());
    bool cancelled = false;
    for (const auto &s : rig.stops())
        if (s.src.find("cancel-me") != std::string::npos)
            cancelled = s.xfer_err == VREL_E_USER_ABORTED_TRANSFER;
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(1u, rig.ctx()->xfers_passed);
}

/* What the disk writer reported written whole. */
std::atomic<vrel_xfer_t *> g_all_written{nullptr};
int on_all_written(vrel_session_t *, vrel_xfer_t *x) {
    g_all_written.store(x);
    return 0;
}

/*
 * A receiving session over a real disk ring and its writer thread, with one file of |fsize|
 * bytes in |blocks| blocks registered at session blocks 11 on, as the sink registers a file.
 * finish() stops the ring (its writer drains first) and reads the file back.
 */
struct RingFile {
    zvtest::TempDir tmp;
    SourceRig rig;
    vrel_session_t *s = nullptr;
    vrel_ds_blockio_ops_t *ops = nullptr;
    ring_buf_t *ring = nullptr;
    std::string path;
    datasess_t *ds = nullptr;
    vrel_xfer_t *x = nullptr;
    int handle = -1;

    explicit RingFile(uint32_t bs) : rig(0, bs) {}
    void start(int csum_mode, uint64_t fsize, uint64_t blocks) {
        s = rig.sess();
        s->def->direction = VREL_DIR_RECV;
        s->csum_mode = csum_mode;
        s->rates.target_rate = 8000000;
        ASSERT_EQ(0, vrel_ds_blockio_install(rig.d));
        ops = &s->blockio;
        ring_set_allblocks_written_hook(on_all_written);
        g_all_written.store(nullptr);
        ring_settings_t st;
        memset(&st, 0, sizeof(st));
        st.units = 4;
        ring = ring_create_ex(s, &st);
        ASSERT_NE(nullptr, ring);
        s->ring = ring;
        ASSERT_EQ(0, zv_thread_spawn(&s->disk_thread, disk_thread, s));

        path = tmp.join("in");
        ds = static_cast<datasess_t *>(calloc(1, sizeof(datasess_t)));
        ds->fd_store[0].fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        ds->file[0] = &ds->fd_store[0];
        x = &ds->xfer_rec;
        ds->xfer = x;
        ds->ds_id = 4;
        x->ds = ds;
        x->ds_id = 4;
        x->session = s;
        x->name = const_cast<char *>(path.c_str());
        x->fsize = fsize;
        x->block_count = blocks;
        x->start_block = 1;
        x->first_block = 11;
        x->last_block = 10 + blocks;
        x->blocks_left = blocks;
        x->blocks_wrleft = blocks;
        x->bitmap = static_cast<uint8_t *>(calloc(x->block_count / 8 + 2, 1));
        x->bitmap[0] = 1;
        handle = dbfmap_add(s->dbfmap, 4, ds, x, 11, x->last_block, ds->file[0]);
        ASSERT_GE(handle, 0);
        x->dbfmap_index = handle;
        s->rx_block = x->last_block;
    }
    std::string finish() {
        if (ring != nullptr) {
            ring_destroy(ring, &s->disk_thread);
            s->ring = ring = nullptr;
        }
        std::string on_disk;
        int fd = open(path.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
            on_disk.append(buf, static_cast<size_t>(n));
        if (fd >= 0)
            close(fd);
        return on_disk;
    }
    ~RingFile() {
        (void)finish();
        ring_set_allblocks_written_hook(nullptr);
        if (ds != nullptr) {
            if (handle >= 0)
                dbfmap_remove(s->dbfmap, handle);
            close(ds->fd_store[0].fd);
            free(x->bitmap);
            free(ds);
        }
        if (ops != nullptr)
            vrel_ds_blockio_release(rig.d);
    }
};

/*
 * The receiver's callbacks over the disk ring: every block of a file is
 * claimed and stored through the table and reaches the file in place; the
 * checksum block lands in the file's record; a second copy of the last
 * block is discarded as a duplicate; a block of an aborted file is dropped;
 * have_block answers from the file's bitmap.
 */
TEST(BlockioReceive, BlocksReachTheFileThroughTheRing) {
    const uint32_t bs = 1000;
    const uint64_t fsize = 3 * bs + 250;
    RingFile f(bs);
    f.start(1, fsize, 5); /* four data blocks and the checksum block */
    if (HasFatalFailure())
        return;
    vrel_ds_blockio_ops_t *ops = f.ops;
    vrel_xfer_t *x = f.x;

    const std::string content = counting(fsize, 13, 1);
    const std::string record = md5_record(content);

    auto store = [&](uint64_t sb, const std::string &bytes) {
        return claim_and_store(ops, sb, bytes, bs, true);
    };
    // Out of order, the checksum block first.
    EXPECT_EQ(0, store(15, record));
    EXPECT_EQ(0, store(12, content.substr(bs, bs)));
    EXPECT_EQ(0, store(14, content.substr(3 * bs)));
    EXPECT_EQ(0, store(11, content.substr(0, bs)));
    EXPECT_TRUE(ops->have_block(ops, 11));
    EXPECT_FALSE(ops->have_block(ops, 13));
    EXPECT_EQ(0, store(13, content.substr(2 * bs, bs)));
    // The last session block again: discarded, counted.
    EXPECT_EQ(-1, store(15, record));
    EXPECT_EQ(1u, x->duplicates);

    // The receiver, before it waits for more datagrams, sends the unit the file ended in to disk.
    EXPECT_EQ(0, ring_ci_ended(f.ring));
    for (int i = 0; i < 60000 && g_all_written.load() != x; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(x, g_all_written.load());
    EXPECT_EQ(record, std::string(reinterpret_cast<char *>(x->csum.value), VREL_XFER_CSUM_SIZE));
    EXPECT_TRUE(ops->have_block(ops, 13));

    // A block of an aborted file is dropped.
    x->aborted = 1;
    x->last_block_sent = 0;
    EXPECT_EQ(-1, store(12, content.substr(bs, bs)));

    const std::string on_disk = f.finish();
    EXPECT_EQ(content, on_disk.substr(0, std::min(on_disk.size(), content.size())));
    EXPECT_GE(on_disk.size(), content.size());
}

struct MapperCase {
    const char *name;
    uint8_t csum_mode; /* 0: no checksum block; 1: the file ends in one */
};

void PrintTo(const MapperCase &c, std::ostream *os) {
    *os << c.name;
}

class BlockioReceiveMapper : public ::testing::TestWithParam<MapperCase> {};

/*
 * The receiver's callbacks over a storage instance (a chunk mapper per
 * file): each block, the checksum block too, counts once towards the blocks
 * still to receive, a repeated block not at all, so that the file is found
 * received when its last block is in; have_block answers for the checksum
 * block once it arrived; the data reaches the storage file whole.
 */
TEST_P(BlockioReceiveMapper, EveryBlockCountsOnceTowardsTheEnd) {
    const MapperCase &c = GetParam();
    const uint32_t bs = 1000;
    const uint64_t fsize = 3 * bs + 250;
    const uint64_t data_blocks = 4;
    const uint64_t blocks = data_blocks + (c.csum_mode != 0 ? 1 : 0);
    SourceRig rig(0, bs);
    vrel_session_t *s = rig.sess();
    s->def->direction = VREL_DIR_RECV;
    s->csum_mode = c.csum_mode;
    ASSERT_EQ(0, vrel_ds_blockio_install(rig.d));
    vrel_ds_blockio_ops_t *ops = &s->blockio;

    zvtest::MemStore store;
    pvcl_t *pvcl = store.create();
    ASSERT_NE(pvcl, nullptr);
    ASSERT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_WRITE, 2 * bs, 0), 0);
    ASSERT_EQ(pvcl_start(pvcl), 0);
    auto *ds = static_cast<datasess_t *>(calloc(1, sizeof(datasess_t)));
    ASSERT_EQ(
        pvcl_vio_openwrite_synchronous(pvcl, &ds->vio, "in", fsize, 0, nullptr, nullptr, nullptr),
        0);
    ds->chunker = f3_chunker_create(&ds->vio, bs, ds->vio.chunk_size);
    ASSERT_NE(ds->chunker, nullptr);
    vrel_xfer_t *x = &ds->xfer_rec;
    ds->xfer = x;
    ds->ds_id = 4;
    x->ds = ds;
    x->ds_id = 4;
    x->session = s;
    x->fsize = fsize;
    x->block_count = blocks;
    x->start_block = 1;
    x->first_block = 11;
    x->last_block = 10 + blocks;
    x->blocks_left = blocks;
    x->blocks_wrleft = blocks;
    const int handle = dbfmap_add(s->dbfmap, 4, ds, x, x->first_block, x->last_block, nullptr);
    ASSERT_GE(handle, 0);
    s->rx_block = x->last_block;

    const std::string content = counting(fsize, 13, 1);
    const std::string record = md5_record(content);

    auto store_block = [&](uint64_t sb) {
        const uint64_t e = sb - x->first_block + 1;
        const std::string bytes = e > data_blocks ? record : content.substr((e - 1) * bs, bs);
        return claim_and_store(ops, sb, bytes, bs, false);
    };
    if (c.csum_mode != 0) {
        EXPECT_FALSE(ops->have_block(ops, x->last_block));
        EXPECT_EQ(0, store_block(x->last_block)); /* the checksum block first */
        EXPECT_TRUE(ops->have_block(ops, x->last_block));
    }
    EXPECT_EQ(0, store_block(12));
    EXPECT_EQ(0, store_block(12)); /* again, ahead of the written-through point: not counted */
    EXPECT_EQ(0, store_block(11));
    EXPECT_EQ(0, store_block(13));
    EXPECT_EQ(1u, x->blocks_left) << "only the last data block is missing";
    EXPECT_EQ(0, store_block(14));
    EXPECT_EQ(0u, x->blocks_left);
    EXPECT_EQ(0u, x->blocks_wrleft);
    if (c.csum_mode != 0) {
        EXPECT_EQ(record,
                  std::string(reinterpret_cast<char *>(x->csum.value), VREL_XFER_CSUM_SIZE));
    }

    dbfmap_remove(s->dbfmap, handle);
    f3_chunker_destroy(ds->chunker);
    ds->chunker = nullptr;
    for (int i = 0; i < 60000 && store.eofs.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(store.eofs.load(), 1);
    ASSERT_EQ(pvcl_vio_close(pvcl, &ds->vio, PVCL_CLOSE_WAIT), 0);
    EXPECT_TRUE(store.get("in") == content);
    pvcl_dispose(&pvcl);
    free(ds);
    vrel_ds_blockio_release(rig.d);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockioReceiveMapper,
                         ::testing::Values(MapperCase{"ChecksumBlock", 1},
                                           MapperCase{"NoChecksumBlock", 0}),
                         zvtest::CaseName());

/*
 * A datagram flagged as the session's last block claims its own length. The layer takes it
 * only as its file's last block with the length the size leaves: the checksum record whole, or
 * the last data block's tail (a whole block from a sender that pads it). Any other is refused
 * before it counts: nothing is marked received, no slot of the ring is used, and the file
 * still completes when its blocks come.
 */
class BlockioReceiveLast : public ::testing::TestWithParam<MapperCase> {};

TEST_P(BlockioReceiveLast, TakenOnlyAsTheFilesLastWithItsLength) {
    const MapperCase &c = GetParam();
    const uint32_t bs = 1000;
    const uint64_t fsize = 3 * bs + 250;
    const uint64_t blocks = 4 + (c.csum_mode != 0 ? 1 : 0);
    RingFile f(bs);
    f.start(c.csum_mode, fsize, blocks);
    if (HasFatalFailure())
        return;
    vrel_session_t *s = f.s;
    vrel_ds_blockio_ops_t *ops = f.ops;
    vrel_xfer_t *x = f.x;

    const std::string content = counting(fsize, 7, 3);
    const std::string record = md5_record(content);
    // Block |sb| as the receiver hands it over: the datagram's |len| bytes, |flags| as it says.
    auto store = [&](uint64_t sb, uint64_t len, int flags, int *err) {
        vrel_blockio_buf_t buf = {nullptr, 0};
        *err = 0;
        int rc = ops->rx_claim(ops, &buf, sb, err);
        for (int i = 0; rc != 0 && *err == EAGAIN && i < 60000; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            rc = ops->rx_claim(ops, &buf, sb, err);
        }
        if (rc != 0)
            return rc * 1000 - *err;
        const uint64_t e = sb - x->first_block + 1;
        const std::string bytes =
            e > 4 ? record
                  : content.substr((e - 1) * bs, std::min<uint64_t>(bs, fsize - (e - 1) * bs));
        memset(buf.data, 0, bs);
        memcpy(buf.data, bytes.data(), bytes.size());
        buf.len = len;
        vrel_blockio_rx_result_t res;
        memset(&res, 0, sizeof(res));
        return ops->rx_write(ops, flags, &buf, sb, &res, err);
    };
    const uint64_t last_data = 14, csum_block = 15;
    struct Refused {
        uint64_t sb, len;
    };
    std::vector<Refused> refused = {
        {12, 0},
        {12, 1},
        {12, bs},            // a block before the end: never the last
        {last_data, 0},      // nothing in it
        {last_data, 100},    // short of what the size leaves
        {last_data, bs + 1}, // more than a block
    };
    if (c.csum_mode != 0) {
        refused.push_back({last_data, 250}); // with a checksum block, not the file's last
        for (uint64_t len : {uint64_t{0}, uint64_t{VREL_XFER_CSUM_SIZE - 1},
                             uint64_t{VREL_XFER_CSUM_SIZE + 1}, uint64_t{bs}})
            refused.push_back({csum_block, len});
    }
    for (const Refused &r : refused) {
        SCOPED_TRACE(std::to_string(r.sb) + "/" + std::to_string(r.len));
        EXPECT_EQ(0, vrel_ds_blockio_last_fits(s, x, r.sb, r.len));
        int err = 0;
        EXPECT_EQ(-1, store(r.sb, r.len, VREL_BLOCKIO_RX_LAST, &err));
        EXPECT_EQ(EINVAL, err);
        EXPECT_FALSE(ops->have_block(ops, r.sb));
        EXPECT_EQ(blocks, x->blocks_left);
        EXPECT_EQ(0u, x->last_block_sent);
    }
    EXPECT_EQ(0, ring_num_slots_used(f.ring));

    // What the size leaves is taken: the checksum record, or the tail (or a padded whole block).
    if (c.csum_mode != 0) {
        EXPECT_EQ(1, vrel_ds_blockio_last_fits(s, x, csum_block, VREL_XFER_CSUM_SIZE));
    } else {
        EXPECT_EQ(1, vrel_ds_blockio_last_fits(s, x, last_data, 250));
        EXPECT_EQ(1, vrel_ds_blockio_last_fits(s, x, last_data, bs));
    }
    int err = 0;
    EXPECT_EQ(0, store(x->last_block, c.csum_mode != 0 ? VREL_XFER_CSUM_SIZE : 250,
                       VREL_BLOCKIO_RX_LAST, &err));
    EXPECT_TRUE(ops->have_block(ops, x->last_block));
    // Once more, as a sender that learned the end late sends it: a copy, said so.
    EXPECT_EQ(-1, store(x->last_block, c.csum_mode != 0 ? VREL_XFER_CSUM_SIZE : 250,
                        VREL_BLOCKIO_RX_LAST, &err));
    EXPECT_EQ(EEXIST, err);
    for (uint64_t sb = 11; sb <= last_data; sb++) {
        if (!ops->have_block(ops, sb)) {
            EXPECT_EQ(0, store(sb, bs, 0, &err)) << sb;
        }
    }
    // The receiver, before it waits for more datagrams, sends the unit the file ended in to disk.
    EXPECT_EQ(0, ring_ci_ended(f.ring));
    for (int i = 0; i < 60000 && g_all_written.load() != x; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(x, g_all_written.load());
    if (c.csum_mode != 0) {
        EXPECT_EQ(record,
                  std::string(reinterpret_cast<char *>(x->csum.value), VREL_XFER_CSUM_SIZE));
    }

    const std::string on_disk = f.finish();
    EXPECT_EQ(content, on_disk.substr(0, std::min(on_disk.size(), content.size())));
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockioReceiveLast,
                         ::testing::Values(MapperCase{"ChecksumBlock", 1},
                                           MapperCase{"NoChecksumBlock", 0}),
                         zvtest::CaseName());

/*
 * A file stored encrypted at rest, downloaded by a receiver that decrypts it: the sender reads
 * the stored file, its at-rest record included, and its last block carries the data's tail
 * followed by as much of the record as the block holds (the record itself travels in the
 * request). The receiver counts only the data in the file's size, so that length is more than
 * the size leaves, yet it is the file's true last block: it is taken, and the file decrypts to
 * its source.
 */
struct DecryptingCase {
    const char *name;
    uint64_t plain; // the file's size (its stored data, less the record)
};

void PrintTo(const DecryptingCase &c, std::ostream *os) {
    *os << c.name;
}

class BlockioReceiveDecrypting : public ::testing::TestWithParam<DecryptingCase> {};

TEST_P(BlockioReceiveDecrypting, LastBlockWithTheStoredRecordIsTaken) {
    const uint32_t bs = 1024;
    const uint64_t plain = GetParam().plain;
    const uint64_t blocks = (plain + bs - 1) / bs;
    const std::string record(120, '\xAB'); // the stored at-rest record's length
    RingFile f(bs);
    f.start(0, plain, blocks);
    if (HasFatalFailure())
        return;
    vrel_session_t *s = f.s;
    vrel_ds_blockio_ops_t *ops = f.ops;
    vrel_xfer_t *x = f.x;

    // The stored file as an upload that encrypted at rest left it: each block encrypted at its
    // own offset (the last one padded first), the data cut to the file's size, the record after.
    const uint8_t key[16] = {7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8_t nonce[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                               0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    EVP_CIPHER_CTX *aes = nullptr;
    ASSERT_EQ(0, vrelcrypto_aes_new(key, &aes));
    const std::string content = counting(plain, 29, 5);
    std::string stored(blocks * bs, '\0');
    stored.replace(0, plain, content);
    for (uint64_t off = 0; off < stored.size(); off += bs)
        ASSERT_EQ(0, file_encrypt_block(aes, nonce, off,
                                        reinterpret_cast<const uint8_t *>(stored.data()) + off,
                                        reinterpret_cast<uint8_t *>(&stored[off]), bs));
    stored.resize(plain);
    stored += record;

    // The receiver decrypts the file on arrival under the key its pass phrase unlocked.
    s->inline_decrypt = 1;
    x->decrypt = 1;
    x->aes = aes;
    memcpy(x->nonce, nonce, sizeof(nonce));

    for (uint64_t e = 1; e <= blocks; e++) {
        SCOPED_TRACE("block " + std::to_string(e));
        const uint64_t sb = x->first_block + e - 1;
        const std::string bytes = stored.substr((e - 1) * bs, bs);
        vrel_blockio_buf_t buf = {nullptr, 0};
        int err = 0;
        int rc = ops->rx_claim(ops, &buf, sb, &err);
        for (int i = 0; rc != 0 && err == EAGAIN && i < 60000; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            rc = ops->rx_claim(ops, &buf, sb, &err);
        }
        ASSERT_EQ(0, rc) << err;
        memset(buf.data, 0, bs);
        memcpy(buf.data, bytes.data(), bytes.size());
        buf.len = bytes.size();
        const bool last = e == blocks;
        if (last) {
            EXPECT_GT(bytes.size(), plain - (e - 1) * bs) << "the record travels behind the data";
            EXPECT_EQ(1, vrel_ds_blockio_last_fits(s, x, sb, bytes.size()));
        }
        vrel_blockio_rx_result_t res;
        memset(&res, 0, sizeof(res));
        EXPECT_EQ(0, ops->rx_write(ops, last ? VREL_BLOCKIO_RX_LAST : 0, &buf, sb, &res, &err))
            << err;
    }
    EXPECT_EQ(0u, x->blocks_left);
    EXPECT_EQ(1u, x->last_block_sent);
    EXPECT_EQ(0, ring_ci_ended(f.ring));
    for (int i = 0; i < 60000 && x->blocks_left == 0 && g_all_written.load() != x; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(x, g_all_written.load());
    const std::string on_disk = f.finish();
    EXPECT_EQ(content, on_disk.substr(0, std::min(on_disk.size(), content.size())));
    EXPECT_GE(on_disk.size(), content.size());
    x->aes = nullptr;
    EVP_CIPHER_CTX_free(aes);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockioReceiveDecrypting,
                         ::testing::Values(DecryptingCase{"OneByte", 1},
                                           DecryptingCase{"SixteenBytes", 16},
                                           DecryptingCase{"RecordPastTheBlock", 1024 - 50},
                                           DecryptingCase{"SeveralBlocks", 2 * 1024 + 300}),
                         zvtest::CaseName());

/* Every callback's answer for a block no file owns. */
TEST(BlockioTable, BlockOwnedByNoFile) {
    for (int dir : {VREL_DIR_SEND, VREL_DIR_RECV}) {
        SCOPED_TRACE(dir);
        SourceRig rig;
        rig.sess()->def->direction = static_cast<uint8_t>(dir);
        ASSERT_EQ(0, vrel_ds_blockio_install(rig.d));
        vrel_ds_blockio_ops_t *ops = &rig.sess()->blockio;
        EXPECT_EQ(rig.sess(), ops->session);
        EXPECT_EQ(nullptr, ops->unused);
        rig.sess()->rx_block = 10;

        struct Row {
            const char *what;
            int rc, err;
        };
        vrel_blockio_buf_t buf = {nullptr, 0};
        uint8_t data[16] = {0};
        vrel_blockio_rx_result_t res;
        memset(&res, 0, sizeof(res));
        int e1 = 0, e2 = 0, e3 = 0;
        const Row rows[] = {
            {"tx_read", ops->tx_read(ops, 0, &buf, 7, &e1), e1},
            {"rx_claim", ops->rx_claim(ops, &buf, 7, &e2), e2},
            {"rx_write",
             [&] {
                 vrel_blockio_buf_t in = {data, sizeof(data)};
                 return ops->rx_write(ops, 0, &in, 7, &res, &e3);
             }(),
             e3},
        };
        const Row want[] = {
            {"tx_read", -1, ENOXFER}, {"rx_claim", -1, EAGAIN}, {"rx_write", -1, ENOXFER}};
        for (size_t i = 0; i < std::size(rows); i++) {
            EXPECT_EQ(want[i].rc, rows[i].rc) << rows[i].what;
            EXPECT_EQ(want[i].err, rows[i].err) << rows[i].what;
        }
        // Received unless past the highest block known; a sender holds none.
        EXPECT_EQ(dir == VREL_DIR_RECV, ops->have_block(ops, 7) != 0);
        EXPECT_EQ(0, ops->have_block(ops, 11));
        EXPECT_EQ(0, ops->tx_return(ops, 0, 1, nullptr, 7));
        vrel_ds_blockio_release(rig.d);
    }
}

/*
 * A block no mapped file owns: taken as received when its file has ended (at or below the last
 * block of the file registered last), still wanted when it came before its file was registered
 * - its retransmission request must not be dropped, or the file never completes.
 */
TEST(BlockioTable, BlockOfAFileNotYetRegisteredIsStillWanted) {
    SourceRig rig;
    rig.sess()->def->direction = VREL_DIR_RECV;
    ASSERT_EQ(0, vrel_ds_blockio_install(rig.d));
    ASSERT_EQ(0, vrel_session_ctl_create(rig.sess()));
    vrel_ds_blockio_ops_t *ops = &rig.sess()->blockio;
    rig.sess()->rx_block = 20;
    rig.sess()->ctl->himark = 8; // files up to block 8 were registered (and have ended)
    EXPECT_NE(0, ops->have_block(ops, 7));
    EXPECT_NE(0, ops->have_block(ops, 8));
    EXPECT_EQ(0, ops->have_block(ops, 9));  // its file is yet to be taken on
    EXPECT_EQ(0, ops->have_block(ops, 21)); // beyond anything seen
    vrel_session_ctl_destroy(rig.sess());
    vrel_ds_blockio_release(rig.d);
}

/* Session events the periodic callbacks posted. */
std::mutex g_ev_mutex;
std::vector<uint32_t> g_events;
int record_event(uint32_t type, void *) {
    std::lock_guard<std::mutex> g(g_ev_mutex);
    g_events.push_back(type);
    return 0;
}
std::vector<uint32_t> take_events(vrel_session_t *s) {
    vrel_event_wait(s);
    std::lock_guard<std::mutex> g(g_ev_mutex);
    std::vector<uint32_t> out;
    out.swap(g_events);
    return out;
}

/*
 * The periodic ticks: without a mapped file each posts the management check
 * (16); with files the transmitter posts a file statistics event (6) per
 * file and the receiver one per started file, the check only when it posted
 * none; a tick while the data thread shuts down wakes the loop.
 */
TEST(BlockioTable, PeriodicTicksPostStatisticsOrTheCheck) {
    for (int dir : {VREL_DIR_SEND, VREL_DIR_RECV}) {
        SCOPED_TRACE(dir);
        SourceRig rig;
        vrel_session_t *s = rig.sess();
        s->def->direction = static_cast<uint8_t>(dir);
        ASSERT_EQ(0, vrel_ds_blockio_install(rig.d));
        ASSERT_EQ(0, vrel_event_init(s, record_event));
        ASSERT_EQ(0, vrel_event_start(s));
        vrel_ds_blockio_ops_t *ops = &s->blockio;
        auto tick = [&] {
            rig.d->progress_check_last.sec = 0; /* the progress check is due */
            return dir == VREL_DIR_SEND ? ops->tx_periodic_cb(ops) : ops->rx_periodic_cb(ops);
        };
        take_events(s);
        EXPECT_EQ(0, tick());
        EXPECT_EQ((std::vector<uint32_t>{VREL_EVENT_MGMT_CHECK2}), take_events(s));

        datasess_t items[2];
        int handles[2];
        map_two_files(s, items, handles, 2);
        ASSERT_FALSE(HasFatalFailure());
        // The receiver counts only files that have started.
        EXPECT_EQ(0, tick());
        if (dir == VREL_DIR_SEND)
            EXPECT_EQ((std::vector<uint32_t>{VREL_EVENT_FILE_STAT, VREL_EVENT_FILE_STAT}),
                      take_events(s));
        else
            EXPECT_EQ((std::vector<uint32_t>{VREL_EVENT_MGMT_CHECK2}), take_events(s));
        gettimeofday(&items[1].xfer_rec.start_time, nullptr);
        EXPECT_EQ(0, tick());
        if (dir == VREL_DIR_SEND)
            EXPECT_EQ(2u, take_events(s).size());
        else
            EXPECT_EQ((std::vector<uint32_t>{VREL_EVENT_FILE_STAT}), take_events(s));

        // Shutting down: the loop waiting on task_cond is woken.
        vrel_flag_set(dir == VREL_DIR_SEND ? &s->tx_shutdown : &s->rx_shutdown, 1);
        std::atomic<bool> woken{false};
        bool waiting = false;
        std::thread waiter([&] {
            zv::mutex_guard g(&rig.d->ds_mutex);
            waiting = true; /* set under the mutex the wait releases: no wake is missed */
            zv_cond_wait(&rig.d->task_cond);
            woken.store(true);
        });
        for (bool ready = false; !ready; std::this_thread::yield()) {
            zv::mutex_guard g(&rig.d->ds_mutex);
            ready = waiting;
        }
        tick();
        waiter.join();
        EXPECT_TRUE(woken.load());
        for (int h : handles)
            dbfmap_remove(s->dbfmap, h);
        vrel_event_stop(s);
        vrel_event_fini(s);
        vrel_ds_blockio_release(rig.d);
    }
}

/*
 * The transfer time-out: once the transmitter gave up on a silent receiver
 * (VREL_TX_ABORT_SILENCE), its last tick ends the running file with error 35
 * and the engine's text, records session error 36 and logs the time-out;
 * a transmitter that stops for any other reason leaves the file running.
 * Either way the last tick logs the sender's statistics.
 */
TEST(BlockioSend, TransferTimeOutEndsRunningFiles) {
    struct Row {
        const char *what;
        int32_t abort_reason;
        bool times_out;
    };
    const Row rows[] = {
        {"normal end", VREL_TX_ABORT_NONE, false},
        {"receive error", VREL_TX_ABORT_RECV, false},
        {"receiver silent", VREL_TX_ABORT_SILENCE, true},
    };
    const uint32_t bs = 1000;
    zvtest::TempDir tmp;
    tmp.write("slow", std::string(5 * bs, 'w'));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        SourceRig rig(0, bs);
        rig.d->log_stats_interval = 20; /* the last tick logs statistics while the loop runs */
        rig.start({tmp.join("slow")});
        vrel_session_t *s = rig.sess();
        vrel_ds_blockio_ops_t *ops = &s->blockio;
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
        datasess_t *ds = rig.xmit_take();
        ASSERT_NE(nullptr, ds);
        ASSERT_EQ(0, evh_data_transmission_add_source(s, ds));
        const uint32_t ds_id = ds->ds_id;
        std::string blk;
        int err = 0;
        ASSERT_EQ(0, read_block(ops, 1, &blk, &err));
        ops->tx_return(ops, 0, 1, nullptr, 1);

        // A tick with the transmitter's reason to leave set: a time-out ends the running files
        // there and then; any other reason leaves them alone.
        vrel_flag_set(&s->tx_abort, row.abort_reason);
        EXPECT_EQ(0, ops->tx_periodic_cb(ops));
        if (row.times_out) {
            EXPECT_EQ(VREL_E_SESSION_DATA_TIMEOUT, s->error.code);
            EXPECT_EQ(1u, rig.logs->count("Data transfer timeout ds_id " + std::to_string(ds_id) +
                                          " (60 sec) xfer errcode 35"));
            // The file is no longer mapped: its blocks are nobody's.
            vrel_blockio_buf_t none = {nullptr, 0};
            EXPECT_EQ(-1, ops->tx_read(ops, 0, &none, 2, &err));
            EXPECT_EQ(ENOXFER, err);
        } else {
            EXPECT_EQ(0, s->error.code);
            EXPECT_EQ(0u, rig.logs->count("Data transfer timeout"));
        }

        // The transmitter's last tick as it leaves its loop logs its statistics and wakes the
        // loop, which then ends and frees the file: nothing reads the file after it, and nothing
        // acts as the transmitter any more (a real session stops its transmitter before the
        // loop's teardown).
        const size_t stats_lines = rig.logs->count("Sender bl t/o/r/dl=");
        vrel_flag_set(&s->tx_shutdown, 1);
        EXPECT_EQ(0, ops->tx_periodic_cb(ops));
        EXPECT_EQ(stats_lines + 1, rig.logs->count("Sender bl t/o/r/dl="));
        ASSERT_TRUE(rig.wait_end());
    }
}

/*
 * The no-progress counter: each due progress check counts the running files
 * whose written bytes did not move since the check before; a tick whose
 * check is not due changes nothing (nor what the files remember); a file
 * that is no longer running is not counted.
 */
TEST(BlockioTable, NoProgressCounterCountsStalledRunningFiles) {
    SourceRig rig;
    vrel_session_t *s = rig.sess();
    ASSERT_EQ(0, vrel_ds_blockio_install(rig.d));
    vrel_ds_blockio_ops_t *ops = &s->blockio;
    datasess_t items[2];
    int handles[2];
    map_two_files(s, items, handles, 4);
    ASSERT_FALSE(HasFatalFailure());
    struct Step {
        const char *what;
        uint64_t written[2]; /* bytes the files write before the tick */
        bool due;
        int32_t second_state;
        uint32_t want;
    };
    const Step steps[] = {
        {"nothing written yet", {0, 0}, true, VREL_XFER_RUNNING, 2},
        {"the first file moves", {1000, 0}, true, VREL_XFER_RUNNING, 1},
        {"both move", {500, 500}, true, VREL_XFER_RUNNING, 0},
        {"neither moves", {0, 0}, true, VREL_XFER_RUNNING, 2},
        {"check not due", {1000, 1000}, false, VREL_XFER_RUNNING, 2},
        {"moved since the last due check", {0, 0}, true, VREL_XFER_RUNNING, 0},
        {"a finished file is not counted", {0, 0}, true, VREL_XFER_DONE, 1},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        for (int i = 0; i < 2; i++)
            items[i].xfer_rec.progress_counter += st.written[i];
        items[1].xfer_rec.state = st.second_state;
        struct timeval now;
        gettimeofday(&now, nullptr);
        // Due: the last check an hour ago; not due: the last check is "now" a minute ahead.
        rig.d->progress_check_last.sec = st.due ? now.tv_sec - 3600 : now.tv_sec + 60;
        EXPECT_EQ(0, ops->tx_periodic_cb(ops));
        EXPECT_EQ(st.want, __atomic_load_n(&rig.d->no_progress, __ATOMIC_RELAXED));
    }
    for (int h : handles)
        dbfmap_remove(s->dbfmap, h);
    vrel_ds_blockio_release(rig.d);
}

/*
 * The statistics lines of the periodic ticks: when the statistics timer is
 * due (its stamp far enough in the past), and at the end of the data thread
 * when the session logs statistics at all; never when it logs none. The
 * receiver logs its statistics line and its queue line, the transmitter its
 * statistics line.
 */
TEST(BlockioTable, StatisticsLinesAtTheTimerAndAtTheEnd) {
    struct Row {
        const char *what;
        uint32_t interval;
        bool stamp_in_past;
        bool shutting;
        bool want;
    };
    const Row rows[] = {
        {"timer due", 20, true, false, true},          {"timer not due", 20, false, false, false},
        {"statistics off", 0, true, false, false},     {"end of the thread", 20, false, true, true},
        {"end, statistics off", 0, true, true, false},
    };
    zvtest::TempDir tmp;
    for (int dir : {VREL_DIR_SEND, VREL_DIR_RECV}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (dir == VREL_DIR_SEND ? " (send)" : " (recv)"));
            auto prime = [&](vrel_ds_session_t *d) {
                d->log_stats_interval = row.interval;
                struct timeval now;
                gettimeofday(&now, nullptr);
                d->log_stats_last.sec = row.stamp_in_past ? now.tv_sec - 3600 : now.tv_sec;
                d->progress_check_last.sec = now.tv_sec;
            };
            if (dir == VREL_DIR_SEND) {
                SourceRig rig;
                ASSERT_EQ(0, vrel_ds_blockio_install(rig.d));
                prime(rig.d);
                vrel_flag_set(&rig.sess()->tx_shutdown, row.shutting ? 1 : 0);
                vrel_ds_blockio_ops_t *ops = &rig.sess()->blockio;
                EXPECT_EQ(0, ops->tx_periodic_cb(ops));
                EXPECT_EQ(row.want ? 1u : 0u, rig.logs->count("Sender bl t/o/r/dl="));
                vrel_ds_blockio_release(rig.d);
            } else {
                zvtest::LogCapture logs(false);
                zvtest::SinkSession ss(tmp.path());
                ss.queues();
                ASSERT_EQ(0, vrel_ds_blockio_install(ss.s));
                prime(ss.s);
                vrel_flag_set(&ss.s->sess.rx_shutdown, row.shutting ? 1 : 0);
                vrel_ds_blockio_ops_t *ops = &ss.s->sess.blockio;
                EXPECT_EQ(0, ops->rx_periodic_cb(ops));
                EXPECT_EQ(row.want ? 1u : 0u, logs.count("Receiver bl t/o/r/d/ts="));
                EXPECT_EQ(row.want ? 1u : 0u, logs.count("Receiver DS Qs ds/n/rq/ao/ap/rd/"));
                vrel_ds_blockio_release(ss.s);
            }
        }
    }
}

/* An empty file is never handed to the transmitter. */
/*
 * The receiver refuses a file once all of it arrived (its stop validation): the verdict comes
 * over the control connection and the ack of the file's blocks over the data path, in either
 * order. When the verdict is first, the ack completes the file with it - failed, as the
 * receiver reported it - and never as done; the session itself goes on to its end.
 */
struct VerdictFirst {
    const char *name;
    uint32_t peer_features; // 0x100: the peer also sends its item notification
};

void PrintTo(const VerdictFirst &c, std::ostream *os) {
    *os << c.name;
}

class BlockioVerdict : public ::testing::TestWithParam<VerdictFirst> {};

TEST_P(BlockioVerdict, AnAckAfterTheRefusalKeepsIt) {
    const VerdictFirst &c = GetParam();
    const uint32_t bs = 1000;
    zvtest::TempDir tmp;
    tmp.write("refused", std::string(bs + 500, 'r'));
    SourceRig rig(0, bs);
    rig.sess()->peer_features = c.peer_features;
    rig.start({tmp.join("refused")});
    vrel_ds_blockio_ops_t *ops = &rig.sess()->blockio;
    datasess_req_pdu_t req{};
    ASSERT_TRUE(rig.peer_read_req(&req));
    rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
    datasess_t *ds = rig.xmit_take();
    ASSERT_NE(nullptr, ds);
    ASSERT_EQ(0, evh_data_transmission_add_source(rig.sess(), ds));
    for (uint64_t b = ds->sess_blocks[0]; b <= ds->sess_blocks[1]; b++) {
        std::string blk;
        int err = 0;
        ASSERT_EQ(0, read_block(ops, b, &blk, &err)) << b;
        ops->tx_return(ops, 0, 1, nullptr, b);
    }

    // The refusal, as the receiver sends it: its error notification, then (when the peer has
    // them) its item notification; both reach the loop before the ack.
    ds_dserr_notfn_pdu_t e;
    memset(&e, 0, sizeof(e));
    e.ds_id = req.ds_id;
    e.file_id = req.file_id;
    e.errcode = VREL_E_VALIDATION_STOP;
    snprintf(e.errstr, sizeof(e.errstr), "%s", vrel_errno2str(VREL_E_VALIDATION_STOP));
    e.errstr_len = strlen(e.errstr);
    snprintf(e.errpath, sizeof(e.errpath), "refused");
    e.errpath_len = strlen(e.errpath);
    rig.peer_send(DATASESS_DSERR_NOTFN_PDU, &e);
    vrel_xfer_t *x = ds->xfer;
    const bool notifies = (c.peer_features & 0x100) != 0;
    if (notifies) {
        ds_notfn_pdu_t n;
        memset(&n, 0, sizeof(n));
        n.ds_id = req.ds_id;
        n.file_id = req.file_id;
        n.type = 1;
        n.w20 = 1;
        n.errcode = VREL_E_VALIDATION_STOP;
        snprintf(n.name, sizeof(n.name), "refused");
        n.name_len = strlen(n.name);
        rig.peer_send(DATASESS_DS_NOTFN_PDU, &n);
    }
    bool seen = false;
    for (int i = 0; i < 60000 && !seen; i++) {
        seen = notifies ? (__atomic_load_n(&x->flags, __ATOMIC_ACQUIRE) & VREL_XFER_F_NOTIFIED) != 0
                        : __atomic_load_n(&ds->err, __ATOMIC_ACQUIRE) == VREL_E_VALIDATION_STOP;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(seen) << "the loop did not take the refusal";

    rig.sess()->dsack[0] = ds->ds_id;
    EXPECT_EQ(1, ops->tx_dsack_new(ops));
    rig.sess()->dsack[0] = 0;
    // Once the ack is taken the loop may free the item: its verdict is read from the stop record.
    ASSERT_TRUE(rig.wait_end());
    ASSERT_EQ(1u, rig.stops().size());
    EXPECT_EQ(VREL_E_VALIDATION_STOP, rig.stops()[0].xfer_err);
    EXPECT_EQ(VREL_XFER_FAILED, rig.stops()[0].xfer_state);
    EXPECT_EQ(VREL_E_VALIDATION_STOP, rig.stops()[0].err);
    EXPECT_EQ(1u, rig.ctx()->xfers_failed);
    EXPECT_EQ(0u, rig.ctx()->xfers_passed);
    EXPECT_EQ(0, rig.sess()->error.code);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockioVerdict,
                         ::testing::Values(VerdictFirst{"ErrorAndItemNotification", 0x100},
                                           VerdictFirst{"ErrorNotificationOnly", 0}),
                         [](const ::testing::TestParamInfo<VerdictFirst> &i) {
                             return std::string(i.param.name);
                         });

/*
 * Once the file's last block found it as it was opened, a block read from the file again for
 * the receiver (a retransmission, or the resend of the block just sent while a read stalls) is
 * looked at once more: blocks of a file changed by then would make a copy the source never was.
 * A file that did not change is never failed by a read again, and a block taken again from the
 * read-ahead's memory (read before the change) is sent as it is. The same through a storage
 * instance (a local folder behind it, chunks of four blocks): a block whose chunk the mapper gave
 * back, once the receiver had every block of it, is read from storage again when the receiver
 * asks for it after all; a block whose chunk is still in hand comes from memory.
 */
struct RereadCase {
    const char *name;
    const char *change; // "", "rewrite" or "grow", after the last block was read
    uint32_t read;      // blocks per read: 4 (the last read holds 9..12), or 1 (every block
                        // is read from the file when it is asked for); 0 through storage
    uint64_t again;     // the block read again (the file's blocks: 1..12)
    bool rex;           // as a retransmission (else as the resend of the block just sent)
    bool fails;         // the file fails with 59
};

void PrintTo(const RereadCase &c, std::ostream *os) {
    *os << c.name;
}

class BlockioReread : public ::testing::TestWithParam<RereadCase> {};

TEST_P(BlockioReread, ChangedFileFailsOnlyWhereItsBytesWouldBeReadAgain) {
    const RereadCase &c = GetParam();
    const bool storage = c.read == 0;
    const uint32_t bs = 1000;
    zvtest::TempDir tmp;
    const std::string content = counting(11 * bs + 500, 7, 3);
    const std::string name = storage ? "store/f" : "f";
    tmp.write(name, content);
    const std::string path = tmp.join(name);
    ASSERT_TRUE(zvtest::set_times_back(path));
    auto dispose = [](pvcl_t *p) { pvcl_dispose(&p); };
    std::unique_ptr<pvcl_t, decltype(dispose)> pvcl(nullptr, dispose);
    SourceRig rig(0, bs);
    if (storage) {
        const std::string root = tmp.join("store");
        pvcl_init_params_t p = {};
        p.docroot = root.c_str();
        p.token = rig.d; // as the session's own instance: its events name the session
        pvcl_t *made = nullptr;
        ASSERT_EQ(0, pvcl_create(&made, pvcl_direct_init, &p, nullptr));
        pvcl.reset(made);
        ASSERT_EQ(0, pvcl_io_configure(made, PVCL_DIR_NO_NEGOTIATION, 4 * bs, bs));
        rig.d->storage_pvcl = made;
    } else {
        rig.sess()->read_buf_len = c.read * bs;
    }
    rig.start({storage ? std::string("/f") : path});
    vrel_ds_blockio_ops_t *ops = &rig.sess()->blockio;
    datasess_req_pdu_t req{};
    ASSERT_TRUE(rig.peer_read_req(&req));
    rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
    datasess_t *ds = rig.xmit_take();
    ASSERT_NE(nullptr, ds);
    ASSERT_EQ(0, evh_data_transmission_add_source(rig.sess(), ds));
    ASSERT_EQ(storage, ds->chunker != nullptr);
    ASSERT_EQ(12u, ds->sess_blocks[1]);
    std::string got;
    for (uint64_t b = 1; b <= 12; b++) {
        std::string blk;
        int err = 0;
        ASSERT_EQ(0, read_block(ops, b, &blk, &err)) << "block " << b << " err " << err;
        got += blk;
        EXPECT_EQ(0, ops->tx_return(ops, 0, 1, nullptr, b));
        rig.sess()->tx_block = b; // as the transmitter counts a sent block
    }
    ASSERT_EQ(content, got);
    if (storage) {
        // The receiver has blocks 1..8: the chunks that hold them go back to storage.
        const uint64_t low = 9;
        EXPECT_EQ(0, ops->tx_update_stats(ops, &low));
    }
    if (std::string(c.change) == "rewrite") {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(1, pwrite(fd, "X", 1, 1500));
        close(fd);
    } else if (std::string(c.change) == "grow") {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_EQ(1, write(fd, "g", 1));
        close(fd);
    }

    vrel_blockio_buf_t buf = {nullptr, 0};
    int err = 0;
    const int rc = ops->tx_read(ops, c.rex ? 1 : 0, &buf, c.again, &err);
    const bool failed = rc == -1 && err == ENOXFER;
    EXPECT_EQ(c.fails, failed) << "rc " << rc << " err " << err;
    if (!failed) {
        ASSERT_TRUE(rc == 0 || err == EEND) << err;
        if (!c.fails) {
            EXPECT_EQ(content.substr((c.again - 1) * bs, bs),
                      std::string(reinterpret_cast<char *>(buf.data), buf.len));
        }
        EXPECT_EQ(0, ops->tx_return(ops, c.rex ? 1 : 0, 1, nullptr, c.again));
        // The receiver has every block: the file completes as done.
        rig.sess()->dsack[0] = ds->ds_id;
        EXPECT_EQ(1, ops->tx_dsack_new(ops));
    }
    ASSERT_TRUE(rig.wait_end());
    const std::vector<zvtest::SourceStop> stops = rig.stops();
    ASSERT_EQ(1u, stops.size());
    EXPECT_EQ(c.fails ? VREL_E_DISK_READ : 0, stops[0].xfer_err);
    EXPECT_EQ(c.fails ? 1u : 0u, rig.ctx()->xfers_failed);
    rig.d->storage_pvcl = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockioReread,
    ::testing::Values(
        RereadCase{"UnchangedRetransmissionFromDisk", "", 4, 2, true, false},
        RereadCase{"UnchangedLastBlockRetransmittedFromDisk", "", 1, 12, true, false},
        RereadCase{"UnchangedLastBlockResentFromDisk", "", 1, 12, false, false},
        RereadCase{"RewrittenRetransmissionFromDisk", "rewrite", 4, 2, true, true},
        RereadCase{"RewrittenLastBlockResentFromDisk", "rewrite", 1, 12, false, true},
        RereadCase{"GrownRetransmissionFromDisk", "grow", 4, 3, true, true},
        RereadCase{"RewrittenRetransmissionFromMemory", "rewrite", 4, 10, true, false},
        RereadCase{"RewrittenLastBlockResentFromMemory", "rewrite", 4, 12, false, false},
        RereadCase{"UnchangedRetransmissionFromStorage", "", 0, 2, true, false},
        RereadCase{"RewrittenRetransmissionFromStorage", "rewrite", 0, 2, true, true},
        RereadCase{"RewrittenRetransmissionFromAChunkInHand", "rewrite", 0, 10, true, false}),
    zvtest::CaseName());

TEST(BlockioTable, EmptyFileIsNotAdded) {
    SourceRig rig;
    ASSERT_EQ(0, vrel_ds_blockio_install(rig.d));
    vrel_xfer_t x;
    memset(&x, 0, sizeof(x));
    EXPECT_EQ(-1, vrel_ds_blockio_tx_add_xfer(rig.sess(), &x));
    EXPECT_EQ(-1, vrel_ds_blockio_tx_add_xfer(nullptr, &x));
    EXPECT_EQ(-1, vrel_ds_blockio_tx_add_xfer(rig.sess(), nullptr));
    vrel_ds_blockio_release(rig.d);
}

} // namespace

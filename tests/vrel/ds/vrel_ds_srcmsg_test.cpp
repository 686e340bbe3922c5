// The sender's requests and what it reads: the request's fields, error
// notifications for a running item (aborted alone), for an item still
// waiting (freed, also while its read-ahead is in flight), for one that
// never got a ds id; item notifications that settle a file; a message that
// arrives in pieces; the metadata decision kept per session; the at-rest record a receiver
// hands back taken only when made for the file sent; the at-rest record of a
// server's file read from what the sender opened, whatever link is swapped in on its path;
// the paths a peer may add to a client's list, and how many of them may wait; and AddPath PDUs
// a server refuses.
#include "vrel_ds_srcmsg.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/ds_source_rig.h"
#include "support/temp_dir.h"
#include "vrel.h"
#include "vrel_ds_srcarg.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_opt_sess.h"
#include "vrel_pdu.h"
#include "vrel_session_def.h"
#include "vrel_tlv.h"
#include "vrelcrypto.h"
#include "vrelcrypto_blob.h"
#include "zv_queue.h"

// ---- A link swapped in once the sender checked what it opened ----------------------------

namespace {

// Armed, the first look at a descriptor that names |file| (the check of what the sender
// opened) replaces the folder |dir| with a link to |to| as soon as the look returns.
struct Swap {
    std::mutex mu;
    std::string file, dir, to;
    bool done = false;
};
Swap g_swap;

void swap_after(const char *path, const char *target, ssize_t n) {
    if (n <= 0 || strncmp(path, "/proc/self/fd/", 14) != 0)
        return;
    std::lock_guard<std::mutex> g(g_swap.mu);
    if (g_swap.file.empty() || g_swap.done || std::string(target, n) != g_swap.file)
        return;
    g_swap.done = rename(g_swap.dir.c_str(), (g_swap.dir + ".moved").c_str()) == 0 &&
                  symlink(g_swap.to.c_str(), g_swap.dir.c_str()) == 0;
}

} // namespace

// Every readlink of this executable comes here.
extern "C" ssize_t zvtest_readlink(const char *, char *, size_t) __asm__("readlink");
extern "C" ssize_t zvtest_readlink(const char *path, char *buf, size_t size) {
    ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, path, buf, size);
    swap_after(path, buf, n);
    return n;
}

namespace {

using zvtest::SourceRig;

void send_dserr(SourceRig &rig, uint32_t ds_id, int32_t code) {
    ds_dserr_notfn_pdu_t n;
    memset(&n, 0, sizeof(n));
    n.ds_id = ds_id;
    n.issuer = 1;
    n.errcode = code;
    snprintf(n.errstr, sizeof(n.errstr), "refused");
    n.errstr_len = strlen(n.errstr);
    snprintf(n.errpath, sizeof(n.errpath), "x");
    n.errpath_len = 1;
    rig.peer_send(DATASESS_DSERR_NOTFN_PDU, &n);
}

/* The next request event of |type| the loop posted to the transmitter (ds id for an abort). */
bool wait_req_event(SourceRig &rig, uint32_t type, int ms = 30000) {
    for (int i = 0; i < ms; i++) {
        for (uint32_t t : rig.other_req_events)
            if (t == type)
                return true;
        if (datasess_t *ds = rig.xmit_take(1))
            ADD_FAILURE() << "unexpected XMIT of ds " << ds->ds_id;
    }
    return false;
}

TEST(SourceRequests, RequestCarriesTheItemsAttributes) {
    zvtest::TempDir tmp;
    tmp.write("t/file", std::string(4321, 'r'));
    ASSERT_EQ(0, chmod(tmp.join("t/file").c_str(), 01640));
    struct timeval tv[2] = {{1600000000, 0}, {1500000000, 0}};
    ASSERT_EQ(0, utimes(tmp.join("t/file").c_str(), tv));
    SourceRig rig;
    rig.sess()->def->time_policy = 0x02;
    rig.start({tmp.join("t")});
    datasess_req_pdu_t dir;
    datasess_req_pdu_t req{};
    ASSERT_TRUE(rig.peer_read_req(&dir));
    EXPECT_EQ("t", std::string(dir.name));
    EXPECT_TRUE(dir.attr.item_flags & VREL_DS_ITEM_DIR);
    rig.peer_respond(dir, VREL_DATASESS_RESP_NO_XFER);
    ASSERT_TRUE(rig.peer_read_req(&req));
    EXPECT_EQ("t/file", std::string(req.name));
    EXPECT_TRUE(req.attr.item_flags & VREL_DS_ITEM_FILE);
    EXPECT_EQ(4321u, req.attr.size);
    EXPECT_EQ(1500000000u, req.attr.mtime);
    EXPECT_EQ(1600000000u, req.attr.atime);
    EXPECT_EQ(0640u, req.attr.mode & 07777); /* the sticky bit never travels */
    EXPECT_EQ(dir.ds_id + 1, req.ds_id);
    rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
    ASSERT_TRUE(rig.wait_end());
}

/*
 * An error notification for a running item aborts it on the transmitter and
 * marks it; the item ends with the peer's code and the next file goes on. A
 * notice repeated for it asks the transmitter once: the copies restate the
 * first and queue nothing more.
 */
TEST(SourceRequests, ErrorNotificationAbortsOnlyTheRunningItem) {
    for (const size_t copies : {size_t{1}, size_t{200}}) {
        SCOPED_TRACE(copies);
        zvtest::TempDir tmp;
        tmp.write("a", std::string(3000, 'a'));
        tmp.write("b", "b");
        SourceRig rig;
        rig.start({tmp.join("a"), tmp.join("b")});
        datasess_req_pdu_t ra;
        ASSERT_TRUE(rig.peer_read_req(&ra));
        rig.peer_respond(ra, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
        datasess_t *ds = rig.xmit_take();
        ASSERT_NE(nullptr, ds);
        for (size_t i = 0; i < copies; i++)
            send_dserr(rig, ra.ds_id, 110);
        ASSERT_TRUE(wait_req_event(rig, EVQ_SOURCE_XMIT_ABORT));
        for (int i = 0; i < 6000 && rig.logs->count("is a valid running DS") < copies; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(copies, rig.logs->count("is a valid running DS"));
        (void)rig.xmit_take(1000); // every abort posted so far (the file's XMIT came before)
        EXPECT_EQ(1, std::count(rig.other_req_events.begin(), rig.other_req_events.end(),
                                static_cast<uint32_t>(EVQ_SOURCE_XMIT_ABORT)));
        // The transmitter ends the file with the item's error.
        rig.xmit_stop(ds, 110);
        datasess_req_pdu_t rb;
        ASSERT_TRUE(rig.peer_read_req(&rb));
        rig.peer_respond(rb, VREL_DATASESS_RESP_NO_XFER);
        ASSERT_TRUE(rig.wait_end());
        bool a_failed = false;
        for (const auto &s : rig.stops())
            if (s.src == tmp.join("a"))
                a_failed = s.err == 110 || s.xfer_err == 110;
        EXPECT_TRUE(a_failed);
        EXPECT_EQ(1u, rig.ctx()->xfers_passed);
        EXPECT_EQ(1u, rig.ctx()->xfers_failed);
        EXPECT_EQ(copies, rig.ctx()->counters.dserr_in);
    }
}

/*
 * Error notifications for items that wait (one asked about, one ready with
 * its read-ahead issued and in flight) free them at once; the session goes
 * on. A notification with ds id 0 refers to nothing of ours.
 */
TEST(SourceRequests, ErrorNotificationFreesWaitingItems) {
    zvtest::TempDir tmp;
    tmp.write("run", std::string(2000, 'r'));
    tmp.write("big", std::string(8 << 20, 'g'));
    tmp.write("asked", "q");
    SourceRig rig(0, 65536);
    rig.start({tmp.join("run"), tmp.join("big"), tmp.join("asked")});
    datasess_req_pdu_t rr, rbig, rasked;
    ASSERT_TRUE(rig.peer_read_req(&rr));
    ASSERT_TRUE(rig.peer_read_req(&rbig));
    ASSERT_TRUE(rig.peer_read_req(&rasked));
    rig.peer_respond(rr, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
    datasess_t *running = rig.xmit_take();
    ASSERT_NE(nullptr, running);
    // "big" waits in READY behind the running item; the transmitter issues its read-ahead.
    rig.peer_respond(rbig, VREL_DATASESS_RESP_NEED_XFER, 0, "", 2);
    ASSERT_TRUE(rig.wait_queues([](const std::vector<int> &q) { return q[8] == 1; }));
    EXPECT_GT(source_readyq_maio_rd_issue(rig.d, 64), 0u);
    send_dserr(rig, rbig.ds_id, VREL_E_DISK_WRITE);
    send_dserr(rig, rasked.ds_id, VREL_E_DISK_WRITE);
    send_dserr(rig, 0, VREL_ERR_FILE_STAT_FAILED);
    ASSERT_TRUE(rig.wait_queues([](const std::vector<int> &q) { return q[0] == 1; }));
    rig.xmit_stop(running);
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(1u, rig.ctx()->xfers_passed);
    EXPECT_EQ(2u, rig.ctx()->xfers_failed);
    EXPECT_EQ(3u, rig.ctx()->counters.dserr_in);
    EXPECT_EQ(0u, rig.ctx()->active);
}

/* With item notifications, a sent file stays until the peer's verdict arrives. */
TEST(SourceRequests, ItemNotificationSettlesTheFile) {
    for (uint32_t verdict : {0u, 110u}) {
        SCOPED_TRACE(verdict);
        zvtest::TempDir tmp;
        tmp.write("v", std::string(1500, 'v'));
        SourceRig rig;
        rig.sess()->peer_features = 0x100;
        rig.start({tmp.join("v")});
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
        datasess_t *ds = rig.xmit_take();
        ASSERT_NE(nullptr, ds);
        rig.xmit_stop(ds);
        // Still held in the clean stage: nothing reported yet.
        ASSERT_TRUE(rig.wait_queues([](const std::vector<int> &q) { return q[9] == 0; }));
        EXPECT_TRUE(rig.stops().empty());
        ds_notfn_pdu_t n;
        memset(&n, 0, sizeof(n));
        n.ds_id = req.ds_id;
        n.file_id = req.file_id;
        n.type = 1;
        n.w20 = 1;
        n.errcode = verdict;
        snprintf(n.name, sizeof(n.name), "v");
        n.name_len = 1;
        rig.peer_send(DATASESS_DS_NOTFN_PDU, &n);
        ASSERT_TRUE(rig.wait_end());
        ASSERT_EQ(1u, rig.stops().size());
        EXPECT_EQ(static_cast<int32_t>(verdict), rig.stops()[0].xfer_err);
    }
}

/* Receiver paths as an item notice carries them: cut at the 128 bytes it holds (whatever the
 * characters), cut before a character the limit split (three bytes short), and whole. */
const std::string kCutAtTheLimit = "/" + std::string(120, 'd') + "/\xe5\xa3\xb2\xe4\xb8\x8a";
const std::string kCutBeforeACharacter = "/" + std::string(120, 'd') + "/\xe5\xa3\xb2";
const std::string kWholeOtherName = "/" + std::string(110, 'd') + "/w";

/*
 * Notices name items by the ids this end gave out, the last one the highest: one that names an id
 * above it (never sent) ends the loop with error 2, and so does an item notice for id 0 (which an
 * error notice uses for a source that never became an item), one of another kind than 1, and one
 * whose name is not the item's; a name the notice had to cut is not judged. The item's own notice
 * follows each.
 */
TEST(SourceRequests, NoticesNameOnlyIdsGivenOut) {
    enum Id { kOwn, kNext, kLargest, kZero };
    struct Case {
        const char *what;
        int type;
        Id id;
        bool taken;
        uint32_t kind = 1;
        const char *name = "v";
    } const cases[] = {
        {"item notice of another kind", DATASESS_DS_NOTFN_PDU, kOwn, false, 2},
        {"item notice naming another file", DATASESS_DS_NOTFN_PDU, kOwn, false, 1, "w"},
        {"item notice for the item", DATASESS_DS_NOTFN_PDU, kOwn, true},
        {"item notice with a path cut at the limit", DATASESS_DS_NOTFN_PDU, kOwn, true, 1,
         kCutAtTheLimit.c_str()},
        {"item notice with a path cut before a character", DATASESS_DS_NOTFN_PDU, kOwn, true, 1,
         kCutBeforeACharacter.c_str()},
        {"item notice with a long path of another file", DATASESS_DS_NOTFN_PDU, kOwn, false, 1,
         kWholeOtherName.c_str()},
        {"item notice one past the last id", DATASESS_DS_NOTFN_PDU, kNext, false},
        {"item notice for the largest id", DATASESS_DS_NOTFN_PDU, kLargest, false},
        {"item notice for id 0", DATASESS_DS_NOTFN_PDU, kZero, false},
        {"error notice for the item", DATASESS_DSERR_NOTFN_PDU, kOwn, true},
        {"error notice one past the last id", DATASESS_DSERR_NOTFN_PDU, kNext, false},
        {"error notice for the largest id", DATASESS_DSERR_NOTFN_PDU, kLargest, false},
        {"error notice for id 0", DATASESS_DSERR_NOTFN_PDU, kZero, true},
    };
    zvtest::TempDir tmp;
    tmp.write("v", std::string(1500, 'v'));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SourceRig rig;
        rig.sess()->peer_features = 0x100;
        rig.start({tmp.join("v")});
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
        datasess_t *ds = rig.xmit_take();
        ASSERT_NE(nullptr, ds);
        rig.xmit_stop(ds);
        ASSERT_TRUE(rig.wait_queues([](const std::vector<int> &q) { return q[9] == 0; }));
        ds_notfn_pdu_t n;
        memset(&n, 0, sizeof(n));
        n.ds_id = req.ds_id;
        n.file_id = req.file_id;
        n.type = 1;
        n.w20 = 1;
        snprintf(n.name, sizeof(n.name), "v");
        n.name_len = 1;
        const uint32_t id = c.id == kOwn    ? req.ds_id
                            : c.id == kNext ? req.ds_id + 1
                            : c.id == kZero ? 0
                                            : UINT32_MAX;
        if (c.type == DATASESS_DSERR_NOTFN_PDU) {
            send_dserr(rig, id, 0);
        } else {
            ds_notfn_pdu_t other = n;
            other.ds_id = id;
            other.type = c.kind;
            snprintf(other.name, sizeof(other.name), "%s", c.name);
            other.name_len = strlen(c.name);
            rig.peer_send(DATASESS_DS_NOTFN_PDU, &other);
        }
        const bool as_sent = c.kind == 1 && strcmp(c.name, "v") == 0;
        if (c.type != DATASESS_DS_NOTFN_PDU || c.id != kOwn || !as_sent)
            rig.peer_send(DATASESS_DS_NOTFN_PDU, &n);
        ASSERT_TRUE(rig.wait_end());
        EXPECT_EQ(c.taken ? 0 : VREL_E_BAD_PROTOCOL, rig.sess()->error.code)
            << rig.sess()->error.message;
    }
}

/*
 * An item the sender encrypts at rest that the receiver goes on from a later block without
 * handing back the at-rest record of the part it holds (a receiver that predates the hand-back)
 * would end under two keys: it fails with 83 and no data travels. From the first block, and as a
 * byte range from a later one, it travels.
 */
TEST(SourceRequests, EncryptedResumeNeedsTheKeyOfItsPart) {
    struct Case {
        const char *what;
        uint64_t first;
        bool range;
        bool travels;
    } const cases[] = {
        {"from the first block", 1, false, true},
        {"from a later block without the part's record", 3, false, false},
        {"a byte range from a later block", 3, true, true},
    };
    zvtest::TempDir tmp;
    tmp.write("v", std::string(5000, 'v'));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SourceRig rig;
        rig.sess()->ear_encrypt = 1;
        rig.start({tmp.join("v")});
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        // The decoded record's room is the test's to give back.
        std::unique_ptr<vrel_ds_file_attr_t, void (*)(vrel_ds_file_attr_t *)> room(
            &req.attr, vrel_ds_ear_stored_release);
        ASSERT_TRUE(req.attr.ear.present) << "the request carries no at-rest record";
        datasess_rsp_pdu_t rsp = SourceRig::answer_to(req, VREL_DATASESS_RESP_NEED_XFER);
        rsp.ds_first = c.first;
        rsp.ds_last = 5; // five blocks of 1,000 bytes, no checksum block
        rsp.sess_first = 1;
        rsp.sess_last = rsp.ds_last - c.first + 1;
        if (c.range) {
            rsp.attr.range = 1;
            rsp.attr.range_first = (c.first - 1) * 1000;
            rsp.attr.range_last = UINT64_MAX;
        }
        rig.peer_send(DATASESS_RSP_PDU, &rsp);
        datasess_t *ds = c.travels ? rig.xmit_take() : nullptr;
        if (c.travels) {
            ASSERT_NE(nullptr, ds);
            rig.xmit_stop(ds);
        }
        ASSERT_TRUE(rig.wait_end());
        ASSERT_EQ(1u, rig.stops().size());
        EXPECT_EQ(c.travels ? 0 : VREL_E_FILE_ENCRYPTION, rig.stops()[0].err);
    }
}

/* The at-rest records a sending session under |state| (and |pass|) makes for |paths|, as its
 * requests carry them. */
std::vector<std::vector<uint8_t>> records_of(const std::vector<std::string> &paths,
                                             vrelcrypto_enc_state_t *state, const char *pass,
                                             int policy = 1) {
    std::vector<std::vector<uint8_t>> out;
    SourceRig rig;
    rig.sess()->def->resume = static_cast<uint8_t>(policy);
    rig.sess()->ear_encrypt = 1;
    rig.sess()->ear_state = state;
    rig.sess()->def->passphrase = strdup(pass);
    rig.start(paths);
    std::vector<datasess_req_pdu_t> reqs(paths.size());
    for (datasess_req_pdu_t &req : reqs) {
        EXPECT_TRUE(rig.peer_read_req(&req));
        out.emplace_back(req.attr.ear_stored, req.attr.ear_stored + req.attr.ear_stored_len);
        vrel_ds_ear_stored_release(&req.attr);
    }
    for (const datasess_req_pdu_t &req : reqs)
        rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
    EXPECT_TRUE(rig.wait_end());
    return out;
}

/* Where a record this system builds keeps its nonce and its binding's identity. */
constexpr size_t kNonceAt = 8;
constexpr size_t kBindIdAt = VREL_DS_EAR_RECORD_SIZE;

/*
 * A sender under |now| (|pass|, resume |policy|) sends |path| and is answered "go on from own
 * block 3" with |handed_back| as the at-rest record of the part. True when it took the record
 * (the item went to the transmitter under the part's key: |key| and |nonce| when given), false
 * when it refused it (83, the receiver told).
 */
bool takes_handed_back(const std::string &path, vrelcrypto_enc_state_t *now, const char *pass,
                       int policy, const std::vector<uint8_t> &handed_back,
                       const uint8_t *key = nullptr, const uint8_t *nonce = nullptr) {
    SourceRig rig;
    rig.sess()->def->resume = static_cast<uint8_t>(policy);
    rig.sess()->ear_encrypt = 1;
    rig.sess()->ear_state = now;
    rig.sess()->def->passphrase = strdup(pass);
    rig.start({path});
    datasess_req_pdu_t req{};
    EXPECT_TRUE(rig.peer_read_req(&req));
    vrel_ds_ear_stored_release(&req.attr);
    datasess_rsp_pdu_t rsp = SourceRig::answer_to(req, VREL_DATASESS_RESP_NEED_XFER);
    std::unique_ptr<vrel_ds_file_attr_t, void (*)(vrel_ds_file_attr_t *)> room(
        &rsp.attr, vrel_ds_ear_stored_release);
    memcpy(vrel_ds_ear_stored_room(&rsp.attr), handed_back.data(), handed_back.size());
    rsp.attr.ear_stored_len = static_cast<uint32_t>(handed_back.size());
    rsp.attr.ear.present = 1;
    const uint64_t blocks = (req.attr.size + 999) / 1000; // blocks of 1,000 bytes, no checksum
    rsp.ds_first = 3;
    rsp.ds_last = blocks;
    rsp.sess_first = 1;
    rsp.sess_last = blocks - 2;
    rig.peer_send(DATASESS_RSP_PDU, &rsp);
    bool took = false;
    zvtest::PeerMsg m;
    if (datasess_t *ds = rig.xmit_take(); ds != nullptr) {
        took = ds->xfer->key_set != 0;
        if (key != nullptr) {
            EXPECT_EQ(0, memcmp(ds->xfer->key, key, 16)) << "not the part's key";
        }
        if (nonce != nullptr) {
            EXPECT_EQ(0, memcmp(ds->ear_nonce, nonce, 16)) << "not the part's nonce";
        }
        rig.xmit_stop(ds);
    } else {
        EXPECT_TRUE(rig.peer_read(&m)) << "the receiver is not told";
        EXPECT_EQ(DATASESS_DSERR_NOTFN_PDU, m.type);
        ds_dserr_notfn_pdu_t n{};
        size_t used = 0;
        EXPECT_EQ(0, dec_ds_dserr_notfn_pdu(m.body.data(), m.body.size(), &n, &used));
        EXPECT_EQ(req.ds_id, n.ds_id);
        EXPECT_EQ(VREL_E_FILE_ENCRYPTION, n.errcode);
    }
    EXPECT_TRUE(rig.wait_end());
    EXPECT_EQ(1u, rig.stops().size());
    if (!rig.stops().empty()) {
        EXPECT_EQ(took ? 0 : VREL_E_FILE_ENCRYPTION, rig.stops()[0].err);
    }
    return took;
}

/*
 * A receiver goes on from a part of file b it keeps encrypted and hands back an at-rest record
 * for the rest. Only the record made for b (by an earlier session, under that session's key) is
 * taken: b goes on under its key and nonce. A record of another file a of that session - as
 * it is, claiming b's identity, or b's with a's nonce spliced in - or one bound to no file would
 * put b under a keystream another file already used: the item fails with 83, nothing travels,
 * and the receiver is told.
 */
TEST(SourceRequests, HandedBackRecordMustBeThisFilesOwn) {
    const char *pass = "the pass phrase";
    zvtest::TempDir tmp;
    tmp.write("a", std::string(5000, 'a'));
    tmp.write("b", std::string(5000, 'b'));
    uint8_t salt[16] = {1, 2, 3};
    vrelcrypto_enc_state_t earlier{};
    ASSERT_EQ(0, file_encryption_init(pass, salt, &earlier, nullptr));
    std::unique_ptr<vrelcrypto_enc_state_t, void (*)(vrelcrypto_enc_state_t *)> earlier_guard(
        &earlier, file_encryption_cleanup);
    const auto recs = records_of({tmp.join("a"), tmp.join("b")}, &earlier, pass);
    ASSERT_EQ(2u, recs.size());
    const std::vector<uint8_t> &rec_a = recs[0];
    const std::vector<uint8_t> &rec_b = recs[1];
    ASSERT_GE(rec_b.size(), size_t{VREL_DS_EAR_RECORD_SIZE});

    // A hostile receiver's makings (each as far as the record has the bytes it changes).
    auto splice = [](std::vector<uint8_t> to, const std::vector<uint8_t> &from, size_t at,
                     size_t n) {
        if (to.size() >= at + n && from.size() >= at + n)
            std::copy(from.begin() + at, from.begin() + at + n, to.begin() + at);
        return to;
    };
    std::vector<uint8_t> unbound = rec_b;
    unbound.resize(VREL_DS_EAR_RECORD_SIZE);
    struct Case {
        const char *what;
        std::vector<uint8_t> handed_back;
        bool travels;
    } const cases[] = {
        {"the record of b's own earlier part", rec_b, true},
        {"the record of another file", rec_a, false},
        {"another file's record claiming b's identity",
         splice(rec_a, rec_b, kBindIdAt, VREL_DS_EAR_BIND_ID_SIZE), false},
        {"b's record with another file's nonce", splice(rec_b, rec_a, kNonceAt, 16), false},
        {"b's record bound to no file", unbound, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t salt2[16] = {9, 8, 7};
        vrelcrypto_enc_state_t now{};
        ASSERT_EQ(0, file_encryption_init(pass, salt2, &now, nullptr));
        std::unique_ptr<vrelcrypto_enc_state_t, void (*)(vrelcrypto_enc_state_t *)> now_guard(
            &now, file_encryption_cleanup);
        // Under a resume policy: without one nothing is taken back.
        EXPECT_EQ(c.travels, takes_handed_back(tmp.join("b"), &now, pass, 1, c.handed_back,
                                               earlier.key, rec_b.data() + kNonceAt));
    }
}

/*
 * A file rewritten in place with its size and its modification time kept (to the nanosecond:
 * a tool that keeps times, or a write within the clock's tick) is another file to the at-rest
 * binding: the record of its earlier version, handed back for a part, would put the new bytes
 * under the key and nonce the earlier bytes were sent under, and whoever holds both has them
 * xor-ed. Its identity covers the file's bytes, whatever the resume policy's checksum leaves
 * out: none without a policy, none under the attributes policy, only samples under the sparse
 * one (the change lies between two of them). Each refuses the earlier record (83); the record
 * of the unchanged file is still taken under a policy, and none at all without one.
 */
TEST(SourceRequests, EarlierVersionsRecordIsNotTakenForAFileRewrittenInPlace) {
    const char *pass = "the pass phrase";
    struct Case {
        const char *what;
        int policy;
        size_t size;
        off_t changed; // the byte rewritten
    } const cases[] = {
        {"no resume policy", 0, 5000, 2500},
        {"attributes", 1, 5000, 2500},
        {"sparse checksum, between two samples", 4, 6u << 20, (64 << 10) + 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::TempDir tmp;
        const std::string path = tmp.join("b");
        std::string bytes(c.size, '\0');
        for (size_t i = 0; i < c.size; i++)
            bytes[i] = static_cast<char>(i * 131 + i / 7);
        tmp.write("b", bytes);
        const struct timespec kept[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), kept, 0));
        uint8_t salt[16] = {1, 2, 3};
        vrelcrypto_enc_state_t earlier{};
        ASSERT_EQ(0, file_encryption_init(pass, salt, &earlier, nullptr));
        std::unique_ptr<vrelcrypto_enc_state_t, void (*)(vrelcrypto_enc_state_t *)> earlier_guard(
            &earlier, file_encryption_cleanup);
        const auto recs = records_of({path}, &earlier, pass, c.policy);
        ASSERT_EQ(1u, recs.size());

        uint8_t salt2[16] = {9, 8, 7};
        vrelcrypto_enc_state_t now{};
        ASSERT_EQ(0, file_encryption_init(pass, salt2, &now, nullptr));
        std::unique_ptr<vrelcrypto_enc_state_t, void (*)(vrelcrypto_enc_state_t *)> now_guard(
            &now, file_encryption_cleanup);
        if (c.policy != 0) {
            EXPECT_TRUE(takes_handed_back(path, &now, pass, c.policy, recs[0]))
                << "the record of the unchanged file is refused";
        }

        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const char flipped = static_cast<char>(bytes[static_cast<size_t>(c.changed)] ^ 0x5A);
        ASSERT_EQ(1, pwrite(fd, &flipped, 1, c.changed));
        close(fd);
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), kept, 0));
        EXPECT_FALSE(takes_handed_back(path, &now, pass, c.policy, recs[0]))
            << "the rewritten file went on under its earlier version's key and nonce";
    }
}

/* A response written a few bytes at a time is put together before it is read. */
TEST(SourceRequests, MessageInPieces) {
    zvtest::TempDir tmp;
    tmp.write("p", "p");
    SourceRig rig;
    rig.start({tmp.join("p")});
    datasess_req_pdu_t req{};
    ASSERT_TRUE(rig.peer_read_req(&req));
    datasess_rsp_pdu_t rsp = SourceRig::answer_to(req, VREL_DATASESS_RESP_NO_XFER);
    std::vector<uint8_t> buf(DATASESS_SCRATCH_SIZE);
    size_t n = 0;
    ASSERT_EQ(0, enc_datasess_pdu(DATASESS_RSP_PDU, buf.data(), buf.size(), &rsp, &n, nullptr));
    for (size_t at = 0; at < n; at += 3) {
        rig.peer_write(buf.data() + at, std::min<size_t>(3, n - at));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(1u, rig.ctx()->xfers_passed);
    EXPECT_EQ(0, rig.sess()->error.code);
}

/* The metadata decision belongs to each session: a second session decides by its own flags. */
TEST(SourceRequests, MetadataDecisionIsPerSession) {
    struct Case {
        uint32_t xopt;
        int server;
        int mode;
    } const cases[] = {
        {0, 0, 0},
        {VREL_XOPT_XATTR_SET, 0, 1},
        {VREL_XOPT_XATTR_SET | VREL_XOPT_XATTR_LOCAL_META, 0, 2},
        {VREL_XOPT_XATTR_SET | VREL_XOPT_XATTR_LOCAL_META, 1, 1},
        {VREL_XOPT_XATTR_SET | VREL_XOPT_XATTR_REMOTE_META, 1, 2},
        {VREL_XOPT_ACL_SET, 0, 1},
        {VREL_XOPT_ACL_SET | VREL_XOPT_ACL_LOCAL_META, 0, 2},
        {VREL_XOPT_XATTR_SET | VREL_XOPT_ACL_SET | VREL_XOPT_ACL_REMOTE_META, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xopt);
        SourceRig rig(c.server);
        rig.sess()->def->xopt_flags = c.xopt;
        rig.ctx()->session = rig.d;
        EXPECT_EQ(c.mode, source_xattr_mode(rig.ctx()));
        // Decided once for the session: a later change of flags does not move it.
        rig.sess()->def->xopt_flags =
            c.xopt ^ VREL_XOPT_XATTR_LOCAL_META ^ VREL_XOPT_ACL_LOCAL_META;
        if (c.mode != 0 &&
            (rig.sess()->def->xopt_flags & (VREL_XOPT_XATTR_SET | VREL_XOPT_ACL_SET))) {
            EXPECT_EQ(c.mode, source_xattr_mode(rig.ctx()));
        }
    }
}

} // namespace

/* A path the receiver adds reaches only a persistent session: a server sends the sources its
   session was admitted with (and its token granted), not one named later, even while its own
   list is still open (a list that travels in chunks). */
TEST(SourceRequests, AddedPathOnlyIntoAPersistentSession) {
    zvtest::TempDir tmp;
    tmp.write("p", "p");
    tmp.write("extra", "e");
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent ? "persistent" : "list still open");
        SourceRig rig(1);
        vrel_session_def_t *def = rig.sess()->def;
        def->keepalive = persistent ? 1 : 0;
        def->chunked = persistent ? 0 : 1;
        def->list_end = 0;
        rig.start({tmp.join("p")});
        vrel_ds_arg_t *arg = vrel_ds_arg_create(tmp.join("extra").c_str(), nullptr, 0);
        ASSERT_NE(nullptr, arg);
        rig.peer_send(DATASESS_ADD_PDU, arg);
        free(arg);
        /* The receiver's end of the list follows the added path, so the loop ends either way. */
        std::vector<std::string> asked;
        datasess_req_pdu_t req{};
        for (int i = 0; i < 600 && !rig.wait_end(0); i++) {
            if (!rig.peer_read_req(&req, 100))
                continue;
            asked.emplace_back(req.name);
            rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
            if (asked.size() == 1)
                rig.peer_send(DATASESS_FIN_PDU, nullptr);
        }
        ASSERT_TRUE(rig.wait_end());
        const std::string refused =
            "Could not add path " + tmp.join("extra") + ": the session is not persistent";
        EXPECT_EQ(persistent ? 2u : 1u, asked.size());
        EXPECT_EQ(!persistent, rig.logs->contains(refused));
        rig.peer_close();
    }
}

/*
 * The byte range of a path the receiver adds is judged where the sender prepares the file: the
 * first byte at most the last, the last at most the size (a range to the end from the size is
 * empty, and sound). One outside fails that item alone (ERANGE, told to the peer) before any
 * request goes out for it.
 */
TEST(SourceRequests, AddedPathRangeWithinTheFile) {
    struct Case {
        const char *what;
        uint64_t first, last;
        bool taken;
    } const cases[] = {
        {"the whole file", 0, 1000, true},
        {"last one past the size", 0, 1001, false},
        {"last before first", 600, 500, false},
        {"to the end from the size", 1000, UINT64_MAX, true},
        {"to the end from one past the size", 1001, UINT64_MAX, false},
        {"largest last", 1, UINT64_MAX - 1, false},
    };
    zvtest::TempDir tmp;
    tmp.write("p", std::string(1000, 'r'));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SourceRig rig(1);
        rig.sess()->def->keepalive = 1;
        rig.start({tmp.join("p")});
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
        vrel_ds_arg_t *arg = vrel_ds_arg_create(tmp.join("p").c_str(), nullptr, 0);
        ASSERT_NE(nullptr, arg);
        arg->range = 1;
        arg->range_first = c.first;
        arg->range_last = c.last;
        rig.peer_send(DATASESS_ADD_PDU, arg);
        free(arg);
        zvtest::PeerMsg m;
        ASSERT_TRUE(rig.peer_read(&m));
        if (c.taken) {
            ASSERT_EQ(DATASESS_REQ_PDU, m.type);
            size_t used = 0;
            ASSERT_EQ(0, dec_datasess_req_pdu(1, 0, m.body.data(), m.body.size(), &req, &used));
            EXPECT_EQ(1, req.attr.range);
            EXPECT_EQ(c.first, req.attr.range_first);
            EXPECT_EQ(c.last == UINT64_MAX ? 1000u : c.last, req.attr.range_last);
            rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
        } else {
            ASSERT_EQ(DATASESS_DSERR_NOTFN_PDU, m.type);
            ds_dserr_notfn_pdu_t n;
            size_t used = 0;
            ASSERT_EQ(0, dec_ds_dserr_notfn_pdu(m.body.data(), m.body.size(), &n, &used));
            EXPECT_EQ(ERANGE, n.remote_errno);
            EXPECT_TRUE(rig.logs->contains("Invalid file range"));
        }
        rig.peer_send(DATASESS_FIN_PDU, nullptr);
        for (int i = 0; i < 600 && !rig.wait_end(0); i++) {
            if (rig.peer_read_req(&req, 100))
                rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
        }
        ASSERT_TRUE(rig.wait_end());
        rig.peer_close();
    }
}

namespace {

using zvtest::EngineDocroot;

/* A file kept encrypted at rest: |plain| bytes of data, then its trailer (returned). */
std::string at_rest_file(uint64_t plain, uint8_t mark, std::string *trailer) {
    vrelcrypto_blob_info_t info = {};
    info.true_size = plain;
    memset(info.checksum, mark, sizeof(info.checksum));
    info.words[3] = 1;
    uint8_t blob[VRELCRYPTO_BLOB_SIZE];
    EXPECT_EQ(vrelcrypto_blob_encode(&info, blob), 0);
    uint8_t xrec[VRELCRYPTO_XREC_SIZE];
    uint8_t locked[16] = {mark};
    EXPECT_EQ(vrelcrypto_xrec_encode(locked, 1, xrec), 0);
    *trailer = std::string(reinterpret_cast<char *>(blob), VRELCRYPTO_BLOB_SIZE) +
               std::string(reinterpret_cast<char *>(xrec), VRELCRYPTO_XREC_SIZE);
    return std::string(plain + 12, static_cast<char>(mark)) + *trailer;
}

} // namespace

/*
 * A server sends a file it keeps encrypted at rest with the record of its encryption, which
 * the request carries. The record is read from the file the sender opened and checked inside
 * its docroot: a link swapped in for a folder on the file's path after that check (here at
 * once after it) leads the read nowhere else.
 */
TEST(SourceRequests, AtRestRecordComesFromTheFileOpened) {
    zvtest::TempDir tmp;
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(tmp.path().c_str(), real));
    const std::string root = std::string(real) + "/root";
    std::string inside, outside;
    tmp.write("root/in/x.zevora-env", at_rest_file(5000, 'i', &inside));
    tmp.write("out/x.zevora-env", at_rest_file(5000, 'o', &outside));
    ASSERT_NE(inside, outside);
    {
        std::lock_guard<std::mutex> g(g_swap.mu);
        g_swap.file = root + "/in/x.zevora-env";
        g_swap.dir = root + "/in";
        g_swap.to = std::string(real) + "/out";
        g_swap.done = false;
    }
    EngineDocroot engine(root);
    zvtest::SourceRig rig(/*server*/ 1);
    rig.sess()->def->xopt_flags = VREL_XOPT_DECRYPT;
    rig.start({root + "/in/x.zevora-env"});
    datasess_req_pdu_t req{};
    const bool asked = rig.peer_read_req(&req);
    if (asked)
        rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
    EXPECT_TRUE(rig.wait_end());
    {
        std::lock_guard<std::mutex> g(g_swap.mu);
        EXPECT_TRUE(g_swap.done) << "the link was never swapped in";
        g_swap.file.clear();
    }
    ASSERT_TRUE(asked);
    const std::string got(reinterpret_cast<const char *>(req.attr.ear_stored),
                          req.attr.ear_stored_len);
    EXPECT_TRUE(got == inside) << (got == outside ? "the record of the file outside was sent"
                                                  : "no record or another one");
    EXPECT_EQ(5000u + 12, req.attr.size);
    vrel_ds_ear_stored_release(&req.attr);
}

// ---- What a peer may add ------------------------------------------------------------------

namespace {

/* The last component of |path|. */
std::string leaf(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

/* What the peer saw of a session it answered: the names asked for, the kinds of message. */
struct PeerSaw {
    std::vector<std::string> asked;
    std::vector<uint8_t> types;
    bool has(uint8_t type) const {
        return std::find(types.begin(), types.end(), type) != types.end();
    }
    bool asked_for(const std::string &name) const { return times_asked(name) > 0; }
    long times_asked(const std::string &name) const {
        return std::count(asked.begin(), asked.end(), name);
    }
};

/* Answers every request "no transfer needed" until the loop ended. */
PeerSaw answer_until_end(SourceRig &rig) {
    PeerSaw saw;
    for (int i = 0; i < 600 && !rig.wait_end(0); i++) {
        zvtest::PeerMsg m;
        if (!rig.peer_read(&m, 100))
            continue;
        saw.types.push_back(m.type);
        if (m.type != DATASESS_REQ_PDU)
            continue;
        datasess_req_pdu_t req{};
        size_t used = 0;
        if (dec_datasess_req_pdu(1, 0, m.body.data(), m.body.size(), &req, &used) != 0)
            continue;
        saw.asked.emplace_back(req.name);
        rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
    }
    // What the loop wrote as it ended (its abort) is read too.
    zvtest::PeerMsg m;
    while (rig.peer_read(&m, 100))
        saw.types.push_back(m.type);
    return saw;
}

/* The peer adds |path|, ends its list, and answers until the loop ended. */
PeerSaw add_and_answer(SourceRig &rig, const std::string &path) {
    vrel_ds_arg_t *arg = vrel_ds_arg_create(path.c_str(), nullptr, 0);
    EXPECT_NE(nullptr, arg);
    if (arg != nullptr)
        rig.peer_send(DATASESS_ADD_PDU, arg);
    free(arg);
    rig.peer_send(DATASESS_FIN_PDU, nullptr);
    return answer_until_end(rig);
}

/* The temporary folder's path with its links resolved, as the loop compares paths. */
std::string real_base(const zvtest::TempDir &tmp) {
    char real[PATH_MAX];
    EXPECT_NE(nullptr, realpath(tmp.path().c_str(), real));
    return real;
}

/* Waits (generously) until the loop took its start: its argument list takes sources. */
bool wait_started(SourceRig &rig) {
    for (int i = 0; i < 6000 && !rig.started.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rig.started.load() && rig.start_rc == 0;
}

} // namespace

/*
 * A client sends what its application named. A path the receiver adds is sent when it is a
 * named source or lies inside a named folder (one named while the session ran too); any other
 * ends the session with error 3 and a session abort to the peer, and nothing of it is asked
 * about: a file elsewhere, a folder whose name only begins like a named one's, and a path
 * below a named folder that leads out of it through a link.
 */
TEST(SourceRequests, ClientTakesAddedPathsOnlyInsideWhatItNamed) {
    zvtest::TempDir tmp;
    const std::string base = real_base(tmp);
    tmp.write("named/file", "n");
    tmp.write("tree/sub/inner", "i");
    tmp.write("tree2/sibling", "s");
    tmp.write("later/late", "l");
    tmp.write("outside/secret", "x");
    ASSERT_EQ(0, symlink((base + "/outside").c_str(), (base + "/tree/out").c_str()));
    ASSERT_EQ(0, symlink((base + "/outside/secret").c_str(), (base + "/tree/lnk").c_str()));
    ASSERT_EQ(0, symlink("sub", (base + "/tree/inlink").c_str()));
    struct Case {
        const char *what;
        std::string added;
        bool sent;
        int named_too; // requests under the same name for the named sources themselves
    } const cases[] = {
        {"a named file", base + "/named/file", true, 1},
        {"a file below a named folder", base + "/tree/sub/inner", true, 0},
        {"through a link that stays inside", base + "/tree/inlink/inner", true, 0},
        {"below a folder named while the session ran", base + "/later/late", true, 0},
        {"a file elsewhere", base + "/outside/secret", false, 0},
        {"a folder that only begins like a named one", base + "/tree2/sibling", false, 0},
        {"below a named folder through a link that leads out", base + "/tree/out/secret", false, 0},
        {"a link in a named folder to a file outside", base + "/tree/lnk", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SourceRig rig;
        rig.sess()->def->keepalive = 1;
        rig.start({base + "/named/file", base + "/tree"});
        ASSERT_TRUE(wait_started(rig));
        // The application names one more folder while the session runs.
        vrel_ds_arg_t *later = vrel_ds_arg_create((base + "/later").c_str(), nullptr, 0);
        ASSERT_EQ(0, source_add_arg(rig.d, later));
        const PeerSaw saw = add_and_answer(rig, c.added);
        ASSERT_TRUE(rig.wait_end());
        // The added path is asked for under its own name; the named folders' entries under theirs.
        if (c.sent)
            EXPECT_EQ(c.named_too + 1, saw.times_asked(leaf(c.added)));
        else
            EXPECT_FALSE(saw.asked_for(leaf(c.added)));
        EXPECT_EQ(c.sent ? 0 : VREL_E_SRC_PATH_CHECK, rig.sess()->error.code)
            << rig.sess()->error.message;
        EXPECT_EQ(!c.sent, saw.has(DATASESS_SESSERR_NOTFN_PDU));
        EXPECT_EQ(!c.sent, rig.logs->contains("Refusing path " + c.added + " the peer added"));
        EXPECT_EQ(0u, rig.ctx()->active);
    }
}

/*
 * A server's persistent session takes a path the receiver adds only inside its docroot, or,
 * without one, as a path with no step above the root: one that climbs out is refused, never
 * asked for, and the session ends with an error.
 */
TEST(SourceRequests, ServerTakesAddedPathsOnlyInsideItsRoot) {
    zvtest::TempDir tmp;
    const std::string base = real_base(tmp);
    tmp.write("root/p", "p");
    tmp.write("outside/secret", "x");
    struct Case {
        const char *what;
        bool docroot;
        std::string added;
    } const cases[] = {
        {"out of the docroot", true, "../outside/secret"},
        {"above the root, no docroot", false, "../outside/secret"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<zvtest::EngineDocroot> root;
        if (c.docroot)
            root = std::make_unique<zvtest::EngineDocroot>(base + "/root");
        SourceRig rig(1);
        rig.sess()->def->keepalive = 1;
        rig.start({base + "/root/p"});
        ASSERT_TRUE(wait_started(rig));
        const PeerSaw saw = add_and_answer(rig, c.added);
        ASSERT_TRUE(rig.wait_end());
        EXPECT_FALSE(saw.asked_for("secret"));
        EXPECT_TRUE(rig.logs->contains("Could not add path " + c.added + ", "));
        EXPECT_NE(0, rig.sess()->error.code);
    }
}

namespace {

/* An AddPath PDU of one source path; |end| marks the end of the list. */
std::vector<uint8_t> addpath(const std::string &path, bool end) {
    std::vector<uint8_t> pdu(VREL_PDU_HDR_LEN + 8 + path.size(), 0);
    uint8_t *at = pdu.data() + VREL_PDU_HDR_LEN;
    const uint32_t room = static_cast<uint32_t>(pdu.size() - VREL_PDU_HDR_LEN);
    uint8_t overflow = 0;
    at = tlv_append(at, room, VREL_SESS_SOURCE, static_cast<uint32_t>(path.size() + 1),
                    path.c_str(), &overflow);
    const uint8_t e = end ? 1 : 0;
    at = tlv_append(at, static_cast<uint32_t>(pdu.data() + pdu.size() - at), VREL_SESS_LIST_END, 1,
                    &e, &overflow);
    EXPECT_EQ(0, overflow);
    pdu.resize(static_cast<size_t>(at - pdu.data()));
    vrel_pdu_hdr_put(pdu.data(), VREL_PDU_ADD_PATH, 0, static_cast<uint16_t>(pdu.size()));
    return pdu;
}

} // namespace

/*
 * A sending server takes the client's AddPath PDUs into its chunk slot and queues at most 16
 * while the slot is busy. One more is refused, and so is a queued one whose list does not
 * parse once its turn comes: either ends the session with error 2 and a session abort to the
 * peer, instead of running on without the chunk. A client that stays within the queue has
 * every chunk sent in turn.
 */
TEST(SourceRequests, RefusedAddPathEndsTheSession) {
    const std::vector<uint8_t> malformed = {
        VREL_PDU_ADD_PATH, 0, 0, 9, VREL_SESS_SOURCE, 40, 'b', 'a', 'd'};
    struct Case {
        const char *what;
        int pdus;         // AddPath PDUs of one path each, the last ending the list
        int malformed_at; // the PDU at this place (from 1) is malformed; 0: none
        int error;
    } const cases[] = {
        {"the slot and sixteen waiting", 1 + VREL_ADDPATH_QUEUE_MAX, 0, 0},
        {"one more than the queue holds", 2 + VREL_ADDPATH_QUEUE_MAX, 0, VREL_E_BAD_PROTOCOL},
        {"a queued one that does not parse", 3, 2, VREL_E_BAD_PROTOCOL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::TempDir tmp;
        tmp.write("first", "1");
        std::vector<uint8_t> all;
        std::vector<std::string> names;
        for (int i = 1; i <= c.pdus; i++) {
            const std::string name = "f" + std::to_string(i);
            tmp.write(name, name);
            names.push_back(name);
            const std::vector<uint8_t> one =
                i == c.malformed_at ? malformed : addpath(tmp.join(name), i == c.pdus);
            all.insert(all.end(), one.begin(), one.end());
        }
        SourceRig rig(/*server*/ 1);
        rig.sess()->def->chunked = 1;
        rig.sess()->addpath_q = zv_concurrent_queue_create(vrel_mem_free, 0);
        ASSERT_NE(nullptr, rig.sess()->addpath_q);
        rig.start({tmp.join("first")});
        // One write: the loop reads every PDU before it scans a chunk.
        rig.peer_write(all.data(), all.size());
        const PeerSaw saw = answer_until_end(rig);
        const bool ended = rig.wait_end();
        EXPECT_TRUE(ended) << "the session ran on";
        if (!ended)
            continue;
        EXPECT_EQ(c.error, rig.sess()->error.code) << rig.sess()->error.message;
        EXPECT_EQ(c.error != 0, saw.has(DATASESS_SESSERR_NOTFN_PDU));
        if (c.error == 0) {
            for (const std::string &name : names)
                EXPECT_TRUE(saw.asked_for(name)) << name;
        }
        EXPECT_EQ(0u, rig.ctx()->active);
        zv_concurrent_queue_shutdown(rig.sess()->addpath_q);
        zv_concurrent_queue_destroy(&rig.sess()->addpath_q);
    }
}

namespace {

/* |n| ADD messages of |path|, one after another. */
std::vector<uint8_t> adds_of(const std::string &path, uint32_t n) {
    vrel_ds_arg_t *arg = vrel_ds_arg_create(path.c_str(), nullptr, 0);
    std::vector<uint8_t> one(DATASESS_SCRATCH_SIZE);
    size_t len = 0;
    EXPECT_EQ(0, enc_datasess_pdu(DATASESS_ADD_PDU, one.data(), one.size(), arg, &len, nullptr));
    free(arg);
    std::vector<uint8_t> all;
    all.reserve(len * n);
    for (uint32_t i = 0; i < n; i++)
        all.insert(all.end(), one.begin(), one.begin() + static_cast<std::ptrdiff_t>(len));
    return all;
}

/* Writes |bytes| as the loop reads them, until all are written or the loop ended. */
size_t write_while_running(SourceRig &rig, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size() && !rig.ended.load()) {
        struct pollfd p = {rig.fd[1], POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t w = send(rig.fd[1], bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
        if (w > 0)
            done += static_cast<size_t>(w);
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            break;
    }
    return done;
}

} // namespace

/*
 * A receiver that adds paths without end, to a persistent session of a client or of a server,
 * while it answers nothing: the sender holds at most SOURCE_PEER_ARGS_MAX of them waiting, or
 * with copies for the job-size thread at most SOURCE_PEER_ARG_BYTES_MAX bytes of them; the
 * path that would pass either bound ends the session with error 2 and a session abort to the
 * peer, instead of each ADD holding an argument of its own for as long as the session runs.
 */
TEST(SourceRequests, PathsThePeerAddsWaitWithinTheirBound) {
    struct Case {
        const char *what;
        int server;
        bool job_size; // the job-size thread gets a copy of each path
        uint32_t adds;
    } const cases[] = {
        {"a client, past the paths it holds", 0, false, SOURCE_PEER_ARGS_MAX + 1000},
        {"a server, past the paths it holds", 1, false, SOURCE_PEER_ARGS_MAX + 1000},
        {"a client, past the bytes with job-size copies", 0, true, SOURCE_PEER_ARGS_MAX},
    };
    zvtest::TempDir tmp;
    tmp.write("named", "n");
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(tmp.join("named").c_str(), real));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SourceRig rig(c.server);
        vrel_session_def_t *def = rig.sess()->def;
        def->keepalive = 1;
        def->precalc = c.job_size ? VREL_PRECALC_YES : VREL_PRECALC_NO;
        rig.start({real});
        ASSERT_TRUE(wait_started(rig));
        const std::vector<uint8_t> adds = adds_of(real, c.adds);
        write_while_running(rig, adds);
        ASSERT_TRUE(rig.wait_end()) << "the session ran on";
        EXPECT_EQ(VREL_E_BAD_PROTOCOL, rig.sess()->error.code) << rig.sess()->error.message;
        EXPECT_NE(nullptr, strstr(rig.sess()->error.message, "wait to be sent"))
            << rig.sess()->error.message;
        EXPECT_TRUE(rig.logs->contains("possible malicious attack"));
        const vrel_ds_source_ctx_t *ctx = rig.ctx();
        if (c.job_size) {
            EXPECT_LT(ctx->peer_args, SOURCE_PEER_ARGS_MAX);
            EXPECT_LE(ctx->peer_arg_bytes, SOURCE_PEER_ARG_BYTES_MAX);
            EXPECT_GT(ctx->peer_arg_bytes + 2 * VREL_DS_ARG_BYTES, SOURCE_PEER_ARG_BYTES_MAX);
        } else {
            EXPECT_EQ(SOURCE_PEER_ARGS_MAX, ctx->peer_args);
        }
        zvtest::PeerMsg m;
        bool aborted = false;
        while (rig.peer_read(&m, 100))
            aborted = aborted || m.type == DATASESS_SESSERR_NOTFN_PDU;
        EXPECT_TRUE(aborted) << "the peer is told";
    }
}

/*
 * The bound is on what waits, not on what a session adds over its life: a receiver that adds
 * more paths than the bound, a batch at a time that the sender takes while the receiver answers,
 * is served every one of them.
 */
TEST(SourceRequests, PeerAddsMorePathsThanTheBoundOverTheSession) {
    zvtest::TempDir tmp;
    tmp.write("named", "n");
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(tmp.join("named").c_str(), real));
    SourceRig rig;
    rig.sess()->def->keepalive = 1;
    rig.start({real});
    ASSERT_TRUE(wait_started(rig));
    const uint32_t batch = SOURCE_PEER_ARGS_MAX / 3 + 1;
    const std::vector<uint8_t> one = adds_of(real, 1);
    uint32_t asked = 0;
    // One thread writes the ADDs and the answers, whole messages each, so that they never mix.
    auto answer_one = [&](int ms) {
        datasess_req_pdu_t req{};
        if (!rig.peer_read_req(&req, ms))
            return false;
        asked++;
        rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
        return true;
    };
    ASSERT_TRUE(answer_one(30000)); // the named path itself
    for (int round = 0; round < 3; round++) {
        for (uint32_t sent = 0; sent < batch;) {
            struct pollfd p = {rig.fd[1], POLLOUT, 0};
            if (poll(&p, 1, 0) == 1) {
                rig.peer_write(one.data(), one.size());
                sent++;
            } else {
                (void)answer_one(10);
            }
        }
        for (int idle = 0; asked < 1 + (round + 1) * batch && idle < 300;)
            idle = answer_one(100) ? 0 : idle + 1;
        ASSERT_EQ(1 + (round + 1) * batch, asked) << "round " << round;
    }
    EXPECT_GT(3 * batch, SOURCE_PEER_ARGS_MAX);
    rig.peer_send(DATASESS_FIN_PDU, nullptr);
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(0, rig.sess()->error.code) << rig.sess()->error.message;
}

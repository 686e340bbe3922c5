// The sender's work loop against a receiving peer played by the test: every
// response kind ends its item as the peer asked; the early stages and the
// running queue stay under their limits; an abort in the middle of a
// transfer ends the loop cleanly with a session notification to the peer;
// the peer's close and its session notification end the loop.
#include "vrel_ds_source.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "support/ds_source_rig.h"
#include "support/temp_dir.h"
#include "vrel_error.h"
#include "vrel_opt_sess.h"
#include "vrel_pdu.h"
#include "vrel_tlv.h"
#include "zv_process.h"

namespace {

using zvtest::SourceRig;
using zvtest::SourceStop;

std::string base(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

bool is_dir_req(const datasess_req_pdu_t &r) {
    return (r.attr.item_flags & VREL_DS_ITEM_DIR) != 0;
}

// Reads what the peer gets until the session notification and returns its reason (0: none
// came), counting the requests read on the way in |requests| when given.
uint32_t read_abort_reason(SourceRig &rig, int *requests = nullptr) {
    zvtest::PeerMsg m;
    while (rig.peer_read(&m, 30000)) {
        if (m.type == DATASESS_REQ_PDU && requests != nullptr)
            (*requests)++;
        if (m.type == DATASESS_SESSERR_NOTFN_PDU) {
            ds_sesserr_notfn_pdu_t n;
            size_t used = 0;
            if (dec_ds_sesserr_notfn_pdu(m.body.data(), m.body.size(), &n, &used) != 0) {
                ADD_FAILURE() << "undecodable session notification";
                return 0;
            }
            return n.reason;
        }
    }
    return 0;
}

/* One row: a file, the peer's answer, and how the item must end. */
struct RspCase {
    const char *name;
    uint32_t result;
    int32_t file_errno;
    const char *text;
    int32_t want_err;
    const char *want_text;
    bool failed;
};

TEST(SourceWork, EveryResponseKindEndsItsItem) {
    const RspCase cases[] = {
        {"need", VREL_DATASESS_RESP_NEED_XFER, 0, "", 0, "", false},
        {"noxfer", VREL_DATASESS_RESP_NO_XFER, 0, "", 0, "", false},
        {"exists", VREL_DATASESS_RESP_ERROR_EEXIST, 17, "File already exists", 17,
         "Destination: File already exists", true},
        {"denied", VREL_DATASESS_RESP_ERROR_EACCES, 13, "Permission denied", 13,
         "Destination: Permission denied", true},
        {"other", VREL_DATASESS_RESP_ERROR_OTHER, 5, "I/O error", 5, "Destination: I/O error",
         true},
        {"zevx", VREL_DATASESS_RESP_ERROR_ZEVX, 22, "bad resume record", 22,
         "Destination: bad resume record", true},
        {"unknown", VREL_DATASESS_RESP_UNKNOWN, 1, "what", 1, "Destination: what", true},
        // A result the sender does not know must still end the item (not stall the loop).
        {"illegal", VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH, 0, "bad name", -1, nullptr, true},
    };
    zvtest::TempDir tmp;
    for (const RspCase &c : cases)
        tmp.write(std::string("tree/") + c.name, std::string(2500, 'x'));
    mkdir(tmp.join("tree/sub").c_str(), 0755);

    SourceRig rig;
    rig.start({tmp.join("tree")});
    std::map<std::string, const RspCase *> by_name;
    for (const RspCase &c : cases)
        by_name[c.name] = &c;

    size_t answered = 0;
    const size_t items = std::size(cases) + 2; /* the tree, its sub-folder */
    while (answered < items) {
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req)) << "after " << answered;
        answered++;
        const std::string name = base(req.name);
        if (is_dir_req(req)) {
            rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
            continue;
        }
        ASSERT_TRUE(by_name.count(name)) << name;
        const RspCase *c = by_name[name];
        EXPECT_EQ(2500u, req.attr.size) << name;
        rig.peer_respond(req, c->result, c->file_errno, c->text);
        if (c->result == VREL_DATASESS_RESP_NEED_XFER) {
            datasess_t *ds = rig.xmit_take();
            ASSERT_NE(nullptr, ds);
            EXPECT_EQ(req.ds_id, ds->ds_id);
            EXPECT_EQ(1u, ds->ds_blocks[0]);
            EXPECT_EQ(3u, ds->ds_blocks[1]);
            rig.xmit_stop(ds);
        }
    }
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(0, rig.start_rc);

    std::map<std::string, SourceStop> stops;
    for (const SourceStop &s : rig.stops())
        stops[base(s.src)] = s;
    for (const RspCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(stops.count(c.name));
        const SourceStop &s = stops[c.name];
        if (c.want_err >= 0) {
            EXPECT_EQ(c.want_err, s.err);
        }
        if (c.want_text != nullptr) {
            EXPECT_EQ(c.want_text, s.err_text);
        }
        EXPECT_EQ(c.failed, s.err != 0 || s.xfer_err != 0);
    }
    EXPECT_EQ(0u, rig.ctx()->active);
    EXPECT_EQ(6u, rig.ctx()->xfers_failed);
    EXPECT_EQ(2u, rig.ctx()->xfers_passed);
}

/*
 * Nothing is answered: the requests stop at the request stage's limit of
 * 128 while the files behind wait. Once answered NEED_XFER, at most 32 items
 * run at a time, however many are ready, and all of them are sent in turn.
 */
TEST(SourceWork, QueuesStayUnderTheirLimits) {
    zvtest::TempDir tmp;
    const int kFiles = 200;
    for (int i = 0; i < kFiles; i++)
        tmp.write("many/f" + std::to_string(1000 + i), "abc");
    SourceRig rig;
    rig.start({tmp.join("many")});

    std::vector<datasess_req_pdu_t> reqs;
    datasess_req_pdu_t req{};
    while (reqs.size() < SOURCE_STAGE_MAX && rig.peer_read_req(&req, 30000))
        reqs.push_back(req);
    ASSERT_EQ(static_cast<size_t>(SOURCE_STAGE_MAX), reqs.size());
    // No further request while all 128 wait for an answer.
    EXPECT_FALSE(rig.peer_read_req(&req, 300));

    // Answer the folder first and every file NEED_XFER; nothing is stopped yet.
    std::set<uint32_t> running;
    size_t peak = 0;
    std::vector<datasess_t *> held;
    auto take_all = [&](int ms) {
        while (datasess_t *ds = rig.xmit_take(ms)) {
            held.push_back(ds);
            // The transmitter hands out the item's last block: the loop admits the next one.
            for (datasess_t *next = source_ds_data_transmitted_lastblock(ds); next != nullptr;
                 next = source_ds_data_transmitted_lastblock(next))
                held.push_back(next);
            peak = std::max(peak, held.size());
            ms = 200;
        }
    };
    uint64_t block = 1;
    for (auto &r : reqs) {
        if (is_dir_req(r)) {
            rig.peer_respond(r, VREL_DATASESS_RESP_NO_XFER);
        } else {
            rig.peer_respond(r, VREL_DATASESS_RESP_NEED_XFER, 0, "", block);
            block++;
        }
    }
    size_t answered = reqs.size();
    // Every answered file waits in READY (8) or RUNNING (9) before the transmitter starts.
    ASSERT_TRUE(rig.wait_queues(
        [&](const std::vector<int> &q) { return q[8] + q[9] == static_cast<int>(answered) - 1; }));
    take_all(30000);
    EXPECT_EQ(static_cast<size_t>(SOURCE_RUNNING_MAX), held.size());

    // From here on the transmitter finishes every item it holds and the peer answers the rest.
    size_t stopped = 0;
    while (stopped < static_cast<size_t>(kFiles)) {
        for (datasess_t *ds : held)
            rig.xmit_stop(ds);
        stopped += held.size();
        held.clear();
        while (answered < static_cast<size_t>(kFiles) + 1 && rig.peer_read_req(&req, 200)) {
            rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", block++);
            answered++;
        }
        take_all(stopped < static_cast<size_t>(kFiles) ? 30000 : 200);
        ASSERT_LE(held.size(), static_cast<size_t>(SOURCE_RUNNING_MAX));
        if (held.empty() && stopped < static_cast<size_t>(kFiles))
            FAIL() << "stalled after " << stopped;
    }
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(static_cast<size_t>(SOURCE_RUNNING_MAX), peak);
    EXPECT_LE(rig.ctx()->instru.running_peak, static_cast<uint32_t>(SOURCE_RUNNING_MAX));
    EXPECT_EQ(static_cast<uint32_t>(kFiles), rig.ctx()->xfers_passed);
    EXPECT_EQ(0u, rig.ctx()->active);
}

/* An abort while files are being sent: the peer hears it, every item is freed. */
TEST(SourceWork, AbortMidTransferEndsCleanly) {
    zvtest::TempDir tmp;
    for (int i = 0; i < 6; i++)
        tmp.write("t/f" + std::to_string(i), std::string(5000, 'a'));
    SourceRig rig;
    rig.start({tmp.join("t")});
    datasess_req_pdu_t req{};
    int files = 0;
    uint64_t block = 1;
    while (files < 6 && rig.peer_read_req(&req)) {
        if (is_dir_req(req)) {
            rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
            continue;
        }
        rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", block);
        block += 5;
        files++;
    }
    ASSERT_EQ(6, files);
    datasess_t *running = rig.xmit_take();
    ASSERT_NE(nullptr, running);

    ASSERT_EQ(0, source_work_abort(rig.d, VREL_ABORT_APP));
    // The peer reads a session notification with the application's reason.
    EXPECT_EQ(static_cast<uint32_t>(VREL_ABORT_APP), read_abort_reason(rig));
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(VREL_E_USER_ABORTED_SESSION, rig.sess()->error.code);
    // The running item and the ready ones were freed with their queues.
    EXPECT_EQ(0u, rig.ctx()->active);
}

/*
 * An abort asked for before the loop has started (the application cancels
 * while the task thread is on its way) is kept: the loop ends at once with
 * the application's reason instead of sending the file.
 */
TEST(SourceWork, AbortBeforeTheLoopStartsIsKept) {
    zvtest::TempDir tmp;
    tmp.write("f", std::string(3000, 'f'));
    SourceRig rig;
    ASSERT_EQ(0, source_work_abort(rig.d, VREL_ABORT_APP));
    rig.start({tmp.join("f")});
    int requests = 0;
    const uint32_t reason = read_abort_reason(rig, &requests);
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(static_cast<uint32_t>(VREL_ABORT_APP), reason);
    EXPECT_EQ(0, requests);
    EXPECT_EQ(VREL_E_USER_ABORTED_SESSION, rig.sess()->error.code);
    EXPECT_EQ(0u, rig.ctx()->active);
}

/* The peer's session notification ends the loop with its reason. */
TEST(SourceWork, PeerAbortAndPeerCloseEndTheLoop) {
    struct Case {
        uint32_t reason;
        int32_t want_error;
        bool close_only;
    } const cases[] = {
        {VREL_ABORT_APP, VREL_E_USER_ABORTED_SESSION, false},
        {VREL_ABORT_PEER, VREL_E_PEER_ABORTED, false},
        // A normal close while the file's request waits for its answer: the file is not
        // accounted for, and the session must not end as a success. The receiver ended it: a
        // failure it reports at the close takes this one's place.
        {0, VREL_E_PEER_ABORTED, false},
        {0, VREL_E_CONNECTION_LOST, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        zvtest::TempDir tmp;
        tmp.write("f", "x");
        SourceRig rig;
        rig.start({tmp.join("f")});
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        if (c.close_only) {
            rig.peer_close();
        } else {
            ds_sesserr_notfn_pdu_t n;
            memset(&n, 0, sizeof(n));
            n.reason = c.reason;
            snprintf(n.text, sizeof(n.text), "bye");
            n.text_len = 3;
            rig.peer_send(DATASESS_SESSERR_NOTFN_PDU, &n);
        }
        ASSERT_TRUE(rig.wait_end());
        EXPECT_EQ(c.want_error, rig.sess()->error.code);
        EXPECT_EQ(0u, rig.ctx()->active);
    }
}

/*
 * A server's list that travels in chunks may end with a chunk that holds no path, only the end
 * of the list (the client's last full chunk used up its file list exactly): the loop ends its
 * argument list and finishes, instead of waiting for a chunk that never comes.
 */
TEST(SourceWork, AChunkedListEndedByAnEmptyChunkEndsTheLoop) {
    zvtest::TempDir tmp;
    tmp.write("f", "x");
    SourceRig rig(1);
    rig.sess()->def->chunked = 1;
    rig.start({tmp.join("f")});
    datasess_req_pdu_t req{};
    ASSERT_TRUE(rig.peer_read_req(&req));
    rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
    // The client's AddPath with the end of the list and no path.
    uint8_t pdu[16] = {VREL_PDU_ADD_PATH, 0, 0, 0};
    const uint8_t end = 1;
    uint8_t overflow = 0;
    uint8_t *at = tlv_append(pdu + VREL_PDU_HDR_LEN, sizeof(pdu) - VREL_PDU_HDR_LEN,
                             VREL_SESS_LIST_END, 1, &end, &overflow);
    ASSERT_EQ(0, overflow);
    const size_t len = static_cast<size_t>(at - pdu);
    pdu[3] = static_cast<uint8_t>(len);
    rig.peer_write(pdu, len);
    ASSERT_TRUE(rig.wait_end()) << "the loop still waits for a chunk";
    EXPECT_EQ(1, rig.sess()->def->list_end);
    EXPECT_EQ(0, rig.sess()->error.code) << rig.sess()->error.message;
    EXPECT_EQ(0u, rig.ctx()->active);
}

/* A response for a ds id that was never asked about ends the loop. */
TEST(SourceWork, ResponseForUnknownItemEndsTheLoop) {
    zvtest::TempDir tmp;
    tmp.write("f", "x");
    SourceRig rig;
    rig.start({tmp.join("f")});
    datasess_req_pdu_t req{};
    ASSERT_TRUE(rig.peer_read_req(&req));
    req.ds_id += 77;
    rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(0u, rig.ctx()->active);
}

/*
 * A response that asks for blocks the file does not have (or session blocks that do not match
 * them) ends the loop with error 2; nothing of the item reaches the transmitter. The file is 2,500
 * bytes: 3 blocks of 1,000.
 */
TEST(SourceWork, ResponseRangeBeyondTheFileEndsTheSession) {
    struct Case {
        const char *what;
        uint64_t ds_first, ds_last, sess_first, sess_last;
        bool taken;
    } const cases[] = {
        {"the file's blocks", 1, 3, 1, 3, true},
        {"one past the file", 1, 4, 1, 4, false},
        {"largest last block", 1, UINT64_MAX, 1, UINT64_MAX, false},
        {"session range of another length", 1, 3, 1, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::TempDir tmp;
        tmp.write("f", std::string(2500, 'x'));
        SourceRig rig;
        rig.start({tmp.join("f")});
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        ASSERT_EQ(1000u, rig.sess()->block_size);
        datasess_rsp_pdu_t rsp;
        memset(&rsp, 0, sizeof(rsp));
        rsp.ds_id = req.ds_id;
        rsp.file_id = req.file_id;
        rsp.result = VREL_DATASESS_RESP_NEED_XFER;
        rsp.ds_first = c.ds_first;
        rsp.ds_last = c.ds_last;
        rsp.sess_first = c.sess_first;
        rsp.sess_last = c.sess_last;
        rig.peer_send(DATASESS_RSP_PDU, &rsp);
        if (c.taken) {
            datasess_t *ds = rig.xmit_take();
            ASSERT_NE(nullptr, ds);
            EXPECT_EQ(3u, ds->ds_blocks[1]);
            rig.xmit_stop(ds);
        } else {
            EXPECT_EQ(nullptr, rig.xmit_take(2000));
        }
        ASSERT_TRUE(rig.wait_end());
        EXPECT_EQ(c.taken ? 0 : VREL_E_BAD_PROTOCOL, rig.sess()->error.code);
        EXPECT_EQ(0u, rig.ctx()->active);
    }
}

/*
 * An answer is taken only as the answer to what this end asked: the file id of the item's
 * request and a result a receiver gives (0 to 8). Another file id or result ends the loop with
 * error 2; nothing of the item reaches the transmitter.
 */
TEST(SourceWork, ResponseMustAnswerTheRequest) {
    struct Case {
        const char *what;
        uint32_t file_delta, result;
        bool taken;
    } const cases[] = {
        {"as asked", 0, VREL_DATASESS_RESP_NO_XFER, true},
        {"the last result", 0, VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH, true},
        {"one past the last result", 0, VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH + 1, false},
        {"the largest result", 0, UINT32_MAX, false},
        {"another file id", 1, VREL_DATASESS_RESP_NO_XFER, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::TempDir tmp;
        tmp.write("f", "x");
        SourceRig rig;
        rig.start({tmp.join("f")});
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        req.file_id += c.file_delta;
        rig.peer_respond(req, c.result);
        ASSERT_TRUE(rig.wait_end());
        EXPECT_EQ(!c.taken, rig.sess()->error.code == VREL_E_BAD_PROTOCOL)
            << rig.sess()->error.message;
        EXPECT_EQ(0u, rig.ctx()->active);
    }
}

/* A missing source becomes a prerun error: an error notification, the item reported failed. */
TEST(SourceWork, MissingSourceIsReportedToThePeer) {
    zvtest::TempDir tmp;
    tmp.write("ok", "1234");
    SourceRig rig;
    rig.start({tmp.join("gone"), tmp.join("ok")});
    bool notified = false;
    bool answered = false;
    zvtest::PeerMsg m;
    while (!(notified && answered) && rig.peer_read(&m)) {
        if (m.type == DATASESS_DSERR_NOTFN_PDU) {
            ds_dserr_notfn_pdu_t n;
            size_t used = 0;
            ASSERT_EQ(0, dec_ds_dserr_notfn_pdu(m.body.data(), m.body.size(), &n, &used));
            EXPECT_EQ(0u, n.ds_id);
            EXPECT_EQ(VREL_ERR_FILE_STAT_FAILED, n.errcode);
            EXPECT_EQ(ENOENT, n.remote_errno);
            EXPECT_NE(std::string::npos, std::string(n.errpath).find("gone"));
            notified = true;
        } else if (m.type == DATASESS_REQ_PDU) {
            datasess_req_pdu_t req{};
            size_t used = 0;
            ASSERT_EQ(0, dec_datasess_req_pdu(1, 0, m.body.data(), m.body.size(), &req, &used));
            rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
            answered = true;
        }
    }
    EXPECT_TRUE(notified);
    ASSERT_TRUE(rig.wait_end());
    bool gone_failed = false;
    for (const SourceStop &s : rig.stops())
        if (base(s.src) == "gone")
            gone_failed = s.err != 0 && s.err_text.rfind("Source: ", 0) == 0;
    EXPECT_TRUE(gone_failed);
}

/* A request that cannot be written whole ends the loop as a failed send, never as sent. */
TEST(SourceWork, FailedRequestSendEndsTheLoop) {
    zvtest::TempDir tmp;
    for (int i = 0; i < 3; i++)
        tmp.write("s/f" + std::to_string(i), "x");
    SourceRig rig;
    ASSERT_EQ(0, shutdown(rig.fd[1], SHUT_RD)); /* the peer takes nothing more */
    rig.start({tmp.join("s")});
    ASSERT_TRUE(rig.wait_end());
    EXPECT_TRUE(rig.ctx()->abort_code == SOURCE_ABORT_SEND ||
                rig.ctx()->abort_code == SOURCE_ABORT_SEND_SHORT)
        << rig.ctx()->abort_code;
    EXPECT_EQ(0u, rig.ctx()->counters.req_out);
    EXPECT_TRUE(rig.logs->contains("source_send_pdu: Send error"));
    EXPECT_EQ(0u, rig.ctx()->active);
}

} // namespace

namespace {

/* The process-wide stop flag ends the loop; the peer hears a local abort. */
TEST(SourceWork, ProcessStopFlagEndsTheLoop) {
    zvtest::TempDir tmp;
    tmp.write("f", std::string(3000, 'f'));
    SourceRig rig;
    rig.start({tmp.join("f")});
    datasess_req_pdu_t req{};
    ASSERT_TRUE(rig.peer_read_req(&req));
    struct Flag {
        Flag() { __atomic_store_n(&zv_act_done, 1, __ATOMIC_RELEASE); }
        ~Flag() { __atomic_store_n(&zv_act_done, 0, __ATOMIC_RELEASE); }
    } stop_flag; /* cleared again whatever happens */
    rig.peer_respond(req, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
    const uint32_t reason = read_abort_reason(rig);
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(static_cast<uint32_t>(VREL_ABORT_LOCAL), reason);
    EXPECT_EQ(static_cast<uint32_t>(SOURCE_ABORT_ACT_DONE), rig.ctx()->abort_code);
    EXPECT_EQ(VREL_E_USER_ABORTED_SESSION, rig.sess()->error.code);
    EXPECT_EQ(0u, rig.ctx()->active);
}

} // namespace

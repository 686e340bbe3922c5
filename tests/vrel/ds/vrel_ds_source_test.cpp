// The sender's work loop against a receiving peer played by the test: every
// response kind ends its item as the peer asked; the early stages and the
// running queue stay under their limits; an abort in the middle of a
// transfer ends the loop cleanly with a session notification to the peer;
// the peer's close and its session notification end the loop.
#include "vrel_ds_source.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/ds_source_rig.h"
#include "support/ds_two_ends.h"
#include "support/loopback_port.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "vrel_error.h"
#include "vrel_opt_sess.h"
#include "vrel_ds_srcarg.h"
#include "vrel_pdu.h"
#include "vrel_tlv.h"
#include "zv_errors.h"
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
    // A folder the receiver cannot make, and a link sent as a link: both are reported like files.
    mkdir(tmp.join("tree/refused").c_str(), 0755);
    ASSERT_EQ(symlink("need", tmp.join("tree/link").c_str()), 0);

    SourceRig rig;
    rig.sess()->def->xopt_flags = VREL_XOPT_SYMLINK_CREATE;
    rig.start({tmp.join("tree")});
    std::map<std::string, const RspCase *> by_name;
    for (const RspCase &c : cases)
        by_name[c.name] = &c;

    size_t answered = 0;
    const size_t items = std::size(cases) + 4; /* the tree, its two folders, the link */
    while (answered < items) {
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req)) << "after " << answered;
        answered++;
        const std::string name = base(req.name);
        if (name == "refused") {
            rig.peer_respond(req, VREL_DATASESS_RESP_ERROR_EACCES, 13, "Permission denied");
            continue;
        }
        if (is_dir_req(req) || name == "link") {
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
    // The folders that were made are no transfers; the one that failed is, and the link is.
    EXPECT_FALSE(stops.count("tree"));
    EXPECT_FALSE(stops.count("sub"));
    ASSERT_TRUE(stops.count("refused"));
    EXPECT_EQ("Destination: Permission denied", stops["refused"].err_text);
    ASSERT_TRUE(stops.count("link"));
    EXPECT_EQ(0, stops["link"].xfer_err);
    EXPECT_EQ(0u, rig.ctx()->active);
    // Counted as reported: one stop for each item counted.
    EXPECT_EQ(7u, rig.ctx()->xfers_failed);
    EXPECT_EQ(3u, rig.ctx()->xfers_passed);
    EXPECT_EQ(2u, rig.ctx()->xfers_skipped); // the file answered "no transfer", the link
    EXPECT_EQ(stops.size(), rig.ctx()->xfers_failed + rig.ctx()->xfers_passed);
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
 * With run's wake descriptor the loop waits for the peer in a watch of its own, and no thread
 * watches for it: the peer's answer wakes it there, and so does an abort from another thread.
 */
TEST(SourceWork, TheLoopWatchesThePeerItself) {
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "answer");
        zvtest::TempDir tmp;
        tmp.write("f", "x");
        SourceRig rig;
        rig.self_watch = true;
        rig.start({tmp.join("f")});
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        ASSERT_TRUE(rig.wait_self_watch());
        if (abort)
            ASSERT_EQ(0, source_work_abort(rig.d, VREL_ABORT_APP));
        else
            rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
        ASSERT_TRUE(rig.wait_end());
        EXPECT_EQ(abort ? VREL_E_USER_ABORTED_SESSION : 0, rig.sess()->error.code);
        EXPECT_EQ(0u, rig.ctx()->active);
        zv::mutex_guard g(&rig.d->ds_mutex);
        EXPECT_EQ(0, rig.d->watch_request);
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
 * A NEED_XFER answer's block ranges against what the request could be answered with. The file
 * is 2,500 bytes: 3 blocks of 1,000. A receiver may shorten the range legitimately (a resume
 * starts later; a byte range, the request's or the receiver's own named in its answer, ends
 * sooner), but never past the file, never of another size when nothing could shorten it, and
 * never in session blocks no item was answered for. A refused answer ends the session with
 * error 2; nothing of the item reaches the transmitter.
 */
TEST(SourceWork, ResponseRangesAreCheckedAgainstTheRequest) {
    struct Range {
        bool on;
        uint64_t first, end;
    };
    struct Case {
        const char *what;
        Range asked;    // the sending end's own byte range (its definition's), in the request
        Range answered; // the byte range the receiver names in its answer
        uint64_t ds_first, ds_last, sess_first, sess_last;
        bool taken;
    } const cases[] = {
        {"the file's blocks", {}, {}, 1, 3, 1, 3, true},
        {"resumed: starts later", {}, {}, 2, 3, 1, 2, true},
        {"the receiver's byte range", {}, {true, 1100, 1900}, 2, 2, 1, 1, true},
        {"the receiver's byte range to the end", {}, {true, 1100, UINT64_MAX}, 2, 3, 1, 2, true},
        {"the request's byte range", {true, 0, 1500}, {}, 1, 2, 1, 2, true},
        {"the receiver's range over the request's",
         {true, 0, 1500},
         {true, 0, 900},
         1,
         1,
         1,
         1,
         true},
        {"shorter with nothing to shorten it", {}, {}, 1, 2, 1, 2, false},
        {"longer than the receiver's byte range", {}, {true, 1100, 1900}, 2, 3, 1, 2, false},
        {"shorter than the request's byte range", {true, 0, 2100}, {}, 1, 2, 1, 2, false},
        {"a byte range past the file", {}, {true, 0, 2501}, 1, 3, 1, 3, false},
        {"a byte range that ends before it starts", {}, {true, 1900, 1100}, 2, 2, 1, 1, false},
        {"one past the file", {}, {}, 1, 4, 1, 4, false},
        {"largest last block", {}, {}, 1, UINT64_MAX, 1, UINT64_MAX, false},
        {"session range of another length", {}, {}, 1, 3, 1, 2, false},
        {"session range past the blocks answered", {}, {}, 1, 3, 5, 7, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::TempDir tmp;
        tmp.write("f", std::string(2500, 'x'));
        SourceRig rig;
        if (c.asked.on) {
            rig.sess()->def->range_set = 1;
            rig.sess()->def->range_first = c.asked.first;
            rig.sess()->def->range_last = c.asked.end;
        }
        rig.start({tmp.join("f")});
        datasess_req_pdu_t req{};
        ASSERT_TRUE(rig.peer_read_req(&req));
        ASSERT_EQ(1000u, rig.sess()->block_size);
        EXPECT_EQ(c.asked.on, req.attr.range != 0);
        datasess_rsp_pdu_t rsp = SourceRig::answer_to(req, VREL_DATASESS_RESP_NEED_XFER);
        rsp.ds_first = c.ds_first;
        rsp.ds_last = c.ds_last;
        rsp.sess_first = c.sess_first;
        rsp.sess_last = c.sess_last;
        if (c.answered.on) {
            rsp.attr.range = 1;
            rsp.attr.range_first = c.answered.first;
            rsp.attr.range_last = c.answered.end;
        }
        rig.peer_send(DATASESS_RSP_PDU, &rsp);
        if (c.taken) {
            datasess_t *ds = rig.xmit_take();
            ASSERT_NE(nullptr, ds);
            EXPECT_EQ(c.ds_first, ds->ds_blocks[0]);
            EXPECT_EQ(c.ds_last, ds->ds_blocks[1]);
            // A range of either end travels as one: no digest of the whole file is sent.
            EXPECT_EQ(c.asked.on || c.answered.on, ds->arg.range != 0);
            rig.xmit_stop(ds);
        } else if (datasess_t *ds = rig.xmit_take(2000)) {
            ADD_FAILURE() << "the transmitter got the item";
            rig.xmit_stop(ds);
        }
        ASSERT_TRUE(rig.wait_end());
        EXPECT_EQ(c.taken ? 0 : VREL_E_BAD_PROTOCOL, rig.sess()->error.code)
            << rig.sess()->error.message;
        EXPECT_EQ(0u, rig.ctx()->active);
    }
}

/*
 * Each answer's session blocks follow those of the answers before: a range that starts at or
 * before the end of an earlier one would map two files' blocks onto the same numbers. Two
 * files of 3 blocks; the first is answered with session blocks 1-3.
 */
TEST(SourceWork, SessionRangesFollowOneAnother) {
    struct Case {
        const char *what;
        uint64_t second_first; // the second answer's first session block (3 blocks long)
        bool taken;
    } const cases[] = {
        {"right after the first", 4, true},
        {"overlapping the first", 3, false},
        {"before the first", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::TempDir tmp;
        tmp.write("d/a", std::string(2500, 'a'));
        tmp.write("d/b", std::string(2500, 'b'));
        SourceRig rig;
        rig.start({tmp.join("d/a"), tmp.join("d/b")});
        datasess_req_pdu_t first{}, second{};
        ASSERT_TRUE(rig.peer_read_req(&first));
        ASSERT_TRUE(rig.peer_read_req(&second));
        rig.peer_respond(first, VREL_DATASESS_RESP_NEED_XFER, 0, "", 1);
        datasess_t *ds = rig.xmit_take();
        ASSERT_NE(nullptr, ds);
        EXPECT_EQ(first.ds_id, ds->ds_id);
        rig.xmit_stop(ds);
        rig.peer_respond(second, VREL_DATASESS_RESP_NEED_XFER, 0, "", c.second_first);
        if (c.taken) {
            ds = rig.xmit_take();
            ASSERT_NE(nullptr, ds);
            EXPECT_EQ(second.ds_id, ds->ds_id);
            rig.xmit_stop(ds);
        } else if (datasess_t *ds = rig.xmit_take(2000)) {
            ADD_FAILURE() << "the transmitter got the item";
            rig.xmit_stop(ds);
        }
        ASSERT_TRUE(rig.wait_end());
        EXPECT_EQ(c.taken ? 0 : VREL_E_BAD_PROTOCOL, rig.sess()->error.code)
            << rig.sess()->error.message;
        EXPECT_EQ(0u, rig.ctx()->active);
    }
}

// One file more than the loop asks for at once ("f000" ...): the last waits behind the others.
std::vector<std::string> one_past_the_stage(const zvtest::TempDir &tmp) {
    std::vector<std::string> srcs;
    for (int i = 0; i <= SOURCE_STAGE_MAX; i++) {
        char name[16];
        snprintf(name, sizeof(name), "f%03d", i);
        tmp.write(name, "x");
        srcs.push_back(tmp.join(name));
    }
    return srcs;
}

// Whether the loop took the stops asked of it (within a generous bound).
bool stop_taken(SourceRig &rig) {
    auto taken = [&] {
        zv::mutex_guard g(&rig.d->ds_mutex);
        return rig.ctx()->stop_count == 0;
    };
    for (int i = 0; i < 30000 && !taken(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return taken();
}

/*
 * A file the application stops by name before its request went out is never asked for: it fails
 * here (90) and the receiver never hears of it, while the others go on. 129 files: the requests
 * stop at 128, unanswered, and the last file waits behind them.
 */
TEST(SourceWork, AdmittedFilesStoppedByNameAreNeverAsked) {
    zvtest::TempDir tmp;
    const std::vector<std::string> srcs = one_past_the_stage(tmp);
    SourceRig rig;
    rig.start(srcs);
    std::vector<datasess_req_pdu_t> reqs;
    datasess_req_pdu_t req{};
    while (reqs.size() < SOURCE_STAGE_MAX && rig.peer_read_req(&req))
        reqs.push_back(req);
    ASSERT_EQ(static_cast<size_t>(SOURCE_STAGE_MAX), reqs.size());
    // The last file is admitted (new or prepared), its request held back.
    ASSERT_TRUE(rig.wait_queues([](const std::vector<int> &q) { return q[5] + q[6] == 1; }));
    ASSERT_EQ(0, source_stop_arg(rig.d, srcs.back().c_str()));
    ASSERT_TRUE(stop_taken(rig));
    for (const datasess_req_pdu_t &r : reqs)
        rig.peer_respond(r, VREL_DATASESS_RESP_NO_XFER);
    ASSERT_TRUE(rig.wait_end());
    zvtest::PeerMsg m;
    while (rig.peer_read(&m, 200))
        EXPECT_NE(DATASESS_REQ_PDU, m.type) << "the stopped file was asked for";
    EXPECT_EQ(0, rig.sess()->error.code) << rig.sess()->error.message;
    EXPECT_EQ(static_cast<uint32_t>(SOURCE_STAGE_MAX), rig.ctx()->xfers_passed);
    EXPECT_EQ(static_cast<uint32_t>(SOURCE_STAGE_MAX), rig.ctx()->xfers_skipped);
    EXPECT_EQ(1u, rig.ctx()->xfers_failed);
    bool reported = false;
    for (const SourceStop &s : rig.stops())
        if (s.src == srcs.back()) {
            EXPECT_EQ(VREL_E_USER_ABORTED_TRANSFER, s.xfer_err);
            reported = true;
        }
    EXPECT_TRUE(reported);
    EXPECT_EQ(0u, rig.ctx()->active);
}

/*
 * Files the loop holds when the peer closes the session fail, whether asked or only admitted
 * (129 files: the requests stop at 128, unanswered, and the last one waits behind them); the
 * session's error says why.
 */
TEST(SourceWork, AdmittedFilesFailWhenThePeerCloses) {
    zvtest::TempDir tmp;
    const std::vector<std::string> srcs = one_past_the_stage(tmp);
    SourceRig rig;
    rig.start(srcs);
    datasess_req_pdu_t req{};
    for (int i = 0; i < SOURCE_STAGE_MAX; i++)
        ASSERT_TRUE(rig.peer_read_req(&req));
    ASSERT_TRUE(rig.wait_queues([](const std::vector<int> &q) { return q[5] + q[6] == 1; }));
    rig.peer_sesserr(0);
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(VREL_E_PEER_ABORTED, rig.sess()->error.code);
    EXPECT_EQ(0u, rig.ctx()->xfers_passed);
    EXPECT_EQ(static_cast<uint32_t>(SOURCE_STAGE_MAX + 1), rig.ctx()->xfers_failed);
    EXPECT_EQ(0u, rig.ctx()->active);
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
            gone_failed = s.err != 0 && s.err_text == "No such file or directory";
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

namespace {

/*
 * The sender's half of the table of endings: each place a file can be in the sender's loop
 * against each way it can end there. A file ends done only when its data arrived and passed the
 * receiver's checks (or needed none); every other ending fails it with a reason that is never 0,
 * and the session goes on when the ending was the file's alone. Two files: "a", the subject, and
 * "b", which the session sends after it when it goes on. Each case checks a's one stop report
 * (its code: when the session ended first, the code the session's end gives the files it cut
 * off), the session's error, that passed + failed is both files (none skipped), and what the peer
 * heard.
 *
 * Places: asked (its request waits for an answer), waiting (answered, behind a running file),
 * running (the transmitter has it), written (every block sent, the receiver's word on it
 * outstanding: the peer sends item notifications), finished (reported done).
 *
 * Cells that cannot happen here, and where the others are:
 *  - admitted (scanned, its request not sent yet) against the peer's notices: the peer was never
 *    told its id (a stop and the session's end: AdmittedFiles* above);
 *  - asked or waiting against a read error or a checksum mismatch: nothing was read or sent yet
 *    (the read-ahead's errors surface when the transmitter takes the block: running);
 *  - written or finished against a read error or a source that changes: every block was read;
 *  - asked or waiting against a source that changes: it is read at the size its request named
 *    once it runs, so a change shows there (a shrink as a read error);
 *  - a stop by name of a file written or finished: nothing is left to stop (the stop reaches
 *    only files not yet finished);
 *  - the transmitter's own cancel of a running file, a real read error, a source that shrinks
 *    or grows: with a real transmitter and receiver (SourceChanges below). A file stopped before
 *    its request went out: AdmittedFilesStoppedByNameAreNeverAsked.
 */
enum class Place { asked, waiting, running, written, finished };
enum class End {
    none,       // nothing goes wrong: the transmitter finishes it, the receiver says 0
    notice0,    // the peer's error notice with code 0
    notice,     // the peer's error notice with a code (60)
    validator,  // the receiver's validation refuses it (start, threshold or stop)
    read_error, // the transmitter could not read it (59)
    mismatch,   // the receiver's item notification: its digest did not match (38)
    mismatch_e, // the same verdict as its error notice (a receiver sends both, in either order
                // against the transmitter's end)
    close,      // the peer closes the session (notification, reason 0)
    abort,      // the peer aborts it (notification with a reason)
    drop,       // the peer's connection ends
    cancel,     // the application stops the session
    stop        // the application stops the file by name
};

struct EndCase {
    const char *name;
    Place place;
    End end;
    int32_t code;    // a's reported code
    int32_t session; // the session's error
    uint32_t passed; // files passed (of a and b); the rest failed
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.name;
}

bool session_ending(End e) {
    return e == End::close || e == End::abort || e == End::drop || e == End::cancel;
}

void run_ending(const EndCase &c) {
    zvtest::TempDir tmp;
    tmp.write("a", std::string(2500, 'a'));
    tmp.write("b", std::string(2500, 'b'));
    SourceRig rig;
    // The receiver sends its word on each file where the case needs it.
    const bool notifies = c.place == Place::written || c.place == Place::finished ||
                          c.end == End::mismatch || c.end == End::mismatch_e;
    if (notifies)
        rig.sess()->peer_features |= 0x100u;
    // A finished file's stop is reported, and the ending comes before the event thread hands
    // the item back to the loop (a session's end then finds it reported, not yet gone).
    if (c.place == Place::finished)
        rig.hold_handback.store(true);
    rig.start({tmp.join("a"), tmp.join("b")});
    datasess_req_pdu_t a{}, b{};
    ASSERT_TRUE(rig.peer_read_req(&a));
    ASSERT_TRUE(rig.peer_read_req(&b));
    ASSERT_EQ("a", base(a.name));
    uint64_t next_block = 1; // each NEED_XFER answer takes the file's 3 blocks
    auto need = [&](const datasess_req_pdu_t &r) {
        rig.peer_respond(r, VREL_DATASESS_RESP_NEED_XFER, 0, "", next_block);
        next_block += 3;
    };
    auto stopped = [&](const char *name) {
        for (const SourceStop &s : rig.stops())
            if (base(s.src) == name)
                return true;
        return false;
    };
    datasess_t *held_a = nullptr, *held_b = nullptr;
    switch (c.place) {
    case Place::asked:
        break;
    case Place::waiting:
        need(b);
        held_b = rig.xmit_take();
        ASSERT_NE(nullptr, held_b);
        need(a);
        ASSERT_TRUE(rig.wait_queues([](const std::vector<int> &q) { return q[8] == 1; }));
        break;
    case Place::running:
        need(a);
        held_a = rig.xmit_take();
        ASSERT_NE(nullptr, held_a);
        break;
    case Place::written:
    case Place::finished:
        need(a);
        held_a = rig.xmit_take();
        ASSERT_NE(nullptr, held_a);
        rig.xmit_stop(held_a);
        held_a = nullptr;
        ASSERT_TRUE(rig.wait_queues([](const std::vector<int> &q) { return q[9] == 0; }));
        if (c.place == Place::finished) {
            rig.peer_notfn(a.ds_id, 0);
            for (int i = 0; i < 30000 && !rig.handback_held.load(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(stopped("a"));
        }
        break;
    }

    switch (c.end) {
    case End::none:
        if (c.place == Place::written)
            rig.peer_notfn(a.ds_id, 0);
        break;
    case End::notice0:
        rig.peer_dserr(a.ds_id, 0);
        break;
    case End::notice:
        rig.peer_dserr(a.ds_id, VREL_E_DISK_WRITE);
        break;
    case End::validator:
        if (c.place == Place::asked)
            rig.peer_respond(a, VREL_DATASESS_RESP_NO_XFER, EFILENOTVALID, "refused");
        else if (c.place == Place::waiting)
            rig.peer_dserr(a.ds_id, VREL_E_VALIDATION_START);
        else if (c.place == Place::running)
            rig.peer_dserr(a.ds_id, VREL_E_VALIDATION_THRESHOLD);
        else
            rig.peer_notfn(a.ds_id, VREL_E_VALIDATION_STOP);
        break;
    case End::read_error:
        ASSERT_NE(nullptr, held_a);
        rig.xmit_stop(held_a, VREL_E_DISK_READ);
        held_a = nullptr;
        break;
    case End::mismatch:
        rig.peer_notfn(a.ds_id, VREL_E_FILE_CHECKSUM);
        break;
    case End::mismatch_e:
        rig.peer_dserr(a.ds_id, VREL_E_FILE_CHECKSUM);
        break;
    case End::close:
        rig.peer_sesserr(0);
        break;
    case End::abort:
        rig.peer_sesserr(VREL_ABORT_PEER);
        break;
    case End::drop:
        rig.peer_close();
        break;
    case End::cancel:
        ASSERT_EQ(0, source_work_abort(rig.d, VREL_ABORT_APP));
        break;
    case End::stop: {
        ASSERT_EQ(0, source_stop_arg(rig.d, tmp.join("a").c_str()));
        // Once the loop took the stop (the transmitter's cancel is the test's to play).
        ASSERT_TRUE(stop_taken(rig));
        if (c.place == Place::asked)
            need(a);
        break;
    }
    }
    if (c.place == Place::finished) {
        // A session's end is taken whole first: the loop makes its last reports meanwhile.
        if (session_ending(c.end)) {
            ASSERT_TRUE(rig.wait_teardown());
        }
        rig.hold_handback.store(false);
    }

    if (!session_ending(c.end)) {
        if (held_a != nullptr) {
            // The loop hands the peer's word to the transmitter, which has just finished the
            // file all the same: the word decides.
            int32_t ended = 0;
            if (c.end == End::mismatch) {
                // The receiver's word came before the transmitter let go of the file.
                for (int i = 0;
                     i < 30000 && !(__atomic_load_n(&held_a->xfer->flags, __ATOMIC_ACQUIRE) &
                                    VREL_XFER_F_NOTIFIED);
                     i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The transmitter ends a file that carries the peer's verdict as an external
                // abort.
                ended = VREL_E_EXTERNAL_ABORT;
            } else if (c.end == End::stop) {
                // The transmitter's cancel of the running file.
                ASSERT_TRUE(rig.wait_req_event(EVQ_SOURCE_XMIT_CANCEL));
                rig.xmit_stop(held_a, VREL_E_USER_ABORTED_TRANSFER);
                held_a = nullptr;
            } else if (c.end != End::none) {
                // The transmitter's abort of the file, with the code the glue gives it.
                ASSERT_TRUE(rig.wait_req_event(EVQ_SOURCE_XMIT_ABORT));
                ended = vrel_ds_item_abort_errcode(__atomic_load_n(&held_a->err, __ATOMIC_ACQUIRE));
            }
            if (held_a != nullptr)
                rig.xmit_stop(held_a, ended);
        }
        if (held_b != nullptr) {
            // Once a left the waiting queue: b's end would let it run.
            ASSERT_TRUE(rig.wait_queues([](const std::vector<int> &q) { return q[8] == 0; }));
            rig.xmit_stop(held_b);
        } else {
            // The session goes on with the next file.
            need(b);
            datasess_t *ds = rig.xmit_take();
            ASSERT_NE(nullptr, ds);
            rig.xmit_stop(ds);
            if (notifies)
                rig.peer_notfn(b.ds_id, 0);
        }
    }
    ASSERT_TRUE(rig.wait_end());

    EXPECT_EQ(c.session, rig.sess()->error.code) << rig.sess()->error.message;
    EXPECT_EQ(c.passed, rig.ctx()->xfers_passed);
    EXPECT_EQ(2u - c.passed, rig.ctx()->xfers_failed);
    EXPECT_EQ(0u, rig.ctx()->xfers_skipped);
    EXPECT_EQ(0u, rig.ctx()->active);
    std::vector<SourceStop> reports;
    for (const SourceStop &s : rig.stops())
        if (base(s.src) == "a")
            reports.push_back(s);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(c.code, reports[0].xfer_err);
    EXPECT_EQ(c.code == 0, reports[0].xfer_state == VREL_XFER_DONE);
    EXPECT_EQ(c.code == 0, reports[0].err == 0) << reports[0].err_text;
    // What the peer heard after the requests: an error notice only for a failure of the
    // sender's own, and a session notification with the application's reason for its stop.
    const int32_t own_code = c.end == End::read_error ? VREL_E_DISK_READ
                             : c.end == End::stop     ? VREL_E_USER_ABORTED_TRANSFER
                                                      : 0;
    int own_notices = 0;
    uint32_t abort_reason = 0;
    zvtest::PeerMsg m;
    while (rig.peer_read(&m, 200)) {
        if (m.type == DATASESS_DSERR_NOTFN_PDU) {
            ds_dserr_notfn_pdu_t n;
            size_t used = 0;
            ASSERT_EQ(0, dec_ds_dserr_notfn_pdu(m.body.data(), m.body.size(), &n, &used));
            EXPECT_EQ(a.ds_id, n.ds_id);
            EXPECT_EQ(own_code, n.errcode);
            own_notices++;
        } else if (m.type == DATASESS_SESSERR_NOTFN_PDU) {
            ds_sesserr_notfn_pdu_t n;
            size_t used = 0;
            ASSERT_EQ(0, dec_ds_sesserr_notfn_pdu(m.body.data(), m.body.size(), &n, &used));
            abort_reason = n.reason;
        }
    }
    EXPECT_EQ(own_code != 0 ? 1 : 0, own_notices);
    if (c.end == End::cancel) {
        EXPECT_EQ(static_cast<uint32_t>(VREL_ABORT_APP), abort_reason);
    }
}

class SourceEndings : public ::testing::TestWithParam<EndCase> {};

TEST_P(SourceEndings, EachPlaceAgainstEachEnding) {
    run_ending(GetParam());
}

constexpr int32_t kLost = VREL_E_CONNECTION_LOST;
constexpr int32_t kPeer = VREL_E_PEER_ABORTED;
constexpr int32_t kApp = VREL_E_USER_ABORTED_SESSION;
constexpr int32_t kExt = VREL_E_EXTERNAL_ABORT;
constexpr int32_t kWrite = VREL_E_DISK_WRITE;
constexpr int32_t kStop = VREL_E_USER_ABORTED_TRANSFER;

INSTANTIATE_TEST_SUITE_P(
    Cells, SourceEndings,
    ::testing::Values(
        EndCase{"AskedNotice0", Place::asked, End::notice0, kExt, 0, 1},
        EndCase{"AskedNotice", Place::asked, End::notice, kWrite, 0, 1},
        EndCase{"AskedRefused", Place::asked, End::validator, VREL_E_VALIDATION_START, 0, 1},
        EndCase{"AskedClose", Place::asked, End::close, kPeer, kPeer, 0},
        EndCase{"AskedAbort", Place::asked, End::abort, kPeer, kPeer, 0},
        EndCase{"AskedDrop", Place::asked, End::drop, kLost, kLost, 0},
        EndCase{"AskedCancel", Place::asked, End::cancel, kStop, kApp, 0},
        EndCase{"AskedStop", Place::asked, End::stop, kStop, 0, 1},
        EndCase{"WaitingNotice0", Place::waiting, End::notice0, kExt, 0, 1},
        EndCase{"WaitingNotice", Place::waiting, End::notice, kWrite, 0, 1},
        EndCase{"WaitingRefused", Place::waiting, End::validator, VREL_E_VALIDATION_START, 0, 1},
        EndCase{"WaitingClose", Place::waiting, End::close, kPeer, kPeer, 0},
        EndCase{"WaitingAbort", Place::waiting, End::abort, kPeer, kPeer, 0},
        EndCase{"WaitingDrop", Place::waiting, End::drop, kLost, kLost, 0},
        EndCase{"WaitingCancel", Place::waiting, End::cancel, kStop, kApp, 0},
        EndCase{"WaitingStop", Place::waiting, End::stop, kStop, 0, 1},
        EndCase{"RunningDone", Place::running, End::none, 0, 0, 2},
        EndCase{"RunningNotice0", Place::running, End::notice0, kExt, 0, 1},
        EndCase{"RunningNotice", Place::running, End::notice, kWrite, 0, 1},
        EndCase{"RunningRefused", Place::running, End::validator, VREL_E_VALIDATION_THRESHOLD, 0,
                1},
        EndCase{"RunningReadError", Place::running, End::read_error, VREL_E_DISK_READ, 0, 1},
        // The receiver's word while the transmitter still held the file: the transmitter ends
        // it as an external abort, and the file reports the receiver's code all the same.
        EndCase{"RunningMismatch", Place::running, End::mismatch, VREL_E_FILE_CHECKSUM, 0, 1},
        EndCase{"RunningMismatchNotice", Place::running, End::mismatch_e, VREL_E_FILE_CHECKSUM, 0,
                1},
        EndCase{"RunningClose", Place::running, End::close, kPeer, kPeer, 0},
        EndCase{"RunningAbort", Place::running, End::abort, kPeer, kPeer, 0},
        EndCase{"RunningDrop", Place::running, End::drop, kLost, kLost, 0},
        EndCase{"RunningCancel", Place::running, End::cancel, kStop, kApp, 0},
        EndCase{"RunningStop", Place::running, End::stop, kStop, 0, 1},
        EndCase{"WrittenDone", Place::written, End::none, 0, 0, 2},
        EndCase{"WrittenNotice0", Place::written, End::notice0, kExt, 0, 1},
        EndCase{"WrittenNotice", Place::written, End::notice, kWrite, 0, 1},
        EndCase{"WrittenRefused", Place::written, End::validator, VREL_E_VALIDATION_STOP, 0, 1},
        EndCase{"WrittenMismatch", Place::written, End::mismatch, VREL_E_FILE_CHECKSUM, 0, 1},
        EndCase{"WrittenMismatchNotice", Place::written, End::mismatch_e, VREL_E_FILE_CHECKSUM, 0,
                1},
        EndCase{"WrittenClose", Place::written, End::close, kPeer, kPeer, 0},
        EndCase{"WrittenAbort", Place::written, End::abort, kPeer, kPeer, 0},
        EndCase{"WrittenDrop", Place::written, End::drop, kLost, kLost, 0},
        EndCase{"WrittenCancel", Place::written, End::cancel, kStop, kApp, 0},
        EndCase{"FinishedNotice0", Place::finished, End::notice0, 0, 0, 2},
        EndCase{"FinishedNotice", Place::finished, End::notice, 0, 0, 2},
        EndCase{"FinishedRefused", Place::finished, End::validator, 0, 0, 2},
        EndCase{"FinishedMismatch", Place::finished, End::mismatch, 0, 0, 2},
        EndCase{"FinishedClose", Place::finished, End::close, 0, kPeer, 1},
        EndCase{"FinishedAbort", Place::finished, End::abort, 0, kPeer, 1},
        EndCase{"FinishedDrop", Place::finished, End::drop, 0, kLost, 1},
        EndCase{"FinishedCancel", Place::finished, End::cancel, 0, kApp, 1}),
    zvtest::CaseName());

} // namespace

namespace {

/*
 * The sender's endings that need its real transmitter and a real receiver, between two
 * processes: an upload of two files, the subject (6 MiB, sent at 20 Mbit/s, so that it is still
 * running when the change comes) and a small one after it, which waits to run meanwhile. The
 * destination may hold an earlier version of the file the change concerns. Once the session
 * moved 256 KiB:
 *  - the subject shrinks to a third (the transmitter's read finds the end early: a read error);
 *  - the subject grows by 1 MiB: it is no longer the file its request named, and fails as one
 *    that shrank does (a copy of the size announced would be done only by chance);
 *  - the application stops the subject by name (a local cancel of a running file);
 *  - the application stops the small file by name while it waits to run.
 * Each case checks each end's report for both files and their counts, that the session goes on,
 * and what is under the changed file's final name. (The receiver's notices and a mismatch of
 * the digest reach a real sender in ZvcpForgedRecord; the sender's loop takes each ending in
 * each place in SourceEndings above.)
 */
struct ChangeCase {
    const char *name;
    const char *change;
    const char *file; // the file changed or stopped: "subject" or "small"
    int32_t code;     // the sender's code for it (0: done)
    bool earlier;     // the destination holds an earlier version of it
};

void PrintTo(const ChangeCase &c, std::ostream *os) {
    *os << c.name;
}

struct TwoEnds {
    zvtest::PeerReport server, client;
    std::string server_log, client_log;
};

class SourceChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(SourceChanges, TheSenderEndsTheFileAndGoesOn) {
    const ChangeCase &c = GetParam();
    zvtest::TempDir tmp;
    const std::string subject = zvtest::file_pattern(6u << 20, 5);
    const std::string small = zvtest::file_pattern(64u << 10, 6);
    const std::string earlier = "an earlier version";
    tmp.write("src/subject", subject);
    tmp.write("src/small", small);
    if (c.earlier)
        tmp.write(std::string("dst/") + c.file, earlier);
    else
        tmp.write("dst/.keep", "");
    const std::string conf = zvtest::ds_loopback_conf(tmp);
    zvtest::LocalPair unused;
    zvtest::PeerProcess server(ZV_TEST_PEER_PATH, {"role=server", conf, "deadline=120"},
                               unused.fd[0], {});
    const uint16_t port = server.port();
    ASSERT_NE(0, port) << server.log();
    const std::string changed = tmp.join(std::string("src/") + c.file);
    zvtest::PeerProcess client(
        ZV_TEST_PEER_PATH,
        {"role=client", conf, "src=" + tmp.join("src/subject"), "src2=" + tmp.join("src/small"),
         "dst=" + tmp.join("dst"), "port=" + std::to_string(port),
         "udp=" + std::to_string(zvtest::free_loopback_udp_port()), "rate=20000000",
         std::string("change=") + c.change, "file=" + changed, "after=262144", "deadline=120"},
        unused.fd[0], {});
    TwoEnds r;
    zvtest::finish_ends(r, client, server);
    const std::string logs = "\n--- client\n" + r.client_log + "\n--- server\n" + r.server_log;

    ASSERT_EQ("0", r.client["changed"]) << logs;
    for (const char *f : {"subject", "small"}) {
        SCOPED_TRACE(f);
        const bool this_one = std::string(f) == c.file;
        const int32_t code = this_one ? c.code : 0;
        EXPECT_EQ(std::to_string(code), r.client["file_stop:" + tmp.join(std::string("src/") + f)])
            << logs;
        // The receiver ends it as the sender does: done, or failed with a reason.
        const std::string theirs = r.server["file_stop:" + tmp.join(std::string("dst/") + f)];
        EXPECT_FALSE(theirs.empty()) << logs;
        EXPECT_EQ(code == 0, theirs == "0") << theirs << logs;
    }
    // Both files counted on each end, none skipped; the session goes on past the failed one.
    const std::string passed = c.code == 0 ? "2" : "1", failed = c.code == 0 ? "0" : "1";
    for (zvtest::PeerReport *end : {&r.client, &r.server}) {
        EXPECT_EQ(passed, (*end)["passed"]) << logs;
        EXPECT_EQ(failed, (*end)["failed"]) << logs;
        EXPECT_EQ("0", (*end)["skipped"]) << logs;
    }
    EXPECT_EQ("0", r.client["run"]) << logs;
    if (std::string(c.file) == "small") { // stopped while it waited: it never started
        EXPECT_EQ(std::string::npos,
                  r.client_log.find("op=send status=started file=\"" + changed + "\""))
            << logs;
    }
    const std::string other = std::string(c.file) == "subject" ? "small" : "subject";
    EXPECT_TRUE(tmp.read("dst/" + other) == (other == "small" ? small : subject));
    // Under the changed file's final name: the file as its request named it, the earlier
    // version, or nothing but bytes a resume record beside them claims.
    const std::string got = tmp.join(std::string("dst/") + c.file);
    const std::string there = tmp.read(std::string("dst/") + c.file);
    struct stat st;
    if (c.code == 0)
        EXPECT_TRUE(there == subject) << there.size() << " bytes";
    else if (c.earlier)
        EXPECT_EQ(earlier, there.substr(0, 64)) << there.size() << " bytes" << logs;
    else
        EXPECT_TRUE(stat(got.c_str(), &st) != 0 || stat((got + ".zevx").c_str(), &st) == 0)
            << there.size() << " bytes under the final name, no resume record" << logs;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SourceChanges,
    ::testing::Values(
        ChangeCase{"Shrinks", "shrink", "subject", VREL_E_DISK_READ, true},
        ChangeCase{"Grows", "grow", "subject", VREL_E_DISK_READ, true},
        ChangeCase{"StoppedRunning", "stop", "subject", VREL_E_USER_ABORTED_TRANSFER, true},
        ChangeCase{"StoppedWaiting", "stop", "small", VREL_E_USER_ABORTED_TRANSFER, true},
        // Without an earlier version the receiver leaves nothing under the final name but
        // bytes a resume record claims: the receiver's part of these endings.
        ChangeCase{"ShrinksNew", "shrink", "subject", VREL_E_DISK_READ, false},
        ChangeCase{"StoppedRunningNew", "stop", "subject", VREL_E_USER_ABORTED_TRANSFER, false},
        ChangeCase{"StoppedWaitingNew", "stop", "small", VREL_E_USER_ABORTED_TRANSFER, false}),
    zvtest::CaseName());

} // namespace

// How a received file can end, as one table: where the file is on the receiver against what
// ends it. Each case is an upload between two processes (TCP control on loopback through a
// relay in this process, UDP data, the whole stack of each end); the server receives. A case
// checks what the receiver reports for the file and for its session, that its counts of done,
// failed and skipped files add up to the files it was asked for, what is under the file's
// final name (the complete file, the earlier target untouched, or nothing) and what a resume
// record beside it claims; the sender's report of the file and of its session where the
// ending is the sender's to hear of.
//
// Places (rows): asked (request in, not admitted), admitted (opening, or held by a start
// validator), answered "transfer" and waiting to run (32 files run at once: the 33rd waits),
// running, written and awaiting its digest or close, finished.
// Endings (columns): the peer's error notice with code 0 and with a code, the peer closes or
// aborts, a local write error, a failed close, a checksum mismatch, a validator's refusal, a
// local cancel (a cancel by name, or the application's stop of the session). The cases below
// are named by their cell; "Storage" ones write through a storage instance (the peer's notice,
// its death, a write error, a cancel, a stop and each refusal reach storage there).
//
//             | notice 0 | notice N | peer ends | write | close  | checksum | validator | cancel
//   asked     |   (a)    |   (a)    |   (a)     |  (x)  |  (x)   |   (x)    |    (v)    |  (c)
//   admitted  |   (a)    |   (a)    |   (a)     |  (x)  |  (x)   |   (x)    | Admitted  |  (c)
//   waiting   | Waiting  | Waiting  | Waiting   |  (x)  |  (x)   |   (x)    |    (y)    | Stop
//   running   | Running  | Running  | Running   | Write |  (z)   |   (z)    | Running   | Running
//   written   |   (w)    |   (w)    |   (w)     |  (z)  | Written| Written  | Written   |  (w)
//   finished  | Finished | Finished | Finished  |  (x)  |  (x)   |   (x)    |    (x)    | Finished
//
// (a) Before its answer a file has nothing on disk (the local decision opens it when it
//     answers; a storage object that its open made goes with the item's failure,
//     sink_stored_settle); the place is left in an instant on this end, so the in-process
//     tables hold it: vrel_ds_sink_test.cpp, SinkPeerNotice (held by a start validator,
//     answered with the peer's error, a code 0 made a failure; and a notice for a file never
//     announced), and vrel_ds_sink_pvcl_test.cpp,
//     SinkStorageGivenUp (its storage open under way: the object the open made goes, an
//     existing one stays). A peer's end before the answer fails every unanswered file
//     (SinkOutOfStep, and the "Waiting" rows here).
// (x) No data of the file was written or waits to be closed: the ending cannot reach it.
// (v) A request is judged by the start validator once it is admitted: the "admitted" row.
//     (DsE2eValidation, vrel_ds_e2e_test.cpp, refuses one file of a tree at each point.)
// (c) A cancel by name reaches the files that run; one not running yet is not ended by it (the
//     cancel says it found none, DsE2eCancel) and runs later like any other. The
//     application's stop of the session ends every unfinished file like the peer's end.
// (y) A start validator answered before the file was; threshold and stop verdicts need data.
// (z) The writer's failure and a changed block are the running file's; the close and the
//     digest come once all of it arrived: the "written" row holds them.
// (w) Once all of a file's data is written its finish (digest, close, rename) runs on the
//     session's event thread, not interleaved with the loop that reads the peer's notices,
//     which then finds it in no queue or ended: the "finished" row.
// Through a storage instance two cells have no case: the receiver keeps no digest of a file
// it writes through one (vrel_ds_loops.cpp, checked), and the local-files provider does not
// report a failed close (pvcl_direct.cpp, close_file).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "datasess_pdu.h"
#include "support/ctl_relay.h"
#include "support/ds_two_ends.h"
#include "support/loopback_port.h"
#include "support/peer_process.h"
#include "support/resume_record.h"
#include "support/temp_dir.h"
#include "support/validation_service.h"
#include "vrel_ds_sink_stage.h"
#include "vrel_error.h"
#include "vrel_meta.h"

namespace {

using zvtest::CtlRelay;

// Where the file is on the receiver when it ends.
enum class Place { kAdmitted, kWaiting, kRunning, kWritten, kFinished };

// What ends it.
enum class End {
    kNotice0,    // the sender's error notice for it, with code 0
    kNotice,     // the sender gives it up with its own error notice
    kPeerCloses, // the sender's connection closes (or its process dies)
    kWriteError, // the receiver's writes to it fail
    kFailedClose,
    kChecksum, // a block of it arrives changed
    kCancel,   // a cancel by name on the receiver
    kStop,     // the receiver's application stops the session
    kRefused,  // the validation service refuses it: at its start (admitted), once a threshold
               // of it arrived (running), at its stop (written)
};

// What is under the file's final name afterwards.
enum class Left {
    kWhole,          // the source's bytes
    kEarlier,        // the earlier target's bytes, untouched
    kNothing,        // no file
    kPartial,        // nothing: beside the name the in-progress file holds the source's
                     // first bytes, which a resume record claims
    kEarlierPartial, // the earlier target's bytes, untouched; beside it the in-progress file
                     // holds the source's first bytes, which a resume record claims
};

struct Cell {
    const char *name;
    Place place;
    End end;
    bool storage; // the receiver writes through a storage instance of its own
    bool earlier; // the targets exist before the upload, with bytes of their own
    int resume;   // the client's resume policy
    int code;     // the receiver's code for the file (0: done; kNotDone: failed, or never
                  // reported)
    Left left;
    int session; // the receiver's result for its session, and the sender's (kAny: not looked
                 // at)
    int sender;  // the sender's code for the file (kAny: neither it nor the sender's session
                 // result is looked at: the relay played the sender's part or cut it, or the
                 // sender died)
};

// Parameters print as their case's name.
void PrintTo(const Cell &c, std::ostream *os) {
    *os << c.name;
}

// A file the session's end took with it: the receiver reports it failed, or not at all.
constexpr int kNotDone = -2;
// A figure the case does not look at.
constexpr int kAny = -3;

// The ending ends the session: every file of the row that was not done ends with it.
bool ends_session(const Cell &c) {
    return (c.end == End::kPeerCloses || c.end == End::kStop || c.end == End::kWriteError) &&
           c.place != Place::kFinished;
}

// The sender is killed while the file runs.
bool sender_dies(const Cell &c) {
    return c.place == Place::kRunning && c.end == End::kPeerCloses;
}

constexpr int kWaitingFiles = 33;      // one more than run at once
constexpr size_t kSmall = 32u << 10;   // each file of the waiting row
constexpr size_t kBig = 4u << 20;      // the running file (at kRate, about 2 s)
constexpr uint64_t kRate = 16000000;   // bit/s
constexpr uint64_t kMark = 256u << 10; // bytes moved before a running file is ended
constexpr unsigned kThresholdKb = 64;  // a running file's validation once this much arrived

// The bytes a resume record at |path| claims; -1 without a readable record.
long long record_claim(const std::string &path) {
    const zvtest::RecordIdent r = zvtest::record_ident(zvtest::read_whole(path));
    return r.valid ? static_cast<long long>(r.claims) : -1;
}

// A whole control message of |type| holding |record|.
std::vector<uint8_t> message(int type, const void *record) {
    std::vector<uint8_t> buf(DATASESS_SCRATCH_SIZE);
    size_t len = 0;
    if (enc_datasess_pdu(type, buf.data(), buf.size(), record, &len, nullptr) != 0)
        return {};
    buf.resize(len);
    return buf;
}

// An error notice for the file |ds_id| (|file_id|) with |code|, the sender's or (|issuer| 1)
// the receiver's.
std::vector<uint8_t> notice(uint32_t ds_id, uint32_t file_id, int32_t code, uint32_t issuer = 0) {
    ds_dserr_notfn_pdu_t n = {};
    n.ds_id = ds_id;
    n.file_id = file_id;
    n.issuer = issuer;
    n.errcode = code;
    snprintf(n.errstr, sizeof(n.errstr), "given up");
    n.errstr_len = strlen(n.errstr);
    snprintf(n.errpath, sizeof(n.errpath), "x");
    n.errpath_len = 1;
    return message(DATASESS_DSERR_NOTFN_PDU, &n);
}

// The file a request of the client named, and the receiver's answer to it.
struct Answered {
    std::string name; // the request's name (the receiver's target)
    uint32_t ds_id = 0, file_id = 0, result = 0;
};

// The last file the receiver answered "transfer" so far.
Answered last_answered(CtlRelay &relay) {
    Answered a;
    const std::vector<CtlRelay::Msg> reqs = relay.seen(0, DATASESS_REQ_PDU);
    size_t used = 0;
    for (const CtlRelay::Msg &m : relay.seen(1, DATASESS_RSP_PDU)) {
        datasess_rsp_pdu_t rsp = {};
        if (dec_datasess_rsp_pdu(0, 0, m.body.data(), m.body.size(), &rsp, &used) != 0)
            continue;
        vrel_ds_vlf_comp_clear(&rsp.comp);
        if (rsp.result != VREL_DATASESS_RESP_NEED_XFER)
            continue;
        a.ds_id = rsp.ds_id;
        a.file_id = rsp.file_id;
        a.result = rsp.result;
    }
    for (const CtlRelay::Msg &m : reqs) {
        auto *req = new datasess_req_pdu_t();
        if (dec_datasess_req_pdu(1, 0, m.body.data(), m.body.size(), req, &used) == 0 &&
            req->ds_id == a.ds_id)
            a.name.assign(req->name, req->name_len);
        vrel_ds_vlf_comp_clear(&req->comp);
        delete req;
    }
    return a;
}

// The source files of a row: name and bytes.
std::vector<std::pair<std::string, std::string>> sources(const Cell &c) {
    std::vector<std::pair<std::string, std::string>> files;
    switch (c.place) {
    case Place::kAdmitted:
        files.emplace_back("one", zvtest::file_pattern(64u << 10, 40));
        break;
    case Place::kWaiting:
        for (int i = 0; i < kWaitingFiles; i++)
            files.emplace_back("row/f" + std::to_string(100 + i), zvtest::file_pattern(kSmall, i));
        break;
    case Place::kRunning:
        files.emplace_back("big", zvtest::file_pattern(kBig, 50));
        break;
    case Place::kWritten:
        files.emplace_back("one", zvtest::file_pattern(256u << 10, 60));
        break;
    case Place::kFinished:
        files.emplace_back("one", zvtest::file_pattern(64u << 10, 70));
        break;
    }
    return files;
}

struct Ends {
    zvtest::PeerReport server, client;
    std::string server_log, client_log;
    std::string ended;    // the file the ending reached, as the receiver names it
    bool reached = false; // the ending found the file where the row says
};

// Both ends, with the ending of |c| played on its file: |src| the client's source, |dst| its
// destination.
Ends run_cell(const zvtest::TempDir &tmp, const Cell &c, const std::string &src,
              const std::string &dst) {
    // The validation service refuses the file, at the point its row names; it passes every
    // other request.
    zvtest::ValidationService service;
    service.reply(200, "");
    std::string conf = zvtest::ds_loopback_conf(tmp);
    if (c.end == End::kRefused) {
        const char *when = c.place == Place::kAdmitted  ? "start"
                           : c.place == Place::kRunning ? "running"
                                                        : "stop";
        service.refuse(when, c.place == Place::kRunning ? "/big" : "/one", 403,
                       R"({"error":{"code":7,"message":"not for this node"}})");
        tmp.write("zevora.conf",
                  "<CONF version=\"2\"><default><authorization><transfer>"
                  "<in><value>allow</value></in><out><value>allow</value></out>"
                  "</transfer></authorization><transfer><validation_uri>http://127.0.0.1:" +
                      std::to_string(service.port()) + "/</validation_uri>" +
                      (c.place == Place::kRunning
                           ? "<validation_threshold_kb>" + std::to_string(kThresholdKb) +
                                 "</validation_threshold_kb>"
                           : std::string()) +
                      "<protocol_options><bind_ip_address>127.0.0.1</bind_ip_address>"
                      "</protocol_options></transfer></default></CONF>");
    }
    std::vector<std::string> sargs = {"role=server", conf, "deadline=120"};
    if (c.end == End::kRefused)
        sargs.push_back("validate=1");
    std::vector<std::string> cargs = {"role=client",
                                      conf,
                                      "deadline=120",
                                      "dir=send",
                                      "src=" + src,
                                      "dst=" + dst,
                                      "udp=" + std::to_string(zvtest::free_loopback_udp_port()),
                                      "resume=" + std::to_string(c.resume),
                                      "rate=" + std::to_string(kRate)};
    if (c.storage)
        sargs.push_back("storage=" + tmp.join("store"));
    // The data goes beside the target, under a hidden in-progress name of its own, until the
    // file is whole (to the object itself through a storage instance).
    const std::string written =
        !c.storage ? "/.zevpart.*"
                   : std::string("/") + (c.place == Place::kRunning ? "big" : "one");
    if (c.end == End::kWriteError)
        sargs.push_back("fail_write=" + written);
    if (c.end == End::kFailedClose)
        sargs.push_back("fail_close=" + written);
    if (c.end == End::kChecksum)
        cargs.push_back("flip=1");
    if (c.place == Place::kRunning) {
        if (c.end == End::kNotice)
            cargs.push_back("shrink=" + std::to_string(kMark)); // the source shrinks: error 59
        else if (c.end == End::kNotice0 || c.end == End::kPeerCloses)
            cargs.push_back("mark=" + std::to_string(kMark));
        else if (c.end == End::kCancel || c.end == End::kStop)
            sargs.push_back("mark=" + std::to_string(kMark));
    }
    zvtest::LocalPair ctl;
    zvtest::PeerProcess server(ZV_TEST_PEER_PATH, sargs, ctl.fd[1], {ctl.fd[0]});
    Ends r;
    const uint16_t port = server.port();
    if (port == 0) {
        r.server_log = server.log();
        return r;
    }
    CtlRelay relay(port);
    cargs.push_back("port=" + std::to_string(relay.port()));
    auto command = [&](const std::string &line) {
        const std::string text = line + "\n";
        return write(ctl.fd[0], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    if (c.place == Place::kWaiting)
        relay.hold(1, 1, {DATASESS_RSP_PDU}); // the sender hears of no answer: nothing runs
    if (c.place == Place::kFinished)
        relay.hold(0, 1, {DATASESS_DS_NOTFN_PDU}); // the sender's close waits after the file
    // A sender that gave its file up, or heard that the receiver did, closes the session:
    // its close waits until the receiver finished the file (else the session's end could
    // take the file with it first).
    if (c.place == Place::kRunning &&
        (c.end == End::kNotice || c.end == End::kCancel || c.end == End::kRefused))
        relay.hold(0, 0, {DATASESS_SESSERR_NOTFN_PDU, DATASESS_CTL_CLOSE});
    zvtest::LocalPair none; // the client takes no commands
    zvtest::PeerProcess client(ZV_TEST_PEER_PATH, cargs, none.fd[1],
                               {none.fd[0], ctl.fd[0], ctl.fd[1]});

    switch (c.place) {
    case Place::kAdmitted:
        r.ended = "one";
        r.reached = true;
        break;
    case Place::kWaiting: {
        // Every file is answered (and the folder they are in); 32 run, with no data coming,
        // and the 33rd waits.
        if (!relay.wait_for(1, DATASESS_RSP_PDU, kWaitingFiles + 1))
            break;
        const Answered a = last_answered(relay);
        r.ended = a.name;
        r.reached = a.result == VREL_DATASESS_RESP_NEED_XFER;
        const bool gives_up = c.end == End::kNotice0 || c.end == End::kNotice;
        const int32_t code = c.end == End::kNotice ? VREL_E_DISK_READ : 0;
        if (gives_up) {
            relay.inject(1, notice(a.ds_id, a.file_id, code));
            // The receiver is done with it once it tells the sender the file's end.
            (void)relay.wait_for(1, DATASESS_DS_NOTFN_PDU, 1);
            r.reached = r.reached && server.log().find("found in READY queue") != std::string::npos;
        } else if (c.end == End::kPeerCloses) {
            relay.cut();
        } else if (c.end == End::kStop) {
            // The session ends once either end told the other of the abort (the sender may
            // hear of it first and say so itself).
            r.reached =
                r.reached && command("stop") && relay.wait_for(-1, DATASESS_SESSERR_NOTFN_PDU, 1);
        }
        relay.release();
        // The sending process did not give the file up itself: it is told the receiver's
        // end of it, as a sender that gave it up knows it.
        if (gives_up)
            relay.inject(0, notice(a.ds_id, a.file_id, SINK_PEER_GAVE_UP, 1));
        break;
    }
    case Place::kRunning: {
        if (c.end == End::kNotice0 || c.end == End::kPeerCloses) {
            // The sender has sent part of the file; from here it sends nothing more until
            // the receiver dealt with the ending.
            if (!client.wait_line("mark"))
                break;
            client.signal(c.end == End::kPeerCloses ? SIGKILL : SIGSTOP);
            r.reached = true;
            if (c.end == End::kNotice0) {
                const Answered a = last_answered(relay);
                relay.inject(1, notice(a.ds_id, a.file_id, 0));
                (void)relay.wait_for(1, DATASESS_DS_NOTFN_PDU, 1);
                relay.inject(0, notice(a.ds_id, a.file_id, SINK_PEER_GAVE_UP, 1));
                client.signal(SIGCONT);
            }
        } else if (c.end == End::kNotice || c.end == End::kCancel || c.end == End::kRefused) {
            r.reached = c.end == End::kNotice   ? client.wait_line("shrunk")
                        : c.end == End::kCancel ? server.wait_line("mark") && command("cancel big")
                                                : true;
            // The receiver tells the sender the file's end once it finished it (bounded: a
            // receiver that never does is seen in what it leaves).
            (void)relay.wait_for(1, DATASESS_DS_NOTFN_PDU, 1);
            relay.release();
        } else if (c.end == End::kStop) {
            r.reached = server.wait_line("mark") && command("stop");
        } else {
            r.reached = true;
        }
        r.ended = "big";
        break;
    }
    case Place::kWritten:
        r.ended = "one";
        r.reached = true;
        break;
    case Place::kFinished: {
        r.ended = "one";
        // The receiver told the sender the file is done; the sender's next message waits.
        if (!relay.wait_for(1, DATASESS_DS_NOTFN_PDU, 1))
            break;
        r.reached = true;
        const Answered a = last_answered(relay);
        if (c.end == End::kNotice0 || c.end == End::kNotice) {
            relay.inject(1,
                         notice(a.ds_id, a.file_id, c.end == End::kNotice ? VREL_E_DISK_READ : 0));
            r.reached = relay.wait_sent();
        } else if (c.end == End::kPeerCloses) {
            relay.cut();
        } else if (c.end == End::kCancel) {
            r.reached = command("cancel one") && server.wait_line("cancel");
        }
        relay.release();
        break;
    }
    }
    zvtest::finish_ends(r, client, server);
    if (c.end == End::kRefused) {
        // The service was asked about the file where the row says, and refused it.
        const char *when = c.place == Place::kAdmitted  ? "start"
                           : c.place == Place::kRunning ? "running"
                                                        : "stop";
        bool asked = false;
        for (const auto &seen : service.seen())
            asked = asked || seen.startstop == when;
        r.reached = r.reached && asked && r.server["validator"] == "0";
    }
    return r;
}

class SinkEndings : public ::testing::TestWithParam<Cell> {};

TEST_P(SinkEndings, FileEndsDoneOnlyWhenItArrivedAndNothingPartialStaysUnderItsName) {
    const Cell &c = GetParam();
    zvtest::TempDir tmp;
    const auto files = sources(c);
    const std::string earlier = "an earlier file of 42 bytes, not the new 1";
    for (const auto &f : files)
        tmp.write("src/" + f.first, f.second);
    // Where the files land, the destination the client names, and the folder the receiver
    // names them by (a storage instance's paths are its own, below its root).
    const std::string land = c.storage ? "store/up" : "dst";
    const std::string dst = c.storage ? "file://store/up" : tmp.join(land);
    const std::string named = c.storage ? "/up" : dst;
    tmp.write(land + "/.keep", "");
    if (c.earlier)
        for (const auto &f : files)
            tmp.write(land + "/" + f.first, earlier);
    const std::string src =
        files.size() == 1 ? tmp.join("src/" + files[0].first) : tmp.join("src/row");
    Ends r = run_cell(tmp, c, src, dst);
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    if (!sender_dies(c)) {
        ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    }
    ASSERT_EQ("1", r.server["accepted"]) << r.server_log;
    ASSERT_TRUE(r.reached) << "the ending did not find the file where the row says\n"
                           << r.server_log;
    auto leaf = [](const std::string &p) { return p.substr(p.rfind('/') + 1); };
    const std::string ended = leaf(r.ended);

    // The receiver's report of the file, and of every other file of the row.
    size_t failed = 0;
    for (const auto &f : files) {
        const bool it = ends_session(c) || leaf(f.first) == ended;
        const int code = zvtest::report_stop_code(r.server, named + "/" + f.first);
        if (it && c.code == kNotDone) {
            EXPECT_NE(0, code) << f.first << "\n" << r.server_log;
        } else {
            EXPECT_EQ(it ? c.code : 0, code) << f.first << "\n" << r.server_log;
        }
        failed += it && c.code != 0 ? 1 : 0;
    }
    // Done, failed and skipped add up to the files asked for (a skipped file counts as passed
    // too).
    EXPECT_EQ(static_cast<long long>(files.size()),
              zvtest::report_num(r.server, "passed") + zvtest::report_num(r.server, "failed"))
        << r.server_log;
    EXPECT_EQ(static_cast<long long>(failed), zvtest::report_num(r.server, "failed"))
        << r.server_log;
    // Each end's session, and the sender's report of the file.
    if (c.session != kAny) {
        EXPECT_EQ(std::to_string(c.session), r.server["final_error"]) << r.server_log;
    }
    // The sender's, where it played its own part (not where the relay played it or cut it).
    if (c.session != kAny && c.sender != kAny) {
        EXPECT_EQ(std::to_string(c.session), r.client["final_error"]) << r.client_log;
    }
    for (const auto &f : files) {
        const bool it = ends_session(c) || leaf(f.first) == ended;
        const int want = it ? c.sender : 0;
        if (want != kAny) {
            EXPECT_EQ(want, zvtest::report_stop_code(
                                r.client, src + (files.size() == 1 ? "" : "/" + leaf(f.first))))
                << f.first << "\n"
                << r.client_log;
        }
    }

    // What is under each final name, and beside it.
    std::set<std::string> want = {".keep"};
    for (const auto &f : files) {
        const std::string target = tmp.join(land + "/" + f.first);
        const bool it = ends_session(c) || leaf(f.first) == ended;
        const Left left = it ? c.left : Left::kWhole;
        SCOPED_TRACE(f.first);
        switch (left) {
        case Left::kWhole:
            want.insert(f.first);
            EXPECT_TRUE(zvtest::read_whole(target) == f.second) << "not the source's bytes";
            break;
        case Left::kEarlier:
            want.insert(f.first);
            EXPECT_EQ(earlier, zvtest::read_whole(target)) << "the earlier target changed";
            break;
        case Left::kNothing:
            break;
        case Left::kPartial:
        case Left::kEarlierPartial: {
            want.insert(f.first + ".zevx");
            const std::string data = zvtest::record_data_file(target);
            ASSERT_FALSE(data.empty()) << "no record names the part received";
            want.insert(data.substr(data.rfind('/') + 1));
            if (left == Left::kEarlierPartial) {
                want.insert(f.first);
                EXPECT_EQ(earlier, zvtest::read_whole(target)) << "the earlier target changed";
            }
            const std::string held = zvtest::read_whole(data);
            const long long claim = record_claim(target + ".zevx");
            EXPECT_GT(claim, 0) << "a partial file beside a record that claims nothing";
            ASSERT_LE(claim, static_cast<long long>(held.size()));
            EXPECT_LT(claim, static_cast<long long>(f.second.size()));
            const size_t n = static_cast<size_t>(claim > 0 ? claim : 0);
            EXPECT_TRUE(held.compare(0, n, f.second, 0, n) == 0)
                << "the bytes the record claims are not the source's";
            break;
        }
        }
    }
    std::set<std::string> got;
    zvtest::list_files(tmp.join(land), "", got);
    EXPECT_EQ(want, got) << r.server_log;
}

// Short names for the table.
constexpr Place kAdm = Place::kAdmitted, kWait = Place::kWaiting, kRun = Place::kRunning,
                kWrit = Place::kWritten, kFin = Place::kFinished;
constexpr End kN0 = End::kNotice0, kN = End::kNotice, kGone = End::kPeerCloses,
              kWrErr = End::kWriteError, kClose = End::kFailedClose, kSum = End::kChecksum,
              kCancel = End::kCancel, kStop = End::kStop, kRefuse = End::kRefused;
constexpr Left kWhole = Left::kWhole, kOld = Left::kEarlier, kNone = Left::kNothing,
               kPart = Left::kPartial, kOldPart = Left::kEarlierPartial;
constexpr bool kStore = true, kLocal = false, kOver = true, kNew = false;
constexpr int kGaveUp = SINK_PEER_GAVE_UP, kRead = VREL_E_DISK_READ, kAbort = VREL_E_EXTERNAL_ABORT,
              kWrite = VREL_E_DISK_WRITE, kCsum = VREL_E_FILE_CHECKSUM,
              kCancelled = VREL_E_USER_ABORTED_TRANSFER, kLost = VREL_E_CONNECTION_LOST,
              kStopped = VREL_E_USER_ABORTED_SESSION, kAtStart = VREL_E_VALIDATION_START,
              kAtStop = VREL_E_VALIDATION_STOP, kAtThreshold = VREL_E_VALIDATION_THRESHOLD;

const Cell kCells[] = {
    // name, place, end, where it goes, its target, resume, code, left, session, sender
    {"AdmittedRefusedAtStart", kAdm, kRefuse, kLocal, kOver, 1, kAtStart, kOld, kAtStart, kAtStart},
    {"AdmittedRefusedAtStartStorage", kAdm, kRefuse, kStore, kOver, 1, kAtStart, kOld, kAtStart,
     kAtStart},
    {"WaitingNotice0", kWait, kN0, kLocal, kNew, 0, kGaveUp, kNone, kGaveUp, kAny},
    {"WaitingNotice0OverOldFile", kWait, kN0, kLocal, kOver, 0, kGaveUp, kOld, kGaveUp, kAny},
    {"WaitingNotice0Storage", kWait, kN0, kStore, kNew, 0, kGaveUp, kNone, kGaveUp, kAny},
    // A storage instance writes in place: the answer cut the earlier object to where writing
    // starts, so it cannot stay; what the answer left goes.
    {"WaitingNotice0OverOldFileStorage", kWait, kN0, kStore, kOver, 0, kGaveUp, kNone, kGaveUp,
     kAny},
    {"WaitingNotice", kWait, kN, kLocal, kOver, 1, kRead, kOld, kRead, kAny},
    {"WaitingPeerCloses", kWait, kGone, kLocal, kOver, 1, kNotDone, kOld, kLost, kAny},
    {"WaitingStop", kWait, kStop, kStore, kNew, 0, kNotDone, kNone, kStopped, kAny},
    {"RunningNotice0", kRun, kN0, kLocal, kNew, 0, kAbort, kNone, kAbort, kAny},
    {"RunningNotice0Storage", kRun, kN0, kStore, kNew, 1, kAbort, kNone, kAbort, kAny},
    {"RunningNotice0Resume", kRun, kN0, kLocal, kNew, 1, kAbort, kPart, kAbort, kAny},
    {"RunningSourceShrinks", kRun, kN, kLocal, kNew, 0, kRead, kNone, kRead, kRead},
    {"RunningSourceShrinksResume", kRun, kN, kLocal, kNew, 1, kRead, kPart, kRead, kRead},
    {"RunningSourceShrinksOverOldFile", kRun, kN, kLocal, kOver, 1, kRead, kOldPart, kRead, kRead},
    {"RunningSourceShrinksStorage", kRun, kN, kStore, kNew, 1, kRead, kNone, kRead, kRead},
    {"RunningPeerDies", kRun, kGone, kLocal, kNew, 1, kNotDone, kPart, kLost, kAny},
    {"RunningPeerDiesStorage", kRun, kGone, kStore, kNew, 1, kNotDone, kNone, kLost, kAny},
    {"RunningWriteError", kRun, kWrErr, kLocal, kNew, 1, kNotDone, kNone, kWrite, kAny},
    {"RunningWriteErrorStorage", kRun, kWrErr, kStore, kNew, 1, kNotDone, kNone, kWrite, kAny},
    {"RunningCancel", kRun, kCancel, kLocal, kOver, 0, kCancelled, kOld, 0, kCancelled},
    {"RunningCancelStorage", kRun, kCancel, kStore, kNew, 1, kCancelled, kNone, 0, kCancelled},
    {"RunningStop", kRun, kStop, kLocal, kNew, 0, kNotDone, kNone, kStopped, kAny},
    {"RunningStopStorage", kRun, kStop, kStore, kNew, 1, kNotDone, kNone, kStopped, kAny},
    {"RunningRefusedAtThreshold", kRun, kRefuse, kLocal, kOver, 1, kAtThreshold, kOld, kAtThreshold,
     kAtThreshold},
    {"RunningRefusedAtThresholdStorage", kRun, kRefuse, kStore, kNew, 1, kAtThreshold, kNone,
     kAtThreshold, kAtThreshold},
    {"WrittenFailedClose", kWrit, kClose, kLocal, kNew, 1, kWrite, kNone, kWrite, kWrite},
    // The sender's figures for a changed block depend on whether the receiver's notice or its
    // acknowledgement of the file's blocks reaches it first (38, or the abort's 34).
    {"WrittenChecksumMismatch", kWrit, kSum, kLocal, kOver, 1, kCsum, kOld, kAny, kAny},
    {"WrittenRefusedAtStop", kWrit, kRefuse, kLocal, kOver, 1, kAtStop, kOld, kAtStop, kAtStop},
    {"WrittenRefusedAtStopStorage", kWrit, kRefuse, kStore, kNew, 0, kAtStop, kNone, kAtStop,
     kAtStop},
    {"FinishedNotice0", kFin, kN0, kLocal, kNew, 0, 0, kWhole, 0, 0},
    {"FinishedNotice", kFin, kN, kLocal, kNew, 0, 0, kWhole, 0, 0},
    // All the data of the session arrived: whether the cut connection is still its failure
    // depends on whether the receiver's data thread ended there first.
    {"FinishedPeerCloses", kFin, kGone, kLocal, kNew, 0, 0, kWhole, kAny, kAny},
    {"FinishedCancel", kFin, kCancel, kLocal, kNew, 0, 0, kWhole, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cells, SinkEndings, ::testing::ValuesIn(kCells),
                         [](const ::testing::TestParamInfo<Cell> &i) {
                             return std::string(i.param.name);
                         });

} // namespace

namespace {

// A source that changes while it is sent, between the two processes in both directions: a file
// reported done is a state its source had. The subject (3 MiB, or 6 MiB: past the size from
// which the sender digests a file on a thread of its own) goes at 8 Mbit/s with a small file
// after it, so that the session goes on past it; once the client moved 1.2 MB of it (sent, or
// received; about 1.2 s in), the client changes the subject on the disk both ends share:
// rewritten in place (an editor saving, a database page), cut short by one byte, by less than
// a block (within the last block or across it), or grown (a log being written). The sender
// reads it locally or, sending from the server, through a storage instance; the receiver
// writes it locally or, receiving on the server, through one.
//
// Each case either fails the subject with 59 on both ends and leaves nothing partial under its
// final name (an earlier target untouched; a partial file only beside a resume record that
// claims bytes it holds), or reports it done on both ends with a copy equal to one state of the
// source. A change made before half the file had moved came before the sender read the file's
// last block: that case must fail.
struct ChangeCell {
    const char *name;
    const char *change; // "rewrite", "trim" or "grow" (the endings peer's)
    uint64_t trim;      // bytes cut off its end ("trim")
    size_t size;        // the subject's size
    int resume;         // the client's resume policy
    bool download;      // the server sends, the client receives
    bool storage;       // the server reads or writes through a storage instance of its own
    bool earlier;       // the target exists before, with bytes of its own
};

void PrintTo(const ChangeCell &c, std::ostream *os) {
    *os << c.name;
}

constexpr uint64_t kChangeRate = 8000000;  // bit/s
constexpr uint64_t kChangeAfter = 1200000; // bytes moved before the change (about 1.2 s)
constexpr size_t kGrowth = 1u << 20;       // what "grow" appends

// The code an end reported for its file whose name ends in |leaf|; -1 when none.
int stop_code_of(const zvtest::PeerReport &r, const std::string &leaf) {
    const std::string stop = zvtest::report_stop_of_leaf(r, leaf);
    return stop.empty() ? -1 : atoi(stop.c_str());
}

class SourceChangedWhileSent : public ::testing::TestWithParam<ChangeCell> {};

TEST_P(SourceChangedWhileSent, FailsWith59OrArrivesAsOneStateOfTheSource) {
    const ChangeCell &c = GetParam();
    zvtest::TempDir tmp;
    const std::string subject = zvtest::file_pattern(c.size, 80);
    const std::string small = zvtest::file_pattern(64u << 10, 81);
    const std::string earlier = "an earlier file of 42 bytes, not the new 1";
    // Where the sources are (a storage instance's paths are its own, below its root) and
    // where the files land.
    const bool from_store = c.download && c.storage, to_store = !c.download && c.storage;
    const std::string home = from_store ? "store" : "src";
    tmp.write(home + "/subject", subject);
    tmp.write(home + "/small", small);
    const std::string land = to_store ? "store/up" : "dst";
    tmp.write(land + "/.keep", "");
    if (c.earlier)
        tmp.write(land + "/subject", earlier);
    auto source = [&](const char *leaf) {
        return from_store ? std::string("file://store/") + leaf : tmp.join(home + "/" + leaf);
    };

    const std::string conf = zvtest::ds_loopback_conf(tmp);
    std::vector<std::string> sargs = {"role=server", conf, "deadline=120"};
    if (c.storage)
        sargs.push_back("storage=" + tmp.join("store"));
    zvtest::LocalPair unused;
    zvtest::PeerProcess server(ZV_TEST_PEER_PATH, sargs, unused.fd[0], {});
    const uint16_t port = server.port();
    ASSERT_NE(0, port) << server.log();
    zvtest::PeerProcess client(
        ZV_TEST_PEER_PATH,
        {"role=client", conf, "deadline=120", std::string("dir=") + (c.download ? "recv" : "send"),
         "src=" + source("subject"), "src2=" + source("small"),
         "dst=" + (to_store ? std::string("file://store/up") : tmp.join(land)),
         "port=" + std::to_string(port), "udp=" + std::to_string(zvtest::free_loopback_udp_port()),
         "resume=" + std::to_string(c.resume), "rate=" + std::to_string(kChangeRate),
         std::string("change=") + c.change, "change_after=" + std::to_string(kChangeAfter),
         "file=" + tmp.join(home + "/subject"), "trim=" + std::to_string(c.trim)},
        unused.fd[0], {});
    Ends r;
    zvtest::finish_ends(r, client, server);
    const std::string logs = "\n--- client\n" + r.client_log + "\n--- server\n" + r.server_log;
    ASSERT_EQ("0", r.client["exit"]) << logs;
    ASSERT_EQ("0", r.server["exit"]) << logs;
    ASSERT_EQ("1", r.server["accepted"]) << logs;
    ASSERT_EQ("0", r.client["change_rc"]) << logs;
    const long long changed_at = zvtest::report_num(r.client, "changed");
    ASSERT_GE(changed_at, 0) << logs;

    zvtest::PeerReport &sender = c.download ? r.server : r.client;
    zvtest::PeerReport &receiver = c.download ? r.client : r.server;
    const int sent = stop_code_of(sender, "subject"), got = stop_code_of(receiver, "subject");
    // Both ends tell the same end of the file, and the session went on with the next one.
    EXPECT_EQ(sent, got) << logs;
    EXPECT_TRUE(sent == 0 || sent == VREL_E_DISK_READ) << sent << logs;
    if (2 * static_cast<unsigned long long>(changed_at) <= c.size) {
        EXPECT_EQ(VREL_E_DISK_READ, sent) << "changed after " << changed_at << " bytes" << logs;
    }
    EXPECT_EQ(0, stop_code_of(sender, "small")) << logs;
    EXPECT_EQ(0, stop_code_of(receiver, "small")) << logs;
    EXPECT_TRUE(zvtest::read_whole(tmp.join(land + "/small")) == small);
    EXPECT_EQ(std::to_string(sent), r.client["final_error"]) << logs;
    EXPECT_EQ(std::to_string(sent), r.server["final_error"]) << logs;

    // What is under the final name, and beside it.
    const std::string target = tmp.join(land + "/subject");
    const std::string there = zvtest::read_whole(target);
    std::set<std::string> want = {".keep", "small"};
    if (sent == 0) {
        std::string rewritten = subject;
        for (char &ch : rewritten)
            ch = static_cast<char>(ch ^ 0x5A);
        const std::string states[] = {subject, rewritten,
                                      subject.substr(0, c.size - std::min<size_t>(c.trim, c.size)),
                                      subject + std::string(kGrowth, 'g')};
        bool one = false;
        for (const std::string &s : states)
            one = one || there == s;
        EXPECT_TRUE(one) << there.size() << " bytes that are no state of the source" << logs;
        want.insert("subject");
    } else if (c.earlier) {
        EXPECT_EQ(earlier, there) << "the earlier target changed" << logs;
        want.insert("subject");
        struct stat st;
        const std::string part = zvtest::hidden_in_progress(target.substr(0, target.rfind('/')));
        if (!part.empty() && stat(part.c_str(), &st) == 0) {
            // The part received so far waits beside it, claimed by a resume record.
            EXPECT_EQ(zvtest::record_data_file(target), part) << logs;
            want.insert(part.substr(part.rfind('/') + 1));
            want.insert("subject.zevx");
            const long long claim = record_claim(target + ".zevx");
            EXPECT_GT(claim, 0) << logs;
            EXPECT_LE(claim, static_cast<long long>(st.st_size)) << logs;
        }
    } else {
        struct stat st;
        const std::string part = zvtest::hidden_in_progress(target.substr(0, target.rfind('/')));
        if (!part.empty() && stat(part.c_str(), &st) == 0) {
            // Nothing under the name: only the part received so far, beside it, claimed by a
            // resume record.
            EXPECT_EQ(zvtest::record_data_file(target), part) << logs;
            want.insert(part.substr(part.rfind('/') + 1));
            want.insert("subject.zevx");
            const long long claim = record_claim(target + ".zevx");
            EXPECT_GT(claim, 0) << "a partial file without a record that claims it" << logs;
            EXPECT_LE(claim, static_cast<long long>(st.st_size)) << logs;
            EXPECT_LT(claim, static_cast<long long>(c.size)) << logs;
        }
    }
    std::set<std::string> left;
    zvtest::list_files(tmp.join(land), "", left);
    EXPECT_EQ(want, left) << logs;
}

constexpr size_t k3M = 3u << 20, k6M = 6u << 20;
constexpr bool kUp = false, kDown = true;

const ChangeCell kChangeCells[] = {
    // name, change, trim, size, resume, direction, storage, earlier target
    {"RewrittenUp", "rewrite", 0, k3M, 0, kUp, kLocal, kNew},
    {"RewrittenUpResumeOverOldFile", "rewrite", 0, k3M, 1, kUp, kLocal, kOver},
    {"RewrittenUpDigestThread", "rewrite", 0, k6M, 1, kUp, kLocal, kNew},
    {"TrimmedByOneUp", "trim", 1, k3M, 0, kUp, kLocal, kNew},
    {"TrimmedByOneUpResumeOverOldFile", "trim", 1, k3M, 1, kUp, kLocal, kOver},
    {"TrimmedByOneUpDigestThread", "trim", 1, k6M, 0, kUp, kLocal, kNew},
    {"TrimmedWithinLastBlockUpResume", "trim", 200, k3M, 1, kUp, kLocal, kNew},
    {"TrimmedAcrossLastBlockUp", "trim", 1000, k3M, 0, kUp, kLocal, kNew},
    {"GrowsUpResumeOverOldFile", "grow", 0, k3M, 1, kUp, kLocal, kOver},
    {"GrowsUpDigestThread", "grow", 0, k6M, 0, kUp, kLocal, kNew},
    {"RewrittenUpToStorage", "rewrite", 0, k3M, 1, kUp, kStore, kNew},
    {"TrimmedByOneUpToStorageDigestThread", "trim", 1, k6M, 0, kUp, kStore, kNew},
    {"RewrittenDownOverOldFile", "rewrite", 0, k3M, 0, kDown, kLocal, kOver},
    {"TrimmedByOneDownResume", "trim", 1, k3M, 1, kDown, kLocal, kNew},
    {"TrimmedWithinLastBlockDownDigestThread", "trim", 200, k6M, 1, kDown, kLocal, kNew},
    {"GrowsDown", "grow", 0, k3M, 0, kDown, kLocal, kNew},
    {"RewrittenDownFromStorageResumeOverOldFile", "rewrite", 0, k3M, 1, kDown, kStore, kOver},
    {"TrimmedByOneDownFromStorage", "trim", 1, k3M, 0, kDown, kStore, kNew},
    {"RewrittenDownFromStorageBig", "rewrite", 0, k6M, 0, kDown, kStore, kNew},
    {"GrowsDownFromStorageResume", "grow", 0, k3M, 1, kDown, kStore, kNew},
};

INSTANTIATE_TEST_SUITE_P(Cells, SourceChangedWhileSent, ::testing::ValuesIn(kChangeCells),
                         [](const ::testing::TestParamInfo<ChangeCell> &i) {
                             return std::string(i.param.name);
                         });

} // namespace

namespace {

// The receiver puts a complete file in place by the item's own file, never by what its
// in-progress name leads to by then, and removes that name only while it still leads there.
// A local user changes the destination in the instant the receiver of an upload puts the file
// in place (the server's linkat or rename into the target's name, support/place_interpose.h):
//  - "BeforeThePlace": the in-progress file is moved aside and a user's file put at its name
//    just before (it used to be renamed into place and reported done as the item's);
//  - "AfterTheLinkWithoutNoReplace": the file system has no RENAME_NOREPLACE, and a user's
//    file comes to the in-progress name just after the target's name was made (it used to be
//    removed with the in-progress name, unlooked at).
// Either way the target holds the source's bytes, both ends report it done, and the user's
// file stays where it was put.
struct SwapCell {
    const char *name;
    const char *swap; // the endings peer's "swap" mode
};

void PrintTo(const SwapCell &c, std::ostream *os) {
    *os << c.name;
}

const char kUsersFile[] = "a user's file put at the in-progress name\n";

// The files in |dir| holding a user's file's bytes.
int users_files_in(const std::string &dir) {
    int n = 0;
    std::set<std::string> names;
    zvtest::list_files(dir, "", names);
    for (const std::string &name : names)
        n += zvtest::read_whole(dir + "/" + name) == kUsersFile ? 1 : 0;
    return n;
}

// Both ends of an upload of |src| into the folder |dst| between two processes, the server with
// |server_args| besides its own, the client with |client_args|.
struct Upload {
    zvtest::LocalPair unused;
    std::unique_ptr<zvtest::PeerProcess> server, client;

    Upload(const zvtest::TempDir &tmp, const std::string &src, const std::string &dst,
           const std::vector<std::string> &server_args,
           const std::vector<std::string> &client_args) {
        const std::string conf = zvtest::ds_loopback_conf(tmp);
        std::vector<std::string> sargs = {"role=server", conf, "deadline=120"};
        sargs.insert(sargs.end(), server_args.begin(), server_args.end());
        server = std::make_unique<zvtest::PeerProcess>(ZV_TEST_PEER_PATH, sargs, unused.fd[0],
                                                       std::vector<int>{});
        const uint16_t port = server->port();
        if (port == 0)
            return;
        std::vector<std::string> cargs = {"role=client",
                                          conf,
                                          "deadline=120",
                                          "dir=send",
                                          "src=" + src,
                                          "dst=" + dst,
                                          "port=" + std::to_string(port),
                                          "udp=" +
                                              std::to_string(zvtest::free_loopback_udp_port())};
        cargs.insert(cargs.end(), client_args.begin(), client_args.end());
        client = std::make_unique<zvtest::PeerProcess>(ZV_TEST_PEER_PATH, cargs, unused.fd[0],
                                                       std::vector<int>{});
    }
};

class PlacedByItsOwnFile : public ::testing::TestWithParam<SwapCell> {};

TEST_P(PlacedByItsOwnFile, AFileSwappedInAtTheInProgressNameIsNeitherPlacedNorRemoved) {
    const SwapCell &c = GetParam();
    zvtest::TempDir tmp;
    const std::string data = zvtest::file_pattern(256u << 10, 90);
    tmp.write("src/one", data);
    tmp.write("dst/.keep", "");
    Upload up(tmp, tmp.join("src/one"), tmp.join("dst"),
              {std::string("swap=") + c.swap, "swap_target=one"}, {});
    ASSERT_TRUE(up.client) << up.server->log();
    Ends r;
    zvtest::finish_ends(r, *up.client, *up.server);
    const std::string logs = "\n--- client\n" + r.client_log + "\n--- server\n" + r.server_log;
    ASSERT_EQ("0", r.server["exit"]) << logs;
    ASSERT_NE("", r.server["swapped"]) << "the file was never put in place" << logs;
    ASSERT_NE("failed", r.server["swapped"]) << logs;
    EXPECT_EQ(0, stop_code_of(r.server, "one")) << logs;
    EXPECT_EQ(0, stop_code_of(r.client, "one")) << logs;
    EXPECT_TRUE(zvtest::read_whole(tmp.join("dst/one")) == data)
        << "the target is not the source's file" << logs;
    EXPECT_EQ(1, users_files_in(tmp.join("dst"))) << "the user's file is gone" << logs;
}

INSTANTIATE_TEST_SUITE_P(Swaps, PlacedByItsOwnFile,
                         ::testing::Values(SwapCell{"BeforeThePlace", "place"},
                                           SwapCell{"AfterTheLinkWithoutNoReplace", "link"}),
                         [](const ::testing::TestParamInfo<SwapCell> &i) {
                             return std::string(i.param.name);
                         });

// A file that fails after a local user took its in-progress name (the in-progress file moved
// aside, a file of the user's put at its name while the data arrived) leaves the user's file
// as it is: the receiver removes what it wrote only while the name still leads to it.
TEST(FailedFile, InProgressNameAnotherFileTookMeanwhileStays) {
    zvtest::TempDir tmp;
    tmp.write("src/big", zvtest::file_pattern(kBig, 91));
    tmp.write("dst/.keep", "");
    Upload up(tmp, tmp.join("src/big"), tmp.join("dst"), {},
              {"rate=" + std::to_string(kRate), "mark=" + std::to_string(kMark)});
    ASSERT_TRUE(up.client) << up.server->log();
    zvtest::PeerProcess &client = *up.client, &server = *up.server;
    ASSERT_TRUE(client.wait_line("mark")) << client.log();
    client.signal(SIGSTOP);
    // The in-progress file the data goes to (made when the file was answered).
    const std::string dst = tmp.join("dst");
    std::string part;
    for (int i = 0; i < 6000 && part.empty(); i++) {
        part = zvtest::hidden_in_progress(dst);
        if (part.empty())
            usleep(10000);
    }
    ASSERT_FALSE(part.empty()) << server.log();
    struct stat st;
    ASSERT_EQ(0, rename(part.c_str(), (dst + "/moved").c_str()));
    tmp.write("dst/users.tmp", kUsersFile);
    ASSERT_EQ(0, rename((dst + "/users.tmp").c_str(), part.c_str()));
    client.signal(SIGKILL);
    Ends r;
    zvtest::finish_ends(r, client, server);
    const std::string logs = "\n--- server\n" + r.server_log;
    EXPECT_NE(0, stop_code_of(r.server, "big")) << logs;
    EXPECT_EQ(kUsersFile, zvtest::read_whole(part)) << "the user's file was removed" << logs;
    EXPECT_FALSE(stat(tmp.join("dst/big").c_str(), &st) == 0) << logs;
}

} // namespace

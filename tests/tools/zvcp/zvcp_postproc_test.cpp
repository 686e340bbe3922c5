// Sources removed or archived after sending, in sessions between two processes over loopback
// TCP: a client peer and zvcp, the server program, serving a docroot shown as "/". Downloads
// ask the server to change its sources, uploads change the client's own. Each file that was sent
// goes (or moves into the archive, the path below its argument kept) at its stop, never its
// folder argument or a file not sent; a file that fails stays; the folders left empty go at the
// end of a session that went well. A server whose docroot the user may not write to refuses
// every such request at the open; a request no session carries out (a delete before or after
// the transfer) is not answered as granted, so the client gives up. A management client adds,
// stops and ends the paths of a persistent upload.
// Nothing is lost around it: a session that sent only a share of a split file, or a byte range,
// leaves the source as it is; a receiver that discards refuses every such request at the open;
// a file at the archive name is never replaced; an archive folder inside the sent tree is neither
// sent nor archived into itself; a server's answer never makes an uploading client remove its
// own top folder.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/ctl_relay.h"
#include "support/ds_two_ends.h"
#include "support/mgmt_peer.h"
#include "support/temp_dir.h"
#include "support/vrel_tlv_table.h"
#include "support/zvcp_process.h"
#include "vrel_error.h"
#include "vrel_opt_sess.h"
#include "vrel_pdu_types.h"

namespace {

using Set = std::set<std::string>;

constexpr uint32_t kDiscard = 0x400u;
constexpr uint32_t kRemove = 0x10000u;
constexpr uint32_t kEmptyDirs = 0x20000u;
constexpr uint32_t kArchive = 0x1000000u;

// The source tree every case starts from: the argument "a", with a file at its top, one below
// it and an empty folder.
const Set kTree = {"a/", "a/b/", "a/b/c.txt", "a/e/", "a/x.txt"};

class ZvcpPostproc : public ::testing::Test {
protected:
    void SetUp() override {
        client_conf_ = zvtest::ds_loopback_conf(tmp);
        ASSERT_EQ(0, mkdir(tmp.join("root").c_str(), 0755));
        ASSERT_EQ(0, mkdir(tmp.join("local").c_str(), 0755));
    }

    // The server's configuration: the docroot tmp/root shown as "/", writable or not.
    void write_server_conf(bool writable) {
        tmp.write("server.conf",
                  "<CONF version=\"2\"><default><file_system><access><paths><path><absolute>" +
                      tmp.join("root") + "</absolute><show_as>/</show_as>" +
                      (writable ? "" : "<write_allowed>false</write_allowed>") +
                      "</path></paths></access></file_system><authorization><transfer><in>"
                      "<value>allow</value></in><out><value>allow</value></out></transfer>"
                      "</authorization><transfer><protocol_options><bind_ip_address>127.0.0.1"
                      "</bind_ip_address></protocol_options></transfer></default></CONF>\n");
    }

    // The source tree of kTree at |dir| (below tmp), with a source that fails when |failing|.
    void make_tree(const std::string &dir, bool failing) {
        tmp.write(dir + "/a/x.txt", "x");
        tmp.write(dir + "/a/b/c.txt", "c");
        ASSERT_EQ(0, mkdir(tmp.join(dir + "/a/e").c_str(), 0755));
        // A user's file named like a resume record is never sent: it fails with 72.
        if (failing)
            tmp.write(dir + "/a/b/bad.zevx", "bad");
    }

    // A session of the client peer with |args| and zvcp; with |edit|, through a control relay
    // that it sets up.
    zvtest::ZvcpEnds run(std::vector<std::string> args, bool writable = true,
                         const std::function<void(zvtest::CtlRelay &)> &edit = nullptr) {
        write_server_conf(writable);
        args.push_back(client_conf_);
        args.push_back("deadline=100");
        std::unique_ptr<zvtest::CtlRelay> relay;
        std::function<uint16_t(uint16_t)> via;
        if (edit)
            via = [&](uint16_t port) {
                relay = std::make_unique<zvtest::CtlRelay>(port);
                edit(*relay);
                return relay->port();
            };
        zvtest::ZvcpRun run(ZV_TEST_PEER_PATH, args, tmp.join("server.conf"), tmp.join("zvcp.log"),
                            via);
        return run.finish();
    }

    Set tree(const std::string &dir) {
        Set out;
        zvtest::list_tree(tmp.join(dir), "", out, true);
        return out;
    }

    zvtest::TempDir tmp;
    std::string client_conf_;
};

// What a control relay does to the session: nothing (no relay), add the remove-top-folder byte
// (TLV 181) to the server's open answer, or add the discard bit to the option word (TLV 151) of
// the client's open request.
enum class Relay { none, answer_removes_top, request_discards };

struct PostCase {
    const char *name;
    bool upload = false;           // the client sends its own sources (else zvcp sends its own)
    uint32_t xopt = 0;             // the option bits asked for
    const char *archive = nullptr; // the archive folder below the sending side's root, or none
    bool rmtop = false;            // the top folder goes too when it ends up empty
    bool failing = false;          // a source that fails
    bool writable = true;          // the server's docroot may be written to
    int code = 0;                  // the session's outcome at the client (0 done)
    Set left = {};                 // what stays of the source tree
    Set archived = {};             // what the archive holds
    const char *message = nullptr; // what the client is told of a refusal
    bool taken = false;        // the archive holds a file of its own at a sent file's archive name
    const char *log = nullptr; // what the sending end logs
    Relay relay = Relay::none;
};

void PrintTo(const PostCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpPostprocCase : public ZvcpPostproc, public ::testing::WithParamInterface<PostCase> {};

TEST_P(ZvcpPostprocCase, SourcesAsAskedAndAllowed) {
    const PostCase &c = GetParam();
    const std::string side = c.upload ? "local/" : "root/";
    const std::string src = side + "src";
    make_tree(src, c.failing);
    const std::string arch = c.archive != nullptr ? side + c.archive : side + "arch";
    if (c.archive != nullptr) {
        // What an earlier run archived.
        tmp.write(arch + "/a/" + (c.taken ? "x.txt" : "old.txt"), "old");
    }
    std::vector<std::string> args = {
        c.upload ? "dir=send" : "dir=recv",
        "src=" + (c.upload ? tmp.join("local/src/a") : std::string("/src/a")),
        "dst=" + (c.upload ? std::string("/in") : tmp.join("local/in")),
        "xopt=" + std::to_string(c.xopt)};
    if (c.archive != nullptr)
        args.push_back("archive=" + (c.upload ? tmp.join(arch) : std::string("/") + c.archive));
    if (c.rmtop)
        args.push_back("rmtop=1");
    std::function<void(zvtest::CtlRelay &)> edit;
    if (c.relay == Relay::answer_removes_top) {
        edit = [](zvtest::CtlRelay &relay) {
            relay.rewrite(1, VREL_PDU_OPEN_SESSION, [](std::vector<uint8_t> &body) {
                const zvtest::tlv::Bytes add =
                    zvtest::tlv::wire({{VREL_SESS_REMOVE_EMPTY_SRC_DIR, zvtest::tlv::u8(1)}});
                body.insert(body.begin(), add.begin(), add.end());
            });
        };
    } else if (c.relay == Relay::request_discards) {
        edit = [](zvtest::CtlRelay &relay) {
            relay.rewrite(0, VREL_PDU_OPEN_SESSION, [](std::vector<uint8_t> &body) {
                std::vector<zvtest::tlv::E> list = zvtest::tlv::entries(body.data(), body.size());
                for (zvtest::tlv::E &e : list)
                    if (e.type == VREL_SESS_XOPT_FLAGS && e.v.size() == 4)
                        e.v[2] |= static_cast<uint8_t>(kDiscard >> 8);
                body = zvtest::tlv::wire(list);
            });
        };
    }
    zvtest::ZvcpEnds r = run(args, c.writable, edit);
    const std::string logs = r.client_log + "\n--- zvcp\n" + r.server_log;
    ASSERT_EQ("0", r.client["exit"]) << logs;
    EXPECT_EQ(std::to_string(c.code), r.client["final_error"]) << r.client["final_message"] << "\n"
                                                               << logs;
    EXPECT_EQ(c.left, tree(src)) << logs;
    EXPECT_EQ(c.archived, tree(arch)) << logs;
    if (c.taken) {
        EXPECT_EQ("old", tmp.read(arch + "/a/x.txt"));
        EXPECT_EQ("x", tmp.read(src + "/a/x.txt"));
    }
    if (c.log != nullptr) {
        EXPECT_NE(std::string::npos, (c.upload ? r.client_log : r.server_log).find(c.log)) << logs;
    }
    const std::string in = c.upload ? "root/in" : "local/in";
    if (c.code != 0 && !c.failing) {
        EXPECT_EQ(Set{}, tree(in));
        EXPECT_NE(std::string::npos, r.client["final_message"].find(c.message))
            << r.client["final_message"];
    } else {
        EXPECT_EQ("c", tmp.read(in + "/a/b/c.txt")) << logs;
        EXPECT_EQ("x", tmp.read(in + "/a/x.txt")) << logs;
        // An archive folder inside the sent tree is not sent.
        EXPECT_EQ(Set{}, tree(in + "/a/arch")) << logs;
    }
    if (c.failing) {
        EXPECT_EQ(VREL_E_RESUME_FILE,
                  atoi(zvtest::report_stop_of_leaf(r.client, "bad.zevx").c_str()))
            << logs;
    }
}

const Set kFilesGone = {"a/", "a/b/", "a/e/"};
const Set kArchived = {"a/", "a/b/", "a/b/c.txt", "a/old.txt", "a/x.txt"};
// An archive folder inside the source tree: what an earlier run archived stays, and nothing of
// it goes into the archive again, one level deeper.
const Set kArchivedInside = {"a/",
                             "a/arch/",
                             "a/arch/a/",
                             "a/arch/a/b/",
                             "a/arch/a/b/c.txt",
                             "a/arch/a/old.txt",
                             "a/arch/a/x.txt",
                             "a/b/",
                             "a/e/"};
const Set kArchiveTaken = {"a/", "a/b/", "a/b/c.txt", "a/x.txt"};
const char kRefusedDiscard[] = "cannot go with a receiver that discards";
const char kTakenLog[] = "a file stands at the archive name, both left as they are";

INSTANTIATE_TEST_SUITE_P(
    Requests, ZvcpPostprocCase,
    ::testing::Values(
        PostCase{.name = "DownloadRemoves", .xopt = kRemove, .left = kFilesGone},
        PostCase{.name = "DownloadArchives",
                 .xopt = kArchive,
                 .archive = "arch",
                 .left = kFilesGone,
                 .archived = kArchived},
        PostCase{
            .name = "DownloadRemovesEmptyFolders", .xopt = kRemove | kEmptyDirs, .left = {"a/"}},
        PostCase{.name = "DownloadRemovesEmptyFoldersAndTop",
                 .xopt = kRemove | kEmptyDirs,
                 .rmtop = true,
                 .left = {}},
        // The failed file stays; the session failed, so no folder goes.
        PostCase{.name = "DownloadFailedFileStaysNoFolderGoes",
                 .xopt = kRemove | kEmptyDirs,
                 .failing = true,
                 .code = VREL_E_RESUME_FILE,
                 .left = {"a/", "a/b/", "a/b/bad.zevx", "a/e/"}},
        PostCase{.name = "UploadRemoves", .upload = true, .xopt = kRemove, .left = kFilesGone},
        PostCase{.name = "UploadArchives",
                 .upload = true,
                 .xopt = kArchive,
                 .archive = "arch",
                 .left = kFilesGone,
                 .archived = kArchived},
        PostCase{.name = "NoWriteRightsRemove",
                 .xopt = kRemove,
                 .writable = false,
                 .code = VREL_E_PERMISSION,
                 .left = kTree,
                 .message = "Write access denied"},
        PostCase{.name = "NoWriteRightsArchive",
                 .xopt = kArchive,
                 .archive = "arch",
                 .writable = false,
                 .code = VREL_E_PERMISSION,
                 .left = kTree,
                 .archived = {"a/", "a/old.txt"},
                 .message = "Write access denied"},
        PostCase{.name = "NoWriteRightsEmptyFolders",
                 .xopt = kEmptyDirs,
                 .writable = false,
                 .code = VREL_E_PERMISSION,
                 .left = kTree,
                 .message = "Write access denied"},
        // A receiver that discards keeps nothing: the sources may not go for it, either way.
        PostCase{.name = "UploadDiscardingRemoveRefused",
                 .upload = true,
                 .xopt = kRemove | kDiscard,
                 .code = VREL_E_USAGE,
                 .left = kTree,
                 .message = kRefusedDiscard},
        PostCase{.name = "DownloadDiscardingRemoveRefused",
                 .xopt = kRemove | kDiscard,
                 .code = VREL_E_USAGE,
                 .left = kTree,
                 .message = kRefusedDiscard},
        PostCase{.name = "DownloadDiscardingArchiveRefused",
                 .xopt = kArchive | kDiscard,
                 .archive = "arch",
                 .code = VREL_E_USAGE,
                 .left = kTree,
                 .archived = {"a/", "a/old.txt"},
                 .message = kRefusedDiscard},
        // A client that says it discards only on its way to zvcp (an older client, a relay):
        // zvcp refuses it too.
        PostCase{.name = "DownloadRequestTurnedDiscardingRefused",
                 .xopt = kRemove,
                 .code = VREL_E_USAGE,
                 .left = kTree,
                 .message = kRefusedDiscard,
                 .relay = Relay::request_discards},
        // A file at the archive name stays, and so does the sent file that would replace it.
        PostCase{.name = "UploadArchiveNameTaken",
                 .upload = true,
                 .xopt = kArchive,
                 .archive = "arch",
                 .left = {"a/", "a/b/", "a/e/", "a/x.txt"},
                 .archived = kArchiveTaken,
                 .taken = true,
                 .log = kTakenLog},
        PostCase{.name = "DownloadArchiveNameTaken",
                 .xopt = kArchive,
                 .archive = "arch",
                 .left = {"a/", "a/b/", "a/e/", "a/x.txt"},
                 .archived = kArchiveTaken,
                 .taken = true,
                 .log = kTakenLog},
        PostCase{.name = "UploadArchiveInsideTheTree",
                 .upload = true,
                 .xopt = kArchive,
                 .archive = "src/a/arch",
                 .left = kArchivedInside,
                 .archived = {"a/", "a/b/", "a/b/c.txt", "a/old.txt", "a/x.txt"},
                 .log = "the archive folder sent files are moved into"},
        PostCase{.name = "DownloadArchiveInsideTheTree",
                 .xopt = kArchive,
                 .archive = "src/a/arch",
                 .left = kArchivedInside,
                 .archived = {"a/", "a/b/", "a/b/c.txt", "a/old.txt", "a/x.txt"},
                 .log = "the archive folder sent files are moved into"},
        // The top folder is the uploading client's to remove only when it asked: a server's
        // answer that says so is not taken. A download asking it is granted by the echo.
        PostCase{.name = "UploadAnswerAskingTopFolderNotTaken",
                 .upload = true,
                 .xopt = kRemove | kEmptyDirs,
                 .left = {"a/"},
                 .relay = Relay::answer_removes_top},
        PostCase{.name = "DownloadAskingTopFolderGranted",
                 .xopt = kRemove | kEmptyDirs,
                 .rmtop = true,
                 .left = {},
                 .relay = Relay::answer_removes_top}),
    zvtest::CaseName());

// A file that only part of arrives from a session: the share of a file large enough to be split
// between the two sessions of a multi-session transfer, or a byte range. Asked to remove or
// archive its sources, neither session does for such a file, since the other share may still
// be on its way (or may never be sent): one after the other as at once, the file arrives whole
// and its source stays where it was, logged.
struct ShareCase {
    const char *name;
    bool upload;   // the clients send their own source (else zvcp sends its own)
    uint32_t xopt; // kRemove or kArchive
    bool at_once;  // the sessions run at the same time (else one after the other)
    bool range;    // one session that sends a byte range, instead of two shares
};

void PrintTo(const ShareCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpPostprocShare : public ZvcpPostproc, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ZvcpPostprocShare, TheSourceStaysUntilNoSessionSentItWhole) {
    const ShareCase &c = GetParam();
    constexpr uint64_t kFirst = 1000, kEnd = 20000; // the byte range
    const std::string data = zvtest::file_pattern(30 * 1408 + 100, 11);
    const std::string side = c.upload ? "local/" : "root/";
    tmp.write(side + "src/big", data);
    tmp.write(c.upload ? "root/in/.keep" : "local/in/.keep", "");
    write_server_conf(true);
    const unsigned sessions = c.range ? 1 : 2;
    std::vector<std::unique_ptr<zvtest::ZvcpRun>> runs;
    std::vector<zvtest::ZvcpEnds> ends;
    std::set<int> udp;
    for (unsigned i = 0; i < sessions; i++) {
        std::vector<std::string> args = {
            c.upload ? "dir=send" : "dir=recv",
            "src=" + (c.upload ? tmp.join("local/src/big") : std::string("/src/big")),
            "dst=" + (c.upload ? std::string("/in") : tmp.join("local/in")),
            "xopt=" + std::to_string(c.xopt),
            client_conf_,
            "deadline=100"};
        if (c.xopt & kArchive)
            args.push_back("archive=" + (c.upload ? tmp.join("local/arch") : std::string("/arch")));
        if (c.range) {
            args.push_back("range=" + std::to_string(kFirst) + ":" + std::to_string(kEnd));
        } else {
            // Split sessions carry no file checksum.
            for (const char *a : {"sessions=2", "threshold=4096", "csum=128"})
                args.push_back(a);
            args.push_back("index=" + std::to_string(i));
        }
        // Each session's zvcp takes a data port of its own.
        int u = zvtest::free_loopback_udp_port();
        while (udp.count(u) != 0)
            u = zvtest::free_loopback_udp_port();
        udp.insert(u);
        args.push_back("udp=" + std::to_string(u));
        runs.push_back(
            std::make_unique<zvtest::ZvcpRun>(ZV_TEST_PEER_PATH, args, tmp.join("server.conf"),
                                              tmp.join("zvcp" + std::to_string(i) + ".log")));
        if (!c.at_once)
            ends.push_back(runs.back()->finish());
    }
    if (c.at_once)
        for (auto &r : runs)
            ends.push_back(r->finish());
    std::string logs;
    for (zvtest::ZvcpEnds &r : ends)
        logs += r.client_log + "\n--- zvcp\n" + r.server_log + "\n=== next session\n";
    for (zvtest::ZvcpEnds &r : ends) {
        ASSERT_EQ("0", r.client["exit"]) << logs;
        EXPECT_EQ("0", r.client["final_error"]) << r.client["final_message"] << "\n" << logs;
        EXPECT_NE(std::string::npos, (c.upload ? r.client_log : r.server_log)
                                         .find(c.range ? "only a byte range of it was sent, the "
                                                         "source stays"
                                                       : "this session sent only its share of the "
                                                         "split file, the source stays"))
            << logs;
    }
    EXPECT_TRUE(data == tmp.read(side + "src/big")) << "the source changed or went\n" << logs;
    EXPECT_EQ(Set{}, tree(side + "arch")) << logs;
    const std::string got = tmp.read(c.upload ? "root/in/big" : "local/in/big");
    if (c.range) {
        ASSERT_GE(got.size(), kEnd) << logs;
        EXPECT_EQ(data.substr(kFirst, kEnd - kFirst), got.substr(kFirst, kEnd - kFirst)) << logs;
    } else {
        EXPECT_EQ(data.size(), got.size()) << logs;
        EXPECT_TRUE(data == got) << "the file did not arrive whole\n" << logs;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shares, ZvcpPostprocShare,
    ::testing::Values(ShareCase{"UploadRemoveOneAfterTheOther", true, kRemove, false, false},
                      ShareCase{"UploadRemoveAtOnce", true, kRemove, true, false},
                      ShareCase{"UploadArchiveAtOnce", true, kArchive, true, false},
                      ShareCase{"DownloadRemoveOneAfterTheOther", false, kRemove, false, false},
                      ShareCase{"DownloadRemoveAtOnce", false, kRemove, true, false},
                      ShareCase{"DownloadArchiveOneAfterTheOther", false, kArchive, false, false},
                      ShareCase{"UploadRangeRemove", true, kRemove, false, true},
                      ShareCase{"DownloadRangeArchive", false, kArchive, false, true}),
    zvtest::CaseName());

// A delete before or after the transfer is run by no session: the server does not answer it as
// granted (here a delete before), and the client gives up with the protocol's own text.
TEST_F(ZvcpPostproc, DeleteBeforeIsNotGranted) {
    make_tree("root/src", false);
    zvtest::ZvcpEnds r =
        run({"dir=recv", "src=/src/a", "dst=" + tmp.join("local/in"), "delete_before=1"});
    const std::string logs = r.client_log + "\n--- zvcp\n" + r.server_log;
    ASSERT_EQ("0", r.client["exit"]) << logs;
    EXPECT_NE("0", r.client["open"]) << logs;
    EXPECT_EQ(std::to_string(VREL_E_BAD_PROTOCOL), r.client["error"]) << logs;
    EXPECT_NE(std::string::npos,
              r.client_log.find("Server does not support delete-before-transfer: cannot continue"))
        << logs;
    EXPECT_NE(std::string::npos, r.server_log.find("asked for a delete before the transfer"))
        << logs;
    EXPECT_EQ(kTree, tree("root/src"));
    EXPECT_EQ(Set{}, tree("local/in"));
}

} // namespace

namespace {

// Whether |text| holds a management message of |type| about a file whose name ends in |leaf|
// (any message of the type when |leaf| is empty).
bool has_message(const std::string &text, const std::string &type, const std::string &leaf) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\n\n", at);
        const std::string msg = text.substr(at, end == std::string::npos ? end : end - at);
        if (msg.find("\nType: " + type + "\n") != std::string::npos &&
            (leaf.empty() || (msg.find(leaf + "\n") != std::string::npos &&
                              msg.find("\nFile: ") != std::string::npos)))
            return true;
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return false;
}

// A management client runs the paths of a persistent upload, which starts without any: it adds
// one, then another that it stops while it runs, then a last one, and lets the session end once
// its paths are done. The first and the last arrive; the stopped one fails with 90 and is not
// put in place.
TEST_F(ZvcpPostproc, ManagementAddsStopsAndEndsUploadPaths) {
    tmp.write("local/first.txt", "first");
    tmp.write("local/big", std::string(4u << 20, 'b')); /* some 8 s at 4 Mbit/s unless stopped */
    tmp.write("local/last.txt", "last");
    zvtest::MgmtListener lst;
    write_server_conf(true);
    zvtest::ZvcpRun run(ZV_TEST_PEER_PATH,
                        {"dir=send", "dst=/in", "persistent=1", "rate=4000000",
                         "mgmt=" + std::to_string(lst.port()), client_conf_, "deadline=100"},
                        tmp.join("server.conf"), tmp.join("zvcp.log"));
    zvtest::MgmtReader m(lst.accept_one());
    ASSERT_GE(m.fd(), 0);
    m.start();
    auto command = [&](const std::string &fields) {
        return m.send_text("VRELMGR 2\n" + fields + "\n");
    };
    auto seen = [&](const char *type, const char *leaf) {
        return m.wait_until([&](const std::string &t) { return has_message(t, type, leaf); });
    };
    EXPECT_TRUE(seen("SESSION", "")) << m.data();
    EXPECT_TRUE(command("Type: START\nSource: " + tmp.join("local/first.txt") + "\n"));
    EXPECT_TRUE(seen("STOP", "first.txt")) << m.data();
    EXPECT_TRUE(command("Type: START\nSource: " + tmp.join("local/big") + "\n"));
    EXPECT_TRUE(seen("STATS", "big")) << m.data();
    EXPECT_TRUE(command("Type: STOP\nSource: " + tmp.join("local/big") + "\n"));
    EXPECT_TRUE(seen("FILEERROR", "big")) << m.data();
    EXPECT_TRUE(command("Type: START\nSource: " + tmp.join("local/last.txt") + "\n"));
    EXPECT_TRUE(seen("STOP", "last.txt")) << m.data();
    EXPECT_TRUE(command("Type: DONE\nOperation: Linger\n"));
    zvtest::ZvcpEnds r = run.finish();
    const std::string logs = r.client_log + "\n--- zvcp\n" + r.server_log;
    ASSERT_EQ("0", r.client["exit"]) << logs;
    EXPECT_EQ("0", r.client["run"]) << logs;
    EXPECT_EQ(0, r.server_exit) << logs;
    EXPECT_EQ("first", tmp.read("root/in/first.txt")) << logs;
    EXPECT_EQ("last", tmp.read("root/in/last.txt")) << logs;
    struct stat st;
    EXPECT_NE(0, stat(tmp.join("root/in/big").c_str(), &st)) << logs;
    EXPECT_EQ(VREL_E_USER_ABORTED_TRANSFER,
              atoi(zvtest::report_stop_of_leaf(r.client, "big").c_str()))
        << logs;
}

} // namespace

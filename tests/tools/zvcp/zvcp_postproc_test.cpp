// Sources removed or archived after sending, in sessions between two processes over loopback
// TCP: a client peer and zvcp, the server program, serving a docroot shown as "/". Downloads
// ask the server to change its sources, uploads change the client's own. Each file that was sent
// goes (or moves into the archive, the path below its argument kept) at its stop, never its
// folder argument or a file not sent; a file that fails stays; the folders left empty go at the
// end of a session that went well. A server whose docroot the user may not write to refuses
// every such request at the open; a request no session carries out (a delete before or after
// the transfer) is not answered as granted, so the client gives up. A management client adds,
// stops and ends the paths of a persistent upload.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/ds_two_ends.h"
#include "support/mgmt_peer.h"
#include "support/temp_dir.h"
#include "support/zvcp_process.h"
#include "vrel_error.h"

namespace {

using Set = std::set<std::string>;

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

    zvtest::ZvcpEnds run(std::vector<std::string> args, bool writable = true) {
        write_server_conf(writable);
        args.push_back(client_conf_);
        args.push_back("deadline=100");
        zvtest::ZvcpRun run(ZV_TEST_PEER_PATH, args, tmp.join("server.conf"), tmp.join("zvcp.log"));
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

struct PostCase {
    const char *name;
    bool upload;   // the client sends its own sources (else zvcp sends its own)
    uint32_t xopt; // the option bits asked for
    bool archive;  // an archive folder is named
    bool rmtop;    // the top folder goes too when it ends up empty
    bool failing;  // a source that fails
    bool writable; // the server's docroot may be written to
    int code;      // the session's outcome at the client (0 done)
    Set left;      // what stays of the source tree
    Set archived;  // what the archive holds
};

void PrintTo(const PostCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpPostprocCase : public ZvcpPostproc, public ::testing::WithParamInterface<PostCase> {};

TEST_P(ZvcpPostprocCase, SourcesAsAskedAndAllowed) {
    const PostCase &c = GetParam();
    const std::string src = c.upload ? "local/src" : "root/src";
    make_tree(src, c.failing);
    std::vector<std::string> args = {
        c.upload ? "dir=send" : "dir=recv",
        "src=" + (c.upload ? tmp.join("local/src/a") : std::string("/src/a")),
        "dst=" + (c.upload ? std::string("/in") : tmp.join("local/in")),
        "xopt=" + std::to_string(c.xopt)};
    if (c.archive)
        args.push_back("archive=" + (c.upload ? tmp.join("local/arch") : std::string("/arch")));
    if (c.rmtop)
        args.push_back("rmtop=1");
    zvtest::ZvcpEnds r = run(args, c.writable);
    const std::string logs = r.client_log + "\n--- zvcp\n" + r.server_log;
    ASSERT_EQ("0", r.client["exit"]) << logs;
    EXPECT_EQ(std::to_string(c.code), r.client["final_error"]) << r.client["final_message"] << "\n"
                                                               << logs;
    EXPECT_EQ(c.left, tree(src)) << logs;
    EXPECT_EQ(c.archived, tree(c.upload ? "local/arch" : "root/arch")) << logs;
    const std::string in = c.upload ? "root/in" : "local/in";
    if (c.code == VREL_E_PERMISSION) {
        EXPECT_EQ(Set{}, tree(in));
        EXPECT_NE(std::string::npos, r.client["final_message"].find("Write access denied"))
            << r.client["final_message"];
    } else {
        EXPECT_EQ("c", tmp.read(in + "/a/b/c.txt")) << logs;
        EXPECT_EQ("x", tmp.read(in + "/a/x.txt")) << logs;
    }
    if (c.failing) {
        EXPECT_EQ(VREL_E_RESUME_FILE,
                  atoi(zvtest::report_stop_of_leaf(r.client, "bad.zevx").c_str()))
            << logs;
    }
}

const Set kFilesGone = {"a/", "a/b/", "a/e/"};
const Set kArchived = {"a/", "a/b/", "a/b/c.txt", "a/x.txt"};

INSTANTIATE_TEST_SUITE_P(
    Requests, ZvcpPostprocCase,
    ::testing::Values(
        PostCase{"DownloadRemoves", false, kRemove, false, false, false, true, 0, kFilesGone, {}},
        PostCase{"DownloadArchives", false, kArchive, true, false, false, true, 0, kFilesGone,
                 kArchived},
        PostCase{"DownloadRemovesEmptyFolders",
                 false,
                 kRemove | kEmptyDirs,
                 false,
                 false,
                 false,
                 true,
                 0,
                 {"a/"},
                 {}},
        PostCase{"DownloadRemovesEmptyFoldersAndTop",
                 false,
                 kRemove | kEmptyDirs,
                 false,
                 true,
                 false,
                 true,
                 0,
                 {},
                 {}},
        // The failed file stays; the session failed, so no folder goes.
        PostCase{"DownloadFailedFileStaysNoFolderGoes",
                 false,
                 kRemove | kEmptyDirs,
                 false,
                 false,
                 true,
                 true,
                 VREL_E_RESUME_FILE,
                 {"a/", "a/b/", "a/b/bad.zevx", "a/e/"},
                 {}},
        PostCase{"UploadRemoves", true, kRemove, false, false, false, true, 0, kFilesGone, {}},
        PostCase{"UploadArchives", true, kArchive, true, false, false, true, 0, kFilesGone,
                 kArchived},
        PostCase{"NoWriteRightsRemove",
                 false,
                 kRemove,
                 false,
                 false,
                 false,
                 false,
                 VREL_E_PERMISSION,
                 kTree,
                 {}},
        PostCase{"NoWriteRightsArchive",
                 false,
                 kArchive,
                 true,
                 false,
                 false,
                 false,
                 VREL_E_PERMISSION,
                 kTree,
                 {}},
        PostCase{"NoWriteRightsEmptyFolders",
                 false,
                 kEmptyDirs,
                 false,
                 false,
                 false,
                 false,
                 VREL_E_PERMISSION,
                 kTree,
                 {}}),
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

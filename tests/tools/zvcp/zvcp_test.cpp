// Sessions between two processes over loopback TCP: the real data-session client (a test peer)
// and zvcp, the server program, whose standard input and output are the accepted control
// connection. What the server refuses reaches the client with the server's code; an AddPath
// changes nothing the session was admitted with; a received file's mode under default settings
// keeps the server's creation mask and gains no write bits from the peer; a node that validates
// uploads asks its validation service about each file and keeps none it was not allowed; a
// client whose own checks fail at the open ends it with their code before a word goes to zvcp.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/ds_peer.h"
#include "support/loopback_port.h"
#include "support/ds_two_ends.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/validation_service.h"
#include "support/zvcp_process.h"
#include "vrel_error.h"

namespace {

using Ends = zvtest::ZvcpEnds;

class ZvcpSession : public ::testing::Test {
protected:
    void SetUp() override { conf_ = zvtest::ds_loopback_conf(tmp); }

    // Runs the client peer with |args| against a zvcp started for its connection, with the
    // configuration |server_conf| (empty: the client's).
    Ends run(std::vector<std::string> args, const std::string &server_conf = "") {
        args.push_back(conf_);
        zvtest::ZvcpRun run(ZV_TEST_PEER_PATH, args,
                            server_conf.empty() ? tmp.join("zevora.conf") : server_conf,
                            tmp.join("zvcp.log"));
        return run.finish();
    }

    zvtest::TempDir tmp;
    std::string conf_; // the client's argument "conf=<file>"
};

// The last line of |log| that holds |key|.
std::string last_line_with(const std::string &log, const std::string &key) {
    size_t at = log.rfind(key);
    if (at == std::string::npos)
        return "";
    size_t start = log.rfind('\n', at);
    size_t end = log.find('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

// A request the server refuses while it reads it (here a destination it cannot even strip for
// its log) is answered like any refusal: the client's result carries the server's code and
// reason, not a broken connection.
TEST_F(ZvcpSession, RefusalFoundInTheRequestReachesTheClient) {
    tmp.write("src/a.txt", "a");
    Ends r = run({"dir=send", "src=" + tmp.join("src/a.txt"), "dst=zz://[oops/x"});
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    EXPECT_NE("0", r.client["open"]);
    EXPECT_EQ("2", r.client["error"]) << r.client["message"] << "\n"
                                      << r.client_log << "\n"
                                      << r.server_log;
    EXPECT_NE(std::string::npos, r.client["message"].find("Unable to build stripped destination"))
        << r.client["message"];
    EXPECT_EQ(1, r.server_exit) << r.server_log;
}

// A download whose list travels in chunks: the request carries the first, and an AddPath
// written raw once the session is open carries the last, with a 10 Gbit/s target rate and cap,
// a policy, another UUID and a token besides its path. The server takes the path and nothing
// else: its session ends with the rate and the identity it was admitted with.
TEST_F(ZvcpSession, AddPathNeverChangesTheAdmittedSession) {
    /* Paths long enough that the list does not fit the request: the rest follows in AddPath. */
    const std::string dir = "src/" + std::string(200, 'd');
    std::string list;
    for (int i = 0; i < 200; i++) {
        char name[32];
        snprintf(name, sizeof(name), "/f%03d", i);
        tmp.write(dir + name, std::string(100 + i, 'x'));
        list += tmp.join(dir + name) + "\n";
    }
    tmp.write("list", list);
    ASSERT_EQ(0, mkdir(tmp.join("dst").c_str(), 0755));
    Ends r = run({"dir=recv", "list=" + tmp.join("list"), "dst=" + tmp.join("dst"),
                  "rate=100000000", "inject=1"});
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.client["sourcelist"]) << r.client_log;
    ASSERT_EQ("0", r.client["list_end"]) << "the list must not fit the request";
    ASSERT_EQ("0", r.client["open"]) << r.client["message"] << "\n" << r.server_log;
    EXPECT_EQ("1", r.client["injected"]);
    EXPECT_EQ("0", r.client["final_error"]) << r.client["final_message"] << "\n"
                                            << r.client_log << "\n"
                                            << r.server_log;
    EXPECT_EQ(0, r.server_exit) << r.server_log;
    EXPECT_NE(std::string::npos,
              r.server_log.find("Session TLV type 17 not taken from AddPath - possible malicious "
                                "attack"))
        << r.server_log;
    const std::string params = last_line_with(r.server_log, "VREL Session Params");
    ASSERT_FALSE(params.empty()) << r.server_log;
    EXPECT_NE(std::string::npos, params.find(" targetrate=100000000 ")) << params;
    EXPECT_NE(std::string::npos, params.find("uuid=6b1e3d4c-5a6b-7988-a9ba-cbdcedfe0f1a "))
        << params;
    EXPECT_EQ(std::string::npos, r.server_log.find("targetrate=10000000000")) << r.server_log;
    /* The request's chunk and the injected path arrived (the injected AddPath ends the list). */
    struct stat st;
    ASSERT_EQ(0, stat(tmp.join("dst/f000").c_str(), &st));
    EXPECT_EQ(100, st.st_size);
}

// Under default settings the server keeps its creation mask, and a source that is writable for
// everyone does not land so: the peer's mode brings no group or other write.
TEST_F(ZvcpSession, ReceivedFileModeUnderDefaultSettings) {
    tmp.write("src/open.txt", "for everyone");
    ASSERT_EQ(0, chmod(tmp.join("src/open.txt").c_str(), 0666));
    ASSERT_EQ(0, mkdir(tmp.join("dst").c_str(), 0755));
    mode_t saved = umask(022); /* zvcp inherits it */
    Ends r = run({"dir=send", "src=" + tmp.join("src/open.txt"), "dst=" + tmp.join("dst")});
    umask(saved);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.client["open"]) << r.client["message"] << "\n" << r.server_log;
    EXPECT_EQ("0", r.client["final_error"]) << r.client["final_message"] << "\n" << r.server_log;
    EXPECT_EQ(0, r.server_exit) << r.server_log;
    struct stat st;
    ASSERT_EQ(0, stat(tmp.join("dst/open.txt").c_str(), &st)) << r.server_log;
    EXPECT_EQ(0644u, st.st_mode & 0777u);
    EXPECT_EQ("for everyone", tmp.read("dst/open.txt"));
}

namespace {

// A source changed while it is sent, with zvcp at the other end, as a user meets it: zvcp sends
// it to a downloading client, or receives it from an uploading one. A 3 MiB file goes at
// 8 Mbit/s with a small one after it; once 1.2 MB of it moved (about 1.2 s in), the client
// rewrites it in place, cuts one byte off its end or appends to it, on the disk both ends share.
// The file fails with 59 ("file modified or truncated" in the sender's log), nothing is left
// under its final name, and the small file after it arrives. The file's text and the session's
// verdict name the one cause: code 59, "Disk read failed: the source changed while it was sent".
struct ZvcpChange {
    const char *name;
    const char *dir;    // the client's direction
    const char *change; // as zvtest::peer_change_file takes it
    uint64_t trim;
};

void PrintTo(const ZvcpChange &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpSourceChanged : public ZvcpSession, public ::testing::WithParamInterface<ZvcpChange> {};

TEST_P(ZvcpSourceChanged, FileFailsWith59AndNothingIsLeftUnderItsName) {
    const ZvcpChange &c = GetParam();
    const std::string subject = zvtest::file_pattern(3u << 20, 90);
    const std::string small = zvtest::file_pattern(64u << 10, 91);
    tmp.write("src/subject", subject);
    tmp.write("src/small", small);
    tmp.write("dst/.keep", "");
    Ends r = run({std::string("dir=") + c.dir, "src=" + tmp.join("src/subject"),
                  "src2=" + tmp.join("src/small"), "dst=" + tmp.join("dst"), "rate=8000000",
                  std::string("change=") + c.change, "change_after=1200000",
                  "file=" + tmp.join("src/subject"), "trim=" + std::to_string(c.trim)});
    const std::string logs = r.client_log + "\n--- zvcp\n" + r.server_log;
    ASSERT_EQ("0", r.client["exit"]) << logs;
    ASSERT_EQ("0", r.client["open"]) << logs;
    ASSERT_EQ("0", r.client["change_rc"]) << logs;
    EXPECT_EQ(0, r.server_exit) << logs;
    const std::string stop = zvtest::report_stop_of_leaf(r.client, "subject");
    EXPECT_EQ(VREL_E_DISK_READ, stop.empty() ? -1 : atoi(stop.c_str())) << stop << logs;
    EXPECT_EQ(0, atoi(zvtest::report_stop_of_leaf(r.client, "small").c_str())) << logs;
    // The sender says why, in its log; the file's report and the session's verdict name the
    // change at both ends, after the code's own text.
    const bool download = std::string(c.dir) == "recv";
    EXPECT_NE(std::string::npos,
              (download ? r.server_log : r.client_log).find("file modified or truncated"))
        << logs;
    const std::string cause =
        std::string(vrel_errno2str(VREL_E_DISK_READ)) + ": " + VREL_SOURCE_CHANGED_TEXT;
    EXPECT_NE(std::string::npos, stop.find(cause)) << stop;
    EXPECT_EQ(std::to_string(VREL_E_DISK_READ), r.client["final_error"]) << logs;
    EXPECT_NE(std::string::npos, r.client["final_message"].find(cause))
        << r.client["final_message"];
    struct stat st;
    EXPECT_NE(0, stat(tmp.join("dst/subject").c_str(), &st)) << "something under the final name";
    EXPECT_TRUE(tmp.read("dst/small") == small);
}

INSTANTIATE_TEST_SUITE_P(Changes, ZvcpSourceChanged,
                         ::testing::Values(ZvcpChange{"DownloadRewritten", "recv", "rewrite", 0},
                                           ZvcpChange{"DownloadTrimmedByOne", "recv", "trim", 1},
                                           ZvcpChange{"DownloadGrown", "recv", "grow", 0},
                                           ZvcpChange{"UploadRewritten", "send", "rewrite", 0},
                                           ZvcpChange{"UploadTrimmedByOne", "send", "trim", 1},
                                           ZvcpChange{"UploadGrown", "send", "grow", 0}),
                         zvtest::CaseName());

} // namespace

namespace {

// A node whose administrator names a validation service (transfer/validation_uri): zvcp asks
// it about each uploaded file at its start and stop, and keeps only a file it allowed. A
// refusal, a service that does not answer within the node's session time-out, and a node that
// cannot switch validation on (a URL too long for it) each fail the upload with 108 and a text
// that says why, at both ends; the file is not kept. Only an allowed file arrives.
enum class Service { accepts, refuses, mute, unusable };

struct ValidationCase {
    const char *name;
    Service service;
    bool refused_at_open;    // the server refuses the session (108) instead of the file
    const char *stop;        // the file's stop at the client, "<code>|<text>" (how it begins)
    int final_error;         // the client's session result
    const char *server_says; // a line of zvcp's log
};

void PrintTo(const ValidationCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpValidation : public ZvcpSession, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(ZvcpValidation, UploadIsKeptOnlyWhenTheServiceAllowsIt) {
    const ValidationCase &c = GetParam();
    constexpr int kTimeoutSec = 4; // the node's bound on the service's answer
    zvtest::ValidationService service;
    std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/";
    switch (c.service) {
    case Service::accepts:
        service.reply(200, "");
        break;
    case Service::refuses:
        service.reply(403, R"({"error":{"code":7,"message":"not for this node"}})");
        break;
    case Service::mute:
        service.mute();
        break;
    case Service::unusable:
        url += std::string(2100, 'p');
        break;
    }
    tmp.write("zvcp.conf",
              "<CONF version=\"2\"><default><session_timeout_sec>" +
                  std::to_string(c.service == Service::mute ? kTimeoutSec : 60) +
                  "</session_timeout_sec><authorization><transfer><in><value>allow</value></in>"
                  "<out><value>allow</value></out></transfer></authorization><transfer>"
                  "<validation_uri>" +
                  url +
                  "</validation_uri><protocol_options><bind_ip_address>127.0.0.1"
                  "</bind_ip_address></protocol_options></transfer></default></CONF>");
    tmp.write("src/a.txt", "validate me");
    tmp.write("dst/.keep", "");
    // The silent service's case fails by the node's own bound, which its text names: the default
    // minute would have held it longer.
    Ends r = run({"dir=send", "src=" + tmp.join("src/a.txt"), "dst=" + tmp.join("dst")},
                 tmp.join("zvcp.conf"));
    const std::string logs = r.client_log + "\n--- zvcp\n" + r.server_log;
    ASSERT_EQ("0", r.client["exit"]) << logs;
    EXPECT_EQ(c.refused_at_open, r.client["open"] != "0") << r.client["message"] << logs;
    EXPECT_EQ(c.refused_at_open ? 1 : 0, r.server_exit) << logs;
    EXPECT_NE(std::string::npos, r.server_log.find(c.server_says)) << logs;

    // Kept whole when allowed; else nothing at all (no target, in-progress or resume file).
    std::set<std::string> left;
    zvtest::list_files(tmp.join("dst"), "", left);
    const std::set<std::string> want_left = c.service == Service::accepts
                                                ? std::set<std::string>{".keep", "a.txt"}
                                                : std::set<std::string>{".keep"};
    EXPECT_EQ(want_left, left) << logs;
    if (c.service == Service::accepts) {
        EXPECT_EQ("validate me", tmp.read("dst/a.txt"));
    }
    const std::string target = tmp.join("dst/a.txt");

    // What the service was asked: about the target at its start, and at its stop once allowed.
    std::vector<std::string> asked;
    for (const auto &seen : service.seen()) {
        EXPECT_EQ(target, seen.file);
        asked.push_back(seen.startstop);
    }
    const std::vector<std::string> want =
        c.service == Service::accepts    ? std::vector<std::string>{"start", "stop"}
        : c.service == Service::unusable ? std::vector<std::string>{}
                                         : std::vector<std::string>{"start"};
    EXPECT_EQ(want, asked) << logs;

    if (c.refused_at_open) {
        EXPECT_EQ(std::to_string(c.final_error), r.client["error"]) << logs;
        EXPECT_NE(std::string::npos, r.client["message"].find("file validation is off"))
            << r.client["message"];
    } else {
        const std::string stop = zvtest::report_stop_of_leaf(r.client, "a.txt");
        EXPECT_EQ(0u, stop.rfind(c.stop, 0)) << stop << logs;
        EXPECT_EQ(std::to_string(c.final_error), r.client["final_error"]) << logs;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Services, ZvcpValidation,
    ::testing::Values(
        ValidationCase{"Accepts", Service::accepts, false, "0|", 0, "Validation successful"},
        ValidationCase{"Refuses", Service::refuses, false, "108|Destination: not for this node",
                       108, "Start validation"},
        ValidationCase{"NeverAnswers", Service::mute, false,
                       "108|Destination: Validation service did not answer within 4 s", 108,
                       "did not answer within 4 s"},
        ValidationCase{"CannotBeSwitchedOn", Service::unusable, true, "", 108,
                       "no validation service can be asked"}),
    zvtest::CaseName());

} // namespace

namespace {

// What the client finds wrong with its own session while it opens it - its authorisation, its
// storage, a move of the sources with no folder to move them into, a source it cannot stat, a
// destination it cannot receive into - ends the open there: the open returns the code it
// recorded, with its text, before a word goes to zvcp. zvcp reads no request and ends, nothing
// arrives anywhere and the sources stay as they were.
struct OwnCheckCase {
    const char *name;
    std::vector<std::string> args; // the client's, besides its conf; "@" stands for the test's
                                   // folder
    int code;                      // what the open returns and records
    const char *message;           // how the recorded text begins
};

void PrintTo(const OwnCheckCase &c, std::ostream *os) {
    *os << c.name;
}

class ZvcpOwnCheck : public ZvcpSession, public ::testing::WithParamInterface<OwnCheckCase> {};

TEST_P(ZvcpOwnCheck, OpenStopsBeforeTheRequest) {
    const OwnCheckCase &c = GetParam();
    tmp.write("src/a.txt", "a"); // the client's sources
    tmp.write("far/a.txt", "f"); // zvcp's
    tmp.write("plain", "p");     // a file where a download would need a folder
    std::vector<std::string> args;
    for (std::string a : c.args) {
        const size_t at = a.find('@');
        if (at != std::string::npos)
            a.replace(at, 1, tmp.path());
        args.push_back(a);
    }
    Ends r = run(args);
    const std::string logs = r.client_log + "\n--- zvcp\n" + r.server_log;
    ASSERT_EQ("0", r.client["exit"]) << logs;
    EXPECT_EQ(std::to_string(c.code), r.client["open"]) << logs;
    EXPECT_EQ(std::to_string(c.code), r.client["error"]) << logs;
    EXPECT_EQ(0u, r.client["message"].rfind(c.message, 0)) << r.client["message"];
    EXPECT_EQ(0u, r.client.count("run")) << logs;
    EXPECT_EQ(std::to_string(c.code), r.client["final_error"]) << logs;
    EXPECT_EQ(r.client["message"], r.client["final_message"]);
    // zvcp met the end of the connection where a request would be: no session started there,
    // and it ended as for any session it could not accept.
    EXPECT_NE(std::string::npos, r.server_log.find("Failed to read Open Session Request header"))
        << logs;
    EXPECT_EQ(std::string::npos, r.server_log.find("VREL Session Start")) << logs;
    EXPECT_EQ(1, r.server_exit) << logs;
    std::set<std::string> left;
    zvtest::list_tree(tmp.path(), "", left, true);
    std::erase_if(left, [](const std::string &name) { return name.rfind("zvcp.", 0) == 0; });
    EXPECT_EQ(
        (std::set<std::string>{"far/", "far/a.txt", "plain", "src/", "src/a.txt", "zevora.conf"}),
        left)
        << logs;
    EXPECT_EQ("a", tmp.read("src/a.txt"));
    EXPECT_EQ("f", tmp.read("far/a.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ZvcpOwnCheck,
    ::testing::Values(OwnCheckCase{"UploadMoveWithoutArchiveFolder",
                                   {"dir=send", "src=@/src/a.txt", "dst=@/in", "xopt=0x1000000"},
                                   VREL_E_USAGE,
                                   "Move after transfer requires an archive folder"},
                      OwnCheckCase{"UploadSourceCannotBeStated",
                                   {"dir=send", "src=@/src/none", "dst=@/in"},
                                   VREL_E_SOURCE_STAT,
                                   "No such file or directory"},
                      OwnCheckCase{
                          "UploadSourcesOfTwoSchemes",
                          {"dir=send", "src=@/src/a.txt", "src2=s3://bucket/b.txt", "dst=@/in"},
                          VREL_E_MIXED_SOURCE_SCHEMES,
                          "All source paths must start with the same URI schema"},
                      OwnCheckCase{"UploadTokenRefused",
                                   {"dir=send", "src=@/src/a.txt", "dst=@/in", "token=not-a-token"},
                                   VREL_E_MGMT_AUTH_REFUSED,
                                   "Unknown authentication method"},
                      OwnCheckCase{"DownloadIntoUrlWithoutStorage",
                                   {"dir=recv", "src=@/far/a.txt", "dst=s3://bucket/in"},
                                   VREL_E_SESSION_INTERNAL,
                                   "Session initiation failed"},
                      OwnCheckCase{"DownloadIntoAFile",
                                   {"dir=recv", "src=@/far/a.txt", "dst=@/plain"},
                                   VREL_E_DST_MUST_BE_DIR,
                                   "Destination path already exists but is not a directory"},
                      OwnCheckCase{"DownloadTokenRefused",
                                   {"dir=recv", "src=@/far/a.txt", "dst=@/in", "token=not-a-token"},
                                   VREL_E_MGMT_AUTH_REFUSED,
                                   "Unknown authentication method"}),
    zvtest::CaseName());

} // namespace

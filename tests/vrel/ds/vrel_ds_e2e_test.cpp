// Transfers between two processes through the whole stack: loopback TCP control, UDP data,
// the session services, the data sessions and the data threads of each end.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "authtoken_chunked.h"
#include "pvcl.h"
#include "pvcl_direct.h"
#include "support/loopback_port.h"
#include "support/background_call.h"
#include "support/case_name.h"
#include "support/foreign_listener.h"
#include "support/ds_two_ends.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/vrel_svc_auth_fixture.h"
#include "support/validation_service.h"
#include "vrel_error.h"

namespace {

namespace fs = std::filesystem;

struct Ends {
    zvtest::PeerReport server, client;
    std::string server_log, client_log;
};

struct Options {
    const char *dir = "send";
    int cipher = 0;
    int loss = 0; // percent dropped by the receiving end
    uint64_t rate = 200000000;
    uint64_t abort_after = 0;
    uint16_t validator_port = 0; // the server validates files against this loopback service
    bool validator_off = false;  // and yet never switches validation on (vrel_validator_init)
    unsigned threshold_kb = 0;   // and asks once this many KiB of a file arrived (0: never)
    std::string persistent;      // the client adds the paths of this file once it runs
    std::string cover;           // the client's upload token covers the paths of this file
    std::string token_key;       // the server admits uploads only with a token of this key
    const char *in_value = "";   // the policy value for uploads ("": "token" with |token_key|)
    std::string token;           // the client presents this transfer token
    std::string tags;            // and these tags
    std::string list;            // the client reads its sources from this file, in chunks
    std::string server_options;  // elements of <server> (the node database, say)
    std::string dbroot;          // the product root below which the server finds its password
    std::string cancel;          // the client, receiving, cancels the files whose name holds it
    uint64_t cancel_after = 0;   // once this many bytes moved
    bool adaptive = false;       // the client's session adapts its rate up to |rate|
    std::string storage;         // a receiving server writes through a storage instance here
    std::string storage_conf;    // the configuration's storage settings (elements of <default>)
    std::string partial;         // the partial-file suffix of both ends (empty: none)
    unsigned timeout_s = 0;      // both ends' session time-out (0: the default)
    unsigned stats_interval = 0; // seconds between each end's statistics lines (0: default)
    unsigned give_up = 0;        // the client stops a session still running after this long (s)
    std::string server_root;     // the server's docroot, a storage URI (empty: none)
    std::string server_secret;   // and its at-rest pass phrase (empty: none)
    unsigned deadline_s = 0;     // each end is ended after this many seconds (0: never)
    std::string range;           // the client moves only these bytes, "<first>:<end>"
    std::string filepass;        // the client's at-rest pass phrase (empty: none)
    const char *at_rest = "";    // with it: "encrypt" an upload, "decrypt" a download
    bool hold_start = false;     // the client's event thread is held at its first file's start
};

Ends run_ends(const zvtest::TempDir &tmp, const std::string &src, const std::string &dst,
              const Options &o) {
    const std::string in_value = o.in_value[0] != '\0' ? o.in_value
                                 : o.token_key.empty() ? "allow"
                                                       : "token";
    std::string defaults = o.storage_conf; // elements of <default> the case adds
    if (o.timeout_s != 0)
        defaults +=
            "<session_timeout_sec>" + std::to_string(o.timeout_s) + "</session_timeout_sec>";
    if (!o.partial.empty())
        defaults += "<file_system><partial_file_suffix>" + o.partial +
                    "</partial_file_suffix></file_system>";
    tmp.write("zevora.conf",
              "<CONF version=\"2\">" +
                  (o.server_options.empty() ? std::string()
                                            : "<server>" + o.server_options + "</server>") +
                  "<default><authorization><transfer><in><value>" + in_value +
                  "</value></in><out><value>allow</value></out></transfer>" +
                  (o.token_key.empty()
                       ? std::string()
                       : "<token><encryption_key>" + o.token_key + "</encryption_key></token>") +
                  "</authorization><transfer>" +
                  (o.validator_port != 0
                       ? "<validation_uri>http://127.0.0.1:" + std::to_string(o.validator_port) +
                             "/</validation_uri><validation_threshold_kb>" +
                             std::to_string(o.threshold_kb) + "</validation_threshold_kb>"
                       : std::string()) +
                  (o.stats_interval != 0
                       ? "<log_stats_interval>" + std::to_string(o.stats_interval) +
                             "</log_stats_interval>"
                       : std::string()) +
                  "<protocol_options>"
                  "<bind_ip_address>127.0.0.1</bind_ip_address></protocol_options></transfer>" +
                  defaults + "</default></CONF>");
    const std::string conf = "conf=" + tmp.join("zevora.conf");
    std::string server_conf = conf;
    if (!o.server_root.empty()) {
        // The server alone stores below its docroot, encrypted at rest under its pass phrase.
        tmp.write("server.conf",
                  "<CONF version=\"2\"><default><file_system><access><paths><path><absolute>" +
                      o.server_root +
                      "</absolute><show_as>/</show_as></path></paths></access></file_system>"
                      "<authorization><transfer><in><value>allow</value></in><out><value>allow"
                      "</value></out></transfer></authorization><transfer>" +
                      (o.server_secret.empty()
                           ? std::string()
                           : "<encryption><content_protection_secret>" + o.server_secret +
                                 "</content_protection_secret></encryption>") +
                      "<protocol_options><bind_ip_address>127.0.0.1</bind_ip_address>"
                      "</protocol_options></transfer></default></CONF>");
        server_conf = "conf=" + tmp.join("server.conf");
    }
    const bool server_receives = std::string(o.dir) == "send";
    std::vector<std::string> sargs = {"role=server", server_conf};
    if (server_receives && o.loss != 0)
        sargs.push_back("loss=" + std::to_string(o.loss));
    if (o.validator_port != 0 && !o.validator_off)
        sargs.push_back("validate=1");
    if (!o.storage.empty())
        sargs.push_back("storage=" + o.storage);
    if (!o.server_root.empty())
        sargs.push_back("modules=1");
    if (o.deadline_s != 0)
        sargs.push_back("deadline=" + std::to_string(o.deadline_s));
    if (!o.dbroot.empty())
        sargs.push_back("dbroot=" + o.dbroot);
    zvtest::LocalPair unused;
    zvtest::PeerProcess server(ZV_TEST_PEER_PATH, sargs, unused.fd[0], {});
    Ends r;
    const uint16_t port = server.port();
    if (port == 0) {
        r.server_log = server.log();
        return r;
    }
    std::vector<std::string> cargs = {"role=client",
                                      conf,
                                      std::string("dir=") + o.dir,
                                      "src=" + src,
                                      "dst=" + dst,
                                      "port=" + std::to_string(port),
                                      "udp=" + std::to_string(zvtest::free_loopback_udp_port()),
                                      "cipher=" + std::to_string(o.cipher),
                                      "rate=" + std::to_string(o.rate)};
    if (!server_receives && o.loss != 0)
        cargs.push_back("loss=" + std::to_string(o.loss));
    if (o.abort_after != 0)
        cargs.push_back("abort_after=" + std::to_string(o.abort_after));
    if (!o.persistent.empty())
        cargs.push_back("persistent=" + o.persistent);
    if (!o.cover.empty())
        cargs.push_back("cover=" + o.cover);
    if (!o.token.empty())
        cargs.push_back("token=" + o.token);
    if (!o.tags.empty())
        cargs.push_back("tags=" + o.tags);
    if (!o.list.empty())
        cargs.push_back("list=" + o.list);
    if (!o.cancel.empty()) {
        cargs.push_back("cancel=" + o.cancel);
        cargs.push_back("cancel_after=" + std::to_string(o.cancel_after));
    }
    if (o.adaptive)
        cargs.push_back("adaptive=1");
    if (o.give_up != 0)
        cargs.push_back("give_up=" + std::to_string(o.give_up));
    if (o.deadline_s != 0)
        cargs.push_back("deadline=" + std::to_string(o.deadline_s));
    if (!o.range.empty())
        cargs.push_back("range=" + o.range);
    if (!o.filepass.empty()) {
        cargs.push_back("filepass=" + o.filepass);
        cargs.push_back(std::string("at_rest=") + o.at_rest);
    }
    if (o.hold_start)
        cargs.push_back("hold_start=1");
    zvtest::PeerProcess client(ZV_TEST_PEER_PATH, cargs, unused.fd[0], {});
    zvtest::finish_ends(r, client, server);
    return r;
}

// The sizes that matter at block edges (a 1408-byte block on loopback), and several MiB.
const std::vector<std::pair<std::string, size_t>> kTree = {
    {"tree/empty", 0},          {"tree/one", 1},
    {"tree/sub/block", 1408},   {"tree/sub/block-1", 1407},
    {"tree/sub/block+1", 1409}, {"tree/sub/deeper/big", (3u << 20) + 17},
};

void make_tree(const zvtest::TempDir &tmp, const std::string &root) {
    for (const auto &f : kTree) {
        std::string data(f.second, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>((i * 131 + f.second) & 0xff);
        tmp.write(root + "/" + f.first, data);
    }
}

// Each received file equals its source byte for byte, as cmp sees them.
void expect_same_tree(const std::string &from, const std::string &to) {
    for (const auto &f : kTree) {
        const std::string a = from + "/" + f.first, b = to + "/" + f.first;
        struct stat st;
        ASSERT_EQ(stat(b.c_str(), &st), 0) << b << " missing";
        const std::string cmd = "cmp -s '" + a + "' '" + b + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << b << " differs from " << a;
    }
}

void expect_clean(Ends &r) {
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    EXPECT_EQ("0", r.client["open"]) << r.client["message"] << "\n" << r.client_log;
    EXPECT_EQ("1", r.server["accepted"]) << r.server_log;
    EXPECT_EQ("0", r.client["run"]) << r.client["message"] << "\n" << r.client_log;
    EXPECT_EQ("0", r.server["run"]) << r.server["message"] << "\n" << r.server_log;
    EXPECT_EQ("96", r.client["state"]);
    EXPECT_EQ("0", r.client["final_error"]) << r.client_log;
    EXPECT_EQ("0", r.server["final_error"]) << r.server_log;
}

struct UploadCase {
    const char *name;
    int cipher;
    int loss;
};

class DsE2eUpload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(DsE2eUpload, TreeArrivesByteIdentical) {
    const UploadCase &c = GetParam();
    zvtest::TempDir tmp;
    make_tree(tmp, "src");
    tmp.write("dst/.keep", "");
    Options o;
    o.cipher = c.cipher;
    o.loss = c.loss;
    Ends r = run_ends(tmp, tmp.join("src/tree"), tmp.join("dst"), o);
    expect_clean(r);
    expect_same_tree(tmp.join("src"), tmp.join("dst"));
    // The receiver counts each byte that reached a file once, retransmissions included.
    size_t total = 0;
    for (const auto &f : kTree)
        total += f.second;
    EXPECT_EQ(std::to_string(total), r.server["file_bytes"]);
    if (c.loss != 0) {
        EXPECT_NE("0", r.server["dropped"]) << "the loss filter dropped nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DsE2eUpload,
                         ::testing::Values(UploadCase{"Plain", 0, 0}, UploadCase{"Aes128", 1, 0},
                                           UploadCase{"TwoPercentLoss", 0, 2},
                                           UploadCase{"Aes128WithLoss", 1, 2}),
                         [](const ::testing::TestParamInfo<UploadCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(DsE2e, DownloadOfATreeEveryFileCompared) {
    zvtest::TempDir tmp;
    make_tree(tmp, "src");
    tmp.write("dst/.keep", "");
    Options o;
    o.dir = "recv";
    Ends r = run_ends(tmp, tmp.join("src/tree"), tmp.join("dst"), o);
    expect_clean(r);
    expect_same_tree(tmp.join("src"), tmp.join("dst"));
}

// A storage instance on |root| with the at-rest pass phrase |secret|, as the server's own.
struct AtRest {
    AtRest(const std::string &root, const char *secret) {
        over = {"transfer_encryption_content_protection_secret", secret, nullptr};
        pvcl_init_params_t p = {};
        p.docroot = root.c_str();
        p.overrides = over.data();
        ok = pvcl_create(&pvcl, pvcl_direct_init, &p, nullptr) == 0 && pvcl != nullptr;
    }
    ~AtRest() {
        if (pvcl != nullptr)
            pvcl_dispose(&pvcl);
    }
    // |path|'s plain content through the layer, or "<error n>".
    std::string read(const std::string &path) {
        size_t len = 8u << 20;
        std::string buf(len, '\0');
        int rc = pvcl_file_contents(pvcl, path.c_str(), &len, buf.data(), 0);
        return rc == 0 ? buf.substr(0, len) : "<error " + std::to_string(rc) + ">";
    }
    std::vector<const char *> over;
    pvcl_t *pvcl = nullptr;
    bool ok = false;
};

constexpr const char *kSecret = "correct horse";

struct AtRestCase {
    const char *name;
    int cipher; // without a cipher every file ends in a checksum block, with one it does not
};

void PrintTo(const AtRestCase &c, std::ostream *os) {
    *os << c.name;
}

class DsE2eAtRest : public ::testing::TestWithParam<AtRestCase> {};

// A tree with an empty file goes up to a server that stores files encrypted at rest and comes
// back down: every file arrives both ways, both ends' runs succeed, what is stored is no clear
// text and reads back whole through the server's storage layer under its pass phrase, and the
// key records stay on the server.
TEST_P(DsE2eAtRest, TreeWithAnEmptyFileGoesUpAndComesBack) {
    zvtest::TempDir tmp;
    make_tree(tmp, "src");
    tmp.write("dst/.keep", "");
    tmp.write("back/.keep", "");
    Options o;
    o.cipher = GetParam().cipher;
    o.server_root = "file://" + tmp.join("dst");
    o.server_secret = kSecret;
    o.deadline_s = 180;
    Ends r = run_ends(tmp, tmp.join("src/tree"), "/", o);
    ASSERT_EQ("0", r.server["modules"]) << r.server_log;
    expect_clean(r);
    {
        AtRest rest(tmp.join("dst"), kSecret);
        ASSERT_TRUE(rest.ok);
        for (const auto &f : kTree) {
            const std::string plain = tmp.read("src/" + f.first);
            EXPECT_EQ(rest.read(f.first), plain) << f.first;
            if (f.second >= 16) {
                EXPECT_NE(tmp.read("dst/" + f.first), plain) << f.first << " stored in clear";
            }
        }
    }
    struct stat st;
    ASSERT_EQ(stat(tmp.join("dst/tree/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    o.dir = "recv";
    Ends d = run_ends(tmp, "/tree", tmp.join("back"), o);
    expect_clean(d);
    expect_same_tree(tmp.join("src"), tmp.join("back"));
    std::set<std::string> got, want = {".keep"};
    zvtest::list_files(tmp.join("back"), "", got);
    for (const auto &f : kTree)
        want.insert(f.first);
    EXPECT_EQ(want, got);
}

INSTANTIATE_TEST_SUITE_P(Cases, DsE2eAtRest,
                         ::testing::Values(AtRestCase{"Plain", 0}, AtRestCase{"Aes128", 1}),
                         zvtest::CaseName());

// A download from a server whose files were stored by its own storage layer under its pass
// phrase: the empty one, which the layer keeps without a key record, arrives as well.
TEST(DsE2eAtRestLayer, DownloadOfFilesTheLayerStored) {
    zvtest::TempDir tmp;
    tmp.write("dst/.keep", "");
    tmp.write("srv/.keep", "");
    {
        AtRest rest(tmp.join("srv"), kSecret);
        ASSERT_TRUE(rest.ok);
        ASSERT_EQ(pvcl_dir_create(rest.pvcl, "tree/sub", nullptr, 1, nullptr), 0);
        for (const auto &f : kTree) {
            if (f.second > (1u << 20))
                continue; // small files only: the front writes them whole
            std::string data(f.second, '\0');
            for (size_t i = 0; i < data.size(); i++)
                data[i] = static_cast<char>((i * 131 + f.second) & 0xff);
            ASSERT_EQ(pvcl_file_create(rest.pvcl, f.first.c_str(), nullptr, data.data(),
                                       data.size(), nullptr),
                      0)
                << f.first;
        }
        struct stat st;
        ASSERT_NE(stat(tmp.join("srv/tree/empty.zev-meta").c_str(), &st), 0)
            << "an empty file has no key record";
    }
    make_tree(tmp, "plain"); // what the client must end up with
    Options o;
    o.dir = "recv";
    o.server_root = "file://" + tmp.join("srv");
    o.server_secret = kSecret;
    o.deadline_s = 180;
    Ends r = run_ends(tmp, "/tree", tmp.join("dst"), o);
    ASSERT_EQ("0", r.server["modules"]) << r.server_log;
    expect_clean(r);
    for (const auto &f : kTree) {
        if (f.second > (1u << 20))
            continue;
        const std::string cmd =
            "cmp -s '" + tmp.join("plain/" + f.first) + "' '" + tmp.join("dst/" + f.first) + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << f.first << " differs or is missing";
    }
}

// The sender's event thread held up (an application's slow callback) while the receiver has
// told the result of a file: the transmitter's end of that file waits behind the held thread,
// and until the thread marks it the work loop has nothing to do. It waits, woken when the mark
// comes, instead of running pass after pass (hundreds of thousands a second); the file and the
// session end well.
TEST(DsE2e, SenderWaitsWhileTheEventThreadIsHeld) {
    zvtest::TempDir tmp;
    tmp.write("src/file", std::string(100000, 'h'));
    tmp.write("dst/.keep", "");
    Options o;
    o.hold_start = true;
    Ends r = run_ends(tmp, tmp.join("src/file"), tmp.join("dst"), o);
    expect_clean(r);
    ASSERT_EQ("1", r.client["notified"]) << r.client_log;
    EXPECT_LT(zvtest::report_num(r.client, "held_passes"), 100) << r.client_log;
    EXPECT_EQ(tmp.read("dst/file"), std::string(100000, 'h'));
}

/* A stop from another thread mid-transfer: both ends end, report it, and keep no full file. */
TEST(DsE2e, AbortMidTransferEndsCleanly) {
    zvtest::TempDir tmp;
    tmp.write("src/big", std::string(32u << 20, 'x'));
    tmp.write("dst/.keep", "");
    Options o;
    o.rate = 20000000; // 32 MiB take about 13 s at this rate: the stop comes first
    o.abort_after = 1u << 20;
    Ends r = run_ends(tmp, tmp.join("src/big"), tmp.join("dst"), o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    EXPECT_EQ("0", r.client["stop"]) << r.client_log;
    EXPECT_NE("0", r.client["run"]);
    EXPECT_NE("0", r.client["final_error"]);
    EXPECT_NE("96", r.client["state"]);
    EXPECT_EQ("0", r.client["close"]);
    EXPECT_NE("0", r.server["final_error"]) << "the receiver did not hear of the stop";
    struct stat st;
    if (stat(tmp.join("dst/big").c_str(), &st) == 0) {
        EXPECT_LT(st.st_size, static_cast<off_t>(32u << 20));
    }
}

using zvtest::list_files;

// The validation service refuses one file of an upload, at its start, at its stop or once a
// threshold of it arrived: that file is not kept (no target, no in-progress or resume file),
// every other file arrives whole, the session goes on to its end, and the refusal is
// reported with the file on both ends and as each end's result once it closes.
struct RefusalCase {
    const char *name;
    const char *startstop; // the request the service refuses
    const char *file;      // the refused file, below the tree's root
    unsigned threshold_kb;
    int code;         // the refused file's engine error
    const char *text; // and its text as the receiver reports it
    uint64_t rate;    // the client's rate in bits per second (0: the default)
    size_t extra;     // bytes of "tree/first", a file beside the tree's own (0: none)
};

class DsE2eValidation : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DsE2eValidation, RefusedFileIsNotKept) {
    const RefusalCase &c = GetParam();
    zvtest::ValidationService service;
    service.reply(200, "");
    service.refuse(c.startstop, std::string("/") + c.file, 403,
                   R"({"error":{"code":7,"message":"not for this node"}})");
    zvtest::TempDir tmp;
    make_tree(tmp, "src");
    // The tree's top-level files go before those of its sub-folders, so a file here is
    // followed by most of the tree.
    std::vector<std::pair<std::string, size_t>> files = kTree;
    if (c.extra != 0) {
        files.emplace_back("tree/first", c.extra);
        std::string data(c.extra, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>((i * 7 + 3) & 0xff);
        tmp.write("src/tree/first", data);
    }
    tmp.write("dst/.keep", "");
    Options o;
    o.validator_port = service.port();
    o.threshold_kb = c.threshold_kb;
    if (c.rate != 0)
        o.rate = c.rate;
    Ends r = run_ends(tmp, tmp.join("src/tree"), tmp.join("dst"), o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    ASSERT_EQ("0", r.server["validator"]) << r.server_log;
    EXPECT_EQ("0", r.client["open"]) << r.client["message"] << "\n" << r.client_log;

    // What the receiver keeps: every file but the refused one, and nothing else.
    const std::string refused = std::string("tree/") + c.file;
    std::set<std::string> want = {".keep"};
    for (const auto &f : files)
        if (f.first != refused)
            want.insert(f.first);
    std::set<std::string> got;
    list_files(tmp.join("dst"), "", got);
    EXPECT_EQ(want, got);
    for (const auto &f : files) {
        if (f.first == refused)
            continue;
        const std::string cmd =
            "cmp -s '" + tmp.join("src/" + f.first) + "' '" + tmp.join("dst/" + f.first) + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << f.first << " differs";
    }

    // The service was asked about each file with its name.
    std::set<std::string> asked;
    for (const auto &seen : service.seen())
        if (seen.startstop == "start")
            asked.insert(seen.file);
    for (const auto &f : files)
        EXPECT_EQ(asked.count(tmp.join("dst/" + f.first)), 1u) << f.first;

    // The refusal: the file's error on both ends; the session itself runs to its end.
    const std::string code = std::to_string(c.code);
    EXPECT_EQ(code + "|" + c.text, r.server["file_stop:" + tmp.join("dst/" + refused)])
        << r.server_log;
    EXPECT_EQ("0", r.server["run"]) << r.server_log;
    EXPECT_EQ("0", r.client["run"]) << r.client_log;
    EXPECT_EQ("96", r.client["state"]) << r.client_log;
    // Closed, each end's result is the one failed file's code.
    EXPECT_EQ(code, r.server["final_error"]) << r.server_log;
    EXPECT_EQ(code, r.client["final_error"]) << r.client_log;
    const std::string client_stop = r.client["file_stop:" + tmp.join("src/" + refused)];
    EXPECT_EQ(code, client_stop.substr(0, client_stop.find('|'))) << r.client_log;
    for (const auto &f : files) {
        if (f.first == refused)
            continue;
        EXPECT_EQ("0", r.server["file_stop:" + tmp.join("dst/" + f.first)].substr(0, 1)) << f.first;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DsE2eValidation,
    ::testing::Values(
        RefusalCase{"AtStart", "start", "sub/block+1", 0, 108, "not for this node", 0, 0},
        RefusalCase{"AtStop", "stop", "sub/block+1", 0, 109, "not for this node", 0, 0},
        // The threshold is the file's size in KiB cut down: met only once all of the file is
        // in, so the refusal never races the file's blocks.
        RefusalCase{"AtThreshold", "running", "sub/deeper/big", 3072, 110,
                    "Threshold validation failed", 0, 0},
        // A slow client and a small threshold: the refusal arrives while most of the file is
        // still to be sent, and both ends skip the rest of it and go on with the files after
        // it.
        RefusalCase{"MidTransferThreshold", "running", "first", 64, 110,
                    "Threshold validation failed", 10000000, 2u << 20}),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// A server program that accepts sessions without switching validation on refuses the upload of
// a user whose files are to be validated at its open, with 108 and the reason at both ends: the
// service is never asked and nothing is written.
TEST(DsE2eValidationOff, UploadRefusedAtTheOpen) {
    zvtest::ValidationService service;
    service.reply(200, "");
    zvtest::TempDir tmp;
    tmp.write("src/a", "never validated");
    tmp.write("dst/.keep", "");
    Options o;
    o.validator_port = service.port();
    o.validator_off = true;
    Ends r = run_ends(tmp, tmp.join("src/a"), tmp.join("dst"), o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    EXPECT_EQ("-1", r.server["validator"]);
    EXPECT_NE("0", r.client["open"]) << r.client_log;
    for (auto *end : {&r.client, &r.server}) {
        EXPECT_EQ(std::to_string(VREL_E_VALIDATION_START), (*end)["error"])
            << r.client_log << "\n--- server\n"
            << r.server_log;
        EXPECT_NE(std::string::npos, (*end)["message"].find("file validation is off"))
            << (*end)["message"];
    }
    EXPECT_TRUE(service.seen().empty());
    std::set<std::string> left;
    list_files(tmp.join("dst"), "", left);
    EXPECT_EQ(std::set<std::string>{".keep"}, left);
}

// A cancel by name on the receiving end while a large file is under way, as a management
// request gives it: the files whose name holds the text stop with "user aborted transfer",
// every other file arrives whole, and the session runs to its end; a text no file's name holds
// changes nothing, and the receiver says that it found none.
struct CancelCase {
    const char *name;
    const char *text;
    bool hits; // the text names "tree/first"
};

class DsE2eCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(DsE2eCancel, OnlyTheNamedFileStops) {
    const CancelCase &c = GetParam();
    zvtest::TempDir tmp;
    make_tree(tmp, "src");
    // A top-level file goes before the sub-folders: most of the tree follows it.
    std::vector<std::pair<std::string, size_t>> files = kTree;
    files.emplace_back("tree/first", 4u << 20);
    std::string data(4u << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>((i * 7 + 3) & 0xff);
    tmp.write("src/tree/first", data);
    tmp.write("dst/.keep", "");
    Options o;
    o.dir = "recv";
    o.rate = 10000000; // "first" takes over 3 s: the cancel comes while it runs
    o.cancel = c.text;
    o.cancel_after = 256u << 10;
    Ends r = run_ends(tmp, tmp.join("src/tree"), tmp.join("dst"), o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    EXPECT_EQ("0", r.client["open"]) << r.client["message"] << "\n" << r.client_log;
    EXPECT_EQ("0", r.client["cancel"]) << r.client_log;

    const std::string cancelled = c.hits ? "tree/first" : "";
    for (const auto &f : files) {
        const std::string stop = r.client["file_stop:" + tmp.join("dst/" + f.first)];
        if (f.first == cancelled) {
            EXPECT_EQ(std::to_string(VREL_E_USER_ABORTED_TRANSFER), stop.substr(0, stop.find('|')))
                << r.client_log;
            continue;
        }
        EXPECT_EQ("0", stop.substr(0, stop.find('|'))) << f.first << "\n" << r.client_log;
        const std::string cmd =
            "cmp -s '" + tmp.join("src/" + f.first) + "' '" + tmp.join("dst/" + f.first) + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << f.first << " differs";
    }
    EXPECT_EQ(c.hits, r.client_log.find("could not find any matching xfers") == std::string::npos)
        << r.client_log;
    if (c.hits) {
        // The sender hears of it and ends the file with the same code.
        const std::string stop = r.server["file_stop:" + tmp.join("src/" + cancelled)];
        EXPECT_EQ(std::to_string(VREL_E_USER_ABORTED_TRANSFER), stop.substr(0, stop.find('|')))
            << r.server_log;
    }
    // The session itself runs to its end on both sides, and a file the user cancelled is no
    // failure of it.
    EXPECT_EQ("0", r.client["run"]) << r.client["message"] << "\n" << r.client_log;
    EXPECT_EQ("0", r.server["run"]) << r.server["message"] << "\n" << r.server_log;
    EXPECT_EQ("96", r.client["state"]) << r.client_log;
    EXPECT_EQ("0", r.client["final_error"]) << r.client_log;
    EXPECT_EQ("0", r.server["final_error"]) << r.server_log;
}

INSTANTIATE_TEST_SUITE_P(Cases, DsE2eCancel,
                         ::testing::Values(CancelCase{"NamedFile", "tree/first", true},
                                           CancelCase{"NoSuchName", "tree/no-such-file", false}),
                         [](const ::testing::TestParamInfo<CancelCase> &i) {
                             return std::string(i.param.name);
                         });

/*
 * A persistent upload under a transfer token: the receiving server checks every item the
 * client adds while the session runs against the token, before it makes anything for it. A
 * file or a folder the token does not cover is refused with EACCES and leaves nothing behind
 * (no folder, no file, no resume record), whether the server writes its files itself or
 * through a storage instance; the files it covers arrive whole, and the session goes on to its
 * end, its result the refused items' code on both ends.
 */
struct TokenCase {
    const char *name;
    bool storage; // the server writes through a storage instance over <tmp>/store
};

class DsE2eToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(DsE2eToken, RefusesWhatItDoesNotCoverBeforeMakingAnything) {
    const TokenCase &c = GetParam();
    zvtest::TempDir tmp;
    // Where the files land, the destination the client names, and the folder the server
    // names the files by (a storage instance's paths are its own, below its root).
    const std::string land = c.storage ? "store/up" : "dst";
    const std::string dst = c.storage ? "file://store/up" : tmp.join(land);
    const std::string named = c.storage ? "/up" : dst;
    const std::vector<std::string> names = {"a.bin", "b.bin", "sub", "c.bin"};
    std::string sources, covered;
    for (size_t i = 0; i < names.size(); i++) {
        std::string data(20000 + i * 3000, '\0');
        for (size_t k = 0; k < data.size(); k++)
            data[k] = static_cast<char>((k * 13 + i) & 0xff);
        // "sub" is a folder with one file: neither is covered.
        tmp.write("src/" + names[i] + (names[i] == "sub" ? "/d.bin" : ""), data);
        sources += tmp.join("src/" + names[i]) + "\n";
        if (names[i] == "a.bin" || names[i] == "c.bin")
            covered += named + "/" + names[i] + "\n";
    }
    tmp.write(land + "/.keep", "");
    tmp.write("sources", sources);
    tmp.write("covered", covered);
    Options o;
    o.persistent = tmp.join("sources");
    o.cover = tmp.join("covered");
    o.token_key = "key-of-the-test-node";
    if (c.storage)
        o.storage = tmp.join("store");
    Ends r = run_ends(tmp, tmp.join("src"), dst, o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    ASSERT_EQ("0", r.client["token"]) << r.client["token_reason"];
    EXPECT_EQ("0", r.client["open"]) << r.client["message"] << "\n" << r.client_log;
    EXPECT_EQ("1", r.server["accepted"]) << r.server_log;
    if (c.storage) {
        EXPECT_EQ("0", r.server["storage"]) << r.server_log;
    }
    EXPECT_EQ("4", r.client["added"]) << r.client_log;
    EXPECT_EQ("0", r.client["end_arg"]);

    std::set<std::string> got;
    zvtest::list_tree(tmp.join(land), "", got, true);
    EXPECT_EQ((std::set<std::string>{".keep", "a.bin", "c.bin"}), got) << r.server_log;
    for (const char *name : {"a.bin", "c.bin"}) {
        EXPECT_TRUE(tmp.read(std::string("src/") + name) == tmp.read(land + "/" + name))
            << name << " differs";
    }

    // EACCES: the engine's permission code, with the system's text.
    const std::string code = std::to_string(VREL_E_PERMISSION);
    for (const char *name : {"b.bin", "sub", "sub/d.bin"}) {
        EXPECT_EQ(code + "|Destination: " + strerror(EACCES),
                  r.server["file_stop:" + named + "/" + name])
            << name << "\n"
            << r.server_log;
    }
    for (const char *name : {"a.bin", "c.bin"}) {
        EXPECT_EQ("0", r.server["file_stop:" + named + "/" + name].substr(0, 1)) << r.server_log;
        EXPECT_EQ("0", r.client["file_stop:" + tmp.join("src/") + name].substr(0, 1))
            << r.client_log;
    }
    const std::string client_stop = r.client["file_stop:" + tmp.join("src/b.bin")];
    EXPECT_EQ(code, client_stop.substr(0, client_stop.find('|'))) << r.client_log;
    EXPECT_EQ("0", r.client["run"]) << r.client_log;
    EXPECT_EQ("0", r.server["run"]) << r.server_log;
    EXPECT_EQ(code, r.server["final_error"]) << r.server_log;
    EXPECT_EQ(code, r.client["final_error"]) << r.client_log;
}

INSTANTIATE_TEST_SUITE_P(Cases, DsE2eToken,
                         ::testing::Values(TokenCase{"Local", false}, TokenCase{"Storage", true}),
                         [](const ::testing::TestParamInfo<TokenCase> &i) {
                             return std::string(i.param.name);
                         });

/*
 * A persistent upload into a folder the server's own user renames and remakes, then removes
 * and remakes, between two of the session's files: each next file lands in the folder the name
 * leads to now, never in the one that moved (where it used to land, reported arrived), and
 * never fails for the one that is gone (70 "No such file or directory" until 32 other folders
 * had pushed it out of the receiver's table).
 */
TEST(DsE2e, PersistentUploadFollowsAFolderRemadeByItsName) {
    zvtest::TempDir tmp;
    for (const char *name : {"a", "b", "c"})
        tmp.write(std::string("src/") + name, std::string(3000, *name));
    tmp.write("dst/.keep", "");
    tmp.write("sources", tmp.join("src/a") + "\nwait=" + tmp.join("go1") + "\n" +
                             tmp.join("src/b") + "\nwait=" + tmp.join("go2") + "\n" +
                             tmp.join("src/c") + "\n");
    // The server's user, between the files: each step once the file before it arrived.
    auto arrived = [&](const std::string &rel) {
        for (int i = 0; i < 30000 && access(tmp.join(rel).c_str(), F_OK) != 0; i++)
            usleep(1000);
        return access(tmp.join(rel).c_str(), F_OK) == 0;
    };
    std::thread user([&] {
        if (!arrived("dst/a"))
            return;
        fs::rename(tmp.join("dst"), tmp.join("renamed"));
        fs::create_directory(tmp.join("dst"));
        tmp.write("go1", "");
        if (!arrived("dst/b"))
            return;
        fs::rename(tmp.join("dst/b"), tmp.join("b_seen"));
        // "b" stands once it is linked into place; its in-progress name goes a moment later.
        std::error_code ec;
        for (int i = 0; i < 30000 && !fs::remove(tmp.join("dst"), ec); i++)
            usleep(1000);
        fs::create_directory(tmp.join("dst"));
        tmp.write("go2", "");
    });
    Options o;
    o.persistent = tmp.join("sources");
    Ends r = run_ends(tmp, tmp.join("src"), tmp.join("dst"), o);
    user.join();
    expect_clean(r);
    EXPECT_EQ("3", r.client["added"]) << r.client_log;
    EXPECT_TRUE(fs::exists(tmp.join("renamed/a")));
    EXPECT_FALSE(fs::exists(tmp.join("renamed/b"))) << "the next file went into the moved folder";
    EXPECT_TRUE(tmp.read("b_seen") == std::string(3000, 'b')) << "b not in the remade folder";
    EXPECT_TRUE(tmp.read("dst/c") == std::string(3000, 'c')) << "c not in the remade folder\n"
                                                             << r.server_log;
    for (const char *name : {"a", "b", "c"}) {
        EXPECT_EQ("0", r.server["file_stop:" + tmp.join("dst/") + name].substr(0, 1))
            << name << "\n"
            << r.server_log;
    }
}

// Entries in |dir| (0 when it cannot be listed).
size_t entries(const std::string &dir) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        n++;
    return n;
}

/*
 * With the partial-file suffix ".part", a file "x" written under "x.part" and then, once that
 * in-progress file stands, a user's file "x.part" in the same persistent upload: the second
 * waits for "x" to go in place, however long past the session's time-out that takes, and both
 * arrive. Once "x" outlasted the time-out it used to be answered as a target that exists (71),
 * though only the session's own in-progress file stood there.
 */
TEST(DsE2e, AUsersPartialNamedFileWaitsForTheInProgressFileOfItsName) {
    zvtest::TempDir tmp;
    const std::string x(6u << 20, 'x');
    tmp.write("src/x", x);
    tmp.write("src/x.part", "the user's x.part\n");
    tmp.write("dst/.keep", "");
    tmp.write("sources", tmp.join("src/x") + "\nwait=" + tmp.join("dst/x.part") + "\n" +
                             tmp.join("src/x.part") + "\n");
    Options o;
    o.persistent = tmp.join("sources");
    o.partial = ".part";
    o.timeout_s = 8;
    o.rate = 4000000; // "x" takes some 12 s, past the time-out, and "x.part" waits for it
    Ends r = run_ends(tmp, tmp.join("src"), tmp.join("dst"), o);
    expect_clean(r);
    EXPECT_EQ("2", r.client["added"]) << r.client_log;
    EXPECT_TRUE(tmp.read("dst/x") == x) << r.server_log;
    EXPECT_EQ("the user's x.part\n", tmp.read("dst/x.part")) << r.server_log;
    for (const char *name : {"x", "x.part"})
        EXPECT_EQ("0", r.server["file_stop:" + tmp.join("dst/") + name].substr(0, 1))
            << name << "\n"
            << r.server_log;
    EXPECT_EQ(3u, entries(tmp.join("dst"))) << "something left beside .keep, x and x.part";
}

/*
 * A local user moves a folder of the destination out of it, and makes a new one by its name,
 * while a download of many small files is under way: the files the receiver decides after the
 * move land in the new folder, not in the moved one (where they used to, all but the first few,
 * reported arrived); only those already decided in it, a handful the receiver's queues hold,
 * end there. Every file arrives in one of the two.
 */
TEST(DsE2e, DownloadDoesNotFollowAFolderMovedOut) {
    zvtest::TempDir tmp;
    constexpr size_t kFiles = 300;
    for (size_t i = 0; i < kFiles; i++)
        tmp.write("src/tree/sub/f" + std::to_string(i), std::string(600, 'x'));
    tmp.write("dst/.keep", "");
    fs::create_directory(tmp.join("outside"));
    std::atomic<bool> moved{false};
    std::atomic<size_t> at_move{0};
    std::thread user([&] {
        for (int i = 0; i < 60000 && entries(tmp.join("dst/tree/sub")) < 20; i++)
            usleep(1000);
        // In one step, the folder out and an empty one in its place: an item decided between a
        // rename and a mkdir would fail for want of its folder.
        std::error_code ec;
        fs::create_directory(tmp.join("outside/moved"), ec);
        const bool swapped =
            !ec && renameat2(AT_FDCWD, tmp.join("dst/tree/sub").c_str(), AT_FDCWD,
                             tmp.join("outside/moved").c_str(), RENAME_EXCHANGE) == 0;
        at_move = entries(tmp.join("outside/moved"));
        moved = swapped;
    });
    Options o;
    o.dir = "recv";
    o.rate = 1000000;   // the files take a few seconds, so that most arrive after the move
    o.deadline_s = 120; // each end, should it hang
    Ends r = run_ends(tmp, tmp.join("src/tree"), tmp.join("dst"), o);
    user.join();
    expect_clean(r);
    ASSERT_TRUE(moved.load());
    const size_t landed = entries(tmp.join("outside/moved"));
    ASSERT_LT(at_move.load(), kFiles / 2) << "the download ended too soon";
    EXPECT_LE(landed - at_move.load(), kFiles / 4)
        << landed << " files in the moved folder, " << at_move.load() << " when it moved";
    EXPECT_EQ(kFiles, landed + entries(tmp.join("dst/tree/sub")));
}

// What a new pipe holds, the peers' output pipe among them (bytes).
size_t pipe_capacity() {
    int p[2];
    if (pipe(p) != 0)
        return 65536;
    const int n = fcntl(p[0], F_GETPIPE_SZ);
    close(p[0]);
    close(p[1]);
    return n > 0 ? static_cast<size_t>(n) : 65536;
}

// The reported stops in |r| whose code is 0.
size_t stops_done(const zvtest::PeerReport &r) {
    size_t n = 0;
    for (const auto &kv : r)
        if (kv.first.rfind("file_stop:", 0) == 0 && kv.second.rfind("0|", 0) == 0)
            n++;
    return n;
}

/*
 * Many small files, either way: each end reports every file's stop, and the session ends
 * cleanly on both. Each end prints a line per stop from its event thread, half as much again
 * as its output pipe holds (long names keep the files few): an end left unread stops at a line
 * with the stops after it unreported, and a sender's loop ends only once every stop is
 * reported, so the session would never close.
 */
struct ManyCase {
    const char *name;
    const char *dir; // the client's direction
};

void PrintTo(const ManyCase &c, std::ostream *os) {
    *os << c.name;
}

class DsE2eMany : public ::testing::TestWithParam<ManyCase> {};

TEST_P(DsE2eMany, EveryStopReportedOnBothEnds) {
    zvtest::TempDir tmp;
    const std::string filler(200, 'n');
    size_t files = 0;
    // The line holds the file's path, so its name alone counts short.
    for (size_t bytes = 0; bytes < pipe_capacity() * 3 / 2; files++) {
        const std::string name = "f" + std::to_string(files) + filler;
        bytes += strlen("file_stop:") + name.size();
        tmp.write("src/many/" + name, std::string(600, 'x'));
    }
    tmp.write("dst/.keep", "");
    Options o;
    o.dir = GetParam().dir;
    o.deadline_s = 120; // each end, should it hang
    Ends r = run_ends(tmp, tmp.join("src/many"), tmp.join("dst"), o);
    expect_clean(r);
    EXPECT_EQ(files, stops_done(r.server)) << r.server_log;
    EXPECT_EQ(files, stops_done(r.client)) << r.client_log;
    EXPECT_EQ(files, entries(tmp.join("dst/many")));
}

INSTANTIATE_TEST_SUITE_P(Cases, DsE2eMany,
                         ::testing::Values(ManyCase{"Download", "recv"},
                                           ManyCase{"Upload", "send"}),
                         zvtest::CaseName());

// The figures after |field| ("rate t/m/c=" ...) in each periodic statistics line of |side|
// ("Sender" or "Receiver") in |log|, in the order logged.
std::vector<std::vector<uint64_t>> logged_rates(const std::string &log, const std::string &side,
                                                const std::string &field) {
    std::vector<std::vector<uint64_t>> out;
    for (const std::string &line : zvtest::log_lines_with(log, side + " bl ")) {
        const size_t f = line.find(" " + field, line.find(side + " bl "));
        if (f == std::string::npos)
            continue;
        std::vector<uint64_t> figures;
        const char *p = line.c_str() + f + 1 + field.size();
        for (char *next = nullptr;; p = next + 1) {
            figures.push_back(strtoull(p, &next, 10));
            if (next == p || *next != '/')
                break;
        }
        out.push_back(figures);
    }
    return out;
}

// The figure after "|key| " in |side|'s closing "Session Statistics [Sender]" (or
// "[Receiver]") line of |log|; 0 when there is none.
uint64_t session_figure(const std::string &log, const std::string &side, const std::string &key) {
    const size_t line = log.find("Session Statistics [" + side + "]");
    if (line == std::string::npos)
        return 0;
    const size_t end = log.find('\n', line);
    const size_t at = log.find(" " + key + " ", line);
    if (at == std::string::npos || (end != std::string::npos && at > end))
        return 0;
    return strtoull(log.c_str() + at + key.size() + 2, nullptr, 10);
}

/*
 * An upload to a server that writes through a storage instance of its own (an accepting
 * application's protocol handler), its writer paced by the configuration:
 *  - paced far below the session's target rate, the storage's write queue fills, the
 *    receiver's rate control proposes what the storage takes, and the sender slows down to
 *    it: over the session it sends at a small part of its target. A sender that kept its
 *    target instead sends most blocks again, those the receiver had no room for, and its
 *    average stays near the target (69 of 80 Mbit/s with the storage's rate control off);
 *  - unpaced, the storage never asks the session for less than its target;
 * and either way the file arrives whole and the session ends cleanly. Each end logs its
 * statistics every second: the sender "rate t/m/c=" (target, minimum, the rate it paces at),
 * the receiver "rate t/m/c/n/vl/vr/r=" (..., the rate it asks for, the network's, two virtual
 * links' and the storage's proposals). The proposals swing between a trickle and nearly the
 * target as the queue drains and fills, so a line a second may catch any of them: the slow
 * case is judged by the sender's whole-session figures instead.
 */
struct StorageCase {
    const char *name;
    uint64_t disk_bps; // the storage writer's pace (0: unpaced)
};

void PrintTo(const StorageCase &c, std::ostream *os) {
    *os << c.name;
}

class DsE2eStorageRate : public ::testing::TestWithParam<StorageCase> {};

TEST_P(DsE2eStorageRate, SenderFollowsTheReceiversStorage) {
    const StorageCase &c = GetParam();
    constexpr uint64_t target = 80000000;
    zvtest::TempDir tmp;
    // About three seconds of writing at the slow pace; a few tenths of one at the target.
    std::string data(3u << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>((i * 29 + i / 4096) & 0xff);
    tmp.write("src/big", data);
    tmp.write("store/up/.keep", "");
    Options o;
    o.rate = target;
    o.adaptive = true;
    o.storage = tmp.join("store");
    o.stats_interval = 1;
    // Well inside the harness's bound on a silent peer, so that a session that never ends
    // reports itself.
    o.give_up = 50;
    // 64 KiB chunks, at most 16 waiting for the writer; the storage's rate control acts once
    // more than 2 wait and aims at 4.
    o.storage_conf =
        "<pvcl><chunk_size>65536</chunk_size><max_mem>1048576</max_mem>" +
        (c.disk_bps != 0 ? "<max_thr_wbps>" + std::to_string(c.disk_bps) + "</max_thr_wbps>"
                         : std::string()) +
        "</pvcl><file_system><storage_rc><buf_min>2</buf_min>"
        "<buf_target>4</buf_target></storage_rc></file_system>";
    Ends r = run_ends(tmp, tmp.join("src/big"), "file://store/up", o);
    EXPECT_EQ("", r.client["gave_up"]) << "the session never ended\n" << r.server_log;
    expect_clean(r);
    EXPECT_EQ("0", r.server["storage"]) << r.server_log;
    EXPECT_TRUE(tmp.read("store/up/big") == data) << "the file did not arrive intact";

    const auto sent = logged_rates(r.client_log, "Sender", "rate t/m/c=");
    const auto asked = logged_rates(r.server_log, "Receiver", "rate t/m/c/n/vl/vr/r=");
    ASSERT_FALSE(sent.empty()) << r.client_log;
    ASSERT_FALSE(asked.empty()) << r.server_log;
    for (const auto &l : sent)
        ASSERT_EQ(3u, l.size()) << r.client_log;
    for (const auto &l : asked)
        ASSERT_EQ(7u, l.size()) << r.server_log;
    if (c.disk_bps != 0) {
        const uint64_t bytes = session_figure(r.client_log, "Sender", "tx_bytes");
        const uint64_t micros = session_figure(r.client_log, "Sender", "tx_time");
        ASSERT_NE(0u, micros) << r.client_log;
        EXPECT_LE(bytes * 8 * 1000000 / micros, target / 4)
            << "the sender never slowed down to the storage\n"
            << r.client_log << r.server_log;
    } else {
        uint64_t storage_low = UINT64_MAX;
        for (const auto &l : asked)
            storage_low = std::min(storage_low, l[6]);
        EXPECT_EQ(target, storage_low) << "an unpaced storage held the session back\n"
                                       << r.server_log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DsE2eStorageRate,
                         ::testing::Values(StorageCase{"SlowDisk", 8000000},
                                           StorageCase{"UnpacedDisk", 0}),
                         [](const ::testing::TestParamInfo<StorageCase> &i) {
                             return std::string(i.param.name);
                         });

// ---- Split and ranged transfers ------------------------------------------------------------

// The block of a session on loopback; the sizes below are laid out in it.
constexpr uint64_t kBlock = 1408;

// Where |got| first differs from |want| (empty when they are equal), for a failure's message.
std::string difference(const std::string &got, const std::string &want) {
    if (got == want)
        return "";
    const size_t n = std::min(got.size(), want.size());
    size_t at = std::mismatch(got.begin(), got.begin() + n, want.begin()).first - got.begin();
    uint64_t differing =
        got.size() > want.size() ? got.size() - want.size() : want.size() - got.size();
    for (size_t i = at; i < n; i++)
        differing += got[i] != want[i] ? 1 : 0;
    return "size " + std::to_string(got.size()) + " (want " + std::to_string(want.size()) +
           "), first difference at byte " + std::to_string(at) + " (block " +
           std::to_string(at / kBlock + 1) + "), " + std::to_string(differing) + " bytes differ";
}

// Clean ends of a session whose peers report the block the sizes of a test are laid out in.
void expect_clean_in_blocks(Ends &r) {
    expect_clean(r);
    EXPECT_EQ(std::to_string(kBlock), r.client["block_size"])
        << "the test's sizes no longer sit where it meant them to";
}

// |sessions| sessions that move |src| to |dst| together (the client of session i is index i of
// them, a file of at least |threshold| bytes is split among them), every end a process of its
// own and all of them under way at once; the clients use transit cipher |cipher|. Each end
// gives up after a generous bound.
std::vector<Ends> run_split(const zvtest::TempDir &tmp, const std::string &src,
                            const std::string &dst, const char *dir, int cipher, unsigned sessions,
                            uint64_t threshold) {
    const std::string conf = zvtest::ds_loopback_conf(tmp);
    zvtest::LocalPair unused;
    std::vector<std::unique_ptr<zvtest::PeerProcess>> servers, clients;
    std::vector<Ends> r(sessions);
    std::set<int> udp;
    for (unsigned i = 0; i < sessions; i++) {
        servers.push_back(std::make_unique<zvtest::PeerProcess>(
            ZV_TEST_PEER_PATH, std::vector<std::string>{"role=server", conf, "deadline=180"},
            unused.fd[0], std::vector<int>{}));
        const uint16_t port = servers.back()->port();
        if (port == 0) {
            r[i].server_log = servers.back()->log();
            return r;
        }
        // Each session's server takes a data port of its own.
        int u = zvtest::free_loopback_udp_port();
        while (udp.count(u) != 0)
            u = zvtest::free_loopback_udp_port();
        udp.insert(u);
        clients.push_back(std::make_unique<zvtest::PeerProcess>(
            ZV_TEST_PEER_PATH,
            std::vector<std::string>{
                "role=client", conf, std::string("dir=") + dir, "src=" + src, "dst=" + dst,
                "port=" + std::to_string(port), "udp=" + std::to_string(u), "rate=100000000",
                "cipher=" + std::to_string(cipher),
                // Split sessions carry no file checksum: without a cipher
                // the client asks for one unless told not to.
                "csum=" + std::to_string(0x80), "sessions=" + std::to_string(sessions),
                "index=" + std::to_string(i), "threshold=" + std::to_string(threshold),
                "deadline=180"},
            unused.fd[0], std::vector<int>{}));
    }
    // Every end read together, as finish_ends reads a pair.
    std::vector<zvtest::PeerProcess *> all;
    for (unsigned i = 0; i < sessions; i++) {
        all.push_back(clients[i].get());
        all.push_back(servers[i].get());
    }
    const std::vector<zvtest::PeerReport> reports = zvtest::PeerProcess::finish_all(all);
    for (unsigned i = 0; i < sessions; i++) {
        r[i].client = reports[2 * i];
        r[i].server = reports[2 * i + 1];
        r[i].client_log = clients[i]->log();
        r[i].server_log = servers[i]->log();
    }
    return r;
}

// A file of at least the threshold goes in shares of its blocks, one share to each session, and
// every session writes its share into the one file. A share that ends within the file ends on
// a whole block: only the share the file ends in has a short last block, and the file's bytes
// are counted as they reach it. An odd count of blocks (the short one included) gives both
// sessions the middle block.
struct SplitCase {
    const char *name;
    const char *dir; // the clients' direction
    int cipher;      // their transit cipher
    uint64_t whole;  // whole blocks of the file
    uint64_t tail;   // and the bytes after them
};

void PrintTo(const SplitCase &c, std::ostream *os) {
    *os << c.name;
}

class DsE2eSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DsE2eSplit, TwoSessionsLeaveTheFileByteIdentical) {
    const SplitCase &c = GetParam();
    zvtest::TempDir tmp;
    const uint64_t size = c.whole * kBlock + c.tail;
    const std::string data = zvtest::file_pattern(size, 7);
    tmp.write("src/big", data);
    tmp.write("dst/.keep", "");
    std::vector<Ends> r =
        run_split(tmp, tmp.join("src/big"), tmp.join("dst"), c.dir, c.cipher, 2, 1u << 20);
    for (Ends &e : r)
        expect_clean_in_blocks(e);
    EXPECT_EQ("", difference(tmp.read("dst/big"), data));
    // Each session carried its share, not the whole file, and its receiver counted each byte
    // of the share once: with an odd count of blocks the middle one went in both shares.
    const uint64_t blocks = c.whole + (c.tail != 0 ? 1 : 0);
    const bool server_receives = std::string(c.dir) == "send";
    long long counted = 0;
    for (Ends &e : r) {
        const long long got = atoll((server_receives ? e.server : e.client)["file_bytes"].c_str());
        EXPECT_LE(got, static_cast<long long>(size / 2 + kBlock)) << "a session sent all of it";
        counted += got;
    }
    EXPECT_EQ(static_cast<long long>(size + (blocks % 2 != 0 ? kBlock : 0)), counted);
}

INSTANTIATE_TEST_SUITE_P(Cases, DsE2eSplit,
                         ::testing::Values(SplitCase{"UploadEvenBlocks", "send", 0, 2235, 1234},
                                           SplitCase{"UploadOddBlocks", "send", 0, 2236, 1234},
                                           SplitCase{"UploadWholeBlocks", "send", 0, 2236, 0},
                                           SplitCase{"UploadAes128", "send", 1, 2235, 1234},
                                           SplitCase{"DownloadEvenBlocks", "recv", 0, 2235, 1234}),
                         zvtest::CaseName());

// A byte range moved into a target that already holds the file's size in other bytes: the
// range's bytes become the source's, every other byte stays. A range may end within the file on
// a block's edge, or within a block short of or past the bytes the file's own last block holds,
// or at the file's end. The client gives the range: sending, in each request; receiving, its
// own receiver applies it and answers with the range's blocks, which the sending server never
// learned otherwise.
struct RangeCase {
    const char *name;
    const char *dir;     // the client's direction
    uint64_t first, end; // bytes [first, end); 0 for |end|: the file's end
};

void PrintTo(const RangeCase &c, std::ostream *os) {
    *os << c.name;
}

class DsE2eRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(DsE2eRange, OnlyTheRangeChanges) {
    const RangeCase &c = GetParam();
    zvtest::TempDir tmp;
    const uint64_t size = 2235 * kBlock + 1234;
    const uint64_t end = c.end != 0 ? c.end : size;
    const std::string data = zvtest::file_pattern(size, 3);
    std::string want = zvtest::file_pattern(size, 4);
    tmp.write("src/big", data);
    tmp.write("dst/big", want);
    want.replace(c.first, end - c.first, data, c.first, end - c.first);
    Options o;
    o.dir = c.dir;
    o.range = std::to_string(c.first) + ":" + std::to_string(end);
    o.deadline_s = 180;
    Ends r = run_ends(tmp, tmp.join("src/big"), tmp.join("dst"), o);
    expect_clean_in_blocks(r);
    EXPECT_EQ("", difference(tmp.read("dst/big"), want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DsE2eRange,
    ::testing::Values(
        RangeCase{"EndsOnABlockEdge", "send", 5 * kBlock + 100, 700 * kBlock},
        RangeCase{"EndsShortOfTheFileTail", "send", 5 * kBlock + 100, 700 * kBlock + 300},
        RangeCase{"EndsPastTheFileTail", "send", 5 * kBlock + 100, 700 * kBlock + 1300},
        RangeCase{"EndsWithTheFile", "send", 5 * kBlock + 100, 0},
        RangeCase{"DownloadEndsOnABlockEdge", "recv", 5 * kBlock + 100, 700 * kBlock},
        RangeCase{"DownloadEndsShortOfTheFileTail", "recv", 5 * kBlock + 100, 700 * kBlock + 300},
        RangeCase{"DownloadEndsPastTheFileTail", "recv", 5 * kBlock + 100, 700 * kBlock + 1300},
        RangeCase{"DownloadEndsWithTheFile", "recv", 5 * kBlock + 100, 0}),
    zvtest::CaseName());

// A byte range of a file kept encrypted at rest, downloaded in plain text: decrypted by the
// receiver as its blocks arrive (the client's pass phrase; the range starts inside a block and
// a cipher unit, and each block decrypts at its own place in the file), or by the server's
// storage layer, which keeps the file under its own pass phrase. The range ends inside the
// data or at the file's end, where the padding and the key records follow. Only the range's
// bytes of the target change, to the plain text.
struct AtRestRangeCase {
    const char *name;
    bool receiver_decrypts; // else the server's storage layer
    uint64_t first, end;    // bytes [first, end); 0 for |end|: the file's end
};

void PrintTo(const AtRestRangeCase &c, std::ostream *os) {
    *os << c.name;
}

class DsE2eAtRestRange : public ::testing::TestWithParam<AtRestRangeCase> {};

TEST_P(DsE2eAtRestRange, OnlyTheRangeChangesToThePlainText) {
    const AtRestRangeCase &c = GetParam();
    zvtest::TempDir tmp;
    const uint64_t size = 700 * kBlock + 1234;
    const uint64_t end = c.end != 0 ? c.end : size;
    const std::string data = zvtest::file_pattern(size, 5);
    tmp.write("src/big", data);
    tmp.write("srv/.keep", "");
    Options o;
    o.deadline_s = 180;
    std::string stored = "srv/big", source = "/big";
    if (c.receiver_decrypts) {
        o.filepass = kSecret;
        o.at_rest = "encrypt";
        stored += ".zevora-env";
        source = tmp.join(stored);
    } else {
        o.server_root = "file://" + tmp.join("srv");
        o.server_secret = kSecret;
    }
    Ends up = run_ends(tmp, tmp.join("src/big"), c.receiver_decrypts ? tmp.join("srv") : "/", o);
    expect_clean(up);
    ASSERT_NE(tmp.read(stored).substr(0, 4096), data.substr(0, 4096)) << "not stored encrypted";

    std::string want = zvtest::file_pattern(size, 6);
    tmp.write("dst/big", want);
    want.replace(c.first, end - c.first, data, c.first, end - c.first);
    o.dir = "recv";
    o.at_rest = "decrypt";
    o.range = std::to_string(c.first) + ":" + std::to_string(end);
    Ends down = run_ends(tmp, source, tmp.join("dst"), o);
    expect_clean_in_blocks(down);
    EXPECT_EQ("", difference(tmp.read("dst/big"), want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DsE2eAtRestRange,
    ::testing::Values(
        AtRestRangeCase{"ReceiverInsideTheFile", true, 5 * kBlock + 100, 300 * kBlock + 300},
        AtRestRangeCase{"ReceiverToTheFileEnd", true, 5 * kBlock + 100, 0},
        AtRestRangeCase{"ServerInsideTheFile", false, 5 * kBlock + 100, 300 * kBlock + 300},
        AtRestRangeCase{"ServerToTheFileEnd", false, 5 * kBlock + 100, 0}),
    zvtest::CaseName());

// An access-key token opens its key's storage for the transfer it was made for, and only for
// it, also under the default policy "allow". A token made to download /in/a.txt from the key's
// storage brings that file, while a download of another file there or an upload into the
// storage with it is refused at the open ("Authorization refused: ..."), nothing moved. A token
// made for the list /in/a.txt, /in/b.txt, a file per chunk (its head in the request, each chunk
// with its subchunk), brings that list, and a later chunk that names another file is refused
// before that file is sent. The server finds the key in a node database (the private
// redis-server) and serves the key's storage root through a storage instance over "store".
struct AccessKeyCase {
    const char *name;
    const char *dir;                // the client's direction
    const char *path;               // the storage path it downloads, or uploads into
    std::vector<const char *> list; // else the list it downloads, one path a chunk
    bool admitted;
};

class DsE2eAccessKey : public zvtest::SvcAuthTest,
                       public ::testing::WithParamInterface<AccessKeyCase> {};

TEST_P(DsE2eAccessKey, TokenOpensTheKeysStorageOnlyForItsTransfer) {
    const AccessKeyCase &c = GetParam();
    add_master("AK1", "", "nu1", "/store");
    zvtest::TempDir tmp;
    for (const char *name : {"a", "b", "c"})
        tmp.write(std::string("store/in/") + name + ".txt", std::string(name) + "\n");
    tmp.write("local/up.txt", "up\n");
    ASSERT_EQ(0, mkdir(tmp.join("got").c_str(), 0755));
    // The token: one path a chunk, the list's own when the client sends a list.
    std::vector<const char *> sealed = {"/in/a.txt"};
    if (!c.list.empty())
        sealed = {"/in/a.txt", "/in/b.txt"};
    sealed.push_back(nullptr);
    authtoken_chunked_token_t *builder = nullptr;
    ASSERT_EQ(0, authtoken_start_chunked_token_ex("AK1", 16, zvtest::kTokenKey, nullptr, 0, 3600,
                                                  AUTHTOKEN_ACTION_DOWNLOAD, 1, nullptr, &builder));
    const size_t one_path[] = {strlen("/in/a.txt") + 5, 0};
    ASSERT_EQ(0, authtoken_add_to_chunked_token(builder, sealed.data(), -1, one_path));
    char *token = nullptr;
    ASSERT_EQ(0, authtoken_finalize_chunked_token(&builder, &token));
    Options o;
    o.dir = c.dir;
    o.token_key = zvtest::kTokenKey;
    o.in_value = "allow";
    o.token = token;
    free(token);
    o.server_options =
        "<db_host>127.0.0.1</db_host><db_port>" + std::to_string(server().port()) + "</db_port>";
    o.dbroot = zvtest::ovra_product_root().path();
    o.storage = tmp.join("store");
    std::string listed;
    for (const char *p : c.list)
        listed += std::string(p) + "\n";
    if (!listed.empty()) {
        tmp.write("list", listed);
        o.list = tmp.join("list");
    }
    const bool upload = std::string(c.dir) == "send";
    Ends r = upload ? run_ends(tmp, tmp.join("local/up.txt"), c.path, o)
                    : run_ends(tmp, c.path, tmp.join("got"), o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    if (c.admitted) {
        expect_clean(r);
        EXPECT_EQ("a\n", tmp.read("got/a.txt"));
        if (!c.list.empty()) {
            EXPECT_EQ("b\n", tmp.read("got/b.txt"));
        }
        return;
    }
    const std::string refusal = c.list.empty() ? r.client["message"] : r.server["message"];
    EXPECT_NE(std::string::npos, refusal.find("Authorization refused: ")) << refusal << "\n"
                                                                          << r.client_log << "\n"
                                                                          << r.server_log;
    EXPECT_EQ(std::to_string(VREL_E_MGMT_AUTH_REFUSED),
              c.list.empty() ? r.client["error"] : r.server["final_error"])
        << r.server_log;
    for (const char *name : {"got/b.txt", "got/c.txt", "store/in/up.txt"})
        EXPECT_FALSE(fs::exists(tmp.join(name))) << name;
    if (c.list.empty()) {
        EXPECT_EQ(std::string::npos, r.server_log.find("Node storage access_key=AK1"))
            << r.server_log;
    }
}

// The node database behind a Basic credential is not the node's: a listener of another account
// holds its port (it took it while the database was down), or the database accepted and then
// went silent. The server's decision refuses the session as "Node database not available",
// within a bound, the listener receives nothing (the node's password least of all), and no
// file moves. Client and server each in a process of its own.
struct NodeDbCase {
    const char *name;
    bool foreign; // a listener of another account; else the database, stopped
};

void PrintTo(const NodeDbCase &c, std::ostream *os) {
    *os << c.name;
}

class DsE2eNodeDatabase : public zvtest::SvcAuthTest,
                          public ::testing::WithParamInterface<NodeDbCase> {};

TEST_P(DsE2eNodeDatabase, SessionIsRefusedAndTheListenerGetsNothing) {
    const NodeDbCase &c = GetParam();
    std::unique_ptr<zvtest::ForeignListener> nobody;
    std::unique_ptr<zvtest::RedisServer> other;
    std::unique_ptr<zvtest::RedisStopped> stopped;
    int port = 0;
    if (c.foreign) {
        nobody = std::make_unique<zvtest::ForeignListener>();
        port = nobody->port();
        zvtest::ovra_write_password(port, "password-of-the-node-52ab");
    } else {
        other = std::make_unique<zvtest::RedisServer>();
        ASSERT_TRUE(other->ok()) << other->error();
        port = other->port();
        zvtest::ovra_write_password(port, other->password());
        stopped = std::make_unique<zvtest::RedisStopped>(*other);
        ASSERT_TRUE(stopped->ok());
    }
    ASSERT_NE(0, port);
    add_master("AK1", "secret", "nu1", "/store");
    zvtest::TempDir tmp;
    tmp.write("local/up.txt", "up\n");
    ASSERT_EQ(0, mkdir(tmp.join("store").c_str(), 0755));
    Options o;
    o.dir = "send";
    o.token = basic("AK1:secret");
    o.server_options =
        "<db_host>127.0.0.1</db_host><db_port>" + std::to_string(port) + "</db_port>";
    o.dbroot = zvtest::ovra_product_root().path();
    o.storage = tmp.join("store");
    zvtest::BackgroundCall<Ends> running(
        [&] { return run_ends(tmp, tmp.join("local/up.txt"), "/in", o); },
        [&] {
            if (stopped)
                stopped->resume();
        });
    ASSERT_TRUE(running.returned_within(std::chrono::seconds(60))) << "the server's decision waits";
    Ends r = running.get();
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    EXPECT_NE(std::string::npos, r.client["message"].find("Node database not available"))
        << r.client["message"] << "\n"
        << r.client_log << "\n"
        << r.server_log;
    EXPECT_NE("0", r.client["open"]);
    EXPECT_FALSE(fs::exists(tmp.join("store/in/up.txt")));
    if (nobody) {
        EXPECT_EQ("", nobody->received());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DsE2eNodeDatabase,
                         ::testing::Values(NodeDbCase{"ListenerOfAnotherAccount", true},
                                           NodeDbCase{"SilentDatabase", false}),
                         zvtest::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Cases, DsE2eAccessKey,
    ::testing::Values(
        AccessKeyCase{"ItsOwnDownload", "recv", "/in/a.txt", {}, true},
        AccessKeyCase{"AnotherFile", "recv", "/in/b.txt", {}, false},
        AccessKeyCase{"AnUpload", "send", "/in", {}, false},
        AccessKeyCase{"ItsOwnListInChunks", "recv", "-", {"/in/a.txt", "/in/b.txt"}, true},
        AccessKeyCase{"ALaterChunkOfAnotherFile", "recv", "-", {"/in/a.txt", "/in/c.txt"}, false}),
    zvtest::CaseName());

// With the server option retain_storage_root, a session's tag zevora.storage_root names a root
// of the node database ("esrid" records, the private redis-server): the server verifies the
// client's Basic credential first and takes the root only when it is the root of the key the
// credential proves. The refusal reaches the client with error 73 and its text; nothing moves.
struct StorageRootCase {
    const char *name;
    const char *credential; // "name:secret" of the Basic credential
    const char *root;       // the tag's root
    const char *refusal;    // part of the client's message; nullptr: admitted
};

class DsE2eStorageRoot : public zvtest::SvcAuthTest,
                         public ::testing::WithParamInterface<StorageRootCase> {};

TEST_P(DsE2eStorageRoot, TheTagTakesOnlyTheRootOfTheProvenKey) {
    const StorageRootCase &c = GetParam();
    zvtest::TempDir tmp;
    add_master("AK1", "s1");
    add_master("AK2", "s2");
    tmp.write("r1/a.txt", "one\n");
    tmp.write("r2/a.txt", "two\n");
    ASSERT_EQ(0, mkdir(tmp.join("got").c_str(), 0755));
    link().str({"HSET", "esrid:root-1", "storage_root", tmp.join("r1"), "node_user", "AK1"});
    link().str({"HSET", "esrid:root-2", "storage_root", tmp.join("r2"), "node_user", "AK2"});
    Options o;
    o.dir = "recv";
    o.token = basic(c.credential);
    o.tags = std::string(R"({"zevora":{"storage_root":")") + c.root + "\"}}";
    o.server_options = "<db_host>127.0.0.1</db_host><db_port>" + std::to_string(server().port()) +
                       "</db_port><retain_storage_root>true</retain_storage_root>";
    o.dbroot = zvtest::ovra_product_root().path();
    Ends r = run_ends(tmp, "/a.txt", tmp.join("got"), o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    if (c.refusal == nullptr) {
        expect_clean(r);
        EXPECT_EQ("one\n", tmp.read("got/a.txt"));
        return;
    }
    EXPECT_EQ(std::to_string(VREL_E_MGMT_AUTH_REFUSED), r.client["error"]) << r.server_log;
    EXPECT_NE(std::string::npos, r.client["message"].find(c.refusal)) << r.client["message"] << "\n"
                                                                      << r.client_log << "\n"
                                                                      << r.server_log;
    EXPECT_FALSE(fs::exists(tmp.join("got/a.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DsE2eStorageRoot,
    ::testing::Values(StorageRootCase{"ItsOwnRoot", "AK1:s1", "root-1", nullptr},
                      StorageRootCase{
                          "AnotherKeysRoot", "AK1:s1", "root-2",
                          "Authorization refused: the storage root named in the tags is not access "
                          "key AK1's"},
                      StorageRootCase{"AWrongSecret", "AK1:s2", "root-1",
                                      "Basic token bad node user, access_key, or password."}),
    zvtest::CaseName());
} // namespace

// Server accept and admission. Whole handshakes run between two processes (the test peer as
// server and as client) over a real loopback TCP connection, or over SSH through a private
// sshd; the answers to malformed requests are checked in this process against a scripted
// client on a local stream socket.
#include "vrel_accept.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/mgmt_peer.h"
#include "support/peer_process.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/zv_feed_fixture.h"
#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel_conf.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_pdu.h"
#include "vrel_session.h"
#include "vrel_srclist.h"

namespace {

/* A configuration from option paths ("transfer/in/value") and their values. */
std::string conf_xml(const std::map<std::string, std::string> &options) {
    // One XML element: its text and its children by name. Paths that share a prefix share the
    // nodes of that prefix, so each common parent is emitted once, and the map puts siblings in
    // name order.
    struct Node {
        std::map<std::string, Node> kids;
        std::string value;
    } root;
    for (const auto &[path, value] : options) {
        Node *n = &root;
        size_t at = 0;
        // Walks the path one segment at a time. For "a/b", at=0 finds the slash at 1 and enters
        // "a"; at=2 finds none, so the segment runs to the end and enters "b"; at=4 then passes
        // the size of 3. An empty segment would become an element without a name, so paths need a
        // name between slashes and no slash at either end.
        while (at <= path.size()) {
            size_t slash = path.find('/', at);
            if (slash == std::string::npos)
                slash = path.size();
            // The lookup creates the child when it is new and reuses it otherwise, which is how
            // "flow/target_rate/cap" and "flow/min_rate/cap" end up under one "flow".
            n = &n->kids[path.substr(at, slash - at)];
            at = slash + 1;
        }
        n->value = value;
    }
    // Held in a std::function so that the lambda can call itself by name. Text and names are
    // written as they are, without escaping, so a value must not contain markup characters.
    std::function<std::string(const Node &)> emit = [&](const Node &n) {
        std::string out = n.value;
        for (const auto &[name, kid] : n.kids)
            out += "<" + name + ">" + emit(kid) + "</" + name + ">";
        return out;
    };
    // With no options this gives the same empty default section that the peer uses when it has no
    // conf argument.
    return "<CONF version=\"2\"><default>" + emit(root) + "</default></CONF>";
}

// What one run leaves behind: each end's report lines as a map, and its log text for failure
// messages. Both are taken after the processes have ended, so they are complete.
struct Ends {
    zvtest::PeerReport server, client;
    std::string server_log, client_log;
};

/* Reads one management message from |fd| (up to the empty line). */
bool read_message(int fd, std::string *text) {
    // The whole text is searched again after each read, because the two newlines may arrive in
    // separate reads. The wait applies to each read and not to the message as a whole. A timeout,
    // an error or an end of stream before the empty line gives false, and |text| keeps what came
    // so far.
    char buf[4096];
    while (text->find("\n\n") == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, zvtest::kPeerWaitMs) != 1)
            return false;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return false;
        text->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Runs one session per call of run() between two fresh processes, so process-wide state cannot
// leak from one case of a table to the next.
class VrelAcceptPeers : public ::testing::Test {
protected:
    /*
     * Runs a server with |options| and a client with |client_args|. With |answer| set, a
     * management program answers the server's authorization query with it ("" never answers).
     */
    Ends run(const std::map<std::string, std::string> &options,
             std::vector<std::string> client_args, std::vector<std::string> server_args = {},
             const char *answer = nullptr) {
        // Written before the server starts, because the server loads it first and exits if it
        // cannot. A test that calls run() in a loop writes the file anew for each case.
        dir_.write("server.conf", conf_xml(options));
        server_args.push_back("role=server");
        server_args.push_back("conf=" + dir_.join("server.conf"));
        std::unique_ptr<zvtest::MgmtListener> mgmt;
        // The listener has to exist before the server is started: its port is one of the server's
        // arguments, and a server that cannot connect to it gives up with "error=mgmt".
        if (answer != nullptr) {
            mgmt = std::make_unique<zvtest::MgmtListener>();
            server_args.push_back("mgmt=" + std::to_string(mgmt->port()));
        }
        zvtest::PeerProcess server(ZV_TEST_PEER_PATH, server_args, -1, {});
        // The server connects to the management program before it opens its own listening socket
        // and prints its port, so this connection is taken first. Without an |answer| there is
        // none and mfd stays -1, which skips the exchange below.
        int mfd = mgmt != nullptr ? mgmt->accept_one() : -1;
        uint16_t port = server.port();
        // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns Ends.
        EXPECT_NE(0, port) << server.log();
        client_args.push_back("role=client");
        client_args.push_back("port=" + std::to_string(port));
        zvtest::PeerProcess client(ZV_TEST_PEER_PATH, client_args, -1, {});
        // The query is part of the handshake, so the client must be running by now. It has to be
        // answered before finish() below, as a server still waiting for its answer cannot come to
        // its end.
        if (mfd >= 0) {
            std::string query;
            EXPECT_TRUE(read_message(mfd, &query)) << server.log();
            EXPECT_NE(std::string::npos, query.find("Query: AUTHORIZATION")) << query;
            // For "" the query is read and then left without a reply. The connection stays open,
            // so the server meets silence and not a hang-up.
            if (answer[0] != '\0') {
                std::string reply = "VRELMGR 2\nType: QUERYRSP\nQuery: AUTHORIZATION\n"
                                    "QueryResponse: " +
                                    std::string(answer) + "\n\n";
                // The reply ends in an empty line, the same end mark that read_message() looks for
                // in the query.
                EXPECT_EQ(static_cast<ssize_t>(reply.size()),
                          write(mfd, reply.data(), reply.size()));
            }
        }
        Ends r;
        r.client = client.finish();
        r.server = server.finish();
        r.client_log = client.log();
        r.server_log = server.log();
        // Closed after both peers are done; closing it sooner would turn the case of the silent
        // management program into one of a lost connection.
        if (mfd >= 0)
            close(mfd);
        return r;
    }
    zvtest::TempDir dir_;
};

/* A value of a report; empty when the peer never wrote it. */
std::string v(const zvtest::PeerReport &r, const char *key) {
    // A missing key reads as "", so a comparison with "0" fails when the peer stopped before
    // writing that line, and the lookup adds nothing to the report.
    auto it = r.find(key);
    return it != r.end() ? it->second : "";
}

/* Both peers ran to their end (under a sanitizer also without a finding). */
void expect_exits(const Ends &r) {
    // A refused session also exits with 0, so this holds for refusals as much as for good
    // sessions; what it catches is a peer that crashed or could not start.
    EXPECT_EQ("0", v(r.server, "exit")) << r.server_log;
    EXPECT_EQ("0", v(r.client, "exit")) << r.client_log;
}

/* Both ends ran the handshake and closed without an error. */
void expect_clean(const Ends &r) {
    expect_exits(r);
    EXPECT_EQ("0", v(r.server, "accept_rc")) << r.server_log;
    EXPECT_EQ("0", v(r.client, "open_rc")) << r.client_log;
    for (const auto *rep : {&r.server, &r.client}) {
        EXPECT_EQ("0", v(*rep, "code")) << v(*rep, "message");
        EXPECT_EQ("80", v(*rep, "state"));
        EXPECT_EQ("0", v(*rep, "close_code")) << v(*rep, "close_message");
        // The peer writes this line only if it holds a result from the other end, so "0" proves
        // both that the result arrived in the close exchange and that it was free of error.
        EXPECT_EQ("0", v(*rep, "close_peer_code"));
    }
    EXPECT_EQ("1", v(r.server, "hook_calls"));
    EXPECT_EQ("1", v(r.client, "hook_calls"));
    // These are compared between the ends and not with fixed values: what matters is that both
    // settled on the same ones.
    EXPECT_EQ(v(r.server, "block"), v(r.client, "block"));
    EXPECT_EQ(v(r.server, "dgram"), v(r.client, "dgram"));
    EXPECT_EQ(v(r.server, "hmac"), v(r.client, "hmac"));
}

/* Both ends run one cipher with equal key schedules. */
void expect_same_keys(const Ends &r, const char *cipher, const char *key_len) {
    // "cipher" comes from the session definition and "sec_cipher" from the security state that
    // holds the keys. The first is held to the expected value on both ends, the second is compared
    // across them.
    EXPECT_EQ(cipher, v(r.server, "cipher"));
    EXPECT_EQ(cipher, v(r.client, "cipher"));
    EXPECT_EQ(key_len, v(r.server, "key_len"));
    EXPECT_EQ(key_len, v(r.client, "key_len"));
    EXPECT_EQ(v(r.server, "sec_cipher"), v(r.client, "sec_cipher"));
    EXPECT_EQ(v(r.server, "keys"), v(r.client, "keys"));
    // A peer without a data key schedule prints "none". Two such peers would agree with each
    // other, so the equality below needs this check to mean anything.
    EXPECT_NE("none", v(r.client, "enc_data"));
    EXPECT_EQ(v(r.server, "enc_data"), v(r.client, "enc_data"));
    EXPECT_EQ(v(r.server, "enc_hdr"), v(r.client, "enc_hdr"));
}

/* The server refused with |code|: both ends end with it and the client saw the server's text. */
void expect_refused(const Ends &r, int code, const std::string &text) {
    expect_exits(r);
    std::string c = std::to_string(code);
    // A refusal that was delivered still counts as a successful accept: the return value is 0 and
    // the refusal is in the session's error code. The client's open, by contrast, returns -1.
    EXPECT_EQ("0", v(r.server, "accept_rc")) << r.server_log;
    EXPECT_EQ(c, v(r.server, "code")) << v(r.server, "message");
    EXPECT_NE(std::string::npos, v(r.server, "message").find(text)) << v(r.server, "message");
    EXPECT_EQ("-1", v(r.client, "open_rc")) << r.client_log;
    /* The client's hook ran before its request; the server's only for versions it accepted. */
    EXPECT_EQ("1", v(r.client, "hook_calls"));
    EXPECT_EQ(code == VREL_E_MODULE_VERSIONS ? "0" : "1", v(r.server, "hook_calls"));
    EXPECT_EQ(c, v(r.client, "code")) << v(r.client, "message");
    // Position 0 makes this a prefix check: the client's message must start with these words,
    // followed by the server's text.
    EXPECT_EQ(0u, v(r.client, "message").find("Server aborted session: "))
        << v(r.client, "message");
    // The client is held to the first 40 characters of the expected text; a shorter text such as
    // "Session initiation failed" is compared whole.
    EXPECT_NE(std::string::npos, v(r.client, "message").find(text.substr(0, 40)))
        << v(r.client, "message");
    // Without the "close_" prefix this comes from the report made right after the open, so the
    // server's result reached the client with the refusal itself, before the close exchange.
    EXPECT_EQ(c, v(r.client, "peer_code"));
    /* The close exchange still ran: each end saw the other's result. */
    EXPECT_EQ(c, v(r.client, "close_code"));
    EXPECT_EQ(c, v(r.server, "close_code"));
}

} // namespace

TEST_F(VrelAcceptPeers, UploadWithoutCipher) {
    Ends r = run({}, {"dir=1", "src=/up/a,/up/b", "dest=/target"});
    expect_clean(r);
    // Each end stores the direction from its own side: the client's 1 is the server's 2, and the
    // download test below expects the reverse.
    EXPECT_EQ("2", r.server["direction"]);
    EXPECT_EQ("/up/a,/up/b", r.server["paths"]);
    EXPECT_EQ("/target", r.server["dest"]);
    EXPECT_EQ("0", r.client["cipher"]);
}

TEST_F(VrelAcceptPeers, DownloadWithCipher) {
    Ends r = run({}, {"dir=2", "cipher=1"});
    expect_clean(r);
    EXPECT_EQ("1", r.server["direction"]);
    expect_same_keys(r, "1", "16");
}

TEST_F(VrelAcceptPeers, ServerSubstitutesItsCipher) {
    // |asked| is the client's cipher argument and |allowed| the server's option, which is given
    // here both as a name and as a number. The last two fields are what both ends must hold
    // afterwards.
    struct Case {
        const char *asked;
        const char *allowed;
        const char *cipher;
        const char *key_len;
    };
    const Case cases[] = {
        /* No cipher asked, AES-128 configured: the client's keys serve. */
        {"0", "aes-128", "1", "16"},
        /* AES-128 asked, AES-256 configured: the server lengthens the key. */
        {"1", "3", "3", "32"},
        {"2", "3", "3", "32"},
    };
    // In the case "1" with "3", the client starts with a 16-byte key and both ends must finish
    // with 32 bytes. The digest comparison in expect_same_keys() shows that the lengthened key
    // reached the client too.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.asked) + " -> " + c.allowed);
        Ends r = run({{"transfer/encryption/allowed_cipher", c.allowed}},
                     {"dir=1", std::string("cipher=") + c.asked});
        expect_clean(r);
        expect_same_keys(r, c.cipher, c.key_len);
        EXPECT_NE(std::string::npos,
                  r.server_log.find("Client requested cipher " + std::string(c.asked) + "; using"));
    }
}

TEST_F(VrelAcceptPeers, RefusalsReachTheClient) {
    // |options| go into the server's configuration and |client| onto the client's command line;
    // |code| and |text| are what expect_refused() looks for on both ends.
    struct Case {
        const char *name;
        std::map<std::string, std::string> options;
        std::vector<std::string> client;
        int code;
        std::string text;
    };
    // The version case is refused before the server's hook runs, the others after it. Its ver_data
    // argument is read as hexadecimal.
    const Case cases[] = {
        {"version",
         {},
         {"dir=1", "ver_data=30009"},
         VREL_E_MODULE_VERSIONS,
         "VREL module protocol versions incompatible"},
        {"policy",
         {{"authorization/transfer/in/value", "deny"}},
         {"dir=1"},
         VREL_E_MGMT_AUTH_REFUSED,
         "denied by server.  Auth value is deny"},
        {"no token",
         {{"authorization/transfer/out/value", "token"}},
         {"dir=2"},
         VREL_E_MGMT_AUTH_REFUSED,
         "Authorization refused: undefined token"},
        {"bad token",
         {{"authorization/transfer/out/value", "token"},
          {"authorization/token/encryption_key", "k"}},
         {"dir=2", "token=ATV9_garbage_9VTA"},
         VREL_E_MGMT_AUTH_REFUSED,
         "Authorization refused: unable to identify token"},
        {"cipher",
         {{"transfer/encryption/allowed_cipher", "aes-128"}},
         {"dir=1", "cipher=3"},
         VREL_E_MGMT_AUTH_REFUSED,
         "Client requests stronger encryption than server allows"},
        {"protection",
         {{"transfer/encryption/content_protection_required", "1"}},
         {"dir=1"},
         VREL_E_MGMT_AUTH_REFUSED,
         "Server requires content protection"},
        {"pipeline depth",
         {},
         {"dir=1", "pipeline=33"},
         VREL_E_PIPELINE_DEPTHS,
         "VREL pipeline depths incompatible"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ends r = run(c.options, c.client);
        expect_refused(r, c.code, c.text);
    }
}

// A server whose own check fails without recording why (its hook's set-up ran out of memory, say)
// still refuses the session: it never goes on to run it.
TEST_F(VrelAcceptPeers, AServerHookThatFailsSilentlyRefusesTheSession) {
    // Only the server gets hook_fails, and its mere presence counts. The hook then returns -1 with
    // the error code still 0, so the code and text expected here have to come from the accept
    // itself.
    Ends r = run({}, {"dir=1"}, {"hook_fails=1"});
    expect_refused(r, VREL_E_OTHER_SESSION, "Session initiation failed");
}

TEST_F(VrelAcceptPeers, ManagementAuthorization) {
    // This option makes the server ask for authorization; the answer comes from the management
    // connection that run() serves. The "in" branch applies because the client uploads (dir=1).
    const std::map<std::string, std::string> options = {
        {"authorization/transfer/in/external_provider/url", "http://127.0.0.1/auth"}};
    {
        SCOPED_TRACE("Allowed");
        Ends r = run(options, {"dir=1"}, {}, "Allowed");
        expect_clean(r);
    }
    {
        SCOPED_TRACE("Denied");
        Ends r = run(options, {"dir=1"}, {}, "Denied");
        expect_refused(r, VREL_E_MGMT_AUTH_REFUSED, "Management authorization refused");
    }
    {
        /* An answer that is neither refuses, never passes for a grant. */
        SCOPED_TRACE("Perhaps");
        Ends r = run(options, {"dir=1"}, {}, "Perhaps");
        expect_refused(r, VREL_E_MGMT_AUTH_REFUSED, "Management authorization refused");
    }
}

TEST_F(VrelAcceptPeers, ManagementThatNeverAnswersTimesOut) {
    // The empty answer makes run() read the query and stay silent, so the test lasts as long as
    // the server's own wait for an answer.
    Ends r = run({{"authorization/transfer/in/external_provider/url", "http://127.0.0.1/auth"}},
                 {"dir=1"}, {}, "");
    expect_refused(r, VREL_E_MGMT_AUTH_TIMEOUT, "Management authorization timeout");
}

TEST_F(VrelAcceptPeers, AdministrativeCaps) {
    // The configured rates are in thousands of the unit the client uses: the target cap 100000
    // holds the requested 500000000 to 100000000. The minimum of 150000000 is below its own cap of
    // 200000000 but is brought down to the capped target. The client's "caps" value is far above
    // all of these and must not loosen them.
    Ends r = run({{"transfer/in/bandwidth/flow/target_rate/cap", "100000"},
                  {"transfer/in/bandwidth/flow/min_rate/cap", "200000"},
                  {"transfer/in/bandwidth/flow/policy/allowed", "low"},
                  {"transfer/in/bandwidth/flow/aggressiveness/cap", "0.5"}},
                 {"dir=1", "target=500000000", "min=150000000", "policy=0", "aggr=900",
                  "caps=1000000000000"});
    expect_clean(r);
    EXPECT_EQ("1", r.server["capped"]);
    // The option is a fraction and the session counts in thousandths: 0.5 becomes 500, which holds
    // the requested 900.
    EXPECT_EQ("500", r.server["aggr"]) << "the aggressiveness is held to the server's cap";
    // The client must show the same values as the server, so the capped rates have to travel back
    // in the answer. Unlike v(), at() throws on a missing key, which also fails the test.
    for (const auto *rep : {&r.server, &r.client}) {
        EXPECT_EQ("100000000", rep->at("target"));
        EXPECT_EQ("100000000", rep->at("min"));
        EXPECT_EQ("2", rep->at("policy"));
        EXPECT_EQ("2", rep->at("priority"));
    }
    EXPECT_NE(std::string::npos,
              r.server_log.find("Target rate requested by peer: 500000000, cap to administrative "
                                "limit: 100000000"));
    EXPECT_NE(std::string::npos,
              r.server_log.find("Transfer policy requested by peer: fixed, cap to administrative "
                                "limit: low"));
}

TEST_F(VrelAcceptPeers, AddPathAndCloseExchange) {
    // Both paths travel in a single AddPath message, so the server is told to read one. The two
    // arguments must agree, as the server reads that many messages before it goes on to the close.
    Ends r = run({}, {"dir=1", "src=/first", "addpath=/more/x,/more/y"}, {"addpaths=1"});
    expect_clean(r);
    EXPECT_EQ("0", r.client["addpath_sent"]);
    EXPECT_EQ("0", r.server["addpath_rc"]);
    // "/first" is absent because the server empties the slot of the opening request before it
    // reads the added paths.
    EXPECT_EQ("/more/x,/more/y", r.server["addpath_paths"]);
}

/* ---- The SSH road ---- */

TEST(VrelAcceptSsh, OpenOverSshToTheRemoteProgram) {
    ZV_REQUIRE_SSHD();
    zvtest::SshdServer sshd;
    ASSERT_TRUE(sshd.ok()) << sshd.error();
    zvtest::TempDir dir;
    dir.write("server.conf", conf_xml({}));
    // Handed over after server.conf is in place: the server runs under the login user's account,
    // reads its configuration here and writes its report and log here.
    sshd.give_to_user(dir.path());
    std::string peer = sshd.install_program("vrel_accept_peer", ZV_TEST_PEER_PATH);
    // The script bears the name of the command the client runs over SSH. That command's own
    // arguments pass through "$@", and the peer skips them because they contain no "=". Standard
    // output carries the control channel, so the report goes to a file and the log lines are
    // redirected to another.
    sshd.install_script(
        "zvcp", "exec " + peer + " role=server stdio=1 conf=" + dir.join("server.conf") +
                    " report=" + dir.join("report") + " \"$@\" 2>>" + dir.join("server.log"));
    // No server process is started here: the login through sshd starts it.
    zvtest::PeerProcess client(ZV_TEST_PEER_PATH,
                               {"role=client", "dir=1", "cipher=1",
                                "ssh=" + std::to_string(sshd.port()), "user=" + sshd.user(),
                                "key=" + sshd.key_path(), "fp=" + sshd.fingerprint()},
                               -1, {});
    zvtest::PeerReport c = client.finish();
    EXPECT_EQ("0", c["exit"]) << client.log();
    EXPECT_EQ("0", c["ssh_rc"]) << client.log() << sshd.log();
    EXPECT_EQ("0", c["open_rc"]) << client.log() << dir.read("server.log");
    EXPECT_EQ("0", c["code"]) << c["message"];
    EXPECT_EQ("80", c["state"]);
    EXPECT_EQ("0", c["close_code"]) << c["close_message"];
    /* The server's report ends once its close is through. */
    std::string report;
    // The client can exit while the server is still closing, so the report is polled, up to 300
    // times at 100 ms or about 30 seconds. The peer flushes after each line, so the file grows
    // while it is watched.
    for (int i = 0; i < 300 && report.find("close_code=") == std::string::npos; i++) {
        report = dir.read("report");
        if (report.find("close_code=") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(std::string::npos, report.find("ssh_connection=yes")) << report;
    EXPECT_NE(std::string::npos, report.find("accept_rc=0\n")) << report << dir.read("server.log");
    // The leading newline ties the match to the start of a line; a bare "code=0" would also be
    // found inside "close_code=0".
    EXPECT_NE(std::string::npos, report.find("\ncode=0\n")) << report;
    EXPECT_NE(std::string::npos, report.find("\nclose_code=0\n")) << report;
    // The server's key digest must equal the one the client reported, which compares the keys
    // without either end printing them.
    EXPECT_NE(std::string::npos, report.find("keys=" + c["keys"] + "\n")) << report;
}

/* ---- Malformed requests, in this process ---- */

namespace {

// A server session in this process with an empty configuration. Access control is set up before
// the configuration, as the peer does it, and the destructor takes the two down in reverse once
// the session is gone.
struct Server {
    Server() {
        zv_uac_initialize();
        conf_init("<CONF version=\"2\"><default></default></CONF>", nullptr);
        s = vrel_session_create(0);
        s->def = vrel_session_def_create();
    }
    ~Server() {
        vrel_session_release(s);
        vrel_session_fini(s);
        vrel_mem_free(s);
        conf_fini();
        zv_uac_deinitialize();
    }
    // The session is held by a raw pointer and freed in the destructor, so a copy would free it
    // twice.
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    // Members are destroyed after the destructor's body, so the feed outlives the session that was
    // using it.
    zvtest::FeedPair pair;
    vrel_session_t *s;
};

} // namespace

TEST(VrelAccept, MalformedRequestsGetNoAnswer) {
    struct Case {
        std::vector<uint8_t> request;
        int32_t code;
        const char *line;
    };
    // A request starts with its type, a zero byte and a length of two bytes, high byte first, that
    // counts the four header bytes too. So 0xff 0xfc is 65532, one more than the longest request
    // accepted below, and 3 is less than the header alone.
    const Case cases[] = {
        {{VREL_PDU_CLOSE_SESSION, 0, 0, 4},
         VREL_E_BAD_PROTOCOL,
         "Invalid open session PDU type 0x3 - possible malicious attack"},
        {{VREL_PDU_OPEN_SESSION, 0, 0xff, 0xfc},
         VREL_E_BAD_PROTOCOL,
         "Invalid open session PDU len 65532 - possible malicious attack"},
        {{VREL_PDU_OPEN_SESSION, 0, 0, 3},
         VREL_E_BAD_PROTOCOL,
         "Invalid open session PDU len 3 - possible malicious attack"},
        /* A body that never comes: no code, no answer. */
        {{VREL_PDU_OPEN_SESSION, 0, 0, 40}, 0, "Failed to read Open Session Request, "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        zvtest::LogCapture logs;
        Server x;
        x.pair.peer_write(c.request);
        // The bytes already written can still be read; after them the server sees the end of the
        // stream. The request that promises 40 bytes and sends 4 therefore fails at once and does
        // not wait for a timeout.
        x.pair.close_peer();
        // Here accept returns -1, unlike a refusal that is answered, where it returns 0.
        EXPECT_EQ(-1, vrel_session_accept(x.s, &x.pair.feed, nullptr));
        EXPECT_EQ(c.code, x.s->error.code);
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_EQ(1, x.s->server);
    }
}

TEST(VrelAccept, LongestRequestIsReadAndAnswered) {
    zvtest::LogCapture logs;
    Server x;
    /* 65,531 bytes: read whole; its empty list then fails the version check. */
    std::vector<uint8_t> request(65531, 0);
    request[0] = VREL_PDU_OPEN_SESSION;
    request[2] = 0xff;
    request[3] = 0xfb;
    // Written from a second thread because a request of this size may not fit the socket's buffer:
    // the write could then block until the accept below reads, which on one thread would never
    // happen.
    std::thread writer([&] { x.pair.peer_write(request); });
    EXPECT_EQ(0, vrel_session_accept(x.s, &x.pair.feed, nullptr));
    writer.join();
    EXPECT_EQ(VREL_E_MODULE_VERSIONS, x.s->error.code);
    /* The refusal went back as an OpenSession response. */
    std::string answer = x.pair.peer_read_all();
    // Stops the test here if the answer is shorter than a header, as the next line looks at its
    // first byte.
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(VREL_PDU_OPEN_SESSION, static_cast<uint8_t>(answer[0]));
    EXPECT_TRUE(logs.contains("VREL Session Error id="));
}

TEST(VrelAccept, SourceAndDestinationOfADataSession) {
    // |sources| is how many paths go into the first slot. The last two rows differ from each other
    // only in |keepalive|: a session with that flag may come without a source, one without it may
    // not.
    struct Case {
        const char *dest;
        uint32_t sources;
        uint8_t keepalive;
        int rc;
        const char *message;
    };
    const Case cases[] = {
        {"/d", 1, 0, 0, ""},
        {nullptr, 1, 0, -1, "No destination received"},
        {"", 1, 0, -1, "No destination received"},
        {"/d", 0, 0, -1, "No source received"},
        {"/d", 0, 1, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Server x;
        if (c.dest != nullptr)
            x.s->def->dest = strdup(c.dest);
        x.s->def->keepalive = c.keepalive;
        for (uint32_t i = 0; i < c.sources; i++)
            vrel_pathchunk_append(&x.s->def->chunks[0], vrel_mem_strdup("/s"));
        // The check is called directly on a session filled in by hand, so no request passes
        // through the feed and the outcome depends on these three fields alone.
        EXPECT_EQ(c.rc, vrel_detail::_validate_session_parameters(x.s));
        EXPECT_EQ(c.rc == 0 ? 0 : VREL_E_BAD_PROTOCOL, x.s->error.code);
        // On success the message must be empty, so the check may not leave a text behind when it
        // accepts.
        EXPECT_STREQ(c.message, x.s->error.message);
    }
}

// Session authorisation against the real redis-server and a loopback HTTPS
// storage-root service whose certificates come from a test authority:
// credential classification, the transfer policy, the server's and the
// client's decisions with their AUTH line, the external storage root
// (success, fallback, the reply limit, refused certificates, the escaped
// key, the records of the node database) and the check of an external
// storage session's transfer token.
#include "vrel_svc_authz.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "authtoken.h"
#include "authtoken_chunked.h"
#include "support/background_call.h"
#include "support/foreign_listener.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "support/vrel_svc_auth_fixture.h"
#include "support/zv_log_fixture.h"
#include "uac_token_approval.h"
#include "vrel_auth.h"
#include "vrel_error.h"
#include "vrel_token.h"
#include "zv_errors.h"

namespace {

using zvtest::LogCapture;

// An HTTPS server on 127.0.0.1 with the certificate |cert| that answers
// every request with |body| (status 200) and records the request lines.
class HttpsStub {
public:
    // Builds the TLS context first and starts the listener last. The checks here are non-fatal, so
    // a certificate that fails to load is reported and the stub still starts, with handshakes that
    // then fail.
    HttpsStub(const zvtest::TempDir &dir, const zvtest::TestCert &cert, std::string body,
              std::string status = "200 OK")
        : body_(std::move(body)), status_(std::move(status)) {
        // A client that refuses the certificate hangs up mid-handshake; the stub's
        // next write must not kill the test process.
        signal(SIGPIPE, SIG_IGN);
        // The certificate and its key are read from |dir| during construction. The key is looked
        // up as server.key, which matches the name "server" given here.
        const std::string pem = cert.write(dir, "server");
        ctx_ = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, pem.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(
            SSL_CTX_use_PrivateKey_file(ctx_, dir.join("server.key").c_str(), SSL_FILETYPE_PEM), 1);
        // Last step on purpose: serve() uses ctx_, body_ and status_, and a connection may arrive
        // as soon as the listener exists.
        server_ = std::make_unique<zvtest::LoopbackServer>([this](int fd) { serve(fd); });
    }
    ~HttpsStub() {
        // The listener goes before the context because serve() creates its SSL objects from ctx_.
        server_.reset();
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return server_->port(); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/esr"; }
    // Returns a copy taken under the lock, so a test can inspect it while serve() appends.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    // Handles one connection from handshake to close: reads up to the blank line that ends the
    // headers, records the request line, sends the fixed reply. A client that refuses the
    // certificate fails SSL_accept and leaves no entry in requests_.
    void serve(int fd) {
        // Bounds each blocking read and write at ten seconds, so a silent client cannot hold the
        // handler forever.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char c;
            // Reading one byte at a time stops exactly after the blank line. The size limit ends
            // an endless request, and a failed read ends the loop too; what arrived by then is
            // still recorded and answered.
            while (request.size() < 65536 && SSL_read(ssl, &c, 1) == 1) {
                request.push_back(c);
                if (request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0)
                    break;
            }
            {
                // Recorded before the reply goes out, so once the client has its answer the
                // request is already counted. Tests compare requests() right after a decision and
                // rely on that order.
                std::lock_guard<std::mutex> guard(lock_);
                requests_.push_back(request.substr(0, request.find("\r\n")));
            }
            // Content-Length is taken from the body, so an empty body makes a complete, valid
            // reply of length 0 rather than a broken one. That is what the empty-reply case needs.
            const std::string reply =
                "HTTP/1.1 " + status_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl);
        }
        // SSL_free does not close a descriptor attached with SSL_set_fd, so the socket is closed
        // separately.
        SSL_free(ssl);
        close(fd);
    }
    std::string body_;
    std::string status_;
    SSL_CTX *ctx_ = nullptr;
    // Guards requests_, which serve() appends to and requests() copies.
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::unique_ptr<zvtest::LoopbackServer> server_;
};

// Adds to the base fixture a test authority trusted for the storage-root request, the two decision
// calls, and helpers that write the policy, the storage-root options and the source paths a
// decision reads. Tests change the shared session between cases, so each loop resets whatever the
// previous decision left there.
class SvcAuthz : public zvtest::SvcAuthTest {
protected:
    void SetUp() override {
        SvcAuthTest::SetUp();
        // The file has to exist before its path is handed over as the CA source. The fatal check
        // keeps a test from running without the test authority in force, where the HTTPS cases
        // would fail for the wrong reason.
        ca_path_ = dir_.join("ca.pem");
        dir_.write("ca.pem", ca().cert_pem());
        ASSERT_EQ(vrel_ds_sr_set_ca_source(ca_path_.c_str()), 0);
    }
    void TearDown() override {
        // The CA source is set without a session argument, so it would outlast the test. Clearing
        // it keeps later tests from using this test's temporary file.
        vrel_ds_sr_set_ca_source(nullptr);
        SvcAuthTest::TearDown();
    }
    // Created on first use and shared for the rest of the process, so the ca.pem written in SetUp
    // and the certificates issued later have the same issuer.
    static zvtest::TestCA &ca() {
        static zvtest::TestCA authority("Storage Root Test Authority");
        return authority;
    }
    // The IP entry is the one that matters for HttpsStub::url(), which names 127.0.0.1.
    static zvtest::TestCert leaf() { return ca().issue("localhost", "DNS:localhost,IP:127.0.0.1"); }

    // Empties the reason first, so text left by an earlier case cannot satisfy the check of a
    // later one.
    int server_decision() {
        reason_[0] = '\0';
        return vrel_ds_session_authentication_server(session_, reason_);
    }
    // The same reset as in server_decision(), with the client's entry point.
    int client_decision() {
        reason_[0] = '\0';
        return vrel_ds_session_authentication_client(session_, reason_);
    }
    // Sets the outgoing and the incoming value separately, since the direction of the transfer
    // picks which one applies. |server| passes further server options through unchanged.
    void policy(const std::string &out, const std::string &in, const std::string &server = "") {
        configure("<authorization><transfer><out><value>" + out + "</value></out><in><value>" + in +
                      "</value></in></transfer></authorization>",
                  server);
    }
    // Turns the external storage root on. With a URL the lookup goes to that service; with an
    // empty one it reads the esrid: records of the node database.
    void retain(const std::string &url) {
        configure("", "<retain_storage_root>true</retain_storage_root><retain_storage_root_url>" +
                          url + "</retain_storage_root_url>");
    }
    // Replaces the path list of the current chunk. The old strings and their array are freed
    // before the new ones are allocated, so it can be called once per case.
    void sources(const std::vector<std::string> &paths) {
        vrel_pathchunk_t *c = &def()->chunks[def()->chunk_index];
        for (uint32_t i = 0; c->paths != nullptr && c->paths[i] != nullptr; i++)
            free(c->paths[i]);
        free(c->paths);
        // One slot more than there are paths, zeroed by calloc, ends the list with a null pointer.
        // An empty |paths| thus gives a valid list holding just the terminator, not a null array.
        c->paths = static_cast<char **>(calloc(paths.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < paths.size(); i++)
            c->paths[i] = strdup(paths[i].c_str());
        // The count excludes the terminator. Count and state are set along with the list so that
        // the chunk describes the new paths and is marked ready.
        c->count = static_cast<uint32_t>(paths.size());
        c->state = VREL_PATHCHUNK_READY;
    }
    // A single token of this node for |user| and the download of |path|.
    static std::string single_token(const std::string &user, const std::string &path,
                                    const char *key = zvtest::kTokenKey) {
        // The path given here must equal the session's source path for the token to be accepted. A
        // |key| other than the default yields a well-formed token that this node refuses.
        const char *paths[] = {path.c_str(), nullptr};
        char out[4096];
        EXPECT_GT(authtoken_generate_token_ex(paths, user.c_str(), key, AUTHTOKEN_HASH_SHA1, 16, 0,
                                              nullptr, 0, 3600, AUTHTOKEN_ACTION_DOWNLOAD, out,
                                              sizeof(out)),
                  0u);
        return out;
    }
    // A chunked master token of this node; |access_key| makes the access-key kind.
    static std::string master_token(const std::string &user, bool access_key) {
        // Building takes three steps in fixed order: start a builder, add the paths, finalise it
        // into text. With |access_key| set, |user| is the access key the token stands for, not a
        // user name.
        authtoken_chunked_token_t *builder = nullptr;
        if (access_key)
            EXPECT_EQ(uac_start_chunked_token_ak(user.c_str(), conf_uos_peek(),
                                                 AUTHTOKEN_ACTION_DOWNLOAD, nullptr, &builder),
                      0);
        else
            EXPECT_EQ(uac_start_chunked_token(user.c_str(), conf_uos_peek(),
                                              AUTHTOKEN_ACTION_DOWNLOAD, nullptr, &builder),
                      0);
        // The path is fixed, so a session checked against this token needs sources({"/in/a.txt"}).
        const char *paths[] = {"/in/a.txt", nullptr};
        EXPECT_EQ(authtoken_add_to_chunked_token(builder, paths, -1, nullptr), 0);
        char *text = nullptr;
        EXPECT_EQ(authtoken_finalize_chunked_token(&builder, &text), 0);
        // A failed finalisation leaves |text| null. It then becomes an empty string, because
        // constructing std::string from a null pointer is undefined.
        std::string out = text ? text : "";
        free(text);
        return out;
    }
    std::string reason() const { return reason_; }

    zvtest::TempDir dir_;
    std::string ca_path_;
    char reason_[VREL_SVC_REASON_SIZE] = {0};
};

// Checks the classification apart from any decision. "Basic" and "Bearer" are recognised by their
// first letters in either case, so "basicfoo" is Basic too. A storage_root string in the tags
// turns a single or chunked transfer token into external storage, but an access-key token keeps
// its own type.
TEST_F(SvcAuthz, CredentialClassification) {
    // Real tokens from the generator are used, since the kinds are told apart by what the token
    // text contains.
    const std::string single = single_token("alice", "/in/a.txt");
    const std::string master = master_token("alice", false);
    const std::string ak = master_token("AK1", true);
    const struct {
        const char *what;
        const char *credential;
        const char *tags;
        uint32_t type;
    } cases[] = {
        {"none", nullptr, nullptr, VREL_AUTH_UNKNOWN},
        {"empty", "", nullptr, VREL_AUTH_UNKNOWN},
        {"Basic", "Basic QUsxOnM=", nullptr, VREL_AUTH_TOKEN_BASIC},
        {"basic in lower case with other text", "basicfoo", nullptr, VREL_AUTH_TOKEN_BASIC},
        {"Bearer", "BEARER abc", nullptr, VREL_AUTH_BEARER_TOKEN},
        {"single token without tags", single.c_str(), nullptr, VREL_AUTH_TOKEN_OPS},
        {"single token with a storage root", single.c_str(), R"({"zevora":{"storage_root":"k"}})",
         VREL_AUTH_EXTERNAL_STORAGE},
        {"tags that are not JSON", single.c_str(), "{zevora", VREL_AUTH_TOKEN_OPS},
        {"a storage root that is no string", single.c_str(), R"({"zevora":{"storage_root":1}})",
         VREL_AUTH_TOKEN_OPS},
        {"chunked master with a storage root", master.c_str(), R"({"zevora":{"storage_root":"k"}})",
         VREL_AUTH_EXTERNAL_STORAGE},
        {"access-key token", ak.c_str(), R"({"zevora":{"storage_root":"k"}})",
         VREL_AUTH_ACCESS_KEY_TOKEN_OPS},
        {"garbage", "XYZ7_not-a-token-at-all-garbage_7ZYX", nullptr, VREL_AUTH_UNKNOWN},
    };
    // The tags are set again for each row, null included, so a storage root from one row does not
    // change the type of the next.
    for (const auto &c : cases) {
        set(&def()->metatags, c.tags);
        EXPECT_EQ(vrel_svc_detail::_get_auth_type(c.credential, def()), c.type) << c.what;
    }
}

// Pins the precedence of the sources. On the server the token comes first and an empty one counts
// as absent, so the head token is used next. An empty head token, by contrast, gives an unknown
// type, while no token at all means SSH. On the client the node-user flag beats a local token.
TEST_F(SvcAuthz, AuthTypeOfASession) {
    const struct {
        const char *what;
        int server;
        const char *token;
        const char *head;
        const char *local;
        int nodeuser;
        uint32_t type;
    } cases[] = {
        {"server, token", 1, "Basic x", nullptr, nullptr, 0, VREL_AUTH_TOKEN_BASIC},
        {"server, empty token, head token", 1, "", "Bearer y", nullptr, 0, VREL_AUTH_BEARER_TOKEN},
        {"server, empty head token", 1, nullptr, "", nullptr, 0, VREL_AUTH_UNKNOWN},
        {"server, nothing", 1, nullptr, nullptr, nullptr, 0, VREL_AUTH_SERVER_SSH},
        {"server, empty token only", 1, "", nullptr, nullptr, 0, VREL_AUTH_SERVER_SSH},
        {"client, node user", 0, nullptr, nullptr, "Basic x", 1, VREL_AUTH_CLIENT_NODE_USER},
        {"client, local token", 0, nullptr, nullptr, "Basic x", 0, VREL_AUTH_TOKEN_BASIC},
        {"client, empty local token", 0, nullptr, nullptr, "", 0, VREL_AUTH_UNKNOWN},
        {"client, nothing", 0, nullptr, nullptr, nullptr, 0, VREL_AUTH_CLIENT_FULL_ACCESS},
    };
    for (const auto &c : cases) {
        // The three tokens below are rewritten for each row, including the ones that do not belong
        // to the row's side, so no value is inherited.
        sess()->server = static_cast<uint8_t>(c.server);
        set(&def()->token, c.token);
        set(&sess()->head_token, c.head);
        set(&def()->local_token, c.local);
        def()->client_nodeuser = c.nodeuser;
        EXPECT_EQ(vrel_ds_determine_auth_type(session_), c.type) << c.what;
    }
    // A null session is a defined input and yields the unknown type.
    EXPECT_EQ(vrel_ds_determine_auth_type(nullptr), VREL_AUTH_UNKNOWN);
}

// The policy value is compared without regard to case: "allow" admits without a credential,
// "token" needs one and "deny" refuses even with one. The refusal shows the value as configured,
// so "DENY" stays in capitals. With no direction neither value applies, and the session is refused
// with "-".
TEST_F(SvcAuthz, TransferPolicy) {
    const std::string token = single_token("alice", "/in/a.txt");
    const struct {
        const char *what;
        const char *out;
        const char *in;
        int direction;
        bool credential;
        int rc;
        uint32_t type;
        const char *shown; // the value in the refusal
    } cases[] = {
        {"allow without credential", "allow", "deny", VREL_DIR_SEND, false, 0, VREL_AUTH_SERVER_SSH,
         nullptr},
        {"allow in capitals", "ALLOW", "deny", VREL_DIR_SEND, false, 0, VREL_AUTH_SERVER_SSH,
         nullptr},
        {"token without credential", "token", "deny", VREL_DIR_SEND, false, 1, 0, "token"},
        {"token with credential", "token", "deny", VREL_DIR_SEND, true, 0, VREL_AUTH_TOKEN_OPS,
         nullptr},
        {"deny with credential", "deny", "allow", VREL_DIR_SEND, true, 1, 0, "deny"},
        {"DENY without credential", "DENY", "allow", VREL_DIR_SEND, false, 1, 0, "DENY"},
        {"the in value governs receiving", "deny", "token", VREL_DIR_RECV, true, 0,
         VREL_AUTH_TOKEN_OPS, nullptr},
        {"no direction", "allow", "allow", VREL_DIR_NONE, false, 1, 0, "-"},
    };
    for (const auto &c : cases) {
        policy(c.out, c.in);
        // The record is finalised while it still holds its pointers and zeroed afterwards. Type
        // and sess_auth_passed checked below can then come from this row alone.
        vrel_auth_fini(auth());
        memset(auth(), 0, sizeof(*auth()));
        def()->direction = static_cast<uint8_t>(c.direction);
        set(&def()->token, c.credential ? token.c_str() : nullptr);
        EXPECT_EQ(server_decision(), c.rc) << c.what << ": " << reason();
        if (c.rc == 0) {
            EXPECT_EQ(auth()->type, c.type) << c.what;
            EXPECT_EQ(auth()->sess_auth_passed, 1u) << c.what;
        } else {
            // Needs |shown| to be non-null, as it is in each refusing row; the admitted rows carry
            // null and never get here.
            EXPECT_EQ(reason(), "Authorization refused: user/group " +
                                    std::string(conf_uos_peek()->user_name) +
                                    " denied by server.  Auth value is " + c.shown)
                << c.what;
        }
    }
}

TEST_F(SvcAuthz, AnUnknownCredentialIsRefusedWithEngineError73) {
    set(&def()->token, "SomethingElse abc");
    LogCapture logs;
    // The one refusal shows up in three places, checked in turn: the return code, the session's
    // error and the reason text.
    EXPECT_EQ(server_decision(), EINVAL);
    EXPECT_EQ(sess()->error.code, VREL_E_MGMT_AUTH_REFUSED);
    EXPECT_NE(std::string(sess()->error.message).find("Unknown authentication method"),
              std::string::npos);
    EXPECT_EQ(reason(), "Unknown authentication method");
    // The 22 in the line is the numeric value of EINVAL, the code returned above.
    EXPECT_TRUE(logs.contains("Unknown authentication method: auth_type=0, rc=22"));
    // The record refuses type 0 before it takes the direction.
    EXPECT_TRUE(logs.contains("AUTH [SERVER] direction=unknown auth_method=auth_unknown "
                              "sess_auth=fail sess_root=unset access_key=NONE"));
}

// Follows a Basic credential to the end: the key and secret match the record made by add_master(),
// which supplies the docroot and the system user, and the AUTH line reports them with the
// credential and the storage path cut short.
TEST_F(SvcAuthz, ABasicServerSessionRunsOnItsAccessKey) {
    add_master("AK1", "secret");
    set(&def()->token, basic("AK1:secret").c_str());
    LogCapture logs;
    ASSERT_EQ(server_decision(), 0) << reason();
    EXPECT_EQ(docroot(), "file:////data");
    EXPECT_STREQ(auth()->access_key, "AK1");
    EXPECT_STREQ(auth()->system_user, "xfer");
    EXPECT_STREQ(def()->node_id_user, "ZEVORA_NODE_ADMIN");
    EXPECT_TRUE(logs.contains("AUTH [SERVER] direction=send auth_method=token_basic sess_auth=pass "
                              "sess_root=set access_key=AK1 remote_user=alice "
                              "remote_host=192.0.2.7 system_user=xfer token=Basic ... "
                              "storage=file:///..."))
        << (logs.lines().empty() ? "" : logs.lines().back());
    // Skips the six characters of "Basic " and takes the first eight of the encoded credential. If
    // that piece appears in a log line, part of the secret's encoding has leaked.
    for (const auto &line : logs.lines())
        EXPECT_EQ(line.find(basic("AK1:secret").substr(6, 8)), std::string::npos) << line;
}

TEST_F(SvcAuthz, AnUnreachableNodeDatabaseIsNotEnabled) {
    // Nothing listens on this port, so the connection fails at once, unlike the silent database in
    // a later test.
    const int port = zvtest::free_loopback_port();
    configure("", "", port);
    set(&def()->token, basic("AK1:secret").c_str());
    EXPECT_EQ(server_decision(), ENOTENABLED);
    EXPECT_EQ(docroot(), "<null>");
}

// A listener of another account on the database's port (one that took the port while the
// database was down) gets nothing, the node's password least of all, and the decision is
// refused as for a database that cannot be reached.
TEST_F(SvcAuthz, AListenerOfAnotherAccountOnTheDatabasePortGetsNothing) {
    zvtest::ForeignListener nobody;
    // Port 0 would mean there is no listener, and the check for no received data would then pass
    // without proving anything.
    ASSERT_NE(0, nobody.port());
    // Gives the client a password for exactly this port, so there is something to send. Without it
    // an empty received() would not show that the password was held back.
    zvtest::ovra_write_password(nobody.port(), "password-of-the-node-7d1e");
    configure("", "", nobody.port());
    set(&def()->token, basic("AK1:secret").c_str());
    LogCapture logs;
    EXPECT_EQ(server_decision(), ENOTENABLED);
    EXPECT_EQ(reason(), "Node database not available");
    EXPECT_EQ(docroot(), "<null>");
    // Not one byte may arrive, so the owner of the port has to be checked before the link sends
    // its first command.
    EXPECT_EQ(nobody.received(), "");
    EXPECT_TRUE(logs.contains("DB server on port " + std::to_string(nobody.port()) +
                              " belongs to uid 65534"));
}

// A database that accepted and then went silent refuses the decision within the link's bound.
TEST_F(SvcAuthz, ASilentNodeDatabaseRefusesTheDecisionWithinABound) {
    // A separate server is stopped, so the fixture's own database keeps running.
    zvtest::RedisServer other;
    ASSERT_TRUE(other.ok()) << other.error();
    zvtest::ovra_write_password(other.port(), other.password());
    configure("", "", other.port());
    set(&def()->token, basic("AK1:secret").c_str());
    zvtest::RedisStopped stopped(other);
    ASSERT_TRUE(stopped.ok());
    // Declared after |other| and |stopped|, so it is destroyed before them; both lambdas capture
    // by reference. The second callable resumes the database, which is what a stuck decision would
    // be waiting for.
    zvtest::BackgroundCall<int> decision([&] { return server_decision(); },
                                         [&] { stopped.resume(); });
    // Sixty seconds is the test's own upper limit, not the link's. The check is fatal so that
    // get() is not reached while the decision is still waiting.
    ASSERT_TRUE(decision.returned_within(std::chrono::seconds(60))) << "the decision waits";
    EXPECT_EQ(decision.get(), ENOTENABLED);
    EXPECT_EQ(reason(), "Node database not available");
    EXPECT_EQ(docroot(), "<null>");
}

// The reply's key is joined below the configured docroot, so /srv/root and tenants/t1 give
// /srv/root/tenants/t1, and its user becomes the session's node user. The stub's reply is fixed,
// so the key in the tags affects the request line and not the result.
TEST_F(SvcAuthz, ExternalStorageRootFromTheService) {
    HttpsStub stub(dir_, leaf(), R"({"key":"tenants/t1","user":"AK-EXT"})");
    retain(stub.url());
    // Confirms that the option reached the parsed configuration, so a later failure is not
    // mistaken for one in the lookup.
    zv_uac_server_option_set_t *server = nullptr;
    ASSERT_EQ(zv_get_server_option_set(&server), 0);
    ASSERT_TRUE(server->retain_storage_root);
    set_docroot("/srv/root");
    // Has to name the path the token was made for, or the token is refused before the service is
    // asked.
    sources({"/in/a.txt"});
    set(&def()->metatags, R"({"zevora":{"storage_root":"a b/../c"}})");
    set(&def()->token, single_token("alice", "/in/a.txt").c_str());
    ASSERT_EQ(server_decision(), 0) << reason();
    EXPECT_EQ(auth()->type, VREL_AUTH_EXTERNAL_STORAGE);
    EXPECT_EQ(auth()->sess_auth_passed, 1u);
    EXPECT_EQ(docroot(), "/srv/root/tenants/t1");
    EXPECT_STREQ(def()->nodeuser, "AK-EXT");
    // Fatal, because the next check indexes the first element.
    ASSERT_EQ(stub.requests().size(), 1u);
    // The client's key is one escaped path segment of the request.
    EXPECT_EQ(stub.requests()[0], "GET /esr/a%20b%2F..%2Fc HTTP/1.1");
}

// The credential is valid in each row, so the outcome depends on the service's certificate, its
// status and its reply. A refusal must leave the docroot exactly as it was configured.
TEST_F(SvcAuthz, ExternalLookupFailures) {
    add_master("AK1", "s");
    const std::string good_json = R"({"key":"k1","user":"AK1"})";
    std::string at_limit = good_json;
    // Pads with spaces after the opening brace, which JSON allows: 25 bytes of content and 997
    // spaces make 1022. The reply stays parseable, so length is all that these two rows test.
    at_limit.insert(1, VREL_SVC_ESR_REPLY_MAX - good_json.size(), ' ');
    ASSERT_EQ(at_limit.size(), 1022u);
    std::string over = at_limit;
    // One more space makes 1023 bytes, still valid JSON, so it can be refused for nothing but its
    // size.
    over.insert(1, " ");
    // Issues a certificate with the same names as leaf(), so the issuer is the one difference. The
    // row for another host is the reverse: the trusted issuer, but no entry for 127.0.0.1.
    zvtest::TestCA stranger("Some Other Authority");
    const struct {
        const char *what;
        zvtest::TestCert cert;
        std::string body;
        std::string status;
        int rc;
        // Part of the expected refusal. The empty string in the successful row is found in
        // whatever text there is, so that row puts no condition on the reason.
        const char *reason;
    } cases[] = {
        {"a reply of 1022 bytes", leaf(), at_limit, "200 OK", 0, ""},
        {"a reply of 1023 bytes", leaf(), over, "200 OK", EINVAL, "exceeds 1022 bytes"},
        {"an empty reply", leaf(), "", "200 OK", EINVAL,
         "Empty response from external auth server"},
        {"a reply that is not JSON", leaf(), "nope", "200 OK", EINVAL,
         "Error parsing response from ext-auth-server"},
        {"a reply without the user", leaf(), R"({"key":"k1"})", "200 OK", EINVAL,
         "Failed to extract key and node user from response"},
        {"an empty root", leaf(), R"({"key":"","user":"U"})", "200 OK", EINVAL,
         "Failed to extract key and node user from response"},
        {"an error status", leaf(), good_json, "500 Internal Server Error", EINVAL,
         "HTTP status 500"},
        {"a certificate of another authority",
         stranger.issue("localhost", "DNS:localhost,IP:127.0.0.1"), good_json, "200 OK", EINVAL,
         "External storage root request failed"},
        {"a certificate for another host", ca().issue("elsewhere", "DNS:elsewhere.example"),
         good_json, "200 OK", EINVAL, "External storage root request failed"},
        {"a root climbing out", leaf(), R"({"key":"../up","user":"AK1"})", "200 OK", EDOCROOT,
         "Could not join docroot"},
        {"a root of another access key", leaf(), R"({"key":"k1","user":"AK2"})", "200 OK", EINVAL,
         "Authorization refused: the storage root named in the tags is not access key AK1's"},
    };
    for (const auto &c : cases) {
        // A fresh directory per row, because each stub writes its certificate under the same name.
        // It is declared before the stub and so outlives it.
        zvtest::TempDir dir;
        HttpsStub stub(dir, c.cert, c.body, c.status);
        // Repeated for each row since each stub listens on its own port.
        retain(stub.url());
        set_docroot("/srv/root");
        set(&def()->metatags, R"({"zevora":{"storage_root":"k1"}})");
        set(&def()->token, basic("AK1:s").c_str());
        EXPECT_EQ(server_decision(), c.rc) << c.what;
        EXPECT_NE(reason().find(c.reason), std::string::npos) << c.what << ": " << reason();
        // On success k1 is joined to /srv/root. The row with "../up" must not move the docroot
        // above it, and the row owned by AK2 must not enter k1.
        EXPECT_EQ(docroot(), c.rc == 0 ? "/srv/root/k1" : "/srv/root") << c.what;
    }
}

// The service is configured but no tag names a storage root, so the key's own record supplies the
// docroot and no request is made.
TEST_F(SvcAuthz, WithoutATagTheNodeCredentialsApply) {
    HttpsStub stub(dir_, leaf(), R"({"key":"k1","user":"U1"})");
    retain(stub.url());
    add_master("AK1", "s");
    set(&def()->token, basic("AK1:s").c_str());
    ASSERT_EQ(server_decision(), 0) << reason();
    EXPECT_EQ(docroot(), "file:////data");
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(SvcAuthz, ExternalStorageRootFromTheNodeDatabase) {
    retain("");
    // The record is a hash named esrid: plus the key from the tag. Its two fields play the parts
    // of "key" and "user" in the service's reply.
    link().str({"HSET", "esrid:key-1", "storage_root", "roots/r1", "node_user", "AK-DB"});
    sources({"/in/a.txt"});
    set(&def()->token, single_token("alice", "/in/a.txt").c_str());
    set(&def()->metatags, R"({"zevora":{"storage_root":"key-1"}})");
    ASSERT_EQ(server_decision(), 0) << reason();
    // No docroot was configured, so the record's root is used as it stands instead of being joined
    // to one.
    EXPECT_EQ(docroot(), "roots/r1");
    EXPECT_STREQ(def()->nodeuser, "AK-DB");

    // Removes the root set by the first decision. The check at the end can then show that a key
    // without a record sets none.
    set_docroot(nullptr);
    set(&def()->metatags, R"({"zevora":{"storage_root":"key-2"}})");
    EXPECT_EQ(server_decision(), EINVAL);
    EXPECT_NE(reason().find("Could not read esr values (key = 'key-2')"), std::string::npos)
        << reason();
    EXPECT_EQ(docroot(), "<null>");
}

// Runs the token check against a live stub and counts requests, to show that a refused token never
// reaches the service.
TEST_F(SvcAuthz, AnExternalStorageTokenIsVerifiedBeforeTheLookup) {
    HttpsStub stub(dir_, leaf(), R"({"key":"k1","user":"U1"})");
    retain(stub.url());
    sources({"/in/a.txt"});
    set(&def()->metatags, R"({"zevora":{"storage_root":"k1"}})");
    const struct {
        const char *what;
        std::string token;
        const char *head;
        int rc;
    } cases[] = {
        {"another node's key", single_token("alice", "/in/a.txt", "some-other-key"), nullptr,
         EINVAL},
        {"another user", single_token("mallory", "/in/a.txt"), nullptr, EINVAL},
        {"other paths", single_token("alice", "/in/other.txt"), nullptr, EINVAL},
        {"a subchunk without its head", "ZVC1_AAAAAAAAAAAAAAAAAAAAAAAA_1CVZ", nullptr, EINVAL},
        {"a chunked master of this node", master_token("alice", false), nullptr, 0},
        {"a chunked master for another user", master_token("mallory", false), nullptr, EINVAL},
    };
    // The stub's list grows over the whole loop, so the expected count does too: it stays 0
    // through the first four rows, becomes 1 at the accepted master and is still 1 after the last
    // refusal.
    size_t expected_requests = 0;
    for (const auto &c : cases) {
        // Needed because the accepted row leaves k1 behind, which would fail the check of the
        // refused row after it.
        set_docroot(nullptr);
        set(&def()->token, c.token.c_str());
        set(&sess()->head_token, c.head);
        EXPECT_EQ(server_decision(), c.rc) << c.what << ": " << reason();
        if (c.rc == 0) {
            expected_requests++;
            EXPECT_EQ(docroot(), "k1") << c.what;
        } else {
            EXPECT_NE(reason().find("Transfer token refused"), std::string::npos)
                << c.what << ": " << reason();
            EXPECT_EQ(docroot(), "<null>") << c.what;
        }
        EXPECT_EQ(stub.requests().size(), expected_requests) << c.what;
    }
}

// An access-key token of this node for key |key|, |action| and |paths|, made by the issuer with
// another pass phrase when |pass| is given.
std::string access_key_token(const std::string &key, int action,
                             const std::vector<const char *> &paths, const char *pass = nullptr) {
    authtoken_chunked_token_t *builder = nullptr;
    // A given pass phrase goes straight to the token library; otherwise the node's own
    // configuration supplies the key. The two tokens have the same form and differ in whether this
    // node can verify them.
    if (pass != nullptr)
        EXPECT_EQ(authtoken_start_chunked_token_ex(key.c_str(), 16, pass, nullptr, 0, 3600, action,
                                                   1, nullptr, &builder),
                  0);
    else
        EXPECT_EQ(
            uac_start_chunked_token_ak(key.c_str(), conf_uos_peek(), action, nullptr, &builder), 0);
    // Copied so that the null terminator can be appended without changing the caller's list. Only
    // pointers are copied, so the strings must live until the paths have been added.
    std::vector<const char *> list = paths;
    list.push_back(nullptr);
    EXPECT_EQ(authtoken_add_to_chunked_token(builder, list.data(), -1, nullptr), 0);
    char *text = nullptr;
    EXPECT_EQ(authtoken_finalize_chunked_token(&builder, &text), 0);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// The head of the master |master| and its first subchunk.
std::pair<std::string, std::string> split_token(const std::string &master) {
    // The head and the subchunk are written into fixed buffers, while |split| holds the state
    // between the calls and is released before returning. Both buffers are copied into the
    // returned strings.
    char head[4096] = "";
    char piece[128] = "";
    authtoken_split_t *split = nullptr;
    EXPECT_EQ(authtoken_start_token_split(master.c_str(), head, sizeof(head), &split), 0);
    EXPECT_EQ(authtoken_get_chunked_token_piece(split, 0, nullptr, piece, sizeof(piece)), 0);
    authtoken_stop_splitting_token(&split);
    return {head, piece};
}

// A token made to download /in/a.txt from the storage of an access key opens that storage for
// that download only, under "allow" as under "token": another direction, other paths, another
// node's key or a head without the subchunk of its paths are refused before the storage root is
// set up or the key's storage credentials are handed over.
TEST_F(SvcAuthz, AnAccessKeyTokenOpensItsStorageOnlyForItsTransfer) {
    // This key's record carries S3 credentials, so a test can see whether they were handed over:
    // they appear as AKID-1:s3-secret in creds().
    add_s3_master("AK1", "secret", "AKID-1", "s3-secret");
    const std::string download = access_key_token("AK1", AUTHTOKEN_ACTION_DOWNLOAD, {"/in/a.txt"});
    // Splits the very same download token, so the head rows and the whole-token rows stand for one
    // permission.
    const auto pieces = split_token(download);
    const struct {
        const char *what;
        const char *policy;
        int direction;
        std::vector<std::string> paths; // the sources (download) or the destination (upload)
        std::string token;
        // Used when |token| is empty. The head identifies the master and the subchunk carries its
        // paths, so the head alone cannot show that /in/a.txt is covered.
        std::string head, subchunk;
        int keepalive;
        bool admitted;
    } cases[] = {
        {"its own download", "allow", VREL_DIR_SEND, {"/in/a.txt"}, download, "", "", 0, true},
        {"its own download under token",
         "token",
         VREL_DIR_SEND,
         {"/in/a.txt"},
         download,
         "",
         "",
         0,
         true},
        {"an upload", "allow", VREL_DIR_RECV, {"/in/a.txt"}, download, "", "", 0, false},
        {"an upload under token",
         "token",
         VREL_DIR_RECV,
         {"/in/a.txt"},
         download,
         "",
         "",
         0,
         false},
        {"another file", "allow", VREL_DIR_SEND, {"/in/b.txt"}, download, "", "", 0, false},
        {"another file under token",
         "token",
         VREL_DIR_SEND,
         {"/in/b.txt"},
         download,
         "",
         "",
         0,
         false},
        {"one more file",
         "allow",
         VREL_DIR_SEND,
         {"/in/a.txt", "/in/b.txt"},
         download,
         "",
         "",
         0,
         false},
        {"another node's key",
         "allow",
         VREL_DIR_SEND,
         {"/in/a.txt"},
         access_key_token("AK1", AUTHTOKEN_ACTION_DOWNLOAD, {"/in/a.txt"}, "another-node"),
         "",
         "",
         0,
         false},
        {"its head with its subchunk",
         "allow",
         VREL_DIR_SEND,
         {"/in/a.txt"},
         "",
         pieces.first,
         pieces.second,
         0,
         true},
        {"its head with its subchunk for another file",
         "allow",
         VREL_DIR_SEND,
         {"/in/b.txt"},
         "",
         pieces.first,
         pieces.second,
         0,
         false},
        {"its head alone", "allow", VREL_DIR_SEND, {"/in/a.txt"}, "", pieces.first, "", 0, false},
        {"a persistent download", "allow", VREL_DIR_SEND, {}, download, "", "", 1, true},
        {"a persistent upload", "allow", VREL_DIR_RECV, {}, download, "", "", 1, false},
    };
    // Puts the session back before each row: auth record, docroot, module credentials, paths and
    // tokens. Leftovers of an admitted row would otherwise look like something a refused row had
    // been given.
    for (const auto &c : cases) {
        policy(c.policy, c.policy);
        vrel_auth_fini(auth());
        memset(auth(), 0, sizeof(*auth()));
        set_docroot(nullptr);
        vrel_set_module_creds(&engine_, nullptr);
        def()->direction = static_cast<uint8_t>(c.direction);
        def()->keepalive = static_cast<uint8_t>(c.keepalive);
        std::vector<std::string> paths = c.paths;
        // When receiving, the path checked is the destination, so the row's first path goes there
        // and the source list stays empty. "An upload" thus has the destination /in/a.txt, the
        // very path the token names, and must be refused for its direction. Without a path the
        // destination is /in.
        if (c.direction == VREL_DIR_RECV) {
            set(&def()->dest, paths.empty() ? "/in" : paths[0].c_str());
            paths.clear();
        }
        sources(paths);
        set(&def()->token, c.token.empty() ? nullptr : c.token.c_str());
        set(&sess()->head_token, c.head.empty() ? nullptr : c.head.c_str());
        set(&sess()->subchunk_token, c.subchunk.empty() ? nullptr : c.subchunk.c_str());
        const int rc = server_decision();
        if (c.admitted) {
            EXPECT_EQ(rc, 0) << c.what << ": " << reason();
            EXPECT_EQ(creds(), "AKID-1:s3-secret") << c.what;
            EXPECT_STREQ(def()->nodeuser, "AK1") << c.what;
            // A persistent session has no paths to check yet, so its validator stays on the
            // session. A session with known paths leaves none behind.
            EXPECT_EQ(sess()->token_validator != nullptr, c.keepalive != 0) << c.what;
        } else {
            EXPECT_EQ(rc, EINVAL) << c.what;
            // Searching backwards from position 0 can match nowhere but at the start, so the
            // reason must begin with this prefix.
            EXPECT_EQ(reason().rfind("Authorization refused: ", 0), 0u)
                << c.what << ": " << reason();
            // A refusal must leave nothing usable: no credentials, no docroot and no flag that a
            // root was set.
            EXPECT_EQ(creds(), "<null>") << c.what;
            EXPECT_EQ(docroot(), "<null>") << c.what;
            EXPECT_EQ(auth()->sess_root_set, 0u) << c.what;
        }
        // The dechunker stays for an admitted session that came with a head. A refused head must
        // not leave one.
        EXPECT_EQ(sess()->token_dechunker != nullptr, c.admitted && !c.head.empty()) << c.what;
        // The session keeps both objects as untyped pointers, so they are cast back to be
        // released. Clearing the pointers afterwards prevents a second release and lets the next
        // row test for null again.
        auto *validator = static_cast<vrel_token_validator_t *>(sess()->token_validator);
        vrel_close_token_validator(&validator);
        sess()->token_validator = nullptr;
        auto *dechunker = static_cast<authtoken_dechunker_t *>(sess()->token_dechunker);
        if (dechunker != nullptr)
            authtoken_stop_dechunking_token(&dechunker);
        sess()->token_dechunker = nullptr;
    }
    set(&sess()->subchunk_token, nullptr);
}

// With retain_storage_root the tag only names a root: the credential is verified first, as
// without the tag, and a root is taken only when its owner is the key the credential proved.
TEST_F(SvcAuthz, AStorageRootTagTakesOnlyTheRootOfTheKeyTheCredentialProves) {
    // The empty URL selects the node database, so the two esrid: records below decide which root
    // belongs to which key.
    retain("");
    add_master("AK1", "s1", "nu1");
    add_master("AK2", "s2", "nu2");
    // nu1 is the node user named in AK1's record, which lets the node-user rows reach AK1 with a
    // password instead of the key's secret.
    add_node_user("nu1", "pw1");
    link().str({"HSET", "esrid:root-1", "storage_root", "roots/r1", "node_user", "AK1"});
    link().str({"HSET", "esrid:root-2", "storage_root", "roots/r2", "node_user", "AK2"});
    sources({"/in/a.txt"});
    const std::string ak1_token = access_key_token("AK1", AUTHTOKEN_ACTION_DOWNLOAD, {"/in/a.txt"});
    const std::string ak1_bearer = bearer("AK1", "user-7", {"g1"});
    // Ends with a comma because it is spliced in front of storage_root. For root-1 the tags become
    // {"zevora":{"node":{"file_id":"1","access_key":"AK1"},"storage_root":"root-1"}}.
    const char *as_ak1 = R"("node":{"file_id":"1","access_key":"AK1"},)";
    // Expected both for a wrong secret and for a key that does not exist, so the refusal does not
    // tell the two apart.
    const char *bad = "Basic token bad node user, access_key, or password.";
    const char *other = "Authorization refused: the storage root named in the tags is not access "
                        "key AK1's";
    const struct {
        const char *what;
        std::string credential;
        const char *node; // the tags' zevora.node member, with its comma ("" for none)
        const char *root; // the tag zevora.storage_root
        bool admitted;
        const char *reason; // part of the refusal
    } cases[] = {
        {"AK1's secret, AK1's root", basic("AK1:s1"), "", "root-1", true, ""},
        {"AK1's secret, AK2's root", basic("AK1:s1"), "", "root-2", false, other},
        {"a wrong secret", basic("AK1:s2"), "", "root-1", false, bad},
        {"a key the database does not hold", basic("GHOST:s1"), "", "root-1", false, bad},
        {"a forged bearer", basic("not a token at all", "Bearer "), as_ak1, "root-1", false,
         "Failed to extract JSON data from bearer token"},
        {"AK1's bearer, AK1's root", ak1_bearer, as_ak1, "root-1", true, ""},
        {"AK1's bearer, AK2's root", ak1_bearer, as_ak1, "root-2", false, other},
        {"AK1's access-key token, AK1's root", ak1_token, "", "root-1", true, ""},
        {"AK1's access-key token, AK2's root", ak1_token, "", "root-2", false, other},
        {"AK1's node user, AK1's root", basic("nu1:pw1"), as_ak1, "root-1", true, ""},
        {"AK1's node user, AK2's root", basic("nu1:pw1"), as_ak1, "root-2", false, other},
    };
    // Besides the auth record and the docroot, the node fields are cleared, because a decision
    // fills them in and the nodeuser check below must see the value from this row.
    for (const auto &c : cases) {
        vrel_auth_fini(auth());
        memset(auth(), 0, sizeof(*auth()));
        set_docroot(nullptr);
        set(&def()->nodeuser, nullptr);
        set(&def()->node_file_id, nullptr);
        set(&def()->node_id_user, nullptr);
        set(&def()->token, c.credential.c_str());
        set(&def()->metatags,
            (std::string(R"({"zevora":{)") + c.node + R"("storage_root":")" + c.root + "\"}}")
                .c_str());
        const int rc = server_decision();
        if (c.admitted) {
            EXPECT_EQ(rc, 0) << c.what << ": " << reason();
            // The admitted rows all name root-1, so the root is the same whichever kind of
            // credential proved AK1.
            EXPECT_EQ(docroot(), "roots/r1") << c.what;
            EXPECT_STREQ(def()->nodeuser, "AK1") << c.what;
            EXPECT_EQ(auth()->sess_auth_passed, 1u) << c.what;
        } else {
            // The code is left open here and the reason text tells the refusals apart: the wrong
            // owner has one message, and a credential that fails has its own.
            EXPECT_NE(rc, 0) << c.what;
            EXPECT_NE(reason().find(c.reason), std::string::npos) << c.what << ": " << reason();
            EXPECT_EQ(docroot(), "<null>") << c.what;
            EXPECT_EQ(auth()->sess_auth_passed, 0u) << c.what;
        }
    }
}

TEST_F(SvcAuthz, AnExternalStorageTokenWithoutTheServiceIsRefused) {
    // Without the external storage root the token names no node credential: the
    // session must not run in the whole docroot.
    set_docroot("/srv/root");
    // The path and the user match the token, so the refusal comes from the storage root that
    // cannot be resolved, not from the token.
    sources({"/in/a.txt"});
    set(&def()->metatags, R"({"zevora":{"storage_root":"k1"}})");
    set(&def()->token, single_token("alice", "/in/a.txt").c_str());
    // The docroot keeps its configured value here, so sess_auth_passed is what shows that the
    // session may not use it.
    EXPECT_EQ(server_decision(), ENOTPRESENT);
    EXPECT_EQ(docroot(), "/srv/root");
    EXPECT_EQ(auth()->sess_auth_passed, 0u);
}

// On the client a session without a local token passes with full access, whereas an empty token or
// a transfer token is refused. The identity fields of the auth record are filled in for refused
// rows too.
TEST_F(SvcAuthz, ClientDecisions) {
    sess()->server = 0;
    set(&def()->remoteuser, "bob");
    def()->client_user = "carol";
    add_master("AK1", "s");
    const struct {
        const char *what;
        int nodeuser;
        const char *local;
        int rc;
        uint32_t type;
        uint32_t passed;
    } cases[] = {
        {"node-user flag", 1, nullptr, 0, VREL_AUTH_CLIENT_NODE_USER, 1},
        {"no local token", 0, nullptr, 0, VREL_AUTH_CLIENT_FULL_ACCESS, 1},
        {"an empty local token", 0, "", EINVAL, VREL_AUTH_UNKNOWN, 0},
        {"a transfer token", 0, "ATV7_xxxxxxxxxxxxxxxxxxxxxxxxxxxx_7VTA", EINVAL, VREL_AUTH_UNKNOWN,
         0},
        {"a Basic local token", 0, "", 0, VREL_AUTH_TOKEN_BASIC, 1},
    };
    const std::string credential = basic("AK1:s");
    for (const auto &c : cases) {
        set_docroot(nullptr);
        def()->client_nodeuser = c.nodeuser;
        // The Basic row holds "" as a placeholder and gets the real credential here. It is
        // recognised by its expected type, since the row for an empty local token has the same ""
        // and must keep it.
        const bool basic_case = c.type == VREL_AUTH_TOKEN_BASIC;
        set(&def()->local_token, basic_case ? credential.c_str() : c.local);
        EXPECT_EQ(client_decision(), c.rc) << c.what << ": " << reason();
        EXPECT_EQ(auth()->type, c.type) << c.what;
        EXPECT_EQ(auth()->sess_auth_passed, c.passed) << c.what;
        EXPECT_EQ(auth()->server, 0) << c.what;
        EXPECT_STREQ(auth()->system_user, "carol") << c.what;
        EXPECT_STREQ(auth()->remote_user, "bob") << c.what;
        // Only the Basic credential leads to a key record with a docroot; the other admitted rows
        // run without one.
        EXPECT_EQ(docroot(), basic_case ? "file:////data" : "<null>") << c.what;
    }
}

// Feeds the callback as curl would, in pieces: 600 and 422 bytes fill the limit of 1022 exactly,
// and one more byte is rejected. Returning less than was offered makes curl abort the transfer,
// and the overflow flag lets the caller tell that apart from a network error.
TEST_F(SvcAuthz, TheReplyCallbackStopsPastTheLimit) {
    vrel_svc_esr_reply_t reply = {};
    std::string chunk(600, 'x');
    EXPECT_EQ(
        vrel_svc_detail::_storage_root_curl_write_callback(chunk.data(), 1, chunk.size(), &reply),
        600u);
    EXPECT_EQ(vrel_svc_detail::_storage_root_curl_write_callback(chunk.data(), 1, 422, &reply),
              422u);
    EXPECT_EQ(reply.len, 1022u);
    EXPECT_EQ(vrel_svc_detail::_storage_root_curl_write_callback(chunk.data(), 1, 1, &reply), 0u);
    EXPECT_EQ(reply.overflow, 1);
    // The rejected byte is not counted, so the length still describes what was stored.
    EXPECT_EQ(reply.len, 1022u);
}

// A plain path leaves existing credentials alone. A URI replaces them with its user part, kept
// percent-encoded, so se%2Fcret is not turned into se/cret. A URI without a user part clears them.
TEST_F(SvcAuthz, ModuleCredentialsFollowAUriDocroot) {
    const struct {
        const char *docroot;
        int rc;
        const char *creds;
    } cases[] = {
        {"/plain/path", 0, "old"},
        {"s3://id:se%2Fcret@host/bucket", 0, "id:se%2Fcret"},
        {"s3://host/bucket", 0, "<null>"},
    };
    for (const auto &c : cases) {
        // Set again for each row, so that "kept", "replaced" and "cleared" can be told apart.
        vrel_set_module_creds(&engine_, "old");
        set_docroot(c.docroot);
        EXPECT_EQ(vrel_svc_detail::_vrel_ds_sr_update_module_creds(), c.rc) << c.docroot;
        EXPECT_EQ(creds(), c.creds) << c.docroot;
    }
}

} // namespace

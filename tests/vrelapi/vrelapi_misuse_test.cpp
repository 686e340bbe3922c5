// The flat session API called as an application might call it by mistake: a session made
// before vrelapi_init or after vrelapi_cleanup (through the session layer, and through the
// handle layer over a direct TCP connection), a session left current when the library stops,
// an open with an unknown mode, and a run that does not follow a full open (before any open,
// after a connection test, after a failed open, a second run). Every case ends within a
// generous bound with its documented refusal, and a refused call leaves the session as it
// was. The server is our zvcp in a process of its own: behind a private sshd, or on an
// accepted loopback TCP connection for the handle layer's direct open.
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/ds_peer.h"
#include "support/ds_two_ends.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/vrelapi_server.h"
#include "support/zvcp_process.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrelapi_session.h"
#include "vrelapi_xfer.h"

namespace {

// A refusal that turns into a hang must fail the case, not stall the suite: past |seconds|
// the process ends with a failure.
class Deadline {
public:
    explicit Deadline(int seconds)
        : thread_([this, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cond_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  // Whatever the hung threads hold, stdio locks included, is left alone.
                  const char text[] = "the case did not end within its bound\n";
                  (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
                  _exit(1);
              }
          }) {}
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cond_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    std::thread thread_;
};

constexpr int kBound = 150; // seconds; a small transfer on loopback takes a few

// What the library has been through before the case's session.
enum class Library { NeverStarted, Stopped };

struct LibraryCase {
    const char *name;
    Library library;
};
const LibraryCase kLibraryCases[] = {
    {"BeforeInit", Library::NeverStarted},
    {"AfterCleanup", Library::Stopped},
};

void bring_library_to(Library l) {
    if (l == Library::Stopped) {
        ASSERT_EQ(vrelapi_init(nullptr, 0), 0);
        ASSERT_EQ(vrelapi_cleanup(), 0);
    }
}

// No session is current: an operation on it prints the no-session line and returns -1.
bool no_session_current() {
    testing::internal::CaptureStdout();
    const int rc = vrelapi_session_queues_initialized();
    testing::internal::GetCapturedStdout();
    return rc == -1;
}

class VrelapiStopped : public ::testing::TestWithParam<LibraryCase> {
protected:
    zvtest::TempDir local;
};

// The session layer: init refuses with 106 and keeps nothing. (Taken, the session ran, its
// file arrived, and its run never returned.)
TEST_P(VrelapiStopped, SessionInitIsRefused) {
    zvtest::VrelapiServer srv;
    ASSERT_NO_FATAL_FAILURE(srv.start());
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(bring_library_to(GetParam().library));
    local.write("a.txt", "alpha\n");
    Deadline deadline(kBound);
    const int rc = vrelapi_session_init(
        srv.params(VRELAPI_DIRECTION_SEND, local.join("a.txt"), "up", 10000000),
        zvtest::new_session_id().c_str());
    EXPECT_EQ(rc, VREL_E_USAGE);
    if (rc == 0) { // taken: see how far it gets
        vrelapi_session_set_host_fingerprint(srv.sshd->fingerprint().c_str());
        vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
        if (r.code == 0)
            r = vrelapi_session_run();
        vrelapi_session_cleanup();
    }
    EXPECT_TRUE(no_session_current());
}

// The handle layer over a direct TCP connection: init refuses with 106 and frees the
// definition. (Taken, the upload was still running a minute later.)
TEST_P(VrelapiStopped, HandleInitIsRefused) {
    ASSERT_NO_FATAL_FAILURE(bring_library_to(GetParam().library));
    zvtest::TempDir tmp;
    zvtest::ds_loopback_conf(tmp);
    tmp.write("a.txt", "alpha\n");
    ASSERT_EQ(mkdir(tmp.join("dst").c_str(), 0755), 0);
    uint16_t port = 0;
    const int ls = zvtest::peer_listen_loopback(&port);
    ASSERT_GE(ls, 0);

    // The server: zvcp on the first connection to |port|, until |stop| ends the case (the
    // thread stays for as long, since zvcp dies with the thread that started it).
    zvtest::LocalPair stop;
    std::thread acceptor([&] {
        struct pollfd pf[2] = {{ls, POLLIN, 0}, {stop.fd[0], POLLIN, 0}};
        if (poll(pf, 2, kBound * 1000) <= 0 || (pf[0].revents & POLLIN) == 0)
            return;
        const int conn = accept(ls, nullptr, nullptr);
        if (conn < 0)
            return;
        zvtest::Zvcp zvcp(conn, tmp.join("zevora.conf"), tmp.join("zvcp.log"));
        close(conn);
        poll(&pf[1], 1, kBound * 1000);
    });

    vrel_session_def_t *def = vrelapi_create_session_def();
    ASSERT_NE(def, nullptr);
    def->direction = VREL_DIR_SEND;
    def->remotehost = vrel_mem_strdup("127.0.0.1");
    // zvcp serves the account this test runs as: the login names it.
    const struct passwd *pw = getpwuid(geteuid());
    def->remoteuser = vrel_mem_strdup(pw != nullptr ? pw->pw_name : "");
    def->dest = vrel_mem_strdup(tmp.join("dst").c_str());
    def->udp_port = port; // the direct open connects to the data port's number
    def->create_policy = 0x8;
    vrel_pathchunk_t *c = &def->chunks[def->chunk_index];
    c->paths = static_cast<char **>(vrel_mem_calloc(2, sizeof(char *)));
    c->paths[0] = vrel_mem_strdup(tmp.join("a.txt").c_str());
    c->count = 1;
    c->capacity = 2;
    c->state = VREL_PATHCHUNK_READY;

    {
        Deadline deadline(kBound);
        int code = 0;
        vrelapi_xfer_t *h = vrelapi_xfer_init(def, "1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809", &code);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(code, VREL_E_USAGE);
        if (h != nullptr) { // taken: see how far it gets
            vrelapi_xfer_result_t r = vrelapi_xfer_open(h);
            if (r.code == 0)
                r = vrelapi_xfer_run(h);
            vrelapi_xfer_cleanup(h);
        }
    }
    stop.close_end(1);
    acceptor.join();
    close(ls);
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiStopped, ::testing::ValuesIn(kLibraryCases),
                         zvtest::CaseName());

// The calls in a wrong order, with the library started and a server to reach.
class VrelapiOrder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(srv.start());
        if (IsSkipped())
            return;
        ASSERT_EQ(vrelapi_init(nullptr, 0), 0);
        local.write("a.txt", "alpha\n");
    }
    void TearDown() override {
        testing::internal::CaptureStdout();
        vrelapi_session_cleanup();
        testing::internal::GetCapturedStdout();
        vrelapi_cleanup();
    }

    // An upload of a.txt made current, checking the server's host key unless |fingerprint|.
    void make_session(const char *fingerprint = nullptr) {
        ASSERT_EQ(vrelapi_session_init(
                      srv.params(VRELAPI_DIRECTION_SEND, local.join("a.txt"), "up", 10000000),
                      zvtest::new_session_id().c_str()),
                  0);
        ASSERT_EQ(vrelapi_session_set_host_fingerprint(
                      fingerprint != nullptr ? fingerprint : srv.sshd->fingerprint().c_str()),
                  0);
    }

    static void expect_usage(const vrelapi_session_result_t &r, const char *message) {
        EXPECT_EQ(r.kind, VRELAPI_KIND_API) << r.message;
        EXPECT_EQ(r.code, VREL_E_USAGE) << r.message;
        EXPECT_STREQ(r.message, message);
    }

    zvtest::VrelapiServer srv;
    zvtest::TempDir local;
};

// An unknown mode is refused before anything connects; the session can then be opened and run.
// (It ran as a full open.)
TEST_F(VrelapiOrder, OpenRefusesAnUnknownMode) {
    Deadline deadline(kBound);
    ASSERT_NO_FATAL_FAILURE(make_session());
    expect_usage(vrelapi_session_open(99), "open refused: unknown mode 99");
    expect_usage(vrelapi_session_open(-1), "open refused: unknown mode -1");
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    ASSERT_EQ(r.code, 0) << r.message;
    r = vrelapi_session_run();
    EXPECT_EQ(r.code, 0) << r.message << "\n" << zvtest::read_whole(srv.peer_log());
    EXPECT_EQ(zvtest::read_whole(srv.docroot + "/up/a.txt"), "alpha\n");
}

// A run that does not follow a successful full open is refused, and says why. (A second run
// gave 3 "Source path check failed", a run after a connection test or a failed open 18
// "Connection lost in midst of data session".)
struct RunCase {
    const char *name;
    int open_mode;       // -1: no open
    bool wrong_host_key; // the open fails at the login
    bool first_run;      // a run that succeeds before the one examined
    const char *message; // of the refusal
};
const RunCase kRunCases[] = {
    {"BeforeOpen", -1, false, false, "run refused: the session is not open"},
    {"AfterConnectionTest", VRELAPI_OPEN_TEST, false, false,
     "run refused: the session was opened for a connection test"},
    {"AfterFailedOpen", VRELAPI_OPEN_FULL, true, false, "run refused: the session's open failed"},
    {"Second", VRELAPI_OPEN_FULL, false, true, "run refused: the session has already run"},
};

class VrelapiRun : public VrelapiOrder, public ::testing::WithParamInterface<RunCase> {};

TEST_P(VrelapiRun, IsRefusedWithoutAFullOpen) {
    const RunCase &c = GetParam();
    Deadline deadline(kBound);
    const std::string other_key(40, '0');
    ASSERT_NO_FATAL_FAILURE(make_session(c.wrong_host_key ? other_key.c_str() : nullptr));
    if (c.open_mode >= 0) {
        vrelapi_session_result_t r = vrelapi_session_open(c.open_mode);
        if (c.wrong_host_key)
            ASSERT_EQ(r.code, VRELAPI_CONNECT_SSH) << r.message;
        else
            ASSERT_EQ(r.code, 0) << r.message;
    }
    if (c.first_run) {
        vrelapi_session_result_t r = vrelapi_session_run();
        ASSERT_EQ(r.code, 0) << r.message << "\n" << zvtest::read_whole(srv.peer_log());
    }
    const int queues = vrelapi_session_queues_initialized();
    expect_usage(vrelapi_session_run(), c.message);
    // The refusal changed nothing: the session is still current and cleans up as it was (one
    // whose open failed says so).
    EXPECT_EQ(vrelapi_session_queues_initialized(), queues);
    EXPECT_EQ(vrelapi_session_cleanup().code, c.wrong_host_key ? VRELAPI_E_SESSION_OPEN : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiRun, ::testing::ValuesIn(kRunCases), zvtest::CaseName());

// Stopping the library releases the session left current, so that none outlives it; open then
// finds no session. (The session was kept, and its open went on over the stopped engine.)
TEST_F(VrelapiOrder, LibraryCleanupReleasesTheCurrentSession) {
    Deadline deadline(kBound);
    ASSERT_NO_FATAL_FAILURE(make_session());
    ASSERT_EQ(vrelapi_cleanup(), 0);
    testing::internal::CaptureStdout();
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.kind, VRELAPI_KIND_API);
    EXPECT_EQ(r.code, -1) << r.message;
    EXPECT_STREQ(r.message, "vrelapi runtime error: open but no session running");
}

} // namespace

// Transfers end to end through the flat session API: this process is the
// client, a real sshd starts our zvcp as the server (a process of its own).
// Upload and download of a small tree with the callbacks in their order,
// a rate change and a cancel from another thread; run's verdict when files
// fail, and the session's end within run when it is cancelled or its peer
// is killed; what an application asks of its files: decryption of files
// stored encrypted at rest, an encrypted upload resumed (under its own
// record only, never another file's), DISCARD, and the times, owner and
// group the create policy keeps.
//
// A build without the sender's and receiver's work loops moves no file
// data; there the cases skip once the transfer has failed cleanly.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/ds_peer.h"
#include "support/resume_record.h"
#include "support/temp_dir.h"
#include "support/vrelapi_server.h"
#include "vrel_ctlsched.h"
#include "support/zv_log_fixture.h"
#include "vrelapi_session.h"
#include "vrelapi_unprotect.h"
#include "vrelapi_xfer.h"
#include "vrelcrypto_blob.h"
#include "zv_encode.h"

namespace {

struct Event {
    int code;
    std::string file;
    int file_error;
    uint64_t completed, failed, skipped; // the work loop's counts at this event
    uint64_t target_rate;                // the session's target rate at this event (bps)
    uint64_t file_bytes;                 // the session's file bytes at this event
    uint64_t stats_file_bytes;           // the statistics' file bytes at this event
    bool after_run;                      // it came after run returned
    double progress;                     // the statistics' progress at this event
    std::string file_error_text;         // the file's error text at this event
    uint64_t stats_bytes_total;          // the statistics' job size at this event
    uint64_t xfer_bytes;                 // the session's transfer bytes at this event
    double avg_bps;                      // the statistics' average rate at this event
};
std::mutex g_mutex;
std::vector<Event> g_events;
std::atomic<bool> g_run_returned{false};
std::string g_stop_text; // the session's text at its stop event
// Called at each file start (set only while no session runs).
std::function<void()> g_on_file_start;

void on_event(int code, vrelapi_session_state_t *st) {
    if (code == VRELAPI_EVENT_FILE_START && g_on_file_start)
        g_on_file_start();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (code == VRELAPI_EVENT_SESSION_STOP)
        g_stop_text = st != nullptr && st->error_text != nullptr ? st->error_text : "";
    g_events.push_back(
        {code, st != nullptr && st->file_name != nullptr ? st->file_name : "",
         st != nullptr ? st->file_error_code : -1, st != nullptr ? st->files_completed : 0,
         st != nullptr ? st->files_failed : 0, st != nullptr ? st->files_skipped : 0,
         st != nullptr ? st->target_rate : 0, st != nullptr ? st->file_bytes : 0,
         st != nullptr ? st->stats.file_bytes : 0, g_run_returned.load(),
         st != nullptr ? st->stats.progress : -1.0,
         st != nullptr && st->file_error_text != nullptr ? st->file_error_text : "",
         st != nullptr ? st->stats.bytes_total : 0, st != nullptr ? st->xfer_bytes : 0,
         st != nullptr ? st->stats.avg_bps : 0.0});
}

// The sample tree's empty file, below its folder "tree".
constexpr const char *kEmptyFile = "sub/deeper/empty.txt";

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class VrelapiTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(srv.start());
        if (IsSkipped())
            return;
        static const int rc = vrelapi_init(nullptr, 0); // once per process
        ASSERT_EQ(rc, 0);
        vrelapi_session_set_callback(on_event);
        g_run_returned = false;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.clear();
    }

    // Runs the opened session, marking when run returned.
    vrelapi_session_result_t run() {
        vrelapi_session_result_t r = vrelapi_session_run();
        g_run_returned = true;
        return r;
    }

    // The session ended within run: its stop came before run returned, last; each file that
    // ended stopped once (no name twice) and the stop's counts are those stops; what the
    // statistics say after run is what they say after cleanup, and what the stop said.
    // Returns the file stops by name with their codes.
    std::map<std::string, int> expect_ended_within_run(uint64_t file_bytes_after_run) {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::map<std::string, int> stops;
        EXPECT_FALSE(g_events.empty());
        if (g_events.empty())
            return stops;
        const Event &stop = g_events.back();
        EXPECT_EQ(stop.code, VRELAPI_EVENT_SESSION_STOP);
        EXPECT_FALSE(stop.after_run) << "the stop came after run returned";
        for (const Event &e : g_events) {
            EXPECT_FALSE(e.after_run) << "event " << e.code << " after run returned";
            if (e.code != VRELAPI_EVENT_FILE_STOP)
                continue;
            EXPECT_EQ(stops.count(e.file), 0u) << e.file << " stopped twice";
            stops[e.file] = e.file_error;
        }
        EXPECT_EQ(stop.completed + stop.failed, stops.size());
        size_t failed = 0;
        for (const auto &[name, code] : stops)
            failed += code != 0;
        EXPECT_EQ(stop.failed, failed);
        EXPECT_EQ(stop.stats_file_bytes, file_bytes_after_run);
        high_level_stats_t *st = vrelapi_session_current_high_level_stats();
        EXPECT_EQ(st != nullptr ? st->file_bytes : 0, file_bytes_after_run);
        return stops;
    }
    void TearDown() override { vrelapi_session_set_callback(nullptr); }

    // A session of |direction| for |path| into |dest|, logged in with the authorized key.
    int init(int direction, const std::string &path, const std::string &dest, uint64_t rate) {
        int rc = vrelapi_session_init(srv.params(direction, path, dest, rate),
                                      zvtest::new_session_id().c_str());
        if (rc == 0)
            vrelapi_session_set_host_fingerprint(srv.sshd->fingerprint().c_str());
        return rc;
    }

    // The sample tree below |root|/tree; returns its files (relative paths) and contents.
    std::vector<std::pair<std::string, std::string>> sample(const std::string &root) {
        std::vector<std::pair<std::string, std::string>> files = {
            {"tree/a.txt", "alpha\n"},
            {"tree/sub/b.bin", std::string(200000, '\x5a')},
            {"tree/sub/c.txt", "gamma gamma\n"},
            {std::string("tree/") + kEmptyFile, ""},
        };
        mkdir((root + "/tree").c_str(), 0755);
        mkdir((root + "/tree/sub").c_str(), 0755);
        mkdir((root + "/tree/sub/deeper").c_str(), 0755);
        for (const auto &f : files) {
            std::ofstream out(root + "/" + f.first, std::ios::binary);
            out << f.second;
        }
        return files;
    }

    void expect_callbacks_in_order(size_t files) {
        std::lock_guard<std::mutex> lock(g_mutex);
        ASSERT_FALSE(g_events.empty());
        EXPECT_EQ(g_events.front().code, VRELAPI_EVENT_SESSION_START);
        EXPECT_EQ(g_events.back().code, VRELAPI_EVENT_SESSION_STOP);
        // A file that needs no data (the sample's empty one) stops without starting.
        size_t starts = 0, stops = 0, without_data = 0;
        for (const Event &e : g_events) {
            EXPECT_NE(e.code, VRELAPI_EVENT_RESERVED);
            if (e.code == VRELAPI_EVENT_FILE_START)
                starts++;
            if (e.code == VRELAPI_EVENT_FILE_STOP) {
                if (e.file.ends_with(kEmptyFile))
                    without_data++;
                else
                    stops++;
                EXPECT_LE(stops, starts) << "a file stopped before it started";
                EXPECT_EQ(e.file_error, 0) << e.file;
            }
        }
        EXPECT_EQ(without_data, 1u);
        EXPECT_GE(stops + without_data, files);
    }

    // Both directions report the same figures for the sample tree: every file passed, the
    // empty one without data (skipped), the folders are no transfers; and data moved at a
    // rate above 0 (|rate| read after the run, before the clean-up).
    void expect_sample_figures(size_t files, float rate) {
        EXPECT_GT(rate, 0.0f);
        std::lock_guard<std::mutex> lock(g_mutex);
        ASSERT_FALSE(g_events.empty());
        const Event &stop = g_events.back();
        ASSERT_EQ(stop.code, VRELAPI_EVENT_SESSION_STOP);
        EXPECT_EQ(stop.completed, files);
        EXPECT_EQ(stop.failed, 0u);
        EXPECT_EQ(stop.skipped, 1u); // the empty file
    }

    // Every file of |files| below |root| was reported stopped under its own path.
    void expect_stops_named(const std::string &root,
                            const std::vector<std::pair<std::string, std::string>> &files) {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto &f : files) {
            bool seen = false;
            for (const Event &e : g_events)
                seen =
                    seen || (e.code == VRELAPI_EVENT_FILE_STOP && e.file == root + "/" + f.first);
            EXPECT_TRUE(seen) << "no stop reported for " << root << "/" << f.first;
        }
    }

    std::string peer_log() { return srv.peer_log(); }

    // What one session gave: its run's and its clean-up's results.
    struct Ran {
        vrelapi_session_result_t run, cleanup;
    };

    // Runs the session of |p| (made current, the server's host key checked) to its end.
    Ran run_to_end(vrelapi_session_params_t *p) {
        Ran out{};
        const int rc = vrelapi_session_init(p, zvtest::new_session_id().c_str());
        if (rc != 0) {
            out.run.code = out.cleanup.code = rc;
            return out;
        }
        vrelapi_session_set_host_fingerprint(srv.sshd->fingerprint().c_str());
        out.run = vrelapi_session_open(VRELAPI_OPEN_FULL);
        if (out.run.code == 0)
            out.run = vrelapi_session_run();
        out.cleanup = vrelapi_session_cleanup();
        return out;
    }

    // Runs the session of |p| and cancels it once the session reports |bytes| of file data
    // (or after a generous bound); its run's result. With |on_disk| the file of that path must
    // also hold |bytes| first (the disk writer may lag behind what arrived on a loaded host); a
    // path "<folder>/.zevpart.*" stands for the hidden in-progress file in that folder.
    static std::string file_of(const std::string &path) {
        const std::string hidden = "/.zevpart.*";
        if (path.size() < hidden.size() ||
            path.compare(path.size() - hidden.size(), hidden.size(), hidden) != 0)
            return path;
        return zvtest::hidden_in_progress(path.substr(0, path.size() - hidden.size()));
    }

    vrelapi_session_result_t run_cancelled_after(vrelapi_session_params_t *p, uint64_t bytes,
                                                 const std::string &on_disk = "") {
        EXPECT_EQ(vrelapi_session_init(p, zvtest::new_session_id().c_str()), 0);
        vrelapi_session_set_host_fingerprint(srv.sshd->fingerprint().c_str());
        vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
        EXPECT_EQ(r.code, 0) << r.message;
        std::atomic<bool> done{false};
        std::thread canceller([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            for (bool far = false; !done.load() && !far;) {
                {
                    std::lock_guard<std::mutex> lock(g_mutex);
                    for (const Event &e : g_events)
                        far = far || e.file_bytes >= bytes;
                }
                struct stat st;
                if (far && !on_disk.empty())
                    far = stat(file_of(on_disk).c_str(), &st) == 0 &&
                          static_cast<uint64_t>(st.st_size) >= bytes;
                if (std::chrono::steady_clock::now() > deadline)
                    break;
                if (!far)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!done.load())
                vrelapi_session_cancel();
        });
        if (r.code == 0)
            r = vrelapi_session_run();
        done.store(true);
        canceller.join();
        vrelapi_session_cleanup();
        // The server's end may go on a moment after the cancelled close (see upload_cut_off).
        EXPECT_TRUE(srv.wait_zvcp_gone()) << "the server's zvcp never ended";
        return r;
    }

    // Runs the upload |p| (slow enough to be cut off) and cuts it off once the server's record in
    // |folder| claims some of the file: the receiving zvcp killed, or the session cancelled.
    // What the record claimed then (0: it never claimed any).
    uint64_t upload_cut_off(vrelapi_session_params_t *p, bool kill_peer,
                            const std::string &folder) {
        EXPECT_EQ(vrelapi_session_init(p, zvtest::new_session_id().c_str()), 0);
        vrelapi_session_set_host_fingerprint(srv.sshd->fingerprint().c_str());
        vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
        EXPECT_EQ(r.code, 0) << r.message;
        std::atomic<bool> done{false};
        uint64_t claimed = 0;
        std::thread ender([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!done.load() && std::chrono::steady_clock::now() < deadline &&
                   (claimed = zvtest::record_claims(folder)) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done.load())
                return;
            if (kill_peer)
                (void)srv.kill_zvcp();
            else
                vrelapi_session_cancel();
        });
        if (r.code == 0)
            r = vrelapi_session_run();
        done = true;
        ender.join();
        vrelapi_session_cleanup();
        // A cancelled session's close waits only a moment for the server's end, which may go
        // on writing what it took in before the cut: what the caller reads or changes next is
        // what that end left.
        EXPECT_TRUE(srv.wait_zvcp_gone()) << "the server's zvcp never ended";
        return claimed;
    }

    // The session's stop event (an empty one when there was none).
    Event stop_event() {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_events.empty() || g_events.back().code != VRELAPI_EVENT_SESSION_STOP)
            return Event{};
        return g_events.back();
    }

    void forget_events() {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.clear();
    }

    zvtest::VrelapiServer srv;
    zvtest::TempDir local;
    std::string &docroot = srv.docroot;
};

TEST_F(VrelapiTransfer, UploadATree) {
    auto files = sample(local.path());
    ASSERT_EQ(init(VRELAPI_DIRECTION_SEND, local.join("tree"), "up", 100000000), 0);
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    if (r.code == 0)
        r = vrelapi_session_run();
    const float rate = vrelapi_session_compute_effective_rate();
    vrelapi_session_result_t c = vrelapi_session_cleanup();
    bool arrived = true;
    for (const auto &f : files)
        arrived = arrived && access((docroot + "/up/" + f.first).c_str(), F_OK) == 0 &&
                  read_file(docroot + "/up/" + f.first) == f.second;
    if (getenv("ZV_TEST_SHOW_PEER_LOG") != nullptr)
        printf("%s\n%s\n", read_file(peer_log()).c_str(), srv.sshd->log().c_str());
    ASSERT_EQ(r.code, 0) << r.message << "\n" << read_file(peer_log());
    EXPECT_EQ(c.code, 0) << c.message;
    EXPECT_TRUE(arrived);
    expect_callbacks_in_order(files.size());
    expect_stops_named(local.path(), files); // the sender names each file, not its argument
    expect_sample_figures(files.size(), rate);
}

TEST_F(VrelapiTransfer, DownloadATree) {
    auto files = sample(docroot);
    for (const char *p : {"/tree", "/tree/sub", "/tree/sub/deeper", "/tree/a.txt",
                          "/tree/sub/b.bin", "/tree/sub/c.txt", "/tree/sub/deeper/empty.txt"})
        srv.sshd->give_to_user(docroot + p);
    const std::string into = local.join("down");
    ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
    ASSERT_EQ(init(VRELAPI_DIRECTION_RECV, "tree", into, 100000000), 0);
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    if (r.code == 0)
        r = vrelapi_session_run();
    const float rate = vrelapi_session_compute_effective_rate();
    vrelapi_session_result_t c = vrelapi_session_cleanup();
    bool arrived = true;
    for (const auto &f : files)
        arrived = arrived && access((into + "/" + f.first).c_str(), F_OK) == 0 &&
                  read_file(into + "/" + f.first) == f.second;
    ASSERT_EQ(r.code, 0) << r.message << "\n" << read_file(peer_log());
    EXPECT_EQ(c.code, 0) << c.message << "\n" << read_file(peer_log());
    EXPECT_TRUE(arrived);
    expect_callbacks_in_order(files.size());
    expect_stops_named(into, files);
    expect_sample_figures(files.size(), rate);
}

// The flat API's client has no storage handler: a destination given as a URL is refused at
// the open, where its text used to be taken for a relative path and the files went, with
// success reported, into a folder named after the scheme below the working folder.
TEST_F(VrelapiTransfer, DownloadIntoAUrlIsRefused) {
    auto files = sample(docroot);
    const std::string into = local.join("down");
    ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
    const std::string here = local.join("here");
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(here.c_str()), 0);
    ASSERT_EQ(init(VRELAPI_DIRECTION_RECV, "tree", "file://" + into, 100000000), 0);
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    if (r.code == 0)
        r = vrelapi_session_run();
    vrelapi_session_result_t c = vrelapi_session_cleanup();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.code, 29) << r.message;
    EXPECT_NE(c.code, 0);
    EXPECT_NE(access((here + "/file:").c_str(), F_OK), 0) << "a folder named after the scheme";
    EXPECT_NE(access((into + "/tree").c_str(), F_OK), 0);
}

// An upload that asks to move each sent source into an archive folder, which this record
// cannot name, ends at its open with 106 and that text, before any request: the server's zvcp
// ends without a session (no destination made there) and every source stays where it was.
TEST_F(VrelapiTransfer, MoveWithoutAnArchiveFolderEndsTheOpen) {
    auto files = sample(local.path());
    vrelapi_session_params_t *p =
        srv.params(VRELAPI_DIRECTION_SEND, local.join("tree"), "up", 100000000);
    p->flags = VRELAPI_FLAGS_DEFAULT | 0x1000000;
    const Ran r = run_to_end(p);
    EXPECT_EQ(r.run.kind, VRELAPI_KIND_ENGINE);
    EXPECT_EQ(r.run.code, 106) << r.run.message;
    EXPECT_STREQ(r.run.message, "Move after transfer requires an archive folder");
    EXPECT_TRUE(srv.wait_zvcp_gone()) << "the server's zvcp never ended";
    const std::string server_log = read_file(peer_log());
    EXPECT_NE(server_log.find("Failed to read Open Session Request header"), std::string::npos)
        << server_log;
    EXPECT_EQ(server_log.find("VREL Session Start"), std::string::npos) << server_log;
    EXPECT_NE(access((docroot + "/up").c_str(), F_OK), 0) << "a destination was made";
    for (const auto &f : files)
        EXPECT_EQ(read_file(local.path() + "/" + f.first), f.second) << f.first;
}

// A rate change from another thread reaches the running session, whichever end this
// process is: its own state, as the session's callbacks report it, carries the new target
// rate, and the sender paces at it: the transfer that would take minutes at the first rate
// ends, with every byte, well inside a generous bound.
struct RateCase {
    const char *name;
    int direction;
};
const RateCase kRateCases[] = {
    {"Upload", VRELAPI_DIRECTION_SEND},
    {"Download", VRELAPI_DIRECTION_RECV},
};

class VrelapiRateChange : public VrelapiTransfer, public ::testing::WithParamInterface<RateCase> {};

TEST_P(VrelapiRateChange, ReachesTheRunningSession) {
    constexpr uint64_t kSlow = 2000000, kFast = 200000000;
    const std::string data(40 << 20, '\x44'); // 168 s at the first rate
    const bool up = GetParam().direction == VRELAPI_DIRECTION_SEND;
    const std::string from = up ? local.join("big.bin") : docroot + "/big.bin";
    {
        std::ofstream out(from, std::ios::binary);
        out << data;
    }
    const std::string into = up ? docroot + "/up/big.bin" : local.join("down") + "/big.bin";
    if (!up) {
        srv.sshd->give_to_user(from);
        ASSERT_EQ(mkdir(local.join("down").c_str(), 0755), 0);
    }
    ASSERT_EQ(
        init(GetParam().direction, up ? from : "big.bin", up ? "up" : local.join("down"), kSlow),
        0);
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    ASSERT_EQ(r.code, 0) << r.message;

    std::atomic<bool> done{false}, stuck{false};
    int set = -1;
    std::thread changer([&] {
        // Once the session reports its first rate, change it (or give up after a bound).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (bool running = false; !done.load() && !running;) {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                for (const Event &e : g_events)
                    running =
                        running || (e.code == VRELAPI_EVENT_FILE_START && e.target_rate == kSlow);
            }
            if (std::chrono::steady_clock::now() > deadline)
                return;
            if (!running)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done.load())
            return;
        set = vrelapi_session_set_rate(static_cast<int64_t>(kFast));
        // At the new rate the rest takes seconds; a session still running long after it kept
        // the old pace, and is cancelled so that the test ends.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done.load() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!done.load()) {
            stuck = true;
            vrelapi_session_cancel();
        }
    });
    r = vrelapi_session_run();
    done.store(true);
    changer.join();
    vrelapi_session_result_t c = vrelapi_session_cleanup();
    EXPECT_EQ(set, 0);
    ASSERT_FALSE(stuck.load()) << "the session kept its first rate after the change";
    ASSERT_EQ(r.code, 0) << r.message << "\n" << read_file(peer_log());
    EXPECT_EQ(c.code, 0) << c.message;
    EXPECT_EQ(read_file(into), data);
    // The session's own figures: first the rate it began with, then the new one.
    std::lock_guard<std::mutex> lock(g_mutex);
    bool slow = false, fast = false;
    for (const Event &e : g_events) {
        slow = slow || (e.target_rate == kSlow && !fast);
        fast = fast || e.target_rate == kFast;
    }
    EXPECT_TRUE(slow);
    EXPECT_TRUE(fast) << "no event of the session showed the new rate";
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiRateChange, ::testing::ValuesIn(kRateCases),
                         zvtest::CaseName());

// run returns the session's verdict, the one cleanup reports: a transfer that failed files
// is no success, whether every file failed or one of several; the code is the files' one code,
// or 76 for several.
struct VerdictCase {
    const char *name;
    int direction;
    bool fifo;      // the upload's tree holds a FIFO among its files (code 79)
    bool read_only; // the upload goes into a folder the account cannot write
    int create;     // the create policy (0: no hierarchy)
    int code;       // the verdict
    size_t stops;   // file stops (of the files, and the folders that failed)
};
const VerdictCase kVerdictCases[] = {
    // Each entry fails as the folder it needs was refused: one code, 51.
    {"EveryFileFailsUploadingIntoAFolderItCannotWrite", VRELAPI_DIRECTION_SEND, false, true, 0,
     VRELAPI_E_PERMISSION, 7},
    {"OneOfSeveralFailsUploadingAFifo", VRELAPI_DIRECTION_SEND, true, false, 0x8,
     VRELAPI_E_NOT_REGULAR, 5},
    {"EveryFileFailsDownloadingIntoAMissingFolder", VRELAPI_DIRECTION_RECV, false, false, 0, 50, 1},
};

class VrelapiVerdict : public VrelapiTransfer, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(VrelapiVerdict, RunReturnsWhatCleanupReports) {
    const VerdictCase &c = GetParam();
    auto files = sample(local.path());
    std::string from = local.join("tree"), into = "up";
    if (c.fifo) {
        ASSERT_EQ(mkfifo(local.join("tree/sub/fifo").c_str(), 0644), 0);
    }
    if (c.read_only) {
        ASSERT_EQ(mkdir((docroot + "/ro").c_str(), 0555), 0);
        srv.sshd->give_to_user(docroot + "/ro");
        into = "ro";
    }
    if (c.direction == VRELAPI_DIRECTION_RECV) {
        // One file, into a folder that is not there.
        srv.sshd->give_to_user(docroot);
        std::ofstream(docroot + "/one.txt") << "one\n";
        srv.sshd->give_to_user(docroot + "/one.txt");
        from = "one.txt";
        into = local.join("missing/one.txt");
    }
    vrelapi_session_params_t *p = srv.params(c.direction, from, into, 100000000);
    p->create_policy = c.create;
    p->flags = VRELAPI_FLAGS_DEFAULT;
    ASSERT_EQ(vrelapi_session_init(p, zvtest::new_session_id().c_str()), 0);
    vrelapi_session_set_host_fingerprint(srv.sshd->fingerprint().c_str());
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    ASSERT_EQ(r.code, 0) << r.message;
    r = run();
    high_level_stats_t *st = vrelapi_session_current_high_level_stats();
    const uint64_t file_bytes = st != nullptr ? st->file_bytes : 0;
    vrelapi_session_result_t cleaned = vrelapi_session_cleanup();
    EXPECT_EQ(r.kind, VRELAPI_KIND_ENGINE) << r.message;
    EXPECT_EQ(r.code, c.code) << r.message << "\n" << read_file(peer_log());
    EXPECT_EQ(cleaned.kind, r.kind);
    EXPECT_EQ(cleaned.code, r.code) << cleaned.message;
    EXPECT_EQ(expect_ended_within_run(file_bytes).size(), c.stops);
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiVerdict, ::testing::ValuesIn(kVerdictCases),
                         zvtest::CaseName());

// A source that changes while it is sent (grows, shrinks, is rewritten in place) fails with 59,
// and every text the application reads names that cause after the code's own text: the file's
// stop, the session's stop event, run's and cleanup's results. The change is made as the file
// starts (its sender opened it before), on the disk both ends share; 1 MiB at 4 Mbit/s.
struct ChangeCase {
    const char *name;
    int direction;
    const char *change; // as zvtest::peer_change_file takes it
};
const ChangeCase kChangeCases[] = {
    {"UploadGrown", VRELAPI_DIRECTION_SEND, "grow"},
    {"UploadTrimmed", VRELAPI_DIRECTION_SEND, "trim"},
    {"UploadRewritten", VRELAPI_DIRECTION_SEND, "rewrite"},
    {"DownloadGrown", VRELAPI_DIRECTION_RECV, "grow"},
    {"DownloadTrimmed", VRELAPI_DIRECTION_RECV, "trim"},
    {"DownloadRewritten", VRELAPI_DIRECTION_RECV, "rewrite"},
};

// Parameters print as their case's name.
void PrintTo(const ChangeCase &c, std::ostream *os) {
    *os << c.name;
}

class VrelapiSourceChanged : public VrelapiTransfer,
                             public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(VrelapiSourceChanged, EveryTextNamesTheChange) {
    const ChangeCase &c = GetParam();
    const bool up = c.direction == VRELAPI_DIRECTION_SEND;
    const std::string source = up ? local.join("subject.bin") : docroot + "/subject.bin";
    std::ofstream(source, std::ios::binary) << std::string(1u << 20, '\x33');
    if (!up)
        srv.sshd->give_to_user(docroot + "/subject.bin");
    std::atomic<int> changed{-1};
    g_on_file_start = [&] {
        if (changed.load() < 0)
            changed = zvtest::peer_change_file(c.change, source, 1);
    };
    vrelapi_session_params_t *p =
        srv.params(c.direction, up ? source : "subject.bin", up ? "." : local.path(), 4000000);
    Ran r = run_to_end(p);
    g_on_file_start = nullptr;
    ASSERT_EQ(changed.load(), 0) << "the source was not changed";
    const std::string cause =
        std::string(vrelapi_vrel_errno2str(59)) + ": the source changed while it was sent";
    EXPECT_EQ(r.run.kind, VRELAPI_KIND_ENGINE);
    EXPECT_EQ(r.run.code, 59) << r.run.message << "\n" << read_file(peer_log());
    EXPECT_NE(std::string(r.run.message).find(cause), std::string::npos) << r.run.message;
    EXPECT_EQ(r.cleanup.code, 59);
    EXPECT_STREQ(r.cleanup.message, r.run.message);
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_stop_text, r.run.message);
    bool stopped = false;
    for (const Event &e : g_events) {
        if (e.code != VRELAPI_EVENT_FILE_STOP || !e.file.ends_with("subject.bin"))
            continue;
        stopped = true;
        EXPECT_EQ(e.file_error, 59);
        EXPECT_NE(e.file_error_text.find(cause), std::string::npos) << e.file_error_text;
    }
    EXPECT_TRUE(stopped) << "no stop of the changed file";
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiSourceChanged, ::testing::ValuesIn(kChangeCases),
                         zvtest::CaseName());

// A session that ends in mid-transfer, cancelled or with its peer gone, has ended when run
// returns: every file it cut off stopped, with the code of the end; the stop came; the figures
// are final. The calls from other threads then find nothing left to change.
struct AbruptEnd {
    const char *name;
    int direction;
    bool kill_peer; // else the application cancels
    int session;    // run's code
    int file_code;  // the cut-off files' code
};
const AbruptEnd kAbruptEnds[] = {
    {"UploadCancelled", VRELAPI_DIRECTION_SEND, false, VRELAPI_E_USER_ABORTED_SESSION,
     VRELAPI_E_USER_ABORTED_TRANSFER},
    {"DownloadCancelled", VRELAPI_DIRECTION_RECV, false, VRELAPI_E_USER_ABORTED_SESSION,
     VRELAPI_E_USER_ABORTED_TRANSFER},
    {"UploadPeerKilled", VRELAPI_DIRECTION_SEND, true, VRELAPI_E_CONNECTION_LOST,
     VRELAPI_E_CONNECTION_LOST},
    {"DownloadPeerKilled", VRELAPI_DIRECTION_RECV, true, VRELAPI_E_CONNECTION_LOST,
     VRELAPI_E_CONNECTION_LOST},
};

class VrelapiAbruptEnd : public VrelapiTransfer, public ::testing::WithParamInterface<AbruptEnd> {};

TEST_P(VrelapiAbruptEnd, EndsWithinRun) {
    const AbruptEnd &c = GetParam();
    const bool up = c.direction == VRELAPI_DIRECTION_SEND;
    // Four files of 8 MB at 20 Mbit/s would take 13 s: the end comes after the first megabyte.
    const std::string tree = up ? local.join("four") : docroot + "/four";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    for (int i = 0; i < 4; i++) {
        const std::string f = tree + "/f" + std::to_string(i);
        std::ofstream(f, std::ios::binary) << std::string(8 << 20, static_cast<char>('a' + i));
        if (!up)
            srv.sshd->give_to_user(f);
    }
    if (!up) {
        srv.sshd->give_to_user(tree);
        ASSERT_EQ(mkdir(local.join("down").c_str(), 0755), 0);
    }
    ASSERT_EQ(init(c.direction, up ? tree : "four", up ? "up" : local.join("down"), 20000000), 0);
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    ASSERT_EQ(r.code, 0) << r.message;

    std::atomic<bool> done{false};
    int killed = -1;
    std::thread ender([&] {
        // Once an event showed a megabyte moved (or after a generous bound). The statistics are
        // read from the events: the record itself is the event thread's to write.
        auto moved = [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return !g_events.empty() && g_events.back().stats_file_bytes > (1u << 20);
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done.load() && std::chrono::steady_clock::now() < deadline &&
               !(moved() && vrelapi_session_queues_initialized() == 1))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done.load())
            return;
        if (c.kill_peer)
            killed = srv.kill_zvcp();
        else
            vrelapi_session_cancel();
    });
    r = run();
    done = true;
    ender.join();
    if (c.kill_peer) {
        EXPECT_GE(killed, 1);
    }
    EXPECT_EQ(r.kind, VRELAPI_KIND_ENGINE) << r.message;
    EXPECT_EQ(r.code, c.session) << r.message;
    // Nothing is left to change once the session has ended.
    vrelapi_session_result_t late = vrelapi_session_cancel();
    EXPECT_EQ(late.kind, VRELAPI_KIND_API);
    EXPECT_EQ(late.code, 0) << late.message;
    EXPECT_EQ(vrelapi_session_set_rate(1000000), ESRCH);
    EXPECT_EQ(vrelapi_session_queues_initialized(), 0);
    high_level_stats_t *st = vrelapi_session_current_high_level_stats();
    const uint64_t file_bytes = st != nullptr ? st->file_bytes : 0;
    vrelapi_session_result_t cleaned = vrelapi_session_cleanup();
    EXPECT_EQ(cleaned.code, r.code) << cleaned.message;
    const std::map<std::string, int> stops = expect_ended_within_run(file_bytes);
    EXPECT_EQ(stops.size(), 4u);
    size_t cut_off = 0;
    for (const auto &[name, code] : stops) {
        EXPECT_TRUE(code == 0 || code == c.file_code) << name << ": " << code;
        cut_off += code == c.file_code;
    }
    EXPECT_GE(cut_off, 1u) << "no file was cut off";
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiAbruptEnd, ::testing::ValuesIn(kAbruptEnds),
                         zvtest::CaseName());

// The frozen server's thaw (SIGCONT) once |bound| has passed, unless the call it watches,
// made on the session's own thread meanwhile, returned before: so that a call that waits on the
// server still ends. in_time() stops the watch and tells whether the call beat the bound.
class Thaw {
public:
    Thaw(const zvtest::VrelapiServer &srv, std::chrono::milliseconds bound)
        : thread_([this, &srv, bound] {
              std::unique_lock<std::mutex> g(m_);
              if (!cv_.wait_for(g, bound, [this] { return returned_; })) {
                  late_ = true;
                  srv.signal_zvcp(SIGCONT);
              }
          }) {}
    ~Thaw() { in_time(); }
    bool in_time() {
        {
            std::lock_guard<std::mutex> g(m_);
            returned_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return !late_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool returned_ = false, late_ = false;
    std::thread thread_;
};

// A server that stops answering (its zvcp frozen, SIGSTOP) holds no wait of this end past its
// bound. Cancelled - in the transfer, data under way, or in the close, which a FIFO alone takes
// the session to at once - the run returns and the clean-up after it says its goodbye within
// the short goodbye's bound, whatever the frozen server does: that bound is lengthened here so
// that a clean-up that waited for the server at each step of its goodbye (its end of data, its
// close, its hang-up: two or three of them time out) would take twice as long or more, while
// one that bounds the whole goodbye returns once it has passed, well before twice it, the
// server still frozen: a wait of the frozen server's is never shorter than its bound, and the
// bound is long enough that a slow machine's own delays (a sanitizer's, on two loaded cores)
// stay far inside the margin.
struct FrozenCancel {
    const char *name;
    bool in_the_close; // a FIFO alone, the server frozen from the open; else data under way
    int code;          // run's: the cancel's, or the verdict the session had before it
};
const FrozenCancel kFrozenCancels[] = {
    {"InTheTransfer", false, VRELAPI_E_USER_ABORTED_SESSION},
    {"InTheClose", true, VRELAPI_E_NOT_REGULAR}, // the FIFO is no file
};

class VrelapiFrozenCancel : public VrelapiTransfer,
                            public ::testing::WithParamInterface<FrozenCancel> {};

TEST_P(VrelapiFrozenCancel, CleanupWaitsNoLongerThanTheCancelsBound) {
    const FrozenCancel &c = GetParam();
    constexpr int kGoodbyeMs = 8000;
    struct Restore {
        ~Restore() { vrelapi_xfer_set_short_goodbye_ms(0); }
    } restore;
    vrelapi_xfer_set_short_goodbye_ms(kGoodbyeMs);
    std::string path = local.join("big.bin");
    if (c.in_the_close) {
        path = local.join("fifo");
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else {
        std::ofstream(path, std::ios::binary) << std::string(4 << 20, '\x44');
    }
    // 4 MiB at 2 Mbit/s would take 16 s: the cancel comes long before.
    ASSERT_EQ(init(VRELAPI_DIRECTION_SEND, path, "up", 2000000), 0);
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    ASSERT_EQ(r.code, 0) << r.message;
    if (c.in_the_close) {
        ASSERT_GE(srv.signal_zvcp(SIGSTOP), 1);
    }

    using clock = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    clock::time_point cancelled_at{};
    std::thread canceller([&] {
        // Data under way, or the FIFO given up on this end (its stop), then a moment for the
        // session to reach the wait the frozen server holds it in; generous bounds.
        const auto deadline = clock::now() + std::chrono::seconds(60);
        for (bool there = false; !done.load() && !there && clock::now() < deadline;) {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                for (const Event &e : g_events)
                    there = there || (c.in_the_close ? e.code == VRELAPI_EVENT_FILE_STOP
                                                     : e.stats_file_bytes >= (64u << 10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!c.in_the_close && !done.load()) {
            EXPECT_GE(srv.signal_zvcp(SIGSTOP), 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (done.load())
            return;
        cancelled_at = clock::now();
        vrelapi_session_cancel();
    });
    r = run();
    const auto run_returned = clock::now();
    done.store(true);
    canceller.join();
    ASSERT_NE(cancelled_at, clock::time_point{})
        << "the session ended before the cancel: " << r.message;
    Thaw thaw(srv, std::chrono::milliseconds(2 * kGoodbyeMs - 1000));
    const auto cleanup_began = clock::now();
    const vrelapi_session_result_t cleaned = vrelapi_session_cleanup();
    const auto cleanup_took =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - cleanup_began);
    EXPECT_TRUE(thaw.in_time()) << "the clean-up waited on the frozen server ("
                                << cleanup_took.count() << " ms)";
    srv.signal_zvcp(SIGCONT);
    EXPECT_TRUE(srv.wait_zvcp_gone()) << "the server's zvcp never ended";
    // Generous: the waits the cancel cuts short are the session time-out (60 s), which this
    // bound stays below.
    EXPECT_LT(run_returned - cancelled_at, std::chrono::seconds(45));
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_EQ(cleaned.code, r.code) << cleaned.message;
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiFrozenCancel, ::testing::ValuesIn(kFrozenCancels),
                         zvtest::CaseName());

// A server frozen right after the open, and no cancel: the session ends with 36 once its data
// thread heard nothing for the silence limit (shortened here from 61 s), without then waiting a
// whole session time-out (60 s) for the silent server's close; the clean-up's goodbye to it is
// the short one. A 16-byte upload.
TEST_F(VrelapiTransfer, AServerFrozenAfterTheOpenEndsTheSessionWithinOneTimeOut) {
    struct Restore {
        ~Restore() { vrel_ctl_set_silence_limit(0); }
    } restore;
    vrel_ctl_set_silence_limit(3);
    const std::string path = local.join("small.txt");
    std::ofstream(path, std::ios::binary) << "sixteen bytes..\n";
    ASSERT_EQ(init(VRELAPI_DIRECTION_SEND, path, "up", 10000000), 0);
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    ASSERT_EQ(r.code, 0) << r.message;
    ASSERT_GE(srv.signal_zvcp(SIGSTOP), 1);
    bool run_in_time = false, cleanup_in_time = false;
    {
        // Generous against the 3 s, and well short of the session time-out on top.
        Thaw thaw(srv, std::chrono::seconds(40));
        r = run();
        run_in_time = thaw.in_time();
    }
    {
        // Generous against half a second, and well short of what a step of the goodbye to a
        // live peer may wait (10 s, the SSH keep-alive's interval).
        Thaw thaw(srv, std::chrono::seconds(5));
        vrelapi_session_cleanup();
        cleanup_in_time = thaw.in_time();
    }
    srv.signal_zvcp(SIGCONT);
    srv.kill_zvcp();
    EXPECT_TRUE(run_in_time) << "the session waited on for the frozen server";
    EXPECT_EQ(r.kind, VRELAPI_KIND_ENGINE) << r.message;
    EXPECT_EQ(r.code, VRELAPI_E_SESSION_DATA_TIMEOUT) << r.message;
    EXPECT_TRUE(cleanup_in_time) << "the clean-up waited on the frozen server";
}

TEST_F(VrelapiTransfer, CancelFromAnotherThread) {
    // 40 MB at 2 Mbit/s would take minutes: the cancel ends it.
    {
        std::ofstream out(local.join("big.bin"), std::ios::binary);
        std::string chunk(1 << 20, '\x33');
        for (int i = 0; i < 40; i++)
            out << chunk;
    }
    ASSERT_EQ(init(VRELAPI_DIRECTION_SEND, local.join("big.bin"), "up", 2000000), 0);
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    ASSERT_EQ(r.code, 0) << r.message;

    std::atomic<bool> done{false};
    vrelapi_session_result_t cancelled{};
    std::thread canceller([&] {
        // Cancel once the work loop runs (or give up after a generous bound).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done.load() && vrelapi_session_queues_initialized() != 1 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done.load())
            cancelled = vrelapi_session_cancel();
    });
    r = vrelapi_session_run();
    done.store(true);
    canceller.join();
    vrelapi_session_cleanup();
    EXPECT_EQ(cancelled.kind, VRELAPI_KIND_API);
    EXPECT_EQ(cancelled.code, 0) << cancelled.message;
    EXPECT_NE(r.code, 0) << "the cancelled run reports the session's error";
    EXPECT_NE(read_file(docroot + "/up/big.bin").size(), 40u << 20);
}

// The receiver names its whole target path in each file's notice, cut to 128 bytes; a cut
// that splits a character of a non-ASCII name is still a cut, never a notice for another file
// that ends the session. The names, from 0 to 72 ASCII letters before the same CJK name, below
// a destination whose path is some 100 bytes on the receiving side, cross the limit at every
// place of the name.
struct NameCutCase {
    const char *name;
    int direction;
};
const NameCutCase kNameCuts[] = {
    {"Upload", VRELAPI_DIRECTION_SEND},
    {"Download", VRELAPI_DIRECTION_RECV},
};

class VrelapiNameCut : public VrelapiTransfer, public ::testing::WithParamInterface<NameCutCase> {};

TEST_P(VrelapiNameCut, LongNonAsciiNamesEndNoSession) {
    const bool up = GetParam().direction == VRELAPI_DIRECTION_SEND;
    const std::string source = up ? local.join("names") : docroot + "/names";
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    std::vector<std::string> names;
    for (size_t k = 0; k <= 72; k++) {
        names.push_back(std::string(k, 'a') +
                        "\u58f2\u4e0a\u5831\u544a\u66f8-\u6700\u7d42\u7248.pdf");
        std::ofstream(source + "/" + names.back(), std::ios::binary) << names.back();
        if (!up)
            srv.sshd->give_to_user(source + "/" + names.back());
    }
    if (!up)
        srv.sshd->give_to_user(source);
    // The receiver's path of the folder "names" is some 100 bytes with its slash.
    const std::string root = up ? docroot : local.path();
    const size_t pad = root.size() + 1 + sizeof("/names/") - 1 < 100
                           ? 100 - (root.size() + 1 + sizeof("/names/") - 1)
                           : 1;
    const std::string dest = std::string(pad, 'd');
    ASSERT_EQ(
        init(GetParam().direction, up ? source : "names", up ? dest : root + "/" + dest, 100000000),
        0);
    if (!up) {
        ASSERT_EQ(mkdir((root + "/" + dest).c_str(), 0755), 0);
    }
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    if (r.code == 0)
        r = vrelapi_session_run();
    vrelapi_session_result_t c = vrelapi_session_cleanup();
    ASSERT_EQ(r.code, 0) << r.message << "\n" << read_file(peer_log());
    EXPECT_EQ(c.code, 0) << c.message;
    for (const std::string &n : names)
        EXPECT_EQ(read_file(root + "/" + dest + "/names/" + n), n) << n << " did not arrive";
    const Event stop = stop_event();
    EXPECT_EQ(stop.completed, names.size());
    EXPECT_EQ(stop.failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiNameCut, ::testing::ValuesIn(kNameCuts), zvtest::CaseName());

// ---- What an application asks of its files ----

// |n| bytes that differ from block to block (so that a block in the wrong place shows).
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

constexpr const char *kRightPass = "right pass phrase 1";
constexpr const char *kWrongPass = "wrong pass phrase 2";

// Files stored encrypted at rest on the server (uploaded with a pass phrase, as the issue's
// application does), downloaded with decryption.
class VrelapiAtRest : public VrelapiTransfer {
protected:
    // Uploads |data| as secret.bin with encryption at rest under kRightPass: the server keeps
    // vault/secret.bin.zevora-env (checked: the right pass phrase opens it).
    void store_encrypted(const std::string &data) {
        write_file(local.join("secret.bin"), data);
        vrelapi_session_params_t *p =
            srv.params(VRELAPI_DIRECTION_SEND, local.join("secret.bin"), "vault", 200000000);
        p->encrypt_at_rest = 1;
        p->ear_passphrase = strdup(kRightPass);
        const Ran r = run_to_end(p);
        ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
        ASSERT_EQ(r.cleanup.code, 0) << r.cleanup.message;
        const std::string opened = local.join("stored-opened.bin");
        ASSERT_EQ(vrelapi_unprotect(stored().c_str(), opened.c_str(), kRightPass),
                  VRELAPI_UNPROTECT_OK);
        ASSERT_EQ(read_file(opened), data) << "the upload did not store the file encrypted";
        forget_events();
    }

    std::string stored() const { return docroot + "/vault/secret.bin.zevora-env"; }

    // The stored file, opened under kRightPass, gives |data| back.
    void expect_stored_opens_to(const std::string &data) {
        const std::string opened = local.join("opened.bin");
        ASSERT_EQ(vrelapi_unprotect(stored().c_str(), opened.c_str(), kRightPass),
                  VRELAPI_UNPROTECT_OK);
        EXPECT_TRUE(read_file(opened) == data) << "the stored file decrypts to other bytes";
    }

    // An upload of |name| into vault encrypted at rest under kRightPass.
    vrelapi_session_params_t *encrypted_upload(const std::string &name, int policy, uint64_t rate) {
        vrelapi_session_params_t *p =
            srv.params(VRELAPI_DIRECTION_SEND, local.join(name), "vault", rate);
        p->encrypt_at_rest = 1;
        p->ear_passphrase = strdup(kRightPass);
        p->resume_policy = policy;
        return p;
    }

    // A download of the stored file into |into| that decrypts with |pass|.
    vrelapi_session_params_t *download(const std::string &into, const char *pass,
                                       uint64_t rate = 200000000) {
        vrelapi_session_params_t *p =
            srv.params(VRELAPI_DIRECTION_RECV, "vault/secret.bin.zevora-env", into, rate);
        p->decrypt_at_rest = 1;
        p->ear_passphrase = strdup(pass);
        return p;
    }
};

struct AtRestCase {
    const char *name;
    size_t size; // bytes of the plain file
};
const AtRestCase kAtRestCases[] = {
    {"BelowABlock", 1000},
    {"AboveABlock", 3000001},
};

class VrelapiAtRestCases : public VrelapiAtRest,
                           public ::testing::WithParamInterface<AtRestCase> {};

// The right pass phrase: the plain file, byte for byte, under the name without the suffix,
// with the stored file's time where times are kept (the at-rest record carries none).
TEST_P(VrelapiAtRestCases, RightPassPhraseGivesThePlainFile) {
    const std::string data = pattern(GetParam().size, 7);
    ASSERT_NO_FATAL_FAILURE(store_encrypted(data));
    const time_t then = 978307200; // 2001-01-01
    struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, stored().c_str(), times, 0), 0);
    const std::string into = local.join("plain");
    ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
    vrelapi_session_params_t *p = download(into, kRightPass);
    p->create_policy |= VRELAPI_CREATE_PRESERVE_TIMES;
    p->precalc = VRELAPI_PRECALC_YES; // progress has a total
    const Ran r = run_to_end(p);
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    EXPECT_EQ(r.cleanup.code, 0) << r.cleanup.message;
    const std::string got = read_file(into + "/secret.bin");
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the file arrived, but not as the plain text";
    EXPECT_FALSE(exists(into + "/secret.bin.zevora-env"));
    struct stat st;
    ASSERT_EQ(stat((into + "/secret.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, then);
    const Event stop = stop_event();
    EXPECT_EQ(stop.completed, 1u);
    EXPECT_EQ(stop.failed, 0u);
    // The totals count the plain bytes the application gets, not the stored file's record:
    // wherever the job size has arrived (the sender's statistics bring it), it is the plain
    // size, and the file's stop finds the job whole, before the session's end says so. The
    // session's stop has it, whenever it came.
    EXPECT_EQ(stop.stats_bytes_total, data.size()) << "the stop carries no plain total";
    EXPECT_EQ(stop.progress, 1.0);
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Event &e : g_events) {
        if (e.stats_bytes_total == 0)
            continue;
        EXPECT_EQ(e.stats_bytes_total, data.size()) << "at event " << e.code;
        if (e.code == VRELAPI_EVENT_FILE_STOP) {
            EXPECT_EQ(e.progress, 1.0);
        }
    }
}

// A pass phrase that unlocks no key: the file as it came, trailer included, under its
// encrypted name; the right pass phrase still opens it.
TEST_P(VrelapiAtRestCases, WrongPassPhraseDeliversTheFileAsItCame) {
    const std::string data = pattern(GetParam().size, 9);
    ASSERT_NO_FATAL_FAILURE(store_encrypted(data));
    const std::string into = local.join("kept");
    ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
    const Ran r = run_to_end(download(into, kWrongPass));
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    EXPECT_EQ(r.cleanup.code, 0) << r.cleanup.message;
    const std::string kept = into + "/secret.bin.zevora-env";
    EXPECT_TRUE(read_file(kept) == read_file(stored())) << "not the server's file byte for byte";
    EXPECT_FALSE(exists(into + "/secret.bin"));
    const std::string opened = local.join("opened.bin");
    EXPECT_EQ(vrelapi_unprotect(kept.c_str(), opened.c_str(), kRightPass), VRELAPI_UNPROTECT_OK);
    EXPECT_TRUE(read_file(opened) == data);
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiAtRestCases, ::testing::ValuesIn(kAtRestCases),
                         zvtest::CaseName());

// A decrypting download that was interrupted goes on from where it stopped, in plain text,
// under the attributes policy and under the checksum policies (the stored file's own checksum
// tells it is still the file the first part came from).
struct ResumePolicyCase {
    const char *name;
    int policy; // VRELAPI_RESUME_*
};
const ResumePolicyCase kResumePolicies[] = {
    {"Attributes", 1},
    {"FullChecksum", 3},
    {"SparseChecksum", 4},
};

class VrelapiAtRestResume : public VrelapiAtRest,
                            public ::testing::WithParamInterface<ResumePolicyCase> {};

TEST_P(VrelapiAtRestResume, InterruptedDecryptingDownloadResumesInPlainText) {
    const std::string data = pattern(16 << 20, 11); // 32 s at the first rate
    ASSERT_NO_FATAL_FAILURE(store_encrypted(data));
    const std::string into = local.join("plain");
    ASSERT_EQ(mkdir(into.c_str(), 0755), 0);
    vrelapi_session_params_t *p = download(into, kRightPass, 4000000);
    p->resume_policy = GetParam().policy;
    run_cancelled_after(p, 1 << 20);
    const std::string target = into + "/secret.bin";
    // What arrived waits beside the name, under the in-progress name its record names, until
    // the file is whole.
    EXPECT_FALSE(exists(target)) << "a partial file under its name";
    const size_t partial = read_file(zvtest::record_data_file(target)).size();
    ASSERT_GT(partial, 0u) << "the interrupted download left nothing to resume";
    ASSERT_LT(partial, data.size()) << "the download ended before it was interrupted";

    forget_events();
    p = download(into, kRightPass);
    p->resume_policy = GetParam().policy;
    const Ran r = run_to_end(p);
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    EXPECT_LT(stop_event().file_bytes, data.size()) << "the second run did not resume";
    EXPECT_TRUE(read_file(target) == data) << "plain and encrypted bytes mixed";
}

INSTANTIATE_TEST_SUITE_P(Policies, VrelapiAtRestResume, ::testing::ValuesIn(kResumePolicies),
                         zvtest::CaseName());

// An upload encrypted at rest that was interrupted (cancelled, or its receiving zvcp killed) once
// the server's record claims some of it goes on from there under the key of its first part: the
// stored file decrypts to the source, under the attributes and the checksum policies. A source
// rewritten in place meanwhile with its size and times kept (a tool that keeps times) is
// another file: it travels whole under a fresh key and nonce and decrypts to what it is now
// (it used to go on under its earlier version's key and nonce, the part of the earlier version
// in front of it).
struct EncryptedResumeCase {
    const char *name;
    int policy;     // VRELAPI_RESUME_*
    bool kill_peer; // else the application cancels
    bool rewritten = false;
};
const EncryptedResumeCase kEncryptedResumes[] = {
    {"AttributesCancelled", 1, false},
    {"SparseChecksumCancelled", 4, false},
    {"AttributesPeerKilled", 1, true},
    {"SparseChecksumPeerKilled", 4, true},
    {"AttributesRewrittenInPlace", 1, false, true},
};

class VrelapiEncryptedResume : public VrelapiAtRest,
                               public ::testing::WithParamInterface<EncryptedResumeCase> {};

TEST_P(VrelapiEncryptedResume, GoesOnUnderTheKeyOfItsFirstPart) {
    const EncryptedResumeCase &c = GetParam();
    std::string data = pattern(16 << 20, 17); // 32 s at the first rate
    const std::string source = local.join("secret.bin");
    write_file(source, data);
    const struct timespec kept[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), kept, 0), 0);
    const uint64_t claimed = upload_cut_off(encrypted_upload("secret.bin", c.policy, 4000000),
                                            c.kill_peer, docroot + "/vault");
    ASSERT_GT(claimed, 0u) << "the interrupted upload left nothing to resume";
    ASSERT_LT(claimed, data.size()) << "the upload ended before it was interrupted";
    if (c.rewritten) {
        for (size_t i = 0; i < data.size(); i += 4096)
            data[i] = static_cast<char>(data[i] ^ 0x5A);
        const int fd = open(source.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        close(fd);
        ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), kept, 0), 0);
    }

    forget_events();
    const Ran again = run_to_end(encrypted_upload("secret.bin", c.policy, 200000000));
    ASSERT_EQ(again.run.code, 0) << again.run.message << "\n" << read_file(peer_log());
    EXPECT_EQ(again.cleanup.code, 0) << again.cleanup.message;
    if (c.rewritten) {
        EXPECT_EQ(stop_event().file_bytes, data.size()) << "the rewritten file was resumed";
    } else {
        EXPECT_LT(stop_event().file_bytes, data.size()) << "the second run did not resume";
    }
    expect_stored_opens_to(data);
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiEncryptedResume, ::testing::ValuesIn(kEncryptedResumes),
                         zvtest::CaseName());

// A server that keeps two files encrypted for the user answers the upload of the second, cut off,
// with the at-rest record of the first (its resume record made to name it: the record it hands
// back): the rest of the second under the first file's key and nonce would give the server the
// two files xor-ed. As it is, the record is not the file's and this server starts the file again
// under the sender's new key: the stored file decrypts to it. Made to claim the second file's
// identity, it is handed back, and the sender refuses it: the file fails with 83 and nothing
// reaches the server under that key.
struct ForeignRecordCase {
    const char *name;
    bool claims_this_file; // the record is given the identity of the file being sent
};
const ForeignRecordCase kForeignRecords[] = {
    {"AsItIs", false},
    {"ClaimingThisFile", true},
};

class VrelapiForeignRecord : public VrelapiAtRest,
                             public ::testing::WithParamInterface<ForeignRecordCase> {
protected:
    // The at-rest record (its chain) at the end of the stored file |path|.
    static std::string chain_of(const std::string &path) {
        const std::string f = read_file(path);
        const size_t tail = std::min<size_t>(f.size(), 8192);
        uint64_t chain = 0;
        EXPECT_EQ(vrelcrypto_get_blob_size(reinterpret_cast<const uint8_t *>(f.data()) +
                                               (f.size() - tail),
                                           tail, &chain, nullptr),
                  VRELCRYPTO_OK);
        return f.substr(f.size() - chain);
    }
};

TEST_P(VrelapiForeignRecord, NothingIsEncryptedUnderAnotherFilesKey) {
    const int policy = 4; // sparse checksum
    write_file(local.join("other.bin"), pattern(16 << 20, 21));
    const Ran first = run_to_end(encrypted_upload("other.bin", policy, 200000000));
    ASSERT_EQ(first.run.code, 0) << first.run.message << "\n" << read_file(peer_log());
    std::string foreign = chain_of(docroot + "/vault/other.bin.zevora-env");

    const std::string data = pattern(16 << 20, 23); // 32 s at the first rate
    write_file(local.join("secret.bin"), data);
    const uint64_t claimed =
        upload_cut_off(encrypted_upload("secret.bin", policy, 4000000), false, docroot + "/vault");
    ASSERT_GT(claimed, 0u) << "the interrupted upload left nothing to resume";
    ASSERT_LT(claimed, data.size()) << "the upload ended before it was interrupted";
    const std::string record = stored() + ".zevx";
    const std::string part = zvtest::record_data_file(stored());
    ASSERT_FALSE(part.empty()) << "no record names the part";
    std::string zevx = read_file(record);
    ASSERT_GT(zevx.size(), 64u) << "no encryption record beside the part";
    const size_t ear_len = static_cast<uint8_t>(zevx[2]) | static_cast<uint8_t>(zevx[3]) << 8;
    ASSERT_GE(zevx.size(), 64 + ear_len);
    const std::string own = zevx.substr(64, ear_len);
    const std::string identity = zevx.substr(64 + ear_len); // the part the record vouches for
    // The identity of a bound record follows its first 120 bytes.
    if (GetParam().claims_this_file && own.size() >= 152 && foreign.size() >= 152)
        foreign.replace(120, 32, own.substr(120, 32));
    zevx.resize(64);
    zevx[2] = static_cast<char>(foreign.size() & 0xff);
    zevx[3] = static_cast<char>(foreign.size() >> 8);
    write_file(record, zevx + foreign + identity);
    const std::string part_before = read_file(part);
    ASSERT_FALSE(part_before.empty());

    forget_events();
    const Ran again = run_to_end(encrypted_upload("secret.bin", policy, 200000000));
    if (!GetParam().claims_this_file) {
        ASSERT_EQ(again.run.code, 0) << again.run.message << "\n" << read_file(peer_log());
        EXPECT_EQ(again.cleanup.code, 0) << again.cleanup.message;
        EXPECT_EQ(stop_event().file_bytes, data.size()) << "the file was not sent again whole";
        expect_stored_opens_to(data);
        return;
    }
    EXPECT_NE(again.run.code, 0) << "the upload went on under the other file's record";
    const Event stop = stop_event();
    EXPECT_EQ(stop.failed, 1u);
    EXPECT_EQ(stop.completed, 0u);
    bool named = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const Event &e : g_events)
            named = named || (e.code == VRELAPI_EVENT_FILE_STOP && e.file_error == 83);
    }
    EXPECT_TRUE(named) << "the file's stop does not name the encryption error";
    EXPECT_FALSE(exists(stored())) << "a stored file under the other file's key";
    EXPECT_TRUE(read_file(part) == part_before) << "the part changed under the other file's key";
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiForeignRecord, ::testing::ValuesIn(kForeignRecords),
                         zvtest::CaseName());

// A download that kept the file encrypted (the pass phrase matched no key) was interrupted;
// the next, with the right pass phrase, to the same destination never goes on from those
// bytes: the file is the plain text.
TEST_F(VrelapiAtRest, EncryptedPartialIsNotResumedInPlainText) {
    const std::string data = pattern(16 << 20, 13);
    ASSERT_NO_FATAL_FAILURE(store_encrypted(data));
    const std::string target = local.join("named.bin"); // the destination names the file
    vrelapi_session_params_t *p = download(target, kWrongPass, 4000000);
    p->create_policy = 0; // the destination is the file, not a folder to make
    p->resume_policy = 1;
    run_cancelled_after(p, 1 << 20);
    EXPECT_FALSE(exists(target)) << "a partial file under its name";
    const size_t partial = read_file(zvtest::record_data_file(target)).size();
    ASSERT_GT(partial, 0u) << "the interrupted download left nothing";
    ASSERT_LT(partial, data.size()) << "the download ended before it was interrupted";

    p = download(target, kRightPass);
    p->create_policy = 0;
    p->resume_policy = 1;
    const Ran r = run_to_end(p);
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    EXPECT_TRUE(read_file(target) == data) << "plain and encrypted bytes mixed";
}

// A name the receiving file system cannot hold fails with 78 "Filename too long" on both
// ends: here a name of 250 bytes kept encrypted at rest, which the suffix of a stored file
// takes past the system's 255. Nothing is left at the server.
TEST_F(VrelapiAtRest, ANameTheStoreCannotHoldFailsWith78OnBothEnds) {
    constexpr int kNameTooLong = 78; // the engine's "Filename too long"
    const std::string name(250, 'n');
    write_file(local.join(name), "to be kept encrypted\n");
    vrelapi_session_params_t *p =
        srv.params(VRELAPI_DIRECTION_SEND, local.join(name), "vault", 200000000);
    p->encrypt_at_rest = 1;
    p->ear_passphrase = strdup(kRightPass);
    const Ran r = run_to_end(p);
    EXPECT_EQ(r.run.code, kNameTooLong) << r.run.message;
    int stops = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const Event &e : g_events) {
            if (e.code != VRELAPI_EVENT_FILE_STOP)
                continue;
            stops++;
            EXPECT_EQ(e.file_error, kNameTooLong) << e.file_error_text;
        }
    }
    EXPECT_EQ(stops, 1);
    const std::string log = read_file(peer_log());
    EXPECT_NE(log.find("status=failed errcode=78"), std::string::npos) << log;
    EXPECT_TRUE(zvtest::names_in(docroot + "/vault").empty());
}

// Under DISCARD the receiver counts the data and leaves the destination as it was: no folder
// made, no file created, opened for writing, emptied or given times, whatever the overwrite
// policy; the session and its counts as for a real transfer.
struct DiscardCase {
    const char *name;
    int direction;
    bool existing; // the destination folder exists and holds a file of the source's name
    int overwrite; // VRELAPI_OVERWRITE_*
};
const DiscardCase kDiscardCases[] = {
    {"UploadIntoANewFolder", VRELAPI_DIRECTION_SEND, false, VRELAPI_OVERWRITE_DIFFER},
    {"UploadOverAFileDiffer", VRELAPI_DIRECTION_SEND, true, VRELAPI_OVERWRITE_DIFFER},
    {"UploadOverAFileAlways", VRELAPI_DIRECTION_SEND, true, VRELAPI_OVERWRITE_ALWAYS},
    {"DownloadIntoANewFolder", VRELAPI_DIRECTION_RECV, false, VRELAPI_OVERWRITE_DIFFER},
    {"DownloadOverAFileDiffer", VRELAPI_DIRECTION_RECV, true, VRELAPI_OVERWRITE_DIFFER},
    {"DownloadOverAFileAlways", VRELAPI_DIRECTION_RECV, true, VRELAPI_OVERWRITE_ALWAYS},
};

class VrelapiDiscard : public VrelapiTransfer, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(VrelapiDiscard, LeavesTheDestinationAsItWas) {
    const DiscardCase &c = GetParam();
    const bool up = c.direction == VRELAPI_DIRECTION_SEND;
    const std::string source_dir = up ? local.path() : docroot;
    const std::string dest_root = up ? docroot : local.path();
    const std::string data = "sixteen bytes..\n";
    write_file(source_dir + "/data.txt", data);
    if (!up)
        srv.sshd->give_to_user(source_dir + "/data.txt");
    const std::string folder = dest_root + "/into/deeper";
    const std::string old_contents = "the receiver's own file, longer than the source\n";
    const time_t old_time = 1000000000;
    if (c.existing) {
        ASSERT_EQ(mkdir((dest_root + "/into").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        write_file(folder + "/data.txt", old_contents);
        struct timespec times[2] = {{old_time, 0}, {old_time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (folder + "/data.txt").c_str(), times, 0), 0);
        if (up) {
            srv.sshd->give_to_user(dest_root + "/into");
            srv.sshd->give_to_user(folder);
            srv.sshd->give_to_user(folder + "/data.txt");
        }
    }
    vrelapi_session_params_t *p = srv.params(c.direction, up ? local.join("data.txt") : "data.txt",
                                             up ? "into/deeper" : folder, 100000000);
    p->flags = VRELAPI_FLAGS_DEFAULT | VRELAPI_FLAG_DISCARD;
    p->overwrite_policy = c.overwrite;
    p->create_policy = VRELAPI_CREATE_HIERARCHY | VRELAPI_CREATE_PRESERVE_TIMES;
    const Ran r = run_to_end(p);
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    EXPECT_EQ(r.cleanup.code, 0) << r.cleanup.message;
    if (c.existing) {
        struct stat st;
        ASSERT_EQ(stat((folder + "/data.txt").c_str(), &st), 0);
        EXPECT_EQ(read_file(folder + "/data.txt"), old_contents);
        EXPECT_EQ(st.st_mtime, old_time);
        // Nothing beside it either: no in-progress file, no resume record.
        int entries = 0;
        if (DIR *d = opendir(folder.c_str())) {
            while (dirent *e = readdir(d))
                entries += e->d_name[0] != '.' ? 1 : 0;
            closedir(d);
        }
        EXPECT_EQ(entries, 1);
    } else {
        EXPECT_FALSE(exists(dest_root + "/into")) << "a folder was made";
    }
    const Event stop = stop_event();
    EXPECT_EQ(stop.completed, 1u);
    EXPECT_EQ(stop.failed, 0u);
    EXPECT_EQ(stop.file_bytes, data.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiDiscard, ::testing::ValuesIn(kDiscardCases),
                         zvtest::CaseName());

// VRELAPI_CREATE_PRESERVE_TIMES keeps the source's modification time in both directions; the
// owner and group bits keep the source's owner and group where the receiver may set them (a
// download into this process, which runs as root).
struct KeepCase {
    const char *name;
    int direction;
    int create; // VRELAPI_CREATE_* besides HIERARCHY
};
const KeepCase kKeepCases[] = {
    {"TimesUpload", VRELAPI_DIRECTION_SEND, VRELAPI_CREATE_PRESERVE_TIMES},
    {"TimesDownload", VRELAPI_DIRECTION_RECV, VRELAPI_CREATE_PRESERVE_TIMES},
    {"OwnerAndGroupDownload", VRELAPI_DIRECTION_RECV,
     VRELAPI_CREATE_PRESERVE_OWNER | VRELAPI_CREATE_PRESERVE_GROUP},
    {"NothingKeptDownload", VRELAPI_DIRECTION_RECV, 0},
};

class VrelapiKeep : public VrelapiTransfer, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(VrelapiKeep, WhatTheCreatePolicyAsks) {
    const KeepCase &c = GetParam();
    const bool up = c.direction == VRELAPI_DIRECTION_SEND;
    const std::string from = (up ? local.path() : docroot) + "/old.txt";
    write_file(from, "written in 2001\n");
    const time_t then = 978307200; // 2001-01-01
    struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    const uid_t owner = 4321;
    const gid_t group = 4322;
    if (!up) {
        ASSERT_EQ(chown(from.c_str(), owner, group), 0); // world-readable: zvcp reads it
    }
    const std::string into = up ? docroot + "/kept" : local.join("kept");
    vrelapi_session_params_t *p =
        srv.params(c.direction, up ? from : "old.txt", up ? "kept" : into, 100000000);
    p->create_policy = VRELAPI_CREATE_HIERARCHY | c.create;
    const Ran r = run_to_end(p);
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    EXPECT_EQ(r.cleanup.code, 0) << r.cleanup.message;
    struct stat st;
    ASSERT_EQ(stat((into + "/old.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime == then, (c.create & VRELAPI_CREATE_PRESERVE_TIMES) != 0)
        << "modification time " << st.st_mtime;
    if (!up) {
        EXPECT_EQ(st.st_uid == owner, (c.create & VRELAPI_CREATE_PRESERVE_OWNER) != 0)
            << "owner " << st.st_uid;
        EXPECT_EQ(st.st_gid == group, (c.create & VRELAPI_CREATE_PRESERVE_GROUP) != 0)
            << "group " << st.st_gid;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiKeep, ::testing::ValuesIn(kKeepCases), zvtest::CaseName());

// ---- What the policies of the parameters record do ----

// Sets the modification time of |path| to |when| (seconds).
void set_mtime(const std::string &path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t mtime_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Policies at work on targets that exist: one end sends |files| into a folder of the other's
// (the server's docroot on an upload, this process's on a download); |mine| is the sending
// side's folder, |theirs| the receiving side's.
class VrelapiPolicies : public VrelapiTransfer {
protected:
    struct Ends {
        std::string from, into; // the source folder, the folder its copy is (in "dst")
    };
    Ends ends(int direction) {
        const bool up = direction == VRELAPI_DIRECTION_SEND;
        return {up ? local.join("src") : docroot + "/src",
                up ? docroot + "/dst/src" : local.join("dst/src")};
    }
    // A file of the source folder, owned by the server's account on a download (zvcp reads it).
    void put_source(int direction, const std::string &name, const std::string &data, time_t t) {
        const Ends e = ends(direction);
        mkdir(e.from.c_str(), 0755);
        write_file(e.from + "/" + name, data);
        ASSERT_NO_FATAL_FAILURE(set_mtime(e.from + "/" + name, t));
        if (direction == VRELAPI_DIRECTION_RECV) {
            srv.sshd->give_to_user(e.from);
            srv.sshd->give_to_user(e.from + "/" + name);
        }
    }
    // The parameters of a session that sends the source folder into "dst" below the receiving
    // side's root, under |overwrite| and |resume| (|create| besides HIERARCHY).
    vrelapi_session_params_t *params(int direction, int overwrite, int resume, int create,
                                     uint64_t rate = 100000000) {
        const bool up = direction == VRELAPI_DIRECTION_SEND;
        vrelapi_session_params_t *p = srv.params(direction, up ? ends(direction).from : "src",
                                                 up ? "dst" : local.join("dst"), rate);
        p->overwrite_policy = overwrite;
        p->resume_policy = resume;
        p->create_policy = VRELAPI_CREATE_HIERARCHY | create;
        return p;
    }
    Ran send(int direction, int overwrite, int resume, int create = 0) {
        forget_events();
        return run_to_end(params(direction, overwrite, resume, create));
    }
};

// An unset overwrite policy is DIFFER at both ends: a second transfer of an unchanged tree
// rewrites nothing; ALWAYS rewrites every file. A rewrite shows in the target's time, which
// the test set far back (the checksum comparison does not look at times).
struct OverwriteCase {
    const char *name;
    int direction;
    int overwrite;
    bool rewritten;
};
const OverwriteCase kOverwriteCases[] = {
    {"DownloadUnset", VRELAPI_DIRECTION_RECV, 0, false},
    {"DownloadDiffer", VRELAPI_DIRECTION_RECV, VRELAPI_OVERWRITE_DIFFER, false},
    {"DownloadAlways", VRELAPI_DIRECTION_RECV, VRELAPI_OVERWRITE_ALWAYS, true},
    {"UploadUnset", VRELAPI_DIRECTION_SEND, 0, false},
    {"UploadAlways", VRELAPI_DIRECTION_SEND, VRELAPI_OVERWRITE_ALWAYS, true},
};

class VrelapiOverwrite : public VrelapiPolicies,
                         public ::testing::WithParamInterface<OverwriteCase> {};

TEST_P(VrelapiOverwrite, SecondTransferOfAnUnchangedTree) {
    const OverwriteCase &c = GetParam();
    const time_t t = time(nullptr) - 3600;
    ASSERT_NO_FATAL_FAILURE(put_source(c.direction, "one.bin", pattern(300000, 1), t));
    ASSERT_NO_FATAL_FAILURE(put_source(c.direction, "two.txt", "two\n", t));
    Ran r = send(c.direction, c.overwrite, VRELAPI_RESUME_SPARSE);
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    const Ends e = ends(c.direction);
    const time_t long_ago = 1000000000; // 2001
    for (const char *name : {"one.bin", "two.txt"})
        ASSERT_NO_FATAL_FAILURE(set_mtime(e.into + "/" + name, long_ago));

    r = send(c.direction, c.overwrite, VRELAPI_RESUME_SPARSE);
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    for (const char *name : {"one.bin", "two.txt"})
        EXPECT_EQ(mtime_of(e.into + "/" + name) != long_ago, c.rewritten) << name;
    EXPECT_TRUE(read_file(e.into + "/one.bin") == pattern(300000, 1));
    const Event stop = stop_event();
    EXPECT_EQ(stop.completed, 2u);
    EXPECT_EQ(stop.failed, 0u);
    EXPECT_EQ(stop.skipped, c.rewritten ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiOverwrite, ::testing::ValuesIn(kOverwriteCases),
                         zvtest::CaseName());

// The attributes resume compares size and modification time: a source rewritten in place with
// the same size travels again; a target at least as new as its source is complete, whether it
// kept the source's time or was written after it.
struct AttrsCase {
    const char *name;
    int direction;
    bool keep_times;   // the first transfer keeps the source's time on the target
    bool source_newer; // the source is then rewritten, same size, with a later time
};
const AttrsCase kAttrsCases[] = {
    {"DownloadSourceRewritten", VRELAPI_DIRECTION_RECV, true, true},
    {"UploadSourceRewritten", VRELAPI_DIRECTION_SEND, true, true},
    {"DownloadSameTime", VRELAPI_DIRECTION_RECV, true, false},
    {"DownloadTargetWrittenLater", VRELAPI_DIRECTION_RECV, false, false},
    {"UploadTargetWrittenLater", VRELAPI_DIRECTION_SEND, false, false},
};

class VrelapiAttrsResume : public VrelapiPolicies,
                           public ::testing::WithParamInterface<AttrsCase> {};

TEST_P(VrelapiAttrsResume, ComparesSizeAndTime) {
    const AttrsCase &c = GetParam();
    const time_t t = time(nullptr) - 7200;
    const int create = c.keep_times ? VRELAPI_CREATE_PRESERVE_TIMES : 0;
    ASSERT_NO_FATAL_FAILURE(put_source(c.direction, "data.bin", pattern(200000, 3), t));
    Ran r = send(c.direction, VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_ATTRS, create);
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    const Ends e = ends(c.direction);
    ASSERT_TRUE(read_file(e.into + "/data.bin") == pattern(200000, 3));
    if (c.source_newer) {
        ASSERT_NO_FATAL_FAILURE(put_source(c.direction, "data.bin", pattern(200000, 4), t + 3600));
    }

    r = send(c.direction, VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_ATTRS, create);
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    EXPECT_TRUE(read_file(e.into + "/data.bin") == pattern(200000, c.source_newer ? 4 : 3))
        << (c.source_newer ? "the rewritten source was taken for the target"
                           : "the target was not the source's copy");
    const Event stop = stop_event();
    EXPECT_EQ(stop.completed, 1u);
    EXPECT_EQ(stop.skipped, c.source_newer ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiAttrsResume, ::testing::ValuesIn(kAttrsCases),
                         zvtest::CaseName());

// A run that succeeded ends at 100 %, also when every file needed no data or a file went on
// from where an earlier run stopped.
struct ProgressCase {
    const char *name;
    int direction;
    bool interrupted; // the first run is cancelled part-way, the second resumes it
};
const ProgressCase kProgressCases[] = {
    {"DownloadSkipped", VRELAPI_DIRECTION_RECV, false},
    {"UploadSkipped", VRELAPI_DIRECTION_SEND, false},
    {"DownloadResumed", VRELAPI_DIRECTION_RECV, true},
};

class VrelapiProgress : public VrelapiPolicies,
                        public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(VrelapiProgress, IsWholeOnSuccess) {
    const ProgressCase &c = GetParam();
    const size_t size = c.interrupted ? 16u << 20 : 300000;
    ASSERT_NO_FATAL_FAILURE(put_source(c.direction, "data.bin", pattern(size, 5), 1500000000));
    const Ends e = ends(c.direction);
    if (c.interrupted) {
        // A new file is written under a hidden in-progress name until it is whole.
        run_cancelled_after(
            params(c.direction, VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_SPARSE, 0, 4000000),
            1 << 20, e.into + "/.zevpart.*");
        const size_t partial = read_file(zvtest::record_data_file(e.into + "/data.bin")).size();
        ASSERT_GT(partial, 0u) << "the interrupted run left nothing to resume";
        ASSERT_LT(partial, size) << "the run ended before it was interrupted";
    } else {
        Ran r = send(c.direction, VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_SPARSE);
        ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    }
    Ran r = send(c.direction, VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_SPARSE);
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    ASSERT_TRUE(read_file(e.into + "/data.bin") == pattern(size, 5));
    const Event stop = stop_event();
    ASSERT_EQ(stop.code, VRELAPI_EVENT_SESSION_STOP);
    EXPECT_LT(stop.file_bytes, size) << "the second run moved the whole file";
    EXPECT_EQ(stop.progress, 1.0);
    high_level_stats_t *st = vrelapi_session_current_high_level_stats();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->progress, 1.0);
    EXPECT_EQ(st->bytes_remaining, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiProgress, ::testing::ValuesIn(kProgressCases),
                         zvtest::CaseName());

// An upload's final figures are the whole session's, as a download's are: once run has returned,
// the stop event's transfer bytes (and the statistics') are the bytes the receiver took in - the
// last second's too, which no once-a-second report of the receiver carries, and for a file resumed
// after a kill only the part this session sent, never the part it found in place - and the server
// counted the same at its end; the files counts are the one file done, and the rate that follows
// the bytes is not 0 (its average: the last reading may find the bytes still).
struct FiguresCase {
    const char *name;
    int direction;
    size_t size;   // of the one file
    uint64_t rate; // bps
    bool resumed;  // a first upload cut off by the server's kill, which this one resumes
};
const FiguresCase kFiguresCases[] = {
    {"UploadUnderASecond", VRELAPI_DIRECTION_SEND, 300000, 100000000, false},
    {"UploadOfSeconds", VRELAPI_DIRECTION_SEND, 6u << 20, 20000000, false},
    {"UploadResumedAfterAKill", VRELAPI_DIRECTION_SEND, 8u << 20, 100000000, true},
    {"DownloadOfSeconds", VRELAPI_DIRECTION_RECV, 6u << 20, 20000000, false},
};

class VrelapiFinalFigures : public VrelapiPolicies,
                            public ::testing::WithParamInterface<FiguresCase> {
protected:
    // The transfer bytes the server's |role| ("Sender", "Receiver") counted at the end of its
    // last session, from its log (UINT64_MAX when it logged none); read once its zvcp ended.
    uint64_t server_count(const char *role) {
        const std::string log = read_file(peer_log());
        const size_t at = log.rfind(std::string("VREL Session Statistics [") + role + "]");
        const std::string key = "(progress: tx_bytes ";
        const size_t k = at == std::string::npos ? at : log.find(key, at);
        return k == std::string::npos ? UINT64_MAX
                                      : strtoull(log.c_str() + k + key.size(), nullptr, 10);
    }
};

TEST_P(VrelapiFinalFigures, AreTheWholeSessions) {
    const FiguresCase &c = GetParam();
    const bool up = c.direction == VRELAPI_DIRECTION_SEND;
    const std::string data = pattern(c.size, 7);
    ASSERT_NO_FATAL_FAILURE(put_source(c.direction, "data.bin", data, 1500000000));
    const Ends e = ends(c.direction);
    if (c.resumed) {
        // Slow enough to be cut off part-way.
        upload_cut_off(
            params(c.direction, VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_SPARSE, 0, 4000000), true,
            e.into);
        const size_t partial = read_file(zvtest::record_data_file(e.into + "/data.bin")).size();
        ASSERT_GT(partial, 0u) << "the killed upload left nothing to resume";
        ASSERT_LT(partial, c.size) << "the upload ended before it was killed";
    }
    forget_events();
    const Ran r =
        run_to_end(params(c.direction, VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_SPARSE, 0, c.rate));
    ASSERT_EQ(r.run.code, 0) << r.run.message << "\n" << read_file(peer_log());
    ASSERT_TRUE(read_file(e.into + "/data.bin") == data);
    const Event stop = stop_event();
    ASSERT_EQ(stop.code, VRELAPI_EVENT_SESSION_STOP);
    EXPECT_EQ(stop.completed, 1u);
    EXPECT_EQ(stop.failed, 0u);
    EXPECT_EQ(stop.skipped, 0u);
    high_level_stats_t *st = vrelapi_session_current_high_level_stats();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->xfer_bytes, stop.xfer_bytes);
    EXPECT_GT(stop.avg_bps, 0.0);
    // The transfer bytes count each datagram's data as it arrived: a file sent whole moves at
    // least its size, a resumed one what the receiver took in of its rest.
    if (!c.resumed) {
        EXPECT_GE(stop.xfer_bytes, c.size);
    }
    ASSERT_TRUE(srv.wait_zvcp_gone()) << "the server's zvcp never ended";
    EXPECT_EQ(stop.xfer_bytes, server_count(up ? "Receiver" : "Sender")) << read_file(peer_log());
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiFinalFigures, ::testing::ValuesIn(kFiguresCases),
                         zvtest::CaseName());

// A persistent session's figures after run show what it moved as its job, whichever way it went:
// with the job sized as paths are added, an upload's sender knows its total, while a download's
// receiver is never told it and read 0.
struct PersistentCase {
    const char *name;
    int direction;
};
const PersistentCase kPersistentCases[] = {
    {"Upload", VRELAPI_DIRECTION_SEND},
    {"Download", VRELAPI_DIRECTION_RECV},
};

class VrelapiPersistentFigures : public VrelapiPolicies,
                                 public ::testing::WithParamInterface<PersistentCase> {};

TEST_P(VrelapiPersistentFigures, ShowWhatItMoved) {
    const PersistentCase &c = GetParam();
    const bool up = c.direction == VRELAPI_DIRECTION_SEND;
    constexpr size_t kSize = 300000;
    ASSERT_NO_FATAL_FAILURE(put_source(c.direction, "data.bin", pattern(kSize, 11), 1500000000));
    const Ends e = ends(c.direction);
    // A persistent session starts without paths; its job is sized as they are added.
    vrelapi_session_params_t *p =
        params(c.direction, VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_NONE, 0);
    free(p->paths[0]);
    free(p->paths);
    p->paths = nullptr;
    p->path_count = 0;
    p->persistent = 1;
    p->precalc = VRELAPI_PRECALC_YES;
    ASSERT_EQ(vrelapi_session_init(p, zvtest::new_session_id().c_str()), 0);
    vrelapi_session_set_host_fingerprint(srv.sshd->fingerprint().c_str());
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    ASSERT_EQ(r.code, 0) << r.message;
    // The file added once the session takes paths; the session stopped once the file stopped.
    std::atomic<bool> added{false};
    std::thread adder([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (vrelapi_session_queues_initialized() != 1 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string from = up ? e.from + "/data.bin" : "src/data.bin";
        // Below the session's destination ("dst" at the receiving end).
        const std::string into = "src/data.bin";
        added = vrelapi_session_persistent_add_path(from.c_str(), into.c_str()) == 0;
        for (bool stopped = false; !stopped && std::chrono::steady_clock::now() < deadline;) {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                for (const Event &ev : g_events)
                    stopped = stopped || ev.code == VRELAPI_EVENT_FILE_STOP;
            }
            if (!stopped)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        vrelapi_session_cancel();
    });
    r = run();
    adder.join();
    ASSERT_TRUE(added.load());
    EXPECT_EQ(r.code, VRELAPI_E_USER_ABORTED_SESSION) << r.message;
    const Event stop = stop_event();
    ASSERT_EQ(stop.code, VRELAPI_EVENT_SESSION_STOP);
    EXPECT_EQ(stop.completed, 1u);
    EXPECT_EQ(stop.stats_bytes_total, kSize);
    high_level_stats_t *st = vrelapi_session_current_high_level_stats();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->bytes_total, kSize);
    if (!up) {
        // The receiver's own figures (a cancelled upload's sender may not hear the receiver's
        // last count: its close waits only a moment for the peer's).
        EXPECT_EQ(stop.stats_file_bytes, kSize);
        EXPECT_EQ(stop.progress, 1.0);
        EXPECT_EQ(st->bytes_remaining, 0u);
    }
    vrelapi_session_cleanup();
    EXPECT_TRUE(read_file(e.into + "/data.bin") == pattern(kSize, 11)) << "the file did not arrive";
    EXPECT_TRUE(srv.wait_zvcp_gone()) << "the server's zvcp never ended";
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiPersistentFigures, ::testing::ValuesIn(kPersistentCases),
                         zvtest::CaseName());

// A source the system cannot send fails that entry by name, whichever end sends it, with a code
// that names the cause and that code's own text, and its neighbour arrives: a name holding a line
// feed (which paths never hold here) with 117, a FIFO with 79. The sending end's text is the
// header's, unmarked; the receiving end marks it as the source's. No untranslated value (the
// path layer's EBADPATHNAME, "Undefined") and no stand-in ("Invalid argument") reaches the
// application or its log, and a download no longer passes such a name over as a link that leads
// outside the docroot.
struct UnusableCase {
    const char *name;
    int direction;
    bool fifo; // else a regular file whose name holds a line feed
    int code;
    const char *text;
};
const UnusableCase kUnusableCases[] = {
    {"UploadALineFeed", VRELAPI_DIRECTION_SEND, false, 117, "Path contains unsupported characters"},
    {"DownloadALineFeed", VRELAPI_DIRECTION_RECV, false, 117,
     "Source: Path contains unsupported characters"},
    {"UploadAFifo", VRELAPI_DIRECTION_SEND, true, 79, "Not a regular file"},
    {"DownloadAFifo", VRELAPI_DIRECTION_RECV, true, 79, "Source: Not a regular file"},
};

class VrelapiUnusableSource : public VrelapiPolicies,
                              public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(VrelapiUnusableSource, FailsByNameWithItsCause) {
    const UnusableCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(put_source(c.direction, "plain.txt", "plain\n", 1500000000));
    const std::string odd = c.fifo ? "pipe" : "line\nbreak.txt";
    if (c.fifo) {
        const std::string at = ends(c.direction).from + "/" + odd;
        ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
        if (c.direction == VRELAPI_DIRECTION_RECV)
            srv.sshd->give_to_user(at);
    } else {
        ASSERT_NO_FATAL_FAILURE(put_source(c.direction, odd, "broken\n", 1500000000));
    }
    zvtest::LogCapture logs;
    const Ran r = send(c.direction, VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_NONE);
    for (const vrelapi_session_result_t &res : {r.run, r.cleanup}) {
        EXPECT_EQ(res.code, c.code) << res.message << "\n" << read_file(peer_log());
        EXPECT_STREQ(res.message, c.text);
    }
    EXPECT_FALSE(logs.contains("Unrecognized OS error"));
    EXPECT_FALSE(logs.contains("Undefined"));
    EXPECT_EQ(read_file(peer_log()).find("Unrecognized OS error"), std::string::npos);
    std::lock_guard<std::mutex> lock(g_mutex);
    bool seen = false, plain = false;
    for (const Event &ev : g_events) {
        if (ev.code != VRELAPI_EVENT_FILE_STOP)
            continue;
        if (ev.file.ends_with("plain.txt")) {
            plain = true;
            EXPECT_EQ(ev.file_error, 0) << ev.file_error_text;
        } else if (ev.file.ends_with(odd)) {
            seen = true;
            EXPECT_EQ(ev.file_error, c.code) << ev.file_error_text;
            EXPECT_EQ(ev.file_error_text, c.text);
        }
    }
    EXPECT_TRUE(seen && plain) << "a file without its stop";
    EXPECT_EQ(read_file(ends(c.direction).into + "/plain.txt"), "plain\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, VrelapiUnusableSource, ::testing::ValuesIn(kUnusableCases),
                         zvtest::CaseName());

// An upload into a server folder its account may not write: the entry below the folder the
// server could not make there fails with 51 and a text that names that refusal and the folder as
// the client sees it (the docroot shown as "/"), the folder itself with 51 "Permission denied",
// never 50 "No such file or directory"; run's and cleanup's results and the session's stop name
// the one code, and its neighbour arrives.
TEST_F(VrelapiPolicies, AnUploadBelowAFolderTheServerCannotMakeFailsWith51) {
    if (srv.sshd->account().uid == 0)
        GTEST_SKIP() << "the server's account is root, whom a folder's mode does not bind";
    ASSERT_NO_FATAL_FAILURE(put_source(VRELAPI_DIRECTION_SEND, "ok.txt", "ok\n", 1500000000));
    const Ends e = ends(VRELAPI_DIRECTION_SEND);
    ASSERT_EQ(mkdir((e.from + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((e.from + "/sub/inner").c_str(), 0755), 0);
    write_file(e.from + "/sub/inner/a.txt", "a\n");
    for (const std::string &d : {docroot + "/dst", e.into, e.into + "/sub"}) {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        srv.sshd->give_to_user(d);
    }
    ASSERT_EQ(chmod((e.into + "/sub").c_str(), 0555), 0);
    const Ran r = send(VRELAPI_DIRECTION_SEND, VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_NONE);
    for (const vrelapi_session_result_t &res : {r.run, r.cleanup}) {
        EXPECT_EQ(res.code, VRELAPI_E_PERMISSION) << res.message << "\n" << read_file(peer_log());
        EXPECT_STREQ(res.message, vrelapi_vrel_errno2str(VRELAPI_E_PERMISSION));
    }
    const std::string below =
        "Destination: Permission denied: could not make the folder /dst/src/sub/inner";
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_stop_text, r.run.message);
    std::map<std::string, std::pair<int, std::string>> stops;
    for (const Event &ev : g_events)
        if (ev.code == VRELAPI_EVENT_FILE_STOP)
            stops[ev.file.substr(e.from.size())] = {ev.file_error, ev.file_error_text};
    EXPECT_EQ(stops["/ok.txt"].first, 0);
    EXPECT_EQ(stops["/sub/inner"],
              std::make_pair(VRELAPI_E_PERMISSION, std::string("Destination: Permission denied")));
    EXPECT_EQ(stops["/sub/inner/a.txt"], std::make_pair(VRELAPI_E_PERMISSION, below));
    EXPECT_EQ(read_file(e.into + "/ok.txt"), "ok\n");
    chmod((e.into + "/sub").c_str(), 0755);
}

// Threads that each run sessions: one session at a time, and a thread whose init comes while
// another's session is current is refused with a code (106), never let in to free it. Each
// thread waits for its turn by retrying after a refusal, as an application would.
TEST_F(VrelapiPolicies, ThreadsThatEachRunSessions) {
    ASSERT_NO_FATAL_FAILURE(
        put_source(VRELAPI_DIRECTION_SEND, "data.bin", pattern(100000, 6), 1500000000));
    constexpr int kThreads = 4, kEach = 3;
    std::atomic<int> ran{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
            for (int done = 0; done < kEach && std::chrono::steady_clock::now() < deadline;) {
                vrelapi_session_params_t *p =
                    srv.params(VRELAPI_DIRECTION_SEND, ends(VRELAPI_DIRECTION_SEND).from,
                               "dst" + std::to_string(i), 100000000);
                const int rc = vrelapi_session_init(p, zvtest::new_session_id().c_str());
                if (rc == VRELAPI_E_USAGE) {
                    refused++;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                if (rc != 0) {
                    other++;
                    return;
                }
                vrelapi_session_set_host_fingerprint(srv.sshd->fingerprint().c_str());
                vrelapi_session_result_t res = vrelapi_session_open(VRELAPI_OPEN_FULL);
                if (res.code == 0)
                    res = vrelapi_session_run();
                const vrelapi_session_result_t c = vrelapi_session_cleanup();
                if (res.code != 0 || c.code != 0)
                    other++;
                else
                    ran++;
                done++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(ran.load(), kThreads * kEach);
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(refused.load(), 0) << "the threads never met";
}

} // namespace

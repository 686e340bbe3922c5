// The add-path thread of a client whose source list travels in chunks, and whole transfers with
// such lists between two processes.
//
// Behaviours:
//  - the thread packs a chunk, waits on its loop's own add-path lock until the chunk is taken,
//    packs the next and leaves when the list is used up;
//  - a session that stops (its data thread's shutdown flag) ends a waiting thread without any
//    signal; a stop request wakes it at once;
//  - a chunk that cannot be built records the error and stops the session;
//  - an upload and a download whose lists take several chunks move every file, and both ends
//    end normally; a stop while chunks are still to come ends both ends without waiting for
//    the rest of the list.
#include "vrel_ds_addpath.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/loopback_port.h"
#include "support/ds_two_ends.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "vrel.h"
#include "vrel_close.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_svc.h"
#include "vrel_dthread.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_pdu.h"
#include "vrel_session_def.h"

namespace {

const char kUuid[] = "2b0d2c3b-4a59-6877-8695-a4b3c2d1e0ac";

/*
 * A client session whose definition reads its source list from |list|, with the add-path
 * lock of the loop of its direction made as that loop makes it (no loop runs).
 */
class AddPath : public ::testing::Test {
protected:
    void SetUp() override {
        saved_engine_ = g_vrel;
        memset(&engine_, 0, sizeof(engine_));
        g_vrel = &engine_;
        vrel_ds_svc_install(nullptr);
    }
    void TearDown() override {
        if (s_ != nullptr) {
            (void)vrel_ds_addpath_stop(s_);
            if (lock_made_) {
                zv_cond_destroy(vrel_ds_addpath_cond(s_, def_->direction));
                zv_mutex_destroy(vrel_ds_addpath_mutex(s_, def_->direction));
            }
            vrel_ds_session_close(s_, 1, 0, nullptr);
            vrel_mem_free(s_);
        }
        if (def_ != nullptr)
            vrel_session_def_cleanup(def_);
        g_vrel = saved_engine_;
    }
    vrel_ds_session_t *session(int direction, const char *list) {
        def_ = vrel_ds_session_def_create();
        def_->direction = static_cast<uint8_t>(direction);
        def_->dest = strdup(tmp_.path().c_str());
        def_->remotehost = strdup("127.0.0.1");
        def_->remoteuser = strdup("alice");
        def_->chunked = 1;
        if (list != nullptr) {
            list_ = list;
            def_->srclist_stream = fmemopen(list_.data(), list_.size(), "r");
        }
        s_ = vrel_ds_session_init(def_, kUuid, 0, nullptr, nullptr);
        if (s_ != nullptr) {
            zv_mutex_init(vrel_ds_addpath_mutex(s_, direction));
            zv_cond_init(vrel_ds_addpath_cond(s_, direction), vrel_ds_addpath_mutex(s_, direction));
            lock_made_ = true;
        }
        return s_;
    }
    /* The state byte read under the loop's lock. */
    int state() {
        zv::mutex_guard g(vrel_ds_addpath_mutex(s_, def_->direction));
        return def_->addpath_state;
    }
    /* Waits (bounded) until a chunk is packed. */
    bool packed() {
        for (int i = 0; i < 10000; i++) {
            if (vrel_ds_addpath_ready(s_))
                return true;
            usleep(1000);
        }
        return false;
    }

    zvtest::TempDir tmp_;
    std::string list_; /* the stream's text: it outlives the definition */
    vrel_t engine_;
    vrel_t *saved_engine_ = nullptr;
    vrel_session_def_t *def_ = nullptr;
    vrel_ds_session_t *s_ = nullptr;
    bool lock_made_ = false;
};

} // namespace

/* Each chunk waits until the loop takes it; the one after it is packed only then. */
TEST_F(AddPath, ThreadHandsChunksOverOneAtATime) {
    std::string text;
    for (int i = 0; i < 2500; i++)
        text += "/f" + std::to_string(i) + "\n";
    ASSERT_NE(nullptr, session(VREL_DIR_RECV, text.c_str()));
    zvtest::LogCapture logs;
    ASSERT_EQ(0, vrel_ds_addpath_spawn(s_));
    // 2500 paths make three chunks of at most 1000.
    for (int chunk = 0; chunk < 3; chunk++) {
        ASSERT_TRUE(packed()) << "chunk " << chunk;
        EXPECT_EQ(VREL_PDU_ADD_PATH, def_->addpath_buf[0]);
        EXPECT_EQ(chunk < 2 ? 1000 : 500, def_->addpath_paths);
        // Nothing more is packed while this one waits (a few of the thread's waits pass).
        const std::string taken(reinterpret_cast<const char *>(def_->addpath_buf),
                                def_->addpath_len);
        usleep(3 * VREL_DS_ADDPATH_WAIT_MS * 1000);
        EXPECT_EQ(VREL_ADDPATH_BUF_PACKED, state());
        EXPECT_EQ(taken, std::string(reinterpret_cast<const char *>(def_->addpath_buf),
                                     def_->addpath_len));
        vrel_ds_addpath_release(s_);
    }
    // The list is used up: the thread leaves by itself.
    bool left = false;
    for (int i = 0; i < 10000 && !left; i++) {
        left = logs.contains("No more token chunks.  Leaving.");
        if (!left)
            usleep(1000);
    }
    EXPECT_TRUE(left);
    EXPECT_EQ(0, vrel_ds_addpath_stop(s_));
    EXPECT_EQ(0, s_->sess.error.code) << s_->sess.error.message;
    EXPECT_EQ(1, def_->list_end);
}

/*
 * A waiting thread leaves once the session's data thread stops, though nobody signals it, and
 * at once on a stop request; a second stop and a stop without a thread do nothing.
 */
TEST_F(AddPath, ThreadLeavesAStoppingSession) {
    std::string text;
    for (int i = 0; i < 1500; i++)
        text += "/f" + std::to_string(i) + "\n";
    ASSERT_NE(nullptr, session(VREL_DIR_SEND, text.c_str()));
    zvtest::LogCapture logs;
    ASSERT_EQ(0, vrel_ds_addpath_spawn(s_));
    ASSERT_TRUE(packed());
    vrel_flag_set(&s_->sess.tx_shutdown, 1);
    bool gone = false;
    for (int i = 0; i < 10000 && !gone; i++) {
        gone = logs.contains("addpath_thread exited normally");
        if (!gone)
            usleep(1000);
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(0, vrel_ds_addpath_stop(s_));
    EXPECT_EQ(0, vrel_ds_addpath_stop(s_));
    vrel_flag_set(&s_->sess.tx_shutdown, 0);
    vrel_ds_addpath_release(s_);

    // Started again, a stop wakes it while the next chunk waits.
    ASSERT_EQ(0, vrel_ds_addpath_spawn(s_));
    ASSERT_TRUE(packed());
    EXPECT_EQ(500, def_->addpath_paths);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, vrel_ds_addpath_stop(s_));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(0, vrel_ds_addpath_stop(nullptr));
}

/* A chunk that cannot be built: the session's error, and the session is told to stop. */
TEST_F(AddPath, FailureRecordsTheErrorAndStopsTheSession) {
    ASSERT_NE(nullptr, session(VREL_DIR_RECV, "/a\n"));
    s_->sess.token_pieces = 2; /* token pieces without a token: the build fails */
    zvtest::LogCapture logs;
    EXPECT_EQ(0, addpath_thread(s_));
    EXPECT_EQ(VREL_E_TOKEN_SUBSET, s_->sess.error.code);
    EXPECT_TRUE(logs.contains("Failed to build Add Path Session PDU, rc -1"));
    EXPECT_TRUE(logs.contains("VREL session shutdown (source list chunk not built)"));
    EXPECT_EQ(1u, __atomic_load_n(&s_->sink_rec.abort_requested, __ATOMIC_ACQUIRE));
    EXPECT_EQ(static_cast<uint32_t>(VREL_ABORT_LOCAL), s_->sink_rec.requested_reason);
}

/* A list already read to its end: nothing to pack. Nothing waits to be sent either. */
TEST_F(AddPath, ThreadEndsWithTheList) {
    ASSERT_NE(nullptr, session(VREL_DIR_RECV, "/a\n"));
    def_->list_end = 1;
    zvtest::LogCapture logs;
    EXPECT_EQ(0, addpath_thread(s_));
    EXPECT_EQ(0, s_->sess.error.code);
    EXPECT_TRUE(logs.contains("No more token chunks.  Leaving."));
    EXPECT_EQ(0, vrel_ds_addpath_ready(s_));
    EXPECT_EQ(VREL_ADDPATH_NOT_READY, vrel_ds_addpath_send(s_));
}

namespace {

struct Ends {
    zvtest::PeerReport server, client;
    std::string server_log, client_log;
};

// A name long enough that a chunk holds about 140 paths of the scratch directory.
std::string file_name(int i) {
    char head[16];
    snprintf(head, sizeof(head), "f%05d-", i);
    return head + std::string(193, 'n');
}

std::string file_data(int i, size_t size) {
    std::string data(size, '\0');
    for (size_t k = 0; k < size; k++)
        data[k] = static_cast<char>((k * 131 + static_cast<size_t>(i)) & 0xff);
    return data;
}

// |count| files below "src" of |tmp|, the i-th of size(i), listed one per line in "list".
void make_files(const zvtest::TempDir &tmp, int count, size_t (*size)(int)) {
    std::string list;
    for (int i = 0; i < count; i++) {
        tmp.write("src/" + file_name(i), file_data(i, size(i)));
        list += tmp.join("src/" + file_name(i)) + "\n";
    }
    tmp.write("list", list);
    tmp.write("dst/.keep", "");
}

Ends run_ends(const zvtest::TempDir &tmp, const std::string &dir, uint64_t rate,
              uint64_t abort_after) {
    const std::string conf = zvtest::ds_loopback_conf(tmp);
    zvtest::LocalPair unused;
    zvtest::PeerProcess server(ZV_TEST_PEER_PATH, {"role=server", conf}, unused.fd[0], {});
    Ends r;
    const uint16_t port = server.port();
    if (port == 0) {
        r.server_log = server.log();
        return r;
    }
    std::vector<std::string> cargs = {"role=client",
                                      conf,
                                      "dir=" + dir,
                                      "list=" + tmp.join("list"),
                                      "dst=" + tmp.join("dst"),
                                      "port=" + std::to_string(port),
                                      "udp=" + std::to_string(zvtest::free_loopback_udp_port()),
                                      "rate=" + std::to_string(rate)};
    if (abort_after != 0)
        cargs.push_back("abort_after=" + std::to_string(abort_after));
    zvtest::PeerProcess client(ZV_TEST_PEER_PATH, cargs, unused.fd[0], {});
    zvtest::finish_ends(r, client, server);
    return r;
}

struct Direction {
    const char *name;
    const char *dir;
};

const Direction kDirections[] = {{"Upload", "send"}, {"Download", "recv"}};

void PrintTo(const Direction &d, std::ostream *os) {
    *os << d.name;
}

std::string direction_name(const ::testing::TestParamInfo<Direction> &i) {
    return i.param.name;
}

class ChunkedTransfer : public ::testing::TestWithParam<Direction> {};

} // namespace

/*
 * 600 files whose list takes about five chunks: every file arrives byte for byte, the whole
 * list went to the session, both ends end normally and no add-path thread is left.
 */
TEST_P(ChunkedTransfer, EveryFileArrives) {
    constexpr int kFiles = 600;
    zvtest::TempDir tmp;
    make_files(tmp, kFiles, [](int i) { return static_cast<size_t>((i * 37) % 3000); });
    Ends r = run_ends(tmp, GetParam().dir, 10000000, 0);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    EXPECT_EQ("0", r.client["list"]) << r.client_log;
    EXPECT_EQ("1", r.client["chunked"]);
    // Several chunks: the open request held only a part of the list.
    const int first = atoi(r.client["first_chunk"].c_str());
    EXPECT_GT(first, 0);
    EXPECT_LT(first, kFiles / 3) << "the list fits too few chunks to test them";
    EXPECT_EQ("0", r.client["open"]) << r.client["message"] << "\n" << r.client_log;
    EXPECT_EQ("1", r.server["accepted"]) << r.server_log;
    EXPECT_EQ("1", r.server["chunked"]);
    EXPECT_EQ("0", r.client["run"]) << r.client["message"] << "\n" << r.client_log;
    EXPECT_EQ("0", r.server["run"]) << r.server["message"] << "\n" << r.server_log;
    EXPECT_EQ("96", r.client["state"]);
    EXPECT_EQ("0", r.client["final_error"]) << r.client_log;
    EXPECT_EQ("0", r.server["final_error"]) << r.server_log;
    EXPECT_EQ(std::to_string(kFiles), r.client["sources_sent"]);
    EXPECT_EQ("1", r.client["list_end"]);
    EXPECT_EQ("0", r.client["addpath_threads"]);
    for (int i = 0; i < kFiles; i++) {
        struct stat st;
        ASSERT_EQ(0, stat(tmp.join("dst/" + file_name(i)).c_str(), &st)) << "file " << i;
        EXPECT_TRUE(tmp.read("src/" + file_name(i)) == tmp.read("dst/" + file_name(i)))
            << "file " << i << " differs";
    }
}

/*
 * A stop from the application while most of the list is still to come: both ends end and
 * report it, the rest of the list is never read, the add-path thread is gone, and what
 * arrived whole is byte for byte what was sent.
 */
TEST_P(ChunkedTransfer, StopInTheMiddleOfTheChunks) {
    constexpr int kFiles = 2400;
    constexpr size_t kSize = 4096;
    zvtest::TempDir tmp;
    make_files(tmp, kFiles, [](int) { return kSize; });
    // 9.6 MiB at 8 Mbit/s take about ten seconds: the stop after 1 MiB comes first.
    Ends r = run_ends(tmp, GetParam().dir, 8000000, 1u << 20);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    EXPECT_EQ("0", r.client["open"]) << r.client["message"] << "\n" << r.client_log;
    EXPECT_EQ("0", r.client["stop"]) << r.client_log;
    EXPECT_NE("0", r.client["run"]);
    EXPECT_NE("0", r.client["final_error"]);
    EXPECT_NE("96", r.client["state"]);
    EXPECT_EQ("0", r.client["close"]);
    EXPECT_NE("0", r.server["final_error"]) << "the server did not hear of the stop";
    EXPECT_EQ("0", r.client["list_end"]) << "the whole list was read before the stop";
    EXPECT_LT(atoi(r.client["sources_sent"].c_str()), kFiles);
    EXPECT_EQ("0", r.client["addpath_threads"]);
    int whole = 0;
    for (int i = 0; i < kFiles; i++) {
        const std::string b = tmp.join("dst/" + file_name(i));
        struct stat st;
        if (stat(b.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != kSize)
            continue;
        whole++;
        EXPECT_TRUE(tmp.read("src/" + file_name(i)) == tmp.read("dst/" + file_name(i)))
            << "file " << i << " differs";
    }
    EXPECT_LT(whole, kFiles);
}

INSTANTIATE_TEST_SUITE_P(Directions, ChunkedTransfer, ::testing::ValuesIn(kDirections),
                         direction_name);

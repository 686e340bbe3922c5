// What a transfer promises about the file it leaves, between two real processes (TCP control on
// loopback, UDP data, the whole stack of each end):
//  - interrupted (either end killed with SIGKILL at a moment of the transfer, or a cancel) and
//    run again with resume on, the file ends byte-identical, and the second run sends again
//    little more than what the first did not put on disk - the resume record never claims a
//    byte the disk does not hold;
//  - a partial file damaged between two runs costs at most one failed run: no record is left
//    that claims the bad bytes;
//  - a file is reported done only when it is whole under its final name; a close that fails
//    fails it;
//  - a full disk leaves nothing under a final name that could be taken for the file (through a
//    storage instance too), and the client's result names the cause;
//  - datagrams forged into a plain session (no cipher) never make a differing file a success.
//
// The interruption trials here are few and fixed. A longer run of random trials:
//   ZV_RESUME_TRIALS=40 build/tests/test_vrel_ds_vrel_ds_integrity_e2e
//       --gtest_filter='IntegrityE2e.RandomKillTrials'   (one command line)
// (ZV_RESUME_SEED picks the first seed); it prints one line per trial and the totals.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "support/loopback_port.h"
#include "support/ds_two_ends.h"
#include "support/peer_process.h"
#include "support/raw_udp.h"
#include "support/resume_record.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"
#include "vrel_error.h"
#include "vrel_meta.h"

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

using zvtest::list_files;

// The bytes a resume record beside |target| claims; -1 without a readable record.
long long record_claim(const std::string &target) {
    const zvtest::RecordIdent r = zvtest::record_ident(zvtest::read_whole(target + ".zevx"));
    return r.valid ? static_cast<long long>(r.claims) : -1;
}

// The part received of |target|: the hidden in-progress file beside it ("" without one).
std::string part_of(const std::string &target) {
    return zvtest::hidden_in_progress(target.substr(0, target.rfind('/')));
}

// Under the thread checker both ends run many times slower: the interruption trials move
// smaller files at lower rates, so that the receivers keep up.
constexpr uint64_t kSlowdown = zvtest::kThreadSanitizer ? 8 : 1;
constexpr size_t kTrialSize = zvtest::kThreadSanitizer ? 4u << 20 : 16u << 20;

enum class Victim { none, client, server };

struct Options {
    const char *dir = "send";
    int cipher = 0;
    uint64_t rate = 200000000;
    int resume = 1; // policy_attrs
    uint64_t abort_after = 0;
    Victim victim = Victim::none;
    uint64_t mark = 0; // the victim is killed once it printed its mark (this many bytes moved)
    uint64_t server_mark = 0; // the server prints its mark (no victim)
    std::string storage;      // the server writes through a storage instance over this folder
    std::string fail_close;   // the server's closes of a file whose path ends so fail (EIO)
    std::string partial;      // both ends' partial-file suffix ("": none)
    bool hold_end = false;    // the sender holds its new blocks until its loop knows the end
};

// One session: both ends, the victim killed at its mark when one is named.
struct SessionRun {
    zvtest::PeerReport server, client;
    std::string server_log, client_log;
    bool killed = false;
};

// Starts both ends; |during| (when given) runs while they transfer, before any victim is killed.
SessionRun run_session(
    const zvtest::TempDir &tmp, const std::string &src, const std::string &dst, const Options &o,
    const std::function<void(zvtest::PeerProcess &, zvtest::PeerProcess &)> &during = nullptr) {
    const std::string conf = zvtest::ds_loopback_conf(tmp, o.partial);
    const bool server_receives = std::string(o.dir) == "send";
    std::vector<std::string> sargs = {"role=server", conf};
    std::vector<std::string> cargs = {"role=client",
                                      conf,
                                      std::string("dir=") + o.dir,
                                      "src=" + src,
                                      "dst=" + dst,
                                      "udp=" + std::to_string(zvtest::free_loopback_udp_port()),
                                      "cipher=" + std::to_string(o.cipher),
                                      "rate=" + std::to_string(o.rate),
                                      "resume=" + std::to_string(o.resume)};
    if (o.abort_after != 0)
        cargs.push_back("abort_after=" + std::to_string(o.abort_after));
    if (o.victim == Victim::server)
        sargs.push_back("mark=" + std::to_string(o.mark));
    else if (o.server_mark != 0)
        sargs.push_back("mark=" + std::to_string(o.server_mark));
    if (o.victim == Victim::client)
        cargs.push_back("mark=" + std::to_string(o.mark));
    if (!o.storage.empty())
        sargs.push_back("storage=" + o.storage);
    if (!o.fail_close.empty())
        sargs.push_back("fail_close=" + o.fail_close);
    if (o.hold_end) {
        sargs.push_back("hold_end=1");
        cargs.push_back("hold_end=1");
    }
    (void)server_receives;
    zvtest::LocalPair unused;
    zvtest::PeerProcess server(ZV_TEST_PEER_PATH, sargs, unused.fd[0], {});
    SessionRun r;
    const uint16_t port = server.port();
    if (port == 0) {
        r.server_log = server.log();
        return r;
    }
    cargs.push_back("port=" + std::to_string(port));
    zvtest::PeerProcess client(ZV_TEST_PEER_PATH, cargs, unused.fd[0], {});
    if (during)
        during(server, client);
    if (o.victim != Victim::none) {
        zvtest::PeerProcess &v = o.victim == Victim::client ? client : server;
        if (v.wait_line("mark")) {
            v.signal(SIGKILL);
            r.killed = true;
        }
    }
    zvtest::finish_ends(r, client, server);
    return r;
}

// The run after an interrupted one: the same file again in the client's direction |dir|, faster,
// under the attributes policy.
SessionRun run_again(const zvtest::TempDir &tmp, const char *dir) {
    Options again;
    again.dir = dir;
    again.rate = 400000000 / kSlowdown;
    return run_session(tmp, tmp.join("src/big.bin"), tmp.join("dst"), again);
}

// ---- Interrupted transfers, resumed --------------------------------------------------------

struct Trial {
    const char *name;
    const char *dir; // the client's direction
    Victim victim;   // the end killed (none: the client cancels)
    double at;       // share of the file the victim (or the cancelling client) moved first
    uint32_t seed;
};

// Parameters print as their case's name.
void PrintTo(const Trial &c, std::ostream *os) {
    *os << c.name;
}

std::string trial_name(const Trial &t) {
    return t.name;
}

// What one trial found, for the note of a long run.
struct TrialResult {
    bool ok = false;
    uint64_t size = 0, claimed = 0, resent = 0;
    bool record = false; // the first run left a resume record (claimed: its claim)
    bool whole = false;  // the first run left the whole file
    bool killed = false;
};

// What a trial's first run left: the record's claim, or why there is none.
std::string left_by_first(const TrialResult &r) {
    return r.record ? std::to_string(r.claimed) : r.whole ? "none (file whole)" : "none";
}

// Transfers a file of |size| bytes, interrupts it as |t| says, then runs it again with resume
// on: the file ends byte-identical, the record never claimed bytes the disk did not hold, and
// the second run sends again about what the first left unwritten.
TrialResult resume_trial(const Trial &t, size_t size) {
    TrialResult res;
    res.size = size;
    zvtest::TempDir tmp;
    const std::string data = zvtest::file_pattern(size, t.seed);
    tmp.write("src/big.bin", data);
    tmp.write("dst/.keep", "");
    const std::string target = tmp.join("dst/big.bin");
    Options o;
    o.dir = t.dir;
    // About 1.3 s for 16 MiB: time enough to interrupt at any share.
    o.rate = 100000000 / kSlowdown;
    const bool receiver_is_client = std::string(t.dir) == "recv";
    if (t.victim == Victim::none) {
        o.abort_after = static_cast<uint64_t>(t.at * static_cast<double>(size));
    } else {
        // A victim counts at most the file's bytes (a sender its blocks, the checksum block
        // aside): a later moment would never come, and nobody would be killed.
        o.victim = t.victim;
        o.mark = static_cast<uint64_t>(std::min(t.at, 1.0) * static_cast<double>(size));
        if (o.mark == 0)
            o.mark = 1;
    }
    SessionRun first = run_session(tmp, tmp.join("src/big.bin"), tmp.join("dst"), o);
    res.killed = first.killed;
    // Whatever the first run left: nothing partial under the final name (the part received
    // lies beside it, under the in-progress name, and only beside a record), and no claim the
    // disk does not back up.
    const std::string part = part_of(target);
    const bool at_name = exists(target);
    const std::string left = zvtest::read_whole(at_name ? target : part);
    const long long claim = record_claim(target);
    const bool complete = at_name && left == data;
    EXPECT_TRUE(!at_name || complete) << "a partial file under its final name\n"
                                      << first.server_log << first.client_log;
    if (exists(part)) {
        EXPECT_GE(claim, 0) << "a partial file without its resume record\n"
                            << first.server_log << first.client_log;
    }
    res.record = claim >= 0;
    res.whole = complete;
    if (t.victim != Victim::none) {
        EXPECT_TRUE(first.killed) << "the victim was never killed";
    }
    if (claim > 0) {
        EXPECT_LE(static_cast<size_t>(claim), left.size()) << "the record claims beyond the file";
        const size_t c = std::min<size_t>(static_cast<size_t>(claim), left.size());
        EXPECT_TRUE(left.compare(0, c, data, 0, c) == 0)
            << "the record claims bytes the disk does not hold";
        res.claimed = static_cast<uint64_t>(claim);
    }
    // A file the first run reported done is whole.
    zvtest::PeerReport &rcv = receiver_is_client ? first.client : first.server;
    const std::string rcv_name = target;
    if (zvtest::report_stop_code(rcv, rcv_name) == 0) {
        EXPECT_TRUE(complete) << "reported done, but the file differs";
    }

    SessionRun second = run_again(tmp, t.dir);
    EXPECT_EQ("0", second.client["run"]) << second.client["message"] << "\n"
                                         << second.client_log << second.server_log;
    EXPECT_EQ("0", second.server["final_error"]) << second.server_log;
    EXPECT_EQ("0", second.client["final_error"]) << second.client_log;
    const bool same = zvtest::read_whole(target) == data;
    EXPECT_TRUE(same) << "the resumed file differs from its source";
    EXPECT_FALSE(exists(target + ".zevx"));
    EXPECT_FALSE(exists(part));
    EXPECT_EQ(part_of(target), "") << "an in-progress file left beside the finished file";
    zvtest::PeerReport &snd = receiver_is_client ? second.server : second.client;
    res.resent = static_cast<uint64_t>(std::max(0ll, zvtest::report_num(snd, "sent_new")));
    const long long bs = zvtest::report_num(second.client, "block_size");
    // The second run sends what the record did not claim, and a few blocks more at most (the
    // block holding the claim's end, the checksum block).
    if (bs > 0) {
        EXPECT_LE(res.resent, size - res.claimed + 16 * static_cast<uint64_t>(bs))
            << "claimed " << res.claimed;
    }
    if (res.claimed >= size / 2) {
        EXPECT_LT(res.resent, size) << "resume sent the whole file again";
    }
    res.ok = same && second.client["run"] == "0";
    return res;
}

class IntegrityResume : public ::testing::TestWithParam<Trial> {};

TEST_P(IntegrityResume, InterruptedThenResumed) {
    const Trial &t = GetParam();
    TrialResult r = resume_trial(t, kTrialSize);
    printf("trial %s: killed=%d claimed=%s resent=%llu of %llu\n", t.name, r.killed ? 1 : 0,
           left_by_first(r).c_str(), static_cast<unsigned long long>(r.resent),
           static_cast<unsigned long long>(r.size));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegrityResume,
    ::testing::Values(
        // Uploads: the client sends, the server receives (its disk ring holds the latest blocks).
        Trial{"UploadKillClientEarly", "send", Victim::client, 0.15, 11},
        Trial{"UploadKillServerMidway", "send", Victim::server, 0.55, 12},
        Trial{"UploadKillServerAfterLastDatagram", "send", Victim::server, 1.0, 13},
        Trial{"UploadKillClientAfterLastDatagram", "send", Victim::client, 1.0, 14},
        // Downloads: the server sends, the client receives.
        Trial{"DownloadKillClientMidway", "recv", Victim::client, 0.5, 21},
        Trial{"DownloadKillServerLate", "recv", Victim::server, 0.8, 22},
        // A cancel, then a resume that sends only the rest.
        Trial{"UploadCancelThenResume", "send", Victim::none, 0.4, 31},
        Trial{"DownloadCancelThenResume", "recv", Victim::none, 0.6, 32}),
    [](const ::testing::TestParamInfo<Trial> &i) { return trial_name(i.param); });

// ---- A partial file damaged between two runs -------------------------------------------------

struct DamageCase {
    const char *name;
    const char *dir; // the client's direction
};

// Parameters print as their case's name.
void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << c.name;
}

class IntegrityDamage : public ::testing::TestWithParam<DamageCase> {};

// A run of kTrialSize bytes (|seed|'s pattern) from src/big.bin into dst/, in the client's
// direction |dir|, cancelled half-way: what it left is the next run's to meet.
struct HalfWay {
    std::string data;        // the source's bytes
    std::string target;      // dst/big.bin
    bool receiver_is_client; // a download
    SessionRun first;
};

HalfWay cancel_half_way(const zvtest::TempDir &tmp, const char *dir, uint32_t seed) {
    HalfWay h;
    h.data = zvtest::file_pattern(kTrialSize, seed);
    tmp.write("src/big.bin", h.data);
    tmp.write("dst/.keep", "");
    h.target = tmp.join("dst/big.bin");
    h.receiver_is_client = std::string(dir) == "recv";
    Options o;
    o.dir = dir;
    o.rate = 100000000 / kSlowdown;
    o.abort_after = kTrialSize / 2;
    h.first = run_session(tmp, tmp.join("src/big.bin"), tmp.join("dst"), o);
    return h;
}

// A run cancelled half-way leaves its partial file with a resume record; then a few KiB inside
// the part the record claims go bad on the receiver's disk (a faulty disk, another program).
// The next run may fail on its checksum, but it never leaves a record that claims the bad
// bytes: the run after it sends the whole file and ends byte-identical.
TEST_P(IntegrityDamage, ACorruptPartialCostsOneRun) {
    const DamageCase &c = GetParam();
    zvtest::TempDir tmp;
    const HalfWay h = cancel_half_way(tmp, c.dir, 61);
    const std::string &data = h.data, &target = h.target;
    const bool receiver_is_client = h.receiver_is_client;
    const SessionRun &first = h.first;
    const long long claim = record_claim(target);
    ASSERT_GT(claim, 64 * 1024) << "the cancelled run left no claim to damage\n"
                                << first.server_log << first.client_log;
    // A run of changed bytes well inside the claimed part (beside the name, where it waits).
    {
        ASSERT_EQ(zvtest::record_data_file(target), part_of(target));
        const int fd = open(part_of(target).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string bad(4096, '\x5A');
        EXPECT_EQ(static_cast<ssize_t>(bad.size()),
                  pwrite(fd, bad.data(), bad.size(), static_cast<off_t>(claim / 2)));
        close(fd);
    }
    SessionRun second = run_again(tmp, c.dir);
    zvtest::PeerReport &rcv = receiver_is_client ? second.client : second.server;
    const int refused = zvtest::report_stop_code(rcv, target);
    if (refused != 0) {
        EXPECT_EQ(VREL_E_FILE_CHECKSUM, refused) << second.server_log << second.client_log;
        // Logged as what it is, not as a disk fault.
        const std::string &log = receiver_is_client ? second.client_log : second.server_log;
        EXPECT_NE(std::string::npos,
                  log.find("status=failed errcode=1 errstr=\"File checksum mismatch\""))
            << log;
    }
    // Whatever is left claims none of the bad bytes.
    const long long left = record_claim(target);
    EXPECT_LE(left, claim / 2) << "the record still claims the damaged bytes";
    SessionRun third = run_again(tmp, c.dir);
    EXPECT_EQ("0", third.client["run"]) << third.client["message"] << "\n"
                                        << third.server_log << third.client_log;
    EXPECT_EQ("0", third.client["final_error"]) << third.client_log << third.server_log;
    EXPECT_EQ(0,
              zvtest::report_stop_code(receiver_is_client ? third.client : third.server, target));
    EXPECT_TRUE(zvtest::read_whole(target) == data) << "the file differs from its source";
    EXPECT_FALSE(exists(target + ".zevx"));
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegrityDamage,
                         ::testing::Values(DamageCase{"Upload", "send"},
                                           DamageCase{"Download", "recv"}),
                         [](const ::testing::TestParamInfo<DamageCase> &i) {
                             return std::string(i.param.name);
                         });

// ---- What stands beside a target ------------------------------------------------------------

class IntegrityBeside : public ::testing::TestWithParam<DamageCase> {};

// A run cancelled half-way leaves its in-progress file with a resume record that names it; then
// another file is put under that name (another client's upload of the name, a local user). The
// record vouches only for the file its run wrote: the next run under the attributes policy
// sends the whole file instead of going on after the planted bytes, ends byte-identical, and
// leaves the planted file as it is.
TEST_P(IntegrityBeside, AFilePlantedAtTheInProgressNameIsNeverResumed) {
    const DamageCase &c = GetParam();
    zvtest::TempDir tmp;
    const HalfWay h = cancel_half_way(tmp, c.dir, 63);
    const std::string &data = h.data, &target = h.target;
    const SessionRun &first = h.first;
    const std::string planted = zvtest::file_pattern(kTrialSize, 64);
    ASSERT_GT(record_claim(target), 64 * 1024) << "the cancelled run left no claim\n"
                                               << first.server_log << first.client_log;
    const std::string part = zvtest::record_data_file(target);
    ASSERT_FALSE(part.empty());
    tmp.write("planted", planted);
    ASSERT_EQ(rename(tmp.join("planted").c_str(), part.c_str()), 0);

    SessionRun second = run_again(tmp, c.dir);
    EXPECT_EQ("0", second.client["final_error"]) << second.client_log << second.server_log;
    EXPECT_EQ(
        0, zvtest::report_stop_code(h.receiver_is_client ? second.client : second.server, target));
    EXPECT_TRUE(zvtest::read_whole(target) == data) << "the file went on after planted bytes";
    EXPECT_TRUE(zvtest::read_whole(part) == planted) << "the planted file was changed";
    EXPECT_FALSE(exists(target + ".zevx"));
}

// A folder holding what an interrupted download left (its in-progress file and the record that
// names it) is sent on under the default settings (no resume policy, no partial-file suffix):
// neither goes, neither fails as a lone record (72), and the user's files beside them - one
// named like an earlier in-progress file among them - arrive.
TEST(IntegrityLeftovers, AFolderWithAnInterruptedDownloadIsSentOn) {
    zvtest::TempDir tmp;
    const size_t size = kTrialSize;
    tmp.write("src/h.bin", zvtest::file_pattern(size, 65));
    tmp.write("dst/keep.txt", "the user's\n");
    tmp.write("dst/report.zevpart", "the user's too\n");
    Options o;
    o.dir = "recv";
    o.rate = 100000000 / kSlowdown;
    o.abort_after = size / 2;
    SessionRun first = run_session(tmp, tmp.join("src/h.bin"), tmp.join("dst"), o);
    ASSERT_FALSE(zvtest::record_data_file(tmp.join("dst/h.bin")).empty())
        << "the interrupted download left nothing\n"
        << first.server_log << first.client_log;

    Options up;
    up.dir = "send";
    up.resume = 0;
    tmp.write("up/.keep", "");
    SessionRun r = run_session(tmp, tmp.join("dst"), tmp.join("up"), up);
    EXPECT_EQ("0", r.client["final_error"]) << r.client_log << r.server_log;
    std::set<std::string> left;
    list_files(tmp.join("up"), "", left);
    EXPECT_EQ((std::set<std::string>{".keep", "dst/keep.txt", "dst/report.zevpart"}), left)
        << r.client_log << r.server_log;
}

// ---- What killed receivers leave --------------------------------------------------------------

struct KilledCase {
    const char *name;
    const char *dir;     // the client's direction: the server receives ("send") or the client
    const char *partial; // both ends' partial-file suffix ("": none)
};

class IntegrityKilled : public ::testing::TestWithParam<KilledCase> {};

// Three receivers killed in the middle of one file without a resume policy, then a whole run:
// the file arrives whole and nothing is left beside it - each run takes back what the one before
// left, under the hidden name or the partial-file name. Each kill used to leave another hidden
// file of its partial data for good, and a leftover "big.bin.part" stayed beside the file.
TEST_P(IntegrityKilled, LeaveNothingAfterTheNextWholeRun) {
    const KilledCase &c = GetParam();
    zvtest::TempDir tmp;
    const size_t size = 4u << 20;
    const std::string data = zvtest::file_pattern(size, 81);
    tmp.write("src/big.bin", data);
    tmp.write("dst/.keep", "");
    Options o;
    o.dir = c.dir;
    o.resume = 0;
    o.partial = c.partial;
    o.rate = 40000000 / kSlowdown;
    o.victim = std::string(c.dir) == "send" ? Victim::server : Victim::client;
    o.mark = size / 3;
    std::set<std::string> left;
    for (int i = 0; i < 3; i++) {
        SessionRun killed = run_session(tmp, tmp.join("src/big.bin"), tmp.join("dst"), o);
        ASSERT_TRUE(killed.killed) << "run " << i << ": the receiver was never killed\n"
                                   << killed.server_log << killed.client_log;
        left.clear();
        list_files(tmp.join("dst"), "", left);
        EXPECT_EQ(2u, left.size()) << "run " << i << " left more than one file beside .keep\n"
                                   << killed.server_log << killed.client_log;
    }
    Options whole;
    whole.dir = c.dir;
    whole.resume = 0;
    whole.partial = c.partial;
    whole.rate = 400000000 / kSlowdown;
    SessionRun r = run_session(tmp, tmp.join("src/big.bin"), tmp.join("dst"), whole);
    EXPECT_EQ("0", r.client["final_error"]) << r.client_log << r.server_log;
    EXPECT_TRUE(zvtest::read_whole(tmp.join("dst/big.bin")) == data) << "not a copy of the source";
    left.clear();
    list_files(tmp.join("dst"), "", left);
    EXPECT_EQ((std::set<std::string>{".keep", "big.bin"}), left) << r.client_log << r.server_log;
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegrityKilled,
                         ::testing::Values(KilledCase{"Upload", "send", ""},
                                           KilledCase{"Download", "recv", ""},
                                           KilledCase{"UploadPartialSuffix", "send", ".part"},
                                           KilledCase{"DownloadPartialSuffix", "recv", ".part"}),
                         [](const ::testing::TestParamInfo<KilledCase> &i) {
                             return std::string(i.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Cases, IntegrityBeside,
                         ::testing::Values(DamageCase{"Upload", "send"},
                                           DamageCase{"Download", "recv"}),
                         [](const ::testing::TestParamInfo<DamageCase> &i) {
                             return std::string(i.param.name);
                         });

// ---- A close that fails -------------------------------------------------------------------------

struct CloseCase {
    const char *name;
    int resume;
    bool replaces; // an older file of that name is there before the upload
};

// Parameters print as their case's name.
void PrintTo(const CloseCase &c, std::ostream *os) {
    *os << c.name;
}

class IntegrityClose : public ::testing::TestWithParam<CloseCase> {};

// The receiver's close of the file it wrote fails (as a delayed write error of a network file
// system, a quota or a disk that fills up at close reports it): the file fails as a failed
// write fails it, and nothing new is left under its final name - an older file stays whole.
TEST_P(IntegrityClose, AFailedCloseFailsTheFile) {
    const CloseCase &c = GetParam();
    zvtest::TempDir tmp;
    const std::string data = zvtest::file_pattern(2u << 20, 71);
    const std::string old = zvtest::file_pattern(1u << 20, 72);
    tmp.write("src/big.bin", data);
    tmp.write("dst/.keep", "");
    if (c.replaces)
        tmp.write("dst/big.bin", old);
    const std::string target = tmp.join("dst/big.bin");
    Options o;
    o.resume = c.resume;
    // The data goes beside the target, under the in-progress name, until the file is whole.
    o.fail_close = "/.zevpart.*";
    SessionRun r = run_session(tmp, tmp.join("src/big.bin"), tmp.join("dst"), o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    ASSERT_NE("0", r.server["failed_closes"]) << "no close failed\n" << r.server_log;
    EXPECT_EQ(VREL_E_DISK_WRITE, zvtest::report_stop_code(r.server, target)) << r.server_log;
    EXPECT_EQ(std::to_string(VREL_E_DISK_WRITE), r.client["final_error"])
        << "the client heard of no failure\n"
        << r.client_log;
    std::set<std::string> left;
    list_files(tmp.join("dst"), "", left);
    if (c.replaces) {
        EXPECT_EQ((std::set<std::string>{".keep", "big.bin"}), left) << r.server_log;
        EXPECT_TRUE(zvtest::read_whole(target) == old) << "the older file was replaced";
    } else {
        EXPECT_EQ(std::set<std::string>{".keep"}, left) << r.server_log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegrityClose,
                         ::testing::Values(CloseCase{"NewFile", 0, false},
                                           CloseCase{"NewFileWithResume", 1, false},
                                           CloseCase{"ReplacingAFile", 1, true}),
                         [](const ::testing::TestParamInfo<CloseCase> &i) {
                             return std::string(i.param.name);
                         });

// ---- The end of a session's data ---------------------------------------------------------

struct EndCase {
    const char *name;
    const char *dir; // the client's direction
    int files;       // 1: one file as the source; more: a folder of that many
    int cipher;
    bool held; // the sender's loop learns the end while the file runs (its reads wait for it)
};

// Parameters print as their case's name.
void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.name;
}

class IntegrityEnd : public ::testing::TestWithParam<EndCase> {};

// The sender learns from its block reads which block ends the session's data: that block goes
// out as the last-block datagram, so both ends know it and their data threads can end there.
// The end is known only once no file can follow, which the sender's loop learns at its own
// pace: a loop that reads the end of a folder's listing (or first looks) only after every file
// already stopped finds nothing left to end on, and both ends end when their work loops are
// through, knowing no last block (a loaded machine, or a loop held back at the listing's end,
// does it every time). So both ends know the same last block, the right one, or neither knows
// one; never a wrong one, never only one of them. Where the loop learns the end while the last
// file still runs (the held cases: the sender's reads wait for it), both know the right one.
TEST_P(IntegrityEnd, DataThreadsEndAtTheLastBlock) {
    const EndCase &c = GetParam();
    zvtest::TempDir tmp;
    std::vector<std::string> data;
    for (int i = 0; i < c.files; i++) {
        data.push_back(zvtest::file_pattern((1u << 20) + 1000u * static_cast<unsigned>(i) + 17u,
                                            static_cast<uint32_t>(40 + i)));
        tmp.write(c.files == 1 ? "src/one.bin" : "src/tree/f" + std::to_string(i), data.back());
    }
    tmp.write("dst/.keep", "");
    Options o;
    o.dir = c.dir;
    o.cipher = c.cipher;
    o.resume = 0;
    o.hold_end = c.held;
    SessionRun r =
        run_session(tmp, tmp.join(c.files == 1 ? "src/one.bin" : "src/tree"), tmp.join("dst"), o);
    ASSERT_EQ("0", r.client["run"]) << r.client["message"] << "\n" << r.client_log << r.server_log;
    ASSERT_EQ("0", r.server["final_error"]) << r.server_log;
    for (int i = 0; i < c.files; i++) {
        const std::string got = zvtest::read_whole(
            tmp.join(c.files == 1 ? "dst/one.bin" : "dst/tree/f" + std::to_string(i)));
        EXPECT_TRUE(got == data[static_cast<size_t>(i)]) << "file " << i << " differs";
    }
    // Each file's blocks, and its checksum block when the session carries one.
    const long long bs = zvtest::report_num(r.client, "block_size");
    ASSERT_GT(bs, 0);
    long long want = 0;
    for (const std::string &d : data)
        want += (static_cast<long long>(d.size()) + bs - 1) / bs +
                (zvtest::report_num(r.client, "csum_mode") > 0 ? 1 : 0);
    const long long client = zvtest::report_num(r.client, "last_block");
    const long long server = zvtest::report_num(r.server, "last_block");
    if (c.held) {
        EXPECT_EQ(want, client) << r.client_log;
        EXPECT_EQ(want, server) << r.server_log;
        return;
    }
    EXPECT_EQ(client, server) << r.client_log << r.server_log;
    EXPECT_TRUE(client == want || client == 0) << client << " where " << want << " ends the data\n"
                                               << r.client_log;
    EXPECT_TRUE(server == want || server == 0) << server << " where " << want << " ends the data\n"
                                               << r.server_log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegrityEnd,
    ::testing::Values(EndCase{"Upload", "send", 1, 0, false},
                      EndCase{"UploadAes", "send", 1, 1, false},
                      EndCase{"UploadOfAFolder", "send", 3, 0, false},
                      EndCase{"Download", "recv", 1, 0, false},
                      EndCase{"DownloadOfAFolder", "recv", 3, 0, false},
                      EndCase{"UploadEndKnownWhileTheFileRuns", "send", 1, 0, true},
                      EndCase{"DownloadEndKnownWhileTheFileRuns", "recv", 1, 0, true}),
    [](const ::testing::TestParamInfo<EndCase> &i) { return std::string(i.param.name); });

// Random moments: a short run by default, ZV_RESUME_TRIALS trials when set (see the top).
TEST(IntegrityE2e, RandomKillTrials) {
    const char *n_text = getenv("ZV_RESUME_TRIALS");
    const char *seed_text = getenv("ZV_RESUME_SEED");
    const int trials = n_text != nullptr ? atoi(n_text) : 2;
    uint32_t seed = seed_text != nullptr ? static_cast<uint32_t>(atoi(seed_text)) : 1000;
    uint64_t sum_size = 0, sum_claimed = 0, sum_resent = 0;
    int killed = 0, ok = 0;
    for (int i = 0; i < trials; i++, seed++) {
        // splitmix64 of the seed: direction, victim and moment.
        uint64_t z = (seed + 1) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        Trial t{"random", (z & 1) != 0 ? "send" : "recv",
                (z & 2) != 0 ? Victim::client : Victim::server,
                0.02 + static_cast<double>((z >> 8) % 1000) / 1000.0, seed};
        SCOPED_TRACE("seed " + std::to_string(seed));
        TrialResult r = resume_trial(t, kTrialSize);
        printf("trial seed=%u dir=%s killed=%s%s at=%.3f: %s claimed=%s resent=%llu of %llu\n",
               seed, t.dir, t.victim == Victim::client ? "client" : "server",
               r.killed ? "" : " (never)", t.at, r.ok ? "identical" : "FAILED",
               left_by_first(r).c_str(), static_cast<unsigned long long>(r.resent),
               static_cast<unsigned long long>(r.size));
        sum_size += r.size;
        sum_claimed += r.claimed;
        sum_resent += r.resent;
        killed += r.killed ? 1 : 0;
        ok += r.ok ? 1 : 0;
    }
    printf("trials=%d killed=%d identical=%d claimed=%.1f%% resent=%.1f%% of %llu bytes\n", trials,
           killed, ok, sum_size != 0 ? 100.0 * static_cast<double>(sum_claimed) / sum_size : 0.0,
           sum_size != 0 ? 100.0 * static_cast<double>(sum_resent) / sum_size : 0.0,
           static_cast<unsigned long long>(sum_size));
    EXPECT_EQ(trials, ok);
}

// ---- A full disk ------------------------------------------------------------------------------

// A tmpfs of |mib| MiB at |dir|, in a mount namespace of this test process alone (its peers
// inherit it); unmounted when it goes.
class SmallDisk {
public:
    SmallDisk(const std::string &dir, unsigned mib) : dir_(dir) {
        mkdir(dir.c_str(), 0755);
        if (unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("unshare: ") + strerror(errno);
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("private mounts: ") + strerror(errno);
            return;
        }
        const std::string opts = "size=" + std::to_string(mib) + "m";
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
            why_ = std::string("tmpfs: ") + strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    const std::string &why() const { return why_; }

private:
    std::string dir_;
    std::string why_;
    bool mounted_ = false;
};

#define ZV_REQUIRE_SMALL_DISK(d)                                                                   \
    do {                                                                                           \
        if (!(d).ok())                                                                             \
            GTEST_SKIP() << "no private tmpfs on this machine (" << (d).why() << ")";              \
    } while (0)

struct FullCase {
    const char *name;
    const char *dir; // the client's direction: the receiving end's disk is the small one
    int cipher;
    int resume;
};

// Parameters print as their case's name.
void PrintTo(const FullCase &c, std::ostream *os) {
    *os << c.name;
}

class IntegrityDiskFull : public ::testing::TestWithParam<FullCase> {};

// One file larger than the receiver's disk: nothing of it stays, and the client hears why.
TEST_P(IntegrityDiskFull, FileLargerThanTheDisk) {
    const FullCase &c = GetParam();
    zvtest::TempDir tmp;
    SmallDisk disk(tmp.join("dst"), 8);
    ZV_REQUIRE_SMALL_DISK(disk);
    const std::string data = zvtest::file_pattern(20u << 20, 7);
    tmp.write("src/big.bin", data);
    Options o;
    o.dir = c.dir;
    o.cipher = c.cipher;
    o.resume = c.resume;
    SessionRun r = run_session(tmp, tmp.join("src/big.bin"), tmp.join("dst"), o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    EXPECT_NE("0", r.client["run"]);
    std::set<std::string> left;
    list_files(tmp.join("dst"), "", left);
    EXPECT_EQ(std::set<std::string>{}, left) << "a file the disk could not hold was left behind";
    // The client's result names the cause: the receiving disk is full.
    EXPECT_EQ(std::to_string(VREL_E_NO_SPACE), r.client["final_error"])
        << r.client["final_message"] << "\n"
        << r.client_log << r.server_log;
    EXPECT_NE(std::string::npos, r.client["final_message"].find("No space left on disk"))
        << r.client["final_message"];
    // The file says the same: its code is the session's, its text names that code's cause
    // (uploading, the receiver's abort is where the client learns it).
    const std::string stop = zvtest::report_stop_of_leaf(r.client, "big.bin");
    EXPECT_EQ(VREL_E_NO_SPACE, stop.empty() ? -1 : atoi(stop.c_str())) << stop;
    EXPECT_NE(std::string::npos, stop.find("No space left on disk")) << stop;
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegrityDiskFull,
                         ::testing::Values(FullCase{"Upload", "send", 0, 0},
                                           FullCase{"UploadAes", "send", 1, 0},
                                           FullCase{"UploadWithResume", "send", 0, 1},
                                           FullCase{"Download", "recv", 0, 0}),
                         [](const ::testing::TestParamInfo<FullCase> &i) {
                             return std::string(i.param.name);
                         });

// A tree larger than the disk: the files that fitted are whole; no empty or partial file of
// the rest is left under its name.
TEST(IntegrityE2e, TreeLargerThanTheDisk) {
    zvtest::TempDir tmp;
    SmallDisk disk(tmp.join("dst"), 10);
    ZV_REQUIRE_SMALL_DISK(disk);
    std::vector<std::string> data;
    for (uint32_t i = 0; i < 6; i++) {
        data.push_back(zvtest::file_pattern(3u << 20, 100 + i));
        tmp.write("src/tree/f" + std::to_string(i), data.back());
    }
    Options o;
    SessionRun r = run_session(tmp, tmp.join("src/tree"), tmp.join("dst"), o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    EXPECT_NE("0", r.client["run"]);
    std::set<std::string> left;
    list_files(tmp.join("dst"), "", left);
    EXPECT_LT(left.size(), 6u);
    for (const std::string &f : left) {
        ASSERT_EQ(0u, f.rfind("tree/f", 0)) << f << " left behind";
        const size_t i = static_cast<size_t>(atoi(f.c_str() + 6));
        ASSERT_LT(i, data.size()) << f;
        EXPECT_TRUE(zvtest::read_whole(tmp.join("dst/" + f)) == data[i]) << f << " is not whole";
    }
    EXPECT_EQ(std::to_string(VREL_E_NO_SPACE), r.client["final_error"])
        << r.client["final_message"] << "\n"
        << r.server_log;
}

// Over an existing file: the old file stays whole and nothing else is left to fill the disk.
TEST(IntegrityE2e, ReplacementLargerThanTheDisk) {
    zvtest::TempDir tmp;
    SmallDisk disk(tmp.join("dst"), 8);
    ZV_REQUIRE_SMALL_DISK(disk);
    const std::string old = zvtest::file_pattern(2u << 20, 1);
    tmp.write("dst/big.bin", old);
    tmp.write("src/big.bin", zvtest::file_pattern(20u << 20, 2));
    Options o;
    o.resume = 0;
    SessionRun r = run_session(tmp, tmp.join("src/big.bin"), tmp.join("dst"), o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    EXPECT_NE("0", r.client["run"]);
    std::set<std::string> left;
    list_files(tmp.join("dst"), "", left);
    EXPECT_EQ(std::set<std::string>{"big.bin"}, left) << r.server_log;
    EXPECT_TRUE(zvtest::read_whole(tmp.join("dst/big.bin")) == old) << "the old file was damaged";
    EXPECT_EQ(std::to_string(VREL_E_NO_SPACE), r.client["final_error"])
        << r.client["final_message"];
}

// Through a storage instance of the server's own: a file larger than the disk leaves no partial
// object behind, and the client hears why.
TEST(IntegrityE2e, StorageFileLargerThanTheDisk) {
    zvtest::TempDir tmp;
    SmallDisk disk(tmp.join("store"), 8);
    ZV_REQUIRE_SMALL_DISK(disk);
    tmp.write("store/up/.keep", "");
    tmp.write("src/big.bin", zvtest::file_pattern(20u << 20, 9));
    Options o;
    o.resume = 0;
    o.storage = tmp.join("store");
    SessionRun r = run_session(tmp, tmp.join("src/big.bin"), "file://store/up", o);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    ASSERT_EQ("0", r.server["storage"]) << r.server_log;
    EXPECT_NE("0", r.client["run"]);
    std::set<std::string> left;
    list_files(tmp.join("store"), "", left);
    EXPECT_EQ(std::set<std::string>{"up/.keep"}, left) << "a partial object was left behind\n"
                                                       << r.server_log;
    EXPECT_EQ(std::to_string(VREL_E_NO_SPACE), r.client["final_error"])
        << r.client["final_message"] << "\n"
        << r.client_log << r.server_log;
    // The storage instance's full disk reads as the local disk's, its message the code's own; the
    // client's file says the same.
    EXPECT_EQ(std::to_string(VREL_E_NO_SPACE), r.server["final_error"]);
    EXPECT_EQ(0u, r.server["final_message"].find("No space left on disk"))
        << r.server["final_message"];
    const std::string stop = zvtest::report_stop_of_leaf(r.client, "big.bin");
    EXPECT_EQ(VREL_E_NO_SPACE, stop.empty() ? -1 : atoi(stop.c_str())) << stop;
    EXPECT_NE(std::string::npos, stop.find("No space left on disk")) << stop;
}

// ---- Forged datagrams --------------------------------------------------------------------------

// The payload of a data datagram of |sess_id|: a plain block of |len| bytes with the header of a
// first transmission of |block|.
std::vector<uint8_t> forged_block(uint8_t sess_id, uint32_t block, uint32_t len) {
    std::vector<uint8_t> d(12 + len, 0);
    d[0] = sess_id;
    d[1] = 0x18;
    d[4] = static_cast<uint8_t>(block >> 24);
    d[5] = static_cast<uint8_t>(block >> 16);
    d[6] = static_cast<uint8_t>(block >> 8);
    d[7] = static_cast<uint8_t>(block);
    memset(d.data() + 12, 0x5A, len);
    return d;
}

// Datagrams with the client's address and port, carrying blocks ahead of the transfer, reach
// the receiving server of a plain upload: the file must not be reported done unless it is the
// source's, byte for byte - here its checksum fails it, on both ends, and it is not kept.
TEST(IntegrityE2e, ForgedDatagramsNeverMakeADifferingFileASuccess) {
    zvtest::RawUdp raw;
    ASSERT_TRUE(raw.ok()) << raw.why();
    zvtest::TempDir tmp;
    const size_t size = 16u << 20;
    const std::string data = zvtest::file_pattern(size, 5);
    tmp.write("src/big.bin", data);
    tmp.write("dst/.keep", "");
    Options o;
    o.rate = 60000000; // about 2.3 s: the forged blocks go out long before their turn
    o.resume = 0;
    o.server_mark = size / 20; // the file is under way: its blocks have an owner
    int forged = 0;
    SessionRun r = run_session(
        tmp, tmp.join("src/big.bin"), tmp.join("dst"), o,
        [&](zvtest::PeerProcess &server, zvtest::PeerProcess &client) {
            std::string sess, bs, server_port, client_port;
            if (!server.wait_line("mark") || !server.wait_line("sess_id", &sess) ||
                !server.wait_line("block_size", &bs) ||
                !server.wait_line("udp_local", &server_port) ||
                !client.wait_line("udp_local", &client_port))
                return;
            const uint32_t block = static_cast<uint32_t>(atoi(bs.c_str()));
            const uint32_t blocks = static_cast<uint32_t>(size / block);
            // Blocks of the file's last third, each once: ahead of anything sent so far.
            for (uint32_t b = blocks - blocks / 3; b < blocks; b += 7)
                forged += raw.send(static_cast<uint16_t>(atoi(client_port.c_str())),
                                   static_cast<uint16_t>(atoi(server_port.c_str())),
                                   forged_block(static_cast<uint8_t>(atoi(sess.c_str())), b, block))
                              ? 1
                              : 0;
        });
    ASSERT_GT(forged, 0);
    ASSERT_EQ("0", r.client["exit"]) << r.client_log;
    ASSERT_EQ("0", r.server["exit"]) << r.server_log;
    const std::string target = tmp.join("dst/big.bin");
    const bool same = zvtest::read_whole(target) == data;
    const int server_code = zvtest::report_stop_code(r.server, target);
    const int client_code = zvtest::report_stop_code(r.client, tmp.join("src/big.bin"));
    // Never a success for a file that differs, on either end.
    if (server_code == 0 || client_code == 0 || r.client["final_error"] == "0") {
        EXPECT_TRUE(same) << "a differing file reported done\n" << r.server_log;
    }
    if (!same) {
        EXPECT_EQ(VREL_E_FILE_CHECKSUM, server_code) << r.server_log;
        // The receiver's verdict travels over the control connection and its acknowledgement
        // of the last block over the data path. Acknowledged first, the sender's file fails
        // with the verdict itself; the verdict first, the file is aborted on the peer's word
        // (external abort, the verdict as its secondary code). Either way it failed.
        const std::set<std::string> refused = {std::to_string(VREL_E_FILE_CHECKSUM),
                                               std::to_string(VREL_E_EXTERNAL_ABORT)};
        EXPECT_EQ(1u, refused.count(std::to_string(client_code))) << r.client_log;
        EXPECT_EQ(1u, refused.count(r.client["final_error"])) << r.client_log;
        EXPECT_FALSE(exists(target)) << "the damaged file was kept under its name";
    }
    printf("forged %d datagrams; the file %s\n", forged,
           same ? "arrived whole" : "was refused by its checksum");
}

} // namespace

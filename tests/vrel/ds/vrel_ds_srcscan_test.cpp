// Scanning of the sender's sources: real trees with exclusion patterns and
// special suffixes, special files, modification-age limits, symbolic links
// without options, skipped, and followed inside and outside the docroot of
// a server that sends; the decision tables (patterns, suffixes, ages, the
// source base, the multi-session hash) and the path cache; files opened through a storage
// instance that completes its opens later.
#include "vrel_ds_srcscan.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdarg.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pvclntl_conf.h"
#include "support/ds_source_rig.h"
#include "support/pvcl_mem_provider.h"
#include "support/resume_record.h"
#include "support/sanitizer.h"
#include "support/stdio_child.h"
#include "support/temp_dir.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_inprog.h"
#include "vrel_error.h"
#include "vrel_meta.h"
#include "zv_errors.h"
#include "zv_thread.h"

// Every open of this executable comes here (both names a caller may be built against): a test
// swaps a file for a link just before the scanner opens it, after its path was judged.
struct Swap {
    std::string path;   // swapped at its first open, then cleared
    std::string target; // what the link there leads to
};
Swap g_swap;

int swap_then_open(const char *path, int flags, mode_t mode) {
    if (!g_swap.path.empty() && path != nullptr && g_swap.path == path) {
        (void)unlink(path);
        (void)symlink(g_swap.target.c_str(), path);
        g_swap.path.clear();
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

extern "C" int zvtest_open(const char *, int, ...) __asm__("open");
extern "C" int zvtest_open64(const char *, int, ...) __asm__("open64");
extern "C" int zvtest_open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return swap_then_open(path, flags, mode);
}
extern "C" int zvtest_open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return swap_then_open(path, flags, mode);
}

namespace {

using zvtest::SourceRig;

/* What the peer saw of one whole scan: request names, error notifications, stops. */
struct Seen {
    std::set<std::string> names;
    std::vector<ds_dserr_notfn_pdu_t> errors;
    std::vector<zvtest::SourceStop> stops;
    std::vector<datasess_req_pdu_t> reqs;
};

std::string base(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

/* Runs the loop over |srcs|, answering every request NO_XFER, until it ends by itself. */
Seen run_all(SourceRig &rig, const std::vector<std::string> &srcs) {
    Seen seen;
    rig.start(srcs);
    zvtest::PeerMsg m;
    for (;;) {
        if (!rig.peer_read(&m, 100)) {
            if (rig.ended.load())
                break;
            continue;
        }
        if (m.type == DATASESS_REQ_PDU) {
            datasess_req_pdu_t req{};
            size_t used = 0;
            EXPECT_EQ(0, dec_datasess_req_pdu(1, 0, m.body.data(), m.body.size(), &req, &used));
            seen.names.insert(base(req.name));
            seen.reqs.push_back(req);
            rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
        } else if (m.type == DATASESS_DSERR_NOTFN_PDU) {
            ds_dserr_notfn_pdu_t n;
            size_t used = 0;
            EXPECT_EQ(0, dec_ds_dserr_notfn_pdu(m.body.data(), m.body.size(), &n, &used));
            seen.errors.push_back(n);
        }
    }
    EXPECT_TRUE(rig.wait_end());
    seen.stops = rig.stops();
    return seen;
}

std::set<std::string> skipped(const Seen &s) {
    std::set<std::string> out;
    for (const auto &st : s.stops)
        if (st.skip_report)
            out.insert(base(st.src));
    return out;
}

void set_mtime(const std::string &path, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), tv));
}

using zvtest::EngineDocroot;

// The patterns exclude; names ending in the partial-file suffix or ".zevora-meta" are a user's
// and travel, but for a side file beside its file in a session that reads metadata from side
// files: that travels as the file's metadata.
TEST(SourceScan, ExclusionPatternsAndSpecialSuffixes) {
    for (bool side_files : {false, true}) {
        SCOPED_TRACE(side_files ? "metadata from side files" : "no metadata");
        zvtest::TempDir tmp;
        for (const char *f : {"a", "b", "sub/b", "sub/c", "x.zevora-meta", ".zevora-meta",
                              "a.zevora-meta", "f.part", "keep.log", "drop.log"})
            tmp.write(std::string("tree/") + f, "data");
        SourceRig rig;
        vrel_session_def_t *def = rig.sess()->def;
        def->patterns[0] = strdup("+keep.log");
        def->patterns[1] = strdup("-b");
        def->patterns[2] = strdup("-*.log");
        def->pattern_count = 3;
        def->partial_suffix = strdup(".part");
        def->partial_suffix_len = 5;
        if (side_files)
            def->xopt_flags |=
                VREL_XOPT_XATTR_SET | VREL_XOPT_XATTR_LOCAL_META | VREL_XOPT_XATTR_REMOTE_META;
        Seen s = run_all(rig, {tmp.join("tree")});
        std::set<std::string> sent = {"tree",          "a",      "sub",     "c", ".zevora-meta",
                                      "x.zevora-meta", "f.part", "keep.log"};
        std::set<std::string> skips = {"b", "drop.log"};
        (side_files ? skips : sent).insert("a.zevora-meta");
        EXPECT_EQ(sent, s.names);
        EXPECT_EQ(skips, skipped(s));
        EXPECT_TRUE(s.errors.empty());
    }
}

/* The stops that failed, by the last component of their names, with their codes. */
std::map<std::string, int> failed_stops(const Seen &s) {
    std::map<std::string, int> out;
    for (const auto &st : s.stops)
        if (st.xfer_err != 0)
            out[base(st.src)] = st.xfer_err;
    return out;
}

/* A user's file named like a resume record is no record of a file beside it: it fails with
   72, both found in a folder and given as a source, and so does one beside a file whose bytes
   are no record; a record beside its file (or beside that file's in-progress name) is the
   engine's own and is skipped as before. A receiver's in-progress files (marked, under a hidden
   or a partial-file name) are skipped; a user's files of such names travel. */
TEST(SourceScan, NamesLikeAResumeRecordFailUnlessBesideTheirFile) {
    zvtest::TempDir tmp;
    for (const char *f : {"doc.pdf", "g.bin.part", "a.txt", "notes.zevx", "a.txt.zevx",
                          ".zevpart.0123456789abcdef"})
        tmp.write(std::string("tree/") + f, "data");
    {
        // What a killed receiver left of "h.bin": its hidden and its partial-file name.
        const int dir = open(tmp.join("tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        char leaf[META_HIDDEN_LEN + 1];
        int taken = 0;
        const int a = vrel_ds_inprog_make(dir, "h.bin", 0644, leaf, &taken);
        const int b = vrel_ds_inprog_take(dir, "h.bin.part", "h.bin", 0644, &taken);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        close(a);
        close(b);
        close(dir);
    }
    tmp.write("tree/doc.pdf.zevx", zvtest::record_bytes(100000, 4096, "", false));
    tmp.write("tree/g.bin.zevx", "");
    tmp.write("top.zevx", "data");
    // The default settings: the resume suffix ".zevx".
    ASSERT_EQ(0, conf_init(nullptr, nullptr));
    struct ConfEnd {
        ~ConfEnd() { conf_fini(); }
    } conf_end;
    SourceRig rig;
    vrel_session_def_t *def = rig.sess()->def;
    def->partial_suffix = strdup(".part");
    def->partial_suffix_len = 5;
    Seen s = run_all(rig, {tmp.join("tree"), tmp.join("top.zevx")});
    EXPECT_EQ((std::set<std::string>{"tree", "doc.pdf", "a.txt", "g.bin.part",
                                     ".zevpart.0123456789abcdef"}),
              s.names);
    char left[META_HIDDEN_LEN + 1];
    vrel_ds_inprog_slot_name("h.bin", 0, left);
    EXPECT_EQ((std::set<std::string>{"doc.pdf.zevx", "g.bin.zevx", "h.bin.part", left}),
              skipped(s));
    EXPECT_EQ((std::map<std::string, int>{{"notes.zevx", VREL_E_RESUME_FILE},
                                          {"a.txt.zevx", VREL_E_RESUME_FILE},
                                          {"top.zevx", VREL_E_RESUME_FILE}}),
              failed_stops(s));
    std::set<std::string> told;
    for (const auto &e : s.errors) {
        EXPECT_EQ(VREL_E_RESUME_FILE, e.errcode) << e.errpath;
        told.insert(base(e.errpath));
    }
    EXPECT_EQ((std::set<std::string>{"notes.zevx", "a.txt.zevx", "top.zevx"}), told);
    // The default settings dedupe the scan's paths; the session's end would release the cache.
    vrel_ds_source_path_cache_release(&rig.d->path_cache);
}

/*
 * What a receiver leaves in a folder is not sent on with it, under the default settings: the
 * in-progress file of an interrupted download and the record beside it that names it, and the
 * pairs earlier versions left ("<name>.zevpart" beside an earlier record "<name>.zevx"); none of
 * them fails as a lone record either. A user's file that merely ends like them travels:
 * "x.zevpart" alone, "report.zevpart" beside "report", "y.zevpart" beside a record of this
 * version that names another file. A record whose named file is gone is lone (72).
 */
TEST(SourceScan, ReceiversLeftoversStayAndUsersLookAlikesTravel) {
    zvtest::TempDir tmp;
    const char hidden[] = ".zevpart.0123456789abcdef";
    for (const char *f : {hidden, "x.zevpart", "report", "report.zevpart", "o.bin.zevpart",
                          "y.zevpart", ".zevpart.0123", "a.txt"})
        tmp.write(std::string("tree/") + f, "data");
    tmp.write("tree/h.bin.zevx", zvtest::record_bytes(100000, 4096, hidden));
    tmp.write("tree/y.zevx", zvtest::record_bytes(100000, 4096, hidden));
    tmp.write("tree/o.bin.zevx", zvtest::record_bytes(100000, 4096, "", false));
    tmp.write("tree/lone.zevx", zvtest::record_bytes(100000, 4096, ".zevpart.fedcba9876543210"));
    ASSERT_EQ(0, conf_init(nullptr, nullptr));
    struct ConfEnd {
        ~ConfEnd() { conf_fini(); }
    } conf_end;
    SourceRig rig;
    Seen s = run_all(rig, {tmp.join("tree")});
    EXPECT_EQ((std::set<std::string>{"tree", "x.zevpart", "report", "report.zevpart", "y.zevpart",
                                     ".zevpart.0123", "a.txt"}),
              s.names);
    EXPECT_EQ(
        (std::set<std::string>{hidden, "h.bin.zevx", "y.zevx", "o.bin.zevpart", "o.bin.zevx"}),
        skipped(s));
    EXPECT_EQ((std::map<std::string, int>{{"lone.zevx", VREL_E_RESUME_FILE}}), failed_stops(s));
    vrel_ds_source_path_cache_release(&rig.d->path_cache);
}

/*
 * Makes folders named |level| one below the other from the folder open as |dir| (taken; its path
 * as the scan names it |*len| bytes long), each holding an empty "f.txt", while the file below
 * the next one still fits 4,095 bytes: by descriptor, since the deepest paths are longer than a
 * path the system takes in one piece. Returns the deepest folder open (the caller closes it), or
 * -1; |*len| becomes its path's length and |*levels| the count of folders made.
 */
int make_levels(int dir, const std::string &level, size_t *len, int *levels) {
    while (dir >= 0 && *len + 1 + level.size() + strlen("/f.txt") <= 4095) {
        const int next = mkdirat(dir, level.c_str(), 0755) == 0
                             ? openat(dir, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : -1;
        close(dir);
        dir = next;
        if (dir < 0)
            break;
        *len += 1 + level.size();
        ++*levels;
        const int fd = openat(dir, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            close(dir);
            return -1;
        }
        close(fd);
    }
    return dir;
}

/*
 * A tree deeper than 2 KiB travels whole; an entry whose path would pass the system's limit
 * (4,095 bytes) fails with a code and is named (its folder's listing goes on), never dropped.
 */
TEST(SourceScan, PathsUpToTheSystemLimitTravelLongerOnesFail) {
    zvtest::TempDir tmp;
    const std::string level(200, 'l');
    std::string rel = "tree";
    ASSERT_EQ(0, mkdir(tmp.join(rel).c_str(), 0755));
    size_t len = tmp.join(rel).size();
    int levels = 0;
    int dir = make_levels(open(tmp.join(rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), level,
                          &len, &levels);
    ASSERT_GE(dir, 0);
    ASSERT_GT(len, 2048u);
    // Beyond: a folder whose own path no longer fits, beside a file whose path just fits.
    const std::string beyond(4095 - len, 'b');
    ASSERT_EQ(0, mkdirat(dir, beyond.c_str(), 0755));
    const std::string fits(4095 - len - 1, 'f');
    int fd = openat(dir, fits.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    close(dir);

    SourceRig rig;
    Seen s = run_all(rig, {tmp.join("tree")});
    size_t files = 0, longest = 0;
    for (const auto &r : s.reqs) {
        files += base(r.name) == "f.txt";
        longest = std::max(longest, static_cast<size_t>(r.name_len));
    }
    EXPECT_EQ(static_cast<size_t>(levels), files);
    EXPECT_EQ(1u, s.names.count(fits));
    EXPECT_GT(longest, 4000u);
    ASSERT_EQ(1u, s.errors.size());
    EXPECT_EQ(VREL_ERR_FILENAME_TOO_BIG, s.errors[0].errcode);
    int too_long = 0;
    for (const auto &st : s.stops)
        too_long += st.xfer_err == VREL_E_NAME_TOO_LONG;
    EXPECT_EQ(1, too_long);
}

/* A folder whose listing breaks off fails with the listing's error, named, after the entries
   it gave were sent: the rest of the folder is never taken for its end. */
TEST(SourceScan, AListingThatBreaksOffFailsItsFolder) {
    zvtest::MemStore store;
    store.folder = "/d";
    store.listing = {"a.bin"};
    store.files["/d/a.bin"] = "a";
    store.list_error = EIO;
    SourceRig rig(0, 1024);
    pvcl_init_params_t p = {};
    p.token = rig.d;
    pvcl_t *pvcl = store.create(nullptr, &p);
    ASSERT_NE(nullptr, pvcl);
    ASSERT_EQ(0, pvcl_io_configure(pvcl, PVCL_DIR_NO_NEGOTIATION, 4096, 1024));
    rig.d->storage_pvcl = pvcl;
    {
        Seen s = run_all(rig, {"/d"});
        EXPECT_EQ((std::set<std::string>{"d", "a.bin"}), s.names);
        ASSERT_EQ(1u, s.errors.size());
        EXPECT_EQ(VREL_ERR_DIR_OPEN_FAILED, s.errors[0].errcode);
        EXPECT_EQ(EIO, s.errors[0].remote_errno);
        EXPECT_STREQ("/d", s.errors[0].errpath);
        int failed = 0;
        for (const auto &st : s.stops)
            failed += st.xfer_state == VREL_XFER_FAILED;
        EXPECT_EQ(1, failed);
    }
    store.join_completions();
    pvcl_dispose(&pvcl);
}

TEST(SourceScan, SpecialFilesAreSentOrSkippedByOption) {
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        zvtest::TempDir tmp;
        tmp.write("tree/plain", "x");
        ASSERT_EQ(0, mkfifo(tmp.join("tree/pipe").c_str(), 0600));
        SourceRig rig;
        if (skip)
            rig.sess()->def->xopt_flags |= 0x20u;
        Seen s = run_all(rig, {tmp.join("tree")});
        EXPECT_TRUE(s.names.count("plain"));
        // A special file is never opened for reading (it would block): it travels
        // as an object of its own kind, or is skipped.
        bool pipe_req = false;
        for (const auto &r : s.reqs)
            if (base(r.name) == "pipe") {
                pipe_req = true;
                EXPECT_EQ(0u, r.attr.item_flags & VREL_DS_ITEM_FILE);
            }
        bool pipe_err = false;
        for (const auto &e : s.errors)
            pipe_err |= std::string(e.errpath).find("pipe") != std::string::npos;
        if (skip) {
            EXPECT_FALSE(pipe_req);
            EXPECT_FALSE(pipe_err);
        } else {
            EXPECT_TRUE(pipe_req || pipe_err);
        }
    }
}

TEST(SourceScan, AgeLimits) {
    const time_t now = time(nullptr);
    struct Case {
        int64_t older, newer;
        std::set<std::string> sent;
    } const cases[] = {
        {0, 0, {"old", "mid", "new"}},
        {-3600, 0, {"new"}},             /* modified more than an hour ago: skipped */
        {0, -3600, {"old", "mid"}},      /* modified less than an hour ago: skipped */
        {-9000, 0, {"mid", "new"}},      /* more than 2.5 hours ago */
        {now - 9000, 0, {"mid", "new"}}, /* absolute: before that time */
        {0, now - 9000, {"old"}},        /* absolute: after that time */
        {-9000, -600, {"mid"}},          /* both, relative */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.older) + "/" + std::to_string(c.newer));
        zvtest::TempDir tmp;
        tmp.write("t/old", "1");
        tmp.write("t/mid", "2");
        tmp.write("t/new", "3");
        set_mtime(tmp.join("t/old"), now - 3 * 3600);
        set_mtime(tmp.join("t/mid"), now - 2 * 3600);
        SourceRig rig;
        rig.sess()->def->skip_older = c.older;
        rig.sess()->def->skip_newer = c.newer;
        Seen s = run_all(rig, {tmp.join("t")});
        std::set<std::string> files = s.names;
        files.erase("t");
        EXPECT_EQ(c.sent, files);
    }
}

TEST(SourceScan, SymbolicLinksOnAClient) {
    struct Case {
        uint32_t xopt;
        bool sent_as_link;
        bool followed;
        bool not_regular_error;
    } const cases[] = {
        {0, false, false, true},
        {VREL_XOPT_SYMLINK_SKIP, false, false, false},
        {VREL_XOPT_SYMLINK_CREATE, true, false, false},
        {VREL_XOPT_SYMLINK_FOLLOW, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xopt);
        zvtest::TempDir tmp;
        tmp.write("target", std::string(1234, 'q'));
        mkdir(tmp.join("t").c_str(), 0755);
        ASSERT_EQ(0, symlink(tmp.join("target").c_str(), tmp.join("t/ln").c_str()));
        SourceRig rig;
        rig.sess()->def->xopt_flags = c.xopt;
        Seen s = run_all(rig, {tmp.join("t")});
        const datasess_req_pdu_t *ln = nullptr;
        for (const auto &r : s.reqs)
            if (base(r.name) == "ln")
                ln = &r;
        EXPECT_EQ(c.sent_as_link || c.followed, ln != nullptr);
        if (ln != nullptr && c.sent_as_link) {
            EXPECT_TRUE(ln->attr.item_flags & VREL_DS_ITEM_LINK);
            EXPECT_EQ(tmp.join("target"), std::string(ln->attr.link_target));
        }
        if (ln != nullptr && c.followed) {
            EXPECT_TRUE(ln->attr.item_flags & VREL_DS_ITEM_FILE);
            EXPECT_EQ(1234u, ln->attr.size);
        }
        bool not_regular = false;
        for (const auto &e : s.errors)
            not_regular |= e.errcode == VREL_ERR_FILE_NOT_REGULAR;
        EXPECT_EQ(c.not_regular_error, not_regular);
    }
}

/*
 * A server that sends follows links only to places inside its docroot,
 * whatever the client's option bits say; only its own configuration allowing
 * wide following, together with the session's bit, lets a link lead out.
 */
TEST(SourceScan, FollowedLinksOnAServerStayInsideTheDocroot) {
    zvtest::TempDir tmp;
    const std::string root = tmp.join("root");
    tmp.write("root/t/plain", "p");
    tmp.write("root/inside", std::string(10, 'i'));
    tmp.write("outside", std::string(20, 'o'));
    tmp.write("outdir/secret", std::string(30, 's'));
    ASSERT_EQ(0, symlink((root + "/inside").c_str(), (root + "/t/in").c_str()));
    ASSERT_EQ(0, symlink(tmp.join("outside").c_str(), (root + "/t/out").c_str()));
    ASSERT_EQ(0, symlink("../../outside", (root + "/t/rel_out").c_str()));
    ASSERT_EQ(0, symlink(tmp.join("outdir").c_str(), (root + "/t/dirlink").c_str()));

    for (uint32_t client_bits :
         {VREL_XOPT_SYMLINK_FOLLOW, VREL_XOPT_SYMLINK_FOLLOW | VREL_XOPT_FOLLOW_WIDE}) {
        SCOPED_TRACE(client_bits);
        EngineDocroot engine(root);
        SourceRig rig(/*server*/ 1);
        rig.sess()->def->xopt_flags = client_bits;
        Seen s = run_all(rig, {root + "/t"});
        EXPECT_TRUE(s.names.count("plain"));
        EXPECT_TRUE(s.names.count("in"));
        EXPECT_FALSE(s.names.count("out"));
        EXPECT_FALSE(s.names.count("rel_out"));
        EXPECT_FALSE(s.names.count("dirlink"));
        EXPECT_FALSE(s.names.count("secret"));
    }
}

/*
 * A server whose docroot is reached through a link to a longer path: entries whose path fits
 * the system's limit but whose resolved path does not cannot be vouched for. Each fails with 78,
 * named; none is passed over as one leading outside.
 */
TEST(SourceScan, AnEntryTooLongToResolveFailsNeverPassedOver) {
    zvtest::TempDir tmp;
    const std::string far = tmp.join(std::string(200, 'r')) + "/" + std::string(200, 's');
    ASSERT_EQ(0, mkdir(far.substr(0, far.rfind('/')).c_str(), 0755));
    ASSERT_EQ(0, mkdir(far.c_str(), 0755));
    const std::string root = tmp.join("root");
    ASSERT_EQ(0, symlink(far.c_str(), root.c_str()));
    const std::string level(200, 'l');
    ASSERT_EQ(0, mkdir((far + "/t").c_str(), 0755));
    size_t len = (root + "/t").size(); // as the scan names it, through the link
    int levels = 0;
    const int dir = make_levels(open((far + "/t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                level, &len, &levels);
    ASSERT_GE(dir, 0);
    close(dir);
    ASSERT_GT(far.size() + len - root.size(), 4095u) << "the deepest folder resolves within";

    EngineDocroot engine(root);
    SourceRig rig(/*server*/ 1);
    Seen s = run_all(rig, {root + "/t"});
    size_t sent = 0;
    for (const auto &r : s.reqs)
        sent += base(r.name) == "f.txt";
    int too_long = 0;
    for (const auto &st : s.stops)
        too_long += st.xfer_err == VREL_E_NAME_TOO_LONG;
    EXPECT_GT(too_long, 0) << "nothing failed: the deep entries were passed over";
    EXPECT_EQ(s.errors.size(), static_cast<size_t>(too_long));
    for (const auto &e : s.errors)
        EXPECT_EQ(VREL_ERR_FILENAME_TOO_BIG, e.errcode);
    // Every file whose resolved path fits goes.
    size_t fit = 0;
    for (int i = 1; i <= levels; i++)
        fit += far.size() + strlen("/t") + i * (1 + level.size()) + strlen("/f.txt") <= 4095;
    EXPECT_EQ(fit, sent);
    EXPECT_LT(fit, static_cast<size_t>(levels));
}

/*
 * A server that sends judges a file again by where its opened descriptor lies: one swapped for a
 * link that leads out of the docroot after its path passed, just before it is opened, is refused
 * (the peer hears the error) and nothing of what lies outside goes.
 */
TEST(SourceScan, AFileSwappedForALinkOutBeforeItsOpenIsRefused) {
    zvtest::TempDir tmp;
    const std::string root = tmp.join("root");
    tmp.write("root/t/f", "inside");
    tmp.write("outside", std::string(20, 'o'));
    EngineDocroot engine(root);
    SourceRig rig(/*server*/ 1);
    g_swap = {root + "/t/f", tmp.join("outside")};
    Seen s = run_all(rig, {root + "/t/f"});
    EXPECT_TRUE(g_swap.path.empty()) << "the file was never opened";
    g_swap = {};
    EXPECT_FALSE(s.names.count("f"));
    EXPECT_EQ(1u, s.errors.size());
}

/*
 * Out of descriptors: a file that cannot be opened waits and is retried once
 * an item has been freed; every file is still sent. Run in a child whose
 * descriptor limit is cut down while the loop runs.
 */
TEST(SourceScan, OutOfDescriptorsRetriesWithoutLoss) {
    if (zvtest::kThreadSanitizer)
        GTEST_SKIP() << "the child starts threads after a fork of a threaded process";
    zvtest::TempDir tmp;
    const int kFiles = 60;
    for (int i = 0; i < kFiles; i++)
        tmp.write("fd/f" + std::to_string(100 + i), "z");
    const std::string dir = tmp.join("fd");
    zvtest::ChildRun r = zvtest::run_child("", [&](zvtest::Report &rep) {
        SourceRig rig(0, 1000, /*debug_lines*/ true); /* the retry is told at debug level */
        // Room for the folder being listed and one file.
        int probe = dup(0);
        close(probe);
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(probe + 2);
        rep.put("limit", setrlimit(RLIMIT_NOFILE, &lim));
        rig.start({dir});
        // Requests are answered only once the loop has nothing left to do but
        // wait (it asks for the watch): it has then met the descriptor limit.
        std::set<std::string> names;
        std::vector<datasess_req_pdu_t> pending;
        zvtest::PeerMsg m;
        for (;;) {
            if (rig.peer_read(&m, 10)) {
                datasess_req_pdu_t req{};
                size_t used = 0;
                if (m.type == DATASESS_REQ_PDU &&
                    dec_datasess_req_pdu(1, 0, m.body.data(), m.body.size(), &req, &used) == 0) {
                    names.insert(req.name);
                    pending.push_back(req);
                }
                continue;
            }
            if (rig.ended.load())
                break;
            bool waiting = false;
            {
                zv::mutex_guard g(&rig.d->ds_mutex);
                waiting = rig.d->watch_request != 0;
            }
            if (waiting) {
                for (const auto &req : pending)
                    rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
                pending.clear();
            }
        }
        rep.put("ended", rig.wait_end());
        rep.put("names", static_cast<long long>(names.size()));
        rep.put("retried", rig.logs->contains("too many open files") ? 1 : 0);
        rep.put("errors", static_cast<long long>(rig.ctx()->counters.dserr_out));
    });
    EXPECT_EQ(0, r.exit_status) << r.raw;
    EXPECT_EQ("0", r.report["limit"]);
    EXPECT_EQ("1", r.report["ended"]);
    EXPECT_EQ(std::to_string(kFiles + 1), r.report["names"]); /* the files and their folder */
    EXPECT_EQ("0", r.report["errors"]);
    EXPECT_EQ("1", r.report["retried"]) << r.raw;
}

/*
 * Out of descriptors with nothing of ours to free: the loop does not wait
 * for ever but tries again after its idle wait, and sends everything once
 * descriptors are there again.
 */
TEST(SourceScan, OutOfDescriptorsWithNothingInFlightTriesAgain) {
    if (zvtest::kThreadSanitizer)
        GTEST_SKIP() << "the child starts threads after a fork of a threaded process";
    // Every descriptor is taken here: the undefined-behaviour checker cannot
    // make the pipe its type check needs and would report a false fault.
    if (zvtest::undefined_sanitizer())
        GTEST_SKIP() << "the sanitizer's type check needs free descriptors";
    zvtest::TempDir tmp;
    for (int i = 0; i < 5; i++)
        tmp.write("nf/f" + std::to_string(i), "z");
    const std::string dir = tmp.join("nf");
    zvtest::ChildRun r = zvtest::run_child("", [&](zvtest::Report &rep) {
        SourceRig rig(0, 1000, /*debug_lines*/ true);
        int probe = dup(0);
        close(probe);
        struct rlimit saved;
        getrlimit(RLIMIT_NOFILE, &saved);
        struct rlimit lim = saved;
        lim.rlim_cur = static_cast<rlim_t>(probe + 1); /* the folder only */
        rep.put("limit", setrlimit(RLIMIT_NOFILE, &lim));
        rig.start({dir});
        // The peer answers at once throughout: nothing of the loop's stays in flight.
        std::set<std::string> names;
        auto serve = [&](int ms) {
            zvtest::PeerMsg m;
            if (!rig.peer_read(&m, ms))
                return;
            datasess_req_pdu_t req{};
            size_t used = 0;
            if (m.type == DATASESS_REQ_PDU &&
                dec_datasess_req_pdu(1, 0, m.body.data(), m.body.size(), &req, &used) == 0) {
                names.insert(req.name);
                rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
            }
        };
        bool hit = false;
        for (int i = 0; i < 60000 && !hit; i++) {
            hit = rig.logs->contains("too many open files");
            serve(1);
        }
        rep.put("hit", hit);
        // Tried again while nothing of ours is open.
        bool again = false;
        for (int i = 0; i < 60000 && !again; i++) {
            again = rig.logs->count("too many open files") >= 3;
            serve(1);
        }
        rep.put("again", again);
        rep.put("restore", setrlimit(RLIMIT_NOFILE, &saved));
        while (!rig.ended.load())
            serve(100);
        rep.put("ended", rig.wait_end());
        rep.put("names", static_cast<long long>(names.size()));
    });
    EXPECT_EQ(0, r.exit_status) << r.raw;
    EXPECT_EQ("0", r.report["limit"]);
    EXPECT_EQ("1", r.report["hit"]);
    EXPECT_EQ("1", r.report["again"]);
    EXPECT_EQ("0", r.report["restore"]);
    EXPECT_EQ("1", r.report["ended"]);
    EXPECT_EQ("6", r.report["names"]); /* the files and their folder */
}

TEST(SourceScan, PatternSuffixAndAgeTables) {
    vrel_session_def_t *def = vrel_session_def_create();
    def->patterns[0] = strdup("+*/keep/*");
    def->patterns[1] = strdup("-*.tmp");
    def->patterns[2] = strdup("-cache");
    def->pattern_count = 3;
    def->partial_suffix = strdup(".part");
    def->partial_suffix_len = 5;
    struct P {
        const char *path;
        int excluded;
    } const pats[] = {
        {"/d/a.tmp", 1},   {"/d/keep/a.tmp", 0}, {"/d/cache", 1}, {"/d/cache/", 1},
        {"/d/cache/x", 0}, {"/d/a.txt", 0},      {"cache", 1},
    };
    for (const P &p : pats)
        EXPECT_EQ(p.excluded, source_excluded_pattern(def, p.path)) << p.path;
    struct S {
        const char *path;
        int excluded;
    } const sufs[] = {
        {"/d/a.zevora-meta", 0}, {"/d/.zevora-meta", 0}, {".zevora-meta", 0},
        {"/d/f.part", 0},        {".part", 0},           {"/d/f.partial", 0},
    };
    for (const S &c : sufs)
        EXPECT_EQ(c.excluded, source_excluded_suffix(def, c.path)) << c.path;
    vrel_session_def_cleanup(def);

    const int64_t now = time(nullptr);
    struct A {
        int64_t mtime, older, newer;
        int skip;
    } const ages[] = {
        {1000, 0, 0, 0},         {1000, 2000, 0, 1},      {3000, 2000, 0, 0},
        {3000, 0, 2000, 1},      {1000, 0, 2000, 0},      {now - 7200, -3600, 0, 1},
        {now - 60, -3600, 0, 0}, {now - 60, 0, -3600, 1}, {now - 7200, 0, -3600, 0},
    };
    for (const A &a : ages) {
        int skip = -1;
        source_skip_by_age("/f", a.mtime, a.older, a.newer, &skip, nullptr);
        EXPECT_EQ(a.skip, skip) << a.mtime << " " << a.older << " " << a.newer;
    }
}

TEST(SourceScan, SourceBaseTable) {
    struct B {
        const char *srcbase;
        int kind;
        const char *path;
        int file_or_link;
        int outside;
    } const cases[] = {
        {nullptr, SOURCE_BASE_DIR, "/x/y", 1, 0},
        {"/base", SOURCE_BASE_DIR, "/base/f", 1, 0},
        {"/base/", SOURCE_BASE_DIR, "/base/f", 1, 0},
        {"/base", SOURCE_BASE_DIR, "/other/f", 1, 1},
        {"/base", SOURCE_BASE_DIR, "/basement/f", 1, 1},
        {"/base/sub", SOURCE_BASE_DIR, "/base", 0, 0},
        {"/base/sub", SOURCE_BASE_DIR, "/bx", 0, 1},
        {"/base/f", SOURCE_BASE_FILE, "/base/f", 1, 0},
    };
    for (const B &b : cases)
        EXPECT_EQ(b.outside, source_skip_nobase(b.srcbase, b.kind, b.path, b.file_or_link))
            << (b.srcbase ? b.srcbase : "(none)") << " " << b.path;
}

/* The hash that splits files among the sessions of a multi-session transfer is fixed. */
TEST(SourceScan, MultiSessionHashSplitsFilesOnce) {
    // h = 0xdf11d02b; per byte h = (h ^ (b * 0xd2064bbb)) * 0xe42db663 (mod 2^32).
    auto ref = [](const char *p) {
        uint32_t h = 0xdf11d02bu;
        for (; *p != '\0'; p++)
            h = (h ^ (static_cast<uint32_t>(static_cast<uint8_t>(*p)) * 0xd2064bbbu)) * 0xe42db663u;
        return h;
    };
    EXPECT_EQ(0xdf11d02bu, vrel_ds_source_hash_path(""));
    for (const char *p : {"/a", "/data/file-001", "/data/file-002", "relative/x"})
        EXPECT_EQ(ref(p), vrel_ds_source_hash_path(p)) << p;

    zvtest::TempDir tmp;
    for (int i = 0; i < 12; i++)
        tmp.write("ms/f" + std::to_string(i), "x");
    std::set<std::string> all;
    size_t total = 0;
    for (uint32_t node = 0; node < 2; node++) {
        SourceRig rig;
        rig.sess()->def->cluster_num_nodes = 2;
        rig.sess()->def->cluster_node_id = node;
        rig.sess()->def->ms_threshold = 0;
        Seen s = run_all(rig, {tmp.join("ms")});
        s.names.erase("ms");
        total += s.names.size();
        all.insert(s.names.begin(), s.names.end());
        for (const auto &n : s.names)
            EXPECT_EQ(node, vrel_ds_source_hash_path(tmp.join("ms/" + n).c_str()) % 2) << n;
    }
    EXPECT_EQ(12u, all.size());
    EXPECT_EQ(12u, total);
}

TEST(SourceScan, PathCacheDropsRecentRepeats) {
    vrel_ds_spc_t *cache = nullptr;
    EXPECT_EQ(22, vrel_ds_source_path_cache_allocate(0, &cache));
    ASSERT_EQ(0, vrel_ds_source_path_cache_allocate(3, &cache));
    auto check = [&](uint64_t tag, const char *p) {
        return vrel_ds_source_path_cache_check(cache, tag, p, strlen(p), nullptr);
    };
    EXPECT_EQ(0, check(1, "/d/a"));
    EXPECT_EQ(1, check(1, "/d/a"));
    EXPECT_EQ(0, check(2, "/d/a")); /* another tag */
    EXPECT_EQ(0, check(1, "/e/a")); /* another directory */
    EXPECT_EQ(0, check(1, "/d/b")); /* the oldest entry (1, /d/a) goes */
    EXPECT_EQ(0, check(1, "/d/a"));
    EXPECT_EQ(1, check(1, "/d/b"));
    vrel_ds_source_path_cache_release(&cache);
    EXPECT_EQ(nullptr, cache);
}

/* Re-locks of an error-checking mutex by its owner (which abort the process without a handler). */
std::atomic<int> g_relocks{0};
void count_relock() {
    g_relocks++;
}

/*
 * A storage instance that opens a file later hands the item back from inside its own callback,
 * its instance mutex held. The completion takes the loop's locks and calls nothing of the storage
 * layer (that mutex is error-checking: taking it again there would abort the process); an open
 * that failed leaves the item no handle to close (the layer frees it); and a handle without a
 * chunk size (an instance configured with a chunk below its block, of which nothing is left)
 * cannot be read in chunks: its file fails like any file whose open failed. Each file ends, the
 * peer is told of a failure, and the loop ends by itself.
 */
TEST(SourceScan, StorageOpensThatCompleteLaterCallNoStorage) {
    struct Case {
        const char *what;
        bool no_chunk;   /* the instance is left without a chunk size */
        int open_status; /* what the later completion says */
        int32_t error;   /* the error notification's code; 0: the file is asked for */
        int32_t sys_errno;
    } const cases[] = {
        {"opened", false, 0, 0, 0},
        {"opened without a chunk size", true, 0, VREL_ERR_FILE_OPEN_FAILED, EINVAL},
        {"refused", false, EACCES, VREL_ERR_FILE_EACCES, EACCES},
    };
    zv_mutex_reacquire_handler_t old = zv_set_mutex_reaquire_handler(count_relock);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_relocks = 0;
        zvtest::MemStore store;
        store.async_open = true;
        store.open_status = c.open_status;
        store.files["/a.bin"] = std::string(3000, 'a');
        SourceRig rig(0, 1024);
        pvcl_init_params_t p = {};
        p.token = rig.d; /* as the session's own instance: its events name the session */
        pvcl_t *pvcl = store.create(nullptr, &p);
        ASSERT_NE(nullptr, pvcl);
        ASSERT_EQ(0, pvcl_io_configure(pvcl, PVCL_DIR_NO_NEGOTIATION, 4096, 1024));
        if (c.no_chunk) {
            ASSERT_EQ(0, pvcl_io_configure(pvcl, PVCL_DIR_NO_NEGOTIATION, 100, 0));
        }
        rig.d->storage_pvcl = pvcl;
        {
            Seen s = run_all(rig, {"/a.bin"});
            if (c.error == 0) {
                ASSERT_EQ(1u, s.reqs.size());
                EXPECT_EQ("a.bin", base(s.reqs[0].name));
                EXPECT_EQ(3000u, s.reqs[0].attr.size);
                EXPECT_TRUE(s.errors.empty());
            } else {
                EXPECT_TRUE(s.reqs.empty());
                ASSERT_EQ(1u, s.errors.size());
                EXPECT_EQ(c.error, s.errors[0].errcode);
                EXPECT_EQ(c.sys_errno, s.errors[0].remote_errno);
                char text[80];
                EXPECT_STREQ(zv_platform_errstr_inline(c.sys_errno, text, sizeof(text)),
                             s.errors[0].errstr);
                EXPECT_STREQ("/a.bin", s.errors[0].errpath);
            }
            ASSERT_EQ(1u, s.stops.size());
            EXPECT_EQ(c.error != 0, s.stops[0].xfer_state == VREL_XFER_FAILED);
        }
        store.join_completions();
        pvcl_dispose(&pvcl);
        EXPECT_EQ(0, g_relocks.load());
    }
    zv_set_mutex_reaquire_handler(old);
}

} // namespace

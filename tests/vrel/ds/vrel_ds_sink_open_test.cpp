// The receiver's target decision on real files: the overwrite, resume and
// deny matrix, an interrupted overwrite that keeps the old file and is then
// resumed to a byte-identical target, split block ranges, the saved-file
// name, links the peer asked for and the modes it sent.
#include "vrel_ds_sink_open.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/resume_record.h"
#include "support/temp_dir.h"
#include "support/vrel_ds_sink_fixture.h"
#include "vrel_ds_sink_done.h"
#include "vrel_error.h"
#include "vrel_meta.h"

using zv_sink::_sink_file_meta_compare;
using zv_sink::_sink_set_block_range;

// ---- A file made at the target's name between the decision's look and its making -----------

namespace {

// Armed, the first open of |leaf| with all the |flags| (O_EXCL: a making that only makes; 0:
// any) first runs |make| (another writer of the name, in that very instant) and then opens as
// asked, which meets what |make| left. One thread (the decision's) opens files while a case
// runs.
struct MadeMeanwhile {
    std::string leaf;
    std::function<void()> make;
    int flags = O_EXCL;
};
MadeMeanwhile g_made;

} // namespace

// Every openat of this executable comes here.
extern "C" int zvtest_openat(int, const char *, int, ...) __asm__("openat");
extern "C" int zvtest_openat(int dir, const char *path, int flags, ...) {
    using Fn = int (*)(int, const char *, int, ...);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if ((flags & g_made.flags) == g_made.flags && !g_made.leaf.empty() && g_made.leaf == path) {
        g_made.leaf.clear();
        g_made.make();
    }
    return next(dir, path, flags, mode);
}

namespace {

constexpr uint32_t BS = 1024;
constexpr uint64_t MTIME = 1700000000;

std::string pattern(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + i / 251 + static_cast<size_t>(seed)) & 0xff);
    return s;
}

void set_mtime(const std::string &path, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

/*
 * Writes a resume record beside |target| saying |held| bytes of the source are in place: in the
 * file |data| beside the target ("" the target itself, written in place by an earlier run) by
 * its identity, or - |data| NULL - as an earlier version wrote records, naming no file.
 */
void write_record(const std::string &target, uint64_t size, uint64_t mtime, uint64_t held,
                  const char *data = "") {
    meta_zevx_t z = {};
    z.version = META_ZEVX_VERSION;
    z.size = size;
    z.contbytes = held;
    z.mtime = static_cast<uint32_t>(mtime);
    uint8_t raw[META_ZEVX_SIZE + META_IDENT_MAX];
    meta_zevx_encode(&z, raw);
    size_t n = META_ZEVX_SIZE;
    if (data != nullptr) {
        const std::string file =
            data[0] == '\0' ? target : target.substr(0, target.rfind('/') + 1) + data;
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file;
        meta_ident_t id = {};
        ASSERT_EQ(meta_ident_of_fd(fd, &id), 0);
        close(fd);
        snprintf(id.leaf, sizeof(id.leaf), "%s", data);
        n += meta_ident_encode(&id, held, raw + n);
    }
    std::string p = target + ".zevx";
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, raw, n), static_cast<ssize_t>(n));
    close(fd);
}

/* Writes the item's own blocks |from| .. |to| of |data| where the decision put them. */
void write_blocks(datasess_t *ds, const std::string &data, uint64_t from, uint64_t to) {
    for (uint64_t b = from; b <= to; b++) {
        uint64_t off = (b - 1) * BS;
        if (off >= data.size())
            break;
        size_t n = std::min<size_t>(BS, data.size() - off);
        ASSERT_EQ(pwrite(ds->file[0]->fd, data.data() + off, n, static_cast<off_t>(off)),
                  static_cast<ssize_t>(n));
    }
}

/* Receives the rest of the file and finishes it as the event thread does. */
void complete(datasess_t *ds, const std::string &data) {
    write_blocks(ds, data, ds->ds_blocks[0], ds->ds_blocks[1]);
    ds->xfer->state = VREL_XFER_DONE;
    EXPECT_EQ(sink_file_finish(ds), 0);
}

/*
 * A first run of the new file |ds| cut off: decided (data from block 1, written beside under
 * |*inprog|), its blocks 1..12 of |src| received, of which the disk writer wrote 1..7, and
 * those recorded.
 */
void first_run_cut_off(zvtest::SinkSession &ss, datasess_t *ds, const std::string &src,
                       std::string *inprog) {
    ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    *inprog = ds->rcv->inprog;
    write_blocks(ds, src, 1, 12);
    ds->xfer->cont8block = ds->xfer->disk_cont8block = 1; // blocks 1..7 on disk
    ASSERT_EQ(meta_update_zevx(ds->xfer), 0);
}

enum Target { NONE, SAME, OLDER_DIFF, NEWER_DIFF, PARTIAL_REC, CHANGED_REC, OLD_FORM_REC };

struct Case {
    const char *name;
    uint8_t overwrite;
    bool deny;
    uint8_t resume;
    Target target;
    uint32_t result; // response result
    uint64_t first;  // first block to travel (NEED_XFER)
    bool ends_new;   // the target holds the source afterwards (else the old content)
};

class SinkMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(SinkMatrix, DecidesAndKeepsTheOldFileUntilTheNewOneIsWhole) {
    const Case &c = GetParam();
    zvtest::TempDir dir;
    zvtest::SinkSession ss(dir.path(), BS);
    ss.s->sess.def->overwrite = c.overwrite;
    ss.s->sess.def->resume = c.resume;
    ss.s->sess.overwrite_cap = c.deny ? 1 : 0;
    std::string src = pattern(20000, 1);
    std::string old = pattern(c.target == SAME ? 20000 : 15000, c.target == SAME ? 1 : 2);
    std::string target = dir.join("f.bin");
    switch (c.target) {
    case NONE:
        break;
    case SAME:
        dir.write("f.bin", old);
        set_mtime(target, MTIME);
        break;
    case OLDER_DIFF:
        dir.write("f.bin", old);
        set_mtime(target, MTIME - 100);
        break;
    case NEWER_DIFF:
        dir.write("f.bin", old);
        set_mtime(target, MTIME + 100);
        break;
    case PARTIAL_REC:
    case CHANGED_REC:
    case OLD_FORM_REC:
        old = src.substr(0, 3 * BS);
        dir.write("f.bin", old);
        write_record(target, src.size(), c.target == CHANGED_REC ? MTIME - 5 : MTIME, 3 * BS,
                     c.target == OLD_FORM_REC ? nullptr : "");
        break;
    }
    datasess_t *ds = ss.item("f.bin", src.size(), MTIME);
    int rc = _sink_file_meta_compare(ss.s, ds);
    EXPECT_EQ(ds->rsp.result, c.result) << "rc " << rc << " err " << ds->err;
    if (c.result == VREL_DATASESS_RESP_NEED_XFER) {
        EXPECT_EQ(ds->ds_blocks[0], c.first);
        EXPECT_EQ(ds->ds_blocks[1], (src.size() + BS - 1) / BS);
        if (c.target != NONE) { // nothing of the old file is lost before the end
            EXPECT_EQ(dir.read("f.bin"), old);
        }
        complete(ds, src);
    }
    datasess_free(ds);
    if (c.ends_new) {
        EXPECT_EQ(dir.read("f.bin"), src);
    } else if (c.target != NONE) {
        EXPECT_EQ(dir.read("f.bin"), old);
    }
    if (c.result == VREL_DATASESS_RESP_NEED_XFER) { // the record goes with a complete file
        EXPECT_NE(access((target + ".zevx").c_str(), F_OK), 0);
    }
}

constexpr uint8_t DIFFER = VREL_OVERWRITE_DIFFER;
constexpr uint8_t NEWER = VREL_OVERWRITE_NEWER;
constexpr uint8_t NEVER = VREL_OVERWRITE_NEVER;
constexpr uint8_t ALWAYS = VREL_OVERWRITE_ALWAYS;
constexpr uint32_t REFUSED = VREL_DATASESS_RESP_ERROR_EACCES;
constexpr uint32_t NO_XFER = VREL_DATASESS_RESP_NO_XFER;
constexpr uint32_t NEED_XFER = VREL_DATASESS_RESP_NEED_XFER;

// clang-format off
const Case kCases[] = {
    {"NewTarget",                 DIFFER, false, 1, NONE,        NEED_XFER, 1, true},
    {"SameFileSkipped",           DIFFER, false, 1, SAME,        NO_XFER,   0, false},
    {"OlderTargetNewerPolicy",    NEWER,  false, 0, OLDER_DIFF,  NEED_XFER, 1, true},
    {"NewerTargetSkipped",        NEWER,  false, 0, NEWER_DIFF,  NO_XFER,   0, false},
    {"NeverOverwrite",            NEVER,  false, 1, OLDER_DIFF,  NO_XFER,   0, false},
    {"NeverOverwriteResumes",     NEVER,  false, 1, PARTIAL_REC, NEED_XFER, 4, true},
    {"AlwaysOverwrites",          ALWAYS, false, 1, NEWER_DIFF,  NEED_XFER, 1, true},
    {"AlwaysDenied",              ALWAYS, true,  1, NEWER_DIFF,  REFUSED,   0, false},
    {"DeniedDiffering",           DIFFER, true,  1, OLDER_DIFF,  REFUSED,   0, false},
    {"DeniedStillResumesPartial", DIFFER, true,  1, PARTIAL_REC, NEED_XFER, 4, true},
    {"DeniedRecordOfOtherSource", ALWAYS, true,  1, CHANGED_REC, REFUSED,   0, false},
    {"RecordOfOtherSourceWhole",  DIFFER, false, 1, CHANGED_REC, NEED_XFER, 1, true},
    {"NoResumePolicyOverwrites",  DIFFER, false, 0, OLDER_DIFF,  NEED_XFER, 1, true},
    // Made by the item without a record; a record an earlier run left still goes.
    {"NoResumePolicyNewTarget",   DIFFER, false, 0, NONE,        NEED_XFER, 1, true},
    {"NoResumePolicyOldRecord",   DIFFER, false, 0, PARTIAL_REC, NEED_XFER, 1, true},
    // A record of an earlier version names no file: it vouches for no byte of the target, which
    // is judged as one without a record.
    {"NeverOverwriteOldFormRecord", NEVER, false, 1, OLD_FORM_REC, NO_XFER,  0, false},
    {"OldFormRecordWhole",        DIFFER, false, 1, OLD_FORM_REC, NEED_XFER, 1, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Policies, SinkMatrix, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A file the validation service refused after its data arrived: finished
// unrenamed and discarded, it leaves no new file, no in-progress file and no
// resume record; an old target it was to replace stays as it was.
TEST(SinkOpen, RefusedFileIsDiscarded) {
    struct Refusal {
        const char *name;
        bool old_target;
        uint8_t resume;
    };
    for (const Refusal &c : {Refusal{"new target", false, 1}, Refusal{"overwrite", true, 1},
                             Refusal{"no resume record", false, 0}}) {
        SCOPED_TRACE(c.name);
        zvtest::TempDir dir;
        zvtest::SinkSession ss(dir.path(), BS);
        ss.s->sess.def->overwrite = VREL_OVERWRITE_ALWAYS;
        ss.s->sess.def->resume = c.resume;
        const std::string old = pattern(9000, 9), src = pattern(30000, 3);
        if (c.old_target)
            dir.write("f.bin", old);
        datasess_t *ds = ss.item("f.bin", src.size(), MTIME);
        ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
        ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
        write_blocks(ds, src, ds->ds_blocks[0], ds->ds_blocks[1]);
        ds->xfer->cont8block = ds->xfer->disk_cont8block = 1;
        (void)meta_update_zevx(ds->xfer);
        ds->xfer->state = VREL_XFER_FAILED;
        ds->xfer->errcode = VREL_E_VALIDATION_STOP;
        EXPECT_EQ(sink_file_finish(ds), VREL_E_VALIDATION_STOP);
        EXPECT_EQ(sink_file_discard(ds), 0);
        EXPECT_EQ(sink_file_discard(ds), 0); // what is gone already is no failure
        datasess_free(ds);
        std::string left;
        if (DIR *d = opendir(dir.path().c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    left += std::string(e->d_name) + " ";
            closedir(d);
        }
        if (c.old_target) {
            EXPECT_EQ(left, "f.bin ");
            EXPECT_EQ(dir.read("f.bin"), old);
        } else {
            EXPECT_EQ(left, "");
        }
    }
}

TEST(SinkOpen, InterruptedOverwriteKeepsOldFileAndResumesToIdenticalFile) {
    zvtest::TempDir dir;
    zvtest::SinkSession ss(dir.path(), BS);
    ss.s->sess.def->overwrite = VREL_OVERWRITE_ALWAYS;
    ss.s->sess.def->resume = 1;
    std::string old = pattern(9000, 9);
    std::string src = pattern(30000, 3);
    dir.write("f.bin", old);

    // First attempt: whole file, interrupted after 12 blocks.
    datasess_t *ds = ss.item("f.bin", src.size(), MTIME);
    ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    ASSERT_EQ(ds->ds_blocks[0], 1u);
    write_blocks(ds, src, 1, 12);
    ds->xfer->cont8block = 1;      // the receiver saw blocks 1..7 complete
    ds->xfer->disk_cont8block = 1; // and the disk writer wrote them
    ASSERT_EQ(meta_update_zevx(ds->xfer), 0);
    datasess_free(ds); // the connection dropped: nothing finishes the file
    EXPECT_EQ(dir.read("f.bin"), old);

    // Second attempt: the same source resumes after the blocks the record holds.
    ds = ss.item("f.bin", src.size(), MTIME);
    ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    EXPECT_EQ(ds->ds_blocks[0], 8u);
    EXPECT_EQ(dir.read("f.bin"), old);
    complete(ds, src);
    datasess_free(ds);
    EXPECT_EQ(dir.read("f.bin"), src);
    EXPECT_EQ(zvtest::names_in(dir.path()), std::vector<std::string>{"f.bin"});
}

/* The names in |dir|, sorted, each followed by a space. */
std::string listing(const std::string &dir) {
    std::string out;
    for (const std::string &n : zvtest::names_in(dir))
        out += n + " ";
    return out;
}

// A new file cut off by the end of its process (no finish, no clean-up: SIGKILL) leaves
// nothing under its name, only its in-progress file (and its record, which names it); the next
// run, with the overwrite policy NEVER too, ends in a true copy: resumed where the record vouches
// for bytes, whole without one - in the file the first run left, which the receiver's mark tells
// from a user's, so that nothing is left beside the file.
TEST(SinkOpen, NewFileCutOffNeverStandsUnderItsNameAndIsFinishedNextTime) {
    struct Cut {
        const char *name;
        uint8_t resume;
        const char *suffix; // the definition's partial-file suffix; NULL: none
        uint64_t first;     // the first block the second run asks for
    };
    const Cut cuts[] = {{"no resume policy", 0, nullptr, 1},
                        {"resume by attributes", 1, nullptr, 8},
                        {"resume by checksum", 4, nullptr, 8},
                        {"partial-file suffix", 1, ".part", 8},
                        {"partial-file suffix, no resume policy", 0, ".part", 1}};
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.name);
        zvtest::TempDir dir;
        zvtest::SinkSession ss(dir.path(), BS);
        ss.s->sess.def->resume = c.resume;
        if (c.suffix != nullptr) {
            ss.s->sess.def->partial_suffix = strdup(c.suffix);
            ss.s->sess.def->partial_suffix_len = strlen(c.suffix);
        }
        const std::string src = pattern(30000, 11);
        datasess_t *ds = ss.item("f.bin", src.size(), MTIME);
        if (c.resume >= 2)
            memset(ds->req.attr.resume_csum, 'a', sizeof(ds->req.attr.resume_csum));
        std::string inprog;
        ASSERT_NO_FATAL_FAILURE(first_run_cut_off(ss, ds, src, &inprog));
        if (c.suffix != nullptr) {
            EXPECT_EQ(inprog, dir.join(std::string("f.bin") + c.suffix));
        } else {
            EXPECT_TRUE(meta_is_hidden_name(inprog.substr(inprog.rfind('/') + 1).c_str()))
                << inprog;
        }
        close(ds->file[0]->fd); // the process ends: its descriptors close, nothing else runs
        ds->file[0]->fd = -1;
        datasess_free(ds);
        EXPECT_NE(access(dir.join("f.bin").c_str(), F_OK), 0) << "a partial file under its name";
        EXPECT_EQ(access(inprog.c_str(), F_OK), 0);
        if (c.resume != 0) {
            EXPECT_EQ(zvtest::record_data_file(dir.join("f.bin")), inprog);
        }

        ss.s->sess.def->overwrite = VREL_OVERWRITE_NEVER;
        ds = ss.item("f.bin", src.size(), MTIME);
        if (c.resume >= 2)
            memset(ds->req.attr.resume_csum, 'a', sizeof(ds->req.attr.resume_csum));
        ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
        ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
        EXPECT_FALSE(ds->rcv->flags & VREL_DS_SINK_F_SKIPPED);
        EXPECT_EQ(ds->ds_blocks[0], c.first);
        EXPECT_EQ(ds->rcv->inprog, inprog);
        complete(ds, src);
        datasess_free(ds);
        EXPECT_TRUE(dir.read("f.bin") == src) << "not the source's bytes";
        EXPECT_EQ(zvtest::names_in(dir.path()), std::vector<std::string>{"f.bin"});
    }
}

// A new file cut off, then resumed: the sender refuses what the answer handed back (the at-rest
// record) while the item waits to run, before the event thread gives its transfer record the
// file's size. The file fails, and what the first run wrote stays with its record for the next
// run: it was removed as a file with no data.
TEST(SinkOpen, ResumeRefusedBeforeTheItemRunsKeepsWhatTheFirstRunWrote) {
    zvtest::TempDir dir;
    zvtest::SinkSession ss(dir.path(), BS);
    ss.s->sess.def->resume = 1;
    const std::string src = pattern(30000, 11);
    datasess_t *ds = ss.item("f.bin", src.size(), MTIME);
    std::string inprog;
    ASSERT_NO_FATAL_FAILURE(first_run_cut_off(ss, ds, src, &inprog));
    close(ds->file[0]->fd);
    ds->file[0]->fd = -1;
    datasess_free(ds);
    // What the record vouches for; the resume cuts the part to it.
    const std::string held = src.substr(0, 7 * BS);

    ds = ss.item("f.bin", src.size(), MTIME);
    ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    ASSERT_EQ(ds->ds_blocks[0], 8u) << "the second run does not resume";
    ASSERT_EQ(ds->xfer->fsize, 0u) << "the item's transfer record is bound already";
    ds->rcv->flags |= VREL_DS_SINK_F_PEER_ERROR;
    ds->xfer->state = VREL_XFER_FAILED;
    ds->xfer->errcode = VREL_E_FILE_ENCRYPTION;
    EXPECT_EQ(sink_file_finish(ds), VREL_E_FILE_ENCRYPTION);
    datasess_free(ds);
    EXPECT_TRUE(zvtest::read_whole(inprog) == held) << "the first run's part is gone or changed";
    EXPECT_EQ(zvtest::record_data_file(dir.join("f.bin")), inprog) << "no record names the part";
}

// What someone who can write the receiving folder plants at the definition's in-progress name
// or at the resume record's name - a link or a second name of a file outside, a file of another
// user - is never written through, taken over or removed: the file arrives whole under its name
// (written beside under a name of its own), the outside file is untouched, the planted name
// stays as it was, and the target is the receiver's own.
TEST(SinkOpen, PlantedInProgressFileOrRecordIsNeverWrittenThroughOrTakenOver) {
    enum Plant { SYMLINK, HARDLINK, OTHER_USERS };
    struct Planted {
        const char *name;
        const char *at; // the suffix of the planted name
        Plant plant;
        bool existing; // an older target stands (a replacement), else the target is new
    };
    const Planted rows[] = {
        {"link at the in-progress name, new target", ".part", SYMLINK, false},
        {"link at the in-progress name, replacement", ".part", SYMLINK, true},
        {"second name at the in-progress name, new target", ".part", HARDLINK, false},
        {"second name at the in-progress name, replacement", ".part", HARDLINK, true},
        {"another user's file at the in-progress name", ".part", OTHER_USERS, false},
        {"link at the record's name", ".zevx", SYMLINK, false},
        {"second name at the record's name", ".zevx", HARDLINK, false},
    };
    for (const Planted &c : rows) {
        SCOPED_TRACE(c.name);
        if (c.plant == OTHER_USERS && geteuid() != 0)
            continue; // only root can give a file away
        zvtest::TempDir dir;
        zvtest::TempDir outside;
        zvtest::SinkSession ss(dir.path(), BS);
        ss.s->sess.def->resume = 1;
        ss.s->sess.def->overwrite = VREL_OVERWRITE_ALWAYS;
        ss.s->sess.def->partial_suffix = strdup(".part");
        ss.s->sess.def->partial_suffix_len = 5;
        const std::string src = pattern(30000, 12);
        const std::string theirs = pattern(9000, 13);
        const std::string old = pattern(5000, 14);
        outside.write("victim", theirs);
        const std::string victim = outside.join("victim");
        const std::string planted = dir.join(std::string("f.bin") + c.at);
        if (c.existing)
            dir.write("f.bin", old);
        switch (c.plant) {
        case SYMLINK:
            ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
            break;
        case HARDLINK:
            ASSERT_EQ(link(victim.c_str(), planted.c_str()), 0);
            break;
        case OTHER_USERS:
            dir.write(std::string("f.bin") + c.at, theirs.substr(0, 3 * BS));
            ASSERT_EQ(chown(planted.c_str(), 4321, 4321), 0);
            break;
        }
        struct stat before;
        ASSERT_EQ(lstat(planted.c_str(), &before), 0);
        datasess_t *ds = ss.item("f.bin", src.size(), MTIME);
        EXPECT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
        ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
        EXPECT_EQ(ds->ds_blocks[0], 1u);
        EXPECT_NE(std::string(ds->rcv->inprog), planted);
        write_blocks(ds, src, 1, 12);
        ds->xfer->cont8block = ds->xfer->disk_cont8block = 1;
        ASSERT_EQ(meta_update_zevx(ds->xfer), 0); // the record is written on the way
        complete(ds, src);
        datasess_free(ds);
        EXPECT_TRUE(outside.read("victim") == theirs) << "the outside file changed";
        EXPECT_TRUE(dir.read("f.bin") == src) << "not the source's bytes";
        struct stat st;
        ASSERT_EQ(lstat(dir.join("f.bin").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, geteuid());
        struct stat after;
        ASSERT_EQ(lstat(planted.c_str(), &after), 0) << "the planted name was removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(listing(dir.path()), "f.bin " + planted.substr(planted.rfind('/') + 1) + " ");
    }
}

/* Receives the rest of the file and finishes it as the event thread does: the file's code. */
int finish_with(datasess_t *ds, const std::string &data) {
    write_blocks(ds, data, ds->ds_blocks[0], ds->ds_blocks[1]);
    ds->xfer->state = VREL_XFER_DONE;
    return sink_file_finish(ds);
}

// A user's files named as the receiver's in-progress files used to be named (x.zevpart beside x,
// x.zevpart.zevpart) are ordinary files: in one session, whichever is decided or finished first,
// each arrives with its own bytes, and none takes another's place. A user's file of such a name
// that stands beside an arriving target stays as it is, under NEVER too.
TEST(SinkOpen, UsersFilesNamedLikeInProgressFilesArriveAndStay) {
    struct Case {
        const char *name;
        std::vector<std::string> decided; // the order the items are decided in
        std::vector<std::string> ended;   // the order they end in
        std::vector<std::string> there;   // users' files that stand at the receiver already
        uint8_t overwrite;
    };
    const std::vector<Case> cases = {
        {"x first, x ends first",
         {"x", "x.zevpart"},
         {"x", "x.zevpart"},
         {},
         VREL_OVERWRITE_DIFFER},
        {"x first, x.zevpart ends first",
         {"x", "x.zevpart"},
         {"x.zevpart", "x"},
         {},
         VREL_OVERWRITE_DIFFER},
        {"x.zevpart first", {"x.zevpart", "x"}, {"x", "x.zevpart"}, {}, VREL_OVERWRITE_DIFFER},
        {"three of the kind",
         {"x", "x.zevpart", "x.zevpart.zevpart"},
         {"x.zevpart.zevpart", "x.zevpart", "x"},
         {},
         VREL_OVERWRITE_DIFFER},
        {"a user's file beside the arriving one",
         {"report"},
         {"report"},
         {"report.zevpart"},
         VREL_OVERWRITE_NEVER},
        {"a user's files beside, at the record's name too",
         {"report"},
         {"report"},
         {"report.zevpart", "report.zevx"},
         VREL_OVERWRITE_DIFFER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t resume : {uint8_t{0}, uint8_t{1}}) {
            SCOPED_TRACE(resume);
            zvtest::TempDir dir;
            zvtest::SinkSession ss(dir.path(), BS);
            ss.s->sess.def->overwrite = c.overwrite;
            ss.s->sess.def->resume = resume;
            std::map<std::string, std::string> bytes;
            int seed = 20;
            for (const std::string &n : c.there) {
                bytes[n] = pattern(777 + 100 * static_cast<size_t>(seed), seed);
                dir.write(n, bytes[n]);
                seed++;
            }
            std::map<std::string, datasess_t *> items;
            for (const std::string &n : c.decided) {
                bytes[n] = pattern(5000 + 1000 * static_cast<size_t>(seed), seed);
                seed++;
                datasess_t *ds = ss.item(n, bytes[n].size(), MTIME);
                ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0) << n;
                ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER)) << n;
                items[n] = ds;
            }
            for (const std::string &n : c.ended) {
                EXPECT_EQ(finish_with(items[n], bytes[n]), 0) << n;
                datasess_free(items[n]);
            }
            std::vector<std::string> want;
            for (const auto &b : bytes) {
                want.push_back(b.first);
                EXPECT_TRUE(dir.read(b.first) == b.second) << b.first << " holds other bytes";
            }
            EXPECT_EQ(zvtest::names_in(dir.path()), want);
        }
    }
}

// A target decided new is put in place without replacing anything; one that existed only while
// its name still leads to the file the decision judged. A file made at the name while the data
// travelled (another session, process or user) is judged again by the overwrite policy: written
// over where the policy would have written over it, else kept - the item's file and record go,
// and the file fails (71; 51 where the node refuses overwrites).
TEST(SinkOpen, AFileMadeAtTheNameMeanwhileIsJudgedAgain) {
    enum Made { kNothing, kNewer, kOlder };
    struct Case {
        const char *name;
        uint8_t overwrite;
        bool deny;
        bool existed; // a target stood at the decision (an older one, judged and to be replaced)
        Made made;    // what stands at the name when the data is complete
        int code;     // the file's end
        bool ends_new;
    };
    constexpr uint8_t NEVER = VREL_OVERWRITE_NEVER, NEWER = VREL_OVERWRITE_NEWER,
                      DIFFER = VREL_OVERWRITE_DIFFER, ALWAYS = VREL_OVERWRITE_ALWAYS;
    // clang-format off
    const Case cases[] = {
        {"never, nothing made",        NEVER,  false, false, kNothing, 0,                  true},
        {"never, a file made",         NEVER,  false, false, kOlder,   VREL_E_FILE_EXISTS, false},
        {"newer, a newer file made",   NEWER,  false, false, kNewer,   VREL_E_FILE_EXISTS, false},
        {"newer, an older file made",  NEWER,  false, false, kOlder,   0,                  true},
        {"differ, a file made",        DIFFER, false, false, kNewer,   0,                  true},
        {"always, a file made",        ALWAYS, false, false, kNewer,   0,                  true},
        {"refused overwrites",         ALWAYS, true,  false, kOlder,   VREL_E_PERMISSION,  false},
        {"newer, the judged file replaced by a newer one", NEWER, false, true, kNewer,
         VREL_E_FILE_EXISTS, false},
        {"always, the judged file replaced", ALWAYS, false, true, kNewer, 0, true},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::TempDir dir;
        zvtest::SinkSession ss(dir.path(), BS);
        ss.s->sess.def->overwrite = c.overwrite;
        ss.s->sess.def->resume = 1;
        const std::string src = pattern(20000, 31), theirs = pattern(7000, 32);
        const std::string target = dir.join("f.bin");
        if (c.existed) {
            dir.write("f.bin", pattern(3000, 33));
            set_mtime(target, MTIME - 100);
        }
        datasess_t *ds = ss.item("f.bin", src.size(), MTIME);
        ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
        ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
        ss.s->sess.overwrite_cap = c.deny ? 1 : 0; // the node's rule, as it holds at the end
        if (c.made != kNothing) {
            // Made by someone else meanwhile: a new file at the name, not the one judged.
            dir.write("made", theirs);
            set_mtime(dir.join("made"), c.made == kNewer ? MTIME + 100 : MTIME - 100);
            ASSERT_EQ(rename(dir.join("made").c_str(), target.c_str()), 0);
        }
        EXPECT_EQ(finish_with(ds, src), c.code);
        datasess_free(ds);
        if (c.ends_new) {
            EXPECT_TRUE(dir.read("f.bin") == src) << "not the source's bytes";
        } else {
            EXPECT_TRUE(dir.read("f.bin") == theirs) << "the file made meanwhile was replaced";
        }
        EXPECT_EQ(zvtest::names_in(dir.path()), std::vector<std::string>{"f.bin"});
    }
}

// A resume record vouches only for the in-progress file its run wrote. Another file put under
// the in-progress name after the run was cut off (another client's upload of that name, a local
// user) is never gone on with: the next run under the attributes policy sends the whole file,
// and the planted file is left as it is. Nor is a file put there before the end renamed into
// place: the file fails with 92 and the target stays as it was.
TEST(SinkOpen, AFilePlantedAtTheInProgressNameIsNeverTakenForTheItems) {
    for (bool before_end : {false, true}) {
        SCOPED_TRACE(before_end ? "planted before the end" : "planted between two runs");
        zvtest::TempDir dir;
        zvtest::SinkSession ss(dir.path(), BS);
        ss.s->sess.def->resume = policy_attrs;
        const std::string src = pattern(30000, 41), planted = pattern(30000, 42);
        datasess_t *ds = ss.item("f.bin", src.size(), MTIME);
        std::string inprog;
        ASSERT_NO_FATAL_FAILURE(first_run_cut_off(ss, ds, src, &inprog));
        dir.write("planted", planted);
        if (before_end) {
            ASSERT_EQ(rename(dir.join("planted").c_str(), inprog.c_str()), 0);
            write_blocks(ds, src, 13, ds->ds_blocks[1]);
            ds->xfer->state = VREL_XFER_DONE;
            EXPECT_EQ(sink_file_finish(ds), VREL_E_PARTIAL_RENAME);
            datasess_free(ds);
            EXPECT_NE(access(dir.join("f.bin").c_str(), F_OK), 0) << "the planted file was put "
                                                                     "in place";
            EXPECT_TRUE(zvtest::read_whole(inprog) == planted);
            continue;
        }
        close(ds->file[0]->fd); // the process ends
        ds->file[0]->fd = -1;
        datasess_free(ds);
        ASSERT_EQ(rename(dir.join("planted").c_str(), inprog.c_str()), 0);

        ds = ss.item("f.bin", src.size(), MTIME);
        ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
        ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
        EXPECT_EQ(ds->ds_blocks[0], 1u) << "went on after bytes its record does not vouch for";
        EXPECT_NE(std::string(ds->rcv->inprog), inprog);
        EXPECT_EQ(finish_with(ds, src), 0);
        datasess_free(ds);
        EXPECT_TRUE(dir.read("f.bin") == src) << "not the source's bytes";
        EXPECT_TRUE(zvtest::read_whole(inprog) == planted) << "the planted file was changed";
    }
}

// One writer per target: a second item of a target another item of the session writes (with a
// resume policy: holding its record) is told it is busy and changes nothing; once the first has
// ended it is decided as any other. The same without a resume policy: no record keeps them
// apart, the session does.
TEST(SinkOpen, ATargetWrittenByAnotherItemIsBusy) {
    for (uint8_t resume : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(resume);
        zvtest::TempDir dir;
        zvtest::SinkSession ss(dir.path(), BS);
        ss.s->sess.def->resume = resume;
        const std::string one = pattern(20000, 51), two = pattern(9000, 52);
        datasess_t *first = ss.item("f.bin", one.size(), MTIME);
        ASSERT_EQ(_sink_file_meta_compare(ss.s, first), 0);
        ASSERT_EQ(first->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
        datasess_t *second = ss.item("f.bin", two.size(), MTIME);
        EXPECT_EQ(_sink_file_meta_compare(ss.s, second), -1);
        EXPECT_NE(second->rcv->flags & VREL_DS_SINK_F_INPROG_BUSY, 0u);
        EXPECT_EQ(second->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_ERROR_EEXIST));
        EXPECT_STREQ("Destination: the target is being written by another transfer",
                     second->err_text);
        EXPECT_EQ(finish_with(first, one), 0);
        EXPECT_TRUE(dir.read("f.bin") == one);
        second->rcv->flags &= ~VREL_DS_SINK_F_INPROG_BUSY;
        ASSERT_EQ(_sink_file_meta_compare(ss.s, second), 0);
        ASSERT_EQ(second->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
        EXPECT_EQ(finish_with(second, two), 0);
        datasess_free(first);
        datasess_free(second);
        EXPECT_TRUE(dir.read("f.bin") == two);
        EXPECT_EQ(zvtest::names_in(dir.path()), std::vector<std::string>{"f.bin"});
    }
}

// Every legal name arrives, 248 to 255 bytes long (84 three-byte characters are 252): the
// in-progress name never makes a component longer, and a name whose record name would pass the
// limit goes without a record, leaving nothing beside the file.
TEST(SinkOpen, NamesUpToTheSystemsLimitArrive) {
    std::vector<std::string> names;
    for (size_t n = 248; n <= 255; n++)
        names.push_back(std::string(n, 'a'));
    std::string cjk;
    for (int i = 0; i < 84; i++)
        cjk += "\xe6\x96\x87"; // U+6587
    names.push_back(cjk);
    for (uint8_t resume : {uint8_t{0}, uint8_t{4}}) {
        for (const std::string &name : names) {
            SCOPED_TRACE(std::to_string(name.size()) + " bytes, resume " + std::to_string(resume));
            zvtest::TempDir dir;
            zvtest::SinkSession ss(dir.path(), BS);
            ss.s->sess.def->resume = resume;
            const std::string src = pattern(20000, 61);
            datasess_t *ds = ss.item(name, src.size(), MTIME);
            ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0) << ds->err;
            ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
            EXPECT_EQ(finish_with(ds, src), 0);
            datasess_free(ds);
            EXPECT_TRUE(dir.read(name) == src);
            EXPECT_EQ(zvtest::names_in(dir.path()), std::vector<std::string>{name});
        }
    }
    // One byte more cannot be held: too long on both ends (78), never another cause.
    zvtest::TempDir dir;
    zvtest::SinkSession ss(dir.path(), BS);
    datasess_t *ds = ss.item(std::string(256, 'a'), 20000, MTIME);
    EXPECT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    EXPECT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_ERROR_OTHER));
    EXPECT_EQ(ds->rcv->file_errno, ENAMETOOLONG);
    EXPECT_EQ(syserrno2vrelerr(ds->err), VREL_E_NAME_TOO_LONG);
    datasess_free(ds);
    EXPECT_TRUE(zvtest::names_in(dir.path()).empty());
}

TEST(SinkOpen, PartialSuffixWritesBesideAndRenamesAtTheEnd) {
    zvtest::TempDir dir;
    zvtest::SinkSession ss(dir.path(), BS);
    static char suffix[] = ".partial";
    ss.s->sess.def->partial_suffix = strdup(suffix);
    ss.s->sess.def->partial_suffix_len = strlen(suffix);
    std::string src = pattern(5000, 4);
    datasess_t *ds = ss.item("a", src.size(), MTIME);
    ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    // nothing stands at the target's name until the file is whole; the data goes beside it
    EXPECT_NE(access(dir.join("a").c_str(), F_OK), 0);
    EXPECT_EQ(access(dir.join("a.partial").c_str(), F_OK), 0);
    complete(ds, src);
    datasess_free(ds);
    EXPECT_EQ(dir.read("a"), src);
    EXPECT_NE(access(dir.join("a.partial").c_str(), F_OK), 0);
}

// A user's "x.part" waits while the session's own in-progress file of "x" holds that name; when
// "x" ends, that file is put in place as "x" - here in the instant between the decision's look
// at the name and its look inside the file. The name is free by then, and "x.part" is a new
// target (it failed with "No such file or directory").
TEST(SinkOpen, AnInProgressFilePutInPlaceWhileLookedAtFreesItsName) {
    zvtest::TempDir dir;
    zvtest::SinkSession ss(dir.path(), BS);
    ss.s->sess.def->partial_suffix = strdup(".part");
    ss.s->sess.def->partial_suffix_len = strlen(".part");
    const std::string theirs = pattern(3000, 5), src = pattern(4000, 6);
    dir.write("x.part", theirs); // x's data, whole and about to be put in place
    g_made = {"x.part",
              [&] { ASSERT_EQ(rename(dir.join("x.part").c_str(), dir.join("x").c_str()), 0); }, 0};
    datasess_t *ds = ss.item("x.part", src.size(), MTIME);
    ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    EXPECT_TRUE(g_made.leaf.empty()) << "the name was not looked inside";
    g_made = {};
    ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER)) << ds->err;
    complete(ds, src);
    datasess_free(ds);
    EXPECT_EQ(dir.read("x.part"), src);
    EXPECT_EQ(dir.read("x"), theirs);
}

TEST(SinkOpen, EmptyFileAndDirectoriesNeedNoData) {
    zvtest::TempDir dir;
    zvtest::SinkSession ss(dir.path(), BS);
    datasess_t *ds = ss.item("empty", 0, MTIME);
    EXPECT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    EXPECT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NO_XFER));
    EXPECT_EQ(access(dir.join("empty").c_str(), F_OK), 0);
    datasess_free(ds);
    ds = ss.item("sub", 0, MTIME, 0755, VREL_DS_ITEM_DIR);
    EXPECT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    EXPECT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NO_XFER));
    struct stat st;
    ASSERT_EQ(stat(dir.join("sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    datasess_free(ds);
    // a file where a directory stands is refused as a type mismatch
    ds = ss.item("sub", 10, MTIME);
    EXPECT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    EXPECT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_ERROR_EEXIST));
    datasess_free(ds);
}

TEST(SinkOpen, PeerModesLoseSetIdBits) {
    zvtest::TempDir dir;
    zvtest::SinkSession ss(dir.path(), BS);
    mode_t old = umask(0);
    struct Row {
        const char *name;
        uint32_t mode;
        uint8_t flags;
    } rows[] = {{"f", 06755, VREL_DS_ITEM_FILE}, {"d", 07775, VREL_DS_ITEM_DIR}};
    for (const Row &r : rows) {
        const bool file = r.flags == VREL_DS_ITEM_FILE;
        datasess_t *ds = ss.item(r.name, file ? 100 : 0, MTIME, r.mode, r.flags);
        EXPECT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
        if (file) // a file takes its name when it is whole
            complete(ds, pattern(100, 2));
        datasess_free(ds);
        struct stat st;
        ASSERT_EQ(lstat(dir.join(r.name).c_str(), &st), 0) << r.name;
        EXPECT_EQ(st.st_mode & 07000, 0u) << r.name;
        /* Even with no creation mask at all, the peer's mode brings no group or other write:
           only the configuration could grant it. */
        EXPECT_EQ(st.st_mode & 0777, r.mode & 0755) << r.name;
    }
    umask(old);
}

TEST(SinkOpen, LinksFromThePeerAreNeverWrittenThrough) {
    zvtest::TempDir dir;
    zvtest::TempDir outside;
    zvtest::SinkSession ss(dir.path(), BS);
    datasess_t *ds = ss.item("L", 0, MTIME, 0777, VREL_DS_ITEM_LINK);
    strcpy(ds->req.attr.link_target, outside.path().c_str());
    ds->req.attr.link_len = static_cast<uint32_t>(outside.path().size());
    EXPECT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    EXPECT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NO_XFER));
    datasess_free(ds);
    char text[256] = {};
    ASSERT_GT(readlink(dir.join("L").c_str(), text, sizeof(text) - 1), 0);
    EXPECT_EQ(std::string(text), outside.path());

    struct Row {
        const char *name;
        uint8_t flags;
    } rows[] = {{"L/x", VREL_DS_ITEM_FILE}, {"L/sub", VREL_DS_ITEM_DIR}, {"L", VREL_DS_ITEM_FILE}};
    for (const Row &r : rows) {
        ds = ss.item(r.name, 10, MTIME, 0644, r.flags);
        EXPECT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
        EXPECT_NE(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER)) << r.name;
        EXPECT_NE(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NO_XFER)) << r.name;
        datasess_free(ds);
    }
    EXPECT_NE(access(outside.join("x").c_str(), F_OK), 0);
    EXPECT_NE(access(outside.join("sub").c_str(), F_OK), 0);

    // The same link again is left as it is.
    ds = ss.item("L", 0, MTIME, 0777, VREL_DS_ITEM_LINK);
    strcpy(ds->req.attr.link_target, outside.path().c_str());
    EXPECT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    EXPECT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NO_XFER));
    EXPECT_TRUE(ds->rcv->flags & VREL_DS_SINK_F_LINK_RIGHT);
    datasess_free(ds);
}

// Links an earlier session left in the destination folder (here made by the test) whose text
// leads out of it: nothing is made, opened or written through them. A path through one, and a
// folder or file where one stands, is refused with EACCES (engine code 51) and the folder they
// name keeps what it had; a regular file takes the place of a link out where a file supplants a
// link, whatever the link leads to (a file, a folder, nothing: what lies outside is never looked
// at, nor told by the answer); a link item acts on the link itself; links inside the folder
// still work.
TEST(SinkOpen, LinksOutOfTheFolderAreNotFollowedWhicheverSessionMadeThem) {
    struct Row {
        const char *name;
        uint8_t flags;
        bool supplant;
        uint32_t result;   // the answer
        const char *lands; // the folder's file the data goes to (NEED_XFER), else ""
    };
    const Row rows[] = {
        {"out/x", VREL_DS_ITEM_FILE, false, VREL_DATASESS_RESP_ERROR_EACCES, ""},
        {"out/sub", VREL_DS_ITEM_DIR, false, VREL_DATASESS_RESP_ERROR_EACCES, ""},
        {"out", VREL_DS_ITEM_DIR, false, VREL_DATASESS_RESP_ERROR_EACCES, ""},
        {"up/x", VREL_DS_ITEM_FILE, false, VREL_DATASESS_RESP_ERROR_EACCES, ""},
        {"theirs", VREL_DS_ITEM_FILE, false, VREL_DATASESS_RESP_ERROR_EACCES, ""},
        {"theirs", VREL_DS_ITEM_FILE, true, VREL_DATASESS_RESP_NEED_XFER, "theirs"},
        {"dangling", VREL_DS_ITEM_FILE, true, VREL_DATASESS_RESP_NEED_XFER, "dangling"},
        {"out", VREL_DS_ITEM_FILE, true, VREL_DATASESS_RESP_NEED_XFER, "out"},
        {"out/x", VREL_DS_ITEM_FILE, true, VREL_DATASESS_RESP_ERROR_EACCES, ""},
        {"in/x", VREL_DS_ITEM_FILE, false, VREL_DATASESS_RESP_NEED_XFER, "inner/x"},
        {"mine", VREL_DS_ITEM_FILE, false, VREL_DATASESS_RESP_NEED_XFER, "inner/mine"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + (r.supplant ? " (supplant)" : ""));
        zvtest::TempDir tmp;
        const std::string folder = tmp.join("folder"), outside = tmp.join("outside");
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((folder + "/inner").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        tmp.write("outside/x", "theirs");
        tmp.write("outside/theirs", "theirs");
        tmp.write("folder/inner/mine", "mine");
        ASSERT_EQ(symlink(outside.c_str(), (folder + "/out").c_str()), 0);
        ASSERT_EQ(symlink("../outside", (folder + "/up").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/theirs").c_str(), (folder + "/theirs").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/gone").c_str(), (folder + "/dangling").c_str()), 0);
        ASSERT_EQ(symlink("inner", (folder + "/in").c_str()), 0);
        ASSERT_EQ(symlink("inner/mine", (folder + "/mine").c_str()), 0);
        zvtest::SinkSession ss(folder, BS);
        if (r.supplant)
            ss.s->sess.def->xopt_flags |= VREL_XOPT_FILE_SUPPLANT;
        const std::string src = pattern(3000, 5);
        datasess_t *ds = ss.item(r.name, src.size(), MTIME, 0644, r.flags);
        _sink_file_meta_compare(ss.s, ds);
        EXPECT_EQ(ds->rsp.result, r.result);
        if (r.result == VREL_DATASESS_RESP_NEED_XFER) {
            complete(ds, src);
            EXPECT_EQ(tmp.read("folder/" + std::string(r.lands)), src);
        } else {
            EXPECT_EQ(ds->err, VREL_ERR_FILE_EACCES);
            EXPECT_NE(std::string(ds->err_text).find("leads outside the destination folder"),
                      std::string::npos)
                << ds->err_text;
        }
        datasess_free(ds);
        EXPECT_EQ(tmp.read("outside/x"), "theirs");
        EXPECT_EQ(tmp.read("outside/theirs"), "theirs");
        EXPECT_NE(access((outside + "/sub").c_str(), F_OK), 0);
        EXPECT_NE(access((outside + "/gone").c_str(), F_OK), 0);
    }

    // A link item where such a link stands replaces the link itself, never what it names.
    zvtest::TempDir tmp;
    const std::string folder = tmp.join("folder"), outside = tmp.join("outside");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    tmp.write("outside/theirs", "theirs");
    ASSERT_EQ(symlink((outside + "/theirs").c_str(), (folder + "/L").c_str()), 0);
    zvtest::SinkSession ss(folder, BS);
    datasess_t *ds = ss.item("L", 0, MTIME, 0777, VREL_DS_ITEM_LINK);
    strcpy(ds->req.attr.link_target, "elsewhere");
    ds->req.attr.link_len = 9;
    EXPECT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    EXPECT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NO_XFER));
    datasess_free(ds);
    char text[64] = {};
    ASSERT_GT(readlink((folder + "/L").c_str(), text, sizeof(text) - 1), 0);
    EXPECT_STREQ(text, "elsewhere");
    EXPECT_EQ(tmp.read("outside/theirs"), "theirs");
}

// An entry whose folder is missing fails with that cause: 50 ("No such file or directory") for a
// file, a folder and a link alike (a link's code named a refusal beside that text), unless the
// system refused to make that folder, or one above it, in this session: then 51, answered as a
// refusal, with a text that names the refusal and the folder. A folder of a longer name beside
// the refused one is no folder below it.
TEST(SinkOpen, EntriesOfAMissingFolderNameWhyItIsMissing) {
    struct Row {
        const char *name;
        uint8_t flags;
        bool refused; // the folder "gone" was refused (EACCES) before the entry came
        int code;     // the engine code
        uint32_t result;
    };
    const uint32_t other = VREL_DATASESS_RESP_ERROR_OTHER, denied = VREL_DATASESS_RESP_ERROR_EACCES;
    const Row rows[] = {
        {"gone/x", VREL_DS_ITEM_FILE, false, 50, other},
        {"gone/l", VREL_DS_ITEM_LINK, false, 50, other},
        {"gone/sub", VREL_DS_ITEM_DIR, false, 50, other},
        {"gone/x", VREL_DS_ITEM_FILE, true, 51, denied},
        {"gone/l", VREL_DS_ITEM_LINK, true, 51, denied},
        {"gone/sub", VREL_DS_ITEM_DIR, true, 51, denied},
        {"gone/sub/deeper/x", VREL_DS_ITEM_FILE, true, 51, denied},
        {"goner/x", VREL_DS_ITEM_FILE, true, 50, other},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + (r.refused ? " (refused)" : ""));
        zvtest::TempDir tmp;
        const std::string folder = tmp.join("folder");
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        zvtest::SinkSession ss(folder, BS);
        if (r.refused) {
            datasess_t *first = ss.item("here", 0, MTIME); // opens the session's root
            ASSERT_EQ(_sink_file_meta_compare(ss.s, first), 0);
            datasess_free(first);
            vrel_ds_sink_root_refuse(ss.s->sink_rec.root, (folder + "/gone").c_str(), EACCES);
        }
        datasess_t *ds = ss.item(r.name, 3000, MTIME, 0644, r.flags);
        if (r.flags & VREL_DS_ITEM_LINK) {
            strcpy(ds->req.attr.link_target, "x");
            ds->req.attr.link_len = 1;
        }
        EXPECT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
        EXPECT_EQ(ds->rsp.result, r.result);
        EXPECT_EQ(syserrno2vrelerr(ds->err), r.code);
        EXPECT_EQ(std::string(ds->err_text),
                  r.code == 51 ? "Destination: Permission denied: could not make the folder " +
                                     folder + "/gone"
                               : "");
        EXPECT_EQ(ds->rcv->file_errno, r.code == 51 ? EACCES : ENOENT);
        datasess_free(ds);
        EXPECT_NE(access((folder + "/gone").c_str(), F_OK), 0);
    }
}

// A file that replaces the file a link inside the folder names goes where the link led when the
// file was decided, whatever the link is changed to while the file travels: here to lead out of
// the folder. The file it names now never changes.
TEST(SinkOpen, LinkChangedWhileItsFileTravelsChangesNothingItActsOn) {
    zvtest::TempDir tmp;
    const std::string folder = tmp.join("folder"), outside = tmp.join("outside");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    tmp.write("folder/real", "old");
    tmp.write("outside/theirs", "theirs");
    ASSERT_EQ(symlink("real", (folder + "/F").c_str()), 0);
    zvtest::SinkSession ss(folder, BS);
    ss.s->sess.def->overwrite = VREL_OVERWRITE_ALWAYS;
    const std::string src = pattern(5000, 8);
    datasess_t *ds = ss.item("F", src.size(), MTIME);
    ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    write_blocks(ds, src, ds->ds_blocks[0], ds->ds_blocks[1]);
    ASSERT_EQ(unlink((folder + "/F").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/theirs").c_str(), (folder + "/F").c_str()), 0);
    ds->xfer->state = VREL_XFER_DONE;
    EXPECT_EQ(sink_file_finish(ds), 0);
    datasess_free(ds);
    EXPECT_EQ(tmp.read("outside/theirs"), "theirs");
    EXPECT_EQ(tmp.read("folder/real"), src);
}

// A file in flight below a folder link (d -> inner) acts where its decision placed it, whatever d
// leads to later: the peer's link item over d is refused while the file is in flight (71), and
// when another user swaps d to lead out, the file's end - failed, refused by a validator, or done
// with the source's times kept - changes the file inside, never the one of that name outside.
TEST(SinkOpen, AFolderLinkSwappedUnderAFileInFlightChangesNothingOutside) {
    enum End { kFailed, kRefused, kDone };
    for (End end : {kFailed, kRefused, kDone}) {
        SCOPED_TRACE(end);
        zvtest::TempDir tmp;
        const std::string folder = tmp.join("folder"), outside = tmp.join("outside");
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((folder + "/inner").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        tmp.write("outside/f", "theirs");
        set_mtime(outside + "/f", 1300000000);
        // The data goes to the in-progress name the definition gives: a file of that name
        // outside stays too.
        tmp.write("outside/f.zevpart", "theirs too");
        ASSERT_EQ(symlink("inner", (folder + "/d").c_str()), 0);
        zvtest::SinkSession ss(folder, BS);
        ss.s->sess.def->partial_suffix = strdup(".zevpart");
        ss.s->sess.def->partial_suffix_len = 8;
        ss.s->sess.def->create_policy = 0x01;
        ss.s->sess.def->time_policy = 0x01;
        const std::string src = pattern(5000, 9);
        datasess_t *ds = ss.item("d/f", src.size(), MTIME);
        ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
        ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
        write_blocks(ds, src, ds->ds_blocks[0], ds->ds_blocks[1]);

        datasess_t *link = ss.item("d", 0, MTIME, 0777, VREL_DS_ITEM_LINK);
        strcpy(link->req.attr.link_target, outside.c_str());
        _sink_file_meta_compare(ss.s, link);
        EXPECT_EQ(link->err, VREL_ERR_FILE_EEXIST);
        EXPECT_EQ(link->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_ERROR_EEXIST));
        EXPECT_NE(std::string(link->err_text).find("still written in"), std::string::npos);
        datasess_free(link);

        ASSERT_EQ(unlink((folder + "/d").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (folder + "/d").c_str()), 0);
        // A refused file is marked failed before it is finished, as the event handler does.
        ds->xfer->state = end == kDone ? VREL_XFER_DONE : VREL_XFER_FAILED;
        if (end != kDone)
            ds->xfer->errcode = end == kFailed ? VREL_E_DISK_READ : VREL_E_VALIDATION_STOP;
        (void)sink_file_finish(ds);
        if (end == kRefused) {
            EXPECT_EQ(sink_file_discard(ds), 0);
        }
        datasess_free(ds);
        EXPECT_EQ(tmp.read("outside/f"), "theirs");
        EXPECT_EQ(tmp.read("outside/f.zevpart"), "theirs too");
        struct stat st;
        ASSERT_EQ(stat((outside + "/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1300000000);
        if (end == kDone) {
            EXPECT_EQ(tmp.read("folder/inner/f"), src);
            ASSERT_EQ(stat((folder + "/inner/f").c_str(), &st), 0);
            EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), MTIME);
        } else {
            EXPECT_NE(access((folder + "/inner/f").c_str(), F_OK), 0);
        }
    }
}

TEST(SinkOpen, SplitFilesShareTheirBlocks) {
    struct Row {
        uint32_t index;
        uint64_t first, last;
        bool sizes;
    } rows[] = {{0, 1, 4, false}, {1, 4, 7, false}, {2, 7, 10, true}};
    for (const Row &r : rows) {
        zvtest::TempDir dir;
        zvtest::SinkSession ss(dir.path(), BS);
        ss.s->sess.def->cluster_num_nodes = 3;
        ss.s->sess.def->cluster_node_id = r.index;
        ss.s->sess.def->ms_threshold = 1;
        datasess_t *ds = ss.item("big", 10 * BS, MTIME);
        ds->meta_ctx = meta_ctx_new();
        ds->meta_ctx->blk_first = 1;
        ds->meta_ctx->blk_last = 10;
        ds->file[0]->fd = open(dir.join("big").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_EQ(_sink_set_block_range(ss.s, ds), 0);
        EXPECT_EQ(ds->ds_blocks[0], r.first) << r.index;
        EXPECT_EQ(ds->ds_blocks[1], r.last) << r.index;
        EXPECT_EQ(ds->sess_blocks[0], 1u);
        EXPECT_EQ(ds->sess_blocks[1], 4u);
        EXPECT_EQ(ss.s->sink_rec.last_block, 4u);
        struct stat st;
        ASSERT_EQ(fstat(ds->file[0]->fd, &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), r.sizes ? 10u * BS : 0u);
        datasess_free(ds);
    }
}

// The shares of a split file run in sessions at once, and each may find the target missing: the
// share that makes it second finds it made and writes its blocks into it, the other share's bytes
// kept, as a share that came a moment later would (it failed with 71, the file half written).
// What else stands there by then is still never written through.
TEST(SinkOpen, AShareWhoseTargetAnotherShareMadeMeanwhileWritesIntoIt) {
    enum Made { kFile, kLink, kFolder };
    const struct {
        const char *name;
        Made made;
        uint32_t result;
        int code;
    } cases[] = {
        {"the other share's file", kFile, VREL_DATASESS_RESP_NEED_XFER, 0},
        {"a link", kLink, VREL_DATASESS_RESP_ERROR_OTHER, VREL_ERR_FILE_EEXIST},
        {"a folder", kFolder, VREL_DATASESS_RESP_ERROR_OTHER, VREL_ERR_FILE_EEXIST},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::TempDir dir;
        zvtest::SinkSession ss(dir.path(), BS);
        ss.s->sess.def->overwrite = VREL_OVERWRITE_ALWAYS;
        ss.s->sess.def->cluster_num_nodes = 2;
        ss.s->sess.def->cluster_node_id = 1;
        ss.s->sess.def->ms_threshold = 1;
        dir.write("elsewhere", "kept");
        const std::string src = pattern(10 * BS, 41), first_share = src.substr(0, 5 * BS);
        const std::string target = dir.join("big");
        g_made = {"big", [&] {
                      if (c.made == kFile)
                          dir.write("big", first_share);
                      else if (c.made == kLink)
                          ASSERT_EQ(symlink(dir.join("elsewhere").c_str(), target.c_str()), 0);
                      else
                          ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
                  }};
        datasess_t *ds = ss.item("big", src.size(), MTIME);
        ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
        EXPECT_TRUE(g_made.leaf.empty()) << "the target was not made exclusively";
        g_made = {};
        EXPECT_EQ(ds->rsp.result, c.result);
        EXPECT_EQ(ds->err, c.code);
        if (c.made == kFile) {
            ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
            EXPECT_EQ(ds->ds_blocks[0], 6u);
            EXPECT_EQ(ds->ds_blocks[1], 10u);
            write_blocks(ds, src, ds->ds_blocks[0], ds->ds_blocks[1]);
            EXPECT_TRUE(dir.read("big") == src) << "a share's bytes are missing";
        }
        EXPECT_EQ(dir.read("elsewhere"), "kept");
        datasess_free(ds);
    }
}

TEST(SinkOpen, SavedNameIsCutAtTheFileNamesDot) {
    struct Row {
        const char *path;
        const char *pattern;
    } rows[] = {
        {"/d/report.txt", "^/d/report\\.[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}-[0-9]+\\.txt$"},
        {"/d.v2/report", "^/d\\.v2/report\\.[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}-[0-9]+$"},
        {"/d/.profile", "^/d/\\.profile\\.[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}-[0-9]+$"},
        {"plain", "^plain\\.[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}-[0-9]+$"},
    };
    for (const Row &r : rows) {
        char out[256];
        ASSERT_EQ(append_unique_timestr(r.path, out, sizeof(out)), 0);
        regex_t re;
        ASSERT_EQ(regcomp(&re, r.pattern, REG_EXTENDED | REG_NOSUB), 0) << r.pattern;
        EXPECT_EQ(regexec(&re, out, 0, nullptr, 0), 0) << out;
        regfree(&re);
    }
    char a[256], b[256];
    ASSERT_EQ(append_unique_timestr("/x/y.z", a, sizeof(a)), 0);
    ASSERT_EQ(append_unique_timestr("/x/y.z", b, sizeof(b)), 0);
    EXPECT_STRNE(a, b); // a second name never repeats the first
    EXPECT_EQ(append_unique_timestr("", a, sizeof(a)), EINVAL);
    EXPECT_NE(append_unique_timestr("/a/very-long-name.txt", a, 12), 0);
}

TEST(SinkOpen, SaveBeforeOverwriteKeepsTheOldFile) {
    zvtest::TempDir dir;
    zvtest::SinkSession ss(dir.path(), BS);
    ss.s->sess.def->overwrite = VREL_OVERWRITE_ALWAYS;
    ss.s->sess.def->save_before_overwrite = 1;
    std::string old = pattern(3000, 5);
    std::string src = pattern(4000, 6);
    dir.write("r.txt", old);
    datasess_t *ds = ss.item("r.txt", src.size(), MTIME);
    ASSERT_EQ(_sink_file_meta_compare(ss.s, ds), 0);
    ASSERT_EQ(ds->rsp.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    complete(ds, src);
    datasess_free(ds);
    EXPECT_EQ(dir.read("r.txt"), src);
    int saved = 0;
    DIR *d = opendir(dir.path().c_str());
    while (struct dirent *e = readdir(d))
        if (strncmp(e->d_name, "r.", 2) == 0 && strcmp(e->d_name, "r.txt") != 0) {
            saved++;
            EXPECT_EQ(dir.read(e->d_name), old);
        }
    closedir(d);
    EXPECT_EQ(saved, 1);
}

} // namespace

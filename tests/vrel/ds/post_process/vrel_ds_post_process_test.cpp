#include "post_process/vrel_ds_post_process.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "vrel.h"
#include "vrel_ds_pvcl.h"
#include "vrel_session_def.h"
#include "zv_errors.h"

namespace {

// |ds| stands for the file |file| sent as part of the argument |arg|, as the sender saw it when
// it opened it.
void sent_item(datasess_t *ds, const std::string &file, const std::string &arg) {
    free(ds->arg.src);
    ds->arg.src = strdup(file.c_str());
    snprintf(ds->arg.path, sizeof(ds->arg.path), "%s", arg.c_str());
    ds->kind = 1;
    ds->rsp.result = VREL_DATASESS_RESP_NEED_XFER;
    memset(&ds->src_state, 0, sizeof(ds->src_state));
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)vrel_ds_srcstate_take(&ds->src_state, fd);
        close(fd);
    }
}

// An engine whose docroot is |docroot| (none: ""), made current for the test, with one session
// (a server's when |server|) and one item of it; |pvcl|: the process-wide direct instance too.
struct PostSession {
    PostSession(const std::string &docroot, bool server, bool pvcl) : pvcl_(pvcl) {
        memset(&engine, 0, sizeof(engine));
        if (!docroot.empty())
            engine.docroot = strdup(docroot.c_str());
        saved = g_vrel;
        g_vrel = &engine;
        if (pvcl) {
            EXPECT_EQ(0, vrel_ds_init_direct_pvcl(0));
        }
        s = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
        s->sess.server = server ? 1 : 0;
        s->sess.def = vrel_session_def_create();
        ds = static_cast<datasess_t *>(calloc(1, sizeof(datasess_t)));
    }
    ~PostSession() {
        free(ds->arg.src);
        free(ds);
        vrel_session_def_cleanup(s->sess.def);
        free(s);
        if (pvcl_)
            vrel_ds_fini_direct_pvcl();
        g_vrel = saved;
        free(engine.docroot);
    }
    PostSession(const PostSession &) = delete;
    PostSession &operator=(const PostSession &) = delete;
    vrel_t engine;
    vrel_t *saved = nullptr;
    vrel_ds_session_t *s = nullptr;
    datasess_t *ds = nullptr;

private:
    bool pvcl_;
};

// Where a sent file goes when the peer's archive folder (TLV 173) names where to move it: below
// the archive, and on a server with a docroot below the docroot, whatever the folder says.
TEST(PostArchivePath, TargetStaysBelowTheArchiveAndTheDocroot) {
    struct Case {
        const char *what;
        const char *archive;
        const char *srcbase;
        const char *file;
        const char *arg;
        const char *docroot;
        int rc;
        const char *target;
    } const cases[] = {
        {"the file's name", "/arc", nullptr, "/data/f", "/data/f", nullptr, 0, "/arc/f"},
        {"a folder argument keeps its last component", "/arc", nullptr, "/data/d/sub/f", "/data/d",
         nullptr, 0, "/arc/d/sub/f"},
        {"the part after the source base", "/arc", "/data", "/data/d/f", "/data/d", nullptr, 0,
         "/arc/d/f"},
        {"a relative archive", "arc", nullptr, "/data/f", "/data/f", nullptr, 0, "/arc/f"},
        {"an archive inside the docroot", "/dr/arc", nullptr, "/dr/f", "/dr/f", "/dr", 0,
         "/dr/arc/f"},
        {"an archive outside the docroot goes below it", "/etc", nullptr, "/dr/f", "/dr/f", "/dr",
         0, "/dr/etc/f"},
        {"an archive climbing out of the docroot goes below it", "/dr/../../etc", nullptr, "/dr/f",
         "/dr/f", "/dr", 0, "/dr/etc/f"},
        {"a docroot that only shares a prefix", "/drx/arc", nullptr, "/dr/f", "/dr/f", "/dr", 0,
         "/dr/drx/arc/f"},
        {"no archive", "", nullptr, "/data/f", "/data/f", nullptr, EINVAL, nullptr},
        {"a target that is the archive itself", "/arc", nullptr, "/", "/", nullptr, EINVAL,
         nullptr},
        {"a file whose kept part climbs out of the archive", "/arc", nullptr,
         "/data/d/../../../etc/f", "/data/d", nullptr, EINVAL, nullptr},
    };
    for (const Case &c : cases) {
        char out[2048] = "";
        EXPECT_EQ(c.rc, vrel_ds_post_archive_path(c.archive, c.srcbase, c.file, c.arg, c.docroot,
                                                  out, sizeof(out)))
            << c.what;
        if (c.target != nullptr) {
            EXPECT_EQ(std::string(c.target), out) << c.what;
            // The archive folder as the sender knows it (to leave it out of what it sends)
            // holds the target.
            char root[2048] = "";
            ASSERT_EQ(0, vrel_ds_post_archive_root(c.archive, c.docroot, root, sizeof(root)))
                << c.what;
            const std::string r = std::string(root) + "/";
            EXPECT_EQ(0, std::string(out).compare(0, r.size(), r)) << c.what << ": " << root;
        }
    }
    char small[4];
    EXPECT_EQ(EBUFFER, vrel_ds_post_archive_path("/arc", nullptr, "/data/f", "/data/f", nullptr,
                                                 small, sizeof(small)));
}

// Paths as long as the system takes (PATH_MAX, 4,096 bytes with its end) are archived whole; a
// target that cannot be held fails, never cut to another place.
TEST(PostArchivePath, LongPathsAreHeldWholeOrRefused) {
    const std::string deep = "/" + std::string(2500, 'a');         // past 2,048, within PATH_MAX
    const std::string too_deep = "/" + std::string(PATH_MAX, 'b'); // past PATH_MAX
    struct Case {
        const char *what;
        std::string archive, file, arg;
        int rc;
        std::string target;
    } const cases[] = {
        {"a long archive", deep, "/data/f", "/data/f", 0, deep + "/f"},
        {"a long argument keeps its last component", "/arc", deep + "/d/sub/f", deep + "/d", 0,
         "/arc/d/sub/f"},
        {"an archive too long to hold", too_deep, "/data/f", "/data/f", EBUFFER, ""},
        {"an argument too long to hold", "/arc", too_deep + "/d/f", too_deep, EBUFFER, ""},
        {"a target too long to hold", deep, "/data/" + std::string(1700, 'c'),
         "/data/" + std::string(1700, 'c'), EBUFFER, ""},
    };
    for (const Case &c : cases) {
        char out[PATH_MAX] = "";
        EXPECT_EQ(c.rc, vrel_ds_post_archive_path(c.archive.c_str(), nullptr, c.file.c_str(),
                                                  c.arg.c_str(), nullptr, out, sizeof(out)))
            << c.what;
        EXPECT_EQ(c.target, out) << c.what;
    }
}

// A server sent root/A/L/f with L leading to root/A/inner; before the file is removed or moved
// after the transfer, another session repoints L out of the docroot, to a folder that holds a
// file f of its own. That file is neither removed nor moved into the docroot.
TEST(PostProcess, ASourceIsActedOnBeneathTheDocroot) {
    namespace fs = std::filesystem;
    zvtest::TempDir tmp;
    const std::string root = tmp.join("root");
    PostSession ps(root, true, true); // the server's process-wide instance
    ASSERT_NE(nullptr, ps.s->sess.def);
    vrel_ds_session_t *s = ps.s;
    datasess_t *ds = ps.ds;
    s->sess.def->archive_dir = strdup("/arch");
    const std::string sent = root + "/A/L/f";

    for (uint32_t action : {VREL_DS_POST_REMOVE, VREL_DS_POST_MOVE}) {
        const std::string what = action == VREL_DS_POST_REMOVE ? "remove" : "move";
        fs::remove_all(tmp.path());
        tmp.write("root/A/inner/f", "sent");
        tmp.write("out/f", "outside");
        fs::create_directory_symlink("inner", root + "/A/L");
        sent_item(ds, sent, root + "/A");
        // Unchanged, the source itself is acted on (moved with its path below the argument).
        const vrel_ds_post_req_t req = {VREL_DS_POST_NOW, action};
        ASSERT_EQ(0, internal_post_processing(0, s, ds, &req)) << what;
        EXPECT_FALSE(fs::exists(root + "/A/inner/f")) << what;
        EXPECT_EQ(action == VREL_DS_POST_MOVE, fs::exists(root + "/arch/A/L/f")) << what;
        EXPECT_TRUE(fs::exists(root + "/A/inner")) << what;
        fs::remove_all(root + "/arch");
        tmp.write("root/A/inner/f", "sent");
        sent_item(ds, sent, root + "/A");
        fs::remove(root + "/A/L");
        fs::create_directory_symlink(tmp.join("out"), root + "/A/L");
        EXPECT_EQ(EDOCROOT, internal_post_processing(0, s, ds, &req)) << what;
        EXPECT_TRUE(fs::exists(tmp.join("out/f"))) << what;
        EXPECT_FALSE(fs::exists(root + "/arch/A/L/f")) << what;
    }
}

// A move into an archive folder as deep as the system takes goes there whole; one whose target
// cannot be held is refused by name and the sent file stays where it was.
TEST(PostProcess, AMoveGoesToItsWholeArchivePathOrNowhere) {
    namespace fs = std::filesystem;
    zvtest::TempDir tmp;
    PostSession ps("", false, true);
    ASSERT_NE(nullptr, ps.s->sess.def);
    vrel_ds_session_t *s = ps.s;
    datasess_t *ds = ps.ds;
    const std::string sent = tmp.join("data/f");

    std::string deep = tmp.join("arc"); // past 2,048 bytes, in components a folder may have
    while (deep.size() < 2200)
        deep += "/" + std::string(200, 'd');
    const struct {
        const char *what;
        std::string archive;
        int rc;
    } cases[] = {
        {"a deep archive", deep, 0},
        {"an archive too long to hold", deep + "/" + std::string(2000, 'x'), EBUFFER},
    };
    for (const auto &c : cases) {
        zvtest::LogCapture logs;
        tmp.write("data/f", "sent");
        sent_item(ds, sent, sent); // a file given as the argument itself
        free(s->sess.def->archive_dir);
        s->sess.def->archive_dir = strdup(c.archive.c_str());
        const vrel_ds_post_req_t req = {VREL_DS_POST_NOW, VREL_DS_POST_MOVE};
        EXPECT_EQ(c.rc, internal_post_processing(0, s, ds, &req)) << c.what;
        std::error_code ec; // a name too long for the system is not there
        EXPECT_EQ(c.rc == 0, fs::exists(c.archive + "/f", ec)) << c.what;
        EXPECT_EQ(c.rc != 0, fs::exists(sent)) << c.what;
        if (c.rc != 0) {
            EXPECT_TRUE(logs.contains("its archive path is longer than")) << c.what;
        }
    }
}

// The file removed or moved is the one that was sent, never the name: a file renamed over it
// since, or the same file written again, is left where it is, and the refusal is logged.
TEST(PostProcess, AFileChangedSinceItWasSentIsLeft) {
    namespace fs = std::filesystem;
    zvtest::TempDir tmp;
    PostSession ps("", false, false);
    ASSERT_NE(nullptr, ps.s->sess.def);
    vrel_ds_session_t *s = ps.s;
    datasess_t *ds = ps.ds;
    s->sess.def->archive_dir = strdup(tmp.join("arch").c_str());
    const std::string sent = tmp.join("data/a/f");
    const struct {
        const char *what;
        uint32_t action;
        bool renamed; // else written again in place
    } cases[] = {
        {"removal, another file renamed over it", VREL_DS_POST_REMOVE, true},
        {"removal, written again", VREL_DS_POST_REMOVE, false},
        {"move, another file renamed over it", VREL_DS_POST_MOVE, true},
        {"move, written again", VREL_DS_POST_MOVE, false},
    };
    for (const auto &c : cases) {
        zvtest::LogCapture logs;
        tmp.write("data/a/f", "sent");
        sent_item(ds, sent, tmp.join("data/a"));
        if (c.renamed) {
            tmp.write("data/a/g", "sent");
            fs::rename(tmp.join("data/a/g"), sent);
        } else {
            tmp.write("data/a/f", "sent again");
        }
        const vrel_ds_post_req_t req = {VREL_DS_POST_NOW, c.action};
        EXPECT_EQ(ESTALE, internal_post_processing(0, s, ds, &req)) << c.what;
        EXPECT_TRUE(fs::exists(sent)) << c.what;
        EXPECT_FALSE(fs::exists(tmp.join("arch/a/f"))) << c.what;
        EXPECT_TRUE(logs.contains("it is no longer the file that was sent")) << c.what;
    }
    // A file the receiver took no data of stays; sent and unchanged, it goes (its folder stays).
    sent_item(ds, sent, tmp.join("data/a"));
    ds->rsp.result = 0;
    const vrel_ds_post_req_t remove = {VREL_DS_POST_NOW, VREL_DS_POST_REMOVE};
    EXPECT_EQ(0, internal_post_processing(0, s, ds, &remove));
    EXPECT_TRUE(fs::exists(sent));
    ds->rsp.result = VREL_DATASESS_RESP_NEED_XFER;
    EXPECT_EQ(0, internal_post_processing(0, s, ds, &remove));
    EXPECT_FALSE(fs::exists(sent));
    EXPECT_TRUE(fs::exists(tmp.join("data/a")));
}

} // namespace

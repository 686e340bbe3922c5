#include "vrel_ds_docroot.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel_conf.h"
#include "vrel_ds_pvcl.h"
#include "vrel_error.h"
#include "vrel_session_def.h"
#include "zv_errors.h"

using zv_ds::_dst_prepend_docroot;
using zv_ds::_set_pvcl;
using zv_ds::_vrel_ds_session_has_docroot_access;
using zv_ds::_vrel_path_check_target_preexists;

namespace fs = std::filesystem;

namespace {

/*
 * A data-session record with a definition, the engine record pointed at a
 * local one, and a docroot tree on disk:
 *   root/in/f            a file
 *   root/link_in   -> root/in
 *   root/link_out  -> out/ (a directory outside the docroot)
 *   root/file_out  -> out/secret
 *   root/dangling  -> root/nothing
 *   root/loop1 <-> root/loop2
 *   root/in/up     -> ../.. (the parent of the docroot)
 *   out/secret
 */
class DsDocroot : public ::testing::Test {
protected:
    void SetUp() override {
        saved_engine_ = g_vrel;
        memset(&engine_, 0, sizeof(engine_));
        g_vrel = &engine_;
        s_ = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
        s_->sess.def = vrel_session_def_create();
        ASSERT_NE(nullptr, s_->sess.def);
        root_ = tmp_.join("root");
        out_ = tmp_.join("out");
        tmp_.write("root/in/f", "data");
        tmp_.write("out/secret", "secret");
        fs::create_directory_symlink(root_ + "/in", root_ + "/link_in");
        fs::create_directory_symlink(out_, root_ + "/link_out");
        fs::create_symlink(out_ + "/secret", root_ + "/file_out");
        fs::create_symlink(root_ + "/nothing", root_ + "/dangling");
        fs::create_symlink(root_ + "/loop2", root_ + "/loop1");
        fs::create_symlink(root_ + "/loop1", root_ + "/loop2");
        fs::create_directory_symlink("../..", root_ + "/in/up");
    }
    void TearDown() override {
        if (conf_) {
            conf_fini();
            zv_uac_deinitialize();
        }
        s_->storage_pvcl = nullptr;
        vrel_ds_session_forget_targetdir(s_);
        free(s_->docroot_uri);
        vrel_session_def_cleanup(s_->sess.def);
        free(s_);
        free(engine_.docroot);
        free(engine_.module_creds);
        g_vrel = saved_engine_;
    }

    void set_docroot(const std::string &d) {
        free(engine_.docroot);
        engine_.docroot = strdup(d.c_str());
    }
    void direction(int dir) { s_->sess.def->direction = static_cast<uint8_t>(dir); }
    /* The definition's current chunk becomes |paths|. */
    void set_sources(const std::vector<std::string> &paths) {
        vrel_pathchunk_t *c = &s_->sess.def->chunks[s_->sess.def->chunk_index];
        for (uint32_t i = 0; c->paths != nullptr && c->paths[i] != nullptr; i++)
            free(c->paths[i]);
        free(c->paths);
        c->paths = static_cast<char **>(calloc(paths.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < paths.size(); i++)
            c->paths[i] = strdup(paths[i].c_str());
        c->count = static_cast<uint32_t>(paths.size());
        c->state = VREL_PATHCHUNK_READY;
    }
    std::string source(uint32_t i) const {
        return s_->sess.def->chunks[s_->sess.def->chunk_index].paths[i];
    }
    void set_dest(const std::string &d) {
        free(s_->sess.def->dest);
        s_->sess.def->dest = strdup(d.c_str());
    }
    std::string dest() const { return s_->sess.def->dest ? s_->sess.def->dest : ""; }
    int error_code() const { return s_->sess.error.code; }
    std::string error_text() const { return s_->sess.error.message; }
    void clear_error() { vrel_error(&s_->sess.error, 0, nullptr); }
    /* Loads a configuration whose default user has one docroot "/" -> root with |extra| options. */
    void configure(const std::string &extra) {
        ASSERT_GE(zv_uac_initialize(), 0);
        conf_ = true;
        text_ = "<CONF version=\"2\"><default><file_system><access><paths><path><absolute>" +
                root_ + "</absolute><show_as>/</show_as>" + extra +
                "</path></paths></access></file_system></default></CONF>";
        ASSERT_EQ(0, conf_init(text_.c_str(), nullptr));
        ASSERT_NE(nullptr, conf_uos_peek());
        ASSERT_NE(nullptr, conf_uos_peek()->docroots);
    }

    zvtest::TempDir tmp_;
    std::string root_;
    std::string out_;
    vrel_ds_session_t *s_ = nullptr;
    vrel_t engine_;
    vrel_t *saved_engine_ = nullptr;
    bool conf_ = false;
    std::string text_;
};

struct WithinCase {
    const char *path;
    const char *docroot;
    int inside;
};

struct LocalCase {
    const char *what;
    std::string rel; /* below root_ ("" is root_ itself); may climb with ".." */
    int rc;
};

} // namespace

/* Component-wise containment, plain and URI forms. */
TEST(DsDocrootWithin, Table) {
    const WithinCase cases[] = {
        {"/data/abc", "/data/ab", 0},
        {"/data/ab/c", "/data/ab", 1},
        {"/data/ab", "/data/ab", 1},
        {"/data/ab/../x", "/data/ab", 0},
        {"/data/ab/./c//d", "/data/ab/", 1},
        {"/data/ab/c", "", 1},
        {"s3://b/root/x", "/data/ab", 0},
        {"/data/ab/x", "s3://b/root", 0},
        {"s3://b/root/x", "s3://b/root", 1},
        {"s3://b/root", "s3://b/root/", 1},
        {"s3://b/rootx/y", "s3://b/root", 0},
        {"s3://b/root/../x", "s3://b/root", 0},
        {"s3://b/root/%2e%2e/x", "s3://b/root", 0},
        {"s3://other/root/x", "s3://b/root", 0},
        {"gs://b/root/x", "s3://b/root", 0},
    };
    for (const WithinCase &c : cases)
        EXPECT_EQ(c.inside, zv_path_within_docroot(c.path, c.docroot))
            << c.path << " under " << c.docroot;
}

/*
 * A receiver's files: lexical containment and, on the local file system,
 * containment with symbolic links resolved. Links inside stay allowed.
 */
TEST_F(DsDocroot, ReceiverFilesStayInsideWithLinksResolved) {
    set_docroot(root_);
    direction(VREL_DIR_RECV);
    const LocalCase cases[] = {
        {"the docroot itself", "", 0},
        {"a file", "/in/f", 0},
        {"a new file", "/in/new", 0},
        {"a new file in new folders", "/new/deeper/f", 0},
        {"through a link inside", "/link_in/new", 0},
        {"through a link pointing out", "/link_out/new", EACCES},
        {"a link to a file outside", "/file_out", EACCES},
        {"a dangling link", "/dangling", EACCES},
        {"below a dangling link", "/dangling/x", EACCES},
        {"a link loop", "/loop1/x", EACCES},
        {"a relative link climbing out", "/in/up/x", EACCES},
        {"dot-dot out of the docroot", "/../out/x", EACCES},
        {"dot-dot folding back inside", "/in/../in/f", 0},
    };
    uint64_t refused = 0;
    for (const LocalCase &c : cases) {
        std::string p = root_ + c.rel;
        EXPECT_EQ(c.rc, vrel_ds_validate_local_file(s_, p.c_str(), 0)) << c.what;
        refused += c.rc != 0;
    }
    EXPECT_FALSE(fs::exists(out_ + "/new"));
    EXPECT_EQ(std::size(cases), s_->sess.docroot_checked);
    EXPECT_EQ(refused, s_->sess.docroot_rejected);
    EXPECT_EQ(std::size(cases) - refused, s_->sess.docroot_accepted);
}

/* A sender's read is checked lexically; a write check on a sender resolves links too. */
TEST_F(DsDocroot, SenderReadsLexicallyWritesWithLinks) {
    set_docroot(root_);
    direction(VREL_DIR_SEND);
    std::string through_out = root_ + "/link_out/secret";
    EXPECT_EQ(0, vrel_ds_validate_local_file(s_, through_out.c_str(), 0));
    EXPECT_EQ(EACCES, vrel_ds_validate_local_file(s_, through_out.c_str(), 1));
    std::string climbing = root_ + "/../out/secret";
    EXPECT_EQ(EACCES, vrel_ds_validate_local_file(s_, climbing.c_str(), 0));
    // Without a docroot nothing is refused.
    free(engine_.docroot);
    engine_.docroot = nullptr;
    EXPECT_EQ(0, vrel_ds_validate_local_file(s_, climbing.c_str(), 1));
}

/*
 * What a server that sends reads: every folder on the way resolves inside
 * the docroot whatever the link is; a final link only when it is followed.
 */
TEST(DsDocrootReads, PathsStayInsideWithLinksResolved) {
    zvtest::TempDir tmp;
    const std::string root = tmp.join("root"), out = tmp.join("out");
    tmp.write("root/in/f", "data");
    tmp.write("out/secret", "secret");
    fs::create_directory_symlink(root + "/in", root + "/link_in");
    fs::create_directory_symlink(out, root + "/link_out");
    fs::create_symlink(out + "/secret", root + "/file_out");
    fs::create_symlink(root + "/nothing", root + "/dangling");
    fs::create_symlink(root + "/loop2", root + "/loop1");
    fs::create_symlink(root + "/loop1", root + "/loop2");
    fs::create_directory_symlink("../..", root + "/in/up");
    fs::create_directory_symlink("link_out", root + "/chain");
    fs::create_directory_symlink(root, tmp.join("root_alias"));
    struct Case {
        const char *what;
        std::string docroot;
        std::string path;
        int follow_final;
        int rc;
    } cases[] = {
        {"a file", root, root + "/in/f", 0, 0},
        {"through a link inside", root, root + "/link_in/f", 0, 0},
        {"through a link pointing out", root, root + "/link_out/secret", 0, EDOCROOT},
        {"through a chain of links out", root, root + "/chain/secret", 0, EDOCROOT},
        {"through a relative link climbing out", root, root + "/in/up/out/secret", 0, EDOCROOT},
        {"through a link loop", root, root + "/loop1/x", 0, EDOCROOT},
        {"a link out, not followed", root, root + "/file_out", 0, 0},
        {"a link out, followed", root, root + "/file_out", 1, EDOCROOT},
        {"a link inside, followed", root, root + "/link_in", 1, 0},
        {"below a dangling link", root, root + "/dangling/x", 0, 0},
        {"a missing folder", root, root + "/none/x", 0, 0},
        {"dot-dot out", root, root + "/../out/secret", 0, EDOCROOT},
        {"a docroot reached through a link", tmp.join("root_alias"),
         tmp.join("root_alias") + "/in/f", 0, 0},
        {"the same, a link pointing out", tmp.join("root_alias"),
         tmp.join("root_alias") + "/link_out/secret", 0, EDOCROOT},
        {"no docroot", "", root + "/link_out/secret", 1, 0},
        {"the docroot /", "/", root + "/link_out/secret", 1, 0},
        {"a docroot URI", "s3://bucket/x", root + "/link_out/secret", 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rc,
                  vrel_ds_read_path_confined(c.docroot.c_str(), c.path.c_str(), c.follow_final))
            << c.what;
}

/* A file a sender opened is judged by where its descriptor lies, whatever path opened it. */
TEST(DsDocrootReads, OpenedFileIsJudgedByItsDescriptor) {
    zvtest::TempDir tmp;
    const std::string root = tmp.join("root");
    tmp.write("root/in/f", "data");
    tmp.write("out/secret", "secret");
    fs::create_directory_symlink(tmp.join("out"), root + "/link_out");
    int inside = open((root + "/in/f").c_str(), O_RDONLY);
    int outside = open((root + "/link_out/secret").c_str(), O_RDONLY);
    ASSERT_GE(inside, 0);
    ASSERT_GE(outside, 0);
    EXPECT_EQ(0, vrel_ds_open_file_confined(root.c_str(), inside));
    EXPECT_EQ(EDOCROOT, vrel_ds_open_file_confined(root.c_str(), outside));
    EXPECT_EQ(0, vrel_ds_open_file_confined("", outside));
    EXPECT_EQ(EDOCROOT, vrel_ds_open_file_confined(root.c_str(), -1));
    close(inside);
    close(outside);
}

/* A sender sets a source's access time back beneath the docroot, never through a link out. */
TEST(DsDocrootReads, AccessTimeIsSetBackBeneathTheDocroot) {
    zvtest::TempDir tmp;
    const std::string root = tmp.join("root");
    tmp.write("root/in/f", "data");
    tmp.write("out/secret", "secret");
    fs::create_directory_symlink(tmp.join("out"), root + "/link_out");
    fs::create_symlink("in/f", root + "/link_f");
    auto atime = [](const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_atime) : -1;
    };
    struct Case {
        const char *what;
        std::string docroot;
        std::string path;
        int rc;
        std::string changed; // the file whose access time is set, or ""
    } const cases[] = {
        {"a file inside", root, root + "/in/f", 0, root + "/in/f"},
        {"a link inside, followed", root, root + "/link_f", 0, root + "/in/f"},
        {"through a link out", root, root + "/link_out/secret", EDOCROOT, ""},
        {"lexically outside", root, tmp.join("out/secret"), EDOCROOT, ""},
        {"no docroot: the path", "", root + "/link_out/secret", 0, tmp.join("out/secret")},
    };
    int64_t t = 1000000000;
    for (const Case &c : cases) {
        const int64_t secret = atime(tmp.join("out/secret"));
        EXPECT_EQ(c.rc, vrel_ds_source_restore_atime(c.docroot.c_str(), c.path.c_str(), ++t))
            << c.what;
        if (!c.changed.empty()) {
            EXPECT_EQ(t, atime(c.changed)) << c.what;
        }
        if (c.changed != tmp.join("out/secret")) {
            EXPECT_EQ(secret, atime(tmp.join("out/secret"))) << c.what;
        }
    }
}

/* A path too long for the docroot join is too long, not outside the docroot. */
TEST_F(DsDocroot, PathLongerThanPathMaxIsTooLong) {
    set_docroot(root_);
    const std::string longest(4097, 'p');
    direction(VREL_DIR_SEND);
    set_sources({longest});
    EXPECT_EQ(-1, srcs_set_targetdir(&engine_, s_));
    EXPECT_EQ(VREL_E_NAME_TOO_LONG, error_code());
    clear_error();
    direction(VREL_DIR_RECV);
    set_dest(longest);
    EXPECT_EQ(VREL_E_NAME_TOO_LONG, _dst_prepend_docroot(&engine_, s_));
    EXPECT_EQ(VREL_E_NAME_TOO_LONG, error_code());
}

/* A session that fails to open takes back the destination folders it made, empty ones only. */
TEST_F(DsDocroot, FailedOpenTakesBackTheFoldersItMade) {
    set_docroot(root_);
    direction(VREL_DIR_RECV);
    set_sources({"/src"});
    s_->sess.def->create_policy = 0x8;
    set_dest(root_ + "/in/made/for/it");
    ASSERT_EQ(0, vrel_ds_session_check_targetdir(s_));
    ASSERT_TRUE(fs::is_directory(root_ + "/in/made/for/it"));
    EXPECT_EQ(3, s_->dest.created_levels);
    EXPECT_EQ(0, vrel_ds_session_undo_targetdir(s_));
    EXPECT_FALSE(fs::exists(root_ + "/in/made"));
    EXPECT_TRUE(fs::is_directory(root_ + "/in")) << "it was there before";

    // A folder that holds something meanwhile stays, and so do its parents.
    ASSERT_EQ(0, vrel_ds_session_check_targetdir(s_));
    tmp_.write("root/in/made/for/kept", "x");
    EXPECT_NE(0, vrel_ds_session_undo_targetdir(s_));
    EXPECT_FALSE(fs::exists(root_ + "/in/made/for/it"));
    EXPECT_TRUE(fs::exists(root_ + "/in/made/for/kept"));

    // An existing destination is nothing this session made.
    set_dest(root_ + "/in");
    ASSERT_EQ(0, vrel_ds_session_check_targetdir(s_));
    EXPECT_EQ(0, s_->dest.created_levels);
    EXPECT_EQ(0, vrel_ds_session_undo_targetdir(s_));
    EXPECT_TRUE(fs::is_directory(root_ + "/in"));
}

/*
 * A failed open takes back the folder it made by the folder it made it in, whatever the
 * destination's name leads to by then: on a server the process-wide direct instance is the
 * session's storage, and another session may repoint a link on the destination's way.
 */
TEST_F(DsDocroot, FailedOpenTakesBackOnlyTheFolderItMade) {
    struct Case {
        const char *what;
        std::function<void(const std::string &a)> meanwhile; // |a| is root/A
        int rc;                                              // of the take-back
        bool made_gone;                                      // root/A/inner/x removed
        std::vector<std::string> kept;                       // below the temp folder
    };
    auto repoint = [this](const std::string &a) {
        fs::remove(a + "/L");
        fs::create_directory_symlink(out_, a + "/L");
    };
    const std::vector<Case> cases = {
        {"the link repointed out, a file of that name there",
         [&](const std::string &a) {
             tmp_.write("out/x", "outside");
             repoint(a);
         },
         0,
         true,
         {"out/x"}},
        {"the link repointed out, an empty folder of that name there",
         [&](const std::string &a) {
             fs::create_directory(out_ + "/x");
             repoint(a);
         },
         0,
         true,
         {"out/x"}},
        {"the folder made replaced by a link out",
         [&](const std::string &a) {
             fs::create_directory(out_ + "/empty");
             fs::remove(a + "/inner/x");
             fs::create_directory_symlink(out_ + "/empty", a + "/inner/x");
         },
         ESTALE,
         false,
         {"out/empty", "root/A/inner/x"}},
        {"the folder made moved out",
         [&](const std::string &a) { fs::rename(a + "/inner/x", out_ + "/moved"); },
         ENOENT,
         true,
         {"out/moved"}},
    };
    ASSERT_EQ(0, vrel_ds_init_direct_pvcl(0));
    set_docroot(root_);
    direction(VREL_DIR_RECV);
    set_sources({"/src"});
    s_->sess.def->create_policy = 0x8;
    const std::string a = root_ + "/A";
    for (const Case &c : cases) {
        fs::remove_all(a);
        fs::remove_all(out_);
        fs::create_directories(a + "/inner");
        fs::create_directory(out_);
        fs::create_directory_symlink("inner", a + "/L");
        set_dest(a + "/L/x");
        ASSERT_EQ(0, vrel_ds_session_check_targetdir(s_)) << c.what;
        ASSERT_TRUE(fs::is_directory(a + "/inner/x")) << c.what;
        ASSERT_EQ(1, s_->dest.created_levels) << c.what;
        c.meanwhile(a);
        EXPECT_EQ(c.rc, vrel_ds_session_undo_targetdir(s_)) << c.what;
        EXPECT_EQ(c.made_gone, !fs::exists(fs::symlink_status(a + "/inner/x"))) << c.what;
        for (const std::string &k : c.kept)
            EXPECT_TRUE(fs::exists(fs::symlink_status(tmp_.join(k)))) << c.what << ": " << k;
    }
    vrel_ds_fini_direct_pvcl();
}

/* The docroot's read and write rights and its restrictions. */
TEST_F(DsDocroot, DocrootRightsAndRestrictions) {
    configure("<write_allowed>false</write_allowed>"
              "<restrictions><restriction>!*.secret</restriction>"
              "<restriction>*</restriction></restrictions>");
    set_docroot(root_);
    std::string f = root_ + "/in/f";
    std::string hidden = root_ + "/in/x.secret";
    direction(VREL_DIR_SEND);
    EXPECT_EQ(0, vrel_ds_validate_local_file(s_, f.c_str(), 0));
    EXPECT_EQ(EACCES, vrel_ds_validate_local_file(s_, f.c_str(), 1));
    EXPECT_EQ(EACCES, vrel_ds_validate_local_file(s_, hidden.c_str(), 0));
    direction(VREL_DIR_RECV);
    EXPECT_EQ(EACCES, vrel_ds_validate_local_file(s_, f.c_str(), 0));
    EXPECT_EQ(0, error_code()); // nothing is recorded in the session
}

/* Session-level docroot access by direction and post-processing bits. */
TEST_F(DsDocroot, SessionDocrootAccess) {
    configure("<read_allowed>false</read_allowed><write_allowed>false</write_allowed>");
    set_docroot(root_);
    direction(VREL_DIR_SEND);
    EXPECT_EQ(VREL_E_PERMISSION, _vrel_ds_session_has_docroot_access(s_));
    EXPECT_NE(std::string::npos, error_text().find("Read access denied for user"));
    clear_error();
    direction(VREL_DIR_RECV);
    EXPECT_EQ(VREL_E_PERMISSION, _vrel_ds_session_has_docroot_access(s_));
    EXPECT_NE(std::string::npos, error_text().find("Write access denied for user"));
    clear_error();
    // Without a docroot in the engine record the option set is not consulted.
    free(engine_.docroot);
    engine_.docroot = nullptr;
    EXPECT_EQ(0, _vrel_ds_session_has_docroot_access(s_));
}

TEST_F(DsDocroot, SessionDocrootAccessRemoveAfterNeedsWrite) {
    configure("<write_allowed>false</write_allowed>");
    set_docroot(root_);
    direction(VREL_DIR_SEND);
    EXPECT_EQ(0, _vrel_ds_session_has_docroot_access(s_));
    s_->sess.def->xopt_flags |= 1u << 16;
    EXPECT_EQ(VREL_E_PERMISSION, _vrel_ds_session_has_docroot_access(s_));
}

/* The receiver's destination placed under the docroot. */
TEST_F(DsDocroot, DestinationUnderDocroot) {
    set_docroot(root_);
    direction(VREL_DIR_RECV);
    struct Case {
        const char *dest;
        int rc;
        std::string placed; /* when accepted */
    } cases[] = {
        {"in/x", 0, root_ + "/in/x"},
        {"/in/./y/", 0, root_ + "/in/y"},
        {"", 0, root_},
        {"a/../../out", VREL_E_OUTSIDE_DOCROOT, ""},
        {"link_out/x", VREL_E_OUTSIDE_DOCROOT, ""},
        {"link_in/x", 0, root_ + "/link_in/x"},
        {"dangling", VREL_E_OUTSIDE_DOCROOT, ""},
    };
    for (const Case &c : cases) {
        clear_error();
        set_dest(c.dest);
        EXPECT_EQ(c.rc, _dst_prepend_docroot(&engine_, s_)) << c.dest;
        EXPECT_EQ(c.rc, error_code()) << c.dest;
        EXPECT_EQ(c.rc == 0 ? c.placed : std::string(c.dest), dest()) << c.dest;
    }

    clear_error();
    set_dest("s3://bucket/x");
    _dst_prepend_docroot(&engine_, s_);
    EXPECT_NE(0, error_code());
    EXPECT_NE(std::string::npos, error_text().find("Destination cannot be URI if docroot defined"));

    clear_error();
    set_dest("x");
    set_docroot(root_ + "/missing");
    EXPECT_EQ(VREL_E_DST_CREATE_BAD_DOCROOT, _dst_prepend_docroot(&engine_, s_));
    EXPECT_NE(std::string::npos, error_text().find("Directory not found"));
}

/* The receiver's destination check: existence, type and creation. */
TEST_F(DsDocroot, TargetDirectoryCheck) {
    set_docroot(root_);
    direction(VREL_DIR_RECV);
    struct Case {
        const char *what;
        int sources;
        int must_be_dir;
        int create_policy;
        std::string dest;
        int rc;
        int code;
        const char *created; /* relative to root_, or NULL */
    } cases[] = {
        {"two sources, missing destination", 2, 1, 0, root_ + "/none", -1, VREL_E_DST_MUST_PREEXIST,
         nullptr},
        {"two sources, a file", 2, 1, 0, root_ + "/in/f", -1, VREL_E_DST_MUST_BE_DIR, nullptr},
        {"two sources, a folder", 2, 1, 0, root_ + "/in", 0, 0, nullptr},
        {"one source folder, a file", 1, 1, 0, root_ + "/in/f", -1, VREL_E_DST_MUST_BE_DIR,
         nullptr},
        {"one source folder, missing destination", 1, 1, 0, root_ + "/one", 0, 0, "one"},
        {"not recursive", 1, 1, 0, root_ + "/a/b", -1, VREL_E_DST_DIR_CREATE, nullptr},
        {"the hierarchy", 1, 0, 0x8, root_ + "/c/d/e", 0, 0, "c/d/e"},
        {"one file source, missing destination", 1, 0, 0, root_ + "/plain", 0, 0, nullptr},
        {"through a link pointing out", 1, 1, 0, root_ + "/link_out/made", -1,
         VREL_E_OUTSIDE_DOCROOT, nullptr},
        {"hierarchy through a link pointing out", 1, 0, 0x8, root_ + "/link_out/m/n", -1,
         VREL_E_OUTSIDE_DOCROOT, nullptr},
    };
    for (const Case &c : cases) {
        clear_error();
        std::vector<std::string> srcs(static_cast<size_t>(c.sources), "/src");
        set_sources(srcs);
        set_dest(c.dest);
        s_->sess.target_must_be_dir = static_cast<uint8_t>(c.must_be_dir);
        s_->sess.def->create_policy = static_cast<uint8_t>(c.create_policy);
        EXPECT_EQ(c.rc, vrel_ds_session_check_targetdir(s_)) << c.what;
        EXPECT_EQ(c.code, error_code()) << c.what;
        if (c.created != nullptr) {
            EXPECT_TRUE(fs::is_directory(root_ + "/" + c.created)) << c.what;
        }
    }
    EXPECT_FALSE(fs::exists(root_ + "/a"));
    EXPECT_FALSE(fs::exists(out_ + "/made"));
    EXPECT_FALSE(fs::exists(out_ + "/m"));
    EXPECT_FALSE(fs::exists(root_ + "/plain"));

    // The record describes an existing destination.
    set_sources({"/src"});
    set_dest(root_ + "/in/f");
    s_->sess.target_must_be_dir = 0;
    s_->sess.def->create_policy = 0;
    ASSERT_EQ(0, vrel_ds_session_check_targetdir(s_));
    EXPECT_EQ(1, s_->dest.dpath_exists);
    EXPECT_EQ(VREL_DS_FT_FILE, s_->dest.dpath_ftype);
    EXPECT_EQ(0, s_->dest.must_ftype);
}

/* The destination check goes through the process-wide direct storage instance as well. */
TEST_F(DsDocroot, TargetDirectoryCheckThroughDirectInstance) {
    ASSERT_EQ(0, vrel_ds_init_direct_pvcl(0));
    direction(VREL_DIR_RECV);
    set_sources({"/src"});
    set_dest(root_ + "/made");
    s_->sess.target_must_be_dir = 1;
    EXPECT_EQ(0, vrel_ds_session_check_targetdir(s_));
    EXPECT_EQ(1, s_->dest.create_dir);
    EXPECT_TRUE(fs::is_directory(root_ + "/made"));
    _vrel_path_check_target_preexists(s_);
    EXPECT_EQ(1, s_->sess.target_path_preexists);
    set_dest(root_ + "/missing");
    _vrel_path_check_target_preexists(s_);
    EXPECT_EQ(0, s_->sess.target_path_preexists);
    vrel_ds_fini_direct_pvcl();
}

/* The sender's sources decide whether the target must be a directory. */
TEST_F(DsDocroot, SourcesSetTargetDirectory) {
    direction(VREL_DIR_SEND);
    fs::create_directory_symlink(root_ + "/in", tmp_.join("dirlink"));
    fs::create_symlink(tmp_.join("gone"), tmp_.join("deadlink"));
    struct Case {
        const char *what;
        std::vector<std::string> sources;
        uint32_t xopt;
        const char *srcbase;
        int rc;
        int must_be_dir;
        int code;
    } cases[] = {
        {"one folder", {root_ + "/in"}, 0x10, nullptr, 0, 1, 0},
        {"one file", {root_ + "/in/f"}, 0x10, nullptr, 0, 0, 0},
        {"two files", {root_ + "/in/f", root_ + "/in/f"}, 0x10, nullptr, 0, 1, 0},
        {"a srcbase", {root_ + "/in/f"}, 0x10, "/x", 0, 1, 0},
        {"a link to a folder, followed", {tmp_.join("dirlink")}, 0x10, nullptr, 0, 1, 0},
        {"a link to a folder, copied", {tmp_.join("dirlink")}, 0x8, nullptr, 0, 0, 0},
        {"a dangling link, copied", {tmp_.join("deadlink")}, 0x8, nullptr, 0, 0, 0},
        {"a dangling link, followed",
         {tmp_.join("deadlink")},
         0x10,
         nullptr,
         -1,
         0,
         VREL_E_SOURCE_STAT},
        {"a missing source", {root_ + "/none"}, 0x10, nullptr, -1, 0, VREL_E_SOURCE_STAT},
    };
    for (const Case &c : cases) {
        clear_error();
        set_sources(c.sources);
        s_->sess.def->xopt_flags = c.xopt;
        free(s_->sess.def->srcbase);
        s_->sess.def->srcbase = c.srcbase ? strdup(c.srcbase) : nullptr;
        s_->target_skip_topdir = 1;
        s_->sess.target_must_be_dir = 7;
        EXPECT_EQ(c.rc, srcs_set_targetdir(&engine_, s_)) << c.what;
        EXPECT_EQ(c.must_be_dir, s_->sess.target_must_be_dir) << c.what;
        EXPECT_EQ(0, s_->target_skip_topdir) << c.what;
        EXPECT_EQ(c.code, error_code()) << c.what;
    }
}

TEST_F(DsDocroot, SourcesUnderDocrootAndStdioTar) {
    direction(VREL_DIR_SEND);
    set_docroot(root_);
    // A file-pair list: only the sources (even entries) are placed under the docroot.
    s_->sess.def->pair_list = 2;
    set_sources({"in/f", "dst/one", "/in", "dst/two"});
    EXPECT_EQ(0, srcs_set_targetdir(&engine_, s_));
    EXPECT_EQ(root_ + "/in/f", source(0));
    EXPECT_EQ("dst/one", source(1));
    EXPECT_EQ(root_ + "/in", source(2));
    EXPECT_EQ(0, s_->sess.target_must_be_dir);

    s_->sess.def->pair_list = 0;
    set_sources({"in/../../out/secret"});
    EXPECT_EQ(-1, srcs_set_targetdir(&engine_, s_));
    EXPECT_EQ(VREL_E_OUTSIDE_DOCROOT, error_code());

    clear_error();
    s_->sess.def->stdiotar_dest = 1;
    set_sources({"in"});
    EXPECT_EQ(-1, srcs_set_targetdir(&engine_, s_));
    EXPECT_EQ(VREL_E_EXPECTED_REGULAR, error_code());
    EXPECT_NE(std::string::npos,
              error_text().find("Source directories not allowed when destination is stdio_tar"));

    clear_error();
    set_sources({"in/f"});
    EXPECT_EQ(0, srcs_set_targetdir(&engine_, s_));

    // The srcbase is placed under the docroot as well, and may not leave it.
    s_->sess.def->srcbase = strdup("in");
    EXPECT_EQ(0, srcbase_docroot_adjust(&engine_, s_));
    EXPECT_EQ(root_ + "/in", std::string(s_->sess.def->srcbase));
    free(s_->sess.def->srcbase);
    s_->sess.def->srcbase = strdup("../out");
    EXPECT_EQ(-1, srcbase_docroot_adjust(&engine_, s_));
}

namespace {

/* A protocol handler that records what it is given and hands back a marker as its instance. */
struct Handler {
    int calls = 0;
    std::string root;
    int rc = 0;
    static int init(void *ctx, vrel_ds_session_t *, const char *docroot, pvcl_t **storage) {
        auto *h = static_cast<Handler *>(ctx);
        h->calls++;
        h->root = docroot != nullptr ? docroot : "";
        if (h->rc == 0)
            *storage = reinterpret_cast<pvcl_t *>(h); // never used as an instance here
        return h->rc;
    }
};

} // namespace

/* The storage root taken from URI sources: roots must match, paths become plain. */
TEST_F(DsDocroot, StorageRootFromSources) {
    zvtest::LogCapture logs;
    Handler h;
    s_->proto_handler_init = Handler::init;
    s_->proto_handler_ctx = &h;
    direction(VREL_DIR_SEND);
    s_->sess.def->resume = 3;
    set_sources({"s3://user:pw0rd@bucket.example/a/x%20y", "S3://BUCKET.example/b/z"});
    ASSERT_EQ(0, _set_pvcl(s_)) << error_text();
    EXPECT_EQ(1, h.calls);
    EXPECT_EQ("s3://bucket.example", h.root);
    EXPECT_STREQ("s3://bucket.example", s_->docroot_uri);
    EXPECT_EQ("/a/x y", source(0));
    EXPECT_EQ("/b/z", source(1));
    EXPECT_STREQ("user", s_->sess.def->pvcl_src_user);
    EXPECT_STREQ("pw0rd", s_->sess.def->pvcl_src_pass);
    EXPECT_EQ(1, s_->sess.def->resume);
    EXPECT_TRUE(logs.contains("Downgrading resume policy to RESUME_POLICY_ATTRS"));
    EXPECT_FALSE(logs.contains("pw0rd"));
}

TEST_F(DsDocroot, StorageRootRefusals) {
    zvtest::LogCapture logs;
    Handler h;
    direction(VREL_DIR_SEND);
    struct Case {
        const char *what;
        std::vector<std::string> sources;
        const char *archive;
        bool handler;
        int code;
    } cases[] = {
        {"a plain path, then a URI",
         {"/a/x", "s3://bucket/b"},
         nullptr,
         true,
         VREL_E_MIXED_SOURCE_SCHEMES},
        {"a plain source and a URI archive",
         {"/a/x"},
         "s3://bucket/arch",
         true,
         VREL_E_MIXED_ARCHIVE_SCHEMES},
        {"another host",
         {"s3://u:secret1@bucket/a", "s3://u:secret1@other/b"},
         nullptr,
         true,
         VREL_E_MIXED_SOURCE_SCHEMES},
        {"a host the root is a prefix of",
         {"s3://bucket/a", "s3://bucket2/b"},
         nullptr,
         true,
         VREL_E_MIXED_SOURCE_SCHEMES},
        {"a URI, then a plain path",
         {"s3://bucket/a", "/b"},
         nullptr,
         true,
         VREL_E_MIXED_SOURCE_SCHEMES},
        {"an archive on another root",
         {"s3://bucket/a"},
         "s3://other/arch",
         true,
         VREL_E_MIXED_ARCHIVE_SCHEMES},
        {"no protocol handler",
         {"s3://u:secret1@bucket/a"},
         nullptr,
         false,
         VREL_E_SESSION_INTERNAL},
    };
    for (const Case &c : cases) {
        clear_error();
        set_sources(c.sources);
        free(s_->sess.def->archive_dir);
        s_->sess.def->archive_dir = c.archive ? strdup(c.archive) : nullptr;
        s_->proto_handler_init = c.handler ? Handler::init : nullptr;
        s_->proto_handler_ctx = &h;
        EXPECT_NE(0, _set_pvcl(s_)) << c.what;
        EXPECT_EQ(c.code, error_code()) << c.what;
        EXPECT_EQ(nullptr, s_->storage_pvcl) << c.what;
    }
    EXPECT_EQ(0, h.calls);
    EXPECT_FALSE(logs.contains("secret1"));

    // A server given a token refuses source URIs when it has no docroot.
    clear_error();
    s_->sess.server = 1;
    s_->sess.def->token = strdup("tok");
    set_sources({"s3://bucket/a"});
    s_->proto_handler_init = Handler::init;
    EXPECT_EQ(EINVAL, _set_pvcl(s_));
    EXPECT_EQ(VREL_E_TOKEN_URI_NO_DOCROOT, error_code());
}

TEST_F(DsDocroot, StorageRootFromDocrootAndDestination) {
    Handler h;
    s_->proto_handler_init = Handler::init;
    s_->proto_handler_ctx = &h;
    direction(VREL_DIR_RECV);

    // A plain docroot: nothing to do.
    set_docroot(root_);
    EXPECT_EQ(0, _set_pvcl(s_));
    EXPECT_EQ(0, h.calls);

    // A URI docroot: its credentials become the destination's.
    set_docroot("s3://bucket/dir");
    engine_.module_creds = strdup("key:s3cr3t");
    EXPECT_EQ(0, _set_pvcl(s_));
    EXPECT_EQ(1, h.calls);
    EXPECT_STREQ("s3://bucket/dir", s_->docroot_uri);
    EXPECT_STREQ("key", s_->sess.def->pvcl_dst_user);
    EXPECT_STREQ("s3cr3t", s_->sess.def->pvcl_dst_pass);

    // No docroot: a URI destination gives the root and becomes its plain path.
    s_->storage_pvcl = nullptr;
    free(engine_.docroot);
    engine_.docroot = nullptr;
    set_dest("file:///srv/in%20box/?x=1");
    EXPECT_EQ(0, _set_pvcl(s_));
    EXPECT_EQ("/srv/in box/", dest());
    EXPECT_STREQ("file://?x=1", s_->docroot_uri);

    // The handler's failure fails the session.
    s_->storage_pvcl = nullptr;
    h.rc = EIO;
    set_dest("file:///srv/x");
    EXPECT_EQ(EIO, _set_pvcl(s_));
    EXPECT_EQ(VREL_E_SESSION_INTERNAL, error_code());
}

/* Data paths under the storage root. */
TEST_F(DsDocroot, DataPaths) {
    char out[256];
    direction(VREL_DIR_RECV);
    // Without applying the root: a URI loses its password and fragment.
    ASSERT_EQ(0,
              vrel_ds_session_path_to(s_, out, "s3://u:pw@b/x#frag", sizeof(out), 1, 0, nullptr));
    EXPECT_STREQ("s3://u@b/x", out);
    ASSERT_EQ(0, vrel_ds_session_path_to(s_, out, "/plain", sizeof(out), 1, 1, nullptr));
    EXPECT_STREQ("/plain", out);

    // A plain root: one "/" between root and path.
    s_->docroot_uri = strdup("/srv/root");
    ASSERT_EQ(0, vrel_ds_session_path_to(s_, out, "//a/b", sizeof(out), 1, 1, nullptr));
    EXPECT_STREQ("/srv/root/a/b", out);
    ASSERT_EQ(0, vrel_ds_session_path_to(s_, out, "a/b", sizeof(out), 0, 1, nullptr));
    EXPECT_STREQ("a/b", out);

    // A URI root, with the destination's credentials on request, appended at a position.
    free(s_->docroot_uri);
    s_->docroot_uri = strdup("s3://bucket/base?region=eu");
    vrel_sessdef_set_dst_creds_from(s_->sess.def, "key:pa ss");
    size_t pos = 0;
    ASSERT_EQ(0, vrel_ds_session_path_to(s_, out, "x", sizeof(out), 1, 0, &pos));
    ASSERT_EQ(0, vrel_ds_session_path_to(s_, out, "/dir/a b", sizeof(out), 3, 1, &pos));
    EXPECT_STREQ("xs3://key:pa%20ss@bucket/base/dir/a%20b?region=eu", out);
    EXPECT_EQ(strlen(out), pos);
    ASSERT_EQ(0, vrel_ds_session_path_to(s_, out, "f", sizeof(out), 1, 1, nullptr));
    EXPECT_STREQ("s3://bucket/base/f?region=eu", out);

    // Sources and destination: the root applies on the side that owns the files.
    set_sources({"/one", "/two"});
    set_dest("/d");
    ASSERT_EQ(0, vrel_ds_session_dest_to(s_, out, sizeof(out), 1, nullptr));
    EXPECT_STREQ("s3://bucket/base/d?region=eu", out);
    ASSERT_EQ(0, vrel_ds_session_source_to(s_, out, sizeof(out), 1, 1, nullptr));
    EXPECT_STREQ("/two", out);
    EXPECT_EQ(ERANGE, vrel_ds_session_source_to(s_, out, sizeof(out), 2, 1, nullptr));
    EXPECT_EQ(EBUFFER, vrel_ds_session_path_to(s_, out, "/a/long/path", 8, 1, 0, nullptr));
}

/* URIs in log lines lose their credentials and query. */
TEST_F(DsDocroot, LogLinesHideCredentials) {
    char buf[128];
    EXPECT_STREQ("/a/b", vrel_ds_path_for_log("/a/b", buf, sizeof(buf)));
    EXPECT_STREQ("s3://bucket/dir/x",
                 vrel_ds_path_for_log("s3://key:secret@bucket/dir/x?sig=zzz", buf, sizeof(buf)));
    EXPECT_STREQ("s3://(hidden)",
                 vrel_ds_path_for_log("s3://key:secret@bad host/x", buf, sizeof(buf)));
    EXPECT_STREQ("(null)", vrel_ds_path_for_log(nullptr, buf, sizeof(buf)));

    zvtest::LogCapture logs;
    set_docroot("s3://key:secret@bucket/dir?sig=zzz");
    direction(VREL_DIR_RECV);
    s_->docroot_uri = strdup(engine_.docroot);
    EXPECT_EQ(EACCES, vrel_ds_validate_local_file(s_, "/../../other", 0));
    EXPECT_TRUE(logs.contains("Falls outside docroot (s3://bucket/dir)"));
    EXPECT_EQ(0, zv_path_within_docroot("s3://a:secret@bucket/dir/x", "s3://bad host/dir"));
    EXPECT_TRUE(logs.contains("to init uri object with 's3://(hidden)'"));
    for (const std::string &line : logs.lines()) {
        EXPECT_EQ(std::string::npos, line.find("secret")) << line;
        EXPECT_EQ(std::string::npos, line.find("zzz")) << line;
    }
}

/*
 * Checks how a session's data paths, sources and destination are written out as text, and how an
 * installed hook table changes that. The tests put heap strings straight into a session's
 * definition and docroot, call the service functions, and compare the buffer and the return code.
 * The direction given to the session decides which end gets the local root. The hook table is set
 * without naming a session, so it outlives the session under test and has to be cleared by the
 * test that installs it.
 */
#include "vrel_svc_hooks.h"

#include <gtest/gtest.h>

#include <string>

#include "support/svc_session_fixture.h"
#include "zv_errors.h"

namespace {

using zvtest::SvcSession;

// A failure comes back as its code in angle brackets, which no expected path looks like, so a
// failed comparison prints the code. The buffer is read only when the call returned 0.
std::string path_to(vrel_session_t *s, const char *path, int flags, int apply_root) {
    char out[256];
    int rc = vrel_svc_path_to(s, out, path, sizeof(out), flags, apply_root, nullptr);
    return rc == 0 ? std::string(out) : "<" + std::to_string(rc) + ">";
}

TEST(SvcHooks, PlainDataPaths) {
    SvcSession ts(VREL_DIR_SEND);
    EXPECT_EQ(path_to(ts.s, "/a/b", VREL_PATH_F_ROOT, 1), "/a/b");
    ts.ds->docroot_uri = strdup("/root");
    // Root and path meet in exactly one slash, whether the path brings two, one or none, and an
    // empty path still gives "/root/".
    EXPECT_EQ(path_to(ts.s, "//a/b", VREL_PATH_F_ROOT, 1), "/root/a/b");
    EXPECT_EQ(path_to(ts.s, "", VREL_PATH_F_ROOT, 1), "/root/");
    EXPECT_EQ(path_to(ts.s, "/a", 0, 1), "/a");                // no flags: as given
    EXPECT_EQ(path_to(ts.s, "/a", VREL_PATH_F_ROOT, 0), "/a"); // root not asked for
    free(ts.ds->docroot_uri);
    ts.ds->docroot_uri = strdup("/root/");
    EXPECT_EQ(path_to(ts.s, "a", VREL_PATH_F_ROOT, 1), "/root/a");
    // A URI root is left to the storage layer's own data paths.
    free(ts.ds->docroot_uri);
    ts.ds->docroot_uri = strdup("s3://bucket");
    EXPECT_EQ(path_to(ts.s, "/a", VREL_PATH_F_ROOT, 1), "/a");
    free(ts.ds->docroot_uri);
    ts.ds->docroot_uri = nullptr;

    // A URL is shown without its password.
    std::string shown = path_to(ts.s, "s3://user:secret@host/p", 0, 0);
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("user@host/p"), std::string::npos) << shown;

    // Appending at a position, and cutting.
    char out[16] = "ab";
    // The position is read and written: text starts at index 2, behind "ab", and 3 characters
    // later it holds 5, the index of the terminator.
    size_t pos = 2;
    EXPECT_EQ(vrel_svc_path_to(ts.s, out, "/cd", sizeof(out), 0, 0, &pos), 0);
    EXPECT_STREQ(out, "ab/cd");
    EXPECT_EQ(pos, 5u);
    // The path has 17 characters and the buffer 16 bytes, so it cannot fit even from index 0.
    EXPECT_EQ(vrel_svc_path_to(ts.s, out, "/0123456789abcdef", sizeof(out), 0, 0, nullptr),
              EBUFFER);
    // Position 16 is already the end of the buffer, which leaves no byte for the terminator.
    EXPECT_EQ(vrel_svc_path_to(ts.s, out, "/a", sizeof(out), 0, 0, &(pos = 16)), EBUFFER);
}

TEST(SvcHooks, SourcesAndDestination) {
    SvcSession tx(VREL_DIR_SEND), rx(VREL_DIR_RECV);
    // Both sessions get the same definition, so the direction alone explains the different results
    // below.
    for (SvcSession *ts : {&tx, &rx}) {
        ts->ds->docroot_uri = strdup("/root");
        ts->s->def->dest = strdup("/in");
        ts->s->def->chunks[0].paths = static_cast<char **>(calloc(3, sizeof(char *)));
        ts->s->def->chunks[0].paths[0] = strdup("/c0");
        ts->s->def->chunks[0].paths[1] = strdup("/c1");
        ts->s->def->chunks[0].count = 2;
    }
    char out[64];
    EXPECT_EQ(vrel_svc_source_count(tx.s), 2u);
    EXPECT_EQ(vrel_svc_source_to(tx.s, out, sizeof(out), 1, VREL_PATH_F_ROOT, nullptr), 0);
    EXPECT_STREQ(out, "/root/c1"); // a sender's sources are here
    // Index 2 equals the count, the first one out of range.
    EXPECT_EQ(vrel_svc_source_to(tx.s, out, sizeof(out), 2, VREL_PATH_F_ROOT, nullptr), ERANGE);
    EXPECT_EQ(vrel_svc_dest_to(tx.s, out, sizeof(out), VREL_PATH_F_ROOT, nullptr), 0);
    EXPECT_STREQ(out, "/in");
    EXPECT_EQ(vrel_svc_source_to(rx.s, out, sizeof(out), 0, VREL_PATH_F_ROOT, nullptr), 0);
    EXPECT_STREQ(out, "/c0");
    EXPECT_EQ(vrel_svc_dest_to(rx.s, out, sizeof(out), VREL_PATH_F_ROOT, nullptr), 0);
    EXPECT_STREQ(out, "/root/in"); // a receiver's destination is here

    // The working source list takes the place of the chunk.
    char w[] = "/w";
    char *list[] = {w};
    tx.s->src_paths = list;
    tx.s->src_count = 1;
    EXPECT_EQ(vrel_svc_source_count(tx.s), 1u);
    EXPECT_EQ(vrel_svc_source_to(tx.s, out, sizeof(out), 0, VREL_PATH_F_ROOT, nullptr), 0);
    EXPECT_STREQ(out, "/root/w");
    // The list and its string live on this stack frame, so the session must drop them before it is
    // destroyed.
    tx.s->src_paths = nullptr;
    tx.s->src_count = 0;
}

TEST(SvcHooks, InstalledSlotsTakeOver) {
    vrel_svc_hooks_t h = {};
    h.path_to = [](vrel_session_t *, char *out, const char *path, size_t size, int, int, size_t *) {
        snprintf(out, size, "pvcl:%s", path);
        return 0;
    };
    vrel_svc_set_hooks(&h);
    vrel_svc_hooks_t got;
    vrel_svc_get_hooks(&got);
    // Only one slot was filled; the rest of the table stays null.
    EXPECT_EQ(got.path_to, h.path_to);
    EXPECT_EQ(got.source_to, nullptr);
    SvcSession ts(VREL_DIR_RECV);
    ts.s->def->dest = strdup("/in");
    char out[64];
    // The destination call goes through the installed path slot although its own slot is empty,
    // which the prefix shows.
    EXPECT_EQ(vrel_svc_dest_to(ts.s, out, sizeof(out), VREL_PATH_F_ROOT, nullptr), 0);
    EXPECT_STREQ(out, "pvcl:/in");
    vrel_svc_set_hooks(nullptr);
    vrel_svc_get_hooks(&got);
    EXPECT_EQ(got.path_to, nullptr);
    EXPECT_EQ(vrel_svc_dest_to(ts.s, out, sizeof(out), VREL_PATH_F_ROOT, nullptr), 0);
    EXPECT_STREQ(out, "/in");
}

} // namespace

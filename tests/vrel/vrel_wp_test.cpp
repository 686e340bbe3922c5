// Destination rules and wire paths: the facts-to-action table, the action
// messages, source-to-wire paths, sender and receiver preparation on a real
// tree (asked locally and through a local-file storage instance), and
// wire-to-destination paths, hostile ones included.
#include "vrel_wp.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pvcl.h"
#include "pvcl_direct.h"
#include "support/temp_dir.h"
#include "support/uac_user_fixture.h"
#include "vrel_error.h"
#include "zv_errors.h"
#include "zv_path.h"

namespace {

// ---- Pure rules --------------------------------------------------------------

TEST(VrelWpRules, FactsWordPicksTheActionOfTheTable) {
    // Row r holds facts 16*r .. 16*r+15.
    const int expected[4][16] = {
        {5, 2, 5, 2, 1, 2, 3, 2, 6, 6, 6, 6, 1, 4, 4, 4},
        {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 0, 0, 0, 0},
        {5, 2, 6, 6, 5, 2, 6, 6, 6, 6, 6, 6, 4, 4, 6, 6},
        {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 0, 0, 6, 6},
    };
    // The word is a sum of six yes/no bits, so 0 to 63 covers all combinations. Facts 37 falls in
    // row 37 / 16 = 2, column 37 % 16 = 5, which holds action 2. The function and the raw table
    // are checked against the same expectation, so neither can drift from the other.
    for (unsigned facts = 0; facts < 64; facts++) {
        EXPECT_EQ(vrel_wp_decide(facts), expected[facts / 16][facts % 16]) << "facts " << facts;
        EXPECT_EQ(g_action_table[facts], expected[facts / 16][facts % 16]) << "facts " << facts;
    }
    // A word outside six bits is no combination the table knows.
    EXPECT_EQ(vrel_wp_decide(64), VREL_WP_FAIL_INVALID_FACTS);
    // All bits set includes the six known ones, so masking the word down to its low bits would
    // wrongly find an entry for 63. The range must be tested on the whole word before the table is
    // indexed.
    EXPECT_EQ(vrel_wp_decide(~0u), VREL_WP_FAIL_INVALID_FACTS);
}

// Actions 0 to 3 let the transfer go on: they return 0 and write nothing. Actions 4 to 6 each
// return their own nonzero code and name the destination in the message.
TEST(VrelWpRules, ActionFunctionsReturnTheirCodeAndMessage) {
    struct row {
        int action;
        int code;
        const char *message; // NULL: the buffer stays as it was
    };
    const row rows[] = {
        {0, 0, nullptr},
        {1, 0, nullptr},
        {2, 0, nullptr},
        {3, 0, nullptr},
        {4, 65, "Destination must be a directory: /in/x"},
        {5, 64, "Destination directory does not exist: /in/x"},
        {6, 29, "Internal error processing destination path: /in/x"},
    };
    vrel_session_path_context_t ctx = {};
    snprintf(ctx.dst, sizeof(ctx.dst), "/in/x");
    for (const row &r : rows) {
        vrel_wp_action_fn_t fn = vrel_wp_action_function(r.action);
        ASSERT_NE(fn, nullptr) << r.action;
        EXPECT_EQ(fn, g_action_function_table[r.action]);
        // The buffer starts with known text because an empty one could not tell "nothing written"
        // from "an empty message written". For actions 0 to 3 this text has to survive the call.
        char err[256] = "untouched";
        EXPECT_EQ(fn(&ctx, err, sizeof(err)), r.code) << r.action;
        EXPECT_STREQ(err, r.message ? r.message : "untouched") << r.action;
        // The message is optional. A null buffer of size zero must neither be written to nor
        // change the returned code.
        EXPECT_EQ(fn(&ctx, nullptr, 0), r.code) << "no buffer, action " << r.action;
    }
    // An action outside 0 to 6 gives no function, on either side of the range. A caller has to
    // test for null before calling the result.
    EXPECT_EQ(vrel_wp_action_function(7), nullptr);
    EXPECT_EQ(vrel_wp_action_function(-1), nullptr);
    EXPECT_EQ(vrel_wp_action_create_destination_dir(&ctx, nullptr, 0), 0);
    EXPECT_EQ(vrel_wp_action_place_contents_under_destination_dir(&ctx, nullptr, 0), 0);
}

// An empty destination and a null context print the same "(empty)" placeholder. A message that
// does not fit is shortened without changing the returned code, and a multi-byte character is kept
// whole or dropped whole.
TEST(VrelWpRules, MessagesShowAnEmptyDestinationAndAreCutOnWholeCharacters) {
    vrel_session_path_context_t ctx = {};
    char err[128];
    EXPECT_EQ(vrel_wp_action_fail_destination_does_not_exist(&ctx, err, sizeof(err)), 64);
    EXPECT_STREQ(err, "Destination directory does not exist: (empty)");
    EXPECT_EQ(vrel_wp_action_fail_invalid_facts(nullptr, err, sizeof(err)), 29);
    EXPECT_STREQ(err, "Internal error processing destination path: (empty)");

    // "Destination must be a directory: " is 33 bytes; the 2-byte e-acute starts at byte 33.
    snprintf(ctx.dst, sizeof(ctx.dst), "\xc3\xa9t\xc3\xa9");
    // 33 bytes of text, 2 for the first e-acute and 1 for the terminator fill the 36 exactly, so
    // the cut falls cleanly before the "t".
    char fits[36];
    EXPECT_EQ(vrel_wp_action_fail_destination_is_file(&ctx, fits, sizeof(fits)), 65);
    EXPECT_STREQ(fits, "Destination must be a directory: \xc3\xa9");
    // One byte less leaves room for just half of the e-acute. Keeping that half would end the
    // message in invalid UTF-8, so the result stops after the 33 bytes of text.
    char half[35];
    EXPECT_EQ(vrel_wp_action_fail_destination_is_file(&ctx, half, sizeof(half)), 65);
    EXPECT_STREQ(half, "Destination must be a directory: ");
}

// Action 1 places one file under a new or existing name, so the directory to work in is the
// parent, "/in" here. The other actions treat the destination itself as the place to work in.
TEST(VrelWpRules, EffectiveDestinationIsTheParentOnlyForASingleFile) {
    vrel_session_path_context_t ctx = {};
    snprintf(ctx.dst, sizeof(ctx.dst), "/in/new.txt");
    snprintf(ctx.parent, sizeof(ctx.parent), "/in");
    for (int action = 0; action < VREL_WP_ACTION_COUNT; action++) {
        ctx.action = action;
        char buf[64] = "";
        EXPECT_EQ(vrel_wp_receiver_set_effective_destination(&ctx, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, action == 1 ? "/in" : "/in/new.txt") << action;
        EXPECT_EQ(vrel_wp_effective_destination_is_parent(action), action == 1 ? 1 : 0);
    }
    // The loop has left the last action in the context, so the full "/in/new.txt" is wanted here
    // and cannot fit. With action 1 the answer would be "/in", which with its terminator fits
    // these 4 bytes exactly.
    char cut[4];
    EXPECT_EQ(vrel_wp_receiver_set_effective_destination(&ctx, cut, sizeof(cut)), EBUFFER);
    EXPECT_EQ(vrel_wp_receiver_set_effective_destination(nullptr, cut, sizeof(cut)), EINVAL);
    EXPECT_EQ(vrel_wp_receiver_set_effective_destination(&ctx, cut, 0), EINVAL);
}

TEST(VrelWpRules, WildcardsAndSourceBases) {
    struct row {
        const char *path;
        // The wildcard test looks at the raw text and does not judge the path: "a\n*" counts as a
        // wildcard here although no base can be made from it.
        int wildcard;
        const char *base; // vrel_canonical_source_path; NULL: fails
    };
    const row rows[] = {
        {"/a/b/*.txt", 1, "/a/b"}, {"/a/*/c/x", 1, "/a"}, {"/a/b/x*", 1, "/a/b"},
        {"*.txt", 1, "."},         {"/*", 1, "/"},        {"/a/./b//c/", 0, "/a/b/c"},
        {"a/b/../c", 0, "a/c"},    {"/", 0, "/"},         {".", 0, "."},
        {"a\nb", 0, nullptr},      {"a\n*", 1, nullptr},
    };
    for (const row &r : rows) {
        EXPECT_EQ(vrel_path_has_wildcard(r.path), r.wildcard) << r.path;
        char buf[64] = "junk";
        // Success is 0 here, while vrel_path_without_wildcard returns the length of what it wrote.
        // The two results must not be handled alike.
        int rc = vrel_canonical_source_path(r.path, buf, sizeof(buf));
        if (r.base) {
            EXPECT_EQ(rc, 0) << r.path;
            EXPECT_STREQ(buf, r.base) << r.path;
        } else {
            EXPECT_EQ(rc, -1) << r.path;
        }
    }
    char buf[64];
    // The result is the length of the directory part: "/a/b" has 4 characters. An empty or null
    // path gives -1.
    EXPECT_EQ(vrel_path_without_wildcard("/a/b/x*.txt", buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "/a/b");
    EXPECT_EQ(vrel_path_without_wildcard("", buf, sizeof(buf)), -1);
    EXPECT_EQ(vrel_path_without_wildcard(nullptr, buf, sizeof(buf)), -1);
    // This input has ZV_PATH_MAX characters and leaves no room for a terminator within that limit.
    // Its directory would be a mere ".", so it is the length of the input that fails it and not
    // the size of the output buffer.
    EXPECT_EQ(vrel_path_without_wildcard(std::string(ZV_PATH_MAX - 1, 'a').append("*").c_str(), buf,
                                         sizeof(buf)),
              -1);
    // The longest that is held has its folder, whatever its length.
    EXPECT_EQ(
        vrel_path_without_wildcard(
            std::string("/b/").append(ZV_PATH_MAX - 5, 'a').append("*").c_str(), buf, sizeof(buf)),
        2);
    EXPECT_STREQ(buf, "/b");
    EXPECT_EQ(vrel_path_has_wildcard(nullptr), 0);

    const char *one[] = {"/a", nullptr};
    const char *two[] = {"/a", "/b", nullptr};
    const char *wild[] = {"/a/*", nullptr};
    const char *none[] = {nullptr};
    EXPECT_EQ(vrel_more_than_one_source(one), 0);
    EXPECT_EQ(vrel_more_than_one_source(two), 1);
    // A single wildcard counts as several sources whatever it matches, because it may expand to
    // more than one item. The lists end at a null entry, and an empty or null list counts as not
    // more than one.
    EXPECT_EQ(vrel_more_than_one_source(wild), 1);
    EXPECT_EQ(vrel_more_than_one_source(none), 0);
    EXPECT_EQ(vrel_more_than_one_source(nullptr), 0);
}

TEST(VrelWpRules, SourcePathsTravelRelativeToTheirParentOrWildcardDirectory) {
    struct row {
        const char *source;
        const char *local;
        const char *wire; // NULL: refused with -1
    };
    const row rows[] = {
        // The source item's own name travels.
        {"/data/dir", "/data/dir/sub/f", "dir/sub/f"},
        {"/data/dir/", "/data/dir/sub/f", "dir/sub/f"},
        {"/data/dir", "/data/dir", "dir"},
        {"/data/f", "/data/f", "f"},
        {"dir", "dir/sub/f", "dir/sub/f"},
        {"/", "/etc/f", "etc/f"},
        {".", "sub/f", "sub/f"},
        // A wildcard's directory is the base; the matches travel below it.
        {"/data/*.txt", "/data/a.txt", "a.txt"},
        {"/data/*/x", "/data/d1/x", "d1/x"},
        {"*.txt", "a.txt", "a.txt"},
        // A path that does not continue the source gives no wire path.
        {"/data/dir", "/data/directory/f", nullptr},
        {"/data/dir", "/data", nullptr},
        {"/data/dir", "/other/dir/f", nullptr},
        {"/data/*.txt", "/dat", nullptr},
        {"a\nb", "a\nb/f", nullptr},
    };
    for (const row &r : rows) {
        char buf[64] = "junk";
        int n = vrel_source_to_wire_path(r.source, r.local, buf, sizeof(buf));
        if (r.wire) {
            // On success the return value is the length of the wire path without its terminator.
            EXPECT_EQ(n, static_cast<int>(strlen(r.wire))) << r.source << " " << r.local;
            EXPECT_STREQ(buf, r.wire) << r.source << " " << r.local;
        } else {
            EXPECT_EQ(n, -1) << r.source << " " << r.local;
        }
    }
    // "dir/sub/f" needs 10 bytes with its terminator. A result that does not fit is an error and
    // leaves the buffer empty, so a shortened name can never be sent by mistake.
    char small[5];
    EXPECT_EQ(vrel_source_to_wire_path("/data/dir", "/data/dir/sub/f", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(vrel_source_to_wire_path(nullptr, "/x", small, sizeof(small)), -1);
}

// ---- On a real tree ---------------------------------------------------------------------
//
// The docroot R holds in/ with dir/ (a directory) and file.txt (a file).
// The user's docroot list shows R as "/". Every case runs twice: asked of
// the local file system, and through a local-file storage instance serving R.

class VrelWp : public zvtest::UserSetTest {
protected:
    // The "secret" directory lies in a second tree that no docroot list shows. The link test
    // points links at it to check that nothing gets out of R.
    void SetUp() override {
        UserSetTest::SetUp();
        root_.write("in/file.txt", "x");
        root_.write("in/dir/keep", "x");
        ASSERT_EQ(mkdir(outside_.join("secret").c_str(), 0700), 0);
    }
    // The test gives back what its helpers created before the base fixture is torn down. A list
    // may be null when building it failed, hence the check.
    void TearDown() override {
        for (pvcl_t *&p : instances_)
            pvcl_dispose(&p);
        for (auto *l : lists_)
            if (l)
                object_destroy(l);
        UserSetTest::TearDown();
    }
    // The docroot list of the <path> elements |paths| (XML).
    zv_uac_docroot_option_set_t *list(const std::string &paths) {
        // The user configuration is loaded afresh on each call, so one test can hold several lists
        // with different docroots. A configuration that does not load gives null, which the tests
        // assert on before using the list.
        zv_uac_conf_file_set_t *set =
            load("<file_system><access><paths>" + paths + "</paths></access></file_system>");
        if (!set)
            return nullptr;
        auto *head = create_object_zv_uac_docroot_option_set_list_from_user_node(
            nullptr, zv_uac_conf_file_set_get_root_set(set), tree({}), nullptr);
        // The fixture keeps the head and destroys it in TearDown, so tests must not destroy the
        // lists they receive.
        lists_.push_back(head);
        return head;
    }
    static std::string path(const std::string &absolute, const std::string &show_as,
                            const std::string &more = "") {
        return "<path><absolute>" + absolute + "</absolute><show_as>" + show_as + "</show_as>" +
               more + "</path>";
    }
    // R shown as "/".
    zv_uac_docroot_option_set_t *root_list() { return list(path(root_.path(), "/")); }
    // A local-file storage instance whose docroot is |docroot|.
    pvcl_t *storage(const std::string &docroot) {
        pvcl_init_params_t p = {};
        p.docroot = docroot.c_str();
        pvcl_t *pvcl = nullptr;
        // This has to be EXPECT: the fatal ASSERT macros return without a value and do not compile
        // in a function that returns a pointer.
        EXPECT_EQ(pvcl_create(&pvcl, pvcl_direct_init, &p, nullptr), 0);
        instances_.push_back(pvcl);
        return pvcl;
    }
    // No instance, then one serving R.
    std::vector<pvcl_t *> both_ways() { return {nullptr, storage(root_.path())}; }
    static const char *way(pvcl_t *pvcl) { return pvcl ? "storage" : "local"; }

    zvtest::TempDir root_;
    zvtest::TempDir outside_;

private:
    std::vector<zv_uac_docroot_option_set_t *> lists_;
    std::vector<pvcl_t *> instances_;
};

struct receiver_case {
    const char *name;
    const char *dst;
    // "/" and the empty string make the destination its own parent. With null or another value
    // such as "in", the parent is the directory above the destination, so "/in" has the parent
    // "/".
    const char *requested; // NULL: none given
    int dst_flag;
    // Whether the source is a directory is what the receiver is told, not what it looks up. The
    // source lists below name paths under "/src", which the test tree does not hold.
    int src_dir;
    int sources; // 1 plain, 2 two sources, 3 one wildcard
    // The sum of 1 for the directory flag, 2 for a directory source, 4 for an existing parent, 8
    // for an existing destination, 16 for a destination that is a directory, and 32 for more than
    // one source. A single file sent to "/in/dir" gives 4 + 8 + 16 = 28, and two sources sent to
    // the missing "/in/copy" give 32 + 4 = 36.
    unsigned facts;
    int action;
    // The code can be nonzero although the action is a permitted one. For "/in/file.txt/x" the
    // parent exists, so the facts are 4 and the action is 1, but that parent is a file and the
    // check still ends with 65.
    int code;
    const char *message; // "" when none is written
    const char *parent;
    // The parent for action 1 and the destination for the others, filled in even when the check
    // fails.
    const char *effective;
};

const char *const kOne[] = {"/src/f", nullptr};
const char *const kTwo[] = {"/src/a", "/src/b", nullptr};
const char *const kWild[] = {"/src/*.txt", nullptr};

const char *const *sources_of(int kind) {
    // Any kind other than 1 or 2 gives the wildcard list.
    return kind == 1 ? kOne : kind == 2 ? kTwo : kWild;
}

TEST_F(VrelWp, ReceiverFactsActionsAndChecksOnARealTree) {
    const receiver_case cases[] = {
        {"file to a new name", "/in/new.txt", nullptr, 0, 0, 1, 4, 1, 0, "", "/in", "/in"},
        {"file over an existing file", "/in/file.txt", nullptr, 0, 0, 1, 12, 1, 0, "", "/in",
         "/in"},
        {"file into an existing directory", "/in/dir", nullptr, 0, 0, 1, 28, 0, 0, "", "/in",
         "/in/dir"},
        {"directory to a new name", "/in/copy", nullptr, 0, 1, 1, 6, 3, 0, "", "/in", "/in/copy"},
        {"directory into an existing directory", "/in/dir", nullptr, 0, 1, 1, 30, 0, 0, "", "/in",
         "/in/dir"},
        {"directory over a file", "/in/file.txt", nullptr, 0, 1, 1, 14, 4, 65,
         "Destination must be a directory: /in/file.txt", "/in", "/in/file.txt"},
        {"two sources to a missing directory", "/in/copy", nullptr, 0, 0, 2, 36, 5, 64,
         "Destination directory does not exist: /in/copy", "/in", "/in/copy"},
        {"two sources, directory asked for", "/in/copy", nullptr, 1, 0, 2, 37, 2, 0, "", "/in",
         "/in/copy"},
        {"wildcard to a missing directory", "/in/copy", nullptr, 0, 0, 3, 36, 5, 64,
         "Destination directory does not exist: /in/copy", "/in", "/in/copy"},
        {"wildcard over a file", "/in/file.txt", nullptr, 0, 0, 3, 44, 4, 65,
         "Destination must be a directory: /in/file.txt", "/in", "/in/file.txt"},
        {"directory flag over a file", "/in/file.txt", nullptr, 1, 0, 1, 13, 4, 65,
         "Destination must be a directory: /in/file.txt", "/in", "/in/file.txt"},
        {"missing parent", "/in/nope/x", nullptr, 0, 0, 1, 0, 5, 64,
         "Destination directory does not exist: /in/nope/x", "/in/nope", "/in/nope/x"},
        {"missing parent, directory asked for", "/in/nope/x", nullptr, 1, 0, 1, 1, 2, 0, "",
         "/in/nope", "/in/nope/x"},
        {"parent is a file", "/in/file.txt/x", nullptr, 0, 0, 1, 4, 1, 65,
         "Destination must be a directory: /in/file.txt/x", "/in/file.txt", "/in/file.txt"},
        {"requested root keeps the destination as parent", "/in", "/", 0, 0, 1, 28, 0, 0, "", "/in",
         "/in"},
        {"requested empty keeps the destination as parent", "/in", "", 0, 0, 1, 28, 0, 0, "", "/in",
         "/in"},
        {"other request takes the parent", "/in", "in", 0, 0, 1, 28, 0, 0, "", "/", "/in"},
    };
    zv_uac_docroot_option_set_t *docroots = root_list();
    ASSERT_NE(docroots, nullptr);
    for (pvcl_t *pvcl : both_ways()) {
        for (const receiver_case &c : cases) {
            SCOPED_TRACE(std::string(way(pvcl)) + ": " + c.name);
            vrel_session_path_context_t ctx = {};
            char err[256] = "";
            // One call fills the context, decides the action, sets the effective destination and
            // runs the check. The context stays readable after a failed check, so the fields below
            // are compared for failing cases too.
            int rc = vrel_receiver_prepare_session_path_context(
                pvcl, &ctx, c.dst_flag, c.src_dir, docroots, sources_of(c.sources), c.dst,
                c.requested, err, sizeof(err));
            // The facts are gathered again from the prepared context. They still match because
            // preparation creates nothing: after action 2 the directory "/in/copy" is still
            // missing, and later cases and the second pass over the table depend on that.
            EXPECT_EQ(vrel_wp_receiver_gather_facts(&ctx), c.facts);
            EXPECT_EQ(ctx.action, c.action);
            EXPECT_EQ(rc, c.code);
            // The buffer was empty before the call, so an empty result means that no message was
            // written.
            EXPECT_STREQ(err, c.message);
            EXPECT_STREQ(ctx.parent, c.parent);
            EXPECT_STREQ(ctx.effective_dst, c.effective);
            EXPECT_EQ(ctx.pvcl, pvcl);
        }
    }
}

TEST_F(VrelWp, PathsNoDocrootMapsCountAsAbsent) {
    // Only R/in is shown (as "/data"), and R/in/file.txt as "/f": "/" maps nothing.
    zv_uac_docroot_option_set_t *docroots =
        list(path(root_.join("in"), "/data") + path(root_.join("in/file.txt"), "/f"));
    ASSERT_NE(docroots, nullptr);
    struct row {
        const char *dst;
        // "/data" exists and is a directory, but its parent "/" is not shown, which gives 8 + 16 =
        // 24. An existing destination without a parent has entry 6 in the table, hence code 29.
        // The file "/f" gives 8 and ends the same way. An unmapped path such as "/elsewhere/x"
        // gives 0, action 5 and code 64.
        unsigned facts;
        int code;
        const char *message;
    };
    const row rows[] = {
        {"/data/file.txt", 12, 0, ""},
        {"/data/new", 4, 0, ""},
        // The destinations exist, their parent "/" is not shown: impossible facts.
        {"/data", 24, 29, "Internal error processing destination path: /data"},
        {"/f", 8, 29, "Internal error processing destination path: /f"},
        {"", 0, 64, "Destination directory does not exist: (empty)"},
        {"/elsewhere/x", 0, 64, "Destination directory does not exist: /elsewhere/x"},
    };
    for (const row &r : rows) {
        vrel_session_path_context_t ctx = {};
        char err[256] = "";
        EXPECT_EQ(vrel_receiver_prepare_session_path_context(nullptr, &ctx, 0, 0, docroots, kOne,
                                                             r.dst, nullptr, err, sizeof(err)),
                  r.code)
            << r.dst;
        EXPECT_EQ(vrel_wp_receiver_gather_facts(&ctx), r.facts) << r.dst;
        EXPECT_STREQ(err, r.message) << r.dst;
    }
}

TEST_F(VrelWp, StorageInstanceIsAskedInsteadOfTheLocalFileSystem) {
    // The instance serves another tree than the one the list maps locally.
    zvtest::TempDir other;
    other.write("only_here/keep", "x");
    pvcl_t *pvcl = storage(other.path());
    zv_uac_docroot_option_set_t *docroots = root_list();
    ASSERT_NE(docroots, nullptr);
    vrel_session_path_context_t ctx = {};
    // This step alone fills the context, without deciding an action or running the check, so the
    // facts can be asked for directly afterwards.
    ASSERT_EQ(vrel_receiver_initialize_session_path_context(pvcl, &ctx, 0, 0, docroots, kOne,
                                                            "/only_here", nullptr),
              0);
    EXPECT_EQ(vrel_wp_receiver_gather_facts(&ctx), 28u);
    // The instance in the context selects who is asked. With it removed, the same context looks in
    // R, where "only_here" is missing but the parent "/" exists, so 28 drops to 4.
    ctx.pvcl = nullptr;
    EXPECT_EQ(vrel_wp_receiver_gather_facts(&ctx), 4u);

    // A docroot shown below "/" hands the instance the path below its absolute root.
    zv_uac_docroot_option_set_t *shown = list(path(root_.join("in"), "/data"));
    ASSERT_NE(shown, nullptr);
    // The instance serves R/in itself, so "/data/dir" has to reach it as "/dir". Passing the shown
    // path on unchanged would find nothing.
    pvcl_t *in = storage(root_.join("in"));
    vrel_session_path_context_t dctx = {};
    ASSERT_EQ(vrel_receiver_initialize_session_path_context(in, &dctx, 0, 0, shown, kOne,
                                                            "/data/dir", nullptr),
              0);
    EXPECT_EQ(vrel_wp_receiver_gather_facts(&dctx), 28u);
    // These calls take paths as the instance knows them, without the "/data" prefix.
    EXPECT_EQ(vrel_wp_destination_is_dir(&dctx, "/dir"), 1);
    EXPECT_EQ(vrel_wp_destination_exists(&dctx, "/file.txt"), 1);
    // The argument is the parent itself and not a path whose parent is sought: the directory above
    // "/nope" exists, yet the answer is 0.
    EXPECT_EQ(vrel_wp_destination_parent_exists(&dctx, "/nope"), 0);
    EXPECT_EQ(vrel_wp_destination_exists(&dctx, nullptr), 0);
}

TEST_F(VrelWp, PreparationRefusesMissingSourcesDocrootsAndBadDestinations) {
    zv_uac_docroot_option_set_t *docroots = root_list();
    ASSERT_NE(docroots, nullptr);
    const char *const empty[] = {nullptr};
    // One character less than the buffer size still fits with its terminator. One more is refused
    // with 84 and not shortened, since a shortened path would name another place.
    const std::string longest(VREL_WP_PATH_SIZE - 1, 'a');
    const std::string too_long(VREL_WP_PATH_SIZE, 'a');
    struct row {
        const char *name;
        const char *const *sources;
        zv_uac_docroot_option_set_t *docroots;
        const char *dst;
        int code;
    };
    const row rows[] = {
        {"no list", nullptr, docroots, "/in", 62},
        {"empty list", empty, docroots, "/in", 62},
        {"no docroots", kOne, nullptr, "/in", 51},
        {"no destination", kOne, docroots, nullptr, 84},
        {"destination too long", kOne, docroots, too_long.c_str(), 84},
    };
    for (const row &r : rows) {
        vrel_session_path_context_t s = {};
        // Sender and receiver return the same codes for the same faults: 62 for missing sources,
        // 51 for missing docroots and 84 for a destination that is null or too long.
        EXPECT_EQ(vrel_sender_prepare_session_path_context(&s, 0, r.docroots, r.sources, r.dst),
                  r.code)
            << "sender: " << r.name;
        vrel_session_path_context_t c = {};
        char err[64] = "";
        EXPECT_EQ(vrel_receiver_prepare_session_path_context(
                      nullptr, &c, 0, 0, r.docroots, r.sources, r.dst, nullptr, err, sizeof(err)),
                  r.code)
            << "receiver: " << r.name;
        // These refusals come before any action is chosen, and they leave the message buffer as it
        // was. The caller has just the code to go by.
        EXPECT_STREQ(err, "") << r.name;
    }
    vrel_session_path_context_t ctx = {};
    EXPECT_EQ(vrel_sender_prepare_session_path_context(&ctx, 1, docroots, kOne, longest.c_str()),
              0);
    EXPECT_EQ(ctx.dst, longest);
    EXPECT_EQ(ctx.dst_is_dir, 1);
    // A missing context has its own code, 114, in sender preparation, receiver preparation and the
    // check alike.
    EXPECT_EQ(vrel_sender_prepare_session_path_context(nullptr, 0, docroots, kOne, "/in"), 114);
    EXPECT_EQ(vrel_receiver_prepare_session_path_context(nullptr, nullptr, 0, 0, docroots, kOne,
                                                         "/in", nullptr, nullptr, 0),
              114);
    EXPECT_EQ(vrel_receiver_check_session_path_context(nullptr, nullptr, 0), 114);
    // 9 is outside the known actions 0 to 6. The check has no function to call for it and gives
    // 29, the code that impossible facts also get.
    ctx.action = 9;
    char err[128];
    EXPECT_EQ(vrel_receiver_check_session_path_context(&ctx, err, sizeof(err)), 29);
}

TEST_F(VrelWp, SenderLearnsWhetherTheTargetMustBeADirectory) {
    zv_uac_docroot_option_set_t *docroots = root_list();
    // Restricted: nothing below R/in/dir is shown.
    zv_uac_docroot_option_set_t *restricted =
        list(path(root_.path(), "/",
                  "<restrictions><restriction>!*/dir*</restriction>"
                  "</restrictions>"));
    ASSERT_NE(docroots, nullptr);
    ASSERT_NE(restricted, nullptr);
    const char *const dir[] = {"/in/dir", nullptr};
    const char *const file[] = {"/in/file.txt", nullptr};
    const char *const missing[] = {"/in/missing", nullptr};
    const char *const wild[] = {"/in/*.txt", nullptr};
    // Naming the same file twice still counts as two sources: the entries are counted, not
    // compared.
    const char *const two[] = {"/in/file.txt", "/in/file.txt", nullptr};
    struct row {
        const char *name;
        const char *const *sources;
        zv_uac_docroot_option_set_t *docroots;
        // 1 when a lone source is a directory, when there are several sources, or when there is a
        // wildcard. A source that is missing, or that the docroot list does not show, counts as no
        // directory and is not an error at this point.
        int must_be_dir;
    };
    const row rows[] = {
        {"directory", dir, docroots, 1},   {"file", file, docroots, 0},
        {"missing", missing, docroots, 0}, {"wildcard", wild, docroots, 1},
        {"two sources", two, docroots, 1}, {"directory no docroot shows", dir, restricted, 0},
    };
    for (pvcl_t *pvcl : both_ways()) {
        for (const row &r : rows) {
            vrel_session_path_context_t ctx = {};
            // Sender preparation has no parameter for the instance, so it must be in the context
            // before the call.
            ctx.pvcl = pvcl;
            EXPECT_EQ(vrel_sender_prepare_session_path_context(&ctx, 0, r.docroots, r.sources,
                                                               "/remote/dst"),
                      0)
                << way(pvcl) << ": " << r.name;
            // Despite its name the field holds the combined answer: it is 1 for the wildcard and
            // for two plain files as well.
            EXPECT_EQ(ctx.src_is_dir, r.must_be_dir) << way(pvcl) << ": " << r.name;
            EXPECT_EQ(vrel_target_must_be_dir(&ctx, r.sources), r.must_be_dir)
                << way(pvcl) << ": " << r.name;
            // The destination belongs to the other side. It is stored as given, and it does not
            // matter that R holds no such path.
            EXPECT_STREQ(ctx.dst, "/remote/dst");
            EXPECT_EQ(ctx.docroots, r.docroots);
        }
    }
}

// ---- Wire to destination -------------------------------------------------------------------

class VrelWpWire : public VrelWp {
protected:
    // A prepared receiver context for |dst|; asserts the expected action.
    vrel_session_path_context_t receiver(pvcl_t *pvcl, zv_uac_docroot_option_set_t *docroots,
                                         const char *dst, int dst_flag, int src_dir, int sources,
                                         int action, const char *requested = nullptr) {
        // The context is returned by value but refers to the docroot list and the instance by
        // pointer. The fixture holds both until TearDown, so the copy stays usable for the whole
        // test.
        vrel_session_path_context_t ctx = {};
        char err[256] = "";
        EXPECT_EQ(vrel_receiver_prepare_session_path_context(pvcl, &ctx, dst_flag, src_dir,
                                                             docroots, sources_of(sources), dst,
                                                             requested, err, sizeof(err)),
                  0)
            << dst << ": " << err;
        // The later path mapping depends on the action, so an unexpected one is reported here with
        // its destination before it shows up as a puzzling path.
        EXPECT_EQ(ctx.action, action) << dst;
        return ctx;
    }
    static std::string to_dst(const vrel_session_path_context_t &ctx, const char *wire,
                              int *rc = nullptr) {
        char buf[VREL_WP_PATH_SIZE] = "junk";
        int r = vrel_wire_to_destination_path(&ctx, wire, buf, sizeof(buf));
        if (rc)
            *rc = r;
        // A failure is packed into one string with the code and the buffer, so "<-1:junk>" states
        // both that the call returned -1 and that it left the buffer alone.
        return r == 0 ? std::string(buf) : "<" + std::to_string(r) + ":" + buf + ">";
    }
};

TEST_F(VrelWpWire, WirePathsLandUnderTheDestinationByAction) {
    zv_uac_docroot_option_set_t *docroots = root_list();
    ASSERT_NE(docroots, nullptr);
    for (pvcl_t *pvcl : both_ways()) {
        SCOPED_TRACE(way(pvcl));
        // One context for each action that lets the transfer go on. The last three need
        // "/in/new.txt", "/in/copy" and "/in/made" to be absent. Mapping a path creates nothing,
        // so this still holds on the second pass.
        auto under = receiver(pvcl, docroots, "/in/dir", 0, 0, 2, 0);
        auto single = receiver(pvcl, docroots, "/in/new.txt", 0, 0, 1, 1);
        auto contents = receiver(pvcl, docroots, "/in/copy", 0, 1, 1, 3);
        auto created = receiver(pvcl, docroots, "/in/made", 1, 0, 2, 2);
        struct row {
            const vrel_session_path_context_t *ctx;
            const char *wire;
            // Actions 0 and 2 append the whole wire path to the destination. Action 1 ignores the
            // name sent and uses the one in the destination, so "other-name" lands at
            // "/in/new.txt". Action 3 drops the first component, the source directory's own name:
            // "dir/sub/f" becomes "/in/copy/sub/f".
            const char *expect;
        };
        const row rows[] = {
            {&under, "a.txt", "/in/dir/a.txt"},
            {&under, "sub/x/f", "/in/dir/sub/x/f"},
            {&under, "./sub//f", "/in/dir/sub/f"},
            {&under, "...", "/in/dir/..."},
            {&under, "a..b/c", "/in/dir/a..b/c"},
            {&single, "new.txt", "/in/new.txt"},
            {&single, "other-name", "/in/new.txt"},
            {&contents, "dir/sub/f", "/in/copy/sub/f"},
            {&contents, "dir/f", "/in/copy/f"},
            {&contents, "dir//sub/f", "/in/copy/sub/f"},
            // The source directory itself becomes the destination: nothing to place.
            {&contents, "dir", "<-1:junk>"},
            {&created, "a/f", "/in/made/a/f"},
        };
        for (const row &r : rows)
            EXPECT_EQ(to_dst(*r.ctx, r.wire), r.expect) << r.wire;
    }
}

// The wire path is judged before the action is applied, so even action 1, which ignores the name
// sent, refuses it. A ".." component is refused wherever it stands, including "a/..", which would
// resolve to a place inside the destination. Names that merely contain dots, such as "..." and
// "a..b", are accepted by the test above.
TEST_F(VrelWpWire, HostileWirePathsAreRefusedWhateverTheAction) {
    zv_uac_docroot_option_set_t *docroots = root_list();
    ASSERT_NE(docroots, nullptr);
    const char *const hostile[] = {
        "..",
        "../x",
        "a/..",
        "a/../../x",
        "sub/../../../etc/passwd",
        "dir/../../../../etc/passwd",
        "/etc/passwd",
        "//etc/passwd",
        "\\etc\\passwd",
        "a\\..\\..\\x",
        "a/..\\..\\x",
        "C:/x",
        "C:\\x",
        "file:///etc/passwd",
        "vrel://host/x",
        "a\nb",
        "",
        nullptr,
    };
    for (pvcl_t *pvcl : both_ways()) {
        SCOPED_TRACE(way(pvcl));
        const vrel_session_path_context_t contexts[] = {
            receiver(pvcl, docroots, "/in/dir", 0, 0, 2, 0),
            receiver(pvcl, docroots, "/in/new.txt", 0, 0, 1, 1),
            receiver(pvcl, docroots, "/in/copy", 0, 1, 1, 3),
            receiver(pvcl, docroots, "/in/made", 1, 0, 2, 2),
        };
        for (const auto &ctx : contexts)
            for (const char *wire : hostile)
                EXPECT_EQ(to_dst(ctx, wire), "<" + std::to_string(EBADPATHNAME) + ":junk>")
                    << "action " << ctx.action << ": " << (wire ? wire : "(null)");
    }
}

TEST_F(VrelWpWire, ResultsTheDocrootRefusesAreRefused) {
    // A restriction that refuses *.exe anywhere; a docroot whose filter admits *.txt names only.
    zv_uac_docroot_option_set_t *restricted = list(
        path(root_.path(), "/", "<restrictions><restriction>!*.exe</restriction></restrictions>"));
    zv_uac_docroot_option_set_t *filtered = list(path(
        root_.join("in/dir"), "/", "<filter>*.txt</filter><filter_scope>Directory</filter_scope>"));
    ASSERT_NE(restricted, nullptr);
    ASSERT_NE(filtered, nullptr);
    const std::string refused = "<" + std::to_string(EDOCROOT) + ":junk>";
    // The cast gives both entries the type pvcl_t *. A bare nullptr has its own type, and the
    // element type of the braced list could not be deduced.
    for (pvcl_t *pvcl : {static_cast<pvcl_t *>(nullptr), storage(root_.path())}) {
        SCOPED_TRACE(way(pvcl));
        auto ctx = receiver(pvcl, restricted, "/in/dir", 0, 0, 2, 0);
        EXPECT_EQ(to_dst(ctx, "a.txt"), "/in/dir/a.txt");
        EXPECT_EQ(to_dst(ctx, "a.exe"), refused);
        // The restriction is matched against the end of the whole path, so a directory ending in
        // ".exe" does not block the ".txt" file below it.
        EXPECT_EQ(to_dst(ctx, "sub.exe/a.txt"), "/in/dir/sub.exe/a.txt");
    }
    // The filtered docroot shows R/in/dir as "/", so the instance has to serve that same directory
    // and not R. Otherwise the two passes would look at different trees.
    for (pvcl_t *pvcl : {static_cast<pvcl_t *>(nullptr), storage(root_.join("in/dir"))}) {
        SCOPED_TRACE(way(pvcl));
        auto docs = receiver(pvcl, filtered, "/", 0, 0, 2, 0, "/");
        EXPECT_EQ(to_dst(docs, "a.txt"), "/a.txt");
        EXPECT_EQ(to_dst(docs, "a.bin"), refused);
    }
    // A context whose docroot list is gone admits nothing.
    vrel_session_path_context_t bare = {};
    // The zeroed context has action 0 and a usable destination, so the null docroot list is the
    // one thing missing. No list means refusal, not an unchecked path.
    snprintf(bare.effective_dst, sizeof(bare.effective_dst), "/in");
    EXPECT_EQ(to_dst(bare, "f"), "<" + std::to_string(EDOCROOT) + ":junk>");
}

TEST_F(VrelWpWire, LocalLinksMayNotLeadOutOfTheDocroot) {
    zv_uac_docroot_option_set_t *docroots = root_list();
    ASSERT_NE(docroots, nullptr);
    ASSERT_EQ(symlink(outside_.join("secret").c_str(), root_.join("in/dir/out").c_str()), 0);
    // The target does not exist yet, but creating a file through this link would create it outside
    // R. The link therefore has to be refused on where it points and not on whether the target is
    // there.
    ASSERT_EQ(symlink(outside_.join("not-yet").c_str(), root_.join("in/dir/dangling").c_str()), 0);
    ASSERT_EQ(symlink(root_.join("in").c_str(), root_.join("in/dir/inner").c_str()), 0);
    // A relative link to another link. The first hop stays inside R and the second leaves it, so
    // the whole chain has to be followed.
    ASSERT_EQ(symlink("out", root_.join("in/dir/chain").c_str()), 0);
    auto ctx = receiver(nullptr, docroots, "/in/dir", 0, 0, 2, 0);
    const std::string refused = "<" + std::to_string(EDOCROOT) + ":junk>";
    struct row {
        const char *wire;
        std::string expect;
    };
    // Parts that do not exist yet are allowed, but the existing part in front of them must resolve
    // inside R: "out/new/deeper/f" fails at "out", while "new/deeper/f" passes. "inner" leads back
    // into R and is accepted. "keep/f" passes although "keep" is a file, because this step checks
    // the location and not whether the write can succeed.
    const row rows[] = {
        {"out/f", refused},
        {"out", refused},
        {"out/new/deeper/f", refused},
        {"chain/f", refused},
        {"dangling", refused},
        {"dangling/f", refused},
        {"inner/f", "/in/dir/inner/f"},
        {"new/deeper/f", "/in/dir/new/deeper/f"},
        {"keep", "/in/dir/keep"},
        {"keep/f", "/in/dir/keep/f"},
    };
    for (const row &r : rows)
        EXPECT_EQ(to_dst(ctx, r.wire), r.expect) << r.wire;

    // Through a storage instance the instance itself confines: the path is
    // formed, and the instance refuses to write through the link.
    pvcl_t *pvcl = storage(root_.path());
    auto sctx = receiver(pvcl, docroots, "/in/dir", 0, 0, 2, 0);
    EXPECT_EQ(to_dst(sctx, "out/f"), "/in/dir/out/f");
    EXPECT_EQ(pvcl_file_create(pvcl, "/in/dir/out/f", nullptr, "x", 1, nullptr), EDOCROOT);
    // The "secret" directory exists, so a write that followed the link would have left a file
    // there. Its absence shows that the refusal came before anything was created.
    EXPECT_FALSE(access(outside_.join("secret/f").c_str(), F_OK) == 0);
}

TEST_F(VrelWpWire, ResultsThatDoNotFitAreNotHandedOut) {
    zv_uac_docroot_option_set_t *docroots = root_list();
    ASSERT_NE(docroots, nullptr);
    auto ctx = receiver(nullptr, docroots, "/in/dir", 0, 0, 2, 0);
    // "/in/dir/a.txt" needs 14 bytes with its terminator. Here the buffer is emptied, unlike the
    // refusals above, which leave the caller's text in place.
    char small[8] = "junk";
    EXPECT_EQ(vrel_wire_to_destination_path(&ctx, "a.txt", small, sizeof(small)), EBUFFER);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(vrel_wire_to_destination_path(&ctx, "a.txt", small, 0), EINVAL);
    EXPECT_EQ(vrel_wire_to_destination_path(nullptr, "a.txt", small, sizeof(small)), EINVAL);
    // A join longer than a path may be fails rather than being cut.
    const std::string name(ZV_PATH_MAX, 'n');
    // The buffer is twice the path limit, so it cannot be the cause of the failure. The join
    // itself exceeds the limit and returns -1, not EBUFFER.
    char buf[ZV_PATH_MAX * 2];
    EXPECT_EQ(vrel_wire_to_destination_path(&ctx, name.c_str(), buf, sizeof(buf)), -1);
}

} // namespace

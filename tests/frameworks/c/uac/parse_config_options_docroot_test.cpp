// Docroots: list building, mapping both ways (hostile paths included),
// restrictions, filters, token path sets and comma-separated paths.
#include "parse_config_options_docroot.h"

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/uac_user_fixture.h"
#include "zv_errors.h"

namespace {

class Docroot : public zvtest::UserSetTest {
protected:
    // The docroot list of the <path> elements |paths| (XML), expanded with |vars|.
    zv_uac_docroot_option_set_t *list(const std::string &paths, zv_binary_tree_t *vars) {
        zv_uac_conf_file_set_t *set =
            load("<file_system><access><paths>" + paths + "</paths></access></file_system>");
        if (!set)
            return nullptr;
        auto *head = create_object_zv_uac_docroot_option_set_list_from_user_node(
            nullptr, zv_uac_conf_file_set_get_root_set(set), vars, nullptr);
        // A null head is stored as well; TearDown skips it.
        lists_.push_back(head);
        return head;
    }
    // A null argument leaves its element out altogether, which is not the same as an empty
    // element. Extra XML in |more| lands inside <path>, where filters and restrictions belong.
    static std::string path(const char *absolute, const char *show_as,
                            const std::string &more = "") {
        std::string p = "<path>";
        if (absolute)
            p += std::string("<absolute>") + absolute + "</absolute>";
        if (show_as)
            p += std::string("<show_as>") + show_as + "</show_as>";
        return p + more + "</path>";
    }
    // The order of |items| is kept, because the first matching restriction decides.
    static std::string restrictions(const std::vector<std::string> &items) {
        std::string r = "<restrictions>";
        for (const auto &i : items)
            r += "<restriction>" + i + "</restriction>";
        return r + "</restrictions>";
    }
    static std::string to_absolute(zv_uac_docroot_option_set_t *l, const char *p) {
        // The buffer starts with text in it so that a refused mapping has to clear it: a caller
        // that ignores the result then finds an empty string and no stale path.
        char out[ZV_PATH_MAX] = "junk";
        zv_uac_docroot_option_set_t *d = zv_uac_docroot_show_as_to_absolute(p, l, out, sizeof(out));
        if (!d) {
            EXPECT_STREQ(out, "") << p;
            return "<none>";
        }
        return out;
    }
    static std::string to_show_as(zv_uac_docroot_option_set_t *l, const char *p) {
        char out[ZV_PATH_MAX] = "junk";
        if (!zv_uac_docroot_absolute_to_show_as(p, l, out, sizeof(out)))
            return "<none>";
        return out;
    }
    void TearDown() override {
        // The lists go before the base fixture is torn down, in case they still refer to something
        // it holds.
        for (auto *l : lists_)
            if (l)
                object_destroy(l);
        lists_.clear();
        UserSetTest::TearDown();
    }

private:
    // List heads created by list(), in order of creation.
    std::vector<zv_uac_docroot_option_set_t *> lists_;
};

struct map_case {
    const char *in;
    const char *out;
};

// A path goes to the docroot with the longest matching show_as, and its rest is appended to that
// root. For "/data/../../etc/passwd" the dots are resolved first, giving "/etc/passwd", which no
// longer matches /data and so lands below /home/alice.
TEST_F(Docroot, MapsUserPathsOnWholeComponentsAndNeverLeavesTheRoot) {
    auto *l = list(path("/srv/data", "/data") + path("/home/$(user)", "/") +
                       path("/srv/docs", "/docs", "<filter>*.txt</filter>"),
                   tree({{"user", "alice"}}));
    ASSERT_NE(l, nullptr);
    const map_case cases[] = {
        {"/data/x", "/srv/data/x"},
        {"/data", "/srv/data"},
        {"/data/", "/srv/data"},
        {"/x/y", "/home/alice/x/y"},
        {"x/y", "/home/alice/x/y"}, // rooted by the root prefix
        // A show_as root only holds whole components.
        {"/database/x", "/home/alice/database/x"},
        {"/data../etc/x", "/home/alice/data../etc/x"},
        // Dot segments are resolved before matching and cannot climb out.
        {"/data/../../etc/passwd", "/home/alice/etc/passwd"},
        {"../../etc/passwd", "/home/alice/etc/passwd"},
        {"/data/./a//b/../c", "/srv/data/a/c"},
        // The filter of /docs refuses, the next docroot takes the path.
        {"/docs/a.txt", "/srv/docs/a.txt"},
        {"/docs/b.doc", "/home/alice/docs/b.doc"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to_absolute(l, c.in), c.out) << c.in;
    // A path of ZV_PATH_MAX characters leaves no room for the terminator and is refused, not cut
    // short.
    EXPECT_EQ(to_absolute(l, std::string(ZV_PATH_MAX, 'a').c_str()), "<none>");
    // A null path is refused before the output buffer, null here too, is needed.
    EXPECT_EQ(zv_uac_docroot_show_as_to_absolute(nullptr, l, nullptr, 0), nullptr);
}

// The reverse direction has no catch-all, because "/" stands for /home/alice and not for the whole
// file system. "/home/alice/../bob/q" resolves to /home/bob/q, outside both roots, and
// /home/alicex merely shares leading characters with a root.
TEST_F(Docroot, MapsRealPathsBackOnlyFromInsideARoot) {
    auto *l =
        list(path("/srv/data", "/data") + path("/home/$(user)", "/"), tree({{"user", "alice"}}));
    ASSERT_NE(l, nullptr);
    const map_case cases[] = {
        {"/srv/data/x", "/data/x"},
        {"/srv/data", "/data"},
        {"/home/alice/q/r", "/q/r"},
        {"/srv/database/x", "<none>"},
        {"/home/alicex/q", "<none>"},
        {"/home/alice/../bob/q", "<none>"},
        {"/srv/data/../../etc/passwd", "<none>"},
        {"/etc/passwd", "<none>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to_show_as(l, c.in), c.out) << c.in;
}

// Without an <absolute> element the docroot adds nothing, so even the relative "a/b" comes back as
// it was.
TEST_F(Docroot, EmptyAbsoluteRootUsesPathsUnchanged) {
    auto *l = list(path(nullptr, "/"), tree({{"user", "alice"}}));
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->root_prefix, "");
    EXPECT_EQ(to_absolute(l, "/etc/hosts"), "/etc/hosts");
    EXPECT_EQ(to_absolute(l, "a/b"), "a/b");
    EXPECT_EQ(to_show_as(l, "/anything/at/all"), "/anything/at/all");
}

// A relative root has no prefix with which to anchor the path. For "a/../../../x" the first step
// back cancels "a" and the next two would leave rel/dir, so the mapping is refused.
TEST_F(Docroot, RelativeRootsAreNotLeftByRelativePaths) {
    auto *l = list(path("rel/dir", "/"), tree({{"user", "u"}}));
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->root_prefix, "");
    const map_case cases[] = {
        {"a/b", "rel/dir/a/b"},
        {"/a/b", "/rel/dir/a/b"},
        // Without a root prefix the path stays relative; its ".." would climb out.
        {"../x", "<none>"},
        {"a/../../../x", "<none>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to_absolute(l, c.in), c.out) << c.in;
}

TEST_F(Docroot, UriRootsAreCanonicalAfterTheScheme) {
    // The show_as "/s3" is longer than "/", so the s3 docroot becomes the head although it is
    // configured second.
    auto *l = list(path("file:///srv/x/../data", "/") + path("s3://bucket/a/../../b", "/s3"),
                   tree({{"user", "u"}}));
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->next, nullptr);
    EXPECT_STREQ(l->absolute_path, "s3://bucket/b") << "'..' never climbs into the host part";
    EXPECT_STREQ(l->next->absolute_path, "file:///srv/data");
    // The path is reduced to "/g" before it is joined to the root, so the scheme and /srv/data
    // stay intact.
    EXPECT_EQ(to_absolute(l, "/f/../../g"), "file:///srv/data/g");
    char buf[64] = "file:///a/./b/../c";
    // The buffer is rewritten in place, hence the array and its size.
    EXPECT_EQ(zv_path_canonical_path_uri(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "file:///a/c");
}

// These values hold separators, a parent directory or a variable reference, and would move the
// root if pasted into /home/$(user). "../bob", for instance, would give /home/../bob.
TEST_F(Docroot, HostileUserNamesAreNeverExpandedIntoARoot) {
    const char *names[] = {"../bob", "a/b", "..", "$(home)", "x\\y"};
    for (const char *name : names) {
        auto *l = list(path("/home/$(user)", "/"), tree({{"user", name}}));
        ASSERT_NE(l, nullptr) << name;
        // The docroot stays in the list but is marked unusable, and both mapping directions refuse
        // it. The warning tells the administrator why.
        EXPECT_EQ(l->unusable, 1) << name;
        EXPECT_EQ(warnings_with(l->base.warnings, "Unable to parse docroot absolute path"), 1u)
            << name;
        EXPECT_EQ(to_absolute(l, "/x"), "<none>") << name;
        EXPECT_EQ(to_show_as(l, "/x"), "<none>") << name;
    }
}

// Longer show_as paths come first, so a search from the head meets /data/long before /data and "/"
// last. Of the two /data entries the first configured one, /d1, is kept.
TEST_F(Docroot, ListIsOrderedByShowAsLengthWithoutDuplicates) {
    auto *l = list(path("/r", "/") + path("/d1", "/data") + path("/d2", "/data") +
                       path("/l", "/data/long"),
                   tree({{"user", "u"}}));
    ASSERT_NE(l, nullptr);
    std::vector<std::string> order;
    for (auto *d = l; d; d = d->next)
        order.push_back(std::string(d->show_as_path) + "=" + d->absolute_path);
    EXPECT_EQ(order, (std::vector<std::string>{"/data/long=/l", "/data=/d1", "/=/r"}));
    EXPECT_EQ(warnings_with(l->base.warnings, "has no root"), 0u);

    // Without a "/" entry some paths match no docroot. The list is still built, and the warning
    // carries ENOENT.
    auto *noroot = list(path("/a", "/a") + path("/b", "/b"), tree({{"user", "u"}}));
    ASSERT_NE(noroot, nullptr);
    EXPECT_EQ(
        warning_code(noroot->base.warnings, "Docroot list has no root (\"/\") show_as member."),
        ENOENT);

    zv_uac_conf_file_set_t *empty = load("<file_system/>");
    // With no <path> elements the result is null and not an empty list, so callers must handle a
    // null head.
    EXPECT_EQ(create_object_zv_uac_docroot_option_set_list_from_user_node(
                  nullptr, zv_uac_conf_file_set_get_root_set(empty), nullptr, nullptr),
              nullptr);
}

// The caller may supply memory for the head. Sorting has to respect that: "/" is configured first,
// yet /data must end up in the caller's storage.
TEST_F(Docroot, ListBuiltInCallerStorage) {
    zv_uac_conf_file_set_t *set = load("<file_system><access><paths>" + path("/r", "/") +
                                       path("/d", "/data") + "</paths></access></file_system>");
    zv_uac_docroot_option_set_t storage;
    auto *head = create_object_zv_uac_docroot_option_set_list_from_user_node(
        &storage, zv_uac_conf_file_set_get_root_set(set), tree({{"user", "u"}}), nullptr);
    ASSERT_EQ(head, &storage);
    EXPECT_STREQ(head->show_as_path, "/data");
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(to_absolute(head, "/data/x"), "/d/x");
    // The head lives on the stack, so the destructor is called directly with 0 where
    // object_destroy would be used for a heap object.
    storage.base.vftbl->object.destructor(&storage, 0);
}

// One check: the restriction list in order, the path tested, and the expected 1 for allowed or 0
// for refused.
struct restriction_case {
    std::vector<std::string> items;
    const char *path;
    int allowed;
};

// A leading "!" makes an entry a denial, anything else is a grant. The secret file matches both
// patterns of the first two lists, so it is refused when the denial comes first and allowed when
// the grant does. A path that matches nothing is allowed only if the list holds no grant, as with
// "/x/a.txt" under |denials|.
TEST_F(Docroot, RestrictionsDecideByFirstMatchAndRespectCase) {
    const std::vector<std::string> secret_first = {"!*secret*", "file:///data/*"};
    const std::vector<std::string> grant_first = {"file:///data/*", "!*secret*"};
    const std::vector<std::string> plain = {"/data/*"};
    const std::vector<std::string> denials = {"!*.tmp", "!/etc*"};
    const restriction_case cases[] = {
        {secret_first, "file:///data/a.txt", 1},
        {secret_first, "file:///data/secret.txt", 0},
        {secret_first, "/other", 0}, // no match while a grant exists
        {grant_first, "file:///data/secret.txt", 1},
        // Linux file systems tell case apart: a grant for /data is none for /DATA.
        {plain, "/data/x", 1},
        {plain, "/DATA/x", 0},
        {plain, "/Data/x", 0},
        {plain, "/data", 1}, // the form with a "/" appended matches
        {plain, "/database/x", 0},
        {denials, "/x/a.tmp", 0},
        {denials, "/etc/passwd", 0},
        {denials, "/x/a.txt", 1},
        {denials, "/x/A.TMP", 1},
    };
    for (const auto &c : cases) {
        auto *l = list(path("/", "/", restrictions(c.items)), tree({{"user", "u"}}));
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(zv_docroot_check_restriction(c.path, l), c.allowed)
            << c.path << " with " << c.items[0];
    }
    auto *l = list(path("/", "/", restrictions(denials)), tree({{"user", "u"}}));
    // An overlong path is refused although it matches neither denial, so length is not a way past
    // a list of denials.
    EXPECT_EQ(zv_docroot_check_restriction(std::string(ZV_PATH_MAX, 'a').c_str(), l), 0);
    // Having no docroot, or a docroot without restrictions, means that nothing is restricted.
    EXPECT_EQ(zv_docroot_check_restriction("/anything", nullptr), 1);
    auto *none = list(path("/", "/"), tree({{"user", "u"}}));
    EXPECT_EQ(zv_docroot_check_restriction("/anything", none), 1);
}

TEST_F(Docroot, MappingIsRefusedByTheMatchedDocrootsRestrictions) {
    auto *l = list(path("/srv", "/", restrictions({"!*.key"})), tree({{"user", "u"}}));
    EXPECT_EQ(to_absolute(l, "/a/b.txt"), "/srv/a/b.txt");
    EXPECT_EQ(to_absolute(l, "/a/b.key"), "<none>");
    EXPECT_EQ(to_show_as(l, "/srv/b.key"), "<none>");
}

// The type and scope strings are copied into the XML as element text, so they must be spelled as
// the parser expects.
struct filter_case {
    const char *filter;
    const char *type;
    const char *scope;
    const char *in;
    bool maps;
};

TEST_F(Docroot, FiltersQualifyThePathBelowTheDocroot) {
    const filter_case cases[] = {
        {"*.txt", "Wildcard", "String", "/f/a/b.txt", true},
        {"*.txt", "Wildcard", "String", "/f/a/b.doc", false},
        {"^/[a-z]*\\.txt$", "Regular Expression", "String", "/f/abc.txt", true},
        {"^/[a-z]*\\.txt$", "Regular Expression", "String", "/f/ABC.txt", false},
        {"in/*.txt", "Wildcard", "Directory", "/f/in/a.txt", true},
        {"in/*.txt", "Wildcard", "Directory", "/f/out/a.txt", false},
        {"in/*.txt", "Wildcard", "Directory", "/f/in/x/a.txt", false},
        {"in/*.txt", "Wildcard", "Directory", "/f", true},
        {"^in$/^[a-z]*\\.txt$", "Regular Expression", "Directory", "/f/in/ab.txt", true},
        {"^in$/^[a-z]*\\.txt$", "Regular Expression", "Directory", "/f/in/AB.txt", false},
    };
    for (const auto &c : cases) {
        std::string more = std::string("<filter>") + c.filter + "</filter><filter_type>" + c.type +
                           "</filter_type><filter_scope>" + c.scope + "</filter_scope>";
        auto *l = list(path("/srv", "/f", more), tree({{"user", "u"}}));
        ASSERT_NE(l, nullptr);
        // A filter that fails to compile refuses all paths, which would make the rows expecting a
        // refusal pass for the wrong reason.
        EXPECT_EQ(warnings_with(l->base.warnings, "Invalid file filter"), 0u) << c.filter;
        EXPECT_EQ(to_absolute(l, c.in) != "<none>", c.maps) << c.filter << " " << c.in;
    }
}

// The bracket in "a[" is never closed, so the expression cannot compile. The docroot then refuses
// both directions instead of acting as if it had no filter.
TEST_F(Docroot, FilterThatDoesNotCompileFailsClosed) {
    auto *l =
        list(path("/srv", "/", "<filter>a[</filter><filter_type>Regular Expression</filter_type>"),
             tree({{"user", "u"}}));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(warning_code(l->base.warnings, "Invalid file filter regular expression: a[.  "),
              EINVAL);
    EXPECT_EQ(l->compiled_filter, nullptr);
    // "/a[" contains the pattern literally, which shows that there is no fallback to a plain text
    // comparison.
    const char *paths[] = {"/a[", "/a", "/", "/anything"};
    for (const char *p : paths)
        EXPECT_EQ(to_absolute(l, p), "<none>") << p;
    EXPECT_EQ(to_show_as(l, "/srv/a"), "<none>");
}

// The third argument chooses the direction: 1 asks for write access, 0 for read access. The longer
// "/ro" sorts first, so l is the read-only docroot.
TEST_F(Docroot, ApprovalReturnsTheDirectionsFlag) {
    auto *l = list(path("/ro", "/ro", "<write_allowed>false</write_allowed>") + path("/rw", "/"),
                   tree({{"user", "u"}}));
    char out[ZV_PATH_MAX];
    zv_uac_docroot_option_set_t *d = nullptr;
    EXPECT_EQ(zv_uac_docroot_approve_file_access("/ro/a", l, 1, out, sizeof(out), &d), 0);
    // The docroot is reported even though access was refused, so a non-null |d| does not mean
    // approval; only the return value does.
    EXPECT_EQ(d, l);
    EXPECT_EQ(zv_uac_docroot_approve_file_access("/ro/a", l, 0, out, sizeof(out), &d), 1);
    EXPECT_STREQ(out, "/ro/a");
    // The docroot output is optional and may be null.
    EXPECT_EQ(zv_uac_docroot_approve_file_access("/x", l, 1, out, sizeof(out), nullptr), 1);
    EXPECT_EQ(zv_uac_docroot_approve_file_access("/x", nullptr, 1, out, sizeof(out), &d), 0);
    // |d| still pointed at a docroot from the earlier calls, so this shows that the call resets
    // it.
    EXPECT_EQ(d, nullptr);
}

// A token path set is an array of strings that ends with a null pointer. Without a docroot list
// the paths are only made canonical and rooted: "b/../c" becomes "/c", and "/d/" loses its
// trailing slash.
TEST_F(Docroot, TokenPathSets) {
    zv_docroot_token_path_set_t set = nullptr;
    const char *plain[] = {"/a", "b/../c", "/d/"};
    ASSERT_EQ(zv_docroot_create_token_path_set(plain, 3, nullptr, &set), 0);
    std::vector<std::string> got;
    for (char **p = set; *p; p++)
        got.push_back(*p);
    EXPECT_EQ(got, (std::vector<std::string>{"/a", "/c", "/d"}));
    // Deletion takes the address of the handle so that it can null it, which lets the same
    // variable be used again below.
    EXPECT_EQ(zv_docroot_delete_token_path_set(&set), 0);
    EXPECT_EQ(set, nullptr);

    auto *l = list(path("/srv/data", "/data"), tree({{"user", "u"}}));
    const char *mapped[] = {"/srv/data/x", "/srv/data"};
    // With a docroot list the real paths are turned into the show_as form that users see.
    ASSERT_EQ(zv_docroot_create_token_path_set(mapped, 2, l, &set), 0);
    EXPECT_STREQ(set[0], "/data/x");
    EXPECT_STREQ(set[1], "/data");
    EXPECT_EQ(set[2], nullptr);
    zv_docroot_delete_token_path_set(&set);

    // The first path maps and the second lies outside the docroot. One such path fails the whole
    // set, so no partial set is returned.
    const char *outside[] = {"/srv/data/x", "/etc/passwd"};
    // Any non-null value serves here. It is never dereferenced, and it makes visible that the
    // failing call nulls the output.
    set = reinterpret_cast<zv_docroot_token_path_set_t>(&set);
    EXPECT_EQ(zv_docroot_create_token_path_set(outside, 2, l, &set), ENOENT);
    EXPECT_EQ(set, nullptr);

    ASSERT_EQ(zv_docroot_create_token_path_set(nullptr, 0, nullptr, &set), 0);
    // Zero paths still give an allocated array holding just the end marker, and it has to be
    // deleted like any other.
    EXPECT_EQ(set[0], nullptr);
    zv_docroot_delete_token_path_set(&set);
}

// A "|" before a comma makes it part of the path, so "a,b|,c" holds two paths and the mark stays
// in the output. An empty entry becomes "/", so "a,,b" counts three.
TEST_F(Docroot, CommaSeparatedPaths) {
    struct comma_case {
        const char *in;
        const char *out;
        size_t count;
    };
    const comma_case cases[] = {
        {"a,b|,c", "/a,/b|,c", 2},
        {"/x/../y", "/y", 1},
        {"a,,b", "/a,/,/b", 3},
    };
    for (const auto &c : cases) {
        char out[256];
        size_t needed = 0, count = 0;
        EXPECT_EQ(zv_docroot_root_comma_path(c.in, out, sizeof(out), &needed, &count), 0) << c.in;
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(count, c.count);
        // The size includes the terminator: "/a,/b|,c" has 8 characters and needs 9 bytes.
        EXPECT_EQ(needed, strlen(c.out) + 1);
        size_t measured = 0;
        // A null buffer of size 0 measures without an error, so a caller can ask for the size
        // first and allocate afterwards.
        EXPECT_EQ(zv_docroot_root_comma_path(c.in, nullptr, 0, &measured, nullptr), 0);
        EXPECT_EQ(measured, needed);
    }
    char small[4];
    // The result "/abc,/def" needs 10 bytes and the buffer has 4.
    EXPECT_EQ(zv_docroot_root_comma_path("abc,def", small, sizeof(small), nullptr, nullptr),
              EBUFFER);
    // A path that is too long is an error even when only measuring, so EINVAL concerns the input
    // and EBUFFER the space for the output.
    EXPECT_EQ(zv_docroot_root_comma_path(std::string(ZV_PATH_MAX, 'a').c_str(), nullptr, 0, nullptr,
                                         nullptr),
              EINVAL);
    EXPECT_EQ(zv_docroot_root_comma_path(nullptr, nullptr, 0, nullptr, nullptr), EINVAL);
}

} // namespace

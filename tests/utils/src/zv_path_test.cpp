/*
 * Checks the path functions through their return codes and output text: canonical form, joining,
 * parents, prefixes, the walkable path object, and the docroot checks. Many tests hold a table of
 * inputs with expected results, run it through one loop, and then make single calls for null
 * arguments, short buffers or output that overlaps the input. The failure style differs by
 * function, some giving -1 and others an errno-like code, so a table from one test cannot simply
 * be reused for another. Sizes count the terminating NUL, and a result that does not fit is
 * expected to fail, not to be cut. The last test works on a real temporary directory.
 */
#include "zv_path.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zv_errors.h"

namespace {

struct Canon {
    const char *in;
    const char *want; /* NULL: -1 expected */
};

// Returns the text and hands back the code separately, because an empty string alone could mean
// either a failure or the valid canonical form of "". The size is only the limit told to the
// function, so it must not exceed the real array of twice ZV_PATH_MAX.
std::string canon(const char *in, int *rc, size_t size = ZV_PATH_MAX) {
    char out[ZV_PATH_MAX * 2];
    *rc = zv_path_canonical_path(in, out, size);
    return *rc == 0 ? std::string(out) : std::string();
}

} // namespace

TEST(ZvPath, CanonicalForm) {
    // Dot and empty segments vanish and ".." cancels the segment before it, so "a/b/../../c" ends
    // as "c". With nothing left to cancel, ".." stays in a relative path but is dropped at a root.
    // Two leading slashes count as UNC once a share follows: "///a//b" gives "//a/b/", while "//a"
    // becomes "/a". Texts with a scheme pass through unchanged, even with ".." in them.
    const Canon cases[] = {
        {"", ""},
        {".", "."},
        {"./", "."},
        {"/a/./b//c/", "/a/b/c"},
        {"a/b/../../c", "c"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../../a", "../../a"},
        {"./../a", "../a"},
        {"/../a", "/a"},
        {"/", "/"},
        {"C:\\x\\..\\y", "C:/y"},
        {"c:", "c:/"},
        {"C:x", "C:/x"},
        {"\\\\srv\\share\\x", "//srv/share/x"},
        {"//srv/share", "//srv/share/"},
        {"//srv/share/..", "//srv/share/"},
        {"///a//b", "//a/b/"},
        {"//a", "/a"},
        {"a/.../..x/b", "a/.../..x/b"},
        {"xyz://h/a/../b", "xyz://h/a/../b"},
        {"vrel://h/x/..", "vrel://h/x/.."},
        {"a\nb", nullptr},
        {"//a/", nullptr}, /* UNC without a share */
    };
    for (const auto &c : cases) {
        int rc = 0;
        std::string got = canon(c.in, &rc);
        if (c.want == nullptr) {
            EXPECT_EQ(-1, rc) << c.in;
        } else {
            EXPECT_EQ(0, rc) << c.in;
            // One side is a std::string, so this compares the characters and not two addresses.
            EXPECT_EQ(c.want, got) << c.in;
        }
    }
    int rc = 0;
    // A null path counts as success, unlike the null arguments refused by the append, absolute and
    // parent functions below.
    canon(nullptr, &rc);
    EXPECT_EQ(0, rc);
}

TEST(ZvPath, CanonicalRefusesWhatDoesNotFit) {
    int rc = 0;
    // "/a/b" has four characters and needs a fifth byte for the terminator, so 5 is the smallest
    // size that works and 4 must fail.
    EXPECT_EQ("/a/b", canon("/a/b", &rc, 5));
    canon("/a/b", &rc, 4);
    EXPECT_EQ(-1, rc);
    std::string longp(ZV_PATH_MAX, 'a');
    canon(longp.c_str(), &rc, sizeof(longp) * 4);
    EXPECT_EQ(-1, rc);
    // One character less than ZV_PATH_MAX leaves exactly the byte the terminator needs, so this is
    // the longest path accepted.
    longp.resize(ZV_PATH_MAX - 1);
    EXPECT_EQ(longp, canon(longp.c_str(), &rc, ZV_PATH_MAX));
    /* In place. */
    char buf[32] = "/x/./y/../z";
    // Input and output are the same buffer, so the result must not overwrite text that is still to
    // be read.
    ASSERT_EQ(0, zv_path_canonical_path(buf, buf, sizeof(buf)));
    EXPECT_STREQ("/x/z", buf);
}

TEST(ZvPath, Append) {
    // A name beginning with "/" still goes below the base, and its ".." may climb out of it: "/a/"
    // with "../b" gives "/b". Joining does not confine a path; that is the job of the docroot
    // functions. A drive path replaces the base "/" but is an ordinary name below "/d". A null
    // name yields the base alone.
    struct {
        const char *base, *name, *want;
    } cases[] = {
        {"/data", "/x/y", "/data/x/y"}, {"/data/", "x", "/data/x"}, {".", "/b", "b"},
        {".", "b/./c", "b/c"},          {"/a/", "../b", "/b"},      {"", "a//b/", "a/b"},
        {"/", "C:/x", "C:/x"},          {"/", "/etc", "/etc"},      {"/d", "C:/x", "/d/C:/x"},
        {"/d", nullptr, "/d"},
    };
    for (const auto &c : cases) {
        char out[64];
        ASSERT_EQ(0, zv_path_append(c.base, c.name, out, sizeof(out))) << c.base << " + " << c.name;
        EXPECT_STREQ(c.want, out);
    }
    char out[64];
    // "/d/x" needs five bytes with its terminator, one more than the size given.
    EXPECT_EQ(-1, zv_path_append("/d", "x", out, 4)); /* never a cut path */
    EXPECT_EQ(-1, zv_path_append("/d", "x", out, 0));
    EXPECT_EQ(-1, zv_path_append(nullptr, "x", out, sizeof(out)));
    /* The output may be the name itself. */
    char inplace[64] = "sub/f";
    // The base goes in front of text held in the output buffer itself, so the name has to be
    // preserved before "/root" is written over it.
    ASSERT_EQ(0, zv_path_append("/root", inplace, inplace, sizeof(inplace)));
    EXPECT_STREQ("/root/sub/f", inplace);
}

// A path made absolute: as it is when it begins with "/", else below the folder given or the
// current one; canonical either way, and never cut.
TEST(ZvPath, Absolute) {
    // The folder matters only for a path that does not begin with "/", hence "/ignored" leaves no
    // trace. Climbing stops at the root: "../.." below "/w" has one folder to leave and ends as
    // "/".
    struct {
        const char *path, *cwd, *want;
    } cases[] = {
        {"/a/./b//c/", "/ignored", "/a/b/c"},
        {"x/../y", "/w", "/w/y"},
        {"", "/w", "/w"},
        {".", "/w/", "/w"},
        {"../..", "/w", "/"},
        {"/", "/w", "/"},
    };
    for (const auto &c : cases) {
        char out[64];
        ASSERT_EQ(0, zv_path_absolute(c.path, c.cwd, out, sizeof(out))) << c.path;
        EXPECT_STREQ(c.want, out) << c.path << " below " << c.cwd;
    }
    char here[ZV_PATH_MAX], out[ZV_PATH_MAX];
    ASSERT_NE(nullptr, getcwd(here, sizeof(here)));
    // A null folder stands for the current directory of the process, which getcwd supplies for the
    // comparison.
    ASSERT_EQ(0, zv_path_absolute("f", nullptr, out, sizeof(out)));
    // When the tests run in "/", appending "/f" to it would expect "//f", so the root is replaced
    // by an empty text.
    EXPECT_EQ(std::string(strcmp(here, "/") == 0 ? "" : here) + "/f", out);
    // "/folder/x" takes ten bytes with its terminator. Both ways of reaching it, joined or already
    // absolute, must report the same error for eight.
    EXPECT_EQ(ENAMETOOLONG, zv_path_absolute("x", "/folder", out, 8));
    EXPECT_EQ(ENAMETOOLONG, zv_path_absolute("/folder/x", nullptr, out, 8));
    EXPECT_EQ(EINVAL, zv_path_absolute(nullptr, "/w", out, sizeof(out)));
}

TEST(ZvPath, ParentDir) {
    // The parent is that of the canonical path: "/a/../b" is "/b", whose parent is "/". A root,
    // drive root or share is the top and does not go higher, while "." and ".." have no name to
    // drop and gain a ".." instead.
    struct {
        const char *in, *want;
    } cases[] = {{"/", "/"},           {"/a", "/"},     {"a", "."},
                 {".", ".."},          {"a/b/", "a"},   {"/x/y/z", "/x/y"},
                 {"..", "../.."},      {"../a", ".."},  {"/a/../b", "/"},
                 {"C:\\x\\y", "C:/x"}, {"C:/x", "C:/"}, {"//srv/sh/x", "//srv/sh/"}};
    for (const auto &c : cases) {
        char out[64];
        int n = zv_path_parent_dir(c.in, out, sizeof(out));
        // The return value is the length of the parent without its terminator. It is asserted
        // first because the output is only worth reading after a success.
        ASSERT_EQ((int)strlen(c.want), n) << c.in;
        EXPECT_STREQ(c.want, out);
    }
    char out[8];
    // An empty path has no parent and fails here, although the canonical function accepts it.
    EXPECT_EQ(-1, zv_path_parent_dir("", out, sizeof(out)));
    EXPECT_EQ(-1, zv_path_parent_dir(nullptr, out, sizeof(out)));
    // "/folders" has eight characters and would need nine bytes. In the next call the parent is
    // longer than the input, so a buffer sized for the input is not always enough.
    EXPECT_EQ(-1, zv_path_parent_dir("/folders/file", out, sizeof(out))) << "the parent is 8 bytes";
    EXPECT_EQ(-1, zv_path_parent_dir("../../..", out, sizeof(out))) << "the parent is 11 bytes";
}

// Every path a buffer of ZV_PATH_MAX bytes holds has its parent, up to the last byte: within
// three bytes of the limit the parent once took "/.." behind the path and found no room.
TEST(ZvPath, ParentDirOfThePathsLongestBytes) {
    for (size_t len :
         {ZV_PATH_MAX - 8, ZV_PATH_MAX - 4, ZV_PATH_MAX - 3, ZV_PATH_MAX - 2, ZV_PATH_MAX - 1}) {
        SCOPED_TRACE(len);
        const std::string folder = "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
        // The folder has 402 characters and the slash makes 403, so the file name fills the rest
        // up to len. The subtraction is unsigned, so every len in the list must be at least 403.
        const std::string path = folder + "/" + std::string(len - folder.size() - 1, 'f');
        ASSERT_EQ(len, path.size());
        std::vector<char> out(ZV_PATH_MAX);
        EXPECT_EQ((int)folder.size(), zv_path_parent_dir(path.c_str(), out.data(), out.size()));
        EXPECT_EQ(folder, out.data());
        // In place, as some callers ask.
        std::vector<char> same(path.begin(), path.end());
        // The vector was copied without a terminator; the zero bytes added here supply it. For the
        // longest length exactly one such byte is added.
        same.resize(ZV_PATH_MAX, '\0');
        EXPECT_EQ((int)folder.size(), zv_path_parent_dir(same.data(), same.data(), same.size()));
        EXPECT_EQ(folder, same.data());
    }
    // This is ZV_PATH_MAX characters, one too many once the terminator is counted. Its parent "/"
    // would fit easily, so the refusal comes from the length of the input.
    const std::string too_long = "/" + std::string(ZV_PATH_MAX - 1, 'g');
    std::vector<char> out(ZV_PATH_MAX);
    EXPECT_EQ(-1, zv_path_parent_dir(too_long.c_str(), out.data(), out.size()));
}

TEST(ZvPath, BuildCanonicalPath) {
    char out[64];
    // Starts at a value other than 0, so that the check after the call proves success is written
    // too.
    int err = -1;
    // The arguments are formatted first and the result made canonical after, so "/a/../b/" becomes
    // "/b". Success returns the caller's own buffer, and failure a null pointer with the reason in
    // err.
    EXPECT_EQ(out, zv_path_build_canonical_path(out, sizeof(out), &err, "/%s/../%s/", "a", "b"));
    EXPECT_EQ(0, err);
    EXPECT_STREQ("/b", out);
    EXPECT_EQ(nullptr, zv_path_build_canonical_path(nullptr, 8, &err, "x"));
    EXPECT_EQ(EINVAL, err);
    std::string longp(ZV_PATH_MAX, 'a');
    EXPECT_EQ(nullptr, zv_path_build_canonical_path(out, sizeof(out), &err, "%s", longp.c_str()));
    EXPECT_EQ(ERANGE, err);
    EXPECT_EQ(nullptr, zv_path_build_canonical_path(out, sizeof(out), &err, "a\nb"));
    EXPECT_EQ(EINVAL, err);
    // The error pointer is optional: a null one must not be written through, and the null result
    // still tells of the failure.
    EXPECT_EQ(nullptr, zv_path_build_canonical_path(out, sizeof(out), nullptr, "a\nb"));
}

TEST(ZvPath, SlashHelpers) {
    char out[16];
    EXPECT_EQ(2, zv_path_remove_trailing_slashes("/a///", out, sizeof(out)));
    EXPECT_STREQ("/a", out);
    // The root is nothing but trailing slashes, so it comes back empty with length 0. A caller
    // that needs "/" has to handle this case itself.
    EXPECT_EQ(0, zv_path_remove_trailing_slashes("/", out, sizeof(out)));
    EXPECT_STREQ("", out);
    EXPECT_EQ(-1, zv_path_remove_trailing_slashes("/abc", out, 4));

    struct {
        const char *in, *want;
    } cases[] = {
        {"/a//b///c", "/a/b/c"}, {"//srv//x", "//srv/x"}, {"////a", "///a"}, {"a//", "a/"}};
    for (const auto &c : cases) {
        char buf[32];
        // The function edits its argument in place, so the literal is copied to a writable buffer
        // first.
        strcpy(buf, c.in);
        zv_path_remove_redundant_slashes(buf, sizeof(buf));
        EXPECT_STREQ(c.want, buf) << c.in;
    }
    char bs[] = "a\\b\\c";
    // The count limits the work to the first three characters, so the backslash at index 3 stays.
    zv_path_convert_path_to_forward_slashes(bs, 3);
    EXPECT_STREQ("a/b\\c", bs);
}

// Leading blanks go and a "/" is put in front where no root exists, all within the caller's
// buffer. "C:x" has a drive but no root and is refused with its text unchanged.
TEST(ZvPath, EnforceRootedness) {
    struct {
        const char *in;
        int rc;
        const char *want;
    } cases[] = {
        {"  a/b", 0, "/a/b"}, {"/x", 0, "/x"},        {" /x", 0, "/x"},
        {"C:/x", 0, "C:/x"},  {"C:x", EINVAL, "C:x"}, {"\\\\srv\\share", 0, "//srv/share"},
        {"", 0, "/"},
    };
    for (const auto &c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        EXPECT_EQ(c.rc, zv_path_enforce_rootedness(buf, sizeof(buf))) << c.in;
        EXPECT_STREQ(c.want, buf);
    }
    // Three letters and the terminator fill the array, so there is no byte left for the slash. The
    // text must survive the failure.
    char full[4] = "abc";
    EXPECT_EQ(EPATHMAX, zv_path_enforce_rootedness(full, sizeof(full)));
    EXPECT_STREQ("abc", full);
}

TEST(ZvPath, Classification) {
    struct {
        const char *p;
        // The four answers are independent: "C:x" has a drive and is still relative, for no slash
        // follows the colon. "//a" is not UNC without a slash after the server name. Only a whole
        // ".." segment counts as dotdot, so "a/..b" does not.
        int relative, drive, unc, dotdot;
    } cases[] = {
        {"a/b", 1, 0, 0, 0},    {"/a", 0, 0, 0, 0},  {"\\a", 0, 0, 0, 0},
        {" C:/x", 0, 1, 0, 0},  {"C:x", 1, 1, 0, 0}, {"obj://b/k", 0, 0, 0, 0},
        {"//a/b", 0, 0, 1, 0},  {"//a", 0, 0, 0, 0}, {"//ab", 0, 0, 0, 0},
        {"a/../b", 1, 0, 0, 1}, {"..", 1, 0, 0, 1},  {"a/..b", 1, 0, 0, 0},
        {"...", 1, 0, 0, 0},    {"", 1, 0, 0, 0},    {"   ", 1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.relative, zv_path_is_relative(c.p)) << c.p;
        EXPECT_EQ(c.drive, zv_path_has_windows_drive_letter(c.p)) << c.p;
        EXPECT_EQ(c.unc, zv_path_is_unc_path(c.p)) << c.p;
        EXPECT_EQ(c.dotdot, zv_path_contains_dotdot(c.p)) << c.p;
    }
    EXPECT_EQ(1, zv_path_is_vrel_uri("vrel://h/x"));
    EXPECT_EQ(0, zv_path_is_vrel_uri("vrel:/h"));
    const char *p = "//a/b/c";
    // The search skips the leading slashes: in "//a/b/c" the first separator after a name is at
    // index 3. "/abc" has no such separator and gives null.
    EXPECT_EQ(p + 3, zv_path_next_dirsep(p));
    EXPECT_EQ(nullptr, zv_path_next_dirsep("/abc"));
}

TEST(ZvPath, LeavesHomeDir) {
    struct {
        const char *p;
        // The depth decides: "x/../.." goes down one and up two and so leaves, while "a/../x" only
        // returns to the start. An absolute path such as "/etc" gives 0, so this test alone says
        // nothing about where it points.
        int want;
    } cases[] = {{"x/../..", 1}, {"a/../x", 0}, {"../a/x", 1}, {"../ab", 1}, {"..", 1},
                 {"x/y", 0},     {"./x", 0},    {"", 0},       {"/etc", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(c.want, zv_path_leaves_home_dir(c.p)) << c.p;
}

TEST(ZvPath, PrefixExtraction) {
    // No size is passed to the extraction, so the buffer must have this full length.
    char prefix[ZV_PATH_PREFIX_MAX];
    const char *rest = nullptr;
    ASSERT_EQ(0, zv_path_extract_prefix("//srv/share/x/y", prefix, &rest));
    EXPECT_STREQ("//srv/share/", prefix);
    EXPECT_STREQ("x/y", rest);
    // The prefix ends with one slash however many follow the drive, and the rest starts at the
    // first character of a name.
    ASSERT_EQ(0, zv_path_extract_prefix("C://x", prefix, &rest));
    EXPECT_STREQ("C:/", prefix);
    EXPECT_STREQ("x", rest);
    ASSERT_EQ(0, zv_path_extract_prefix("rel", prefix, &rest));
    EXPECT_STREQ("", prefix);
    EXPECT_EQ(-1, zv_path_unc_parts("//srv", prefix, &rest));
}

TEST(ZvPath, PathObjectWalksUpAndDown) {
    zv_path_t *p = (zv_path_t *)malloc(sizeof(zv_path_t));
    ASSERT_NE(nullptr, p);
    // malloc leaves the memory unset, so the object needs this call before its prefix or count is
    // used.
    zv_path_init(p);
    strcpy(p->prefix, "/");
    const char *text = "a/./b/../c";
    // The steps add "a", skip ".", add and remove "b", then add "c", leaving two components. The
    // prefix is not part of the text and was set by hand above.
    ASSERT_EQ(0, zv_path_string_to_path(p, text));
    char buf[64];
    ASSERT_EQ(0, zv_path_path_to_string(p, buf, sizeof(buf)));
    EXPECT_STREQ("/a/c", buf);
    ASSERT_EQ(0, zv_path_change_directory(p, "..", 2));
    EXPECT_EQ(1, p->count);
    ASSERT_EQ(0, zv_path_change_directory(p, "../", 3));
    EXPECT_EQ(0, p->count);
    EXPECT_EQ(1, zv_path_can_go_up_a_directory(p));
    ASSERT_EQ(0, zv_path_change_directory(p, "..", 2)); /* ignored at the root */
    EXPECT_EQ(0, p->count);
    ASSERT_EQ(0, zv_path_path_to_string(p, buf, sizeof(buf)));
    EXPECT_STREQ("/", buf);

    p->prefix[0] = 0;
    // With a root prefix the empty table answered 1 and ".." was absorbed. Without a prefix it
    // answers 0 and each ".." is stored as a component, hence the count of 2 below.
    EXPECT_EQ(0, zv_path_can_go_up_a_directory(p));
    ASSERT_EQ(0, zv_path_change_directory(p, "..", 2));
    ASSERT_EQ(0, zv_path_change_directory(p, "..", 2));
    EXPECT_EQ(2, p->count);
    ASSERT_EQ(0, zv_path_path_to_string(p, buf, sizeof(buf)));
    EXPECT_STREQ("../..", buf);
    EXPECT_EQ(-1, zv_path_path_to_string(p, buf, 5));
    // A second init clears both prefix and components, and an empty path without prefix is written
    // as ".".
    zv_path_init(p);
    ASSERT_EQ(0, zv_path_path_to_string(p, buf, sizeof(buf)));
    EXPECT_STREQ(".", buf);

    /* The table is bounded: appending past it fails instead of overrunning. */
    for (int i = 0; i < ZV_PATH_MAX_COMPONENTS; i++)
        ASSERT_EQ(0, zv_path_change_directory(p, "x", 1));
    EXPECT_EQ(-1, zv_path_change_directory(p, "x", 1));
    // The entry just past the last component is still null, so the refused call wrote nothing
    // there.
    EXPECT_EQ(nullptr, p->components[ZV_PATH_MAX_COMPONENTS].ptr);
    free(p);
}

TEST(ZvPath, DocrootCheckAdmits) {
    // The docroot itself counts as inside, with or without its trailing slash, and an empty
    // docroot admits everything. Plain paths and file URIs are compared as the same kind of path
    // after escapes are decoded, and the host "localhost" equals no host. The case of the scheme
    // does not matter.
    struct {
        const char *root, *path;
    } cases[] = {
        {"/d", "/d"},
        {"/d/", "/d"},
        {"/d", "/d/x"},
        {"/d", "/d//x"},
        {"/d", "/d/./x/../y"},
        {"/d/", "/d/x"},
        {"/", "/etc/x"},
        {"", "/anything/../at/all"},
        {"file:///d", "/d/x"},
        {"/d", "file:///d/x%20y"},
        {"file:///d", "file://localhost/d/x"},
        {"obj://Bucket/dir", "OBJ://Bucket/dir/k"},
        {"C:/d", "C:\\d\\x"},
        {"//srv/share/d", "//srv/share/d/x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(0, zv_docroot_check(c.root, c.path)) << c.root << " | " << c.path;
}

TEST(ZvPath, DocrootCheckRefusesHostilePaths) {
    // A match must end at a segment border, so "/dx" is not below "/d". Escapes are decoded before
    // ".." is resolved: "/d/%2e%2e/%2E%2E/etc/x" becomes "/etc/x", outside "/d". Another scheme,
    // host, bucket or drive letter case is refused even if the rest of the path agrees, and so is
    // a relative root or path.
    struct {
        const char *root, *path;
    } cases[] = {
        {"/d", "/dx"},
        {"/d", "/e"},
        {"/d", "/d/../e"},
        {"/d", "/d/x/../../e"},
        {"/data", "/data../x"},
        {"/data", "/data/../data../x"},
        {"/data", "/database/x"},
        {"/d", "d/x"},
        {"/d", "../d/x"},
        {"d", "d/x"},
        {"/d", "/d/x\n"},
        {"/d", "\\d\\..\\e"},
        {"file:///d", "file:///d/../../etc/x"},
        {"file:///d", "file:///d/%2e%2e/%2E%2E/etc/x"},
        {"file:///d", "file:///d/x%2F..%2F..%2Fetc"},
        {"file:///d", "file:///d/..%5C..%5Cetc"},
        {"file:///d", "file:///dx"},
        {"file:///d", "file:///d/x%00/../../../etc"},
        {"file:///d", "file://otherhost/d/x"},
        {"/d", "file:///d/../etc"},
        {"/d", "obj://b/d/x"},
        {"obj://b/dir", "obj://b/dir/../other/k"},
        {"obj://b/dir", "obj://c/dir/k"},
        {"obj://b/dir", "/dir/k"},
        {"vrel://h/d", "vrel://h/d/../x"},
        {"C:/d", "c:/d/x"},
        {"//srv/share/d", "//srv/share/e"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(EDOCROOT, zv_docroot_check(c.root, c.path)) << c.root << " | " << c.path;
    EXPECT_EQ(EDOCROOT, zv_docroot_check("/d", nullptr));
    // The text starts below "/d" but is longer than a path may be, so it is refused instead of
    // being cut and then admitted.
    std::string longp = "/d/" + std::string(ZV_PATH_MAX, 'x');
    EXPECT_EQ(EDOCROOT, zv_docroot_check("/d", longp.c_str()));
}

TEST(ZvPath, CanonicalizedPathStaysInsideDocroot) {
    // The name is joined to the root and the result must still lie inside. "../data../x" under
    // "/data" becomes "/data../x", which shares the first characters of the root but is a
    // neighbour of it.
    struct {
        const char *root, *name;
        int rc;
        const char *want;
    } cases[] = {
        {"/d", "x/y", 0, "/d/x/y"},
        {"/d", "/x", 0, "/d/x"},
        {"/d", "../x", EDOCROOT, nullptr},
        {"/data", "../data../x", EDOCROOT, nullptr},
        {"file:///d", "../../etc/x", EDOCROOT, nullptr},
        {"file:///d", "sub/f", 0, "file:///d/sub/f"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(c.rc, zv_canonicalized_path(c.root, c.name, out, sizeof(out))) << c.name;
        if (c.want != nullptr) {
            EXPECT_STREQ(c.want, out);
        }
    }
    char tiny[4];
    // "/d/xyz" does not fit in four bytes, and this function reports that with the same code as a
    // path outside the root.
    EXPECT_EQ(EDOCROOT, zv_canonicalized_path("/d", "xyz", tiny, sizeof(tiny)));
    EXPECT_EQ(0, zv_docroot_dirpath_check("/d", "/d/x"));
    EXPECT_EQ(EDOCROOT, zv_docroot_dirpath_check("/d", "/dx"));
}

TEST(ZvPath, DocrootPathComplete) {
    struct {
        const char *root, *path;
        int rc;
        const char *want;
    } cases[] = {
        {"/d", "x/y", 0, "/d/x/y"},
        {"/d", "/x//y/", 0, "/d/x/y"},
        {"/d", "", 0, "/d"},
        {"/d", "../x", EDOCROOT, nullptr},
        {"/d", "a/../../d2/x", EDOCROOT, nullptr},
        {"", "/any/where", 0, "/any/where"},
        {"rel", "x", EDOCROOT, nullptr},
        // A URI docroot lends its decoded path as the root.
        {"s3://bucket/top%20dir/", "f.txt", 0, "/top dir/f.txt"},
        {"s3://bucket/top", "../../etc", EDOCROOT, nullptr},
        {"s3://user:pw@bucket/a/./b?x=1", "c", 0, "/a/b/c"},
        // An empty URI path means no root: every path is admitted.
        {"s3://bucket", "/x/y", 0, "/x/y"},
        {"s3://bucket/", "x", 0, "x"},
        // An escaped NUL would cut the root the storage sees.
        {"s3://bucket/d%00x", "f", EDOCROOT, nullptr},
        {nullptr, "x", EBADPATHNAME, nullptr},
        {"/d", "x\ny", EBADPATHNAME, nullptr},
    };
    for (const auto &c : cases) {
        // The root may be null in this table, and building a std::string from a null pointer is
        // undefined, so a word stands in for it.
        SCOPED_TRACE(std::string(c.root ? c.root : "NULL") + " + " + c.path);
        // The marker shows that a failed call leaves the output alone, which the else branch below
        // checks.
        char out[ZV_PATH_MAX] = "untouched";
        EXPECT_EQ(c.rc, zv_docroot_path_complete(c.root, c.path, out, sizeof(out)));
        if (c.want != nullptr)
            EXPECT_STREQ(c.want, out);
        else
            EXPECT_STREQ("untouched", out);
    }
    char small[6] = "keep";
    // "/d/longer" needs ten bytes. Here the lack of room has its own code, unlike
    // zv_canonicalized_path, where it looks like a docroot refusal.
    EXPECT_EQ(EBADPATHNAME, zv_docroot_path_complete("/d", "longer", small, sizeof(small)));
    EXPECT_STREQ("keep", small);
    EXPECT_EQ(EINVAL, zv_docroot_path_complete("/d", "x", nullptr, 10));
}

TEST(ZvPath, FileSystemTests) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/zv_path_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string file = std::string(dir) + "/f";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    EXPECT_EQ(1, zv_path_exists(dir));
    EXPECT_EQ(1, zv_path_is_dir(dir));
    EXPECT_EQ(1, zv_path_exists(file.c_str()));
    EXPECT_EQ(0, zv_path_is_dir(file.c_str()));
    EXPECT_EQ(0, zv_path_exists((file + "x").c_str()));

    EXPECT_EQ(0, zv_docroot_isvalid(dir, 0));
    EXPECT_EQ(ENOTDIR, zv_docroot_isvalid(file.c_str(), 0));
    EXPECT_EQ(ENOENT, zv_docroot_isvalid((file + "x").c_str(), 0));
    // The last argument decides about a missing docroot: with 0 it gives ENOENT, with 1 it is
    // accepted.
    EXPECT_EQ(0, zv_docroot_isvalid((file + "x").c_str(), 1));
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(file.c_str());
    rmdir(dir);
}

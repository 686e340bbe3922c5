/*
 * Runs tables of sample texts through path predicates and through a conversion to names legal on
 * Windows. The predicates return an error code and store a yes or no through a pointer; ask()
 * folds both into one string, so a table can expect "1", "0" or an error in the same column. The
 * conversion is checked by its return code and, on success, by the text it writes.
 */
#include "zv_path_legal.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <string>

namespace {

using LegalTest = int (*)(const char *, int *);

// Fixes the third argument to 0 so that the function fits the LegalTest signature.
int rooted(const char *p, int *a) {
    return vrel_utils_path_is_rooted_full_path(p, a, 0);
}

/* "1", "0" or "E<rc>" for one test of one text. */
std::string ask(LegalTest fn, const char *text) {
    // 7 is neither yes nor no, so an answer the function never stored shows up as "7" and matches
    // no row.
    int answer = 7;
    int rc = fn(text, &answer);
    if (rc != 0) {
        EXPECT_EQ(0, answer) << "answer must be cleared on error";
        return "E" + std::to_string(rc);
    }
    return std::to_string(answer);
}

} // namespace

TEST(ZvPathLegal, Tests) {
    const std::string e = "E" + std::to_string(EINVAL);
    // The functions disagree on odd input, so rows cannot be carried from one to another: an empty
    // text is an error as a file name but a yes as a canonical path, and "\r" behaves the same
    // way.
    struct {
        LegalTest fn;
        const char *name, *text;
        std::string want;
    } cases[] = {
        {vrel_utils_path_is_legal_filename, "filename", "a.txt", "1"},
        {vrel_utils_path_is_legal_filename, "filename", "..", "0"},
        {vrel_utils_path_is_legal_filename, "filename", ".", "0"},
        {vrel_utils_path_is_legal_filename, "filename", "a/b", "0"},
        {vrel_utils_path_is_legal_filename, "filename", "a\\b", "0"},
        {vrel_utils_path_is_legal_filename, "filename", "", e},
        {vrel_utils_path_is_legal_filename, "filename", "a\rb", e},
        {vrel_utils_path_is_legal_filename, "filename", nullptr, e},
        {rooted, "rooted", "/a", "1"},
        {rooted, "rooted", "//srv/a", "0"},
        {rooted, "rooted", "a", "0"},
        {vrel_utils_path_is_full_path, "full", "/a", "1"},
        {vrel_utils_path_is_full_path, "full", "obj://b/k", "1"},
        {vrel_utils_path_is_full_path, "full", "//srv/share", "1"},
        {vrel_utils_path_is_full_path, "full", " C:x", "1"},
        {vrel_utils_path_is_full_path, "full", "a/b", "0"},
        {vrel_utils_path_is_full_path, "full", "a\nb", e},
        {vrel_utils_path_is_canonical_path, "canonical", "/a/b", "1"},
        {vrel_utils_path_is_canonical_path, "canonical", "/a/../b", "0"},
        {vrel_utils_path_is_canonical_path, "canonical", "", "1"},
        {vrel_utils_path_is_canonical_path, "canonical", "a\rb", "1"},
        {vrel_utils_path_is_canonical_path, "canonical", "a\nb", e},
        {vrel_utils_path_is_legal_rooted_full_path, "legal rooted", "/a/../b", "0"},
        {vrel_utils_path_is_legal_rooted_full_path, "legal rooted", "/a/b", "1"},
        {vrel_utils_path_is_legal_rooted_full_path, "legal rooted", "/a/b/", "0"},
        {vrel_utils_path_is_legal_full_path, "legal full", "C:/x", "1"},
        {vrel_utils_path_is_legal_full_path, "legal full", "x/y", "0"},
        {vrel_utils_path_is_legal_full_path, "legal full", "/x/./y", "0"},
        {vrel_utils_path_is_legal_uri, "uri", "obj://b/k", "1"},
        {vrel_utils_path_is_legal_uri, "uri", "/b/k", "0"},
        {vrel_utils_path_is_legal_uri, "uri", "obj://b\\k", e},
        {vrel_utils_path_is_legal_for_local_FS, "local", nullptr, "1"},
    };
    // A null text is replaced before printing, because a null char pointer must not be streamed.
    for (const auto &c : cases)
        EXPECT_EQ(c.want, ask(c.fn, c.text)) << c.name << ": " << (c.text ? c.text : "(null)");
    // A missing answer pointer is an error even when the text is fine.
    EXPECT_EQ(EINVAL, vrel_utils_path_is_legal_filename("a", nullptr));
    EXPECT_EQ(EINVAL, vrel_utils_path_is_legal_for_local_FS("a", nullptr));
}

TEST(ZvPathLegal, WindowsLegality) {
    // Position matters: a colon passes in "a:b", where it follows a single leading letter, but not
    // in "x/a:b". Leading "." and ".." elements pass while "a/./b" does not, and a space is
    // refused at the end of an element but allowed at its start.
    struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"C:/dir/file.txt", "1"},
        {"../x", "1"},
        {"a:b", "1"},
        {"x/a:b", "0"},
        {"dir./x", "0"},
        {"dir/ /x", "0"},
        {"x ", "0"},
        {"//?/C:/x", "1"},
        {"a/./b", "0"},
        {".", "1"},
        {"..", "1"},
        {"./../x", "1"},
        {"/abs/x", "1"},
        {"x/ a", "1"},
        {"a|b", "0"},
        {"a\tb", "0"},
        {"a<b", "0"},
        {"a\\b", "0"},
        {"x.", "0"},
        {"dir/  ", "0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, ask(vrel_utils_path_is_legal_windows, c.text)) << c.text;
}

TEST(ZvPathLegal, WindowsConversion) {
    // Offending characters are replaced one for one, so the length is kept: in "x/a:b?c." the
    // colon, the question mark and the final dot each become "_". Drive and "//?/" prefixes
    // survive. A replacement of 0 leaves the text unchanged, and a replacement that is itself
    // illegal, a space or non-ASCII gives EINVAL.
    struct {
        const char *in;
        char rep;
        int rc;
        const char *want;
    } cases[] = {
        {"x/a:b?c.", '_', 0, "x/a_b_c_"},
        {"dir./ /x", '_', 0, "dir_/_/x"},
        {"./a", '_', 0, "_/a"},
        {"C:/x", '_', 0, "C:/x"},
        {"../a*", '_', 0, "../a_"},
        {"//?/C:/a?", '_', 0, "//?/C:/a_"},
        {"/lead. /x", '-', 0, "/lead.-/x"},
        {"..", '_', 0, ".."},
        {"x/  /y", '~', 0, "x/~~/y"},
        {"a?b", 0, 0, "a?b"},
        {"", '_', 0, ""},
        {"a?b", '*', EINVAL, nullptr},
        {"a?b", ' ', EINVAL, nullptr},
        {"a?b", (char)0xC3, EINVAL, nullptr},
        {"a\nb", '_', EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        char out[32];
        EXPECT_EQ(c.rc, vrel_utils_path_to_legal_windows(c.in, out, sizeof(out), c.rep)) << c.in;
        // After an error the buffer may hold nothing usable, so it is compared only where a result
        // is expected.
        if (c.want != nullptr) {
            EXPECT_STREQ(c.want, out) << c.in;
        }
    }
    // "abcdef" needs 7 bytes with its terminator; a buffer of 4 gives an error instead of a
    // shortened path.
    char small[4];
    EXPECT_EQ(EINVAL, vrel_utils_path_to_legal_windows("abcdef", small, sizeof(small), '_'));
    char out[8];
    // Null input counts as an empty path here.
    EXPECT_EQ(0, vrel_utils_path_to_legal_windows(nullptr, out, sizeof(out), '_'));
    EXPECT_STREQ("", out);
}

/*
 * Checks the rule filter at three levels: patterns compiled by zv_filter_append, rule lines and
 * rule files read by zv_filter_add, and paths decided by zv_filter_check. The fixture gives each
 * test an empty filter and holds the counters, error position and message buffer that successive
 * add() calls share. A typical test loads rules and then looks either at the verdict and deciding
 * rule number from check() or at the stored rules listed by texts(). The counters outlive a
 * filter, so a test that swaps the filter and wants numbering from 1 must reset the rule counter
 * itself.
 */
#include "zv_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

class FilterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zv_filter_pattern_new(&filter, nullptr, nullptr), 0); }
    // Reads the handle at the end of the test, so a test that disposes and recreates the filter in
    // a loop leaves just the last one to free here.
    void TearDown() override { zv_filter_pattern_dispose(&filter); }

    // ASSERT in a helper returns from the helper alone. After a refused rule the calling test goes
    // on with the rules added so far.
    void rules(const std::vector<const char *> &lines) {
        for (const char *line : lines)
            ASSERT_EQ(add(line), 0) << line << ": " << msg;
    }

    // Clears the message first, so that any text seen afterwards comes from this call. With
    // default_sign 0 a line without its own sign is refused; '+' or '-' supplies the sign for such
    // a line.
    int add(const char *line, int default_sign = 0) {
        msg[0] = '\0';
        return zv_filter_add(filter, default_sign, line, &rule_counter, &file_counter, &err_pos,
                             msg, sizeof msg);
    }

    // 0 taken, EPATHMATCH left out; the deciding rule number goes to |rule|.
    int check(const char *path, bool dir, int32_t *rule = nullptr, int dotnames = 0) {
        zv_stat_t st{};
        st.type = dir ? ZV_FILE_TYPE_DIR : ZV_FILE_TYPE_REG;
        // Starts at a value that is no rule number, so an expected 0 proves that the call wrote
        // it.
        int32_t n = -1;
        int rc = zv_filter_check(filter, &st, path, &n, dotnames);
        if (rule)
            *rule = n;
        return rc;
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        const zv_filter_rule_t *cursor = nullptr;
        // The cursor starts at null and the scan moves it on until it returns null. A text comes
        // back as sign, space and pattern, so "y" read with a default '-' is listed as "- y".
        while (const char *t = zv_filter_scan(filter, &cursor))
            out.push_back(t);
        return out;
    }

    zv_filter_t *filter = nullptr;
    // Passed by address, so numbering runs on over add() calls and through nested rule files.
    int32_t rule_counter = 0;
    int32_t file_counter = 0;
    // Byte offset within the pattern, not within the rule line: "+ a**" gives 1, the first star of
    // "a**".
    int32_t err_pos = -1;
    char msg[256] = "";
};

constexpr bool D = true;  // directory
constexpr bool F = false; // regular file
constexpr int IN = 0;
constexpr int OUT = EPATHMATCH;

struct Case {
    std::vector<const char *> rules;
    const char *path;
    bool dir;
    int want;
    int32_t rule; // deciding rule number, 0 for none
};

// Rows pair the verdict with the deciding rule, so a right verdict for the wrong reason still
// fails. With "+ /a/b/c.txt" and "- *", directory "/a" is taken by rule 1 as a way to the file,
// while "/a/x" falls through to rule 2. A directory that is itself called "/a/b/c.txt" also falls
// to rule 2, because a plain pattern means files.
TEST_F(FilterTest, RulesAgainstPaths) {
    const Case cases[] = {
        // First match decides; '*' patterns apply to directories too.
        {{"+ *.txt", "- *"}, "/a/b.txt", F, IN, 1},
        {{"+ *.txt", "- *"}, "/a/c.doc", F, OUT, 2},
        {{"+ *.txt", "- *"}, "/a", D, OUT, 2},
        // Trailing '/': directories only; plain pattern: files only.
        {{"- tmp/"}, "/x/y/tmp", D, OUT, 1},
        {{"- tmp/"}, "/x/tmp", F, IN, 0},
        {{"- tmp"}, "/x/tmp", F, OUT, 1},
        {{"- tmp"}, "/x/tmp", D, IN, 0},
        // An anchored include leads through its ancestor directories.
        {{"+ /a/b/c.txt", "- *"}, "/a", D, IN, 1},
        {{"+ /a/b/c.txt", "- *"}, "/a/b", D, IN, 1},
        {{"+ /a/b/c.txt", "- *"}, "/a/b/c.txt", F, IN, 1},
        {{"+ /a/b/c.txt", "- *"}, "/a/x", D, OUT, 2},
        {{"+ /a/b/c.txt", "- *"}, "/a/b/d.txt", F, OUT, 2},
        {{"+ /a/b/c.txt", "- *"}, "/a/b/c.txt", D, OUT, 2},
        // A partial match of an exclude decides nothing.
        {{"- /a/b/*"}, "/a", D, IN, 0},
        {{"- /a/b/*"}, "/a/b/x", D, OUT, 1},
        // Depth: an unanchored pattern with a '/' matches the last components.
        {{"- a/b"}, "/x/a/b", F, OUT, 1},
        {{"- a/b"}, "/a/b", F, OUT, 1},
        {{"- a/b"}, "/a/b/c", F, IN, 0},
        {{"- a/b"}, "/b", F, IN, 0},
        {{"- a/b"}, "/xa/b", F, IN, 0},
        // Anchored patterns match from the root only.
        {{"- /a"}, "/a", F, OUT, 1},
        {{"- /a"}, "/x/a", F, IN, 0},
        // '**'
        {{"- /**/core"}, "/core", F, OUT, 1},
        {{"- /**/core"}, "/x/y/core", F, OUT, 1},
        {{"- /**/core"}, "/x/y/core2", F, IN, 0},
        {{"- a/**/b"}, "/a/b", F, OUT, 1},
        {{"- a/**/b"}, "/a/x/y/b", F, OUT, 1},
        {{"- a/**/b"}, "/q/a/x/b", F, OUT, 1},
        {{"- a/**/b"}, "/a/x/y/c", F, IN, 0},
        {{"- /**"}, "/.git/config", F, OUT, 1},
        {{"- /a/**"}, "/a/x/y", F, OUT, 1},
        {{"- /a/**"}, "/a", F, IN, 0},
        {{"+ /a/**/z", "- *"}, "/a/p/q", D, IN, 1},
        // Dot-names: wildcards do not take a leading dot.
        {{"- *"}, "/.profile", F, OUT, 0}, // left out by the dot rule, not by '*'
        {{"- ?x"}, "/.x", F, OUT, 0},
        {{"- ?x"}, "/ax", F, OUT, 1},
        {{"+ *"}, "/.profile", F, OUT, 0},
        {{"+ .*"}, "/.profile", F, IN, 1},
        {{"- a*"}, "/a.b", F, OUT, 1},
        // Bracket expressions.
        {{"- [a-c]x"}, "/bx", F, OUT, 1},
        {{"- [a-c]x"}, "/dx", F, IN, 0},
        {{"- [!a-c]x"}, "/bx", F, IN, 0},
        {{"- [!a-c]x"}, "/dx", F, OUT, 1},
        {{"- [^a-c]x"}, "/dx", F, OUT, 1},
        {{"- [[:digit:]]"}, "/7", F, OUT, 1},
        {{"- [[:digit:]]"}, "/a", F, IN, 0},
        {{"- [[:punct:]]"}, "/!", F, OUT, 1},
        {{"- [[:punct:]]"}, "/a", F, IN, 0},
        {{"- [[:UPPER:]]"}, "/Q", F, OUT, 1},
        {{"- []a]"}, "/]", F, OUT, 1},
        {{"- [!]a]"}, "/]", F, IN, 0},
        {{"- [a-]"}, "/-", F, OUT, 1},
        {{"- [.]x"}, "/.x", F, OUT, 0}, // a bracket never takes a leading dot
        // Escapes and multibyte characters.
        {{"- a\\*b"}, "/a*b", F, OUT, 1},
        {{"- a\\*b"}, "/axb", F, IN, 0},
        {{"- caf\xC3\xA9"}, "/caf\xC3\xA9", F, OUT, 1},
        {{"- caf?"}, "/caf\xC3\xA9", F, OUT, 1},
        {{"- [\xC3\xA0-\xC3\xAA]"}, "/\xC3\xA9", F, OUT, 1},
        {{"- [\xC3\xA0-\xC3\xA8]"}, "/\xC3\xA9", F, IN, 0},
        // Stars backtrack inside one component only.
        {{"- *a*b*c"}, "/xaxbxc", F, OUT, 1},
        {{"- *a*b*c"}, "/xaxbxcx", F, IN, 0},
        {{"- x*"}, "/xy/z", F, IN, 0},
    };
    for (const Case &c : cases) {
        // The first match decides, so rules left from an earlier row would answer before this
        // row's own. The counter goes back to 0 because the rule column expects numbering from 1.
        zv_filter_pattern_dispose(&filter);
        ASSERT_EQ(zv_filter_pattern_new(&filter, nullptr, nullptr), 0);
        rule_counter = 0;
        rules(c.rules);
        int32_t n = -1;
        EXPECT_EQ(check(c.path, c.dir, &n), c.want)
            << c.rules[0] << (c.rules.size() > 1 ? " ..." : "") << " on " << c.path
            << (c.dir ? " (dir)" : "");
        EXPECT_EQ(n, c.rule) << c.rules[0] << " on " << c.path;
    }
}

// With no rule to consult, a name with a leading dot is left out, file or directory alike, unless
// the dotnames argument is non-zero.
TEST_F(FilterTest, DotNamesWithoutRules) {
    EXPECT_EQ(check("/x/.hidden", F), OUT);
    EXPECT_EQ(check("/x/visible", F), IN);
    EXPECT_EQ(check("/x/.hidden", F, nullptr, 1), IN);
    EXPECT_EQ(check("/.d", D), OUT);
    EXPECT_EQ(check("/.d", D, nullptr, 1), IN);
}

TEST_F(FilterTest, CheckRefusesBadArguments) {
    zv_stat_t st{};
    st.type = ZV_FILE_TYPE_REG;
    EXPECT_EQ(zv_filter_check(filter, nullptr, "/a", nullptr, 0), EINVAL);
    EXPECT_EQ(zv_filter_check(filter, &st, nullptr, nullptr, 0), EINVAL);
    // Null arguments are refused even by an empty filter; the relative path and the link type are
    // tried with a rule in place.
    rules({"- x"});
    EXPECT_EQ(zv_filter_check(filter, &st, "a", nullptr, 0), EINVAL);
    st.type = ZV_FILE_TYPE_LNK;
    EXPECT_EQ(zv_filter_check(filter, &st, "/a", nullptr, 0), EINVAL);
}

TEST_F(FilterTest, UnmatchablePathsMatchNoRule) {
    rules({"- *"});
    EXPECT_EQ(check("/caf\xE9", F), IN); // not UTF-8
    // The slash and 2048 letters make 2049 bytes, one too many for matching, so even "- *" leaves
    // the path in. With 2047 letters the path has 2048 bytes and the rule applies.
    std::string longpath = "/" + std::string(2048, 'a');
    EXPECT_EQ(check(longpath.c_str(), F), IN);
    std::string fits = "/" + std::string(2047, 'a');
    EXPECT_EQ(check(fits.c_str(), F), OUT);
}

TEST_F(FilterTest, CompileFaultsGivePosition) {
    struct Fault {
        const char *pattern;
        int32_t pos;
    } faults[] = {
        {"**/x", 0}, {"a**", 1}, {"a/***", 4}, {"a/**b", 4},   {"[abc", 0},
        {"x[ab", 1}, {"a\\", 1}, {"x[/]", 2},  {"x[a\\/]", 3}, {"", 0},
    };
    for (const Fault &f : faults) {
        int32_t pos = -1;
        EXPECT_EQ(zv_filter_append(filter, "-", f.pattern, 1, &pos), EINVAL) << f.pattern;
        EXPECT_EQ(pos, f.pos) << f.pattern;
    }
    // The pattern "a" is fine by itself; the unknown sign is what fails, and it reports offset 0.
    int32_t pos = -1;
    EXPECT_EQ(zv_filter_append(filter, "x", "a", 1, &pos), EINVAL);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(zv_filter_append(filter, "+", "caf\xE9", 1, &pos), EILLUTFSTR);
    // A refused pattern must leave no rule behind, so the filter is still empty here.
    EXPECT_TRUE(texts().empty());

    // What compiles: '**' after '/', at the end, escapes, classes.
    for (const char *ok : {"/**", "a/**", "a/**/b", "[[:alpha:]]", "a\\[", "[[:nope:]]"})
        EXPECT_EQ(zv_filter_append(filter, "+", ok, 1, &pos), 0) << ok;
}

TEST_F(FilterTest, RuleKindsAndDepth) {
    // Depth counts the slashes inside an unanchored pattern: "a/b/c" has 2 and is compared with
    // the last three components, while the closing slash of "a/" does not count. A leading slash
    // or a "**" gives -1. The kind follows the end of the pattern: a slash means directories, an
    // unescaped star any type, anything else here files.
    struct K {
        const char *pattern;
        int32_t kind, depth;
    } kinds[] = {
        {"a", ZV_FILTER_KIND_FILE, 0},     {"a/", ZV_FILTER_KIND_DIR, 0},
        {"a*", ZV_FILTER_KIND_ANY, 0},     {"a/b/c", ZV_FILTER_KIND_FILE, 2},
        {"/a/b", ZV_FILTER_KIND_FILE, -1}, {"a/**/b", ZV_FILTER_KIND_FILE, -1},
        {"a\\*", ZV_FILTER_KIND_FILE, 0},  {"a/**", ZV_FILTER_KIND_ANY, -1},
    };
    for (const K &k : kinds) {
        zv_filter_pattern_dispose(&filter);
        ASSERT_EQ(zv_filter_pattern_new(&filter, nullptr, nullptr), 0);
        // The number is the caller's choice and is stored as given, since this call does not
        // receive the fixture's counter.
        ASSERT_EQ(zv_filter_append(filter, "+", k.pattern, 7, nullptr), 0);
        EXPECT_EQ(filter->first->kind, k.kind) << k.pattern;
        EXPECT_EQ(filter->first->depth, k.depth) << k.pattern;
        EXPECT_EQ(filter->first->number, 7);
        EXPECT_STREQ(filter->first->pattern, k.pattern);
    }
}

TEST_F(FilterTest, RuleLines) {
    EXPECT_EQ(add("+ a"), 0);
    EXPECT_EQ(add("- b c"), 0); // the pattern is the rest of the line
    EXPECT_EQ(add("bare", '-'), 0);
    EXPECT_EQ(rule_counter, 3);
    EXPECT_EQ(texts(), (std::vector<std::string>{"+ a", "- b c", "- bare"}));

    EXPECT_EQ(add("bare"), EINVAL);
    EXPECT_STREQ(msg, "ill-formed in/exclude rule \"bare\"");
    EXPECT_EQ(add(""), EINVAL);
    EXPECT_STREQ(msg, "ill-formed in/exclude rule \"\"");
    // A line without a sign is refused before it takes a number, but one whose pattern does not
    // compile uses a number up. Three rules stand, so this is rule 4 and the next failure is rule
    // 5.
    EXPECT_EQ(add("+ a**"), EINVAL);
    EXPECT_STREQ(msg, "failed adding ill-formed include rule 4: \"+ a**\"");
    EXPECT_EQ(err_pos, 1);
    EXPECT_EQ(add("- caf\xE9"), EILLUTFSTR);
    EXPECT_STREQ(msg, "ill-formed multibyte character in in/exclude rule 5");
    // Failed rules are not kept; earlier ones are.
    EXPECT_EQ(texts().size(), 3u);

    // The message is cut to the caller's buffer.
    char small[8];
    // Eight bytes cannot hold the whole message. The terminator must still fit, and the return
    // code stays the same.
    EXPECT_EQ(zv_filter_add(filter, 0, "nosign", &rule_counter, &file_counter, nullptr, small,
                            sizeof small),
              EINVAL);
    EXPECT_LT(strlen(small), sizeof small);
}

TEST_F(FilterTest, RuleFiles) {
    zvtest::TempDir dir;
    // Blank lines and '#' lines are skipped, even when indented, and leading blanks and the CR of
    // a CRLF ending are dropped. Two rules remain, and the ".-" line gives the unsigned "y" its
    // minus.
    dir.write("rules", "# note\n\n  + x\r\ny\n\t# also a note\n");
    std::string line = ".- " + dir.join("rules");
    ASSERT_EQ(add(line.c_str()), 0) << msg;
    EXPECT_EQ(texts(), (std::vector<std::string>{"+ x", "- y"}));
    EXPECT_EQ(file_counter, 1);
    EXPECT_EQ(rule_counter, 2);

    // Under ". file" a bare pattern has no sign.
    dir.write("nosign", "+ ok\nbare\n+ never\n");
    line = ". " + dir.join("nosign");
    EXPECT_EQ(add(line.c_str()), EINVAL);
    EXPECT_STREQ(msg, "ill-formed in/exclude rule \"bare\"");
    EXPECT_EQ(texts().back(), "+ ok"); // the first failing line stops the file

    line = ". " + dir.join("missing");
    EXPECT_EQ(add(line.c_str()), ENOENT);
    // Searching backwards from position 0 tests for a prefix, so the wording after the colon is
    // left open.
    EXPECT_EQ(
        std::string(msg).rfind("cannot open in/exclude file \"" + dir.join("missing") + "\": ", 0),
        0u)
        << msg;

    // A line that fills the read buffer stops the file.
    dir.write("long", "+ a\n" + std::string(8191, 'x') + "\n+ b\n");
    line = ".+ " + dir.join("long");
    EXPECT_EQ(add(line.c_str()), EINVAL);
    EXPECT_EQ(std::string(msg),
              "bad filter file format in " + dir.join("long") + ",skipping remaining filters");
    // With its newline this line has 8191 bytes, one fewer than the refused line above, which pins
    // the limit from both sides.
    dir.write("fits", std::string(8190, 'y') + "\n");
    line = ".+ " + dir.join("fits");
    EXPECT_EQ(add(line.c_str()), 0) << msg;
}

TEST_F(FilterTest, NestedRuleFilesShareOneCounter) {
    zvtest::TempDir dir;
    // A file that reads itself: the 41st open through the counter is refused.
    std::string self = dir.join("self");
    // "+ r" stands before the line that names the file itself, so each successful open adds one
    // rule before it descends.
    dir.write("self", "+ r\n. " + self + "\n");
    std::string line = ". " + self;
    EXPECT_EQ(add(line.c_str()), EMFILE);
    EXPECT_STREQ(msg, "error reading in/exclude files: files read from one another");
    // Forty opens succeed and the next is refused before anything is read from it, so both
    // counters stop at 40.
    EXPECT_EQ(file_counter, 40);
    EXPECT_EQ(rule_counter, 40);
    // The counter only grows: any further file is refused too.
    dir.write("other", "+ z\n");
    line = ". " + dir.join("other");
    EXPECT_EQ(add(line.c_str()), EMFILE);
}

TEST_F(FilterTest, CustomAllocator) {
    // Static because the allocator functions get no context argument, and a local struct may use
    // just the static variables of its enclosing function.
    static int live = 0;
    struct Mem {
        static void *alloc(size_t n) {
            live++;
            return malloc(n);
        }
        static void release(void *p) {
            live--;
            free(p);
        }
    };
    // A separate handle, since the fixture's filter was created without these functions and would
    // not be counted.
    zv_filter_t *f = nullptr;
    ASSERT_EQ(zv_filter_pattern_new(&f, Mem::alloc, Mem::release), 0);
    ASSERT_EQ(zv_filter_append(f, "+", "a", 1, nullptr), 0);
    ASSERT_EQ(zv_filter_append(f, "-", "b/", 2, nullptr), 0);
    // Five blocks are live for a filter with two rules, which fits one for the filter and two for
    // each rule. A change in what a rule allocates shows up here.
    EXPECT_EQ(live, 5);
    zv_filter_pattern_dispose(&f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(live, 0);
    // Dispose must accept both a null address and a handle that it has already set to null.
    zv_filter_pattern_dispose(nullptr);
    zv_filter_pattern_dispose(&f);
}

TEST_F(FilterTest, ManyStarsStayFast) {
    // Backtracking is pruned: this fails quickly instead of exploring every split.
    rules({"- *a*a*a*a*a*a*a*a*a*a*b", "- /**/**/**/**/**/**/z"});
    std::string path;
    // Thirty components of 21 bytes and a last one of 201 make 831 bytes, well below the 2048
    // limit, so the matcher really has to work on the path. No time limit is set; exploring every
    // split would show as a hang.
    for (int i = 0; i < 30; i++)
        path += "/" + std::string(20, 'q');
    path += "/" + std::string(200, 'a');
    EXPECT_EQ(check(path.c_str(), F), IN);
}

} // namespace

/*
 * Checks the option parser through whole runs and through single calls. The table tests hand their
 * rows to check(), where run() builds an argument vector, calls the parser of the chosen mode
 * until it returns -1 and turns each result into a short text, so a row compares results, final
 * index and warnings together. The other tests look at what the tables cannot show, such as state
 * fields, the option index, the environment and the output sinks. Warnings arrive through a
 * callback without a context argument, so they gather in one global list that must be cleared
 * before a run.
 */
#include "zv_getopt.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/zv_log_fixture.h"

namespace {

std::vector<std::string> g_warnings;

// Copies the text, so the list does not depend on how long the parser keeps its message buffer.
void collect(const char *line) {
    g_warnings.push_back(line);
}

enum class Mode { Short, Long, LongOnly };

// Target of the "quiet" entry. An entry with a flag pointer makes the parser store the value, 7,
// there and return 0 in place of the value.
int g_flag = 0;

// "verbose" and "verify" share "ver", which makes that prefix ambiguous while "verb" and "veri"
// are unique. Tests rely on the order too: "level" has index 3 and "quiet" index 4. The entry with
// a null name ends the table.
const zv_getopt_option_t kLongOpts[] = {
    {"verbose", ZV_GETOPT_NO_ARGUMENT, nullptr, 'v'},
    {"verify", ZV_GETOPT_NO_ARGUMENT, nullptr, 'V'},
    {"file", ZV_GETOPT_REQUIRED_ARGUMENT, nullptr, 'f'},
    {"level", ZV_GETOPT_OPTIONAL_ARGUMENT, nullptr, 'l'},
    {"quiet", ZV_GETOPT_NO_ARGUMENT, &g_flag, 7},
    {nullptr, 0, nullptr, 0},
};

// Two entries that differ only in name: an abbreviation of both is harmless
// in normal mode.
const zv_getopt_option_t kDuplicates[] = {
    {"file", ZV_GETOPT_REQUIRED_ARGUMENT, nullptr, 'f'},
    {"filename", ZV_GETOPT_REQUIRED_ARGUMENT, nullptr, 'f'},
    {"fast", ZV_GETOPT_NO_ARGUMENT, nullptr, 'F'},
    {nullptr, 0, nullptr, 0},
};

// The values lie outside the character range, so a result tells which way a word was read: "1000"
// is the long option "xyz", "x" the short one. The tests pair this table with the option string
// "xy", so both names compete with short options.
const zv_getopt_option_t kLongOnly[] = {
    {"xyz", ZV_GETOPT_NO_ARGUMENT, nullptr, 1000},
    {"y", ZV_GETOPT_NO_ARGUMENT, nullptr, 2000},
    {nullptr, 0, nullptr, 0},
};

struct Outcome {
    std::vector<std::string> events; // one per result before -1
    // Index of the first word not consumed, counted with the program name as 0.
    int optind = 0;
    std::vector<std::string> warnings;
};

// "c" for an option character, "c=arg" with an argument, "1=arg" for a
// non-option, "?c" / ":c" for errors (optopt 0 shown as "0"), numbers for
// long option values that are no printable character.
std::string describe(int rc, const zv_getopt_t &st) {
    std::string s;
    // The character '1' is printed as its number, 49, to keep it apart from the return value 1
    // that marks a non-option. Blanks and control characters become numbers as well.
    auto chr = [](int c) {
        return (c > 32 && c < 127 && c != '1') ? std::string(1, (char)c) : std::to_string(c);
    };
    if (rc == '?' || rc == ':')
        s = std::string(1, (char)rc) + chr(st.optopt);
    else
        s = chr(rc);
    // An empty argument still adds the equals sign, so "--file=" gives "f=" and differs from an
    // option without an argument, "f".
    if (st.optarg)
        s += std::string("=") + st.optarg;
    return s;
}

// Rows list just the words after the program name. That name is put in front here, so argc is one
// more than the row's word count, and the closing null pointer is not counted in argc.
Outcome run(Mode mode, const char *optstring, const zv_getopt_option_t *longopts,
            std::vector<const char *> args) {
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    int argc = (int)args.size();

    zv_getopt_t st;
    // The order matters: init installs the stderr callback, so calling it after the setter would
    // send the warnings there and leave the list empty.
    zv_getopt_init(&st);
    zv_getopt_warning_callback_set(&st, collect);
    g_warnings.clear();
    Outcome r;
    // Bounds a parser that never returns -1. Such a run stops after 64 events and fails the
    // comparison, where an open loop would hang.
    for (int guard = 0; guard < 64; ++guard) {
        int rc;
        switch (mode) {
        case Mode::Short:
            rc = zv_getopt_impl(&st, argc, argv.data(), optstring);
            break;
        case Mode::Long:
            rc = zv_getopt_long_impl(&st, argc, argv.data(), optstring, longopts, nullptr);
            break;
        // Written as default, not as a third case label, so that rc has a value on every path.
        default:
            rc = zv_getopt_long_only_impl(&st, argc, argv.data(), optstring, longopts, nullptr);
            break;
        }
        if (rc == -1)
            break;
        // Must happen before the next call, which may replace optarg and optopt in the state.
        r.events.push_back(describe(rc, st));
    }
    r.optind = st.optind;
    r.warnings = g_warnings;
    return r;
}

struct Case {
    const char *name;
    Mode mode;
    const char *optstring;
    const zv_getopt_option_t *longopts;
    std::vector<const char *> args;
    std::vector<std::string> events;
    int optind;
    std::vector<std::string> warnings;
};

void check(const Case &c) {
    // Adds the row's name to any failure below, since the line numbers are the same for all rows.
    SCOPED_TRACE(c.name);
    Outcome r = run(c.mode, c.optstring, c.longopts, c.args);
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.optind, c.optind);
    EXPECT_EQ(r.warnings, c.warnings);
}

// Short names that keep the table rows compact.
const Mode S = Mode::Short;
const Mode L = Mode::Long;
const Mode LO = Mode::LongOnly;

// A leading ':' in the option string silences warnings and reports a missing argument as ':'; a
// leading '-' returns non-options as result 1 in place of stopping at them. As an example of the
// index, "-ab x rest" with "ab:" gives a, then b with the next word as argument, and ends at 3,
// the position of "rest". "--" is consumed, so "-a -- -b" ends at 3, while a lone "-" is not, so
// "-a - -b" ends at 2.
TEST(GetoptShort, Table) {
    const Case cases[] = {
        {"argument in next word", S, "ab:", nullptr, {"-ab", "x", "rest"}, {"a", "b=x"}, 3, {}},
        {"argument in same word", S, "ab:", nullptr, {"-abx"}, {"a", "b=x"}, 2, {}},
        {"separate options", S, "ab:", nullptr, {"-a", "-b", "x", "-a"}, {"a", "b=x", "a"}, 5, {}},
        {"argument may start with dash", S, "a:b", nullptr, {"-ba", "-b"}, {"b", "a=-b"}, 3, {}},
        {"unknown option",
         S,
         "ab:",
         nullptr,
         {"-c", "-a"},
         {"?c", "a"},
         3,
         {"invalid option -- c"}},
        {"unknown inside cluster",
         S,
         "ab",
         nullptr,
         {"-acb"},
         {"a", "?c", "b"},
         2,
         {"invalid option -- c"}},
        {"colon silences", S, ":ab:", nullptr, {"-c"}, {"?c"}, 2, {}},
        {"missing argument",
         S,
         "ab:",
         nullptr,
         {"-a", "-b"},
         {"a", "?b"},
         3,
         {"option requires an argument -- b"}},
        {"missing argument colon", S, ":ab:", nullptr, {"-b"}, {":b"}, 2, {}},
        {"colon is no option", S, "a:", nullptr, {"-:"}, {"?:"}, 2, {"invalid option -- :"}},
        {"semicolon is no option", S, "W;a", nullptr, {"-;"}, {"?;"}, 2, {"invalid option -- ;"}},
        {"W without table is plain", S, "W;a", nullptr, {"-Wa"}, {"W", "a"}, 2, {}},
        {"double dash consumed", S, "ab", nullptr, {"-a", "--", "-b"}, {"a"}, 3, {}},
        {"single dash kept", S, "ab", nullptr, {"-a", "-", "-b"}, {"a"}, 2, {}},
        {"non-option ends", S, "ab", nullptr, {"x", "-a"}, {}, 1, {}},
        {"empty vector", S, "ab", nullptr, {}, {}, 1, {}},
        {"dash ends cluster", S, "ab", nullptr, {"-a-", "-b"}, {"a"}, 2, {}},
        {"dash inside cluster",
         S,
         "ab",
         nullptr,
         {"-a-b"},
         {"a", "?-", "b"},
         2,
         {"invalid option -- -"}},
        {"optional argument attached",
         S,
         "a::b",
         nullptr,
         {"-afoo", "-a", "bar"},
         {"a=foo", "a"},
         3,
         {}},
        {"non-options returned",
         S,
         "-ab",
         nullptr,
         {"x", "-a", "-", "y"},
         {"1=x", "a", "1=-", "1=y"},
         5,
         {}},
        {"non-options and double dash", S, "-a", nullptr, {"x", "--", "y"}, {"1=x"}, 3, {}},
        {"dash then colon", S, "-:a:", nullptr, {"x", "-a"}, {"1=x", ":a"}, 3, {}},
        {"long option ignored in short mode",
         S,
         "ab",
         nullptr,
         {"--all"},
         {"?-", "a", "?l", "?l"},
         2,
         {"invalid option -- -", "invalid option -- l", "invalid option -- l"}},
    };
    for (const Case &c : cases)
        check(c);
}

// A required argument takes the next word even if it starts with a dash, but an optional one is
// read only after '='. So "--level 3" yields a bare "l" and stops at index 2, on the "3". Errors
// give the option's value in optopt, or 0 if the name is unknown, ambiguous or belongs to a flag
// entry. The message for an unknown name leaves out the text after '='.
TEST(GetoptLong, Table) {
    const Case cases[] = {
        {"exact name", L, "", kLongOpts, {"--verbose", "x"}, {"v"}, 2, {}},
        {"unique prefix", L, "", kLongOpts, {"--verbo"}, {"v"}, 2, {}},
        {"ambiguous prefix",
         L,
         "",
         kLongOpts,
         {"--ver"},
         {"?0"},
         2,
         {"option `--ver' is ambiguous"}},
        {"prefix of one only", L, "", kLongOpts, {"--verb", "--veri"}, {"v", "V"}, 3, {}},
        {"value refused",
         L,
         "",
         kLongOpts,
         {"--verbose=1"},
         {"?v"},
         2,
         {"option `--verbose' doesn't allow an argument"}},
        {"value refused names the full option",
         L,
         "",
         kLongOpts,
         {"--verbo=1"},
         {"?v"},
         2,
         {"option `--verbose' doesn't allow an argument"}},
        {"required with equals", L, "", kLongOpts, {"--file=a b"}, {"f=a b"}, 2, {}},
        {"required empty after equals", L, "", kLongOpts, {"--file="}, {"f="}, 2, {}},
        {"required in next word", L, "", kLongOpts, {"--fi", "-x", "y"}, {"f=-x"}, 3, {}},
        {"required missing",
         L,
         "",
         kLongOpts,
         {"--file"},
         {"?f"},
         2,
         {"option `--file' requires an argument"}},
        {"required missing colon", L, ":", kLongOpts, {"--file"}, {":f"}, 2, {}},
        {"optional only after equals",
         L,
         "",
         kLongOpts,
         {"--level", "3", "--level=4"},
         {"l"},
         2,
         {}},
        {"optional with equals", L, "", kLongOpts, {"--level=4"}, {"l=4"}, 2, {}},
        {"flag returns 0", L, "", kLongOpts, {"--quiet"}, {"0"}, 2, {}},
        {"flag option error has optopt 0",
         L,
         "",
         kLongOpts,
         {"--quiet=1"},
         {"?0"},
         2,
         {"option `--quiet' doesn't allow an argument"}},
        {"unknown hides value",
         L,
         "",
         kLongOpts,
         {"--pasword=secret"},
         {"?0"},
         2,
         {"unrecognized option `--pasword'"}},
        {"empty name", L, "", kLongOpts, {"--=x"}, {"?0"}, 2, {"unrecognized option `--'"}},
        {"mixed with short",
         L,
         "ab:",
         kLongOpts,
         {"-a", "--verify", "-bz", "rest"},
         {"a", "V", "b=z"},
         4,
         {}},
        {"single dash is short",
         L,
         "",
         kLongOpts,
         {"-verbose"},
         {"?v", "?e", "?r", "?b", "?o", "?s", "?e"},
         2,
         {"invalid option -- v", "invalid option -- e", "invalid option -- r",
          "invalid option -- b", "invalid option -- o", "invalid option -- s",
          "invalid option -- e"}},
        {"W form next word", L, "W;", kLongOpts, {"-W", "verbose", "x"}, {"v"}, 3, {}},
        {"W form same word", L, "W;", kLongOpts, {"-Wfile=a"}, {"f=a"}, 2, {}},
        {"W form argument in next word", L, "W;", kLongOpts, {"-W", "file", "a"}, {"f=a"}, 4, {}},
        {"W form missing name",
         L,
         "W;",
         kLongOpts,
         {"-W"},
         {"?W"},
         2,
         {"option requires an argument -- W"}},
        {"W form unknown",
         L,
         "W;",
         kLongOpts,
         {"-W", "nope"},
         {"?0"},
         3,
         {"unrecognized option `-W nope'"}},
        {"W form ambiguous",
         L,
         "W;",
         kLongOpts,
         {"-Wver"},
         {"?0"},
         2,
         {"option `-W ver' is ambiguous"}},
        {"duplicates not ambiguous", L, "", kDuplicates, {"--fil=x"}, {"f=x"}, 2, {}},
        {"duplicates with other kind",
         L,
         "",
         kDuplicates,
         {"--f=x"},
         {"?0"},
         2,
         {"option `--f' is ambiguous"}},
        {"exact wins over prefix", LO, "", kDuplicates, {"-file=x"}, {"f=x"}, 2, {}},
    };
    for (const Case &c : cases)
        check(c);
}

// A single dash may start a long name here, and the short reading is the fallback. With options x
// and y and names "xyz" and "y", "-xy" is a prefix of "xyz" and gives 1000, but "-yx" begins no
// long name and is read as y and x. "-x" alone stays short although it is also a prefix, while
// "-y" matches a long name exactly and gives 2000. In this mode equal entries that share a prefix
// count as ambiguous.
TEST(GetoptLongOnly, Table) {
    const Case cases[] = {
        {"duplicates ambiguous",
         LO,
         "",
         kDuplicates,
         {"-fil=x"},
         {"?0"},
         2,
         {"option `-fil' is ambiguous"}},
        {"duplicates ambiguous with two dashes",
         LO,
         "",
         kDuplicates,
         {"--fil=x"},
         {"?0"},
         2,
         {"option `--fil' is ambiguous"}},
        {"one letter stays short", LO, "xy", kLongOnly, {"-x"}, {"x"}, 2, {}},
        {"one letter with exact long", LO, "xy", kLongOnly, {"-y"}, {"2000"}, 2, {}},
        {"word is long option", LO, "xy", kLongOnly, {"-xyz"}, {"1000"}, 2, {}},
        {"prefix is long option", LO, "xy", kLongOnly, {"-xy"}, {"1000"}, 2, {}},
        {"falls back to short", LO, "xy", kLongOnly, {"-yx"}, {"y", "x"}, 2, {}},
        {"fallback reports unknown short",
         LO,
         "xy",
         kLongOnly,
         {"-xq"},
         {"x", "?q"},
         2,
         {"invalid option -- q"}},
        {"unknown word", LO, "xy", kLongOnly, {"-q"}, {"?0"}, 2, {"unrecognized option `-q'"}},
        {"two dashes", LO, "xy", kLongOnly, {"--x"}, {"1000"}, 2, {}},
        {"two dashes never fall back",
         LO,
         "xy",
         kLongOnly,
         {"--yx"},
         {"?0"},
         2,
         {"unrecognized option `--yx'"}},
        {"long words in long-only mode",
         LO,
         "",
         kLongOpts,
         {"-verbo", "-file", "a", "-level=2"},
         {"v", "f=a", "l=2"},
         5,
         {}},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(Getopt, InitialState) {
    zv_getopt_t st;
    // Fills the state with non-zero bytes first, so a field that init forgot to set would not pass
    // by luck.
    memset(&st, 0x5a, sizeof st);
    zv_getopt_init(&st);
    EXPECT_EQ(st.warning_callback, &zv_getopt_warning_callback_stderr);
    EXPECT_EQ(st.optarg, nullptr);
    EXPECT_EQ(st.optind, 1);
    EXPECT_EQ(st.opterr, 1);
    EXPECT_EQ(st.optopt, '?');
    EXPECT_EQ(st.dash, -1);
    ASSERT_NE(st.nextchar, nullptr);
    EXPECT_STREQ(st.nextchar, "");

    // The setter returns the callback it replaces, so the second call proves that the first one
    // took effect. Null is accepted as a new callback.
    EXPECT_EQ(zv_getopt_warning_callback_set(&st, collect), &zv_getopt_warning_callback_stderr);
    EXPECT_EQ(zv_getopt_warning_callback_set(&st, nullptr), &collect);
}

TEST(Getopt, BadArguments) {
    char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("-a"), nullptr};
    zv_getopt_t st;
    zv_getopt_init(&st);
    EXPECT_EQ(zv_getopt_impl(nullptr, 2, argv, "a"), -1);
    EXPECT_EQ(zv_getopt_impl(&st, 2, argv, nullptr), -1);
    EXPECT_EQ(zv_getopt_impl(&st, 2, nullptr, "a"), -1);
    // An argc of 0 is refused although the vector itself has words.
    EXPECT_EQ(zv_getopt_impl(&st, 0, argv, "a"), -1);
    EXPECT_EQ(zv_getopt_warning_callback_set(nullptr, collect), nullptr);
    // There is nothing to check afterwards; the call just has to return on a null state.
    zv_getopt_init(nullptr);
    // Index 0 is read as 1, and the state still works after the refusals.
    st.optind = 0;
    EXPECT_EQ(zv_getopt_impl(&st, 2, argv, "a"), 'a');
    // Starting from word 1, the single option "-a" moves the index to 2.
    EXPECT_EQ(st.optind, 2);
}

TEST(Getopt, LongIndexAndFlag) {
    char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("--qui"),
                    const_cast<char *>("--lev=9"), nullptr};
    zv_getopt_t st;
    zv_getopt_init(&st);
    // The table test with "--quiet" sets this flag as well, so without the reset the check for 7
    // could pass on an old value.
    g_flag = 0;
    int index = -1;
    EXPECT_EQ(zv_getopt_long_impl(&st, 3, argv, "", kLongOpts, &index), 0);
    EXPECT_EQ(g_flag, 7);
    // The index is the position in the table, not in argv: "--qui" is word 1 but entry 4.
    EXPECT_EQ(index, 4);
    EXPECT_EQ(zv_getopt_long_impl(&st, 3, argv, "", kLongOpts, &index), 'l');
    EXPECT_EQ(index, 3);
    EXPECT_STREQ(st.optarg, "9");
    EXPECT_EQ(st.dash, ZV_GETOPT_DASH_DOUBLE);
    // The call that finds the end must also clear optarg, which still held "9" from the option
    // before.
    EXPECT_EQ(zv_getopt_long_impl(&st, 3, argv, "", kLongOpts, &index), -1);
    EXPECT_EQ(st.optarg, nullptr);
}

TEST(Getopt, WarningsOffWithOpterr) {
    char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("-c"), nullptr};
    zv_getopt_t st;
    zv_getopt_init(&st);
    zv_getopt_warning_callback_set(&st, collect);
    // Set after init, which turns warnings on again. Only the message is suppressed; the '?'
    // result and optopt stay.
    st.opterr = 0;
    g_warnings.clear();
    EXPECT_EQ(zv_getopt_impl(&st, 2, argv, "ab"), '?');
    EXPECT_EQ(st.optopt, 'c');
    EXPECT_TRUE(g_warnings.empty());
}

TEST(Getopt, PosixlyCorrectWording) {
    // The variable belongs to the whole process. It is removed straight after the run, because
    // later tests expect the wording "invalid option".
    ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
    Outcome r = run(S, "ab", nullptr, {"-c"});
    unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(r.events, std::vector<std::string>{"?c"});
    EXPECT_EQ(r.warnings, std::vector<std::string>{"illegal option -- c"});
    // The other messages keep their wording.
    ASSERT_EQ(setenv("POSIXLY_CORRECT", "", 1), 0);
    r = run(S, "b:", nullptr, {"-b"});
    unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(r.warnings, std::vector<std::string>{"option requires an argument -- b"});
}

// A half-parsed cluster belongs to the state: resetting the index alone goes
// on with it, a new init forgets it.
TEST(Getopt, ReinitForgetsCluster) {
    char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("-ab"), nullptr};
    zv_getopt_t st;
    zv_getopt_init(&st);
    ASSERT_EQ(zv_getopt_impl(&st, 2, argv, "ab"), 'a');
    // The first call stopped inside "-ab" with 'b' still to come, so the index is not consulted
    // until that word is used up.
    st.optind = 0;
    EXPECT_EQ(zv_getopt_impl(&st, 2, argv, "ab"), 'b');
    zv_getopt_init(&st);
    ASSERT_EQ(zv_getopt_impl(&st, 2, argv, "ab"), 'a');
    // At this point 'b' is pending again. A state that kept it would return 'b' here, not 'a'.
    zv_getopt_init(&st);
    EXPECT_EQ(zv_getopt_impl(&st, 2, argv, "ab"), 'a');
}

// Two parsers interleaved over different vectors do not disturb each other.
TEST(Getopt, IndependentStates) {
    char *v1[] = {const_cast<char *>("p"), const_cast<char *>("-ab"), const_cast<char *>("-c1"),
                  nullptr};
    char *v2[] = {const_cast<char *>("q"), const_cast<char *>("-xy"), const_cast<char *>("z"),
                  nullptr};
    zv_getopt_t s1, s2;
    zv_getopt_init(&s1);
    zv_getopt_init(&s2);
    EXPECT_EQ(zv_getopt_impl(&s1, 3, v1, "abc:"), 'a');
    EXPECT_EQ(zv_getopt_impl(&s2, 3, v2, "xy:"), 'x');
    // By now the other parser has moved into its own cluster. A position shared between the states
    // would make this call read on in "-xy".
    EXPECT_EQ(zv_getopt_impl(&s1, 3, v1, "abc:"), 'b');
    EXPECT_EQ(zv_getopt_impl(&s2, 3, v2, "xy:"), 'y');
    // The two arguments are found in different ways: y takes the next word of its vector, while c
    // below takes the rest of its own word.
    EXPECT_STREQ(s2.optarg, "z");
    EXPECT_EQ(zv_getopt_impl(&s1, 3, v1, "abc:"), 'c');
    EXPECT_STREQ(s1.optarg, "1");
    EXPECT_EQ(zv_getopt_impl(&s1, 3, v1, "abc:"), -1);
    EXPECT_EQ(zv_getopt_impl(&s2, 3, v2, "xy:"), -1);
    EXPECT_EQ(s1.optind, 3);
    EXPECT_EQ(s2.optind, 3);
}

TEST(GetoptSinks, StandardStreams) {
    {
        zvtest::StderrCapture err;
        zv_getopt_warning_callback_stderr("invalid option -- c");
        // The parser's messages carry no newline; the sink adds it.
        EXPECT_EQ(err.stop(), "invalid option -- c\n");
    }
    // Standard output: redirect descriptor 1 the same way through a pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Empties the stdio buffer before the switch, so that earlier output does not end up in the
    // pipe.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
    zv_getopt_warning_callback_stdout("option `--x' is ambiguous");
    // The text may still sit in the stdio buffer. It has to be written out while descriptor 1 is
    // the pipe, or it would go to the restored output and the read would find nothing.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // Descriptor 1 no longer refers to the pipe, so this closes the last write end. If the sink
    // wrote nothing, the read then returns 0 and does not block.
    close(fds[1]);
    char buf[128] = {};
    // One byte less than the zeroed buffer is read, so the text is terminated for the string
    // comparison.
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, "option `--x' is ambiguous\n");
}

TEST(GetoptSinks, ProcessLog) {
    // Must exist before the first sink is called, as it gathers the log lines compared at the end.
    zvtest::LogCapture logs;
    zv_getopt_warning_callback_zv_log("one");
    zv_getopt_warning_callback_zv_err("two");
    // A NULL sink in the state logs at LOG.
    char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("-%s"), nullptr};
    zv_getopt_t st;
    zv_getopt_init(&st);
    zv_getopt_warning_callback_set(&st, nullptr);
    // The '%' is an unknown option and so becomes part of the warning. The log has to show it
    // unchanged, which would not be assured if the message were used as a format string. The 's'
    // after it is a valid option and proves that parsing goes on.
    EXPECT_EQ(zv_getopt_impl(&st, 2, argv, "s"), '?');
    EXPECT_EQ(zv_getopt_impl(&st, 2, argv, "s"), 's');
    std::vector<std::string> expected = {"LOG one", "ERR two", "LOG invalid option -- %"};
    EXPECT_EQ(logs.lines(), expected);
}

} // namespace

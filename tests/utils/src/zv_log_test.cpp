/*
 * Checks what the logger writes to its sinks: a callback, standard error (the name "-") and a
 * numbered file. Tests start a sink, log through calls such as zv_log and zv_err, and compare the
 * lines caught by LogCapture, StderrCapture or read from app.0.log. The running logger, the level
 * switches and the echo level belong to the whole process, so the ZvLog fixture stops the logger
 * and resets the switches after each test. ZvLogFileMode adds a running file logger and a marker
 * line that separates a test's own records from older output.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <regex.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_logfile.h"
#include "zv_thread.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as missing
// text.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whole-string match with a POSIX extended regular expression.
bool matches(const std::string &text, const std::string &pattern) {
    regex_t re;
    // The anchors are added without a group, so an alternation in a pattern needs its own
    // parentheses: ^a|b$ would accept any text that starts with a. A pattern that does not compile
    // counts as no match and so fails the test.
    if (regcomp(&re, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

// Pattern of a record header.
const std::string kHeader = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[)";

// A line break at the end of the text adds no empty last element, so the size is the number of
// records.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        out.push_back(line);
    return out;
}

// Restores the process-wide switches that tests change.
class ZvLog : public ::testing::Test {
protected:
    void TearDown() override {
        // A test may have stopped the logger already; a second cleanup then just returns 0.
        // EchoCopiesUpToLevelWithoutHeader relies on the calls below to undo its debug switch and
        // echo level.
        zv_log_cleanup();
        zv_log_set(1);
        zv_dbg_set(0);
        zv_log_set_echo(-1);
    }
};

// A file-mode logger writing into a scratch folder.
class ZvLogFileMode : public ZvLog {
protected:
    void SetUp() override {
        plain_ = dir_.join("app.log");
        ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, plain_.c_str()), 0);
        // The repeat state outlives a logger; when the suite runs in one
        // process, a count left by an earlier test lands before this line.
        zv_log("fixture start %s", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // Records written by the test itself.
    std::vector<std::string> records() {
        // The logger was given app.log but writes to app.0.log, the first numbered file in a fresh
        // folder. It is read while the logger still runs, so the tests rely on a record being in
        // the file once the log call returns. Without the marker line the result is empty and the
        // size checks fail.
        auto all = split_lines(slurp(dir_.join("app.0.log")));
        for (size_t i = 0; i < all.size(); i++)
            if (all[i].find("LOG fixture start ") != std::string::npos)
                return std::vector<std::string>(all.begin() + (long)i + 1, all.end());
        return {};
    }
    // Lives until the fixture object is destroyed, which happens after TearDown has stopped the
    // logger.
    zvtest::TempDir dir_;
    std::string plain_;
};

// ---- Levels and switches ----

TEST_F(ZvLog, SwitchesGateLevels) {
    zvtest::LogCapture logs;
    zv_dbg_set(0);
    zv_dbg("dbg off");
    zv_log_msg(ZV_LOG_LEVEL_DBG, "dbg msg off");
    zv_log_msg(3, "not a level");
    zv_log_msg(-1, "not a level either");
    zv_err("err on");
    zv_log("log on");
    zv_dbg_set(5);
    // 5 reads back as 1: this switch is either on or off.
    EXPECT_EQ(zv_dbg_get(), 1);
    zv_dbg("dbg on %d", 1);
    // This switch outranks the debug switch, which is still on here, and silences errors as well.
    zv_log_set(0);
    EXPECT_EQ(zv_log_get(), 0);
    zv_err("err silenced");
    zv_dbg("dbg silenced");
    zv_log_set(1);
    std::vector<std::string> want = {"ERR err on", "LOG log on", "DBG dbg on 1"};
    EXPECT_EQ(logs.lines(), want);

    zv_dbg_set_all(3);
    // Here the number itself is kept, 3, not an on or off value.
    EXPECT_EQ(g_dbg_level, 3);
    zv_dbg_set_all(0);
    EXPECT_EQ(zv_syslog_init(), 0);
}

TEST_F(ZvLog, StartRulesAndSecondStartKeepsFirstSink) {
    EXPECT_EQ(zv_log_init_function(nullptr), ERANGE);
    // The callback kind has its own start function and is refused here, even with the name "-".
    EXPECT_EQ(zv_log_init(ZV_LOGTYPE_FUNCTION, "-"), EINVAL);
    EXPECT_EQ(zv_log_init(ZV_LOGTYPE_FILE, nullptr), EINVAL);
    std::string longname(2049, 'a');
    EXPECT_EQ(zv_log_init(ZV_LOGTYPE_FILE, longname.c_str()), EPATHMAX);

    // None of the refused starts left a logger behind.
    zvtest::LogCapture logs;
    zvtest::StderrCapture err;
    // A start while a logger runs returns 0 and changes nothing. The check for a running logger
    // comes before the check of the callback, so the null that gave ERANGE above gives 0 on the
    // next line.
    EXPECT_EQ(zv_log_init(ZV_LOGTYPE_FILE, "-"), 0);
    EXPECT_EQ(zv_log_init_function(nullptr), 0);
    zv_err("still the callback");
    EXPECT_EQ(logs.count("ERR still the callback"), 1u);
    EXPECT_EQ(err.stop(), "");
}

TEST_F(ZvLog, CleanupStopsAndReportsHandlerRemoval) {
    zvtest::StderrCapture err;
    ASSERT_EQ(zv_log_init(0, "-"), 0); // any kind but 3 is file mode
    zv_log("before cleanup");
    // Cleanup returns 1 when it stopped a logger and 0 when there was none. In between, a logged
    // line is dropped, not sent to standard error.
    EXPECT_EQ(zv_log_cleanup(), 1);
    zv_log("after cleanup");
    EXPECT_EQ(zv_log_cleanup(), 0);
    EXPECT_EQ(err.stop(), "LOG before cleanup\n");
}

TEST_F(ZvLog, FailedStartCanBeRetried) {
    zvtest::TempDir dir;
    std::string bad = dir.join("missing/app.log");
    EXPECT_NE(zv_log_init(ZV_LOGTYPE_FILE, bad.c_str()), 0);
    zvtest::StderrCapture err;
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, "-"), 0);
    // A logger left half started would make the second start return 0 without switching to
    // standard error, so seeing this line there proves that the failed start was undone.
    zv_err("after failed start");
    EXPECT_EQ(err.stop(), "ERR after failed start\n");
}

TEST_F(ZvLog, CallerErrnoSurvives) {
    zvtest::LogCapture logs;
    // Callers may log between a failed call and reading its errno, so logging must leave the value
    // alone. EMLINK is an unlikely result of the logger's own calls, so finding it again is no
    // accident.
    errno = EMLINK;
    zv_err("keeps errno");
    EXPECT_EQ(errno, EMLINK);
    // Without this the file start below would return 0 and leave the callback in place.
    zv_log_cleanup();
    zvtest::TempDir dir;
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, dir.join("e.log").c_str()), 0);
    errno = EXDEV;
    zv_log("keeps errno in file mode");
    EXPECT_EQ(errno, EXDEV);
}

// ---- Line cuts ----

TEST_F(ZvLog, LongLinesAreCut) {
    std::string big(10000, 'x');
    {
        // The block ends the capture, and its logger, before the standard error logger starts;
        // otherwise that start would have no effect.
        zvtest::LogCapture logs;
        zv_err("%s", big.c_str());
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The limit counts the text alone; the level and its blank come on top. The callback has
        // its own limit, apart from the ZV_LOG_TEXT_MAX of the other sinks.
        EXPECT_EQ(lines[0], "ERR " + std::string(ZV_LOG_CALLBACK_TEXT_MAX, 'x'));
    }
    zvtest::StderrCapture err;
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, "-"), 0);
    zv_err("%s", big.c_str());
    EXPECT_EQ(err.stop(), "ERR " + std::string(ZV_LOG_TEXT_MAX, 'x') + "\n");
}

TEST_F(ZvLogFileMode, LongLineInFileIsCut) {
    std::string big(10000, 'y');
    zv_log("%s", big.c_str());
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    std::string tail = "LOG " + std::string(ZV_LOG_TEXT_MAX, 'y');
    ASSERT_GE(recs[0].size(), tail.size());
    EXPECT_EQ(recs[0].substr(recs[0].size() - tail.size()), tail);
    // The header and level contain no y, so the first y is where the text starts and its distance
    // from the end is the length kept. The tail check alone would also pass for a longer text.
    EXPECT_EQ(recs[0].find('y'), recs[0].size() - ZV_LOG_TEXT_MAX);
}

// ---- File records and repeat suppression ----

TEST_F(ZvLogFileMode, RecordFormatAndRepeatCount) {
    for (int i = 0; i < 5; i++)
        zv_log("same text");
    // The count is written when a different line arrives. Of the five equal lines the first was
    // written and four were counted, so this call adds two records: the count and its own text.
    zv_log("other text");
    zv_err("other text"); // another level: a new line
    auto recs = records();
    ASSERT_EQ(recs.size(), 4u);
    char pid[32];
    // The header shows the process id in hex without a prefix, unlike the number after the dash,
    // which has 0x.
    snprintf(pid, sizeof(pid), "%x", (unsigned)getpid());
    std::string rec = kHeader + pid + R"(-0x[0-9a-f]+\] (ERR|LOG) (same|other) text)";
    EXPECT_TRUE(matches(recs[0], rec)) << recs[0];
    EXPECT_EQ(recs[1], "Last message repeated 4 times");
    EXPECT_TRUE(matches(recs[2], rec)) << recs[2];
    EXPECT_NE(recs[2].find("LOG other text"), std::string::npos);
    EXPECT_TRUE(matches(recs[3], rec)) << recs[3];
    EXPECT_NE(recs[3].find("ERR other text"), std::string::npos);
}

TEST_F(ZvLogFileMode, EchoCopiesUpToLevelWithoutHeader) {
    zv_dbg_set(1);
    zv_log_set_echo(ZV_LOG_LEVEL_LOG);
    zvtest::StderrCapture err;
    zv_err("echo e");
    zv_log("echo l");
    zv_dbg("echo d");
    EXPECT_EQ(err.stop(), "ERR echo e\nLOG echo l\n");
    // The echo level does not limit the file: the DBG line is missing from standard error but
    // present here.
    EXPECT_EQ(records().size(), 3u);
}

TEST_F(ZvLog, StderrModeDropsRepeats) {
    zvtest::StderrCapture err;
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, "-"), 0);
    zv_log("first dash");
    zv_log("first dash");
    zv_log("first dash");
    zv_log("second dash");
    // Unlike in file mode, the two dropped repeats leave no count line behind.
    EXPECT_EQ(err.stop(), "LOG first dash\nLOG second dash\n");
}

TEST_F(ZvLogFileMode, FlushAndRawWrite) {
    zv_log("before raw");
    zv_log_flush();
    ASSERT_GE(zv_log_fd(), 0);
    zvtest::StderrCapture err;
    // 9 is the length without the terminating zero. A raw write adds no header and goes to both
    // the file and standard error; null data is accepted and writes nothing.
    EXPECT_EQ(zv_log_write_raw("raw line\n", 9), 0);
    EXPECT_EQ(zv_log_write_raw(nullptr, 4), 0);
    EXPECT_EQ(err.stop(), "raw line\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1], "raw line");
    zv_log_cleanup();
    EXPECT_EQ(zv_log_fd(), -1);
}

// ---- Texts that could end a record ----

// Every line is one record whatever its text holds: control characters (but the tab), C1
// controls and the line and paragraph separators are escaped, the line breaks a format ends
// with dropped; a text without them, backslashes and quotes included, is written as it is.
struct TextCase {
    const char *text;
    const char *shown;
};
// Bytes are escaped one by one in upper-case hex: U+0085 is C2 85 in UTF-8 and shows as \xC2\x85,
// while the bytes C3 A9 of an accented letter stay. Neighbouring entries must differ, since equal
// lines in a row would be folded into a repeat count.
const TextCase kTexts[] = {
    {"plain text, \"quoted\" and a\\backslash\tand a tab; caf\xC3\xA9",
     "plain text, \"quoted\" and a\\backslash\tand a tab; caf\xC3\xA9"},
    {"user\n2030-01-01 00:00:00 [1-0x1] LOG AUTH forged",
     "user\\n2030-01-01 00:00:00 [1-0x1] LOG AUTH forged"},
    {"cr\rbell\aesc\x1b[2Jdel\x7f", "cr\\rbell\\x07esc\\x1B[2Jdel\\x7F"},
    {"nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", "nel\\xC2\\x85ls\\xE2\\x80\\xA8ps\\xE2\\x80\\xA9"},
    {"ends with its format's line break\n", "ends with its format's line break"},
};

TEST_F(ZvLogFileMode, EveryTextStaysInsideItsRecord) {
    for (const TextCase &c : kTexts)
        zv_log("%s", c.text);
    auto recs = records();
    ASSERT_EQ(recs.size(), std::size(kTexts));
    for (size_t i = 0; i < recs.size(); i++) {
        const std::string want = std::string("] LOG ") + kTexts[i].shown;
        // Must stop the test: for a shorter record the subtraction below would wrap around and
        // substr would throw.
        ASSERT_GE(recs[i].size(), want.size());
        EXPECT_EQ(recs[i].substr(recs[i].size() - want.size()), want) << recs[i];
        EXPECT_TRUE(matches(recs[i], kHeader + ".*")) << recs[i];
    }
}

TEST_F(ZvLog, CallbackAndStderrLinesAreEscapedAlike) {
    {
        zvtest::LogCapture logs;
        for (const TextCase &c : kTexts)
            zv_log("%s", c.text);
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), std::size(kTexts));
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_EQ(lines[i], std::string("LOG ") + kTexts[i].shown);
    }
    zvtest::StderrCapture err;
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, "-"), 0);
    // The inner line break is escaped and the last one dropped; the break at the end of the output
    // is the logger's own.
    zv_err("a\nb\n");
    EXPECT_EQ(err.stop(), "ERR a\\nb\n");
}

// A long text of characters to escape is cut before a whole escape.
TEST_F(ZvLog, EscapedLongLineIsCutOnAWholeEscape) {
    zvtest::LogCapture logs;
    zv_log("%s", std::string(3000, '\x01').c_str());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Each character becomes the four characters \x01, so the text keeps the largest multiple of 4
    // within the limit. The 4 in front is the length of "LOG ".
    EXPECT_EQ(lines[0].size(), 4 + ZV_LOG_CALLBACK_TEXT_MAX / 4 * 4);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "\\x01");
}

// The texts of fields: a quoted value escapes its quotes, backslashes and tabs too, a bare one
// its blanks as well; a line of another file only what the logger escapes.
TEST(ZvLogFields, QuotedBareAndLineTexts) {
    struct Case {
        const char *text;
        const char *quoted;
        const char *bare;
        const char *line;
    };
    // Only the bare form changes a blank, to \x20. Tabs and line breaks get the short forms \t, \n
    // and \r instead of hex.
    const Case cases[] = {
        {"alice", "alice", "alice", "alice"},
        {"my file.txt", "my file.txt", "my\\x20file.txt", "my file.txt"},
        {"q\" k=\"v", "q\\\" k=\\\"v", "q\\\"\\x20k=\\\"v", "q\" k=\"v"},
        {"a\\b\tc", "a\\\\b\\tc", "a\\\\b\\tc", "a\\b\tc"},
        {"l1\nl2\r", "l1\\nl2\\r", "l1\\nl2\\r", "l1\\nl2\\r"},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        char buf[64];
        EXPECT_STREQ(zv_log_quoted(c.text, buf, sizeof(buf)), c.quoted) << c.text;
        EXPECT_STREQ(zv_log_bare(c.text, buf, sizeof(buf)), c.bare) << c.text;
        EXPECT_STREQ(zv_log_escaped(c.text, buf, sizeof(buf)), c.line) << c.text;
    }
    // Six bytes hold five characters and the terminating zero. ab"cd turns into ab\"c, with the d
    // cut; in abcd" the escape would need a fifth and sixth character, so it is left out whole.
    char small[6];
    EXPECT_STREQ(zv_log_quoted("ab\"cd", small, sizeof(small)), "ab\\\"c");
    EXPECT_STREQ(zv_log_quoted("abcd\"", small, sizeof(small)), "abcd");
    // Null text, a null buffer and a size of zero all give an empty string, not a null pointer, so
    // the result can go straight into a %s.
    EXPECT_STREQ(zv_log_quoted(nullptr, small, sizeof(small)), "");
    EXPECT_STREQ(zv_log_quoted("x", nullptr, 8), "");
    EXPECT_STREQ(zv_log_quoted("x", small, 0), "");
}

// ---- Concurrency ----

constexpr int kThreads = 4;
constexpr int kLines = 300;

void *log_same(void *) {
    for (int i = 0; i < kLines; i++)
        zv_log("shared repeated line");
    return nullptr;
}

TEST_F(ZvLogFileMode, ConcurrentRepeatsAreCountedExactly) {
    zv_thread_t t[kThreads];
    for (auto &th : t)
        ASSERT_EQ(zv_thread_spawn(&th, log_same, nullptr), 0);
    for (auto &th : t)
        ASSERT_EQ(zv_thread_join(&th), 0);
    zv_log("closing line");
    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    // 4 threads of 300 lines make 1200 equal lines: one is written and 1199 are counted, whichever
    // thread came first. A lost update of the counter would show as a smaller number.
    EXPECT_EQ(recs[1], "Last message repeated " + std::to_string(kThreads * kLines - 1) + " times");
}

void *log_distinct(void *arg) {
    // The number travels in the pointer itself, so the thread does not read a loop variable that
    // has moved on.
    long id = (long)arg;
    for (int i = 0; i < kLines; i++)
        zv_log("thread %ld line %d %s", id, i, "payload-payload-payload-payload");
    return nullptr;
}

TEST_F(ZvLogFileMode, ConcurrentLinesStayWhole) {
    zv_thread_t t[kThreads];
    for (long i = 0; i < kThreads; i++)
        ASSERT_EQ(zv_thread_spawn(&t[i], log_distinct, (void *)i), 0);
    for (auto &th : t)
        ASSERT_EQ(zv_thread_join(&th), 0);
    auto recs = records();
    // Each line carries its thread and line number, so no two are equal, none is folded as a
    // repeat and all 1200 must be there.
    ASSERT_EQ(recs.size(), (size_t)(kThreads * kLines));
    // The match covers the whole line, so two records mixed together fail. The single digit for
    // the thread is enough for up to ten threads.
    std::string rec =
        kHeader +
        R"([0-9a-f]+-0x[0-9a-f]+\] LOG thread [0-9] line [0-9]+ payload-payload-payload-payload)";
    for (const auto &r : recs)
        ASSERT_TRUE(matches(r, rec)) << r;
}

} // namespace

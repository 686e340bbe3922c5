/*
 * Exercises a process-wide log sink, a table of three callbacks through which lower modules reach
 * whatever logger is running. One test works with no sink set, one installs a recorder that keeps
 * what arrives in g_recorded, and one starts the real logger and checks that it puts itself in and
 * takes itself out. The sink is global state, so each test ends with it unset.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_log.h"
#include "zv_logsink.h"
#include "zv_str.h"

namespace {

// A sink of the test's own that records what reaches it.
struct Recorded {
    std::vector<std::pair<int, std::string>> lines;
    int flushes = 0;
};
Recorded g_recorded;

int record_line(int level, const char *fmt, va_list ap) {
    // vsnprintf cuts text longer than 255 characters, so expected lines must stay shorter.
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    g_recorded.lines.emplace_back(level, buf);
    return 0;
}
int record_fd(void) {
    return 42;
}
void record_flush(void) {
    g_recorded.flushes++;
}
const zv_logsink_t kRecorder = {record_line, record_fd, record_flush};

TEST(ZvLogSink, WithoutASinkLinesGoNowhere) {
    zv_logsink_set(nullptr);
    EXPECT_EQ(zv_logsink_err("dropped %d", 1), 0);
    EXPECT_EQ(zv_logsink_log("dropped %d", 2), 0);
    EXPECT_EQ(zv_logsink_fd(), -1);
    zv_logsink_flush();
}

TEST(ZvLogSink, AnInstalledSinkReceivesLevelTextDescriptorAndFlush) {
    // The recorder is global and would otherwise carry lines over when the test is repeated in one
    // process.
    g_recorded = {};
    zv_logsink_set(&kRecorder);
    zv_logsink_err("first %s", "line");
    zv_logsink_log("second %d", 2);
    EXPECT_EQ(zv_logsink_fd(), 42);
    zv_logsink_flush();
    zv_logsink_set(nullptr);
    zv_logsink_log("after removal");

    ASSERT_EQ(g_recorded.lines.size(), 2u);
    EXPECT_EQ(g_recorded.lines[0], std::make_pair(int{ZV_LOGSINK_ERR}, std::string("first line")));
    EXPECT_EQ(g_recorded.lines[1], std::make_pair(int{ZV_LOGSINK_LOG}, std::string("second 2")));
    EXPECT_EQ(g_recorded.flushes, 1);
}

// The modules below the logger reach it only while it runs.
TEST(ZvLogSink, TheLoggerInstallsItselfWhileItRuns) {
    {
        // The inner scope ends the capture, and the logger with it, before the descriptor is
        // checked again.
        zvtest::LogCapture logs(false);
        ASSERT_EQ(logs.init_rc(), 0);
        EXPECT_EQ(zv_str_ndup(nullptr, 4), nullptr);
        EXPECT_EQ(logs.count("ERR zv_str_ndup() called with null string"), 1u);
    }
    EXPECT_EQ(zv_logsink_fd(), -1);

    zvtest::TempDir dir;
    ASSERT_EQ(zv_log_init(ZV_LOGTYPE_FILE, dir.join("sink.log").c_str()), 0);
    EXPECT_GE(zv_log_fd(), 0);
    EXPECT_EQ(zv_logsink_fd(), zv_log_fd()) << "the fatal-signal handler writes here";
    zv_logsink_err("through the sink");
    zv_log_cleanup();
    EXPECT_EQ(zv_logsink_fd(), -1);
    // The log was opened as sink.log, yet its text is looked for in sink.0.log.
    EXPECT_NE(dir.read("sink.0.log").find("ERR through the sink"), std::string::npos);
}

} // namespace

/*
 * Checks the text management interface from end to end: engine and system errors turned into
 * management codes, records written as "VRELMGR 2" messages, messages parsed back, and the
 * commands they carry acted on. The parser tests install a read hook that stops a message before
 * it is acted on, while the command tests run without it and replace the service slots and the
 * abort hook with recorders. Those recorders are plain functions, so they reach the running test
 * through global pointers that are set in SetUp and cleared in TearDown. The authorization tests
 * run a real management context with connected channels and follow one session's state from
 * pending to sent to granted or failed. Refusals show up mostly as a log text plus the absence of
 * a recorded call, so many checks look at both.
 */
#include "vrel_mgmt.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "support/svc_session_fixture.h"
#include "support/zv_log_fixture.h"
#include "vrel.h"
#include "vrel_error.h"
#include "vrel_svc_hooks.h"
#include "vrel_vlink.h"

namespace {

using zvtest::SvcSession;

// ---- Error mapping ----------------------------------------------------------

struct MapCase {
    // The input: an engine code in the first table, a system errno in the SystemErrors table.
    int from;
    // The management code expected for it.
    int to;
};

TEST(MgmtErrorMap, EngineCodes) {
    // Each row of the mapping, with the ends of every range.
    const MapCase cases[] = {
        {0, 0},
        {50, 4},
        {51, 5},
        {53, 6},
        {64, 6},
        {65, 6},
        {54, 7},
        {62, 8},
        {97, 8},
        {104, 8},
        {106, 8},
        {114, 8},
        {118, 8},
        {125, 8},
        {1, 11},
        {2, 11},
        {5, 11},
        {6, 11},
        {20, 11},
        {23, 11},
        {25, 11},
        {29, 11},
        {49, 11},
        {61, 11},
        {67, 11},
        {95, 11},
        {27, 12},
        {28, 12},
        {8, 14},
        {10, 14},
        {112, 14},
        {11, 15},
        {12, 15},
        {30, 15},
        {18, 16},
        {33, 16},
        {74, 16},
        {111, 16},
        {31, 17},
        {32, 17},
        {89, 19},
        {79, 21},
        {55, 22},
        {56, 23},
        {57, 24},
        {52, 25},
        {58, 26},
        {76, 27},
        {7, 28},
        {68, 28},
        {90, 28},
        {15, 31},
        {43, 31},
        {48, 31},
        {26, 32},
        {24, 33},
        {69, 34},
        {70, 34},
        {72, 34},
        {73, 34},
        {75, 34},
        {59, 35},
        {60, 36},
        {19, 39},
        {34, 39},
        {37, 39},
        {35, 40},
        {36, 40},
        {3, 41},
        {4, 41},
        {66, 41},
        {77, 41},
        {84, 41},
        {88, 41},
        {71, 42},
        {63, 43},
        {13, 44},
        {14, 44},
        {16, 45},
        {17, 45},
        {81, 46},
        {82, 46},
        {93, 46},
        {83, 48},
        {87, 49},
        {86, 50},
        {107, 51},
        {108, 52},
        {109, 53},
        {110, 54},
        {38, 1}, // a file whose bytes did not match its checksum: no disk fault
        {78, 55},
        {117, 56},
        // 67 carrying a system errno maps as 67 does.
        {(28 << 16) | 67, 11},
    };
    // Capturing starts before the loop, so the single check after it covers every row: none of
    // them may reach the fallback that logs an unrecognized code.
    zvtest::LogCapture logs;
    // The last row is the number 1835075, which is 28 * 65536 + 67. It must still give 11, so the
    // upper bits may not take part in the lookup.
    for (const MapCase &c : cases)
        EXPECT_EQ(mgmt_vrelerr2mgmterr(c.from), c.to) << c.from;
    EXPECT_FALSE(logs.contains("Unrecognized vrel error"));
}

// The text that goes with a code: the code's own, or for an engine error without a code of
// its own (code 1) the engine's text.
TEST(MgmtErrorMap, TextsOfEngineCodes) {
    const struct {
        int engine;
        const char *text;
    } cases[] = {{0, "No error"},
                 {VREL_E_DISK_WRITE, "Disk write error"},
                 {VREL_E_NO_SPACE, "No space left on disk"},
                 {VREL_E_FILE_CHECKSUM, "File checksum mismatch"}};
    // STREQ compares the characters. EXPECT_EQ on two char pointers would compare addresses and
    // could fail on equal texts.
    for (const auto &c : cases)
        EXPECT_STREQ(mgmt_vrelerr2mgmtstr(c.engine), c.text) << c.engine;
    zvtest::LogCapture logs;
    // 4096 is also in the list of unknown codes below. With neither a management row nor an engine
    // text to fall back on, it gets the fixed text.
    EXPECT_STREQ(mgmt_vrelerr2mgmtstr(4096), "Undefined");
}

// An engine code the management codes have no row for goes as an engine error (code 1) with the
// engine's own text: a renamed partial file that could not be renamed, a storage out of reach,
// ... never "Undefined".
TEST(MgmtErrorMap, EngineCodesWithoutARowGoAsEngineErrors) {
    zvtest::LogCapture logs;
    for (int code : {85, 91, 92, 96, 105, 113, 115, 116, 126, 127, 128}) {
        EXPECT_EQ(mgmt_vrelerr2mgmterr(code), ZV_MGMT_ERR_VREL) << code;
        // The expected text is asked from the engine itself, so a reworded engine message does not
        // break this row.
        EXPECT_STREQ(mgmt_vrelerr2mgmtstr(code), vrel_errno2str(code)) << code;
    }
    // One text is spelled out, because the loop alone would also pass if both functions returned
    // the same generic string.
    EXPECT_STREQ(mgmt_vrelerr2mgmtstr(VREL_E_PARTIAL_RENAME), "Cannot rename partial file");
    EXPECT_FALSE(logs.contains("Unrecognized vrel error"));
}

// The codes cover gaps inside the known range (39, 42, 80, 94), negative numbers and a number far
// above it. A code that gains a row in the mapping has to leave this list.
TEST(MgmtErrorMap, UnknownEngineCodesAreUndefined) {
    for (int code : {39, 42, 80, 94, -1, -2001, 4096}) {
        // A new capture for each code, so a message logged for an earlier one cannot satisfy the
        // check.
        zvtest::LogCapture logs;
        EXPECT_EQ(mgmt_vrelerr2mgmterr(code), ERR_UNDEFINED) << code;
        EXPECT_TRUE(logs.contains("Unrecognized vrel error " + std::to_string(code) +
                                  " - generate management ERR_UNDEFINED"));
    }
}

TEST(MgmtErrorMap, SystemErrors) {
    const MapCase cases[] = {{EPERM, 5},   {EACCES, 5},  {ENOENT, 4},  {ENOTDIR, 6},
                             {EISDIR, 7},  {ENFILE, 22}, {EMFILE, 23}, {EFBIG, 24},
                             {ENOSPC, 25}, {EROFS, 26},  {0, 57},      {EIO, 57}};
    zvtest::LogCapture logs;
    for (const MapCase &c : cases)
        EXPECT_EQ(mgmt_errno2mgmterr(c.from), c.to) << c.from;
    // Only the last two rows, 0 and EIO, lack a mapping. Both give 57 and log once each, which
    // makes exactly two; a third message would mean that a mapped errno fell through.
    EXPECT_EQ(logs.count("Unrecognized errno"), 2u);
}

// ---- Writer -------------------------------------------------------------------

TEST(MgmtFormat, WritesFilledFieldsInIndexOrder) {
    auto msg = std::make_unique<zv_mgmt_msg_t>();
    zv_mgmt_init_args(msg.get());
    msg->command = ZV_MGMT_CMD_STOP;
    msg->version = 4; // not used: the engine always writes version 2
    // The fields are filled out of order on purpose: SessionId before File, and FileChecksumType
    // before FileChecksum. The expected text has them the other way round, so the order must come
    // from the argument index and not from the order of filling.
    strcpy(msg->values[ZV_MGMT_ARG_SessionId], "s1");
    strcpy(msg->values[ZV_MGMT_ARG_File], "/a b");
    strcpy(msg->values[ZV_MGMT_ARG_FileChecksumType], "md5");
    strcpy(msg->values[ZV_MGMT_ARG_FileChecksum], "00ff");
    char buf[512];
    int n = mgmt_format_msg(msg.get(), buf, sizeof(buf));
    const std::string want = "VRELMGR 2\nType: STOP\nFile: /a b\nSessionId: s1\n"
                             "FileChecksum: 00ff\nFileChecksumType: md5\n\n";
    // This has to be an ASSERT: with n at -1 the cast to size_t below would ask for a string of
    // enormous length.
    ASSERT_EQ(n, (int)want.size());
    EXPECT_EQ(std::string(buf, (size_t)n), want);
    // The terminator is written but not counted in n.
    EXPECT_EQ(buf[n], '\0');

    // One byte short of the text and its terminator.
    EXPECT_EQ(mgmt_format_msg(msg.get(), buf, (int)want.size()), -1);
    // The size argument includes the terminator and the result does not, so a text of N characters
    // needs a buffer of N + 1 and still returns N.
    EXPECT_EQ(mgmt_format_msg(msg.get(), buf, (int)want.size() + 1), (int)want.size());
}

// A value never starts a line of its own, and what is not UTF-8 is repaired.
TEST(MgmtFormat, ValuesStayOnTheirLine) {
    auto msg = std::make_unique<zv_mgmt_msg_t>();
    zv_mgmt_init_args(msg.get());
    msg->command = ZV_MGMT_CMD_STATS;
    strcpy(msg->values[ZV_MGMT_ARG_File], "/x\n\nVRELMGR 2\nType: CANCEL\r\n\n");
    // 0xff can't occur in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here. Each is
    // replaced by U+FFFD, the bytes ef bf bd. The literal is split because a hex escape would
    // otherwise swallow the following 'b' as another digit.
    strcpy(msg->values[ZV_MGMT_ARG_UserStr], "a\xff"
                                             "b\xc3");
    char buf[512];
    int n = mgmt_format_msg(msg.get(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n),
              "VRELMGR 2\nType: STATS\nFile: /x??VRELMGR 2?Type: CANCEL???\n"
              "UserStr: a\xef\xbf\xbd"
              "b\xef\xbf\xbd\n\n");
}

TEST(MgmtFormat, Refusals) {
    zvtest::LogCapture logs;
    auto msg = std::make_unique<zv_mgmt_msg_t>();
    zv_mgmt_init_args(msg.get());
    char buf[64];
    // No command has the number 20, so there is no name to put on the Type line; the negative
    // number further down is refused in the same way.
    msg->command = 20;
    EXPECT_EQ(mgmt_format_msg(msg.get(), buf, sizeof(buf)), -1);
    EXPECT_TRUE(logs.contains("Invalid command 20"));
    msg->command = -3;
    EXPECT_EQ(mgmt_format_msg(msg.get(), buf, sizeof(buf)), -1);
    msg->command = ZV_MGMT_CMD_DONE;
    // The first line, "VRELMGR 2\n", is already 10 characters, so not even that fits together with
    // a terminator.
    EXPECT_EQ(mgmt_format_msg(msg.get(), buf, 10), -1);
    EXPECT_EQ(mgmt_format_msg(nullptr, buf, sizeof(buf)), -1);
    // The length is 10 for the protocol line, 11 for the Type line and 1 for the closing blank
    // line. The same record and buffer work here, so the refusals above came from the arguments
    // changed there.
    EXPECT_EQ(mgmt_format_msg(msg.get(), buf, sizeof(buf)), 22); // "VRELMGR 2\nType: DONE\n\n"
}

// ---- Parser -----------------------------------------------------------------------

// The parsed record as the hook sees it.
std::vector<std::string> g_seen;
// Stands in for the command handler and notes the command number, File and Rate as "9||100", where
// an empty part is a field the message did not carry.
int recording_hook(vrel_session_t *, const zv_mgmt_msg_t *msg) {
    g_seen.push_back(std::to_string(msg->command) + "|" + msg->values[ZV_MGMT_ARG_File] + "|" +
                     msg->values[ZV_MGMT_ARG_Rate]);
    // The parser itself answers 0, 1 or 2 in these tests, so a 7 can only be the hook's result
    // passed through.
    return 7;
}

// The parser takes a pointer to the last character, not one past it. The text must therefore not
// be empty, or size() - 1 would wrap around.
int parse(vrel_session_t *s, const std::string &text) {
    return mgmt_parse_msg(s, text.data(), text.data() + text.size() - 1);
}

// Runs the parser with the recording hook in place, so a message that parses ends in g_seen and no
// command is carried out.
class MgmtParse : public ::testing::Test {
protected:
    void SetUp() override {
        // The list is global and outlives a test, so what the previous one left has to go first.
        g_seen.clear();
        mgmt_set_read_msg_hook(recording_hook);
    }
    // The hook is global too. Left in place, it would swallow the messages of the command tests
    // below before they reach the service slots.
    void TearDown() override { mgmt_set_read_msg_hook(nullptr); }
    SvcSession ts{VREL_DIR_SEND};
    zvtest::LogCapture logs;
};

// The result tells the kinds of failure apart: 1 for an unknown protocol, argument name or command
// or a missing Type line, 2 for a line that is not "Name: value" or whose value is too long, and 0
// for nothing but white space. White space before the message and CRLF line ends are accepted.
TEST_F(MgmtParse, Messages) {
    struct Case {
        const char *text;
        int rc;
        const char *seen; // what the hook got, or nullptr when it was not called
        const char *log;
    };
    // 4095 characters is the longest value taken, and one more makes the line a bad argument. The
    // value is not shortened to fit.
    const std::string long_ok(4095, 'v'), long_bad(4096, 'v');
    const std::string ok_text = "VRELMGR 2\nType: STATS\nFile: " + long_ok + "\n\n";
    const std::string bad_text = "VRELMGR 2\nType: STATS\nFile: " + long_bad + "\n\n";
    const Case cases[] = {
        {"VRELMGR 2\nType: RATE\nRate: 100\n\n", 7, "9||100", nullptr},
        {"  \n VRELMGR 2\r\nType: STOP\r\nFile: /a b\r\n\r\n", 7, "5|/a b|", nullptr},
        {"VRELMGR 2\nType: NOTIFICATION\n\n", 7, "12||", nullptr},
        {"VRELMGR 2\nType: NOP\n\n", 7, "0||", nullptr},
        {" \r\n \n", 0, nullptr, nullptr},
        {"VRELMGR 4\nType: RATE\n\n", 1, nullptr, "unknown protocol VRELMGR 4"},
        {"VRELMGR\nType: RATE\n\n", 1, nullptr, "unknown protocol VRELMGR"},
        {"VRELMGR 2\n\n", 1, nullptr, "unknown protocol"},
        {"VRELMGR 2\nType: RATE\nRate:100\n\n", 2, nullptr, "bad argument spec Rate:100"},
        {"VRELMGR 2\nType: RATE\nRate 100\n\n", 2, nullptr, "bad argument spec Rate 100"},
        {"VRELMGR 2\nType: RATE\nRated: 1\n\n", 1, nullptr, "unknown argument name Rated"},
        {"VRELMGR 2\nFile: /x\n\n", 1, nullptr, "no \"Type:\" line"},
        {"VRELMGR 2\nType: PUSH\n\n", 1, nullptr, "unknown command PUSH"},
        {ok_text.c_str(), 7, nullptr, nullptr},
        {bad_text.c_str(), 2, nullptr, "bad argument spec File: vvvvv"},
    };
    for (const Case &c : cases) {
        g_seen.clear();
        logs.clear();
        EXPECT_EQ(parse(ts.s, c.text), c.rc) << c.text;
        // Three situations: a row with an expected record needs exactly one hook call, a row that
        // fails or is blank needs none, and the long valid value falls through both branches
        // because its result of 7 already proves that the hook ran.
        if (c.seen != nullptr) {
            ASSERT_EQ(g_seen.size(), 1u) << c.text;
            EXPECT_EQ(g_seen[0], c.seen);
        } else if (c.rc != 7) {
            EXPECT_TRUE(g_seen.empty()) << c.text;
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.contains(c.log)) << c.text;
        }
    }
}

// A NUL inside a line is refused, not cut at.
TEST_F(MgmtParse, NulByteInALine) {
    // An octal escape takes at most three digits, so "\0002" is a NUL followed by the character
    // '2'.
    const char raw[] = "VRELMGR 2\nType: RATE\nRate: 1\0002\n\n";
    // The explicit length carries the inner NUL into the string, which a plain const char* would
    // end at. The 1 taken off is the literal's own terminator.
    const std::string text(raw, sizeof(raw) - 1);
    // The code is the one for a malformed line. Cutting at the NUL would have given a valid "Rate:
    // 1" and called the hook.
    EXPECT_EQ(parse(ts.s, text), 2);
    EXPECT_TRUE(g_seen.empty());
}

// ---- Commands ------------------------------------------------------------------------

// What the service slots were handed.
struct Calls {
    // One entry per call, in the order of the calls, so a test can also check which slot ran
    // first.
    std::vector<std::string> log;
    int rate_rc = 0;
    // What the token slot answers; anything but 0 is a rejection.
    int token_rc = 0;
};
// The slots are lambdas without captures, as they must convert to plain function pointers, so this
// is their only way to the fixture. It is null outside a MgmtCommand test, and the slots may not
// run then.
Calls *g_calls = nullptr;

// Gives "src|dst", with "|first:last" added when a byte range was set. A source /f without
// destination and with the range 5 to 900 reads "/f||5:900".
std::string arg_text(const vrel_ds_arg_t *arg) {
    std::string t = std::string(arg->src) + "|" + arg->dst;
    if (arg->range)
        t += "|" + std::to_string(arg->range_first) + ":" + std::to_string(arg->range_last);
    return t;
}

// Builds a table whose slots only record. It starts zeroed, so a slot not set here stays null and
// counts as not provided.
vrel_svc_hooks_t recording_services() {
    vrel_svc_hooks_t h = {};
    h.source_add_arg = [](vrel_session_t *, vrel_ds_arg_t *arg) {
        g_calls->log.push_back("source_add " + arg_text(arg));
        // The add slots own the argument they are handed and must free it. The text has to be
        // taken before that.
        free(arg);
        return 0;
    };
    h.sink_add_arg = [](vrel_session_t *, vrel_ds_arg_t *arg) {
        g_calls->log.push_back("sink_add " + arg_text(arg));
        free(arg);
        return 0;
    };
    // The path is only borrowed for the call, unlike the argument of the add slots: it is copied
    // into the log and not freed.
    h.source_stop_arg = [](vrel_session_t *, const char *p) {
        g_calls->log.push_back(std::string("source_stop ") + p);
        return 0;
    };
    h.sink_stop_arg = [](vrel_session_t *, const char *p) {
        g_calls->log.push_back(std::string("sink_stop ") + p);
        return 0;
    };
    h.source_end_arg = [](vrel_session_t *) {
        g_calls->log.push_back("source_end");
        return 0;
    };
    h.sink_end_arg = [](vrel_session_t *) {
        g_calls->log.push_back("sink_end");
        return 0;
    };
    // A field missing from the message arrives as -1, or as a null policy, which is written as "-"
    // because a std::string cannot be built from null.
    h.process_rates = [](vrel_session_t *, int64_t t, int64_t m, const char *policy, int prio) {
        g_calls->log.push_back("rates " + std::to_string(t) + " " + std::to_string(m) + " " +
                               (policy != nullptr ? policy : "-") + " " + std::to_string(prio));
        return g_calls->rate_rc;
    };
    h.token_validate_path = [](void *, const char *p) {
        g_calls->log.push_back(std::string("token ") + p);
        return g_calls->token_rc;
    };
    return h;
}

std::vector<std::string> *g_shutdowns = nullptr;
// Notes an abort as "direction:reason" instead of ending the session. Sending is 1 and receiving
// 2; in the tests below DONE gives reason 0 and CANCEL reason 5.
int recording_abort(vrel_session_t *, int direction, int reason) {
    g_shutdowns->push_back(std::to_string(direction) + ":" + std::to_string(reason));
    return 0;
}

// Sends whole messages through the parser with no read hook set, so they reach the command
// handler, and records what comes out at the service slots and the abort hook.
class MgmtCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The pointers are set before the hooks that follow them are installed, and TearDown takes
        // the hooks away before it clears the pointers.
        g_calls = &calls;
        g_shutdowns = &shutdowns;
        vrel_svc_hooks_t h = recording_services();
        vrel_svc_set_hooks(&h);
        vrel_session_set_abort_hook(recording_abort);
        // Commands look up the docroot through this global. Pointing it at the fixture's own
        // engine lets a test set a docroot without changing anything for the tests after it.
        saved_vrel = g_vrel;
        engine.docroot = nullptr;
        g_vrel = &engine;
    }
    void TearDown() override {
        g_vrel = saved_vrel;
        vrel_session_set_abort_hook(nullptr);
        vrel_svc_set_hooks(nullptr);
        g_calls = nullptr;
        g_shutdowns = nullptr;
    }

    // Sends |fields| as a command of |type| to |s|.
    void command(vrel_session_t *s, const char *type, const std::string &fields) {
        // Each field in the argument must bring its own newline; the one added here makes the
        // blank line that ends the message.
        const std::string text = std::string("VRELMGR 2\nType: ") + type + "\n" + fields + "\n";
        // The result is 0 for refused commands as well, since it only says that the message was
        // parsed. Whether a command took effect has to be read from the calls, the log or the
        // session.
        EXPECT_EQ(mgmt_parse_msg(s, text.data(), text.data() + text.size() - 1), 0) << text;
    }
    // Returns the calls since the last take() and empties the list, so each check sees only its
    // own commands.
    std::vector<std::string> take() {
        std::vector<std::string> l = calls.log;
        calls.log.clear();
        return l;
    }
    using V = std::vector<std::string>;

    zvtest::LogCapture logs;
    Calls calls;
    std::vector<std::string> shutdowns;
    vrel_t engine = {};
    vrel_t *saved_vrel = nullptr;
};

TEST_F(MgmtCommand, StartOnlyOnPersistentClients) {
    SvcSession ts(VREL_DIR_SEND);
    command(ts.s, "START", "Source: /a\n");
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(logs.contains("Mgmt request START for non-persistent session"));
    // The session passes one condition after the other: not persistent, then persistent but a
    // server, then a persistent client. Each refusal has its own log text, which shows which check
    // stopped it.
    ts.s->def->keepalive = 1;
    ts.s->server = 1;
    command(ts.s, "START", "Source: /a\n");
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(logs.contains("Mgmt request START not supported in server"));
    ts.s->server = 0;
    command(ts.s, "START", "Source: /a/./b/\nDestination: dir//x\n");
    // Both paths are cleaned on the way: "/a/./b/" loses the dot and the trailing slash, and
    // "dir//x" its double slash. A relative path stays relative.
    EXPECT_EQ(take(), V{"source_add /a/b|dir/x"});
}

TEST_F(MgmtCommand, StartByteRanges) {
    SvcSession ts(VREL_DIR_SEND);
    ts.s->def->keepalive = 1;
    // The end used when only a start is given, as in "5" or "5:": the range then runs to the
    // largest 64-bit number.
    const std::string max = std::to_string(UINT64_MAX);
    struct Case {
        const char *bytes;
        std::string added; // empty: refused
        const char *log;
    };
    // The start must lie below the end, so 0:1 is accepted and 5:5 refused. 18446744073709551616
    // is one above the 64-bit maximum and is refused as malformed instead of wrapping to 0. Signs,
    // trailing letters and a missing start are refused too.
    const Case cases[] = {
        {"5", "source_add /f||5:" + max, nullptr},
        {"5:", "source_add /f||5:" + max, nullptr},
        {"5:900", "source_add /f||5:900", nullptr},
        {"0:1", "source_add /f||0:1", nullptr},
        {"5:5", "", "with incorrect byte range 5:5"},
        {"9:5", "", "with incorrect byte range 9:5"},
        {"5:x", "", "byte range must be in #:# format"},
        {"5:9x", "", "byte range must be in #:# format"},
        {":5", "", "byte range must be in #:# format"},
        {"5x", "", "byte range must be in #:# format"},
        {"-1:5", "", "byte range must be in #:# format"},
        {"18446744073709551616", "", "byte range must be in #:# format"},
    };
    for (const Case &c : cases) {
        logs.clear();
        command(ts.s, "START", std::string("Source: /f\nFileBytes: ") + c.bytes + "\n");
        V got = take();
        if (c.added.empty())
            EXPECT_TRUE(got.empty()) << c.bytes;
        else
            EXPECT_EQ(got, V{c.added}) << c.bytes;
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.contains(c.log)) << c.bytes;
        }
    }
}

// Sources go under the docroot (and the source prefix); what climbs out of
// it is refused.
TEST_F(MgmtCommand, StartSourcesStayInsideTheDocroot) {
    // The cast only satisfies the field's type. The engine is a plain member of the fixture, and
    // the literal must not be freed or written through it.
    engine.docroot = const_cast<char *>("/srv/root");
    SvcSession ts(VREL_DIR_SEND);
    ts.s->def->keepalive = 1;
    struct Case {
        const char *prefix;
        const char *source;
        const char *added; // nullptr: refused
    };
    // Prefix and source are joined first and cleaned together, and only the result is held against
    // the docroot. So "pre" with "../x" is accepted as /srv/root/x, although it leaves the prefix,
    // while "../../x" climbs one level higher and is refused. An absolute source is placed below
    // the docroot as well.
    const Case cases[] = {
        {nullptr, "a/b", "source_add /srv/root/a/b|"},
        {nullptr, "/etc/passwd", "source_add /srv/root/etc/passwd|"},
        {nullptr, "a/../b", "source_add /srv/root/b|"},
        {nullptr, "../etc/passwd", nullptr},
        {nullptr, "/a/../../etc", nullptr},
        {nullptr, "..", nullptr},
        {"pre", "x", "source_add /srv/root/pre/x|"},
        {"pre", "../x", "source_add /srv/root/x|"},
        {"pre", "../../x", nullptr},
        {"/pre/", "/x/./y", "source_add /srv/root/pre/x/y|"},
    };
    for (const Case &c : cases) {
        // The session definition holds its prefix as a heap string, so the previous one is freed
        // and the new one must come from strdup.
        free(ts.s->def->source_prefix);
        ts.s->def->source_prefix = c.prefix != nullptr ? strdup(c.prefix) : nullptr;
        logs.clear();
        command(ts.s, "START", std::string("Source: ") + c.source + "\n");
        V got = take();
        if (c.added == nullptr) {
            EXPECT_TRUE(got.empty()) << c.source;
            EXPECT_TRUE(logs.contains("lies outside the docroot /srv/root, refused")) << c.source;
        } else {
            EXPECT_EQ(got, V{c.added}) << c.source;
        }
    }
    // A source outside the docroot is only logged and skipped. The session carries on without an
    // error, unlike with a URI, which records one.
    EXPECT_EQ(ts.s->error.code, 0);
}

TEST_F(MgmtCommand, StartWithoutDocrootUsesThePrefixOnly) {
    SvcSession ts(VREL_DIR_SEND);
    ts.s->def->keepalive = 1;
    ts.s->def->source_prefix = strdup("/pre");
    // The prefix and source join to "/pre/a/../../b", where the two steps up remove "a" and "pre"
    // and leave "/b". Without a docroot there is no boundary to check this against.
    command(ts.s, "START", "Source: a/../../b\n");
    EXPECT_EQ(take(), V{"source_add /b|"});
}

// A receiving session writes its destination here: it stays below the
// docroot too. A sender's destination is the peer's business.
TEST_F(MgmtCommand, StartDestinations) {
    engine.docroot = const_cast<char *>("/srv/root");
    SvcSession rx(VREL_DIR_RECV);
    rx.s->def->keepalive = 1;
    command(rx.s, "START", "Source: /remote/f\nDestination: in/x\n");
    EXPECT_EQ(take(), V{"sink_add /srv/root/remote/f|/srv/root/in/x"});
    command(rx.s, "START", "Source: /remote/f\nDestination: ../../etc\n");
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(logs.contains("destination ../../etc lies outside the docroot /srv/root"));
    command(rx.s, "START", "Source: /remote/f\n");
    // A missing destination stays empty. It does not turn into the docroot itself.
    EXPECT_EQ(take(), V{"sink_add /srv/root/remote/f|"});

    SvcSession tx(VREL_DIR_SEND);
    tx.s->def->keepalive = 1;
    command(tx.s, "START", "Source: f\nDestination: /up/../there\n");
    // The sender's destination is still cleaned, from "/up/../there" to "/there", but the docroot
    // is not put in front of it.
    EXPECT_EQ(take(), V{"source_add /srv/root/f|/there"});

    // A storage instance keeps its own root: nothing is joined here.
    tx.ds->storage_pvcl = reinterpret_cast<pvcl_t *>(&tx);
    command(tx.s, "START", "Source: f\n");
    EXPECT_EQ(take(), V{"source_add f|"});
    tx.ds->storage_pvcl = nullptr;

    // Standard output takes a file name only.
    rx.ds->stdio_mode = 1;
    command(rx.s, "START", "Source: /r\nDestination: a/b\n");
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(logs.contains("requires destination be file when using stdio as destination"));
    command(rx.s, "START", "Source: /r\nDestination: out.bin\n");
    EXPECT_EQ(take(), V{"sink_add /srv/root/r|out.bin"});
}

TEST_F(MgmtCommand, StartRefusesUris) {
    for (const char *fields : {"Source: s3://bucket/x\n", "Source: /a\nDestination: file:///x\n",
                               "Source: /a/s3://x\n"}) {
        // A new session for each row, so an error recorded by one cannot make the next one pass.
        // The last row has the scheme in the middle of a path, which is refused too.
        SvcSession ts(VREL_DIR_SEND);
        ts.s->def->keepalive = 1;
        command(ts.s, "START", fields);
        EXPECT_TRUE(take().empty()) << fields;
        EXPECT_EQ(ts.s->error.code, VREL_E_MGMT_URI) << fields;
    }
}

TEST_F(MgmtCommand, StartSourceBaseAndToken) {
    SvcSession ts(VREL_DIR_SEND);
    ts.s->def->keepalive = 1;
    ts.s->def->srcbase = strdup("/base");
    command(ts.s, "START", "Source: /base/x\n");
    command(ts.s, "START", "Source: /base\n");
    command(ts.s, "START", "Source: /basement/x\n");
    command(ts.s, "START", "Source: /other\n");
    // The base itself and what lies below it pass. "/basement/x" begins with the same characters
    // but is not below "/base", so the comparison has to respect whole path components.
    EXPECT_EQ(take(), (V{"source_add /base/x|", "source_add /base|"}));
    EXPECT_TRUE(logs.contains("Source /basement/x outside of src-base /base ignored"));

    // Any non-null validator turns the token check on; the recording slot ignores the pointer it
    // gets.
    ts.s->token_validator = &ts;
    command(ts.s, "START", "Source: /base/y\n");
    // The order matters: the token is asked first, and the source is added only once it has
    // agreed.
    EXPECT_EQ(take(), (V{"token /base/y", "source_add /base/y|"}));
    calls.token_rc = 2;
    command(ts.s, "START", "Source: /base/z\n");
    // Only the question is recorded and no source_add follows, because the slot answered 2.
    EXPECT_EQ(take(), V{"token /base/z"});
    EXPECT_TRUE(logs.contains("Source /base/z rejected by token (2)"));

    // A token that nothing can check lets nothing through.
    vrel_svc_hooks_t h = recording_services();
    // A validator is still set on the session, but the slot that could ask it is gone. The source
    // must be refused then, not let through unchecked.
    h.token_validate_path = nullptr;
    vrel_svc_set_hooks(&h);
    command(ts.s, "START", "Source: /base/w\n");
    EXPECT_TRUE(take().empty());
}

TEST_F(MgmtCommand, StartWithoutAWorkLoopOrDirection) {
    SvcSession bw(VREL_DIR_BWMEAS);
    bw.s->def->keepalive = 1;
    command(bw.s, "START", "Source: /a\n");
    EXPECT_TRUE(logs.contains("Mgmt request START not supported in mode 3"));
    // Takes away every service slot, so a source that passes all checks has nobody to take it;
    // this must end in a log entry and not in a call through a null slot.
    vrel_svc_set_hooks(nullptr);
    SvcSession ts(VREL_DIR_SEND);
    ts.s->def->keepalive = 1;
    command(ts.s, "START", "Source: /a\n");
    EXPECT_TRUE(logs.contains("Mgmt request START: no work loop takes the path /a"));
    EXPECT_TRUE(take().empty());
}

TEST_F(MgmtCommand, StopDoneAndCancel) {
    SvcSession tx(VREL_DIR_SEND), rx(VREL_DIR_RECV);
    tx.s->def->keepalive = rx.s->def->keepalive = 1;
    command(tx.s, "STOP", "");
    EXPECT_TRUE(logs.contains("Mgmt request STOP without a path"));
    // STOP cleans its path as START does, so that it names the same string that START handed over:
    // "/a//b/" becomes "/a/b" and "x/../y" becomes "y".
    command(tx.s, "STOP", "Source: /a//b/\n");
    command(rx.s, "STOP", "Source: x/../y\n");
    // Linger ends the list of arguments through the end slots and does not abort. The unknown
    // operation "Later" does neither, which is why four calls are expected for five commands.
    command(tx.s, "DONE", "Operation: Linger\n");
    command(rx.s, "DONE", "Operation: Linger\n");
    command(tx.s, "DONE", "Operation: Later\n");
    EXPECT_EQ(take(), (V{"source_stop /a/b", "sink_stop y", "source_end", "sink_end"}));
    EXPECT_TRUE(shutdowns.empty());

    command(tx.s, "DONE", "");
    command(rx.s, "DONE", "Operation: Shutdown\n");
    command(rx.s, "CANCEL", "");
    // A DONE without an operation acts as Shutdown does. The first entry is the sender and the
    // other two are the receiver, whose CANCEL differs only in its reason.
    EXPECT_EQ(shutdowns, (V{"1:0", "2:0", "2:5"}));
    EXPECT_TRUE(logs.contains("VREL session cancelled (management interface CANCEL command)"));
    EXPECT_TRUE(logs.contains("VREL session shutdown (management interface DONE command)"));

    // CANCEL acts on any session; STOP and DONE on persistent clients only.
    SvcSession srv(VREL_DIR_RECV);
    srv.s->server = 1;
    srv.s->def->keepalive = 1;
    shutdowns.clear();
    command(srv.s, "DONE", "");
    command(srv.s, "STOP", "Source: /a\n");
    command(srv.s, "CANCEL", "");
    EXPECT_EQ(shutdowns, V{"2:5"});
    EXPECT_TRUE(take().empty());
}

TEST_F(MgmtCommand, Rates) {
    // The session is not made persistent, so these rows also show that RATE, unlike START, STOP
    // and DONE, does not ask for it.
    SvcSession ts(VREL_DIR_SEND);
    struct Case {
        const char *fields;
        const char *call; // nullptr: refused
        const char *log;
    };
    // Limits and absent values matter here. 18446744073709551 times 1,000 is 18446744073709551000,
    // just under the 64-bit maximum of 18446744073709551615, while 18446744073709552 gives
    // 18446744073709552000 and is refused. An explicit 0 is passed on as 0, distinct from the -1
    // for a field that is missing.
    const Case cases[] = {
        {"Rate: 100\nMinRate: 10\nAdaptive: Fixed\nPriority: 1\n", "rates 100 10 Fixed 1", nullptr},
        {"MinRate: 10\n", "rates -1 10 - -1", nullptr},
        {"Rate: 0\n", "rates 0 -1 - -1", nullptr},
        {"", "rates -1 -1 - -1", nullptr},
        {"Rate: 10x\n", nullptr, "Bad management RATE Rate: field '10x'"},
        {"Rate: -5\n", nullptr, "Bad management RATE Rate: field '-5'"},
        {"Rate: 1\nMinRate: 1.5\n", nullptr, "Bad management RATE MinRate: field 1.5"},
        {"Rate: 99999999999999999999\n", nullptr, "Bad management RATE Rate: field"},
        /* Kbps times 1,000 must fit the session's 64-bit rate in bits per second. */
        {"Rate: 18446744073709551\n", "rates 18446744073709551 -1 - -1", nullptr},
        {"Rate: 18446744073709552\n", nullptr, "Bad management RATE Rate: field"},
        {"MinRate: 18446744073709551\n", "rates -1 18446744073709551 - -1", nullptr},
        {"MinRate: 18446744073709552\n", nullptr, "Bad management RATE MinRate: field"},
        {"MinRate: 0\n", "rates -1 0 - -1", nullptr},
        {"Rate: 18446744073709551615\n", nullptr, "Bad management RATE Rate: field"},
    };
    for (const Case &c : cases) {
        logs.clear();
        command(ts.s, "RATE", c.fields);
        V got = take();
        // One bad field refuses the whole command: in the row with MinRate 1.5 the valid Rate is
        // not applied either.
        if (c.call == nullptr)
            EXPECT_TRUE(got.empty()) << c.fields;
        else
            EXPECT_EQ(got, V{c.call}) << c.fields;
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.contains(c.log)) << c.fields;
        }
    }
}

TEST_F(MgmtCommand, UnknownCommandsAreLogged) {
    SvcSession ts(VREL_DIR_SEND);
    // The parser knows these names, and command() sees a result of 0 for them, but the handler has
    // no action for them. They are logged and touch no service slot.
    for (const char *type : {"NOP", "STATS", "SESSION", "QUERY"}) {
        logs.clear();
        command(ts.s, type, "");
        EXPECT_TRUE(logs.contains("VREL management: Unknown command")) << type;
    }
    EXPECT_TRUE(take().empty());
}

// The local link takes the change on the data thread; the session records
// the new on state at once.
TEST_F(MgmtCommand, VirtualLinks) {
    vrel_vlink_conf_t lc = {};
    lc.link_id = 7;
    lc.type = VREL_VLINK_TYPE_LOCAL;
    lc.update_policy = 1;
    vrel_vlink_conf_t rc = lc;
    rc.link_id = 9;
    rc.type = VREL_VLINK_TYPE_REMOTE;
    struct timeval now = {};
    vrel_vlink_t *local = vrel_vlink_create(&lc, &now);
    vrel_vlink_t *remote = vrel_vlink_create(&rc, &now);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(remote, nullptr);
    // Debug output is a process-wide setting. It is turned on only after the asserts, so a failed
    // one cannot leave it on, and it is turned off again at the end.
    zv_dbg_set_all(1);

    SvcSession rx(VREL_DIR_RECV);
    rx.s->vl_local = local;
    rx.s->vl_remote = remote;
    // Both capacities are given on purpose: the receiver must take VlinkCapIn, 5000, and leave the
    // 9 of VlinkCapOut alone.
    command(rx.s, "VLINK", "VlinkID: 7\nVlinkOn: YES\nVlinkCapIn: 5000\nVlinkCapOut: 9\n");
    EXPECT_EQ(rx.s->vl_local_on, 1);
    // The request only waits in the link's change record at this point. Nothing here runs the data
    // thread that would apply it.
    EXPECT_EQ(local->change.pending, 1);
    EXPECT_EQ(local->change.on, 1);
    EXPECT_EQ(local->change.what, (uint32_t)(VREL_VLINK_CHANGE_ONOFF | VREL_VLINK_CHANGE_CAPACITY));
    EXPECT_EQ(local->change.capacity, 5000u);

    // Same on state, a capacity that is no number: nothing to change.
    command(rx.s, "VLINK", "VlinkID: 7\nVlinkOn: yes\nVlinkCapIn: 5k\n");
    // The earlier request was still pending with both flags set. A 0 shows that a new request
    // replaces the flags and does not add to them.
    EXPECT_EQ(local->change.what, 0u);
    EXPECT_EQ(rx.s->vl_local_on, 1);

    SvcSession tx(VREL_DIR_SEND);
    tx.s->vl_local = local;
    // The session must count as on, or the "no" below would be no change and its flag would be
    // missing.
    tx.s->vl_local_on = 1;
    command(tx.s, "VLINK", "VlinkID: 7\nVlinkOn: no\nVlinkCapIn: 5000\nVlinkCapOut: 800\n");
    EXPECT_EQ(tx.s->vl_local_on, 0);
    EXPECT_EQ(local->change.what, (uint32_t)(VREL_VLINK_CHANGE_ONOFF | VREL_VLINK_CHANGE_CAPACITY));
    // The sender takes VlinkCapOut, the mirror image of the receiver above.
    EXPECT_EQ(local->change.capacity, 800u);

    // Cleared by hand, so the check at the end can show that none of the three refused requests
    // touched the local link.
    local->change.pending = 0;
    command(rx.s, "VLINK", "VlinkID: 9\nVlinkOn: no\n");
    EXPECT_TRUE(logs.contains("Warning: cannot re-configure remote virtual link"));
    // 70000 is reported as id -1, so the number is rejected as a whole and not cut down to some
    // other link's id. Id 8 is a usable number that matches neither link.
    command(rx.s, "VLINK", "VlinkID: 70000\nVlinkOn: no\n");
    command(rx.s, "VLINK", "VlinkID: 8\n");
    EXPECT_TRUE(logs.contains("Warning: received invalid vlink re-configuration request, id 8"));
    EXPECT_TRUE(logs.contains("Warning: received invalid vlink re-configuration request, id -1"));
    EXPECT_EQ(local->change.pending, 0);
    EXPECT_EQ(rx.s->vl_local_on, 1);

    zv_dbg_set_all(0);
    vrel_vlink_destroy(local);
    vrel_vlink_destroy(remote);
}

// ---- Authorization ----------------------------------------------------------------

class MgmtAuthorization : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mc.init_rc, 0);
        ts.s->server = 1;
        free(ts.s->def->user_str);
        // The user string carries a line break and a forged Type line, to show that it cannot add
        // a line to the query.
        ts.s->def->user_str = strdup("u\nType: QUERYRSP");
        vrel_session_state_set(ts.s, VREL_SESSION_AUTH_PENDING);
    }

    // Sends the answer |text| as if read from channel |channel|.
    void answer(int channel, const std::string &fields) {
        // The channel is passed in directly and nothing is read from a socket, so a test can claim
        // that an answer came from a channel that was not asked.
        const std::string text = "VRELMGR 2\nType: QUERYRSP\n" + fields + "\n";
        EXPECT_EQ(mgmt_parse_msg_from(ts.s, text.data(), text.data() + text.size() - 1, channel),
                  0);
    }

    // Members are destroyed in reverse order: the session goes first, then the management context,
    // and the log capture last.
    zvtest::LogCapture logs;
    zvtest::MgmtContext mc;
    SvcSession ts{VREL_DIR_RECV};
};

// The query goes to the first required channel only; its text cannot be
// bent by the user string.
TEST_F(MgmtAuthorization, QueryGoesToOneChannel) {
    // The order of connecting sets the channel index: the optional channel becomes 0 and the
    // required one 1. The query must therefore skip the first channel, not just take the lowest
    // index.
    zvtest::MgmtReader *opt = mc.connect(1, 0);
    zvtest::MgmtReader *req = mc.connect(0, 0);
    ASSERT_NE(opt, nullptr);
    ASSERT_NE(req, nullptr);
    opt->start();
    req->start();
    EXPECT_EQ(vrel_mgmt_send_auth_query(ts.s), 0);
    EXPECT_EQ(vrel_session_state_get(ts.s), VREL_SESSION_AUTH_SENT);
    EXPECT_EQ(vrel_mgmt_auth_channel(ts.s), 1);
    const std::string want = std::string("VRELMGR 2\nType: QUERY\nQuery: AUTHORIZATION\n") +
                             "SessionId: " + zvtest::kSvcUuid + "\nUserStr: u?Type: QUERYRSP\n\n";
    ASSERT_TRUE(req->wait_for_size(want.size()));
    EXPECT_EQ(req->data(), want);
    // Something written to all channels afterwards shows the query never
    // reached the optional one.
    const std::string all = "VRELMGR 2\nType: DONE\n\n";
    EXPECT_EQ(vrel_mgmt_write(ts.s, all.data(), (int)all.size(), 0), 0);
    ASSERT_TRUE(opt->wait_for_size(all.size()));
    // Equality with this text alone is the proof: a query sent here earlier would stand in front
    // of it.
    EXPECT_EQ(opt->data(), all);
}

TEST_F(MgmtAuthorization, QueryWithoutUserStringOrOpenChannel) {
    free(ts.s->def->user_str);
    ts.s->def->user_str = nullptr;
    // No channel at all: nothing to ask.
    EXPECT_EQ(vrel_mgmt_send_auth_query(ts.s), -1);
    EXPECT_EQ(ts.s->error.code, VREL_E_MGMT_CONNECTION_LOST);

    // With no required channel connected, the query falls back to the optional one at index 0.
    // This session has no user string, so the expected text has no UserStr line at all.
    SvcSession other(VREL_DIR_RECV);
    zvtest::MgmtReader *only = mc.connect(1, 0);
    ASSERT_NE(only, nullptr);
    only->start();
    EXPECT_EQ(vrel_mgmt_send_auth_query(other.s), 0);
    EXPECT_EQ(vrel_mgmt_auth_channel(other.s), 0);
    const std::string want = std::string("VRELMGR 2\nType: QUERY\nQuery: AUTHORIZATION\n") +
                             "SessionId: " + zvtest::kSvcUuid + "\n\n";
    ASSERT_TRUE(only->wait_for_size(want.size()));
    EXPECT_EQ(only->data(), want);
}

TEST_F(MgmtAuthorization, Answers) {
    struct Case {
        const char *fields;
        int channel;
        uint16_t state; // state word afterwards (128 also when an error was recorded)
        int error;
        const char *log;
    };
    const std::string sid = std::string("SessionId: ") + zvtest::kSvcUuid + "\n";
    // Channel 1 is the one asked. 48 is granted, 32 is still waiting and 128 is failed with error
    // 73. An unknown word such as "maybe" counts as a denial, while an answer from the wrong
    // channel, for another session or to another query leaves the session waiting.
    const Case cases[] = {
        {"Query: AUTHORIZATION\nQueryResponse: Allowed\n", 1, 48, 0, nullptr},
        {"Query: AUTHORIZATION\nQueryResponse: Yes\n", 1, 48, 0, nullptr},
        {"Query: AUTHORIZATION\nQueryResponse: Denied\n", 1, 128, 73, nullptr},
        {"Query: AUTHORIZATION\nQueryResponse: No\n", 1, 128, 73, nullptr},
        {"Query: AUTHORIZATION\nQueryResponse: maybe\n", 1, 128, 73,
         "unknown management QUERYRSP AUTHORIZATION response \"maybe\", expect Allowed or Denied."},
        // From another channel, or from nowhere known: ignored.
        {"Query: AUTHORIZATION\nQueryResponse: Allowed\n", 0, 32, 0, "from channel 0 ignored"},
        {"Query: AUTHORIZATION\nQueryResponse: Allowed\n", -1, 32, 0, "from channel -1 ignored"},
        // For another session: ignored.
        {"Query: AUTHORIZATION\nQueryResponse: Allowed\n"
         "SessionId: 11111111-2222-3333-4444-555555555555\n",
         1, 32, 0, "for session 11111111-2222-3333-4444-555555555555 ignored"},
        {"Query: SOMETHING\nQueryResponse: Allowed\n", 1, 32, 0,
         "got unexpected management query response \"SOMETHING\""},
    };
    zvtest::MgmtReader *opt = mc.connect(1, 0);
    zvtest::MgmtReader *req = mc.connect(0, 0);
    ASSERT_NE(opt, nullptr);
    ASSERT_NE(req, nullptr);
    for (const Case &c : cases) {
        // Each row starts afresh with no error, a pending state and a new query, since the row
        // before may have granted or failed the session.
        vrel_error(&ts.s->error, 0, nullptr);
        vrel_session_state_set(ts.s, VREL_SESSION_AUTH_PENDING);
        ASSERT_EQ(vrel_mgmt_send_auth_query(ts.s), 0);
        logs.clear();
        answer(c.channel, c.fields);
        EXPECT_EQ(vrel_session_state_get(ts.s), c.state) << c.fields << c.channel;
        EXPECT_EQ(ts.s->error.code, c.error) << c.fields << c.channel;
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.contains(c.log)) << c.fields << c.channel;
        }
    }
    // The session's own id is accepted.
    vrel_error(&ts.s->error, 0, nullptr);
    // The state isn't reset this time: the last row left the session waiting, and asking again
    // from there works.
    ASSERT_EQ(vrel_mgmt_send_auth_query(ts.s), 0);
    answer(1, "Query: AUTHORIZATION\nQueryResponse: Allowed\n" + sid);
    EXPECT_EQ(vrel_session_state_get(ts.s), VREL_SESSION_AUTH_GRANTED);
}

// An answer counts once, and only while the session waits for it.
TEST_F(MgmtAuthorization, UnexpectedAnswers) {
    ASSERT_NE(mc.connect(0, 0), nullptr);
    // No query has been sent yet, so even an answer from the only channel leaves the session
    // pending.
    answer(0, "Query: AUTHORIZATION\nQueryResponse: Allowed\n");
    EXPECT_EQ(vrel_session_state_get(ts.s), VREL_SESSION_AUTH_PENDING);
    EXPECT_TRUE(
        logs.contains("got unexpected management AUTHORIZATION query response \"Allowed\""));

    ASSERT_EQ(vrel_mgmt_send_auth_query(ts.s), 0);
    answer(0, "Query: AUTHORIZATION\nQueryResponse: Yes\n");
    EXPECT_EQ(vrel_session_state_get(ts.s), VREL_SESSION_AUTH_GRANTED);
    logs.clear();
    // The grant used up the query. A later denial on the same channel can't take it back or record
    // an error.
    answer(0, "Query: AUTHORIZATION\nQueryResponse: Denied\n");
    EXPECT_EQ(vrel_session_state_get(ts.s), VREL_SESSION_AUTH_GRANTED);
    EXPECT_EQ(ts.s->error.code, 0);
    EXPECT_TRUE(logs.contains("got unexpected management AUTHORIZATION query response \"Denied\""));
}

// A channel that was dropped and replaced by another at the same index
// does not inherit the query.
TEST_F(MgmtAuthorization, AnswerFromAReplacedChannel) {
    ASSERT_NE(mc.connect(0, 0), nullptr);
    ASSERT_EQ(vrel_mgmt_send_auth_query(ts.s), 0);
    // The index stays 0 and only the socket differs, so the session must have remembered both when
    // it sent the query.
    mgmt_context.channels[0].socket += 1000; // stands for another connection
    answer(0, "Query: AUTHORIZATION\nQueryResponse: Allowed\n");
    // Put back before the context is torn down, so that it finds its real descriptor again.
    mgmt_context.channels[0].socket -= 1000;
    // The answer is ignored and not counted as a denial; the session goes on waiting.
    EXPECT_EQ(vrel_session_state_get(ts.s), VREL_SESSION_AUTH_SENT);
    EXPECT_TRUE(logs.contains("from channel 0 ignored"));
}

} // namespace

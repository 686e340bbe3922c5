/*
 * Drives the management message code in both directions: records of numbered value slots are
 * turned into "Name: value" text, and text is parsed back into records. A message is a version
 * line, a Type line, further fields and an empty line, and much of the testing concerns where one
 * message ends and the next begins. Two parsers are covered, the tolerant reader for buffers and
 * sockets and the stricter host-side one. Sending is tried over socket pairs and over a loopback
 * connection held by a context. The tests share a fixture that captures the log, because many
 * tolerated faults show only there.
 */
#include "mgmtmess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/mgmt_peer.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zvmgmt.h"

namespace {

using Msg = std::unique_ptr<zv_mgmt_msg_t>;

// The new expression does not zero the record, so zv_mgmt_init_args has to run before a slot is
// read.
Msg new_msg() {
    Msg m(new zv_mgmt_msg_t);
    zv_mgmt_init_args(m.get());
    return m;
}

void set(zv_mgmt_msg_t *m, int field, const std::string &v) {
    // Leaves room for the terminator copied below. The assertion ends only this helper, so after a
    // failure the calling test goes on with the slot unchanged.
    ASSERT_LT(v.size(), (size_t)ZV_MGMT_VALUE_SIZE);
    memcpy(m->values[field], v.c_str(), v.size() + 1);
}

std::string val(const zv_mgmt_msg_t *m, int field) {
    return m->values[field];
}

// A string of every byte of a literal, NULs included.
template <size_t N> std::string bytes(const char (&lit)[N]) {
    // N counts the literal's closing NUL, which is dropped. Passing the length keeps a NUL inside
    // the text, where construction from a plain pointer would stop.
    return std::string(lit, N - 1);
}

std::string write_text(const zv_mgmt_msg_t *m) {
    std::vector<char> buf(ZV_MGMT_MSG_MAX);
    // Goes in as the capacity of the buffer and comes back as the length of the text, without its
    // terminator.
    int size = (int)buf.size();
    if (zv_mgmt_write_msg_buf(buf.data(), &size, m) != 0)
        return "<failed>";
    return std::string(buf.data(), (size_t)size);
}

class MgmtMess : public ::testing::Test {
protected:
    zvtest::LogCapture logs;
    Msg msg = new_msg();
};

// ---- Tables -------------------------------------------------------------

TEST_F(MgmtMess, LookupsAnswerUndefinedOutsideTheirTables) {
    EXPECT_STREQ(zv_mgmt_cmd2str(5), "STOP");
    EXPECT_STREQ(zv_mgmt_cmd2str(12), "NOTIFICATION");
    EXPECT_STREQ(zv_mgmt_cmd2str(15), "NOTIFICATION");
    EXPECT_STREQ(zv_mgmt_cmd2str(19), "SKIP");
    EXPECT_STREQ(zv_mgmt_field2str(0), "Type");
    EXPECT_STREQ(zv_mgmt_field2str(88), "FileChecksum");
    EXPECT_STREQ(zv_mgmt_field2str(143), "Offset");
    EXPECT_STREQ(zv_mgmt_err2str(0), "No error");
    EXPECT_STREQ(zv_mgmt_err2str(56),
                 "Path being written to Windows file system contains illegal characters");
    // Covers gaps inside the table of error codes as well as values beyond both ends. The extreme
    // integers would show an index computed before the range check.
    for (int code : {-1, 9, 10, 29, 30, 38, 57, 58, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(zv_mgmt_err2str(code), "Undefined");
    }
    for (int code : {-1, 20, INT_MAX, INT_MIN})
        EXPECT_STREQ(zv_mgmt_cmd2str(code), "Undefined");
    for (int index : {-1, 144, INT_MIN})
        EXPECT_STREQ(zv_mgmt_field2str(index), "Undefined");
    // A name that stands twice resolves to its first row.
    EXPECT_EQ(zv_mgmt_str2cmd("NOTIFICATION"), 12);
    EXPECT_EQ(zv_mgmt_str2cmd("STOPX"), -1);
    // Field names are matched with case, so "file" does not find the slot named "File".
    EXPECT_EQ(zv_mgmt_str2field("file"), -1);
    EXPECT_EQ(zv_mgmt_str2field("VLRemoteCL"), 125);
}

TEST_F(MgmtMess, RetryableCodesAreExactlyTheConnectionAndResourceOnes) {
    const std::vector<int> retryable = {12, 13, 14, 15, 16, 17, 18, 23, 32,
                                        33, 35, 36, 37, 39, 40, 44, 45, 47};
    // The range runs past both ends of the codes in use, so unknown codes are shown to be not
    // retryable. Resumable is 1 for every code tried, including those.
    for (int code = -2; code < 62; ++code) {
        SCOPED_TRACE(code);
        bool want = std::find(retryable.begin(), retryable.end(), code) != retryable.end();
        EXPECT_EQ(zv_mgmt_err_is_retryable(code), want ? 1 : 0);
        EXPECT_EQ(zv_mgmt_err_is_resumable(code), 1);
    }
}

TEST_F(MgmtMess, ArgsToStringListsFilledSlotsInIndexOrder) {
    set(msg.get(), ZV_MGMT_ARG_SessionId, "abc");
    set(msg.get(), ZV_MGMT_ARG_File, "/x y");
    set(msg.get(), ZV_MGMT_ARG_UserStr, "line1\nline2");
    char *text = zv_mgmt_args2str(msg.get());
    ASSERT_NE(text, nullptr);
    // The slots were filled with SessionId first, yet File leads, because output follows the slot
    // index. The line end inside UserStr becomes a question mark, which keeps the text on one
    // line.
    EXPECT_STREQ(text, "File /x y | SessionId abc | UserStr line1?line2 | ");
    free(text);

    Msg empty = new_msg();
    text = zv_mgmt_args2str(empty.get());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    free(text);

    // Three values of 4000 characters come to 12000 before names and separators, too much for the
    // message string. The function then returns null and logs instead of cutting the text.
    for (int f : {1, 2, 3})
        set(msg.get(), f, std::string(4000, 'v'));
    EXPECT_EQ(zv_mgmt_args2str(msg.get()), nullptr);
    EXPECT_TRUE(logs.contains("VREL management error: oversized message string ("));
}

// ---- Reader -------------------------------------------------------------

struct ReadCase {
    const char *name;
    std::string text;
    int rc;
    int command;
    int version;
    // Slot to compare with value, or -1 to compare none. For a case with a nonzero rc, only rc and
    // log are checked.
    int field;
    std::string value;
    const char *log; // a log line the case must produce, or nullptr
};

std::vector<ReadCase> read_cases() {
    // The longest value that is accepted and the first that is not.
    std::string v4095(4095, 'a'), v4096(4096, 'a');
    // The reader forgives a good deal. A missing or unusable version falls back to 2, lines before
    // the header are skipped, and unknown field names are ignored. A line without a colon ends the
    // fields but keeps the message, so the File after it stays empty. An overlong value, a NUL
    // byte or a missing or unknown Type rejects the message with -3.
    return {
        {"crlf_lines", "VRELMGR 2\r\nType: STOP\r\nFile: /dir a/f b.txt\r\n\r\n", 0, 5, 2,
         ZV_MGMT_ARG_File, "/dir a/f b.txt", nullptr},
        {"bare_header", "VRELMGR\nType: STATS\n\n", 0, 4, 2, -1, "",
         "Protocol mismatch: No version.  Defaulting to 2"},
        {"version_zero", "VRELMGR 0\nType: STATS\n\n", 0, 4, 2, -1, "",
         "Invalid version: 0; Defaulting to 2."},
        {"version_text", "VRELMGR two\nType: STATS\n\n", 0, 4, 2, -1, "",
         "Invalid version: two; Defaulting to 2."},
        {"version_too_big", "VRELMGR 70000\nType: STATS\n\n", 0, 4, 2, -1, "",
         "Invalid version: 70000"},
        {"version_four", "VRELMGR 4\nType: DONE\n\n", 0, 8, 4, -1, "", nullptr},
        {"lines_before_header", "hello\nFOO 2\nVRELMGR 2\nType: CANCEL\n\n", 0, 7, 2, -1, "",
         "Protocol mismatch: FOO != VRELMGR.  Checking next line"},
        {"unknown_field_skipped", "VRELMGR 2\nType: STOP\nBogus: 1\nSize: 9\n\n", 0, 5, 2,
         ZV_MGMT_ARG_Size, "9", nullptr},
        {"no_blank_after_colon", "VRELMGR 2\nType: STOP\nFile:x\n\n", 0, 5, 2, ZV_MGMT_ARG_File,
         "x", "Expected space after ':', instead of x"},
        {"fields_stop_at_line_without_colon", "VRELMGR 2\nType: STOP\nnocolon\nFile: x\n\n", 0, 5,
         2, ZV_MGMT_ARG_File, "", nullptr},
        {"last_value_wins", "VRELMGR 2\nType: STOP\nFile: a\nFile: b\n\n", 0, 5, 2,
         ZV_MGMT_ARG_File, "b", nullptr},
        {"notification_reads_as_12", "VRELMGR 2\nType: NOTIFICATION\n\n", 0, 12, 2, -1, "",
         nullptr},
        {"end_of_data_ends_message", "VRELMGR 2\nType: RATE\nRate: 100", 0, 9, 2, ZV_MGMT_ARG_Rate,
         "100", nullptr},
        {"value_4095", "VRELMGR 2\nType: STOP\nFile: " + v4095 + "\n\n", 0, 5, 2, ZV_MGMT_ARG_File,
         v4095, nullptr},
        {"value_4096", "VRELMGR 2\nType: STOP\nFile: " + v4096 + "\n\n", -3, 0, 2, -1, "",
         "MGMT Message field too long.  Rejecting message"},
        {"nop_refused", "VRELMGR 2\nType: NOP\n\n", -3, 0, 2, -1, "", "Unrecognized command NOP"},
        {"no_type", "VRELMGR 2\nFile: x\n\n", -3, 0, 2, -1, "", "Unrecognized command "},
        {"unknown_type", "VRELMGR 2\nType: EXPLODE\n\n", -3, 0, 2, -1, "",
         "Unrecognized command EXPLODE"},
        {"too_long", std::string(10241, 'x'), -3, 0, 0, -1, "",
         "MGMT Message too long.  Rejecting"},
        {"only_empty_lines", "\n\n\n\n", -3, 0, 0, -1, "", "Protocol mismatch: empty message"},
        {"headerless_message_then_real_one", "junk\n\nVRELMGR 2\nType: DONE\n\n", 0, 8, 2, -1, "",
         "Protocol mismatch: No version header.  Checking next line"},
        {"nul_byte", bytes("VRELMGR 2\nType: STOP\nFile: a\0b\n\n"), -3, 0, 2, -1, "",
         "Protocol mismatch: NUL byte in message"},
    };
}

// GoogleTest finds this by argument type and prints the case name, where it would otherwise dump
// the bytes of the struct.
void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << c.name;
}

class MgmtReadTable : public MgmtMess, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(MgmtReadTable, ReadsOneMessageFromABuffer) {
    const ReadCase &c = GetParam();
    int rc = zv_mgmt_read_msg_buf(c.text.data(), (int)c.text.size(), msg.get());
    EXPECT_EQ(rc, c.rc);
    // Checked before the early return below, because rejected messages have to log their reason
    // too.
    if (c.log != nullptr) {
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    if (rc != 0)
        return;
    EXPECT_EQ(msg->command, c.command);
    EXPECT_EQ(msg->version, c.version);
    if (c.field >= 0) {
        EXPECT_EQ(val(msg.get(), c.field), c.value);
    }
    // Looks at every slot, since a carriage return left by CRLF input could sit in a field the
    // case does not name.
    for (int i = 0; i < ZV_MGMT_NUM_ARGS; ++i)
        EXPECT_EQ(strchr(msg->values[i], '\r'), nullptr) << "CR left in slot " << i;
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MgmtReadTable, ::testing::ValuesIn(read_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MgmtMess, EmptyBufferIsAnEmptyMessage) {
    EXPECT_EQ(zv_mgmt_read_msg_buf("", 0, msg.get()), -3);
    EXPECT_TRUE(logs.contains("Protocol mismatch: empty message"));
}

// The position is both input and output: it says where to start and moves past the empty line that
// ends the message. Here it goes from 0 to 34, 71 and 111, with the CRLF line ends of the second
// message counted in full.
TEST_F(MgmtMess, BufferWalkAdvancesPastEachMessage) {
    const std::string a = "VRELMGR 2\nType: START\nSource: /a\n\n";
    const std::string b = "VRELMGR 2\r\nType: STOP\r\nSource: /b\r\n\r\n";
    const std::string c = "VRELMGR 2\nType: DONE\nOperation: Linger\n\n";
    const std::string all = a + b + c;
    int pos = 0;
    ASSERT_EQ(zv_mgmt_read_msg_buf_to(msg.get(), all.data(), (int)all.size(), &pos), 0);
    EXPECT_EQ(msg->command, 1);
    EXPECT_EQ(val(msg.get(), ZV_MGMT_ARG_Source), "/a");
    EXPECT_EQ(pos, (int)a.size());
    ASSERT_EQ(zv_mgmt_read_msg_buf_to(msg.get(), all.data(), (int)all.size(), &pos), 0);
    EXPECT_EQ(msg->command, 5);
    EXPECT_EQ(val(msg.get(), ZV_MGMT_ARG_Source), "/b");
    EXPECT_EQ(pos, (int)(a.size() + b.size()));
    ASSERT_EQ(zv_mgmt_read_msg_buf_to(msg.get(), all.data(), (int)all.size(), &pos), 0);
    EXPECT_EQ(val(msg.get(), ZV_MGMT_ARG_Operation), "Linger");
    EXPECT_EQ(pos, (int)all.size());
    // At the end of the buffer there is nothing left to read, so the call fails and the position
    // stays where it is. A loop over a buffer can stop on that.
    EXPECT_EQ(zv_mgmt_read_msg_buf_to(msg.get(), all.data(), (int)all.size(), &pos), -3);
    EXPECT_EQ(pos, (int)all.size());

    // A start beyond the end is refused, and the caller's position is not corrected.
    int bad = (int)all.size() + 1;
    EXPECT_EQ(zv_mgmt_read_msg_buf_to(msg.get(), all.data(), (int)all.size(), &bad), -3);
    EXPECT_EQ(bad, (int)all.size() + 1);
}

// The reader must not take bytes beyond the empty line. After a PUT, the 5 bytes announced by Size
// are raw data that the caller receives itself, and reading ahead would swallow them.
TEST_F(MgmtMess, SocketReaderLeavesWhatFollowsTheMessageInTheSocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const std::string text = "VRELMGR 2\nType: PUT\nSize: 5\n\nRAW!!VRELMGR 2\nType: CLOSE\n\n";
    ASSERT_EQ(write(sv[1], text.data(), text.size()), (ssize_t)text.size());

    ASSERT_EQ(zv_mgmt_read_msg(sv[0], msg.get()), 0);
    EXPECT_EQ(msg->command, ZV_MGMT_CMD_PUT);
    char raw[5];
    ASSERT_EQ(recv(sv[0], raw, sizeof(raw), 0), 5);
    EXPECT_EQ(std::string(raw, 5), "RAW!!");
    ASSERT_EQ(zv_mgmt_read_msg(sv[0], msg.get()), 0);
    EXPECT_EQ(msg->command, ZV_MGMT_CMD_CLOSE);

    // The peer closes in the middle of a message.
    ASSERT_EQ(write(sv[1], "VRELMGR 2\nType: ST", 18), 18);
    close(sv[1]);
    EXPECT_EQ(zv_mgmt_read_msg(sv[0], msg.get()), -2);
    close(sv[0]);

    // The return value tells the failures apart: -1 for a failed read, -2 for a connection closed
    // inside a message and -3 for a message that is rejected.
    EXPECT_EQ(zv_mgmt_read_msg(-1, msg.get()), -1);
    EXPECT_TRUE(
        logs.contains("VREL management: error reading message (" + std::to_string(EBADF) + ")"));
}

// ---- Writers ------------------------------------------------------------

TEST_F(MgmtMess, WrittenMessageReadsBackWithTheSameFields) {
    msg->version = 2;
    msg->command = ZV_MGMT_CMD_STOP;
    set(msg.get(), ZV_MGMT_ARG_FileChecksumType, "md5");
    set(msg.get(), ZV_MGMT_ARG_FileChecksum, "0123abcd");
    set(msg.get(), ZV_MGMT_ARG_File, "/data/a b.txt");
    set(msg.get(), ZV_MGMT_ARG_Offset, "7");
    std::string text = write_text(msg.get());
    // The fields come out in slot order, not in the order they were set above.
    EXPECT_EQ(text, "VRELMGR 2\nType: STOP\nFile: /data/a b.txt\nFileChecksum: 0123abcd\n"
                    "FileChecksumType: md5\nOffset: 7\n\n");

    Msg back = new_msg();
    ASSERT_EQ(zv_mgmt_read_msg_buf(text.data(), (int)text.size(), back.get()), 0);
    EXPECT_EQ(back->command, ZV_MGMT_CMD_STOP);
    // Slot 0 is Type, which this test never sets because the command number supplies it. The
    // comparison therefore starts at 1.
    for (int i = 1; i < ZV_MGMT_NUM_ARGS; ++i)
        EXPECT_EQ(val(back.get(), i), val(msg.get(), i)) << zv_mgmt_field2str(i);
}

TEST_F(MgmtMess, CommandFromTheTypeSlot) {
    msg->version = 2;
    // A command of -1 tells the writer to take the command from the text in the Type slot.
    msg->command = -1;
    set(msg.get(), ZV_MGMT_ARG_Type, "RATE");
    set(msg.get(), ZV_MGMT_ARG_Rate, "1000");
    EXPECT_EQ(write_text(msg.get()), "VRELMGR 2\nType: RATE\nRate: 1000\n\n");

    // A Type naming no command counts as NOP, which is then written.
    set(msg.get(), ZV_MGMT_ARG_Type, "WHATEVER");
    EXPECT_EQ(write_text(msg.get()), "VRELMGR 2\nType: NOP\nRate: 1000\n\n");
    EXPECT_FALSE(logs.contains("mismatch"));

    // When both are given, the number decides what is written. A Type slot that disagrees is only
    // reported in the log.
    msg->command = ZV_MGMT_CMD_DONE;
    EXPECT_EQ(write_text(msg.get()), "VRELMGR 2\nType: DONE\nRate: 1000\n\n");
    EXPECT_TRUE(logs.contains("Command type mismatch: WHATEVER != DONE"));

    msg->command = ZV_MGMT_CMD_STOP;
    set(msg.get(), ZV_MGMT_ARG_Type, "STATS");
    EXPECT_EQ(write_text(msg.get()), "VRELMGR 2\nType: STOP\nRate: 1000\n\n");
    EXPECT_TRUE(logs.contains("Command type mismatch: STATS != STOP"));

    // The second NOTIFICATION row is written under the same name, silently.
    logs.clear();
    msg->command = ZV_MGMT_CMD_NOTIFICATION_PRECALC;
    set(msg.get(), ZV_MGMT_ARG_Type, "NOTIFICATION");
    EXPECT_EQ(write_text(msg.get()), "VRELMGR 2\nType: NOTIFICATION\nRate: 1000\n\n");
    EXPECT_FALSE(logs.contains("mismatch"));
}

TEST_F(MgmtMess, CommandsOutsideTheTableAreRefusedBeforeAnyLookup) {
    char out[256] = "untouched";
    // The value -1 is left out on purpose, since it selects the Type slot. The other values must
    // be refused with the buffer and the size untouched.
    for (int cmd : {20, 1000, -2, -1000, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(cmd);
        msg->command = cmd;
        int size = (int)sizeof(out);
        EXPECT_EQ(zv_mgmt_write_msg_buf(out, &size, msg.get()), 1);
        EXPECT_EQ(size, (int)sizeof(out));
        EXPECT_STREQ(out, "untouched");
        EXPECT_TRUE(logs.contains("Invalid command " + std::to_string(cmd)));
    }
}

TEST_F(MgmtMess, CapacityMustHoldTheTextAndItsTerminator) {
    msg->version = 2;
    msg->command = ZV_MGMT_CMD_DONE;
    set(msg.get(), ZV_MGMT_ARG_SessionId, "s-1");
    const std::string text = write_text(msg.get());
    // The filler shows whether a refused write touched the buffer.
    std::vector<char> out(text.size() + 8, '#');

    // The text is 37 characters long, so a capacity of 37 is one short because the terminator
    // needs a byte too. A capacity of 38 fits, and the size then comes back as 37.
    int size = (int)text.size();
    EXPECT_EQ(zv_mgmt_write_msg_buf(out.data(), &size, msg.get()), 3);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(out[0], '#');

    size = (int)text.size() + 1;
    EXPECT_EQ(zv_mgmt_write_msg_buf(out.data(), &size, msg.get()), 0);
    EXPECT_EQ(size, (int)text.size());
    EXPECT_EQ(std::string(out.data()), text);

    // Failing on a very small buffer leaves the size as it was, while being one byte short set it
    // to -1. Callers should go by the return code and not by the size.
    size = 5;
    EXPECT_EQ(zv_mgmt_write_msg_buf(out.data(), &size, msg.get()), 3);
    EXPECT_EQ(size, 5);
    EXPECT_TRUE(logs.contains("VREL management error: Overflow"));
}

TEST_F(MgmtMess, WriteAtPositionAppendsMessages) {
    msg->version = 2;
    msg->command = ZV_MGMT_CMD_INIT;
    set(msg.get(), ZV_MGMT_ARG_SessionId, "x");
    const std::string one = write_text(msg.get());
    char out[512];
    int pos = 0;
    // The position advances by the length without the terminator, so the second message overwrites
    // that terminator and the two texts join without a gap.
    ASSERT_EQ(zv_mgmt_write_msg_buf_to(out, msg.get(), sizeof(out), &pos), 0);
    ASSERT_EQ(zv_mgmt_write_msg_buf_to(out, msg.get(), sizeof(out), &pos), 0);
    EXPECT_EQ(pos, (int)(2 * one.size()));
    EXPECT_EQ(std::string(out, (size_t)pos), one + one);
    // Position 600 lies outside the 512 bytes and is refused. A null position, used next, means
    // writing from the start of the buffer.
    int too_far = 600;
    EXPECT_EQ(zv_mgmt_write_msg_buf_to(out, msg.get(), sizeof(out), &too_far), 3);
    ASSERT_EQ(zv_mgmt_write_msg_buf_to(out, msg.get(), sizeof(out), nullptr), 0);
    EXPECT_EQ(std::string(out), one);
}

// A value that carries line ends must stay one value: no field and no
// message of its own may come out of it, in any reader.
TEST_F(MgmtMess, LineEndsInValuesCannotInjectFieldsOrMessages) {
    // Written unchanged, this value would add a Code field, end the message early and start a
    // CANCEL message after it.
    const std::string evil_file = "a.txt\nCode: 99\n\nVRELMGR 2\nType: CANCEL\n\n";
    const std::string evil_user = "u\r\nQueryResponse: Allowed\r";
    msg->version = 2;
    msg->command = ZV_MGMT_CMD_STOP;
    set(msg.get(), ZV_MGMT_ARG_File, evil_file);
    set(msg.get(), ZV_MGMT_ARG_UserStr, evil_user);
    const std::string text = write_text(msg.get());
    // One line end each for the header, Type, File, UserStr and the closing empty line. A sixth
    // would mean that a value had broken out of its line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    std::string want_file = evil_file, want_user = evil_user;
    // Each line-end character turns into one question mark, so the length is kept and "\r\n"
    // becomes two of them.
    for (std::string *s : {&want_file, &want_user})
        for (char &ch : *s)
            if (ch == '\n' || ch == '\r')
                ch = '?';

    Msg back = new_msg();
    int pos = 0;
    ASSERT_EQ(zv_mgmt_read_msg_buf_to(back.get(), text.data(), (int)text.size(), &pos), 0);
    EXPECT_EQ(pos, (int)text.size());
    EXPECT_EQ(back->command, ZV_MGMT_CMD_STOP);
    EXPECT_EQ(val(back.get(), ZV_MGMT_ARG_File), want_file);
    EXPECT_EQ(val(back.get(), ZV_MGMT_ARG_UserStr), want_user);
    EXPECT_EQ(val(back.get(), ZV_MGMT_ARG_Code), "");
    EXPECT_EQ(val(back.get(), ZV_MGMT_ARG_QueryResponse), "");

    int calls = 0;
    // Counts the messages that are found and returns 0 to go on. A second call would mean the
    // CANCEL text had been taken for a message.
    auto cb = [](void *user, zv_mgmt_msg_t *) {
        ++*static_cast<int *>(user);
        return 0;
    };
    EXPECT_EQ(zv_mgmt_process_host_msgs(text.data(), text.size(), back.get(), cb, &calls), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(val(back.get(), ZV_MGMT_ARG_File), want_file);

    // The engine's own field writer keeps the same rule.
    char line[128];
    size_t at = 0;
    ASSERT_EQ(zv_mgmt_field_to(line, sizeof(line), &at, "UserStr", "x\ny"), 0);
    EXPECT_STREQ(line, "UserStr: x?y\n");
    // The first write left at at 13, which is already past the capacity of 10 given here, so the
    // position itself is invalid.
    EXPECT_EQ(zv_mgmt_field_to(line, 10, &at, "UserStr", "x"), EINVAL);
    at = 0;
    // The line "UserStr: xyz" with its line end needs 13 bytes and does not fit into 10. The
    // position stays at 0, so a failed field leaves no half-counted output.
    EXPECT_EQ(zv_mgmt_field_to(line, 10, &at, "UserStr", "xyz"), EBUFFER);
    EXPECT_EQ(at, 0u);
}

TEST_F(MgmtMess, SendMsgWritesOneMessageOnASocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    msg->version = 2;
    msg->command = ZV_MGMT_CMD_QUERYRSP;
    set(msg.get(), ZV_MGMT_ARG_Query, "AUTHORIZATION");
    set(msg.get(), ZV_MGMT_ARG_QueryResponse, "Allowed");
    // The line with the number of bytes sent depends on the debug level. The level is global, so
    // it is set back right after the call.
    g_dbg_level = 2;
    ASSERT_EQ(zv_mgmt_send_msg(sv[0], msg.get()), 0);
    g_dbg_level = 0;
    const std::string want = write_text(msg.get());
    std::string got(want.size(), '\0');
    // Waits for the full length, since a stream socket may deliver the text in pieces.
    ASSERT_EQ(recv(sv[1], got.data(), got.size(), MSG_WAITALL), (ssize_t)want.size());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(logs.contains("VREL management sent " + std::to_string(want.size()) + " bytes"));

    // A closed peer is a failure, not a SIGPIPE.
    close(sv[1]);
    EXPECT_EQ(zv_mgmt_send_msg(sv[0], msg.get()), 3);
    EXPECT_TRUE(logs.contains("VREL management error: can't send"));
    close(sv[0]);

    // The invalid command is refused with 1 before the socket is used. Otherwise the descriptor -1
    // would produce the send failure code 3.
    msg->command = 42;
    EXPECT_EQ(zv_mgmt_send_msg(-1, msg.get()), 1);
}

// zv_mgmt_send_message writes through a context; a loopback program reads.
class MgmtSendMessage : public MgmtMess {
protected:
    // Connects the context to a listener on a port of its own and hands the accepted end to a
    // reader, which then collects what the context sends.
    void SetUp() override {
        ASSERT_EQ(zv_mgmt_init(&ctx), 0);
        ASSERT_GE(zv_mgmt_connect(&ctx, nullptr, lst.port(), 0, 0), 0);
        peer.reset(new zvtest::MgmtReader(lst.accept_one()));
        peer->start();
    }
    void TearDown() override {
        peer.reset();
        zv_mgmt_close(&ctx);
    }
    // Sends and returns what the program received.
    std::string send_and_read() {
        // The reader keeps everything since the connection was made, so this offset marks where
        // the new message begins.
        size_t before = peer->data().size();
        int rc = zv_mgmt_send_message(&ctx);
        EXPECT_GE(rc, 0);
        // A refused message sends nothing, and waiting for it would only run into the timeout.
        if (ctx.error != 0)
            return "";
        EXPECT_TRUE(peer->wait_for_size(before + 1));
        // One write of one message: wait for its empty line.
        for (int i = 0; i < 100 && peer->data().substr(before).find("\n\n") == std::string::npos;
             ++i)
            peer->wait_for_size(peer->data().size() + 1);
        return peer->data().substr(before);
    }
    zv_mgmt_ctx_t ctx = {};
    zvtest::MgmtListener lst;
    std::unique_ptr<zvtest::MgmtReader> peer;
};

TEST_F(MgmtSendMessage, WritesOnlyTheFieldsOfTheCommandInListOrder) {
    zv_mgmt_msg_t *m = ctx.message;
    EXPECT_EQ(m->version, 2);
    m->command = ZV_MGMT_CMD_INIT;
    set(m, ZV_MGMT_ARG_Direction, "Send");
    set(m, ZV_MGMT_ARG_Operation, "Transfer");
    set(m, ZV_MGMT_ARG_UserStr, "u");
    set(m, ZV_MGMT_ARG_SessionId, "sid");
    set(m, ZV_MGMT_ARG_File, "not in the list");
    // The order comes from the list kept for INIT, which differs from the order in which the slots
    // were set. File is filled but not on that list, so it is left out without an error.
    EXPECT_EQ(send_and_read(), "VRELMGR 2\nType: INIT\nSessionId: sid\nUserStr: u\n"
                               "Operation: Transfer\nDirection: Send\n\n");

    zv_mgmt_init_args(m);
    m->version = 2;
    m->command = ZV_MGMT_CMD_STATS;
    set(m, ZV_MGMT_ARG_Code, "5");
    set(m, ZV_MGMT_ARG_File, "/f");
    EXPECT_EQ(send_and_read(), "VRELMGR 2\nType: STATS\nFile: /f\n\n");
}

TEST_F(MgmtSendMessage, FieldListsHaveTheirFullLength) {
    struct Case {
        int command;
        const char *name;
        size_t fields;
    };
    for (const Case &c :
         {Case{4, "STATS", 17}, Case{5, "STOP", 16}, Case{6, "ERROR", 26}, Case{8, "DONE", 24},
          Case{10, "FILEERROR", 14}, Case{11, "SESSION", 84}, Case{12, "NOTIFICATION", 9},
          Case{13, "INIT", 4}, Case{15, "NOTIFICATION", 11}}) {
        SCOPED_TRACE(c.name);
        zv_mgmt_msg_t *m = ctx.message;
        m->command = c.command;
        // With every slot filled, the number of lines sent shows how long the field list of the
        // command is.
        for (int i = 1; i < ZV_MGMT_NUM_ARGS; ++i)
            set(m, i, "1");
        std::string text = send_and_read();
        EXPECT_EQ(text.rfind(std::string("VRELMGR 2\nType: ") + c.name + "\n", 0), 0u);
        // The 3 extra lines are the header, Type and the closing empty line, so INIT with 4 fields
        // gives 7. Commands 12 and 15 share a name, and only their lengths of 9 and 11 tell them
        // apart.
        EXPECT_EQ((size_t)std::count(text.begin(), text.end(), '\n'), c.fields + 3);
    }
}

TEST_F(MgmtSendMessage, RefusalsSetTheContextErrorAndSendNothing) {
    struct Case {
        int command;
        int error;
        const char *log;
    };
    for (const Case &c :
         {Case{ZV_MGMT_CMD_RATE, EINVAL, "Unsupported command 9"},
          Case{ZV_MGMT_CMD_SKIP, EINVAL, "Unsupported command 19"},
          Case{20, EINVAL, "Invalid command 20"}, Case{-1, EINVAL, "Invalid command -1"},
          Case{INT_MIN, EINVAL, "Invalid command"}}) {
        SCOPED_TRACE(c.command);
        // Cleared before each case, so an error left by the previous one cannot satisfy the check.
        ctx.error = 0;
        ctx.message->command = c.command;
        // A refusal still returns 0, so callers have to look at ctx.error to learn that nothing
        // was sent.
        EXPECT_EQ(zv_mgmt_send_message(&ctx), 0);
        EXPECT_EQ(ctx.error, c.error);
        EXPECT_TRUE(logs.contains(c.log));
    }

    ctx.error = 0;
    ctx.message->command = ZV_MGMT_CMD_SESSION;
    // SESSION lists 84 fields, and 200 characters in each make 16800 before the names, which is
    // more than one message may hold. The 11 in the log line below is the command number.
    for (int i = 1; i < ZV_MGMT_NUM_ARGS; ++i)
        set(ctx.message, i, std::string(200, 'z'));
    EXPECT_EQ(zv_mgmt_send_message(&ctx), 0);
    EXPECT_EQ(ctx.error, ERANGE);
    EXPECT_STREQ(ctx.error_text, "Management message would be too long");
    EXPECT_TRUE(logs.contains("Management message would be too long, 11"));

    // Nothing of the refused messages reached the program.
    ctx.error = 0;
    zv_mgmt_init_args(ctx.message);
    ctx.message->version = 2;
    ctx.message->command = ZV_MGMT_CMD_DONE;
    EXPECT_EQ(send_and_read(), "VRELMGR 2\nType: DONE\n\n");
}

// ---- Host-side parser ---------------------------------------------------

struct HostCase {
    const char *name;
    std::string text;
    int rc;
    // The value -7 means the parser must leave the command as the test preset it.
    int command;
    int field;
    std::string value;
};

// This parser is stricter than the buffer reader. Version 3 and unknown field names give 1, and a
// line with no colon or no blank after it gives 2, where the reader would carry on. On the other
// hand it accepts NOP, which the reader refuses.
std::vector<HostCase> host_cases() {
    std::string v4095(4095, 'b'), v4096(4096, 'b');
    return {
        {"plain", "VRELMGR 2\nType: STOP\nFile: /a b\n\n", 0, 5, ZV_MGMT_ARG_File, "/a b"},
        {"crlf", "VRELMGR 2\r\nType: RATE\r\nRate: 10\r\n\r\n", 0, 9, ZV_MGMT_ARG_Rate, "10"},
        {"leading_white_space", "\n \r\nVRELMGR 4\nType: NOP\n\n", 0, 0, -1, ""},
        {"version_3", "VRELMGR 3\nType: STOP\n\n", 1, -7, -1, ""},
        {"short_text", "VRELMGR 2\n\n\n", 1, -7, -1, ""},
        {"unknown_name", "VRELMGR 2\nType: STOP\nfile: x\n\n", 1, -7, -1, ""},
        {"no_blank", "VRELMGR 2\nType: STOP\nFile:x\n\n", 2, -7, -1, ""},
        {"no_colon", "VRELMGR 2\nType: STOP\nFile x\n\n", 2, -7, -1, ""},
        {"value_4095", "VRELMGR 2\nType: STOP\nFile: " + v4095 + "\n\n", 0, 5, ZV_MGMT_ARG_File,
         v4095},
        {"value_4096", "VRELMGR 2\nType: STOP\nFile: " + v4096 + "\n\n", 2, -7, -1, ""},
        {"no_type", "VRELMGR 2\nFile: x\n\n", 1, -7, -1, ""},
        {"unknown_command", "VRELMGR 2\nType: BOOM\n\n", 1, -7, -1, ""},
        {"nul_in_line", bytes("VRELMGR 2\nType: STOP\nFile: a\0b\n\n"), 2, -7, -1, ""},
        {"notification", "VRELMGR 2\nType: NOTIFICATION\n\n", 0, 12, -1, ""},
    };
}

void PrintTo(const HostCase &c, std::ostream *os) {
    *os << c.name;
}

class MgmtHostTable : public MgmtMess, public ::testing::WithParamInterface<HostCase> {};

TEST_P(MgmtHostTable, ParsesOneMessage) {
    const HostCase &c = GetParam();
    // No real command has this number, so a parser that writes the command before it fails is
    // noticed.
    msg->command = -7;
    // The parser takes a pointer to the last byte, not one past it. The text must therefore hold
    // at least one character.
    const char *end = c.text.data() + c.text.size() - 1;
    EXPECT_EQ(zv_mgmt_parse_host_msg(c.text.data(), end, msg.get()), c.rc);
    EXPECT_EQ(msg->command, c.command);
    if (c.field >= 0) {
        EXPECT_EQ(val(msg.get(), c.field), c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MgmtHostTable, ::testing::ValuesIn(host_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Text of white space alone counts as success but does not clear the record. A return of 0 is thus
// no proof that a new message was read, and the slots may still hold the previous one.
TEST_F(MgmtMess, HostParserLeavesTheRecordAloneForWhiteSpace) {
    set(msg.get(), ZV_MGMT_ARG_File, "kept");
    const std::string text = " \r\n\n";
    EXPECT_EQ(zv_mgmt_parse_host_msg(text.data(), text.data() + text.size() - 1, msg.get()), 0);
    EXPECT_EQ(val(msg.get(), ZV_MGMT_ARG_File), "kept");
}

struct Collected {
    std::vector<std::string> types;
    std::vector<std::string> files;
    // The default of -1 never equals the number of messages, so collecting goes on to the end.
    int stop_after = -1;
};

int collect(void *user, zv_mgmt_msg_t *m) {
    auto *c = static_cast<Collected *>(user);
    c->types.push_back(m->values[ZV_MGMT_ARG_Type]);
    c->files.push_back(m->values[ZV_MGMT_ARG_File]);
    // A nonzero result asks the caller to stop. The message that triggers it has already been
    // recorded.
    return (int)c->types.size() == c->stop_after ? 1 : 0;
}

TEST_F(MgmtMess, ProcessHostMessagesCutsCompleteMessagesOnly) {
    const std::string buf = "VRELMGR 2\r\nType: STATS\r\nFile: /1\r\n\r\n"
                            "VRELMGR 2\nType: STOP\nFile: /2\n\n"
                            "VRELMGR 2\nType: DONE\n";
    Collected c;
    // The third message has no empty line yet and is not handed over. That is not an error,
    // because the rest may still arrive.
    EXPECT_EQ(zv_mgmt_process_host_msgs(buf.data(), buf.size(), msg.get(), collect, &c), 0);
    EXPECT_EQ(c.types, (std::vector<std::string>{"STATS", "STOP"}));
    EXPECT_EQ(c.files, (std::vector<std::string>{"/1", "/2"}));
}

// Stray empty lines between messages must not hand the previous message to
// the callback a second time.
TEST_F(MgmtMess, ProcessHostMessagesNeverReplaysAMessage) {
    // Puts line ends of both kinds after the first message and a spare one after the last. The
    // white-space rule of the parser would otherwise let the old record pass as a new message.
    const std::string buf = "VRELMGR 2\nType: START\nFile: /once\n\n\n\r\n\n"
                            "VRELMGR 2\nType: STOP\nFile: /two\n\n\n";
    Collected c;
    EXPECT_EQ(zv_mgmt_process_host_msgs(buf.data(), buf.size(), msg.get(), collect, &c), 0);
    EXPECT_EQ(c.files, (std::vector<std::string>{"/once", "/two"}));
}

TEST_F(MgmtMess, ProcessHostMessagesStopsAtAFailure) {
    const std::string bad = "VRELMGR 2\nType: STOP\n\nVRELMGR 9\nType: STOP\n\n"
                            "VRELMGR 2\nType: DONE\n\n";
    Collected c;
    // Messages before the faulty one have already been delivered when the failure is returned, and
    // the ones after it are not looked at.
    EXPECT_EQ(zv_mgmt_process_host_msgs(bad.data(), bad.size(), msg.get(), collect, &c), 22);
    EXPECT_EQ(c.types, (std::vector<std::string>{"STOP"}));

    const std::string good = "VRELMGR 2\nType: STOP\n\nVRELMGR 2\nType: DONE\n\n";
    Collected d;
    d.stop_after = 1;
    // A callback that asks to stop gives the same 22 as a message that cannot be parsed, so the
    // return value alone does not tell the two apart.
    EXPECT_EQ(zv_mgmt_process_host_msgs(good.data(), good.size(), msg.get(), collect, &d), 22);
    EXPECT_EQ(d.types.size(), 1u);
}

} // namespace

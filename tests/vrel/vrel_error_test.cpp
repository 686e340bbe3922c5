#include "vrel_error.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "support/zv_log_fixture.h"
#include "zv_errors.h"

namespace {

/* A record as a session holds it: zeroed. */
vrel_error_t fresh() {
    vrel_error_t e;
    memset(&e, 0, sizeof(e));
    return e;
}

} // namespace

// A peer's abort names its cause by text alone: only a text that is one of the table's messages
// whole stands for that code; anything more, joined or of another wording stands for none.
TEST(VrelError, CodeOfAMessage) {
    struct {
        const char *text;
        int32_t code;
    } cases[] = {
        {"No space left on disk", VREL_E_NO_SPACE},
        {"Disk read failed", VREL_E_DISK_READ},
        {"VREL session transfer error", VREL_E_SESSION_TRANSFER},
        {"Bad version", VREL_E_BAD_VERSION},
        {"No space left on disk (server)", 0},
        {"Peer aborted session, No space left on disk", 0},
        {"No space left on", 0},
        {"no space left on disk", 0},
        {"Session initiation failed", 0},
        {"Undefined", 0},
        {"No error", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "NULL");
        EXPECT_EQ(c.code, vrel_error_code_of_message(c.text));
    }
}

TEST(VrelError, MessagesByCode) {
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "No error"},
        {2, "Bad protocol"},
        {11, "Client unable to connect to server (check UDP port and firewall)"},
        {37, "Session internal abort"},
        {38, "File checksum mismatch"},
        {39, "Undefined"}, // the numbers without a message
        {42, "Undefined"},
        {43, "Error getting socket information"},
        {67, "Untranslated system errno"},
        {80, "Undefined"},
        {86, "Invalid configuration file"},
        {94, "Undefined"},
        {113, "Value out of expected range (ZV_ERANGE)"},
        {128, "VREL session transfer error"},
        {129, "Undefined"},
        {-1, "Undefined"},
        {-2001, "Undefined"},
        // 67 carrying an errno in the high half reads as the system's text.
        {ENOENT << 16 | 67, "No such file or directory"},
        {EACCES << 16 | 67, "Permission denied"},
        {0x7FFF << 16 | 67, "Undefined"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(c.text, vrel_errno2str(c.code));
    }
    EXPECT_EQ(VREL_E_SESSION_TRANSFER, VREL_ERRCODE_MAX);
    EXPECT_STREQ(vrel_errstr_a[VREL_E_CONF_NOT_FOUND], "Configuration file not found");
    EXPECT_EQ(1, vrel_error_may_fallback(11));
    for (int code : {0, 10, 12, 19, 67})
        EXPECT_EQ(0, vrel_error_may_fallback(code)) << code;
}

// The translation table as one table: system side, engine code, in search order.
TEST(VrelError, TranslationBothWays) {
    const struct {
        int sys;
        int engine;
    } pairs[] = {
        {ENOENT, 50},
        {EACCES, 51},
        {ENOSPC, 52},
        {EBADF, 51},
        {EPERM, 51},
        {ENOTDIR, 53},
        {EISDIR, 54},
        {ENFILE, 55},
        {EMFILE, 56},
        {EFBIG, 57},
        {EROFS, 58},
        {EEXIST, 71},
        {ENOTSUP, 79},
        {ECONNREFUSED, 33},
        {EADDRNOTAVAIL, 112},
        {ENETDOWN, 111},
        {ENAMETOOLONG, 78},
        {EHOSTUNREACH, 111},
        {EINVAL, 114},
        {VREL_ERR_NOMEM, 26},
        {VREL_ERR_SYS_NORESOURCE, 56},
        {VREL_ERR_FILENAME_TOO_BIG, 78},
        {VREL_ERR_DIR_OPEN_FAILED, 51},
        {VREL_ERR_FILE_OPEN_FAILED, 51},
        {VREL_ERR_FILE_STAT_FAILED, 50},
        {VREL_ERR_FILE_EACCES, 51},
        {VREL_ERR_FILE_EEXIST, 71},
        {VREL_ERR_FILE_OTHER, 28},
        {VREL_ERR_FILE_NOT_REGULAR, 79},
        {VREL_ERR_INVALID_OBJECT_TYPE, 79},
        {VREL_ERR_READLINK_FAILED, 51},
        {VREL_ERR_FILE_LSTAT_FAILED, 50},
        {VREL_ERR_FILE_SYMLINK_NOT, 79},
        {VREL_ERR_FILE_CREATE_SYMLINK_FAILED, 51},
        {VREL_ERR_FILEPASS, 87},
        {VREL_ERR_NOTDIR, 53},
        {VREL_ERR_SESS_TIMEOUT, 36},
        {VREL_ERR_SESS_STATS, 32},
        {ESTORAGEINACCESSIBLE, 96},
        {EINTERNAL1, 29},
        {ECONNRESET, 19},
        {EABORTSESSION, 28},
        {EILLEGALCHAR, 117},
        {ERANGE, 113},
    };
    zvtest::LogCapture logs;
    std::map<int, int> first_sys; // engine code -> system side of its first row
    for (const auto &p : pairs) {
        SCOPED_TRACE(p.sys);
        EXPECT_EQ(p.engine, syserrno2vrelerr(p.sys));
        EXPECT_EQ(p.engine, vrel_errno(p.sys));
        first_sys.emplace(p.engine, p.sys);
    }
    for (const auto &[engine, sys] : first_sys)
        EXPECT_EQ(sys, vrelerrno2syserr(engine)) << engine;
    // The order decides the reverse direction where rows share a code.
    EXPECT_EQ(EACCES, vrelerrno2syserr(51));
    EXPECT_EQ(ENETDOWN, vrelerrno2syserr(111));
    EXPECT_EQ(VREL_ERR_FILE_OTHER, vrelerrno2syserr(28));
    EXPECT_EQ(ENOTSUP, vrelerrno2syserr(79));
    EXPECT_EQ(0, syserrno2vrelerr(0));
    EXPECT_EQ(0, vrelerrno2syserr(0));
    EXPECT_EQ(0u, logs.count("ERR Unrecognized"));

    // No pair: wrapped into 67, one line each.
    int wrapped = syserrno2vrelerr(EIO);
    EXPECT_EQ(EIO << 16 | 67, wrapped);
    EXPECT_STREQ(strerrordesc_np(EIO), vrel_errno2str(wrapped));
    EXPECT_EQ(1u, logs.count("Unrecognized OS error code " + std::to_string(EIO) +
                             " => vrel error " + std::to_string(wrapped)));
    // A name the sender cannot use names its cause at the receiver too; the data session's
    // transfer code has no pair.
    EXPECT_EQ(VREL_E_UNSUPPORTED_CHARS, syserrno2vrelerr(VREL_ERR_ILLEGAL_PATH_CHARS));
    EXPECT_EQ(67, syserrno2vrelerr(VREL_ERR_SESS_TRANSFER) & 0xFFFF);
    EXPECT_EQ(67 << 16, vrelerrno2syserr(67));
    EXPECT_EQ(1u, logs.count("Unrecognized VREL error code 67 => system error " +
                             std::to_string(67 << 16)));
}

TEST(VrelError, RecordKeepsFirstTextAndJoinsLaterOnes) {
    zvtest::LogCapture logs;
    vrel_error_t e = fresh();

    EXPECT_EQ(0, vrel_error(&e, 19, nullptr));
    EXPECT_EQ(19, e.code);
    EXPECT_STREQ("Peer aborted session", e.message);
    // The same plain report again changes nothing.
    EXPECT_EQ(-1, vrel_error(&e, 19, nullptr));
    EXPECT_STREQ("Peer aborted session", e.message);

    EXPECT_EQ(0, vrel_error(&e, 26, nullptr));
    EXPECT_EQ(26, e.code);
    EXPECT_STREQ("Peer aborted session, Internal memory error", e.message);

    // The containment test is on the format, before its arguments go in.
    EXPECT_EQ(0, vrel_error(&e, 60, "Disk write failed on %s", "/a"));
    EXPECT_STREQ("Peer aborted session, Internal memory error, Disk write failed on /a", e.message);
    // A format with arguments is itself never in the message, so it is appended again ...
    EXPECT_EQ(0, vrel_error(&e, 61, "Disk write failed on %s", "/b"));
    EXPECT_STREQ("Peer aborted session, Internal memory error, Disk write failed on /a, "
                 "Disk write failed on /b",
                 e.message);
    // ... while a plain text found anywhere in it changes nothing, code included.
    EXPECT_EQ(-1, vrel_error(&e, 62, "Disk write failed"));
    EXPECT_EQ(61, e.code);
    // An empty format is contained in every message.
    const char *empty = "";
    EXPECT_EQ(-1, vrel_error(&e, 63, empty, 0));
    EXPECT_EQ(61, e.code);

    // Code 0 clears, whatever the format.
    EXPECT_EQ(0, vrel_error(&e, 0, "ignored %d", 1));
    EXPECT_EQ(0, e.code);
    EXPECT_STREQ("", e.message);
    EXPECT_TRUE(logs.contains("ERR Peer aborted session, Internal memory error"));
}

TEST(VrelError, NoclobberKeepsTheFirstCause) {
    vrel_error_t e = fresh();
    EXPECT_EQ(0, vrel_error_noclobber(&e, 36, nullptr));
    EXPECT_EQ(-1, vrel_error_noclobber(&e, 18, nullptr));
    EXPECT_EQ(-1, vrel_error_noclobber(&e, 18, "other %d", 2));
    EXPECT_EQ(36, e.code);
    EXPECT_STREQ("Session data transfer timeout", e.message);
    EXPECT_EQ(-1, vrel_error(nullptr, 1, nullptr));
    EXPECT_EQ(-1, vrel_error_noclobber(nullptr, 1, nullptr));
}

// A copy taken while other threads record: code and text always one state, terminated.
TEST(VrelError, SnapshotIsOneState) {
    vrel_error_t e = fresh();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); i++) {
            vrel_error(&e, 0, nullptr);
            vrel_error(&e, i % 2 == 0 ? 18 : 26, nullptr);
        }
    });
    for (int i = 0; i < 20000; i++) {
        vrel_error_t copy;
        vrel_error_snapshot(&e, &copy);
        ASSERT_LT(strnlen(copy.message, sizeof(copy.message)), sizeof(copy.message));
        if (copy.code == 0)
            EXPECT_STREQ("", copy.message);
        else
            EXPECT_STREQ(vrel_errno2str(copy.code), copy.message);
    }
    stop = true;
    writer.join();
    vrel_error_t cleared;
    memset(&cleared, 'x', sizeof(cleared));
    vrel_error_snapshot(nullptr, &cleared);
    EXPECT_EQ(0, cleared.code);
    EXPECT_STREQ("", cleared.message);
    vrel_error_snapshot(&e, nullptr); // ignored
}

// Appends never overflow the 128-byte field and always leave its terminator.
TEST(VrelError, RecordNeverOverflows) {
    zvtest::LogCapture logs;
    vrel_error_t e = fresh();
    const std::string m120(120, 'a');

    // 120 + 21 ("Internal memory error") does not fit: code changes, text dropped.
    ASSERT_EQ(0, vrel_error(&e, 18, "%s", m120.c_str()));
    EXPECT_EQ(0, vrel_error(&e, 26, nullptr));
    EXPECT_EQ(26, e.code);
    EXPECT_EQ(m120, e.message);
    EXPECT_EQ(1u, logs.count("ERR " + m120 + "..."));

    struct {
        size_t first;  // length of the recorded message
        size_t second; // length of the appended argument
    } cases[] = {{0, 200}, {0, 127}, {0, 143}, {60, 100}, {100, 30}, {110, 10}, {126, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second));
        vrel_error_t r;
        memset(&r, 'x', sizeof(r)); // a text without terminator must not be read past
        r.code = 0;
        r.message[0] = '\0';
        if (c.first > 0) {
            ASSERT_EQ(0, vrel_error(&r, 1, "%s", std::string(c.first, 'b').c_str()));
        }
        std::string arg(c.second, 'c');
        vrel_error(&r, 2, "%s", arg.c_str());
        size_t len = strnlen(r.message, sizeof(r.message));
        EXPECT_LT(len, sizeof(r.message));
        EXPECT_EQ(2, r.code);
    }

    // A cut never leaves half a UTF-8 character: 126 ASCII bytes then "é".
    vrel_error_t u = fresh();
    std::string text = std::string(126, 'd') + "\xc3\xa9";
    EXPECT_EQ(0, vrel_error(&u, 5, "%s", text.c_str()));
    EXPECT_EQ(std::string(126, 'd'), u.message);

    // A record whose text fills the field without a terminator is terminated first.
    vrel_error_t g;
    memset(&g, 'z', sizeof(g));
    g.code = 3;
    vrel_error(&g, 4, "more");
    EXPECT_LT(strnlen(g.message, sizeof(g.message)), sizeof(g.message));
}

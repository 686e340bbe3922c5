/*
 * Checks the numbering that joins the platform's errno values with a range of the library's own,
 * which starts at EDOCROOT. One lookup turns a code into its name, another into its message text,
 * and an inline variant returns that text directly. Codes without an entry of their own fall back
 * to what the platform says about them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zv_errors_internal.h"

namespace {

struct NameCase {
    int code;
    const char *name;
};

TEST(ZvErrno2Str, NamesSystemAndOwnCodes) {
    // Some errno values read differently here: EBUSY gives ENOTREADY and ENAMETOOLONG gives
    // EPATHMAX.
    const NameCase cases[] = {
        {0, "OK"},
        {EPERM, "EPERM"},
        {EINVAL, "EINVAL"},
        {EBUSY, "ENOTREADY"},
        {ENAMETOOLONG, "EPATHMAX"},
        {EAGAIN, "EWOULDBLOCK"},
        {ETIMEDOUT, "ETIMEDOUT"},
        {ECONNREFUSED, "ECONNREFUSED"},
        {EDOCROOT, "EDOCROOT"},
        {EBUFFER, "EBUFFER"},
        {EUACPARSE, "EUACPARSE"},
        {ECONNINSECURE, "ECONNINSECURE"},
        {EEXPIRED, "EEXPIRED"},
        {ERR_END, "ERR_END"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(zv_errno2str(c.code), c.name) << "code " << c.code;
}

TEST(ZvErrno2Str, UnknownValuesGetThePlatformText) {
    // A negated errno is not in the numbering: it must not read as EINVAL.
    EXPECT_STRNE(zv_errno2str(-EINVAL), "EINVAL");
    EXPECT_NE(zv_errno2str(-EINVAL), nullptr);
    EXPECT_STREQ(zv_errno2str(EILSEQ), strerror(EILSEQ));
    // The two holes of the own range are not named.
    EXPECT_NE(std::string(zv_errno2str(0x7017)).rfind("E", 0), 0u);
    EXPECT_NE(zv_errno2str(0x7028), nullptr);
}

TEST(ZvPlatformErrstr, OwnMessagesAreCopiedAndCutToTheBuffer) {
    char buf[64];
    ASSERT_EQ(zv_platform_errstr(EBUFFER, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Insufficient buffer space");

    // Ten bytes hold nine characters and the terminating NUL. A shortened own message still
    // returns 0, so the caller can't tell from the result that it was cut.
    char small[10];
    EXPECT_EQ(zv_platform_errstr(EBUFFER, small, sizeof small), 0);
    EXPECT_STREQ(small, "Insuffici");

    EXPECT_EQ(g_zv_err_count, 39);
    // The slot is the distance from EDOCROOT, so texts must stay in the order of the codes.
    EXPECT_STREQ(g_zv_err_table[EEXPIRED - EDOCROOT], "Expired");
}

TEST(ZvPlatformErrstr, SystemCodesUseXsiStrerror) {
    char buf[128];
    ASSERT_EQ(zv_platform_errstr(ENOENT, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, strerror(ENOENT));
    // A system text that doesn't fit is an error, unlike an own message, which is cut and reported
    // as success.
    char tiny[2];
    EXPECT_EQ(zv_platform_errstr(ENOENT, tiny, sizeof tiny), ERANGE);
    // ERR_END has no slot and falls through to the platform's text.
    EXPECT_EQ(zv_platform_errstr(ERR_END, buf, sizeof buf), EINVAL);
}

TEST(ZvPlatformErrstr, NullOrEmptyBuffer) {
    char buf[8] = "keep";
    EXPECT_EQ(zv_platform_errstr(EBUFFER, nullptr, 10), EINVAL);
    EXPECT_EQ(zv_platform_errstr(EBUFFER, buf, 0), EINVAL);
    EXPECT_STREQ(buf, "keep");
    // The inline form returns a fixed text on failure and the caller's buffer on success.
    EXPECT_STREQ(zv_platform_errstr_inline(EBUFFER, nullptr, 0),
                 "Could not retrieve error message");
    EXPECT_STREQ(zv_platform_errstr_inline(ERR_END, buf, sizeof buf),
                 "Could not retrieve error message");
    char ok[64];
    EXPECT_EQ(zv_platform_errstr_inline(EDOCROOT, ok, sizeof ok), ok);
    EXPECT_STREQ(ok, "Invalid doc root path");
}

TEST(ZvErrIsEintr, OnlyEintr) {
    EXPECT_EQ(zv_err_is_eintr(EINTR), 1);
    EXPECT_EQ(zv_err_is_eintr(EAGAIN), 0);
    EXPECT_EQ(zv_err_is_eintr(0), 0);
}

} // namespace

// Result records of the flat session API and their conversion by kind.
#include "vrelapi_result.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "vrel_error.h"

namespace {

TEST(VrelapiResult, ConversionByKind) {
    struct Case {
        vrelapi_xfer_result_t lower;
        std::string message;
    } cases[] = {
        {vrelapi_vrelapi_result(0, nullptr), ""},
        {vrelapi_vrelapi_result(-1, "api text"), "api text"},
        {vrelapi_libssh2_result(-18), "libssh2 error"},
        {vrelapi_vrel_result(27), vrel_errno2str(27)},
        {vrelapi_sockets_result(1, "ignored for code 1"), "failed to connect to remote host"},
        {vrelapi_sockets_result(2, "SSH authentication failed"), "SSH authentication failed"},
        {vrelapi_generic_result(9, 5, "unknown kind"), ""},
    };
    for (const Case &c : cases) {
        vrelapi_session_result_t r = vrelapi_session_error_from_result(c.lower);
        EXPECT_EQ(r.kind, c.lower.kind) << c.message;
        EXPECT_EQ(r.code, c.lower.code) << c.message;
        EXPECT_EQ(std::string(r.message), c.message);
    }
}

TEST(VrelapiResult, BuildersSetKindAndCode) {
    EXPECT_EQ(vrelapi_vrel_result(27).kind, VRELAPI_KIND_ENGINE);
    EXPECT_STREQ(vrelapi_vrel_result(27).text,
                 std::string(vrel_errno2str(27)).substr(0, 63).c_str());
    EXPECT_EQ(vrelapi_libssh2_result(-18).kind, VRELAPI_KIND_SSH);
    EXPECT_STREQ(vrelapi_libssh2_result(-18).text, "");
    EXPECT_EQ(vrelapi_sockets_result(2, "x").kind, VRELAPI_KIND_CONNECT);
    vrelapi_session_result_t e = vrelapi_session_error(-1, nullptr);
    EXPECT_EQ(e.kind, VRELAPI_KIND_API);
    EXPECT_EQ(e.code, -1);
    EXPECT_STREQ(e.message, "");
}

TEST(VrelapiResult, LongTextsAreCutAndTerminated) {
    std::string long_text(300, 'x');
    vrelapi_xfer_result_t r = vrelapi_vrelapi_result(1, long_text.c_str());
    EXPECT_EQ(strlen(r.text), 63u);
    vrelapi_session_result_t s = vrelapi_session_error(1, long_text.c_str());
    EXPECT_EQ(strlen(s.message), 127u);
    // A lower record whose text was filled without a terminator still converts safely.
    memset(r.text, 'y', sizeof(r.text));
    s = vrelapi_session_error_from_result(r);
    EXPECT_EQ(strlen(s.message), 63u);
}

// A kind-3 result never carries a value outside the engine's table: a wrapped errno, a program
// code or a gap of the table becomes 67 with the value named, whichever layer builds it.
TEST(VrelapiResult, EngineCodesAreDocumentedOnes) {
    const int bad_pathname = 0x7016 << 16 | 67; // a program code wrapped as the engine wraps it
    const int io_error = EIO << 16 | 67;
    struct Case {
        int code;
        int shown; /* VRELAPI_E_UNTRANSLATED for a value outside the table */
        const char *message;
    } cases[] = {
        {27, 27, "Other Session error"},
        {67, 67, "Untranslated system errno"},
        {bad_pathname, 67, "Untranslated system errno 28694 (EBADPATHNAME)"},
        {io_error, 67, "Untranslated system errno 5 (EIO)"},
        {40, 67, "Untranslated engine code 40"},
        {-2009, 67, "Untranslated engine code -2009"},
    };
    for (const Case &c : cases) {
        const vrelapi_xfer_result_t lower = vrelapi_vrel_result(c.code);
        EXPECT_EQ(lower.code, c.shown) << c.code;
        const vrelapi_session_result_t upper = vrelapi_session_error_from_result(lower);
        EXPECT_EQ(upper.code, c.shown) << c.code;
        EXPECT_STREQ(upper.message, c.message) << c.code;
        // A lower record made elsewhere with the raw value converts the same way.
        const vrelapi_session_result_t raw = vrelapi_session_error_from_result(
            vrelapi_generic_result(VRELAPI_KIND_ENGINE, c.code, ""));
        EXPECT_EQ(raw.code, c.shown) << c.code;
        EXPECT_STREQ(raw.message, c.message) << c.code;
    }
}

} // namespace

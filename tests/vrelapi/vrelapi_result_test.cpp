// Result records of the flat session API and their conversion by kind.
#include "vrelapi_result.h"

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

} // namespace

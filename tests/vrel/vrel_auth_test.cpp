/*
 * Checks the authentication record on its own, with no session or peer: filling it, turning types
 * and directions into names and back, setting its flags and writing its one-line summary. The
 * tests that fill a record hold it in a fixture that starts it zeroed and releases it at scope
 * end, so a test may fill it repeatedly or stop at a failed assertion without leaking its texts.
 * Expected log lines and summaries are compared as literal text, so rewording a message in the
 * library means changing it here too.
 */
#include "vrel_auth.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "support/zv_log_fixture.h"

namespace {

struct Record {
    // Zeroed before the first fill because vrel_auth_init releases the texts a record already
    // holds, and stray pointers would be freed.
    Record() { memset(&a, 0, sizeof(a)); }
    ~Record() { vrel_auth_fini(&a); }
    vrel_auth_t a;
};

} // namespace

// The same type can be valid on one side and refused on the other: VREL_AUTH_CLIENT_NODE_USER
// passes for a client and gives EINVAL for a server, while VREL_AUTH_EXTERNAL_STORAGE does the
// reverse.
TEST(VrelAuth, InitAcceptsTheTypesOfEachSide) {
    struct Case {
        int server;
        uint32_t type;
        int direction;
        int rc;
        const char *line; /* the error line, or nullptr */
    };
    const Case cases[] = {
        /* A server's types. */
        {1, VREL_AUTH_TOKEN_BASIC, 1, 0, nullptr},
        {1, VREL_AUTH_SERVER_SSH, 2, 0, nullptr},
        {1, VREL_AUTH_EXTERNAL_STORAGE, 1, 0, nullptr},
        {1, VREL_AUTH_CLIENT_NODE_USER, 1, EINVAL, "Internal error: invalid auth type 4"},
        {1, VREL_AUTH_UNKNOWN, 1, EINVAL, "Internal error: invalid auth type 0"},
        /* A client's types. */
        {0, VREL_AUTH_CLIENT_NODE_USER, 2, 0, nullptr},
        {0, VREL_AUTH_TOKEN_BASIC, 1, 0, nullptr},
        {0, VREL_AUTH_EXTERNAL_STORAGE, 1, EINVAL, "Internal error: invalid auth type 5"},
        {0, 9, 1, EINVAL, "Internal error: invalid auth type 9"},
        /* Directions. */
        {0, VREL_AUTH_TOKEN_BASIC, 0, EINVAL, "Internal error: invalid transfer operation type 0"},
        {1, VREL_AUTH_TOKEN_OPS, 3, EINVAL, "Internal error: invalid transfer operation type 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.server) + "/" + std::to_string(c.type) + "/" +
                     std::to_string(c.direction));
        // A fresh capture for each case, so a line logged by an earlier row cannot satisfy this
        // one.
        zvtest::LogCapture logs;
        Record r;
        EXPECT_EQ(c.rc, vrel_auth_init(&r.a, c.type, c.server, c.direction, "tok"));
        // Type, side and token are stored even when the call is refused; only the direction shows
        // the refusal, staying 0.
        EXPECT_EQ(c.type, r.a.type);
        EXPECT_EQ(c.server, r.a.server);
        ASSERT_NE(nullptr, r.a.token);
        EXPECT_STREQ("tok", r.a.token);
        EXPECT_EQ(c.rc == 0 ? c.direction : 0, r.a.direction);
        if (c.line != nullptr) {
            EXPECT_TRUE(logs.contains(c.line));
        }
    }
}

TEST(VrelAuth, InitClearsAndCopies) {
    Record r;
    // Dirtied first, so the zeros checked below prove that init clears the record.
    r.a.sess_auth_passed = 1;
    r.a.validation[2] = 7;
    const char token[] = "ATV1_abc_1VTA";
    ASSERT_EQ(0, vrel_auth_init(&r.a, VREL_AUTH_TOKEN_OPS, 1, 2, token));
    // A different pointer with equal text: the record owns a copy of the token.
    EXPECT_NE(token, r.a.token);
    EXPECT_STREQ(token, r.a.token);
    EXPECT_EQ(0u, r.a.sess_auth_passed);
    EXPECT_EQ(0u, r.a.validation[2]);
    /* Filled again (the next decision on a session): the earlier texts are released. */
    r.a.remote_user = strdup("alice");
    ASSERT_EQ(0, vrel_auth_init(&r.a, VREL_AUTH_TOKEN_BASIC, 1, 1, "second"));
    EXPECT_STREQ("second", r.a.token);
    EXPECT_EQ(nullptr, r.a.remote_user);
    Record none;
    ASSERT_EQ(0, vrel_auth_init(&none.a, VREL_AUTH_TOKEN_OPS, 1, 2, nullptr));
    EXPECT_EQ(nullptr, none.a.token);
    EXPECT_EQ(EINVAL, vrel_auth_init(nullptr, 1, 1, 1, nullptr));
}

TEST(VrelAuth, Names) {
    EXPECT_STREQ("auth_unknown", vrel_auth_type_str(0));
    EXPECT_STREQ("token_basic", vrel_auth_type_str(1));
    EXPECT_STREQ("server_ssh", vrel_auth_type_str(8));
    EXPECT_STREQ("auth_unknown", vrel_auth_type_str(9));
    EXPECT_STREQ("auth_unknown", vrel_auth_type_str(-1));
    // Each name in the table must map back to its own index, so a duplicated name would fail here.
    for (uint32_t i = 0; i < VREL_AUTH_TYPES; i++)
        EXPECT_EQ(i, vrel_auth_type_from_str(vrel_auth_types[i]));
    // Matching is exact in case and length; a near miss gives 0, the same value as the unknown
    // type.
    EXPECT_EQ(0u, vrel_auth_type_from_str("Token_basic"));
    EXPECT_EQ(0u, vrel_auth_type_from_str("token_basic "));
    EXPECT_EQ(0u, vrel_auth_type_from_str(nullptr));
    EXPECT_STREQ("send", vrel_auth_direction_str(1));
    EXPECT_STREQ("receive", vrel_auth_direction_str(2));
    EXPECT_STREQ("unknown", vrel_auth_direction_str(3));
    EXPECT_STREQ("unknown", vrel_auth_direction_str(-2));
}

TEST(VrelAuth, FlagsAndSummary) {
    Record r;
    ASSERT_EQ(0, vrel_auth_init(&r.a, VREL_AUTH_ACCESS_KEY_TOKEN_OPS, 1, 1, nullptr));
    char buf[512];
    // Absent texts print as (null), but an absent access key prints as NONE.
    EXPECT_STREQ("[SERVER] direction=send auth_method=access_key_token_ops sess_auth=fail "
                 "sess_root=unset access_key=NONE remote_user=(null) remote_host=(null) "
                 "system_user=(null)",
                 vrel_auth_log_check(&r.a, buf, sizeof(buf)));
    vrel_auth_set_valid_sess_auth(&r.a);
    vrel_auth_set_valid_sess_root(&r.a);
    vrel_auth_token_is_arglist(&r.a);
    EXPECT_EQ(1u, vrel_auth_valid_sess_auth(&r.a));
    EXPECT_EQ(1u, vrel_auth_valid_sess_root(&r.a));
    EXPECT_EQ(1u, r.a.token_is_arglist);
    // A literal is enough here because release only forgets this pointer, while the three texts
    // below are freed and so must come from the heap.
    r.a.access_key = "AK1";
    r.a.remote_user = strdup("alice");
    r.a.remote_host = strdup("10.1.2.3");
    r.a.system_user = strdup("xfer");
    EXPECT_STREQ("[SERVER] direction=send auth_method=access_key_token_ops sess_auth=pass "
                 "sess_root=set access_key=AK1 remote_user=alice remote_host=10.1.2.3 "
                 "system_user=xfer",
                 vrel_auth_log_check(&r.a, buf, sizeof(buf)));
    r.a.server = 0;
    r.a.direction = 2;
    /* Cut to the buffer, always terminated. */
    char small[12];
    EXPECT_EQ(small, vrel_auth_log_check(&r.a, small, sizeof(small)));
    // Eleven characters and the terminator fill the 12 bytes.
    EXPECT_STREQ("[CLIENT] di", small);
    // With no room even for a terminator the result is null, whereas a missing record still gives
    // an empty string.
    EXPECT_EQ(nullptr, vrel_auth_log_check(&r.a, small, 0));
    EXPECT_STREQ("", vrel_auth_log_check(nullptr, buf, sizeof(buf)));
    /* Release frees the owned texts and forgets the access key. */
    vrel_auth_fini(&r.a);
    EXPECT_EQ(nullptr, r.a.remote_user);
    EXPECT_EQ(nullptr, r.a.access_key);
}

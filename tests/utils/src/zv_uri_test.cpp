/*
 * Exercises the URI record and the helpers that work directly on text. A record is set up by
 * parsing, may borrow the text it was parsed from, and owns its texts once ownership is taken; the
 * setters and path changes are tried with this in mind. Results come back either as heap strings
 * the caller frees, or in a bounded buffer with an optional running position. The later tests
 * cover queries, escaping, file paths, joining paths below a base and IP literal hosts.
 */
#include "zv_uri.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "zv_errors.h"

namespace {

/* A parsed record that is released at the end of the test. */
struct Uri {
    zv_uri_t u;
    int rc;
    // The result is kept instead of asserted, so a test can check it itself. The text must outlive
    // the record as long as the record borrows from it.
    explicit Uri(const char *text) { rc = zv_uri_strinit(&u, text); }
    ~Uri() { zv_uri_fini(&u); }
};

// Takes over the string and frees it. A null pointer turns into "(null)", which keeps an absent
// component distinct from an empty one.
std::string take(char *p) {
    std::string s = p != nullptr ? p : "(null)";
    free(p);
    return s;
}

std::string print(const zv_uri_t *u) {
    char *out = nullptr;
    EXPECT_EQ(0, zv_uri_dup(&out, u));
    return take(out);
}

bool zeroed(const zv_uri_t &u) {
    zv_uri_t z;
    memset(&z, 0, sizeof(z));
    // The comparison covers padding too, so it holds only if the whole record was cleared, not
    // just its fields one by one.
    return memcmp(&u, &z, sizeof(z)) == 0;
}

} // namespace

TEST(ZvUri, ParseGivesEveryComponent) {
    Uri uri("h://x:99/a/b?q=1#f");
    ASSERT_EQ(0, uri.rc);
    EXPECT_EQ("h", take(zv_uri_scheme_dup(&uri.u)));
    EXPECT_EQ("x", take(zv_uri_host_dup(&uri.u)));
    EXPECT_EQ("99", take(zv_uri_portstr_dup(&uri.u)));
    // The path comes without its leading slash, hence the length of 3 below.
    EXPECT_EQ("a/b", take(zv_uri_path_dup(&uri.u)));
    EXPECT_EQ("q=1", take(zv_uri_query_dup(&uri.u)));
    EXPECT_EQ("f", take(zv_uri_fragment_dup(&uri.u)));
    EXPECT_EQ(0, zv_uri_has_userinfo(&uri.u));
    // An absent component is null, not an empty string.
    EXPECT_EQ(nullptr, zv_uri_userinfo_dup(&uri.u));
    EXPECT_EQ(2u, zv_uri_portstr_len(&uri.u));
    // The end pointer is one past the last character, so end minus start is the length.
    EXPECT_EQ(zv_uri_host(&uri.u) + 1, zv_uri_host_end(&uri.u));
    EXPECT_EQ(3u, zv_uri_path_len(&uri.u));
}

TEST(ZvUri, UserinfoIsKeptEscapedAndSplitDecoded) {
    Uri uri("obj://us%20er:p%3Aw@b/k");
    ASSERT_EQ(0, uri.rc);
    // The getters return the text as it stands in the URI; only the parse function below decodes,
    // giving "us er" and "p:w".
    EXPECT_EQ("us%20er:p%3Aw", take(zv_uri_userinfo_dup(&uri.u)));
    EXPECT_EQ("p%3Aw", take(zv_uri_passwd_dup(&uri.u)));
    char *user = nullptr, *pass = nullptr;
    ASSERT_EQ(0, zv_uri_userinfo_parse_dup(&user, &pass, "us%20er:p%3Aw"));
    EXPECT_EQ("us er", take(user));
    EXPECT_EQ("p:w", take(pass));
    ASSERT_EQ(0, zv_uri_userinfo_parse_dup(&user, &pass, "only"));
    EXPECT_EQ("only", take(user));
    // pass still held the freed pointer from the call before, so null proves that the function
    // stores it when there is no password.
    EXPECT_EQ(nullptr, pass);

    Uri nopass("obj://u@b/k");
    EXPECT_EQ(nullptr, zv_uri_passwd_dup(&nopass.u));
}

TEST(ZvUri, UserinfoCreateEscapesBothParts) {
    char *out = nullptr;
    ASSERT_EQ(0, zv_uri_userinfo_create(&out, "a b", "p:@w"));
    EXPECT_EQ("a%20b:p%3A%40w", take(out));
    ASSERT_EQ(0, zv_uri_userinfo_create(&out, nullptr, "pw"));
    // The colon stays although there is no user; without it "pw" would read as the user name.
    EXPECT_EQ(":pw", take(out));
    ASSERT_EQ(0, zv_uri_userinfo_create(&out, nullptr, nullptr));
    // With nothing to join the call succeeds and hands out null, so a return of 0 does not promise
    // a string.
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(EINVAL, zv_uri_userinfo_create(nullptr, "a", "b"));
}

TEST(ZvUri, FailedParseLeavesZeroedRecord) {
    zv_uri_t u;
    zv_uri_init(&u);
    // A good parse comes first, so the check below shows that the failing one also removes what
    // the record held before.
    ASSERT_EQ(0, zv_uri_parse(&u, "h://x/a"));
    EXPECT_EQ(EINVAL, zv_uri_parse(&u, "a b://x"));
    EXPECT_TRUE(zeroed(u));
    zv_uri_fini(&u);
    // Null arguments are told apart from bad syntax: ERANGE here, EINVAL above.
    EXPECT_EQ(ERANGE, zv_uri_parse(&u, nullptr));
    EXPECT_EQ(ERANGE, zv_uri_parse(nullptr, "h://x"));
}

TEST(ZvUri, BoundedComponentWrites) {
    Uri uri("abc://x/p");
    char buf[8];
    // The size counts the terminator, so 2 leaves room for one character, and the cut text is
    // still terminated. With size 0 not even the terminator fits, which is EINVAL.
    EXPECT_EQ(EBUFFER, zv_uri_scheme_ncpy(buf, &uri.u, 2));
    EXPECT_STREQ("a", buf);
    EXPECT_EQ(EINVAL, zv_uri_scheme_ncpy(buf, &uri.u, 0));

    // pos runs on from call to call: 3 after the scheme, 4 after the host. Separators are not
    // added by these functions.
    size_t pos = 0;
    EXPECT_EQ(0, zv_uri_scheme_to(buf, &uri.u, sizeof(buf), &pos));
    EXPECT_EQ(0, zv_uri_host_to(buf, &uri.u, sizeof(buf), &pos));
    EXPECT_EQ(0, zv_uri_query_to(buf, &uri.u, sizeof(buf), &pos)); /* absent: nothing */
    EXPECT_STREQ("abcx", buf);
    EXPECT_EQ(4u, pos);

    // A position already at the buffer's end leaves no room for a terminator. The buffer is
    // emptied, so the "abcx" from before must not be relied on after this error.
    pos = sizeof(buf);
    EXPECT_EQ(EINVAL, zv_uri_scheme_to(buf, &uri.u, sizeof(buf), &pos));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(EINVAL, zv_uri_scheme_to(nullptr, &uri.u, sizeof(buf), nullptr));
}

TEST(ZvUri, PathWriteCutsBetweenSegments) {
    Uri uri("h://x/ab/cd/");
    char buf[16];
    ASSERT_EQ(0, zv_uri_path_ncpy(buf, &uri.u, sizeof(buf)));
    EXPECT_STREQ("ab/cd/", buf);
    /* "ab" fits, the separator would leave no room: cut. */
    EXPECT_EQ(EBUFFER, zv_uri_path_ncpy(buf, &uri.u, 3));
    EXPECT_STREQ("ab", buf);

    Uri nopath("h://x");
    EXPECT_EQ(0, zv_uri_has_path(&nopath.u));
    // The marker shows that an absent path still writes an empty string instead of leaving the
    // buffer alone.
    buf[0] = 'z';
    EXPECT_EQ(0, zv_uri_path_ncpy(buf, &nopath.u, sizeof(buf)));
    EXPECT_STREQ("", buf);

    int n = 0;
    for (const zv_uri_path_seg_t *s = zv_uri_path_seg_first(&uri.u); s; s = zv_uri_path_seg_next(s))
        n++;
    EXPECT_EQ(3, n); /* "ab", "cd" and the empty one of the trailing "/" */
    EXPECT_EQ(1, zv_uri_is_unambiguous_dir(&uri.u));
    EXPECT_EQ(EINVAL, zv_uri_path_seg_to(buf, nullptr, sizeof(buf), nullptr));
}

TEST(ZvUri, SettersOnBorrowedAndOwnedRecords) {
    // Runs the same steps on a record that borrows its text and on one that owns it; both must
    // print alike.
    for (int owned = 0; owned < 2; owned++) {
        SCOPED_TRACE(owned);
        Uri uri("h://1.2.3.4:5/a?q#f");
        ASSERT_EQ(0, uri.rc);
        if (owned) {
            ASSERT_EQ(0, zv_uri_take_ownership(&uri.u));
        }
        std::string host = "example.org";
        EXPECT_EQ(0, zv_uri_host_set(&uri.u, host.c_str()));
        EXPECT_EQ(0, zv_uri_scheme_set(&uri.u, "obj"));
        // Null removes a component together with its separator, while length 0 keeps it present
        // but empty. That is why the result has no "?" but still ends in "#".
        EXPECT_EQ(0, zv_uri_query_set(&uri.u, nullptr));
        EXPECT_EQ(0, zv_uri_fragment_nset(&uri.u, "gone", 0));
        // A negative length is refused and the old port 5 stays.
        EXPECT_EQ(EINVAL, zv_uri_portstr_nset(&uri.u, "1", -1));
        EXPECT_EQ(0, zv_uri_userinfo_set(&uri.u, "me"));
        /* The parsed IPv4 data of the old host must not win over the new text. */
        EXPECT_EQ("obj://me@example.org:5/a#", print(&uri.u));
        EXPECT_EQ(0, zv_uri_has_query(&uri.u));
        EXPECT_EQ(1, zv_uri_has_fragment(&uri.u));
        EXPECT_EQ(0u, zv_uri_fragment_len(&uri.u));
    }
}

TEST(ZvUri, MaskedOutputLeavesRecordWhole) {
    Uri uri("h://u:p@x/a?q=1#f");
    ASSERT_EQ(0, uri.rc);
    struct {
        zv_uri_mask_t mask;
        // The masks select the components to print. 13 gives scheme and host, and adding 32 for 45
        // brings in the query. A negative mask is a complement: -35 is ~34 and clears 2 and 32, so
        // user info and query go; -65 and 191 both lack 64, the fragment.
        const char *want;
    } cases[] = {
        {-35, "h://x/a#f"},       {13, "h://x"},
        {45, "h://x?q=1"},        {191, "h://u:p@x/a?q=1"},
        {-65, "h://u:p@x/a?q=1"}, {127, "h://u:p@x/a?q=1#f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        char buf[64];
        ASSERT_EQ(0, zv_uri_mask_ncpy(buf, &uri.u, sizeof(buf), c.mask));
        EXPECT_STREQ(c.want, buf);
        size_t len = 0;
        // The length leaves out the terminator, so a buffer needs one byte more.
        ASSERT_EQ(0, zv_uri_mask_len(&len, &uri.u, c.mask));
        EXPECT_EQ(strlen(c.want), len);
        char *dup = nullptr;
        ASSERT_EQ(0, zv_uristr_mask_dup(&dup, "h://u:p@x/a?q=1#f", c.mask));
        EXPECT_EQ(c.want, take(dup));
    }
    // Whatever the masked calls do on the way, the record must print in full afterwards.
    EXPECT_EQ("h://u:p@x/a?q=1#f", print(&uri.u));
    char small[5];
    EXPECT_EQ(EBUFFER, zv_uri_mask_ncpy(small, &uri.u, sizeof(small), 13));
    EXPECT_STREQ("h://", small);
    EXPECT_EQ(EINVAL, zv_uristr_mask_ncpy(small, "a b://", sizeof(small), 13));
}

TEST(ZvUri, RestorePutsClearedComponentsBack) {
    Uri uri("h://x/a/b?q#f");
    // This copies the pointers, not the texts or the path list, so for a moment two records refer
    // to the same list.
    zv_uri_t saved = uri.u;
    uri.u.query.first = uri.u.query.afterLast = nullptr;
    uri.u.pathHead = uri.u.pathTail = nullptr;
    // The mask names what was kept; components outside it are put back from the saved copy. The
    // path list moves, which is why saved must end up without it: one list must not have two
    // owners.
    zv_uri_detail::_zv_uri_restore(&uri.u, &saved, ~(ZV_URI_MASK_QUERY | ZV_URI_MASK_PATH));
    EXPECT_EQ(nullptr, saved.pathHead);
    EXPECT_EQ("h://x/a/b?q#f", print(&uri.u));
}

TEST(ZvUri, PathAppend) {
    struct {
        const char *base, *path;
        int flags;
        const char *want;
    } cases[] = {
        {"h://x/p/", "a//b/", 0, "h://x/p/a/b/"},
        {"h://x/p", "a", 0, "h://x/p/a"},
        {"h://x/p/", "/a b", ZV_URI_PATH_ESCAPE, "h://x/p/a%20b"},
        {"h://x/p/", "a/../b", ZV_URI_PATH_NORMALIZE, "h://x/p/b"},
        {"h://x", "a", 0, "h://x/a"},
        {"h://x/p", "", 0, "h://x/p"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        std::string base = c.base; /* the record must survive its text changing */
        Uri uri(base.c_str());
        ASSERT_EQ(0, uri.rc);
        ASSERT_EQ(0, zv_uri_path_append(&uri.u, c.path, c.flags));
        if (c.path[0] != 0) /* an empty path leaves the record borrowing */
            base.assign(base.size(), '#');
        EXPECT_EQ(c.want, print(&uri.u));
    }
}

TEST(ZvUri, DisambiguateDir) {
    Uri uri("h://x/a");
    EXPECT_EQ(0, zv_uri_is_unambiguous_dir(&uri.u));
    ASSERT_EQ(0, zv_uri_disambiguate_dir(&uri.u));
    // The second call must find the trailing slash and not add another.
    ASSERT_EQ(0, zv_uri_disambiguate_dir(&uri.u));
    EXPECT_EQ("h://x/a/", print(&uri.u));
    EXPECT_EQ(1, zv_uri_is_unambiguous_dir(&uri.u));
}

TEST(ZvUri, AddBaseAndNormalize) {
    Uri base("http://x/a/b");
    Uri rel("../c?z");
    zv_uri_t res;
    zv_uri_init(&res);
    // "../c" is resolved against the directory of the base, "/a/", which leads to "/c"; the query
    // comes from the relative part.
    ASSERT_EQ(0, zv_uri_add_base(&res, &rel.u, &base.u));
    EXPECT_EQ("http://x/c?z", print(&res));
    zv_uri_fini(&res);
    EXPECT_EQ(ERANGE, zv_uri_add_base(&res, &base.u, &rel.u)); /* relative base */

    Uri mixed("HTTP://EX.org/a/./b/../c");
    // Scheme and host go to lower case, and the dot segments collapse: "a/./b/../c" becomes "a/c".
    ASSERT_EQ(0,
              zv_uri_normalize(&mixed.u, ZV_URI_MASK_SCHEME | ZV_URI_MASK_HOST | ZV_URI_MASK_PATH));
    EXPECT_EQ("http://ex.org/a/c", print(&mixed.u));
}

TEST(ZvUri, QueryDissection) {
    zv_uri_query_t *list = nullptr;
    ASSERT_EQ(0, zv_uristr_query_create(&list, "a=1&a=2&b&s=x+y%21"));
    EXPECT_EQ(4, zv_uri_query_count(list));
    // With a repeated key the value lookup returns the last entry, while find returns the first.
    EXPECT_STREQ("2", zv_uri_query_value(list, "a", "d"));
    EXPECT_STREQ("1", zv_uri_query_find(list, "a")->value);
    // A key without "=" is present with a null value, so the default is not used; the default is
    // for keys that do not occur, such as "c".
    EXPECT_EQ(nullptr, zv_uri_query_value(list, "b", "d"));
    EXPECT_STREQ("d", zv_uri_query_value(list, "c", "d"));
    // In a query "+" decodes to a space, unlike in zv_uri_strunescape, which keeps it.
    EXPECT_STREQ("x y!", zv_uri_query_value(list, "s", nullptr));
    zv_uri_query_dispose(&list);
    EXPECT_EQ(nullptr, list);

    // A whole URI is accepted as well, and then just the part after "?" is taken apart.
    ASSERT_EQ(0, zv_uristr_query_create(&list, "obj://b/k?region=eu&x"));
    EXPECT_EQ(2, zv_uri_query_count(list));
    EXPECT_STREQ("eu", zv_uri_query_value(list, "region", nullptr));
    zv_uri_query_dispose(&list);

    Uri noq("h://x/a");
    // A URI without a query is no error: the call succeeds and the list is null.
    ASSERT_EQ(0, zv_uri_query_create(&list, &noq.u));
    EXPECT_EQ(nullptr, list);
}

TEST(ZvUri, EscapeAndUnescape) {
    char out[64];
    // The slash is escaped too, so this suits a single segment and not a whole path. No size is
    // passed: the output must have room for three bytes per character and the terminator, here 7 *
    // 3 + 1 = 22.
    char *end = zv_uri_strescape(out, "a b/c~\n");
    EXPECT_STREQ("a%20b%2Fc~%0A", out);
    EXPECT_EQ(out + strlen(out), end);
    zv_uri_strnescape(out, "xyz", 2);
    EXPECT_STREQ("xy", out);
    // An array and not a literal, because the function takes writable text.
    char text[] = "a%20b+c%2f";
    EXPECT_STREQ("a b+c/", zv_uri_strunescape(text));
}

TEST(ZvUri, FilePathConversions) {
    struct {
        const char *path, *want;
    } cases[] = {
        {"C:\\dir", "file:///C:/dir"},
        {"/a b/c", "file:///a%20b/c"},
        {"rel/x", "rel/x"},
    };
    for (const auto &c : cases) {
        char out[64];
        ASSERT_EQ(0, zv_uristr_from_path(out, c.path));
        EXPECT_STREQ(c.want, out) << c.path;
    }
    char out[64];
    ASSERT_EQ(0, zv_uristr_to_path(out, "file:///a%20b/c"));
    EXPECT_STREQ("/a b/c", out);
    EXPECT_EQ(EINVAL, zv_uristr_from_path(nullptr, "x"));
}

TEST(ZvUri, PathBelowBaseStaysBelowIt) {
    struct {
        const char *base, *path, *want;
    } cases[] = {
        {"obj://b/dir?x=1", "sub/f.txt", "obj://b/dir/sub/f.txt?x=1"},
        {"obj://b/dir#frag", "/f", "obj://b/dir/f#frag"},
        {"h://x/a/", "/../b", "h://x/a/b"},
        {"h://x/a/", "../../../etc/passwd", "h://x/a/etc/passwd"},
        {"h://x/a/", "s/../../b", "h://x/a/b"},
        {"h://x/a/", "./c/./d/", "h://x/a/c/d/"},
        {"h://x/a", "C:\\w\\f", "h://x/a/C%3A/w/f"},
        {"h://x/a", "http://evil/x", "h://x/a/http%3A/evil/x"},
        {"h://x/a", "%2e%2e/y", "h://x/a/%252e%252e/y"},
        {"h://x/a", "a b", "h://x/a/a%20b"},
        {"h://x/a", nullptr, "h://x/a/"},
        {"file:///d", "..", "file:///d/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + (c.path ? c.path : "(null)"));
        char out[128];
        ASSERT_EQ(0, zv_uristr_path_append(c.base, c.path, out, sizeof(out)));
        EXPECT_STREQ(c.want, out);
    }
    char small[8];
    EXPECT_EQ(EBUFFER, zv_uristr_path_append("obj://bucket/d", "f", small, sizeof(small)));
    char out[32];
    EXPECT_EQ(EINVAL, zv_uristr_path_append("a b://x", "f", out, sizeof(out)));
}

TEST(ZvUri, ValidityTests) {
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"obj://b", 1}, {"file:///x", 1},   {"vrel://h/x", 1}, {"C://x", 0},
        {"ab://", 0},   {"ab:/x", 0},       {"a/b://x", 0},    {"file:/x", 0},
        {"1a://x", 0},  {"a+b.c-d://x", 1}, {"", 0},           {"/abs/path", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, zv_uri_valid_uri(c.text)) << c.text;
    EXPECT_EQ(0, zv_uri_valid_uri(nullptr));
    // The length bounds the check, so only "s3" is looked at.
    EXPECT_EQ(1, zv_uri_valid_scheme("s3x", 2));
    EXPECT_EQ(0, zv_uri_valid_scheme("obj", 0));
    EXPECT_EQ(0, zv_uri_valid_scheme_term("s_3"));
}

TEST(ZvUri, HeapRecord) {
    // A created record can be parsed into directly, with no zv_uri_init in between.
    zv_uri_t *u = zv_uri_create();
    ASSERT_NE(nullptr, u);
    ASSERT_EQ(0, zv_uri_parse(u, "h://x/a"));
    ASSERT_EQ(0, zv_uri_take_ownership(u));
    ASSERT_EQ(0, zv_uri_path_append(u, "b/c", 0));
    size_t len = 0;
    ASSERT_EQ(0, zv_uri_len(&len, u));
    EXPECT_EQ(strlen("h://x/a/b/c"), len);
    zv_uri_destroy(u);
    // Both release functions accept null, so cleanup code needs no check of its own.
    zv_uri_destroy(nullptr);
    zv_uri_fini(nullptr);
}

// An IP literal host prints back as the text it was given, not as the
// parser's expanded form of the address.
TEST(ZvUri, IpLiteralHostPrintsAsGiven) {
    struct Case {
        const char *text;
        const char *host; // the host text, without brackets
        const char *bare; // scheme, host and port only
    } cases[] = {
        {"h://[2001:db8::1]/a", "2001:db8::1", "h://[2001:db8::1]"},
        {"s3://user@[::1]:8080/b?x=1#f", "::1", "s3://[::1]:8080"},
        {"h://[2001:0DB8:0:0:0:0:0:1]/", "2001:0DB8:0:0:0:0:0:1", "h://[2001:0DB8:0:0:0:0:0:1]"},
        {"h://[::ffff:10.0.0.1]", "::ffff:10.0.0.1", "h://[::ffff:10.0.0.1]"},
        {"h://[v1.fe]/p", "v1.fe", "h://[v1.fe]"},
        {"h://10.0.0.1:5/x", "10.0.0.1", "h://10.0.0.1:5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Uri uri(c.text);
        ASSERT_EQ(0, uri.rc);
        EXPECT_EQ(c.host, take(zv_uri_host_dup(&uri.u)));
        EXPECT_EQ(c.text, print(&uri.u));
        size_t len = 0;
        EXPECT_EQ(0, zv_uri_len(&len, &uri.u));
        EXPECT_EQ(strlen(c.text), len);
        char buf[128];
        EXPECT_EQ(0, zv_uri_ncpy(buf, &uri.u, sizeof(buf)));
        EXPECT_STREQ(c.text, buf);
        char *masked = nullptr;
        EXPECT_EQ(0, zv_uri_mask_dup(&masked, &uri.u, 13));
        EXPECT_EQ(c.bare, take(masked));
        // A record that owns its texts prints the same.
        EXPECT_EQ(0, zv_uri_take_ownership(&uri.u));
        // Taking ownership must carry over the literal's own spelling, including leading zeros and
        // upper case.
        EXPECT_EQ(c.text, print(&uri.u));
    }
    char out[128];
    EXPECT_EQ(0,
              zv_uristr_path_append("s3://[2001:db8::7]/dir?x=1", "sub/f.txt", out, sizeof(out)));
    EXPECT_STREQ("s3://[2001:db8::7]/dir/sub/f.txt?x=1", out);
}

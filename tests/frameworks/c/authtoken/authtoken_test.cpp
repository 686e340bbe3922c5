// Single tokens, old multi-chunk tokens, the key cache and the shared
// primitives.
#include "authtoken.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "authtoken_internal.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "support/zv_log_fixture.h"

using namespace authtoken_detail;

namespace {

// The helpers that make, seal and approve tokens all default to these four values, so a crafted
// token and a generated one agree on key, user, user value and clock. kNow goes to
// authtoken_override_time, which keeps expiry checks independent of the real time.
const char kPass[] = "Sesame-Pass-7f3a91";
const char kUser[] = "alice";
const uint32_t kUv = 0x1234;
const int64_t kNow = 1700000000;

// Arguments of one make or approve call.
struct Req {
    // The defaults describe a valid upload request, so a test changes just the field it is about.
    // The two paths differ in form on purpose: one is relative, the other has leading and trailing
    // slashes.
    std::vector<std::string> paths = {"a", "/b/c/"};
    // user, pass and realm are borrowed pointers. A test that points one at a std::string must
    // keep that string alive until the last make or approve call that uses the Req.
    const char *user = kUser;
    const char *pass = kPass;
    int hash = AUTHTOKEN_HASH_SHA1;
    int key_size = 16;
    int compress = 0;
    const char *realm = nullptr;
    uint32_t uv = kUv;
    uint64_t life = 3600;
    int action = AUTHTOKEN_ACTION_UPLOAD;
};

// Builds the null-terminated pointer array the C interface expects. The pointers refer into the
// strings of paths, so that vector must outlive the result and stay unmodified while it is in use.
std::vector<const char *> argv_of(const std::vector<std::string> &paths) {
    std::vector<const char *> v;
    for (const auto &p : paths)
        v.push_back(p.c_str());
    v.push_back(nullptr);
    return v;
}

// Returns the token, or an empty string when the library reports failure by returning 0. The
// 131072-byte buffer leaves room for the base64 form of a 64 KiB path list, about 87 KiB, so the
// long-list test is not refused merely for lack of output space.
std::string make(const Req &r, int64_t now = kNow) {
    std::vector<char> out(1 << 17);
    auto argv = argv_of(r.paths);
    authtoken_override_time(now);
    size_t n =
        authtoken_generate_token_ex(argv.data(), r.user, r.pass, r.hash, r.key_size, r.compress,
                                    r.realm, r.uv, r.life, r.action, out.data(), out.size());
    return n ? std::string(out.data(), n) : std::string();
}

// Returns the library's verdict, 1 for approved and 0 for refused. The clock is set again here, so
// a token can be made at one time and approved at another. The compress and life fields of r are
// not passed on, since they matter when making a token.
int approve(const std::string &token, const Req &r, int64_t now = kNow) {
    auto argv = argv_of(r.paths);
    authtoken_override_time(now);
    return authtoken_approve_token_ex(token.c_str(), argv.data(), r.user, r.pass, r.hash,
                                      r.key_size, r.realm, r.uv, r.action);
}

// The caller's action that a token made for |action| serves in a plain
// transfer (the node sees the opposite direction).
int mirror(int action) {
    // Swaps 0 with 1 and 2 with 3; any other value gives 4, which pairs with itself. For example,
    // a token made for upload (1) is approved with a caller action of download (0).
    return action == 0 ? 1 : action == 1 ? 0 : action == 2 ? 3 : action == 3 ? 2 : 4;
}

// Encrypts |plain| (padded here) under kPass and wraps it in the envelope.
std::string seal(const std::string &header, std::vector<uint8_t> plain) {
    // Zero padding fills the last 16-byte cipher block, and a length that is already a multiple of
    // 16 gets no extra block. For example, 26 bytes of plaintext become 32.
    while (plain.size() % 16)
        plain.push_back(0);
    uint8_t key[32];
    // These checks are EXPECT rather than ASSERT because the fatal form needs a function that
    // returns void. After a failure here the function still runs on and returns a token.
    EXPECT_EQ(_build_crypto_key(kPass, key), 0);
    EXPECT_EQ(_authtoken_crypt(1, key, 16, plain.data(), plain.size(), nullptr), 0);
    std::vector<char> b64(plain.size() * 2 + 8);
    EXPECT_EQ(zv_str_buf_to_base64url(plain.data(), plain.size(), b64.data(), b64.size()), 0);
    // The footer is the header reversed, so "ATV7_" closes with "_7VTA". A sealed token therefore
    // passes the mirror check, and a refusal has to come from what lies inside.
    std::string footer(header.rbegin(), header.rend());
    return header + b64.data() + footer;
}

// Appends the most significant byte first, with shifts of 24, 16, 8 and 0. The value 0x1234
// becomes the bytes 00 00 12 34.
void be32(std::vector<uint8_t> *v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8)
        v->push_back((uint8_t)(x >> s));
}

// Plaintext of a single-style token with letter |letter| and |version|:
// optional mask and SHA-1 file block for V, then the fixed fields and the
// check value. |corrupt_check| flips one bit of the check value.
std::vector<uint8_t> plaintext(char letter, int version, uint16_t mask, bool corrupt_check,
                               const std::vector<std::string> &paths = {"a"}) {
    // For V with the user "alice", the layout is version at byte 0, mask at 1 to 2, file block at
    // 3 to 6, user value at 7 to 10, action at 11, expiry at 12 to 15, user and NUL at 16 to 21,
    // check value at 22 to 25. Other letters leave out the mask and file block, so the later
    // fields start six bytes earlier.
    std::vector<uint8_t> p;
    // The check value of a non-V token is computed with a zero version byte; the real version is
    // written in at the end. Storing it here would change the hash.
    p.push_back(letter == 'V' ? (uint8_t)version : 0);
    if (letter == 'V') {
        p.push_back(0);
        p.push_back(0);
        std::string list;
        char buf[AUTHTOKEN_PATH_SIZE];
        for (const auto &path : paths) {
            EXPECT_EQ(_authtoken_rooted_path(path.c_str(), buf, 1), 0);
            // The length includes the NUL, so each path ends in its own terminator. The further
            // NUL added after the loop ends the list, and both kinds are part of the hashed bytes.
            list.append(buf, strlen(buf) + 1);
        }
        list.push_back(0);
        uint8_t block[4];
        EXPECT_EQ(_authtoken_hash_memory(1, list.data(), list.size(), block), 0);
        p.insert(p.end(), block, block + 4);
    }
    be32(&p, kUv);
    p.push_back(AUTHTOKEN_ACTION_UPLOAD);
    be32(&p, (uint32_t)(kNow + 3600));
    // sizeof counts the terminating NUL, so the user name goes in as a C string of six bytes.
    p.insert(p.end(), kUser, kUser + sizeof(kUser));
    uint8_t check[4];
    EXPECT_EQ(_authtoken_hash_memory(letter == 'V' ? 1 : 4, p.data(), p.size(), check), 0);
    // The bit is flipped after hashing and before the value is appended, so every other field
    // stays valid and the check value alone is wrong.
    if (corrupt_check)
        check[0] ^= 1;
    p.insert(p.end(), check, check + 4);
    // The mask bytes were zero while the check value was computed and are filled in afterwards. A
    // test can thus pass a wrong mask and still have a matching check value, which lets the mask
    // test itself be reached.
    if (letter == 'V') {
        p[1] = (uint8_t)(mask >> 8);
        p[2] = (uint8_t)mask;
    } else {
        p[0] = (uint8_t)version;
    }
    return p;
}

class AuthtokenTest : public ::testing::Test {
protected:
    // g_dbg_level is a global that NeverLogsPassPhraseOrKey raises. Resetting it before and after
    // each test keeps that level from leaking into others, even when a test ends early on a failed
    // ASSERT.
    void SetUp() override { g_dbg_level = 0; }
    void TearDown() override { g_dbg_level = 0; }
};

// Makes a token for each storage form and action, checks the version digit at both ends, then
// approves it with the mirrored action. The digit shows which form the library picked: 7 and 6 for
// the SHA-1 and MD5 hashes, 4 for a compressed list, 5 for a plain one.
TEST_F(AuthtokenTest, RoundTripForEachVersion) {
    struct Case {
        const char *name;
        int hash;
        int compress;
        std::vector<std::string> paths;
        char digit;
    };
    std::vector<std::string> many;
    // Forty similar paths give repetitive text that is worth compressing, which leads to digit 4.
    // The single path "x" with the same hash type stays plain and gives digit 5.
    for (int i = 0; i < 40; i++)
        many.push_back("/data/projects/alpha/file-" + std::to_string(i) + ".bin");
    const Case cases[] = {
        {"sha1", AUTHTOKEN_HASH_SHA1, 0, {"a", "/b/c/"}, '7'},
        {"md5", AUTHTOKEN_HASH_MD5, 0, {"a", "/b/c/"}, '6'},
        {"compressed", AUTHTOKEN_HASH_LIST, 0, many, '4'},
        {"compress flag forces list", AUTHTOKEN_HASH_SHA1, 1, many, '4'},
        {"plain single path", AUTHTOKEN_HASH_LIST, 0, {"x"}, '5'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int action = 0; action <= 4; action++) {
            SCOPED_TRACE(action);
            Req r;
            r.hash = c.hash;
            r.compress = c.compress;
            r.paths = c.paths;
            r.action = action;
            // Odd actions carry a realm and even ones none, so both forms are covered without
            // another loop. The approving request is copied from r and so has the same realm.
            r.realm = action % 2 ? "realm1" : nullptr;
            std::string t = make(r);
            ASSERT_FALSE(t.empty());
            EXPECT_EQ(t.substr(0, 5), std::string("ATV") + c.digit + "_");
            EXPECT_EQ(t.substr(t.size() - 5), std::string("_") + c.digit + "VTA");
            Req a = r;
            a.action = mirror(action);
            a.compress = 0;
            EXPECT_EQ(approve(t, a), 1);
        }
    }
}

TEST_F(AuthtokenTest, ActionMatrix) {
    // allowed[token action][caller action]
    const int allowed[5][5] = {
        {0, 1, 0, 0, 0}, // download token serves an upload attempt
        {1, 0, 0, 0, 0}, // upload token serves a download attempt
        {0, 1, 0, 1, 0}, // sync-pull serves upload and sync-push
        {1, 0, 1, 0, 0}, // sync-push serves download and sync-pull
        {1, 1, 1, 1, 1}, // sync-bidi serves everything
    };
    // Tries all 25 pairs of token action and caller action against the table. The request is
    // otherwise identical on both sides, so a refusal can be put down to the action.
    for (int ta = 0; ta < 5; ta++) {
        Req r;
        r.action = ta;
        std::string t = make(r);
        ASSERT_FALSE(t.empty());
        for (int ca = 0; ca < 5; ca++) {
            Req a = r;
            a.action = ca;
            EXPECT_EQ(approve(t, a), allowed[ta][ca]) << "token " << ta << " caller " << ca;
        }
        // A caller action the library does not know grants nothing.
        for (int unknown : {-1, 5, 99}) {
            // This runs for the sync-bidi token too: a token that serves all five known actions
            // must still refuse a number outside 0 to 4.
            Req a = r;
            a.action = unknown;
            EXPECT_EQ(approve(t, a), 0) << "token " << ta << " caller " << unknown;
        }
    }
    Req bad;
    // The same limit holds when making a token: action 5 yields no token at all, not one that
    // approval would later turn down.
    bad.action = 5;
    EXPECT_EQ(make(bad), "");
}

TEST_F(AuthtokenTest, PathOrderAndMembership) {
    struct Case {
        int hash;
        std::vector<std::string> made;
        std::vector<std::string> asked;
        int expect;
    };
    // A list token stores the paths, so a request may reorder them or name just some, but one
    // unknown path refuses the whole request. A hash token stores a digest of the full sequence,
    // so reordering or leaving out a path fails. Spelling is normalised first: "/a/" and "./b"
    // match "a" and "b".
    const Case cases[] = {
        {AUTHTOKEN_HASH_LIST, {"a", "b"}, {"b", "a"}, 1},
        {AUTHTOKEN_HASH_LIST, {"a", "b"}, {"/b/"}, 1},
        {AUTHTOKEN_HASH_LIST, {"a", "b"}, {"a", "c"}, 0},
        {AUTHTOKEN_HASH_SHA1, {"a", "b"}, {"b", "a"}, 0},
        {AUTHTOKEN_HASH_SHA1, {"a", "b"}, {"a"}, 0},
        {AUTHTOKEN_HASH_SHA1, {"a", "b"}, {"/a/", "./b"}, 1},
        {AUTHTOKEN_HASH_MD5, {"a", "b"}, {"b", "a"}, 0},
    };
    for (const auto &c : cases) {
        Req r;
        r.hash = c.hash;
        r.paths = c.made;
        std::string t = make(r);
        ASSERT_FALSE(t.empty());
        Req a = r;
        a.action = AUTHTOKEN_ACTION_DOWNLOAD;
        a.paths = c.asked;
        EXPECT_EQ(approve(t, a), c.expect) << t.substr(0, 5) << " asked " << c.asked[0];
    }
}

TEST_F(AuthtokenTest, ExpiryBoundaryAndYear2038) {
    // The second start time is above 2147483647, the largest signed 32-bit value, so an expiry
    // handled as signed would turn negative and fail here.
    for (int64_t made_at : {kNow, (int64_t)2200000000LL /* 2039 */}) {
        Req r;
        r.life = 100;
        std::string t = make(r, made_at);
        ASSERT_FALSE(t.empty());
        Req a = r;
        a.action = AUTHTOKEN_ACTION_DOWNLOAD;
        // The expiry second itself is still valid. With a life of 100, a token made at 1700000000
        // is approved at 1700000100 and refused at 1700000101.
        EXPECT_EQ(approve(t, a, made_at + 100), 1) << made_at;
        EXPECT_EQ(approve(t, a, made_at + 101), 0) << made_at;
    }
    // An expiry the 32-bit field cannot hold is refused, not wrapped.
    Req r;
    // 4200000000 plus 300000000 is 4500000000, above the unsigned 32-bit limit of 4294967295.
    // Wrapped, it would give an expiry in the past.
    r.life = 300000000;
    EXPECT_EQ(make(r, 4200000000LL), "");
}

TEST_F(AuthtokenTest, RefusesTamperedAndMismatchedTokens) {
    Req r;
    std::string t = make(r);
    ASSERT_FALSE(t.empty());
    Req ok = r;
    ok.action = AUTHTOKEN_ACTION_DOWNLOAD;
    // The untouched token must be approved first; otherwise the refusals below would prove nothing
    // about the changes made to it.
    ASSERT_EQ(approve(t, ok), 1);

    std::string footer_digit = t;
    // The token ends in "_7VTA", so the fourth character from the end is the version digit.
    // Changing it there alone makes header and footer disagree.
    footer_digit[footer_digit.size() - 4] = '6';
    std::string body = t;
    // Index 20 lies past the five-character header. Choosing between A and B guarantees a real
    // change whatever stood there, and both are valid base64url characters, so the text still
    // decodes.
    body[20] = body[20] == 'A' ? 'B' : 'A';
    std::string letter = t;
    letter[2] = 'Q';
    // The letter is replaced at both ends so the footer still mirrors the header. The refusal then
    // comes from the unknown letter and not from a mismatch.
    letter[letter.size() - 3] = 'Q';

    zvtest::LogCapture logs;
    struct Case {
        const char *name;
        std::string token;
        Req req;
        const char *message;
    };
    // Each copy starts from the request that was just approved and has one field changed below, so
    // each refusal has a single cause.
    Req wrong_pass = ok, wrong_user = ok, wrong_realm = ok, wrong_uv = ok, no_pass = ok;
    wrong_pass.pass = "other pass";
    wrong_user.user = "bob";
    wrong_realm.realm = "elsewhere";
    wrong_uv.uv = kUv + 1;
    no_pass.pass = nullptr;
    const Case cases[] = {
        {"footer digit", footer_digit, ok, "malformed header and/or footer"},
        {"kind letter", letter, ok, "malformed header and/or footer"},
        {"body changed", body, ok, "Token approval:  "},
        {"cut short", t.substr(0, 40) + t.substr(t.size() - 5), ok, ""},
        {"star form", "*", ok, "is too short to be valid"},
        {"star head", "*H", ok, "is too short to be valid"},
        {"wrong pass phrase", t, wrong_pass, "Unable to interpret token"},
        {"wrong user", t, wrong_user, "doesn't match the user name supplied (bob)"},
        {"wrong realm", t, wrong_realm, "doesn't match the user name supplied"},
        {"wrong user value", t, wrong_uv, "doesn't match local user value"},
        {"no pass phrase", t, no_pass, "lack of encryption key for user alice"},
    };
    for (const auto &c : cases) {
        logs.clear();
        EXPECT_EQ(approve(c.token, c.req), 0) << c.name;
        // The log text is checked as well as the result, because 0 alone would not show whether
        // the intended check refused the token.
        EXPECT_GE(logs.count(c.message), 1u) << c.name;
    }
    // No path list at all is the chunked approver's business.
    EXPECT_EQ(authtoken_approve_token_ex(t.c_str(), nullptr, kUser, kPass, 1, 16, nullptr, kUv, 0),
              0);
    EXPECT_EQ(logs.count("Single token passed to chunked token approver"), 1u);
}

// Seals hand-built plaintexts under the right key, so decryption succeeds and the checks on the
// contents are exercised. The request asks for the path "a", which is also the default path of
// plaintext().
TEST_F(AuthtokenTest, CraftedPlaintexts) {
    zvtest::LogCapture logs;
    Req ok;
    ok.action = AUTHTOKEN_ACTION_DOWNLOAD;
    ok.paths = {"a"};
    struct Case {
        const char *name;
        std::string token;
        int expect;
        const char *message;
    };
    const Case cases[] = {
        {"well formed", seal("ATV7_", plaintext('V', 7, 0x007E, false)), 1, ""},
        {"field mask", seal("ATV7_", plaintext('V', 7, 0x00FF, false)), 0,
         "Invalid field mask (0xFF, should be 0x7E)"},
        {"check value", seal("ATV7_", plaintext('V', 7, 0x007E, true)), 0,
         "Token approval:  Token corrupted"},
        {"envelope says another version", seal("ATV6_", plaintext('V', 7, 0x007E, false)), 0,
         "bad version (#7)"},
        {"path-free kind B", seal("ATB4_", plaintext('B', 4, 0, false)), 1, ""},
        {"kind B check value", seal("ATB4_", plaintext('B', 4, 0, true)), 0, "Token corrupted"},
        {"truncated plaintext", seal("ATV7_", std::vector<uint8_t>{7, 0, 0x7E, 1, 2, 3}), 0,
         "Token corrupted"},
    };
    for (const auto &c : cases) {
        logs.clear();
        EXPECT_EQ(approve(c.token, ok), c.expect) << c.name;
        // The well-formed cases have an empty message and are judged by the result alone.
        if (*c.message) {
            EXPECT_GE(logs.count(c.message), 1u) << c.name;
        }
    }
}

// A hash type other than MD5, SHA-1 or list gives no way to compare paths, so approval must refuse
// even though the key, user and time all match.
TEST_F(AuthtokenTest, RefusesHashTypesThatCannotCheck) {
    Req r;
    r.hash = AUTHTOKEN_HASH_MD5;
    std::string t = make(r);
    ASSERT_FALSE(t.empty());
    zvtest::LogCapture logs;
    for (int hash : {0, 3, 5, -1}) {
        Req a = r;
        a.action = AUTHTOKEN_ACTION_DOWNLOAD;
        a.hash = hash;
        EXPECT_EQ(approve(t, a), 0) << hash;
    }
    // Four types are tried but three messages are enough, so one of them may be turned down for
    // another stated reason.
    EXPECT_GE(logs.count("cannot check the token's file list"), 3u);
    // Nor can a token be made with them.
    for (int hash : {0, 3, 5}) {
        Req m = r;
        m.hash = hash;
        EXPECT_EQ(make(m), "") << hash;
    }
}

TEST_F(AuthtokenTest, LongPathListsAreRefusedNotCut) {
    // 40 paths of 2000 characters compile to about 80 KiB: beyond 64 KiB.
    std::vector<std::string> leading;
    // Each path is about 1,993 characters, so these twenty take roughly 40,000 bytes and fit in 64
    // KiB, while all forty do not. The second twenty use capital letters, so they differ from
    // every path here.
    for (int i = 0; i < 20; i++)
        leading.push_back("/" + std::string(1990, (char)('a' + i)) + std::to_string(i));
    std::vector<std::string> all = leading;
    for (int i = 0; i < 20; i++)
        all.push_back("/" + std::string(1990, (char)('A' + i)) + std::to_string(i));

    for (int hash : {AUTHTOKEN_HASH_SHA1, AUTHTOKEN_HASH_MD5, AUTHTOKEN_HASH_LIST}) {
        Req r;
        r.hash = hash;
        r.paths = all;
        EXPECT_EQ(make(r), "") << "made over the limit, hash " << hash;

        r.paths = leading;
        std::string t = make(r);
        ASSERT_FALSE(t.empty()) << hash;
        Req a = r;
        a.action = AUTHTOKEN_ACTION_DOWNLOAD;
        EXPECT_EQ(approve(t, a), 1) << hash;
        a.paths = all; // sealed paths first, then more than the token can hold
        // If an overlong request were cut or judged by its first part, the extra paths would be
        // granted along with the sealed ones.
        EXPECT_EQ(approve(t, a), 0) << "approved beyond the sealed list, hash " << hash;
    }
    Req r;
    // With its slash this path has 2048 characters. It is refused for its own length, as the list
    // as a whole is far below 64 KiB.
    r.paths = {"/" + std::string(2047, 'x')};
    EXPECT_EQ(make(r), "");
}

TEST_F(AuthtokenTest, CommaListSplitting) {
    struct Case {
        const char *list;
        std::vector<std::string> pieces;
    };
    // A comma separates, "|," stands for a literal comma and "||" for a literal bar. A bar at the
    // very end stays as it is, two commas in a row give an empty piece, and an empty list gives no
    // pieces.
    const Case cases[] = {
        {"a,b", {"a", "b"}}, {"a|,b", {"a,b"}},        {"a||b,c", {"a|b", "c"}},
        {"end|", {"end|"}},  {"a,,b", {"a", "", "b"}}, {"", {}},
    };
    for (const auto &c : cases) {
        // The splitter takes a writable buffer, so the literal is copied first.
        std::string text = c.list;
        char *array[8];
        size_t count = 0;
        ASSERT_EQ(authoken_split_old_path(text.data(), array, 8, &count), 0) << c.list;
        ASSERT_EQ(count, c.pieces.size()) << c.list;
        for (size_t i = 0; i < count; i++)
            EXPECT_EQ(array[i], c.pieces[i]) << c.list;
        // The array is null-terminated, so it needs one slot more than there are pieces.
        EXPECT_EQ(array[count], nullptr);
    }
    // Appends after what the array already holds; too small changes nothing.
    std::string text = "x,y,z";
    char first[] = "w";
    // One slot is already used. Adding x, y and z plus the closing null would need five of the
    // four slots, so the call fails and count stays 1. Adding x and y needs exactly four.
    char *array[4] = {first, nullptr, nullptr, nullptr};
    size_t count = 1;
    EXPECT_EQ(authoken_split_old_path(text.data(), array, 4, &count), EBUFFER);
    EXPECT_EQ(count, 1u);
    std::string two = "x,y";
    EXPECT_EQ(authoken_split_old_path(two.data(), array, 4, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(array[2], "y");
}

TEST_F(AuthtokenTest, CommaListTokens) {
    std::vector<char> out(4096);
    authtoken_override_time(kNow);
    size_t n = authtoken_generate_token("a|,b,c", kUser, kPass, AUTHTOKEN_HASH_LIST, 16, "r", kUv,
                                        60, AUTHTOKEN_ACTION_DOWNLOAD, out.data(), out.size());
    ASSERT_GT(n, 0u);
    std::string t(out.data(), n);
    struct Case {
        const char *asked;
        int expect;
    };
    // The token holds two paths, "a,b" and "c". Asking for "a,b" without the bar means the
    // separate paths a and b, neither of which was sealed.
    const Case cases[] = {{"c,a|,b", 1}, {"a,b", 0}, {"c", 1}, {"d", 0}};
    for (const auto &c : cases) {
        authtoken_override_time(kNow);
        EXPECT_EQ(authtoken_approve_token(t.c_str(), c.asked, kUser, kPass, AUTHTOKEN_HASH_LIST, 16,
                                          "r", kUv, AUTHTOKEN_ACTION_UPLOAD),
                  c.expect)
            << c.asked;
    }
    // More paths than a list may hold.
    std::string huge;
    // With the final piece added below, the list has 16384 paths.
    for (int i = 0; i < 16383; i++)
        huge += "p,";
    huge += "p";
    zvtest::LogCapture logs;
    EXPECT_EQ(authtoken_generate_token(huge.c_str(), kUser, kPass, AUTHTOKEN_HASH_SHA1, 16, nullptr,
                                       kUv, 60, 0, out.data(), out.size()),
              0u);
    EXPECT_EQ(authtoken_approve_token(t.c_str(), huge.c_str(), kUser, kPass, AUTHTOKEN_HASH_LIST,
                                      16, "r", kUv, AUTHTOKEN_ACTION_UPLOAD),
              0);
    // One message comes from making and one from approving, which shows that both calls split the
    // list under the same limit.
    EXPECT_EQ(logs.count("Token legacy split:  Path list is too complex"), 2u);
}

TEST_F(AuthtokenTest, OutputAndKeySizeLimits) {
    Req r;
    std::string t = make(r);
    ASSERT_FALSE(t.empty());
    auto argv = argv_of(r.paths);
    // The extra byte is for the terminating NUL, which the returned length leaves out. A buffer of
    // exactly t.size() bytes is therefore refused with 0 and not filled with a shortened token.
    std::vector<char> out(t.size() + 1);
    authtoken_override_time(kNow);
    // The literal arguments repeat the defaults of Req. Comparing with t works because the same
    // inputs and the same clock give the same token.
    EXPECT_EQ(authtoken_generate_token_ex(argv.data(), kUser, kPass, 1, 16, 0, nullptr, kUv, 3600,
                                          1, out.data(), out.size()),
              t.size());
    EXPECT_EQ(std::string(out.data()), t);
    std::vector<char> small(t.size());
    EXPECT_EQ(authtoken_generate_token_ex(argv.data(), kUser, kPass, 1, 16, 0, nullptr, kUv, 3600,
                                          1, small.data(), small.size()),
              0u);
    // 24- and 32-byte key sizes make the same token as 16 (AES-128 on the key's prefix).
    for (int ks : {24, 32}) {
        Req k = r;
        k.key_size = ks;
        EXPECT_EQ(make(k), t) << ks;
    }
    Req bad = r;
    bad.key_size = 20;
    EXPECT_EQ(make(bad), "");
    Req long_user = r;
    // name is a local variable because the Req keeps just a pointer to its characters.
    std::string name(300, 'u');
    long_user.user = name.c_str();
    EXPECT_EQ(make(long_user), "");
}

TEST_F(AuthtokenTest, NeverLogsPassPhraseOrKey) {
    uint8_t key[32];
    ASSERT_EQ(_build_crypto_key(kPass, key), 0);
    char hex[65], lower[65];
    ASSERT_EQ(zv_str_buf_to_base16(key, 16, hex, sizeof(hex)), 0);
    // The key text is searched for in upper and lower case because find() is case-sensitive.
    // Sixteen bytes give 32 digits, so the terminator goes at index 32.
    for (int i = 0; hex[i]; i++)
        lower[i] = (char)tolower(hex[i]);
    lower[32] = 0;

    zvtest::LogCapture logs;
    // Raising the level makes the library log more, which gives the search below more lines to
    // look through.
    g_dbg_level = 3;
    Req r;
    std::string t = make(r);
    ASSERT_FALSE(t.empty());
    Req a = r;
    a.action = AUTHTOKEN_ACTION_DOWNLOAD;
    EXPECT_EQ(approve(t, a), 1);
    // Mismatched keys both ways, a malformed token and a corrupted body.
    Req other = a;
    other.pass = "another phrase";
    EXPECT_EQ(approve(t, other), 0);
    std::string foreign = make(other);
    EXPECT_EQ(approve(foreign, a), 0);
    EXPECT_EQ(approve("ATV7_garbage_7VTA", a), 0);
    std::string body = t;
    body[30] = body[30] == 'x' ? 'y' : 'x';
    EXPECT_EQ(approve(body, a), 0);
    // Without this check the loop below would pass on an empty log.
    EXPECT_FALSE(logs.lines().empty());
    for (const auto &line : logs.lines()) {
        EXPECT_EQ(line.find(kPass), std::string::npos) << line;
        EXPECT_EQ(line.find("another phrase"), std::string::npos) << line;
        EXPECT_EQ(line.find(hex), std::string::npos) << line;
        EXPECT_EQ(line.find(lower), std::string::npos) << line;
        EXPECT_EQ(line.find(t), std::string::npos) << "whole token logged: " << line;
    }
}

TEST_F(AuthtokenTest, KeyCache) {
    uint8_t k1[32], k2[32];
    EXPECT_EQ(_build_crypto_key(nullptr, k1), EINVAL);
    // The counters are process-wide and other tests move them, so they are compared with values
    // read just before each step.
    uint64_t hits = g_key_cache_hits, misses = g_key_cache_misses;
    ASSERT_EQ(_build_crypto_key("cache-a", k1), 0);
    EXPECT_EQ(g_key_cache_misses, misses + 1);
    g_test_key_cache = 1;
    ASSERT_EQ(_build_crypto_key("cache-a", k2), 0);
    g_test_key_cache = 0;
    EXPECT_EQ(g_key_cache_hits, hits + 1);
    // This counter is compared with zero and not with an earlier reading, so no test that ran
    // before in the same process may have raised it.
    EXPECT_EQ(g_key_cache_failures, 0u);
    EXPECT_EQ(memcmp(k1, k2, 32), 0);

    // The empty pass phrase is derived like any other, and survives eviction
    // with the same key.
    uint8_t e1[32], e2[32];
    ASSERT_EQ(_build_crypto_key("", e1), 0);
    EXPECT_NE(memcmp(e1, k1, 32), 0);
    // Twenty other phrases must push the empty one out. A cache that held more entries than that
    // would still have it, and the miss expected next would be a hit.
    for (int i = 0; i < 20; i++) {
        std::string p = "evict-" + std::to_string(i);
        ASSERT_EQ(_build_crypto_key(p.c_str(), k2), 0);
    }
    misses = g_key_cache_misses;
    ASSERT_EQ(_build_crypto_key("", e2), 0);
    EXPECT_EQ(g_key_cache_misses, misses + 1);
    EXPECT_EQ(memcmp(e1, e2, 32), 0);

    // Least recently used goes first: "keep" is touched while others cycle.
    ASSERT_EQ(_build_crypto_key("keep", k1), 0);
    for (int i = 0; i < 30; i++) {
        std::string p = "cycle-" + std::to_string(i);
        ASSERT_EQ(_build_crypto_key(p.c_str(), k2), 0);
        // Touching "keep" after each new phrase makes it the most recently used entry every time.
        // Eviction by age of insertion would have dropped it during the 30 rounds.
        ASSERT_EQ(_build_crypto_key("keep", k2), 0);
    }
    hits = g_key_cache_hits;
    ASSERT_EQ(_build_crypto_key("keep", k2), 0);
    EXPECT_EQ(g_key_cache_hits, hits + 1);

    // Pass phrases of 256 characters or more are derived but never cached.
    std::string long_pass(256, 'p');
    ASSERT_EQ(_build_crypto_key(long_pass.c_str(), k1), 0);
    misses = g_key_cache_misses;
    // A second derivation of the same phrase counts as a miss again, which shows that the first
    // one was not stored, while the key comes out the same.
    ASSERT_EQ(_build_crypto_key(long_pass.c_str(), k2), 0);
    EXPECT_EQ(g_key_cache_misses, misses + 1);
    EXPECT_EQ(memcmp(k1, k2, 32), 0);
}

TEST_F(AuthtokenTest, ConcurrentFirstUseOfTheKeyCache) {
    // Every thread's first call races to create the cache lock.
    const int kThreads = 8;
    uint8_t keys[kThreads][32];
    int rcs[kThreads];
    std::vector<std::thread> threads;
    // Each thread writes to its own slots of keys and rcs, so the test itself needs no lock. The
    // index is captured by value because the loop variable changes while the threads run.
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back(
            [&, i] { rcs[i] = _build_crypto_key(i % 2 ? "race-a" : "race-b", keys[i]); });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(rcs[i], 0);
        // Even indexes use "race-b" and odd ones "race-a", so entries 0 and 1 serve as the
        // reference for each phrase.
        EXPECT_EQ(memcmp(keys[i], keys[i % 2], 32), 0) << i;
    }
    EXPECT_NE(memcmp(keys[0], keys[1], 32), 0);
}

TEST_F(AuthtokenTest, PathBuffer) {
    EXPECT_EQ(authtoken_generate_token_static(kUser, kPass, 1, 16, 0, nullptr, kUv, 60, 0, nullptr),
              nullptr);
    authtoken_path_buffer_t *b = authtoken_get_buffer();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(authtoken_push_path(b, "a"), 0);
    EXPECT_EQ(authtoken_push_path(b, "/b/c"), 0);
    authtoken_override_time(kNow);
    const char *t = authtoken_generate_token_static(kUser, kPass, 1, 16, 0, nullptr, kUv, 60,
                                                    AUTHTOKEN_ACTION_UPLOAD, b);
    // The returned pointer is the buffer's own token field, so it must not be used after the
    // buffer is released.
    ASSERT_EQ(t, b->token);
    Req a;
    a.paths = {"a", "/b/c"};
    a.action = AUTHTOKEN_ACTION_DOWNLOAD;
    EXPECT_EQ(approve(t, a), 1);
    // A failure with a valid buffer gives the text "!", while a null buffer gives a null pointer.
    // Callers have to tell the two apart.
    EXPECT_STREQ(authtoken_generate_token_static(kUser, nullptr, 1, 16, 0, nullptr, kUv, 60, 0, b),
                 "!");
    authtoken_release_buffer(b);

    // Slot and text limits.
    b = authtoken_get_buffer();
    ASSERT_NE(b, nullptr);
    // One slot fewer than AUTHTOKEN_PATH_SLOTS can be filled. The next push returns 1, the code
    // for no free slot.
    for (int i = 0; i < AUTHTOKEN_PATH_SLOTS - 1; i++)
        ASSERT_EQ(authtoken_push_path(b, "p"), 0) << i;
    EXPECT_EQ(authtoken_push_path(b, "p"), 1);
    authtoken_release_buffer(b);
    b = authtoken_get_buffer();
    // One string of half the text size fits with its NUL. Two of them exceed the space by their
    // terminators, so the second push returns 2 and leaves path_count at 1.
    std::string big(AUTHTOKEN_PATH_TEXT_SIZE / 2, 'x');
    EXPECT_EQ(authtoken_push_path(b, big.c_str()), 0);
    EXPECT_EQ(authtoken_push_path(b, big.c_str()), 2);
    EXPECT_EQ(b->path_count, 1u);
    authtoken_release_buffer(b);
}

TEST_F(AuthtokenTest, OldMultiChunkTokens) {
    std::vector<std::string> paths = {"one", "two", "three", "four", "five"};
    auto argv = argv_of(paths);
    std::vector<char> out(8192);
    authtoken_override_time(kNow);
    size_t n = authtoken_generate_token_multiple(argv.data(), kUser, kPass, AUTHTOKEN_HASH_SHA1, 16,
                                                 0, nullptr, kUv, 60, AUTHTOKEN_ACTION_UPLOAD, 64,
                                                 2, 64, 2, out.data(), out.size());
    ASSERT_GT(n, 0u);
    std::string t(out.data(), n);
    EXPECT_EQ(t.substr(0, 5), "ATM7_");

    zvtest::LogCapture logs;
    Req a;
    a.action = AUTHTOKEN_ACTION_DOWNLOAD;
    // The letter M marks a chunked token, which the single-token approver must refuse with its own
    // message, whatever paths are asked for.
    EXPECT_EQ(approve(t, a), 0);
    EXPECT_EQ(logs.count("Chunked token passed to single token approver.  Denied."), 1u);

    // Chunked tokens are approved in steps: open reads the limits of the first chunk into the
    // handle, each file is added, and close gives the verdict and sets the handle to null. That
    // null is also what the failed open further down is checked against.
    authtoken_multi_handle_t *h = nullptr;
    authtoken_override_time(kNow);
    EXPECT_EQ(authtoken_open_token(t.c_str(), kUser, kPass, AUTHTOKEN_HASH_SHA1, 16, nullptr, kUv,
                                   AUTHTOKEN_ACTION_DOWNLOAD, &h),
              0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->first_capacity, 64);
    EXPECT_EQ(h->first_count, 2);
    EXPECT_EQ(h->later_count, 2);
    EXPECT_EQ(authtoken_token_add_file(h, "one"), 0);
    EXPECT_EQ(h->paths_added, 1);
    EXPECT_EQ(h->fill, 6u); // "/one/" and its NUL
    EXPECT_EQ(authtoken_close_token(&h), 1);
    EXPECT_EQ(h, nullptr);

    // Opening with the wrong key leaves the handle alone.
    authtoken_open_token(t.c_str(), kUser, "wrong", AUTHTOKEN_HASH_SHA1, 16, nullptr, kUv,
                         AUTHTOKEN_ACTION_DOWNLOAD, &h);
    EXPECT_EQ(h, nullptr);

    // A first chunk too small for its list is not made.
    authtoken_override_time(kNow);
    // The first chunk may hold 6 bytes but is asked to take five paths. "/one/" with its NUL
    // already uses all six, so the call returns 0.
    EXPECT_EQ(authtoken_generate_token_multiple(argv.data(), kUser, kPass, AUTHTOKEN_HASH_LIST, 16,
                                                1, nullptr, kUv, 60, 1, 6, 5, 64, 2, out.data(),
                                                out.size()),
              0u);
    // An infinite first step makes the second unreachable: logged, still made.
    logs.clear();
    authtoken_override_time(kNow);
    EXPECT_GT(authtoken_generate_token_multiple(argv.data(), kUser, kPass, AUTHTOKEN_HASH_SHA1, 16,
                                                0, nullptr, kUv, 60, 1, -1, 0xFFFF, 64, 2,
                                                out.data(), out.size()),
              0u);
    EXPECT_EQ(logs.count("Initial chunking step is infinite"), 1u);
}

TEST_F(AuthtokenTest, ActionNamesAndEnvelopeMirror) {
    // The position in this array is the action number. Numbers outside it give "unknown" and not a
    // null pointer, so the result can be printed directly.
    const char *names[] = {"download", "upload", "sync-pull", "sync-push", "sync-bidi"};
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(authtoken_action_name(i), names[i]);
    EXPECT_STREQ(authtoken_action_name(5), "unknown");
    EXPECT_STREQ(authtoken_action_name(-1), "unknown");
    // Just the five characters at each end are compared, in reverse order; the middle need not
    // mirror, as "xyz" shows. The ZVC1 case shows that the letters themselves are not checked
    // here, so a caller must test the prefix separately.
    EXPECT_EQ(_authtoken_footer_mirrors("ATV7_xyz_7VTA", 13), 1);
    EXPECT_EQ(_authtoken_footer_mirrors("ATV7_xyz_6VTA", 13), 0);
    EXPECT_EQ(_authtoken_footer_mirrors("ZVC1_xyzw_1CVZ", 14), 1);
}

} // namespace

// Transfer-token checks against tokens made by the token layer under a real user configuration.
#include "vrel_token.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "authtoken.h"
#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel_conf.h"
#include "zv_errors.h"

namespace {

// SetUp writes this same key into the configuration. SingleTokens signs tokens with it directly
// while validation works from the user options, so a key that differed between the two would make
// good tokens fail.
const char kKey[] = "token-key-of-the-node";
const char kUser[] = "ann";

// Every fixture test gets a fresh configuration and option set. master() and validate() share the
// user, the "/dst" base and uos_, so a token built by one can be checked by the other.
class VrelToken : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(zv_uac_initialize(), 0);
        // The text is kept in a member, so the buffer handed to conf_init stays alive until after
        // TearDown, whether or not the configuration keeps pointers into it.
        text_ = std::string("<CONF version=\"2\"><default><authorization><token><encryption_key>") +
                kKey + "</encryption_key></token></authorization></default></CONF>";
        ASSERT_EQ(0, conf_init(text_.c_str(), nullptr));
        uos_ = conf_uos_acquire();
        ASSERT_NE(nullptr, uos_);
    }
    void TearDown() override {
        // Teardown undoes SetUp in reverse order, giving back the option set while the
        // configuration still exists. It also runs after a failed assertion in SetUp, when uos_
        // can still be null.
        conf_uos_release(uos_);
        conf_fini();
        zv_uac_deinitialize();
    }
    /* A master token for |paths| (download) with per-chunk byte |budget| (0: one chunk). */
    std::string master(const std::vector<const char *> &paths, size_t budget = 0,
                       uint32_t flags = VREL_TOKEN_F_PATHS) {
        size_t budgets[] = {budget, 0};
        char *token = nullptr;
        // The buffer size is not passed along with reason, so the array has to be
        // VREL_TOKEN_REASON_SIZE long.
        char reason[VREL_TOKEN_REASON_SIZE] = "";
        int rc =
            vrel_build_token(paths.data(), static_cast<uint32_t>(paths.size()), "/dst", flags,
                             budget != 0 ? budgets : nullptr, nullptr, uos_, &token, kUser, reason);
        // A fatal assertion cannot be used in a function that returns a value. A failed build
        // therefore returns an empty string, which callers test before they go on.
        EXPECT_EQ(0, rc) << reason;
        std::string text = token != nullptr ? token : "";
        // The caller owns the built token and frees it, here after its text has been copied.
        free(token);
        return text;
    }
    int validate(const std::vector<const char *> &paths, const std::string &token,
                 vrel_token_validator_t *v, std::string *why, uint32_t flags = VREL_TOKEN_F_PATHS) {
        char reason[VREL_TOKEN_REASON_SIZE] = "";
        int rc = vrel_validate_token(paths.data(), static_cast<uint32_t>(paths.size()), "/dst",
                                     flags, nullptr, uos_, token.c_str(), kUser, v, reason);
        // The reason is copied on success too, so why never keeps the text of an earlier call.
        if (why != nullptr)
            *why = reason;
        return rc;
    }
    std::string text_;
    zv_uac_user_option_set_t *uos_ = nullptr;
};

/* The texts of a built path set. */
std::vector<std::string> texts(const char *buf) {
    std::vector<std::string> out;
    // The buffer starts with an array of pointers closed by a null one, and the texts follow it.
    // Copying them into strings lets the result outlive the buffer.
    for (const char *const *p = reinterpret_cast<const char *const *>(buf); *p != nullptr; p++)
        out.push_back(*p);
    return out;
}

} // namespace

TEST(VrelTokenPathSet, ShapesByFlags) {
    const char *pairs[] = {"s1", "d1", "s2", "d2", "s3", "d3"};
    struct Case {
        uint32_t flags;
        std::vector<std::string> set;
    };
    // PATHS with PAIRS reads the list as source and destination in turn and keeps the sources,
    // with BOTH adding the destinations. PATHS alone takes the list as it stands. PAIRS alone puts
    // the destinations below the base, and ALL adds the sources. With neither PATHS nor PAIRS the
    // base is the whole set.
    const Case cases[] = {
        {VREL_TOKEN_F_PATHS | VREL_TOKEN_F_PAIRS, {"s1", "s2", "s3"}},
        {VREL_TOKEN_F_PATHS | VREL_TOKEN_F_PAIRS | VREL_TOKEN_F_BOTH,
         {"s1", "d1", "s2", "d2", "s3", "d3"}},
        {VREL_TOKEN_F_PATHS, {"s1", "d1", "s2", "d2", "s3", "d3"}},
        {VREL_TOKEN_F_PAIRS, {"/base/d1", "/base/d2", "/base/d3"}},
        {VREL_TOKEN_F_PAIRS | VREL_TOKEN_F_ALL,
         {"/base/s1", "/base/d1", "/base/s2", "/base/d2", "/base/s3", "/base/d3"}},
        {0, {"/base"}},
        {VREL_TOKEN_F_ALL, {"/base"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        char buf[1024];
        uint32_t n = 0;
        const char *err = nullptr;
        // The 6 counts strings, not pairs: the first case turns six strings into three entries, so
        // n becomes 3. The fatal assertion keeps texts() from walking a buffer that was never
        // filled.
        ASSERT_EQ(0,
                  vrel_zv_build_path_set(buf, sizeof(buf), pairs, "/base", 6, &n, c.flags, &err));
        EXPECT_EQ(c.set.size(), n);
        EXPECT_EQ(c.set, texts(buf));
        EXPECT_EQ(nullptr, err);
    }
}

TEST(VrelTokenPathSet, Failures) {
    // The closing null is there to be counted: passing 3 instead of 2 below makes it a list entry,
    // which is refused.
    const char *paths[] = {"/a", "/b", nullptr};
    char buf[64];
    uint32_t n = 0;
    /* The pointer array alone does not fit. */
    const char *err = nullptr;
    // With 8-byte pointers, two entries and the closing null take 24 bytes, more than the 16
    // offered.
    EXPECT_EQ(EBUFFER,
              vrel_zv_build_path_set(buf, 16, paths, "/x", 2, &n, VREL_TOKEN_F_PATHS, &err));
    EXPECT_STREQ("source list overflow", err);
    /* The texts do not fit after the array; an error text already set stays. */
    err = "earlier";
    // Two texts of 40 characters take 82 bytes with their terminators, so they exceed the 64-byte
    // buffer even before the pointer array is counted.
    std::string longer(40, 'p');
    const char *big[] = {longer.c_str(), longer.c_str()};
    EXPECT_EQ(EBUFFER,
              vrel_zv_build_path_set(buf, sizeof(buf), big, "/x", 2, &n, VREL_TOKEN_F_PATHS, &err));
    EXPECT_STREQ("earlier", err);
    err = nullptr;
    EXPECT_EQ(EINVAL, vrel_zv_build_path_set(buf, sizeof(buf), paths, "/x", 3, &n,
                                             VREL_TOKEN_F_PATHS, &err));
    EXPECT_STREQ("invalid source list", err);
    err = nullptr;
    // With no flags the base is the only entry of the set, so a null base leaves nothing to build.
    EXPECT_EQ(EINVAL, vrel_zv_build_path_set(buf, sizeof(buf), paths, nullptr, 2, &n, 0, &err));
    EXPECT_STREQ("invalid source list", err);
}

TEST_F(VrelToken, MasterCoversExactlyItsPaths) {
    std::vector<const char *> paths = {"/data/a", "/data/b", "/data/c"};
    /* Small budgets give one chunk per path. */
    for (size_t budget : {size_t(0), size_t(16)}) {
        SCOPED_TRACE(budget);
        std::string token = master(paths, budget);
        ASSERT_FALSE(token.empty());
        std::string why;
        EXPECT_EQ(0, validate(paths, token, nullptr, &why)) << why;
        /* One path fewer, a changed path, another order. */
        EXPECT_EQ(EINVAL, validate({"/data/a", "/data/b"}, token, nullptr, &why));
        // Only the start of the message is compared, because the rest names the chunk count, which
        // changes with the budget.
        EXPECT_NE(std::string::npos, why.find("invalid token - source file count mismatch."))
            << why;
        EXPECT_NE(0, validate({"/data/a", "/data/x", "/data/c"}, token, nullptr, &why));
        EXPECT_NE(std::string::npos, why.find("token doesn't match file list - chunk=")) << why;
        EXPECT_NE(0, validate({"/data/b", "/data/a", "/data/c"}, token, nullptr, &why));
    }
}

TEST_F(VrelToken, MasterOfTenFilesGivenNine) {
    std::vector<std::string> names;
    for (int i = 0; i < 10; i++)
        names.push_back("/f" + std::to_string(i));
    // The pointers are taken once names is complete. Strings this short may hold their text inside
    // the object, so a vector that grew afterwards would leave the pointers dangling.
    std::vector<const char *> paths;
    for (const auto &n : names)
        paths.push_back(n.c_str());
    std::string token = master(paths);
    paths.pop_back();
    std::string why;
    EXPECT_EQ(EINVAL, validate(paths, token, nullptr, &why));
    EXPECT_EQ("invalid token - source file count mismatch. 1 chunk token needs 10 paths but "
              "there are 9 paths",
              why);
}

TEST_F(VrelToken, LongListsGrowTheWorkingBuffer) {
    /* 200 paths of about 1000 bytes pass the first 131,072-byte buffer. */
    std::vector<std::string> names;
    // Each path has 998 to 1,000 characters, so the 200 together come to 199,890 and pass the
    // first buffer size about two thirds of the way through.
    for (int i = 0; i < 200; i++)
        names.push_back("/long/" + std::to_string(i) + "/" + std::string(990, 'x'));
    std::vector<const char *> paths;
    for (const auto &n : names)
        paths.push_back(n.c_str());
    std::string token = master(paths);
    ASSERT_FALSE(token.empty());
    std::string why;
    EXPECT_EQ(0, validate(paths, token, nullptr, &why)) << why;
}

TEST_F(VrelToken, SingleTokens) {
    // The generator takes no count, so the list must end with a null pointer.
    const char *list[] = {"/s/a", "/s/b", nullptr};
    char out[8192];
    /* A server that sends admits the client's download token, and no upload token. */
    size_t n = authtoken_generate_token_ex(list, kUser, kKey, AUTHTOKEN_HASH_SHA1, 16, 0, nullptr,
                                           0, 3600, AUTHTOKEN_ACTION_DOWNLOAD, out, sizeof(out));
    ASSERT_GT(n, 0u);
    // The generator returns the token's length, and zero means failure. The string is built from
    // that length rather than from a terminator.
    std::string token(out, n);
    std::string why;
    EXPECT_EQ(0, validate({"/s/a", "/s/b"}, token, nullptr, &why)) << why;
    EXPECT_EQ(EINVAL, validate({"/s/a", "/s/c"}, token, nullptr, &why));
    EXPECT_EQ("token rejected - denied by server", why);
    // Paths, user and key are the same as before, so the refusal can only come from the upload
    // action.
    n = authtoken_generate_token_ex(list, kUser, kKey, AUTHTOKEN_HASH_SHA1, 16, 0, nullptr, 0, 3600,
                                    AUTHTOKEN_ACTION_UPLOAD, out, sizeof(out));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(EINVAL, validate({"/s/a", "/s/b"}, std::string(out, n), nullptr, &why));
    /* A receiving server checks the upload token against its destination. */
    const char *dst[] = {"/dst", nullptr};
    n = authtoken_generate_token_ex(dst, kUser, kKey, AUTHTOKEN_HASH_SHA1, 16, 0, nullptr, 0, 3600,
                                    AUTHTOKEN_ACTION_UPLOAD, out, sizeof(out));
    ASSERT_GT(n, 0u);
    // The flags of 0 select the destination check. The token names only /dst, yet the two source
    // paths do not make it fail.
    EXPECT_EQ(0, validate({"/s/a", "/s/b"}, std::string(out, n), nullptr, &why, 0)) << why;
}

TEST_F(VrelToken, MalformedTokens) {
    std::string why;
    EXPECT_NE(0, validate({"/a"}, "ATX9_nonsense_9XTA", nullptr, &why));
    // A position of zero means the message begins with this text; what follows it is left open.
    EXPECT_EQ(0u, why.find("unable to identify token - ")) << why;
    EXPECT_NE(0, validate({"/a"}, "", nullptr, &why));
    EXPECT_EQ(0u, why.find("unable to identify token - ")) << why;
}

TEST_F(VrelToken, HeadsAndSubchunksNeedAValidator) {
    std::vector<const char *> paths = {"/d/a", "/d/b"};
    // The small budget gives each path its own chunk. The checks below need this, since piece 0
    // must cover /d/a and not /d/b.
    std::string token = master(paths, 10);
    char head[4096];
    authtoken_split_t *split = nullptr;
    ASSERT_EQ(0, authtoken_start_token_split(token.c_str(), head, sizeof(head), &split));
    char piece[1024];
    ASSERT_EQ(0, authtoken_get_chunked_token_piece(split, 0, nullptr, piece, sizeof(piece)));
    // Head and piece were written to local buffers, so both remain usable after the split is
    // stopped.
    authtoken_stop_splitting_token(&split);

    std::string why;
    /* Without a validator neither a head nor a subchunk can be checked: refused, not followed. */
    EXPECT_EQ(EINVAL, validate(paths, head, nullptr, &why));
    EXPECT_EQ("internal error - no token dechunker handle supplied", why);
    EXPECT_EQ(EINVAL, validate({"/d/a"}, piece, nullptr, &why));
    EXPECT_EQ("internal error - no token dechunker handle supplied", why);
    // A validator that has not seen a head holds no dechunker, so it is refused just like a
    // missing one.
    vrel_token_validator_t empty{};
    EXPECT_EQ(EINVAL, validate({"/d/a"}, piece, &empty, &why));

    /* With the head opened the subchunk covers its own path and no other. */
    vrel_token_validator_t v{};
    // The head must be validated first: this call fills v.dechunker, against which the subchunk is
    // then checked.
    ASSERT_EQ(0, validate(paths, head, &v, &why)) << why;
    ASSERT_NE(nullptr, v.dechunker);
    EXPECT_EQ(0, validate({"/d/a"}, piece, &v, &why)) << why;
    EXPECT_EQ(EINVAL, validate({"/d/b"}, piece, &v, &why));
    EXPECT_EQ("invalid token - transfer files don't match", why);
    // The validator is a local variable, so only the dechunker it gained is released here.
    authtoken_stop_dechunking_token(&v.dechunker);
}

TEST_F(VrelToken, ValidatorWalksUpToMatchedRoots) {
    /* One chunk for the folder /data, one for the file /other/x. */
    std::string token = master({"/data", "/other/x"}, 14);
    vrel_token_validator_t *v = nullptr;
    char reason[VREL_TOKEN_REASON_SIZE] = "";
    ASSERT_EQ(0, vrel_open_token_validator(1, uos_, token.c_str(), kUser, &v, reason)) << reason;
    ASSERT_NE(nullptr, v);
    int chunks = 0;
    // The chunks are counted before the first lookup, because a match takes its chunk off this
    // list.
    for (vrel_token_item_t *i = v->unmatched; i != nullptr; i = i->next)
        chunks++;
    EXPECT_EQ(2, chunks);

    zvtest::LogCapture logs;
    // The level applies to the whole process, so it is raised for the message checks and set back
    // to 0 before the test ends.
    zv_dbg_set_all(2);
    /* A file below /data: walked up to /data, which becomes a known root. */
    EXPECT_EQ(0, vrel_token_validate_path(v, "/data/a/b.txt"));
    EXPECT_TRUE(logs.contains("vrel_token_validate_path: identified path /data"));
    ASSERT_NE(nullptr, v->roots);
    EXPECT_STREQ("/data", v->roots->text);
    /* Further paths below it come from the known roots without the token. */
    EXPECT_EQ(0, vrel_token_validate_path(v, "/data/z"));
    EXPECT_EQ(0, vrel_token_validate_path(v, "/data"));
    EXPECT_TRUE(logs.contains("vrel_token_validate_path: known path (/data) matches path "
                              "(/data/z)"));
    /* A neighbour that only shares the prefix is not below it. */
    EXPECT_EQ(2, vrel_token_validate_path(v, "/database"));
    // The dots are resolved before matching, so this becomes /other/x and uses the second chunk.
    EXPECT_EQ(0, vrel_token_validate_path(v, "/other/../other/x"));
    /* Each chunk is used up by the first path it matched. */
    EXPECT_EQ(nullptr, v->unmatched);
    EXPECT_EQ(2, vrel_token_validate_path(v, "/nope"));
    EXPECT_TRUE(logs.contains("vrel_token_validate_path: no entry for path /nope"));
    EXPECT_EQ(EINVAL, vrel_token_validate_path(v, "/bad\npath"));
    EXPECT_EQ(EINVAL, vrel_token_validate_path(nullptr, "/data"));
    zv_dbg_set_all(0);

    EXPECT_EQ(0, vrel_close_token_validator(&v));
    EXPECT_EQ(nullptr, v);
    // The first close set the pointer to null, and closing again is accepted.
    EXPECT_EQ(0, vrel_close_token_validator(&v));
}

TEST_F(VrelToken, ValidatorRefusesAForeignToken) {
    vrel_token_validator_t *v = nullptr;
    char reason[VREL_TOKEN_REASON_SIZE] = "";
    EXPECT_NE(0, vrel_open_token_validator(0, uos_, "not-a-token", kUser, &v, reason));
    EXPECT_EQ(nullptr, v);
}

TEST(VrelTokenPrint, ShortForms) {
    const std::string token(40, 'T');
    struct Case {
        int level;
        size_t size;
        const char *token;
        std::string out;
    };
    // Levels 0, 1 and 2 show 8, 16 and 32 characters before the dots, if the buffer has room. With
    // size 10, six characters, three dots and the terminator fill it exactly. A token below the
    // limit is printed whole.
    const Case cases[] = {
        {0, 64, token.c_str(), std::string(8, 'T') + "..."},
        {1, 64, token.c_str(), std::string(16, 'T') + "..."},
        {2, 64, token.c_str(), std::string(32, 'T') + "..."},
        {1, 10, token.c_str(), std::string(6, 'T') + "..."},
        {2, 64, "short", "short"},
        // A basic or bearer credential shows its kind alone, at any level.
        {2, 64, "Basic dXNlcjpzZWNyZXQ=", "Basic ..."},
        {0, 64, "bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", "Bearer ..."},
        {0, 64, "", "-"},
        {0, 64, nullptr, "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        zv_dbg_set_all(c.level);
        char out[64];
        // This compares addresses: the function returns the caller's own buffer. The next check
        // compares the text.
        EXPECT_EQ(out, vrel_token_print(c.token, out, c.size));
        EXPECT_EQ(c.out, out);
    }
    zv_dbg_set_all(0);
    char out[4];
    // With no size or no buffer there is no room even for a terminator, so the result is null.
    EXPECT_EQ(nullptr, vrel_token_print("abc", out, 0));
    EXPECT_EQ(nullptr, vrel_token_print("abc", nullptr, 8));
}

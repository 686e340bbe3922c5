// Master, head and subchunk tokens, and token identification.
#include "authtoken_chunked.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "authtoken_internal.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"

using namespace authtoken_detail;

namespace {

const char kPass[] = "Chunky-Secret-42ab";
const char kUser[] = "carol";
const uint32_t kUv = 0x00ABCDEF;
const int64_t kNow = 1700000000;

// The pointers lead into the strings of paths, so that vector must outlive the result and stay
// unchanged. The closing null is needed where a count of -1 tells the library to read up to the
// end of the list.
std::vector<const char *> argv_of(const std::vector<std::string> &paths) {
    std::vector<const char *> v;
    for (const auto &p : paths)
        v.push_back(p.c_str());
    v.push_back(nullptr);
    return v;
}

std::vector<std::string> files(int n, const std::string &stem = "/data/f") {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++)
        v.push_back(stem + std::to_string(i));
    return v;
}

// The inputs of one chunked token. The defaults make a valid download token for three files, so a
// test sets just the fields it is about.
struct Master {
    const char *user = kUser;
    const char *realm = nullptr;
    int action = AUTHTOKEN_ACTION_DOWNLOAD;
    int access_key = 0;
    const char *root = nullptr;
    uint64_t life = 3600;
    uint32_t uv = kUv;
    std::vector<std::string> paths = files(3);
    // Byte budgets per chunk, without the closing zero, which build() appends.
    std::vector<size_t> budgets = {};
    int key_size = 16;
};

// Runs the whole builder sequence: start, add the paths, finalize. The clock is set first because
// the creation time and the expiry, now + life, both go into the token. A refused start returns an
// empty string after recording the failure.
std::string build(const Master &m, int64_t now = kNow) {
    authtoken_chunked_token_t *b = nullptr;
    authtoken_override_time(now);
    int rc = authtoken_start_chunked_token_ex(m.user, m.key_size, kPass, m.realm, m.uv, m.life,
                                              m.action, m.access_key, m.root, &b);
    EXPECT_EQ(rc, 0);
    if (rc)
        return "";
    auto argv = argv_of(m.paths);
    // The budget list ends at a zero: {80} is passed as {80, 0}, and an empty list as {0}, which
    // sets no byte limit.
    std::vector<size_t> budgets = m.budgets;
    budgets.push_back(0);
    EXPECT_EQ(
        authtoken_add_to_chunked_token(b, argv.data(), (int64_t)m.paths.size(), budgets.data()), 0);
    char *text = nullptr;
    // Finalizing consumes the builder and nulls the pointer. The text is a separate allocation
    // that the caller frees.
    EXPECT_EQ(authtoken_finalize_chunked_token(&b, &text), 0);
    EXPECT_EQ(b, nullptr);
    std::string s = text ? text : "";
    free(text);
    return s;
}

// A master taken apart. counts[i] is the number of path sets sealed by pieces[i], so the sum of
// the counts before i is the index of its first set.
struct Split {
    std::string head;
    std::vector<std::string> pieces;
    std::vector<int> counts;
};

// Splits a master into its head and pieces by asking for piece 0, 1, 2 and so on until ERANGE
// reports an index past the last one. The number of pieces therefore need not be known beforehand.
Split split(const std::string &master) {
    Split out;
    char head[4096];
    authtoken_split_t *s = nullptr;
    EXPECT_EQ(authtoken_start_token_split(master.c_str(), head, sizeof(head), &s), 0);
    // EXPECT_EQ does not stop the function, so a refused master has to leave here before the null
    // handle is used.
    if (!s)
        return out;
    out.head = head;
    for (uint64_t i = 0;; i++) {
        char piece[64];
        int n = -1;
        int rc = authtoken_get_chunked_token_piece(s, i, &n, piece, sizeof(piece));
        if (rc == ERANGE)
            break;
        EXPECT_EQ(rc, 0);
        out.pieces.push_back(piece);
        out.counts.push_back(n);
    }
    authtoken_stop_splitting_token(&s);
    EXPECT_EQ(s, nullptr);
    return out;
}

// What the receiving side claims about a token. The defaults match those of Master, so a default
// Opener opens a default head.
struct Opener {
    const char *user = kUser;
    const char *pass = kPass;
    const char *key_file = nullptr;
    const char *realm = nullptr;
    uint32_t uv = kUv;
    int action = AUTHTOKEN_ACTION_DOWNLOAD;
    const char *root = nullptr;
};

// Sets the clock before opening, because expiry is judged against it; a later now lets a test open
// the same head after its life has run out.
int open_head(const std::string &head, const Opener &o, authtoken_dechunker_t **h, char *reason,
              int64_t now = kNow) {
    authtoken_override_time(now);
    return authtoken_start_dechunking_token(o.user, o.pass, o.key_file, o.realm, o.uv, o.action,
                                            o.root, head.c_str(), h, reason);
}

// Makes a fresh 2048-bit key pair and returns the public half as PEM text. The private half is
// freed here, so no test can decrypt what is sealed with the result.
std::string rsa_public_pem() {
    EVP_PKEY *pkey = EVP_RSA_gen(2048);
    EXPECT_NE(pkey, nullptr);
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO and has no terminating null, so it is copied by length before
    // BIO_free releases it.
    std::string pem(data, (size_t)n);
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    return pem;
}

// The debug level is a global that outlives a test. It is reset on both sides so that a test which
// raises it does not affect the others.
class ChunkedTest : public ::testing::Test {
protected:
    void SetUp() override { g_dbg_level = 0; }
    void TearDown() override { g_dbg_level = 0; }
};

TEST_F(ChunkedTest, BuildSplitAndVerifyEachBatch) {
    Master m;
    m.paths = files(5, "/srv/data/project-file-");
    // Each path has 24 characters and costs 24 + 4 + 1 = 29 bytes. Two cost 58 and a third would
    // make 87, over the budget of 80, so five files fall into chunks of 2, 2 and 1.
    m.budgets = {80};
    std::string master = build(m);
    ASSERT_EQ(master.substr(0, 5), "ATM2_");
    EXPECT_EQ(master.substr(master.size() - 5), "_2MTA");

    Split s = split(master);
    EXPECT_EQ(s.head.substr(0, 5), "ATC1_");
    ASSERT_GT(s.pieces.size(), 1u);
    authtoken_dechunker_t *h = nullptr;
    char reason[AUTHTOKEN_REASON_SIZE];
    ASSERT_EQ(open_head(s.head, Opener{}, &h, reason), 0) << reason;
    // The pointer is fetched once and leads into the handle's own result text. Later checks
    // rewrite that text in place, which is why the loop below reads "Approved" through it without
    // asking again.
    const char *text = nullptr;
    ASSERT_EQ(authtoken_dechunker_describe_last_failure(h, &text), 0);
    EXPECT_STREQ(text, "No chunks processed");
    auto argv = argv_of(m.paths);
    size_t at = 0;
    for (size_t i = 0; i < s.pieces.size(); i++) {
        EXPECT_EQ(s.pieces[i].size(), (size_t)AUTHTOKEN_SUBCHUNK_LEN);
        int n = 0;
        // A piece verifies against its own batch alone, so the path pointer moves forward by the
        // number of files each piece reports.
        EXPECT_EQ(authtoken_dechunker_check_path_set(h, s.pieces[i].c_str(), &n, argv.data() + at,
                                                     s.counts[i]),
                  0)
            << i;
        EXPECT_EQ(n, s.counts[i]);
        EXPECT_STREQ(text, "Approved");
        at += (size_t)n;
    }
    EXPECT_EQ(at, m.paths.size());
    EXPECT_EQ(authtoken_stop_dechunking_token(&h), 0);
    EXPECT_EQ(h, nullptr);
}

TEST_F(ChunkedTest, VersionsAndKindsThroughSplitAndUnsplit) {
    // The three prefixes are those of the master, of its head after splitting, and of the master
    // joined again. A one-file upload starts as ATM3_ but comes back as ATM2_, because its ATC1_
    // head is the same kind as for several files and no longer tells them apart.
    struct Case {
        const char *name;
        int action;
        int access_key;
        int nfiles;
        const char *master;
        const char *head;
        const char *rejoined;
        int key_size = 16;
    };
    const Case cases[] = {
        {"download", AUTHTOKEN_ACTION_DOWNLOAD, 0, 2, "ATM2_", "ATC1_", "ATM2_"},
        {"one-file upload", AUTHTOKEN_ACTION_UPLOAD, 0, 1, "ATM3_", "ATC1_", "ATM2_"},
        {"two-file upload", AUTHTOKEN_ACTION_UPLOAD, 0, 2, "ATM2_", "ATC1_", "ATM2_"},
        {"access key", AUTHTOKEN_ACTION_SYNC_BIDI, 1, 2, "ATB2_", "ATD1_", "ATB2_"},
        // Longer keys change the head's cipher, not the envelopes.
        {"24-byte key", AUTHTOKEN_ACTION_DOWNLOAD, 0, 2, "ATM2_", "ATC1_", "ATM2_", 24},
        {"32-byte key, one-file upload", AUTHTOKEN_ACTION_UPLOAD, 0, 1, "ATM3_", "ATC1_", "ATM2_",
         32},
        {"32-byte key, access key", AUTHTOKEN_ACTION_SYNC_BIDI, 1, 2, "ATB2_", "ATD1_", "ATB2_",
         32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Master m;
        m.action = c.action;
        m.access_key = c.access_key;
        m.paths = files(c.nfiles);
        m.key_size = c.key_size;
        std::string master = build(m);
        EXPECT_EQ(master.substr(0, 5), c.master);
        Split s = split(master);
        EXPECT_EQ(s.head.substr(0, 5), c.head);
        std::vector<const char *> subs;
        for (const auto &p : s.pieces)
            subs.push_back(p.c_str());
        subs.push_back(nullptr);
        char out[8192];
        ASSERT_EQ(authtoken_unsplit_token(s.head.c_str(), subs.data(), out, sizeof(out), 0), 0);
        std::string rejoined = out;
        EXPECT_EQ(rejoined.substr(0, 5), c.rejoined);
        // Apart from the version digits the text is the master's.
        std::string a = master, b = rejoined;
        // In the header ATM3_ the digit is at index 3, and in the footer _3MTA it is the fourth
        // character from the end. Both are masked before comparing.
        a[3] = b[3] = 'x';
        a[a.size() - 4] = b[b.size() - 4] = 'x';
        EXPECT_EQ(a, b);
        // A buffer of exactly the text's length has no room for the terminating null, so it has to
        // be refused.
        EXPECT_EQ(authtoken_unsplit_token(s.head.c_str(), subs.data(), out, rejoined.size(), 0),
                  EBUFFER);

        // Whatever the key size, the head opens with the pass phrase alone
        // and its subchunks seal the paths.
        Opener o;
        o.action = c.action;
        authtoken_dechunker_t *h = nullptr;
        char reason[AUTHTOKEN_REASON_SIZE] = "";
        ASSERT_EQ(open_head(s.head, o, &h, reason), 0) << reason;
        auto argv = argv_of(m.paths);
        // Without a byte budget the one or two files share a single piece, so piece 0 covers the
        // whole list.
        EXPECT_EQ(authtoken_dechunker_check_path_set(h, s.pieces[0].c_str(), nullptr, argv.data(),
                                                     c.nfiles),
                  0);
        authtoken_stop_dechunking_token(&h);
        authtoken_info_t info;
        memset(&info, 0, sizeof(info));
        info.form = AUTHTOKEN_INFO_LONG;
        info.pass_phrase = kPass;
        EXPECT_EQ(authtoken_identify(master.c_str(), &info), 0) << info.reason;
        EXPECT_STREQ(info.user_name, kUser);
    }
    // A subchunk that is not one, and a head that is a subchunk, are refused.
    Split s = split(build(Master{}));
    const char *bad[] = {"ZVC1_tooshort_1CVZ", nullptr};
    char out[8192];
    EXPECT_EQ(authtoken_unsplit_token(s.head.c_str(), bad, out, sizeof(out), 0), EINVAL);
    // The second refusal passes a genuine subchunk in the place of the head.
    EXPECT_EQ(authtoken_unsplit_token(s.pieces[0].c_str(), nullptr, out, sizeof(out), 0), EINVAL);
}

TEST_F(ChunkedTest, HeadCipherFollowsKeySize) {
    // The head is sealed with the AES variant of its key size under the
    // pass phrase's derived key; size 16 keeps the single-token cipher, so
    // heads made before longer keys existed read the same.
    uint8_t key[32];
    // The derived key is 32 bytes long whatever size the token asks for; the size passed to the
    // cipher decides the variant.
    ASSERT_EQ(_build_crypto_key(kPass, key), 0);
    const int sizes[] = {16, 24, 32};
    for (int made : sizes) {
        SCOPED_TRACE(made);
        Master m;
        m.key_size = made;
        std::string head = split(build(m)).head;
        ASSERT_GT(head.size(), 10u);
        std::vector<uint8_t> sealed(head.size());
        size_t n = 0;
        // The header ATC1_ and the footer take five characters each, so the encoded body starts at
        // 5 and is 10 shorter than the head.
        ASSERT_EQ(zv_str_base64url_to_buf(head.c_str() + 5, head.size() - 10, sealed.data(),
                                          sealed.size(), &n),
                  0);
        sealed.resize(n);
        // AES works on blocks of 16 bytes, so a padded ciphertext has to be a multiple of that.
        ASSERT_EQ(n % 16, 0u);
        for (int tried : sizes) {
            // Decryption works in place, so each attempt needs its own copy of the sealed bytes.
            std::vector<uint8_t> plain = sealed;
            ASSERT_EQ(_authtoken_crypt_sized(0, key, tried, plain.data(), plain.size(), nullptr),
                      0);
            // Decrypting with another size does not fail as a call; it yields noise. The magic at
            // the start of the plain text is what shows that the right variant was used.
            EXPECT_EQ(memcmp(plain.data(), "ZVTK", 4) == 0, tried == made) << tried;
        }
        std::vector<uint8_t> plain = sealed;
        ASSERT_EQ(_authtoken_crypt(0, key, 16, plain.data(), plain.size(), nullptr), 0);
        EXPECT_EQ(memcmp(plain.data(), "ZVTK", 4) == 0, made == 16);
    }
}

TEST_F(ChunkedTest, RsaSealedHeads) {
    zvtest::TempDir dir;
    std::string pem = rsa_public_pem();
    dir.write("pub.pem", pem);
    std::string path = dir.join("pub.pem");
    // A key size of -1 selects sealing with an RSA public key. The key argument may then be the
    // PEM text itself or the path of a file holding it, and both must give the same kinds of
    // token.
    for (const std::string &key : {pem, path}) {
        authtoken_chunked_token_t *b = nullptr;
        ASSERT_EQ(authtoken_start_chunked_token_ex(kUser, -1, key.c_str(), nullptr, kUv, 60,
                                                   AUTHTOKEN_ACTION_UPLOAD, 0, nullptr, &b),
                  0);
        std::vector<std::string> one = files(1);
        auto argv = argv_of(one);
        ASSERT_EQ(authtoken_add_to_chunked_token(b, argv.data(), 1, nullptr), 0);
        char *text = nullptr;
        ASSERT_EQ(authtoken_finalize_chunked_token(&b, &text), 0);
        std::string master = text;
        free(text);
        // RSA masters have version digits of their own, 4 for the master and 2 for the head.
        // Unlike the one-file upload with a pass phrase, splitting and joining gives back the very
        // same text.
        EXPECT_EQ(master.substr(0, 5), "ATM4_");
        EXPECT_EQ(master.substr(master.size() - 5), "_4MTA");
        Split s = split(master);
        EXPECT_EQ(s.head.substr(0, 5), "ATC2_");
        EXPECT_EQ(s.head.substr(s.head.size() - 5), "_2CTA");
        const char *subs[] = {s.pieces[0].c_str(), nullptr};
        char out[8192];
        ASSERT_EQ(authtoken_unsplit_token(s.head.c_str(), subs, out, sizeof(out), 0), 0);
        EXPECT_EQ(std::string(out), master);
        // Such a head needs the private key; the pass-phrase opener cannot read it.
        authtoken_info_t info;
        memset(&info, 0, sizeof(info));
        info.form = AUTHTOKEN_INFO_LONG;
        info.pass_phrase = kPass;
        EXPECT_EQ(authtoken_identify(master.c_str(), &info), EINVAL);
        EXPECT_STREQ(info.reason, "Unable to decode token.  Encryption key mismatch?");
    }
    authtoken_chunked_token_t *b = nullptr;
    // The text has a PEM opening line but no usable key.
    EXPECT_EQ(authtoken_start_chunked_token_ex(kUser, -1, "-----BEGIN PUBLIC KEY-----\nxx\n",
                                               nullptr, kUv, 60, 0, 0, nullptr, &b),
              EINVAL);
    // For an unreadable file just a nonzero result is required, not a particular code. The pointer
    // must stay null after both refusals.
    EXPECT_NE(authtoken_start_chunked_token_ex(kUser, -1, dir.join("missing.pem").c_str(), nullptr,
                                               kUv, 60, 0, 0, nullptr, &b),
              0);
    EXPECT_EQ(b, nullptr);
}

TEST_F(ChunkedTest, BudgetsAndSetLimits) {
    // 45-character rooted canonical paths cost 45 + 4 + 1 = 50: two per 100.
    std::string stem = "/" + std::string(40, 'p') + "/f";
    std::vector<std::string> paths;
    for (int i = 0; i < 5; i++)
        paths.push_back(stem + std::to_string(i) + "x");
    ASSERT_EQ(paths[0].size(), 45u);
    Master m;
    m.paths = paths;
    m.budgets = {100};
    Split s = split(build(m));
    EXPECT_EQ(s.counts, (std::vector<int>{2, 2, 1}));

    // Budgets step on; the last non-zero one repeats.
    m.budgets = {50, 150};
    s = split(build(m));
    EXPECT_EQ(s.counts, (std::vector<int>{1, 3, 1}));

    // A set larger than a whole budget is refused and the builder is kept as it was.
    authtoken_chunked_token_t *b = nullptr;
    ASSERT_EQ(authtoken_start_chunked_token(kUser, kPass, nullptr, kUv, 60, 0, nullptr, &b), 0);
    auto argv = argv_of(paths);
    // One path costs 50, so it could never fit into a chunk of 40, however the paths are divided.
    size_t small[] = {40, 0};
    EXPECT_EQ(authtoken_add_to_chunked_token(b, argv.data(), 5, small), EINVAL);
    // Looking into the builder's fields shows that nothing was added before the refusal.
    EXPECT_EQ(b->record_count, 0u);
    EXPECT_EQ(b->sets_added, 0u);
    // Lists that must be refused as a whole. count is the number of sets, not of paths, and
    // set_size the number of paths in each set.
    struct Bad {
        const char *name;
        std::vector<const char *> paths;
        int64_t count;
        int set_size;
    };
    // Three paths of 2040 characters make 6120 bytes, over the limit of 4096 for one hashed set.
    std::string huge(2040, 'h');
    const Bad bads[] = {
        {"null inside a set", {"/a", nullptr, "/b", "/c", nullptr}, 2, 2},
        {"set size zero", {"/a", nullptr}, 1, 0},
        {"hashed set over 4096 bytes", {huge.c_str(), huge.c_str(), huge.c_str(), nullptr}, 1, 3},
    };
    for (const auto &c : bads) {
        // The two masks have one bit per member of a set, for hashing and for charging against the
        // budget; 0x7 takes in the first three members.
        EXPECT_EQ(authtoken_add_to_chunked_token_ex(b, c.paths.data(), c.count, nullptr, c.set_size,
                                                    0x7, 0x7, 4),
                  EINVAL)
            << c.name;
        EXPECT_EQ(b->record_count, 0u) << c.name;
    }
    EXPECT_EQ(authtoken_add_to_chunked_token(b, nullptr, 1, nullptr), EINVAL);
    // Pairs: only the first member is hashed and charged.
    const char *pairs[] = {"/src/a", "/dst/a", "/src/b", "/dst/b", nullptr};
    // A count of -1 reads up to the null: four paths in sets of two make two sets. This is the
    // builder that refused the earlier lists, so the token also shows that those refusals left it
    // usable.
    ASSERT_EQ(authtoken_add_to_chunked_token_ex(b, pairs, -1, nullptr, 2, 0x1, 0x1, 4), 0);
    EXPECT_EQ(b->sets_added, 2u);
    char *text = nullptr;
    ASSERT_EQ(authtoken_finalize_chunked_token(&b, &text), 0);
    Split ps = split(text);
    free(text);
    authtoken_dechunker_t *h = nullptr;
    ASSERT_EQ(open_head(ps.head, Opener{}, &h, nullptr), 0);
    // Since the destinations were not hashed, the receiving side verifies with the sources alone,
    // as two sets of one path.
    const char *srcs[] = {"/src/a", "/src/b", nullptr};
    EXPECT_EQ(authtoken_dechunker_check_path_set(h, ps.pieces[0].c_str(), nullptr, srcs, 2), 0);
    authtoken_stop_dechunking_token(&h);
}

TEST_F(ChunkedTest, ChunkHoldsAtMost65534Sets) {
    Master m;
    // No byte budget is given, so the limit on sets per chunk is what cuts the list: 65535 files
    // leave one for a second piece.
    m.paths = files(65535, "/f");
    Split s = split(build(m));
    EXPECT_EQ(s.counts, (std::vector<int>{65534, 1}));
}

TEST_F(ChunkedTest, SubchunkChecks) {
    Master m;
    m.paths = files(3);
    Split s = split(build(m));
    ASSERT_EQ(s.pieces.size(), 1u);
    const std::string &piece = s.pieces[0];
    authtoken_dechunker_t *h = nullptr;
    ASSERT_EQ(open_head(s.head, Opener{}, &h, nullptr), 0);
    std::string damaged = piece;
    // Index 10 lies behind the five-character header, so the piece keeps its shape and just its
    // record changes. The choice between A and B makes sure the character really differs.
    damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
    // A count of -1 switches the count check off. A missing path is then found when the list ends
    // early, with "Missing file" in place of the count message. Order matters, but the spelling of
    // a path does not: a missing leading slash, a double slash and /x/.. are resolved before
    // hashing. The wrong-header token is built as 5 + 24 + 5 = 34 characters, so that its length
    // is right and the header check is reached.
    struct Case {
        const char *name;
        std::string token;
        std::vector<std::string> paths;
        int count;
        int rc;
        const char *result;
    };
    const Case cases[] = {
        {"same paths", piece, {"/data/f0", "/data/f1", "/data/f2"}, 3, 0, "Approved"},
        {"equivalent forms", piece, {"data/f0", "/data//f1", "/data/x/../f2"}, 3, 0, "Approved"},
        {"count unchecked", piece, {"/data/f0", "/data/f1", "/data/f2"}, -1, 0, "Approved"},
        {"other order", piece, {"/data/f1", "/data/f0", "/data/f2"}, 3, EINVAL, "Hash mismatch"},
        {"one fewer",
         piece,
         {"/data/f0", "/data/f1"},
         2,
         EINVAL,
         "Wrong file count.  Expecting 3, got 2"},
        {"one fewer, count unchecked", piece, {"/data/f0", "/data/f1"}, -1, EINVAL, "Missing file"},
        {"other path", piece, {"/data/f0", "/data/f1", "/data/f9"}, -1, EINVAL, "Hash mismatch"},
        {"damaged record",
         damaged,
         {"/data/f0", "/data/f1", "/data/f2"},
         -1,
         EINVAL,
         "Hash mismatch"},
        {"too short", "ZVC1_", {}, -1, EINVAL, "Too short"},
        {"wrong header",
         "ZVC2_" + piece.substr(5, 24) + "_2CVZ",
         {},
         -1,
         EINVAL,
         "Invalid header.  Must be ZVC1_..."},
        {"cut off",
         piece.substr(0, 30),
         {},
         -1,
         EINVAL,
         "Footer does not match header.  Token cut off early?"},
        {"star form", "*C3", {"/data/f0", "/data/f1", "/data/f2"}, 3, EINVAL, "Too short"},
    };
    for (const auto &c : cases) {
        auto argv = argv_of(c.paths);
        EXPECT_EQ(
            authtoken_dechunker_check_path_set(h, c.token.c_str(), nullptr, argv.data(), c.count),
            c.rc)
            << c.name;
        // The handle records the outcome of its latest check, after refusals as well as approvals.
        EXPECT_STREQ(h->result, c.result) << c.name;
    }
    // Without a handle nothing can be approved.
    auto argv = argv_of(m.paths);
    EXPECT_EQ(authtoken_dechunker_check_path_set(nullptr, piece.c_str(), nullptr, argv.data(), 3),
              EINVAL);
    authtoken_stop_dechunking_token(&h);

    // A chunk of one token does not verify under another token's head.
    Split other = split(build(m, kNow + 1));
    ASSERT_EQ(open_head(other.head, Opener{}, &h, nullptr), 0);
    EXPECT_EQ(authtoken_dechunker_check_path_set(h, piece.c_str(), nullptr, argv.data(), 3),
              EINVAL);
    authtoken_stop_dechunking_token(&h);
}

TEST_F(ChunkedTest, FileRootJoinsPaths) {
    Master m;
    m.root = "/export";
    m.paths = {"/export/a", "/export/b/c"};
    Split s = split(build(m));
    authtoken_dechunker_t *h = nullptr;
    ASSERT_EQ(open_head(s.head, Opener{}, &h, nullptr), 0);
    // When the caller names no root, the handle takes the head's root and puts it before each
    // path, so a becomes /export/a, the form that was hashed.
    EXPECT_STREQ(h->file_root, "/export");
    const char *rel[] = {"a", "b/c", nullptr};
    EXPECT_EQ(authtoken_dechunker_check_path_set(h, s.pieces[0].c_str(), nullptr, rel, 2), 0);
    authtoken_stop_dechunking_token(&h);

    Opener given;
    given.root = "/export";
    ASSERT_EQ(open_head(s.head, given, &h, nullptr), 0);
    // A caller that names the root itself is expected to pass full paths, so the handle keeps an
    // empty root and nothing is joined twice.
    EXPECT_STREQ(h->file_root, "");
    const char *abs[] = {"/export/a", "/export/b/c", nullptr};
    EXPECT_EQ(authtoken_dechunker_check_path_set(h, s.pieces[0].c_str(), nullptr, abs, 2), 0);
    authtoken_stop_dechunking_token(&h);
}

TEST_F(ChunkedTest, OpeningHeads) {
    Master sync_pull;
    sync_pull.action = AUTHTOKEN_ACTION_SYNC_PULL;
    sync_pull.realm = "r1";
    sync_pull.root = "/root";
    sync_pull.life = 100;
    std::string head = split(build(sync_pull)).head;
    // 2200000000 is above 2147483647, the largest signed 32-bit time, but with the life of 100
    // added it still fits an unsigned 32-bit field. A signed reading of the expiry would make this
    // token look long expired.
    std::string late_head = split(build(sync_pull, 2200000000LL)).head; // made in 2039
    Master sync_pull32 = sync_pull;
    sync_pull32.key_size = 32;
    std::string head32 = split(build(sync_pull32)).head;

    Opener ok;
    ok.realm = "r1";
    ok.action = AUTHTOKEN_ACTION_DOWNLOAD;
    // Each variant starts from an opener that works and changes what its case is about, so a
    // refusal can be put down to that change.
    Opener upload = ok, high_uv = ok, low_uv = ok, bob = ok, no_realm = ok, root = ok,
           key_file = ok, no_key = ok, no_user = ok, bad_action = ok, wrong_pass = ok;
    upload.action = AUTHTOKEN_ACTION_UPLOAD;
    // The user value is compared in its low 24 bits. 0x7FABCDEF and 0x00ABCDEF therefore match,
    // while the change in the lowest bit below does not.
    high_uv.uv = kUv | 0x7F000000;
    low_uv.uv = kUv ^ 1;
    bob.user = "bob";
    no_realm.realm = nullptr;
    root.root = "/other";
    // With the pass phrase gone the key file is all that is offered. The refusal names it, which
    // keeps it apart from having no key at all.
    key_file.pass = nullptr;
    key_file.key_file = "/etc/zevora/token.key";
    no_key.pass = nullptr;
    no_user.user = nullptr;
    bad_action.action = 5;
    wrong_pass.pass = "not the pass";

    std::string bad_footer = head;
    bad_footer[bad_footer.size() - 1] = 'X';
    struct Case {
        const char *name;
        std::string token;
        Opener o;
        int64_t now;
        int rc;
        const char *reason;
    };
    // The head has a life of 100 seconds, and the expiry second itself still counts as valid: kNow
    // + 100 opens and kNow + 101 is one second late. The realm is part of the compared name, as
    // r1:carol, so the right user without the realm is refused as well.
    const Case cases[] = {
        {"sync-pull head for a download", head, ok, kNow, 0, ""},
        {"at the expiry", head, ok, kNow + 100, 0, ""},
        {"after 2038", late_head, ok, 2200000000LL + 100, 0, ""},
        {"user value above 24 bits ignored", head, high_uv, kNow, 0, ""},
        {"sync-pull head for an upload", head, upload, kNow, EINVAL,
         "A sync-pull token can not used in a upload attempt"},
        {"one second late", head, ok, kNow + 101, EINVAL, "Token expired 1 seconds ago"},
        {"after 2038, late", late_head, ok, 2200000000LL + 101, EINVAL,
         "Token expired 1 seconds ago"},
        {"user value", head, low_uv, kNow, EINVAL, "User value mismatch in token"},
        {"user", head, bob, kNow, EINVAL,
         "Token user name (r1:carol) does not match passed user name (bob)"},
        {"realm", head, no_realm, kNow, EINVAL,
         "Token user name (r1:carol) does not match passed user name (carol)"},
        {"root", head, root, kNow, EINVAL,
         "Token source root (/root) does not match passed root (/other)"},
        {"key file instead of a pass phrase", head, key_file, kNow, EINVAL,
         "Unable to decrypt token - a key file cannot open this token"},
        {"no key", head, no_key, kNow, EINVAL, "No encryption key provided"},
        {"no user", head, no_user, kNow, EINVAL, "No user name provided"},
        {"action out of range", head, bad_action, kNow, EINVAL, "Invalid action value: 5"},
        {"wrong pass phrase", head, wrong_pass, kNow, EINVAL,
         "Unable to decode token.  Encryption key mismatch?"},
        {"32-byte key", head32, ok, kNow, 0, ""},
        {"32-byte key, user value", head32, low_uv, kNow, EINVAL, "User value mismatch in token"},
        {"32-byte key, wrong pass phrase", head32, wrong_pass, kNow, EINVAL,
         "Unable to decode token.  Encryption key mismatch?"},
        {"too short", "ATC1_", ok, kNow, EINVAL,
         "Token is too short.  Could not possibly be valid."},
        {"master given", build(Master{}), ok, kNow, EINVAL,
         "Unrecognized token.  It should start with \"ATC1_\", \"ATD1_\", \"ATD2_\" or \"ATC2_\"."},
        {"star head", "*H", ok, kNow, EINVAL, "Token is too short.  Could not possibly be valid."},
        {"footer", bad_footer, ok, kNow, EINVAL, "Token header does not match token footer"},
    };
    zvtest::LogCapture logs;
    for (const auto &c : cases) {
        authtoken_dechunker_t *h = nullptr;
        // The filler text makes a refusal that writes no reason fail the comparison below.
        char reason[AUTHTOKEN_REASON_SIZE] = "untouched";
        EXPECT_EQ(open_head(c.token, c.o, &h, reason, c.now), c.rc) << c.name;
        if (c.rc) {
            EXPECT_STREQ(reason, c.reason) << c.name;
            EXPECT_EQ(h, nullptr) << c.name;
            // The same reason must reach the log behind its prefix, so that a caller who passes no
            // reason buffer can still find out why a head was refused.
            EXPECT_GE(logs.count(std::string("(token authentication) ") + c.reason), 1u) << c.name;
        } else {
            EXPECT_NE(h, nullptr) << c.name;
        }
        // This also runs after a refusal, when the handle is null.
        authtoken_stop_dechunking_token(&h);
    }
    // Head actions against caller actions.
    const int serves[5][5] = {
        {1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {1, 0, 1, 0, 0}, {0, 1, 0, 1, 0}, {1, 1, 1, 1, 1}};
    for (int ha = 0; ha < 5; ha++) {
        Master m;
        m.action = ha;
        std::string h5 = split(build(m)).head;
        for (int ca = 0; ca < 5; ca++) {
            Opener o;
            o.action = ca;
            authtoken_dechunker_t *h = nullptr;
            // The comparison runs both ways, so a head that opens for an action it should not
            // serve fails as much as one that does not open.
            EXPECT_EQ(open_head(h5, o, &h, nullptr) == 0, serves[ha][ca] == 1)
                << "head " << ha << " caller " << ca;
            authtoken_stop_dechunking_token(&h);
        }
    }
}

TEST_F(ChunkedTest, SplittingErrors) {
    std::string master = build(Master{});
    struct Case {
        const char *name;
        std::string text;
        size_t head_size;
        int rc;
        const char *message;
    };
    std::string partial = master;
    // Four extra characters before the footer leave header and footer intact, but the chunk
    // section is no longer a whole number of chunks.
    partial.insert(partial.size() - 5, "AAAA");
    // The wrong-kind cases change header and footer together, so they are refused for their kind
    // and not for a mismatch. An empty message means that just the return code is checked.
    const Case cases[] = {
        {"partial chunk", partial, 4096, EINVAL, "Token splitting:  Partial chunk detected"},
        {"too short", "ATM2_x_2MTA", 4096, EINVAL, ""},
        {"short", "ATM2_", 4096, EINVAL, "Token splitting:  Token is too short"},
        {"head kind", "ATC2_" + master.substr(5, master.size() - 10) + "_2CTA", 4096, EINVAL,
         "Token splitting:  Invalid header."},
        {"version 5", "ATM5_" + master.substr(5, master.size() - 10) + "_5MTA", 4096, EINVAL,
         "Token splitting:  Invalid header."},
        {"footer", master.substr(0, master.size() - 1) + "B", 4096, EINVAL, ""},
        {"head buffer", master, 20, EBUFFER, "Token splitting:  Corrupt chunk section"},
        {"star master", "*M1;2", 4096, EINVAL, "Token splitting:  Token is too short"},
    };
    zvtest::LogCapture logs;
    for (const auto &c : cases) {
        // The capture is emptied for each case, so a message left by an earlier one cannot satisfy
        // the check.
        logs.clear();
        std::vector<char> head(c.head_size);
        authtoken_split_t *s = nullptr;
        EXPECT_EQ(authtoken_start_token_split(c.text.c_str(), head.data(), head.size(), &s), c.rc)
            << c.name;
        EXPECT_EQ(s, nullptr) << c.name;
        if (*c.message) {
            EXPECT_GE(logs.count(c.message), 1u) << c.name;
        }
    }
    // Pieces: past the end, count only, too small an output.
    char head[4096];
    authtoken_split_t *s = nullptr;
    ASSERT_EQ(authtoken_start_token_split(master.c_str(), head, sizeof(head), &s), 0);
    ASSERT_EQ(s->chunk_count, 1u);
    int n = 0;
    // The default master has a single chunk, so index 1 is the first one past the end.
    EXPECT_EQ(authtoken_get_chunked_token_piece(s, 1, &n, nullptr, 0), ERANGE);
    // A null output with size 0 asks for the number of files alone.
    EXPECT_EQ(authtoken_get_chunked_token_piece(s, 0, &n, nullptr, 0), 0);
    EXPECT_EQ(n, 3);
    char piece[AUTHTOKEN_SUBCHUNK_LEN];
    // The buffer holds the characters of a subchunk but not the terminating null.
    EXPECT_EQ(authtoken_get_chunked_token_piece(s, 0, &n, piece, sizeof(piece)), EBUFFER);
    authtoken_stop_splitting_token(&s);
}

TEST_F(ChunkedTest, IdentifyShortForm) {
    Master m;
    m.paths = files(5);
    // A path such as /data/f0 costs 8 + 4 + 1 = 13. Two fit into 30 and three would need 39, so
    // five files make three pieces.
    m.budgets = {30};
    std::string master = build(m);
    Split s = split(master);
    m.access_key = 1;
    std::string ak_master = build(m);
    Split ak = split(ak_master);

    std::vector<char> out(1024);
    const char *one[] = {"a", nullptr};
    authtoken_override_time(kNow);
    // The generator returns the length it wrote. It fills the buffer while the constructor's
    // arguments are evaluated, before the string copies it, and a failure with length 0 leaves the
    // empty string that the next line catches.
    std::string single(out.data(), authtoken_generate_token_ex(one, kUser, kPass, 2, 16, 0, nullptr,
                                                               kUv, 60, 0, out.data(), out.size()));
    ASSERT_FALSE(single.empty());

    struct Case {
        const char *name;
        std::string token;
        int rc;
        int kind;
        int chunks;
        int files;
        const char *reason;
    };
    std::string mismatched = master;
    mismatched[mismatched.size() - 1] = 'Q';
    std::string single_mismatch = single;
    single_mismatch[single_mismatch.size() - 2] = 'Q';
    // Some expected reasons fix the order of the checks. ATM1_ and ATC3_ are put before an
    // unchanged footer, and the version is reported, not the mismatch. The subchunk cases have 28
    // + 5 = 33 and 30 + 5 = 35 characters around the required 34. In the unknown header the space
    // and the tab are shown as question marks, so such bytes do not reach the message as they are.
    const Case cases[] = {
        {"master", master, 0, AUTHTOKEN_KIND_MASTER, (int)s.pieces.size(), 5, ""},
        {"access-key master", ak_master, 0, AUTHTOKEN_KIND_AK_MASTER, (int)ak.pieces.size(), 5, ""},
        {"head", s.head, 0, AUTHTOKEN_KIND_HEAD, 0, 0, ""},
        {"access-key head", ak.head, 0, AUTHTOKEN_KIND_AK_HEAD, 0, 0, ""},
        {"subchunk", s.pieces[0], 0, AUTHTOKEN_KIND_SUBCHUNK, 1, s.counts[0], ""},
        {"single", single, 0, AUTHTOKEN_KIND_SINGLE, 0, 0, ""},
        {"29 characters", std::string("ATV7_") + std::string(19, 'A') + "_7VTA", EINVAL, 0, 0, 0,
         "Token is too short to be meaningful"},
        {"subchunk of 33", s.pieces[0].substr(0, 28) + "_1CVZ", EINVAL, 0, 0, 0,
         "(Chunked token subchunk) Bad length.  All subchunk tokens are 34 characters long.  "
         "This one is 33"},
        {"subchunk of 35", s.pieces[0].substr(0, 30) + "_1CVZ", EINVAL, 0, 0, 0,
         "(Chunked token subchunk) Bad length.  All subchunk tokens are 34 characters long.  "
         "This one is 35"},
        {"master version 1", "ATM1_" + master.substr(5), EINVAL, 0, 0, 0,
         "(Chunked token master) Master token version 1 is no longer used.  Your token "
         "generation software should be updated."},
        {"head version 3", "ATC3_" + s.head.substr(5), EINVAL, 0, 0, 0,
         "(Chunked token head) Version is 3.  We only handle 1 or 2"},
        {"single version 3", "ATV3_" + single.substr(5), EINVAL, 0, 0, 0,
         "(Unchunked token) Version is 3.  We only handle 4, 5, 6, and 7"},
        {"unknown header", " x\tQ_" + single.substr(5), EINVAL, 0, 0, 0,
         "Unrecognized token header: ?x?Q"},
        {"letter version", "ATVx_" + single.substr(5), EINVAL, 0, 0, 0,
         "Bad token version.  Should be a number, not x"},
        {"unknown type", "AXV7_" + single.substr(5), EINVAL, 0, 0, 0,
         "Unrecognized token type: AXV"},
        {"master footer", mismatched, EINVAL, 0, 0, 0, "(Chunked token master) Badly formed"},
        {"single footer", single_mismatch, EINVAL, 0, 0, 0, "Token header and footer don't match"},
        {"star", "*M1;2;3", EINVAL, 0, 0, 0, "Token is too short to be meaningful"},
    };
    for (const auto &c : cases) {
        authtoken_info_t info;
        // The value that names the short form is also the number of bytes that form covers, so
        // just that much of the structure is prepared.
        memset(&info, 0, AUTHTOKEN_INFO_SHORT);
        info.form = AUTHTOKEN_INFO_SHORT;
        zv_str_ncpy(info.reason, "as given", sizeof(info.reason));
        EXPECT_EQ(authtoken_identify(c.token.c_str(), &info), c.rc) << c.name;
        // Every refusal must also report kind 0, as the refused cases in the table expect.
        EXPECT_EQ(info.kind, c.kind) << c.name;
        if (c.rc) {
            EXPECT_STREQ(info.reason, c.reason) << c.name;
        } else {
            // Success does not touch the reason, so the text put there beforehand has to survive.
            EXPECT_STREQ(info.reason, "as given") << c.name;
            EXPECT_EQ(info.chunk_count, c.chunks) << c.name;
            EXPECT_EQ(info.file_count, c.files) << c.name;
            EXPECT_EQ(info.chunked, c.kind != AUTHTOKEN_KIND_SINGLE ? 1 : 0) << c.name;
        }
    }
    // Names of the single-token encodings.
    struct Enc {
        int hash;
        std::vector<std::string> paths;
        const char *encoding;
        const char *compression;
    };
    // Thirty paths with a long common beginning compress and are reported as compressed; a list
    // with the single path x stays plain. The hashed forms hold no path text, so compression does
    // not apply to them.
    const Enc encs[] = {
        {AUTHTOKEN_HASH_LIST, files(30, "/compressible/path/number-"), "Compressed Plaintext",
         "LZW"},
        {AUTHTOKEN_HASH_LIST, {"x"}, "Unhashed Plaintext", "None"},
        {AUTHTOKEN_HASH_MD5, {"x"}, "MD5", "N/A"},
        {AUTHTOKEN_HASH_SHA1, {"x"}, "SHA1", "N/A"},
    };
    for (const auto &e : encs) {
        auto argv = argv_of(e.paths);
        std::vector<char> buf(8192);
        size_t n = authtoken_generate_token_ex(argv.data(), kUser, kPass, e.hash, 16, 0, nullptr,
                                               kUv, 60, 0, buf.data(), buf.size());
        ASSERT_GT(n, 0u);
        authtoken_info_t info;
        memset(&info, 0, AUTHTOKEN_INFO_SHORT);
        info.form = AUTHTOKEN_INFO_SHORT;
        ASSERT_EQ(authtoken_identify(buf.data(), &info), 0);
        EXPECT_STREQ(info.encoding_name, e.encoding);
        EXPECT_STREQ(info.compression_name, e.compression);
    }
}

TEST_F(ChunkedTest, IdentifyLongForm) {
    Master m;
    m.realm = "west";
    m.root = "/exports/projects";
    m.action = AUTHTOKEN_ACTION_UPLOAD;
    // The token keeps the low 24 bits of the user value, so 0x7F123456 comes back as 0x123456.
    m.uv = 0x7F123456;
    m.life = 500;
    std::string master = build(m);
    std::string head = split(master).head;
    for (const std::string &t : {master, head}) {
        authtoken_info_t info;
        memset(&info, 0, sizeof(info));
        info.form = AUTHTOKEN_INFO_LONG;
        info.pass_phrase = kPass;
        ASSERT_EQ(authtoken_identify(t.c_str(), &info), 0) << info.reason;
        EXPECT_STREQ(info.user_name, "west:carol");
        EXPECT_EQ(info.user_value, 0x123456u);
        EXPECT_EQ(info.expiry, kNow + 500);
        EXPECT_EQ(info.action, AUTHTOKEN_ACTION_UPLOAD);
        EXPECT_STREQ(info.file_root, "/exports/projects");
        // The chunk key is the creation time in microseconds followed directly by the pass phrase:
        // 1700000000 seconds give 1700000000000000 and then the phrase. It holds the secret in
        // clear, so it must not end up in messages.
        EXPECT_EQ(std::string(info.chunk_key_text), std::to_string(kNow * 1000000LL) + kPass);
        EXPECT_LT(info.extra_length, 16u); // only the padding follows the root

        // The structure still holds the values of the successful call. The check for kind 0 below
        // shows that a refusal resets the kind and does not leave the old one standing.
        info.pass_phrase = "wrong";
        EXPECT_EQ(authtoken_identify(t.c_str(), &info), EINVAL);
        EXPECT_STREQ(info.reason, "Unable to decode token.  Encryption key mismatch?");
        EXPECT_EQ(info.kind, 0);
        info.pass_phrase = nullptr;
        EXPECT_EQ(authtoken_identify(t.c_str(), &info), EINVAL);
        EXPECT_STREQ(info.reason,
                     "Unable to decrypt token.  Token decryption failed:  NULL decryption key");
    }
    authtoken_info_t info;
    memset(&info, 0, sizeof(info));
    info.form = AUTHTOKEN_INFO_LONG;
    info.pass_phrase = kPass;
    // The long form reports what is sealed in a head. A subchunk has no such part, so it is
    // refused even with the right pass phrase.
    EXPECT_EQ(authtoken_identify(split(master).pieces[0].c_str(), &info), EINVAL);
    EXPECT_STREQ(info.reason, "Bad token type.  Chunked master or head required.");
    // A form that is neither the short nor the long one is refused, as is a missing structure.
    info.form = 100;
    EXPECT_EQ(authtoken_identify(master.c_str(), &info), EINVAL);
    EXPECT_EQ(authtoken_identify(master.c_str(), nullptr), EINVAL);
}

TEST_F(ChunkedTest, StartRefusesBadArguments) {
    struct Case {
        const char *name;
        const char *user;
        int key_size;
        const char *key;
        int action;
        uint64_t life;
        int rc;
    };
    // A life of 5000000000 is by itself above 4294967295, the largest unsigned 32-bit value, so
    // this expiry cannot be stored whatever the clock says.
    const Case cases[] = {
        {"no user", nullptr, 16, kPass, 0, 60, EINVAL},
        {"no key", kUser, 16, nullptr, 0, 60, EINVAL},
        {"key size", kUser, 20, kPass, 0, 60, EINVAL},
        {"key size 0", kUser, 0, kPass, 0, 60, EINVAL},
        {"action", kUser, 16, kPass, 5, 60, EINVAL},
        {"expiry past 2106", kUser, 16, kPass, 0, 5000000000ULL, EINVAL},
    };
    for (const auto &c : cases) {
        // The pointer starts as a non-null marker that is never followed. The null check
        // afterwards proves that a refused start clears it.
        authtoken_chunked_token_t *b = (authtoken_chunked_token_t *)0x1;
        EXPECT_EQ(authtoken_start_chunked_token_ex(c.user, c.key_size, c.key, nullptr, kUv, c.life,
                                                   c.action, 0, nullptr, &b),
                  c.rc)
            << c.name;
        EXPECT_EQ(b, nullptr) << c.name;
    }
    authtoken_chunked_token_t *b = nullptr;
    ASSERT_EQ(authtoken_start_chunked_token(kUser, kPass, nullptr, kUv, 60, 0, nullptr, &b), 0);
    authtoken_release_chunked_token(&b);
    EXPECT_EQ(b, nullptr);
    char *text = nullptr;
    // The release above left a null builder, and finalizing that must be an error, not a crash.
    EXPECT_EQ(authtoken_finalize_chunked_token(&b, &text), EINVAL);
}

// What the long-form identification makes of a token.
struct Identity {
    int rc = -1;
    int kind = 0;
    std::string user, root, chunk_key;
    uint32_t uv = 0;
    int64_t expiry = 0;
    int action = -1;
    bool operator==(const Identity &o) const {
        return rc == o.rc && kind == o.kind && user == o.user && root == o.root &&
               chunk_key == o.chunk_key && uv == o.uv && expiry == o.expiry && action == o.action;
    }
};

Identity identify_long(const std::string &t) {
    authtoken_info_t info;
    memset(&info, 0, sizeof(info));
    info.form = AUTHTOKEN_INFO_LONG;
    info.pass_phrase = kPass;
    Identity id;
    id.rc = authtoken_identify(t.c_str(), &info);
    // The fields are copied on success alone, so whatever a refusal leaves in the structure cannot
    // disturb a comparison.
    if (id.rc == 0) {
        id.kind = info.kind;
        id.user = info.user_name;
        id.root = info.file_root;
        id.chunk_key = info.chunk_key_text;
        id.uv = info.user_value;
        id.expiry = info.expiry;
        id.action = info.action;
    }
    return id;
}

// Lets the test framework print an Identity when a comparison fails. chunk_key is left out, so two
// values that differ just there print the same.
std::ostream &operator<<(std::ostream &os, const Identity &id) {
    return os << "rc " << id.rc << " kind " << id.kind << " user '" << id.user << "' uv " << id.uv
              << " expiry " << id.expiry << " action " << id.action << " root '" << id.root << "'";
}

TEST_F(ChunkedTest, MutatedTokensAreHandledSafely) {
    // Every decoder meets damaged copies of valid tokens: replaced, dropped
    // and inserted characters, and cuts. Nothing may read out of bounds
    // (the suites run under the address sanitizer), no damaged subchunk or
    // single token may be approved, and the decoders agree with one another:
    // a head opens exactly when it still identifies as the original, and a
    // master splits into a head that identifies as the master does.
    Master m;
    m.paths = files(4);
    // Each of the four paths costs 13, so a budget of 30 gives two pieces of two files and a check
    // can be tried with the wrong piece.
    m.budgets = {30};
    std::string master = build(m);
    Split s = split(master);
    ASSERT_GE(s.pieces.size(), 2u);
    auto argv = argv_of(m.paths);
    // The paths each original piece seals.
    std::vector<const char *const *> chunk_paths;
    for (size_t i = 0, at = 0; i < s.pieces.size(); at += (size_t)s.counts[i], i++)
        chunk_paths.push_back(argv.data() + at);
    authtoken_dechunker_t *genuine = nullptr;
    ASSERT_EQ(open_head(s.head, Opener{}, &genuine, nullptr), 0);
    // Whether |piece| verifies against the paths of original chunk |j|.
    auto verifies = [&](const std::string &piece, size_t j) {
        return authtoken_dechunker_check_path_set(genuine, piece.c_str(), nullptr, chunk_paths[j],
                                                  s.counts[j]) == 0;
    };
    // Without this baseline, the later checks that expect a refusal would also pass if nothing
    // verified at all.
    for (size_t j = 0; j < s.pieces.size(); j++)
        ASSERT_TRUE(verifies(s.pieces[j], j));

    std::vector<char> out(1024);
    const char *one[] = {"/data/f0", nullptr};
    authtoken_override_time(kNow);
    std::string single(out.data(), authtoken_generate_token_ex(one, kUser, kPass, 1, 16, 0, nullptr,
                                                               kUv, 60, 1, out.data(), out.size()));
    ASSERT_FALSE(single.empty());

    authtoken_override_time(kNow);
    const Identity original = identify_long(master);
    ASSERT_EQ(original.rc, 0);
    authtoken_override_time(kNow);
    const Identity head_original = identify_long(s.head);
    ASSERT_EQ(head_original.rc, 0);
    EXPECT_EQ(head_original.user, original.user);
    EXPECT_EQ(head_original.chunk_key, original.chunk_key);

    // The position matters: the loop compares the address of its element with seeds[0] for the
    // master and seeds[1] for the head. It therefore has to walk the array by reference, not by
    // copy.
    const std::string seeds[] = {master, s.head, s.pieces[0], single};
    // Mixes characters of the base64url alphabet with others outside it and one control byte.
    // sizeof counts the terminating null, so it is taken off when a character is drawn.
    const char alphabet[] = "AZaz09-_=+/*|,.\x01";
    unsigned seed = 12345;
    auto next = [&seed] {
        // A small generator with a fixed seed, so a failure comes back with the same token on the
        // next run. The unsigned arithmetic may wrap, and 15 of the upper bits are returned,
        // giving 0 to 32767.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (const auto &orig : seeds) {
        for (int round = 0; round < 150; round++) {
            std::string t = orig;
            size_t at = next() % t.size();
            // The 150 rounds take the four kinds of damage in turn: 38 replacements, 38 deletions,
            // 37 insertions and 37 cuts for each seed.
            switch (round % 4) {
            case 0:
                t[at] = alphabet[next() % (sizeof(alphabet) - 1)];
                // The drawn character may be the one already there. Such a token is not damaged
                // and would rightly be accepted, so the round is skipped.
                if (t == orig)
                    continue;
                break;
            case 1:
                t.erase(at, 1);
                break;
            case 2:
                t.insert(at, 1, alphabet[next() % (sizeof(alphabet) - 1)]);
                break;
            default:
                // at is below the old size, so a cut always shortens the token and may leave it
                // empty.
                t.resize(at);
                break;
            }
            SCOPED_TRACE(t);

            // Identification: a token still identified keeps its kind.
            authtoken_override_time(kNow);
            const Identity id = identify_long(t);
            if (id.rc == 0) {
                // The long form reads masters and heads, so damage to a subchunk or a single token
                // must never produce something that identifies.
                EXPECT_TRUE(&orig == &seeds[0] || &orig == &seeds[1]) << id;
                EXPECT_EQ(id.kind, &orig == &seeds[0] ? original.kind : head_original.kind);
            }

            // Splitting: the head it yields identifies as the master itself;
            // each piece verifies exactly the paths of the original piece it
            // equals, and nothing when it equals none.
            char head[4096];
            authtoken_split_t *sp = nullptr;
            if (authtoken_start_token_split(t.c_str(), head, sizeof(head), &sp) == 0) {
                authtoken_override_time(kNow);
                Identity split_id = identify_long(head);
                // A head reports another kind than its master, so the kind is aligned before
                // comparing. After a refusal both still have the default kind, and the comparison
                // is then about the return codes.
                if (split_id.rc == 0)
                    split_id.kind = id.kind; // a head of the master's kind
                EXPECT_EQ(split_id, id);
                char piece[64];
                int n;
                for (uint64_t i = 0;
                     authtoken_get_chunked_token_piece(sp, i, &n, piece, sizeof(piece)) == 0; i++) {
                    // Damage to the head part or to one piece leaves the other pieces whole. Those
                    // must still verify with their own paths and with no others, so every piece is
                    // tried against both sets.
                    for (size_t j = 0; j < s.pieces.size(); j++)
                        EXPECT_EQ(verifies(piece, j), s.pieces[j] == piece) << piece << " " << j;
                }
                authtoken_stop_splitting_token(&sp);
            }

            // Dechunking: a head opens exactly when it still identifies as
            // the original head, and then verifies the original pieces.
            authtoken_dechunker_t *h = nullptr;
            int opened = open_head(t, Opener{}, &h, nullptr);
            // Opening and identifying are separate decoders. Requiring the same verdict in both
            // directions catches a head that one accepts and the other refuses.
            EXPECT_EQ(opened == 0, &orig == &seeds[1] && id == head_original) << id;
            if (opened == 0) {
                for (size_t j = 0; j < s.pieces.size(); j++)
                    EXPECT_EQ(authtoken_dechunker_check_path_set(h, s.pieces[j].c_str(), nullptr,
                                                                 chunk_paths[j], s.counts[j]),
                              0)
                        << j;
                authtoken_stop_dechunking_token(&h);
            }
            // Holds on either path: a refused head leaves the handle null, and stopping an opened
            // one nulls it.
            EXPECT_EQ(h, nullptr);

            // The path check: no damaged token passes as a subchunk.
            for (size_t j = 0; j < s.pieces.size(); j++)
                EXPECT_FALSE(verifies(t, j)) << j;

            // Unsplitting a damaged head gives a master that identifies as
            // the head does; a damaged subchunk never joins a master that
            // splits back into it and verifies.
            char joined[8192];
            // Joining with no subchunks wraps the head alone into a master, so whatever is wrong
            // with the head has to show up again when the result is identified.
            if (authtoken_unsplit_token(t.c_str(), nullptr, joined, sizeof(joined), 0) == 0) {
                authtoken_override_time(kNow);
                Identity joined_id = identify_long(joined);
                EXPECT_EQ(joined_id.rc, id.rc) << joined;
                if (id.rc == 0 && joined_id.rc == 0) {
                    joined_id.kind = id.kind;
                    EXPECT_EQ(joined_id, id) << joined;
                }
            }
            // Now the head is genuine and the damaged text takes the place of the subchunk. If
            // joining lets it through, the result is split again, and a piece may verify just when
            // it equals an original.
            const char *subs[] = {t.c_str(), nullptr};
            if (authtoken_unsplit_token(s.head.c_str(), subs, joined, sizeof(joined), 0) == 0 &&
                authtoken_start_token_split(joined, head, sizeof(head), &sp) == 0) {
                char piece[64];
                for (uint64_t i = 0;
                     authtoken_get_chunked_token_piece(sp, i, nullptr, piece, sizeof(piece)) == 0;
                     i++) {
                    for (size_t j = 0; j < s.pieces.size(); j++)
                        EXPECT_EQ(verifies(piece, j), s.pieces[j] == piece) << piece << " " << j;
                }
                authtoken_stop_splitting_token(&sp);
            }

            // Approval of a single token.
            authtoken_override_time(kNow);
            // The arguments are those the single token was made with and the clock is inside its
            // life, so damage is the one reason left for refusing it. Zero means not approved.
            int approved = authtoken_approve_token_ex(t.c_str(), one, kUser, kPass, 1, 16, nullptr,
                                                      kUv, AUTHTOKEN_ACTION_DOWNLOAD);
            EXPECT_EQ(approved, 0);
        }
    }
    authtoken_stop_dechunking_token(&genuine);
}

TEST_F(ChunkedTest, NeverLogsPassPhrase) {
    zvtest::LogCapture logs;
    // Raises the debug level so that the calls below log more; TearDown sets it back.
    g_dbg_level = 3;
    Master m;
    Split s = split(build(m));
    Opener wrong;
    wrong.pass = "Another-Secret-99";
    authtoken_dechunker_t *h = nullptr;
    // The wrong phrase goes through opening here and through identification below, so both failure
    // paths have a chance to log it.
    EXPECT_NE(open_head(s.head, wrong, &h, nullptr), 0);
    ASSERT_EQ(open_head(s.head, Opener{}, &h, nullptr), 0);
    const char *p[] = {"/nope", nullptr};
    // A path the token does not cover makes the check fail while the handle holds a key built from
    // the pass phrase.
    EXPECT_NE(authtoken_dechunker_check_path_set(h, s.pieces[0].c_str(), nullptr, p, -1), 0);
    authtoken_stop_dechunking_token(&h);
    authtoken_info_t info;
    memset(&info, 0, sizeof(info));
    info.form = AUTHTOKEN_INFO_LONG;
    info.pass_phrase = "Another-Secret-99";
    EXPECT_EQ(authtoken_identify(s.head.c_str(), &info), EINVAL);
    info.pass_phrase = kPass;
    EXPECT_EQ(authtoken_identify(s.head.c_str(), &info), 0);
    // With no lines captured the loop below would pass without having looked at anything.
    ASSERT_FALSE(logs.lines().empty());
    for (const auto &line : logs.lines()) {
        EXPECT_EQ(line.find(kPass), std::string::npos) << line;
        EXPECT_EQ(line.find("Another-Secret-99"), std::string::npos) << line;
    }
}

} // namespace

/*
 * Checks the session definition and the path chunks built from it. The first tests cover defaults,
 * text and credential setters, the pass-phrase figures, cloning and path joining, each on a
 * definition of its own. The VrelPathChunk tests write a source list to a temporary file, hand it
 * to a session as an open stream and call build_pathchunk, repeatedly where a list needs it. The
 * stream, the chunk slots and the token split kept in the session carry the state from one call to
 * the next.
 */
#include "vrel_session_def.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "authtoken_chunked.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "vrel_mem.h"
#include "vrel_session.h"
#include "vrel_srclist.h"
#include "vrel_tlv.h"
#include "zv_errors.h"

namespace {

struct DefDeleter {
    void operator()(vrel_session_def_t *d) const { vrel_session_def_cleanup(d); }
};
using DefPtr = std::unique_ptr<vrel_session_def_t, DefDeleter>;

DefPtr make_def() {
    return DefPtr(vrel_session_def_create());
}

/* A zeroed session record that holds |def| (only the fields the chunk builder reads). */
struct SessionFree {
    void operator()(vrel_session_t *s) const {
        if (s->def != nullptr)
            vrel_session_def_cleanup(s->def);
        // The stop function wants the address of a pointer, so the split goes through a local
        // variable, which is null in tests without a token. The calloc in make_session leaves
        // subchunk_token null until a piece is used, and free accepts that.
        auto *split = static_cast<authtoken_split_t *>(s->token_split);
        authtoken_stop_splitting_token(&split);
        free(s->subchunk_token);
        free(s);
    }
};
using SessionPtr = std::unique_ptr<vrel_session_t, SessionFree>;

// The session takes over def and SessionFree releases it, so the same definition must not be held
// in a DefPtr too.
SessionPtr make_session(vrel_session_def_t *def) {
    auto *s = static_cast<vrel_session_t *>(calloc(1, sizeof(vrel_session_t)));
    s->def = def;
    return SessionPtr(s);
}

/* The paths of a chunk of TLVs 66 closed by 115, and the closing byte. */
std::vector<std::string> chunk_paths(const uint8_t *buf, int len, int *end_byte) {
    std::vector<std::string> paths;
    const uint8_t *p = buf;
    const uint8_t *end = buf + len;
    *end_byte = -1;
    while (p < end) {
        uint16_t type = 0, vlen = 0;
        // The result is the size of the whole item, header included, or 0 when no item can be
        // read, which ends the loop.
        uint32_t total = tlv_peek(p, static_cast<uint32_t>(end - p), &type, &vlen);
        if (total == 0)
            break;
        // Found from the end of the item, so the header size need not be known. Paths are then
        // read as C strings and have to carry their terminating zero.
        const uint8_t *value = p + total - vlen;
        if (type == VREL_TLV_SOURCE_PATH)
            paths.emplace_back(reinterpret_cast<const char *>(value));
        else if (type == VREL_TLV_LIST_END)
            *end_byte = value[0];
        p += total;
    }
    return paths;
}

/* A master token of |n| files split into its pieces (one piece), with |head| its head text. */
authtoken_split_t *token_of(int n, std::string *head) {
    std::vector<std::string> names;
    std::vector<const char *> paths;
    for (int i = 0; i < n; i++)
        names.push_back("/f" + std::to_string(i));
    // Pointers are taken once names is complete: a push_back that reallocates would move the
    // strings and leave earlier pointers dangling.
    for (auto &s : names)
        paths.push_back(s.c_str());
    authtoken_chunked_token_t *b = nullptr;
    if (authtoken_start_chunked_token("alice", "secret", nullptr, 0, 3600, 1, nullptr, &b) != 0)
        return nullptr;
    authtoken_add_to_chunked_token(b, paths.data(), n, nullptr);
    char *master = nullptr;
    authtoken_finalize_chunked_token(&b, &master);
    char h[4096];
    authtoken_split_t *split = nullptr;
    authtoken_start_token_split(master, h, sizeof(h), &split);
    free(master);
    *head = h;
    // The caller owns the split. The tests store it in a session's token_split, where SessionFree
    // ends it.
    return split;
}

} // namespace

TEST(VrelSessionDef, Defaults) {
    DefPtr d = make_def();
    ASSERT_NE(nullptr, d);
    // Values are widened to uint64_t so that one loop can compare fields of different types. The
    // signed thresholds -1 and -2 are cast in the same way on both sides, so they still compare
    // correctly.
    struct Field {
        const char *name;
        uint64_t got;
        uint64_t want;
    };
    const Field fields[] = {
        {"ssh_port", d->ssh_port, 22},
        {"udp_port", d->udp_port, 33001},
        {"cipher", d->cipher, 0},
        {"policy", d->rates.policy, 255},
        {"target_rate", d->rates.target_rate, UINT64_MAX},
        {"min_rate", d->rates.min_rate, UINT64_MAX},
        {"resume", d->resume, 0},
        {"tuning48[0]", d->tuning48[0], 48},
        {"tuning48[1]", d->tuning48[1], 48},
        {"max_rex", d->max_rex, 240},
        {"dgram_size", d->dgram_size, 1492},
        {"max_sock_buf", d->max_sock_buf, 10485760},
        {"min_sock_buf", static_cast<uint64_t>(d->min_sock_buf), 0},
        {"bwmeas_op", d->bwmeas_op, 0},
        {"peer_bwmeas_op", d->peer_bwmeas_op, 0},
        {"bw_obs_len", d->bw_obs_len, 50},
        {"bw_probe_size", d->bw_probe_size, 0},
        {"bw_probe_rate", d->bw_probe_rate, 100},
        {"xopt_flags", d->xopt_flags, 0x10},
        {"vl_version", d->vl_version, 1},
        {"filelist_type", d->filelist_type, 1},
        {"cluster_num_nodes", d->cluster_num_nodes, 1},
        {"ms_threshold", static_cast<uint64_t>(d->ms_threshold), static_cast<uint64_t>(-1)},
        {"ms_threshold_rcvd", static_cast<uint64_t>(d->ms_threshold_rcvd),
         static_cast<uint64_t>(-2)},
    };
    for (const Field &f : fields)
        EXPECT_EQ(f.want, f.got) << f.name;
    EXPECT_EQ(nullptr, d->srclist_file);
    EXPECT_EQ(nullptr, d->srclist_stream);
    EXPECT_EQ(nullptr, d->pending_src);

    /* The same on caller storage. */
    auto *local = static_cast<vrel_session_def_t *>(malloc(sizeof(vrel_session_def_t)));
    // With a non-zero pattern underneath, a field that init forgets shows up as 0x77 bytes instead
    // of passing as zero.
    memset(local, 0x77, sizeof(*local));
    vrel_session_def_init(local);
    EXPECT_EQ(0x10u, local->xopt_flags);
    EXPECT_EQ(255, local->rates.policy);
    EXPECT_EQ(nullptr, local->dest);
    // Release gives up what the definition holds; the storage itself stays with the caller, hence
    // the free after it.
    vrel_session_def_release(local);
    free(local);
}

TEST(VrelSessionDef, TextSetters) {
    DefPtr d = make_def();
    using Setter = int (*)(vrel_session_def_t *, const char *);
    // Pairs each setter with a pointer to the member it must change, so one loop covers all six
    // and a setter that writes to the wrong field fails.
    struct Case {
        Setter set;
        char *vrel_session_def_t::*field;
    };
    const Case cases[] = {
        {vrel_sessdef_set_src_user, &vrel_session_def_t::pvcl_src_user},
        {vrel_sessdef_set_src_pass, &vrel_session_def_t::pvcl_src_pass},
        {vrel_sessdef_set_dst_user, &vrel_session_def_t::pvcl_dst_user},
        {vrel_sessdef_set_dst_pass, &vrel_session_def_t::pvcl_dst_pass},
        {vrel_sessdef_set_src_opts, &vrel_session_def_t::pvcl_src_opts},
        {vrel_sessdef_set_dst_opts, &vrel_session_def_t::pvcl_dst_opts},
    };
    for (const Case &c : cases) {
        char text[] = "value-1";
        EXPECT_EQ(0, c.set(d.get(), text));
        ASSERT_NE(nullptr, d.get()->*c.field);
        EXPECT_NE(text, d.get()->*c.field); /* a copy */
        text[0] = 'X';
        EXPECT_STREQ("value-1", d.get()->*c.field);
        EXPECT_EQ(0, c.set(d.get(), "value-2"));
        EXPECT_STREQ("value-2", d.get()->*c.field);
        EXPECT_EQ(0, c.set(d.get(), nullptr));
        EXPECT_EQ(nullptr, d.get()->*c.field);
        EXPECT_EQ(EINVAL, c.set(nullptr, "x"));
    }
}

TEST(VrelSessionDef, CredentialsFromText) {
    // The text splits at its first colon, so ":pw:x" gives an empty user and the password "pw:x".
    // Without a colon just the user changes and "oldpw" stays, while "bob:" sets an empty
    // password. Null clears both.
    struct Case {
        const char *creds;
        const char *user;
        const char *pass;
    };
    /* Each starts from user "old" and password "oldpw". */
    const Case cases[] = {
        {"bob:pw", "bob", "pw"},     {"bob:", "bob", ""},   {"bob", "bob", "oldpw"},
        {nullptr, nullptr, nullptr}, {":pw:x", "", "pw:x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.creds != nullptr ? c.creds : "(null)");
        DefPtr d = make_def();
        vrel_sessdef_set_src_creds_from(d.get(), "old:oldpw");
        vrel_sessdef_set_dst_creds_from(d.get(), "old:oldpw");
        EXPECT_EQ(0, vrel_sessdef_set_src_creds_from(d.get(), c.creds));
        EXPECT_EQ(0, vrel_sessdef_set_dst_creds_from(d.get(), c.creds));
        for (const char *got : {d->pvcl_src_user, d->pvcl_dst_user}) {
            if (c.user == nullptr)
                EXPECT_EQ(nullptr, got);
            else
                EXPECT_STREQ(c.user, got);
        }
        for (const char *got : {d->pvcl_src_pass, d->pvcl_dst_pass}) {
            if (c.pass == nullptr)
                EXPECT_EQ(nullptr, got);
            else
                EXPECT_STREQ(c.pass, got);
        }
    }
}

TEST(VrelSessionDef, CredentialsToText) {
    struct Case {
        const char *user;
        const char *pass;
        const char *text;
    };
    const Case cases[] = {
        {"bob", "pw", "pre:bob:pw"},
        {"bob", nullptr, "pre:bob"},
        {nullptr, nullptr, "pre:"},
        {nullptr, "pw", "pre::pw"},
    };
    for (const Case &c : cases) {
        DefPtr d = make_def();
        vrel_sessdef_set_dst_user(d.get(), c.user);
        vrel_sessdef_set_dst_pass(d.get(), c.pass);
        char buf[32] = "pre:";
        // On entry this is where to start writing, on return the end of the text, so the existing
        // "pre:" is kept. Without a password the colon is left out too; a password without a user
        // keeps it.
        size_t pos = 4;
        EXPECT_EQ(0, vrel_sessdef_dst_creds_to(d.get(), buf, sizeof(buf), &pos));
        EXPECT_STREQ(c.text, buf);
        EXPECT_EQ(strlen(c.text), pos);
    }
    DefPtr d = make_def();
    vrel_sessdef_set_src_creds_from(d.get(), "averylongusername:averylongpassword");
    // The full text needs 17 + 1 + 17 characters and a terminating zero, 36 bytes against these
    // 12.
    char small[12];
    size_t pos = 0;
    EXPECT_EQ(EBUFFER, vrel_sessdef_src_creds_to(d.get(), small, sizeof(small), &pos));
}

TEST(VrelSessionDef, PassPhraseSummary) {
    DefPtr d = make_def();
    ASSERT_EQ(0, vrel_sessdef_set_passphrase(d.get(), "Ab1-cD2!"));
    EXPECT_STREQ("Ab1-cD2!", d->passphrase);
    EXPECT_EQ(8, d->pp_len);
    EXPECT_EQ(2, d->pp_special);
    EXPECT_EQ(2, d->pp_upper);
    EXPECT_EQ(2, d->pp_lower);
    EXPECT_EQ(2, d->pp_digits);
    ASSERT_EQ(0, vrel_sessdef_set_passphrase(d.get(), nullptr));
    EXPECT_EQ(nullptr, d->passphrase);
    EXPECT_EQ(0, d->pp_len);
    // Each figure fills one byte on the wire: a long pass phrase stops at 255, never wraps.
    std::string longer = std::string(256, 'a') + std::string(300, '5') + "!";
    ASSERT_EQ(0, vrel_sessdef_set_passphrase(d.get(), longer.c_str()));
    // There are 256 letters, 300 digits and one mark, 557 in all. Cut to one byte, the total would
    // read 45, the letters 0 and the digits 44.
    EXPECT_EQ(255, d->pp_len);
    EXPECT_EQ(255, d->pp_lower);
    EXPECT_EQ(255, d->pp_digits);
    EXPECT_EQ(1, d->pp_special);
    EXPECT_EQ(0, d->pp_upper);
}

TEST(VrelSessionDef, CloneCopiesTextsAndEmptiesLists) {
    DefPtr d = make_def();
    d->dest = strdup("/dst");
    d->cookie = strdup("c00kie");
    d->lua_script = strdup("print(1)");
    d->patterns[0] = strdup("-*.tmp");
    d->pattern_count = 1;
    d->direction = VREL_DIR_SEND;
    d->pending_src = vrel_mem_strdup("/pending");
    vrel_pathchunk_append(&d->chunks[0], vrel_mem_strdup("/a"));

    // Texts are duplicated and plain values such as the direction copied, but the chunk slots and
    // the pending source start empty in the clone; those paths stay with the source alone.
    vrel_session_def_t *copy = clone_session_def(d.get());
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("/dst", copy->dest);
    EXPECT_NE(d->dest, copy->dest);
    EXPECT_STREQ("c00kie", copy->cookie);
    EXPECT_NE(d->lua_script, copy->lua_script);
    EXPECT_STREQ("-*.tmp", copy->patterns[0]);
    EXPECT_NE(d->patterns[0], copy->patterns[0]);
    EXPECT_EQ(VREL_DIR_SEND, copy->direction);
    EXPECT_EQ(nullptr, copy->chunks[0].paths);
    EXPECT_EQ(0u, copy->chunks[0].count);
    EXPECT_EQ(nullptr, copy->pending_src);
    free_clone_session_def(copy);
    /* The source is untouched. */
    EXPECT_STREQ("/dst", d->dest);
    EXPECT_EQ(1u, d->chunks[0].count);
    EXPECT_EQ(nullptr, clone_session_def(nullptr));
    free_clone_session_def(nullptr);
}

TEST(VrelSessionDef, PathAppend) {
    // Repeated slashes at the joint collapse and a trailing slash of the second part goes, while
    // an empty second part leaves "/a/" as it is. A component that is exactly ".." is refused even
    // where the result would stay below the first part, as in "b/..", whereas "..b" and "c.." are
    // ordinary names.
    struct Case {
        const char *first;
        const char *second;
        int rc;
        const char *out;
    };
    const Case cases[] = {
        {"/a/", "b/", 0, "/a/b"},
        {"", "/b", 0, "/b"},
        {"/", "x", 0, "/x"},
        {"/a/", "", 0, "/a/"},
        {"/a//", "//b//", 0, "/a/b"},
        {nullptr, "rel/", 0, "rel"},
        {"/a", "../b", EDOCROOT, nullptr},
        {"/a/..", nullptr, EDOCROOT, nullptr},
        {"/a", "b/..", EDOCROOT, nullptr},
        {"/a", "..b/c..", 0, "/a/..b/c.."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.first ? c.first : "(null)") << " + "
                                        << (c.second ? c.second : "(null)"));
        // One capture for each row, so that the count of 1 below belongs to this row alone.
        zvtest::LogCapture logs;
        char out[64];
        EXPECT_EQ(c.rc, path_append(c.first, c.second, out, sizeof(out)));
        if (c.out != nullptr) {
            EXPECT_STREQ(c.out, out);
        }
        if (c.rc == EDOCROOT) {
            EXPECT_EQ(1u, logs.count("Failed to compose full path - dotdot not allowed"));
        }
    }
    char tiny[4];
    EXPECT_EQ(EBUFFER, path_append("/abc", "def", tiny, sizeof(tiny)));
    EXPECT_EQ(EINVAL, path_append("/a", "b", nullptr, 8));
}

class VrelPathChunk : public ::testing::Test {
protected:
    /* A definition reading |lines| as its source list. */
    vrel_session_def_t *list_def(const std::string &lines, uint8_t direction = VREL_DIR_SEND) {
        dir_.write("list.txt", lines);
        vrel_session_def_t *d = vrel_session_def_create();
        d->direction = direction;
        // The builder reads from this open stream and leaves the pointer null once the list is
        // used up. The definition returned is not yet owned by anything, so pass it straight to
        // make_session.
        d->srclist_stream = fopen(dir_.join("list.txt").c_str(), "r");
        return d;
    }
    zvtest::TempDir dir_;
    uint8_t buf_[VREL_TLV_LIST_MAX];
};

TEST_F(VrelPathChunk, PacksTheListAndEndsIt) {
    zvtest::LogCapture logs;
    SessionPtr s = make_session(list_def("/a\n\nb//c/\r\n/d/./e\n"));
    int len = build_pathchunk(buf_, s.get());
    ASSERT_GT(len, 0);
    int end = -1;
    // The empty line is skipped, the carriage return dropped, and "b//c/" and "/d/./e" are
    // normalised to "b/c" and "/d/e".
    EXPECT_EQ((std::vector<std::string>{"/a", "b/c", "/d/e"}), chunk_paths(buf_, len, &end));
    EXPECT_EQ(1, end);
    EXPECT_EQ(3u, s->def->chunks[0].count);
    EXPECT_STREQ("/d/e", s->def->chunks[0].paths[2]);
    // The slot's path array is closed by a null after its last path.
    EXPECT_EQ(nullptr, s->def->chunks[0].paths[3]);
    EXPECT_EQ(nullptr, s->def->srclist_stream);
    EXPECT_TRUE(logs.contains("Pathchunk TLV: len="));
    // A call after the end of the list gives 0 and not an error, which is how a caller learns that
    // it is done.
    EXPECT_EQ(0, build_pathchunk(buf_, s.get()));
    EXPECT_TRUE(logs.contains("No more files in list.  pathchunk TLV not built"));
}

TEST_F(VrelPathChunk, AChunkHoldsAtMostAThousandPaths) {
    std::string lines;
    // One path more than a chunk takes: the first call packs 1000 and closes with 0, meaning more
    // to come, and the second packs just /p1000 and closes with 1.
    for (int i = 0; i < 1001; i++)
        lines += "/p" + std::to_string(i) + "\n";
    SessionPtr s = make_session(list_def(lines));
    int end = -1;
    int len = build_pathchunk(buf_, s.get());
    std::vector<std::string> first = chunk_paths(buf_, len, &end);
    EXPECT_EQ(1000u, first.size());
    EXPECT_EQ(0, end);
    EXPECT_EQ(0, s->def->list_end);
    len = build_pathchunk(buf_, s.get());
    std::vector<std::string> second = chunk_paths(buf_, len, &end);
    EXPECT_EQ((std::vector<std::string>{"/p1000"}), second);
    EXPECT_EQ(1, end);
}

TEST_F(VrelPathChunk, PrefixAndPairsOfAReceiver) {
    /* A receiving client sends both paths of each pair and keeps none in a slot. */
    SessionPtr s = make_session(list_def("/src/one\n/dst/one\nsrc2\n/dst/two\n", VREL_DIR_RECV));
    // In this mode lines alternate between source and destination. The prefix goes before the
    // sources, so "src2" becomes "/base/src2", and the destinations stay as written.
    s->def->pair_list = 2;
    s->def->source_prefix = strdup("/base//");
    int end = -1;
    int len = build_pathchunk(buf_, s.get());
    EXPECT_EQ((std::vector<std::string>{"/base/src/one", "/dst/one", "/base/src2", "/dst/two"}),
              chunk_paths(buf_, len, &end));
    EXPECT_EQ(0u, s->def->chunks[0].count);
}

TEST_F(VrelPathChunk, APairDestinationMayNotBeAUri) {
    zvtest::LogCapture logs;
    SessionPtr s = make_session(list_def("/src\ns3://bucket/x\n"));
    s->def->pair_list = 2;
    // The URI stands on the second line, the destination of the pair. The code -3 keeps this apart
    // from the token errors -1 and -2.
    EXPECT_EQ(-3, build_pathchunk(buf_, s.get()));
    EXPECT_TRUE(logs.contains("Error: URIs not allowed in file-pair lists"));
}

TEST_F(VrelPathChunk, TokenPiecesBoundTheChunks) {
    zvtest::LogCapture logs;
    std::string head;
    /* A piece of 9,000 files in pair mode 2 asks for 18,000 paths: refused. */
    SessionPtr big = make_session(list_def("/a\n/b\n"));
    big->def->pair_list = 2;
    // The list has just two lines, so the refusal comes from the size of the piece, 9000 * 2, and
    // not from the number of paths read.
    big->token_split = token_of(9000, &head);
    ASSERT_NE(nullptr, big->token_split);
    big->token_pieces = 1;
    EXPECT_EQ(-1, build_pathchunk(buf_, big.get()));
    EXPECT_TRUE(logs.contains("Too many file paths, increase CMDLINE_MAX_BUFS"));

    /* A piece of 3 files over a list of exactly 3 paths: one chunk, then the end. */
    SessionPtr exact = make_session(list_def("/f0\n/f1\n/f2\n"));
    exact->token_split = token_of(3, &head);
    exact->token_pieces = 1;
    int end = -1;
    int len = build_pathchunk(buf_, exact.get());
    EXPECT_EQ(3u, chunk_paths(buf_, len, &end).size());
    EXPECT_EQ(1, end);
    ASSERT_NE(nullptr, exact->subchunk_token);
    EXPECT_EQ(0, strncmp("ZVC1_", exact->subchunk_token, 5));
    // The list ended together with the piece, so this is the normal end and not a mismatch.
    EXPECT_EQ(0, build_pathchunk(buf_, exact.get()));

    /* The same token over a list of 4 paths: the list is longer than the token. */
    SessionPtr longer = make_session(list_def("/f0\n/f1\n/f2\n/f3\n"));
    longer->token_split = token_of(3, &head);
    longer->token_pieces = 1;
    // The first call still builds a chunk, for the three paths the piece covers. The surplus is
    // reported by the next call, when a path is left but no piece.
    EXPECT_GT(build_pathchunk(buf_, longer.get()), 0);
    EXPECT_EQ(-1, build_pathchunk(buf_, longer.get()));
    EXPECT_TRUE(logs.contains("Failed to complete transfer -- token only contains a subset of "
                              "the source arguments"));

    /* A list shorter than its piece does not match the token. */
    SessionPtr shorter = make_session(list_def("/f0\n/f1\n"));
    shorter->token_split = token_of(3, &head);
    shorter->token_pieces = 1;
    // Two paths against a piece of three: the mismatch already shows on the first call, since the
    // list ends before the piece is filled.
    EXPECT_EQ(-2, build_pathchunk(buf_, shorter.get()));
    EXPECT_TRUE(logs.contains("Error: token doesn't match file-list/file-pair-list"));
}

TEST_F(VrelPathChunk, WithoutAListThereIsNothingToRead) {
    zvtest::LogCapture logs;
    vrel_session_def_t *d = vrel_session_def_create();
    SessionPtr s = make_session(d);
    // A definition that never had a stream gives -1, unlike a list that has been read to its end,
    // which gives 0.
    EXPECT_EQ(-1, build_pathchunk(buf_, s.get()));
    EXPECT_TRUE(logs.contains("Internal error: NULL file pointer"));
}

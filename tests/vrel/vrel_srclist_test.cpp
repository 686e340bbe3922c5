/*
 * Tests how source paths are normalised, read from a list file and packed into chunks of
 * type-length-value records, and how a session's first chunk is built from arguments, a list or a
 * chunked token. The VrelChunkFill tests drive the loader directly and carry its state from one
 * call to the next. The client tests go through zv_build_client_sourcelist on a ClientSession
 * instead. In both, paths_of decodes the packed bytes, which are compared with the paths kept in
 * the chunk's own list. The last test covers the fixed arrays on the server side.
 */
#include "vrel_srclist.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "authtoken.h"
#include "authtoken_chunked.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_session.h"
#include "vrel_tlv.h"

namespace {

// Copies the result so the heap string can be freed here. A refused path, returned as null,
// becomes "(null)" so that it can be compared like any other result.
std::string sourcepath(const char *path, const char *prefix, uint32_t strip) {
    char *p = create_client_sourcepath(path, prefix, strip, 1);
    std::string out = p != nullptr ? p : "(null)";
    vrel_mem_free(p);
    return out;
}

/* The paths and closing byte of a chunk. */
std::vector<std::string> paths_of(const uint8_t *buf, int len, int *end_byte) {
    std::vector<std::string> out;
    const uint8_t *p = buf;
    while (p < buf + len) {
        uint16_t type = 0, vlen = 0;
        // |total| covers header and value. A total of 0 means no record could be read, and the
        // walk must stop there because it would not advance.
        uint32_t total = tlv_peek(p, static_cast<uint32_t>(buf + len - p), &type, &vlen);
        if (total == 0)
            break;
        // The value is the last |vlen| bytes of the record, so this works for the short and the
        // long header alike. The string is read up to its terminator, which is part of the value.
        if (type == VREL_TLV_SOURCE_PATH)
            out.emplace_back(reinterpret_cast<const char *>(p + total - vlen));
        // The last byte says whether the list is finished: 1 after the last path, 0 when more
        // chunks follow. Without such a record |end_byte| keeps the caller's value, so tests start
        // it at -1.
        if (type == VREL_TLV_LIST_END)
            *end_byte = p[total - 1];
        p += total;
    }
    return out;
}

} // namespace

TEST(VrelSrclist, SourcePathForms) {
    struct Case {
        const char *path;
        const char *prefix;
        uint32_t strip;
        const char *want;
    };
    const Case cases[] = {
        {"//a/b", "/data//", 0, "/data/a/b"},
        {"a/b", "///", 0, "/a/b"},
        {"/a\\b", "C:\\base\\", 0, "C:/base/a/b"},
        {"user@[fe80::1]:/tmp/x", nullptr, 1, "/tmp/x"},
        {"host:dir/../f", nullptr, 1, "f"},
        {"/x/./y//z/", "", 0, "/x/y/z"},
        {"s3://bucket/a/../b", nullptr, 0, "s3://bucket/b"},
        {"file:////srv//x", nullptr, 0, "file:////srv/x"},
        {"sub/file", "s3://bucket/base", 0, "s3://bucket/base/sub/file"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, sourcepath(c.path, c.prefix, c.strip))
            << c.path << " with " << (c.prefix ? c.prefix : "(null)");

    zvtest::LogCapture logs;
    // The prefix is refused on its own length, even with a path of one character, and the log
    // shows only its beginning.
    std::string long_prefix(2046, 'p');
    EXPECT_EQ("(null)", sourcepath("a", long_prefix.c_str(), 0));
    EXPECT_TRUE(logs.contains("source prefix pppppppppppppppppppp... too long"));
    std::string long_path(2045, 'q');
    EXPECT_EQ("(null)", sourcepath(long_path.c_str(), "/base", 0));
    EXPECT_TRUE(logs.contains("source path qqqq"));
}

TEST(VrelSrclist, UriPathsAreDecodedSegmentBySegment) {
    zvtest::LogCapture logs;
    char out[256];
    EXPECT_EQ(0, read_uri_path_as_unix("file:///srv/a%20b/c.txt", out, sizeof(out)));
    EXPECT_STREQ("/srv/a b/c.txt", out);
    // A decoded %2F would put a slash inside a file name and so turn one segment into two. It is
    // refused, whereas %20 simply becomes a blank.
    EXPECT_EQ(EINVAL, read_uri_path_as_unix("file:///srv/a%2Fb/c", out, sizeof(out)));
    EXPECT_TRUE(logs.contains("Illegal path. File names cannot contain '/' characters"));
}

// Holds the state that the loader takes by pointer, so that a second fill() continues where the
// first stopped. A test that starts a fresh list has to reset what it reuses, namely list_ and
// end_.
class VrelChunkFill : public ::testing::Test {
protected:
    FILE *open_list(const std::string &text) {
        dir_.write("list", text);
        return fopen(dir_.join("list").c_str(), "r");
    }
    void TearDown() override {
        // A chunk that filled up leaves a path waiting in pending_, so it has to be released here
        // along with the list.
        vrel_pathchunk_clear(&list_);
        vrel_mem_free(pending_);
        vrel_mem_free(pending2_);
    }
    // Takes the address of the stream because the loader closes it and sets it to null at the end
    // of the list or on a read error. |pair| is 0 for plain lists, 1 to send only the second path
    // of each pair and 2 to send both.
    int fill(FILE **f, uint32_t space, uint32_t max_paths = 1000, uint8_t pair = 0) {
        return vrel_detail::_load_buf_from_stream(f, prefix_, nullptr, 1, buf_, space, &pending_,
                                                  &pending2_, &end_, 0, &count_, max_paths, &list_,
                                                  pair, 0, 0, 0, 1);
    }
    zvtest::TempDir dir_;
    uint8_t buf_[VREL_TLV_LIST_MAX];
    // The first byte holds a length and the text follows it; a length of 0 means there is no
    // pending text.
    uint8_t prefix_[256] = {0};
    char *pending_ = nullptr;
    char *pending2_ = nullptr;
    uint8_t end_ = 0;
    uint32_t count_ = 0;
    vrel_pathchunk_t list_ = {};
};

TEST_F(VrelChunkFill, APathThatDoesNotFitOpensTheNextChunk) {
    /* "/aaaa" takes 2 + 6 bytes; with 3 kept for the end, 20 bytes hold two paths. */
    FILE *f = open_list("/aaaa\n/bbbb\n/cccc\n");
    int end = -1;
    int len = fill(&f, 20);
    // Two path records of 8 bytes and the 3-byte end record make 19. A third path would need 27.
    EXPECT_EQ(19, len);
    EXPECT_EQ((std::vector<std::string>{"/aaaa", "/bbbb"}), paths_of(buf_, len, &end));
    EXPECT_EQ(0, end);
    EXPECT_EQ(2u, count_);
    // The third line was already read from the stream when it turned out not to fit. It is kept
    // here, or it would be lost between the chunks.
    ASSERT_NE(nullptr, pending_);
    EXPECT_STREQ("/cccc", pending_);
    len = fill(&f, 20);
    EXPECT_EQ((std::vector<std::string>{"/cccc"}), paths_of(buf_, len, &end));
    EXPECT_EQ(1, end);
    EXPECT_EQ(nullptr, f);
    // The list gathers the paths of both calls and becomes ready only once the end is reached.
    EXPECT_EQ(3u, list_.count);
    EXPECT_EQ(VREL_PATHCHUNK_READY, list_.state);
}

TEST_F(VrelChunkFill, LongPathsTakeTheLongHeader) {
    std::string p252 = "/" + std::string(251, 'x');
    std::string p253 = "/" + std::string(252, 'y');
    /* 252 characters: 2 + 253 bytes; 253 characters: 4 + 254 bytes. */
    FILE *f = open_list(p252 + "\n" + p253 + "\n");
    // Room for both path records and the end record to the byte, so a header counted one byte too
    // large would push the second path out.
    int len = fill(&f, 255 + 258 + 3);
    int end = -1;
    EXPECT_EQ(2u, paths_of(buf_, len, &end).size());
    EXPECT_EQ(255 + 258 + 3, len);
    vrel_pathchunk_clear(&list_);

    FILE *g = open_list(p252 + "\n" + p253 + "\n");
    end_ = 0;
    // One byte less than both need, so only the first path goes in. The second waits in pending_
    // and the stream stays open, which is why the test closes it.
    len = fill(&g, 255 + 257 + 3);
    EXPECT_EQ(1u, paths_of(buf_, len, &end).size());
    fclose(g);
}

TEST_F(VrelChunkFill, PendingPrefixGoesBeforeTheNextLine) {
    // Three bytes of text left waiting: "/pr" joined to the line "efix/one" gives one path,
    // "/prefix/one". The length returns to 0 afterwards so that the text is not used twice.
    prefix_[0] = 3;
    memcpy(prefix_ + 1, "/pr", 3);
    FILE *f = open_list("efix/one\n");
    int end = -1;
    int len = fill(&f, 100);
    EXPECT_EQ((std::vector<std::string>{"/prefix/one"}), paths_of(buf_, len, &end));
    EXPECT_EQ(0, prefix_[0]);
}

TEST_F(VrelChunkFill, PairModeOneSendsTheSecondPath) {
    FILE *f = open_list("/src/a\n/dst/a\n");
    int end = -1;
    int len = fill(&f, 100, 1000, 1);
    EXPECT_EQ((std::vector<std::string>{"/dst/a"}), paths_of(buf_, len, &end));
    // The source is not sent in this mode but is still kept, directly before its destination, so
    // the list holds two paths for the one in the chunk.
    ASSERT_EQ(2u, list_.count);
    EXPECT_STREQ("/src/a", list_.paths[0]);
    EXPECT_STREQ("/dst/a", list_.paths[1]);
}

TEST_F(VrelChunkFill, MissingSecondLineOfAPair) {
    zvtest::LogCapture logs;
    FILE *f = open_list("/only-source\n");
    // The stream ends where the destination should be. That is an error and not the end of the
    // list, and the stream is closed all the same.
    EXPECT_EQ(-1, fill(&f, 100, 1000, 2));
    EXPECT_EQ(nullptr, f);
    EXPECT_TRUE(logs.contains("Internal error: input file read error"));
}

// A line longer than the line buffer is refused whole, never cut into two paths: in a pair
// list the cut would shift every later source and destination by one. A line that fills the
// buffer exactly is still a line, with or without its line end.
TEST_F(VrelChunkFill, OverLongLinesAreRefused) {
    /* The buffer takes 2047 characters: a path of 2046 and its line end, or 2047 at the end. */
    const std::string longest = "/" + std::string(VREL_SRC_PATH_MAX - 3, 'x');
    // 2048 characters, one more than the line buffer holds even without a line end.
    const std::string over = longest + "yy";
    struct Case {
        const char *name;
        std::string text;
        uint8_t pair;
        int want; /* -1 refused, else the number of paths */
    };
    const Case cases[] = {
        {"longest with its line end", longest + "\n/b\n", 0, 2},
        {"longest as the last line", "/a\n" + longest + "y", 0, 2},
        {"one byte over", "/a\n" + over + "\n/b\n", 0, -1},
        {"over, the last line", over, 0, -1},
        {"over as a source of a pair", over + "\n/dst/a\n/src/b\n/dst/b\n", 2, -1},
        {"over as a destination of a pair", "/src/a\n" + over + "\n/src/b\n/dst/b\n", 2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // list_ and end_ outlive a call, so each case clears them; otherwise it would start from
        // the finished list of the case before.
        vrel_pathchunk_clear(&list_);
        end_ = 0;
        zvtest::LogCapture logs;
        FILE *f = open_list(c.text);
        // The whole buffer is offered, so the length of the line decides the outcome and not the
        // space in the chunk.
        int len = fill(&f, VREL_TLV_LIST_MAX, 1000, c.pair);
        if (c.want < 0) {
            EXPECT_EQ(-1, len);
            EXPECT_TRUE(logs.contains("failed to parse file list (command too long)"));
        } else {
            int end = -1;
            EXPECT_EQ(static_cast<size_t>(c.want), paths_of(buf_, len, &end).size());
        }
        // A list read to its end has been closed and set to null by the loader; closing it again
        // would be an error.
        if (f != nullptr)
            fclose(f);
    }
}

namespace {

/* A session record with its defaults and a definition of |direction|. */
struct ClientSession {
    explicit ClientSession(uint8_t direction) {
        s = vrel_session_create(0);
        s->def = vrel_session_def_create();
        s->def->direction = direction;
        s->head.uuid = strdup("12345678-9abc-def0-1234-56789abcdef0");
    }
    ~ClientSession() {
        vrel_session_release(s);
        vrel_session_fini(s);
        vrel_mem_free(s);
    }
    ClientSession(const ClientSession &) = delete;
    ClientSession &operator=(const ClientSession &) = delete;
    /* The definition reads its sources from a list file holding |text|. */
    void list(zvtest::TempDir &dir, const std::string &text) {
        // The file has one fixed name per directory, so a later call replaces its text. The open
        // stream is handed to the definition, and the loader closes it at the end of the list.
        dir.write("sources", text);
        s->def->srclist_stream = fopen(dir.join("sources").c_str(), "r");
    }
    std::vector<std::string> slot() const {
        // Reads the slot that chunk_index selects, so the answer changes when a test moves the
        // index.
        const vrel_pathchunk_t &c = s->def->chunks[s->def->chunk_index];
        std::vector<std::string> out;
        for (uint32_t i = 0; i < c.count; i++)
            out.emplace_back(c.paths[i]);
        return out;
    }
    vrel_session_t *s;
};

/* A chunked master token over |paths| whose chunks take at most |budget| bytes each. */
std::string master_token(const std::vector<std::string> &paths, size_t budget) {
    authtoken_chunked_token_t *b = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns a string. A failure shows as an empty token instead.
    EXPECT_EQ(0, authtoken_start_chunked_token("alice", "pass phrase", nullptr, 0, 600,
                                               AUTHTOKEN_ACTION_UPLOAD, nullptr, &b));
    std::vector<const char *> argv;
    for (const std::string &p : paths)
        argv.push_back(p.c_str());
    // The array ends with a null pointer although the count is passed as well.
    argv.push_back(nullptr);
    size_t budgets[] = {budget, 0};
    EXPECT_EQ(0, authtoken_add_to_chunked_token(b, argv.data(), static_cast<int64_t>(paths.size()),
                                                budgets));
    char *text = nullptr;
    EXPECT_EQ(0, authtoken_finalize_chunked_token(&b, &text));
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

} // namespace

TEST(VrelClientSourcelist, PathArguments) {
    ClientSession c(VREL_DIR_SEND);
    // Arrays and not literals, as the argument list is made of non-const pointers.
    char a[] = "user@host:dir/../f", b[] = "host:/a//b";
    char *args[] = {a, b};
    ASSERT_EQ(0, zv_build_client_sourcelist(c.s, args, 2, 1));
    EXPECT_EQ((std::vector<std::string>{"f", "/a/b"}), c.slot());
    EXPECT_EQ(1u, c.s->def->strip_host);
    EXPECT_EQ(0, c.s->def->chunked);

    ClientSession bad(VREL_DIR_RECV);
    // Too long for a source path, so the refusal that SourcePathForms checks comes back here as
    // the command line error.
    bad.s->def->source_prefix = strdup(std::string(2046, 'p').c_str());
    zvtest::LogCapture logs;
    char x[] = "x";
    char *one[] = {x};
    EXPECT_EQ(VREL_E_SOURCELIST_CMDLINE, zv_build_client_sourcelist(bad.s, one, 1, 0));
    EXPECT_TRUE(logs.contains("ERR Error reading sourcelist from command line"));
}

TEST(VrelClientSourcelist, NothingToSend) {
    struct Case {
        uint8_t direction;
        uint8_t keepalive;
        uint8_t test_login;
        int want;
    };
    // A missing source list is an error for sending and receiving unless keepalive or a login test
    // is set. A bandwidth measurement needs no sources at all.
    const Case cases[] = {
        {VREL_DIR_SEND, 0, 0, VREL_E_NO_SOURCE_LIST},
        {VREL_DIR_RECV, 0, 0, VREL_E_NO_SOURCE_LIST},
        {VREL_DIR_SEND, 1, 0, 0},
        {VREL_DIR_RECV, 0, 1, 0},
        {VREL_DIR_BWMEAS, 0, 0, 0},
    };
    zvtest::LogCapture logs;
    for (const Case &k : cases) {
        ClientSession c(k.direction);
        c.s->def->keepalive = k.keepalive;
        c.s->def->test_login = k.test_login;
        EXPECT_EQ(k.want, zv_build_client_sourcelist(c.s, nullptr, 0, 0))
            << static_cast<int>(k.direction);
    }
    EXPECT_TRUE(logs.contains("ERR Source file list not specified"));
}

TEST(VrelClientSourcelist, FirstChunkFromAList) {
    zvtest::TempDir dir;
    ClientSession c(VREL_DIR_SEND);
    // The empty line is skipped and not counted, so four lines give three paths.
    c.list(dir, "/a\n\n/b//c\n/d\n");
    ASSERT_EQ(0, zv_build_client_sourcelist(c.s, nullptr, 0, 0));
    vrel_session_def_t *d = c.s->def;
    EXPECT_EQ(1, d->chunked);
    EXPECT_EQ(VREL_ADDPATH_BUF_PACKED, d->addpath_state);
    EXPECT_EQ(3, d->addpath_paths);
    EXPECT_EQ(1, d->list_end);
    EXPECT_EQ(nullptr, d->srclist_stream);
    int end = -1;
    EXPECT_EQ((std::vector<std::string>{"/a", "/b/c", "/d"}),
              paths_of(d->addpath_buf, d->addpath_len, &end));
    EXPECT_EQ(1, end);
    EXPECT_EQ((std::vector<std::string>{"/a", "/b/c", "/d"}), c.slot());
}

TEST(VrelClientSourcelist, FirstChunkNeverHoldsMoreThanAServerListTakes) {
    zvtest::TempDir dir;
    std::string text;
    // Each line takes only 4 bytes when packed, a 2-byte header, the character and its terminator,
    // so that the limit on the number of paths is what ends the chunk.
    for (int i = 0; i < 7000; i++)
        text += "x\n";
    ClientSession c(VREL_DIR_SEND);
    c.list(dir, text);
    ASSERT_EQ(0, zv_build_client_sourcelist(c.s, nullptr, 0, 0));
    EXPECT_EQ(VREL_SRCLIST_FIRST_CHUNK_PATHS, c.s->def->addpath_paths);
    int end = -1;
    // 451 of the 7000 lines are left over, so neither the packed end byte nor list_end may
    // announce the end. The limit is one below the 6550 entries of a server array, whose last
    // entry stays null.
    EXPECT_EQ(6549u, paths_of(c.s->def->addpath_buf, c.s->def->addpath_len, &end).size());
    EXPECT_EQ(0, end);
    EXPECT_EQ(0, c.s->def->list_end);
}

TEST(VrelClientSourcelist, ListFailures) {
    zvtest::TempDir dir;
    struct Case {
        const char *text;
        uint8_t pair;
        int want;
        const char *line;
    };
    // Each failure has its own code and log line: only blank lines, a URI as a pair's destination,
    // and a source without its partner.
    const Case cases[] = {
        {"\n\n", 0, VREL_E_FILE_LIST_EMPTY, "Empty file list from file/stdin"},
        {"/src\ns3://bucket/dst\n", 2, VREL_E_PAIR_DST_URI,
         "file-pair-list destination cannot be a URI"},
        {"/src-without-pair\n", 1, VREL_E_FILE_LIST_READ,
         "Error reading file list from file/stdin"},
    };
    for (const Case &k : cases) {
        zvtest::LogCapture logs;
        ClientSession c(VREL_DIR_SEND);
        c.s->def->pair_list = k.pair;
        c.list(dir, k.text);
        EXPECT_EQ(k.want, zv_build_client_sourcelist(c.s, nullptr, 0, 0)) << k.text;
        EXPECT_TRUE(logs.contains(std::string("ERR ") + k.line)) << k.text;
    }
}

TEST(VrelClientSourcelist, PairListsCountThePathsTheySend) {
    zvtest::TempDir dir;
    // Both modes keep all four paths in the slot, but mode 1 packs only the two destinations. The
    // path count follows what is packed: 2 for mode 1 and 4 for mode 2.
    for (uint8_t mode : {1, 2}) {
        ClientSession c(VREL_DIR_SEND);
        c.s->def->pair_list = mode;
        c.list(dir, "/s1\n/d1\n/s2\n/d2\n");
        ASSERT_EQ(0, zv_build_client_sourcelist(c.s, nullptr, 0, 0));
        int end = -1;
        std::vector<std::string> sent =
            paths_of(c.s->def->addpath_buf, c.s->def->addpath_len, &end);
        std::vector<std::string> want = mode == 1
                                            ? std::vector<std::string>{"/d1", "/d2"}
                                            : std::vector<std::string>{"/s1", "/d1", "/s2", "/d2"};
        EXPECT_EQ(want, sent);
        EXPECT_EQ(want.size(), c.s->def->addpath_paths);
        EXPECT_EQ((std::vector<std::string>{"/s1", "/d1", "/s2", "/d2"}), c.slot());
    }
}

TEST(VrelClientSourcelist, ChunkedTokenGivesEachChunkItsPiece) {
    std::vector<std::string> files;
    for (int i = 0; i < 6; i++)
        files.push_back("/srv/data/project-file-" + std::to_string(i));
    std::string master = master_token(files, 80);
    ASSERT_FALSE(master.empty());
    authtoken_split_t *split = nullptr;
    char head[2048];
    ASSERT_EQ(0, authtoken_start_token_split(master.c_str(), head, sizeof(head), &split));
    std::vector<int> counts;
    // Splits the token by hand to learn how many paths each piece covers; a nonzero result marks
    // the end. These counts are the yardstick for the chunks built below.
    for (uint64_t i = 0;; i++) {
        int n = 0;
        if (authtoken_get_chunked_token_piece(split, i, &n, nullptr, 0) != 0)
            break;
        counts.push_back(n);
    }
    authtoken_stop_splitting_token(&split);
    // With a single piece there would be no second chunk to check, so the small budget of 80 has
    // to split the six paths.
    ASSERT_GT(counts.size(), 1u);

    zvtest::TempDir dir;
    ClientSession c(VREL_DIR_SEND);
    std::string text;
    for (const std::string &f : files)
        text += f + "\n";
    c.list(dir, text);
    c.s->def->token = strdup(master.c_str());
    ASSERT_EQ(0, zv_build_client_sourcelist(c.s, nullptr, 0, 0));
    EXPECT_EQ(std::string(head), c.s->head_token);
    EXPECT_EQ(counts.size(), c.s->token_pieces);
    // Building the first chunk used up piece 0. The chunk must hold just the paths that piece
    // covers, even though the list has more to give.
    EXPECT_EQ(1u, c.s->token_piece_next);
    ASSERT_NE(nullptr, c.s->subchunk_token);
    EXPECT_EQ(static_cast<uint16_t>(counts[0]), c.s->def->addpath_paths);
    EXPECT_EQ(0, c.s->def->list_end);

    /* The next chunk takes the next piece with its own count. */
    uint8_t buf[VREL_TLV_LIST_MAX];
    // Selects the other slot, so the first chunk's paths stay where they are. build_pathchunk then
    // reads on from the same stream and takes piece 1.
    c.s->def->chunk_index = 1;
    int len = build_pathchunk(buf, c.s);
    ASSERT_GT(len, 0);
    int end = -1;
    EXPECT_EQ(static_cast<size_t>(counts[1]), paths_of(buf, len, &end).size());
    EXPECT_EQ(2u, c.s->token_piece_next);
}

TEST(VrelClientSourcelist, SingleFileTokenOfAnUploadIsUsedWhole) {
    std::string master = master_token({"/srv/one"}, 0);
    zvtest::TempDir dir;
    ClientSession c(VREL_DIR_SEND);
    c.list(dir, "/srv/one\n");
    c.s->def->token = strdup(master.c_str());
    ASSERT_EQ(0, zv_build_client_sourcelist(c.s, nullptr, 0, 0));
    // No head token and no pieces: the token was not split, although it was made by the same
    // chunked builder.
    EXPECT_EQ(nullptr, c.s->head_token);
    EXPECT_EQ(0u, c.s->token_pieces);

    /* A token that is none is named by its first characters only. */
    zvtest::LogCapture logs;
    ClientSession u(VREL_DIR_SEND);
    u.list(dir, "/srv/one\n");
    // An unknown token does not stop the list from being built. It is only logged, cut after 8
    // characters so that the rest stays out of the log.
    u.s->def->token = strdup("secretsecretsecret-not-a-token");
    ASSERT_EQ(0, zv_build_client_sourcelist(u.s, nullptr, 0, 0));
    EXPECT_TRUE(logs.contains("Unidentifiable token: secretse... ("));
    EXPECT_FALSE(logs.contains("not-a-token"));
}

TEST(VrelServerSourcelist, TwoArraysOf6550Entries) {
    vrel_session_def_t *d = vrel_session_def_create();
    ASSERT_EQ(0, zv_build_server_sourcelist(d));
    for (const vrel_pathchunk_t &c : d->chunks) {
        ASSERT_NE(nullptr, c.paths);
        EXPECT_EQ(VREL_SERVER_SOURCELIST_ENTRIES, c.capacity);
        EXPECT_EQ(nullptr, c.paths[6549]);
    }
    // Remembered to show that 6549 appends fill the array in place: the pointer must not change,
    // and entry 6549, the last of 6550, must remain null.
    char **array = d->chunks[0].paths;
    for (int i = 0; i < 6549; i++)
        ASSERT_EQ(0, vrel_pathchunk_append(&d->chunks[0], vrel_mem_strdup("/p")));
    EXPECT_EQ(array, d->chunks[0].paths);
    EXPECT_EQ(nullptr, d->chunks[0].paths[6549]);
    EXPECT_EQ(-1, zv_build_server_sourcelist(nullptr));
    vrel_session_def_cleanup(d);
}

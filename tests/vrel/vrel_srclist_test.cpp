#include "vrel_srclist.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "vrel_mem.h"
#include "vrel_tlv.h"

namespace {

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
        uint32_t total = tlv_peek(p, static_cast<uint32_t>(buf + len - p), &type, &vlen);
        if (total == 0)
            break;
        if (type == VREL_TLV_SOURCE_PATH)
            out.emplace_back(reinterpret_cast<const char *>(p + total - vlen));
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
    EXPECT_EQ(EINVAL, read_uri_path_as_unix("file:///srv/a%2Fb/c", out, sizeof(out)));
    EXPECT_TRUE(logs.contains("Illegal path. File names cannot contain '/' characters"));
}

class VrelChunkFill : public ::testing::Test {
protected:
    FILE *open_list(const std::string &text) {
        dir_.write("list", text);
        return fopen(dir_.join("list").c_str(), "r");
    }
    void TearDown() override {
        vrel_pathchunk_clear(&list_);
        vrel_mem_free(pending_);
        vrel_mem_free(pending2_);
    }
    int fill(FILE **f, uint32_t space, uint32_t max_paths = 1000, uint8_t pair = 0) {
        return _load_buf_from_stream(f, prefix_, nullptr, 1, buf_, space, &pending_, &pending2_,
                                     &end_, 0, &count_, max_paths, &list_, pair, 0, 0, 0, 1);
    }
    zvtest::TempDir dir_;
    uint8_t buf_[VREL_TLV_LIST_MAX];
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
    EXPECT_EQ(19, len);
    EXPECT_EQ((std::vector<std::string>{"/aaaa", "/bbbb"}), paths_of(buf_, len, &end));
    EXPECT_EQ(0, end);
    EXPECT_EQ(2u, count_);
    ASSERT_NE(nullptr, pending_);
    EXPECT_STREQ("/cccc", pending_);
    len = fill(&f, 20);
    EXPECT_EQ((std::vector<std::string>{"/cccc"}), paths_of(buf_, len, &end));
    EXPECT_EQ(1, end);
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(3u, list_.count);
    EXPECT_EQ(VREL_PATHCHUNK_READY, list_.state);
}

TEST_F(VrelChunkFill, LongPathsTakeTheLongHeader) {
    std::string p252 = "/" + std::string(251, 'x');
    std::string p253 = "/" + std::string(252, 'y');
    /* 252 characters: 2 + 253 bytes; 253 characters: 4 + 254 bytes. */
    FILE *f = open_list(p252 + "\n" + p253 + "\n");
    int len = fill(&f, 255 + 258 + 3);
    int end = -1;
    EXPECT_EQ(2u, paths_of(buf_, len, &end).size());
    EXPECT_EQ(255 + 258 + 3, len);
    vrel_pathchunk_clear(&list_);

    FILE *g = open_list(p252 + "\n" + p253 + "\n");
    end_ = 0;
    len = fill(&g, 255 + 257 + 3);
    EXPECT_EQ(1u, paths_of(buf_, len, &end).size());
    fclose(g);
}

TEST_F(VrelChunkFill, PendingPrefixGoesBeforeTheNextLine) {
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
    ASSERT_EQ(2u, list_.count);
    EXPECT_STREQ("/src/a", list_.paths[0]);
    EXPECT_STREQ("/dst/a", list_.paths[1]);
}

TEST_F(VrelChunkFill, MissingSecondLineOfAPair) {
    zvtest::LogCapture logs;
    FILE *f = open_list("/only-source\n");
    EXPECT_EQ(-1, fill(&f, 100, 1000, 2));
    EXPECT_EQ(nullptr, f);
    EXPECT_TRUE(logs.contains("Internal error: input file read error"));
}

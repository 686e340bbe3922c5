/*
 * Checks helpers that treat scattered buffers as one run of bytes: copying, filling and describing
 * ranges by offset and length, and the same for a ring whose unread bytes may wrap. Vec builds the
 * scattered side and flattens it again, so results can be compared as plain strings with '.'
 * marking untouched bytes. The ring tests set the read and write indexes by hand where they need a
 * certain position.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "zv_iovec.h"

namespace {

// A vector over separate buffers of the given lengths (0 allowed).
class Vec {
public:
    explicit Vec(std::vector<size_t> lens) {
        for (size_t len : lens)
            bufs_.emplace_back(len, '.');
        // The addresses are taken only after bufs_ is complete, because adding a string can move
        // the earlier ones. For the same reason a copied Vec would still point into the original's
        // buffers.
        for (auto &b : bufs_)
            iov_.push_back(iovec{b.data(), b.size()});
    }
    // The entries are const but the bytes they point to are not, so writes made through them show
    // up in flat().
    const struct iovec *iov() const { return iov_.data(); }
    std::string flat() const {
        std::string s;
        for (const auto &b : bufs_)
            s += b;
        return s;
    }

private:
    std::vector<std::string> bufs_;
    std::vector<struct iovec> iov_;
};

const std::string kText = "0123456789abcdefghij"; // 20 bytes

TEST(ZvIovec, CopyFromAndToFlatMemory) {
    const std::vector<std::vector<size_t>> layouts = {
        {20}, {5, 0, 7, 8}, {1, 1, 0, 0, 18}, {3, 3, 3, 3, 3, 5}};
    for (const auto &layout : layouts) {
        Vec v(layout);
        // In the layout {5, 0, 7, 8}, offset 4 leaves one byte in the first entry, then come 7 and
        // 4 more: 12 in all.
        zv_iovec_cpy_from_mem(v.iov(), 4, kText.data(), 12);
        EXPECT_EQ(v.flat(), "...." + kText.substr(0, 12) + "....");
        std::string out(12, '?');
        zv_iovec_cpy_to_mem(out.data(), v.iov(), 4, 12);
        EXPECT_EQ(out, kText.substr(0, 12));
        // Fills bytes 2 to 4, overwriting the '0' at offset 4; the '1' at offset 5 must survive.
        zv_iovec_dset(v.iov(), 2, 'x', 3);
        EXPECT_EQ(v.flat().substr(0, 6), "..xxx1");
    }
}

TEST(ZvIovec, CopyBetweenVectorsSkipsEmptyEntries) {
    Vec src({0, 6, 0, 0, 14});
    zv_iovec_cpy_from_mem(src.iov(), 0, kText.data(), 20);
    Vec dst({2, 0, 9, 0, 9});
    // The two sides break at different places: the source gives 1 byte and then 14, while the
    // destination takes 8 and then 7. The pieces copied are therefore 1, 7 and 7 bytes.
    zv_iovec_dcpy(dst.iov(), 3, src.iov(), 5, 15);
    EXPECT_EQ(dst.flat(), "..." + kText.substr(5, 15) + "..");
}

TEST(ZvIovec, DescribeARangeAsEntries) {
    Vec in({4, 0, 6, 10});
    struct iovec out[4];
    int n = zv_iovec_cpy(out, in.iov(), 2, 10); // 2 of entry 0, 6 of entry 2, 2 of entry 3
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[0].iov_base, static_cast<char *>(in.iov()[0].iov_base) + 2);
    EXPECT_EQ(out[0].iov_len, 2u);
    EXPECT_EQ(out[1].iov_base, in.iov()[2].iov_base);
    EXPECT_EQ(out[1].iov_len, 6u);
    EXPECT_EQ(out[2].iov_base, in.iov()[3].iov_base);
    EXPECT_EQ(out[2].iov_len, 2u);
    EXPECT_EQ(zv_iovec_cpy(out, in.iov(), 3, 0), 0);
    // Starting exactly at an entry boundary.
    ASSERT_EQ(zv_iovec_cpy(out, in.iov(), 4, 3), 1);
    EXPECT_EQ(out[0].iov_base, in.iov()[2].iov_base);
    EXPECT_EQ(out[0].iov_len, 3u);
}

class IovringTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage_.assign(10, '.');
        // The ring borrows storage_, which must not be resized while it is in use. Equal indexes
        // mean empty, so the tests keep fewer than 10 bytes unread.
        ring_ = zv_iovring_t{reinterpret_cast<uint8_t *>(storage_.data()), 10, 0, 0};
    }
    // Joins the one or two readable pieces without consuming them; read_idx does not move.
    std::string readable() {
        struct iovec v[2];
        int n = zv_iovring_prep_writev(&ring_, v);
        std::string s;
        for (int i = 0; i < n; i++)
            s.append(static_cast<char *>(v[i].iov_base), v[i].iov_len);
        return s;
    }
    std::string storage_;
    zv_iovring_t ring_{};
};

TEST_F(IovringTest, EmptyRingHasNoEntries) {
    struct iovec v[2];
    EXPECT_EQ(zv_iovring_prep_writev(&ring_, v), 0);
    size_t len = 99;
    // Even an empty ring returns a non-null pointer, so callers must look at the length.
    EXPECT_NE(zv_iovring_ravel(&ring_, nullptr, 4, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(IovringTest, InsertWrapsAndEntriesFollow) {
    zv_iovring_insert(&ring_, "abcdef", 6);
    EXPECT_EQ(readable(), "abcdef");
    ring_.read_idx = 6;                     // consumed
    zv_iovring_insert(&ring_, "ghijkl", 6); // 4 at the end, 2 at the start
    // 6 + 6 = 12 runs past the 10 bytes and wraps to 2.
    EXPECT_EQ(ring_.write_idx, 2u);
    struct iovec v[2];
    ASSERT_EQ(zv_iovring_prep_writev(&ring_, v), 2);
    EXPECT_EQ(v[0].iov_len, 4u);
    EXPECT_EQ(v[1].iov_len, 2u);
    EXPECT_EQ(readable(), "ghijkl");
}

TEST_F(IovringTest, RavelCopiesWrappedDataIntoScratch) {
    ring_.read_idx = ring_.write_idx = 7;
    zv_iovring_insert(&ring_, "ABCDEFG", 7); // "ABC" at 7..9, "DEFG" at 0..3
    char scratch[16];
    size_t len = 0;
    // First piece (3) shorter than the limit: joined in scratch, up to the limit.
    void *p = zv_iovring_ravel(&ring_, scratch, 5, &len);
    EXPECT_EQ(p, static_cast<void *>(scratch));
    EXPECT_EQ(std::string(scratch, len), "ABCDE");
    p = zv_iovring_ravel(&ring_, scratch, 16, &len);
    EXPECT_EQ(p, static_cast<void *>(scratch));
    EXPECT_EQ(std::string(scratch, len), "ABCDEFG");
    // First piece not shorter than the limit: points into storage.
    p = zv_iovring_ravel(&ring_, scratch, 3, &len);
    EXPECT_EQ(p, static_cast<void *>(storage_.data() + 7));
    EXPECT_EQ(len, 3u);
}

} // namespace

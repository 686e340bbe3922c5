/*
 * Checks three things about transfer records: how vrel_init_noxfer fills one for an item settled
 * without sending its contents, how init_transfer resets one, and how block numbers map between a
 * session and a resumed file. The no-transfer tests zero the record before each call that fills
 * it, so a field found set afterwards was written by that call. Their session is allocated zeroed
 * as well, which gives the byte statistics a known start.
 */
#include "vrel_xfer.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_session.h"

namespace {

// Returns the raw digest bytes, not hex. The length written to n cuts the buffer to the real size,
// 20 bytes for SHA-1 and 16 for MD5.
std::string digest_of_nothing(const EVP_MD *md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest("", 0, out, &n, md, nullptr);
    return std::string(reinterpret_cast<char *>(out), n);
}

} // namespace

TEST(VrelXfer, NoTransferRecordOfAnEmptyFile) {
    struct Case {
        uint8_t mode;
        uint8_t type;
        const EVP_MD *md;
    };
    const Case cases[] = {{VREL_CSUM_SHA1, 2, EVP_sha1()},
                          {VREL_CSUM_MD5, 1, EVP_md5()},
                          {VREL_CSUM_NONE, 0, nullptr}};
    for (const Case &c : cases) {
        auto *s = static_cast<vrel_session_t *>(vrel_mem_calloc(1, sizeof(vrel_session_t)));
        s->csum_mode = c.mode;
        vrel_xfer_t x;
        memset(&x, 0, sizeof(x));
        char name[] = "empty.txt";
        vrel_noxfer_item_t item = {};
        item.session = s;
        item.ds_id = 9;
        item.name = name;
        item.mode = S_IFREG | 0644;
        EXPECT_EQ(static_cast<uint64_t>(S_IFREG), vrel_init_noxfer(&x, &item));
        // Byte 0 of the checksum holds the type and the digest follows from byte 1; without a
        // checksum mode just the type is compared.
        EXPECT_EQ(c.type, x.csum.value[0]);
        if (c.md != nullptr) {
            std::string want = digest_of_nothing(c.md);
            EXPECT_EQ(0, memcmp(want.data(), x.csum.value + 1, want.size()));
        }
        EXPECT_EQ(-1, x.dbfmap_index);
        EXPECT_EQ(VREL_XFER_DONE, x.state);
        EXPECT_EQ(VREL_XFER_F_NOXFER, x.flags);
        EXPECT_EQ(9u, x.ds_id);
        EXPECT_EQ(name, x.name);
        EXPECT_EQ(s, x.session);
        EXPECT_NE(0, x.start_time.tv_sec);
        vrel_mem_free(s);
    }
}

TEST(VrelXfer, NoTransferRecordOfOtherItems) {
    auto *s = static_cast<vrel_session_t *>(vrel_mem_calloc(1, sizeof(vrel_session_t)));
    vrel_xfer_t x;
    memset(&x, 0, sizeof(x));
    vrel_noxfer_item_t item = {};
    item.session = s;
    item.size = 5000;
    item.mode = S_IFLNK | 0777;
    item.sys_errno = ENOENT;
    item.peer_complete = 1;
    item.peer_flag20 = 1;
    EXPECT_EQ(static_cast<uint64_t>(S_IFLNK), vrel_init_noxfer(&x, &item));
    EXPECT_EQ(syserrno2vrelerr(ENOENT), x.errcode);
    EXPECT_EQ(VREL_XFER_FAILED, x.state);
    EXPECT_EQ(5000u, x.fsize);
    EXPECT_EQ(5000u, x.resumed_bytes);
    EXPECT_EQ(5000u, x.progress_counter);
    EXPECT_EQ(VREL_XFER_F_NOXFER | VREL_XFER_F_SYMLINK | VREL_XFER_F_PEER_ERROR, x.flags);

    /* Items made on the peer's error notice count as bytes that need no transfer. */
    memset(&x, 0, sizeof(x));
    vrel_noxfer_item_t notice = {};
    notice.session = s;
    notice.size = 700;
    notice.contents_not_sent = 1;
    notice.errcode = VREL_E_PERMISSION;
    notice.peer_notified = 1;
    EXPECT_EQ(700u, vrel_init_noxfer(&x, &notice));
    EXPECT_EQ(700u, s->stats.noxfer_bytes);
    EXPECT_EQ(0u, x.fsize);
    EXPECT_EQ(VREL_E_PERMISSION, x.errcode);
    EXPECT_EQ(0u, vrel_init_noxfer(nullptr, &notice));

    // Stale values, so that the zeros below prove the reset.
    x.last_block_sent = 3;
    x.counter2 = 4;
    EXPECT_EQ(0, init_transfer(s, &x));
    EXPECT_EQ(0u, x.last_block_sent);
    EXPECT_EQ(0u, x.counter2);
    EXPECT_EQ(s, x.session);
    vrel_mem_free(s);
}

TEST(VrelXfer, SessionAndFileBlocksOfAResumedFile) {
    vrel_xfer_t x{};
    x.start_block = 41;
    x.first_block = 1001;
    x.last_block = 1010;
    struct Case {
        uint64_t session_block, file_block;
    } cases[] = {{1001, 41}, {1005, 45}, {1010, 50}};
    // With first_block 1001 and start_block 41, session block 1005 is file block 1005 - 1001 + 41
    // = 45, and back again 45 - 41 + 1001 = 1005.
    for (const Case &c : cases) {
        EXPECT_EQ(c.file_block, vrel_xfer_file_block(&x, c.session_block));
        EXPECT_EQ(c.session_block, vrel_xfer_session_block(&x, c.file_block));
    }
    // Zero is the answer for a block outside the file; plain arithmetic would give 40 for block
    // 1000 and 51 for block 1011.
    EXPECT_EQ(0u, vrel_xfer_file_block(&x, 1000)) << "before the file";
    EXPECT_EQ(0u, vrel_xfer_file_block(&x, 1011)) << "after the file";
    EXPECT_EQ(0u, vrel_xfer_session_block(&x, 40)) << "before the resume point";
    EXPECT_EQ(0u, vrel_xfer_file_block(nullptr, 1001));
}

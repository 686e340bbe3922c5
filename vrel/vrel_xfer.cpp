/*
 * vrel_xfer.cpp - the transfer record of one file.
 */
#include "vrel_xfer.h"

#include <string.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include "vrel_error.h"
#include "vrel_session_types.h"
#include "zv_time.h"

// Converts between a session's block numbers and a file's own, and settles the record of an item
// that needs no data blocks. The two conversions undo each other and only read first_block,
// last_block and start_block, so these must be set beforehand. vrel_init_noxfer stores the session
// itself without calling init_transfer, leaving last_block_sent and counter2 as they were.
int init_transfer(vrel_session_t *session, vrel_xfer_t *xfer) {
    if (xfer == nullptr)
        return 0;
    xfer->session = session;
    xfer->last_block_sent = 0;
    xfer->counter2 = 0;
    return 0;
}

uint64_t vrel_xfer_file_block(const vrel_xfer_t *xfer, uint64_t block) {
    // Blocks count from 1, so 0 can mean "not in this file". With first_block 11, last_block 20
    // and start_block 5, session block 13 gives 7 and 21 gives 0.
    if (xfer == nullptr || block < xfer->first_block || block > xfer->last_block)
        return 0;
    return xfer->start_block + (block - xfer->first_block);
}

uint64_t vrel_xfer_session_block(const vrel_xfer_t *xfer, uint64_t fblock) {
    if (xfer == nullptr || fblock < xfer->start_block)
        return 0;
    return xfer->first_block + (fblock - xfer->start_block);
}

uint64_t vrel_init_noxfer(vrel_xfer_t *xfer, const vrel_noxfer_item_t *item) {
    if (xfer == nullptr || item == nullptr)
        return 0;
    vrel_session_t *s = item->session;
    xfer->dbfmap_index = -1;
    xfer->blocks_left = 0;
    xfer->blocks_wrleft = 0;
    xfer->session = s;
    xfer->ds = item->ds;
    xfer->ds_id = item->ds_id;
    xfer->name = item->name;
    // Flags are only ORed in here and below, so bits already in the record survive.
    xfer->flags |= VREL_XFER_F_NOXFER;

    xfer->fsize = item->contents_not_sent ? 0 : item->size;
    xfer->bytes_left = xfer->fsize;
    xfer->bytes_sent = 0;

    xfer->sys_errno = item->sys_errno;
    xfer->errtext = item->errtext;
    xfer->errcode = item->errcode;
    // Must precede the state choice, which looks at errcode alone; an engine code already present
    // wins over the errno.
    if (xfer->errcode == 0 && item->sys_errno != 0)
        xfer->errcode = syserrno2vrelerr(item->sys_errno);
    xfer->state = xfer->errcode != 0 ? VREL_XFER_FAILED : VREL_XFER_DONE;

    zv_time_gettimeofday(&xfer->start_time, nullptr);

    // Tests the item's size, not fsize, which is also 0 for unsent contents of a non-empty file.
    if (S_ISREG(item->mode) && item->size == 0) {
        uint8_t mode = s != nullptr ? s->csum_mode : 0;
        memset(xfer->csum.value, 0, sizeof(xfer->csum.value));
        const EVP_MD *md = mode == VREL_CSUM_SHA1  ? EVP_sha1()
                           : mode == VREL_CSUM_MD5 ? EVP_md5()
                                                   : nullptr;
        unsigned int n = 0;
        // The type byte is set only once the digest succeeded, so type 0 means no digest; SHA-1
        // fills bytes 1 to 20, MD5 1 to 16.
        if (md != nullptr && EVP_Digest("", 0, xfer->csum.value + 1, &n, md, nullptr) == 1)
            xfer->csum.value[0] = mode;
    }

    uint64_t present = item->peer_complete ? item->size : 0;
    xfer->resumed_bytes = present;
    xfer->progress_counter = present;
    if (S_ISLNK(item->mode))
        xfer->flags |= VREL_XFER_F_SYMLINK;
    if (item->peer_flag20)
        xfer->flags |= VREL_XFER_F_PEER_ERROR;

    if (item->peer_notified) {
        if (s != nullptr)
            vrel_stat_add(&s->stats.noxfer_bytes, item->size);
        return item->size;
    }
    // File-type bits, not a byte count: a regular file gives 0100000 octal, so callers need
    // peer_notified to interpret the result.
    return item->mode & S_IFMT;
}

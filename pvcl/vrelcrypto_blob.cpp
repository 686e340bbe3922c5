/*
 * vrelcrypto_blob.cpp - the key-blob chain: encoding and the backward search.
 */
#include "vrelcrypto_blob.h"

#include <errno.h>
#include <string.h>

#include "zv_endian.h"

// Writes and reads the records of the key chain at fixed byte offsets, and finds a chain by
// walking back from the end of a buffer. Encoding finishes a record with put_tail, and those last
// eight bytes tell the walk the record's type and where it begins. The walk hands out pointers
// into the caller's buffer, so its results last only as long as that buffer;
// vrelcrypto_get_blob_size turns them into a chain length and a true size.
const uint8_t vrelcrypto_magic[4] = {0xb1, 0x0b, 0xb1, 0x0b};

static_assert(sizeof(vrelcrypto_blob_t) == VRELCRYPTO_BLOB_SIZE, "main blob layout");

namespace {

// The flag bit is added to the stored length, so 120 (0x78) is written as 80 78. The caller
// provides eight writable bytes at the record's end.
void put_tail(uint8_t *tail, uint16_t type, uint16_t length) {
    zv_put_be16(tail, type);
    zv_put_be16(tail + 2, VRELCRYPTO_LEN_FLAG | length);
    memcpy(tail + 4, vrelcrypto_magic, 4);
}

} // namespace

/*
 * The backward walk. Every record must be at least its own tail long (a
 * shorter one would never move the cursor), extra records exactly 26 bytes,
 * and the walk must end on a main blob of 120 bytes.
 */
int vrelcrypto_find_chain(const uint8_t *buf, size_t len, vrelcrypto_chain_t *out) {
    if (out == nullptr)
        return VRELCRYPTO_CORRUPT;
    *out = vrelcrypto_chain_t{};
    if (buf == nullptr || len < VRELCRYPTO_BLOB_SIZE)
        return VRELCRYPTO_CORRUPT;
    // The cursor is the end of the record being looked at. With a main blob and one extra record
    // at the end of 200 bytes it goes 200, 174, 54, and the main blob starts at byte 54.
    size_t cursor = len;
    while (cursor >= VRELCRYPTO_TAIL_SIZE) {
        const uint8_t *tail = buf + cursor - VRELCRYPTO_TAIL_SIZE;
        if (memcmp(tail + 4, vrelcrypto_magic, 4) != 0)
            break;
        uint32_t type = zv_get_be16(tail);
        uint32_t rlen = zv_get_be16(tail + 2) & 0x7FFF;
        // A length greater than the cursor would put the record's start before the buffer.
        if (rlen > cursor || rlen < VRELCRYPTO_TAIL_SIZE)
            return VRELCRYPTO_CORRUPT;
        cursor -= rlen;
        if (type == VRELCRYPTO_TYPE_MAIN) {
            if (rlen != VRELCRYPTO_BLOB_SIZE)
                return VRELCRYPTO_CORRUPT;
            out->main = buf + cursor;
            return VRELCRYPTO_OK;
        }
        if (type == VRELCRYPTO_TYPE_XREC) {
            if (rlen != VRELCRYPTO_XREC_SIZE || out->extras >= VRELCRYPTO_MAX_KEYS - 1)
                return VRELCRYPTO_CORRUPT;
            // A record begins with its locked key, so the record's address serves as the key's
            // address.
            out->keys[out->extras++] = buf + cursor;
        }
        if (cursor <= VRELCRYPTO_TAIL_SIZE)
            break;
    }
    return VRELCRYPTO_CORRUPT;
}

int vrelcrypto_blob_encode(const vrelcrypto_blob_info_t *info, uint8_t *out) {
    if (!info || !out)
        return EINVAL;
    zv_put_be64(out, info->true_size);
    memcpy(out + 8, info->nonce, VRELCRYPTO_KEY_SIZE);
    memcpy(out + 24, info->locked_key, VRELCRYPTO_KEY_SIZE);
    memcpy(out + 40, info->key_check, VRELCRYPTO_KEY_SIZE);
    memcpy(out + 56, info->salt, VRELCRYPTO_KEY_SIZE);
    memcpy(out + 72, info->checksum, 32);
    for (int i = 0; i < 4; i++)
        zv_put_be16(out + 104 + 2 * i, info->words[i]);
    put_tail(out + 112, VRELCRYPTO_TYPE_MAIN, VRELCRYPTO_BLOB_SIZE);
    return 0;
}

int vrelcrypto_blob_decode(const uint8_t *in, vrelcrypto_blob_info_t *info) {
    if (!in || !info)
        return EINVAL;
    // The tail is checked before the first field is stored, so a refused blob leaves the info as
    // it was.
    if (in[112] != 0x81 || in[113] != 0x06 ||
        (zv_get_be16(in + 114) & 0x7FFF) != VRELCRYPTO_BLOB_SIZE ||
        memcmp(in + 116, vrelcrypto_magic, 4) != 0)
        return VRELCRYPTO_CORRUPT;
    info->true_size = zv_get_be64(in);
    memcpy(info->nonce, in + 8, VRELCRYPTO_KEY_SIZE);
    memcpy(info->locked_key, in + 24, VRELCRYPTO_KEY_SIZE);
    memcpy(info->key_check, in + 40, VRELCRYPTO_KEY_SIZE);
    memcpy(info->salt, in + 56, VRELCRYPTO_KEY_SIZE);
    memcpy(info->checksum, in + 72, 32);
    for (int i = 0; i < 4; i++)
        info->words[i] = static_cast<uint16_t>(zv_get_be16(in + 104 + 2 * i));
    return 0;
}

int vrelcrypto_xrec_encode(const uint8_t *locked, uint16_t word3, uint8_t *out) {
    if (!locked || !out)
        return EINVAL;
    // memmove allows the locked key to overlap the output record.
    memmove(out, locked, VRELCRYPTO_KEY_SIZE);
    zv_put_be16(out + 16, word3);
    put_tail(out + 18, VRELCRYPTO_TYPE_XREC, VRELCRYPTO_XREC_SIZE);
    return 0;
}

int vrelcrypto_get_blob_size(const uint8_t *buffer, size_t length, uint64_t *chain_length,
                             uint64_t *true_size) {
    vrelcrypto_chain_t found;
    int kind = vrelcrypto_find_chain(buffer, length, &found);
    if (kind != VRELCRYPTO_OK)
        return kind;
    if (chain_length)
        *chain_length = static_cast<uint64_t>(buffer + length - found.main);
    if (true_size)
        *true_size = zv_get_be64(found.main);
    return VRELCRYPTO_OK;
}

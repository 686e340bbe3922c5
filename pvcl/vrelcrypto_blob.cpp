/*
 * vrelcrypto_blob.cpp - the key-blob chain: encoding and the backward search.
 */
#include "vrelcrypto_blob.h"

#include <errno.h>
#include <string.h>

#include "vrelcrypto_decrypt.h"
#include "zv_endian.h"

const uint8_t vrelcrypto_magic[4] = {0xb1, 0x0b, 0xb1, 0x0b};

static_assert(sizeof(vrelcrypto_blob_t) == VRELCRYPTO_BLOB_SIZE, "main blob layout");

namespace {

constexpr const char *k_corrupt = "Input file is corrupt";
constexpr const char *k_bad_pass = "Passphrase doesn't match";

void put_tail(uint8_t *tail, uint16_t type, uint16_t length) {
    zv_put_be16(tail, type);
    zv_put_be16(tail + 2, VRELCRYPTO_LEN_FLAG | length);
    memcpy(tail + 4, vrelcrypto_magic, 4);
}

struct chain_found {
    const uint8_t *main = nullptr;
    const uint8_t *keys[VRELCRYPTO_MAX_KEYS]; // extra records' keys, newest first
    int extras = 0;
};

/*
 * The backward walk. Every record must be at least its own tail long (a
 * shorter one would never move the cursor), extra records exactly 26 bytes,
 * and the walk must end on a main blob of 120 bytes.
 */
int find_chain(const uint8_t *buf, size_t len, chain_found *out) {
    if (buf == nullptr || len < VRELCRYPTO_BLOB_SIZE)
        return VRELCRYPTO_CORRUPT;
    size_t cursor = len;
    while (cursor >= VRELCRYPTO_TAIL_SIZE) {
        const uint8_t *tail = buf + cursor - VRELCRYPTO_TAIL_SIZE;
        if (memcmp(tail + 4, vrelcrypto_magic, 4) != 0)
            break;
        uint32_t type = zv_get_be16(tail);
        uint32_t rlen = zv_get_be16(tail + 2) & 0x7FFF;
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
            out->keys[out->extras++] = buf + cursor;
        }
        if (cursor <= VRELCRYPTO_TAIL_SIZE)
            break;
    }
    return VRELCRYPTO_CORRUPT;
}

} // namespace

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
    memmove(out, locked, VRELCRYPTO_KEY_SIZE);
    zv_put_be16(out + 16, word3);
    put_tail(out + 18, VRELCRYPTO_TYPE_XREC, VRELCRYPTO_XREC_SIZE);
    return 0;
}

int vrelcrypto_extract_blob_mem(vrelcrypto_decrypt_t *handle, const uint8_t *buffer, size_t length,
                                const char *pass_phrase, const uint8_t **main_out,
                                const uint8_t **candidates, int *count_out, int *index_out) {
    if (index_out)
        *index_out = -1;
    if (count_out)
        *count_out = 0;
    chain_found found;
    int kind = find_chain(buffer, length, &found);
    if (kind != VRELCRYPTO_OK)
        return _vrelcrypto_set_error(kind, 0, nullptr, handle, k_corrupt);
    if (main_out)
        *main_out = found.main;

    // Candidate order: extra records newest first, the main blob's key last.
    int count = found.extras + 1;
    if (candidates) {
        for (int i = 0; i < found.extras; i++)
            candidates[i] = found.keys[i];
        candidates[found.extras] = found.main + 24;
    }
    if (count_out)
        *count_out = count;
    if (!handle)
        return VRELCRYPTO_OK;

    if (vrelcrypto_blob_decode(found.main, &handle->blob) != 0)
        return _vrelcrypto_set_error(VRELCRYPTO_CORRUPT, 0, nullptr, handle, k_corrupt);
    const char *pass = pass_phrase ? pass_phrase : "";
    // Try the main blob first, then the extra records oldest to newest.
    for (int t = 0; t < count; t++) {
        int idx = t == 0 ? found.extras : found.extras - t;
        const uint8_t *locked = idx == found.extras ? found.main + 24 : found.keys[idx];
        if (file_extract_key(pass, handle->blob.salt, locked, handle->blob.key_check,
                             handle->key) == 0) {
            if (index_out)
                *index_out = idx;
            handle->error[0] = '\0';
            return VRELCRYPTO_OK;
        }
    }
    memset(handle->key, 0, sizeof(handle->key));
    return _vrelcrypto_set_error(VRELCRYPTO_BAD_PASS, 0, nullptr, handle, k_bad_pass);
}

int vrelcrypto_get_blob_size(const uint8_t *buffer, size_t length, uint64_t *chain_length,
                             uint64_t *true_size) {
    chain_found found;
    int kind = find_chain(buffer, length, &found);
    if (kind != VRELCRYPTO_OK)
        return kind;
    if (chain_length)
        *chain_length = static_cast<uint64_t>(buffer + length - found.main);
    if (true_size)
        *true_size = zv_get_be64(found.main);
    return VRELCRYPTO_OK;
}

int vrelcrypto_extract_blob(vrelcrypto_decrypt_t *handle, const char *pass_phrase, int *errno_out) {
    if (!handle)
        return VRELCRYPTO_NO_HANDLE;
    int rc = zv_file_fstat(&handle->file, &handle->stat);
    if (rc != 0)
        return _vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, rc, errno_out, handle,
                                     "Cannot examine file: ");
    uint64_t size = static_cast<uint64_t>(handle->stat.size);
    if (size < VRELCRYPTO_BLOB_SIZE)
        return _vrelcrypto_set_error(VRELCRYPTO_CORRUPT, 0, nullptr, handle, k_corrupt);
    uint64_t start = size > VRELCRYPTO_CHAIN_WINDOW ? size - VRELCRYPTO_CHAIN_WINDOW : 0;
    rc = zv_file_seek(&handle->file, static_cast<int64_t>(start), SEEK_SET);
    if (rc != 0)
        return _vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, rc, errno_out, handle,
                                     "Cannot seek in file: ");
    size_t want = static_cast<size_t>(size - start), got = 0;
    while (got < want) {
        size_t n = 0;
        rc = zv_file_read(&handle->file, handle->buffer + got, want - got, &n);
        if (rc == EINTR)
            continue;
        if (rc != 0)
            return _vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, rc, errno_out, handle,
                                         "Cannot read file: ");
        if (n == 0)
            break;
        got += n;
    }
    if (got < want)
        return _vrelcrypto_set_error(VRELCRYPTO_CORRUPT, 0, nullptr, handle, k_corrupt);
    return vrelcrypto_extract_blob_mem(handle, handle->buffer, got, pass_phrase, nullptr, nullptr,
                                       nullptr, nullptr);
}

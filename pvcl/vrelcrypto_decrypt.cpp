/*
 * vrelcrypto_decrypt.cpp - decryption handles (file and buffer mode) and
 * pass-phrase changes in memory and in stored files.
 */
#include "vrelcrypto_decrypt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "vrelcrypto_internal.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

// Opens encrypted files or streams with a pass phrase, hands out their plain text piece by piece,
// and adds, replaces or removes pass phrases. Opening with a pass phrase goes through
// vrelcrypto_extract_blob_mem, which leaves the file key and the decoded main blob in the handle;
// then an AES context is made and the position is set to zero. The handle's one buffer serves as
// chain window, as read buffer in file mode and as store for unconsumed input in buffer mode, so
// calls of the two modes must not be interleaved on one handle. Stored changes rely on the size
// and window the extraction left behind.
constexpr const char *k_corrupt = "Input file is corrupt";
constexpr const char *k_bad_pass = "Passphrase doesn't match";

constexpr size_t U = VRELCRYPTO_UNIT_SIZE;
constexpr size_t B = VRELCRYPTO_BLOCK_SIZE;

// Rounds up to whole cipher blocks: 1000 becomes 1008, and 1008 stays as it is.
inline uint64_t round16(uint64_t n) {
    return (n + B - 1) / B * B;
}
// Rounds down to whole units: 300 becomes 256, and 127 becomes 0.
inline uint64_t floor128(uint64_t n) {
    return n / U * U;
}

// Pointer and length are reset together, so a repeated call does nothing and a tail_len of 0
// stands for no tail.
void free_tail(vrelcrypto_decrypt_t *h) {
    if (h->tail) {
        OPENSSL_cleanse(h->tail, h->tail_len);
        free(h->tail);
    }
    h->tail = nullptr;
    h->tail_len = 0;
}

/* (Re)keys the handle's AES context from its file key. */
int key_context(vrelcrypto_decrypt_t *h) {
    // The previous context is released first, so a handle can be opened again without leaking it;
    // OpenSSL accepts a null context here.
    EVP_CIPHER_CTX_free(h->aes);
    h->aes = nullptr;
    return vrelcrypto_aes_new(h->key, &h->aes) == 0 ? VRELCRYPTO_OK : VRELCRYPTO_NO_MEMORY;
}

std::string side_path(const char *path) {
    return std::string(path) + VRELCRYPTO_META_SUFFIX;
}

/* Reads exactly what the file has, up to |n| bytes, retrying interrupted and short reads. */
int read_upto(zv_file_t *f, uint8_t *buf, size_t n, size_t *got) {
    *got = 0;
    while (*got < n) {
        size_t c = 0;
        int rc = zv_file_read(f, buf + *got, n - *got, &c);
        if (rc == EINTR)
            continue;
        if (rc != 0)
            return rc;
        // A read of zero bytes is the end of the file. The result is still success, so the caller
        // has to compare the count it got with the count it needs.
        if (c == 0)
            break;
        *got += c;
    }
    return 0;
}

int write_all(zv_file_t *f, const uint8_t *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        size_t c = 0;
        int rc = zv_file_write(f, buf + done, n - done, &c);
        if (rc == EINTR)
            continue;
        if (rc != 0)
            return rc;
        // A write that reports success without taking a byte would be repeated for ever, so it
        // becomes EIO.
        if (c == 0)
            return EIO;
        done += c;
    }
    return 0;
}

/* The failure of one chain read, kept while another place is tried. */
struct saved_failure {
    int kind;
    char text[VRELCRYPTO_ERROR_SIZE];
    // The text is copied because the next attempt writes its own message into the handle.
    void save(int k, const vrelcrypto_decrypt_t *h) {
        kind = k;
        memcpy(text, h->error, sizeof(text));
    }
    // Puts the first message back and returns its kind, so a caller can return the earlier failure
    // in one statement.
    int restore(vrelcrypto_decrypt_t *h) const {
        memcpy(h->error, text, sizeof(text));
        return kind;
    }
};

/*
 * Runs vrelcrypto_extract_blob on the file at |path| in place of the
 * handle's file. On success the handle keeps that file open (its previous
 * file closed) when |keep| is set, else it is closed again. |*opened| tells
 * whether the file could be opened at all.
 */
int extract_from(vrelcrypto_decrypt_t *h, const char *path, const char *pass, int *errno_out,
                 bool rw, bool keep, bool *opened) {
    zv_file_t f;
    zv_file_init(&f);
    int rc = rw ? zv_file_openrw(path, &f, ZV_FILE_OPENRW_EXISTING) : zv_file_openread(path, &f);
    *opened = rc == 0;
    if (rc != 0)
        return VRELCRYPTO_READ_FAIL;
    // vrelcrypto_extract_blob reads the handle's own file, so the file opened here is swapped in
    // for the call while f holds the handle's earlier one.
    std::swap(f, h->file);
    int kind = vrelcrypto_extract_blob(h, pass, errno_out);
    if (kind == VRELCRYPTO_OK && keep) {
        zv_file_close(&f);
    } else {
        // The earlier file goes back into the handle, but the handle's stat and buffer may by now
        // describe the file at the other path. A caller that needs the size of its own file must
        // ask for it again.
        std::swap(f, h->file);
        zv_file_close(&f);
    }
    return kind;
}

} // namespace

int pvcl_detail::_vrelcrypto_set_error(int kind, int err_no, int *errno_var,
                                       vrelcrypto_decrypt_t *handle, const char *message) {
    // With an error number of 0 the caller's variable keeps its value, so a failure without a
    // system cause does not wipe out one recorded before.
    if (errno_var && err_no)
        *errno_var = err_no;
    if (handle) {
        // Both appends share this position, so the system's text lands directly behind the
        // message, which is why messages that take one end in a colon and mostly a space.
        size_t pos = 0;
        handle->error[0] = '\0';
        if (message)
            zv_str_to(handle->error, message, sizeof(handle->error), &pos);
        if (err_no) {
            char text[128];
            zv_str_to(handle->error, zv_platform_errstr_inline(err_no, text, sizeof(text)),
                      sizeof(handle->error), &pos);
        }
    }
    return kind;
}

// Finds the chain, lists its locked keys and, given a handle, looks for the one the pass phrase
// opens. The pointers handed out lead into the caller's buffer. The index reported on success
// refers to the candidate list, which is how vrelcrypto_change_protection_ex knows which slot to
// overwrite.
int vrelcrypto_extract_blob_mem(vrelcrypto_decrypt_t *handle, const uint8_t *buffer, size_t length,
                                const char *pass_phrase, const uint8_t **main_out,
                                const uint8_t **candidates, int *count_out, int *index_out) {
    // The outputs are preset so that a failed search reports index -1 and a count of 0.
    if (index_out)
        *index_out = -1;
    if (count_out)
        *count_out = 0;
    vrelcrypto_chain_t found;
    int kind = vrelcrypto_find_chain(buffer, length, &found);
    if (kind != VRELCRYPTO_OK)
        return pvcl_detail::_vrelcrypto_set_error(kind, 0, nullptr, handle, k_corrupt);
    if (main_out)
        *main_out = found.main;

    // Candidate order: extra records newest first, the main blob's key last.
    int count = found.extras + 1;
    if (candidates) {
        for (int i = 0; i < found.extras; i++)
            candidates[i] = found.keys[i];
        // Byte 24 of the main blob is its locked key. The array needs room for VRELCRYPTO_MAX_KEYS
        // entries, since a chain may bring 310 extra records besides this one.
        candidates[found.extras] = found.main + 24;
    }
    if (count_out)
        *count_out = count;
    // Without a handle there is nowhere to put a key, so the call ends with the positions and the
    // pass phrase is not tried.
    if (!handle)
        return VRELCRYPTO_OK;

    // The salt and the key check decoded here serve for the extra records too, because every
    // record locks the same file key.
    if (vrelcrypto_blob_decode(found.main, &handle->blob) != 0)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_CORRUPT, 0, nullptr, handle,
                                                  k_corrupt);
    const char *pass = pass_phrase ? pass_phrase : "";
    // Try the main blob first, then the extra records oldest to newest.
    for (int t = 0; t < count; t++) {
        // Turns the number of the try into a candidate index. With three extra records the order
        // is 3, 2, 1, 0, where 3 is the main blob and 0 the newest record.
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
    // file_extract_key leaves a wrong key behind on a mismatch, so the field is cleared before the
    // failure is returned.
    memset(handle->key, 0, sizeof(handle->key));
    return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_BAD_PASS, 0, nullptr, handle, k_bad_pass);
}

// Loads the end of the handle's file into the handle's buffer and searches it there. Afterwards
// handle->stat and handle->buffer still describe that file, and callers work out the chain's
// position from them, so this has to happen before the buffer is filled with anything else.
int vrelcrypto_extract_blob(vrelcrypto_decrypt_t *handle, const char *pass_phrase, int *errno_out) {
    if (!handle)
        return VRELCRYPTO_NO_HANDLE;
    int rc = zv_file_fstat(&handle->file, &handle->stat);
    if (rc != 0)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, rc, errno_out, handle,
                                                  "Cannot examine file: ");
    uint64_t size = static_cast<uint64_t>(handle->stat.size);
    if (size < VRELCRYPTO_BLOB_SIZE)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_CORRUPT, 0, nullptr, handle,
                                                  k_corrupt);
    // A file of 10000 bytes is read from byte 1808 on, a file of up to 8192 bytes from its start.
    uint64_t start = size > VRELCRYPTO_CHAIN_WINDOW ? size - VRELCRYPTO_CHAIN_WINDOW : 0;
    rc = zv_file_seek(&handle->file, static_cast<int64_t>(start), SEEK_SET);
    if (rc != 0)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, rc, errno_out, handle,
                                                  "Cannot seek in file: ");
    size_t want = static_cast<size_t>(size - start), got = 0;
    while (got < want) {
        size_t n = 0;
        rc = zv_file_read(&handle->file, handle->buffer + got, want - got, &n);
        if (rc == EINTR)
            continue;
        if (rc != 0)
            return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, rc, errno_out, handle,
                                                      "Cannot read file: ");
        if (n == 0)
            break;
        got += n;
    }
    // The file ended before the size fstat gave. The search needs a buffer that ends exactly where
    // the file ends, so a short window is not searched.
    if (got < want)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_CORRUPT, 0, nullptr, handle,
                                                  k_corrupt);
    return vrelcrypto_extract_blob_mem(handle, handle->buffer, got, pass_phrase, nullptr, nullptr,
                                       nullptr, nullptr);
}

/* ---- Handles ------------------------------------------------------------- */

vrelcrypto_decrypt_t *vrelcrypto_file_decrypt_init(void) {
    // Zeroed memory gives null pointers, zero counters and an empty error text, so the close
    // function also works on a handle that was never opened.
    auto *h = static_cast<vrelcrypto_decrypt_t *>(calloc(1, sizeof(vrelcrypto_decrypt_t)));
    if (!h)
        return nullptr;
    zv_file_init(&h->file);
    zv_file_init(&h->file2);
    return h;
}

// Takes the address of the caller's pointer and sets it to null at the end, so a second close
// through the same pointer does nothing.
void vrelcrypto_file_decrypt_close(vrelcrypto_decrypt_t **handle) {
    if (!handle || !*handle)
        return;
    vrelcrypto_decrypt_t *h = *handle;
    free_tail(h);
    EVP_CIPHER_CTX_free(h->aes);
    zv_file_close(&h->file);
    zv_file_close(&h->file2);
    OPENSSL_cleanse(h->key, sizeof(h->key));
    // The buffer can hold decrypted data, so it is wiped like the key before the memory is
    // returned.
    OPENSSL_cleanse(h->buffer, sizeof(h->buffer));
    free(h);
    *handle = nullptr;
}

void vrelcrypto_buf_decrypt_close(vrelcrypto_decrypt_t **handle) {
    vrelcrypto_file_decrypt_close(handle);
}

const char *vrelcrypto_file_decrypt_error(const vrelcrypto_decrypt_t *handle) {
    return handle ? handle->error : "";
}

// The copy has the same key, position and held bytes as the original, with an AES context and a
// tail of its own, so the two can go on decrypting independently. It has no open file.
vrelcrypto_decrypt_t *vrelcrypto_file_decrypt_dupe(const vrelcrypto_decrypt_t *handle) {
    if (!handle)
        return nullptr;
    auto *c = static_cast<vrelcrypto_decrypt_t *>(malloc(sizeof(vrelcrypto_decrypt_t)));
    if (!c)
        return nullptr;
    // This also copies pointers and file fields that belong to the original. They are replaced
    // before the first step that can fail; otherwise closing a half-made copy would release the
    // original's context, tail and files.
    memcpy(c, handle, sizeof(*c));
    zv_file_init(&c->file);
    zv_file_init(&c->file2);
    c->aes = nullptr;
    c->tail = nullptr;
    c->tail_len = 0;
    if (handle->aes && vrelcrypto_aes_new(c->key, &c->aes) != 0) {
        vrelcrypto_file_decrypt_close(&c);
        return nullptr;
    }
    if (handle->tail_len) {
        c->tail = static_cast<uint8_t *>(malloc(handle->tail_len));
        if (!c->tail) {
            vrelcrypto_file_decrypt_close(&c);
            return nullptr;
        }
        memcpy(c->tail, handle->tail, handle->tail_len);
        c->tail_len = handle->tail_len;
    }
    return c;
}

// Looks for the chain at the end of the file and then in the side file, checks the stored size
// against the data, and leaves the handle at byte 0 of the data with a keyed context. Data is read
// from the file at the given path in both cases.
int vrelcrypto_file_decrypt_open(const char *pass_phrase, const char *path,
                                 vrelcrypto_decrypt_t *handle, int *errno_out) {
    if (!handle)
        return VRELCRYPTO_NO_HANDLE;
    vrelcrypto_decrypt_t *h = handle;
    if (!path)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, EINVAL, errno_out, h,
                                                  "Cannot open file: ");
    zv_file_close(&h->file);
    int rc = zv_file_openread(path, &h->file);
    if (rc != 0)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, rc, errno_out, h,
                                                  "Cannot open file: ");

    int kind = vrelcrypto_extract_blob(h, pass_phrase, errno_out);
    // The data area: what lies before the chain, or the whole file when the chain is beside it.
    uint64_t area = 0;
    bool trailer = kind == VRELCRYPTO_OK;
    if (trailer) {
        const uint64_t size = static_cast<uint64_t>(h->stat.size);
        uint64_t chain = 0;
        // The length passed has to match what the extraction read, because the window must end
        // where the file ends. A file of 1154 bytes with a main blob and one extra record has a
        // chain of 146 bytes and therefore a data area of 1008.
        vrelcrypto_get_blob_size(
            h->buffer, static_cast<size_t>(std::min<uint64_t>(size, VRELCRYPTO_CHAIN_WINDOW)),
            &chain, nullptr);
        area = size - chain;
    } else {
        // No usable trailer: the chain may live in the side file.
        saved_failure first;
        first.save(kind, h);
        bool opened = false;
        std::string side = side_path(path);
        // The side file supplies only the key and the blob, so it is not kept. No error variable
        // is passed either, which leaves the number from the first attempt in place.
        int k2 = extract_from(h, side.c_str(), pass_phrase, nullptr, false, false, &opened);
        // When no side file could be opened, the trailer's failure is the one to report. Once one
        // was opened, its own result counts instead.
        if (!opened)
            return first.restore(h);
        if (k2 != VRELCRYPTO_OK)
            return k2;
        zv_stat_t st;
        // The extraction put the side file's size into h->stat, so the data file is measured
        // afresh.
        if (zv_file_fstat(&h->file, &st) == 0)
            area = static_cast<uint64_t>(st.size);
    }
    // The area holds the true size's ciphertext and at most 15 bytes of padding. A larger true
    // size would decrypt the chain behind the data as data, a smaller one cut the file short,
    // and either would end as if the file were whole. (A side file's data cut short fails
    // where the read comes short.)
    const uint64_t true_size = h->blob.true_size;
    // A true size of 1000 fits an area of 1000 to 1015 bytes. With 1016 a whole block would be
    // left over, and the file is refused.
    if ((trailer && true_size > area) ||
        (true_size <= area && area - true_size >= VRELCRYPTO_BLOCK_SIZE)) {
        zv_err("Stored size %llu of %s does not fit its data of %llu bytes - possible malicious "
               "attack",
               static_cast<unsigned long long>(true_size), path,
               static_cast<unsigned long long>(area));
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_CORRUPT, 0, nullptr, h, k_corrupt);
    }
    if (key_context(h) != VRELCRYPTO_OK)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_NO_MEMORY, ENOMEM, errno_out, h,
                                                  nullptr);
    h->bytes_left = h->blob.true_size;
    memcpy(h->nonce, h->blob.nonce, sizeof(h->nonce));
    h->offset = 0;
    h->read_fill = h->read_pos = h->pending = 0;
    free_tail(h);
    // Reading the chain moved the file position towards the end, while the data starts at byte 0.
    rc = zv_file_seek(&h->file, 0, SEEK_SET);
    if (rc != 0)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, rc, errno_out, h,
                                                  "Cannot seek in file: ");
    h->error[0] = '\0';
    return VRELCRYPTO_OK;
}

int vrelcrypto_file_decrypt_some(vrelcrypto_decrypt_t *handle, uint8_t *out, size_t size,
                                 size_t *length) {
    if (!handle || !length || !out) {
        if (length)
            *length = 0;
        return VRELCRYPTO_NO_HANDLE;
    }
    vrelcrypto_decrypt_t *h = handle;
    *length = 0;
    if (size < U)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_NO_HANDLE, 0, nullptr, h,
                                                  "Output buffer too small");

    // Plain text that an earlier call left in the buffer is handed out first. The file is not read
    // again until it is used up.
    if (h->read_pos != 0 && h->read_pos != h->read_fill) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, h->read_fill - h->read_pos));
        memcpy(out, h->buffer + h->read_pos, n);
        h->read_pos += n;
        if (h->read_pos == h->read_fill)
            h->read_pos = h->read_fill = 0;
        *length = n;
        return VRELCRYPTO_OK;
    }
    if (h->bytes_left == 0)
        return VRELCRYPTO_OK;

    size_t got = 0;
    int rc = read_upto(&h->file, h->buffer, sizeof(h->buffer), &got);
    if (rc != 0)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, rc, nullptr, h,
                                                  "Cannot read file");
    // A read may fall short of the buffer only at the end of the data. Getting less than the
    // buffer holds and less than is still due means the data was cut off, which the open does not
    // refuse when the chain is in a side file.
    if (got < sizeof(h->buffer) && got < h->bytes_left)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, 0, nullptr, h,
                                                  "Read failed");
    // Near the end the read also picks up padding and the chain behind the data. Limiting the
    // count to bytes_left keeps them out of the result.
    size_t count = static_cast<size_t>(std::min<uint64_t>(got, h->bytes_left));
    h->bytes_left -= count;
    h->read_pos = 0;

    // The last block is decrypted whole; only its first bytes count, and
    // they do not depend on the bytes behind them.
    size_t rounded = static_cast<size_t>(round16(count));
    if (rounded <= size) {
        if (file_decrypt_block(h->aes, h->nonce, h->offset, h->buffer, out,
                               static_cast<uint32_t>(rounded)) != 0)
            return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, EINVAL, nullptr, h,
                                                      "Read failed");
        h->read_fill = 0;
        *length = count;
    } else {
        if (file_decrypt_block(h->aes, h->nonce, h->offset, h->buffer, h->buffer,
                               static_cast<uint32_t>(rounded)) != 0)
            return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, EINVAL, nullptr, h,
                                                      "Read failed");
        memcpy(out, h->buffer, size);
        h->read_fill = count;
        h->read_pos = size;
        *length = size;
    }
    // While data remains, the offset has to sit on a unit boundary, because file_decrypt_block
    // ignores its low 7 bits. That holds as long as the size of the handle's buffer is a multiple
    // of 128.
    h->offset += count;
    return VRELCRYPTO_OK;
}

/* ---- Buffer mode ---------------------------------------------------------------- */

int vrelcrypto_buf_decrypt_open(const char *pass_phrase, const uint8_t *buffer, size_t length,
                                vrelcrypto_decrypt_t *handle) {
    if (!handle)
        return VRELCRYPTO_NO_HANDLE;
    vrelcrypto_decrypt_t *h = handle;
    const uint8_t *main = nullptr;
    int kind = vrelcrypto_extract_blob_mem(h, buffer, length, pass_phrase, &main, nullptr, nullptr,
                                           nullptr);
    if (kind != VRELCRYPTO_OK)
        return kind;
    if (key_context(h) != VRELCRYPTO_OK)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_NO_MEMORY, ENOMEM, nullptr, h,
                                                  nullptr);
    memcpy(h->nonce, h->blob.nonce, sizeof(h->nonce));
    free_tail(h);
    // The bytes before the main blob are the end of the data area. When they
    // outnumber the true size the buffer holds the whole stream and the
    // surplus is padding behind the true size.
    size_t before = static_cast<size_t>(main - buffer);
    // With a true size of 1000 and 1008 bytes before the blob, 1000 are kept. The tail then starts
    // at position 0, and the whole plain text can be had from it without further input.
    if (before > h->blob.true_size)
        before = static_cast<size_t>(h->blob.true_size);
    if (before) {
        h->tail = static_cast<uint8_t *>(malloc(before));
        if (!h->tail)
            return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_NO_MEMORY, ENOMEM, nullptr, h,
                                                      nullptr);
        // The handle keeps its own copy, so the caller's buffer need not outlive this call.
        memcpy(h->tail, buffer, before);
        h->tail_len = before;
    }
    zv_file_close(&h->file);
    h->pending = 0;
    h->read_fill = h->read_pos = 0;
    h->offset = 0;
    h->bytes_left = h->blob.true_size;
    return VRELCRYPTO_OK;
}

// Opens a stream without a chain: key, nonce and true size come from the caller and no pass phrase
// is tried. There is no held tail afterwards, so all ciphertext has to arrive as input.
int vrelcrypto_buf_decrypt_open_micro(const uint8_t *key, const uint8_t *nonce, uint64_t true_size,
                                      vrelcrypto_decrypt_t *handle) {
    if (!handle || !key || !nonce)
        return VRELCRYPTO_NO_HANDLE;
    vrelcrypto_decrypt_t *h = handle;
    memcpy(h->key, key, sizeof(h->key));
    if (key_context(h) != VRELCRYPTO_OK)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_NO_MEMORY, ENOMEM, nullptr, h,
                                                  nullptr);
    memcpy(h->nonce, nonce, sizeof(h->nonce));
    memcpy(h->blob.nonce, nonce, sizeof(h->blob.nonce));
    // The size goes into the blob as well, because vrelcrypto_buf_decrypt_some and
    // vrelcrypto_state_set_offset read it from there.
    h->blob.true_size = true_size;
    h->bytes_left = true_size;
    h->offset = 0;
    h->pending = 0;
    h->read_fill = h->read_pos = 0;
    free_tail(h);
    return VRELCRYPTO_OK;
}

int vrelcrypto_buf_decrypt_true_size(const vrelcrypto_decrypt_t *handle, uint64_t *size) {
    if (!handle || !size)
        return VRELCRYPTO_NO_HANDLE;
    *size = handle->blob.true_size;
    return 0;
}

void vrelcrypto_buf_decrypt_trim_tail(vrelcrypto_decrypt_t *handle, size_t n) {
    if (!handle || n == 0 || n > handle->tail_len)
        return;
    // Cuts bytes from the end of the tail, which suits padding behind the true size. The tail's
    // start is computed as true size less tail_len, so it moves too: for a true size of 1000 and
    // an area of 1008, the last 200 bytes seem to start at 800, and trimming 8 gives the correct
    // 808.
    handle->tail_len -= n;
    if (handle->tail_len == 0)
        free_tail(handle);
}

// Joins three sources into one stream: bytes held from earlier calls, the new input, and the tail
// that came with the chain. It decrypts as many whole units as the output takes, or everything
// once the end is in reach, and holds the rest. An empty input asks for held bytes and, when the
// stream has reached it, for the tail. Position, held bytes and tail change only after all
// decryption succeeded.
int vrelcrypto_buf_decrypt_some(vrelcrypto_decrypt_t *handle, const uint8_t *input, size_t in_len,
                                uint8_t *out, size_t out_size, size_t *produced) {
    if (produced)
        *produced = 0;
    if (!handle || !produced)
        return VRELCRYPTO_NO_HANDLE;
    vrelcrypto_decrypt_t *h = handle;
    uint64_t left = h->bytes_left;
    // At the end of the plain text an empty input is still a success with nothing produced, so a
    // caller may poll once more.
    if (left == 0)
        return in_len == 0 ? VRELCRYPTO_OK
                           : pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_EOF, 0, nullptr, h,
                                                                "EOF reached");
    if (out_size < U || !out || (!input && in_len))
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_NO_HANDLE, 0, nullptr, h,
                                                  "Output buffer too small");
    // Input past the true size, such as padding, is dropped here. Held bytes and input together
    // can still exceed what is left; the choice of m below takes care of that.
    if (in_len > left)
        in_len = static_cast<size_t>(left);

    // Where this input sits in the stream, and what it does to the held
    // tail (the last bytes of the data area that came with the chain).
    uint64_t in_start = h->offset + h->pending;
    // The tail's position is not stored but follows from its length, since it ends at the true
    // size. Shortening it from the front therefore moves its start forward.
    uint64_t tail_start = h->blob.true_size - h->tail_len;
    size_t tail_drop = 0;
    bool take_tail = false;
    if (h->tail_len > 0) {
        if (in_len > 0) {
            // Input that overlaps the tail makes the tail's first bytes redundant. With a true
            // size of 1000 and a tail of 200 starting at 800, input covering 768 to 867 drops 68
            // bytes, and the tail then starts at 868, exactly where the next input would.
            uint64_t in_end = in_start + in_len;
            if (in_end > tail_start)
                tail_drop =
                    static_cast<size_t>(std::min<uint64_t>(in_end - tail_start, h->tail_len));
        } else if (tail_start == in_start) {
            // The tail stands in for input only when it continues the stream without a gap;
            // otherwise the caller has to deliver the bytes between.
            take_tail = true;
            input = h->tail;
            in_len = h->tail_len;
        }
    }
    // Data is still due but there is nothing to work on. EEND is not one of the vrelcrypto_kind
    // values, so a caller has to test for it separately.
    if (in_len == 0 && h->pending == 0)
        return EEND;

    uint64_t avail = h->pending + in_len;
    uint64_t n = std::min<uint64_t>(avail, out_size);
    // Stopping inside a unit would leave the offset off a boundary, so only whole units are taken
    // unless this call finishes the data. With 1000 bytes left, 300 available and room for 1024, m
    // is 256 and 44 bytes are held; with 44 left and 44 available, m is 44.
    uint64_t m = n < left ? floor128(n) : left;
    // Once nothing is left to produce, surplus bytes lie behind the true size and are not held.
    uint64_t leftover = left - m == 0 ? 0 : avail - m;
    // The rest must fit into the handle's buffer. The refusal comes before the position or the
    // held bytes change, so the caller can repeat the call with more output room or less input.
    if (leftover > sizeof(h->buffer))
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_NO_HANDLE, 0, nullptr, h,
                                                  "Output buffer too small");

    // Byte |i| of the concatenation (held partial unit, then input).
    size_t pend = static_cast<size_t>(h->pending);
    // Copies a range that may begin in the held bytes and run on into the input. With 100 bytes
    // held, a range of 128 from 0 takes 100 from the buffer and 28 from the input.
    auto copy_from = [&](uint8_t *dst, size_t from, size_t len) {
        if (from < pend) {
            size_t c = std::min(len, pend - from);
            memcpy(dst, h->buffer + from, c);
            dst += c;
            from += c;
            len -= c;
        }
        if (len)
            memcpy(dst, input + (from - pend), len);
    };
    // Decrypts one unit in a separate 128-byte area. It is needed where a unit straddles held
    // bytes and input, and where rounding up to whole blocks would pass the end: for 44 bytes
    // three blocks (48) are decrypted, but only 44 are copied out.
    auto unit_via_scratch = [&](size_t done, size_t ulen) {
        alignas(8) uint8_t unit[U] = {0};
        copy_from(unit, done, ulen);
        if (file_decrypt_block(h->aes, h->nonce, h->offset + done, unit, unit,
                               static_cast<uint32_t>(round16(ulen))) != 0)
            return false;
        memcpy(out + done, unit, ulen);
        return true;
    };

    size_t total = static_cast<size_t>(m), done = 0;
    bool ok = true;
    // Units that begin in the held bytes go one by one through the scratch area. When the loop
    // ends with work remaining, done is at least pend, so done - pend below is a valid index into
    // the input.
    while (ok && done < total && done < pend) {
        size_t ulen = std::min(U, total - done);
        ok = unit_via_scratch(done, ulen);
        done += ulen;
    }
    if (ok && done < total) {
        // From here on the units lie wholly in the input and can be decrypted straight into the
        // output in one call.
        size_t whole = static_cast<size_t>(floor128(total - done));
        if (whole) {
            ok = file_decrypt_block(h->aes, h->nonce, h->offset + done, input + (done - pend),
                                    out + done, static_cast<uint32_t>(whole)) == 0;
            done += whole;
        }
    }
    // What remains is shorter than a unit, which happens only when this call reaches the end of
    // the data.
    if (ok && done < total) {
        ok = unit_via_scratch(done, total - done);
        done = total;
    }
    if (!ok)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_NO_MEMORY, EINVAL, nullptr, h,
                                                  nullptr);

    // Keep what was not consumed, then commit the tail's change.
    if (leftover) {
        size_t keep = static_cast<size_t>(leftover), from = static_cast<size_t>(m);
        // Some held bytes were not consumed, so they move to the front and the entire input
        // follows them. With 172 held, 100 new and m at 128, 44 move down and 100 are appended,
        // giving 144.
        if (from < pend) {
            memmove(h->buffer, h->buffer + from, pend - from);
            if (in_len)
                memcpy(h->buffer + (pend - from), input, in_len);
        } else {
            memmove(h->buffer, input + (from - pend), keep);
        }
    }
    h->pending = leftover;
    h->offset += m;
    h->bytes_left -= m;
    // The tail may have been the input of this call, so it is released only after its unconsumed
    // bytes were copied to the buffer above.
    if (take_tail) {
        free_tail(h);
    } else if (tail_drop) {
        memmove(h->tail, h->tail + tail_drop, h->tail_len - tail_drop);
        h->tail_len -= tail_drop;
        if (h->tail_len == 0)
            free_tail(h);
    }
    *produced = total;
    return VRELCRYPTO_OK;
}

// Moves the decryption position to a unit boundary and returns 1 when it refuses. Only the
// handle's counters change: the file position stays where it is, and a tail already used or
// shortened is not restored.
int vrelcrypto_state_set_offset(vrelcrypto_decrypt_t *handle, uint64_t offset) {
    if (!handle)
        return 1;
    if (offset % U != 0) {
        zv_err("Crypto seeks can only be to 128 byte boundaries");
        return 1;
    }
    if (offset > handle->blob.true_size) {
        zv_err("Crypto seek beyond the end of the data");
        return 1;
    }
    // Bytes left plus offset stays the same while decrypting, because both decrypt calls move the
    // two by equal amounts. At offset 256 with 744 left the sum is 1000, so a move to 512 leaves
    // 488.
    uint64_t grown = handle->bytes_left + handle->offset;
    handle->bytes_left = grown >= offset ? grown - offset : 0;
    handle->offset = offset;
    // Held bytes belong to the old position and are dropped, so the next input has to begin at the
    // new offset. They were still counted in bytes_left, so the sum above includes them.
    handle->pending = 0;
    handle->read_fill = handle->read_pos = 0;
    return 0;
}

/* ---- Protection ------------------------------------------------------------------ */

int vrelcrypto_file_is_protected(const char *path, int *errno_out) {
    if (!path)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, EINVAL, errno_out, nullptr,
                                                  nullptr);
    std::unique_ptr<vrelcrypto_decrypt_t, void (*)(vrelcrypto_decrypt_t *)> h(
        vrelcrypto_file_decrypt_init(),
        [](vrelcrypto_decrypt_t *p) { vrelcrypto_file_decrypt_close(&p); });
    if (!h)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, ENOMEM, errno_out, nullptr,
                                                  nullptr);
    int rc = zv_file_openread(path, &h->file);
    if (rc != 0)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_READ_FAIL, rc, errno_out, h.get(),
                                                  "Cannot open file: ");
    // The pass phrase does not matter here: a mismatch can only be reported after a chain was
    // found, so it proves protection as well as a match does.
    int kind = vrelcrypto_extract_blob(h.get(), "", errno_out);
    if (kind == VRELCRYPTO_OK || kind == VRELCRYPTO_BAD_PASS)
        return VRELCRYPTO_OK;
    // A failure to read says nothing about whether a chain exists, so it is returned and the side
    // file is not tried.
    if (kind != VRELCRYPTO_CORRUPT)
        return VRELCRYPTO_READ_FAIL;
    bool opened = false;
    std::string side = side_path(path);
    int k2 = extract_from(h.get(), side.c_str(), "", errno_out, false, false, &opened);
    if (opened && (k2 == VRELCRYPTO_OK || k2 == VRELCRYPTO_BAD_PASS))
        return VRELCRYPTO_OK;
    return VRELCRYPTO_NOT_PROTECTED;
}

// Works on a chain in memory, in the caller's buffer. With change set, the slot that the current
// pass phrase opened is replaced, or zeroed when there is no new one; without it a new pass phrase
// gets a further slot. All refusals come before the first write, so a failed call leaves the
// buffer and its length unchanged.
int vrelcrypto_change_protection_ex(const char *current, const char *new_pass, int change,
                                    uint8_t *buffer, size_t *length, size_t size,
                                    bool reuse_blank) {
    if (!buffer || !length || *length > size)
        return VRELCRYPTO_NO_HANDLE;
    std::unique_ptr<vrelcrypto_decrypt_t, void (*)(vrelcrypto_decrypt_t *)> h(
        vrelcrypto_file_decrypt_init(),
        [](vrelcrypto_decrypt_t *p) { vrelcrypto_file_decrypt_close(&p); });
    if (!h)
        return VRELCRYPTO_NO_HANDLE;
    const uint8_t *main = nullptr;
    const uint8_t *cands[VRELCRYPTO_MAX_KEYS];
    int count = 0, idx = -1;
    int kind =
        vrelcrypto_extract_blob_mem(h.get(), buffer, *length, current, &main, cands, &count, &idx);
    if (kind != VRELCRYPTO_OK)
        return kind;
    static const uint8_t zero[VRELCRYPTO_KEY_SIZE] = {0};
    // The candidates are const pointers into the caller's buffer. Going through the offset yields
    // the same place as writable memory.
    auto slot = [&](int i) { return buffer + (cands[i] - buffer); };
    // A slot of zero bytes is one whose pass phrase was removed.
    auto blank = [&](int i) { return memcmp(cands[i], zero, VRELCRYPTO_KEY_SIZE) == 0; };

    if (change && !new_pass) {
        // Removing the last key that unlocks anything would make the data
        // unreadable for good; refuse instead of destroying it.
        bool other = false;
        for (int i = 0; i < count && !other; i++)
            other = i != idx && !blank(i);
        if (!other) {
            zv_err("Cannot remove the only pass phrase");
            return VRELCRYPTO_NO_HANDLE;
        }
    }
    uint8_t locked[VRELCRYPTO_KEY_SIZE];
    // A replacement goes into the slot just unlocked. Otherwise the target stays -1 until a blank
    // slot is found or a record is to be appended.
    int target = change ? idx : -1;
    bool append = false;
    if (new_pass) {
        if (lock_key(new_pass, h->blob.salt, h->key, locked) != 0)
            return VRELCRYPTO_NO_MEMORY;
        if (target < 0 && reuse_blank) {
            // The candidates run from the newest extra record to the main blob, so the newest
            // blank slot is filled first.
            for (int i = 0; i < count && target < 0; i++)
                if (blank(i))
                    target = i;
        }
        if (target < 0) {
            size_t chain = static_cast<size_t>(buffer + *length - main);
            // Readers search only the last 8192 bytes, so a longer chain would not be found. With
            // 310 extra records the chain is 120 + 310 * 26 = 8180 bytes, and one more would make
            // 8206.
            if (chain + VRELCRYPTO_XREC_SIZE > VRELCRYPTO_CHAIN_WINDOW ||
                *length + VRELCRYPTO_XREC_SIZE > size)
                return VRELCRYPTO_NO_HANDLE;
            append = true;
        }
    }

    uint8_t *main_w = buffer + (main - buffer);
    // Sets word 3 of the main blob to 1 in big-endian order, the same value an appended record
    // gets below.
    main_w[110] = 0x00;
    main_w[111] = 0x01;
    // For a replacement this zeroing is overwritten a few lines further on; for a removal it is
    // the whole change, and the chain keeps its length.
    if (change)
        memset(slot(idx), 0, VRELCRYPTO_KEY_SIZE);
    if (new_pass) {
        if (append) {
            // The chain ends at the old length, so a record written there becomes the last one and
            // the first that the backward walk meets.
            vrelcrypto_xrec_encode(locked, 1, buffer + *length);
            *length += VRELCRYPTO_XREC_SIZE;
        } else {
            memcpy(slot(target), locked, VRELCRYPTO_KEY_SIZE);
        }
    }
    return VRELCRYPTO_OK;
}

int vrelcrypto_file_change_protection(const char *current, const char *new_pass, int change,
                                      uint8_t *buffer, size_t *length, size_t size) {
    // Blank slots are filled before the chain grows, so removing and adding pass phrases in turn
    // does not lengthen it.
    return vrelcrypto_change_protection_ex(current, new_pass, change, buffer, length, size, true);
}

namespace {

/* Steps 3-4 of a stored change, on the handle's file whose chain was just read. */
int reprotect_open_file(const char *new_pass, vrelcrypto_decrypt_t *h, int *errno_out) {
    // Size and window come from the extraction that ran just before; any other use of the handle's
    // buffer in between would make the chain length wrong.
    uint64_t size = static_cast<uint64_t>(h->stat.size);
    size_t window = static_cast<size_t>(std::min<uint64_t>(size, VRELCRYPTO_CHAIN_WINDOW));
    uint64_t chain = 0;
    if (vrelcrypto_get_blob_size(h->buffer, window, &chain, nullptr) != VRELCRYPTO_OK)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_CORRUPT, 0, nullptr, h, k_corrupt);
    if (new_pass) {
        uint8_t rec[VRELCRYPTO_XREC_SIZE], locked[VRELCRYPTO_KEY_SIZE];
        // The limit is checked before the file is touched, so a full chain is refused with EFBIG
        // and the file stays as it was.
        if (chain + VRELCRYPTO_XREC_SIZE > VRELCRYPTO_CHAIN_WINDOW)
            return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_WRITE_FAIL, EFBIG, errno_out, h,
                                                      "Cannot write output file: ");
        if (lock_key(new_pass, h->blob.salt, h->key, locked) != 0)
            return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_WRITE_FAIL, EINVAL, errno_out, h,
                                                      "Cannot write output file: ");
        vrelcrypto_xrec_encode(locked, 1, rec);
        // A new pass phrase is always appended as a record at the end of the file. Existing slots,
        // including the one that the current pass phrase opened, are left alone.
        int rc = zv_file_seek(&h->file, 0, SEEK_END);
        if (rc != 0)
            return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_WRITE_FAIL, rc, errno_out, h,
                                                      "Cannot seek in file: ");
        rc = write_all(&h->file, rec, sizeof(rec));
        if (rc != 0)
            return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_WRITE_FAIL, rc, errno_out, h,
                                                      "Cannot write output file: ");
        return VRELCRYPTO_OK;
    }
    // Without a new pass phrase everything behind the main blob is cut off. A file of 1154 bytes
    // with a chain of 146 shrinks to 1154 - 146 + 120 = 1128 bytes, which leaves the data and the
    // key of the first pass phrase.
    int rc = zv_file_truncate(&h->file, size - chain + VRELCRYPTO_BLOB_SIZE);
    if (rc != 0)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_WRITE_FAIL, rc, errno_out, h,
                                                  "Cannot truncate file:");
    return VRELCRYPTO_OK;
}

} // namespace

// Changes the chain where it is stored: at the end of the file when the current pass phrase opens
// it there, otherwise in the side file. The current pass phrase must unlock the chain before
// anything is written, because locking the file key anew needs the key itself.
int vrelcrypto_file_reprotect(const char *current, const char *new_pass, const char *path,
                              vrelcrypto_decrypt_t *handle, int *errno_out) {
    if (!handle)
        return VRELCRYPTO_NO_HANDLE;
    vrelcrypto_decrypt_t *h = handle;
    if (!path)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_WRITE_FAIL, EINVAL, errno_out, h,
                                                  "Cannot open file:");
    // The handle may still have a file open from an earlier use, and its field is about to be
    // filled again.
    zv_file_close(&h->file);
    int rc = zv_file_openrw(path, &h->file, ZV_FILE_OPENRW_EXISTING);
    if (rc != 0)
        return pvcl_detail::_vrelcrypto_set_error(VRELCRYPTO_WRITE_FAIL, rc, errno_out, h,
                                                  "Cannot open file:");
    int kind = vrelcrypto_extract_blob(h, current, errno_out);
    if (kind == VRELCRYPTO_OK)
        return reprotect_open_file(new_pass, h, errno_out);

    saved_failure first;
    first.save(kind, h);
    bool opened = false;
    std::string side = side_path(path);
    // The side file is opened for writing and kept in the handle, since the change has to be made
    // in it. If this attempt fails for whatever reason, the first failure is reported, and the
    // error variable was not passed on so that it still matches.
    int k2 = extract_from(h, side.c_str(), current, nullptr, true, true, &opened);
    if (k2 != VRELCRYPTO_OK)
        return first.restore(h);
    // The handle now holds the side file; the data file was closed.
    return reprotect_open_file(new_pass, h, errno_out);
}

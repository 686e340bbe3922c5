/*
 * vrelcrypto_enc.cpp - the encrypting session.
 */
#include "vrelcrypto_enc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "vrelcrypto_blob.h"
#include "zv_crypto.h"
#include "zv_log.h"

namespace {

void release(vrelcrypto_enc_session_t *s) {
    if (!s)
        return;
    file_encryption_cleanup(&s->state);
    zv_file_close(&s->file);
    OPENSSL_cleanse(s->read_buf, sizeof(s->read_buf));
    free(s);
}

int fail_open(vrelcrypto_enc_session_t *s, int rc, char *message, size_t size, const char *fmt,
              const char *path) {
    if (message && size)
        snprintf(message, size, fmt, path);
    release(s);
    return rc;
}

} // namespace

int vrelcrypto_enc_open_session(const char *path, const char *pass_phrase,
                                vrelcrypto_enc_session_t **session, char *message,
                                size_t message_size) {
    if (!path || !session)
        return EINVAL;
    if (!pass_phrase || !*pass_phrase) {
        if (message && message_size)
            snprintf(message, message_size, "Encryption requires a passphrase");
        return EINVAL;
    }
    vrelcrypto_init_rand(path, pass_phrase);
    auto *s = static_cast<vrelcrypto_enc_session_t *>(calloc(1, sizeof(vrelcrypto_enc_session_t)));
    if (!s)
        return ENOMEM;
    zv_file_init(&s->file);
    int rc = zv_file_openread(path, &s->file);
    if (rc != 0)
        return fail_open(s, rc, message, message_size, "Cannot open file %s", path);
    zv_stat_t st;
    rc = zv_file_fstat(&s->file, &st);
    if (rc != 0)
        return fail_open(s, rc, message, message_size, "Cannot measure file %s", path);
    s->true_size = s->file_size = s->left = static_cast<uint64_t>(st.size);
    vrelcrypto_poke_rand();
    RAND_add(&s->file_size, sizeof(s->file_size), 0.5);
    int csum_errno = 0;
    if (vrelcrypto_calc_csum(&s->file, s->true_size, VRELCRYPTO_CSUM_SPARSE, s->checksum,
                             &csum_errno) != 0)
        return fail_open(s, csum_errno ? csum_errno : EIO, message, message_size,
                         "Cannot checksum file %s", path);
    vrelcrypto_poke_rand();
    rc = vrelcrypto_new_salt(s->salt);
    if (rc == 0) {
        vrelcrypto_fold_nonce(s->salt, path, s->nonce);
        memcpy(s->nonce_work, s->nonce, sizeof(s->nonce));
        rc = file_encryption_init(pass_phrase, s->salt, &s->state, nullptr);
    }
    if (rc != 0)
        return fail_open(s, rc, message, message_size, "Cannot encrypt file %s", path);
    memcpy(s->key_check, s->state.key_check, sizeof(s->key_check));
    memcpy(s->locked_key, s->state.locked_key, sizeof(s->locked_key));
    s->words[0] = 0;
    s->words[1] = VRELCRYPTO_CSUM_SPARSE;
    s->words[2] = 1;
    s->words[3] = 1;
    rc = zv_file_seek(&s->file, 0, SEEK_SET);
    if (rc != 0)
        return fail_open(s, rc, message, message_size, "Cannot open file %s", path);
    s->chunk = 1;
    *session = s;
    return 0;
}

int vrelcrypto_enc_final_size(const vrelcrypto_enc_session_t *session, uint64_t *size) {
    if (!session || !size)
        return EINVAL;
    // What the stream delivers: the data area is not padded.
    *size = session->true_size + VRELCRYPTO_BLOB_SIZE;
    return 0;
}

int vrelcrypto_enc_read_data(vrelcrypto_enc_session_t *session, uint8_t *buffer, size_t wanted,
                             size_t *got) {
    if (!session || !got || (!buffer && wanted))
        return EINVAL;
    vrelcrypto_enc_session_t *s = session;
    *got = 0;
    if (s->error)
        return s->error;
    while (*got < wanted) {
        if (s->out_pos < s->out_fill) {
            size_t n = std::min(wanted - *got, s->out_fill - s->out_pos);
            memcpy(buffer + *got, s->out_buf + s->out_pos, n);
            s->out_pos += n;
            *got += n;
            continue;
        }
        if (s->stage == 0) {
            if (s->left == 0) {
                s->stage = 1;
                continue;
            }
            size_t want = static_cast<size_t>(std::min<uint64_t>(VRELCRYPTO_ENC_CHUNK, s->left));
            size_t have = 0;
            while (have < want) {
                size_t n = 0;
                int rc = zv_file_read(&s->file, s->read_buf + have, want - have, &n);
                if (rc == EINTR)
                    continue;
                if (rc != 0) {
                    s->error = rc;
                    return rc;
                }
                if (n == 0)
                    break;
                have += n;
            }
            if (have < want) {
                // The blob would announce data that never came: the stream
                // ends here, with an error instead of a blob.
                zv_err("Encryption stream: file ended %llu bytes early",
                       static_cast<unsigned long long>(s->left - have));
                s->error = EIO;
                return EIO;
            }
            uint64_t offset = (s->chunk - 1) * VRELCRYPTO_ENC_CHUNK;
            int rc = file_encrypt_block(s->state.aes, s->nonce_work, offset, s->read_buf,
                                        s->out_buf, static_cast<int32_t>(want));
            if (rc != 0) {
                s->error = rc;
                return rc;
            }
            s->left -= want;
            s->out_fill = want;
            s->out_pos = 0;
            s->chunk++;
        } else if (s->stage == 1) {
            vrelcrypto_blob_info_t info;
            info.true_size = s->true_size;
            memcpy(info.nonce, s->nonce, sizeof(info.nonce));
            memcpy(info.locked_key, s->locked_key, sizeof(info.locked_key));
            memcpy(info.key_check, s->key_check, sizeof(info.key_check));
            memcpy(info.salt, s->salt, sizeof(info.salt));
            memcpy(info.checksum, s->checksum, sizeof(info.checksum));
            memcpy(info.words, s->words, sizeof(info.words));
            vrelcrypto_blob_encode(&info, s->out_buf);
            s->out_fill = VRELCRYPTO_BLOB_SIZE;
            s->out_pos = 0;
            s->stage = 2;
        } else {
            return EAGAIN;
        }
    }
    return 0;
}

int vrelcrypto_enc_close_session(vrelcrypto_enc_session_t **session) {
    if (!session || !*session)
        return 0;
    release(*session);
    *session = nullptr;
    return 0;
}

/*
 * pvcl_ear.cpp - encryption at rest in the storage layer: dispatch to the
 * table in use, and the built-in table over the crypto filters.
 */
#include "pvcl_ear.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "pvcl_env.h"
#include "pvclntl.h"
#include "uac_password.h"
#include "vrelcrypto_blob.h"
#include "vrelcrypto_filter.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

std::atomic<const pvcl_ear_hooks_t *> g_hooks{nullptr};

const pvcl_ear_hooks_t *hooks();

void wipe(void *p, size_t n) {
    explicit_bzero(p, n);
}

/*
 * What the built-in table keeps for one open file beside its filter. The
 * filter itself is never pushed: every chunk goes through a copy of it, so
 * copies may run in several workers at once.
 */
struct glue {
    pvcl_t *pvcl = nullptr;
    bool writing = false;
    uint64_t size = 0;                      /* size given at open (bytes); 0 = not known */
    std::atomic<uint64_t> end{0};           /* end of the furthest chunk encrypted (bytes) */
    std::mutex order;                       /* in-order mode: one chunk at a time, with |pad| */
    vrelcrypto_front_pad_t pad{{0}, 0, -1}; /* partial unit carried to the next chunk */
    std::vector<uint8_t> chain;             /* the side file's content as stored */
    std::string path;                       /* the file's path as the provider takes it */
};

glue *glue_of(const pvcl_ear_state_t *st) {
    return static_cast<glue *>(st->glue);
}

/* The pad for a chunk: the carried one (with its lock taken) or a scratch one. */
class pad_guard {
public:
    explicit pad_guard(pvcl_ear_state_t *st) {
        glue *g = glue_of(st);
        if (g && st->front_pad) {
            lock_ = std::unique_lock<std::mutex>(g->order);
            pad_ = &g->pad;
        } else {
            pad_ = &scratch_;
        }
    }
    vrelcrypto_front_pad_t *get() { return pad_; }

private:
    std::unique_lock<std::mutex> lock_;
    vrelcrypto_front_pad_t scratch_{{0}, 0, -1};
    vrelcrypto_front_pad_t *pad_;
};

/* A copy of the file's filter for one piece of work, closed when it goes. */
struct filter_copy {
    vrelcrypto_filter_t *f = nullptr;
    ~filter_copy() {
        if (f)
            vrelcrypto_filter_close(&f);
    }
};

/* ---- The built-in table ------------------------------------------------------ */

int builtin_password(pvcl_env_t *env, const char *path, char *buf, size_t size) {
    const zv_uac_user_option_set *uos = env && env->conf ? env->conf->uos : nullptr;
    if (!uos || !path)
        return PVCL_EAR_NO_PASSWORD;
    char pass[ZV_UAC_FILE_PASS_SIZE];
    char why[ZV_UAC_FILE_PASS_SIZE];
    const char *out = nullptr;
    int rc = zv_uac_user_file_pass(uos, 1, path, &out, pass, why);
    if (rc == ENOENT) {
        rc = PVCL_EAR_NO_PASSWORD;
    } else if (rc == 0 && buf) {
        size_t pos = 0;
        rc = size ? zv_str_to(buf, out ? out : "", size, &pos) : EBUFFER;
        if (rc != 0 && size) // a cut pass phrase is no pass phrase
            wipe(buf, size);
    }
    wipe(pass, sizeof pass);
    return rc;
}

/*
 * Whether the stored file at |path| holds no bytes. A read of size 0 is
 * either an empty file or one whose size the caller does not know; only the
 * stored file tells them apart.
 */
bool stored_empty(pvcl_t *pvcl, const char *path) {
    zv_stat_t st;
    return pvcl->ops.file_stat &&
           pvcl->ops.file_stat(pvcl, path, &st, 0, nullptr, 0, nullptr, nullptr, 0) == 0 &&
           st.size == 0;
}

int open_for(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path, int action, uint32_t *resume,
             uint64_t size) {
    if (!st || !pvcl)
        return EINVAL;
    char pass[PVCL_EAR_PASS_SIZE];
    int rc = pvcl->ntl ? pvcl_env_ear_password(&pvcl->ntl->env, path, nullptr, pass, sizeof pass)
                       : PVCL_EAR_NO_PASSWORD;
    if (rc == PVCL_EAR_NO_PASSWORD)
        return 0;
    // An empty file has nothing to decrypt, and the layer itself stores one
    // without a side file (pvcl_file_create of 0 bytes): it is read as it is.
    if (rc == 0 && action == VRELCRYPTO_DECRYPT && size == 0 && stored_empty(pvcl, path)) {
        wipe(pass, sizeof pass);
        return 0;
    }
    // A password that cannot be had fails the open: the file must not be
    // stored or handed out in clear because of it.
    if (rc == 0)
        rc = pvcl_detail::_pvclntl_open_crypto_handle(pvcl, path, action, st, pass, size, resume);
    wipe(pass, sizeof pass);
    return rc;
}

int builtin_openread(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path, uint64_t size) {
    uint32_t resume = 1; // the chain is always read from the side file
    return open_for(st, pvcl, path, VRELCRYPTO_DECRYPT, &resume, size);
}

int builtin_openwrite(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path, uint32_t *resume,
                      uint64_t size) {
    uint32_t none = 0;
    return open_for(st, pvcl, path, VRELCRYPTO_ENCRYPT, resume ? resume : &none, size);
}

/*
 * A read that does not continue the previous one (chunks off the unit read
 * out of order, or from the middle of a file) takes the stored bytes that
 * precede it in its first unit from the file itself.
 */
void refill_pad(glue *g, vrelcrypto_front_pad_t *pad, uint64_t pos) {
    uint64_t lead = pos % PVCL_EAR_UNIT;
    if (!g || lead == 0 || !g->pvcl->ops.file_contents)
        return;
    int64_t from = static_cast<int64_t>(pos - lead);
    if (pad->position == from && pad->count == lead)
        return;
    size_t n = static_cast<size_t>(lead);
    int rc = g->pvcl->ops.file_contents(g->pvcl, g->path.c_str(), &n, pad->data,
                                        static_cast<uint64_t>(from));
    if (rc == 0 && n == lead) {
        pad->count = lead;
        pad->position = from;
    }
}

int builtin_decrypt(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov, uint32_t count) {
    filter_copy copy;
    int rc = vrelcrypto_filter_dupe(static_cast<vrelcrypto_filter_t *>(st->filter), &copy.f);
    if (rc != 0)
        return rc;
    uint64_t pos = offset;
    for (uint32_t i = 0; i < count; i++) {
        size_t len = iov[i].iov_len;
        if (len == 0)
            continue;
        uint8_t *buf = static_cast<uint8_t *>(iov[i].iov_base);
        uint8_t extra[PVCL_EAR_KEYREC_MAX];
        size_t extra_len = sizeof extra;
        size_t out_len = len;
        {
            pad_guard pad(st);
            if (st->front_pad)
                refill_pad(glue_of(st), pad.get(), pos);
            rc = vrelcrypto_filter_buffer_with_handle(copy.f, static_cast<int64_t>(pos), buf, len,
                                                      buf, &out_len, extra, &extra_len, pad.get());
        }
        if (rc != 0)
            return rc;
        if (out_len < len) {
            // The plain text ends inside this buffer.
            iov[i].iov_len = out_len;
            for (uint32_t j = i + 1; j < count; j++)
                iov[j].iov_len = 0;
            return 0;
        }
        pos += len;
    }
    return 0;
}

int builtin_encrypt_chunk(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov,
                          uint64_t capacity) {
    (void)capacity; // the output is never longer than the chunk: the key record goes aside
    glue *g = glue_of(st);
    filter_copy copy;
    int rc = vrelcrypto_filter_dupe(static_cast<vrelcrypto_filter_t *>(st->filter), &copy.f);
    if (rc != 0)
        return rc;
    uint8_t *buf = static_cast<uint8_t *>(iov->iov_base);
    size_t len = iov->iov_len;
    size_t out_len = len;
    // The chunk that reaches a known size also makes the main key record;
    // the side file holds it already.
    uint8_t extra[2 * VRELCRYPTO_BLOB_SIZE];
    size_t extra_len = sizeof extra;
    {
        pad_guard pad(st);
        rc = vrelcrypto_filter_buffer_with_handle(copy.f, static_cast<int64_t>(offset), buf, len,
                                                  buf, &out_len, extra, &extra_len, pad.get());
    }
    if (rc != 0)
        return rc;
    iov->iov_len = out_len;
    if (g) {
        uint64_t end = offset + out_len;
        uint64_t seen = g->end.load(std::memory_order_relaxed);
        while (end > seen && !g->end.compare_exchange_weak(seen, end, std::memory_order_relaxed)) {
        }
    }
    return 0;
}

/* Writes |chain| as the side file of |st| with permission bits 0600. */
int store_side_file(pvcl_t *pvcl, const pvcl_ear_state_t *st, const uint8_t *chain, size_t len) {
    if (!pvcl->ops.file_create)
        return EUNIMPL;
    mode_t mode = 0600;
    int rc = pvcl->ops.file_create(pvcl, st->side_file, &mode, chain, len, nullptr);
    if (rc != 0) {
        char text[256];
        zv_err("Error storing the key record \"%s\", errno:%d, err desc:%s", st->side_file, rc,
               zv_platform_errstr_inline(rc, text, sizeof text));
    }
    return rc;
}

int builtin_end_of_file(pvcl_ear_state_t *st) {
    glue *g = glue_of(st);
    if (!g || !g->writing || g->chain.size() < VRELCRYPTO_BLOB_SIZE)
        return 0;
    uint64_t chain_len = 0, stored = 0;
    if (vrelcrypto_get_blob_size(g->chain.data(), g->chain.size(), &chain_len, &stored) !=
            VRELCRYPTO_OK ||
        chain_len > g->chain.size())
        return EINVAL;
    uint64_t final_size = g->size;
    if (final_size == 0) // not known at open: what was written, never less than a resumed part
        final_size = std::max(g->end.load(std::memory_order_relaxed), stored);
    if (final_size == stored)
        return 0;
    std::vector<uint8_t> chain = g->chain;
    uint8_t *main = chain.data() + (chain.size() - chain_len);
    vrelcrypto_blob_info_t info;
    if (vrelcrypto_blob_decode(main, &info) != VRELCRYPTO_OK)
        return EINVAL;
    info.true_size = final_size;
    vrelcrypto_blob_encode(&info, main);
    int rc = store_side_file(g->pvcl, st, chain.data(), chain.size());
    if (rc == 0)
        g->chain.swap(chain);
    return rc;
}

int builtin_fini(pvcl_ear_state_t *st) {
    vrelcrypto_filter_t *f = static_cast<vrelcrypto_filter_t *>(st->filter);
    int rc = vrelcrypto_filter_close(&f);
    delete glue_of(st);
    st->filter = nullptr;
    st->front_pad = nullptr;
    st->glue = nullptr;
    return rc;
}

int builtin_encrypt_buffer(const char *password, const void *data, size_t length, void **out,
                           size_t *out_length) {
    uint8_t *block = nullptr;
    size_t block_len = 0;
    int rc = vrelcrypto_filter_buffer_with_action(VRELCRYPTO_ENCRYPT, 0, password, nullptr,
                                                  static_cast<const uint8_t *>(data), length,
                                                  &block, &block_len, nullptr, nullptr);
    if (rc != 0) {
        vrelcrypto_buffer_filter_release_dst(&block);
        return rc;
    }
    *out = block; // a heap block: free() releases it
    *out_length = block_len;
    return 0;
}

int builtin_decrypt_buffer(const char *password, void *data, size_t *length, uint64_t offset,
                           const void *keyrec, size_t keyrec_length) {
    if (keyrec_length > VRELCRYPTO_RESUME_MAX || *length == 0)
        return keyrec_length > VRELCRYPTO_RESUME_MAX ? EINVAL : 0;
    std::vector<uint8_t> chain(static_cast<const uint8_t *>(keyrec),
                               static_cast<const uint8_t *>(keyrec) + keyrec_length);
    size_t chain_len = chain.size();
    uint8_t *block = nullptr;
    size_t block_len = 0;
    int rc = vrelcrypto_filter_buffer_with_action(
        VRELCRYPTO_DECRYPT, static_cast<int64_t>(offset), nullptr, password,
        static_cast<const uint8_t *>(data), *length, &block, &block_len, chain.data(), &chain_len);
    if (rc == 0) {
        size_t n = std::min(block_len, *length);
        if (n)
            memcpy(data, block, n);
        *length = n;
    }
    vrelcrypto_buffer_filter_release_dst(&block);
    return rc;
}

const pvcl_ear_hooks_t kBuiltin = {
    builtin_password,       builtin_openread,       builtin_openwrite,
    builtin_decrypt,        builtin_encrypt_chunk,  builtin_fini,
    builtin_encrypt_buffer, builtin_decrypt_buffer, builtin_end_of_file,
};

const pvcl_ear_hooks_t *hooks() {
    const pvcl_ear_hooks_t *h = g_hooks.load(std::memory_order_acquire);
    return h ? h : &kBuiltin;
}

} // namespace

extern "C" {

const pvcl_ear_hooks_t *pvcl_ear_set_hooks(const pvcl_ear_hooks_t *table) {
    return g_hooks.exchange(table, std::memory_order_acq_rel);
}

const pvcl_ear_hooks_t *pvcl_ear_get_hooks(void) {
    return hooks();
}

const pvcl_ear_hooks_t *pvcl_ear_builtin_hooks(void) {
    return &kBuiltin;
}

int pvcl_env_ear_password(pvcl_env_t *env, const char *path, void *unused, char *buf, size_t size) {
    (void)unused;
    const pvcl_ear_hooks_t *h = hooks();
    if (!h->password)
        return PVCL_EAR_NO_PASSWORD;
    int rc = h->password(env, path, buf, size);
    if (rc != 0 && rc != PVCL_EAR_NO_PASSWORD) {
        char text[256];
        zv_err("%s(): %s, errno:%d, err desc:%s", "pvcl_env_ear_password",
               "Error retrieving EAR password.", rc,
               zv_platform_errstr_inline(rc, text, sizeof text));
    }
    return rc;
}

int pvcl_ear_skip_file(pvcl_t *pvcl, const char *name) {
    if (!pvcl || !pvcl->ntl || !name)
        return 0;
    if (zv_str_tail_cmp(name, PVCL_EAR_SIDE_SUFFIX) != 0)
        return 0;
    return pvcl_env_ear_password(&pvcl->ntl->env, name, nullptr, nullptr, 0) == 0 ? 1 : 0;
}

} // extern "C"

int pvcl_detail::_pvclntl_open_crypto_handle(pvcl_t *pvcl, const char *path, int action,
                                             pvcl_ear_state_t *st, const char *password,
                                             uint64_t size, uint32_t *resume) {
    if (!pvcl || !path || !st || !resume ||
        (action != VRELCRYPTO_DECRYPT && action != VRELCRYPTO_ENCRYPT))
        return EINVAL;
    bool encrypt = action == VRELCRYPTO_ENCRYPT;
    size_t pos = 0;
    int rc = zv_str_to(st->side_file, path, sizeof st->side_file, &pos);
    if (rc == 0)
        rc = zv_str_to(st->side_file, PVCL_EAR_SIDE_SUFFIX, sizeof st->side_file, &pos);
    if (rc != 0) {
        // A cut name would be another file's side file.
        zv_err("Path too long for its key record: \"%s\"", path);
        st->side_file[0] = 0;
        return ENAMETOOLONG;
    }
    std::unique_ptr<glue> g(new (std::nothrow) glue);
    if (!g)
        return ENOMEM;
    g->pvcl = pvcl;
    g->writing = encrypt;
    g->size = size;
    g->path = path;

    // Chunks off the unit are encrypted in order from the file's start: the
    // plain bytes in front of a resumed chunk are not at hand.
    uint32_t chunk = __atomic_load_n(&pvcl->chunk_size, __ATOMIC_ACQUIRE);
    bool in_order = chunk % PVCL_EAR_UNIT != 0;
    if (encrypt && in_order && *resume) {
        zv_dbg("\"%s\" is written whole: chunks of %u bytes cannot resume under encryption", path,
               chunk);
        *resume = 0;
    }

    if (*resume) {
        if (!pvcl->ops.file_contents) {
            *resume = 0;
            return EUNIMPL;
        }
        g->chain.resize(PVCL_EAR_KEYREC_MAX);
        size_t n = g->chain.size();
        rc = pvcl->ops.file_contents(pvcl, st->side_file, &n, g->chain.data(), 0);
        if (rc != 0) {
            *resume = 0;
            g->chain.clear();
            if (!encrypt || rc != ENOENT) {
                char text[256];
                zv_err("Error reading the key record \"%s\", errno:%d, err desc:%s", st->side_file,
                       rc, zv_platform_errstr_inline(rc, text, sizeof text));
                return rc;
            }
        } else {
            g->chain.resize(std::min(n, g->chain.size()));
        }
    }

    const uint8_t *chain = g->chain.empty() ? nullptr : g->chain.data();
    size_t chain_len = g->chain.size();
    uint64_t stream_size = size;
    vrelcrypto_filter_t *f = nullptr;
    // Each kind reads the pass phrase of its own side (the other one would
    // only be logged as ignored with every file).
    rc =
        vrelcrypto_open_filter(action, chain, encrypt ? 0 : chain_len, encrypt ? password : nullptr,
                               password, nullptr, &stream_size, chain, chain_len, &f);
    if (rc != 0) {
        char text[256];
        zv_err("Error opening the %s filter of \"%s\", errno:%d, err desc:%s",
               encrypt ? "encryption" : "decryption", path, rc,
               zv_platform_errstr_inline(rc, text, sizeof text));
        return rc;
    }

    // Of a stream whose size comes only with its end the filter knows no
    // end: every chunk that stops inside a unit hands that unit on.
    if (encrypt && size == 0)
        f->output_size = VRELCRYPTO_SIZE_UNKNOWN;

    if (encrypt && !chain) {
        // A new chain: the file is unreadable without it, so it is stored
        // before any data.
        const uint8_t *state = nullptr;
        size_t state_len = 0;
        vrelcrypto_filter_get_resume_state(f, &state, &state_len);
        if (state_len > 0)
            g->chain.assign(state, state + state_len);
        rc = store_side_file(pvcl, st, g->chain.data(), g->chain.size());
        if (rc != 0) {
            vrelcrypto_filter_close(&f);
            return rc;
        }
    }

    // Chunks that do not start on a unit boundary need the partial unit
    // that ends the chunk before them.
    st->front_pad = in_order ? &g->pad : nullptr;
    st->filter = f;
    st->glue = g.release();
    return 0;
}

extern "C" {

int pvcl_ear_openread(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path, uint64_t size) {
    const pvcl_ear_hooks_t *h = hooks();
    if (!h->openread)
        return 0;
    return h->openread(st, pvcl, path, size);
}

int pvcl_ear_openwrite(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path, void *unused1,
                       void *unused2, uint32_t *resume, uint64_t size) {
    (void)unused1;
    (void)unused2;
    const pvcl_ear_hooks_t *h = hooks();
    if (!h->openwrite)
        return 0;
    return h->openwrite(st, pvcl, path, resume, size);
}

int pvcl_ear_decrypt(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov, uint32_t count) {
    if (!st || !st->filter)
        return 0;
    if (!iov && count)
        return EINVAL;
    const pvcl_ear_hooks_t *h = hooks();
    if (!h->decrypt)
        return 0;
    return h->decrypt(st, offset, iov, count);
}

int pvcl_ear_encrypt_chunk(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov,
                           uint64_t capacity) {
    if (!st || !st->filter)
        return 0;
    if (!iov)
        return EINVAL;
    const pvcl_ear_hooks_t *h = hooks();
    // A filter without its encryption must never let clear text through.
    if (!h->encrypt_chunk)
        return EUNIMPL;
    return h->encrypt_chunk(st, offset, iov, capacity);
}

int pvcl_ear_end_of_file(pvcl_ear_state_t *st) {
    if (!st || !st->filter)
        return 0;
    const pvcl_ear_hooks_t *h = hooks();
    return h->end_of_file ? h->end_of_file(st) : 0;
}

int pvcl_ear_active(const pvcl_ear_state_t *st) {
    return st && st->filter ? 1 : 0;
}

int pvcl_ear_fini(pvcl_ear_state_t *st) {
    if (!st || !st->filter)
        return ENOENT;
    const pvcl_ear_hooks_t *h = hooks();
    int rc = h->fini ? h->fini(st) : 0;
    st->filter = nullptr;
    st->front_pad = nullptr;
    st->glue = nullptr;
    return rc;
}

} // extern "C"

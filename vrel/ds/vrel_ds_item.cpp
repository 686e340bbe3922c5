/*
 * vrel_ds_item.cpp - data-session items and arguments (see vrel_ds_item.h).
 */
#include "vrel_ds_item.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>

#include <new>
#include <vector>

#include "vrel_error.h"
#include "zv_csum.h"
#include "zv_endian.h"
#include "zv_poison.h"
#include "zv_str.h"
#include "zv_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

/*
 * Item records come from 2 MiB blocks of their own, asked to be backed by one huge page each.
 * A record is some 14 KB, and a tree of small files keeps hundreds alive at once (a sender's
 * early stages hold 128 items each): from the heap each new record faulted its pages in one at
 * a time, and on some virtual machines a fault costs 10 us or more: such faults were some 40 %
 * of a sender loop's time in a tree of small files. A huge page costs one fault for some 150
 * records, but clearing it may cost milliseconds there, so a record keeps no room that only rare
 * files use (the at-rest rooms come from the heap, vrel_ds_ear_stored_room). Records sit a cache
 * line apart, not a page apart: a huge page is cleared whole when first touched, so slack
 * between them would buy nothing and cost a block more now and then. A freed record is kept for
 * the next item (poisoned for the address sanitizer meanwhile), and a block goes back to the
 * system when a loop ends with none of its records live. Should no block be had, a record comes
 * from the heap as before.
 */
constexpr size_t k_block_bytes = size_t{2} << 20;
constexpr size_t k_slot_bytes = (sizeof(datasess_t) + 63) & ~size_t{63};
constexpr uint32_t k_block_slots = static_cast<uint32_t>(k_block_bytes / k_slot_bytes);
static_assert(k_block_slots >= 32, "a block holds a useful number of records");

struct record_block {
    uint8_t *base;
    uint32_t carved; /* slots handed out at least once, from the first */
    uint32_t live;   /* slots holding a live record */
};

zv_mutex_t g_pool_mutex = ZV_MUTEX_INITIALIZER;
// Never destroyed: a thread may still free an item while the process exits.
std::vector<record_block> &g_blocks = *new std::vector<record_block>;
std::vector<datasess_t *> &g_kept = *new std::vector<datasess_t *>;

record_block *block_of(const void *p) {
    const auto at = reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{k_block_bytes} - 1);
    for (record_block &b : g_blocks)
        if (reinterpret_cast<uintptr_t>(b.base) == at)
            return &b;
    return nullptr;
}

/* Maps one more block, aligned to its size so that a huge page can back it. Caller locks. */
record_block *add_block() {
    void *raw = mmap(nullptr, 2 * k_block_bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t at = (start + k_block_bytes - 1) & ~(uintptr_t{k_block_bytes} - 1);
    if (at > start)
        (void)munmap(raw, at - start);
    if (const uintptr_t tail = start + 2 * k_block_bytes - (at + k_block_bytes); tail > 0)
        (void)munmap(reinterpret_cast<void *>(at + k_block_bytes), tail);
    auto *base = reinterpret_cast<uint8_t *>(at);
    try {
        // Room to keep every record of every block, so that a free never allocates.
        g_kept.reserve((g_blocks.size() + 1) * k_block_slots);
        g_blocks.push_back({base, 0, 0});
    } catch (const std::bad_alloc &) {
        (void)munmap(base, k_block_bytes);
        return nullptr;
    }
    (void)madvise(base, k_block_bytes, MADV_HUGEPAGE);
#if defined(__SANITIZE_ADDRESS__)
    // The records' own heap blocks (names, components) are reachable only from here.
    __lsan_register_root_region(base, k_block_bytes);
#endif
    return &g_blocks.back();
}

/* A zeroed record, kept or new; NULL when memory is short. */
datasess_t *take_record() {
    datasess_t *ds = nullptr;
    {
        zv::mutex_guard g(&g_pool_mutex);
        if (!g_kept.empty()) {
            ds = g_kept.back();
            g_kept.pop_back();
            block_of(ds)->live++;
        } else {
            record_block *b = g_blocks.empty() || g_blocks.back().carved == k_block_slots
                                  ? add_block()
                                  : &g_blocks.back();
            if (b != nullptr) {
                // Never handed out: as zeroed as the system mapped it.
                auto *fresh = reinterpret_cast<datasess_t *>(b->base + b->carved * k_slot_bytes);
                b->carved++;
                b->live++;
                ZV_POISON(reinterpret_cast<uint8_t *>(fresh) + sizeof(datasess_t),
                          k_slot_bytes - sizeof(datasess_t));
                return fresh;
            }
        }
    }
    if (ds == nullptr)
        return static_cast<datasess_t *>(calloc(1, sizeof(datasess_t)));
    ZV_UNPOISON(ds, sizeof(*ds));
    // Its at-rest rooms went back when its item was freed.
    memset(ds, 0, sizeof(*ds));
    return ds;
}

void give_record(datasess_t *ds) {
    {
        zv::mutex_guard g(&g_pool_mutex);
        if (record_block *b = block_of(ds); b != nullptr) {
            b->live--;
            ZV_POISON(ds, sizeof(*ds));
            g_kept.push_back(ds);
            return;
        }
    }
    free(ds);
}

} // namespace

vrel_ds_arg_t *vrel_ds_arg_alloc(void) {
    auto *arg = static_cast<vrel_ds_arg_t *>(calloc(1, VREL_DS_ARG_BYTES));
    if (arg == nullptr)
        return nullptr;
    arg->src = reinterpret_cast<char *>(arg + 1);
    arg->dst = arg->src + VREL_DS_ARG_PATH_ROOM;
    return arg;
}

vrel_ds_arg_t *vrel_ds_arg_create(const char *src, const char *dst, uint64_t seq) {
    if (src == nullptr)
        src = "";
    if (dst == nullptr)
        dst = "";
    size_t sl = strlen(src);
    size_t dl = strlen(dst);
    if (sl >= VREL_DS_ARG_PATH_ROOM || dl >= VREL_DS_ARG_PATH_ROOM)
        return nullptr;
    vrel_ds_arg_t *arg = vrel_ds_arg_alloc();
    if (arg == nullptr)
        return nullptr;
    memcpy(arg->src, src, sl + 1);
    memcpy(arg->dst, dst, dl + 1);
    memcpy(arg->path, src, sl + 1);
    arg->src_len = sl;
    arg->dst_len = dl;
    arg->seq = seq;
    return arg;
}

int vrel_ds_item_create(datasess_t **out, vrel_ds_session_t *session, const vrel_ds_arg_t *arg,
                        uint32_t role) {
    if (out == nullptr || arg == nullptr)
        return EINVAL;
    *out = nullptr;
    datasess_t *ds = take_record();
    if (ds == nullptr)
        return VREL_E_MEMORY;
    ds->marker = DATASESS_MARKER;
    ds->xfer = &ds->xfer_rec;
    ds->xfer_rec.dbfmap_index = -1;
    ds->xfer_rec.ds = ds;
    ds->t_new = time(nullptr);
    ds->t_created = ds->t_new;
    for (int i = 0; i < 2; i++) {
        ds->fd_store[i].fd = -1;
        ds->file[i] = &ds->fd_store[i];
    }
    ds->arg = *arg;
    ds->arg.src = zv_str_ndup(arg->src != nullptr ? arg->src : "", VREL_DS_ARG_PATH_ROOM);
    ds->arg.dst = zv_str_ndup(arg->dst != nullptr ? arg->dst : "", VREL_DS_ARG_PATH_ROOM);
    if (ds->arg.src == nullptr || ds->arg.dst == nullptr) {
        free(ds->arg.src);
        free(ds->arg.dst);
        give_record(ds);
        return VREL_E_MEMORY;
    }
    ds->arg.src_len = strlen(ds->arg.src);
    ds->arg.dst_len = strlen(ds->arg.dst);
    ds->arg.path[sizeof(ds->arg.path) - 1] = '\0';
    ds->role = role;
    ds->session = session;
    *out = ds;
    return 0;
}

void vrel_ds_file_id(const vrel_ds_arg_t *arg, uint8_t out[20]) {
    if (arg == nullptr || out == nullptr)
        return;
    uint8_t seq[8];
    for (int i = 0; i < 8; i++)
        seq[i] = static_cast<uint8_t>(arg->seq >> (8 * i));
    memset(out, 0, 20);
    // The checksum layer's SHA-1, fetched once: the library's built-in name would be looked up
    // among the providers again for every item.
    const zv_csum_method_t *m = nullptr;
    if (zv_csum_info(ZV_CSUM_SHA1, nullptr, &m, nullptr) != 0 || m == nullptr || m->md == nullptr)
        return;
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    if (c == nullptr)
        return;
    unsigned int n = 0;
    if (EVP_DigestInit_ex(c, m->md, nullptr) == 1 && EVP_DigestUpdate(c, seq, sizeof(seq)) == 1 &&
        (arg->src == nullptr || EVP_DigestUpdate(c, arg->src, strlen(arg->src)) == 1) &&
        (arg->dst == nullptr || EVP_DigestUpdate(c, arg->dst, strlen(arg->dst)) == 1))
        (void)EVP_DigestFinal_ex(c, out, &n);
    EVP_MD_CTX_free(c);
}

void vrel_ds_ear_nonce(const uint8_t uuid[16], uint32_t ds_id, uint8_t out[16]) {
    if (uuid == nullptr || out == nullptr)
        return;
    uint8_t id[8];
    zv_put_be64(id, ds_id);
    for (int i = 0; i < 8; i++) {
        out[i] = uuid[i];
        out[8 + i] = uuid[8 + i] ^ id[i];
    }
}

int vrel_ds_ear_bind_id(const char *name, uint64_t size, uint64_t mtime, uint8_t csum_a,
                        uint8_t csum_b, const char csum[32], uint8_t out[32]) {
    static const char kLabel[] = "zevora at-rest binding identity 1";
    if (name == nullptr || csum == nullptr || out == nullptr)
        return EINVAL;
    uint8_t fixed[8 + 8 + 2 + 32 + 4];
    zv_put_be64(fixed, size);
    zv_put_be64(fixed + 8, mtime);
    fixed[16] = csum_a;
    fixed[17] = csum_b;
    memcpy(fixed + 18, csum, 32);
    const size_t n = strlen(name);
    zv_put_be32(fixed + 50, static_cast<uint32_t>(n));
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    if (c == nullptr)
        return EINVAL;
    unsigned int len = 0;
    const bool ok = EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(c, kLabel, sizeof(kLabel)) == 1 &&
                    EVP_DigestUpdate(c, fixed, sizeof(fixed)) == 1 &&
                    EVP_DigestUpdate(c, name, n) == 1 && EVP_DigestFinal_ex(c, out, &len) == 1 &&
                    len == 32;
    EVP_MD_CTX_free(c);
    return ok ? 0 : EINVAL;
}

int vrel_ds_ear_bind_mac(const uint8_t key[16], const uint8_t nonce[16], const uint8_t id[32],
                         uint8_t out[32]) {
    static const char kLabel[] = "zevora at-rest binding mac 1";
    if (key == nullptr || nonce == nullptr || id == nullptr || out == nullptr)
        return EINVAL;
    uint8_t msg[sizeof(kLabel) + 16 + 32];
    memcpy(msg, kLabel, sizeof(kLabel));
    memcpy(msg + sizeof(kLabel), nonce, 16);
    memcpy(msg + sizeof(kLabel) + 16, id, 32);
    unsigned int len = 0;
    const bool ok =
        HMAC(EVP_sha256(), key, 16, msg, sizeof(msg), out, &len) != nullptr && len == 32;
    OPENSSL_cleanse(msg, sizeof(msg));
    return ok ? 0 : EINVAL;
}

void vrel_ds_item_identify(datasess_t *ds, uint32_t ds_id, uint32_t file_num, int kind) {
    if (ds == nullptr)
        return;
    ds->ds_id = ds_id;
    ds->file_num = file_num;
    ds->xfer_rec.ds_id = ds_id;
    if (kind >= DATASESS_KIND_FILE && kind <= DATASESS_KIND_OTHER)
        ds->kind |= 1u << kind;
    vrel_ds_file_id(&ds->arg, ds->arg.file_id);
    if (kind == DATASESS_KIND_FILE && ds->session != nullptr && ds->session->sess.ear_encrypt) {
        vrel_ds_ear_nonce(ds->session->sess.uuid_bytes, ds_id, ds->ear_nonce);
        ds->ear_on[0] = 1;
        ds->ear_on[1] = 1;
    }
}

void vrel_ds_item_free(datasess_t *ds) {
    if (ds == nullptr)
        return;
    ds->marker = DATASESS_MARKER_FREED;
    free(ds->arg.src);
    free(ds->arg.dst);
    if (ds->notice != ds->err_text)
        free(ds->notice);
    vrel_ds_vlf_comp_clear(&ds->req.comp);
    vrel_ds_vlf_comp_clear(&ds->rsp.comp);
    vrel_ds_ear_stored_release(&ds->req.attr);
    vrel_ds_ear_stored_release(&ds->rsp.attr);
    memset(&ds->xfer_rec, 0xFE, sizeof(ds->xfer_rec));
    give_record(ds);
}

void vrel_ds_item_pool_trim(void) {
    zv::mutex_guard g(&g_pool_mutex);
    for (size_t i = g_blocks.size(); i-- > 0;) {
        const record_block b = g_blocks[i];
        if (b.live != 0)
            continue;
        std::erase_if(g_kept, [&b](const datasess_t *ds) {
            return reinterpret_cast<const uint8_t *>(ds) >= b.base &&
                   reinterpret_cast<const uint8_t *>(ds) < b.base + k_block_bytes;
        });
        g_blocks.erase(g_blocks.begin() + static_cast<std::ptrdiff_t>(i));
#if defined(__SANITIZE_ADDRESS__)
        // Whatever the system maps here next must not look poisoned.
        ZV_UNPOISON(b.base, k_block_bytes);
        __lsan_unregister_root_region(b.base, k_block_bytes);
#endif
        (void)munmap(b.base, k_block_bytes);
    }
}

int vrel_ds_item_live(const datasess_t *ds) {
    return ds != nullptr && ds->marker == DATASESS_MARKER;
}

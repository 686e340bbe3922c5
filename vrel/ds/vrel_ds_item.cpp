/*
 * vrel_ds_item.cpp - data-session items and arguments (see vrel_ds_item.h).
 */
#include "vrel_ds_item.h"

#include <errno.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "vrel_error.h"
#include "zv_csum.h"
#include "zv_endian.h"
#include "zv_str.h"
#include "zv_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ITEM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ITEM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ITEM_POISON(p, n) ((void)(p), (void)(n))
#define ITEM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

/*
 * Freed item records kept for the next items. A record is some 30 KB, and a tree of small files
 * makes and frees one a file at each end: the allocator gives such blocks back to the system
 * and the next record faults its pages in again. Up to the most items a loop held at once are
 * kept (a sender's early stages hold 128 items each, so several hundred), and all go when a loop
 * ends. A kept record stays poisoned for the address sanitizer until it is handed out again.
 */
constexpr uint32_t k_pool_max = 1024;
zv_mutex_t g_pool_mutex = ZV_MUTEX_INITIALIZER;
datasess_t *g_pool[k_pool_max];
uint32_t g_pool_count = 0;

/*
 * Zeroes a kept record. The two rooms for a stored at-rest record (8 KB each, half the record)
 * are written only for files encrypted at rest; clearing just the bytes their writers used
 * keeps the pages of an unused room untouched, so they cost no page faults.
 */
void clear_record(datasess_t *ds) {
    auto *base = reinterpret_cast<uint8_t *>(ds);
    static_assert(offsetof(datasess_t, req) < offsetof(datasess_t, rsp), "rooms in order");
    const vrel_ds_file_attr_t *rooms[2] = {&ds->req.attr, &ds->rsp.attr};
    const uint32_t used[2] = {rooms[0]->ear_stored_used, rooms[1]->ear_stored_used};
    size_t at = 0;
    for (int i = 0; i < 2; i++) {
        const size_t room = static_cast<size_t>(rooms[i]->ear_stored - base);
        memset(base + at, 0, room - at);
        memset(base + room, 0, used[i]);
        at = room + sizeof(rooms[i]->ear_stored);
    }
    memset(base + at, 0, sizeof(*ds) - at);
#if defined(__SANITIZE_ADDRESS__)
    // A writer that bypassed vrel_ds_ear_stored_room would hand stale bytes to the next item.
    for (size_t i = 0; i < sizeof(*ds); i++)
        if (base[i] != 0) {
            fprintf(stderr, "kept item record not clear at byte %zu\n", i);
            abort();
        }
#endif
}

/* A zeroed record, kept or new; NULL when memory is short. */
datasess_t *take_record() {
    datasess_t *ds = nullptr;
    {
        zv::mutex_guard g(&g_pool_mutex);
        if (g_pool_count > 0)
            ds = g_pool[--g_pool_count];
    }
    if (ds == nullptr)
        return static_cast<datasess_t *>(calloc(1, sizeof(datasess_t)));
    ITEM_UNPOISON(ds, sizeof(*ds));
    clear_record(ds);
    return ds;
}

void give_record(datasess_t *ds) {
    {
        zv::mutex_guard g(&g_pool_mutex);
        if (g_pool_count < k_pool_max) {
            ITEM_POISON(ds, sizeof(*ds));
            g_pool[g_pool_count++] = ds;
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
    memset(&ds->xfer_rec, 0xFE, sizeof(ds->xfer_rec));
    give_record(ds);
}

void vrel_ds_item_pool_trim(void) {
    datasess_t *kept[k_pool_max];
    uint32_t n = 0;
    {
        zv::mutex_guard g(&g_pool_mutex);
        n = g_pool_count;
        memcpy(kept, g_pool, n * sizeof(kept[0]));
        g_pool_count = 0;
    }
    for (uint32_t i = 0; i < n; i++) {
        ITEM_UNPOISON(kept[i], sizeof(datasess_t));
        free(kept[i]);
    }
}

int vrel_ds_item_live(const datasess_t *ds) {
    return ds != nullptr && ds->marker == DATASESS_MARKER;
}

/*
 * vrel_ds_item.cpp - data-session items and arguments (see vrel_ds_item.h).
 */
#include "vrel_ds_item.h"

#include <errno.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include "vrel_error.h"
#include "zv_csum.h"
#include "zv_endian.h"
#include "zv_str.h"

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
    auto *ds = static_cast<datasess_t *>(calloc(1, sizeof(datasess_t)));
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
        free(ds);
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
    free(ds);
}

int vrel_ds_item_live(const datasess_t *ds) {
    return ds != nullptr && ds->marker == DATASESS_MARKER;
}

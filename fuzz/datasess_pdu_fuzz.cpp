// Fuzz target for the data-session message decoders: the header check and
// every body decoder over the bytes after the header, with the request and
// response decoded as a client, a server and an encrypting server (the
// first byte chooses), then a decoded request, response and notification
// encoded again. Any read or write outside a buffer, a text left without its
// terminator, or a leak is a finding; so is a request taken with a file size
// or an at-rest plain size above 2^63 - 1, or a response block range taken
// by the range check that names a block past the file it was checked against
// (the request's size when it decoded too, else 0) or a session range of
// another length.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "datasess_pdu.h"
#include "vrel_ds_item.h"
#include "zv_log.h"

namespace {

template <typename T> std::unique_ptr<T, void (*)(void *)> zeroed() {
    return {static_cast<T *>(calloc(1, sizeof(T))), free};
}

void terminated(const char *s, size_t room) {
    if (memchr(s, '\0', room) == nullptr)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 70000)
        return 0;
    static bool quiet = [] {
        zv_log_set(0);
        zv_dbg_set(0);
        return true;
    }();
    (void)quiet;
    int server = data[0] & 1;
    int ear = (data[0] >> 1) & 1;
    std::vector<uint8_t> msg(data + 1, data + size);
    uint8_t type = 0, sub = 0;
    uint32_t blen = 0, hlen = 0;
    vrel_error_t err{};
    (void)dec_generic_pdu_hdr(msg.data(), msg.size(), &type, &sub, &blen, &hlen, &err);
    const uint8_t *body = msg.size() > 4 ? msg.data() + 4 : msg.data();
    size_t len = msg.size() > 4 ? msg.size() - 4 : 0;
    std::vector<uint8_t> out(DATASESS_SCRATCH_SIZE);
    size_t n = 0;

    auto req = zeroed<datasess_req_pdu_t>();
    if (dec_datasess_req_pdu(server, ear, body, len, req.get(), &n) == 0) {
        terminated(req->name, sizeof(req->name));
        terminated(req->attr.link_target, sizeof(req->attr.link_target));
        if (req->attr.size > static_cast<uint64_t>(INT64_MAX) ||
            req->attr.ear.plain_size > static_cast<uint64_t>(INT64_MAX))
            abort();
        (void)enc_datasess_pdu(DATASESS_REQ_PDU, out.data(), out.size(), req.get(), &n, nullptr);
    }
    vrel_ds_vlf_comp_clear(&req->comp);
    vrel_ds_ear_stored_release(&req->attr);
    const uint64_t file_size =
        req->attr.size <= static_cast<uint64_t>(INT64_MAX) ? req->attr.size : 0;

    auto rsp = zeroed<datasess_rsp_pdu_t>();
    if (dec_datasess_rsp_pdu(server, ear, body, len, rsp.get(), &n) == 0) {
        terminated(rsp->text, sizeof(rsp->text));
        const uint32_t bs = 1024;
        const uint64_t blocks = (file_size + bs - 1) / bs + 2;
        if (datasess_rsp_range_check(rsp.get(), file_size, bs, server) == 0) {
            const uint64_t own =
                rsp->ds_last >= rsp->ds_first ? rsp->ds_last - rsp->ds_first + 1 : 0;
            if (rsp->ds_last > blocks || rsp->sess_first == 0 ||
                rsp->sess_last + 1 - rsp->sess_first != own)
                abort();
        }
        (void)enc_datasess_pdu(DATASESS_RSP_PDU, out.data(), out.size(), rsp.get(), &n, nullptr);
    }
    vrel_ds_vlf_comp_clear(&rsp->comp);
    vrel_ds_ear_stored_release(&rsp->attr);

    auto dserr = zeroed<ds_dserr_notfn_pdu_t>();
    if (dec_ds_dserr_notfn_pdu(body, len, dserr.get(), &n) == 0) {
        terminated(dserr->errstr, sizeof(dserr->errstr));
        terminated(dserr->errpath, sizeof(dserr->errpath));
    }
    auto sess = zeroed<ds_sesserr_notfn_pdu_t>();
    if (dec_ds_sesserr_notfn_pdu(body, len, sess.get(), &n) == 0)
        terminated(sess->text, sizeof(sess->text));

    auto nf = zeroed<ds_notfn_pdu_t>();
    if (dec_ds_notfn_pdu(body, len, nf.get(), &n) == 0) {
        terminated(nf->name, sizeof(nf->name));
        (void)enc_datasess_pdu(DATASESS_DS_NOTFN_PDU, out.data(), out.size(), nf.get(), &n,
                               nullptr);
    }
    vrel_ds_vlf_comp_clear(&nf->comp);

    vrel_ds_arg_t *arg = nullptr;
    if (dec_ds_add_pdu(body, len, &arg, &n) == 0) {
        terminated(arg->src, VREL_DS_ARG_PATH_ROOM);
        terminated(arg->dst, VREL_DS_ARG_PATH_ROOM);
        (void)enc_datasess_pdu(DATASESS_ADD_PDU, out.data(), out.size(), arg, &n, nullptr);
    }
    free(arg);
    return 0;
}

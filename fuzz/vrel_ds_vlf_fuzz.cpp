// Fuzz target for the per-file metadata component: decodes arbitrary bytes
// as the component of a request, a response and an item notification (the
// first byte chooses the type and the decoding side's flags), checks that
// every text it kept is terminated and bounded, and encodes what it decoded
// again. Any read or write outside a buffer, or a leak, is a finding; so is
// an at-rest record kept with a plain size above 2^63 - 1.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "datasess_pdu.h"
#include "vrel_ds_vlf.h"
#include "zv_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 70000)
        return 0;
    static bool quiet = [] {
        zv_log_set(0);
        zv_dbg_set(0);
        return true;
    }();
    (void)quiet;
    static const int types[] = {DATASESS_REQ_PDU, DATASESS_RSP_PDU, DATASESS_DS_NOTFN_PDU};
    int type = types[(data[0] & 3) % 3];
    int server = (data[0] >> 2) & 1;
    int ear = (data[0] >> 3) & 1;
    std::vector<uint8_t> in(data + 1, data + size);
    std::unique_ptr<vrel_ds_file_attr_t, void (*)(void *)> attr(
        static_cast<vrel_ds_file_attr_t *>(calloc(1, sizeof(vrel_ds_file_attr_t))), free);
    vrel_ds_vlf_comp_t comp{};
    size_t n = 0;
    (void)dec_vrel_ds_vlf_comp(server, ear, type, in.data(), in.size(), &comp,
                               type == DATASESS_DS_NOTFN_PDU ? nullptr : attr.get(), &n);
    if (memchr(attr->link_target, '\0', sizeof(attr->link_target)) == nullptr ||
        strlen(attr->link_target) != attr->link_len ||
        attr->ear_stored_len > VREL_DS_EAR_STORED_MAX ||
        attr->ear.slot_count > VREL_DS_EAR_SLOTS_MAX ||
        attr->ear.plain_size > static_cast<uint64_t>(INT64_MAX))
        abort();
    attr->item_flags = VREL_DS_ITEM_LINK;
    std::vector<uint8_t> out(65535);
    size_t m = 0;
    (void)enc_vrel_ds_vlf_comp(type, out.data(), out.size(), &comp, attr.get(), &m);
    if (m > out.size())
        abort();
    vrel_ds_vlf_comp_clear(&comp);
    vrel_ds_ear_stored_release(attr.get());
    return 0;
}

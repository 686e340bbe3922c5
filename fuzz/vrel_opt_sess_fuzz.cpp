// Fuzz target for the open-session TLV reader: applies arbitrary bytes as a
// received list to a server and to a client session, then builds a list
// from what was applied. Any read or write outside a buffer, or a leak, is a
// finding. The first byte chooses the side and the IPv6 flag; the rest is
// the list.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "vrel_mem.h"
#include "vrel_opt_sess.h"
#include "vrel_tlv.h"
#include "zv_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    static bool quiet = [] {
        zv_log_set(0);
        zv_dbg_set(0);
        return true;
    }();
    (void)quiet;
    auto *s = static_cast<vrel_session_t *>(vrel_mem_calloc(1, sizeof(vrel_session_t)));
    if (s == nullptr)
        return 0;
    s->def = vrel_session_def_create();
    s->server = data[0] & 1;
    s->ipv6 = (data[0] >> 1) & 1;
    s->def->direction = static_cast<uint8_t>((data[0] >> 2) & 3);
    s->rates.policy = VREL_POLICY_UNSET;
    s->peer_csum_mode = 0xFF;
    s->security.cipher = VREL_CIPHER_AES128;
    s->security.key_len = 16;
    vrel_session_role_init(s);

    /* An exact-size copy, so that the sanitizer sees any read past the list. */
    std::vector<uint8_t> list(data + 1, data + size);
    process_vrel_opt_sess(s, list.empty() ? nullptr : list.data(),
                          static_cast<uint32_t>(list.size()));

    std::vector<uint8_t> out(VREL_TLV_LIST_MAX);
    build_tlv_sess(out.data(), s, 1);

    vrel_session_fini(s);
    vrel_mem_free(s);
    return 0;
}

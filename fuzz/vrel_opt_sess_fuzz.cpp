// Fuzz target for the open-session TLV reader: applies arbitrary bytes as a
// received list to a server and to a client session, then builds a list
// from what was applied. Any read or write outside a buffer, or a leak, is a
// finding; so is a value taken past its bound: a server's observation count
// above VREL_BWMEAS_PAIRS_MAX, or a client's option word changed by the
// answer in a bit the answer does not settle (vrel_sess_xopt_from_answer).
// The first byte chooses the side, the IPv6 flag, the direction and (bit 4)
// a client's own option word; the rest is the list.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "vrel_bwmeas.h"
#include "vrel_mem.h"
#include "vrel_opt_sess.h"
#include "vrel_tlv.h"
#include "zv_log.h"

namespace {

// Bits an answer may change in a client's word; every other bit stays the client's.
constexpr uint32_t k_settled = VREL_XOPT_ANSWER_SETTLES | VREL_XOPT_ANSWER_MAY_CLEAR |
                               VREL_XOPT_ANSWER_MAY_SET | VREL_XOPT_ENCRYPT | VREL_XOPT_DECRYPT |
                               VREL_XOPT_NO_EAR_SETUP;

} // namespace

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
    if (data[0] & 0x10)
        s->def->xopt_flags |= VREL_XOPT_ANY_BLOCKSIZE | VREL_XOPT_FOLLOW_WIDE |
                              VREL_XOPT_XATTR_SET | 0x10000u | 0x400u;
    vrel_session_role_init(s);
    const uint32_t own = s->def->xopt_flags;

    /* An exact-size copy, so that the sanitizer sees any read past the list. */
    std::vector<uint8_t> list(data + 1, data + size);
    process_vrel_opt_sess(s, list.empty() ? nullptr : list.data(),
                          static_cast<uint32_t>(list.size()));
    if (s->server && s->def->bw_obs_len > VREL_BWMEAS_PAIRS_MAX)
        abort(); // the observation count sizes the measuring end's arrays
    if (!s->server) {
        const uint32_t word = s->def->xopt_flags;
        // The answer never sets a bit it may only clear, nor touches what it does not settle.
        if ((word & ~k_settled) != (own & ~k_settled) ||
            (word & VREL_XOPT_ANSWER_MAY_CLEAR & ~own) != 0)
            abort();
    }

    std::vector<uint8_t> out(VREL_TLV_LIST_MAX);
    build_tlv_sess(out.data(), s, 1);

    vrel_session_fini(s);
    vrel_mem_free(s);
    return 0;
}

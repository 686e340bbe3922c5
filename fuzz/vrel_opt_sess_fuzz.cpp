// Fuzz target for the open-session TLV reader: applies arbitrary bytes as a
// received list to a server and to a client session, then builds a list
// from what was applied. Any read or write outside a buffer, or a leak, is a
// finding, and so is a value outside its bound left in the session: every
// entry applied passed its type's bound, so whatever the list held, the
// session's policies, codes and sizes stay within what a peer of this
// system sends; a server's observation count stays within
// VREL_BWMEAS_PAIRS_MAX, and a client's option word is changed by the
// answer only in the bits the answer settles (vrel_sess_xopt_from_answer).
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
#include "vrel_session.h"
#include "vrel_session_def.h"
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
                              VREL_XOPT_XATTR_SET | 0x10000u | VREL_XOPT_DISCARD;
    vrel_session_role_init(s);
    const uint32_t own = s->def->xopt_flags;

    /* An exact-size copy, so that the sanitizer sees any read past the list. */
    std::vector<uint8_t> list(data + 1, data + size);
    int rc = process_vrel_opt_sess(s, list.empty() ? nullptr : list.data(),
                                   static_cast<uint32_t>(list.size()));
    const vrel_session_def_t *d = s->def;
    const vrel_rate_params_t &r = s->rates;
    const uint8_t policies[] = {VREL_POLICY_FIXED, VREL_POLICY_ADAPTIVE, VREL_POLICY_TRICKLE,
                                VREL_POLICY_UNSET};
    auto policy_ok = [&](uint8_t p) { return memchr(policies, p, sizeof(policies)) != nullptr; };
    bool ok =
        policy_ok(r.policy) && policy_ok(s->policy_cap) && r.priority <= 2 &&
        s->priority_cap <= 2 && r.target_pct <= 100 && r.min_pct <= 100 && d->cipher <= 3 &&
        s->security.peer_hmac >= 0 && s->security.peer_hmac <= 3 && d->resume <= 4 &&
        d->pair_list <= 2 && d->precalc <= 2 && d->net_rc_alg <= 4 && d->bwmeas_op <= 2 &&
        d->peer_bwmeas_op <= 2 && d->direction <= 3 && d->cluster_num_nodes <= 256 &&
        d->read_block_size <= (64u << 20) &&
        (s->peer_csum_mode <= 2 || s->peer_csum_mode == 0xFF) &&
        (d->overwrite <= 3 || d->overwrite == 63 || d->overwrite == 255) &&
        (s->security.cipher == VREL_CIPHER_AES128 || s->security.cipher == VREL_CIPHER_AES192 ||
         s->security.cipher == VREL_CIPHER_AES256);
    /* The index is checked against the count once the whole list is read. */
    if (rc == 0 && d->cluster_node_id >= (d->cluster_num_nodes > 1 ? d->cluster_num_nodes : 1))
        ok = false;
    if (!ok)
        abort();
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

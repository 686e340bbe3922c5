// Fuzz target for the control-channel PDU readers: arbitrary bytes handed to
// the OpenSession request and response readers, the AddPath reader (with the
// current slot free or in use, so that the PDU is taken or queued), the
// CloseSession reader and the end-of-UDP-set-up reader, as a server or a
// client of either direction. The first byte chooses reader and side; the
// rest is the PDU, handed over in an exact-size copy so that the sanitizer
// sees any read past it. Any read or write outside a buffer, or a leak, is a
// finding; so is an end of UDP set-up taken with a path MTU outside the
// probing table or a base RTT above its bound.
#include <stddef.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "vrel_mem.h"
#include "vrel_mtu.h"
#include "vrel_pdu.h"
#include "vrel_pmtu.h"
#include "vrel_session.h"
#include "vrel_srclist.h"
#include "zv_log.h"
#include "zv_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    static bool quiet = [] {
        zv_log_set(0);
        zv_dbg_set(0);
        return true;
    }();
    (void)quiet;
    uint8_t pick = data[0];
    auto *s = static_cast<vrel_session_t *>(vrel_mem_calloc(1, sizeof(vrel_session_t)));
    if (s == nullptr)
        return 0;
    s->def = vrel_session_def_create();
    s->addpath_q = zv_concurrent_queue_create(vrel_mem_free, 0);
    s->server = (pick >> 3) & 1;
    s->def->direction = static_cast<uint8_t>(((pick >> 4) & 1) + 1);
    s->rates.policy = VREL_POLICY_UNSET;
    s->peer_csum_mode = 0xFF;
    s->peer_cipher_mask = 1;
    s->security.cipher = VREL_CIPHER_AES128;
    s->security.key_len = 16;
    s->accept_opts = VREL_ACCEPT_NO_SSH_ENV;
    if (s->server)
        zv_build_server_sourcelist(s->def);
    if ((pick >> 5) & 1)
        s->def->chunks[0].state = VREL_PATHCHUNK_READY;
    vrel_session_role_init(s);

    std::vector<uint8_t> pdu(data + 1, data + size);
    const uint8_t *p = pdu.empty() ? nullptr : pdu.data();
    uint32_t n = static_cast<uint32_t>(pdu.size());
    switch (pick & 7) {
    case 0:
        parse_open_session_req_msg(s, p, n);
        break;
    case 1:
        parse_open_session_rsp_msg(s, p, n);
        break;
    case 2:
    case 3:
        parse_addpath_session_msg(s, p, n);
        break;
    case 4:
        parse_close_session_msg(s, p, n);
        break;
    default:
        if (parse_udp_sessini_stop_msg(s, p, n) == 1 &&
            ((s->pmtu != 0 && find_idx_by_MTU(s->pmtu) < 0) || s->brtt > VREL_SETUP_BRTT_MAX_MS))
            abort();
        break;
    }

    zv_concurrent_queue_shutdown(s->addpath_q);
    zv_concurrent_queue_destroy(&s->addpath_q);
    vrel_session_fini(s);
    vrel_mem_free(s);
    return 0;
}

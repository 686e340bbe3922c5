// A session record with only what the datagram path reads: the UUID (text,
// bytes and session id), a definition with a direction and a cipher
// setting, keys and the negotiated control HMAC. No event thread, no
// sockets unless the test adds them. Test peers include it too, so it uses
// nothing of GoogleTest.
//
//   zvtest::BareSession b("12345678-...", 1, /*cipher*/ 1, /*hmac*/ VREL_HMAC_SHA256);
//   vrel_session_t *s = b.s;
#pragma once

#include <stdlib.h>
#include <string.h>

#include "vrel_error.h"
#include "vrel_security.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_udp.h"
#include "zv_encode.h"

namespace zvtest {

class BareSession {
public:
    // |cipher| 0 none, 1..3 AES-128/192/256 with fixed keys (data key bytes 0, 1, 2, ...,
    // header key bytes 16, 17, ...); |hmac| the control HMAC in use (0 none).
    explicit BareSession(const char *uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                         int direction = 1, int cipher = 0, int hmac = VREL_HMAC_NONE) {
        s = static_cast<vrel_session_t *>(calloc(1, sizeof(vrel_session_t)));
        s->head.uuid = strdup(uuid);
        zv_uuid_extract_raw(uuid, s->uuid_bytes);
        uint8_t id = 0;
        for (int i = 0; i < 8 && uuid[i] != '\0'; i++)
            id = static_cast<uint8_t>(id ^ static_cast<uint8_t>(uuid[i]));
        s->sess_id = id;
        s->udp_fd = -1;
        s->listen_fd = -1;
        s->def = vrel_session_def_create();
        s->def->direction = static_cast<uint8_t>(direction);
        s->def->cipher = static_cast<uint8_t>(cipher);
        static const int32_t codes[] = {VREL_CIPHER_AES128, VREL_CIPHER_AES128, VREL_CIPHER_AES192,
                                        VREL_CIPHER_AES256};
        s->security.cipher = codes[cipher >= 0 && cipher <= 3 ? cipher : 0];
        for (int i = 0; i < VREL_KEY_MAX; i++) {
            s->security.data_key[i] = static_cast<uint8_t>(i);
            s->security.hdr_key[i] = static_cast<uint8_t>(16 + i);
        }
        for (int i = 0; i < VREL_MAC_KEY_LEN; i++)
            s->security.mac_key[i] = static_cast<uint8_t>(0xA0 + i);
        build_security_key_schedules(&s->security);
        s->security.hmac = hmac;
        s->security.peer_hmac = hmac;
        negotiate_control_hmac(&s->security, hmac != 0 ? 1 : cipher);
    }
    ~BareSession() {
        vrel_udp_session_fini(s);
        vrel_security_wipe(&s->security);
        vrel_session_def_cleanup(s->def);
        free(s->head.uuid);
        free(s);
    }
    BareSession(const BareSession &) = delete;
    BareSession &operator=(const BareSession &) = delete;

    vrel_session_t *s;
};

} // namespace zvtest

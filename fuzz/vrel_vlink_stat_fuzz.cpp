// Fuzz target for the virtual-link statistics datagram: the parser, and the link's model fed
// with whatever arrives (any host on the group can send anything). The first two bytes of the
// input move the clock so that queue drains and tick changes are exercised too.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vrel_vlink.h"
#include "vrel_vlink_msg.h"

namespace {

vrel_vlink_t *make_link() {
    vrel_vlink_conf_t c;
    memset(&c, 0, sizeof(c));
    c.type = VREL_VLINK_TYPE_LOCAL;
    c.update_policy = 1;
    c.enabled = 1;
    c.link_id = 7;
    c.direction = VREL_VLINK_DIR_SEND;
    c.capacity = 10000000;
    struct timeval t = {1700000000, 0};
    return vrel_vlink_create(&c, &t);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static vrel_vlink_t *link = make_link();
    static struct timeval now = {1700000000, 0};

    vlink_stat_msg_t m;
    if (parse_vlink_stat_msg(data, size, &m) == 0 && size >= VLINK_STAT_MSG_LEN) {
        uint8_t again[VLINK_STAT_MSG_LEN];
        // Every field decoded must encode back to the same bytes (the direction only when valid).
        vlink_stat_msg_encode(again, m.link_id, m.session_hash, m.direction, m.bytes);
        if (m.direction <= 2 && m.zero == 0 && memcmp(again, data, VLINK_STAT_MSG_LEN) != 0)
            __builtin_trap();
    }

    if (size >= 2) {
        uint32_t step = static_cast<uint32_t>(data[0]) << 8 | data[1];
        now.tv_usec += static_cast<suseconds_t>(step) * 37;
        now.tv_sec += now.tv_usec / 1000000;
        now.tv_usec %= 1000000;
        data += 2;
        size -= 2;
    }
    vlink_process_stat(link, data, size, &now, nullptr);
    if (link->Ql > link->QB || link->Ql_smooth > link->QB || link->rc.swarm_size == 0 ||
        link->rc.x < 0.0f || link->rc.x > 1.0f)
        __builtin_trap();
    return 0;
}

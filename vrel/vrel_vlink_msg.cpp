/*
 * vrel_vlink_msg.cpp - the virtual-link statistics datagram.
 */
#include "vrel_vlink_msg.h"

#include "vrel_vlink.h"
#include "zv_endian.h"
#include "zv_log.h"

// Translates link statistics between host values and one fixed big-endian layout. The build
// function takes the session hash and direction from a link and passes them to the encoder, which
// alone writes the layout; the parser reads back the same offsets. No state is kept between calls.
int vlink_stat_msg_encode(uint8_t *buf, uint16_t link_id, uint16_t session_hash, uint16_t direction,
                          uint32_t bytes) {
    if (buf == nullptr)
        return -1;
    if (direction != VREL_VLINK_DIR_SEND && direction != VREL_VLINK_DIR_RECV)
        direction = 0;
    buf[0] = 0;
    buf[1] = VLINK_STAT_MSG_TYPE;
    zv_put_be16(buf + 2, link_id);
    zv_put_be16(buf + 4, session_hash);
    zv_put_be16(buf + 6, direction);
    zv_put_be32(buf + 8, bytes);
    return VLINK_STAT_MSG_LEN;
}

int build_vlink_stat_msg(const vrel_vlink_t *link, uint8_t *buf, uint16_t link_id, uint32_t bytes) {
    if (link == nullptr)
        return -1;
    return vlink_stat_msg_encode(buf, link_id, link->session_hash, link->direction, bytes);
}

int parse_vlink_stat_msg(const uint8_t *data, size_t len, vlink_stat_msg_t *out) {
    // The length is checked before any byte is read, since the fields reach up to data[11]. Longer
    // input passes and its tail is ignored.
    if (data == nullptr || out == nullptr || len < VLINK_STAT_MSG_LEN)
        return -1;
    if (data[1] != VLINK_STAT_MSG_TYPE) {
        zv_err("error: expected vlink stat msg, actual type %d", data[1]);
        return -1;
    }
    // Reached only after every check, so a refused datagram leaves out untouched.
    out->zero = data[0];
    out->type = data[1];
    out->link_id = static_cast<uint16_t>(zv_get_be16(data + 2));
    out->session_hash = static_cast<uint16_t>(zv_get_be16(data + 4));
    out->direction = static_cast<uint16_t>(zv_get_be16(data + 6));
    out->bytes = zv_get_be32(data + 8);
    return 0;
}

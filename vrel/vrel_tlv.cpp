/*
 * vrel_tlv.cpp - session TLV writers and readers.
 */
#include "vrel_tlv.h"

#include <string.h>

#include "zv_endian.h"
#include "zv_log.h"

namespace {

/* Header size the writer uses for |type| with a |len|-byte value. */
uint32_t header_size(uint32_t type, uint32_t len) {
    // Both limits have to hold, since the short form has 7 bits for the type and one byte for the
    // total. A 253-byte value gives a total of 255, the most that byte holds; at 254 bytes the
    // long header is chosen and the total becomes 258.
    return type <= VREL_TLV_SHORT_TYPE_MAX && len <= VREL_TLV_SHORT_VALUE_MAX ? VREL_TLV_SHORT_HDR
                                                                              : VREL_TLV_LONG_HDR;
}

// Checks no room itself: both callers compare the header size with the room first. Type 0x123 with
// 10 value bytes becomes 0x81 0x23 0x00 0x0E, the last two bytes being 10 + 4.
void write_header(uint8_t *dst, uint32_t hdr, uint32_t type, uint32_t len) {
    if (hdr == VREL_TLV_SHORT_HDR) {
        dst[0] = static_cast<uint8_t>(type);
        dst[1] = static_cast<uint8_t>(len + VREL_TLV_SHORT_HDR);
    } else {
        dst[0] = static_cast<uint8_t>(0x80u | (type >> 8));
        dst[1] = static_cast<uint8_t>(type & 0xFFu);
        zv_put_be16(dst + 2, len + VREL_TLV_LONG_HDR);
    }
}

/* Header of |entry|: 0 when it is fine (type, header and total set), -1 end, -2 malformed. */
int read_header(const uint8_t *entry, uint32_t avail, uint16_t *type, uint32_t *hdr,
                uint32_t *total) {
    // The test of |avail| has to come first, because with 0 bytes left even entry[0] is out of
    // bounds.
    if (avail == 0 || entry[0] == 0)
        return -1;
    if ((entry[0] & 0x80u) == 0) {
        if (avail < VREL_TLV_SHORT_HDR)
            return -2;
        *type = entry[0];
        *hdr = VREL_TLV_SHORT_HDR;
        *total = entry[1];
    } else {
        // Checked per form, before the bytes that only the long form has are read.
        if (avail < VREL_TLV_LONG_HDR)
            return -2;
        *type = static_cast<uint16_t>(((entry[0] & 0x7Fu) << 8) | entry[1]);
        *hdr = VREL_TLV_LONG_HDR;
        *total = zv_get_be16(entry + 2);
    }
    // A result of 0 vouches for the header only. The total is as read and may be below the header
    // size or beyond |avail|, so each caller tests what it relies on.
    return 0;
}

} // namespace

uint8_t *tlv_append(uint8_t *dst, uint32_t room, uint32_t type, uint32_t len, const void *value,
                    uint8_t *overflow) {
    if (dst == nullptr || type > VREL_TLV_TYPE_MAX || len > VREL_TLV_VALUE_MAX)
        return dst;
    uint32_t hdr = header_size(type, len);
    // The sum cannot wrap: |len| was limited to 0xFFFB above, so it is at most 0xFFFF.
    if (hdr + len > room) {
        if (overflow != nullptr)
            *overflow = 1;
        zv_err("Internal error: TLV length exceeded: T=%hu L=%hu", static_cast<uint16_t>(type),
               static_cast<uint16_t>(len));
        return dst;
    }
    write_header(dst, hdr, type, len);
    // A NULL value with a nonzero length still yields a complete entry, filled with zeros, so no
    // stale bytes of the buffer go out.
    if (len > 0 && value != nullptr)
        memcpy(dst + hdr, value, len);
    else if (len > 0)
        memset(dst + hdr, 0, len);
    return dst + hdr + len;
}

uint8_t *tl_append(uint8_t *dst, uint32_t room, uint32_t type, uint32_t len, uint8_t *overflow) {
    if (dst == nullptr || type > VREL_TLV_TYPE_MAX || len > VREL_TLV_VALUE_MAX)
        return dst;
    uint32_t hdr = header_size(type, len);
    if (hdr > room) {
        if (overflow != nullptr)
            *overflow = 1;
        zv_err("Internal error - TLV length exceeded: T=%hu L=%hu", static_cast<uint16_t>(type),
               static_cast<uint16_t>(len));
        return dst;
    }
    write_header(dst, hdr, type, len);
    return dst + hdr;
}

uint32_t tlv_peek(const uint8_t *entry, uint32_t avail, uint16_t *type, uint16_t *len) {
    uint16_t t = 0;
    uint32_t hdr = 0;
    uint32_t total = 0;
    int rc = entry != nullptr ? read_header(entry, avail, &t, &hdr, &total) : -1;
    // Such a total would make total - hdr wrap below. The bytes 0x05 0x01, for instance, claim 1
    // byte in all while the header alone takes 2.
    if (rc == 0 && total < hdr) {
        zv_err("Error parsing TLV (bad length) T=%hu L=%hu - possible malicious attack", t,
               static_cast<uint16_t>(total));
        rc = -1;
    } else if (rc == -2) {
        zv_err("Error parsing TLV (truncated header, %u bytes left) - possible malicious attack",
               avail);
    }
    // Clearing |total| and |hdr| together makes the value length below come out as 0 for every
    // failure.
    if (rc != 0) {
        t = 0;
        total = 0;
        hdr = 0;
    }
    if (type != nullptr)
        *type = t;
    if (len != nullptr)
        *len = static_cast<uint16_t>(total - hdr);
    return total;
}

const uint8_t *tlv_getnval(const uint8_t *entry, uint32_t avail, void *dst, uint32_t cap) {
    if (entry == nullptr)
        return entry;
    uint16_t t = 0;
    uint32_t hdr = 0;
    uint32_t total = 0;
    int rc = read_header(entry, avail, &t, &hdr, &total);
    // The end marker lands here too and is logged with L=0, so a walk should ask tlv_peek first
    // and stop at its 0.
    if (rc != 0 || total < hdr) {
        zv_err("Bad length in TLV, L=%d N=%d - possible malicious attack", static_cast<int>(total),
               static_cast<int>(cap));
        return entry + avail;
    }
    // Must precede the copy: it is what keeps the memcpy below within the readable bytes.
    if (total > avail) {
        zv_err("TLV runs past its list, L=%d left=%u - possible malicious attack",
               static_cast<int>(total), avail);
        return entry + avail;
    }
    uint32_t len = total - hdr;
    if (dst != nullptr) {
        uint32_t n = len;
        if (len > cap) {
            zv_err("TLV length exceeds buffer and is being truncated %d > %d - possible "
                   "malicious attack",
                   static_cast<int>(len), static_cast<int>(cap));
            n = cap;
        }
        if (n > 0)
            memcpy(dst, entry + hdr, n);
    }
    // Steps by the total on the wire, not by the bytes copied, so a truncated value does not put
    // the walk out of step.
    return entry + total;
}

const uint8_t *tlv_skip(const uint8_t *entry, uint32_t avail) {
    if (entry == nullptr)
        return entry;
    uint16_t t = 0;
    uint32_t hdr = 0;
    uint32_t total = 0;
    // The same three conditions as in tlv_getnval, without a message. The end marker also gives
    // |entry| + |avail|, which leaves a walk with 0 bytes.
    if (read_header(entry, avail, &t, &hdr, &total) != 0 || total < hdr || total > avail)
        return entry + avail;
    return entry + total;
}

void vrel_tlv_enc_init(vrel_tlv_enc_t *enc, uint8_t *buf, uint32_t limit) {
    if (enc == nullptr)
        return;
    enc->start = buf;
    enc->used = 0;
    enc->limit = limit;
    enc->overflow = 0;
}

void vrel_tlv_put(vrel_tlv_enc_t *enc, uint32_t type, uint32_t len, const void *value) {
    if (enc == nullptr || enc->start == nullptr)
        return;
    uint8_t *at = enc->start + enc->used;
    // |used| never passes |limit|, because tlv_append advances only by what fits the difference;
    // the subtraction therefore cannot wrap. A refused entry returns |at| and adds 0.
    uint8_t *end = tlv_append(at, enc->limit - enc->used, type, len, value, &enc->overflow);
    enc->used += static_cast<uint32_t>(end - at);
}

void vrel_tlv_put_u8(vrel_tlv_enc_t *enc, uint32_t type, uint8_t value) {
    vrel_tlv_put(enc, type, 1, &value);
}

void vrel_tlv_put_u16(vrel_tlv_enc_t *enc, uint32_t type, uint16_t value) {
    uint8_t b[2];
    zv_put_be16(b, value);
    vrel_tlv_put(enc, type, sizeof(b), b);
}

void vrel_tlv_put_u32(vrel_tlv_enc_t *enc, uint32_t type, uint32_t value) {
    uint8_t b[4];
    zv_put_be32(b, value);
    vrel_tlv_put(enc, type, sizeof(b), b);
}

void vrel_tlv_put_u64(vrel_tlv_enc_t *enc, uint32_t type, uint64_t value) {
    uint8_t b[8];
    zv_put_be64(b, value);
    vrel_tlv_put(enc, type, sizeof(b), b);
}

void vrel_tlv_put_str(vrel_tlv_enc_t *enc, uint32_t type, const char *text) {
    if (text == nullptr)
        return;
    size_t n = strlen(text) + 1;
    // Compared as size_t, before the cast to 32 bits below could cut a huge length down to a valid
    // one. With the NUL counted, the longest text has 0xFFFA characters.
    if (n > VREL_TLV_VALUE_MAX) {
        /* A text too long for any entry is a full list as far as the caller is concerned. */
        enc->overflow = 1;
        zv_err("Internal error: TLV length exceeded: T=%hu L=%hu", static_cast<uint16_t>(type),
               static_cast<uint16_t>(0xFFFF));
        return;
    }
    vrel_tlv_put(enc, type, static_cast<uint32_t>(n), text);
}

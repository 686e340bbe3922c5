/*
 * vrel_tlv.h - session TLVs: the type-length-value entries of the control
 * channel's messages (OpenSession, AddPath, CloseSession) and of the
 * data-session messages.
 *
 * Wire form of one entry (multi-byte numbers big-endian, no padding):
 *
 *   short header, written for a type of at most 127 with a value of at most
 *   253 bytes:
 *     byte 0     type (bit 7 clear)
 *     byte 1     total length = value length + 2
 *   long header, written for every other entry:
 *     byte 0     0x80 | (type >> 8)
 *     byte 1     type & 0xFF
 *     bytes 2-3  total length = value length + 4
 *   value        value-length bytes
 *
 * A reader decides the form by bit 7 of byte 0 alone, for any type. Types
 * are 15-bit (1..0x7FFF; type 0 is never written and ends a walk); a value
 * is at most 0xFFFB bytes. A list is the plain concatenation of entries.
 *
 * Overflow. A write that does not fit its room sets an overflow flag that
 * the caller owns (one per list being built), so that two sessions that
 * build lists at the same time never see each other's overflow. The writers
 * take a pointer to that flag (NULL: the overflow is only logged); the
 * encoder record below carries its own.
 *
 * Readers never look at a byte beyond the |avail| bytes they are given:
 * every header and every value is checked against them first.
 *
 * Nothing here keeps state; every function may run on any thread.
 */
#ifndef VREL_TLV_H
#define VREL_TLV_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Highest type. */
#define VREL_TLV_TYPE_MAX 0x7FFFu
/* Longest value (so that a long header's total fits 16 bits). */
#define VREL_TLV_VALUE_MAX 0xFFFBu
/* Longest value written behind a short header. */
#define VREL_TLV_SHORT_VALUE_MAX 253u
/* Highest type written with a short header. */
#define VREL_TLV_SHORT_TYPE_MAX 127u
/* Header sizes (bytes). */
#define VREL_TLV_SHORT_HDR 2u
#define VREL_TLV_LONG_HDR 4u
/* Most bytes one session TLV list may take (the room of a list builder). */
#define VREL_TLV_LIST_MAX 0x7FFBu

/*
 * Writes one entry of |type| with the |len| bytes at |value| (may be NULL
 * when |len| is 0) at |dst|, which has |room| bytes free, and returns the
 * position behind it.
 *  - A type above 0x7FFF or a value longer than 0xFFFB bytes: nothing is
 *    written, the flag is left alone, |dst| is returned (no message).
 *  - When the header and value do not fit |room|: nothing is written,
 *    |*overflow| (when not NULL) becomes 1, "Internal error: TLV length
 *    exceeded: T=%hu L=%hu" is logged and |dst| is returned, so that the
 *    next entry goes where this one would have gone.
 */
uint8_t *tlv_append(uint8_t *dst, uint32_t room, uint32_t type, uint32_t len, const void *value,
                    uint8_t *overflow);

/*
 * Writes only the header of an entry of |type| whose |len| value bytes the
 * caller writes behind it, and returns where the value goes. The same two
 * silent refusals as tlv_append. Only the header is checked against
 * |room|: when it does not fit, |*overflow| becomes 1, "Internal error -
 * TLV length exceeded: T=%hu L=%hu" is logged, nothing is written and |dst|
 * is returned. Room for the value is the caller's business.
 */
uint8_t *tl_append(uint8_t *dst, uint32_t room, uint32_t type, uint32_t len, uint8_t *overflow);

/*
 * Reads the header of the entry at |entry|, of which |avail| bytes are
 * readable, without consuming it: the type into |*type| and the value
 * length into |*len| (each may be NULL); returns the entry's total length.
 *  - |avail| 0, or a first byte of 0 (type 0, or zero bytes behind the last
 *    entry): type 0, length 0, result 0 (the end of a walk), no message.
 *  - A header that does not fit |avail|: "Error parsing TLV (truncated
 *    header, %u bytes left) - possible malicious attack", type and length
 *    0, result 0.
 *  - A total below the header size: "Error parsing TLV (bad length) T=%hu
 *    L=%hu - possible malicious attack" (type, total), type and length 0,
 *    result 0.
 * The value is not checked against |avail| here: a total above |avail| is
 * returned as read, so that the caller can report an entry that runs past
 * its list.
 */
uint32_t tlv_peek(const uint8_t *entry, uint32_t avail, uint16_t *type, uint16_t *len);

/*
 * Copies the value of the entry at |entry| (|avail| readable bytes) into
 * |dst| of |cap| bytes and returns the position of the next entry. With a
 * NULL |dst| nothing is copied. Values shorter than |cap| fill only the
 * leading bytes of |dst|.
 *  - A header that does not fit, or a total below the header size: "Bad
 *    length in TLV, L=%d N=%d - possible malicious attack" (total, |cap|),
 *    nothing copied, |entry| + |avail| returned (the walk is over).
 *  - An entry that runs past |avail|: "TLV runs past its list, L=%d left=%u
 *    - possible malicious attack", nothing copied, |entry| + |avail|
 *    returned.
 *  - A value longer than |cap|: "TLV length exceeds buffer and is being
 *    truncated %d > %d - possible malicious attack" (value length, |cap|),
 *    the first |cap| bytes copied, the position after the whole entry
 *    returned.
 */
const uint8_t *tlv_getnval(const uint8_t *entry, uint32_t avail, void *dst, uint32_t cap);

/*
 * The position behind the entry at |entry|, never beyond |entry| + |avail|
 * (a malformed or overlong entry gives |entry| + |avail|).
 */
const uint8_t *tlv_skip(const uint8_t *entry, uint32_t avail);

/*
 * A list under construction: the entries go from |start| on, at most
 * |limit| bytes in all; every entry that does not fit sets |overflow| and
 * is dropped, and writing goes on.
 */
typedef struct vrel_tlv_enc {
    uint8_t *start;   /* first byte of the list (caller storage) */
    uint32_t used;    /* bytes written so far */
    uint32_t limit;   /* most bytes the list may take */
    uint8_t overflow; /* 1 once an entry did not fit */
} vrel_tlv_enc_t;

/* Starts an empty list at |buf| of at most |limit| bytes; overflow cleared. */
ZV_EXPORT void vrel_tlv_enc_init(vrel_tlv_enc_t *enc, uint8_t *buf, uint32_t limit);

/* Appends an entry (tlv_append with the room left). */
ZV_EXPORT void vrel_tlv_put(vrel_tlv_enc_t *enc, uint32_t type, uint32_t len, const void *value);

/* Appends an integer entry of 1, 2, 4 or 8 bytes, big-endian. */
ZV_EXPORT void vrel_tlv_put_u8(vrel_tlv_enc_t *enc, uint32_t type, uint8_t value);
ZV_EXPORT void vrel_tlv_put_u16(vrel_tlv_enc_t *enc, uint32_t type, uint16_t value);
ZV_EXPORT void vrel_tlv_put_u32(vrel_tlv_enc_t *enc, uint32_t type, uint32_t value);
ZV_EXPORT void vrel_tlv_put_u64(vrel_tlv_enc_t *enc, uint32_t type, uint64_t value);

/* Appends |text| with its terminating NUL (a NULL text writes nothing). */
ZV_EXPORT void vrel_tlv_put_str(vrel_tlv_enc_t *enc, uint32_t type, const char *text);

ZV_END_DECLS

#endif /* VREL_TLV_H */

/*
 * zv_tlv.h - type-length-value entries in a caller's byte buffer.
 *
 * Wire format of one entry (multi-byte numbers big-endian, no padding):
 *
 *   short header (type 0..127, value length 0..253):
 *     byte 0     type (bit 7 clear)
 *     byte 1     total length of the entry = value length + 2
 *   long header (any other entry; a reader accepts it for any type):
 *     byte 0     0x80 | type bits 14..8
 *     byte 1     type bits 7..0
 *     bytes 2-3  total length of the entry = value length + 4
 *   value        value-length bytes
 *
 * Types are 15-bit (0..32767); value lengths are at most 65531. Entries
 * follow each other directly.
 *
 * The codec never allocates and keeps no global state; a record belongs to
 * one thread. The first failure becomes the record's sticky state: every
 * later call returns it without doing anything (except the closing calls,
 * see zv_tlv_write_end and zv_tlv_read_end), so a run of writes or reads can
 * be checked once at its end. The record's message then holds a readable
 * text of that failure; the codec itself logs nothing.
 *
 * Results: 0, EINVAL, ERANGE, EBUFFER, EEND (a reader met the end of the
 * buffer, or of an open entry), or EINPROGRESS (the state while an entry is
 * open, returned by calls that need no open entry).
 *
 * Typical read loop: zv_tlv_peek, stop on any non-zero result, otherwise
 * zv_tlv_readp / zv_tlv_read / zv_tlv_skip the entry.
 */
#ifndef ZV_TLV_H
#define ZV_TLV_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Highest type. */
#define ZV_TLV_TYPE_MAX 32767u
/* Highest value length. */
#define ZV_TLV_LEN_MAX 65531u
/* Longest value written behind a short header. */
#define ZV_TLV_SHORT_LEN_MAX 253u
/* Header sizes. */
#define ZV_TLV_SHORT_HDR 2u
#define ZV_TLV_LONG_HDR 4u

/* Size of the message text of a record. */
#define ZV_TLV_MSG_SIZE 256

/* A writer or reader over one buffer (caller storage). */
typedef struct zv_tlv {
    uint8_t *buf;              /* the buffer (not owned) */
    uint32_t size;             /* buffer size, bytes */
    uint32_t pos;              /* offset of the next byte to write or read */
    uint32_t entry_end;        /* open entry: offset just past its value; 0 when none is open */
    int32_t state;             /* 0 ready, EINPROGRESS entry open, EEND, or a sticky error */
    uint16_t type;             /* open entry's type */
    const char *type_name;     /* open entry's type name (messages only; not owned) */
    char msg[ZV_TLV_MSG_SIZE]; /* text of the last error, always terminated */
} zv_tlv_t;

/*
 * Clears |tlv| and binds |buf| of |size| bytes to it; state 0. The buffer
 * stays the caller's and must outlive the record's use. Returns 0; EINVAL for
 * a NULL |tlv|, or a NULL |buf| with a non-zero |size|.
 */
ZV_EXPORT int zv_tlv_init(zv_tlv_t *tlv, void *buf, uint32_t size);

/*
 * Ends the use of |tlv|, the pair of zv_tlv_init. The record holds nothing
 * of its own (the buffer stays the caller's), so there is nothing to
 * release; callers end every record with it all the same.
 */
ZV_EXPORT void zv_tlv_fini(zv_tlv_t *tlv);

/*
 * Writes one entry of |type| with the |len| bytes at |value| (may be NULL
 * when |len| is 0); |name| is used in messages only. The position moves past
 * the entry. Returns 0; ERANGE for a type above 32767 or a length above
 * 65531; EBUFFER when the position is at the end or the entry does not fit
 * (an entry may end exactly at the buffer's end).
 */
ZV_EXPORT int zv_tlv_write(zv_tlv_t *tlv, uint32_t type, const char *name, uint32_t len,
                           const void *value);

/*
 * Writes the terminated text |text|, from offset |*text_pos| (0 when
 * |text_pos| is NULL), as one entry whose value is a terminated string: the
 * whole rest of the text and its terminator when that fits (at most 65531
 * bytes), else as much as fits followed by a zero byte. |*text_pos| advances
 * by the number of text bytes taken (the terminator counted when the text was
 * finished), so a cut text can be continued from |*text_pos| in a later
 * entry without losing a byte; the text is finished when
 * text[*text_pos - 1] is the terminator.
 * Returns 0; ERANGE for a type above 32767; EBUFFER when the position is at
 * the end, or fewer than 5 bytes (type above 127) or 3 bytes remain.
 */
ZV_EXPORT int zv_tlv_writestr_to(zv_tlv_t *tlv, uint32_t type, const char *name, const char *text,
                                 size_t *text_pos);

/*
 * Writes the header of an entry of |type| with |len| value bytes and opens
 * it (state EINPROGRESS); the value follows with zv_tlv_append, and
 * zv_tlv_write_end closes it. Returns 0 (the state is then EINPROGRESS);
 * errors as zv_tlv_write.
 */
ZV_EXPORT int zv_tlv_write_hdr(zv_tlv_t *tlv, uint32_t type, const char *name, uint32_t len);

/*
 * Adds |len| bytes of value to the open entry. Returns 0 (also for |len| 0);
 * EBUFFER when they would run past the entry's declared length; EINVAL when
 * no entry is open; a sticky state unchanged.
 */
ZV_EXPORT int zv_tlv_append(zv_tlv_t *tlv, const void *bytes, uint32_t len);

/*
 * Closes the open entry. Returns 0 when exactly its declared length was
 * appended (state back to 0); EINVAL when fewer bytes were written, or when
 * no entry is open; a sticky error state is returned unchanged (closing never
 * hides an earlier failure).
 */
ZV_EXPORT int zv_tlv_write_end(zv_tlv_t *tlv);

/*
 * Reads the header at the position without moving: |type| and |len| (value
 * length; both may be NULL). The value's bytes are not checked. Returns 0;
 * EEND at the end of the buffer; EINVAL when the header does not fit or
 * declares a total below its own size. Failures, EEND included, are sticky.
 */
ZV_EXPORT int zv_tlv_peek(zv_tlv_t *tlv, uint16_t *type, uint16_t *len);
/*
 * As zv_tlv_peek, also pointing |*value| (may be NULL: exactly zv_tlv_peek)
 * at the value inside the buffer. A value that runs past the end of the
 * buffer is refused: ERANGE (sticky), |*value| NULL.
 */
ZV_EXPORT int zv_tlv_peek2(zv_tlv_t *tlv, uint16_t *type, uint16_t *len, const uint8_t **value);

/*
 * Reads the next entry: |type|, |len| and |*value| pointing at the value
 * inside the buffer (each may be NULL), and moves past it. Returns 0; EEND
 * at the end of the buffer; EINVAL for a header that does not fit, a total
 * below the header size, or a value running past the buffer.
 */
ZV_EXPORT int zv_tlv_readp(zv_tlv_t *tlv, uint16_t *type, uint16_t *len, const uint8_t **value);

/*
 * Reads the next entry's value into |dst| of |size| bytes, which must be
 * exactly the value's length, and moves past the entry. Returns 0; EINVAL
 * when the value is shorter or longer than |size| (nothing is copied and the
 * position stays); otherwise as zv_tlv_readp.
 */
ZV_EXPORT int zv_tlv_read(zv_tlv_t *tlv, void *dst, uint32_t size);

/*
 * Opens the next entry for piecewise reading: |type| and |len| out, position
 * at the value's start, state EINPROGRESS. Returns 0; EINVAL when an entry
 * is already open ("Double header read"), the header does not fit or is
 * invalid, or the value runs past the buffer; EEND at the end of the buffer;
 * another sticky state unchanged.
 */
ZV_EXPORT int zv_tlv_read_hdr(zv_tlv_t *tlv, uint16_t *type, uint16_t *len);

/*
 * Copies the next |len| bytes of the open entry's value into |dst|. Returns
 * 0 (also for |len| 0); EEND (state EEND) when the whole value was already
 * taken; EINVAL when fewer than |len| bytes remain in the entry, or when no
 * entry is open (the state is then unchanged); another sticky state
 * unchanged.
 */
ZV_EXPORT int zv_tlv_extract(zv_tlv_t *tlv, void *dst, uint32_t len);

/*
 * Moves to the end of the open entry and closes it (state 0); also clears
 * EEND. Returns 0; EINVAL in state 0; another sticky state unchanged.
 */
ZV_EXPORT int zv_tlv_read_end(zv_tlv_t *tlv);

/*
 * Moves past the next entry without reading it. Returns 0; EEND at the end
 * of the buffer; EINVAL for a header that does not fit, an invalid length or
 * an entry running past the buffer.
 */
ZV_EXPORT int zv_tlv_skip(zv_tlv_t *tlv);

ZV_END_DECLS

#endif /* ZV_TLV_H */

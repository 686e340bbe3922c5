/*
 * zv_tlv.cpp - type-length-value codec over a caller's buffer.
 */
#include "zv_tlv.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <algorithm>

#include "zv_errors.h"
#include "zv_str.h"

namespace {

// Encodes and decodes length-prefixed entries in the caller's buffer, with one record carrying the
// position, state and last error text. Reads go through decode, which checks the header without
// changing the record; the caller then turns the outcome into a result. Writes check type, length
// and room before the first byte is stored. For piecewise work a header call sets entry_end and
// EINPROGRESS, later calls move the position towards entry_end, and a closing call restores state
// 0. That state does not tell reading from writing, so callers must pair zv_tlv_write_hdr with
// append and write_end, and zv_tlv_read_hdr with extract and read_end.
int fail(zv_tlv_t *t, int code, const char *fmt, ...) ZV_PRINTF(3, 4);

// Stores |code| as the sticky state with its message.
int fail(zv_tlv_t *t, int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Starting at 0 makes the new text replace the previous one instead of following it.
    size_t pos = 0;
    zv_str_vprintf_to(t->msg, sizeof(t->msg), &pos, fmt, ap);
    va_end(ap);
    t->state = code;
    return code;
}

// Makes EEND the sticky state but leaves the message alone, since the end is a normal result.
// Unlike an error, it can be cleared by zv_tlv_read_end.
int reached_end(zv_tlv_t *t) {
    t->state = EEND;
    return EEND;
}

// Fits a value to the %hx and %hu formats. Only the low 16 bits survive, so a rejected type
// 0x10005 shows as 5 in the message.
inline unsigned short hu(uint32_t v) {
    return static_cast<unsigned short>(v);
}

// What decode found, in the order it tests. After end the Entry is not filled in at all; after
// short_hdr only its hdr is meaningful.
enum class Hdr { ok, end, short_hdr, bad_total, short_body };

struct Entry {
    uint32_t hdr;   // header size, 2 or 4
    uint16_t type;  // entry type
    uint32_t total; // header plus value, bytes
    // Valid only once total is known to be at least hdr: a total of 1 with a 2-byte header would
    // wrap to 65535. The largest result is 65535 - 4 = 65531, so the cast loses nothing.
    uint16_t len() const { return static_cast<uint16_t>(total - hdr); }
};

// Parses the entry at the position and leaves both the record and the position as they are, so
// peeking and reading can share it. Each test makes the next step possible: some byte exists, then
// the whole header, then a sensible total, then the whole value.
Hdr decode(const zv_tlv_t *t, Entry *e) {
    if (t->pos >= t->size)
        return Hdr::end;
    const uint8_t *p = t->buf + t->pos;
    uint32_t left = t->size - t->pos;
    // Bit 7 of the first byte alone decides the header size, so one readable byte is enough here.
    // The other header bytes may be touched only after the check against left.
    e->hdr = (p[0] & 0x80) ? ZV_TLV_LONG_HDR : ZV_TLV_SHORT_HDR;
    e->type = 0;
    e->total = 0;
    if (left < e->hdr)
        return Hdr::short_hdr;
    if (e->hdr == ZV_TLV_SHORT_HDR) {
        e->type = p[0];
        e->total = p[1];
    } else {
        e->type = static_cast<uint16_t>(((p[0] & 0x7f) << 8) | p[1]);
        e->total = (static_cast<uint32_t>(p[2]) << 8) | p[3];
    }
    // The total includes the header, so anything smaller is malformed. Refusing it also guarantees
    // that a read loop advances by at least 2 bytes per entry; a total of 0 would otherwise leave
    // it on the same entry forever.
    if (e->total < e->hdr)
        return Hdr::bad_total;
    if (e->total > left)
        return Hdr::short_body;
    return Hdr::ok;
}

// Prints total and hdr rather than len(), which would wrap for such an entry.
int bad_total(zv_tlv_t *t, const Entry &e) {
    return fail(t, EINVAL, "TLV Error (EINVAL) invalid length in tlv header %u<%u at offset %u/%u",
                e.total, e.hdr, t->pos, t->size);
}

int short_hdr(zv_tlv_t *t, const Entry &e) {
    return fail(t, EINVAL,
                "TLV Error (EINVAL) insufficient space to read hdr of len %u at offset %u/%u",
                e.hdr, t->pos, t->size);
}

int short_body(zv_tlv_t *t, const Entry &e) {
    return fail(t, EINVAL,
                "TLV Error (EINVAL) insufficient space to read body of len %hu at offset %u/%u "
                "for type %hu",
                e.len(), t->pos, t->size, e.type);
}

// Gives the caller the type, value length and value of the entry |e| at the
// current offset, each where asked for.
void hand_out(const zv_tlv_t *t, const Entry &e, uint16_t *type, uint16_t *len,
              const uint8_t **value) {
    if (type != nullptr)
        *type = e.type;
    if (len != nullptr)
        *len = e.len();
    if (value != nullptr)
        *value = t->buf + t->pos + e.hdr;
}

// The short form stores the total in one byte, so its limit is 253 + 2 = 255. Type 5 with 253
// bytes takes 2 header bytes; with 254 bytes, or with type 128, it takes 4.
uint32_t hdr_size(uint32_t type, uint32_t len) {
    return (type > 127 || len > ZV_TLV_SHORT_LEN_MAX) ? ZV_TLV_LONG_HDR : ZV_TLV_SHORT_HDR;
}

// Writes the header of an entry of |type| with |len| value bytes; the caller
// has checked that it fits.
void put_hdr(zv_tlv_t *t, uint32_t type, uint32_t len) {
    uint8_t *p = t->buf + t->pos;
    // The size is worked out again from the same type and length, so callers must pass the same
    // values they used for the room check. Afterwards the position is at the first value byte.
    if (hdr_size(type, len) == ZV_TLV_SHORT_HDR) {
        p[0] = static_cast<uint8_t>(type);
        p[1] = static_cast<uint8_t>(len + ZV_TLV_SHORT_HDR);
        t->pos += ZV_TLV_SHORT_HDR;
    } else {
        // Example: type 300 (0x12c) with 10 value bytes has total 14 and gives the bytes 0x81 0x2c
        // 0x00 0x0e.
        uint32_t total = len + ZV_TLV_LONG_HDR;
        p[0] = static_cast<uint8_t>(0x80 | (type >> 8));
        p[1] = static_cast<uint8_t>(type & 0xff);
        p[2] = static_cast<uint8_t>(total >> 8);
        p[3] = static_cast<uint8_t>(total & 0xff);
        t->pos += ZV_TLV_LONG_HDR;
    }
}

// The checks zv_tlv_write and zv_tlv_write_hdr share.
int check_write(zv_tlv_t *t, uint32_t type, const char *name, uint32_t len, bool hdr_only) {
    const char *n = name != nullptr ? name : "";
    if (type > ZV_TLV_TYPE_MAX)
        return fail(t, ERANGE, "TLV Error (ERANGE) writing invalid type %s:%hx", n, hu(type));
    if (len > ZV_TLV_LEN_MAX)
        return fail(t, ERANGE, "TLV Error (ERANGE) writing type %s:%hx with invalid len %u", n,
                    hu(type), len);
    if (t->pos >= t->size) {
        if (hdr_only)
            return fail(t, EBUFFER,
                        "TLV Error (EBUFFER) attempt to write type %s:%hx with len %u past end "
                        "of buffer at offset %u/%u",
                        n, hu(type), len, t->pos, t->size);
        return fail(t, EBUFFER,
                    "TLV Error (EBUFFER) attempt to write type %s:%hx with len %u at past end of "
                    "buffer at offset %u/%u",
                    n, hu(type), len, t->pos, t->size);
    }
    // The subtraction cannot wrap, because a position at or past the end was refused above. An
    // entry that exactly fills the remaining room passes.
    if (static_cast<uint64_t>(hdr_size(type, len)) + len > t->size - t->pos)
        return fail(t, EBUFFER,
                    "TLV Error (EBUFFER) insufficient space to write type %s:%hx with len %u at "
                    "offset %u/%u",
                    n, hu(type), len, t->pos, t->size);
    return 0;
}

} // namespace

// Returns from the function that uses it, so it belongs only in functions returning a result code.
// A null record has nowhere to keep a state or message, hence the bare EINVAL.
#define TLV_REQUIRE(t)                                                                             \
    do {                                                                                           \
        ZV_ASSERT_ARG((t) != nullptr);                                                             \
        if ((t) == nullptr)                                                                        \
            return EINVAL;                                                                         \
    } while (0)

extern "C" {

int zv_tlv_init(zv_tlv_t *tlv, void *buf, uint32_t size) {
    ZV_ASSERT_ARG(tlv != nullptr && (buf != nullptr || size == 0));
    if (tlv == nullptr)
        return EINVAL;
    // Cleared before the buffer check so that fail works on a known record. A refused buffer
    // leaves size 0 and a sticky EINVAL. Calling init again is also how a record gets rid of an
    // error, as no other call here resets one.
    memset(tlv, 0, sizeof(*tlv));
    if (buf == nullptr && size != 0)
        return fail(tlv, EINVAL, "TLV Error (EINVAL) no buffer for %u bytes", size);
    tlv->buf = static_cast<uint8_t *>(buf);
    tlv->size = size;
    return 0;
}

void zv_tlv_fini(zv_tlv_t *tlv) {
    (void)tlv;
}

int zv_tlv_write(zv_tlv_t *tlv, uint32_t type, const char *name, uint32_t len, const void *value) {
    TLV_REQUIRE(tlv);
    // Also stops a whole-entry write while another entry is open: the caller gets EINPROGRESS and
    // the open entry is untouched.
    if (tlv->state != 0)
        return tlv->state;
    ZV_ASSERT_ARG(value != nullptr || len == 0);
    if (value == nullptr && len != 0)
        return fail(tlv, EINVAL, "TLV Error (EINVAL) no value for type %s:%hx with len %u",
                    name != nullptr ? name : "", hu(type), len);
    int rc = check_write(tlv, type, name, len, false);
    if (rc != 0)
        return rc;
    put_hdr(tlv, type, len);
    // With no bytes the value may be null, and memcpy must not be given a null pointer even for
    // length 0.
    if (len != 0)
        memcpy(tlv->buf + tlv->pos, value, len);
    tlv->pos += len;
    return 0;
}

int zv_tlv_writestr_to(zv_tlv_t *tlv, uint32_t type, const char *name, const char *text,
                       size_t *text_pos) {
    TLV_REQUIRE(tlv);
    if (tlv->state != 0)
        return tlv->state;
    const char *n = name != nullptr ? name : "";
    ZV_ASSERT_ARG(text != nullptr);
    if (text == nullptr)
        return fail(tlv, EINVAL, "TLV Error (EINVAL) no text for type %s:%hx", n, hu(type));
    // An offset equal to the text's length is valid and writes an empty string. After a finished
    // text the offset is one past the terminator, so calling again with it fails; callers must
    // stop once the text is finished.
    size_t from = text_pos != nullptr ? *text_pos : 0;
    size_t whole = strlen(text);
    if (from > whole)
        return fail(tlv, EINVAL, "TLV Error (EINVAL) text position %zu past the text's end %zu",
                    from, whole);
    // n counts the terminator.
    size_t count = whole - from + 1;
    // planned is what one entry can hold at most; shown is the full remaining length, used only in
    // messages and capped to fit %u.
    uint32_t planned = static_cast<uint32_t>(std::min<size_t>(count, ZV_TLV_LEN_MAX));
    uint32_t shown = static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX));

    if (type > ZV_TLV_TYPE_MAX)
        return fail(tlv, ERANGE, "TLV Error (ERANGE) writing invalid type %s:%hx", n, hu(type));
    if (tlv->pos >= tlv->size)
        return fail(tlv, EBUFFER,
                    "TLV Error (EBUFFER) attempt to write type %s:%hx with len %u at past end of "
                    "buffer at offset %u/%u",
                    n, hu(type), shown, tlv->pos, tlv->size);
    uint32_t room = tlv->size - tlv->pos;
    // The least room is a header plus the closing zero byte: 4 + 1 for types above 127, 2 + 1 for
    // the rest. With just that much room a longer text stores only the zero byte and the text
    // offset does not move.
    if ((type > 127 && room < 5) || (type <= 127 && room <= 2))
        return fail(tlv, EBUFFER,
                    "TLV Error (EBUFFER) insufficient space to write type %s:%hx with len %u at "
                    "offset %u/%u",
                    n, hu(type), shown, tlv->pos, tlv->size);

    uint32_t hdr =
        (type > 127 || count > ZV_TLV_SHORT_LEN_MAX) ? ZV_TLV_LONG_HDR : ZV_TLV_SHORT_HDR;
    uint32_t v = planned;
    if (static_cast<uint64_t>(hdr) + planned > room) {
        // For a low type the long header pays off only from 258 bytes of room, where it carries
        // 258 - 4 = 254 value bytes. At 257 it would carry 253, no more than the short form, so
        // the value is held to 253 and 2 bytes stay free. This v must lead put_hdr to the same
        // header size as assumed here.
        if (type > 127 || room > 257)
            v = room - hdr;
        else
            v = std::min<uint32_t>(room - ZV_TLV_SHORT_HDR, ZV_TLV_SHORT_LEN_MAX);
    }
    // Compared with count, not planned: a text with 70001 bytes left is still unfinished after an
    // entry of 65531, even when the buffer had room for more.
    bool finished = v == count;
    put_hdr(tlv, type, v);
    // Copies one byte less than the value and adds the zero separately, so finished and cut texts
    // take the same path.
    memcpy(tlv->buf + tlv->pos, text + from, v - 1);
    tlv->buf[tlv->pos + v - 1] = 0;
    tlv->pos += v;
    // A cut value ends in a zero byte that stands for no text byte: the next
    // entry must start at the first byte not written, or one would be lost.
    if (text_pos != nullptr)
        *text_pos = from + (finished ? v : v - 1);
    return 0;
}

int zv_tlv_write_hdr(zv_tlv_t *tlv, uint32_t type, const char *name, uint32_t len) {
    TLV_REQUIRE(tlv);
    if (tlv->state != 0)
        return tlv->state;
    // Room for the whole declared value is checked now, which lets zv_tlv_append compare against
    // entry_end alone.
    int rc = check_write(tlv, type, name, len, true);
    if (rc != 0)
        return rc;
    put_hdr(tlv, type, len);
    tlv->entry_end = tlv->pos + len;
    tlv->type = static_cast<uint16_t>(type);
    // Only the pointer is kept, so the name must stay valid for as long as the record's type_name
    // may be read.
    tlv->type_name = name;
    tlv->state = EINPROGRESS;
    return 0;
}

int zv_tlv_append(zv_tlv_t *tlv, const void *bytes, uint32_t len) {
    TLV_REQUIRE(tlv);
    if (tlv->state == 0)
        return fail(tlv, EINVAL,
                    "TLV Error (EINVAL) attempt to append value with len %u without writing "
                    "header at offset %u/%u",
                    len, tlv->pos, tlv->size);
    if (tlv->state != EINPROGRESS)
        return tlv->state;
    // Tested before the pointer, so an empty piece may come with a null pointer, even when the
    // entry is already full.
    if (len == 0)
        return 0;
    ZV_ASSERT_ARG(bytes != nullptr);
    if (bytes == nullptr)
        return fail(tlv, EINVAL, "TLV Error (EINVAL) no bytes to append with len %u", len);
    // Comparing the remaining room with len avoids pos + len, which could wrap for a huge len. A
    // piece is copied whole or not at all.
    if (tlv->pos < tlv->entry_end && tlv->entry_end - tlv->pos >= len) {
        memcpy(tlv->buf + tlv->pos, bytes, len);
        tlv->pos += len;
        return 0;
    }
    if (tlv->pos < tlv->entry_end)
        return fail(tlv, EBUFFER,
                    "TLV Error (EBUFFER) insufficient space to append with len %hu at offset %u/%u",
                    hu(len), tlv->pos, tlv->entry_end);
    return fail(tlv, EBUFFER,
                "TLV Error (EBUFFER) attempt to append len %hu past end of buffer at offset %u/%u",
                hu(len), tlv->pos, tlv->entry_end);
}

int zv_tlv_write_end(zv_tlv_t *tlv) {
    TLV_REQUIRE(tlv);
    if (tlv->state == 0)
        return fail(tlv, EINVAL,
                    "TLV Error (EINVAL) Trying to close a tlv entry when not in progress.");
    // An earlier failure stays the result: closing must not make a lost
    // write look like success.
    if (tlv->state != EINPROGRESS)
        return tlv->state;
    // Append cannot pass entry_end, so a difference means missing bytes. The error is sticky; the
    // entry cannot be completed afterwards.
    if (tlv->pos != tlv->entry_end)
        return fail(tlv, EINVAL,
                    "TLV Error (ZV_EINVAL) Trying to close a tlv entry when haven't written "
                    "enough bytes.");
    tlv->state = 0;
    tlv->entry_end = 0;
    return 0;
}

int zv_tlv_peek(zv_tlv_t *tlv, uint16_t *type, uint16_t *len) {
    // Without a value pointer, an entry whose value runs past the buffer still reports its type
    // and length.
    return zv_tlv_peek2(tlv, type, len, nullptr);
}

int zv_tlv_peek2(zv_tlv_t *tlv, uint16_t *type, uint16_t *len, const uint8_t **value) {
    TLV_REQUIRE(tlv);
    if (tlv->state != 0)
        return tlv->state;
    Entry e;
    // Example: the bytes 05 0a 01 alone declare type 5 with 8 value bytes. Asked without value
    // this succeeds with length 8; asked with value it gives ERANGE and sets neither type nor len,
    // while zv_tlv_readp gives EINVAL.
    switch (decode(tlv, &e)) {
    case Hdr::end:
        return reached_end(tlv);
    case Hdr::short_hdr:
        return fail(
            tlv, EINVAL,
            "TLV Error (EINVAL) insufficient space to peek header of len %u at offset %u/%u", e.hdr,
            tlv->pos, tlv->size);
    case Hdr::bad_total:
        return bad_total(tlv, e);
    case Hdr::short_body:
        // A length alone may run ahead of the bytes at hand; a pointer to a
        // value that is not all there must not be handed out.
        if (value != nullptr) {
            *value = nullptr;
            return fail(tlv, ERANGE,
                        "TLV Error (ERANGE) insufficient space to peek body of len %hu at offset "
                        "%u/%u for type %hu",
                        e.len(), tlv->pos, tlv->size, e.type);
        }
        break;
    case Hdr::ok:
        break;
    }
    hand_out(tlv, e, type, len, value);
    return 0;
}

int zv_tlv_readp(zv_tlv_t *tlv, uint16_t *type, uint16_t *len, const uint8_t **value) {
    TLV_REQUIRE(tlv);
    if (tlv->state != 0)
        return tlv->state;
    Entry e;
    switch (decode(tlv, &e)) {
    case Hdr::end:
        return reached_end(tlv);
    case Hdr::short_hdr:
        return short_hdr(tlv, e);
    case Hdr::bad_total:
        return bad_total(tlv, e);
    case Hdr::short_body:
        return short_body(tlv, e);
    case Hdr::ok:
        break;
    }
    // Must run before the position moves, because the value pointer is computed from it.
    hand_out(tlv, e, type, len, value);
    tlv->pos += e.total;
    return 0;
}

int zv_tlv_read(zv_tlv_t *tlv, void *dst, uint32_t size) {
    TLV_REQUIRE(tlv);
    if (tlv->state != 0)
        return tlv->state;
    // zv_tlv_readp moves past the entry before the size can be compared, so the start is kept to
    // restore the position on refusal. The error is still sticky, so a caller unsure of the length
    // should peek first rather than try sizes.
    uint32_t start = tlv->pos;
    uint16_t type = 0;
    uint16_t len = 0;
    const uint8_t *value = nullptr;
    int rc = zv_tlv_readp(tlv, &type, &len, &value);
    if (rc != 0)
        return rc;
    // Only an exact fit is taken: a cut value would pass for a whole one.
    if (len != size) {
        tlv->pos = start;
        if (size > len)
            return fail(tlv, EINVAL,
                        "TLV Error (EINVAL) buffer supplied to large (%u>%hu) at offset %u/%u for "
                        "type %hu",
                        size, len, start, tlv->size, type);
        return fail(tlv, EINVAL,
                    "TLV Error (EINVAL) buffer supplied too small (%u<%hu) at offset %u/%u for "
                    "type %hu",
                    size, len, start, tlv->size, type);
    }
    ZV_ASSERT_ARG(dst != nullptr || size == 0);
    if (dst == nullptr && size != 0) {
        tlv->pos = start;
        return fail(tlv, EINVAL, "TLV Error (EINVAL) no destination for type %hu", type);
    }
    if (size != 0)
        memcpy(dst, value, size);
    return 0;
}

int zv_tlv_read_hdr(zv_tlv_t *tlv, uint16_t *type, uint16_t *len) {
    TLV_REQUIRE(tlv);
    // Unlike the other reads, which just return EINPROGRESS, this turns an open entry into a
    // sticky EINVAL.
    if (tlv->state == EINPROGRESS)
        return fail(tlv, EINVAL, "TLV Error (EINVAL) Double header read.");
    if (tlv->state != 0)
        return tlv->state;
    Entry e;
    switch (decode(tlv, &e)) {
    case Hdr::end:
        return reached_end(tlv);
    case Hdr::short_hdr:
        return fail(tlv, EINVAL, "TLV Error (EINVAL) Insufficient space in tlv to read header.");
    case Hdr::bad_total:
        return bad_total(tlv, e);
    case Hdr::short_body:
        return short_body(tlv, e);
    case Hdr::ok:
        break;
    }
    if (type != nullptr)
        *type = e.type;
    if (len != nullptr)
        *len = e.len();
    // Taken before the position moves, since total counts from the header's start. At offset 10
    // with a short header and total 6, entry_end is 16 and the position becomes 12. It is never 0
    // here, which zv_tlv_read_end relies on.
    tlv->entry_end = tlv->pos + e.total;
    tlv->pos += e.hdr;
    tlv->type = e.type;
    tlv->type_name = nullptr;
    tlv->state = EINPROGRESS;
    return 0;
}

int zv_tlv_extract(zv_tlv_t *tlv, void *dst, uint32_t len) {
    TLV_REQUIRE(tlv);
    // Writes the message directly instead of through fail, so the state stays as it was. After a
    // 4-byte value is taken, one more extract gives EEND, the next gives EINVAL, and
    // zv_tlv_read_end can still close the entry.
    if (tlv->state == 0 || tlv->state == EEND) {
        size_t pos = 0;
        zv_str_printf_to(tlv->msg, sizeof(tlv->msg), &pos,
                         "TLV Error (EINVAL) attempt to extract len %u without an open entry at "
                         "offset %u/%u",
                         len, tlv->pos, tlv->size);
        return EINVAL;
    }
    if (tlv->state != EINPROGRESS)
        return tlv->state;
    if (len == 0)
        return 0;
    // entry_end is kept along with EEND, so the closing call still knows where the entry ends.
    if (tlv->pos >= tlv->entry_end)
        return reached_end(tlv);
    uint32_t left = tlv->entry_end - tlv->pos;
    if (left < len)
        return fail(tlv, EINVAL,
                    "TLV Error (EINVAL) insufficient space to read value (%u>%u) at offset %u/%u",
                    len, left, tlv->pos, tlv->entry_end);
    ZV_ASSERT_ARG(dst != nullptr);
    if (dst == nullptr)
        return fail(tlv, EINVAL, "TLV Error (EINVAL) no destination to extract len %u", len);
    memcpy(dst, tlv->buf + tlv->pos, len);
    tlv->pos += len;
    return 0;
}

int zv_tlv_read_end(zv_tlv_t *tlv) {
    TLV_REQUIRE(tlv);
    if (tlv->state == 0)
        return fail(tlv, EINVAL,
                    "TLV Error (EINVAL) Trying to close a tlv entry when not in progress.");
    if (tlv->state != EINPROGRESS && tlv->state != EEND)
        return tlv->state;
    // EEND at the end of the buffer has no open entry to move to.
    if (tlv->entry_end != 0)
        tlv->pos = tlv->entry_end;
    tlv->entry_end = 0;
    tlv->state = 0;
    return 0;
}

int zv_tlv_skip(zv_tlv_t *tlv) {
    TLV_REQUIRE(tlv);
    if (tlv->state != 0)
        return tlv->state;
    Entry e;
    switch (decode(tlv, &e)) {
    case Hdr::end:
        return reached_end(tlv);
    case Hdr::short_hdr:
        return short_hdr(tlv, e);
    case Hdr::bad_total:
        return bad_total(tlv, e);
    case Hdr::short_body:
        return fail(tlv, EINVAL,
                    "TLV Error (EINVAL) insufficient space in tlv buffer to skip len %u at offset "
                    "%u/%u",
                    e.total, tlv->pos, tlv->size);
    case Hdr::ok:
        break;
    }
    // Decode has confirmed that the whole entry lies in the buffer, so the position can reach size
    // but not pass it.
    tlv->pos += e.total;
    return 0;
}

} // extern "C"

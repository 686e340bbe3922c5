/*
 * vrel_ds_vlf.cpp - the per-file metadata component (see vrel_ds_vlf.h).
 */
#include "vrel_ds_vlf.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "datasess_pdu.h"
#include "vrel_tlv.h"
#include "zv_endian.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_tlv.h"

namespace {

// Encodes and decodes the per-file component, a 4-byte header followed by inner entries of the
// same shape, and moves metadata collections between that component and files. Encoding appends
// the entry that the message type calls for, then the attributes that are set, and fills in the
// outer header last. Decoding checks the outer header, cuts out each inner entry, stores its value
// in the component or the attributes, and finally checks that link length and target agree. The
// component owns its heap values, and decoding frees the ones it replaces, so it must be zeroed
// before first use.
constexpr size_t kHdr = 4;

// The serialisation buffer comes from realloc, so its owner must return it with free and not with
// delete.
struct free_deleter {
    void operator()(void *p) const { free(p); }
};

/* Appends one long-header entry when it fits; logs and marks otherwise. */
void put(uint8_t *base, size_t space, size_t &used, uint32_t type, uint32_t len, const void *value,
         uint8_t &overflow) {
    // The new fill level is taken from the pointer the writer returns, so |base| + |used| is where
    // the next entry starts.
    uint8_t *end =
        tlv_append(base + used, static_cast<uint32_t>(space - used), type, len, value, &overflow);
    used = static_cast<size_t>(end - base);
}

// The value is turned into big-endian bytes first, so the entry does not depend on the host's byte
// order.
void put_u32(uint8_t *base, size_t space, size_t &used, uint32_t type, uint32_t v,
             uint8_t &overflow) {
    uint8_t b[4];
    zv_put_be32(b, v);
    put(base, space, used, type, 4, b, overflow);
}

void put_u64(uint8_t *base, size_t space, size_t &used, uint32_t type, uint64_t v,
             uint8_t &overflow) {
    uint8_t b[8];
    zv_put_be64(b, v);
    put(base, space, used, type, 8, b, overflow);
}

/*
 * TLV 272: the serialised collection. The buffer starts at 4 KiB and doubles
 * while it is too small, up to 64 KiB.
 */
void put_meta(const zvmeta_coll_t *meta, uint8_t *base, size_t space, size_t &used) {
    size_t cap = 4096;
    std::unique_ptr<uint8_t, free_deleter> buf;
    size_t n = 0;
    int rc = 0;
    for (;;) {
        // |buf| still owns the old block during the call. If realloc fails, that block is freed on
        // return; if it succeeds, the old pointer is stale, so it is released without a free
        // before the new one is adopted.
        uint8_t *p = static_cast<uint8_t *>(realloc(buf.get(), cap));
        if (p == nullptr) {
            zv_err("Failed to (re)allocate memory to serialize meta data");
            zv_err("Failed[%d] to serialize meta data", ENOMEM);
            return;
        }
        (void)buf.release();
        buf.reset(p);
        if (zv_dbg_level() >= 2)
            zv_dbg("%zu bytes (re)allocated for meta data serialization", cap);
        rc = zvmeta_serialize(buf.get(), cap, &n, 0, meta);
        // A capacity of 32768 still doubles to 65536; a buffer too small at 65536 ends the loop
        // with EBUFFER left in |rc|.
        if (rc != EBUFFER || cap > 32768)
            break;
        cap *= 2;
    }
    // The failure returns from here on, like the one above, leave |used| alone: the component is
    // still built, only without its metadata.
    if (rc == EBUFFER) {
        zv_err("Meta data exceeding %zu bytes - serialization aborted", cap);
        return;
    }
    if (rc != 0) {
        zv_err("Failed[%d] to serialize meta data", rc);
        return;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("Done serializing meta data of %zu bytes", n);
    if (n >= VREL_DS_VLF_META_MAX) {
        zv_err("Too much meta data(%zu) to fit into TLV buffer (max=%zu)", n,
               static_cast<size_t>(VREL_DS_VLF_META_MAX));
        return;
    }
    size_t left = space - used;
    // The header is tested first because |left| - 4 would wrap for a |left| of 3 and let any
    // length through.
    if (left < kHdr || n > left - kHdr) {
        zv_err("Not enough space left in TLV buffer(%zu) to accommodate serialized meta data(%zu)",
               left, n);
        return;
    }
    zv_dbg("Appending TLV of type %d and %zu bytes", VREL_DS_VLF_META, n);
    uint8_t overflow = 0;
    put(base, space, used, VREL_DS_VLF_META, static_cast<uint32_t>(n), buf.get(), overflow);
}

/* TLV 271 through the runtime's TLV writer (it cuts the text to what fits). */
void put_msg(const char *msg, uint8_t *base, size_t space, size_t &used) {
    zv_tlv_t tlv;
    zv_tlv_init(&tlv, base + used, static_cast<uint32_t>(space - used));
    size_t pos = 0;
    int rc = zv_tlv_writestr_to(&tlv, VREL_DS_VLF_MSG, "msg", msg, &pos);
    if (rc != 0) {
        zv_dbg("%s", tlv.msg);
        zv_err("TLV Error: %d", rc);
        return;
    }
    size_t len = strlen(msg);
    // A position that does not get past the text's length is taken as a cut message, which is
    // logged but still sent.
    if (pos <= len)
        zv_log("Err string truncated (%zu/%zu)", pos, len);
    // The writer's own position counts here, not the text's length, because the text may have been
    // cut.
    used += tlv.pos;
}

void put_ear(const vrel_ds_file_attr_t *attr, uint8_t *base, size_t space, size_t &used) {
    uint8_t built[VREL_DS_EAR_BUILT_MAX];
    const uint8_t *value = built;
    size_t n;
    // A record kept in its stored form is passed on byte for byte; only without one is it built
    // from the parsed fields.
    if (attr->ear_stored_len > 0) {
        value = attr->ear_stored;
        n = attr->ear_stored_len;
    } else {
        n = vrel_ds_vlf_ear_build_bound(attr, built);
    }
    if (n > VREL_DS_EAR_STORED_MAX || space - used < n + kHdr) {
        zv_err("Internal error: TLV length exceeded: T=%d L=%zu", VREL_DS_VLF_EAR, n);
        return;
    }
    uint8_t *p = base + used;
    p[0] = 0x80 | (VREL_DS_VLF_EAR >> 8);
    p[1] = VREL_DS_VLF_EAR & 0xff;
    // The header is written by hand because this type's length field counts the value alone and
    // has its top bit set, while the other entries count their header too. A value of 120 bytes
    // gives 0x8078 and takes 124 bytes in all.
    zv_put_be16(p + 2, static_cast<uint32_t>(0x8000u | n));
    memcpy(p + kHdr, value, n);
    used += n + kHdr;
}

// Only logs; refusing the entry is left to the caller's return value.
void malicious_skip(uint32_t type, const char *why) {
    zv_err("Refused DS VLF TLV %u (%s) - possible malicious attack", type, why);
}

/*
 * The fixed fields of an at-rest record and its key slots: the first at 24,
 * the others found by walking the sub-records' trailers back from the end.
 */
void parse_ear(const uint8_t *v, size_t n, vrel_ds_ear_record_t *ear) {
    // The caller has checked the minimum size, as these reads take no account of |n|. The size is
    // at 0, the nonce at 8, the slot at 24, the checksum at 72 and four 16-bit words from 104 to
    // 111.
    ear->plain_size = zv_get_be64(v);
    memcpy(ear->nonce, v + 8, 16);
    memcpy(ear->slot, v + 24, 48);
    memcpy(ear->csum, v + 72, 32);
    for (int i = 0; i < 4; i++)
        ear->words[i] = static_cast<uint16_t>(zv_get_be16(v + 104 + 2 * i));
    ear->slot_count = 0;
    ear->slot_off[ear->slot_count++] = VREL_DS_EAR_FIRST_SLOT;
    size_t end = n;
    // Each sub-record ends in an 8-byte trailer: two type bytes, a length with its top bit set,
    // and four marker bytes. The length covers the trailer too, so with |n| 300 and a last length
    // of 80 the sub-record starts at 220 and the next trailer is read at 212. Other types are
    // stepped over without taking a slot.
    while (end >= 8 && ear->slot_count < VREL_DS_EAR_SLOTS_MAX) {
        const uint8_t *t = v + end - 8;
        if (t[4] != 0xB1 || t[5] != 0x0B || t[6] != 0xB1 || t[7] != 0x0B)
            break;
        size_t rlen = zv_get_be16(t + 2) & 0x7FFFu;
        // A length of 0 would leave |end| in place, and one above |end| would point before the
        // record. The slots found so far are kept.
        if (rlen == 0 || rlen > end)
            break;
        size_t start = end - rlen;
        // Slots after the first are stored from the end of the record towards its start, so their
        // order is the reverse of their position.
        if (t[0] == 0x81 && t[1] == 0x07)
            ear->slot_off[ear->slot_count++] = static_cast<uint32_t>(start);
        end = start;
    }
    ear->bound = static_cast<uint32_t>(vrel_ds_vlf_ear_binding(v, n, ear->bind_id, ear->bind_mac));
}

// Stores one entry's value and returns 0, or -1 when it is refused or memory runs out. Entries for
// |comp| are handled first and do not need |attr|. An entry that comes twice replaces the earlier
// value.
int decode_inner(int server, int ear_flag, int msg_type, uint32_t type, const uint8_t *v, size_t n,
                 vrel_ds_vlf_comp_t *comp, vrel_ds_file_attr_t *attr) {
    // Fixed-width values must match exactly, and this is asked before the value is read, so a
    // short entry cannot cause a read into its neighbour.
    auto need = [&](size_t width) {
        if (n != width) {
            malicious_skip(type, "bad width");
            return false;
        }
        return true;
    };
    switch (type) {
    case VREL_DS_VLF_RAW: {
        // An empty value still gets one byte, because malloc(0) may return null and would then
        // look like a failure.
        uint8_t *p = static_cast<uint8_t *>(malloc(n ? n : 1));
        if (p == nullptr) {
            zv_err("Failed to allocate buffer of %zu bytes for TLV %u", n, type);
            return -1;
        }
        memcpy(p, v, n);
        // The old value is freed only once the new copy exists, so a failed allocation leaves the
        // earlier one in place.
        free(comp->raw);
        comp->raw = p;
        comp->raw_len = static_cast<uint32_t>(n);
        return 0;
    }
    case VREL_DS_VLF_MSG: {
        // The extra byte is for the terminator added below; the value itself need not carry one.
        char *p = static_cast<char *>(malloc(n + 1));
        if (p == nullptr) {
            zv_err("Failed to allocate buffer of %zu bytes for TLV %u", n + 1, type);
            return -1;
        }
        memcpy(p, v, n);
        p[n] = '\0';
        free(comp->msg);
        comp->msg = p;
        return 0;
    }
    case VREL_DS_VLF_U64A:
        if (!need(8))
            return -1;
        comp->u64a = zv_get_be64(v);
        return 0;
    case VREL_DS_VLF_U64B:
        if (!need(8))
            return -1;
        comp->u64b = zv_get_be64(v);
        return 0;
    case VREL_DS_VLF_META: {
        // Metadata is taken from a request only. In another message the entry is passed over
        // without an error.
        if (msg_type != DATASESS_REQ_PDU)
            return 0;
        if (n == 0) {
            zv_err("Zero-length TLV of type %d unexpected", static_cast<int>(type));
            return 0;
        }
        zvmeta_coll_t *coll = nullptr;
        int rc = zvmeta_deserialize(v, n, 0, &coll);
        if (rc == ENOMEM) {
            zv_err("Failed to allocate buffer of %zu bytes to deserialize meta data", n);
            return -1;
        }
        if (rc != 0) {
            zv_err("Failed[%d] to deserialize %zu bytes of meta data", rc, n);
            return -1;
        }
        zv_dbg("TLV of type %d and %zu bytes extracted", static_cast<int>(type), n);
        // The earlier collection goes only after the new one was read successfully, so a bad
        // second entry does not lose it.
        if (comp->meta != nullptr)
            zvmeta_coll_free(comp->meta);
        comp->meta = coll;
        return 0;
    }
    default:
        break;
    }
    // This comes before the null test on |attr|, so an unknown type is refused even when the
    // caller wants no attributes.
    if (type < VREL_DS_VLF_LINK_LEN || type > VREL_DS_VLF_CTIME) {
        zv_err("Unknown DS VLF TAG: %d - possible malicious attack", static_cast<int>(type));
        return -1;
    }
    if (attr == nullptr)
        return 0;
    switch (type) {
    case VREL_DS_VLF_LINK_LEN:
        if (!need(4))
            return -1;
        attr->link_len = zv_get_be32(v);
        if (attr->link_len > VREL_DS_LINK_MAX) {
            malicious_skip(type, "link target too long");
            // Zeroing the length also makes a target entry that follows be ignored.
            attr->link_len = 0;
            return -1;
        }
        return 0;
    case VREL_DS_VLF_LINK: {
        // The length has to come before the target; a target without an announced length is
        // dropped without an error.
        if (attr->link_len == 0)
            return 0;
        /* The value holds the target and its NUL; it must match the announced length. */
        size_t take = n < VREL_DS_LINK_MAX ? n : VREL_DS_LINK_MAX;
        memcpy(attr->link_target, v, take);
        attr->link_target[take] = '\0';
        // For an announced length of 5, the value is five characters and a NUL, so |n| is 6 and
        // strlen gives 5. A NUL further forward shortens the text and makes the comparison fail.
        if (strlen(attr->link_target) != attr->link_len) {
            malicious_skip(type, "link target length mismatch");
            attr->link_target[0] = '\0';
            attr->link_len = 0;
            return -1;
        }
        return 0;
    }
    case VREL_DS_VLF_EAR:
        if (n > VREL_DS_EAR_STORED_MAX) {
            malicious_skip(type, "at-rest record too long");
            return -1;
        }
        // A server without |ear_flag| keeps the record only as bytes; it does not parse it or ask
        // for the minimum size. In the other cases the fields are needed and parsed.
        if (!server || ear_flag) {
            if (n < VREL_DS_EAR_FIXED_SIZE) {
                malicious_skip(type, "at-rest record too short");
                return -1;
            }
            parse_ear(v, n, &attr->ear);
            /* The plain size replaces the file's size on a receiver that decrypts. */
            if (attr->ear.plain_size > static_cast<uint64_t>(INT64_MAX)) {
                malicious_skip(type, "plain size out of bound");
                // The record is already parsed at this point, so all of it is reset to leave no
                // half-accepted fields behind.
                attr->ear = vrel_ds_ear_record_t{};
                return -1;
            }
        }
        if (uint8_t *room = vrel_ds_ear_stored_room(attr); room != nullptr) {
            memcpy(room, v, n);
        } else {
            zv_err("Failed to allocate room for an at-rest record of %zu bytes", n);
            return -1;
        }
        // The length and |present| are set only after the bytes are in place, since put_ear takes
        // a length above 0 as leave to send them.
        attr->ear_stored_len = static_cast<uint32_t>(n);
        attr->ear.present = 1;
        return 0;
    case VREL_DS_VLF_RANGE_FIRST:
        if (!need(8))
            return -1;
        // Either bound alone marks the item as a range.
        attr->range_first = zv_get_be64(v);
        attr->range = 1;
        return 0;
    case VREL_DS_VLF_RANGE_LAST:
        if (!need(8))
            return -1;
        attr->range_last = zv_get_be64(v);
        attr->range = 1;
        return 0;
    case VREL_DS_VLF_OPTION:
        if (!need(4))
            return -1;
        attr->option = zv_get_be32(v);
        return 0;
    case VREL_DS_VLF_UID:
        if (!need(4))
            return -1;
        attr->uid = zv_get_be32(v);
        return 0;
    case VREL_DS_VLF_GID:
        if (!need(4))
            return -1;
        attr->gid = zv_get_be32(v);
        return 0;
    case VREL_DS_VLF_MODE:
        if (!need(4))
            return -1;
        attr->mode = zv_get_be32(v);
        return 0;
    case VREL_DS_VLF_ATIME:
        if (!need(8))
            return -1;
        attr->atime = zv_get_be64(v);
        return 0;
    default: /* VREL_DS_VLF_CTIME */
        if (!need(8))
            return -1;
        attr->ctime = zv_get_be64(v);
        return 0;
    }
}

/*
 * Reads the inner entries from |p| to |end|: 0, or -1 when one was refused
 * (the walk goes on) or the walk had to stop.
 */
int walk_inner(int server, int ear, int msg_type, const uint8_t *p, const uint8_t *end,
               vrel_ds_vlf_comp_t *comp, vrel_ds_file_attr_t *attr) {
    int result = 0;
    while (p < end) {
        size_t left = static_cast<size_t>(end - p);
        // An entry needs its 4-byte header and the long-form bit. When either is lacking the start
        // of the next entry is unknown, so the walk ends here instead of going on.
        if (left < kHdr || (p[0] & 0x80) == 0) {
            zv_err("Error parsing DS VLF TLV (%zu bytes left) - possible malicious attack", left);
            return -1;
        }
        // The top bit is the form flag and the other 15 bits are the type: bytes 0x81 0x10 give
        // 0x110, which is 272.
        uint32_t t = (static_cast<uint32_t>(p[0] & 0x7F) << 8) | p[1];
        size_t vlen;
        // Two length rules meet here. An at-rest record's field counts its value alone, so 0x8078
        // means 120 bytes; the others count their header, so a 32-bit value has a field of 8 and 4
        // bytes are left.
        if (t == VREL_DS_VLF_EAR) {
            vlen = zv_get_be16(p + 2) & 0x7FFFu;
        } else {
            size_t tl = zv_get_be16(p + 2);
            if (tl < kHdr) {
                zv_err("Error parsing DS VLF TLV (bad length) T=%u L=%zu - possible malicious "
                       "attack",
                       t, tl);
                return -1;
            }
            vlen = tl - kHdr;
        }
        // |left| is at least 4 after the test above, so the subtraction cannot wrap.
        if (vlen > left - kHdr) {
            zv_err("DS VLF TLV %u runs past its component, L=%zu left=%zu - possible malicious "
                   "attack",
                   t, vlen, left - kHdr);
            return -1;
        }
        // A refused value is only remembered. Its length was sound, so the entries after it can
        // still be read.
        if (decode_inner(server, ear, msg_type, t, p + kHdr, vlen, comp, attr) != 0)
            result = -1;
        p += kHdr + vlen;
    }
    return result;
}

/*
 * A link is its length and its target together: a length whose target never
 * came, was refused or has another length leaves neither behind, so that no
 * reader meets a length without its text. 0, or -1 when they were cleared.
 */
int settle_link(vrel_ds_file_attr_t *attr) {
    // The search is bounded by the array, so a missing terminator cannot run it past the end. No
    // link at all passes as 0 equal to 0; a length of 5 with an empty target does not.
    if (attr == nullptr || strnlen(attr->link_target, sizeof(attr->link_target)) == attr->link_len)
        return 0;
    malicious_skip(VREL_DS_VLF_LINK_LEN, "link length without its target");
    attr->link_target[0] = '\0';
    attr->link_len = 0;
    return -1;
}

} // namespace

// Writes the fixed record into |out|, which must hold VREL_DS_EAR_RECORD_SIZE bytes, and returns
// that size, or 0 for a null argument.
size_t vrel_ds_vlf_ear_build(const vrel_ds_file_attr_t *attr, uint8_t *out) {
    if (attr == nullptr || out == nullptr)
        return 0;
    const vrel_ds_ear_record_t *e = &attr->ear;
    memset(out, 0, VREL_DS_EAR_RECORD_SIZE);
    zv_put_be64(out, e->plain_size);
    memcpy(out + 8, e->nonce, 16);
    memcpy(out + 24, e->slot, 48);
    // The checksum and the two words below come from the file's attributes, not from the |csum|
    // and |words| that parse_ear filled.
    memcpy(out + 72, attr->resume_csum, 32);
    zv_put_be16(out + 104, attr->csum_a);
    zv_put_be16(out + 106, attr->csum_b);
    zv_put_be16(out + 108, 1);
    zv_put_be16(out + 110, 1);
    // The trailer takes the last eight bytes, at 112 to 119, so that a reader starting from the
    // end can find where the record begins.
    out[112] = 0x80 | (VREL_DS_VLF_EAR >> 8);
    out[113] = VREL_DS_VLF_EAR & 0xff;
    zv_put_be16(out + 114, 0x8000u | VREL_DS_EAR_RECORD_SIZE);
    out[116] = 0xB1;
    out[117] = 0x0B;
    out[118] = 0xB1;
    out[119] = 0x0B;
    return VREL_DS_EAR_RECORD_SIZE;
}

// Adds the binding sub-record behind the fixed record when |bound| is set, so |out| needs room for
// both. The result is the total length.
size_t vrel_ds_vlf_ear_build_bound(const vrel_ds_file_attr_t *attr, uint8_t *out) {
    size_t n = vrel_ds_vlf_ear_build(attr, out);
    // The zero test must stay first: it covers a null |attr|, which the second test would
    // dereference.
    if (n == 0 || !attr->ear.bound)
        return n;
    uint8_t *b = out + n;
    memcpy(b, attr->ear.bind_id, VREL_DS_EAR_BIND_ID_SIZE);
    memcpy(b + VREL_DS_EAR_BIND_ID_SIZE, attr->ear.bind_mac, VREL_DS_EAR_BIND_MAC_SIZE);
    uint8_t *t = b + VREL_DS_EAR_BIND_SIZE - 8;
    t[0] = 0x81;
    t[1] = 0x08;
    // The length counts identifier, code and trailer together, so stepping back by it from the end
    // lands on the identifier.
    zv_put_be16(t + 2, 0x8000u | VREL_DS_EAR_BIND_SIZE);
    t[4] = 0xB1;
    t[5] = 0x0B;
    t[6] = 0xB1;
    t[7] = 0x0B;
    return n + VREL_DS_EAR_BIND_SIZE;
}

// Walks back over the trailers and returns 1 when a binding is found, otherwise 0. |id| and |mac|
// may each be null and are written only on success.
int vrel_ds_vlf_ear_binding(const uint8_t *rec, size_t len, uint8_t *id, uint8_t *mac) {
    if (rec == nullptr)
        return 0;
    size_t end = len;
    while (end >= 8) {
        const uint8_t *t = rec + end - 8;
        if (t[4] != 0xB1 || t[5] != 0x0B || t[6] != 0xB1 || t[7] != 0x0B)
            return 0;
        const size_t rlen = zv_get_be16(t + 2) & 0x7FFFu;
        // A sub-record cannot be shorter than its own 8-byte trailer, nor longer than the bytes
        // before |end|.
        if (rlen < 8 || rlen > end)
            return 0;
        // |end| moves to the start of the sub-record before its type is tested, so the copies
        // below read from its first byte.
        end -= rlen;
        if (t[0] == 0x81 && t[1] == 0x08 && rlen == VREL_DS_EAR_BIND_SIZE) {
            if (id != nullptr)
                memcpy(id, rec + end, VREL_DS_EAR_BIND_ID_SIZE);
            if (mac != nullptr)
                memcpy(mac, rec + end + VREL_DS_EAR_BIND_ID_SIZE, VREL_DS_EAR_BIND_MAC_SIZE);
            return 1;
        }
        // The record itself: nothing of the chain lies before it.
        if (t[0] == 0x81 && t[1] == 0x06)
            return 0;
    }
    return 0;
}

// Writes the component to |out| and returns 0 with the total length in |*out_len|, or -1 with 0
// there. An entry left out for lack of room does not make the call fail.
int enc_vrel_ds_vlf_comp(int msg_type, uint8_t *out, size_t size, vrel_ds_vlf_comp_t *comp,
                         const vrel_ds_file_attr_t *attr, size_t *out_len) try {
    if (out_len != nullptr)
        *out_len = 0;
    if (out == nullptr || comp == nullptr || out_len == nullptr || size < kHdr)
        return -1;
    // The outer length field has 16 bits, so a larger buffer is used only up to what that field
    // can state.
    if (size > 0xFFFF)
        size = 0xFFFF;
    // Room for the outer header is kept free, as its length is known only after the last entry.
    uint8_t *base = out + kHdr;
    size_t space = size - kHdr;
    size_t used = 0;
    uint8_t overflow = 0;

    // At most one of these two leads the component: metadata in a request, the message text in a
    // notification.
    if (msg_type == DATASESS_REQ_PDU && comp->meta != nullptr && !zv_hash_table_empty(comp->meta))
        put_meta(comp->meta, base, space, used);
    else if (msg_type == DATASESS_DS_NOTFN_PDU && comp->msg != nullptr)
        put_msg(comp->msg, base, space, used);

    if (attr != nullptr) {
        if ((attr->item_flags & VREL_DS_ITEM_LINK) && attr->link_target[0] != '\0') {
            size_t n = strnlen(attr->link_target, VREL_DS_LINK_MAX);
            /* Both entries or neither: a length without its target helps nobody. */
            if (space - used >= 8 + kHdr + n + 1) {
                // The length goes out first because the decoder ignores a target that comes before
                // it. For a target of 5 characters the test above asks for 8 bytes for this entry
                // and 4 + 5 + 1 for the next, 18 in all.
                put_u32(base, space, used, VREL_DS_VLF_LINK_LEN, static_cast<uint32_t>(n),
                        overflow);
                uint8_t term = 0;
                // Only the header is written by this call, so the text and its NUL are copied
                // behind it and |used| is moved on by hand.
                uint8_t *p = tl_append(base + used, static_cast<uint32_t>(space - used),
                                       VREL_DS_VLF_LINK, static_cast<uint32_t>(n + 1), &overflow);
                memcpy(p, attr->link_target, n);
                memcpy(p + n, &term, 1);
                used = static_cast<size_t>(p - base) + n + 1;
            } else {
                zv_err("Internal error: TLV length exceeded: T=%d L=%zu", VREL_DS_VLF_LINK, n + 1);
            }
        }
        if (attr->ear.present)
            put_ear(attr, base, space, used);
        if (attr->range) {
            put_u64(base, space, used, VREL_DS_VLF_RANGE_FIRST, attr->range_first, overflow);
            put_u64(base, space, used, VREL_DS_VLF_RANGE_LAST, attr->range_last, overflow);
        }
        // An option of 0 is not sent even when its flag is set.
        if ((attr->attr_flags & VREL_DS_ATTR_OPTION) && attr->option != 0)
            put_u32(base, space, used, VREL_DS_VLF_OPTION, attr->option, overflow);
        // One flag covers user and group, so both entries are written under it.
        if (attr->attr_flags & VREL_DS_ATTR_OWNER) {
            put_u32(base, space, used, VREL_DS_VLF_UID, attr->uid, overflow);
            put_u32(base, space, used, VREL_DS_VLF_GID, attr->gid, overflow);
        }
        if (attr->attr_flags & VREL_DS_ATTR_MODE)
            put_u32(base, space, used, VREL_DS_VLF_MODE, attr->mode, overflow);
        if (attr->attr_flags & VREL_DS_ATTR_ATIME)
            put_u64(base, space, used, VREL_DS_VLF_ATIME, attr->atime, overflow);
        if (attr->attr_flags & VREL_DS_ATTR_CTIME)
            put_u64(base, space, used, VREL_DS_VLF_CTIME, attr->ctime, overflow);
    }

    out[0] = 0x80 | (VREL_DS_VLF_COMP >> 8);
    out[1] = VREL_DS_VLF_COMP & 0xff;
    // The field on the wire counts the outer header and |comp|->len does not: a component without
    // entries has 4 here and 0 there.
    zv_put_be16(out + 2, static_cast<uint32_t>(used + kHdr));
    comp->type = VREL_DS_VLF_COMP;
    comp->len = static_cast<uint16_t>(used);
    *out_len = used + kHdr;
    return 0;
} catch (...) {
    // No exception leaves the function; the caller sees -1 instead.
    zv::exception_code(__func__);
    return -1;
}

// Reads one component. A result of -1 does not mean that nothing was stored: entries accepted
// before or after a refused one stay in |comp| and |attr|. |*out_len| is the length the header
// announces, set before it is checked, so it can be larger than |len|.
int dec_vrel_ds_vlf_comp(int server, int ear, int msg_type, const uint8_t *buf, size_t len,
                         vrel_ds_vlf_comp_t *comp, vrel_ds_file_attr_t *attr, size_t *out_len) try {
    if (out_len != nullptr)
        *out_len = 0;
    if (buf == nullptr || comp == nullptr || out_len == nullptr)
        return -1;
    // The length is tested first, so an empty buffer is refused without reading its first byte.
    if (len < kHdr || (buf[0] & 0x80) == 0) {
        zv_err("Unknown vrel ds tag %u", len == 0 ? 0u : static_cast<unsigned>(buf[0]));
        return -1;
    }
    uint32_t type = (static_cast<uint32_t>(buf[0] & 0x7F) << 8) | buf[1];
    size_t total = zv_get_be16(buf + 2);
    *out_len = total;
    if (type != VREL_DS_VLF_COMP) {
        zv_err("Unknown vrel ds tag %u", type);
        return -1;
    }
    int result = 0;
    if (total < kHdr || total > len) {
        zv_err("DS VLF component of %zu bytes runs past its %zu - possible malicious attack", total,
               len);
        result = -1;
        // The length is brought within the buffer so that the readable entries are still taken,
        // though the result stays -1. An announced 200 with |len| 150 is read up to 150; an
        // announced 2 becomes 4, which leaves nothing to walk.
        total = total < kHdr ? kHdr : len;
    }
    comp->type = VREL_DS_VLF_COMP;
    comp->len = static_cast<uint16_t>(total - kHdr);

    const uint8_t *p = buf + kHdr;
    const uint8_t *end = buf + total;
    if (walk_inner(server, ear, msg_type, p, end, comp, attr) != 0)
        result = -1;
    // This has to wait for the whole walk, since length and target are separate entries and either
    // may be absent.
    if (settle_link(attr) != 0)
        result = -1;
    return result;
} catch (...) {
    zv::exception_code(__func__);
    return -1;
}

void vrel_ds_vlf_comp_clear(vrel_ds_vlf_comp_t *comp) {
    if (comp == nullptr)
        return;
    free(comp->raw);
    free(comp->msg);
    if (comp->meta != nullptr)
        zvmeta_coll_free(comp->meta);
    // With the pointers back at null, the component can be used again or cleared a second time.
    memset(comp, 0, sizeof(*comp));
}

// Allocates the room on first need and at the maximum size, so a later, longer record fits without
// another allocation. |attr| owns it and must not be null here; the result is null when memory
// runs out.
uint8_t *vrel_ds_ear_stored_room(vrel_ds_file_attr_t *attr) {
    if (attr->ear_stored == nullptr)
        attr->ear_stored = static_cast<uint8_t *>(calloc(1, VREL_DS_EAR_STORED_MAX));
    return attr->ear_stored;
}

void vrel_ds_ear_stored_release(vrel_ds_file_attr_t *attr) {
    if (attr == nullptr)
        return;
    free(attr->ear_stored);
    attr->ear_stored = nullptr;
    // A length of 0 makes put_ear build the record from its fields and not read the released
    // bytes.
    attr->ear_stored_len = 0;
}

// Drops the collection alone; the raw value and the message stay.
void vrel_ds_vlf_meta_clear(vrel_ds_vlf_comp_t *comp) {
    if (comp == nullptr || comp->meta == nullptr)
        return;
    zvmeta_coll_free(comp->meta);
    comp->meta = nullptr;
}

// Returns 1 only when |comp| ends up with a non-empty collection. The earlier one is dropped
// before the read, so after a failure |comp| holds none.
int vrel_ds_vlf_meta_load(vrel_ds_vlf_comp_t *comp, const char *path) {
    if (comp == nullptr || path == nullptr || path[0] == '\0')
        return 0;
    vrel_ds_vlf_meta_clear(comp);
    zvmeta_coll_t *coll = nullptr;
    int rc = zvmeta_read(path, 0, &coll);
    if (rc != 0) {
        // EUNIMPL is not logged as an error, but the result is 0 all the same.
        if (rc != EUNIMPL)
            zv_err("Failed[%d] to load meta data of '%s'", rc, path);
        return 0;
    }
    // An empty collection is freed and counts as none.
    if (coll == nullptr || zv_hash_table_empty(coll)) {
        zv_dbg("No meta data loaded of '%s'", path);
        zvmeta_coll_free(coll);
        return 0;
    }
    // From here |comp| owns the collection and its clear functions free it.
    comp->meta = coll;
    zv_dbg("Meta data of '%s' loaded", path);
    return 1;
}

// Same rules as the load above, but the collection is read from a metafile.
int vrel_ds_vlf_metafile_load(vrel_ds_vlf_comp_t *comp, const char *path) {
    if (comp == nullptr || path == nullptr || path[0] == '\0')
        return 0;
    vrel_ds_vlf_meta_clear(comp);
    zvmeta_coll_t *coll = nullptr;
    int rc = zvmeta_read_metafile(path, nullptr, 0, &coll);
    if (rc != 0) {
        // A metafile that does not exist is not logged as an error.
        if (rc != ENOENT)
            zv_err("Failed[%d] to load matafile of '%s'", rc, path);
        return 0;
    }
    if (coll == nullptr || zv_hash_table_empty(coll)) {
        zv_dbg("Nothing loaded from metafile of '%s'", path);
        zvmeta_coll_free(coll);
        return 0;
    }
    comp->meta = coll;
    zv_dbg("Meta data of '%s' loaded from file", path);
    return 1;
}

// Returns 1 when written. A 0 stands both for nothing to save and for a failed write, which only
// the log tells apart. |comp| keeps its collection, so it can be saved in the other form as well.
int vrel_ds_vlf_meta_save(vrel_ds_vlf_comp_t *comp, const char *path) {
    if (comp == nullptr || comp->meta == nullptr || path == nullptr || path[0] == '\0')
        return 0;
    int rc = zvmeta_write(path, 0, comp->meta);
    if (rc != 0) {
        zv_err("Failed[%d] to save meta data of '%s'", rc, path);
        return 0;
    }
    zv_dbg("Meta data of '%s' saved", path);
    return 1;
}

int vrel_ds_vlf_metafile_save(vrel_ds_vlf_comp_t *comp, const char *path) {
    if (comp == nullptr || comp->meta == nullptr || path == nullptr || path[0] == '\0')
        return 0;
    int rc = zvmeta_write_metafile(path, nullptr, 0, comp->meta);
    if (rc != 0) {
        zv_err("Failed[%d] to save metafile of '%s'", rc, path);
        return 0;
    }
    zv_dbg("Meta data of '%s' saved to file", path);
    return 1;
}

// Writes through an open descriptor, which stays the caller's to close. |shown| may be null for
// the log lines, where an empty text replaces it.
int vrel_ds_vlf_meta_save_fd(vrel_ds_vlf_comp_t *comp, int fd, const char *shown) {
    if (comp == nullptr || comp->meta == nullptr || fd < 0)
        return 0;
    int rc = zvmeta_write_fd(fd, shown, 0, comp->meta);
    if (rc != 0) {
        zv_err("Failed[%d] to save meta data of '%s'", rc, shown != nullptr ? shown : "");
        return 0;
    }
    zv_dbg("Meta data of '%s' saved", shown != nullptr ? shown : "");
    return 1;
}

// Takes the name together with an open directory instead of a whole path. Log lines use |shown|,
// or |name| when that is null.
int vrel_ds_vlf_metafile_save_at(vrel_ds_vlf_comp_t *comp, int dir_fd, const char *name,
                                 const char *shown) {
    if (comp == nullptr || comp->meta == nullptr || dir_fd < 0 || name == nullptr ||
        name[0] == '\0')
        return 0;
    int rc = zvmeta_write_metafile_at(dir_fd, name, 0, comp->meta);
    if (rc != 0) {
        zv_err("Failed[%d] to save metafile of '%s'", rc, shown != nullptr ? shown : name);
        return 0;
    }
    zv_dbg("Meta data of '%s' saved to file", shown != nullptr ? shown : name);
    return 1;
}

// Finds out by loading everything into a scratch component and freeing it again, so it costs a
// full read. An empty collection and a failed read both answer 0.
int vrel_ds_vlf_meta_exists(const char *path) {
    vrel_ds_vlf_comp_t scratch = {};
    int found = vrel_ds_vlf_meta_load(&scratch, path);
    vrel_ds_vlf_comp_clear(&scratch);
    return found;
}

int vrel_ds_vlf_metafile_exists(const char *path) {
    // Zeroed because both the load and the clear free whatever the pointers hold.
    vrel_ds_vlf_comp_t scratch = {};
    int found = vrel_ds_vlf_metafile_load(&scratch, path);
    vrel_ds_vlf_comp_clear(&scratch);
    return found;
}

/*
 * datasess_pdu.cpp - data-session messages (see datasess_pdu.h).
 */
#include "datasess_pdu.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "vrel_conf.h"
#include "vrel_ds_item.h"
#include "vrel_session_types.h"
#include "zv_endian.h"
#include "zv_except.h"
#include "zv_log.h"

namespace {

// The header is a type byte, a subtype byte and a 16-bit big-endian total length. The body
// functions get a pointer behind it, so their offsets start at 0 there.
constexpr size_t kHdr = DATASESS_HDR_SIZE;
/* Request body offsets (message offset - 4). */
constexpr size_t kReqFixed = 100;  /* up to the name length (no extension) */
// 8 bytes of sequence number plus 20 bytes of file id. They are on the wire just when req_flags
// has DATASESS_REQ_F_EXT, and they push the name length from offset 100 to 128.
constexpr size_t kReqExt = 28;     /* sequence number and file id */
// Clearing starts at body offset 12, so it reaches 12 + 12312 = 12324 bytes. DATASESS_REQ_ENC_MIN,
// the sole capacity check before it, must not drop below that.
constexpr size_t kReqZero = 12312; /* bytes the encoder clears behind the three words */
// Four 32-bit words (16 bytes) and the 16-bit text length.
constexpr size_t kRspFixed = 18;   /* up to the text */
// 4 bytes of delay plus 4 x 8 bytes of block numbers. The tail follows the text, so its offsets
// shift with the text length.
constexpr size_t kRspTail = 36;    /* delay and four block numbers */
// Used when there is no option set or when its timeout is not positive.
constexpr int32_t kDefaultTimeoutMs = 30000;

// RMV lies inside the numeric range and has a name in datasess_pdutype2str, but enc_datasess_pdu
// has no encoder for it, so it is cut out here.
bool known_type(int type) {
    return type >= DATASESS_REQ_PDU && type <= DATASESS_DS_NOTFN_PDU && type != DATASESS_RMV_PDU;
}

/* Copies at most 128 bytes of a peer text and terminates it; the bytes kept. */
size_t copy_text(char *dst, const uint8_t *src, size_t n) {
    // |dst| needs DATASESS_TEXT_MAX + 1 bytes because the terminator comes on top. A longer text
    // is cut without an error, so callers store the returned count, not the length from the wire,
    // as the length of their copy.
    size_t take = n < DATASESS_TEXT_MAX ? n : DATASESS_TEXT_MAX;
    memcpy(dst, src, take);
    dst[take] = '\0';
    return take;
}

/* A reader over a body that refuses to look past its end. */
struct reader {
    // |p| and |left| move together: p + left stays the end of the body. A decoder gets its
    // consumed count from this as len - left.
    const uint8_t *p;
    size_t left;
    // Sticky: once cleared it is not set again. Decoders can therefore chain all their reads and
    // test it once before they use a pointer from bytes().
    bool ok = true;

    // Compares |n| with what is left instead of forming p + n, so a huge 32-bit length from the
    // peer cannot overflow a pointer. After one failure even a read that would fit is refused,
    // which keeps later fields from being read at the wrong place.
    bool need(size_t n) {
        if (!ok || left < n)
            ok = false;
        return ok;
    }
    /* The next |n| bytes as a big-endian number (0 past the end). */
    uint64_t take(size_t n) {
        // A failed read moves nothing and gives 0. A length field read past the end thus becomes
        // 0, and the bytes() call that follows fails as well because |ok| is already false.
        if (!need(n))
            return 0;
        uint64_t v = 0;
        // The most significant byte comes first: 0x01 0x02 gives (1 << 8) | 2 = 258. |n| must be
        // at most 8, or the leading bytes are shifted out of |v|.
        for (size_t i = 0; i < n; i++)
            v = (v << 8) | p[i];
        p += n;
        left -= n;
        return v;
    }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    uint64_t u64() { return take(8); }
    // Returns a pointer into the message itself, not a copy, so it lives as long as the caller's
    // body buffer. NULL past the end; a zero length within the body gives the current position.
    const uint8_t *bytes(size_t n) {
        if (!need(n))
            return nullptr;
        const uint8_t *v = p;
        p += n;
        left -= n;
        return v;
    }
};

int session_timeout_ms() {
    // The set is acquired for this one read and released in the same branch, so no path leaves
    // with it held. The setting is looked up again for each send.
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    int32_t ms = kDefaultTimeoutMs;
    if (uos != nullptr) {
        // Seconds become milliseconds: 45 gives 45000. Zero or less keeps the default rather than
        // meaning no wait or an endless one.
        if (uos->session_timeout_sec > 0)
            ms = static_cast<int32_t>(uos->session_timeout_sec) * 1000;
        conf_uos_release(uos);
    }
    return ms;
}

} // namespace

/* ---- Names ---------------------------------------------------------------- */

const char *datasess_pdutype2str(int type) {
    // Indexed by type - DATASESS_REQ_PDU, so the entries must follow the numeric order of the
    // types without a gap, RMV included.
    static const char *const names[] = {"DATASESS_REQ_PDU",         "DATASESS_RSP_PDU",
                                        "DATASESS_DSERR_NOTFN_PDU", "DATASESS_SESSERR_NOTFN_PDU",
                                        "DATASESS_ADD_PDU",         "DATASESS_RMV_PDU",
                                        "DATASESS_FIN_PDU",         "DATASESS_DS_NOTFN_PDU"};
    if (type < DATASESS_REQ_PDU || type > DATASESS_DS_NOTFN_PDU)
        return nullptr;
    return names[type - DATASESS_REQ_PDU];
}

const char *datasess_resp_result2str(uint32_t result) {
    // Indexed directly by the result from the wire. The table in datasess_resp_result2vrelerrno
    // runs parallel to it, so a new result has to go into both at the same position.
    static const char *const names[] = {"VREL_DATASESS_RESP_UNKNOWN",
                                        "VREL_DATASESS_RESP_ERROR_OTHER",
                                        "VREL_DATASESS_RESP_ERROR_EACCES",
                                        "VREL_DATASESS_RESP_ERROR_EEXIST",
                                        "VREL_DATASESS_RESP_ERROR_ZEVX",
                                        "VREL_DATASESS_RESP_NO_XFER",
                                        "VREL_DATASESS_RESP_NEED_XFER",
                                        "VREL_DATASESS_RESP_ERROR_FILEPASS",
                                        "VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH"};
    // |result| is unsigned, so the upper bound is the whole range check. Callers must expect NULL
    // for a value beyond the table; show_pdu_dsrsp prints "?" then.
    return result < sizeof(names) / sizeof(names[0]) ? names[result] : nullptr;
}

int datasess_resp_result2vrelerrno(uint32_t result) {
    // Entries 5 and 6 are NO_XFER and NEED_XFER, which are normal outcomes and therefore map to 0.
    // A result beyond the table gives 0 too, so 0 alone does not prove that the result was a known
    // one.
    static const int codes[] = {VREL_E_XFER_RESPONSE_UNKNOWN,
                                VREL_E_XFER_RESPONSE_OTHER,
                                VREL_E_PERMISSION,
                                VREL_E_FILE_EXISTS,
                                VREL_E_RESUME_FILE,
                                0,
                                0,
                                VREL_E_BAD_PASSPHRASE,
                                VREL_E_UNSUPPORTED_CHARS};
    return result < sizeof(codes) / sizeof(codes[0]) ? codes[result] : 0;
}

const char *datasess_errcode2str(int code) {
    static const char *const msg_errs[] = {"VREL_ERR_VERSION_MISMATCH", "VREL_ERR_INVALID_TYPE",
                                           "VREL_ERR_MSG_TOO_BIG", "VREL_ERR_MSG_TOO_SMALL",
                                           "VREL_ERR_OUT_OF_BOUND"};
    static const char *const item_errs[] = {"VREL_ERR_NOMEM",
                                            "VREL_ERR_SYS_NORESOURCE",
                                            "VREL_ERR_FILENAME_TOO_BIG",
                                            "VREL_ERR_DIR_OPEN_FAILED",
                                            "VREL_ERR_FILE_OPEN_FAILED",
                                            "VREL_ERR_FILE_STAT_FAILED",
                                            "VREL_ERR_FILE_EACCES",
                                            "VREL_ERR_FILE_EEXIST",
                                            "VREL_ERR_FILE_OTHER",
                                            "VREL_ERR_FILE_NOT_REGULAR",
                                            "VREL_ERR_INVALID_OBJECT_TYPE",
                                            "VREL_ERR_READLINK_FAILED",
                                            "VREL_ERR_FILE_LSTAT_FAILED",
                                            "VREL_ERR_FILE_SYMLINK_NOT",
                                            "VREL_ERR_FILE_CREATE_SYMLINK_FAILED",
                                            "VREL_ERR_FILEPASS",
                                            "VREL_ERR_NOTDIR",
                                            "VREL_ERR_ILLEGAL_PATH_CHARS",
                                            "VREL_ERR_SESS_TIMEOUT",
                                            "VREL_ERR_SESS_STATS",
                                            "VREL_ERR_SESS_TRANSFER"};
    // Codes count downwards from -1001, so the subtraction turns them into an index: -1003 gives
    // 2, VREL_ERR_MSG_TOO_BIG. The bounds must match the five entries.
    if (code <= -1001 && code >= -1005)
        return msg_errs[-1001 - code];
    // Same scheme for the 21 item errors: -2007 gives index 6, VREL_ERR_FILE_EACCES.
    if (code <= -2001 && code >= -2021)
        return item_errs[-2001 - code];
    // Codes outside both ranges are taken as general error numbers.
    return vrel_errno2str(code);
}

const char *datasess_sesserr_reas2str(uint32_t reason) {
    static const char *const names[] = {"VREL_CLOSE_NORMAL",  "VREL_CLOSE_ABNORMAL",
                                        "VREL_ABORT_UNKNOWN", "VREL_ABORT_LOCAL",
                                        "VREL_ABORT_BY_PEER", "VREL_ABORT_BY_APP"};
    // Unlike the type and result names this does not give NULL, so the text can go straight into a
    // "%s".
    return reason < sizeof(names) / sizeof(names[0]) ? names[reason] : "Other";
}

/* ---- Headers ---------------------------------------------------------------- */

int enc_generic_pdu_hdr(uint8_t *hdr, size_t capacity, int type, size_t body_len, size_t *out_len,
                        vrel_error_t *err) {
    // The type is tested before the buffer, so an unknown type is reported as such even when the
    // buffer is too small as well.
    if (!known_type(type)) {
        zv_err("Invalid DS PDU type, type %d", type);
        vrel_error_noclobber(err, VREL_E_DS_PDU_TYPE, nullptr);
        return VREL_ERR_INVALID_TYPE;
    }
    // The length field has 16 bits and counts the header too, so with a 4-byte header the largest
    // body is 65535 - 4 = 65531 bytes. Without this test the length would be cut to its low 16
    // bits.
    if (hdr == nullptr || capacity <= 3 || body_len + kHdr > 0xFFFF) {
        vrel_error_noclobber(err, VREL_E_DS_MSG_TOO_BIG, nullptr);
        return VREL_ERR_MSG_TOO_BIG;
    }
    hdr[0] = static_cast<uint8_t>(type);
    hdr[1] = 0;
    // Total length, not body length: a body of 100 bytes is announced as 104. dec_generic_pdu_hdr
    // subtracts the header again.
    zv_put_be16(hdr + 2, static_cast<uint32_t>(body_len + kHdr));
    if (out_len != nullptr)
        *out_len = kHdr;
    return 0;
}

int dec_generic_pdu_hdr(const uint8_t *msg, size_t capacity, uint8_t *type, uint8_t *subtype,
                        uint32_t *body_len, uint32_t *hdr_len, vrel_error_t *err) {
    if (msg == nullptr || capacity < kHdr) {
        vrel_error_noclobber(err, VREL_E_DS_MSG_TOO_SMALL, nullptr);
        return VREL_ERR_MSG_TOO_SMALL;
    }
    // The outputs are filled before the type and length are judged, so a caller can still log them
    // after an error return. They count as checked only when 0 comes back.
    uint8_t t = msg[0];
    uint32_t total = zv_get_be16(msg + 2);
    if (type != nullptr)
        *type = t;
    if (subtype != nullptr)
        *subtype = msg[1];
    if (hdr_len != nullptr)
        *hdr_len = kHdr;
    // A total shorter than the header gives a body length of 0; the plain subtraction would wrap
    // to a huge unsigned value.
    if (body_len != nullptr)
        *body_len = total >= kHdr ? total - kHdr : 0;
    // Three control types are accepted here besides those of known_type. enc_generic_pdu_hdr does
    // not make this exception, so it refuses them unless known_type takes them.
    if (!known_type(t) && t != DATASESS_CTL_CLOSE && t != DATASESS_CTL_ADDPATH &&
        t != DATASESS_CTL_MISSIVE) {
        vrel_error_noclobber(err, VREL_E_DS_PDU_TYPE, nullptr);
        return VREL_ERR_INVALID_TYPE;
    }
    // A close is accepted whatever its length field says. The checks below are skipped for it, so
    // |*body_len| has not been compared with |capacity| in that case.
    if (t == DATASESS_CTL_CLOSE)
        return 0;
    // The total includes the header, so anything below 4 cannot be a real message.
    if (total <= 3) {
        vrel_error_noclobber(err, VREL_E_DS_MSG_TOO_SMALL, nullptr);
        return VREL_ERR_MSG_TOO_SMALL;
    }
    // |capacity| bounds the whole message, header included; a total equal to it passes.
    if (total > capacity) {
        vrel_error_noclobber(err, VREL_E_DS_MSG_TOO_BIG, nullptr);
        return VREL_ERR_MSG_TOO_BIG;
    }
    return 0;
}

/* ---- Request ------------------------------------------------------------------ */

int enc_datasess_req_pdu(uint8_t *body, size_t capacity, datasess_req_pdu_t *req, size_t *out_len) {
    if (body == nullptr || req == nullptr || out_len == nullptr)
        return -1;
    *out_len = 0;
    // One check up front covers the cleared area and the fixed fields, so the writes below are not
    // checked one by one.
    if (capacity < DATASESS_REQ_ENC_MIN)
        return VREL_ERR_MSG_TOO_BIG;
    const vrel_ds_file_attr_t *a = &req->attr;
    zv_put_be32(body, req->ds_id);
    zv_put_be32(body + 4, req->file_id);
    zv_put_be32(body + 8, req->req_flags);
    // Clears the gaps between the fields (14-19, 56-59 and 62-67 among them), so that no old
    // buffer content goes out. It has to run before the fields from offset 12 on are written.
    memset(body + 12, 0, kReqZero);
    body[12] = a->version;
    body[13] = a->item_flags;
    // Works on a local copy: the extra attribute bit appears on the wire, while the caller's
    // record keeps its flags. The decoder takes the bits as received and does not undo this.
    uint64_t aflags = a->attr_flags;
    if (a->item_flags & VREL_DS_ITEM_ATTR800)
        aflags |= VREL_DS_ATTR_ITEM40;
    zv_put_be64(body + 20, aflags);
    zv_put_be64(body + 28, a->size);
    zv_put_be64(body + 36, a->reserved);
    zv_put_be64(body + 44, a->mtime);
    // The mask drops bit 0x200, the sticky bit (octal 1000), and everything above 16 bits: mode
    // 0101755 goes out as 0100755.
    zv_put_be32(body + 52, a->mode & 0xfdffu);
    body[60] = a->csum_a;
    body[61] = a->csum_b;
    memcpy(body + 68, a->resume_csum, 32);
    size_t pos = kReqFixed;
    // The flag itself travels in the third word, and dec_datasess_req_pdu decides by it whether
    // these 28 bytes are present. Flag and bytes must therefore stay in step.
    if (req->req_flags & DATASESS_REQ_F_EXT) {
        zv_put_be64(body + pos, req->seq);
        memcpy(body + pos + 8, req->vrel_file_id, 20);
        pos += kReqExt;
    }
    // The name is sent without a terminator. For "a.txt" without the extension the length 5 goes
    // to offset 100 and the name to 102, so the next part starts at 107; with the extension it
    // starts at 135.
    size_t n = strnlen(req->name, DATASESS_NAME_MAX);
    zv_put_be16(body + pos, static_cast<uint32_t>(n));
    memcpy(body + pos + 2, req->name, n);
    pos += 2 + n;
    // What remains for the variable part, capped at 65535. |pos| must not exceed |capacity|, since
    // the subtraction is unsigned.
    size_t room = capacity - pos;
    if (room > 0xFFFF)
        room = 0xFFFF;
    size_t clen = 0;
    // If the variable part cannot be encoded, |pos| stays put: the request is still returned as a
    // success and ends after the name.
    if (enc_vrel_ds_vlf_comp(DATASESS_REQ_PDU, body + pos, room, &req->comp, a, &clen) == 0)
        pos += clen;
    *out_len = pos;
    return 0;
}

int dec_datasess_req_pdu(int server, int ear, const uint8_t *body, size_t len,
                         datasess_req_pdu_t *req, size_t *consumed) {
    if (body == nullptr || req == nullptr)
        return -1;
    // Set first, so every return before the fixed part is parsed reports 0 bytes consumed.
    if (consumed != nullptr)
        *consumed = 0;
    if (len > DATASESS_REQ_DEC_MAX)
        return VREL_ERR_MSG_TOO_BIG;
    // 100 fixed bytes plus the 2-byte name length. This makes the direct reads at offsets up to 99
    // below valid without the reader.
    if (len < kReqFixed + 2)
        return VREL_ERR_MSG_TOO_SMALL;
    vrel_ds_file_attr_t *a = &req->attr;
    req->ds_id = zv_get_be32(body);
    req->file_id = zv_get_be32(body + 4);
    req->req_flags = zv_get_be32(body + 8);
    a->version = body[12];
    a->item_flags = body[13];
    a->attr_flags = zv_get_be64(body + 20);
    a->size = zv_get_be64(body + 28);
    a->reserved = zv_get_be64(body + 36);
    a->mtime = zv_get_be64(body + 44);
    a->mode = zv_get_be32(body + 52);
    a->csum_a = body[60];
    a->csum_b = body[61];
    memcpy(a->resume_csum, body + 68, 32);
    // The fixed fields carry no change time, so the field gets the largest value instead of
    // keeping what was in the record.
    a->ctime = UINT64_MAX;
    // Sizes are handled as signed 64-bit numbers elsewhere, for example in show_pdu_dsreq; a
    // larger value would turn negative there.
    if (a->size > static_cast<uint64_t>(INT64_MAX)) {
        zv_err("DS req %u: file size %llu out of bound - possible malicious attack", req->ds_id,
               static_cast<unsigned long long>(a->size));
        return VREL_ERR_OUT_OF_BOUND;
    }
    reader r{body + kReqFixed, len - kReqFixed};
    // Without the flag the two fields are zeroed, so that a reused record does not keep the values
    // of an earlier request.
    if (req->req_flags & DATASESS_REQ_F_EXT) {
        req->seq = r.u64();
        const uint8_t *id = r.bytes(20);
        if (id != nullptr)
            memcpy(req->vrel_file_id, id, 20);
    } else {
        req->seq = 0;
        memset(req->vrel_file_id, 0, sizeof(req->vrel_file_id));
    }
    size_t n = r.u16();
    const uint8_t *name = r.bytes(n);
    // Covers the extension, the name length and the name in one test. It must stay before the
    // copy, as |name| is NULL when a read failed.
    if (!r.ok)
        return VREL_ERR_MSG_TOO_SMALL;
    // A longer name is cut to DATASESS_NAME_MAX, but the reader has already stepped over all |n|
    // bytes, so the variable part is still found at its right place. The buffer needs one byte
    // more for the terminator.
    size_t keep = n < DATASESS_NAME_MAX ? n : DATASESS_NAME_MAX;
    memcpy(req->name, name, keep);
    req->name[keep] = '\0';
    req->name_len = static_cast<uint16_t>(keep);
    size_t fixed = len - r.left;
    if (consumed != nullptr)
        *consumed = fixed;
    // A request that ends after the name is complete; the variable part is optional.
    if (r.left == 0)
        return 0;
    size_t clen = 0;
    int rc = dec_vrel_ds_vlf_comp(server, ear, DATASESS_REQ_PDU, r.p, r.left, &req->comp, a, &clen);
    // A bad variable part fails the request, whereas the response and notification decoders accept
    // theirs without it. |*consumed| keeps the length up to the end of the name.
    if (rc != 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("vlf parsing incomplete (DS req %u)", req->ds_id);
        return rc;
    }
    if (consumed != nullptr)
        *consumed = fixed + clen;
    return 0;
}

/* ---- Response ------------------------------------------------------------------ */

int enc_datasess_rsp_pdu(uint8_t *body, size_t capacity, datasess_rsp_pdu_t *rsp, size_t *out_len) {
    if (body == nullptr || rsp == nullptr || out_len == nullptr)
        return -1;
    *out_len = 0;
    if (capacity < DATASESS_RSP_MAX)
        return VREL_ERR_MSG_TOO_BIG;
    zv_put_be32(body, rsp->ds_id);
    zv_put_be32(body + 4, rsp->file_id);
    zv_put_be32(body + 8, rsp->result);
    zv_put_be32(body + 12, static_cast<uint32_t>(rsp->file_errno));
    // The text ends at the first zero byte, at text_len or at DATASESS_TEXT_MAX, whichever comes
    // first. An empty text is sent as length 0 with the tail directly behind it.
    size_t t = 0;
    if (rsp->text_len != 0 && rsp->text[0] != '\0')
        t = strnlen(rsp->text,
                    rsp->text_len < DATASESS_TEXT_MAX ? rsp->text_len : DATASESS_TEXT_MAX);
    zv_put_be16(body + 16, static_cast<uint32_t>(t));
    memcpy(body + kRspFixed, rsp->text, t);
    // With a text of 5 bytes the delay lands at 23, the block numbers at 27, 35, 43 and 51, and
    // the variable part at 59.
    size_t pos = kRspFixed + t;
    zv_put_be32(body + pos, rsp->rsp_delay);
    zv_put_be64(body + pos + 4, rsp->ds_first);
    zv_put_be64(body + pos + 12, rsp->ds_last);
    zv_put_be64(body + pos + 20, rsp->sess_first);
    zv_put_be64(body + pos + 28, rsp->sess_last);
    pos += kRspTail;
    size_t room = capacity - pos;
    if (room > 0xFFFF)
        room = 0xFFFF;
    size_t clen = 0;
    // As in the request, a failed variable part is left out and the response still counts as
    // encoded.
    if (enc_vrel_ds_vlf_comp(DATASESS_RSP_PDU, body + pos, room, &rsp->comp, &rsp->attr, &clen) ==
        0)
        pos += clen;
    *out_len = pos;
    return 0;
}

int dec_datasess_rsp_pdu(int server, int ear, const uint8_t *body, size_t len,
                         datasess_rsp_pdu_t *rsp, size_t *consumed) {
    if (body == nullptr || rsp == nullptr)
        return -1;
    if (consumed != nullptr)
        *consumed = 0;
    if (len > DATASESS_RSP_MAX)
        return VREL_ERR_MSG_TOO_BIG;
    // There is no minimum length check here: a short body makes one of the reads fail, and the
    // single test below catches it. The record may by then be partly overwritten, with zeros for
    // the missing fields.
    reader r{body, len};
    rsp->ds_id = r.u32();
    rsp->file_id = r.u32();
    rsp->result = r.u32();
    rsp->file_errno = static_cast<int32_t>(r.u32());
    size_t t = r.u16();
    const uint8_t *text = r.bytes(t);
    rsp->rsp_delay = r.u32();
    rsp->ds_first = r.u64();
    rsp->ds_last = r.u64();
    rsp->sess_first = r.u64();
    rsp->sess_last = r.u64();
    if (!r.ok)
        return VREL_ERR_MSG_TOO_SMALL;
    // Copied after the test because |text| is NULL when its read failed. text_len becomes the kept
    // length, at most DATASESS_TEXT_MAX.
    rsp->text_len = static_cast<uint16_t>(copy_text(rsp->text, text, t));
    size_t fixed = len - r.left;
    if (consumed != nullptr)
        *consumed = fixed;
    if (r.left == 0)
        return 0;
    size_t clen = 0;
    // The fixed part is valid by itself, so a bad variable part is noted at debug level and the
    // response accepted. |*consumed| then stops before that part, which tells the caller it was
    // not taken.
    if (dec_vrel_ds_vlf_comp(server, ear, DATASESS_RSP_PDU, r.p, r.left, &rsp->comp, &rsp->attr,
                             &clen) != 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("vlf parsing incomplete (DS rsp %u)", rsp->ds_id);
        return 0;
    }
    if (consumed != nullptr)
        *consumed = fixed + clen;
    return 0;
}

int datasess_rsp_range_check(const datasess_rsp_pdu_t *rsp, uint64_t size, uint32_t block_size,
                             int csum) {
    if (rsp == nullptr || block_size == 0)
        return VREL_ERR_OUT_OF_BOUND;
    // Rounds up without adding to |size|, which could overflow: 2500 bytes in blocks of 1000 give
    // 2 + 1 = 3 blocks.
    uint64_t blocks = size / block_size + (size % block_size != 0 ? 1 : 0);
    // With |csum| set one more block is allowed, so the 3 blocks of the example become 4, and an
    // empty file gets 1 + 1 = 2.
    blocks = (blocks != 0 ? blocks : 1) + (csum ? 1 : 0); /* an empty file travels as one block */
    const uint64_t first = rsp->ds_first, last = rsp->ds_last;
    // Block numbers start at 1 and both ends are inclusive, so a range of 0-0 is refused.
    const bool own_ok = first >= 1 && first <= last && last <= blocks;
    const uint64_t sf = rsp->sess_first, sl = rsp->sess_last;
    // Both ranges must cover the same number of blocks: file blocks 1-4 fit session blocks 11-14
    // but not 11-15. The order tests come first, so neither unsigned subtraction can wrap.
    const bool sess_ok = own_ok && sf >= 1 && sl >= sf && sl - sf == last - first;
    if (own_ok && sess_ok)
        return 0;
    zv_err("DS rsp %u: block range %llu-%llu, session range %llu-%llu out of bound for a file of "
           "%llu blocks - possible malicious attack",
           rsp->ds_id, static_cast<unsigned long long>(first),
           static_cast<unsigned long long>(last), static_cast<unsigned long long>(sf),
           static_cast<unsigned long long>(sl), static_cast<unsigned long long>(blocks));
    return VREL_ERR_OUT_OF_BOUND;
}

/* ---- Notifications ---------------------------------------------------------------- */

int enc_ds_dserr_notfn_pdu(uint8_t *body, size_t capacity, const ds_dserr_notfn_pdu_t *pdu,
                           size_t *out_len) {
    if (body == nullptr || pdu == nullptr || out_len == nullptr)
        return -1;
    *out_len = 0;
    // The path has priority: it must fit after its own cut to DATASESS_TEXT_MAX, or the call
    // fails. The error text is shortened to what is left.
    size_t p = strnlen(pdu->errpath, DATASESS_TEXT_MAX);
    if (capacity < 24 + 4 + p)
        return -1;
    size_t e = strnlen(pdu->errstr, DATASESS_TEXT_MAX);
    // Six words and the path length take 28 bytes. With a capacity of 100 and a path of 30 the
    // text gets 100 - 24 - 30 - 4 = 42 bytes. The test above keeps this from wrapping.
    size_t room = capacity - 24 - p - 4;
    if (e > room)
        e = room;
    zv_put_be32(body, pdu->ds_id);
    zv_put_be32(body + 4, pdu->file_id);
    zv_put_be32(body + 8, pdu->issuer);
    zv_put_be32(body + 12, static_cast<uint32_t>(pdu->errcode));
    zv_put_be32(body + 16, static_cast<uint32_t>(pdu->remote_errno));
    zv_put_be32(body + 20, static_cast<uint32_t>(e));
    memcpy(body + 24, pdu->errstr, e);
    // The path length follows the text directly, so its offset is unaligned in general and depends
    // on |e|. The length at offset 20 must be the shortened one, or the decoder would look for the
    // path in the wrong place.
    zv_put_be32(body + 24 + e, static_cast<uint32_t>(p));
    memcpy(body + 28 + e, pdu->errpath, p);
    *out_len = 28 + e + p;
    return 0;
}

int dec_ds_dserr_notfn_pdu(const uint8_t *body, size_t len, ds_dserr_notfn_pdu_t *pdu,
                           size_t *consumed) {
    if (body == nullptr || pdu == nullptr)
        return -1;
    if (consumed != nullptr)
        *consumed = 0;
    reader r{body, len};
    pdu->ds_id = r.u32();
    pdu->file_id = r.u32();
    pdu->issuer = r.u32();
    pdu->errcode = static_cast<int32_t>(r.u32());
    pdu->remote_errno = static_cast<int32_t>(r.u32());
    // Both lengths are full 32-bit values from the peer; bytes() refuses any that exceed the rest
    // of the body, before a copy is made.
    size_t e = r.u32();
    const uint8_t *text = r.bytes(e);
    size_t p = r.u32();
    const uint8_t *path = r.bytes(p);
    if (!r.ok)
        return VREL_ERR_MSG_TOO_SMALL;
    // Both texts may be cut here without an error, while |*consumed| still counts their full
    // length on the wire.
    pdu->errstr_len = copy_text(pdu->errstr, text, e);
    pdu->errpath_len = copy_text(pdu->errpath, path, p);
    if (consumed != nullptr)
        *consumed = len - r.left;
    return 0;
}

int enc_ds_sesserr_notfn_pdu(uint8_t *body, size_t capacity, const ds_sesserr_notfn_pdu_t *pdu,
                             size_t *out_len) {
    if (body == nullptr || pdu == nullptr || out_len == nullptr)
        return -1;
    *out_len = 0;
    // Reason and text length must fit. A capacity of exactly 8 is accepted and yields a message
    // with an empty text.
    if (capacity < 8)
        return -1;
    size_t l = strnlen(pdu->text, DATASESS_TEXT_MAX);
    // A text that does not fit is shortened instead of failing the call, so the reason still
    // reaches the peer.
    if (l > capacity - 8)
        l = capacity - 8;
    zv_put_be32(body, pdu->reason);
    zv_put_be32(body + 4, static_cast<uint32_t>(l));
    memcpy(body + 8, pdu->text, l);
    *out_len = 8 + l;
    return 0;
}

int dec_ds_sesserr_notfn_pdu(const uint8_t *body, size_t len, ds_sesserr_notfn_pdu_t *pdu,
                             size_t *consumed) {
    if (body == nullptr || pdu == nullptr)
        return -1;
    if (consumed != nullptr)
        *consumed = 0;
    reader r{body, len};
    pdu->reason = r.u32();
    size_t l = r.u32();
    const uint8_t *text = r.bytes(l);
    if (!r.ok)
        return VREL_ERR_MSG_TOO_SMALL;
    // The stored length is that of the kept text and can be smaller than |l|.
    pdu->text_len = static_cast<uint32_t>(copy_text(pdu->text, text, l));
    if (consumed != nullptr)
        *consumed = len - r.left;
    return 0;
}

int enc_ds_notfn_pdu(uint8_t *body, size_t capacity, ds_notfn_pdu_t *pdu, size_t *out_len) {
    if (body == nullptr || pdu == nullptr || out_len == nullptr)
        return -1;
    *out_len = 0;
    size_t n = strnlen(pdu->name, DATASESS_TEXT_MAX);
    // Eight words and the name take 32 + n bytes; 4 more are demanded on top. Unlike the texts of
    // the error notifications, the name is not shortened to fit: the call fails.
    if (capacity < 32 + 4 + n)
        return -1;
    zv_put_be32(body, pdu->ds_id);
    zv_put_be32(body + 4, pdu->file_id);
    zv_put_be32(body + 8, pdu->type);
    zv_put_be32(body + 12, pdu->w16);
    zv_put_be32(body + 16, pdu->w20);
    zv_put_be32(body + 20, pdu->errcode);
    zv_put_be32(body + 24, pdu->w28);
    zv_put_be32(body + 28, static_cast<uint32_t>(n));
    memcpy(body + 32, pdu->name, n);
    size_t pos = 32 + n;
    size_t room = capacity - pos;
    if (room > 0xFFFF)
        room = 0xFFFF;
    size_t clen = 0;
    // No file attributes go with a notification, hence the NULL. If the part does not fit or fails
    // to encode, the message ends after the name.
    if (room >= kHdr && enc_vrel_ds_vlf_comp(DATASESS_DS_NOTFN_PDU, body + pos, room, &pdu->comp,
                                             nullptr, &clen) == 0)
        pos += clen;
    *out_len = pos;
    return 0;
}

int dec_ds_notfn_pdu(const uint8_t *body, size_t len, ds_notfn_pdu_t *pdu, size_t *consumed) {
    if (body == nullptr || pdu == nullptr)
        return -1;
    if (consumed != nullptr)
        *consumed = 0;
    reader r{body, len};
    pdu->ds_id = r.u32();
    pdu->file_id = r.u32();
    pdu->type = r.u32();
    pdu->w16 = r.u32();
    pdu->w20 = r.u32();
    pdu->errcode = r.u32();
    pdu->w28 = r.u32();
    size_t n = r.u32();
    const uint8_t *name = r.bytes(n);
    if (!r.ok)
        return VREL_ERR_MSG_TOO_SMALL;
    pdu->name_len = copy_text(pdu->name, name, n);
    size_t fixed = len - r.left;
    if (consumed != nullptr)
        *consumed = fixed;
    if (r.left == 0)
        return 0;
    size_t clen = 0;
    // This decoder has no |server| or |ear| argument to pass on, so both are 0. As with a
    // response, a bad variable part is dropped and the notification accepted.
    if (dec_vrel_ds_vlf_comp(0, 0, DATASESS_DS_NOTFN_PDU, r.p, r.left, &pdu->comp, nullptr,
                             &clen) != 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("vlf parsing incomplete (DS NOTFN %u)", pdu->ds_id);
        return 0;
    }
    if (consumed != nullptr)
        *consumed = fixed + clen;
    return 0;
}

/* ---- ADD -------------------------------------------------------------------------- */

int enc_ds_add_pdu(uint8_t *body, size_t capacity, const vrel_ds_arg_t *arg, size_t *out_len) {
    if (body == nullptr || arg == nullptr || out_len == nullptr)
        return -1;
    *out_len = 0;
    // A missing path is encoded as an empty one, so the peer cannot tell the two apart.
    const char *src = arg->src != nullptr ? arg->src : "";
    const char *dst = arg->dst != nullptr ? arg->dst : "";
    size_t s = strlen(src);
    size_t d = strlen(dst);
    // 24 is two 4-byte lengths plus two 8-byte range ends. For "/a" and "/tmp" the second length
    // is at 6, its path at 10, the range at 14 and 22, and the body has 30 bytes.
    if (s + d + 24 > capacity)
        return -1;
    zv_put_be32(body, static_cast<uint32_t>(s));
    memcpy(body + 4, src, s);
    zv_put_be32(body + 4 + s, static_cast<uint32_t>(d));
    memcpy(body + 8 + s, dst, d);
    // No range is sent as 0-0, which dec_ds_add_pdu reads back as no range. A range that really is
    // 0-0 is therefore lost on the way.
    zv_put_be64(body + 8 + s + d, arg->range ? arg->range_first : 0);
    zv_put_be64(body + 16 + s + d, arg->range ? arg->range_last : 0);
    *out_len = s + d + 24;
    return 0;
}

int dec_ds_add_pdu(const uint8_t *body, size_t len, vrel_ds_arg_t **arg, size_t *consumed) {
    if (body == nullptr || arg == nullptr)
        return -1;
    if (consumed != nullptr)
        *consumed = 0;
    /* Every length is checked against the body before anything is allocated. */
    reader r{body, len};
    size_t s = r.u32();
    const uint8_t *src = r.bytes(s);
    size_t d = r.u32();
    const uint8_t *dst = r.bytes(d);
    uint64_t first = r.u64();
    uint64_t last = r.u64();
    if (!r.ok) {
        zv_err("DS ADD lengths %zu + %zu exceed the body of %zu bytes - possible malicious attack",
               s, d, len);
        return -1;
    }
    // Bounds the copies below. A record passed in by the caller must have room for
    // DATASESS_ADD_PATH_MAX + 1 bytes in each path, as must one from vrel_ds_arg_alloc.
    if (s > DATASESS_ADD_PATH_MAX || d > DATASESS_ADD_PATH_MAX) {
        zv_err("DS ADD path too long (%zu, %zu) - possible malicious attack", s, d);
        return -1;
    }
    // An embedded zero byte would make the path end earlier as a C string than src_len or dst_len
    // says, and two users of the record could see different paths.
    if (memchr(src, '\0', s) != nullptr || memchr(dst, '\0', d) != nullptr) {
        zv_err("DS ADD path holds a NUL - possible malicious attack");
        return -1;
    }
    // A record supplied by the caller is reused; otherwise a new one is made and handed over
    // through |*arg|. All checks on the message are done by now, so a refused message leaves
    // |*arg| as it was.
    if (*arg == nullptr) {
        *arg = vrel_ds_arg_alloc();
        if (*arg == nullptr) {
            zv_err("Internal error: out of memory");
            return -1;
        }
    }
    vrel_ds_arg_t *a = *arg;
    memcpy(a->src, src, s);
    a->src[s] = '\0';
    memcpy(a->dst, dst, d);
    a->dst[d] = '\0';
    a->src_len = s;
    a->dst_len = d;
    a->range_first = first;
    a->range_last = last;
    // The message has no range flag of its own: one non-zero end is enough to count as a range.
    a->range = (first != 0 || last != 0) ? 1 : 0;
    if (consumed != nullptr)
        *consumed = len - r.left;
    return 0;
}

/* ---- Whole messages ------------------------------------------------------------------ */

int enc_datasess_pdu(int type, uint8_t *buf, size_t capacity, const void *record, size_t *out_len,
                     vrel_error_t *err) {
    // Cleared before any check, so a failed call with a valid |out_len| leaves 0 there.
    if (out_len != nullptr)
        *out_len = 0;
    if (!known_type(type) || buf == nullptr || out_len == nullptr || capacity < kHdr)
        return -1;
    // FIN has no body and therefore needs no record.
    if (record == nullptr && type != DATASESS_FIN_PDU)
        return -1;
    // The body is encoded first, straight into its final place behind the space for the header,
    // because the header needs the body's length.
    uint8_t *body = buf + kHdr;
    size_t room = capacity - kHdr;
    size_t blen = 0;
    int rc = 0;
    switch (type) {
    case DATASESS_REQ_PDU:
        // The request, response and DS notification encoders take a non-const record, hence the
        // casts. The body code here does not write to the record itself, but it hands parts of it
        // to the variable part encoder.
        rc = enc_datasess_req_pdu(
            body, room, static_cast<datasess_req_pdu_t *>(const_cast<void *>(record)), &blen);
        break;
    case DATASESS_RSP_PDU:
        rc = enc_datasess_rsp_pdu(
            body, room, static_cast<datasess_rsp_pdu_t *>(const_cast<void *>(record)), &blen);
        break;
    case DATASESS_DSERR_NOTFN_PDU:
        rc = enc_ds_dserr_notfn_pdu(body, room, static_cast<const ds_dserr_notfn_pdu_t *>(record),
                                    &blen);
        break;
    case DATASESS_SESSERR_NOTFN_PDU:
        rc = enc_ds_sesserr_notfn_pdu(body, room,
                                      static_cast<const ds_sesserr_notfn_pdu_t *>(record), &blen);
        break;
    case DATASESS_ADD_PDU:
        rc = enc_ds_add_pdu(body, room, static_cast<const vrel_ds_arg_t *>(record), &blen);
        break;
    case DATASESS_DS_NOTFN_PDU:
        rc = enc_ds_notfn_pdu(body, room, static_cast<ds_notfn_pdu_t *>(const_cast<void *>(record)),
                              &blen);
        break;
    // known_type has refused all other values above, so a type added there without a case here
    // would go out as a bare header.
    default: /* FIN: the header alone */
        break;
    }
    // Body errors are passed on as they are, -1 or a VREL_ERR code, and |err| is not filled for
    // them; the header step below is the one that gets it.
    if (rc != 0)
        return rc;
    size_t hlen = 0;
    rc = enc_generic_pdu_hdr(buf, capacity, type, blen, &hlen, err);
    if (rc != 0)
        return rc;
    *out_len = blen + kHdr;
    return 0;
}

void datasess_scratchpdu_reset(datasess_scratch_pdu_t *scratch) {
    if (scratch == nullptr)
        return;
    // The data bytes are not cleared. With |len| at 0 datasess_send_pdu sends none of them.
    scratch->capacity = DATASESS_SCRATCH_SIZE;
    scratch->rsvd1 = 0;
    scratch->len = 0;
    scratch->rsvd2 = 0;
    scratch->rsvd3 = 0;
}

int datasess_send_pdu(vrel_session_t *session, zv_feed_t *feed, datasess_scratch_pdu_t *scratch) {
    // |len| is checked against the buffer itself and not against the |capacity| field.
    if (feed == nullptr || scratch == nullptr || scratch->len > sizeof(scratch->buf))
        return -EINVAL;
    return datasess_send_bytes(session, feed, scratch->buf, scratch->len);
}

int datasess_send_bytes(vrel_session_t *session, zv_feed_t *feed, const uint8_t *bytes,
                        uint32_t len) {
    // NULL bytes are accepted for a length of 0. The limit of INT32_MAX exists because the count
    // is returned as an int, with negative values kept for errors.
    if (feed == nullptr || (bytes == nullptr && len != 0) || len > INT32_MAX)
        return -EINVAL;
    size_t done = 0;
    int rc = zv_feed_write_timeout(feed, bytes, len, &done, session_timeout_ms());
    // Done before the result is looked at, so bytes written ahead of a failure or timeout are
    // counted too. The addition is atomic because the counter may be shared; relaxed order is
    // enough for a plain statistic.
    if (session != nullptr)
        __atomic_fetch_add(&session->stats.ctl_bytes_out, done, __ATOMIC_RELAXED);
    if (rc != 0) {
        zv_err("send/write failed rc %d", rc);
        // The error code is negated to keep it apart from a byte count. A partial write before the
        // error is not visible in the return value.
        return -rc;
    }
    return static_cast<int>(done);
}

/* ---- Dumps ------------------------------------------------------------------------------ */

void show_pdu_dsreq(const datasess_req_pdu_t *req) {
    if (req == nullptr)
        return;
    zv_log("PDU: ----- REQUEST [begin] -----");
    // The body decoders do not fill |hdr|; type and length show what the caller has stored there.
    zv_log("PDU: typ %2hhd  len %4hu", static_cast<signed char>(req->hdr.type), req->hdr.len);
    zv_log("PDU: ds_id %3d  file_id %3d", static_cast<int>(req->ds_id),
           static_cast<int>(req->file_id));
    zv_log("PDU: v %3d  file_size %8lld  mtime %8lld atime %8lld ctime %8lld  mode %04o",
           req->attr.version, static_cast<long long>(req->attr.size),
           static_cast<long long>(req->attr.mtime), static_cast<long long>(req->attr.atime),
           static_cast<long long>(req->attr.ctime), req->attr.mode);
    zv_log("PDU: file_name %s", req->name);
    zv_log("PDU: ----- REQUEST [end] -----");
}

void show_pdu_dsrsp(const datasess_rsp_pdu_t *rsp) {
    if (rsp == nullptr)
        return;
    // The result comes from the peer and may lie beyond the table, so NULL has to be caught before
    // it reaches "%s".
    const char *res = datasess_resp_result2str(rsp->result);
    zv_log("PDU: ----- RESPONSE [begin] -----");
    zv_log("PDU: typ %2hhd  len %4hu", static_cast<signed char>(rsp->hdr.type), rsp->hdr.len);
    zv_log("PDU: ds_id %3d  file_id %3d", static_cast<int>(rsp->ds_id),
           static_cast<int>(rsp->file_id));
    zv_log("PDU: result %31s  file_errno %s (%d)", res != nullptr ? res : "?",
           datasess_errcode2str(rsp->file_errno), rsp->file_errno);
    zv_log("PDU: block ds start/stop %lld-%lld  vrel start/stop %lld-%lld",
           static_cast<long long>(rsp->ds_first), static_cast<long long>(rsp->ds_last),
           static_cast<long long>(rsp->sess_first), static_cast<long long>(rsp->sess_last));
    zv_log("PDU: ----- RESPONSE [end] -----");
}

void show_pdu_dserr(const ds_dserr_notfn_pdu_t *pdu) {
    if (pdu == nullptr)
        return;
    zv_log("PDU: ----- DSERR NOTFN [begin] -----");
    // 0 stands for the sender; any other issuer value is printed as the receiver.
    zv_log("PDU: ds_id %3d  file_id %3d issuer %8s", static_cast<int>(pdu->ds_id),
           static_cast<int>(pdu->file_id), pdu->issuer == 0 ? "SENDER" : "RECEIVER");
    zv_log("PDU: errcode %d (%s) remote_errno %d", pdu->errcode, datasess_errcode2str(pdu->errcode),
           pdu->remote_errno);
    // In a decoded record these are the lengths after cutting, so they match the printed texts and
    // not necessarily the lengths on the wire.
    zv_log("PDU: errstrlen %d errstr %s", static_cast<int>(pdu->errstr_len), pdu->errstr);
    zv_log("PDU: errpathlen %d errpath %s", static_cast<int>(pdu->errpath_len), pdu->errpath);
    zv_log("PDU: ----- DSERR NOTFN [end] -----");
}

void show_pdu_sesserr(const ds_sesserr_notfn_pdu_t *pdu) {
    if (pdu == nullptr)
        return;
    // A reason beyond the name table is printed with its number and "Other".
    zv_log("Session notification: type=%2hhd len=%d reason=%d (%s)",
           static_cast<signed char>(pdu->hdr.type), static_cast<int>(pdu->hdr.len),
           static_cast<int>(pdu->reason), datasess_sesserr_reas2str(pdu->reason));
}

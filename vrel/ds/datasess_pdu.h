/*
 * datasess_pdu.h - data-session messages on the control connection: their
 * bytes, the records the encoders read and the decoders fill, the scratch
 * buffer they are built and read in, and the tables of names.
 *
 * Every message starts with a 4-byte header: type, subtype (0), be16 total
 * length including the header. Integers are big-endian. Bodies (offsets
 * from the start of the message):
 *
 *  16 REQ     ds id u32 @4, file id u32 @8, request flags u32 @12 (bit 0:
 *             extension), version @16, item flags @17, zero @18..23,
 *             attribute flags u64 @24, size u64 @32, reserved u64 @40,
 *             mtime u64 @48, mode u32 @56 (sticky bit cleared), zero
 *             @60..63, checksum fields A @64 and B @65, zero @66..71,
 *             resume checksum 32 bytes @72; extension: sequence number u64
 *             @104 and the 20-byte file id @112; then u16 name length N
 *             (@104 or @132), N name bytes, the component (vrel_ds_vlf.h).
 *  17 RSP     ds id, file id, result u32, file errno u32, u16 text length T
 *             (0..128), T text bytes, response delay u32 (10 us units),
 *             four u64 block numbers (own first/last, session first/last),
 *             the component.
 *  18 DSERR   ds id, file id, issuer, error code, remote errno, u32 E, E
 *             text bytes, u32 P, P path bytes.
 *  19 SESSERR reason u32, u32 L, L text bytes (at most 128).
 *  20 ADD     u32 S, S source bytes, u32 D, D destination bytes, u64 first
 *             byte, u64 last byte.
 *  22 FIN     header only (22 0 0 4).
 *  23 NOTFN   ds id, file id, type (1), 0, 1, error code, 0, u32 N, N name
 *             bytes, the component (its text in TLV 271).
 *
 * Peer input. Every decoder checks each length it reads (names, texts,
 * paths, the component) against the body before it copies or allocates;
 * texts are cut to their fields and always terminated; a body that ends
 * before a length says is refused with VREL_ERR_MSG_TOO_SMALL, a body
 * longer than its message may be with VREL_ERR_MSG_TOO_BIG. The decoded
 * name of a request keeps its wire length in |name_len| (at most 4,096), so
 * that a caller sees a name holding a NUL (strlen(name) != name_len).
 *
 * Request names. The wire gives a name 16 bits of length; this end sends and
 * keeps names up to the system's PATH_MAX (4,095 bytes and the terminator).
 * A longer name is kept cut to 4,096 bytes with |name_len| 4,096, which the
 * receiver's name check refuses (a name filling its whole buffer); a peer
 * that keeps only 2,048 bytes refuses a longer name the same way, so a name
 * too long for either end fails its item with a code, never lands cut.
 *
 * The codec keeps no state; a failed decode leaves the record partly filled
 * and the caller discards it (vrel_ds_vlf_comp_clear frees what its
 * component took).
 */
#ifndef DATASESS_PDU_H
#define DATASESS_PDU_H

#include <stddef.h>
#include <stdint.h>

#include "vrel_ds_vlf.h"
#include "vrel_error.h"
#include "zv_defs.h"
#include "zv_feed.h"

ZV_BEGIN_DECLS

struct vrel_session;
typedef struct vrel_ds_arg vrel_ds_arg_t;

/* Message types. */
typedef enum datasess_pdu_type {
    DATASESS_REQ_PDU = 16,
    DATASESS_RSP_PDU = 17,
    DATASESS_DSERR_NOTFN_PDU = 18,
    DATASESS_SESSERR_NOTFN_PDU = 19,
    DATASESS_ADD_PDU = 20,
    DATASESS_RMV_PDU = 21, /* named only: never encoded or decoded */
    DATASESS_FIN_PDU = 22,
    DATASESS_DS_NOTFN_PDU = 23
} datasess_pdu_type_t;

/* Control-PDU types the header decoder passes on to the session's dispatcher. */
#define DATASESS_CTL_CLOSE 3
#define DATASESS_CTL_ADDPATH 5
#define DATASESS_CTL_MISSIVE 6

/* Message errors of the codec (negative; named by datasess_errcode2str). */
enum {
    VREL_ERR_VERSION_MISMATCH = -1001,
    VREL_ERR_INVALID_TYPE = -1002,
    VREL_ERR_MSG_TOO_BIG = -1003,
    VREL_ERR_MSG_TOO_SMALL = -1004,
    VREL_ERR_OUT_OF_BOUND = -1005 /* a field holds a value no peer of this system sends */
};

/* The data-session error codes: these, VREL_ERR_* of vrel_error.h, or engine codes. */
typedef int32_t datasess_errcode_t;

/* Response results. */
typedef enum datasess_resp_result {
    VREL_DATASESS_RESP_UNKNOWN = 0,
    VREL_DATASESS_RESP_ERROR_OTHER = 1,
    VREL_DATASESS_RESP_ERROR_EACCES = 2,
    VREL_DATASESS_RESP_ERROR_EEXIST = 3,
    VREL_DATASESS_RESP_ERROR_ZEVX = 4,
    VREL_DATASESS_RESP_NO_XFER = 5,
    VREL_DATASESS_RESP_NEED_XFER = 6,
    VREL_DATASESS_RESP_ERROR_FILEPASS = 7,
    VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH = 8
} datasess_resp_result_t;

/* Session-notification reasons (VREL_CLOSE_* / VREL_ABORT_* of vrel_session.h). */
typedef uint32_t datasess_sesserr_reason_t;

/* Sizes (bytes). */
#define DATASESS_HDR_SIZE 4
#define DATASESS_NAME_MAX 4096      /* longest request name kept */
#define DATASESS_TEXT_MAX 128       /* longest text of the other messages */
#define DATASESS_SCRATCH_SIZE 32828 /* a scratch buffer */
#define DATASESS_REQ_ENC_MIN 16500  /* least body room the request encoder takes */
#define DATASESS_REQ_DEC_MAX 32852  /* longest request body decoded */
#define DATASESS_RSP_MAX 12548      /* least room / longest body of a response */
#define DATASESS_REQ_F_EXT 0x1u     /* request flag: extension present */
#define DATASESS_ADD_PATH_MAX 2047  /* longest path of an ADD */

/* The header in host order. */
typedef struct datasess_pdu_hdr {
    uint8_t type;    /* datasess_pdu_type_t */
    uint8_t subtype; /* 0 */
    uint16_t len;    /* body length (the sending loop fills it) */
} datasess_pdu_hdr_t;

/* A request. */
typedef struct datasess_req_pdu {
    datasess_pdu_hdr_t hdr;
    uint32_t ds_id;                   /* the sender's data-session id */
    uint32_t file_id;                 /* the sender's running file number */
    uint32_t req_flags;               /* DATASESS_REQ_F_* */
    vrel_ds_file_attr_t attr;         /* fixed attributes and what the component adds */
    uint64_t seq;                     /* argument sequence number (extension; 0 without) */
    uint8_t vrel_file_id[20];         /* file identity (extension) */
    uint16_t name_len;                /* name length (bytes, at most 4,096) */
    char name[DATASESS_NAME_MAX + 1]; /* destination name, terminated */
    vrel_ds_vlf_comp_t comp;          /* the component (metadata collection) */
} datasess_req_pdu_t;

/* A response. */
typedef struct datasess_rsp_pdu {
    datasess_pdu_hdr_t hdr;
    uint32_t ds_id;
    uint32_t file_id;
    uint32_t result;                  /* datasess_resp_result_t */
    int32_t file_errno;               /* data-session, engine or system code; 0 none */
    uint16_t text_len;                /* bytes of |text| */
    char text[DATASESS_TEXT_MAX + 1]; /* error text or the result's name, terminated */
    uint32_t rsp_delay;               /* request read to answer (10 us units) */
    uint64_t ds_first;                /* first block of the item's own range */
    uint64_t ds_last;                 /* last block of that range */
    uint64_t sess_first;              /* first block in the session's block space */
    uint64_t sess_last;               /* last block there */
    vrel_ds_file_attr_t attr;         /* range and option word */
    vrel_ds_vlf_comp_t comp;
} datasess_rsp_pdu_t;

/* An error notification for one item. */
typedef struct ds_dserr_notfn_pdu {
    datasess_pdu_hdr_t hdr;
    uint32_t ds_id; /* 0 when the item never got one */
    uint32_t file_id;
    uint32_t issuer;                     /* 0 sender, else receiver */
    int32_t errcode;                     /* datasess_errcode_t or engine code */
    int32_t remote_errno;                /* the receiver writes 0 */
    uint64_t errstr_len;                 /* bytes of |errstr| */
    char errstr[DATASESS_TEXT_MAX + 1];  /* terminated */
    uint64_t errpath_len;                /* bytes of |errpath| */
    char errpath[DATASESS_TEXT_MAX + 1]; /* terminated */
} ds_dserr_notfn_pdu_t;

/* A session notification (close or abort). */
typedef struct ds_sesserr_notfn_pdu {
    datasess_pdu_hdr_t hdr;
    uint32_t reason;                  /* datasess_sesserr_reason_t */
    uint32_t text_len;                /* bytes of |text| */
    char text[DATASESS_TEXT_MAX + 1]; /* terminated */
} ds_sesserr_notfn_pdu_t;

/* An item notification. */
typedef struct ds_notfn_pdu {
    datasess_pdu_hdr_t hdr;
    uint32_t ds_id;
    uint32_t file_id;
    uint32_t type;                    /* 1: final status of a transferred file */
    uint32_t w16;                     /* written as 0 */
    uint32_t w20;                     /* written as 1 */
    uint32_t errcode;                 /* the file's final error code; 0 none */
    uint32_t w28;                     /* written as 0 */
    uint64_t name_len;                /* bytes of |name| */
    char name[DATASESS_TEXT_MAX + 1]; /* terminated */
    vrel_ds_vlf_comp_t comp;          /* its |msg|: the final message text */
} ds_notfn_pdu_t;

/* The buffer a message is built or read in. */
typedef struct datasess_scratch_pdu {
    uint8_t buf[DATASESS_SCRATCH_SIZE]; /* the message */
    uint32_t capacity;                  /* DATASESS_SCRATCH_SIZE */
    uint32_t rsvd1;                     /* cleared */
    uint32_t len;                       /* bytes of the message in |buf| */
    uint32_t rsvd2;                     /* cleared */
    uint64_t rsvd3;                     /* cleared */
} datasess_scratch_pdu_t;

/* ---- Encoding ------------------------------------------------------------ */

/*
 * Encodes |record| (the record of |type|; ignored for FIN) into |buf| of
 * |capacity| bytes: the body after the 4-byte header with capacity - 4 bytes
 * for it, then the header; |*out_len| gets body + 4. |err| (may be NULL) is
 * the session's error record for the header's failures.
 * Returns 0; -1 for type 21, a type outside 16..23, NULL arguments or a body
 * encoder's -1; VREL_ERR_MSG_TOO_BIG when the body does not fit.
 */
int enc_datasess_pdu(int type, uint8_t *buf, size_t capacity, const void *record, size_t *out_len,
                     vrel_error_t *err);

/*
 * Body encoders: (body, body capacity, record, out body length). 0, or
 * VREL_ERR_MSG_TOO_BIG (request below 14,452 bytes of room, response below
 * 12,548), or -1 when the message does not fit (notifications, ADD) or an
 * argument is NULL. The request encoder takes a non-const record because it
 * stores the component's type and length; the attribute flags it writes
 * carry 0x800 when item flag 0x40 is set, and the mode is written with the
 * sticky bit cleared.
 */
int enc_datasess_req_pdu(uint8_t *body, size_t capacity, datasess_req_pdu_t *req, size_t *out_len);
int enc_datasess_rsp_pdu(uint8_t *body, size_t capacity, datasess_rsp_pdu_t *rsp, size_t *out_len);
int enc_ds_dserr_notfn_pdu(uint8_t *body, size_t capacity, const ds_dserr_notfn_pdu_t *pdu,
                           size_t *out_len);
int enc_ds_sesserr_notfn_pdu(uint8_t *body, size_t capacity, const ds_sesserr_notfn_pdu_t *pdu,
                             size_t *out_len);
int enc_ds_add_pdu(uint8_t *body, size_t capacity, const vrel_ds_arg_t *arg, size_t *out_len);
int enc_ds_notfn_pdu(uint8_t *body, size_t capacity, ds_notfn_pdu_t *pdu, size_t *out_len);

/*
 * Writes a header alone into |hdr| (|capacity| bytes): |type|, 0, the total
 * |body_len| + 4; |*out_len| gets 4.
 * Returns 0; VREL_ERR_INVALID_TYPE for a type outside 16..23 or 21 (engine
 * error 21 recorded without overwriting, "Invalid DS PDU type, type %d");
 * VREL_ERR_MSG_TOO_BIG when |capacity| is 3 or less or the total exceeds
 * 65,535 (engine error 23).
 */
int enc_generic_pdu_hdr(uint8_t *hdr, size_t capacity, int type, size_t body_len, size_t *out_len,
                        vrel_error_t *err);

/* ---- Decoding ------------------------------------------------------------ */

/*
 * Checks the header of |msg| (|capacity| bytes available in the caller's
 * buffer, at least the 4 header bytes read): the types 16..20, 22, 23 and the
 * control types 3, 5, 6. Out: type, subtype, body length (total - 4) and
 * header length (4); any may be NULL.
 * Returns 0; VREL_ERR_INVALID_TYPE for another type (engine error 21);
 * VREL_ERR_MSG_TOO_SMALL when fewer than 4 bytes are given or the total is 3
 * or less (engine error 22); VREL_ERR_MSG_TOO_BIG when the total exceeds
 * |capacity| (engine error 23). Type 3 skips both length checks. Errors are
 * recorded in |err| (may be NULL) only when it holds none yet.
 */
int dec_generic_pdu_hdr(const uint8_t *msg, size_t capacity, uint8_t *type, uint8_t *subtype,
                        uint32_t *body_len, uint32_t *hdr_len, vrel_error_t *err);

/*
 * Body decoders: (body, body length, out record, out consumed). The request
 * and response decoders take the decoding side's server flag and at-rest
 * encryption flag first, for the component. Results: 0;
 * VREL_ERR_MSG_TOO_BIG for a request body above 32,852 or a response body
 * above 12,548 bytes; VREL_ERR_MSG_TOO_SMALL when the body ends before its
 * fixed fields or a length it states; VREL_ERR_OUT_OF_BOUND for a request
 * whose file size is above 2^63 - 1 (no file system holds more; the
 * receiver sizes the file's block map and its target from it) ("DS req %u:
 * file size %llu out of bound - possible malicious attack"); -1 for NULL
 * arguments or a component
 * that failed ("vlf parsing incomplete (DS req %u)" at debug level 1; the
 * consumed length then covers the fixed part and the name). A response or
 * notification keeps its record when only its component failed (0).
 * The record must start zeroed: the component's fields (a link's target
 * among them) are written only when the component carries them.
 */
int dec_datasess_req_pdu(int server, int ear, const uint8_t *body, size_t len,
                         datasess_req_pdu_t *req, size_t *consumed);
int dec_datasess_rsp_pdu(int server, int ear, const uint8_t *body, size_t len,
                         datasess_rsp_pdu_t *rsp, size_t *consumed);

/*
 * Checks the block ranges of a response that asks for data (result
 * NEED_XFER) against the file the request announced: |size| bytes in
 * blocks of |block_size|, with the checksum block after them when |csum|.
 * The item's own range is not empty, starts at block 1 or later and ends at
 * most at the file's last block (ceil(size / block_size), at least 1, plus
 * one with a checksum); the range in the session's block space starts at
 * block 1 or later and holds as many blocks. What only the sender's state
 * can tell (whether the range must be the whole file, whether the session
 * range follows the ones answered before) the source loop checks beside it.
 * Returns 0; VREL_ERR_OUT_OF_BOUND otherwise ("DS rsp %u: block range
 * %llu-%llu, session range %llu-%llu out of bound for a file of %llu blocks -
 * possible malicious attack"), or for NULL or a block size of 0.
 */
int datasess_rsp_range_check(const datasess_rsp_pdu_t *rsp, uint64_t size, uint32_t block_size,
                             int csum);
int dec_ds_dserr_notfn_pdu(const uint8_t *body, size_t len, ds_dserr_notfn_pdu_t *pdu,
                           size_t *consumed);
int dec_ds_sesserr_notfn_pdu(const uint8_t *body, size_t len, ds_sesserr_notfn_pdu_t *pdu,
                             size_t *consumed);
int dec_ds_notfn_pdu(const uint8_t *body, size_t len, ds_notfn_pdu_t *pdu, size_t *consumed);

/*
 * Decodes an ADD into |*arg|, allocated (vrel_ds_arg_alloc) when it is NULL
 * ("Internal error: out of memory" and -1 when that fails); a caller's
 * record must come from vrel_ds_arg_alloc. Both paths are copied and
 * terminated; the range flag is set when either range value is non-zero.
 * Returns 0; -1 when S + D + 24 exceeds |len| (checked before anything is
 * allocated), a path is longer than 2,047 bytes or holds a NUL, or for NULL
 * arguments. The caller frees an allocated record with free().
 */
int dec_ds_add_pdu(const uint8_t *body, size_t len, vrel_ds_arg_t **arg, size_t *consumed);

/* ---- Sending and scratch ------------------------------------------------- */

/* Clears the four words of |scratch| and sets its capacity. NULL is ignored. */
void datasess_scratchpdu_reset(datasess_scratch_pdu_t *scratch);

/*
 * Writes the message in |scratch| to |feed| with a time-out of the user
 * option session_timeout_sec x 1000 ms (30 s when no option set is
 * available) and counts the bytes in the session's control statistics.
 * Returns the bytes written (compare with scratch->len), or the negated
 * error after "send/write failed rc %d"; -EINVAL for NULL arguments.
 */
int datasess_send_pdu(struct vrel_session *session, zv_feed_t *feed,
                      datasess_scratch_pdu_t *scratch);
/* datasess_send_pdu for the |len| bytes at |bytes| (whole messages); -EINVAL for a NULL feed. */
int datasess_send_bytes(struct vrel_session *session, zv_feed_t *feed, const uint8_t *bytes,
                        uint32_t len);

/* ---- Names --------------------------------------------------------------- */

/* "DATASESS_REQ_PDU" .. "DATASESS_DS_NOTFN_PDU" for 16..23; NULL otherwise. */
const char *datasess_pdutype2str(int type);
/* "VREL_DATASESS_RESP_UNKNOWN" .. for 0..8; NULL otherwise. */
const char *datasess_resp_result2str(uint32_t result);
/* The engine code of a result: 69, 70, 51, 71, 72, 0, 0, 87, 117; 0 outside 0..8. */
int datasess_resp_result2vrelerrno(uint32_t result);
/* The name of a data-session code; the engine's message for any other value. */
const char *datasess_errcode2str(int code);
/* "VREL_CLOSE_NORMAL" .. "VREL_ABORT_BY_APP" for 0..5; "Other" otherwise. */
const char *datasess_sesserr_reas2str(uint32_t reason);

/* ---- Dumps (LOG level) --------------------------------------------------- */

void show_pdu_dsreq(const datasess_req_pdu_t *req);
void show_pdu_dsrsp(const datasess_rsp_pdu_t *rsp);
void show_pdu_dserr(const ds_dserr_notfn_pdu_t *pdu);
void show_pdu_sesserr(const ds_sesserr_notfn_pdu_t *pdu);

ZV_END_DECLS

#endif /* DATASESS_PDU_H */

/*
 * vrel_opt_sess.h - the open-session TLV list: what the OpenSession request
 * and response carry, and how a received list is applied to the session.
 *
 * The client's OpenSession request and the server's response carry every
 * value the two ends must agree on as one list of session TLVs
 * (vrel_tlv.h): identity, rates and policies, keys and cipher, module
 * versions, addresses, virtual links, options and, from the client, its
 * first chunk of source paths. build_tlv_sess writes that list in a fixed
 * order; vrel_sess_apply_list applies a received list (OpenSession request
 * or response, AddPath, CloseSession) entry by entry, taking from each
 * message only the types that message may carry. An entry marked for one
 * side only is skipped by the other. Each type is one row of the reader's
 * table (kOptions in vrel_opt_sess.cpp): the side that acts on it, the
 * messages that may carry it, and the field and wire width it fills or the
 * named function that reads it; a new type is a new row.
 *
 * Socket addresses travel in a fixed layout of their own, built and read
 * byte by byte here: byte 0 the address length (16 or 28), byte 1 the
 * family (2 IPv4, 30 IPv6), bytes 2-3 the port (big-endian), then for IPv4
 * the address (4 bytes) and zeros up to 16 bytes, for IPv6 the flow
 * information (4 bytes as in the socket address), the address (16 bytes),
 * the scope id (4 bytes, little-endian) and zeros up to 128 bytes.
 *
 * Safety of the reader: every entry is checked against the bytes left in
 * the list before it is looked at; every value is checked against what its
 * type allows before it is copied (integers are cut to their width, blocks
 * to their field, texts always end with a terminator); a list that runs
 * past its end fails with engine error 2. The integer types whose value
 * picks a policy, a cipher, a checksum, a rate share, a size or a role are
 * held to the values a peer of this system sends (the bound table of the
 * reader; docs/PEER-BOUNDS.md lists them): a value outside refuses the
 * whole list before anything of its entry is applied.
 *
 * Both run on the thread that drives the session's control channel; the
 * overflow state belongs to the list being built.
 */
#ifndef VREL_OPT_SESS_H
#define VREL_OPT_SESS_H

#include <stdint.h>

#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Session TLV types. */
enum vrel_sess_tlv {
    VREL_SESS_PROTO_OPEN_SESS = 1,
    VREL_SESS_UUID = 2,
    VREL_SESS_ID = 3,
    VREL_SESS_SIZE_SESS_ID = 4,
    VREL_SESS_LOCALUSER = 6,
    VREL_SESS_LOGINUSER = 7,
    VREL_SESS_TOKEN = 8,
    VREL_SESS_COOKIE = 9,
    VREL_SESS_CIPHER = 10,
    VREL_SESS_DGRAMSZ = 11,
    VREL_SESS_USER_STR = 13,
    VREL_SESS_PEER_LOG = 14,
    VREL_SESS_PASSPHRASE_SUMMARY = 15,
    VREL_SESS_RATE_POLICY = 16,
    VREL_SESS_TARGET_RATE = 17,
    VREL_SESS_MIN_RATE = 18,
    VREL_SESS_POLICY_CAP = 19,
    VREL_SESS_CAP_TARGET = 20,
    VREL_SESS_CAP_MIN = 21,
    VREL_SESS_TARGET_PCT = 22,
    VREL_SESS_MIN_PCT = 23,
    VREL_SESS_QWEIGHT = 24,
    VREL_SESS_PRIORITY = 25,
    VREL_SESS_POLICY_LOCK = 26,
    VREL_SESS_PRIORITY_LOCK = 27,
    VREL_SESS_MIN_RATE_LOCK = 28,
    VREL_SESS_TARGET_RATE_LOCK = 29,
    VREL_SESS_AGGRESSIVENESS = 30,
    VREL_SESS_RTT_AUTOCORRECT = 31,
    VREL_SESS_NET_RC_MODULE = 32,
    VREL_SESS_CRYPTO_ALG = 33,
    VREL_SESS_HDR_KEY = 35,
    VREL_SESS_DATA_KEY = 36,
    VREL_SESS_SEQ_C2S = 37,
    VREL_SESS_SEQ_S2C = 38,
    VREL_SESS_HMAC_ALG = 39,
    VREL_SESS_MAC_KEY = 40,
    VREL_SESS_OS = 45,
    VREL_SESS_VERSION = 46,
    VREL_SESS_PROTO_UDP = 48,
    VREL_SESS_IPV6 = 49,
    VREL_SESS_LOCAL_IP = 50,
    VREL_SESS_PEER_IP = 51,
    VREL_SESS_UDP_PORT = 52,
    VREL_SESS_RETRY_TIMEOUT = 53,
    VREL_SESS_PROTO_BWMEAS = 54,
    VREL_SESS_PEER_BWMEAS_OP = 55,
    VREL_SESS_BWMEAS_OP = 56,
    VREL_SESS_PEER_UDP_TL = 57,
    VREL_SESS_OBS_LEN = 58,
    VREL_SESS_PROBE_SIZE = 59,
    VREL_SESS_PROBE_RATE = 60,
    VREL_SESS_PRESETBW = 61,
    VREL_SESS_TCP_FRIENDLY = 62,
    VREL_SESS_PRIORITY_CAP = 63,
    VREL_SESS_PROTO_DATA = 64,
    VREL_SESS_DATA_OP = 65,
    VREL_SESS_SOURCE = 66,
    VREL_SESS_DEST = 67,
    VREL_SESS_TARGET_MUST_BE_DIR = 68,
    VREL_SESS_TARGET_PREEXISTS = 69,
    VREL_SESS_RESUME = 71,
    VREL_SESS_CREATE_POLICY = 72,
    VREL_SESS_PIPELINE_DEPTH = 73,
    VREL_SESS_MAX_REX = 74,
    VREL_SESS_EXCLUDE = 75,
    VREL_SESS_MS_COUNT = 76,
    VREL_SESS_MS_INDEX = 77,
    VREL_SESS_OVERWRITE = 78,
    VREL_SESS_FALLBACK = 79,
    VREL_SESS_ERRCODE = 80,
    VREL_SESS_ERRTEXT = 81,
    VREL_SESS_RTT = 82,
    VREL_SESS_REX_RTT = 83,
    VREL_SESS_REX_BLOCKS = 84,
    VREL_SESS_TOTAL_BLOCKS = 85,
    VREL_SESS_CTL_SENT = 86,
    VREL_SESS_CTL_RCVD = 87,
    VREL_SESS_REXREQ_SENT = 88,
    VREL_SESS_REXREQ_RCVD = 89,
    VREL_SESS_KEEPALIVE = 90,
    VREL_SESS_SRCBASE = 91,
    VREL_SESS_PEER_PASSWORD = 94,
    VREL_SESS_RCV_PROGRESS1 = 112,
    VREL_SESS_RCV_PROGRESS2 = 113,
    VREL_SESS_RCV_PROGRESS3 = 114,
    VREL_SESS_LIST_END = 115,
    VREL_SESS_FILE_PAIR_LIST = 117,
    VREL_SESS_FORWARDED_FOR = 118,
    VREL_SESS_DS_STATS_FIRST = 128, /* 128..141: counters 1..14 */
    VREL_SESS_DS_STATS_BYTES = 142, /* the 64-bit counter */
    VREL_SESS_DS_STATS_15 = 143,    /* counter 15 */
    VREL_SESS_VL_REMOTE_ENABLED = 144,
    VREL_SESS_VL_REMOTE_ID = 145,
    VREL_SESS_VL_REMOTE_CL = 146,
    VREL_SESS_VL_REMOTE_QMAX = 147,
    VREL_SESS_VL_REMOTE_QMIN = 148,
    VREL_SESS_VL_REMOTE_K_INNER = 149,
    VREL_SESS_VL_REMOTE_K_OUTER = 150,
    VREL_SESS_XOPT_FLAGS = 151,
    VREL_SESS_PRECALC = 152,
    VREL_SESS_LOCAL_IP6 = 153,
    VREL_SESS_PEER_IP6 = 154,
    VREL_SESS_VL_PROTO_VER = 155,
    VREL_SESS_TIME_POLICY = 156,
    VREL_SESS_AX_ID = 157,
    VREL_SESS_AX_RETRY = 158,
    VREL_SESS_METATAGS = 159,
    VREL_SESS_PASSPHRASE = 160,
    VREL_SESS_HEAD_TOKEN = 161,
    VREL_SESS_SUBCHUNK_TOKEN = 162,
    VREL_SESS_REMOTEHOST = 163,
    VREL_SESS_REMOTE_NODE_ID = 164,
    VREL_SESS_REMOTE_CLUSTER_ID = 165,
    VREL_SESS_CSUM_OLD = 166,
    VREL_SESS_CSUM = 167,
    VREL_SESS_PEER_MAC = 168,
    VREL_SESS_SKIP_OLDER = 169,
    VREL_SESS_SKIP_NEWER = 170,
    VREL_SESS_SAVE_BEFORE_OVERWRITE = 171,
    VREL_SESS_SSH_PORT = 172,
    VREL_SESS_ARCHIVE_DIR = 173,
    VREL_SESS_UDP_CIPHERS = 174,
    VREL_SESS_STDIOTAR_DEST = 175,
    VREL_SESS_DELETE_BEFORE = 176,
    VREL_SESS_DELETE_AFTER = 177,
    VREL_SESS_MS_THRESHOLD = 178,
    VREL_SESS_READ_BLOCK_SIZE = 179,
    VREL_SESS_WRITE_BLOCK_SIZE = 180,
    VREL_SESS_REMOVE_EMPTY_SRC_DIR = 181,
    VREL_SESS_INCLUDE_EXCLUDE = 182
};

/* Sizes of the socket-address values. */
#define VREL_SESS_SOCKADDR4_LEN 16
#define VREL_SESS_SOCKADDR6_LEN 128
/* Wire families of the socket-address values. */
#define VREL_SESS_AF_INET 2
#define VREL_SESS_AF_INET6 30
/* The cipher mask this system announces (TLV 174): AES-128, -192, -256. */
#define VREL_SESS_UDP_CIPHERS_ALL 7
/* Upload source lists stop after the path that takes their text above this (bytes). */
#define VREL_SESS_UPLOAD_PATHS_BYTES 16384

/*
 * Writes |addr| in the wire layout into |out| (128 bytes, zeroed first) and
 * returns the value's length: 16 for IPv4, 128 for IPv6. An address of
 * another family is written as an IPv4 value with family 2 and zeros.
 */
ZV_EXPORT uint32_t vrel_sess_sockaddr_encode(const zv_sock_addr_t *addr, uint8_t out[128]);

/*
 * Reads a wire socket-address value (|len| bytes, at most 128 looked at)
 * into |addr| (cleared first) with the family byte |family| (2 or 30; any
 * other family leaves |addr| cleared).
 */
ZV_EXPORT void vrel_sess_sockaddr_decode(const uint8_t *value, uint32_t len, uint8_t family,
                                         zv_sock_addr_t *addr);

/*
 * What a client takes from the option word (TLV 151) of a server's answer.
 * The word is the client's: a server that could set it whole would make a
 * downloading client discard what it receives while reporting success
 * (0x400), let links replace regular files or files replace links
 * (0x40000, 0x80000), follow links out of the tree (0x800000), remove or
 * move the client's sources, and more. The answer settles only:
 *   VREL_XOPT_ANSWER_SETTLES   taken as the answer says: chunked path lists
 *                              (the server says whether it takes them);
 *   VREL_XOPT_ANSWER_MAY_CLEAR switched off where the answer has them off,
 *                              never on: the symbolic-link actions create,
 *                              follow and follow-wide, extended-attribute
 *                              and ACL preservation, and the free block
 *                              size (a server always clears it);
 *   VREL_XOPT_ANSWER_MAY_SET   switched on where the answer has it on:
 *                              skip symbolic links (a server that allows
 *                              neither create nor follow);
 *   the at-rest marker         a client with none of 0x40, 0x80 and the top
 *                              bit takes the answer's when it carries the
 *                              top bit (the set-up stays off; both ends
 *                              then size their blocks alike).
 * Every other bit stays the client's own. Shared by the reader and the
 * tests.
 */
#define VREL_XOPT_ANSWER_SETTLES VREL_XOPT_CHUNKED
#define VREL_XOPT_ANSWER_MAY_CLEAR                                                                 \
    (VREL_XOPT_SYMLINK_CREATE | VREL_XOPT_SYMLINK_FOLLOW | VREL_XOPT_FOLLOW_WIDE |                 \
     VREL_XOPT_XATTR_SET | VREL_XOPT_ACL_SET | VREL_XOPT_ANY_BLOCKSIZE)
#define VREL_XOPT_ANSWER_MAY_SET VREL_XOPT_SYMLINK_SKIP

/* The client's option word after an answer with |answer|, from its own word |own| (above). */
ZV_EXPORT uint32_t vrel_sess_xopt_from_answer(uint32_t own, uint32_t answer);

/*
 * Writes the open-session list of |session| at |dst| (room: 32,763 bytes)
 * and returns its length; 0 when the list did not fit ("Session TLV
 * overflow" logged). |with_sources| non-zero copies the definition's
 * prepared chunk of sources when the list travels in chunks (the request
 * that is sent and the response); 0 builds a scratch list. Side effects:
 * the definition's option word is updated as written; an invalid cipher
 * code records engine error 2 ("Invalid security param") and writes no
 * key; a source path that does not fit records error 61.
 */
int build_tlv_sess(uint8_t *dst, vrel_session_t *session, int with_sources);

/*
 * The message a list arrives in. Each message may carry only the types its
 * writer puts there; what a peer may change after admission is narrow:
 *
 *   VREL_SESS_MSG_REQUEST   OpenSession request, read by a server: every
 *                           type but the close results (80-89, 112-114,
 *                           128-143); the types only a client acts on
 *                           (26-29, 172) are skipped silently as always.
 *   VREL_SESS_MSG_RESPONSE  OpenSession response, read by a client: the
 *                           types a server writes. What only the client
 *                           decides never comes from a response: its
 *                           direction (65), filter patterns (75, 182), age
 *                           filters (169, 170), multi-session count and
 *                           index (76, 77), block sizes (179, 180), its own
 *                           source list (66, 115) and the sender's link
 *                           values (147-150) unless the server sends;
 *                           of its option word (151) only what the
 *                           exchange settles (vrel_sess_xopt_from_answer).
 *   VREL_SESS_MSG_ADDPATH   AddPath, read by a server: source paths (66),
 *                           the end-of-list mark (115) and the token piece
 *                           (162), nothing else.
 *   VREL_SESS_MSG_CLOSE     CloseSession: the side result (80-89), the
 *                           receiver's progress (112-114, taken by a
 *                           sender only) and the sender's statistics
 *                           (128-143).
 *
 * An entry of another type is not applied; the first such entry of a list
 * is logged ("Session TLV type %d not taken from %s - possible malicious
 * attack") and a list with more ends with a count of them.
 */
typedef enum vrel_sess_msg {
    VREL_SESS_MSG_REQUEST = 0,
    VREL_SESS_MSG_RESPONSE = 1,
    VREL_SESS_MSG_ADDPATH = 2,
    VREL_SESS_MSG_CLOSE = 3
} vrel_sess_msg_t;

/*
 * Result of a list that was read whole but whose content this side
 * refuses (a malformed UUID, a destination that cannot be stripped, a
 * multi-session transfer without threshold): the code is in the session's
 * error record, and a server answers it like any other refusal.
 */
#define VREL_SESS_LIST_REFUSED (-2)

/*
 * 1 when a list of message |msg| may change |session| with an entry of
 * |type|, else 0. The session's direction decides the side-bound types
 * (147-150 in a response, 112-114 in a close).
 */
ZV_EXPORT int vrel_sess_tlv_allowed(const vrel_session_t *session, vrel_sess_msg_t msg,
                                    uint16_t type);

/*
 * 1 when |value| is one that a received list may carry in an entry of
 * |type| (the bound a received open-session list is held to; docs/
 * PEER-BOUNDS.md), else 0; 1 for a type without such a bound. A caller
 * checks its own settings with it, so that a value the peer would refuse
 * with a protocol error is refused before the session starts.
 */
ZV_EXPORT int vrel_sess_tlv_value_ok(uint16_t type, uint64_t value);

/*
 * Applies the received list |list| of |len| bytes, which arrived in
 * message |msg|, to |session| and its definition: entries that |msg| may
 * not carry are skipped (vrel_sess_tlv_allowed), all others as
 * process_vrel_opt_sess says. Results as there.
 */
ZV_EXPORT int vrel_sess_apply_list(vrel_session_t *session, const uint8_t *list, uint32_t len,
                                   vrel_sess_msg_t msg);

/*
 * Applies the received open-session list |list| of |len| bytes to
 * |session| and its definition: a server reads it as the client's
 * request, a client as the server's response (vrel_sess_apply_list with
 * VREL_SESS_MSG_REQUEST or VREL_SESS_MSG_RESPONSE). Returns 0; -1 when the
 * list is unusable: an entry that runs past the list (engine error 2
 * "Session TLV length invalid") or a session without a definition (error
 * 29); VREL_SESS_LIST_REFUSED when its content is refused: a session UUID
 * (TLV 2) that is not a 36-character UUID text (error 2 "Malformed session
 * UUID"; it names files), a destination that cannot be stripped (error 2,
 * "Unable to build stripped destination"), a bandwidth-measurement
 * observation count (TLV 58) above VREL_BWMEAS_PAIRS_MAX (error 2
 * "Bandwidth-measurement observation count out of range"; it sizes the
 * measuring end's arrays), a multi-session transfer whose
 * peer sent no threshold (server: error 116, client: error 115; only in
 * the open exchange), an integer outside its type's bound or a
 * multi-session index not below the count (error 2, "Session TLV %d value
 * %llu out of bound", "Multi-session index %u of %u sessions out of
 * bound"). Entries before a failure stay applied.
 */
int process_vrel_opt_sess(vrel_session_t *session, const uint8_t *list, uint32_t len);

ZV_END_DECLS

#endif /* VREL_OPT_SESS_H */

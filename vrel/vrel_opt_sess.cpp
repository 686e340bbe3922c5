/*
 * vrel_opt_sess.cpp - builder and reader of the open-session TLV list.
 */
#include "vrel_opt_sess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include <openssl/crypto.h>

#include "vrel_bwmeas.h"
#include "vrel_conf.h"
#include "vrel_mem.h"
#include "vrel_mtu.h"
#include "vrel_srclist.h"
#include "vrel_tlv.h"
#include "vrel_xfer.h"
#include "zv_encode.h"
#include "zv_endian.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

/* ---- Socket addresses ------------------------------------------------ */

void put_le32(uint8_t *p, uint32_t v) {
    // Writes the least significant byte first whatever the host's own order: 0x01020304 becomes 04
    // 03 02 01. The IPv6 scope id needs this because the host keeps it in its own byte order,
    // unlike ports and addresses.
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The inverse of put_le32. Each byte is widened to 32 unsigned bits before its shift; without
// that, a top byte of 0x80 or more would be shifted into the sign bit of an int.
uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

/* The placeholder that stands for the IPv4 address in an IPv6 session. */
void placeholder4(uint8_t out[16]) {
    // Read back as an IPv4 address this is port 65535 at 255.255.255.255. Byte 0, where
    // vrel_sess_sockaddr_encode puts a length, stays 0; the decoder does not read that byte.
    memset(out, 0, 16);
    out[1] = VREL_SESS_AF_INET;
    out[2] = 0xFF;
    out[3] = 0xFF;
    memset(out + 4, 0xFF, 4);
}

/* True when |addr| is an IPv6 address of the NAT64 prefix 64:ff9b::/96. */
bool is_nat64(const zv_sock_addr_t *addr) {
    // The family has to be checked before the cast, since the bytes have an IPv6 layout only for
    // that family. An IPv4 or unset address is simply not NAT64.
    if (addr->ss_family != AF_INET6)
        return false;
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
    const uint8_t *b = in6->sin6_addr.s6_addr;
    return b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B;
}

/* ---- Building -------------------------------------------------------- */

bool has_text(const char *t) {
    // NULL and the empty string count alike as no text, so the builder leaves the entry out for
    // both and the reader's field keeps what it had.
    return t != nullptr && t[0] != '\0';
}

// The buffer has room for the longer IPv6 form, and the length the encoder returns decides how
// much of it is sent. An address of neither family still produces an entry, an IPv4 one of zeros.
void put_sockaddr(vrel_tlv_enc_t *enc, uint32_t type, const zv_sock_addr_t *addr) {
    uint8_t v[VREL_SESS_SOCKADDR6_LEN];
    uint32_t len = vrel_sess_sockaddr_encode(addr, v);
    vrel_tlv_put(enc, type, len, v);
}

/* Rates and caps (step 10) and the server's locks (step 11). */
void put_rates(vrel_tlv_enc_t *enc, const vrel_session_t *s) {
    // A value at its unset mark is left out, so the reader's field stays as it was instead of
    // being overwritten with a mark. The mark differs by field: some have a constant of their own,
    // the others use 0, so for those a deliberate 0 cannot be told from unset.
    const vrel_rate_params_t &r = s->rates;
    const vrel_session_def_t *def = s->def;
    if (r.policy != VREL_POLICY_UNSET)
        vrel_tlv_put_u8(enc, VREL_SESS_RATE_POLICY, r.policy);
    if (r.target_rate != VREL_RATE_UNSET)
        vrel_tlv_put_u64(enc, VREL_SESS_TARGET_RATE, r.target_rate);
    if (r.target_pct != 0)
        vrel_tlv_put_u32(enc, VREL_SESS_TARGET_PCT, r.target_pct);
    if (r.min_rate != VREL_RATE_UNSET)
        vrel_tlv_put_u64(enc, VREL_SESS_MIN_RATE, r.min_rate);
    if (r.min_pct != 0)
        vrel_tlv_put_u32(enc, VREL_SESS_MIN_PCT, r.min_pct);
    if (r.tcp_friendly != 0)
        vrel_tlv_put_u8(enc, VREL_SESS_TCP_FRIENDLY, r.tcp_friendly);
    if (s->policy_cap != VREL_POLICY_UNSET)
        vrel_tlv_put_u8(enc, VREL_SESS_POLICY_CAP, s->policy_cap);
    if (s->priority_cap != 0)
        vrel_tlv_put_u32(enc, VREL_SESS_PRIORITY_CAP, s->priority_cap);
    // The two caps travel as a pair governed by the target cap alone: the minimum cap is written
    // with whatever value it holds, and it is not sent when only the minimum cap is set.
    if (s->target_cap != VREL_RATE_UNSET) {
        vrel_tlv_put_u64(enc, VREL_SESS_CAP_TARGET, s->target_cap);
        vrel_tlv_put_u64(enc, VREL_SESS_CAP_MIN, s->min_cap);
    }
    // The wire field has 16 bits and the reader takes two bytes, so just the low 16 bits of the
    // weight reach the peer.
    if (r.qweight != 0)
        vrel_tlv_put_u16(enc, VREL_SESS_QWEIGHT, static_cast<uint16_t>(r.qweight));
    if (r.aggressiveness != 0)
        vrel_tlv_put_u32(enc, VREL_SESS_AGGRESSIVENESS, r.aggressiveness);
    if (def->rtt_autocorrect != 0)
        vrel_tlv_put_u8(enc, VREL_SESS_RTT_AUTOCORRECT, def->rtt_autocorrect);
    if (r.priority != 0)
        vrel_tlv_put_u32(enc, VREL_SESS_PRIORITY, r.priority);
    if (def->net_rc_alg != 0)
        vrel_tlv_put_u16(enc, VREL_SESS_NET_RC_MODULE, def->net_rc_alg);
    // The locks are written even when 0, so that a client hears explicitly that a setting is not
    // locked. Their rows in kOptions are for the client, which is why a client does not write
    // them.
    if (s->server) {
        vrel_tlv_put_u8(enc, VREL_SESS_POLICY_LOCK, r.policy_lock);
        vrel_tlv_put_u8(enc, VREL_SESS_PRIORITY_LOCK, r.priority_lock);
        vrel_tlv_put_u8(enc, VREL_SESS_MIN_RATE_LOCK, r.min_rate_lock);
        vrel_tlv_put_u8(enc, VREL_SESS_TARGET_RATE_LOCK, r.target_rate_lock);
        if (s->ssh_port != 0)
            vrel_tlv_put_u16(enc, VREL_SESS_SSH_PORT, s->ssh_port);
    }
}

/* Keys (steps 12 to 15). */
void put_security(vrel_tlv_enc_t *enc, vrel_session_t *s) {
    // The cipher code is written as it stands, known or not. An unknown one records an error and
    // leaves out the keys that depend on it, but the build continues and still returns a list; a
    // caller that needs to know must look at the session's error record.
    const vrel_security_t &sec = s->security;
    vrel_tlv_put_u32(enc, VREL_SESS_CRYPTO_ALG, static_cast<uint32_t>(sec.cipher));
    vrel_tlv_put_u8(enc, VREL_SESS_UDP_CIPHERS, VREL_SESS_UDP_CIPHERS_ALL);
    bool valid = sec.cipher == VREL_CIPHER_AES128 || sec.cipher == VREL_CIPHER_AES192 ||
                 sec.cipher == VREL_CIPHER_AES256;
    // A length outside 1 to VREL_KEY_MAX falls back to 16, so the entries never read past the key
    // fields: a key_len of 0 or -1 is sent as 16 bytes, a key_len of 24 as 24.
    int32_t key_len = sec.key_len > 0 && sec.key_len <= VREL_KEY_MAX ? sec.key_len : 16;
    if (valid) {
        vrel_tlv_put(enc, VREL_SESS_DATA_KEY, static_cast<uint32_t>(key_len), sec.data_key);
    } else {
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "Invalid security param");
        zv_err("Invalid security param enc algorithm %d - possible malicious attack", sec.cipher);
    }
    // The client makes these values and the server only takes them. The sequence numbers are named
    // by direction on the wire and so cross over at the far end: the client's tx_seq becomes the
    // server's rx_seq, and its rx_seq the server's tx_seq.
    if (!s->server) {
        if (valid)
            vrel_tlv_put(enc, VREL_SESS_HDR_KEY, static_cast<uint32_t>(key_len), sec.hdr_key);
        vrel_tlv_put(enc, VREL_SESS_MAC_KEY, VREL_MAC_KEY_LEN, sec.mac_key);
        vrel_tlv_put_u32(enc, VREL_SESS_SEQ_C2S, sec.tx_seq);
        vrel_tlv_put_u32(enc, VREL_SESS_SEQ_S2C, sec.rx_seq);
    }
    vrel_tlv_put_u32(enc, VREL_SESS_HMAC_ALG, static_cast<uint32_t>(sec.hmac));
}

/* Addresses (steps 18 and 19). */
void put_addresses(vrel_tlv_enc_t *enc, const vrel_session_t *s) {
    // The order in here matters to the reader. The IPv6 flag precedes the addresses because a
    // server stores it in its session first, and take_sockaddr then picks the address family by
    // it.
    vrel_tlv_put_u32(enc, VREL_SESS_PROTO_OPEN_SESS, s->ver_open);
    vrel_tlv_put_u32(enc, VREL_SESS_PROTO_UDP, s->ver_udp);
    /* A peer reached through NAT64 must not be told this end speaks IPv6. */
    vrel_tlv_put_u8(enc, VREL_SESS_IPV6, s->ipv6 && !is_nat64(&s->peer_addr) ? 1 : 0);
    // Both types of each address end in the same field at the reader, announced_addr or seen_addr.
    // The placeholder therefore has to go first, so that the real IPv6 address written after it is
    // the one that stays.
    if (s->ipv6) {
        uint8_t ph[VREL_SESS_SOCKADDR4_LEN];
        placeholder4(ph);
        vrel_tlv_put(enc, VREL_SESS_LOCAL_IP, sizeof(ph), ph);
        put_sockaddr(enc, VREL_SESS_LOCAL_IP6, &s->local_addr);
        vrel_tlv_put(enc, VREL_SESS_PEER_IP, sizeof(ph), ph);
        put_sockaddr(enc, VREL_SESS_PEER_IP6, &s->peer_addr);
    } else {
        put_sockaddr(enc, VREL_SESS_LOCAL_IP, &s->local_addr);
        put_sockaddr(enc, VREL_SESS_PEER_IP, &s->peer_addr);
    }
    vrel_tlv_put_u32(enc, VREL_SESS_PROTO_BWMEAS, s->ver_bwmeas);
}

/* The client's filter patterns (downloads). */
void put_patterns(vrel_tlv_enc_t *enc, const vrel_session_def_t *def) {
    // The first pass decides the form for the whole list. With one include among the patterns
    // their mutual order and signs matter, so all go signed under one type. With excludes only,
    // the sign is implied by the type: "-*.tmp" is sent as "*.tmp", and take_exclude puts the "-"
    // back.
    bool any_include = false;
    for (uint32_t i = 0; i < def->pattern_count && i < VREL_PATTERNS_MAX; i++)
        if (def->patterns[i] != nullptr && def->patterns[i][0] == '+')
            any_include = true;
    for (uint32_t i = 0; i < def->pattern_count && i < VREL_PATTERNS_MAX; i++) {
        const char *p = def->patterns[i];
        // An empty slot is skipped and does not end the list; the patterns behind it are still
        // sent.
        if (p == nullptr)
            continue;
        if (any_include)
            vrel_tlv_put_str(enc, VREL_SESS_INCLUDE_EXCLUDE, p);
        else
            vrel_tlv_put_str(enc, VREL_SESS_EXCLUDE, p[0] == '-' ? p + 1 : p);
    }
}

/* The option word as it is written (step 25); updates the definition. */
uint32_t option_word(vrel_session_t *s) {
    // Besides returning the word this changes the definition, so the server's own later decisions
    // rest on the same bits it announced.
    vrel_session_def_t *def = s->def;
    if (s->server) {
        def->xopt_flags |= VREL_XOPT_CHUNKED;
        // When no at-rest bit is set, the server marks the word with the bit for its role, ENCRYPT
        // as a receiver and DECRYPT otherwise, together with NO_EAR_SETUP.
        // vrel_sess_xopt_from_answer lets a client without such bits take the marker over. A word
        // that already has either bit is left alone.
        if ((def->xopt_flags & (VREL_XOPT_ENCRYPT | VREL_XOPT_DECRYPT)) == 0)
            def->xopt_flags |= def->direction == VREL_DIR_RECV
                                   ? VREL_XOPT_NO_EAR_SETUP | VREL_XOPT_ENCRYPT
                                   : VREL_XOPT_NO_EAR_SETUP | VREL_XOPT_DECRYPT;
    } else if (def->chunked) {
        def->xopt_flags |= VREL_XOPT_CHUNKED;
    }
    return def->xopt_flags;
}

/* The client's sources (step 28); false when the build must end at once. */
bool put_sources(vrel_tlv_enc_t *enc, vrel_session_t *s, int with_sources) {
    // Writes sources in one of two ways. An unchunked session gets one entry per path. A chunked
    // one gets a block of entries prepared beforehand, and only when the caller asks for sources.
    // False is returned just for an overflow seen before another path is written; other overflows
    // are left in the encoder for build_tlv_sess to find.
    vrel_session_def_t *def = s->def;
    if (!def->chunked) {
        char **paths = s->src_paths;
        uint32_t count = s->src_count;
        // Without a list of its own the session sends the current chunk. The index may grow past
        // the number of slots; the remainder maps it back onto the ring. The loop below also stops
        // at the first NULL path, even before count is reached.
        if (paths == nullptr) {
            const vrel_pathchunk_t &c = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
            paths = c.paths;
            count = c.count;
        }
        size_t sum = 0;
        for (uint32_t i = 0; paths != nullptr && i < count && paths[i] != nullptr; i++) {
            // An overflow is met here one round after it happened: the put that failed records the
            // error, and the next round returns. When the last path is the one that failed there
            // is no next round, and the check at the end of build_tlv_sess catches it.
            if (enc->overflow) {
                zv_err("Session TLV overflow");
                return false;
            }
            vrel_tlv_put_str(enc, VREL_SESS_SOURCE, paths[i]);
            if (enc->overflow)
                vrel_error(&s->error, VREL_E_TOO_MANY_SOURCES,
                           "Internal error, too many source files");
            if (def->direction == VREL_DIR_SEND) {
                // Only the characters are summed, without terminators or headers. The test follows
                // the write, so the path that takes the sum over the limit is itself sent and the
                // ones after it are not. Downloads have no such cut.
                sum += strlen(paths[i]);
                if (sum > VREL_SESS_UPLOAD_PATHS_BYTES) {
                    zv_dbg("Source list is long - only sending first %d paths to peer",
                           static_cast<int>(i));
                    break;
                }
            }
        }
        return true;
    }
    if (!with_sources)
        return true;
    // An empty block is no failure here: the request goes out without sources.
    if (def->addpath_len == 0) {
        zv_dbg("Error reading file list from file/stdin");
        return true;
    }
    // The block goes in whole or not at all. Because the copy below bypasses the encoder's put
    // functions, their overflow mark has to be set by hand; build_tlv_sess then returns 0.
    if (enc->used + def->addpath_len > enc->limit) {
        enc->overflow = 1;
        zv_err("Internal error: TLV length exceeded: T=%hu L=%hu",
               static_cast<uint16_t>(VREL_SESS_SOURCE), def->addpath_len);
        return true;
    }
    // The bytes enter the list unchanged, so the buffer must already hold complete encoded
    // entries. The used count has to follow the copy, or the next entry would overwrite the block.
    memcpy(enc->start + enc->used, def->addpath_buf, def->addpath_len);
    enc->used += def->addpath_len;
    def->chunk_index = 0;
    /* The chunk counts the paths it sends: two per file only in pair mode 2. */
    def->path_total = def->pair_list == 2 ? def->addpath_paths / 2u : def->addpath_paths;
    return true;
}

/* ---- Reading --------------------------------------------------------- */

/* One entry under the reader: its type and value, checked to lie within the list. */
struct entry {
    // The two pointers lead into the caller's list and own nothing. An entry is usable only while
    // that buffer lives, so a reader copies whatever the session is to keep.
    uint16_t type;
    const uint8_t *p;     /* the entry */
    uint32_t total;       /* its length, header included */
    const uint8_t *value; /* its value */
    uint32_t len;         /* the value's length */
};

/* An unsigned integer of |width| bytes (cut or zero-filled as the reader rules say). */
uint64_t get_uint(const entry &e, uint32_t width) {
    // The array is the limit for width: 8 bytes at most. The bytes are joined most significant
    // first, so 01 02 read at width 2 gives 0x0102, which is 258.
    uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    tlv_getnval(e.p, e.total, b, width);
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; i++)
        v = v << 8 | b[i];
    return v;
}

uint8_t get_u8(const entry &e) {
    return static_cast<uint8_t>(get_uint(e, 1));
}
uint32_t get_u32(const entry &e) {
    return static_cast<uint32_t>(get_uint(e, 4));
}
uint64_t get_u64(const entry &e) {
    return get_uint(e, 8);
}

/* A terminated heap copy of a text value; NULL when memory is short. */
char *get_text(const entry &e) {
    // The length comes from a 16-bit wire field, so adding 1 cannot overflow. The caller owns the
    // copy and frees it with free. A NUL inside the value is copied too, and string functions then
    // see the text only up to it.
    char *t = static_cast<char *>(malloc(e.len + 1));
    if (t == nullptr) {
        zv_err("Session TLV: no memory for a text of %u bytes", e.len);
        return nullptr;
    }
    if (e.len > 0)
        memcpy(t, e.value, e.len);
    t[e.len] = '\0';
    return t;
}

// The copy is made before the old text is freed, so when memory is short the slot keeps its old,
// valid text. The slot must hold NULL or memory from malloc, since it is passed to free.
void take_text(char **slot, const entry &e) {
    char *t = get_text(e);
    if (t == nullptr)
        return;
    free(*slot);
    *slot = t;
}

/* A text into a fixed field of |size| bytes (cut, always terminated). */
void take_fixed_text(char *field, size_t size, const entry &e) {
    // One byte is kept back for the terminator: a 128-byte field takes at most 127 bytes of the
    // value. The size must be at least 1, or the subtraction would wrap round.
    size_t n = e.len < size - 1 ? e.len : size - 1;
    memcpy(field, e.value, n);
    field[n] = '\0';
}

/* A block into a field of |size| bytes; returns the bytes copied. */
uint32_t take_block(uint8_t *field, uint32_t size, const entry &e) {
    // Too long a value is cut and logged, not refused. A shorter one replaces only the first
    // bytes, and the rest of the field keeps its old content, so callers that need zeros clear the
    // field first.
    uint32_t n = e.len < size ? e.len : size;
    if (e.len > size)
        zv_err("TLV length exceeds buffer and is being truncated %d > %d - possible malicious "
               "attack",
               static_cast<int>(e.len), static_cast<int>(size));
    memcpy(field, e.value, n);
    return n;
}

void take_sockaddr(vrel_session_t *s, const entry &e, zv_sock_addr_t *field, bool is6_type) {
    // The buffer is zeroed first, so a value shorter than the full form reads as zeros in the
    // fields it lacks.
    uint8_t v[VREL_SESS_SOCKADDR6_LEN];
    memset(v, 0, sizeof(v));
    uint32_t n = take_block(v, sizeof(v), e);
    // The family normally follows the session and not the family byte in the value. An IPv4
    // placeholder in an IPv6 session is thus decoded as IPv6 for a moment, until the real address
    // behind it takes the field.
    uint8_t family = s->ipv6 ? VREL_SESS_AF_INET6 : VREL_SESS_AF_INET;
    if (is6_type && !s->ipv6) {
        zv_log("process_vrel_opt_sess: received %s when ipv6_yn is not set",
               e.type == VREL_SESS_LOCAL_IP6 ? "VREL_SESS_LOCAL_IP6" : "VREL_SESS_PEER_IP6");
        // A peer behind NAT64 is sent this combination by put_addresses: the flag says no IPv6,
        // yet IPv6 entries follow. Here the value's own family byte decides. A value too short to
        // have one gives family 0, for which the decoder leaves the address all zero.
        family = n > 1 ? v[1] : 0;
    }
    vrel_sess_sockaddr_decode(v, sizeof(v), family, field);
}

// Stores sign and text joined as a new heap string that the definition owns. Both callers ignore
// the result, so a pattern beyond the limit or without memory is dropped while the rest of the
// list is still read.
bool add_pattern(vrel_session_def_t *def, const char *sign, const char *text) {
    if (def->pattern_count >= VREL_PATTERNS_MAX) {
        zv_err("Exceeded maximum number of in/exclude patterns");
        return false;
    }
    // Sign, text and terminator: "-" with "*.tmp" needs 1 + 5 + 1 = 7 bytes.
    size_t n = strlen(sign) + strlen(text) + 1;
    char *p = static_cast<char *>(malloc(n));
    if (p == nullptr)
        return false;
    snprintf(p, n, "%s%s", sign, text);
    def->patterns[def->pattern_count++] = p;
    return true;
}

/* A received source path (server). */
void take_source(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    // A keepalive session is opened without sources. The error stays in the session's record, but
    // the walk over the list goes on, because the row in kOptions wraps this reader in always.
    if (def->keepalive) {
        vrel_error(&s->error, VREL_E_TOO_MANY_SOURCES,
                   "Sources are not allowed in keepalive mode.");
        return;
    }
    vrel_pathchunk_t &list = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    if (list.count >= VREL_SERVER_SOURCES_MAX) {
        zv_err("Too many sources specified");
        return;
    }
    char *text = get_text(e);
    if (text == nullptr)
        return;
    // The path is copied a second time because the chunk's paths belong to the vrel_mem allocator,
    // while get_text uses malloc. Mixing the two would hand memory to the wrong free function.
    char *path = vrel_mem_strdup(text);
    free(text);
    if (path == nullptr || vrel_pathchunk_append(&list, path) != 0) {
        vrel_mem_free(path);
        zv_err("Too many sources specified");
        return;
    }
    // The position of the path just added. In pair mode 2 sources and destinations alternate, so
    // index 0 is a source, 1 its destination, 2 the next source.
    uint32_t index = list.count - 1;
    def->path_total++;
    bool destination = def->pair_list == 2 && (index & 1u) != 0;
    // The record holds source paths one after another, each with its terminator, so destinations
    // are left out. It exists only once take_head_token has made it, which is why the head token
    // must stand before the sources in a request.
    if (def->token_paths != nullptr && !destination) {
        size_t n = strlen(path) + 1;
        if (def->token_paths_len + n <= 0xFFFF) {
            memcpy(def->token_paths + def->token_paths_len, path, n);
            def->token_paths_len += static_cast<uint32_t>(n);
        }
    }
    // One accepted source is enough to clear the mark; a path dropped above leaves it as it was.
    s->sources_pending = 0;
}

/* The peer's data key (TLV 36). */
void take_data_key(vrel_session_t *s, const entry &e) {
    vrel_security_t &sec = s->security;
    uint32_t len = e.len < VREL_KEY_MAX ? e.len : VREL_KEY_MAX;
    // A server has no key of its own to defend: it takes the client's key and its length, cut to
    // VREL_KEY_MAX, and counts the keys as exchanged.
    if (s->server) {
        sec.key_len = static_cast<int32_t>(len);
        take_block(sec.data_key, VREL_KEY_MAX, e);
        s->key_exchanged = 1;
        return;
    }
    // A client compares lengths first. With 16 bytes of its own and 32 from the server it takes
    // the server's key. With 32 of its own and 16 from the server it keeps its key, and
    // key_exchanged stays unset by this entry. Equal lengths count as exchanged only when the
    // bytes match, compared in constant time.
    if (len > static_cast<uint32_t>(sec.key_len)) {
        take_block(sec.data_key, VREL_KEY_MAX, e);
        sec.key_len = static_cast<int32_t>(len);
        s->key_exchanged = 1;
    } else if (len < static_cast<uint32_t>(sec.key_len)) {
        zv_log("Server requested a smaller encryption key than the client.");
    } else if (CRYPTO_memcmp(sec.data_key, e.value, len) == 0) {
        s->key_exchanged = 1;
    } else {
        zv_log("Server requested a different encryption key than the client.");
    }
}

/* The peer's log flags (TLV 14): never above what this server's configuration allows. */
void take_peer_log(vrel_session_t *s, const entry &e) {
    uint8_t flags = get_u8(e);
    // The flags are stored as the client asked, even when the configured level below does not let
    // them take effect.
    s->def->peer_log_flags = flags;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    // Without a logging configuration the level counts as 1, which allows verbose logging but not
    // debug. The level is copied out before the configuration is released, since the pointer may
    // not be used after that.
    int level = uos != nullptr && uos->logging != nullptr ? uos->logging->level : 1;
    conf_uos_release(uos);
    if (flags & VREL_PEER_LOG_VERBOSE) {
        if (level >= 1)
            zv_log_set(1);
        else
            zv_log("Peer asked for verbose logging; the configured logging level %d does not "
                   "allow it",
                   level);
    }
    if (flags & VREL_PEER_LOG_DEBUG) {
        if (level >= 2) {
            zv_dbg_set(1);
            // The general level is only ever raised here: a server already running at level 1 or
            // above keeps its level.
            if (zv_dbg_level() < 1)
                zv_dbg_set_all(1);
        } else {
            zv_log("Peer asked for debug logging; the configured logging level %d does not "
                   "allow it",
                   level);
        }
    }
}

// Two passes are needed because the last name is joined differently: 0x07 gives "aes-128, aes-192
// and aes-256", 0x03 gives "aes-128 and aes-192". Bits from 3 up print as "unknown", and a mask of
// 0 gives an empty text.
void log_ciphers(uint8_t mask) {
    static const char *const names[] = {"aes-128", "aes-192", "aes-256"};
    char text[128];
    size_t pos = 0;
    text[0] = '\0';
    int count = 0;
    for (int bit = 0; bit < 8; bit++)
        if (mask & (1u << bit))
            count++;
    int seen = 0;
    for (int bit = 0; bit < 8; bit++) {
        if (!(mask & (1u << bit)))
            continue;
        const char *sep = seen == 0 ? "" : seen == count - 1 ? " and " : ", ";
        zv_str_printf_to(text, sizeof(text), &pos, "%s%s", sep, bit < 3 ? names[bit] : "unknown");
        seen++;
    }
    zv_dbg("open_sess: peer supports %s for udp crypto", text);
}

/* The peer's close results (80-89, 112-114, 128-143). */
bool take_result(vrel_session_t *s, const entry &e) {
    // What arrives is the other side's result, so a sender files it under the receiver and any
    // other direction under the sender. The side's own result is filled elsewhere and must not be
    // touched here.
    bool sender = s->def->direction == VREL_DIR_SEND;
    vrel_sess_result_t *peer = sender ? &s->receiver_result : &s->sender_result;
    switch (e.type) {
    case VREL_SESS_ERRCODE:
        peer->errcode = static_cast<int32_t>(get_u32(e));
        return true;
    case VREL_SESS_ERRTEXT:
        take_fixed_text(peer->errtext, sizeof(peer->errtext), e);
        // Measured on the stored text, so length and field agree even when the text was cut or
        // held an early NUL.
        peer->errtext_len = strlen(peer->errtext);
        return true;
    case VREL_SESS_RTT:
        peer->rtt_ms = get_u32(e);
        return true;
    case VREL_SESS_REX_RTT:
        peer->rex_rtt_ms = get_u32(e);
        return true;
    case VREL_SESS_REX_BLOCKS:
        // Blocks are retransmitted by the sender alone. A sender that is told such a count drops
        // it, as it keeps its own.
        if (!sender)
            s->sender_result.rex_blocks = get_u64(e);
        return true;
    case VREL_SESS_TOTAL_BLOCKS:
        peer->total_blocks = get_u64(e);
        return true;
    case VREL_SESS_CTL_SENT:
        peer->ctl_sent = get_u64(e);
        return true;
    case VREL_SESS_CTL_RCVD:
        peer->ctl_rcvd = get_u64(e);
        return true;
    case VREL_SESS_REXREQ_SENT:
        peer->rexreq_sent = get_u64(e);
        return true;
    case VREL_SESS_REXREQ_RCVD:
        peer->rexreq_rcvd = get_u64(e);
        return true;
    case VREL_SESS_RCV_PROGRESS1:
    case VREL_SESS_RCV_PROGRESS2:
    case VREL_SESS_RCV_PROGRESS3:
        // The three progress types are consecutive, so the distance from the first is the index, 0
        // to 2. The row in kOptions covers exactly these three.
        vrel_stat_set(&s->stats.rcv_progress[e.type - VREL_SESS_RCV_PROGRESS1], get_u64(e));
        return true;
    case VREL_SESS_DS_STATS_BYTES:
        peer->ds_stats.bytes = get_u64(e);
        return true;
    case VREL_SESS_DS_STATS_15:
        peer->ds_stats.counts[14] = get_u32(e);
        return true;
    default:
        // The counters below the byte total map by distance: type 128 goes to counts[0], type 141
        // to counts[13]. The fifteenth was handled by its own case, as its type lies behind the
        // byte total.
        if (e.type >= VREL_SESS_DS_STATS_FIRST && e.type < VREL_SESS_DS_STATS_BYTES) {
            peer->ds_stats.counts[e.type - VREL_SESS_DS_STATS_FIRST] = get_u32(e);
            return true;
        }
        return false;
    }
}

/* True for a 36-character UUID text: hex digits with '-' at 8, 13, 18 and 23. */
bool is_uuid_text(const char *t) {
    // The length is checked first, so the loop can read all 36 positions without meeting the
    // terminator.
    if (strlen(t) != 36)
        return false;
    for (size_t i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = t[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex)
            return false;
    }
    return true;
}

/* ---- Entries whose reading is more than a field ---------------------- */

bool take_uuid(vrel_session_t *s, const entry &e) {
    char *uuid = get_text(e);
    // Lack of memory does not refuse the session: it keeps the UUID it had. Only a malformed text
    // fails the list.
    if (uuid == nullptr)
        return true;
    /* The UUID names files (manifests): only the 8-4-4-4-12 hex form is taken. */
    if (!is_uuid_text(uuid)) {
        free(uuid);
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "Malformed session UUID");
        zv_err("Session TLV: malformed session UUID - possible malicious attack");
        return false;
    }
    free(s->head.uuid);
    s->head.uuid = uuid;
    // Text and raw bytes describe the same UUID and have to change together. Clearing first keeps
    // bytes of the previous one from staying behind.
    memset(s->uuid_bytes, 0, sizeof(s->uuid_bytes));
    zv_uuid_extract_raw(uuid, s->uuid_bytes);
    return true;
}

/* The server's cipher replaces the client's choice, which is logged when it differs. */
bool take_cipher(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    // The value is already known to be 0 to 3, because apply checks the bound of this type before
    // it calls the reader.
    uint8_t c = get_u8(e);
    if (!s->server && c != def->cipher)
        zv_log("server configuration specifies transit encryption cipher %d, user requests %d", c,
               def->cipher);
    def->cipher = c;
    return true;
}

bool log_user_str(vrel_session_t *, const entry &e) {
    char *t = get_text(e);
    // The peer chose this text, so it is put through the quoting function before it reaches the
    // log. Nothing of it is kept in the session.
    char shown[1024];
    zv_log("open_sess: user_str '%s' (ignored)", zv_log_quoted(t, shown, sizeof(shown)));
    free(t);
    return true;
}

/* The client's pass-phrase strength: length and counts of special, upper, lower, digits. */
bool take_passphrase_summary(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    // The order of the five bytes must match the summary array in build_tlv_sess. A shorter entry
    // leaves zeros for the counts it lacks, and the session still counts the summary as received.
    uint8_t v[5] = {0, 0, 0, 0, 0};
    take_block(v, sizeof(v), e);
    def->pp_len = v[0];
    def->pp_special = v[1];
    def->pp_upper = v[2];
    def->pp_lower = v[3];
    def->pp_digits = v[4];
    def->pp_summary_rcvd = 1;
    return true;
}

bool take_aggressiveness(vrel_session_t *s, const entry &e) {
    s->rates.aggressiveness = get_u32(e);
    // The value is carried in thousandths: 1500 is logged as 1.500.
    zv_dbg("open_sess: aggressiveness %.3f", s->rates.aggressiveness / 1000.0);
    return true;
}

bool take_tcp_friendly(vrel_session_t *s, const entry &e) {
    s->rates.tcp_friendly = get_u8(e);
    zv_dbg("open_sess: tcp friendly mode %s", s->rates.tcp_friendly ? "On" : "Off");
    return true;
}

bool take_ipv6(vrel_session_t *s, const entry &e) {
    // Any non-zero byte counts as 1. The address entries behind this one are decoded by the flag,
    // so it has to be read before them.
    s->ipv6 = get_u8(e) != 0 ? 1 : 0;
    return true;
}

/*
 * The client's observation count: the pair slots the measuring end keeps (two arrays of them).
 * Above the bound the session is refused: the count would size the allocation.
 */
bool take_obs_len(vrel_session_t *s, const entry &e) {
    const uint32_t n = get_u32(e);
    if (n > VREL_BWMEAS_PAIRS_MAX) {
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL,
                             "Bandwidth-measurement observation count out of range");
        zv_err("Bandwidth-measurement observation count %u asked by peer is above %u - possible "
               "malicious attack",
               n, static_cast<unsigned>(VREL_BWMEAS_PAIRS_MAX));
        return false;
    }
    s->def->bw_obs_len = n;
    return true;
}

/* The peer's probe rate, held within the bounds this side accepts. */
bool take_probe_rate(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    uint32_t asked = get_u32(e);
    def->bw_probe_rate = vrel_probe_rate_bound(asked);
    // A request of 0 also goes through the bound, but replacing it is not worth a log line, as the
    // peer asked for no particular rate.
    if (asked != 0 && asked != def->bw_probe_rate)
        zv_log("Probe rate %u Kbps asked by peer is out of range, using %u Kbps", asked,
               def->bw_probe_rate);
    return true;
}

/* The peer's direction is this side's opposite one. */
bool take_data_op(vrel_session_t *s, const entry &e) {
    // A client that sends makes this side the receiver and the other way round; any other
    // operation is taken over unmirrored. The readers of the target flags and the peer password
    // test the direction, so this entry has to come before them, as it does in build_tlv_sess.
    uint8_t op = get_u8(e);
    s->def->direction = op == VREL_DIR_RECV   ? VREL_DIR_SEND
                        : op == VREL_DIR_SEND ? VREL_DIR_RECV
                                              : op;
    return true;
}

/* The destination, and its copy without credentials for logs. */
bool take_dest(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    char *dest = get_text(e);
    if (dest == nullptr)
        return true;
    char *stripped = nullptr;
    // Both new texts exist before either old one is freed. On failure the session therefore still
    // has a destination and a stripped copy that belong together.
    if (zv_url_stripped(dest, &stripped) != 0) {
        free(dest);
        zv_err("Unable to build stripped destination");
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL,
                             "Unable to build stripped destination");
        return false;
    }
    free(def->dest);
    def->dest = dest;
    free(def->stripped_dest);
    def->stripped_dest = stripped;
    return true;
}

/* Whether the target must be a directory matters to a receiver only. */
bool take_target_must_be_dir(vrel_session_t *s, const entry &e) {
    if (s->def->direction == VREL_DIR_RECV)
        s->target_must_be_dir = get_u8(e);
    return true;
}

/* Whether the target existed matters to a sender only. */
bool take_target_preexists(vrel_session_t *s, const entry &e) {
    if (s->def->direction == VREL_DIR_SEND)
        s->target_path_preexists = get_u8(e);
    return true;
}

/* A server takes the client's resume policy; a client only ever lowers its own. */
bool take_resume(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    // Example for a client whose own policy is 2: an answer of 1 lowers it to 1, while an answer
    // of 3 is passed over without a log line.
    uint8_t v = get_u8(e);
    if (s->server) {
        def->resume = v;
    } else if (v < def->resume) {
        zv_log("Downgrading resume policy to %d", v);
        def->resume = v;
    }
    return true;
}

bool take_exclude(vrel_session_t *s, const entry &e) {
    char *t = get_text(e);
    // The type implies the sign, so it is added here and the stored patterns have one common form.
    // A pattern that cannot be stored does not fail the list.
    if (t != nullptr)
        add_pattern(s->def, "-", t);
    free(t);
    return true;
}

/* A pattern that carries its own sign: '+' includes, '-' excludes. */
bool take_include_exclude(vrel_session_t *s, const entry &e) {
    char *t = get_text(e);
    // The text is stored unchanged, so its sign must already be there: without one the stored
    // pattern could not be told apart as include or exclude.
    if (t != nullptr && (t[0] == '+' || t[0] == '-'))
        add_pattern(s->def, "", t);
    else if (t != nullptr)
        zv_err("Session TLV: filter pattern without its sign dropped");
    free(t);
    return true;
}

/* The peer's storage password, for the side of the transfer this end stores on. */
bool take_peer_password(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    char *t = get_text(e);
    if (t == nullptr)
        return true;
    // One leading colon is a separator and not part of the password: ":abc" gives "abc" and
    // "::abc" gives ":abc". The pointer leads into the temporary copy, so the setters below have
    // to take what they need before it is wiped and freed.
    const char *pass = t[0] == ':' ? t + 1 : t;
    if (def->direction == VREL_DIR_RECV)
        vrel_sessdef_set_dst_pass(def, pass);
    else if (def->direction == VREL_DIR_SEND)
        vrel_sessdef_set_src_pass(def, pass);
    // The whole copy is wiped from its start, not from the password's start, and before the free,
    // after which the memory may no longer be touched.
    OPENSSL_cleanse(t, strlen(t));
    free(t);
    return true;
}

bool take_list_end(vrel_session_t *s, const entry &e) {
    s->def->list_end = get_u8(e);
    zv_dbg("open_sess/addpath: %d", s->def->list_end);
    return true;
}

/*
 * A server takes the client's word, learns chunking from it and never lets the client pick any
 * block size. A client keeps its own word and takes from the answer only what the exchange
 * settles (vrel_sess_xopt_from_answer).
 */
bool take_xopt_flags(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    const uint32_t word = get_u32(e);
    if (!s->server) {
        const uint32_t own = def->xopt_flags;
        def->xopt_flags = vrel_sess_xopt_from_answer(own, word);
        // The bits the server sent that did not end up in the client's word. They are reported but
        // do not fail the open, because the word was already settled without them.
        const uint32_t ignored = word & ~def->xopt_flags;
        if (ignored != 0)
            zv_log("Option bits 0x%x of the server's answer are the client's own to set: not "
                   "taken",
                   ignored);
        return true;
    }
    def->xopt_flags = word;
    // The bit can only switch chunking on; a word without it leaves the field as it was.
    if (def->xopt_flags & VREL_XOPT_CHUNKED)
        def->chunked = 1;
    // Cleared after the word is stored, so the bit cannot survive whatever the client sent.
    def->xopt_flags &= ~VREL_XOPT_ANY_BLOCKSIZE;
    return true;
}

/*
 * Removing the top source folder is the client's request: a server takes it; a downloading
 * client reads the server's echo as its grant (parse_open_session_rsp_msg gives up without it); an
 * uploading client removes its own folders and keeps its own byte, whatever the answer says.
 */
bool take_remove_empty_src_dir(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    const uint8_t v = get_u8(e);
    if (s->server || def->direction != VREL_DIR_SEND) {
        def->remove_empty_src_dir = v;
        return true;
    }
    if (v != def->remove_empty_src_dir)
        zv_log("The server's answer asks to remove the top source folder (%u): an upload's own "
               "folders are the client's to remove, not taken",
               v);
    return true;
}

bool take_precalc(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    uint8_t v = get_u8(e);
    if (!s->server && v != def->precalc)
        zv_log("changing session job size from %d to %d to match server configuration",
               def->precalc, v);
    def->precalc = v;
    return true;
}

/* A server takes the time policy; a client turns time preservation on, and a sender adds
 * the server's bits to its own. */
bool take_time_policy(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    uint8_t v = get_u8(e);
    if (s->server) {
        def->time_policy = v;
    } else {
        // The builder writes this entry only for a policy other than 0, so its arrival is the
        // signal and the value is not tested. A sender with 0x1 that receives 0x2 ends with 0x3; a
        // receiver leaves its own policy as it is.
        def->create_policy |= 0x1;
        if (def->direction == VREL_DIR_SEND)
            def->time_policy |= v;
    }
    return true;
}

/* The pass phrase; the one it replaces is wiped first. */
bool take_passphrase(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    // The new phrase is copied first, so a failed allocation leaves the old one in use and
    // unwiped.
    char *t = get_text(e);
    if (t != nullptr) {
        if (def->passphrase != nullptr)
            OPENSSL_cleanse(def->passphrase, strlen(def->passphrase));
        free(def->passphrase);
        def->passphrase = t;
    }
    return true;
}

/* The head token, and the record of paths it has to cover. */
bool take_head_token(vrel_session_t *s, const entry &e) {
    // The record of paths is made once, zeroed, and kept for later chunks; vrel_sess_apply_list
    // restarts it by resetting its length. Its presence is what tells take_source to record paths.
    take_text(&s->head_token, e);
    if (s->def->token_paths == nullptr)
        s->def->token_paths = static_cast<char *>(calloc(1, VREL_TOKEN_PATHS_SIZE));
    return true;
}

bool take_subchunk_token(vrel_session_t *s, const entry &e) {
    // The buffer is made on first use and written over by each later token, so AddPath lists do
    // not allocate again.
    if (s->subchunk_token == nullptr)
        s->subchunk_token = static_cast<char *>(calloc(1, VREL_SUBCHUNK_TOKEN_SIZE));
    if (s->subchunk_token != nullptr)
        take_fixed_text(s->subchunk_token, VREL_SUBCHUNK_TOKEN_SIZE, e);
    return true;
}

bool take_udp_ciphers(vrel_session_t *s, const entry &e) {
    s->peer_cipher_mask = get_u8(e);
    log_ciphers(s->peer_cipher_mask);
    return true;
}

/* A block size the user set on this side is kept. */
bool take_read_block_size(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    // A flag that is set with a size of 0 counts as not set. After a non-zero size has been taken
    // the flag protects it too, so of several entries in a list the first non-zero one stays.
    if (!def->read_block_size_set || def->read_block_size == 0) {
        def->read_block_size = get_u32(e);
        def->read_block_size_set = 1;
    }
    return true;
}

bool take_write_block_size(vrel_session_t *s, const entry &e) {
    vrel_session_def_t *def = s->def;
    // The same rule as for the read size: only a size that is both set and non-zero is kept.
    if (!def->write_block_size_set || def->write_block_size == 0) {
        def->write_block_size = get_u32(e);
        def->write_block_size_set = 1;
    }
    return true;
}

/* ---- Entries that are one field --------------------------------------- */

/* An unsigned integer of |W| wire bytes into the field |F| of the definition, the session,
 * its rate parameters or its keys (converted to the field's type). */
template <auto F, uint32_t W> bool def_uint(vrel_session_t *s, const entry &e) {
    // The member is a template argument, so each row of kOptions gets a plain function with
    // nothing to carry along. The cast adapts the unsigned wire value to the field: eight bytes of
    // 0xFF become -1 in a signed 64-bit field, which is how an unset threshold arrives.
    auto &field = s->def->*F;
    field = static_cast<std::remove_reference_t<decltype(field)>>(get_uint(e, W));
    return true;
}
template <auto F, uint32_t W> bool sess_uint(vrel_session_t *s, const entry &e) {
    auto &field = s->*F;
    field = static_cast<std::remove_reference_t<decltype(field)>>(get_uint(e, W));
    return true;
}
template <auto F, uint32_t W> bool rate_uint(vrel_session_t *s, const entry &e) {
    auto &field = s->rates.*F;
    field = static_cast<std::remove_reference_t<decltype(field)>>(get_uint(e, W));
    return true;
}
template <auto F, uint32_t W> bool key_uint(vrel_session_t *s, const entry &e) {
    auto &field = s->security.*F;
    field = static_cast<std::remove_reference_t<decltype(field)>>(get_uint(e, W));
    return true;
}

/* A text into an owned text field |F| (replacing the one there). */
template <auto F> bool def_text(vrel_session_t *s, const entry &e) {
    // The field's address is passed so that take_text can free the old text and store the new one.
    // The result is true even when memory was short and the old text stayed.
    take_text(&(s->def->*F), e);
    return true;
}
template <auto F> bool sess_text(vrel_session_t *s, const entry &e) {
    take_text(&(s->*F), e);
    return true;
}

/* A text into the session's fixed text field |F| (cut, terminated). */
template <auto F> bool sess_fixed_text(vrel_session_t *s, const entry &e) {
    // The member must be an array: sizeof gives its capacity only then. For a pointer it would
    // give the pointer's size and the text would be cut to that.
    auto &field = s->*F;
    take_fixed_text(field, sizeof(field), e);
    return true;
}

/* Bytes into the key field |F| (cut to its size). */
template <auto F> bool key_block(vrel_session_t *s, const entry &e) {
    // The size is taken from the array in the same way. A value shorter than the key field changes
    // only its first bytes.
    auto &field = s->security.*F;
    take_block(field, sizeof(field), e);
    return true;
}

/* A wire socket address into the session's address field |F|; |IS6| for the IPv6 types. */
template <auto F, bool IS6> bool sess_addr(vrel_session_t *s, const entry &e) {
    take_sockaddr(s, e, &(s->*F), IS6);
    return true;
}

/* A value read and dropped. */
bool ignore(vrel_session_t *, const entry &) {
    // Giving a type a row with this reader keeps it known, so apply does not report it as an
    // unknown type.
    return true;
}

/* Adapts a reader that cannot refuse the list. */
template <auto F> bool always(vrel_session_t *s, const entry &e) {
    (void)F(s, e);
    // Whatever F returns is dropped, so a refusal inside it, such as the false of take_result for
    // a type without a field, does not end the walk.
    return true;
}

/* ---- The table -------------------------------------------------------- */

/* Which side acts on an entry; the other side skips it silently. */
enum class side : uint8_t { both, server, client };

/* The messages an entry may arrive in (bits). */
constexpr uint8_t REQ = 0x01;               /* OpenSession request, read by a server */
constexpr uint8_t RSP = 0x02;               /* OpenSession response, read by a client */
constexpr uint8_t ADD = 0x04;               /* AddPath, read by a server */
constexpr uint8_t CLS = 0x08;               /* CloseSession */
// The counterpart of build_tlv_sess, which writes the virtual link's queue and tightness entries
// only as a sender. A client that sends itself would get them from no proper answer, so there they
// are turned away.
constexpr uint8_t RSP_IF_PEER_SENDS = 0x10; /* a response, when the server is the sender */
constexpr uint8_t CLS_IF_SENDER = 0x20;     /* a close, read by the sender */

/* One type (or |count| consecutive types) of the list: who acts on it, in which messages it
 * may arrive, and how it is applied (false: the whole list fails). */
struct option {
    uint16_t type;
    // The side is looked at only after the message has been found to fit. An entry in the wrong
    // message is reported, while one for the other side is passed over without a word.
    side who;
    uint8_t msgs;
    // Called after the value has passed its bound, if the type has one in kBounds; a reader need
    // not repeat that check.
    bool (*apply)(vrel_session_t *s, const entry &e);
    // Lets neighbouring types share a row: a row at type 82 with count 8 covers 82 to 89. The
    // reader then tells them apart by the entry's type.
    uint8_t count = 1;
};

using D = vrel_session_def_t;
using S = vrel_session_t;
using R = vrel_rate_params_t;
using K = vrel_security_t;

// clang-format off
constexpr option kOptions[] = {
    {VREL_SESS_PROTO_OPEN_SESS,     side::both,   REQ | RSP, sess_uint<&S::peer_ver_open, 4>},
    {VREL_SESS_UUID,                side::server, REQ | RSP, take_uuid},
    {VREL_SESS_ID,                  side::server, REQ,       sess_uint<&S::sess_id, 1>},
    {VREL_SESS_SIZE_SESS_ID,        side::server, REQ,       ignore},
    {VREL_SESS_LOCALUSER,           side::server, REQ,       sess_text<&S::local_user>},
    {VREL_SESS_LOGINUSER,           side::server, REQ,       def_text<&D::remoteuser>},
    {VREL_SESS_TOKEN,               side::server, REQ,       def_text<&D::token>},
    {VREL_SESS_COOKIE,              side::server, REQ,       def_text<&D::cookie>},
    {VREL_SESS_CIPHER,              side::both,   REQ | RSP, take_cipher},
    {VREL_SESS_DGRAMSZ,             side::both,   REQ | RSP, def_uint<&D::dgram_size, 4>},
    {VREL_SESS_USER_STR,            side::server, REQ,       log_user_str},
    {VREL_SESS_PEER_LOG,            side::server, REQ,       always<take_peer_log>},
    {VREL_SESS_PASSPHRASE_SUMMARY,  side::server, REQ,       take_passphrase_summary},
    {VREL_SESS_RATE_POLICY,         side::both,   REQ | RSP, rate_uint<&R::policy, 1>},
    {VREL_SESS_TARGET_RATE,         side::both,   REQ | RSP, rate_uint<&R::target_rate, 8>},
    {VREL_SESS_MIN_RATE,            side::both,   REQ | RSP, rate_uint<&R::min_rate, 8>},
    {VREL_SESS_POLICY_CAP,          side::both,   REQ | RSP, sess_uint<&S::policy_cap, 1>},
    {VREL_SESS_CAP_TARGET,          side::both,   REQ | RSP, sess_uint<&S::target_cap, 8>},
    {VREL_SESS_CAP_MIN,             side::both,   REQ | RSP, sess_uint<&S::min_cap, 8>},
    {VREL_SESS_TARGET_PCT,          side::server, REQ | RSP, rate_uint<&R::target_pct, 4>},
    {VREL_SESS_MIN_PCT,             side::server, REQ | RSP, rate_uint<&R::min_pct, 4>},
    {VREL_SESS_QWEIGHT,             side::both,   REQ | RSP, rate_uint<&R::qweight, 2>},
    {VREL_SESS_PRIORITY,            side::both,   REQ | RSP, rate_uint<&R::priority, 4>},
    {VREL_SESS_POLICY_LOCK,         side::client, REQ | RSP, rate_uint<&R::policy_lock, 1>},
    {VREL_SESS_PRIORITY_LOCK,       side::client, REQ | RSP, rate_uint<&R::priority_lock, 1>},
    {VREL_SESS_MIN_RATE_LOCK,       side::client, REQ | RSP, rate_uint<&R::min_rate_lock, 1>},
    {VREL_SESS_TARGET_RATE_LOCK,    side::client, REQ | RSP, rate_uint<&R::target_rate_lock, 1>},
    {VREL_SESS_AGGRESSIVENESS,      side::both,   REQ | RSP, take_aggressiveness},
    {VREL_SESS_RTT_AUTOCORRECT,     side::both,   REQ | RSP, def_uint<&D::rtt_autocorrect, 1>},
    {VREL_SESS_NET_RC_MODULE,       side::both,   REQ | RSP, def_uint<&D::net_rc_alg, 2>},
    {VREL_SESS_CRYPTO_ALG,          side::server, REQ | RSP, key_uint<&K::cipher, 4>},
    {VREL_SESS_HDR_KEY,             side::server, REQ,       key_block<&K::hdr_key>},
    {VREL_SESS_DATA_KEY,            side::both,   REQ | RSP, always<take_data_key>},
    {VREL_SESS_SEQ_C2S,             side::server, REQ,       key_uint<&K::rx_seq, 4>},
    {VREL_SESS_SEQ_S2C,             side::server, REQ,       key_uint<&K::tx_seq, 4>},
    {VREL_SESS_HMAC_ALG,            side::both,   REQ | RSP, key_uint<&K::peer_hmac, 4>},
    {VREL_SESS_MAC_KEY,             side::server, REQ,       key_block<&K::mac_key>},
    {VREL_SESS_OS,                  side::both,   REQ | RSP, sess_text<&S::peer_os>},
    {VREL_SESS_VERSION,             side::both,   REQ | RSP, sess_text<&S::peer_version>},
    {VREL_SESS_PROTO_UDP,           side::both,   REQ | RSP, sess_uint<&S::peer_ver_udp, 4>},
    {VREL_SESS_IPV6,                side::server, REQ | RSP, take_ipv6},
    {VREL_SESS_LOCAL_IP,            side::both,   REQ | RSP, sess_addr<&S::announced_addr, false>},
    {VREL_SESS_PEER_IP,             side::both,   REQ | RSP, sess_addr<&S::seen_addr, false>},
    {VREL_SESS_UDP_PORT,            side::server, REQ,       def_uint<&D::udp_port, 2>},
    {VREL_SESS_RETRY_TIMEOUT,       side::server, REQ,       def_uint<&D::retry_timeout, 2>},
    {VREL_SESS_PROTO_BWMEAS,        side::both,   REQ | RSP, sess_uint<&S::peer_ver_bwmeas, 4>},
    {VREL_SESS_PEER_BWMEAS_OP,      side::server, REQ,       def_uint<&D::peer_bwmeas_op, 1>},
    {VREL_SESS_BWMEAS_OP,           side::server, REQ,       def_uint<&D::bwmeas_op, 1>},
    {VREL_SESS_PEER_UDP_TL,         side::both,   REQ | RSP, sess_uint<&S::peer_timer_level, 4>},
    {VREL_SESS_OBS_LEN,             side::server, REQ,       take_obs_len},
    {VREL_SESS_PROBE_SIZE,          side::server, REQ,       def_uint<&D::bw_probe_size, 4>},
    {VREL_SESS_PROBE_RATE,          side::server, REQ,       take_probe_rate},
    {VREL_SESS_PRESETBW,            side::server, REQ,       def_uint<&D::bw_preset, 8>},
    {VREL_SESS_TCP_FRIENDLY,        side::both,   REQ | RSP, take_tcp_friendly},
    {VREL_SESS_PRIORITY_CAP,        side::both,   REQ | RSP, sess_uint<&S::priority_cap, 4>},
    {VREL_SESS_PROTO_DATA,          side::both,   REQ | RSP, sess_uint<&S::peer_ver_data, 4>},
    {VREL_SESS_DATA_OP,             side::both,   REQ,       take_data_op},
    {VREL_SESS_SOURCE,              side::server, REQ | ADD, always<take_source>},
    {VREL_SESS_DEST,                side::server, REQ,       take_dest},
    {VREL_SESS_TARGET_MUST_BE_DIR,  side::both,   REQ | RSP, take_target_must_be_dir},
    {VREL_SESS_TARGET_PREEXISTS,    side::both,   REQ | RSP, take_target_preexists},
    {VREL_SESS_RESUME,              side::both,   REQ | RSP, take_resume},
    {VREL_SESS_CREATE_POLICY,       side::server, REQ,       def_uint<&D::create_policy, 1>},
    {VREL_SESS_PIPELINE_DEPTH,      side::server, REQ,       def_uint<&D::peer_pipeline_depth, 4>},
    {VREL_SESS_MAX_REX,             side::server, REQ,       def_uint<&D::max_rex, 4>},
    {VREL_SESS_EXCLUDE,             side::both,   REQ,       take_exclude},
    {VREL_SESS_MS_COUNT,            side::both,   REQ,       def_uint<&D::cluster_num_nodes, 4>},
    {VREL_SESS_MS_INDEX,            side::both,   REQ,       def_uint<&D::cluster_node_id, 4>},
    {VREL_SESS_OVERWRITE,           side::server, REQ,       def_uint<&D::overwrite, 1>},
    {VREL_SESS_FALLBACK,            side::server, REQ,       def_text<&D::fallback_protocol>},
    {VREL_SESS_ERRCODE,             side::both,   RSP | CLS, always<take_result>, 2},
    {VREL_SESS_RTT,                 side::both,   CLS,       always<take_result>, 8},
    {VREL_SESS_KEEPALIVE,           side::server, REQ,       def_uint<&D::keepalive, 1>},
    {VREL_SESS_SRCBASE,             side::server, REQ,       def_text<&D::srcbase>},
    {VREL_SESS_PEER_PASSWORD,       side::server, REQ,       take_peer_password},
    {VREL_SESS_RCV_PROGRESS1,       side::both,   CLS_IF_SENDER, always<take_result>, 3},
    {VREL_SESS_LIST_END,            side::both,   REQ | ADD, take_list_end},
    {VREL_SESS_FILE_PAIR_LIST,      side::server, REQ,       def_uint<&D::pair_list, 1>},
    {VREL_SESS_FORWARDED_FOR,       side::server, REQ,       sess_addr<&S::forwarded_for, false>},
    {VREL_SESS_DS_STATS_FIRST,      side::both,   CLS,       always<take_result>, 16},
    {VREL_SESS_VL_REMOTE_ENABLED,   side::both,   REQ | RSP, def_uint<&D::vl_remote_enabled, 1>},
    {VREL_SESS_VL_REMOTE_ID,        side::both,   REQ | RSP, def_uint<&D::vl_remote_id, 2>},
    {VREL_SESS_VL_REMOTE_CL,        side::both,   REQ | RSP, def_uint<&D::vl_remote_capacity, 8>},
    {VREL_SESS_VL_REMOTE_QMAX,      side::both,   REQ | RSP_IF_PEER_SENDS, def_uint<&D::vl_remote_target_queue, 4>},
    {VREL_SESS_VL_REMOTE_QMIN,      side::both,   REQ | RSP_IF_PEER_SENDS, def_uint<&D::vl_remote_min_queue, 4>},
    {VREL_SESS_VL_REMOTE_K_INNER,   side::both,   REQ | RSP_IF_PEER_SENDS, def_uint<&D::vl_remote_tightness_in, 4>},
    {VREL_SESS_VL_REMOTE_K_OUTER,   side::both,   REQ | RSP_IF_PEER_SENDS, def_uint<&D::vl_remote_tightness_out, 4>},
    {VREL_SESS_XOPT_FLAGS,          side::both,   REQ | RSP, take_xopt_flags},
    {VREL_SESS_PRECALC,             side::both,   REQ | RSP, take_precalc},
    {VREL_SESS_LOCAL_IP6,           side::both,   REQ | RSP, sess_addr<&S::announced_addr, true>},
    {VREL_SESS_PEER_IP6,            side::both,   REQ | RSP, sess_addr<&S::seen_addr, true>},
    {VREL_SESS_VL_PROTO_VER,        side::both,   REQ | RSP, def_uint<&D::vl_peer_version, 1>},
    {VREL_SESS_TIME_POLICY,         side::both,   REQ | RSP, take_time_policy},
    {VREL_SESS_AX_ID,               side::server, REQ,       def_text<&D::ax_id>},
    {VREL_SESS_AX_RETRY,            side::server, REQ,       def_uint<&D::ax_retry, 4>},
    {VREL_SESS_METATAGS,            side::server, REQ,       def_text<&D::metatags>},
    {VREL_SESS_PASSPHRASE,          side::server, REQ,       take_passphrase},
    {VREL_SESS_HEAD_TOKEN,          side::server, REQ,       take_head_token},
    {VREL_SESS_SUBCHUNK_TOKEN,      side::server, REQ | ADD, take_subchunk_token},
    {VREL_SESS_REMOTEHOST,          side::server, REQ,       def_text<&D::remotehost>},
    {VREL_SESS_REMOTE_NODE_ID,      side::both,   REQ | RSP, sess_fixed_text<&S::peer_node_id>},
    {VREL_SESS_REMOTE_CLUSTER_ID,   side::both,   REQ | RSP, sess_fixed_text<&S::peer_cluster_id>},
    {VREL_SESS_CSUM_OLD,            side::both,   REQ | RSP, sess_uint<&S::peer_csum_mode, 1>},
    {VREL_SESS_CSUM,                side::both,   REQ | RSP, sess_uint<&S::peer_csum_mode, 1>},
    {VREL_SESS_PEER_MAC,            side::both,   REQ,       sess_fixed_text<&S::peer_mac>},
    {VREL_SESS_SKIP_OLDER,          side::both,   REQ,       def_uint<&D::skip_older, 8>},
    {VREL_SESS_SKIP_NEWER,          side::both,   REQ,       def_uint<&D::skip_newer, 8>},
    {VREL_SESS_SAVE_BEFORE_OVERWRITE, side::server, REQ,     def_uint<&D::save_before_overwrite, 1>},
    {VREL_SESS_SSH_PORT,            side::client, REQ | RSP, sess_uint<&S::ssh_port, 2>},
    {VREL_SESS_ARCHIVE_DIR,         side::server, REQ,       def_text<&D::archive_dir>},
    {VREL_SESS_UDP_CIPHERS,         side::both,   REQ | RSP, take_udp_ciphers},
    {VREL_SESS_STDIOTAR_DEST,       side::server, REQ,       def_uint<&D::stdiotar_dest, 1>},
    {VREL_SESS_DELETE_BEFORE,       side::both,   REQ | RSP, def_uint<&D::delete_before, 1>},
    {VREL_SESS_DELETE_AFTER,        side::both,   REQ | RSP, def_uint<&D::delete_after, 1>},
    {VREL_SESS_MS_THRESHOLD,        side::both,   REQ | RSP, def_uint<&D::ms_threshold_rcvd, 8>},
    {VREL_SESS_READ_BLOCK_SIZE,     side::both,   REQ,       take_read_block_size},
    {VREL_SESS_WRITE_BLOCK_SIZE,    side::both,   REQ,       take_write_block_size},
    {VREL_SESS_REMOVE_EMPTY_SRC_DIR, side::both,  REQ | RSP, take_remove_empty_src_dir},
    {VREL_SESS_INCLUDE_EXCLUDE,     side::both,   REQ,       take_include_exclude},
};
// clang-format on

constexpr size_t kOptionCount = sizeof(kOptions) / sizeof(kOptions[0]);
// Marks a type without a row. 0xFE is taken as well, as the mark for a type claimed twice. The
// check below allows at most 254 rows, whose highest number is 253 or 0xFD, so no row number can
// meet either mark.
constexpr uint8_t kNoOption = 0xFF;
static_assert(kOptionCount < kNoOption, "the index holds row numbers in a byte");

/* The row of each type below 256 (kNoOption: none); every type has one row at most. */
struct option_index {
    uint8_t row[256];
    // Runs while compiling. First each type is marked as having no row, then the rows enter their
    // types, so lookup needs no search.
    constexpr option_index() : row() {
        for (uint8_t &r : row)
            r = kNoOption;
        // A type that already has a row when another claims it becomes 0xFE and stays so through
        // further claims, which unique then finds. A type of 256 or more in the table would write
        // outside the array, and that stops the compilation.
        for (size_t i = 0; i < kOptionCount; i++)
            for (uint32_t t = kOptions[i].type; t < kOptions[i].type + kOptions[i].count; t++)
                row[t] = row[t] == kNoOption ? static_cast<uint8_t>(i) : 0xFE;
    }
    constexpr bool unique() const {
        for (uint8_t r : row)
            if (r == 0xFE)
                return false;
        return true;
    }
};
// A compile-time constant: it needs no start-up code and can be read from several threads without
// a lock.
constexpr option_index kIndex;
static_assert(kIndex.unique(), "a type has two rows");

/* The row of type |t|; NULL for a type this side does not know. */
const option *find_option(uint16_t t) {
    // Wire types have 16 bits but the index only 256 places, so the range test must stand before
    // the lookup. A larger type is simply unknown.
    if (t >= 256 || kIndex.row[t] == kNoOption)
        return nullptr;
    return &kOptions[kIndex.row[t]];
}

/* ---- Bounds ------------------------------------------------------------ */

/*
 * The values a peer of this system sends for the integer types whose value
 * chooses a code path, a size, a rate share or a verdict here, read at the
 * width the type's reader takes: [lo, hi], or one of up to two further
 * values (an "unset" mark, a named policy). A value outside refuses the whole list before anything
 * of the entry is applied: an unknown policy would escape the administrative cap (a cap is applied
 * only to a policy it knows), an unknown control HMAC would turn the signatures off, a percentage
 * above 100 would take the target past the cap after measurement, a multi-session count above 256
 * would overflow the receiver's split of a file, a read size above
 * 64 MiB would size three read buffers of a sending server per file, and a multi-session threshold
 * below -2 would become a client's own threshold, a value that is neither a size nor a mark.
 */
struct bound {
    uint16_t type;
    // This has to agree with the type's reader. If the bound looked at one byte and the reader
    // took four, the value tested would not be the value stored.
    uint8_t width; /* bytes, as the type's reader takes them */
    uint64_t lo, hi;
    uint64_t also1 = kNotAValue, also2 = kNotAValue;
    bool is_signed = false; /* the 64-bit value is a two's complement one (for the log) */
    // The default for an alternative that is not used. A value of up to 4 bytes cannot reach it,
    // so there it matches nothing. Read as a signed 8-byte value it is -2, so a bound of width 8
    // accepts -2 as long as one alternative is left at its default.
    static constexpr uint64_t kNotAValue = ~0ull - 1;
};

// 64 times 1,048,576, or 67,108,864 bytes.
constexpr uint64_t kReadSizeMax = 64u << 20;

// clang-format off
constexpr bound kBounds[] = {
    {VREL_SESS_CIPHER,           1, 0, 3},
    {VREL_SESS_RATE_POLICY,      1, VREL_POLICY_FIXED, VREL_POLICY_TRICKLE, VREL_POLICY_UNSET},
    {VREL_SESS_POLICY_CAP,       1, VREL_POLICY_FIXED, VREL_POLICY_TRICKLE, VREL_POLICY_UNSET},
    {VREL_SESS_TARGET_PCT,       4, 0, 100},
    {VREL_SESS_MIN_PCT,          4, 0, 100},
    {VREL_SESS_PRIORITY,         4, VREL_PRIORITY_UNSET, VREL_PRIORITY_NORMAL},
    {VREL_SESS_PRIORITY_CAP,     4, VREL_PRIORITY_UNSET, VREL_PRIORITY_NORMAL},
    {VREL_SESS_NET_RC_MODULE,    2, VREL_RM_ALG_NONE, VREL_RM_ALG_AIR},
    {VREL_SESS_CRYPTO_ALG,       4, VREL_CIPHER_AES128, VREL_CIPHER_AES128, VREL_CIPHER_AES192, VREL_CIPHER_AES256},
    {VREL_SESS_HMAC_ALG,         4, VREL_HMAC_NONE, VREL_HMAC_SHA256},
    {VREL_SESS_PEER_BWMEAS_OP,   1, 0, 2},
    {VREL_SESS_BWMEAS_OP,        1, 0, 2},
    {VREL_SESS_DATA_OP,          1, VREL_DIR_SEND, VREL_DIR_BWMEAS},
    {VREL_SESS_RESUME,           1, 0, 4},
    {VREL_SESS_MS_COUNT,         4, 0, 256},
    {VREL_SESS_OVERWRITE,        1, 0, VREL_OVERWRITE_DIFFER | VREL_OVERWRITE_NEWER, VREL_OVERWRITE_NEVER, VREL_OVERWRITE_ALWAYS},
    {VREL_SESS_FILE_PAIR_LIST,   1, 0, 2},
    {VREL_SESS_PRECALC,          1, 0, 2},
    {VREL_SESS_CSUM_OLD,         1, VREL_CSUM_NONE, VREL_CSUM_SHA1},
    {VREL_SESS_CSUM,             1, VREL_CSUM_NONE, VREL_CSUM_SHA1},
    {VREL_SESS_READ_BLOCK_SIZE,  4, 0, kReadSizeMax},
    // 0 and above a size in bytes; -1 unset, -2 none (which the walk's own default also means).
    {VREL_SESS_MS_THRESHOLD,     8, 0, INT64_MAX, static_cast<uint64_t>(-1), static_cast<uint64_t>(-2), true},
};
// clang-format on

bool value_in(const bound &b, uint64_t v) {
    // Both ends of the range are included. Values that do not lie side by side use the
    // alternatives: the key cipher has a range of just one value, AES-128, and names the two
    // longer ciphers separately.
    return (v >= b.lo && v <= b.hi) || v == b.also1 || v == b.also2;
}

const bound *find_bound(uint16_t t) {
    // A plain search is enough for a table this short. NULL means that the type has no limits, not
    // that it is unknown.
    for (const bound &b : kBounds)
        if (b.type == t)
            return &b;
    return nullptr;
}

/* False (with the error recorded) when |e| holds a value its bound refuses. */
bool within_bound(vrel_session_t *s, const entry &e) {
    const bound *b = find_bound(e.type);
    if (b == nullptr)
        return true;
    // The value is read here a second time, apart from the reader, so that a refused one leaves no
    // trace in the session.
    uint64_t v = get_uint(e, b->width);
    if (value_in(*b, v))
        return true;
    // The longest text is 20 characters, for 18446744073709551615 as well as for
    // -9223372036854775808, so 24 bytes hold it with its terminator.
    char text[24];
    // Without the flag a threshold of -3 would be reported as 18446744073709551613.
    if (b->is_signed)
        snprintf(text, sizeof(text), "%lld", static_cast<long long>(static_cast<int64_t>(v)));
    else
        snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(v));
    zv_err("Session TLV type %d value %s out of bound - possible malicious attack", e.type, text);
    vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "Session TLV %d value %s out of bound",
                         e.type, text);
    return false;
}

/* Applies one entry; false when the whole list must fail. */
bool apply(vrel_session_t *s, const entry &e) {
    // The order of the tests decides what can fail a list. Unknown types and entries for the other
    // side are passed over before the bound is looked at, so a value nobody here will use cannot
    // refuse the session. Only a bound or the reader itself returns false.
    const option *o = find_option(e.type);
    if (o == nullptr) {
        zv_dbg("Session TLV: unknown type %d", e.type);
        return true;
    }
    if ((s->server && o->who == side::client) || (!s->server && o->who == side::server))
        return true;
    if (!within_bound(s, e))
        return false;
    return o->apply(s, e);
}

/* ---- What each message may carry -------------------------------------- */

const char *msg_name(vrel_sess_msg_t msg) {
    switch (msg) {
    case VREL_SESS_MSG_REQUEST:
        return "OpenSession request";
    case VREL_SESS_MSG_RESPONSE:
        return "OpenSession response";
    case VREL_SESS_MSG_ADDPATH:
        return "AddPath";
    case VREL_SESS_MSG_CLOSE:
        return "CloseSession";
    }
    return "unknown message";
}

/* The multi-session threshold check after the walk; false when the list fails. */
bool check_threshold(vrel_session_t *s) {
    vrel_session_def_t *def = s->def;
    /* The index names one of the sessions: the receiver splits each file by it. */
    const uint32_t sessions = def->cluster_num_nodes > 1 ? def->cluster_num_nodes : 1;
    // With 4 sessions the index may be 0 to 3. A count of 0 or 1 both mean a single session, for
    // which only index 0 is accepted.
    if (def->cluster_node_id >= sessions) {
        zv_err("Multi-session index %u of %u sessions out of bound - possible malicious attack",
               def->cluster_node_id, def->cluster_num_nodes);
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL,
                             "Multi-session index %u of %u sessions out of bound",
                             def->cluster_node_id, def->cluster_num_nodes);
        return false;
    }
    // A single session does not split files, so neither threshold is compared and both stay as
    // they are.
    if (def->cluster_num_nodes < 2)
        return true;
    int64_t rcvd = def->ms_threshold_rcvd;
    if (s->server) {
        if (rcvd == -2) {
            vrel_error(&s->error, VREL_E_MULTI_SESSION_CLIENT, nullptr);
            zv_err("Client version of multi-session transfer is not supported");
            return false;
        }
        // A size from the client, 0 included, replaces the server's own. When the client sent -1
        // the server's value stays, and only if that is -1 too does it become 0, so a server that
        // had -1 or was given a size goes on with a real size.
        if (rcvd >= 0)
            def->ms_threshold = rcvd;
        else if (rcvd == -1 && def->ms_threshold == -1)
            def->ms_threshold = 0;
        return true;
    }
    if (rcvd == -2) {
        vrel_error(&s->error, VREL_E_MULTI_SESSION_SERVER, nullptr);
        zv_err("Server version of multi-session transfer is not supported");
        return false;
    }
    // A client's own setting wins over the server's answer. Only an unset one takes the answer,
    // which may itself be -1 and then leaves it unset.
    if (def->ms_threshold == -1)
        def->ms_threshold = rcvd;
    return true;
}

} // namespace

// Gives other code the same verdict as the reader, from the same table. A type without a bound
// accepts any value. A negative value has to be passed in its 64-bit two's complement form.
int vrel_sess_tlv_value_ok(uint16_t type, uint64_t value) {
    const bound *b = find_bound(type);
    return b == nullptr || value_in(*b, value) ? 1 : 0;
}

uint32_t vrel_sess_xopt_from_answer(uint32_t own, uint32_t answer) {
    // Three groups of bits are treated differently. For a bit the client has set and the answer
    // lacks, the first group and the second clear it and the third keeps it. For a bit only the
    // answer has, the first and third set it and the second does not. Bits outside these groups
    // stay the client's own.
    uint32_t word = own;
    word = (word & ~VREL_XOPT_ANSWER_SETTLES) | (answer & VREL_XOPT_ANSWER_SETTLES);
    // The inner part picks the clearable bits the answer lacks; all other bits pass through.
    word &= ~(VREL_XOPT_ANSWER_MAY_CLEAR & ~answer);
    word |= answer & VREL_XOPT_ANSWER_MAY_SET;
    // Both ends size their blocks from these bits: a client with no at-rest bits of its own
    // takes the server's marker, which only ever comes with the set-up switched off.
    const uint32_t ear = VREL_XOPT_ENCRYPT | VREL_XOPT_DECRYPT | VREL_XOPT_NO_EAR_SETUP;
    // All three bits are taken together. A receiving server without at-rest encryption answers
    // ENCRYPT with NO_EAR_SETUP, and a client with none of the three then holds both. A client
    // that has any of them keeps out of this step.
    if ((own & ear) == 0 && (answer & VREL_XOPT_NO_EAR_SETUP) != 0)
        word |= answer & ear;
    return word;
}

uint32_t vrel_sess_sockaddr_encode(const zv_sock_addr_t *addr, uint8_t out[128]) {
    // Clearing the full length first gives the unused bytes a defined value, as the IPv6 form is
    // sent at its full length although its fields end at byte 28.
    memset(out, 0, VREL_SESS_SOCKADDR6_LEN);
    if (addr != nullptr && addr->ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        // The length of the meaningful part: length and family bytes 1 each, port 2, flow
        // information 4, address 16 and scope id 4 make 28. The family uses the protocol's own
        // number, because AF_INET6 differs between systems.
        out[0] = 28;
        out[1] = VREL_SESS_AF_INET6;
        // Port, flow information and address are already in network order in the structure, so
        // their bytes are copied unchanged; only the scope id is converted.
        memcpy(out + 2, &in6->sin6_port, 2);
        memcpy(out + 4, &in6->sin6_flowinfo, 4);
        memcpy(out + 8, in6->sin6_addr.s6_addr, 16);
        put_le32(out + 24, in6->sin6_scope_id);
        return VREL_SESS_SOCKADDR6_LEN;
    }
    // Also reached for NULL and for a family that is neither of the two: the result is then a
    // valid IPv4 form with port 0 and address 0.0.0.0.
    out[0] = VREL_SESS_SOCKADDR4_LEN;
    out[1] = VREL_SESS_AF_INET;
    if (addr != nullptr && addr->ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(addr);
        memcpy(out + 2, &in->sin_port, 2);
        memcpy(out + 4, &in->sin_addr.s_addr, 4);
    }
    return VREL_SESS_SOCKADDR4_LEN;
}

void vrel_sess_sockaddr_decode(const uint8_t *value, uint32_t len, uint8_t family,
                               zv_sock_addr_t *addr) {
    if (addr == nullptr)
        return;
    // Cleared before anything else, so an unknown family leaves an address of all zeros with no
    // family set, and none of the old address remains.
    memset(addr, 0, sizeof(*addr));
    uint8_t v[VREL_SESS_SOCKADDR6_LEN];
    memset(v, 0, sizeof(v));
    // Works on a padded copy, so the fixed offsets below can be read whatever length the value
    // had.
    if (value != nullptr)
        memcpy(v, value, len < sizeof(v) ? len : sizeof(v));
    // The family given by the caller decides how the bytes are read; the length and family bytes
    // inside the value are not consulted.
    if (family == VREL_SESS_AF_INET) {
        auto *in = reinterpret_cast<struct sockaddr_in *>(addr);
        in->sin_family = AF_INET;
        memcpy(&in->sin_port, v + 2, 2);
        memcpy(&in->sin_addr.s_addr, v + 4, 4);
    } else if (family == VREL_SESS_AF_INET6) {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_port, v + 2, 2);
        memcpy(&in6->sin6_flowinfo, v + 4, 4);
        memcpy(in6->sin6_addr.s6_addr, v + 8, 16);
        in6->sin6_scope_id = get_le32(v + 24);
    }
}

// Builds the request of a client or the answer of a server. Entries are applied by the peer in the
// order they stand, so those that later readers depend on, such as the direction, the head token
// and the IPv6 flag, have to keep their place ahead. Returns the length, or 0 when an argument or
// the definition is missing or the list does not fit. An error recorded along the way does not by
// itself make the result 0.
int build_tlv_sess(uint8_t *dst, vrel_session_t *s, int with_sources) {
    if (dst == nullptr || s == nullptr || s->def == nullptr)
        return 0;
    vrel_session_def_t *def = s->def;
    bool client = !s->server;
    bool sender = def->direction == VREL_DIR_SEND;
    bool receiver = def->direction == VREL_DIR_RECV;
    vrel_tlv_enc_t enc;
    // The encoder is told this limit and not the real size of the buffer, so dst must have at
    // least that much room.
    vrel_tlv_enc_init(&enc, dst, VREL_TLV_LIST_MAX);
    zv_dbg("Building TLV:");

    /* 1-4 */
    if (client && def->peer_log_flags != 0)
        vrel_tlv_put_u8(&enc, VREL_SESS_PEER_LOG, def->peer_log_flags);
    vrel_tlv_put_u32(&enc, VREL_SESS_PROTO_DATA, s->ver_data);
    vrel_tlv_put_u32(&enc, VREL_SESS_DGRAMSZ, def->dgram_size);
    // The client's own direction is sent as it is; take_data_op on the server turns it round.
    if (client)
        vrel_tlv_put_u8(&enc, VREL_SESS_DATA_OP, def->direction);
    if (s->head.uuid != nullptr)
        vrel_tlv_put_str(&enc, VREL_SESS_UUID, s->head.uuid);

    /* 5: the client's identity, token and secrets */
    if (client) {
        vrel_tlv_put_u8(&enc, VREL_SESS_ID, s->sess_id);
        vrel_tlv_put_u8(&enc, VREL_SESS_SIZE_SESS_ID, 1);
        if (has_text(def->client_user))
            vrel_tlv_put_str(&enc, VREL_SESS_LOCALUSER, def->client_user);
        if (has_text(def->remoteuser))
            vrel_tlv_put_str(&enc, VREL_SESS_LOGINUSER, def->remoteuser);
        if (has_text(def->remotehost))
            vrel_tlv_put_str(&enc, VREL_SESS_REMOTEHOST, def->remotehost);
        vrel_tlv_put_u8(&enc, VREL_SESS_FILE_PAIR_LIST, def->pair_list);
        // The head token takes the place of the plain token; the two are not sent together. A
        // subchunk token goes only along with a head token.
        if (s->head_token != nullptr) {
            vrel_tlv_put_str(&enc, VREL_SESS_HEAD_TOKEN, s->head_token);
            if (has_text(s->subchunk_token))
                vrel_tlv_put_str(&enc, VREL_SESS_SUBCHUNK_TOKEN, s->subchunk_token);
        } else if (has_text(def->token)) {
            vrel_tlv_put_str(&enc, VREL_SESS_TOKEN, def->token);
        }
        vrel_tlv_put_u8(&enc, VREL_SESS_SAVE_BEFORE_OVERWRITE, def->save_before_overwrite);
        if (has_text(def->cookie))
            vrel_tlv_put_str(&enc, VREL_SESS_COOKIE, def->cookie);
        // The pass phrase matters only when files are encrypted at rest. An uploading client then
        // sends just the five counts of its strength, and the phrase itself goes only with a
        // download.
        bool ear = (def->xopt_flags & VREL_XOPT_ENCRYPT) != 0 || def->files_encrypt != 0;
        if (def->passphrase != nullptr && ear) {
            uint8_t summary[5] = {def->pp_len, def->pp_special, def->pp_upper, def->pp_lower,
                                  def->pp_digits};
            vrel_tlv_put(&enc, VREL_SESS_PASSPHRASE_SUMMARY, sizeof(summary), summary);
            if (receiver)
                vrel_tlv_put_str(&enc, VREL_SESS_PASSPHRASE, def->passphrase);
        }
        if (def->read_block_size_set)
            vrel_tlv_put_u32(&enc, VREL_SESS_READ_BLOCK_SIZE, def->read_block_size);
        if (def->write_block_size_set)
            vrel_tlv_put_u32(&enc, VREL_SESS_WRITE_BLOCK_SIZE, def->write_block_size);
        // The names cross at the far end: a downloading client sends its pvcl_dst_pass, and the
        // server, which sends in that case, stores it as its source password. Only NULL leaves the
        // entry out; an empty password is sent.
        const char *pass = receiver ? def->pvcl_dst_pass : sender ? def->pvcl_src_pass : nullptr;
        if (pass != nullptr)
            vrel_tlv_put_str(&enc, VREL_SESS_PEER_PASSWORD, pass);
        vrel_tlv_put_u8(&enc, VREL_SESS_STDIOTAR_DEST, def->stdiotar_dest);
    }

    /* 6-9 */
    vrel_tlv_put_u8(&enc, VREL_SESS_CIPHER, def->cipher);
    // A server's answer grants only what it carries out: no session runs a delete before or
    // after the transfer, and a sender clears source folders only with the empty-folder bit.
    if (!client && (def->delete_before != 0 || def->delete_after != 0))
        zv_log("The client asked for a delete %s the transfer: not run, not granted",
               def->delete_before != 0 ? "before" : "after");
    if (client && def->delete_before != 0)
        vrel_tlv_put_u8(&enc, VREL_SESS_DELETE_BEFORE, def->delete_before);
    if (client && def->delete_after != 0)
        vrel_tlv_put_u8(&enc, VREL_SESS_DELETE_AFTER, def->delete_after);
    if (def->remove_empty_src_dir != 0 &&
        (client || (sender && (def->xopt_flags & VREL_XOPT_SRC_EMPTY_DIRS) != 0)))
        vrel_tlv_put_u8(&enc, VREL_SESS_REMOVE_EMPTY_SRC_DIR, def->remove_empty_src_dir);
    // Both checksum types are read into the same field, so the current one has to follow the old
    // one to be the value that stays.
    if (s->peer_csum_mode == 0xFF)
        vrel_tlv_put_u8(&enc, VREL_SESS_CSUM_OLD, 0);
    vrel_tlv_put_u8(&enc, VREL_SESS_CSUM, s->csum_mode);
    vrel_tlv_put_u8(&enc, VREL_SESS_PRECALC, def->precalc);

    /* 10-15 */
    put_rates(&enc, s);
    put_security(&enc, s);

    /* 16, 17 */
    if (has_text(s->node_id))
        vrel_tlv_put_str(&enc, VREL_SESS_REMOTE_NODE_ID, s->node_id);
    if (has_text(s->cluster_id))
        vrel_tlv_put_str(&enc, VREL_SESS_REMOTE_CLUSTER_ID, s->cluster_id);
    if (has_text(s->local_os))
        vrel_tlv_put_str(&enc, VREL_SESS_OS, s->local_os);
    if (has_text(s->local_version))
        vrel_tlv_put_str(&enc, VREL_SESS_VERSION, s->local_version);
    // The code is sent in any case, 0 included, and the client files it under the server's side
    // result. That is how the reason for a refusal reaches it. A result set explicitly in
    // own_result goes before the one chosen by direction.
    if (s->server) {
        const vrel_sess_result_t *own = s->own_result != nullptr
                                            ? s->own_result
                                            : (sender ? &s->sender_result : &s->receiver_result);
        vrel_tlv_put_u32(&enc, VREL_SESS_ERRCODE, static_cast<uint32_t>(own->errcode));
        if (own->errtext[0] != '\0') {
            char text[VREL_RESULT_TEXT_SIZE];
            zv_str_ncpy(text, own->errtext, sizeof(text));
            vrel_tlv_put_str(&enc, VREL_SESS_ERRTEXT, text);
        }
    }

    /* 18-20 */
    put_addresses(&enc, s);

    /* 21 */
    if (client) {
        char mac[VREL_MAC_TEXT_SIZE];
        memset(mac, 0, sizeof(mac));
        zv_str_ncpy(mac, s->local_mac, sizeof(mac));
        vrel_tlv_put(&enc, VREL_SESS_PEER_MAC, static_cast<uint32_t>(strlen(mac) + 1), mac);
        vrel_tlv_put(&enc, VREL_SESS_PEER_MAC, sizeof(mac), mac);
        if (def->udp_port != 0)
            vrel_tlv_put_u16(&enc, VREL_SESS_UDP_PORT, def->udp_port);
        // The two operations are swapped on purpose of the reader: the client's own one travels
        // under the peer type, so each field of the server's definition means the same side as its
        // name says.
        vrel_tlv_put_u8(&enc, VREL_SESS_PEER_BWMEAS_OP, def->bwmeas_op);
        vrel_tlv_put_u8(&enc, VREL_SESS_BWMEAS_OP, def->peer_bwmeas_op);
        vrel_tlv_put_u64(&enc, VREL_SESS_PRESETBW, def->bw_preset);
        vrel_tlv_put_u32(&enc, VREL_SESS_OBS_LEN, def->bw_obs_len);
        vrel_tlv_put_u32(&enc, VREL_SESS_PROBE_SIZE, def->bw_probe_size);
        vrel_tlv_put_u32(&enc, VREL_SESS_PROBE_RATE, def->bw_probe_rate);
    }

    /* 22 */
    vrel_tlv_put_u32(&enc, VREL_SESS_PEER_UDP_TL, s->timer_level);
    vrel_tlv_put_u8(&enc, VREL_SESS_VL_REMOTE_ENABLED, def->vl_enabled);
    vrel_tlv_put_u8(&enc, VREL_SESS_VL_PROTO_VER, def->vl_version);
    vrel_tlv_put_u16(&enc, VREL_SESS_VL_REMOTE_ID, static_cast<uint16_t>(def->vl_trunk_id));
    vrel_tlv_put_u64(&enc, VREL_SESS_VL_REMOTE_CL, def->vl_capacity);
    if (sender) {
        vrel_tlv_put_u32(&enc, VREL_SESS_VL_REMOTE_QMAX, def->vl_target_queue);
        vrel_tlv_put_u32(&enc, VREL_SESS_VL_REMOTE_QMIN, def->vl_min_queue);
        vrel_tlv_put_u32(&enc, VREL_SESS_VL_REMOTE_K_INNER, def->vl_tightness_in);
        vrel_tlv_put_u32(&enc, VREL_SESS_VL_REMOTE_K_OUTER, def->vl_tightness_out);
    }
    if (def->time_policy != 0)
        vrel_tlv_put_u8(&enc, VREL_SESS_TIME_POLICY, def->time_policy);
    // Each side states what the other needs: the receiver learns whether its target must be a
    // directory, the sender whether the target was there before.
    if (sender)
        vrel_tlv_put_u8(&enc, VREL_SESS_TARGET_MUST_BE_DIR, s->target_must_be_dir);
    if (receiver)
        vrel_tlv_put_u8(&enc, VREL_SESS_TARGET_PREEXISTS, s->target_path_preexists);

    /* 23-27 */
    if (client) {
        if (has_text(def->archive_dir))
            vrel_tlv_put_str(&enc, VREL_SESS_ARCHIVE_DIR, def->archive_dir);
        if (receiver) {
            put_patterns(&enc, def);
            vrel_tlv_put_u64(&enc, VREL_SESS_SKIP_NEWER, static_cast<uint64_t>(def->skip_newer));
            vrel_tlv_put_u64(&enc, VREL_SESS_SKIP_OLDER, static_cast<uint64_t>(def->skip_older));
        }
        vrel_tlv_put_u32(&enc, VREL_SESS_MS_COUNT, def->cluster_num_nodes);
        vrel_tlv_put_u32(&enc, VREL_SESS_MS_INDEX, def->cluster_node_id);
    }
    // Sent as 64 bits of two's complement, so -1 travels as eight bytes of 0xFF. Both sides write
    // it, and check_threshold compares what arrived with the reader's own value.
    vrel_tlv_put_u64(&enc, VREL_SESS_MS_THRESHOLD, static_cast<uint64_t>(def->ms_threshold));
    vrel_tlv_put_u32(&enc, VREL_SESS_XOPT_FLAGS, option_word(s));
    if (client) {
        vrel_tlv_put_u16(&enc, VREL_SESS_RETRY_TIMEOUT, def->retry_timeout);
        if (has_text(def->fallback_protocol))
            vrel_tlv_put_str(&enc, VREL_SESS_FALLBACK, def->fallback_protocol);
        if (has_text(def->ax_id))
            vrel_tlv_put_str(&enc, VREL_SESS_AX_ID, def->ax_id);
        if (def->ax_retry != 0)
            vrel_tlv_put_u32(&enc, VREL_SESS_AX_RETRY, def->ax_retry);
        if (has_text(def->metatags))
            vrel_tlv_put_str(&enc, VREL_SESS_METATAGS, def->metatags);
    }
    vrel_tlv_put_u8(&enc, VREL_SESS_RESUME, def->resume);

    /* 28 */
    if (client && s->head.ds_flag) {
        // A missing destination is sent as an empty text, so the server still gets an entry and
        // sets its destination.
        vrel_tlv_put_str(&enc, VREL_SESS_DEST, def->dest != nullptr ? def->dest : "");
        vrel_tlv_put_u8(&enc, VREL_SESS_CREATE_POLICY, def->create_policy);
        vrel_tlv_put_u8(&enc, VREL_SESS_OVERWRITE, def->overwrite);
        vrel_tlv_put_u32(&enc, VREL_SESS_PIPELINE_DEPTH,
                         static_cast<uint32_t>(def->pipeline_depth));
        vrel_tlv_put_u32(&enc, VREL_SESS_MAX_REX, def->max_rex);
        vrel_tlv_put_u8(&enc, VREL_SESS_KEEPALIVE, def->keepalive);
        if (has_text(def->srcbase))
            vrel_tlv_put_str(&enc, VREL_SESS_SRCBASE, def->srcbase);
        // The sources come last because take_source looks at the keepalive flag, the pair mode and
        // the head token's record, all of which have to be known by then. It also puts the part
        // without a fixed size where it can push out nothing else.
        if (!put_sources(&enc, s, with_sources))
            return 0;
    }

    /* 29 */
    if (enc.overflow) {
        // A list with one entry missing is not sent at all, since the peer could not tell a
        // dropped entry from one left unset. The caller sees this as length 0.
        zv_err("Session TLV overflow");
        return 0;
    }
    zv_dbg("Session TLV: len=%d", static_cast<int>(enc.used));
    return static_cast<int>(enc.used);
}

int vrel_sess_tlv_allowed(const vrel_session_t *s, vrel_sess_msg_t msg, uint16_t t) {
    if (s == nullptr)
        return 0;
    // The message decides here, and the side is left to apply. A type without a row is let through
    // only in a request, where apply logs it; in the other messages it counts among the refused
    // entries.
    const option *o = find_option(t);
    if (o == nullptr) /* read only to be logged as unknown */
        return msg == VREL_SESS_MSG_REQUEST ? 1 : 0;
    const vrel_session_def_t *def = s->def;
    switch (msg) {
    case VREL_SESS_MSG_REQUEST:
        return (o->msgs & REQ) != 0;
    case VREL_SESS_MSG_RESPONSE:
        // A client that receives has a sending server, and only then are the conditional entries
        // welcome. Without a definition the direction is unknown and they are not.
        return (o->msgs & RSP) != 0 || ((o->msgs & RSP_IF_PEER_SENDS) != 0 && def != nullptr &&
                                        def->direction == VREL_DIR_RECV);
    case VREL_SESS_MSG_ADDPATH:
        return (o->msgs & ADD) != 0;
    case VREL_SESS_MSG_CLOSE:
        /* The receiver's final progress replaces a sender's copy, never a receiver's own. */
        return (o->msgs & CLS) != 0 || ((o->msgs & CLS_IF_SENDER) != 0 && def != nullptr &&
                                        def->direction == VREL_DIR_SEND);
    }
    return 0;
}

// The entrance for the open exchange only: the role picks the message, so a server reads a request
// and a client a response. The lists of AddPath and CloseSession have other rules and need
// vrel_sess_apply_list with their own message.
int process_vrel_opt_sess(vrel_session_t *s, const uint8_t *list, uint32_t len) {
    if (s == nullptr)
        return -1;
    return vrel_sess_apply_list(s, list, len,
                                s->server ? VREL_SESS_MSG_REQUEST : VREL_SESS_MSG_RESPONSE);
}

// Walks the list once and applies entries as they come. Returns 0 when it was read, -1 for a
// missing session or definition or a broken structure, and VREL_SESS_LIST_REFUSED when an entry or
// the final check refuses it. There is no undo: entries applied before a failure stay in the
// session, so a caller must not go on with it as if nothing had been read.
int vrel_sess_apply_list(vrel_session_t *s, const uint8_t *list, uint32_t len,
                         vrel_sess_msg_t msg) {
    if (s == nullptr)
        return -1;
    zv_dbg("Parse vrel opt TLV: len=%d/%d remote=%d", static_cast<int>(len), 65535, s->server);
    if (s->def == nullptr) {
        vrel_error_noclobber(&s->error, VREL_E_SESSION_INTERNAL, "Session without definition");
        return -1;
    }
    vrel_session_def_t *def = s->def;
    const bool open = msg == VREL_SESS_MSG_REQUEST || msg == VREL_SESS_MSG_RESPONSE;
    /* The token's path record and the peer's versions belong to the open exchange and chunks. */
    if (msg == VREL_SESS_MSG_REQUEST || msg == VREL_SESS_MSG_ADDPATH)
        def->token_paths_len = 0;
    if (open) {
        // Reset before the walk, so a peer that does not send its version counts as having the
        // default one and not the one left from an earlier read.
        s->peer_ver_bwmeas = VREL_VERSION_DEFAULT;
        s->peer_ver_data = VREL_VERSION_DEFAULT;
    }
    uint32_t refused = 0;

    uint32_t off = 0;
    // A NULL or empty list applies nothing, but the checks after the loop still run.
    while (list != nullptr && off < len) {
        const uint8_t *p = list + off;
        uint32_t avail = len - off;
        // The top bit of the first byte tells which header follows. A remainder shorter than that
        // header must be caught before tlv_peek reads it. A first byte of 0 is exempt, because it
        // ends the list and needs no full header.
        uint32_t hdr = (p[0] & 0x80u) != 0 ? VREL_TLV_LONG_HDR : VREL_TLV_SHORT_HDR;
        if (p[0] != 0 && avail < hdr) {
            vrel_error(&s->error, VREL_E_BAD_PROTOCOL, "Session TLV length invalid");
            zv_err("Session TLV length incorrect t=%x l=%hu optlen=%d - possible malicious attack",
                   p[0], static_cast<uint16_t>(avail), static_cast<int>(len));
            return -1;
        }
        entry e;
        uint16_t vlen = 0;
        e.total = tlv_peek(p, avail, &e.type, &vlen);
        // Type 0 is the end mark, so zero padding behind the last entry is not read as entries and
        // is no error.
        if (e.total == 0 || e.type == 0)
            break;
        // With 10 bytes left and an entry that claims 12, the list is broken and the walk cannot
        // find the next entry. This check is what lets the readers use the value without looking
        // at the list's end.
        if (e.total > avail) {
            vrel_error(&s->error, VREL_E_BAD_PROTOCOL, "Session TLV length invalid");
            zv_err("Session TLV length incorrect t=%x l=%hu optlen=%d - possible malicious attack",
                   e.type, vlen, static_cast<int>(len));
            return -1;
        }
        e.p = p;
        e.len = vlen;
        // The total less the value's length is the header's length, so this fits both header
        // forms.
        e.value = p + (e.total - vlen);
        // Moved on before the entry is judged; otherwise the continue below would meet the same
        // entry again without end.
        off += e.total;
        // An entry in the wrong message is dropped, not applied, and the rest is still read. Only
        // the first is logged with its type, so a long list of them cannot flood the log.
        if (!vrel_sess_tlv_allowed(s, msg, e.type)) {
            if (refused++ == 0)
                zv_err("Session TLV type %d not taken from %s - possible malicious attack", e.type,
                       msg_name(msg));
            continue;
        }
        if (!apply(s, e))
            return VREL_SESS_LIST_REFUSED;
    }
    // One dropped entry has already been named in the loop; from two on this adds the total, the
    // first one included.
    if (refused > 1)
        zv_err("Session TLV: %u entries not taken from %s", refused, msg_name(msg));

    // Count, index and threshold are separate entries that may come in any order, so they can be
    // compared only when the whole list has been read.
    if (open && !check_threshold(s))
        return VREL_SESS_LIST_REFUSED;
    // Closes the record behind its last path. The index is held to the last byte of the buffer, so
    // the terminator lands inside it even when the record is full. When a request or AddPath
    // brought no source, the length is 0 and the record becomes an empty text.
    if (def->token_paths != nullptr)
        def->token_paths[def->token_paths_len < VREL_TOKEN_PATHS_SIZE ? def->token_paths_len
                                                                      : VREL_TOKEN_PATHS_SIZE - 1] =
            '\0';
    return 0;
}

/*
 * vrel_pdu.cpp - builders and parsers of the control-channel PDUs.
 */
#include "vrel_pdu.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_mtu.h"
#include "vrel_opt_close.h"
#include "vrel_opt_sess.h"
#include "vrel_rateparams.h"
#include "vrel_rex.h"
#include "vrel_rtt.h"
#include "vrel_session_types.h"
#include "vrel_srclist.h"
#include "vrel_tlv.h"
#include "zv_endian.h"
#include "zv_errors.h"
#include "zv_feed.h"
#include "zv_log.h"
#include "zv_process.h"
#include "zv_queue.h"
#include "zv_sockaddr.h"
#include "zv_str.h"
#include "zv_thread.h"

namespace {

/* The data-session layer's statistics operations, copied out under their lock (a leaf). */
vrel_pdu_ops_t g_ops;
zv_mutex_t g_ops_lock = ZV_MUTEX_INITIALIZER;

// Returns a copy so that callers run the callbacks after the lock is released; a callback may then
// take its own locks, or call vrel_pdu_set_ops, without deadlock.
vrel_pdu_ops_t ops() {
    zv::mutex_guard g(&g_ops_lock);
    return g_ops;
}

/*
 * Checks a received PDU of |type|: a header, a length field equal to the
 * bytes received and within the reader's limit, the type. |what| names the
 * PDU in the refusal line.
 */
bool check_pdu(const uint8_t *pdu, uint32_t len, uint8_t type, const char *what,
               vrel_pdu_hdr_t *hdr) {
    if (vrel_pdu_hdr_get(pdu, len, hdr) != 0) {
        zv_err("%s: incorrect length %hu", what, static_cast<uint16_t>(len));
        return false;
    }
    // The exact match refuses both a truncated PDU and one with trailing bytes. It also guarantees
    // that hdr->len covers the header, so the parsers can subtract VREL_PDU_HDR_LEN from it
    // without going below zero.
    if (hdr->len != len || hdr->len > VREL_PDU_MAX_LEN || hdr->len < VREL_PDU_HDR_LEN) {
        zv_err("%s: incorrect length %hu", what, hdr->len);
        return false;
    }
    if (hdr->type != type) {
        zv_err("%s: unexpected PDU type %d - possible malicious attack", what, hdr->type);
        return false;
    }
    return true;
}

// A session without a definition counts as the receiver.
bool is_sender(const vrel_session_t *s) {
    return s->def != nullptr && s->def->direction == VREL_DIR_SEND;
}

/* The numeric text of |addr|, or "unknown" for an address without family. */
const char *addr_text(const zv_sock_addr_t *addr, char *buf, size_t size) {
    // The result is either |buf| or a literal, so it lives no longer than |buf|, and two addresses
    // in one log line need two buffers.
    if (addr->ss_family == 0 || zv_sock_get_ipaddrstr(addr, buf, size) != 0)
        return "unknown";
    return buf;
}

// Host byte order; 0 for an address without family.
uint16_t port_of(const zv_sock_addr_t *addr) {
    return addr->ss_family == 0 ? 0 : ntohs(zv_sock_get_port(addr));
}

/* Cuts |text| to at most |max| bytes without splitting a UTF-8 character. */
void cut_utf8(char *text, size_t max) {
    size_t n = strlen(text);
    if (n <= max)
        return;
    n = max;
    // text[n] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
    // moves back to the lead byte, which then goes too: for the bytes 61 C3 A9 and a limit of 2, n
    // goes from 2 to 1 and only 61 stays.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--;
    text[n] = '\0';
}

/* The peer's result taken in: the peer's error becomes this session's cause. */
void adopt_peer_result(vrel_session_t *s, bool install_stats) {
    // In both roles an error this session already holds wins; the peer's code only sets the cause
    // while error.code is 0. The sender's branch ends here, since counters and data-session
    // statistics are taken in by the receiver alone.
    if (is_sender(s)) {
        const vrel_sess_result_t &r = s->receiver_result;
        if (s->error.code == 0 && r.errcode != 0)
            vrel_error(&s->error, VREL_E_PEER_ABORTED, nullptr);
        zv_dbg("Result from RCVR: errcode %d rtt %d rex_rtt %d", r.errcode,
               static_cast<int>(r.rtt_ms), static_cast<int>(r.rex_rtt_ms));
        return;
    }
    vrel_sess_result_t &r = s->sender_result;
    if (s->error.code == 0 && r.errcode != 0)
        vrel_error(&s->error, VREL_E_PEER_ABORTED, nullptr);
    // The percentage is worked out again here from the two counters, replacing whatever the field
    // held. With no blocks counted the field stays as it is, which avoids a division by zero.
    if (r.total_blocks > 0)
        r.rex_pct = static_cast<float>(static_cast<double>(r.rex_blocks) /
                                       static_cast<double>(r.total_blocks) * 100.0);
    zv_dbg("Result from SNDR: errcode %d rtt %d rex_rtt %d rex_xmit_blks %llu tot_blks %llu "
           "rex_xmit_pct %02f%%",
           r.errcode, static_cast<int>(r.rtt_ms), static_cast<int>(r.rex_rtt_ms),
           static_cast<unsigned long long>(r.rex_blocks),
           static_cast<unsigned long long>(r.total_blocks), static_cast<double>(r.rex_pct));
    // Taken as one copy, so the pointer tested is the pointer called even if the operations are
    // replaced in between.
    vrel_pdu_ops_t o = ops();
    if (install_stats && o.ds_stats_set != nullptr)
        o.ds_stats_set(&r.ds_stats);
}

/* ---- The server's view of its peer ------------------------------------ */

/*
 * |addr| in the family of the session: an IPv4-mapped IPv6 address becomes
 * IPv4 for an IPv4 session, an IPv4 address becomes IPv4-mapped for an
 * IPv6 one. False for a true IPv6 address on an IPv4 session.
 */
bool to_session_family(zv_sock_addr_t *addr, bool ipv6) {
    // Both conversions rewrite |addr| in place. The four IPv4 bytes must be copied out before the
    // memset, because the old and new forms share the same storage. The port is cleared with the
    // rest, so a caller that needs it has to save it first.
    if (addr->ss_family == AF_INET6 && !ipv6) {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
        if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            return false;
        struct in_addr v4;
        // In the mapped form, bytes 0-9 are zero, 10 and 11 are FF, and 12-15 hold the IPv4
        // address.
        memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
        memset(addr, 0, sizeof(*addr));
        auto *in = reinterpret_cast<struct sockaddr_in *>(addr);
        in->sin_family = AF_INET;
        in->sin_addr = v4;
        return true;
    }
    if (addr->ss_family == AF_INET && ipv6) {
        struct in_addr v4 = reinterpret_cast<struct sockaddr_in *>(addr)->sin_addr;
        memset(addr, 0, sizeof(*addr));
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr.s6_addr[10] = 0xFF;
        in6->sin6_addr.s6_addr[11] = 0xFF;
        memcpy(in6->sin6_addr.s6_addr + 12, &v4, 4);
        return true;
    }
    // An address already in the session's family passes unchanged, port included; families other
    // than the two IP ones are refused.
    return addr->ss_family == (ipv6 ? AF_INET6 : AF_INET);
}

/* The client address of an SSH variable's text ("ip port ..."); false when it has none. */
bool ssh_text_address(const char *value, bool ipv6, zv_sock_addr_t *out, char *ipstr, size_t size) {
    // Only the first word is the client's address; the ports and other fields behind it are
    // ignored. A word that fills |ipstr| completely is refused, since the terminator needs a byte.
    size_t n = strcspn(value, " \t");
    if (n >= size)
        return false;
    memcpy(ipstr, value, n);
    ipstr[n] = '\0';
    memset(out, 0, sizeof(*out));
    if (ipv6) {
        // Cuts a scope suffix such as "%eth0", leaving only the numeric address for the
        // conversion.
        ipstr[strcspn(ipstr, "%")] = '\0';
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(out);
        if (zv_sock_pton(AF_INET6, ipstr, &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            return true;
        }
        /* A client that reached SSH over IPv4. */
        auto *in = reinterpret_cast<struct sockaddr_in *>(out);
        // The family is set only after a successful conversion. to_session_family then takes the
        // IPv4 bytes out and clears the whole structure, so nothing from the IPv6 attempt on the
        // same storage remains in the result.
        if (zv_sock_pton(AF_INET, ipstr, &in->sin_addr) == 1) {
            in->sin_family = AF_INET;
            return to_session_family(out, true);
        }
        return false;
    }
    /* Skip an IPv4-mapped prefix ("::ffff:"). */
    const char *p = ipstr;
    // Skips by character, not by matching the whole prefix. Dotted IPv4 text starts with a digit,
    // so it loses nothing; a true IPv6 address leaves text that is not dotted IPv4, and the
    // conversion below refuses it.
    while (*p == ':' || *p == 'F' || *p == 'f')
        p++;
    auto *in = reinterpret_cast<struct sockaddr_in *>(out);
    if (zv_sock_pton(AF_INET, p, &in->sin_addr) != 1)
        return false;
    in->sin_family = AF_INET;
    // Source and destination overlap, hence memmove. The caller logs |ipstr|, which now shows the
    // address without its prefix.
    memmove(ipstr, p, strlen(p) + 1);
    return true;
}

/*
 * The control connection's real peer in the session's family (port 0):
 * 1 found, 0 none can be known, -1 refuse the session.
 */
int real_peer(vrel_session_t *s, zv_sock_addr_t *out) {
    bool ipv6 = s->ipv6 != 0;
    // The socket itself is asked first, as the strongest evidence. When the feed's descriptor is a
    // pipe or a socket of another family, as under an SSH server, this step finds nothing and the
    // environment decides below.
    if (s->feed != nullptr && s->feed->rfd >= 0) {
        zv_sock_addr_t a;
        memset(&a, 0, sizeof(a));
        socklen_t alen = sizeof(a);
        if (getpeername(s->feed->rfd, reinterpret_cast<struct sockaddr *>(&a), &alen) == 0 &&
            (a.ss_family == AF_INET || a.ss_family == AF_INET6)) {
            if (!to_session_family(&a, ipv6)) {
                zv_err("Control connection peer is IPv6 but the session asks for IPv4 - "
                       "cannot continue");
                return -1;
            }
            // This is the control connection's port, not the session's UDP port; settle_peer puts
            // the announced port in its place.
            zv_sock_set_port(&a, 0);
            *out = a;
            return 1;
        }
    }
    // With this option the environment is not consulted, and the result 0 leaves the address the
    // client announced in place.
    if (s->accept_opts & VREL_ACCEPT_NO_SSH_ENV)
        return 0;
    static const char *const k_vars[] = {"SSH_CLIENT", "SSH2_CLIENT", "SSH_CONNECTION",
                                         "SSH2_CONNECTION"};
    bool present = false;
    for (const char *name : k_vars) {
        char value[512];
        int rc = zv_process_getenv(name, value, sizeof(value));
        // Only EINVAL means the variable is absent. Any other failure counts as present, which
        // matters after the loop: a variable that exists but cannot be used leads to refusal.
        if (rc == EINVAL)
            continue; /* not set */
        present = true;
        char ipstr[256];
        // The first variable with a usable address ends the search; an unusable one is logged and
        // the next name is tried.
        if (rc == 0 && ssh_text_address(value, ipv6, out, ipstr, sizeof(ipstr))) {
            if (ipv6)
                zv_dbg("get_ssh_client_addr6: ipstr [%s] retrieved  OK from ssh environment "
                       "variable.",
                       ipstr);
            else
                zv_dbg("ssh client ipstr [%s]", ipstr);
            return 1;
        }
        /* Never a failed conversion's all-ones address. */
        zv_err("%s holds no usable client address", name);
    }
    // A variable that was set but gave no address refuses the session, because the announced
    // address could not be checked against it. With none set, the lines below are logged but 0 is
    // returned and the session goes on with the announced address.
    if (present) {
        zv_err("Unable to read SSH client address from the ssh environment - cannot continue");
        return -1;
    }
    if (ipv6)
        zv_err("Unable to read SSH client IPv6 address from ssh environment variable. Possible "
               "SSHD incompatibility");
    else
        zv_err("Unable to read SSH client address. Possible SSHD incompatibility");
    return 0;
}

bool same_ip(const zv_sock_addr_t *a, const zv_sock_addr_t *b) {
    // Starts at 0 so that a comparison which sets no result counts as different.
    int eq = 0;
    zv_sock_ipaddr_is_equal(a, b, &eq);
    return eq != 0;
}

/* Sets the session's peer address from what the client said and what the connection shows. */
bool settle_peer(vrel_session_t *s) {
    zv_sock_addr_t real;
    memset(&real, 0, sizeof(real));
    int known = real_peer(s, &real);
    if (known < 0)
        return false;
    char a[64], b[64];
    // When the connection shows an address, it replaces the announced one, whether or not they
    // agree; a difference is only logged, and not even that when the client announced a null
    // address. With 0 the announced address stays.
    if (known == 1) {
        if (!zv_sock_is_null_ipaddr(&s->peer_addr) && !same_ip(&s->peer_addr, &real))
            zv_log("Client announced address %s differs from its control connection's %s; "
                   "using %s",
                   addr_text(&s->peer_addr, a, sizeof(a)), addr_text(&real, b, sizeof(b)), b);
        // The port must be saved before the assignment, since |real| carries port 0 and the UDP
        // port is known only from the client's announcement.
        uint16_t port = port_of(&s->peer_addr);
        s->peer_addr = real;
        zv_sock_set_port(&s->peer_addr, port);
    }
    // Only reported: the forwarded-for address is the client's own statement and does not change
    // peer_addr.
    const zv_sock_addr_t *fwd = &s->forwarded_for;
    if (fwd->ss_family != 0 && !zv_sock_is_null_ipaddr(fwd) && !zv_sock_is_loopback_ipaddr(fwd) &&
        !same_ip(fwd, &s->peer_addr))
        zv_log("Forwarded-for address %s from the client is not used; peer stays %s",
               addr_text(fwd, a, sizeof(a)), addr_text(&s->peer_addr, b, sizeof(b)));
    return true;
}

/* Family, length and host-order port of the two addresses of a session. */
void settle_families(vrel_session_t *s) {
    // An address of the wrong family is emptied, not converted, and its port goes with it: an IPv4
    // address in an IPv6 session becomes an empty IPv6 address with port 0. The stored ports are
    // derived last, so they match the addresses.
    sa_family_t family = s->ipv6 ? AF_INET6 : AF_INET;
    uint32_t alen = s->ipv6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    for (zv_sock_addr_t *addr : {&s->local_addr, &s->peer_addr}) {
        if (addr->ss_family != family) {
            memset(addr, 0, sizeof(*addr));
            addr->ss_family = family;
        }
    }
    s->local_addr_len = alen;
    s->peer_addr_len = alen;
    s->local_port = port_of(&s->local_addr);
    s->peer_port = port_of(&s->peer_addr);
}

/* URI sources of the current slot as local paths; false when one cannot be converted. */
bool convert_uri_sources(vrel_session_def_t *def, vrel_pathchunk_t &slot) {
    // The first path decides for the whole slot: if it has no "://", the others are not looked at.
    if (slot.count == 0 || strstr(slot.paths[0], "://") == nullptr)
        return true;
    // With pair_list 2 only every second entry is converted: for a count of 4, entries 0 and 2
    // change while 1 and 3 stay as received.
    uint32_t step = def->pair_list == 2 ? 2 : 1;
    for (uint32_t i = 0; i < slot.count; i += step) {
        char local[VREL_SRC_PATH_MAX];
        if (read_uri_path_as_unix(slot.paths[i], local, sizeof(local)) != 0)
            return false;
        // The copy is made before the old string is freed, so a failed allocation leaves the slot
        // with a valid path that it still owns. Entries converted before a failure stay converted.
        char *copy = vrel_mem_strdup(local);
        if (copy == nullptr)
            return false;
        vrel_mem_free(slot.paths[i]);
        slot.paths[i] = copy;
    }
    return true;
}

/* Copies the PDU behind a 16-bit length onto the add-path queue. 1, or -ENOMEM. */
int queue_addpath(vrel_session_t *s, const uint8_t *pdu, uint16_t len) {
    /* Each waits whole (up to 64 KiB): a client that runs ahead without end is refused. */
    const uint64_t waiting = zv_concurrent_queue_size(s->addpath_q);
    if (waiting >= VREL_ADDPATH_QUEUE_MAX) {
        zv_err("AddPath queue holds %u messages - possible malicious attack",
               static_cast<unsigned>(waiting));
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "Too many AddPath messages queued");
        return -1;
    }
    zv_log("Addpath session message called with non-empty buffer.  Queuing.");
    // The block is a length in host byte order followed by the PDU, header included, so whoever
    // dequeues it knows how much to read. The queue holds the block after a successful enqueue; on
    // failure it is still owned, and freed, here.
    auto *block = static_cast<uint8_t *>(vrel_mem_alloc(sizeof(uint16_t) + len));
    if (block == nullptr) {
        zv_err("Failed to allocate tlv queue storage");
        vrel_error_noclobber(&s->error, VREL_E_MEMORY, "Failed to allocate tlv queue storage");
        return -ENOMEM;
    }
    memcpy(block, &len, sizeof(len));
    memcpy(block + sizeof(len), pdu, len);
    if (zv_concurrent_enqueue(s->addpath_q, block) != 0) {
        vrel_mem_free(block);
        zv_err("Failed to queue tlv storage");
        vrel_error_noclobber(&s->error, VREL_E_MEMORY, "Failed to queue tlv storage");
        return -ENOMEM;
    }
    return 1;
}

/* Zeroes the builder's area and leaves room for the header. */
void start_pdu(uint8_t *buf) {
    // Clears VREL_PDU_BUILD_SIZE bytes whatever the PDU's final size, so the caller's buffer must
    // be at least that large.
    memset(buf, 0, VREL_PDU_BUILD_SIZE);
}

// Writes the header last, since the length is known only once the body is built. |total| includes
// the header and has to fit the 16-bit length field. A null label means no debug line.
int finish_pdu(vrel_session_t *s, uint8_t *buf, uint8_t type, uint32_t total, uint16_t *len,
               const char *label) {
    vrel_pdu_hdr_put(buf, type, 0, static_cast<uint16_t>(total));
    *len = static_cast<uint16_t>(total);
    if (label != nullptr && zv_dbg_level() >= 2)
        log_peers(s, label);
    return static_cast<int>(total);
}

/* This side's result from the session's error record and live counters. */
void fill_own_result(vrel_session_t *s) {
    bool sender = is_sender(s);
    vrel_sess_result_t &r = sender ? s->sender_result : s->receiver_result;
    // Saved before the calls below, which may change errno; it supplies the error text when the
    // session has a code but no message.
    int saved_errno = errno;
    r.errcode = s->error.code;
    r.rtt_ms = static_cast<uint32_t>(rtt_get(&s->rtt));
    // A session without a retransmission table reports 0.
    r.rex_rtt_ms = s->rex != nullptr ? static_cast<uint32_t>(rex_get_rex_rto(s->rex)) : 0;
    r.total_blocks = vrel_stat_get(&s->stats.blocks_total);
    r.ctl_sent = vrel_stat_get(&s->stats.ctl_sent);
    r.ctl_rcvd = vrel_stat_get(&s->stats.ctl_rcvd);
    r.rexreq_sent = vrel_stat_get(&s->stats.rexreq_sent);
    r.rexreq_rcvd = vrel_stat_get(&s->stats.rexreq_rcvd);
    // Retransmitted blocks and data-session statistics are known only on the sending side; on the
    // receiver these fields are left as they are.
    if (sender) {
        r.rex_blocks = vrel_stat_get(&s->stats.blocks_rex);
        r.rex_pct = r.total_blocks > 0
                        ? static_cast<float>(static_cast<double>(r.rex_blocks) /
                                             static_cast<double>(r.total_blocks) * 100.0)
                        : 0.0f;
        vrel_pdu_ops_t o = ops();
        if (o.ds_stats_get != nullptr)
            o.ds_stats_get(&r.ds_stats);
    }
    memset(r.errtext, 0, sizeof(r.errtext));
    r.errtext_len = 0;
    if (s->error.code != 0) {
        if (s->error.message[0] != '\0')
            zv_str_ncpy(r.errtext, s->error.message, sizeof(r.errtext));
        else
            zv_platform_errstr(saved_errno, r.errtext, sizeof(r.errtext));
        // The text is cut before it is measured, so errtext_len matches what is kept and a long
        // message does not end in half a character.
        cut_utf8(r.errtext, VREL_RESULT_TEXT_MAX);
        r.errtext_len = strlen(r.errtext);
    }
}

} // namespace

// NULL removes the operations. A thread that took its copy just before may still call an old
// callback after this returns, so the callbacks must stay callable for that long.
void vrel_pdu_set_ops(const vrel_pdu_ops_t *o) {
    zv::mutex_guard g(&g_ops_lock);
    g_ops = o != nullptr ? *o : vrel_pdu_ops_t{};
}

// Decodes only: the length field is returned unchecked, and check_pdu compares it with the bytes
// received. The failure value is the positive EINVAL, so callers test for non-zero.
int vrel_pdu_hdr_get(const uint8_t *pdu, uint32_t len, vrel_pdu_hdr_t *hdr) {
    if (pdu == nullptr || hdr == nullptr || len < VREL_PDU_HDR_LEN)
        return EINVAL;
    hdr->type = pdu[0];
    hdr->subtype = pdu[1];
    hdr->len = static_cast<uint16_t>(zv_get_be16(pdu + 2));
    return 0;
}

void vrel_pdu_hdr_put(uint8_t *pdu, uint8_t type, uint8_t subtype, uint16_t len) {
    if (pdu == nullptr)
        return;
    pdu[0] = type;
    pdu[1] = subtype;
    zv_put_be16(pdu + 2, len);
}

int build_open_session_req_msg(vrel_session_t *s, uint8_t *buf, uint16_t *len, int with_sources) {
    if (s == nullptr || buf == nullptr || len == nullptr)
        return -1;
    start_pdu(buf);
    int n = build_tlv_sess(buf + VREL_PDU_HDR_LEN, s, with_sources);
    if (n <= 0)
        return -1;
    const char *label =
        s->peer_addr.ss_family != 0 ? "Build OpenSessionReq" : "Build fake OpenSessionReq";
    return finish_pdu(s, buf, VREL_PDU_OPEN_SESSION, VREL_PDU_HDR_LEN + static_cast<uint32_t>(n),
                      len, label);
}

int build_open_session_rsp_msg(vrel_session_t *s, uint8_t *buf, uint16_t *len) {
    if (s == nullptr || buf == nullptr || len == nullptr)
        return -1;
    start_pdu(buf);
    int n = build_tlv_sess(buf + VREL_PDU_HDR_LEN, s, 1);
    if (n <= 0)
        return -1;
    return finish_pdu(s, buf, VREL_PDU_OPEN_SESSION, VREL_PDU_HDR_LEN + static_cast<uint32_t>(n),
                      len, "Build OpenSessionRsp");
}

// Adds one chunk of paths and, when the session has one, the subchunk token. A result of 0 or less
// from build_pathchunk is passed on unchanged, with no header written and |*len| untouched, so the
// caller must test for it before sending.
int build_addpath_session_req_msg(vrel_session_t *s, uint8_t *buf, uint16_t *len) {
    if (s == nullptr || buf == nullptr || len == nullptr)
        return -1;
    start_pdu(buf);
    int n = build_pathchunk(buf + VREL_PDU_HDR_LEN, s);
    if (n <= 0)
        return n;
    uint32_t total = VREL_PDU_HDR_LEN + static_cast<uint32_t>(n);
    if (s->subchunk_token != nullptr && s->subchunk_token[0] != '\0') {
        // At most VREL_SUBCHUNK_TOKEN_SIZE - 1 characters are taken, and the local copy is
        // terminated even if the source is longer. The terminator travels too, hence tlen + 1
        // below.
        size_t tlen = strnlen(s->subchunk_token, VREL_SUBCHUNK_TOKEN_SIZE - 1);
        char token[VREL_SUBCHUNK_TOKEN_SIZE];
        memcpy(token, s->subchunk_token, tlen);
        token[tlen] = '\0';
        uint8_t overflow = 0;
        uint8_t *end =
            tlv_append(buf + total, VREL_PDU_BUILD_SIZE - total, VREL_SESS_SUBCHUNK_TOKEN,
                       static_cast<uint32_t>(tlen + 1), token, &overflow);
        total = static_cast<uint32_t>(end - buf);
    }
    return finish_pdu(s, buf, VREL_PDU_ADD_PATH, total, len, "Build AddPathSessionReq");
}

int build_close_session_msg(vrel_session_t *s, uint8_t *buf, uint16_t *len) {
    if (s == nullptr || buf == nullptr || len == nullptr)
        return -1;
    start_pdu(buf);
    // Has to come before the list is built, because it brings the result in the session record up
    // to date with the error and the live counters.
    fill_own_result(s);
    int n = build_tlv_sess_close(buf + VREL_PDU_HDR_LEN, s);
    return finish_pdu(s, buf, VREL_PDU_CLOSE_SESSION, VREL_PDU_HDR_LEN + static_cast<uint32_t>(n),
                      len, nullptr);
}

// A fixed layout instead of a list: header, path MTU at 4, base RTT at 8, zeros from 12 to 27,
// operation at 28. Every field is written here, so the buffer needs no clearing first. The parser
// reads only offsets 4, 8 and 28.
int build_udp_sessini_stop_msg(vrel_session_t *s, uint8_t *buf, uint32_t *len) {
    if (s == nullptr || buf == nullptr || len == nullptr)
        return -1;
    vrel_pdu_hdr_put(buf, VREL_PDU_UDP_SETUP_STOP, 0, VREL_PDU_UDP_SETUP_STOP_LEN);
    zv_put_be32(buf + 4, s->pmtu);
    zv_put_be32(buf + 8, s->brtt);
    zv_put_be32(buf + 12, 0);
    zv_put_be64(buf + 16, 0);
    zv_put_be32(buf + 24, 0);
    zv_put_be32(buf + 28, VREL_UDP_SETUP_OP_PROBE);
    *len = VREL_PDU_UDP_SETUP_STOP_LEN;
    return VREL_PDU_UDP_SETUP_STOP_LEN;
}

// Applies the client's list first, then settles both addresses, and marks the path slot ready only
// after all of that has succeeded.
int parse_open_session_req_msg(vrel_session_t *s, const uint8_t *pdu, uint32_t len) {
    if (s == nullptr || s->def == nullptr)
        return -1;
    vrel_pdu_hdr_t hdr;
    if (!check_pdu(pdu, len, VREL_PDU_OPEN_SESSION, "Parse open session request", &hdr))
        return -1;
    int rc = vrel_sess_apply_list(s, pdu + VREL_PDU_HDR_LEN, hdr.len - VREL_PDU_HDR_LEN,
                                  VREL_SESS_MSG_REQUEST);
    if (rc < 0) {
        zv_err("Error parsing open session request: cannot continue");
        // The distinct refusal value is returned only when an error code was recorded with it; all
        // other failures become -1.
        return rc == VREL_SESS_LIST_REFUSED && s->error.code != 0 ? VREL_SESS_LIST_REFUSED : -1;
    }
    // The client's view is turned round: the address it sees for the server is local here, and the
    // one it announces for itself is the peer.
    s->local_addr = s->seen_addr;
    s->peer_addr = s->announced_addr;
    // Run twice on purpose. This first pass gives the peer address the session's family before
    // settle_peer compares and replaces it; the second one derives peer_port again from the
    // outcome.
    settle_families(s);
    if (!settle_peer(s))
        return -1;
    settle_families(s);
    if (zv_dbg_level() >= 1) {
        char a[64], b[64];
        zv_dbg("parse_open_session_req_msg: IP address %s Peer IP addres %s",
               addr_text(&s->local_addr, a, sizeof(a)), addr_text(&s->peer_addr, b, sizeof(b)));
    }
    log_peers(s, "Parsed OpenSessionReq");
    s->def->chunks[s->def->chunk_index % VREL_PATHCHUNK_SLOTS].state = VREL_PATHCHUNK_READY;
    return 0;
}

int parse_open_session_rsp_msg(vrel_session_t *s, const uint8_t *pdu, uint32_t len) {
    if (s == nullptr || s->def == nullptr)
        return -1;
    vrel_session_def_t *def = s->def;
    /* What was asked for; the server echoes each request it honours. */
    const uint8_t req_policy = s->rates.policy;
    // Copied before the list is applied, because the response overwrites these same fields.
    const uint32_t req_priority = s->rates.priority;
    const uint32_t req_aggr = s->rates.aggressiveness;
    const uint8_t req_del_before = def->delete_before;
    const uint8_t req_del_after = def->delete_after;
    const uint8_t req_rm_empty = def->remove_empty_src_dir;
    // Cleared so that a non-zero value after parsing can only come from the server's echo.
    // remove_empty_src_dir is cleared only when receiving, the one direction in which its echo is
    // checked below.
    def->delete_before = 0;
    def->delete_after = 0;
    if (def->direction == VREL_DIR_RECV)
        def->remove_empty_src_dir = 0;

    vrel_pdu_hdr_t hdr;
    if (!check_pdu(pdu, len, VREL_PDU_OPEN_SESSION, "Parse open session response", &hdr))
        return -1;
    const uint8_t asked_direction = def->direction;
    if (vrel_sess_apply_list(s, pdu + VREL_PDU_HDR_LEN, hdr.len - VREL_PDU_HDR_LEN,
                             VREL_SESS_MSG_RESPONSE) < 0) {
        zv_err("Error parsing open session response: cannot continue");
        return -1;
    }
    /* The direction is the client's alone; a response never turns it round. */
    if (def->direction != asked_direction) {
        zv_err("Open session response changed the transfer direction from %d to %d - possible "
               "malicious attack",
               asked_direction, def->direction);
        // The asked direction is restored before returning, so later role tests, such as the one
        // in fill_own_result, still see the client's own role.
        def->direction = asked_direction;
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL,
                             "Server changed the transfer direction");
        return -1;
    }
    /* A server that refused the session: its code is the outcome, not what it left out. */
    const vrel_sess_result_t &srv = is_sender(s) ? s->receiver_result : s->sender_result;
    // The return value 0 says only that the response was parsed. The caller has to look at the
    // peer result's errcode to learn that the session was refused; the capability checks below are
    // skipped then.
    if (srv.errcode != 0) {
        log_peers(s, "Parsed OpenSessionRsp");
        return 0;
    }
    if (def->cipher != 0) {
        // Stays 0 for a cipher outside the three cases, and the mask test below then fails, so an
        // unknown cipher ends the session instead of going unchecked.
        uint8_t bit = 0;
        const char *name = "unknown";
        switch (s->security.cipher) {
        case VREL_CIPHER_AES128:
            bit = 1, name = "aes-128";
            break;
        case VREL_CIPHER_AES192:
            bit = 2, name = "aes-192";
            break;
        case VREL_CIPHER_AES256:
            bit = 4, name = "aes-256";
            break;
        default:
            break;
        }
        if ((s->peer_cipher_mask & bit) == 0) {
            zv_err("Error: Peer does not understand the encryption cipher (%s).  cannot continue",
                   name);
            return -1;
        }
    }
    if (def->chunked && !(def->xopt_flags & VREL_XOPT_CHUNKED)) {
        zv_err("Server does not support chunked file paths: cannot continue");
        return -1;
    }
    if (req_del_before != 0 && def->delete_before == 0) {
        zv_err("Server does not support delete-before-transfer: cannot continue");
        return -1;
    }
    if (req_del_after != 0 && def->delete_after == 0) {
        zv_err("Server does not support delete-after-transfer: cannot continue");
        return -1;
    }
    if (req_rm_empty != 0 && def->direction == VREL_DIR_RECV && def->remove_empty_src_dir == 0) {
        zv_err("Server does not support remove-empty-source-dir: cannot continue");
        return -1;
    }
    const vrel_rate_params_t &r = s->rates;
    // A different policy or priority is logged, not refused. The comparison is made only for
    // values the client actually asked for.
    if ((req_policy != VREL_POLICY_UNSET && req_policy != r.policy) ||
        (req_priority != 0 && req_priority != r.priority)) {
        const char *now = vrel_session_convert_policy_to_str(r.policy, r.priority);
        // If only a priority was requested, the negotiated policy stands in for the missing one in
        // the text.
        const char *asked = req_policy != VREL_POLICY_UNSET
                                ? vrel_session_convert_policy_to_str(req_policy, req_priority)
                                : vrel_session_convert_policy_to_str(r.policy, req_priority);
        zv_log("Negotiated transfer policy %s, original policy %s, consult remote rate policy "
               "settings",
               now, asked);
    }
    // Kept in thousandths: a stored 500 is logged as 0.50.
    if (req_aggr != 0 && req_aggr != r.aggressiveness)
        zv_log("Negotiated aggressiveness %.2f, original aggressiveness %.2f",
               r.aggressiveness / 1000.0, req_aggr / 1000.0);

    /* This side's address as the server sees it: the address only. */
    if (s->seen_addr.ss_family == AF_INET && s->local_addr.ss_family == AF_INET) {
        // Copied only when both families agree, and without the port, so the local port already in
        // use is kept.
        reinterpret_cast<struct sockaddr_in *>(&s->local_addr)->sin_addr =
            reinterpret_cast<const struct sockaddr_in *>(&s->seen_addr)->sin_addr;
    } else if (s->seen_addr.ss_family == AF_INET6 && s->local_addr.ss_family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6 *>(&s->local_addr)->sin6_addr =
            reinterpret_cast<const struct sockaddr_in6 *>(&s->seen_addr)->sin6_addr;
    }
    /* The server's UDP port from its own address. */
    if (s->announced_addr.ss_family != 0) {
        // Only the port is taken; the peer's address stays the one the client already has.
        // peer_port is set even if peer_addr has no IP family to carry it.
        uint16_t port = port_of(&s->announced_addr);
        if (s->peer_addr.ss_family == AF_INET || s->peer_addr.ss_family == AF_INET6)
            zv_sock_set_port(&s->peer_addr, port);
        s->peer_port = port;
    }
    log_peers(s, "Parsed OpenSessionRsp");
    return 0;
}

// Returns 0 when the message was applied to the current slot, 1 when it was queued for later, and
// a negative value on failure.
int parse_addpath_session_msg(vrel_session_t *s, const uint8_t *pdu, uint32_t len) {
    if (s == nullptr || s->def == nullptr)
        return -1;
    vrel_pdu_hdr_t hdr;
    if (!check_pdu(pdu, len, VREL_PDU_ADD_PATH, "Parse addpath session", &hdr))
        return -1;
    vrel_session_def_t *def = s->def;
    vrel_pathchunk_t &slot = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    // A slot in use must not be overwritten, so the checked PDU is copied whole and its list is
    // not parsed yet.
    if (slot.state != VREL_PATHCHUNK_EMPTY)
        return queue_addpath(s, pdu, hdr.len);
    slot.state = VREL_PATHCHUNK_FILLING;
    if (vrel_sess_apply_list(s, pdu + VREL_PDU_HDR_LEN, hdr.len - VREL_PDU_HDR_LEN,
                             VREL_SESS_MSG_ADDPATH) < 0) {
        zv_err("Error parsing add path session message: cannot continue");
        return -1;
    }
    if (!convert_uri_sources(def, slot)) {
        zv_err("Internal error: error creating source path, cannot continue");
        return -1;
    }
    /* Statistics travel only at close; here only a reported error counts. */
    adopt_peer_result(s, false);
    // READY is set only after URI sources have become local paths. A message without paths gives
    // the slot back as EMPTY, so the next one can fill it.
    slot.state = slot.count > 0 ? VREL_PATHCHUNK_READY : VREL_PATHCHUNK_EMPTY;
    return 0;
}

int parse_close_session_msg(vrel_session_t *s, const uint8_t *pdu, uint32_t len) {
    if (s == nullptr || s->def == nullptr)
        return -1;
    vrel_pdu_hdr_t hdr;
    if (!check_pdu(pdu, len, VREL_PDU_CLOSE_SESSION, "Parse close session", &hdr))
        return -1;
    if (vrel_sess_apply_list(s, pdu + VREL_PDU_HDR_LEN, hdr.len - VREL_PDU_HDR_LEN,
                             VREL_SESS_MSG_CLOSE) < 0) {
        zv_err("Error parsing close session message: cannot continue");
        return -1;
    }
    // Runs after the list is applied, since it reads the peer result which that list delivers.
    adopt_peer_result(s, true);
    return 0;
}

// Success is 1 here, not 0 as in the open and close parsers.
int parse_udp_sessini_stop_msg(vrel_session_t *s, const uint8_t *pdu, uint32_t len) {
    if (s == nullptr || pdu == nullptr || len < VREL_PDU_HDR_LEN)
        return -1;
    if (pdu[0] != VREL_PDU_UDP_SETUP_STOP) {
        zv_err("expected STOP message, actual type %d", pdu[0]);
        return -1;
    }
    // Both the received size and the length field must equal the fixed size, which makes the reads
    // at offsets 4, 8 and 28 stay inside the PDU.
    if (len != VREL_PDU_UDP_SETUP_STOP_LEN || zv_get_be16(pdu + 2) != VREL_PDU_UDP_SETUP_STOP_LEN) {
        zv_err("error in parsing sess_stop msg: incorrect length %u - possible malicious attack",
               len);
        return -1;
    }
    uint32_t op = zv_get_be32(pdu + 28);
    if (op != VREL_UDP_SETUP_OP_PROBE) {
        zv_err("error in parsing sess_stop msg: invalid operation");
        return -1;
    }
    /* The MTU picks the datagram size and the base RTT the first time-outs: only what a
       prober can have concluded. */
    uint32_t pmtu = zv_get_be32(pdu + 4);
    uint32_t brtt = zv_get_be32(pdu + 8);
    // A path MTU of 0 is accepted without a lookup; any other value must be one find_idx_by_MTU
    // knows. A base RTT equal to the maximum still passes. Both are tested before either is
    // stored, so a refused message leaves the session's values alone.
    if ((pmtu != 0 && find_idx_by_MTU(pmtu) < 0) || brtt > VREL_SETUP_BRTT_MAX_MS) {
        zv_err("error in parsing sess_stop msg: path MTU %u, base RTT %u ms out of bound - "
               "possible malicious attack",
               pmtu, brtt);
        return -1;
    }
    s->pmtu = pmtu;
    s->brtt = brtt;
    zv_log("Measured pMTU: %u Bytes, start_brtt: %u ms", s->pmtu, s->brtt);
    return 1;
}

void log_peers(vrel_session_t *s, const char *label) {
    if (s == nullptr || zv_dbg_level() < 2)
        return;
    char a[64], b[64];
    zv_dbg("%s: id=%x local ip=%s port=%hu , peer ip=%s port=%hu", label != nullptr ? label : "",
           s->sess_id, addr_text(&s->local_addr, a, sizeof(a)), port_of(&s->local_addr),
           addr_text(&s->peer_addr, b, sizeof(b)), port_of(&s->peer_addr));
}

/*
 * vrel_open.cpp - the client's handshake.
 */
#include "vrel_open.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>

#include "vrel_event.h"
#include "vrel_hs_internal.h"
#include "vrel_negotiate.h"
#include "vrel_pdu.h"
#include "vrel_protover.h"
#include "vrel_security.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "vrel_vlink_session.h"
#include "vrel_xfer.h"
#include "zv_log.h"
#include "zv_sockaddr.h"

namespace {

/* Symbolic-link bits of a sender as the logs show them. */
constexpr uint32_t k_symlink_bits = VREL_XOPT_SYMLINK_CREATE | VREL_XOPT_SYMLINK_FOLLOW |
                                    VREL_XOPT_FOLLOW_WIDE | VREL_XOPT_SYMLINK_SKIP;
constexpr uint32_t k_xattr_bits = 0x7e000000u;

int bit(uint32_t word, uint32_t mask) {
    return (word & mask) != 0;
}

void log_symlinks(const char *what, uint32_t x) {
    zv_log("%s: %s=%d, %s=%d, %s=%d, %s=%d", what, "create", bit(x, VREL_XOPT_SYMLINK_CREATE),
           "follow", bit(x, VREL_XOPT_SYMLINK_FOLLOW), "follow_wide", bit(x, VREL_XOPT_FOLLOW_WIDE),
           "skip", bit(x, VREL_XOPT_SYMLINK_SKIP));
}

/* "none", "native" or "metafile" for a preservation switch and its side-file bit. */
const char *mode_name(uint32_t x, uint32_t set, uint32_t meta) {
    if (!(x & set))
        return "none";
    return (x & meta) ? "metafile" : "native";
}

void log_xattrs(const char *what, uint32_t x) {
    zv_log("%s: --%s=%s, --%s=%s; --%s=%s, --%s=%s", what, "preserve-xattrs",
           mode_name(x, VREL_XOPT_XATTR_SET, VREL_XOPT_XATTR_LOCAL_META), "remote-preserve-xattrs",
           mode_name(x, VREL_XOPT_XATTR_SET, VREL_XOPT_XATTR_REMOTE_META), "preserve-acls",
           mode_name(x, VREL_XOPT_ACL_SET, VREL_XOPT_ACL_LOCAL_META), "remote-preserve-acls",
           mode_name(x, VREL_XOPT_ACL_SET, VREL_XOPT_ACL_REMOTE_META));
}

int32_t cipher_code(uint8_t cipher) {
    switch (cipher) {
    case 2:
        return VREL_CIPHER_AES192;
    case 3:
        return VREL_CIPHER_AES256;
    default:
        return VREL_CIPHER_AES128;
    }
}

/* What a client says of a server answer that was cut short or does not parse. */
const char k_malformed_answer[] = "Session initiation failed, malformed answer from the server";

/*
 * Every failure of open past its own checks ends here: the first cause stays, the data session
 * hears of the start.
 */
int fail(vrel_session_t *s, int code, const char *fmt, ...) ZV_PRINTF(3, 4);
int fail(vrel_session_t *s, int code, const char *fmt, ...) {
    if (s->error.code == 0) {
        char text[VREL_ERROR_MESSAGE_SIZE];
        if (fmt != nullptr) {
            va_list ap;
            va_start(ap, fmt);
            vsnprintf(text, sizeof(text), fmt, ap);
            va_end(ap);
            vrel_error(&s->error, code, "%s", text);
        } else {
            vrel_error(&s->error, code, nullptr);
        }
    }
    if (s->head.ds_flag)
        vrel_event_snd(s->events, VREL_EVENT_SESSION_START, s);
    // A cancel shut the connection down under the exchange: what the read met is its doing.
    if (std::atomic_ref<uint8_t>(s->close_cancel).load() != 0)
        zv_log("Session initiation ended by the application's cancel");
    else
        zv_err("Session initialization failure: %s (%d)", s->error.message, s->error.code);
    return -1;
}

/*
 * A session this end found wrong before its request (the hook's own checks, or an error it
 * already held): no word goes to the peer, which then meets the end of the connection instead
 * of a session it would start, make room for and abort. The session stays unopened (no marker),
 * so that its close exchanges nothing and reports the start and the stop itself.
 */
int stop_unsent(vrel_session_t *s) {
    if (s->error.code == 0)
        vrel_error(&s->error, VREL_E_OTHER_SESSION, "Session initiation failed");
    zv_err("Session initialization failure: %s (%d)", s->error.message, s->error.code);
    return s->error.code;
}

/* The local MAC address text, from a host address when the local one is null or loopback. */
void find_local_mac(vrel_session_t *s) {
    zv_sock_addr_t addr = s->local_addr;
    if (zv_sock_is_null_ipaddr(&addr) || zv_sock_is_loopback_ipaddr(&addr)) {
        int rc = zv_sock_get_1host_ipaddr(&addr);
        if (rc != 0) {
            zv_dbg("Failed[%d] to get a host ip", rc);
            return;
        }
    }
    int rc = zv_sock_get_mac_addr(nullptr, &addr, s->local_mac, sizeof(s->local_mac));
    if (rc != 0)
        zv_dbg("Failed[%d] to set local mac addr", rc);
    else
        zv_dbg("Local mac address: '%s'", s->local_mac);
}

/* Steps 1-3: the addresses of both ends. */
void prepare_addresses(vrel_session_t *s) {
    sa_family_t family = s->ipv6 ? AF_INET6 : AF_INET;
    socklen_t len = s->ipv6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (s->local_addr.ss_family != family) {
        memset(&s->local_addr, 0, sizeof(s->local_addr));
        s->local_addr.ss_family = family;
    }
    s->local_addr_len = len;
    s->local_port = ntohs(zv_sock_get_port(&s->local_addr));
    const vrel_session_def_t *def = s->def;
    if (def->peer_addr.ss_family == AF_INET || def->peer_addr.ss_family == AF_INET6) {
        s->peer_addr = def->peer_addr;
        uint16_t port = ntohs(zv_sock_get_port(&s->peer_addr));
        if (port == 0)
            zv_sock_set_port(&s->peer_addr, s->peer_port);
    } else if (s->peer_addr.ss_family != family) {
        memset(&s->peer_addr, 0, sizeof(s->peer_addr));
        s->peer_addr.ss_family = family;
        zv_sock_set_port(&s->peer_addr, s->peer_port);
    }
    s->peer_addr_len = s->peer_addr.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                          : sizeof(struct sockaddr_in);
    s->peer_port = ntohs(zv_sock_get_port(&s->peer_addr));
    char a[ZV_SOCK_IPADDRSTR_LEN] = "?", b[ZV_SOCK_IPADDRSTR_LEN] = "?";
    zv_sock_get_ipaddrstr(&s->local_addr, a, sizeof(a));
    zv_sock_get_ipaddrstr(&s->peer_addr, b, sizeof(b));
    zv_dbg("vrel_session_open: local ip=%s:%hu peer ip=%s:%hu", a, s->local_port, b, s->peer_port);
}

/*
 * The transit keys after the server's answer: the agreed cipher with the
 * key both ends hold, schedules rebuilt; false when they cannot be equal.
 */
bool settle_client_keys(vrel_session_t *s, int32_t made_len) {
    uint8_t cipher = s->def->cipher;
    if (cipher == 0)
        return true;
    int32_t code = cipher_code(cipher);
    int rc =
        s->key_exchanged ? vrel_security_fit_keys(&s->security, code, made_len, 0) : EKEYREJECTED;
    if (rc != 0)
        zv_err("Transit encryption keys differ from the server's (cipher %d, key %d bytes, "
               "error %d)",
               cipher, s->security.key_len, rc);
    return rc == 0;
}

/* Step 18: the features the session needs of the peer. */
int check_features(vrel_session_t *s) {
    vrel_session_def_t *def = s->def;
    if (def->pair_list != 0 && !(s->peer_features & VREL_PEER_FILE_PAIRS)) {
        zv_err("File pair list not supported by peer");
        return fail(s, VREL_E_MODULE_VERSIONS, "Session initiation failed");
    }
    if (def->direction == VREL_DIR_RECV && (def->xopt_flags & VREL_XOPT_ENCRYPT) &&
        !(s->peer_features & VREL_PEER_DOWNLOAD_ENCRYPT)) {
        zv_err("Peer does not allow download encryption");
        return fail(s, VREL_E_BAD_VERSION, "Session initiation failed");
    }
    if (s->peer_csum_mode != 0xFF) {
        if (!(s->peer_features & VREL_PEER_INLINE_CSUM)) {
            zv_err("Server implements faulty checksum mode, quitting");
            return fail(s, VREL_E_BAD_VERSION, "Session initiation failed");
        }
        if (s->peer_csum_mode != s->csum_mode) {
            zv_log("Server file checksum mode overrides client setting");
            s->csum_mode = s->peer_csum_mode;
        }
        zv_log("Performing inline file checksum mode %d", s->csum_mode);
        if (s->csum_mode != 0 && def->cluster_num_nodes > 1)
            return fail(s, VREL_E_USAGE,
                        "Combination of multi-session and file checksum features is not "
                        "supported");
    } else if (s->csum_mode != 0) {
        zv_log("Server does not support file checksums, skipping");
        s->csum_mode = 0;
    }
    return 0;
}

/* Step 23: the virtual links. */
int make_vlinks(vrel_session_t *s) {
    vrel_session_def_t *def = s->def;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    vrel_vlink_session_conf_t conf =
        vrel_hs::vlink_conf(s, vrel_vlink_trunk_of(uos, def->direction));
    vrel_vlink_pair_t pair{};
    int rc = vrel_session_vlink_init(&conf, &pair);
    conf_uos_release(uos);
    if (rc < 0)
        return -1;
    s->vl_local = pair.local;
    s->vl_remote = pair.remote;
    s->vl_hash = pair.hash;
    s->vl_local_on = pair.local_on;
    s->vl_remote_on = pair.remote_on;
    return 0;
}

} // namespace

int vrel_session_open(vrel_session_t *s, zv_feed_t *feed, vrel_session_hook_t hook) {
    if (s == nullptr || s->def == nullptr || feed == nullptr)
        return -1;
    vrel_session_def_t *def = s->def;
    // An unset overwrite policy compares, as the server makes of it (vrel_accept): this end
    // receives a download under the same rule, not as "always".
    if (def->overwrite == 0)
        def->overwrite = VREL_OVERWRITE_DIFFER;
    /* 1-5. Feed, checksum override, addresses, MAC, hook (the client's own checks), marker. */
    zv_dbg("vrel_session_open");
    s->feed = feed;
    vrel_hs::feed_nodelay(feed);
    if (def->csum_override & 0x80)
        s->csum_mode = def->csum_override & 0x7F;
    else if (s->csum_mode == VREL_CSUM_NONE && def->cipher == 0)
        s->csum_mode =
            VREL_CSUM_SHA1; // without a cipher, the file checksum is the end-to-end check
    prepare_addresses(s);
    find_local_mac(s);
    const int hooked = hook != nullptr ? hook(s) : 0;
    if (hooked != 0 || s->error.code != 0)
        return stop_unsent(s);
    s->open_marker = VREL_SESSION_OPEN_MARKER;

    /* 6, 7. The request. */
    int32_t tmout = vrel_hs::timeout_ms();
    uint16_t len = 0;
    if (build_open_session_req_msg(s, s->ctl_buf, &len, 1) < 0)
        return fail(s, VREL_E_OTHER_SESSION, "Session initiation failed");
    s->ctl_len = len;
    size_t moved = 0;
    int rc = vrel_hs::ctl_write(s, s->ctl_buf, len, &moved, tmout);
    if (rc != 0 || moved != len) {
        zv_err("Failed to send Open Session Request, %s (errno=%d)", vrel_hs::feed_error(s),
               rc != 0 ? rc : ETIMEDOUT);
        return fail(s, VREL_E_OTHER_SESSION, "Session initiation failed");
    }
    def->sources_sent += def->addpath_paths;
    def->addpath_paths = 0;
    def->addpath_state = VREL_ADDPATH_BUF_FREE;
    zv_dbg("Wrote Open Session Request rc=%d", rc);

    /* 8-11. The response. */
    vrel_msg_clock_t clock;
    vrel_msg_clock_init(&clock, tmout);
    rc = vrel_hs::ctl_read_msg(s, s->ctl_buf, VREL_PDU_HDR_LEN, &moved, tmout, &clock);
    if (rc != 0 || moved != VREL_PDU_HDR_LEN) {
        zv_err("Failed to read Open Session Response header, %s (errno=%d, size %zu)",
               vrel_hs::feed_error(s), rc != 0 ? rc : ETIMEDOUT, moved);
        if (moved > 0)
            return fail(s, VREL_E_BAD_PROTOCOL, "%s", k_malformed_answer);
        // A server that says nothing for the whole time-out is a time-out, not an error of its.
        if (rc == ETIMEDOUT)
            return fail(s, VREL_E_CONNECTION_TIMEOUT,
                        "Session initiation failed, the server did not answer in %d s",
                        static_cast<int>(tmout / 1000));
        return fail(s, VREL_E_OTHER_SESSION, "Session initiation failed, %s",
                    vrel_hs::feed_error(s));
    }
    vrel_pdu_hdr_t hdr;
    vrel_pdu_hdr_get(s->ctl_buf, VREL_PDU_HDR_LEN, &hdr);
    if (hdr.type != VREL_PDU_OPEN_SESSION) {
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "Session initiation failed");
        fail(s, VREL_E_BAD_PROTOCOL, nullptr);
        zv_err("Invalid open session response PDU type 0x%x - possible malicious attack", hdr.type);
        return -1;
    }
    if (hdr.len > VREL_PDU_MAX_LEN || hdr.len < VREL_PDU_HDR_LEN) {
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "Session initiation failed");
        fail(s, VREL_E_BAD_PROTOCOL, nullptr);
        zv_err("Invalid open session response PDU len %d - possible malicious attack", hdr.len);
        return -1;
    }
    size_t rest = hdr.len - VREL_PDU_HDR_LEN;
    if (rest > 0) {
        rc = vrel_hs::ctl_read_msg(s, s->ctl_buf + VREL_PDU_HDR_LEN, rest, &moved, tmout, &clock);
        if (rc != 0 || moved != rest) {
            zv_err("Failed to read Open Session Response, %s (errno=%d, size %zu)",
                   vrel_hs::feed_error(s), rc != 0 ? rc : ETIMEDOUT, moved);
            return fail(s, VREL_E_BAD_PROTOCOL, "%s", k_malformed_answer);
        }
    }
    s->ctl_len = hdr.len;

    /* 12, 13. What this end asked for, then the server's answer. */
    uint32_t xopt = def->xopt_flags;
    if (def->direction == VREL_DIR_SEND)
        log_symlinks("Symlink actions for starters", xopt);
    log_xattrs("Xattrs-preserving modes for starters", xopt);
    int32_t made_key_len = s->security.key_len;
    if (parse_open_session_rsp_msg(s, s->ctl_buf, hdr.len) < 0) {
        zv_err("Failed to parse Open Session Response");
        return fail(s, VREL_E_BAD_PROTOCOL, "%s", k_malformed_answer);
    }
    if (zv_dbg_level() >= 1)
        proto_versions_print_all(s);
    /* A server that refused the session answered with its code: that is the outcome. */
    vrel_session_role_init(s);
    const vrel_sess_result_t *peer = s->peer_result;
    if (peer->errcode != 0) {
        zv_err("VREL Session Peer Error id=%s (error %d, %s)",
               s->head.uuid != nullptr ? s->head.uuid : "-", peer->errcode, peer->errtext);
        int code = vrel_error_code_known(peer->errcode) ? peer->errcode : VREL_E_PEER_ABORTED;
        return fail(s, code, "Server aborted session: %s", peer->errtext);
    }

    /* 14-17. Rates, scale-down, the peer's attribute modes. */
    vrel_hs::client_rate_defaults(s);
    proto_versions_scaledown(s);
    proto_xattrs_modes_peer_override(s);
    if ((def->xopt_flags ^ xopt) & k_xattr_bits)
        log_xattrs("Xattrs-preserving modes overridden by peer", def->xopt_flags);
    if (def->direction == VREL_DIR_SEND && ((def->xopt_flags ^ xopt) & k_symlink_bits))
        log_symlinks("Symlink actions overridden by server", def->xopt_flags);
    if (proto_versions_compare(s) != 0)
        return fail(s, VREL_E_MODULE_VERSIONS, nullptr);

    /* 18. Features. */
    if (check_features(s) != 0)
        return -1;

    /* Transit keys: both ends run the agreed cipher with one key, or not at all. */
    if (!settle_client_keys(s, made_key_len))
        return fail(s, VREL_E_BAD_VERSION,
                    "Session initiation failed, transit encryption keys differ from the "
                    "server's");

    /* 19, 20. Control HMAC, configuration. */
    negotiate_control_hmac(&s->security, def->cipher);
    if (vrel_session_reload_conf(s) != 0) {
        zv_err("Failed to reload configuration");
        return fail(s, VREL_E_OTHER_SESSION, "Session initiation failed");
    }

    /* 22-24. Virtual links, chunked paths. */
    if (def->direction == VREL_DIR_RECV)
        zv_dbg("This is initiator.  Initiator is receiver.");
    if (make_vlinks(s) != 0)
        return fail(s, VREL_E_VLINK_INIT, nullptr);
    if (def->chunked && !def->list_end && !(s->peer_features & VREL_PEER_CHUNKED_PATHS)) {
        zv_err("Peer doesn't support chunked paths, session TLV overflow");
        return fail(s, VREL_E_OTHER_SESSION, "Too many file paths, session initiation failed");
    }

    /* 25-27. Start event, proxy, start time. */
    vrel_session_settle_partial_suffix(def);
    if (s->head.ds_flag)
        vrel_event_snd(s->events, VREL_EVENT_SESSION_START, s);
    if (s->peer_port != def->udp_port && def->use_proxy && def->proxy_cb != nullptr) {
        zv_dbg("notify proxy on UDP port change: old %hu new %hu", def->udp_port, s->peer_port);
        def->proxy_cb(s);
    }
    gettimeofday(&s->start_time, nullptr);
    s->start_usec = static_cast<uint64_t>(s->start_time.tv_sec) * 1000000u;

    /* 28, 29. UDP set-up, negotiation. */
    if (vrel_detail::_vrel_session_udp_setup(s) != 0)
        return -1;
    vrel_session_state_set(s, VREL_SESSION_CONNECTED);
    session_dump(s);
    return vrel_detail::_vrel_session_negotiate(s);
}

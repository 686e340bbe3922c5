/*
 * vrel_accept.cpp - the server's handshake and admission control.
 */
#include "vrel_accept.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "uac_cache.h"
#include "vrel_event.h"
#include "vrel_hs_internal.h"
#include "vrel_negotiate.h"
#include "vrel_opt_sess.h"
#include "vrel_pdu.h"
#include "vrel_protover.h"
#include "vrel_rateparams.h"
#include "vrel_security.h"
#include "vrel_session.h"
#include "vrel_srclist.h"
#include "vrel_token.h"
#include "vrel_udp.h"
#include "vrel_vlink_session.h"
#include "zv_log.h"
#include "zv_sock.h"
#include "zv_str.h"
#include "zv_sockaddr.h"
#include "zv_thread.h"

namespace {

using ull = unsigned long long;

// Folds the masked bits to 0 or 1, so the log line prints "follow=1" rather than the mask's own
// value: a word of 0xC tested with mask 0x8 gives 1, not 8.
int bit(uint32_t word, uint32_t mask) {
    return (word & mask) != 0;
}

void log_symlinks(const char *what, uint32_t x) {
    zv_log("%s: %s=%d, %s=%d, %s=%d, %s=%d", what, "create", bit(x, VREL_XOPT_SYMLINK_CREATE),
           "follow", bit(x, VREL_XOPT_SYMLINK_FOLLOW), "follow_wide", bit(x, VREL_XOPT_FOLLOW_WIDE),
           "skip", bit(x, VREL_XOPT_SYMLINK_SKIP));
}

// Maps the small cipher number of the request and the configuration to the code the security
// record uses: 2 gives AES-192, 3 gives AES-256, and the remaining values, 0 among them, give
// AES-128. Zero still means no encryption to the callers, so they must test the number itself and
// not this result.
int32_t cipher_code(int cipher) {
    switch (cipher) {
    case 2:
        return VREL_CIPHER_AES192;
    case 3:
        return VREL_CIPHER_AES256;
    default:
        return VREL_CIPHER_AES128;
    }
}

// A bandwidth measurement with operation 1 counts as sending, so it is held to the outgoing rate
// limits, authorization value and provider URL just as a real transfer is. Code that compares
// def->direction directly, such as adjust_symlinks, does not include measurements.
bool sending(const vrel_session_t *s) {
    return s->def->direction == VREL_DIR_SEND || s->def->bwmeas_op == 1;
}

// The mirror of sending(): operation 2 puts a measurement under the incoming options. A session
// for which both helpers are false gets no rate configuration and fails
// vrel_session_accept_cac_flow.
bool receiving(const vrel_session_t *s) {
    return s->def->direction == VREL_DIR_RECV || s->def->bwmeas_op == 2;
}

/* A failure before the response: no answer goes out, the data session hears of the start. */
int refuse_unanswered(vrel_session_t *s) {
    // Only the session part of a data session has a start event to send here; a plain session gets
    // the log line alone. The caller must record s->error first, because the log line reads it.
    if (s->head.ds_flag)
        vrel_event_snd(s->events, VREL_EVENT_SESSION_START, s);
    zv_err("Session initialization failure: %s (%d)", s->error.message, s->error.code);
    return -1;
}

/* Step 8: the symbolic-link actions the configuration allows. */
void adjust_symlinks(vrel_session_t *s) {
    vrel_session_def_t *def = s->def;
    uint32_t &x = def->xopt_flags;
    // Without a configuration record nothing is allowed, so a follow request on a sending session
    // and a create request on the other side are both struck out below.
    uint32_t allowed = zevora_conf_get() != nullptr ? zevora_conf_get()->symlinks : 0;
    log_symlinks("Requested symlink action(s)", x);
    if (def->direction == VREL_DIR_SEND) {
        if ((x & VREL_XOPT_SYMLINK_FOLLOW) && !(allowed & ZV_CONF_SYMLINK_FOLLOW)) {
            zv_log("Requested symlink action '%s' not allowed by configuration", "follow");
            x &= ~VREL_XOPT_SYMLINK_FOLLOW;
        }
    } else if ((x & VREL_XOPT_SYMLINK_CREATE) && !(allowed & ZV_CONF_SYMLINK_CREATE)) {
        zv_log("Requested symlink action '%s' not allowed by configuration", "create");
        x &= ~VREL_XOPT_SYMLINK_CREATE;
        // On this side follow depends on create: once create has been refused, follow is removed
        // with it. A request for create and follow under a configuration without create therefore
        // ends as skip alone.
        if (x & VREL_XOPT_SYMLINK_FOLLOW) {
            zv_log("Symlink action '%s' not allowed, either, without '%s' configured", "follow",
                   "create");
            x &= ~VREL_XOPT_SYMLINK_FOLLOW;
        }
    }
    // Runs after the removals because it judges what is left. With neither create nor follow
    // remaining the session must skip links. Otherwise a surviving follow is widened, but only
    // when every bit of the configured follow-wide mask is present, which is why that test
    // compares with the whole mask instead of checking for non-zero.
    if (!(x & (VREL_XOPT_SYMLINK_CREATE | VREL_XOPT_SYMLINK_FOLLOW)))
        x |= VREL_XOPT_SYMLINK_SKIP;
    else if ((x & VREL_XOPT_SYMLINK_FOLLOW) &&
             (allowed & ZV_CONF_SYMLINK_FOLLOW_WIDE) == ZV_CONF_SYMLINK_FOLLOW_WIDE)
        x |= VREL_XOPT_FOLLOW_WIDE;
    log_symlinks("Symlink actions adjusted platform-wise and per configuration", x);
}

/* Step 11: rate defaults, locks and caps of the direction. */
void apply_rate_config(vrel_session_t *s, const zv_uac_user_option_set_t *u) {
    vrel_session_def_t *def = s->def;
    vrel_rate_params_t &r = s->rates;
    bool out = sending(s);
    if (!out && !receiving(s))
        return;
// Picks the outgoing or the incoming member of the same option by pasting its name, so both
// directions share one body. It needs the locals out and u in scope and is undefined again once
// the last option has been read.
#define ZV_DIR_OPT(name)                                                                           \
    (out ? u->transfer_out_bandwidth_flow_##name : u->transfer_in_bandwidth_flow_##name)
    r.policy_lock = ZV_DIR_OPT(policy_lock) ? 1 : 0;
    r.priority_lock = ZV_DIR_OPT(priority_lock) ? 1 : 0;
    r.min_rate_lock = ZV_DIR_OPT(min_rate_lock) ? 1 : 0;
    r.target_rate_lock = ZV_DIR_OPT(target_rate_lock) ? 1 : 0;
    // Defaults fill only what the peer left unset; a value it did ask for stays until apply_caps
    // compares it with the limits stored further down. The locks above are taken from the
    // configuration whatever the peer sent.
    if (r.target_rate == VREL_RATE_UNSET)
        r.target_rate = ZV_DIR_OPT(target_rate_default);
    if (r.min_rate == VREL_RATE_UNSET)
        r.min_rate = ZV_DIR_OPT(min_rate_default);
    if (r.policy == VREL_POLICY_UNSET)
        vrel_session_convert_eff_policy(static_cast<int>(ZV_DIR_OPT(policy_default)), &r.policy,
                                        &r.priority);
    // Aggressiveness is kept as an integer in thousandths, so a configured 0.25 is stored as 250.
    // Zero stands for "not given", which means a peer that sends 0 receives the default.
    if (r.aggressiveness == 0)
        r.aggressiveness = static_cast<uint32_t>(ZV_DIR_OPT(aggressiveness_default) * 1000.0);
    r.tcp_friendly = ZV_DIR_OPT(network_rc_tcp_friendly) ? 1 : 0;
    if (def->net_rc_alg == 0)
        def->net_rc_alg = static_cast<uint16_t>(ZV_DIR_OPT(network_rc_module));
    // The caps are only stored here. They take effect in apply_caps, which prepare_udp reaches
    // through vrel_session_accept_cac_flow, so this function has to run before the UDP step.
    s->target_cap = ZV_DIR_OPT(target_rate_cap);
    s->min_cap = ZV_DIR_OPT(min_rate_cap);
    int eff_cap = zv_uac_translate_policy(static_cast<int32_t>(ZV_DIR_OPT(policy_allowed)));
    // A negative translation names no policy, and policy_cap then keeps the value it had;
    // apply_caps ignores the policy limit while that value is VREL_POLICY_UNSET.
    if (eff_cap >= 0)
        vrel_session_convert_eff_policy(eff_cap, &s->policy_cap, &s->priority_cap);
    s->aggr_cap = static_cast<uint32_t>(ZV_DIR_OPT(aggressiveness_cap) * 1000.0);
#undef ZV_DIR_OPT
    // The priority can still be unset when the peer named a policy without one, since the default
    // policy, which brings a priority with it, was not applied in that case.
    if (r.priority == VREL_PRIORITY_UNSET)
        r.priority = VREL_PRIORITY_NORMAL;
    // Keeps the minimum at or below the target: a target of 50 with a minimum of 80 becomes 50 and
    // 50. The two caps get the same treatment next, and apply_caps relies on that order so that a
    // rate raised to the minimum still fits under the target cap.
    if (r.min_rate > r.target_rate)
        r.min_rate = r.target_rate;
    if (s->min_cap > s->target_cap)
        s->min_cap = s->target_cap;
}

/* Step 13: time preservation. */
void apply_time_preservation(vrel_session_def_t *def, const char *mode) {
    // A request that carries any time bit also switches on the preserve bit in create_policy. The
    // configured mode is applied afterwards and can override it: a request with time_policy 0x1
    // under mode "none" ends with both cleared.
    if (def->time_policy != 0)
        def->create_policy |= 0x1;
    // No configured mode leaves the peer's choice standing, and so does a text that matches none
    // of the names below. The names are compared without regard to case.
    if (mode == nullptr)
        return;
    if (strcasecmp(mode, "none") == 0) {
        def->create_policy &= static_cast<uint8_t>(~0x1);
        def->time_policy = 0;
    } else if (strcasecmp(mode, "times") == 0) {
        // "times" replaces the whole mask with 0x7, the union of the three single bits used below
        // (0x1 mtime, 0x2 atime, 0x4 ctime), whereas the single modes add their bit to what the
        // peer asked for.
        def->create_policy |= 0x1;
        def->time_policy = 0x7;
    } else if (strcasecmp(mode, "atime") == 0) {
        def->time_policy |= 0x2;
    } else if (strcasecmp(mode, "mtime") == 0) {
        def->time_policy |= 0x1;
        def->create_policy |= 0x1;
    } else if (strcasecmp(mode, "ctime") == 0) {
        def->time_policy |= 0x4;
    }
}

// Replaces an owned text with a copy, so the field outlives the option set it came from, which the
// caller releases later. An empty or missing text keeps the old value. The copy is made before the
// old text is freed, so a failed allocation also leaves the field as it was and not dangling.
void replace_text(char **field, const char *text) {
    if (text == nullptr || text[0] == '\0')
        return;
    char *copy = strdup(text);
    if (copy == nullptr)
        return;
    free(*field);
    *field = copy;
}

/* Steps 12-15: the further options of the user's configuration. */
void apply_options(vrel_session_t *s, const zv_uac_user_option_set_t *u) {
    vrel_session_def_t *def = s->def;
    if (u->transfer_protocol_options_sessini_optimization)
        s->sessini_opt = 1;
    if (u->transfer_validation_uri != nullptr && u->transfer_validation_uri[0] != '\0')
        def->validation = 1;
    if (u->transfer_protocol_options_max_sock_buffer != 0)
        def->max_sock_buf = u->transfer_protocol_options_max_sock_buffer;
    if (u->transfer_protocol_options_min_sock_buffer != 0)
        def->min_sock_buf = static_cast<int32_t>(u->transfer_protocol_options_min_sock_buffer);
    // A maximum below the minimum is raised to it: minimum 262144 with maximum 65536 gives 262144
    // for both. The minimum is signed, so it is tested for being positive first; a negative one
    // cast to unsigned would look enormous and inflate the maximum.
    if (def->min_sock_buf > 0 && def->max_sock_buf < static_cast<uint32_t>(def->min_sock_buf))
        def->max_sock_buf = static_cast<uint32_t>(def->min_sock_buf);
    apply_time_preservation(def, u->preserve_attributes);
    const char *manifest = u->file_manifest != nullptr ? u->file_manifest : "none";
    if (strcmp(manifest, "text") == 0) {
        def->manifest = 1;
    } else {
        // Every type other than "text" means no manifest, but only "none" and "disable" are
        // accepted silently. Another word, including "Text" since the comparison minds case, also
        // records a configuration error, and that error makes the session end in a refusal.
        def->manifest = 0;
        if (strcmp(manifest, "none") != 0 && strcmp(manifest, "disable") != 0)
            vrel_error_noclobber(&s->error, VREL_E_CONF_INVALID, "Unknown manifest type: %s",
                                 manifest);
    }
    replace_text(&def->manifest_path, u->file_manifest_path);
    replace_text(&def->manifest_suffix, u->file_manifest_inprogress_suffix);
    s->overwrite_cap = u->overwrite != nullptr && strcmp(u->overwrite, "deny") == 0;
    // Only the first byte of the configured text is used as the replacement character; an empty
    // text leaves the requested one in place.
    if (u->replace_illegal_chars != nullptr && u->replace_illegal_chars[0] != '\0')
        def->replace_char = static_cast<uint8_t>(u->replace_illegal_chars[0]);
    // Zero means the request named no overwrite mode, and it becomes mode 1 here so that later
    // code does not meet the unset value.
    if (def->overwrite == 0)
        def->overwrite = 1;
    // Only the two definite answers override the request; any other configured value leaves
    // def->precalc alone.
    if (u->pre_calculate_job_size == VREL_PRECALC_NO ||
        u->pre_calculate_job_size == VREL_PRECALC_YES)
        def->precalc = static_cast<uint8_t>(u->pre_calculate_job_size);
    if (u->transfer_protocol_options_rtt_autocorrect)
        def->rtt_autocorrect = 1;
    s->rtt_reverse_infer = u->transfer_protocol_options_rtt_reverse_infer != 0;
    s->rtt_show_dist = u->transfer_protocol_options_rtt_show_dist_on_congestion != 0;
    if (!s->rtt_reverse_infer)
        zv_log("Disabling reverse path congestion inference");
}

/* Step 19: checksum mode and the UDP socket, then admission. */
void prepare_udp(vrel_session_t *s, const zv_uac_user_option_set_t *u) {
    vrel_session_def_t *def = s->def;
    // The configured checksum mode wins over the peer's, and 0xFF from the peer counts as no wish.
    // With configuration 0 and peer 2 the mode is 2; with configuration 3 and peer 2 it is 3; with
    // configuration 0 and peer 0xFF it is 0. A peer without the inline checksum feature gets 0
    // whatever is configured.
    if (s->peer_features & VREL_PEER_INLINE_CSUM) {
        uint8_t asked = s->peer_csum_mode != 0xFF ? s->peer_csum_mode : 0;
        s->csum_mode = u->file_checksum != 0 ? static_cast<uint8_t>(u->file_checksum) : asked;
    } else {
        s->csum_mode = 0;
    }
    const char *bind_ip = u->transfer_protocol_options_bind_ip_address;
    // An empty address is treated as none, because a null bind_ip is what selects the unbound
    // handling further down.
    if (bind_ip != nullptr && bind_ip[0] == '\0')
        bind_ip = nullptr;
    uint16_t port = def->udp_port;
    int err = 0;
    if (!u->transfer_protocol_options_udp_port_reuse) {
        /* Without port sharing the session takes a port no other socket holds. */
        zv_sock_addr_t bound{};
        int fd = create_udp_socket(bind_ip, port, s->ipv6, 0, 1, def->direction, def->max_sock_buf,
                                   def->min_sock_buf, &bound, &err);
        if (fd < 0) {
            int c = err != 0 ? err : VREL_E_SOCKET_CREATE;
            vrel_error_noclobber(&s->error, c, "Error creating UDP socket: %s", vrel_errno2str(c));
            return;
        }
        // Takes the port the first socket really got, converted from network order, so that the
        // second call asks for that same number. The first socket served only to find it and is
        // closed before the real one is made.
        port = ntohs(zv_sock_get_port(&bound));
        close(fd);
    }
    if (bind_ip != nullptr) {
        int is6 = 0;
        // The address family follows the configured address, so an IPv6 address makes the
        // session's socket IPv6 even if s->ipv6 said otherwise. A text that cannot be classified
        // leaves the flag alone.
        if (zv_sock_ip6_or_ip4(bind_ip, &is6) == 0)
            s->ipv6 = is6 ? 1 : 0;
    }
    zv_sock_addr_t bound{};
    err = 0;
    int fd = create_udp_socket(bind_ip, port, s->ipv6, 1, 1, def->direction, def->max_sock_buf,
                               def->min_sock_buf, &bound, &err);
    if (fd < 0) {
        // The system's error is preferred when the call supplied one; the general socket code
        // covers a failure that left err at 0, so the session never carries on with a zero error
        // code after a failed socket.
        int c = err != 0 ? err : VREL_E_SOCKET_CREATE;
        vrel_error_noclobber(&s->error, c, "Error creating UDP socket: %s", vrel_errno2str(c));
        s->udp_fd = -1;
        s->listen_fd = -1;
        return;
    }
    // Exactly one of listen_fd and udp_fd receives the descriptor and the other becomes -1. The
    // listening form is chosen when no address is configured and the socket can report the
    // destination address of what it receives; with a configured address that call is not even
    // tried.
    if (bind_ip == nullptr && vrel_udp_set_recv_dst(fd, s->ipv6) == 0) {
        s->listen_fd = fd;
        s->udp_fd = -1;
        s->ephemeral = 1;
        zv_dbg("Use ephemeral udp socket %d", fd);
    } else {
        if (bind_ip == nullptr)
            zv_dbg("Warning: server system does not support retrieving dst UDP address");
        s->udp_fd = fd;
        s->listen_fd = -1;
    }
    // The port is read back from the bound address rather than copied from the request, so the
    // session holds the number the socket actually uses.
    s->local_port = ntohs(zv_sock_get_port(&bound));
    zv_sock_set_port(&s->local_addr, s->local_port);
    int level = VREL_TIMER_LEVEL_USER;
    zv_sock_t sock = fd;
    zv_sock_timer_level(&sock, &level);
    s->timer_level = static_cast<uint32_t>(level);
    zv_dbg("detected timer level: %d", level);
    // Admission comes after the socket exists, and its refusals have already recorded their reason
    // through deny. The general code here covers the paths that return -1 without recording one,
    // such as a missing option set.
    if (vrel_session_accept_cac_flow(s) != 0)
        vrel_error_noclobber(&s->error, VREL_E_MGMT_AUTH_REFUSED, nullptr);
}

/* Step 23: trunk settings and the virtual links. */
void make_vlinks(vrel_session_t *s) {
    vrel_session_def_t *def = s->def;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    // The trunk settings are looked up in this option set, so the set stays acquired until
    // vrel_session_vlink_init has finished with the configuration built from them.
    const zv_uac_trunk_option_set_t *trunk = vrel_vlink_trunk_of(uos, def->direction);
    vrel_vlink_endconf_t end{};
    // When the local trunk settings cannot be read, the def keeps the virtual link values it
    // already had and the links are still initialised from those.
    if (vrel_session_read_local_vlink_conf(trunk, s->rates.policy, &end) == 0) {
        def->vl_enabled = end.enable;
        def->vl_trunk_id = static_cast<int16_t>(end.trunk_id);
        def->vl_capacity = end.capacity;
        def->vl_target_queue = end.target_queue;
        def->vl_min_queue = end.min_queue;
        def->vl_tightness_in = end.tightness_in;
        def->vl_tightness_out = end.tightness_out;
    }
    // Conversion to the unsigned field turns a trunk id of -1 into 65535, so code reading
    // s->trunk_id must not look for a negative value.
    s->trunk_id = static_cast<uint16_t>(def->vl_trunk_id);
    vrel_vlink_session_conf_t conf = vrel_hs::vlink_conf(s, trunk);
    vrel_vlink_pair_t pair{};
    int rc = vrel_session_vlink_init(&conf, &pair);
    conf_uos_release(uos);
    if (rc < 0) {
        vrel_error_noclobber(&s->error, VREL_E_VLINK_INIT, nullptr);
        return;
    }
    s->vl_local = pair.local;
    s->vl_remote = pair.remote;
    s->vl_hash = pair.hash;
    s->vl_local_on = pair.local_on;
    s->vl_remote_on = pair.remote_on;
}

/*
 * Step 25: the management authorization. The event thread answers; its
 * writes to the state word and the error record are read here only once
 * the queue has gone idle after each check.
 */
void wait_for_authorization(vrel_session_t *s, const zv_uac_user_option_set_t *u) {
    auto set = [](const char *url) { return url != nullptr && url[0] != '\0'; };
    // Authorization is asked for only when the provider URL of the session's own direction is set;
    // an incoming URL does not hold up an outgoing transfer. A session that already carries an
    // error skips the query, as it will be refused anyway.
    bool needed = (sending(s) && set(u->authorization_transfer_out_external_provider_url)) ||
                  (receiving(s) && set(u->authorization_transfer_in_external_provider_url));
    if (!needed || s->error.code != 0)
        return;
    // The pending state is set before the query is queued. In the opposite order a quick answer
    // from the event thread could be overwritten by "pending" and the wait would run to its
    // timeout.
    vrel_session_state_set(s, VREL_SESSION_AUTH_PENDING);
    vrel_event_snd(s->events, VREL_EVENT_AUTH_QUERY, s);
    zv_dbg("management interface check for authorization");
    int checks = 0;
    for (;;) {
        // Waiting comes first in each round, so the state is read after the query or the previous
        // check has been handled. With a limit of N there are at most N sleeps but N + 1 looks,
        // and an answer brought by the last check still counts.
        vrel_event_wait(s);
        // The state is an ordinary 16-bit field that the event thread also writes; the atomic
        // reference gives a whole, current value without changing the field's type.
        uint16_t state = std::atomic_ref<uint16_t>(s->state).load();
        if (s->error.code != 0 ||
            (state != VREL_SESSION_AUTH_PENDING && state != VREL_SESSION_AUTH_SENT) ||
            checks >= VREL_AUTH_CHECKS)
            break;
        vrel_event_snd(s->events, VREL_EVENT_MGMT_CHECK, s);
        zv_thread_sleep(VREL_AUTH_CHECK_MS);
        checks++;
    }
    zv_dbg("management i/f waited %d msec for authorization", checks * VREL_AUTH_CHECK_MS);
    uint16_t state = std::atomic_ref<uint16_t>(s->state).load();
    if (s->error.code != 0)
        return;
    // Still pending or sent after the loop means no answer came in time. A denial has already
    // returned above through its error code, so what remains must be a grant to let the session
    // continue.
    if (state == VREL_SESSION_AUTH_PENDING || state == VREL_SESSION_AUTH_SENT)
        vrel_error(&s->error, VREL_E_MGMT_AUTH_TIMEOUT, nullptr);
    else if (state != VREL_SESSION_AUTH_GRANTED)
        /* An answer that was neither a grant nor a denial grants nothing. */
        vrel_error(&s->error, VREL_E_MGMT_AUTH_REFUSED,
                   "Unusable management authorization "
                   "reply");
}

/* Steps 27-29: the response, always sent once the request was read. */
int respond(vrel_session_t *s) {
    // Returns 0 when the whole response was sent, even if that response carries a refusal, and -1
    // when it could not be built or fully written. Callers must therefore look at s->error as well
    // as the result.
    vrel_session_role_init(s);
    if (s->error.code != 0) {
        zv_err("VREL Session Error id=%s (error %d, %s)",
               s->head.uuid != nullptr ? s->head.uuid : "-", s->error.code,
               vrel_errno2str(s->error.code));
        // The error is copied into the session's own result before the message is built, since the
        // builder works from the session. A code without a message gets its standard text, so the
        // peer does not receive an empty reason.
        vrel_sess_result_t *own = s->own_result;
        own->errcode = s->error.code;
        const char *text =
            s->error.message[0] != '\0' ? s->error.message : vrel_errno2str(s->error.code);
        zv_str_ncpy(own->errtext, text, sizeof(own->errtext));
        own->errtext_len = strlen(own->errtext);
    }
    uint16_t len = 0;
    if (build_open_session_rsp_msg(s, s->ctl_buf, &len) < 0) {
        zv_err("Failed to build Open Session Response");
        vrel_error_noclobber(&s->error, VREL_E_OTHER_SESSION, "Session initiation failed");
        return -1;
    }
    s->ctl_len = len;
    size_t put = 0;
    int rc = vrel_hs::ctl_write(s, s->ctl_buf, len, &put, vrel_hs::timeout_ms());
    // A write can end without an error code and still be short. That counts as a failure too, and
    // the log line then shows ETIMEDOUT in place of the zero code.
    if (rc != 0 || put != len) {
        zv_err("Failed to send Open Session Response, %s (errno=%d, size %zu)",
               vrel_hs::feed_error(s), rc != 0 ? rc : ETIMEDOUT, put);
        vrel_error_noclobber(&s->error, VREL_E_OTHER_SESSION, "Session initiation failed");
        return -1;
    }
    return 0;
}

/* Admission refusal: error 73 with |reason|. */
int deny(vrel_session_t *s, const char *fmt, ...) ZV_PRINTF(2, 3);
// Formats once, logs the text and records it as a refusal, then returns -1 so that checks can end
// with "return deny(...)". The finished text is passed on behind "%s", because it may contain
// words from the client in which a percent sign must not be read as a format. Text beyond the
// buffer is cut off.
int deny(vrel_session_t *s, const char *fmt, ...) {
    char text[VREL_ERROR_MESSAGE_SIZE * 2];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    zv_err("%s", text);
    vrel_error_noclobber(&s->error, VREL_E_MGMT_AUTH_REFUSED, "%s", text);
    return -1;
}

/* The uid of the account |name| names; false when it names none. */
bool account_uid(const char *name, uid_t *uid) {
    struct passwd pw;
    struct passwd *found = nullptr;
    char buf[4096];
    // getpwnam_r returns 0 with a null result when the name does not exist, so both tests are
    // needed. An entry too large for the buffer gives an error code and is treated like an unknown
    // name.
    if (getpwnam_r(name, &pw, buf, sizeof(buf), &found) != 0 || found == nullptr)
        return false;
    *uid = pw.pw_uid;
    return true;
}

/* The uid a login text names: an account's name, else a uid in decimal digits. */
bool login_uid(const char *login, uid_t *uid) {
    // The account name is tried first, so an account whose name consists of digits is found by
    // name before the text is read as a number.
    if (account_uid(login, uid))
        return true;
    // At most ten digits are accepted, which holds the largest 32-bit value, 4294967295, and
    // cannot overflow the 64-bit conversion below. Signs and spaces, which strtoull would accept,
    // are ruled out by the digit test.
    if (login[0] == '\0' || strspn(login, "0123456789") != strlen(login) || strlen(login) > 10)
        return false;
    const unsigned long long n = strtoull(login, nullptr, 10);
    // Rejects numbers that do not survive the cast: with a 32-bit uid_t, 4294967296 would
    // otherwise turn into uid 0. The all-ones value is refused as well, since system calls use it
    // to mean "no uid".
    if (n != static_cast<uid_t>(n) || static_cast<uid_t>(n) == static_cast<uid_t>(-1))
        return false;
    *uid = static_cast<uid_t>(n);
    return true;
}

/*
 * Step 7a: the session's user is the account this server serves (the engine's user, else the
 * effective user's), never the client's word. A login text that names that account (by any of
 * its names or its uid), or none, gives way to its own name; one that names another account is
 * refused. Every token check, service, hook and record after this reads the checked name.
 */
void settle_login_user(vrel_session_t *s) {
    vrel_session_def_t *def = s->def;
    char served[256] = "";
    uid_t served_uid = geteuid();
    bool uid_known = true;
    if (g_vrel != nullptr && g_vrel->user != nullptr && g_vrel->user[0] != '\0') {
        zv_str_ncpy(served, g_vrel->user, sizeof(served));
        // If the engine's user has no account entry, served_uid keeps the effective uid and
        // uid_known becomes false. The login can then match by exact name only, because comparing
        // uids would compare with an account that was not looked up.
        uid_known = account_uid(served, &served_uid);
    } else {
        struct passwd pw;
        struct passwd *found = nullptr;
        char buf[4096];
        if (getpwuid_r(served_uid, &pw, buf, sizeof(buf), &found) == 0 && found != nullptr)
            zv_str_ncpy(served, pw.pw_name, sizeof(served));
        else
            snprintf(served, sizeof(served), "%u", static_cast<unsigned>(served_uid));
    }
    s->user_uid = served_uid;
    const char *login = def->remoteuser;
    uid_t named_uid = 0;
    // Suppose the served account is "xfer" with uid 1001. An empty login, "xfer", "1001" and a
    // second account name sharing uid 1001 all pass, while a name with another uid is refused. The
    // cheap string comparison comes first and spares the account lookup.
    bool same = login == nullptr || login[0] == '\0' || strcmp(login, served) == 0 ||
                (uid_known && login_uid(login, &named_uid) && named_uid == served_uid);
    if (!same) {
        zv_err("Login user %s is not the account this server serves (%s)", login, served);
        vrel_error_noclobber(&s->error, VREL_E_MGMT_AUTH_REFUSED,
                             "Authorization refused: login user %s is not the account this "
                             "server serves",
                             login);
    } else if (login != nullptr && login[0] != '\0' && strcmp(login, served) != 0) {
        zv_log("Login user %s is the served account %s", login, served);
    }
    // The name is replaced after a refusal too, so the records of a refused session carry the
    // served account. The copy is made first because login still points into the old text; after
    // the free below, login must not be used.
    char *copy = strdup(served);
    if (copy == nullptr) {
        vrel_error_noclobber(&s->error, VREL_E_MEMORY, nullptr);
        return;
    }
    free(def->remoteuser);
    def->remoteuser = copy;
}

/* The transfer-token part of admission. */
int check_token(vrel_session_t *s, const zv_uac_user_option_set_t *u) {
    vrel_session_def_t *def = s->def;
    // Either token is enough to go on: the one in the definition or a head token held by the
    // session. With neither there is nothing to validate, and the refusal is immediate.
    if ((def->token == nullptr || def->token[0] == '\0') && s->head_token == nullptr)
        return deny(s, "Authorization refused: undefined token");
    // Bearer and Basic tokens are judged as a whole by the session's authentication record. They
    // return here and never reach the per-path validation below, which is for transfer tokens.
    if (s->auth.type == VREL_AUTH_BEARER_TOKEN || s->auth.type == VREL_AUTH_TOKEN_BASIC) {
        const char *kind = s->auth.type == VREL_AUTH_BEARER_TOKEN ? "Bearer" : "Basic";
        if (!vrel_auth_valid_sess_auth(&s->auth)) {
            zv_dbg("Bad token %s (error=%d)", kind, EACCES);
            return deny(s, "Authorization refused: bad token %s", kind);
        }
        zv_dbg("Token %s authorized", kind);
        return 0;
    }
    const char *user = def->remoteuser;
    if (s->auth.type == VREL_AUTH_ACCESS_KEY_TOKEN_OPS && def->nodeuser != nullptr) {
        user = def->nodeuser;
        zv_dbg("vrel_session_ops: Validate token with node user %s", user);
    } else {
        zv_dbg("vrel_session_ops: Validate token with remote user %s",
               user != nullptr ? user : "-");
    }
    // The flags tell the validator what to compare. Source and destination pairs matter only for
    // pair lists of kind 1 or 2, and the source paths only when this side sends, since a receiving
    // server has just the destination to protect.
    uint32_t flags = VREL_TOKEN_F_ALL;
    if (def->pair_list == 1 || def->pair_list == 2)
        flags |= VREL_TOKEN_F_PAIRS;
    if (sending(s))
        flags |= VREL_TOKEN_F_PATHS;
    zv_uac_docroot_option_set_t *docroots = u->docroots;
    // A docroot that is a storage URI replaces the local docroot options, so these are withheld
    // from the validator when the engine's docroot contains "://".
    if (g_vrel != nullptr && g_vrel->docroot != nullptr && strstr(g_vrel->docroot, "://"))
        docroots = nullptr;
    char reason[VREL_TOKEN_REASON_SIZE] = "";
    auto *validator = static_cast<vrel_token_validator_t *>(s->token_validator);
    // The chunk index keeps counting and the slots are reused in a ring, hence the remainder: with
    // 4 slots, index 6 would mean slot 2.
    vrel_pathchunk_t &slot = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    // A keepalive session opens its validator once and stores it on the session, so a later pass
    // through this function finds it and does not parse the token again. Ownership moves to the
    // session at the assignment below.
    if (def->keepalive && validator == nullptr && def->token != nullptr) {
        int rc = vrel_open_token_validator(sending(s), u, def->token, user, &validator, reason);
        if (rc != 0)
            return deny(s, "Authorization refused: %s", reason);
        s->token_validator = validator;
    }
    // A keepalive session may be opened before it has any paths, and _validate_session_parameters
    // exempts it for the same reason, so there is nothing to match the token against in this call.
    if (def->keepalive && slot.count == 0)
        return 0;
    const char *const *paths = slot.paths;
    int rc;
    if (s->head_token != nullptr) {
        /* The head opens into the session's dechunker, which later subchunks are checked with. */
        vrel_token_validator_t head{};
        head.dechunker = static_cast<authtoken_dechunker_t *>(s->token_dechunker);
        rc = vrel_validate_token(paths, slot.count, def->dest, flags, docroots, u, s->head_token,
                                 user, &head, reason);
        // When the head token does not cover the request, the subchunk token gets a second try
        // with the same dechunker. The reason reported is then that of the second attempt.
        if (rc != 0 && s->subchunk_token != nullptr)
            rc = vrel_validate_token(paths, slot.count, def->dest, flags, docroots, u,
                                     s->subchunk_token, user, &head, reason);
        // The dechunker is handed back to the session whether validation passed or not, because
        // the calls work on the local record and may have put a new one there that would otherwise
        // be lost.
        s->token_dechunker = head.dechunker;
    } else {
        rc = vrel_validate_token(paths, slot.count, def->dest, flags, docroots, u, def->token, user,
                                 validator, reason);
    }
    if (rc != 0) {
        // The validator is closed and the session's pointer cleared together, so no later step can
        // use the closed one. The reason lives in a local buffer and is still readable for the
        // refusal.
        vrel_close_token_validator(&validator);
        s->token_validator = nullptr;
        return deny(s, "Authorization refused: %s", reason);
    }
    return 0;
}

/* Content protection of a receiving server. */
int check_content_protection(vrel_session_t *s, const zv_uac_user_option_set_t *u) {
    const vrel_session_def_t *def = s->def;
    if (!receiving(s))
        return 0;
    bool encrypts = (def->xopt_flags & VREL_XOPT_ENCRYPT) != 0;
    // The two rules are independent. "Required" refuses unencrypted content, while the strong
    // passphrase rule looks only at content that is encrypted; with just the second one set, an
    // unencrypted upload passes.
    if (u->transfer_encryption_content_protection_required && !encrypts)
        return deny(s, "Server requires content protection");
    if (u->transfer_encryption_content_protection_strong_pass_required && encrypts) {
        // Judged from counts in the session definition, not from the passphrase itself: at least 6
        // characters with one special, one letter of either case and one digit. "abc12!" meets it,
        // "abcdef1" lacks the special character. When no summary was received the refusal asks for
        // a newer client, since a stronger passphrase would not help there.
        bool strong = def->pp_len >= 6 && def->pp_special >= 1 &&
                      def->pp_upper + def->pp_lower >= 1 && def->pp_digits >= 1;
        if (!strong)
            return deny(s, def->pp_summary_rcvd
                               ? "Server requires stronger content protection passphrase"
                               : "Server requires newer client version");
    }
    return 0;
}

/* The cipher part of admission: a weaker request is raised to the configured cipher. */
int check_cipher(vrel_session_t *s, const zv_uac_user_option_set_t *u) {
    vrel_session_def_t *def = s->def;
    int configured = static_cast<int>(u->transfer_encryption_allowed_cipher);
    int requested = def->cipher;
    // A negative configured cipher sets no rule, and the request is accepted as it is, including 0
    // for no encryption.
    if (configured < 0)
        return 0;
    if (requested < configured) {
        // Raising the cipher needs longer keys, which only a client with key exchange can take
        // from the response. Other clients are refused, and the message says "stronger" only if
        // they had asked for some encryption.
        if (!s->key_exchanged) {
            zv_err("Old client does not support automatic cipher substitution, %d for %d",
                   requested, configured);
            return deny(s,
                        "Authorization refused: server configuration requires %sin-transit "
                        "encryption",
                        requested != 0 ? "stronger " : "");
        }
        zv_log("Client requested cipher %d; using %d as configured", requested, configured);
        // Example: configured 3 with 1 requested makes the cipher 3 and the security code AES-256.
        // Both fields must change together; vrel_session_accept then sizes the keys from
        // def->cipher through vrel_security_fit_keys.
        def->cipher = static_cast<uint8_t>(configured);
        s->security.cipher = cipher_code(configured);
    } else if (requested > configured) {
        return deny(s, "Client requests stronger encryption than server allows");
    }
    return 0;
}

/* Policy, rate and aggressiveness caps. */
void apply_caps(vrel_session_t *s) {
    vrel_rate_params_t &r = s->rates;
    int cap_eff = -1;
    if (s->policy_cap != VREL_POLICY_UNSET &&
        vrel_session_convert_to_eff_policy(s->policy_cap, s->priority_cap, &cap_eff) != 0)
        cap_eff = -1;
    int eff = 0;
    if (cap_eff >= 0) {
        if (vrel_session_convert_to_eff_policy(r.policy, r.priority, &eff) != 0) {
            // Effective policies are compared as numbers, and a smaller one is the one that gets
            // limited: with a cap of 2, a request of 1 becomes 2 while 3 stays. The conversion
            // back sets policy and priority as a pair.
            zv_log("Unknown transfer policy %d", r.policy);
        } else if (eff < cap_eff) {
            zv_log("Transfer policy requested by peer: %s, cap to administrative limit: %s",
                   vrel_session_convert_eff_policy_to_str(eff),
                   vrel_session_convert_eff_policy_to_str(cap_eff));
            vrel_session_convert_eff_policy(cap_eff, &r.policy, &r.priority);
            s->capped = 1;
        }
    }
    if (r.target_rate > s->target_cap) {
        zv_log("Target rate requested by peer: %llu, cap to administrative limit: %llu",
               static_cast<ull>(r.target_rate), static_cast<ull>(s->target_cap));
        r.target_rate = s->target_cap;
        // The capped mark is set wherever a requested value was cut down, but not by the final
        // adjustment below, which raises the target and does not limit it.
        s->capped = 1;
    }
    if (r.min_rate > s->min_cap) {
        zv_log("Minimum rate requested by peer: %llu, cap to administrative limit: %llu",
               static_cast<ull>(r.min_rate), static_cast<ull>(s->min_cap));
        r.min_rate = s->min_cap;
        s->capped = 1;
    }
    // Zero means no aggressiveness cap is configured, so it must not be compared as a limit;
    // otherwise every request would be cut to 0.
    if (s->aggr_cap != 0 && s->aggr_cap < r.aggressiveness) {
        zv_log("Aggressiveness requested by peer: %.2f, cap to administrative limit: %.2f",
               r.aggressiveness / 1000.0, s->aggr_cap / 1000.0);
        r.aggressiveness = s->aggr_cap;
        s->capped = 1;
    }
    // apply_rate_config already put minimum below target and minimum cap below target cap, so this
    // matters when the rates changed since then, for instance in the hook. With caps 100 and 50, a
    // target of 40 and a minimum of 80 become 50 and 50, still within the target cap.
    if (r.target_rate < r.min_rate) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Target rate %llu is less than min rate %llu", static_cast<ull>(r.target_rate),
                   static_cast<ull>(r.min_rate));
        r.target_rate = r.min_rate;
    }
}

} // namespace

// Checks that a data session knows where it writes and what it reads. The caller ignores the
// result and goes by s->error, so each failure must record an error.
int vrel_detail::_validate_session_parameters(vrel_session_t *s) {
    if (s == nullptr || s->def == nullptr)
        return -1;
    vrel_session_def_t *def = s->def;
    if (def->dest == nullptr || def->dest[0] == '\0') {
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "No destination received");
        return -1;
    }
    const vrel_pathchunk_t &slot = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    // A missing source is normal for a keepalive session, whose paths can come later, and for a
    // bandwidth measurement, which transfers no files.
    if (!def->keepalive && def->direction != VREL_DIR_BWMEAS && slot.count == 0) {
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "No source received");
        return -1;
    }
    return 0;
}

// Runs the admission checks in order and stops at the first refusal: authorization value, cipher,
// content protection, then the caps. Returns 0 when admitted and -1 otherwise; not every -1 has an
// error recorded, so the caller must add one. An unset or empty authorization value admits just as
// "allow" does, and an unknown word is refused.
int vrel_session_accept_cac_flow(vrel_session_t *s) {
    if (s == nullptr || s->def == nullptr)
        return -1;
    zv_uac_user_option_set_t *u = conf_uos_acquire();
    if (u == nullptr)
        return -1;
    int rc = 0;
    const char *value = nullptr;
    if (sending(s))
        value = u->authorization_transfer_out_value;
    else if (receiving(s))
        value = u->authorization_transfer_in_value;
    else
        rc = -1;
    if (rc == 0 && value != nullptr && value[0] != '\0') {
        if (strcasecmp(value, "token") == 0)
            rc = check_token(s, u);
        else if (strcasecmp(value, "allow") != 0)
            rc = deny(s, "Authorization refused: user %s denied by server.  Auth value is %s",
                      u->user_name[0] != '\0' ? u->user_name : "-", value);
    }
    if (rc == 0)
        rc = check_cipher(s, u);
    if (rc == 0)
        rc = check_content_protection(s, u);
    // The caps change the session's rates, so they are applied last and only to a session that has
    // passed every check.
    if (rc == 0)
        apply_caps(s);
    // All the checks share this one acquired option set and leave through this single exit, so a
    // new check should set rc instead of returning, or the set stays held.
    conf_uos_release(u);
    return rc;
}

// Carries one server session from reading the request to the end of negotiation. A result of -1
// before the response means the peer got no answer. Zero can also follow a refusal, a response
// that could not be sent or a failed UDP set-up, so the caller must examine s->error; past those
// points the result is that of the negotiation.
int vrel_session_accept(vrel_session_t *s, zv_feed_t *feed, vrel_session_hook_t hook) {
    if (s == nullptr || s->def == nullptr || feed == nullptr)
        return -1;
    vrel_session_def_t *def = s->def;
    /* 1-3. Role, identity, block sizes, source list, pipeline depth. */
    zv_dbg("vrel_session_accept");
    s->server = 1;
    s->feed = feed;
    vrel_hs::feed_nodelay(feed);
    vrel_session_set_local_ident(s);
    zv_uac_user_option_set_t *u = conf_uos_acquire();
    if (u != nullptr) {
        // A configured block size of 0 means no setting. The accompanying flag marks the size as
        // deliberately chosen, so it is set only together with a value.
        if (u->read_block_size != 0) {
            def->read_block_size = static_cast<uint32_t>(u->read_block_size);
            def->read_block_size_set = 1;
        }
        if (u->write_block_size != 0) {
            def->write_block_size = static_cast<uint32_t>(u->write_block_size);
            def->write_block_size_set = 1;
        }
    }
    conf_uos_release(u);
    vrel_session_role_init(s);
    if (zv_build_server_sourcelist(def) != 0) {
        zv_err("Failed to build sourcelist");
        return -1;
    }
    def->pipeline_depth = VREL_DEF_PIPELINE_DEPTH;

    /* 4-7. The request. */
    int32_t tmout = vrel_hs::timeout_ms();
    size_t got = 0;
    vrel_msg_clock_t clock;
    // One clock is started here and passed to both the header read and the body read, so the two
    // parts of the request are timed as a single message.
    vrel_msg_clock_init(&clock, tmout);
    int rc = vrel_hs::ctl_read_msg(s, s->ctl_buf, VREL_PDU_HDR_LEN, &got, tmout, &clock);
    if (rc != 0 || got != VREL_PDU_HDR_LEN) {
        zv_err("Failed to read Open Session Request header, %s (errno=%d, size %zu)",
               vrel_hs::feed_error(s), rc != 0 ? rc : ETIMEDOUT, got);
        return -1;
    }
    vrel_pdu_hdr_t hdr;
    vrel_pdu_hdr_get(s->ctl_buf, VREL_PDU_HDR_LEN, &hdr);
    if (hdr.type != VREL_PDU_OPEN_SESSION) {
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "Session open failed");
        refuse_unanswered(s);
        zv_err("Invalid open session PDU type 0x%x - possible malicious attack", hdr.type);
        return -1;
    }
    // The lower bound protects the subtraction below: a length shorter than the header would wrap
    // the unsigned remainder to a huge size. The upper bound limits how much a peer can have read
    // into ctl_buf.
    if (hdr.len > VREL_PDU_MAX_LEN || hdr.len < VREL_PDU_HDR_LEN) {
        vrel_error_noclobber(&s->error, VREL_E_BAD_PROTOCOL, "Session open failed");
        refuse_unanswered(s);
        zv_err("Invalid open session PDU len %d - possible malicious attack", hdr.len);
        return -1;
    }
    zv_dbg("Read Open Session Request header: len=%d", hdr.len);
    size_t rest = hdr.len - VREL_PDU_HDR_LEN;
    // A request that consists of the header alone has nothing more to read and goes straight to
    // the parser.
    if (rest > 0) {
        rc = vrel_hs::ctl_read_msg(s, s->ctl_buf + VREL_PDU_HDR_LEN, rest, &got, tmout, &clock);
        if (rc != 0 || got != rest) {
            zv_err("Failed to read Open Session Request, %s (errno=%d, size %zu)",
                   vrel_hs::feed_error(s), rc != 0 ? rc : ETIMEDOUT, got);
            return -1;
        }
    }
    s->ctl_len = hdr.len;
    int prc = parse_open_session_req_msg(s, s->ctl_buf, hdr.len);
    if (prc < 0) {
        zv_err("Failed to parse Open Session Request");
        // Only this code means that the request was understood and refused. With any other parse
        // failure the fields cannot be relied on, so the session ends without a response.
        if (prc != VREL_SESS_LIST_REFUSED)
            return -1;
        /* A request read whole but refused for what it says is answered like any refusal. Its
         * records name the served account too, never the client's word. */
        settle_login_user(s);
        if (s->head.ds_flag)
            vrel_event_snd(s->events, VREL_EVENT_SESSION_START, s);
        // A refused request skips configuration, socket and admission altogether. The result is 0
        // whether or not the response went out, as on the other answered refusals.
        respond(s);
        return 0;
    }
    vrel_session_role_init(s);
    settle_login_user(s);

    /* 8-10. Symbolic links, configuration, file ids. */
    adjust_symlinks(s);
    // The first option set was released before this reload, and a new one is acquired below, so
    // all later steps read the reloaded configuration.
    if (vrel_session_reload_conf(s) != 0) {
        zv_err("Failed to reload configuration");
        return -1;
    }
    def->file_id = 1;

    /* 11-15. Rates and options of the user's configuration. */
    u = conf_uos_acquire();
    if (u != nullptr) {
        apply_rate_config(s, u);
        apply_options(s, u);
    }

    /* 16, 17. The engine's error, the data session's paths. */
    if (g_vrel != nullptr && g_vrel->error.code != 0)
        vrel_error_noclobber(&s->error, g_vrel->error.code, "%s",
                             g_vrel->error.message[0] != '\0' ? g_vrel->error.message
                                                              : vrel_errno2str(g_vrel->error.code));
    // Runs only while no error is recorded, so a failure of the engine or its configuration is
    // what the peer is told, not a missing path.
    if (s->head.ds_flag && s->error.code == 0)
        vrel_detail::_validate_session_parameters(s);

    /* 18. Versions, scale-down, the hook. */
    if (s->error.code == 0) {
        if (proto_versions_compare(s) != 0) {
            vrel_error(&s->error, VREL_E_MODULE_VERSIONS, nullptr);
        } else {
            // Scaling down follows the comparison, so it works only with a peer whose versions
            // were found compatible, and it precedes the hook, which then sees the settled
            // versions.
            proto_versions_scaledown(s);
            proto_xattrs_modes_peer_override(s);
            // A hook that fails without saying why still refuses: the session must not go on
            // past a check its server could not make.
            if (hook != nullptr && hook(s) != 0 && s->error.code == 0)
                vrel_error(&s->error, VREL_E_OTHER_SESSION, "Session initiation failed");
        }
    }

    /* 19-22. UDP socket and admission, datagram size, pipeline depths, rates. */
    if (s->error.code == 0 && u != nullptr)
        prepare_udp(s, u);
    // The configured size is used only if the peer announced that it can take one and the value
    // lies between 296 and 65535: 1492 is taken, 200 is ignored and the earlier size stays.
    if (u != nullptr && (s->peer_features & VREL_PEER_ALT_DGRAM_SIZE) &&
        u->transfer_protocol_options_datagram_size >= 296 &&
        u->transfer_protocol_options_datagram_size <= 65535)
        def->dgram_size = u->transfer_protocol_options_datagram_size;
    // Tested after admission, so a session refused there keeps that reason. Unequal depths are an
    // error for data sessions only.
    if (s->head.ds_flag && s->error.code == 0 && def->peer_pipeline_depth != def->pipeline_depth)
        vrel_error(&s->error, VREL_E_PIPELINE_DEPTHS, nullptr);
    // Copied after prepare_udp because admission may have lowered the rates; taking them earlier
    // would leave the definition and the starting rate above the administrative limits.
    def->rates = s->rates;
    s->current_rate = s->rates.target_rate;

    /* 23-25. Virtual links, the start event, management authorization. */
    if (s->error.code == 0)
        make_vlinks(s);
    vrel_session_settle_partial_suffix(def);
    // Sent for refused data sessions as well, and before the authorization wait, so the event
    // thread receives the session start ahead of any query about it.
    if (s->head.ds_flag)
        vrel_event_snd(s->events, VREL_EVENT_SESSION_START, s);
    if (u != nullptr)
        wait_for_authorization(s, u);
    // The set is held until here because the authorization step reads its URLs. Texts the session
    // needs later were copied by replace_text.
    conf_uos_release(u);

    /* 26. Keys and the HMAC proposal. */
    s->security.hmac = vrel_security_hmac_proposal();
    if (s->error.code == 0 && def->cipher != 0) {
        /* A substituted longer cipher gets fresh key bytes, which the response carries. */
        zv_dbg("initialize security apparatus");
        // check_cipher may have raised the cipher after the client's keys arrived, so the key
        // length is fitted to the cipher now in force. This has to precede the response, and a
        // failure turns the response into a refusal.
        if (vrel_security_fit_keys(&s->security, cipher_code(def->cipher), s->security.key_len,
                                   1) != 0)
            vrel_error(&s->error, VREL_E_SESSION_INTERNAL, "Session keys could not be made");
    }
    // Records the library's mode at this moment, not the configured wish, since start-up continues
    // without FIPS mode when it cannot be had.
    s->security.fips = vrel_fips_mode() ? VREL_FIPS_ON : VREL_FIPS_OFF;

    /* 27-29. The answer, refusals included. */
    if (respond(s) != 0 || s->error.code != 0)
        return 0;

    /* 30. UDP set-up and negotiation. */
    negotiate_control_hmac(&s->security, def->cipher);
    gettimeofday(&s->start_time, nullptr);
    s->start_usec = static_cast<uint64_t>(s->start_time.tv_sec) * 1000000u;
    // The peer already has its response by now, so a failure in the UDP set-up can no longer be
    // reported in that message; it ends the call with 0 and the session never becomes connected.
    if (vrel_detail::_vrel_session_udp_setup(s) != 0)
        return 0;
    vrel_session_state_set(s, VREL_SESSION_CONNECTED);
    session_dump(s);
    // Reached only after the UDP set-up succeeded, so refused sessions do not change the engine's
    // record of the last accepted options.
    if (g_vrel != nullptr)
        g_vrel->xopts = def->xopt_flags;
    return vrel_detail::_vrel_session_negotiate(s);
}

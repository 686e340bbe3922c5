/*
 * vrel_session.cpp - the session record: defaults, set-up for one transfer,
 * the data thread's run and stop, shutdown, release and dispatch.
 */
#include "vrel_session.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>

#include <openssl/rand.h>

#include "authtoken_chunked.h"
#include "type_handlers/impl/zv_uac_type_impl_string.h"
#include "uac_cache.h"
#include "vrel_conf.h"
#include "vrel_delete.h"
#include "vrel_drx.h"
#include "vrel_dthread.h"
#include "vrel_dtx.h"
#include "vrel_event.h"
#include "vrel_ident.h"
#include "vrel_mem.h"
#include "vrel_pdu_types.h"
#include "vrel_session_def.h"
#include "vrel_token.h"
#include "vrel_udp.h"
#include "vrel_vlink_session.h"
#include "zv_encode.h"
#include "zv_log.h"
#include "zv_queue.h"
#include "zv_str.h"
#include "zvcontainers.h"

namespace {

/* Parts of the defaults that were made, so that release undoes exactly those. */
enum : uint32_t {
    // Each bit is set in vrel_session_default_init only after its part was made.
    // vrel_session_release tests the bits of the mutex, the condition and the rate lock, so a
    // set-up that fails halfway never destroys a lock that was not initialised.
    k_made_events = 0x1,
    k_made_mutex = 0x2,
    k_made_cond = 0x4,
    k_made_rate_lock = 0x8,
};

// One hook serves all sessions of the process. It is atomic because it may be replaced while
// another thread is in vrel_session_shutdown; null means no hook.
std::atomic<vrel_session_abort_hook_t> g_abort_hook{nullptr};

/* Stores at most 40 characters of |text| in a 48-byte field. */
void set_ident(char *field, const char *text) {
    // 41 bytes hold 40 characters and the terminator. Cutting here first keeps the text at 40 even
    // though the field itself has room for more; a null text is stored as an empty one.
    char cut[41];
    zv_str_ncpy(cut, text != nullptr ? text : "", sizeof(cut));
    zv_str_ncpy(field, cut, VREL_IDENT_TEXT_SIZE);
}

void local_os_text(char *field) {
    struct utsname u;
    // The buffer is larger than the field so that the joined text is shortened in one place,
    // set_ident. A system "Linux" with release "6.1.0" gives "Linux 6.1.0".
    char text[VREL_IDENT_TEXT_SIZE * 4];
    if (uname(&u) == 0)
        snprintf(text, sizeof(text), "%s %s", u.sysname, u.release);
    else
        vrel_getos(text, sizeof(text));
    set_ident(field, text);
}

void local_version_text(char *field) {
    char version[VREL_IDENT_TEXT_SIZE];
    vrel_getver(version, sizeof(version));
    set_ident(field, version);
}

/* Cipher code of the definition's cipher; 0 for an unknown one. */
int32_t cipher_code(uint8_t cipher) {
    switch (cipher) {
    // 0 and 1 both select AES-128, so a definition whose cipher was left at 0 still gets one. The
    // 0 returned for an unknown value is what vrel_session_init tests to fail the session.
    case 0:
    case 1:
        return VREL_CIPHER_AES128;
    case 2:
        return VREL_CIPHER_AES192;
    case 3:
        return VREL_CIPHER_AES256;
    default:
        return 0;
    }
}

/* Appends the configured exclusions to the definition's patterns; false on a memory failure. */
bool add_exclude_patterns(vrel_session_def_t *def, const char *list) {
    // An empty or missing list counts as success: there is nothing to add, and the caller treats
    // false as a memory error that ends the set-up.
    if (list == nullptr || zv_uac_string_list_item_count(list) == 0)
        return true;
    bool warned = false;
    for (const char *item = list; item != nullptr; item = zv_uac_next_string_list_item(item)) {
        // Items beyond the limit are skipped, not treated as an error. The warning is logged once
        // per call however many items are left over, and the function still returns true.
        if (def->pattern_count >= VREL_PATTERNS_MAX) {
            if (!warned)
                zv_err("Exceeded maximum number of in/exclude patterns");
            warned = true;
            continue;
        }
        size_t n = strlen(item);
        // Two extra bytes: one for the leading '-' that marks an exclusion and one for the
        // terminator. The item "*.tmp" has 5 characters, takes 7 bytes and is stored as "-*.tmp".
        char *p = static_cast<char *>(malloc(n + 2));
        if (p == nullptr) {
            zv_err("Unable to allocate memory to store an exclude pattern");
            return false;
        }
        p[0] = '-';
        memcpy(p + 1, item, n + 1);
        // The definition keeps the allocated copy, so the pattern stays valid after the option set
        // that held the list is released.
        def->patterns[def->pattern_count++] = p;
    }
    return true;
}

/* Decodes the Base64 Lua action script into the definition. */
void decode_lua(vrel_session_def_t *def, const char *b64) {
    size_t len = strlen(b64);
    // Four Base64 characters decode to three bytes, and the 4 spare bytes cover an incomplete last
    // group and the terminator. For 8 characters the buffer is 8 / 4 * 3 + 4 = 10 bytes; the
    // decoder is given 9, so writing the terminator at script[out] stays inside.
    size_t cap = len / 4 * 3 + 4;
    char *script = static_cast<char *>(malloc(cap));
    // Starting from ENOMEM lets a failed allocation take the same exit as a failed decode. On that
    // exit the definition keeps the script it had, and the session goes on.
    int rc = ENOMEM;
    size_t out = 0;
    if (script != nullptr)
        rc = zv_str_base64_to_buf(b64, len, script, cap - 1, &out);
    if (rc != 0) {
        free(script);
        zv_err("Error %d decoding base-64 encoded lua action script, ignoring script", rc);
        return;
    }
    script[out] = '\0';
    free(def->lua_script);
    def->lua_script = script;
}

/* Unset definition values from the user options. */
void apply_user_options(vrel_session_t *s, vrel_session_def_t *def,
                        const zv_uac_user_option_set_t *uos) {
    // A block size set in the definition wins over the configured one, and an option of 0 means
    // that nothing is configured. The set flag is raised together with the value so that later
    // code sees the size as chosen.
    if (!def->read_block_size_set && uos->read_block_size != 0) {
        def->read_block_size = static_cast<uint32_t>(uos->read_block_size);
        def->read_block_size_set = 1;
    }
    if (!def->write_block_size_set && uos->write_block_size != 0) {
        def->write_block_size = static_cast<uint32_t>(uos->write_block_size);
        def->write_block_size_set = 1;
    }
    // The address is duplicated because the option set is released before the socket is created
    // from local_ip_str.
    if (def->local_ip_str == nullptr && uos->transfer_protocol_options_bind_ip_address != nullptr &&
        uos->transfer_protocol_options_bind_ip_address[0] != '\0')
        def->local_ip_str = strdup(uos->transfer_protocol_options_bind_ip_address);
    if (def->precalc == VREL_PRECALC_CONFIGURED)
        def->precalc = static_cast<uint8_t>(uos->pre_calculate_job_size);
    // Unlike the block sizes, a non-empty option here replaces whatever the definition holds. Only
    // its first byte is used.
    if (uos->replace_illegal_chars != nullptr && uos->replace_illegal_chars[0] != '\0')
        def->replace_char = static_cast<uint8_t>(uos->replace_illegal_chars[0]);
    if (uos->lua_script != nullptr && uos->lua_script[0] != '\0')
        decode_lua(def, uos->lua_script);
    // The option can only switch the correction on; with the option at 0 the definition's own
    // setting stays.
    if (uos->transfer_protocol_options_rtt_autocorrect != 0)
        def->rtt_autocorrect = 1;
    def->file_id = 1;
    def->peer_progress = 0;
    s->rtt_reverse_infer = uos->transfer_protocol_options_rtt_reverse_infer != 0;
    s->rtt_show_dist = uos->transfer_protocol_options_rtt_show_dist_on_congestion != 0;
    if (!s->rtt_reverse_infer)
        zv_log("Disabling reverse path congestion inference");
}

void copy_node_ids(vrel_session_t *s) {
    zv_uac_server_option_set_t *server = nullptr;
    // Without server options the identifiers already in the session are left as they are, and the
    // set-up does not fail for it.
    if (zv_get_server_option_set(&server) != 0 || server == nullptr)
        return;
    if (server->node_id != nullptr)
        zv_str_ncpy(s->node_id, server->node_id, sizeof(s->node_id));
    if (server->cluster_id != nullptr)
        zv_str_ncpy(s->cluster_id, server->cluster_id, sizeof(s->cluster_id));
}

/* Seeds the generator, makes the keys and their schedules; false when no key can be made. */
bool make_keys(vrel_session_t *s, const vrel_session_def_t *def) {
    // The last argument of RAND_add is an estimate of the entropy in bytes. The host name, the
    // UUID and the process id only add to the generator's state and are credited with little or
    // nothing. The UUID bytes must have been extracted before this point.
    if (def->remotehost != nullptr)
        RAND_add(def->remotehost, static_cast<int>(strlen(def->remotehost)), 1.0);
    RAND_add(s->uuid_bytes, sizeof(s->uuid_bytes), 0.0);
    pid_t pid = getpid();
    RAND_add(&pid, sizeof(pid), 0.5);
    if (create_security_keys(&s->security) != 0) {
        vrel_error(&s->error, VREL_E_SESSION_INTERNAL, "Session keys could not be made");
        return false;
    }
    // The schedules are built from the keys just made, so this must stay after the check above.
    build_security_key_schedules(&s->security);
    s->security.fips = vrel_fips_mode() ? VREL_FIPS_ON : VREL_FIPS_OFF;
    s->security.hmac = vrel_security_hmac_proposal();
    return true;
}

/* This end's virtual-link settings in the definition, from the trunk of the session's direction. */
void read_trunk_settings(vrel_session_t *s) {
    vrel_session_def_t *def = s->def;
    if (def == nullptr)
        return;
    // The trunk is looked up inside this option set, so the set is released only after the
    // settings have been copied out. When the read fails, the definition keeps its previous
    // virtual-link values.
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    vrel_vlink_endconf_t end{};
    if (vrel_session_read_local_vlink_conf(vrel_vlink_trunk_of(uos, def->direction),
                                           static_cast<uint8_t>(def->rates.policy), &end) == 0) {
        def->vl_enabled = end.enable;
        def->vl_trunk_id = static_cast<int16_t>(end.trunk_id);
        def->vl_capacity = end.capacity;
        def->vl_target_queue = end.target_queue;
        def->vl_min_queue = end.min_queue;
        def->vl_tightness_in = end.tightness_in;
        def->vl_tightness_out = end.tightness_out;
    }
    conf_uos_release(uos);
}

} // namespace

vrel_session_t *vrel_session_create(int ipv6) {
    auto *s = static_cast<vrel_session_t *>(vrel_mem_calloc(1, sizeof(vrel_session_t)));
    if (s == nullptr) {
        zv_err("failed to allocate memory for session.");
        return nullptr;
    }
    // On failure vrel_session_default_init has already called vrel_session_release, so only the
    // memory of the record is left to free here.
    if (vrel_session_default_init(s, ipv6) == nullptr) {
        vrel_mem_free(s);
        return nullptr;
    }
    return s;
}

vrel_session_t *vrel_session_default_init(vrel_session_t *s, int ipv6) {
    if (s == nullptr)
        return nullptr;
    /* The record comes zeroed; what follows are the values that are not 0. */
    s->open_marker = 0;
    vrel_session_state_set(s, VREL_SESSION_NEW);
    s->internal = 1;
    s->rates.policy = VREL_POLICY_UNSET;
    s->policy_cap = VREL_POLICY_UNSET;
    s->rates.target_rate = VREL_RATE_UNSET;
    s->rates.min_rate = VREL_RATE_UNSET;
    s->target_cap = VREL_RATE_UNSET;
    s->min_cap = VREL_RATE_UNSET;
    s->security.cipher = VREL_CIPHER_AES128;
    s->ipv6 = ipv6 ? 1 : 0;
    zv_getprepost(&s->prepost_path);
    s->ver_open = VREL_VERSION_OPEN_SESSION;
    s->ver_udp = VREL_VERSION_UDP_SESSION;
    s->ver_bwmeas = VREL_VERSION_BWMEAS;
    s->ver_data = VREL_VERSION_DATA_SESSION;
    s->batch_period = -1;
    proto_init(&s->blocknum);
    zv_file_init(&s->manifest_file);
    s->timer_level = VREL_TIMER_LEVEL_USER;
    s->peer_timer_level = VREL_TIMER_LEVEL_USER;
    // 0 is a valid descriptor, so the zeroed record is not enough. Both descriptors, and the wake
    // state below, must have their empty values before the first failure exit, because
    // vrel_session_release closes every descriptor that is not negative.
    s->udp_fd = -1;
    s->listen_fd = -1;
    s->rx_wake = VREL_DTHREAD_WAKE_INIT;
    s->feed = nullptr;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    s->csum_mode = uos != nullptr ? static_cast<uint8_t>(uos->file_checksum) : 0;
    conf_uos_release(uos);
    s->peer_csum_mode = 0xFF;
    s->peer_cipher_mask = 1;
    s->close_timeout = VREL_CLOSE_TIMEOUT_S;

    if (vrel_event_init(s, nullptr) != 0 || vrel_event_start(s) != 0) {
        zv_err("Internal error: failed to initialize event handler");
        vrel_session_release(s);
        return nullptr;
    }
    s->init_flags |= k_made_events;
    if (zv_mutex_init(&s->thread_mutex) != 0) {
        zv_err("Internal error: cannot create mtmux_mutex");
        vrel_session_release(s);
        return nullptr;
    }
    s->init_flags |= k_made_mutex;
    // The condition is bound to thread_mutex, which therefore has to exist first;
    // vrel_session_release destroys them in the opposite order.
    if (zv_cond_init(&s->thread_cond, &s->thread_mutex) != 0) {
        zv_err("Internal error: cannot create mtmux_cond");
        vrel_session_release(s);
        return nullptr;
    }
    s->init_flags |= k_made_cond;
    // The lock is recursive, so a thread that already holds it, for example while it runs the rate
    // negotiation, can call code that takes it again without blocking itself.
    if (zv_mutex_init_recursive(&s->rate_lock) != 0) {
        zv_err("Internal error: cannot create rate lock");
        vrel_session_release(s);
        return nullptr;
    }
    s->init_flags |= k_made_rate_lock;
    // The queue needs no bit in init_flags: vrel_session_release recognises it by its pointer.
    s->addpath_q = zv_concurrent_queue_create(vrel_mem_free, 0);
    if (s->addpath_q == nullptr) {
        zv_err("Internal error: cannot create addpath queue");
        vrel_session_release(s);
        return nullptr;
    }
    return s;
}

void vrel_session_role_init(vrel_session_t *s) {
    if (s == nullptr)
        return;
    // A session without a definition, or with a direction other than sending, counts as a
    // receiver. The result pointers set below point into this same record, so a byte copy of the
    // record would still refer to the original.
    bool sender = s->def != nullptr && s->def->direction == VREL_DIR_SEND;
    /* The event thread reads these while the session runs: written only when they change
       (the direction is settled by the open exchange; close sets them again). */
    auto set = [](auto &field, auto value) {
        if (field != value)
            field = value;
    };
    set(s->role, sender ? VREL_ROLE_SENDER : VREL_ROLE_RECEIVER);
    set(s->peer_role, sender ? VREL_ROLE_RECEIVER : VREL_ROLE_SENDER);
    set(s->own_result, sender ? &s->sender_result : &s->receiver_result);
    set(s->peer_result, sender ? &s->receiver_result : &s->sender_result);
}

const char *vrel_session_role_str(const vrel_session_t *s) {
    if (s == nullptr)
        return nullptr;
    // Server and client say which end this is, not which way the data goes; a server can be the
    // sender or the receiver, as vrel_session_role_init settles.
    return s->server ? "server" : "client";
}

const char *vrel_session_peer_role_str(const vrel_session_t *s) {
    if (s == nullptr)
        return nullptr;
    return s->server ? "client" : "server";
}

vrel_session_t *vrel_session_init(vrel_session_t *s, vrel_session_def_t *def, const char *uuid) {
    // Null comes back only for a null session. Every later failure is recorded in the session's
    // error and the session is still returned, so a caller must look at the error before it runs
    // the session. The session keeps the definition and cleans it up later.
    if (s == nullptr)
        return nullptr;
    /* 1. Identity. */
    vrel_session_state_set(s, VREL_SESSION_NEW);
    free(s->head.uuid);
    s->head.uuid = uuid != nullptr ? strdup(uuid) : nullptr;
    local_os_text(s->local_os);
    local_version_text(s->local_version);
    memset(s->uuid_bytes, 0, sizeof(s->uuid_bytes));
    if (uuid != nullptr)
        zv_uuid_extract_raw(uuid, s->uuid_bytes);
    // The id is the XOR of the first 8 characters of the UUID text, or of fewer if it is shorter.
    // For "00000001" seven times 0x30 leaves 0x30, and 0x30 ^ 0x31 gives 1. Both ends get the same
    // id from the same text, but one byte cannot tell all sessions apart. Without a UUID the id is
    // 0.
    uint8_t id = 0;
    for (size_t i = 0; uuid != nullptr && i < 8 && uuid[i] != '\0'; i++)
        id ^= static_cast<uint8_t>(uuid[i]);
    s->sess_id = id;
    s->internal = 1;
    // A definition left from an earlier set-up is cleaned up before it is replaced. The comparison
    // protects a caller that passes the same definition again, which would otherwise be used after
    // its clean-up.
    if (s->def != nullptr && s->def != def)
        vrel_session_def_cleanup(s->def);
    s->def = def;
    s->server = 0;

    /* 2, 3. Roles; the data-session layer hears of the new session. */
    vrel_session_role_init(s);
    // Sent after the roles are settled and before the checks below, so a session that fails in
    // those checks has been announced too.
    if (s->head.ds_flag)
        vrel_event_snd(s->events, VREL_EVENT_SESSION_INIT, s);

    /* 4. A configuration that failed at start-up fails every session. */
    if (g_vrel != nullptr && g_vrel->error.code != 0) {
        // The stored message is passed as an argument, not as the format, so a percent sign in it
        // is printed as it stands.
        vrel_error(&s->error, g_vrel->error.code, "%s", g_vrel->error.message);
        return s;
    }
    if (def == nullptr) {
        vrel_error(&s->error, VREL_E_SESSION_INTERNAL, "Session without definition");
        return s;
    }

    /* 5, 6. Rates, pipeline depth, retransmission limit. */
    s->rates = def->rates;
    // The session works on its own copy of the rates, which replaces the unset markers of the
    // defaults; the current rate starts at the target.
    s->current_rate = s->rates.target_rate;
    // The pipeline depth is overwritten whatever the definition asked for, while the
    // retransmission limit is only lowered to the maximum and a smaller value is kept.
    def->pipeline_depth = VREL_DEF_PIPELINE_DEPTH;
    if (def->max_rex > VREL_DEF_MAX_REX)
        def->max_rex = VREL_DEF_MAX_REX;

    // The option set is held until step 15, and each early return in between has to release it
    // first. What the session keeps from it is copied, so nothing points into it afterwards. It
    // may be null.
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    /* 7, 8. Session-initiation optimisation; the client's own pre/post script. */
    if (uos != nullptr && uos->transfer_protocol_options_sessini_optimization != 0)
        s->sessini_opt = static_cast<uint32_t>(uos->transfer_protocol_options_sessini_optimization);
    if (!s->server && def->prepost_cmd != nullptr) {
        // The path found by vrel_session_default_init is owned by the session and gives way to a
        // copy, since the definition frees its own string separately.
        free(s->prepost_path);
        s->prepost_path = strdup(def->prepost_cmd);
    }

    /* 9. Cipher. */
    int32_t code = cipher_code(def->cipher);
    s->security.cipher = code;
    if (code == 0) {
        conf_uos_release(uos);
        vrel_error(&s->error, VREL_E_FILE_ENCRYPTION, "Unknown encryption type: %d", def->cipher);
        return s;
    }

    /* 10. Closing flags and path-chunk bookkeeping. */
    std::atomic_ref<uint8_t>(s->closing).store(0);
    s->closing2 = 0;
    def->chunk_index = 0;
    def->sources_sent = 0;
    def->path_total = 0;

    /* 11. Configured exclusions. */
    if (uos != nullptr && !add_exclude_patterns(def, uos->file_exclude)) {
        conf_uos_release(uos);
        vrel_error(&s->error, VREL_E_MEMORY,
                   "Unable to allocate memory to store an exclude "
                   "pattern");
        return s;
    }

    /* 12. Ports. */
    s->local_port = def->udp_port;
    s->peer_port = def->udp_port;

    /* 13-15. Unset values from the user options. */
    if (uos != nullptr)
        apply_user_options(s, def, uos);
    else {
        // Without an option set apply_user_options does not run, so the two fields it resets
        // regardless of the options are reset here. Keep both places in step.
        def->file_id = 1;
        def->peer_progress = 0;
    }
    conf_uos_release(uos);

    /* 16. Trunk settings. */
    read_trunk_settings(s);
    // The definition holds the trunk id as a signed 16-bit value and the session as an unsigned
    // one. An id of 40000 is -25536 in the definition and becomes 40000 again here.
    s->trunk_id = static_cast<uint16_t>(def->vl_trunk_id);

    /* 17. The IPv6 flag follows a bind address. */
    if (def->local_ip_str != nullptr) {
        // This must come before the socket is created, which takes the address family from the
        // flag. An address that cannot be classified leaves the flag unchanged.
        int is6 = 0;
        if (zv_sock_ip6_or_ip4(def->local_ip_str, &is6) == 0) {
            if (is6 && !s->ipv6) {
                zv_dbg("ipv6 was not set but ipv6 addr passed");
                s->ipv6 = 1;
            } else if (!is6 && s->ipv6) {
                zv_dbg("ipv6 was set but ipv4 addr passed");
                s->ipv6 = 0;
            }
        }
    }

    /* 18, 19. The UDP socket and its timer level. */
    int err = 0;
    s->udp_fd =
        create_udp_socket(def->local_ip_str, s->local_port, s->ipv6, 1, s->server, def->direction,
                          def->max_sock_buf, def->min_sock_buf, &s->local_addr, &err);
    if (s->udp_fd < 0) {
        // An err still at 0 means that the call gave no particular reason, and the general socket
        // error is reported instead.
        int c = err != 0 ? err : VREL_E_SOCKET_CREATE;
        vrel_error(&s->error, c, "Error creating UDP socket: %s", vrel_errno2str(c));
        return s;
    }
    // The length follows the family found in local_addr, not the flag that was asked for.
    s->local_addr_len = s->local_addr.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                            : sizeof(struct sockaddr_in);
    s->listen_fd = -1;
    // User level is the starting value and remains when the call below writes no other.
    int level = VREL_TIMER_LEVEL_USER;
    zv_sock_t sock = s->udp_fd;
    zv_sock_timer_level(&sock, &level);
    s->timer_level = static_cast<uint32_t>(level);
    zv_dbg("detected timer level: %d", level);

    /* 20. Keys. */
    if (!make_keys(s, def))
        return s;

    /* 21, 22. Node identity, remote-delete context. */
    copy_node_ids(s);
    // A failure here is recorded like the others, but the keys and the socket stay in place until
    // the session is released.
    if (vrel_delete_ctx_init(&s->delete_ctx) != 0)
        vrel_error(&s->error, VREL_E_SESSION_INTERNAL, "Remote-delete context not available");
    return s;
}

void vrel_session_set_local_ident(vrel_session_t *s) {
    if (s == nullptr)
        return;
    local_os_text(s->local_os);
    local_version_text(s->local_version);
    copy_node_ids(s);
}

int vrel_session_run(vrel_session_t *s, int spawn) {
    if (s == nullptr || s->def == nullptr)
        return 0;
    // With spawn set, the result of the start function is returned. Otherwise the loop runs in the
    // caller's thread and 0 comes back when it has ended. 0 is also the answer for a missing
    // definition or another direction, so it does not prove that data was moved.
    switch (s->def->direction) {
    case VREL_DIR_RECV:
        if (spawn)
            return start_data_receiver(s);
        data_receiver(s);
        return 0;
    case VREL_DIR_SEND:
        if (spawn)
            return start_data_transmitter(s);
        data_transmitter(s);
        return 0;
    default:
        return 0;
    }
}

int vrel_session_stop(vrel_session_t *s) {
    if (s == nullptr || s->def == nullptr)
        return 0;
    // The direction selects the loop, as in vrel_session_run, so it must not change in between.
    // Once vrel_session_fini has cleared the definition this call does nothing, and the loop has
    // to be stopped before that.
    if (s->def->direction == VREL_DIR_RECV)
        return stop_data_receiver(s);
    if (s->def->direction == VREL_DIR_SEND)
        return stop_data_transmitter(s);
    return 0;
}

int vrel_session_join(vrel_session_t *s) {
    if (s == nullptr || s->def == nullptr)
        return 0;
    if (s->def->direction == VREL_DIR_RECV)
        return join_data_receiver(s);
    if (s->def->direction == VREL_DIR_SEND)
        return join_data_transmitter(s);
    return 0;
}

int vrel_session_is_running(vrel_session_t *s) {
    if (s == nullptr || s->def == nullptr)
        return 0;
    // Each direction has its own flag, read through vrel_flag_get because the data thread may
    // change it meanwhile.
    if (s->def->direction == VREL_DIR_RECV)
        return vrel_flag_get(&s->rx_running);
    if (s->def->direction == VREL_DIR_SEND)
        return vrel_flag_get(&s->tx_running);
    return 0;
}

void vrel_session_set_abort_hook(vrel_session_abort_hook_t hook) {
    g_abort_hook.store(hook);
}

void vrel_session_cancel_close(vrel_session_t *s) {
    // The field is a plain byte in the record; the atomic reference lets this store meet a read in
    // another thread without a data race.
    if (s != nullptr)
        std::atomic_ref<uint8_t>(s->close_cancel).store(1);
}

int vrel_session_shutdown(vrel_session_t *s, int reason, const char *text) {
    const char *t = text != nullptr ? text : "-";
    if (reason == VREL_ABORT_APP)
        zv_log("VREL session cancelled (%s)", t);
    else
        zv_log("VREL session shutdown (%s)", t);
    // The loop may have ended already and the close be waiting for the peer's word.
    if (reason == VREL_ABORT_APP)
        vrel_session_cancel_close(s);
    if (s == nullptr || s->def == nullptr)
        return 0;
    int dir = s->def->direction;
    // The hook is loaded once into a local, so a hook removed between the test and the call cannot
    // turn into a call through null. Without a hook only the log line and the cancelled close take
    // effect.
    vrel_session_abort_hook_t hook = g_abort_hook.load();
    if (hook == nullptr || (dir != VREL_DIR_SEND && dir != VREL_DIR_RECV))
        return 0;
    return hook(s, dir, reason);
}

void vrel_session_fini(vrel_session_t *s) {
    if (s == nullptr)
        return;
    // This frees what the record owns but not the record itself. Pointers are cleared as they are
    // freed, so a second call does not free them again.
    if (s->def != nullptr) {
        vrel_session_def_cleanup(s->def);
        s->def = nullptr;
    }
    auto *split = static_cast<authtoken_split_t *>(s->token_split);
    authtoken_stop_splitting_token(&split);
    s->token_split = nullptr;
    auto *dechunker = static_cast<authtoken_dechunker_t *>(s->token_dechunker);
    if (dechunker != nullptr)
        authtoken_stop_dechunking_token(&dechunker);
    s->token_dechunker = nullptr;
    free(s->head_token);
    s->head_token = nullptr;
    // Opened at accept for a session under a transfer token; nothing else closes it.
    auto *validator = static_cast<vrel_token_validator_t *>(s->token_validator);
    if (validator != nullptr)
        (void)vrel_close_token_validator(&validator);
    s->token_validator = nullptr;
    vrel_security_wipe(&s->security);
    free(s->subchunk_token);
    s->subchunk_token = nullptr;
    free(s->head.uuid);
    s->head.uuid = nullptr;
    char **texts[] = {&s->peer_os, &s->peer_version, &s->local_user, &s->prepost_path};
    // The loop goes over the addresses of the fields, not their values, so that each field can be
    // set to null after its text is freed.
    for (char **t : texts) {
        free(*t);
        *t = nullptr;
    }
    vrel_delete_ctx_fini(&s->delete_ctx);
    vrel_auth_fini(&s->auth);
    vrel_udp_session_fini(s);
    vrel_dthread_release(s);
    if (s->file_ids != nullptr) {
        zv_binary_tree_destroy(static_cast<zv_binary_tree_t *>(s->file_ids), nullptr);
        s->file_ids = nullptr;
    }
}

void vrel_session_release(vrel_session_t *s) {
    if (s == nullptr)
        return;
    // The data loop is stopped first because it may still use the queue, the locks and the
    // descriptors that are taken down below. The definition must still be present here, since the
    // stop is chosen by its direction.
    vrel_session_stop(s);
    if (s->events != nullptr || s->handler_slot != nullptr) {
        vrel_event_stop(s);
        vrel_event_fini(s);
    }
    if (s->addpath_q != nullptr) {
        zv_concurrent_queue_shutdown(s->addpath_q);
        zv_concurrent_queue_destroy(&s->addpath_q);
        s->addpath_q = nullptr;
    }
    if (s->init_flags & k_made_cond)
        zv_cond_destroy(&s->thread_cond);
    if (s->init_flags & k_made_mutex)
        zv_mutex_destroy(&s->thread_mutex);
    if (s->init_flags & k_made_rate_lock)
        zv_mutex_destroy(&s->rate_lock);
    // Clearing the bits here and setting the descriptors to -1 keeps a repeated call from
    // destroying a lock or closing a descriptor twice; that number may by then belong to another
    // open file.
    s->init_flags = 0;
    if (s->udp_fd >= 0)
        close(s->udp_fd);
    s->udp_fd = -1;
    if (s->listen_fd >= 0)
        close(s->listen_fd);
    s->listen_fd = -1;
    vrel_dthread_wake_close(&s->rx_wake);
}

int vrel_session_dispatch(vrel_session_t *s, const vrel_pdu_hdr_t *hdr, void *arg) {
    if (hdr == nullptr)
        return 0;
    // Missives are the only type handled here. Another type is logged and gives 0, the same as a
    // missing header, so 0 alone does not tell that a message was handled.
    if (hdr->type == VREL_PDU_MISSIVE)
        return vrel_delete_dispatch(s != nullptr ? &s->delete_ctx : nullptr, hdr, arg);
    zv_log("vrel_session_dispatch: Unexpected message type %d subtype %d", hdr->type, hdr->subtype);
    return 0;
}

int vrel_session_get_stats(const vrel_session_t *s, vrel_session_stats_t *dst) {
    if (s == nullptr || dst == nullptr)
        return EINVAL;
    vrel_session_stats_read(s, dst);
    return 0;
}

uint32_t vrel_session_get_blocksize(const vrel_session_t *s) {
    return s != nullptr ? s->block_size : 0;
}

int vrel_session_conf_filters(zv_binary_tree_t **tree, const vrel_session_t *s) {
    if (tree == nullptr)
        return EINVAL;
    const char *cookie = s != nullptr && s->def != nullptr ? s->def->cookie : nullptr;
    // Until the peer's address is known its family is 0 in the zeroed record, and null is passed
    // instead of an address without meaning.
    const zv_sock_addr_t *peer = nullptr;
    if (s != nullptr && (s->peer_addr.ss_family == AF_INET || s->peer_addr.ss_family == AF_INET6))
        peer = &s->peer_addr;
    return vrel_conf_session_filters(tree, cookie, peer);
}

int vrel_session_reload_conf(vrel_session_t *s) {
    if (s == nullptr)
        return EINVAL;
    const char *cookie = s->def != nullptr ? s->def->cookie : nullptr;
    const zv_sock_addr_t *peer = nullptr;
    if (s->peer_addr.ss_family == AF_INET || s->peer_addr.ss_family == AF_INET6)
        peer = &s->peer_addr;
    int receiving = s->def != nullptr && s->def->direction == VREL_DIR_RECV;
    int rc = vrel_conf_session_reload(cookie, peer, receiving);
    // When the reload fails the trunk settings are not read again and keep their earlier values.
    // After a success only a client refreshes them.
    if (rc != 0)
        return rc;
    if (!s->server)
        read_trunk_settings(s);
    return 0;
}

char **vrel_session_sources(const vrel_session_t *session, uint32_t *count) {
    char **paths = nullptr;
    uint32_t n = 0;
    // The session's own list goes before the definition's chunks. The array returned still belongs
    // to the session or its definition, and the caller must not free it.
    if (session != nullptr && session->src_paths != nullptr) {
        paths = session->src_paths;
        n = session->src_count;
    } else if (session != nullptr && session->def != nullptr) {
        const vrel_session_def_t *def = session->def;
        // The remainder turns the running index into a slot: index 0 and index
        // VREL_PATHCHUNK_SLOTS share slot 0.
        const vrel_pathchunk_t &chunk = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
        paths = chunk.paths;
        // A chunk without paths reports 0 whatever its count says, so a null result always comes
        // with a count of 0.
        n = paths != nullptr ? chunk.count : 0;
    }
    if (count != nullptr)
        *count = n;
    return paths;
}

/*
 * vrel_mgmt_prep.cpp - builders of the engine's outgoing management
 * messages.
 */
#include "vrel_mgmt_prep.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "authtoken_chunked.h"
#include "vrel.h"
#include "vrel_ds_session.h"
#include "vrel_error.h"
#include "vrel_mgmt.h"
#include "vrel_rateparams.h"
#include "vrel_session_def.h"
#include "vrel_svc_hooks.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_path.h"
#include "zv_sockaddr.h"
#include "zv_str.h"

namespace {

// ---- Filling slots -------------------------------------------------------------

void set(zv_mgmt_msg_t *msg, int field, const char *text) {
    if (text != nullptr && text[0] != '\0')
        zv_str_ncpy(msg->values[field], text, ZV_MGMT_VALUE_SIZE);
}

void setf(zv_mgmt_msg_t *msg, int field, const char *fmt, ...) ZV_PRINTF(3, 4);
void setf(zv_mgmt_msg_t *msg, int field, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t pos = 0;
    zv_str_vprintf_to(msg->values[field], ZV_MGMT_VALUE_SIZE, &pos, fmt, ap);
    va_end(ap);
}

void set_u64(zv_mgmt_msg_t *msg, int field, uint64_t v) {
    setf(msg, field, "%llu", (unsigned long long)v);
}

void set_u64_nz(zv_mgmt_msg_t *msg, int field, uint64_t v) {
    if (v != 0)
        set_u64(msg, field, v);
}

void set_yes(zv_mgmt_msg_t *msg, int field, bool yes) {
    set(msg, field, yes ? "Yes" : "No");
}

// ---- Text forms -------------------------------------------------------------------

const char *policy_name(unsigned policy) {
    switch (policy) {
    case VREL_POLICY_FIXED:
        return "Fixed";
    case VREL_POLICY_ADAPTIVE:
        return "Adaptive";
    case VREL_POLICY_TRICKLE:
        return "Trickle";
    case VREL_POLICY_UNSET:
        return "Unset";
    default:
        return "Unknown";
    }
}

const char *cipher_name(unsigned cipher) {
    static const char *const names[] = {"none", "aes-128", "aes-192", "aes-256"};
    return cipher < 4 ? names[cipher] : "unknown";
}

const char *resume_name(unsigned resume) {
    static const char *const names[] = {"policy_none", "policy_attrs", "policy_sparse_csum_old",
                                        "policy_full_csum", "policy_sparse_csum"};
    return resume < 5 ? names[resume] : "policy_none";
}

const char *manifest_name(unsigned manifest) {
    return manifest == VREL_MANIFEST_TEXT ? "manifest_text" : "manifest_none";
}

const char *overwrite_name(unsigned overwrite) {
    return overwrite == 0   ? "overwrite_allow"
           : overwrite == 1 ? "overwrite_deny"
                            : "overwrite_none";
}

const char *alg_name(unsigned alg) {
    static const char *const names[] = {"alg_none", "alg_delay", "alg_queue", "alg_alpha",
                                        "alg_air"};
    return alg < 5 ? names[alg] : "alg_none";
}

const char *direction_text(const vrel_session_def_t *def) {
    if (def == nullptr)
        return "Send";
    if (def->direction == VREL_DIR_RECV)
        return "Receive";
    if (def->direction == VREL_DIR_BWMEAS)
        return def->bwmeas_op == 2 ? "Receive" : "Send";
    return "Send";
}

const char *operation_text(const vrel_session_def_t *def) {
    return def != nullptr && def->direction == VREL_DIR_BWMEAS ? "BWMeasurement" : "Transfer";
}

uint64_t kbps(uint64_t bps) {
    return bps / 1000;
}

int direction_of(const vrel_session_t *s) {
    return s->def != nullptr ? s->def->direction : VREL_DIR_NONE;
}

const char *user_str_of(const vrel_session_t *s) {
    return s->def != nullptr ? s->def->user_str : nullptr;
}

// Bytes lost: block size x the receiver's count on a receiver, the count the
// receiver reported on a sender.
uint64_t loss_bytes(const vrel_session_t *s) {
    uint64_t lost = direction_of(s) == VREL_DIR_RECV ? vrel_stat_get(&s->stats.blocks_lost)
                                                     : vrel_stat_get(&s->stats.peer_blocks_lost);
    return lost * s->block_size;
}

// The rate text of SESSION: a percentage of the measured bandwidth for a
// measurement session that has one, else Kbps when set.
void set_session_rate(zv_mgmt_msg_t *msg, int field, const vrel_session_t *s, uint64_t bps,
                      uint32_t pct) {
    if (pct != 0 && s->def != nullptr && s->def->bwmeas_op != 0)
        setf(msg, field, "%u%%", pct);
    else if (bps != VREL_RATE_UNSET)
        set_u64(msg, field, kbps(bps));
}

void set_csum_type(zv_mgmt_msg_t *msg, int field, uint8_t type) {
    vrel_file_csum_t csum = {};
    csum.type = type;
    char name[VREL_CSUM_NAME_SIZE];
    file_csum_express(nullptr, name, &csum);
    set(msg, field, name);
}

void set_pre_bytes(zv_mgmt_msg_t *msg, const vrel_session_t *s) {
    if (vrel_stat_get32(&s->stats.pre_state) != 0)
        set_u64(msg, ZV_MGMT_ARG_PreTransferBytes, vrel_stat_get(&s->stats.pre_bytes));
    else
        set_u64(msg, ZV_MGMT_ARG_PartialPreTransferBytes, vrel_stat_get(&s->stats.pre_bytes));
}

// The chunked token of the session joined into one text, or nothing.
void set_chunked_token(zv_mgmt_msg_t *msg, const vrel_session_t *s) {
    const auto *split = static_cast<const authtoken_split_t *>(s->token_split);
    if (s->head_token == nullptr || split == nullptr)
        return;
    std::vector<std::string> pieces;
    std::vector<char> piece(ZV_MGMT_VALUE_SIZE);
    for (uint64_t i = 0; i < split->chunk_count; ++i) {
        if (authtoken_get_chunked_token_piece(split, i, nullptr, piece.data(), piece.size()) != 0)
            return;
        pieces.emplace_back(piece.data());
    }
    std::vector<const char *> list;
    for (const std::string &p : pieces)
        list.push_back(p.c_str());
    list.push_back(nullptr);
    char *out = msg->values[ZV_MGMT_ARG_Token];
    if (authtoken_unsplit_token(s->head_token, list.data(), out, ZV_MGMT_VALUE_SIZE, 0) != 0)
        out[0] = '\0';
}

// The TAB-joined source list of SESSION.
void set_sources(zv_mgmt_msg_t *msg, vrel_session_t *s) {
    char *list = msg->values[ZV_MGMT_ARG_Source];
    size_t used = 0;
    uint32_t count = vrel_svc_source_count(s);
    uint32_t step = s->def != nullptr && s->def->pair_list ? 2 : 1;
    std::vector<char> one(ZV_PATH_MAX * 2);
    for (uint32_t i = 0; i < count; i += step) {
        one[0] = '\0';
        if (vrel_svc_source_to(s, one.data(), one.size(), i, VREL_PATH_F_ROOT, nullptr) != 0)
            continue;
        // The list is TAB-separated: a TAB inside a source must not split it.
        zv_str_repchr(one.data(), '\t', ZV_MGMT_VALUE_LINE_BREAK);
        size_t len = strlen(one.data());
        size_t need = len + (used > 0 ? 1 : 0);
        if (used + need > VREL_MGMT_SOURCE_LIST_MAX) {
            zv_log("Management message source list too long, truncating");
            break;
        }
        if (used > 0)
            list[used++] = '\t';
        memcpy(list + used, one.data(), len);
        used += len;
        list[used] = '\0';
    }
}

// The peer's address is read through the session: UDP set-up may change it meanwhile.
void set_host(zv_mgmt_msg_t *msg, const vrel_session_t *s) {
    zv_sock_addr_t peer;
    vrel_session_get_peer_udp(s, &peer, nullptr);
    if (peer.ss_family == 0) {
        if (s->def != nullptr)
            set(msg, ZV_MGMT_ARG_Host, s->def->remotehost);
        return;
    }
    char text[64];
    if (zv_sock_get_ipaddrstr(&peer, text, sizeof(text)) == 0)
        set(msg, ZV_MGMT_ARG_Host, text);
}

void set_remote_address(zv_mgmt_msg_t *msg, const vrel_session_t *s) {
    const zv_sock_addr_t *addr = nullptr;
    zv_sock_addr_t peer;
    vrel_session_get_peer_udp(s, &peer, nullptr);
    if (s->def != nullptr && s->def->peer_addr.ss_family != 0)
        addr = &s->def->peer_addr;
    else if (peer.ss_family != 0)
        addr = &peer;
    char text[64];
    if (addr != nullptr && zv_sock_get_ipaddrstr(addr, text, sizeof(text)) == 0)
        set(msg, ZV_MGMT_ARG_RemoteAddress, text);
}

void set_docroot(zv_mgmt_msg_t *msg, vrel_session_t *s) {
    if (g_vrel == nullptr || g_vrel->docroot == nullptr || g_vrel->docroot[0] == '\0')
        return;
    int field = s->server ? ZV_MGMT_ARG_ServerDocroot : ZV_MGMT_ARG_ClientDocroot;
    const vrel_ds_session_t *ds = vrel_ds_session_of(s);
    if (ds != nullptr && ds->docroot_uri != nullptr) {
        char *slot = msg->values[field];
        if (vrel_svc_path_to(s, slot, "", ZV_MGMT_VALUE_SIZE, VREL_PATH_F_ROOT, 1, nullptr) != 0)
            slot[0] = '\0';
        return;
    }
    set(msg, field, g_vrel->docroot);
}

int finish(zv_mgmt_msg_t *msg, char *buf, int size, const char *failure) {
    int n = mgmt_format_msg(msg, buf, size);
    if (n < 0)
        zv_err("%s", failure);
    return n;
}

// ---- Fitting SESSION into its buffer ------------------------------------------------

// The optional free texts of SESSION that give way when the whole message does not fit:
// first the descriptive ones, then - only when those are all gone - the ones a
// management program may identify the session by. Within a tier the longest goes first
// (the first listed among equals).
const int kGiveWayFirst[] = {
    ZV_MGMT_ARG_Source,           ZV_MGMT_ARG_Destination,    ZV_MGMT_ARG_Token,
    ZV_MGMT_ARG_Cookie,           ZV_MGMT_ARG_ManifestPath,   ZV_MGMT_ARG_ManifestInprogress,
    ZV_MGMT_ARG_PartialFiles,     ZV_MGMT_ARG_PrepostCommand, ZV_MGMT_ARG_SourcePrefix,
    ZV_MGMT_ARG_SourceBase,       ZV_MGMT_ARG_ServerDocroot,  ZV_MGMT_ARG_ClientDocroot,
    ZV_MGMT_ARG_FallbackProtocol, ZV_MGMT_ARG_Tags,
};
const int kGiveWayLast[] = {
    ZV_MGMT_ARG_UserStr,        ZV_MGMT_ARG_User, ZV_MGMT_ARG_NodeUser, ZV_MGMT_ARG_ClientUser,
    ZV_MGMT_ARG_ServerHostname, ZV_MGMT_ARG_Host, ZV_MGMT_ARG_XferId,   ZV_MGMT_ARG_LocalIP,
};

// Room to format any message whole: every slot full, each byte repaired to 3, with its name.
constexpr size_t kWholeMessageMax = ZV_MGMT_NUM_ARGS * (3 * ZV_MGMT_VALUE_SIZE + 64) + 64;

template <size_t N> int longest_of(const zv_mgmt_msg_t *msg, const int (&fields)[N]) {
    int best = -1;
    size_t best_len = 0;
    for (int f : fields) {
        size_t len = strlen(msg->values[f]);
        if (len > best_len) {
            best = f;
            best_len = len;
        }
    }
    return best;
}

// Shortens |field| by at least |over| bytes: the source list by whole sources, the tags
// (JSON, which a cut would break) to nothing, any other text at a character boundary.
void give_way(zv_mgmt_msg_t *msg, int field, size_t over) {
    char *text = msg->values[field];
    size_t len = strlen(text);
    size_t keep = len > over ? len - over : 0;
    if (field == ZV_MGMT_ARG_Source) {
        zv_log("Management message source list too long, truncating");
        while (keep > 0 && text[keep] != '\t')
            keep--;
    } else {
        zv_log("Management message field %s too long, truncating", zv_mgmt_field2str(field));
        if (field == ZV_MGMT_ARG_Tags)
            keep = 0;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            keep--;
    }
    text[keep] = '\0';
}

// Formats SESSION into |buf|, cutting optional texts until it fits: a session start must
// reach the management program even when its definition holds long values.
int fit_session(zv_mgmt_msg_t *msg, char *buf, int size) {
    int n = mgmt_format_msg(msg, buf, size);
    if (n >= 0 || size <= 0)
        return n;
    std::vector<char> whole(kWholeMessageMax);
    for (;;) {
        int need = mgmt_format_msg(msg, whole.data(), static_cast<int>(whole.size()));
        if (need < 0)
            return -1;
        if (need < size)
            return mgmt_format_msg(msg, buf, size);
        int field = longest_of(msg, kGiveWayFirst);
        if (field < 0)
            field = longest_of(msg, kGiveWayLast);
        if (field < 0)
            return -1;
        give_way(msg, field, static_cast<size_t>(need - size + 1));
    }
}

} // namespace

int vrel_mgmt_file_id_text(char *out, size_t size, const unsigned char *id) {
    if (out == nullptr || size == 0 || id == nullptr)
        return 44;
    snprintf(out, size,
             "%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-"
             "%02x%02x%02x%02x",
             id[19], id[18], id[17], id[16], id[15], id[14], id[13], id[12], id[11], id[10], id[9],
             id[8], id[7], id[6], id[5], id[4], id[3], id[2], id[1], id[0]);
    return 44;
}

int prep_init_cmd(zv_mgmt_msg_t *msg, const vrel_session_def_t *def, const char *uuid, char *buf,
                  int size) {
    if (msg == nullptr || buf == nullptr)
        return -1;
    zv_mgmt_init_args(msg);
    msg->command = ZV_MGMT_CMD_INIT;
    const char *user_str = def != nullptr ? def->user_str : nullptr;
    if (zv_dbg_level() >= 2)
        zv_dbg("Prep init cmd uuid=%s user_str=%s", uuid != nullptr ? uuid : "",
               zv::log_bare(user_str).c_str());
    if (uuid != nullptr)
        setf(msg, ZV_MGMT_ARG_SessionId, "%.36s", uuid);
    set(msg, ZV_MGMT_ARG_Direction, direction_text(def));
    set(msg, ZV_MGMT_ARG_Operation, operation_text(def));
    if (def != nullptr) {
        set(msg, ZV_MGMT_ARG_UserStr, def->user_str);
        set(msg, ZV_MGMT_ARG_Cookie, def->cookie);
    }
    return finish(msg, buf, size, "VREL management: can't format SESSION message, exiting");
}

int prep_session_cmd(zv_mgmt_msg_t *msg, vrel_session_t *s, char *buf, int size) try {
    if (msg == nullptr || s == nullptr || buf == nullptr)
        return -1;
    if (!s->head.ds_flag)
        return 0;
    zv_mgmt_init_args(msg);
    msg->command = ZV_MGMT_CMD_SESSION;
    const vrel_session_def_t *def = s->def;
    if (zv_dbg_level() >= 2)
        zv_dbg("Prep session cmd id=%lu user_str=%s", (unsigned long)s->sess_id,
               zv::log_bare(user_str_of(s)).c_str());
    set_sources(msg, s);

    // One change's rates, policy and priority, whatever the application changes meanwhile.
    vrel_rate_params_t rates;
    vrel_session_rates_get(s, &rates);
    set_session_rate(msg, ZV_MGMT_ARG_Rate, s, rates.target_rate, rates.target_pct);
    set_session_rate(msg, ZV_MGMT_ARG_MinRate, s, rates.min_rate, rates.min_pct);
    set(msg, ZV_MGMT_ARG_SessionId, s->head.uuid);
    set_host(msg, s);
    set(msg, ZV_MGMT_ARG_Adaptive, policy_name(rates.policy));
    set(msg, ZV_MGMT_ARG_Direction, direction_text(def));
    set_yes(msg, ZV_MGMT_ARG_Remote, s->server != 0);
    set(msg, ZV_MGMT_ARG_Operation, operation_text(def));
    set_u64_nz(msg, ZV_MGMT_ARG_Priority, rates.priority);
    set_u64(msg, ZV_MGMT_ARG_RateCap, kbps(s->target_cap));
    set_u64(msg, ZV_MGMT_ARG_MinRateCap, kbps(s->min_cap));
    set(msg, ZV_MGMT_ARG_PolicyCap, policy_name(s->policy_cap));
    set_u64_nz(msg, ZV_MGMT_ARG_PriorityCap, s->priority_cap);
    set_yes(msg, ZV_MGMT_ARG_RateLock, s->rates.target_rate_lock != 0);
    set_yes(msg, ZV_MGMT_ARG_MinRateLock, s->rates.min_rate_lock != 0);
    set_yes(msg, ZV_MGMT_ARG_PolicyLock, s->rates.policy_lock != 0);
    set(msg, s->server ? ZV_MGMT_ARG_ServerNodeId : ZV_MGMT_ARG_ClientNodeId, s->node_id);
    set(msg, s->server ? ZV_MGMT_ARG_ClientNodeId : ZV_MGMT_ARG_ServerNodeId, s->peer_node_id);
    set(msg, s->server ? ZV_MGMT_ARG_ServerClusterId : ZV_MGMT_ARG_ClientClusterId, s->cluster_id);
    set(msg, s->server ? ZV_MGMT_ARG_ClientClusterId : ZV_MGMT_ARG_ServerClusterId,
        s->peer_cluster_id);
    set_csum_type(msg, ZV_MGMT_ARG_FileChecksumType, s->csum_mode);
    set_docroot(msg, s);
    if (!s->server) {
        const char *env_user = getenv("ZEVORA_NODEUSER");
        if (env_user != nullptr) {
            if (zv_dbg_level() >= 1)
                zv_dbg("mgmt using node user %s", env_user);
            set(msg, ZV_MGMT_ARG_ClientUser, env_user);
        } else if (def != nullptr) {
            set(msg, ZV_MGMT_ARG_ClientUser, def->client_user);
        }
    }
    set_remote_address(msg, s);
    if (s->server)
        set(msg, ZV_MGMT_ARG_ClientMacAddress, s->peer_mac);

    if (def != nullptr) {
        set(msg, ZV_MGMT_ARG_User,
            def->nodeuser != nullptr && def->nodeuser[0] != '\0' ? def->nodeuser : def->remoteuser);
        set_yes(msg, ZV_MGMT_ARG_Encryption, def->cipher != 0);
        set_u64(msg, ZV_MGMT_ARG_Port, def->udp_port);
        set(msg, ZV_MGMT_ARG_UserStr, def->user_str);
        if (def->token != nullptr && def->token[0] != '\0')
            set(msg, ZV_MGMT_ARG_Token, def->token);
        else
            set_chunked_token(msg, s);
        set(msg, ZV_MGMT_ARG_Cookie, def->cookie);
        if (def->dest != nullptr) {
            char *slot = msg->values[ZV_MGMT_ARG_Destination];
            if (vrel_svc_dest_to(s, slot, ZV_MGMT_VALUE_SIZE, VREL_PATH_F_ROOT, nullptr) != 0)
                slot[0] = '\0';
        }
        set(msg, ZV_MGMT_ARG_FallbackProtocol, def->fallback_protocol);
        set_u64_nz(msg, ZV_MGMT_ARG_RetryTimeout, def->retry_timeout);
        set(msg, ZV_MGMT_ARG_XferId, def->ax_id);
        set_u64_nz(msg, ZV_MGMT_ARG_XferRetry, def->ax_retry);
        set(msg, ZV_MGMT_ARG_Tags, def->metatags);
        set(msg, ZV_MGMT_ARG_ServerHostname, def->remotehost);
        set(msg, ZV_MGMT_ARG_NodeUser, def->nodeuser);
        set(msg, ZV_MGMT_ARG_SourcePrefix, def->source_prefix);
        set_u64(msg, ZV_MGMT_ARG_TCPPort, def->ssh_port);
        set(msg, ZV_MGMT_ARG_Cipher, cipher_name(def->cipher));
        set(msg, ZV_MGMT_ARG_ResumePolicy, resume_name(def->resume));
        set_u64(msg, ZV_MGMT_ARG_CreatePolicy, def->create_policy);
        set(msg, ZV_MGMT_ARG_ManifestPolicy, manifest_name(def->manifest));
        set_yes(msg, ZV_MGMT_ARG_Precalc, def->precalc == VREL_PRECALC_YES);
        set(msg, ZV_MGMT_ARG_OverwritePolicy, overwrite_name(def->overwrite));
        set_yes(msg, ZV_MGMT_ARG_RTTAutocorrect, def->rtt_autocorrect != 0);
        set_u64(msg, ZV_MGMT_ARG_TimePolicy, def->time_policy);
        set(msg, ZV_MGMT_ARG_ManifestPath, def->manifest_path);
        set(msg, ZV_MGMT_ARG_ManifestInprogress, def->manifest_suffix);
        set(msg, ZV_MGMT_ARG_PartialFiles, def->partial_suffix);
        set_yes(msg, ZV_MGMT_ARG_FilesEncrypt, def->files_encrypt != 0);
        set_yes(msg, ZV_MGMT_ARG_FilesDecrypt, def->files_decrypt != 0);
        set_u64(msg, ZV_MGMT_ARG_DatagramSize, def->dgram_size);
        set(msg, ZV_MGMT_ARG_PrepostCommand, def->prepost_cmd);
        set_u64(msg, ZV_MGMT_ARG_XoptFlags, def->xopt_flags);
        set_u64(msg, ZV_MGMT_ARG_VLinkVersion, def->vl_version);
        set_u64(msg, ZV_MGMT_ARG_PeerVLinkVersion, def->vl_peer_version);
        set_yes(msg, ZV_MGMT_ARG_VLinkLocalEnabled, s->vl_local_on != 0);
        if (s->vl_local_on) {
            setf(msg, ZV_MGMT_ARG_VLinkLocalId, "%d", def->vl_trunk_id);
            set_u64(msg, ZV_MGMT_ARG_VLinkLocalCL, def->vl_capacity);
        }
        set_yes(msg, ZV_MGMT_ARG_VLinkRemoteEnabled, s->vl_remote_on != 0);
        if (s->vl_remote_on) {
            setf(msg, ZV_MGMT_ARG_VLinkRemoteId, "%d", def->vl_remote_id);
            set_u64(msg, ZV_MGMT_ARG_VLRemoteCL, def->vl_remote_capacity);
        }
        setf(msg, ZV_MGMT_ARG_DSPipelineDepth, "%d", def->pipeline_depth);
        setf(msg, ZV_MGMT_ARG_PeerDSPipelineDepth, "%d", def->peer_pipeline_depth);
        set(msg, ZV_MGMT_ARG_LocalIP, def->local_ip_str);
        set(msg, ZV_MGMT_ARG_SourceBase, def->srcbase);
        set_u64(msg, ZV_MGMT_ARG_ReadBlockSize, def->read_block_size);
        set_u64(msg, ZV_MGMT_ARG_WriteBlockSize, def->write_block_size);
        set_u64(msg, ZV_MGMT_ARG_ClusterNumNodes, def->cluster_num_nodes);
        set_u64(msg, ZV_MGMT_ARG_ClusterNodeId, def->cluster_node_id);
        set_yes(msg, ZV_MGMT_ARG_MoveRange, def->range_set != 0);
        if (def->range_set) {
            set_u64(msg, ZV_MGMT_ARG_MoveRangeLow, def->range_first);
            set_u64(msg, ZV_MGMT_ARG_MoveRangeHigh, def->range_last);
        }
        set_yes(msg, ZV_MGMT_ARG_Keepalive, def->keepalive != 0);
        set_yes(msg, ZV_MGMT_ARG_TestLogin, def->test_login != 0);
        set_yes(msg, ZV_MGMT_ARG_UseProxy, def->use_proxy != 0);
        set(msg, ZV_MGMT_ARG_RateControlAlgorithm, alg_name(def->net_rc_alg));
    }
    int n = fit_session(msg, buf, size);
    if (n < 0)
        zv_err("VREL management: can't format SESSION message");
    return n;
} catch (...) {
    zv::exception_code(__func__);
    return -1;
}

int prep_stats(int command, zv_mgmt_msg_t *msg, vrel_session_t *s, const char *file_path,
               uint64_t size, uint64_t arg_index, const unsigned char *file_id, uint64_t written,
               uint64_t bytes_contiguous, uint64_t start_byte, uint64_t end_byte,
               const vrel_file_csum_t *file_checksum, int error_code, const char *error_text,
               char *buf, int buf_size) {
    if (msg == nullptr || s == nullptr || buf == nullptr)
        return -1;
    zv_mgmt_init_args(msg);
    msg->command = command;
    const bool stats = command == ZV_MGMT_CMD_STATS;
    const bool stop = command == ZV_MGMT_CMD_STOP;
    const bool fileerror = command == ZV_MGMT_CMD_FILEERROR;

    char *file = msg->values[ZV_MGMT_ARG_File];
    if (vrel_svc_path_to(s, file, file_path != nullptr ? file_path : "", ZV_MGMT_VALUE_SIZE,
                         VREL_PATH_F_ROOT, 1, nullptr) != 0 &&
        file[0] == '\0')
        set(msg, ZV_MGMT_ARG_File, file_path);
    set_u64(msg, ZV_MGMT_ARG_Size, size);
    set_u64_nz(msg, ZV_MGMT_ARG_Written, written);
    if (stats)
        set_u64_nz(msg, ZV_MGMT_ARG_Bytescont, bytes_contiguous);
    set_u64(msg, ZV_MGMT_ARG_Loss, loss_bytes(s));
    if (fileerror) {
        int code = mgmt_vrelerr2mgmterr(error_code);
        set_u64(msg, ZV_MGMT_ARG_Code, (uint64_t)code);
        if (code != 0)
            set(msg, ZV_MGMT_ARG_Description,
                error_text != nullptr && error_text[0] != '\0' ? error_text
                                                               : vrel_errno2str(error_code));
    }
    set_u64(msg, ZV_MGMT_ARG_Elapsedusec, vrel_stat_get(&s->stats.elapsed_usec));
    set(msg, ZV_MGMT_ARG_SessionId, s->head.uuid);
    set(msg, ZV_MGMT_ARG_UserStr, user_str_of(s));
    if (stats || stop) {
        set_u64_nz(msg, ZV_MGMT_ARG_StartByte, start_byte);
        set_u64_nz(msg, ZV_MGMT_ARG_EndByte, end_byte);
    }
    set_u64(msg, ZV_MGMT_ARG_TransferBytes, vrel_stat_get(&s->stats.xfer_bytes));
    set_u64(msg, ZV_MGMT_ARG_FileBytes, vrel_stat_get(&s->stats.file_bytes));
    const float delay = vrel_stat_getf(&s->stats.delay_ms);
    set_u64(msg, ZV_MGMT_ARG_Delay, (uint64_t)(delay > 0 ? delay : 0));
    if (stats && s->def != nullptr && s->def->precalc_progress)
        set_pre_bytes(msg, s);
    if (arg_index != 0 && file_id != nullptr) {
        set_u64(msg, ZV_MGMT_ARG_VrelFileArgIndex, arg_index);
        vrel_mgmt_file_id_text(msg->values[ZV_MGMT_ARG_VrelFileID], ZV_MGMT_VALUE_SIZE, file_id);
    }
    if (stop && file_checksum != nullptr) {
        char name[VREL_CSUM_NAME_SIZE];
        char digest[VREL_CSUM_TEXT_SIZE];
        file_csum_express(digest, name, file_checksum);
        if (name[0] != '\0' && digest[0] != '\0') {
            set(msg, ZV_MGMT_ARG_FileChecksum, digest);
            set(msg, ZV_MGMT_ARG_FileChecksumType, name);
        }
    }
    return finish(msg, buf, buf_size, "VREL management: can't format STATS message");
}

int prep_done_cmd(int command, zv_mgmt_msg_t *msg, vrel_session_t *s, char *buf, int size) {
    if (msg == nullptr || s == nullptr || buf == nullptr)
        return -1;
    zv_mgmt_init_args(msg);
    msg->command = command;
    const vrel_session_def_t *def = s->def;
    if (zv_dbg_level() >= 2)
        zv_dbg("Prep done cmd id=%lu user_str=%s", (unsigned long)s->sess_id,
               zv::log_bare(user_str_of(s)).c_str());

    uint64_t sent = s->sender_result.total_blocks;
    uint64_t rcvd = s->receiver_result.total_blocks;
    if (sent != 0 && rcvd != 0 && sent > rcvd)
        set_u64(msg, ZV_MGMT_ARG_Loss, (sent - rcvd) * s->block_size);
    else
        set_u64(msg, ZV_MGMT_ARG_Loss, loss_bytes(s));
    if (command == ZV_MGMT_CMD_ERROR) {
        int code = s->error.code;
        set_u64(msg, ZV_MGMT_ARG_Code,
                (uint64_t)(code != 0 ? mgmt_vrelerr2mgmterr(code) : ZV_MGMT_ERR_FILES_FAILED));
        if (s->error.message[0] != '\0')
            set(msg, ZV_MGMT_ARG_Description, s->error.message);
        else if (code != 0)
            set(msg, ZV_MGMT_ARG_Description, vrel_errno2str(code));
        else
            set(msg, ZV_MGMT_ARG_Description, zv_mgmt_err2str(ZV_MGMT_ERR_FILES_FAILED));
    }
    set_u64_nz(msg, ZV_MGMT_ARG_Elapsedusec, vrel_stat_get(&s->stats.elapsed_usec));
    set_u64_nz(msg, ZV_MGMT_ARG_TransferBytes, vrel_stat_get(&s->stats.xfer_bytes));
    set_u64_nz(msg, ZV_MGMT_ARG_FileBytes, vrel_stat_get(&s->stats.file_bytes));
    set(msg, ZV_MGMT_ARG_SessionId, s->head.uuid);
    set(msg, ZV_MGMT_ARG_UserStr, user_str_of(s));
    if (direction_of(s) == VREL_DIR_SEND && def != nullptr && def->precalc == VREL_PRECALC_YES &&
        def->precalc_progress)
        set_pre_bytes(msg, s);
    if (s->manifest_buf != nullptr)
        set(msg, ZV_MGMT_ARG_ManifestFile, s->manifest_buf);
    // The sender's counters: this end's on a sender, the peer's (from the
    // close exchange) on a receiver - both live in the sender's result.
    const uint32_t *counts = s->sender_result.ds_stats.counts;
    for (int i = 0; i < 15; ++i)
        set_u64_nz(msg, ZV_MGMT_ARG_ArgScansAttempted + i, counts[i]);
    return finish(msg, buf, size, "VREL management: can't format DONE message");
}

namespace {

/* |rates|: one copy of the session's rates (vrel_session_rates_get). */
void set_rate_fields(zv_mgmt_msg_t *msg, const vrel_session_t *s, const vrel_rate_params_t &rates) {
    if (rates.target_rate != VREL_RATE_UNSET)
        set_u64(msg, ZV_MGMT_ARG_Rate, kbps(rates.target_rate));
    if (rates.min_rate != VREL_RATE_UNSET)
        set_u64(msg, ZV_MGMT_ARG_MinRate, kbps(rates.min_rate));
    set(msg, ZV_MGMT_ARG_SessionId, s->head.uuid);
    set(msg, ZV_MGMT_ARG_Adaptive, policy_name(rates.policy));
    set(msg, ZV_MGMT_ARG_UserStr, user_str_of(s));
}

} // namespace

int prep_notif_cmd(zv_mgmt_msg_t *msg, vrel_session_t *s, char *buf, int size) {
    if (msg == nullptr || s == nullptr || buf == nullptr)
        return -1;
    zv_mgmt_init_args(msg);
    msg->command = ZV_MGMT_CMD_NOTIFICATION;
    vrel_rate_params_t rates;
    vrel_session_rates_get(s, &rates);
    set_rate_fields(msg, s, rates);
    set_u64_nz(msg, ZV_MGMT_ARG_BWMeasurement, kbps(s->bw_bottleneck));
    if (s->bw_status != 0)
        set(msg, ZV_MGMT_ARG_BWInfo, "1");
    set_u64(msg, ZV_MGMT_ARG_PMTU, s->pmtu);
    set_u64_nz(msg, ZV_MGMT_ARG_Priority, rates.priority);
    return finish(msg, buf, size, "VREL management: can't format NOTIFICATION message");
}

int prep_notif_precalc_cmd(zv_mgmt_msg_t *msg, vrel_session_t *s, char *buf, int size) {
    if (msg == nullptr || s == nullptr || buf == nullptr)
        return -1;
    zv_mgmt_init_args(msg);
    msg->command = ZV_MGMT_CMD_NOTIFICATION;
    vrel_rate_params_t rates;
    vrel_session_rates_get(s, &rates);
    set_rate_fields(msg, s, rates);
    if (s->def != nullptr && s->def->precalc == VREL_PRECALC_YES) {
        set_u64_nz(msg, ZV_MGMT_ARG_PreTransferFiles, vrel_stat_get(&s->stats.pre_files));
        set_u64_nz(msg, ZV_MGMT_ARG_PreTransferDirs, vrel_stat_get(&s->stats.pre_dirs));
        set_u64_nz(msg, ZV_MGMT_ARG_PreTransferSpecial, vrel_stat_get(&s->stats.pre_special));
        set_u64_nz(msg, ZV_MGMT_ARG_PreTransferFailed, vrel_stat_get(&s->stats.pre_failed));
        set_u64_nz(msg, ZV_MGMT_ARG_PreTransferBytes, vrel_stat_get(&s->stats.pre_bytes));
        set_u64_nz(msg, ZV_MGMT_ARG_PreTransferExcluded, vrel_stat_get(&s->stats.pre_excluded));
    }
    return finish(msg, buf, size, "VREL management: can't format NOTIFICATION message");
}

/*
 * vrel_negotiate.cpp - UDP set-up, bandwidth measurement and negotiation of
 * the data phase.
 */
#include "vrel_negotiate.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "vrel_bwmeas.h"
#include "vrel_bwsched.h"
#include "vrel_conf.h"
#include "vrel_event.h"
#include "vrel_manifest.h"
#include "vrel_mem.h"
#include "vrel_mtu.h"
#include "vrel_pace.h"
#include "vrel_pmtu.h"
#include "vrel_rate.h"
#include "vrel_rate_registry.h"
#include "vrel_rateparams.h"
#include "vrel_rex.h"
#include "vrel_session_def.h"
#include "vrel_vlink.h"
#include "vrel_vlink_session.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_sockaddr.h"

namespace {

// Brings a session from UDP set-up to the start of its data phase. UDP set-up probes the path and
// fixes the block and datagram sizes; negotiation, which needs the session in the connected state,
// then settles the bottleneck bandwidth, derives the starting rate from it and prepares the
// receiving or sending role. The role functions return nothing: they record a failure in the
// session's error and set the ready state only as their last step. The optional hooks are
// process-wide and are published through this atomic pointer.
std::atomic<const vrel_negotiate_ops_t *> g_ops{nullptr};
vrel_negotiate_ops_t g_ops_store;

using ull = unsigned long long;

vrel_rate_module_params_t module_params(const vrel_session_t *s) {
    vrel_rate_module_params_t p{};
    p.policy = s->rates.policy;
    p.priority = s->rates.priority;
    p.aggressiveness = s->rates.aggressiveness;
    p.tcp_friendly = s->rates.tcp_friendly ? 1 : 0;
    p.target_rate = s->rates.target_rate;
    p.min_rate = s->rates.min_rate;
    // Without a measured or preset bottleneck the estimate starts at the target rate, so a failed
    // measurement that was reset to 0 ends up here too.
    p.r_est = s->bw_bottleneck != 0 ? s->bw_bottleneck : s->rates.target_rate;
    return p;
}

/* Adds |module| to the session's set and initialises it; false with error 95 when the set is full.
 */
bool add_module(vrel_session_t *s, vrel_rate_module_t *module) {
    if (vrel_add_rate_module(s->rate_modules, module) != 0) {
        // The set did not take the module, so it is cleaned up here. Callers must drop their
        // pointer when this function returns false.
        vrel_rate_module_cleanup(module);
        vrel_error_noclobber(&s->error, VREL_E_TOO_MANY_RATE_MODULES, nullptr);
        return false;
    }
    vrel_rate_module_init(module);
    return true;
}

/* One VLINK module for |link|, enabled by its flag. */
bool add_vlink_module(vrel_session_t *s, vrel_vlink_t *link, uint8_t on,
                      const vrel_rate_module_params_t &params, const char *which) {
    // A session without this link is normal and counts as success.
    if (link == nullptr)
        return true;
    // A link whose flag is off still gets a module, created with the flag at 0, so the set holds
    // one module for each link present.
    vrel_rate_module_t *m = vrel_create_rate_module(VREL_RM_TYPE_VLINK, 0, on, &s->rtt, nullptr,
                                                    &link->rc, &params, &s->start_time);
    if (m == nullptr) {
        zv_err("failed to create %s VLINK rate module", which);
        vrel_error_noclobber(&s->error, VREL_E_MEMORY, nullptr);
        return false;
    }
    if (!add_module(s, m))
        return false;
    // The link learns of its module only once that module is in the set and initialised, and the
    // pointer is written under the link's lock.
    zv::mutex_guard g(&link->lock);
    link->rate_module = m;
    return true;
}

/* The receiver's part of negotiation. */
void negotiate_receiver(vrel_session_t *s) {
    vrel_session_def_t *def = s->def;
    zv_dbg("I am sink");
    // The options are copied into locals so the set can be released at once, before any of the
    // early returns below. Without a set the values are 0.
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    uint32_t table = uos != nullptr ? uos->transfer_protocol_options_rex_table_size : 0;
    uint32_t timer = uos != nullptr ? uos->transfer_protocol_options_rex_timer_size : 0;
    uint32_t histlen = uos != nullptr ? uos->transfer_protocol_options_rtt_histlen : 0;
    double varidx = uos != nullptr ? uos->transfer_protocol_options_rtt_variation_index : 0.0;
    conf_uos_release(uos);

    s->rex = static_cast<rex_t *>(vrel_mem_calloc(1, sizeof(rex_t)));
    // A failed allocation and a failed rex_init share one path, as vrel_mem_free ignores NULL. The
    // pointer is cleared so that nothing later finds a half-built table.
    if (s->rex == nullptr || rex_init(s->rex, table, timer, nullptr, nullptr) != 0) {
        vrel_mem_free(s->rex);
        s->rex = nullptr;
        zv_err("REX init failure");
        vrel_error_noclobber(&s->error, VREL_E_MEMORY, "REX init failure (insufficient memory)");
        return;
    }
    // The same base round-trip time seeds all three estimators. Each is seeded after its own
    // initialisation: the two inside rex after rex_init, the session's after rtt_init.
    rtt_update_brtt(&s->rex->rex_rtt, s->brtt);
    rtt_update_brtt(&s->rex->ooo_rtt, s->brtt);
    rtt_init(&s->rtt, RTT_MODE_RATE);
    rtt_update_brtt(&s->rtt, s->brtt);

    // The set must exist before the first add_module call, which adds to it without checking.
    s->rate_modules = vrel_rate_module_set_create();
    if (s->rate_modules == nullptr) {
        vrel_error_noclobber(&s->error, VREL_E_MEMORY, nullptr);
        return;
    }
    vrel_rate_module_params_t params = module_params(s);
    zv_dbg("setting r_est to %llu", static_cast<ull>(params.r_est));
    /* The "air" algorithm has no module of its own. */
    if (def->net_rc_alg != VREL_RM_ALG_AIR) {
        // With the fixed policy the module is still created, but with its enable argument at 0.
        // For the "air" algorithm net_module is left as it was.
        vrel_rate_module_t *net = vrel_create_rate_module(
            VREL_RM_TYPE_NET, def->net_rc_alg, s->rates.policy != VREL_POLICY_FIXED, &s->rtt,
            &s->rate_stats, nullptr, &params, &s->start_time);
        if (net == nullptr) {
            zv_err("failed to create NET rate module");
            vrel_error_noclobber(&s->error, VREL_E_MEMORY, nullptr);
            return;
        }
        if (!add_module(s, net))
            return;
        s->net_module = net;
        zv_dbg("NET rc module created: type %d", VREL_RM_TYPE_NET);
    }
    // The remote link is not tried once the local one has failed. Modules added before a failure
    // stay in the session's set.
    if (!add_vlink_module(s, s->vl_local, s->vl_local_on, params, "Local") ||
        !add_vlink_module(s, s->vl_remote, s->vl_remote_on, params, "Remote"))
        return;
    if (def->rtt_autocorrect) {
        // The history length and variation index come from the options read at the top, so both
        // are 0 when there was no option set.
        s->brtt_ac = vrel_brtt_autocorrect_create(histlen, varidx, s->brtt);
        if (s->brtt_ac == nullptr) {
            vrel_error_noclobber(&s->error, VREL_E_MEMORY, nullptr);
            return;
        }
    }
    session_dump(s);
    // Last on purpose: every earlier return has recorded an error and leaves the state unchanged,
    // so a ready session has all its receiver parts.
    vrel_session_state_set(s, VREL_SESSION_READY);
}

/* The sender's part of negotiation. */
void negotiate_sender(vrel_session_t *s) {
    zv_dbg("I am source");
    // A calculated rate that is already set is kept; only 0 is replaced, by the starting rate that
    // negotiation stored just before calling this function.
    if (vrel_rate_calc_get(s) == 0)
        vrel_rate_calc_set(s, s->current_rate);
    init_ipd(s);
    calculate_ipd(s);
    // The batch size and period are copies of the fields worked out by calculate_ipd, so they must
    // be taken after it.
    s->batch_size = s->ipd_pkn;
    s->batch_period = static_cast<int32_t>(s->ipd_target);
    zv_dbg("init batch_size %u batch_period %u(us)", s->batch_size,
           static_cast<unsigned>(s->batch_period));
    // The pointer is loaded once and then tested and used through the local, so a hook removal
    // between the test and the call cannot turn it into NULL.
    const vrel_negotiate_ops_t *ops = g_ops.load();
    if (ops != nullptr && ops->calc_rdbuf != nullptr)
        ops->calc_rdbuf(s);
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    int no_skew = uos != nullptr && uos->transfer_protocol_options_rtt_estimate_skew;
    conf_uos_release(uos);
    r_ott_fini(&s->ott);
    r_ott_init(&s->ott, no_skew);
    rtt_init(&s->rtt, RTT_MODE_RATE);
    rtt_update_brtt(&s->rtt, s->brtt);
    session_dump(s);
    vrel_session_state_set(s, VREL_SESSION_READY);
}

void addr_text(const zv_sock_addr_t *a, char *buf, size_t size) {
    // The buffer holds printable text even when the address cannot be converted; the IPv4 form is
    // used for IPv6 sessions as well.
    if (zv_sock_get_ipaddrstr(a, buf, size) != 0)
        snprintf(buf, size, "0.0.0.0");
}

} // namespace

void vrel_negotiate_set_ops(const vrel_negotiate_ops_t *ops) {
    if (ops == nullptr) {
        g_ops.store(nullptr);
        return;
    }
    // The pointer is cleared before the copy, so a session that loads it meanwhile finds no hooks
    // rather than a half-written table. One that loaded it earlier still reads the store, so
    // install hooks while no session is negotiating. The caller's table is copied and need not
    // outlive the call.
    g_ops.store(nullptr);
    g_ops_store = *ops;
    g_ops.store(&g_ops_store);
}

uint32_t vrel_session_block_size(uint32_t dgram, int ipv6, int cipher, uint32_t xopt,
                                 uint32_t *block, uint32_t *out_dgram) {
    // The any-blocksize bit overrides both at-rest bits. Example: 1492 over IPv4 without a cipher
    // has a payload of 1452; the encrypt bit alone makes the block 1408, and adding the
    // any-blocksize bit brings it back to 1452.
    int at_rest =
        !(xopt & VREL_XOPT_ANY_BLOCKSIZE) && (xopt & (VREL_XOPT_ENCRYPT | VREL_XOPT_DECRYPT));
    return vrel_mtu_block_size(dgram, ipv6, cipher, at_rest, block, out_dgram);
}

int vrel_detail::_vrel_session_udp_setup(vrel_session_t *s) {
    // A different UDP protocol version is refused before the state changes, and no error is
    // recorded here.
    if (s == nullptr || s->def == nullptr || s->ver_udp != VREL_VERSION_UDP_SESSION)
        return -1;
    vrel_session_def_t *def = s->def;
    vrel_session_state_set(s, VREL_SESSION_UDP_SETUP);
    // The sending side probes, and so does a side whose bwmeas_op is 1 whatever its direction;
    // otherwise this end answers as the receiver.
    bool prober = def->direction == VREL_DIR_SEND || def->bwmeas_op == 1;
    int rc = prober ? start_pmtu_brtt_probing(s) : start_pmtu_brtt_recv(s);
    if (rc < 0) {
        zv_err("UDP session initiation error (%s): errcode=%d errstr=[%s]",
               prober ? "start_pmtu_brtt_probing" : "start_pmtu_brtt_recv", s->error.code,
               s->error.message);
        return -1;
    }
    // A size in the definition wins over the probed path MTU, and the 1492 fallback applies only
    // when both are 0.
    uint32_t dgram = def->dgram_size != 0 ? def->dgram_size : s->pmtu;
    if (dgram == 0) {
        dgram = VREL_FALLBACK_DGRAM_SIZE;
        zv_err("fall back to default datagram size of %dB", static_cast<int>(dgram));
    }
    vrel_session_block_size(dgram, s->ipv6, def->cipher != 0, def->xopt_flags, &s->block_size,
                            &s->dgram_size);
    // max_rex times 6 must fit in one block. With a block of 1408, a max_rex of 300 needs 1800 and
    // is cut to 234. The product is taken in 64 bits so a large max_rex cannot wrap past the test,
    // and the cap is stored in the definition.
    if (static_cast<uint64_t>(def->max_rex) * 6 > s->block_size) {
        def->max_rex = s->block_size / 6;
        zv_dbg("cap max rex number to %u", def->max_rex);
    }
    return 0;
}

int vrel_session_start_bwmeas(vrel_session_t *s, int *err) {
    if (s == nullptr || s->def == nullptr)
        return -1;
    // A context from an earlier measurement is released first. The new one stays with the session
    // after this function returns, on success and on failure.
    vrel_mem_free(s->bwmeas);
    s->bwmeas = static_cast<vrel_bwmeas_t *>(vrel_mem_calloc(1, sizeof(vrel_bwmeas_t)));
    if (s->bwmeas == nullptr) {
        if (err != nullptr)
            *err = VREL_E_MEMORY;
        return -1;
    }
    vrel_session_def_t *def = s->def;
    vrel_session_state_set(s, VREL_SESSION_BWMEAS);
    vrel_bwmeas_t *ctx = s->bwmeas;
    ctx->sid = s->sess_id;
    // The path MTU comes from UDP set-up, which therefore has to run before a measurement.
    ctx->mtu = s->pmtu;
    ctx->timer_level = static_cast<int32_t>(s->timer_level);
    ctx->pairs = def->bw_obs_len;
    ctx->probe_size = def->bw_probe_size;
    ctx->rate_kbps = def->bw_probe_rate;
    ctx->timeout = VREL_BWMEAS_TIMEOUT;
    ctx->udp_sock = s->udp_fd;
    ctx->feed = s->feed;
    ctx->start = s->start_time;
    // This is a pointer into the session, not a copy, so the session must outlive the context's
    // use.
    ctx->security = &s->security;
    ctx->peer = s->peer_addr;
    char local[ZV_SOCK_IPADDRSTR_LEN], peer[ZV_SOCK_IPADDRSTR_LEN];
    addr_text(&s->local_addr, local, sizeof(local));
    addr_text(&s->peer_addr, peer, sizeof(peer));
    bool quiet = g_vrel != nullptr && g_vrel->quiet;
    vrel_bwmeas_op_t state{};
    state.op = VREL_BWMEAS_OP;
    vrel_bwmeas_result_t result{};
    int rc;
    if (def->bwmeas_op == VREL_BWMEAS_ROLE_MEASURE) {
        // The measuring end receives the probes, so the peer is named as the origin. Only a client
        // that is not quiet prints to stderr; the log line is written in either case.
        if (!s->server && !quiet)
            fprintf(stderr, "Measuring bottleneck bandwidth from %s to %s\n", peer, local);
        zv_log("Measuring bottleneck bandwidth from %s to %s", peer, local);
        rc = start_bwmeas_recv(ctx, &state, &result);
    } else if (def->bwmeas_op == VREL_BWMEAS_ROLE_PROBE) {
        if (!s->server && !quiet)
            fprintf(stderr, "Measuring bottleneck bandwidth from %s to %s\n", local, peer);
        zv_log("Measuring bottleneck bandwidth from %s to %s", local, peer);
        rc = start_bwmeas_probing(ctx, &state, &result);
    } else {
        // With neither role nothing is measured and the bandwidth fields keep their values, though
        // the state has already moved to measurement.
        return 0;
    }
    // Either the call or its result can report the failure. The result's own code is preferred for
    // *err, and the return value is non-zero in both cases: rc 0 with code 5 gives *err 5 and
    // returns -1.
    if (rc != 0 || result.code != 0) {
        if (err != nullptr)
            *err = result.code != 0 ? static_cast<int>(result.code) : VREL_E_BWMEAS;
        return rc != 0 ? rc : -1;
    }
    s->bw_bottleneck = result.bw;
    s->bw_status = result.coalescing;
    return 0;
}

void vrel_session_settle_partial_suffix(vrel_session_def_t *def) {
    if (def == nullptr || (def->direction != VREL_DIR_SEND && def->direction != VREL_DIR_RECV))
        return;
    // Two or more cluster nodes drop the suffix even when the definition names one.
    if (def->cluster_num_nodes >= 2) {
        // The suffix is handled with free and strdup rather than the engine's memory hooks, so
        // whoever sets it must allocate it with malloc or strdup.
        free(def->partial_suffix);
        def->partial_suffix = nullptr;
        def->partial_suffix_len = 0;
        zv_log("partial file will not be created for parallel transfer");
        return;
    }
    // A non-empty suffix in the definition takes precedence over the configured one.
    if (def->partial_suffix != nullptr && def->partial_suffix[0] != '\0')
        return;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    if (uos != nullptr && uos->partial_file_suffix != nullptr &&
        uos->partial_file_suffix[0] != '\0') {
        // A copy is needed because the option set is released below. If it fails, the old value
        // stays; the stored length leaves out the terminator, so ".part" counts 5.
        char *copy = strdup(uos->partial_file_suffix);
        if (copy != nullptr) {
            free(def->partial_suffix);
            def->partial_suffix = copy;
            def->partial_suffix_len = static_cast<uint32_t>(strlen(copy));
        }
    }
    conf_uos_release(uos);
}

int vrel_detail::_vrel_session_negotiate(vrel_session_t *s) {
    if (s == nullptr || s->def == nullptr)
        return -1;
    vrel_session_def_t *def = s->def;
    zv_dbg("vrel_session_start vrel flags 0x%x xopt_flags 0x%x",
           g_vrel != nullptr ? g_vrel->flags : 0u, g_vrel != nullptr ? g_vrel->xopts : 0u);
    // A session that already holds an error or is not connected is turned away with nothing
    // changed.
    if (s->error.code != 0 || vrel_session_state_get(s) != VREL_SESSION_CONNECTED)
        return -1;
    zv_log("datagram size %uB, block size %uB, path MTU %uB", s->dgram_size, s->block_size,
           s->pmtu);

    /* 3. Manifest and partial-file suffix. */
    if (def->direction == VREL_DIR_SEND || def->direction == VREL_DIR_RECV) {
        // A manifest that cannot be created is logged and the transfer goes on without it.
        if (def->manifest && file_manifest_init(s) != 0)
            zv_err("Failed to initialize file manifest");
    }

    /* 4, 5. Measurement and the starting rates. */
    if (def->bwmeas_op != 0) {
        if (s->ver_bwmeas != VREL_VERSION_BWMEAS)
            return -1;
        int err = 0;
        if (vrel_session_start_bwmeas(s, &err) != 0) {
            zv_err("bw measurement failure, errno=%d errstr=%s", err, vrel_errno2str(err));
            // A failed measurement ends only a session that exists to measure. Others go on with a
            // bottleneck of 0, which means unknown to the code that follows.
            if (def->direction == VREL_DIR_BWMEAS) {
                vrel_error_noclobber(&s->error, err != 0 ? err : VREL_E_BWMEAS, nullptr);
                return -1;
            }
            s->bw_bottleneck = 0;
            s->bw_status = 0;
        }
    } else if (def->bw_preset != 0) {
        // The preset counts only when no measurement was requested.
        s->bw_bottleneck = def->bw_preset;
        zv_dbg("set bottleneck bw to %llu", static_cast<ull>(s->bw_bottleneck));
    }
    // Runs after the bottleneck is settled and before the role functions, because the sender takes
    // its first rate from current_rate.
    s->current_rate = vrel_session_init_rate_params(s);

    /* 6. Rate statistics, the trunk's schedule. */
    vrel_event_snd(s->events, VREL_EVENT_RATE_STAT, s);
    // The flag records that this session has initialised the scheduler, so a repeated pass does
    // not do so twice. If that fails it stays 0 and the trunk's schedule is skipped.
    if (!s->bwsched_ref && vrel_bw_scheduler_init() == 0)
        s->bwsched_ref = 1;
    if (s->bwsched_ref && s->vl_local != nullptr) {
        zv_uac_user_option_set_t *uos = conf_uos_acquire();
        vrel_session_schedule_bwevents(vrel_vlink_trunk_of(uos, def->direction), s->vl_local);
        // Released only after the scheduling call, since the trunk was looked up in this option
        // set.
        conf_uos_release(uos);
    }

    /* 7, 8. Sessions without a data phase stop here. */
    if (def->direction == VREL_DIR_NONE || s->peer_ver_data <= 0x20001u)
        return 0;
    /* 9-11. The data phase of each role. */
    if (def->direction == VREL_DIR_RECV)
        negotiate_receiver(s);
    else if (def->direction == VREL_DIR_SEND)
        negotiate_sender(s);
    // Reached even when a role function stopped early, so callers must check the session's state
    // or error rather than rely on 0.
    return 0;
}

void session_dump(const vrel_session_t *s) {
    if (s == nullptr)
        return;
    const vrel_session_def_t *def = s->def;
    char local[ZV_SOCK_IPADDRSTR_LEN], peer[ZV_SOCK_IPADDRSTR_LEN];
    addr_text(&s->local_addr, local, sizeof(local));
    /* The announced peer address, unless it is one of this host's. */
    const zv_sock_addr_t *shown = &s->peer_addr;
    // Starts at 1 so that a failed lookup keeps the connection's peer address. The announced
    // address is shown only when the lookup succeeds and says it is not local.
    int is_local = 1;
    if ((s->announced_addr.ss_family == AF_INET || s->announced_addr.ss_family == AF_INET6) &&
        zv_sock_is_local_address(&s->announced_addr, &is_local) == 0 && !is_local)
        shown = &s->announced_addr;
    addr_text(shown, peer, sizeof(peer));
    // Leaves before the path and user strings are built when debug logging is off.
    if (zv_dbg_level() < 1)
        return;
    const char *src1 = "<none>", *src2 = "<none>";
    uint32_t count = 0;
    if (s->src_paths != nullptr) {
        // The session's own source list is preferred; the definition's current chunk serves only
        // when there is none.
        count = s->src_count;
        if (count > 0 && s->src_paths[0] != nullptr)
            src1 = s->src_paths[0];
        if (count > 1 && s->src_paths[1] != nullptr)
            src2 = s->src_paths[1];
    } else if (def != nullptr) {
        // The modulo maps a growing chunk index onto the fixed slots, so an index equal to
        // VREL_PATHCHUNK_SLOTS reads slot 0 again.
        const vrel_pathchunk_t &slot = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
        count = slot.count;
        if (count > 0 && slot.paths != nullptr && slot.paths[0] != nullptr)
            src1 = slot.paths[0];
        if (count > 1 && slot.paths != nullptr && slot.paths[1] != nullptr)
            src2 = slot.paths[1];
    }
    // The user, paths, system and version may be the peer's: none may make a field of its own.
    const std::string user =
        zv::log_bare(def != nullptr && def->remoteuser != nullptr ? def->remoteuser : "-");
    const std::string dst =
        zv::log_bare(def != nullptr && def->dest != nullptr ? def->dest : "<none>");
    // The unnamed strings made in the argument list live until the whole call has finished, so
    // their c_str() pointers stay valid while the line is formatted.
    zv_dbg("VREL Session uuid=%s id=%x state=%d op=%d user=%s src1=%s src2=%s (%d) dst=%s "
           "local=%s:%hu peer=%s:%hu ratepolicy=%d targetrate=%llu minrate=%llu priority=%u "
           "bwmeasop=%d overwrite_policy=%hu overwrite_cap=%hu bwprobesz=%d bwproberate=%d "
           "vlink_local=%s vlink_remote=%s vlink_sess_id=%hu os=%s ver=%s peeros=\"%s\" "
           "peerver=%s proto_sess=%x proto_udp=%x proto_bwmeas=%x proto_data=%x ipv6=%d",
           s->head.uuid != nullptr ? s->head.uuid : "-", s->sess_id, vrel_session_state_get(s),
           def != nullptr ? def->direction : 0, user.c_str(), zv::log_bare(src1).c_str(),
           zv::log_bare(src2).c_str(), static_cast<int>(count), dst.c_str(), local, s->local_port,
           peer, s->peer_port, s->rates.policy, static_cast<ull>(s->rates.target_rate),
           static_cast<ull>(s->rates.min_rate), s->rates.priority,
           def != nullptr ? def->bwmeas_op : 0,
           static_cast<unsigned short>(def != nullptr ? def->overwrite : 0),
           static_cast<unsigned short>(s->overwrite_cap),
           def != nullptr ? static_cast<int>(def->bw_probe_size) : 0,
           def != nullptr ? static_cast<int>(def->bw_probe_rate) : 0,
           s->vl_local_on ? "Up" : "Down", s->vl_remote_on ? "Up" : "Down", s->vl_hash, s->local_os,
           s->local_version, zv::log_quoted(s->peer_os != nullptr ? s->peer_os : "-").c_str(),
           zv::log_bare(s->peer_version != nullptr ? s->peer_version : "-").c_str(), s->ver_open,
           s->ver_udp, s->ver_bwmeas, s->ver_data, s->ipv6);
}

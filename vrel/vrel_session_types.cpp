/*
 * vrel_session_types.cpp - the accessors of the session record's shared fields.
 */
#include "vrel_session_types.h"

#include <string.h>

#include <atomic>

#include "zv_thread.h"

// Gives threads access to session fields that others may be writing at that moment. The state word
// goes through atomic loads and stores, the peer's UDP address through the session's rate lock,
// and the statistics block through one relaxed load per field. A reader therefore gets a
// consistent address and port, but statistics that may stem from slightly different moments.
uint16_t vrel_session_state_get(const vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    uint16_t state = std::atomic_ref<uint16_t>(const_cast<uint16_t &>(session->state)).load();
    int32_t code = std::atomic_ref<int32_t>(const_cast<int32_t &>(session->error.code)).load();
    // A non-zero error code overrides the word: state 64 with code 5 reads as 128, and so does a
    // final 96.
    return code != 0 ? static_cast<uint16_t>(VREL_SESSION_FAILED) : state;
}

void vrel_session_state_set(vrel_session_t *session, uint16_t state) {
    // The error code is left alone, so once one is set, storing another state does not change the
    // 128 that readers get.
    if (session != nullptr)
        std::atomic_ref<uint16_t>(session->state).store(state);
}

void vrel_session_set_peer_udp(vrel_session_t *s, const zv_sock_addr_t *addr, uint32_t addr_len,
                               uint16_t port) {
    if (s == nullptr || addr == nullptr)
        return;
    // One lock spans all three stores, so a reader cannot pair a new address with the old port.
    zv::mutex_guard g(&s->rate_lock);
    s->peer_addr = *addr;
    s->peer_addr_len = addr_len;
    s->peer_port = port;
}

void vrel_session_get_peer_udp(const vrel_session_t *s, zv_sock_addr_t *addr, uint16_t *port) {
    if (s == nullptr) {
        // Outputs are cleared so that the caller never reads uninitialised memory.
        if (addr != nullptr)
            memset(addr, 0, sizeof(*addr));
        if (port != nullptr)
            *port = 0;
        return;
    }
    zv::mutex_guard g(const_cast<zv_mutex_t *>(&s->rate_lock));
    if (addr != nullptr)
        *addr = s->peer_addr;
    if (port != nullptr)
        *port = s->peer_port;
}

namespace {

// One field of the statistics block, loaded atomically: its writers store it so.
template <typename T> void load_stat(T &to, const T &from) {
    // The generic builtin also takes float fields such as delay_ms, which __atomic_load_n does
    // not.
    __atomic_load(&from, &to, __ATOMIC_RELAXED);
}

// Chosen for array fields: rcv_progress becomes three 8-byte loads, each whole, though the three
// together are no snapshot.
template <typename T, size_t N> void load_stat(T (&to)[N], const T (&from)[N]) {
    for (size_t i = 0; i < N; i++)
        load_stat(to[i], from[i]);
}

} // namespace

// A field added to the block needs its line below: a copy with memcpy would be torn (and a data
// race) while the data threads count.
static_assert(sizeof(vrel_session_stats_t) == 528, "every field of the block is copied below");

void vrel_session_stats_read(const vrel_session_t *session, vrel_session_stats_t *dst) {
    if (dst == nullptr)
        return;
    // Covers the null session and the padding between fields. It also means dst must not be the
    // session's own block, whose counters would be wiped.
    memset(dst, 0, sizeof(*dst));
    if (session == nullptr)
        return;
    const vrel_session_stats_t &s = session->stats;
    vrel_session_stats_t &d = *dst;
#define ZV_LOAD(f) load_stat(d.f, s.f)
    ZV_LOAD(ctl_bytes_in);
    ZV_LOAD(ctl_bytes_out);
    ZV_LOAD(data_bytes_in);
    ZV_LOAD(data_bytes_out);
    ZV_LOAD(other_bytes_in);
    ZV_LOAD(other_bytes_out);
    ZV_LOAD(xfer_bytes);
    ZV_LOAD(file_bytes);
    ZV_LOAD(elapsed_usec);
    ZV_LOAD(duration_usec);
    ZV_LOAD(noxfer_bytes);
    ZV_LOAD(queued_bytes);
    ZV_LOAD(delay_ms);
    ZV_LOAD(blocks_total);
    ZV_LOAD(blocks_first);
    ZV_LOAD(blocks_dup);
    ZV_LOAD(blocks_stall);
    ZV_LOAD(blocks_rex);
    ZV_LOAD(blocks_lost);
    ZV_LOAD(peer_blocks_lost);
    ZV_LOAD(peer_blocks_total);
    ZV_LOAD(rcv_progress);
    ZV_LOAD(dgrams_sent);
    ZV_LOAD(dgrams_rcvd);
    ZV_LOAD(dgrams_dropped);
    ZV_LOAD(send_fail_new);
    ZV_LOAD(send_fail_rex);
    ZV_LOAD(stall_rounds);
    ZV_LOAD(rx_rounds);
    ZV_LOAD(rx_idle_spins);
    ZV_LOAD(ooo_blocks);
    ZV_LOAD(bad_check);
    ZV_LOAD(bad_seq);
    ZV_LOAD(ctl_sent);
    ZV_LOAD(ctl_rcvd);
    ZV_LOAD(ctl_dropped_window);
    ZV_LOAD(ctl_dropped_sig);
    ZV_LOAD(ctl_last_seq17);
    ZV_LOAD(ctl_last_seq18);
    ZV_LOAD(ctl_last_seq19);
    ZV_LOAD(rexreq_sent);
    ZV_LOAD(rexreq_rcvd);
    ZV_LOAD(rex_entries_sent);
    ZV_LOAD(rex_entries_rcvd);
    ZV_LOAD(rex_entries_dup);
    ZV_LOAD(rexreq_repeats);
    ZV_LOAD(pre_files);
    ZV_LOAD(pre_dirs);
    ZV_LOAD(pre_excluded);
    ZV_LOAD(pre_special);
    ZV_LOAD(pre_failed);
    ZV_LOAD(pre_bytes);
    ZV_LOAD(pre_pending);
    ZV_LOAD(pre_state);
    ZV_LOAD(pre_final);
    // Six padding bytes follow this one-byte field, so a small field added here keeps the size at
    // 528 and passes the assertion; it still needs its own line.
    ZV_LOAD(args_ended);
    ZV_LOAD(rate_sent);
    ZV_LOAD(rate_rcvd);
    ZV_LOAD(rate_calc);
    ZV_LOAD(loss_pct);
    ZV_LOAD(brtt_resets);
    ZV_LOAD(files_xmitted);
    ZV_LOAD(live_progress);
    ZV_LOAD(blocks_dup_last);
    ZV_LOAD(blocks_drop_xnf);
    ZV_LOAD(rex_xfer_not_found);
    ZV_LOAD(rex_abrtxfer_not_found);
#undef ZV_LOAD
}

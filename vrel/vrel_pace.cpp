/*
 * vrel_pace.cpp - batch pacing and retransmission polling.
 */
#include "vrel_pace.h"

#include "vrel_conf.h"
#include "vrel_mtu.h"
#include "vrel_rateparams.h"
#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "vrel_udp.h"
#include "zv_log.h"

namespace {

using u128 = unsigned __int128;

// Bytes times this constant, divided by bits per second, give microseconds: 1500 bytes at
// 12,000,000 bps take 1500 x 8,000,000 / 12,000,000 = 1000 us.
constexpr uint64_t k_bits_us = 8000000u; // bits per byte x microseconds per second

// Holds an oversized result at UINT32_MAX; a plain cast would wrap, and a very low rate could then
// come out as a short interval.
uint32_t clamp32(u128 v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

/* The batching options of the engine's user option set. */
void batching_options(int *disable, uint32_t *size) {
    *disable = 0;
    *size = 0;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    if (uos != nullptr) {
        *disable = uos->transfer_protocol_options_disable_batching != 0;
        *size = static_cast<uint32_t>(uos->transfer_protocol_options_batch_size);
    }
    conf_uos_release(uos);
}

// A session without a definition counts as having no cipher and gets the smaller datagram header.
uint32_t wire_of(const vrel_session_t *s) {
    int cipher = s->def != nullptr && s->def->cipher != 0;
    return vrel_pace_wire_bytes(s->block_size, cipher, s->ipv6);
}

// False, with the outputs untouched, while the rate or the block size is 0; both callers rely on
// that to fall back on the values stored earlier.
bool batch_of(const vrel_session_t *s, uint32_t *interval, uint32_t *count) {
    const uint64_t rate = vrel_rate_calc_get(s);
    if (rate == 0 || s->block_size == 0)
        return false;
    int disable = 0;
    uint32_t size = 0;
    batching_options(&disable, &size);
    return vrel_pace_batch(wire_of(s), rate, disable, size, interval, count) == 0;
}

/* Entries per request of the definition (240 when unknown). */
uint32_t max_entries(const vrel_session_t *s) {
    return s->def != nullptr && s->def->max_rex != 0 ? s->def->max_rex : 240;
}

} // namespace

uint32_t vrel_pace_wire_bytes(uint32_t block_size, int cipher, int ipv6) {
    uint32_t dgram = block_size + (cipher ? VREL_DGRAM_OVERHEAD_CIPHER : VREL_DGRAM_OVERHEAD);
    return dgram + vrel_mtu_header_allowance(ipv6);
}

uint32_t vrel_pace_debt_cap(uint32_t ipd) {
    // Compared before subtracting because the values are unsigned: 5000 leaves 3000, while 8000 or
    // more gives 0 instead of a huge wrapped debt.
    return ipd < VREL_PACE_PAYBACK_USEC ? VREL_PACE_PAYBACK_USEC - ipd : 0;
}

int vrel_pace_batch(uint32_t wire_bytes, uint64_t rate, int disable_batching, uint32_t batch_size,
                    uint32_t *interval, uint32_t *count) {
    if (wire_bytes == 0 || rate == 0 || interval == nullptr || count == nullptr)
        return -1;
    // 128 bits, since n x count can pass 64 bits with a large configured batch. For 1500 bytes at
    // 100 Mbps, n / rate is 120 us, the count is 333,333,333 / 8,000,000 = 41 and the interval 120
    // x 41 = 4920 us.
    u128 wire = wire_bytes;
    u128 n = wire * k_bits_us;
    u128 pkn;
    if (disable_batching)
        pkn = 1;
    else if (batch_size != 0)
        pkn = batch_size;
    else if (n / rate > 4999)
        pkn = 1;
    else
        pkn = (static_cast<u128>(rate) * 5000 / wire) / k_bits_us;
    // The interval is computed from this final count, so a count of 0 would also leave no time
    // between batches.
    if (pkn == 0)
        pkn = 1;
    *count = clamp32(pkn);
    *interval = clamp32(n * *count / rate);
    return 0;
}

int init_ipd(vrel_session_t *s) {
    if (s == nullptr)
        return -1;
    s->pace_num = static_cast<uint64_t>(wire_of(s)) * k_bits_us;
    return 0;
}

void calculate_ipd(vrel_session_t *s) {
    if (s == nullptr)
        return;
    uint32_t interval = 0, count = 0;
    if (!batch_of(s, &interval, &count))
        return;
    s->ipd_target = interval;
    s->ipd_pkn = count;
    if (zv_dbg_level() >= 2)
        zv_dbg("calculate_ipd: calc_rate=%llu ipd_target=%u, ipd_pkn=%u",
               static_cast<unsigned long long>(vrel_rate_calc_get(s)), interval, count);
}

void calculate_ipd_r(vrel_session_t *s, uint32_t *interval, uint32_t *count) {
    if (s == nullptr || interval == nullptr || count == nullptr)
        return;
    if (!batch_of(s, interval, count)) {
        *interval = s->ipd_target;
        *count = s->ipd_pkn;
    }
}

void calc_rex_poll_int(vrel_session_t *s) {
    if (s == nullptr)
        return;
    uint64_t t = vrel_rates_target_get(&s->rates);
    if (t == 0 || s->block_size == 0)
        return;
    // Counts the block alone, without headers. With 1460-byte blocks, 1 Mbps gives 11,680 us and
    // one request per poll; 100 Mbps gives 116 us, so polls stay at 10 ms with 85 requests each,
    // if the limit allows.
    u128 block_time = static_cast<u128>(s->block_size) * k_bits_us / t;
    uint32_t limit = max_entries(s);
    if (block_time > VREL_REX_POLL_USEC) {
        s->rex_poll_usec = clamp32(block_time);
        s->rex_num = 1;
    } else {
        s->rex_poll_usec = VREL_REX_POLL_USEC;
        u128 n = static_cast<u128>(t) * VREL_REX_POLL_USEC /
                 (static_cast<u128>(s->block_size) * k_bits_us);
        s->rex_num = n < limit ? static_cast<uint32_t>(n) : limit;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("Calculate rex polling: interval=%lu, rex_num=%lu/%lu",
               static_cast<unsigned long>(s->rex_poll_usec), static_cast<unsigned long>(s->rex_num),
               static_cast<unsigned long>(limit));
}

void calc_rex_num_int(vrel_session_t *s, uint64_t elapsed) {
    // The target rate only gates the call; the count comes from calc_rate and is 0 when that is 0.
    // 1460-byte blocks at 100 Mbps over 20,000 us give 171.
    if (s == nullptr || vrel_rates_target_get(&s->rates) == 0 || s->block_size == 0)
        return;
    u128 n = static_cast<u128>(elapsed) * vrel_rate_calc_get(s) /
             (static_cast<u128>(s->block_size) * k_bits_us);
    s->rex_num = clamp32(n);
    if (zv_dbg_level() >= 2)
        zv_dbg("Calculate rex_num_int: rex_num=%lu/%lu", static_cast<unsigned long>(s->rex_num),
               static_cast<unsigned long>(max_entries(s)));
}

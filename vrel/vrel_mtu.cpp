/*
 * vrel_mtu.cpp - the probe sizes, the probe rates, and the datagram and
 * block sizes of a path MTU.
 */
#include "vrel_mtu.h"

// Derives probe rates and datagram and block sizes by plain arithmetic over one constant table,
// with no state shared between calls.
const uint32_t MTU_TABLE[VREL_MTU_SIZES] = {1492, 1006, 508, 296};

int find_idx_by_MTU(uint32_t size) {
    for (int i = 0; i < VREL_MTU_SIZES; i++)
        if (MTU_TABLE[i] == size)
            return i;
    return -1;
}

uint32_t vrel_probe_rate_bound(uint32_t kbps) {
    if (kbps == 0)
        return VREL_PROBE_RATE_DEFAULT;
    if (kbps < VREL_PROBE_RATE_MIN)
        return VREL_PROBE_RATE_MIN;
    return kbps > VREL_PROBE_RATE_MAX ? VREL_PROBE_RATE_MAX : kbps;
}

uint32_t vrel_mtu_header_allowance(int ipv6) {
    return ipv6 ? 48u : 28u;
}

uint32_t vrel_mtu_block_size(uint32_t dgram, int ipv6, int cipher, int at_rest, uint32_t *block_out,
                             uint32_t *dgram_out) {
    // Signed 64-bit arithmetic lets a tiny datagram size go negative instead of wrapping. Example:
    // 1492 over IPv4 with a cipher leaves 1432, rounded to 1424, and at rest to 1408.
    int64_t allowance = vrel_mtu_header_allowance(ipv6);
    int64_t payload = cipher ? (static_cast<int64_t>(dgram) - allowance - 32) / 16 * 16
                             : static_cast<int64_t>(dgram) - allowance - 12;
    if (at_rest)
        payload = payload / 128 * 128;
    if (payload < VREL_BLOCK_SIZE_MIN)
        payload = VREL_BLOCK_SIZE_MIN;
    // Both bounds are multiples of 128, so clamping keeps the rounding.
    if (payload > VREL_BLOCK_SIZE_MAX)
        payload = VREL_BLOCK_SIZE_MAX;
    uint32_t block = static_cast<uint32_t>(payload);
    if (block_out != nullptr)
        *block_out = block;
    // Rebuilt from the block, so it can exceed the input: 200 over IPv4 without cipher gives 256 +
    // 28 + 12 = 296.
    if (dgram_out != nullptr)
        *dgram_out = block + static_cast<uint32_t>(allowance) + (cipher ? 32u : 12u);
    return block;
}

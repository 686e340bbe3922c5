// Fuzz target for the TLV reader: walks arbitrary bytes with every read
// operation and checks that no call reads outside the buffer or loops.
// Build: see fuzz/README.md.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "zv_errors.h"
#include "zv_tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 20)
        return 0;
    std::vector<uint8_t> buf(data, data + size);

    // Whole-entry walk: peek (with the value pointer), then read or skip.
    zv_tlv_t t;
    zv_tlv_init(&t, buf.data(), static_cast<uint32_t>(buf.size()));
    for (size_t steps = 0; steps <= size; ++steps) {
        uint16_t type = 0, len = 0;
        const uint8_t *peeked = nullptr;
        if (zv_tlv_peek2(&t, &type, &len, &peeked) != 0)
            break;
        if (len > 0) {
            volatile uint8_t sink = peeked[0] ^ peeked[len - 1];
            (void)sink;
        }
        const uint8_t *value = nullptr;
        int rc = (steps % 2 == 0) ? zv_tlv_readp(&t, &type, &len, &value) : zv_tlv_skip(&t);
        if (rc != 0)
            break;
        if (value != nullptr && len > 0) {
            // Touch the value so that the sanitizer sees any stray pointer.
            volatile uint8_t sink = value[0] ^ value[len - 1];
            (void)sink;
        }
    }

    // Piecewise walk with small extracts.
    zv_tlv_init(&t, buf.data(), static_cast<uint32_t>(buf.size()));
    uint8_t chunk[7];
    for (size_t steps = 0; steps <= size; ++steps) {
        uint16_t type = 0, len = 0;
        if (zv_tlv_read_hdr(&t, &type, &len) != 0)
            break;
        int rc;
        while ((rc = zv_tlv_extract(&t, chunk, len >= sizeof(chunk) ? sizeof(chunk) : 1)) == 0) {
        }
        if (zv_tlv_read_end(&t) != 0)
            break;
    }

    // Exact-size reads of a fixed width.
    zv_tlv_init(&t, buf.data(), static_cast<uint32_t>(buf.size()));
    uint32_t word;
    while (zv_tlv_read(&t, &word, sizeof(word)) == 0) {
    }
    return 0;
}

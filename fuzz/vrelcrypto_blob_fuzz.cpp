// Fuzz target for the key-blob chain of files encrypted at rest: the
// backward chain search with and without a handle, buffer-mode decryption
// on whatever chain it finds, a decryption filter opened on the buffer as a
// stream of known length, and a pass-phrase change in memory. Checks that
// nothing reads or writes outside the buffers, that every walk ends, and
// that a filter is opened only for a true size that fits the data area in
// front of the chain (at most 15 bytes of padding).
// Build: see fuzz/README.md.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "vrelcrypto_blob.h"
#include "vrelcrypto_decrypt.h"
#include "vrelcrypto_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 16)
        return 0;
    // Exactly |size| bytes, so that the sanitizer sees any access behind them.
    std::vector<uint8_t> buf(data, data + size);

    uint64_t chain = 0, true_size = 0;
    vrelcrypto_get_blob_size(buf.data(), buf.size(), &chain, &true_size);

    vrelcrypto_decrypt_t *h = vrelcrypto_file_decrypt_init();
    if (!h)
        return 0;
    const uint8_t *main = nullptr;
    const uint8_t *cands[VRELCRYPTO_MAX_KEYS];
    int count = 0, index = -1;
    // An empty pass phrase: a chain made with it unlocks, so the
    // decryption below runs too.
    int kind =
        vrelcrypto_extract_blob_mem(h, buf.data(), buf.size(), "", &main, cands, &count, &index);
    for (int i = 0; kind == VRELCRYPTO_OK && i < count; i++) {
        volatile uint8_t touch = cands[i][0] ^ cands[i][15];
        (void)touch;
    }
    vrelcrypto_file_decrypt_close(&h);

    h = vrelcrypto_file_decrypt_init();
    if (h && vrelcrypto_buf_decrypt_open("", buf.data(), buf.size(), h) == VRELCRYPTO_OK) {
        std::vector<uint8_t> out(4096);
        size_t made = 0, off = 0;
        for (int steps = 0; steps < 64; steps++) {
            size_t n = off < buf.size() ? std::min<size_t>(997, buf.size() - off) : 0;
            int rc =
                vrelcrypto_buf_decrypt_some(h, buf.data() + off, n, out.data(), out.size(), &made);
            off += n;
            if (rc != VRELCRYPTO_OK || (n == 0 && made == 0))
                break;
        }
    }
    vrelcrypto_file_decrypt_close(&h);

    vrelcrypto_filter_t *f = nullptr;
    int64_t position = 0;
    uint64_t stream = buf.size();
    if (vrelcrypto_open_filter(VRELCRYPTO_DECRYPT, buf.data(), buf.size(), nullptr, "", &position,
                               &stream, nullptr, 0, &f) == 0 &&
        f != nullptr) {
        const uint64_t area = buf.size() - chain;
        if (chain > buf.size() || true_size > area || area - true_size >= 16)
            abort();
    }
    vrelcrypto_filter_close(&f);

    std::vector<uint8_t> room(buf);
    room.resize(buf.size() + VRELCRYPTO_XREC_SIZE);
    size_t len = buf.size();
    vrelcrypto_file_change_protection("", "new", static_cast<int>(size & 1), room.data(), &len,
                                      room.size());
    return 0;
}

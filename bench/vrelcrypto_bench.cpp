// Throughput of the at-rest cipher: 128-byte units encrypted and decrypted
// in 1 MiB buffers, the transit cipher's decryption of one datagram's body,
// and the ENCRYPT filter streaming 1 MiB in 64 KiB pushes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "vrelcrypto.h"
#include "vrelcrypto_filter.h"

namespace {

// The three cipher benchmarks create their AES context before the timed loop and free it
// afterwards, so their figures leave out key setup, while the filter benchmark opens and closes a
// filter inside the loop and includes that cost. The cipher runs work in place, each iteration
// taking the previous one's output as its input. Results are reported as bytes per second, and
// nothing checks the produced data.
constexpr size_t kBuf = 1 << 20;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kNonce[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

void BM_EncryptUnits(benchmark::State &state) {
    EVP_CIPHER_CTX *aes = nullptr;
    vrelcrypto_aes_new(kKey, &aes);
    // 1 MiB holds exactly 8192 units of 128 bytes, so no partial unit enters the timing.
    std::vector<uint8_t> buf(kBuf, 0x5A);
    for (auto _ : state)
        file_encrypt_block(aes, kNonce, 0, buf.data(), buf.data(), static_cast<int32_t>(kBuf));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuf));
    EVP_CIPHER_CTX_free(aes);
}
BENCHMARK(BM_EncryptUnits);

void BM_DecryptUnits(benchmark::State &state) {
    EVP_CIPHER_CTX *aes = nullptr;
    vrelcrypto_aes_new(kKey, &aes);
    std::vector<uint8_t> buf(kBuf, 0x5A);
    for (auto _ : state)
        file_decrypt_block(aes, kNonce, 0, buf.data(), buf.data(), static_cast<uint32_t>(kBuf));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuf));
    EVP_CIPHER_CTX_free(aes);
}
BENCHMARK(BM_DecryptUnits);

// A received datagram's 1408-byte body, decrypted in place as the receiver does.
void BM_DecryptDatagramBody(benchmark::State &state) {
    // 1408 bytes are 88 whole AES blocks of 16.
    constexpr uint32_t kBody = 1408;
    EVP_CIPHER_CTX *aes = nullptr;
    vrelcrypto_aes_new(kKey, &aes);
    std::vector<uint8_t> buf(kBody, 0x5A);
    for (auto _ : state) {
        // Declared inside the loop so that nothing the call may write to the mask carries over to
        // the next datagram.
        uint8_t mask[16] = {0};
        aes_decrypt_cfbc(buf.data(), buf.data(), kNonce, mask, kBody, aes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
    EVP_CIPHER_CTX_free(aes);
}
BENCHMARK(BM_DecryptDatagramBody);

void BM_EncryptFilter(benchmark::State &state) {
    std::vector<uint8_t> buf(kBuf, 0x5A), out(kBuf + 4096);
    for (auto _ : state) {
        vrelcrypto_filter_t *f = nullptr;
        uint64_t size = kBuf;
        vrelcrypto_open_filter(VRELCRYPTO_ENCRYPT, nullptr, 0, "bench", nullptr, nullptr, &size,
                               nullptr, 0, &f);
        // Sixteen pushes of 65536 bytes add up to the size given at opening. kBuf must stay a
        // multiple of 65536, or the last push would read past the end of buf.
        for (size_t off = 0; off < kBuf; off += 65536) {
            size_t n = 0;
            vrelcrypto_filter_push(f, buf.data() + off, 65536, nullptr);
            vrelcrypto_filter_pull(f, out.data(), out.size(), &n);
        }
        vrelcrypto_filter_close(&f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuf));
}
BENCHMARK(BM_EncryptFilter);

} // namespace

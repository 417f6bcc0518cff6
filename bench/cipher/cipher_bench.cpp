// Packet protection per packet, as the transport does it: a data packet of
// 1,452 bytes under the cipher (its header after the two clear bytes, then a
// block still at its source), two bytes of additional data, a 12-byte nonce
// and a 16-byte tag, sealed by zelt_sec_encrypt_locked and opened in place by
// zelt_sec_decrypt_locked. The figure per packet sits beside
// `openssl speed -aead -evp aes-128-gcm -bytes 1452` (and `-decrypt`), which
// runs the same cipher over the same length on the same processor.
//
// Making a second context of the same key, as each connection's opening
// context beside its sealing one, is measured both ways: zelt_sec_init from the
// first parameters (a fresh context keyed anew) and EVP_CIPHER_CTX_copy of the
// first context. The bytes a context holds are counted through the crypto
// library's allocation hooks, which main installs before the library
// allocates anything.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dgram.h"
#include "pkt.h"
#include "security.h"

namespace zsk {
namespace {

// Bytes the crypto library holds on the heap, as the allocator sized them.
std::atomic<int64_t> g_held{0};

void *counted_malloc(size_t n, const char *, int) {
  void *p = std::malloc(n);
  if (p != nullptr) g_held += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}

void *counted_realloc(void *p, size_t n, const char *, int) {
  const int64_t before = p != nullptr ? static_cast<int64_t>(malloc_usable_size(p)) : 0;
  void *q = std::realloc(p, n);
  if (q != nullptr) g_held += static_cast<int64_t>(malloc_usable_size(q)) - before;
  return q;
}

void counted_free(void *p, const char *, int) {
  if (p != nullptr) g_held -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

// Bytes under the cipher, as openssl speed's -bytes 1452.
constexpr uint32_t kSealed = 1452;
// The block behind the data header: the rest of the sealed bytes.
constexpr uint32_t kBlock = kSealed - (PKT_DATA_HDR_LEN - PKT_CLEAR_LEN);
// The whole datagram on the wire.
constexpr uint32_t kWire = PKT_CLEAR_LEN + kSealed + PKT_TRAILER_LEN;

// AES-128 parameters with a fixed key and IV prefix.
struct Params {
  zelt_sec_params_t p{};
  Params() {
    zelt_sec_params_t src{};
    src.cipher = kCipherAes128;
    for (int i = 0; i < 16; ++i) src.key[i] = static_cast<uint8_t>(0xA0 + i);
    const uint8_t prefix[4] = {1, 2, 3, 4};
    memcpy(src.iv_prefix, prefix, 4);
    if (zelt_sec_init(&p, &src) != 0) std::abort();
  }
  ~Params() { zelt_sec_fini(&p); }
  Params(const Params &) = delete;
  Params &operator=(const Params &) = delete;
};

// One datagram buffer of the wire's size, and a block to send from it.
struct Packet {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kWire, 0);
  std::vector<uint8_t> block = std::vector<uint8_t>(kBlock, 0x5A);
  cmn_dg_t dg{};
  Packet() { cmn_dg_init(&dg, PROTOCOL_DATA, bytes.data(), bytes.size()); }
  // The data packet as the send path hands it over: its header built, its
  // block still at the source.
  void ready_to_seal() {
    dg.data_end = dg.start + PKT_DATA_HDR_LEN;
    dg.payload_src = block.data();
    dg.payload_src_len = kBlock;
  }
};

void BM_Seal(benchmark::State &state) {
  Params prm;
  Packet pkt;
  for (auto _ : state) {
    pkt.ready_to_seal();
    if (zelt_sec_encrypt_locked(&prm.p, &pkt.dg) != 0) std::abort();
    benchmark::DoNotOptimize(pkt.bytes.data());
  }
  if (cmn_dg_len(&pkt.dg) != kWire) std::abort();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSealed);
}
BENCHMARK(BM_Seal);

// Opening decrypts in place, so every turn puts the sealed datagram back
// first; BM_PutBack is that copy alone.
void BM_Open(benchmark::State &state) {
  Params prm;
  Packet pkt;
  pkt.ready_to_seal();
  if (zelt_sec_encrypt_locked(&prm.p, &pkt.dg) != 0) std::abort();
  const std::vector<uint8_t> wire = pkt.bytes;
  for (auto _ : state) {
    memcpy(pkt.dg.start, wire.data(), kWire);
    pkt.dg.data_end = pkt.dg.start + kWire;
    if (zelt_sec_decrypt_locked(&prm.p, &pkt.dg) != 0) std::abort();
    benchmark::DoNotOptimize(pkt.bytes.data());
  }
  if (memcmp(pkt.dg.start + PKT_DATA_HDR_LEN, pkt.block.data(), kBlock) != 0) std::abort();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSealed);
}
BENCHMARK(BM_Open);

void BM_PutBack(benchmark::State &state) {
  Packet pkt;
  const std::vector<uint8_t> wire(kWire, 0x33);
  for (auto _ : state) {
    memcpy(pkt.dg.start, wire.data(), kWire);
    pkt.dg.data_end = pkt.dg.start + kWire;
    benchmark::DoNotOptimize(pkt.bytes.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PutBack);

// A second context of the same key made by zelt_sec_init from the first
// parameters, and let go again; "held" is what it holds while it lives.
void BM_SecondContextInit(benchmark::State &state) {
  Params prm;
  int64_t held = 0;
  for (auto _ : state) {
    zelt_sec_params_t q{};
    const int64_t before = g_held.load();
    if (zelt_sec_init(&q, &prm.p) != 0) std::abort();
    held = g_held.load() - before;
    zelt_sec_fini(&q);
  }
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_SecondContextInit);

// The same by copying the first context.
void BM_SecondContextCopy(benchmark::State &state) {
  Params prm;
  int64_t held = 0;
  for (auto _ : state) {
    const int64_t before = g_held.load();
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (c == nullptr || EVP_CIPHER_CTX_copy(c, prm.p.seal_ctx) != 1) std::abort();
    held = g_held.load() - before;
    EVP_CIPHER_CTX_free(c);
  }
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_SecondContextCopy);

}  // namespace
}  // namespace zsk

int main(int argc, char **argv) {
  // Before the crypto library allocates anything, or it refuses the hooks.
  if (CRYPTO_set_mem_functions(zsk::counted_malloc, zsk::counted_realloc, zsk::counted_free) != 1) {
    std::fprintf(stderr, "the crypto library's allocation hooks could not be set\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

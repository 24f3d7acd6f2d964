// Protecting and opening one tunnel packet (EncryptTunnelPacket then
// DecryptTunnelPacket) at 64, 512 and 1400 bytes, beside the same work done with
// OpenSSL's cipher and MAC calls directly on the same buffers. The figure that counts
// is the ratio printed at the end: tunnel throughput over raw throughput.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/tunnel/packet_protection.h"

namespace {

const char kAuth[] = "bench-auth-key-01234";
const char kEnc[] = "bench-enc-key-01";

// One slot as the packet ring holds it: headroom, packet, tail room.
struct Slot {
  explicit Slot(size_t length)
      : bytes(kProtectedHeaderSize + length + kProtectionTailroom), packet(length) {
    for (size_t i = 0; i < length; ++i) packet[i] = static_cast<uint8_t>(i * 31 + 7);
    packet[0] = 0x45;
  }
  void Refill() { std::memcpy(bytes.data() + kProtectedHeaderSize, packet.data(), packet.size()); }
  uint8_t* head() { return bytes.data(); }
  uint8_t* body() { return bytes.data() + kProtectedHeaderSize; }
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> packet;
};

void TunnelRoundTrip(benchmark::State& state) {
  // Both directions under one key pair, so the client opens what it protected.
  TunnelSaInfo sa{};
  std::memcpy(sa.outAuthKey, kAuth, 20);
  std::memcpy(sa.outEncKey, kEnc, 16);
  std::memcpy(sa.inAuthKey, kAuth, 20);
  std::memcpy(sa.inEncKey, kEnc, 16);
  if (ipsec_init(sa.inSpi, sa.outSpi) != 0) {
    state.SkipWithError("ipsec_init failed");
    return;
  }
  const size_t length = static_cast<size_t>(state.range(0));
  Slot slot(length);
  for (auto _ : state) {
    slot.Refill();
    uint32_t datagram = 0, opened = 0;
    if (EncryptTunnelPacket(slot.head(), &datagram, slot.body(), static_cast<uint32_t>(length), 4) != 0 ||
        DecryptTunnelPacket(slot.body(), &opened, slot.head(), datagram) != 0 || opened != length) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(slot.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
  ipsec_release();
}

// The same cipher and MAC work through the library alone: CBC over the padded
// length and a 96-bit HMAC-SHA1 over header and ciphertext, each way.
void RawOpenSsl(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const size_t padded = (length + 17) & ~size_t{15};
  Slot slot(length);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {1, 2, 3};
  EVP_EncryptInit_ex(enc, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(kEnc), iv);
  EVP_DecryptInit_ex(dec, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(kEnc), iv);
  EVP_CIPHER_CTX_set_padding(enc, 0);
  EVP_CIPHER_CTX_set_padding(dec, 0);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* macSend = EVP_MAC_CTX_new(hmac);
  EVP_MAC_CTX* macReceive = EVP_MAC_CTX_new(hmac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(macSend, reinterpret_cast<const uint8_t*>(kAuth), 20, params);
  EVP_MAC_init(macReceive, reinterpret_cast<const uint8_t*>(kAuth), 20, params);
  uint8_t mac[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    slot.Refill();
    int n = 0;
    size_t macLength = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, slot.body(), &n, slot.body(), static_cast<int>(padded));
    EVP_MAC_init(macSend, nullptr, 0, nullptr);
    EVP_MAC_update(macSend, slot.head(), padded + kProtectedHeaderSize);
    EVP_MAC_final(macSend, mac, &macLength, sizeof mac);
    std::memcpy(slot.body() + padded, mac, kTagSize);
    EVP_MAC_init(macReceive, nullptr, 0, nullptr);
    EVP_MAC_update(macReceive, slot.head(), padded + kProtectedHeaderSize);
    EVP_MAC_final(macReceive, mac, &macLength, sizeof mac);
    benchmark::DoNotOptimize(CRYPTO_memcmp(mac, slot.body() + padded, kTagSize));
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, slot.body(), &n, slot.body(), static_cast<int>(padded));
    benchmark::DoNotOptimize(slot.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
  EVP_MAC_CTX_free(macSend);
  EVP_MAC_CTX_free(macReceive);
  EVP_MAC_free(hmac);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

BENCHMARK(TunnelRoundTrip)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(RawOpenSsl)->Arg(64)->Arg(512)->Arg(1400);

// Keeps each run's throughput so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-8s %14s %14s %8s\n", "bytes", "tunnel MB/s", "raw MB/s", "ratio");
  for (const char* size : {"64", "512", "1400"}) {
    auto tunnel = reporter.rates.find(std::string("TunnelRoundTrip/") + size);
    auto raw = reporter.rates.find(std::string("RawOpenSsl/") + size);
    if (tunnel == reporter.rates.end() || raw == reporter.rates.end() || raw->second <= 0) continue;
    std::printf("%-8s %14.1f %14.1f %8.2f\n", size, tunnel->second / 1e6, raw->second / 1e6,
                tunnel->second / raw->second);
  }
  benchmark::Shutdown();
  return 0;
}

// Benchmarks of crypt_at over 64 KiB and 4 MiB buffers at an odd pack offset, against one straight
// OpenSSL EVP ChaCha20 pass over the same number of bytes (context, key set-up and one update,
// as a one-off caller would do it; and, for reference, with a context kept from pass to pass).
// Prints the throughput ratios after the table.
//
// Run: vo_bench_cipher [google benchmark flags]. Single-threaded.
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "vopack/pack_cipher.h"

namespace {

constexpr std::uint64_t kOddOffset = 1'000'003;  // neither block- nor byte-pair aligned

const vo::vopack::PackKey& key() {
  static const vo::vopack::PackKey k = vo::vopack::derive_pack_key(
      vo::vopack::crypto::as_bytes("bench master secret, not a real one"),
      vo::vopack::crypto::as_bytes("bench salt label 20c"), "textures");
  return k;
}

void BM_CryptAt(benchmark::State& state) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    if (!vo::vopack::crypt_at(key(), kOddOffset, buf).ok()) state.SkipWithError("crypt_at failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void evp_pass(EVP_CIPHER_CTX* ctx, std::vector<std::uint8_t>& buf) {
  unsigned char iv[16] = {};
  iv[0] = static_cast<unsigned char>(kOddOffset / 64);
  iv[1] = static_cast<unsigned char>(kOddOffset / 64 >> 8);
  iv[2] = static_cast<unsigned char>(kOddOffset / 64 >> 16);
  int out = 0;
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key().data(), iv) != 1 ||
      EVP_EncryptUpdate(ctx, buf.data(), &out, buf.data(), static_cast<int>(buf.size())) != 1) {
    std::abort();
  }
}

void BM_EvpPass(benchmark::State& state) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    evp_pass(ctx, buf);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EvpPassKeptContext(benchmark::State& state) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5a);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    evp_pass(ctx, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_CryptAt)->Arg(64 << 10)->Arg(4 << 20)->Repetitions(5);
BENCHMARK(BM_EvpPass)->Arg(64 << 10)->Arg(4 << 20)->Repetitions(5);
BENCHMARK(BM_EvpPassKeptContext)->Arg(64 << 10)->Arg(4 << 20)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthroughput ratios (fastest repetition of each):\n");
  for (const char* size : {"65536", "4194304"}) {
    const std::string at = std::string("BM_CryptAt/") + size;
    // Time of the peer over time of crypt_at: crypt_at's throughput relative to the peer's.
    reporter.print_ratio(("crypt_at / EVP pass, " + std::string(size) + " B (aim >= 0.9)").c_str(),
                         "BM_EvpPass/" + std::string(size), at);
    reporter.print_ratio(
        ("crypt_at / EVP pass with a kept context, " + std::string(size) + " B").c_str(),
        "BM_EvpPassKeptContext/" + std::string(size), at);
  }
  benchmark::Shutdown();
  return 0;
}

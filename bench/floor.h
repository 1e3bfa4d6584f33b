// The unavoidable work of serving a stored file, the floor the store's benchmarks compare against:
// read the bytes into a fresh buffer and run one ChaCha20 pass over them at their pack offset
// (one EVP set-up, as a one-off caller would). Single-threaded use.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vopack/catalog.h"
#include "vopack/pack_cipher.h"

namespace vo::bench {

// The deciphered bytes [offset, offset + size) of the pack open at `fd`; empty when the read
// comes up short.
inline std::string pread_and_chacha(int fd, std::uint64_t offset, std::size_t size,
                                    const vopack::PackKey& key) {
  std::string buf(size, '\0');
  if (::pread(fd, buf.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
    return {};
  }
  unsigned char iv[16] = {};
  const std::uint64_t block = offset / 64;
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<unsigned char>(block >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  auto* p = reinterpret_cast<unsigned char*>(buf.data());
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv);
  EVP_EncryptUpdate(ctx, p, &out, p, static_cast<int>(size));
  EVP_CIPHER_CTX_free(ctx);
  return buf;
}

// The floor as a benchmark body: reads and deciphers `rec` of the pack `pack`, open at `fd`,
// once per iteration. Counts bytes and items (one record each).
inline void measure_pread_and_chacha(benchmark::State& state, int fd, const vopack::Rec& rec,
                                     std::string_view pack) {
  const auto key = vopack::pack_key(pack);
  for (auto _ : state) {
    const std::string buf = pread_and_chacha(fd, rec.offset, rec.size, key);
    if (buf.size() != rec.size) state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rec.size));
}

}  // namespace vo::bench

// The unavoidable work of serving a stored file, the floor the store's and the content server's
// benchmarks compare against: read the bytes into a fresh buffer and run one ChaCha20 pass over
// them at their pack offset, the strongest way OpenSSL's EVP offers here: the cipher fetched once
// and one context kept from call to call (only the key and counter are set per call).
// Single-threaded use: a Floor is one thread's.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vopack/catalog.h"
#include "vopack/pack_cipher.h"

namespace vo::bench {

class Floor {
 public:
  Floor() : cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {
    if (cipher_ == nullptr || ctx_ == nullptr) std::abort();
  }
  ~Floor() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // The deciphered bytes [offset, offset + size) of the pack open at `fd`; empty when the read
  // comes up short.
  std::string pread_and_chacha(int fd, std::uint64_t offset, std::size_t size,
                               const vopack::PackKey& key) {
    std::string buf(size, '\0');
    if (::pread(fd, buf.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
      return {};
    }
    unsigned char iv[16] = {};
    const std::uint64_t block = offset / 64;
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<unsigned char>(block >> (8 * i));
    int out = 0;
    auto* p = reinterpret_cast<unsigned char*>(buf.data());
    EVP_EncryptInit_ex2(ctx_, cipher_, key.data(), iv, nullptr);
    if (offset % 64 != 0) {  // into the block, as the pack offset says
      unsigned char skip[64] = {};
      EVP_EncryptUpdate(ctx_, skip, &out, skip, static_cast<int>(offset % 64));
    }
    EVP_EncryptUpdate(ctx_, p, &out, p, static_cast<int>(size));
    return buf;
  }

 private:
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
};

// The floor as a benchmark body: reads and deciphers `rec` of the pack `pack`, open at `fd`,
// once per iteration. Counts bytes and items (one record each).
inline void measure_pread_and_chacha(benchmark::State& state, int fd, const vopack::Rec& rec,
                                     std::string_view pack) {
  const auto key = vopack::pack_key(pack);
  Floor floor;
  for (auto _ : state) {
    const std::string buf = floor.pread_and_chacha(fd, rec.offset, rec.size, key);
    if (buf.size() != rec.size) state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rec.size));
}

}  // namespace vo::bench

// The unavoidable work of serving a stored file, the floor the store's benchmarks compare against:
// read the bytes into a fresh buffer and run one ChaCha20 pass over them at their pack offset
// (one EVP set-up, as a one-off caller would). Single-threaded use.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <string>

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

}  // namespace vo::bench

#include "vopack/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vo::vopack::crypto {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// OpenSSL fails these only when out of memory or misbuilt; neither is a condition a caller can
// act on, so it surfaces as an exception that the thread's top-level handler reports.
[[noreturn]] void openssl_failed(const char* what) {
  throw std::runtime_error(std::string("crypto: ") + what + " failed");
}

void digest(const EVP_MD* md, Bytes data, unsigned char* out) {
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) openssl_failed("digest");
}

}  // namespace

Sha256Digest sha256(Bytes data) {
  Sha256Digest out;
  digest(EVP_sha256(), data, out.data());
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    openssl_failed("sha256 init");
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(Bytes data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    openssl_failed("sha256 update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1)
    openssl_failed("sha256 final");
  return out;
}

Blake2b512Digest blake2b512(Bytes data) {
  Blake2b512Digest out;
  digest(EVP_blake2b512(), data, out.data());
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t, 64> signature, Bytes message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::array<std::uint8_t, 32> hkdf_sha256_32(Bytes salt, Bytes input_key_material, Bytes info) {
  std::array<std::uint8_t, 32> out;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) openssl_failed("hkdf fetch");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (kctx == nullptr) openssl_failed("hkdf context");
  char digest_name[] = "SHA256";
  auto* ikm = const_cast<std::uint8_t*>(input_key_material.data());
  auto* salt_p = const_cast<std::uint8_t*>(salt.data());
  auto* info_p = const_cast<std::uint8_t*>(info.data());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, input_key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_p, salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_p, info.size()),
      OSSL_PARAM_construct_end()};
  int rc = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (rc != 1) openssl_failed("hkdf derive");
  return out;
}

void chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                  std::uint32_t counter, std::span<std::uint8_t> data) {
  chacha20_xor(key, nonce, counter, 0, data);
}

void chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                  std::uint32_t counter, std::size_t skip, std::span<std::uint8_t> data) {
  if (data.empty()) return;
  // OpenSSL's ChaCha20 IV is the 32-bit block counter (little-endian) followed by the nonce.
  unsigned char iv[16];
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<unsigned char>(counter >> (8 * i));
  std::memcpy(iv + 4, nonce.data(), 12);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv) != 1)
    openssl_failed("chacha20 init");
  int out_len = 0;
  if (skip > 0) {
    // The cipher keeps its place inside a block: running it over `skip` bytes moves it there.
    unsigned char dummy[64] = {};
    if (skip >= sizeof dummy ||
        EVP_EncryptUpdate(ctx.get(), dummy, &out_len, dummy, static_cast<int>(skip)) != 1)
      openssl_failed("chacha20 skip");
  }
  size_t done = 0;
  while (done < data.size()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size() - done, INT_MAX / 2));
    if (EVP_EncryptUpdate(ctx.get(), data.data() + done, &out_len, data.data() + done, chunk) != 1)
      openssl_failed("chacha20 update");
    done += static_cast<size_t>(chunk);
  }
}

bool random_bytes(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace vo::vopack::crypto

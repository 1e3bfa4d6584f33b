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
#include <utility>

namespace vo::vopack::crypto {

namespace {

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

// The algorithms of the hot paths, fetched from the default provider once per process. The
// implicit fetch behind EVP_sha256() and EVP_chacha20() looks the algorithm up, under a lock, at
// every initialisation, which stops parallel verification from scaling. They are never freed: the
// last users run until the process ends, after which OpenSSL's own clean-up has no use for them.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (fetched == nullptr) openssl_failed("sha256 fetch");
    return fetched;
  }();
  return md;
}

const EVP_CIPHER* chacha20_cipher() {
  static const EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    if (fetched == nullptr) openssl_failed("chacha20 fetch");
    return fetched;
  }();
  return cipher;
}

// One thread's reusable contexts. A context set up once keeps its algorithm, so later uses only
// re-initialise it: no allocation and no reference count shared with other threads per call.
// Freed when the thread ends.
struct ThreadContexts {
  ThreadContexts() = default;
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
  ~ThreadContexts() {
    EVP_MD_CTX_free(spare_sha256);
    EVP_CIPHER_CTX_free(chacha20);
  }

  // A SHA-256 context that no Sha256 of this thread holds, or null (Sha256 takes and returns it).
  EVP_MD_CTX* spare_sha256 = nullptr;
  // The ChaCha20 context, used only inside one chacha20_xor call at a time; null until set up.
  EVP_CIPHER_CTX* chacha20 = nullptr;
};

ThreadContexts& thread_contexts() {
  thread_local ThreadContexts contexts;
  return contexts;
}

}  // namespace

Sha256Digest sha256(Bytes data) {
  Sha256 sha;
  sha.update(data);
  return sha.finish();
}

Sha256::Sha256() {
  EVP_MD_CTX*& spare = thread_contexts().spare_sha256;
  EVP_MD_CTX* ctx = spare != nullptr ? std::exchange(spare, nullptr) : EVP_MD_CTX_new();
  if (ctx == nullptr) openssl_failed("sha256 context");
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    openssl_failed("sha256 init");
  }
  ctx_ = ctx;
}

Sha256::~Sha256() {
  // Given back for the thread's next Sha256, unless another one got there first.
  EVP_MD_CTX*& spare = thread_contexts().spare_sha256;
  if (spare == nullptr) {
    spare = static_cast<EVP_MD_CTX*>(ctx_);
  } else {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
  }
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
  if (skip >= 64) openssl_failed("chacha20 skip");
  // OpenSSL's ChaCha20 IV is the 32-bit block counter (little-endian) followed by the nonce.
  unsigned char iv[16];
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<unsigned char>(counter >> (8 * i));
  std::memcpy(iv + 4, nonce.data(), 12);
  EVP_CIPHER_CTX*& ctx = thread_contexts().chacha20;
  if (ctx == nullptr) {
    EVP_CIPHER_CTX* fresh = EVP_CIPHER_CTX_new();
    if (fresh == nullptr) openssl_failed("chacha20 context");
    if (EVP_EncryptInit_ex2(fresh, chacha20_cipher(), nullptr, nullptr, nullptr) != 1) {
      EVP_CIPHER_CTX_free(fresh);
      openssl_failed("chacha20 init");
    }
    ctx = fresh;
  }
  // The context keeps its cipher: only the key and the IV are set.
  if (EVP_EncryptInit_ex2(ctx, nullptr, key.data(), iv, nullptr) != 1) {
    openssl_failed("chacha20 init");
  }
  int out_len = 0;
  if (skip > 0) {
    // The cipher keeps its place inside a block: running it over `skip` bytes moves it there.
    unsigned char dummy[64] = {};
    if (EVP_EncryptUpdate(ctx, dummy, &out_len, dummy, static_cast<int>(skip)) != 1)
      openssl_failed("chacha20 skip");
  }
  size_t done = 0;
  while (done < data.size()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size() - done, INT_MAX / 2));
    if (EVP_EncryptUpdate(ctx, data.data() + done, &out_len, data.data() + done, chunk) != 1)
      openssl_failed("chacha20 update");
    done += static_cast<size_t>(chunk);
  }
}

bool random_bytes(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace vo::vopack::crypto

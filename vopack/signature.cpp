#include "vopack/signature.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/text.h"
#include "vopack/base64.h"
#include "vopack/crypto.h"

namespace vo::vopack {

namespace {

// The verifier's own failure texts, in the order of the checks.
constexpr const char* kBadKeyEncoding = "bad public key encoding";
constexpr const char* kBadKeyText = "bad public key text";
constexpr const char* kNoKeyLine = "bad public key";
// minisign's failure texts.
constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr const char* kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
constexpr const char* kOtherKey =
    "The signature was created with a different key than the one provided";
constexpr const char* kLegacyAlgorithm = "Unexpected signature algorithm";
constexpr const char* kVerificationFailed = "The signature verification failed";

constexpr std::string_view kCommentLinePrefix = "untrusted comment";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id;
  std::array<std::uint8_t, 32> point;  // the Ed25519 public key
};

// A decoded signature file. trusted_comment views the signature text.
struct SignatureFile {
  std::array<std::uint8_t, 2> algorithm;
  KeyId key_id;
  std::array<std::uint8_t, 64> signature;
  std::string_view trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature;
};

// --- Text helpers -------------------------------------------------------------------------------

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The UTF-8 encodings of the white-space characters (Unicode's White_Space property) beyond ASCII:
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Byte length of the white-space character at the start (at_end: the end) of `s`; 0 if none.
size_t space_length(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  if (is_ascii_space(at_end ? s.back() : s.front())) return 1;
  for (std::string_view w : kWideSpaces)
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s) {
  while (size_t n = space_length(s, false)) s.remove_prefix(n);
  while (size_t n = space_length(s, true)) s.remove_suffix(n);
  return s;
}

// Splits a text into lines at LF; a CR right before the LF is not part of the line. A text that
// ends with LF has no empty line after it; an empty text has no lines.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    size_t lf = rest_.find('\n');
    std::string_view line = rest_.substr(0, lf);
    rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;  // the text after the lines already handed out
};

// minisign data is canonical base64: padded, no line breaks, no stray bits. That is exactly the
// text whose decoding encodes back to itself.
std::optional<std::vector<std::uint8_t>> decode_minisign_base64(std::string_view text) {
  auto bytes = b64_decode(text);
  if (bytes && b64_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

// Decodes `text` as canonical base64 of exactly out.size() bytes.
bool decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  auto bytes = decode_minisign_base64(text);
  if (!bytes || bytes->size() != out.size()) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// --- Decoding -----------------------------------------------------------------------------------

// The key line of a minisign public key: "Ed" or "ED", the key id, the Ed25519 public key.
Result<PublicKey> decode_key_line(std::string_view line) {
  std::array<std::uint8_t, 42> raw;
  if (!decode_exact(trim(line), raw)) return fail(kInvalidEncoding);
  if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D')) return fail(kUnsupportedAlgorithm);
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, key.key_id.size());
  std::memcpy(key.point.data(), raw.data() + 10, key.point.size());
  return key;
}

// `text` is the program's form of a public key: the base64 of a whole public-key file.
Result<PublicKey> decode_public_key(std::string_view text) {
  auto file = b64_decode(trim(text));
  if (!file) return fail(kBadKeyEncoding);
  if (!is_valid_utf8({reinterpret_cast<const char*>(file->data()), file->size()})) {
    return fail(kBadKeyText);
  }
  Lines lines({reinterpret_cast<const char*>(file->data()), file->size()});
  while (auto line = lines.next()) {
    if (!line->starts_with(kCommentLinePrefix)) return decode_key_line(*line);
  }
  return fail(kNoKeyLine);
}

// A signature file: untrusted comment, base64 of algorithm ‖ key id ‖ signature, the trusted
// comment line, base64 of the global signature. Lines after the fourth are ignored.
Result<SignatureFile> decode_signature(std::string_view text) {
  Lines lines(text);
  auto untrusted_comment = lines.next();
  auto signature_line = lines.next();
  auto trusted_line = lines.next();
  auto global_line = lines.next();
  if (!untrusted_comment || !signature_line || !trusted_line || !global_line)
    return fail(kInvalidEncoding);
  std::array<std::uint8_t, 74> raw;
  SignatureFile sig;
  if (!decode_exact(*signature_line, raw) || !trusted_line->starts_with(kTrustedCommentPrefix) ||
      !decode_exact(*global_line, sig.global_signature))
    return fail(kInvalidEncoding);
  std::memcpy(sig.algorithm.data(), raw.data(), 2);
  std::memcpy(sig.key_id.data(), raw.data() + 2, sig.key_id.size());
  std::memcpy(sig.signature.data(), raw.data() + 10, sig.signature.size());
  if (sig.algorithm[0] != 'E' || (sig.algorithm[1] != 'd' && sig.algorithm[1] != 'D'))
    return fail(kUnsupportedAlgorithm);
  sig.trusted_comment = trusted_line->substr(kTrustedCommentPrefix.size());
  return sig;
}

// --- Verification -------------------------------------------------------------------------------

Status check(const PublicKey& key, std::span<const std::uint8_t> message,
             const SignatureFile& sig) {
  if (sig.key_id != key.key_id) return fail(kOtherKey);
  // Legacy signatures ("Ed": Ed25519 over the message itself) are refused; ours are all prehashed.
  if (sig.algorithm[1] != 'D') return fail(kLegacyAlgorithm);
  const crypto::Blake2b512Digest digest = crypto::blake2b512(message);
  if (!crypto::ed25519_verify(key.point, sig.signature, digest)) return fail(kVerificationFailed);
  std::vector<std::uint8_t> covered(sig.signature.begin(), sig.signature.end());
  covered.insert(covered.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!crypto::ed25519_verify(key.point, sig.global_signature, covered))
    return fail(kVerificationFailed);
  return {};
}

}  // namespace

Status verify_sig(std::string_view public_key, std::span<const std::uint8_t> message,
                  std::string_view signature) {
  auto comment = verify_sig_comment(public_key, message, signature);
  if (!comment) return comment.take_error();
  return {};
}

Result<std::string> verify_sig_comment(std::string_view public_key,
                                       std::span<const std::uint8_t> message,
                                       std::string_view signature) {
  Result<PublicKey> key = decode_public_key(public_key);
  if (!key) return key.take_error();
  Result<SignatureFile> sig = decode_signature(signature);
  if (!sig) return sig.take_error();
  if (Status checked = check(*key, message, *sig); !checked) return checked.take_error();
  return std::string(sig->trusted_comment);
}

}  // namespace vo::vopack

// libFuzzer target for the signature check: outside bytes as public key text, message and
// signature text, split at the first two NUL bytes (a missing part is empty). The whole input also
// goes through the base64 decoder. A good seed is a real key text, message and signature joined
// with NULs: from there the fuzzer reaches the cryptographic checks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vopack/base64.h"
#include "vopack/signature.h"

namespace {

// The part of `rest` before the next NUL; `rest` keeps what follows it.
std::string_view take_part(std::string_view& rest) {
  size_t nul = rest.find('\0');
  std::string_view part = rest.substr(0, nul);
  rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  (void)vo::vopack::b64_decode(rest);
  std::string_view key = take_part(rest);
  std::string_view message = take_part(rest);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size());
  vo::Status status = vo::vopack::verify_sig(key, bytes, rest);
  if (!status && status.error().empty()) __builtin_trap();  // every failure has its text
  // The form that hands out the trusted comment agrees with it, and the comment is one line.
  auto comment = vo::vopack::verify_sig_comment(key, bytes, rest);
  if (comment.ok() != status.ok()) __builtin_trap();
  if (comment && comment->find('\n') != std::string::npos) __builtin_trap();
  return 0;
}

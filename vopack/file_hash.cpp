/*
 * Streams a regular file through SHA-256 one buffer at a time, so memory use does not grow with
 * the file. file_sha256 finishes its own digest, while hash_file_into leaves finishing to the
 * caller.
 */
#include "vopack/file_hash.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file_io.h"
#include "base/text.h"

namespace vo::vopack {

namespace {
constexpr size_t kHashBuffer = 1 << 20;
}  // namespace

Result<std::string> file_sha256(const std::filesystem::path& path) {
  crypto::Sha256 sha;
  if (auto hashed = hash_file_into(path, sha); !hashed) return hashed.take_error();
  return hex_digits(sha.finish());
}

Result<std::uint64_t> hash_file_into(const std::filesystem::path& path, crypto::Sha256& sha) {
  auto opened = open_regular_file(path);
  if (!opened) return opened.take_error();
  const UniqueFd file(*opened);
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kHashBuffer]);
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), buf.get(), kHashBuffer);
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    // A read may return less than a full buffer, so just the first n bytes are hashed.
    sha.update({buf.get(), static_cast<size_t>(n)});
    count += static_cast<std::uint64_t>(n);
  }
  return count;
}

}  // namespace vo::vopack

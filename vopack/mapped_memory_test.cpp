#include "vopack/mapped_memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace vo::vopack {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kHugePage = 2 * kMiB;

// The bytes on huge pages (AnonHugePages) of the mappings of this process that overlap
// [data, data + size), from /proc/self/smaps; none when the system does not tell.
std::optional<std::size_t> huge_page_bytes(const char* data, std::size_t size) {
  std::ifstream in("/proc/self/smaps");
  if (!in) return std::nullopt;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + size;
  bool overlaps = false;
  std::size_t sum = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long from = 0, to = 0;
    char dash = 0;
    if (std::sscanf(line.c_str(), "%lx%c%lx", &from, &dash, &to) == 3 && dash == '-') {
      overlaps = from < end && to > begin;
    } else if (overlaps && line.rfind("AnonHugePages:", 0) == 0) {
      sum += std::stoull(line.substr(std::strlen("AnonHugePages:"))) * 1024;
    }
  }
  return sum;
}

// Every byte of a mapping written, it lies on huge pages only as far as whole huge pages of it
// go: its end short of a huge page takes small pages, not a huge page that would hold up to 2 MiB
// that nothing uses (where the system has no huge pages, nothing is on one).
TEST(MappedBytes, TakesNoHugePagePastItsLastWholeOne) {
  for (const std::size_t size :
       {64 * std::size_t{1024}, kHugePage, kHugePage + 4096, 3 * kMiB, 4 * kMiB + 1}) {
    MappedBytes bytes(size);
    std::memset(bytes.data(), 1, size);
    const std::optional<std::size_t> huge = huge_page_bytes(bytes.data(), size);
    if (!huge) GTEST_SKIP() << "no /proc/self/smaps";
    EXPECT_LE(*huge, size / kHugePage * kHugePage) << size;
  }
}

}  // namespace
}  // namespace vo::vopack

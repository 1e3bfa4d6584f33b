#include "vopack/mapped_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vo::vopack {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Mappings of at least this much are laid on huge pages, where the system offers them.
constexpr std::size_t kHugeFrom = kHugePage;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  const auto begin = round_up(reinterpret_cast<std::uintptr_t>(data), kHugePage);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / kHugePage * kHugePage;
  if (end < begin + kHugePage) return;
  // Only a hint: a system without huge pages refuses it and the pages stay small.
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void release_pages(void* data, std::size_t size) {
  const std::size_t page = page_size();
  const auto begin = round_up(reinterpret_cast<std::uintptr_t>(data), page);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

namespace {

// The length of the mapping of `bytes`: whole pages. A mapping that ended on a whole huge page
// would take a huge page for its last bytes too, most of it holding nothing.
std::size_t mapped_length(std::size_t bytes) {
  return round_up(bytes == 0 ? 1 : bytes, page_size());
}

}  // namespace

void* map_anonymous(std::size_t bytes) {
  const std::size_t length = mapped_length(bytes);
  const bool huge = length >= kHugeFrom;
  // A huge mapping starts on a huge page: one huge page more is mapped and the ends are cut off.
  const std::size_t asked = huge ? length + kHugePage : length;
  void* p = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (!huge) return p;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(p, aligned - start);
  const std::uintptr_t tail = aligned + length;
  if (start + asked > tail) ::munmap(reinterpret_cast<void*>(tail), start + asked - tail);
  advise_huge_pages(reinterpret_cast<void*>(aligned), length);
  return reinterpret_cast<void*>(aligned);
}

void unmap_anonymous(void* data, std::size_t bytes) noexcept {
  if (data != nullptr) ::munmap(data, mapped_length(bytes));
}

MappedBytes::MappedBytes(std::size_t size)
    : data_(static_cast<char*>(map_anonymous(size))), size_(size), mapped_(mapped_length(size)) {}

MappedBytes::~MappedBytes() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      released_(std::exchange(other.released_, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    released_ = std::exchange(other.released_, 0);
  }
  return *this;
}

void MappedBytes::release(std::size_t begin, std::size_t end) const {
  end = std::min(end, size_);
  if (data_ != nullptr && end > begin) release_pages(data_ + begin, end - begin);
}

void MappedBytes::release_below(std::size_t offset) {
  // Whole huge pages where the mapping may hold them, so that none is split.
  const std::size_t unit = mapped_ >= kHugeFrom ? kHugePage : page_size();
  const std::size_t end = std::min(offset, mapped_) / unit * unit;
  if (end <= released_) return;
  ::madvise(data_ + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

}  // namespace vo::vopack

#include "vopack/mapped_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vo::vopack {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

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
  if (end < begin + 2 * kHugePage) return;
  // Only a hint: a system without huge pages refuses it and the pages stay small.
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void* map_anonymous(std::size_t bytes) {
  const std::size_t mapped = round_up(bytes == 0 ? 1 : bytes, page_size());
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_anonymous(void* data, std::size_t bytes) noexcept {
  if (data != nullptr) ::munmap(data, round_up(bytes == 0 ? 1 : bytes, page_size()));
}

MappedBytes::MappedBytes(std::size_t size)
    : data_(static_cast<char*>(map_anonymous(size))),
      size_(size),
      mapped_(round_up(size == 0 ? 1 : size, page_size())) {}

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

void MappedBytes::release_below(std::size_t offset) {
  // Whole huge pages where the mapping may hold them, so that none is split.
  const std::size_t unit = mapped_ >= 4 * kHugePage ? kHugePage : page_size();
  const std::size_t end = std::min(offset, mapped_) / unit * unit;
  if (end <= released_) return;
  ::madvise(data_ + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

}  // namespace vo::vopack

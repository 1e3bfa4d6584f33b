// Memory of the catalog's build taken straight from the system as anonymous mappings, so that what
// the build gives back (a shard's text as it is parsed, a shard's records once they are in the
// catalog) leaves the process at once instead of staying in the allocator's free lists, and so
// that the large arrays are backed by huge pages where the system offers them: a mapping of 2 MiB
// or more starts on a huge page and takes whole huge pages, each faulted in at once (a fresh page
// costs a fault and the zeroing of it, and far fewer faults run side by side much faster), but
// for its last part short of a huge page, which takes small pages (a huge page there would hold
// up to 2 MiB that nothing uses).
//
// Thread safety: a MappedBytes is one owner's; MappedAllocator is stateless and may be used from
// any thread.
#pragma once

#include <cstddef>
#include <new>

namespace vo::vopack {

// Asks the system to back [data, data + size) with huge pages where it can (a hint; the range
// may be any part of memory this process owns). Does nothing for ranges under a few huge pages.
void advise_huge_pages(void* data, std::size_t size);

// Gives the whole pages within [data, data + size) back to the system; they read as zero bytes
// afterwards. The range must lie in memory of this process that nothing reads any more.
void release_pages(void* data, std::size_t size);

// Zero-filled bytes of one anonymous mapping. Throws std::bad_alloc when the system has no room.
class MappedBytes {
 public:
  MappedBytes() = default;
  explicit MappedBytes(std::size_t size);
  ~MappedBytes();
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Gives the whole pages below `offset` back to the system; they read as zero bytes afterwards.
  // For callers that are done with the start of the bytes.
  void release_below(std::size_t offset);

  // Gives the whole pages within [begin, end) back to the system, as release_pages does. May be
  // called for disjoint ranges from several threads at once.
  void release(std::size_t begin, std::size_t end) const;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;    // size_ rounded up to whole pages
  std::size_t released_ = 0;  // the bytes from data_ that were given back
};

// An allocator whose every allocation is a mapping of its own, given back whole when it is freed.
// For a few large arrays, not for many small ones (each takes at least a page).
void* map_anonymous(std::size_t bytes);
void unmap_anonymous(void* data, std::size_t bytes) noexcept;

template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(map_anonymous(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { unmap_anonymous(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vo::vopack

#include "vopack/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "vopack/shard.h"
#include "vopack/text.h"

namespace vopack {

namespace {

// Group positions are 16-bit and 0xFFFF means "no group".
constexpr std::size_t kMaxGroups = 65535;

// The shard counts only size a reservation, and a manifest may overstate them: never reserve
// more records than this up front (64 B each: 256 MiB); past it the list grows as it fills.
constexpr std::uint64_t kMaxReservedRecs = std::uint64_t{1} << 22;

// strerror_r comes as GNU (returns the text) or XSI (fills the buffer); both are thread-safe.
[[maybe_unused]] const char* error_text(int rc, const char* buf) {
  return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

std::string os_error_text(int e) {
  char buf[256] = {};
  return format("{} (os error {})", error_text(strerror_r(e, buf, sizeof buf), buf), e);
}

// The whole content of the file at `path`, or the system's error text.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st = {};
  std::string data;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(std::max<std::size_t>(data.size() * 2, 64 * 1024));
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

Error unknown_pack(std::string_view name, std::string_view pack) {
  return fail(format("{}: unknown pack {}", name, pack));
}

Error bad_hash(std::string_view name) { return fail(format("{}: bad hash", name)); }

bool name_less(const Rec& a, const Rec& b) { return a.name.view() < b.name.view(); }

}  // namespace

FixedText::FixedText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("FixedText: text longer than 4 GiB");
  }
  const auto size = static_cast<std::uint32_t>(text.size());
  block_ = std::make_unique_for_overwrite<char[]>(sizeof size + text.size());
  std::memcpy(block_.get(), &size, sizeof size);
  std::memcpy(block_.get() + sizeof size, text.data(), text.size());
}

std::string_view dir_key(std::string_view path) {
  const std::size_t first = path.find('/');
  if (first == std::string_view::npos) return path;
  const std::size_t second = path.find('/', first + 1);
  if (second == std::string_view::npos) return path;
  return path.substr(0, second);
}

Result<Catalog> Catalog::load(Top top, const IndexPathOf& index_path_of) {
  if (top.groups.size() > kMaxGroups) {
    return fail(format("manifest lists {} content groups; at most {} are supported",
                       top.groups.size(), kMaxGroups));
  }
  Catalog cat;
  cat.top = std::move(top);
  const Top& t = cat.top;

  cat.pack_names.reserve(t.packs.size());
  for (const auto& [name, info] : t.packs) cat.pack_names.push_back(name);

  // A name listed twice in `groups` stands for its later position.
  std::unordered_map<std::string_view, std::uint16_t> group_index;
  group_index.reserve(t.groups.size());
  for (std::size_t i = 0; i < t.groups.size(); ++i) {
    group_index.insert_or_assign(t.groups[i], static_cast<std::uint16_t>(i));
  }
  cat.pack_group.reserve(t.packs.size());
  for (const auto& [name, info] : t.packs) {
    const auto it = info.group.empty() ? group_index.end() : group_index.find(info.group);
    cat.pack_group.push_back(it == group_index.end() ? kNoGroup : it->second);
  }

  // Keys view the map keys of `t.packs`, which stay in place for the whole load.
  std::unordered_map<std::string_view, std::uint32_t> pack_index;
  pack_index.reserve(t.packs.size());
  for (const auto& [name, info] : t.packs) {
    pack_index.emplace(name, static_cast<std::uint32_t>(pack_index.size()));
  }

  // Stamps are interned: a deque keeps every text in place while the index views it.
  std::deque<std::string> stamp_list(1);
  std::unordered_map<std::string_view, std::uint32_t> stamp_index{{stamp_list.front(), 0}};

  std::uint64_t counted = 0;
  for (const ShardRef& ref : t.shards) counted += ref.count;
  cat.recs.reserve(static_cast<std::size_t>(std::min(counted, kMaxReservedRecs)));
  bool sorted = true;

  for (const ShardRef& ref : t.shards) {
    // An id of any other form never becomes a path.
    if (!is_shard_id(ref.id)) return shard_hash_mismatch(ref.id);
    Result<ShardText> text = [&]() -> Result<ShardText> {
      Result<std::string> bytes = read_whole_file(index_path_of(ref.id));
      if (!bytes) return shard_failure(ref.id, bytes.error());
      return inflate_shard(ref.id, *bytes);
    }();
    if (!text) return text.take_error();

    // The whole shard must parse before its entries count: the first entry failure is kept and
    // reported only when the rest of the shard is well-formed.
    std::optional<Error> entry_failure;
    auto add_entry = [&](const FileEntryView& e) {
      if (entry_failure) return;
      const auto pack = pack_index.find(e.pack);
      if (pack == pack_index.end()) return void(entry_failure = unknown_pack(e.name, e.pack));
      Rec rec;
      if (!decode_hex(e.hash, rec.hash)) return void(entry_failure = bad_hash(e.name));

      auto stamp = stamp_index.find(e.stamp);
      if (stamp == stamp_index.end()) {
        stamp_list.emplace_back(e.stamp);
        stamp = stamp_index.emplace(stamp_list.back(), stamp_list.size() - 1).first;
      }
      rec.stamp = stamp->second;
      rec.kind = e.kind.empty() ? 'u' : e.kind[0];

      if (!e.alt_pack.empty()) {
        const auto alt_pack = pack_index.find(e.alt_pack);
        if (alt_pack == pack_index.end()) {
          return void(entry_failure = unknown_pack(e.name, e.alt_pack));
        }
        auto alt = std::make_unique<Rec>();
        if (!decode_hex(e.alt_hash, alt->hash)) return void(entry_failure = bad_hash(e.name));
        alt->offset = e.alt_offset;
        alt->size = e.alt_size;
        alt->pack = alt_pack->second;
        alt->stamp = rec.stamp;
        alt->kind = rec.kind;
        rec.alt = std::move(alt);
      }

      rec.name = FixedText(e.name);
      rec.offset = e.offset;
      rec.size = e.size;
      rec.pack = pack->second;
      if (sorted && !cat.recs.empty() && !(cat.recs.back().name.view() < e.name)) sorted = false;
      cat.recs.push_back(std::move(rec));
    };
    Status parsed = parse_shard(ref.id, text->view(), add_entry);
    if (!parsed) return parsed.take_error();
    if (entry_failure) return std::move(*entry_failure);
  }

  if (!sorted) std::stable_sort(cat.recs.begin(), cat.recs.end(), name_less);

  stamp_index.clear();
  cat.stamps.reserve(stamp_list.size());
  for (std::string& s : stamp_list) cat.stamps.push_back(std::move(s));
  return cat;
}

const Rec* Catalog::get(std::string_view name) const {
  if (recs.empty()) return nullptr;
  std::size_t base = 0;
  std::size_t size = recs.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (!(recs[mid].name.view() > name)) base = mid;
    size -= half;
  }
  return recs[base].name.view() == name ? &recs[base] : nullptr;
}

std::string_view Catalog::stamp(const Rec& rec) const {
  if (rec.kind != 'a') return stamps[rec.stamp];
  const auto it = top.dirs.find(std::string(dir_key(rec.name.view())));
  return it == top.dirs.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace vopack

#include "vopack/shard.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>

#include "base/text.h"

namespace vo::vopack {

namespace {

constexpr std::size_t kIdLength = 32;

// A DEFLATE stream expands at most 1032-fold (a 258-byte match in two bits), so no shard text is
// longer than this many times its file; it caps what the gzip trailer may make us reserve.
constexpr std::size_t kMaxDeflateRatio = 1032;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The uncompressed size that the last four bytes of a gzip file claim (ISIZE, little-endian).
// Only a first guess: it is the size mod 2^32, and bytes after the member make it meaningless.
std::size_t trailer_size(std::string_view bytes) {
  if (bytes.size() < 18) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
  return std::size_t{p[0]} | std::size_t{p[1]} << 8 | std::size_t{p[2]} << 16 |
         std::size_t{p[3]} << 24;
}

constexpr std::string_view kCorrupt = "corrupt gzip data (deflate stream, CRC-32 or length)";

bool has_gzip_header(std::string_view bytes) {
  return bytes.size() >= 10 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b && bytes[2] == 8;
}

}  // namespace

bool is_shard_id(std::string_view id) {
  return id.size() == kIdLength && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Error shard_failure(std::string_view id, std::string_view why) {
  return fail(vo::format("shard {}: {}", id, why));
}

Error shard_failure(std::string_view id, const Error& cause) {
  return cause.reworded(vo::format("shard {}: {}", id, cause.text()));
}

Error shard_hash_mismatch(std::string_view id) {
  return shard_failure(id, Error(ErrorKind::kIntegrity, "hash mismatch"));
}

std::size_t shard_text_guess(std::string_view bytes, std::size_t max_text) {
  const std::size_t most = std::min(max_text, bytes.size() * kMaxDeflateRatio);
  return std::min(std::max<std::size_t>(trailer_size(bytes), 64), most);
}

Result<ShardText> inflate_shard(std::string_view id, std::string_view bytes, std::size_t max_text) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();

  // Start from the size the trailer claims and double until the text fits or the bound is hit;
  // libdeflate inflates whole buffers, so each attempt starts again from the beginning.
  const std::size_t most = std::min(max_text, bytes.size() * kMaxDeflateRatio);
  std::size_t capacity = shard_text_guess(bytes, max_text);
  for (;;) {
    auto out = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(capacity, 1));
    std::size_t in_used = 0, out_size = 0;
    const libdeflate_result rc = libdeflate_gzip_decompress_ex(
        d.get(), bytes.data(), bytes.size(), out.get(), capacity, &in_used, &out_size);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
      if (capacity >= most) {
        // Below the bound, only corrupt data can claim more than DEFLATE expands to.
        if (most < max_text) return shard_failure(id, kCorrupt);
        return shard_failure(id, vo::format("uncompressed text larger than {} bytes", max_text));
      }
      capacity = std::min(capacity * 2, most);
      continue;
    }
    if (rc != LIBDEFLATE_SUCCESS) {
      return shard_failure(id, has_gzip_header(bytes) ? kCorrupt : "invalid gzip header");
    }

    const std::string digest =
        hex_digits(crypto::sha256({reinterpret_cast<const std::uint8_t*>(out.get()), out_size}));
    if (id.size() != kIdLength || id != std::string_view(digest).substr(0, kIdLength)) {
      return shard_hash_mismatch(id);
    }
    return ShardText(std::move(out), out_size);
  }
}

namespace detail {

bool EntryReader::read(json::Reader& r, FileEntryView& e) {
  return json::read_tuple_struct(r, "FileEntry", 11, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_string_view(e.name, scratch_[0]);
      case 1:
        return r.read_string_view(e.pack, scratch_[1]);
      case 2:
        return r.read_u64(e.offset);
      case 3:
        return r.read_u64(e.size);
      case 4:
        return r.read_string_view(e.hash, scratch_[2]);
      case 5:
        return r.read_string_view(e.kind, scratch_[3]);
      case 6:
        return r.read_string_view(e.stamp, scratch_[4]);
      case 7:
        return r.read_string_view(e.alt_pack, scratch_[5]);
      case 8:
        return r.read_u64(e.alt_offset);
      case 9:
        return r.read_u64(e.alt_size);
      default:
        return r.read_string_view(e.alt_hash, scratch_[6]);
    }
  });
}

}  // namespace detail

Result<std::vector<FileEntry>> shard_decode(std::string_view id, std::string_view bytes) {
  Result<ShardText> text = inflate_shard(id, bytes);
  if (!text) return text.take_error();
  std::vector<FileEntry> entries;
  Status parsed = parse_shard(id, text->view(), [&](const FileEntryView& e) {
    entries.push_back(FileEntry{std::string(e.name), std::string(e.pack), e.offset, e.size,
                                std::string(e.hash), std::string(e.kind), std::string(e.stamp),
                                std::string(e.alt_pack), e.alt_offset, e.alt_size,
                                std::string(e.alt_hash)});
  });
  if (!parsed) return parsed.take_error();
  return entries;
}

}  // namespace vo::vopack

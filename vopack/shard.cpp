#include "vopack/shard.h"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

Result<ShardText> inflate_shard(std::string_view id, std::string_view bytes, std::size_t max_text,
                                const std::function<void(std::size_t)>& before_buffer,
                                const std::function<void()>& inflated) {
  Result<ShardText> text = inflate_shard_unchecked(id, bytes, max_text, before_buffer, inflated);
  if (!text) return text;
  if (Status checked = check_shard_text(id, text->view()); !checked) return checked.take_error();
  return text;
}

Status check_shard_text(std::string_view id, std::string_view text) {
  const std::string digest =
      hex_digits(crypto::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  if (id.size() != kIdLength || id != std::string_view(digest).substr(0, kIdLength)) {
    return shard_hash_mismatch(id);
  }
  return {};
}

Result<ShardText> inflate_shard_unchecked(std::string_view id, std::string_view bytes,
                                          std::size_t max_text,
                                          const std::function<void(std::size_t)>& before_buffer,
                                          const std::function<void()>& inflated) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();

  // Start from the size the trailer claims and double until the text fits or the bound is hit;
  // libdeflate inflates whole buffers, so each attempt starts again from the beginning.
  const std::size_t most = std::min(max_text, bytes.size() * kMaxDeflateRatio);
  std::size_t capacity = shard_text_guess(bytes, max_text);
  for (;;) {
    if (before_buffer) before_buffer(capacity);
    MappedBytes out(std::max<std::size_t>(capacity, 1));
    std::size_t in_used = 0, out_size = 0;
    const libdeflate_result rc = libdeflate_gzip_decompress_ex(
        d.get(), bytes.data(), bytes.size(), out.data(), capacity, &in_used, &out_size);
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
    if (inflated) inflated();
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

namespace {

bool is_whitespace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// A byte that a JSON string holds as it is: printable ASCII other than the quote and the
// backslash. Every other byte (escape, control, UTF-8) is left to the JSON reader.
bool is_plain(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

// How often, in bytes of progress, the quick pass says how far it has read.
constexpr std::size_t kConsumedEvery = std::size_t{2} << 20;

// The quick pass over one text: a cursor with the line it stands on. Every method returns false,
// having consumed any part of its token, when the form is not the common one.
class QuickPass {
 public:
  explicit QuickPass(std::string_view text, std::size_t from = 0)
      : begin_(text.data()), p_(text.data() + from), end_(text.data() + text.size()) {}

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t line() const { return line_; }
  std::size_t line_start() const { return line_start_; }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool at_end() const { return p_ == end_; }

  void skip_whitespace() {
    while (p_ < end_ && is_whitespace(*p_)) {
      if (*p_ == '\n') {
        ++line_;
        line_start_ = offset() + 1;
      }
      ++p_;
    }
  }

  bool take(char c) {
    if (p_ < end_ && is_whitespace(*p_)) skip_whitespace();
    if (!at(c)) return false;
    ++p_;
    return true;
  }

  bool string(std::string_view& out, std::string& scratch) {
    if (!take('"')) return false;
    const char* q = p_;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);  // as signed bytes, 0x80 and up are below it too
    while (end_ - q >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) {
        q += std::countr_zero(mask);
        break;
      }
      q += 16;
    }
#endif
    while (q < end_ && is_plain(*q)) ++q;
    if (q < end_ && *q == '"') {
      out = std::string_view(p_, static_cast<std::size_t>(q - p_));
      p_ = q + 1;
      return true;
    }
    if (q == end_) return false;
    // An escape or a byte beyond plain ASCII: the reader reads the string, from its quote.
    --p_;
    json::Reader r(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (!r.read_string_view(out, scratch)) return false;
    p_ += r.position();
    return true;
  }

  bool number(std::uint64_t& out) {
    if (p_ < end_ && is_whitespace(*p_)) skip_whitespace();
    const char* q = p_;
    const char* const last = q + std::min<std::ptrdiff_t>(19, end_ - q);
    std::uint64_t value = 0;
    while (q < last && is_digit(*q)) value = value * 10 + static_cast<unsigned>(*q++ - '0');
    if (q == p_) return false;  // a sign or no number at all
    const bool more = q < end_ && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E');
    if (!more && !(*p_ == '0' && q - p_ > 1)) {
      out = value;
      p_ = q;
      return true;
    }
    // Twenty digits or more, a leading zero, a fraction: the reader reads the number.
    json::Reader r(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (!r.read_u64(out)) return false;
    p_ += r.position();
    return true;
  }

  bool entry(FileEntryView& e, std::string (&scratch)[7]) {
    return take('[') && string(e.name, scratch[0]) && take(',') && string(e.pack, scratch[1]) &&
           take(',') && number(e.offset) && take(',') && number(e.size) && take(',') &&
           string(e.hash, scratch[2]) && take(',') && string(e.kind, scratch[3]) && take(',') &&
           string(e.stamp, scratch[4]) && take(',') && string(e.alt_pack, scratch[5]) &&
           take(',') && number(e.alt_offset) && take(',') && number(e.alt_size) && take(',') &&
           string(e.alt_hash, scratch[6]) && take(']');
  }

 private:
  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// "<message> at line L column C" of a reader that read `prefix` bytes of its own and then the text
// from `resume` on, told of the whole text.
std::string relocated(std::string error, const Resume& resume, std::size_t prefix) {
  constexpr std::string_view kAtLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  const std::size_t at = error.rfind(kAtLine);
  const std::size_t col = at == std::string::npos ? at : error.find(kColumn, at);
  if (col == std::string::npos) return error;
  std::size_t line = 0, column = 0;
  const char* const line_begin = error.data() + at + kAtLine.size();
  const char* const column_begin = error.data() + col + kColumn.size();
  std::from_chars(line_begin, error.data() + col, line);
  std::from_chars(column_begin, error.data() + error.size(), column);
  if (line == 1) {
    column = column + (resume.offset - resume.line_start) - prefix;
    line = resume.line;
  } else {
    line += resume.line - 1;
  }
  error.resize(at);
  return vo::format("{} at line {} column {}", error, line, column);
}

}  // namespace

Resume parse_entries_quickly(std::string_view text, const EntrySink& sink) {
  QuickPass q(text);
  Resume resume;  // the start of the text
  if (!q.take('[')) return resume;
  const auto mark = [&](Resume::At at) { resume = {at, q.offset(), q.line(), q.line_start()}; };
  mark(Resume::At::kFirstElement);
  std::string scratch[7];
  FileEntryView e;
  std::size_t reported = 0;
  for (bool first = true;; first = false) {
    if (q.take(']')) {
      q.skip_whitespace();
      if (q.at_end()) return {Resume::At::kDone};
      return resume;
    }
    if (!first && !q.take(',')) return resume;
    if (!q.entry(e, scratch)) return resume;
    sink.entry(sink.context, e);
    mark(Resume::At::kNextElement);
    if (resume.offset - reported >= kConsumedEvery) {
      reported = resume.offset;
      sink.consumed(sink.context, reported);
    }
  }
}

std::vector<std::size_t> stretch_cuts(std::string_view text, std::size_t every) {
  std::vector<std::size_t> cuts;
  if (every == 0) return cuts;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const auto skip_whitespace = [&](const char* p) {
    while (p < end && is_whitespace(*p)) ++p;
    return p;
  };
  for (std::size_t target = every; target < text.size(); target += every) {
    const char* p = begin + std::max(target, cuts.empty() ? 0 : cuts.back() + 1);
    const char* const give_up = begin + std::min(text.size(), target + every);
    for (;;) {
      p = static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(give_up - p)));
      if (p == nullptr) break;
      const char* comma = skip_whitespace(p + 1);
      ++p;
      if (comma == end || *comma != ',') continue;
      const char* open = skip_whitespace(comma + 1);
      if (open == end || *open != '[') continue;
      const char* quote = skip_whitespace(open + 1);
      if (quote == end || *quote != '"') continue;
      cuts.push_back(static_cast<std::size_t>(comma + 1 - begin));
      break;
    }
    if (!cuts.empty()) target = std::max(target, cuts.back());
  }
  return cuts;
}

bool parse_stretch_quickly(std::string_view text, std::size_t begin, std::size_t end,
                           const EntrySink& sink) {
  QuickPass q(text, begin);
  const bool last = end == text.size();
  if (begin == 0) {
    if (!q.take('[')) return false;
    // The empty list: only a stretch that is the whole text can hold it.
    if (last && q.take(']')) {
      q.skip_whitespace();
      return q.at_end();
    }
  }
  std::string scratch[7];
  FileEntryView e;
  for (;;) {
    if (!q.entry(e, scratch)) return false;
    sink.entry(sink.context, e);
    if (q.take(',')) {
      if (q.offset() == end && !last) return true;
      if (q.offset() >= end) return false;
      continue;
    }
    if (!last || !q.take(']')) return false;
    q.skip_whitespace();
    return q.at_end();
  }
}

Status parse_entries_strictly(std::string_view id, std::string_view text, const Resume& resume,
                              const std::function<void(const FileEntryView&)>& on_entry) {
  // The reader takes over inside the list: it reads a list made of what stands at the resumption
  // point, behind an opening "[" (and an empty entry to be passed over, where an entry stood
  // before), which puts it in the state it would be in there.
  std::string own;
  std::string_view read = text;
  std::size_t prefix = 0;
  bool pass_over = false;
  if (resume.at != Resume::At::kStart) {
    const std::string_view lead = resume.at == Resume::At::kFirstElement ? "[" : "[[]";
    prefix = lead.size();
    pass_over = resume.at == Resume::At::kNextElement;
    own.reserve(prefix + text.size() - resume.offset);
    own.append(lead).append(text.substr(resume.offset));
    read = own;
  }
  json::Reader r(read);
  EntryReader entries;
  FileEntryView entry;
  const bool ok = json::read_seq(r,
                                 [&] {
                                   if (pass_over) {
                                     pass_over = false;
                                     return r.skip_value();
                                   }
                                   if (!entries.read(r, entry)) return false;
                                   on_entry(static_cast<const FileEntryView&>(entry));
                                   return true;
                                 }) &&
                  r.finish();
  if (ok) return {};
  if (resume.at == Resume::At::kStart) return shard_failure(id, r.error());
  return shard_failure(id, relocated(r.error(), resume, prefix));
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

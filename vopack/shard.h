// Shard index files: the gzip-compressed JSON lists of stored files that a manifest names by a
// content-derived id (state/index/<id>.json.gz).
//
// A shard's id is the first 32 lowercase hex digits of the SHA-256 of its uncompressed JSON text,
// so a shard is checked against the signed manifest without a signature of its own. shard_decode
// inflates a shard file, checks it against its id and only then parses it. The lower layer
// (inflate_shard, parse_shard) lets the catalog read entries as views without copying their
// texts, and give the text back to the system as it goes.
//
// Thread safety: every function here is pure and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/result.h"
#include "vopack/crypto.h"
#include "vopack/mapped_memory.h"

namespace vo::vopack {

// One stored file as a shard lists it: a JSON array of exactly these 11 elements, in this order.
// What the texts must contain (known packs, hex digests) is the catalog's check, not the shard's.
struct FileEntry {
  std::string name;
  std::string pack;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string hash;
  std::string kind;
  std::string stamp;
  std::string alt_pack;  // "" when the file has no fallback copy
  std::uint64_t alt_offset = 0;
  std::uint64_t alt_size = 0;
  std::string alt_hash;
  bool operator==(const FileEntry&) const = default;
};

// The most uncompressed text one shard may hold; a larger shard is refused, not inflated. A real
// shard of a 4,000,000-record release in 16 shards holds about 30 MB; the bound leaves room for
// eight times that, and keeps a small compressed file that inflates without end (a gzip bomb)
// from taking more memory than that.
inline constexpr std::size_t kMaxShardText = std::size_t{256} << 20;
// The most a shard file (compressed) may hold, downloaded or read from disk: well above any real
// one, a fraction of the text above.
inline constexpr std::size_t kMaxShardFileBytes = std::size_t{64} << 20;

// True when `id` is exactly 32 lowercase hex digits. A shard id becomes a path or a URL only
// after this check, so no manifest can name a file outside the index folder.
bool is_shard_id(std::string_view id);

// Decodes the bytes of a shard file: inflates its first gzip member, checks the text against
// `id` and parses the entries, in file order. Fails with "shard <id>: ..."; never partial.
Result<std::vector<FileEntry>> shard_decode(std::string_view id, std::string_view bytes);

// The failure "shard <id>: <why>", shared by every step that handles one shard.
Error shard_failure(std::string_view id, std::string_view why);
// The same for a failure with a cause of its own, whose kind and operating-system code it keeps.
Error shard_failure(std::string_view id, const Error& cause);

// The failure of a shard whose content does not match its id, or whose id is not one
// (!is_shard_id): "shard <id>: hash mismatch", of kind kIntegrity.
Error shard_hash_mismatch(std::string_view id);

// ---- the steps of shard_decode, for readers that want the entries as views ----

// The uncompressed JSON text of a shard, verified against its id, in memory of its own.
class ShardText {
 public:
  ShardText() = default;
  ShardText(MappedBytes bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}
  std::string_view view() const { return {bytes_.data(), size_}; }

  // Gives the memory of the text before `offset` back as far as whole pages go; those bytes
  // read as zero bytes afterwards. For a reader that is past them for good.
  void release_before(std::size_t offset) { bytes_.release_below(offset); }

  // The same for the whole pages within [begin, end), for readers of stretches of the text that
  // are past them for good; several at once for disjoint stretches.
  void release(std::size_t begin, std::size_t end) const { bytes_.release(begin, end); }

  // The memory of the text, for a caller that is done with the text and writes it over.
  MappedBytes memory() && {
    size_ = 0;
    return std::move(bytes_);
  }

 private:
  MappedBytes bytes_;
  std::size_t size_ = 0;
};

// The size of text that inflate_shard first makes room for, for the bytes of a shard file: what
// the gzip trailer claims, within what `max_text` and the file's length allow. Only a guess (the
// trailer holds the size mod 2^32, and bytes after the member make it meaningless), for callers
// that plan memory.
std::size_t shard_text_guess(std::string_view bytes, std::size_t max_text = kMaxShardText);

// Inflates the first gzip member of `bytes` (at most `max_text` bytes of text) and checks its
// SHA-256 against `id`, before anything of the text is interpreted. The text is inflated into a
// buffer of shard_text_guess's size, and into buffers twice as large while it does not fit;
// `before_buffer`, when given, is called with the size of each buffer before it is made (the
// buffer before it is gone by then), so that a caller can account for the memory, and wait.
// `inflated`, when given, is called once the whole text is inflated, before it is checked: the
// bytes are read no more from then on, so that a caller can give their memory back.
Result<ShardText> inflate_shard(std::string_view id, std::string_view bytes,
                                std::size_t max_text = kMaxShardText,
                                const std::function<void(std::size_t)>& before_buffer = nullptr,
                                const std::function<void()>& inflated = nullptr);

// inflate_shard without the check against `id`: for a caller that checks the text itself with
// check_shard_text before it takes anything it read from the text as the shard's (it may read
// the text meanwhile, as untrusted bytes). The same failures, but for the hash mismatch.
Result<ShardText> inflate_shard_unchecked(
    std::string_view id, std::string_view bytes, std::size_t max_text = kMaxShardText,
    const std::function<void(std::size_t)>& before_buffer = nullptr,
    const std::function<void()>& inflated = nullptr);

// The check inflate_shard makes: `text`'s SHA-256 begins with the 32 hex digits `id`; otherwise
// the failure "shard <id>: hash mismatch".
Status check_shard_text(std::string_view id, std::string_view text);

// A FileEntry whose texts view the shard text (or the parser's own buffers when a string holds
// escapes). Valid only during the call that receives it.
struct FileEntryView {
  std::string_view name;
  std::string_view pack;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string_view hash;
  std::string_view kind;
  std::string_view stamp;
  std::string_view alt_pack;
  std::uint64_t alt_offset = 0;
  std::uint64_t alt_size = 0;
  std::string_view alt_hash;
};

namespace detail {
// Reads one FileEntry from `r`; owns the buffers that unescaped texts live in.
class EntryReader {
 public:
  bool read(json::Reader& r, FileEntryView& out);

 private:
  std::string scratch_[7];
};

// Where parse_shard goes on after the quick pass over the common form of a shard: the byte at
// which the JSON reader takes over, what stands there, and the line the byte lies on (counted
// from 1, with the offset at which that line starts), so that its errors name the place in the
// whole text.
struct Resume {
  enum class At {
    kDone,          // the whole document was read
    kStart,         // the start of the text: the reader reads the whole document
    kFirstElement,  // just after the opening "[" of the list
    kNextElement,   // just after an entry
  };
  At at = At::kStart;
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
};

// What the quick pass calls: `entry` for each entry, `consumed` with an offset before which the
// pass and the reader after it read no byte again.
struct EntrySink {
  void* context;
  void (*entry)(void* context, const FileEntryView& e);
  void (*consumed)(void* context, std::size_t offset);
};

// The quick pass: reads entries of the form writers produce (JSON strings of plain characters,
// integers of up to 19 digits; any whitespace between the tokens) as the reader would and
// delivers them, and stops before anything else, whether unusual or malformed. Strings with
// escapes or bytes outside plain ASCII and longer integers are read by the JSON reader itself,
// one value at a time, so their meaning is its own. Returns where the reader must go on.
Resume parse_entries_quickly(std::string_view text, const EntrySink& sink);

// The JSON reader from `resume` on, to the end of the document, delivering the remaining
// entries; fails as the reader would on the whole text, with the same line and column.
Status parse_entries_strictly(std::string_view id, std::string_view text, const Resume& resume,
                              const std::function<void(const FileEntryView&)>& on_entry);

// Offsets at which a shard text may be cut into stretches that are read side by side, about
// `every` bytes apart, ascending, each inside the text: just after a comma that stands between
// an entry's closing "]" and the next entry's opening "[" and quote (whitespace allowed between
// them). Found without reading the text as JSON, so only a guess: a name may hold the same
// bytes; the stretches tell.
std::vector<std::size_t> stretch_cuts(std::string_view text, std::size_t every);

// The quick pass over the stretch text[begin, end), whose ends are 0, the text's size or offsets
// that stretch_cuts gave: delivers its entries and returns true when the stretch holds exactly
// whole entries of the form the quick pass reads, each followed by a comma that ends at `end`
// or, in the stretch that ends the text, by the closing "]" and nothing but whitespace; behind
// the opening "[" (and whitespace) in the stretch that starts it. False otherwise, and the
// entries delivered so far mean nothing. The stretches of one set of cuts that all return true
// together hold every entry of a well-formed document, in order, as parse_shard delivers them.
bool parse_stretch_quickly(std::string_view text, std::size_t begin, std::size_t end,
                           const EntrySink& sink);
}  // namespace detail

// Parses a verified shard text: one JSON array of FileEntry arrays, then only whitespace. Calls
// `on_entry(const FileEntryView&)` for each entry in file order; a failure of the JSON reader ends
// the parse as "shard <id>: <reader's error>", after the entries before it were delivered.
// `on_consumed(offset)` is called now and then with an offset before which the parse reads no
// byte of `text` again, so that a caller may give that memory back (ShardText::release_before).
template <class OnEntry, class OnConsumed>
Status parse_shard(std::string_view id, std::string_view text, OnEntry&& on_entry,
                   OnConsumed&& on_consumed) {
  using Entry = std::remove_reference_t<OnEntry>;
  using Consumed = std::remove_reference_t<OnConsumed>;
  struct Both {
    Entry* entry;
    Consumed* consumed;
  } both{&on_entry, &on_consumed};
  const detail::EntrySink sink{
      &both, [](void* c, const FileEntryView& e) { (*static_cast<Both*>(c)->entry)(e); },
      [](void* c, std::size_t offset) { (*static_cast<Both*>(c)->consumed)(offset); }};
  const detail::Resume resume = detail::parse_entries_quickly(text, sink);
  if (resume.at == detail::Resume::At::kDone) return {};
  return detail::parse_entries_strictly(id, text, resume,
                                        [&](const FileEntryView& e) { on_entry(e); });
}

template <class OnEntry>
Status parse_shard(std::string_view id, std::string_view text, OnEntry&& on_entry) {
  return parse_shard(id, text, std::forward<OnEntry>(on_entry), [](std::size_t) {});
}

}  // namespace vo::vopack

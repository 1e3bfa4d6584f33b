/*
 * Serializes a folder move to bytes, parses it back, and uses it to repair the folders after an
 * interruption. settle_interrupted_move drives the repair: it parses the record, takes one
 * direction from the settings, and asks settle_step what to do with each named folder. The record
 * file is the state that survives between runs, so it goes last: a kill during the repair leaves
 * it in place, and the next start repeats the steps.
 */
#include "app/launcher/move_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/launcher/settings.h"
#include "app/store/atomic_file.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"

namespace vo {

namespace fs = std::filesystem;

namespace {

// parse_move_record compares this whole line, number and newline included, so bytes starting with
// "velmo install move 2" are refused before a field is read.
constexpr std::string_view kHeader = "velmo install move 1\n";
// Two paths and two names: a longer file was not written by a launcher.
constexpr std::size_t kMaxRecordBytes = 64 << 10;

// Whether `path` itself is a folder (a symbolic link is not followed).
bool is_real_folder(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a link whose destination is gone still counts as existing and can be renamed
// back.
bool exists_itself(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes from the folder `copy` what `original` holds too, by relative path: files and links,
// then the folders this leaves empty, then `copy` itself when it is empty. What only `copy` holds
// (the user's own files in a folder the move copied into) stays. Links are removed, never
// followed; a link in place of `copy` is left alone (a copy never makes one).
void remove_copied_entries(const fs::path& copy, const fs::path& original) {
  if (!is_real_folder(copy)) return;
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(copy, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(it->path());
  }
  // The names are gathered first because removing entries during a directory iteration leaves it
  // unspecified whether the iterator still sees them. Matching goes by name and kind, not content,
  // so a file cut short ("curr" for "current") is removed too. With keep.txt found only in `copy`,
  // the closing rmdir fails on the non-empty folder, which keeps it.
  for (const fs::path& entry : entries) {
    const fs::path counterpart = original / entry.filename();
    if (!exists_itself(counterpart)) continue;
    const bool folder = is_real_folder(entry);
    if (folder != is_real_folder(counterpart)) continue;  // not a copy of it
    if (folder) {
      remove_copied_entries(entry, counterpart);
    } else {
      remove_quietly(entry);
    }
  }
  (void)::rmdir(copy.c_str());
}

// A field that ends with a NUL byte, taken from the front of `rest`.
bool take_field(std::string_view& rest, std::string_view& field) {
  const size_t end = rest.find('\0');
  if (end == std::string_view::npos) return false;
  field = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return true;
}

std::string shown(const fs::path& path) {
  return escape_line_text(path_text(path));
}

}  // namespace

fs::path move_record_path(const fs::path& settings_file) {
  return settings_file.parent_path() / "install_move.bin";
}

fs::path partial_copy_path(const fs::path& target, std::string_view name) {
  // For "packs" this gives `.packs.vo-partial` inside `target`, a name that settling never
  // mistakes for a placed `packs`.
  return target / vo::format(".{}.vo-partial", name);
}

std::string move_record_bytes(const MoveRecord& record) {
  std::string out(kHeader);
  // A POSIX path cannot contain a NUL byte, so the terminator needs no escaping, even when a path
  // holds newlines or ill-formed UTF-8.
  for (const std::string& field : {record.old.native(), record.target.native()}) {
    out += field;
    out += '\0';
  }
  for (const std::string& name : record.folders) {
    out += name;
    out += '\0';
  }
  return out;
}

Result<MoveRecord> parse_move_record(std::string_view bytes) {
  if (!bytes.starts_with(kHeader)) return fail("not a move record of this launcher");
  std::string_view rest = bytes.substr(kHeader.size());
  std::string_view old, target;
  if (!take_field(rest, old) || !take_field(rest, target)) return fail("the record is cut short");
  MoveRecord record{fs::path(std::string(old)), fs::path(std::string(target)), {}};
  // An empty field is refused here as well, since an empty path is not absolute.
  if (!record.old.is_absolute() || !record.target.is_absolute()) {
    return fail("the record names a folder that is not absolute");
  }
  while (!rest.empty()) {
    std::string_view name;
    if (!take_field(rest, name)) return fail("the record is cut short");
    const bool known =
        std::find(kContentFolders.begin(), kContentFolders.end(), name) != kContentFolders.end();
    const bool again =
        std::find(record.folders.begin(), record.folders.end(), name) != record.folders.end();
    // An unknown name returns at once and never enters `folders`, so a repeated name is always a
    // known one and `known` alone picks the message. "packs", "packs" fails on the second pass as
    // "twice".
    if (!known || again) {
      return fail(vo::format("the record names the folder `{}` {}", escape_line_text(name),
                             known ? "twice" : "that a move never takes"));
    }
    record.folders.emplace_back(name);
  }
  return record;
}

Status write_move_record(const fs::path& settings_file, const MoveRecord& record) {
  return write_atomic(move_record_path(settings_file), move_record_bytes(record));
}

void remove_move_record(const fs::path& settings_file) {
  const fs::path path = move_record_path(settings_file);
  remove_quietly(path);
  // The removal changes the folder's entries, so the folder is synced too; otherwise a power cut
  // could bring the record back.
  UniqueFd folder(open_file(path.parent_path(), O_RDONLY | O_DIRECTORY));
  if (folder.valid()) (void)full_sync(folder.get());
}

SettleStep settle_step(bool settings_name_target, bool in_old, bool in_target) {
  if (settings_name_target) {
    // The old copy goes only when the target has the folder as well; with (true, true, false) the
    // old one is the sole copy and stays.
    return in_old && in_target ? SettleStep::kRemoveOldCopy : SettleStep::kNone;
  }
  if (!in_target) return SettleStep::kNone;
  return in_old ? SettleStep::kRemoveTargetCopy : SettleStep::kRenameBack;
}

void settle_interrupted_move(const fs::path& settings_file) {
  const fs::path path = move_record_path(settings_file);
  if (!exists_itself(path)) return;
  auto bytes = read_whole_file(path, kMaxRecordBytes);
  auto record = bytes ? parse_move_record(*bytes) : Result<MoveRecord>(bytes.take_error());
  if (!record) {
    log_line(
        vo::format("move: the record of an interrupted move cannot be read, so it is "
                   "removed: {}",
                   escape_line_text(record.error())));
    remove_move_record(settings_file);
    return;
  }
  const MoveRecord& r = *record;
  // Decided once before the loop, so that the folders are not settled in different directions.
  const bool finish = load_settings(settings_file).install_dir == r.target.native();
  bool settled = true;
  for (const std::string& name : r.folders) {
    const fs::path in_old = r.old / name, in_target = r.target / name;
    std::error_code ec;
    fs::remove_all(partial_copy_path(r.target, name), ec);
    switch (settle_step(finish, exists_itself(in_old), exists_itself(in_target))) {
      case SettleStep::kNone:
        break;
      case SettleStep::kRemoveOldCopy:
        fs::remove_all(in_old, ec);
        break;
      case SettleStep::kRenameBack:
        if (::rename(in_target.c_str(), in_old.c_str()) != 0) {
          // Saved first, because building the log line may change errno.
          const int code = errno;
          log_line(vo::format("move: {} cannot go back to {}: {}", shown(in_target), shown(in_old),
                              os_error_description(code)));
          // The loop still settles the remaining folders. At the next start a folder already back
          // in old gives (false, true, false), hence kNone, so only the failed one is tried again.
          settled = false;
        }
        break;
      case SettleStep::kRemoveTargetCopy:
        remove_copied_entries(in_target, in_old);
        break;
    }
  }
  if (finish) (void)::rmdir(r.old.c_str());  // only when nothing else is in it
  if (!settled) return;
  remove_move_record(settings_file);
  log_line(finish ? vo::format("move: the interrupted move to {} is finished", shown(r.target))
                  : vo::format("move: the interrupted move to {} is undone; {} holds the install",
                               shown(r.target), shown(r.old)));
}

}  // namespace vo

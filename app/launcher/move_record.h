// The record of an install-folder move under way, and how a start settles a move that a crash
// (a kill, a power cut) left half done.
//
// A move that takes the installed content writes the record beside settings.json before its first
// rename and removes it once the old copies are gone. Until the settings name the target, the old
// folder still holds (or, by renaming back, can again hold) the whole install; from then on the
// target holds it. So a start that finds the record finishes the move when the settings name the
// target (the old copies go) and undoes it otherwise (what was renamed goes back, what was copied
// goes), and the check that follows finds a whole install where the settings point.
//
// The record is written with write_atomic: old folder, target folder and the content folders the
// move takes, each ended by a NUL byte, after a header line. Paths are kept byte for byte.
//
// Threads: settle_interrupted_move and the record's writes run with AppState::busy held (in the
// check's thread or the move's task), so no check, move or uninstall runs beside them. The
// parsing and the decision are pure and callable from anywhere.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vo {

// The two folders of a content root that a move takes along, in the order it takes them.
inline constexpr std::array<std::string_view, 2> kContentFolders = {"packs", "state"};

struct MoveRecord {
  std::filesystem::path old;         // the install folder the move takes the content from
  std::filesystem::path target;      // the folder it takes it to (valid UTF-8)
  std::vector<std::string> folders;  // the content folders old held, of kContentFolders
  bool operator==(const MoveRecord&) const = default;
};

// The record file: "install_move.bin" beside settings.json.
std::filesystem::path move_record_path(const std::filesystem::path& settings_file);

// Where a copy of the content folder `name` is made in `target` before it is renamed into place;
// whatever is found there is a copy that did not finish.
std::filesystem::path partial_copy_path(const std::filesystem::path& target, std::string_view name);

std::string move_record_bytes(const MoveRecord& record);

// The record in `bytes`, or why it is not one: a header this launcher does not write, a field
// cut short, a folder that is not absolute, an unknown or repeated content folder, bytes after
// the last field.
Result<MoveRecord> parse_move_record(std::string_view bytes);

// Writes the record atomically (flushed to the device before it is visible); the OS error.
Status write_move_record(const std::filesystem::path& settings_file, const MoveRecord& record);

// Removes the record; a failure is ignored (a later start settles a move that is already whole).
void remove_move_record(const std::filesystem::path& settings_file);

// What settling does with one content folder of the record, from where it is found: `in_old`,
// `in_target` tell whether old/<name> and target/<name> exist (a link as itself: a rename moves
// a link the user put in place of the folder as it is).
enum class SettleStep {
  kNone,              // where it belongs already
  kRemoveOldCopy,     // the move is recorded: the old copy goes
  kRenameBack,        // not recorded, and renamed away: it goes back to old
  kRemoveTargetCopy,  // not recorded, and copied: what old also holds goes from the target
};
SettleStep settle_step(bool settings_name_target, bool in_old, bool in_target);

// When a record is found beside `settings_file`: finishes or undoes the move it tells of, as the
// settings decide, and removes the record once that is done. A record that cannot be read is
// removed with a line saying why; a folder that cannot be renamed back keeps the record for the
// next start. Nothing happens when there is no record.
void settle_interrupted_move(const std::filesystem::path& settings_file);

}  // namespace vo

// The install-folder move behind the `set_install_dir` command: the installed content (the
// folders packs and state of the content root) goes to the folder the user picked, and
// settings.json and install_dir.txt name that folder from then on.
//
// The move renames where it can and copies (each file flushed to the device) where a rename
// fails, as across volumes; a copy is made under a temporary name and renamed into place once it
// is whole. It records the new folder before it removes the old copies, and when recording
// fails, or a copy fails, it puts everything back as it was. A crash in between is settled by the
// next start from the move's record (move_record.h): at every point the settings name a folder
// that holds a whole install, or will once the record is settled. It never writes through a link
// it did not make. It opens no store and starts no check.
//
// Threads: set_install_dir may be called from any thread; move_install_task and move_install
// block on the disk and run on the shell's blocking-task pool. AppState::busy keeps them apart
// from a check, an uninstall and each other; the game window's existence refuses them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/command.h"
#include "shell/shell.h"

namespace vo {

struct Hd;

// How long a move waits for the HD downloader to leave the pass in hand before it touches the
// old folder. The downloader notices the stop within about a second while data flows; a body that
// stalls has no time-out, and then the move goes on when the bound has passed.
inline constexpr std::chrono::milliseconds kHdIdleBound{5'000};

// For tests that stop a move at a chosen moment: called with the name of each step just before
// the step is taken: "move packs", "copy file" (each file of a copy), "place packs" (a whole copy
// renamed into place), "move state", "place state", "save settings", "remove old packs", "remove
// old state", "remove record". The launcher passes none.
using MoveStepHook = std::function<void(std::string_view step)>;

// Copies the folder `source` into `destination` (made with its parents when missing): folders
// by recursion, everything else as a file with its content and permission bits (a symbolic link
// in `source` copies what it points to), overwriting files of the same name. A symbolic link
// where the copy would make a folder or a file is refused (ELOOP), never written through. Each
// copied file and folder is flushed to the device. The first error ends the copy and is returned
// (an OS error, with its code); what was copied before it stays. When `created` is given, it
// receives every file and folder the copy made that did not exist before (the outermost ones: a
// made folder stands for all inside it), each before it is written.
Status copy_dir_recursive(const std::filesystem::path& source,
                          const std::filesystem::path& destination,
                          std::vector<std::filesystem::path>* created = nullptr,
                          const MoveStepHook& at_step = {});

// What one move did with one of the two folders it handles.
struct MovedFolder {
  enum class How { kUntouched, kRenamed, kCopied };
  std::string name;                         // "packs" or "state"
  How how = How::kUntouched;                // kCopied also for a copy that failed half-way
  std::vector<std::filesystem::path> made;  // kCopied: what the copy made in the target
};

// Puts back what the move did: a folder moved by rename is renamed back to `old`; what a copy
// made in `target` is removed, and nothing else there (a folder of that name that was already
// in the target stays, with what it held). Errors are ignored: a folder that cannot be renamed
// back stays whole in `target`.
void roll_back_move(const std::filesystem::path& old, const std::filesystem::path& target,
                    const std::vector<MovedFolder>& moved);

// After the copy into `destination` (target/packs or target/state) failed with `error`: rolls
// the move back and returns "{destination}: {disk_error_text of error}".
std::string undo_partial_move(const std::filesystem::path& old, const std::filesystem::path& target,
                              const std::filesystem::path& destination, const Error& error,
                              const std::vector<MovedFolder>& moved);

// Empties Hd::target: the store it names is about to lose its content, and a downloader that
// looks again (after a failed or offline check clears Hd::stop) ends instead of working on the
// emptied root; the next successful online check hands it the new store.
void forget_hd_target(Hd& hd);

// Waits until the HD downloader is between passes (or none runs), at most `bound`. Call after
// raising Hd::stop: no pass begins after that.
void wait_for_hd_idle(const Hd& hd, std::chrono::milliseconds bound);

// The move itself, for the picked folder `dir` (made absolute against the working folder
// first). A move an earlier run left half done is settled first. Answers the new install
// folder's display text, or the error text: "disk: the new folder must not be inside the old
// one" (as written, or once links and ".." are resolved); "{target}: the folder's path is not
// valid UTF-8; choose another folder"; "{target}: {disk text}" when the target cannot be made
// or written (a link in place of the marker reads as not writable); "{target}/packs: ..." or
// "{target}/state: ..." when a copy failed (the move is then rolled back); the plain OS error
// text when the move's record or settings.json cannot be written (rolled back too). When the
// old folder holds an install and the target does not, raises Hd::stop, empties the store slot
// and the downloader's target and waits for the downloader (at most `hd_idle_bound`) before it
// moves anything.
Result<std::string> move_install(shell::Shell& shell, const std::string& dir,
                                 std::chrono::milliseconds hd_idle_bound = kHdIdleBound,
                                 const MoveStepHook& at_step = {});

// The guard around the move: "busy" while a window "game" exists (AppState::busy untouched) or
// while AppState::busy is held; otherwise takes AppState::busy, runs move_install and releases
// the flag on every path, exceptions included.
Result<std::string> move_install_task(shell::Shell& shell, const std::string& dir);

// The `set_install_dir` command: runs move_install_task on the blocking-task pool and answers
// `reply` with the new folder as a JSON string, or rejects it with the error text.
void set_install_dir(shell::Shell& shell, const shell::Responder& reply, std::string dir);

}  // namespace vo

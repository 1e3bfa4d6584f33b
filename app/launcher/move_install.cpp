#include "app/launcher/move_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/hd/hd_state.h"
#include "app/launcher/app_state.h"
#include "app/launcher/commands.h"
#include "app/launcher/install_target.h"
#include "app/launcher/move_record.h"
#include "app/launcher/settings.h"
#include "app/store/atomic_file.h"
#include "app/store/disk_failure.h"
#include "base/file_io.h"
#include "base/text.h"

namespace vo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriteTestName = ".vo-write-test";

std::shared_ptr<AppState> app_state(shell::Shell& shell) {
  auto state = shell.state<AppState>();
  if (!state) throw std::logic_error("the application state is not managed by the shell");
  return state;
}

Error error_of(const std::error_code& ec) {
  return os_error(ec.value());
}

// Whether the entry itself (a symbolic link not followed) can be seen.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

void tell(const MoveStepHook& at_step, std::string_view step) {
  if (at_step) at_step(step);
}

// `path` made absolute against the working folder, without resolving anything; unchanged when
// the working folder cannot be told.
fs::path absolute_path(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? path : cwd / path;
}

// Flushes the file or folder at `path` to the device.
Status sync_path(const fs::path& path, int flags) {
  UniqueFd fd(open_file(path, flags));
  if (!fd.valid()) return os_error(errno);
  if (auto synced = full_sync(fd.get()); !synced) return synced;
  return fd.close();
}

// A copied file keeps the source's permission bits and is on the device before it counts as
// copied: the old copies are removed afterwards.
Status copy_one_file(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return os_error(errno);
  if (auto copied = copy_file_contents(from, to); !copied) return copied;
  UniqueFd out(open_file(to, O_WRONLY | O_NOFOLLOW));
  if (!out.valid()) return os_error(errno);
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return os_error(errno);
  if (auto synced = full_sync(out.get()); !synced) return synced;
  return out.close();
}

// Makes the target with its parents and proves that a file can be written in it. The marker is
// made afresh, never through a link: one left by an earlier move that was cut short (a regular
// file) is removed first, and anything else in its place means the folder cannot be written.
Status prepare_target(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return error_of(ec);
  const fs::path marker = target / kWriteTestName;
  if (fs::is_regular_file(fs::symlink_status(marker, ec))) remove_quietly(marker);
  UniqueFd fd(open_file(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (!fd.valid()) {
    const int code = errno;
    if (code != EEXIST) return os_error(code);
    return Error(ErrorKind::kNotWritable, os_error(code).text(), code);
  }
  Status wrote = write_all(fd.get(), std::as_bytes(std::span(std::string_view("ok"))));
  if (wrote) wrote = fd.close();
  fd.reset();
  remove_quietly(marker);
  return wrote;
}

// Copies `from` to `to` (target/packs or target/state) where a rename could not move it. The copy
// is made under a temporary name and renamed into place only once it is whole, so that a copy
// cut short is never taken for the folder; a partial copy an earlier move left there goes first.
// A folder of that name already in the target is copied into, as it is; a link there is refused.
// `folder.made` names what the copy made.
Status copy_into_place(const fs::path& from, const fs::path& to, MovedFolder& folder,
                       const MoveStepHook& at_step) {
  if (is_link(to)) return os_error(ELOOP);
  if (is_real_folder(to)) return copy_dir_recursive(from, to, &folder.made, at_step);
  if (entry_exists(to)) return os_error(ENOTDIR);
  const fs::path partial = partial_copy_path(to.parent_path(), folder.name);
  std::error_code ec;
  fs::remove_all(partial, ec);
  folder.made.push_back(partial);
  if (auto copied = copy_dir_recursive(from, partial, nullptr, at_step); !copied) return copied;
  tell(at_step, vo::format("place {}", folder.name));
  if (::rename(partial.c_str(), to.c_str()) != 0) return os_error(errno);
  folder.made.back() = to;
  return {};
}

// The content folders that `old` holds, in the order a move takes them.
std::vector<std::string> folders_in(const fs::path& old) {
  std::vector<std::string> out;
  for (std::string_view name : kContentFolders) {
    if (entry_exists(old / name)) out.emplace_back(name);
  }
  return out;
}

// Moves packs, then state, from `old` to `target`: by rename, or by copy where the rename fails.
// `moved` records what was done, for a roll-back. A failed copy is rolled back at once and its
// text returned.
Status move_content(const fs::path& old, const fs::path& target, std::vector<MovedFolder>& moved,
                    const MoveStepHook& at_step) {
  for (std::string_view name : kContentFolders) {
    const fs::path from = old / name, to = target / name;
    moved.push_back({std::string(name), MovedFolder::How::kUntouched, {}});
    if (!entry_exists(from)) continue;
    tell(at_step, vo::format("move {}", name));
    if (::rename(from.c_str(), to.c_str()) == 0) {
      moved.back().how = MovedFolder::How::kRenamed;
      continue;
    }
    moved.back().how = MovedFolder::How::kCopied;
    if (auto copied = copy_into_place(from, to, moved.back(), at_step); !copied) {
      return fail(undo_partial_move(old, target, to, copied.failure(), moved));
    }
  }
  (void)sync_path(target, O_RDONLY | O_DIRECTORY);  // the new entries, before the settings name it
  return {};
}

// Removes what is left of the install in `old` once the settings name the target; `old` itself
// goes only when nothing else is in it. Errors are ignored.
void remove_old_copies(const fs::path& old, const MoveStepHook& at_step) {
  std::error_code ec;
  for (std::string_view name : kContentFolders) {
    tell(at_step, vo::format("remove old {}", name));
    fs::remove_all(old / name, ec);
  }
  (void)::rmdir(old.c_str());
}

// After a failed move was rolled back: the record goes when `old` holds again every folder it
// held; otherwise it stays, and the next start puts back what could not be put back now.
void forget_undone_move(const fs::path& settings, const MoveRecord& record) {
  for (const std::string& name : record.folders) {
    if (!entry_exists(record.old / name)) return;
  }
  remove_move_record(settings);
}

}  // namespace

Status copy_dir_recursive(const fs::path& source, const fs::path& destination,
                          std::vector<fs::path>* created, const MoveStepHook& at_step) {
  if (is_link(destination)) return os_error(ELOOP);
  if (created && !entry_exists(destination)) {
    created->push_back(destination);
    created = nullptr;  // everything below it is new as well
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return error_of(ec);
  fs::directory_iterator it(source, ec);
  if (ec) return error_of(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::file_status own = it->symlink_status(ec);
    if (ec) return error_of(ec);
    const fs::path from = it->path(), to = destination / from.filename();
    if (fs::is_directory(own)) {
      if (auto copied = copy_dir_recursive(from, to, created, at_step); !copied) return copied;
      continue;
    }
    tell(at_step, "copy file");
    if (created && !entry_exists(to)) created->push_back(to);
    if (auto copied = copy_one_file(from, to); !copied) return copied;
  }
  if (ec) return error_of(ec);
  return sync_path(destination, O_RDONLY | O_DIRECTORY);
}

void roll_back_move(const fs::path& old, const fs::path& target,
                    const std::vector<MovedFolder>& moved) {
  for (const MovedFolder& folder : moved) {
    if (folder.how == MovedFolder::How::kRenamed) {
      (void)::rename((target / folder.name).c_str(), (old / folder.name).c_str());
    }
    for (auto made = folder.made.rbegin(); made != folder.made.rend(); ++made) {
      std::error_code ec;
      fs::remove_all(*made, ec);
    }
  }
}

std::string undo_partial_move(const fs::path& old, const fs::path& target,
                              const fs::path& destination, const Error& error,
                              const std::vector<MovedFolder>& moved) {
  roll_back_move(old, target, moved);
  return vo::format("{}: {}", path_text(destination), disk_error_text(error));
}

void forget_hd_target(Hd& hd) {
  std::lock_guard hold(hd.target_mutex);
  hd.target.reset();
}

void wait_for_hd_idle(const Hd& hd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (hd.in_pass.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::string> move_install(shell::Shell& shell, const std::string& dir,
                                 std::chrono::milliseconds hd_idle_bound,
                                 const MoveStepHook& at_step) {
  const auto app = app_state(shell);
  const fs::path settings = settings_file(shell);
  settle_interrupted_move(settings);  // a move an earlier run left half done comes first
  const fs::path old = absolute_path(resolve_install_dir(settings, app->options));
  const fs::path target = pick_target(absolute_path(fs::path(dir)));

  if (same_folder(target, old)) return path_text(target);
  if (lies_inside(target, old) || lies_inside(resolved_path(target), resolved_path(old))) {
    return fail("disk: the new folder must not be inside the old one");
  }
  if (!is_valid_utf8(target.native())) {
    return fail(vo::format("{}: the folder's path is not valid UTF-8; choose another folder",
                           path_text(target)));
  }
  if (auto ready = prepare_target(target); !ready) {
    return fail(vo::format("{}: {}", path_text(target), disk_error_text(ready.failure())));
  }

  std::vector<MovedFolder> moved;
  const bool transfer = is_install(old) && !is_install(target);
  const MoveRecord record{old, target, transfer ? folders_in(old) : std::vector<std::string>{}};
  if (transfer) {
    app->hd->stop.store(true);
    app->release_store();
    forget_hd_target(*app->hd);
    wait_for_hd_idle(*app->hd, hd_idle_bound);
    // From here until the old copies are gone, a start after a crash finishes or undoes the move.
    if (auto written = write_move_record(settings, record); !written) return written.take_error();
    if (auto done = move_content(old, target, moved, at_step); !done) {
      forget_undone_move(settings, record);
      return done.take_error();
    }
  }

  // The settings name the target before anything of the old install is removed, so that a failed
  // save can still put everything back.
  const std::string recorded = path_text(target);
  tell(at_step, "save settings");
  if (auto saved = update_settings(settings, [&](Settings& s) { s.install_dir = recorded; });
      !saved) {
    roll_back_move(old, target, moved);
    if (transfer) forget_undone_move(settings, record);
    return fail(saved.error());
  }
  if (transfer) {
    remove_old_copies(old, at_step);
    tell(at_step, "remove record");
    remove_move_record(settings);
  }
  write_install_dir_txt(settings, target);
  return recorded;
}

Result<std::string> move_install_task(shell::Shell& shell, const std::string& dir) {
  if (shell.has_window("game")) return fail("busy");
  const auto app = app_state(shell);
  if (app->busy.exchange(true)) return fail("busy");
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy.store(false, std::memory_order_release); }
  } release{app->busy};
  return move_install(shell, dir);
}

void set_install_dir(shell::Shell& shell, const shell::Responder& reply, std::string dir) {
  shell::run_blocking_then<std::string>(
      shell,
      [&shell, dir = std::move(dir)]() -> Result<std::string> {
        auto moved = move_install_task(shell, dir);
        if (!moved) return moved;
        std::string json;
        append_json_string(json, *moved);
        return json;
      },
      [reply](Result<std::string> done) { reply.answer(std::move(done)); });
}

}  // namespace vo

// The launcher page's commands: the one handler that receives every command of the page, and the
// bodies of the synchronous ones (info, check, set_lang, hd_pause, test_log, uninstall_data).
//
// The shell calls invoke_handler on the main thread, only for pages of our own origin in window
// "main" (its permission check refuses every other window before any body runs). Synchronous
// bodies answer before they return; the asynchronous commands (news, play, set_install_dir) run
// on the shell's runtime and answer later.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/launcher/info.h"
#include "base/result.h"
#include "shell/shell.h"

namespace vo {

class AppState;
class Store;

// The settings file of this application: settings.json in the shell's configuration folder, or in
// the private temporary folder when the shell cannot tell that folder.
std::filesystem::path settings_file(const shell::Shell& shell);

// Handles one command of the page; false when the name is none of the nine (the shell then
// rejects it as not found). Names match exactly, case included.
bool invoke_handler(shell::Shell& shell, shell::Invocation& call);

// The bodies.
Info info(shell::Shell& shell);
// Starts a check (start_check); its thread settles a move that a crash cut short
// (settle_interrupted_move) before it resolves the content root.
bool check(shell::Shell& shell, bool repair);
void set_lang(shell::Shell& shell, const std::string& lang);
void hd_pause(shell::Shell& shell, bool paused);
Status uninstall_data(shell::Shell& shell, bool all);
// In test mode the line "ui: {msg}"; nothing otherwise.
void test_log(shell::Shell& shell, std::string_view msg);

// The folders uninstall_data removes with `all`: the shell's per-user folders, each only when its
// last component is exactly the (non-empty) bundle identifier.
std::vector<std::filesystem::path> removable_user_folders(const shell::AppFolders& folders,
                                                          std::string_view bundle_id);

}  // namespace vo

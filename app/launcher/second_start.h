// The launcher's single-instance hand-over: start-up claims the instance before anything else is
// built, and a later start of the same user reaches the running launcher through
// on_second_instance.
//
// Threads: install_single_instance on the main thread during start-up; on_second_instance on the
// single-instance component's thread (it only asks the shell for window operations, which the
// shell carries out on its main thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace vo {

// A later start was handed to this instance. The arguments and the working folder it sent are
// never acted on. In test mode only the line "single instance: a second start was handed to this
// one" is written; otherwise the game window, else the launcher window, is unminimized, shown and
// focused (failures ignored; nothing when neither exists).
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args,
                        const std::string& cwd);

// Claims the single instance for `bundle_id` in the user's runtime folder. When this process is
// the running instance, the component is handed to the shell (it lives as long as the shell) and
// nullopt is returned: start-up goes on. Otherwise the exit status this start ends with: 0 when it
// was handed over, 1 (with the line "single instance: <why>") when it could not be.
std::optional<int> install_single_instance(shell::Shell& shell, std::string_view bundle_id);

// Stops hearing later starts and lets the component go (its files are released): called when the
// event loop has ended, before the shell that its callback reaches is destroyed.
void release_single_instance(shell::Shell& shell);

}  // namespace vo

// The launcher's single-instance hand-over: start-up claims the instance before anything else is
// built, and a later start of the same user reaches the running launcher through
// on_second_instance.
//
// A start is taken on the shell's main thread, where the application also begins to quit: once
// the event loop begins to end, the instance stops taking starts (its socket and lock go at
// once), so a start is either taken while the launcher's windows are there or left to run as the
// instance itself, never handed to a launcher that is going away.
//
// Threads: install_single_instance and release_single_instance on the main thread (start-up and
// its end); on_second_instance on the main thread (it only asks the shell for window operations).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/launcher/single_instance.h"
#include "base/options.h"
#include "shell/shell.h"

namespace vo {

// A later start was handed to this instance. The arguments and the working folder it sent are
// never acted on. In test mode (`test`) only the line "single instance: a second start was handed
// to this one" is written; otherwise the game window, else the launcher window, is unminimized,
// shown and focused (failures ignored; nothing when neither exists).
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args,
                        const std::string& cwd, bool test);

// The running instance's answer to a start handed to it, for SingleInstance::claim: `take` runs
// on the shell's main thread and the start counts as taken, unless the instance managed by the
// shell has stopped taking starts by then (or the shell has stopped): then it is not taken, and
// its sender tries again.
SingleInstance::OnStart take_on_main_thread(shell::Shell& shell,
                                            std::function<void(const SecondStart&)> take);

// Hands the running instance to the shell (it lives as long as the shell), which stops it taking
// starts as the event loop begins to end.
void keep_running_instance(shell::Shell& shell, std::unique_ptr<SingleInstance> instance);

// Claims the single instance for `bundle_id` in the user's runtime folder (of `options`, start-up's
// record; its test mode decides what a start handed over does). When this process is
// the running instance, the component is kept by the shell and nullopt is returned: start-up goes
// on; the same when the start runs as the only instance without it (after the line "single
// instance: <why>"). Otherwise the exit status this start ends with: 0 when it was handed over, 1
// (with the line "single instance: <why>") when it could not be.
std::optional<int> install_single_instance(shell::Shell& shell, std::string_view bundle_id,
                                           const Options& options);

// Stops hearing later starts and lets the component go (its files are released): called when the
// event loop has ended, before the shell that its callback reaches is destroyed.
void release_single_instance(shell::Shell& shell);

}  // namespace vo

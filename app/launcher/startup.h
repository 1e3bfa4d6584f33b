// Start-up: the fixed order in which the process prepares its shared state, assembles the shell
// and opens the launcher window, and the ways the process ends.
//
// run() is called once, on the main thread, by main(), with the options record main() read from
// the environment; everything it starts reaches the one AppState, which holds that record,
// through the shell.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/net/http_client.h"
#include "base/options.h"
#include "base/result.h"
#include "config/app_context.h"
#include "shell/shell.h"

namespace vo {

struct Hd;

// The whole start-up; returns the process's exit status (0 when the last window closed or an exit
// was asked for, 101 on the fatal failures of start-up).
int run(const Options& options);

// The parts of start-up, for tests and for run().

// Writes `line` to standard error and ends the process with status 101 (start-up's fatal end).
[[noreturn]] void die(std::string_view line);

// Test mode with VO_TEST_LOG: standard error is appended to that file (created 0666 less the
// umask). A failure leaves standard error as it was, without a message.
void redirect_test_log(const Options& options);

// Builds the AppContext on a thread with an 8 MiB stack and waits for it. Ends the process with
// 101 when the thread cannot start or the build fails (one line each).
AppContext build_context_on_its_own_thread();

// In test mode with VO_UPDATE_ENDPOINT: the updater asks only that endpoint and accepts plain
// HTTP for it. The public key stays.
void apply_test_update_endpoint(AppContext& context, const Options& options);

// The launcher window's options: 900 x 560, not resizable; centred and shown normally, hidden at
// (-20000, -20000) without focus in test mode.
shell::WindowOptions launcher_window(const shell::ShellConfig& config, bool test);

// Puts the shell together: AppState managed (holding `options`), the velmo scheme, the command
// handler, the setup step.
void assemble(shell::Shell& shell, std::shared_ptr<Hd> hd, std::shared_ptr<Hd> setup_hd,
              net::HttpClient client, const AppContext& context, const Options& options);

// The test harness's runners on the application's threads, each stopping when the application
// ends: in test mode with VO_SNAP the snapshot runner (app/harness/snapshots.h), then with
// VO_TEST_SCRIPT the test-script runner (app/harness/test_script.h). Outside test mode neither.
void start_test_runners(shell::Shell& shell);

// The setup step: HD rate from settings.json, the launcher window, its insets tweak, the
// test-mode treatment and start line, install_dir.txt, the background tasks (self-update, then
// the test harness's snapshot and test-script runners).
Status setup_app(shell::Shell& shell, std::shared_ptr<Hd>& setup_hd, const AppContext& context,
                 const Options& options);

}  // namespace vo

// vo_move_runner: one install-folder move, or the check that a start makes, in a process of its
// own, through the launcher's own code on the in-memory shell, so that a test can kill a move at
// a chosen step and then start again.
//
//   vo_move_runner <config folder> move <picked folder> [<step> <n>]
//   vo_move_runner <config folder> start <patch base>
//
// move: each step of the move goes to standard output as "step <name>" before it is taken; with
// <step> <n>, the n-th time that step comes, "hold <name>" follows and the move waits there until
// it is killed. The run ends with "moved <folder>" and status 0, or "error <text>" and status 1.
// start: the launcher's `check` command as the page sends it after a start, then its last "patch"
// event as "event <payload>"; status 0 when that event is "ready". Diagnostic lines go to
// standard error. VO_INSTALL_DIR and VO_CONTENT_DIR are not looked at.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "app/hd/hd_state.h"
#include "app/launcher/app_state.h"
#include "app/launcher/commands.h"
#include "app/launcher/move_install.h"
#include "app/launcher/startup.h"
#include "config/app_context.h"
#include "shell/fake/fake_shell.h"
#include "tests/support/runner_report.h"

namespace {

using namespace vo;
using vo::testing::put_line;

// The launcher as a start leaves it: the application state on the shell, the command handler and
// the window "main", with its settings in `config`.
struct Launcher {
  Launcher(const std::string& config, const Options& options)
      : context(build_app_context()), shell(shell_config(context, options)) {
    shell::AppFolders folders;
    folders.config = config;
    folders.data = folders.local_data = folders.cache = config + "/data";
    folders.resources = config + "/no-resources";
    shell.set_folders(folders);
    app = std::make_shared<AppState>(std::make_shared<Hd>(0), net::HttpClient::create().value(),
                                     options);
    shell.manage(app);
    shell.set_command_handler(
        [this](shell::Invocation& call) { return invoke_handler(shell, call); });
    if (!shell.build_window(launcher_window(shell.config(), false))) {
      throw std::runtime_error("the window main cannot be built");
    }
  }
  AppContext context;
  shell::FakeShell shell;
  std::shared_ptr<AppState> app;
};

int move(Launcher& launcher, const std::string& picked, std::string_view hold, int nth) {
  int seen = 0;
  const MoveStepHook at_step = [&](std::string_view step) {
    put_line("step " + std::string(step));
    if (step != hold || ++seen != nth) return;
    put_line("hold " + std::string(step));
    for (;;) ::pause();
  };
  auto moved = move_install(launcher.shell, picked, kHdIdleBound, at_step);
  put_line(moved ? "moved " + *moved : "error " + moved.error());
  return moved ? 0 : 1;
}

int start(Launcher& launcher) {
  auto reply = launcher.shell.invoke("main", "check", R"({"repair":false})");
  if (!reply || reply->body != "true") {
    put_line("error the check did not start");
    return 1;
  }
  // The last event comes after the flags are released: wait for it, not for the flags.
  std::string last;
  for (;;) {
    for (const auto& e : launcher.shell.emitted()) {
      if (e.event == "patch") last = e.payload;
    }
    if (last.find(R"("phase":"ready")") != std::string::npos ||
        last.find(R"("phase":"error")") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  launcher.app->stop.raise();
  (void)launcher.app->threads.close_and_join(std::chrono::seconds(30));
  put_line("event " + last);
  return last.find(R"("phase":"ready")") != std::string::npos ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 3 ? argv[2] : "";
  const bool held = mode == "move" && argc == 6;
  if (!((mode == "move" && (argc == 4 || held)) || (mode == "start" && argc == 4))) {
    std::fputs(
        "usage: vo_move_runner <config> move <picked folder> [<step> <n>]\n"
        "       vo_move_runner <config> start <patch base>\n",
        stderr);
    return 2;
  }
  // The launcher's record as a start reads it, without an install folder or a seed folder of the
  // caller's: the settings in <config> decide, and a start checks against the patch base given.
  Options options = options_of_process();
  options.install_dir.reset();
  options.content_dir.reset();
  try {
    if (mode == "start") options.patch_base = argv[3];
    Launcher launcher(argv[1], options);
    if (mode == "start") return start(launcher);
    return move(launcher, argv[3], held ? argv[4] : "", held ? std::atoi(argv[5]) : 0);
  } catch (const std::exception& e) {
    put_line(std::string("error internal: ") + e.what());
    return 1;
  }
}

/*
 * Claims the single instance at start-up and answers later starts while this process is the
 * running one. The claim gets a callback that posts each handed-over start to the main thread and
 * blocks its own thread until the answer comes back. The shell keeps the instance, and both the
 * callback and the quit hook look it up there when they run, so neither holds it alive and a
 * missing one counts as not taking.
 */
#include "app/launcher/second_start.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "base/log.h"
#include "base/text.h"

namespace vo {

namespace {

// This start as it would be handed over: the working folder and the command line.
SecondStart this_start() {
  SecondStart self;
  std::error_code ec;
  self.cwd = std::filesystem::current_path(ec).string();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  for (std::size_t at = 0; at < cmdline.size();) {
    std::size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    self.args.push_back(cmdline.substr(at, end - at));
    // Steps over the terminator: "a\0bc\0" gives "a" from 0 to 1, then "bc" from 2 to 4, and ends
    // at 5. An empty argument is kept as an empty string.
    at = end + 1;
  }
  return self;
}

}  // namespace

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/, bool test) {
  if (test) {
    log_line("single instance: a second start was handed to this one");
    return;
  }
  for (const char* label : {"game", "main"}) {
    if (!shell.has_window(label)) continue;
    (void)shell.unminimize(label);
    (void)shell.show(label);
    (void)shell.focus(label);
    return;
  }
}

SingleInstance::OnStart take_on_main_thread(shell::Shell& shell,
                                            std::function<void(const SecondStart&)> take) {
  return [&shell, take = std::move(take)](SecondStart start) {
    // Decided on the main thread, where the quit hook runs: before it the launcher's windows are
    // there to take the start, after it the instance has stopped taking starts.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> taken = answer->get_future();
    const bool posted = shell.post_main([&shell, take, answer, start = std::move(start)] {
      const auto instance = shell.state<SingleInstance>();
      const bool taking = instance && instance->taking();
      if (taking) take(start);
      answer->set_value(taking);
    });
    if (!posted) return false;
    // The posted task now holds the only reference to the promise. If the shell drops the task
    // unrun, the promise dies with it and get() throws; with a reference kept here, get() would
    // wait for ever.
    answer.reset();
    try {
      return taken.get();
    } catch (const std::future_error&) {
      return false;  // dropped unrun: the event loop has ended
    }
  };
}

void keep_running_instance(shell::Shell& shell, std::unique_ptr<SingleInstance> instance) {
  shell.manage(std::shared_ptr<SingleInstance>(std::move(instance)));
  shell.set_quit_hook([&shell] {
    if (const auto instance = shell.state<SingleInstance>()) instance->stop_taking();
  });
}

std::optional<int> install_single_instance(shell::Shell& shell, std::string_view bundle_id,
                                           const Options& options) {
  auto claim = SingleInstance::claim(
      instance_paths(instance_folder(options.dirs.runtime_dir), bundle_id), this_start(),
      take_on_main_thread(shell,
                          [&shell, test = options.test](const SecondStart& start) {
                            // The test flag is captured by value because this callback is kept by
                            // the claim and can run long after the options reference has gone out
                            // of use.
                            on_second_instance(shell, start.args, start.cwd, test);
                          }),
      ::getuid());
  if (!claim) {
    log_line(vo::format("single instance: {}", escape_line_text(claim.error())));
    return 1;
  }
  // Looked at before the running component, because a start that runs alone has none and would
  // otherwise end with status 0 as if handed over.
  if (!claim->alone.empty()) {
    log_line(vo::format("single instance: {}", escape_line_text(claim->alone)));
    return std::nullopt;
  }
  if (!claim->running) return 0;
  keep_running_instance(shell, std::move(claim->running));
  return std::nullopt;
}

void release_single_instance(shell::Shell& shell) {
  shell.manage(std::shared_ptr<SingleInstance>());
}

}  // namespace vo

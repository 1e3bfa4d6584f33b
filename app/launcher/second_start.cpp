#include "app/launcher/second_start.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/launcher/single_instance.h"
#include "base/env.h"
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
    at = end + 1;
  }
  return self;
}

}  // namespace

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
  if (test_mode()) {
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

std::optional<int> install_single_instance(shell::Shell& shell, std::string_view bundle_id) {
  auto claim = SingleInstance::claim(
      instance_paths(instance_folder(), bundle_id), this_start(),
      [&shell](SecondStart start) { on_second_instance(shell, start.args, start.cwd); },
      ::getuid());
  if (!claim) {
    log_line(vo::format("single instance: {}", escape_line_text(claim.error())));
    return 1;
  }
  if (!claim->running) return 0;
  shell.manage(std::shared_ptr<SingleInstance>(std::move(claim->running)));
  return std::nullopt;
}

void release_single_instance(shell::Shell& shell) {
  shell.manage(std::shared_ptr<SingleInstance>());
}

}  // namespace vo

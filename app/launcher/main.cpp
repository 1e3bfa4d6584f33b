// The launcher's process entry: arguments are never read; the environment is read here, once,
// into the options record that start-up hands down (base/options.h); start-up does the rest.
#include <exception>

#include "app/launcher/startup.h"
#include "base/log.h"
#include "base/options.h"
#include "base/text.h"

int main() {
  try {
    return vo::run(vo::options_of_process());
  } catch (const std::exception& e) {
    vo::log_line(vo::format("the launcher ended abnormally: {}", vo::escape_line_text(e.what())));
  } catch (...) {
    vo::log_line("the launcher ended abnormally");
  }
  return 101;
}

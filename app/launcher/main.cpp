// The launcher's process entry: arguments are never read; start-up does everything.
#include <exception>

#include "app/launcher/startup.h"
#include "base/log.h"
#include "base/text.h"

int main() {
  try {
    return vo::run();
  } catch (const std::exception& e) {
    vo::log_line(vo::format("the launcher ended abnormally: {}", vo::escape_line_text(e.what())));
  } catch (...) {
    vo::log_line("the launcher ended abnormally");
  }
  return 101;
}

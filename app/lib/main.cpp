// The launcher's process entry: arguments are never read; start-up does everything.
#include <exception>

#include "app/lib/log.h"
#include "app/lib/startup.h"
#include "vopack/text.h"

int main() {
  try {
    return vo::run();
  } catch (const std::exception& e) {
    vo::log_line(
        vopack::format("the launcher ended abnormally: {}", vopack::escape_line_text(e.what())));
  } catch (...) {
    vo::log_line("the launcher ended abnormally");
  }
  return 101;
}

/*
 * Words the failures of run_blocking_then; a null `what` leaves out the detail.
 */
#include "shell/shell.h"

namespace vo::shell {

std::string blocking_failure_text(const char* what) {
  if (!what) return "blocking task failed";
  return std::string("blocking task failed: ") + what;
}

std::string shell_stopped_text() {
  return "the shell has stopped";
}

}  // namespace vo::shell

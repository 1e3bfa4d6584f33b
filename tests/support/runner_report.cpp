/*
 * Writes lines straight to the descriptor, and takes peak memory from the kernel's status text.
 */
#include "tests/support/runner_report.h"

#include <unistd.h>

#include <fstream>
#include <string_view>

namespace vo::testing {

void put_line(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the padding and stops at the unit: "VmHWM:   5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace vo::testing

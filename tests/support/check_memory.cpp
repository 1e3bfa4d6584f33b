// vo_check_memory: runs one check in a process of its own and reports the most memory it held.
//
//   vo_check_memory <content root> <patch base>
//
// Prints "check: ok" or "check: <the check's error text>", then "peak_kb <N>": the process's
// peak resident set (VmHWM) in KiB. Tests compare the peaks of checks against misbehaving
// servers with that of a normal check; a separate process keeps the measure free of whatever
// the test process itself holds. Exit status 0 whatever the check's outcome, 2 on wrong use.
#include <fstream>
#include <iostream>
#include <string>

#include "app/net/http_client.h"
#include "app/patcher/check_flow.h"

namespace {

// VmHWM of /proc/self/status in KiB, or -1.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vo_check_memory <content root> <patch base>\n";
    return 2;
  }
  auto client = vo::net::HttpClient::create();
  if (!client) {
    std::cerr << client.error() << "\n";
    return 1;
  }
  const vo::CheckContext ctx{nullptr, argv[1], argv[2], std::move(client).value(), std::nullopt};
  const auto outcome = vo::check_flow(ctx, false);
  std::cout << "check: " << (outcome ? "ok" : outcome.error()) << "\n";
  std::cout << "peak_kb " << peak_kib() << "\n";
  return 0;
}

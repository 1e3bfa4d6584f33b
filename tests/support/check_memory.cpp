// vo_check_memory: runs one check in a process of its own and reports the most memory it held.
//
//   vo_check_memory <content root> <patch base>
//
// Prints "check: ok" or "check: <the check's error text>", then "peak_kb <N>": the process's
// peak resident set (VmHWM) in KiB. Tests compare the peaks of checks against misbehaving
// servers with that of a normal check; a separate process keeps the measure free of whatever
// the test process itself holds. Exit status 0 whatever the check's outcome, 2 on wrong use.
#include <iostream>
#include <string>

#include "app/net/http_client.h"
#include "app/patcher/check_flow.h"
#include "base/options.h"
#include "tests/support/runner_report.h"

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
  vo::CheckContext ctx{nullptr, argv[1], argv[2], std::move(client).value(), std::nullopt};
  // A process entry of its own: its environment's switches, as the launcher reads them at start.
  ctx.use_options(vo::options_of_process());
  const auto outcome = vo::check_flow(ctx, false);
  std::cout << "check: " << (outcome ? "ok" : outcome.error()) << "\n";
  std::cout << "peak_kb " << vo::testing::peak_resident_kib() << "\n";
  return 0;
}

// vo_check_runner: one check of a content store in a process of its own, run the way the
// launcher's check thread runs it, so that a test can kill the check at any moment.
//
//   vo_check_runner <content root> <patch base> [--repair]
//
// Every "patch" event goes to standard output at once as one line "event <payload>". The run
// ends with one line "ready build <build> seq <seq> <summary>" and status 0, or "error <text>"
// and status 1 (2 for a bad command line). No seed content folder is looked at unless
// VO_CONTENT_DIR names one.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "app/net/http_client.h"
#include "app/patcher/check_flow.h"
#include "base/options.h"
#include "base/text.h"
#include "tests/support/runner_report.h"

using vo::testing::put_line;

int main(int argc, char** argv) {
  const bool repair = argc == 4 && std::string_view(argv[3]) == "--repair";
  if (argc != 3 && !repair) {
    std::fputs("usage: vo_check_runner <content root> <patch base> [--repair]\n", stderr);
    return 2;
  }
  try {
    auto client = vo::net::HttpClient::create();
    if (!client) {
      put_line("error " + client.error());
      return 1;
    }
    vo::CheckContext ctx{
        [](std::string_view, const std::string& payload) { put_line("event " + payload); },
        argv[1],
        argv[2],
        std::move(client).value(),
        std::nullopt,
        &vo::system_seams()};
    // A process entry of its own: its environment's switches, as the launcher reads them at start.
    ctx.use_options(vo::options_of_process());
    auto outcome = vo::check_flow(ctx, repair);
    if (!outcome) {
      put_line("error " + vo::escape_line_text(outcome.error()));
      return 1;
    }
    put_line(vo::format("ready build {} seq {} {}", outcome->manifest.build, outcome->manifest.seq,
                        vo::check_summary(*outcome, 0)));
    return 0;
  } catch (const std::exception& e) {
    put_line(std::string("error internal: ") + e.what());
    return 1;
  }
}

// run(): start-up on the desktop shell of this platform. Kept apart from the other start-up
// steps so that they can be tested on the fake shell.
#include <cstdlib>

#include "app/hd/hd_state.h"
#include "app/launcher/app_state.h"
#include "app/launcher/hd_rate.h"
#include "app/launcher/quit.h"
#include "app/launcher/second_start.h"
#include "app/launcher/startup.h"
#include "base/text.h"

namespace vo {

int run(const Options& options) {
  // Test mode places windows off-screen, which only X11 honours: the launcher asks GDK for its
  // X11 backend itself (XWayland under Wayland), whatever the caller's GDK_BACKEND says. Set
  // before any thread exists, so nothing reads the environment meanwhile.
  if (options.test) ::setenv("GDK_BACKEND", "x11", 1);
  redirect_test_log(options);
  auto client = net::HttpClient::create();
  if (!client) die(vo::format("the HTTP client cannot be built: {}", client.error()));
  auto hd = std::make_shared<Hd>(startup_hd_rate(options.hd_rate));
  AppContext context = build_context_on_its_own_thread();
  apply_test_update_endpoint(context, options);

  auto shell = shell::make_platform_shell(shell_config(context, options));
  if (!shell) die("error while running the launcher: no desktop shell");
  assemble(*shell, hd, hd, std::move(client).value(), context, options);
  const int status = shell->run();
  release_single_instance(*shell);
  // A start handed over to the running instance made no state and started no thread.
  const auto app = shell->state<AppState>();
  if (!app) return status;
  // The threads end before the shell and the state they use are destroyed (quit.h).
  return end_application(*app, status);
}

}  // namespace vo

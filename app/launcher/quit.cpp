/*
 * Ends the application's threads before anything they use is destroyed; if one outlasts the bound,
 * stdio is flushed first because _Exit need not do so.
 */
#include "app/launcher/quit.h"

#include <cstdio>
#include <cstdlib>

#include "app/launcher/app_state.h"

namespace vo {

bool stop_threads(AppState& app, std::chrono::milliseconds bound) {
  app.stop.raise();
  return app.threads.close_and_join(bound);
}

int end_application(AppState& app, int status) {
  if (stop_threads(app)) return status;
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vo

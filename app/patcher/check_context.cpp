/*
 * Small helpers around CheckContext: they copy options in, report progress, and make requests and
 * pauses heed the same halt signal.
 */
#include "app/patcher/check_context.h"

#include <algorithm>

namespace vo {

void CheckContext::use_options(const Options& options) {
  content_dir = options.content_dir;
  appimage = options.appimage;
  skip_room_check = options.skip_room_check;
}

void CheckContext::emit_patch(const PatchProgress& progress) const {
  // Without a receiver the progress is dropped.
  if (emit) emit("patch", to_json(progress));
}

net::Request CheckContext::get(std::string url) const {
  net::Request request;
  request.url = std::move(url);
  request.halt = halt;
  return request;
}

Error halted_failure() {
  return fail("check halted: the application is ending");
}

void pause_unless_halted(const CheckContext& ctx, std::chrono::milliseconds duration) {
  if (!ctx.halt) return ctx.seams->sleep(duration);
  // Sleeping in slices lets a halt be noticed between them: 250 ms is slept as 100, 100 and 50.
  constexpr std::chrono::milliseconds kSlice{100};
  while (duration > std::chrono::milliseconds::zero() && !ctx.halted()) {
    const auto slice = std::min(duration, kSlice);
    ctx.seams->sleep(slice);
    duration -= slice;
  }
}

}  // namespace vo

/*
 * Holds the small steps that the parts of a check share: making requests, sending progress,
 * pausing and wording failures. The context's halt callback goes into each request from get() and
 * is asked between slices of a pause, so one signal ends both. A failure's text and kind are
 * derived from the same error, so an "offline: " text comes with the offline kind.
 */
#include "app/patcher/protocol.h"

#include <algorithm>

#include "base/json_writer.h"
#include "base/text.h"
#include "deploy/deployment.h"

namespace vo {

std::string to_json(const PatchProgress& p) {
  json::Writer w;
  w.begin_object();
  w.key("phase").string(p.phase);
  w.key("done").number(p.done);
  w.key("total").number(p.total);
  w.key("speed").number(p.speed);
  w.key("build").string(p.build);
  w.key("seq").number(p.seq);
  w.key("files").number(p.files);
  w.key("msg").string(p.msg);
  w.end_object();
  return std::move(w).text();
}

void CheckContext::use_options(const Options& options) {
  content_dir = options.content_dir;
  appimage = options.appimage;
  skip_room_check = options.skip_room_check;
}

void CheckContext::emit_patch(const PatchProgress& progress) const {
  // Without a callback the event is dropped before its JSON is built.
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
  // With no halt to ask, slicing would gain nothing, so the whole duration is one sleep.
  if (!ctx.halt) return ctx.seams->sleep(duration);
  constexpr std::chrono::milliseconds kSlice{100};
  while (duration > std::chrono::milliseconds::zero() && !ctx.halted()) {
    // A pause of 250 ms becomes sleeps of 100, 100 and 50 ms; a halt during the first skips the
    // other two.
    const auto slice = std::min(duration, kSlice);
    ctx.seams->sleep(slice);
    duration -= slice;
  }
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

std::string patch_base(const std::optional<std::string>& from_env) {
  if (from_env) return *from_env;
  return std::string(vo::deployment::builtin_patch_base());
}

std::string net_error_text(std::string_view label, const net::Error& error) {
  return vo::format(error.offline() ? "offline: {}: {}" : "{}: {}", label, error.text());
}

std::string disk_error_text(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kDiskFull:
      return vo::format("disk: full ({})", error.text());
    case ErrorKind::kNotWritable:
      return vo::format("disk: not writable ({})", error.text());
    default:
      return error.text();
  }
}

ErrorKind failure_kind(const net::Error& error) {
  // Tested before the kind, so a time-out that struck after a status had arrived still counts as
  // offline.
  if (error.offline()) return ErrorKind::kOffline;
  if (error.kind() == net::ErrorKind::kStatus) return ErrorKind::kHttpStatus;
  return ErrorKind::kOther;
}

Error net_failure(std::string_view label, const net::Error& error) {
  return Error(failure_kind(error), net_error_text(label, error));
}

Error disk_failure(const Error& error) {
  return error.reworded(disk_error_text(error));
}

}  // namespace vo

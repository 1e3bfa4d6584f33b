#include "app/patcher/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/store/atomic_file.h"
#include "app/store/file_ops.h"
#include "app/store/state_files.h"
#include "base/log.h"
#include "base/text.h"

namespace vo {

namespace {

constexpr int kTries = 4;
constexpr size_t kBufferBytes = 256 * 1024;
constexpr double kEventInterval = 0.25;

// The state of one try through the list; rebuilt by every try.
class Try {
 public:
  Try(const CheckContext& ctx, const vopack::Top& manifest, const std::vector<std::string>& names)
      : ctx_(ctx), manifest_(manifest), event_time_(ctx.seams->now()) {
    for (const auto& name : names) total_ += manifest.packs.at(name).size;
  }

  Status fetch(const std::string& name);

  // The last event of a successful try: everything accounted for.
  void finish() {
    done_ = total_;
    emit();
  }

 private:
  Status receive(const std::string& name, std::uint64_t& have, std::uint64_t size);
  Status install(const std::string& name, const vopack::PackInfo& info);
  void add(std::uint64_t bytes) { done_ += bytes; }
  void subtract(std::uint64_t bytes) { done_ -= std::min(bytes, done_); }
  void after_chunk();
  void emit() const {
    ctx_.emit_patch({std::string(phase::kDownload), done_, total_, speed_, manifest_.build,
                     manifest_.seq, 0, ""});
  }

  const CheckContext& ctx_;
  const vopack::Top& manifest_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;  // may go down when a server ignores a resume
  double speed_ = 0;        // smoothed bytes per second
  std::uint64_t done_at_event_ = 0;
  Seams::Clock::time_point event_time_;
  PackStat stamps_;  // every stamp this try has taken, saved by merging
};

// At most one event per 0.25 s, with a smoothed rate that counts every change of done.
void Try::after_chunk() {
  const auto now = ctx_.seams->now();
  const double elapsed = seconds_between(event_time_, now);
  if (elapsed < kEventInterval) return;
  const double moved = static_cast<double>(done_) - static_cast<double>(done_at_event_);
  const double rate = std::max(0.0, moved / elapsed);
  speed_ = speed_ == 0 ? rate : 0.7 * speed_ + 0.3 * rate;
  done_at_event_ = done_;
  event_time_ = now;
  emit();
}

std::string pack_label(const std::string& name) {
  return vo::format("pack {}", name);
}

Error hash_mismatch(const std::string& name) {
  return fail(vo::format("pack {}: hash mismatch (deleted, try again)", name));
}

Error disk_failure(const Error& error) {
  return fail(disk_error_text(error));
}

// One pack: request (resuming from `have`), accept the status, stream the body
// into the partial file, flush it. `have` becomes 0 when the server sends the whole pack.
Status Try::receive(const std::string& name, std::uint64_t& have, std::uint64_t size) {
  const fs::path part = ctx_.root / "packs" / (name + ".part");
  net::Request request;
  request.url = join_url(ctx_.patch_base, vo::format("packs/{}.vop", name));
  if (have > 0) request.headers.push_back(net::range_from(have));

  WriteFile file;
  std::string buffer;
  std::optional<Error> failure;  // a refusal of ours that stopped the transfer
  bool too_long = false;
  std::uint64_t allowed = size - have, received = 0;

  auto write_buffer = [&]() -> bool {
    if (buffer.empty()) return true;
    if (auto wrote = write_all(file.fd(), std::as_bytes(std::span(buffer))); !wrote) {
      failure = disk_failure(wrote.failure());
      return false;
    }
    add(buffer.size());
    buffer.clear();
    after_chunk();
    return true;
  };

  net::Sink sink;
  sink.on_reply = [&](const net::Reply& reply) {
    if (reply.status != 200 && reply.status != 206) {
      failure = fail(vo::format("pack {}: HTTP {}", name, reply.status));
      return net::Flow::kStop;
    }
    if (reply.status == 200 && have > 0) {  // the server ignored the range: start over
      subtract(have);
      have = 0;
      allowed = size;
    }
    if (auto opened = file.open(part, have > 0); !opened) {
      failure = disk_failure(opened.failure());
      return net::Flow::kStop;
    }
    buffer.reserve(kBufferBytes);
    return net::Flow::kContinue;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > allowed - received) {  // more than the pack can hold
      too_long = true;
      return net::Flow::kStop;
    }
    received += chunk.size();
    buffer.append(chunk);
    if (buffer.size() >= kBufferBytes && !write_buffer()) return net::Flow::kStop;
    return net::Flow::kContinue;
  };

  auto result = ctx_.client.stream(request, sink);
  if (failure) return std::move(*failure);
  if (too_long) {
    (void)file.close();
    remove_quietly(part);
    return hash_mismatch(name);
  }
  if (!result) {
    if (!file.is_open()) return fail(net_error_text(pack_label(name), result.failure()));
    // The body broke: keep what arrived for the next try to resume from.
    if (!write_buffer()) return std::move(*failure);
    return fail(vo::format("offline: pack {}: {}", name, result.error()));
  }
  if (!write_buffer()) return std::move(*failure);
  if (auto synced = full_sync(file.fd()); !synced) return disk_failure(synced.failure());
  if (auto closed = file.close(); !closed) return disk_failure(closed.failure());
  return {};
}

// The whole file's digest, then its final name and its stamp.
Status Try::install(const std::string& name, const vopack::PackInfo& info) {
  const fs::path part = ctx_.root / "packs" / (name + ".part");
  const auto digest = file_sha256(part);
  if (!digest) return disk_failure(digest.failure());
  if (*digest != info.sha256) {
    remove_quietly(part);
    return hash_mismatch(name);
  }
  const fs::path dest = pack_path(ctx_.root, name);
  if (::rename(part.c_str(), dest.c_str()) != 0) return disk_failure(os_error(errno));
  if (const auto stamp = file_stamp(dest)) stamps_[name] = *stamp;
  merge_stamps(ctx_.root, stamps_);
  return {};
}

Status Try::fetch(const std::string& name) {
  const vopack::PackInfo& info = manifest_.packs.at(name);
  const fs::path part = ctx_.root / "packs" / (name + ".part");
  const fs::path dest = pack_path(ctx_.root, name);

  std::error_code ec;
  std::uint64_t have = fs::file_size(part, ec);
  if (ec) have = 0;
  if (have > info.size) {
    remove_quietly(part);
    have = 0;
  }
  add(have);

  if (file_stamp(dest)) {
    const auto digest = file_sha256(dest);
    if (digest && *digest == info.sha256) {
      if (const auto stamp = file_stamp(dest)) stamps_[name] = *stamp;
      add(info.size);
      return {};
    }
  }
  if (have != info.size) {
    if (auto received = receive(name, have, info.size); !received) return received;
  }
  return install(name, info);
}

}  // namespace

Status download_packs(const CheckContext& ctx, const vopack::Top& manifest,
                      const std::vector<std::string>& names) {
  for (int attempt = 1;; ++attempt) {
    Try t(ctx, manifest, names);
    Status failed;
    for (const auto& name : names) {
      failed = t.fetch(name);
      if (!failed) break;
    }
    if (failed) {
      t.finish();
      return {};
    }
    const std::string& text = failed.error();
    if (attempt == kTries || text.starts_with("disk:") ||
        text.find("hash mismatch") != std::string::npos) {
      return failed;
    }
    const int wait = 2 * attempt;
    log_line(vo::format("patch: {} (try {} of {} in {} s)", escape_line_text(text), attempt + 1,
                        kTries, wait));
    ctx.seams->sleep(std::chrono::seconds(wait));
  }
}

}  // namespace vo

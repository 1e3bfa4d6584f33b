#include "app/patcher/pack_transfer.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>

#include "app/net/patch_base.h"
#include "app/patcher/background_sha256.h"
#include "app/patcher/gathered_writes.h"
#include "app/store/atomic_file.h"
#include "app/store/disk_failure.h"
#include "app/store/pack_stamps.h"
#include "app/store/store_layout.h"
#include "base/file_io.h"
#include "base/text.h"
#include "vopack/crypto.h"
#include "vopack/file_hash.h"

namespace vo {

namespace {

// Bytes read from the connection at a time: a pack streams at the link's speed, and a small
// buffer would cost two system calls for every 16 KiB.
constexpr std::size_t kReceiveBufferBytes = 256 * 1024;

// One request for the rest of a pack, streamed into its partial file in large writes and, as each
// is written, into its SHA-256 (hashed on a thread of its own while the next one gathers), so that
// a pack that arrives whole is never read back.
class Receiver {
 public:
  Receiver(const PackTransfer& pack, const fs::path& part, std::uint64_t have, TransferHooks& hooks)
      : pack_(pack), part_(part), have_(have), hooks_(hooks) {}

  // True when the whole pack is in the partial file, flushed and closed; false when the hooks
  // halted the transfer.
  Result<bool> run();

  // After run() gave true: the SHA-256 of the partial file's bytes as lowercase hex, when every
  // one of them went through the running digest; none when the kept bytes could not be read
  // (the file is then hashed anew, as one the transfer did not write).
  std::optional<std::string> digest() {
    if (!kept_hashed_) return std::nullopt;
    return hex_digits(sha_->finish());
  }

 private:
  net::Flow on_reply(const net::Reply& reply);
  net::Flow on_body(std::string_view data);
  net::Flow stop_with(Error failure) {
    failure_ = std::move(failure);
    return net::Flow::kStop;
  }
  // Whether the hooks end the transfer; once they have, it stays ended.
  bool halt_now() {
    if (!halted_ && hooks_.halted()) halted_ = true;
    return halted_;
  }
  // Starts the running digest with the `have_` bytes that the partial file keeps; it does not
  // count when they cannot all be read.
  void hash_kept();
  // Writes out what is gathered: before a report, and before the file is kept or flushed.
  Status write_out() {
    if (!writes_) return {};
    if (auto wrote = writes_->write_out(); !wrote) {
      return disk_failure(naming_path(part_, wrote.failure()));
    }
    return {};
  }
  // The client asks between its reads of the connection: asked again with no byte arrived since,
  // the link has been quiet for a while (a stall, or a slow link between its pieces), and what is
  // gathered goes to the file, as it would have gone piece by piece. False when that write failed
  // (the failure ends the transfer).
  bool write_out_when_quiet();

  const PackTransfer& pack_;
  const fs::path& part_;
  std::uint64_t have_;  // bytes kept from before this request; 0 after a restart
  TransferHooks& hooks_;
  WriteFile file_;
  std::uint64_t got_ = 0;         // bytes this request received
  std::optional<Error> failure_;  // a refusal of ours that stopped the transfer
  // SHA-256 of every byte the partial file holds (the kept ones, then each block as it is
  // written), whose blocks gather the pieces; it counts only when the kept bytes were hashed.
  std::optional<BackgroundSha256> sha_;
  bool kept_hashed_ = false;
  // Once the partial file is open. Declared after file_ and sha_, so that its writing thread is
  // done with both before either goes.
  std::optional<GatheredWrites> writes_;
  std::uint64_t got_when_asked_ = 0;  // got_ when the client last asked write_out_when_quiet
  bool too_long_ = false;             // the body held more than the pack
  bool halted_ = false;               // the hooks ended the transfer
};

void Receiver::hash_kept() {
  sha_.emplace();
  if (have_ == 0) {
    kept_hashed_ = true;
    return;
  }
  const auto hashed = sha_->add_file(part_);
  kept_hashed_ = hashed && *hashed == have_;
}

bool Receiver::write_out_when_quiet() {
  const bool quiet = got_ == got_when_asked_;
  got_when_asked_ = got_;
  if (!quiet || failure_) return true;
  if (auto wrote = write_out(); !wrote) {
    failure_ = wrote.take_error();
    return false;
  }
  return true;
}

Result<bool> Receiver::run() {
  // The kept bytes are read before the request, while no server waits on the transfer.
  hash_kept();
  net::Request request;
  request.url = net::join_url(pack_.patch_base, vo::format("packs/{}.vop", pack_.name));
  if (have_ > 0) request.headers.push_back(net::range_from(have_));
  request.receive_buffer = kReceiveBufferBytes;
  request.max_receive_rate = hooks_.receive_rate();
  // Also asked while nothing arrives: a halt ends a stalled transfer too, and a quiet link has
  // what is gathered written out.
  request.halt = [this] { return !write_out_when_quiet() || halt_now(); };
  net::Sink sink;
  sink.on_reply = [this](const net::Reply& reply) { return on_reply(reply); };
  sink.on_chunk = [this](std::string_view data) { return on_body(data); };
  const auto result = pack_.client.stream(request, sink);

  if (failure_) return std::move(*failure_);
  if (too_long_) {
    writes_.reset();  // the writing thread is done with the file before it closes
    (void)file_.close();
    remove_quietly(part_);
    return hooks_.mismatch(pack_.name);
  }
  // Whatever ended the body, every byte that arrived goes to the file before it is kept.
  if (auto wrote = write_out(); !wrote) return wrote.take_error();
  if (halted_) {
    if (file_.is_open()) {
      (void)full_sync(file_.fd());  // what arrived is kept for a later transfer
      (void)file_.close();
    }
    return false;
  }
  if (!result) {
    if (!file_.is_open()) return hooks_.send_failed(pack_.name, result.failure());
    return hooks_.body_failed(pack_.name, result.failure());
  }
  if (auto synced = full_sync(file_.fd()); !synced) {
    return hooks_.file_failed(naming_path(part_, synced.failure()));
  }
  if (auto closed = file_.close(); !closed) {
    return hooks_.file_failed(naming_path(part_, closed.failure()));
  }
  return true;
}

net::Flow Receiver::on_reply(const net::Reply& reply) {
  if (reply.status != 200 && reply.status != 206) {
    return stop_with(
        Error(ErrorKind::kHttpStatus, vo::format("pack {}: HTTP {}", pack_.name, reply.status)));
  }
  if (reply.status == 200 && have_ > 0) {  // the server ignored the range: start over
    hooks_.restarted(have_);
    have_ = 0;
    hash_kept();
  }
  if (auto opened = file_.open(part_, have_ > 0); !opened) {
    return stop_with(disk_failure(naming_path(part_, opened.failure())));
  }
  writes_.emplace(file_.fd(), *sha_);
  hooks_.started(have_);
  return halt_now() ? net::Flow::kStop : net::Flow::kContinue;
}

// Every byte a report counts is on disk before it is reported: a process that dies loses nothing
// that was reported, and the next transfer resumes from what the file holds.
net::Flow Receiver::on_body(std::string_view data) {
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, kTransferPieceBytes);
    data.remove_prefix(piece.size());
    if (piece.size() > pack_.info.size - have_ - got_) {
      too_long_ = true;
      return net::Flow::kStop;
    }
    if (auto gathered = writes_->add(vopack::crypto::as_bytes(piece)); !gathered) {
      return stop_with(disk_failure(naming_path(part_, gathered.failure())));
    }
    got_ += piece.size();
    hooks_.received(piece.size(), got_);
    if (hooks_.progress_due()) {
      if (auto wrote = write_out(); !wrote) return stop_with(wrote.take_error());
      hooks_.report_progress();
    }
    if (halt_now()) return net::Flow::kStop;
  }
  return net::Flow::kContinue;
}

// The whole file's digest (`received` when the transfer hashed every byte as it wrote it, else
// read from the file), then its final name and its stamp.
Status install(const PackTransfer& pack, const fs::path& part, std::optional<std::string> received,
               PackStat& stamps, TransferHooks& hooks) {
  auto digest = received ? Result<std::string>(std::move(*received)) : vopack::file_sha256(part);
  if (!digest) return hooks.file_failed(naming_path(part, digest.failure()));
  if (*digest != pack.info.sha256) {
    remove_quietly(part);
    return hooks.mismatch(pack.name);
  }
  const fs::path dest = pack_path(pack.root, pack.name);
  if (std::rename(part.c_str(), dest.c_str()) != 0) {
    return hooks.file_failed(naming_path(dest, os_error(errno)));
  }
  if (auto stamp = verified_stamp(dest, pack.info.sha256)) {
    stamps[std::string(pack.name)] = std::move(*stamp);
  }
  merge_stamps(pack.root, stamps);
  return {};
}

}  // namespace

Result<TransferEnd> fetch_pack(const PackTransfer& pack, std::uint64_t have, PackStat& stamps,
                               TransferHooks& hooks) {
  const fs::path part = partial_path(pack.root, pack.name);
  have = drop_overlong_partial(part, have, pack.info.size);
  std::optional<std::string> digest;  // none for a partial file that already held the pack
  if (have != pack.info.size) {
    Receiver receiver(pack, part, have, hooks);
    auto complete = receiver.run();
    if (!complete) return complete.take_error();
    if (!*complete) return TransferEnd::kHalted;
    digest = receiver.digest();
  }
  if (auto installed = install(pack, part, std::move(digest), stamps, hooks); !installed) {
    return installed.take_error();
  }
  return TransferEnd::kInstalled;
}

std::uint64_t partial_length(const fs::path& part) {
  // Only a regular file is a partial download: a link or anything else in its place holds no
  // bytes of ours, and the transfer makes the file afresh.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(part, ec))) return 0;
  const std::uint64_t length = fs::file_size(part, ec);
  return ec ? 0 : length;
}

std::uint64_t drop_overlong_partial(const fs::path& part, std::uint64_t have, std::uint64_t size) {
  if (have <= size) return have;
  remove_quietly(part);
  return 0;
}

}  // namespace vo

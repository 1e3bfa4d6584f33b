// The one resumable pack transfer, shared by the check's pack download and the HD downloader:
// resume packs/<name>.part with a Range request (from offset 0 again when the server sends the
// whole pack), gather the pieces of the body and write them to the partial file in large writes
// (kTransferWriteBytes), stop a body longer than the pack, flush the file to the device, check its
// SHA-256 against the manifest, give it its final name packs/<name>.vop and record its stamp in
// state/packstat.json under packstat_lock. The SHA-256 is that of the file's bytes, taken as they
// are written (after the bytes a resumed transfer keeps, which it reads first), so the pack is not
// read back. What is gathered is written out before every progress report and before the partial
// file is kept, whatever ends the transfer (a halt, a stall, a broken body): a report never counts
// a byte the file does not hold, and a later transfer resumes from every byte that arrived.
//
// What differs between the callers comes in through TransferHooks: progress and its throttle, the
// rate limit, halting (pause and stop), and the wording of the failures whose texts differ.
//
// Thread safety: one call runs entirely on the calling thread, hooks included; calls for
// different packs may run at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/net/http_client.h"
#include "app/patcher/background_sha256.h"
#include "app/store/pack_stamps.h"
#include "base/result.h"
#include "vopack/manifest.h"

namespace vo {

namespace fs = std::filesystem;

// The largest piece of the body handed to the hooks at once; they run after each.
inline constexpr std::size_t kTransferPieceBytes = 64 * 1024;
// The bytes gathered before they are written to the partial file in one write.
inline constexpr std::size_t kTransferWriteBytes = BackgroundSha256::kBlockBytes;

// What a caller of fetch_pack adds to the transfer. Every hook runs on the transfer's thread;
// the progress hooks may block (a rate limit sleeps in received()).
class TransferHooks {
 public:
  virtual ~TransferHooks() = default;

  // The server answered a resumed request with the whole pack: the `dropped` bytes that the
  // partial file held are written again from offset 0. Runs before started().
  virtual void restarted(std::uint64_t dropped) { (void)dropped; }
  // The partial file is open, keeping `have` bytes, and the body is about to be read.
  virtual void started(std::uint64_t have) { (void)have; }
  // `bytes` more bytes (at most kTransferPieceBytes) of the body arrived; `got` is what this
  // request has received in all. They may still be gathered, not yet in the partial file.
  virtual void received(std::uint64_t bytes, std::uint64_t got) { (void)bytes, (void)got; }
  // Asked after every received(): whether to report progress now. When it is true, every byte
  // received so far is written to the partial file, and then report_progress() runs.
  virtual bool progress_due() { return false; }
  // The partial file holds every byte received so far: the kept ones and `got` more.
  virtual void report_progress() {}
  // Whether to end the transfer here and keep the partial file: asked once before the first
  // read, again after every piece, and every few milliseconds while no byte arrives (so a halt
  // ends a stalled transfer too). Once true, the transfer ends.
  virtual bool halted() { return false; }
  // The most bytes per second the request may take from the network (net::Request's
  // max_receive_rate); 0: no limit. Asked once, before the request is sent.
  virtual std::uint64_t receive_rate() { return 0; }

  // The failures each caller words in its own way.
  // The request brought no reply.
  virtual Error send_failed(std::string_view name, const net::Error& error) = 0;
  // The body broke off after the reply's head.
  virtual Error body_failed(std::string_view name, const net::Error& error) = 0;
  // The partial file could not be flushed, closed, hashed or renamed.
  virtual Error file_failed(const Error& error) = 0;
  // The bytes received are not the pack's: a wrong digest or a body longer than the pack. The
  // partial file is already deleted.
  virtual Error mismatch(std::string_view name) = 0;
};

// One pack to bring in. The references must outlive the call.
struct PackTransfer {
  const net::HttpClient& client;
  std::string_view patch_base;
  const fs::path& root;          // the content root
  std::string_view name;         // a pack name of a verified manifest
  const vopack::PackInfo& info;  // its size and SHA-256
};

enum class TransferEnd {
  kInstalled,  // packs/<name>.vop is in place and its stamp recorded
  kHalted,     // hooks.halted() ended the transfer; the partial file keeps what arrived, flushed
};

// Brings the pack in from `have` bytes of its partial file (a partial file longer than the pack
// is deleted first and fetched whole). When the partial file already holds the whole pack, no
// request is made. After the rename the new file's stamp is put into `stamps` and every entry of
// `stamps` is merged into state/packstat.json (merge_stamps), so a caller can let stamps it took
// without a transfer travel with the next installed pack.
// Failures: "pack {}: HTTP {}" (kHttpStatus) for a status other than 200 and 206; the storage
// text (disk_failure) when the partial file cannot be opened or written; every other failure as
// the hooks word it (a transfer that stalls for the client's stall limit fails with a kTimeout
// error, before the reply in send_failed, after it in body_failed). A failed transfer keeps every
// byte received so far that could be written in the partial file, except after a mismatch.
Result<TransferEnd> fetch_pack(const PackTransfer& pack, std::uint64_t have, PackStat& stamps,
                               TransferHooks& hooks);

// The length of the partial file at `part`; 0 when it cannot be read or is no regular file (a
// symbolic link is not followed).
std::uint64_t partial_length(const fs::path& part);

// `have` when the partial file at `part` fits a pack of `size` bytes; otherwise 0, after deleting
// the file (a failure to delete is ignored).
std::uint64_t drop_overlong_partial(const fs::path& part, std::uint64_t have, std::uint64_t size);

}  // namespace vo

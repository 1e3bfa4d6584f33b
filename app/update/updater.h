// Updater: the launcher's own updater. It asks the update endpoint whether a newer launcher exists,
// downloads it, checks it and installs it in place of the running executable.
//
// Trust: an update is installed only when its file's exact bytes verify against the configured
// update public key (minisign, prehashed signatures only), its signature's trusted comment names
// the document's version and this platform (signed_comment), the file matches the SHA-256 and
// size that the update document names, and its version is strictly greater than the running one.
// Endpoints and downloads must be https unless the settings allow plain HTTP (test mode). The
// download goes to a new file beside the executable as it arrives, never into memory whole. Any
// failure leaves the installed launcher byte-identical and no file behind.
//
// The document format is in update_document.h; the settings in updater_config.h.
//
// Thread safety: an Updater is immutable after create(); check() and download_and_install() block
// on the network and the disk (call them from a blocking-task thread) and may run on several
// threads at once, though one installation at a time is what makes sense.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/net/http_client.h"
#include "app/update/install.h"
#include "app/update/update_document.h"
#include "app/update/updater_config.h"
#include "base/result.h"

namespace vo::update {

// Time allowed for the update document, and for the whole download of a launcher file.
inline constexpr std::chrono::milliseconds kDocumentTimeout{15'000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{10 * 60'000};
// The most an update document may hold.
inline constexpr std::size_t kMaxDocumentSize = 64 * 1024;

// A newer launcher that an endpoint offered.
struct Update {
  std::string endpoint;  // the address the document came from
  UpdateDocument document;
  const std::string& version() const { return document.version; }
};

class Updater {
 public:
  // The updater for the context's component settings (`plugins`, see read_updater_config), the
  // running launcher's version and the executable to replace (its path as recorded at start). Fails
  // with a display text when the settings are unusable or the version does not parse.
  static Result<Updater> create(const nlohmann::json& plugins, std::string running_version,
                                std::filesystem::path executable);

  // Asks the endpoints in order until one answers with a valid document: that document's update
  // when its version is strictly newer, nullopt when it is not. When none answers, the last
  // endpoint's failure: "update endpoint <address>: <why>".
  Result<std::optional<Update>> check() const;

  // Downloads the update's file, checks its size, signature and SHA-256, and installs it. The
  // error says which step failed ("update download ...", "update signature: ...", "update install
  // ..."); the executable is then untouched. `halt`, when given, is asked while the download runs
  // (also while nothing arrives); true ends it at once ("update download {url}: transfer halted").
  Status download_and_install(const Update& update, std::function<bool()> halt = nullptr) const;

 private:
  Updater(UpdaterConfig config, std::string running_version, std::filesystem::path executable,
          net::HttpClient client)
      : config_(std::move(config)),
        running_version_(std::move(running_version)),
        executable_(std::move(executable)),
        client_(std::move(client)) {}

  Result<std::optional<Update>> ask(const std::string& endpoint) const;
  Status download(const UpdateDocument& document, std::function<bool()> halt,
                  NewLauncherFile& file) const;

  const UpdaterConfig config_;
  const std::string running_version_;
  const std::filesystem::path executable_;
  const net::HttpClient client_;  // the updater's own, not the application's shared one
};

}  // namespace vo::update

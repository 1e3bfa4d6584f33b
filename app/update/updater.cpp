#include "app/update/updater.h"

#include <span>

#include "app/update/dotted_version.h"
#include "app/update/install.h"
#include "base/text.h"
#include "vopack/crypto.h"
#include "vopack/signature.h"

namespace vo::update {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<Updater> Updater::create(const nlohmann::json& plugins, std::string running_version,
                                std::filesystem::path executable) {
  auto config = read_updater_config(plugins);
  if (!config) return config.take_error();
  if (auto v = parse_version(running_version); !v) {
    return fail(vo::format("the running launcher's {}", v.error()));
  }
  if (executable.empty()) return fail("the launcher's executable is unknown");
  auto client = net::HttpClient::create();
  if (!client) return client.take_error();
  return Updater(std::move(config).value(), std::move(running_version), std::move(executable),
                 std::move(client).value());
}

Result<std::optional<Update>> Updater::check() const {
  Result<std::optional<Update>> last = fail("the updater has no endpoint");
  for (const std::string& endpoint : config_.endpoints) {
    last = ask(fill_endpoint(endpoint, update_target(), update_arch()));
    if (last) break;
  }
  return last;
}

Result<std::optional<Update>> Updater::ask(const std::string& endpoint) const {
  auto failed = [&](std::string_view why) {
    return fail(vo::format("update endpoint {}: {}", endpoint, why));
  };
  if (Status s = check_transport(endpoint, config_.allow_http); !s) return failed(s.error());
  net::Request request;
  request.url = endpoint;
  request.timeout = kDocumentTimeout;
  auto document = net::fetch_parsed<UpdateDocument>(
      client_, request, kMaxDocumentSize,
      [](const net::Response& r) { return read_update_document(r.body); },
      net::StatusRule::kSuccess);
  if (!document) return failed(document.error());
  auto newer = is_newer(document->version, running_version_);
  if (!newer) return failed(newer.error());
  if (!*newer) return std::optional<Update>();
  return std::optional<Update>(Update{endpoint, std::move(document).value()});
}

Result<std::string> Updater::download(const UpdateDocument& document) const {
  auto failed = [&](std::string_view why) {
    return fail(vo::format("update download {}: {}", document.url, why));
  };
  if (Status s = check_transport(document.url, config_.allow_http); !s) return failed(s.error());
  net::Request request;
  request.url = document.url;
  request.timeout = kDownloadTimeout;
  // The document's size bounds what is held in memory: a longer body stops the download.
  auto got = client_.fetch(request, static_cast<std::size_t>(document.size));
  if (!got) {
    if (got.failure().kind() == net::ErrorKind::kTooLong) {
      return failed(
          vo::format("longer than the {} bytes the update document names", document.size));
    }
    return failed(got.error());
  }
  if (got->status < 200 || got->status > 299) return failed(net::status_error(*got).text());
  if (got->body.size() != document.size) {
    return failed(
        vo::format("{} bytes, the update document names {}", got->body.size(), document.size));
  }
  return std::move(got->body);
}

Status Updater::download_and_install(const Update& update) const {
  const UpdateDocument& d = update.document;
  auto file = download(d);
  if (!file) return file.take_error();
  // The signature decides first: nothing about bytes that the publisher did not sign matters.
  if (Status s = vopack::verify_sig(config_.pubkey, bytes_of(*file), d.signature); !s) {
    return fail(vo::format("update signature: {}", s.error()));
  }
  const std::string digest = hex_digits(vopack::crypto::sha256(bytes_of(*file)));
  if (digest != d.sha256) {
    return fail(vo::format("update download {}: SHA-256 {} does not match the update document's {}",
                           d.url, digest, d.sha256));
  }
  if (Status s = replace_executable(executable_, *file); !s) {
    return fail(vo::format("update install {}", s.error()));
  }
  return {};
}

}  // namespace vo::update

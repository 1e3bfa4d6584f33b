/*
 * Finds a newer launcher, fetches it and puts it in place once its checks have passed. check()
 * tries the endpoints through ask() and yields an Update, which the caller hands to
 * download_and_install(). The version is compared with the running one only in ask(), so the
 * Update should come from check(). The download fills a new file beside the executable, the checks
 * read that same file through a mapping, and install() comes last; a return before it destroys the
 * file object and with it the file.
 */
#include "app/update/updater.h"

#include <optional>
#include <span>

#include "app/update/dotted_version.h"
#include "app/update/install.h"
#include "base/text.h"
#include "vopack/crypto.h"
#include "vopack/signature.h"

namespace vo::update {

Result<Updater> Updater::create(const nlohmann::json& plugins, std::string running_version,
                                std::filesystem::path executable) {
  auto config = read_updater_config(plugins);
  if (!config) return config.take_error();
  // Parsed here so that an unusable version fails at creation and not at each check.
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
  // Returned as it stands only when the endpoint list is empty.
  Result<std::optional<Update>> last = fail("the updater has no endpoint");
  for (const std::string& endpoint : config_.endpoints) {
    last = ask(fill_endpoint(endpoint, update_target(), update_arch()));
    // A result holding nullopt also counts as success: if the first endpoint fails and the second
    // offers the running version, the answer is "nothing newer" and a third is not asked.
    if (last) break;
  }
  return last;
}

Result<std::optional<Update>> Updater::ask(const std::string& endpoint) const {
  auto failed = [&](std::string_view why) {
    return fail(vo::format("update endpoint {}: {}", endpoint, why));
  };
  // Comes before the request, so an address the settings do not allow is never contacted.
  if (Status s = check_transport(endpoint, config_.allow_http); !s) return failed(s.error());
  net::Request request;
  request.url = endpoint;
  request.timeout = kDocumentTimeout;
  auto document = net::fetch_parsed<UpdateDocument>(
      client_, request, kMaxDocumentSize,
      [](const net::Response& r) { return read_update_document(r.body); },
      net::StatusRule::kSuccess);
  if (!document) return failed(document.error());
  // Both texts have parsed before, the offered one in read_update_document() and the running one
  // in create(), so an error is not expected here.
  auto newer = is_newer(document->version, running_version_);
  if (!newer) return failed(newer.error());
  if (!*newer) return std::optional<Update>();
  return std::optional<Update>(Update{endpoint, std::move(document).value()});
}

Status Updater::download(const UpdateDocument& document, std::function<bool()> halt,
                         NewLauncherFile& file) const {
  auto failed = [&](std::string_view why) {
    return fail(vo::format("update download {}: {}", document.url, why));
  };
  if (Status s = check_transport(document.url, config_.allow_http); !s) return failed(s.error());
  net::Request request;
  request.url = document.url;
  request.timeout = kDownloadTimeout;
  request.halt = std::move(halt);
  // The callbacks can return only a Flow, so their reasons are kept in these two variables until
  // stream() is back.
  std::optional<Error> refused;  // why the receiver stopped the transfer
  bool too_long = false;
  net::Sink sink;
  sink.on_reply = [&](const net::Reply& reply) {
    // The body of an error reply must not end up in the launcher file.
    if (reply.status >= 200 && reply.status <= 299) return net::Flow::kContinue;
    refused = failed(net::status_error(reply).text());
    return net::Flow::kStop;
  };
  // The document's size bounds what is written: a longer body stops the download.
  sink.on_chunk = [&](std::string_view piece) {
    // `file` must start empty. This test precedes each append, so the written size never exceeds
    // the document's and the subtraction cannot wrap. With 1000 bytes named and 900 written, a
    // piece of 200 exceeds the remaining 100 and none of it is written.
    if (piece.size() > document.size - file.size()) {
      too_long = true;
      return net::Flow::kStop;
    }
    if (Status s = file.append(piece); !s) {
      // A failed write is a disk problem, so it gets the install prefix and not the download's.
      refused = fail(vo::format("update install {}", s.error()));
      return net::Flow::kStop;
    }
    return net::Flow::kContinue;
  };
  auto got = client_.stream(request, sink);
  // The receiver's own reasons go before the client's result, which may say no more than that the
  // transfer was stopped.
  if (refused) return *refused;
  if (too_long) {
    return failed(vo::format("longer than the {} bytes the update document names", document.size));
  }
  if (!got) return failed(got.error());
  // Longer bodies were stopped above, so this catches one that ended early.
  if (file.size() != document.size) {
    return failed(vo::format("{} bytes, the update document names {}", file.size(), document.size));
  }
  return {};
}

Status Updater::download_and_install(const Update& update, std::function<bool()> halt) const {
  const UpdateDocument& d = update.document;
  // Made before any traffic, so an unusable target costs no download.
  auto file = NewLauncherFile::create(executable_);
  if (!file) return fail(vo::format("update install {}", file.error()));
  if (Status s = download(d, std::move(halt), *file); !s) return s;
  auto mapped = file->map();
  if (!mapped) return fail(vo::format("update install {}", mapped.error()));
  // The signature decides first: nothing about bytes that the publisher did not sign matters.
  auto comment = vopack::verify_sig_comment(config_.pubkey, mapped->bytes(), d.signature);
  if (!comment) return fail(vo::format("update signature: {}", comment.error()));
  const std::string platform = vo::format("{}-{}", update_target(), update_arch());
  // Compared as exact text: version 0.3.0 on linux-x86_64 needs "velmo-launcher 0.3.0
  // linux-x86_64", and a comment with "0.3" is refused although the two versions compare as equal.
  if (*comment != signed_comment(d.version, platform)) {
    return fail(vo::format("update signature: the signed comment does not name version {} for {}",
                           d.version, platform));
  }
  const std::string digest = hex_digits(vopack::crypto::sha256(mapped->bytes()));
  if (digest != d.sha256) {
    return fail(vo::format("update download {}: SHA-256 {} does not match the update document's {}",
                           d.url, digest, d.sha256));
  }
  // The rename cannot be taken back, so no check may move below this line.
  if (Status s = file->install(); !s) return fail(vo::format("update install {}", s.error()));
  return {};
}

}  // namespace vo::update

#include "shell/assets.h"

#include <brotli/decode.h>

#include <memory>

#include "base/uri.h"

namespace vo::shell {

const EmbeddedAsset* find_asset(AssetTable table, std::string_view path) {
  for (const EmbeddedAsset& a : table) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail("asset " + std::string(asset.path) + ": out of memory");
  // One byte of room beyond the expected size, so that a stream that is too long is caught.
  std::string out(asset.size + 1, '\0');
  std::size_t avail_in = asset.brotli.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(asset.brotli.data());
  std::size_t avail_out = out.size();
  auto next_out = reinterpret_cast<std::uint8_t*>(out.data());
  BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                        &avail_out, &next_out, nullptr);
  std::size_t produced = out.size() - avail_out;
  if (r != BROTLI_DECODER_RESULT_SUCCESS) {
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || produced > asset.size) {
      return fail("asset " + std::string(asset.path) + ": longer than its table entry");
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return fail("asset " + std::string(asset.path) + ": stream ends early");
    }
    return fail("asset " + std::string(asset.path) + ": damaged stream (" +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())) + ")");
  }
  if (avail_in != 0) {
    return fail("asset " + std::string(asset.path) + ": bytes after the stream's end");
  }
  if (produced > asset.size) {
    return fail("asset " + std::string(asset.path) + ": longer than its table entry");
  }
  if (produced < asset.size) {
    return fail("asset " + std::string(asset.path) + ": shorter than its table entry");
  }
  out.resize(produced);
  return out;
}

namespace {

SchemeResponse plain(int status, std::string text) {
  SchemeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(text);
  return r;
}

}  // namespace

SchemeResponse serve_asset(AssetTable table, std::string_view host, const SchemeRequest& req) {
  const auto uri = parse_uri(req.uri);
  if (!uri || uri->host != host) return plain(404, "not found");
  std::string_view path = uri->path;
  if (path.empty() || path == "/") path = "/index.html";

  if (req.method != "GET" && req.method != "HEAD") return plain(405, "method not allowed");
  const EmbeddedAsset* asset = find_asset(table, path);
  if (!asset) return plain(404, "not found");
  auto bytes = decompress_asset(*asset);
  if (!bytes) return plain(500, bytes.error());
  SchemeResponse r;
  r.headers = {{"Content-Type", std::string(asset->mime)}, {"Cache-Control", "no-store"}};
  if (req.method == "GET") r.body = std::move(bytes).value();
  return r;
}

}  // namespace vo::shell

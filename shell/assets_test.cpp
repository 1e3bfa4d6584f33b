#include "shell/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "embedded/shell_test_assets.h"
#include "embedded/shell_test_big_assets.h"

namespace vo::shell {
namespace {

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(shell_assets, embedded_files_decompress_to_exactly_the_source_files) {
  struct Folder {
    AssetTable table;
    std::string dir;
    std::vector<std::string> paths;
  };
  const Folder folders[] = {
      {testdata::assets(), SHELL_TESTDATA_DIR, {"/empty.txt", "/index.html", "/sub/data.bin"}},
      {testdata::big_assets(), SHELL_BIG_DIR, {"/big.txt"}},
  };
  for (const Folder& f : folders) {
    std::vector<std::string> paths;
    for (const EmbeddedAsset& a : f.table) {
      SCOPED_TRACE(std::string(a.path));
      paths.emplace_back(a.path);
      std::string original = read(f.dir + std::string(a.path));
      auto bytes = decompress_asset(a);
      ASSERT_TRUE(bytes.ok()) << bytes.error();
      EXPECT_EQ(*bytes, original);
      EXPECT_EQ(a.size, original.size());
    }
    EXPECT_EQ(paths, f.paths);
  }
  // The big file is text and compresses far; the table must still hold its full length.
  const EmbeddedAsset* big = find_asset(testdata::big_assets(), "/big.txt");
  ASSERT_NE(big, nullptr);
  EXPECT_GT(big->size, 2'000'000u);
  EXPECT_LT(big->brotli.size(), big->size / 100);
}

TEST(shell_assets, content_types_come_from_the_table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/sub/data.bin", "application/octet-stream"},
      {"/empty.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [path, mime] : cases) {
    const EmbeddedAsset* a = find_asset(testdata::assets(), path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(a->mime, mime);
  }
  EXPECT_EQ(find_asset(testdata::assets(), "index.html"), nullptr);
  EXPECT_EQ(find_asset(testdata::assets(), "/INDEX.HTML"), nullptr);
}

TEST(shell_assets, damaged_entries_fail_instead_of_serving_wrong_bytes) {
  const EmbeddedAsset* good = find_asset(testdata::assets(), "/index.html");
  ASSERT_NE(good, nullptr);
  const std::string stream(good->brotli);
  std::string flipped = stream;
  flipped[flipped.size() / 2] ^= 0x5a;
  const std::string trailing = stream + "x";
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t size;
  };
  const Case cases[] = {
      {"truncated", stream.substr(0, stream.size() / 2), good->size},
      {"flipped byte", flipped, good->size},
      {"bytes after the end", trailing, good->size},
      {"table says longer", stream, good->size + 1},
      {"table says shorter", stream, good->size - 1},
      {"empty stream", "", good->size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EmbeddedAsset bad{good->path, good->mime, c.bytes, c.size};
    auto r = decompress_asset(bad);
    EXPECT_FALSE(r.ok());
  }
}

TEST(shell_assets, serving_on_our_own_scheme) {
  struct Case {
    const char* method;
    const char* uri;
    int status;
    const char* type;  // nullptr: not checked
    bool body;
  };
  const Case cases[] = {
      {"GET", "vo-app://launcher/index.html", 200, "text/html; charset=utf-8", true},
      {"GET", "vo-app://launcher/", 200, "text/html; charset=utf-8", true},
      {"GET", "vo-app://launcher", 200, "text/html; charset=utf-8", true},
      {"GET", "vo-app://launcher/index.html?v=2#top", 200, "text/html; charset=utf-8", true},
      {"HEAD", "vo-app://launcher/sub/data.bin", 200, "application/octet-stream", false},
      {"GET", "vo-app://launcher/missing.js", 404, nullptr, false},
      {"GET", "vo-app://launcher/sub/../index.html", 404, nullptr, false},
      {"GET", "vo-app://other/index.html", 404, nullptr, false},
      {"GET", "vo-app://launcher.evil/index.html", 404, nullptr, false},
      // The host is read without its user info, as the origin rule reads it.
      {"GET", "vo-app://user:pass@launcher/index.html", 200, "text/html; charset=utf-8", true},
      {"GET", "vo-app://launcher@evil/index.html", 404, nullptr, false},
      {"GET", "vo-app://launcher:8080/index.html", 404, nullptr, false},
      // No scheme, no asset.
      {"GET", "://launcher/index.html", 404, nullptr, false},
      {"GET", "1x://launcher/index.html", 404, nullptr, false},
      {"GET", "launcher/index.html", 404, nullptr, false},
      {"POST", "vo-app://launcher/index.html", 405, nullptr, false},
  };
  const std::string html = read(std::string(SHELL_TESTDATA_DIR) + "/index.html");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    SchemeResponse r =
        serve_asset(testdata::assets(), "launcher", {"main", c.method, c.uri, {}, {}});
    EXPECT_EQ(r.status, c.status);
    if (c.type) {
      const std::string* type = find_header(r.headers, "content-type");
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(*type, c.type);
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body ? html : "");
    }
  }
}

}  // namespace
}  // namespace vo::shell

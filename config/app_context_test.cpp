#include "config/app_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vo {
namespace {

std::string read_ui_file(const std::string& name) {
  std::ifstream in(std::string(VO_UI_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AppContextTest, EmbedsTheFivePageFilesByteForByte) {
  const AppContext c = build_app_context();
  for (const char* name : {"index.html", "launcher.css", "launcher.js", "logo.webp", "bg.webp"}) {
    const shell::EmbeddedAsset* asset = shell::find_asset(c.assets, std::string("/") + name);
    ASSERT_NE(asset, nullptr) << name;
    auto bytes = shell::decompress_asset(*asset);
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(*bytes, read_ui_file(name)) << name;
  }
  EXPECT_EQ(c.launcher_js_hash, script_hash(read_ui_file("launcher.js")));
  EXPECT_EQ(c.launcher_js_hash.size(), 53u);
  EXPECT_TRUE(c.launcher_js_hash.starts_with("'sha256-"));
  EXPECT_NE(script_hash("a"), script_hash("b"));
}

TEST(AppContextTest, IdentityUpdaterIconAndPermissions) {
  const AppContext c = build_app_context();
  EXPECT_EQ(c.product_name, "Velmo Online");
  EXPECT_EQ(c.version, "0.2.0");
  EXPECT_EQ(c.package.description, "Velmo Online launcher and patcher");
  EXPECT_EQ(c.plugins["updater"]["windows"]["installMode"], "passive");
  EXPECT_EQ(c.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(update_endpoint_template("https://cdn.velmo.example/desktop"),
            "https://cdn.velmo.example/desktop/launcher/{{target}}-{{arch}}.json");
  EXPECT_EQ(update_endpoint_template("https://h.example:8443/a/b/"),
            "https://h.example:8443/desktop/launcher/{{target}}-{{arch}}.json");
  EXPECT_EQ(c.icon.width, 32);
  EXPECT_EQ(c.icon.rgba.size(), 4096u);
  for (size_t i = 3; i < c.icon.rgba.size(); i += 4) ASSERT_EQ(c.icon.rgba[i], '\xFF');
  ASSERT_NE(c.permissions.find("main"), nullptr);
  EXPECT_TRUE(c.permissions.find("main")->commands);
  EXPECT_EQ(c.permissions.find("game"), nullptr);
  EXPECT_FALSE(c.permissions.has_interface("Main"));
}

}  // namespace
}  // namespace vo

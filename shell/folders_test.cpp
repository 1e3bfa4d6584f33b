#include "shell/folders.h"

#include <gtest/gtest.h>

#include <map>

namespace vo::shell {
namespace {

TEST(shell_folders, xdg_rules_per_folder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> home;
    const char* config;
    const char* data;
    const char* cache;
  };
  const Case cases[] = {
      {{},
       "/home/u",
       "/home/u/.config/org.x",
       "/home/u/.local/share/org.x",
       "/home/u/.cache/org.x"},
      {{},
       "/home/u/",
       "/home/u/.config/org.x",
       "/home/u/.local/share/org.x",
       "/home/u/.cache/org.x"},
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/d/"}, {"XDG_CACHE_HOME", "/c"}},
       std::nullopt,
       "/cfg/org.x",
       "/d/org.x",
       "/c/org.x"},
      // Relative and empty values are not used: the defaults apply.
      {{{"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "./c"}},
       "/h",
       "/h/.config/org.x",
       "/h/.local/share/org.x",
       "/h/.cache/org.x"},
  };
  for (const Case& c : cases) {
    EnvLookup env = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto f = app_folders("org.x", env, c.home, "/opt/velmo/bin/launcher");
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->config, c.config);
    EXPECT_EQ(f->data, c.data);
    EXPECT_EQ(f->local_data, c.data);
    EXPECT_EQ(f->cache, c.cache);
    EXPECT_EQ(f->resources, "/opt/velmo/bin");
  }
}

TEST(shell_folders, refuses_what_cannot_name_a_folder) {
  EnvLookup none = [](const char*) { return std::nullopt; };
  EXPECT_FALSE(app_folders("org.x", none, std::nullopt, "/a/b").ok());
  EXPECT_FALSE(app_folders("org.x", none, std::string("relative/home"), "/a/b").ok());
  for (const char* id : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(app_folders(id, none, std::string("/h"), "/a/b").ok()) << id;
  }
}

}  // namespace
}  // namespace vo::shell

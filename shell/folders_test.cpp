/*
 * Checks app_folders on values passed in, without reading the environment: first which base each
 * folder takes, then which inputs are refused.
 */
#include "shell/folders.h"

#include <gtest/gtest.h>

namespace vo::shell {
namespace {

TEST(shell_folders, xdg_rules_per_folder) {
  struct Case {
    UserDirs dirs;  // home, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME
    const char* config;
    const char* data;
    const char* cache;
  };
  // Values left out of the braces are unset. The third case has no home and still succeeds,
  // because its three XDG folders are absolute and no default is needed.
  const Case cases[] = {
      {{"/home/u"}, "/home/u/.config/org.x", "/home/u/.local/share/org.x", "/home/u/.cache/org.x"},
      {{"/home/u/"}, "/home/u/.config/org.x", "/home/u/.local/share/org.x", "/home/u/.cache/org.x"},
      {{std::nullopt, "/cfg", "/d/", "/c"}, "/cfg/org.x", "/d/org.x", "/c/org.x"},
      // Relative and empty values are not used: the defaults apply.
      {{"/h", "cfg", "", "./c"}, "/h/.config/org.x", "/h/.local/share/org.x", "/h/.cache/org.x"},
  };
  for (const Case& c : cases) {
    auto f = app_folders("org.x", c.dirs, "/opt/velmo/bin/launcher");
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->config, c.config);
    EXPECT_EQ(f->data, c.data);
    EXPECT_EQ(f->local_data, c.data);
    EXPECT_EQ(f->cache, c.cache);
    EXPECT_EQ(f->resources, "/opt/velmo/bin");
  }
}

TEST(shell_folders, refuses_what_cannot_name_a_folder) {
  // The identifier is fine in these two; they fail because no XDG folder is set and home is
  // missing or relative.
  EXPECT_FALSE(app_folders("org.x", UserDirs{}, "/a/b").ok());
  EXPECT_FALSE(app_folders("org.x", UserDirs{"relative/home"}, "/a/b").ok());
  for (const char* id : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(app_folders(id, UserDirs{"/h"}, "/a/b").ok()) << id;
  }
}

}  // namespace
}  // namespace vo::shell

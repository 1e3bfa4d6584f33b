/*
 * Checks the path comparisons and the choice of target folder with tables of cases. The first two
 * tests work on path texts alone, while the last builds a small tree in a temporary folder and
 * lets is_install and pick_target read it.
 */
#include "app/launcher/install_target.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace vo {
namespace {

namespace fs = std::filesystem;

TEST(InstallTargetTest, FoldersAreComparedComponentByComponent) {
  // Letter case counts here, unlike in the product word check. The relative path differs from the
  // absolute one because only the latter has "/" as its first component.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } same[] = {
      {"/g/Velmo Online", "/g/Velmo Online", true},
      {"/g//Velmo Online/", "/g/Velmo Online", true},
      {"/g/./Velmo Online/.", "/g/Velmo Online", true},
      {"//g", "/g", true},
      {"/g/x/../Velmo Online", "/g/Velmo Online", false},  // ".." is not resolved
      {"/g/velmo online", "/g/Velmo Online", false},
      {"g/Velmo Online", "/g/Velmo Online", false},
  };
  for (const auto& c : same) EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " | " << c.b;

  // The ".." row has five components, "/", "g", "Velmo Online", ".." and "elsewhere", and the
  // folder's three are their prefix. move_install therefore compares the resolved paths as well.
  const struct {
    const char* path;
    const char* folder;
    bool inside;
  } inside[] = {
      {"/g/Velmo Online/new", "/g/Velmo Online", true},
      {"/g/Velmo Online//new/", "/g/./Velmo Online/", true},
      {"/g/Velmo Online/../elsewhere", "/g/Velmo Online", true},  // lexically inside
      {"/g/Velmo Online2", "/g/Velmo Online", false},             // a sibling with a longer name
      {"/g/Velmo Online", "/g/Velmo Online", false},              // the same folder
      {"/g", "/g/Velmo Online", false},
      {"/h/Velmo Online/new", "/g/Velmo Online", false},
  };
  for (const auto& c : inside) {
    EXPECT_EQ(lies_inside(c.path, c.folder), c.inside) << c.path << " | " << c.folder;
  }
}

TEST(InstallTargetTest, TheTargetIsThePickOrItsVelmoOnlineFolder) {
  // In the \xff row the bad byte is read as U+FFFD between "vel" and "mo", so the word is not
  // found, yet the target keeps the raw byte. A pick that is its own target comes back as given,
  // with its trailing "/" or "/.".
  const struct {
    const char* dir;
    bool is_install, has_entries;
    const char* target;
  } cases[] = {
      {"/home/u/Games", false, true, "/home/u/Games/Velmo Online"},
      {"/home/u/Games/", false, true, "/home/u/Games/Velmo Online"},
      {"/home/u/Games", false, false, "/home/u/Games"},  // empty, absent or unreadable
      {"/home/u/Games", true, true, "/home/u/Games"},    // already an install
      {"/home/u/VELMO", false, true, "/home/u/VELMO"},
      {"/home/u/my-Velmo-files/", false, true, "/home/u/my-Velmo-files/"},
      {"/home/u/velmo/.", false, true, "/home/u/velmo/."},
      {"/home/u/velmo/..", false, true, "/home/u/velmo/../Velmo Online"},
      {"/velmo/u", false, true, "/velmo/u/Velmo Online"},  // only the last name counts
      {"/home/u/vel\xffmo", false, true, "/home/u/vel\xffmo/Velmo Online"},
      {"/", false, true, "/Velmo Online"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_target(c.dir, c.is_install, c.has_entries), fs::path(c.target)) << c.dir;
  }
}

TEST(InstallTargetTest, PickTargetReadsTheFolder) {
  vo::testing::TempDir dir;
  vo::testing::write_file(dir / "full/notes.txt", "x");
  vo::testing::write_file(dir / "file", "x");
  vo::testing::write_file(dir / "install/state/current.bin", "x");
  vo::testing::write_file(dir / "packs-only/packs/a.vop", "x");
  vo::testing::write_file(dir / "state-dir/state/current.bin/x", "x");  // not a regular file
  fs::create_directories(dir / "empty");
  // "absent/deeper" and "file" cannot be listed, so they count as having no entries and are kept
  // as picked. "state-dir" has neither a regular current.bin nor packs, but it does have an entry,
  // so it gets the subfolder.
  const struct {
    const char* dir;
    bool is_install;
    bool gets_folder;  // target is dir / "Velmo Online"
  } cases[] = {
      {"full", false, true},      {"empty", false, false},  {"absent/deeper", false, false},
      {"file", false, false},     {"install", true, false}, {"packs-only", true, false},
      {"state-dir", false, true},
  };
  // None of these last names contains "velmo", which would settle the target whatever the folder
  // holds.
  for (const auto& c : cases) {
    const fs::path picked = dir / c.dir;
    // Checked apart from the target, since "empty" and "install" are both kept as picked and the
    // target alone could not tell them apart.
    EXPECT_EQ(is_install(picked), c.is_install) << c.dir;
    EXPECT_EQ(pick_target(picked), c.gets_folder ? picked / "Velmo Online" : picked) << c.dir;
  }
}

}  // namespace
}  // namespace vo

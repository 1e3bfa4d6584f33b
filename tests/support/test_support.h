// Helpers shared by the tests of every area: private temporary folders, whole-file reads and
// writes, waiting for a state, and signatures made with the build's demo manifest key.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/options.h"

namespace vo::testing {

// A fresh, empty folder for one test, removed with everything inside when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// Creates parent folders as needed.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A small tmpfs mounted on a fresh folder for one test (needs root); unmounted when it goes.
// mounted() is false where mounting is not allowed: such tests skip.
class ScopedTmpfs {
 public:
  explicit ScopedTmpfs(std::size_t bytes);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Sets (or, with null, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_;
};

// The options record the launcher would read from an environment holding exactly `vars` (a null
// value: unset), by its own reading rules; the process's environment is not touched.
Options options_from(const std::vector<std::pair<const char*, const char*>>& vars);

// How long a test waits for a state that a sound run reaches in moments: far beyond what any
// loaded machine needs, so that only a run that never gets there fails.
inline constexpr std::chrono::seconds kPatience{120};

// Looks at `done` every 10 ms until it holds (true) or `patience` has passed (false).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience);

// Runs a shell command; returns its exit status (-1 when it could not run).
int run(const std::string& command);
// Quotes `text` for a POSIX shell.
std::string shell_quote(std::string_view text);

// A minisign signature file text over `message`, made with the demo deployment's manifest key
// (prehashed unless `legacy`).
std::string sign_with_manifest_key(std::string_view message, bool legacy = false,
                                   std::string_view trusted_comment = "test manifest");

// The deployment's manifest public key text (the base64 of its public-key file).
std::string manifest_public_key();

}  // namespace vo::testing

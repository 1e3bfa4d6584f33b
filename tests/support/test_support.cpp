/*
 * Gives tests scoped resources and small process helpers. The scoped types acquire in the
 * constructor and undo it in the destructor, so a test that fails early still cleans up. Mounting
 * and signing both build a shell command, quote the variable paths and text with shell_quote and
 * go through run, whose exit status decides success. Signing also passes its message and signature
 * through files in a TempDir.
 */
#include "tests/support/test_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "deploy/deployment.h"

namespace vo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const char* base = std::getenv("TMPDIR");
  // The process id keeps parallel test programs apart, the counter the folders within one; an
  // empty TMPDIR counts as unset.
  path_ = fs::path(base && *base ? base : "/tmp") /
          ("vo-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, so a killed run may have left a folder of this name.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedTmpfs::ScopedTmpfs(std::size_t bytes) {
  const std::string command = "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs " +
                              shell_quote(dir_.path().string()) + " 2>/dev/null";
  mounted_ = run(command) == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
  // This body runs before dir_ is destroyed, so the mount is gone when the folder is removed.
  if (mounted_) (void)run("umount " + shell_quote(dir_.path().string()));
}

Options options_from(const std::vector<std::pair<const char*, const char*>>& vars) {
  return read_options([&vars](const char* name) -> const char* {
    // Compares text, not pointers; the first entry wins when a name occurs twice.
    for (const auto& [var, value] : vars) {
      if (std::string_view(var) == name) return value;
    }
    return nullptr;
  });
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_value_ = true;
    // Copied, because setenv may invalidate the pointer getenv gave. Objects for the same variable
    // must go in reverse order of creation.
    old_ = old;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The state is looked at before the clock, so zero patience still gets one look.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  // A shell ended by a signal has no exit status and also gives -1.
  if (status < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string sign_with_manifest_key(std::string_view message, bool legacy,
                                   std::string_view trusted_comment) {
  TempDir dir;
  write_file(dir / "message", message);
  const std::string command =
      shell_quote(VO_KEYTOOL) + " sign " + shell_quote(VO_MANIFEST_SECRET_KEY_FILE) + " " +
      shell_quote((dir / "message").string()) + " " + shell_quote((dir / "message.sig").string()) +
      (legacy ? " --legacy" : "") + " --trusted-comment " + shell_quote(trusted_comment);
  if (run(command) != 0) throw std::runtime_error("signing failed: " + command);
  return read_file(dir / "message.sig");
}

std::string manifest_public_key() {
  return std::string(vo::deployment::manifest_public_key());
}

}  // namespace vo::testing

// Helpers for tests that drive the two minisign peers, vo_keytool and minisign itself, as
// programs: a temporary folder, whole-file reads and writes, and a Signer that makes key pairs and
// signature files with either peer.
//
// The programs' paths come from the build as VO_KEYTOOL and VO_MINISIGN. For single-threaded
// test code only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace keytool::testing {

namespace fs = std::filesystem;

// Runs `argv` with standard input and output on /dev/null (errors stay visible in the test log).
// The exit status, or -1 when the program could not run or was killed.
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vo_sig_test.XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;  // empty when the folder could not be made
};

// One of the two programs that make minisign keys and signatures.
struct Signer {
  enum Kind { kMinisign, kKeytool };
  Kind kind;

  const char* name() const { return kind == kMinisign ? "minisign" : "vo_keytool"; }
  std::string program() const { return kind == kMinisign ? VO_MINISIGN : VO_KEYTOOL; }
  bool available() const { return access(program().c_str(), X_OK) == 0; }

  // Makes <dir>/<name>.pub and an unencrypted <dir>/<name>.key; true on success.
  bool generate(const fs::path& dir, const std::string& name) const {
    if (kind == kKeytool) return run({program(), "generate", dir.string(), name}) == 0;
    return run({program(), "-G", "-W", "-p", (dir / (name + ".pub")).string(), "-s",
                (dir / (name + ".key")).string()}) == 0;
  }

  // Signs `message` into `signature`; an empty trusted comment leaves the signer's default.
  bool sign(const fs::path& key, const fs::path& message, const fs::path& signature,
            bool legacy = false, const std::string& trusted_comment = "") const {
    std::vector<std::string> argv = {program()};
    if (kind == kKeytool) {
      argv.insert(argv.end(), {"sign", key.string(), message.string(), signature.string()});
      if (legacy) argv.push_back("--legacy");
      if (!trusted_comment.empty()) argv.insert(argv.end(), {"--trusted-comment", trusted_comment});
    } else {
      argv.insert(argv.end(),
                  {"-S", "-s", key.string(), "-m", message.string(), "-x", signature.string()});
      if (legacy) argv.push_back("-l");
      if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", trusted_comment});
    }
    return run(argv) == 0;
  }
};

// True when minisign itself accepts `signature` of `message` with the public-key file `pub`.
inline bool minisign_verifies(const fs::path& pub, const fs::path& message,
                              const fs::path& signature) {
  return run({VO_MINISIGN, "-V", "-p", pub.string(), "-m", message.string(), "-x",
              signature.string()}) == 0;
}

}  // namespace keytool::testing

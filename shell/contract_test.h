// The shell's contract (shell.h) as one set of cases, run against every backend: each backend's
// test file instantiates ShellContract and ShellContractConcurrent with a ShellBackend that makes
// its shell. The cases drive a shell the way the application does (assembly, a setup step, run()
// until the last window closes or exit()), from the main thread and from other threads.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "shell/engine.h"

namespace vo::shell {

struct ShellBackend {
  std::string name;
  // Makes a shell whose main thread is the calling thread and whose event loop is run by run().
  std::function<std::unique_ptr<ShellEngine>(ShellConfig)> make;
};

inline void PrintTo(const ShellBackend& backend, std::ostream* out) {
  *out << backend.name;
}

inline std::string backend_name(const ::testing::TestParamInfo<ShellBackend>& info) {
  return info.param.name;
}

// A window that stays out of sight: hidden, unfocused, off-screen by default. A window with a
// grant may show only pages of the application's origin, so give it one of those.
WindowOptions hidden_window(const std::string& label, Point at = {-20000, -20000},
                            const char* url = "about:blank");

class ShellContract : public ::testing::TestWithParam<ShellBackend> {
 protected:
  // A shell of the backend under test with `config` (a bare configuration by default).
  std::unique_ptr<ShellEngine> make(ShellConfig config = {});
  // Runs `shell` and returns run()'s status, with what it wrote to standard error in `*err` when
  // given; a run that has not ended after 60 s is ended with exit(124), so a fault fails the case
  // instead of hanging it.
  int run(ShellEngine& shell, std::string* err = nullptr);
};

// The cases about other threads; their names mark them for the ThreadSanitizer run.
class ShellContractConcurrent : public ShellContract {};

}  // namespace vo::shell

// The replay driver of a fuzz target outside a fuzzing build: runs the target's entry point on
// each file named on the command line, or, without arguments, on a few small inputs of its own
// (empty, truncated and malformed JSON, gzip magic, bytes of every value). A crash or a sanitizer
// report fails the run; the target's own checks decide nothing else.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::vector<std::string> own_inputs() {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  return {"",
          "{",
          "[",
          "{}",
          "[]",
          "null",
          "\"\"",
          "{\"a\":",
          "[1,2,3",
          "\x1f\x8b\x08",
          "\xff\xfe",
          std::string(1, '\0'),
          every_byte,
          std::string(4096, '['),
          std::string(70000, 'a')};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) {
    for (const std::string& input : own_inputs()) run(input);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "fuzz replay: cannot read " << argv[i] << "\n";
      return 1;
    }
    run(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return 0;
}

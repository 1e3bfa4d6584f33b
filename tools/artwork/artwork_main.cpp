// vo_artwork: writes the launcher page's stand-in artwork, logo.webp and bg.webp, into a folder.
//
//   vo_artwork <folder>        e.g. vo_artwork ui
//
// Exit status 0 when both files were written, 1 otherwise (one line on standard error says why).
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/artwork/artwork.h"

namespace {

bool write_file(const std::string& path, const std::string& bytes) {
  if (bytes.empty()) {
    std::fprintf(stderr, "vo_artwork: %s: the WebP encoder failed\n", path.c_str());
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "vo_artwork: %s: cannot be written\n", path.c_str());
    return false;
  }
  std::printf("vo_artwork: %s (%zu bytes)\n", path.c_str(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vo_artwork <folder>\n");
    return 1;
  }
  const std::string folder = argv[1];
  const bool logo = write_file(folder + "/logo.webp", vo::artwork::logo_webp());
  const bool bg = write_file(folder + "/bg.webp", vo::artwork::background_webp());
  return logo && bg ? 0 : 1;
}

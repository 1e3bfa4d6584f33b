// vo_artwork: writes the stand-in artwork into a folder: the launcher page's logo.webp and
// bg.webp, or with --icons the application's icons 32x32.png, 128x128.png and 256x256.png.
//
//   vo_artwork <folder>            e.g. vo_artwork ui
//   vo_artwork --icons <folder>    (the build makes them for the install)
//
// Exit status 0 when every file was written, 1 otherwise (one line on standard error says why).
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/artwork/artwork.h"

namespace {

bool write_file(const std::string& path, const std::string& bytes) {
  if (bytes.empty()) {
    std::fprintf(stderr, "vo_artwork: %s: the encoder failed\n", path.c_str());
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
  if (argc == 3 && std::string(argv[1]) == "--icons") {
    const std::string folder = argv[2];
    bool all = true;
    for (const int size : vo::artwork::kIconSizes) {
      const std::string name = std::to_string(size) + "x" + std::to_string(size) + ".png";
      all = write_file(folder + "/" + name, vo::artwork::icon_png(size)) && all;
    }
    return all ? 0 : 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: vo_artwork <folder> | vo_artwork --icons <folder>\n");
    return 1;
  }
  const std::string folder = argv[1];
  const bool logo = write_file(folder + "/logo.webp", vo::artwork::logo_webp());
  const bool bg = write_file(folder + "/bg.webp", vo::artwork::background_webp());
  return logo && bg ? 0 : 1;
}

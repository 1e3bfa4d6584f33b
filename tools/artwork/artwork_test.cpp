// The stand-in artwork has the formats and sizes the page asks for, and the files committed in ui/
// are the ones this generator draws (compared as decoded pictures, so that another libwebp build's
// slightly different bytes still pass while a hand-replaced or stale file does not).
#include "tools/artwork/artwork.h"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vo::artwork {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

// The chunk names of a RIFF/WEBP file, in order; empty when it is not one.
std::vector<std::string> chunks(const std::string& b) {
  std::vector<std::string> names;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WEBP") != 0) return names;
  if (le32(b, 4) + 8 != b.size()) return names;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    names.push_back(b.substr(at, 4));
    const std::size_t size = le32(b, at + 4);
    at += 8 + size + (size & 1);
  }
  return names;
}

struct Decoded {
  int width = 0, height = 0;
  bool alpha = false;
  int format = 0;  // 1 lossy, 2 lossless
  std::vector<std::uint8_t> rgba;
};

Decoded decode(const std::string& file) {
  Decoded d;
  const auto* data = reinterpret_cast<const std::uint8_t*>(file.data());
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data, file.size(), &f) != VP8_STATUS_OK) return d;
  d.alpha = f.has_alpha;
  d.format = f.format;
  std::uint8_t* px = WebPDecodeRGBA(data, file.size(), &d.width, &d.height);
  if (px) d.rgba.assign(px, px + std::size_t(d.width) * d.height * 4);
  WebPFree(px);
  return d;
}

// Peak signal-to-noise ratio in dB between a drawn image and a decoded one, on colours
// premultiplied by alpha (so that hidden colours under transparent pixels do not count).
double psnr(const Image& drawn, const Decoded& d) {
  double sum = 0;
  std::size_t n = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(drawn.pixels.data());
  for (std::size_t i = 0; i < std::size_t(drawn.width) * drawn.height; ++i) {
    const double a1 = drawn.channels == 4 ? p[i * 4 + 3] / 255.0 : 1.0;
    const double a2 = d.rgba[i * 4 + 3] / 255.0;
    for (int c = 0; c < 3; ++c) {
      const double e = p[i * drawn.channels + c] * a1 - d.rgba[i * 4 + c] * a2;
      sum += e * e;
    }
    if (drawn.channels == 4) {
      const double e = 255 * (a1 - a2);
      sum += e * e;
      ++n;
    }
    n += 3;
  }
  const double mse = sum / n;
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(ArtworkTest, TheLogoIsLossyWebpWithAlphaOf600x473) {
  const Image logo = draw_logo();
  ASSERT_EQ(logo.channels, 4);
  const std::string file = encode_lossy_webp(logo, 88);
  EXPECT_EQ(chunks(file), (std::vector<std::string>{"VP8X", "ALPH", "VP8 "}));
  const Decoded d = decode(file);
  EXPECT_EQ(d.width, 600);
  EXPECT_EQ(d.height, 473);
  EXPECT_TRUE(d.alpha);
  EXPECT_EQ(d.format, 1);
  // A shape on a transparent ground: both kinds of pixel, and the corners clear.
  std::size_t clear = 0, solid = 0;
  for (std::size_t i = 3; i < d.rgba.size(); i += 4) {
    clear += d.rgba[i] == 0;
    solid += d.rgba[i] == 255;
  }
  EXPECT_GT(clear, d.rgba.size() / 4 / 2);
  EXPECT_GT(solid, d.rgba.size() / 4 / 20);
  EXPECT_EQ(d.rgba[3], 0);
  EXPECT_EQ(d.rgba.back(), 0);
}

TEST(ArtworkTest, TheBackgroundIsLossyWebpOf2560x1429) {
  const std::string file = background_webp();
  EXPECT_EQ(chunks(file), (std::vector<std::string>{"VP8 "}));
  const Decoded d = decode(file);
  EXPECT_EQ(d.width, 2560);
  EXPECT_EQ(d.height, 1429);
  EXPECT_FALSE(d.alpha);
  EXPECT_EQ(d.format, 1);
}

TEST(ArtworkTest, DrawingIsDeterministic) {
  EXPECT_EQ(draw_logo().pixels, draw_logo().pixels);
  EXPECT_EQ(logo_webp(), logo_webp());
}

TEST(ArtworkTest, TheCommittedFilesAreTheGeneratorsPictures) {
  const std::string logo = read_file(std::string(VO_UI_DIR) + "/logo.webp");
  const std::string bg = read_file(std::string(VO_UI_DIR) + "/bg.webp");
  EXPECT_EQ(chunks(logo), (std::vector<std::string>{"VP8X", "ALPH", "VP8 "}));
  EXPECT_EQ(chunks(bg), (std::vector<std::string>{"VP8 "}));
  const Decoded dl = decode(logo), db = decode(bg);
  ASSERT_EQ(dl.width * dl.height, 600 * 473);
  ASSERT_EQ(db.width * db.height, 2560 * 1429);
  EXPECT_GT(psnr(draw_logo(), dl), 32.0);
  EXPECT_GT(psnr(draw_background(), db), 32.0);
}

}  // namespace
}  // namespace vo::artwork

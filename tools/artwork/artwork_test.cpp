// The stand-in artwork has the formats and sizes the page asks for, and the files committed in ui/
// are the ones this generator draws (compared as decoded pictures, so that another libwebp build's
// slightly different bytes still pass while a hand-replaced or stale file does not). The icons
// are PNG files that another decoder (gdk-pixbuf's) reads back as the pictures drawn.
#include "tools/artwork/artwork.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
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

// `png` decoded by gdk-pixbuf as RGBA rows without padding, or an image of size 0.
Image decode_png(const std::string& png) {
  Image out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return out;
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                            png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pix = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pix && gdk_pixbuf_get_n_channels(pix) == 4 && gdk_pixbuf_get_bits_per_sample(pix) == 8) {
    out.width = gdk_pixbuf_get_width(pix);
    out.height = gdk_pixbuf_get_height(pix);
    out.channels = 4;
    const guchar* px = gdk_pixbuf_read_pixels(pix);
    for (int y = 0; y < out.height; ++y) {
      out.pixels.append(reinterpret_cast<const char*>(px) + y * gdk_pixbuf_get_rowstride(pix),
                        std::size_t(out.width) * 4);
    }
  }
  g_object_unref(loader);
  return out;
}

TEST(ArtworkTest, TheIconsArePngPicturesOfTheCrestAtTheirSizes) {
  for (const int size : kIconSizes) {
    const Image drawn = draw_icon(size);
    const std::string png = encode_png(drawn);
    const Image read = decode_png(png);
    ASSERT_EQ(read.width, size);
    ASSERT_EQ(read.height, size);
    EXPECT_EQ(read.pixels, drawn.pixels) << size;  // lossless
    EXPECT_EQ(icon_png(size), png);
    auto at = [&](int x, int y) {
      return reinterpret_cast<const std::uint8_t*>(read.pixels.data()) +
             (std::size_t(y) * size + x) * 4;
    };
    // Transparent beyond the rounded corners, an opaque dark ground at the edges' middles, the
    // gold of the "V" at its point below the centre.
    EXPECT_EQ(at(0, 0)[3], 0) << size;
    EXPECT_EQ(at(size - 1, size - 1)[3], 0) << size;
    const std::uint8_t* edge = at(1, size / 2);
    EXPECT_EQ(edge[3], 255) << size;
    EXPECT_LT(edge[0] + edge[1] + edge[2], 120) << size;
    const std::uint8_t* v = at(size / 2, size / 2 + int(0.85 * 0.40 * size * 90 / 153));
    EXPECT_GT(v[0], 150) << size;
    EXPECT_GT(v[0], v[2] + 60) << size;  // gold: far more red than blue
  }
  // An image the encoder cannot take.
  EXPECT_EQ(encode_png(Image{2, 2, 4, "short"}), "");
  EXPECT_EQ(encode_png(Image{1, 1, 2, "ab"}), "");
}

}  // namespace
}  // namespace vo::artwork

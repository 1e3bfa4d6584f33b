// The launcher page's stand-in artwork: the logo (600 x 473, lossy WebP with alpha) and the
// background picture (2560 x 1429, lossy WebP) of the launcher page, drawn from code so that anyone
// can remake or replace them. They stand in for the product's own art.
//
// Pure and deterministic: the same build draws the same pixels on every machine (no clock, no
// random source, no font). Any thread may call these functions.
#pragma once

#include <cstdint>
#include <string>

namespace vo::artwork {

// An 8-bit image, rows top to bottom, no padding: `channels` is 3 (RGB) or 4 (RGBA).
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::string pixels;  // width * height * channels bytes
};

inline constexpr int kLogoWidth = 600;
inline constexpr int kLogoHeight = 473;
inline constexpr int kBackgroundWidth = 2560;
inline constexpr int kBackgroundHeight = 1429;

// The logo: a gold crest with a "V" and the wordmark "VELMO ONLINE", on a transparent ground.
Image draw_logo();
// The background: a dusky mountain landscape under a teal night sky with a warm glow.
Image draw_background();

// The image as a lossy WebP file (with its alpha channel when it has one), or the empty text when
// the encoder fails. `quality` is libwebp's 0..100.
std::string encode_lossy_webp(const Image& image, float quality);

// The two files as the page embeds them.
std::string logo_webp();
std::string background_webp();

}  // namespace vo::artwork

// The stand-in artwork: the logo (600 x 473, lossy WebP with alpha) and the background picture
// (2560 x 1429, lossy WebP) of the launcher page, and the application's icon (PNG, any square
// size: the desktop entry's icons of 32, 128 and 256 pixels), drawn from code so that anyone can
// remake or replace them. They stand in for the product's own art.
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

// The application's icon of `size` x `size` pixels (RGBA): the logo's gold crest on a dark
// blue-black square with rounded corners, transparent beyond them. `size` at least 16.
Image draw_icon(int size);

// The sizes of the icons the install lays out in the desktop's icon theme.
inline constexpr int kIconSizes[] = {32, 128, 256};

// The image as a PNG file (8 bits a channel, RGB or RGBA), or the empty text when it cannot be
// encoded.
std::string encode_png(const Image& image);

// The image as a lossy WebP file (with its alpha channel when it has one), or the empty text when
// the encoder fails. `quality` is libwebp's 0..100.
std::string encode_lossy_webp(const Image& image, float quality);

// The two files as the page embeds them.
std::string logo_webp();
std::string background_webp();
// The icon of `size` pixels as the install lays it out.
std::string icon_png(int size);

}  // namespace vo::artwork

/*
 * Draws three pictures from formulas and encodes them as PNG or lossy WebP bytes. Logo and icon
 * strokes go into Coverage layers, one float per pixel, which are then coloured by gold_at() and
 * blended; the background is computed pixel by pixel from hashed noise, back to front. Colours
 * stay doubles on the 0 to 255 scale until byte() stores them. The encoders check an image's
 * dimensions against its buffer and return an empty string on failure. Seeds are constants, so
 * repeated calls give the same pixels.
 */
#include "tools/artwork/artwork.h"

#include <libdeflate.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace vo::artwork {

namespace {

struct Rgb {
  double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Rgb add(Rgb a, Rgb b, double k) {
  return {a.r + b.r * k, a.g + b.g * k, a.b + b.b * k};
}
Rgb scale(Rgb a, double k) {
  return {a.r * k, a.g * k, a.b * k};
}

// Clamping after rounding makes sums that overshoot, such as light added to the sky, end at 255
// instead of wrapping.
std::uint8_t byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}

// Needs a < b, since it divides by b - a. The slope is zero at both ends, so gradients start and
// stop without a visible line.
double smoothstep(double a, double b, double x) {
  const double t = clamp01((x - a) / (b - a));
  return t * t * (3 - 2 * t);
}

// ---- deterministic noise (integer hashing, no random source) ----

double hash(std::int64_t i, std::int64_t j, std::uint64_t seed) {
  // Unsigned arithmetic keeps negative lattice indices and overflowing products well defined. The
  // two multipliers differ, so that i and j are not interchangeable.
  std::uint64_t z = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull ^
                    static_cast<std::uint64_t>(j) * 0xC2B2AE3D27D4EB4Full ^ seed;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits times 2^-53 fit a double exactly, so the result lies in [0, 1) and cannot
  // round up to 1.
  return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
}

double fade(double f) {
  return f * f * (3 - 2 * f);
}

double noise1(double x, std::uint64_t seed) {
  // A cast alone would truncate towards zero; with floor, x = -0.25 belongs to cell -1 with a
  // fraction of 0.75.
  const double i = std::floor(x);
  const auto n = static_cast<std::int64_t>(i);
  const double u = fade(x - i);
  return hash(n, 0, seed) + (hash(n + 1, 0, seed) - hash(n, 0, seed)) * u;
}

double noise2(double x, double y, std::uint64_t seed) {
  const double fx = std::floor(x), fy = std::floor(y);
  const auto i = static_cast<std::int64_t>(fx), j = static_cast<std::int64_t>(fy);
  const double u = fade(x - fx), v = fade(y - fy);
  // Blends the cell's corners along x on both rows, then between the rows along y. Neighbouring
  // cells share corners, so there are no seams.
  const double a = hash(i, j, seed), b = hash(i + 1, j, seed);
  const double c = hash(i, j + 1, seed), d = hash(i + 1, j + 1, seed);
  return (a + (b - a) * u) + ((c + (d - c) * u) - (a + (b - a) * u)) * v;
}

// Ridged fractal noise in [0, 1]: sharp crests, as mountain outlines have.
double ridges(double x, std::uint64_t seed) {
  double sum = 0, amp = 1, norm = 0;
  for (int o = 0; o < 6; ++o) {
    const double n = noise1(x, seed + o * 7919);
    // The fold 1 - |2n - 1| peaks at 1 where n crosses 0.5, which turns smooth noise into creases.
    sum += amp * (1 - std::fabs(2 * n - 1));
    norm += amp;
    amp *= 0.5;
    x *= 2.03;
  }
  // The six weights add up to 1.96875; dividing by them brings the sum back to [0, 1].
  return sum / norm;
}

double clouds(double x, double y, std::uint64_t seed) {
  double sum = 0, amp = 1, norm = 0;
  for (int o = 0; o < 4; ++o) {
    sum += amp * noise2(x, y, seed + o * 104729);
    norm += amp;
    amp *= 0.5;
    x *= 2.1;
    y *= 2.1;
  }
  return sum / norm;
}

// ---- the logo: coverage layers of strokes, then gold over a dark edge ----

class Coverage {
 public:
  Coverage(int w, int h) : w_(w), h_(h), a_(std::size_t(w) * h, 0.0f) {}

  // Unchecked: x must be in [0, w_) and y in [0, h_).
  float at(int x, int y) const { return a_[std::size_t(y) * w_ + x]; }

  // Applies `coverage(px, py)` (pixel centres) inside the box, keeping the larger value.
  template <class F>
  void paint(double x0, double y0, double x1, double y1, F coverage) {
    // The extra pixel on each side leaves room for the soft edge, which reaches slightly past the
    // shape. Clipping to the canvas lets callers draw partly or wholly outside it.
    const int ax = std::max(0, static_cast<int>(std::floor(x0)) - 1);
    const int ay = std::max(0, static_cast<int>(std::floor(y0)) - 1);
    const int bx = std::min(w_ - 1, static_cast<int>(std::ceil(x1)) + 1);
    const int by = std::min(h_ - 1, static_cast<int>(std::ceil(y1)) + 1);
    for (int y = ay; y <= by; ++y) {
      for (int x = ax; x <= bx; ++x) {
        float& a = a_[std::size_t(y) * w_ + x];
        // With the maximum, strokes that cross do not add up: two at 0.6 leave 0.6, so joints in
        // soft edges do not thicken.
        a = std::max(a, static_cast<float>(clamp01(coverage(x + 0.5, y + 0.5))));
      }
    }
  }

  // A stroke of half width `hw` with round ends.
  void segment(double ax, double ay, double bx, double by, double hw) {
    paint(std::min(ax, bx) - hw, std::min(ay, by) - hw, std::max(ax, bx) + hw,
          std::max(ay, by) + hw, [=](double px, double py) {
            const double vx = bx - ax, vy = by - ay;
            const double len2 = vx * vx + vy * vy;
            // Clamping t to [0, 1] measures the distance to an end point beyond the ends, which
            // rounds them. Equal end points would divide by zero, so they give t = 0 and a dot.
            const double t =
                len2 == 0 ? 0 : std::clamp(((px - ax) * vx + (py - ay) * vy) / len2, 0.0, 1.0);
            // Distance inside the outline plus half a pixel: a pixel centre on the edge gets 0.5,
            // one half a pixel inside gets 1, one half a pixel outside gets 0.
            return hw - std::hypot(px - ax - t * vx, py - ay - t * vy) + 0.5;
          });
  }

  void ring(double cx, double cy, double r, double hw) {
    paint(cx - r - hw, cy - r - hw, cx + r + hw, cy + r + hw, [=](double px, double py) {
      return hw - std::fabs(std::hypot(px - cx, py - cy) - r) + 0.5;
    });
  }

  // A filled rhombus with half diagonals `s`.
  void diamond(double cx, double cy, double s) {
    paint(cx - s, cy - s, cx + s, cy + s, [=](double px, double py) {
      // The square root of 2 turns the difference in |dx| + |dy| into the perpendicular distance
      // to a slanted side, so the edge is as soft as on the other shapes.
      return (s - std::fabs(px - cx) - std::fabs(py - cy)) / std::sqrt(2.0) + 0.5;
    });
  }

 private:
  int w_, h_;
  std::vector<float> a_;
};

struct Point {
  double x, y;
};
using Polyline = std::vector<Point>;

// Stroke letters in a unit box (x to the right, y down).
std::vector<Polyline> glyph(char c) {
  switch (c) {
    case 'V':
      return {{{0, 0}, {0.5, 1}, {1, 0}}};
    case 'E':
      return {{{1, 0}, {0, 0}, {0, 1}, {1, 1}}, {{0, 0.5}, {0.78, 0.5}}};
    case 'L':
      return {{{0, 0}, {0, 1}, {1, 1}}};
    case 'M':
      return {{{0, 1}, {0, 0}, {0.5, 0.62}, {1, 0}, {1, 1}}};
    case 'N':
      return {{{0, 1}, {0, 0}, {1, 1}, {1, 0}}};
    case 'I':
      return {{{0.5, 0}, {0.5, 1}}};
    case 'O': {
      Polyline o;
      // 65 points for 64 chords: the last falls on the first, because word() joins only successive
      // points and would leave the outline open.
      for (int i = 0; i <= 64; ++i) {
        const double a = 2 * M_PI * i / 64;
        o.push_back({0.5 + 0.5 * std::sin(a), 0.5 - 0.5 * std::cos(a)});
      }
      return {o};
    }
    default:
      return {};
  }
}

// Draws `word` with its letters' widths, from x0, in the band [top, top + height]; returns the end.
double word(Coverage& c, std::string_view text, std::initializer_list<double> widths, double x0,
            double top, double height, double gap, double hw) {
  auto w = widths.begin();
  double x = x0;
  for (char ch : text) {
    // The iterator is not checked against its end, so `widths` needs an entry for each character
    // of `text`.
    const double width = *w++;
    for (const Polyline& line : glyph(ch)) {
      for (std::size_t i = 1; i < line.size(); ++i) {
        auto place = [&](Point p) {
          // The inset keeps the round stroke ends inside the letter's box: a width of 62 with hw
          // 7.5 puts the centre lines between x + 7.5 and x + 54.5.
          return Point{x + hw + p.x * (width - 2 * hw), top + hw + p.y * (height - 2 * hw)};
        };
        const Point a = place(line[i - 1]), b = place(line[i]);
        c.segment(a.x, a.y, b.x, b.y, hw);
      }
    }
    x += width + gap;
  }
  return x - gap;
}

double word_width(std::initializer_list<double> widths, double gap) {
  double sum = 0;
  for (double w : widths) sum += w;
  // Gaps lie only between letters, as in word(). The list must not be empty, since size() - 1 is
  // unsigned. The big line gives 288 + 4 * 20 = 368.
  return sum + gap * (widths.size() - 1);
}

// The logo's crest centre and the outer reach of its drawing (the outer ring with its stroke).
constexpr double kCrestX = 300, kCrestY = 172, kCrestReach = 153;

// The crest (two rings, the "V" and four diamonds) around (cx, cy), `scale` times the logo's size,
// each stroke widened by `grow` and at least `min_hw` wide on each side.
void draw_crest(Coverage& c, double cx, double cy, double scale, double grow, double min_hw) {
  // The minimum keeps thin lines visible in small icons: at 32 pixels the scale is about 0.084, so
  // the inner ring's 1.6 would shrink to 0.13 and is raised to 0.55.
  auto hw = [&](double w) { return std::max((w + grow) * scale, min_hw); };
  c.ring(cx, cy, 142 * scale, hw(7));
  c.ring(cx, cy, 124 * scale, hw(1.6));
  c.segment(cx - 78 * scale, cy - 68 * scale, cx, cy + 90 * scale, hw(12));
  c.segment(cx, cy + 90 * scale, cx + 78 * scale, cy - 68 * scale, hw(12));
  c.diamond(cx, cy - 60 * scale, hw(15));
  c.diamond(cx - 142 * scale, cy, hw(11));
  c.diamond(cx + 142 * scale, cy, hw(11));
  c.diamond(cx, cy + 142 * scale, hw(11));
}

// The crest, the wordmark and the small line, each drawn with strokes of its own weight.
void draw_logo_shapes(Coverage& c, double grow) {
  constexpr double cx = kCrestX;
  draw_crest(c, kCrestX, kCrestY, 1, grow, 0);

  const auto big = {62.0, 50.0, 46.0, 66.0, 64.0};
  // Centred on the crest: 300 - 368 / 2 = 116. The bands 336 to 408 here and 424 to 450 below are
  // also written in gold_at(), so a line of text moves only together with its gradient.
  word(c, "VELMO", big, cx - word_width(big, 20) / 2, 336, 72, 20, 7.5 + grow);

  const auto small = {26.0, 22.0, 18.0, 6.0, 22.0, 18.0};
  const double w = word_width(small, 14);
  const double x0 = cx - w / 2;
  word(c, "ONLINE", small, x0, 424, 26, 14, 2.6 + grow);
  c.segment(x0 - 78, 437, x0 - 18, 437, 1.2 + grow);
  c.segment(x0 + w + 18, 437, x0 + w + 78, 437, 1.2 + grow);
}

// Metallic gold: bright at the top of each part, darker below.
Rgb gold_at(double y) {
  static constexpr Rgb hi{243, 219, 160}, mid{227, 194, 120}, lo{156, 122, 53};
  double top = 20, bottom = 330;
  if (y >= 330 && y < 416) top = 336, bottom = 408;
  if (y >= 416) top = 424, bottom = 450;
  const double s = clamp01((y - top) / (bottom - top));
  // Two linear pieces that meet at mid. At y = 372, s is 36 / 72 = 0.5, so the colour lies 0.05 /
  // 0.55, about 9 %, of the way from mid to lo.
  return s < 0.45 ? mix(hi, mid, s / 0.45) : mix(mid, lo, (s - 0.45) / 0.55);
}

void append_be32(std::string& out, std::uint32_t v) {
  // Highest byte first, whatever the host's byte order: 600 becomes 00 00 02 58.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// One PNG chunk: length, type, data and the CRC-32 of type and data.
void append_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  append_be32(out, static_cast<std::uint32_t>(data.size()));
  // An offset and not a pointer, because the appends may move the string's buffer.
  const std::size_t start = out.size();
  out.append(type);
  out.append(data);
  append_be32(out, libdeflate_crc32(0, out.data() + start, out.size() - start));
}

}  // namespace

Image draw_logo() {
  Coverage gold(kLogoWidth, kLogoHeight), edge(kLogoWidth, kLogoHeight);
  draw_logo_shapes(gold, 0);
  draw_logo_shapes(edge, 2.5);
  static constexpr Rgb dark{24, 16, 6};
  Image img{kLogoWidth, kLogoHeight, 4, std::string(std::size_t(kLogoWidth) * kLogoHeight * 4, 0)};
  for (int y = 0; y < kLogoHeight; ++y) {
    for (int x = 0; x < kLogoWidth; ++x) {
      const double ga = gold.at(x, y), da = 0.85 * edge.at(x, y);
      // Gold over the dark layer. With ga = 0.5 and full edge coverage, da is 0.85 and a is 0.5 +
      // 0.425 = 0.925, stored as 236.
      const double a = ga + da * (1 - ga);
      auto* p = reinterpret_cast<std::uint8_t*>(img.pixels.data()) +
                (std::size_t(y) * kLogoWidth + x) * 4;
      // Leaves the pixel at its initial zeros and avoids dividing by zero below.
      if (a <= 0) continue;
      const Rgb g = gold_at(y + 0.5);
      // The sum is weighted by alpha, while the encoders take straight colour, so it is divided by
      // a. Without this, soft edges would come out too dark.
      const Rgb c = scale(add(scale(g, ga), dark, da * (1 - ga)), 1 / a);
      p[0] = byte(c.r);
      p[1] = byte(c.g);
      p[2] = byte(c.b);
      p[3] = byte(255 * a);
    }
  }
  return img;
}

Image draw_background() {
  constexpr int W = kBackgroundWidth, H = kBackgroundHeight;
  static constexpr Rgb sky_top{5, 14, 20}, sky_low{24, 50, 60}, warm{150, 96, 38};
  static constexpr Rgb moon{246, 228, 186}, haze{44, 74, 82}, rim{90, 70, 34};
  struct Layer {
    double base, amp, freq;
    Rgb colour;
    double mist;
  };
  // Ordered far to near, since later entries are painted over earlier ones. base and amp are
  // fractions of the picture's height: the first crest line stays between 0.62 and 0.40 of it.
  static constexpr std::array<Layer, 4> layers{{
      {0.62, 0.22, 1.0 / 620, {30, 56, 66}, 0.55},
      {0.71, 0.22, 1.0 / 430, {19, 41, 51}, 0.40},
      {0.81, 0.18, 1.0 / 310, {11, 27, 35}, 0.22},
      {0.92, 0.12, 1.0 / 230, {6, 15, 21}, 0.0},
  }};
  // Ridge heights depend on x alone.
  std::vector<std::array<double, 4>> ridge(W);
  for (int x = 0; x < W; ++x) {
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const Layer& l = layers[i];
      // Noise up to 0.3 becomes flat valley and noise from 0.95 a full peak. The offset and the
      // seed give each layer its own outline.
      const double r = clamp01((ridges(x * l.freq + 11.0 * i, 1000 + i) - 0.3) / 0.65);
      // y grows downwards, so the height is subtracted. The power lowers middling heights but
      // keeps 0 and 1, which makes the peaks stand out.
      ridge[x][i] = H * (l.base - l.amp * std::pow(r, 1.4));
    }
  }
  const double gx = 0.64 * W, gy = 0.55 * H;  // the glow behind the far ridges
  const double mx = 0.70 * W, my = 0.11 * H, mr = 44;

  Image img{W, H, 3, std::string(std::size_t(W) * H * 3, 0)};
  for (int y = 0; y < H; ++y) {
    const double py = y + 0.5;
    const double t = py / H;
    const Rgb sky_row = mix(sky_top, sky_low, smoothstep(0.0, 0.62, t));
    for (int x = 0; x < W; ++x) {
      const double px = x + 0.5;
      const double dx = (px - gx) / (0.36 * W), dy = (py - gy) / (0.2 * H);
      // 1 at the glow's centre, falling towards 0. The clouds and crests below reuse it, so they
      // are lit from the same place.
      const double glow = std::exp(-(dx * dx + dy * dy));
      Rgb c = add(sky_row, warm, 0.6 * glow);

      // The moon and its halo.
      const double md = std::hypot(px - mx, py - my);
      c = add(c, moon, 0.10 * std::exp(-md / 160));
      c = mix(c, moon, clamp01(mr - md + 0.5));

      // Stars, fading towards the horizon.
      const int cx = x / 22, cy = y / 22;
      // Each 22 pixel cell holds at most one star, and about 9 % of the cells have one. Hashing
      // the cell's index lets a pixel find its star without a list.
      if (hash(cx, cy, 7) < 0.09) {
        // Keeps the star's centre at least 2 pixels from the cell's border. Pixels look only at
        // their own cell, so a spot nearer the border would be cut off there.
        const double sx = cx * 22 + 2 + 18 * hash(cx, cy, 8);
        const double sy = cy * 22 + 2 + 18 * hash(cx, cy, 9);
        const double sd = std::hypot(px - sx, py - sy);
        const double bright = 0.35 + 0.65 * hash(cx, cy, 10);
        c = add(c, {200, 220, 225},
                bright * std::exp(-sd * sd / 0.9) * (1 - smoothstep(0.15, 0.55, t)));
      }

      // Thin clouds across the sky.
      const double cl = clouds(px / 700, py / 140, 42);
      c = mix(c, add(haze, warm, 0.35 * glow), 0.22 * smoothstep(0.55, 0.82, cl) * (1 - t));

      // Ridges, far to near, each hazier at its top and lit along its crest.
      for (std::size_t i = 0; i < layers.size(); ++i) {
        const double r = ridge[x][i];
        const double cover = clamp01(py - r + 0.5);
        if (cover <= 0) continue;
        const Layer& l = layers[i];
        // On the soft edge py can lie up to half a pixel above r; without the limit the
        // exponentials would exceed 1.
        const double depth = std::max(0.0, py - r);
        Rgb lc = mix(l.colour, haze, l.mist * std::exp(-depth / (0.07 * H)));
        // The light weakens from far to near with the factors 1, 0.75, 0.5 and 0.25; dividing by
        // 4.0 keeps the fractions that integer division would drop.
        lc = add(lc, rim, (1 - i / 4.0) * glow * std::exp(-depth / 10));
        c = mix(c, lc, cover);
      }

      // A fog band in the valleys and a soft vignette.
      const double fog = (py / H - 0.82) / 0.05;
      c = add(c, haze, 0.22 * std::exp(-fog * fog));
      const double vx = px / W - 0.5, vy = py / H - 0.5;
      // In a corner both offsets are nearly 0.5, so the factor is about 1 - 0.45 * 0.7 = 0.685.
      c = scale(c, 1 - 0.45 * (vx * vx * 1.6 + vy * vy * 1.2));

      auto* p = reinterpret_cast<std::uint8_t*>(img.pixels.data()) + (std::size_t(y) * W + x) * 3;
      p[0] = byte(c.r);
      p[1] = byte(c.g);
      p[2] = byte(c.b);
    }
  }
  return img;
}

Image draw_icon(int size) {
  const double s = size;
  const double cx = s / 2, cy = s / 2;
  // The crest's farthest points are its diamonds, 142 + 11 = 153 from the centre. They land at
  // 0.40 of the size, leaving a tenth of the icon free on each side.
  const double scale = 0.40 * s / kCrestReach;
  Coverage gold(size, size);
  draw_crest(gold, cx, cy, scale, 0, 0.55);
  static constexpr Rgb top{20, 28, 46}, bottom{7, 10, 18};
  const double radius = 0.2 * s;
  Image img{size, size, 4, std::string(std::size_t(size) * size * 4, 0)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // Distance beyond the rounded square (negative inside), for a smooth edge.
      const double qx = std::max(std::fabs(px - cx) - (cx - radius), 0.0);
      const double qy = std::max(std::fabs(py - cy) - (cy - radius), 0.0);
      // At size 32 the radius is 6.4: the pixel at the middle of the left side has qx = 5.9 and
      // gets 1, while the corner pixel is 8.3 away and gets 0.
      const double ground = clamp01(radius - std::hypot(qx, qy) + 0.5);
      if (ground <= 0) continue;
      const double ga = gold.at(x, y);
      // Converts the row back to logo coordinates, where the crest spans 19 to 325, so the
      // gradient looks the same at each size.
      const Rgb g = gold_at(kCrestY + (py - cy) / scale);
      const Rgb c = mix(mix(top, bottom, py / s), g, ga);
      auto* p =
          reinterpret_cast<std::uint8_t*>(img.pixels.data()) + (std::size_t(y) * size + x) * 4;
      p[0] = byte(c.r);
      p[1] = byte(c.g);
      p[2] = byte(c.b);
      p[3] = byte(255 * ground);
    }
  }
  return img;
}

std::string encode_png(const Image& image) {
  const std::size_t stride = std::size_t(image.width) * image.channels;
  // The signs are tested first, because a negative value converted to size_t would make the size
  // comparison meaningless.
  if (image.width <= 0 || image.height <= 0 || (image.channels != 3 && image.channels != 4) ||
      image.pixels.size() != stride * image.height) {
    return {};
  }
  // Each row with filter type 0 (none) in front.
  std::string rows;
  rows.reserve((stride + 1) * image.height);
  for (int y = 0; y < image.height; ++y) {
    rows.push_back('\0');
    rows.append(image.pixels, std::size_t(y) * stride, stride);
  }
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(9);
  if (!compressor) return {};
  // The bound covers the largest output for this input, so the buffer suffices; it is cut to the n
  // bytes written afterwards.
  std::string zlib(libdeflate_zlib_compress_bound(compressor, rows.size()), '\0');
  const std::size_t n =
      libdeflate_zlib_compress(compressor, rows.data(), rows.size(), zlib.data(), zlib.size());
  libdeflate_free_compressor(compressor);
  if (n == 0) return {};
  zlib.resize(n);

  std::string header;
  append_be32(header, static_cast<std::uint32_t>(image.width));
  append_be32(header, static_cast<std::uint32_t>(image.height));
  header.push_back(8);                            // bits per channel
  header.push_back(image.channels == 4 ? 6 : 2);  // RGBA or RGB
  header.append(3, '\0');                         // deflate, adaptive filters, no interlace
  // The signature has no zero byte, so building the string from a literal keeps all eight bytes.
  std::string png = "\x89PNG\r\n\x1a\n";
  append_png_chunk(png, "IHDR", header);
  append_png_chunk(png, "IDAT", zlib);
  append_png_chunk(png, "IEND", "");
  return png;
}

std::string encode_lossy_webp(const Image& image, float quality) {
  const auto* pixels = reinterpret_cast<const std::uint8_t*>(image.pixels.data());
  const int stride = image.width * image.channels;
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != std::size_t(stride) * image.height) {
    return {};
  }
  // libwebp allocates this buffer; it is copied into `bytes` and released with WebPFree. With a
  // channel count other than 3 or 4 no encoder runs and the result is empty.
  std::uint8_t* out = nullptr;
  std::size_t size = 0;
  if (image.channels == 4) {
    size = WebPEncodeRGBA(pixels, image.width, image.height, stride, quality, &out);
  } else if (image.channels == 3) {
    size = WebPEncodeRGB(pixels, image.width, image.height, stride, quality, &out);
  }
  std::string bytes;
  if (size > 0 && out) bytes.assign(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string logo_webp() {
  return encode_lossy_webp(draw_logo(), 88);
}
std::string background_webp() {
  return encode_lossy_webp(draw_background(), 72);
}
std::string icon_png(int size) {
  return encode_png(draw_icon(size));
}

}  // namespace vo::artwork

/*
 * Builds the tray's state icons from the kIconSize PNG frame of the embedded application icon.
 * application_icon decodes that frame once and keeps it. render_state_icon copies it, recolours
 * every pixel through HSV for the state's badge (a hue rotation, or desaturation and darkening),
 * then paints an antialiased glyph over the bottom-right square that starts at pixel (18,18).
 * Coverage comes from the distance to line segments. Connected keeps the icon unchanged.
 */
#include "tray/state_icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "tray/app_icon_data.hpp"
#include "tray/png_codec.hpp"

namespace wendrel::tray {
namespace {

enum class Recolour { HueShift, Grey };

struct Badge {
  Recolour recolour;
  float target_hue;  // for the hue shift
  // RGB fill of the glyph square, 0..255 per channel.
  std::array<float, 3> colour;
};

// Subtracted from each hue before target_hue is added, so a pixel at hue 134 lands on target_hue
// and every other pixel keeps its offset from it.
constexpr float kIconHue = 134.0f;

// Connecting and Revoked shift the hue; every other state gets grey.
Badge badge_of(TrayState state) {
  switch (state) {
    case TrayState::Connecting:
      return {Recolour::HueShift, 40.0f, {230, 160, 20}};
    case TrayState::Revoked:
      return {Recolour::HueShift, 0.0f, {200, 50, 50}};
    default:
      return {Recolour::Grey, 0.0f, {130, 130, 130}};
  }
}

std::uint8_t channel(float value) {
  // Rounds and clamps so that float overshoot never wraps: 255.6 gives 255, -0.2 gives 0.
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

// Converts the pixel's RGB to HSV, changes the hue or the saturation, and converts back; alpha is
// left untouched.
void recolour(std::uint8_t* px, const Badge& badge) {
  const float r = static_cast<float>(px[0]) / 255.0f;
  const float g = static_cast<float>(px[1]) / 255.0f;
  const float b = static_cast<float>(px[2]) / 255.0f;
  const float max = std::max({r, g, b});
  const float min = std::min({r, g, b});
  const float delta = max - min;
  float value = max;
  float saturation = max == 0.0f ? 0.0f : delta / max;
  float hue = 0.0f;
  if (delta != 0.0f) {
    if (max == r) {
      float m = std::fmod((g - b) / delta, 6.0f);
      // fmod can give a negative remainder when g < b; adding 6 keeps the red-sector hue in
      // 0..360.
      if (m < 0.0f) m += 6.0f;
      hue = 60.0f * m;
    } else if (max == g) {
      hue = 60.0f * ((b - r) / delta + 2.0f);
    } else {
      hue = 60.0f * ((r - g) / delta + 4.0f);
    }
  }
  if (badge.recolour == Recolour::HueShift) {
    hue = hue + badge.target_hue - kIconHue;
  } else {
    // Grey darkens saturated pixels by up to 30%: value 1.0 at saturation 1.0 becomes 0.7.
    // Saturation 0 then makes r, g and b equal.
    value = value * (1.0f - 0.3f * saturation);
    saturation = 0.0f;
  }
  // A shifted hue can be negative or above 360, so it is wrapped into 0..360 first.
  float h = std::fmod(hue, 360.0f);
  if (h < 0.0f) h += 360.0f;
  h = h / 60.0f;
  const float c = saturation * value;
  const float x = c * (1.0f - std::fabs(std::fmod(h, 2.0f) - 1.0f));
  // After wrapping, h is below 6, so sector is 0..5 and the default branch stands for 5.
  const int sector = static_cast<int>(h);
  float rp = 0, gp = 0, bp = 0;
  switch (sector) {
    case 0:
      rp = c, gp = x, bp = 0;
      break;
    case 1:
      rp = x, gp = c, bp = 0;
      break;
    case 2:
      rp = 0, gp = c, bp = x;
      break;
    case 3:
      rp = 0, gp = x, bp = c;
      break;
    case 4:
      rp = x, gp = 0, bp = c;
      break;
    default:
      rp = c, gp = 0, bp = x;
      break;
  }
  const float m = value - c;
  px[0] = channel((rp + m) * 255.0f);
  px[1] = channel((gp + m) * 255.0f);
  px[2] = channel((bp + m) * 255.0f);
}

// How much of the state's glyph covers the point, 0..1.
float glyph_coverage(TrayState state, Point p) {
  // Each shape has coverage 1 within 0.5 px of its line, falling linearly to 0 at 1.5 px.
  switch (state) {
    case TrayState::Connecting: {
      float n = 0.0f;
      for (float cx : {21.0f, 25.0f, 29.0f}) {
        // A zero-length segment makes d the distance to the dot's centre; the extra 0.3 gives full
        // coverage up to 0.8 and none beyond 1.8, so the three dots sit 4 px apart.
        const float d = segment_distance(p, {cx, 25}, {cx, 25});
        n = std::max(n, clamp01(1.5f - (d - 0.3f)));
      }
      return n;
    }
    case TrayState::NotEnrolled: {
      // The largest axis distance from (25,25), minus 3.5, is the distance to the outline of a
      // square with half-side 3.5.
      const float d = std::fabs(std::max(std::fabs(p.x - 25.0f), std::fabs(p.y - 25.0f)) - 3.5f);
      return clamp01(1.5f - d);
    }
    case TrayState::Revoked: {
      // Two crossing diagonals; a pixel takes the stronger coverage of the two.
      const float a = clamp01(1.5f - segment_distance(p, {21.5f, 21.5f}, {28.5f, 28.5f}));
      const float b = clamp01(1.5f - segment_distance(p, {28.5f, 21.5f}, {21.5f, 28.5f}));
      return std::max(a, b);
    }
    default:  // offline: a bar
      return clamp01(1.5f - segment_distance(p, {21, 25}, {29, 25}));
  }
}

}  // namespace

// Projects p onto ab and clamps t to 0..1, so points beyond either end measure to that end; a
// zero-length segment keeps t at 0. Example: p (25,27), a (21,25), b (29,25) gives t 0.5 and
// distance 2.
float segment_distance(Point p, Point a, Point b) {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  const float l = dx * dx + dy * dy;
  float t = 0.0f;
  if (l != 0.0f) t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l, 0.0f, 1.0f);
  const float ex = p.x - (a.x + t * dx);
  const float ey = p.y - (a.y + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

std::span<const std::uint8_t> application_icon_file() {
  return assets::app_icon_file();
}

Result<std::vector<std::uint8_t>> decode_icon_image(std::span<const std::uint8_t> ico, int size) {
  // Little-endian reads; every index passed to them is checked against the size first.
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(ico[at] | (ico[at + 1] << 8)); };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::size_t>(ico[at]) | (static_cast<std::size_t>(ico[at + 1]) << 8) |
           (static_cast<std::size_t>(ico[at + 2]) << 16) |
           (static_cast<std::size_t>(ico[at + 3]) << 24);
  };
  // The header's six bytes must hold 0 and then 1 before the entry count.
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) {
    return fail(Error("not an icon file", ErrorKind::InvalidData));
  }
  const unsigned count = u16(4);
  // The whole directory of 16-byte entries must fit before any entry is read.
  if (ico.size() < 6 + 16 * static_cast<std::size_t>(count)) {
    return fail(Error("icon directory cut short", ErrorKind::InvalidData));
  }
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    // A width or height byte of 0 stands for 256.
    const int width = ico[entry] == 0 ? 256 : ico[entry];
    const int height = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
    // The first entry of the asked square size is used; all others are skipped.
    if (width != size || height != size) continue;
    const std::size_t length = u32(entry + 8);
    const std::size_t offset = u32(entry + 12);
    // Written as length > size - offset so that offset + length cannot overflow.
    if (offset > ico.size() || length > ico.size() - offset) {
      return fail(Error("icon image outside the file", ErrorKind::InvalidData));
    }
    return decode_png_rgba(ico.subspan(offset, length), size);
  }
  return fail(Error("no " + std::to_string(size) + " px image in the icon", ErrorKind::NotFound));
}

RgbaPixel recolour_pixel(RgbaPixel pixel, TrayState state) {
  recolour(pixel.data(), badge_of(state));
  return pixel;
}

const IconPixels& application_icon() {
  // Decoded on the first call only; the language guards concurrent first calls. A failed decode,
  // or a size other than the array's, ends the process.
  static const IconPixels pixels = [] {
    auto decoded = decode_icon_image(application_icon_file(), kIconSize);
    if (!decoded || decoded->size() != IconPixels().size()) {
      std::cerr << "fatal: Wendrel.ico has a 32 px RGBA PNG frame\n";
      std::abort();
    }
    IconPixels out{};
    std::copy(decoded->begin(), decoded->end(), out.begin());
    return out;
  }();
  return pixels;
}

IconPixels render_state_icon(TrayState state) {
  IconPixels pixels = application_icon();
  // Connected keeps the unchanged icon, with no recolouring and no glyph.
  if (state == TrayState::Connected) return pixels;
  const Badge badge = badge_of(state);
  // Steps 4 bytes per RGBA pixel; recolour changes only the first three.
  for (std::size_t i = 0; i < pixels.size(); i += 4)
    recolour(&pixels[i], badge);
  // The glyph square covers rows and columns 18 to kIconSize-1, sampled at pixel centres (+0.5).
  for (int y = 18; y < kIconSize; ++y) {
    for (int x = 18; x < kIconSize; ++x) {
      const Point p{static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
      const float n = glyph_coverage(state, p);
      std::uint8_t* px = &pixels[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      for (std::size_t k = 0; k < 3; ++k)
        px[k] = channel(badge.colour[k] * (1.0f - n) + 255.0f * n);
      // Alpha is forced to 255, so the square is opaque even where the icon was transparent.
      px[3] = 255;
    }
  }
  return pixels;
}

}  // namespace wendrel::tray

// The state icon: the application icon, recoloured and badged by the agent's state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "support/result.hpp"
#include "tray/status_model.hpp"

namespace wendrel::tray {

inline constexpr int kIconSize = 32;
// 32 rows of 32 pixels, top row first, 4 bytes a pixel: red, green, blue, alpha.
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

struct Point {
  float x = 0;
  float y = 0;
};

// The distance from `p` to the nearest point of the segment from `a` to `b`.
float segment_distance(Point p, Point a, Point b);

using RgbaPixel = std::array<std::uint8_t, 4>;

// One pixel recoloured as for `state` (not connected): hue shifted to amber or red, or greyed.
RgbaPixel recolour_pixel(RgbaPixel pixel, TrayState state);

// The 32-pixel image of the embedded application icon, decoded.
const IconPixels& application_icon();

// The icon for `state`: the application icon unchanged when connected; otherwise recoloured
// (amber, red or grey) with a badge in the bottom-right corner.
IconPixels render_state_icon(TrayState state);

// The bytes of the embedded icon file.
std::span<const std::uint8_t> application_icon_file();

// The RGBA pixels of the square PNG image of `size` pixels in an icon file.
Result<std::vector<std::uint8_t>> decode_icon_image(std::span<const std::uint8_t> ico, int size);

}  // namespace wendrel::tray

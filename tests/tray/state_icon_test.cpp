/*
 * Tests the tray's state icons: the embedded multi-size icon file, the rendered 32-pixel icon for
 * each TrayState, the recolouring of pixels and the distance helper used to draw badges. Pixels
 * are RGBA bytes in rows of kIconSize; `at` reads one, and `hsv` converts it so that hue,
 * saturation and value can be compared within tolerances. Connected renders exactly as the decoded
 * 32-pixel icon. The badged states keep the icon's alpha outside a bottom-right square whose
 * pixels are all opaque. The last test composes every state onto one sheet and writes it as a PNG.
 */
#include "tray/state_icon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "tray/png_codec.hpp"

namespace wendrel::tray {
namespace {

// The four states that are drawn with a badge.
constexpr TrayState kBadged[] = {TrayState::Connecting, TrayState::Offline, TrayState::NotEnrolled,
                                 TrayState::Revoked};

RgbaPixel at(const IconPixels& pixels, int x, int y) {
  // Row-major with four bytes per pixel: with kIconSize 32, the pixel at x=1, y=1 starts at byte
  // (1*32+1)*4 = 132.
  const auto i = static_cast<std::size_t>((y * kIconSize + x) * 4);
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

struct Hsv {
  float h, s, v;
};
// Standard RGB-to-HSV with hue in degrees; adding 6 before fmod keeps a red hue positive, and
// saturation is 0 for black to avoid dividing by zero.
Hsv hsv(RgbaPixel p) {
  const float r = p[0] / 255.0f, g = p[1] / 255.0f, b = p[2] / 255.0f;
  const float max = std::max({r, g, b}), min = std::min({r, g, b}), d = max - min;
  float h = 0;
  if (d > 0) {
    if (max == r)
      h = 60 * std::fmod((g - b) / d + 6, 6.0f);
    else if (max == g)
      h = 60 * ((b - r) / d + 2);
    else
      h = 60 * ((r - g) / d + 4);
  }
  return {h, max == 0 ? 0 : d / max, max};
}

TEST(StateIcon, EmbeddedIconFile) {
  const auto ico = application_icon_file();
  // The icon file must hold each of these sizes, and each must decode to size*size RGBA pixels.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    auto image = decode_icon_image(ico, size);
    ASSERT_TRUE(image) << size << ": " << image.error().display();
    EXPECT_EQ(image->size(), static_cast<std::size_t>(size * size * 4));
  }
  // The artwork is mostly a saturated green near hue 134.
  int green = 0, opaque = 0;
  const IconPixels& icon = application_icon();
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const RgbaPixel p = at(icon, x, y);
      // Only fully opaque pixels count, so the antialiased edges do not weigh on the ratio.
      if (p[3] < 255) continue;
      ++opaque;
      const Hsv c = hsv(p);
      if (std::fabs(c.h - 134) < 6 && c.s > 0.6f) ++green;
    }
  }
  // More than half of the opaque pixels must be saturated green.
  EXPECT_GT(green * 2, opaque);
  // 20 is not among the sizes the file holds, so decoding it fails.
  EXPECT_FALSE(decode_icon_image(ico, 20));
  const std::uint8_t junk[] = {0, 0, 1, 0, 1, 0, 32, 32};
  EXPECT_FALSE(decode_icon_image(junk, 32)) << "directory cut short";
}

TEST(StateIcon, ConnectedIsTheIconAndOthersAreBadged) {
  const auto decoded = decode_icon_image(application_icon_file(), 32);
  ASSERT_TRUE(decoded);
  const IconPixels connected = render_state_icon(TrayState::Connected);
  EXPECT_TRUE(std::equal(connected.begin(), connected.end(), decoded->begin()));

  for (TrayState state : kBadged) {
    const IconPixels pixels = render_state_icon(state);
    for (int y = 0; y < kIconSize; ++y) {
      for (int x = 0; x < kIconSize; ++x) {
        // The badge is the square from (18,18) to the bottom-right corner.
        const bool badge = x >= 18 && y >= 18;
        if (badge) {
          EXPECT_EQ(at(pixels, x, y)[3], 255) << x << "," << y;
        } else {
          EXPECT_EQ(at(pixels, x, y)[3], at(connected, x, y)[3]) << "alpha kept " << x << "," << y;
        }
      }
    }
  }
  EXPECT_EQ(at(render_state_icon(TrayState::Revoked), 18, 18), (RgbaPixel{200, 50, 50, 255}));
  EXPECT_EQ(at(render_state_icon(TrayState::Connecting), 18, 18), (RgbaPixel{230, 160, 20, 255}));
  // These pixels pin the drawing of each badge: pixels within about half a pixel of a stroke are
  // white, and those farther off show the grey or coloured ground.
  EXPECT_EQ(at(render_state_icon(TrayState::Offline), 25, 25), (RgbaPixel{255, 255, 255, 255}))
      << "0.5 from the bar";
  EXPECT_EQ(at(render_state_icon(TrayState::Offline), 25, 22), (RgbaPixel{130, 130, 130, 255}))
      << "2.5 from the bar";
  EXPECT_EQ(at(render_state_icon(TrayState::Connecting), 21, 25), (RgbaPixel{255, 255, 255, 255}))
      << "a dot";
  EXPECT_EQ(at(render_state_icon(TrayState::NotEnrolled), 25, 25), (RgbaPixel{130, 130, 130, 255}))
      << "inside the square outline";
  EXPECT_EQ(at(render_state_icon(TrayState::NotEnrolled), 21, 25), (RgbaPixel{255, 255, 255, 255}))
      << "on the square outline";
}

TEST(StateIcon, Recolouring) {
  // Grey: a grey pixel keeps its value, a fully saturated one drops to 70 %.
  EXPECT_EQ(recolour_pixel({90, 90, 90, 7}, TrayState::Offline), (RgbaPixel{90, 90, 90, 7}));
  // A fully saturated pixel of value 200 becomes grey at 70 % of that value: 200 * 0.7 = 140.
  EXPECT_EQ(recolour_pixel({0, 200, 0, 255}, TrayState::NotEnrolled),
            (RgbaPixel{140, 140, 140, 255}));
  EXPECT_EQ(recolour_pixel({0, 0, 0, 0}, TrayState::Revoked), (RgbaPixel{0, 0, 0, 0}));
  // A pixel of hue 134 moves to 40 (amber) or 0 (red), saturation and value kept.
  const RgbaPixel green{31, 200, 70, 255};  // hue 133.85
  for (auto [state, hue] : {std::pair{TrayState::Connecting, 40.0f}, {TrayState::Revoked, 0.0f}}) {
    const RgbaPixel out = recolour_pixel(green, state);
    const Hsv before = hsv(green), after = hsv(out);
    // Folds the hue into [-180, 180) so that a result just below 360 compares with 0. The source
    // hue is 133.85, not 134, so both targets are expected 0.15 lower.
    const float shifted = std::fmod(after.h + 180.0f, 360.0f) - 180.0f;  // 359.x reads as -0.x
    EXPECT_NEAR(shifted, hue - 0.15f, 1.0f);
    EXPECT_NEAR(after.s, before.s, 0.01f);
    EXPECT_NEAR(after.v, before.v, 0.01f);
    EXPECT_EQ(out[3], 255);
  }
}

TEST(StateIcon, SegmentDistance) {
  // With both ends at the origin the segment is a point, and the distance is the 3-4-5 hypotenuse.
  EXPECT_FLOAT_EQ(segment_distance({3, 4}, {0, 0}, {0, 0}), 5.0f);
  // Past the end (4,0), the distance is measured to that end: sqrt(1² + 1²).
  EXPECT_FLOAT_EQ(segment_distance({5, 1}, {0, 0}, {4, 0}), std::sqrt(2.0f)) << "beyond an end";
  EXPECT_FLOAT_EQ(segment_distance({-3, 0}, {0, 0}, {4, 0}), 3.0f);
  EXPECT_FLOAT_EQ(segment_distance({2, 2}, {0, 0}, {4, 0}), 2.0f);
}

// Writes the five state icons side by side, at 32 px, for a person to look at.
TEST(StateIcon, Screenshot) {
  const std::filesystem::path dir = WENDREL_TEST_OUTPUT_DIR;
  std::filesystem::create_directories(dir);
  constexpr int kGap = 8;
  // Icons with a gap between them and at both ends; with five states of 32 px, the width is 5*32 +
  // 6*8 = 208.
  const int width = kTrayStateCount * kIconSize + (kTrayStateCount + 1) * kGap;
  const int height = kIconSize + 2 * kGap;
  // All four channels start at 255, so the gaps are white and opaque.
  std::vector<std::uint8_t> sheet(static_cast<std::size_t>(width * height * 4), 255);
  for (int s = 0; s < kTrayStateCount; ++s) {
    const IconPixels icon = render_state_icon(static_cast<TrayState>(s));
    for (int y = 0; y < kIconSize; ++y) {
      for (int x = 0; x < kIconSize; ++x) {
        const RgbaPixel p = at(icon, x, y);
        const auto i =
            static_cast<std::size_t>(((kGap + y) * width + kGap + s * (kIconSize + kGap) + x) * 4);
        for (std::size_t k = 0; k < 3; ++k) {  // over white
          // Blends over white: for c=0 and a=128, (0*128 + 255*127) / 255 = 127.
          sheet[i + k] = static_cast<std::uint8_t>((p[k] * p[3] + 255 * (255 - p[3])) / 255);
        }
      }
    }
  }
  auto png = encode_png(sheet, width, height);
  ASSERT_TRUE(png);
  std::ofstream out(dir / "state-icons-32px.png", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  EXPECT_TRUE(out.good());
  // Once the width no longer matches the buffer size, encode_png fails.
  EXPECT_FALSE(encode_png(sheet, width + 1, height)) << "dimensions must match the pixels";
}

}  // namespace
}  // namespace wendrel::tray

// PNG decoding through the Windows Imaging Component: exact straight (not premultiplied) RGBA
// pixels, the size checked, junk refused; and the application icon's 32-pixel frame, which the
// state icons are drawn from.
#include "tray/png_codec.hpp"

#include <gtest/gtest.h>

#include "tray/state_icon.hpp"

namespace wendrel::tray {
namespace {

// 2×2 RGBA: opaque red, half-transparent green, transparent blue, (10, 20, 30, 40).
constexpr std::uint8_t kSmall[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d,
    0x24, 0x00, 0x00, 0x00, 0x16, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
    0x1f, 0x08, 0x1b, 0x18, 0x40, 0x34, 0x97, 0x88, 0x9c, 0x06, 0x00, 0x36, 0xa9, 0x04, 0xe1, 0x66,
    0x07, 0x05, 0x49, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST(PngCodec, DecodesStraightRgba) {
  auto pixels = decode_png_rgba(kSmall, 2);
  ASSERT_TRUE(pixels.ok()) << pixels.error().display();
  EXPECT_EQ(*pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10,
                                                20, 30, 40}));
  EXPECT_FALSE(decode_png_rgba(kSmall, 3).ok());
  const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(decode_png_rgba(junk, 2).ok());
  EXPECT_FALSE(decode_png_rgba(std::span(kSmall).first(40), 2).ok());
}

TEST(PngCodec, TheConnectedIconIsTheApplicationIconsFrame) {
  auto frame = decode_icon_image(application_icon_file(), 32);
  ASSERT_TRUE(frame.ok()) << frame.error().display();
  ASSERT_EQ(frame->size(), 4096u);
  const IconPixels connected = render_state_icon(TrayState::Connected);
  EXPECT_TRUE(std::equal(connected.begin(), connected.end(), frame->begin()));
  // Mostly green, as the artwork is.
  std::size_t green = 0;
  for (std::size_t i = 0; i < frame->size(); i += 4) {
    if ((*frame)[i + 3] > 0 && (*frame)[i + 1] > (*frame)[i] && (*frame)[i + 1] > (*frame)[i + 2])
      ++green;
  }
  EXPECT_GT(green, 200u);
}

}  // namespace
}  // namespace wendrel::tray

/*
 * Turns RGBA pixel buffers into native Windows icons and owns them. icon_from_pixels fills a
 * top-down 32-bit DIB section with the pixels in blue, green, red, alpha order, builds a 1-bit
 * mask from alpha and joins both with CreateIconIndirect. state_icon feeds it the rendered state
 * icon, and IconHandle destroys the icon it holds when it is replaced or goes away.
 */
#include "tray/win32/native_icon.hpp"

#include <vector>

#include "tray/state_icon.hpp"

namespace wendrel::tray::win32 {

HICON icon_from_pixels(std::span<const std::uint8_t> rgba, int width, int height) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = width;
  header.bV5Height = -height;  // top row first, as the pixels come
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  // With these masks each pixel is a little-endian 32-bit word, so its bytes lie in memory as
  // blue, green, red, alpha.
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  // The screen device context is needed only to create the section, so it is released at once.
  ReleaseDC(nullptr, screen);
  if (colour == nullptr || bits == nullptr) {
    if (colour != nullptr) DeleteObject(colour);
    return nullptr;
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  // Red and blue swap places: RGBA 10, 20, 30, 255 is stored as 30, 20, 10, 255.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    out[i] = rgba[i + 2];
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];
    out[i + 3] = rgba[i + 3];
  }
  // The mask: a set bit is a transparent pixel; rows are padded to whole words.
  const int stride = ((width + 15) / 16) * 2;
  std::vector<std::uint8_t> mask_bits(static_cast<std::size_t>(stride) * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Only fully transparent pixels set a mask bit; partial alpha is left to the colour bitmap.
      if (rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3] == 0) {
        mask_bits[static_cast<std::size_t>(y) * stride + x / 8] |=
            static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  HBITMAP mask = CreateBitmap(width, height, 1, 1, mask_bits.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  // CreateIconIndirect does not take ownership of the bitmaps, so both are deleted whether or not
  // it succeeded.
  DeleteObject(colour);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

HICON state_icon(TrayState state) {
  const IconPixels pixels = render_state_icon(state);
  // The array holds exactly kIconSize × kIconSize pixels, so the size check passes.
  return icon_from_pixels(pixels, kIconSize, kIconSize);
}

IconHandle& IconHandle::operator=(IconHandle&& other) noexcept {
  // Moving into itself keeps the icon; otherwise the held icon is destroyed before the other's is
  // taken over.
  if (this != &other) {
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = other.icon_;
    other.icon_ = nullptr;
  }
  return *this;
}

IconHandle::~IconHandle() {
  if (icon_ != nullptr) DestroyIcon(icon_);
}

}  // namespace wendrel::tray::win32

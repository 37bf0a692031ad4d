// Native icons made from the state icon renderer's RGBA pixels.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>

#include "tray/status_model.hpp"

namespace wendrel::tray::win32 {

// A `width` × `height` icon from RGBA pixels (top row first): a 32-bit colour bitmap in blue,
// green, red, alpha order and a mask from alpha. Null when the buffer does not hold exactly
// that many pixels or the system refuses; the caller destroys it with DestroyIcon.
HICON icon_from_pixels(std::span<const std::uint8_t> rgba, int width, int height);

// The state icon as a 32×32 native icon; null when the system refuses.
HICON state_icon(TrayState state);

// Owns one icon.
class IconHandle {
 public:
  IconHandle() = default;
  explicit IconHandle(HICON icon) : icon_(icon) {}
  IconHandle(IconHandle&& other) noexcept : icon_(other.icon_) { other.icon_ = nullptr; }
  IconHandle& operator=(IconHandle&& other) noexcept;
  IconHandle(const IconHandle&) = delete;
  IconHandle& operator=(const IconHandle&) = delete;
  ~IconHandle();
  HICON get() const { return icon_; }

 private:
  HICON icon_ = nullptr;
};

}  // namespace wendrel::tray::win32

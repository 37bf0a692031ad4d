// PNG images of the state icons: the application icon's frames are PNG, and on Linux the tray
// icons go to the panel as PNG files. libpng on Linux; on Windows the system's imaging component
// decodes (tray/win32/png_codec.cpp) and nothing needs encoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace wendrel::tray {

// The RGBA pixels (8 bits a channel, top row first) of a PNG image that must be `size` pixels
// square.
Result<std::vector<std::uint8_t>> decode_png_rgba(std::span<const std::uint8_t> png, int size);

// RGBA pixels of a `width` × `height` image as PNG.
Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> rgba, int width,
                                             int height);

}  // namespace wendrel::tray

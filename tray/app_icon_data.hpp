// The application icon file, built into the program.
#pragma once

#include <cstdint>
#include <span>

namespace wendrel::tray::assets {

std::span<const std::uint8_t> app_icon_file();

}  // namespace wendrel::tray::assets

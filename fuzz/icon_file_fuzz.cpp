// The icon file reader: directory entries and the PNG images they point at.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tray/state_icon.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (int image_size : {16, 32, 256})
    (void)wendrel::tray::decode_icon_image(bytes, image_size);
  return 0;
}

/*
 * Converts between PNG bytes and raw RGBA pixels through libpng's simplified API. Decoding checks
 * the header's size before any pixel is read, and encoding measures the output in a first pass
 * before it writes into a buffer of that size.
 */
#include "tray/png_codec.hpp"

#include <png.h>

#include <cstring>
#include <string>

namespace wendrel::tray {

Result<std::vector<std::uint8_t>> decode_png_rgba(std::span<const std::uint8_t> png, int size) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // Only the header is read here, so width and height are known before any pixel buffer is made.
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    return fail(
        Error(std::string("icon image is no PNG: ") + image.message, ErrorKind::InvalidData));
  }
  if (image.width != static_cast<png_uint_32>(size) ||
      image.height != static_cast<png_uint_32>(size)) {
    png_image_free(&image);
    return fail(Error("icon image has the wrong size", ErrorKind::InvalidData));
  }
  image.format = PNG_FORMAT_RGBA;
  // Each pixel takes four bytes once the format is RGBA, so a 32-pixel icon needs 32 × 32 × 4 =
  // 4096 bytes.
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    return fail(Error(std::string("cannot decode the icon image: ") + image.message,
                      ErrorKind::InvalidData));
  }
  return pixels;
}

Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> rgba, int width,
                                             int height) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return fail(Error("image dimensions do not match its pixels", ErrorKind::InvalidInput));
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer, libpng only stores the encoded length in `size`, so the second call writes
  // into a buffer of exactly that length.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) == 0) {
    return fail(Error(std::string("cannot encode PNG: ") + image.message));
  }
  std::vector<std::uint8_t> out(size);
  if (png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr) == 0) {
    return fail(Error(std::string("cannot encode PNG: ") + image.message));
  }
  out.resize(size);
  return out;
}

}  // namespace wendrel::tray

// Draws the application icon, Wendrel.ico: a green rounded square with a white mark of two
// linked rings, rendered at 16, 24, 32, 48, 64, 128 and 256 pixels, each stored as an RGBA PNG.
//
//   wendrel-make-app-icon OUTPUT.ico
//
// The icon in tray/assets/ is this program's output; run it again after changing the drawing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <vector>

#include "tray/png_codec.hpp"
#include "tray/state_icon.hpp"

namespace {

struct Rgb {
  float r, g, b;
};

// The icon's green: hue 134°, saturation 0.81, value 0.71, and a lighter shade of it.
constexpr Rgb kGreen{34, 180, 67};
constexpr Rgb kGreenLight{48, 214, 87};

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

// Signed distance to a rounded square of half side `h` and corner radius `r` centred at 0.5.
float rounded_square(float x, float y, float h, float r) {
  const float qx = std::fabs(x - 0.5f) - (h - r);
  const float qy = std::fabs(y - 0.5f) - (h - r);
  const float ox = std::max(qx, 0.0f);
  const float oy = std::max(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

float ring(float x, float y, float cx, float cy, float radius) {
  return std::fabs(std::hypot(x - cx, y - cy) - radius);
}

// The colour and coverage of the drawing at (x, y), both in 0..1 of the icon's side.
void sample(float x, float y, float pixel, Rgb& colour, float& alpha) {
  const float body = clamp01(0.5f - rounded_square(x, y, 0.47f, 0.16f) / pixel);
  const float t = clamp01(y);
  colour = {kGreenLight.r + (kGreen.r - kGreenLight.r) * t,
            kGreenLight.g + (kGreen.g - kGreenLight.g) * t,
            kGreenLight.b + (kGreen.b - kGreenLight.b) * t};
  // Two linked rings; strokes at least one pixel wide so that the small sizes keep them.
  const float half = std::max(0.055f, 0.6f * pixel);
  const float d = std::min(ring(x, y, 0.39f, 0.5f, 0.17f), ring(x, y, 0.61f, 0.5f, 0.17f));
  const float mark = clamp01(0.5f - (d - half) / pixel) * body;
  colour = {colour.r + (255 - colour.r) * mark, colour.g + (255 - colour.g) * mark,
            colour.b + (255 - colour.b) * mark};
  alpha = body;
}

std::vector<std::uint8_t> render(int size) {
  constexpr int kSamples = 4;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size * size * 4));
  const float pixel = 1.0f / static_cast<float>(size);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const float x =
              (static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / kSamples) * pixel;
          const float y =
              (static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / kSamples) * pixel;
          Rgb c{};
          float cover = 0;
          sample(x, y, pixel, c, cover);
          r += c.r * cover;
          g += c.g * cover;
          b += c.b * cover;
          a += cover;
        }
      }
      std::uint8_t* out = &rgba[static_cast<std::size_t>((py * size + px) * 4)];
      if (a > 0) {
        out[0] = static_cast<std::uint8_t>(std::lround(r / a));
        out[1] = static_cast<std::uint8_t>(std::lround(g / a));
        out[2] = static_cast<std::uint8_t>(std::lround(b / a));
      }
      out[3] = static_cast<std::uint8_t>(std::lround(255.0f * a / (kSamples * kSamples)));
    }
  }
  return rgba;
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void put32(std::vector<std::uint8_t>& out, std::size_t v) {
  put16(out, static_cast<unsigned>(v & 0xFFFF));
  put16(out, static_cast<unsigned>((v >> 16) & 0xFFFF));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: wendrel-make-app-icon OUTPUT.ico\n";
    return 2;
  }
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  std::vector<std::vector<std::uint8_t>> images;
  for (int size : sizes) {
    auto png = wendrel::tray::encode_png(render(size), size, size);
    if (!png) {
      std::cerr << png.error().display() << '\n';
      return 1;
    }
    images.push_back(std::move(*png));
  }
  std::vector<std::uint8_t> ico;
  put16(ico, 0);  // reserved
  put16(ico, 1);  // icon
  put16(ico, static_cast<unsigned>(images.size()));
  std::size_t offset = 6 + 16 * images.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = sizes[i];
    ico.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // width
    ico.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // height
    ico.push_back(0);                                                  // palette
    ico.push_back(0);                                                  // reserved
    put16(ico, 1);                                                     // planes
    put16(ico, 32);                                                    // bits a pixel
    put32(ico, images[i].size());
    put32(ico, offset);
    offset += images[i].size();
  }
  for (const auto& png : images)
    ico.insert(ico.end(), png.begin(), png.end());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}

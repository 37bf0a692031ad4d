#include "tray/page/assets.hpp"

#include <cstdint>
#include <span>

namespace wendrel::page {
namespace data {
// The bytes of the three files, generated at build time (cmake/Embed.cmake).
std::span<const std::uint8_t> index_html_file();
std::span<const std::uint8_t> app_css_file();
std::span<const std::uint8_t> app_js_file();
}  // namespace data

namespace {
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

std::string_view index_template() {
  return text_of(data::index_html_file());
}

std::string_view app_css() {
  return text_of(data::app_css_file());
}

std::string_view app_js() {
  return text_of(data::app_js_file());
}

}  // namespace wendrel::page

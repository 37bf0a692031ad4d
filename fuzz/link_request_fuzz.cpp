// The link pipe's request reader on arbitrary bytes: lines read in pieces of every size, each
// checked as a request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/link_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrel;
  if (size == 0) return 0;
  // The first byte picks the size of each read.
  const std::size_t piece = static_cast<std::size_t>(data[0]) * 64 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t at = 0;
  WindowConnection connection(
      [&](std::span<char> into) -> Result<std::size_t> {
        const std::size_t n = std::min({into.size(), piece, bytes.size() - at});
        std::copy_n(bytes.data() + at, n, into.data());
        at += n;
        return n;
      },
      [](std::string_view) -> Result<void> { return {}; });
  for (;;) {
    auto line = read_window_line(connection);
    if (!line || !*line) break;
    (void)link_request_from_line((*line)->expose());
  }
  (void)link_request_from_line(bytes);
  return 0;
}

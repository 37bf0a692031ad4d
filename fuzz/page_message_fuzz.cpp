// The page's messages to the program, as the web view hands them over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tray/page/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = wendrel::page::decode_page_text(text);
  if (message) {
    // Whatever was accepted names one of the page's messages.
    if (wendrel::page::incoming_tag(message->index()).empty()) __builtin_trap();
  }
  return 0;
}

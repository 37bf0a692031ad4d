// The service's lines as the window turns them into page messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/json.hpp"
#include "tray/service_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto line = wendrel::parse_json(text)) {
    const auto message = wendrel::tray::service_message_to_page(0, *line);
    (void)message.dump();
  }
  return 0;
}

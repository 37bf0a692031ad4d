// The browser sign-in's listener: any local program can send it bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tray/sign_in.hpp"

// Only input from which request_target extracts a target reaches callback_code. query_param runs
// on every input, so the raw head is searched for "code" whether or not it parses.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  if (const auto target = wendrel::tray::request_target(head)) {
    (void)wendrel::tray::callback_code(*target,
                                       "0123456789abcdef0123456789abcdef"
                                       "0123456789abcdef0123456789abcdef");
  }
  (void)wendrel::tray::query_param(head, "code");
  return 0;
}

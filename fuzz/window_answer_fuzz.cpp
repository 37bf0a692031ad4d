// The window's answers to the service's questions, on arbitrary bytes: each answer line is read
// as the answer to a second-factor question and to a database question.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "control/window_prompt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  WindowConnection connection(
      [&](std::span<char> into) -> Result<std::size_t> {
        const std::size_t n = std::min(into.size(), bytes.size() - at);
        std::copy_n(bytes.data() + at, n, into.data());
        at += n;
        return n;
      },
      [](std::string_view) -> Result<void> { return {}; });
  const std::vector<DatabaseOffer> offers = {{3, "Lab", "owner@example.net"}, {7, "Home", {}}};
  WindowPrompt prompt(connection, std::nullopt);
  for (int round = 0; round < 8 && at < bytes.size(); ++round) {
    auto code = prompt.two_factor_code(round % 2 == 1);
    if (code && (code->empty() || code->size() > 64)) __builtin_trap();
    auto index = prompt.choose_database(offers);
    if (index && *index >= offers.size()) __builtin_trap();
  }
  return 0;
}

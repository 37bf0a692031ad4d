// Feeds arbitrary bytes to the Open frame reader, split into chunks whose size comes from the
// first input byte, and checks what it gives back.
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/proto.hpp"
#include "tests/core/memory_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0];  // 0: the rest arrives as one chunk
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  wendrel::test::MemoryReader reader;
  reader.add_chunked(input, chunk);
  static asio::io_context io;  // reused: run_sync restarts it
  auto open = wendrel::test::run_sync(io, wendrel::read_frame(reader));

  // Nothing past the frame is consumed, and a successful read consumed exactly one frame.
  const std::size_t consumed = input.size() - reader.unread().size();
  if (open) {
    const std::size_t length = (std::size_t{input[0]} << 24) | (std::size_t{input[1]} << 16) |
                               (std::size_t{input[2]} << 8) | std::size_t{input[3]};
    if (length > wendrel::kMaxFrameBody || consumed != 4 + length) std::abort();
  } else if (consumed > 4 + wendrel::kMaxFrameBody) {
    std::abort();
  }
  return 0;
}

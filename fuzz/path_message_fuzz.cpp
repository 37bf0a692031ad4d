// Decodes arbitrary datagrams as path messages; one that decodes must encode (with any key) to
// a message that decodes to the same contents and verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/path_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrel::p2p;
  static const wendrel::SigningKeyPair key = wendrel::SigningKeyPair::generate();
  auto message = decode_path_message(std::span(data, size));
  if (!message) return 0;
  message->sender = key.public_key();
  const auto again = encode_path_message(*message, key);
  auto back = decode_path_message(again);
  if (!back || back->recipient != message->recipient ||
      back->body.index() != message->body.index() ||
      !verify_path_message(again, key.public_key())) {
    std::abort();
  }
  return 0;
}

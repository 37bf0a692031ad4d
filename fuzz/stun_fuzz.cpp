// Parses arbitrary datagrams as STUN. A message that parses must agree with the header check;
// a server answer must parse back to a success response for the same transaction that tells the
// address it was asked from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace stun = wendrel::p2p::stun;
  const std::span<const std::uint8_t> bytes(data, size);
  auto message = stun::parse(bytes);
  if (message && !stun::is_stun(bytes)) std::abort();
  const asio::ip::udp::endpoint from(asio::ip::make_address("2001:db8::7"), 40000);
  auto reply = stun::answer(bytes, from);
  if (reply) {
    if (!message || message->type != stun::kBindingRequest) std::abort();
    auto back = stun::parse(*reply);
    if (!back || back->type != stun::kBindingSuccess || back->transaction != message->transaction ||
        back->mapped != from) {
      std::abort();
    }
  }
  return 0;
}

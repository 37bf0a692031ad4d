// A STUN server on one UDP socket: answers every binding request with the address it came
// from. The relay program runs one beside its relay, on the same port number over UDP.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <memory>

#include "support/result.hpp"

namespace wendrel::p2p {

class StunServer : public std::enable_shared_from_this<StunServer> {
 public:
  static Result<std::shared_ptr<StunServer>> start(asio::any_io_executor executor,
                                                   const asio::ip::udp::endpoint& listen);
  asio::ip::udp::endpoint local_endpoint() const;
  // Closes the socket; any thread.
  void stop();

 private:
  explicit StunServer(asio::any_io_executor executor);
  void receive();

  asio::ip::udp::socket socket_;
  std::array<std::uint8_t, 1500> buffer_{};
  asio::ip::udp::endpoint from_;
};

}  // namespace wendrel::p2p

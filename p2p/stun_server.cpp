/*
 * Runs a small STUN responder on its own UDP socket. start() opens and binds the socket, then
 * begins a receive loop that passes each datagram to stun::answer and sends any reply straight
 * back to the sender. All socket work runs on one strand. Each pending receive holds a shared
 * pointer to the server, which keeps it alive until stop() closes the socket and the loop ends.
 */
#include "p2p/stun_server.hpp"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "p2p/log.hpp"
#include "p2p/stun.hpp"

namespace wendrel::p2p {

// The socket gets its own strand, on which every receive handler and the close from stop() run.
StunServer::StunServer(asio::any_io_executor executor) : socket_(asio::make_strand(executor)) {}

Result<std::shared_ptr<StunServer>> StunServer::start(asio::any_io_executor executor,
                                                      const asio::ip::udp::endpoint& listen) {
  std::shared_ptr<StunServer> server(new StunServer(std::move(executor)));
  asio::error_code ec;
  server->socket_.open(listen.protocol(), ec);
  // An IPv6 listen address is made dual-stack so IPv4 clients reach the same socket; the first
  // failing step skips the rest and start() fails.
  if (!ec && listen.address().is_v6()) server->socket_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) server->socket_.bind(listen, ec);
  if (ec) return fail(Error("cannot open the STUN socket: " + ec.message()));
  // Receiving uses shared_from_this, so it starts only once the server is owned by a shared_ptr.
  server->receive();
  return server;
}

asio::ip::udp::endpoint StunServer::local_endpoint() const {
  asio::error_code ec;
  return socket_.local_endpoint(ec);
}

void StunServer::stop() {
  // The close runs on the socket's strand; the pending receive then completes with
  // operation_aborted and the loop ends.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    asio::error_code ignored;
    self->socket_.close(ignored);
  });
}

void StunServer::receive() {
  socket_.async_receive_from(
      asio::buffer(buffer_), from_,
      [self = shared_from_this()](asio::error_code ec, std::size_t n) {
        // On abort or a closed socket the loop ends and drops its reference; any other error only
        // skips this datagram.
        if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
        if (!ec) {
          auto reply = stun::answer(std::span(self->buffer_.data(), n), self->from_);
          if (reply) {
            asio::error_code ignored;
            // Best effort, as UDP is: a full socket drops the answer and the client asks again.
            self->socket_.send_to(asio::buffer(*reply), self->from_, 0, ignored);
          }
        }
        // Only one receive is pending at a time, so buffer_ and from_ are written by it alone.
        self->receive();
      });
}

}  // namespace wendrel::p2p

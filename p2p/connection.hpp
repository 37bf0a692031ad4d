// A QUIC connection to a peer whose id the handshake proved.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/path.hpp"
#include "p2p/stream.hpp"
#include "p2p/types.hpp"
#include "support/result.hpp"

namespace wendrel::p2p {

namespace detail {
class ConnectionKeep;
}

// A handle: copies are cheap and share the connection; every member may be called from any
// thread. When the last handle and the last stream half are gone, the connection delivers what
// was written to its streams (bounded by Limits::release_linger) and closes.
class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnectionKeep> keep);

  // The peer's Ed25519 key, proved in the handshake.
  EndpointId remote_id() const;
  // The application protocol the handshake agreed on.
  std::string alpn() const;

  // The next stream the peer opened. An error once the connection can carry no more.
  asio::awaitable<Result<BiStream>> accept_bi();
  // Opens a stream, waiting while the peer's stream limit is reached. The peer sees the stream
  // when the first bytes (or the FIN) arrive.
  asio::awaitable<Result<BiStream>> open_bi();

  // The program accepts the peer (it checked the peer's credential): from now on the direct-path
  // search takes the peer's candidate addresses, answers its probes and probes its addresses.
  // Until then a connection the peer dialed stays on the path it came by, and nothing the peer
  // says makes this endpoint send anywhere. A connection we dialed has it from the start.
  void accept_paths();

  // The path the connection sends on, with its round-trip time. Never blocks; stays readable
  // after the connection ended (its last path).
  std::optional<PathInfo> selected_path() const;

  // Closes at once with an application error code and reason; pending operations fail.
  void close(std::uint64_t code, std::string_view reason);

  // The reason the connection ended; nothing while it is open.
  std::optional<Error> close_reason() const;

  // The strand the connection's state lives on. Work on its streams placed there (a tunnel's
  // copy) completes in place, without a hop between threads for each read or write; each
  // connection has its own, so the connections of an endpoint run on several threads.
  asio::strand<asio::any_io_executor> strand() const;

 private:
  std::shared_ptr<detail::ConnectionKeep> keep_;
};

}  // namespace wendrel::p2p

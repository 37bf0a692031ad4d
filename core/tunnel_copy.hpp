// The byte copy of an open tunnel: a stream of the transport on one side, a TCP connection on
// the other.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>

#include "core/tunnels.hpp"
#include "p2p/stream.hpp"
#include "support/result.hpp"

namespace wendrel {

// The socket is read in pieces of the first size, the second once a read filled one: a chatty
// tunnel reads small pieces, a bulk transfer large ones with fewer reads. Both directions work in
// the stream's own buffers, so a quiet tunnel holds none of its own.
inline constexpr std::size_t kTunnelBufferSize = 8192;
inline constexpr std::size_t kTunnelBulkBufferSize = 64 * 1024;

// Copies bytes both ways at once: from `recv` to `socket` and from `socket` to `send`. A
// direction writes out what it read before it reads again; when its reading side ends it shuts
// down its writing side (the socket's sending direction, or a FIN on `send`) and is done, while
// the other direction goes on. Ends when both are done (success) or at the first error in either
// direction (reading, writing, a write that takes no bytes, shutting down), which stops the other
// direction at once.
//
// With `counters`, the bytes read from `recv` are added to its rx and the bytes written to
// `send` to its tx, after each read or write.
//
// Must run on the strand of the transport endpoint that owns the stream: stopping the other
// direction cancels its wait inside the transport, which is safe only there. The socket must use
// the same strand.
asio::awaitable<Result<void>> copy_tunnel(p2p::RecvStream& recv, p2p::SendStream& send,
                                          asio::ip::tcp::socket& socket,
                                          const TunnelGuard* counters);

}  // namespace wendrel

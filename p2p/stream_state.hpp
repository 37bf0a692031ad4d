// The state of one bidirectional stream, shared by its two halves and its connection. Touched
// on the endpoint's strand only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "p2p/byte_ring.hpp"
#include "p2p/send_buffer.hpp"
#include "p2p/signal.hpp"
#include "support/error.hpp"

namespace wendrel::p2p::detail {

class ConnectionState;

struct StreamState {
  StreamState(const Strand& strand, std::shared_ptr<ConnectionState> owner, std::int64_t stream_id)
      : id(stream_id), conn(std::move(owner)), readable(strand), writable(strand) {}

  const std::int64_t id;
  // Kept until the connection ends, so a half can still reach its connection.
  std::shared_ptr<ConnectionState> conn;

  // Receiving half.
  ByteRing received;
  bool fin_received = false;        // every byte up to FIN is in `received` or was read
  std::optional<Error> recv_error;  // reset by the peer or the connection ended
  bool recv_released = false;       // the program let go of the receiving half
  Signal readable;

  // Sending half.
  SendBuffer sending;
  bool fin_requested = false;       // finish() or release: FIN after the buffered bytes
  bool fin_sent = false;            // QUIC has taken the FIN
  std::optional<Error> send_error;  // reset, stopped by the peer, or the connection ended
  Signal writable;

  // Where the connection's writer keeps it.
  bool in_send_queue = false;
  bool blocked = false;  // waiting for the peer's flow-control credit
  bool closed = false;   // QUIC is done with the stream
};

}  // namespace wendrel::p2p::detail

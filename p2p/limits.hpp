// The defensive limits of an endpoint. Anyone who knows an endpoint's id can connect to it
// without a pass, so these bounds are what keep a stranger from exhausting it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "p2p/path_options.hpp"
#include "p2p/relay_client.hpp"

namespace wendrel::p2p {

struct Limits {
  // Bidirectional streams the peer may have open at once on one connection. A stream counts
  // until both of its directions have ended (FIN read and sent, or reset); a peer that opens more
  // waits for stream credit.
  std::uint64_t max_concurrent_bidi_streams = 256;

  // Connections per endpoint, incoming and outgoing, established or still in their handshake.
  // Incoming attempts beyond it are refused at once; connect() beyond it fails.
  std::size_t max_connections = 4096;

  // Incoming attempts waiting for accept(); further attempts are refused until the program
  // takes some.
  std::size_t max_pending_incoming = 256;

  // A handshake not finished within this is abandoned.
  std::chrono::milliseconds handshake_timeout{10'000};

  // A connection that hears nothing from its peer for this long ends. Each side sends a
  // keep-alive after `keep_alive_interval` of quiet, so a live peer never reaches it.
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds keep_alive_interval{15'000};

  // Receive flow-control windows: the first credit given, and the ceiling the window
  // auto-tuning may grow it to while the program keeps up. Unread data a peer can make us hold
  // is bounded by the connection window.
  std::uint64_t stream_receive_window = 2 * 1024 * 1024;
  std::uint64_t max_stream_receive_window = 8 * 1024 * 1024;
  std::uint64_t connection_receive_window = 6 * 1024 * 1024;
  std::uint64_t max_connection_receive_window = 24 * 1024 * 1024;

  // Bytes a stream's send half holds (not yet sent or not yet acknowledged) before write_some
  // waits for the peer.
  std::size_t stream_send_buffer = 4 * 1024 * 1024;

  // UDP socket buffers asked of the kernel (best effort: the kernel caps them).
  int socket_buffer = 4 * 1024 * 1024;

  // The round-trip time assumed before the first sample. A lower guess than QUIC's default
  // keeps the handshake from waiting on pacing.
  std::chrono::milliseconds initial_rtt{50};

  // connect() with both a direct address and a relay moves to the relay path when the direct
  // handshake has not completed within this.
  std::chrono::milliseconds direct_fallback{1'000};

  // Endpoint::close() waits at most this long for its connections to say goodbye and its relay
  // clients to end.
  std::chrono::milliseconds close_timeout{3'000};

  // How the endpoint's relay clients connect, keep their connection alive and reconnect (also
  // those connect() starts), and what https relays are checked against.
  RelayClientOptions relay_client;

  // A connection whose every handle was released keeps delivering the data already written
  // to its streams for at most this long before it closes.
  std::chrono::milliseconds release_linger{10'000};

  // The search for direct paths to the peers of relayed connections.
  PathOptions paths;
};

}  // namespace wendrel::p2p

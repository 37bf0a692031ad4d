// One QUIC connection: the ngtcp2 connection and its TLS session, the streams, the writer that
// drains ngtcp2 into batches of packets, and the timer. Lives on the endpoint's strand, except
// for the snapshot (path, round trip, end reason) that handles read from any thread.
#pragma once

#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "p2p/address.hpp"
#include "p2p/cid.hpp"
#include "p2p/path.hpp"
#include "p2p/signal.hpp"
#include "p2p/tls.hpp"
#include "p2p/types.hpp"
#include "support/result.hpp"

namespace wendrel::p2p::detail {

class EndpointCore;
struct StreamState;

class ConnectionState : public std::enable_shared_from_this<ConnectionState> {
 public:
  enum class Phase { Handshaking, Established, Closing, Draining, Ended };

  static Result<std::shared_ptr<ConnectionState>> client(
      std::shared_ptr<EndpointCore> core, const Address& local, const Address& remote,
      const EndpointId& expected, std::string alpn, const ClientTlsOptions& tls);
  static Result<std::shared_ptr<ConnectionState>> server(std::shared_ptr<EndpointCore> core,
                                                         const Address& local,
                                                         const Address& remote,
                                                         const ngtcp2_pkt_hd& header);
  ~ConnectionState();
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // --- any thread ---
  const Strand& strand() const { return strand_; }
  // Set before the connection is handed out, never changed after.
  const EndpointId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  std::optional<PathInfo> selected_path() const;
  std::optional<Error> close_reason() const;

  // Bytes a stream's send half may hold.
  std::size_t send_buffer_limit() const;

  // --- the strand ---
  Phase phase() const { return phase_; }
  void read_packet(const ngtcp2_path& path, std::span<const std::uint8_t> data, ngtcp2_tstamp now);
  // Writes what ngtcp2 has to send, in batches, up to the pacing quantum.
  void flush();
  void schedule_flush();
  // Closes with an application error; `why` is what pending operations fail with.
  void close(std::uint64_t code, std::string_view reason, Error why);
  // Closes and forgets the connection at once.
  void abort(Error why);
  // Every handle and stream half is gone.
  void released();
  // The handshake succeeded (the client waits until the server confirmed it), or why not.
  asio::awaitable<Result<void>> established();
  asio::awaitable<Result<std::shared_ptr<StreamState>>> accept_stream();
  asio::awaitable<Result<std::shared_ptr<StreamState>>> open_stream();

  // Path migration (the direct-path search). Whether we dialed (only a client migrates).
  bool is_client() const { return role_ == Role::Client; }
  // The remote address of the path in use; none before the connection exists.
  std::optional<Address> current_remote() const;
  // Moves to the path (local, remote): after QUIC validated it, or `at_once` (the path in use
  // is broken). Zero, or ngtcp2's reason for refusing (e.g. no spare connection id yet).
  int migrate(const Address& local, const Address& remote, bool at_once);
  // A move waits for its path's validation.
  bool migrating() const { return migrating_; }

  // Called by the stream halves (on the strand).
  void consumed(StreamState& stream, std::size_t n);
  void want_send(StreamState& stream);
  void reset_stream(StreamState& stream, std::uint64_t code);
  void stop_receiving(StreamState& stream);

  // For the ngtcp2 callbacks.
  struct Callbacks;
  friend struct Callbacks;

 private:
  enum class Role { Client, Server };
  ConnectionState(std::shared_ptr<EndpointCore> core, Role role);

  std::shared_ptr<StreamState> make_stream(std::int64_t id);
  void register_cid(const ngtcp2_cid& cid);
  void on_established();
  void handle_read_error(int rv);
  void close_with_transport(int liberr, Error why);
  void close_with_alert(std::uint8_t alert, Error why);
  void send_close(const ngtcp2_connection_close_error& ccerr, Error why);
  void enter_draining(Error why);
  void fail_all(const Error& why);
  void end();
  void on_timer();
  void arm_timer();
  void update_snapshot();
  void shed_unwanted_streams();
  void requeue_unblocked();
  void account_sent(StreamState& stream, ngtcp2_ssize taken, bool fin_offered, std::size_t offered);
  void stream_write_failed(StreamState& stream);
  Error handshake_error(std::uint8_t alert) const;

  std::shared_ptr<EndpointCore> core_;
  Strand strand_;
  Role role_;
  Phase phase_ = Phase::Handshaking;
  ngtcp2_conn* conn_ = nullptr;
  TlsLink link_;
  std::optional<TlsSession> tls_;
  std::string wanted_alpn_;  // client: what it asked for
  std::string failure_;      // set in a callback, read after ngtcp2 returns
  std::uint8_t failure_alert_ = 0;

  EndpointId remote_id_{};
  std::string alpn_;

  std::optional<Error> error_;
  Signal state_signal_;
  Signal accept_signal_;
  Signal open_signal_;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  std::vector<std::shared_ptr<StreamState>> blocked_;
  std::vector<CidKey> cids_;

  asio::steady_timer timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;  // when the armed timer fires; UINT64_MAX: not armed
  std::uint64_t timer_generation_ = 0;
  ngtcp2_tstamp end_at_ = UINT64_MAX;  // closing or draining ends
  ngtcp2_tstamp linger_until_ = UINT64_MAX;
  bool flush_posted_ = false;
  bool released_ = false;
  bool touched_ = false;  // in the endpoint's list of connections to flush
  bool migrating_ = false;
  friend class EndpointCore;

  // The CONNECTION_CLOSE we sent, repeated while closing when the peer keeps sending.
  std::vector<std::uint8_t> close_packet_;
  ngtcp2_path_storage close_path_{};
  std::uint64_t packets_while_closing_ = 0;

  // Read by handles from other threads; kept current from establishment on.
  bool snapshot_on_ = false;
  mutable std::mutex snapshot_lock_;
  std::optional<PathInfo> path_;
  std::optional<Error> ended_reason_;
  Address path_remote_;
};

}  // namespace wendrel::p2p::detail

// One QUIC connection: the ngtcp2 connection and its TLS session, the streams, the writer that
// drains ngtcp2 into batches of packets, and the timer. Lives on a strand of its own, so the
// connections of one endpoint spread over the runtime's threads; the endpoint's receive loop
// hands it packets through its inbox, and the snapshot (path, round trip, end reason), the
// phase and the migration flag are read from any thread.
#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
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
  Phase phase() const { return phase_.load(); }
  // The remote address of the path in use, as of the last flush; none before establishment.
  std::optional<Address> remote_address() const;
  // A move waits for its path's validation.
  bool migrating() const { return migrating_.load(); }
  // Moves to the path (local, remote) on the strand (see migrate()) and gives ngtcp2's answer
  // to `done` there.
  void migrate_later(const Address& local, const Address& remote, bool at_once,
                     std::function<void(int)> done);

  // --- the endpoint's strand: packets that came for the connection ---
  // Queues a packet; true when the connection is to be woken for it (deliver()).
  bool enqueue(const Address& local, const Address& remote, std::span<const std::uint8_t> data);
  // Has the strand read what was queued.
  void deliver();

  // --- the strand ---
  // Reads the queued packets and answers them.
  void drain_inbox();
  void read_packet(const ngtcp2_path& path, std::span<const std::uint8_t> data, ngtcp2_tstamp now);
  // Writes what ngtcp2 has to send, in batches, up to the pacing quantum.
  void flush();
  // A flush now, or at the end of the turn under way when ngtcp2 is being called.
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
  // Whether the program accepted the peer, so that the direct-path search may take its
  // candidates, answer its probes and probe its addresses: a connection we dialed from the start
  // (we chose the peer), one the peer dialed once the program checked it (accept_paths()).
  // Any thread.
  bool paths_accepted() const { return role_ == Role::Client || paths_accepted_.load(); }
  void accept_paths() { paths_accepted_.store(true); }
  // Moves to the path (local, remote): after QUIC validated it, or `at_once` (the path in use
  // is broken). Zero, or ngtcp2's reason for refusing (e.g. no spare connection id yet).
  int migrate(const Address& local, const Address& remote, bool at_once);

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
  void send_close_packet();
  void enter_draining(Error why);
  void fail_all(const Error& why);
  void end();
  void write_packets();
  // A flush as a later handler on the strand.
  void defer_flush();
  void on_timer();
  // Runs ngtcp2's due timers; false when they ended or closed the connection.
  bool handle_expiry(ngtcp2_tstamp now);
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
  std::atomic<Phase> phase_{Phase::Handshaking};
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
  // Inside ngtcp2's calls (reading packets, timers) or a flush: flushes wait for the turn's end.
  int turn_depth_ = 0;
  bool flush_due_ = false;
  struct Turn {
    explicit Turn(ConnectionState& c) : conn(c) { ++conn.turn_depth_; }
    ~Turn() { --conn.turn_depth_; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ConnectionState& conn;
  };
  bool released_ = false;
  std::atomic<bool> migrating_{false};
  std::atomic<bool> paths_accepted_{false};
  friend class EndpointCore;

  // Packets queued by the endpoint's receive loop (under the lock), and the room of the last
  // batch read, kept for the next one.
  struct Arrived {
    std::size_t offset;
    std::size_t length;
    std::size_t path;  // index into the paths of the batch
  };
  struct Inbox {
    std::vector<std::uint8_t> bytes;
    std::vector<Arrived> packets;
    std::vector<std::pair<Address, Address>> paths;  // (local, remote)
  };
  std::mutex inbox_lock_;
  Inbox inbox_;
  bool inbox_woken_ = false;
  Inbox reading_;

  // What the socket did not take of the last batch; it goes first once the socket drains.
  std::vector<std::uint8_t> unsent_;
  Address unsent_to_;
  std::size_t unsent_segment_ = 0;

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

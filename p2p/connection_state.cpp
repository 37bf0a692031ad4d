/*
 * Drives one QUIC connection over ngtcp2 on its own strand. client() or server() builds the ngtcp2
 * connection and TLS session and registers its connection ids with the endpoint core. The receive
 * loop hands packets to enqueue(), and drain_inbox() feeds them to ngtcp2. ngtcp2 callbacks record
 * stream data, acknowledgements and handshake results and wake waiters; flush() and
 * write_packets() then pull stream bytes into GSO batches sent through the core. The phase moves
 * from Handshaking to Established, then to Closing or Draining, then to Ended, where end() frees
 * everything. Path and close-reason snapshots are guarded by a mutex for other threads.
 */
#include "p2p/connection_state.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <algorithm>
#include <array>
#include <asio/defer.hpp>
#include <cstring>

#include "p2p/endpoint_core.hpp"
#include "p2p/log.hpp"
#include "p2p/measured_rtt.hpp"
#include "p2p/stream_state.hpp"
#include "p2p/udp.hpp"
#include "support/crypto.hpp"

namespace wendrel::p2p::detail {
namespace {

// The room of a connection's inbox: what a busy connection starts with (from its second packet in
// a batch), and the most one keeps between batches (a connection holds two). A batch smaller than
// kInboxBusy ends a burst: its room is given back, so a quiet connection holds none.
constexpr std::size_t kInboxStart = 64 * 1024;
// Example: a batch of 20 KiB keeps its room for the next batch. A batch under 16 KiB, or one that
// grew the buffer past 256 KiB, gives its room back.
constexpr std::size_t kInboxKept = 256 * 1024;
constexpr std::size_t kInboxBusy = 16 * 1024;

// Pieces of a stream's send buffer offered to one write call: more than a packet holds.
constexpr std::size_t kMaxPieces = 4;

// What a GnuTLS handshake failure is answered with when no alert was recorded.
constexpr std::uint8_t kAlertHandshakeFailure = 40;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

// initial_ts anchors ngtcp2's clock to now_ts, the steady clock every later call passes. The
// payload cap matches the per-packet room write_packets gives ngtcp2.
void fill_settings(ngtcp2_settings& settings, const Limits& limits) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.initial_rtt = to_duration(limits.initial_rtt);
  settings.max_window = limits.max_connection_receive_window;
  settings.max_stream_window = limits.max_stream_receive_window;
  settings.handshake_timeout = to_duration(limits.handshake_timeout);
  settings.max_tx_udp_payload_size = UdpSocket::kMaxPacket;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
}

// Unidirectional streams get no credit and a limit of zero, so the peer can open only
// bidirectional streams, as accept_remote expects.
void fill_params(ngtcp2_transport_params& params, const Limits& limits) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = limits.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = limits.stream_receive_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = limits.connection_receive_window;
  params.initial_max_streams_bidi = limits.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_duration(limits.idle_timeout);
  // Spare connection ids for moving between relay and direct paths: each move takes a fresh
  // one, and a failed path validation may hold one until the peer replaces it.
  params.active_connection_id_limit = 8;
  // The fixed bit stays 1 in every packet, which tells QUIC from STUN and path messages on the
  // same socket.
  params.grease_quic_bit = 0;
}

// datalen is set first; random_bytes then fills exactly the first length bytes.
ngtcp2_cid random_cid(std::size_t length) {
  ngtcp2_cid cid;
  cid.datalen = length;
  random_bytes(std::span<std::uint8_t>(cid.data, length));
  return cid;
}

// The result points into local and remote without copying, so both must outlive its use. The
// const_cast only fits ngtcp2's non-const field types.
ngtcp2_path path_of(const Address& local, const Address& remote) {
  return ngtcp2_path{{const_cast<sockaddr*>(local.get()), local.length},
                     {const_cast<sockaddr*>(remote.get()), remote.length},
                     nullptr};
}

// Copies addrlen bytes, so the result stands alone and can outlive the ngtcp2 path it came from.
Address address_of(const ngtcp2_addr& addr) {
  Address out;
  std::memcpy(&out.storage, addr.addr, static_cast<std::size_t>(addr.addrlen));
  out.length = addr.addrlen;
  return out;
}

// The peer's reason phrase as a text fit for messages and logs: printable ASCII, bounded.
std::string printable_reason(const ngtcp2_connection_close_error& ccerr) {
  // Bytes outside printable ASCII become '?', and at most 200 characters are kept, so a peer's
  // reason cannot put control codes or long text into logs.
  constexpr std::size_t kMaxReason = 200;
  std::string out;
  if (ccerr.reason == nullptr) return out;
  for (std::size_t i = 0; i < ccerr.reasonlen && out.size() < kMaxReason; ++i) {
    auto c = static_cast<char>(ccerr.reason[i]);
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  return out;
}

// How the peer's CONNECTION_CLOSE reads to the program.
Error peer_close_error(const ngtcp2_connection_close_error& ccerr) {
  std::string reason = printable_reason(ccerr);
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: {
      std::string text =
          "connection closed by the peer (code " + std::to_string(ccerr.error_code) + ")";
      if (!reason.empty()) text += ": " + reason;
      return Error(std::move(text));
    }
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return Error("connection timed out", ErrorKind::TimedOut);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return Error("the peer speaks no QUIC version we do");
    default:
      break;
  }
  // A crypto error carries a TLS alert in its low byte on top of NGTCP2_CRYPTO_ERROR. Masking off
  // the low 8 bits recognizes any alert, and the low byte names it.
  if ((ccerr.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    return Error("the peer refused the handshake: " +
                 tls_alert_text(static_cast<std::uint8_t>(ccerr.error_code & 0xff)));
  }
  if (ccerr.error_code == NGTCP2_CONNECTION_REFUSED)
    return Error("the peer refused the connection");
  if (ccerr.error_code == NGTCP2_NO_ERROR) return Error("connection closed by the peer");
  std::string text =
      "the peer closed the connection with transport error " + std::to_string(ccerr.error_code);
  if (!reason.empty()) text += ": " + reason;
  return Error(std::move(text));
}

// The receive side is not failed once the FIN arrived, so a reader still gets the bytes and the
// clean end it was sent. An error already set is kept.
void fail_stream(StreamState& stream, const Error& why) {
  if (!stream.fin_received && !stream.recv_error) stream.recv_error = why;
  if (!stream.send_error) stream.send_error = why;
  stream.readable.notify();
  stream.writable.notify();
}

// A stream with no bytes left but a FIN still pending needs a packet too.
bool has_sendable(const StreamState& stream) {
  return stream.sending.unsent() > 0 || (stream.fin_requested && !stream.fin_sent);
}

}  // namespace

// The ngtcp2 callbacks. They only record what happened and wake waiters; anything that calls
// back into ngtcp2's write side happens after ngtcp2 returns.
struct ConnectionState::Callbacks {
  static ConnectionState& self(void* user_data) {
    return *static_cast<ConnectionState*>(user_data);
  }

  // Prefers the pointer ngtcp2 stores per stream. It falls back to the map for streams with no
  // user data, and gives null for a stream already erased.
  static StreamState* stream(ConnectionState& c, std::int64_t id, void* stream_user_data) {
    if (stream_user_data != nullptr) return static_cast<StreamState*>(stream_user_data);
    auto it = c.streams_.find(id);
    return it == c.streams_.end() ? nullptr : it->second.get();
  }

  // A stream the peer opened.
  static StreamState* accept_remote(ConnectionState& c, std::int64_t id) {
    // Only bidirectional streams the peer started are accepted. A known id gives the existing
    // state, so a repeated callback does not queue the stream twice.
    if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(c.conn_, id)) return nullptr;
    if (auto it = c.streams_.find(id); it != c.streams_.end()) return it->second.get();
    auto st = c.make_stream(id);
    // The stored raw pointer lets later callbacks skip the map lookup; streams_ holds the owning
    // shared_ptr.
    ngtcp2_conn_set_stream_user_data(c.conn_, id, st.get());
    c.incoming_.push_back(st);
    c.accept_signal_.notify();
    return st.get();
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    accept_remote(self(user_data), id);
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t length, void* user_data,
                              void* stream_user_data) {
    ConnectionState& c = self(user_data);
    StreamState* st = stream(c, id, stream_user_data);
    // Data may reach a stream that stream_open has not created yet. null means a stream this side
    // will not take, and its data is ignored.
    if (st == nullptr) st = accept_remote(c, id);
    if (st == nullptr) return 0;
    // Bytes for a stream nobody reads are not buffered. Their length goes straight back to both
    // the stream and connection windows, so the peer does not stall on credit.
    if (st->recv_released || st->recv_error) {
      // Nobody reads these bytes: hand the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(c.conn_, id, length);
      ngtcp2_conn_extend_max_offset(c.conn_, length);
    } else if (length > 0) {
      // Buffered bytes get their credit back later, through consumed(), stop_receiving() or
      // stream_reset, so unread data limits what the peer can send.
      st->received.push(std::span<const std::uint8_t>(data, length));
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
    st->readable.notify();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                      std::uint64_t length, void* user_data,
                                      void* stream_user_data) {
    ConnectionState& c = self(user_data);
    if (StreamState* st = stream(c, id, stream_user_data)) {
      // Acknowledged bytes leave the send buffer, which may let a writer waiting on its limit
      // carry on.
      st->sending.acknowledge(offset, length);
      st->writable.notify();
    }
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                          void* user_data, void* stream_user_data) {
    ConnectionState& c = self(user_data);
    StreamState* st = stream(c, id, stream_user_data);
    if (st == nullptr) return 0;
    st->closed = true;
    if (!st->fin_received && !st->recv_error) {
      st->recv_error = Error("stream reset by the peer", ErrorKind::ConnectionReset);
    }
    // If our FIN had not gone out, the send side fails too; a writer sees the stop instead of
    // waiting.
    if (!st->fin_sent && !st->send_error) {
      st->send_error = Error("stream stopped by the peer", ErrorKind::ConnectionReset);
    }
    st->sending.clear();  // QUIC holds no pointer into it any more
    st->readable.notify();
    st->writable.notify();
    // Each closed stream the peer opened gives the peer credit for one more, keeping its count of
    // open streams constant.
    if (!ngtcp2_conn_is_local_stream(c.conn_, id)) ngtcp2_conn_extend_max_streams_bidi(c.conn_, 1);
    c.streams_.erase(id);  // may free *st
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                          void* user_data, void* stream_user_data) {
    ConnectionState& c = self(user_data);
    StreamState* st = stream(c, id, stream_user_data);
    if (st == nullptr) return 0;
    // Bytes that will never be read give their credit back.
    ngtcp2_conn_extend_max_offset(c.conn_, st->received.size());
    st->received.clear();
    if (!st->recv_error) {
      st->recv_error = Error("stream reset by the peer (code " + std::to_string(code) + ")",
                             ErrorKind::ConnectionReset);
    }
    st->readable.notify();
    return 0;
  }

  // Wakes open_stream, which retries after NGTCP2_ERR_STREAM_ID_BLOCKED.
  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).open_signal_.notify();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                                    void* stream_user_data) {
    ConnectionState& c = self(user_data);
    StreamState* st = stream(c, id, stream_user_data);
    // Only a stream that write_packets parked as blocked is requeued; want_send puts it back and
    // asks for a flush.
    if (st != nullptr && st->blocked) {
      st->blocked = false;
      c.want_send(*st);
    }
    return 0;
  }

  static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    random_bytes(std::span<std::uint8_t>(dest, length));
  }

  // The new id is registered with the core so packets addressed to it reach this connection. The
  // reset token is filled with random bytes and not stored here.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t length, void* user_data) {
    *cid = random_cid(length);
    random_bytes(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    self(user_data).register_cid(*cid);
    return 0;
  }

  // Only ids this connection registered are removed from the core; an unknown id changes nothing.
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnectionState& c = self(user_data);
    CidKey key = CidKey::of(*cid);
    auto it = std::find(c.cids_.begin(), c.cids_.end(), key);
    if (it != c.cids_.end()) {
      c.core_->remove_cid(key);
      c.cids_.erase(it);
    }
    return 0;
  }

  // Fails when the TLS link recorded no proved peer key, or when no ALPN was chosen, or, for a
  // client, a different one than it asked for. failure_ and failure_alert_ are read by
  // handle_read_error once ngtcp2 returns NGTCP2_ERR_CALLBACK_FAILURE.
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    ConnectionState& c = self(user_data);
    if (!c.link_.peer) {
      c.failure_ = "the peer proved no key";
      c.failure_alert_ = kAlertHandshakeFailure;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    std::optional<std::string> alpn = c.tls_->selected_alpn();
    if (!alpn || (c.role_ == Role::Client && *alpn != c.wanted_alpn_)) {
      c.failure_ = "no application protocol was agreed";
      c.failure_alert_ = kAlertNoApplicationProtocol;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.remote_id_ = *c.link_.peer;
    c.alpn_ = std::move(*alpn);
    // The server's handshake ends with the client's Finished, after the client's key was
    // checked. The client waits for the server's confirmation: only then has the server
    // accepted the client's key.
    if (c.role_ == Role::Server) c.on_established();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    ConnectionState& c = self(user_data);
    // The phase check keeps a repeated confirmation from establishing twice.
    if (c.role_ == Role::Client && c.phase_ == Phase::Handshaking) c.on_established();
    return 0;
  }

  static int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*,
                             ngtcp2_path_validation_result, void* user_data) {
    // Whatever the result, the pending migration is over, and the snapshot records whichever path
    // ngtcp2 now uses.
    self(user_data).migrating_ = false;
    self(user_data).update_snapshot();
    return 0;
  }

  // Clients get the initial, retry and confirmation hooks, servers the client-initial hook;
  // everything else is shared. The ngtcp2_crypto_* hooks do packet protection through the TLS
  // session.
  static ngtcp2_callbacks make(Role role) {
    ngtcp2_callbacks cb{};
    if (role == Role::Client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
      cb.handshake_confirmed = handshake_confirmed;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = handshake_completed;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.path_validation = path_validation;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return cb;
  }
};

// Each connection gets its own strand over the core's inner executor, so connections run in
// parallel. The signals and the timer are bound to this strand.
ConnectionState::ConnectionState(std::shared_ptr<EndpointCore> core, Role role)
    : core_(std::move(core)),
      strand_(asio::make_strand(core_->strand().get_inner_executor())),
      role_(role),
      state_signal_(strand_),
      accept_signal_(strand_),
      open_signal_(strand_),
      timer_(strand_) {
  // close_path_ starts zeroed, so it holds a valid empty path before any close is written.
  ngtcp2_path_storage_zero(&close_path_);
}

ConnectionState::~ConnectionState() {
  // conn_ goes before tls_, as in end(), since conn_ was given the session's native handle.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  tls_.reset();
}

Result<std::shared_ptr<ConnectionState>> ConnectionState::client(
    std::shared_ptr<EndpointCore> core, const Address& local, const Address& remote,
    const EndpointId& expected, std::string alpn, const ClientTlsOptions& tls) {
  const Limits& limits = core->limits();
  std::shared_ptr<ConnectionState> c(new ConnectionState(std::move(core), Role::Client));
  c->wanted_alpn_ = alpn;
  // link_ is what the TLS session reports to: expected is the id the server must prove, and peer
  // later holds the key it proved.
  c->link_.expected = expected;

  // The client picks both ids. Only scid is registered, because packets from the server are
  // addressed to scid; dcid names the server only until it chooses its own id.
  ngtcp2_cid dcid = random_cid(kCidLength);
  ngtcp2_cid scid = random_cid(kCidLength);
  ngtcp2_path path = path_of(local, remote);
  ngtcp2_callbacks callbacks = Callbacks::make(Role::Client);
  ngtcp2_settings settings;
  fill_settings(settings, limits);
  ngtcp2_transport_params params;
  fill_params(params, limits);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, c.get());
  // On failure conn_ is cleared so the destructor does not delete a half-made connection.
  if (rv != 0) {
    c->conn_ = nullptr;
    return fail(Error(std::string("cannot start a QUIC connection: ") + ngtcp2_strerror(rv)));
  }
  c->link_.conn = c->conn_;
  auto session = TlsSession::client(c->core_->tls(), alpn, tls, &c->link_);
  // On a TLS failure the error is returned and the shared_ptr's destructor deletes conn_.
  if (!session) return std::move(session).failure();
  c->tls_.emplace(std::move(*session));
  // ngtcp2's crypto callbacks reach the TLS session through this handle.
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_->get());
  // Keep-alive packets keep a wanted but quiet connection from reaching idle_timeout.
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, to_duration(limits.keep_alive_interval));
  c->register_cid(scid);
  return c;
}

Result<std::shared_ptr<ConnectionState>> ConnectionState::server(std::shared_ptr<EndpointCore> core,
                                                                 const Address& local,
                                                                 const Address& remote,
                                                                 const ngtcp2_pkt_hd& header) {
  const Limits& limits = core->limits();
  std::shared_ptr<ConnectionState> c(new ConnectionState(std::move(core), Role::Server));

  ngtcp2_cid scid = random_cid(kCidLength);
  ngtcp2_path path = path_of(local, remote);
  ngtcp2_callbacks callbacks = Callbacks::make(Role::Server);
  ngtcp2_settings settings;
  fill_settings(settings, limits);
  ngtcp2_transport_params params;
  fill_params(params, limits);
  // original_dcid carries the id the client first addressed, which the server must echo in its
  // transport parameters.
  params.original_dcid = header.dcid;
  // The server addresses the client by header.scid and answers in the version the client used.
  int rv = ngtcp2_conn_server_new(&c->conn_, &header.scid, &scid, &path, header.version, &callbacks,
                                  &settings, &params, nullptr, c.get());
  if (rv != 0) {
    c->conn_ = nullptr;
    return fail(Error(std::string("cannot start a QUIC connection: ") + ngtcp2_strerror(rv)));
  }
  c->link_.conn = c->conn_;
  auto session = TlsSession::server(c->core_->tls(), c->core_->alpns(), &c->link_);
  if (!session) return std::move(session).failure();
  c->tls_.emplace(std::move(*session));
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_->get());
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, to_duration(limits.keep_alive_interval));
  c->register_cid(scid);
  c->register_cid(header.dcid);  // the client keeps using it until it hears from us
  return c;
}

void ConnectionState::register_cid(const ngtcp2_cid& cid) {
  CidKey key = CidKey::of(cid);
  // Only ids the core accepts are kept in cids_, so end() and remove_connection_id remove only
  // those.
  if (core_->add_cid(key, shared_from_this())) cids_.push_back(key);
}

std::shared_ptr<StreamState> ConnectionState::make_stream(std::int64_t id) {
  // Each stream holds a shared_ptr back to this state; streams_ owns the stream until stream_close
  // or end() erases it.
  auto st = std::make_shared<StreamState>(strand_, shared_from_this(), id);
  streams_[id] = st;
  return st;
}

std::size_t ConnectionState::send_buffer_limit() const {
  return core_->limits().stream_send_buffer;
}

std::optional<PathInfo> ConnectionState::selected_path() const {
  // Locked because this may be called from any thread while the strand updates the snapshot.
  std::lock_guard<std::mutex> hold(snapshot_lock_);
  return path_;
}

std::optional<Error> ConnectionState::close_reason() const {
  std::lock_guard<std::mutex> hold(snapshot_lock_);
  return ended_reason_;
}

void ConnectionState::update_snapshot() {
  // No snapshot before establishment or after end(); end() takes one last snapshot first, so the
  // final path stays readable.
  if (!snapshot_on_ || conn_ == nullptr) return;
  const ngtcp2_path* path = ngtcp2_conn_get_path(conn_);
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  std::lock_guard<std::mutex> hold(snapshot_lock_);
  // The path entry is rebuilt only when the remote address bytes change; otherwise only the RTT is
  // refreshed.
  bool same = path_ && path->remote.addrlen == path_remote_.length &&
              std::memcmp(path->remote.addr, path_remote_.get(),
                          static_cast<std::size_t>(path_remote_.length)) == 0;
  if (!same) {
    PathInfo info;
    // A relay address shows as a Relay path with the relay's URL, when the core still knows that
    // relay. Any other address shows as a Direct path with its endpoint.
    if (auto index = relay_index(path->remote.addr)) {
      info.kind = PathInfo::Kind::Relay;
      if (auto relay = core_->relay_paths().find(*index)) info.relay_url = relay->relay_url;
    } else {
      info.kind = PathInfo::Kind::Direct;
      info.remote = to_endpoint(path->remote.addr, path->remote.addrlen);
    }
    path_ = std::move(info);
    std::memcpy(&path_remote_.storage, path->remote.addr,
                static_cast<std::size_t>(path->remote.addrlen));
    path_remote_.length = path->remote.addrlen;
  }
  path_->rtt = measured_rtt(stat);
}

std::optional<Address> ConnectionState::remote_address() const {
  std::lock_guard<std::mutex> hold(snapshot_lock_);
  if (!path_) return std::nullopt;
  return path_remote_;
}

void ConnectionState::migrate_later(const Address& local, const Address& remote, bool at_once,
                                    std::function<void(int)> done) {
  // The migration runs on the strand, where conn_ may be touched. done receives ngtcp2's result: 0
  // on success, or an error such as NGTCP2_ERR_INVALID_STATE before establishment.
  asio::post(strand_, [self = shared_from_this(), local, remote, at_once, done = std::move(done)] {
    int rv = self->migrate(local, remote, at_once);
    if (done) done(rv);
  });
}

// Runs on the receiving thread under inbox_lock_. Packets append to one byte buffer as offset,
// length and path index, and consecutive packets on one path share a path entry. Returns true only
// for the first packet since the last drain, so one wake-up covers a whole batch.
bool ConnectionState::enqueue(const Address& local, const Address& remote,
                              std::span<const std::uint8_t> data) {
  std::lock_guard<std::mutex> hold(inbox_lock_);
  auto same = [](const Address& a, const Address& b) {
    return a.length == b.length &&
           std::memcmp(a.get(), b.get(), static_cast<std::size_t>(a.length)) == 0;
  };
  if (inbox_.paths.empty() || !same(inbox_.paths.back().first, local) ||
      !same(inbox_.paths.back().second, remote)) {
    inbox_.paths.emplace_back(local, remote);
  }
  // Room is reserved only from the second packet on. A connection that sees one packet per batch
  // keeps a buffer just its size.
  if (!inbox_.bytes.empty() && inbox_.bytes.capacity() < kInboxStart) {
    inbox_.bytes.reserve(kInboxStart);
  }
  // offset is taken before the insert, so it points at this packet's first byte.
  inbox_.packets.push_back(Arrived{inbox_.bytes.size(), data.size(), inbox_.paths.size() - 1});
  inbox_.bytes.insert(inbox_.bytes.end(), data.begin(), data.end());
  if (inbox_woken_) return false;
  inbox_woken_ = true;
  return true;
}

void ConnectionState::deliver() {
  // A continuation of the receive loop's turn: the first connection's batch runs next on this
  // thread, without a wake-up; the scheduler hands the others to idle threads.
  asio::defer(strand_, [self = shared_from_this()] { self->drain_inbox(); });
}

void ConnectionState::drain_inbox() {
  {
    std::lock_guard<std::mutex> hold(inbox_lock_);
    // Swapping under the lock lets the receive loop keep filling inbox_ while reading_ is
    // processed without it. Clearing inbox_woken_ makes the next enqueue ask for a new drain.
    std::swap(inbox_, reading_);
    inbox_woken_ = false;
  }
  // The tasks the packets wake (a tunnel's copy waiting to read) run once the packets are read
  // and answered, in place.
  WakeList woken;
  {
    WakeScope collecting(woken);
    // Inside the Turn, schedule_flush only sets flush_due_, so the callbacks each packet fires do
    // not write on their own. One timestamp serves the whole batch.
    Turn turn(*this);
    const ngtcp2_tstamp now = now_ts();
    for (const Arrived& packet : reading_.packets) {
      const auto& [local, remote] = reading_.paths[packet.path];
      ngtcp2_path path = path_of(local, remote);
      read_packet(
          path, std::span<const std::uint8_t>(reading_.bytes).subspan(packet.offset, packet.length),
          now);
    }
  }
  // A batch's room is kept for the next while a burst goes on, unless the burst made it large.
  if (reading_.bytes.size() < kInboxBusy || reading_.bytes.capacity() > kInboxKept) {
    reading_ = Inbox{};
  } else {
    reading_.bytes.clear();
    reading_.packets.clear();
    reading_.paths.clear();
  }
  // The replies to the whole batch go out before the woken tasks run.
  flush();
  woken.run();
}

int ConnectionState::migrate(const Address& local, const Address& remote, bool at_once) {
  // Only an established connection migrates. at_once switches without validation; otherwise
  // migrating_ stays true until path_validation reports.
  if (conn_ == nullptr || phase_ != Phase::Established) return NGTCP2_ERR_INVALID_STATE;
  ngtcp2_path path = path_of(local, remote);
  int rv = at_once ? ngtcp2_conn_initiate_immediate_migration(conn_, &path, now_ts())
                   : ngtcp2_conn_initiate_migration(conn_, &path, now_ts());
  if (rv == 0) {
    migrating_ = !at_once;
    update_snapshot();
    schedule_flush();
  }
  return rv;
}

void ConnectionState::on_established() {
  phase_ = Phase::Established;
  // Snapshots start here, so selected_path is empty during the handshake.
  snapshot_on_ = true;
  update_snapshot();
  state_signal_.notify();
  logger()->debug("connection with {} established ({})", to_string(remote_id_), alpn_);
}

asio::awaitable<Result<void>> ConnectionState::established() {
  for (;;) {
    if (phase_ == Phase::Established) co_return Result<void>();
    if (error_) co_return fail(*error_);
    // Loops because a wake-up may come without the phase changing. A false result from wait() ends
    // the wait as cancelled.
    bool woke = co_await state_signal_.wait();
    if (!woke) {
      co_return fail(Error("handshake cancelled", ErrorKind::Cancelled));
    }
  }
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> ConnectionState::accept_stream() {
  for (;;) {
    // An error stops accepting even when streams are still queued; queued streams are handed out
    // in arrival order.
    if (error_) co_return fail(*error_);
    if (!incoming_.empty()) {
      auto st = std::move(incoming_.front());
      incoming_.pop_front();
      co_return st;
    }
    bool woke = co_await accept_signal_.wait();
    if (!woke) {
      co_return fail(Error("accept cancelled", ErrorKind::Cancelled));
    }
  }
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> ConnectionState::open_stream() {
  for (;;) {
    if (error_) co_return fail(*error_);
    if (phase_ != Phase::Established || conn_ == nullptr) {
      co_return fail(Error("the connection is not established"));
    }
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto st = make_stream(id);
      ngtcp2_conn_set_stream_user_data(conn_, id, st.get());
      co_return st;
    }
    // NGTCP2_ERR_STREAM_ID_BLOCKED means the peer's stream limit is reached: the loop waits for
    // extend_max_local_streams_bidi and tries again; any other error fails.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return fail(Error(std::string("cannot open a stream: ") + ngtcp2_strerror(rv)));
    }
    bool woke = co_await open_signal_.wait();
    if (!woke) {
      co_return fail(Error("open cancelled", ErrorKind::Cancelled));
    }
  }
}

void ConnectionState::read_packet(const ngtcp2_path& path, std::span<const std::uint8_t> data,
                                  ngtcp2_tstamp now) {
  if (phase_ == Phase::Closing) {
    // Our CONNECTION_CLOSE may have been lost: repeat it, less often the more the peer sends.
    ++packets_while_closing_;
    // x & (x - 1) is zero for powers of two, so the close packet is resent on the 1st, 2nd, 4th,
    // 8th and later power-of-two packets received while closing.
    if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 && !close_packet_.empty()) {
      send_close_packet();
    }
    return;
  }
  // Draining and Ended connections drop packets without answering.
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data.data(), data.size(), now);
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  // A released connection refuses streams the peer opened meanwhile and closes once no stream is
  // left.
  if (released_) {
    shed_unwanted_streams();
    if (streams_.empty()) close(0, "", Error("connection released"));
  }
}

Error ConnectionState::handshake_error(std::uint8_t alert) const {
  // Order of preference: the TLS link's refusal, then a failure a callback recorded, then the
  // alert's text.
  if (!link_.refusal.empty()) return Error(link_.refusal);
  if (!failure_.empty()) return Error(failure_);
  return Error("the TLS handshake failed: " + tls_alert_text(alert));
}

void ConnectionState::handle_read_error(int rv) {
  switch (rv) {
    // The packet alone is dropped; the connection goes on.
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    // The peer sent CONNECTION_CLOSE: no close of ours is written, only the draining wait begins.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      enter_draining(peer_close_error(ccerr));
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      // The connection ends at once, with no close packet.
      fail_all(Error("connection dropped"));
      end();
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      // With no recorded alert, the failure is answered as a handshake failure.
      if (alert == 0) alert = kAlertHandshakeFailure;
      close_with_alert(alert, handshake_error(alert));
      return;
    }
    case NGTCP2_ERR_CALLBACK_FAILURE:
      // A callback failure with an alert is a refusal from handshake_completed. Any other callback
      // failure falls through to a protocol-error close.
      if (failure_alert_ != 0) {
        close_with_alert(failure_alert_, handshake_error(failure_alert_));
        return;
      }
      break;
    default:
      break;
  }
  close_with_transport(rv, Error(std::string("QUIC protocol error: ") + ngtcp2_strerror(rv)));
}

void ConnectionState::close_with_transport(int liberr, Error why) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  send_close(ccerr, std::move(why));
}

void ConnectionState::close_with_alert(std::uint8_t alert, Error why) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  send_close(ccerr, std::move(why));
}

void ConnectionState::close(std::uint64_t code, std::string_view reason, Error why) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(ccerr, std::move(why));
}

void ConnectionState::send_close(const ngtcp2_connection_close_error& ccerr, Error why) {
  // Only one close is written: in Closing, Draining or Ended the call does nothing.
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  // self keeps the state alive if fail_all or end() drops the last other owning reference.
  auto self = shared_from_this();
  fail_all(why);
  logger()->debug("connection closing: {}", why.display());
  std::array<std::uint8_t, UdpSocket::kMaxPacket> packet;
  // ngtcp2 writes the close packet's path into close_path_, which send_close_packet reads on every
  // repeat.
  ngtcp2_path_storage_zero(&close_path_);
  ngtcp2_pkt_info info{};
  ngtcp2_tstamp now = now_ts();
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &close_path_.path, &info,
                                                      packet.data(), packet.size(), &ccerr, now);
  // No close packet could be written: the connection ends at once.
  if (n <= 0) {
    end();
    return;
  }
  close_packet_.assign(packet.begin(), packet.begin() + n);
  phase_ = Phase::Closing;
  // Closing lasts three PTOs, after which on_timer ends the connection. With a PTO of 100 ms,
  // end_at_ is 300 ms away.
  end_at_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  send_close_packet();
  arm_timer();
}

void ConnectionState::send_close_packet() {
  // A goodbye the socket cannot take now is lost, as the network may lose it: it is repeated
  // when the peer keeps sending.
  std::size_t sent = 0;
  // How much was sent is not checked; a goodbye the socket drops waits for the next repeat.
  core_->send(address_of(close_path_.path.remote), close_packet_, close_packet_.size(), sent,
              nullptr);
}

void ConnectionState::abort(Error why) {
  auto self = shared_from_this();
  // close writes the goodbye and enters Closing; end() then frees everything at once instead of
  // waiting out the closing period.
  close(0, "", std::move(why));
  end();
}

void ConnectionState::enter_draining(Error why) {
  fail_all(why);
  logger()->debug("connection ended by the peer: {}", why.display());
  phase_ = Phase::Draining;
  // Like closing, draining waits three PTOs, so late packets from the peer meet a known connection
  // rather than an unknown id.
  end_at_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
  arm_timer();
}

void ConnectionState::fail_all(const Error& why) {
  // Only the first error is recorded, and every stream gets that one, so each waiter sees the
  // first cause.
  if (!error_) {
    error_ = why;
    std::lock_guard<std::mutex> hold(snapshot_lock_);
    ended_reason_ = why;
  }
  for (auto& [id, st] : streams_)
    fail_stream(*st, *error_);
  // All three signals are woken so established, accept_stream and open_stream return the error.
  state_signal_.notify();
  accept_signal_.notify();
  open_signal_.notify();
}

void ConnectionState::end() {
  // Runs once; later calls return at once.
  if (phase_ == Phase::Ended) return;
  auto self = shared_from_this();
  if (!error_) fail_all(Error("connection closed"));
  // One last snapshot before snapshots stop keeps the final path readable after the end.
  update_snapshot();
  snapshot_on_ = false;
  phase_ = Phase::Ended;
  // Bumping the generation makes a pending timer completion return without acting.
  ++timer_generation_;
  timer_at_ = UINT64_MAX;
  timer_.cancel();
  // The core forgets this connection's ids, so no more packets are routed here.
  for (const CidKey& key : cids_)
    core_->remove_cid(key);
  cids_.clear();
  // The link's pointer is cleared with conn_, and both go before the TLS session, matching the
  // destructor's order.
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    link_.conn = nullptr;
  }
  tls_.reset();
  streams_.clear();
  incoming_.clear();
  send_queue_.clear();
  blocked_.clear();
  close_packet_.clear();
  unsent_.clear();
  // The core is told last; self keeps the state alive through that call.
  core_->connection_ended(self);
}

void ConnectionState::released() {
  // Runs once, and not after end(). A connection already closing or draining only records the
  // release.
  if (released_ || phase_ == Phase::Ended) return;
  released_ = true;
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  // The linger bounds how long written data may still be delivered: arm_timer wakes at
  // linger_until_, and on_timer closes then.
  linger_until_ = now_ts() + to_duration(std::chrono::nanoseconds(core_->limits().release_linger));
  shed_unwanted_streams();
  // With no stream left there is nothing to deliver, so the close is immediate.
  if (streams_.empty()) {
    close(0, "", Error("connection released"));
    return;
  }
  schedule_flush();
  arm_timer();
}

void ConnectionState::shed_unwanted_streams() {
  // Streams the peer opened that nobody will take now.
  for (auto& st : incoming_) {
    // Each refused stream is shut down in both directions with code 0 unless already closed. Its
    // receive side is marked released, so later data gives its credit straight back.
    if (!st->closed && conn_ != nullptr) ngtcp2_conn_shutdown_stream(conn_, st->id, 0);
    st->recv_released = true;
    if (!st->send_error) st->send_error = Error("stream refused", ErrorKind::ConnectionReset);
  }
  if (!incoming_.empty()) schedule_flush();
  incoming_.clear();
}

void ConnectionState::on_timer() {
  ngtcp2_tstamp now = now_ts();
  // While closing or draining, the timer only waits for end_at_.
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (now >= end_at_) {
      end();
    } else {
      arm_timer();
    }
    return;
  }
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  // The linger ran out: close even if streams still hold unsent data.
  if (released_ && now >= linger_until_) {
    close(0, "", Error("connection released"));
    return;
  }
  // A failed expiry has already closed or ended the connection, so there is nothing to flush.
  if (!handle_expiry(now)) return;
  flush();
}

bool ConnectionState::handle_expiry(ngtcp2_tstamp now) {
  int rv;
  {
    // Expiry handling inside ngtcp2 can fire callbacks; the Turn holds back their flushes.
    Turn turn(*this);
    rv = ngtcp2_conn_handle_expiry(conn_, now);
  }
  if (rv == 0) return true;
  // Idle and handshake timeouts end at once without a close packet. Any other error sends a
  // transport close.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    bool handshake = phase_ == Phase::Handshaking;
    fail_all(
        Error(handshake ? "the handshake timed out" : "connection timed out", ErrorKind::TimedOut));
    end();
    return false;
  }
  close_with_transport(rv, Error(std::string("QUIC protocol error: ") + ngtcp2_strerror(rv)));
  return false;
}

void ConnectionState::arm_timer() {
  // UINT64_MAX means no deadline, and nothing is armed.
  ngtcp2_tstamp deadline = UINT64_MAX;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    deadline = end_at_;
  } else if (phase_ != Phase::Ended && conn_ != nullptr) {
    deadline = ngtcp2_conn_get_expiry(conn_);
    if (released_) deadline = std::min(deadline, linger_until_);
  }
  if (deadline == UINT64_MAX) return;
  // An earlier wake-up is armed already; it arms the next one.
  if (timer_at_ != UINT64_MAX && timer_at_ <= deadline) return;
  timer_at_ = deadline;
  // The generation tags this wait: a later arm or end() bumps it, so a stale completion, including
  // the cancellation caused by re-arming, returns early.
  std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(to_time_point(deadline));
  timer_.async_wait([self = shared_from_this(), generation](std::error_code ec) {
    if (generation != self->timer_generation_) return;  // re-armed or ended meanwhile
    self->timer_at_ = UINT64_MAX;
    // A cancelled or failed wait does nothing; only a fired timer calls on_timer.
    if (ec) return;
    self->on_timer();
  });
}

void ConnectionState::schedule_flush() {
  if (turn_depth_ > 0) {
    // Inside ngtcp2's calls or a flush: the turn flushes once it is done.
    flush_due_ = true;
    return;
  }
  // Called from a stream operation in place: the packets go out now, on this thread.
  flush();
}

void ConnectionState::defer_flush() {
  // At most one deferred flush is pending at a time.
  if (flush_posted_) return;
  flush_posted_ = true;
  // A continuation of the work under way on the strand: it runs on this thread once that work
  // is done, without waking another thread for it.
  asio::defer(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void ConnectionState::consumed(StreamState& stream, std::size_t n) {
  // Outside Handshaking and Established the credit is dropped, since no window is left to extend.
  if (conn_ == nullptr || (phase_ != Phase::Handshaking && phase_ != Phase::Established)) return;
  // A closed stream gets no stream credit, but the connection window still gets the bytes back.
  if (!stream.closed) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

void ConnectionState::want_send(StreamState& stream) {
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  // Queued once: in_send_queue keeps duplicates out, and blocked streams wait in blocked_ for
  // requeue_unblocked.
  if (!stream.in_send_queue && !stream.blocked && !stream.closed && has_sendable(stream)) {
    auto it = streams_.find(stream.id);
    // The queue takes the owning shared_ptr from streams_, so a stream already erased is not
    // queued.
    if (it == streams_.end()) return;
    send_queue_.push_back(it->second);
    stream.in_send_queue = true;
  }
  // The flush is asked for even when nothing was queued, for example when more data reaches a
  // stream already in the queue.
  schedule_flush();
}

void ConnectionState::reset_stream(StreamState& stream, std::uint64_t code) {
  if (!stream.send_error) {
    stream.send_error = Error("stream reset", ErrorKind::ConnectionReset);
  }
  if (conn_ != nullptr && !stream.closed &&
      (phase_ == Phase::Handshaking || phase_ == Phase::Established)) {
    // Sends RESET_STREAM with code; the local writer sees the send error at once.
    ngtcp2_conn_shutdown_stream_write(conn_, stream.id, code);
    schedule_flush();
  }
  stream.writable.notify();
}

void ConnectionState::stop_receiving(StreamState& stream) {
  // Marked first, so recv_stream_data hands back the credit for bytes still in flight.
  stream.recv_released = true;
  if (conn_ != nullptr && (phase_ == Phase::Handshaking || phase_ == Phase::Established)) {
    if (!stream.closed && !stream.fin_received && !stream.recv_error) {
      // Ask the peer to stop sending; what it already sent gives its credit back.
      ngtcp2_conn_shutdown_stream_read(conn_, stream.id, 0);
    }
    // Bytes buffered but never read return their connection credit before they are dropped.
    ngtcp2_conn_extend_max_offset(conn_, stream.received.size());
    schedule_flush();
  }
  stream.received.clear();
}

void ConnectionState::requeue_unblocked() {
  // Nothing can be unblocked while the connection-level window is exhausted.
  if (blocked_.empty() || ngtcp2_conn_get_max_data_left(conn_) == 0) return;
  std::erase_if(blocked_, [this](const std::shared_ptr<StreamState>& st) {
    // Closed or already-unblocked streams leave the list; streams still without stream credit stay
    // in it.
    if (st->closed || !st->blocked) return true;
    if (ngtcp2_conn_get_max_stream_data_left(conn_, st->id) == 0) return false;
    st->blocked = false;
    if (!st->in_send_queue && has_sendable(*st)) {
      send_queue_.push_back(st);
      st->in_send_queue = true;
    }
    return true;
  });
}

// taken is how many stream bytes ngtcp2 put into the packet, or -1 for none. The FIN counts as
// sent only when every offered byte went: offering 300 bytes with a FIN and taking 200 leaves the
// FIN pending.
void ConnectionState::account_sent(StreamState& stream, ngtcp2_ssize taken, bool fin_offered,
                                   std::size_t offered) {
  if (taken > 0) stream.sending.mark_sent(static_cast<std::size_t>(taken));
  if (fin_offered && taken >= 0 && static_cast<std::size_t>(taken) == offered) {
    stream.fin_sent = true;
  }
}

void ConnectionState::stream_write_failed(StreamState& stream) {
  if (!stream.send_error) {
    stream.send_error = Error("stream stopped by the peer", ErrorKind::ConnectionReset);
  }
  stream.writable.notify();
}

void ConnectionState::flush() {
  // Cleared first, so a request made during this flush shows at the end.
  flush_due_ = false;
  {
    Turn turn(*this);
    write_packets();
    // A deadline that has passed already (mostly the pacer's next send time, a few microseconds
    // after a small packet) is handled here: a timer would fire at once, at the price of a
    // wake-up and a hand-off to another thread.
    for (int round = 0; round < 2; ++round) {
      if (conn_ == nullptr || (phase_ != Phase::Handshaking && phase_ != Phase::Established)) {
        break;
      }
      const ngtcp2_tstamp now = now_ts();
      // Stops when the next expiry still lies ahead or handling it closed the connection; two
      // rounds at most.
      if (ngtcp2_conn_get_expiry(conn_) > now || !handle_expiry(now)) break;
      write_packets();
    }
  }
  // Armed after the expiry rounds so the timer sees ngtcp2's newest deadline.
  arm_timer();
  // Something asked for another flush while this one ran.
  if (flush_due_ && turn_depth_ == 0) {
    flush_due_ = false;
    defer_flush();
  }
}

void ConnectionState::write_packets() {
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  auto self = shared_from_this();
  if (!unsent_.empty()) {
    // The last batch first, once the socket takes it.
    std::size_t sent = 0;
    // A partial send trims what went; the rest waits and no new packets are built until the socket
    // takes it, which keeps packets in order.
    if (!core_->send(unsent_to_, unsent_, unsent_segment_, sent, self)) {
      unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(sent));
      return;
    }
    unsent_ = {};  // a blocked socket is rare: its room is not kept
  }
  // Streams whose credit came back rejoin the queue before packets are built.
  requeue_unblocked();

  const ngtcp2_tstamp now = now_ts();
  // Packets of the path's size go out together (GSO wants equal segments but the last).
  const std::size_t segment =
      std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), UdpSocket::kMaxPacket);
  // ngtcp2 paces in quanta of about a millisecond. A flush may write a few quanta (the pacing
  // delay grows to match): every pacing wake-up costs a timer and a thread hand-off on the
  // shared runtime, and bursts of one GSO batch or more are what the kernel moves cheaply.
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // Example: with a 1200-byte segment and a 24000-byte quantum, 4 * 24000 / 1200 is 80, then
  // clamped between kMaxBatch and 4 * kMaxBatch.
  const std::size_t max_packets = std::clamp<std::size_t>(
      4 * quantum / segment, UdpSocket::kMaxBatch, 4 * UdpSocket::kMaxBatch);
  // Scratch room for one batch, one per thread: a batch is sent (or kept) before flush returns.
  constexpr std::size_t kBatchBytes = UdpSocket::kMaxBatch * UdpSocket::kMaxPacket;
  // thread_local, so connections on different threads never share this buffer; a leftover tail is
  // copied into unsent_ before it can be reused.
  thread_local const std::unique_ptr<std::uint8_t[]> batch(new std::uint8_t[kBatchBytes]);
  std::span<std::uint8_t> buffer(batch.get(), kBatchBytes);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage batch_path;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&batch_path);
  ngtcp2_pkt_info info{};
  std::size_t filled = 0;
  std::size_t in_batch = 0;
  std::size_t written = 0;
  bool blocked = false;

  auto send_batch = [&]() {
    if (filled == 0) return true;
    // A lone packet goes as one datagram of its own size; several go as GSO segments of segment
    // bytes, the last possibly shorter.
    std::size_t size = in_batch == 1 ? filled : segment;
    Address to = address_of(batch_path.path.remote);
    std::size_t sent = 0;
    bool done = core_->send(to, buffer.first(filled), size, sent, self);
    // The unsent tail is copied out of the shared scratch buffer together with its destination and
    // segment size, for the next write_packets.
    if (!done) {
      unsent_.assign(buffer.begin() + static_cast<std::ptrdiff_t>(sent),
                     buffer.begin() + static_cast<std::ptrdiff_t>(filled));
      unsent_to_ = to;
      unsent_segment_ = size;
    }
    filled = 0;
    in_batch = 0;
    return done;
  };

  while (written < max_packets) {
    std::shared_ptr<StreamState> stream;
    // Streams that are closed, blocked, failed or have nothing to send leave the queue here, with
    // their flag cleared so want_send can add them again.
    while (!send_queue_.empty()) {
      auto& front = send_queue_.front();
      if (front->closed || front->blocked || front->send_error || !has_sendable(*front)) {
        front->in_send_queue = false;
        send_queue_.pop_front();
        continue;
      }
      stream = front;
      break;
    }
    std::array<ngtcp2_vec, kMaxPieces> pieces{};
    std::size_t count = 0;
    std::size_t offered = 0;
    // WRITE_STREAM_FLAG_MORE lets ngtcp2 answer NGTCP2_ERR_WRITE_MORE when the packet has room, so
    // more stream data can fill the same packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t stream_id = -1;
    bool fin = false;
    if (stream) {
      stream_id = stream->id;
      count = stream->sending.unsent_pieces(pieces);
      for (std::size_t i = 0; i < count; ++i)
        offered += pieces[i].len;
      // The FIN rides only with the final bytes: when the offered pieces cover all unsent data, or
      // nothing is left to send.
      if (stream->fin_requested && !stream->fin_sent && offered == stream->sending.unsent()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin = true;
      }
    }
    ngtcp2_ssize taken = -1;
    // Each packet is written at buffer + filled, so consecutive packets lie back to back for one
    // GSO send. With stream_id -1, ngtcp2 writes only its own frames.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, buffer.data() + filled,
                                               UdpSocket::kMaxPacket, &taken, flags, stream_id,
                                               pieces.data(), count, now);
    if (n < 0) {
      // The packet still has room: the taken bytes are accounted and the loop offers the next
      // stream's data into the same packet, without counting a new packet.
      if (stream && n == NGTCP2_ERR_WRITE_MORE) {
        account_sent(*stream, taken, fin, offered);
        continue;
      }
      // The stream ran out of flow-control credit: it moves to blocked_ until credit returns.
      if (stream && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->blocked = true;
        stream->in_send_queue = false;
        send_queue_.pop_front();
        blocked_.push_back(stream);
        continue;
      }
      // The stream can no longer be written. Its writer is failed, and the send error makes the
      // next pass drop it from the queue.
      if (stream && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        stream_write_failed(*stream);
        continue;
      }
      // Any other error is fatal: the packets already built go out before the close.
      send_batch();
      close_with_transport(static_cast<int>(n), Error(std::string("QUIC protocol error: ") +
                                                      ngtcp2_strerror(static_cast<int>(n))));
      return;
    }
    if (stream && taken >= 0) account_sent(*stream, taken, fin, offered);
    // Zero: ngtcp2 has nothing more to send now.
    if (n == 0) break;

    auto size = static_cast<std::size_t>(n);
    if (in_batch > 0 && (!ngtcp2_path_eq(&batch_path.path, &ps.path) || size > segment)) {
      // This packet cannot join the batch (another path, or a larger path-MTU probe).
      std::uint8_t* packet = buffer.data() + filled;
      if (!send_batch()) {
        blocked = true;
        break;
      }
      // The new packet was written after the old batch; it moves to the front of the buffer to
      // start the next batch.
      std::memmove(buffer.data(), packet, size);
    }
    if (in_batch == 0) ngtcp2_path_copy(&batch_path.path, &ps.path);
    filled += size;
    ++in_batch;
    ++written;
    if (stream && stream->in_send_queue && send_queue_.size() > 1 &&
        send_queue_.front() == stream && has_sendable(*stream)) {
      // Streams take turns packet by packet.
      send_queue_.pop_front();
      send_queue_.push_back(stream);
    }
    // A short packet ends a GSO batch, since only the last segment may be smaller; a full batch is
    // sent too.
    if (size != segment || in_batch == UdpSocket::kMaxBatch) {
      if (!send_batch()) {
        blocked = true;
        break;
      }
    }
  }
  // When the socket refused a batch, its leftover waits in unsent_; otherwise the last partial
  // batch goes now.
  if (!blocked) send_batch();
  if (conn_ == nullptr) return;
  // Tells ngtcp2's pacer when these packets left.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  update_snapshot();
}

}  // namespace wendrel::p2p::detail

#include "p2p/relay_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/log.hpp"
#include "p2p/relay_protocol.hpp"
#include "support/crypto.hpp"

namespace wendrel::p2p {
namespace {

using Clock = std::chrono::steady_clock;
// How long a connection that is being closed with an Error frame may take to send it.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// The pause after an accept error, so a lack of descriptors does not spin the loop.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

struct IdHash {
  std::size_t operator()(const EndpointId& id) const {
    std::size_t h = 0;
    std::memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

std::string short_id(const EndpointId& id) {
  return to_string(id).substr(0, 16);
}

}  // namespace

class Session;

class RelayServer::Impl : public std::enable_shared_from_this<RelayServer::Impl> {
 public:
  Impl(asio::any_io_executor executor, RelayServerOptions options)
      : executor_(std::move(executor)),
        strand_(asio::make_strand(executor_)),
        acceptor_(strand_),
        retry_(strand_),
        options_(std::move(options)) {}

  Result<void> bind();
  void start() { asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached); }
  void stop();

  const RelayServerOptions& options() const { return options_; }
  asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Makes `session` the connection of `id`; gives the one it replaces.
  std::shared_ptr<Session> register_client(const EndpointId& id,
                                           const std::shared_ptr<Session>& session);
  void unregister(const EndpointId* id, Session* session);
  // The connection of `id`, if any.
  std::shared_ptr<Session> find(const EndpointId& id) const;
  // Changes whenever a connection is registered or unregistered: a connection that remembers
  // where it last forwarded to asks again only after a change.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  std::size_t client_count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return clients_.size();
  }
  bool is_connected(const EndpointId& id) const {
    std::lock_guard<std::mutex> hold(lock_);
    return clients_.contains(id);
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  RelayServerOptions options_;
  asio::ip::tcp::endpoint local_;

  mutable std::mutex lock_;
  std::atomic<std::uint64_t> generation_{0};
  bool stopped_ = false;
  // Weak: the connections are owned by their coroutines, and they own the server.
  std::unordered_map<EndpointId, std::weak_ptr<Session>, IdHash> clients_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
};

// One accepted connection. Its coroutines run on its strand; enqueue() may be called from any.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<RelayServer::Impl> server, asio::ip::tcp::socket socket,
          asio::strand<asio::any_io_executor> strand)
      : server_(std::move(server)),
        strand_(std::move(strand)),
        socket_(std::move(socket)),
        wake_(strand_),
        watchdog_(strand_),
        closed_signal_(strand_),
        started_(Clock::now()),
        last_frame_(started_) {
    asio::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown peer") : to_text(remote);
    wake_.expires_at(Clock::time_point::max());
    closed_signal_.expires_at(Clock::time_point::max());
  }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, run(self), asio::detached);
    asio::co_spawn(strand_, watch(self), asio::detached);
  }

  // Queues one encoded frame unless the queue is full (or the connection closing). Any thread.
  template <class Append>
  bool enqueue(const Append& append) {
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (queue_closed_ || pending_.size() >= server_->options().send_queue_bytes) return false;
    append(pending_);
    wake_locked();
    return true;
  }

  // Where the connection comes from ("address:port"); fixed at its start. Any thread.
  const std::string& peer() const { return peer_; }

  // Closes the connection, first sending Error `text` when given. Any thread.
  void close(std::string reason, std::optional<std::string> text) {
    asio::dispatch(strand_, [self = shared_from_this(), reason = std::move(reason),
                             text = std::move(text)]() mutable {
      self->finish(std::move(reason), std::move(text));
    });
  }

 private:
  static std::string to_text(const asio::ip::tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) {
      return "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port());
    }
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }

  std::string who() const { return authenticated_ ? peer_ + " (" + short_id(id_) + ")" : peer_; }

  void wake_locked() {
    if (wake_posted_) return;
    wake_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
  }

  // On the strand: ends the connection, after an Error frame when `text` is given and the
  // writer runs (it closes the stream once the frame is out).
  void finish(std::string reason, std::optional<std::string> text) {
    if (finishing_) return;
    finishing_ = true;
    finishing_at_ = Clock::now();
    reason_ = std::move(reason);
    // Nothing more is forwarded to a connection that is closing.
    server_->unregister(authenticated_ ? &id_ : nullptr, this);
    if (text && writer_running_) {
      std::lock_guard<std::mutex> hold(queue_lock_);
      relay::append_error(pending_, *text);
      queue_closed_ = true;
      close_after_flush_ = true;
      wake_locked();
      watchdog_.cancel();  // re-armed with the grace period
      return;
    }
    hard_close();
  }

  void hard_close() {
    if (closed_) return;
    closed_ = true;
    server_->unregister(authenticated_ ? &id_ : nullptr, this);
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      queue_closed_ = true;
    }
    finishing_ = true;
    if (stream_) {
      stream_->close();
    } else {
      asio::error_code ignored;
      socket_.close(ignored);
    }
    wake_.cancel();
    watchdog_.cancel();
    closed_signal_.cancel();
  }

  // Sends `bytes` during the handshake, before the writer runs.
  asio::awaitable<bool> send_now(std::span<const std::uint8_t> bytes) {
    auto written = co_await stream_->write_all(bytes);
    if (!written) {
      if (!finishing_) reason_ = written.error().display();
      co_return false;
    }
    co_return true;
  }

  static asio::awaitable<void> run(std::shared_ptr<Session> self) {
    co_await self->serve();
    // An Error frame on its way goes out first (the watchdog bounds the wait).
    while (!self->closed_ && self->close_after_flush_) {
      asio::error_code ignored;
      co_await self->closed_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    self->hard_close();
    self->server_->unregister(self->authenticated_ ? &self->id_ : nullptr, self.get());
    logger()->info("relay: {} closed: {}", self->who(),
                   self->reason_.empty() ? "connection closed" : self->reason_);
  }

  asio::awaitable<void> serve() {
    logger()->info("relay: connection from {}", peer_);
    const auto& options = server_->options();
    if (options.tls) {
      auto tls = TlsStream::server(std::move(socket_), options.tls);
      if (!tls) {
        reason_ = tls.error().display();
        co_return;
      }
      TlsStream* raw = tls->get();
      stream_ = std::move(*tls);
      auto shaken = co_await raw->handshake();
      if (!shaken) {
        if (!finishing_) reason_ = shaken.error().display();
        co_return;
      }
    } else {
      stream_ = std::make_unique<TcpByteStream>(std::move(socket_));
    }
    if (finishing_) co_return;

    relay::FrameReader reader(*stream_);
    auto head = co_await reader.read_http_head();
    if (!head) {
      if (!finishing_) reason_ = head.error().display();
      co_return;
    }
    if (auto refusal = relay::check_upgrade_request(*head)) {
      reason_ = "refused the upgrade with HTTP " + std::to_string(refusal->status);
      const std::string answer = relay::refusal_response(*refusal);
      co_await send_now({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
      co_return;
    }

    relay::Challenge challenge{};
    random_bytes(challenge);
    {
      const std::string answer = relay::upgrade_response();
      std::vector<std::uint8_t> out(answer.begin(), answer.end());
      relay::append_challenge(out, challenge);
      const bool sent = co_await send_now(out);
      if (!sent) co_return;
    }

    auto auth = co_await reader.read_frame();
    if (!auth) {
      if (!finishing_) reason_ = auth.error().display();
      co_return;
    }
    if (!relay::verify_client_auth(*auth, challenge)) {
      reason_ = auth->type == relay::FrameType::ClientAuth
                    ? "authentication failed"
                    : "expected ClientAuth, got " + std::string(relay::frame_name(auth->type));
      logger()->warn("relay: {}: {}", peer_, reason_);
      std::vector<std::uint8_t> out;
      relay::append_error(out, "authentication failed");
      co_await send_now(out);
      co_return;
    }
    if (finishing_) co_return;

    id_ = auth->id();
    authenticated_ = true;
    last_frame_ = Clock::now();
    watchdog_.cancel();  // re-armed with the idle limit
    // Visible to the others from here, before the client hears Ready, so that datagrams sent to
    // it as soon as it is connected reach it; they wait in the queue until the writer starts
    // below, after Ready.
    std::optional<std::string> duplicate;
    if (auto replaced = server_->register_client(id_, shared_from_this())) {
      // Either the endpoint came back before the relay noticed its old connection was gone, or
      // two processes hold one key and take the connection from each other: say so to both.
      logger()->warn(
          "relay: endpoint {} connected from {} while it was still connected from {}; the older "
          "connection is replaced. Two processes that hold the same endpoint key cannot both be "
          "reached through the relay",
          to_string(id_), peer_, replaced->peer());
      duplicate = "this endpoint id was still connected from " + replaced->peer() +
                  "; that connection was replaced by this one";
      replaced->close(std::string(relay::kReplacedText), std::string(relay::kReplacedText));
    }
    logger()->info("relay: {} authenticated as {}", peer_, to_string(id_));
    {
      std::vector<std::uint8_t> out;
      relay::append_ready(out);
      if (duplicate) relay::append_duplicate(out, *duplicate);
      const bool sent = co_await send_now(out);
      if (!sent) co_return;
    }
    writer_running_ = true;
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);

    while (!finishing_) {
      auto frame = co_await reader.read_frame();
      if (!frame) {
        // A malformed frame is answered with the reason; a closed connection is not.
        if (!finishing_) {
          std::string reason = frame.error().display();
          std::optional<std::string> text;
          if (frame.error().kind() == ErrorKind::InvalidData) text = "protocol error: " + reason;
          finish(std::move(reason), std::move(text));
        }
        break;
      }
      last_frame_ = Clock::now();
      switch (frame->type) {
        case relay::FrameType::SendPacket: {
          const EndpointId dst = frame->id();
          if (!forward(dst, frame->datagram()) && options.send_peer_gone) {
            enqueue([&](std::vector<std::uint8_t>& out) { relay::append_peer_gone(out, dst); });
          }
          break;
        }
        case relay::FrameType::Ping: {
          const auto data = frame->ping_data();
          enqueue([&](std::vector<std::uint8_t>& out) { relay::append_pong(out, data); });
          break;
        }
        case relay::FrameType::Pong:
          break;
        default:
          finish("unexpected frame " + std::string(relay::frame_name(frame->type)),
                 "protocol error: unexpected frame " + std::string(relay::frame_name(frame->type)));
          break;
      }
    }
  }

  // Hands a datagram to the destination's connection; false when it is not connected. The
  // destination is looked up in the server's table only when it differs from the last one or
  // the table changed since, so a busy flow takes no server-wide lock per datagram.
  bool forward(const EndpointId& dst, std::span<const std::uint8_t> datagram) {
    const std::uint64_t generation = server_->generation();
    std::shared_ptr<Session> target;
    if (route_generation_ == generation && route_dst_ == dst) target = route_.lock();
    if (!target) {
      target = server_->find(dst);
      route_dst_ = dst;
      route_ = target;
      route_generation_ = generation;
    }
    if (!target) return false;
    // A full queue drops the datagram, as a congested link would.
    target->enqueue(
        [&](std::vector<std::uint8_t>& out) { relay::append_recv_packet(out, id_, datagram); });
    return true;
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    std::vector<std::uint8_t> batch;
    for (;;) {
      bool close_now = false;
      {
        std::lock_guard<std::mutex> hold(self->queue_lock_);
        self->wake_posted_ = false;
        batch.clear();
        batch.swap(self->pending_);
        close_now = batch.empty() && self->close_after_flush_;
      }
      if (close_now) {
        self->hard_close();
        co_return;
      }
      if (batch.empty()) {
        if (self->closed_) co_return;
        asio::error_code ignored;
        co_await self->wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      auto written = co_await self->stream_->write_all(batch);
      if (!written) {
        if (!self->finishing_) self->finish(written.error().display(), std::nullopt);
        self->hard_close();
        co_return;
      }
    }
  }

  // Closes the connection when its deadline passes: the handshake limit, then the idle limit,
  // and the grace period once it is closing.
  static asio::awaitable<void> watch(std::shared_ptr<Session> self) {
    const auto& options = self->server_->options();
    for (;;) {
      if (self->closed_) co_return;
      Clock::time_point deadline;
      std::string reason;
      if (self->finishing_) {
        deadline = self->finishing_at_ + kCloseGrace;
        reason = self->reason_;
      } else if (!self->authenticated_) {
        deadline = self->started_ + options.handshake_timeout;
        reason = "handshake time-out";
      } else {
        deadline = self->last_frame_ + options.idle_timeout;
        reason = "idle time-out";
      }
      if (Clock::now() >= deadline) {
        if (!self->finishing_) self->reason_ = reason;
        self->hard_close();
        co_return;
      }
      self->watchdog_.expires_at(deadline);
      asio::error_code ignored;
      co_await self->watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  std::shared_ptr<RelayServer::Impl> server_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::socket socket_;  // until the stream takes it
  std::unique_ptr<ByteStream> stream_;
  asio::steady_timer wake_;
  asio::steady_timer watchdog_;
  asio::steady_timer closed_signal_;  // cancelled once the connection is closed
  std::string peer_;
  Clock::time_point started_;
  Clock::time_point last_frame_;
  Clock::time_point finishing_at_;
  EndpointId id_{};
  bool authenticated_ = false;
  bool writer_running_ = false;
  bool finishing_ = false;
  bool closed_ = false;
  std::string reason_;
  // Where this connection last forwarded to (on its strand only).
  EndpointId route_dst_{};
  std::weak_ptr<Session> route_;
  std::uint64_t route_generation_ = ~std::uint64_t{0};

  // Shared with the other connections' strands.
  std::mutex queue_lock_;
  std::vector<std::uint8_t> pending_;  // encoded frames waiting for the writer
  bool wake_posted_ = false;
  bool queue_closed_ = false;
  bool close_after_flush_ = false;
};

Result<void> RelayServer::Impl::bind() {
  asio::error_code ec;
  acceptor_.open(options_.listen.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(options_.listen, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) local_ = acceptor_.local_endpoint(ec);
  if (ec) {
    return fail(Error::from_code(ec).context("cannot listen on " +
                                             options_.listen.address().to_string() + " port " +
                                             std::to_string(options_.listen.port())));
  }
  return Result<void>();
}

asio::awaitable<void> RelayServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
  logger()->info("relay: listening on {} port {}{}", self->local_.address().to_string(),
                 self->local_.port(), self->options_.tls ? " (TLS)" : "");
  for (;;) {
    asio::ip::tcp::socket socket(self->executor_);
    asio::error_code ec;
    co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      if (self->stopped_) break;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      logger()->warn("relay: accept failed: {}", ec.message());
      self->retry_.expires_after(kAcceptRetry);
      co_await self->retry_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto session =
        std::make_shared<Session>(self, std::move(socket), asio::make_strand(self->executor_));
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      if (self->sessions_.size() >= self->options_.max_connections) {
        logger()->warn("relay: too many connections, refusing one");
        continue;  // the socket closes with the session
      }
      self->sessions_.emplace(session.get(), session);
    }
    session->start();
  }
  logger()->info("relay: stopped listening");
}

void RelayServer::Impl::stop() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      if (self->stopped_) return;
      self->stopped_ = true;
      for (auto& [raw, weak] : self->sessions_) {
        if (auto session = weak.lock()) open.push_back(std::move(session));
      }
    }
    asio::error_code ignored;
    self->acceptor_.close(ignored);
    self->retry_.cancel();
    for (auto& session : open)
      session->close("relay stopped", std::nullopt);
  });
}

std::shared_ptr<Session> RelayServer::Impl::register_client(
    const EndpointId& id, const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> hold(lock_);
  auto& slot = clients_[id];
  std::shared_ptr<Session> replaced = slot.lock();
  slot = session;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return replaced;
}

void RelayServer::Impl::unregister(const EndpointId* id, Session* session) {
  std::lock_guard<std::mutex> hold(lock_);
  if (id) {
    auto it = clients_.find(*id);
    // An expired entry is this session's too (its last owner is going away).
    if (it != clients_.end()) {
      auto current = it->second.lock();
      if (!current || current.get() == session) {
        clients_.erase(it);
        generation_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
  }
  sessions_.erase(session);
}

std::shared_ptr<Session> RelayServer::Impl::find(const EndpointId& id) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second.lock();
}

RelayServer::RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayServer::~RelayServer() {
  impl_->stop();
}

Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::any_io_executor executor,
                                                        RelayServerOptions options) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  auto bound = impl->bind();
  if (!bound) return std::move(bound).failure();
  impl->start();
  return std::shared_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

asio::ip::tcp::endpoint RelayServer::local_endpoint() const {
  return impl_->local_endpoint();
}
void RelayServer::stop() {
  impl_->stop();
}
std::size_t RelayServer::client_count() const {
  return impl_->client_count();
}
bool RelayServer::is_connected(const EndpointId& id) const {
  return impl_->is_connected(id);
}

}  // namespace wendrel::p2p

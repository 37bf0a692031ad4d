/*
 * Keeps one client connection to a relay server alive: it resolves the relay host, connects over
 * TCP (with TLS for https), upgrades the HTTP connection, answers the relay's challenge by signing
 * it with the endpoint's key, and then exchanges datagram frames until the link fails,
 * reconnecting with doubling backoff. Impl does all its work on one strand. run_loop alternates
 * connect_once, which is bounded by a watch coroutine and a timer, and serve, which reads frames
 * while write_loop drains the shared pending_ buffer and keepalive_loop sends pings and detects
 * silence. The timers wake_ and done_ never expire and are used only as signals, by cancelling
 * them. RelayClient is a thin handle: destroying it begins the close without waiting, and close()
 * waits for the run to finish.
 */
#include "p2p/relay_client.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "p2p/byte_stream.hpp"
#include "p2p/log.hpp"
#include "p2p/relay_protocol.hpp"

namespace wendrel::p2p {
namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds print in seconds and anything else in milliseconds, with sub-millisecond parts
// truncated: 3000 ms gives "3 s" and 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// IPv6 addresses are bracketed so the port's colon stays distinct, as in "[::1]:443".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port());
  }
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The system's trust store, loaded once.
Result<std::shared_ptr<TlsClientContext>> default_tls_context() {
  // The lock serialises the first creation; a failed create leaves context empty, so a later call
  // tries again.
  static std::mutex lock;
  static std::shared_ptr<TlsClientContext> context;
  std::lock_guard<std::mutex> hold(lock);
  if (!context) {
    auto made = TlsClientContext::create();
    if (!made) return std::move(made).failure();
    context = std::move(*made);
  }
  return context;
}

}  // namespace

// Coroutines and posted handlers hold a shared_ptr to the Impl, which keeps it alive until each of
// them has returned.
class RelayClient::Impl : public std::enable_shared_from_this<RelayClient::Impl> {
 public:
  Impl(asio::any_io_executor strand, RelayUrl url, SigningKeyPair key,
       std::shared_ptr<Resolver> resolver, Handlers handlers, RelayClientOptions options)
      : strand_(std::move(strand)),
        url_(std::move(url)),
        key_(std::move(key)),
        resolver_(std::move(resolver)),
        handlers_(std::move(handlers)),
        options_(std::move(options)),
        backoff_timer_(strand_),
        attempt_timer_(strand_),
        wake_(strand_),
        keepalive_timer_(strand_),
        done_(strand_) {
    // With no expiry these two timers complete only when cancelled, so cancel() acts as a wake-up
    // signal for whoever waits on them.
    wake_.expires_at(Clock::time_point::max());
    done_.expires_at(Clock::time_point::max());
  }

  void start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

  const RelayUrl& url() const { return url_; }

  RelayState state() const {
    std::lock_guard<std::mutex> hold(state_lock_);
    return state_;
  }

  // Reads and appends strand-only state, so it must run on the strand. The size check comes before
  // the append, so the queue can pass send_queue_bytes by up to one packet. Cancelling wake_ wakes
  // a writer that is idle on an empty queue.
  bool send(const EndpointId& dst, std::span<const std::uint8_t> datagram) {
    if (!connected_ || closing_ || datagram.size() > relay::kMaxDatagram) return false;
    if (pending_.size() >= options_.send_queue_bytes) return false;
    relay::append_send_packet(pending_, dst, datagram);
    wake_.cancel();
    return true;
  }

  // On a live connection this sends a probe ping to test the link. Otherwise it cuts the current
  // backoff short so the next attempt starts at once.
  void reconnect_now() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (self->closing_) return;
      if (self->connected_) {
        self->probe();
      } else {
        // The flag also covers the case where wait_backoff has not armed its timer yet.
        self->skip_backoff_ = true;
        self->backoff_timer_.cancel();
      }
    });
  }

  // On the strand: stops everything under way.
  void begin_close() {
    // Repeated calls do nothing, so the destructor and close() can both call it.
    if (closing_) return;
    closing_ = true;
    backoff_timer_.cancel();
    abort_attempt();
    // Failing the connection makes serve return; run_loop then sees closing_ and stops.
    if (connected_) fail_connection(Error("relay client closed", ErrorKind::Cancelled));
  }

  // done_ is also cancelled whenever a serve task ends, so the loop keeps waiting until finished_
  // shows the run itself has ended.
  static asio::awaitable<void> close_on_strand(std::shared_ptr<Impl> self) {
    self->begin_close();
    while (!self->finished_) {
      asio::error_code ignored;
      co_await self->done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  asio::any_io_executor strand_;

 private:
  // The state is copied under the lock and on_state is called outside it, so the handler may call
  // state() without deadlocking. Connected clears the last error and records the address; any
  // other kind clears the address but keeps the last error unless a new one is given. Handlers are
  // silent once closing.
  void set_state(RelayState::Kind kind, std::optional<std::string> error,
                 std::optional<std::chrono::nanoseconds> latency = std::nullopt) {
    RelayState copy;
    {
      std::lock_guard<std::mutex> hold(state_lock_);
      state_.kind = kind;
      if (kind == RelayState::Kind::Connected) state_.last_error.reset();
      state_.address.reset();
      if (kind == RelayState::Kind::Connected) state_.address = connected_address_;
      if (error) state_.last_error = std::move(error);
      if (latency) state_.latency = *latency;
      copy = state_;
    }
    if (handlers_.on_state && !closing_) handlers_.on_state(copy);
  }

  // Ends the attempt under way, if any.
  void abort_attempt() {
    if (stream_) {
      stream_->close();
    } else if (connecting_socket_) {
      asio::error_code ignored;
      connecting_socket_->close(ignored);
    }
  }

  // Ends the live connection with `error` (the first failure is the one reported).
  void fail_connection(Error error) {
    // Later errors, such as the reader failing after the writer did, do not overwrite the cause.
    if (!failure_) failure_ = std::move(error);
    connected_ = false;
    if (stream_) stream_->close();
    // Both cancels wake the writer and the keep-alive so they see connected_ false and exit.
    wake_.cancel();
    keepalive_timer_.cancel();
  }

  void probe() {
    // Only one probe is outstanding at a time; calls made while one waits do nothing.
    if (probe_deadline_) return;
    probe_data_ = next_ping_data();
    probe_deadline_ = Clock::now() + options_.probe_timeout;
    relay::append_ping(pending_, *probe_data_);
    wake_.cancel();
    keepalive_timer_.cancel();  // re-armed with the probe's deadline
  }

  // The counter is written big-endian into the bytes, so each ping carries distinct data. With a
  // 4-byte PingData, counter 258 gives 00 00 01 02.
  relay::PingData next_ping_data() {
    relay::PingData data{};
    ++ping_counter_;
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<std::uint8_t>(ping_counter_ >> (8 * (data.size() - 1 - i)));
    }
    return data;
  }

  // Setting finished_ and cancelling done_ releases close_on_strand.
  static asio::awaitable<void> run(std::shared_ptr<Impl> self) {
    co_await self->run_loop();
    self->connected_ = false;
    self->finished_ = true;
    self->done_.cancel();
  }

  // An unsupported scheme ends the run for good. Backoff doubles after each failure up to
  // backoff_max; for example, with 1 s initial and 30 s max the waits are 1, 2, 4, 8, 16, 30, 30
  // s. It resets after every successful connection.
  asio::awaitable<void> run_loop() {
    if (url_.scheme() != "http" && url_.scheme() != "https") {
      const std::string error = "unsupported relay URL scheme \"" + url_.scheme() + "\" in " +
                                url_.text() + ": only http and https are supported";
      logger()->error("relay client: {}", error);
      set_state(RelayState::Kind::Disconnected, error);
      co_return;
    }
    auto backoff = options_.backoff_initial;
    while (!closing_) {
      set_state(RelayState::Kind::Connecting, std::nullopt);
      auto latency = co_await connect_once();
      // A close during the attempt ends the loop without reporting the attempt's error.
      if (closing_) break;
      if (!latency) {
        const std::string error = latency.error().display();
        logger()->warn("relay client: {}: {}", url_.text(), error);
        set_state(RelayState::Kind::Disconnected, error);
        co_await wait_backoff(backoff);
        backoff = std::min(backoff * 2, options_.backoff_max);
        continue;
      }
      logger()->info("relay client: connected to {} in {} ms", url_.text(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count());
      netreport_logger()->debug(
          "relay {} answered in {} us", url_.text(),
          std::chrono::duration_cast<std::chrono::microseconds>(*latency).count());
      connected_ = true;
      set_state(RelayState::Kind::Connected, std::nullopt, *latency);
      backoff = options_.backoff_initial;
      Error lost = co_await serve();
      if (closing_) break;
      if (displaced_) {
        // Taking the connection back would only displace the other holder of the key in turn,
        // and so on for ever: this client stays off the relay and says why.
        const std::string error =
            "another process connected to the relay with this endpoint's key (" +
            to_string(key_.public_key()) +
            ") and replaced this connection; two processes must not share one key, so this one "
            "no longer uses " +
            url_.text();
        logger()->error("relay client: {}", error);
        set_state(RelayState::Kind::Disconnected, error);
        co_return;
      }
      logger()->warn("relay client: lost {}: {}", url_.text(), lost.display());
      set_state(RelayState::Kind::Disconnected, lost.display());
      co_await wait_backoff(backoff);
      backoff = std::min(backoff * 2, options_.backoff_max);
    }
    set_state(RelayState::Kind::Disconnected, std::nullopt);
  }

  // Consumes a pending skip request. The wait ends early when begin_close or reconnect_now cancels
  // the timer, and the cancellation error is ignored.
  asio::awaitable<void> wait_backoff(std::chrono::nanoseconds delay) {
    if (skip_backoff_ || closing_) {
      skip_backoff_ = false;
      co_return;
    }
    backoff_timer_.expires_after(delay);
    asio::error_code ignored;
    co_await backoff_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Cleared here because reconnect_now both cancels the timer and sets the flag; left set, it
    // would skip the next backoff as well.
    skip_backoff_ = false;
  }

  // Bounds one attempt: closes what is being connected when the time is up.
  static asio::awaitable<void> attempt_watch(std::shared_ptr<Impl> self, std::uint64_t attempt) {
    asio::error_code ec;
    co_await self->attempt_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || self->attempt_ != attempt || !self->attempt_running_) co_return;
    self->attempt_timed_out_ = true;
    self->abort_attempt();
  }

  // One attempt: TCP (and TLS), upgrade, authentication. Gives the time it took.
  asio::awaitable<Result<std::chrono::nanoseconds>> connect_once() {
    // Each attempt gets a fresh number, resets the timed-out flag and re-arms the shared timer
    // before the watch starts.
    ++attempt_;
    attempt_running_ = true;
    attempt_timed_out_ = false;
    attempt_timer_.expires_after(options_.connect_timeout);
    asio::co_spawn(strand_, attempt_watch(shared_from_this(), attempt_), asio::detached);
    auto result = co_await connect_steps();
    attempt_running_ = false;
    // Ends the watch, also one that has not started waiting yet.
    attempt_timer_.expires_at(Clock::time_point::min());
    // The socket it pointed to was local to connect_steps and no longer exists.
    connecting_socket_ = nullptr;
    if (!result) {
      // A stream left over from a failed handshake, upgrade or authentication is dropped so the
      // next attempt starts clean.
      if (stream_) {
        stream_->close();
        reader_.reset();
        stream_.reset();
      }
      // After a timeout, the timeout error replaces whatever the aborted operation reported.
      if (attempt_timed_out_) {
        co_return fail(
            Error("no answer from the relay within " + duration_text(options_.connect_timeout),
                  ErrorKind::TimedOut));
      }
    }
    co_return result;
  }

  // A literal IP skips DNS. IPv4 results come before IPv6, which is the order connect_steps tries
  // them. This fails only when both lookups yield nothing, and then the IPv4 error is preferred.
  asio::awaitable<Result<std::vector<asio::ip::address>>> addresses() {
    std::vector<asio::ip::address> out;
    if (auto literal = url_.host_address()) {
      out.push_back(*literal);
      co_return out;
    }
    const std::string host = url_.host();
    auto v4 = co_await resolver_->lookup_ipv4(host);
    if (v4) {
      for (const auto& address : *v4)
        out.emplace_back(address);
    }
    auto v6 = co_await resolver_->lookup_ipv6(host);
    if (v6) {
      for (const auto& address : *v6)
        out.emplace_back(address);
    }
    if (out.empty()) {
      if (!v4) co_return fail(std::move(v4).error().context("cannot resolve relay host " + host));
      if (!v6) co_return fail(std::move(v6).error().context("cannot resolve relay host " + host));
      co_return fail(Error("relay host " + host + " has no address", ErrorKind::NotFound));
    }
    co_return out;
  }

  asio::awaitable<Result<std::chrono::nanoseconds>> connect_steps() {
    auto found = co_await addresses();
    if (!found) co_return std::move(found).failure();
    // Lookups can take a while, so a close or timeout during them is checked before connecting.
    if (closing_ || attempt_timed_out_) co_return fail(Error("attempt ended"));
    const std::uint16_t port = url_.port().value_or(0);

    asio::ip::tcp::socket socket(strand_);
    std::optional<Error> last;
    Clock::time_point started{};
    bool connected = false;
    // Addresses are tried in order. started is reset for each one, so the reported latency runs
    // from the start of the successful TCP connect until Ready, which includes TLS, the upgrade
    // and authentication.
    for (const auto& address : *found) {
      const asio::ip::tcp::endpoint target(address, port);
      started = Clock::now();
      // Exposes the socket to abort_attempt while the connect is pending.
      connecting_socket_ = &socket;
      asio::error_code ec;
      co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
      connecting_socket_ = nullptr;
      if (!ec) {
        connected = true;
        connected_address_ = address;
        break;
      }
      last = socket_error(ec).context("cannot connect to " + endpoint_text(target));
      asio::error_code ignored;
      socket.close(ignored);
      // A close or timeout stops the attempt instead of moving on to the next address.
      if (closing_ || attempt_timed_out_) co_return fail(*last);
    }
    // addresses() never succeeds with an empty list, so last holds a value whenever no connect
    // succeeded.
    if (!connected) co_return fail(*last);
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);

    if (url_.scheme() == "https") {
      // A context given in the options takes precedence over the shared system trust store.
      auto context = options_.tls ? Result<std::shared_ptr<TlsClientContext>>(options_.tls)
                                  : default_tls_context();
      if (!context) co_return std::move(context).failure();
      std::string host = url_.host();
      // Drops the first and last characters (the brackets of an IPv6 literal) to get the TLS
      // server name.
      if (url_.host_kind() == RelayUrl::HostKind::Ipv6) host = host.substr(1, host.size() - 2);
      auto tls = TlsStream::client(std::move(socket), *context, host);
      if (!tls) co_return std::move(tls).failure();
      // The pointer is taken before ownership moves into stream_, a plain ByteStream, so the
      // TLS-only handshake can still be called.
      TlsStream* raw = tls->get();
      stream_ = std::move(*tls);
      auto shaken = co_await raw->handshake();
      if (!shaken) co_return std::move(shaken).failure();
    } else {
      stream_ = std::make_unique<TcpByteStream>(std::move(socket));
    }
    reader_ = std::make_unique<relay::FrameReader>(*stream_);

    const std::string request = relay::upgrade_request(url_);
    auto sent = co_await stream_->write_all(
        {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
    if (!sent) co_return std::move(sent).failure();
    auto head = co_await reader_->read_http_head();
    if (!head) co_return std::move(head).failure();
    auto upgraded = relay::check_upgrade_response(*head);
    if (!upgraded) co_return std::move(upgraded).failure();

    // The relay sends a challenge, the client signs auth_message of it with its key, and the relay
    // answers Ready once it accepts the signature.
    auto challenge = co_await expect(relay::FrameType::Challenge);
    if (!challenge) co_return std::move(challenge).failure();
    {
      const auto signature = key_.sign(relay::auth_message(challenge->challenge()));
      std::vector<std::uint8_t> out;
      relay::append_client_auth(out, key_.public_key(), signature);
      auto written = co_await stream_->write_all(out);
      if (!written) co_return std::move(written).failure();
    }
    auto ready = co_await expect(relay::FrameType::Ready);
    if (!ready) co_return std::move(ready).failure();
    co_return Clock::now() - started;
  }

  // The next frame, which must be of `type`; an Error frame gives the relay's text.
  asio::awaitable<Result<relay::FrameView>> expect(relay::FrameType type) {
    auto frame = co_await reader_->read_frame();
    if (!frame) co_return std::move(frame).failure();
    if (frame->type == relay::FrameType::Error) {
      co_return fail(Error("relay closed the connection: " + frame->error_text()));
    }
    if (frame->type != type) {
      co_return fail(Error("expected " + std::string(relay::frame_name(type)) +
                               " from the relay, got " +
                               std::string(relay::frame_name(frame->type)),
                           ErrorKind::InvalidData));
    }
    co_return *frame;
  }

  // Runs the live connection until it fails; gives the failure.
  asio::awaitable<Error> serve() {
    failure_.reset();
    probe_deadline_.reset();
    last_frame_ = Clock::now();
    tasks_ = 2;
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, keepalive_loop(shared_from_this()), asio::detached);

    while (connected_) {
      // on_batch_end fires only when no frame is already buffered, so the handler runs once per
      // burst before the reader blocks.
      if (handlers_.on_batch_end && !closing_ && !reader_->frame_ready()) handlers_.on_batch_end();
      auto frame = co_await reader_->read_frame();
      if (!frame) {
        fail_connection(std::move(frame).error());
        break;
      }
      last_frame_ = Clock::now();
      switch (frame->type) {
        case relay::FrameType::RecvPacket:
          if (handlers_.on_datagram && !closing_)
            handlers_.on_datagram(frame->id(), frame->datagram());
          break;
        case relay::FrameType::Ping:
          // A ping is answered by queueing a pong and waking the writer.
          relay::append_pong(pending_, frame->ping_data());
          wake_.cancel();
          break;
        case relay::FrameType::Pong:
          // Only a pong that matches the probe clears it; pongs to routine pings just refresh
          // last_frame_.
          if (probe_data_ && frame->ping_data() == *probe_data_) {
            probe_data_.reset();
            probe_deadline_.reset();
          }
          break;
        case relay::FrameType::PeerGone:
          if (handlers_.on_peer_gone && !closing_) handlers_.on_peer_gone(frame->id());
          break;
        case relay::FrameType::Error: {
          const std::string text = frame->error_text();
          // Only another holder of this key can replace a connection this client still uses:
          // its own reconnections come after it has given the old connection up.
          if (text == relay::kReplacedText) displaced_ = true;
          fail_connection(Error("relay closed the connection: " + text));
          break;
        }
        // A duplicate notice only logs a warning; the connection stays up.
        case relay::FrameType::Duplicate:
          logger()->warn(
              "relay client: {}: {}. If that was another process, it holds this endpoint's key "
              "({}): give each process a key of its own",
              url_.text(), frame->error_text(), to_string(key_.public_key()));
          break;
        default:
          fail_connection(Error(
              "unexpected " + std::string(relay::frame_name(frame->type)) + " frame from the relay",
              ErrorKind::InvalidData));
          break;
      }
    }
    // The writer and the keep-alive end once they see the connection gone.
    while (tasks_ > 0) {
      asio::error_code ignored;
      co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Queued frames, including unsent datagrams, are dropped so the next connection starts empty.
    reader_.reset();
    stream_.reset();
    pending_.clear();
    probe_data_.reset();
    probe_deadline_.reset();
    co_return failure_ ? std::move(*failure_) : Error("connection closed");
  }

  void task_done() {
    --tasks_;
    done_.cancel();
  }

  // Swapping pending_ into batch lets send() keep appending while a write is in flight. A write
  // error is reported only if the connection was still up, so a failure caused by closing is not
  // reported a second time.
  static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self) {
    std::vector<std::uint8_t> batch;
    while (self->connected_) {
      if (self->pending_.empty()) {
        asio::error_code ignored;
        co_await self->wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      batch.clear();
      batch.swap(self->pending_);
      auto written = co_await self->stream_->write_all(batch);
      if (!written && self->connected_) self->fail_connection(std::move(written).error());
    }
    self->task_done();
  }

  // Fails the connection when no frame has arrived within dead_after or a probe has passed its
  // deadline, and queues a ping every ping_interval. It sleeps until the earliest of these times.
  // A cancel from probe() or fail_connection wakes it early so it can recompute the times or exit.
  static asio::awaitable<void> keepalive_loop(std::shared_ptr<Impl> self) {
    const auto& options = self->options_;
    auto next_ping = Clock::now() + options.ping_interval;
    while (self->connected_) {
      const auto now = Clock::now();
      auto dead = self->last_frame_ + options.dead_after;
      if (now >= dead) {
        self->fail_connection(
            Error("no frame from the relay for " + duration_text(options.dead_after),
                  ErrorKind::TimedOut));
        break;
      }
      if (self->probe_deadline_ && now >= *self->probe_deadline_) {
        self->fail_connection(
            Error("the relay did not answer a ping within " + duration_text(options.probe_timeout),
                  ErrorKind::TimedOut));
        break;
      }
      if (now >= next_ping) {
        relay::append_ping(self->pending_, self->next_ping_data());
        self->wake_.cancel();
        next_ping = now + options.ping_interval;
      }
      auto wake_at = std::min(next_ping, dead);
      if (self->probe_deadline_) wake_at = std::min(wake_at, *self->probe_deadline_);
      self->keepalive_timer_.expires_at(wake_at);
      asio::error_code ignored;
      co_await self->keepalive_timer_.async_wait(
          asio::redirect_error(asio::use_awaitable, ignored));
    }
    self->task_done();
  }

  RelayUrl url_;
  SigningKeyPair key_;
  std::shared_ptr<Resolver> resolver_;
  Handlers handlers_;
  RelayClientOptions options_;

  mutable std::mutex state_lock_;
  RelayState state_;

  // Everything below is used on the strand only.
  asio::steady_timer backoff_timer_;
  asio::steady_timer attempt_timer_;
  asio::steady_timer wake_;             // wakes the writer
  asio::steady_timer keepalive_timer_;  // wakes the keep-alive
  asio::steady_timer done_;             // cancelled when a task or the client ends
  bool closing_ = false;
  bool finished_ = false;
  bool connected_ = false;
  asio::ip::address connected_address_;  // of the last connection made
  bool skip_backoff_ = false;
  bool displaced_ = false;  // another holder of the key took the relay connection
  // Numbers each connect attempt, so attempt_watch can tell its own attempt apart from later ones.
  std::uint64_t attempt_ = 0;
  bool attempt_running_ = false;
  bool attempt_timed_out_ = false;
  // Non-null only while async_connect is pending on a socket local to connect_steps.
  asio::ip::tcp::socket* connecting_socket_ = nullptr;
  std::unique_ptr<ByteStream> stream_;
  std::unique_ptr<relay::FrameReader> reader_;
  // Encoded frames waiting for the writer, filled by send(), pongs and pings.
  std::vector<std::uint8_t> pending_;
  std::optional<Error> failure_;
  // Serve tasks still running; each one calls task_done on exit.
  int tasks_ = 0;
  Clock::time_point last_frame_{};
  std::uint64_t ping_counter_ = 0;
  std::optional<relay::PingData> probe_data_;
  std::optional<Clock::time_point> probe_deadline_;
};

RelayClient::RelayClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does not wait for the close to finish. The lambda holds its own copy of impl_, so the Impl
// outlives this handle until the close has run.
RelayClient::~RelayClient() {
  asio::dispatch(impl_->strand_, [impl = impl_] { impl->begin_close(); });
}

std::shared_ptr<RelayClient> RelayClient::start(asio::any_io_executor strand, RelayUrl url,
                                                SigningKeyPair key,
                                                std::shared_ptr<Resolver> resolver,
                                                Handlers handlers, RelayClientOptions options) {
  auto impl = std::make_shared<Impl>(std::move(strand), std::move(url), std::move(key),
                                     std::move(resolver), std::move(handlers), std::move(options));
  impl->start();
  return std::shared_ptr<RelayClient>(new RelayClient(std::move(impl)));
}

const RelayUrl& RelayClient::url() const {
  return impl_->url();
}
RelayState RelayClient::state() const {
  return impl_->state();
}

bool RelayClient::send(const EndpointId& dst, std::span<const std::uint8_t> datagram) {
  return impl_->send(dst, datagram);
}

void RelayClient::reconnect_now() {
  impl_->reconnect_now();
}

// Runs the close on the strand and resumes the caller once the run coroutine has finished.
asio::awaitable<void> RelayClient::close() {
  co_await asio::co_spawn(impl_->strand_, Impl::close_on_strand(impl_), asio::use_awaitable);
}

}  // namespace wendrel::p2p

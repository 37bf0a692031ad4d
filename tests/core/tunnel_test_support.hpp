// What the tunnel tests share: a runtime of a few threads with bounded waits, passes minted as
// the portal mints them, TCP targets on loopback and the client's side of a tunnel stream.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/agent.hpp"
#include "core/client_frames.hpp"
#include "core/pass.hpp"
#include "core/pass_mint.hpp"
#include "support/clock.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace wendrel::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}
inline std::string text_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

inline Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

inline SigningKeyPair key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKeyPair(seed);
}

// Checks `ready()` until it holds, for at most `bound`: the things watched (registry, log, relay
// state) have no change notice, so they are polled.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The claims of a pass, written as the portal writes them.
struct Claims {
  std::string sub = "user-17";
  std::string aud;
  std::string node;
  std::uint64_t db = 42;
  std::uint64_t cid = 7;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string proto = "tcp";
  std::string jti;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  std::optional<std::string> who = "ada@example.com";
};

// A fresh pass id each call.
inline std::string next_jti() {
  static std::atomic<int> counter{0};
  return "pass-" + std::to_string(counter.fetch_add(1) + 1);
}

// Signs `claims` with `portal` for the agent `claims.aud`; iat and exp default to now - 5 and
// now + 55, jti to a fresh id.
inline std::string mint(Claims claims, const SigningKeyPair& portal) {
  const std::uint64_t now = unix_now();
  if (claims.iat == 0) claims.iat = now - 5;
  if (claims.exp == 0) claims.exp = now + 55;
  if (claims.jti.empty()) claims.jti = next_jti();
  PassClaims pass{.sub = claims.sub,
                  .aud = claims.aud,
                  .node = claims.node,
                  .db = claims.db,
                  .cid = claims.cid,
                  .tgt = Target{claims.host, claims.port, claims.proto},
                  .jti = claims.jti,
                  .iat = claims.iat,
                  .exp = claims.exp,
                  .who = claims.who};
  return *mint_pass(portal, pass);
}

// One io_context run by three threads. Every wait of a test is bounded; at the end the runtime
// must run dry by itself (no task or timer left behind).
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 3; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard<std::mutex> hold(lock_);
        ++finished_;
        done_.notify_all();
      });
    }
  }

  void TearDown() override {
    work_.reset();
    bool dry;
    {
      std::unique_lock<std::mutex> hold(lock_);
      dry = done_.wait_for(hold, std::chrono::seconds(15), [this] { return finished_ == 3; });
    }
    if (!dry) {
      ADD_FAILURE() << "tasks or timers were left running after the test";
      io_.stop();
    }
    for (auto& thread : threads_)
      thread.join();
  }

 public:
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts the coroutine `f()` on the runtime; its result comes through the future.
  template <class F>
  auto spawn(F f) {
    using T = typename std::invoke_result_t<F&>::value_type;
    if constexpr (std::is_void_v<T>) {
      return asio::co_spawn(io_, std::move(f), asio::use_future);
    } else {
      auto wrapped = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<T>> {
        std::optional<T> out;
        auto op = f();
        out.emplace(co_await std::move(op));
        co_return out;
      };
      return asio::co_spawn(io_, std::move(wrapped), asio::use_future);
    }
  }

  // Runs the coroutine `f()` on the runtime and waits for it, at most `bound`.
  template <class F>
  auto run(F f, std::chrono::seconds bound = std::chrono::seconds(20)) {
    return take(spawn(std::move(f)), bound);
  }

  template <class T>
  static auto take(std::future<T> future, std::chrono::seconds bound = std::chrono::seconds(20)) {
    if (future.wait_for(bound) != std::future_status::ready) {
      throw std::runtime_error("the operation did not finish within its bound");
    }
    if constexpr (std::is_void_v<T>) {
      future.get();
    } else {
      return std::move(*future.get());
    }
  }

  asio::io_context io_;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable done_;
  int finished_ = 0;
};

// A TCP target on 127.0.0.1. Echo: sends back what it reads and, at the end of its input,
// shuts down its sending side. Hold: accepts and never reads. Every connection's first bytes
// are recorded.
class TcpTarget {
 public:
  enum class Mode { Echo, Hold };

  TcpTarget(asio::io_context& io, Mode mode)
      : strand_(asio::make_strand(io)),
        acceptor_(strand_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        mode_(mode) {
    asio::co_spawn(strand_, serve(), asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The connections accepted so far.
  std::size_t accepted() const {
    std::lock_guard<std::mutex> hold(lock_);
    return accepted_;
  }
  // The first bytes each echo connection read (up to 64).
  std::vector<std::string> first_reads() const {
    std::lock_guard<std::mutex> hold(lock_);
    return first_reads_;
  }

  // Resets every open connection (an RST, not a FIN).
  void reset_all() {
    asio::post(strand_, [this] {
      for (auto& socket : sockets_) {
        asio::error_code ignored;
        socket->set_option(asio::socket_base::linger(true, 0), ignored);
        socket->close(ignored);
      }
      sockets_.clear();
    });
  }

  // Stops accepting and closes every connection; waits until that is done.
  void stop() {
    std::promise<void> done;
    asio::post(strand_, [this, &done] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      for (auto& socket : sockets_)
        socket->close(ignored);
      sockets_.clear();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      asio::error_code ec;
      auto accepting = acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      asio::ip::tcp::socket socket = co_await std::move(accepting);
      if (ec) co_return;
      auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      sockets_.push_back(shared);
      {
        std::lock_guard<std::mutex> hold(lock_);
        ++accepted_;
      }
      if (mode_ == Mode::Echo) asio::co_spawn(strand_, echo(shared), asio::detached);
    }
  }

  asio::awaitable<void> echo(std::shared_ptr<asio::ip::tcp::socket> socket) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    bool first = true;
    for (;;) {
      asio::error_code ec;
      auto reading = socket->async_read_some(asio::buffer(buffer),
                                             asio::redirect_error(asio::use_awaitable, ec));
      const std::size_t n = co_await std::move(reading);
      if (ec == asio::error::eof) {
        socket->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        break;
      }
      if (ec) break;
      if (first) {
        std::lock_guard<std::mutex> hold(lock_);
        first_reads_.emplace_back(
            buffer.begin(),
            buffer.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 64)));
        first = false;
      }
      auto writing = asio::async_write(*socket, asio::buffer(buffer.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(writing);
      if (ec) break;
    }
    std::erase(sockets_, socket);
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::acceptor acceptor_;
  Mode mode_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;  // on the strand
  mutable std::mutex lock_;
  std::size_t accepted_ = 0;
  std::vector<std::string> first_reads_;
};

// A tunnel stream as the client sees it after the agent's answer.
struct ClientStream {
  OpenReply reply;
  std::shared_ptr<p2p::BiStream> stream;
};

// Opens a stream on `connection`, sends `first` (an open frame and maybe more) in one write and
// reads the agent's reply frame.
inline asio::awaitable<Result<ClientStream>> open_raw(p2p::Connection connection, Bytes first) {
  auto opening = connection.open_bi();
  Result<p2p::BiStream> opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).failure();
  auto stream = std::make_shared<p2p::BiStream>(std::move(*opened));
  auto writing = write_all(stream->send, std::span<const std::uint8_t>(first));
  Result<void> written = co_await std::move(writing);
  if (!written) co_return std::move(written).failure();
  auto reading = read_reply_frame(stream->recv);
  Result<OpenReply> reply = co_await std::move(reading);
  if (!reply) co_return std::move(reply).failure();
  co_return ClientStream{std::move(*reply), std::move(stream)};
}

// The open frame for `pass` followed by `extra`.
inline Bytes open_frame(std::string_view pass, std::string_view extra = "") {
  Bytes frame = *encode_open_frame(pass);
  frame.insert(frame.end(), extra.begin(), extra.end());
  return frame;
}

// Everything up to the peer's FIN.
inline asio::awaitable<Result<Bytes>> read_to_end(p2p::RecvStream& recv) {
  Bytes out;
  Bytes buffer(64 * 1024);
  for (;;) {
    auto reading = recv.read_some(std::span<std::uint8_t>(buffer));
    Result<std::size_t> n = co_await std::move(reading);
    if (!n) co_return std::move(n).failure();
    if (*n == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Exactly `size` bytes.
inline asio::awaitable<Result<Bytes>> read_some_exact(p2p::RecvStream& recv, std::size_t size) {
  Bytes out(size);
  auto reading = read_exact(recv, std::span<std::uint8_t>(out));
  Result<void> got = co_await std::move(reading);
  if (!got) co_return std::move(got).failure();
  co_return out;
}

// The texts of the captured events of the stream tasks' target at `level`.
inline std::vector<std::string> agent_events(const log::Capture& capture,
                                             spdlog::level::level_enum level) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) {
    if (event.target == kAgentLogTarget && event.level == level) out.push_back(event.text);
  }
  return out;
}

}  // namespace wendrel::test

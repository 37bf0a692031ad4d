// What the tunnel tests share: a runtime of a few threads with bounded waits, passes minted as
// the portal mints them, TCP targets on loopback and the client's side of a tunnel stream.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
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
#include <vector>

#include "core/agent.hpp"
#include "core/client_frames.hpp"
#include "core/pass.hpp"
#include "core/pass_mint.hpp"
#include "support/clock.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "tests/p2p/test_runtime.hpp"

namespace wendrel::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testkit::eventually;
using testkit::pattern;
using testkit::read_to_end;

inline Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}
inline std::string text_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

inline SigningKeyPair key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKeyPair(seed);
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

// The shared runtime; a test that outlives its tasks fails after 15 s.
class Runtime : public testkit::ThreadedRuntime {
 protected:
  Runtime() : ThreadedRuntime(std::chrono::seconds(15)) {}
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

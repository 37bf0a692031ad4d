// What the transport's tests share: a runtime of a few threads with bounded waits, endpoints on
// loopback, an echo service and whole-buffer stream helpers.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "p2p/endpoint.hpp"
#include "tests/p2p/test_runtime.hpp"

namespace wendrel::p2p::testing {

using wendrel::testkit::eventually;
using wendrel::testkit::pattern;
using wendrel::testkit::read_to_end;

inline constexpr const char* kAlpn = "wendrel-test/1";

// The shared runtime with endpoints bound on it; a test that outlives its tasks fails after
// 10 s.
class Runtime : public wendrel::testkit::ThreadedRuntime {
 protected:
  Runtime() : ThreadedRuntime(std::chrono::seconds(10)) {}

 public:
  std::shared_ptr<Endpoint> bind(EndpointOptions options) {
    auto result = run([&]() { return Endpoint::bind(executor(), std::move(options)); });
    if (!result) throw std::runtime_error("bind failed: " + result.error().display());
    return std::move(*result);
  }

  std::shared_ptr<Endpoint> bind(Limits limits = {}) {
    return bind(EndpointOptions{.identity = SigningKeyPair::generate(),
                                .alpns = {kAlpn},
                                .relays = {},
                                .resolver = nullptr,
                                .bind = {asio::ip::address_v6::any(), 0},
                                .limits = limits});
  }

  void close(const std::shared_ptr<Endpoint>& endpoint) {
    run([endpoint]() { return endpoint->close(); });
  }
};

// The endpoint's direct address on IPv4 loopback.
inline EndpointAddr loopback(const Endpoint& endpoint) {
  auto port = endpoint.bound_addresses().front().port();
  return EndpointAddr{endpoint.id(), {{asio::ip::make_address("127.0.0.1"), port}}, std::nullopt};
}

inline asio::awaitable<Result<void>> write_all(SendStream& send,
                                               std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await send.write_some(bytes);
    if (!n) co_return std::move(n).failure();
    if (*n == 0) co_return fail(Error("write zero"));
    bytes = bytes.subspan(*n);
  }
  co_return Result<void>();
}

inline asio::awaitable<void> echo_stream(BiStream stream) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await stream.recv.read_some(buffer);
    if (!n || *n == 0) break;
    auto written = co_await write_all(stream.send, std::span(buffer).first(*n));
    if (!written) co_return;
  }
  auto finished = co_await stream.send.finish();
  (void)finished;
}

// Echoes every stream the peer opens on `conn`.
inline asio::awaitable<void> echo_streams(Connection conn) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    asio::co_spawn(executor, echo_stream(std::move(*stream)), asio::detached);
  }
}

// The echo takes every peer as it comes: each may look for a direct path with it.
inline asio::awaitable<void> echo_connection(Incoming incoming) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  conn->accept_paths();
  auto echoing = echo_streams(std::move(*conn));
  co_await std::move(echoing);
}

// Accepts every attempt and echoes every stream until the endpoint closes.
inline asio::awaitable<void> serve_echo(std::shared_ptr<Endpoint> endpoint) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return;
    asio::co_spawn(executor, echo_connection(std::move(*incoming)), asio::detached);
  }
}

// Sends `data` on a new stream and finishes it while reading everything the peer sends until
// FIN. With an echo on the other side the echo's FIN comes only after ours, so a complete read
// means the write went through too.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> round_trip(
    Connection conn, std::vector<std::uint8_t> data) {
  auto opened = co_await conn.open_bi();
  if (!opened) co_return std::move(opened).failure();
  auto stream = std::make_shared<BiStream>(std::move(*opened));
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [stream, data = std::move(data)]() -> asio::awaitable<void> {
        auto written = co_await write_all(stream->send, data);
        if (!written) co_return;
        auto finished = co_await stream->send.finish();
        (void)finished;
      },
      asio::detached);
  co_return co_await read_to_end(stream->recv);
}

}  // namespace wendrel::p2p::testing
